// Tests of the catalog virtual tables over the in-memory Object table: the
// field list's search across tables and its writes to table definitions,
// the object list's merge of the Object table and the directory, the table
// information, and the Object-row helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "db/field.h"
#include "db/obj_load.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/rec_write.h"
#include "db/td_load.h"
#include "db/vtable.h"
#include "td_commit_fixture.h"

namespace dbtest {
namespace {

class CatalogTest : public TDCommitTest {
 protected:
  void SetUp() override {
    TDCommitTest::SetUp();
    ASSERT_EQ(Commit(base_), 0u);
  }

  template <typename Row>
  static Row* As(RecBuf* buf) {
    return reinterpret_cast<Row*>(DB_RecBufData(buf));
  }

  // Every {first, second} key pair of the rows FIND `search` and NEXT give.
  template <typename Row, typename Key>
  std::vector<std::pair<i32, i32>> Walk(Rec* rec, Key key, u32 limit = 1000) {
    std::vector<std::pair<i32, i32>> out;
    RecBuf* buf = DB_RecBufAlloc(rec);
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecFind(rec, buf, "-")) {
      do out.push_back(key(*As<Row>(buf)));
      while (out.size() < limit && DB_RecNext(rec, buf, 1));
    }
    DB_RecBufFree(buf);
    return out;
  }

  // An Object row of type `type` (blank company).
  void PutObject(i32 type, i32 id, const char* name) {
    ObjRec row;
    DB_ObjKeyInit(&row, type, id, nullptr);
    std::strcpy(row.name, name);
    Image record(MemTableDataSize(objectTD_), 0);
    std::memcpy(record.data(), &row, sizeof row);
    objects_->insert(record.data());
  }

  // A write to the field list inside a write transaction; the code raised
  // or returned.
  ErrorCode WriteField(char op, const VTFieldRow& row) {
    ErrorCode returned = 0;
    const ErrorCode raised = raisedBy([&] {
      DB_TxnBegin();
      Rec* rec = Open(DB_TABLE_FIELD);
      RecBuf* buf = DB_RecBufAlloc(rec);
      std::memcpy(DB_RecBufData(buf), &row, sizeof row);
      DB_Catch({DB_ERR_EXISTS, DB_ERR_NOT_FOUND});
      returned = op == 'i'   ? DB_RecInsert(rec, buf, 0)
                 : op == 'd' ? DB_RecDelete(rec, buf, 0)
                             : DB_RecModify(rec, buf, nullptr, 0);
      DB_RecBufFree(buf);
      DB_RecClose(rec);
      DB_TxnEnd(1);
    });
    return raised ? raised : returned;
  }

  // {number, name, type index, length} of every field of Stock's definition.
  std::vector<std::string> StockFields() {
    std::vector<std::string> out;
    ObjCacheEntry* e = nullptr;
    DB_TDGet(kStock, &e, DB_OBJ_NO_READ_CHECK | DB_OBJ_PRIVATE_COPY);
    const TD* td = DB_TDOfEntry(e);
    for (u32 i = 0; i < DB_TDFieldSlots(td); i++) {
      const FieldDesc* f = DB_TDFieldAt(td, i);
      if (!f->number) continue;
      const char* caption = DB_FieldCaption(f);
      out.push_back(std::to_string(f->number) + " " + DB_FieldName(f) + " " +
                    std::to_string(f->type) + " " + std::to_string(DB_FieldDataSize(f)) +
                    (caption && *caption && std::strcmp(caption, DB_FieldName(f)) ? " " : "") +
                    (caption && std::strcmp(caption, DB_FieldName(f)) ? caption : ""));
    }
    DB_ObjRelease(e);
    return out;
  }

  static VTFieldRow FieldRow(i32 field, const char* name, u32 type, i32 length) {
    VTFieldRow r{};
    r.table = kStock;
    r.field = field;
    std::strcpy(r.fieldName, name);
    r.type = type;
    r.length = length;
    r.enabled = 1;
    return r;
  }
};

auto fieldKey = [](const VTFieldRow& r) { return std::pair<i32, i32>{r.table, r.field}; };

TEST_F(CatalogTest, TheFieldListRunsFromTableToTableInTheObjectListsOrder) {
  Rec* rec = Open(DB_TABLE_FIELD);
  EXPECT_EQ(DB_TDDataPerCompany(rec->td), 0u);
  const auto rows = Walk<VTFieldRow>(rec, fieldKey, 8);
  // Stock's four fields, then the Object table's first ones.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], (std::pair<i32, i32>{kStock, 1}));
  EXPECT_EQ(rows[3], (std::pair<i32, i32>{kStock, 4}));
  EXPECT_EQ(rows[4], (std::pair<i32, i32>{DB_TABLE_OBJECT, 1}));
  EXPECT_EQ(rows[5].first, DB_TABLE_OBJECT);

  RecBuf* buf = DB_RecBufAlloc(rec);
  VTFieldRow* r = As<VTFieldRow>(buf);
  r->table = kStock;
  r->field = 2;
  ASSERT_EQ(DB_RecFind(rec, buf, "="), '=');
  EXPECT_STREQ(r->tableName, "Stock");
  EXPECT_STREQ(r->fieldName, "Name");
  EXPECT_STREQ(DB_VTFieldTypeNames[r->type], "Text");
  EXPECT_EQ(r->length, 20);
  EXPECT_STREQ(r->typeName, "Text20");
  EXPECT_EQ(r->enabled, 1u);

  struct Case {
    i32 table, field;
    const char* search;
    char found;
    std::pair<i32, i32> row;
  } cases[] = {
      {kStock, 9, "=", 0, {}},                       // no field 9
      {kStock, 3, "=>", '=', {kStock, 3}},           // the field itself
      {kStock, 9, "=>", '>', {DB_TABLE_OBJECT, 1}},  // the next table's first
      {DB_TABLE_OBJECT, 1, "<", '<', {kStock, 4}},   // back to the last field
      {kStock, 1, "<", 0, {}},                       // before the first table
      {kStock + 1, 0, "=", 0, {}},                   // a table nobody has
  };
  for (const Case& c : cases) {
    std::memset(r, 0, sizeof *r);
    r->table = c.table;
    r->field = c.field;
    DB_Catch({DB_ERR_NOT_FOUND});
    EXPECT_EQ(DB_RecFind(rec, buf, c.search), c.found) << c.table << " " << c.field << c.search;
    if (c.found) EXPECT_EQ(fieldKey(*r), c.row) << c.search;
  }
  // A filter on the table number keeps the walk inside the table.
  DB_FltSet(rec, 1, "%1", {&kStock});
  EXPECT_EQ(Walk<VTFieldRow>(rec, fieldKey).size(), 4u);
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

TEST_F(CatalogTest, WritesToTheFieldListChangeTheTablesDefinition) {
  ObjCacheEntry* e = nullptr;
  DB_TDGet(kStock, &e, DB_OBJ_NO_READ_CHECK);
  DB_ObjRelease(e);
  // Field captions are kept by a modify: give Qty one.
  TD* tpl = DB_TDGetTemplate(kStock, DB_OBJ_NO_READ_CHECK);
  DB_TDSetFieldPropPtr(tpl, 3, DB_PROP_FIELDNAME, "Qty");
  ASSERT_EQ(Commit(tpl), 0u);

  const u32 text = 1, integer = 0, decimal = 3;
  EXPECT_EQ(WriteField('i', FieldRow(9, "Note", text, 40)), 0u);
  EXPECT_EQ(WriteField('i', FieldRow(9, "Again", text, 40)), DB_ERR_EXISTS);
  EXPECT_EQ(WriteField('m', FieldRow(12, "Missing", integer, 0)), DB_ERR_NOT_FOUND);
  EXPECT_EQ(WriteField('d', FieldRow(12, "Missing", integer, 0)), DB_ERR_NOT_FOUND);
  EXPECT_EQ(WriteField('m', FieldRow(3, "Quantity", decimal, 0)), 0u);
  // A key field cannot go: the definition's rules refuse it, nothing changes.
  EXPECT_NE(WriteField('d', FieldRow(kCityField, "", text, 20)), 0u);
  const std::vector<std::string> withNote = {
      "1 No. " + std::to_string(TYP_CODE) + " 12", "2 Name " + std::to_string(TYP_TEXT) + " 21",
      "3 Quantity " + std::to_string(TYP_DECIMAL) + " 12",
      "4 City " + std::to_string(TYP_TEXT) + " 21", "9 Note " + std::to_string(TYP_TEXT) + " 41"};
  EXPECT_EQ(StockFields(), withNote);
  EXPECT_EQ(WriteField('d', FieldRow(9, "", text, 40)), 0u);
  EXPECT_EQ(StockFields(), std::vector<std::string>(withNote.begin(), withNote.end() - 1));
  // A type the list does not know changes nothing.
  EXPECT_EQ(WriteField('i', FieldRow(10, "Odd", DB_VTFIELD_TYPES, 0)), DB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(StockFields().size(), 4u);
}

TEST_F(CatalogTest, AWriteWithoutTheRightToTheTableChangesNothing) {
  fakeServer().rights[1] = DB_RIGHTS_ALL & ~0x84u;  // no modify right on tables
  EXPECT_NE(WriteField('i', FieldRow(9, "Note", 1, 40)), 0u);
  fakeServer().rights[1] = DB_RIGHTS_ALL;
  EXPECT_EQ(StockFields().size(), 4u);
}

auto objectKey = [](const VTObjectRow& r) {
  return std::pair<i32, i32>{static_cast<i32>(r.type), r.id};
};

TEST_F(CatalogTest, TheObjectListShowsTableDataRowsThenTheObjectsByTypeAndId) {
  PutObject(DB_OBJTYPE_TABLE, DB_TABLE_FILE, "Old Name");  // also in the directory
  PutObject(5, 7, "Module");
  Rec* rec = Open(DB_TABLE_ALLOBJECTS);
  const auto rows = Walk<VTObjectRow>(rec, objectKey);
  std::vector<std::pair<i32, i32>> tableData, tables;
  for (const auto& r : rows)
    if (r.first == 0)
      tableData.push_back(r);
    else if (r.first == 1)
      tables.push_back(r);
  ASSERT_FALSE(tables.empty());
  EXPECT_EQ(tableData.size(), tables.size());  // one table-data row per table
  for (size_t i = 0; i < tables.size(); i++) EXPECT_EQ(tableData[i].second, tables[i].second);
  EXPECT_EQ(rows.front(), (std::pair<i32, i32>{0, kStock}));
  EXPECT_EQ(rows[tableData.size()], (std::pair<i32, i32>{1, kStock}));
  EXPECT_EQ(rows.back(), (std::pair<i32, i32>{5, 7}));
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), std::pair<i32, i32>{1, DB_TABLE_FILE}), 1);

  // The directory's name wins over the Object row's.
  RecBuf* buf = DB_RecBufAlloc(rec);
  As<VTObjectRow>(buf)->type = 1;
  As<VTObjectRow>(buf)->id = DB_TABLE_FILE;
  ASSERT_EQ(DB_RecFind(rec, buf, "="), '=');
  EXPECT_STREQ(As<VTObjectRow>(buf)->name, "File");
  // Before the first object: the last table-data row.
  As<VTObjectRow>(buf)->type = 1;
  As<VTObjectRow>(buf)->id = 0;
  ASSERT_EQ(DB_RecFind(rec, buf, "<"), '<');
  EXPECT_EQ(objectKey(*As<VTObjectRow>(buf)), tableData.back());
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

TEST_F(CatalogTest, TableInformationGivesEachCompanysFigures) {
  PutData("EMPTY", 0);
  PutData("SAMPLE", 3);
  Rec* rec = Open(DB_TABLE_TABLEINFO);
  RecBuf* buf = DB_RecBufAlloc(rec);
  struct Case {
    const char* company;
    i32 records;
  } cases[] = {{"EMPTY", 0}, {"SAMPLE", 3}};
  for (const Case& c : cases) {
    VTTableInfoRow* r = As<VTTableInfoRow>(buf);
    std::memset(r, 0, sizeof *r);
    std::strcpy(r->company, c.company);
    r->table = kStock;
    ASSERT_EQ(DB_RecFind(rec, buf, "="), '=') << c.company;
    EXPECT_STREQ(r->name, "Stock");
    EXPECT_EQ(r->records, c.records) << c.company;
    if (c.records == 0) EXPECT_TRUE(DEC_IsZero(&r->average));
  }
  u32 rows = 0;
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(rec, buf, "-")) do
      ++rows;
    while (DB_RecNext(rec, buf, 1));
  EXPECT_EQ(rows, 2u);
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

TEST_F(CatalogTest, ObjectRowsAreReadWrittenAndDeleted) {
  EXPECT_TRUE(DB_ObjExists(DB_OBJTYPE_TABLE, kStock));
  EXPECT_FALSE(DB_ObjExists(5, 77));
  ObjRec row;
  DB_ObjKeyInit(&row, 5, 77, nullptr);
  std::strcpy(row.name, "First");
  EXPECT_EQ(raisedBy([&] {
              DB_TxnBegin();
              DB_ObjRecWrite(&row, DB_OBJWR_MAY_EXIST | DB_WR_NORIGHTS, nullptr);
              std::strcpy(row.name, "Second");  // the row exists: a modify
              DB_ObjRecWrite(&row, DB_OBJWR_MAY_EXIST | DB_WR_NORIGHTS, nullptr);
              DB_TxnEnd(1);
            }),
            0u);
  ObjRec read;
  DB_ObjKeyInit(&read, 5, 77, nullptr);
  ASSERT_EQ(DB_ObjRecRead(&read, 0), 1u);
  EXPECT_STREQ(read.name, "Second");
  EXPECT_EQ(read.modified, 1u);
  EXPECT_NE(read.date, 0u);

  EXPECT_EQ(raisedBy([&] {
              DB_TxnBegin();
              EXPECT_EQ(DB_ObjRecDelete(&read, DB_WR_NORIGHTS), 0u);
              DB_Catch({DB_ERR_NOT_FOUND});  // the caller's catch list reaches the delete
              EXPECT_EQ(DB_ObjRecDelete(&read, DB_WR_NORIGHTS), DB_ERR_NOT_FOUND);
              DB_TxnEnd(1);
            }),
            0u);
  ObjRec gone;
  DB_ObjKeyInit(&gone, 5, 77, nullptr);
  EXPECT_EQ(DB_ObjRecRead(&gone, 0), 0u);
  EXPECT_EQ(gone.id, 77);  // the key stays

  PutData("SAMPLE", 0);
  PutData("EMPTY", 0);
  Rec* objs = DB_RecOpenObjectTable();
  DB_RecPermitAll(objs);
  DB_ObjRecFilterTable(objs, kStock);
  EXPECT_EQ(DB_RecCount(objs), 2u);
  DB_RecClose(objs);
}

}  // namespace
}  // namespace dbtest
