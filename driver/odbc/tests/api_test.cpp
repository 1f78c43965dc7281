// The exported functions as a client calls them (linked here beside the
// ISAM double): handle checks, the answer of what is not built, exceptions
// kept inside, and two threads calling at once.
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "odbc/drv_handles.h"
#include "support/handle_fixture.h"

namespace {

using handletest::HandleTest;

SQLCHAR* Text(const char* s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s)); }

// The pending message of one handle as SQLError reports it.
std::string StateOf(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt, SQLINTEGER* native = nullptr) {
  SQLCHAR state[6] = {};
  SQLCHAR text[SQL_MAX_MESSAGE_LENGTH] = {};
  SQLINTEGER n = 0;
  SQLSMALLINT length = 0;
  if (SQLError(env, dbc, stmt, state, &n, text, sizeof text, &length) != SQL_SUCCESS) return "";
  if (native != nullptr) *native = n;
  return reinterpret_cast<char*>(state);
}

class ApiTest : public HandleTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQLAllocEnv(&env), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocConnect(env, &dbc), SQL_SUCCESS);
  }
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
};

// Null, freed, foreign and wrong-kind handles are refused without being read.
TEST_F(ApiTest, HandlesThatAreNotLiveAreRefused) {
  SQLHDBC freed = SQL_NULL_HDBC;
  ASSERT_EQ(SQLAllocConnect(env, &freed), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeConnect(freed), SQL_SUCCESS);
  char foreign[4096] = {};
  const std::vector<std::pair<const char*, void*>> handles = {
      {"null", nullptr}, {"freed", freed}, {"foreign", foreign}};
  for (const auto& [name, h] : handles) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SQLConnect(h, Text("DEMO"), SQL_NTS, nullptr, 0, nullptr, 0), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLDisconnect(h), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLFreeConnect(h), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLAllocConnect(h, &freed), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLFreeEnv(h), SQL_INVALID_HANDLE);
    EXPECT_EQ(SQLFetch(h), SQL_INVALID_HANDLE);
    if (h != nullptr) {
      EXPECT_EQ(StateOf(nullptr, h, nullptr), "");
    }
  }
  // A handle of another kind.
  EXPECT_EQ(SQLDisconnect(env), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLFreeEnv(dbc), SQL_INVALID_HANDLE);
  SQLCHAR state[6];
  EXPECT_EQ(SQLError(dbc, nullptr, nullptr, state, nullptr, nullptr, 0, nullptr),
            SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLError(nullptr, nullptr, nullptr, state, nullptr, nullptr, 0, nullptr),
            SQL_INVALID_HANDLE);
}

TEST_F(ApiTest, InformationThroughTheExportsAndTheNotSupportedAnswer) {
  char text[16] = {};
  SQLSMALLINT length = 0;
  EXPECT_EQ(SQLGetInfo(dbc, SQL_DRIVER_ODBC_VER, text, sizeof text, &length), SQL_SUCCESS);
  EXPECT_STREQ(text, "02.50");
  EXPECT_EQ(length, 5);
  // A type the driver does not know is out of range; the driver manager's
  // own types are not the driver's to answer.
  EXPECT_EQ(SQLGetInfo(dbc, 200, text, sizeof text, &length), SQL_ERROR);
  SQLINTEGER native = 0;
  EXPECT_EQ(StateOf(nullptr, dbc, nullptr, &native), "S1096");
  EXPECT_EQ(native, 1043);
  EXPECT_EQ(SQLGetInfo(dbc, SQL_DRIVER_HDBC, text, sizeof text, &length), SQL_ERROR);
  EXPECT_EQ(StateOf(nullptr, dbc, nullptr, &native), "IM001");
  EXPECT_EQ(native, 1003);
  SQLUINTEGER value = 9;
  EXPECT_EQ(SQLGetConnectOption(dbc, SQL_ACCESS_MODE, &value), SQL_SUCCESS);
  EXPECT_EQ(value, 0u);  // not connected: read-write
}

TEST_F(ApiTest, ConnectAndTheErrorsOfTheConnection) {
  EXPECT_EQ(SQLConnect(dbc, Text("DEMO"), SQL_NTS, Text("tester"), SQL_NTS, Text("bad"), SQL_NTS),
            SQL_ERROR);
  EXPECT_EQ(StateOf(nullptr, dbc, nullptr), "28000");
  ASSERT_EQ(SQLConnect(dbc, Text("DEMO"), 4, Text("tester"), 6, Text("secret"), 6), SQL_SUCCESS);
  EXPECT_EQ(SQLConnect(dbc, Text("DEMO"), SQL_NTS, nullptr, 0, nullptr, 0), SQL_ERROR);
  EXPECT_EQ(StateOf(nullptr, dbc, nullptr), "08002");
  EXPECT_EQ(SQLDisconnect(dbc), SQL_SUCCESS);
  EXPECT_EQ(closes, 2);  // the refused login's session and the connected one
  EXPECT_EQ(SQLFreeConnect(dbc), SQL_SUCCESS);
  EXPECT_EQ(SQLFreeEnv(env), SQL_SUCCESS);
  EXPECT_EQ(SQLFreeEnv(env), SQL_INVALID_HANDLE);  // freed
}

TEST_F(ApiTest, AnExceptionBecomesAnErrorOnTheHandle) {
  EXPECT_EQ(SQLConnect(dbc, Text("THROWS"), SQL_NTS, nullptr, 0, nullptr, 0), SQL_ERROR);
  SQLINTEGER native = 0;
  EXPECT_EQ(StateOf(nullptr, dbc, nullptr, &native), "S1000");
  EXPECT_EQ(native, 1019);
  EXPECT_EQ(SQLConnect(dbc, Text("DEMO"), SQL_NTS, nullptr, 0, nullptr, 0), SQL_SUCCESS);
}

// Two threads connect, fail, query errors and disconnect on connections of
// the one environment at once: the lock keeps the records and the shared
// session whole.
TEST_F(ApiTest, TwoThreadsAtOnce) {
  auto work = [this](const char* password) {
    for (int i = 0; i < 200; ++i) {
      SQLHENV e = SQL_NULL_HENV;
      SQLHDBC c = SQL_NULL_HDBC;
      if (SQLAllocEnv(&e) != SQL_SUCCESS || SQLAllocConnect(e, &c) != SQL_SUCCESS) return;
      const SQLRETURN rc =
          SQLConnect(c, Text("DEMO"), SQL_NTS, Text("tester"), SQL_NTS, Text(password), SQL_NTS);
      EXPECT_EQ(rc, std::strcmp(password, "secret") == 0 ? SQL_SUCCESS : SQL_ERROR);
      if (rc != SQL_SUCCESS) {
        EXPECT_EQ(StateOf(nullptr, c, nullptr), "28000");
      }
      EXPECT_EQ(SQLDisconnect(c), SQL_SUCCESS);
      EXPECT_EQ(SQLFreeConnect(c), SQL_SUCCESS);
      EXPECT_EQ(SQLFreeEnv(e), SQL_SUCCESS);
    }
  };
  std::thread a(work, "secret");
  std::thread b(work, "wrong");
  a.join();
  b.join();
  EXPECT_EQ(odbc::DRV_EnvironmentRefs, 1);  // the fixture's own
  auto* e = static_cast<odbc::OdbcEnvironment*>(env);
  EXPECT_EQ(e->shared_count, 0);
  EXPECT_EQ(e->shared_session, nullptr);
  EXPECT_EQ(e->first_connection, static_cast<odbc::OdbcConnection*>(dbc));
}

}  // namespace
