// write_fixture.h: the record runtime with the in-memory table class's write
// side behind the end of the write transaction, and small tables for the
// tests of transactions and record writes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/rec_find.h"
#include "db/rec_write.h"
#include "db/txn.h"
#include "rec_fixture.h"
#include "rt/exc.h"
#include "support/memtable_filter.h"
#include "support/memtable_write.h"
#include "types/typ_ref.h"

namespace dbtest {

// "Plain" (no BLOB field): No. (Code 10, the key), Name (Text 30), Qty.
constexpr rt::i32 kPlain = 50200;
// The role membership table as the deferred checks read it: User ID (Code
// 20), Role ID (Code 20, field 3), Company (Text 30, field 5).
constexpr rt::u32 kMemberUser = 1;
constexpr rt::u32 kMemberRole = 3;
constexpr rt::u32 kMemberCompany = 5;

inline rt::TD* BuildPlain(rt::i32 number) {
  using namespace rt;
  return DB_TDBuild(
      number, nullptr,
      {TDName("Plain"), TDField(kNo, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
       TDInt(DB_PROP_LENGTH, 10), TDField(kName, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Name"),
       TDInt(DB_PROP_LENGTH, 30), TDField(kQty, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Qty"),
       TDFields(DB_PROP_KEYFIELDS, {kNo}), TDCompile()});
}

inline rt::TD* BuildMembers() {
  using namespace rt;
  return DB_TDBuild(DB_TABLE_MEMBER_OF, nullptr,
                    {TDName("Member Of"), TDField(kMemberUser, TYP_CODE),
                     TDText(DB_PROP_FIELDNAME, "User ID"), TDInt(DB_PROP_LENGTH, 20),
                     TDField(kMemberRole, TYP_CODE), TDText(DB_PROP_FIELDNAME, "Role ID"),
                     TDInt(DB_PROP_LENGTH, 20), TDField(kMemberCompany, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "Company"), TDInt(DB_PROP_LENGTH, 30),
                     TDFields(DB_PROP_KEYFIELDS, {kMemberUser, kMemberRole, kMemberCompany}),
                     TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()});
}

namespace fake {
inline void discard() { MemTableLog().push_back("discard"); }
inline const char* superRole() { return "SUPER"; }
}  // namespace fake

class WriteTest : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    rt::DbServices s = rt::DB_Services();
    s.txnEndRequest = MemTableEndTransaction;
    s.txnDiscard = fake::discard;
    s.superUserRole = fake::superRole;
    rt::DB_InstallServices(s);
    MemTableLog().clear();
    MemTableEndFailure = 0;
    items_ = BuildItems(kItems, true);
    plain_ = BuildPlain(kPlain);
    chain_->define(kItems, items_);
    chain_->define(kPlain, plain_);
  }
  void TearDown() override {
    rt::DB_WriteSeams = rt::DB_WriteSeamDefaults();
    RecTest::TearDown();
  }

  // A buffer of the Rec's table with No., Name and Qty set.
  rt::RecBuf* Row(rt::Rec* rec, const char* no, const char* name = "", rt::i32 qty = 0) {
    using namespace rt;
    RecBuf* b = DB_RecBufAlloc(rec);
    Set(rec, b, kNo, no);
    Set(rec, b, kName, name);
    DB_RecSetField(rec, b, DB_RecField(rec, kQty), TYP_INTEGER, &qty, 4, 0);
    return b;
  }
  void Set(rt::Rec* rec, rt::RecBuf* b, rt::u32 field, const char* text) {
    rt::DB_RecSetField(rec, b, rt::DB_RecField(rec, field), rt::TYP_TEXT, text,
                       static_cast<rt::i32>(std::strlen(text) + 1), 0);
  }
  // Loads `data` into the buffer's BLOB field as owned, modified data.
  void LoadBlob(rt::Rec* rec, rt::RecBuf* b, rt::u32 field, const std::string& data) {
    using namespace rt;
    const FieldDesc* f = DB_RecField(rec, field);
    void* block = MEM_Alloc(static_cast<u32>(data.size()));
    std::memcpy(block, data.data(), data.size());
    ValueRef ref;
    std::memcpy(&ref, DB_RecBufData(b) + f->offset, sizeof ref);
    TYP_RefAssign(&ref, block, b);
    TYP_RefSetFlag(&ref);
    std::memcpy(DB_RecBufData(b) + f->offset, &ref, sizeof ref);
  }
  rt::ValueRef RefOf(rt::Rec* rec, const rt::RecBuf* b, rt::u32 field) {
    rt::ValueRef r;
    std::memcpy(&r, rt::DB_RecBufData(b) + rt::DB_RecField(rec, field)->offset, sizeof r);
    return r;
  }
  // The stored record of No. `no`, or null.
  rt::RecBuf* Stored(rt::Rec* rec, const char* no) {
    rt::RecBuf* key = Row(rec, no);
    rt::RecBuf* found = rt::DB_RecGet(rec, key, 1);
    rt::DB_RecBufFree(key);
    return found;
  }
  // The log lines that begin with `prefix`.
  static std::vector<std::string> Lines(const std::string& prefix = "") {
    std::vector<std::string> out;
    for (const std::string& l : MemTableLog())
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }

  rt::TD* items_ = nullptr;
  rt::TD* plain_ = nullptr;
};

}  // namespace dbtest
