// dec.h: the database's fixed-size decimal number.
//
// A Decimal holds 18 significant decimal digits and a decimal exponent in 12
// bytes of packed BCD; every Decimal field of a table is stored in this form,
// so the layout is byte-exact:
//
//   byte 0      bit 7 the sign (1 = negative), bits 0-6 the exponent e (1..127)
//   bytes 1..9  digits d1..d18, most significant first from the top: the high
//               nibble of byte 9 is d1, its low nibble d2, ..., the low nibble
//               of byte 1 is d18
//   bytes 10,11 always 0
//
// Value = (-1)^sign x 0.d1d2...d18 x 10^(e - 63). Zero is the all-zero record;
// a non-zero value is normalised (d1 is not 0). Range 10^-63 to just below
// 10^64, either sign; results below 10^-63 become zero (never an error).
//
// Every arithmetic result is the exact result correctly rounded half away
// from zero to 18 significant digits. A result outside the range raises the
// module's overflow code and leaves the first operand as it was; no operation
// ever leaves an invalid record behind.
//
// Operations take Decimals by pointer; those marked "in place" overwrite their
// first operand and return it. None allocates memory or keeps state.
#pragma once

#include <initializer_list>

#include "rt/err.h"
#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

struct Decimal {
  u8 b[12];
};
static_assert(sizeof(Decimal) == 12 && alignof(Decimal) == 1);

// The value type is TYP_DECIMAL (0x3200, typ.h); its type class is in
// dec_text.h.

constexpr int DEC_DIGITS = 18;
constexpr int DEC_BIAS = 63;  // exponent of a value 0.1 <= |x| < 1
constexpr int DEC_EXP_MAX = 127;

// Error codes (module DEC_MODULE 0x32).
constexpr ErrorCode DEC_ERR_DIVISION_BY_ZERO = 0x1320001;
constexpr ErrorCode DEC_ERR_RANGE = 0x1320002;  // a number outside the Decimal range
constexpr ErrorCode DEC_ERR_DIRECTION = 0x1320003;
constexpr ErrorCode DEC_ERR_DECIMALS = 0x1320004;
constexpr ErrorCode DEC_ERR_OVERFLOW = 0x1320005;
constexpr ErrorCode DEC_ERR_POWER = 0x1320006;
// Returned by DEC_Validate only.
constexpr ErrorCode DEC_ERR_BAD_DIGIT = 0x1320008;
constexpr ErrorCode DEC_ERR_NOT_NORMALISED = 0x1320009;
constexpr ErrorCode DEC_ERR_ZERO_EXPONENT = 0x132000A;
constexpr ErrorCode DEC_ERR_TRAILER = 0x132000B;

// Operation texts named in the errors' first argument.
constexpr TextId DEC_TEXT_ADD = 0x320001;
constexpr TextId DEC_TEXT_MULTIPLY = 0x320003;
constexpr TextId DEC_TEXT_DIVIDE = 0x320004;
constexpr TextId DEC_TEXT_DECIMALS = 0x32000A;
constexpr TextId DEC_TEXT_TO_INTEGER = 0x32000C;
constexpr TextId DEC_TEXT_POWER = 0x32000E;
constexpr TextId DEC_TEXT_CONVERSION = 0x320011;
// The default rounding precision of a language (a Decimal in text form).
constexpr TextId DEC_TEXT_PRECISION = 0x328015;

// Named constants.
extern const Decimal DEC_Zero;
extern const Decimal DEC_One;
extern const Decimal DEC_Half;
extern const Decimal DEC_Two;
extern const Decimal DEC_Sixteen;
extern const Decimal DEC_IntMax;   // +2147483647
extern const Decimal DEC_IntMin;   // -2147483647 (not -2147483648)
extern const Decimal DEC_EvalMax;  // +999999999999999.99
extern const Decimal DEC_EvalMin;  // -999999999999999.99
// Stands for an absent operand in the arguments of an error; not a value.
extern const Decimal DEC_Absent;

// Conversions.
Decimal* DEC_FromInt(Decimal* out, i32 v);
// The integer part (fraction cut toward zero); DEC_ERR_OVERFLOW when the value
// itself lies outside -2147483647..2147483647 (tested before the cut).
i32 DEC_ToInt(const Decimal* x);
// More than 18 digits are rounded half away from zero at the 18th.
Decimal* DEC_FromInt64(Decimal* out, i64 v);
Decimal* DEC_FromUInt64(Decimal* out, u64 v);
// The integer part; DEC_ERR_OVERFLOW (%2 = x) when it does not fit, or for a
// negative x in the unsigned form.
void DEC_ToInt64(i64* out, const Decimal* x);
void DEC_ToUInt64(u64* out, const Decimal* x);
// 14 significant digits correctly rounded; DEC_ERR_RANGE above the range
// (and for infinities and NaN), zero below it.
Decimal* DEC_FromDouble(Decimal* out, double v);
// Through the text of the first 16 digits; digits 17 and 18 do not take part.
void DEC_ToDouble(double* out, const Decimal* x);

// Comparison and sign.
int DEC_Compare(const Decimal* a, const Decimal* b);
int DEC_Sign(const Decimal* x);
Decimal* DEC_Negate(Decimal* x);
inline bool DEC_IsZero(const Decimal* x) { return x->b[0] == 0; }
// 0, or the first failing code of DEC_ERR_BAD_DIGIT, DEC_ERR_NOT_NORMALISED,
// DEC_ERR_ZERO_EXPONENT, DEC_ERR_TRAILER. Only reports.
ErrorCode DEC_Validate(const Decimal* x);

// Rounding to n decimals (n may be negative: -2 keeps hundreds), in place.
Decimal* DEC_Truncate(Decimal* x, i32 n);
Decimal* DEC_Round(Decimal* x, i32 n);
// Rounds |x| to a multiple of the precision and gives it the sign of x.
// Direction -1 cuts, 0 rounds half up, 1 rounds up; others raise
// DEC_ERR_DIRECTION. A null precision is the current language's default:
// text DEC_TEXT_PRECISION read with the current separators; a missing or
// unreadable text raises ERR_TEXT_NO_TEXT.
Decimal* DEC_RoundPrecision(Decimal* x, const Decimal* precision, i32 direction);

// Arithmetic, in place: a = a op b.
Decimal* DEC_Add(Decimal* a, const Decimal* b);
Decimal* DEC_Subtract(Decimal* a, const Decimal* b);  // adds a negated copy of b
Decimal* DEC_Multiply(Decimal* a, const Decimal* b);
Decimal* DEC_Divide(Decimal* a, const Decimal* b);
// x = x to the power y, to about 14 significant digits.
Decimal* DEC_Power(Decimal* x, const Decimal* y);

// The expression evaluator's word stream. Each word is pointer-sized so that
// a Decimal operand can be passed by address: the operand kinds 0x28 (a
// nested group up to 0x29), 0x64 followed by an Integer, any other kind
// followed by a pointer to a Decimal; after each operand an operator word
// 0x2A multiply, 0x2F divide, 0x2B add, 0x2D subtract, anything else (0 at
// the end, 0x29 in a group) ends the expression or group. Words missing at
// the end of the list read as 0; a null Decimal pointer reads as zero.
struct DecEvalWord {
  uptr w;
  constexpr DecEvalWord(int v) : w(static_cast<uptr>(static_cast<std::intptr_t>(v))) {}
  DecEvalWord(const Decimal* d) : w(reinterpret_cast<uptr>(d)) {}
};
constexpr int DEC_EVAL_GROUP = 0x28;
constexpr int DEC_EVAL_CLOSE = 0x29;
constexpr int DEC_EVAL_INT = 0x64;
constexpr int DEC_EVAL_DECIMAL = 0x44;  // any kind word but 0x28 and 0x64 will do
constexpr int DEC_EVAL_MUL = 0x2A;
constexpr int DEC_EVAL_DIV = 0x2F;
constexpr int DEC_EVAL_ADD = 0x2B;
constexpr int DEC_EVAL_SUB = 0x2D;
// The value of the expression rounded half away from zero to an integer.
i32 DEC_EvalToInt(std::initializer_list<DecEvalWord> words);
i64 DEC_EvalToInt64(std::initializer_list<DecEvalWord> words);

// Sortable key form, in place: 12 bytes whose bytewise order is the numeric
// order.
Decimal* DEC_ToKey(Decimal* x);
Decimal* DEC_FromKey(Decimal* x);

// Raises code with %1 the operation text (TYP_TEXTID) and %2, %3 the
// operands (TYP_DECIMAL); a null operand is passed as DEC_Absent.
[[noreturn]] void DEC_RaiseOpError(ErrorCode code, u32 textId, const Decimal* a, const Decimal* b);

// ---- helpers for the modules that build on Decimal --------------------------

// The digits as an integer M (10^17 <= M < 10^18 for a non-zero value, 0 for
// zero), the exponent and the sign: |x| = M x 10^(e - 81).
struct DecParts {
  bool negative;
  int exponent;
  u64 mantissa;
};
DecParts DEC_Unpack(const Decimal* x);
// Packs a normalised mantissa (10^17 <= M < 10^18, e 1..127) or zero.
Decimal* DEC_Pack(Decimal* out, bool negative, int exponent, u64 mantissa);

}  // namespace rt
