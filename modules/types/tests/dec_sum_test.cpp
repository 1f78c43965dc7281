// Tests of DecimalSum: conversions from and to Decimal, negation, addition
// with its overflow rules at the wrap, comparison and limb validation.
#include <random>

#include "types/dec_sum.h"
#include "dec_test_util.h"

using namespace rt;
using dectest::D;
using dectest::S;
using dectest::Same;

namespace {

// Compares the limbs themselves, so two sums are equal here only when they are stored alike.
bool Eq(const DecimalSum& a, const DecimalSum& b) {
  return a.low == b.low && a.mid == b.mid && a.high == b.high;
}

// A sum counts units of 10^-10 in limbs of nine digits, so 1 is 10^10 units, or {0, 10, 0}. A
// negative value is held as its complement to 2 x 10^27. For example, 1.23456789012345678e+8 is
// 1234567890123456780 units, which split into low 123456780, mid 234567890 and high 1.
TEST(DecSum, FromDecimal) {
  struct Case {
    const char* value;
    DecimalSum sum;
    ErrorCode code;
  } cases[] = {
      {"0", {0, 0, 0}, 0},
      {"1e+0", {0, 10, 0}, 0},
      {"-1e+0", {0, 999999990, 1999999999}, 0},
      {"1e-11", {0, 0, 0}, 0},  // below 10^-10: cut off
      {"1e-10", {1, 0, 0}, 0},
      {"1.23456789e-2", {123456789, 0, 0}, 0},
      {"1.5e-10", {1, 0, 0}, 0},
      {"9.9999999999999999e+16", {0, 999999990, 999999999}, 0},
      {"1.23456789012345678e+8", {123456780, 234567890, 1}, 0},
      {"1e+17", {0, 0, 0}, DEC_SUM_ERR_OVERFLOW},
      {"-1e+17", {0, 0, 0}, DEC_SUM_ERR_OVERFLOW},
      {"9.99999999999999999e+63", {0, 0, 0}, DEC_SUM_ERR_OVERFLOW},
  };
  for (const Case& c : cases) {
    Decimal d = D(c.value);
    // No case expects {7, 7, 7}, so a missing write shows on success and a stray write shows on
    // error.
    DecimalSum s{7, 7, 7};
    EXPECT_EQ(DEC_SumFromDecimal(&s, &d), c.code) << c.value;
    if (c.code) {
      EXPECT_TRUE(Eq(s, DecimalSum{7, 7, 7})) << c.value;  // unchanged
    } else {
      EXPECT_TRUE(Eq(s, c.sum)) << c.value << ": " << s.low << " " << s.mid << " " << s.high;
      EXPECT_EQ(DEC_SumValidate(&s), 0u);
    }
  }
}

TEST(DecSum, ToDecimalCutsAfterEighteenDigits) {
  struct Case {
    DecimalSum sum;
    const char* value;
  } cases[] = {
      {{0, 0, 0}, "0"},
      {{0, 10, 0}, "1e+0"},
      {{0, 999999990, 1999999999}, "-1e+0"},
      {{5, 0, 1}, "1e+8"},  // 10^8 + 5 x 10^-10: 19 digits, the last cut
      {{1, 0, 0}, "1e-10"},
      {{999999999, 999999999, 999999999}, "9.99999999999999999e+16"},
      {{0, 0, 1000000000}, "-1e+17"},  // the complement of 10^27, not made by additions
  };
  for (const Case& c : cases) {
    // Starting from one makes the zero case prove that zero is really written.
    Decimal d = DEC_One;
    EXPECT_EQ(DEC_SumToDecimal(&d, &c.sum), 0u);
    EXPECT_TRUE(Same(d, D(c.value))) << c.value << ": " << S(d);
    EXPECT_EQ(DEC_Validate(&d), 0u);
  }
  Decimal d;
  DecimalSum s{5, 0, 1};
  DEC_SumToDecimal(&d, &s);
  // Byte 0 holds the exponent plus 64, so 10^8 gives 64 + 8 = 72.
  EXPECT_EQ(d.b[0], 72);
}

TEST(DecSum, AddAndOverflowAtTheWrap) {
  const DecimalSum one{0, 10, 0};
  DecimalSum minusOne = one;
  DEC_SumNegate(&minusOne);
  EXPECT_TRUE(Eq(minusOne, DecimalSum{0, 999999990, 1999999999}));
  const DecimalSum max{999999999, 999999999, 999999999};
  // The largest sum is 10^27 - 1 units. Its negation is 2 x 10^27 - (10^27 - 1) = 10^27 + 1, hence
  // {1, 0, 1000000000}.
  DecimalSum min = max;
  DEC_SumNegate(&min);
  EXPECT_TRUE(Eq(min, DecimalSum{1, 0, 1000000000}));

  // Unlike the conversion from Decimal, an overflowing addition still stores the wrapped limbs.
  // Adding max and one gives 10^27 + 9999999999 units, stored as {999999999, 9, 1000000000}
  // together with the error code.
  struct Case {
    DecimalSum a, b, result;
    ErrorCode code;
  } cases[] = {
      {one, minusOne, {0, 0, 0}, 0},
      {minusOne, minusOne, {0, 999999980, 1999999999}, 0},
      {max, {1, 0, 0}, {0, 0, 1000000000}, DEC_SUM_ERR_OVERFLOW},  // never the complement of 10^27
      {max, one, {999999999, 9, 1000000000}, DEC_SUM_ERR_OVERFLOW},
      {min, {999999999, 999999999, 1999999999}, {0, 0, 1000000000}, DEC_SUM_ERR_OVERFLOW},
      {min, minusOne, {1, 999999990, 999999999}, DEC_SUM_ERR_OVERFLOW},
      {min, one, {1, 10, 1000000000}, 0},
      {max, minusOne, {999999999, 999999989, 999999999}, 0},
      {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0},
      {{999999999, 999999999, 0}, {1, 0, 0}, {0, 0, 1}, 0},  // carries through both limbs
  };
  for (const Case& c : cases) {
    DecimalSum a = c.a;
    EXPECT_EQ(DEC_SumAdd(&a, &c.b), c.code);
    EXPECT_TRUE(Eq(a, c.result)) << a.low << " " << a.mid << " " << a.high;
  }

  // Random sums against exact integers (units of 10^-10).
  std::mt19937_64 rng(11);
  using i128 = __int128;
  auto toSum = [](i128 v) {
    // The modulus 2 x 10^27 does not fit a 64-bit literal, so it is multiplied up in 128 bits. For
    // v = -10^10 this gives {0, 999999990, 1999999999}, the stored form of -1.
    i128 n = v < 0 ? static_cast<i128>(2) * 1000000000000000000 * 1000000000 + v : v;
    return DecimalSum{static_cast<u32>(n % 1000000000),
                      static_cast<u32>(n / 1000000000 % 1000000000),
                      static_cast<u32>(n / 1000000000 / 1000000000)};
  };
  const i128 limit = static_cast<i128>(1000000000000000000) * 1000000000;  // 10^27
  for (int i = 0; i < 2000; i++) {
    // Each product stays below 10^18 x 10^9 = 10^27, so both operands are valid sums and only
    // their total can overflow.
    i128 x = static_cast<i128>(rng() % 1000000000000000000) * (rng() % 1000000000);
    i128 y = static_cast<i128>(rng() % 1000000000000000000) * (rng() % 1000000000);
    if (rng() & 1) x = -x;
    if (rng() & 1) y = -y;
    DecimalSum a = toSum(x), b = toSum(y);
    // Both bounds are exclusive, because 10^27 and -10^27 units would share the same limbs.
    const bool fits = x + y < limit && x + y > -limit;
    // Odd rounds add y. Even rounds negate b first and then subtract it, so both ways must arrive
    // at x + y.
    ErrorCode code = i & 1 ? DEC_SumAdd(&a, &b) : (DEC_SumNegate(&b), DEC_SumSubtract(&a, &b));
    ASSERT_EQ(code, fits ? 0u : DEC_SUM_ERR_OVERFLOW);
    if (fits) {
      ASSERT_TRUE(Eq(a, toSum(x + y)));
      // The operands are rebuilt because the calls above changed a, and in even rounds b as well.
      DecimalSum ex = toSum(x), ey = toSum(y);
      ASSERT_EQ(DEC_SumCompare(&ex, &ey), x < y ? -1 : x > y ? 1 : 0);
    }
  }
}

// The limbs of a negative sum are larger than those of a positive one, so the signs must decide
// first. Between equal signs the limb order is the numeric order: the mid limb of -2 is 999999980,
// below the 999999990 of -1.
TEST(DecSum, CompareAndValidate) {
  const DecimalSum one{0, 10, 0}, minusOne{0, 999999990, 1999999999}, zero{0, 0, 0};
  const DecimalSum minusTwo{0, 999999980, 1999999999};
  EXPECT_EQ(DEC_SumCompare(&minusOne, &one), -1);
  EXPECT_EQ(DEC_SumCompare(&one, &minusOne), 1);
  EXPECT_EQ(DEC_SumCompare(&zero, &minusOne), 1);
  EXPECT_EQ(DEC_SumCompare(&minusTwo, &minusOne), -1);
  EXPECT_EQ(DEC_SumCompare(&one, &one), 0);

  // Low and mid must stay below 10^9 and high below 2 x 10^9. The last row is the largest valid
  // image, which stands for minus one unit.
  struct Case {
    DecimalSum s;
    ErrorCode code;
  } cases[] = {
      {{1000000000, 0, 0}, DEC_SUM_ERR_LIMB},
      {{0, 1000000000, 0}, DEC_SUM_ERR_LIMB},
      {{0, 0, 2000000000}, DEC_SUM_ERR_LIMB},
      {{999999999, 999999999, 1999999999}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DEC_SumValidate(&c.s), c.code);
}

}  // namespace
