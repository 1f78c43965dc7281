// Tests of the table cursor and navigation on the in-memory table class:
// column derivation, name resolution, FlowFields on demand, the key choice
// and key cost, bookmarks, filters around the end of a scan and bookmark
// jumps, and operations after the runtime has gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/field.h"
#include "db/flowfield.h"
#include "db/flt_store.h"
#include "db/formula_type.h"
#include "db/obj_load.h"
#include "db/rec_key.h"
#include "db/td_template.h"
#include "glue/glue_cursor.h"
#include "glue/glue_session.h"
#include "glue/glue_write.h"
#include "glue/isam_cache.h"
#include "glue/isam_ident.h"
#include "rec_fixture.h"
#include "rt/byteorder.h"
#include "support/memtable_filter.h"
#include "types/dec.h"

namespace {

using namespace rt;
using namespace dbtest;
using namespace glue;

// Table names as the table references are formatted (OEM).
std::map<u32, std::string> gNames;
std::map<u32, const TD*> gTDs;

u32 nameOf(char* out, u32 size, u32 type, u32 id) {
  auto it = gNames.find(id);
  if (type != DB_OBJTYPE_TABLE || it == gNames.end()) return 0;
  std::snprintf(out, size, "%s", it->second.c_str());
  return static_cast<u32>(std::strlen(out));
}
const TD* tdOf(u32 number) {
  auto it = gTDs.find(number);
  return it == gTDs.end() ? nullptr : it->second;
}

constexpr i32 kLedger = 50500, kBlobs = 50501, kEntries = 50502, kCustomers = 50503,
              kOrdered = 50504, kCosts = 50505, kKeyed = 50506, kKept = 50520;
constexpr u32 kFlowFields = 130;  // on Customers: fields 3 .. 132

struct Value {
  u32 field;
  TypeCode type;
  std::vector<u8> bytes;
};
Value Int(u32 field, i32 v) {
  Value out{field, TYP_INTEGER, std::vector<u8>(4)};
  std::memcpy(out.bytes.data(), &v, 4);
  return out;
}
Value Txt(u32 field, const char* text) {
  return {field, TYP_TEXT, std::vector<u8>(text, text + std::strlen(text) + 1)};
}
Value Dec(u32 field, i32 v) {
  Decimal d;
  DEC_FromInt64(&d, v);
  Value out{field, TYP_DECIMAL, std::vector<u8>(sizeof d)};
  std::memcpy(out.bytes.data(), &d, sizeof d);
  return out;
}

class GlueCursorTest : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    fakeServer().rights[0] = DB_RIGHTS_ALL;
    gNames.clear();
    gTDs.clear();
    saved_hooks_ = DB_FormulaHooks;
    DB_FormulaHooks.objectName = nameOf;
    DB_FormulaHooks.tableByNumber = tdOf;
    ISAM_IdentifierMode = DSN_IDENT_NO_SPACE;
    ISAM_TableNameCache.clear();
    // The runtime is started here, not by the session: marked as its start
    // marks it, so that the cursors opened count as alive.
    GLUE_MarkRuntimeStarted();
    const TD* object = DB_ObjTableTD();
    chain_->define(DB_TABLE_OBJECT, object);
    object_size_ = MemTableDataSize(object);
    MemTableApplyFilters(Table(DB_TABLE_OBJECT));
    // The runtime registers the real virtual-table directory; an empty one
    // in front of it keeps the walk to the tables defined here.
    Define(ISAM_TABLE_VIRTUAL_DIR, nullptr,
           DB_TDBuild(ISAM_TABLE_VIRTUAL_DIR, nullptr,
                      {TDName("Virtual Table"), TDField(ISAM_DIRFIELD_TYPE, TYP_INTEGER),
                       TDText(DB_PROP_FIELDNAME, "Type"), TDField(ISAM_DIRFIELD_ID, TYP_INTEGER),
                       TDText(DB_PROP_FIELDNAME, "ID"),
                       TDFields(DB_PROP_KEYFIELDS, {ISAM_DIRFIELD_TYPE, ISAM_DIRFIELD_ID}),
                       TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()}));
    session_.blob_enable = 1;
    session_.option_type = sql::ISAM_OPTION_TEXT;
  }
  void TearDown() override {
    for (sql::IsamTable* t : open_) GLUE_OpCloseTable(t);
    GLUE_MarkRuntimeEnded();
    ISAM_TableNameCache.clear();
    ISAM_IdentifierMode = DSN_IDENT_NO_DOT;
    DB_FormulaHooks = saved_hooks_;
    RecTest::TearDown();
  }

  MemTable* Table(i32 number) {
    Rec* rec = Open(number);
    MemTable* t = MemTableOf(rec);
    DB_RecClose(rec);
    return t;
  }
  // Serves the table and, with a name, lists it in the Object table.
  void Define(i32 number, const char* name, const TD* td) {
    chain_->define(number, td);
    gTDs[static_cast<u32>(number)] = td;
    MemTableApplyFilters(Table(number));
    if (name == nullptr) return;
    ObjRec row;
    DB_ObjKeyInit(&row, DB_OBJTYPE_TABLE, number, nullptr);
    std::strcpy(row.name, name);
    Image record(object_size_, 0);
    std::memcpy(record.data(), &row, sizeof row);
    Table(DB_TABLE_OBJECT)->insert(record.data());
    gNames[static_cast<u32>(number)] = name;
  }
  // "Names": No (Integer, the key), Name (Text 40).
  void DefineNames() {
    Define(kKept, "Names",
           DB_TDBuild(kKept, nullptr,
                      {TDName("Names"), TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "No"),
                       TDField(2, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Name"),
                       TDInt(DB_PROP_LENGTH, 40), TDFields(DB_PROP_KEYFIELDS, {1}), TDCompile()}));
  }
  void Insert(i32 number, const std::vector<Value>& values) {
    Rec* rec = Open(number);
    RecBuf* b = DB_RecBufAlloc(rec);
    for (const Value& v : values)
      DB_RecSetField(rec, b, DB_RecField(rec, v.field), v.type, v.bytes.data(),
                     static_cast<i32>(v.bytes.size()), 0);
    MemTableOf(rec)->insert(DB_RecBufData(b));
    DB_RecBufFree(b);
    DB_RecClose(rec);
  }
  sql::IsamTable* OpenTable(const char* name) {
    sql::IsamTable* t = nullptr;
    EXPECT_EQ(GLUE_OpOpenTable(&session_, name, 1, &t), sql::ISAM_OK) << name;
    if (t != nullptr) open_.push_back(t);
    return t;
  }
  static GlueCursor* Cursor(sql::IsamTable* t) { return GLUE_CursorOf(t); }
  // The bytes of a field of the cursor's current record.
  static const u8* At(GlueCursor* c, u32 field) {
    return DB_RecBufData(c->current) + DB_RecField(c->rec, field)->offset;
  }
  static i32 IntAt(GlueCursor* c, u32 field) {
    i32 v;
    std::memcpy(&v, At(c, field), 4);
    return v;
  }
  static std::string KeyBytes(GlueCursor* c) {
    std::string out;
    const u32* key = DB_RecKeyFields(c->rec, 0);
    for (u32 i = 0; key[i] != 0; i++) {
      const FieldDesc* f = DB_RecField(c->rec, key[i]);
      out.append(reinterpret_cast<const char*>(At(c, key[i])),
                 static_cast<std::size_t>(DB_FieldDataSize(f)));
    }
    return out;
  }

  DbFormulaHooks saved_hooks_{};
  u32 object_size_ = 0;
  sql::IsamSession session_;
  std::vector<sql::IsamTable*> open_;
};

// ---- columns ------------------------------------------------------------------------------------

TD* BuildLedger() {
  TD* tpl = DB_TDBuild(kLedger, nullptr,
                       {TDName("Ledger Entry"),
                        TDField(1, TYP_CODE),
                        TDText(DB_PROP_FIELDNAME, "Doc No."),
                        TDInt(DB_PROP_LENGTH, 10),
                        TDField(2, TYP_INTEGER),
                        TDText(DB_PROP_FIELDNAME, "Line"),
                        TDField(3, TYP_TEXT),
                        TDText(DB_PROP_FIELDNAME, "Description"),
                        TDInt(DB_PROP_LENGTH, 20),
                        TDField(4, TYP_DECIMAL),
                        TDText(DB_PROP_FIELDNAME, "Amount"),
                        TDField(5, TYP_DATE),
                        TDText(DB_PROP_FIELDNAME, "Posted"),
                        TDField(6, TYP_TIME),
                        TDText(DB_PROP_FIELDNAME, "Posted At"),
                        TDField(7, TYP_BOOLEAN),
                        TDText(DB_PROP_FIELDNAME, "Is Open"),
                        TDField(8, TYP_OPTION),
                        TDText(DB_PROP_FIELDNAME, "Kind"),
                        TDText(DB_PROP_OPTIONSTRING, "Sale,Refund"),
                        TDField(9, TYP_VALUEREF),
                        TDText(DB_PROP_FIELDNAME, "Note"),
                        TDField(10, TYP_VALUEREF),
                        TDText(DB_PROP_FIELDNAME, "Picture"),
                        TDField(11, TYP_VALUEREF),
                        TDText(DB_PROP_FIELDNAME, "Raw"),
                        TDField(12, TYP_INTEGER),
                        TDText(DB_PROP_FIELDNAME, "Date Filter"),
                        TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFILTER),
                        TDField(13, TYP_INTEGER),
                        TDText(DB_PROP_FIELDNAME, "Old"),
                        TDInt(DB_PROP_ENABLED, 0),
                        TDField(14, TYP_VALUEREF),
                        TDText(DB_PROP_FIELDNAME, "Odd Kind"),
                        TDFields(DB_PROP_KEYFIELDS, {1, 2})});
  DB_TDSetFieldProp(tpl, 9, ISAM_PROP_BLOBKIND, 2);
  DB_TDSetFieldProp(tpl, 10, ISAM_PROP_BLOBKIND, 1);
  DB_TDSetFieldProp(tpl, 14, ISAM_PROP_BLOBKIND, 7);
  TD* td = DB_TDFromTemplate(tpl, nullptr);
  MEM_Free(tpl);
  return td;
}

TEST_F(GlueCursorTest, ColumnsAreDerivedFromTheFields) {
  Define(kLedger, "Ledger Entry", BuildLedger());
  struct Want {
    const char* name;
    u32 internal;
    i16 sql_type;
    u32 precision;
    i16 scale;
    u16 rank;
    u32 in_key;
  } const want[] = {
      {"Doc_No_", sql::ISAM_TYPE_CODE, 1, 11, 0, 50, 1},
      {"Line", sql::ISAM_TYPE_S32, 4, 10, 0, 10, 1},
      {"Description", sql::ISAM_TYPE_STRING, 12, 20, 0, 1, 0},
      {"Amount", sql::ISAM_TYPE_BCD, 3, 15, 5, 1, 0},
      {"Posted", sql::ISAM_TYPE_DATE, 9, 10, 0, 1, 0},
      {"Posted_At", sql::ISAM_TYPE_TIME, 10, 8, 0, 1, 0},
      {"Is_Open", sql::ISAM_TYPE_BOOL, -7, 1, 0, 1, 0},
      {"Kind", sql::ISAM_TYPE_OPTION, 1, 250, 0, 1, 0},
      {"Note", sql::ISAM_TYPE_MEMO, -1, 0x7FFFFFFF, 0, 0, 0},  // the largest BLOB
      {"Picture", sql::ISAM_TYPE_BITMAP, -4, 0, 0, 0, 0},
      {"Raw", sql::ISAM_TYPE_USERDEFINED, -4, 0, 0, 0, 0},
      // Fields that store nothing come after those that do.
      {"Date_Filter", sql::ISAM_TYPE_FILTER, 1, 250, 0, 100, 0},
  };
  sql::IsamTable* t = OpenTable("Ledger_Entry");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->column_count, std::size(want));
  for (u32 i = 0; i < t->column_count; i++) {
    const sql::IsamColumn& c = t->columns[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(c.name, want[i].name);
    EXPECT_EQ(c.internal_type, want[i].internal);
    EXPECT_EQ(c.sql_type, want[i].sql_type);
    EXPECT_EQ(c.precision, want[i].precision);
    EXPECT_EQ(c.scale, want[i].scale);
    EXPECT_EQ(c.rank, want[i].rank);
    EXPECT_EQ(c.in_primary_key, want[i].in_key);
    EXPECT_EQ(c.table_number, static_cast<u32>(kLedger));
  }
  EXPECT_EQ(t->columns[7].option, 1u);
  EXPECT_EQ(t->columns[7].option_field, 8u);
  EXPECT_EQ(t->columns[11].flow_filter, 1u);
  // "Odd Kind", a BLOB of a kind no type stands for, is never a column.
  // With BLOBs off the other three BLOB columns are left out as well, and
  // the option type shows Option columns as numbers.
  session_.blob_enable = 0;
  session_.option_type = sql::ISAM_OPTION_INTEGER;
  sql::IsamTable* plain = OpenTable("Ledger_Entry");
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(plain->column_count, std::size(want) - 3);
  EXPECT_EQ(plain->columns[7].sql_type, 4);
  EXPECT_EQ(plain->columns[8].name, "Date_Filter");
}

TEST_F(GlueCursorTest, OpensOnlyTheExactTranslatedName) {
  Define(kLedger, "Ledger Entry", BuildLedger());
  for (const char* name : {"ledger_entry", "Ledger Entry", "Ledger_Entry_", ""}) {
    sql::IsamTable* t = nullptr;
    EXPECT_EQ(GLUE_OpOpenTable(&session_, name, 1, &t), sql::ISAM_ERR_TABLE_MISSING) << name;
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(session_.last_message, sql::ISAM_ERR_TABLE_MISSING);
  }
  EXPECT_NE(OpenTable("Ledger_Entry"), nullptr);
}

TEST_F(GlueCursorTest, AnAllBlobTableWithBlobsOffHasNoColumns) {
  Define(kBlobs, "Pictures",
         DB_TDBuild(kBlobs, nullptr,
                    {TDName("Pictures"), TDField(1, TYP_VALUEREF), TDText(DB_PROP_FIELDNAME, "A"),
                     TDField(2, TYP_VALUEREF), TDText(DB_PROP_FIELDNAME, "B"), TDCompile()}));
  session_.blob_enable = 0;
  sql::IsamTable* t = OpenTable("Pictures");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->column_count, 0u);
  EXPECT_EQ(t->columns, nullptr);
  EXPECT_EQ(GLUE_OpNextRecord(t), sql::ISAM_ERR_NO_DATA);
}

// ---- FlowFields and FlowFilters -----------------------------------------------------------------

class FlowCursorTest : public GlueCursorTest {
 protected:
  void SetUp() override {
    GlueCursorTest::SetUp();
    Define(
        kEntries, "Entries",
        DB_TDBuild(
            kEntries, nullptr,
            {TDName("Entries"), TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "No"),
             TDField(2, TYP_CODE), TDText(DB_PROP_FIELDNAME, "Customer"), TDInt(DB_PROP_LENGTH, 10),
             TDField(3, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Date"), TDField(4, TYP_DECIMAL),
             TDText(DB_PROP_FIELDNAME, "Amount"), TDFields(DB_PROP_KEYFIELDS, {1}), TDCompile()}));
    // Field 3 sums the customer's amounts within the Date Filter; fields 4
    // and on count the customer's entries.
    std::vector<TDItem> items = {
        TDName("Customers"),
        TDField(1, TYP_CODE),
        TDText(DB_PROP_FIELDNAME, "No"),
        TDInt(DB_PROP_LENGTH, 10),
        TDField(2, TYP_INTEGER),
        TDText(DB_PROP_FIELDNAME, "Date Filter"),
        TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFILTER),
        TDField(3, TYP_DECIMAL),
        TDText(DB_PROP_FIELDNAME, "Balance"),
        TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD),
        TDText(DB_PROP_CALCFORMULA, "Sum(#50502.#4 WHERE(#2=FIELD(#1),#3=FIELD(#2)))"),
    };
    names_.reserve(kFlowFields);
    for (u32 f = 4; f < 3 + kFlowFields; f++) {
      names_.push_back("Count " + std::to_string(f));
      items.push_back(TDField(f, TYP_INTEGER));
      items.push_back(TDText(DB_PROP_FIELDNAME, names_.back().c_str()));
      items.push_back(TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD));
      items.push_back(TDText(DB_PROP_CALCFORMULA, "Count(#50502 WHERE(#2=FIELD(#1)))"));
    }
    items.push_back(TDFields(DB_PROP_KEYFIELDS, {1}));
    items.push_back(TDCompile());
    Define(kCustomers, "Customers", DB_TDBuild(kCustomers, nullptr, items));
    // C1: three entries on days 5, 15, 25; C2: two on days 5 and 6; C3: none.
    const struct {
      i32 no;
      const char* customer;
      i32 date, amount;
    } entries[] = {{1, "C1", 5, 10},
                   {2, "C1", 15, 20},
                   {3, "C1", 25, 40},
                   {4, "C2", 5, 100},
                   {5, "C2", 6, 200}};
    for (const auto& e : entries)
      Insert(kEntries, {Int(1, e.no), Txt(2, e.customer), Int(3, e.date), Dec(4, e.amount)});
    for (const char* c : {"C1", "C2", "C3"}) Insert(kCustomers, {Txt(1, c)});
  }
  static i64 Balance(GlueCursor* c) {
    Decimal d;
    std::memcpy(&d, At(c, 3), sizeof d);
    i64 v = 0;
    DEC_ToInt64(&v, &d);
    return v;
  }

  std::vector<std::string> names_;
};

TEST_F(FlowCursorTest, FlowFieldsReadOnOneRecordAreCalculatedTogetherOnTheNext) {
  sql::IsamTable* t = OpenTable("Customers");
  ASSERT_NE(t, nullptr);
  GlueCursor* c = Cursor(t);
  ASSERT_EQ(c->flowfields.size(), kFlowFields);  // past any fixed list size
  const u32 last = 2 + kFlowFields;
  ASSERT_EQ(GLUE_OpRewind(t), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpNextRecord(t), sql::ISAM_OK);  // C1
  ISAM_CalcFlowFields(c, 4, 0);
  ISAM_CalcFlowFields(c, last, 0);
  EXPECT_EQ(IntAt(c, 4), 3);
  EXPECT_EQ(IntAt(c, last), 3);
  EXPECT_EQ(IntAt(c, 5), 0);                      // never read: not calculated
  ASSERT_EQ(GLUE_OpNextRecord(t), sql::ISAM_OK);  // C2
  EXPECT_EQ(IntAt(c, last), 0);                   // the read cleared it
  ISAM_CalcFlowFields(c, 4, 0);
  EXPECT_EQ(IntAt(c, 4), 2);
  EXPECT_EQ(IntAt(c, last), 2);  // calculated with the first
  EXPECT_EQ(c->calculated, (std::vector<u32>{4, last}));
  // A write calculates every FlowField.
  ISAM_CalcFlowFields(c, 1, 1);
  EXPECT_EQ(IntAt(c, 5), 2);
  EXPECT_EQ(c->calculated.size(), kFlowFields);
}

// The end of a scan and a bookmark jump take the restriction filters away
// and keep the FlowFilter, so a jump reaches records the restriction left
// out and their FlowFields still honour the client's FlowFilter.
TEST_F(FlowCursorTest, JumpsReachExcludedRecordsAndKeepTheFlowFilter) {
  sql::IsamTable* t = OpenTable("Customers");
  ASSERT_NE(t, nullptr);
  GlueCursor* c = Cursor(t);
  std::map<std::string, u32> marks;
  ASSERT_EQ(GLUE_OpRewind(t), sql::ISAM_OK);
  while (GLUE_OpNextRecord(t) == sql::ISAM_OK) {
    u32 b = 0;
    ASSERT_EQ(GLUE_OpGetBookmark(t, &b), sql::ISAM_OK);
    marks[reinterpret_cast<const char*>(At(c, 1) + 1)] = b;
  }
  ASSERT_EQ(marks.size(), 3u);
  for (bool to_the_end : {true, false}) {
    SCOPED_TRACE(to_the_end ? "after the end of the scan" : "during the scan");
    DB_FltSet(c->rec, 1, "C2");
    DB_FltSet(c->rec, 2, "1..10");
    c->filters_set = 1;
    ASSERT_EQ(GLUE_OpRewind(t), sql::ISAM_OK);
    ASSERT_EQ(GLUE_OpNextRecord(t), sql::ISAM_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(At(c, 1) + 1)), "C2");
    if (to_the_end) {
      ASSERT_EQ(GLUE_OpNextRecord(t), sql::ISAM_ERR_NO_DATA);
      EXPECT_EQ(c->filters_set, 0u);
    }
    ASSERT_EQ(GLUE_OpGotoBookmark(t, marks["C1"]), sql::ISAM_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(At(c, 1) + 1)), "C1");
    EXPECT_EQ(DB_FltFind(c->rec, 1, nullptr, 0, 0), nullptr);
    EXPECT_NE(DB_FltFind(c->rec, 2, nullptr, 0, 0), nullptr);
    ISAM_CalcFlowFields(c, 3, 0);
    EXPECT_EQ(Balance(c), 10);  // day 5 only
    DB_FltResetAll(c->rec);
  }
}

// ---- key choice and key cost --------------------------------------------------------------------

TEST_F(GlueCursorTest, KeyOrderIsServedOnlyByAKeyThatStartsWithIt) {
  // Fields a, b, c, x; keys (x), (a, b, c), (a).
  Define(kOrdered, "Ordered",
         DB_TDBuild(kOrdered, nullptr,
                    {TDName("Ordered"), TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "a"),
                     TDField(2, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "b"),
                     TDField(3, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "c"),
                     TDField(4, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "x"),
                     TDFields(DB_PROP_KEYFIELDS, {4}), TDFields(DB_PROP_KEYFIELDS, {1, 2, 3}),
                     TDFields(DB_PROP_KEYFIELDS, {1}), TDCompile()}));
  for (i32 i = 0; i < 4; i++) Insert(kOrdered, {Int(1, i % 2), Int(2, 9 - i), Int(4, -i)});
  sql::IsamTable* t = OpenTable("Ordered");
  ASSERT_NE(t, nullptr);
  GlueCursor* c = Cursor(t);
  struct Case {
    std::vector<u32> fields;
    std::vector<u32> descending;
    sql::IsamMsg result;
    u32 key;  // current after the first record
  } const cases[] = {
      {{1, 2}, {0, 0}, sql::ISAM_OK, 1},
      {{1, 2, 3}, {0, 0, 0}, sql::ISAM_OK, 1},
      {{1}, {0}, sql::ISAM_OK, 1},  // two keys serve it at the same cost: the first
      {{4}, {0}, sql::ISAM_OK, 0},
      {{2}, {0}, sql::ISAM_ERR_NOT_SUPPORTED, 0},
      {{1, 3}, {0, 0}, sql::ISAM_ERR_NOT_SUPPORTED, 0},
      {{1, 2}, {0, 1}, sql::ISAM_ERR_NOT_SUPPORTED, 0},
  };
  // Column indexes by field: the columns come in the table's field order.
  std::map<u32, u16> column_of;
  for (u16 i = 0; i < t->column_count; i++) column_of[t->columns[i].field_number] = i;
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.fields));
    std::vector<u16> columns;
    for (u32 f : k.fields) columns.push_back(column_of.at(f));
    EXPECT_EQ(GLUE_OpSetKeyOrder(t, static_cast<u16>(columns.size()), columns.data(),
                                 k.descending.data()),
              k.result);
    EXPECT_EQ(c->key_order.empty(), k.result != sql::ISAM_OK);
    ASSERT_EQ(GLUE_OpRewind(t), sql::ISAM_OK);
    ASSERT_EQ(GLUE_OpNextRecord(t), sql::ISAM_OK);
    EXPECT_EQ(DB_RecCurrentKey(c->rec), k.key);
  }
  EXPECT_EQ(GLUE_OpSetKeyOrder(t, 0, nullptr, nullptr), sql::ISAM_OK);
  EXPECT_TRUE(c->key_order.empty());
}

TEST_F(GlueCursorTest, KeyCostWeighsTheFiltersAKeyLeavesOpen) {
  // Fields a, b, c; keys (a), (b, c), (c, a).
  Define(kCosts, nullptr,
         DB_TDBuild(kCosts, nullptr,
                    {TDName("Costs"), TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "a"),
                     TDField(2, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "b"),
                     TDField(3, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "c"),
                     TDFields(DB_PROP_KEYFIELDS, {1}), TDFields(DB_PROP_KEYFIELDS, {2, 3}),
                     TDFields(DB_PROP_KEYFIELDS, {3, 1}), TDCompile()}));
  Rec* rec = Open(kCosts);
  struct Case {
    const char* a;
    const char* c;
    i32 cost[3];
  } const cases[] = {
      {nullptr, nullptr, {0, 0, 0}},
      {"5", nullptr, {0, 20, 4}},
      {nullptr, "1..5", {8, 2, 0}},
      {"5", "1..5", {6, 19, 1}},
  };
  for (const Case& k : cases) {
    DB_FltResetAll(rec);
    if (k.a != nullptr) DB_FltSet(rec, 1, k.a);
    if (k.c != nullptr) DB_FltSet(rec, 3, k.c);
    for (u32 key = 0; key < 3; key++)
      EXPECT_EQ(ISAM_KeyCost(rec, key), k.cost[key])
          << (k.a ? k.a : "-") << " " << (k.c ? k.c : "-") << " key " << key;
  }
  rec->markedOnly = 1;  // a marked-only handle costs nothing whatever the key
  EXPECT_EQ(ISAM_KeyCost(rec, 1), 0);
  rec->markedOnly = 0;
  DB_RecClose(rec);
}

// ---- bookmarks ----------------------------------------------------------------------------------

struct KeyCase {
  const char* label;
  std::vector<TDItem> fields;  // fields 1, 2 (the key is (1) or (1, 2))
  std::vector<u32> key;
  std::vector<std::vector<Value>> rows;
  bool short_form;
};

std::vector<KeyCase> KeyCases() {
  const TDItem length1 = TDInt(DB_PROP_LENGTH, 1), length2 = TDInt(DB_PROP_LENGTH, 2);
  std::vector<KeyCase> cases;
  cases.push_back(
      {"Integer", {TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "K")}, {1}, {}, false});
  for (i32 v : {-1, 0, 7, -2, INT_MIN, INT_MAX}) cases.back().rows.push_back({Int(1, v)});
  cases.push_back(
      {"Code(2)", {TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "K"), length2}, {1}, {}, true});
  for (const char* v : {"A", "AB", "12", "9"}) cases.back().rows.push_back({Txt(1, v)});
  cases.push_back({"two Text(1)",
                   {TDField(1, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "K"), length1,
                    TDField(2, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "L"), length1},
                   {1, 2},
                   {},
                   true});
  for (const char* v : {"ab", "ac", "ba", "a"})
    cases.back().rows.push_back(
        {Txt(1, std::string(1, v[0]).c_str()), Txt(2, std::string(v + 1).c_str())});
  cases.push_back(
      {"Code(10)",
       {TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "K"), TDInt(DB_PROP_LENGTH, 10)},
       {1},
       {},
       false});
  for (const char* v : {"X1", "X2", "X3"}) cases.back().rows.push_back({Txt(1, v)});
  return cases;
}

TEST_F(GlueCursorTest, BookmarksBringBackEveryRecord) {
  i32 number = kKeyed;
  for (KeyCase& k : KeyCases()) {
    SCOPED_TRACE(k.label);
    std::vector<TDItem> items = {TDName(k.label)};
    items.insert(items.end(), k.fields.begin(), k.fields.end());
    TDItem key = TDFields(DB_PROP_KEYFIELDS, {});
    for (u32 f : k.key) key.fields[key.count++] = f;
    items.push_back(key);
    items.push_back(TDCompile());
    const std::string name = "Keyed " + std::to_string(number);
    Define(number, name.c_str(), DB_TDBuild(number, nullptr, items));
    for (const std::vector<Value>& row : k.rows) Insert(number, row);
    sql::IsamTable* t = OpenTable(("Keyed_" + std::to_string(number)).c_str());
    number++;
    ASSERT_NE(t, nullptr);
    GlueCursor* c = Cursor(t);
    std::map<u32, std::string> seen;  // bookmark -> key bytes
    for (int pass = 0; pass < 2; pass++) {
      ASSERT_EQ(GLUE_OpRewind(t), sql::ISAM_OK);
      std::vector<u32> order;
      while (GLUE_OpNextRecord(t) == sql::ISAM_OK) {
        u32 b = 0, again = 0;
        ASSERT_EQ(GLUE_OpGetBookmark(t, &b), sql::ISAM_OK);
        ASSERT_EQ(GLUE_OpGetBookmark(t, &again), sql::ISAM_OK);
        EXPECT_EQ(again, b);
        EXPECT_NE(b, 0u);
        if (pass == 0) {
          EXPECT_TRUE(seen.emplace(b, KeyBytes(c)).second) << "bookmark given twice: " << b;
          if (k.short_form) {
            std::string bytes = KeyBytes(c);
            bytes.resize(4, '\0');
            EXPECT_EQ(b, RT_LoadLE32(bytes.data()) + 1);
          }
        } else {
          EXPECT_EQ(seen[b], KeyBytes(c));  // the same number as before
        }
        order.push_back(b);
      }
      ASSERT_EQ(order.size(), k.rows.size());
      if (!k.short_form && pass == 0) {
        std::set<u32> numbers(order.begin(), order.end());
        std::set<u32> odd;
        for (u32 i = 0; i < order.size(); i++) odd.insert(2 * i + 1);
        EXPECT_EQ(numbers, odd);
      }
    }
    EXPECT_EQ(c->key_store == nullptr, k.short_form);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      ASSERT_EQ(GLUE_OpGotoBookmark(t, it->first), sql::ISAM_OK) << it->first;
      EXPECT_EQ(KeyBytes(c), it->second);
    }
    // Numbers no record of this cursor was given find nothing.
    const u32 stray = k.short_form ? 0x7F7F7F7Fu : 2;
    EXPECT_EQ(GLUE_OpGotoBookmark(t, stray), sql::ISAM_ERR_GENERAL);
    EXPECT_EQ(GLUE_OpGotoBookmark(t, 0), sql::ISAM_ERR_GENERAL);
  }
}

// A change stamp the tests move by hand: the in-memory class proves nothing
// with its own. Unmoved it is the table's read stamp, which its reads give.
struct FakeStamp {
  static inline u32 moved = 0;
  static inline u32 known = 1;
  static inline u32 asked = 0;
  static u32 Ask(const Rec* rec, u32* out) {
    asked++;
    *out = DB_RecStamp(rec) + moved;
    return known;
  }
  GlueChangeStampFn saved = GLUE_ChangeStamp;
  FakeStamp() {
    moved = 0;
    known = 1;
    asked = 0;
    GLUE_ChangeStamp = Ask;
  }
  ~FakeStamp() { GLUE_ChangeStamp = saved; }
};

// A sorted result brings its rows back by bookmark. Kept records come back
// as the scan found them, without a read, only while the table's change
// stamp proves that nothing changed them: a record changed or removed since
// (here behind the stamp's back, so that a copy served shows) is the one
// found again when the stamp moved, when the class has no stamp, after a
// write of this process, and when the cursor keeps none.
TEST_F(GlueCursorTest, KeptRecordsComeBackOnlyWhileTheStampProvesThemUnchanged) {
  DefineNames();
  FakeStamp fake;
  struct Case {
    const char* label;
    u32 keep;
    u32 known;         // the class gives a stamp
    bool stamp_moves;  // another writer committed after the scan
    bool write_since;  // a write of this process after the scan
    bool as_found;     // the jumps give the records as the scan found them
  };
  const Case cases[] = {{"kept, the stamp unchanged", 1, 1, false, false, true},
                        {"kept, the stamp moved", 1, 1, true, false, false},
                        {"kept, no stamp", 1, 0, false, false, false},
                        {"kept, then a write", 1, 1, false, true, false},
                        {"not kept", 0, 1, false, false, false}};
  const std::string long_name(40, 'x');
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    FakeStamp::known = k.known;
    for (i32 i : {1, 2, 3}) Insert(kKept, {Int(1, i), Txt(2, i == 1 ? long_name.c_str() : "old")});
    sql::IsamTable* t = OpenTable("Names");
    ASSERT_NE(t, nullptr);
    GlueCursor* c = Cursor(t);
    ASSERT_EQ(GLUE_OpKeepRecords(t, k.keep), sql::ISAM_OK);
    std::map<i32, u32> marks;
    auto scan = [&] {
      marks.clear();
      EXPECT_EQ(GLUE_OpRewind(t), sql::ISAM_OK);
      while (GLUE_OpNextRecord(t) == sql::ISAM_OK) {
        u32 b = 0;
        EXPECT_EQ(GLUE_OpGetBookmark(t, &b), sql::ISAM_OK);
        marks[IntAt(c, 1)] = b;
      }
    };
    scan();
    ASSERT_EQ(marks.size(), 3u);
    // Behind the cursor's back: record 2 changes, record 3 goes.
    Insert(kKept, {Int(1, 2), Txt(2, "new")});
    {
      Rec* rec = Open(kKept);
      RecBuf* b = DB_RecBufAlloc(rec);
      const i32 three = 3;
      DB_RecSetField(rec, b, DB_RecField(rec, 1), TYP_INTEGER, &three, 4, 0);
      MemTableOf(rec)->remove(DB_RecBufData(b));
      DB_RecBufFree(b);
      DB_RecClose(rec);
    }
    if (k.stamp_moves) FakeStamp::moved++;
    if (k.write_since) {
      // A write of the process (refused here: no record was started) counts all the same.
      sql::IsamTable* other = OpenTable("Names");
      ASSERT_NE(other, nullptr);
      GLUE_OpWriteRecord(other);
    }
    auto name = [&] { return std::string(reinterpret_cast<const char*>(At(c, 2))); };
    ASSERT_EQ(GLUE_OpGotoBookmark(t, marks[3]), k.as_found ? sql::ISAM_OK : sql::ISAM_ERR_GENERAL);
    if (k.as_found) {
      EXPECT_EQ(name(), "old");
    }
    ASSERT_EQ(GLUE_OpGotoBookmark(t, marks[2]), sql::ISAM_OK);
    EXPECT_EQ(name(), k.as_found ? "old" : "new");
    EXPECT_EQ(IntAt(c, 1), 2);
    ASSERT_EQ(GLUE_OpGotoBookmark(t, marks[1]), sql::ISAM_OK);
    EXPECT_EQ(name(), long_name);
    EXPECT_EQ(IntAt(c, 1), 1);
    // Dropped, they are gone: a new scan's bookmarks read the records again.
    ASSERT_EQ(GLUE_OpKeepRecords(t, 0), sql::ISAM_OK);
    FakeStamp::moved = 0;
    scan();
    ASSERT_EQ(marks.size(), 2u);
    ASSERT_EQ(GLUE_OpGotoBookmark(t, marks[1]), sql::ISAM_OK);
    ASSERT_EQ(GLUE_OpGotoBookmark(t, marks[2]), sql::ISAM_OK);
    EXPECT_EQ(name(), "new");
  }
}

// A row source reads its first record before the table is asked to keep
// them, possibly at an older read stamp than the one keeping began with: that
// copy alone proves nothing and its record is read again.
TEST_F(GlueCursorTest, ARecordReadAtAnOlderStampThanKeepingBeganWithIsReadAgain) {
  DefineNames();
  FakeStamp fake;
  for (i32 i : {1, 2}) Insert(kKept, {Int(1, i), Txt(2, "old")});
  sql::IsamTable* t = OpenTable("Names");
  ASSERT_NE(t, nullptr);
  GlueCursor* c = Cursor(t);
  ASSERT_EQ(GLUE_OpRewind(t), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpNextRecord(t), sql::ISAM_OK);
  // Another writer committed since that read; the table's stamp is newer.
  MemTableOf(c->rec)->txn.lastPosition++;
  ASSERT_EQ(GLUE_OpKeepRecords(t, 1), sql::ISAM_OK);
  u32 marks[2] = {};
  ASSERT_EQ(GLUE_OpGetBookmark(t, &marks[0]), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpNextRecord(t), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpGetBookmark(t, &marks[1]), sql::ISAM_OK);
  for (i32 i : {1, 2}) Insert(kKept, {Int(1, i), Txt(2, "new")});
  auto name = [&] { return std::string(reinterpret_cast<const char*>(At(c, 2))); };
  ASSERT_EQ(GLUE_OpGotoBookmark(t, marks[0]), sql::ISAM_OK);
  EXPECT_EQ(IntAt(c, 1), 1);
  EXPECT_EQ(name(), "new");
  ASSERT_EQ(GLUE_OpGotoBookmark(t, marks[1]), sql::ISAM_OK);
  EXPECT_EQ(IntAt(c, 1), 2);
  EXPECT_EQ(name(), "old");
}

// The stamp is asked when keeping begins, at the first jump and then after
// growing runs of jumps, not once per row; a commit of another writer in the
// middle of the rows is seen within one run (at most 256 jumps), and from
// then on every row is read again. Short keys and long (numbered) ones alike.
TEST_F(GlueCursorTest, KeptRecordsAskTheStampOncePerRunOfJumps) {
  constexpr i32 kRecords = 1200, kChangeAt = 500;
  struct Case {
    const char* label;
    i32 table;
    bool long_key;  // two Integers: too long to be their own bookmark
  };
  const Case cases[] = {{"short key", kKept + 1, false}, {"long key", kKept + 2, true}};
  FakeStamp fake;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string name = "Runs" + std::to_string(k.table);
    Define(k.table, name.c_str(),
           DB_TDBuild(
               k.table, nullptr,
               {TDName(name.c_str()), TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "No"),
                TDField(2, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Value"),
                TDField(3, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Part"),
                k.long_key ? TDFields(DB_PROP_KEYFIELDS, {1, 3}) : TDFields(DB_PROP_KEYFIELDS, {1}),
                TDCompile()}));
    auto key = [](i32 i) { return Int(1, i); };
    for (i32 i = 0; i < kRecords; i++) Insert(k.table, {key(i), Int(2, 0)});
    sql::IsamTable* t = OpenTable(name.c_str());
    ASSERT_NE(t, nullptr);
    GlueCursor* c = Cursor(t);
    FakeStamp::moved = 0;
    FakeStamp::asked = 0;
    ASSERT_EQ(GLUE_OpKeepRecords(t, 1), sql::ISAM_OK);
    std::vector<u32> marks;
    ASSERT_EQ(GLUE_OpRewind(t), sql::ISAM_OK);
    while (GLUE_OpNextRecord(t) == sql::ISAM_OK) {
      u32 b = 0;
      ASSERT_EQ(GLUE_OpGetBookmark(t, &b), sql::ISAM_OK);
      marks.push_back(b);
    }
    ASSERT_EQ(marks.size(), static_cast<std::size_t>(kRecords));
    // Every record gets Value 1 behind the cursor's back; the stamp moves
    // with it only after jump kChangeAt.
    for (i32 i = 0; i < kRecords; i++) Insert(k.table, {key(i), Int(2, 1)});
    i32 first_seen = -1;
    for (i32 i = 0; i < kRecords; i++) {
      if (i == kChangeAt) FakeStamp::moved++;
      ASSERT_EQ(GLUE_OpGotoBookmark(t, marks[static_cast<std::size_t>(i)]), sql::ISAM_OK) << i;
      const i32 value = IntAt(c, 2);
      if (first_seen < 0 && value == 1) first_seen = i;
      // Once seen, the change is seen on every row after it.
      if (first_seen >= 0) {
        ASSERT_EQ(value, 1) << i;
      }
    }
    EXPECT_GE(first_seen, kChangeAt);
    EXPECT_LE(first_seen, kChangeAt + 256);
    // The stamp at the start, at jumps 1, 5, 21, 85, 341, and at the first check after the change.
    EXPECT_LE(FakeStamp::asked, 8u);
    ASSERT_EQ(GLUE_OpKeepRecords(t, 0), sql::ISAM_OK);
  }
}

// The stored fields of the cursor's current record.
std::string StoredBytes(GlueCursor* c) {
  return std::string(reinterpret_cast<const char*>(DB_RecBufData(c->current)),
                     static_cast<std::size_t>(c->rec->td->storedSize));
}

// Sets the environment's budget for kept records while it lives (null: none set).
struct KeptBudget {
  explicit KeptBudget(const char* text) {
    if (text != nullptr)
      setenv("VELDR_KEPT_RECORDS_BUDGET", text, 1);
    else
      unsetenv("VELDR_KEPT_RECORDS_BUDGET");
  }
  ~KeptBudget() { unsetenv("VELDR_KEPT_RECORDS_BUDGET"); }
};

// The copies end at their budget, everything they take counted: the rows
// beyond it are read again at their jump and come back as a read finds them,
// so that the rows are the same either way. Behind the stamp's back (the
// records changed, the stamp unmoved) the kept rows show as the scan found
// them and the rest as read again: the first ones in keeping order up to the
// budget, none past it, all of them without a budget or with one that is no
// count of bytes. Short keys and long (numbered) ones alike, the jumps in
// another order than the bookmarks were taken in, the bookmarks the same at
// a second scan.
TEST_F(GlueCursorTest, KeptRecordsPastTheirBudgetAreReadAgainWithTheSameRows) {
  constexpr i32 kRecords = 1500;
  struct Case {
    const char* label;
    bool long_key;
    const char* budget;  // the environment's text, null for none
    bool all_kept;
  };
  const Case cases[] = {{"short key, no budget set", false, nullptr, true},
                        {"short key, a small budget", false, "100000", false},
                        {"long key, a small budget", true, "100000", false},
                        {"long key, a budget of no bytes", true, "0", false},
                        {"short key, a budget that is no number", false, "100000x", true},
                        {"long key, a budget above the most", true, "99999999999999999999", true}};
  FakeStamp fake;
  i32 number = kKept + 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    KeptBudget budget(k.budget);
    const i32 table = number++;
    const std::string name = "Budget" + std::to_string(table);
    Define(table, name.c_str(),
           DB_TDBuild(
               table, nullptr,
               {TDName(name.c_str()), TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "No"),
                TDField(2, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Name"), TDInt(DB_PROP_LENGTH, 80),
                TDField(3, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Part"),
                k.long_key ? TDFields(DB_PROP_KEYFIELDS, {1, 3}) : TDFields(DB_PROP_KEYFIELDS, {1}),
                TDCompile()}));
    auto text = [](i32 i, const char* tag) {
      return std::string(tag) + std::to_string(i) + std::string(40 + i % 30, 'a' + i % 26);
    };
    for (i32 i = 0; i < kRecords; i++) Insert(table, {Int(1, i), Txt(2, text(i, "old").c_str())});
    sql::IsamTable* t = OpenTable(name.c_str());
    ASSERT_NE(t, nullptr);
    GlueCursor* c = Cursor(t);
    ASSERT_EQ(GLUE_OpKeepRecords(t, 1), sql::ISAM_OK);
    std::vector<u32> marks;
    std::vector<std::string> found;
    ASSERT_EQ(GLUE_OpRewind(t), sql::ISAM_OK);
    while (GLUE_OpNextRecord(t) == sql::ISAM_OK) {
      u32 b = 0;
      ASSERT_EQ(GLUE_OpGetBookmark(t, &b), sql::ISAM_OK);
      marks.push_back(b);
      found.push_back(StoredBytes(c));
    }
    ASSERT_EQ(marks.size(), static_cast<std::size_t>(kRecords));
    EXPECT_LE(c->kept.used, ISAM_KeptRecordsBudget());
    // A second scan while keeping (as a statement's OR branches make them)
    // gives every record the bookmark it got the first time, kept or not.
    ASSERT_EQ(GLUE_OpRewind(t), sql::ISAM_OK);
    for (std::size_t i = 0; GLUE_OpNextRecord(t) == sql::ISAM_OK; i++) {
      u32 b = 0;
      ASSERT_EQ(GLUE_OpGetBookmark(t, &b), sql::ISAM_OK);
      ASSERT_EQ(b, marks.at(i)) << i;
    }
    // Every jump, kept or read again, gives the record the scan found.
    for (std::size_t i = kRecords; i-- > 0;) {
      ASSERT_EQ(GLUE_OpGotoBookmark(t, marks[i]), sql::ISAM_OK) << i;
      ASSERT_EQ(StoredBytes(c), found[i]) << i;
    }
    for (i32 i = 0; i < kRecords; i++) Insert(table, {Int(1, i), Txt(2, text(i, "new").c_str())});
    std::size_t kept = 0;
    for (std::size_t i = 0; i < marks.size(); i++) {
      // Every row once (7 and 1500 share no factor), not the one in hand first.
      const std::size_t at = (i * 7 + 1) % marks.size();
      ASSERT_EQ(GLUE_OpGotoBookmark(t, marks[at]), sql::ISAM_OK) << at;
      const std::string now = reinterpret_cast<const char*>(At(c, 2));
      const bool as_found = StoredBytes(c) == found[at];
      EXPECT_EQ(now, text(IntAt(c, 1), as_found ? "old" : "new")) << at;
      if (as_found) kept = std::max(kept, at + 1);
      EXPECT_EQ(as_found, at < kept || k.all_kept) << at;
    }
    if (k.all_kept)
      EXPECT_EQ(kept, marks.size());
    else if (std::string(k.budget) == "0")
      EXPECT_EQ(kept, 0u);
    else
      EXPECT_TRUE(kept > 0 && kept < marks.size()) << kept;
    ASSERT_EQ(GLUE_OpKeepRecords(t, 0), sql::ISAM_OK);
  }
}

// A copy is the stored fields packed: it comes back byte for byte as a read
// finds the record, for every type of field a table can have and values
// that fill them, leave them empty, or hold zero bytes and 0xFF bytes among
// others. The records are gone behind the stamp's back before the jumps, so
// that what comes back is the copies alone.
TEST_F(GlueCursorTest, KeptCopiesComeBackAsAReadFindsEveryTypeOfField) {
  constexpr i32 kTypes = kKept + 30;
  Define(kTypes, "Typed",
         DB_TDBuild(kTypes, nullptr,
                    {TDName("Typed"),
                     TDField(1, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "No"),
                     TDField(2, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "Long Text"),
                     TDInt(DB_PROP_LENGTH, 250),
                     TDField(3, TYP_CODE),
                     TDText(DB_PROP_FIELDNAME, "Code"),
                     TDInt(DB_PROP_LENGTH, 20),
                     TDField(4, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Amount"),
                     TDField(5, TYP_DATE),
                     TDText(DB_PROP_FIELDNAME, "Day"),
                     TDField(6, TYP_TIME),
                     TDText(DB_PROP_FIELDNAME, "At"),
                     TDField(7, TYP_BOOLEAN),
                     TDText(DB_PROP_FIELDNAME, "Open"),
                     TDField(8, TYP_OPTION),
                     TDText(DB_PROP_FIELDNAME, "Kind"),
                     TDText(DB_PROP_OPTIONSTRING, "A,B,C"),
                     TDField(9, TYP_VARBYTES),
                     TDText(DB_PROP_FIELDNAME, "Raw"),
                     TDInt(DB_PROP_LENGTH, 24),
                     TDField(10, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "Short Text"),
                     TDInt(DB_PROP_LENGTH, 30),
                     TDFields(DB_PROP_KEYFIELDS, {1}),
                     TDCompile()}));
  auto u32v = [](u32 field, TypeCode type, u32 v) {
    Value out{field, type, std::vector<u8>(4)};
    std::memcpy(out.bytes.data(), &v, 4);
    return out;
  };
  auto raw = [](std::vector<u8> bytes) { return Value{9, TYP_VARBYTES, std::move(bytes)}; };
  std::vector<u8> mixed(24, 0);
  for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<u8>(0xFF - i);
  const std::string long_text(250, 'L'), code = "20 4711-X", spaced = "a  b" + std::string(26, ' ');
  struct Row {
    const char* label;
    std::vector<Value> values;
  };
  const std::vector<Row> rows = {
      {"every field empty", {Int(1, 1)}},
      {"every field filled",
       {Int(1, 2), Txt(2, long_text.c_str()), Txt(3, code.c_str()), Dec(4, -123456789),
        u32v(5, TYP_DATE, 2 * 730000 + 1), u32v(6, TYP_TIME, 86399999 + 1), u32v(7, TYP_BOOLEAN, 1),
        u32v(8, TYP_OPTION, 2), raw(std::vector<u8>(24, 0xFF)), Txt(10, spaced.c_str())}},
      {"zero runs inside values",
       {Int(1, 0), Txt(2, "x"), Dec(4, 0), u32v(5, TYP_DATE, 2 * 730000 + 2), raw(mixed),
        Txt(10, "y")}},
      {"extremes", {Int(1, INT_MAX), Dec(4, 999999999), u32v(8, TYP_OPTION, 0), Txt(3, "0")}},
      {"negative key", {Int(1, INT_MIN + 1), Txt(2, long_text.substr(0, 249).c_str())}},
  };
  for (const Row& r : rows) Insert(kTypes, r.values);
  // What a plain read finds, by key.
  std::map<i32, std::string> read;
  {
    sql::IsamTable* plain = OpenTable("Typed");
    ASSERT_NE(plain, nullptr);
    while (GLUE_OpNextRecord(plain) == sql::ISAM_OK)
      read[IntAt(Cursor(plain), 1)] = StoredBytes(Cursor(plain));
  }
  ASSERT_EQ(read.size(), rows.size());
  FakeStamp fake;
  sql::IsamTable* t = OpenTable("Typed");
  ASSERT_NE(t, nullptr);
  GlueCursor* c = Cursor(t);
  ASSERT_EQ(GLUE_OpKeepRecords(t, 1), sql::ISAM_OK);
  std::map<i32, u32> marks;
  while (GLUE_OpNextRecord(t) == sql::ISAM_OK) {
    u32 b = 0;
    ASSERT_EQ(GLUE_OpGetBookmark(t, &b), sql::ISAM_OK);
    marks[IntAt(c, 1)] = b;
  }
  for (const auto& [key, _] : read) {
    Rec* rec = Open(kTypes);
    RecBuf* b = DB_RecBufAlloc(rec);
    DB_RecSetField(rec, b, DB_RecField(rec, 1), TYP_INTEGER, &key, 4, 0);
    MemTableOf(rec)->remove(DB_RecBufData(b));
    DB_RecBufFree(b);
    DB_RecClose(rec);
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    i32 key = 0;
    std::memcpy(&key, r.values[0].bytes.data(), 4);
    ASSERT_EQ(GLUE_OpGotoBookmark(t, marks.at(key)), sql::ISAM_OK);
    EXPECT_EQ(StoredBytes(c), read.at(key));
  }
  ASSERT_EQ(GLUE_OpKeepRecords(t, 0), sql::ISAM_OK);
}

// ---- after the runtime has gone -----------------------------------------------------------------

TEST_F(GlueCursorTest, OperationsAfterTheRuntimeWentFailAndTouchNothing) {
  Define(kLedger, "Ledger Entry", BuildLedger());
  Insert(kLedger, {Txt(1, "D1"), Int(2, 1)});
  sql::IsamTable* t = nullptr;
  ASSERT_EQ(GLUE_OpOpenTable(&session_, "Ledger_Entry", 1, &t), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpNextRecord(t), sql::ISAM_OK);
  GlueCursor* c = Cursor(t);
  Rec* rec = c->rec;
  RecBuf* current = c->current;
  RecBuf* edit = c->edit;
  const u32 closes = MemTableOf(rec)->closes;
  // A stop and a start, as a fatal reset and the next connection make them.
  GLUE_MarkRuntimeEnded();
  GLUE_MarkRuntimeStarted();
  const u16 columns[] = {0};
  const u32 ascending[] = {0};
  u32 bookmark = 0;
  EXPECT_EQ(GLUE_OpRewind(t), sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(GLUE_OpSetKeyOrder(t, 1, columns, ascending), sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(GLUE_OpNextRecord(t), sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(GLUE_OpGetBookmark(t, &bookmark), sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(GLUE_OpGotoBookmark(t, 1), sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(session_.last_message, sql::ISAM_ERR_GENERAL);
  EXPECT_NE(session_.message.find(ISAM_TEXT_RUNTIME_GONE), std::string::npos);
  EXPECT_EQ(ISAM_CountCursorColumns(c, 1), 0u);
  EXPECT_EQ(ISAM_PrepareEdit(c), 0);
  EXPECT_EQ(GLUE_OpCloseTable(t), sql::ISAM_OK);
  EXPECT_EQ(MemTableOf(rec)->closes, closes);  // the handle was left alone
  // A runtime that is not running opens nothing.
  GLUE_MarkRuntimeEnded();
  EXPECT_EQ(GLUE_OpOpenTable(&session_, "Ledger_Entry", 1, &t), sql::ISAM_ERR_GENERAL);
  GLUE_MarkRuntimeStarted();
  DB_RecBufFree(current);
  DB_RecBufFree(edit);
  DB_RecClose(rec);
}

}  // namespace
