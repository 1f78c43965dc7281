// nc_power_test.cpp: the server connection as a power listener, end to end:
// the runtime connected to veldr-server over loopback hears the login manager
// of a private system bus; a sleep closes the connection's channel and the
// resume opens it again (logged in, the database open), each reaching the
// connection through the runtime's entry. The reconnect proves the user
// again with what the connection keeps (the password, which the driver wiped
// from the settings after the connect; or the operating-system user through
// the server's local socket, whose login runs through the server's logon
// pipe), and an operating-system login over TCP is refused before anything
// is sent.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "db/db_services.h"
#include "db/rechandle.h"
#include "db/tests/db_fixture.h"
#include "engine/db.h"
#include "engine/tests/support/server_process.h"
#include "nc/nc_access.h"
#include "nc/nc_channel.h"
#include "nc/nc_database.h"
#include "nc/nc_login.h"
#include "nc/nc_server.h"
#include "rt/exc.h"
#include "rt/pm.h"
#include "rt/tests/private_bus.h"

namespace {

using namespace rt;
using dbtest::raise;

[[maybe_unused]] const int kChild =
    rttest::ChildMain({{rttest::kStandInRole, rttest::StandInLoginManager}});

const char* Company() { return "SAMPLE"; }
ErrorCode CompanyExists(const char*, u32, u32) { return 0; }
u32 AllRights(i32, i32, const char*, u32, u32, u32) { return DB_RIGHTS_ALL; }

// The runtime with the server access installed, and a server of the test.
class ServerRuntime : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    saved_ = DB_Services();
    DbServices s = saved_;
    s.currentCompany = Company;
    s.checkCompany = CompanyExists;
    s.effectivePermissions = AllRights;
    DB_InstallServices(s);
    NC_InstallServerAccess();
    ASSERT_FALSE(folder_.path.empty());
  }
  void TearDown() override {
    const dbtest::Raised r = raise([] { DB_DisconnectServer(); });
    EXPECT_EQ(r.code, 0u) << r.text;
    NC_Settings().loginUser.clear();
    NC_Settings().loginPassword.clear();
    NC_SetDatabaseHooks(nullptr);
    DB_InstallServices(saved_);
    DbTest::TearDown();
  }

  servertest::TempFolder folder_;
  servertest::ServerProcess server_;
  DbServices saved_{};
};

class PowerTest : public ServerRuntime {
 protected:
  void SetUp() override {
    ServerRuntime::SetUp();
    ASSERT_TRUE(engine::CreateDatabase(folder_.path + "/Items.qdb", "Items").ok());
    ASSERT_TRUE(server_.start(folder_.path, "Items.qdb", {})) << server_.failure();
    const std::string name = "127.0.0.1:" + std::to_string(server_.port());
    const dbtest::Raised r = raise([&] { DB_ConnectServer(name.c_str(), 0); });
    ASSERT_EQ(r.code, 0u) << r.text;
  }
  void TearDown() override {
    ServerRuntime::TearDown();
    bus_.stop();
  }
  // Enters the runtime, as every caller does, until `done` holds.
  template <class F>
  bool EnterUntil(F&& done) {
    return rttest::WaitFor(
        [&] {
          TryContext ctx;
          EXC_Guarded(ctx, [] {});
          return done();
        },
        10000);
  }

  rttest::PrivateBus bus_;
};

TEST_F(PowerTest, TheConnectionClosesOnSuspendAndOpensAgainOnResume) {
  ASSERT_TRUE(bus_.start()) << bus_.error();
  PM_SetEventSource(nullptr);  // the login manager of the (private) system bus
  PM_Start();
  ServerConnection* c = NC_Connection();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->registered, 1u);
  ASSERT_NE(c->channel, nullptr);
  ASSERT_TRUE(DB_IsDatabaseOpen());
  ASSERT_TRUE(rttest::WaitFor(
      [&] {
        unsigned handed = 0, released = 0;
        return bus_.locks(&handed, &released) && handed == 1;
      },
      10000));

  ASSERT_TRUE(bus_.sleep(true));
  ASSERT_TRUE(EnterUntil([&] { return c->suspended == 1; }));
  EXPECT_EQ(c->channel, nullptr);
  EXPECT_EQ(c->buffer.connected, 0u);

  ASSERT_TRUE(bus_.sleep(false));
  ASSERT_TRUE(EnterUntil([&] { return c->suspended == 0; }));
  EXPECT_EQ(NC_Connection(), c);  // the same connection, not dropped
  EXPECT_NE(c->channel, nullptr);
  EXPECT_EQ(c->buffer.connected, 1u);
  EXPECT_TRUE(DB_IsDatabaseOpen());
}

class Reconnect : public ServerRuntime {
 protected:
  // The login at open as the driver makes it: without credentials, at the
  // connect and again after a resume.
  void SetUp() override {
    ServerRuntime::SetUp();
    const NcDatabaseSeams seams = {.defineSecurityTables = nullptr, .loginAtOpen = [](u32 again) {
                                     if (again)
                                       DB_Relogin();
                                     else
                                       DB_NewSessionLogin(nullptr);
                                   }};
    savedSeams_ = NC_SetDatabaseSeams(&seams);
  }
  void TearDown() override {
    ServerRuntime::TearDown();
    NC_SetDatabaseSeams(&savedSeams_);
  }
  // A database with the user BEN (or none), served on TCP and the socket.
  void Serve(bool withUser) {
    socket_ = folder_.path + "/srv.sock";
    std::string err;
    const std::string db = folder_.path + "/items.qdb";
    ASSERT_EQ(servertest::RunToEnd({VELDR_OUT_DIR "/veldr-db", "create", db}, err), 0) << err;
    if (withUser)
      ASSERT_EQ(
          servertest::RunToEnd(
              {VELDR_OUT_DIR "/veldr-db", "add-user", db, "BEN", "--password", "ben-pw"}, err),
          0)
          << err;
    ASSERT_TRUE(server_.start(folder_.path, "items.qdb", {"--socket", socket_}))
        << server_.failure();
  }
  std::string Tcp() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // Suspends and resumes the connection as the power manager does; whether
  // the same connection came back with a channel.
  bool SuspendAndResume() {
    ServerConnection* c = NC_Connection();
    if (!c) return false;
    NC_Suspend(c);
    if (c->channel) return false;
    NC_ReconnectByDirectory(c);
    return NC_Connection() == c && c->channel && c->buffer.connected;
  }

  std::string socket_;
  NcDatabaseSeams savedSeams_{};
};

// The driver wipes the password from the settings once connected; the
// reconnect proves the user with the copy the connection keeps.
TEST_F(Reconnect, APasswordLoginProvesItselfAgainAfterAResume) {
  Serve(true);
  for (const std::string& name : {Tcp(), socket_}) {
    SCOPED_TRACE(name);
    NC_Settings().loginUser = "BEN";
    NC_Settings().loginPassword = "ben-pw";
    const dbtest::Raised r = raise([&] { DB_ConnectServer(name.c_str(), 0); });
    ASSERT_EQ(r.code, 0u) << r.text;
    NC_Settings().loginPassword.clear();
    ASSERT_NE(NC_Connection()->keptProof, nullptr);
    EXPECT_TRUE(SuspendAndResume());
    EXPECT_TRUE(DB_IsDatabaseOpen());
    EXPECT_EQ(raise([] { DB_DisconnectServer(); }).code, 0u);
  }
}

// An operating-system login through the local socket: the login at open
// asks the server's logon pipe who the process is, names that account to
// the server, and does so again after a resume.
TEST_F(Reconnect, AnOsLoginLogsInThroughThePipeAndAgainAfterAResume) {
  Serve(false);
  std::string account = NC_UnixAccountName(NC_UnixAccountOf(getuid(), getgid()));
  for (char& ch : account) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  const dbtest::Raised r = raise([&] { DB_ConnectServer(socket_.c_str(), 1); });
  ASSERT_EQ(r.code, 0u) << r.text;
  EXPECT_EQ(NC_Connection()->keptProof, nullptr);  // nothing to keep
  EXPECT_TRUE(DB_IsLoggedIn());
  EXPECT_EQ(std::string(DB_CurrentUserId()), account);
  ASSERT_TRUE(SuspendAndResume());
  EXPECT_TRUE(DB_IsLoggedIn());
  EXPECT_EQ(std::string(DB_CurrentUserId()), account);
}

// Refused before anything goes to a server: an operating-system login over
// TCP, and any login to a socket whose folder others may write to (anyone
// could have put a socket there that poses as the server).
TEST_F(Reconnect, LoginsThatCannotBeTrustedAreRefusedBeforeTheConnect) {
  Serve(false);
  struct Case {
    const char* what;
    std::string server;
    u32 osLogin;
    std::filesystem::perms folder;
    ErrorCode code;
  };
  const auto own = std::filesystem::perms::owner_all;
  const auto shared = own | std::filesystem::perms::group_all;
  const Case cases[] = {
      {"os login over TCP", Tcp(), 1, own, NC_ERR_OS_LOGIN_NEEDS_SOCKET},
      {"os login, shared folder", socket_, 1, shared, NC_ERR_SOCKET_FOLDER_OPEN},
      {"password, shared folder", socket_, 0, shared, NC_ERR_SOCKET_FOLDER_OPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::permissions(folder_.path, c.folder);
    const dbtest::Raised r = raise([&] { DB_ConnectServer(c.server.c_str(), c.osLogin); });
    std::filesystem::permissions(folder_.path, own);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(NC_Connection(), nullptr);
  }
}

}  // namespace
