// drv_msg.cpp: the driver's string table, message loading and the core of SQLError.
//
// The table is compiled in. Each entry is kept in its raw form: the SQLSTATE,
// one blank, then (for messages) the maker/driver prefix wrapped in two
// double-quote characters, then the message. DRV_LoadMessage removes those two
// quotes. Where the documentation of the messages shows a whole message in
// double quotes, those quotes are notation only and are not part of any entry;
// the only quote characters stored are the two around the prefix. The texts are
// kept exactly as shipped, including their typos ("Invaid cursor state") and
// their trailing blanks (11 to 16). Each message carries the ODBC 2.x SQLSTATE
// of its class (the driver manager maps them for ODBC 3 applications): 23000
// an existing key, S0001/S0002 an existing/missing table, S0022 a missing
// column, 28000 a refused login, 37000 a statement the SQL rules refuse,
// 02000 the end of the data, S1000 a general failure (also the prefix 999 in
// front of the runtime's own texts); a few keep the states they were shipped
// with (1003 IM001, 1052 S1096).
#include "odbc/drv_msg.h"

#include "odbc/drv_text.h"
#include "sql/isam.h"
#include "sql/sql_msg.h"

#include <algorithm>
#include <cstring>
#include <string>

// The SQL engine names the messages it returns itself (it cannot include
// this layer); the numbers must be these.
static_assert(sql::SQL_MSG_MEMORY == odbc::DRV_MSG_MEMORY);
static_assert(sql::SQL_MSG_TRUNCATED == odbc::DRV_MSG_DATA_TRUNCATED);
static_assert(sql::SQL_MSG_NOT_SUPPORTED == odbc::DRV_MSG_NOT_SUPPORTED);
static_assert(sql::SQL_MSG_CONVERSION_ERROR == odbc::DRV_MSG_CONVERSION_ERROR);
static_assert(sql::SQL_MSG_OUT_OF_RANGE == odbc::DRV_MSG_OUT_OF_RANGE);
static_assert(sql::SQL_MSG_ASSIGNMENT_ERROR == odbc::DRV_MSG_ASSIGNMENT_ERROR);
static_assert(sql::SQL_MSG_UNEXPECTED_END == odbc::DRV_MSG_UNEXPECTED_END);
static_assert(sql::SQL_MSG_TOKEN_TOO_LARGE == odbc::DRV_MSG_TOKEN_TOO_LARGE);
static_assert(sql::SQL_MSG_TOKEN_EXPECTED == odbc::DRV_MSG_TOKEN_EXPECTED);
static_assert(sql::SQL_MSG_MALFORMED_NUMBER == odbc::DRV_MSG_MALFORMED_NUMBER);
static_assert(sql::SQL_MSG_EXTRA_TOKEN == odbc::DRV_MSG_EXTRA_TOKEN);
static_assert(sql::SQL_MSG_MALFORMED_ESCAPE == odbc::DRV_MSG_MALFORMED_ESCAPE);
static_assert(sql::SQL_MSG_INTERNAL == odbc::DRV_MSG_INTERNAL);
static_assert(sql::SQL_MSG_PARAM_TYPE == odbc::DRV_MSG_PARAM_TYPE_UNKNOWN);
static_assert(sql::SQL_MSG_INVALID_OPERAND == odbc::DRV_MSG_INVALID_OPERAND);
static_assert(sql::SQL_MSG_ORDER_BY_FAILED == odbc::DRV_MSG_ORDER_BY_FAILED);
static_assert(sql::SQL_MSG_DIVISION_BY_ZERO == odbc::DRV_MSG_DIVISION_BY_ZERO);
static_assert(sql::SQL_MSG_TIMEOUT == odbc::DRV_MSG_TIMEOUT);
static_assert(sql::SQL_MSG_SORT_COLUMNS_MAX == odbc::DRV_MSG_SORT_COLUMNS_MAX);
static_assert(sql::SQL_MSG_FRACTION_TRUNCATED == odbc::DRV_MSG_FRACTION_TRUNCATED);
static_assert(sql::SQL_MSG_NUL_IN_TEXT == odbc::DRV_MSG_NUL_IN_TEXT);
static_assert(sql::SQL_MSG_NUL_IN_STATEMENT == odbc::DRV_MSG_NUL_IN_STATEMENT);
static_assert(sql::SQL_MSG_NESTING_TOO_DEEP == odbc::DRV_MSG_NESTING_TOO_DEEP);
static_assert(sql::ISAM_MSG_TRUNCATION_PREFIX == odbc::DRV_MSG_TRUNCATION_PREFIX);

namespace odbc {
namespace {

struct MsgEntry {
  std::uint32_t id;
  const char* raw;
};

#define DRV_PREFIX_QUOTED "\"[Quorvale Software a/s][Quorvale Tressomark ODBC Driver]\""
#define MSG(state, text) state " " DRV_PREFIX_QUOTED text

// Ascending by id; ids 8, 9, 502 to 504 and 509 have no entry.
constexpr MsgEntry kMessages[] = {
    {0, "00000 "},
    {1, MSG("02000", "No data found")},
    {2, MSG("01004", "Data truncated")},
    {3, MSG("S1C00", "Not supported")},
    {4, MSG("S1000", "ISAM error")},
    {5, MSG("08S01", "Net error")},
    {6, MSG("08S01", "Net error")},
    {7, MSG("08S01", "Net error")},
    {10, MSG("28000", "Invalid login")},
    {11, MSG("08004", "Unknown Company ")},
    {12, MSG("23000", "Record already exists ")},
    {13, MSG("S1000", "Record does not exists ")},
    {14, MSG("S0001", "Table already exists ")},
    {15, MSG("S0002", "Table does not exists ")},
    {16, MSG("S1000", "No free Table number ")},
    {17, MSG("S1000", "OS version")},
    {18, MSG("08001", "Base initialization failed")},
    {19, MSG("08001", "LoadLibrary failed")},
    {20, MSG("37000", "Data Source is read-only")},
    {21, MSG("08004", "No permissions")},
    {22, MSG("S1C00", "Sort key not supported")},
    {500, "Text"},
    {501, "Integer"},
    {505, "All Characters"},
    {506, "All Except Space"},
    {507, "a-z,A-Z,0-9,_"},
    {508, "All Except DOT"},
    {510, ".qdb"},
    {511, "\\shell\\open\\command"},
    {512, "database.qdb"},
    {600, "Query time has elapsed, Abort ?"},
    {601, "Dravix"},
    {602, "The path chosen is longer than the 256 characters a setting can hold."},
    {999, MSG("S1000", "")},
    {1001, MSG("S1001", "Memory allocation error")},
    {1002, MSG("01004", "Data truncated")},
    {1003, MSG("IM001", "Not supported")},
    {1004, MSG("34000", "Invalid cursor name")},
    {1005, MSG("3C000", "Cursor name in use")},
    {1006, MSG("08002", "Connection in use")},
    {1007, MSG("24000", "Invaid cursor state")},
    {1008, MSG("S1002", "Invalid column id")},
    {1009, MSG("07006", "Conversion error")},
    {1010, MSG("S1C00", "Driver not capable")},
    {1011, MSG("22003", "Out of range")},
    {1012, MSG("22005", "Assignment error")},
    {1013, MSG("37000", "Unexpected end of SQL statement")},
    {1014, MSG("37000", "Lexical element too large: %s")},
    {1015, MSG("37000", "Expected lexical element not found: %s")},
    {1016, MSG("37000", "Malformed number: %s")},
    {1017, MSG("37000", "Unexpected extra token: %s")},
    {1018, MSG("37000", "Malformed escape clause: %s")},
    {1019, MSG("S1000", "Internal error")},
    {1020, "S1000  DRIVERERRMODULE ISAM error"},
    {1021, MSG("S0022", "Column not found: %s")},
    {1022, MSG("37000", "Data type of parameter cannot be determined")},
    {1023, MSG("37000", "Invalid operand for operator: %s")},
    {1024, MSG("37000", "Invalid table name: %s")},
    {1025, MSG("37000", "ORDER BY ordinal greater than select list count")},
    {1026, MSG("37000", "ORDER BY contains too many columns")},
    {1027, MSG("37000", "Cannot ORDER BY an expression")},
    {1028, MSG("21S01", "Unequal number of insert columns and insert values")},
    {1029, MSG("37000", "Insert value must be a simple value")},
    {1030, MSG("37000", "Value in an IN expression must be a simple value")},
    {1031, MSG("37000", "Table alias used multiple times: %s")},
    {1032, MSG("37000", "Column on list multiple times: %s")},
    {1033, MSG("37000", "Invalid column name: %s")},
    {1034, MSG("37000", "No such type: %s")},
    {1035, MSG("37000", "Invalid number of parameters for type: %s")},
    {1036, MSG("37000", "Column found in multiple tables: %s")},
    {1037, MSG("02000", "No data found")},
    {1038, MSG("08001", "Invalid connection string")},
    {1039, MSG("08001", "Unable to connect")},
    {1040, MSG("07001", "Parameter missing")},
    {1041, MSG("S1091", "Descriptor type out of range")},
    {1042, MSG("S1092", "Option type out of range")},
    {1043, MSG("S1096", "Info type out of range")},
    {1044, MSG("37000", "Unable to ORDER BY this column: %s")},
    {1045, MSG("S1000", "Unable to do ORDER BY")},
    {1046, MSG("37000", "GROUP BY contains too many columns")},
    {1047, MSG("37000", "Unable to GROUP BY this column: %s")},
    {1048, MSG("37000", "Aggregate function not allowed in this context: %s")},
    {1049, MSG("37000", "SELECT * not allowed if there is a GROUP BY")},
    {1050, MSG("S1000", "Unable to do GROUP BY")},
    {1051, MSG("37000", "HAVING specified without a GROUP BY")},
    {1052, MSG("S1096", "Division by zero")},
    {1053, MSG("37000", "Parameter cannot be used in select list")},
    {1054, MSG("S1T00", "Time-Out expired")},
    {1055, MSG("37000", "Maximum number of Sort columns (20) reached")},
    {1056, MSG("S0002", "Table not found: %s")},
    {1057, MSG("01S02", "Option value changed")},
    {1058, MSG("08004", "Data source rejected establishment of connection")},
    {1059, MSG("S1C00", "Filters violated the rules of KV")},
    {1060, MSG("01S07", "Fractional truncation")},
    {1061, MSG("22005", "Text parameter %s contains a NUL character")},
    {1062, MSG("37000", "SQL statement contains a NUL character at position %s")},
    {1063, MSG("08004",
               "The process's session is logged in as another user; every connection of the "
               "process must log in as that user")},
    {1064, MSG("22001", "")},
    {1065, MSG("37000", "Statement nested too deeply: the limit is %s levels")},
};

#undef MSG
#undef DRV_PREFIX_QUOTED

constexpr bool SortedById() {
  for (std::size_t i = 1; i < std::size(kMessages); ++i)
    if (kMessages[i - 1].id >= kMessages[i].id) return false;
  return true;
}
static_assert(SortedById(), "string table must be sorted by id without duplicates");

// Length of a NUL-terminated text held in a field of `cap` bytes; never reads
// past the field even when the terminator is missing.
std::size_t FieldLength(const char* text, std::size_t cap) { return text ? strnlen(text, cap) : 0; }

// Copies a text into a field of `cap` bytes, cut to fit, always terminated.
void CopyToField(char* field, std::size_t cap, const char* text) {
  std::size_t n = text ? strnlen(text, cap - 1) : 0;
  std::memcpy(field, text ? text : "", n);
  field[n] = '\0';
}

}  // namespace

const char* DRV_RawMessage(std::uint32_t id) {
  auto it = std::lower_bound(std::begin(kMessages), std::end(kMessages), id,
                             [](const MsgEntry& e, std::uint32_t v) { return e.id < v; });
  if (it == std::end(kMessages) || it->id != id) return nullptr;
  return it->raw;
}

std::int32_t DRV_LoadMessage(const void* /*module*/, std::uint32_t id, char* buffer,
                             std::int32_t size) {
  if (!buffer || size <= 0) return 0;
  const char* raw = DRV_RawMessage(id);
  if (!raw) {
    buffer[0] = '\0';
    return 0;
  }
  // Load: at most size - 1 characters and a NUL.
  std::size_t n = strnlen(raw, static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, raw, n);
  buffer[n] = '\0';
  // One pass: drop a '"' directly before '[' or directly after ']', judged on
  // the loaded text; everything else moves up.
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = buffer[i];
    if (c == '"') {
      bool before_bracket = i + 1 < n && buffer[i + 1] == '[';
      bool after_bracket = i > 0 && raw[i - 1] == ']';
      if (before_bracket || after_bracket) continue;
    }
    buffer[out++] = c;
  }
  buffer[out] = '\0';
  return static_cast<std::int32_t>(out);
}

void DRV_SetError(HandleError& err, MsgNumber message, const char* text) {
  err.message = message;
  if (message >= 1 && message <= 1000)
    CopyToField(err.text, sizeof err.text, text);
  else
    err.text[0] = '\0';
}

void DRV_SetArgument(HandleError& err, const char* argument) {
  CopyToField(err.argument, sizeof err.argument, argument);
}

void DRV_ClearError(HandleError& err) { err.message = DRV_MSG_NONE; }

SQLRETURN DRV_ReturnCode(MsgNumber message, bool option_changed_is_info) {
  if (message == DRV_MSG_NONE) return SQL_SUCCESS;
  if (message == DRV_MSG_DATA_TRUNCATED || message == DRV_MSG_FRACTION_TRUNCATED)
    return SQL_SUCCESS_WITH_INFO;
  if (option_changed_is_info && message == DRV_MSG_OPTION_CHANGED) return SQL_SUCCESS_WITH_INFO;
  return SQL_ERROR;
}

SQLRETURN DRV_ReportError(HandleError& err, HandleKind kind, SQLCHAR* szSqlState,
                          SQLINTEGER* pfNativeError, SQLCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                          SQLSMALLINT* pcbErrorMsg) {
  // Take the number and clear it: every error is reported once.
  const MsgNumber number = err.message;
  err.message = DRV_MSG_NONE;

  if (pfNativeError) *pfNativeError = static_cast<SQLINTEGER>(static_cast<std::int16_t>(number));

  // The raw text: SQLSTATE, a blank, then the message.
  char loaded[DRV_MESSAGE_BUFFER];
  const char* text = loaded;
  std::size_t text_len = 0;
  if (number == DRV_MSG_NONE || number > 1000) {
    text_len = static_cast<std::size_t>(
        DRV_LoadMessage(nullptr, number, loaded, static_cast<std::int32_t>(sizeof loaded)));
  } else {
    text = err.text;
    text_len = FieldLength(err.text, sizeof err.text);
  }

  if (szSqlState) {
    std::size_t n = std::min<std::size_t>(text_len, 5);
    std::memcpy(szSqlState, text, n);
    szSqlState[n] = '\0';
  }

  // The message: from the seventh character on, at most 1024 characters.
  std::string message;
  if (number != DRV_MSG_NONE && text_len > 6) {
    const char* body = text + 6;
    std::size_t body_len = text_len - 6;
    if (number > 1000) {
      // "%s" takes the statement's argument; environments and connections
      // have none. The inserted text is not scanned again.
      std::string argument;
      if (kind == HandleKind::Statement)
        argument.assign(err.argument, FieldLength(err.argument, sizeof err.argument));
      for (std::size_t i = 0; i < body_len; ++i) {
        if (body[i] == '%' && i + 1 < body_len && body[i + 1] == 's') {
          message += argument;
          ++i;
        } else {
          message += body[i];
        }
      }
    } else {
      message.assign(body, body_len);
    }
    if (message.size() > DRV_MESSAGE_MAX) message.resize(DRV_MESSAGE_MAX);
  }

  MsgNumber cut = DRV_CopyOutString(szErrorMsg, cbErrorMsgMax, pcbErrorMsg, message.c_str());
  if (number == DRV_MSG_NONE) return SQL_NO_DATA_FOUND;
  return cut ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

SQLRETURN DRV_SQLError(HandleError* env, HandleError* dbc, HandleError* stmt, SQLCHAR* szSqlState,
                       SQLINTEGER* pfNativeError, SQLCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                       SQLSMALLINT* pcbErrorMsg) {
  HandleError* err = nullptr;
  HandleKind kind = HandleKind::Environment;
  if (stmt) {
    err = stmt;
    kind = HandleKind::Statement;
  } else if (dbc) {
    err = dbc;
    kind = HandleKind::Connection;
  } else if (env) {
    err = env;
  } else {
    return SQL_INVALID_HANDLE;
  }
  return DRV_ReportError(*err, kind, szSqlState, pfNativeError, szErrorMsg, cbErrorMsgMax,
                         pcbErrorMsg);
}

}  // namespace odbc
