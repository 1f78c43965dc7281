// isam.h: the ISAM interface, the one seam through which the SQL engine and
// the ODBC layer reach the company's tables.
//
// It knows nothing of SQL: it lists table names, opens a table by name and
// describes its columns (IsamTable, IsamColumn), scans records under pushed-down
// restrictions and a wanted key order, reads and writes column values in ODBC
// C types, positions on bookmarks, creates and drops tables, and opens, logs
// into and closes the database session (IsamSession).
//
// Every operation returns an ISAM message number (0 success, 1 to 22 below)
// and leaves the complete text of a failure (SQLSTATE, blank, text) in the
// session, where ISAM_GetErrorText hands it out once.
//
// A statement that changes rows runs between ISAM_BeginWrite and
// ISAM_EndWrite: one write transaction of the database, so that all of its
// row writes stay or none does.
//
// The database operations are a table of functions (IsamOps) installed once
// with ISAM_SetOps: the glue onto the record runtime in the driver, a test
// double in the tests. The plain ISAM_* functions forward to the installed
// table; without one, every operation fails with message 4. What is the
// interface's own (the type table, the capability answers, the session's
// message, the pass-through stubs, the check of C types and column indexes)
// is done here, the same for every implementation.
//
// Implementations allocate the blocks they hand out (session, table, table
// list) and free them in their close operations. Their own state hangs off the
// polymorphic bases TableCursor, TableListState, SessionState and OptionCache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sqltypes.h>

namespace sql {

using IsamMsg = std::uint16_t;

// ---- ISAM message numbers (each is also a string of the driver's table) -------------------------

inline constexpr IsamMsg ISAM_OK = 0;
inline constexpr IsamMsg ISAM_ERR_NO_DATA = 1;
inline constexpr IsamMsg ISAM_ERR_DATA_TRUNCATED = 2;
inline constexpr IsamMsg ISAM_ERR_NOT_SUPPORTED = 3;
inline constexpr IsamMsg ISAM_ERR_GENERAL = 4;
inline constexpr IsamMsg ISAM_ERR_NET = 5;
inline constexpr IsamMsg ISAM_ERR_NET_2 = 6;
inline constexpr IsamMsg ISAM_ERR_NET_3 = 7;
inline constexpr IsamMsg ISAM_ERR_INVALID_LOGIN = 10;
inline constexpr IsamMsg ISAM_ERR_UNKNOWN_COMPANY = 11;
inline constexpr IsamMsg ISAM_ERR_RECORD_EXISTS = 12;
inline constexpr IsamMsg ISAM_ERR_RECORD_MISSING = 13;
inline constexpr IsamMsg ISAM_ERR_TABLE_EXISTS = 14;
inline constexpr IsamMsg ISAM_ERR_TABLE_MISSING = 15;
inline constexpr IsamMsg ISAM_ERR_NO_FREE_TABLE_NUMBER = 16;
inline constexpr IsamMsg ISAM_ERR_OS_VERSION = 17;
inline constexpr IsamMsg ISAM_ERR_BASE_INIT = 18;
inline constexpr IsamMsg ISAM_ERR_LOAD_LIBRARY = 19;
inline constexpr IsamMsg ISAM_ERR_READ_ONLY = 20;
inline constexpr IsamMsg ISAM_ERR_NO_PERMISSIONS = 21;
inline constexpr IsamMsg ISAM_ERR_SORT_KEY = 22;
inline constexpr std::uint32_t ISAM_MSG_PREFIX = 999;  // the bracketed prefix alone
// The same prefix with SQLSTATE 22001: a value longer than its field.
inline constexpr std::uint32_t ISAM_MSG_TRUNCATION_PREFIX = 1064;

// Size of a buffer that receives a complete message text (at most 1025 bytes are written).
inline constexpr std::size_t ISAM_TEXT_SIZE = 1025;

// The fixed texts of the interface.
// A value longer than its field (after ISAM_MSG_TRUNCATION_PREFIX): the
// column, the value's length and its unit, the field's length.
inline constexpr const char ISAM_TEXT_VALUE_TOO_LONG[] =
    "The value for field %s is %zu %s long; the field's length is %u";
inline constexpr const char ISAM_TEXT_UNKNOWN_ERROR[] =
    "S1000 [Quorvale Software a/s][Quorvale Tressomark ODBC Driver]Unknown Error";
inline constexpr const char ISAM_TEXT_UNKNOWN_SQL_TYPE[] =
    "07006 [Quorvale Software a/s][Quorvale Tressomark ODBC Driver]Unknown SQL type %d";

// ---- C types accepted by ISAM_GetColumn and ISAM_PutColumn (ODBC codes) -------------------------

inline constexpr std::int16_t ISAM_C_SLONG = -16;  // i32
inline constexpr std::int16_t ISAM_C_BIT = -7;     // one byte, 0 or 1
inline constexpr std::int16_t ISAM_C_BINARY = -2;  // bytes
inline constexpr std::int16_t ISAM_C_CHAR = 1;     // NUL-terminated ANSI text
inline constexpr std::int16_t ISAM_C_DOUBLE = 8;   // f64
inline constexpr std::int16_t ISAM_C_DATE = 9;     // DATE_STRUCT (6 bytes)
inline constexpr std::int16_t ISAM_C_TIME = 10;    // TIME_STRUCT (6 bytes)

// 1 when `c_type` is one of the seven codes above.
bool ISAM_IsColumnCType(std::int16_t c_type);

// TIMESTAMP_STRUCT (16 bytes): not one of the seven. The engine hands a
// timestamp value on in it (a column read or write, a restriction value),
// and the layer takes it as any C type it does not know: a read or write
// fails with "Unknown SQL type 11" (the WHERE still checks a restriction).
inline constexpr std::int16_t ISAM_C_TIMESTAMP = 11;

static_assert(sizeof(DATE_STRUCT) == 6 && sizeof(TIME_STRUCT) == 6);

// ---- Internal type ids (the runtime's value types as the driver names them) ---------------------

inline constexpr std::uint32_t ISAM_TYPE_BOOL = 60;
inline constexpr std::uint32_t ISAM_TYPE_S32 = 61;
inline constexpr std::uint32_t ISAM_TYPE_BCD = 62;
inline constexpr std::uint32_t ISAM_TYPE_DATE = 63;
inline constexpr std::uint32_t ISAM_TYPE_TIME = 64;
inline constexpr std::uint32_t ISAM_TYPE_OPTION = 65;
inline constexpr std::uint32_t ISAM_TYPE_OPTIONTEXT = 66;
inline constexpr std::uint32_t ISAM_TYPE_CODE = 67;
inline constexpr std::uint32_t ISAM_TYPE_STRING = 68;
inline constexpr std::uint32_t ISAM_TYPE_FILTER = 69;
inline constexpr std::uint32_t ISAM_TYPE_BITMAP = 72;
inline constexpr std::uint32_t ISAM_TYPE_MEMO = 73;
inline constexpr std::uint32_t ISAM_TYPE_USERDEFINED = 74;
inline constexpr std::uint32_t ISAM_TYPE_BINARY = 75;

// Restriction ranks of a column (restriction planning pushes higher ranks first).
inline constexpr std::uint16_t ISAM_RANK_NEVER = 0;       // never pushed down
inline constexpr std::uint16_t ISAM_RANK_ORDINARY = 1;    // an ordinary column
inline constexpr std::uint16_t ISAM_RANK_KEY = 10;        // primary-key field other than the first
inline constexpr std::uint16_t ISAM_RANK_FIRST_KEY = 50;  // first field of the primary key
inline constexpr std::uint16_t ISAM_RANK_FILTER = 100;    // FlowFilter column

// Restriction operators of ISAM_Restrict.
inline constexpr std::uint16_t ISAM_OP_EQ = 1;
inline constexpr std::uint16_t ISAM_OP_NE = 2;
inline constexpr std::uint16_t ISAM_OP_LE = 3;
inline constexpr std::uint16_t ISAM_OP_LT = 4;
inline constexpr std::uint16_t ISAM_OP_GE = 5;
inline constexpr std::uint16_t ISAM_OP_GT = 6;
inline constexpr std::uint16_t ISAM_OP_LIKE = 7;

// IsamTable modes.
inline constexpr std::uint32_t ISAM_MODE_NEW_DEF = 1;  // built by CREATE TABLE
inline constexpr std::uint32_t ISAM_MODE_OPEN = 2;     // an open table

// Option types of the session (how Option columns appear).
inline constexpr std::uint32_t ISAM_OPTION_TEXT = 0;     // as captions
inline constexpr std::uint32_t ISAM_OPTION_INTEGER = 1;  // as numbers

// ---- Type table ---------------------------------------------------------------------------------

// One row of ISAM_TypeTable: one data type of the driver, as SQLGetTypeInfo
// shows it. Text pointers are null for NULL; i16 fields use -1 for NULL where
// the column allows it.
struct SqlTypeInfo {
  std::uint32_t db_code;  // internal type id this row describes, 0 when no field has it
  std::uint32_t usable;   // 1 when CREATE TABLE accepts the type name
  const char* type_name;
  std::int16_t data_type;  // ODBC SQL type
  std::uint32_t precision;
  const char* literal_prefix;
  const char* literal_suffix;
  const char* create_params;
  std::int16_t nullable;
  std::int16_t case_sensitive;
  std::int16_t searchable;
  std::int16_t unsigned_attribute;
  std::int16_t money;
  std::int16_t auto_increment;
  const char* local_type_name;
  std::int16_t minimum_scale;
  std::int16_t maximum_scale;
};

inline constexpr std::uint16_t ISAM_TYPE_ROWS = 24;
extern const SqlTypeInfo ISAM_TypeTable[ISAM_TYPE_ROWS];

// The first row whose DATA_TYPE / DB type code equals the argument; null when none.
const SqlTypeInfo* ISAM_TypeBySqlType(std::int16_t sql_type);
const SqlTypeInfo* ISAM_TypeByDbCode(std::uint32_t code);

// ---- Blocks -------------------------------------------------------------------------------------

// Bases of the implementation's own state; each implementation derives its own.
struct TableCursor {
  virtual ~TableCursor() = default;
};
struct TableListState {
  virtual ~TableListState() = default;
};
struct SessionState {
  virtual ~SessionState() = default;
};
// A statement's cache of Option captions: made by ISAM_GetColumn/ISAM_PutColumn
// on first need (through the statement's OptionCache* slot), freed by
// ISAM_FreeOptionCache.
struct OptionCache {
  virtual ~OptionCache() = default;
};

// The receive time-out of a server connection in seconds: the default and
// the most a data source may set.
inline constexpr std::uint32_t ISAM_RECEIVE_TIMEOUT_DEFAULT = 120;
inline constexpr std::uint32_t ISAM_RECEIVE_TIMEOUT_MAX = 86400;

// The longest network type: the transport library's name is "nc_" and it.
// A longer one is refused whole, never cut to another library's name.
inline constexpr std::size_t ISAM_NET_TYPE_MAX = 10;

// What the ISAM session is opened with (filled by the ODBC layer from the data
// source's settings). Texts of any length are kept.
struct ConnectParams {
  std::string database;  // database file (local) or name (server)
  std::string user_id;
  std::string password;
  std::string program_folder;
  std::uint32_t client_server = 0;  // 1 server, 0 local database
  std::string net_type;
  std::string server_name;
  std::uint32_t cache_size = 0;  // KB
  std::uint32_t commit_cache = 1;
  std::string company;
  std::string dsn;
  std::int32_t option_type = 1;  // ISAM_OPTION_TEXT, ISAM_OPTION_INTEGER or -1
  std::uint32_t read_only = 0;
  std::int32_t identifier_type = 3;
  std::uint32_t blob_enable = 1;
  std::string temp_folder;
  // The folders the file table may list and read (";" between them).
  std::string file_roots;
  std::uint32_t query_timeout = 0;  // seconds, 0 none
  // How long a server's reply may take, in seconds (0: no limit).
  std::uint32_t receive_timeout = ISAM_RECEIVE_TIMEOUT_DEFAULT;
  // The server's directory GUID ("" none) and where the directory is and how
  // to bind to it (all "": found from the system, anonymous).
  std::string server_guid;
  std::string directory_uri;
  std::string directory_base;
  std::string directory_user;
  std::string directory_password;
  std::string directory_sasl;
  std::uint32_t directory_start_tls = 0;
  std::uint32_t call_log = 0;  // 1: the connect turns the client call log on
  // The connection to a server: plain (only to a loopback server), or TLS
  // with the server verified against the CA file, its pinned SHA-256
  // fingerprint, or (neither given) the system's CAs.
  int ssl_plain = 0;
  std::string ssl_ca;
  std::string ssl_fingerprint;
  // 1: the operating-system login instead of the user ID and password (the
  // process's user locally; a server only through its local socket).
  std::uint32_t os_login = 0;
};

// What besides the server's name chose the server and decided whether to
// trust it: the directory that finds it by GUID and the TLS settings. Two
// connections of a process share one server connection only when these
// agree, so that no connection is served by a server it did not find or
// would not have trusted.
inline std::string ISAM_ServerRoute(const ConnectParams& p) {
  std::string r;
  for (const std::string* v :
       {&p.server_guid, &p.directory_uri, &p.directory_base, &p.directory_user, &p.directory_sasl,
        &p.ssl_ca, &p.ssl_fingerprint}) {
    r += std::to_string(v->size());
    r += ':';
    r += *v;
  }
  r += p.directory_start_tls ? 'S' : '-';
  r += p.ssl_plain ? 'P' : '-';
  return r;
}

// The session block of one connection.
struct IsamSession {
  std::uint16_t type_count = ISAM_TYPE_ROWS;
  const SqlTypeInfo* type_table = ISAM_TypeTable;
  std::string user_id;  // empty until ISAM_Login
  std::string password;
  std::string database;
  std::string program_folder;
  std::string company;  // empty until ISAM_SelectCompany succeeds
  std::string net_type;
  std::string server_name;
  std::string server_route;    // ISAM_ServerRoute of the parameters it was opened with
  std::uint32_t os_login = 0;  // 1: logged in as the operating-system user
  std::uint32_t read_only = 0;
  std::uint32_t read_only_copy = 0;
  std::uint32_t cache_size = 0;
  std::uint32_t commit_cache = 0;
  std::int16_t identifier_type = 0;
  std::int16_t client_server = 0;
  std::uint32_t option_type = ISAM_OPTION_TEXT;
  std::uint32_t blob_enable = 0;
  std::string company_position;    // last name ISAM_NextCompany gave, empty = start
  std::uint16_t last_message = 0;  // ISAM message of the last failed table operation
  std::string temp_folder;
  bool message_pending = false;     // a failure's text waits for ISAM_GetErrorText
  std::string message;              // that text (at most 1024 characters)
  std::uint32_t query_timeout = 0;  // seconds, 0 none
  SessionState* state = nullptr;    // the implementation's
};

// One column of an open table or of a new table definition.
struct IsamColumn {
  std::string name;           // field name, translated for SQL (any length)
  std::int16_t sql_type = 0;  // DATA_TYPE of its type-table row
  std::uint32_t precision = 0;
  std::int16_t scale = 0;  // 5 for Decimal columns, else 0
  std::int16_t reserved = 0;
  std::uint16_t rank = 0;  // ISAM_RANK_*
  std::uint32_t in_primary_key = 0;
  std::uint32_t flow_filter = 0;
  std::uint32_t code = 0;
  std::uint32_t option = 0;
  std::uint32_t option_field = 0;  // Option columns: the field number
  std::uint32_t option_table = 0;  // Option columns: the table number
  std::uint32_t table_number = 0;
  std::uint32_t field_number = 0;
  std::uint32_t internal_type = 0;  // ISAM_TYPE_*
  std::uint32_t new_precision = 0;  // new definitions: declared length or precision
  std::uint32_t new_scale = 0;      // new definitions: declared scale
};

// An open table (mode 2) or a new table definition (mode 1).
struct IsamTable {
  std::string name;  // as given to the open or create operation
  std::uint32_t column_count = 0;
  IsamColumn* columns = nullptr;  // column_count entries, owned by the table
  IsamSession* session = nullptr;
  std::uint32_t mode = 0;         // ISAM_MODE_*
  TableCursor* cursor = nullptr;  // the implementation's; null for a new definition
};

// A walk over the table names of the company.
struct IsamTableList {
  IsamSession* session = nullptr;
  std::string pattern;  // catalog pattern, kept whole; empty = every name
  std::uint16_t pattern_length = 0;
  TableListState* state = nullptr;  // the implementation's
};

// Fills `column` for a field as an open table describes it: SQL type,
// precision, scale, rank and flags by internal type (`data_size` is the
// field's storage size; `key_position` its 1-based place in the primary key,
// 0 when none). Option columns take the row of the session's option type.
// Used by every implementation so that they describe columns alike.
void ISAM_DescribeColumn(IsamColumn& column, const IsamSession& session,
                         std::uint32_t internal_type, std::uint32_t data_size,
                         std::uint32_t key_position);

// ---- The table of operations --------------------------------------------------------------------

// Each member has the ISAM_* function of the same name below as its contract.
// ISAM_* checks the arguments it can (null table or session, column index, C
// type) before calling, so members may rely on them.
struct IsamOps {
  IsamMsg (*open_table_list)(IsamSession* session, const char* pattern, std::int16_t length,
                             IsamTableList** list);
  IsamMsg (*next_table_name)(IsamTableList* list, char* name, std::size_t size);
  IsamMsg (*close_table_list)(IsamTableList* list);
  IsamMsg (*new_table_def)(IsamSession* session, const char* name, IsamTable** table);
  IsamMsg (*add_column_def)(IsamTable* table, const char* name, std::uint16_t type_row,
                            std::uint32_t precision, std::uint32_t scale);
  IsamMsg (*check_table_absent)(IsamSession* session, const char* name);
  IsamMsg (*open_table)(IsamSession* session, const char* name, std::uint32_t open_flag,
                        IsamTable** table);
  IsamMsg (*rewind)(IsamTable* table);
  IsamMsg (*set_key_order)(IsamTable* table, std::uint16_t count, const std::uint16_t* columns,
                           const std::uint32_t* descending);
  IsamMsg (*restrict)(IsamTable* table, std::uint16_t count, const std::uint16_t* columns,
                      const std::uint16_t* operators, const std::int16_t* value_types,
                      const void* const* values, const std::int32_t* lengths);
  IsamMsg (*next_record)(IsamTable* table);
  IsamMsg (*get_column)(IsamTable* table, std::uint16_t column, std::int32_t offset,
                        std::int16_t c_type, void* buffer, std::int32_t size, std::int32_t* length,
                        OptionCache** cache);
  IsamMsg (*put_column)(IsamTable* table, std::uint16_t column, std::int16_t c_type,
                        const void* value, std::int32_t length, OptionCache** cache);
  IsamMsg (*new_record)(IsamTable* table);
  IsamMsg (*write_record)(IsamTable* table);
  IsamMsg (*delete_record)(IsamTable* table);
  IsamMsg (*get_bookmark)(IsamTable* table, std::uint32_t* bookmark);
  IsamMsg (*goto_bookmark)(IsamTable* table, std::uint32_t bookmark);
  IsamMsg (*close_table)(IsamTable* table);
  IsamMsg (*drop_table)(IsamSession* session, const char* name);
  int (*option_from_caption)(OptionCache** cache, std::uint32_t table_number,
                             std::uint32_t field_number, std::int32_t* number, const char* caption);
  IsamMsg (*open_session)(const ConnectParams& params, IsamSession** session, char* text);
  IsamMsg (*clone_session)(IsamSession* shared, IsamSession** session, char* text);
  IsamMsg (*login)(IsamSession* session, const char* user_id, const char* password);
  IsamMsg (*logout)(IsamSession* session);
  IsamMsg (*next_company)(IsamSession* session, char* name, std::size_t size);
  IsamMsg (*select_company)(IsamSession* session, const char* name);
  IsamMsg (*close_company)(IsamSession* session);
  IsamMsg (*close_session)(IsamSession* session);
  IsamMsg (*free_session)(IsamSession* session);
  IsamMsg (*begin_write)(IsamTable* table);
  IsamMsg (*end_write)(IsamTable* table, std::uint32_t commit);
};

// Installs `ops` for the process (null restores the empty default, which
// fails every operation with 4) and returns the table it replaces. The table
// must stay valid while installed.
const IsamOps* ISAM_SetOps(const IsamOps* ops);
const IsamOps& ISAM_Ops();

// The client call log's switch, process-wide (docs/diagnostics.md): the
// glue installs the record runtime's with its operations; without a hook the
// value is only kept. Returns the hook it replaces.
using IsamCallLogFn = void (*)(std::uint32_t on);
IsamCallLogFn ISAM_SetCallLogHook(IsamCallLogFn hook);
void ISAM_SetCallLog(std::uint32_t on);
std::uint32_t ISAM_CallLog();

// The driver's string table as the ISAM layer sees it (the ODBC layer owns
// it and installs its loader): copies string `id` into `buffer` (at most
// size - 1 characters and a NUL) and returns its length, 0 when none.
using IsamStringLoader = std::size_t (*)(std::uint32_t id, char* buffer, std::size_t size);
IsamStringLoader ISAM_SetStringLoader(IsamStringLoader loader);

// Loads string `id` and appends `extra` (when given) while the two together
// stay under 1024 characters. Returns the text; empty when no loader is
// installed or the id has no entry.
std::string ISAM_MessageText(std::uint32_t id, const char* extra = nullptr);

// Leaves a failure in the session: last message `number` (when not 0), and
// `text` pending for ISAM_GetErrorText (cut to 1024 characters).
void ISAM_SetSessionError(IsamSession* session, IsamMsg number, const std::string& text);

// ---- Table names --------------------------------------------------------------------------------

// `pattern` of `length` characters (0 = every name) under the catalog pattern rules.
IsamMsg ISAM_OpenTableList(IsamSession* session, const char* pattern, std::int16_t length,
                           IsamTableList** list);
// 0 with the next name in `name` (cut to size - 1), 1 when there are no more.
IsamMsg ISAM_NextTableName(IsamTableList* list, char* name, std::size_t size);
IsamMsg ISAM_CloseTableList(IsamTableList* list);  // null accepted

// ---- Tables -------------------------------------------------------------------------------------

IsamMsg ISAM_NewTableDef(IsamSession* session, const char* name, IsamTable** table);
IsamMsg ISAM_AddColumnDef(IsamTable* table, const char* name, std::uint16_t type_row,
                          std::uint32_t precision, std::uint32_t scale);
IsamMsg ISAM_CheckTableAbsent(IsamSession* session, const char* name);  // 0 absent, 14 exists
// 0 with the table, 4, or 15 when no table has the name. `open_flag` (1 SELECT) has no effect.
IsamMsg ISAM_OpenTable(IsamSession* session, const char* name, std::uint32_t open_flag,
                       IsamTable** table);
IsamMsg ISAM_Rewind(IsamTable* table);
// 0 when a key starts with the columns in this order (ascending only), else 3
// and the wanted order is emptied; count 0 empties it and gives 0. Takes
// effect at the first ISAM_NextRecord after a rewind.
IsamMsg ISAM_SetKeyOrder(IsamTable* table, std::uint16_t count, const std::uint16_t* columns,
                         const std::uint32_t* descending);
// Replaces the restrictions of the previous scan with `count` comparisons
// column <operator> value (value types are C codes; length -1 = NULL). 0, 3
// when one cannot be expressed (the later ones are not looked at), 4.
IsamMsg ISAM_Restrict(IsamTable* table, std::uint16_t count, const std::uint16_t* columns,
                      const std::uint16_t* operators, const std::int16_t* value_types,
                      const void* const* values, const std::int32_t* lengths);
IsamMsg ISAM_NextRecord(IsamTable* table);  // 0 record, 1 end, 4 error
// Reads a column of the current record in `c_type`. Texts and bytes are read
// from `offset` on, for every kind of column (SQL_C_CHAR: characters, or
// hexadecimal digits of a BLOB or Binary value; SQL_C_BINARY: bytes), and
// honour `size` (SQL_C_CHAR: at most size - 1 characters and a NUL;
// SQL_C_BINARY: at most size bytes). The length is what remains from
// `offset`, also after a cut, which gives 2; so consecutive reads that move
// the offset on by what was written return the value in pieces. The
// fixed-size types write their whole value (4, 1, 8 or 6 bytes) whatever
// `size` says, as the engine's cells expect. An undefined
// date or time gives the length -1 (NULL). `cache` is the statement's Option
// caption cache, made on first need.
IsamMsg ISAM_GetColumn(IsamTable* table, std::uint16_t column, std::int32_t offset,
                       std::int16_t c_type, void* buffer, std::int32_t size, std::int32_t* length,
                       OptionCache** cache);
// Writes a column of the edit record (length -1 NULL; SQL_C_CHAR -3 the
// text's own length). An unknown C type fails with "Unknown SQL type %d".
IsamMsg ISAM_PutColumn(IsamTable* table, std::uint16_t column, std::int16_t c_type,
                       const void* value, std::int32_t length, OptionCache** cache);
IsamMsg ISAM_NewRecord(IsamTable* table);
IsamMsg ISAM_WriteRecord(IsamTable* table);
IsamMsg ISAM_DeleteRecord(IsamTable* table);
IsamMsg ISAM_GetBookmark(IsamTable* table, std::uint32_t* bookmark);
IsamMsg ISAM_GotoBookmark(IsamTable* table, std::uint32_t bookmark);
// ---- Statement write transactions -----------------------------------------------------------

// Begins the write transaction of one INSERT, UPDATE or DELETE statement on
// `table` and locks the table for writing before anything of it is read: the
// rows the statement reads are read inside the transaction, and no other
// writer changes them before they are written. Row writes (ISAM_WriteRecord,
// ISAM_DeleteRecord) until the end join it instead of being a write
// transaction each. 0, or a failure with its text; a refused begin leaves no
// transaction. At most one runs at a time per process.
IsamMsg ISAM_BeginWrite(IsamTable* table);
// Ends it: `commit` 1 keeps every row write of it, durable when 0 is
// returned; 0 puts every one of them back. A commit that fails (its text in
// the session) has rolled the whole transaction back. Without a running
// transaction: 0, nothing done.
IsamMsg ISAM_EndWrite(IsamTable* table, std::uint32_t commit);

// Closes an open table or creates a new definition; the handle is freed in every case.
IsamMsg ISAM_CloseTable(IsamTable* table);
IsamMsg ISAM_DropTable(IsamSession* session, const char* name);

// 1 with the option number of `caption` for the Option field, 0 when it is none of its captions.
int ISAM_OptionFromCaption(OptionCache** cache, std::uint32_t table_number,
                           std::uint32_t field_number, std::int32_t* number, const char* caption);
// Frees the cache and clears the pointer; null accepted; always 1.
int ISAM_FreeOptionCache(OptionCache** cache);

// Pass-through: no statement ever runs through it; always 3.
IsamMsg ISAM_PassPrepare(void* statement, const char* text);
IsamMsg ISAM_PassBind(void* statement);
IsamMsg ISAM_PassFetch(void* statement);
IsamMsg ISAM_PassClose(void* statement);

// The pending failure text of `session` into `buffer` (ISAM_TEXT_SIZE bytes),
// handed out once: later calls give ISAM_TEXT_UNKNOWN_ERROR. Without a
// session: the text of string 4.
void ISAM_GetErrorText(IsamSession* session, char* buffer);

// ---- Sessions -----------------------------------------------------------------------------------

// `text` (ISAM_TEXT_SIZE bytes) receives the failure text, the empty text on success.
IsamMsg ISAM_OpenSession(const ConnectParams& params, IsamSession** session, char* text);
IsamMsg ISAM_CloneSession(IsamSession* shared, IsamSession** session, char* text);
IsamMsg ISAM_Login(IsamSession* session, const char* user_id, const char* password);  // 0, 10, 21
IsamMsg ISAM_Logout(IsamSession* session);
// Empty `name` restarts the walk; 0 with the next company name, 4 at the end.
IsamMsg ISAM_NextCompany(IsamSession* session, char* name, std::size_t size);
IsamMsg ISAM_SelectCompany(IsamSession* session, const char* name);  // 0, 11
IsamMsg ISAM_CloseCompany(IsamSession* session);
IsamMsg ISAM_CloseSession(IsamSession* session);  // stops the runtime, frees the block
IsamMsg ISAM_FreeSession(IsamSession* session);   // frees the block only

// ---- Capabilities -------------------------------------------------------------------------------

std::uint16_t ISAM_TypeCount(IsamSession* session);  // 24
// The type-table row of a column, by the column's internal type; null when the
// index is not below the column count.
const SqlTypeInfo* ISAM_ColumnSqlType(IsamTable* table, std::uint16_t column);
int ISAM_CaseSensitive(IsamSession* session);  // 1
const char* ISAM_DbmsName(IsamSession* session);
const char* ISAM_DbmsVersion(IsamSession* session);
const char* ISAM_DriverFileName(IsamSession* session);
std::uint16_t ISAM_MaxTableNameLen(IsamSession* session);   // 30
std::uint16_t ISAM_MaxColumnNameLen(IsamSession* session);  // 30
const char* ISAM_UserName(IsamSession* session);            // never null
const char* ISAM_DatabaseName(IsamSession* session);        // never null

}  // namespace sql
