/* The SQLSTATEs a client sees for the engine's errors: an existing key, a
 * missing or existing table, a missing column, a syntax error, a refused
 * login; as an ODBC 2 application gets them from the driver and as the
 * manager maps them for an ODBC 3 application. */
#include "dm_client.h"

/* SQL must fail on a statement of C with SQLSTATE WANT. */
static void expect_state(DmConn* c, const char* sql, const char* want) {
  SQLHSTMT st;
  SQLRETURN rc;
  const char* got;
  SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &st);
  rc = SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS);
  got = dm_state(SQL_HANDLE_STMT, st);
  if (rc != SQL_ERROR || strcmp(got, want) != 0) {
    fprintf(stderr, "%s: returned %d with state \"%s\", expected an error with %s\n", sql, (int)rc,
            got, want);
    dm_print_diag(SQL_HANDLE_STMT, st);
    ++dm_failures;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
}

/* A connect with CONNECTION_STRING that must fail with WANT. */
static void expect_connect_state(const char* connection_string, const char* want) {
  SQLHENV env;
  SQLHDBC dbc;
  SQLRETURN rc;
  const char* got;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC2, 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  rc = SQLDriverConnect(dbc, NULL, (SQLCHAR*)connection_string, SQL_NTS, NULL, 0, NULL,
                        SQL_DRIVER_NOPROMPT);
  got = dm_state(SQL_HANDLE_DBC, dbc);
  if (rc != SQL_ERROR || strcmp(got, want) != 0) {
    fprintf(stderr, "connect: returned %d with state \"%s\", expected an error with %s\n", (int)rc,
            got, want);
    dm_print_diag(SQL_HANDLE_DBC, dbc);
    ++dm_failures;
  }
  if (SQL_SUCCEEDED(rc)) SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
}

int main(int argc, char** argv) {
  static const struct {
    const char* sql;
    const char* odbc2;
    const char* odbc3;
  } cases[] = {
      {"INSERT INTO Customer (No_, Name) VALUES ('C00001', 'Twice')", "23000", "23000"},
      {"SELECT No_ FROM Nowhere", "S0002", "42S02"},
      {"DROP TABLE Nowhere", "S0002", "42S02"},
      {"CREATE TABLE Customer (Code S32)", "S0001", "42S01"},
      {"SELECT Nothing FROM Customer", "S0022", "42S22"},
      {"SELECT No_ FROM", "37000", "42000"},
  };
  DmConn c;
  char wrong[1024];
  size_t i;
  if (argc < 2 || !dm_connect(&c, argv[1])) return dm_finish() | 1;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    expect_state(&c, cases[i].sql, cases[i].odbc2);
  dm_disconnect(&c);

  /* An ODBC 3 application gets the manager's mapping of the same states. */
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c.env);
  SQLSetEnvAttr(c.env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLAllocHandle(SQL_HANDLE_DBC, c.env, &c.dbc);
  DM_OK(SQL_HANDLE_DBC, c.dbc,
        SQLDriverConnect(c.dbc, NULL, (SQLCHAR*)argv[1], SQL_NTS, NULL, 0, NULL,
                         SQL_DRIVER_NOPROMPT));
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    expect_state(&c, cases[i].sql, cases[i].odbc3);
  dm_disconnect(&c);

  /* A later PWD replaces the given one. */
  snprintf(wrong, sizeof wrong, "%s;PWD=not-the-password", argv[1]);
  expect_connect_state(wrong, "28000");
  return dm_finish();
}
