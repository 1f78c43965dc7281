// relation_test.cpp: table relations over the in-memory table class: the
// choice of the alternative, the check with its flags, the value written
// back within the caller's capacity, and damaged or misdeclared relations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/relation.h"
#include "db/field.h"
#include "db/flt_store.h"
#include "db/formula_type.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/rec_transfer.h"
#include "db/td_template.h"
#include "rec_fixture.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "support/memtable_filter.h"

namespace {

using namespace rt;
using dbtest::MemTableOf;

constexpr i32 kItems = 50400, kLines = 50401, kResources = 50402;
// Items: No. (Code 20, searched also by Search Name), Search Name, Text.
constexpr u32 kNo = 1, kSearch = 2, kText = 3;
// Lines: Line No., Type, No. (related to Items for type 0, Resources for
// type 1), Short (Code 3 related to Items), Bad (related to the Items' Text).
constexpr u32 kLine = 1, kType = 2, kLineNo = 3, kShort = 4, kBad = 5;

std::vector<const TD*> g_tables;
const TD* byNumber(u32 no) {
  for (const TD* td : g_tables)
    if (td->obj.id == static_cast<i32>(no)) return td;
  return nullptr;
}

TD* BuildItems() {
  TD* tpl = DB_TDBuild(
      kItems, nullptr,
      {TDName("Items"), TDField(kNo, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
       TDInt(DB_PROP_LENGTH, 20), TDField(kSearch, TYP_CODE),
       TDText(DB_PROP_FIELDNAME, "Search Name"), TDInt(DB_PROP_LENGTH, 20),
       TDField(kText, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Text"), TDInt(DB_PROP_LENGTH, 30),
       TDFields(DB_PROP_KEYFIELDS, {kNo}), TDFields(DB_PROP_KEYFIELDS, {kSearch})});
  DB_TDSetFieldProp(tpl, kNo, DB_PROP_ALTSEARCHFIELD, kSearch);
  return DB_TDFromTemplate(tpl, nullptr);
}

TD* BuildResources() {
  return DB_TDBuild(kResources, nullptr,
                    {TDName("Resources"), TDField(kNo, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
                     TDInt(DB_PROP_LENGTH, 20), TDFields(DB_PROP_KEYFIELDS, {kNo}), TDCompile()});
}

TD* BuildLines() {
  return DB_TDBuild(
      kLines, nullptr,
      {TDName("Lines"), TDField(kLine, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Line"),
       TDField(kType, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Type"), TDField(kLineNo, TYP_CODE),
       TDText(DB_PROP_FIELDNAME, "No."), TDInt(DB_PROP_LENGTH, 20),
       TDText(DB_PROP_TABLERELATION, "IF (#2=CONST(0)) #50400 ELSE IF (#2=CONST(1)) #50402"),
       TDField(kShort, TYP_CODE), TDText(DB_PROP_FIELDNAME, "Short"), TDInt(DB_PROP_LENGTH, 3),
       TDText(DB_PROP_TABLERELATION, "#50400"), TDField(kBad, TYP_CODE),
       TDText(DB_PROP_FIELDNAME, "Bad"), TDInt(DB_PROP_LENGTH, 30),
       TDText(DB_PROP_TABLERELATION, "#50400.#3"), TDFields(DB_PROP_KEYFIELDS, {kLine}),
       TDCompile()});
}

class RelationTest : public dbtest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    dbtest::fakeServer().rights[0] = DB_RIGHTS_ALL;
    DB_FormulaHooks.tableByNumber = byNumber;
    g_tables = {BuildItems(), BuildResources()};
    g_tables.push_back(BuildLines());
    for (const TD* td : g_tables) chain_->define(td->obj.id, td);
    items_ = Open(kItems);
    lines_ = Open(kLines);
    Rec* resources = Open(kResources);
    for (Rec* r : {items_, lines_, resources}) MemTableApplyFilters(MemTableOf(r));
    for (const auto& [no, search] : std::vector<std::pair<const char*, const char*>>{
             {"ABC1", "A"}, {"ABC2", "B"}, {"I100", "WIDGET"}}) {
      RecBuf* b = DB_RecBufAlloc(items_);
      Set(items_, b, kNo, no);
      Set(items_, b, kSearch, search);
      MemTableOf(items_)->insert(DB_RecBufData(b));
    }
    RecBuf* r = DB_RecBufAlloc(resources);
    Set(resources, r, kNo, "R1");
    MemTableOf(resources)->insert(DB_RecBufData(r));
  }
  void TearDown() override {
    DB_FormulaHooks.tableByNumber = nullptr;
    g_tables.clear();
    RecTest::TearDown();
  }
  void Set(Rec* rec, RecBuf* b, u32 field, const char* text) {
    DB_RecSetField(rec, b, DB_RecField(rec, field), TYP_TEXT, text,
                   static_cast<i32>(std::strlen(text) + 1), 0);
  }
  RecBuf* Line(i32 type, const char* no) {
    RecBuf* b = DB_RecBufAlloc(lines_);
    DB_RecSetField(lines_, b, DB_RecField(lines_, kType), TYP_INTEGER, &type, 4, 0);
    Set(lines_, b, kLineNo, no);
    return b;
  }
  // The check of a Lines field on its value in the record.
  void Check(RecBuf* b, u32 field, u32 flags) {
    const FieldDesc* f = DB_RecField(lines_, field);
    DB_RelationCheck(f->type, DB_RecBufData(b) + f->offset, DB_FieldDataSize(f), DB_FieldProps(f),
                     lines_, b, f, flags);
  }
  std::string Text(RecBuf* b, u32 field) {
    return reinterpret_cast<const char*>(DB_RecBufData(b) + DB_RecField(lines_, field)->offset) + 1;
  }

  Rec* items_ = nullptr;
  Rec* lines_ = nullptr;
};

// The first alternative whose condition the record meets applies; none
// applying opens and checks nothing.
TEST_F(RelationTest, TheRecordPicksItsAlternative) {
  struct Case {
    i32 type;
    i32 table;  // 0: none applies
  };
  for (const Case& c : {Case{0, kItems}, Case{1, kResources}, Case{2, 0}}) {
    RecBuf* b = Line(c.type, "NOWHERE");
    Rec* related = nullptr;
    u32 field = 0;
    ASSERT_EQ(DB_RelationOpenFor(&related, &field, lines_, kLineNo, b), c.table ? 1u : 0u);
    if (c.table) {
      EXPECT_EQ(related->td->obj.id, c.table);
      EXPECT_EQ(field, kNo);
      DB_RecClose(related);
      EXPECT_NE(rttest::raisedBy([&] { Check(b, kLineNo, 0); }), 0u) << c.type;
    } else {
      EXPECT_EQ(rttest::raisedBy([&] { Check(b, kLineNo, 0); }), 0u);
    }
  }
}

// What a check accepts, and the value it writes back.
TEST_F(RelationTest, TheCheckFindsTheValueAndWritesItBack) {
  struct Case {
    const char* value;
    u32 flags;
    const char* after;  // null: not found
  };
  const Case cases[] = {
      {"I100", 0, "I100"},                   // a key value
      {"", DB_REL_ALL, ""},                  // empty: not checked
      {"WIDGET", DB_REL_ALTSEARCH, "I100"},  // the alternate search field
      {"WIDGET", 0, nullptr},                // ... only when asked for
      {"AB", DB_REL_PREFIX, "ABC1"},         // a prefix: the first of two
      {"AB", 0, nullptr},                    // ... only when asked for
      {"A'B", DB_REL_PREFIX, nullptr},       // quotes stay characters
      {"ZZ", DB_REL_ALL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RecBuf* b = Line(0, c.value);
    const u32 opened = chain_->openerCalls();
    const dbtest::Raised r = dbtest::raise([&] { Check(b, kLineNo, c.flags); });
    if (!c.after) {
      // The related table's one-field key form, with the value looked for.
      EXPECT_EQ(r.code, DB_ERR_NOT_FOUND_KEY1) << r.text;
      continue;
    }
    EXPECT_EQ(r.code, 0u) << r.text;
    EXPECT_EQ(Text(b, kLineNo), c.after);
    if (!c.value[0]) {
      EXPECT_EQ(chain_->openerCalls(), opened);
    }
  }
}

// A found value longer than the caller's room is refused, with a Rec by the
// field's transfer and without one by the capacity; nothing is written past
// the room.
TEST_F(RelationTest, AFoundValueLongerThanTheRoomIsRefused) {
  RecBuf* b = Line(0, "");
  Set(lines_, b, kShort, "AB");
  EXPECT_EQ(rttest::raisedBy([&] { Check(b, kShort, DB_REL_PREFIX); }), DB_ERR_TRANSFER_SIZE);

  const FieldDesc* f = DB_RecField(lines_, kLineNo);
  u8 value[8];
  std::memset(value, 0xEE, sizeof value);
  std::memcpy(value, DB_RecBufData(b) + DB_RecField(lines_, kShort)->offset, 4);  // "AB"
  EXPECT_EQ(rttest::raisedBy([&] { DB_RelationCheckValue(TYP_CODE, value, 4, DB_FieldProps(f)); }),
            DB_ERR_TYPED_VALUE_SIZE);
  for (u32 i = 4; i < sizeof value; i++) EXPECT_EQ(value[i], 0xEE) << i;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(value) + 1), "AB");
  // With room for it the value comes back whole.
  u8 room[24] = {};
  std::memcpy(room, value, 4);
  DB_RelationCheckValue(TYP_CODE, room, sizeof room, DB_FieldProps(f));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(room) + 1), "ABC1");
}

// Relations from damaged or misdeclared definitions get their errors.
TEST_F(RelationTest, DamagedAndMisdeclaredRelationsAreRefused) {
  RecBuf* b = Line(0, "I100");
  Set(lines_, b, kBad, "X");
  EXPECT_EQ(rttest::raisedBy([&] { Check(b, kBad, 0); }), DB_ERR_RELFIELD_NOT_KEY);

  // The first alternative's first entry claims more bytes than it has.
  const FieldDesc* f = DB_RecField(lines_, kLineNo);
  const u8* props = DB_FieldProps(f);
  std::vector<u8> copy(props, props + TAG_Size(props));
  u8* relation = TAG_EntryData(TAG_Find(copy.data(), DB_PROP_TABLERELATION));
  u8* inner = TAG_EntryData(relation);  // alternative 1's list
  RT_StoreLE16(inner + 2, 0x7FFC);
  u8 value[24] = {};
  std::memcpy(value, DB_RecBufData(b) + f->offset, sizeof value);
  EXPECT_EQ(rttest::raisedBy([&] { DB_RelationCheckValue(TYP_CODE, value, 24, copy.data()); }),
            DB_ERR_RELATION_DAMAGED);
}

}  // namespace
