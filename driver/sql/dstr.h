// dstr.h: exact decimal arithmetic on digit strings, the form in which the SQL
// engine holds NUMERIC values.
//
// A digit string is a text made of an optional leading "-", decimal digits
// and at most one "." (followed by further digits). The operations here never
// use binary floating point. Their results are canonical:
//   - no leading zeros in the integer part: a value below 1 begins with the
//     point (.25), and zero is the empty text or a point followed by zeros;
//   - trailing zeros of the fraction are kept (0.5 + 0.5 gives 1.0);
//   - no negative zero: a "-" followed only by "0"s and "." is removed.
//
// Fraction digits of results: a sum or difference has as many as the longer
// fraction of its operands (and a point when either operand has one), a
// product the sum of both counts, a quotient exactly the requested scale
// (cut, never rounded: 1 / 3 at scale 2 is .33).
//
// The comparison EXE_DigCompare counts integer digits first, so it orders
// canonical texts by value but takes 0.5 to be greater than .5; values made by
// these operations and by EXE_DigFit are canonical. The arithmetic itself
// reads any well-formed operand by its value.
//
// Working texts are growing strings, so no operation needs scratch buffers of
// its caller. Where a caller hands in a buffer (EXE_DigFit, the result cell of
// EXE_NumericArith, EXE_DigDropNegativeZero) its size is checked and nothing
// is written past it; a failed operation leaves the caller's output as it was.
//
// Results are driver message numbers: 0 success, 1002 "Data truncated",
// 1011 "Out of range", 1019 "Internal error" (also: an operand that is not a
// digit string), 1052 "Division by zero".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sql/sql_msg.h"

namespace sql {

inline constexpr std::uint16_t EXE_DIG_OK = SQL_MSG_OK;
inline constexpr std::uint16_t EXE_DIG_TRUNCATED = SQL_MSG_TRUNCATED;
inline constexpr std::uint16_t EXE_DIG_OUT_OF_RANGE = SQL_MSG_OUT_OF_RANGE;
inline constexpr std::uint16_t EXE_DIG_INTERNAL = SQL_MSG_INTERNAL;
inline constexpr std::uint16_t EXE_DIG_DIVISION_BY_ZERO = SQL_MSG_DIVISION_BY_ZERO;

// ---- Unsigned digit strings -------------------------------------------------
// Operands of these take no sign; a text that is not digits with at most one
// "." gives 1019 and leaves the output unchanged.

// Multiplies by 10 in place: the point moves one place to the right (12.3
// becomes 123, 12. becomes 120, 0.5 becomes 5); without a point a "0" is
// appended. The empty text stays empty.
std::uint16_t EXE_DigShiftLeft(std::string& text);

// Divides by 10 in place: the point moves one place to the left (12.3 becomes
// 1.23, .5 becomes .05, 123 becomes 12.3, 5 becomes .5). The empty text stays
// empty.
std::uint16_t EXE_DigShiftRight(std::string& text);

// -1, 0 or 1. The longer integer part is greater; equal integer parts are
// compared character by character, then the fractions digit by digit, where
// a fraction that ends early counts as followed by zeros (2.50 equals 2.5).
// Reads any text; meaningful for canonical unsigned digit strings.
std::int16_t EXE_DigCompare(std::string_view a, std::string_view b);

// out = a + b.
std::uint16_t EXE_DigAdd(std::string& out, std::string_view a, std::string_view b);

// out = a - b, with a leading "-" when a < b (.25 - 1 gives -.75; 5 - 5 gives
// the empty text).
std::uint16_t EXE_DigSubtract(std::string& out, std::string_view a, std::string_view b);

// out = a x b (.5 x .5 gives .25; 0 x 5 gives the empty text).
std::uint16_t EXE_DigMultiply(std::string& out, std::string_view a, std::string_view b);

// out = a / b cut to `scale` fraction digits (7 / 2 at scale 0 gives 3).
// 1052 when b has no digit other than "0" (the texts 0, 0.00 and the empty
// text); 1019 for a negative scale. On failure out is left as it was.
std::uint16_t EXE_DigDivide(std::string& out, std::int32_t scale, std::string_view a,
                            std::string_view b);

// ---- Fitting a value text to a column -----------------------------------------

// Fits the value text `source` (at most `sourceLength` characters, ending
// earlier at a NUL) to `precision` digits with `scale` of them after the
// point, and writes the result with its NUL into `out` (`outSize` bytes).
// Leading and trailing blanks, leading zeros and, after a point, trailing
// zeros are dropped; the fraction is then cut to `scale` digits and padded
// with zeros to exactly `scale` digits; a negative zero loses its "-".
//   -0.50 (with blanks around) at 5,2 gives -.50; 123.456 gives 123.45 and 1002.
// Results: 0; 1002 when fraction digits were dropped, or when the point or a
// fraction digit found no room in `out`; 1011 when the integer digits exceed
// precision - scale, when the sign or an integer digit finds no room, or when
// the text is not a number (anything but blanks, "-", digits and one "."); 1019
// for a null `out`, a null `source` with a length, or a negative scale.
// `source` and `out` may be the same buffer. On 1011 and 1019 `out` is left
// as it was.
std::uint16_t EXE_DigFit(const char* source, std::size_t sourceLength, char* out,
                         std::size_t outSize, std::uint32_t precision, std::int32_t scale);

// Removes, in place, the "-" of a negative zero: a "-" followed only by "0"s
// and "." (a lone "-" becomes the empty text). 1019, with nothing changed,
// when `text` is null or holds no NUL within `size` bytes.
std::uint16_t EXE_DigDropNegativeZero(char* text, std::size_t size);

// ---- NUMERIC operators on tree values -----------------------------------------
//
// The operators work on what they need of a parse-tree node, not on the node
// itself: the parse tree is built elsewhere, and its evaluator fills one
// NumericCell per node (the node's value type and scale, and the digit-text
// block its value refers to) and copies `number` back into the node's value
// after a comparison. Keeping the view this narrow lets the arithmetic stand,
// and be tested, without the tree. Operator codes are those of the parse tree:
// 1 "=", 2 "<>", 3 "<=", 4 "<", 5 ">=", 6 ">", 11 unary "-", 12 "+", 13 "-",
// 14 "*", 15 "/".
struct NumericCell {
  std::int16_t valueType = 0;  // ODBC SQL type code of the value: 2 NUMERIC, 4 INTEGER
  std::int16_t scale = -1;     // the node's scale; a quotient gets this many decimals
  double number = 0.0;         // logical result of a comparison: 1.0 true, 0.0 false
  char* text = nullptr;        // NUL-terminated digit text the node's value refers to
  std::size_t size = 0;        // bytes available at `text`, the NUL included
};

// Signed comparison of two NUMERIC cells under operator 1 to 6; result.number
// becomes 1.0 when it holds, else 0.0. 1019 unless the result's value type is
// INTEGER (4), both operands' NUMERIC (2), the operator 1 to 6 and both texts
// signed digit strings; result.number is then left as it was.
std::uint16_t EXE_NumericCompare(NumericCell& result, const NumericCell& left, std::uint16_t op,
                                 const NumericCell& right);

// NUMERIC arithmetic: result.text receives left op right (unary minus: -left;
// `right` is not read and may be null). A division is cut to result.scale
// decimals. Results: 0; 1019 when a cell is not NUMERIC (2), `right` is null
// for a binary operator, the operator is outside 11 to 15, a text is not a
// signed digit string, or a division's scale is negative; 1052 for a division
// by zero; 1011 when the result with its NUL does not fit result.size bytes.
// On failure result.text is left as it was.
std::uint16_t EXE_NumericArith(NumericCell& result, const NumericCell& left, std::uint16_t op,
                               const NumericCell* right);

}  // namespace sql
