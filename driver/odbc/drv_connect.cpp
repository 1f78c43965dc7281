// drv_connect.cpp: the environment and connection handles, connect and
// disconnect, and the rule of the one shared session.
//
// A process has one environment record (DRV_ProcessEnvironment), shared by
// every SQLAllocEnv through a reference count. The first connection that
// connects opens the database session (runtime start, login, company): the
// environment keeps that block as the shared session and every connected
// connection holds its own copy (ISAM_CloneSession). A later connection
// whose data source names the same database joins: its copy must pass its
// own login check before it counts. The disconnect that brings the count to
// 0 closes the shared session, which stops the runtime.
//
// Invariant: env.shared_count equals the number of connections of the
// environment holding a session copy, and env.shared_session is set exactly
// when the count is above 0. A connection is connected exactly when it holds
// a copy (its DSN may be empty: a connection string may name a driver only).
//
// Passwords: the connection parameters carry the password for the login
// only; every copy this file makes is overwritten before it is released.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "odbc/drv_api.h"
#include "odbc/drv_handles.h"
#include "odbc/drv_setup.h"
#include "odbc/drv_stmt.h"
#include "odbc/drv_text.h"
#include "sql/isam.h"

namespace odbc {

OdbcEnvironment* DRV_ProcessEnvironment = nullptr;
std::int32_t DRV_EnvironmentRefs = 0;

namespace {

constexpr std::int32_t kDsnMax = static_cast<std::int32_t>(DRV_DSN_SIZE) - 4;  // 32 characters
constexpr std::int32_t kLoginTextMax = 32767;

// Overwrites a text that may hold a secret, then empties it.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

void WipeParams(sql::ConnectParams& params) {
  Wipe(params.password);
  Wipe(params.user_id);
}

void SetDsn(char (&field)[DRV_DSN_SIZE], const char* text, std::size_t length) {
  length = std::min<std::size_t>(length, kDsnMax);
  std::memcpy(field, text, length);
  field[length] = '\0';
}

bool Connected(const OdbcConnection& dbc) { return dbc.session != nullptr || dbc.dsn[0] != '\0'; }

bool Succeeded(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// A failed connect: the message (with the ISAM text, when given), no DSN.
SQLRETURN ConnectFailed(OdbcConnection* dbc, MsgNumber message, const char* text = nullptr) {
  if (message != DRV_MSG_NONE) DRV_SetError(dbc->error, message, text);
  dbc->dsn[0] = '\0';
  return SQL_ERROR;
}

// Closes the company, logs out and closes a session block the connect opened.
void CloseOpenedSession(sql::IsamSession* session, bool logged_in) {
  if (logged_in) {
    sql::ISAM_CloseCompany(session);
    sql::ISAM_Logout(session);
  }
  sql::ISAM_CloseSession(session);
}

// The connection joins the open shared session: same database, its own copy
// of the block, and its own login checked on that copy.
SQLRETURN JoinSession(OdbcConnection* dbc, const sql::ConnectParams& params) {
  OdbcEnvironment* env = dbc->environment;
  if (!DSN_SameDatabase(params, *env->shared_session) ||
      env->shared_count == std::numeric_limits<std::uint16_t>::max())
    return ConnectFailed(dbc, DRV_MSG_CONNECTION_REJECTED);

  char text[sql::ISAM_TEXT_SIZE] = {};
  sql::IsamSession* copy = nullptr;
  sql::IsamMsg msg = sql::ISAM_CloneSession(env->shared_session, &copy, text);
  if (msg != sql::ISAM_OK || copy == nullptr)
    return ConnectFailed(dbc, msg != sql::ISAM_OK ? msg : ISAM_ERR_GENERAL, text);

  // The runtime stays logged in as the first connection; the login on the
  // copy checks this connection's own credentials against it.
  msg = sql::ISAM_Login(copy, params.user_id.c_str(), params.password.c_str());
  if (msg != sql::ISAM_OK) {
    sql::ISAM_GetErrorText(copy, text);
    sql::ISAM_FreeSession(copy);
    return ConnectFailed(dbc, msg, text);
  }
  ++env->shared_count;
  dbc->session = copy;
  SetDsn(dbc->dsn, env->shared_dsn, std::strlen(env->shared_dsn));
  dbc->query_timeout = params.query_timeout;
  return SQL_SUCCESS;
}

// The login of a session just opened. With prompts allowed, a refused login
// brings the login dialog up to three times; Cancel ends with message 4. The
// typed user ID and password replace the parameters'.
sql::IsamMsg LoginWithPrompts(sql::IsamSession* session, sql::ConnectParams& params, bool prompt) {
  sql::IsamMsg msg = sql::ISAM_Login(session, params.user_id.c_str(), params.password.c_str());
  for (int prompts = 0; msg == sql::ISAM_ERR_INVALID_LOGIN && prompt && prompts < 3; ++prompts) {
    std::string user_id = params.user_id;
    std::string password = params.password;
    const int answer = DSN_RunLoginDialog(&user_id, &password);
    if (answer != 1) {
      Wipe(password);
      return answer == 0 ? sql::ISAM_ERR_GENERAL : msg;
    }
    Wipe(params.password);
    params.user_id = std::move(user_id);
    params.password = std::move(password);
    msg = sql::ISAM_Login(session, params.user_id.c_str(), params.password.c_str());
  }
  return msg;
}

// The first connection opens the session: runtime start and database, login,
// company; the block becomes the shared session and the connection takes a
// copy of it. With prompts allowed a refused login and an unknown company
// are asked for.
SQLRETURN OpenSession(OdbcConnection* dbc, sql::ConnectParams& params, bool prompt) {
  OdbcEnvironment* env = dbc->environment;
  if (dbc->session != nullptr) {  // a block left over: never reached through the API
    CloseOpenedSession(dbc->session, true);
    dbc->session = nullptr;
  }
  char text[sql::ISAM_TEXT_SIZE] = {};
  sql::IsamSession* session = nullptr;
  sql::IsamMsg msg = sql::ISAM_OpenSession(params, &session, text);
  if (msg != sql::ISAM_OK || session == nullptr)
    return ConnectFailed(dbc, msg != sql::ISAM_OK ? msg : ISAM_ERR_GENERAL, text);

  msg = LoginWithPrompts(session, params, prompt);
  if (msg != sql::ISAM_OK) {
    sql::ISAM_GetErrorText(session, text);
    CloseOpenedSession(session, false);
    return ConnectFailed(dbc, msg, text);
  }
  msg = sql::ISAM_SelectCompany(session, params.company.c_str());
  if (msg != sql::ISAM_OK && prompt && DSN_RunCompanyDialog(session, nullptr, &params) == 0)
    msg = sql::ISAM_SelectCompany(session, params.company.c_str());
  if (msg != sql::ISAM_OK) {
    sql::ISAM_GetErrorText(session, text);
    sql::ISAM_Logout(session);
    sql::ISAM_CloseSession(session);
    return ConnectFailed(dbc, ISAM_ERR_UNKNOWN_COMPANY, text);
  }
  // An empty temp folder leaves the choice to the temporary files, which
  // then use $TMPDIR or /tmp.
  session->temp_folder = params.temp_folder;

  sql::IsamSession* copy = nullptr;
  msg = sql::ISAM_CloneSession(session, &copy, text);
  if (msg != sql::ISAM_OK || copy == nullptr) {
    CloseOpenedSession(session, true);
    return ConnectFailed(dbc, msg != sql::ISAM_OK ? msg : ISAM_ERR_GENERAL, text);
  }
  env->shared_count = 1;
  env->shared_session = session;
  SetDsn(env->shared_dsn, params.dsn.data(), params.dsn.size());
  SetDsn(dbc->dsn, params.dsn.data(), params.dsn.size());
  dbc->session = copy;
  dbc->query_timeout = params.query_timeout;
  return SQL_SUCCESS;
}

SQLRETURN Attach(OdbcConnection* dbc, sql::ConnectParams& params, bool prompt = false) {
  const SQLRETURN rc = dbc->environment->shared_count > 0 ? JoinSession(dbc, params)
                                                          : OpenSession(dbc, params, prompt);
  // The call log is process-wide: a data source that asks for it turns it on.
  if (SQL_SUCCEEDED(rc) && params.call_log) sql::ISAM_SetCallLog(1);
  return rc;
}

}  // namespace

// ---- environment
// ---------------------------------------------------------------------------------

SQLRETURN DRV_AllocEnv(SQLHENV* henv) {
  if (henv == nullptr) return SQL_ERROR;
  if (DRV_ProcessEnvironment != nullptr) {
    if (DRV_EnvironmentRefs == std::numeric_limits<std::int32_t>::max()) return SQL_ERROR;
    ++DRV_EnvironmentRefs;
    *henv = DRV_ProcessEnvironment;
    return SQL_SUCCESS;
  }
  auto* env = new (std::nothrow) OdbcEnvironment{};
  if (env == nullptr) {
    *henv = SQL_NULL_HENV;
    return SQL_ERROR;
  }
  DRV_ProcessEnvironment = env;
  DRV_EnvironmentRefs = 1;
  DRV_RegisterHandle(env, DRV_HANDLE_ENV);
  *henv = env;
  return SQL_SUCCESS;
}

SQLRETURN DRV_FreeEnv(OdbcEnvironment* env) {
  if (env == DRV_ProcessEnvironment && DRV_EnvironmentRefs > 1) {
    --DRV_EnvironmentRefs;
    return SQL_SUCCESS;
  }
  DRV_ClearError(env->error);
  while (env->first_connection != nullptr) {
    OdbcConnection* dbc = env->first_connection;
    SQLRETURN rc = DRV_Disconnect(dbc);
    if (Succeeded(rc)) rc = DRV_FreeConnect(dbc);
    if (!Succeeded(rc)) {
      // The environment stays usable: the client may mend and free again.
      DRV_SetError(env->error, dbc->error.message, dbc->error.text);
      return rc;
    }
  }
  if (env == DRV_ProcessEnvironment) {
    DRV_ProcessEnvironment = nullptr;
    DRV_EnvironmentRefs = 0;
  }
  DRV_ForgetHandle(env);
  delete env;
  return SQL_SUCCESS;
}

void DRV_FreeAllEnvironments() {
  while (DRV_EnvironmentRefs > 0 && DRV_ProcessEnvironment != nullptr) {
    const std::int32_t before = DRV_EnvironmentRefs;
    if (DRV_FreeEnv(DRV_ProcessEnvironment) != SQL_SUCCESS || DRV_EnvironmentRefs >= before) break;
  }
}

// ---- connections
// ---------------------------------------------------------------------------------

SQLRETURN DRV_AllocConnect(OdbcEnvironment* env, SQLHDBC* hdbc) {
  DRV_ClearError(env->error);
  if (hdbc == nullptr) {
    DRV_SetError(env->error, DRV_MSG_INTERNAL);
    return SQL_ERROR;
  }
  auto* dbc = new (std::nothrow) OdbcConnection{};
  if (dbc == nullptr) {
    DRV_SetError(env->error, DRV_MSG_MEMORY);
    *hdbc = SQL_NULL_HDBC;
    return SQL_ERROR;
  }
  dbc->environment = env;
  dbc->next = env->first_connection;
  env->first_connection = dbc;
  DRV_RegisterHandle(dbc, DRV_HANDLE_DBC);
  *hdbc = dbc;
  return SQL_SUCCESS;
}

SQLRETURN DRV_Connect(OdbcConnection* dbc, const SQLCHAR* dsn, SQLSMALLINT dsn_length,
                      const SQLCHAR* uid, SQLSMALLINT uid_length, const SQLCHAR* pwd,
                      SQLSMALLINT pwd_length) {
  DRV_ClearError(dbc->error);
  if (Connected(*dbc)) {
    DRV_SetError(dbc->error, DRV_MSG_CONNECTION_IN_USE);
    return SQL_ERROR;
  }
  // The first 32 characters name the data source; the connection takes the
  // name only once connected, so that a failure at any point leaves it free.
  const char* dsn_text = reinterpret_cast<const char*>(dsn);
  char name[DRV_DSN_SIZE] = {};
  SetDsn(name, dsn_text != nullptr ? dsn_text : "",
         static_cast<std::size_t>(DRV_TextLength(dsn_text, dsn_length, kDsnMax)));
  const char* uid_text = reinterpret_cast<const char*>(uid);
  const char* pwd_text = reinterpret_cast<const char*>(pwd);
  const std::int32_t uid_count = DRV_TextLength(uid_text, uid_length, kLoginTextMax);
  const std::int32_t pwd_count = DRV_TextLength(pwd_text, pwd_length, kLoginTextMax);

  sql::ConnectParams params;
  SQLRETURN rc = SQL_ERROR;
  if (DSN_ConnectCore(name, uid_text, uid_count, pwd_text, pwd_count, &params, &dbc->error) == 0)
    rc = Attach(dbc, params);  // else the settings left their message, when any
  WipeParams(params);
  return rc;
}

SQLRETURN DRV_DriverConnect(OdbcConnection* dbc, SQLHWND window, const SQLCHAR* in,
                            SQLSMALLINT in_length, SQLCHAR* out, SQLSMALLINT out_size,
                            SQLSMALLINT* out_length, SQLUSMALLINT completion) {
  DRV_ClearError(dbc->error);
  if (Connected(*dbc)) {
    DRV_SetError(dbc->error, DRV_MSG_CONNECTION_IN_USE);
    return SQL_ERROR;
  }
  const char* in_text = in != nullptr ? reinterpret_cast<const char*>(in) : "";
  const std::int32_t in_count = in != nullptr ? in_length : 0;
  sql::ConnectParams params;
  std::string out_string;
  std::string settings_part;
  bool password_given = false;
  const int core = DSN_DriverConnectCore(window, completion, in_text, in_count, &out_string,
                                         &params, dbc, &settings_part, &password_given);
  SQLRETURN rc = SQL_ERROR;
  if (core == 100) {
    rc = SQL_NO_DATA_FOUND;
  } else if (core == 0) {
    const std::string user_id = params.user_id;
    const std::string company = params.company;
    std::string password = params.password;
    rc = Attach(dbc, params, DSN_MayPrompt(window, completion));
    const bool prompted =
        params.user_id != user_id || params.password != password || params.company != company;
    Wipe(password);
    if (rc == SQL_SUCCESS && prompted) {
      // A prompt changed the login or the company: the string says what was used.
      Wipe(out_string);
      out_string = settings_part;
      DSN_BuildOutConnectString(&out_string, params.user_id.c_str(),
                                password_given ? params.password.c_str() : nullptr,
                                params.company.c_str());
      out_string.append("SERVER=N;");
    }
    if (rc == SQL_SUCCESS &&
        DRV_CopyOutString(out, out_size, out_length, out_string.c_str()) != DRV_MSG_NONE) {
      DRV_SetError(dbc->error, DRV_MSG_DATA_TRUNCATED);
      rc = SQL_SUCCESS_WITH_INFO;
    }
  }
  WipeParams(params);
  Wipe(out_string);
  return rc;
}

SQLRETURN DRV_Disconnect(OdbcConnection* dbc) {
  DRV_ClearError(dbc->error);
  for (OdbcStatement* stmt = dbc->first_statement; stmt != nullptr; stmt = stmt->next) {
    const SQLRETURN rc = DRV_FreeStmt(stmt, SQL_CLOSE);
    if (!Succeeded(rc)) {
      DRV_SetError(dbc->error, stmt->error.message, stmt->error.text);
      return rc;
    }
  }
  if (dbc->session != nullptr) {
    OdbcEnvironment* env = dbc->environment;
    if (env->shared_count > 0) --env->shared_count;
    sql::ISAM_FreeSession(dbc->session);
    if (env->shared_count == 0 && env->shared_session != nullptr) {
      sql::IsamSession* shared = env->shared_session;
      env->shared_session = nullptr;
      env->shared_dsn[0] = '\0';
      CloseOpenedSession(shared, true);
    }
  }
  dbc->session = nullptr;
  dbc->dsn[0] = '\0';
  return SQL_SUCCESS;
}

SQLRETURN DRV_FreeConnect(OdbcConnection* dbc) {
  if (Connected(*dbc)) {
    // A connection that cannot disconnect stays allocated: freeing it would
    // leave its session copy counted on the shared session for good.
    const SQLRETURN rc = DRV_Disconnect(dbc);
    if (!Succeeded(rc)) return rc;
  }
  DRV_ClearError(dbc->error);
  while (dbc->first_statement != nullptr) {
    OdbcStatement* stmt = dbc->first_statement;
    const SQLRETURN rc = DRV_FreeStmt(stmt, SQL_DROP);
    if (!Succeeded(rc)) {
      DRV_SetError(dbc->error, stmt->error.message, stmt->error.text);
      return rc;
    }
  }
  OdbcEnvironment* env = dbc->environment;
  for (OdbcConnection** link = &env->first_connection; *link != nullptr; link = &(*link)->next)
    if (*link == dbc) {
      *link = dbc->next;
      break;
    }
  DRV_ForgetHandle(dbc);
  delete dbc;
  return SQL_SUCCESS;
}

}  // namespace odbc
