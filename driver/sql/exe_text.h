// exe_text.h: the LIKE matcher that the SQL engine's operators and the ODBC
// layer's conversions share (the number texts are in num_text.h).
//
// It lives here, below the ODBC layer, because the evaluator needs it and
// cannot link that layer; the ODBC layer's DRV_LikeMatch resolves its ODBC
// length conventions (SQL_NTS, SQL_NULL_DATA) and calls it. Nothing here
// keeps state, reads the host locale or allocates.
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

}  // namespace sql
