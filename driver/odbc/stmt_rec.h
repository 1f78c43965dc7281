// stmt_rec.h: the record of an ODBC statement handle (HSTMT) and of its
// parameter and column bindings.
//
// The statement functions, fetch, the catalog functions and the result
// description work on this record, and so does the SQL engine: the parser and
// the semantic pass write the message and its argument, execution keeps the
// clock start, the row count, the result file and its DISTINCT flag, and the
// operators use the option cache.
//
// Records are value-initialised (every field zero, every pointer null) and
// live until SQLFreeStmt(SQL_DROP). The statement list of a connection and the
// two binding lists of a statement are singly linked and pushed at the front,
// so a walk meets the most recently created entry first.
#pragma once

#include <cstdint>

#include <sql.h>

#include "odbc/drv_msg.h"
#include "sql/isam_link.h"
#include "sql/parse_tree.h"
#include "sql/tmp_file.h"

namespace sql {
struct ExeRun;
}

namespace odbc {

// The owning connection; its session block serves every ISAM call. The other
// records the statement points at are the SQL engine's own (sql::ParseTree,
// sql::TmpFile and the ISAM layer's handles).
struct OdbcConnection;

// What the current result is (result kind).
inline constexpr std::uint32_t DRV_RESULT_NONE = 0;
inline constexpr std::uint32_t DRV_RESULT_TABLES = 1;
inline constexpr std::uint32_t DRV_RESULT_COLUMNS = 2;
inline constexpr std::uint32_t DRV_RESULT_STATISTICS = 3;
inline constexpr std::uint32_t DRV_RESULT_SPECIAL_COLUMNS = 4;
inline constexpr std::uint32_t DRV_RESULT_TYPE_INFO = 5;
inline constexpr std::uint32_t DRV_RESULT_SQL = 6;

// Catalog sub-kind of DRV_RESULT_TABLES (0 for every other kind).
inline constexpr std::uint32_t DRV_TABLES_BY_NAME = 1;
inline constexpr std::uint32_t DRV_TABLES_TYPES = 2;

// Current row values below 0.
inline constexpr std::int32_t DRV_ROW_NONE = -2;  // before execution, after the end, after close
inline constexpr std::int32_t DRV_ROW_BEFORE_FIRST = -1;  // result open, nothing fetched yet

inline constexpr std::size_t DRV_CURSOR_NAME_SIZE = 20;  // 0 to 18 characters and a NUL
inline constexpr std::size_t DRV_CATALOG_NAME_SIZE = 64;
inline constexpr std::size_t DRV_COLUMN_PATTERN_SIZE = 64;
inline constexpr std::size_t DRV_RESULT_FILE_NAME_SIZE = 128;

// One SQLBindParameter. The SQL type, column size, decimal digits and buffer
// length of the call are not kept.
struct ParamBinding {
  ParamBinding* next;
  std::uint16_t number;  // parameter number, 1-based
  std::int16_t c_type;   // C type after SQL_C_DEFAULT and sign resolution
  SQLPOINTER value;      // rgbValue
  SQLLEN* length;        // pcbValue; may be null
};

// One SQLBindCol. The buffer length and indicator are the client's SQLLEN.
struct ColumnBinding {
  ColumnBinding* next;
  std::uint16_t column;  // column number as given
  std::int16_t c_type;   // C type as given
  SQLPOINTER value;      // rgbValue
  SQLLEN buffer_length;  // cbValueMax
  SQLLEN* length;        // pcbValue; may be null
};

struct OdbcStatement {
  OdbcStatement* next;         // next statement of the same connection
  HandleError error;           // message, argument, message text
  OdbcConnection* connection;  // owner
  char cursor_name[DRV_CURSOR_NAME_SIZE];
  std::uint32_t result_kind;                 // DRV_RESULT_*
  std::uint32_t catalog_sub_kind;            // DRV_TABLES_* or 0
  std::int32_t current_row;                  // DRV_ROW_NONE, DRV_ROW_BEFORE_FIRST, or 0 and up
  std::int16_t type_filter;                  // SQL type asked for by SQLGetTypeInfo (0 all)
  sql::IsamTableList* catalog_cursor;        // table-name list of SQLTables / SQLColumns
  char catalog_name[DRV_CATALOG_NAME_SIZE];  // table name the catalog cursor returned last
  sql::IsamTable* open_table;  // opened by SQLColumns, SQLStatistics or SQLSpecialColumns
  char column_pattern[DRV_COLUMN_PATTERN_SIZE];  // LIKE pattern of SQLColumns
  sql::ParseTree* parse_tree;                    // the prepared or executed statement
  std::uint32_t prepared;                        // 1: tree from SQLPrepare, survives SQL_CLOSE
  void* pass_through;                            // pass-through statement handle; always null
  std::uint32_t data_pending;       // 1 while data-at-execution parameters are outstanding
  std::int32_t current_data_param;  // node index SQLParamData named last, -1 none
  std::int32_t data_offset;         // bytes supplied by SQLPutData, -1 before the first
  std::int32_t row_count;           // rows affected or produced, -1 unknown
  std::uint16_t read_column;        // column of the last partial SQLGetData (0 none)
  std::int32_t read_offset;         // how much of that column was returned
  bool read_done;                   // that column was returned to its end: next is no data
  ColumnBinding* column_bindings;
  ParamBinding* param_bindings;
  char result_file_name[DRV_RESULT_FILE_NAME_SIZE];
  sql::TmpFile* result_file;       // the current result file; null when none is open
  std::uint32_t distinct_file;     // 1: the file holds finished DISTINCT rows
  sql::OptionCache* option_cache;  // the Option-caption cache, created on first use
  std::uint32_t query_timeout;     // seconds, 0 none
  std::uint32_t clock_start;       // start of the running execution
  // The engine's execution of the tree (evaluator view, result file, current
  // row), made with the statement (or at its first SQLPrepare) and deleted
  // with the record; the fields above mirror what a caller outside the
  // engine reads of it.
  sql::ExeRun* run;
};

// ---- Records ----------------------------------------------------------------

// A new value-initialised statement record, or null when memory is short.
OdbcStatement* DRV_NewStatementRecord();

// Frees the record, its bindings and its execution object; the tree, catalog
// objects and option cache are released by their owners before this.
void DRV_DeleteStatementRecord(OdbcStatement* stmt);

// Pushes `stmt` at the front of a connection's statement list.
void DRV_PushStatement(OdbcStatement*& head, OdbcStatement* stmt);

// Unlinks `stmt` from the list; false when it is not on it.
bool DRV_UnlinkStatement(OdbcStatement*& head, OdbcStatement* stmt);

// ---- Parameter bindings -----------------------------------------------------

ParamBinding* DRV_FindParamBinding(const OdbcStatement& stmt, std::uint16_t number);

// A new zero-filled binding for `number`, pushed at the front; null when memory
// is short (the list is then unchanged).
ParamBinding* DRV_AddParamBinding(OdbcStatement& stmt, std::uint16_t number);

void DRV_FreeParamBindings(OdbcStatement& stmt);

// ---- Column bindings --------------------------------------------------------

ColumnBinding* DRV_FindColumnBinding(const OdbcStatement& stmt, std::uint16_t column);

// A new zero-filled binding for `column`, pushed at the front; null when memory
// is short (the list is then unchanged).
ColumnBinding* DRV_AddColumnBinding(OdbcStatement& stmt, std::uint16_t column);

// Unlinks and frees the binding of `column`; false when there is none.
bool DRV_RemoveColumnBinding(OdbcStatement& stmt, std::uint16_t column);

void DRV_FreeColumnBindings(OdbcStatement& stmt);

}  // namespace odbc
