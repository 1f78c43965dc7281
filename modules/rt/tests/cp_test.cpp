// cp_test.cpp: the OEM/ANSI tables, the table conversions and the UTF-16
// conversions through ANSI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "rt/cp.h"
#include "rt_fixture.h"

namespace {

using rt::u32;
using rt::u8;

TEST(CpTables, MutuallyInversePermutations) {
  for (u32 b = 0; b < 256; b++) {
    EXPECT_EQ(rt::CP_AnsiToOemTable[rt::CP_OemToAnsiTable[b]], b) << "OEM byte " << b;
    EXPECT_EQ(rt::CP_OemToAnsiTable[rt::CP_AnsiToOemTable[b]], b) << "ANSI byte " << b;
  }
  EXPECT_EQ(rt::CP_OemToAnsiTable[0], 0);
  EXPECT_EQ(rt::CP_AnsiToOemTable[0], 0);
}

TEST(CpTables, KnownMappings) {
  struct Case {
    u8 oem, ansi;
    const char* what;
  };
  // Characters that both code pages have keep their mapping through the repair.
  const Case cases[] = {
      {'A', 'A', "ASCII"},      {0x7F, 0x7F, "DEL"},      {0x81, 0xFC, "u umlaut"},
      {0x84, 0xE4, "a umlaut"}, {0x8E, 0xC4, "A umlaut"}, {0x99, 0xD6, "O umlaut"},
      {0xE1, 0xDF, "sharp s"},  {0x9C, 0xA3, "pound"},    {0x9F, 0x83, "f with hook"},
      {0xFF, 0xA0, "no-break"}, {0xF8, 0xB0, "degree"},   {0xCF, 0xA4, "currency"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rt::CP_OemToAnsiTable[c.oem], c.ansi) << c.what;
    EXPECT_EQ(rt::CP_AnsiToOemTable[c.ansi], c.oem) << c.what;
  }
  // A box-drawing character (no image in 1252) and the euro sign (none in 850)
  // got partners instead: some byte of the high half, never '?'.
  EXPECT_GE(rt::CP_OemToAnsiTable[0xB3], 0x80);
  EXPECT_GE(rt::CP_AnsiToOemTable[0x80], 0x80);
}

TEST(CpTables, InitRebuildsTheSameTables) {
  u8 before[2][256];
  std::memcpy(before[0], rt::CP_OemToAnsiTable, 256);
  std::memcpy(before[1], rt::CP_AnsiToOemTable, 256);
  rt::CP_Init();
  EXPECT_EQ(std::memcmp(before[0], rt::CP_OemToAnsiTable, 256), 0);
  EXPECT_EQ(std::memcmp(before[1], rt::CP_AnsiToOemTable, 256), 0);
}

// The repair keeps what round-trips and pairs the rest from the top down,
// seeing the pairs made so far.
TEST(CpTables, RepairPairsTheRestFromTheTop) {
  u8 o2a[256], a2o[256];
  for (u32 i = 0; i < 256; i++) o2a[i] = a2o[i] = u8(i);
  o2a[0x81] = 0xFC;  // a true pair
  a2o[0xFC] = 0x81;
  o2a[0x82] = 0xFC;  // a second OEM byte onto the same ANSI byte
  rt::CP_RepairTables(o2a, a2o);
  EXPECT_EQ(o2a[0x81], 0xFC);  // kept
  // Left over were OEM 0xFC, 0x82 and ANSI 0x82, 0x81: paired in that order.
  EXPECT_EQ(o2a[0xFC], 0x82);
  EXPECT_EQ(o2a[0x82], 0x81);
  for (u32 b = 0; b < 256; b++) {
    EXPECT_EQ(a2o[o2a[b]], b);
    EXPECT_EQ(o2a[a2o[b]], b);
  }
}

TEST(CpConvert, EveryByteRoundTripsInPlace) {
  char text[256];
  for (u32 i = 0; i < 255; i++) text[i] = char(i + 1);
  text[255] = 0;
  const std::string original(text);
  rt::CP_OemToAnsi(text, text);
  for (u32 i = 0; i < 255; i++) ASSERT_EQ(u8(text[i]), rt::CP_OemToAnsiTable[i + 1]);
  rt::CP_AnsiToOem(text, text);
  EXPECT_EQ(std::string(text), original);

  // Into another buffer, terminator included.
  char out[4] = {'#', '#', '#', '#'};
  rt::CP_OemToAnsi("\x81\x84", out);
  EXPECT_EQ(std::string(out, 4), std::string("\xFC\xE4\0#", 4));
  char empty[1] = {0};
  rt::CP_OemToAnsi(empty, empty);
  EXPECT_EQ(empty[0], 0);
}

TEST(CpConvert, CountedForms) {
  struct Case {
    const char* source;
    size_t sourceLen;
    u32 n;
    std::string expect;  // the first bytes of the target ('#' untouched)
  };
  const Case cases[] = {
      {"ABCDEF", 7, 3, "ABCD#"},                        // first byte + 3, no terminator
      {"AB", 3, 5, std::string("AB\0#", 4)},            // stops after the 0
      {"\x81\x84", 3, 0, "\xFC#"},                      // n = 0: the first byte only
      {"x\x81\0yz", 5, 4, std::string("x\xFC\0#", 4)},  // bytes after the 0 untouched
  };
  for (const Case& c : cases) {
    char out[8];
    std::memset(out, '#', sizeof out);
    rt::CP_OemToAnsiN(c.source, out, c.n);
    EXPECT_EQ(std::string(out, c.expect.size()), c.expect) << c.source;
  }
  // In place, and back.
  char text[] = "\x81\x84\xE1";
  rt::CP_OemToAnsiN(text, text, 1);
  EXPECT_EQ(std::string(text), "\xFC\xE4\xE1");
  rt::CP_AnsiToOemN(text, text, 1);
  EXPECT_EQ(std::string(text), "\x81\x84\xE1");
}

class CpWide : public rttest::RuntimeTest {
 protected:
  // Runs work in a region that keeps the text; returns the code raised, 0 if none.
  template <class F>
  rt::ErrorCode raised(F&& work) {
    if (rttest::region(rt::EXC_REPORT_KEEP, work) == 0) return 0;
    rt::ErrorCode code = rt::ERR_LastCode();
    if (rt::MessageBlock* m = rt::ERR_TakeText()) rt::MEM_Free(m);
    return code;
  }
};

TEST_F(CpWide, OemToWideToOemKeepsEveryByte) {
  char oem[256];
  for (u32 i = 0; i < 255; i++) oem[i] = char(i + 1);
  oem[255] = 0;
  char16_t wide[256];
  u32 n = 0;
  ASSERT_EQ(raised([&] { n = rt::CP_OemToWide(oem, wide, sizeof wide); }), 0u);
  EXPECT_EQ(n, 256u);  // the terminator counts
  EXPECT_EQ(wide[0x81 - 1], u'\u00FC');
  EXPECT_EQ(wide[0xE1 - 1], u'\u00DF');
  EXPECT_EQ(wide[255], 0);

  // Exactly large enough: 256 bytes, and not one byte more may be written.
  auto back = std::make_unique<char[]>(256);
  u32 m = 0;
  ASSERT_EQ(raised([&] { m = rt::CP_WideToOem(wide, back.get(), 256); }), 0u);
  EXPECT_EQ(m, 256u);
  EXPECT_EQ(std::memcmp(back.get(), oem, 256), 0);
}

TEST_F(CpWide, WideToOemOfForeignCharacters) {
  // "Grüße", a character 1252 lacks and a surrogate pair (one character).
  const char16_t text[] = u"Gr\u00FC\u00DFe \u4E2D\U0001F600";
  EXPECT_EQ(rt::CP_NarrowSize(text), 9u);
  char out[16];
  u32 n = 0;
  ASSERT_EQ(raised([&] { n = rt::CP_WideToOem(text, out, sizeof out); }), 0u);
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(std::string(out),
            "Gr\x81\xE1"
            "e ??");
}

TEST_F(CpWide, CountedForms) {
  char16_t wide[8];
  std::fill(std::begin(wide), std::end(wide), u'#');
  u32 n = 0;
  ASSERT_EQ(raised([&] {
              n = rt::CP_OemToWideN(
                  "\x81"
                  "bcdef",
                  3, wide, sizeof wide);
            }),
            0u);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::u16string(wide, 4), u"\u00FCbc#");  // no terminator

  // Exactly full: the target has no byte for a terminator and gets none.
  const char16_t text[] = u"\u00FC\u00E4x\0\u00DF";  // an embedded 0 is converted too
  auto out = std::make_unique<char[]>(5);
  ASSERT_EQ(raised([&] { n = rt::CP_WideToOemN(text, 5, out.get(), 5); }), 0u);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(out.get(), 5), std::string("\x81\x84x\0\xE1", 5));

  // Empty counted texts convert to nothing.
  EXPECT_EQ(raised([&] { n = rt::CP_OemToWideN("", 0, wide, sizeof wide); }), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(raised([&] { n = rt::CP_WideToOemN(u"", 0, out.get(), 5); }), 0u);
  EXPECT_EQ(n, 0u);
}

TEST_F(CpWide, TooSmallOrTooLongRaises) {
  std::string longText(4000, 'a');  // 4001 bytes with the terminator
  std::string limit(3999, 'a');     // exactly 4000
  auto big = std::make_unique<char16_t[]>(4001);
  char16_t small[8];
  char narrow[4];
  char16_t wide[4] = {u'a', u'b', u'c', 0};
  struct Case {
    const char* what;
    std::function<void()> work;
    rt::ErrorCode expect;
  };
  const Case cases[] = {
      {"4001-byte text", [&] { rt::CP_OemToWide(longText.c_str(), big.get(), 8002); },
       rt::CP_ERR_BUFFER},
      {"4000-byte text fits", [&] { rt::CP_OemToWide(limit.c_str(), big.get(), 8002); }, 0},
      {"counted 4001 bytes", [&] { rt::CP_OemToWideN(longText.c_str(), 4001, big.get(), 8002); },
       rt::CP_ERR_BUFFER},
      {"10 characters into 16 bytes", [&] { rt::CP_OemToWide("0123456789", small, 16); },
       rt::CP_ERR_BUFFER},
      {"odd byte size", [&] { rt::CP_OemToWideN("abcd", 4, small, 7); }, rt::CP_ERR_BUFFER},
      {"no room for the terminator", [&] { rt::CP_WideToOem(wide, narrow, 3); }, rt::CP_ERR_BUFFER},
      {"counted into too little", [&] { rt::CP_WideToOemN(wide, 3, narrow, 2); },
       rt::CP_ERR_BUFFER},
      {"null OEM text", [&] { rt::CP_OemToWide(nullptr, small, 16); }, rt::CP_ERR_TO_WIDE},
      {"null UTF-16 text", [&] { rt::CP_WideToOem(nullptr, narrow, 4); }, rt::CP_ERR_FROM_WIDE},
  };
  for (const Case& c : cases) EXPECT_EQ(raised(c.work), c.expect) << c.what;
}

TEST(CpRaw, SizesAndFailures) {
  EXPECT_EQ(rt::CP_WideSize("abc"), 8u);
  EXPECT_EQ(rt::CP_WideSize(""), 2u);
  EXPECT_EQ(rt::CP_NarrowSize(u""), 1u);

  // A too small target is reported, and nothing is written to it.
  char out[3] = {'#', '#', '#'};
  EXPECT_EQ(rt::CP_WideToAnsiRaw(u"abc", -1, out, 3), 0u);
  EXPECT_EQ(rt::CP_LastError(), rt::CP_LASTERR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(out, 3), "###");
  EXPECT_EQ(rt::CP_WideToAnsiRaw(u"abc", 3, out, 3), 3u);
  EXPECT_EQ(rt::CP_LastError(), rt::CP_LASTERR_NONE);
  EXPECT_EQ(std::string(out, 3), "abc");

  // ANSI to UTF-16 is total: the bytes 1252 leaves undefined are C1 controls.
  char16_t wide[4];
  EXPECT_EQ(rt::CP_AnsiToWideRaw("\x80\x81\xFF", -1, wide, sizeof wide), 4u);
  EXPECT_EQ(std::u16string(wide, 3), u"\u20AC\u0081\u00FF");
  EXPECT_EQ(rt::CP_AnsiToWideRaw("abcd", 4, wide, 7), 0u);  // room for 3 characters only
  EXPECT_EQ(rt::CP_LastError(), rt::CP_LASTERR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(rt::CP_AnsiToWideRaw(nullptr, -1, wide, sizeof wide), 0u);
  EXPECT_EQ(rt::CP_LastError(), rt::CP_LASTERR_INVALID_PARAMETER);
  EXPECT_EQ(rt::CP_AnsiToWideRaw("a", -2, wide, sizeof wide), 0u);
  EXPECT_EQ(rt::CP_LastError(), rt::CP_LASTERR_INVALID_PARAMETER);
}

}  // namespace
