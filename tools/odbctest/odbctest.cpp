// odbctest.cpp: veldr-odbctest, the developer's test program. Through the
// driver manager it connects with a connection string (SQL_DRIVER_COMPLETE,
// no window), runs one query, and logs every row ("%8ld : " and "%s " per
// column) and every error ("HSTMT : ", "HDBC  : ", "HENV  : " with the
// SQLSTATE and the message) to standard output; with --window it shows the
// same log in a window with a fixed font and vertical scrolling.
//
//   veldr-odbctest [--window] [--screenshot FILE] [CONNECTION-STRING [QUERY]]
//
// The connection string and the query also come from VELDR_ODBCTEST_CONNECT
// and VELDR_ODBCTEST_QUERY. Exit code 0 when the query ran, 1 otherwise, 2
// for a wrong command line.
#include <sql.h>
#include <sqlext.h>

#include <QApplication>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kDefaultConnect[] = "DSN=E2E";
constexpr char kDefaultQuery[] =
    "SELECT Sales_Header.No_, Customer.Name FROM Sales_Header, Customer "
    "WHERE Sales_Header.Customer_No_ = Customer.No_ ORDER BY Sales_Header.No_";
constexpr std::size_t kLogMax = 1 << 20;  // the window keeps the first MiB of the log

struct Options {
  bool window = false;
  std::string screenshot;
  std::string connect;
  std::string query;
};

// The log: every entry goes to standard output at once, and into the text
// the window shows.
std::string g_log;

void Log(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  if (g_log.size() + text.size() <= kLogMax) g_log += text;
}

std::string Format(const char* format, const char* a, const char* b) {
  char line[2048];
  std::snprintf(line, sizeof line, format, a, b);
  return line;
}

// Every pending error of one handle (the others passed as null).
void LogErrors(const char* prefix, SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt) {
  SQLCHAR state[6];
  SQLCHAR message[SQL_MAX_MESSAGE_LENGTH + 1];
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  while (SQLError(env, dbc, stmt, state, &native, message, sizeof message, &length) ==
         SQL_SUCCESS) {
    Log(Format("%s%s ", prefix, reinterpret_cast<char*>(state)) +
        Format("%s%s\n", reinterpret_cast<char*>(message), ""));
  }
}

void LogAll(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt) {
  if (stmt != SQL_NULL_HSTMT) LogErrors("HSTMT : ", SQL_NULL_HENV, SQL_NULL_HDBC, stmt);
  if (dbc != SQL_NULL_HDBC) LogErrors("HDBC  : ", SQL_NULL_HENV, dbc, SQL_NULL_HSTMT);
  if (env != SQL_NULL_HENV) LogErrors("HENV  : ", env, SQL_NULL_HDBC, SQL_NULL_HSTMT);
}

bool Ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// The fixed sequence: connect, run the query, fetch every row, free all.
bool RunTest(const Options& options) {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  bool ran = false;
  if (!Ok(SQLAllocEnv(&env))) {
    Log("HENV  : the environment cannot be allocated\n");
    return false;
  }
  if (!Ok(SQLAllocConnect(env, &dbc))) {
    LogAll(env, SQL_NULL_HDBC, SQL_NULL_HSTMT);
    SQLFreeEnv(env);
    return false;
  }
  SQLCHAR out[256];
  SQLSMALLINT outLength = 0;
  const SQLRETURN connected = SQLDriverConnect(
      dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(options.connect.c_str())), SQL_NTS,
      out, sizeof out, &outLength, SQL_DRIVER_COMPLETE);
  if (!Ok(connected)) {
    LogAll(env, dbc, SQL_NULL_HSTMT);
  } else {
    if (Ok(SQLAllocStmt(dbc, &stmt))) {
      if (!Ok(SQLExecDirect(stmt,
                            reinterpret_cast<SQLCHAR*>(const_cast<char*>(options.query.c_str())),
                            SQL_NTS))) {
        LogAll(SQL_NULL_HENV, SQL_NULL_HDBC, stmt);
      } else {
        SQLSMALLINT columns = 0;
        if (!Ok(SQLNumResultCols(stmt, &columns))) {
          LogAll(SQL_NULL_HENV, SQL_NULL_HDBC, stmt);
        } else {
          ran = true;
          long row = 0;
          while (SQLFetch(stmt) == SQL_SUCCESS) {
            char number[32];
            std::snprintf(number, sizeof number, "%8ld : ", ++row);
            std::string line = number;
            for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
              char value[255] = {};
              SQLLEN length = 0;
              if (SQLGetData(stmt, c, SQL_C_CHAR, value, sizeof value, &length) == SQL_SUCCESS)
                line += std::string(length == SQL_NULL_DATA ? "" : value) + " ";
            }
            Log(line + "\n");
          }
          LogAll(SQL_NULL_HENV, SQL_NULL_HDBC, stmt);
        }
      }
      SQLFreeStmt(stmt, SQL_DROP);
    } else {
      LogAll(SQL_NULL_HENV, dbc, SQL_NULL_HSTMT);
    }
    SQLDisconnect(dbc);
  }
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  std::fflush(stdout);
  return ran;
}

bool ParseArguments(int argc, char** argv, Options* options) {
  const char* connect = std::getenv("VELDR_ODBCTEST_CONNECT");
  const char* query = std::getenv("VELDR_ODBCTEST_QUERY");
  options->connect = connect && connect[0] ? connect : kDefaultConnect;
  options->query = query && query[0] ? query : kDefaultQuery;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--window") {
      options->window = true;
    } else if (a == "--screenshot" && i + 1 < argc) {
      options->window = true;
      options->screenshot = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      return false;
    } else if (positional == 0) {
      options->connect = a;
      ++positional;
    } else if (positional == 1) {
      options->query = a;
      ++positional;
    } else {
      return false;
    }
  }
  return true;
}

bool DisplayThere() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && x[0]) || (wayland && wayland[0]);
}

// The log in a window titled as the test suite, scrolled with the keys and
// the scroll bar; with a screenshot file the picture is taken and the
// program ends.
int ShowWindow(int argc, char** argv, const Options& options) {
  QApplication app(argc, argv);
  QPlainTextEdit view;
  view.setWindowTitle("ODBC performance test suite");
  view.setObjectName("veldr_test_window");
  view.setReadOnly(true);
  view.setLineWrapMode(QPlainTextEdit::NoWrap);
  view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  view.setPlainText(QString::fromLocal8Bit(g_log.data(), static_cast<qsizetype>(g_log.size())));
  view.setFixedSize(640, 400);
  view.show();
  if (!options.screenshot.empty()) {
    int rc = 0;
    QTimer::singleShot(300, [&] {
      if (!view.grab().save(QString::fromStdString(options.screenshot))) rc = 1;
      app.quit();
    });
    app.exec();
    return rc;
  }
  return app.exec();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: veldr-odbctest [--window] [--screenshot FILE] [CONNECTION-STRING "
                 "[QUERY]]\n");
    return 2;
  }
  const bool ran = RunTest(options);
  if (options.window) {
    if (!DisplayThere()) {
      std::fprintf(stderr, "veldr-odbctest: no display for the window\n");
    } else if (ShowWindow(argc, argv, options) != 0) {
      return 1;
    }
  }
  return ran ? 0 : 1;
}
