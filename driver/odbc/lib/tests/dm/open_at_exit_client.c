/* A program that returns from main with its connection still open and a
 * statement in the middle of its result: the driver's exit handler and the
 * libraries' static destructors meet at the end of the process, which must
 * still end cleanly with exit code 0 (under the sanitizers too). */
#include "dm_client.h"

int main(int argc, char** argv) {
  DmConn c;
  SQLHSTMT st;
  SQLHSTMT idle;
  char no[32];
  SQLLEN ind = 0;
  if (argc < 2 || !dm_connect(&c, argv[1])) return dm_finish() | 1;
  SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &st);
  SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &idle);
  DM_OK(SQL_HANDLE_STMT, st,
        SQLExecDirect(st, (SQLCHAR*)"SELECT No_ FROM Customer ORDER BY No_", SQL_NTS));
  DM_OK(SQL_HANDLE_STMT, st, SQLFetch(st));
  DM_OK(SQL_HANDLE_STMT, st, SQLGetData(st, 1, SQL_C_CHAR, no, sizeof no, &ind));
  DM_CHECK(ind > 0);
  /* No SQLFreeStmt, SQLDisconnect or SQLFreeHandle: main returns. */
  return dm_finish();
}
