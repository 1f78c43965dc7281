// glue_bench: the SQL engine's benchmark queries over the glue on our
// database engine, locally (dbm.so) and through veldr-server over loopback,
// beside SQLite on the same rows, in one run.
//
// The one-key table "Big" of the engine's benchmark (100,000 rows, or the
// count given as the first argument) is loaded through the record runtime
// into a database made by veldr-db; the same rows go into an in-memory
// SQLite database. Each query runs on the three, every row fetched and
// every column read; the program prints the times, the ratios to SQLite and
// whether the row counts agree. Not a test: nothing is timed against a limit.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/bench/exe_bench_support.h"
#include "sql/isam.h"
#include "e2e/glue_db.h"
#include "support/isam_double.h"

using namespace benchsupport;

namespace {

// Loads "Big" into the database's company; false when it failed.
bool LoadBig(gluetest::GlueDatabase& db, std::uint32_t rows) {
  if (db.Open() == nullptr) {
    std::fprintf(stderr, "%s\n", db.failure().c_str());
    return false;
  }
  const Clock::time_point t0 = Clock::now();
  std::string failure;
  {
    isamtest::IsamDouble isam;  // only its tables: its operations are not used
    const isamtest::DoubleTable& big = isamtest::BuildBigTable(isam, rows);
    failure = gluetest::LoadTables({&big});
  }
  db.Close();
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return false;
  }
  std::printf("load glue: %.3f s\n", Seconds(t0));
  return true;
}

struct Side {
  double seconds = 0;
  long long rows = -1;
};

// Each query on the session of `params`: time and row count.
std::vector<Side> RunAll(gluetest::GlueDatabase& db, const sql::ConnectParams& params,
                         const std::vector<Query>& queries) {
  std::vector<Side> out(queries.size());
  IsamSession* session = db.Open(params);
  if (session == nullptr) {
    std::fprintf(stderr, "%s\n", db.failure().c_str());
    return out;
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const Clock::time_point t0 = Clock::now();
    out[i].rows = RunEngine(session, queries[i].text);
    out[i].seconds = Seconds(t0);
  }
  db.Close();
  return out;
}

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  const long parsed = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  const std::uint32_t rows =
      parsed > 0 && parsed <= 10000000 ? static_cast<std::uint32_t>(parsed) : 100000;
  std::printf("rows: %u\n", rows);

  gluetest::GlueDatabase db(gluetest::Backend::Local, gluetest::Content::Empty);
  if (!db.failure().empty()) {
    std::fprintf(stderr, "%s\n", db.failure().c_str());
    return 1;
  }
  if (!LoadBig(db, rows)) return 1;
  Clock::time_point t0 = Clock::now();
  sqlite3* lite = LoadSqliteBig(rows);
  if (lite == nullptr) return 1;
  std::printf("load sqlite: %.3f s\n\n", Seconds(t0));

  // The glue shows the field Group as Group_ (a reserved word is marked).
  const std::vector<Query> ours = BigQueries(rows, "Group_");
  const std::vector<Query> theirs = BigQueries(rows, "\"Group\"");
  const std::vector<Side> local = RunAll(db, db.Params(), ours);
  if (!db.Serve()) {
    std::fprintf(stderr, "%s\n", db.failure().c_str());
    return 1;
  }
  const std::vector<Side> server = RunAll(db, db.Params(), ours);

  std::printf("%-10s %10s %10s %10s %8s %8s %9s %9s %9s\n", "query", "local s", "server s",
              "sqlite s", "loc/sql", "srv/sql", "rows loc", "rows srv", "rows sql");
  for (std::size_t i = 0; i < ours.size(); ++i) {
    t0 = Clock::now();
    const long long lite_rows = RunSqlite(lite, theirs[i].text);
    const double lite_seconds = Seconds(t0);
    const bool agree = local[i].rows == lite_rows && server[i].rows == lite_rows;
    std::printf("%-10s %10.3f %10.3f %10.3f %8.2f %8.2f %9lld %9lld %9lld%s\n", ours[i].name,
                local[i].seconds, server[i].seconds, lite_seconds,
                Ratio(local[i].seconds, lite_seconds), Ratio(server[i].seconds, lite_seconds),
                local[i].rows, server[i].rows, lite_rows, agree ? "" : "  DIFFER");
  }
  sqlite3_close(lite);
  return 0;
}
