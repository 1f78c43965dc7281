// drv_text.cpp: client-buffer copies, argument lengths, LIKE, and the text
// forms of dates, times and timestamps.
//
// The LIKE matcher is the SQL engine's (sql/exe_text.h), which the evaluator
// uses too; here only ODBC's length conventions are resolved.
//
// The date and time texts are read by the SQL engine's reader (escape_lit.h),
// the one the parser uses for the escape clauses of statements; here it also
// accepts the plain values, and its result becomes a message number.
#include "odbc/drv_text.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "odbc/drv_msg.h"
#include "sql/escape_lit.h"
#include "sql/exe_text.h"

namespace odbc {

namespace {

// Length of a 0-terminated text, capped so that it fits the 32-bit lengths
// used throughout the driver.
std::int32_t CappedLength(const char* text) {
  if (text == nullptr) return 0;
  std::size_t n = std::strlen(text);
  return n > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(n);
}

}  // namespace

// ---- Copying out and measuring ------------------------------------------------

std::uint16_t DRV_CopyOutString(void* buffer, SQLSMALLINT bufferLength, SQLSMALLINT* lengthOut,
                                const char* source) {
  const std::int32_t length = CappedLength(source);
  if (lengthOut != nullptr)
    *lengthOut = static_cast<SQLSMALLINT>(length > SHRT_MAX ? SHRT_MAX : length);
  if (buffer == nullptr) return 0;
  char* out = static_cast<char*>(buffer);
  if (bufferLength > length) {
    if (length > 0) std::memcpy(out, source, static_cast<std::size_t>(length));
    out[length] = '\0';
    return 0;
  }
  if (bufferLength <= 0) return 0;
  std::memcpy(out, source, static_cast<std::size_t>(bufferLength - 1));
  out[bufferLength - 1] = '\0';
  return DRV_MSG_DATA_TRUNCATED;
}

std::uint16_t DRV_CopyOutStringLong(void* buffer, std::int32_t bufferLength,
                                    std::int32_t* lengthOut, const char* source) {
  const std::int32_t length = CappedLength(source);
  if (lengthOut != nullptr) *lengthOut = length;
  if (buffer == nullptr) return 0;
  char* out = static_cast<char*>(buffer);
  if (bufferLength > length) {
    if (length > 0) std::memcpy(out, source, static_cast<std::size_t>(length));
    out[length] = '\0';
    return 0;
  }
  if (bufferLength < 1) return DRV_MSG_DATA_TRUNCATED;
  std::memcpy(out, source, static_cast<std::size_t>(bufferLength - 1));
  out[bufferLength - 1] = '\0';
  return DRV_MSG_DATA_TRUNCATED;
}

std::int32_t DRV_TextLength(const char* text, std::int32_t length, std::int32_t maximum) {
  if (text == nullptr) return 0;
  if (maximum < 0) maximum = 0;
  if (length == SQL_NTS) {
    // Never look further than the maximum: the text need not end within it.
    return static_cast<std::int32_t>(strnlen(text, static_cast<std::size_t>(maximum)));
  }
  if (length < 0) return 0;
  return length > maximum ? maximum : length;
}

// ---- LIKE ---------------------------------------------------------------------

namespace {

// Resolves a LIKE length: SQL_NTS measures, SQL_NULL_DATA is empty, any other
// negative length is refused (false).
bool ResolveLikeLength(const char* text, std::int32_t& length) {
  if (text == nullptr) {
    if (length == SQL_NTS || length == SQL_NULL_DATA || length >= 0) {
      length = 0;
      return true;
    }
    return false;
  }
  if (length == SQL_NTS)
    length = CappedLength(text);
  else if (length == SQL_NULL_DATA)
    length = 0;
  return length >= 0;
}

}  // namespace

std::int32_t DRV_LikeMatch(std::int32_t escapeAllowed, const char* value, std::int32_t valueLength,
                           const char* pattern, std::int32_t patternLength,
                           std::int32_t caseSensitive) {
  if (!ResolveLikeLength(value, valueLength)) return 0;
  if (!ResolveLikeLength(pattern, patternLength)) return 0;
  return sql::EXE_LikeMatch(value, valueLength, pattern, patternLength, escapeAllowed != 0,
                            caseSensitive != 0);
}

// ---- Formatting -----------------------------------------------------------------

namespace {

std::int32_t WrittenLength(int printed, std::size_t size) {
  if (printed < 0 || size == 0) return 0;
  const std::size_t n = static_cast<std::size_t>(printed);
  return static_cast<std::int32_t>(n < size ? n : size - 1);
}

}  // namespace

std::int32_t DRV_FormatDate(const DATE_STRUCT& date, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  const int printed =
      std::snprintf(out, size, "%04d-%02u-%02u", static_cast<int>(date.year),
                    static_cast<unsigned>(date.month), static_cast<unsigned>(date.day));
  return WrittenLength(printed, size);
}

std::int32_t DRV_FormatTime(const TIME_STRUCT& time, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  const int printed =
      std::snprintf(out, size, "%02u:%02u:%02u", static_cast<unsigned>(time.hour),
                    static_cast<unsigned>(time.minute), static_cast<unsigned>(time.second));
  return WrittenLength(printed, size);
}

std::int32_t DRV_FormatTimestamp(const TIMESTAMP_STRUCT& ts, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  constexpr std::int32_t scale = DRV_TIMESTAMP_SCALE;
  int printed;
  if (scale < 1) {
    printed = std::snprintf(out, size, "%04d-%02u-%02u %02u:%02u:%02u", static_cast<int>(ts.year),
                            static_cast<unsigned>(ts.month), static_cast<unsigned>(ts.day),
                            static_cast<unsigned>(ts.hour), static_cast<unsigned>(ts.minute),
                            static_cast<unsigned>(ts.second));
  } else {
    std::uint32_t divisor = 1;
    for (std::int32_t k = scale; k < 9; ++k) divisor *= 10;
    printed = std::snprintf(out, size, "%04d-%02u-%02u %02u:%02u:%02u.%0*u",
                            static_cast<int>(ts.year), static_cast<unsigned>(ts.month),
                            static_cast<unsigned>(ts.day), static_cast<unsigned>(ts.hour),
                            static_cast<unsigned>(ts.minute), static_cast<unsigned>(ts.second),
                            static_cast<int>(scale), static_cast<unsigned>(ts.fraction / divisor));
  }
  return WrittenLength(printed, size);
}

// ---- Parsing --------------------------------------------------------------------

namespace {

// Reads `text` as `kind` with the SQL engine's reader, plain values allowed.
// *empty (when given) is 0 unless the text is an empty escape; a value goes
// to *out (when given). Returns 0 or 1009.
template <class T>
std::uint16_t ParseDateTime(const char* text, std::int32_t length, sql::PrsDateTimeKind kind,
                            T* out, std::uint16_t* empty) {
  if (empty != nullptr) *empty = 0;
  if (text == nullptr) return DRV_MSG_CONVERSION_ERROR;
  if (length == SQL_NTS) length = CappedLength(text);
  if (length < 0) return DRV_MSG_CONVERSION_ERROR;
  sql::PrsDateTimeFields f;
  switch (sql::PRS_ReadDateTime(text, static_cast<std::size_t>(length), kind, true, &f)) {
    case sql::PrsDateTimeRead::Value:
      if (out != nullptr) sql::PRS_StoreDateTime(f, *out);
      return 0;
    case sql::PrsDateTimeRead::Empty:
      if (empty != nullptr) *empty = 1;
      return 0;
    case sql::PrsDateTimeRead::Invalid:
      break;
  }
  return DRV_MSG_CONVERSION_ERROR;
}

}  // namespace

std::uint16_t DRV_ParseDate(const char* text, std::int32_t length, DATE_STRUCT* out,
                            std::uint16_t* empty) {
  return ParseDateTime(text, length, sql::PrsDateTimeKind::Date, out, empty);
}

std::uint16_t DRV_ParseTime(const char* text, std::int32_t length, TIME_STRUCT* out,
                            std::uint16_t* empty) {
  return ParseDateTime(text, length, sql::PrsDateTimeKind::Time, out, empty);
}

std::uint16_t DRV_ParseTimestamp(const char* text, std::int32_t length, TIMESTAMP_STRUCT* out,
                                 std::uint16_t* empty) {
  return ParseDateTime(text, length, sql::PrsDateTimeKind::Timestamp, out, empty);
}

}  // namespace odbc
