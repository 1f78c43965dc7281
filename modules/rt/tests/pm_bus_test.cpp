// pm_bus_test.cpp: the power manager hearing the login manager over a
// private system bus: suspend and resume in order, a refusal reaching the
// earlier listeners, the delay lock taken and released, events arriving
// through the runtime's entry; and a clean start and stop without a bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "private_bus.h"
#include "rt/exc.h"
#include "rt/pm.h"
#include "rt_fixture.h"

namespace {

using namespace rt;

[[maybe_unused]] const int kChild =
    rttest::ChildMain({{rttest::kStandInRole, rttest::StandInLoginManager}});

std::vector<std::string> g_log;

struct Listener {
  const PowerListenerOps* ops;
  const char* name;
  bool refuse;
};

// The threads of the process.
size_t TaskCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += !e.is_symlink();
  return n;
}

Listener* Self(void* l) { return static_cast<Listener*>(l); }
u32 Query(void* l, char*, u32, u32* reason) {
  g_log.push_back(std::string("query ") + Self(l)->name);
  if (!Self(l)->refuse) return 1;
  *reason = PM_TEXT_NO_REASON;
  return 0;
}
void Failed(void* l) { g_log.push_back(std::string("failed ") + Self(l)->name); }
void Suspend(void* l) { g_log.push_back(std::string("suspend ") + Self(l)->name); }
void Resume(void* l) { g_log.push_back(std::string("resume ") + Self(l)->name); }
const PowerListenerOps kOps = {
    .querySuspend = Query, .querySuspendFailed = Failed, .suspend = Suspend, .resume = Resume};

class PmBusTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    g_log.clear();
    RuntimeTest::SetUp();
    PM_Create();
    ASSERT_NE(PM_Instance(), nullptr);
    PM_SetEventSource(nullptr);  // this platform's own: the login manager
  }
  void TearDown() override {
    RuntimeTest::TearDown();
    bus.stop();
  }
  // Enters the runtime (as every caller does) until the log has `n` lines.
  bool EnterUntil(size_t n) {
    return rttest::WaitFor(
        [&] {
          TryContext ctx;
          EXC_Guarded(ctx, [] {});
          return g_log.size() >= n;
        },
        10000);
  }
  bool LocksAre(unsigned handed, unsigned released) {
    return rttest::WaitFor(
        [&] {
          unsigned h = 0, r = 0;
          return bus.locks(&h, &r) && h == handed && r == released;
        },
        10000);
  }
  rttest::PrivateBus bus;
  Listener first{&kOps, "first", false}, second{&kOps, "second", false},
      third{&kOps, "third", false};
};

TEST_F(PmBusTest, SuspendAndResumeReachTheListenersInOrder) {
  ASSERT_TRUE(bus.start()) << bus.error();
  for (Listener* l : {&first, &second, &third}) ASSERT_EQ(PM_AddListener(l), 1u);
  PM_Start();
  ASSERT_TRUE(LocksAre(1, 0));  // a delay lock is held while awake
  EXPECT_EQ(PM_LoginBusStatus().connected, 1u);

  ASSERT_TRUE(bus.sleep(true));
  ASSERT_TRUE(EnterUntil(6));
  EXPECT_EQ(g_log, (std::vector<std::string>{"query first", "query second", "query third",
                                             "suspend first", "suspend second", "suspend third"}));
  EXPECT_TRUE(LocksAre(1, 1));            // released once all agreed
  EXPECT_EQ(PM_AddListener(&first), 0u);  // granted: no new registrations

  g_log.clear();
  ASSERT_TRUE(bus.sleep(false));
  ASSERT_TRUE(EnterUntil(3));
  EXPECT_EQ(g_log, (std::vector<std::string>{"resume first", "resume second", "resume third"}));
  EXPECT_TRUE(LocksAre(2, 1));            // a new lock for the next sleep
  EXPECT_EQ(PM_AddListener(&first), 1u);  // the resume ended the granted state
}

TEST_F(PmBusTest, ARefusalReachesTheEarlierListenersAndReleasesTheLock) {
  ASSERT_TRUE(bus.start()) << bus.error();
  third.refuse = true;
  for (Listener* l : {&first, &second, &third}) ASSERT_EQ(PM_AddListener(l), 1u);
  PM_Start();
  ASSERT_TRUE(LocksAre(1, 0));
  ASSERT_TRUE(bus.sleep(true));
  ASSERT_TRUE(EnterUntil(5));
  EXPECT_TRUE(LocksAre(1, 1));  // the answer (no) let the lock go
  // Enter a little longer: no suspend follows the refusal.
  for (int i = 0; i < 20; i++) {
    TryContext ctx;
    EXC_Guarded(ctx, [] {});
    PM_Dispatch(5);
  }
  EXPECT_EQ(g_log, (std::vector<std::string>{"query first", "query second", "query third",
                                             "failed second", "failed first"}));
  // The system slept anyway; its resume reaches everybody.
  g_log.clear();
  ASSERT_TRUE(bus.sleep(false));
  ASSERT_TRUE(EnterUntil(3));
  EXPECT_EQ(g_log[0], "resume first");
}

TEST_F(PmBusTest, WithoutABusTheRuntimeStartsAndStopsAtOnce) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/veldr/no-bus", 1);
  ASSERT_EQ(PM_AddListener(&first), 1u);
  const size_t threads = TaskCount();
  const auto start = std::chrono::steady_clock::now();
  PM_Start();
  TryContext ctx;
  EXPECT_EQ(EXC_Guarded(ctx, [] {}), 0);
  EXPECT_EQ(PM_LoginBusStatus().connected, 0u);
  // The bus thread found nothing to listen to and ended on its own.
  EXPECT_TRUE(rttest::WaitFor([&] { return TaskCount() == threads; }, 10000));
  RuntimeTest::TearDown();  // the stop joins the bus thread
  EXPECT_EQ(PM_Instance(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(g_log.empty());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  RuntimeTest::SetUp();  // for the fixture's own tear-down
}

}  // namespace
