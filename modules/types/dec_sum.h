// dec_sum.h: fixed-point accumulators for sums of Decimal fields.
//
// A DecimalSum holds 27 decimal digits with 10 decimals in three 32-bit limbs
// of nine digits each, N = high x 10^18 + mid x 10^9 + low:
//   low, mid 0..999999999, high 0..1999999999;
//   high below 10^9: the value is N / 10^10 (1.0 is {0, 10, 0});
//   high of 10^9 or more: the value is negative, -(2 x 10^27 - N) / 10^10
//   (the complement to 2 x 10^27).
// Zero is {0, 0, 0}; additions never produce {0, 0, 10^9}. Magnitudes lie
// below 10^17. The sum totals of SumIndex keys are kept in this form, so the
// layout (three little-endian u32, low first) is exact.
//
// The operations return their codes (module DEC_SUM_MODULE 0x12); none raises.
#pragma once

#include "types/dec.h"
#include "rt/rt_base.h"

namespace rt {

struct DecimalSum {
  u32 low;
  u32 mid;
  u32 high;
};
static_assert(sizeof(DecimalSum) == 12);

constexpr ErrorCode DEC_SUM_ERR_OVERFLOW = 0x1120001;
constexpr ErrorCode DEC_SUM_ERR_LIMB = 0x1120002;

// DEC_SUM_ERR_LIMB when low or mid is 10^9 or more or high 2 x 10^9 or more.
ErrorCode DEC_SumValidate(const DecimalSum* s);
DecimalSum* DEC_SumNegate(DecimalSum* s);
// a += b; 0 or DEC_SUM_ERR_OVERFLOW (the limbs then hold the wrapped result).
ErrorCode DEC_SumAdd(DecimalSum* a, const DecimalSum* b);
// a -= b, as the addition of a negated copy of b.
ErrorCode DEC_SumSubtract(DecimalSum* a, const DecimalSum* b);
int DEC_SumCompare(const DecimalSum* a, const DecimalSum* b);
// Digits below 10^-10 are cut off; DEC_SUM_ERR_OVERFLOW for 10^17 or more in
// magnitude (*out then unchanged).
ErrorCode DEC_SumFromDecimal(DecimalSum* out, const Decimal* d);
// The first 18 digits (the rest cut off); always 0.
ErrorCode DEC_SumToDecimal(Decimal* out, const DecimalSum* s);

}  // namespace rt
