// flt_test.cpp: the filter compiler and writer: exact compiled bytes for
// every token form, the errors with their positions, and text -> compiled ->
// text -> compiled giving the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "flt_fixture.h"
#include "types/tstr.h"

namespace flttest {
namespace {

// In each hex string the first 12 bytes are the head: id, size without the 4-byte tag header,
// type, largest value size, then the counts of comparisons, equalities and patterns, and two zero
// bytes. Tokens follow from offset 12, closed by a zero token and padded to a multiple of 4. For
// "1..5" that is 12 + 6 + 1 + 6 + 1 = 26, padded to 28, and the size field holds 24 (0x18).
TEST_F(FltTest, CompiledBytesOfEveryTokenForm) {
  const i32 seven = 7, nine = 9;
  struct Case {
    u32 field;
    const char* text;
    // 1 lets a star make a pattern token (0x88); with 0 the star is an ordinary character of an
    // equality (0x82), as the two "AB*" cases show.
    u32 patterns;
    std::vector<const void*> args;
    const char* hex;
  };
  // An operator written in the text gives a token without the 0x80 bit, a bare value or range end
  // one with it: "= 5" is 02 and "5" is 82. The writer needs that difference to give back the same
  // text. A placeholder with no matching argument, such as "%2" with one argument, stays as plain
  // text. An empty or blank filter is just four zero bytes.
  const Case cases[] = {
      {kInt, "", 0, {}, "00000000"},
      {kInt, "   ", 0, {}, "00000000"},
      {kInt,
       "1..5",
       0,
       {},
       "010018000087"
       "04020000"
       "0000"
       "8404010000008A860405000000"
       "000000"},
      {kInt,
       "5..",
       0,
       {},
       "010010000087"
       "04020000"
       "0000"
       "840405000000"
       "0000"},
      {kInt,
       "..5",
       0,
       {},
       "010010000087"
       "04010000"
       "0000"
       "860405000000"
       "0000"},
      {kInt,
       "<>5",
       0,
       {},
       "010010000087"
       "04010000"
       "0000"
       "030405000000"
       "0000"},
      {kInt,
       " = 5 ",
       0,
       {},
       "010010000087"
       "04010100"
       "0000"
       "020405000000"
       "0000"},
      {kInt,
       "<=5|>=6|<1|>2",
       0,
       {},
       "010024000087"
       "04040000"
       "0000"
       "060405000000"
       "0B"
       "040406000000"
       "0B"
       "050401000000"
       "0B"
       "070402000000"
       "00"},
      {kInt,
       "(1|3)&<>2",
       0,
       {},
       "010020000087"
       "04030200"
       "0000"
       "0C"
       "820401000000"
       "0B"
       "820403000000"
       "0D"
       "0A"
       "030402000000"
       "0000"},
      {kText,
       "'a''b'",
       0,
       {},
       "01001000002D"
       "04010100"
       "0000"
       "820461276200"
       "0000"},
      {kText,
       "a.b",
       0,
       {},
       "01001000002D"
       "04010100"
       "0000"
       "8204612E6200"
       "0000"},
      {kCode,
       "AB*",
       1,
       {},
       "010010000089"
       "04010001"
       "0000"
       "8805FF41422A00"
       "00"},
      {kCode,
       "AB*",
       0,
       {},
       "010010000089"
       "05010100"
       "0000"
       "8205FF41422A00"
       "00"},
      {kCode,
       "A*B*",
       1,
       {},
       "010014000089"
       "04010001"
       "0000"
       "8806FF412A422A00"
       "00000000"},
      {kInt,
       "%2",
       0,
       {&seven, &nine},
       "010010000087"
       "04010100"
       "0000"
       "820409000000"
       "0000"},
      {kText,
       "%2",
       0,
       {"x"},
       "01001000002D"
       "03010100"
       "0000"
       "8203253200"
       "000000"},
      {kText,
       "%1..%2",
       0,
       {"a", "bc"},
       "01001400002D"
       "03020000"
       "0000"
       "840261008A8603626300"
       "0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compile(c.field, c.text, c.patterns, c.args), c.hex) << c.text;
  }
}

// One point is part of the number and two are the range mark. In "1..5" the first token takes 2 +
// 12 bytes, so the range token 0x8A must stand at 12 + 14.
TEST_F(FltTest, DecimalPointBelongsToTheValue) {
  ASSERT_NE(Compile(kDec, "1.5"), "");
  EXPECT_EQ(buf_[12], 0x82);
  EXPECT_EQ(buf_[13], 12);
  ASSERT_NE(Compile(kDec, "1..5"), "");
  EXPECT_EQ(buf_[12], 0x84);
  EXPECT_EQ(buf_[12 + 14], 0x8A);
}

TEST_F(FltTest, ArgumentsOfAnotherType) {
  // A Text argument for a Code field is upper-cased and given its prefix; a
  // Code argument for a Text field loses its prefix.
  EXPECT_EQ(Compile(kCode, "%1", 0, {"ab1"}, TYP_TEXT),
            "010010000089"
            "05010100"
            "0000"
            "8205FF41423100"
            "00");
  // 255 is the prefix byte of a Code value in memory. It must be gone from the compiled Text
  // value, leaving 58 59 00.
  const u8 code[] = {255, 'X', 'Y', 0};
  EXPECT_EQ(Compile(kText, "%1", 0, {code}, TYP_CODE),
            "01001000002D"
            "03010100"
            "0000"
            "8203585900"
            "000000");
  // An Integer argument is not converted for a Code field. Compile gives an empty string when the
  // compilation fails, which cannot be confused with the "00000000" of an empty filter.
  const i32 n = 3;
  EXPECT_EQ(Compile(kCode, "%1", 0, {&n}, TYP_INTEGER), "");
}

struct ErrorCase {
  u32 field;
  const char* text;
  ErrorCode code;
  // Offset in the text where compilation stopped; a negative number means that the position is not
  // checked.
  i64 position;
};

TEST_F(FltTest, ErrorsWithTheirPositions) {
  // Both strings must outlive the table below, which keeps only their c_str pointers.
  const std::string longPlain(300, 'x');
  const std::string longQuoted = "'" + std::string(300, 'x') + "'";
  // Positions count from 0 and name the place where something was expected or left over: "(1"
  // lacks its parenthesis at the end, 2, while "1)" stops at the parenthesis itself, 1.
  const ErrorCase cases[] = {
      {kInt, "(1", DB_ERR_FILTER_PAREN, 2},
      {kInt, "1)", DB_ERR_FILTER_LEFT, 1},
      {kInt, "<", DB_ERR_FILTER_OP_VALUE, 1},
      {kInt, "|1", DB_ERR_FILTER_VALUE, 0},
      {kInt, "..", DB_ERR_FILTER_VALUE, 2},
      {kInt, "1&", DB_ERR_FILTER_VALUE, 2},
      {kText, "'abc", DB_ERR_FILTER_QUOTE, 4},
      {kText, longQuoted.c_str(), DB_ERR_FILTER_LONG, 258},
      {kText, longPlain.c_str(), TYP_ERR_EVAL_TEXT_LONG, -1},
      {kInt, "abc", TYP_ERR_EVAL_INVALID, -1},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that a position left by the case before cannot pass for this one.
    u32 pos = 0;
    const dbtest::Raised r = dbtest::raise(
        [&] { DB_FltCompile(buf_, c.text, &pos, {}, 0, td_, field(c.field), &ERR_CatchNone, 0); });
    EXPECT_EQ(r.code, c.code) << c.text;
    if (c.position >= 0) {
      EXPECT_EQ(pos, c.position) << c.text;
    }
  }
}

TEST_F(FltTest, LimitsOfTheCompiledForm) {
  // The capacity: one byte short of the 20 bytes "1" needs.
  u32 pos = 0;
  // "1" needs a 12-byte head, a 6-byte token and the end token, 19 bytes in all, but the padding
  // to 20 counts against the capacity too.
  EXPECT_EQ(dbtest::raise([&] {
              DB_FltCompile(std::span<u8>(buf_, 19), "1", &pos, {}, 0, td_, field(kInt),
                            &ERR_CatchNone, 0);
            }).code,
            DB_ERR_FILTER_LONG);
  EXPECT_NE(Compile(kInt, "1"), "");
  // 255 alternatives fit the counters, 256 do not.
  std::string many = "1";
  // Adds 254 alternatives to the first one, 255 in all.
  for (int i = 1; i < 255; ++i) many += "|1";
  // Large enough for either filter: 256 alternatives take 12 + 256 * 6 + 255 + 1 = 1804 bytes. The
  // refusal below therefore comes from the one-byte counter and not from the buffer.
  u8 big[4000];
  pos = 0;
  EXPECT_EQ(dbtest::raise([&] {
              DB_FltCompile(big, many.c_str(), &pos, {}, 0, td_, field(kInt), &ERR_CatchNone, 0);
            }).code,
            0u);
  EXPECT_EQ(big[DB_FLT_COMPARISONS], 255);
  many += "|1";
  pos = 0;
  EXPECT_EQ(dbtest::raise([&] {
              DB_FltCompile(big, many.c_str(), &pos, {}, 0, td_, field(kInt), &ERR_CatchNone, 0);
            }).code,
            DB_ERR_FILTER_LONG);
  // A Text value of 254 characters is the longest a size byte holds.
  const std::string t254(254, 'y');
  EXPECT_NE(Compile(kText, t254.c_str()), "");
  // The size byte counts the terminator, so 254 characters give 255 and one more character cannot
  // be expressed.
  EXPECT_EQ(buf_[13], 255);
  EXPECT_EQ(Compile(kText, std::string(255, 'y').c_str()), "");
}

TEST_F(FltTest, LeftoverCharactersCanBeCaught) {
  CatchList catches{1, {TYP_ERR_EVAL_INVALID}};
  u32 pos = 0;
  // Starts with a value that is neither success nor the expected code, so the check below proves
  // that it was assigned.
  ErrorCode rc = 1;
  EXPECT_EQ(dbtest::raise([&] {
              rc = DB_FltCompile(buf_, "1)", &pos, {}, 0, td_, field(kInt), &catches, 0);
            }).code,
            0u);
  // The same text raises DB_ERR_FILTER_LEFT when nothing is caught. With this code in the catch
  // list the call returns it instead, and the position still points at the parenthesis.
  EXPECT_EQ(rc, TYP_ERR_EVAL_INVALID);
  EXPECT_EQ(pos, 1u);
}

// A raise in the middle of one compilation leaves nothing behind for the next.
TEST_F(FltTest, StateIsResetAtEveryEntry) {
  // Fails with a parenthesis open and three comparisons read. Had either carried over, the next
  // filter would not compile or would not count exactly 1 comparison and 1 equality.
  EXPECT_EQ(Compile(kInt, "(1|2|3"), "");
  EXPECT_EQ(Compile(kInt, "4"),
            "010010000087"
            "04010100"
            "0000"
            "820404000000"
            "0000");
}

TEST_F(FltTest, WriteThenCompileGivesTheSameBytes) {
  struct Case {
    u32 field;
    const char* text;
    // The exact text expected from the writer, or null when only the way back to the same bytes is
    // checked.
    const char* written;
  };
  // The quoted points matter because the first two points in a row are the range mark. Written
  // bare, '1.'.. would be "1...", which reads as the range from "1" to ".". In "a...b" the extra
  // point belongs to the upper end, so no quotes are needed there.
  const Case cases[] = {
      {kInt, "1..5", "1..5"},
      {kInt, "5..", "5.."},
      {kInt, "..5", "..5"},
      {kInt, "<>5", "<>5"},
      {kInt, "(1|3)&<>2", "(1|3)&<>2"},
      {kInt, "1..5|..7&9..", "1..5|..7&9.."},
      {kInt, "=3", "=3"},
      {kText, "a&b", nullptr},      // quoted when written
      {kText, "'it''s'", nullptr},  //
      {kText, "' x'", "' x'"},
      {kText, "''", "''"},
      {kText, "'''q'", "'''q'"},  // a leading quote is quoted again
      {kText, "'a..b'", "'a..b'"},
      {kText, "'1.'..", "'1.'.."},  // a point before the range mark is quoted
      {kText, "'a.'..b", "'a.'..b"},
      {kText, "a..'.b'", "a...b"},
      {kCode, "ABC", "ABC"},
      {kOpt, "Closed", "Closed"},
      {kOpt, "Open|Closed", "Open|Closed"},
      {kDec, "1.5..2.25", nullptr},
      {kDate, "<>01/02/2020", nullptr},
  };
  for (const auto& c : cases) {
    ASSERT_NE(Compile(c.field, c.text), "") << c.text;
    const std::string first = Hex(buf_, DB_FltSize(buf_));
    // The writer works from a copy, because the Compile at the end of the loop overwrites buf_.
    u8 compiled[DB_FLT_BUFFER];
    std::memcpy(compiled, buf_, sizeof compiled);
    char text[2000] = {};
    u32 n = 0;
    ASSERT_EQ(dbtest::raise([&] {
                n = DB_FltToTextTD(td_, nullptr, c.field, text, sizeof text, compiled, 0, 0);
              }).code,
              0u)
        << c.text;
    // The returned count leaves out the terminator.
    EXPECT_EQ(n, std::strlen(text));
    if (c.written) {
      EXPECT_STREQ(text, c.written);
    }
    EXPECT_EQ(Compile(c.field, text), first) << c.text << " written as " << text;
  }
}

TEST_F(FltTest, WriterRefusesUnknownTokensAndDamage) {
  ASSERT_NE(Compile(kInt, "1"), "");
  u8 bad[32];
  std::memcpy(bad, buf_, sizeof bad);
  // Offset 12 holds the first token; 0x09 is not a token the writer knows.
  bad[12] = 0x09;
  char text[100];
  EXPECT_EQ(
      dbtest::raise([&] { DB_FltToTextTD(td_, nullptr, kInt, text, sizeof text, bad, 0, 0); }).code,
      DB_ERR_FILTER_TOKEN);
  std::memcpy(bad, buf_, sizeof bad);
  bad[13] = 200;  // a value running past the entry
  EXPECT_EQ(
      dbtest::raise([&] { DB_FltToTextTD(td_, nullptr, kInt, text, sizeof text, bad, 0, 0); }).code,
      DB_ERR_FILTER_DAMAGED);
  // The check reports the same damage as a result instead of raising, and the untouched original
  // must pass it.
  EXPECT_FALSE(DB_FltWellFormed(bad, sizeof bad, DB_FLT_MAX_VALUE));
  EXPECT_TRUE(DB_FltWellFormed(buf_, sizeof buf_, DB_FLT_MAX_VALUE));
  // Pad bits in the size field: lists measure the entry as 20 bytes, so the
  // writer must not read the end token at 20.
  std::memcpy(bad, buf_, sizeof bad);
  ASSERT_EQ(DB_FltSize(bad), 20u);
  // The end token of "1" is at 18 with one pad byte after it. Both are overwritten with AND, so no
  // end is left within the 20 bytes. A reader that took the size as 17 + 4 = 21 would find the end
  // token planted at 20 and accept the entry.
  bad[2] = 17;
  bad[18] = bad[19] = DB_FLT_AND;
  bad[20] = DB_FLT_END;
  EXPECT_EQ(
      dbtest::raise([&] { DB_FltToTextTD(td_, nullptr, kInt, text, sizeof text, bad, 0, 0); }).code,
      DB_ERR_FILTER_DAMAGED);
  EXPECT_FALSE(DB_FltWellFormed(bad, sizeof bad, DB_FLT_MAX_VALUE));
}

TEST_F(FltTest, QuoteDoublesQuotesAndChecksRoom) {
  // The quoted form has 7 characters and needs 8 bytes with its terminator. A size of 7 is thus
  // refused, and the text must then be unchanged although quoting works in place; a size of 8 just
  // fits.
  char t[16] = "it's";
  DB_FltQuote(t, sizeof t);
  EXPECT_STREQ(t, "'it''s'");
  char small[8] = "it's";
  EXPECT_EQ(dbtest::raise([&] { DB_FltQuote(small, 7); }).code, TSTR_ERR_TOO_LONG);
  EXPECT_STREQ(small, "it's");
  char exact[8] = "it's";
  DB_FltQuote(exact, 8);
  EXPECT_STREQ(exact, "'it''s'");
}

}  // namespace
}  // namespace flttest
