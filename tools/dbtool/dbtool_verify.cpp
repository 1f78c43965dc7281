// dbtool_verify.cpp: "veldr-db test": the record runtime's table and
// database test through the local engine library, with a progress line on a
// terminal and, at the end, what was found and where.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "db/db_err.h"
#include "db/db_tabletest.h"
#include "db/db_util.h"
#include "db/rechandle.h"
#include "dbtool/dbtool.h"
#include "rt/err.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"

namespace dbtool {

using namespace rt;

namespace {

// What the indicator shows: the step, the table and the key being tested.
struct Shown {
  // A null or not yet reported name is held as an empty string, which the final report reads as
  // nothing to name.
  std::string step, table, key;
  u32 tables = 0;
  bool line = false;  // a progress line stands on the terminal
};
// Shared by the two progress hooks and TestDatabase, which resets it before each run and reads it
// afterwards to say where the test stopped.
Shown g_shown;

std::string StepText(TextId text) {
  const char* t = DB_ProgressText(text);
  return t ? t : "Testing";
}

// The ratio counts hundredths of a percent, so 2550 prints as 25%. The carriage return rewrites
// the same line, and the escape sequence erases what a longer earlier line left behind.
void ShowLine(u32 ratio) {
  if (!isatty(STDOUT_FILENO)) return;
  std::printf("\r%s: %s %s %3u%%\033[K", g_shown.step.c_str(), g_shown.table.c_str(),
              g_shown.key.c_str(), ratio / 100);
  std::fflush(stdout);
  g_shown.line = true;
}

// Leaves the table count alone, so it runs on when one test opens several indicators. The returned
// 1 is a mere token, since UpdateIndicator ignores its handle.
uptr OpenIndicator(TextId text, u32) {
  g_shown.step = StepText(text);
  g_shown.table.clear();
  g_shown.key.clear();
  return 1;
}

// The meaning of value depends on code: a text pointer for a table or key, a plain number for a
// ratio. The cast pointer is therefore read only in the first two cases.
u32 UpdateIndicator(uptr, u32 code, uptr value) {
  const char* text = reinterpret_cast<const char*>(value);
  switch (code) {
    case DB_PROGRESS_TABLE:
      g_shown.table = text ? text : "";
      g_shown.key.clear();
      g_shown.tables++;
      ShowLine(0);
      break;
    case DB_PROGRESS_KEY:
      g_shown.key = text ? "(" + std::string(text) + ")" : "";
      ShowLine(0);
      break;
    case DB_PROGRESS_RATIO:
      ShowLine(static_cast<u32>(value));
      break;
    case DB_PROGRESS_CLOSE:
      if (g_shown.line) std::printf("\n");
      g_shown.line = false;
      break;
  }
  return 1;
}

}  // namespace

// Table 0 tests the whole database. The hooks are swapped in before the guarded region and put
// back after it, so a failed test restores them too.
int TestDatabase(const std::string& file, i32 table, const std::string& company) {
  DbProgressOpenFn open = DB_ProgressOpen;
  DbProgressUpdateFn update = DB_ProgressUpdate;
  DB_ProgressOpen = OpenIndicator;
  DB_ProgressUpdate = UpdateIndicator;
  g_shown = Shown{};
  std::string found;
  const int failed = EXC_Region(EXC_REPORT_KEEP, [&] {
    if (table) {
      Rec* rec = nullptr;
      if (const ErrorCode e = DB_RecOpenIn(&rec, table, company.c_str())) DB_RaiseCode(e);
      DB_RecPermitAll(rec);
      // A run on one table leaves out the database-wide part of the test.
      DB_TableTest(rec, DB_TEST_ALL & ~DB_TEST_DATABASE);
      DB_RecClose(rec);
    } else {
      DB_DatabaseTestAll(DB_TEST_ALL);
    }
  });
  if (failed && ERR_LastCode()) {
    if (MessageBlock* m = ERR_TakeText()) {
      // The text is copied before its block is freed, because the report is printed later.
      found = m->text;
      MEM_Free(m);
    }
  }
  // A test that fails midway may not have sent the close event, so the progress line is ended here
  // before the report.
  if (g_shown.line) std::printf("\n");
  DB_ProgressOpen = open;
  DB_ProgressUpdate = update;
  if (failed) {
    std::printf("found: %s\n", found.empty() ? "the test was stopped" : found.c_str());
    if (!g_shown.table.empty())
      std::printf("in table %s%s%s, during: %s\n", g_shown.table.c_str(),
                  g_shown.key.empty() ? "" : " key ", g_shown.key.c_str(), g_shown.step.c_str());
    return 1;
  }
  std::printf("%s passed the test: %u tables, every key, record, BLOB and relation whole\n",
              file.c_str(), table ? 1u : g_shown.tables);
  return 0;
}

}  // namespace dbtool
