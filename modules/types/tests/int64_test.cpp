// Tests of the checked 64-bit integers: every operation over a table of edge
// values, overflow reported as a null result instead of a wrapped value,
// division signs, text in both directions and the clamped ratios.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "types/int64.h"

using namespace rt;

namespace {

// The range is lopsided: kMin has no positive counterpart, so negating it, multiplying it by -1 or
// dividing it by -1 would need kMax + 1.
constexpr i64 kMax = INT64_MAX;
constexpr i64 kMin = INT64_MIN;

TEST(Int64, LayoutIsLittleEndianLowWordFirst) {
  // The value -2 is 0xFFFFFFFFFFFFFFFE, which splits into the two words below. The memcpy then
  // reads the struct's raw bytes as a native i64, so the order of the fields in memory matters as
  // well as their contents.
  Int64 a = I64_Make(-2);
  EXPECT_EQ(a.low, 0xFFFFFFFEu);
  EXPECT_EQ(a.high, 0xFFFFFFFFu);
  i64 v;
  std::memcpy(&v, &a, 8);
  EXPECT_EQ(v, -2);
  Int64 b = U64_Make(0x0123456789ABCDEFull);
  EXPECT_EQ(b.low, 0x89ABCDEFu);
  EXPECT_EQ(b.high, 0x01234567u);
}

// One signed binary operation over edge values: the result, or overflow.
enum class Op { Add, Sub, Mul, Div };
// When fits is false the call must return null, and result and remainder are not looked at. The
// remainder is compared for Div rows alone.
struct SignedCase {
  Op op;
  i64 a, b;
  bool fits;
  i64 result, remainder;
};

TEST(Int64, SignedOperationsReportOverflow) {
  // Rows sit on both sides of a limit. 3037000499 squared is 9223372030926249001 and fits, while
  // 3037000500 squared is 9223372037000250000 and passes kMax. A product of -2^63 fits but +2^63
  // does not. Division truncates toward zero and the remainder takes the sign of the dividend: -7
  // / 2 gives -3 and -1.
  const SignedCase cases[] = {
      {Op::Add, kMax, 1, false, 0, 0},
      {Op::Add, kMin, -1, false, 0, 0},
      {Op::Add, -1, 1, true, 0, 0},
      {Op::Add, kMax, kMin, true, -1, 0},
      {Op::Add, kMin, kMin, false, 0, 0},
      {Op::Add, 0xFFFFFFFFll, 1, true, 0x100000000ll, 0},  // carry into the high word
      {Op::Sub, 0, kMin, false, 0, 0},
      {Op::Sub, -1, kMin, true, kMax, 0},
      {Op::Sub, kMin, 1, false, 0, 0},
      {Op::Sub, kMax, -1, false, 0, 0},
      {Op::Sub, 0x100000000ll, 1, true, 0xFFFFFFFFll, 0},  // borrow from the high word
      {Op::Mul, -(1ll << 32), 1ll << 31, true, kMin, 0},
      {Op::Mul, 1ll << 32, 1ll << 31, false, 0, 0},
      {Op::Mul, kMin, -1, false, 0, 0},
      {Op::Mul, kMin, 1, true, kMin, 0},
      {Op::Mul, 3037000499ll, 3037000499ll, true, 9223372030926249001ll, 0},
      {Op::Mul, 3037000500ll, 3037000500ll, false, 0, 0},
      {Op::Mul, -1, -1, true, 1, 0},
      {Op::Div, -7, 2, true, -3, -1},
      {Op::Div, 7, -2, true, -3, 1},
      {Op::Div, -7, -2, true, 3, -1},
      {Op::Div, 7, 0, false, 0, 0},
      {Op::Div, kMin, -1, false, 0, 0},
      {Op::Div, kMin, 1, true, kMin, 0},
      {Op::Div, kMax, 1ll << 32, true, 0x7FFFFFFF, 0xFFFFFFFF},
  };
  for (const SignedCase& c : cases) {
    // The remainder starts at 99, which no row expects, so a division that left it unwritten would
    // fail.
    Int64 a = I64_Make(c.a), b = I64_Make(c.b), rem = I64_Make(99);
    Int64* r = nullptr;
    switch (c.op) {
      case Op::Add:
        r = I64_Add(&a, &b);
        break;
      case Op::Sub:
        r = I64_Subtract(&a, &b);
        break;
      case Op::Mul:
        r = I64_Multiply(&a, &b);
        break;
      case Op::Div:
        r = I64_Divide(&a, &b, &rem);
        break;
    }
    // The trace prints the operands from the table because a is overwritten by the operation. The
    // operation appears as its enum number, Add being 0.
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.op) << " " << c.a << " " << c.b);
    if (!c.fits) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    // Success returns the left operand itself: the result replaces a in place.
    ASSERT_EQ(r, &a);
    EXPECT_EQ(I64_Value(&a), c.result);
    if (c.op == Op::Div) {
      EXPECT_EQ(I64_Value(&rem), c.remainder);
    }
  }
}

TEST(Int64, SmallOperandsAndNegation) {
  Int64 a = I64_Make(kMax);
  EXPECT_EQ(I64_AddInt(&a, 1), nullptr);
  a = I64_Make(kMin);
  EXPECT_EQ(I64_AddInt(&a, -1), nullptr);
  a = I64_Make(kMin);
  EXPECT_EQ(I64_SubtractInt(&a, 1), nullptr);
  a = I64_Make(-1);
  // Here -1 - (-2^31) is 2147483647. Negating INT32_MIN within 32 bits would overflow, so an
  // implementation that adds the negated operand has to widen it first.
  ASSERT_NE(I64_SubtractInt(&a, INT32_MIN), nullptr);  // -2^31 is handled
  EXPECT_EQ(I64_Value(&a), 2147483647);
  a = I64_Make(kMax);
  EXPECT_EQ(I64_SubtractInt(&a, INT32_MIN), nullptr);

  // A product of two 32-bit factors cannot overflow 64 bits; the largest is (-2^31) squared, 2^62.
  // The old content of a plays no part.
  I64_MultiplyInts(&a, INT32_MIN, INT32_MIN);
  EXPECT_EQ(I64_Value(&a), 1ll << 62);
  I64_MultiplyInts(&a, INT32_MAX, INT32_MIN);
  EXPECT_EQ(I64_Value(&a), -(1ll << 31) * 2147483647ll);

  a = I64_Make(kMin);
  EXPECT_EQ(I64_Negate(&a), nullptr);
  EXPECT_EQ(I64_Value(&a), kMin);  // unchanged
  // This relies on the failed negation above leaving kMin in a. The wrapping form returns kMin
  // again, since 2^63 wraps to the same bits.
  EXPECT_EQ(I64_Value(I64_NegateWrap(&a)), kMin);
  a = I64_Make(kMax);
  EXPECT_EQ(I64_Value(I64_Negate(&a)), -kMax);

  // The value 2^32 has a zero low word, so a sign taken from the low word alone would wrongly be
  // 0.
  struct SignCase {
    i64 v;
    int sign;
  } signs[] = {{kMin, -1}, {-1, -1}, {0, 0}, {1, 1}, {kMax, 1}, {1ll << 32, 1}};
  for (const SignCase& c : signs) {
    Int64 x = I64_Make(c.v);
    EXPECT_EQ(I64_Sign(&x), c.sign);
    EXPECT_EQ(I64_IsNegative(&x), c.sign < 0 ? 1 : 0);
  }
  EXPECT_EQ(I64_SignOfInt(INT32_MIN), -1);
  EXPECT_EQ(I64_SignOfInt(0), 0);
  EXPECT_EQ(I64_SignOfInt(5), 1);
}

TEST(Int64, ComparisonsAndConversions) {
  // Both loops run over the whole list, giving equal pairs and both orders of unequal ones.
  // 0xFFFFFFFF against 2^32 catches a comparison that lets the low word decide first. Read as
  // unsigned, -1 becomes the largest value.
  const i64 ordered[] = {kMin, -(1ll << 32), -1, 0, 1, 0xFFFFFFFFll, 1ll << 32, kMax};
  for (i64 x : ordered) {
    for (i64 y : ordered) {
      Int64 a = I64_Make(x), b = I64_Make(y);
      EXPECT_EQ(I64_Compare(&a, &b), x < y ? -1 : x > y ? 1 : 0);
      u64 ux = static_cast<u64>(x), uy = static_cast<u64>(y);
      EXPECT_EQ(I64_CompareUnsigned(&a, &b), ux < uy ? -1 : ux > uy ? 1 : 0);
    }
  }
  // INT32_MIN is at once a proper result, for -2^31, and the mark for a value that does not fit,
  // so the result alone cannot tell the two apart.
  struct ToIntCase {
    i64 v;
    i32 r;
  } toInt[] = {{0, 0},
               {2147483647, 2147483647},
               {1ll << 31, INT32_MIN},  // does not fit: 0x80000000
               {-(1ll << 31), INT32_MIN},
               {-(1ll << 31) - 1, INT32_MIN},
               {1ll << 32, INT32_MIN},
               {-1, -1}};
  for (const ToIntCase& c : toInt) {
    Int64 a = I64_Make(c.v);
    EXPECT_EQ(I64_ToInt(&a), c.r) << c.v;
  }
  Int64 a;
  EXPECT_EQ(I64_Value(I64_FromInt(&a, -5)), -5);
  EXPECT_EQ(I64_Value(I64_FromUInt(&a, 0xFFFFFFFFu)), 0xFFFFFFFFll);
  EXPECT_EQ(I64_Value(I64_FromKb(&a, -2)), -2048);
  // Shifting right by 10 drops the 5 odd bytes and leaves 2^32 + 3; keeping 32 bits of that gives
  // 3.
  a = I64_Make((1ll << 42) + 3 * 1024 + 5);
  EXPECT_EQ(I64_ToKb(&a), 3u);  // bits 10..41
  a = I64_Make(5000 * 1024);
  EXPECT_EQ(I64_ToKb(&a), 5000u);
}

TEST(Int64, UnsignedOperationsReportOverflow) {
  const u64 kUMax = UINT64_MAX;
  Int64 a = U64_Make(kUMax), one = U64_Make(1);
  EXPECT_EQ(U64_Add(&a, &one), nullptr);
  a = U64_Make(5);
  Int64 three = U64_Make(3);
  ASSERT_NE(U64_Subtract(&a, &three), nullptr);
  EXPECT_EQ(U64_Value(&a), 2u);
  a = U64_Make(3);
  Int64 five = U64_Make(5);
  // An unsigned difference below zero is reported as null too.
  EXPECT_EQ(U64_Subtract(&a, &five), nullptr);

  // 0xFFFFFFFF squared is 0xFFFFFFFE00000001 and still fits. 2^63 times 2 wraps to 0, so a result
  // that looks harmless must still be refused.
  struct MulCase {
    u64 a, b;
    bool fits;
  } muls[] = {{1ull << 32, 1ull << 31, true},
              {1ull << 32, 1ull << 32, false},
              {0xFFFFFFFFull, 0xFFFFFFFFull, true},
              {kUMax, 1, true},
              {kUMax, 2, false},
              {1ull << 63, 2, false},
              {0x1FFFF, 0x1FFFF, true},
              {0, kUMax, true}};
  for (const MulCase& c : muls) {
    Int64 x = U64_Make(c.a), y = U64_Make(c.b);
    Int64* r = U64_Multiply(&x, &y);
    EXPECT_EQ(r != nullptr, c.fits) << c.a << " x " << c.b;
    if (r) {
      EXPECT_EQ(U64_Value(&x), c.a * c.b);
    }
  }

  Int64 q = U64_Make(kUMax), d = U64_Make(10), rem;
  ASSERT_NE(U64_DivMod(&q, &d, &rem), nullptr);
  EXPECT_EQ(U64_Value(&q), kUMax / 10);
  EXPECT_EQ(U64_Value(&rem), 5u);
  Int64 zero = U64_Make(0);
  // A zero divisor gives null and leaves the dividend alone, so q still holds the quotient of the
  // call before.
  EXPECT_EQ(U64_DivMod(&q, &zero, nullptr), nullptr);
  EXPECT_EQ(U64_Value(&q), kUMax / 10);
}

TEST(Int64, Text) {
  // The value is a bit pattern: -1 with isUnsigned set prints as 2^64 - 1. A separator of 0 means
  // no grouping.
  struct Case {
    i64 v;
    bool isUnsigned;
    char sep;
    const char* text;
  } cases[] = {
      {1234567890123ll, true, '.', "1.234.567.890.123"},
      {1234567890123ll, true, 0, "1234567890123"},
      {0, true, '.', "0"},
      {999999999, true, ',', "999,999,999"},
      {1000000000, true, ',', "1,000,000,000"},
      {1000000001, true, 0, "1000000001"},
      {-1, true, '.', "18.446.744.073.709.551.615"},
      {kMin, false, '.', "-9.223.372.036.854.775.808"},
      {kMin, false, 0, "-9223372036854775808"},
      {-5, false, 0, "-5"},
      {kMax, false, 0, "9223372036854775807"},
  };
  for (const Case& c : cases) {
    char buf[I64_TEXT_SIZE];
    Int64 a = I64_Make(c.v);
    u32 n = c.isUnsigned ? U64_ToText(buf, &a, c.sep) : I64_ToText(buf, &a, c.sep);
    EXPECT_STREQ(buf, c.text);
    // The returned length leaves out the terminator.
    EXPECT_EQ(n, std::strlen(c.text));
  }

  // A length of 0 reads up to the terminator, while 5 takes just "12345" out of "12345xyz".
  // Leading zeros do not count against the range, so the number of digits alone must not decide
  // overflow.
  struct FromCase {
    const char* text;
    u32 length;
    bool ok;
    u64 v;
  } from[] = {
      {"18446744073709551615", 0, true, UINT64_MAX},
      {"18446744073709551616", 0, false, 0},
      {"99999999999999999999", 0, false, 0},
      {"000000000000000000000000042", 0, true, 42},
      {"123456789", 0, true, 123456789},
      {"1234567890", 0, true, 1234567890},
      {"12345xyz", 5, true, 12345},
      {"12a", 0, false, 0},
      {"", 0, false, 0},
      {"-1", 0, false, 0},
  };
  for (const FromCase& c : from) {
    // The 77 shows whether a refused text left the output untouched.
    Int64 out = U64_Make(77);
    int ok = U64_FromText(&out, c.text, c.length);
    EXPECT_EQ(ok != 0, c.ok) << c.text;
    EXPECT_EQ(U64_Value(&out), c.ok ? c.v : 77u) << c.text;
  }
}

TEST(Int64, Ratios) {
  // Ratios are in parts of 10000: 512 bytes of 1 KB is 5000. More than the whole is clamped to
  // 10000, a negative side gives 0, and against 0 KB a positive amount counts as full but 0 as 0.
  // In the last row 2^30 KB is 2^40 bytes, beyond 32 bits.
  struct Case {
    i64 a;
    i32 kb;
    u32 ratio;
  } cases[] = {
      {512, 1, 5000}, {2048, 1, 10000}, {1024, 1, 10000},
      {0, 1, 0},      {-5, 1, 0},       {512, -1, 0},
      {1, 0, 10000},  {0, 0, 0},        {(1ll << 40) / 3, 1 << 30, 3333},
  };
  for (const Case& c : cases) {
    Int64 a = I64_Make(c.a);
    EXPECT_EQ(I64_RatioOfKb(&a, c.kb), c.ratio) << c.a << " / " << c.kb << " KB";
  }
  // The exact ratio is just under 10000 and must be rounded down. Multiplying first by the scale
  // would overflow 64 bits.
  Int64 a = U64_Make(UINT64_MAX - 1), b = U64_Make(UINT64_MAX);
  EXPECT_EQ(U64_RatioClamped(&a, &b, 10000), 9999u);
  a = U64_Make(1ull << 62);
  b = U64_Make(UINT64_MAX);
  EXPECT_EQ(U64_RatioClamped(&a, &b, 1000000), 250000u);
  // b still holds all one bits, which the signed call reads as -1. A negative first operand must
  // give 0, not the full 100 that -1 / -1 would suggest.
  Int64 neg = I64_Make(-1);
  EXPECT_EQ(I64_Ratio(&neg, &b, 100), 0u);
}

}  // namespace
