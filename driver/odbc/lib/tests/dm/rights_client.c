/* A user with read rights only, made through SQL by a member of SUPER and
 * then connected as such: reads the customers, writes none, and reads the
 * other users' passwords empty where a server checks the rights (locally the
 * process is the user and reads what the file holds). */
#include "dm_client.h"

/* 1 when the data source reaches a server (its NType is tcp). */
static int through_server(void) {
  const char* ini = getenv("ODBCINI");
  char line[512];
  int server = 0;
  FILE* f = ini ? fopen(ini, "r") : NULL;
  if (!f) return 0;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "NType = tcp", 11) == 0) server = 1;
  fclose(f);
  return server;
}

/* The text of the first column of the first row of SQL ("?" when none). */
static void first_text(DmConn* c, const char* sql, char* out, SQLLEN size) {
  SQLHSTMT st;
  SQLLEN ind = 0;
  strcpy(out, "?");
  SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &st);
  DM_OK(SQL_HANDLE_STMT, st, SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS));
  DM_OK(SQL_HANDLE_STMT, st, SQLFetch(st));
  DM_OK(SQL_HANDLE_STMT, st, SQLGetData(st, 1, SQL_C_CHAR, out, size, &ind));
  if (ind == SQL_NULL_DATA) out[0] = 0;
  SQLFreeHandle(SQL_HANDLE_STMT, st);
}

int main(int argc, char** argv) {
  static const char* setup[] = {
      "INSERT INTO User_ (User_ID, Password) VALUES ('CLARA', 'clara-pw')",
      "INSERT INTO User_Role (Role_ID) VALUES ('VIEWER')",
      "INSERT INTO Member_Of (User_ID, Role_ID) VALUES ('CLARA', 'VIEWER')",
      "INSERT INTO Permission (Role_ID, Object_Type, Object_ID, Read_Permission) "
      "VALUES ('VIEWER', 'Table Data', 0, 'Yes')",
      /* the driver's own system object, which every user of it must run */
      "INSERT INTO Permission (Role_ID, Object_Type, Object_ID, Execute_Permission) "
      "VALUES ('VIEWER', 'System', 9130, 'Yes')",
  };
  DmConn c;
  char as_clara[256], text[64];
  const char* end;
  size_t i;
  if (argc < 2 || !dm_connect(&c, argv[1])) return dm_finish() | 1;
  for (i = 0; i < sizeof setup / sizeof *setup; ++i) DM_CHECK(SQL_SUCCEEDED(dm_exec(&c, setup[i])));
  first_text(&c, "SELECT Password FROM User_ WHERE User_ID = 'CLARA'", text, sizeof text);
  DM_CHECK(text[0] == '~');
  dm_disconnect(&c);

  /* The same data source as CLARA. */
  end = strchr(argv[1], ';');
  snprintf(as_clara, sizeof as_clara, "%.*s;UID=CLARA;PWD=clara-pw",
           (int)(end ? end - argv[1] : (long)strlen(argv[1])), argv[1]);
  if (!dm_connect(&c, as_clara)) return dm_finish() | 1;
  first_text(&c, "SELECT COUNT(*) FROM Customer", text, sizeof text);
  DM_CHECK(atoi(text) > 0);
  DM_CHECK(!SQL_SUCCEEDED(dm_exec(&c, "INSERT INTO Customer (No_, Name) VALUES ('Z-CLARA', 'x')")));
  DM_CHECK(!SQL_SUCCEEDED(dm_exec(&c, "DELETE FROM Customer WHERE No_ = 'C00001'")));
  first_text(&c, "SELECT Password FROM User_ WHERE User_ID = 'ANNA'", text, sizeof text);
  if (through_server())
    DM_CHECK(text[0] == 0);
  else
    DM_CHECK(text[0] == '~');
  first_text(&c, "SELECT Password FROM User_ WHERE User_ID = 'CLARA'", text, sizeof text);
  DM_CHECK(text[0] == '~'); /* the user's own */
  dm_disconnect(&c);
  return dm_finish();
}
