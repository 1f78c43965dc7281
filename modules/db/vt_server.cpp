// vt_server.cpp: the virtual tables whose rows come from the server (the
// block cache 2000000008, the sessions 2000000009, the database files
// 2000000010), the performance table (2000000037) and the CPU load it shows.
// See vtable.h and docs/virtual-tables.md.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "db/db_err.h"
#include "db/vtable.h"
#include "rt/exc.h"
#include "types/dec.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

// ---- the server's figures ------------------------------------------------------------------

u32 noRows(i32) { return 0; }
u32 noRow(TableObj*, void*, const char*) { return 0; }
void noRoundTrip(Decimal* out, u32) { DEC_FromInt(out, 0); }
u32 noWord() { return 0; }

const DbServerFigures kNoServer = {noRows, noRow, noRoundTrip, noWord};
DbServerFigures g_figures = kNoServer;

// ---- the server tables (2000000008 to 2000000010) --------------------------------------------

u32 serverRow(TableObj* t, void* row, const char* relation) {
  // The callback is fetched from g_figures on each call, so figures installed after a table was
  // opened take effect at its next row read.
  return g_figures.readRow(t, row, relation);
}

u32 serverCount(TableObj* t, u32, const RecFilterState* f) {
  const TD* td = DB_VTGetTD(t);
  // Without filters one call by table number gives the count. With a filter that total would
  // include rows the filter excludes, so DB_VTCount goes through the rows with serverRow instead.
  if (!f || (f->keyFilters == 0 && f->plainFilters == 0)) return g_figures.countRows(td->obj.id);
  return DB_VTCount(td, t, f, serverRow);
}

const TableOps kServerOps = [] {
  TableOps ops = DB_VTBaseOps(DB_VT_FIND_SLOT(serverRow), false);
  ops.Count = serverCount;
  return ops;
}();

// The field names are literals here, so the items go straight to DB_TDBuild and not through
// DB_VTBuildTD, which bases names on caption texts. The company and table-switch properties and
// the compile item are therefore added by hand.
TD* buildCacheTableTD() {
  static const char* const names[] = {"Addr",      "BlockNo",   "Hash",     "SameHash", "Status",
                                      "Priority",  "Accesses",  "WaitPID",  "RetCode",  "NextDirty",
                                      "PrevDirty", "PrevSlave", "NextSlave"};
  std::vector<TDItem> items = {TDName("CacheTable")};
  u32 n = 1;
  for (const char* name : names) {
    // Fields are numbered in array order (Addr is 1, NextSlave 13), so a name inserted in the
    // middle renumbers those behind it. The name item follows the field it belongs to.
    items.push_back(TDField(n++, TYP_INTEGER));
    items.push_back(TDText(DB_PROP_FIELDNAME, name));
  }
  items.push_back(TDFields(DB_PROP_KEYFIELDS, {1}));
  items.push_back(TDInt(DB_PROP_DATAPERCOMPANY, 0));
  items.push_back(TDInt(DB_PROP_TABLESWITCH, 1));
  items.push_back(TDCompile());
  return DB_TDBuild(DB_TABLE_CACHETABLE, nullptr,
                    std::span<const TDItem>(items.data(), items.size()));
}

TD* buildSessionsTD() {
  // A length item belongs to the field just before it: 130 is the length of Code field 2. Number 4
  // is left out, so the numbers cannot simply be counted up.
  std::vector<TDItem> items = {TDField(1, TYP_INTEGER),    TDField(2, TYP_CODE),
                               TDInt(DB_PROP_LENGTH, 130), TDField(3, TYP_BOOLEAN),
                               TDField(5, TYP_TIME),       TDField(6, TYP_DATE)};
  for (u32 n = 7; n <= 15; n++) items.push_back(TDField(n, TYP_INTEGER));
  for (u32 n : {16u, 17u}) {
    items.push_back(TDField(n, TYP_TEXT));
    items.push_back(TDInt(DB_PROP_LENGTH, 250));
  }
  items.push_back(TDField(18, TYP_OPTION));
  items.push_back(TDFields(DB_PROP_KEYFIELDS, {1}));
  return DB_VTBuildTD(DB_TABLE_SESSIONS, std::span<const TDItem>(items.data(), items.size()));
}

TD* buildFilesTD() {
  std::vector<TDItem> items = {TDField(1, TYP_INTEGER), TDField(2, TYP_TEXT),
                               TDInt(DB_PROP_LENGTH, 250)};
  for (u32 n = 3; n <= 10; n++) items.push_back(TDField(n, TYP_INTEGER));
  items.push_back(TDFields(DB_PROP_KEYFIELDS, {1}));
  return DB_VTBuildTD(DB_TABLE_DBFILES, std::span<const TDItem>(items.data(), items.size()));
}

TableOpener g_serverNext = nullptr;

ErrorCode serverOpen(TableObj** out, ObjRec* key) {
  // The range test relies on the three table numbers being consecutive. The choice of builder
  // below relies on it too: what is neither the first nor the second table is taken as the files
  // table.
  if (key->id < DB_TABLE_CACHETABLE || key->id > DB_TABLE_DBFILES) return g_serverNext(out, key);
  const i32 table = key->id;
  return DB_VTOpen(out, key, sizeof(VTInstance), &kServerOps, [table](VTInstance* v) {
    v->td = table == DB_TABLE_CACHETABLE ? buildCacheTableTD()
            : table == DB_TABLE_SESSIONS ? buildSessionsTD()
                                         : buildFilesTD();
  });
}

// ---- the CPU load ----------------------------------------------------------------------------

u32 systemNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The milliseconds are cut to 32 bits and wrap about every 49.7 days. Ages are unsigned
  // differences, which stay right across the wrap: 200 - 4294967196 gives 300.
  return static_cast<u32>(static_cast<u64>(ts.tv_sec) * 1000 +
                          static_cast<u64>(ts.tv_nsec) / 1000000);
}

struct CpuSample {
  u64 total = 0;
  u64 idle = 0;
};

bool readCpuSample(CpuSample* out) {
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return false;
  // Zeroed so that columns the system does not print add nothing to the total. Four values are the
  // least accepted, because the idle time is the fourth.
  unsigned long long v[8] = {};
  const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                            &v[3], &v[4], &v[5], &v[6], &v[7]);
  std::fclose(f);
  if (n < 4) return false;
  out->total = 0;
  for (unsigned long long x : v) out->total += x;
  out->idle = v[3] + v[4];
  return true;
}

// The load since the previous sample; the first measurement takes two
// samples 200 ms apart.
bool systemMeasure(CpuMonitor* m, u32 now) {
  // Both statics outlive DB_CpuLoadReset: once a sample has been kept, a measurement after a reset
  // compares with it and takes no pause.
  static CpuSample last;
  static bool haveLast = false;
  CpuSample s;
  if (!haveLast) {
    if (!readCpuSample(&last)) return false;
    haveLast = true;
    const timespec pause{0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (!readCpuSample(&s)) return false;
  const u64 total = s.total - last.total, idle = s.idle - last.idle;
  if (total == 0 && m->running) return true;  // too soon for a new figure: the last stays
  // Busy time is the total less the idle part: 400 ticks with 300 idle give 100 * 100 / 400 = 25.
  // Capping idle at the total keeps the unsigned subtraction from wrapping, and a first
  // measurement with no tick in between gives 0.
  m->load = total ? static_cast<u32>((total - std::min(idle, total)) * 100 / total) : 0;
  m->measuredAt = now;
  m->running = 1;
  last = s;
  return true;
}

CpuLoadSource g_cpuSource = {systemNow, systemMeasure};
CpuMonitor g_monitor{};
bool g_cpuFailed = false;

constexpr u32 kFreshMs = 1000;

// ---- the performance table (2000000037) --------------------------------------------------------

constexpr TextId kPerfTexts = DB_VTCaptionId(DB_TABLE_PERFORMANCE) + 1000;

// A text in the current language, else in the system language.
void figureText(char* out, u32 size, TextId id) {
  if (!DB_VTText(out, size, id, ML_CurrentLanguage())) DB_VTText(out, size, id, DB_LANGUAGE_SYSTEM);
}

void figureOf(i32 n, Decimal* out) {
  switch (n) {
    case 0:
      g_figures.roundTrip(out, 100);
      break;
    case 1:
      g_figures.roundTrip(out, 4100);
      break;
    case 2:
      // Widened because the word is unsigned: 3000000000 would not fit an i32.
      DEC_FromInt64(out, static_cast<i64>(g_figures.databaseInfoWord()));
      break;
    default:
      DEC_FromInt(out, DB_CpuLoad());
      break;
  }
}

u32 performanceRow(TableObj* t, void* row, const char* relation) {
  const TD* td = DB_VTGetTD(t);
  DB_TDConvertRecord(td, row, 0, 1);
  auto* r = static_cast<VTPerformanceRow*>(row);
  // The number is held in 64 bits so that a step beyond either end of the i32 range cannot
  // overflow.
  i64 n = r->number;
  for (const char* p = relation; *p; ++p) {
    // A key outside 0 to 3 steps to the nearest end: from 7, '<' gives 3, and from -5, '>' gives
    // 0. Inside the range the step is one, and '=' leaves the number as it is.
    if (*p == '<') n = n > 3 ? 3 : n - 1;
    if (*p == '>') n = n < 0 ? 0 : n + 1;
    if (n < 0 || n > 3) continue;
    std::memset(r, 0, sizeof *r);
    r->number = static_cast<i32>(n);
    // Each row has two consecutive texts, name then unit: row 2 uses kPerfTexts + 4 and + 5. The
    // sizes 51 and 31 are the field lengths plus the closing zero.
    figureText(r->name, 51, kPerfTexts + 2 * static_cast<u32>(n));
    figureText(r->unit, 31, kPerfTexts + 1 + 2 * static_cast<u32>(n));
    figureOf(r->number, &r->figure);
    DB_TDConvertRecord(td, row, 1, 0);
    return static_cast<u8>(*p);
  }
  return 0;
}

TableOpener g_perfNext = nullptr;

const TableOps kPerfOps = DB_VTBaseOps(DB_VT_FIND_SLOT(performanceRow), false);

ErrorCode performanceOpen(TableObj** out, ObjRec* key) {
  if (key->id != DB_TABLE_PERFORMANCE) return g_perfNext(out, key);
  return DB_VTOpen(out, key, sizeof(VTInstance), &kPerfOps, [](VTInstance* v) {
    v->td = DB_VTBuildTD(DB_TABLE_PERFORMANCE,
                         {TDField(1, TYP_INTEGER), TDField(2, TYP_TEXT), TDInt(DB_PROP_LENGTH, 50),
                          TDField(3, TYP_DECIMAL), TDField(4, TYP_TEXT), TDInt(DB_PROP_LENGTH, 30),
                          TDFields(DB_PROP_KEYFIELDS, {1})});
  });
}

}  // namespace

void DB_VTInstallServerFigures(const DbServerFigures& figures) {
  g_figures = figures;
  // With each slot filled here, serverRow, serverCount and figureOf can call through g_figures
  // without testing for null.
  if (!g_figures.countRows) g_figures.countRows = kNoServer.countRows;
  if (!g_figures.readRow) g_figures.readRow = kNoServer.readRow;
  if (!g_figures.roundTrip) g_figures.roundTrip = kNoServer.roundTrip;
  if (!g_figures.databaseInfoWord) g_figures.databaseInfoWord = kNoServer.databaseInfoWord;
}

const DbServerFigures& DB_VTServerFigures() { return g_figures; }

i32 DB_CpuLoadOf(CpuMonitor* monitor, u32 now) {
  if (!monitor->running) return 0;
  monitor->readAt = now;
  // The limit is inclusive: for a measurement at tick 5000, a reading at 6000 still gives the load
  // and one at 6001 gives 100.
  return now - monitor->measuredAt <= kFreshMs ? static_cast<i32>(monitor->load) : 100;
}

i32 DB_CpuLoad() {
  if (g_cpuFailed) return 0;
  const u32 now = g_cpuSource.now();
  // A figure up to a second old is reused without measuring. When systemMeasure fails after an
  // earlier success, the old words stay and DB_CpuLoadOf answers 100 for them; the lasting 0 is
  // kept for a source that has not worked at all.
  if (!g_monitor.running || now - g_monitor.measuredAt > kFreshMs) {
    // A source that never measured is not asked again.
    if (!g_cpuSource.measure(&g_monitor, now) && !g_monitor.running) {
      g_cpuFailed = true;
      return 0;
    }
  }
  return DB_CpuLoadOf(&g_monitor, now);
}

void DB_CpuLoadReset(const CpuLoadSource& source) {
  g_cpuSource.now = source.now ? source.now : systemNow;
  g_cpuSource.measure = source.measure ? source.measure : systemMeasure;
  // Zeroed words mean not running, so the next DB_CpuLoad measures at once. The failure mark has
  // to go as well, or the new source would not be asked.
  g_monitor = CpuMonitor{};
  g_cpuFailed = false;
}

void DB_VTRegisterServerTables() { DB_VTLink(&g_serverNext, serverOpen); }
void DB_VTRegisterPerformance() { DB_VTLink(&g_perfNext, performanceOpen); }

}  // namespace rt
