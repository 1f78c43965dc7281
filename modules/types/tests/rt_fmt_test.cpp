// Tests of the runtime's formatted output (directives, fields, argument
// lists, targets) and of the hexadecimal dump and the wildcard match.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "compound_test_util.h"
#include "rt/fstream.h"
#include "types/rt_fmt.h"

using namespace rt;
using cmptest::raisedBy;

namespace {

class Printf : public cmptest::CompoundTest {};

std::string printedArgs(const char* format, RtArgs args) {
  char buf[256];
  std::memset(buf, 'x', sizeof buf);
  i32 n = RT_PrintfArgs(buf, sizeof buf, format, args);
  EXPECT_EQ(n, static_cast<i32>(std::strlen(buf)));
  return buf;
}
std::string printed(const char* format, const std::vector<RtArg>& args) {
  return printedArgs(format, args);
}

TEST_F(Printf, Directives) {
  const char* text = "abcdef";
  struct Case {
    const char* format;
    std::vector<RtArg> args;
    const char* out;
  } cases[] = {
      {"plain text", {}, "plain text"},
      {"%%", {}, "%"},
      {"@@", {}, "@"},
      {"a%q", {}, "a%q"},                        // no letter: written as it stands
      {"%q5d", {7}, "7"},                        // q and 5 are skipped
      {"%ld|%d", {70000, 70000}, "70000|4464"},  // %d is 16-bit
      {"%c%c", {'O', 'K'}, "OK"},
      {"%s!", {text}, "abcdef!"},
      {"%5d|%-5d|", {7, 7}, "    7|7    |"},
      {"%.3s|%8.3s|", {text, text}, "abc|abcdef|"},  // padded to the precision, cut to the larger
      {"@r16L", {255}, "FF"},
      {"@r16L", {-1}, "-1"},
      {"@r16uL", {-1}, "FFFFFFFF"},
      {"@r16I", {-1}, "FFFF"},  // 16-bit values are unsigned
      {"@r2L @r36L", {5, 35}, "101 Z"},
      {"@r0L @r99L", {5, 35}, "101 Z"},  // radixes are kept within 2..36
      {"@r*L", {8, 9}, "11"},
      {"@bRead;Insert;.L", {1}, "{____,Insert}"},
      {"@bRead;Insert;.L", {3}, "{Read,Insert}"},
      {"@bno,yes;.L", {0}, "{no}"},
      {"@bno,yes;.L", {1}, "{yes}"},
      {"@b*L", {"A;B;.", 2}, "{A,_}"},
      {"@b.I", {0x8001}, "{F,_,_,_,_,_,_,_,_,_,_,_,_,_,_,0}"},
      {"{@p48w5uL-@p48w5uL}", {12, 345}, "{00012-00345}"},
      {"[@w4lL][@w4L][@w*L][@w2L]", {7, 7, 3, 42, 12345}, "[7   ][   7][ 42][12]"},
      {"@x @w5", {}, "@x @w5"},  // options without a letter
      {"@I", {-2}, "-2"},
      {"%s|%d|@S|@L", {}, "|0||0"},  // missing arguments give nothing or 0
      {"%s|@S", {5, 6}, "|"},        // numbers are no texts
      {"100% sure", {}, "100ure"},   // the scan takes "s" as the letter, without reading anything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(printed(c.format, c.args), c.out);
  }
}

TEST_F(Printf, SwitchesToAnotherFormatAndArguments) {
  const RtArg inner[] = {5, "five"};
  const RtArg outer[] = {"[%ld %s]", RtArgs(inner)};
  EXPECT_EQ(printedArgs("a@^never", outer), "a[5 five]");
  // A switch that leads back to itself ends.
  RtArg loop[2] = {"x@^", 0};
  loop[1] = RtArg(RtArgs(loop));
  std::string s = printedArgs("@^", loop);
  EXPECT_EQ(s.find_first_not_of('x'), std::string::npos);
  EXPECT_FALSE(s.empty());
}

TEST_F(Printf, StandardFormatOptionIsKept) {
  // The value is formatted with the format text {1, k}: standard format k.
  printed("@f2L", {{1}});
  ASSERT_GE(cmptest::lastFormat().size(), 2u);
  EXPECT_EQ(cmptest::lastFormat()[0], 1);
  EXPECT_EQ(cmptest::lastFormat()[1], 2);
  printed("@L", {{1}});
  EXPECT_EQ(cmptest::lastFormat()[1], 2);
  // An '@' without a letter does not change it.
  printed("@f1x", {});
  printed("@L", {{1}});
  EXPECT_EQ(cmptest::lastFormat()[1], 2);
  printed("@f0L", {{1}});
  EXPECT_EQ(cmptest::lastFormat()[1], 0);
}

// A Decimal class that records the decimal places it was asked for.
u16 g_places[2];
u32 decimalFormat(char* out, u32 outSize, const void*, TypeCode, TypeCode, const u8*,
                  const TypParam* params) {
  const void* places = nullptr;
  TYP_PickParams(params, {{0x3210, &places}});
  g_places[0] = g_places[1] = 0xFFFF;
  if (places) std::memcpy(g_places, places, 4);
  return cmptest::putText(out, outSize, "dec", 1);
}
const TypeDispatcher kDecimal = {nullptr, nullptr, nullptr, nullptr, nullptr,      nullptr,
                                 nullptr, nullptr, nullptr, nullptr, decimalFormat};

TEST_F(Printf, DecimalsPassTheirPlaces) {
  if (!TYP_ClassDispatcher(TYP_Class(TYP_DECIMAL))) {
    TYP_RegisterClass(&kDecimal, TYP_Class(TYP_DECIMAL));
  }
  if (TYP_ClassDispatcher(TYP_Class(TYP_DECIMAL)) != &kDecimal) GTEST_SKIP();
  const u8 value[12] = {};
  RtDecimal byValue{};
  EXPECT_EQ(printed("@d2R", {{value}}), "dec");
  EXPECT_EQ(g_places[0], 2);
  EXPECT_EQ(g_places[1], 2);
  EXPECT_EQ(printed("@R %b", {{value}, {byValue}}), "dec dec");
  EXPECT_EQ(g_places[0], 0xFFFF);
}

TEST_F(Printf, BufferTargetsCutTheOutput) {
  char buf[4];
  EXPECT_EQ(RT_Printf(buf, sizeof buf, "abc@L", 12345), 3);
  EXPECT_STREQ(buf, "abc");
  char one[1] = {'x'};
  EXPECT_EQ(RT_Printf(one, 1, "abc"), 0);
  EXPECT_EQ(one[0], 0);
  // The value formatting's own limit: a value over the 1024-byte work area.
  std::string longText(1500, 'a');
  std::vector<char> big(2000);
  EXPECT_EQ(raisedBy([&] { RT_Printf(big.data(), 2000, "%s", longText.c_str()); }), 0x12A0004u);
}

TEST_F(Printf, StreamTarget) {
  char name[] = "/tmp/rt_fmt_testXXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  FileStream* s = nullptr;
  ASSERT_GE(FS_Open(&s, name, 0x12, {FS_OPT_TRUNCATE}), 1u);
  EXPECT_EQ(RT_Printf(s, 0, "n=@L;%s", 42, "end"), 8);
  FS_Close(s);
  std::ifstream in(name);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "n=42;end");
  std::remove(name);
}

TEST(HexDump, ItemsInValueOrderOrAsStored) {
  char out[64];
  const u32 v = 439041101;  // 0x1A2B3C4D
  STR_HexDump(out, &v, 1, 4, 0);
  EXPECT_STREQ(out, "1a2b3c4d ");
  STR_HexDump(out, &v, 1, 4, 1);
  EXPECT_STREQ(out, "4d3c2b1a ");
  STR_HexDump(out, &v, 2, 2, 0);
  EXPECT_STREQ(out, "3c4d 1a2b ");
  STR_HexDump(out, &v, 0, 4, 0);
  EXPECT_STREQ(out, "");
}

TEST(WildMatch, Patterns) {
  struct Case {
    const char* text;
    const char* pattern;
    int result;
  } cases[] = {
      {"report.txt", "*.txt", 0},
      {"a", "?b", -1},
      {"ab", "a", 1},
      {"abc", "a*c", 0},
      {"abc", "a*d", -1},
      {"", "*", 0},
      {"", "", 0},
      {"x", "", 1},
      {"aXbXc", "*X*c", 0},
      {"abc", "???", 0},
      {"abc", "????", -1},
      {"b", "a", 1},
      {"a", "b", -1},
      {"abd", "abc", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TSTR_WildMatch(c.text, c.pattern, 0), c.result) << c.text << " " << c.pattern;
  }
}

}  // namespace
