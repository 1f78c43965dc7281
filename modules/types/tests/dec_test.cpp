// Tests of Decimal numbers: the four operations and rounding against the
// exact results of dec_cases.txt (written by gen_dec_cases.py with Python's
// decimal module), the stored byte layout, conversions, validation, rounding
// to a precision, power, the expression evaluator and the key form.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "dec_test_util.h"
#include "types/dec_text.h"

using namespace rt;
using dectest::D;
using dectest::Hex;
using dectest::Raised;
using dectest::S;
using dectest::Same;

namespace {

// Many of the operations tested here raise their errors instead of returning a code, so the tests
// run on the runtime fixture and catch the codes with Raised.
class DecTest : public rttest::RuntimeTest {};

// Empty fields between two bars are kept, but an empty field after the last bar is dropped: "a||b"
// gives three fields and "a|b|" gives two.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, '|')) f.push_back(item);
  return f;
}

TEST_F(DecTest, ArithmeticAndRoundingMatchTheExactResults) {
  // The name is relative, so the test must be started in the directory that holds the case file.
  std::ifstream in("dec_cases.txt");
  ASSERT_TRUE(in) << "dec_cases.txt not found";
  std::string line;
  int count = 0, failures = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = split(line);
    // The fields are the operation, the first operand, the second operand or number of decimals,
    // and the expected result.
    ASSERT_EQ(f.size(), 4u) << line;
    const std::string& op = f[0];
    Decimal a = D(f[1]);
    // The operations work in place on a, so the error cases need this copy to show that a failed
    // call left it unchanged.
    const Decimal before = a;
    Decimal b{};
    i32 n = 0;
    // For these two operations the third field is a plain integer, the number of decimals, and not
    // a Decimal in scientific form.
    if (op == "round" || op == "trunc") {
      n = static_cast<i32>(std::stol(f[2]));
    } else {
      b = D(f[2]);
    }
    // FAIL returns from the lambda only, so an unknown operation is recorded as a failure and the
    // loop goes on with the next line.
    ErrorCode code = Raised([&] {
      if (op == "add")
        DEC_Add(&a, &b);
      else if (op == "sub")
        DEC_Subtract(&a, &b);
      else if (op == "mul")
        DEC_Multiply(&a, &b);
      else if (op == "div")
        DEC_Divide(&a, &b);
      else if (op == "round")
        DEC_Round(&a, n);
      else if (op == "trunc")
        DEC_Truncate(&a, n);
      else
        FAIL() << "unknown operation " << op;
    });
    count++;
    const std::string& want = f[3];
    bool ok;
    // An expected error is written as an exclamation mark followed by the code in hexadecimal, so
    // "!1A" would stand for code 26.
    if (want[0] == '!') {
      // The expected error, and the first operand as it was.
      ok = code == static_cast<ErrorCode>(std::stoul(want.substr(1), nullptr, 16)) &&
           Same(a, before);
    } else {
      // The bytes are compared, not just the values, so a result that is numerically right but
      // stored in another form fails too.
      ok = code == 0 && Same(a, D(want)) && DEC_Validate(&a) == 0;
    }
    // The counter goes up only for failed cases, and all of them are counted, but only the first
    // 20 are printed.
    if (!ok && ++failures <= 20) {
      ADD_FAILURE() << line << ": got " << (code ? "error " : S(a)) << std::hex << (code ? code : 0)
                    << " (" << Hex(a) << ")";
    }
  }
  // Guards against a case file that is empty or cut short, which would otherwise pass without
  // testing much.
  EXPECT_GT(count, 4000);
  EXPECT_EQ(failures, 0);
}

// Byte 0 is the sign bit 80 plus the exponent plus 64. Bytes 1 to 9 hold 18 decimal digits, two
// per byte with the last pair first, and bytes 10 and 11 are zero. For 1.23456789012345678e+17
// byte 0 is 64 + 17 = 81 = hex 51, then come 78, 56, 34 and so on up to the leading 12.
TEST_F(DecTest, StoredLayoutIsExact) {
  struct Case {
    Decimal value;
    const char* hex;
  } cases[] = {
      {DEC_Zero, "000000000000000000000000"},
      {DEC_One, "400000000000000000100000"},
      {D("-1e+0"), "C00000000000000000100000"},
      {D("5e-2"), "3E0000000000000000500000"},
      {D("1.23456789012345678e+17"), "517856341290785634120000"},
      {D("1e-63"), "010000000000000000100000"},
      {D("-9.99999999999999999e+63"), "FF9999999999999999990000"},
      {DEC_Half, "3F0000000000000000500000"},
      {DEC_Two, "400000000000000000200000"},
      {DEC_Sixteen, "410000000000000000160000"},
      {DEC_IntMax, "490000000047364847210000"},
      {DEC_IntMin, "C90000000047364847210000"},
      {DEC_EvalMax, "4E9099999999999999990000"},
      {DEC_EvalMin, "CE9099999999999999990000"},
      {DEC_Absent, "800000000000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(c.value), c.hex) << S(c.value);

  Decimal x;
  // DEC_FromInt returns its target, so the result can be compared in the same expression. The
  // smallest Integer is -2147483647, which keeps the range symmetric.
  EXPECT_TRUE(Same(*DEC_FromInt(&x, 1), DEC_One));
  EXPECT_TRUE(Same(*DEC_FromInt(&x, 2147483647), DEC_IntMax));
  EXPECT_TRUE(Same(*DEC_FromInt(&x, -2147483647), DEC_IntMin));
  EXPECT_TRUE(Same(*DEC_FromInt(&x, 16), DEC_Sixteen));
  EXPECT_TRUE(Same(*DEC_FromInt(&x, 0), DEC_Zero));
  // Zero has a single byte image. A sign bit set here would make two zeros differ in every
  // comparison by bytes.
  Decimal neg = DEC_Zero;
  EXPECT_TRUE(Same(*DEC_Negate(&neg), DEC_Zero));  // zero stays unsigned
}

TEST_F(DecTest, ValidateReportsTheFirstFault) {
  // Builds a faulty image by patching single bytes of DEC_One. Setting byte 9 from 10 to 05, for
  // instance, leaves a mantissa whose first digit is 0, which is the fault of a number that is not
  // normalised.
  auto img = [](std::initializer_list<std::pair<int, u8>> bytes) {
    Decimal d = DEC_One;
    for (auto [i, v] : bytes) d.b[i] = v;
    return d;
  };
  struct Case {
    Decimal value;
    ErrorCode code;
  } cases[] = {
      {DEC_One, 0},
      {DEC_Zero, 0},
      {D("-9.99999999999999999e+63"), 0},
      {img({{1, 0x0A}}), DEC_ERR_BAD_DIGIT},
      {img({{5, 0xA0}}), DEC_ERR_BAD_DIGIT},
      {img({{9, 0x0A}}), DEC_ERR_BAD_DIGIT},  // a bad digit before d1 = 0 is reported
      {img({{9, 0x05}}), DEC_ERR_NOT_NORMALISED},
      {img({{0, 0x80}}), DEC_ERR_ZERO_EXPONENT},  // negative sign, exponent 0
      {img({{0, 0x00}}), DEC_ERR_ZERO_EXPONENT},  // zero byte 0 with digits
      {img({{10, 1}}), DEC_ERR_TRAILER},
      {img({{0, 0}, {9, 0}, {11, 1}}), DEC_ERR_TRAILER},
  };
  for (const Case& c : cases) EXPECT_EQ(DEC_Validate(&c.value), c.code) << Hex(c.value);
}

// A value between 2147483647 and 2147483648 would fit after cutting, yet it must raise, because
// the comparison with the limit sees the fraction. 2.1474836475e+9 is such a value.
TEST_F(DecTest, ToIntTestsTheRangeBeforeCuttingTheFraction) {
  struct Case {
    const char* value;
    i32 result;
    bool raises;
  } cases[] = {
      {"1.29e+1", 12, false},
      {"-1.29e+1", -12, false},
      {"2.147483647e+9", 2147483647, false},
      {"-2.147483647e+9", -2147483647, false},
      {"2.1474836475e+9", 0, true},
      {"2.1474836479e+9", 0, true},
      {"-2.1474836475e+9", 0, true},
      {"-2.147483648e+9", 0, true},
      {"9.99999999999999999e+63", 0, true},
      {"5e-1", 0, false},
      {"-9.99999999999999999e-1", 0, false},
      {"0", 0, false},
  };
  for (const Case& c : cases) {
    Decimal x = D(c.value);
    // No case expects -1, so a call that returns without a proper result is noticed.
    i32 r = -1;
    ErrorCode code = Raised([&] { r = DEC_ToInt(&x); });
    EXPECT_EQ(code, c.raises ? DEC_ERR_OVERFLOW : 0u) << c.value;
    if (!c.raises) {
      EXPECT_EQ(r, c.result) << c.value;
    }
  }
}

TEST_F(DecTest, SixtyFourBitConversions) {
  // The input is kept as i64 for both conversions. With isUnsigned set, its bits are read as u64,
  // so -1 stands for 18446744073709551615.
  struct FromCase {
    i64 value;
    bool isUnsigned;
    const char* result;
  } from[] = {
      {0, false, "0"},
      {-1, false, "-1e+0"},
      {123456789012345678, false, "1.23456789012345678e+17"},
      {1234567890123456789, false, "1.23456789012345679e+18"},  // rounded at the 18th digit
      {INT64_MAX, false, "9.22337203685477581e+18"},
      {INT64_MIN, false, "-9.22337203685477581e+18"},
      {-1, true, "1.84467440737095516e+19"},  // 2^64 - 1
      {999999999999999999, false, "9.99999999999999999e+17"},
      {static_cast<i64>(9999999999999999995ull), true, "1e+19"},  // carries into a new digit
  };
  for (const FromCase& c : from) {
    Decimal x;
    if (c.isUnsigned) {
      DEC_FromUInt64(&x, static_cast<u64>(c.value));
    } else {
      DEC_FromInt64(&x, c.value);
    }
    // The text comparison gives a readable message. The byte comparison after it is the stricter
    // one.
    EXPECT_EQ(S(x), S(D(c.result))) << c.value;
    EXPECT_TRUE(Same(x, D(c.result))) << c.value;
  }

  // Results are kept as u64 bit patterns so that one table serves both conversions. The limits are
  // tested on the exact value: 9.22337203685477581e+18 is 9223372036854775810, three more than
  // INT64_MAX, and so it raises.
  struct ToCase {
    const char* value;
    bool isUnsigned;
    u64 result;
    bool raises;
  } to[] = {
      {"1.29e+1", false, 12, false},
      {"-1.29e+1", false, static_cast<u64>(-12), false},
      {"9.22337203685477580e+18", false, 9223372036854775800ull, false},
      {"9.22337203685477581e+18", false, 0, true},  // INT64_MAX does not round-trip
      {"-9.22337203685477580e+18", false, static_cast<u64>(-9223372036854775800ll), false},
      {"-9.22337203685477581e+18", false, 0, true},
      {"1.84467440737095516e+19", true, 18446744073709551600ull, false},
      {"1.84467440737095517e+19", true, 0, true},
      {"1e+20", true, 0, true},
      {"-1e-5", true, 0, true},  // negative, even though the integer part is 0
      {"-1e+0", true, 0, true},
      {"9.99999999999999999e+63", false, 0, true},
      {"5e-1", true, 0, false},
  };
  for (const ToCase& c : to) {
    Decimal x = D(c.value);
    u64 r = 7;
    // When a conversion raises, the assignment from s is never reached, so its unset value is not
    // read.
    ErrorCode code = Raised([&] {
      if (c.isUnsigned) {
        DEC_ToUInt64(&r, &x);
      } else {
        i64 s;
        DEC_ToInt64(&s, &x);
        r = static_cast<u64>(s);
      }
    });
    EXPECT_EQ(code, c.raises ? DEC_ERR_OVERFLOW : 0u) << c.value;
    if (!c.raises) {
      EXPECT_EQ(r, c.result) << c.value;
    }
  }
  // The 64-bit limits do not round-trip: 18 digits round them away.
  Decimal m;
  i64 r = 0;
  // INT64_MIN ends in 808 and is rounded to a value ending in 810, which lies two below the range
  // on the way back.
  DEC_FromInt64(&m, INT64_MIN);
  EXPECT_EQ(Raised([&] { DEC_ToInt64(&r, &m); }), DEC_ERR_OVERFLOW);
}

// A double is taken over with 14 significant digits, rounded, so 2/3 ends in 7. The range is
// tested after that rounding, and values too small for a Decimal become zero without an error.
TEST_F(DecTest, DoubleConversions) {
  struct Case {
    double value;
    const char* result;  // null: raises DEC_ERR_RANGE
  } cases[] = {
      {0.0, "0"},
      {0.1, "1e-1"},
      {1.0 / 3, "3.3333333333333e-1"},
      {-2.0 / 3, "-6.6666666666667e-1"},
      {123456789012345678.0, "1.2345678901235e+17"},
      {1e63, "1e+63"},
      {9.9999999999999e63, "9.9999999999999e+63"},
      {9.99999999999995e63, nullptr},  // 14 digits round up to 10^64
      {1e64, nullptr},
      {-1e64, nullptr},
      {1e-63, "1e-63"},
      {1e-64, "0"},
      {5e-324, "0"},
      {INFINITY, nullptr},
      {NAN, nullptr},
  };
  for (const Case& c : cases) {
    // The start value serves both outcomes: it must survive an error, and it must be overwritten
    // when the result is zero.
    Decimal x = DEC_One;
    ErrorCode code = Raised([&] { DEC_FromDouble(&x, c.value); });
    if (!c.result) {
      EXPECT_EQ(code, DEC_ERR_RANGE) << c.value;
      EXPECT_TRUE(Same(x, DEC_One));
    } else {
      EXPECT_EQ(code, 0u) << c.value;
      EXPECT_EQ(S(x), S(D(c.result))) << c.value;
    }
  }

  // To double: the first 16 digits only.
  struct Back {
    const char* value;
    double result;
  } back[] = {
      {"0", 0.0},          {"1e+0", 1.0},
      {"-1.5e-1", -0.15},  {"1.23456789012345678e+17", 123456789012345600.0},
      {"2.5e+63", 2.5e63}, {"1e-63", 1e-63},
  };
  for (const Back& c : back) {
    Decimal x = D(c.value);
    double d = -7;
    DEC_ToDouble(&d, &x);
    // The comparison is exact, without a tolerance. Digits 17 and 18 are cut, so
    // 123456789012345678 comes back as 123456789012345600.
    EXPECT_EQ(d, c.result) << c.value;
  }
}

TEST_F(DecTest, RoundingEdges) {
  // To n decimals where the half unit itself lies below the range: rounding
  // still applies.
  Decimal x = D("5.5e-63");
  // The half unit here is 5 x 10^-64, while the smallest Decimal is 10^-63. An implementation that
  // adds the half unit as a Decimal would lose it and return 5e-63.
  DEC_Round(&x, 63);
  EXPECT_EQ(S(x), "6e-63");
  x = D("1.5e-63");
  // 1.5e-63 has exactly 64 decimals, so nothing is left to round.
  DEC_Round(&x, 64);
  EXPECT_EQ(S(x), "1.5e-63");
  x = D("1.56e-63");
  DEC_Round(&x, 64);
  EXPECT_EQ(S(x), "1.6e-63");
  x = D("1.56e-63");
  DEC_Truncate(&x, 64);
  EXPECT_EQ(S(x), "1.5e-63");

  // The bad number of decimals, with x unchanged.
  x = D("1.234e+3");
  // A negative number of decimals rounds to the left of the decimal point. These counts are
  // refused before x is touched, which the single check after both calls proves.
  EXPECT_EQ(Raised([&] { DEC_Truncate(&x, -70); }), DEC_ERR_DECIMALS);
  EXPECT_EQ(Raised([&] { DEC_Round(&x, -68); }), DEC_ERR_DECIMALS);
  EXPECT_EQ(S(x), "1.234e+3");
  // Rounding up past the largest value.
  x = D("9.99999999999999999e+63");
  // The last of the 18 digits stands at 10^46, so rounding to multiples of 10^47 drops a 9 and
  // carries through to 10^64, beyond the range.
  EXPECT_EQ(Raised([&] { DEC_Round(&x, -47); }), DEC_ERR_OVERFLOW);
  EXPECT_EQ(S(x), "9.99999999999999999e+63");
}

TEST_F(DecTest, RoundToPrecision) {
  struct Case {
    const char* value;
    const char* precision;
    i32 direction;
    const char* result;
  } cases[] = {
      {"1.2345e+1", "5e-2", -1, "1.23e+1"},
      {"1.2345e+1", "5e-2", 0, "1.235e+1"},
      {"1.2345e+1", "5e-2", 1, "1.235e+1"},
      {"-1.2345e+1", "5e-2", 1, "-1.235e+1"},
      {"-1.2345e+1", "5e-2", -1, "-1.23e+1"},
      {"1.23e+1", "5e-2", 1, "1.23e+1"},  // nothing cut: not raised
      {"1.225e+1", "5e-2", 0, "1.225e+1"},
      {"1.2375e+1", "5e-2", 0, "1.24e+1"},  // a half rounds up
      {"1.25e+2", "1e+1", 0, "1.3e+2"},
      {"-1.25e+2", "1e+1", 0, "-1.3e+2"},
      {"1e-2", "1e+0", 1, "1e+0"},
      {"1e-2", "1e+0", 0, "0"},
      {"-1e-2", "1e+0", -1, "0"},  // zero stays unsigned
      {"0", "5e-2", 1, "0"},
  };
  for (const Case& c : cases) {
    Decimal x = D(c.value), p = D(c.precision);
    ErrorCode code = Raised([&] { DEC_RoundPrecision(&x, &p, c.direction); });
    EXPECT_EQ(code, 0u) << c.value;
    EXPECT_TRUE(Same(x, D(c.result))) << c.value << " " << c.direction << ": " << S(x);
  }
  Decimal x = D("1.2345e+1"), p = D("5e-2"), zero = DEC_Zero;
  // Both refused calls must leave x as it was, which is checked once after them.
  EXPECT_EQ(Raised([&] { DEC_RoundPrecision(&x, &p, 2); }), DEC_ERR_DIRECTION);
  EXPECT_EQ(Raised([&] { DEC_RoundPrecision(&x, &zero, 0); }), DEC_ERR_DIVISION_BY_ZERO);
  EXPECT_EQ(S(x), "1.2345e+1");

  // The default precision is the language's text, read with the current
  // separators; without it the call fails.
  static const char* precisionText;
  // The lookup is shared by the whole process, so it is saved here and put back at the end. The
  // checks in between use EXPECT, which does not leave the test early and skip that.
  TypTextFn saved = TYP_TextLookup;
  // A lambda without captures is needed for the function pointer, which is why the text is passed
  // through a static variable. Other text numbers still go to the built-in lookup.
  TYP_TextLookup = [](char* buffer, u32 size, u32 id) -> u32 {
    if (id != DEC_TEXT_PRECISION || !precisionText) return TYP_BuiltinText(buffer, size, id);
    std::snprintf(buffer, size, "%s", precisionText);
    return static_cast<u32>(std::strlen(buffer));
  };
  char dsep, tsep;
  DEC_CurrentSeparators(&dsep, &tsep);
  // Built with the current decimal separator, so the test does not depend on which one is set.
  // 12.345 / 0.25 is 49.38, and 49 x 0.25 = 12.25.
  std::string text = std::string("0") + dsep + "25";
  precisionText = text.c_str();
  x = D("1.2345e+1");
  EXPECT_EQ(Raised([&] { DEC_RoundPrecision(&x, nullptr, 0); }), 0u);
  EXPECT_EQ(S(x), "1.225e+1");
  precisionText = "";
  EXPECT_EQ(Raised([&] { DEC_RoundPrecision(&x, nullptr, 0); }), ERR_TEXT_NO_TEXT);
  // The pointer is cleared before the local string it pointed to goes out of scope.
  precisionText = nullptr;
  TYP_TextLookup = saved;
}

// Power results agree with the exact value to 14 significant digits.
TEST_F(DecTest, Power) {
  // The comparison is by bytes, so the digits after the 14th must be zero: the square root of 2 is
  // expected as 1.4142135623731 and not with 18 digits.
  struct Case {
    const char* x;
    const char* y;
    const char* result;  // null: raises code
    ErrorCode code;
  } cases[] = {
      {"2e+0", "1e+1", "1.024e+3", 0},
      {"-2e+0", "3e+0", "-8e+0", 0},
      {"-2e+0", "2e+0", "4e+0", 0},
      {"0", "0", "1e+0", 0},
      {"0", "5e-1", "0", 0},
      {"0", "-1e+0", nullptr, DEC_ERR_POWER},
      {"-2e+0", "5e-1", nullptr, DEC_ERR_POWER},
      {"-2e+0", "1e+10", nullptr, DEC_ERR_OVERFLOW},  // an integer exponent beyond an Integer
      {"1e+1", "6.4e+1", nullptr, DEC_ERR_RANGE},
      {"1e+1", "6.2e+1", "1e+62", 0},
      {"1e+1", "-6.2e+1", "1e-62", 0},
      // The limits are 2^(+-3339/16), about 5.3e62 and 1.9e-63.
      {"1e+1", "6.3e+1", nullptr, DEC_ERR_RANGE},
      {"1e+1", "-6.3e+1", "0", 0},
      {"1e-1", "1e+10", "0", 0},  // far below the range: zero
      {"2e+0", "5e-1", "1.4142135623731e+0", 0},
      {"1.5e+0", "1e+1", "5.7665039062500e+1", 0},
      {"1.23456789e+8", "1e+0", "1.23456789e+8", 0},  // y = 1: x unchanged
      {"9.87654321e-1", "-1.234e+3", "4.5443245595719e+6", 0},
      {"3e+0", "-2e+0", "1.1111111111111e-1", 0},
  };
  for (const Case& c : cases) {
    Decimal x = D(c.x), y = D(c.y);
    const Decimal before = x;
    ErrorCode code = Raised([&] { DEC_Power(&x, &y); });
    if (!c.result) {
      EXPECT_EQ(code, c.code) << c.x << " ^ " << c.y;
      // A failed power leaves the base unchanged.
      EXPECT_TRUE(Same(x, before));
      continue;
    }
    ASSERT_EQ(code, 0u) << c.x << " ^ " << c.y;
    EXPECT_TRUE(Same(x, D(c.result))) << c.x << " ^ " << c.y << " = " << S(x);
  }
}

TEST_F(DecTest, EvaluatorRespectsPrecedenceAndGroups) {
  // Decimal operands are passed by address, so these variables must outlive the calls.
  Decimal half = DEC_Half, big = D("5e+9");
  EXPECT_EQ(
      DEC_EvalToInt({0x28, 0x64, 3, 0x2A, 0x64, 4, 0x2B, 0x64, 1023, 0x29, 0x2F, 0x64, 1024, 0}),
      1);
  // The operators and brackets are given by their ASCII codes. 0x64 is followed by an integer
  // operand, and DEC_EVAL_DECIMAL by the address of a Decimal. Here the product goes first: 2 + 3
  // x 4 = 14, while the brackets in the next case give 20.
  EXPECT_EQ(DEC_EvalToInt({0x64, 2, 0x2B, 0x64, 3, 0x2A, 0x64, 4, 0}), 14);
  EXPECT_EQ(DEC_EvalToInt({0x28, 0x64, 2, 0x2B, 0x64, 3, 0x29, 0x2A, 0x64, 4, 0}), 20);
  EXPECT_EQ(DEC_EvalToInt({0x64, 10, 0x2D, 0x64, 4, 0x2D, 0x64, 3, 0}), 3);  // left to right
  // Intermediate results keep their fraction: 7 / 2 = 3.5 and 3.5 x 2 = 7. Rounding to an integer
  // after the division would give 8.
  EXPECT_EQ(DEC_EvalToInt({0x64, 7, 0x2F, 0x64, 2, 0x2A, 0x64, 2, 0}), 7);
  EXPECT_EQ(DEC_EvalToInt({0x64, -5, 0x2F, 0x64, 2, 0}), -3);  // half away from zero
  EXPECT_EQ(DEC_EvalToInt({DEC_EVAL_DECIMAL, &half, 0x2B, 0x64, 1, 0}), 2);
  EXPECT_EQ(DEC_EvalToInt({0x64, 1, 0x2B}), 1);  // a missing operand reads as zero
  EXPECT_EQ(DEC_EvalToInt64({DEC_EVAL_DECIMAL, &big, 0x2A, 0x64, 3, 0}), 15000000000ll);
  // The same operand is accepted by the 64-bit variant above, but 5000000000 is more than an
  // Integer holds.
  EXPECT_EQ(Raised([&] { DEC_EvalToInt({DEC_EVAL_DECIMAL, &big, 0}); }), DEC_ERR_OVERFLOW);
  EXPECT_EQ(Raised([&] { DEC_EvalToInt({0x64, 1, 0x2F, 0x64, 0, 0}); }), DEC_ERR_DIVISION_BY_ZERO);
}

// The key flips the sign bit and stores the digits with the first pair first, so a bytewise
// comparison meets the exponent before the digits. Negative values have bytes 0 to 9 complemented,
// which reverses their order: 1 starts with C0 10, and -1 starts with 3F EF.
TEST_F(DecTest, KeyFormOrdersLikeTheValues) {
  struct Case {
    const char* value;
    const char* key;
  } cases[] = {
      {"0", "800000000000000000000000"},
      {"1e+0", "C01000000000000000000000"},
      {"-1e+0", "3FEFFFFFFFFFFFFFFFFF0000"},
      {"1.23456789012345678e+17", "D11234567890123456780000"},
  };
  for (const Case& c : cases) {
    Decimal x = D(c.value);
    DEC_ToKey(&x);
    EXPECT_EQ(Hex(x), c.key) << c.value;
    DEC_FromKey(&x);
    EXPECT_TRUE(Same(x, D(c.value))) << c.value;
  }

  // Random values of every magnitude: the bytewise order of the keys is the
  // numeric order, and every key reads back to its value.
  std::mt19937_64 rng(7);
  std::vector<Decimal> values;
  for (int i = 0; i < 3000; i++) {
    Decimal d;
    // The mantissa lies between 10^17 and 10^18 - 1, so it always has 18 digits and a leading
    // digit that is not zero.
    u64 m = 100000000000000000ull + rng() % 900000000000000000ull;
    // Clears the last nine digits of every fifth value, so that short numbers are covered as well.
    if (i % 5 == 0) m = m / 1000000000 * 1000000000;
    // Covers the stored exponents 1 to 127. Every seventh value gets one from 60 to 67, which is
    // close to 1.
    int e = 1 + static_cast<int>(rng() % 127);
    if (i % 7 == 0) e = 60 + static_cast<int>(rng() % 8);
    // Every 97th value has a zero mantissa and is packed with whatever sign and exponent were
    // drawn.
    DEC_Pack(&d, rng() & 1, e, i % 97 == 0 ? 0 : m);
    values.push_back(d);
  }
  std::vector<Decimal> keys = values;
  for (Decimal& k : keys) DEC_ToKey(&k);
  // Each value is compared with its successor. Writing the bound as i + 1 avoids an unsigned
  // underflow if the vector were empty.
  for (size_t i = 0; i + 1 < values.size(); i++) {
    int byValue = DEC_Compare(&values[i], &values[i + 1]);
    int byKey = std::memcmp(keys[i].b, keys[i + 1].b, 12);
    // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1 before the
    // comparison.
    byKey = byKey < 0 ? -1 : byKey > 0 ? 1 : 0;
    ASSERT_EQ(byValue, byKey) << S(values[i]) << " vs " << S(values[i + 1]);
    Decimal back = keys[i];
    DEC_FromKey(&back);
    ASSERT_TRUE(Same(back, values[i])) << S(values[i]);
  }
}

TEST_F(DecTest, CompareAndSign) {
  const char* ordered[] = {"-9.99999999999999999e+63",
                           "-1e+0",
                           "-9.99999999999999999e-1",
                           "-1e-63",
                           "0",
                           "1e-63",
                           "1e-1",
                           "1.00000000000000001e+0",
                           "9e+0",
                           "1e+1",
                           "9.99999999999999999e+63"};
  // The list is in ascending order, so the index alone gives the expected result for each pair,
  // including a value with itself.
  for (size_t i = 0; i < std::size(ordered); i++) {
    for (size_t j = 0; j < std::size(ordered); j++) {
      Decimal a = D(ordered[i]), b = D(ordered[j]);
      EXPECT_EQ(DEC_Compare(&a, &b), i < j ? -1 : i > j ? 1 : 0) << ordered[i] << " " << ordered[j];
    }
    Decimal a = D(ordered[i]);
    // Zero stands at index 4 with the negative values before it. Adding a value below zero means
    // adjusting this number.
    EXPECT_EQ(DEC_Sign(&a), i < 4 ? -1 : i == 4 ? 0 : 1);
  }
}

}  // namespace
