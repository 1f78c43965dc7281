/* Raw calls a client makes to learn what the driver can do, through the
 * driver manager: information types the driver does not know (later ODBC
 * versions' among them) are out of range, there are no transactions (manual
 * commit is refused, autocommit stays on), and SQLTransact in autocommit has
 * nothing to undo: a change stays committed after a rollback. */
#include "dm_client.h"

/* SQLGetInfo of TYPE must fail with "information type out of range". */
static void expect_out_of_range(DmConn* c, SQLUSMALLINT type) {
  char value[256];
  SQLSMALLINT length = 0;
  const SQLRETURN rc = SQLGetInfo(c->dbc, type, value, sizeof value, &length);
  const char* state = dm_state(SQL_HANDLE_DBC, c->dbc);
  if (rc != SQL_ERROR || (strcmp(state, "S1096") != 0 && strcmp(state, "HY096") != 0)) {
    fprintf(stderr, "SQLGetInfo(%u): rc %d, state '%s'\n", (unsigned)type, (int)rc, state);
    ++dm_failures;
  }
}

/* The number of rows of table Txn_Check. */
static SQLINTEGER count_rows(DmConn* c) {
  SQLHSTMT st;
  SQLINTEGER count = -1;
  SQLLEN ind = 0;
  SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &st);
  DM_OK(SQL_HANDLE_STMT, st,
        SQLExecDirect(st, (SQLCHAR*)"SELECT COUNT(*) FROM Txn_Check", SQL_NTS));
  DM_OK(SQL_HANDLE_STMT, st, SQLFetch(st));
  DM_OK(SQL_HANDLE_STMT, st, SQLGetData(st, 1, SQL_C_SLONG, &count, 0, &ind));
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return count;
}

int main(int argc, char** argv) {
  DmConn c;
  SQLUSMALLINT capable = 99;
  SQLSMALLINT length = 0;
  SQLUINTEGER mode = 99;
  SQLRETURN rc;
  if (argc < 2 || !dm_connect(&c, argv[1])) return dm_finish() | 1;

  /* 153 and 10003 are asked by ODBC 3 clients and managers; 200 and 1005
   * are no type at all. */
  expect_out_of_range(&c, 153);
  expect_out_of_range(&c, 10003);
  expect_out_of_range(&c, 200);
  expect_out_of_range(&c, 1005);
  /* The connection still answers after them. */
  DM_OK(SQL_HANDLE_DBC, c.dbc,
        SQLGetInfo(c.dbc, SQL_TXN_CAPABLE, &capable, sizeof capable, &length));
  DM_CHECK(capable == SQL_TC_NONE && length == sizeof capable);

  /* Manual commit is refused as "driver not capable"; autocommit stays on. */
  rc = SQLSetConnectOption(c.dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  DM_CHECK(rc == SQL_ERROR);
  DM_CHECK(strcmp(dm_state(SQL_HANDLE_DBC, c.dbc), "S1C00") == 0 ||
           strcmp(dm_state(SQL_HANDLE_DBC, c.dbc), "HYC00") == 0);
  DM_OK(SQL_HANDLE_DBC, c.dbc, SQLGetConnectOption(c.dbc, SQL_AUTOCOMMIT, &mode));
  DM_CHECK(mode == SQL_AUTOCOMMIT_ON);
  DM_OK(SQL_HANDLE_DBC, c.dbc, SQLSetConnectOption(c.dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON));

  /* In autocommit every statement is committed as it ends: a rollback has
   * no transaction to undo and succeeds, for the connection as for the
   * environment, and the row stays. */
  dm_exec(&c, "DROP TABLE Txn_Check");
  DM_CHECK(SQL_SUCCEEDED(dm_exec(&c, "CREATE TABLE Txn_Check (K S32, T STRING(10))")));
  DM_CHECK(SQL_SUCCEEDED(dm_exec(&c, "INSERT INTO Txn_Check (K, T) VALUES (1, 'kept')")));
  DM_OK(SQL_HANDLE_DBC, c.dbc, SQLTransact(SQL_NULL_HENV, c.dbc, SQL_ROLLBACK));
  DM_OK(SQL_HANDLE_ENV, c.env, SQLTransact(c.env, SQL_NULL_HDBC, SQL_ROLLBACK));
  DM_CHECK(count_rows(&c) == 1);
  DM_OK(SQL_HANDLE_DBC, c.dbc, SQLTransact(SQL_NULL_HENV, c.dbc, SQL_COMMIT));
  DM_CHECK(count_rows(&c) == 1);
  /* An operation that is neither commit nor rollback is refused. */
  DM_CHECK(SQLTransact(SQL_NULL_HENV, c.dbc, 7) == SQL_ERROR);
  DM_CHECK(SQL_SUCCEEDED(dm_exec(&c, "DROP TABLE Txn_Check")));

  dm_disconnect(&c);
  return dm_finish();
}
