// Tests of the client-buffer copies, LIKE and the date and time texts.
#include "odbc/drv_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "odbc/drv_msg.h"

namespace odbc {
namespace {

// ---- DRV_CopyOutString ----------------------------------------------------------

TEST(CopyOutString, CutsWithNulAndReportsFullLength) {
  // The text is "ABCDE", so 6 is the smallest buffer length that holds it with its NUL. The row
  // with 100 overstates the 8-byte array on purpose: it passes only if the copy ends at the text's
  // own NUL and does not pad up to the stated length.
  struct Case {
    SQLSMALLINT bufferLength;
    const char* expected;
    std::uint16_t rc;
  };
  const Case cases[] = {
      {6, "ABCDE", 0},
      {100, "ABCDE", 0},
      {5, "ABCD", DRV_MSG_DATA_TRUNCATED},
      {2, "A", DRV_MSG_DATA_TRUNCATED},
      {1, "", DRV_MSG_DATA_TRUNCATED},
  };
  for (const Case& c : cases) {
    char buf[8];
    // The fill makes an untouched byte recognisable. With length 5, for example, the call writes
    // "ABCD" and a NUL, and bytes 5 to 7 must still hold 'x' afterwards.
    std::memset(buf, 'x', sizeof buf);
    SQLSMALLINT len = -99;
    EXPECT_EQ(DRV_CopyOutString(buf, c.bufferLength, &len, "ABCDE"), c.rc) << c.bufferLength;
    EXPECT_STREQ(buf, c.expected) << c.bufferLength;
    // The reported length is that of the whole text without its NUL, whether or not the copy was
    // cut. A caller that got only "A" can thus work out that it needs 6 bytes.
    EXPECT_EQ(len, 5);
    // Nothing beyond the given buffer length is touched.
    for (int k = c.bufferLength; k < static_cast<int>(sizeof buf); ++k) EXPECT_EQ(buf[k], 'x');
  }
}

// A length below one is not a truncation in this form: the call returns 0, leaves the buffer alone
// and still reports the full length. A null buffer is treated the same way, which lets a caller
// ask for the length alone.
TEST(CopyOutString, ZeroOrNegativeLengthAndNullBufferWriteNothing) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  SQLSMALLINT len = -99;
  EXPECT_EQ(DRV_CopyOutString(buf, 0, &len, "ABC"), 0);
  EXPECT_EQ(DRV_CopyOutString(buf, -5, &len, "ABC"), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(len, 3);
  // The reset keeps the 3 left by the calls above from satisfying the next check.
  len = -99;
  EXPECT_EQ(DRV_CopyOutString(nullptr, 10, &len, "ABC"), 0);
  EXPECT_EQ(len, 3);
  // The length pointer may be null. An empty source still counts as a text to copy, so its NUL
  // replaces the 'x' at the start of the buffer.
  EXPECT_EQ(DRV_CopyOutString(buf, 4, nullptr, ""), 0);
  EXPECT_STREQ(buf, "");
}

// The long form takes a 32-bit length pointer and differs from DRV_CopyOutString at length 0,
// where it returns DRV_MSG_DATA_TRUNCATED instead of 0. Above that the cut is the same: 3 bytes
// hold "AB" and the NUL, 4 bytes hold all of "ABC".
TEST(CopyOutString, LongFormGivesTruncationBelowOne) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  std::int32_t len = -99;
  EXPECT_EQ(DRV_CopyOutStringLong(buf, 0, &len, "ABC"), DRV_MSG_DATA_TRUNCATED);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(len, 3);
  EXPECT_EQ(DRV_CopyOutStringLong(buf, 3, &len, "ABC"), DRV_MSG_DATA_TRUNCATED);
  EXPECT_STREQ(buf, "AB");
  EXPECT_EQ(DRV_CopyOutStringLong(buf, 4, &len, "ABC"), 0);
  EXPECT_STREQ(buf, "ABC");
}

// The third argument caps the result for SQL_NTS and for explicit lengths alike. An explicit
// length is not compared with the text's NUL: "hello" with length 100 and maximum 32 gives 32, not
// 5, so callers have to pass lengths that their text really has.
TEST(TextLength, NtsMaximumAndNegative) {
  EXPECT_EQ(DRV_TextLength(nullptr, 5, 63), 0);
  EXPECT_EQ(DRV_TextLength("hello", SQL_NTS, 63), 5);
  EXPECT_EQ(DRV_TextLength("hello", SQL_NTS, 3), 3);
  EXPECT_EQ(DRV_TextLength("hello", 4, 63), 4);
  EXPECT_EQ(DRV_TextLength("hello", 100, 32), 32);
  // A negative length other than SQL_NTS counts as an empty text here, whereas DRV_LikeMatch
  // answers such a length with no match.
  EXPECT_EQ(DRV_TextLength("hello", -7, 63), 0);
  // An SQL_NTS text that does not end within the maximum is not read beyond it.
  const char unterminated[3] = {'a', 'b', 'c'};
  // The array has no NUL, so only the maximum of 3 can end the scan.
  EXPECT_EQ(DRV_TextLength(unterminated, SQL_NTS, 3), 3);
}

// ---- LIKE -----------------------------------------------------------------------

struct LikeCase {
  const char* value;
  const char* pattern;
  // With 1, a backslash makes a following wildcard or backslash literal. With 0 it is an ordinary
  // character.
  int escape;
  // With 0, ASCII letters compare without regard to case; bytes above 127 still have to be equal.
  int caseSensitive;
  int expected;
};

// Trailing blanks are ignored on both sides, yet an ignored blank cannot satisfy "_", which is why
// "a " fails against "a_". "%is%is%is%" fails because "mississippi" contains "is" only twice, at
// offsets 1 and 4. "_%_" needs at least two characters, since "%" may stand for none but each "_"
// takes one.
TEST(LikeMatch, PatternTable) {
  const LikeCase cases[] = {
      {"Warehouse", "Ware%", 0, 1, 1},
      {"Warehouse", "%house", 0, 1, 1},
      {"Warehouse", "W_rehouse", 0, 1, 1},
      {"Warehouse   ", "Warehouse", 0, 1, 1},
      {"Warehouse", "Warehouse   ", 0, 1, 1},
      {"ab ", "ab", 0, 1, 1},
      {"Warehouse", "warehouse", 0, 1, 0},
      {"Warehouse", "warehouse", 0, 0, 1},
      {"WAREHOUSE", "ware%", 0, 0, 1},
      {"Warehouse", "Ware", 0, 1, 0},
      {"Ware", "Warehouse", 0, 1, 0},
      {"Warehouse", "%", 0, 1, 1},
      {"", "%", 0, 1, 1},
      {"", "", 0, 1, 1},
      {"   ", "", 0, 1, 1},
      {"a", "", 0, 1, 0},
      {"", "_", 0, 1, 0},
      {"abc", "a%c", 0, 1, 1},
      {"abbbc", "a%b%c", 0, 1, 1},
      {"abc", "a%b%c%", 0, 1, 1},
      {"ac", "a%b%c", 0, 1, 0},
      {"abc", "___", 0, 1, 1},
      {"abc", "____", 0, 1, 0},
      {"abc", "_%_", 0, 1, 1},
      {"a", "_%_", 0, 1, 0},
      {"mississippi", "%iss%ppi", 0, 1, 1},
      {"mississippi", "%is%is%is%", 0, 1, 0},
      // "_" does not match an ignored trailing blank.
      {"a ", "a_", 0, 1, 0},
      // Escapes.
      {"50%", "50\\%", 1, 1, 1},
      {"500", "50\\%", 1, 1, 0},
      {"a_c", "a\\_c", 1, 1, 1},
      {"abc", "a\\_c", 1, 1, 0},
      {"a\\c", "a\\\\c", 1, 1, 1},
      {"a\\", "a\\", 1, 1, 1},  // a final "\" is a literal
      // Without escapes "\" is an ordinary character and "%" stays a wildcard.
      {"50\\xyz", "50\\%", 0, 1, 1},
      {"50%", "50\\%", 0, 1, 0},
      // Case folding is ASCII only.
      {"\xC4", "\xE4", 0, 0, 0},
      {"\xC4", "\xC4", 0, 1, 1},
  };
  for (const LikeCase& c : cases) {
    // The escape flag comes first and the case flag last, both plain ints, so swapping them would
    // still compile.
    EXPECT_EQ(DRV_LikeMatch(c.escape, c.value, SQL_NTS, c.pattern, SQL_NTS, c.caseSensitive),
              c.expected)
        << '"' << c.value << "\" LIKE \"" << c.pattern << "\" escape " << c.escape << " case "
        << c.caseSensitive;
  }
}

TEST(LikeMatch, Lengths) {
  // Explicit lengths cut the texts; SQL_NULL_DATA is an empty text.
  EXPECT_EQ(DRV_LikeMatch(0, "abcXYZ", 3, "abc", SQL_NTS, 1), 1);
  // The pattern length of 2 leaves "a%", so the "zzz" behind it plays no part and the value
  // matches.
  EXPECT_EQ(DRV_LikeMatch(0, "abc", SQL_NTS, "a%zzz", 2, 1), 1);
  // An empty text matches "%" but not "_", which shows that SQL_NULL_DATA is handled as a text of
  // length 0 and not as a failed comparison.
  EXPECT_EQ(DRV_LikeMatch(0, "abc", SQL_NULL_DATA, "%", SQL_NTS, 1), 1);
  EXPECT_EQ(DRV_LikeMatch(0, "abc", SQL_NULL_DATA, "_", SQL_NTS, 1), 0);
  EXPECT_EQ(DRV_LikeMatch(0, "abc", SQL_NTS, "x", SQL_NULL_DATA, 1), 0);
  // Any other negative length: no match, even against "%".
  EXPECT_EQ(DRV_LikeMatch(0, "abc", -5, "%", SQL_NTS, 1), 0);
  EXPECT_EQ(DRV_LikeMatch(0, "abc", SQL_NTS, "%", -2, 1), 0);
  // The escape needs a following character within the given pattern length.
  EXPECT_EQ(DRV_LikeMatch(1, "a\\", SQL_NTS, "a\\%", 2, 1), 1);
}

// The value is 20,000 times "a" and the pattern has 201 "%" signs. A matcher that goes back only
// to the latest "%" uses one character for each "%a" and then looks for "b" once through the
// remaining 19,800. One that retries the earlier "%" signs too would face an astronomical number
// of splits.
TEST(LikeMatch, ManyPercentSignsFinishFast) {
  const std::string value(20000, 'a');
  std::string pattern;
  for (int k = 0; k < 200; ++k) pattern += "%a";
  pattern += "%b";  // never matches: forces the whole search
  // The steady clock does not jump when the system time is set, so the measured span covers just
  // the two matches.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DRV_LikeMatch(0, value.c_str(), SQL_NTS, pattern.c_str(), SQL_NTS, 1), 0);
  // Turning the last "%b" into "%a" makes the pattern match. The final "%" now has to stretch to
  // the last character, because a match must use up the whole value.
  pattern.back() = 'a';
  EXPECT_EQ(DRV_LikeMatch(0, value.c_str(), SQL_NTS, pattern.c_str(), SQL_NTS, 1), 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A backtracking matcher would not finish at all; allow generous slack for sanitizers.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 5000);
}

// ---- Formatting -----------------------------------------------------------------

TEST(FormatDateTime, Texts) {
  char buf[DRV_DATETIME_TEXT_SIZE];
  // The return value is the length of the text without its NUL, here ten characters.
  EXPECT_EQ(DRV_FormatDate(DATE_STRUCT{1999, 12, 31}, buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "1999-12-31");
  // The year is padded with zeros to four digits, which keeps the text ten characters long.
  EXPECT_EQ(DRV_FormatDate(DATE_STRUCT{5, 1, 2}, buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "0005-01-02");
  EXPECT_EQ(DRV_FormatTime(TIME_STRUCT{7, 5, 9}, buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "07:05:09");
  // The fraction counts billionths of a second: 5000000 is 5 milliseconds and prints as ".005".
  // The 23 characters are 10 for the date, 1 blank, 8 for the time and 4 for the point with its
  // three digits.
  EXPECT_EQ(
      DRV_FormatTimestamp(TIMESTAMP_STRUCT{1999, 12, 31, 23, 59, 59, 5000000}, buf, sizeof buf),
      23);
  EXPECT_STREQ(buf, "1999-12-31 23:59:59.005");
  // The fraction is cut to milliseconds, not rounded.
  DRV_FormatTimestamp(TIMESTAMP_STRUCT{2000, 1, 1, 0, 0, 0, 999999999}, buf, sizeof buf);
  // Rounding would have carried into the next second; cutting leaves the seconds at 00.
  EXPECT_STREQ(buf, "2000-01-01 00:00:00.999");
  // Out-of-range fields never overrun the documented buffer size.
  const TIMESTAMP_STRUCT wild{-32768, 65535, 65535, 65535, 65535, 65535, 4294967295u};
  // A cut text would return exactly the buffer size minus one, as the small buffer below shows.
  // Staying under that proves the widest field values were written in full.
  EXPECT_LT(DRV_FormatTimestamp(wild, buf, sizeof buf), static_cast<std::int32_t>(sizeof buf) - 1);
  // A small buffer gets a cut text with its NUL.
  char small[5];
  // The return value here is the length actually written, 4, and not the 10 of the full date.
  // DRV_CopyOutString, by contrast, reports the uncut length.
  EXPECT_EQ(DRV_FormatDate(DATE_STRUCT{1999, 12, 31}, small, sizeof small), 4);
  EXPECT_STREQ(small, "1999");
}

// ---- Parsing --------------------------------------------------------------------

TEST(ParseDate, FormsAndCalendar) {
  struct Case {
    const char* text;
    std::uint16_t rc;
    DATE_STRUCT expected;
  };
  // The year 2000 has a 29 February because it divides by 400, while 1900 divides only by 100 and
  // has none. "0000-00-00" is accepted as a whole, but "0000-01-00" gets no such exception and
  // fails. Blanks may follow the opening quote but not precede the closing one, and the keyword
  // has to be "d": "t" and "ts" are refused even around a valid date.
  const Case cases[] = {
      {"1999-12-31", 0, {1999, 12, 31}},
      {"   1999-12-31   ", 0, {1999, 12, 31}},
      {"{d '1999-12-31'}", 0, {1999, 12, 31}},
      {"{D'1999-12-31'}", 0, {1999, 12, 31}},
      {"{  d   '  1999-12-31'   }  ", 0, {1999, 12, 31}},
      {"--(*vendor(Microsoft),product(ODBC) d '1999-12-31'*)--", 0, {1999, 12, 31}},
      {"--(* VENDOR ( MICROSOFT ) , PRODUCT ( ODBC ) D ' 1999-12-31' *)--  ", 0, {1999, 12, 31}},
      {"2000-02-29", 0, {2000, 2, 29}},
      {"1996-02-29", 0, {1996, 2, 29}},
      {"0000-00-00", 0, {0, 0, 0}},
      {"2001-04-30", 0, {2001, 4, 30}},
      {"1900-02-29", DRV_MSG_CONVERSION_ERROR, {}},
      {"2001-02-29", DRV_MSG_CONVERSION_ERROR, {}},
      {"2001-04-31", DRV_MSG_CONVERSION_ERROR, {}},
      {"2001-13-01", DRV_MSG_CONVERSION_ERROR, {}},
      {"2001-00-01", DRV_MSG_CONVERSION_ERROR, {}},
      {"2001-01-00", DRV_MSG_CONVERSION_ERROR, {}},
      {"0000-01-00", DRV_MSG_CONVERSION_ERROR, {}},
      {"{d 1999-12-31}", DRV_MSG_CONVERSION_ERROR, {}},
      {"{d '1999-12-31' }x", DRV_MSG_CONVERSION_ERROR, {}},
      {"{d '1999-12-31 '}", DRV_MSG_CONVERSION_ERROR, {}},  // blank before the closing quote
      {"{t '1999-12-31'}", DRV_MSG_CONVERSION_ERROR, {}},
      {"{ts '1999-12-31'}", DRV_MSG_CONVERSION_ERROR, {}},
      {"--(*vendor(Microsoft),product(ODBC) d '1999-12-31'*)", DRV_MSG_CONVERSION_ERROR, {}},
      {"--(*vendor(Acme),product(ODBC) d '1999-12-31'*)--", DRV_MSG_CONVERSION_ERROR, {}},
      {"- -(*vendor(Microsoft),product(ODBC) d '1999-12-31'*)--", DRV_MSG_CONVERSION_ERROR, {}},
      {"--(*ven dor(Microsoft),product(ODBC) d '1999-12-31'*)--", DRV_MSG_CONVERSION_ERROR, {}},
      {"99-12-31", DRV_MSG_CONVERSION_ERROR, {}},
      {"1999-1-31", DRV_MSG_CONVERSION_ERROR, {}},
      {"1999/12/31", DRV_MSG_CONVERSION_ERROR, {}},
      {"1999-12-31x", DRV_MSG_CONVERSION_ERROR, {}},
      {"", DRV_MSG_CONVERSION_ERROR, {}},
      {"    ", DRV_MSG_CONVERSION_ERROR, {}},
  };
  for (const Case& c : cases) {
    // No row expects these values, so a successful parse has to set all three fields to pass.
    DATE_STRUCT d{-1, 77, 77};
    // The flag starts at 9 because it must be set to 0 even when the parse fails.
    std::uint16_t empty = 9;
    EXPECT_EQ(DRV_ParseDate(c.text, SQL_NTS, &d, &empty), c.rc) << c.text;
    EXPECT_EQ(empty, 0) << c.text;
    // In the failing rows the expected {} is only a filler; the contents of the structure are not
    // compared there.
    if (c.rc == 0) {
      EXPECT_EQ(d.year, c.expected.year) << c.text;
      EXPECT_EQ(d.month, c.expected.month) << c.text;
      EXPECT_EQ(d.day, c.expected.day) << c.text;
    }
  }
}

// An empty escape returns 0 like a valid date but fills in nothing. A caller must therefore look
// at the flag before it uses the structure, which still holds its old values.
TEST(ParseDate, EmptyEscapeLeavesStructureAndLength) {
  DATE_STRUCT d{-1, 77, 77};
  std::uint16_t empty = 0;
  EXPECT_EQ(DRV_ParseDate("{d ''}", SQL_NTS, &d, &empty), 0);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(d.year, -1);
  EXPECT_EQ(d.month, 77);
  // Empty quotes do not excuse a broken escape: without the closing brace the text is an error.
  EXPECT_EQ(DRV_ParseDate("{d ''", SQL_NTS, &d, &empty), DRV_MSG_CONVERSION_ERROR);
  // A plain '' is not an escape and not a date.
  EXPECT_EQ(DRV_ParseDate("''", SQL_NTS, &d, nullptr), DRV_MSG_CONVERSION_ERROR);
  // An explicit length bounds the text; a negative one fails.
  EXPECT_EQ(DRV_ParseDate("1999-12-31garbage", 10, &d, nullptr), 0);
  // Length 10 covers exactly "1999-12-31", so the "garbage" after it is not seen.
  EXPECT_EQ(d.day, 31);
  // In ODBC -1 is SQL_NULL_DATA. DRV_LikeMatch takes that as an empty text, but the parser reports
  // a conversion error.
  EXPECT_EQ(DRV_ParseDate("1999-12-31", -1, &d, nullptr), DRV_MSG_CONVERSION_ERROR);
  EXPECT_EQ(DRV_ParseDate(nullptr, SQL_NTS, &d, nullptr), DRV_MSG_CONVERSION_ERROR);
}

TEST(ParseTime, FormsAndClock) {
  struct Case {
    const char* text;
    std::uint16_t rc;
    TIME_STRUCT expected;
  };
  // "PM" adds 12 to the hour except at 12, so 10:30 pm becomes 22:30 and 12:30 PM stays. "AM"
  // turns hour 12 into 0. An hour of 13 with "PM" is refused, not reduced. The plain form may
  // leave out the seconds, which then become 0, but a second colon with nothing after it is an
  // error.
  const Case cases[] = {
      {"10:30", 0, {10, 30, 0}},
      {"10:30:15", 0, {10, 30, 15}},
      {"23:59:59", 0, {23, 59, 59}},
      {"10:30 pm", 0, {22, 30, 0}},
      {"10:30pm", 0, {22, 30, 0}},
      {"10:30 P", 0, {22, 30, 0}},
      {"10:30:15 PM  ", 0, {22, 30, 15}},
      {"10:30 am", 0, {10, 30, 0}},
      {"10:30 a ", 0, {10, 30, 0}},
      {"12:30 PM", 0, {12, 30, 0}},  // noon, not hour 24
      {"12:30 AM", 0, {0, 30, 0}},   // half past midnight
      {"12:00 am", 0, {0, 0, 0}},
      {"00:15 AM", 0, {0, 15, 0}},
      {"{t '10:30:15'}", 0, {10, 30, 15}},
      {"{T'10:30:15'}", 0, {10, 30, 15}},
      {"--(*vendor(microsoft),product(odbc) t '10:30:15'*)--", 0, {10, 30, 15}},
      {"13:30 PM", DRV_MSG_CONVERSION_ERROR, {}},
      {"10:30 pmx", DRV_MSG_CONVERSION_ERROR, {}},
      {"10:30 p m", DRV_MSG_CONVERSION_ERROR, {}},
      {"10:30 x", DRV_MSG_CONVERSION_ERROR, {}},
      {"{t '10:30'}", DRV_MSG_CONVERSION_ERROR, {}},        // escapes need seconds
      {"{t '10:30:15 pm'}", DRV_MSG_CONVERSION_ERROR, {}},  // no clock suffix in escapes
      {"{ts '10:30:15'}", DRV_MSG_CONVERSION_ERROR, {}},
      {"24:00:00", DRV_MSG_CONVERSION_ERROR, {}},
      {"10:60", DRV_MSG_CONVERSION_ERROR, {}},
      {"10:30:60", DRV_MSG_CONVERSION_ERROR, {}},
      {"10:30:", DRV_MSG_CONVERSION_ERROR, {}},
      {"1:30", DRV_MSG_CONVERSION_ERROR, {}},
  };
  for (const Case& c : cases) {
    // The 77 in the seconds shows that "10:30" really stores a 0 there.
    TIME_STRUCT t{77, 77, 77};
    EXPECT_EQ(DRV_ParseTime(c.text, SQL_NTS, &t, nullptr), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(t.hour, c.expected.hour) << c.text;
      EXPECT_EQ(t.minute, c.expected.minute) << c.text;
      EXPECT_EQ(t.second, c.expected.second) << c.text;
    }
  }
  std::uint16_t empty = 0;
  // The structure pointer may be null here because an empty escape writes no fields.
  EXPECT_EQ(DRV_ParseTime("{t ''}", SQL_NTS, nullptr, &empty), 0);
  EXPECT_EQ(empty, 1);
}

TEST(ParseTimestamp, FormsFractionAndRoundTrip) {
  struct Case {
    const char* text;
    std::uint16_t rc;
    TIMESTAMP_STRUCT expected;
  };
  // The digits after the point are scaled to billionths: ".5" gives 500000000 and ".005" gives
  // 5000000. Nine digits fill that scale, and a tenth is an error. Exactly one blank separates
  // date and time, and the seconds are required. An all-zero date is accepted with an all-zero
  // time but not with 10:00:00.
  const Case cases[] = {
      {"1999-12-31 23:59:59", 0, {1999, 12, 31, 23, 59, 59, 0}},
      {"1999-12-31 23:59:59.5", 0, {1999, 12, 31, 23, 59, 59, 500000000}},
      {"1999-12-31 23:59:59.123456789", 0, {1999, 12, 31, 23, 59, 59, 123456789}},
      {"1999-12-31 23:59:59.005", 0, {1999, 12, 31, 23, 59, 59, 5000000}},
      {"{ts '2000-02-29 00:00:00'}", 0, {2000, 2, 29, 0, 0, 0, 0}},
      {"{TS'2000-02-29 00:00:00.25'}", 0, {2000, 2, 29, 0, 0, 0, 250000000}},
      {"--(*vendor(Microsoft),product(ODBC) ts '2000-01-01 12:00:00'*)--",
       0,
       {2000, 1, 1, 12, 0, 0, 0}},
      {"0000-00-00 00:00:00", 0, {0, 0, 0, 0, 0, 0, 0}},
      {"0000-00-00 10:00:00", DRV_MSG_CONVERSION_ERROR, {}},
      {"1999-12-31 23:59:59.1234567890", DRV_MSG_CONVERSION_ERROR, {}},
      {"1999-12-31 23:59", DRV_MSG_CONVERSION_ERROR, {}},
      {"1999-12-31  23:59:59", DRV_MSG_CONVERSION_ERROR, {}},
      {"1999-12-31 24:00:00", DRV_MSG_CONVERSION_ERROR, {}},
      {"1900-02-29 00:00:00", DRV_MSG_CONVERSION_ERROR, {}},
      {"1999-12-31 11:59:59 PM", DRV_MSG_CONVERSION_ERROR, {}},
      {"{t '1999-12-31 23:59:59'}", DRV_MSG_CONVERSION_ERROR, {}},
      {"1999-12-31", DRV_MSG_CONVERSION_ERROR, {}},
  };
  for (const Case& c : cases) {
    TIMESTAMP_STRUCT ts{};
    EXPECT_EQ(DRV_ParseTimestamp(c.text, SQL_NTS, &ts, nullptr), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(ts.year, c.expected.year) << c.text;
      EXPECT_EQ(ts.month, c.expected.month) << c.text;
      EXPECT_EQ(ts.day, c.expected.day) << c.text;
      EXPECT_EQ(ts.hour, c.expected.hour) << c.text;
      EXPECT_EQ(ts.minute, c.expected.minute) << c.text;
      EXPECT_EQ(ts.second, c.expected.second) << c.text;
      EXPECT_EQ(ts.fraction, c.expected.fraction) << c.text;
    }
  }
  TIMESTAMP_STRUCT ts{};
  // A failed parse ends the test here, so the formatting below runs only on a filled structure.
  ASSERT_EQ(DRV_ParseTimestamp("1999-12-31 23:59:59.5", SQL_NTS, &ts, nullptr), 0);
  char buf[DRV_DATETIME_TEXT_SIZE];
  DRV_FormatTimestamp(ts, buf, sizeof buf);
  // The round trip keeps the value but not the spelling, as the formatter writes three fraction
  // digits.
  EXPECT_STREQ(buf, "1999-12-31 23:59:59.500");
}

}  // namespace
}  // namespace odbc
