/* SQLDriverConnect with a window handle in every completion mode, without a
 * display to show a window on: nothing is shown, every mode connects from
 * the data source as NOPROMPT does, and an incomplete data source fails
 * instead of waiting for a user. */
#include <stdlib.h>

#include "dm_client.h"

int main(int argc, char** argv) {
  static const SQLUSMALLINT modes[] = {SQL_DRIVER_NOPROMPT, SQL_DRIVER_COMPLETE, SQL_DRIVER_PROMPT,
                                       SQL_DRIVER_COMPLETE_REQUIRED};
  SQLHENV env;
  SQLHDBC dbc;
  SQLCHAR out[1024];
  SQLSMALLINT out_len;
  size_t i;
  if (argc < 2) return 1;
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC2, 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  for (i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
    SQLRETURN rc = SQLDriverConnect(dbc, (SQLHWND)1, (SQLCHAR*)argv[1], SQL_NTS, out, sizeof out,
                                    &out_len, modes[i]);
    DM_OK(SQL_HANDLE_DBC, dbc, rc);
    if (SQL_SUCCEEDED(rc)) {
      DM_CHECK(strstr((char*)out, "SERVER=N;") != NULL);
      DM_OK(SQL_HANDLE_DBC, dbc, SQLDisconnect(dbc));
    }
  }
  /* A data source whose database is missing: refused, not prompted for. */
  for (i = 1; i < sizeof modes / sizeof modes[0]; ++i) {
    char in[1200];
    snprintf(in, sizeof in, "%s;Database=/nonexistent/none.vdb;CSF=No", argv[1]);
    DM_CHECK(SQLDriverConnect(dbc, (SQLHWND)1, (SQLCHAR*)in, SQL_NTS, out, sizeof out, &out_len,
                              modes[i]) == SQL_ERROR);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return dm_finish();
}
