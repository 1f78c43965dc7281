// exe_text.h: the text routines that the SQL engine's operators and the ODBC
// layer's conversions share: the LIKE matcher and the checked reading of a
// number text as a double.
//
// They live here, below the ODBC layer, because the evaluator needs them and
// cannot link that layer; the ODBC layer's DRV_LikeMatch and DRV_TextToDouble
// resolve their ODBC length conventions (SQL_NTS, SQL_NULL_DATA) and call
// these. Nothing here keeps state, reads the host locale or allocates.
#pragma once

#include <cstdint>

namespace sql {

// Matches value[0, valueLength) against the LIKE pattern[0, patternLength):
// 1 match, 0 no match. Lengths are byte counts; a negative length gives no
// match (a null text counts as empty). Trailing blanks of both texts are
// ignored. "%" matches any run of characters, "_" exactly one. With
// `escapeAllowed`, "\" before another pattern character makes that character
// literal. Without `caseSensitive`, ASCII letters match their other case.
// The greedy scan that remembers only the last "%" takes at most
// valueLength x patternLength steps and no recursion, whatever the pattern.
std::int32_t EXE_LikeMatch(const char* value, std::int32_t valueLength, const char* pattern,
                           std::int32_t patternLength, bool escapeAllowed, bool caseSensitive);

// Reads text[0, length) as a number: blanks, an optional "+" or "-", digits
// with at most one ".", blanks; no exponent. A negative length counts as 0;
// an empty or all-blank text is 0. Returns 1012 for any other text, 1011 when
// the value lies below `lower` or above `upper`, else stores the nearest
// double in *out (when given) and returns 0, or 1002 when `integerTarget` is
// set and a non-zero digit follows the "." (a fraction that will be lost).
std::uint16_t EXE_TextToDouble(const char* text, std::int32_t length, std::int32_t integerTarget,
                               double lower, double upper, double* out);

}  // namespace sql
