// Tests of CREATE TABLE and DROP TABLE on the in-memory Object table: the
// committed definition, the primary key, name clashes, the free table
// number, and drops by exact name.
#include "glue/glue_write.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/field.h"
#include "db/formula_type.h"
#include "db/obj_load.h"
#include "db/td_commit.h"
#include "db/td_load.h"
#include "db/txn.h"
#include "glue/isam_ident.h"
#include "support/glue_fixture.h"

namespace gluetest {
namespace {

using namespace glue;

// Type-table rows by name.
u16 TypeRow(const char* name) {
  for (u16 i = 0; i < sql::ISAM_TYPE_ROWS; i++)
    if (sql::ISAM_TypeTable[i].usable && std::strcmp(sql::ISAM_TypeTable[i].type_name, name) == 0)
      return i;
  ADD_FAILURE() << name;
  return 0;
}

dbtest::MemTable* gObjects = nullptr;

const TD* gObjectTD = nullptr;

// A definition row's record of the Object table, by its key.
const ObjRec* DefinitionRow(i32 id) {
  ObjRec key;
  DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, id, "");
  dbtest::Image record(dbtest::MemTableDataSize(gObjectTD), 0);
  std::memcpy(record.data(), &key, sizeof key);
  auto it = gObjects->records.find(gObjects->keyImage(record.data(), 0));
  return it == gObjects->records.end() ? nullptr
                                       : reinterpret_cast<const ObjRec*>(it->second.data());
}

// Table names as the Object table holds them.
u32 NameOf(char* out, u32 size, u32 type, u32 id) {
  if (type != DB_OBJTYPE_TABLE || gObjects == nullptr) return 0;
  const ObjRec* row = DefinitionRow(static_cast<i32>(id));
  if (row == nullptr) return 0;
  std::snprintf(out, size, "%s", row->name);
  return static_cast<u32>(std::strlen(out));
}

struct Column {
  const char* name;
  const char* type;
  u32 precision;
};

class GlueTableDef : public GlueTest {
 protected:
  void SetUp() override {
    GlueTest::SetUp();
    dbtest::fakeServer().rights[0] = dbtest::fakeServer().rights[1] = DB_RIGHTS_ALL;
    savedHooks_ = DB_FormulaHooks;
    DB_FormulaHooks.objectName = NameOf;
    gObjects = objects_;
    gObjectTD = objectTD_;
    ISAM_IdentifierMode = DSN_IDENT_NO_DOT;
  }
  void TearDown() override {
    gObjects = nullptr;
    DB_FormulaHooks = savedHooks_;
    DB_ObjCachePurgeCaught();
    GlueTest::TearDown();
  }

  // CREATE TABLE as the executor runs it: the definition, its columns, the close.
  sql::IsamMsg Create(const char* name, const std::vector<Column>& columns) {
    sql::IsamTable* def = nullptr;
    EXPECT_EQ(GLUE_OpNewTableDef(&session_, name, &def), sql::ISAM_OK);
    for (const Column& c : columns)
      EXPECT_EQ(GLUE_OpAddColumnDef(def, c.name, TypeRow(c.type), c.precision, 0), sql::ISAM_OK);
    const sql::IsamMsg created = GLUE_CreateTable(def);
    delete[] def->columns;
    delete def;
    return created;
  }
  // A definition row of the Object table.
  void PutTable(i32 id, const char* name, i32 type = DB_OBJTYPE_TABLE, const char* company = "") {
    ObjRec row;
    DB_ObjKeyInit(&row, type, id, company);
    std::snprintf(row.name, sizeof row.name, "%s", name);
    dbtest::Image record(dbtest::MemTableDataSize(objectTD_), 0);
    std::memcpy(record.data(), &row, sizeof row);
    objects_->insert(record.data());
  }
  bool HasRow(i32 id) { return DefinitionRow(id) != nullptr; }
  void ClearObjects() {
    std::vector<dbtest::Image> all;
    for (const auto& [key, record] : objects_->records) all.push_back(record);
    for (const dbtest::Image& record : all) objects_->remove(record.data());
  }

  DbFormulaHooks savedHooks_{};
};

TEST_F(GlueTableDef, CreatesFieldsByPositionWithTheFirstPlainColumnAsKey) {
  ASSERT_EQ(Create("T", {{"A", "OPTION", 0}, {"B", "STRING", 20}, {"C", "S32", 0}}), sql::ISAM_OK)
      << session_.message;
  ObjCacheEntry* e = nullptr;
  ASSERT_EQ(DB_TDGet(static_cast<i32>(ISAM_FIRST_NEW_TABLE), &e, 0), 0u);
  const TD* td = DB_TDOfEntry(e);
  EXPECT_STREQ(td->obj.name, "T");
  const struct {
    u32 number;
    const char* name;
    TypeCode type;
    i32 length;
  } fields[] = {{1, "A", TYP_OPTION, 0}, {2, "B", TYP_TEXT, 20}, {3, "C", TYP_INTEGER, 0}};
  for (const auto& f : fields) {
    const FieldDesc* d = DB_TDField(td, f.number, 0);
    ASSERT_NE(d, nullptr) << f.name;
    EXPECT_STREQ(DB_FieldName(d), f.name);
    EXPECT_EQ(d->type, f.type) << f.name;
    if (f.length) {
      EXPECT_EQ(DB_FieldLength(d), f.length) << f.name;
    }
  }
  ASSERT_EQ(DB_TDKeyCount(td), 1u);
  u32 count = 0;
  const u32* key = DB_TDKeyFieldList(td, 0, &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(key[0], 2u) << "the primary key is (B)";
  DB_ObjRelease(e);
  EXPECT_EQ(DB_TxnTop, &DB_TxnBottom);
}

TEST_F(GlueTableDef, BlobAndOptionFieldsAreNeverTheKey) {
  // Without a field that can be the key the definition is refused with the
  // runtime's text, and nothing is written.
  EXPECT_EQ(Create("Notes", {{"M", "MEMO", 0}, {"O", "OPTION", 0}}), sql::ISAM_ERR_GENERAL);
  EXPECT_TRUE(HasRuntimeText()) << session_.message;
  EXPECT_FALSE(HasRow(50000));
  EXPECT_EQ(DB_TxnTop, &DB_TxnBottom);
  ASSERT_EQ(Create("Pictures", {{"P", "BITMAP", 0}, {"K", "CODE", 10}, {"U", "USERDEFINED", 0}}),
            sql::ISAM_OK)
      << session_.message;
  ASSERT_EQ(Create("Notes", {{"M", "MEMO", 0}, {"O", "OPTION", 0}, {"N", "S32", 0}}), sql::ISAM_OK)
      << session_.message;
  const struct {
    i32 number;
    u32 key;  // the key's one field
    std::vector<std::pair<u32, TypeCode>> fields;
  } tables[] = {
      {50000, 2, {{1, TYP_VALUEREF}, {2, TYP_CODE}, {3, TYP_VALUEREF}}},
      {50001, 3, {{1, TYP_VALUEREF}, {2, TYP_OPTION}, {3, TYP_INTEGER}}},
  };
  for (const auto& t : tables) {
    ObjCacheEntry* e = nullptr;
    ASSERT_EQ(DB_TDGet(t.number, &e, 0), 0u) << t.number;
    const TD* td = DB_TDOfEntry(e);
    for (const auto& [number, type] : t.fields) EXPECT_EQ(DB_TDField(td, number, 0)->type, type);
    ASSERT_EQ(DB_TDKeyCount(td), 1u) << t.number;
    u32 count = 0;
    EXPECT_EQ(DB_TDKeyFieldList(td, 0, &count)[0], t.key) << t.number;
    EXPECT_EQ(count, 1u) << t.number;
    DB_ObjRelease(e);
  }
}

TEST_F(GlueTableDef, VariableBytesAreRefusedBeforeAnythingIsWritten) {
  // The runtime would commit a variable-bytes field, but a table's stored
  // definition may not hold one: the table could not be loaded again.
  const auto binary =
      static_cast<u16>(sql::ISAM_TypeByDbCode(sql::ISAM_TYPE_BINARY) - sql::ISAM_TypeTable);
  sql::IsamTable* def = nullptr;
  ASSERT_EQ(GLUE_OpNewTableDef(&session_, "Raw", &def), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpAddColumnDef(def, "K", TypeRow("S32"), 0, 0), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpAddColumnDef(def, "B", binary, 10, 0), sql::ISAM_OK);
  EXPECT_EQ(GLUE_CreateTable(def), sql::ISAM_ERR_GENERAL);
  delete[] def->columns;
  delete def;
  EXPECT_FALSE(HasRow(static_cast<i32>(ISAM_FIRST_NEW_TABLE)));
  EXPECT_EQ(DB_TxnTop, &DB_TxnBottom);
}

TEST_F(GlueTableDef, ANameInUseIsRefusedWith14) {
  // A table the runtime serves: the check opens it by its name.
  PutTable(18, "Customer");
  chain_->define(
      18, DB_TDBuild(18, nullptr,
                     {TDName("Customer"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No"),
                      TDInt(DB_PROP_LENGTH, 20), TDFields(DB_PROP_KEYFIELDS, {1}), TDCompile()}));
  EXPECT_EQ(GLUE_OpCheckTableAbsent(&session_, "Customer"), sql::ISAM_ERR_TABLE_EXISTS);
  EXPECT_EQ(session_.message, Msg(sql::ISAM_ERR_TABLE_EXISTS));
  EXPECT_EQ(GLUE_OpCheckTableAbsent(&session_, "Vendor"), sql::ISAM_OK);
  EXPECT_EQ(ISAM_GlueStatusValue, ISAM_ST_NONE);
  EXPECT_EQ(Create("Customer", {{"No", "CODE", 20}}), sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(session_.message, Msg(sql::ISAM_ERR_TABLE_EXISTS));
  EXPECT_FALSE(HasRow(static_cast<i32>(ISAM_FIRST_NEW_TABLE)));
}

TEST_F(GlueTableDef, TheFirstFreeNumberIsTaken) {
  // A row that is no definition (table data in a company) leaves its number free.
  PutTable(50000, "Data", DB_OBJTYPE_TABLEDATA, "SAMPLE");
  EXPECT_EQ(ISAM_FreeTableNumber(), 50000u);
  const struct {
    const char* what;
    std::vector<i32> used;
    u32 free;
  } cases[] = {
      {"a gap", {50000, 50001, 50003}, 50002},
      {"below the range", {18, 49999, 50000}, 50001},
      {"above the range", {100000, 100001}, 50000},
  };
  for (const auto& c : cases) {
    ClearObjects();
    for (i32 id : c.used) PutTable(id, ("T" + std::to_string(id)).c_str());
    EXPECT_EQ(ISAM_FreeTableNumber(), c.free) << c.what;
  }
}

TEST_F(GlueTableDef, WithEveryNumberInUseNoneIsFree) {
  // A CREATE TABLE then fails with status 1004 (message 16); it is not run
  // here, as its name check walks all 50000 tables first.
  for (u32 id = ISAM_FIRST_NEW_TABLE; id <= ISAM_LAST_NEW_TABLE; id++)
    PutTable(static_cast<i32>(id), "");
  EXPECT_EQ(ISAM_FreeTableNumber(), 0u);
}

TEST_F(GlueTableDef, DropsByTheExactNameOnly) {
  ASSERT_EQ(Create("Stock", {{"No", "CODE", 20}}), sql::ISAM_OK) << session_.message;
  const i32 number = static_cast<i32>(ISAM_FIRST_NEW_TABLE);
  for (const char* name : {"Missing", "STOCK", "stock"}) {
    EXPECT_EQ(GLUE_OpDropTable(&session_, name), sql::ISAM_ERR_GENERAL) << name;
    // Message 15's own text (with its SQLSTATE S0002).
    EXPECT_EQ(session_.message, sql::ISAM_MessageText(sql::ISAM_ERR_TABLE_MISSING)) << name;
    EXPECT_TRUE(HasRow(number)) << name;
  }
  ASSERT_EQ(GLUE_OpDropTable(&session_, "Stock"), sql::ISAM_OK) << session_.message;
  EXPECT_FALSE(HasRow(number));
  EXPECT_EQ(DB_TxnTop, &DB_TxnBottom);
  // The name is free again at once, and so is its number.
  ASSERT_EQ(Create("Stock", {{"No", "CODE", 20}}), sql::ISAM_OK) << session_.message;
  EXPECT_TRUE(HasRow(number));
}

}  // namespace
}  // namespace gluetest
