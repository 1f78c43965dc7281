// Tests of the number texts shared by the SQL engine and the ODBC layer.
#include "sql/num_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "sql/sql_msg.h"

namespace sql {
namespace {

const std::uint16_t T = SQL_MSG_TRUNCATED;
const std::uint16_t R = SQL_MSG_OUT_OF_RANGE;

TEST(TextToDouble, Table) {
  // With integerTarget set, a fraction other than zero gives the truncation code, yet the value
  // arrives uncut: "12.5" yields 12.5. Zeros after the point, as in "12.000", are no loss. Spaces
  // around the number are skipped but a tab is refused, and an empty text is 0.
  struct Row {
    const char* text;
    int integerTarget;
    double lower, upper;
    std::uint16_t rc;
    double value;
  };
  const Row rows[] = {
      {"  -12.00  ", 1, -32768, 32767, 0, -12.0},
      {"12.5", 1, -32768, 32767, T, 12.5},
      {"12.5", 0, -32768, 32767, 0, 12.5},
      {"12.50000", 1, -1e9, 1e9, T, 12.5},
      {"12.000", 1, -1e9, 1e9, 0, 12.0},
      {"", 1, -1, 1, 0, 0.0},
      {"+3", 0, -10, 10, 0, 3.0},
      {"0.1", 0, -10, 10, 0, 0.1},
      {"70000", 1, -32768, 32767, R, 0},
      {"-1", 1, 0, 255, R, 0},
      {"1e3", 0, -1e9, 1e9, SQL_MSG_ASSIGNMENT_ERROR, 0},
      {"--1", 0, -1e9, 1e9, SQL_MSG_ASSIGNMENT_ERROR, 0},
      {"1-", 0, -1e9, 1e9, SQL_MSG_ASSIGNMENT_ERROR, 0},
      {"1..2", 0, -1e9, 1e9, SQL_MSG_ASSIGNMENT_ERROR, 0},
      {"\t1", 0, -1e9, 1e9, SQL_MSG_ASSIGNMENT_ERROR, 0},
  };
  for (const Row& row : rows) {
    // No row expects -999, so it shows that a refused text leaves the output alone.
    double out = -999;
    EXPECT_EQ(DRV_TextToDouble(row.text, DRV_NTS, row.integerTarget, row.lower, row.upper, &out),
              row.rc)
        << row.text;
    if (row.rc == 0 || row.rc == T)
      EXPECT_EQ(out, row.value) << row.text;
    else
      EXPECT_EQ(out, -999) << row.text;
  }
  double out = 0;
  // The length bounds the text, so only "12" is read. The negative length below counts as an empty
  // text.
  EXPECT_EQ(DRV_TextToDouble("123456", 2, 0, -1e9, 1e9, &out), 0);
  EXPECT_EQ(out, 12.0);
  EXPECT_EQ(DRV_TextToDouble("123", -7, 0, -1e9, 1e9, &out), 0);
  EXPECT_EQ(out, 0.0);
}

TEST(DoubleToText, FormsAndCutting) {
  struct Row {
    double v;
    const char* text;
  };
  // At most six decimals are kept, rounded and without trailing zeros, so 1e-7 becomes "0" and
  // 2.0000005 becomes "2.000001".
  const Row rows[] = {
      {1.25, "1.25"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.5, "-0.5"},
      {1e-7, "0"},
      {2.0000005, "2.000001"},
      {123456789.0, "123456789"},
      {-42.1, "-42.1"},
  };
  for (const Row& row : rows) {
    char buf[DRV_DOUBLE_TEXT_SIZE];
    EXPECT_EQ(DRV_DoubleToText(row.v, buf, sizeof buf), 0) << row.text;
    EXPECT_STREQ(buf, row.text);
  }
  // Cut: the first size characters and no NUL.
  char small[5];
  std::memset(small, 'x', sizeof small);
  // The size passed is 4, so the fifth byte must keep its x.
  EXPECT_EQ(DRV_DoubleToText(12345.0, small, 4), 1);
  EXPECT_EQ(std::string(small, 5), "1234x");
  // Four digits and the NUL fill the five bytes exactly, so nothing is cut.
  EXPECT_EQ(DRV_DoubleToText(1234.0, small, 5), 0);
  EXPECT_STREQ(small, "1234");
  EXPECT_EQ(DRV_DoubleToText(1.0, small, 0), 1);
  // The largest double fits the work buffer.
  char big[DRV_DOUBLE_TEXT_SIZE];
  EXPECT_EQ(DRV_DoubleToText(-std::numeric_limits<double>::max(), big, sizeof big), 0);
  // The length is one sign plus 309 digits.
  EXPECT_EQ(std::strlen(big), 310u);
}

}  // namespace
}  // namespace sql
