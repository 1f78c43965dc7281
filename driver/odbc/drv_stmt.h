// drv_stmt.h: the statement functions of the ODBC interface (HSTMT): the
// handle, prepare and execute with bound and data-at-execution parameters,
// cursor names, fetch and column data, and the description of result
// columns.
//
// The exported ODBC functions (the library entry) check the handle, take the
// API lock and call these; every function clears the statement's message on
// entry (unless said otherwise), leaves its error there as a message number
// and returns an ODBC 2.x return code. The arguments keep the exported
// prototypes' types, so SQLLEN/SQLULEN outputs are written whole (8 bytes).
//
// A statement's states follow from its fields (stmt_rec.h): idle (no tree),
// prepared (a tree, no result), awaiting data (data-at-execution parameters
// outstanding) and result open (result kind 1 to 6). Calls that do not fit
// the state give 1007 (SQLSTATE 24000) and change nothing.
#pragma once

#include <cstdint>

#include <sql.h>
#include <sqlext.h>

#include "odbc/drv_handles.h"
#include "odbc/stmt_rec.h"

namespace odbc {

// ---- handles (drv_stmt.cpp) ---------------------------------------------------------------------

// A new statement on `dbc`'s list (the connection need not be connected);
// registered as a live handle. 1001 on the connection and *phstmt null when
// memory is short.
SQLRETURN DRV_AllocStmt(OdbcConnection* dbc, SQLHSTMT* phstmt);
// SQL_CLOSE, SQL_DROP (the handle is freed and forgotten), SQL_UNBIND,
// SQL_RESET_PARAMS (1007 while data is pending); other options do nothing.
SQLRETURN DRV_FreeStmt(OdbcStatement* stmt, SQLUSMALLINT option);
// SQLCancel: exactly SQL_CLOSE (calls never overlap, so nothing runs to cancel).
SQLRETURN DRV_Cancel(OdbcStatement* stmt);

// ---- prepare and execute (drv_stmt.cpp) ---------------------------------------------------------

SQLRETURN DRV_Prepare(OdbcStatement* stmt, const SQLCHAR* text, SQLINTEGER length);
SQLRETURN DRV_Execute(OdbcStatement* stmt);
SQLRETURN DRV_ExecDirect(OdbcStatement* stmt, const SQLCHAR* text, SQLINTEGER length);
// Markers of the prepared statement (0 without one); never fails, the message is kept.
SQLRETURN DRV_NumParams(OdbcStatement* stmt, SQLSMALLINT* pcpar);
SQLRETURN DRV_BindParameter(OdbcStatement* stmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType,
                            SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLULEN cbColDef,
                            SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN cbValueMax,
                            SQLLEN* pcbValue);
// The ODBC 1 form: an input parameter.
SQLRETURN DRV_SetParam(OdbcStatement* stmt, SQLUSMALLINT ipar, SQLSMALLINT fCType,
                       SQLSMALLINT fSqlType, SQLULEN cbParamDef, SQLSMALLINT ibScale,
                       SQLPOINTER rgbValue, SQLLEN* pcbValue);
SQLRETURN DRV_ParamData(OdbcStatement* stmt, SQLPOINTER* prgbValue);
SQLRETURN DRV_PutData(OdbcStatement* stmt, SQLPOINTER rgbValue, SQLLEN cbValue);

// ---- cursor names, row count, options, transactions (drv_stmt.cpp) ------------------------------

SQLRETURN DRV_SetCursorName(OdbcStatement* stmt, const SQLCHAR* szCursor, SQLSMALLINT cbCursor);
SQLRETURN DRV_GetCursorName(OdbcStatement* stmt, SQLCHAR* szCursor, SQLSMALLINT cbCursorMax,
                            SQLSMALLINT* pcbCursor);
SQLRETURN DRV_RowCount(OdbcStatement* stmt, SQLLEN* pcrow);
SQLRETURN DRV_SetStmtOption(OdbcStatement* stmt, SQLUSMALLINT fOption, SQLULEN vParam);
SQLRETURN DRV_GetStmtOption(OdbcStatement* stmt, SQLUSMALLINT fOption, SQLPOINTER pvParam);
// No transaction is ever open (connections stay in autocommit): clears the
// connection's message (or, without a connection, the environment's) and
// succeeds; SQL_INVALID_HANDLE when both are null.
SQLRETURN DRV_Transact(OdbcEnvironment* env, OdbcConnection* dbc, SQLUSMALLINT fType);

// ---- fetch and column data (drv_fetch.cpp) ------------------------------------------------------

SQLRETURN DRV_BindCol(OdbcStatement* stmt, SQLUSMALLINT icol, SQLSMALLINT fCType,
                      SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue);
SQLRETURN DRV_Fetch(OdbcStatement* stmt);
SQLRETURN DRV_GetData(OdbcStatement* stmt, SQLUSMALLINT icol, SQLSMALLINT fCType,
                      SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue);
// The column-value routine of SQLFetch and SQLGetData: the value of column
// `icol` of the current row in C type `fCType`, read in pieces across calls
// for the same column.
SQLRETURN DRV_GetColumnData(OdbcStatement* stmt, SQLUSMALLINT icol, SQLSMALLINT fCType,
                            SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue);

// ---- result description (drv_describe.cpp) -----------------------------------------------------

SQLRETURN DRV_NumResultCols(OdbcStatement* stmt, SQLSMALLINT* pccol);
SQLRETURN DRV_DescribeCol(OdbcStatement* stmt, SQLUSMALLINT icol, SQLCHAR* szColName,
                          SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName, SQLSMALLINT* pfSqlType,
                          SQLULEN* pcbColDef, SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable);
// Numeric answers go to *pfDesc (the whole SQLLEN), texts to rgbDesc.
SQLRETURN DRV_ColAttributes(OdbcStatement* stmt, SQLUSMALLINT icol, SQLUSMALLINT fDescType,
                            SQLPOINTER rgbDesc, SQLSMALLINT cbDescMax, SQLSMALLINT* pcbDesc,
                            SQLLEN* pfDesc);

}  // namespace odbc
