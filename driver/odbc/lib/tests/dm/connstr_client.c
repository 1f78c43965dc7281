/* Output connection strings connect again: the one of a DSN string and of a
 * DRIVER string made from it. A connection string may not name the program
 * folder: PPath gets a clear error. */
#include "dm_client.h"

#define DM_DRIVER_NAME "VELDR" /* the driver's entry in the test's odbcinst.ini */

/* Connects with IN, copies the output string to OUT (SIZE bytes) and runs a
 * query on the connection; 1 when all of it worked. */
static int connect_and_query(const char* in, char* out, SQLSMALLINT size) {
  DmConn c;
  SQLHSTMT st;
  SQLSMALLINT len = 0;
  SQLRETURN rc;
  int ok = 0;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c.env);
  SQLSetEnvAttr(c.env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC2, 0);
  SQLAllocHandle(SQL_HANDLE_DBC, c.env, &c.dbc);
  rc = SQLDriverConnect(c.dbc, NULL, (SQLCHAR*)in, SQL_NTS, (SQLCHAR*)out, size, &len,
                        SQL_DRIVER_NOPROMPT);
  if (rc != SQL_SUCCESS) {
    fprintf(stderr, "connect with \"%s\" returned %d\n", in, (int)rc);
    dm_print_diag(SQL_HANDLE_DBC, c.dbc);
    ++dm_failures;
    out[0] = 0;
  } else {
    DM_CHECK(len == (SQLSMALLINT)strlen(out));
    SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &st);
    rc = SQLExecDirect(st, (SQLCHAR*)"SELECT COUNT(*) FROM Customer", SQL_NTS);
    DM_OK(SQL_HANDLE_STMT, st, rc);
    ok = SQL_SUCCEEDED(rc);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    SQLDisconnect(c.dbc);
  }
  SQLFreeHandle(SQL_HANDLE_DBC, c.dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, c.env);
  return ok;
}

/* The output string of IN must connect again and come back the same. */
static void round_trip(const char* what, const char* in, char* out, SQLSMALLINT size) {
  char again[1024];
  if (!connect_and_query(in, out, size)) return;
  if (!connect_and_query(out, again, sizeof again))
    fprintf(stderr, "  (%s: the output string \"%s\" does not connect)\n", what, out);
  else if (strcmp(again, out) != 0)
    fprintf(stderr, "%s: \"%s\" became \"%s\"\n", what, out, again), ++dm_failures;
}

/* TEXT without its entry "KEY=...;" (the first one). */
static void drop_entry(char* text, const char* key) {
  char* at = strstr(text, key);
  char* end;
  if (!at) return;
  end = strchr(at, ';');
  memmove(at, end ? end + 1 : at + strlen(at), strlen(end ? end + 1 : at + strlen(at)) + 1);
}

int main(int argc, char** argv) {
  char from_dsn[1024], from_driver[1024], in[1024];
  if (argc < 2) return 1;

  round_trip("DSN", argv[1], from_dsn, sizeof from_dsn);
  DM_CHECK(strstr(from_dsn, "Database=") != NULL);
  DM_CHECK(strstr(from_dsn, "PPath=") == NULL);

  /* The same settings with the driver named in place of the data source. */
  snprintf(in, sizeof in, "DRIVER=" DM_DRIVER_NAME ";%s", from_dsn);
  drop_entry(in, "DSN=");
  round_trip("DRIVER", in, from_driver, sizeof from_driver);
  DM_CHECK(strncmp(from_driver, "DRIVER=" DM_DRIVER_NAME ";", 7 + strlen(DM_DRIVER_NAME) + 1) == 0);
  DM_CHECK(strstr(from_driver, "DSN=") == NULL);

  /* PPath in a connection string, whatever else it says. */
  {
    const char* tails[] = {";PPath=/tmp", ";ProgramPath=/tmp", ";ppath="};
    size_t i;
    for (i = 0; i < sizeof tails / sizeof tails[0]; ++i) {
      DmConn c;
      SQLCHAR state[6] = "", text[1024] = "";
      SQLINTEGER native = 0;
      SQLSMALLINT len = 0;
      SQLRETURN rc;
      snprintf(in, sizeof in, "%s%s", argv[1], tails[i]);
      SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &c.env);
      SQLSetEnvAttr(c.env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC2, 0);
      SQLAllocHandle(SQL_HANDLE_DBC, c.env, &c.dbc);
      rc = SQLDriverConnect(c.dbc, NULL, (SQLCHAR*)in, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT);
      SQLGetDiagRec(SQL_HANDLE_DBC, c.dbc, 1, state, &native, text, sizeof text, &len);
      if (rc != SQL_ERROR || strstr((char*)text, "PPath") == NULL) {
        fprintf(stderr, "%s: returned %d, [%s] %s\n", tails[i], (int)rc, state, text);
        ++dm_failures;
      }
      if (SQL_SUCCEEDED(rc)) SQLDisconnect(c.dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, c.dbc);
      SQLFreeHandle(SQL_HANDLE_ENV, c.env);
    }
  }
  return dm_finish();
}
