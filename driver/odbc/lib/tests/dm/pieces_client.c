/* Long values read in pieces through the driver manager: a table of its own
 * with a 250-character STRING, CODE and MEMO and a 250-byte BITMAP, read
 * with SQLGetData into 101-byte buffers straight from the table, from
 * sorted, DISTINCT and grouped results and as expressions. Every piece
 * carries in its indicator what was left before the call, the call after
 * the last piece is SQL_NO_DATA (also for a value that fitted at once), and
 * bound columns that are cut report the whole length. Numbers read as
 * SQL_C_BINARY into buffers shorter than their C type never get more bytes
 * than the buffer holds. */
#include "dm_client.h"

#define LONG_LENGTH 250
#define PIECE 101
#define CANARY 8

static char g_text[LONG_LENGTH + 1]; /* the texts: upper case, as a Code keeps them */
static unsigned char g_bytes[LONG_LENGTH];
static char g_hex[2 * LONG_LENGTH + 1];

static void make_values(void) {
  static const char digits[] = "0123456789abcdef";
  int i;
  for (i = 0; i < LONG_LENGTH; ++i) {
    g_text[i] = (char)('A' + (i * 7) % 26);
    g_bytes[i] = (unsigned char)(i * 37 + 11);
    g_hex[2 * i] = digits[g_bytes[i] >> 4];
    g_hex[2 * i + 1] = digits[g_bytes[i] & 15];
  }
  g_text[LONG_LENGTH] = 0;
  g_hex[2 * LONG_LENGTH] = 0;
}

/* Reads column COL of the current row of ST as CTYPE in pieces of SIZE
 * bytes. Each call must report the next of the COUNT indicators in WANT,
 * SQL_SUCCESS_WITH_INFO (01004) for all but the last, which is SQL_SUCCESS;
 * the call after it must be SQL_NO_DATA. The pieces put together must be
 * the LENGTH bytes of VALUE, and no call may write past SIZE bytes. */
static void check_pieces(const char* what, SQLHSTMT st, SQLUSMALLINT col, SQLSMALLINT ctype,
                         SQLLEN size, const SQLLEN* want, int count, const void* value,
                         size_t length) {
  char got[2 * LONG_LENGTH + 1];
  size_t have = 0;
  int call;
  const SQLLEN room = ctype == SQL_C_CHAR ? size - 1 : size;
  char* buffer = malloc((size_t)size + CANARY);
  for (call = 0; call <= count; ++call) {
    SQLLEN ind = -12345;
    SQLRETURN rc;
    memset(buffer, '#', (size_t)size + CANARY);
    rc = SQLGetData(st, col, ctype, buffer, size, &ind);
    if (memcmp(buffer + size, "########", CANARY) != 0) {
      fprintf(stderr, "%s: call %d wrote past the buffer\n", what, call + 1);
      ++dm_failures;
    }
    if (call == count) {
      if (rc != SQL_NO_DATA) {
        fprintf(stderr, "%s: call %d returned %d, not SQL_NO_DATA\n", what, call + 1, (int)rc);
        ++dm_failures;
      }
      break;
    }
    if (rc != (call + 1 < count ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS) || ind != want[call]) {
      fprintf(stderr, "%s: call %d returned %d with indicator %ld, not %d with %ld\n", what,
              call + 1, (int)rc, (long)ind, call + 1 < count ? 1 : 0, (long)want[call]);
      dm_print_diag(SQL_HANDLE_STMT, st);
      ++dm_failures;
      break;
    }
    if (rc == SQL_SUCCESS_WITH_INFO) DM_CHECK(strcmp(dm_state(SQL_HANDLE_STMT, st), "01004") == 0);
    if (ind > 0) {
      const size_t n = (size_t)(ind < room ? ind : room);
      if (have + n > sizeof got) break;
      memcpy(got + have, buffer, n);
      have += n;
    }
  }
  if (have != length || memcmp(got, value, length) != 0) {
    fprintf(stderr, "%s: the pieces are not the value (%lu of %lu bytes)\n", what,
            (unsigned long)have, (unsigned long)length);
    ++dm_failures;
  }
  free(buffer);
}

/* Runs SQL on ST and fetches its first row. */
static int first_row(SQLHSTMT st, const char* sql) {
  SQLRETURN rc;
  SQLFreeStmt(st, SQL_CLOSE);
  SQLFreeStmt(st, SQL_UNBIND);
  rc = SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS);
  if (SQL_SUCCEEDED(rc)) rc = SQLFetch(st);
  if (!SQL_SUCCEEDED(rc)) {
    fprintf(stderr, "%s: %d\n", sql, (int)rc);
    dm_print_diag(SQL_HANDLE_STMT, st);
    ++dm_failures;
    return 0;
  }
  return 1;
}

static void check_long_values(DmConn* c, SQLHSTMT st) {
  static const SQLLEN texts[] = {250, 150, 50};
  static const SQLLEN bytes[] = {250, 149, 48};
  static const SQLLEN hex[] = {500, 400, 300, 200, 100};
  static const SQLLEN fitted[] = {250};
  char sql[1024];
  struct {
    const char* sql;
    SQLSMALLINT ctype;
    SQLLEN size;
    const SQLLEN* want;
    int count;
    const void* value;
    size_t length;
  } cases[] = {
      /* straight from the table */
      {"SELECT S FROM Pieces", SQL_C_CHAR, PIECE, texts, 3, g_text, LONG_LENGTH},
      {"SELECT C FROM Pieces", SQL_C_CHAR, PIECE, texts, 3, g_text, LONG_LENGTH},
      {"SELECT M FROM Pieces", SQL_C_CHAR, PIECE, texts, 3, g_text, LONG_LENGTH},
      {"SELECT B FROM Pieces", SQL_C_BINARY, PIECE, bytes, 3, g_bytes, LONG_LENGTH},
      /* a BLOB as text: two hexadecimal digits a byte */
      {"SELECT B FROM Pieces", SQL_C_CHAR, PIECE, hex, 5, g_hex, 2 * LONG_LENGTH},
      {"SELECT M FROM Pieces", SQL_C_BINARY, PIECE, bytes, 3, g_text, LONG_LENGTH},
      /* evaluated results */
      {"SELECT S FROM Pieces ORDER BY C DESC", SQL_C_CHAR, PIECE, texts, 3, g_text, LONG_LENGTH},
      {"SELECT DISTINCT S FROM Pieces", SQL_C_CHAR, PIECE, texts, 3, g_text, LONG_LENGTH},
      {"SELECT DISTINCT C FROM Pieces", SQL_C_CHAR, PIECE, texts, 3, g_text, LONG_LENGTH},
      {"SELECT S FROM Pieces GROUP BY S", SQL_C_CHAR, PIECE, texts, 3, g_text, LONG_LENGTH},
      {sql, SQL_C_CHAR, PIECE, texts, 3, g_text, LONG_LENGTH},
      /* a value that fits: the next call is no data */
      {"SELECT S FROM Pieces", SQL_C_CHAR, 2 * PIECE + 100, fitted, 1, g_text, LONG_LENGTH},
  };
  size_t i;
  (void)c;
  snprintf(sql, sizeof sql, "SELECT '%s' FROM Pieces", g_text);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char what[64];
    snprintf(what, sizeof what, "%.40s (%s)", cases[i].sql,
             cases[i].ctype == SQL_C_CHAR ? "char" : "binary");
    if (!first_row(st, cases[i].sql)) continue;
    check_pieces(what, st, 1, cases[i].ctype, cases[i].size, cases[i].want, cases[i].count,
                 cases[i].value, cases[i].length);
  }
}

static void check_fixed_values(SQLHSTMT st) {
  static const SQLLEN four[] = {4};
  SQLINTEGER key = 1;
  SQLLEN ind = 0;
  /* a value of a fixed-size C type is returned by one call */
  if (first_row(st, "SELECT K FROM Pieces"))
    check_pieces("K as SQL_C_SLONG", st, 1, SQL_C_SLONG, sizeof key, four, 1, &key, sizeof key);
  /* bound columns that are cut report the whole length */
  SQLFreeStmt(st, SQL_CLOSE);
  DM_OK(SQL_HANDLE_STMT, st, SQLExecDirect(st, (SQLCHAR*)"SELECT S, B FROM Pieces", SQL_NTS));
  {
    char text[PIECE];
    unsigned char bytes[PIECE];
    SQLLEN byte_ind = 0;
    DM_OK(SQL_HANDLE_STMT, st, SQLBindCol(st, 1, SQL_C_CHAR, text, sizeof text, &ind));
    DM_OK(SQL_HANDLE_STMT, st, SQLBindCol(st, 2, SQL_C_BINARY, bytes, sizeof bytes, &byte_ind));
    DM_CHECK(SQLFetch(st) == SQL_SUCCESS_WITH_INFO);
    DM_CHECK(strcmp(dm_state(SQL_HANDLE_STMT, st), "01004") == 0);
    DM_CHECK(ind == LONG_LENGTH && byte_ind == LONG_LENGTH);
    DM_CHECK(strncmp(text, g_text, PIECE - 1) == 0 && text[PIECE - 1] == 0);
    DM_CHECK(memcmp(bytes, g_bytes, PIECE) == 0);
  }
  SQLFreeStmt(st, SQL_UNBIND);
}

/* Integers asked for as SQL_C_BINARY into 3 bytes: 3 bytes, 01004 and the
 * whole length 4; the next call the last byte. Through SQLGetData and
 * through a bound column. */
static void check_short_binary(SQLHSTMT st) {
  static const SQLLEN four_then_one[] = {4, 1};
  static const char* queries[] = {"SELECT No__of_Orders FROM Customer WHERE No_ = 'C00001'",
                                  "SELECT 1 FROM Customer WHERE No_ = 'C00001'",
                                  "SELECT K FROM Pieces"};
  size_t i;
  for (i = 0; i < sizeof queries / sizeof queries[0]; ++i) {
    SQLINTEGER whole = 0;
    SQLLEN ind = 0;
    unsigned char* bound;
    if (!first_row(st, queries[i])) continue;
    DM_OK(SQL_HANDLE_STMT, st, SQLGetData(st, 1, SQL_C_SLONG, &whole, 0, &ind));
    SQLFreeStmt(st, SQL_CLOSE);
    if (!first_row(st, queries[i])) continue;
    check_pieces(queries[i], st, 1, SQL_C_BINARY, 3, four_then_one, 2, &whole, sizeof whole);

    SQLFreeStmt(st, SQL_CLOSE);
    bound = malloc(3 + CANARY);
    memset(bound, '#', 3 + CANARY);
    DM_OK(SQL_HANDLE_STMT, st, SQLExecDirect(st, (SQLCHAR*)queries[i], SQL_NTS));
    DM_OK(SQL_HANDLE_STMT, st, SQLBindCol(st, 1, SQL_C_BINARY, bound, 3, &ind));
    DM_CHECK(SQLFetch(st) == SQL_SUCCESS_WITH_INFO);
    DM_CHECK(strcmp(dm_state(SQL_HANDLE_STMT, st), "01004") == 0);
    DM_CHECK(ind == 4);
    DM_CHECK(memcmp(bound, &whole, 3) == 0);
    DM_CHECK(memcmp(bound + 3, "########", CANARY) == 0);
    SQLFreeStmt(st, SQL_CLOSE);
    SQLFreeStmt(st, SQL_UNBIND);
    free(bound);
  }
}

int main(int argc, char** argv) {
  DmConn c;
  SQLHSTMT st;
  char sql[2048];
  SQLLEN blob_length = LONG_LENGTH;
  if (argc < 2 || !dm_connect(&c, argv[1])) return dm_finish() | 1;
  make_values();
  DM_OK(SQL_HANDLE_DBC, c.dbc,
        dm_exec(&c, "CREATE TABLE Pieces (K S32, S STRING(250), C CODE(250), M MEMO, B BITMAP)"));
  SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &st);
  snprintf(sql, sizeof sql, "INSERT INTO Pieces (K, S, C, M, B) VALUES (1, '%s', '%s', '%s', ?)",
           g_text, g_text, g_text);
  DM_OK(SQL_HANDLE_STMT, st,
        SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, LONG_LENGTH, 0,
                         g_bytes, LONG_LENGTH, &blob_length));
  DM_OK(SQL_HANDLE_STMT, st, SQLExecDirect(st, (SQLCHAR*)sql, SQL_NTS));
  SQLFreeStmt(st, SQL_RESET_PARAMS);
  check_long_values(&c, st);
  check_fixed_values(st);
  check_short_binary(st);
  SQLFreeHandle(SQL_HANDLE_STMT, st);
  dm_disconnect(&c);
  return dm_finish();
}
