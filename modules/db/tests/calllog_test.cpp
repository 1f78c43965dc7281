// The client call log: an entry and its continuation as lines of table
// 2000000024 (kinds that write no line skipped), a call whose only detail
// writes no line, COUNT with and without a filter, and the deletion of a
// line that is not there.
#include "db/db_calllog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/db_services.h"
#include "db/flt_use.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "rec_fixture.h"

namespace dbtest {
namespace {

using namespace rt;

class CallLogTest : public RecTest {
 protected:
  // Every line within the handle's filters, by FIND "-" and NEXT.
  static std::vector<CallLogRow> Lines(Rec* rec) {
    std::vector<CallLogRow> out;
    RecBuf* buf = DB_RecBufAlloc(rec);
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecFind(rec, buf, "-")) {
      do {
        CallLogRow row;
        std::memcpy(&row, DB_RecBufData(buf), sizeof row);
        out.push_back(row);
      } while (DB_RecNext(rec, buf, 1));
    }
    DB_RecBufFree(buf);
    return out;
  }
  // The lines of the entry of the last line.
  static std::vector<CallLogRow> LastEntry(Rec* rec) {
    std::vector<CallLogRow> all = Lines(rec), out;
    for (const CallLogRow& r : all)
      if (r.entry == all.back().entry) out.push_back(r);
    return out;
  }
};

TEST_F(CallLogTest, AnEntryAndItsContinuation) {
  ObjRec table;
  DB_ObjKeyInit(&table, DB_OBJTYPE_TABLEDATA, 50100, "");
  std::strcpy(table.name, "Items");
  Rec* rec = Open(DB_TABLE_CALLLOG);
  DB_CallLogAdd(0x0B, 1u, &table, 0u);
  DB_CallLogAdd(DB_LOG_CONTINUE, 9u, 5u, 10u, 0u, 11u, 7u, 0u);
  const std::vector<CallLogRow> lines = LastEntry(rec);
  ASSERT_EQ(lines.size(), 3u);
  struct Want {
    i32 line, kind, number;
    const char* text;
  } want[] = {{1, 1, 50100, "Items"}, {2, 9, 5, ""}, {3, 11, 7, ""}};
  for (u32 i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].event, 0x0B);
    EXPECT_EQ(lines[i].line, want[i].line);
    EXPECT_EQ(lines[i].kind, want[i].kind);
    EXPECT_EQ(lines[i].number, want[i].number);
    EXPECT_STREQ(lines[i].text, want[i].text);
  }

  // A call whose only detail writes no line is one line of kind 0; texts
  // are cut to 83 characters.
  RecFilterState none{};
  DB_CallLogAdd(0x1A, 4u, rec->td, &none, 0u);
  std::vector<CallLogRow> last = LastEntry(rec);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].kind, 0);
  EXPECT_EQ(last[0].line, 1);
  const std::string longText(120, 'x');
  DB_CallLogAdd(0x0B, 5u, longText.c_str(), 6u, static_cast<int>('>'), 0u);
  last = LastEntry(rec);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(std::string(last[0].text), std::string(83, 'x'));
  EXPECT_STREQ(last[1].text, ">");
  DB_RecClose(rec);
}

TEST_F(CallLogTest, CountWithAndWithoutAFilterAndDelete) {
  Rec* rec = Open(DB_TABLE_CALLLOG);
  DB_CallLogAdd(0x1A, 9u, 1u, 0u);
  DB_CallLogAdd(0x0B, 9u, 2u, 9u, 3u, 0u);
  const std::vector<CallLogRow> all = Lines(rec);
  EXPECT_EQ(DB_RecCount(rec), all.size());
  EXPECT_EQ(DB_CallLogLines(), all.size());
  u32 finds = 0;
  for (const CallLogRow& r : all) finds += r.event == 0x0B;
  const i32 event = 0x0B;
  DB_FltSetRange(rec, 2, &event, &event);
  EXPECT_EQ(DB_RecCount(rec), finds);

  // Delete: a missing right fails it and keeps the line; with the right
  // the line goes; a line that is not there is not found.
  DB_FltResetAll(rec);
  RecBuf* buf = DB_RecBufAlloc(rec);
  std::memcpy(DB_RecBufData(buf), &all.back(), sizeof(CallLogRow));
  const RecPermission refused = DB_ERR_NO_DELETE;
  EXPECT_EQ(rec->ops->Delete(rec->table, buf, 1, refused), refused);
  EXPECT_EQ(DB_RecCount(rec), all.size());
  EXPECT_EQ(rec->ops->Delete(rec->table, buf, 1, 0), 0u);
  EXPECT_EQ(DB_RecCount(rec), all.size() - 1);
  EXPECT_EQ(rec->ops->Delete(rec->table, buf, 1, 0), DB_ERR_NOT_FOUND);
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

}  // namespace
}  // namespace dbtest
