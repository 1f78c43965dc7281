/* The request packets of one statement as an application runs it: the
 * engine counts the packets of each session (the sessions table
 * Server_Table_9, "Requests"), and each statement's own share is the count's
 * growth less that of the query of the sessions table itself. A point lookup
 * by the whole primary key (prepared, a bound parameter, fetched to its end
 * and closed, as the benchmark runs it) takes one packet, locally and through
 * the server; a key range, an INSERT and an UPDATE by key take no more than
 * they need. The rows each statement reads and writes are checked beside. */
#include "dm_client.h"

enum { ROWS = 300, LOOKUPS = 25 };

/* The packets the engine counted for this connection's session. */
static long own_requests(DmConn* c) {
  SQLHSTMT st;
  SQLINTEGER requests = 0, mine = 0;
  SQLLEN ind1 = 0, ind2 = 0;
  long own = -1;
  int sessions = 0;
  SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &st);
  DM_OK(SQL_HANDLE_STMT, st,
        SQLExecDirect(st, (SQLCHAR*)"SELECT Requests, My_Session FROM Server_Table_9", SQL_NTS));
  SQLBindCol(st, 1, SQL_C_SLONG, &requests, 0, &ind1);
  SQLBindCol(st, 2, SQL_C_SLONG, &mine, 0, &ind2);
  while (SQL_SUCCEEDED(SQLFetch(st)))
    if (mine) {
      own = requests;
      ++sessions;
    }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  DM_CHECK(sessions == 1);
  return own;
}

/* The packets the query of the sessions table takes by itself, once its
 * table is known to the connection. */
static long reading_cost(DmConn* c) {
  long a, b, d;
  own_requests(c);
  a = own_requests(c);
  b = own_requests(c);
  d = own_requests(c);
  DM_CHECK(b - a == d - b);
  return b - a;
}

/* A prepared SELECT by the whole primary key, executed once per key with its
 * rows fetched to the end and its cursor closed; the rows in all. */
static long lookups(DmConn* c, SQLINTEGER first, int n) {
  SQLHSTMT st;
  SQLINTEGER key = 0, no = 0;
  SQLLEN zero = 0, ind = 0, name_ind = 0;
  char name[64];
  long rows = 0;
  int i;
  SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &st);
  DM_OK(SQL_HANDLE_STMT, st,
        SQLPrepare(st, (SQLCHAR*)"SELECT No, Name, City, Amount FROM Probe WHERE No = ?", SQL_NTS));
  SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &key, 0, &zero);
  SQLBindCol(st, 1, SQL_C_SLONG, &no, 0, &ind);
  SQLBindCol(st, 2, SQL_C_CHAR, name, sizeof name, &name_ind);
  for (i = 0; i < n; ++i) {
    key = first + i * 7;
    DM_OK(SQL_HANDLE_STMT, st, SQLExecute(st));
    while (SQL_SUCCEEDED(SQLFetch(st))) {
      char want[64];
      snprintf(want, sizeof want, "name %d", (int)key);
      DM_CHECK(no == key && strcmp(name, want) == 0);
      ++rows;
    }
    SQLFreeStmt(st, SQL_CLOSE);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return rows;
}

static long count_rows(DmConn* c, const char* sql) {
  SQLHSTMT st;
  long rows = 0;
  SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &st);
  DM_OK(SQL_HANDLE_STMT, st, SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS));
  while (SQL_SUCCEEDED(SQLFetch(st))) ++rows;
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return rows;
}

/* Runs SQL and answers the packets it took (the reading's own cost less). */
static long packets_of(DmConn* c, long cost, const char* sql, long* rows) {
  const long before = own_requests(c);
  long n = 0;
  if (rows)
    *rows = count_rows(c, sql);
  else
    DM_CHECK(SQL_SUCCEEDED(dm_exec(c, sql)));
  n = own_requests(c) - before - cost;
  printf("  %3ld packets: %s\n", n, sql);
  return n;
}

/* What the statement kinds take: the most each may take, checked. */
static void check_statements(DmConn* c, long cost) {
  char sql[256];
  long before, n, rows = 0;
  int i;

  /* The lookup's first execution may read what the connection has not read
   * yet; every later one is one packet. */
  lookups(c, 1, 1);
  before = own_requests(c);
  DM_CHECK(lookups(c, 3, LOOKUPS) == LOOKUPS);
  n = own_requests(c) - before - cost;
  printf("  %3ld packets: %d point lookups\n", n, LOOKUPS);
  DM_CHECK(n == LOOKUPS);
  /* A key that no row has: one packet too, and no row. */
  before = own_requests(c);
  DM_CHECK(lookups(c, ROWS + 10, 1) == 0);
  DM_CHECK(own_requests(c) - before - cost == 1);

  for (i = 0; i < 2; ++i) {
    snprintf(sql, sizeof sql, "SELECT No, Name FROM Probe WHERE No >= %d AND No < %d", 100 + 20 * i,
             110 + 20 * i);
    n = packets_of(c, cost, sql, &rows);
    DM_CHECK(rows == 10);
    DM_CHECK(n <= 4);
  }
  for (i = 0; i < 2; ++i) {
    snprintf(sql, sizeof sql,
             "INSERT INTO Probe (No, Name, City, Amount) VALUES (%d, 'name %d', 'Oslo', 1)",
             ROWS + 100 + i, ROWS + 100 + i);
    DM_CHECK(packets_of(c, cost, sql, NULL) <= 2);
  }
  for (i = 0; i < 2; ++i) {
    snprintf(sql, sizeof sql, "UPDATE Probe SET Amount = %d WHERE No = %d", 7 + i, 10 + i);
    DM_CHECK(packets_of(c, cost, sql, NULL) <= 4);
  }
  /* A key changed by key, and rows changed by another field. */
  DM_CHECK(SQL_SUCCEEDED(dm_exec(c, "UPDATE Probe SET No = 500 WHERE No = 12")));
  DM_CHECK(SQL_SUCCEEDED(dm_exec(c, "UPDATE Probe SET Amount = 9 WHERE City = 'Oslo' AND No < 4")));
  /* What the writes did is what a reader finds. */
  DM_CHECK(count_rows(c, "SELECT No FROM Probe WHERE No > 300") == 3);
  DM_CHECK(count_rows(c, "SELECT No FROM Probe WHERE No = 12") == 0);
  DM_CHECK(count_rows(c, "SELECT No FROM Probe WHERE No = 500 AND Name = 'name 12'") == 1);
  DM_CHECK(count_rows(c, "SELECT No FROM Probe WHERE Amount = 9") == 3);
  DM_CHECK(count_rows(c, "SELECT No FROM Probe WHERE Amount = 7 AND No = 10") == 1);
  DM_CHECK(count_rows(c, "SELECT No FROM Probe WHERE Amount = 8 AND No = 11") == 1);
}

int main(int argc, char** argv) {
  DmConn c;
  SQLHSTMT st;
  SQLINTEGER no = 0;
  SQLLEN zero = 0;
  char name[32];
  SQLLEN name_ind = SQL_NTS;
  long cost;
  if (argc < 2 || !dm_connect(&c, argv[1])) return dm_finish() | 1;
  DM_OK(SQL_HANDLE_DBC, c.dbc,
        dm_exec(&c,
                "CREATE TABLE Probe (No S32, Name STRING(30), City STRING(30), Amount "
                "BCD(15,2))"));
  SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &st);
  DM_OK(SQL_HANDLE_STMT, st,
        SQLPrepare(st,
                   (SQLCHAR*)"INSERT INTO Probe (No, Name, City, Amount) VALUES (?, ?, 'Oslo', 2)",
                   SQL_NTS));
  SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &no, 0, &zero);
  SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 30, 0, name, sizeof name,
                   &name_ind);
  for (no = 1; no <= ROWS; ++no) {
    snprintf(name, sizeof name, "name %d", (int)no);
    DM_OK(SQL_HANDLE_STMT, st, SQLExecute(st));
  }
  SQLFreeHandle(SQL_HANDLE_STMT, st);

  cost = reading_cost(&c);
  printf("  %3ld packets: the query of the sessions table\n", cost);
  check_statements(&c, cost);
  dm_disconnect(&c);
  return dm_finish();
}
