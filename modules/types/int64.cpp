// int64.cpp: checked 64-bit integer operations on the compiler's 64-bit
// integers; every overflow is found with the compiler's overflow builtins (or
// an explicit range test) and reported as a null result.
#include "types/int64.h"

#include "rt/str.h"

namespace rt {

namespace {

// The checked operations reach this store only after their test has passed, so a null result
// leaves the operand as it was. Both operands are read before the store, so a and b may be the
// same object: I64_Add(a, a) doubles a.
Int64* storeSigned(Int64* a, i64 v) {
  *a = I64_Make(v);
  return a;
}
Int64* storeUnsigned(Int64* a, u64 v) {
  *a = U64_Make(v);
  return a;
}

}  // namespace

// ---- signed --------------------------------------------------------------------

Int64* I64_Add(Int64* a, const Int64* b) {
  i64 r;
  if (__builtin_add_overflow(I64_Value(a), I64_Value(b), &r)) return nullptr;
  return storeSigned(a, r);
}

Int64* I64_AddInt(Int64* a, i32 n) {
  const Int64 b = I64_Make(n);
  return I64_Add(a, &b);
}

Int64* I64_Subtract(Int64* a, const Int64* b) {
  i64 r;
  if (__builtin_sub_overflow(I64_Value(a), I64_Value(b), &r)) return nullptr;
  return storeSigned(a, r);
}

Int64* I64_SubtractInt(Int64* a, i32 n) {
  // The subtraction of the 64-bit -n, so n = -2^31 is handled.
  const Int64 b = I64_Make(-static_cast<i64>(n));
  return I64_Add(a, &b);
}

Int64* I64_Multiply(Int64* a, const Int64* b) {
  i64 r;
  if (__builtin_mul_overflow(I64_Value(a), I64_Value(b), &r)) return nullptr;
  return storeSigned(a, r);
}

Int64* I64_MultiplyInts(Int64* out, i32 x, i32 y) {
  // Widening both factors first makes a test needless: the largest product, -2^31 x -2^31 = 2^62,
  // fits, so the result is never null.
  return storeSigned(out, static_cast<i64>(x) * static_cast<i64>(y));
}

Int64* I64_Divide(Int64* a, const Int64* b, Int64* remainder) {
  const i64 x = I64_Value(a), y = I64_Value(b);
  // Both cases are undefined for the C++ operators and must be caught before x % y runs. The
  // quotient of the second would be 2^63, one above the largest i64.
  if (y == 0 || (x == INT64_MIN && y == -1)) return nullptr;
  // x and y are copies, so remainder may point at b. If it points at a, the quotient stored last
  // wins. For -7 / 2 this stores -1 here and -3 in a.
  if (remainder) storeSigned(remainder, x % y);
  return storeSigned(a, x / y);
}

Int64* I64_Negate(Int64* a) {
  const i64 v = I64_Value(a);
  if (v == INT64_MIN) return nullptr;
  return storeSigned(a, -v);
}

// Unsigned subtraction wraps modulo 2^64, so this form has no failing case: -2^63 gives itself.
Int64* I64_NegateWrap(Int64* a) { return storeUnsigned(a, 0 - U64_Value(a)); }

int I64_Sign(const Int64* a) {
  const i64 v = I64_Value(a);
  return v < 0 ? -1 : v > 0 ? 1 : 0;
}

int I64_IsNegative(const Int64* a) { return (a->high & 0x80000000u) ? 1 : 0; }

int I64_SignOfInt(i32 v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

int I64_Compare(const Int64* a, const Int64* b) {
  const i64 x = I64_Value(a), y = I64_Value(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

i32 I64_ToInt(const Int64* a) {
  const i64 v = I64_Value(a);
  if (v < INT32_MIN || v > INT32_MAX) return INT32_MIN;
  return static_cast<i32>(v);
}

Int64* I64_FromInt(Int64* out, i32 v) { return storeSigned(out, v); }
Int64* I64_FromUInt(Int64* out, u32 v) { return storeUnsigned(out, v); }

// The shift is unsigned and the cast drops the upper bits, so 2^42 gives 0 and -1024 gives
// 0xFFFFFFFF.
u32 I64_ToKb(const Int64* a) { return static_cast<u32>(U64_Value(a) >> 10); }

// The magnitude is at most 2^31 x 2^10 = 2^41, so no overflow test is needed.
Int64* I64_FromKb(Int64* out, i32 kb) { return storeSigned(out, static_cast<i64>(kb) * 1024); }

u32 I64_Ratio(const Int64* a, const Int64* b, u32 scale) {
  // Read as unsigned, a negative value would be huge: -1 over 100 would give the full scale
  // instead of 0.
  if (I64_IsNegative(a) || I64_IsNegative(b)) return 0;
  return U64_RatioClamped(a, b, scale);
}

u32 I64_RatioOfKb(const Int64* a, i32 kb) {
  Int64 b;
  I64_FromKb(&b, kb);
  // The result is in hundredths of a percent: a = 512 with kb = 1 gives 512 x 10000 / 1024 = 5000.
  return I64_Ratio(a, &b, 10000);
}

u32 I64_ToText(char* buffer, const Int64* a, char separator) {
  if (!I64_IsNegative(a)) return U64_ToText(buffer, a, separator);
  const Int64 m = U64_Make(0 - U64_Value(a));  // the magnitude, -2^63 included
  buffer[0] = '-';
  return 1 + U64_ToText(buffer + 1, &m, separator);
}

// ---- unsigned ---------------------------------------------------------------------

Int64* U64_Add(Int64* a, const Int64* b) {
  u64 r;
  if (__builtin_add_overflow(U64_Value(a), U64_Value(b), &r)) return nullptr;
  return storeUnsigned(a, r);
}

Int64* U64_Subtract(Int64* a, const Int64* b) {
  u64 r;
  if (__builtin_sub_overflow(U64_Value(a), U64_Value(b), &r)) return nullptr;
  return storeUnsigned(a, r);
}

Int64* U64_Multiply(Int64* a, const Int64* b) {
  u64 r;
  if (__builtin_mul_overflow(U64_Value(a), U64_Value(b), &r)) return nullptr;
  return storeUnsigned(a, r);
}

Int64* U64_DivMod(Int64* a, const Int64* b, Int64* remainder) {
  const u64 x = U64_Value(a), y = U64_Value(b);
  if (y == 0) return nullptr;
  if (remainder) storeUnsigned(remainder, x % y);
  return storeUnsigned(a, x / y);
}

// Values with the top bit set rank highest here: the words of -1 compare above 1, the reverse of
// I64_Compare.
int I64_CompareUnsigned(const Int64* a, const Int64* b) {
  const u64 x = U64_Value(a), y = U64_Value(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

u32 U64_ToText(char* buffer, const Int64* a, char separator) {
  const u64 v = U64_Value(a);
  // Below 10^9 the value fits in 32 bits, which ends the recursion.
  if (v < 1000000000u)
    return static_cast<u32>(STR_UIntToText(buffer, static_cast<u32>(v), separator));
  // The part above 10^9 first, then nine digits in three groups of three.
  const Int64 top = U64_Make(v / 1000000000u);
  // At most two levels deep: 2^64 - 1 leaves 18446744073, which leaves 18. n then counts the
  // characters already written.
  u32 n = U64_ToText(buffer, &top, separator);
  u32 low = static_cast<u32>(v % 1000000000u);
  char digits[9];
  // Filling from the right keeps the zeros inside the number: 1000000007 splits into 1 and
  // 000000007, giving "1,000,000,007" with a comma.
  for (int k = 8; k >= 0; k--) {
    digits[k] = static_cast<char>('0' + low % 10);
    low /= 10;
  }
  for (int k = 0; k < 9; k++) {
    if (k % 3 == 0 && separator) buffer[n++] = separator;
    buffer[n++] = digits[k];
  }
  buffer[n] = 0;
  return n;
}

int U64_FromText(Int64* out, const char* digits, u32 length) {
  if (!digits) return 0;
  if (length == 0) {
    while (digits[length]) length++;
  }
  if (length == 0) return 0;
  u64 v = 0;
  for (u32 i = 0; i < length; i++) {
    const char c = digits[i];
    if (c < '0' || c > '9') return 0;
    // Both steps are tested because either can overflow. 18446744073709551615 is accepted; with a
    // last digit of 6 the product still fits and the addition fails.
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<u64>(c - '0'), &v)) {
      return 0;
    }
  }
  *out = U64_Make(v);
  return 1;
}

u32 U64_RatioClamped(const Int64* a, const Int64* b, u32 scale) {
  const u64 x = U64_Value(a), y = U64_Value(b);
  // This also takes every case of y = 0, so the division below has y > x and its result cannot
  // exceed scale.
  if (x >= y) return x == 0 ? 0 : scale;
  // The product can need 96 bits, hence the 128-bit intermediate.
  return static_cast<u32>(static_cast<unsigned __int128>(x) * scale / y);
}

}  // namespace rt
