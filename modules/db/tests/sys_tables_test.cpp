// sys_tables_test.cpp: the built-in definitions of the security tables:
// layout, names from the message texts, formula texts, the commit flags and
// the seven rows of the super-user role.
#include "db/sys_tables.h"

#include <gtest/gtest.h>

#include <vector>

#include "db/field.h"
#include "db/formula_type.h"
#include "db/obj_load.h"
#include "db/objcache.h"
#include "db/td_load.h"
#include "db/txn.h"
#include "rt/taglist.h"
#include "support/memtable_committed.h"
#include "trigger_fixture.h"

namespace dbtest {
namespace {

using namespace rt;

// The table of all objects as the formula texts see it: the permission
// relation's CONST values take the type of its field 1.
const TD* gAllObjects = nullptr;
// Formula texts refer to other tables by number. Only the table of all objects is described here,
// and any other number gives null.
const TD* tableByNumber(u32 table) { return table == 2000000038 ? gAllObjects : nullptr; }

// The definitions go through the definition commit into the in-memory
// Object table, which then serves them. The user holds no rights at all.
class SysTablesTest : public TriggerTest {
 protected:
  void SetUp() override {
    // The base comes first, since the steps below use its chain_.
    TriggerTest::SetUp();
    objectTD_ = DB_ObjTableTD();
    chain_->define(DB_TABLE_OBJECT, objectTD_);
    // Opening the Object table once gives access to its MemTable, so that the filtered Find, Next
    // and Count can be put on it before definitions are searched for.
    Rec* objects = DB_RecOpenObjectTable();
    MemTableApplyFilters(MemTableOf(objects));
    DB_RecClose(objects);
    // Created after the Object table is defined, because its opener reads the committed
    // definitions from there.
    committed_ = new MemTableCommitted(*chain_);
    // Each property belongs to the field listed before it, so the length 30 applies to field 4.
    // Fields 1 and 3 form the key. The type of field 1 is what turns the relation's constants into
    // names such as Table and Form.
    gAllObjects = DB_TDBuild(2000000038, nullptr,
                             {TDName("All Objects"), TDField(1, DB_TYPE_OBJECTTYPE),
                              TDText(DB_PROP_FIELDNAME, "Object Type"), TDField(3, TYP_INTEGER),
                              TDText(DB_PROP_FIELDNAME, "Object ID"), TDField(4, TYP_TEXT),
                              TDText(DB_PROP_FIELDNAME, "Object Name"), TDInt(DB_PROP_LENGTH, 30),
                              TDFields(DB_PROP_KEYFIELDS, {1, 3}), TDCompile()});
    // The whole hook set is saved, though only one hook is replaced, so that TearDown can restore
    // it in a single assignment.
    savedHooks_ = DB_FormulaHooks;
    DB_FormulaHooks.tableByNumber = tableByNumber;
  }
  void TearDown() override {
    DB_FormulaHooks = savedHooks_;
    // This releases the definitions' cache entries and puts the previous opener back. It has to
    // happen before the cache is purged and before the base takes its own set-up down.
    delete committed_;
    DB_ObjCachePurgeCaught();
    TriggerTest::TearDown();
  }
  // The field's property as text, numbers for names.
  static std::string Formula(const FieldDesc* f, TypeCode prop) {
    const u8* data = TAG_Data(DB_FieldProps(f), prop);
    // A field without the property gives an empty text, which is what rows with "" expect.
    if (!data) return "";
    char text[1200];
    // The format options are a list closed by 0. Printing numbers instead of names keeps the
    // expected texts independent of how the fields are called.
    const u8 numbers[] = {DB_FMT_NUMBERS, 0};
    TYP_Format(text, sizeof text, data, prop, numbers, nullptr);
    return text;
  }
  TD* objectTD_ = nullptr;
  MemTableCommitted* committed_ = nullptr;
  DbFormulaHooks savedHooks_{};
};

// number, type, length, class, name, the formula or relation as it reads back.
struct FieldRow {
  u32 number;
  TypeCode type;
  // 0 means that the length is not checked.
  i32 length;
  // 0 is compared with the table relation, and a non-zero class with the calculation formula.
  u32 fieldClass;
  const char* name;
  const char* formula;
};

struct TableCase {
  // Commits the definition under test, and must run inside a transaction.
  void (*define)();
  i32 table;
  const char* name;
  std::vector<FieldRow> fields;
  // Field numbers of each key, in key order, with the primary key first.
  std::vector<std::vector<u32>> keys;
};

TEST_F(SysTablesTest, EachDefinitionHasItsLayoutNamesAndFormulas) {
  // A row such as 5, TYP_TEXT, 64, 1, "Login Name" stands for field 5, a text of length 64 whose
  // value comes from the Lookup formula that follows. The definitions are read back from the
  // committed form, so the test covers both writing and loading.
  const TableCase cases[] = {
      {DB_SysDefineWinAccess,
       2000000053,
       "Windows Access Control",
       {{1, TYP_TEXT, 119, 0, "Windows Security ID", "2000000054.Field1"},
        {2, TYP_CODE, 20, 0, "Role ID", "2000000004.Field1"},
        {3, TYP_TEXT, 30, 0, "Company Name", "2000000006.Field1"},
        {5, TYP_TEXT, 64, 1, "Login Name",
         "Lookup(2000000055.Field2 WHERE (Field1=FIELD(Field1)))"},
        {7, TYP_TEXT, 30, 1, "Role Name",
         "Lookup(2000000004.Field2 WHERE (Field1=FIELD(Field2)))"}},
       {{1, 2, 3}, {2}}},
      {DB_SysDefineWinLogin,
       2000000054,
       "Windows Login",
       {{1, TYP_TEXT, 119, 0, "Windows Security ID", ""},
        {2, TYP_TEXT, 65, 1, "Login Name",
         "Lookup(2000000055.Field2 WHERE (Field1=FIELD(Field1)))"},
        {3, TYP_TEXT, 65, 1, "Company Name",
         "Lookup(2000000053.Field3 WHERE (Field5=FIELD(Field1)))"}},
       {{1}}},
      {DB_SysDefineMemberOf,
       2000000003,
       "Member Of",
       {{1, TYP_CODE, 20, 0, "User ID", "2000000002.Field1"},
        {2, TYP_TEXT, 30, 1, "User Name", "Lookup(2000000002.Field3 WHERE (Field1=FIELD(Field1)))"},
        {3, TYP_CODE, 20, 0, "Role ID", "2000000004.Field1"},
        {4, TYP_TEXT, 30, 1, "Role Name", "Lookup(2000000004.Field2 WHERE (Field1=FIELD(Field3)))"},
        {5, TYP_TEXT, 30, 0, "Company", "2000000006.Field1"}},
       {{1, 3, 5}}},
      {DB_SysDefinePermission,
       2000000005,
       "Permission",
       {{1, TYP_CODE, 20, 0, "Role ID", "2000000004.Field1"},
        {2, TYP_TEXT, 30, 1, "Role Name", "Lookup(2000000004.Field2 WHERE (Field1=FIELD(Field1)))"},
        {3, TYP_OPTION, 0, 0, "Object Type", ""},
        {4, TYP_INTEGER, 0, 0, "Object ID",
         // The objects' type field shows its values by name.
         "IF (Field3=CONST(0)) 2000000038.Field3 WHERE (Field1=CONST(Table)) "
         "ELSE IF (Field3=CONST(1)) 2000000038.Field3 WHERE (Field1=CONST(Table)) "
         "ELSE IF (Field3=CONST(2)) 2000000038.Field3 WHERE (Field1=CONST(Form)) "
         "ELSE IF (Field3=CONST(3)) 2000000038.Field3 WHERE (Field1=CONST(Report)) "
         "ELSE IF (Field3=CONST(4)) 2000000038.Field3 WHERE (Field1=CONST(Transfer)) "
         "ELSE IF (Field3=CONST(5)) 2000000038.Field3 WHERE (Field1=CONST(Module)) "
         "ELSE IF (Field3=CONST(10)) 2000000038.Field3 WHERE (Field1=CONST(System))"},
        {5, TYP_TEXT, 30, 1, "Object Name",
         "Lookup(2000000038.Field4 WHERE (Field1=FIELD(Field3),Field3=FIELD(Field4)))"},
        {6, TYP_OPTION, 0, 0, "Read Permission", ""},
        {7, TYP_OPTION, 0, 0, "Insert Permission", ""},
        {8, TYP_OPTION, 0, 0, "Modify Permission", ""},
        {9, TYP_OPTION, 0, 0, "Delete Permission", ""},
        {10, TYP_OPTION, 0, 0, "Execute Permission", ""}},
       {{1, 3, 4}}},
  };
  for (const TableCase& c : cases) {
    // Twice (but the permissions, whose rows are there after the first):
    // the second commit finds the definition unchanged.
    for (int i = c.table == DB_TABLE_PERMISSION ? 1 : 0; i < 2; ++i)
      EXPECT_EQ(InTxn([&] { c.define(); }), 0u) << c.table;
    // The read check is left out because the test user has no rights. The entry is held while td
    // is in use and released at the end of the round.
    ObjCacheEntry* entry = nullptr;
    ASSERT_EQ(DB_TDGet(c.table, &entry, DB_OBJ_NO_READ_CHECK), 0u) << c.table;
    const TD* td = DB_TDOfEntry(entry);
    EXPECT_EQ(td->obj.id, c.table);
    EXPECT_STREQ(td->obj.name, c.name);
    EXPECT_EQ(DB_TDDataPerCompany(td), 0u) << c.table;
    // The count is compared as well as the rows, so a field that is missing from the expected list
    // makes the test fail.
    EXPECT_EQ(DB_TDFieldCount(td, 0), c.fields.size()) << c.table;
    for (const FieldRow& r : c.fields) {
      const FieldDesc* f = DB_TDField(td, r.number, 0);
      // Stops the test here, since the checks below read through f.
      ASSERT_NE(f, nullptr) << c.table << "." << r.number;
      EXPECT_EQ(f->type, r.type) << c.table << "." << r.number;
      // An expected length of 0 compares the actual length with itself and so passes. The Login
      // Name length of 64 is really checked, while the option fields are not.
      EXPECT_EQ(DB_FieldLength(f), r.length ? r.length : DB_FieldLength(f)) << r.number;
      EXPECT_EQ(f->flags & DB_FIELD_CLASS_MASK, r.fieldClass) << c.table << "." << r.number;
      EXPECT_STREQ(DB_FieldName(f), r.name) << c.table << "." << r.number;
      // The class decides which property holds the text. Role ID has class 0 and is read from its
      // relation; Role Name has class 1 and is read from its formula.
      const TypeCode prop = r.fieldClass ? DB_PROP_CALCFORMULA : DB_PROP_TABLERELATION;
      EXPECT_EQ(Formula(f, prop), r.formula) << c.table << "." << r.number;
    }
    for (u32 k = 0; k < c.keys.size(); ++k) {
      std::vector<u32> fields;
      // The key's field list is compared as a whole, so the order of the fields matters: 1, 3, 5
      // would not equal 1, 5, 3.
      ASSERT_TRUE(DB_PropFieldList(DB_KeyProps(DB_TDKeyAt(td, k)), DB_PROP_KEYFIELDS, &fields));
      EXPECT_EQ(fields, c.keys[k]) << c.table << " key " << k;
    }
    // Catches keys beyond the expected ones, which the loop above does not visit.
    EXPECT_EQ(DB_TDKeyCount(td), c.keys.size()) << c.table;
    DB_ObjRelease(entry);
  }
}

// Defining the permission table also fills it, so the test needs no insert of its own.
TEST_F(SysTablesTest, ThePermissionTableGetsTheSuperRolesSevenRows) {
  // Declared outside the transaction so that the contents read within it can be compared once
  // InTxn has returned 0.
  std::vector<std::string> rows;
  EXPECT_EQ(InTxn([&] {
              DB_SysDefinePermission();
              // Opened in the same transaction as the commit, which shows that the new definition
              // is served and its rows are readable before the transaction ends.
              Rec* rec = Open(DB_TABLE_PERMISSION);
              rows = Contents(rec);
            }),
            0u);
  // Every object (id 0) of each type, with every right.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "SUPER|Table Data|0|Yes|Yes|Yes|Yes|Yes",
                      "SUPER|Table|0|Yes|Yes|Yes|Yes|Yes",
                      "SUPER|Form|0|Yes|Yes|Yes|Yes|Yes",
                      "SUPER|Report|0|Yes|Yes|Yes|Yes|Yes",
                      "SUPER|Transfer|0|Yes|Yes|Yes|Yes|Yes",
                      "SUPER|Module|0|Yes|Yes|Yes|Yes|Yes",
                      "SUPER|System|0|Yes|Yes|Yes|Yes|Yes",
                  }));
}

}  // namespace
}  // namespace dbtest
