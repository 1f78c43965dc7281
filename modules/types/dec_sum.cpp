// dec_sum.cpp: DecimalSum arithmetic on base-10^9 limbs with negatives in
// complement form, and the conversions to and from Decimal.
#include "types/dec_sum.h"

namespace rt {

namespace {

constexpr u32 kBase = 1000000000u;    // 10^9
constexpr u32 kHighNegative = kBase;  // high of 10^9 or more: negative

bool isNegative(const DecimalSum* s) { return s->high >= kHighNegative; }

using u128 = unsigned __int128;

}  // namespace

ErrorCode DEC_SumValidate(const DecimalSum* s) {
  if (s->low >= kBase || s->mid >= kBase || s->high >= 2 * kBase) return DEC_SUM_ERR_LIMB;
  return 0;
}

DecimalSum* DEC_SumNegate(DecimalSum* s) {
  u32 low = kBase - s->low;
  u32 mid = (kBase - 1) - s->mid;
  u32 high = (2 * kBase - 1) - s->high;
  if (low == kBase) {
    low = 0;
    mid++;
    if (mid == kBase) {
      mid = 0;
      high = 2 * kBase - s->high;
      if (high == 2 * kBase) high = 0;  // zero stays zero
    }
  }
  s->low = low;
  s->mid = mid;
  s->high = high;
  return s;
}

ErrorCode DEC_SumAdd(DecimalSum* a, const DecimalSum* b) {
  const bool aNeg = isNegative(a), bNeg = isNegative(b);
  u32 low = a->low + b->low, carry = 0;
  if (low >= kBase) {
    low -= kBase;
    carry = 1;
  }
  u32 mid = a->mid + b->mid + carry;
  carry = 0;
  if (mid >= kBase) {
    mid -= kBase;
    carry = 1;
  }
  // At most 2 x (2 x 10^9 - 1) + 1: fits 32 bits.
  u32 high = a->high + b->high + carry;
  ErrorCode rc = 0;
  if (high >= 2 * kBase) {
    const u32 unwrapped = high;
    high -= 2 * kBase;
    if ((unwrapped == 3 * kBase && mid == 0 && low == 0) ||
        (unwrapped < 3 * kBase && aNeg && bNeg)) {
      rc = DEC_SUM_ERR_OVERFLOW;
    }
  } else if (high >= kBase) {
    if (!aNeg && !bNeg) rc = DEC_SUM_ERR_OVERFLOW;
  }
  a->low = low;
  a->mid = mid;
  a->high = high;
  return rc;
}

ErrorCode DEC_SumSubtract(DecimalSum* a, const DecimalSum* b) {
  DecimalSum nb = *b;
  DEC_SumNegate(&nb);
  return DEC_SumAdd(a, &nb);
}

int DEC_SumCompare(const DecimalSum* a, const DecimalSum* b) {
  if (a->high == b->high) {
    if (a->mid != b->mid) return a->mid < b->mid ? -1 : 1;
    if (a->low != b->low) return a->low < b->low ? -1 : 1;
    return 0;
  }
  const bool aNeg = isNegative(a), bNeg = isNegative(b);
  if (aNeg != bNeg) return aNeg ? -1 : 1;
  return a->high < b->high ? -1 : 1;
}

ErrorCode DEC_SumFromDecimal(DecimalSum* out, const Decimal* d) {
  const DecParts p = DEC_Unpack(d);
  // k: digits of |d| x 10^10 before the point.
  const int k = p.exponent - 53;
  if (p.mantissa == 0 || k <= 0) {
    *out = DecimalSum{0, 0, 0};
    return 0;
  }
  if (k >= 28) return DEC_SUM_ERR_OVERFLOW;
  // N = floor(|d| x 10^10) = floor(M x 10^(k - 18)).
  u128 n = p.mantissa;
  if (k >= 18) {
    for (int i = 18; i < k; i++) n *= 10;
  } else {
    for (int i = k; i < 18; i++) n /= 10;
  }
  DecimalSum s{static_cast<u32>(n % kBase), static_cast<u32>(n / kBase % kBase),
               static_cast<u32>(n / kBase / kBase)};
  if (p.negative) DEC_SumNegate(&s);
  *out = s;
  return 0;
}

ErrorCode DEC_SumToDecimal(Decimal* out, const DecimalSum* s) {
  DecimalSum m = *s;
  const bool negative = isNegative(&m);
  if (negative) DEC_SumNegate(&m);
  const u128 n = (static_cast<u128>(m.high) * kBase + m.mid) * kBase + m.low;
  if (n == 0) {
    *out = DEC_Zero;
    return 0;
  }
  // The first 18 of the (at most 27) digits; the rest are cut off. The value
  // is N x 10^-10, so the exponent is 53 + the number of digits of N.
  int digits = 0;
  for (u128 t = n; t; t /= 10) digits++;
  u128 top = n;
  for (int i = digits; i > 18; i--) top /= 10;
  u64 mant = static_cast<u64>(top);
  for (int i = digits; i < 18; i++) mant *= 10;
  DEC_Pack(out, negative, 53 + digits, mant);
  return 0;
}

}  // namespace rt
