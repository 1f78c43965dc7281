// data_fixture.h: a started runtime and an open database in a temporary
// folder for the data layer's tests, with a table description built by the
// record runtime itself, so that layouts, key-form records, key images and
// filter stores are exactly what the client sends.
//
// The table "Lines" (storage made by Create()):
//   1 No.     Code 10     key 0 (No.), SumIndex Amount
//   2 Group   Integer     key 1 (Group, Name) extended by No., SumIndex Amount, Qty
//   3 Name    Text 20
//   4 Amount  Decimal
//   5 Qty     Decimal
//   6 Note    Text 30     key 2 (Note), disabled
//   7 Total   Decimal FlowField
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "db/tests/db_fixture.h"
#include "db/flt_match.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/formula_type.h"
#include "db/recbuf.h"
#include "db/td_template.h"
#include "db/zerorun.h"
#include "engine/db.h"
#include "rt/mem.h"
#include "rt/varray.h"
#include "types/cht.h"
#include "types/dec.h"

namespace engtest {

using engine::Database;
using engine::EngError;
using engine::FindResult;
using engine::ScanSpec;
using engine::Storage;
using engine::Txn;
using rt::i32;
using rt::u32;
using rt::u64;
using rt::u8;

constexpr u32 kNo = 1, kGroup = 2, kName = 3, kAmount = 4, kQty = 5, kNote = 6, kTotal = 7;

// The program's temporary folder, removed when the program ends.
inline const std::string& TempDir() {
  struct Dir {
    std::string path;
    Dir() {
      std::string t = (std::filesystem::temp_directory_path() / "veldr_engine_XXXXXX").string();
      if (mkdtemp(t.data())) path = t;
    }
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

inline std::span<const u8> Bytes(const std::string& s) {
  return {reinterpret_cast<const u8*>(s.data()), s.size()};
}

class DataTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    rt::DB_RegisterFormulaTypes();
    rt::DB_InitCollation(rt::DB_Collation, rt::CHT_Tables);
    using namespace rt;
    td_ = DB_TDBuild(50400, nullptr,
                     {TDName("Lines"),
                      TDField(kNo, TYP_CODE),
                      TDText(DB_PROP_FIELDNAME, "No."),
                      TDInt(DB_PROP_LENGTH, 10),
                      TDField(kGroup, TYP_INTEGER),
                      TDText(DB_PROP_FIELDNAME, "Group"),
                      TDField(kName, TYP_TEXT),
                      TDText(DB_PROP_FIELDNAME, "Name"),
                      TDInt(DB_PROP_LENGTH, 20),
                      TDField(kAmount, TYP_DECIMAL),
                      TDText(DB_PROP_FIELDNAME, "Amount"),
                      TDField(kQty, TYP_DECIMAL),
                      TDText(DB_PROP_FIELDNAME, "Qty"),
                      TDField(kNote, TYP_TEXT),
                      TDText(DB_PROP_FIELDNAME, "Note"),
                      TDInt(DB_PROP_LENGTH, 30),
                      TDField(kTotal, TYP_DECIMAL),
                      TDText(DB_PROP_FIELDNAME, "Total"),
                      TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD),
                      TDFields(DB_PROP_KEYFIELDS, {kNo}),
                      TDFields(DB_PROP_SUMINDEXFIELDS, {kAmount}),
                      TDFields(DB_PROP_KEYFIELDS, {kGroup, kName}),
                      TDFields(DB_PROP_SUMINDEXFIELDS, {kAmount, kQty}),
                      TDFields(DB_PROP_KEYFIELDS, {kNote}),
                      TDInt(DB_PROP_KEYENABLED, 0),
                      TDCompile()});
    rec_ = static_cast<Rec*>(MEM_AllocZero(sizeof(Rec)));
    rec_->td = td_;
    buf_ = DB_RecBufNew(td_);
    // A parameterised test's name holds a "/".
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    path_ = TempDir() + "/" + name + ".qdb";
    ASSERT_TRUE(db_.open(path_, true).ok());
  }
  void TearDown() override {
    EndRead();
    db_.close();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::filesystem::remove(path_ + "-lock", ec);
    rt::DB_FltResetAll(rec_);
    rt::MEM_Free(rec_);
    rt::DB_RecBufFree(buf_);
    rt::MEM_Free(td_);
    DbTest::TearDown();
  }

  // The layout block the client sends: the TD's first compiled key array.
  std::string LayoutBlock() const {
    const auto* va = static_cast<const rt::VArray*>(td_->keySegments.block);
    return std::string(reinterpret_cast<const char*>(va), rt::VA_TotalSize(va));
  }
  // A record in key form, the stored part only.
  std::string Record(const char* no, i32 group, const char* name, i32 amount = 0, i32 qty = 0,
                     const char* note = "") {
    using namespace rt;
    std::memset(DB_RecBufData(buf_), 0, static_cast<size_t>(td_->storedSize));
    DB_RecSetField(rec_, buf_, F(kNo), TYP_TEXT, no, static_cast<i32>(std::strlen(no) + 1), 0);
    DB_RecSetField(rec_, buf_, F(kGroup), TYP_INTEGER, &group, 4, 0);
    DB_RecSetField(rec_, buf_, F(kName), TYP_TEXT, name, static_cast<i32>(std::strlen(name) + 1),
                   0);
    Decimal d;
    DB_RecSetField(rec_, buf_, F(kAmount), TYP_DECIMAL, DEC_FromInt(&d, amount), sizeof d, 0);
    DB_RecSetField(rec_, buf_, F(kQty), TYP_DECIMAL, DEC_FromInt(&d, qty), sizeof d, 0);
    DB_RecSetField(rec_, buf_, F(kNote), TYP_TEXT, note, static_cast<i32>(std::strlen(note) + 1),
                   0);
    std::string r(reinterpret_cast<const char*>(DB_RecBufData(buf_)),
                  static_cast<size_t>(td_->storedSize));
    DB_TDConvertRecord(td_, r.data(), 1, 0);
    return r;
  }
  // Key k's image of a key-form record, as the TD's segment list gathers it.
  std::string Image(const std::string& record, u32 key) const {
    const auto* va = static_cast<const rt::VArray*>(td_->keySegments.block);
    std::string out(256, '\0');
    const u32 n =
        rt::DB_KeyGather(std::span(reinterpret_cast<u8*>(out.data()), out.size()), Bytes(record),
                         std::span(rt::DB_TDKeySegments(td_, key), rt::VA_DataLen(va, 2 * key)));
    out.resize(n);
    return out;
  }
  // The No. of a key-form record (a Code: its sort prefix byte, then the text).
  std::string No(const std::string& record) const {
    std::string r = record;
    rt::DB_TDConvertRecord(td_, r.data(), 0, 0);
    return std::string(r.c_str() + F(kNo)->offset + 1);
  }
  static std::string Dec(i32 v) {
    rt::Decimal d;
    rt::DEC_FromInt(&d, v);
    return std::string(reinterpret_cast<const char*>(d.b), 12);
  }
  const rt::FieldDesc* F(u32 n) const { return rt::DB_TDField(td_, n, 0); }

  // Filters on the Rec, prepared for key k as the client prepares them, and
  // the scan spec the executor makes of them.
  void Filter(u32 field, const char* text) {
    ASSERT_EQ(dbtest::raise([&] { rt::DB_FltSet(rec_, field, text); }).code, 0u) << text;
  }
  ScanSpec Scan(u32 key) { return Scan(key, Read()); }
  ScanSpec Scan(u32 key, Txn& txn) {
    rec_->key = key;
    rec_->filters.toPrepare = 1;
    EXPECT_EQ(dbtest::raise([&] { rt::DB_FltPrepare(rec_); }).code, 0u);
    ScanSpec s;
    s.storage = Stored(txn);
    s.key = key;
    if (rec_->filters.store.block) {
      s.filter = static_cast<const rt::VArray*>(rec_->filters.store.block);
      s.filterSize = rt::VA_TotalSize(s.filter);
      s.nKey = rec_->filters.keyFilters;
      s.nPlain = rec_->filters.plainFilters;
    }
    return s;
  }

  // The storage "Lines", made in a committed transaction.
  void Create() {
    Txn w;
    ASSERT_TRUE(db_.store().beginWrite(w).ok());
    const std::string layout = LayoutBlock();
    ASSERT_FALSE(db_.createStorage(w, 7, Bytes(layout), number_));
    ASSERT_TRUE(w.commit().ok());
    db_.committed(1);
  }
  // Inserts the records in one committed transaction with the version.
  void Load(const std::vector<std::string>& records, u32 version = 1) {
    Txn w;
    ASSERT_TRUE(db_.store().beginWrite(w).ok());
    for (const std::string& r : records) ASSERT_FALSE(db_.insert(w, number_, Bytes(r), version));
    ASSERT_TRUE(w.commit().ok());
    db_.committed(version);
  }
  // The storage as the transaction sees it.
  const Storage* Stored(Txn& txn) {
    const Storage* s = nullptr;
    EXPECT_FALSE(db_.storage(txn, number_, s));
    return s;
  }
  Txn& Read() {
    if (!read_.active()) {
      EXPECT_TRUE(db_.store().beginRead(read_).ok());
    }
    return read_;
  }
  void EndRead() {
    if (read_.active()) read_.abort();
  }

  rt::TD* td_ = nullptr;
  rt::Rec* rec_ = nullptr;
  rt::RecBuf* buf_ = nullptr;
  std::string path_;
  Database db_;
  Txn read_;
  u32 number_ = 0;
};

}  // namespace engtest
