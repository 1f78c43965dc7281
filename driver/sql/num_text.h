// num_text.h: the driver's number texts, shared by the SQL engine and the
// ODBC layer.
//
// DRV_TextToDouble reads a checked number text into a double (parameters,
// SQL_C_CHAR sources of the ODBC conversions); DRV_DoubleToText writes the
// driver's text of a double (parameters, results read as SQL_C_CHAR, NUMERIC
// values computed from doubles). Both are pure: no state, no allocation, and
// never the host locale ("." is always the separator).
//
// Results are driver message numbers (sql_msg.h): 0, 1002 data truncated,
// 1011 out of range, 1012 assignment error.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sql {

// The length that stands for "up to the NUL" (ODBC's SQL_NTS).
inline constexpr std::int32_t DRV_NTS = -3;

// Size of a work buffer that holds the DRV_DoubleToText text of any double.
inline constexpr std::size_t DRV_DOUBLE_TEXT_SIZE = 400;

// Converts a number text: blanks, an optional "+" or "-", digits with at most
// one ".", blanks. No exponent. `length` may be DRV_NTS; other negative
// lengths are 0; an empty or all-blank text is 0. Returns 1012 for any other
// text, 1011 when the value lies below `lower` or above `upper`, else stores
// the nearest double in *out and returns 0, or 1002 when `integerTarget` is
// set and a non-zero digit follows the "." (a fraction that will be lost).
std::uint16_t DRV_TextToDouble(const char* text, std::int32_t length, std::int32_t integerTarget,
                               double lower, double upper, double* out);

// The driver's text of a double: fixed notation with six decimals, then
// trailing zeros and a trailing "." removed ("1.25", "100", "-0.5").
// Always "." as the separator. When the text is shorter than `size` it is
// written with its NUL: 0. Otherwise its first `size` characters are written
// without a NUL: 1.
std::uint16_t DRV_DoubleToText(double value, char* out, std::int32_t size);

}  // namespace sql
