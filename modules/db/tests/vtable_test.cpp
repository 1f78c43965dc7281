// Tests of the virtual-table framework: the opener chain's links, the
// directory of virtual tables through the table handles, its texts, and
// where the record sources' tables go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_module.h"
#include "db/flt_store.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "db/recsource.h"
#include "db/vtable.h"
#include "rec_fixture.h"
#include "support/vt_support.h"

namespace dbtest {
namespace {

using namespace rt;

std::vector<i32>& remoteAsked() {
  static std::vector<i32> asked;
  return asked;
}
ErrorCode remote(TableObj**, ObjRec* key) {
  remoteAsked().push_back(key->id);
  return DB_ERR_NOT_FOUND;
}

class VTTest : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    remoteAsked().clear();
    DbServices s = DB_Services();
    s.remoteTableOpener = remote;
    DB_InstallServices(s);
  }

  Rec* Directory(const char* company = nullptr) { return Open(DB_TABLE_VTDIR, company); }

  static const VTDirRow* Row(const RecBuf* buf) {
    return reinterpret_cast<const VTDirRow*>(DB_RecBufData(buf));
  }

  // Every row within the handle's filters, by FIND "-" and NEXT.
  static std::vector<i32> Walk(Rec* rec) {
    std::vector<i32> tables;
    RecBuf* buf = DB_RecBufAlloc(rec);
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecFind(rec, buf, "-")) {
      do tables.push_back(Row(buf)->table);
      while (DB_RecNext(rec, buf, 1));
    }
    DB_RecBufFree(buf);
    return tables;
  }
};

TEST_F(VTTest, TheDirectoryListsItsTablesInNumberOrderForEveryCompany) {
  Rec* a = Directory("SAMPLE");
  Rec* b = Directory("OTHER");
  EXPECT_EQ(a->table, b->table);  // one instance: the company is cleared
  EXPECT_EQ(DB_TDDataPerCompany(a->td), 0u);

  // The row layout is the description's.
  const std::pair<u32, size_t> layout[] = {{DB_VTDIR_FIELD_TYPE, offsetof(VTDirRow, type)},
                                           {DB_VTDIR_FIELD_TABLE, offsetof(VTDirRow, table)},
                                           {DB_VTDIR_FIELD_NAME, offsetof(VTDirRow, name)},
                                           {DB_VTDIR_FIELD_CAPTION, offsetof(VTDirRow, caption)}};
  for (const auto& [field, offset] : layout)
    EXPECT_EQ(static_cast<size_t>(DB_RecField(a, field)->offset), offset) << field;
  EXPECT_EQ(a->td->storedSize, static_cast<i32>(sizeof(VTDirRow)));
  EXPECT_STREQ(a->td->obj.name, "Virtual Table");
  EXPECT_STREQ(DB_TDFieldByName(a->td, "Table No.") ? "found" : "", "found");

  // Listed: the Object table and the tables served here; the other system
  // tables only when the database defines them (there is none here).
  const std::vector<i32> expected = {2000000001, 2000000009, 2000000010, 2000000020, 2000000022,
                                     2000000024, 2000000028, 2000000029, 2000000037, 2000000038,
                                     2000000039, 2000000041, 2000000042};
  EXPECT_EQ(Walk(a), expected);

  RecBuf* buf = DB_RecBufAlloc(a);
  EXPECT_EQ(DB_RecFind(a, buf, "-"), '-');
  EXPECT_EQ(Row(buf)->table, 2000000001);
  EXPECT_EQ(Row(buf)->type, 1u);
  EXPECT_STREQ(Row(buf)->name, "Object");
  EXPECT_EQ(DB_RecFind(a, buf, "+"), '+');
  EXPECT_EQ(Row(buf)->table, 2000000042);
  // "<" from a key between two rows.
  VTDirRow* row = reinterpret_cast<VTDirRow*>(DB_RecBufData(buf));
  row->table = 2000000030;
  EXPECT_EQ(DB_RecFind(a, buf, "<"), '<');
  EXPECT_EQ(Row(buf)->table, 2000000029);
  EXPECT_STREQ(Row(buf)->caption, "Virtual Table");
  DB_RecBufFree(buf);
  DB_RecClose(a);
  DB_RecClose(b);
}

TEST_F(VTTest, FiltersAndRangesApplyToTheDirectory) {
  Rec* rec = Directory();
  DB_FltSet(rec, DB_VTDIR_FIELD_TABLE, "2000000020..2000000029");
  EXPECT_EQ(Walk(rec),
            (std::vector<i32>{2000000020, 2000000022, 2000000024, 2000000028, 2000000029}));
  EXPECT_EQ(DB_RecCount(rec), 5u);
  RecBuf* buf = DB_RecBufAlloc(rec);
  EXPECT_EQ(DB_RecFind(rec, buf, "+"), '+');
  EXPECT_EQ(Row(buf)->table, 2000000029);
  // A plain filter on the name, with the key range still set.
  DB_FltSet(rec, DB_VTDIR_FIELD_NAME, "F*");
  EXPECT_EQ(Walk(rec), (std::vector<i32>{2000000022}));
  // "=" for a key outside the range finds nothing.
  DB_FltResetAll(rec);
  DB_FltSet(rec, DB_VTDIR_FIELD_TABLE, "2000000020..2000000029");
  reinterpret_cast<VTDirRow*>(DB_RecBufData(buf))->table = 2000000041;
  DB_Catch({DB_ERR_NOT_FOUND});
  EXPECT_EQ(DB_RecFind(rec, buf, "="), 0);
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

TEST_F(VTTest, ACaptionWithoutTextInTheCurrentLanguageIsTheName) {
  VTTexts texts;
  const LanguageId current = ML_CurrentLanguage();
  texts.set(DB_VTCaptionId(2000000020), DB_LANGUAGE_SYSTEM, "Drive");
  texts.set(DB_VTCaptionId(2000000020), current, "Local Drives");
  texts.set(DB_VTCaptionId(2000000022), DB_LANGUAGE_SYSTEM, "File");
  texts.set(DB_VTCaptionId(2000000022), current, "");
  texts.set(DB_VTCaptionId(2000000039), DB_LANGUAGE_SYSTEM, "");
  texts.set(DB_VTCaptionId(2000000039), current, "");
  // Names are cut to 30 characters, captions to 80.
  texts.set(DB_VTCaptionId(2000000028), DB_LANGUAGE_SYSTEM, std::string(40, 'T'));
  texts.set(DB_VTCaptionId(2000000028), current, std::string(90, 'C'));
  Rec* rec = Directory();
  RecBuf* buf = DB_RecBufAlloc(rec);
  struct Case {
    i32 table;
    const char* name;
    std::string caption;
  } cases[] = {{2000000020, "Drive", "Local Drives"},
               {2000000022, "File", "File"},
               {2000000039, "", ""},
               {2000000028, "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT", std::string(80, 'C')}};
  for (const Case& c : cases) {
    VTDirRow* row = reinterpret_cast<VTDirRow*>(DB_RecBufData(buf));
    row->type = 1;
    row->table = c.table;
    ASSERT_EQ(DB_RecFind(rec, buf, "="), '=') << c.table;
    EXPECT_STREQ(Row(buf)->name, c.name) << c.table;
    EXPECT_EQ(std::string(Row(buf)->caption), c.caption) << c.table;
  }
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

TEST_F(VTTest, NumbersNoModuleServesGoDownTheChainToTheRemoteOpener) {
  const TableOpener head = DB_TableOpener;
  // The record sources open here: 2000000042 empty, 2000100000 only with
  // the description its opener hands over.
  Rec* source = Open(DB_TABLE_RECSOURCE);
  EXPECT_EQ(DB_RecCount(source), 0u);
  DB_RecClose(source);
  for (i32 table : {DB_TABLE_RECSOURCE_MAPPED, 2000000030}) {
    Rec* rec = nullptr;
    DB_Catch({DB_ERR_NOT_FOUND});
    EXPECT_EQ(DB_RecOpen(&rec, table), DB_ERR_NOT_FOUND) << table;
  }
  EXPECT_EQ(remoteAsked(), (std::vector<i32>{2000000030}));
  // The record sources are registered all the same, and a second start
  // registers nothing again.
  const auto before = std::to_array(DB_RecSrcRegistry);
  DB_ModuleInit();
  EXPECT_EQ(DB_TableOpener, head);
  u32 sources = 0;
  for (u32 i = 0; i < DB_RECSRC_MAX; ++i) {
    EXPECT_EQ(DB_RecSrcRegistry[i].table, before[i].table);
    if (before[i].table == DB_TABLE_RECSOURCE || before[i].table == DB_TABLE_RECSOURCE_MAPPED)
      ++sources;
  }
  EXPECT_EQ(sources, 2u);
}

}  // namespace
}  // namespace dbtest
