// int64.h: checked 64-bit integers carried as two 32-bit words.
//
// The runtime keeps 64-bit counts and sizes (record counts, table sizes in
// bytes, file sizes) as an Int64: the low word first, then the high word
// (signed for signed values, unsigned for unsigned ones), which is the
// little-endian byte form of the 64-bit number. The operations that can
// overflow work in place on their first operand and return it, or null when
// the true result does not fit; they never wrap silently. A null result says
// nothing about the operand's contents unless stated.
#pragma once

#include <cstring>

#include "rt/rt_base.h"

namespace rt {

struct Int64 {
  u32 low;
  u32 high;  // as i32 for signed values
};
static_assert(sizeof(Int64) == 8 && alignof(Int64) == 4);

// The value of the words and back.
inline i64 I64_Value(const Int64* a) {
  return static_cast<i64>(static_cast<u64>(a->high) << 32 | a->low);
}
inline u64 U64_Value(const Int64* a) { return static_cast<u64>(a->high) << 32 | a->low; }
inline Int64 I64_Make(i64 v) {
  return Int64{static_cast<u32>(static_cast<u64>(v)), static_cast<u32>(static_cast<u64>(v) >> 32)};
}
inline Int64 U64_Make(u64 v) { return Int64{static_cast<u32>(v), static_cast<u32>(v >> 32)}; }

// Longest text of I64_ToText and U64_ToText with separators, terminator included.
constexpr u32 I64_TEXT_SIZE = 28;

// ---- signed --------------------------------------------------------------------

Int64* I64_Add(Int64* a, const Int64* b);
Int64* I64_AddInt(Int64* a, i32 n);
Int64* I64_Subtract(Int64* a, const Int64* b);
Int64* I64_SubtractInt(Int64* a, i32 n);
// The product of the magnitudes with the sign of the result (-2^63 is a
// valid product).
Int64* I64_Multiply(Int64* a, const Int64* b);
Int64* I64_MultiplyInts(Int64* out, i32 x, i32 y);
// Truncates toward zero; the remainder takes the dividend's sign. Null for
// b = 0 and for -2^63 / -1 (a and remainder then unchanged).
Int64* I64_Divide(Int64* a, const Int64* b, Int64* remainder);
// Null for -2^63 (a unchanged).
Int64* I64_Negate(Int64* a);
Int64* I64_NegateWrap(Int64* a);
int I64_Sign(const Int64* a);
int I64_IsNegative(const Int64* a);
int I64_SignOfInt(i32 v);
int I64_Compare(const Int64* a, const Int64* b);
// The value as i32 when it fits, else 0x80000000 (which is also -2^31).
i32 I64_ToInt(const Int64* a);
Int64* I64_FromInt(Int64* out, i32 v);
Int64* I64_FromUInt(Int64* out, u32 v);
// Bits 10..41 of a (a / 1024 for values below 2^42).
u32 I64_ToKb(const Int64* a);
Int64* I64_FromKb(Int64* out, i32 kb);
// U64_RatioClamped(a, b, scale); 0 when a or b is negative.
u32 I64_Ratio(const Int64* a, const Int64* b, u32 scale);
// I64_Ratio(a, kb x 1024, 10000).
u32 I64_RatioOfKb(const Int64* a, i32 kb);
// "-" and the magnitude for negative values; returns the length. The buffer
// holds I64_TEXT_SIZE bytes.
u32 I64_ToText(char* buffer, const Int64* a, char separator);

// ---- unsigned ---------------------------------------------------------------------

Int64* U64_Add(Int64* a, const Int64* b);
Int64* U64_Subtract(Int64* a, const Int64* b);  // null when b > a
Int64* U64_Multiply(Int64* a, const Int64* b);
// Null for b = 0 (a and remainder then unchanged).
Int64* U64_DivMod(Int64* a, const Int64* b, Int64* remainder);
int I64_CompareUnsigned(const Int64* a, const Int64* b);
// Decimal text with the separator (0 for none) between groups of three
// digits; returns the length. The buffer holds I64_TEXT_SIZE bytes.
u32 U64_ToText(char* buffer, const Int64* a, char separator);
// Reads the decimal digits (length 0: up to the terminator). Non-zero on
// success; 0 when the value does not fit, and for a text that is empty or
// holds anything but digits (*out then unchanged).
int U64_FromText(Int64* out, const char* digits, u32 length);
// a x scale / b limited to scale (0 for 0 / 0, scale for a > 0 over b = 0).
u32 U64_RatioClamped(const Int64* a, const Int64* b, u32 scale);

}  // namespace rt
