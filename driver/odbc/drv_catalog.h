// drv_catalog.h: the catalog functions (SQLTables, SQLColumns, SQLStatistics,
// SQLSpecialColumns) and the type information (SQLGetTypeInfo).
//
// None of them runs SQL. Each records on the statement what was asked for and
// opens what it needs in the ISAM layer (a table-name list or one table); the
// rows are made one at a time by DRV_CatalogFetch, which the statement's fetch
// calls for every result kind but DRV_RESULT_SQL, and their values are read
// with DRV_CatalogGetData (SQLGetData and bound columns). The fixed column
// descriptions of these results (SQLNumResultCols, SQLDescribeCol,
// SQLColAttributes) come from DRV_CatalogColumns.
#pragma once

#include <cstdint>

#include <sql.h>
#include <sqlext.h>

#include "odbc/stmt_rec.h"

namespace odbc {

// CASE_SENSITIVE of a column whose values are identifiers: the session's
// identifier case sensitivity (ISAM_CaseSensitive, 1).
inline constexpr std::int16_t DRV_CASE_OF_SESSION = -2;

// The fixed description of one result column of a catalog or type-information
// result.
struct CatalogColumnDesc {
  const char* name;  // also the label
  SQLSMALLINT type;  // SQL_VARCHAR, SQL_SMALLINT, SQL_INTEGER or SQL_CHAR
  const char* type_name;
  std::int32_t precision;  // also the length and the display size
  std::int32_t length;
  std::int32_t display_size;
  std::int16_t nullable;
  std::int16_t case_sensitive;  // 0, 1 or DRV_CASE_OF_SESSION
};

// The columns of the current result of `stmt` (result kinds 1 to 5), *count
// of them; null with *count 0 for any other kind.
const CatalogColumnDesc* DRV_CatalogColumns(const OdbcStatement& stmt, std::uint16_t* count);

// The four catalog functions and SQLGetTypeInfo. Name arguments are
// SQL_NTS or a count; at most 63 characters of each are used. Qualifier and
// owner are accepted and not used, but for SQLTables' enumerations ("%" as
// the one argument given: the table types; no qualifiers, no owners).
// SQLTables' type list (read whole) keeps to tables when it names TABLE.
SQLRETURN DRV_Tables(OdbcStatement* stmt, const SQLCHAR* qualifier, SQLSMALLINT qualifier_length,
                     const SQLCHAR* owner, SQLSMALLINT owner_length, const SQLCHAR* name,
                     SQLSMALLINT name_length, const SQLCHAR* type, SQLSMALLINT type_length);
SQLRETURN DRV_Columns(OdbcStatement* stmt, const SQLCHAR* qualifier, SQLSMALLINT qualifier_length,
                      const SQLCHAR* owner, SQLSMALLINT owner_length, const SQLCHAR* name,
                      SQLSMALLINT name_length, const SQLCHAR* column, SQLSMALLINT column_length);
SQLRETURN DRV_Statistics(OdbcStatement* stmt, const SQLCHAR* qualifier,
                         SQLSMALLINT qualifier_length, const SQLCHAR* owner,
                         SQLSMALLINT owner_length, const SQLCHAR* name, SQLSMALLINT name_length,
                         SQLUSMALLINT unique, SQLUSMALLINT accuracy);
SQLRETURN DRV_SpecialColumns(OdbcStatement* stmt, SQLUSMALLINT column_type,
                             const SQLCHAR* qualifier, SQLSMALLINT qualifier_length,
                             const SQLCHAR* owner, SQLSMALLINT owner_length, const SQLCHAR* name,
                             SQLSMALLINT name_length, SQLUSMALLINT scope, SQLUSMALLINT nullable);
SQLRETURN DRV_GetTypeInfo(OdbcStatement* stmt, SQLSMALLINT sql_type);

// The next row of a catalog or type-information result: SQL_SUCCESS,
// SQL_NO_DATA_FOUND at the end (current row -2), SQL_ERROR with the message
// on the statement.
SQLRETURN DRV_CatalogFetch(OdbcStatement* stmt);

// Column `column` (1-based) of the current row converted to `c_type`
// (DRV_ConvertToC's conventions; `read_offset` the piece position, may be
// null). Returns the message number: 0, 1002 cut, 1008 no such column, 1020
// a column without a type row, or a conversion's message.
std::uint16_t DRV_CatalogGetData(OdbcStatement* stmt, std::uint16_t column, SQLSMALLINT c_type,
                                 void* value, SQLLEN buffer_length, SQLLEN* length,
                                 std::int32_t* read_offset);

// SQLColAttributes for a catalog or type-information result: the named field
// of the column's description (column 0: zero values and empty texts).
// Returns the message: 0, 1002 a cut text, 1008 a column above the count,
// 1003 a descriptor above 18.
std::uint16_t DRV_CatalogColAttribute(const OdbcStatement& stmt, SQLUSMALLINT column,
                                      SQLUSMALLINT descriptor, SQLPOINTER text,
                                      SQLSMALLINT text_max, SQLSMALLINT* text_length,
                                      SQLLEN* number);

// Closes what a catalog result holds (the table-name list, the open table);
// SQLFreeStmt(SQL_CLOSE) calls it.
void DRV_CatalogClose(OdbcStatement* stmt);

}  // namespace odbc
