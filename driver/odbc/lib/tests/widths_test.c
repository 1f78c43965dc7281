/* widths_test.c: every SQLLEN and SQLULEN output of the exports is written
 * whole. veldr.so is loaded straight (as a driver manager loads it) and
 * connected to a database made by the database tool; each output is filled
 * with a canary first, so a value written in 16 or 32 bits of a 64-bit field
 * shows as a wrong number.
 *
 *   widths_test DSN USER PASSWORD     (ODBCINI names the data source's file) */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <sql.h>
#include <sqlext.h>

/* Set by CHECK and Need and never cleared; it is also the program's exit code. */
static int failed = 0;

/* A failed check is reported and the run goes on, so one run can show several wrong outputs. The
   do/while makes the macro a single statement. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failed = 1;                                                              \
    }                                                                          \
  } while (0)

/* Fills each byte, so it takes the variable itself and not a pointer to it. If 50 were written in
   only 32 bits on a little-endian machine, a 64-bit field would read 0x5a5a5a5a00000032 and not
   50. */
#define CANARY(x) memset(&(x), 0x5a, sizeof(x))

static void* lib;
/* Looks a function up in lib, which must be loaded first. A missing one is only noted, so that a
   single run names all that are missing; main stops before calling any of them. */
static void* Need(const char* name) {
  void* f = dlsym(lib, name);
  if (f == NULL) {
    fprintf(stderr, "missing export %s\n", name);
    failed = 1;
  }
  return f;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: widths_test DSN USER PASSWORD\n");
    return 2;
  }
  /* Loaded first and with RTLD_GLOBAL, so that its symbols are there to be found when veldr.so is
     bound. A failure here ends the run at the test of failed below. */
  void* installer = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_GLOBAL);
  CHECK(installer != NULL);
  /* RTLD_NOW resolves the functions at loading, so an unresolved one fails here and not in the
     middle of a call. RTLD_LOCAL keeps the driver's names out of the global scope; they are
     reached through dlsym. */
  lib = dlopen(VELDR_OUT_DIR "/veldr.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  /* The types of these pointers are written by hand and dlsym cannot check them. They must match
     the exports, above all where SQLLEN or SQLULEN stands beside the narrower SQLINTEGER and
     SQLSMALLINT. */
  SQLRETURN (*alloc_env)(SQLHENV*) = Need("SQLAllocEnv");
  SQLRETURN (*alloc_connect)(SQLHENV, SQLHDBC*) = Need("SQLAllocConnect");
  SQLRETURN (*connect)
  (SQLHDBC, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT) =
      Need("SQLConnect");
  SQLRETURN (*alloc_stmt)(SQLHDBC, SQLHSTMT*) = Need("SQLAllocStmt");
  SQLRETURN (*exec_direct)(SQLHSTMT, SQLCHAR*, SQLINTEGER) = Need("SQLExecDirect");
  SQLRETURN (*prepare)(SQLHSTMT, SQLCHAR*, SQLINTEGER) = Need("SQLPrepare");
  SQLRETURN (*execute)(SQLHSTMT) = Need("SQLExecute");
  SQLRETURN (*describe)
  (SQLHSTMT, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLSMALLINT*, SQLULEN*,
   SQLSMALLINT*, SQLSMALLINT*) = Need("SQLDescribeCol");
  SQLRETURN (*col_attributes)
  (SQLHSTMT, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*, SQLLEN*) =
      Need("SQLColAttributes");
  SQLRETURN (*bind_col)
  (SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) = Need("SQLBindCol");
  SQLRETURN (*fetch)(SQLHSTMT) = Need("SQLFetch");
  SQLRETURN (*get_data)
  (SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) = Need("SQLGetData");
  SQLRETURN (*row_count)(SQLHSTMT, SQLLEN*) = Need("SQLRowCount");
  SQLRETURN (*free_stmt)(SQLHSTMT, SQLUSMALLINT) = Need("SQLFreeStmt");
  SQLRETURN (*set_stmt_option)(SQLHSTMT, SQLUSMALLINT, SQLULEN) = Need("SQLSetStmtOption");
  SQLRETURN (*get_stmt_option)(SQLHSTMT, SQLUSMALLINT, SQLPOINTER) = Need("SQLGetStmtOption");
  SQLRETURN (*bind_parameter)
  (SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN, SQLSMALLINT, SQLPOINTER,
   SQLLEN, SQLLEN*) = Need("SQLBindParameter");
  SQLRETURN (*param_data)(SQLHSTMT, SQLPOINTER*) = Need("SQLParamData");
  SQLRETURN (*put_data)(SQLHSTMT, SQLPOINTER, SQLLEN) = Need("SQLPutData");
  SQLRETURN (*disconnect)(SQLHDBC) = Need("SQLDisconnect");
  SQLRETURN (*free_connect)(SQLHDBC) = Need("SQLFreeConnect");
  SQLRETURN (*free_env)(SQLHENV) = Need("SQLFreeEnv");
  /* Nothing has been called so far; going on could mean a call through a null pointer. */
  if (failed) return 1;

  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT stmt;
  CHECK(alloc_env(&env) == SQL_SUCCESS);
  CHECK(alloc_connect(env, &dbc) == SQL_SUCCESS);
  /* Unlike a failed CHECK this ends the run, as the rest needs the connection. */
  if (connect(dbc, (SQLCHAR*)argv[1], SQL_NTS, (SQLCHAR*)argv[2], SQL_NTS, (SQLCHAR*)argv[3],
              SQL_NTS) != SQL_SUCCESS) {
    fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  CHECK(alloc_stmt(dbc, &stmt) == SQL_SUCCESS);

  /* A result: described, bound, fetched and read. */
  CHECK(exec_direct(stmt,
                    (SQLCHAR*)"SELECT No_, Name, Credit_Limit FROM Customer WHERE No_ = "
                              "'C00001'",
                    SQL_NTS) == SQL_SUCCESS);
  {
    SQLCHAR name[64];
    SQLSMALLINT name_length, type, scale, nullable;
    SQLULEN size;
    CANARY(size);
    /* The result is described before any row is fetched. Column 2 is Name, so the name's length is
       4 and the size is the column's 50 characters. */
    CHECK(describe(stmt, 2, name, sizeof name, &name_length, &type, &size, &scale, &nullable) ==
          SQL_SUCCESS);
    CHECK(size == 50);
    CHECK(type == SQL_VARCHAR && name_length == 4);
    SQLLEN value;
    CANARY(value);
    /* The outputs for text are NULL, since this attribute is answered through the last pointer
       alone. */
    CHECK(col_attributes(stmt, 3, SQL_COLUMN_SCALE, NULL, 0, NULL, &value) == SQL_SUCCESS);
    CHECK(value == 5);
    CANARY(value);
    /* The count belongs to the whole result, so the column number 0 is given; the SELECT names
       three columns. */
    CHECK(col_attributes(stmt, 0, SQL_COLUMN_COUNT, NULL, 0, NULL, &value) == SQL_SUCCESS);
    CHECK(value == 3);
    CANARY(value);
    CHECK(col_attributes(stmt, 1, SQL_COLUMN_DISPLAY_SIZE, NULL, 0, NULL, &value) == SQL_SUCCESS);
    CHECK(value == 21);
  }
  {
    char no[32];
    SQLLEN no_length, name_length, limit_length;
    /* Room for three characters and the terminator, so that a longer name is cut. */
    char name[4];
    double limit;
    CANARY(no_length);
    CANARY(name_length);
    CANARY(limit_length);
    /* Binding only stores the addresses; no and no_length are written by the fetch. */
    CHECK(bind_col(stmt, 1, SQL_C_CHAR, no, sizeof no, &no_length) == SQL_SUCCESS);
    CHECK(fetch(stmt) == SQL_SUCCESS);
    CHECK(no_length == 6 && strcmp(no, "C00001") == 0);
    /* A cut text reports its whole length. */
    CHECK(get_data(stmt, 2, SQL_C_CHAR, name, sizeof name, &name_length) == SQL_SUCCESS_WITH_INFO);
    /* The bounds allow both the length of the cut piece and that of the whole text, at most 50.
       Canary bytes left in the upper half would make the number far larger than 51. */
    CHECK(name_length >= 2 && name_length < 51); /* the piece's length, in the whole field */
    /* A double has a fixed size, so the buffer length of 0 does not matter; the length written is
       8. */
    CHECK(get_data(stmt, 3, SQL_C_DOUBLE, &limit, 0, &limit_length) == SQL_SUCCESS);
    CHECK(limit_length == (SQLLEN)sizeof(double));
    /* The condition on No_ selects one customer, so the second fetch finds the end. */
    CHECK(fetch(stmt) == SQL_NO_DATA_FOUND);
    SQLLEN rows;
    CANARY(rows);
    CHECK(row_count(stmt, &rows) == SQL_SUCCESS);
    /* The driver may give the number of rows or -1 for unknown. Both show the width: a -1 written
       in 32 bits would read 0x5a5a5a5affffffff. */
    CHECK(rows == 1 || rows == -1);
  }
  CHECK(free_stmt(stmt, SQL_CLOSE) == SQL_SUCCESS);
  /* SQL_CLOSE keeps the bindings, so they are dropped separately: no and no_length belong to the
     block that has just ended. */
  CHECK(free_stmt(stmt, SQL_UNBIND) == SQL_SUCCESS);

  /* Statement options are SQLULEN wide. */
  {
    SQLULEN timeout;
    /* The option goes in by value and comes back through a pointer, so the second call is the one
       whose width the canary tests. */
    CHECK(set_stmt_option(stmt, SQL_QUERY_TIMEOUT, 17) == SQL_SUCCESS);
    CANARY(timeout);
    CHECK(get_stmt_option(stmt, SQL_QUERY_TIMEOUT, &timeout) == SQL_SUCCESS);
    CHECK(timeout == 17);
    CANARY(timeout);
    CHECK(get_stmt_option(stmt, SQL_ROWSET_SIZE, &timeout) == SQL_SUCCESS);
    /* Not set anywhere here, so this is the default of one row. */
    CHECK(timeout == 1);
  }

  /* A parameter given at execution: SQLParamData hands back the whole pointer. */
  {
    /* Read when the statement is executed, through the address given in the binding, so it must
       live until then. */
    SQLLEN at_exec = SQL_DATA_AT_EXEC;
    char token[8] = "tok";
    CHECK(prepare(stmt, (SQLCHAR*)"UPDATE Customer SET City = ? WHERE No_ = 'C00002'", SQL_NTS) ==
          SQL_SUCCESS);
    /* With data at execution the address of token only identifies the parameter; its text "tok" is
       not what gets stored. */
    CHECK(bind_parameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 30, 0, token, 0,
                         &at_exec) == SQL_SUCCESS);
    CHECK(execute(stmt) == SQL_NEED_DATA);
    SQLPOINTER which;
    CANARY(which);
    CHECK(param_data(stmt, &which) == SQL_NEED_DATA);
    /* A pointer cut to 32 bits would keep canary bytes in its upper half and differ from token. */
    CHECK(which == (SQLPOINTER)token);
    CHECK(put_data(stmt, (SQLPOINTER) "Widths", SQL_NTS) == SQL_SUCCESS);
    /* The second call says that the value is complete. No other parameter waits, so the UPDATE
       runs now, and its row count is there only after this. */
    CHECK(param_data(stmt, &which) == SQL_SUCCESS);
    SQLLEN rows;
    CANARY(rows);
    CHECK(row_count(stmt, &rows) == SQL_SUCCESS);
    CHECK(rows == 1);
  }
  /* Released from the inside out: the statement, the connection, its handle, then the environment. */
  CHECK(free_stmt(stmt, SQL_DROP) == SQL_SUCCESS);
  CHECK(disconnect(dbc) == SQL_SUCCESS);
  CHECK(free_connect(dbc) == SQL_SUCCESS);
  CHECK(free_env(env) == SQL_SUCCESS);
  /* Last of all, since the function pointers above lead into the library and cannot be called once
     it is unloaded. */
  CHECK(dlclose(lib) == 0);
  return failed;
}
