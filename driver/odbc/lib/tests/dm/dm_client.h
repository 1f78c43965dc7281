/* A C client of the driver through the unixODBC driver manager (libodbc).
 *
 * Each program of this folder is one client: main() takes the connection
 * string as argv[1] (dm_run.py makes the database, the ini files and, in
 * server mode, the server, then runs the client), connects with
 * SQLDriverConnect and checks what a client sees. A failed check prints the
 * file, the line, the expression and the handle's diagnostics, and makes the
 * program end with exit code 1 at dm_finish(). */
#ifndef VELDR_DM_CLIENT_H
#define VELDR_DM_CLIENT_H

#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int dm_failures = 0;

/* Prints every diagnostic record of HANDLE (of TYPE). */
static void dm_print_diag(SQLSMALLINT type, SQLHANDLE handle) {
  SQLCHAR state[6], text[1024];
  SQLINTEGER native;
  SQLSMALLINT len;
  SQLSMALLINT i;
  for (i = 1; i <= 20; ++i) {
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len)))
      break;
    fprintf(stderr, "    [%s] %s\n", state, text);
  }
}

/* The SQLSTATE of the first diagnostic record of HANDLE, or "" when none. */
static const char* dm_state(SQLSMALLINT type, SQLHANDLE handle) {
  static SQLCHAR state[6];
  SQLCHAR text[1024];
  SQLINTEGER native;
  SQLSMALLINT len;
  state[0] = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, state, &native, text, sizeof text, &len)))
    state[0] = 0;
  return (const char*)state;
}

#define DM_CHECK(cond)                                                         \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++dm_failures;                                                           \
    }                                                                          \
  } while (0)

/* RC must be SQL_SUCCESS or SQL_SUCCESS_WITH_INFO; else the diagnostics of
 * HANDLE are printed. */
#define DM_OK(type, handle, rc)                                                         \
  do {                                                                                  \
    SQLRETURN dm_rc_ = (rc);                                                            \
    if (!SQL_SUCCEEDED(dm_rc_)) {                                                       \
      fprintf(stderr, "%s:%d: %s returned %d\n", __FILE__, __LINE__, #rc, (int)dm_rc_); \
      dm_print_diag(type, handle);                                                      \
      ++dm_failures;                                                                    \
    }                                                                                   \
  } while (0)

/* A connection made with the connection string of argv[1]. */
typedef struct {
  SQLHENV env;
  SQLHDBC dbc;
} DmConn;

static int dm_connect(DmConn* c, const char* connection_string) {
  SQLCHAR out[1024];
  SQLSMALLINT out_len;
  SQLRETURN rc;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c->env);
  SQLSetEnvAttr(c->env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC2, 0);
  SQLAllocHandle(SQL_HANDLE_DBC, c->env, &c->dbc);
  rc = SQLDriverConnect(c->dbc, NULL, (SQLCHAR*)connection_string, SQL_NTS, out, sizeof out,
                        &out_len, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    fprintf(stderr, "connect failed (%d)\n", (int)rc);
    dm_print_diag(SQL_HANDLE_DBC, c->dbc);
    ++dm_failures;
    return 0;
  }
  return 1;
}

static void dm_disconnect(DmConn* c) {
  SQLDisconnect(c->dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, c->dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, c->env);
}

/* Runs SQL on a statement of its own; returns its return code. */
static SQLRETURN dm_exec(DmConn* c, const char* sql) {
  SQLHSTMT st;
  SQLRETURN rc;
  SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &st);
  rc = SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS);
  if (!SQL_SUCCEEDED(rc)) {
    fprintf(stderr, "  %s:\n", sql);
    dm_print_diag(SQL_HANDLE_STMT, st);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return rc;
}

static int dm_finish(void) {
  if (dm_failures) fprintf(stderr, "%d check(s) failed\n", dm_failures);
  return dm_failures ? 1 : 0;
}

#endif
