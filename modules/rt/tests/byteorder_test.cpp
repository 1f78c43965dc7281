// byteorder_test.cpp: the fixed-width loads and stores in both byte orders at
// every alignment, and the rounding of sizes.
#include "rt/byteorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace rt {
namespace {

using Bytes = std::vector<u8>;

// One value of each width with the bytes it has in little-endian order; the
// big-endian bytes are the same reversed. Every byte differs, so a swapped or
// shifted byte shows.
struct Case {
  u64 value;
  u32 width;
  Bytes little;
};
const Case kCases[] = {
    {0x0000, 2, {0x00, 0x00}},
    {0x0102, 2, {0x02, 0x01}},
    {0xFF7F, 2, {0x7F, 0xFF}},
    {0x00000000, 4, {0x00, 0x00, 0x00, 0x00}},
    {0x01020304, 4, {0x04, 0x03, 0x02, 0x01}},
    {0xFFFFFFFE, 4, {0xFE, 0xFF, 0xFF, 0xFF}},
    {0x8000007F, 4, {0x7F, 0x00, 0x00, 0x80}},
    {0x0102030405060708, 8, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {0xF0E0D0C0B0A09080, 8, {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0}},
};

u64 load(const u8* p, u32 width, bool big) {
  switch (width) {
    case 2:
      return big ? RT_LoadBE16(p) : RT_LoadLE16(p);
    case 4:
      return big ? RT_LoadBE32(p) : RT_LoadLE32(p);
    default:
      return big ? RT_LoadBE64(p) : RT_LoadLE64(p);
  }
}
void store(u8* p, u32 width, bool big, u64 v) {
  if (width == 2) {
    if (big)
      RT_StoreBE16(p, static_cast<u16>(v));
    else
      RT_StoreLE16(p, static_cast<u16>(v));
  } else if (width == 4) {
    if (big)
      RT_StoreBE32(p, static_cast<u32>(v));
    else
      RT_StoreLE32(p, static_cast<u32>(v));
  } else {
    if (big)
      RT_StoreBE64(p, v);
    else
      RT_StoreLE64(p, v);
  }
}

// Each value, in each order, at each offset 0 to 7 of a buffer: a store
// writes exactly its bytes and nothing around them, and a load reads them back.
TEST(ByteOrder, LoadsAndStoresAtEveryAlignment) {
  for (const Case& c : kCases) {
    for (bool big : {false, true}) {
      Bytes want = c.little;
      if (big) want.assign(c.little.rbegin(), c.little.rend());
      for (u32 at = 0; at < 8; at++) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.value << (big ? " big" : " little") << " at " << at);
        alignas(8) std::array<u8, 24> buf;
        buf.fill(0xAA);
        store(buf.data() + at, c.width, big, c.value);
        EXPECT_EQ(Bytes(buf.begin() + at, buf.begin() + at + c.width), want);
        for (u32 i = 0; i < buf.size(); i++) {
          if (i < at || i >= at + c.width) {
            EXPECT_EQ(buf[i], 0xAA) << "byte " << i;
          }
        }
        std::copy(want.begin(), want.end(), buf.begin() + at);
        EXPECT_EQ(load(buf.data() + at, c.width, big), c.value);
      }
    }
  }
}

TEST(ByteOrder, SignedLoadsAndSwaps) {
  const u8 minus2[8] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(RT_LoadLEI16(minus2), -2);
  EXPECT_EQ(RT_LoadLEI32(minus2), -2);
  EXPECT_EQ(RT_LoadLEI64(minus2), -2);
  const u8 low[4] = {0x00, 0x80, 0x00, 0x80};  // the smallest of each width
  EXPECT_EQ(RT_LoadLEI16(low), INT16_MIN);
  EXPECT_EQ(RT_LoadLEI32(low), static_cast<i32>(0x80008000u));

  u8 out[4];
  RT_StoreLE16(out, static_cast<u16>(i16{-300}));
  EXPECT_EQ(RT_LoadLEI16(out), -300);

  EXPECT_EQ(RT_Swap16(0x0102), 0x0201);
  EXPECT_EQ(RT_Swap32(0x01020304u), 0x04030201u);
  EXPECT_EQ(RT_Swap64(0x0102030405060708u), 0x0807060504030201u);
  // A big-endian load is a little-endian load swapped, whatever the host.
  EXPECT_EQ(RT_LoadBE32(kCases[4].little.data()), RT_Swap32(RT_LoadLE32(kCases[4].little.data())));
}

TEST(ByteOrder, Rounding) {
  struct Round {
    u32 n, up4, down4;
  };
  const Round table[] = {
      {0, 0, 0},
      {1, 4, 0},
      {3, 4, 0},
      {4, 4, 4},
      {5, 8, 4},
      {8, 8, 8},
      {0x7FFFFFFD, 0x80000000, 0x7FFFFFFC},
      {0xFFFFFFFC, 0xFFFFFFFC, 0xFFFFFFFC},
  };
  for (const Round& r : table) {
    EXPECT_EQ(RT_Round4(r.n), r.up4) << r.n;
    EXPECT_EQ(RT_RoundDown4(r.n), r.down4) << r.n;
  }
  // The width of the type is the width of the sum: a u32 wraps past its
  // largest multiple of 4, a u64 does not.
  EXPECT_EQ(RT_Round4(0xFFFFFFFDu), 0u);
  EXPECT_EQ(RT_Round4<u64>(0xFFFFFFFDu), 0x100000000u);
  EXPECT_EQ(RT_RoundUp<u64>(25, 16), 32u);
  EXPECT_EQ(RT_RoundUp<u64>(32, 16), 32u);
  EXPECT_EQ(RT_RoundDown<u64>(31, 16), 16u);
}

}  // namespace
}  // namespace rt
