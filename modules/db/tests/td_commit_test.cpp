// td_commit_test.cpp: committing table descriptions on the in-memory table
// class: a new table from a template, changes with data in a company (the
// requests made of the database, in their order, with the conversion maps
// and the key map), the rights on the change, refusals that write nothing,
// and the rollback of a commit that fails late.
#include "db/td_commit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "db/obj_load.h"
#include "db/td_load.h"
#include "db/td_store.h"
#include "rt/mem.h"
#include "support/memtable_filter.h"
#include "td_commit_fixture.h"
#include "write_fixture.h"

namespace dbtest {
namespace {

TEST_F(TDCommitTest, ANewTableWritesItsDefinitionRowAndAsksTheDatabaseNothing) {
  ASSERT_EQ(Commit(base_), 0u);
  const Image* row = Row(DB_OBJTYPE_TABLE, "");
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(RowOf(row)->name, "Stock");
  EXPECT_EQ(RowOf(row)->modified, 1u);
  // The definition went apart from the row, and its size with the row.
  const Image* stored = MemTableBlob(objects_, RowOf(row)->definition.word0);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(RowOf(row)->definitionSize, static_cast<i32>(stored->size()));
  EXPECT_TRUE(gAsked.log.empty());
  // The next reader gets the committed definition.
  ObjCacheEntry* e = nullptr;
  ASSERT_EQ(DB_TDGet(kStock, &e, 0), 0u);
  EXPECT_EQ(DB_TDSameStoredLayout(DB_TDOfEntry(e), baseTD_), 1u);
  DB_ObjRelease(e);

  // Committed again unchanged: the row is modified, still nothing asked.
  ASSERT_EQ(Commit(base_), 0u);
  EXPECT_NE(Lines("modify 2000000001").size(), 0u);
  EXPECT_TRUE(gAsked.log.empty());
}

TEST_F(TDCommitTest, AChangeWithDataAsksForStoreConvertAndKeysInOrder) {
  auto with = [](std::vector<FieldSpec> fields, u32 number, i32 length) {
    for (FieldSpec& f : fields)
      if (f.number == number) f.length = length;
    return fields;
  };
  std::vector<FieldSpec> added = kBase;
  added.push_back({5, TYP_TEXT, 10, "Note"});
  const std::vector<FieldSpec> noCity(kBase.begin(), kBase.end() - 1);
  const u32 fill = DB_MAP_FILL, cut = DB_MAP_SHORTENED;
  const struct {
    const char* what;
    std::vector<FieldSpec> fields;
    std::vector<std::vector<u32>> keys;
    std::vector<std::string> asked;
    Segments copy, check;
    u32 fillLength;
  } cases[] = {
      {"field added", added, kBaseKeys, {"store", "convert"}, {{64, 0}, {12, fill}}, {}, 12},
      // Name 20 -> 30 (24 -> 32 bytes): the old bytes, zeros, the length byte.
      {"field widened",
       with(kBase, 2, 30),
       kBaseKeys,
       {"store", "convert", "drop 1", "build 1"},
       {{35, 0}, {8, fill}, {29, 35}},
       {},
       8},
      // City 20 -> 10 (24 -> 12 bytes): the cut part must be empty.
      {"field shortened",
       with(kBase, kCityField, 10),
       kBaseKeys,
       {"store", "convert", "drop 3", "build 3"},
       {{40, 0}, {11, cut + 40}, {1, 63}},
       {{12, 51}},
       0},
      {"field removed",
       noCity,
       {{1}, {2}, {3}},
       {"store", "convert", "drop 3", "resize"},
       {{40, 0}},
       {{24, 40}},
       0},
      {"key added", kBase, {{1}, {2}, {3}, {4}, {2, 3}}, {"store", "resize", "build 4"}, {}, {}, 0},
      {"key removed", kBase, {{1}, {2}, {3}}, {"store", "drop 3", "resize"}, {}, {}, 0},
      {"keys reordered", kBase, {{1}, {2}, {4}, {3}}, {"store", "renumber 1<1 2<3 3<2"}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    BaseWithData();
    TD* tpl = Template(c.fields, c.keys);
    ASSERT_EQ(Commit(tpl), 0u) << c.what;
    std::vector<std::string> expected;
    for (const std::string& a : c.asked) expected.push_back(a + " SAMPLE");
    EXPECT_EQ(gAsked.log, expected) << c.what;
    EXPECT_TRUE(gAsked.targetsSound) << c.what;
    if (c.copy.empty()) continue;
    EXPECT_EQ(gAsked.copy, c.copy) << c.what;
    EXPECT_EQ(gAsked.check, c.check) << c.what;
    EXPECT_EQ(gAsked.fillLength, c.fillLength) << c.what;
    u32 checked = 0;
    for (const auto& s : c.check) checked += s.first;
    EXPECT_EQ(gAsked.empty.size(), checked) << c.what;
  }
  // The empty company's part went; the company with data kept its own.
  EXPECT_EQ(Row(DB_OBJTYPE_TABLEDATA, "EMPTY"), nullptr);
  EXPECT_NE(Row(DB_OBJTYPE_TABLEDATA, "SAMPLE"), nullptr);
}

TEST_F(TDCommitTest, RefusalsWriteNothing) {
  BaseWithData();
  const Image* before = Row(DB_OBJTYPE_TABLE, "");
  ASSERT_NE(before, nullptr);
  const Image definition = *before;
  const u32 handle = RowOf(before)->definition.word0;
  const Image stored = *MemTableBlob(objects_, handle);
  const size_t rows = objects_->size();

  TD* invalid = Template({{1, TYP_CODE, 300, "No."}}, {{1}});
  TD* shared = Template(kBase, kBaseKeys, false);
  const struct {
    const char* what;
    const TD* tpl;
    bool readOnly;  // the user may only read table objects
    ErrorCode code;
  } cases[] = {
      {"invalid template", invalid, false, DB_ERR_LENGTH_LARGE},
      {"no modify right", base_, true, 0x1130516u},
      {"data of two companies shared", shared, false, DB_ERR_DATA_IN_COMPANIES},
  };
  for (const auto& c : cases) {
    PutData("OTHER", 1);
    fakeServer().rights[1] = c.readOnly ? DB_RIGHTS_READ : DB_RIGHTS_ALL;
    gAsked = Asked{};
    EXPECT_EQ(Commit(c.tpl), c.code) << c.what;
    EXPECT_EQ(*Row(DB_OBJTYPE_TABLE, ""), definition) << c.what;
    EXPECT_EQ(*MemTableBlob(objects_, handle), stored) << c.what;
    EXPECT_EQ(objects_->size(), rows + 1) << c.what;  // + OTHER; EMPTY stays too
    EXPECT_TRUE(gAsked.log.empty()) << c.what;
  }
}

TEST_F(TDCommitTest, AFailureAtTheDatabaseRollsTheCommitBack) {
  BaseWithData();
  const Image definition = *Row(DB_OBJTYPE_TABLE, "");
  // Without a database nothing is taken as done: the first request refuses.
  DB_DefinitionRequests = DB_DefinitionRequestDefaults();
  TD* tpl = Template(kBase, {{1}, {2}});
  EXPECT_EQ(Commit(tpl), DB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(*Row(DB_OBJTYPE_TABLE, ""), definition);
  EXPECT_NE(Row(DB_OBJTYPE_TABLEDATA, "EMPTY"), nullptr);
  ObjCacheEntry* e = nullptr;
  ASSERT_EQ(DB_TDGet(kStock, &e, 0), 0u);
  EXPECT_EQ(DB_TDKeyCount(DB_TDOfEntry(e)), 4u);
  DB_ObjRelease(e);
}

TEST_F(TDCommitTest, AModifiedDefinitionRowCommitsTheTable) {
  BaseWithData();
  // The caller's MODIFY of the row with a new definition alters the table.
  TD* tpl = Template(kBase, {{1}, {2}, {3}});
  TD* td = DB_TDFromTemplate(tpl, nullptr);
  EXPECT_EQ(raisedBy([&] {
              DB_TxnBegin();
              Rec* objs = DB_RecOpenObjectTable();
              RecBuf* b = DB_RecBufAlloc(objs);
              DB_ObjKeyInit(reinterpret_cast<ObjRec*>(DB_RecBufData(b)), DB_OBJTYPE_TABLE, kStock,
                            nullptr);
              ASSERT_TRUE(DB_RecFind(objs, b, "="));
              const FieldDesc* f = DB_RecField(objs, DB_OBJFIELD_DEFINITION);
              ValueRef ref;
              std::memcpy(&ref, DB_RecBufData(b) + f->offset, sizeof ref);
              TYP_RefAssign(&ref, DB_TDStoreForm(td), b);
              TYP_RefSetFlag(&ref);
              std::memcpy(DB_RecBufData(b) + f->offset, &ref, sizeof ref);
              DB_RecModify(objs, b, nullptr, 0);
              DB_RecBufFree(b);
              DB_RecClose(objs);
              DB_TxnEnd(1);
            }),
            0u);
  EXPECT_EQ(gAsked.log,
            (std::vector<std::string>{"store SAMPLE", "drop 3 SAMPLE", "resize SAMPLE"}));
  MEM_Free(td);
}

}  // namespace
}  // namespace dbtest
