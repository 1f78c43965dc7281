// drv_info.cpp: SQLGetInfo, the connection options and the function table.
#include "odbc/drv_info.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "odbc/drv_text.h"
#include "sql/isam.h"

namespace odbc {

namespace {

// Answers a client's questions about the driver and gets or sets connection options. Information
// requests are looked up in a constant table whose form tag decides the answer: a fixed text or
// number, a refusal for what the driver manager answers itself, or a value read from the
// connection's session. Option calls go through a switch that mostly takes just the values the
// driver already works by, and function queries search a second table. Each public entry first
// clears the connection's error record; refusals and cut texts are then stored there through one
// helper, which also gives the return code.
enum class Form { Text, Small, Long, Manager, Session };

// One SQLGetInfo answer: a text, a 16-bit or a 32-bit number, one the driver
// manager gives itself, or one of the connection's (made in DRV_GetInfo).
struct InfoAnswer {
  std::uint16_t type;
  Form form;
  // Null unless the form is Text; a Session answer gets its text in DRV_GetInfo.
  const char* text;
  // Held as 32 bits for both number forms; PutSmall narrows it, so a Small entry must stay within
  // 65535.
  std::uint32_t number;
};

constexpr InfoAnswer Text(std::uint16_t type, const char* text) {
  return {type, Form::Text, text, 0};
}
// The form must match the width ODBC defines for the type: a client passes a 2-byte buffer for a
// 16-bit answer, and a Long entry would write 4 bytes into it.
constexpr InfoAnswer Small(std::uint16_t type, std::uint32_t number) {
  return {type, Form::Small, nullptr, number};
}
constexpr InfoAnswer Long(std::uint16_t type, std::uint32_t number) {
  return {type, Form::Long, nullptr, number};
}
// Keeps the type known to the table, so that it is refused as not supported and not as out of
// range.
constexpr InfoAnswer Manager(std::uint16_t type) { return {type, Form::Manager, nullptr, 0}; }
// Needs its own case in DRV_GetInfo, unless it is one of the identifier-case answers that the
// default there makes.
constexpr InfoAnswer Session(std::uint16_t type) { return {type, Form::Session, nullptr, 0}; }

// The outer-join capabilities by their ODBC 2.01 number; the headers give
// SQL_OJ_CAPABILITIES the later number (115), which this driver does not know.
constexpr std::uint16_t kOuterJoinCapabilities = 65003;

// Every type the driver answers, once each and in number order. A 0 among
// the 32-bit answers is an empty bit mask, and for a maximum: none known.
constexpr InfoAnswer kAnswers[] = {
    Small(SQL_ACTIVE_CONNECTIONS, 0),
    Small(SQL_ACTIVE_STATEMENTS, 0),
    Session(SQL_DATA_SOURCE_NAME),
    Manager(SQL_DRIVER_HDBC),
    Manager(SQL_DRIVER_HENV),
    Manager(SQL_DRIVER_HSTMT),
    Session(SQL_DRIVER_NAME),
    Text(SQL_DRIVER_VER, " 02.60.02.5709"),
    Long(SQL_FETCH_DIRECTION, 0),
    Small(SQL_ODBC_API_CONFORMANCE, SQL_OAC_LEVEL1),
    Manager(SQL_ODBC_VER),
    Text(SQL_ROW_UPDATES, "N"),
    Small(SQL_ODBC_SAG_CLI_CONFORMANCE, SQL_OSCC_COMPLIANT),
    Text(SQL_SERVER_NAME, ""),
    Text(SQL_SEARCH_PATTERN_ESCAPE, "\\"),
    Small(SQL_ODBC_SQL_CONFORMANCE, SQL_OSC_MINIMUM),
    Session(SQL_DATABASE_NAME),
    Session(SQL_DBMS_NAME),
    Session(SQL_DBMS_VER),
    Text(SQL_ACCESSIBLE_TABLES, "Y"),
    Text(SQL_ACCESSIBLE_PROCEDURES, "Y"),
    Text(SQL_PROCEDURES, "N"),
    Small(SQL_CONCAT_NULL_BEHAVIOR, SQL_CB_NON_NULL),
    Small(SQL_CURSOR_COMMIT_BEHAVIOR, SQL_CB_CLOSE),
    Small(SQL_CURSOR_ROLLBACK_BEHAVIOR, SQL_CB_CLOSE),
    Text(SQL_DATA_SOURCE_READ_ONLY, "N"),
    Long(SQL_DEFAULT_TXN_ISOLATION, 0),
    Text(SQL_EXPRESSIONS_IN_ORDERBY, "N"),
    Session(SQL_IDENTIFIER_CASE),
    Text(SQL_IDENTIFIER_QUOTE_CHAR, "\""),
    Small(SQL_MAX_COLUMN_NAME_LEN, 30),
    Small(SQL_MAX_CURSOR_NAME_LEN, 19),
    Small(SQL_MAX_OWNER_NAME_LEN, 0),
    Small(SQL_MAX_PROCEDURE_NAME_LEN, 0),
    Small(SQL_MAX_QUALIFIER_NAME_LEN, 0),
    Small(SQL_MAX_TABLE_NAME_LEN, 30),
    Text(SQL_MULT_RESULT_SETS, "N"),
    Text(SQL_MULTIPLE_ACTIVE_TXN, "N"),
    Text(SQL_OUTER_JOINS, "N"),
    Text(SQL_OWNER_TERM, ""),
    Text(SQL_PROCEDURE_TERM, ""),
    Text(SQL_QUALIFIER_NAME_SEPARATOR, ""),
    Text(SQL_QUALIFIER_TERM, ""),
    Long(SQL_SCROLL_CONCURRENCY, 0),
    Long(SQL_SCROLL_OPTIONS, 0),
    Text(SQL_TABLE_TERM, "table"),
    Small(SQL_TXN_CAPABLE, SQL_TC_NONE),  // no transactions: see the header
    Session(SQL_USER_NAME),
    Long(SQL_CONVERT_FUNCTIONS, 0),
    Long(SQL_NUMERIC_FUNCTIONS, 0),
    Long(SQL_STRING_FUNCTIONS, 0),
    Long(SQL_SYSTEM_FUNCTIONS, 0),
    Long(SQL_TIMEDATE_FUNCTIONS, 0),
    Long(SQL_CONVERT_BIGINT, 0),
    Long(SQL_CONVERT_BINARY, 0),
    Long(SQL_CONVERT_BIT, 0),
    Long(SQL_CONVERT_CHAR, 0),
    Long(SQL_CONVERT_DATE, 0),
    Long(SQL_CONVERT_DECIMAL, 0),
    Long(SQL_CONVERT_DOUBLE, 0),
    Long(SQL_CONVERT_FLOAT, 0),
    Long(SQL_CONVERT_INTEGER, 0),
    Long(SQL_CONVERT_LONGVARCHAR, 0),
    Long(SQL_CONVERT_NUMERIC, 0),
    Long(SQL_CONVERT_REAL, 0),
    Long(SQL_CONVERT_SMALLINT, 0),
    Long(SQL_CONVERT_TIME, 0),
    Long(SQL_CONVERT_TIMESTAMP, 0),
    Long(SQL_CONVERT_TINYINT, 0),
    Long(SQL_CONVERT_VARBINARY, 0),
    Long(SQL_CONVERT_VARCHAR, 0),
    Long(SQL_CONVERT_LONGVARBINARY, 0),
    Long(SQL_TXN_ISOLATION_OPTION, 0),
    Text(SQL_ODBC_SQL_OPT_IEF, "N"),
    Small(SQL_CORRELATION_NAME, SQL_CN_ANY),
    Small(SQL_NON_NULLABLE_COLUMNS, SQL_NNC_NULL),
    Manager(SQL_DRIVER_HLIB),
    Text(SQL_DRIVER_ODBC_VER, "02.50"),
    Long(SQL_LOCK_TYPES, 0),
    Long(SQL_POS_OPERATIONS, 0),
    Long(SQL_POSITIONED_STATEMENTS, 0),
    Long(SQL_GETDATA_EXTENSIONS, SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BOUND),
    Long(SQL_BOOKMARK_PERSISTENCE, 0),
    Long(SQL_STATIC_SENSITIVITY, 0),
    Small(SQL_FILE_USAGE, SQL_FILE_NOT_SUPPORTED),
    Small(SQL_NULL_COLLATION, SQL_NC_LOW),
    Long(SQL_ALTER_TABLE, 0),
    Text(SQL_COLUMN_ALIAS, "N"),
    Small(SQL_GROUP_BY, SQL_GB_GROUP_BY_CONTAINS_SELECT),
    Text(SQL_KEYWORDS, ""),
    Text(SQL_ORDER_BY_COLUMNS_IN_SELECT, "N"),
    Long(SQL_OWNER_USAGE, 0),
    Long(SQL_QUALIFIER_USAGE, 0),
    Session(SQL_QUOTED_IDENTIFIER_CASE),
    Text(SQL_SPECIAL_CHARACTERS, ""),
    Long(SQL_SUBQUERIES, 0),
    Long(SQL_UNION, 0),
    Small(SQL_MAX_COLUMNS_IN_GROUP_BY, 20),
    Small(SQL_MAX_COLUMNS_IN_INDEX, 0),
    Small(SQL_MAX_COLUMNS_IN_ORDER_BY, 20),
    Small(SQL_MAX_COLUMNS_IN_SELECT, 0),
    Small(SQL_MAX_COLUMNS_IN_TABLE, 0),
    Long(SQL_MAX_INDEX_SIZE, 0),
    Text(SQL_MAX_ROW_SIZE_INCLUDES_LONG, "Y"),
    Long(SQL_MAX_ROW_SIZE, 0),
    Long(SQL_MAX_STATEMENT_LEN, 0),
    Small(SQL_MAX_TABLES_IN_SELECT, 0),
    Small(SQL_MAX_USER_NAME_LEN, 63),
    Long(SQL_MAX_CHAR_LITERAL_LEN, 255),
    Long(SQL_TIMEDATE_ADD_INTERVALS, 0),
    Long(SQL_TIMEDATE_DIFF_INTERVALS, 0),
    Text(SQL_NEED_LONG_DATA_LEN, "N"),
    Long(SQL_MAX_BINARY_LITERAL_LEN, 0),
    Text(SQL_LIKE_ESCAPE_CLAUSE, "N"),
    Small(SQL_QUALIFIER_LOCATION, SQL_QL_START),
    Long(kOuterJoinCapabilities, 0),
};

// Evaluated by the compiler. The test is >=, so two equal neighbours fail as well as a falling
// pair; since the order is strictly rising, a duplicate cannot hide further apart.
constexpr bool InNumberOrder() {
  for (std::size_t i = 1; i < std::size(kAnswers); ++i)
    if (kAnswers[i - 1].type >= kAnswers[i].type) return false;
  return true;
}
static_assert(InNumberOrder(), "an information type stands twice or out of order");

// Linear search; null means the driver does not know the type. Type 115, for example, has no entry
// and gives null, while 65003 finds the last one. The pointer is into the constant table, so
// nobody frees it and it stays valid.
const InfoAnswer* FindAnswer(std::uint16_t type) {
  for (const InfoAnswer& a : kAnswers)
    if (a.type == type) return &a;
  return nullptr;
}

// The functions SQLGetFunctions reports as there.
constexpr SQLUSMALLINT kFunctions[] = {
    // Core
    SQL_API_SQLALLOCCONNECT, SQL_API_SQLALLOCENV, SQL_API_SQLALLOCSTMT, SQL_API_SQLBINDCOL,
    SQL_API_SQLCANCEL, SQL_API_SQLCOLATTRIBUTES, SQL_API_SQLCONNECT, SQL_API_SQLDESCRIBECOL,
    SQL_API_SQLDISCONNECT, SQL_API_SQLERROR, SQL_API_SQLEXECDIRECT, SQL_API_SQLEXECUTE,
    SQL_API_SQLFETCH, SQL_API_SQLFREECONNECT, SQL_API_SQLFREEENV, SQL_API_SQLFREESTMT,
    SQL_API_SQLGETCURSORNAME, SQL_API_SQLNUMRESULTCOLS, SQL_API_SQLPREPARE, SQL_API_SQLROWCOUNT,
    SQL_API_SQLSETCURSORNAME, SQL_API_SQLTRANSACT,
    // Level 1
    SQL_API_SQLCOLUMNS, SQL_API_SQLDRIVERCONNECT, SQL_API_SQLGETCONNECTOPTION, SQL_API_SQLGETDATA,
    SQL_API_SQLGETFUNCTIONS, SQL_API_SQLGETINFO, SQL_API_SQLGETSTMTOPTION, SQL_API_SQLGETTYPEINFO,
    SQL_API_SQLPARAMDATA, SQL_API_SQLPUTDATA, SQL_API_SQLSETCONNECTOPTION, SQL_API_SQLSETSTMTOPTION,
    SQL_API_SQLSPECIALCOLUMNS, SQL_API_SQLSTATISTICS, SQL_API_SQLTABLES, SQL_API_SQLBINDPARAMETER,
    // Level 2
    SQL_API_SQLMORERESULTS};

// Takes a plain unsigned so that both a client's function number and the loop counter of
// DRV_GetFunctions fit; a number without an entry is simply SQL_FALSE.
SQLUSMALLINT Supported(unsigned function) {
  for (const SQLUSMALLINT f : kFunctions)
    if (f == function) return SQL_TRUE;
  return SQL_FALSE;
}

// Writes exactly 2 bytes and reports 2 as the length, whatever buffer size the client named.
// Either pointer may be null, so a client can ask for the length alone. memcpy is used because the
// client's buffer need not be aligned.
void PutSmall(SQLPOINTER value, SQLSMALLINT* length, std::uint32_t n) {
  const std::uint16_t v = static_cast<std::uint16_t>(n);
  if (value != nullptr) std::memcpy(value, &v, sizeof v);
  if (length != nullptr) *length = sizeof v;
}

// As PutSmall, but 4 bytes.
void PutLong(SQLPOINTER value, SQLSMALLINT* length, std::uint32_t n) {
  if (value != nullptr) std::memcpy(value, &n, sizeof n);
  if (length != nullptr) *length = sizeof n;
}

// 32-bit connection option values and the pointer-sized one.
void Put32(SQLPOINTER value, std::uint32_t n) {
  if (value != nullptr) std::memcpy(value, &n, sizeof n);
}
// SQLULEN is 8 bytes in a 64-bit build, so this is just for options whose value is a handle; on a
// 32-bit option it would overrun the client's variable.
void PutULen(SQLPOINTER value, SQLULEN n) {
  if (value != nullptr) std::memcpy(value, &n, sizeof n);
}

// Options from this number on are a driver's own; this driver has none. (The
// headers name it SQL_CONNECT_OPT_DRVR_START for ODBC 2.x builds only.)
constexpr SQLUSMALLINT kDriverOptions = 1000;

// Stores the message for a later SQLError and returns the matching code: SQL_SUCCESS for no
// message, SQL_SUCCESS_WITH_INFO for truncation, SQL_ERROR for a refusal. The true makes a changed
// option value count as information instead of an error.
SQLRETURN Leave(HandleError& err, MsgNumber message) {
  DRV_SetError(err, message);
  return DRV_ReturnCode(message, true);
}

}  // namespace

SQLRETURN DRV_GetInfo(OdbcConnection* dbc, SQLUSMALLINT type, SQLPOINTER value,
                      SQLSMALLINT value_max, SQLSMALLINT* length) {
  // Must come first: a message left by an earlier call would otherwise be reported by SQLError as
  // if it belonged to this one.
  DRV_ClearError(dbc->error);
  const InfoAnswer* a = FindAnswer(type);
  // The driver manager answers its own types itself; any other type the
  // driver does not know (those of later ODBC versions included) is out of
  // range, which clients take as "not known" and go on.
  if (a == nullptr) return Leave(dbc->error, DRV_MSG_INFO_RANGE);
  if (a->form == Form::Manager) return Leave(dbc->error, DRV_MSG_NOT_SUPPORTED);
  sql::IsamSession* session = dbc->session;
  const char* text = a->text;
  std::uint32_t number = a->number;
  Form form = a->form;
  // Text is assumed for the session answers and the default case changes it to Small, so the
  // switch on the form below never sees Session.
  if (form == Form::Session) {
    form = Form::Text;
    switch (type) {
      case SQL_DATA_SOURCE_NAME:
        // A data source name of exactly one blank is reported as an empty text.
        text = std::strcmp(dbc->dsn, " ") == 0 ? "" : dbc->dsn;
        break;
      case SQL_DRIVER_NAME:
        text = sql::ISAM_DriverFileName(session);
        break;
      case SQL_DATABASE_NAME:
        text = sql::ISAM_DatabaseName(session);
        break;
      case SQL_DBMS_NAME:
        text = sql::ISAM_DbmsName(session);
        break;
      case SQL_DBMS_VER:
        text = sql::ISAM_DbmsVersion(session);
        break;
      case SQL_USER_NAME:
        text = sql::ISAM_UserName(session);
        break;
      // A new Session entry in the table without a case above would land here and be answered with
      // a 16-bit case number.
      default:  // the two identifier-case answers
        form = Form::Small;
        number = sql::ISAM_CaseSensitive(session) != 0 ? SQL_IC_SENSITIVE : SQL_IC_MIXED;
        break;
    }
  }
  switch (form) {
    case Form::Text:
      // The copy gives back a message number, none when the text fits. Passing it through Leave
      // keeps a cut on the connection for SQLError and sets the return code.
      return Leave(dbc->error, DRV_CopyOutString(value, value_max, length, text));
    case Form::Small:
      PutSmall(value, length, number);
      return SQL_SUCCESS;
    // Just Long gets here: Manager was refused above and Session was replaced by Text or Small.
    default:
      PutLong(value, length, number);
      return SQL_SUCCESS;
  }
}

SQLRETURN DRV_SetConnectOption(OdbcConnection* dbc, SQLUSMALLINT option, SQLULEN value) {
  DRV_ClearError(dbc->error);
  // Tested before the switch because the two refusals differ: 1000 is out of range, while an
  // unknown number below it, such as 999, is "Driver not capable".
  if (option >= kDriverOptions) return Leave(dbc->error, DRV_MSG_OPTION_RANGE);
  switch (option) {
    case SQL_QUERY_TIMEOUT:
      // Narrowed to the record's 32 bits; SQLULEN is wider in a 64-bit build.
      dbc->query_timeout = static_cast<std::uint32_t>(value);
      return SQL_SUCCESS;
    case SQL_ACCESS_MODE:
      if (dbc->session != nullptr) {
        // The mode lives in the session block, where DRV_GetConnectOption reads it back. Read-only
        // can be set at any time during a connection, but is lifted only while read_only_copy is
        // 0. SQL_SUCCESS is returned either way, so the mode in force is learnt by reading the
        // option.
        if (value == SQL_MODE_READ_ONLY)
          dbc->session->read_only = 1;
        else if (value == SQL_MODE_READ_WRITE && dbc->session->read_only_copy == 0)
          dbc->session->read_only = 0;
      }
      return SQL_SUCCESS;
    case SQL_AUTOCOMMIT:
      // Every statement is committed when it ends; manual commit would
      // promise a rollback the driver cannot do.
      return value == SQL_AUTOCOMMIT_ON ? SQL_SUCCESS : Leave(dbc->error, DRV_MSG_NOT_CAPABLE);
    case SQL_MAX_LENGTH:
    case SQL_LOGIN_TIMEOUT:
      return SQL_SUCCESS;
    case SQL_OPT_TRACE:
      // The client call log (table 2000000024), process-wide.
      if (value != SQL_OPT_TRACE_ON && value != SQL_OPT_TRACE_OFF)
        return Leave(dbc->error, DRV_MSG_NOT_CAPABLE);
      // Other values were refused just above, so false here means SQL_OPT_TRACE_OFF and nothing
      // else.
      sql::ISAM_SetCallLog(value == SQL_OPT_TRACE_ON);
      return SQL_SUCCESS;
    // For these, 0 is the ODBC default (no row limit, forward-only cursor, no bookmarks, no
    // translation library), which is how the driver works. Setting the default again succeeds;
    // SQL_CURSOR_STATIC, which is 3, is refused.
    case SQL_MAX_ROWS:
    case SQL_NOSCAN:
    case SQL_ASYNC_ENABLE:
    case SQL_CURSOR_TYPE:
    case SQL_USE_BOOKMARKS:
    case SQL_TRANSLATE_DLL:
    case SQL_QUIET_MODE:
      return value == 0 ? SQL_SUCCESS : Leave(dbc->error, DRV_MSG_NOT_CAPABLE);
    // Here the default is 1: SQL_CONCUR_READ_ONLY, and a rowset of one row.
    case SQL_CONCURRENCY:
    case SQL_ROWSET_SIZE:
      return value == 1 ? SQL_SUCCESS : Leave(dbc->error, DRV_MSG_NOT_CAPABLE);
    default:
      return Leave(dbc->error, DRV_MSG_NOT_CAPABLE);
  }
}

// The call carries no buffer size, so each case must write exactly the width ODBC gives the
// option. With a null value nothing is written and a known option still succeeds.
SQLRETURN DRV_GetConnectOption(OdbcConnection* dbc, SQLUSMALLINT option, SQLPOINTER value) {
  DRV_ClearError(dbc->error);
  if (option >= kDriverOptions) return Leave(dbc->error, DRV_MSG_OPTION_RANGE);
  switch (option) {
    case SQL_ACCESS_MODE:
      // Without a session the answer is SQL_MODE_READ_WRITE; the null test must stay in front of
      // the read_only test.
      Put32(value, dbc->session != nullptr && dbc->session->read_only != 0 ? SQL_MODE_READ_ONLY
                                                                           : SQL_MODE_READ_WRITE);
      return SQL_SUCCESS;
    case SQL_AUTOCOMMIT:
      Put32(value, SQL_AUTOCOMMIT_ON);
      return SQL_SUCCESS;
    case SQL_OPT_TRACE:
      Put32(value, sql::ISAM_CallLog() ? SQL_OPT_TRACE_ON : SQL_OPT_TRACE_OFF);
      return SQL_SUCCESS;
    case SQL_LOGIN_TIMEOUT:
    case SQL_TRANSLATE_OPTION:
      Put32(value, 0);
      return SQL_SUCCESS;
    case SQL_QUIET_MODE:  // a window handle: pointer-sized
      PutULen(value, 0);
      return SQL_SUCCESS;
    // Text options with nothing to tell: one NUL is written, which fits even the smallest buffer.
    case SQL_OPT_TRACEFILE:
    case SQL_TRANSLATE_DLL:
    case SQL_CURRENT_QUALIFIER:
      if (value != nullptr) *static_cast<char*>(value) = '\0';
      return SQL_SUCCESS;
    // Statement options that DRV_SetConnectOption takes, such as SQL_QUERY_TIMEOUT, also end here:
    // they can be set through a connection but not read back.
    default:
      return Leave(dbc->error, DRV_MSG_NOT_CAPABLE);
  }
}

SQLRETURN DRV_GetFunctions(OdbcConnection* dbc, SQLUSMALLINT function, SQLUSMALLINT* exists) {
  DRV_ClearError(dbc->error);
  if (exists == nullptr) return SQL_SUCCESS;
  if (function == SQL_API_ALL_FUNCTIONS) {
    // Number 0 is SQL_API_ALL_FUNCTIONS itself and no function, so its entry is cleared and the
    // loop starts at 1. The loop fills entries 1 to 99, so the caller's array must hold 100; with
    // a single variable it would write past it. SQL_API_SQLEXTENDEDFETCH, for example, is not in
    // the table and becomes SQL_FALSE.
    exists[0] = 0;
    for (unsigned i = 1; i < 100; ++i) exists[i] = Supported(i);
  } else {
    *exists = Supported(function);
  }
  return SQL_SUCCESS;
}

}  // namespace odbc
