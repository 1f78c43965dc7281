// Tests of the table-name cache, the walk over the table numbers (on the
// in-memory table class: the Object table and the virtual-table directory)
// and the option cache.
#include "glue/isam_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/formula_type.h"
#include "db/obj_load.h"
#include "glue/isam_ident.h"
#include "rec_fixture.h"
#include "support/memtable_filter.h"

namespace {

using namespace rt;
using namespace dbtest;
using namespace glue;

// Table names as the table references are formatted (OEM).
std::map<u32, std::string> gNames;
u32 gFormatted = 0;  // the names the formatting gave

u32 nameOf(char* out, u32 size, u32 type, u32 id) {
  ++gFormatted;
  auto it = gNames.find(id);
  if (type != DB_OBJTYPE_TABLE || it == gNames.end()) return 0;
  std::snprintf(out, size, "%s", it->second.c_str());
  return static_cast<u32>(std::strlen(out));
}

constexpr i32 kOptions = 50200;
constexpr u32 kStatus = 2;  // Option "Open,Closed,Blocked"
constexpr u32 kPlain = 3;   // Integer

class IsamCache : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    gNames.clear();
    savedHooks_ = DB_FormulaHooks;
    DB_FormulaHooks.objectName = nameOf;
    ISAM_IdentifierMode = DSN_IDENT_NO_SPACE;
    ISAM_TableNameCache.clear();
    objectTD_ = DB_ObjTableTD();
    chain_->define(DB_TABLE_OBJECT, objectTD_);
    MemTableApplyFilters(Table(DB_TABLE_OBJECT));
  }
  void TearDown() override {
    ISAM_TableNameCache.clear();
    ISAM_IdentifierMode = DSN_IDENT_NO_DOT;
    DB_FormulaHooks = savedHooks_;
    RecTest::TearDown();
  }

  MemTable* Table(i32 number) {
    Rec* rec = Open(number);
    MemTable* t = MemTableOf(rec);
    DB_RecClose(rec);
    return t;
  }
  // The virtual-table directory: Type, Name, ID, keyed on (Type, ID).
  void DefineDirectory() {
    directoryTD_ =
        DB_TDBuild(ISAM_TABLE_VIRTUAL_DIR, nullptr,
                   {TDName("Virtual Table"), TDField(ISAM_DIRFIELD_TYPE, TYP_INTEGER),
                    TDText(DB_PROP_FIELDNAME, "Type"), TDField(2, TYP_TEXT),
                    TDText(DB_PROP_FIELDNAME, "Name"), TDInt(DB_PROP_LENGTH, 30),
                    TDField(ISAM_DIRFIELD_ID, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "ID"),
                    TDFields(DB_PROP_KEYFIELDS, {ISAM_DIRFIELD_TYPE, ISAM_DIRFIELD_ID}),
                    TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()});
    chain_->define(ISAM_TABLE_VIRTUAL_DIR, directoryTD_);
  }
  void PutObject(i32 type, i32 id, const char* name, const char* company = nullptr) {
    ObjRec row;
    DB_ObjKeyInit(&row, type, id, company);
    std::strcpy(row.name, name);
    Image record(MemTableDataSize(objectTD_), 0);
    std::memcpy(record.data(), &row, sizeof row);
    Table(DB_TABLE_OBJECT)->insert(record.data());
    if (type == DB_OBJTYPE_TABLE) gNames[static_cast<u32>(id)] = name;
  }
  void PutVirtual(i32 type, i32 id, const char* name) {
    Image record(MemTableDataSize(directoryTD_), 0);
    const TD* td = directoryTD_;
    std::memcpy(record.data() + DB_TDField(td, ISAM_DIRFIELD_TYPE, 0)->offset, &type, 4);
    std::memcpy(record.data() + DB_TDField(td, ISAM_DIRFIELD_ID, 0)->offset, &id, 4);
    Table(ISAM_TABLE_VIRTUAL_DIR)->insert(record.data());
    if (type == DB_OBJTYPE_TABLE) gNames[static_cast<u32>(id)] = name;
  }
  std::vector<std::string> List() {
    std::vector<std::string> names;
    TableWalk* walk = ISAM_TableListStart();
    std::string name;
    while (ISAM_TableListNext(walk, name)) names.push_back(name);
    EXPECT_EQ(ISAM_TableListFree(walk), 1);
    return names;
  }

  DbFormulaHooks savedHooks_{};
  TD* objectTD_ = nullptr;
  TD* directoryTD_ = nullptr;
};

TEST_F(IsamCache, ListsOrdinaryThenVirtualTablesInNumberOrder) {
  DefineDirectory();
  PutObject(DB_OBJTYPE_TABLE, 27, "Item");
  PutObject(DB_OBJTYPE_TABLE, 18, "Customer");
  PutObject(5, 10, "Not A Table");  // another object type
  PutObject(DB_OBJTYPE_TABLE, 37, "Sales Line");
  PutVirtual(DB_OBJTYPE_TABLE, 2000000026, "Integer");
  PutVirtual(2, 2000000010, "Not A Table Either");
  PutVirtual(DB_OBJTYPE_TABLE, 2000000007, "Date");
  const std::vector<std::string> want = {"Customer", "Item", "Sales_Line", "Date", "Integer_"};
  EXPECT_EQ(List(), want);
  EXPECT_EQ(List(), want);  // the same again, the cache emptied and filled anew
  ASSERT_EQ(ISAM_TableNameCache.size(), want.size());
  EXPECT_EQ(ISAM_TableNameCache[2].number, 37u);
}

// The walk names an ordinary table by the Object row it has just read; only
// a row of a company and the virtual tables are named by formatting their
// number (which reads the row again).
TEST_F(IsamCache, TheWalkNamesATableByTheRowItJustRead) {
  DefineDirectory();
  PutObject(DB_OBJTYPE_TABLE, 18, "Customer");
  PutObject(DB_OBJTYPE_TABLE, 27, "Item", "DEMO");
  gNames[27] = "Formatted";
  PutVirtual(DB_OBJTYPE_TABLE, 2000000026, "Integer");
  gFormatted = 0;
  const std::vector<std::string> want = {"Customer", "Formatted", "Integer_"};
  EXPECT_EQ(List(), want);
  EXPECT_EQ(gFormatted, 2u);
}

// The record runtime's start registers the real directory, so the tests put
// an in-memory one in front of it; an empty one lists nothing.
TEST_F(IsamCache, AnEmptyDirectoryListsTheOrdinaryTablesOnly) {
  DefineDirectory();
  PutObject(DB_OBJTYPE_TABLE, 18, "Customer");
  const std::vector<std::string> want = {"Customer"};
  EXPECT_EQ(List(), want);
  u32 phase = 0;
  EXPECT_EQ(ISAM_NextTableNumber(phase, 18), 0u);
}

TEST_F(IsamCache, DuplicateTranslatedNamesKeepTheFirst) {
  DefineDirectory();
  PutObject(DB_OBJTYPE_TABLE, 37, "Sales.Line");
  PutObject(DB_OBJTYPE_TABLE, 38, "Sales Line");
  const std::vector<std::string> want = {"Sales_Line", "Sales_Line"};
  EXPECT_EQ(List(), want);
  ASSERT_EQ(ISAM_TableNameCache.size(), 1u);
  EXPECT_EQ(ISAM_TableNameCache[0].number, 37u);
  EXPECT_EQ(ISAM_CachedTableNumber("Sales_Line"), 37u);
}

TEST_F(IsamCache, ResolvesNamesByCacheThenByWalking) {
  ISAM_IdentifierMode = DSN_IDENT_ALNUM;
  const std::string dollars(30, '$');  // translates to 90 characters
  PutObject(DB_OBJTYPE_TABLE, 18, "Customer");
  PutObject(DB_OBJTYPE_TABLE, 50, dollars.c_str());
  std::string long_name;
  for (int i = 0; i < 30; i++) long_name += "USD";
  // Nothing cached yet: the walk finds it and fills the cache on its way.
  EXPECT_EQ(ISAM_CachedTableNumber(long_name.c_str()), 50u);
  ASSERT_EQ(ISAM_TableNameCache.size(), 2u);
  EXPECT_EQ(ISAM_TableNameCache[1].name, long_name);  // kept whole
  // Now from the cache, even with the Object table emptied.
  Table(DB_TABLE_OBJECT)->records.clear();
  Table(DB_TABLE_OBJECT)->index.assign(Table(DB_TABLE_OBJECT)->index.size(), {});
  EXPECT_EQ(ISAM_CachedTableNumber(long_name.c_str()), 50u);
  EXPECT_EQ(ISAM_CachedTableNumber("Customer"), 18u);
  EXPECT_EQ(ISAM_CachedTableNumber("customer"), 0u);  // letter case counts
  EXPECT_EQ(ISAM_CachedTableNumber("Vendor"), 0u);
  EXPECT_EQ(ISAM_CachedTableNumber(nullptr), 0u);
}

TEST_F(IsamCache, ANumberWithoutANameGivesNone) {
  std::string name = "kept";
  DB_FormulaHooks.objectName = [](char*, u32, u32, u32) -> u32 { rt::ERR_Raise(DB_ERR_NOT_FOUND); };
  EXPECT_EQ(ISAM_TableNameOf(18, name), 0);
  EXPECT_TRUE(ISAM_TableNameCache.empty());
}

class IsamOptionCache : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    td_ = DB_TDBuild(
        kOptions, nullptr,
        {TDName("Options"), TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "No"),
         TDField(kStatus, TYP_OPTION), TDText(DB_PROP_FIELDNAME, "Status"),
         TDText(DB_PROP_OPTIONSTRING, "Open,Closed,Blocked"), TDField(kPlain, TYP_INTEGER),
         TDText(DB_PROP_FIELDNAME, "Plain"), TDFields(DB_PROP_KEYFIELDS, {1}), TDCompile()});
    chain_->define(kOptions, td_);
    rec_ = Open(kOptions);
  }
  void TearDown() override {
    EXPECT_EQ(ISAM_OptionCacheFree(&cache_), 1);
    EXPECT_EQ(cache_, nullptr);
    DB_RecClose(rec_);
    RecTest::TearDown();
  }
  GlueOptionCache* Cache() { return dynamic_cast<GlueOptionCache*>(cache_); }

  TD* td_ = nullptr;
  Rec* rec_ = nullptr;
  sql::OptionCache* cache_ = nullptr;
};

TEST_F(IsamOptionCache, CopiesTheOptionStringOnceAndConvertsCaptions) {
  ASSERT_EQ(ISAM_OptionCacheAddNew(&cache_, kStatus, rec_, kOptions), 1);
  ASSERT_NE(Cache(), nullptr);
  const u8* copy = Cache()->entries[0].options.data();
  i32 number = -1;
  EXPECT_EQ(glue::ISAM_OptionFromCaption(&cache_, kOptions, kStatus, &number, "Closed"), 1);
  EXPECT_EQ(number, 1);
  // A field read before the next use adds it again: nothing is copied anew.
  ASSERT_EQ(ISAM_OptionCacheAddNew(&cache_, kStatus, rec_, kOptions), 1);
  EXPECT_EQ(glue::ISAM_OptionFromCaption(&cache_, kOptions, kStatus, &number, "Blocked"), 1);
  EXPECT_EQ(number, 2);
  ASSERT_EQ(Cache()->entries.size(), 1u);
  EXPECT_EQ(Cache()->entries[0].options.data(), copy);
  EXPECT_EQ(ISAM_OptionCacheFind(Cache(), kOptions, kStatus), 0);
}

TEST_F(IsamOptionCache, RefusesWhatItCannotConvert) {
  ASSERT_EQ(ISAM_OptionCacheAddNew(&cache_, kStatus, rec_, kOptions), 1);
  i32 number = 7;
  struct Case {
    u32 table, field;
    const char* caption;
  } cases[] = {
      {kOptions, kStatus, "Pending"},  // not among the captions
      {kOptions, kStatus, nullptr},
      {kOptions, kPlain, "Open"},  // not in the cache
      {kOptions + 1, kStatus, "Open"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glue::ISAM_OptionFromCaption(&cache_, c.table, c.field, &number, c.caption), 0)
        << c.field << " " << (c.caption ? c.caption : "(null)");
  EXPECT_EQ(number, 7);
  // A field without an option string is kept without one; a missing field
  // is not kept at all.
  EXPECT_EQ(ISAM_OptionCacheAddNew(&cache_, kPlain, rec_, kOptions), 0);
  EXPECT_EQ(ISAM_OptionCacheAddNew(&cache_, kPlain, rec_, kOptions), 0);
  EXPECT_EQ(glue::ISAM_OptionFromCaption(&cache_, kOptions, kPlain, &number, "Open"), 0);
  EXPECT_EQ(ISAM_OptionCacheAddNew(&cache_, 99, rec_, kOptions), 0);
  EXPECT_EQ(Cache()->entries.size(), 2u);
  sql::OptionCache* none = nullptr;
  EXPECT_EQ(glue::ISAM_OptionFromCaption(&none, kOptions, kStatus, &number, "Open"), 0);
  EXPECT_EQ(ISAM_OptionCacheFree(&none), 1);
  EXPECT_EQ(ISAM_OptionCacheFree(nullptr), 1);
}

}  // namespace
