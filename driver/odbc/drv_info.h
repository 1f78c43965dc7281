// drv_info.h: what the driver tells about itself (SQLGetInfo, the
// function-support table), the connection and statement options, and
// SQLTransact.
//
// Every statement's changes are committed when the statement ends, and the
// driver says so: SQL_TXN_CAPABLE is SQL_TC_NONE and SQL_AUTOCOMMIT takes
// SQL_AUTOCOMMIT_ON only (off is "Driver not capable"). No transaction is
// ever open, so SQLTransact has nothing to commit or roll back.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include "odbc/drv_handles.h"

namespace odbc {

SQLRETURN DRV_GetInfo(OdbcConnection* dbc, SQLUSMALLINT type, SQLPOINTER value,
                      SQLSMALLINT value_max, SQLSMALLINT* length);
SQLRETURN DRV_SetConnectOption(OdbcConnection* dbc, SQLUSMALLINT option, SQLULEN value);
SQLRETURN DRV_GetConnectOption(OdbcConnection* dbc, SQLUSMALLINT option, SQLPOINTER value);
// The statement options and SQLTransact are in odbc/drv_stmt.h.
// The SQLGetFunctions answer (not exported: the driver manager answers it
// from the exports). `exists` receives 100 entries for SQL_API_ALL_FUNCTIONS.
SQLRETURN DRV_GetFunctions(OdbcConnection* dbc, SQLUSMALLINT function, SQLUSMALLINT* exists);

}  // namespace odbc
