// exe_bench_support.h: what the engine's benchmarks share: the engine run
// over a query with every row fetched and every column read, the same on
// SQLite, the rows of the one-key table "Big" loaded into SQLite, and the
// queries both sides run. Programs only, never tests.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sql/exe_eval.h"
#include "sql/exe_exec.h"
#include "sql/exe_result.h"
#include "sql/exe_rows.h"
#include "sql/isam.h"
#include "support/exe_harness.h"

namespace benchsupport {

using namespace sql;

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs `text` through the engine and fetches every row: the row count, or -1.
inline long long RunEngine(IsamSession* session, const std::string& text) {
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

inline long long RunSqlite(sqlite3* db, const std::string& text) {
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

inline bool Exec(sqlite3* db, const char* text) {
  char* error = nullptr;
  if (sqlite3_exec(db, text, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s\n", error != nullptr ? error : "?");
  sqlite3_free(error);
  return false;
}

// An in-memory SQLite database with the rows of the double's "Big" table
// (No the INTEGER PRIMARY KEY, an index on Group); null when it failed.
inline sqlite3* LoadSqliteBig(std::uint32_t rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return nullptr;
  if (!Exec(db,
            "CREATE TABLE Big (No INTEGER PRIMARY KEY, Name TEXT, \"Group\" INTEGER, Amount "
            "NUMERIC); BEGIN"))
    return nullptr;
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
  if (!Exec(db, "COMMIT; CREATE INDEX BigGroup ON Big (\"Group\")")) return nullptr;
  return db;
}

struct Query {
  const char* name;
  std::string text;
};
// The queries over "Big" of `rows` rows; `group` names its Group column as
// the side under test spells it (SQLite: "\"Group\"").
inline std::vector<Query> BigQueries(std::uint32_t rows, const std::string& group) {
  const std::uint32_t low = rows / 2;
  const std::uint32_t high = low + rows / 100;
  return {
      {"full scan", "SELECT No, Name, Amount FROM Big"},
      {"key range", "SELECT No, Name FROM Big WHERE No >= " + std::to_string(low) + " AND No < " +
                        std::to_string(high)},
      {"ORDER BY", "SELECT No, Name FROM Big ORDER BY Name, No DESC"},
      {"GROUP BY", "SELECT " + group + ", COUNT(*), SUM(Amount) FROM Big GROUP BY " + group},
      {"DISTINCT", "SELECT DISTINCT Name FROM Big"},
      {"LIKE", "SELECT No FROM Big WHERE Name LIKE 'Name12%'"},
  };
}

}  // namespace benchsupport
