// drv_text.h: small text routines shared by the ODBC layer and the SQL engine.
//
// - copying a result text into a client buffer with ODBC's truncation rule
//   (the full length is always reported, a cut text gives message 1002);
// - measuring an argument text given with a length or SQL_NTS;
// - the SQL LIKE matcher ("%", "_", optional "\" escape, trailing blanks
//   ignored, optional ASCII case folding), linear in memory and O(n*m) in
//   time whatever the pattern;
// - the text forms of dates, times and timestamps in both directions,
//   including the ODBC escape clauses {d '...'}, {t '...'}, {ts '...'} and
//   their long "--(*vendor(Microsoft),product(ODBC) d '...'*)--" form.
//
// Nothing here keeps state, reads the host locale or allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sql.h>
#include <sqlext.h>

namespace odbc {

// Number of fraction digits of timestamp texts. Fixed for the process.
inline constexpr std::int32_t DRV_TIMESTAMP_SCALE = 3;

// Buffer size that holds any text DRV_FormatDate, DRV_FormatTime or
// DRV_FormatTimestamp can produce (also for out-of-range field values).
inline constexpr std::size_t DRV_DATETIME_TEXT_SIZE = 64;

// ---- Copying out and measuring ------------------------------------------------

// Copies `source` into the client buffer `buffer` of `bufferLength` bytes.
// The source's full length goes to *lengthOut when given (capped at 32767,
// the largest value the 16-bit field holds). A null buffer or a buffer length
// of 0 or less copies nothing and gives 0. A buffer longer than the source
// receives the text and its NUL: 0. Otherwise bufferLength - 1 characters and
// a NUL are written: 1002. A null source counts as "".
std::uint16_t DRV_CopyOutString(void* buffer, SQLSMALLINT bufferLength, SQLSMALLINT* lengthOut,
                                const char* source);

// The same with 32-bit lengths; a buffer length below 1 gives 1002.
std::uint16_t DRV_CopyOutStringLong(void* buffer, std::int32_t bufferLength,
                                    std::int32_t* lengthOut, const char* source);

// Length of an argument text: 0 for a null text; SQL_NTS means up to the NUL;
// a length above `maximum` becomes `maximum`; any negative length becomes 0.
// An SQL_NTS text is never read beyond `maximum` characters.
std::int32_t DRV_TextLength(const char* text, std::int32_t length, std::int32_t maximum);

// ---- LIKE ---------------------------------------------------------------------

// Matches `value` against the LIKE `pattern`: 1 match, 0 no match.
// Lengths may be SQL_NTS (measure up to the NUL) or SQL_NULL_DATA (empty);
// any other negative length gives no match. Trailing blanks of both texts
// are ignored. "%" matches any run of characters, "_" exactly one. With
// `escapeAllowed`, "\" before another pattern character makes that character
// literal. With `caseSensitive` 0, ASCII letters match their other case.
std::int32_t DRV_LikeMatch(std::int32_t escapeAllowed, const char* value, std::int32_t valueLength,
                           const char* pattern, std::int32_t patternLength,
                           std::int32_t caseSensitive);

// ---- Date and time texts ------------------------------------------------------

// "yyyy-mm-dd" (year signed). Writes at most size - 1 characters and a NUL and
// returns the number of characters written.
std::int32_t DRV_FormatDate(const DATE_STRUCT& date, char* out, std::size_t size);

// "hh:mm:ss".
std::int32_t DRV_FormatTime(const TIME_STRUCT& time, char* out, std::size_t size);

// "yyyy-mm-dd hh:mm:ss.fff": DRV_TIMESTAMP_SCALE fraction digits, the fraction
// (billionths) cut, not rounded, to that scale.
std::int32_t DRV_FormatTimestamp(const TIMESTAMP_STRUCT& ts, char* out, std::size_t size);

// Parse a date, time or timestamp text: the value alone, or an escape
// clause in the short or the long form (see sql::PRS_ReadDateTime in
// escape_lit.h, which these call with plain values allowed). `length` may be
// SQL_NTS. An escape with an empty quoted value ({d ''}) leaves the structure
// untouched, sets *empty (when given) and gives 0. Returns 0 or 1009.
std::uint16_t DRV_ParseDate(const char* text, std::int32_t length, DATE_STRUCT* out,
                            std::uint16_t* empty);
std::uint16_t DRV_ParseTime(const char* text, std::int32_t length, TIME_STRUCT* out,
                            std::uint16_t* empty);
std::uint16_t DRV_ParseTimestamp(const char* text, std::int32_t length, TIMESTAMP_STRUCT* out,
                                 std::uint16_t* empty);

}  // namespace odbc
