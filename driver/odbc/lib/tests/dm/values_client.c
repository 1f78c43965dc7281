/* Values the driver must not change without a word, as a client of the
 * driver manager sees them: a NUL inside the given length of an SQL text, a
 * text parameter holding NUL bytes (bound, or sent by SQLPutData), and a
 * fraction written to an Integer column. Bytes into a BLOB keep their
 * NULs. */
#include "dm_client.h"

/* The statement's first SQLSTATE after RC, which must be EXPECTED_RC. */
static int dm_returns(SQLHSTMT st, SQLRETURN rc, SQLRETURN expected_rc, const char* state) {
  /* The call under test is an argument, so it has already run when this line reads its
     diagnostics. Another call on the same statement in between could replace them. */
  const char* got = dm_state(SQL_HANDLE_STMT, st);
  /* Both the return code and the state must match: a right state with SQL_SUCCESS_WITH_INFO where
     SQL_ERROR is expected still fails. The 0 answered otherwise is what the surrounding DM_CHECK
     tests. */
  if (rc == expected_rc && strcmp(got, state) == 0) return 1;
  fprintf(stderr, "  returned %d [%s], expected %d [%s]\n", (int)rc, got, (int)expected_rc, state);
  return 0;
}

/* The single whole number SQL answers (-1 for NULL). */
static long dm_number(DmConn* c, const char* sql) {
  /* A statement of its own, so that a count can be taken without touching the preparation and
     bindings of the statement under test. */
  SQLHSTMT st;
  SQLINTEGER value = -1;
  SQLLEN ind = 0;
  SQLAllocHandle(SQL_HANDLE_STMT, c->dbc, &st);
  DM_OK(SQL_HANDLE_STMT, st, SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS));
  /* Bound after the execution but before the fetch, which is what fills value and ind. If the
     fetch fails, value keeps its initial -1. */
  DM_OK(SQL_HANDLE_STMT, st, SQLBindCol(st, 1, SQL_C_SLONG, &value, 0, &ind));
  DM_OK(SQL_HANDLE_STMT, st, SQLFetch(st));
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  return ind == SQL_NULL_DATA ? -1 : (long)value;
}

static void nul_inside_the_sql_text(DmConn* c, SQLHSTMT st) {
  static const char text[] = "SELECT Id FROM Bad\0 DROP TABLE Bad";
  /* The length leaves out only the literal's closing NUL: 18 characters, the inner NUL and 15 more
     make 34. With SQL_NTS the same text ends after the first 18. */
  const SQLINTEGER length = (SQLINTEGER)(sizeof text - 1);
  DM_CHECK(dm_returns(st, SQLExecDirect(st, (SQLCHAR*)text, length), SQL_ERROR, "37000"));
  /* The preparing path must refuse the text as the direct one does, without waiting for an
     execution. */
  DM_CHECK(dm_returns(st, SQLPrepare(st, (SQLCHAR*)text, length), SQL_ERROR, "37000"));
  /* The table is still there; SQL_NTS measures the text to its NUL. */
  DM_CHECK(dm_number(c, "SELECT COUNT(*) FROM Bad") == 0);
  DM_OK(SQL_HANDLE_STMT, st, SQLExecDirect(st, (SQLCHAR*)text, SQL_NTS));
  /* The cursor opened by the SELECT is closed because the next test prepares on the same
     statement. */
  SQLFreeStmt(st, SQL_CLOSE);
}

static void nul_inside_a_text_parameter(DmConn* c, SQLHSTMT st) {
  static char text[] = "ab\0cd";
  static char zeros[100000];
  /* Length variables are bound by address and read at execution, so a later assignment to length
     changes what is sent without a new binding. */
  SQLLEN length = 5, zero_length = sizeof zeros;
  SQLPOINTER asked = NULL;
  DM_OK(SQL_HANDLE_STMT, st,
        SQLPrepare(st, (SQLCHAR*)"INSERT INTO Bad (Id, Txt) VALUES (1, ?)", SQL_NTS));
  DM_OK(SQL_HANDLE_STMT, st,
        SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 30, 0, text, 0, &length));
  /* Five bytes are given, with the NUL as the third. The refusal leaves the prepared INSERT
     usable, and the executions below rely on that. */
  DM_CHECK(dm_returns(st, SQLExecute(st), SQL_ERROR, "22005"));
  DM_OK(SQL_HANDLE_STMT, st,
        SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, sizeof zeros, 0,
                         zeros, 0, &zero_length));
  /* The value is also far longer than the column's 30 characters, yet the state expected is the
     same one as for the short text. */
  DM_CHECK(dm_returns(st, SQLExecute(st), SQL_ERROR, "22005"));
  /* In pieces: the second piece holds the NUL. */
  length = SQL_LEN_DATA_AT_EXEC(0);
  /* Parameter 1 still points at zeros and has to be bound to text again. SQL_LEN_DATA_AT_EXEC(0)
     is -100, which tells the driver that the value comes through SQLPutData. */
  DM_OK(SQL_HANDLE_STMT, st,
        SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 30, 0, text, 0, &length));
  DM_CHECK(SQLExecute(st) == SQL_NEED_DATA);
  /* SQLParamData hands back the address given when binding, which is how an application knows
     which parameter is being asked for. */
  DM_CHECK(SQLParamData(st, &asked) == SQL_NEED_DATA && asked == text);
  /* The first piece is "ab" and is accepted; only the next one, five bytes long, reaches the NUL. */
  DM_OK(SQL_HANDLE_STMT, st, SQLPutData(st, text, 2));
  DM_CHECK(dm_returns(st, SQLPutData(st, text, 5), SQL_ERROR, "22005"));
  DM_CHECK(dm_number(c, "SELECT COUNT(*) FROM Bad") == 0);
  /* A text without a NUL goes in as it was given. */
  length = 2;
  /* The refused piece must have ended the data-at-execution sequence, as SQLExecute is called
     again with no SQLCancel before it. The binding still reads length, now 2, so "ab" is taken
     straight from the buffer. */
  DM_OK(SQL_HANDLE_STMT, st, SQLExecute(st));
  DM_CHECK(dm_number(c, "SELECT COUNT(*) FROM Bad WHERE Txt = 'ab'") == 1);
  /* The binding holds the address of length, a local that is gone after the return. */
  SQLFreeStmt(st, SQL_RESET_PARAMS);
}

static void nul_bytes_into_a_blob(DmConn* c, SQLHSTMT st) {
  /* Four bytes with no terminator; their count comes from sizeof, since a string function would
     stop after the first. */
  static char bytes[] = {'a', 0, 0, 'b'};
  /* Larger than the value, so that extra bytes coming back would show in got instead of being cut
     off. */
  unsigned char back[16];
  SQLLEN length = sizeof bytes, got = 0;
  DM_OK(SQL_HANDLE_STMT, st,
        SQLPrepare(st, (SQLCHAR*)"INSERT INTO Item (No_, Picture) VALUES ('DM-NUL', ?)", SQL_NTS));
  DM_OK(SQL_HANDLE_STMT, st,
        SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, sizeof bytes, 0,
                         bytes, 0, &length));
  DM_OK(SQL_HANDLE_STMT, st, SQLExecute(st));
  SQLFreeStmt(st, SQL_RESET_PARAMS);
  DM_OK(SQL_HANDLE_STMT, st,
        SQLExecDirect(st, (SQLCHAR*)"SELECT Picture FROM Item WHERE No_ = 'DM-NUL'", SQL_NTS));
  DM_OK(SQL_HANDLE_STMT, st, SQLFetch(st));
  DM_OK(SQL_HANDLE_STMT, st, SQLGetData(st, 1, SQL_C_BINARY, back, sizeof back, &got));
  DM_CHECK(got == sizeof bytes && memcmp(back, bytes, sizeof bytes) == 0);
  SQLFreeStmt(st, SQL_CLOSE);
  /* Item is not a table made by this program, so the added row is taken out again. */
  DM_CHECK(SQL_SUCCEEDED(dm_exec(c, "DELETE FROM Item WHERE No_ = 'DM-NUL'")));
}

static void fraction_into_an_integer(DmConn* c, SQLHSTMT st) {
  /* The fraction is cut toward zero, not rounded: 5.7 is stored as 5, 7.25 as 7 and, further down,
     -5.7 as -5, where rounding down would give -6. */
  double value = 5.7;
  char text[] = "7.25";
  SQLLEN rows = 0, text_length = SQL_NTS;
  DM_OK(SQL_HANDLE_STMT, st,
        SQLPrepare(st, (SQLCHAR*)"INSERT INTO Bad (Id, Qty) VALUES (2, ?)", SQL_NTS));
  DM_OK(
      SQL_HANDLE_STMT, st,
      SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_INTEGER, 10, 0, &value, 0, NULL));
  DM_CHECK(dm_returns(st, SQLExecute(st), SQL_SUCCESS_WITH_INFO, "01S07"));
  /* The warning must not stand for a refusal: one row is still written. */
  DM_OK(SQL_HANDLE_STMT, st, SQLRowCount(st, &rows));
  DM_CHECK(rows == 1);
  DM_CHECK(dm_number(c, "SELECT Qty FROM Bad WHERE Id = 2") == 5);

  DM_OK(SQL_HANDLE_STMT, st,
        SQLPrepare(st, (SQLCHAR*)"UPDATE Bad SET Qty = ? WHERE Id = 2", SQL_NTS));
  /* The same rule for a number sent as text and converted to the integer column. */
  DM_OK(SQL_HANDLE_STMT, st,
        SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_INTEGER, 10, 0, text, 0,
                         &text_length));
  DM_CHECK(dm_returns(st, SQLExecute(st), SQL_SUCCESS_WITH_INFO, "01S07"));
  DM_CHECK(dm_number(c, "SELECT Qty FROM Bad WHERE Id = 2") == 7);
  /* The bound value and its length are locals of this function, so the statement must not keep
     their addresses. */
  SQLFreeStmt(st, SQL_RESET_PARAMS);

  DM_CHECK(
      dm_returns(st, SQLExecDirect(st, (SQLCHAR*)"UPDATE Bad SET Qty = -5.7 WHERE Id = 2", SQL_NTS),
                 SQL_SUCCESS_WITH_INFO, "01S07"));
  DM_CHECK(dm_number(c, "SELECT Qty FROM Bad WHERE Id = 2") == -5);
  /* Compared with SQL_SUCCESS itself, because SQL_SUCCEEDED would also accept a warning. 6.0 has a
     fraction part of zero, so nothing is lost. */
  DM_CHECK(SQLExecDirect(st, (SQLCHAR*)"UPDATE Bad SET Qty = 6.0 WHERE Id = 2", SQL_NTS) ==
           SQL_SUCCESS);
  DM_CHECK(dm_number(c, "SELECT Qty FROM Bad WHERE Id = 2") == 6);
}

int main(int argc, char** argv) {
  DmConn c;
  SQLHSTMT st;
  /* The | 1 makes the exit code nonzero even if no failed check was counted. */
  if (argc < 2 || !dm_connect(&c, argv[1])) return dm_finish() | 1;
  DM_CHECK(SQL_SUCCEEDED(dm_exec(&c, "CREATE TABLE Bad (Id S32, Txt STRING(30), Qty S32)")));
  SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &st);
  /* The order matters: the first two tests expect Bad to be empty, and the second leaves a row
     with Id 1, which is why the last one works on Id 2. */
  nul_inside_the_sql_text(&c, st);
  nul_inside_a_text_parameter(&c, st);
  nul_bytes_into_a_blob(&c, st);
  fraction_into_an_integer(&c, st);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  DM_CHECK(SQL_SUCCEEDED(dm_exec(&c, "DROP TABLE Bad")));
  dm_disconnect(&c);
  return dm_finish();
}
