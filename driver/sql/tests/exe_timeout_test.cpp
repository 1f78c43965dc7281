// exe_timeout_test.cpp: the query clock and its question, over a fake clock
// and scripted answers.
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/ui.h"
#include "sql/exe_timeout.h"
#include "sql/isam.h"

using namespace sql;

namespace {

// Drives the query clock by moving a fake millisecond counter by hand, then looks at what
// EXE_CheckQueryTimeout returns and which question the scripted UI recorded. The fixture installs
// the fake clock and the string loader before a test and puts the earlier ones back afterwards.
// Time-outs are given in seconds and g_now counts milliseconds, so a time-out of 5 is reached 5000
// ticks after EXE_StartQueryClock. Time stands still unless a test changes g_now.
std::uint64_t g_now = 0;
std::uint64_t FakeClock() { return g_now; }

// Id 600 gives the question and 601 the box title; other ids give an empty text. snprintf returns
// the uncut length, which can exceed what the buffer holds.
std::size_t Strings(std::uint32_t id, char* buffer, std::size_t size) {
  const char* text = id == 600 ? "Query time has elapsed, Abort ?" : id == 601 ? "Dravix" : "";
  return static_cast<std::size_t>(std::snprintf(buffer, size, "%s", text));
}

class QueryTimeout : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_now is shared by the tests and left advanced by them, so each one starts again from 1000.
    g_now = 1000;
    previous_clock_ = EXE_SetQueryClockSource(FakeClock);
    previous_strings_ = ISAM_SetStringLoader(Strings);
  }
  void TearDown() override {
    EXE_SetQueryClockSource(previous_clock_);
    ISAM_SetStringLoader(previous_strings_);
  }
  QueryClockSource previous_clock_ = nullptr;
  IsamStringLoader previous_strings_ = nullptr;
};

TEST_F(QueryTimeout, ATimeOutOfZeroNeverAsks) {
  plt::PltScriptedUi ui;
  QueryClock clock;
  EXE_StartQueryClock(clock);
  EXPECT_FALSE(clock.running);
  g_now += 1000000;
  EXPECT_EQ(EXE_CheckQueryTimeout(clock), SQL_MSG_OK);
  EXPECT_TRUE(ui.shown.empty());
}

TEST_F(QueryTimeout, AsksWhenTheTimeHasPassedAndAgainAfterNo) {
  plt::PltScriptedUi ui;
  ui.QueueAnswer(plt::PLT_ID_NO);
  ui.QueueAnswer(plt::PLT_ID_YES);
  QueryClock clock{.timeout = 5};
  EXE_StartQueryClock(clock);
  // One millisecond short of 5 s; the limit itself already counts as elapsed.
  g_now += 4999;
  EXPECT_EQ(EXE_CheckQueryTimeout(clock), SQL_MSG_OK);
  EXPECT_TRUE(ui.shown.empty());
  g_now += 1;  // 5 s: asked, No restarts the clock
  EXPECT_EQ(EXE_CheckQueryTimeout(clock), SQL_MSG_OK);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "Query time has elapsed, Abort ?");
  EXPECT_EQ(ui.shown[0].title, "Dravix");
  EXPECT_EQ(ui.shown[0].style, plt::PLT_MB_YESNO | plt::PLT_MB_ICONQUESTION);
  // The No came at 6000, so 10000 is only 4000 ms into the new period, though 9000 ms after the
  // first start.
  g_now += 4000;
  EXPECT_EQ(EXE_CheckQueryTimeout(clock), SQL_MSG_OK);
  EXPECT_EQ(ui.shown.size(), 1u);
  g_now += 1000;  // another full time-out: asked again, Yes aborts
  EXPECT_EQ(EXE_CheckQueryTimeout(clock), SQL_MSG_TIMEOUT);
  EXPECT_EQ(ui.shown.size(), 2u);
  // After the execution nothing is watched.
  EXE_StopQueryClock(clock);
  g_now += 60000;
  EXPECT_EQ(EXE_CheckQueryTimeout(clock), SQL_MSG_OK);
  EXPECT_EQ(ui.shown.size(), 2u);
}

TEST_F(QueryTimeout, HeadlessTheDefaultAnswerAborts) {
  // No scripted UI: the headless seam answers with the default button, Yes.
  QueryClock clock{.timeout = 1};
  EXE_StartQueryClock(clock);
  g_now += 1000;
  EXPECT_EQ(EXE_CheckQueryTimeout(clock), SQL_MSG_TIMEOUT);
}

TEST_F(QueryTimeout, WithoutStringsTheBuiltInTextsAsk) {
  // TearDown still restores the loader saved in SetUp, so clearing it here does not reach other
  // tests.
  ISAM_SetStringLoader(nullptr);
  plt::PltScriptedUi ui;
  ui.QueueAnswer(plt::PLT_ID_NO);
  QueryClock clock{.timeout = 2};
  EXE_StartQueryClock(clock);
  g_now += 2000;
  EXPECT_EQ(EXE_CheckQueryTimeout(clock), SQL_MSG_OK);
  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0].text, "Time-Out, abort ?");
  EXPECT_EQ(ui.shown[0].title, "ODBC");
}

TEST_F(QueryTimeout, AClockStartedLongAfterBootStillCounts) {
  // A 32-bit millisecond tick count would have wrapped here.
  g_now = 0x1'0000'0000ull * 3 + 17;
  plt::PltScriptedUi ui;
  QueryClock clock{.timeout = 10};
  EXE_StartQueryClock(clock);
  g_now += 10000;
  EXPECT_EQ(EXE_CheckQueryTimeout(clock), SQL_MSG_TIMEOUT);
}

}  // namespace
