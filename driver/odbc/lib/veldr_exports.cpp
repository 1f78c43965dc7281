// veldr_exports.cpp: the exported ODBC 2.x functions of veldr.so and
// ConfigDSN, with the driver manager's prototypes.
//
// Every export is thin: it takes the API lock (DRV_EnterApi/DRV_LeaveApi),
// checks its handle against the registry of live handles (a null, freed or
// foreign handle gives SQL_INVALID_HANDLE and is never read), calls the
// driver's DRV_* function, and catches everything: an exception becomes
// SQL_ERROR with a general message on the handle, so none ever reaches the
// driver manager. Internal code calls the DRV_* functions, never these.
//
// This file is compiled with hidden visibility; only the functions declared
// by the ODBC headers below are seen, and the library's version script
// (veldr.map) lists exactly them.
#pragma GCC visibility push(default)
#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>
#pragma GCC visibility pop

#include <new>

#include "odbc/drv_api.h"
#include "odbc/drv_catalog.h"
#include "odbc/drv_dsn.h"
#include "odbc/drv_handles.h"
#include "odbc/drv_info.h"
#include "odbc/drv_stmt.h"

using namespace odbc;

namespace {

// Holds the API lock for one exported call.
class ApiScope {
 public:
  ApiScope() { DRV_EnterApi(); }
  ~ApiScope() { DRV_LeaveApi(); }
  ApiScope(const ApiScope&) = delete;
  ApiScope& operator=(const ApiScope&) = delete;
};

// Leaves the message of an exception on the handle, when it still lives.
void ReportException(void* h, int kind, MsgNumber message) {
  if (HandleError* err = DRV_HandleErrorOf(h, kind)) {
    DRV_ClearError(*err);
    DRV_SetError(*err, message);
  }
}

// One exported call on the handle `h` of `kind`.
template <typename Work>
SQLRETURN Call(void* h, int kind, Work work) {
  ApiScope scope;
  try {
    if (!DRV_IsHandle(h, kind)) return SQL_INVALID_HANDLE;
    return work();
  } catch (const std::bad_alloc&) {
    ReportException(h, kind, DRV_MSG_MEMORY);
  } catch (...) {
    ReportException(h, kind, DRV_MSG_INTERNAL);
  }
  return SQL_ERROR;
}

OdbcEnvironment* Env(SQLHENV h) { return static_cast<OdbcEnvironment*>(h); }
OdbcConnection* Dbc(SQLHDBC h) { return static_cast<OdbcConnection*>(h); }
OdbcStatement* Stmt(SQLHSTMT h) { return static_cast<OdbcStatement*>(h); }

}  // namespace

extern "C" {

// ---- environment and connections
// -----------------------------------------------------------------

SQLRETURN SQL_API SQLAllocEnv(SQLHENV* phenv) {
  ApiScope scope;
  try {
    return DRV_AllocEnv(phenv);
  } catch (...) {
    return SQL_ERROR;
  }
}

SQLRETURN SQL_API SQLFreeEnv(SQLHENV henv) {
  return Call(henv, DRV_HANDLE_ENV, [&] { return DRV_FreeEnv(Env(henv)); });
}

SQLRETURN SQL_API SQLAllocConnect(SQLHENV henv, SQLHDBC* phdbc) {
  return Call(henv, DRV_HANDLE_ENV, [&] { return DRV_AllocConnect(Env(henv), phdbc); });
}

SQLRETURN SQL_API SQLFreeConnect(SQLHDBC hdbc) {
  return Call(hdbc, DRV_HANDLE_DBC, [&] { return DRV_FreeConnect(Dbc(hdbc)); });
}

SQLRETURN SQL_API SQLConnect(SQLHDBC hdbc, SQLCHAR* szDSN, SQLSMALLINT cbDSN, SQLCHAR* szUID,
                             SQLSMALLINT cbUID, SQLCHAR* szAuthStr, SQLSMALLINT cbAuthStr) {
  return Call(hdbc, DRV_HANDLE_DBC, [&] {
    return DRV_Connect(Dbc(hdbc), szDSN, cbDSN, szUID, cbUID, szAuthStr, cbAuthStr);
  });
}

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC hdbc, SQLHWND hwnd, SQLCHAR* szConnStrIn,
                                   SQLSMALLINT cbConnStrIn, SQLCHAR* szConnStrOut,
                                   SQLSMALLINT cbConnStrOutMax, SQLSMALLINT* pcbConnStrOut,
                                   SQLUSMALLINT fDriverCompletion) {
  return Call(hdbc, DRV_HANDLE_DBC, [&] {
    return DRV_DriverConnect(Dbc(hdbc), hwnd, szConnStrIn, cbConnStrIn, szConnStrOut,
                             cbConnStrOutMax, pcbConnStrOut, fDriverCompletion);
  });
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC hdbc) {
  return Call(hdbc, DRV_HANDLE_DBC, [&] { return DRV_Disconnect(Dbc(hdbc)); });
}

// ---- errors
// --------------------------------------------------------------------------------------

SQLRETURN SQL_API SQLError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLCHAR* szSqlState,
                           SQLINTEGER* pfNativeError, SQLCHAR* szErrorMsg,
                           SQLSMALLINT cbErrorMsgMax, SQLSMALLINT* pcbErrorMsg) {
  ApiScope scope;
  try {
    HandleError* errors[3] = {};
    void* handles[3] = {henv, hdbc, hstmt};
    const int kinds[3] = {DRV_HANDLE_ENV, DRV_HANDLE_DBC, DRV_HANDLE_STMT};
    for (int i = 0; i < 3; ++i)
      if (handles[i] != nullptr && (errors[i] = DRV_HandleErrorOf(handles[i], kinds[i])) == nullptr)
        return SQL_INVALID_HANDLE;
    return DRV_SQLError(errors[0], errors[1], errors[2], szSqlState, pfNativeError, szErrorMsg,
                        cbErrorMsgMax, pcbErrorMsg);
  } catch (...) {
    return SQL_ERROR;
  }
}

// ---- statements
// ----------------------------------------------------------------------------------

SQLRETURN SQL_API SQLAllocStmt(SQLHDBC hdbc, SQLHSTMT* phstmt) {
  return Call(hdbc, DRV_HANDLE_DBC, [&] { return DRV_AllocStmt(Dbc(hdbc), phstmt); });
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT hstmt, SQLUSMALLINT fOption) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] { return DRV_FreeStmt(Stmt(hstmt), fOption); });
}

SQLRETURN SQL_API SQLPrepare(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] { return DRV_Prepare(Stmt(hstmt), szSqlStr, cbSqlStr); });
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT hstmt) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] { return DRV_Execute(Stmt(hstmt)); });
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr) {
  return Call(hstmt, DRV_HANDLE_STMT,
              [&] { return DRV_ExecDirect(Stmt(hstmt), szSqlStr, cbSqlStr); });
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT hstmt, SQLSMALLINT* pccol) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] { return DRV_NumResultCols(Stmt(hstmt), pccol); });
}

SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLCHAR* szColName,
                                 SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName,
                                 SQLSMALLINT* pfSqlType, SQLULEN* pcbColDef, SQLSMALLINT* pibScale,
                                 SQLSMALLINT* pfNullable) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] {
    return DRV_DescribeCol(Stmt(hstmt), icol, szColName, cbColNameMax, pcbColName, pfSqlType,
                           pcbColDef, pibScale, pfNullable);
  });
}

SQLRETURN SQL_API SQLColAttributes(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLUSMALLINT fDescType,
                                   SQLPOINTER rgbDesc, SQLSMALLINT cbDescMax, SQLSMALLINT* pcbDesc,
                                   SQLLEN* pfDesc) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] {
    return DRV_ColAttributes(Stmt(hstmt), icol, fDescType, rgbDesc, cbDescMax, pcbDesc, pfDesc);
  });
}

SQLRETURN SQL_API SQLBindCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLSMALLINT fCType,
                             SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] {
    return DRV_BindCol(Stmt(hstmt), icol, fCType, rgbValue, cbValueMax, pcbValue);
  });
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT hstmt) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] { return DRV_Fetch(Stmt(hstmt)); });
}

SQLRETURN SQL_API SQLGetData(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLSMALLINT fCType,
                             SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] {
    return DRV_GetData(Stmt(hstmt), icol, fCType, rgbValue, cbValueMax, pcbValue);
  });
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT hstmt, SQLLEN* pcrow) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] { return DRV_RowCount(Stmt(hstmt), pcrow); });
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType,
                                   SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLULEN cbColDef,
                                   SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN cbValueMax,
                                   SQLLEN* pcbValue) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] {
    return DRV_BindParameter(Stmt(hstmt), ipar, fParamType, fCType, fSqlType, cbColDef, ibScale,
                             rgbValue, cbValueMax, pcbValue);
  });
}

SQLRETURN SQL_API SQLNumParams(SQLHSTMT hstmt, SQLSMALLINT* pcpar) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] { return DRV_NumParams(Stmt(hstmt), pcpar); });
}

SQLRETURN SQL_API SQLParamData(SQLHSTMT hstmt, SQLPOINTER* prgbValue) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] { return DRV_ParamData(Stmt(hstmt), prgbValue); });
}

SQLRETURN SQL_API SQLPutData(SQLHSTMT hstmt, SQLPOINTER rgbValue, SQLLEN cbValue) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] { return DRV_PutData(Stmt(hstmt), rgbValue, cbValue); });
}

SQLRETURN SQL_API SQLCancel(SQLHSTMT hstmt) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] { return DRV_Cancel(Stmt(hstmt)); });
}

SQLRETURN SQL_API SQLGetCursorName(SQLHSTMT hstmt, SQLCHAR* szCursor, SQLSMALLINT cbCursorMax,
                                   SQLSMALLINT* pcbCursor) {
  return Call(hstmt, DRV_HANDLE_STMT,
              [&] { return DRV_GetCursorName(Stmt(hstmt), szCursor, cbCursorMax, pcbCursor); });
}

SQLRETURN SQL_API SQLSetCursorName(SQLHSTMT hstmt, SQLCHAR* szCursor, SQLSMALLINT cbCursor) {
  return Call(hstmt, DRV_HANDLE_STMT,
              [&] { return DRV_SetCursorName(Stmt(hstmt), szCursor, cbCursor); });
}

SQLRETURN SQL_API SQLTransact(SQLHENV henv, SQLHDBC hdbc, SQLUSMALLINT fType) {
  // The connection's when given, else the environment's.
  if (hdbc != SQL_NULL_HDBC)
    return Call(hdbc, DRV_HANDLE_DBC, [&] { return DRV_Transact(nullptr, Dbc(hdbc), fType); });
  return Call(henv, DRV_HANDLE_ENV, [&] { return DRV_Transact(Env(henv), nullptr, fType); });
}

// ---- information and options
// ---------------------------------------------------------------------

SQLRETURN SQL_API SQLGetInfo(SQLHDBC hdbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                             SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue) {
  return Call(hdbc, DRV_HANDLE_DBC, [&] {
    return DRV_GetInfo(Dbc(hdbc), fInfoType, rgbInfoValue, cbInfoValueMax, pcbInfoValue);
  });
}

SQLRETURN SQL_API SQLGetConnectOption(SQLHDBC hdbc, SQLUSMALLINT fOption, SQLPOINTER pvParam) {
  return Call(hdbc, DRV_HANDLE_DBC,
              [&] { return DRV_GetConnectOption(Dbc(hdbc), fOption, pvParam); });
}

SQLRETURN SQL_API SQLSetConnectOption(SQLHDBC hdbc, SQLUSMALLINT fOption, SQLULEN vParam) {
  return Call(hdbc, DRV_HANDLE_DBC,
              [&] { return DRV_SetConnectOption(Dbc(hdbc), fOption, vParam); });
}

SQLRETURN SQL_API SQLGetStmtOption(SQLHSTMT hstmt, SQLUSMALLINT fOption, SQLPOINTER pvParam) {
  return Call(hstmt, DRV_HANDLE_STMT,
              [&] { return DRV_GetStmtOption(Stmt(hstmt), fOption, pvParam); });
}

SQLRETURN SQL_API SQLSetStmtOption(SQLHSTMT hstmt, SQLUSMALLINT fOption, SQLULEN vParam) {
  return Call(hstmt, DRV_HANDLE_STMT,
              [&] { return DRV_SetStmtOption(Stmt(hstmt), fOption, vParam); });
}

SQLRETURN SQL_API SQLGetTypeInfo(SQLHSTMT hstmt, SQLSMALLINT fSqlType) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] { return DRV_GetTypeInfo(Stmt(hstmt), fSqlType); });
}

// ---- catalog
// -------------------------------------------------------------------------------------

SQLRETURN SQL_API SQLTables(SQLHSTMT hstmt, SQLCHAR* szTableQualifier, SQLSMALLINT cbTableQualifier,
                            SQLCHAR* szTableOwner, SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                            SQLSMALLINT cbTableName, SQLCHAR* szTableType,
                            SQLSMALLINT cbTableType) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] {
    return DRV_Tables(Stmt(hstmt), szTableQualifier, cbTableQualifier, szTableOwner, cbTableOwner,
                      szTableName, cbTableName, szTableType, cbTableType);
  });
}

SQLRETURN SQL_API SQLColumns(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                             SQLSMALLINT cbTableQualifier, SQLCHAR* szTableOwner,
                             SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                             SQLSMALLINT cbTableName, SQLCHAR* szColumnName,
                             SQLSMALLINT cbColumnName) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] {
    return DRV_Columns(Stmt(hstmt), szTableQualifier, cbTableQualifier, szTableOwner, cbTableOwner,
                       szTableName, cbTableName, szColumnName, cbColumnName);
  });
}

SQLRETURN SQL_API SQLStatistics(SQLHSTMT hstmt, SQLCHAR* szTableQualifier,
                                SQLSMALLINT cbTableQualifier, SQLCHAR* szTableOwner,
                                SQLSMALLINT cbTableOwner, SQLCHAR* szTableName,
                                SQLSMALLINT cbTableName, SQLUSMALLINT fUnique,
                                SQLUSMALLINT fAccuracy) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] {
    return DRV_Statistics(Stmt(hstmt), szTableQualifier, cbTableQualifier, szTableOwner,
                          cbTableOwner, szTableName, cbTableName, fUnique, fAccuracy);
  });
}

SQLRETURN SQL_API SQLSpecialColumns(SQLHSTMT hstmt, SQLUSMALLINT fColType,
                                    SQLCHAR* szTableQualifier, SQLSMALLINT cbTableQualifier,
                                    SQLCHAR* szTableOwner, SQLSMALLINT cbTableOwner,
                                    SQLCHAR* szTableName, SQLSMALLINT cbTableName,
                                    SQLUSMALLINT fScope, SQLUSMALLINT fNullable) {
  return Call(hstmt, DRV_HANDLE_STMT, [&] {
    return DRV_SpecialColumns(Stmt(hstmt), fColType, szTableQualifier, cbTableQualifier,
                              szTableOwner, cbTableOwner, szTableName, cbTableName, fScope,
                              fNullable);
  });
}

// ---- data-source setup
// ---------------------------------------------------------------------------

BOOL INSTAPI ConfigDSN(HWND hwndParent, WORD fRequest, LPCSTR lpszDriver, LPCSTR lpszAttributes) {
  ApiScope scope;
  try {
    return DRV_ConfigDSN(hwndParent, fRequest, lpszDriver, lpszAttributes);
  } catch (...) {
    SQLPostInstallerError(ODBC_ERROR_GENERAL_ERR, "Internal error");
    return 0;  // FALSE: nothing was configured
  }
}

}  // extern "C"
