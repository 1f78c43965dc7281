/* The packets of a connect to the first row as a C application makes it:
 * allocate, SQLDriverConnect, a lookup by key fetched, the engine's count of
 * the session's packets read from the sessions table (Server_Table_9,
 * "Requests"), disconnect and free. Every connect of the process takes the
 * same number, within a bound, locally and through the server; a refused
 * password between two of them changes neither the refusal nor the count of
 * the next connect. */
#include "dm_client.h"

/* Packets to the lookup's row and the query of the sessions table (the
 * walk over the tables to each name included); 78 before the connect asked
 * for fewer. */
enum { MAX_PACKETS = 56, CONNECTS = 3 };

/* One connect to the first row and its packets, -1 when it failed. */
static long connect_to_first_row(const char* connection_string) {
  DmConn c;
  SQLHSTMT st;
  SQLINTEGER requests = 0, mine = 0;
  SQLLEN ind = 0, ind2 = 0;
  char no[32] = "";
  long own = -1;
  if (!dm_connect(&c, connection_string)) return -1;
  SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &st);
  DM_OK(SQL_HANDLE_STMT, st,
        SQLExecDirect(st, (SQLCHAR*)"SELECT No_ FROM Customer WHERE No_ = 'C00001'", SQL_NTS));
  DM_OK(SQL_HANDLE_STMT, st, SQLBindCol(st, 1, SQL_C_CHAR, no, sizeof no, &ind));
  DM_OK(SQL_HANDLE_STMT, st, SQLFetch(st));
  DM_CHECK(strcmp(no, "C00001") == 0);
  SQLFreeStmt(st, SQL_CLOSE);
  SQLFreeStmt(st, SQL_UNBIND);
  DM_OK(SQL_HANDLE_STMT, st,
        SQLExecDirect(st, (SQLCHAR*)"SELECT Requests, My_Session FROM Server_Table_9", SQL_NTS));
  SQLBindCol(st, 1, SQL_C_SLONG, &requests, 0, &ind);
  SQLBindCol(st, 2, SQL_C_SLONG, &mine, 0, &ind2);
  while (SQL_SUCCEEDED(SQLFetch(st)))
    if (mine) own = requests;
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  dm_disconnect(&c);
  return own;
}

int main(int argc, char** argv) {
  long first = -1;
  int i;
  char wrong[2048];
  DmConn refused;
  if (argc < 2 || strlen(argv[1]) + 16 > sizeof wrong) return dm_finish() | 1;
  for (i = 0; i < CONNECTS; ++i) {
    const long packets = connect_to_first_row(argv[1]);
    if (i == 0) {
      first = packets;
      fprintf(stderr, "packets to the first row: %ld\n", packets);
      DM_CHECK(packets > 0 && packets <= MAX_PACKETS);
    } else {
      DM_CHECK(packets == first);
    }
    if (i == 1) {
      /* The last PWD= of the string is the one the driver takes. */
      snprintf(wrong, sizeof wrong, "%s;PWD=wrong-pw", argv[1]);
      SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &refused.env);
      SQLSetEnvAttr(refused.env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC2, 0);
      SQLAllocHandle(SQL_HANDLE_DBC, refused.env, &refused.dbc);
      DM_CHECK(!SQL_SUCCEEDED(SQLDriverConnect(refused.dbc, NULL, (SQLCHAR*)wrong, SQL_NTS, NULL, 0,
                                               NULL, SQL_DRIVER_NOPROMPT)));
      DM_CHECK(strcmp(dm_state(SQL_HANDLE_DBC, refused.dbc), "28000") == 0);
      SQLFreeHandle(SQL_HANDLE_DBC, refused.dbc);
      SQLFreeHandle(SQL_HANDLE_ENV, refused.env);
    }
  }
  return dm_finish();
}
