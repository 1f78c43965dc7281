// drv_handles.h: the environment and connection records of the ODBC
// interface (HENV, HDBC), the driver's internal entry points that the
// exported functions call, and what connecting needs of the data-source
// settings.
//
// A process has one database session: the first connection opens it
// (runtime start, login, company), later connections whose data source
// names the same database join it after their own login was checked, and
// the last disconnect closes it.
//
// The exported ODBC functions (the library entry) take the process's API
// lock, catch everything, and call the DRV_* functions below; internal code
// calls DRV_* too, never an exported name.
#pragma once

#include <cstdint>
#include <string>

#include <sql.h>
#include <sqlext.h>

#include "odbc/drv_msg.h"
#include "odbc/stmt_rec.h"
#include "sql/isam.h"

namespace odbc {

inline constexpr std::size_t DRV_DSN_SIZE = 36;  // at most 32 characters and a NUL

struct OdbcEnvironment {
  struct OdbcConnection* first_connection = nullptr;  // newest first
  HandleError error{};
  char shared_dsn[DRV_DSN_SIZE] = {};  // the data source the shared session was opened for
  std::uint16_t shared_count = 0;      // connections working in the shared session; 0 = none open
  sql::IsamSession* shared_session = nullptr;  // ISAM_OpenSession's block of the first connection
};

struct OdbcConnection {
  OdbcConnection* next = nullptr;  // next of the environment's list
  OdbcStatement* first_statement = nullptr;
  HandleError error{};
  OdbcEnvironment* environment = nullptr;
  char dsn[DRV_DSN_SIZE] = {};          // empty when not connected
  sql::IsamSession* session = nullptr;  // own copy of the session block, null when not connected
  std::uint32_t query_timeout = 0;      // seconds, handed to new statements; 0 none
  // Connection options kept for SQLGetConnectOption (the information and
  // options functions own their meaning).
  std::uint32_t access_mode = 0;  // SQL_MODE_READ_WRITE
  std::uint32_t autocommit = 1;   // SQL_AUTOCOMMIT_ON
  std::uint32_t login_timeout = 0;
};

// The process's environment (null when none) and its reference count.
extern OdbcEnvironment* DRV_ProcessEnvironment;
extern std::int32_t DRV_EnvironmentRefs;

// ---- API entry (drv_entry.cpp) ------------------------------------------------------------------

// Around every exported call: takes the process-wide recursive lock (and
// starts what the driver needs once per process); DRV_LeaveApi releases it.
void DRV_EnterApi();
void DRV_LeaveApi();
// 1 when `h` is a live handle of that kind made by this driver (a freed or
// foreign pointer gives 0, so the exports answer SQL_INVALID_HANDLE).
int DRV_IsEnvironment(const void* h);
int DRV_IsConnection(const void* h);
int DRV_IsStatement(const void* h);
// Registers and forgets handles (called by the Alloc and Free functions).
void DRV_RegisterHandle(const void* h, int kind);  // kind: 1 env, 2 dbc, 3 stmt
void DRV_ForgetHandle(const void* h);
// Frees every environment left when the library is unloaded.
void DRV_FreeAllEnvironments();

// ---- environment and connections (drv_connect.cpp) ----------------------------------------------

SQLRETURN DRV_AllocEnv(SQLHENV* henv);
SQLRETURN DRV_AllocConnect(OdbcEnvironment* env, SQLHDBC* hdbc);
SQLRETURN DRV_Connect(OdbcConnection* dbc, const SQLCHAR* dsn, SQLSMALLINT dsn_length,
                      const SQLCHAR* uid, SQLSMALLINT uid_length, const SQLCHAR* pwd,
                      SQLSMALLINT pwd_length);
SQLRETURN DRV_DriverConnect(OdbcConnection* dbc, SQLHWND window, const SQLCHAR* in,
                            SQLSMALLINT in_length, SQLCHAR* out, SQLSMALLINT out_size,
                            SQLSMALLINT* out_length, SQLUSMALLINT completion);
SQLRETURN DRV_Disconnect(OdbcConnection* dbc);
SQLRETURN DRV_FreeConnect(OdbcConnection* dbc);
SQLRETURN DRV_FreeEnv(OdbcEnvironment* env);

// ---- data-source settings (drv_dsn.cpp, drv_connstr.cpp) ----------------------------------------

// The settings of SQLConnect: the data source's ODBC.INI section (and its
// stored password), overridden by the given user ID and password (a null
// pointer leaves the stored value; length SQL_NTS or a count). 0 with
// *params, -1 failed (the message, when any, is left in `err`).
int DSN_ConnectCore(const char* dsn, const char* uid, std::int32_t uid_length, const char* pwd,
                    std::int32_t pwd_length, sql::ConnectParams* params, HandleError* err);

// SQLDriverConnect's settings: the connection string parsed and completed
// from ODBC.INI, prompting with the setup dialog as the completion mode asks
// when a window is given and the UI seam can show one (headless there is no
// prompt: the completion modes act like NOPROMPT). 0 continue with *params,
// 100 the user cancelled, -1 failed (the message, when any, is left on
// `dbc`). `out_string` receives the whole completed connection string,
// ending in "SERVER=N;" (never a password the caller did not give); the
// caller copies it out with DRV_CopyOutString, which reports a cut.
// `settings_part`, when given, receives the part before the login entries,
// and `password_given` whether the caller's string had a password, so that
// the caller can build the string anew after a login prompt.
int DSN_DriverConnectCore(SQLHWND window, SQLUSMALLINT completion, const char* in,
                          std::int32_t in_length, std::string* out_string,
                          sql::ConnectParams* params, OdbcConnection* dbc,
                          std::string* settings_part = nullptr, bool* password_given = nullptr);

// True when SQLDriverConnect may prompt: a window, a completion mode other
// than NOPROMPT, and a UI seam that can show windows (loaded on demand).
bool DSN_MayPrompt(SQLHWND window, SQLUSMALLINT completion);

// 1 when `params` name the database of the open session `shared` (database,
// program folder, company, mode, net type, server, identifier type).
int DSN_SameDatabase(const sql::ConnectParams& params, const sql::IsamSession& shared);

}  // namespace odbc
