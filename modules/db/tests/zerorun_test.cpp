// zerorun_test.cpp: tests of the zero-run packed form: exact packed bytes,
// round trips, bounded unpacking, padding, comparison and segment gathering.
#include "db/zerorun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "rt/byteorder.h"
#include "support/zerorun_bytewise.h"

namespace rt {
namespace {

using Bytes = std::vector<u8>;

// Repeat, Cat and Ramp build the inputs. Ramp has no zero byte, so a zero run in a test's data is
// there because the test put it there.
Bytes Repeat(std::size_t n, u8 b) { return Bytes(n, b); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
// Non-zero bytes 1, 2, ... 255, 1, ...
Bytes Ramp(std::size_t n) {
  Bytes r(n);
  // The value returns to 1 after 255: index 254 gives 255 and index 255 gives 1.
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<u8>(i % 255 + 1);
  return r;
}

// Packs into a buffer of the bound's size and cuts it to the length used. A refusal fails the test
// and gives an empty result, so callers need no check of their own.
Bytes Pack(const Bytes& src) {
  Bytes out(DB_ZeroRunPackBound(static_cast<u32>(src.size())));
  const u32 n = DB_ZeroRunPack(src, out);
  EXPECT_NE(n, DB_ZERORUN_BAD);
  out.resize(n == DB_ZERORUN_BAD ? 0 : n);
  return out;
}

// The form is a series of pairs: a count of data bytes, the bytes, then a count of zeros, each
// count at most 250. A single zero between data stays in the data, as in 1 0 2, while two zeros or
// a zero at the end go into the zero count. After 249 data bytes a single zero is counted too, and
// the next byte starts a new pair.
TEST(ZeroRunPack, ExactBytes) {
  const Bytes r249 = Ramp(249);
  const Bytes r250 = Ramp(250);
  const Bytes r300 = Ramp(300);
  struct Case {
    const char* name;
    Bytes src;
    Bytes packed;
  };
  const Case cases[] = {
      {"empty", {}, {0, 0}},
      {"600 zeros", Repeat(600, 0), {0, 250, 0, 250, 0, 100}},
      {"300 non-zero", r300,
       Cat({{250},
            Bytes(r300.begin(), r300.begin() + 250),
            {0, 50},
            Bytes(r300.begin() + 250, r300.end()),
            {0}})},
      {"1 0 2", {1, 0, 2}, {3, 1, 0, 2, 0}},
      {"1 0 0 2", {1, 0, 0, 2}, {1, 1, 2, 1, 2, 0}},
      {"single zero", {0}, {0, 1}},
      {"1 0", {1, 0}, {1, 1, 1}},
      {"0 1", {0, 1}, {2, 0, 1, 0}},
      {"249 non-zero, 0, x", Cat({r249, {0, 7}}), Cat({{249}, r249, {1, 1, 7, 0}})},
      {"250 non-zero, zeros", Cat({r250, Repeat(260, 0)}), Cat({{250}, r250, {250, 0, 10}})},
      {"251 zeros", Repeat(251, 0), {0, 250, 0, 1}},
      {"252 zeros then x", Cat({Repeat(252, 0), {9}}), {0, 250, 0, 2, 1, 9, 0}},
      {"zero run after a single zero", {5, 0, 6, 0, 0}, {3, 5, 0, 6, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pack(c.src), c.packed) << c.name;
    Bytes back(c.src.size());
    EXPECT_EQ(DB_ZeroRunUnpack(c.packed, back), c.src.size()) << c.name;
    EXPECT_EQ(back, c.src) << c.name;
  }
}

// Even an empty source needs two bytes, the pair 0 0, so an output without room is refused.
TEST(ZeroRunPack, OutputTooSmallIsRefused) {
  const Bytes src = {1, 0, 0, 2};  // packs to 6 bytes
  Bytes out(5);
  EXPECT_EQ(DB_ZeroRunPack(src, out), DB_ZERORUN_BAD);
  Bytes none;
  EXPECT_EQ(DB_ZeroRunPack({}, none), DB_ZERORUN_BAD);
}

// Sparse random records of every length up to a few pairs round-trip, stay
// within the bound, and never contain counts above 250.
TEST(ZeroRunPack, RandomRoundTrip) {
  std::mt19937 rng(20240614);
  for (int iter = 0; iter < 3000; ++iter) {
    const std::size_t len = rng() % 1200;
    const u32 zeroPercent = rng() % 101;
    Bytes src(len);
    // Data bytes are drawn from 1 to 255, so zeroPercent alone sets the density, from no zeros at
    // 0 to nothing else at 100.
    for (auto& b : src) b = rng() % 100 < zeroPercent ? 0 : static_cast<u8>(rng() % 255 + 1);
    const Bytes packed = Pack(src);
    // The bound includes three bytes beyond the longest image, which is the most that padding to a
    // multiple of 4 can add.
    ASSERT_LE(packed.size(), DB_ZeroRunPackBound(static_cast<u32>(len)) - 3);
    Bytes back(len);
    ASSERT_EQ(DB_ZeroRunUnpack(packed, back), len);
    ASSERT_EQ(back, src);
    // Packing is deterministic, and padding changes nothing of the image.
    Bytes padded = packed;
    // Makes room for the largest padding; the resize to plen then removes what was not used, so
    // that the unpacker sees pad bytes only.
    padded.resize(packed.size() + 3);
    const u32 plen = DB_ZeroRunPad(padded, static_cast<u32>(packed.size()));
    ASSERT_EQ(plen % 4, 0u);
    padded.resize(plen);
    Bytes back2(len);
    ASSERT_EQ(DB_ZeroRunUnpack(padded, back2), len);
    ASSERT_EQ(back2, src);
  }
}

// Word boundaries, the 249th and 250th data byte, single and double zeros
// at every place within and across an eight-byte word, runs of 250 and
// more zeros: each against the byte-wise packer.
TEST(ZeroRunPack, SameBytesAsTheBytewisePacker) {
  struct Case {
    const char* name;
    Bytes src;
  };
  std::vector<Case> cases = {
      {"one data byte", {7}},
      {"zeros only, 1 to 17", {}},
      {"249 data, zero, data", Cat({Ramp(249), {0}, Ramp(5)})},
      {"250 data, zero, data", Cat({Ramp(250), {0}, Ramp(5)})},
      {"248 data, zero, data", Cat({Ramp(248), {0}, Ramp(9)})},
      {"data, single zero last", Cat({Ramp(13), {0}})},
      {"data, two zeros last", Cat({Ramp(13), {0, 0}})},
      {"250 zeros then data", Cat({Repeat(250, 0), Ramp(3)})},
      {"251 zeros then data", Cat({Repeat(251, 0), Ramp(3)})},
      {"500 zeros then 1", Cat({Repeat(500, 0), {1}})},
      {"single zeros every 2nd byte", {}},
      {"a record: text, padding, numbers", {}},
  };
  // Fills by position the cases left empty above, so a case inserted before them shifts the
  // indexes 1, 10 and 11. This one has zero runs of 1 to 17 bytes, each closed by a 9.
  for (u32 n = 1; n <= 17; ++n) cases[1].src = Cat({cases[1].src, Repeat(n, 0), {9}});
  // Every odd byte is a single zero, which belongs to the data, so the data count reaches its
  // limit inside the pattern.
  for (u32 i = 0; i < 600; ++i) cases[10].src.push_back(i % 2 ? 0 : static_cast<u8>(i % 251 + 1));
  for (int f = 0; f < 6; ++f)
    cases[11].src =
        Cat({cases[11].src, Ramp(30 - 4 * f), Repeat(4 * f + 2, 0), {0x10, 0, 0, 0x80}});
  // A single and a double zero at every offset of a 40-byte data run.
  for (u32 at = 0; at < 40; ++at)
    for (u32 width = 1; width <= 2; ++width) {
      Bytes src = Ramp(40);
      // The second condition matters at offset 39, where a double zero has room for only its first
      // byte.
      for (u32 k = 0; k < width && at + k < src.size(); ++k) src[at + k] = 0;
      cases.push_back({"zeros at an offset", src});
    }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Pack(c.src), ZeroRunPackBytewise(c.src));
  }
  // Random records of every zero density.
  std::mt19937 rng(77031);
  for (int iter = 0; iter < 2000; ++iter) {
    Bytes src(rng() % 1100);
    const u32 zeroPercent = rng() % 101;
    for (auto& b : src) b = rng() % 100 < zeroPercent ? 0 : static_cast<u8>(rng() % 255 + 1);
    ASSERT_EQ(Pack(src), ZeroRunPackBytewise(src)) << "length " << src.size();
  }
  // Images of runs, short and long, ending at and around every place of a
  // 64-byte word, and long enough (up to 20,000 bytes) for the packer's
  // room on the stack not to hold their bits.
  for (int iter = 0; iter < 400; ++iter) {
    Bytes src;
    // The first 200 images are 60 to 199 bytes long, to pass closely over the word ends; the
    // others have any length below 20,000, including 0.
    const std::size_t want = iter < 200 ? 60 + iter % 140 : rng() % 20000;
    while (src.size() < want) {
      const u32 kind = rng() % 4;
      // Kinds 1 and 3 both give zeros, of up to 70 and up to 600 bytes, so some runs pass the
      // limit of 250 and need several pairs. Kind 2 gives data.
      const std::size_t run = kind == 3 ? rng() % 600 + 1 : rng() % 70 + 1;
      if (kind == 0)
        src.push_back(0);  // a single zero
      else if (kind % 2)
        src = Cat({src, Repeat(run, 0)});
      else
        for (std::size_t i = 0; i < run; ++i) src.push_back(static_cast<u8>(rng() % 255 + 1));
    }
    // Cuts the last run at the wanted length, so images also end in the middle of a run.
    src.resize(want);
    const Bytes packed = Pack(src);
    ASSERT_EQ(packed, ZeroRunPackBytewise(src)) << "length " << src.size();
    Bytes back(src.size());
    ASSERT_EQ(DB_ZeroRunUnpack(packed, back), src.size());
    ASSERT_EQ(back, src);
  }
}

// Tries every capacity from 0 to 32 for a 33-byte record, so the room runs out in the first data,
// in the zeros and in the last data. Bytes below the capacity may have been written when the call
// refuses; only the guard must be intact.
TEST(ZeroRunUnpack, NeverWritesPastCapacity) {
  const Bytes src = Cat({Ramp(10), Repeat(20, 0), Ramp(3)});
  const Bytes packed = Pack(src);
  for (std::size_t cap = 0; cap < src.size(); ++cap) {
    Bytes out(cap + 8, 0xEE);  // a guard after the capacity
    EXPECT_EQ(DB_ZeroRunUnpack(packed, std::span<u8>(out.data(), cap)), DB_ZERORUN_BAD) << cap;
    for (std::size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << cap;
  }
  Bytes exact(src.size());
  EXPECT_EQ(DB_ZeroRunUnpack(packed, exact), src.size());
}

// A byte 0xFF in place of a data count is padding, allowed up to three times and only at the end.
// An image of no pairs, empty or all padding, unpacks to 0 bytes. The cases with counts of 251 and
// 254 carry all the data they announce, so the count alone is at fault.
TEST(ZeroRunUnpack, PaddingAndMalformedImages) {
  const Bytes image = {3, 1, 0, 2, 0};  // 1 0 2
  struct Case {
    const char* name;
    Bytes packed;
    u32 result;
  };
  const Case cases[] = {
      {"plain", image, 3},
      {"one pad byte", Cat({image, {0xFF}}), 3},
      {"three pad bytes", Cat({image, {0xFF, 0xFF, 0xFF}}), 3},
      {"four pad bytes", Cat({image, {0xFF, 0xFF, 0xFF, 0xFF}}), DB_ZERORUN_BAD},
      {"pad then data", Cat({image, {0xFF, 0x01}}), DB_ZERORUN_BAD},
      {"pad before the end", Cat({{0xFF}, image}), DB_ZERORUN_BAD},
      {"empty", {}, 0},
      {"only padding", {0xFF, 0xFF, 0xFF}, 0},
      {"data count 251", Cat({{251}, Ramp(251), {0}}), DB_ZERORUN_BAD},
      {"data count 254", Cat({{254}, Ramp(254), {0}}), DB_ZERORUN_BAD},
      {"zero count 251", {0, 251}, DB_ZERORUN_BAD},
      {"zero count 255", {0, 255}, DB_ZERORUN_BAD},
      {"data cut short", {3, 1, 0}, DB_ZERORUN_BAD},
      {"zero count missing", {3, 1, 0, 2}, DB_ZERORUN_BAD},
      {"second pair cut", Cat({image, {2}}), DB_ZERORUN_BAD},
  };
  for (const auto& c : cases) {
    // Room for more than any case unpacks to, so a refusal comes from the image and not from the
    // capacity.
    Bytes out(600);
    EXPECT_EQ(DB_ZeroRunUnpack(c.packed, out), c.result) << c.name;
  }
}

TEST(ZeroRunPad, RoomAndRounding) {
  Bytes buf = {2, 5, 6, 0, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(DB_ZeroRunPad(buf, 4), 4u);  // already a multiple of 4
  EXPECT_EQ(DB_ZeroRunPad(buf, 5), 8u);
  // Only bytes 5 to 7 become 0xFF. The 0xAA at index 4 also shows that the first call, with
  // nothing to round up, wrote nothing.
  EXPECT_EQ(buf, (Bytes{2, 5, 6, 0, 0xAA, 0xFF, 0xFF, 0xFF}));
  Bytes small(6);
  // Length 5 rounds up to 8, which a buffer of 6 cannot hold; length 7 is already past its end.
  EXPECT_EQ(DB_ZeroRunPad(small, 5), DB_ZERORUN_BAD);
  EXPECT_EQ(DB_ZeroRunPad(small, 7), DB_ZERORUN_BAD);
}

// The result is the length of the data run that holds the last byte unpacked, or 0 when that byte
// lies in a zero run or nothing was asked for. So 2 bytes give 3, the run 4 5 6; 4 bytes end in
// the zeros and give 0; 9 bytes end at the 7 and give 2. More bytes than the image holds are
// refused.
TEST(ZeroRunPrefix, UnpacksTheFirstBytes) {
  const Bytes src = Cat({{4, 5, 6}, Repeat(5, 0), {7, 8}});
  const Bytes packed = Pack(src);  // {3: 4 5 6, 5}, {2: 7 8, 0}
  struct Case {
    u32 n;
    u32 result;
  };
  const Case cases[] = {{0, 0}, {2, 3}, {3, 3},  {4, 0},
                        {8, 0}, {9, 2}, {10, 2}, {11, DB_ZERORUN_BAD}};
  for (const auto& c : cases) {
    Bytes out(c.n);
    EXPECT_EQ(DB_ZeroRunPrefix(packed, out), c.result) << c.n;
    if (c.result != DB_ZERORUN_BAD) {
      EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin()));
    }
  }
}

// At most n unpacked bytes are compared, so images that differ only later are equal. The result is
// exactly -1, 0 or 1, which lets the loop check the swapped order by negation.
TEST(ZeroRunCompare, OrderOfUnpackedBytes) {
  struct Case {
    Bytes a, b;
    u32 n;
    int order;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 3, 0},
      {{1, 2, 3}, {1, 2, 4}, 3, -1},
      {{1, 2, 3}, {1, 2, 4}, 2, 0},
      {{1, 0, 0, 0}, {1, 0, 0, 5}, 4, -1},  // zeros against data
      {{1, 0x80}, {1, 0x7F}, 2, 1},         // unsigned
      {{1, 0, 0, 0}, {1, 0, 1, 0}, 4, -1},
      {{0, 0, 9}, {0, 0, 9}, 3, 0},
      {{1, 2}, {1, 2, 0}, 3, -1},  // a shorter image sorts first
      {{1, 2}, {1, 2, 0}, 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DB_ZeroRunCompare(Pack(c.a), Pack(c.b), c.n), c.order);
    EXPECT_EQ(DB_ZeroRunCompare(Pack(c.b), Pack(c.a), c.n), -c.order);
  }
}

// Positions count from 1, which leaves 0 for equal images. When one image ends first, the
// difference is the place just past its end: 3 for 1 2 against 1 2 0.
TEST(ZeroRunFirstDiff, PositionOfTheFirstDifference) {
  EXPECT_EQ(DB_ZeroRunFirstDiff(Pack({1, 2, 3}), Pack({1, 2, 3})), 0u);
  EXPECT_EQ(DB_ZeroRunFirstDiff(Pack({1, 2, 3}), Pack({1, 9, 3})), 2u);
  EXPECT_EQ(DB_ZeroRunFirstDiff(Pack({1, 0, 0, 0}), Pack({1, 0, 0, 4})), 4u);
  EXPECT_EQ(DB_ZeroRunFirstDiff(Pack({1, 0, 0, 4}), Pack({1, 0, 0, 0})), 4u);
  EXPECT_EQ(DB_ZeroRunFirstDiff(Pack({1, 2}), Pack({1, 2, 0})), 3u);
}

// Each segment takes two little-endian 16-bit words, length first, and a zero word ends the list.
Bytes SegmentList(std::initializer_list<std::pair<u16, u16>> segs) {  // {length, offset}
  Bytes list;
  for (auto [len, off] : segs) {
    u8 w[4];
    RT_StoreLE16(w, len);
    RT_StoreLE16(w + 2, off);
    list.insert(list.end(), w, w + 4);
  }
  list.push_back(0);
  list.push_back(0);
  return list;
}

// Gathering from a packed record gives a valid image of the concatenated
// segments, whatever runs the segments cut through.
TEST(ZeroRunGather, SegmentsOfAPackedRecord) {
  // The record is 573 bytes: data at 0 to 5, zeros at 6 to 305, data at 306 to 565, zeros at 566
  // to 569, then 1 0 2 from 570. The segments' offsets are chosen against these limits.
  const Bytes rec = Cat({Ramp(6), Repeat(300, 0), Ramp(260), Repeat(4, 0), {1, 0, 2}});
  const Bytes packed = Pack(rec);
  struct Case {
    std::initializer_list<std::pair<u16, u16>> segs;
  };
  const Case cases[] = {
      {{}},
      {{{4, 0}}},
      {{{10, 2}, {3, 570}}},
      {{{300, 6}, {300, 6}}},            // zeros merge up to 250
      {{{200, 306}, {200, 306}}},        // data merges up to 250
      {{{573, 0}}},                      // the whole record
      {{{2, 571}, {5, 304}, {1, 570}}},  // out of order
  };
  for (const auto& c : cases) {
    Bytes want;
    // The expected bytes come from the unpacked record, so the test compares contents and does not
    // ask for one particular split into pairs.
    for (auto [len, off] : c.segs)
      want.insert(want.end(), rec.begin() + off, rec.begin() + off + len);
    Bytes out(2000);
    const u32 n = DB_ZeroRunGather(packed, out, SegmentList(c.segs));
    ASSERT_NE(n, DB_ZERORUN_BAD);
    out.resize(n);
    Bytes back(want.size());
    ASSERT_EQ(DB_ZeroRunUnpack(out, back), want.size());
    EXPECT_EQ(back, want);
    if (c.segs.size() == 0) {
      EXPECT_EQ(out, (Bytes{0, 0}));
    }
  }
  // One segment through the argument form.
  Bytes out(20);
  // The argument form takes the offset first and the length second, the reverse of a list entry.
  EXPECT_EQ(DB_ZeroRunSegment(packed, out, 570, 3), 5u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{3, 1, 0, 2, 0}));
}

TEST(ZeroRunGather, RefusesWhatDoesNotFit) {
  // The record unpacks to 16 bytes, so the segment of 2 at offset 15 would need a 17th.
  const Bytes packed = Pack(Cat({Ramp(6), Repeat(10, 0)}));
  Bytes out(100);
  EXPECT_EQ(DB_ZeroRunGather(packed, out, SegmentList({{2, 15}})), DB_ZERORUN_BAD);  // past the end
  Bytes noEnd = SegmentList({{2, 0}});
  // Leaves half of the closing zero word, so the list has no complete end.
  noEnd.resize(noEnd.size() - 1);
  EXPECT_EQ(DB_ZeroRunGather(packed, out, noEnd), DB_ZERORUN_BAD);
  Bytes small(4);
  // Six data bytes pack to eight with their two counts, twice what this buffer holds.
  EXPECT_EQ(DB_ZeroRunGather(packed, small, SegmentList({{6, 0}})), DB_ZERORUN_BAD);
  // An image that announces three data bytes and holds one is refused, although the segment asks
  // only for the first.
  EXPECT_EQ(DB_ZeroRunGather(Bytes{3, 1}, out, SegmentList({{1, 0}})), DB_ZERORUN_BAD);
}

TEST(BumpLastByte, WrapsModulo256) {
  Bytes b = {1, 0xFE};
  // 0xFE plus 3 is 0x101, of which 1 remains; nothing is carried into the byte before. On an empty
  // key the call has nothing to change and must simply return.
  DB_BumpLastByte(b, 3);
  EXPECT_EQ(b, (Bytes{1, 1}));
  Bytes empty;
  DB_BumpLastByte(empty, 1);
}

// Like SegmentList, but led by the total length of the key. The values are signed so that tests
// can write negative totals and offsets, and the casts keep their bits.
Bytes KeyList(i16 total, std::initializer_list<std::pair<i16, i16>> segs) {
  Bytes list(2);
  RT_StoreLE16(list.data(), static_cast<u16>(total));
  for (auto [len, off] : segs) {
    u8 w[4];
    RT_StoreLE16(w, static_cast<u16>(len));
    RT_StoreLE16(w + 2, static_cast<u16>(off));
    list.insert(list.end(), w, w + 4);
  }
  list.push_back(0);
  list.push_back(0);
  return list;
}

TEST(KeyGather, CopiesSegmentsInListOrder) {
  const Bytes rec = Ramp(20);
  Bytes out(8, 0xEE);
  // Ramp puts i + 1 at offset i, so the segment at 10 gives 11 to 14 and comes first, as in the
  // list.
  ASSERT_EQ(DB_KeyGather(out, rec, KeyList(8, {{4, 10}, {4, 0}})), 8u);
  EXPECT_EQ(out, (Bytes{11, 12, 13, 14, 1, 2, 3, 4}));
  Bytes none(0);
  EXPECT_EQ(DB_KeyGather(none, rec, KeyList(0, {})), 0u);
}

TEST(KeyGather, RefusesBadListsAndChangesNothing) {
  const Bytes rec = Ramp(20);
  struct Case {
    const char* name;
    Bytes list;
    std::size_t room;
  };
  Bytes cut = KeyList(8, {{4, 10}, {4, 0}});
  // Eight of the list's 12 bytes remain: the total, the first segment and the second's length
  // without its offset.
  cut.resize(8);
  const Case cases[] = {
      {"segment past the record", KeyList(8, {{4, 10}, {4, 17}}), 8},
      {"negative offset", KeyList(4, {{4, -1}}), 8},
      {"negative total", KeyList(-4, {{4, 0}}), 8},
      {"overshoots the total", KeyList(6, {{4, 10}, {4, 0}}), 8},
      {"list ends before the total", KeyList(8, {{4, 10}}), 8},
      {"list cut short", cut, 8},
      {"output too small", KeyList(8, {{4, 10}, {4, 0}}), 7},
  };
  for (const auto& c : cases) {
    Bytes out(c.room, 0xEE);
    EXPECT_EQ(DB_KeyGather(out, rec, c.list), DB_ZERORUN_BAD) << c.name;
    // In several cases the first segment is valid and only a later one fails, so the whole list
    // has to be checked before any byte is copied.
    EXPECT_EQ(out, Bytes(c.room, 0xEE)) << c.name;
  }
}

}  // namespace
}  // namespace rt
