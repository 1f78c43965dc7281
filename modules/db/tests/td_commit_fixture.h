// td_commit_fixture.h: the commit tests' fixture: the in-memory Object table,
// a request table that records what the database was asked (with the maps),
// the base table "Stock" and table-data rows of companies.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "db/obj_load.h"
#include "db/td_commit.h"
#include "db/td_load.h"
#include "db/td_store.h"
#include "rt/mem.h"
#include "support/memtable_filter.h"
#include "write_fixture.h"

namespace dbtest {
namespace {

using namespace rt;
using rttest::raisedBy;

constexpr i32 kStock = 50300;
constexpr u32 kCityField = 4;

using Segments = std::vector<std::pair<u32, u32>>;  // {length, source}

// What the database was asked, as the request table saw it.
struct Asked {
  std::vector<std::string> log;
  Segments copy, check;
  u32 fillLength = 0;
  std::vector<u8> empty;
  bool targetsSound = true;  // every request named the table's definitions
};
Asked gAsked;

Segments segmentsOf(const DbSegmentMap& m) {
  Segments out;
  for (u32 i = 0; i < m.count; i++) out.emplace_back(m.list[1 + 2 * i], m.list[2 + 2 * i]);
  return out;
}

void note(const DbDefinitionTarget& t, const std::string& line) {
  gAsked.targetsSound = gAsked.targetsSound && t.newTD && t.oldTD && t.rec &&
                        t.newTD->obj.id == kStock && t.oldTD->obj.id == kStock &&
                        t.dataRow->type == DB_OBJTYPE_TABLEDATA;
  gAsked.log.push_back(line + " " + t.dataRow->company);
}
void askStore(const DbDefinitionTarget& t) { note(t, "store"); }
void askConvert(const DbDefinitionTarget& t, const DbTDChange& c) {
  note(t, "convert");
  gAsked.copy = segmentsOf(c.copyMap);
  gAsked.check = segmentsOf(c.checkMap);
  gAsked.fillLength = c.fillLength;
  gAsked.empty.assign(c.empty, c.empty + c.emptyLength);
}
void askDrop(const DbDefinitionTarget& t, u32 key) { note(t, "drop " + std::to_string(key)); }
void askBuild(const DbDefinitionTarget& t, u32 key) { note(t, "build " + std::to_string(key)); }
void askResize(const DbDefinitionTarget& t) { note(t, "resize"); }
void askRenumber(const DbDefinitionTarget& t, const u8* map) {
  std::string line = "renumber";
  for (u32 j = 0; j < DB_MAX_KEYS; j++)
    if (const u32 old = DB_KeyMapEntry(map, j))
      line += " " + std::to_string(j) + "<" + std::to_string(old);
  if (map[0] != DB_KEYMAP_OPCODE || DB_KeyMapEntry(map, 0) != 0) line += " bad";
  note(t, line);
}

struct FieldSpec {
  u32 number;
  TypeCode type;
  i32 length;
  const char* name;
};

// The base layout: No. Code 10 (the key, stored 0..12), Name Text 20
// (12..36), Qty Integer (36..40), City Text 20 (40..64); keys (No.),
// (Name), (Qty), (City).
const std::vector<FieldSpec> kBase = {{1, TYP_CODE, 10, "No."},
                                      {2, TYP_TEXT, 20, "Name"},
                                      {3, TYP_INTEGER, 0, "Qty"},
                                      {kCityField, TYP_TEXT, 20, "City"}};
const std::vector<std::vector<u32>> kBaseKeys = {{1}, {2}, {3}, {4}};

TD* Template(const std::vector<FieldSpec>& fields, const std::vector<std::vector<u32>>& keys,
             bool perCompany = true) {
  std::vector<TDItem> items{TDName("Stock")};
  for (const FieldSpec& f : fields) {
    items.push_back(TDField(f.number, f.type));
    items.push_back(TDText(DB_PROP_FIELDNAME, f.name));
    if (f.length) items.push_back(TDInt(DB_PROP_LENGTH, f.length));
  }
  for (const std::vector<u32>& k : keys) {
    TDItem item = TDFields(DB_PROP_KEYFIELDS, {});
    for (u32 f : k) item.fields[item.count++] = f;
    items.push_back(item);
  }
  if (!perCompany) items.push_back(TDInt(DB_PROP_DATAPERCOMPANY, 0));
  return DB_TDBuild(kStock, nullptr, items);
}

class TDCommitTest : public WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    fakeServer().rights[0] = fakeServer().rights[1] = DB_RIGHTS_ALL;
    gAsked = Asked{};
    DB_DefinitionRequests = {askStore, askConvert, askDrop, askResize, askRenumber, askBuild};
    objectTD_ = DB_ObjTableTD();
    chain_->define(DB_TABLE_OBJECT, objectTD_);
    Rec* rec = DB_RecOpenObjectTable();
    objects_ = MemTableOf(rec);
    MemTableApplyFilters(objects_);
    DB_RecClose(rec);
    base_ = Template(kBase, kBaseKeys);
    baseTD_ = DB_TDFromTemplate(base_, nullptr);
    chain_->define(kStock, baseTD_);
  }
  void TearDown() override {
    DB_DefinitionRequests = DB_DefinitionRequestDefaults();
    DB_ObjCachePurgeCaught();
    WriteTest::TearDown();
  }

  // Commits inside a write transaction; the code raised (0 none).
  ErrorCode Commit(const TD* tpl, u32 flags = 1) {
    return raisedBy([&] {
      DB_TxnBegin();
      DB_TDCommit(tpl, flags, nullptr);
      DB_TxnEnd(1);
    });
  }
  // The Object row {type, company, id}, or none.
  const Image* Row(i32 type, const char* company, i32 id = kStock) {
    ObjRec key;
    DB_ObjKeyInit(&key, type, id, company);
    Image record(MemTableDataSize(objectTD_), 0);
    std::memcpy(record.data(), &key, sizeof key);
    auto it = objects_->records.find(objects_->keyImage(record.data(), 0));
    return it == objects_->records.end() ? nullptr : &it->second;
  }
  const ObjRec* RowOf(const Image* r) { return reinterpret_cast<const ObjRec*>(r->data()); }
  // A table-data row of kStock in the company, with `records` records.
  void PutData(const char* company, u32 records) {
    ObjRec row;
    DB_ObjKeyInit(&row, DB_OBJTYPE_TABLEDATA, kStock, company);
    std::strcpy(row.name, "Stock");
    row.storageNumber = 7;
    Image record(MemTableDataSize(objectTD_), 0);
    std::memcpy(record.data(), &row, sizeof row);
    objects_->insert(record.data());
    Rec* data = Open(kStock, company);
    for (u32 i = 0; i < records; i++) {
      RecBuf* b = DB_RecBufAlloc(data);
      const std::string no = "N" + std::to_string(i);
      Set(data, b, 1, no.c_str());
      MemTableOf(data)->insert(DB_RecBufData(b));
      DB_RecBufFree(b);
    }
    DB_RecClose(data);
  }
  // The base table committed, with data in SAMPLE and an empty part in
  // EMPTY; what the database was asked is forgotten.
  void BaseWithData() {
    ASSERT_EQ(Commit(base_), 0u);
    PutData("SAMPLE", 2);
    PutData("EMPTY", 0);
    gAsked = Asked{};
  }

  TD* objectTD_ = nullptr;
  MemTable* objects_ = nullptr;
  TD* base_ = nullptr;
  TD* baseTD_ = nullptr;
};

}  // namespace
}  // namespace dbtest
