// odbc_bench: times the driver through the unixODBC driver manager against
// the SQLite ODBC driver on the same data, in the same run.
//
//   veldr_odbc_bench [ROWS]      (default 1,000,000)
//
// It writes private odbcinst.ini and odbc.ini files into a temporary folder
// (ODBCSYSINI, ODBCINI), makes a database of ours with the database tool (a
// user BENCH in the SUPER role), creates the table Bench (No S32 key, Name
// STRING(30), Grp S32, Amount BCD(15,2)) through each driver and loads the same
// ROWS rows into both with parameterised INSERTs, then runs each query on
// both, fetching every row and reading every column, and prints the two
// times, their ratio and whether the row counts agree. Not a test: nothing
// here is timed against a limit.
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "odbc_bench: %s\n", what.c_str());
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
  ~Connection() {
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }

  void Exec(const std::string& sql) {
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    Check(SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS), SQL_HANDLE_STMT, st,
          name + ": " + sql);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
  }

  // Runs a query, fetches every row and reads every column as text.
  long Query(const std::string& sql) {
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    Check(SQLExecDirect(st, (SQLCHAR*)sql.c_str(), SQL_NTS), SQL_HANDLE_STMT, st,
          name + ": " + sql);
    SQLSMALLINT columns = 0;
    SQLNumResultCols(st, &columns);
    long rows = 0;
    char buffer[256];
    SQLLEN length = 0;
    SQLRETURN rc;
    while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c)
        SQLGetData(st, c, SQL_C_CHAR, buffer, sizeof buffer, &length);
      ++rows;
    }
    if (rc != SQL_NO_DATA) Check(rc, SQL_HANDLE_STMT, st, name + ": fetch");
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return rows;
  }

  // INSERTs rows [first, first + count) into `table` with one prepared,
  // parameterised statement; `commit_every` > 0 commits in batches (the
  // SQLite side; ours commits every row itself).
  void Load(const std::string& table, long first, long count, long commit_every) {
    if (commit_every > 0)
      SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                        0);
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    const std::string sql = "INSERT INTO " + table + " (No, Name, Grp, Amount) VALUES (?, ?, ?, ?)";
    Check(SQLPrepare(st, (SQLCHAR*)sql.c_str(), SQL_NTS), SQL_HANDLE_STMT, st, name + ": prepare");
    SQLINTEGER no = 0, grp = 0;
    char text[32];
    double amount = 0;
    SQLLEN text_length = SQL_NTS, zero = 0;
    SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &no, 0, &zero);
    SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 30, 0, text, sizeof text,
                     &text_length);
    SQLBindParameter(st, 3, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &grp, 0, &zero);
    SQLBindParameter(st, 4, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &amount, 0, &zero);
    for (long i = first; i < first + count; ++i) {
      no = static_cast<SQLINTEGER>(i);
      std::snprintf(text, sizeof text, "Name%06ld", (i * 7919) % 1000000);
      grp = static_cast<SQLINTEGER>(i % 100);
      amount = static_cast<double>(i) / 4;
      Check(SQLExecute(st), SQL_HANDLE_STMT, st, name + ": insert");
      if (commit_every > 0 && (i - first + 1) % commit_every == 0)
        SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
    }
    if (commit_every > 0) {
      SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
      SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                        0);
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
  }
};

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Run(const fs::path& tool, const std::vector<std::string>& args) {
  std::string command = tool.string();
  for (const std::string& a : args) command += " '" + a + "'";
  command += " >/dev/null";
  if (std::system(command.c_str()) != 0) Fail("failed: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  if (rows < 10) Fail("ROWS must be at least 10");
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path out = std::getenv("VELDR_OUT") != nullptr
                           ? fs::path(std::getenv("VELDR_OUT"))
                           : self.parent_path().parent_path() / "out";
  if (!fs::exists(out / "veldr.so")) Fail("no driver at " + (out / "veldr.so").string());
  const bool sqlite = fs::exists(kSqliteDriver);

  char pattern[] = "/tmp/veldr-odbc-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("no temporary folder");
  const fs::path folder = pattern;
  const fs::path database = folder / "bench.vdb";
  Run(out / "veldr-db", {"create", database.string()});
  Run(out / "veldr-db", {"add-user", database.string(), "BENCH", "--password", "bench"});
  Run(out / "veldr-db", {"add-member", database.string(), "BENCH", "SUPER"});
  {
    std::ofstream inst(folder / "odbcinst.ini");
    inst << "[VELDR]\nDriver = " << (out / "veldr.so").string() << "\nThreading = 3\n";
    if (sqlite) inst << "[SQLite3]\nDriver = " << kSqliteDriver << "\n";
    std::ofstream ini(folder / "odbc.ini");
    ini << "[VeldrBench]\nDriver = VELDR\nDatabase = " << database.string()
        << "\nCN = DEMO\nIT = a-z,A-Z,0-9,_\n";
    if (sqlite)
      ini << "[SqliteBench]\nDriver = SQLite3\nDatabase = " << (folder / "bench.sqlite").string()
          << "\n";
  }
  setenv("ODBCSYSINI", folder.c_str(), 1);
  setenv("ODBCINI", (folder / "odbc.ini").c_str(), 1);

  Connection ours("veldr", "DSN=VeldrBench;UID=BENCH;PWD=bench");
  std::vector<Connection*> peers = {&ours};
  Connection* lite = sqlite ? new Connection("sqlite", "DSN=SqliteBench") : nullptr;
  if (lite != nullptr) peers.push_back(lite);
  const char* ddl[] = {
      "CREATE TABLE Bench (No S32, Name STRING(30), Grp S32, Amount BCD(15,2))",
      "CREATE TABLE BenchIns (No S32, Name STRING(30), Grp S32, Amount BCD(15,2))"};
  const char* lite_ddl[] = {
      "CREATE TABLE Bench (No INTEGER PRIMARY KEY, Name VARCHAR(30), Grp INTEGER, Amount NUMERIC)",
      "CREATE TABLE BenchIns (No INTEGER PRIMARY KEY, Name VARCHAR(30), Grp INTEGER, Amount "
      "NUMERIC)"};
  for (int i = 0; i < 2; ++i) {
    ours.Exec(ddl[i]);
    if (lite != nullptr) lite->Exec(lite_ddl[i]);
  }

  std::printf("%ld rows; times in seconds; ratio = veldr / sqlite%s\n", rows,
              sqlite ? "" : " (the SQLite ODBC driver is not installed: veldr alone)");
  std::printf("%-34s %10s %10s %8s %s\n", "query", "veldr", "sqlite", "ratio", "rows");
  auto line = [&](const char* label, double a, double b, long ra, long rb) {
    if (lite != nullptr)
      std::printf(
          "%-34s %10.3f %10.3f %8.2f %s\n", label, a, b, b > 0 ? a / b : 0.0,
          ra == rb ? "same" : ("DIFFER " + std::to_string(ra) + "/" + std::to_string(rb)).c_str());
    else
      std::printf("%-34s %10.3f %10s %8s %ld\n", label, a, "-", "-", ra);
  };
  {
    const double a = Seconds([&] { ours.Load("Bench", 1, rows, 0); });
    const double b = lite ? Seconds([&] { lite->Load("Bench", 1, rows, 10000); }) : 0;
    line("load (parameterised INSERTs)", a, b, rows, rows);
  }
  const struct {
    const char* label;
    std::string sql;
  } queries[] = {
      {"full fetch, every column", "SELECT No, Name, Grp, Amount FROM Bench"},
      {"key range of 10,000 rows",
       "SELECT No, Name, Grp, Amount FROM Bench WHERE No >= " + std::to_string(rows / 2) +
           " AND No < " + std::to_string(rows / 2 + 10000)},
      {"ORDER BY a text column", "SELECT No, Name FROM Bench ORDER BY Name"},
      {"GROUP BY with COUNT and SUM", "SELECT Grp, COUNT(*), SUM(Amount) FROM Bench GROUP BY Grp"},
      {"DISTINCT", "SELECT DISTINCT Grp FROM Bench"},
      {"LIKE with a prefix", "SELECT No, Name FROM Bench WHERE Name LIKE 'Name12%'"},
  };
  for (const auto& q : queries) {
    long ra = 0, rb = 0;
    const double a = Seconds([&] { ra = ours.Query(q.sql); });
    const double b = lite ? Seconds([&] { rb = lite->Query(q.sql); }) : 0;
    line(q.label, a, b, ra, rb);
  }
  {
    const double a = Seconds([&] { ours.Load("BenchIns", 1, 10000, 0); });
    const double b = lite ? Seconds([&] { lite->Load("BenchIns", 1, 10000, 0); }) : 0;
    line("10,000 parameterised INSERTs", a, b, 10000, 10000);
  }
  delete lite;
  fs::remove_all(folder);
  return 0;
}
