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
// A function the driver does not offer yet answers SQL_ERROR with 1003
// "Not supported" on its handle (DRV_NotSupported).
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
#include "odbc/drv_handles.h"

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

// The answer of a function that is not built: 1003 on the handle.
SQLRETURN Unsupported(void* h, int kind) {
  return Call(h, kind, [&] { return DRV_NotSupported(*DRV_HandleErrorOf(h, kind)); });
}

OdbcEnvironment* Env(SQLHENV h) { return static_cast<OdbcEnvironment*>(h); }
OdbcConnection* Dbc(SQLHDBC h) { return static_cast<OdbcConnection*>(h); }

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
  return Call(hdbc, DRV_HANDLE_DBC, [&] {
    if (phstmt != nullptr) *phstmt = SQL_NULL_HSTMT;
    return DRV_NotSupported(Dbc(hdbc)->error);
  });
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT hstmt, SQLUSMALLINT) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLPrepare(SQLHSTMT hstmt, SQLCHAR*, SQLINTEGER) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT hstmt) { return Unsupported(hstmt, DRV_HANDLE_STMT); }

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT hstmt, SQLCHAR*, SQLINTEGER) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT hstmt, SQLSMALLINT*) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT hstmt, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*,
                                 SQLSMALLINT*, SQLULEN*, SQLSMALLINT*, SQLSMALLINT*) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLColAttributes(SQLHSTMT hstmt, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER,
                                   SQLSMALLINT, SQLSMALLINT*, SQLLEN*) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLBindCol(SQLHSTMT hstmt, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN,
                             SQLLEN*) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT hstmt) { return Unsupported(hstmt, DRV_HANDLE_STMT); }

SQLRETURN SQL_API SQLGetData(SQLHSTMT hstmt, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN,
                             SQLLEN*) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT hstmt, SQLLEN*) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT,
                                   SQLSMALLINT, SQLULEN, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLNumParams(SQLHSTMT hstmt, SQLSMALLINT*) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLParamData(SQLHSTMT hstmt, SQLPOINTER*) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLPutData(SQLHSTMT hstmt, SQLPOINTER, SQLLEN) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLCancel(SQLHSTMT hstmt) { return Unsupported(hstmt, DRV_HANDLE_STMT); }

SQLRETURN SQL_API SQLGetCursorName(SQLHSTMT hstmt, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLSetCursorName(SQLHSTMT hstmt, SQLCHAR*, SQLSMALLINT) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLTransact(SQLHENV henv, SQLHDBC hdbc, SQLUSMALLINT) {
  // The connection's when given, else every connection of the environment.
  if (hdbc != SQL_NULL_HDBC) return Unsupported(hdbc, DRV_HANDLE_DBC);
  return Unsupported(henv, DRV_HANDLE_ENV);
}

// ---- information and options
// ---------------------------------------------------------------------

SQLRETURN SQL_API SQLGetInfo(SQLHDBC hdbc, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*) {
  return Unsupported(hdbc, DRV_HANDLE_DBC);
}

SQLRETURN SQL_API SQLGetConnectOption(SQLHDBC hdbc, SQLUSMALLINT, SQLPOINTER) {
  return Unsupported(hdbc, DRV_HANDLE_DBC);
}

SQLRETURN SQL_API SQLSetConnectOption(SQLHDBC hdbc, SQLUSMALLINT, SQLULEN) {
  return Unsupported(hdbc, DRV_HANDLE_DBC);
}

SQLRETURN SQL_API SQLGetStmtOption(SQLHSTMT hstmt, SQLUSMALLINT, SQLPOINTER) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLSetStmtOption(SQLHSTMT hstmt, SQLUSMALLINT, SQLULEN) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLGetTypeInfo(SQLHSTMT hstmt, SQLSMALLINT) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

// ---- catalog
// -------------------------------------------------------------------------------------

SQLRETURN SQL_API SQLTables(SQLHSTMT hstmt, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                            SQLSMALLINT, SQLCHAR*, SQLSMALLINT) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLColumns(SQLHSTMT hstmt, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                             SQLSMALLINT, SQLCHAR*, SQLSMALLINT) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLStatistics(SQLHSTMT hstmt, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT,
                                SQLCHAR*, SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

SQLRETURN SQL_API SQLSpecialColumns(SQLHSTMT hstmt, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                                    SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLUSMALLINT,
                                    SQLUSMALLINT) {
  return Unsupported(hstmt, DRV_HANDLE_STMT);
}

// ---- data-source setup
// ---------------------------------------------------------------------------

BOOL INSTAPI ConfigDSN(HWND, WORD, LPCSTR, LPCSTR) {
  ApiScope scope;
  try {
    SQLPostInstallerError(ODBC_ERROR_REQUEST_FAILED, "Not supported");
  } catch (...) {
  }
  return 0;  // FALSE: nothing was configured
}

}  // extern "C"
