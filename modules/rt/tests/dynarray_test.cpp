// Tests of dynamic arrays: building from descriptions, growth arithmetic,
// hooks, read-only arrays, tag lists in elements, and the stream form: exact
// bytes of small streams, a golden stream written by an earlier run of this
// code (dynarray_golden.bin, read back here by a fresh process), round trips,
// and malformed streams refused without reading out of bounds.
//
// VELDR_WRITE_GOLDEN=1 rewrites the golden file from the tree built below;
// do that only for a deliberate change of the stored format.
#include "rt/dynarray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "containers_util.h"
#include "rt/byteorder.h"

using namespace rt;
using rttest::hex;
using rttest::raised;

namespace {

class DynArrayTest : public rttest::RuntimeTest {};

// A top-level descriptor with 8 bytes of caller data.
struct Top {
  DynArray da;
  char caller[8];
};
static_assert(offsetof(Top, caller) == sizeof(DynArray));

// The slot of a nested array: the element's descriptor and 4 bytes of its own.
struct Elem {
  DynArray da;
  u32 tag;
};
constexpr u32 kElemSlot = sizeof(Elem);
static_assert(kElemSlot == 40);

VArray* arr(DynArray* da) { return static_cast<VArray*>(da->block); }
Elem* elem(DynArray* da, u32 i) { return reinterpret_cast<Elem*>(VA_Slot(arr(da), i)); }
// Pointer members of the packed descriptor are read by value: a reference to
// them (as the test macros take) would be misaligned.
void* blockPtr(const DynArray& da) { return da.block; }
DaHook hookPtr(const DynArray& da) { return da.hook; }
u32 count(DynArray* da) { return VA_Count(arr(da)); }
std::string data(DynArray* da, u32 i) {
  u8* d = VA_Data(arr(da), i);
  return d ? std::string(reinterpret_cast<char*>(d), VA_DataLen(arr(da), i)) : std::string();
}
u32 slotWord(DynArray* da, u32 i) {
  u32 w;
  std::memcpy(&w, VA_Slot(arr(da), i) + 4, 4);
  return w;
}

void toString(void* context, const void* p, u32 n) {
  std::string* s = static_cast<std::string*>(context);
  if (p)
    s->append(static_cast<const char*>(p), n);
  else
    s->append("<end>");
}

std::string streamOf(DynArray* da, u32 callerLength) {
  std::string s;
  DA_Write(da, callerLength, toString, &s);
  EXPECT_EQ(s.size() >= 5 ? s.substr(s.size() - 5) : s, "<end>");
  s.resize(s.size() - 5);
  return s;
}

void* blockOf(const std::string& s) {
  void* b = MEM_Alloc(static_cast<u32>(s.size()));
  std::memcpy(b, s.data(), s.size());
  return b;
}

// The tree of the golden stream: a nested array of three elements with two
// data items each, caller data on the top and in every element.
void buildTree(Top* top) {
  static const uptr flatElem[] = {0, 8, 0, DA_DESC_END};
  std::vector<uptr> d = {DA_NESTED, kElemSlot, 16};
  for (int i = 0; i < 3; i++) {
    d.push_back(DA_DESC_ELEMENT);
    d.insert(d.end(), std::begin(flatElem), std::end(flatElem));
  }
  d.push_back(DA_DESC_END);
  DA_Create(&top->da, d.data());
  std::memcpy(top->caller, "TOPC0123", 8);
  const char* items[3][2] = {{"alpha", ""}, {"b", "gamma-delta"}, {"epsilon!", "z"}};
  for (u32 i = 0; i < 3; i++) {
    Elem* e = elem(&top->da, i);
    e->tag = 0xA0 + i;
    for (u32 j = 0; j < 2; j++) {
      u32 image[2] = {0, 0x100 * (i + 1) + j};
      DA_Insert(&e->da, j, image, items[i][j], static_cast<u32>(std::strlen(items[i][j])));
    }
  }
}

void expectTree(Top* top) {
  ASSERT_EQ(count(&top->da), 3u);
  EXPECT_EQ(std::string(top->caller, 8), "TOPC0123");
  EXPECT_EQ(top->da.spare, 16u);
  const char* items[3][2] = {{"alpha", ""}, {"b", "gamma-delta"}, {"epsilon!", "z"}};
  for (u32 i = 0; i < 3; i++) {
    Elem* e = elem(&top->da, i);
    EXPECT_EQ(e->tag, 0xA0 + i);
    EXPECT_EQ(e->da.flags & DA_INITIALISED, 0u);
    EXPECT_EQ(MEM_GetOwner(blockPtr(e->da)), blockPtr(top->da));
    ASSERT_EQ(count(&e->da), 2u);
    for (u32 j = 0; j < 2; j++) {
      EXPECT_EQ(data(&e->da, j), items[i][j]);
      EXPECT_EQ(slotWord(&e->da, j), 0x100 * (i + 1) + j);
    }
  }
}

std::string readFile(const char* name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST_F(DynArrayTest, StreamBytesOfSmallArrays) {
  // Flat, slot size 8, 4 bytes of caller data, items "ab" and "".
  Top flat{};
  const uptr d1[] = {0, 8, 0, DA_DESC_END};
  DA_Create(&flat.da, d1);
  std::memcpy(flat.caller, "CDAT", 4);
  u32 w1[2] = {0, 0x11111111}, w2[2] = {0, 0x22222222};
  DA_Insert(&flat.da, 0, w1, "ab", 2);
  DA_Insert(&flat.da, 1, w2, nullptr, 0);
  EXPECT_EQ(hex(streamOf(&flat.da, 4).data(), 24 + 4 + 32),
            "200000000800000000000000040000000000000000000000"  // header
            "43444154"                                          // caller data
            "200000000800000002000000"                          // record: 32 bytes, S 8, 2
            "0200000011111111"
            "0000000022222222"  // slots: length, caller word
            "61620000");        // data

  // Nested: one element (4 bytes of own data) holding a flat array with "xyz".
  Top nest{};
  const uptr d2[] = {DA_NESTED, kElemSlot, 0, DA_DESC_ELEMENT, 0, 4, 0, DA_DESC_END, DA_DESC_END};
  DA_Create(&nest.da, d2);
  Elem* e = elem(&nest.da, 0);
  e->tag = 0x44434241;
  e->da.spare = 8;
  DA_Insert(&e->da, 0, nullptr, "xyz", 3);
  // The nested block is 8 + 40 + 4 = 52 bytes in memory; its record drops the
  // 24 unstreamed descriptor bytes: 28, slot size 16.
  EXPECT_EQ(hex(streamOf(&nest.da, 0).data(), 24 + 28 + 20),
            "300000000800000001000000000000000000000001000000"  // 48 bytes, 1 nested, flags 1
            "1c0000001000000001000000"                          // record: 28, 16, 1
            "00000000"
            "08000000"
            "00000000"
            "41424344"                  // length, spare, flags, own data
            "140000000400000001000000"  // element record: 20, 4, 1
            "03000000"
            "78797a00");

  // An array without block: only the header, flags DA_NOBLOCK.
  Top none{};
  DA_Wrap(&none.da, nullptr, 4);
  EXPECT_EQ(hex(streamOf(&none.da, 0).data(), 24),
            "000000000800000000000000000000000400000002000000");
  DA_Destroy(&flat.da);
  DA_Destroy(&nest.da);
}

TEST_F(DynArrayTest, GoldenStreamReadsBackAndWritesTheSameBytes) {
  Top built{};
  buildTree(&built);
  std::string written = streamOf(&built.da, 8);
  if (std::getenv("VELDR_WRITE_GOLDEN")) {
    std::ofstream("dynarray_golden.bin", std::ios::binary) << written;
  }
  std::string golden = readFile("dynarray_golden.bin");
  ASSERT_FALSE(golden.empty()) << "dynarray_golden.bin missing (run from the tests folder)";
  EXPECT_EQ(hex(written.data(), written.size()), hex(golden.data(), golden.size()));

  // Read it back through a callback, then through a block, and write again.
  Top back{};
  struct Cursor {
    const std::string* s;
    std::size_t pos;
  } cur{&golden, 0};
  DA_Read(
      &back.da, 8, 0,
      [](void* c, void* buf, u32 n) {
        Cursor* k = static_cast<Cursor*>(c);
        ASSERT_LE(k->pos + n, k->s->size());
        std::memcpy(buf, k->s->data() + k->pos, n);
        k->pos += n;
      },
      &cur);
  EXPECT_EQ(cur.pos, golden.size());
  EXPECT_EQ(back.da.flags, DA_NESTED | DA_INITIALISED);
  EXPECT_EQ(hookPtr(back.da), DA_EmptyHook);
  expectTree(&back);
  EXPECT_EQ(hookPtr(elem(&back.da, 1)->da), DA_EmptyHook);
  EXPECT_EQ(streamOf(&back.da, 8), golden);

  Top fromBlock{};
  void* blk = DA_ToBlock(&built.da, 8);
  EXPECT_EQ(MEM_Size(blk), golden.size());
  EXPECT_EQ(std::string(static_cast<char*>(blk), MEM_Size(blk)), golden);
  DA_FromBlock(&fromBlock.da, 8, blk, 0);
  expectTree(&fromBlock);
  MEM_Free(blk);
  DA_Destroy(&built.da);
  DA_Destroy(&back.da);
  DA_Destroy(&fromBlock.da);
}

TEST_F(DynArrayTest, MalformedStreamsAreRefused) {
  std::string golden = readFile("dynarray_golden.bin");
  ASSERT_GT(golden.size(), 100u);
  auto put = [](std::string& s, std::size_t at, u32 v) { RT_StoreLE32(&s[at], v); };
  auto get = [](const std::string& s, std::size_t at) { return RT_LoadLE32(s.data() + at); };
  // Offsets in the golden stream: header 24, caller data 8, then the top
  // record at 32: {size, slot size, count}, its first slot at 44.
  const std::size_t rec = 32, slot0 = 44;
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    u32 capacity;
    ErrorCode expect;
  };
  const Case cases[] = {
      {"descriptor bytes not 8", [&](std::string& s) { put(s, 4, 12); }, 8, VA_CHECK_OFFSETS},
      {"caller data longer than the descriptor holds", [](std::string&) {}, 4, VA_CHECK_OFFSETS},
      {"total larger than the records", [&](std::string& s) { put(s, 0, get(s, 0) + 4); }, 8,
       VA_CHECK_OFFSETS},
      {"total smaller than the records", [&](std::string& s) { put(s, 0, get(s, 0) - 4); }, 8,
       VA_CHECK_OFFSETS},
      {"nested count too small", [&](std::string& s) { put(s, 8, 2); }, 8, VA_CHECK_COUNT},
      {"nested count too large", [&](std::string& s) { put(s, 8, 4); }, 8, VA_CHECK_COUNT},
      {"record size beyond the total", [&](std::string& s) { put(s, rec, 0x7FFFFFF0); }, 8,
       VA_CHECK_OFFSETS},
      {"record size not a multiple of 4", [&](std::string& s) { put(s, rec, get(s, rec) + 1); }, 8,
       VA_CHECK_OFFSETS},
      {"slot size under the descriptor", [&](std::string& s) { put(s, rec + 4, 8); }, 8,
       VA_CHECK_SLOT_SIZE},
      {"count beyond the record", [&](std::string& s) { put(s, rec + 8, 0x40000000); }, 8,
       VA_CHECK_SLOTS},
      {"data length beyond the record", [&](std::string& s) { put(s, slot0, 0x7FFFFFFF); }, 8,
       VA_CHECK_OFFSETS},
      {"data lengths short of the record", [&](std::string& s) { put(s, rec, get(s, rec) + 4); }, 8,
       VA_CHECK_OFFSETS},
  };
  for (const Case& c : cases) {
    std::string s = golden;
    c.damage(s);
    Top t{};
    void* blk = blockOf(s);
    EXPECT_EQ(raised([&] { DA_FromBlock(&t.da, c.capacity, blk, 0); }), c.expect) << c.what;
    EXPECT_EQ(blockPtr(t.da), nullptr) << c.what;
    MEM_Free(blk);
  }

  // Every truncation is refused.
  for (std::size_t n = 0; n < golden.size(); n++) {
    Top t{};
    void* blk = blockOf(golden.substr(0, n));
    ErrorCode c = raised([&] { DA_FromBlock(&t.da, 8, blk, 0); });
    EXPECT_NE(c, 0u) << "truncated to " << n;
    MEM_Free(blk);
  }

  // Random damage: refused, or read into sound blocks; never out of bounds.
  std::mt19937 rng(4711);
  for (int round = 0; round < 400; round++) {
    std::string s = golden;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; k++)
      s[24 + rng() % (s.size() - 24)] = static_cast<char>(rng());
    Top t{};
    void* blk = blockOf(s);
    raised([&] {
      DA_FromBlock(&t.da, 8, blk, 0);
      ASSERT_EQ(VA_Check(arr(&t.da), MEM_Size(t.da.block)), 0u);
      DA_Destroy(&t.da);
    });
    MEM_Free(blk);
  }
}

TEST_F(DynArrayTest, ReadFlags) {
  Top built{};
  buildTree(&built);
  void* blk = DA_ToBlock(&built.da, 8);

  // Header only: descriptor and caller data, no block.
  Top head{};
  DA_FromBlock(&head.da, 8, blk, DA_READ_HEADER_ONLY);
  EXPECT_EQ(blockPtr(head.da), nullptr);
  EXPECT_EQ(head.da.flags, DA_NESTED | DA_NOBLOCK | DA_INITIALISED);
  EXPECT_EQ(std::string(head.caller, 8), "TOPC0123");
  DA_Destroy(&head.da);

  // Read-only: every change is refused before anything changes, also one that
  // keeps the stored length and so does not reach the hook.
  Top ro{};
  DA_FromBlock(&ro.da, 8, blk, DA_READ_READONLY);
  EXPECT_EQ(hookPtr(ro.da), DA_ReadOnlyHook);
  std::string before = streamOf(&ro.da, 8);
  Elem* e = elem(&ro.da, 0);
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"insert", [&] { DA_Insert(&ro.da, 0, nullptr, "x", 1); }},
      {"delete", [&] { DA_Delete(&ro.da, 0); }},
      {"nested insert", [&] { DA_Insert(&e->da, 0, nullptr, "x", 1); }},
      {"same stored length", [&] { DA_SetLength(&e->da, 0, 6); }},
      {"replace same length", [&] { DA_ResizeElement(&e->da, 0, nullptr, "ALPHA", 5); }},
      {"set tag", [&] { DA_SetTag(&e->da, 1, 3, "t", 1); }},
      {"remove tag", [&] { DA_RemoveTag(&e->da, 0, 3); }},
  };
  for (const auto& [what, op] : changes) {
    EXPECT_EQ(raised(op), DA_ERR_READONLY) << what;
    EXPECT_EQ(streamOf(&ro.da, 8), before) << what;
  }
  DA_SetHook(&ro.da, DA_EmptyHook, 0);
  EXPECT_EQ(hookPtr(ro.da), DA_ReadOnlyHook);  // not while read-only

  // Unshared and given another hook, the copy changes alone.
  Top shared = ro;
  DA_Unshare(&ro.da);
  EXPECT_EQ(ro.da.flags & DA_READONLY, 0u);
  EXPECT_NE(blockPtr(ro.da), blockPtr(shared.da));
  EXPECT_NE(blockPtr(elem(&ro.da, 0)->da), blockPtr(elem(&shared.da, 0)->da));
  EXPECT_EQ(MEM_GetOwner(blockPtr(elem(&ro.da, 0)->da)), blockPtr(ro.da));
  DA_SetHook(&ro.da, nullptr, 0);
  DA_Insert(&ro.da, 3, nullptr, nullptr, 0);
  EXPECT_EQ(count(&ro.da), 4u);
  EXPECT_EQ(streamOf(&shared.da, 8), before);
  DA_Destroy(&ro.da);
  DA_Destroy(&shared.da);
  DA_Destroy(&built.da);
  MEM_Free(blk);
}

TEST_F(DynArrayTest, GrowthArithmetic) {
  // Spare 0: a block of 12 grows by exactly the shortfall.
  Top a{};
  const uptr flat0[] = {0, 8, 0, DA_DESC_END};
  DA_Create(&a.da, flat0);
  EXPECT_EQ(MEM_Size(a.da.block), 12u);
  DA_Insert(&a.da, 0, nullptr, "abcd", 4);
  EXPECT_EQ(MEM_Size(a.da.block), 24u);
  EXPECT_EQ(VA_FreeSpace(arr(&a.da)), 0);

  // Spare 200: the first small insertion fits; a later growth adds the spare
  // and 10 %.
  Top b{};
  const uptr flat200[] = {0, 8, 200, DA_DESC_END};
  DA_Create(&b.da, flat200);
  EXPECT_EQ(MEM_Size(b.da.block), 212u);
  DA_Insert(&b.da, 0, nullptr, "abcd", 4);
  EXPECT_EQ(MEM_Size(b.da.block), 212u);
  // Free 188, need 308: 212 + 200 + 120 = 532, plus 56 (532 / 10 rounded up to 4).
  DA_Insert(&b.da, 1, nullptr, nullptr, 300);
  EXPECT_EQ(MEM_Size(b.da.block), 588u);
  EXPECT_EQ(VA_TotalSize(arr(&b.da)), 588u);
  EXPECT_EQ(data(&b.da, 0), "abcd");
  // Packing shrinks to the used size.
  EXPECT_EQ(DA_Pack(&b.da, nullptr), 12u + 16 + 4 + 300);
  EXPECT_EQ(MEM_Size(b.da.block), 332u);
  DA_Destroy(&a.da);
  DA_Destroy(&b.da);
}

TEST_F(DynArrayTest, HooksSeeEveryChange) {
  static std::string calls;
  calls.clear();
  DaHook hook = [](DynArray* da, u32 index, i32 delta, u32 phase) {
    calls += std::to_string(da->hookArg) + ":" + std::to_string(index) + "," +
             std::to_string(delta) + "," + std::to_string(phase) + " ";
  };
  Top t{};
  // Spare 4, so that growth leaves room for the pack to take back.
  const uptr d[] = {0, 4, 4, DA_DESC_HOOK, reinterpret_cast<uptr>(hook), 7, DA_DESC_END};
  DA_Create(&t.da, d);
  DA_Insert(&t.da, 0, nullptr, "ab", 2);
  DA_SetLength(&t.da, 0, 3);  // same stored length: no call
  DA_SetLength(&t.da, 0, 5);
  DA_Pack(&t.da, nullptr);
  DA_Delete(&t.da, 0);
  EXPECT_EQ(calls, "7:0,1,1 7:0,1,2 7:0,0,1 7:0,0,2 7:0,0,1 7:0,0,2 7:0,-1,1 7:0,-1,2 ");
  EXPECT_EQ(count(&t.da), 0u);
  DA_Destroy(&t.da);
}

TEST_F(DynArrayTest, TagListsInElements) {
  Top t{};
  const uptr d[] = {0, 4, 0, DA_DESC_END};
  DA_Create(&t.da, d);
  DA_Insert(&t.da, 0, nullptr, nullptr, 0);
  // 5 bytes into an empty element: entry 4 + 8, terminator 4.
  DA_SetTag(&t.da, 0, 7, "ABCDE", 5);
  EXPECT_EQ(VA_DataLen(arr(&t.da), 0), 16u);
  EXPECT_EQ(hex(VA_Data(arr(&t.da), 0), 16), "07000b00414243444500000000000000");
  auto len = [&] { return VA_DataLen(arr(&t.da), 0); };
  auto list = [&] { return VA_Data(arr(&t.da), 0); };
  DA_SetTag(&t.da, 0, 3, "xy", 2);
  EXPECT_EQ(len(), TAG_Size(list()));
  // A source inside the array's own block survives the block's growth.
  DA_SetTag(&t.da, 0, 9, TAG_Data(list(), 7), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TAG_Data(list(), 9)), 5), "ABCDE");
  EXPECT_EQ(len(), TAG_Size(list()));
  EXPECT_EQ(DA_RemoveTag(&t.da, 0, 7), 12u);
  EXPECT_EQ(len(), TAG_Size(list()));
  DA_ReserveTagRoom(&t.da, 0, 20);
  EXPECT_EQ(len(), TAG_Size(list()) + 20);
  u8 extra[16] = {};
  TAG_Set(extra, sizeof extra, 11, "e", 1);
  const TagValue values[] = {{TAG_ARG_LIST, 0, extra}, {0, 0, nullptr}};
  DA_SetTags(&t.da, 0, values);
  EXPECT_EQ(len(), TAG_Size(list()));
  EXPECT_NE(TAG_Find(list(), 11), nullptr);
  EXPECT_NE(TAG_Find(list(), 3), nullptr);
  EXPECT_EQ(raised([&] { DA_SetTag(&t.da, 0, 5, nullptr, 40000); }), TAG_ERR_FULL);
  DA_Destroy(&t.da);
}

TEST_F(DynArrayTest, DescriptionsOwnershipAndRelease) {
  const uptr bad[] = {0, 4, 0, 9, DA_DESC_END};
  Top t{};
  EXPECT_EQ(raised([&] { DA_Create(&t.da, bad); }), DA_ERR_DESCRIPTION);
  const uptr smallSlot[] = {DA_NESTED, 24, 0, DA_DESC_END};
  EXPECT_EQ(raised([&] { DA_Create(&t.da, smallSlot); }), DA_ERR_DESCRIPTION);
  // In a flat array an element item is only skipped.
  const uptr flat[] = {0, 4, 0, DA_DESC_ELEMENT, DA_DESC_END};
  DA_Create(&t.da, flat);
  EXPECT_EQ(count(&t.da), 0u);
  EXPECT_EQ(raised([&] { DA_Destroy(&t.da); }), 0u);
  EXPECT_EQ(raised([&] { DA_Destroy(&t.da); }), DA_ERR_UNINIT);  // not twice

  // A descriptor inserted into a nested array moves under its block and is no
  // longer a top-level descriptor.
  Top tree{};
  buildTree(&tree);
  Elem sub{};
  const uptr subDesc[] = {0, 4, 0, DA_DESC_END};
  DA_Create(&sub.da, subDesc);
  DA_Insert(&sub.da, 0, nullptr, "sub", 3);
  DA_Insert(&tree.da, 1, &sub, nullptr, 0);
  Elem* in = elem(&tree.da, 1);
  EXPECT_EQ(MEM_GetOwner(blockPtr(in->da)), blockPtr(tree.da));
  EXPECT_EQ(raised([&] { DA_Destroy(&in->da); }), DA_ERR_UNINIT);
  // Without an image the element is empty and has no block to insert into.
  DA_Insert(&tree.da, 0, nullptr, nullptr, 0);
  EXPECT_EQ(blockPtr(elem(&tree.da, 0)->da), nullptr);
  EXPECT_EQ(raised([&] { DA_Insert(&elem(&tree.da, 0)->da, 0, nullptr, "x", 1); }), VA_ERR_ROOM);
  // Deleting a nested element frees its tree; destroying the top frees all.
  u32 before = MEM_CountDescendants(tree.da.block);
  DA_Delete(&tree.da, 2);
  EXPECT_EQ(MEM_CountDescendants(tree.da.block), before - 1);
  EXPECT_EQ(count(&tree.da), 4u);
  void* owner = MEM_GetOwner(tree.da.block);
  u32 all = MEM_CountDescendants(owner);
  DA_Destroy(&tree.da);
  // Gone: the top block and the before - 1 element blocks left under it.
  EXPECT_EQ(MEM_CountDescendants(owner), all - before);
  EXPECT_EQ(blockPtr(tree.da), nullptr);
}
