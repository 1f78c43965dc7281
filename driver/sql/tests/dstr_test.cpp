// Tests of the digit-string decimal arithmetic.
//
// dstr_cases.txt holds results computed by gen_dstr_cases.py with Python's
// decimal module; every line of it is checked here. The tables below add the
// worked cases the arithmetic is known by, buffer limits and malformed input.
#include "sql/dstr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using sql::NumericCell;

// Splits at each bar and keeps empty fields, so "add||5|5" becomes "add", "", "5", "5". The empty
// ones must survive because an empty digit string is a valid zero operand. The result holds at
// least one field, even for an empty line.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> f;
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = line.find('|', start);
    // With no bar left, `bar` is npos and the count is far larger than the rest of the line;
    // substr clamps it, so the last field runs to the end.
    f.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) return f;
    start = bar + 1;
  }
}

// Lines of the case file by operation name, each with its line number.
struct Case {
  int line;
  std::vector<std::string> f;  // fields after the operation name
};

// Parses the file on the first call and keeps it for the whole run. The path is relative, so the
// tests must run in the directory that holds the file. If it cannot be opened, the read loop ends
// at once and the map stays empty without an error here; HoldsEveryOperation turns that into a
// failure.
const std::map<std::string, std::vector<Case>>& cases() {
  static const std::map<std::string, std::vector<Case>> all = [] {
    std::map<std::string, std::vector<Case>> m;
    std::ifstream in("dstr_cases.txt");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      // Counted before the skip below, so that comments and blank lines are included and the
      // number matches the position in the file.
      ++n;
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f = splitFields(line);
      std::string op = f[0];
      // With the operation name removed, index 0 in the tests is the first argument.
      f.erase(f.begin());
      m[op].push_back(Case{n, f});
    }
    return m;
  }();
  return all;
}

// Returns a reference in both cases, so the fallback has to be static. An unknown operation gives
// an empty list, over which a test loop passes without checking anything.
const std::vector<Case>& casesOf(const std::string& op) {
  static const std::vector<Case> none;
  auto it = cases().find(op);
  return it == cases().end() ? none : it->second;
}

// A cell that owns its text buffer of exactly `size` bytes.
struct Cell {
  // `cell.text` points into this vector's storage. Copying a Cell would leave the copy's
  // `cell.text` pointing at the original's buffer, and resizing `buf` would leave it dangling, so
  // cells are built in place and passed by reference.
  std::vector<char> buf;
  NumericCell cell;
  // A size of 0 means just enough for the text and its NUL. An explicit size no larger than the
  // text leaves no room for the NUL: "12" with size 2 gives an unterminated buffer, which one of
  // the tests below relies on. The default scale of -1 serves cells whose scale plays no part,
  // such as operands.
  Cell(std::int16_t type, const std::string& text, std::size_t size = 0, std::int16_t scale = -1) {
    buf.assign(size == 0 ? text.size() + 1 : size, '\0');
    // The buffer is already zero-filled, so wherever a byte remains after the copied text it acts
    // as the terminator.
    std::memcpy(buf.data(), text.data(), std::min(text.size(), buf.size()));
    cell.valueType = type;
    cell.scale = scale;
    cell.text = buf.data();
    cell.size = buf.size();
  }
  // Bounded by the buffer size, so a buffer without a NUL can still be read.
  std::string str() const { return std::string(buf.data(), strnlen(buf.data(), buf.size())); }
};

// Type codes for `valueType`. The operators below take NUMERIC operands; arithmetic also needs a
// NUMERIC result, while a comparison needs an INTEGER one.
constexpr std::int16_t NUMERIC = 2;
constexpr std::int16_t INTEGER = 4;

// ---- The case file ---------------------------------------------------------------

TEST(DigCaseFile, HoldsEveryOperation) {
  // The other tests in this section loop over whatever casesOf returns, so a missing file or a
  // misspelt operation would let them pass on zero cases. This count is the guard against that.
  for (const char* op : {"cmp", "shl", "shr", "add", "sub", "mul", "div", "fit", "ncmp", "arith"}) {
    EXPECT_GT(casesOf(op).size(), 50u) << op;
  }
}

TEST(DigCaseFile, CompareAndShifts) {
  // Fields are left operand, right operand and the expected sign: -1, 0 or 1.
  for (const Case& c : casesOf("cmp")) {
    EXPECT_EQ(sql::EXE_DigCompare(c.f[0], c.f[1]), std::stoi(c.f[2])) << "line " << c.line;
  }
  for (const char* op : {"shl", "shr"}) {
    for (const Case& c : casesOf(op)) {
      std::string t = c.f[0];
      // The third letter tells "shl" from "shr". The shifts change their argument in place, hence
      // the copy in `t`. ASSERT ends the whole test at the first bad return code, while the EXPECT
      // after it lets the remaining lines run.
      ASSERT_EQ(op[2] == 'l' ? sql::EXE_DigShiftLeft(t) : sql::EXE_DigShiftRight(t), 0)
          << "line " << c.line;
      EXPECT_EQ(t, c.f[1]) << "line " << c.line;
    }
  }
}

TEST(DigCaseFile, AddSubtractMultiply) {
  for (const char* op : {"add", "sub", "mul"}) {
    for (const Case& c : casesOf(op)) {
      // Starts non-empty to show that the result replaces the old text and is not appended to it.
      std::string out = "stale";
      // Chosen by first letter, with multiply as the fallback; a new operation added to the list
      // above needs its own branch here.
      std::uint16_t rc = op[0] == 'a'   ? sql::EXE_DigAdd(out, c.f[0], c.f[1])
                         : op[0] == 's' ? sql::EXE_DigSubtract(out, c.f[0], c.f[1])
                                        : sql::EXE_DigMultiply(out, c.f[0], c.f[1]);
      EXPECT_EQ(rc, 0) << "line " << c.line;
      EXPECT_EQ(out, c.f[2]) << op << " line " << c.line;
    }
  }
}

TEST(DigCaseFile, Divide) {
  // Fields are scale, dividend, divisor, expected return code and quotient.
  for (const Case& c : casesOf("div")) {
    std::string out = "untouched";
    std::uint16_t rc = sql::EXE_DigDivide(out, std::stoi(c.f[0]), c.f[1], c.f[2]);
    ASSERT_EQ(rc, std::stoi(c.f[3])) << "line " << c.line;
    // The quotient field is read only on success, so a failing case need not carry one. On failure
    // the output string must keep its old value.
    EXPECT_EQ(out, rc == 0 ? c.f[4] : "untouched") << "line " << c.line;
  }
}

TEST(DigCaseFile, FitWithinTheGivenBuffer) {
  for (const Case& c : casesOf("fit")) {
    // Fields are precision, scale, buffer size, source text, expected return code and expected
    // text.
    const std::uint32_t precision = static_cast<std::uint32_t>(std::stoul(c.f[0]));
    const std::int32_t scale = std::stoi(c.f[1]);
    const std::size_t size = std::stoul(c.f[2]);
    const std::string& source = c.f[3];
    std::vector<char> out(size + 8, '#');  // the last 8 bytes guard the end
    std::uint16_t rc =
        sql::EXE_DigFit(source.data(), source.size(), out.data(), size, precision, scale);
    ASSERT_EQ(rc, std::stoi(c.f[4])) << "line " << c.line;
    // Out of range must leave the buffer as it was. Every other code, including the one for a cut
    // fraction, comes with a terminated text to compare.
    if (rc == sql::EXE_DIG_OUT_OF_RANGE) {
      EXPECT_EQ(std::string(out.data(), size), std::string(size, '#')) << "line " << c.line;
    } else {
      EXPECT_EQ(std::string(out.data()), c.f[5]) << "line " << c.line;
    }
    EXPECT_EQ(std::string(out.data() + size, 8), std::string(8, '#')) << "line " << c.line;
  }
}

TEST(DigCaseFile, NumericCompare) {
  for (const Case& c : casesOf("ncmp")) {
    Cell result(INTEGER, ""), left(NUMERIC, c.f[1]), right(NUMERIC, c.f[2]);
    // Neither 0 nor 1, so a comparison that returns success without storing its answer is noticed.
    result.cell.number = -1.0;
    auto op = static_cast<std::uint16_t>(std::stoi(c.f[0]));
    ASSERT_EQ(sql::EXE_NumericCompare(result.cell, left.cell, op, right.cell), 0)
        << "line " << c.line;
    EXPECT_EQ(result.cell.number, std::stod(c.f[3])) << "line " << c.line;
  }
}

TEST(DigCaseFile, NumericArith) {
  for (const Case& c : casesOf("arith")) {
    auto op = static_cast<std::uint16_t>(std::stoi(c.f[0]));
    auto scale = static_cast<std::int16_t>(std::stoi(c.f[1]));
    // The fields before these are the operator and the result scale. The 2048 bytes keep buffer
    // size from being the limit in these cases.
    Cell result(NUMERIC, "untouched", 2048, scale), left(NUMERIC, c.f[2]), right(NUMERIC, c.f[3]);
    // Operator 11 is negation and takes no right operand, so it gets a null pointer. Its line in
    // the file still needs a right field, because the cell above is built from it regardless.
    std::uint16_t rc =
        sql::EXE_NumericArith(result.cell, left.cell, op, op == 11 ? nullptr : &right.cell);
    ASSERT_EQ(rc, std::stoi(c.f[4])) << "line " << c.line;
    EXPECT_EQ(result.str(), rc == 0 ? c.f[5] : "untouched") << "line " << c.line;
  }
}

// ---- Worked cases and forms --------------------------------------------------------

struct Binary {
  // Only the first letter is looked at: 'a' adds, 's' subtracts, anything else multiplies.
  const char* op;
  const char* a;
  const char* b;
  const char* expected;
};

// The rows fix the form of results as well as their value. No zero stands before the point and a
// whole zero is the empty string. A sum or difference keeps the longer fraction, so 1 - 1.000 is
// ".000"; a product has the fraction digits of both operands together, so 12 * .05 is ".60".
// Operands are unsigned, yet a difference can come out negative.
TEST(DigArithmetic, WorkedCases) {
  const Binary table[] = {
      {"add", "0.5", "0.5", "1.0"},  // an operand with a leading zero is read by value
      {"add", ".5", ".5", "1.0"},   {"add", "", "", ""},           {"add", "999", "1", "1000"},
      {"sub", "100", "99", "1"},    {"sub", "5", "5", ""},         {"sub", ".25", "1", "-.75"},
      {"sub", "1.5", "1.5", ".0"},  {"sub", "1", "1.000", ".000"}, {"mul", ".5", ".5", ".25"},
      {"mul", "0", "5", ""},        {"mul", ".5", "", ".0"},       {"mul", "1.0", "1.0", "1.00"},
      {"mul", "12", ".05", ".60"},
  };
  for (const Binary& t : table) {
    std::string out;
    std::uint16_t rc = t.op[0] == 'a'   ? sql::EXE_DigAdd(out, t.a, t.b)
                       : t.op[0] == 's' ? sql::EXE_DigSubtract(out, t.a, t.b)
                                        : sql::EXE_DigMultiply(out, t.a, t.b);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, t.expected) << t.a << " " << t.op << " " << t.b;
  }
}

TEST(DigArithmetic, DivideCutsToTheScale) {
  struct Row {
    // Exact number of fraction digits in the quotient. Further digits are cut, not rounded: 7 / 2
    // at scale 0 is "3". Missing ones are filled with zeros: 10 / 4 at scale 4 is "2.5000".
    std::int32_t scale;
    const char* a;
    const char* b;
    const char* expected;
  } const table[] = {
      {2, "1", "3", ".33"},   {0, "7", "2", "3"},       {3, "", "7", ".000"},
      {2, "0", "7", ".00"},                              // a zero dividend written with a digit
      {0, "0.0", "2.5", ""},  {1, ".1", "99999", ".0"},  // a quotient far below the scale
      {2, "2", ".5", "4.00"}, {0, "1", "0.5", "2"},     {4, "10", "4", "2.5000"},
  };
  for (const Row& r : table) {
    std::string out = "x";
    EXPECT_EQ(sql::EXE_DigDivide(out, r.scale, r.a, r.b), 0);
    EXPECT_EQ(out, r.expected) << r.a << " / " << r.b << " at " << r.scale;
  }
  // Zero is recognised by value, so each of these spellings, the empty string and the lone point
  // included, must be refused as a divisor.
  for (const char* zero : {"0", "0.00", "", ".", "000"}) {
    std::string out = "as it was";
    EXPECT_EQ(sql::EXE_DigDivide(out, 2, "1", zero), sql::EXE_DIG_DIVISION_BY_ZERO) << zero;
    EXPECT_EQ(out, "as it was");
  }
  std::string out = "as it was";
  // A negative scale is an internal error even though both operands are valid.
  EXPECT_EQ(sql::EXE_DigDivide(out, -1, "1", "3"), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(out, "as it was");
}

// The longer integer part wins before digits are compared, which is why "10" beats "9" although
// '1' sorts below '9'. It also means that a leading zero distorts the order, as the last row
// shows. Trailing fraction zeros do not count.
TEST(DigArithmetic, CompareCountsIntegerDigitsFirst) {
  EXPECT_EQ(sql::EXE_DigCompare("2.50", "2.5"), 0);
  EXPECT_EQ(sql::EXE_DigCompare("10", "9"), 1);
  EXPECT_EQ(sql::EXE_DigCompare("9", "10"), -1);
  EXPECT_EQ(sql::EXE_DigCompare("", ".000"), 0);
  EXPECT_EQ(sql::EXE_DigCompare(".0001", ""), 1);
  EXPECT_EQ(sql::EXE_DigCompare("0.5", ".5"), 1);  // not canonical: one integer digit more
}

TEST(DigArithmetic, Shifts) {
  // A left shift multiplies by ten and a right shift divides by ten, by moving the point one
  // place. A point that reaches the end is dropped, as in "12.3" to "123", and a leading zero goes
  // too, as in "0.5" to "5". The empty zero stays empty both ways.
  struct Row {
    const char* in;
    const char* left;
    const char* right;
  } const table[] = {
      {"12.", "120", "1.2"}, {"12.3", "123", "1.23"}, {"0.5", "5", ".05"},
      {".5", "5", ".05"},    {"123", "1230", "12.3"}, {"5", "50", ".5"},
      {"", "", ""},          {".", "", ".0"},         {"1.00", "10.0", ".100"},
  };
  for (const Row& r : table) {
    // Two copies, since each shift overwrites its argument and both must start from the same text.
    std::string l = r.in, rt = r.in;
    EXPECT_EQ(sql::EXE_DigShiftLeft(l), 0);
    EXPECT_EQ(l, r.left) << r.in;
    EXPECT_EQ(sql::EXE_DigShiftRight(rt), 0);
    EXPECT_EQ(rt, r.right) << r.in;
  }
}

TEST(DigArithmetic, MalformedOperandsAreRefused) {
  // Digit strings carry no sign, blank or exponent and at most one point. Signs are dealt with by
  // the cell operators, and blanks around a number by EXE_DigFit.
  for (const char* bad : {"-1", "+1", "1.2.3", "1a", " 1", "1 ", "..", "1e3"}) {
    std::string out = "kept";
    EXPECT_EQ(sql::EXE_DigAdd(out, bad, "1"), sql::EXE_DIG_INTERNAL) << bad;
    EXPECT_EQ(sql::EXE_DigSubtract(out, "1", bad), sql::EXE_DIG_INTERNAL) << bad;
    EXPECT_EQ(sql::EXE_DigMultiply(out, bad, "1"), sql::EXE_DIG_INTERNAL) << bad;
    EXPECT_EQ(sql::EXE_DigDivide(out, 2, bad, "1"), sql::EXE_DIG_INTERNAL) << bad;
    EXPECT_EQ(sql::EXE_DigDivide(out, 2, "1", bad), sql::EXE_DIG_INTERNAL) << bad;
    // `out` is shared by the five calls above, so one check shows that none of them wrote to it.
    EXPECT_EQ(out, "kept");
    std::string t = bad;
    EXPECT_EQ(sql::EXE_DigShiftLeft(t), sql::EXE_DIG_INTERNAL) << bad;
    EXPECT_EQ(sql::EXE_DigShiftRight(t), sql::EXE_DIG_INTERNAL) << bad;
    EXPECT_EQ(t, bad);
  }
}

// ---- Fit -------------------------------------------------------------------------------

struct FitRow {
  const char* source;
  std::uint32_t precision;
  std::int32_t scale;
  // Bytes offered to EXE_DigFit, the NUL included.
  std::size_t size;
  std::uint16_t rc;
  const char* expected;  // null: out unchanged
};

// Allocates four bytes more than it reports to EXE_DigFit and checks that they stay '#', whatever
// the return code. A row with an expected text needs a size of at least 1, since the text is read
// up to its NUL.
void checkFit(const FitRow& r) {
  std::vector<char> out(r.size + 4, '#');
  std::uint16_t rc =
      sql::EXE_DigFit(r.source, std::strlen(r.source), out.data(), r.size, r.precision, r.scale);
  EXPECT_EQ(rc, r.rc) << "'" << r.source << "' size " << r.size;
  if (r.expected != nullptr) {
    EXPECT_EQ(std::string(out.data()), r.expected) << "'" << r.source << "' size " << r.size;
  } else {
    // Compares the full allocation, so a partial write before the failure is caught as well.
    EXPECT_EQ(std::string(out.data(), r.size + 4), std::string(r.size + 4, '#')) << r.source;
  }
  EXPECT_EQ(std::string(out.data() + r.size, 4), "####") << r.source;
}

// Precision 5 with scale 2 leaves three integer digits: 999.99 fits, 1234.5 does not and gives
// 1011. Leading zeros are not counted, so 007.50 fits. Code 1002 reports that a nonzero fraction
// digit was cut: at scale 0, 5.10 gives 1002 but 5.00 gives 0. When the cut leaves zero, the sign
// goes too, as with -0.001.
TEST(DigFit, WorkedCasesAtPrecision5Scale2) {
  const FitRow table[] = {
      {" -0.50 ", 5, 2, 8, 0, "-.50"},
      {"-0.00", 5, 2, 8, 0, ".00"},
      {"123.456", 5, 2, 8, 1002, "123.45"},
      {"1234.5", 5, 2, 8, 1011, nullptr},
      {"7", 5, 2, 8, 0, "7.00"},
      {"-999.99", 5, 2, 8, 0, "-999.99"},
      {"", 5, 2, 8, 0, ".00"},
      {"-", 5, 2, 8, 0, ".00"},
      {"5.10", 5, 0, 8, 1002, "5"},
      {"5.00", 5, 0, 8, 0, "5"},
      {"-0.001", 5, 2, 8, 1002, ".00"},
      {"007.50", 5, 2, 8, 0, "7.50"},
  };
  for (const FitRow& r : table) checkFit(r);
}

// A buffer too short for the fraction shortens the text and gives 1002; one too short for an
// integer digit gives 1011 and writes nothing. In the second row the digit lost is only the
// padding zero of "12.30", yet the code is still 1002.
TEST(DigFit, SmallBuffersNeverOverflow) {
  const FitRow table[] = {
      {"12.3", 5, 2, 6, 0, "12.30"},     // exactly fits with its NUL
      {"12.3", 5, 2, 5, 1002, "12.3"},   // the last fraction digit has no room
      {"12.3", 5, 2, 3, 1002, "12"},     // the point has no room
      {"12.3", 5, 2, 2, 1011, nullptr},  // an integer digit has no room
      {"-5", 5, 0, 3, 0, "-5"},
      {"-5", 5, 0, 2, 1011, nullptr},  // the digit after the sign has no room
      {"-0.0", 5, 2, 2, 1002, ""},     // a negative zero cut to its sign becomes empty
      {"-0.0", 5, 2, 3, 1002, "."},
      {"0", 5, 0, 1, 0, ""},
      {"5", 5, 0, 0, 1011, nullptr},  // not even the NUL has room
  };
  for (const FitRow& r : table) checkFit(r);
}

TEST(DigFit, MalformedTextsAreOutOfRange) {
  for (const char* bad : {"12a", "1.2.3", "- 5", "+5", "1 2", "\t5", "--5", "5-", "1e3", "0x10"}) {
    // Size 13 holds ten digits, a sign, a point and the NUL, so the refusal can come only from the
    // text itself. Surrounding spaces are accepted elsewhere, but a tab, or a space inside the
    // number, is not.
    checkFit(FitRow{bad, 10, 2, 13, sql::EXE_DIG_OUT_OF_RANGE, nullptr});
  }
}

TEST(DigFit, LengthNulAndBufferArguments) {
  char out[16];
  // The text ends at its length or at an earlier NUL, whichever comes first.
  EXPECT_EQ(sql::EXE_DigFit("123.456", 3, out, sizeof out, 5, 1), 0);
  // Only "123" was read, and the zero is padding up to scale 1.
  EXPECT_STREQ(out, "123.0");
  // The length of 7 spans the embedded NUL, so "junk" would make the text malformed if reading
  // went on past it.
  EXPECT_EQ(sql::EXE_DigFit("12\0junk", 7, out, sizeof out, 5, 0), 0);
  EXPECT_STREQ(out, "12");
  // Source and out may be the same buffer.
  char inPlace[16] = "  -007.250  ";
  EXPECT_EQ(sql::EXE_DigFit(inPlace, std::strlen(inPlace), inPlace, sizeof inPlace, 6, 2), 0);
  EXPECT_STREQ(inPlace, "-7.25");
  // A null source without length is zero.
  EXPECT_EQ(sql::EXE_DigFit(nullptr, 0, out, sizeof out, 5, 2), 0);
  EXPECT_STREQ(out, ".00");
  std::strcpy(out, "kept");
  EXPECT_EQ(sql::EXE_DigFit(nullptr, 3, out, sizeof out, 5, 2), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_DigFit("1", 1, nullptr, 8, 5, 2), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_DigFit("1", 1, out, sizeof out, 5, -1), sql::EXE_DIG_INTERNAL);
  // Covers the first and third refusals above, which were both given this buffer.
  EXPECT_STREQ(out, "kept");
}

// Only the sign is removed, and only if no nonzero digit follows; the remaining digits stay as
// written, so "-000" becomes "000" and is not reduced further.
TEST(DigFit, DropNegativeZero) {
  struct Row {
    const char* in;
    const char* out;
  } const table[] = {{"-", ""},        {"-.00", ".00"}, {"-0.0", "0.0"}, {"-000", "000"},
                     {"-.01", "-.01"}, {"-5", "-5"},    {".0", ".0"},    {"", ""}};
  for (const Row& r : table) {
    char buf[8];
    std::strcpy(buf, r.in);
    EXPECT_EQ(sql::EXE_DigDropNegativeZero(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, r.out) << r.in;
  }
  // Holds a negative zero but no NUL within its three bytes. It must be refused, with the sign
  // left in place.
  char unterminated[3] = {'-', '0', '0'};
  EXPECT_EQ(sql::EXE_DigDropNegativeZero(unterminated, sizeof unterminated), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(unterminated[0], '-');
  EXPECT_EQ(sql::EXE_DigDropNegativeZero(nullptr, 4), sql::EXE_DIG_INTERNAL);
}

// ---- Operators on cells -------------------------------------------------------------

TEST(NumericOperators, CompareBySign) {
  struct Row {
    const char* l;
    std::uint16_t op;
    const char* r;
    double holds;
  } const table[] = {
      {"-1", 4, "1", 1.0},  {"1", 6, "-1", 1.0},       {"-2", 4, "-1", 1.0},
      {"-1", 6, "-2", 1.0}, {"-2.50", 1, "-2.5", 1.0}, {"", 1, ".00", 1.0},
      {"10", 3, "9", 0.0},  {"9", 2, "9.0", 0.0},      {"-.5", 5, "-.5", 1.0},
  };
  for (const Row& t : table) {
    Cell result(INTEGER, ""), left(NUMERIC, t.l), right(NUMERIC, t.r);
    ASSERT_EQ(sql::EXE_NumericCompare(result.cell, left.cell, t.op, right.cell), 0);
    EXPECT_EQ(result.cell.number, t.holds) << t.l << " op " << t.op << " " << t.r;
  }
}

TEST(NumericOperators, CompareRefusesWhatIsNotNumeric) {
  Cell result(INTEGER, ""), good(NUMERIC, "1"), integer(INTEGER, "1"), bad(NUMERIC, "1..2");
  // Size 2 leaves no room for a NUL after "12".
  Cell unterminated(NUMERIC, "12", 2);
  // Copies the type and size of a good cell, so the null text is the only thing wrong with it.
  NumericCell nullText = good.cell;
  nullText.text = nullptr;
  Cell wrongResult(NUMERIC, "");
  // A value no comparison produces; finding it unchanged at the end shows that none of the refused
  // calls stored an answer.
  result.cell.number = 7.0;
  // 0 and 7 lie just outside the operator codes 1 to 6 used above.
  EXPECT_EQ(sql::EXE_NumericCompare(result.cell, good.cell, 0, good.cell), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericCompare(result.cell, good.cell, 7, good.cell), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericCompare(result.cell, integer.cell, 1, good.cell),
            sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericCompare(result.cell, good.cell, 1, integer.cell),
            sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericCompare(wrongResult.cell, good.cell, 1, good.cell),
            sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericCompare(result.cell, bad.cell, 1, good.cell), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericCompare(result.cell, good.cell, 1, unterminated.cell),
            sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericCompare(result.cell, nullText, 1, good.cell), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(result.cell.number, 7.0);
}

TEST(NumericOperators, ArithmeticBySign) {
  // Going by the rows, 11 negates, 12 adds, 13 subtracts, 14 multiplies and 15 divides. The sign
  // is applied after the digits are worked out and dropped if they are all zero: -1 / 300 is cut
  // to ".00", not "-.00".
  struct Row {
    const char* l;
    std::uint16_t op;
    const char* r;
    const char* expected;
  } const table[] = {
      {"-1", 12, "1", ""},  // a negative zero loses its sign
      {"1.5", 13, "1.5", ".0"},  {"-.25", 12, "1", ".75"},     {".25", 13, "1", "-.75"},
      {"-2", 13, "-3", "1"},     {"-2", 13, "3", "-5"},        {"-.5", 14, "", ".0"},
      {"-.5", 14, "-.5", ".25"}, {"-1", 15, "3", "-.33"},      {"-1", 15, "300", ".00"},
      {"", 11, nullptr, ""},     {".50", 11, nullptr, "-.50"}, {"-.50", 11, nullptr, ".50"},
  };
  for (const Row& t : table) {
    // The result scale of 2 shapes only the division rows; 1.5 - 1.5 still gives ".0" with one
    // fraction digit. A right cell is built even for negation, from an empty text, but is not
    // passed on.
    Cell result(NUMERIC, "", 32, 2), left(NUMERIC, t.l), right(NUMERIC, t.r ? t.r : "");
    ASSERT_EQ(sql::EXE_NumericArith(result.cell, left.cell, t.op, t.r ? &right.cell : nullptr), 0)
        << t.l << " op " << t.op;
    EXPECT_EQ(result.str(), t.expected) << t.l << " op " << t.op << " " << (t.r ? t.r : "");
  }
}

TEST(NumericOperators, ArithmeticFailuresLeaveTheResult) {
  Cell left(NUMERIC, "12.5"), zero(NUMERIC, ".00"), integer(INTEGER, "3"), bad(NUMERIC, "1-");
  Cell result(NUMERIC, "kept", 16, 2);
  // 16 and 10 lie just outside the arithmetic codes 11 to 15.
  EXPECT_EQ(sql::EXE_NumericArith(result.cell, left.cell, 16, &left.cell), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericArith(result.cell, left.cell, 10, &left.cell), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericArith(result.cell, left.cell, 12, nullptr), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericArith(result.cell, left.cell, 12, &integer.cell),
            sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericArith(result.cell, integer.cell, 11, nullptr), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericArith(result.cell, bad.cell, 11, nullptr), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(sql::EXE_NumericArith(result.cell, left.cell, 15, &zero.cell),
            sql::EXE_DIG_DIVISION_BY_ZERO);
  Cell integerResult(INTEGER, "kept", 16);
  EXPECT_EQ(sql::EXE_NumericArith(integerResult.cell, left.cell, 11, nullptr),
            sql::EXE_DIG_INTERNAL);
  // Shares its text pointer with `result`, so the check of `result` below also covers a write made
  // through this copy.
  NumericCell unscaled = result.cell;
  unscaled.scale = -1;
  EXPECT_EQ(sql::EXE_NumericArith(unscaled, left.cell, 15, &left.cell), sql::EXE_DIG_INTERNAL);
  EXPECT_EQ(result.str(), "kept");

  // 12.5 * 12.5 = 156.25: six characters and the NUL.
  Cell tight(NUMERIC, "kept", 6, 2), exact(NUMERIC, "", 7, 2);
  // Unlike EXE_DigFit, arithmetic does not shorten the fraction to suit a small buffer: it refuses
  // and leaves the old text.
  EXPECT_EQ(sql::EXE_NumericArith(tight.cell, left.cell, 14, &left.cell),
            sql::EXE_DIG_OUT_OF_RANGE);
  EXPECT_EQ(tight.str(), "kept");
  EXPECT_EQ(sql::EXE_NumericArith(exact.cell, left.cell, 14, &left.cell), 0);
  EXPECT_EQ(exact.str(), "156.25");
}

TEST(NumericOperators, ResultMayShareTheOperandBuffer) {
  // One cell serves as result and both operands, so the operands must be fully read before the
  // result is written. The product keeps two fraction digits despite the cell's scale of 1.
  Cell value(NUMERIC, "-2.5", 16, 1);
  EXPECT_EQ(sql::EXE_NumericArith(value.cell, value.cell, 14, &value.cell), 0);
  EXPECT_EQ(value.str(), "6.25");
  // The negated text is one character longer than its source, so a sign written too early would
  // overwrite a digit not yet read.
  EXPECT_EQ(sql::EXE_NumericArith(value.cell, value.cell, 11, nullptr), 0);
  EXPECT_EQ(value.str(), "-6.25");
}

}  // namespace
