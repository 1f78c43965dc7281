// odbc_bench: times the driver through the unixODBC driver manager, on our
// local engine and through veldr-server (over TLS, and plain to show what
// TLS costs), against the SQLite ODBC driver on the same rows, in one run.
//
//   veldr_odbc_bench [--rows N[,N...]] [--quick] [--no-server]
//
// Default rows: 100,000 and then 1,000,000; --quick is --rows 20000. For
// each row count it makes a database of ours with the database tool (a user
// BENCH in the SUPER role), creates the table Bench (No S32 key, Name
// STRING(30), City STRING(30), Amount BCD(15,2)) through the driver and has
// `veldr-db fill --varied` load it (a 30-character name in an order of its
// own, one of 50 cities, an amount with cents), copies the rows through both
// drivers into a SQLite database, and runs every operation on each target,
// reading every column of every row (bound columns, as text). It prints the
// times and the ratios and whether the row counts agree. Not a test:
// nothing here is timed against a limit.
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";
constexpr const char* kOurTable = "50000";  // the first table CREATE TABLE makes
constexpr long kLookups = 10000;
constexpr long kWrites = 10000;

// The server running, stopped also when the run fails.
pid_t g_server = -1;
// Whether the INSERTs and UPDATEs run (they wait for the disk and take most of a run).
bool g_writes = true;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "odbc_bench: %s\n", what.c_str());
  if (g_server > 0) kill(g_server, SIGTERM);
  std::exit(1);
}

std::string Diagnostic(SQLSMALLINT type, SQLHANDLE h) {
  SQLCHAR state[6] = {}, text[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (SQLGetDiagRec(type, h, 1, state, &native, text, sizeof text, &length) != SQL_SUCCESS)
    return "(no diagnostic)";
  return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(text);
}

void Check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE h, const std::string& what) {
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) Fail(what + ": " + Diagnostic(type, h));
}

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A statement whose result columns are bound as text.
struct Bound {
  static constexpr int kColumns = 8;
  char data[kColumns][64] = {};
  SQLLEN length[kColumns] = {};

  void Bind(SQLHSTMT st) {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(st, &columns);
    for (SQLUSMALLINT c = 1; c <= std::min<SQLSMALLINT>(columns, kColumns); ++c)
      SQLBindCol(st, c, SQL_C_CHAR, data[c - 1], sizeof data[0], &length[c - 1]);
  }
  // Fetches every row; the number of rows.
  long Drain(SQLHSTMT st, const std::string& what) {
    long rows = 0;
    SQLRETURN rc;
    while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) ++rows;
    if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, st, what + ": fetch");
    SQLFreeStmt(st, SQL_CLOSE);
    return rows;
  }
};

struct Connection {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  std::string name;

  Connection(const std::string& label, const std::string& connect) : name(label) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    SQLCHAR out[1024];
    SQLSMALLINT out_length = 0;
    Check(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)connect.c_str(), SQL_NTS, out, sizeof out,
                           &out_length, SQL_DRIVER_NOPROMPT),
          SQL_HANDLE_DBC, dbc, label + ": connect");
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }

  SQLHSTMT Statement() {
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    return st;
  }

  void Exec(const std::string& sql) {
    SQLHSTMT st = Statement();
    Check(SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS), SQL_HANDLE_STMT, st,
          name + ": " + sql);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
  }

  // Runs a query with its columns bound and fetches every row.
  long Query(const std::string& sql) {
    SQLHSTMT st = Statement();
    Check(SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS), SQL_HANDLE_STMT, st,
          name + ": " + sql);
    Bound b;
    b.Bind(st);
    const long rows = b.Drain(st, name);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return rows;
  }

  // One prepared statement executed once per key, each with its rows
  // fetched; the rows in all (with `fetch`) or the executions.
  long PerKey(const std::string& sql, const std::vector<SQLINTEGER>& keys, bool fetch,
              SQLINTEGER* second = nullptr) {
    SQLHSTMT st = Statement();
    Check(SQLPrepare(st, (SQLCHAR*)sql.c_str(), SQL_NTS), SQL_HANDLE_STMT, st,
          name + ": prepare " + sql);
    SQLINTEGER key = 0;
    SQLLEN zero = 0;
    SQLUSMALLINT at = 1;
    if (second)
      SQLBindParameter(st, at++, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, second, 0,
                       &zero);
    SQLBindParameter(st, at, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &key, 0, &zero);
    Bound b;
    long rows = 0;
    bool bound = false;
    for (SQLINTEGER k : keys) {
      key = k;
      if (second) *second = k % 1000;
      Check(SQLExecute(st), SQL_HANDLE_STMT, st, name + ": " + sql);
      if (!fetch) {
        ++rows;
        continue;
      }
      if (!bound) b.Bind(st);
      bound = true;
      rows += b.Drain(st, name);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return rows;
  }
};

// The folder of the driver and the programs: VELDR_OUT, else out/ beside
// the folder of this program.
fs::path Out() {
  if (const char* out = std::getenv("VELDR_OUT")) return out;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "out";
}

void RunTool(const fs::path& tool, const std::vector<std::string>& args) {
  std::string command = tool.string();
  for (const std::string& a : args) command += " '" + a + "'";
  command += " >/dev/null";
  if (std::system(command.c_str()) != 0) Fail("failed: " + command);
}

// veldr-server on the file, on a free loopback port, over TLS with the
// certificate and key given (none: plain, as --plain serves); stopped with
// the object.
struct Server {
  pid_t pid = -1;
  std::string address;

  Server(const fs::path& program, const fs::path& database, const fs::path& cert,
         const fs::path& key) {
    int out[2];
    if (pipe(out) != 0) Fail("no pipe");
    pid = fork();
    if (pid < 0) Fail("no process");
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (cert.empty())
        execl(program.c_str(), program.c_str(), database.c_str(), "--port", "0", "--plain",
              static_cast<char*>(nullptr));
      else
        execl(program.c_str(), program.c_str(), database.c_str(), "--port", "0", "--cert",
              cert.c_str(), "--key", key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    g_server = pid;
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "listening on ";
    if (line.compare(0, prefix.size(), prefix) != 0) {
      Stop();
      Fail("veldr-server did not start: " + line);
    }
    address = line.substr(prefix.size());
  }
  ~Server() { Stop(); }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = g_server = -1;
  }
};

// The operations, in the order they are printed.
enum Op {
  kConnect,
  kFullFetch,
  kKeyRange,
  kPointLookups,
  kOrderBy,
  kGroupBy,
  kDistinct,
  kLike,
  kInserts,
  kUpdates,
  kOps
};
const char* const kOpNames[kOps] = {
    "connect to the first row (ms)",
    "full fetch, bound columns",
    "key range of 1%",
    "10,000 point lookups by key",
    "ORDER BY a text column",
    "GROUP BY city, COUNT, SUM",
    "DISTINCT city",
    "LIKE with a prefix, 1%",
    "10,000 INSERTs (autocommit)",
    "10,000 UPDATEs by key",
};

struct Result {
  double seconds[kOps] = {};
  long rows[kOps] = {};
  bool ran = false;
};

// Every operation on one target. `connect` is its connection string; the
// rows inserted are deleted again afterwards (untimed), so that each target
// reads the same rows.
Result Measure(const std::string& label, const std::string& connect, long rows) {
  Result r;
  r.ran = true;
  // The best of five: a fresh connection until its first row.
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const double s = Seconds([&] {
      Connection c(label, connect);
      SQLHSTMT st = c.Statement();
      Check(SQLExecDirect(st, (SQLCHAR*)"SELECT No, Name FROM Bench WHERE No = 1", SQL_NTS),
            SQL_HANDLE_STMT, st, label + ": first row");
      Check(SQLFetch(st), SQL_HANDLE_STMT, st, label + ": first row");
      SQLFreeHandle(SQL_HANDLE_STMT, st);
    });
    best = std::min(best, s);
  }
  r.seconds[kConnect] = best * 1000;
  r.rows[kConnect] = 1;

  Connection c(label, connect);
  const std::string all = "SELECT No, Name, City, Amount FROM Bench";
  const long from = rows / 2;
  const std::string range = all + " WHERE No >= " + std::to_string(from) + " AND No < " +
                            std::to_string(from + std::max(1L, rows / 100));
  const struct {
    Op op;
    std::string sql;
  } queries[] = {
      {kFullFetch, all},
      {kKeyRange, range},
      {kOrderBy, "SELECT No, Name FROM Bench ORDER BY Name"},
      {kGroupBy, "SELECT City, COUNT(*), SUM(Amount) FROM Bench GROUP BY City"},
      {kDistinct, "SELECT DISTINCT City FROM Bench"},
      {kLike, "SELECT No, Name FROM Bench WHERE Name LIKE 'AB%'"},
  };
  // A short query is timed again (up to five times, within about a second)
  // and the best run kept: one run of a few milliseconds is mostly noise.
  for (const auto& q : queries) {
    double spent = 0, best = 1e9;
    for (int run = 0; run < 5 && (run == 0 || spent < 1.0); ++run) {
      const double s = Seconds([&] { r.rows[q.op] = c.Query(q.sql); });
      spent += s;
      best = std::min(best, s);
      if (s > 0.1) break;
    }
    r.seconds[q.op] = best;
  }
  // Every row of this count's table, or the data source reached another one.
  if (r.rows[kFullFetch] != rows)
    Fail(label + ": the full fetch read " + std::to_string(r.rows[kFullFetch]) + " rows of " +
         std::to_string(rows) + " (another database behind the data source?)");

  std::mt19937 rng(29);
  std::vector<SQLINTEGER> keys(kLookups);
  for (SQLINTEGER& k : keys) k = static_cast<SQLINTEGER>(1 + rng() % rows);
  r.seconds[kPointLookups] = Seconds([&] {
    r.rows[kPointLookups] =
        c.PerKey("SELECT No, Name, City, Amount FROM Bench WHERE No = ?", keys, true);
  });

  if (!g_writes) {
    r.seconds[kInserts] = r.seconds[kUpdates] = -1;
    return r;
  }
  std::vector<SQLINTEGER> fresh(kWrites);
  for (long i = 0; i < kWrites; ++i) fresh[i] = static_cast<SQLINTEGER>(rows + 1 + i);
  SQLINTEGER amount = 0;
  r.seconds[kInserts] = Seconds([&] {
    r.rows[kInserts] =
        c.PerKey("INSERT INTO Bench (Amount, No, Name, City) VALUES (?, ?, 'Inserted', 'Oslo')",
                 fresh, false, &amount);
  });
  r.seconds[kUpdates] = Seconds([&] {
    r.rows[kUpdates] = c.PerKey("UPDATE Bench SET Amount = ? WHERE No = ?", keys, false, &amount);
  });
  c.Exec("DELETE FROM Bench WHERE No > " + std::to_string(rows));
  return r;
}

// Our rows into the SQLite table, read through our driver.
void CopyRows(Connection& from, Connection& to) {
  to.Exec(
      "CREATE TABLE Bench (No INTEGER PRIMARY KEY, Name VARCHAR(30), City VARCHAR(30), Amount "
      "NUMERIC(15,2))");
  SQLSetConnectAttr(to.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                    0);
  SQLHSTMT in = to.Statement();
  Check(SQLPrepare(in, (SQLCHAR*)"INSERT INTO Bench VALUES (?, ?, ?, ?)", SQL_NTS), SQL_HANDLE_STMT,
        in, "sqlite: prepare");
  SQLHSTMT out = from.Statement();
  Check(SQLExecDirect(out, (SQLCHAR*)"SELECT No, Name, City, Amount FROM Bench", SQL_NTS),
        SQL_HANDLE_STMT, out, "veldr: copy");
  Bound b;
  b.Bind(out);
  for (SQLUSMALLINT c = 1; c <= 4; ++c)
    SQLBindParameter(in, c, SQL_PARAM_INPUT, SQL_C_CHAR, c == 1 ? SQL_INTEGER : SQL_VARCHAR, 30, 0,
                     b.data[c - 1], sizeof b.data[0], &b.length[c - 1]);
  SQLRETURN rc;
  while ((rc = SQLFetch(out)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)
    Check(SQLExecute(in), SQL_HANDLE_STMT, in, "sqlite: insert");
  SQLFreeHandle(SQL_HANDLE_STMT, out);
  SQLFreeHandle(SQL_HANDLE_STMT, in);
  SQLEndTran(SQL_HANDLE_DBC, to.dbc, SQL_COMMIT);
  SQLSetConnectAttr(to.dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                    0);
}

std::string Ratio(const Result& a, const Result& b, Op op) {
  if (!a.ran || !b.ran || b.seconds[op] <= 0 || a.seconds[op] < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", a.seconds[op] / b.seconds[op]);
  return text;
}

std::string Time(const Result& r, Op op) {
  if (!r.ran || r.seconds[op] < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", r.seconds[op]);
  return text;
}

void Print(long rows, const Result& local, const Result& server, const Result& plain,
           const Result& lite) {
  std::printf("\n%ld rows; seconds (connect: milliseconds); server: over TLS, plain: without\n",
              rows);
  std::printf("%-30s %9s %9s %9s %9s %10s %10s %12s %10s %s\n", "operation", "local", "server",
              "plain", "sqlite", "local/sq", "server/sq", "server/local", "TLS/plain", "rows");
  for (int i = 0; i < kOps; ++i) {
    const Op op = static_cast<Op>(i);
    std::string same = "same";
    for (const Result* r : {&server, &plain, &lite})
      if (r->ran && r->rows[op] != local.rows[op])
        same = "DIFFER " + std::to_string(local.rows[op]) + "/" + std::to_string(r->rows[op]);
    std::printf("%-30s %9s %9s %9s %9s %10s %10s %12s %10s %ld %s\n", kOpNames[op],
                Time(local, op).c_str(), Time(server, op).c_str(), Time(plain, op).c_str(),
                Time(lite, op).c_str(), Ratio(local, lite, op).c_str(),
                Ratio(server, lite, op).c_str(), Ratio(server, local, op).c_str(),
                Ratio(server, plain, op).c_str(), local.rows[op], same.c_str());
  }
  std::fflush(stdout);
}

std::vector<long> ParseRows(const std::string& list) {
  std::vector<long> out;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = std::min(list.find(',', at), list.size());
    const std::string piece = list.substr(at, end - at);
    char* stop = nullptr;
    const long n = std::strtol(piece.c_str(), &stop, 10);
    if (piece.empty() || *stop || n < 100 || n > 100000000)
      Fail("--rows takes counts of 100 to 100,000,000, separated by commas");
    out.push_back(n);
    at = end + 1;
  }
  return out;
}

// The data source names of one row count. The driver manager reads odbc.ini
// once per name and keeps what it read, so a name written again with another
// database or address would still reach the first: every row count, and each
// server of it, has names of its own.
struct SourceNames {
  std::string local, server, plain, sqlite;
  explicit SourceNames(long rows)
      : local("VeldrBench" + std::to_string(rows)),
        server("VeldrServer" + std::to_string(rows)),
        plain("VeldrPlain" + std::to_string(rows)),
        sqlite("SqliteBench" + std::to_string(rows)) {}
};

// The driver manager's files, with every data source of the run so far
// (`sources`: sections already written, kept so that no name changes what it
// names): our local database, our servers (their certificate trusted through
// SSLCA, or without one a plain connection) and the SQLite databases.
void WriteIni(const fs::path& folder, const std::string& sources, bool sqlite) {
  std::ofstream inst(folder / "odbcinst.ini");
  inst << "[VELDR]\nDriver = " << (Out() / "veldr.so").string() << "\nThreading = 3\n";
  if (sqlite) inst << "[SQLite3]\nDriver = " << kSqliteDriver << "\n";
  std::ofstream ini(folder / "odbc.ini");
  ini << sources;
  setenv("ODBCSYSINI", folder.c_str(), 1);
  setenv("ODBCINI", (folder / "odbc.ini").c_str(), 1);
}

constexpr const char* kCommonSource = "Driver = VELDR\nCN = DEMO\nIT = a-z,A-Z,0-9,_\n";

std::string LocalSource(const std::string& name, const fs::path& database) {
  return "[" + name + "]\n" + kCommonSource + "Database = " + database.string() + "\n";
}

// A server's section; no certificate: a plain connection.
std::string ServerSource(const std::string& name, const std::string& address,
                         const fs::path& cert) {
  return "[" + name + "]\n" + kCommonSource + "CSF = Yes\nNType = tcp\nSName = " + address +
         "\nDatabase = bench\n" +
         (cert.empty() ? std::string("SSL = No") : "SSLCA = " + cert.string()) + "\n";
}

// One row count in a folder of its own below `top`; the driver manager's
// files stay in `top` (it keeps the first folder it was given) and gain the
// sections of this count (`sources`, the run's so far).
void BenchRows(const fs::path& top, long rows, bool withServer, std::string& sources) {
  const fs::path out = Out();
  const bool sqlite = fs::exists(kSqliteDriver);
  const fs::path data = top / std::to_string(rows);
  const SourceNames names(rows);
  fs::create_directories(data);
  const fs::path database = data / "bench.vdb";
  RunTool(out / "veldr-db", {"create", database.string()});
  RunTool(out / "veldr-db", {"add-user", database.string(), "BENCH", "--password", "bench"});
  RunTool(out / "veldr-db", {"add-member", database.string(), "BENCH", "SUPER"});
  sources += LocalSource(names.local, database);
  if (sqlite)
    sources += "[" + names.sqlite +
               "]\nDriver = SQLite3\nDatabase = " + (data / "bench.sqlite").string() + "\n";
  WriteIni(top, sources, sqlite);
  const std::string login = ";UID=BENCH;PWD=bench";
  const std::string ours = "DSN=" + names.local + login;

  {
    Connection c("veldr", ours);
    c.Exec("CREATE TABLE Bench (No S32, Name STRING(30), City STRING(30), Amount BCD(15,2))");
  }
  const double fill = Seconds([&] {
    RunTool(out / "veldr-db", {"fill", database.string(), "--company", "DEMO", "--table", kOurTable,
                               "--records", std::to_string(rows), "--varied"});
  });
  std::printf("\nloaded %ld rows with veldr-db fill in %.1f s\n", rows, fill);
  if (sqlite) {
    Connection from("veldr", ours);
    Connection to("sqlite", "DSN=" + names.sqlite);
    std::printf("copied them into SQLite in %.1f s\n", Seconds([&] { CopyRows(from, to); }));
  }
  std::fflush(stdout);

  const Result local = Measure("veldr", ours, rows);
  Result server;
  if (withServer) {
    const fs::path cert = data / "server.crt", key = data / "server.key";
    RunTool(out / "veldr-db", {"make-certificate", cert.string(), key.string()});
    Server s(out / "veldr-server", database, cert, key);
    sources += ServerSource(names.server, s.address, cert);
    WriteIni(top, sources, sqlite);
    server = Measure("veldr-server", "DSN=" + names.server + login, rows);
  }
  Result plain;
  if (withServer) {
    Server s(out / "veldr-server", database, {}, {});
    sources += ServerSource(names.plain, s.address, {});
    WriteIni(top, sources, sqlite);
    plain = Measure("veldr-server plain", "DSN=" + names.plain + login, rows);
  }
  Result lite;
  if (sqlite) lite = Measure("sqlite", "DSN=" + names.sqlite, rows);
  Print(rows, local, server, plain, lite);
  fs::remove_all(data);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> counts = {100000, 1000000};
  bool withServer = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick")
      counts = {20000};
    else if (a == "--no-server")
      withServer = false;
    else if (a == "--no-writes")
      g_writes = false;
    else if (a == "--rows" && i + 1 < argc)
      counts = ParseRows(argv[++i]);
    else
      Fail("usage: veldr_odbc_bench [--rows N[,N...]] [--quick] [--no-server] [--no-writes]");
  }
  if (!fs::exists(Out() / "veldr.so")) Fail("no driver at " + (Out() / "veldr.so").string());
  if (!fs::exists(kSqliteDriver))
    std::printf("the SQLite ODBC driver is not installed: ours alone\n");
  char pattern[] = "/tmp/veldr-odbc-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("no temporary folder");
  std::string sources;
  for (long rows : counts) BenchRows(pattern, rows, withServer, sources);
  fs::remove_all(pattern);
  return 0;
}
