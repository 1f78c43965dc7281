// The life of environment and connection handles and the one shared
// session, over the ISAM double.
#include <cstring>
#include <string>

#include "odbc/drv_handles.h"
#include "support/handle_fixture.h"

namespace {

using namespace odbc;
using handletest::HandleTest;

// A null pointer stays null through the cast, which Connect relies on to pass a missing user name
// or password on.
const SQLCHAR* Text(const char* s) { return reinterpret_cast<const SQLCHAR*>(s); }

// Makes its handles through the DRV_ functions. The double and the count of closed sessions, isam
// and closes, come from HandleTest.
class ConnectTest : public HandleTest {
 protected:
  OdbcEnvironment* NewEnv() {
    SQLHENV h = nullptr;
    // EXPECT is used because a googletest ASSERT returns without a value and so cannot stand in a
    // function that returns one.
    EXPECT_EQ(DRV_AllocEnv(&h), SQL_SUCCESS);
    return static_cast<OdbcEnvironment*>(h);
  }
  OdbcConnection* NewDbc(OdbcEnvironment* env) {
    SQLHDBC h = nullptr;
    EXPECT_EQ(DRV_AllocConnect(env, &h), SQL_SUCCESS);
    return static_cast<OdbcConnection*>(h);
  }
  // SQLConnect with the data source's stored login when uid is null.
  static SQLRETURN Connect(OdbcConnection* dbc, const char* dsn, const char* uid = nullptr,
                           const char* pwd = nullptr) {
    // The lengths are SQL_NTS even for null pointers, so null has to be told from an empty string
    // by the pointer alone.
    return DRV_Connect(dbc, Text(dsn), SQL_NTS, Text(uid), SQL_NTS, Text(pwd), SQL_NTS);
  }
};

TEST_F(ConnectTest, TwoAllocEnvShareOneRecordUntilTheLastFree) {
  OdbcEnvironment* a = NewEnv();
  OdbcEnvironment* b = NewEnv();
  EXPECT_EQ(a, b);
  OdbcConnection* dbc = NewDbc(a);
  ASSERT_EQ(Connect(dbc, "DEMO"), SQL_SUCCESS);

  // Two allocations gave one record with a count of 2. This call brings it to 1, so the connection
  // and its session stay as they are.
  EXPECT_EQ(DRV_FreeEnv(a), SQL_SUCCESS);  // only lowers the count
  EXPECT_TRUE(DRV_IsEnvironment(a));
  EXPECT_TRUE(DRV_IsConnection(dbc));
  EXPECT_EQ(closes, 0);

  EXPECT_EQ(DRV_FreeEnv(b), SQL_SUCCESS);  // disconnects and frees everything under it
  // The record is gone by now and the old pointer serves only as an address to look up. The checks
  // must therefore not read through it.
  EXPECT_FALSE(DRV_IsEnvironment(a));
  EXPECT_FALSE(DRV_IsConnection(dbc));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(DRV_ProcessEnvironment, nullptr);
  EXPECT_NE(NewEnv(), nullptr);  // a new one is made
}

TEST_F(ConnectTest, ConnectOnAConnectedHandleIsRefused) {
  OdbcConnection* dbc = NewDbc(NewEnv());
  ASSERT_EQ(Connect(dbc, "DEMO"), SQL_SUCCESS);
  EXPECT_EQ(Connect(dbc, "DEMO"), SQL_ERROR);
  EXPECT_EQ(dbc->error.message, DRV_MSG_CONNECTION_IN_USE);
  // The refused second connect has not been counted, so a single disconnect is still enough to end
  // the session.
  EXPECT_EQ(dbc->environment->shared_count, 1);
  EXPECT_STREQ(dbc->dsn, "DEMO");
}

// A second connection while DEMO is open: joins only for the same database
// and under its own checked login; a refusal changes nothing.
TEST_F(ConnectTest, JoiningTheSharedSession) {
  // The user anna has a valid password but no permission, so her refusal shows that the two are
  // checked apart: a wrong password gives the login error, hers the permission error.
  isam.users_without_permission = {"anna"};
  // A null uid takes the login stored with the data source, while an empty one is a given name and
  // is refused. OTHER_COMPANY and OTHER_DB fail even with their stored logins, since the one
  // session cannot serve a second company or database.
  struct Case {
    const char* dsn;
    const char* uid;
    const char* pwd;
    SQLRETURN rc;
    MsgNumber message;
  } cases[] = {
      {"DEMO_TOO", nullptr, nullptr, SQL_SUCCESS, DRV_MSG_NONE},
      {"DEMO_TOO", "tester", "secret", SQL_SUCCESS, DRV_MSG_NONE},
      {"OTHER_COMPANY", nullptr, nullptr, SQL_ERROR, DRV_MSG_CONNECTION_REJECTED},
      {"OTHER_DB", nullptr, nullptr, SQL_ERROR, DRV_MSG_CONNECTION_REJECTED},
      {"DEMO_TOO", "tester", "wrong", SQL_ERROR, ISAM_ERR_INVALID_LOGIN},
      {"DEMO_TOO", "tester", "", SQL_ERROR, ISAM_ERR_INVALID_LOGIN},
      {"DEMO_TOO", "", nullptr, SQL_ERROR, ISAM_ERR_INVALID_LOGIN},
      {"DEMO_TOO", "nobody", "secret", SQL_ERROR, ISAM_ERR_INVALID_LOGIN},
      {"DEMO_TOO", "anna", "anna-pw", SQL_ERROR, ISAM_ERR_NO_PERMISSIONS},
      {"UNKNOWN", nullptr, nullptr, SQL_ERROR, DRV_MSG_CONNECTION_REJECTED},  // no database
  };
  OdbcEnvironment* env = NewEnv();
  OdbcConnection* first = NewDbc(env);
  // This connection stays open during the whole loop, so every case joins an existing session and
  // none opens its own.
  ASSERT_EQ(Connect(first, "DEMO"), SQL_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dsn) + " " + (c.uid ? c.uid : "(null)"));
    OdbcConnection* dbc = NewDbc(env);
    EXPECT_EQ(Connect(dbc, c.dsn, c.uid, c.pwd), c.rc);
    EXPECT_EQ(dbc->error.message, c.message);
    if (c.rc == SQL_SUCCESS) {
      // The handle takes the name under which the session was opened, not the DEMO_TOO it asked
      // for.
      EXPECT_STREQ(dbc->dsn, "DEMO");  // the shared session's name
      EXPECT_EQ(env->shared_count, 2);
      EXPECT_EQ(DRV_Disconnect(dbc), SQL_SUCCESS);
    } else {
      // A refusal leaves no trace on the handle or in the count, and the same handle must then be
      // able to join.
      EXPECT_STREQ(dbc->dsn, "");
      EXPECT_EQ(dbc->session, nullptr);
      EXPECT_EQ(env->shared_count, 1);
      EXPECT_EQ(Connect(dbc, "DEMO_TOO"), SQL_SUCCESS);  // the refused handle connects again
      EXPECT_EQ(DRV_Disconnect(dbc), SQL_SUCCESS);
    }
    EXPECT_EQ(DRV_FreeConnect(dbc), SQL_SUCCESS);
  }
  // Each successful join raised the count to 2 and its disconnect brought it back to 1, so the
  // session was not closed along the way.
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(env->shared_count, 1);
  EXPECT_EQ(DRV_Disconnect(first), SQL_SUCCESS);
  EXPECT_EQ(closes, 1);  // the last disconnect stops the runtime
  EXPECT_EQ(env->shared_session, nullptr);
}

// The first connect: each failure leaves the handle unconnected and usable.
TEST_F(ConnectTest, OpeningTheSession) {
  // These cases run with no session open, so the error comes from opening one. For NO_COMPANY the
  // text also names the company that was not found.
  struct Case {
    const char* dsn;
    const char* uid;
    const char* pwd;
    MsgNumber message;
    const char* text;  // part of the ISAM text kept on the handle (the double's texts)
  } cases[] = {
      {"DEMO", "tester", "wrong", ISAM_ERR_INVALID_LOGIN, "message 10"},
      {"DEMO", "anna", "secret", ISAM_ERR_INVALID_LOGIN, "message 10"},
      {"NO_COMPANY", nullptr, nullptr, ISAM_ERR_UNKNOWN_COMPANY, "message 11Nobody Ltd"},
      {"UNKNOWN", nullptr, nullptr, ISAM_ERR_INVALID_LOGIN, "message 10"},  // nobody to log in
  };
  OdbcEnvironment* env = NewEnv();
  // One handle serves all the cases, so anything left behind by one failure would show in the
  // next.
  OdbcConnection* dbc = NewDbc(env);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(Connect(dbc, c.dsn, c.uid, c.pwd), SQL_ERROR);
    EXPECT_EQ(dbc->error.message, c.message);
    const std::string text = dbc->error.text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_STREQ(dbc->dsn, "");
    EXPECT_EQ(dbc->session, nullptr);
    EXPECT_EQ(env->shared_count, 0);
    EXPECT_EQ(env->shared_session, nullptr);
  }
  // There are four cases and four closes: a session is opened before the login is checked, and it
  // has to be closed again when the login or the company is refused.
  EXPECT_EQ(closes, 4);  // each refusal closed the session it had opened
  ASSERT_EQ(Connect(dbc, "DEMO", "tester", "secret"), SQL_SUCCESS);
  EXPECT_EQ(env->shared_count, 1);
  EXPECT_EQ(dbc->session->company, "SAMPLE");
}

TEST_F(ConnectTest, TheDsnArgumentIsCutTo32Characters) {
  OdbcConnection* dbc = NewDbc(NewEnv());
  // Eight more characters on a name of 32 make 40. The connect has to find the data source by the
  // first 32, and both the handle and the environment keep that shortened name.
  const std::string forty = std::string(handletest::kLongDsn) + "EIGHTMOR";
  ASSERT_EQ(Connect(dbc, forty.c_str()), SQL_SUCCESS);
  EXPECT_STREQ(dbc->dsn, handletest::kLongDsn);
  EXPECT_STREQ(dbc->environment->shared_dsn, handletest::kLongDsn);
}

TEST_F(ConnectTest, DisconnectAndFreeOfAConnectionThatNeverConnected) {
  OdbcEnvironment* env = NewEnv();
  OdbcConnection* dbc = NewDbc(env);
  // Disconnecting a handle that was never connected is no error. It must not lower the shared
  // count or close a session that was never opened.
  EXPECT_EQ(DRV_Disconnect(dbc), SQL_SUCCESS);
  EXPECT_EQ(DRV_FreeConnect(dbc), SQL_SUCCESS);
  EXPECT_FALSE(DRV_IsConnection(dbc));
  EXPECT_EQ(env->first_connection, nullptr);
  EXPECT_EQ(closes, 0);
}

TEST_F(ConnectTest, FreeConnectOfAConnectedHandleDisconnectsIt) {
  OdbcEnvironment* env = NewEnv();
  OdbcConnection* a = NewDbc(env);
  OdbcConnection* b = NewDbc(env);
  ASSERT_EQ(Connect(a, "DEMO"), SQL_SUCCESS);
  ASSERT_EQ(Connect(b, "DEMO_TOO"), SQL_SUCCESS);
  // The session was opened through a but does not belong to it: b still uses it, so it stays open
  // until b is freed too. Freeing a also takes it out of the environment's list, which then starts
  // with b.
  EXPECT_EQ(DRV_FreeConnect(a), SQL_SUCCESS);
  EXPECT_EQ(env->shared_count, 1);
  EXPECT_EQ(env->first_connection, b);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(DRV_FreeConnect(b), SQL_SUCCESS);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(env->first_connection, nullptr);
}

TEST_F(ConnectTest, DriverConnect) {
  OdbcEnvironment* env = NewEnv();
  OdbcConnection* first = NewDbc(env);
  SQLCHAR out[512];
  // The length starts at -1, a value no string has, so a call that fails to set it is noticed.
  SQLSMALLINT length = -1;
  ASSERT_EQ(DRV_DriverConnect(first, nullptr, Text("DSN=DEMO"), SQL_NTS, out, sizeof out, &length,
                              SQL_DRIVER_NOPROMPT),
            SQL_SUCCESS);
  // The whole string is copied because the later calls write into the same buffer, and the cut
  // string is compared with it.
  const std::string whole = reinterpret_cast<char*>(out);
  EXPECT_EQ(length, static_cast<SQLSMALLINT>(whole.size()));
  EXPECT_EQ(whole.find("secret"), std::string::npos);  // a stored password never shows
  EXPECT_STREQ(first->dsn, "DEMO");
  EXPECT_EQ(DRV_DriverConnect(first, nullptr, Text("DSN=DEMO"), SQL_NTS, out, sizeof out, &length,
                              SQL_DRIVER_NOPROMPT),
            SQL_ERROR);
  EXPECT_EQ(first->error.message, DRV_MSG_CONNECTION_IN_USE);

  // A cut output string: success with information, the full length reported.
  OdbcConnection* other = NewDbc(env);
  ASSERT_EQ(DRV_DriverConnect(other, nullptr, Text("DSN=DEMO"), SQL_NTS, out, 8, &length,
                              SQL_DRIVER_NOPROMPT),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(other->error.message, DRV_MSG_DATA_TRUNCATED);
  // A buffer of 8 bytes holds seven characters and the terminator.
  EXPECT_EQ(reinterpret_cast<char*>(out), whole.substr(0, 7));
  EXPECT_EQ(length, static_cast<SQLSMALLINT>(whole.size()));
  // The cut concerns only the returned string: the second handle is connected and counted all the
  // same.
  EXPECT_EQ(env->shared_count, 2);
}

}  // namespace
