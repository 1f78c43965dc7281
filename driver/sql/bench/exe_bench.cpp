// exe_bench: times the SQL engine over the ISAM double against SQLite on the
// same data, in the same run.
//
// Builds the double's one-key table "Big" with 1,000,000 rows (or the count
// given as the first argument): No Integer primary key, Name Text(30)
// "Name<No % 1000>", Group Integer with a secondary key (No % 100), Amount
// Decimal No / 4. The same rows go into an in-memory SQLite database (No the
// INTEGER PRIMARY KEY, an index on Group). Each query then runs on both,
// every row fetched and every column read, and the program prints both
// times, their ratio and whether the row counts agree. Not a test: nothing
// here is timed against a limit.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/exe_eval.h"
#include "sql/exe_exec.h"
#include "sql/exe_result.h"
#include "sql/exe_rows.h"
#include "sql/isam.h"
#include "support/exe_harness.h"
#include "support/isam_double.h"

using namespace sql;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs `text` through the engine and fetches every row: the row count, or -1.
long long RunEngine(IsamSession* session, const std::string& text) {
  MsgNumber msg = 0;
  std::string argument;
  ParseTreePtr tree = isamtest::PrepareSql(session, text, &msg, &argument);
  if (!tree) {
    std::fprintf(stderr, "prepare %u (%s): %s\n", msg, argument.c_str(), text.c_str());
    return -1;
  }
  ExeRun run;
  run.tree = tree.get();
  msg = EXE_Execute(run);
  if (msg != 0) {
    std::fprintf(stderr, "execute %u: %s\n", msg, text.c_str());
    return -1;
  }
  const PrsSelect s = tree->node(tree->header().statement).op.select;
  long long rows = 0;
  for (;;) {
    MsgNumber rc = 0;
    if (run.resultFile != nullptr)
      rc = TMP_NextResultRow(run);
    else if (run.currentRow == EXE_ROW_NONE)
      rc = EXE_MSG_NO_MORE_ROWS;
    else
      rc = EXE_NextRow(run, s.fromList, s.where);
    if (rc == EXE_MSG_NO_MORE_ROWS) break;
    if (rc != 0) return -1;
    for (NodeIndex i = s.selectList; i != PRS_NONE; i = tree->node(i).op.selectItem.next) {
      rc = EXE_Evaluate(run, tree->node(i).op.selectItem.expression);
      if (rc != 0 && rc != SQL_MSG_TRUNCATED) return -1;
    }
    ++rows;
  }
  TMP_DropResult(run);
  ISAM_FreeOptionCache(&run.optionCache);
  run.tree = nullptr;
  return rows;
}

long long RunSqlite(sqlite3* db, const std::string& text) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sqlite3_errmsg(db), text.c_str());
    return -1;
  }
  long long rows = 0;
  const int columns = sqlite3_column_count(stmt);
  int rc = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) sqlite3_column_text(stmt, c);
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE ? rows : -1;
}

bool Exec(sqlite3* db, const char* text) {
  char* error = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s\n", error != nullptr ? error : "?");
  sqlite3_free(error);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const long parsed = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000000;
  const std::uint32_t rows =
      parsed > 0 && parsed <= 50000000 ? static_cast<std::uint32_t>(parsed) : 1000000;
  std::printf("rows: %u\n", rows);

  isamtest::IsamDouble isam;
  Clock::time_point t0 = Clock::now();
  isamtest::BuildBigTable(isam, rows);
  std::printf("load double: %.3f s\n", Seconds(t0));
  IsamSession* session = isam.OpenSession();

  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  t0 = Clock::now();
  if (!Exec(db,
            "CREATE TABLE Big (No INTEGER PRIMARY KEY, Name TEXT, \"Group\" INTEGER, Amount "
            "NUMERIC); BEGIN"))
    return 1;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO Big VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
  for (std::uint32_t i = 1; i <= rows; ++i) {
    const std::string name = "Name" + std::to_string(i % 1000);
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, i % 100);
    sqlite3_bind_double(insert, 4, i / 4.0);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  if (!Exec(db, "COMMIT; CREATE INDEX BigGroup ON Big (\"Group\")")) return 1;
  std::printf("load sqlite: %.3f s\n\n", Seconds(t0));

  const std::uint32_t low = rows / 2;
  const std::uint32_t high = low + rows / 100;
  struct Query {
    const char* name;
    std::string text;
  };
  const Query queries[] = {
      {"full scan", "SELECT No, Name, Amount FROM Big"},
      {"key range", "SELECT No, Name FROM Big WHERE No >= " + std::to_string(low) + " AND No < " +
                        std::to_string(high)},
      {"ORDER BY", "SELECT No, Name FROM Big ORDER BY Name, No DESC"},
      {"GROUP BY", "SELECT \"Group\", COUNT(*), SUM(Amount) FROM Big GROUP BY \"Group\""},
      {"DISTINCT", "SELECT DISTINCT Name FROM Big"},
      {"LIKE", "SELECT No FROM Big WHERE Name LIKE 'Name12%'"},
  };
  std::printf("%-10s %12s %12s %9s %10s %10s\n", "query", "engine s", "sqlite s", "ratio", "rows",
              "sqlite");
  for (const Query& q : queries) {
    t0 = Clock::now();
    const long long ours = RunEngine(session, q.text);
    const double engine = Seconds(t0);
    t0 = Clock::now();
    const long long theirs = RunSqlite(db, q.text);
    const double lite = Seconds(t0);
    std::printf("%-10s %12.3f %12.3f %9.2f %10lld %10lld%s\n", q.name, engine, lite,
                lite > 0 ? engine / lite : 0.0, ours, theirs, ours == theirs ? "" : "  DIFFER");
  }
  sqlite3_close(db);
  return 0;
}
