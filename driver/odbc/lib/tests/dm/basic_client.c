/* The plain road through the driver manager: connect with the connection
 * string, a query read with bound columns and with SQLGetData, disconnect. */
#include "dm_client.h"

int main(int argc, char** argv) {
  DmConn c;
  SQLHSTMT st;
  SQLINTEGER count = -1;
  SQLLEN ind = 0;
  char no[32];
  if (argc < 2 || !dm_connect(&c, argv[1])) return dm_finish() | 1;
  SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &st);
  DM_OK(SQL_HANDLE_STMT, st, SQLExecDirect(st, (SQLCHAR*)"SELECT COUNT(*) FROM Customer", SQL_NTS));
  DM_OK(SQL_HANDLE_STMT, st, SQLBindCol(st, 1, SQL_C_SLONG, &count, 0, &ind));
  DM_OK(SQL_HANDLE_STMT, st, SQLFetch(st));
  DM_CHECK(count > 0 && ind == sizeof count);
  DM_CHECK(SQLFetch(st) == SQL_NO_DATA);
  SQLFreeStmt(st, SQL_CLOSE);
  SQLFreeStmt(st, SQL_UNBIND);
  DM_OK(SQL_HANDLE_STMT, st,
        SQLExecDirect(st, (SQLCHAR*)"SELECT No_ FROM Customer WHERE No_ = 'C00001'", SQL_NTS));
  DM_OK(SQL_HANDLE_STMT, st, SQLFetch(st));
  DM_OK(SQL_HANDLE_STMT, st, SQLGetData(st, 1, SQL_C_CHAR, no, sizeof no, &ind));
  DM_CHECK(strcmp(no, "C00001") == 0 && ind == 6);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  dm_disconnect(&c);
  return dm_finish();
}
