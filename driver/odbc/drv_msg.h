// drv_msg.h: message numbers of the driver, its compiled-in string table, the
// error state every handle record carries (HandleError) and the core of SQLError.
//
// A message number is also the id of a string in the table. Numbers 1 to 22 are
// the ISAM layer's messages: their complete text travels with them in the
// handle's text field. Numbers above 1000 are the driver's own messages: their
// text is read from the string table when SQLError reports them, with "%s"
// replaced by the statement's argument. Every string of the form
//     SQLSTATE, one blank, '"', the maker/driver prefix, '"', the message
// loses its two quote characters when loaded (DRV_LoadMessage).
#pragma once

#include <cstddef>
#include <cstdint>

#include <sql.h>
#include <sqlext.h>

namespace odbc {

using MsgNumber = std::uint16_t;

// ---- Message numbers --------------------------------------------------------

inline constexpr MsgNumber DRV_MSG_NONE = 0;  // no error pending (entry "00000 ")

// ISAM layer (complete text kept on the handle). 8 and 9 do not exist.
inline constexpr MsgNumber ISAM_ERR_NO_DATA = 1;
inline constexpr MsgNumber ISAM_ERR_DATA_TRUNCATED = 2;
inline constexpr MsgNumber ISAM_ERR_NOT_SUPPORTED = 3;
inline constexpr MsgNumber ISAM_ERR_GENERAL = 4;
inline constexpr MsgNumber ISAM_ERR_NET = 5;
inline constexpr MsgNumber ISAM_ERR_NET_2 = 6;
inline constexpr MsgNumber ISAM_ERR_NET_3 = 7;
inline constexpr MsgNumber ISAM_ERR_INVALID_LOGIN = 10;
inline constexpr MsgNumber ISAM_ERR_UNKNOWN_COMPANY = 11;
inline constexpr MsgNumber ISAM_ERR_RECORD_EXISTS = 12;
inline constexpr MsgNumber ISAM_ERR_RECORD_MISSING = 13;
inline constexpr MsgNumber ISAM_ERR_TABLE_EXISTS = 14;
inline constexpr MsgNumber ISAM_ERR_TABLE_MISSING = 15;
inline constexpr MsgNumber ISAM_ERR_NO_FREE_TABLE_NUMBER = 16;
inline constexpr MsgNumber ISAM_ERR_OS_VERSION = 17;
inline constexpr MsgNumber ISAM_ERR_BASE_INIT = 18;
inline constexpr MsgNumber ISAM_ERR_LOAD_LIBRARY = 19;
inline constexpr MsgNumber ISAM_ERR_READ_ONLY = 20;
inline constexpr MsgNumber ISAM_ERR_NO_PERMISSIONS = 21;
inline constexpr MsgNumber ISAM_ERR_SORT_KEY = 22;

// The same numbers under the driver's message prefix.
inline constexpr MsgNumber DRV_MSG_ISAM_NO_DATA = ISAM_ERR_NO_DATA;
inline constexpr MsgNumber DRV_MSG_ISAM_DATA_TRUNCATED = ISAM_ERR_DATA_TRUNCATED;
inline constexpr MsgNumber DRV_MSG_ISAM_NOT_SUPPORTED = ISAM_ERR_NOT_SUPPORTED;
inline constexpr MsgNumber DRV_MSG_ISAM_GENERAL = ISAM_ERR_GENERAL;
inline constexpr MsgNumber DRV_MSG_ISAM_NET = ISAM_ERR_NET;
inline constexpr MsgNumber DRV_MSG_ISAM_NET_2 = ISAM_ERR_NET_2;
inline constexpr MsgNumber DRV_MSG_ISAM_NET_3 = ISAM_ERR_NET_3;
inline constexpr MsgNumber DRV_MSG_ISAM_INVALID_LOGIN = ISAM_ERR_INVALID_LOGIN;
inline constexpr MsgNumber DRV_MSG_ISAM_UNKNOWN_COMPANY = ISAM_ERR_UNKNOWN_COMPANY;
inline constexpr MsgNumber DRV_MSG_ISAM_RECORD_EXISTS = ISAM_ERR_RECORD_EXISTS;
inline constexpr MsgNumber DRV_MSG_ISAM_RECORD_MISSING = ISAM_ERR_RECORD_MISSING;
inline constexpr MsgNumber DRV_MSG_ISAM_TABLE_EXISTS = ISAM_ERR_TABLE_EXISTS;
inline constexpr MsgNumber DRV_MSG_ISAM_TABLE_MISSING = ISAM_ERR_TABLE_MISSING;
inline constexpr MsgNumber DRV_MSG_ISAM_NO_FREE_TABLE_NUMBER = ISAM_ERR_NO_FREE_TABLE_NUMBER;
inline constexpr MsgNumber DRV_MSG_ISAM_OS_VERSION = ISAM_ERR_OS_VERSION;
inline constexpr MsgNumber DRV_MSG_ISAM_BASE_INIT = ISAM_ERR_BASE_INIT;
inline constexpr MsgNumber DRV_MSG_ISAM_LOAD_LIBRARY = ISAM_ERR_LOAD_LIBRARY;
inline constexpr MsgNumber DRV_MSG_ISAM_READ_ONLY = ISAM_ERR_READ_ONLY;
inline constexpr MsgNumber DRV_MSG_ISAM_NO_PERMISSIONS = ISAM_ERR_NO_PERMISSIONS;
inline constexpr MsgNumber DRV_MSG_ISAM_SORT_KEY = ISAM_ERR_SORT_KEY;

// SQLSTATE and prefix alone; the ISAM layer appends a runtime message.
inline constexpr MsgNumber DRV_MSG_PREFIX = 999;

// The driver's own messages (text from the string table).
inline constexpr MsgNumber DRV_MSG_MEMORY = 1001;                // S1001 Memory allocation error
inline constexpr MsgNumber DRV_MSG_DATA_TRUNCATED = 1002;        // 01004 Data truncated
inline constexpr MsgNumber DRV_MSG_NOT_SUPPORTED = 1003;         // IM001 Not supported
inline constexpr MsgNumber DRV_MSG_INVALID_CURSOR_NAME = 1004;   // 34000
inline constexpr MsgNumber DRV_MSG_CURSOR_NAME_IN_USE = 1005;    // 3C000
inline constexpr MsgNumber DRV_MSG_CONNECTION_IN_USE = 1006;     // 08002
inline constexpr MsgNumber DRV_MSG_INVALID_CURSOR_STATE = 1007;  // 24000
inline constexpr MsgNumber DRV_MSG_INVALID_COLUMN = 1008;        // S1002 Invalid column id
inline constexpr MsgNumber DRV_MSG_CONVERSION_ERROR = 1009;      // 07006
inline constexpr MsgNumber DRV_MSG_NOT_CAPABLE = 1010;           // S1C00 Driver not capable
inline constexpr MsgNumber DRV_MSG_OUT_OF_RANGE = 1011;          // 22003
inline constexpr MsgNumber DRV_MSG_ASSIGNMENT_ERROR = 1012;      // 22005
inline constexpr MsgNumber DRV_MSG_UNEXPECTED_END = 1013;        // 37000
inline constexpr MsgNumber DRV_MSG_TOKEN_TOO_LARGE = 1014;       // 37000 ...: %s
inline constexpr MsgNumber DRV_MSG_TOKEN_EXPECTED = 1015;        // 37000 ...: %s
inline constexpr MsgNumber DRV_MSG_MALFORMED_NUMBER = 1016;      // 37000 ...: %s
inline constexpr MsgNumber DRV_MSG_EXTRA_TOKEN = 1017;           // 37000 ...: %s
inline constexpr MsgNumber DRV_MSG_MALFORMED_ESCAPE = 1018;      // 37000 ...: %s
inline constexpr MsgNumber DRV_MSG_INTERNAL = 1019;              // S1000 Internal error
inline constexpr MsgNumber DRV_MSG_MODULE_ISAM_ERROR = 1020;     // S1000, no prefix
inline constexpr MsgNumber DRV_MSG_COLUMN_NOT_FOUND = 1021;      // ...: %s
inline constexpr MsgNumber DRV_MSG_PARAM_TYPE_UNKNOWN = 1022;
inline constexpr MsgNumber DRV_MSG_INVALID_OPERAND = 1023;     // ...: %s
inline constexpr MsgNumber DRV_MSG_INVALID_TABLE_NAME = 1024;  // ...: %s
inline constexpr MsgNumber DRV_MSG_ORDER_BY_ORDINAL = 1025;
inline constexpr MsgNumber DRV_MSG_ORDER_BY_TOO_MANY = 1026;
inline constexpr MsgNumber DRV_MSG_ORDER_BY_EXPRESSION = 1027;
inline constexpr MsgNumber DRV_MSG_INSERT_COUNT_MISMATCH = 1028;
inline constexpr MsgNumber DRV_MSG_INSERT_NOT_SIMPLE = 1029;
inline constexpr MsgNumber DRV_MSG_IN_NOT_SIMPLE = 1030;
inline constexpr MsgNumber DRV_MSG_ALIAS_REPEATED = 1031;          // ...: %s
inline constexpr MsgNumber DRV_MSG_COLUMN_REPEATED = 1032;         // ...: %s
inline constexpr MsgNumber DRV_MSG_INVALID_COLUMN_NAME = 1033;     // ...: %s
inline constexpr MsgNumber DRV_MSG_NO_SUCH_TYPE = 1034;            // ...: %s
inline constexpr MsgNumber DRV_MSG_TYPE_PARAM_COUNT = 1035;        // ...: %s
inline constexpr MsgNumber DRV_MSG_COLUMN_AMBIGUOUS = 1036;        // ...: %s
inline constexpr MsgNumber DRV_MSG_NO_DATA = 1037;                 // end of a row source
inline constexpr MsgNumber DRV_MSG_INVALID_CONNECT_STRING = 1038;  // never raised
inline constexpr MsgNumber DRV_MSG_UNABLE_TO_CONNECT = 1039;       // never raised
inline constexpr MsgNumber DRV_MSG_PARAM_MISSING = 1040;           // 07001
inline constexpr MsgNumber DRV_MSG_DESCRIPTOR_RANGE = 1041;        // S1091
inline constexpr MsgNumber DRV_MSG_OPTION_RANGE = 1042;            // S1092
inline constexpr MsgNumber DRV_MSG_INFO_RANGE = 1043;              // S1096
inline constexpr MsgNumber DRV_MSG_ORDER_BY_COLUMN = 1044;         // ...: %s
inline constexpr MsgNumber DRV_MSG_ORDER_BY_FAILED = 1045;
inline constexpr MsgNumber DRV_MSG_GROUP_BY_TOO_MANY = 1046;
inline constexpr MsgNumber DRV_MSG_GROUP_BY_COLUMN = 1047;    // ...: %s
inline constexpr MsgNumber DRV_MSG_AGGREGATE_CONTEXT = 1048;  // ...: %s
inline constexpr MsgNumber DRV_MSG_SELECT_STAR_GROUP_BY = 1049;
inline constexpr MsgNumber DRV_MSG_GROUP_BY_FAILED = 1050;
inline constexpr MsgNumber DRV_MSG_HAVING_WITHOUT_GROUP = 1051;
inline constexpr MsgNumber DRV_MSG_DIVISION_BY_ZERO = 1052;  // S1096 (as shipped)
inline constexpr MsgNumber DRV_MSG_PARAM_IN_SELECT_LIST = 1053;
inline constexpr MsgNumber DRV_MSG_TIMEOUT = 1054;  // S1T00
inline constexpr MsgNumber DRV_MSG_SORT_COLUMNS_MAX = 1055;
inline constexpr MsgNumber DRV_MSG_TABLE_NOT_FOUND = 1056;      // ...: %s
inline constexpr MsgNumber DRV_MSG_OPTION_CHANGED = 1057;       // 01S02
inline constexpr MsgNumber DRV_MSG_CONNECTION_REJECTED = 1058;  // 08004
inline constexpr MsgNumber DRV_MSG_FILTER_RULES = 1059;         // never raised
inline constexpr MsgNumber DRV_MSG_FRACTION_TRUNCATED = 1060;   // 01S07, a warning
inline constexpr MsgNumber DRV_MSG_NUL_IN_TEXT = 1061;          // 22005: %s parameter number
inline constexpr MsgNumber DRV_MSG_NUL_IN_STATEMENT = 1062;     // 37000: %s position

// A connection's login names a user other than the one the process's
// session is logged in as (08004); the ISAM login returns this number.
inline constexpr MsgNumber DRV_MSG_OTHER_USER = 1063;

// The prefix alone with SQLSTATE 22001, which the ISAM layer extends for a
// value longer than its field (as it extends 999).
inline constexpr MsgNumber DRV_MSG_TRUNCATION_PREFIX = 1064;
inline constexpr MsgNumber DRV_MSG_NESTING_TOO_DEEP = 1065;  // 37000, ...: %s the limit

inline constexpr MsgNumber DRV_MSG_FIRST_DRIVER = 1001;
inline constexpr MsgNumber DRV_MSG_LAST_DRIVER = 1065;

// Other strings of the table (no SQLSTATE). 502 to 504 and 509 do not exist.
inline constexpr std::uint32_t DRV_STR_OPTION_TEXT = 500;       // "Text"
inline constexpr std::uint32_t DRV_STR_OPTION_INTEGER = 501;    // "Integer"
inline constexpr std::uint32_t DRV_STR_IDENT_ALL = 505;         // "All Characters"
inline constexpr std::uint32_t DRV_STR_IDENT_NO_SPACE = 506;    // "All Except Space"
inline constexpr std::uint32_t DRV_STR_IDENT_ALNUM = 507;       // "a-z,A-Z,0-9,_"
inline constexpr std::uint32_t DRV_STR_IDENT_NO_DOT = 508;      // "All Except DOT"
inline constexpr std::uint32_t DRV_STR_DB_EXTENSION = 510;      // ".qdb"
inline constexpr std::uint32_t DRV_STR_OPEN_COMMAND = 511;      // "\shell\open\command"
inline constexpr std::uint32_t DRV_STR_DEFAULT_DATABASE = 512;  // "database.qdb"
inline constexpr std::uint32_t DRV_STR_TIMEOUT_QUESTION = 600;  // "Query time has elapsed, Abort ?"
inline constexpr std::uint32_t DRV_STR_TIMEOUT_CAPTION = 601;   // "Dravix"
inline constexpr std::uint32_t DRV_STR_PATH_TOO_LONG = 602;  // a chosen path that no setting holds

// ---- Sizes ------------------------------------------------------------------

inline constexpr std::size_t DRV_ARGUMENT_SIZE = 256;      // statement argument, 255 chars + NUL
inline constexpr std::size_t DRV_HANDLE_TEXT_SIZE = 1026;  // ISAM text kept on a handle
inline constexpr std::size_t DRV_MESSAGE_BUFFER = 1025;    // loaded driver message
inline constexpr std::size_t DRV_MESSAGE_MAX = 1024;       // longest reported message
inline constexpr std::size_t DRV_SQLSTATE_SIZE = 6;        // five characters + NUL

// ---- Handle error state -----------------------------------------------------

// The error state of every handle record. The argument is written only on
// statements (parser and semantic pass); environments and connections leave it
// empty and SQLError never substitutes it for them.
struct HandleError {
  MsgNumber message;                 // 0 none; 1..1000 ISAM (text below); >1000 driver
  char argument[DRV_ARGUMENT_SIZE];  // replaces "%s" in a driver message
  char text[DRV_HANDLE_TEXT_SIZE];   // complete ISAM text: SQLSTATE, blank, prefix, message
};

// Which kind of handle an error belongs to: only a statement's argument is used.
enum class HandleKind { Environment, Connection, Statement };

// ---- Operations -------------------------------------------------------------

// Raw string `id` of the table, nullptr when the id has no string. The raw
// form keeps the quote characters around the prefix.
const char* DRV_RawMessage(std::uint32_t id);

// Loads string `id` into `buffer` (at most size - 1 characters and a NUL), then
// removes every '"' directly followed by '[' and every '"' directly preceded by
// ']'. Returns the length after removal; 0 (and an empty buffer when size > 0)
// when the id has no string. `module` is accepted for the documented call shape
// and not used: the table is compiled in.
std::int32_t DRV_LoadMessage(const void* module, std::uint32_t id, char* buffer, std::int32_t size);

// Sets a message on a handle. An ISAM message copies `text` (cut to fit);
// a driver message clears the text field. Message 0 clears the error.
void DRV_SetError(HandleError& err, MsgNumber message, const char* text = nullptr);

// Sets the statement argument (cut to 255 characters).
void DRV_SetArgument(HandleError& err, const char* argument);

// Clears the error state at the entry of an exported function.
void DRV_ClearError(HandleError& err);

// The return code that goes with a message a function leaves on its handle:
// 1002, 1060 (and, when `option_changed_is_info`, 1057) give SQL_SUCCESS_WITH_INFO,
// 0 gives SQL_SUCCESS, every other number SQL_ERROR.
SQLRETURN DRV_ReturnCode(MsgNumber message, bool option_changed_is_info = false);

// The core of SQLError over one handle's error state: reports the pending
// message once and clears it. szSqlState receives 6 bytes when given;
// pfNativeError the number sign-extended from 16 bits; the message goes to
// szErrorMsg under cbErrorMsgMax, its full length to pcbErrorMsg.
// Returns SQL_SUCCESS, SQL_SUCCESS_WITH_INFO (message cut) or
// SQL_NO_DATA_FOUND (nothing pending).
SQLRETURN DRV_ReportError(HandleError& err, HandleKind kind, SQLCHAR* szSqlState,
                          SQLINTEGER* pfNativeError, SQLCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                          SQLSMALLINT* pcbErrorMsg);

// SQLError over the error states of the three handles the client passed
// (null for a handle not given): the statement's when given, else the
// connection's, else the environment's; SQL_INVALID_HANDLE when none is given.
// There is no fall-back from a statement to its connection.
SQLRETURN DRV_SQLError(HandleError* env, HandleError* dbc, HandleError* stmt, SQLCHAR* szSqlState,
                       SQLINTEGER* pfNativeError, SQLCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                       SQLSMALLINT* pcbErrorMsg);

}  // namespace odbc
