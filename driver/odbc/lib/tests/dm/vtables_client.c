/* The virtual tables through the driver manager: each table the directory
 * lists answers a count; the field table lists the Customer table's fields
 * and a field written to it appears among the table's columns and goes
 * again. */
#include "dm_client.h"

/* The single integer a query answers, -1 when it fails. */
static SQLINTEGER dm_number(DmConn* c, const char* sql) {
  SQLHSTMT st;
  SQLINTEGER value = -1;
  SQLLEN ind = 0;
  SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &st);
  if (!SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS)) ||
      !SQL_SUCCEEDED(SQLBindCol(st, 1, SQL_C_SLONG, &value, 0, &ind)) ||
      !SQL_SUCCEEDED(SQLFetch(st))) {
    fprintf(stderr, "  %s:\n", sql);
    dm_print_diag(SQL_HANDLE_STMT, st);
    value = -1;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return value;
}

/* The columns SQLColumns gives for the table. */
static int dm_columns(DmConn* c, const char* table) {
  SQLHSTMT st;
  int n = 0;
  SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &st);
  DM_OK(SQL_HANDLE_STMT, st, SQLColumns(st, NULL, 0, NULL, 0, (SQLCHAR*)table, SQL_NTS, NULL, 0));
  while (SQL_SUCCEEDED(SQLFetch(st))) n++;
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return n;
}

int main(int argc, char** argv) {
  static const char* const tables[] = {"Virtual_Table",     "Field",         "All_Objects",
                                       "Table_Information", "Drive",         "File",
                                       "Performance",       "Added_Rows",    "Server_Table_9",
                                       "Server_Table_10",   "Record_Source", "Object"};
  char sql[256];
  DmConn c;
  SQLINTEGER customer, fields;
  int columns;
  size_t i;
  if (argc < 2 || !dm_connect(&c, argv[1])) return dm_finish() | 1;
  for (i = 0; i < sizeof tables / sizeof tables[0]; i++) {
    snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s", tables[i]);
    DM_CHECK(dm_number(&c, sql) >= 0);
  }
  DM_CHECK(dm_number(&c, "SELECT COUNT(*) FROM Performance") == 4);
  customer = dm_number(&c, "SELECT Object_ID FROM All_Objects WHERE Object_Name = 'Customer'");
  DM_CHECK(customer > 0);
  snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM Field WHERE Table_No_ = %d", (int)customer);
  fields = dm_number(&c, sql);
  columns = dm_columns(&c, "Customer");
  DM_CHECK(fields >= columns && columns > 0);

  snprintf(sql, sizeof sql,
           "INSERT INTO Field (Table_No_, No_, Field_Name, Type, Len, Enabled) "
           "VALUES (%d, 95, 'Extra', 'Integer', 0, 1)",
           (int)customer);
  DM_CHECK(SQL_SUCCEEDED(dm_exec(&c, sql)));
  DM_CHECK(dm_columns(&c, "Customer") == columns + 1);
  snprintf(sql, sizeof sql, "DELETE FROM Field WHERE Table_No_ = %d AND No_ = 95", (int)customer);
  DM_CHECK(SQL_SUCCEEDED(dm_exec(&c, sql)));
  DM_CHECK(dm_columns(&c, "Customer") == columns);
  dm_disconnect(&c);
  return dm_finish();
}
