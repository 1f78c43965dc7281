// Tests of the server-fed and performance virtual tables over a fake server
// (rows, counts and figures the test sets), and of the CPU load's freshness
// rules with a clock and a measure of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "db/field.h"
#include "db/flt_store.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "db/vtable.h"
#include "rec_fixture.h"

namespace dbtest {
namespace {

using namespace rt;

// The fake server: rows of the sessions table by key, and what was asked.
struct FakeRows {
  std::map<i32, i32> rows;  // key -> field 7
  u32 counts = 0;
  u32 reads = 0;
};
FakeRows& fakeRows() {
  static FakeRows f;
  return f;
}

u32 countRows(i32) {
  fakeRows().counts++;
  return static_cast<u32>(fakeRows().rows.size());
}

u32 readRow(TableObj* t, void* row, const char* relation) {
  fakeRows().reads++;
  const TD* td = DB_VTGetTD(t);
  DB_TDConvertRecord(td, row, 0, 1);
  i32 key = 0;
  std::memcpy(&key, row, 4);
  auto& rows = fakeRows().rows;
  for (const char* p = relation; *p; ++p) {
    auto it = rows.end();
    if (*p == '=') it = rows.find(key);
    if (*p == '>') it = rows.upper_bound(key);
    if (*p == '<') {
      it = rows.lower_bound(key);
      it = it == rows.begin() ? rows.end() : std::prev(it);
    }
    if (it == rows.end()) continue;
    std::memset(row, 0, static_cast<size_t>(td->storedSize));
    std::memcpy(row, &it->first, 4);
    std::memcpy(static_cast<u8*>(row) + DB_TDField(td, 7, 1)->offset, &it->second, 4);
    DB_TDConvertRecord(td, row, 1, 0);
    return static_cast<u8>(*p);
  }
  return 0;
}

void roundTrip(Decimal* out, u32 size) { DEC_FromInt(out, static_cast<i32>(size) / 100); }
u32 infoWord() { return 4242; }

// The test's clock and monitor.
u32 g_now = 0;
bool g_measures = true;
u32 g_measured = 0;
u32 now() { return g_now; }
bool measure(CpuMonitor* m, u32 at) {
  g_measured++;
  if (!g_measures) return false;
  m->running = 1;
  m->measuredAt = at;
  m->load = 37;
  return true;
}

class ServerTablesTest : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    saved_ = DB_VTServerFigures();
    DB_VTInstallServerFigures({countRows, readRow, roundTrip, infoWord});
    fakeRows() = FakeRows{};
    g_now = 100000;
    g_measures = true;
    g_measured = 0;
    DB_CpuLoadReset({now, measure});
  }
  void TearDown() override {
    DB_VTInstallServerFigures(saved_);
    DB_CpuLoadReset({});
    RecTest::TearDown();
  }
  DbServerFigures saved_{};
};

TEST_F(ServerTablesTest, ServerTablesCountByTheServerWithoutFiltersElseByTheirRows) {
  fakeRows().rows = {{1, 10}, {2, 20}, {5, 50}};
  Rec* rec = Open(DB_TABLE_SESSIONS);
  EXPECT_EQ(DB_RecCount(rec), 3u);
  EXPECT_EQ(fakeRows().counts, 1u);
  EXPECT_EQ(fakeRows().reads, 0u);
  DB_FltSet(rec, 1, "2..");
  EXPECT_EQ(DB_RecCount(rec), 2u);
  EXPECT_EQ(fakeRows().counts, 1u);
  EXPECT_GT(fakeRows().reads, 0u);
  RecBuf* buf = DB_RecBufAlloc(rec);
  ASSERT_EQ(DB_RecFind(rec, buf, "+"), '+');
  i32 key = 0;
  std::memcpy(&key, DB_RecBufData(buf), 4);
  EXPECT_EQ(key, 5);
  DB_RecBufFree(buf);
  DB_RecClose(rec);

  // The block cache's description carries its literal names.
  Rec* cache = Open(DB_TABLE_CACHETABLE);
  EXPECT_STREQ(cache->td->obj.name, "CacheTable");
  EXPECT_STREQ(DB_FieldName(DB_RecField(cache, 13)), "NextSlave");
  DB_RecClose(cache);
}

TEST_F(ServerTablesTest, ThePerformanceTableNavigatesItsFourRows) {
  Rec* rec = Open(DB_TABLE_PERFORMANCE);
  RecBuf* buf = DB_RecBufAlloc(rec);
  auto* row = reinterpret_cast<VTPerformanceRow*>(DB_RecBufData(buf));
  struct Case {
    i32 from;
    const char* search;
    char found;
    i32 row;
  } cases[] = {{4, "=", 0, 0}, {4, "=<", '<', 3}, {-1, "=>", '>', 0}, {2, "=", '=', 2},
               {3, ">", 0, 0}, {0, "<", 0, 0},    {9, "<", '<', 3},   {-5, ">", '>', 0}};
  for (const Case& c : cases) {
    row->number = c.from;
    DB_Catch({DB_ERR_NOT_FOUND});
    EXPECT_EQ(DB_RecFind(rec, buf, c.search), c.found) << c.from << c.search;
    if (c.found) EXPECT_EQ(row->number, c.row) << c.from << c.search;
  }
  // The figures: round trips, the database word, the CPU load.
  const i32 figures[] = {1, 41, 4242, 37};
  ASSERT_EQ(DB_RecFind(rec, buf, "-"), '-');
  for (i32 n = 0; n < 4; n++) {
    EXPECT_EQ(row->number, n);
    EXPECT_EQ(DEC_ToInt(&row->figure), figures[n]) << n;
    EXPECT_NE(row->name[0], 0) << n;
    EXPECT_EQ(DB_RecNext(rec, buf, 1), n < 3 ? 1 : 0);
  }
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

TEST_F(ServerTablesTest, TheCpuLoadIsTheFigureWhileFreshAndAFailedStartIsNotRetried) {
  CpuMonitor m{1, 1000, 55, 0};
  struct Case {
    u32 now;
    i32 load;
  } cases[] = {{1900, 55}, {2000, 55}, {2500, 100}};
  for (const Case& c : cases) {
    EXPECT_EQ(DB_CpuLoadOf(&m, c.now), c.load) << c.now;
    EXPECT_EQ(m.readAt, c.now);
  }
  CpuMonitor idle{};
  EXPECT_EQ(DB_CpuLoadOf(&idle, 5), 0);

  EXPECT_EQ(DB_CpuLoad(), 37);
  g_now += 900;
  EXPECT_EQ(DB_CpuLoad(), 37);
  EXPECT_EQ(g_measured, 1u);  // still fresh: not measured again
  // A measure that stops working leaves the last figure, which goes stale.
  g_measures = false;
  g_now += 1500;
  EXPECT_EQ(DB_CpuLoad(), 100);

  // A source that never measures is asked once.
  DB_CpuLoadReset({now, measure});
  g_measured = 0;
  EXPECT_EQ(DB_CpuLoad(), 0);
  EXPECT_EQ(DB_CpuLoad(), 0);
  EXPECT_EQ(g_measured, 1u);
}

TEST_F(ServerTablesTest, TheSystemsCpuLoadIsAPercentage) {
  DB_CpuLoadReset({});
  const i32 load = DB_CpuLoad();
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
}

}  // namespace
}  // namespace dbtest
