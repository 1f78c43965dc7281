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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sql/bench/exe_bench_support.h"
#include "sql/isam.h"
#include "support/isam_double.h"

using namespace benchsupport;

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

  t0 = Clock::now();
  sqlite3* db = LoadSqliteBig(rows);
  if (db == nullptr) return 1;
  std::printf("load sqlite: %.3f s\n\n", Seconds(t0));

  const std::vector<Query> queries = BigQueries(rows, "\"Group\"");
  std::printf("%-10s %12s %12s %9s %10s %10s\n", "query", "engine s", "sqlite s", "ratio", "rows",
              "sqlite");
  for (const Query& q : queries) {
    t0 = Clock::now();
    const long long mine = RunEngine(session, q.text);
    const double engine = Seconds(t0);
    t0 = Clock::now();
    const long long other = RunSqlite(db, q.text);
    const double lite = Seconds(t0);
    std::printf("%-10s %12.3f %12.3f %9.2f %10lld %10lld%s\n", q.name, engine, lite,
                lite > 0 ? engine / lite : 0.0, mine, other, mine == other ? "" : "  DIFFER");
  }
  sqlite3_close(db);
  return 0;
}
