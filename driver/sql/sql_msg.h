// sql_msg.h: the driver message numbers the SQL engine returns, and the
// message argument it fills for their "%s".
//
// The numbers are the driver's messages (1001 to 1065, texts in the ODBC
// layer's string table); the SQL engine cannot include the ODBC layer, so it
// names the ones it raises here, with the same values as odbc::DRV_MSG_*
// (the ODBC layer checks that they agree).
// Every message text has SQLSTATE 37000 for 1013 to 1018, S1001 for 1001.
// 1002 and 1060 are warnings: the statement did its work, with information.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sql {

using MsgNumber = std::uint16_t;

inline constexpr MsgNumber SQL_MSG_OK = 0;
inline constexpr MsgNumber SQL_MSG_MEMORY = 1001;            // "Memory allocation error"
inline constexpr MsgNumber SQL_MSG_TRUNCATED = 1002;         // "Data truncated"
inline constexpr MsgNumber SQL_MSG_NOT_SUPPORTED = 1003;     // "Not supported"
inline constexpr MsgNumber SQL_MSG_CONVERSION_ERROR = 1009;  // "Conversion error"
inline constexpr MsgNumber SQL_MSG_OUT_OF_RANGE = 1011;      // "Numeric value out of range"
inline constexpr MsgNumber SQL_MSG_ASSIGNMENT_ERROR = 1012;  // "Assignment error"
inline constexpr MsgNumber SQL_MSG_UNEXPECTED_END = 1013;    // "Unexpected end of SQL statement"
inline constexpr MsgNumber SQL_MSG_TOKEN_TOO_LARGE = 1014;   // "Lexical element too large: %s"
inline constexpr MsgNumber SQL_MSG_TOKEN_EXPECTED =
    1015;  // "Expected lexical element not found: %s"
inline constexpr MsgNumber SQL_MSG_MALFORMED_NUMBER = 1016;  // "Malformed number: %s"
inline constexpr MsgNumber SQL_MSG_EXTRA_TOKEN = 1017;       // "Unexpected extra token: %s"
inline constexpr MsgNumber SQL_MSG_MALFORMED_ESCAPE = 1018;  // "Malformed escape clause: %s"
inline constexpr MsgNumber SQL_MSG_INTERNAL = 1019;          // "Internal error"
inline constexpr MsgNumber SQL_MSG_PARAM_TYPE =
    1022;  // "Data type of parameter cannot be determined"
inline constexpr MsgNumber SQL_MSG_INVALID_OPERAND = 1023;   // "Invalid operand for operator: %s"
inline constexpr MsgNumber SQL_MSG_ORDER_BY_FAILED = 1045;   // "Unable to do ORDER BY"
inline constexpr MsgNumber SQL_MSG_DIVISION_BY_ZERO = 1052;  // "Division by zero"
inline constexpr MsgNumber SQL_MSG_TIMEOUT = 1054;           // "Time-Out expired" (S1T00)
inline constexpr MsgNumber SQL_MSG_SORT_COLUMNS_MAX =
    1055;  // "Maximum number of Sort columns (20) reached"
inline constexpr MsgNumber SQL_MSG_FRACTION_TRUNCATED = 1060;  // "Fractional truncation" (01S07)
inline constexpr MsgNumber SQL_MSG_NUL_IN_TEXT =
    1061;  // "Text parameter %s contains a NUL character" (22005)
inline constexpr MsgNumber SQL_MSG_NUL_IN_STATEMENT =
    1062;  // "SQL statement contains a NUL character at position %s" (37000)
inline constexpr MsgNumber SQL_MSG_NESTING_TOO_DEEP =
    1065;  // "Statement nested too deeply: the limit is %s levels"

// The statement's message argument: replaces the "%s" of the message text.
// At most 255 characters are kept; a longer text is cut.
inline constexpr std::size_t SQL_ARGUMENT_SIZE = 256;

struct MsgArgument {
  char text[SQL_ARGUMENT_SIZE] = {};

  void set(std::string_view s) {
    const std::size_t n = s.size() < SQL_ARGUMENT_SIZE - 1 ? s.size() : SQL_ARGUMENT_SIZE - 1;
    for (std::size_t i = 0; i < n; ++i) text[i] = s[i];
    text[n] = '\0';
  }
  void clear() { text[0] = '\0'; }
};

}  // namespace sql
