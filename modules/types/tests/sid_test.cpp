// Tests of security identifiers: both text forms against the binary layout,
// refused texts, raw forms whose bytes do not make a whole SID, output limits
// and the Unix account mapping.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "rt/tests/rt_fixture.h"
#include "types/sid.h"
#include "types/typ.h"

using namespace rt;
using rttest::lastError;
using rttest::raisedBy;
using rttest::region;
using rttest::shownMessages;

namespace {

class SidTest : public rttest::RuntimeTest {};

std::string Hex(const u8* b, u32 n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (u32 i = 0; i < n; i++) (s += d[b[i] >> 4]) += d[b[i] & 15];
  return s;
}

ErrorCode Eval(u8* out, u32 outSize, const char* text, u32* pos = nullptr) {
  CatchList all = ERR_CatchAll;
  return SID_FromText(out, outSize, TYP_SID, text, 0, pos, &all);
}

TEST_F(SidTest, TextAndBinaryFormsRoundTrip) {
  struct Case {
    const char* text;
    const char* hex;  // the binary form
  } cases[] = {
      {"S-1-5-32-544", "01020000000000052000000020020000"},
      {"S-1-5-18", "010100000000000512000000"},
      {"S-1-5", "0100000000000005"},
      {"S-1-22-1-1000",
       "0102000000000016"
       "01000000"
       "E8030000"},
      {"S-1-4294967295-4294967295", "01010000FFFFFFFFFFFFFFFF"},
      {"*010100010000000000000000*", "010100010000000000000000"},  // authority 2^32
      {"*020100000000000500000000*", "020100000000000500000000"},  // revision 2
      {"", "0000000000000000"},
  };
  for (const Case& c : cases) {
    u8 bin[SID_MAX_SIZE];
    std::memset(bin, 0xAA, sizeof bin);
    u32 pos = 0;
    ASSERT_EQ(Eval(bin, sizeof bin, c.text, &pos), 0u) << c.text;
    EXPECT_EQ(pos, std::strlen(c.text)) << c.text;
    EXPECT_EQ(Hex(bin, static_cast<u32>(SID_Size(bin))), c.hex) << c.text;
    char text[300];
    EXPECT_EQ(SID_ToText(text, sizeof text, bin), std::strlen(c.text));
    EXPECT_STREQ(text, c.text);
  }
  // Lower-case hexadecimal digits are read too; the text is written upper case.
  u8 bin[SID_MAX_SIZE];
  ASSERT_EQ(Eval(bin, sizeof bin, "*0101000000000005120000AB*"), 0u);
  u8 lower[SID_MAX_SIZE];
  ASSERT_EQ(Eval(lower, sizeof lower, "*0101000000000005120000ab*"), 0u);
  EXPECT_EQ(std::memcmp(bin, lower, 12), 0);
  ASSERT_EQ(Eval(bin, sizeof bin, "S-1-5-18"), 0u);
  char text[64];
  SID_ToText(text, sizeof text, bin);
  EXPECT_STREQ(text, "S-1-5-18");
  SID_ToText(text, sizeof text, nullptr);
  EXPECT_STREQ(text, "**");
  EXPECT_EQ(SID_Size(nullptr), -1);
  EXPECT_EQ(SID_Size(bin), 12);
  // More than 30 sub-authorities: the raw form, and never more than the
  // class's largest value is read.
  u8 big[8 + 4 * 31] = {1, 31, 0, 0, 0, 0, 0, 5};
  char raw[300];
  SID_ToText(raw, sizeof raw, big, sizeof big);
  EXPECT_EQ(std::strlen(raw), 2 + 2 * SID_MAX_SIZE);
  EXPECT_EQ(std::string(raw, 5), "*011F");
}

TEST_F(SidTest, MalformedTextsAreRefused) {
  struct Case {
    const char* text;
    u32 outSize;
    ErrorCode code;
    u32 position;
  } cases[] = {
      {"*01", 128, SID_ERR_NOT_EVALUABLE, 3},
      {"S5", 128, SID_ERR_NOT_EVALUABLE, 1},
      {"S-", 128, SID_ERR_NOT_EVALUABLE, 2},
      {"S-1", 128, SID_ERR_NOT_EVALUABLE, 3},
      {"S-1-5-", 128, SID_ERR_NOT_EVALUABLE, 6},
      {"S-1-5-32x544", 128, SID_ERR_NOT_EVALUABLE, 8},
      {"S-256-5", 128, SID_ERR_NOT_EVALUABLE, 2},
      {"S-1-5-4294967296", 128, SID_ERR_NOT_EVALUABLE, 6},
      {"s-1-5", 128, SID_ERR_NOT_EVALUABLE, 0},
      {"X", 128, SID_ERR_NOT_EVALUABLE, 0},
      {"*01G2*", 128, SID_ERR_NOT_EVALUABLE, 3},
      {"S-1-5-32-544", 8, SID_ERR_OUT_SMALL, 8},
      {"S-1-5", 7, SID_ERR_OUT_SMALL, 0},
      {"*0100000000000005*", 4, SID_ERR_OUT_SMALL, 9},
      // Raw forms whose bytes do not make a whole SID: fewer or more bytes
      // than their count of sub-authorities claims.
      {"*0102*", 128, SID_ERR_NOT_EVALUABLE, 5},
      {"*01FF*", 128, SID_ERR_NOT_EVALUABLE, 5},
      {"*0102000000000005*", 128, SID_ERR_NOT_EVALUABLE, 17},
      {"*01000000000000050000*", 128, SID_ERR_NOT_EVALUABLE, 21},
  };
  for (const Case& c : cases) {
    u8 out[SID_MAX_SIZE];
    std::memset(out, 0xAA, sizeof out);
    u32 pos = 0;
    EXPECT_EQ(Eval(out, c.outSize, c.text, &pos), c.code) << c.text;
    EXPECT_EQ(pos, c.position) << c.text;
    EXPECT_EQ(raisedBy([&] {
                SID_FromText(out, c.outSize, TYP_SID, c.text, 0, nullptr, &ERR_CatchNone);
              }),
              c.code)
        << c.text;
  }
  // The standard form needs 16 bytes plus 4 for each sub-authority read.
  u8 out[SID_MAX_SIZE];
  EXPECT_EQ(Eval(out, 20, "S-1-5-18"), 0u);
  EXPECT_EQ(Eval(out, 19, "S-1-5-18"), SID_ERR_OUT_SMALL);
  EXPECT_EQ(Eval(out, 8, "S-1-5"), 0u);
  // "**" is the empty SID.
  out[0] = 0xAA;
  EXPECT_EQ(Eval(out, 8, "**"), 0u);
  EXPECT_EQ(out[0], 0);
  char text[8];
  EXPECT_EQ(SID_ToText(text, sizeof text, out), 0u);
  EXPECT_STREQ(text, "");
}

TEST_F(SidTest, TheEmptySidIsAWholeValue) {
  // The empty text and "**" write the header without sub-authorities, so
  // that the value's size is 8 whatever the output held before: within what
  // was written and within the class's limit. A smaller output is refused.
  for (const char* text : {"", "**"}) {
    for (u32 outSize : {1u, 2u, 7u, 8u, 128u}) {
      SCOPED_TRACE(std::string("\"") + text + "\" into " + std::to_string(outSize));
      u8 out[SID_MAX_SIZE];
      std::memset(out, 0xAA, sizeof out);
      u32 pos = 0;
      const ErrorCode rc = Eval(out, outSize, text, &pos);
      if (outSize < SID_HEADER_SIZE) {
        EXPECT_EQ(rc, SID_ERR_OUT_SMALL);
        EXPECT_EQ(pos, 0u);
        EXPECT_EQ(out[0], 0xAA);
        continue;
      }
      ASSERT_EQ(rc, 0u);
      EXPECT_EQ(pos, std::strlen(text));
      EXPECT_EQ(Hex(out, SID_HEADER_SIZE), "0000000000000000");
      EXPECT_EQ(SID_Size(out), 8);
      EXPECT_EQ(out[SID_HEADER_SIZE], 0xAA);
    }
  }
}

TEST_F(SidTest, OutputLimitsOfTheTextForm) {
  u8 bin[16];
  ASSERT_EQ(Eval(bin, 32, "S-1-5-32-544"), 0u);
  char text[16];
  EXPECT_EQ(raisedBy([&] { SID_ToText(text, 6, bin); }), SID_ERR_OUTPUT_OVERFLOW);
  EXPECT_EQ(raisedBy([&] { SID_ToText(text, 12, bin); }), SID_ERR_OUTPUT_OVERFLOW);
  EXPECT_EQ(raisedBy([&] { SID_ToText(text, 13, bin); }), 0u);
  EXPECT_STREQ(text, "S-1-5-32-544");
  // A value that claims more bytes than the caller says it has is written
  // in raw form over the bytes it has.
  u8 claim[12] = {1, 2, 0, 0, 0, 0, 0, 5, 1, 0, 0, 0};
  char raw[64];
  SID_ToText(raw, sizeof raw, claim, sizeof claim);
  EXPECT_STREQ(raw, "*010200000000000501000000*");
}

TEST_F(SidTest, UnixAccounts) {
  EXPECT_EQ(SID_Available(), 1u);
  passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  const std::string user = me->pw_name;
  const std::string userSid = "S-1-22-1-" + std::to_string(getuid());

  char text[128];
  EXPECT_EQ(SID_TextOfAccountName(text, sizeof text, ("  " + user).c_str()), 1u);
  EXPECT_EQ(text, userSid);
  SID_AccountNameOfText(text, sizeof text, userSid.c_str());
  EXPECT_EQ(text, user);
  u8 sid[32];
  u32 size = sizeof sid;
  ASSERT_EQ(SID_FromAccountName(sid, &size, user.c_str()), 1u);
  EXPECT_EQ(size, 16u);
  SID_AccountName(text, sizeof text, sid);
  EXPECT_EQ(text, user);
  SID_AccountName(text, 3, sid);  // cut to the output
  EXPECT_EQ(std::string(text), user.substr(0, 2));

  if (group* g = getgrgid(getgid())) {
    const std::string groupSid = "S-1-22-2-" + std::to_string(getgid());
    SID_AccountNameOfText(text, sizeof text, groupSid.c_str());
    EXPECT_STREQ(text, g->gr_name);
  }

  // Not found: a zeroed buffer and 0; a SID without an account gives its text.
  u8 buf[16];
  std::memset(buf, 0xAA, sizeof buf);
  size = sizeof buf;
  EXPECT_EQ(SID_FromAccountName(buf, &size, "no such account 42"), 0u);
  for (u8 b : buf) EXPECT_EQ(b, 0);
  size = sizeof buf;
  EXPECT_EQ(SID_FromAccountName(buf, &size, "   "), 0u);
  text[0] = 'x';
  EXPECT_EQ(SID_TextOfAccountName(text, sizeof text, "no such account 42"), 0u);
  EXPECT_STREQ(text, "");
  SID_AccountNameOfText(text, sizeof text, "S-1-5-32-544");
  EXPECT_STREQ(text, "S-1-5-32-544");
  SID_AccountNameOfText(text, sizeof text, "S-1-22-1-4000000000");
  EXPECT_STREQ(text, "S-1-22-1-4000000000");
  // A buffer too small for the SID: zeroed, the size needed reported.
  size = 8;
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(SID_FromAccountName(buf, &size, user.c_str()), 0u);
  EXPECT_EQ(size, 16u);
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(buf[i], 0);
  EXPECT_EQ(buf[8], 0xAA);
  EXPECT_EQ(raisedBy([&] { SID_AccountNameOfText(text, sizeof text, "S5"); }),
            SID_ERR_NOT_EVALUABLE);
}

}  // namespace
