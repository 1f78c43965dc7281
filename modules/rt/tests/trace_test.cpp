// trace_test.cpp: the call profiler over a clock the test moves: the tree,
// time with the hooks' cost left out, pool exhaustion, reset, the try hooks,
// the report against its golden text, and a second process reading the table.
#include "rt/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "rt/exc.h"
#include "rt/ipc.h"
#include "rt_fixture.h"

namespace {

using namespace rt;

u64 g_now = 0;
u64 TestClock() { return g_now; }

std::string Names(u64 address) {
  switch (address) {
    case 0x1000:
      return "Main";
    case 0x2000:
      return "Parse";
    case 0x3000:
      return "Lookup";
    case 0x4000:
      return "AFunctionWithANameThatIsLongerThanTheFortyCharacterField";
    default:
      return "?";
  }
}

// Attaches the parent's table and writes its report to a file.
int ReportChild(const std::vector<std::string>& a) {
  ErrorCode e = 0;
  TRACE_SetTableName(a[1].c_str());
  const TraceTable* t = TRACE_Attach(&e);
  if (!t) return 2;
  TRACE_SetNamer(Names);
  std::ofstream(a[0], std::ios::binary) << TRACE_ReportText(t);
  TRACE_Detach(t);
  return 0;
}
[[maybe_unused]] const int kChild = rttest::ChildMain({{"report", ReportChild}});

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    table = rttest::UniqueName("TraceTable");
    TRACE_SetTableName(table.c_str());
    TRACE_SetClock(TestClock, 0);
    TRACE_SetNamer(Names);
    TRACE_On();
  }
  void TearDown() override {
    TRACE_Stop();
    TRACE_SetNamer(nullptr);
    TRACE_SetClock(nullptr, 0);
    TRACE_SetTableName(nullptr);
  }
  // Enters f, spends `own` ticks in it (around what `inner` does), leaves.
  template <class F>
  void Call(u64 f, u64 own, F&& inner) {
    TRACE_Enter(f);
    g_now += own;
    inner();
    TRACE_Leave();
  }
  void Call(u64 f, u64 own) {
    Call(f, own, [] {});
  }
  // Main calls Parse twice (Lookup inside the second) and Lookup once itself.
  void Synthetic() {
    Call(0x1000, 5, [&] {
      Call(0x2000, 30);
      Call(0x2000, 20, [&] { Call(0x3000, 7); });
      Call(0x3000, 3);
      Call(0x4000, 1);
    });
  }
  std::string table;
  const TraceNode* Child(u32 parent, u64 function) {
    const TraceTable* t = TRACE_Table();
    for (u32 c = t->nodes[parent].firstChild; c != TRACE_NONE; c = t->nodes[c].nextSibling)
      if (t->nodes[c].function == function) return &t->nodes[c];
    return nullptr;
  }
};

constexpr const char* kGolden =
    "Trace Log Sorted by time comsumption \r\n"
    "          Parse                                           50         2     00002000 \r\n"
    "          Lookup                                          10         2     00003000 \r\n"
    "          Main                                             5         1     00001000 \r\n"
    "          AFunctionWithANameThatIsLongerThanTheFor         1         1     00004000 \r\n"
    "Time Used in trace :                            66\r\n";

TEST_F(TraceTest, TheReportOfASyntheticTreeMatchesItsGoldenText) {
  ASSERT_EQ(TRACE_Init(), 0u);
  Synthetic();
  // Parse from one caller is one node with two calls; Lookup from two callers
  // is two nodes, merged into one line.
  const TraceNode* main = Child(0, 0x1000);
  ASSERT_NE(main, nullptr);
  const u32 mainIndex = static_cast<u32>(main - TRACE_Table()->nodes);
  const TraceNode* parse = Child(mainIndex, 0x2000);
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->calls, 2u);
  EXPECT_EQ(parse->ticks, 57);
  EXPECT_NE(Child(mainIndex, 0x3000), nullptr);
  EXPECT_EQ(TRACE_ReportText(TRACE_Table()), kGolden);

  const std::string file = ::testing::TempDir() + rttest::UniqueName("trace") + ".txt";
  ASSERT_EQ(TRACE_Report(file.c_str()), 0u);
  std::stringstream written;
  written << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_EQ(written.str(), kGolden);
  unlink(file.c_str());
}

TEST_F(TraceTest, AnotherProcessReadsTheTable) {
  ASSERT_EQ(TRACE_Init(), 0u);
  Synthetic();
  const std::string file = ::testing::TempDir() + rttest::UniqueName("attached") + ".txt";
  rttest::Child child;
  ASSERT_TRUE(child.start("report", {file, table}));
  ASSERT_EQ(child.wait(20000), 0);
  std::stringstream written;
  written << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_EQ(written.str(), kGolden);
  unlink(file.c_str());
}

TEST_F(TraceTest, TheHooksOwnTimeIsLeftOut) {
  // Each reading costs 4 ticks; the clock moves on by them as it is read.
  static u64 cost = 4;
  TRACE_SetClock(
      [] {
        g_now += cost;
        return g_now;
      },
      cost);
  ASSERT_EQ(TRACE_Init(), 0u);
  Call(0x1000, 100);
  const TraceNode* n = Child(0, 0x1000);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->ticks, 100);
  // Time above 32 bits neither wraps nor turns negative.
  Call(0x2000, u64(5) << 32);
  EXPECT_EQ(Child(0, 0x2000)->ticks, i64(5) << 32);
}

TEST_F(TraceTest, WithTimingOffOnlyCallsRankTheReport) {
  TRACE_Off();
  ASSERT_EQ(TRACE_Init(), 0u);
  Call(0x2000, 10);
  for (int i = 0; i < 3; i++) Call(0x3000, 10);
  EXPECT_EQ(Child(0, 0x3000)->ticks, 0);
  // Nothing is counted while timing is off (calls neither).
  EXPECT_EQ(TRACE_ReportText(TRACE_Table()),
            "Trace Log Sorted by time comsumption \r\n"
            "Time Used in trace :                             0\r\n");
  TRACE_On();
  Call(0x2000, 0);
  for (int i = 0; i < 3; i++) Call(0x3000, 0);
  EXPECT_EQ(
      TRACE_ReportText(TRACE_Table()),
      "Trace Log Sorted by time comsumption \r\n"
      "          Lookup                                           0         3     00003000 \r\n"
      "          Parse                                            0         1     00002000 \r\n"
      "Time Used in trace :                             0\r\n");
}

TEST_F(TraceTest, AnExhaustedPoolStopsTracingAndResetFreesEndedCalls) {
  constexpr u32 kNodes = 1000;
  ASSERT_EQ(TRACE_Init(kNodes), 0u);
  // Nested calls, each a new node: the root and 999 nodes fill the pool.
  for (u32 i = 1; i < kNodes; i++) TRACE_Enter(i);
  EXPECT_EQ(TRACE_Current(), kNodes - 1);
  TRACE_Enter(5000);  // no node left
  EXPECT_EQ(TRACE_Current(), TRACE_NONE);
  TRACE_Enter(5001);  // tracing has stopped
  EXPECT_EQ(TRACE_Table()->freeHead, TRACE_NONE);
  TRACE_Stop();

  // Reset: ended calls go back to the pool, running ones restart.
  ASSERT_EQ(TRACE_Init(4), 0u);
  Call(0x1000, 10);
  TRACE_Enter(0x2000);
  g_now += 10;
  EXPECT_EQ(TRACE_Table()->freeHead, 3u);
  TRACE_Reset();
  EXPECT_EQ(Child(0, 0x1000), nullptr);
  const TraceNode* running = Child(0, 0x2000);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->calls, 1u);
  g_now += 3;
  TRACE_Leave();
  EXPECT_EQ(running->ticks, 3);
  Call(0x3000, 1);
  Call(0x4000, 1);
  EXPECT_EQ(TRACE_Table()->freeHead, TRACE_NONE);
}

TEST_F(TraceTest, TheTryHooksKeepABoundedStack) {
  // Off: nothing is saved.
  TRACE_SaveNode();
  EXPECT_EQ(TRACE_SavedDepth(), 0u);
  ASSERT_EQ(TRACE_Init(), 0u);
  TRACE_SaveNode();
  TRACE_SaveNode();
  EXPECT_EQ(TRACE_SavedDepth(), 2u);
  TRACE_RestoreNode();
  TRACE_DropNode();
  EXPECT_EQ(TRACE_SavedDepth(), 1u);
  for (u32 i = TRACE_SavedDepth(); i < TRACE_SAVED_MAX + 10; i++) TRACE_SaveNode();
  EXPECT_EQ(TRACE_SavedDepth(), TRACE_SAVED_MAX);
  for (u32 i = 0; i < 10; i++) TRACE_DropNode();  // the pops of the uncounted saves
  EXPECT_EQ(TRACE_SavedDepth(), TRACE_SAVED_MAX);
  TRACE_DropNode();
  EXPECT_EQ(TRACE_SavedDepth(), TRACE_SAVED_MAX - 1);

  TRACE_Stop();
  // Without a current node a drop leaves the stack alone.
  TRACE_DropNode();
  EXPECT_EQ(TRACE_SavedDepth(), 0u);
}

class TraceRuntimeTest : public rttest::RuntimeTest {};

TEST_F(TraceRuntimeTest, TheRuntimesTryRegionsCallTheHooks) {
  TRACE_SetTableName(rttest::UniqueName("TraceTable").c_str());
  ASSERT_EQ(TRACE_Init(), 0u);
  const u32 before = TRACE_SavedDepth();
  u32 inside = 0;
  EXPECT_EQ(rttest::region(-1, [&] { inside = TRACE_SavedDepth(); }), 0);
  EXPECT_EQ(inside, before + 1);
  EXPECT_EQ(TRACE_SavedDepth(), before);
  TRACE_Stop();
  TRACE_SetTableName(nullptr);
}

TEST(TraceNames, DemangledAndPlainNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"_ZN2rt11TRACE_EnterEm", "rt::TRACE_Enter(unsigned long)"},
      {"plain_", "plain"},
      {"_leading", "leading"},
      {"_both_", "_both"},
      {"main", "main"},
  };
  for (auto [in, out] : cases) {
    char buf[64];
    TRACE_Demangle(buf, sizeof buf, in);
    EXPECT_STREQ(buf, out);
  }
  char small[5];
  TRACE_Demangle(small, sizeof small, "longname");
  EXPECT_STREQ(small, "long");
  EXPECT_EQ(TRACE_SymbolName(0), "Start");
  // A function of a shared library, found through the dynamic loader.
  EXPECT_EQ(TRACE_SymbolName(reinterpret_cast<u64>(&std::terminate)).rfind("std::terminate", 0),
            0u);
}

}  // namespace
