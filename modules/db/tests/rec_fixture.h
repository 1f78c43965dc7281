// rec_fixture.h: a started runtime with the in-memory table class on the
// opener chain, fake services of the server access, and a table "Items"
// built for record buffer and table handle tests.
#pragma once

#include <string>

#include "db/db_services.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td_template.h"
#include "db/db_err.h"
#include "db_fixture.h"
#include "support/memtable.h"

namespace dbtest {

// Field numbers of "Items" (table kItems, data per company unless built
// otherwise).
constexpr rt::u32 kNo = 1;        // Code 10, the primary key
constexpr rt::u32 kName = 2;      // Text 30 (key 1)
constexpr rt::u32 kQty = 3;       // Integer
constexpr rt::u32 kPrice = 4;     // Decimal
constexpr rt::u32 kPicture = 5;   // BLOB
constexpr rt::u32 kLongCode = 6;  // Code 250
constexpr rt::u32 kOld = 7;       // Integer, disabled
constexpr rt::i32 kItems = 50100;

// What the fake server access answers.
struct FakeServer {
  std::string company;
  // Rights of the user per object type (0 table data, 1 table).
  rt::u32 rights[2] = {0, 0};
  rt::u32 calls = 0;
};

inline FakeServer& fakeServer() {
  static FakeServer s;
  return s;
}

namespace fake {
using namespace rt;
inline const char* company() { return fakeServer().company.c_str(); }
inline ErrorCode checkCompany(const char*, u32, u32) { return 0; }
inline u32 rights(i32 type, i32, const char*, u32, u32, u32) {
  fakeServer().calls++;
  return type == 0 || type == 1 ? fakeServer().rights[type] : 0;
}
inline ErrorCode unknownTable(TableObj**, ObjRec*) { return DB_ERR_NOT_FOUND; }
}  // namespace fake

// Builds "Items" as table `number` (owned by the current owner).
inline rt::TD* BuildItems(rt::i32 number, bool perCompany) {
  using namespace rt;
  return DB_TDBuild(number, nullptr,
                    {TDName("Items"),
                     TDField(kNo, TYP_CODE),
                     TDText(DB_PROP_FIELDNAME, "No."),
                     TDInt(DB_PROP_LENGTH, 10),
                     TDField(kName, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "Name"),
                     TDInt(DB_PROP_LENGTH, 30),
                     TDField(kQty, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Qty"),
                     TDField(kPrice, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Price"),
                     TDField(kPicture, TYP_VALUEREF),
                     TDText(DB_PROP_FIELDNAME, "Picture"),
                     TDField(kLongCode, TYP_CODE),
                     TDText(DB_PROP_FIELDNAME, "Long Code"),
                     TDInt(DB_PROP_LENGTH, 250),
                     TDField(kOld, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Old"),
                     TDInt(DB_PROP_ENABLED, 0),
                     TDFields(DB_PROP_KEYFIELDS, {kNo}),
                     TDFields(DB_PROP_KEYFIELDS, {kName}),
                     TDInt(DB_PROP_DATAPERCOMPANY, perCompany ? 1 : 0),
                     TDCompile()});
}

class RecTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    fakeServer() = FakeServer{};
    fakeServer().company = "SAMPLE";
    saved_ = rt::DB_Services();
    rt::DbServices s = saved_;
    s.currentCompany = fake::company;
    s.checkCompany = fake::checkCompany;
    s.effectivePermissions = fake::rights;
    s.remoteTableOpener = fake::unknownTable;
    rt::DB_InstallServices(s);
    // The chain keeps the head it finds: the remote opener of the services.
    chain_ = new MemTableChain();
  }
  void TearDown() override {
    delete chain_;
    rt::DB_InstallServices(saved_);
    DbTest::TearDown();
  }
  // Opens a table in a company (null: the current one).
  rt::Rec* Open(rt::i32 table, const char* company = nullptr) {
    rt::Rec* rec = nullptr;
    EXPECT_EQ(rt::DB_RecOpenIn(&rec, table, company), 0u);
    return rec;
  }

  rt::DbServices saved_{};
  MemTableChain* chain_ = nullptr;
};

}  // namespace dbtest
