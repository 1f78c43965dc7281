// Tests of the packed arrays: the exact stored bytes of small arrays, a model
// test of every changing operation against a plain vector, the refusals that
// must leave the bytes alone, and VA_Check's verdicts on damaged arrays.
#include "rt/varray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "containers_util.h"
#include "rt/byteorder.h"

using namespace rt;
using rttest::hex;
using rttest::raised;

namespace {

// Runs the array calls on plain byte buffers and compares the outcome with hand-written bytes,
// with a model or with a copy taken before. In the stored form, 8 bytes of head (slot size, count)
// are followed by the slots, a 4-byte sentinel, the free space and the data, which ends at the
// total size T. Each slot begins with an offset word whose low two bits are the pad count.
// VA_Check serves both as a subject of its own and as the soundness test after changes.
class VArrayTest : public rttest::RuntimeTest {};

// A buffer for arrays, 4-byte aligned, its free bytes marked.
struct Buf {
  alignas(8) u8 b[1024];
  Buf() { std::memset(b, 0xEE, sizeof b); }
  VArray* va() { return reinterpret_cast<VArray*>(b); }
};

// The defined bytes of an array: head, slots and sentinel, then "|" and the
// data area. Free space is not part of the format.
std::string image(VArray* va) {
  u8* b = reinterpret_cast<u8*>(va);
  u32 end = VA_HEADER_SIZE + VA_Count(va) * VA_SlotSize(va) + VA_SENTINEL_SIZE;
  u32 t = VA_TotalSize(va);
  // The data begins where the free space ends. With T 56 and one 5-byte item in slots of 8, the
  // slots and sentinel end at 8 + 8 + 4 = 20, 28 bytes are free, and the data starts at 48.
  u32 d = end + static_cast<u32>(VA_FreeSpace(va));
  return hex(b, end) + "|" + hex(b + d, t - d);
}

}  // namespace

TEST_F(VArrayTest, StoredBytesOfSmallArrays) {
  Buf buf;
  VArray* va = buf.va();
  // The first word is the place of the offset, which the array fills in itself; the second is the
  // caller's and must come back unchanged.
  const u32 img1[2] = {0, 0x11223344};
  const u32 img2[2] = {0, 0x55667788};
  struct Step {
    const char* what;
    std::function<void()> op;
    const char* bytes;
  };
  // The steps build on each other. Offsets count from the slot's own address: after "append XY"
  // slot 0 at byte 8 holds 0x27, which is 36 with pad 3, so its data starts at 44. Slot 1 at byte
  // 16 holds 0x26, which is 36 with pad 2, so its data starts at 52. Item 0 is therefore 52 - 44 -
  // 3 = 5 bytes long. The sentinel at byte 24 holds 32 and points to 56, the end.
  const Step steps[] = {
      {"empty, T 56, S 8", [&] { VA_Init(va, 56, 8); }, "080000000000000030000000|"},
      // Item of 5 bytes: stored in 8 with pad count 3; offset 48 - 8 = 40.
      {"insert ABCDE", [&] { VA_Insert(va, 0, img1, "ABCDE", 5); },
       "08000000010000002b0000004433221128000000|4142434445000000"},
      // Appending moves item 0's data down by 4.
      {"append XY", [&] { VA_Insert(va, 1, img2, "XY", 2); },
       "0800000002000000270000004433221126000000887766552000000"
       "0|414243444500000058590000"},
      // A 0-length item in front takes only a slot.
      {"insert empty at 0", [&] { VA_Insert(va, 0, img2, nullptr, 0); },
       "080000000300000024000000887766551f000000443322111e000000887766551800000"
       "0|414243444500000058590000"},
      {"swap 1 and 2", [&] { VA_Swap(va, 1, 2); },
       "080000000300000024000000887766551e000000887766551b000000443322111800000"
       "0|585900004142434445000000"},
      {"resize item 1 to 7", [&] { VA_Resize(va, 1, 7); },
       "0800000003000000200000008877665519000000887766551b000000443322111800000"
       "0|58590000000000004142434445000000"},
      {"delete item 0", [&] { VA_Delete(va, 0); },
       "0800000002000000210000008877665523000000443322112000000"
       "0|58590000000000004142434445000000"},
      {"replace item 1 with Q", [&] { VA_Replace(va, 1, img2, "Q", 1); },
       "08000000020000002500000088776655270000008877665520000000|585900000000000051000000"},
      {"delete both", [&] { VA_Delete(va, 1), VA_Delete(va, 0); }, "080000000000000030000000|"},
  };
  for (const Step& s : steps) {
    // A failed step ends the test, because the bytes expected later assume that it was done.
    ASSERT_EQ(raised(s.op), 0u) << s.what;
    EXPECT_EQ(image(va), s.bytes) << s.what;
    EXPECT_EQ(VA_Check(va, 56), 0u) << s.what;
  }
}

TEST_F(VArrayTest, LengthsPadsAndNullData) {
  Buf buf;
  VArray* va = buf.va();
  VA_Init(va, 64, 4);
  u8* d = VA_Insert(va, 0, nullptr, "12345", 5);
  EXPECT_EQ(VA_DataLen(va, 0), 5u);
  EXPECT_EQ(VA_SlotDataLen(va, VA_Slot(va, 0)), 5u);
  // Eight bytes are compared to take in the three zero pad bytes after the five of data.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 8), std::string("12345\0\0\0", 8));
  // An item of length 0 has no data to point to, so null is the proper result here and no sign of
  // failure.
  EXPECT_EQ(VA_Insert(va, 1, nullptr, "x", 0), nullptr);
  EXPECT_EQ(VA_Data(va, 1), nullptr);
  EXPECT_EQ(VA_SlotIndex(va, VA_Slot(va, 1)), 1u);
  // A null source gives zeros; growing keeps the old bytes and adds zeros.
  u8* z = VA_Insert(va, 2, nullptr, nullptr, 6);
  EXPECT_EQ(hex(z, 8), "0000000000000000");
  // The stored length goes from 8 to 12, which moves the data, so the pointer has to be taken anew
  // from the result. The 12 bytes compared are 5 old ones, 5 added zeros and 2 pad bytes.
  d = VA_Resize(va, 0, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 12), std::string("12345\0\0\0\0\0\0\0", 12));
  // Shrinking zeroes the new pad bytes.
  d = VA_Resize(va, 0, 2);
  EXPECT_EQ(hex(d, 4), "31320000");
  EXPECT_EQ(VA_Check(va, 64), 0u);
}

TEST_F(VArrayTest, RefusalsLeaveTheBytesUnchanged) {
  Buf buf;
  VArray* va = buf.va();
  // The smallest total is 12, the 8-byte head and the sentinel; the next line's slot size 6 is
  // refused for not being a multiple of 4.
  EXPECT_EQ(raised([&] { VA_Init(va, 11, 4); }), VA_ERR_SIZE);
  EXPECT_EQ(raised([&] { VA_Init(va, 64, 6); }), VA_ERR_SIZE);

  // T 12: no free space at all; even an empty item needs a slot.
  VA_Init(va, 12, 4);
  EXPECT_EQ(VA_FreeSpace(va), 0);
  std::string before = hex(buf.b, 12);
  EXPECT_EQ(raised([&] { VA_Insert(va, 0, nullptr, nullptr, 0); }), VA_ERR_ROOM);
  EXPECT_EQ(hex(buf.b, 12), before);

  // Two 4-byte items take 8 + 2 * 8 + 4 + 8 = 36 of the 40 bytes, leaving 4 free. An insert needs
  // at least 8 for its slot, growing an item from 4 to 9 needs 8 more, and a total of 28 is below
  // the 36 in use.
  VA_Init(va, 40, 8);
  VA_Insert(va, 0, nullptr, "abcd", 4);
  VA_Insert(va, 1, nullptr, "efgh", 4);
  before = hex(buf.b, 40);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"insert past the end", [&] { VA_Insert(va, 3, nullptr, "x", 1); }},
      {"insert too long", [&] { VA_Insert(va, 0, nullptr, nullptr, 5); }},
      {"insert huge", [&] { VA_Insert(va, 0, nullptr, nullptr, 0xFFFFFFFF); }},
      {"resize beyond the room", [&] { VA_Resize(va, 0, 9); }},
      {"slot of a missing item", [&] { VA_Slot(va, 2); }},
      {"data of a missing item", [&] { VA_Data(va, 2); }},
      {"length of a missing item", [&] { VA_DataLen(va, 2); }},
      {"delete a missing item", [&] { VA_Delete(va, 2); }},
      {"swap with a missing item", [&] { VA_Swap(va, 0, 2); }},
      {"shrink beyond the room", [&] { VA_SetTotalSize(va, 28); }},
  };
  for (const auto& [what, op] : cases) {
    ErrorCode c = raised(op);
    // Either code will do in this loop, whose point is the unchanged bytes; the two checks after
    // it pin down which code belongs to which kind of refusal.
    EXPECT_TRUE(c == VA_ERR_INDEX || c == VA_ERR_ROOM) << what << " " << std::hex << c;
    EXPECT_EQ(hex(buf.b, 40), before) << what;
  }
  EXPECT_EQ(raised([&] { VA_Insert(va, 3, nullptr, "x", 1); }), VA_ERR_INDEX);
  EXPECT_EQ(raised([&] { VA_Resize(va, 0, 9); }), VA_ERR_ROOM);
}

TEST_F(VArrayTest, TotalSizeGrowsAndShrinksAndClearKeepsIt) {
  Buf buf;
  VArray* va = buf.va();
  VA_Init(va, 100, 8);
  VA_Insert(va, 0, nullptr, "hello", 5);
  VA_Insert(va, 1, nullptr, "world!", 6);
  i32 room = VA_FreeSpace(va);
  // The data lies at the end of the array, so a new total size moves it. Pointers from before the
  // call no longer fit, and the checks below fetch them again.
  VA_SetTotalSize(va, 200);
  EXPECT_EQ(VA_TotalSize(va), 200u);
  EXPECT_EQ(VA_FreeSpace(va), room + 100);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(VA_Data(va, 0)), 5), "hello");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(VA_Data(va, 1)), 6), "world!");
  EXPECT_EQ(VA_Check(va, 200), 0u);
  // Both items are stored in 8 bytes, so 8 + 2 * 8 + 4 + 16 = 44 are in use. Shrinking to just
  // that must work and leave no free byte.
  u32 used = 200 - static_cast<u32>(VA_FreeSpace(va));
  VA_SetTotalSize(va, used);
  EXPECT_EQ(VA_FreeSpace(va), 0);
  EXPECT_EQ(VA_Check(va, used), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(VA_Data(va, 1)), 6), "world!");
  VA_Clear(va);
  EXPECT_EQ(VA_Count(va), 0u);
  EXPECT_EQ(VA_TotalSize(va), used);
  EXPECT_EQ(VA_Check(va, used), 0u);
}

// Every changing operation against a vector of {data, caller slot bytes},
// for three slot sizes, with VA_Check and a full comparison after each step.
TEST_F(VArrayTest, ModelOfRandomOperations) {
  // slot holds the S - 4 bytes after the offset word. For S 4 it is empty, the case of slots that
  // carry nothing for the caller.
  struct Item {
    std::string data, slot;
  };
  for (u32 S : {4u, 8u, 24u}) {
    // The seed depends on S alone, so a failing step can be reached again by running the test
    // again.
    std::mt19937 rng(S * 7919);
    auto rnd = [&](u32 n) { return n ? static_cast<u32>(rng() % n) : 0u; };
    auto bytes = [&](u32 n) {
      std::string s(n, '\0');
      for (auto& c : s) c = static_cast<char>('a' + rnd(26));
      return s;
    };
    Buf bufs[2];
    std::vector<Item> model[2];
    // The model's own record of each array's total size, changed along with it in case 6 and given
    // to VA_Check as the known size.
    u32 total[2] = {512, 384};
    VArray* arrays[2] = {bufs[0].va(), bufs[1].va()};
    VA_Init(arrays[0], 512, S);
    VA_Init(arrays[1], 384, S);

    auto verify = [&](int a, int step) {
      VArray* va = arrays[a];
      ASSERT_EQ(VA_Check(va, total[a]), 0u) << "S " << S << " step " << step;
      ASSERT_EQ(VA_Count(va), model[a].size());
      for (u32 i = 0; i < model[a].size(); i++) {
        const Item& it = model[a][i];
        ASSERT_EQ(VA_DataLen(va, i), it.data.size()) << "step " << step << " item " << i;
        u8* d = VA_Data(va, i);
        if (it.data.empty()) {
          ASSERT_EQ(d, nullptr);
        } else {
          ASSERT_EQ(std::string(reinterpret_cast<char*>(d), it.data.size()), it.data);
          // Goes from the end of the data to the next multiple of 4: bytes 5, 6 and 7 for length
          // 5, none for length 8.
          for (u32 k = it.data.size(); k % 4; k++) ASSERT_EQ(d[k], 0) << "pad byte";
        }
        ASSERT_EQ(std::string(reinterpret_cast<char*>(VA_Slot(va, i)) + 4, S - 4), it.slot);
      }
    };

    for (int step = 0; step < 3000; step++) {
      int a = static_cast<int>(rnd(2));
      VArray* va = arrays[a];
      auto& m = model[a];
      u32 n = static_cast<u32>(m.size());
      i32 room = VA_FreeSpace(va);
      // Taken with the free space included, so a refused change may not even leave traces there.
      std::string before(reinterpret_cast<char*>(bufs[a].b), total[a]);
      bool refused = false;
      switch (rnd(7)) {
        case 0:
        // Inserts get two of the seven draws against one for deletes, which helps the arrays to
        // fill up and refusals to happen.
        case 1: {  // insert
          // at may equal n, which appends.
          u32 at = rnd(n + 1), len = rnd(41);
          Item it{bytes(len), bytes(S - 4)};
          std::string image = std::string(4, '\0') + it.slot;
          image[0] = 'Z';  // the image's offset word is never copied
          // An insert needs a whole slot and the data rounded up to 4: with S 24 and length 5 that
          // is 24 + 8 = 32.
          bool fits = static_cast<i32>(S + RT_Round4(len)) <= room;
          ErrorCode c = raised([&] { VA_Insert(va, at, image.data(), it.data.data(), len); });
          if (fits) {
            ASSERT_EQ(c, 0u);
            m.insert(m.begin() + at, it);
          } else {
            ASSERT_EQ(c, VA_ERR_ROOM);
            refused = true;
          }
          break;
        }
        case 2:  // delete
          if (!n) break;
          {
            u32 at = rnd(n);
            VA_Delete(va, at);
            m.erase(m.begin() + at);
          }
          break;
        case 3: {  // resize or replace
          if (!n) break;
          u32 at = rnd(n), len = rnd(41);
          u32 o = static_cast<u32>(RT_Round4(m[at].data.size())), nw = RT_Round4(len);
          // Only the growth of the stored length needs room. Going from 5 to 8 bytes needs none,
          // since both are stored in 8, and shrinking fits in any case.
          bool fits = nw <= o || static_cast<i32>(nw - o) <= room;
          bool replace = rnd(2);
          std::string data = bytes(len), slot = bytes(S - 4);
          std::string image = std::string(4, '\0') + slot;
          ErrorCode c = raised([&] {
            if (replace)
              VA_Replace(va, at, image.data(), data.data(), len);
            else
              VA_Resize(va, at, len);
          });
          if (!fits) {
            ASSERT_EQ(c, VA_ERR_ROOM);
            refused = true;
          } else if (replace) {
            m[at] = Item{data, slot};
          } else {
            // A resize keeps the slot bytes and the data up to the new length and fills with
            // zeros, unlike a replace, which sets both anew.
            m[at].data.resize(len, '\0');
          }
          break;
        }
        case 4:  // swap
          if (!n) break;
          {
            // i and j may be the same; swapping an item with itself must change nothing.
            u32 i = rnd(n), j = rnd(n);
            VA_Swap(va, i, j);
            std::swap(m[i], m[j]);
          }
          break;
        case 5: {  // move k items to the other array
          int b = 1 - a;
          if (!n) break;
          // k may be 0, a move of nothing, and reaches n - s at most, so that the range ends
          // within the array. t may equal the other array's count, which appends there.
          u32 s = rnd(n), k = rnd(n - s + 1), t = rnd(static_cast<u32>(model[b].size()) + 1);
          // The target needs a slot for each moved item besides the stored data.
          u32 need = k * S;
          for (u32 j = 0; j < k; j++) need += static_cast<u32>(RT_Round4(m[s + j].data.size()));
          bool fits = static_cast<i32>(need) <= VA_FreeSpace(arrays[b]);
          ErrorCode c = raised([&] { VA_MoveItems(arrays[b], t, va, s, k); });
          if (fits) {
            ASSERT_EQ(c, 0u);
            model[b].insert(model[b].begin() + t, m.begin() + s, m.begin() + s + k);
            m.erase(m.begin() + s, m.begin() + s + k);
            // The check at the end of the step looks at array a, so the target has to be checked
            // here.
            verify(b, step);
          } else {
            ASSERT_EQ(c, VA_ERR_ROOM);
            refused = true;
          }
          break;
        }
        case 6: {  // total size: grow within the buffer or shrink within the room
          u32 g = rnd(25) * 4;
          // A drawn growth that would leave the buffer falls to the other branch, which shrinks if
          // the room allows it. g may be 0, which must leave everything as it was.
          if (rnd(2) && total[a] + g <= sizeof bufs[a].b) {
            VA_SetTotalSize(va, total[a] + g);
            total[a] += g;
          } else if (static_cast<i32>(g) <= room) {
            VA_SetTotalSize(va, total[a] - g);
            total[a] -= g;
          }
          break;
        }
      }
      if (refused) {
        ASSERT_EQ(std::string(reinterpret_cast<char*>(bufs[a].b), total[a]), before)
            << "a refused change moved bytes, step " << step;
      }
      verify(a, step);
    }
  }
}

TEST_F(VArrayTest, CheckRejectsDamagedArrays) {
  // A sound array of T 64, S 8 with three items; each case damages a copy.
  Buf sound;
  // The slots lie at bytes 8, 16 and 24 and the sentinel at 32. The stored lengths 8, 8 and 4 put
  // the data at 44, 52 and 60, with bytes 36 to 43 free.
  VA_Init(sound.va(), 64, 8);
  VA_Insert(sound.va(), 0, nullptr, "first", 5);
  VA_Insert(sound.va(), 1, nullptr, "second!!", 8);
  VA_Insert(sound.va(), 2, nullptr, "3", 1);
  ASSERT_EQ(VA_Check(sound.va(), 64), 0u);
  // With the size unknown there is no T to compare the end with; the array must still pass on its
  // own figures.
  ASSERT_EQ(VA_Check(sound.va(), VA_SIZE_UNKNOWN), 0u);
  auto put = [](u8* b, u32 at, u32 v) { RT_StoreLE32(b + at, v); };
  auto get = [](const u8* b, u32 at) { return RT_LoadLE32(b + at); };
  struct Case {
    const char* what;
    std::function<void(u8*)> damage;
    u32 size;
    ErrorCode expect;
  };
  // Each case moves one word past a limit. Adding 16 to slot 1 takes its start from 52 to 68, past
  // item 2's at 60. Writing 12 into slot 0 gives the start 8 + 12 = 20, inside the slot table that
  // ends at 36. The huge count is reported as a slot error because the size is known; the count
  // limit of 8192 is seen with VA_SIZE_UNKNOWN.
  const Case cases[] = {
      {"sentinel short of T", [&](u8* b) { put(b, 32, get(b, 32) - 4); }, 64, VA_CHECK_OFFSETS},
      {"sentinel beyond T", [&](u8* b) { put(b, 32, get(b, 32) + 4); }, 64, VA_CHECK_OFFSETS},
      {"starts decreasing", [&](u8* b) { put(b, 16, get(b, 16) + 16); }, 64, VA_CHECK_OFFSETS},
      {"pad in the sentinel", [&](u8* b) { put(b, 32, get(b, 32) | 1); }, 64, VA_CHECK_OFFSETS},
      {"slot table into the data", [&](u8* b) { put(b, 8, 12); }, 64, VA_CHECK_SLOTS},
      {"count beyond T", [&](u8* b) { put(b, 4, 0x10000000); }, 64, VA_CHECK_SLOTS},
      {"count over 8192", [&](u8* b) { put(b, 4, 8193); }, VA_SIZE_UNKNOWN, VA_CHECK_COUNT},
      {"slot size not a multiple of 4", [&](u8* b) { put(b, 0, 6); }, 64, VA_CHECK_SLOT_SIZE},
      {"slot size over 4096", [&](u8* b) { put(b, 0, 4100); }, VA_SIZE_UNKNOWN, VA_CHECK_SLOT_SIZE},
      {"data start beyond T", [&](u8* b) { put(b, 8, 0x1000); }, 64, VA_CHECK_OFFSETS},
      {"size under 12", [](u8*) {}, 8, VA_CHECK_SLOTS},
      {"wrong known size", [](u8*) {}, 60, VA_CHECK_OFFSETS},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the damages from adding up.
    Buf b = sound;
    c.damage(b.b);
    EXPECT_EQ(VA_Check(b.va(), c.size), c.expect) << c.what;
  }
  // A pad count larger than its item's stored length (here 0) would give a
  // negative length.
  Buf z;
  VA_Init(z.va(), 32, 4);
  VA_Insert(z.va(), 0, nullptr, "ab", 2);
  VA_Insert(z.va(), 1, nullptr, nullptr, 0);
  ASSERT_EQ(VA_Check(z.va(), 32), 0u);
  // Slot 1 lies at 8 + 4 = 12. Its item stores 0 bytes, so pad 2 would make the length 0 - 2.
  put(z.b, 12, get(z.b, 12) | 2);
  EXPECT_EQ(VA_Check(z.va(), 32), VA_CHECK_OFFSETS);
  EXPECT_EQ(VA_Check(z.va(), VA_SIZE_UNKNOWN), VA_CHECK_OFFSETS);
  // An empty array must end its data area exactly at T.
  Buf e;
  VA_Init(e.va(), 32, 4);
  EXPECT_EQ(VA_Check(e.va(), 32), 0u);
  // The sentinel at byte 8 holds 24 and so ends the data at 32, which does not agree with a T of
  // 36.
  EXPECT_EQ(VA_Check(e.va(), 36), VA_CHECK_OFFSETS);
}
