/* dlopen_test.c: veldr.so loaded straight, as a driver manager loads it
 * (no driver manager in between), called by the exported names from C.
 *
 * Every output is filled with a canary first, so that an output written
 * short (a 16-bit write into a 32- or 64-bit field) or not at all shows.
 * Nothing here has a database: the calls reach the handle functions, the
 * error reporting and the answers of what is not built. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <sql.h>
#include <sqlext.h>

static int failed = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failed = 1;                                                              \
    }                                                                          \
  } while (0)

typedef SQLRETURN (*AllocEnvFn)(SQLHENV*);
typedef SQLRETURN (*AllocConnectFn)(SQLHENV, SQLHDBC*);
typedef SQLRETURN (*AllocStmtFn)(SQLHDBC, SQLHSTMT*);
typedef SQLRETURN (*OneHandleFn)(SQLHANDLE);
typedef SQLRETURN (*ConnectFn)(SQLHDBC, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*,
                               SQLSMALLINT);
typedef SQLRETURN (*ErrorFn)(SQLHENV, SQLHDBC, SQLHSTMT, SQLCHAR*, SQLINTEGER*, SQLCHAR*,
                             SQLSMALLINT, SQLSMALLINT*);
typedef SQLRETURN (*GetInfoFn)(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*);
typedef SQLRETURN (*RowCountFn)(SQLHSTMT, SQLLEN*);
typedef SQLRETURN (*FreeStmtFn)(SQLHSTMT, SQLUSMALLINT);

#define CANARY_BYTE 0x5a

static void* Need(void* lib, const char* name) {
  void* f = dlsym(lib, name);
  if (f == NULL) {
    fprintf(stderr, "missing export %s\n", name);
    failed = 1;
  }
  return f;
}

/* The pending message of a handle: SQLSTATE, native number, text length,
 * each output checked to be written whole. */
static void CheckMessage(ErrorFn error, SQLHENV env, SQLHDBC dbc, const char* state,
                         SQLINTEGER native) {
  SQLCHAR sqlstate[6];
  SQLCHAR text[512];
  SQLINTEGER n;
  SQLSMALLINT length;
  memset(sqlstate, CANARY_BYTE, sizeof sqlstate);
  memset(text, CANARY_BYTE, sizeof text);
  memset(&n, CANARY_BYTE, sizeof n);
  memset(&length, CANARY_BYTE, sizeof length);
  CHECK(error(env, dbc, SQL_NULL_HSTMT, sqlstate, &n, text, sizeof text, &length) == SQL_SUCCESS);
  CHECK(memcmp(sqlstate, state, 6) == 0);
  CHECK(n == native);
  CHECK(length == (SQLSMALLINT)strlen((const char*)text));
  /* Reported once. */
  CHECK(error(env, dbc, SQL_NULL_HSTMT, sqlstate, &n, text, sizeof text, &length) ==
        SQL_NO_DATA_FOUND);
}

static void Run(void* lib) {
  AllocEnvFn alloc_env = (AllocEnvFn)Need(lib, "SQLAllocEnv");
  AllocConnectFn alloc_connect = (AllocConnectFn)Need(lib, "SQLAllocConnect");
  AllocStmtFn alloc_stmt = (AllocStmtFn)Need(lib, "SQLAllocStmt");
  OneHandleFn free_env = (OneHandleFn)Need(lib, "SQLFreeEnv");
  OneHandleFn free_connect = (OneHandleFn)Need(lib, "SQLFreeConnect");
  OneHandleFn disconnect = (OneHandleFn)Need(lib, "SQLDisconnect");
  ConnectFn connect = (ConnectFn)Need(lib, "SQLConnect");
  ErrorFn error = (ErrorFn)Need(lib, "SQLError");
  GetInfoFn get_info = (GetInfoFn)Need(lib, "SQLGetInfo");
  RowCountFn row_count = (RowCountFn)Need(lib, "SQLRowCount");
  FreeStmtFn free_stmt = (FreeStmtFn)Need(lib, "SQLFreeStmt");
  CHECK(dlsym(lib, "SQLAllocHandle") == NULL); /* an ODBC 2 driver to the driver manager */
  if (failed) return;

  SQLHENV env, env2;
  SQLHDBC dbc;
  SQLHSTMT stmt;
  memset(&env, CANARY_BYTE, sizeof env);
  memset(&env2, CANARY_BYTE, sizeof env2);
  memset(&dbc, CANARY_BYTE, sizeof dbc);
  CHECK(alloc_env(&env) == SQL_SUCCESS);
  CHECK(alloc_env(&env2) == SQL_SUCCESS);
  CHECK(env == env2);
  CHECK(alloc_connect(env, &dbc) == SQL_SUCCESS);
  CHECK(dbc != NULL && dbc != env);

  /* No such data source: refused, and the handle stays usable. */
  CHECK(connect(dbc, (SQLCHAR*)"veldr-test-no-such-dsn", SQL_NTS, NULL, 0, NULL, 0) == SQL_ERROR);
  CHECK(disconnect(dbc) == SQL_SUCCESS);

  {
    SQLUINTEGER value;
    SQLSMALLINT length;
    memset(&value, CANARY_BYTE, sizeof value);
    memset(&length, CANARY_BYTE, sizeof length);
    SQLRETURN rc = get_info(dbc, SQL_DRIVER_ODBC_VER, &value, sizeof value, &length);
    if (rc == SQL_ERROR) CheckMessage(error, SQL_NULL_HENV, dbc, "IM001", 1003);
  }
  /* A statement on the unconnected connection: its SQLLEN output is written whole. */
  memset(&stmt, CANARY_BYTE, sizeof stmt);
  CHECK(alloc_stmt(dbc, &stmt) == SQL_SUCCESS);
  if (free_stmt != NULL && row_count != NULL) {
    SQLLEN rows;
    memset(&rows, CANARY_BYTE, sizeof rows);
    if (row_count(stmt, &rows) == SQL_SUCCESS) CHECK(rows >= -1 && rows <= 0x7fffffff);
    CHECK(free_stmt(stmt, SQL_DROP) == SQL_SUCCESS);
    CHECK(row_count(stmt, &rows) == SQL_INVALID_HANDLE);
  }

  /* Handles that are not live. */
  {
    char foreign[256];
    memset(foreign, 0, sizeof foreign);
    CHECK(free_connect(NULL) == SQL_INVALID_HANDLE);
    CHECK(free_connect(foreign) == SQL_INVALID_HANDLE);
    CHECK(free_env(dbc) == SQL_INVALID_HANDLE);
    CHECK(error(NULL, NULL, NULL, NULL, NULL, NULL, 0, NULL) == SQL_INVALID_HANDLE);
  }
  CHECK(free_connect(dbc) == SQL_SUCCESS);
  CHECK(disconnect(dbc) == SQL_INVALID_HANDLE);
  CHECK(free_env(env) == SQL_SUCCESS);
  CHECK(free_env(env) == SQL_SUCCESS);
  CHECK(alloc_connect(env, &dbc) == SQL_INVALID_HANDLE);
}

int main(void) {
  const char* path = VELDR_OUT_DIR "/veldr.so";
  /* A driver manager links the installer library itself, so it stays loaded
   * while drivers come and go, until the process ends (its settings cache
   * with it). */
  void* installer = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_GLOBAL);
  CHECK(installer != NULL);
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    return 1;
  }
  Run(lib);
  CHECK(dlclose(lib) == 0);

  /* Unloading with an environment and a connection still allocated frees them. */
  lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL);
  if (lib != NULL) {
    AllocEnvFn alloc_env = (AllocEnvFn)Need(lib, "SQLAllocEnv");
    AllocConnectFn alloc_connect = (AllocConnectFn)Need(lib, "SQLAllocConnect");
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (alloc_env != NULL && alloc_connect != NULL) {
      CHECK(alloc_env(&env) == SQL_SUCCESS);
      CHECK(alloc_connect(env, &dbc) == SQL_SUCCESS);
    }
    CHECK(dlclose(lib) == 0);
  }
  return failed;
}
