// nc_power_test.cpp: the server connection as a power listener, end to end:
// the runtime connected to veldr-server over loopback hears the login manager
// of a private system bus; a sleep closes the connection's channel and the
// resume opens it again (logged in, the database open), each reaching the
// connection through the runtime's entry.
#include <gtest/gtest.h>

#include <string>

#include "db/db_services.h"
#include "db/rechandle.h"
#include "db/tests/db_fixture.h"
#include "engine/db.h"
#include "engine/tests/support/server_process.h"
#include "nc/nc_access.h"
#include "nc/nc_database.h"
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

class PowerTest : public dbtest::DbTest {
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
    ASSERT_TRUE(engine::CreateDatabase(folder_.path + "/Items.qdb", "Items").ok());
    ASSERT_TRUE(server_.start(folder_.path, "Items.qdb", {})) << server_.failure();
    const std::string name = "127.0.0.1:" + std::to_string(server_.port());
    const dbtest::Raised r = raise([&] { DB_ConnectServer(name.c_str(), 0); });
    ASSERT_EQ(r.code, 0u) << r.text;
  }
  void TearDown() override {
    const dbtest::Raised r = raise([] { DB_DisconnectServer(); });
    EXPECT_EQ(r.code, 0u) << r.text;
    NC_SetDatabaseHooks(nullptr);
    DB_InstallServices(saved_);
    DbTest::TearDown();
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

  servertest::TempFolder folder_;
  servertest::ServerProcess server_;
  rttest::PrivateBus bus_;
  DbServices saved_{};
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

}  // namespace
