// The client's remote table class against the local engine library dbm.so
// through the client's channel: a table opened through the class without
// storage, its first write in a transaction making the storage and its
// Object row, then FIND, NEXT, COUNT with and without filters, sums and
// DELETE through the record runtime's own operations, and a rollback that
// leaves nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "db/db_services.h"
#include "db/obj_load.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/rec_write.h"
#include "db/rechandle.h"
#include "db/td_store.h"
#include "db/txn.h"
#include "nc/nc_access.h"
#include "nc/nc_remote.h"
#include "support/client_session.h"
#include "support/client_stubs.h"
#include "support/data_fixture.h"

namespace engtest {
namespace {

using namespace rt;

constexpr u32 kDefinitionStamp = 8;

const char* Company() { return "SAMPLE"; }
ErrorCode CompanyExists(const char*, u32, u32) { return 0; }
u32 AllRights(i32, i32, const char*, u32, u32, u32) { return 0x3FF; }

class RemoteTableEngineTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    db_.close();  // the engine opens the file
    saved_ = DB_Services();
    DbServices s = saved_;
    s.currentCompany = Company;
    s.checkCompany = CompanyExists;
    s.effectivePermissions = AllRights;
    DB_InstallServices(s);
    NC_InstallDbServices(NC_DB_SERVICES_REMOTE);
  }
  void TearDown() override {
    session_.close();
    DB_InstallServices(saved_);
    DataTest::TearDown();
  }

  // The session with the database open, the table's definition in the
  // object cache and its definition row in the Object table.
  void Start() {
    ASSERT_EQ(Raised([&] { session_.open(""); }), 0u);
    ASSERT_EQ(Raised([&] { OpenDatabase(path_); }), 0u);
    session_.buffer().databaseOpen = 1;
    void* stored = DB_TDStoreForm(td_);
    TD* definition = DB_TDFromStored(stored, MEM_Size(stored), nullptr);
    MEM_Free(stored);
    ObjRec key;
    DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, td_->obj.id, nullptr);
    std::strcpy(key.name, "Lines");
    key.definition.word0 = kDefinitionStamp;
    DB_ObjCachePut(&key, definition);
    ASSERT_EQ(Raised([&] {
                DB_TxnBegin();
                Rec* objects = DB_RecOpenObjectTable();
                DB_RecPermitAll(objects);
                RecBuf* row = DB_RecBufAlloc(objects);
                std::memcpy(DB_RecBufData(row), &key, sizeof key);
                DB_RecInsert(objects, row, DB_WR_PLAIN_NORIGHTS);
                DB_RecClose(objects);
                DB_TxnEnd(1);
              }),
              0u);
  }
  RecBuf* Line(Rec* rec, const char* no, i32 group, i32 amount) {
    RecBuf* b = DB_RecBufAlloc(rec);
    DB_RecSetField(rec, b, F(kNo), TYP_TEXT, no, static_cast<i32>(std::strlen(no) + 1), 0);
    DB_RecSetField(rec, b, F(kGroup), TYP_INTEGER, &group, 4, 0);
    Decimal d;
    DB_RecSetField(rec, b, F(kAmount), TYP_DECIMAL, DEC_FromInt(&d, amount), sizeof d, 0);
    return b;
  }
  std::string NoOf(RecBuf* b) {
    return reinterpret_cast<const char*>(DB_RecBufData(b) + F(kNo)->offset + 1);
  }

  ClientSession session_;
  DbServices saved_{};
};

TEST_F(RemoteTableEngineTest, AFirstWriteMakesTheStorageAndTheReadsSeeIt) {
  Start();
  Rec* rec = nullptr;
  // The handle outlives the region that opens it.
  ASSERT_EQ(Raised([&] {
              DB_RecOpen(&rec, td_->obj.id);
              DB_RecSetOwner(rec, MEM_DefaultOwner);
            }),
            0u);
  DB_RecPermitAll(rec);
  RemoteTable* t = NC_Remote(rec->table);
  EXPECT_EQ(NC_RemoteStorage(t), 0u);
  EXPECT_EQ(DB_RecCount(rec), 0u);

  ASSERT_EQ(
      Raised([&] {
        DB_TxnBegin();
        for (auto [no, group, amount] : {std::tuple{"A1", 5, 10}, {"B2", 3, 20}, {"C3", 5, 30}})
          DB_RecInsert(rec, Line(rec, no, group, amount), 0);
        DB_TxnEnd(1);
      }),
      0u);
  const u32 storage = NC_RemoteStorage(t);
  EXPECT_NE(storage, 0u);
  // The Object row went in with the transaction.
  ObjRec row;
  DB_ObjKeyInit(&row, DB_OBJTYPE_TABLEDATA, td_->obj.id, Company());
  EXPECT_EQ(NC_ReadObjectRow(&row, 0), 1u);
  EXPECT_EQ(static_cast<u32>(row.storageNumber), storage);

  RecBuf* b = Line(rec, "", 0, 0);
  ASSERT_EQ(Raised([&] {
              EXPECT_EQ(DB_RecCount(rec), 3u);
              EXPECT_EQ(DB_RecFind(rec, b, "-"), '-');
              EXPECT_EQ(NoOf(b), "A1");
              EXPECT_EQ(DB_RecNext(rec, b, 1), 1);
              EXPECT_EQ(NoOf(b), "B2");
              EXPECT_EQ(DB_RecFind(rec, b, "+"), '+');
              EXPECT_EQ(NoOf(b), "C3");
              EXPECT_EQ(DB_RecNext(rec, b, -2), -2);
              EXPECT_EQ(NoOf(b), "A1");
              Decimal sum;
              NC_RemoteCalcSums(rec->table, &sum, 1, 1, 0, &rec->filters, nullptr);
              Decimal sixty;
              EXPECT_EQ(std::memcmp(sum.b, DEC_FromInt(&sixty, 60)->b, 12), 0);
              DB_FltSet(rec, kGroup, "5");
              EXPECT_EQ(DB_RecCount(rec), 2u);
              DB_FltResetAll(rec);
            }),
            0u);

  // A delete and an insert rolled back leave the table as it was.
  ASSERT_EQ(Raised([&] {
              DB_TxnBegin();
              DB_RecDelete(rec, Line(rec, "B2", 3, 20), 0);
              DB_RecInsert(rec, Line(rec, "D4", 1, 40), 0);
              EXPECT_EQ(DB_RecCount(rec), 3u);
              DB_TxnEnd(0);
            }),
            0u);
  EXPECT_EQ(DB_TxnRollbackFault(nullptr), 0u);
  ASSERT_EQ(Raised([&] {
              EXPECT_EQ(DB_RecCount(rec), 3u);
              RecBuf* b2 = Line(rec, "B2", 0, 0);
              EXPECT_EQ(DB_RecFind(rec, b2, "="), '=');
              DB_Catch({DB_ERR_NOT_FOUND});
              EXPECT_EQ(static_cast<u32>(DB_RecFind(rec, Line(rec, "D4", 0, 0), "=")), 0u);
            }),
            0u);
}

}  // namespace
}  // namespace engtest
