// td_load_test.cpp: table descriptions loaded from their Object rows through
// the object cache, damaged stored definitions refused, and templates made
// from stored definitions.
#include "db/td_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "db/obj_load.h"
#include "db/td_store.h"
#include "db/td_template.h"
#include "rec_fixture.h"
#include "rt/mem.h"

namespace dbtest {
namespace {

using namespace rt;
using rttest::raisedBy;

constexpr i32 kStock = 50000;
constexpr u32 kHandle = 0x100;

class TDLoadTest : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    fakeServer().rights[1] = DB_RIGHTS_ALL;
    objectTD_ = DB_ObjTableTD();
    chain_->define(DB_TABLE_OBJECT, objectTD_);
    items_ = BuildItems(kStock, true);
    Rec* rec = DB_RecOpenObjectTable();
    objects_ = MemTableOf(rec);
    DB_RecClose(rec);
  }
  void TearDown() override {
    DB_ObjCachePurgeCaught();
    RecTest::TearDown();
  }
  // The stored form of "Items", changed by `damage`.
  Image Stored(const std::function<void(Image&)>& damage = nullptr) {
    void* form = DB_TDStoreForm(items_);
    const u8* p = static_cast<const u8*>(form);
    Image bytes(p, p + MEM_Size(form));
    MEM_Free(form);
    if (damage) damage(bytes);
    return bytes;
  }
  // The definition row of kStock with these bytes as its definition.
  void PutDefinition(const Image& bytes) {
    ObjRec row;
    DB_ObjKeyInit(&row, DB_OBJTYPE_TABLE, kStock, nullptr);
    std::strcpy(row.name, "Stock");
    objects_->blobs[kHandle] = bytes;
    row.definition = ValueRef{kHandle, 0};
    row.definitionSize = static_cast<i32>(bytes.size());
    Image record(MemTableDataSize(objectTD_), 0);
    std::memcpy(record.data(), &row, sizeof row);
    objects_->insert(record.data());
  }

  TD* objectTD_ = nullptr;
  TD* items_ = nullptr;
  MemTable* objects_ = nullptr;
};

TEST_F(TDLoadTest, ATableDescriptionLoadsFromItsRowOnceThenFromTheCache) {
  PutDefinition(Stored());
  ObjCacheEntry* e = nullptr;
  ASSERT_EQ(DB_TDGet(kStock, &e, 0), 0u);
  TD* td = DB_TDOfEntry(e);
  EXPECT_EQ(DB_TDSameStoredLayout(td, items_), 1u);
  EXPECT_STREQ(td->obj.name, "Stock");
  // The TD does not own the row's BLOB: it keeps the stored handle only.
  EXPECT_EQ(td->obj.definition.word0, kHandle);
  const u32 looked = objects_->looked;
  ObjCacheEntry* again = nullptr;
  ASSERT_EQ(DB_TDGet(kStock, &again, 0), 0u);
  EXPECT_EQ(again->Data, e->Data);
  EXPECT_EQ(objects_->looked, looked);
  DB_ObjRelease(again);
  DB_ObjRelease(e);

  // The read right is checked unless the caller says otherwise.
  fakeServer().rights[1] = 0;
  DB_ObjCacheDrop(DB_OBJTYPE_TABLE, kStock);
  EXPECT_EQ(raisedBy([&] { DB_TDGet(kStock, &e, 0); }), 0x1130513u);
  ASSERT_EQ(DB_TDGet(kStock, &e, DB_OBJ_NO_READ_CHECK), 0u);
  DB_ObjRelease(e);
}

TEST_F(TDLoadTest, DamagedStoredDefinitionsAreRefusedAndNothingIsCached) {
  const struct {
    const char* what;
    std::function<void(Image&)> damage;
    ErrorCode code;
  } cases[] = {
      {"cut short", [](Image& b) { b.resize(b.size() - 4); }, DB_ERR_STORED_TD},
      {"header only", [](Image& b) { b.resize(DA_STREAM_HEADER); }, DB_ERR_STORED_TD},
      {"not a table", [](Image& b) { b[DA_STREAM_HEADER] = 0x02; }, DB_ERR_STORED_TYPE_TAG},
      {"other version", [](Image& b) { b[DA_STREAM_HEADER + 8] = 2; }, DB_ERR_STORED_VERSION},
      {"total too long", [](Image& b) { b[0] = static_cast<u8>(b[0] + 4); }, DB_ERR_STORED_TD},
      {"empty", [](Image& b) { b.clear(); }, DB_ERR_NO_DEFINITION},
  };
  for (const auto& c : cases) {
    PutDefinition(Stored(c.damage));
    DB_ObjCacheDrop(DB_OBJTYPE_TABLE, kStock);
    ObjCacheEntry* e = nullptr;
    EXPECT_EQ(raisedBy([&] { DB_TDGet(kStock, &e, 0); }), c.code) << c.what;
    ObjCacheEntry* cached = DB_ObjCacheGet(DB_OBJTYPE_TABLE, kStock, nullptr);
    EXPECT_TRUE(!cached || !cached->Data || MEM_Size(cached->Data) == 0) << c.what;
  }
}

TEST_F(TDLoadTest, ATemplateFromTheStoredDefinitionCompilesBackToIt) {
  PutDefinition(Stored());
  TD* tpl = DB_TDGetTemplate(kStock, 0);
  ASSERT_NE(tpl, nullptr);
  EXPECT_EQ(tpl->isTemplate, 1u);
  // Fields by number, without the sentinel.
  EXPECT_EQ(DB_TDFieldSlots(tpl), 7u);
  for (u32 i = 0; i < 7; i++) EXPECT_EQ(DB_TDFieldAt(tpl, i)->number, i + 1);
  TD* again = DB_TDFromTemplate(tpl, nullptr);
  EXPECT_EQ(DB_TDSameStoredLayout(again, items_), 1u);
  MEM_Free(again);
  MEM_Free(tpl);
  // The reference it took is given back.
  EXPECT_EQ(DB_ObjCacheGet(DB_OBJTYPE_TABLE, kStock, nullptr)->ReffCount, 0u);

  // A table that does not exist: null when the caller catches it.
  DB_Catch({DB_ERR_NOT_FOUND});
  EXPECT_EQ(DB_TDGetTemplate(kStock + 1, 0), nullptr);
  EXPECT_EQ(raisedBy([&] { DB_TDGetTemplate(kStock + 1, 0); }), DB_ERR_NOT_FOUND_REC);
}

}  // namespace
}  // namespace dbtest
