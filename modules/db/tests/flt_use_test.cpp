// flt_use_test.cpp: filters in use: preparation against the current key (and
// its agreement with the TD's key images), the store's size limit, SETRANGE
// and key ranges, range bounds, the field list of key choice, the record
// test, single values, the filters as text and copies between handles.
#include "db/flowfield.h"
#include "db/flt_use.h"
#include "db/recbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/field.h"
#include "db/flt_match.h"
#include "db/flt_store.h"
#include "db/formula_type.h"
#include "db/td_template.h"
#include "db/zerorun.h"
#include "db_fixture.h"
#include "rt/mem.h"
#include "rt/varray.h"
#include "types/cht.h"
#include "types/tstr.h"

namespace {

using namespace rt;

// The table: primary key (No., Line); key 1 (No., Kind, Name), extended by
// Line. Sizes in stored form: Code 10 -> 12, Integer 4, Text 20 -> 24.
constexpr u32 kNo = 1;     // Code 10
constexpr u32 kKind = 2;   // Integer
constexpr u32 kName = 3;   // Text 20
constexpr u32 kQty = 4;    // Integer, in no key
constexpr u32 kLine = 5;   // Integer, second primary-key field
constexpr u32 kDateF = 6;  // Integer FlowFilter
constexpr u32 kSum = 7;    // Decimal FlowField
constexpr u32 kNote = 8;   // Text 250, in no key

class FltUseTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    DB_RegisterFormulaTypes();
    DB_InitCollation(DB_Collation, CHT_Tables);
    td_ = Build(50300);
    rec_ = NewRec(td_);
    rec_->key = 1;
  }
  void TearDown() override {
    for (Rec* r : recs_) {
      DB_FltResetAll(r);
      MEM_Free(r);
    }
    for (TD* t : tds_) MEM_Free(t);
    DbTest::TearDown();
  }
  TD* Build(i32 number) {
    TD* td = DB_TDBuild(number, nullptr,
                        {TDName("Lines"),
                         TDField(kNo, TYP_CODE),
                         TDText(DB_PROP_FIELDNAME, "No."),
                         TDInt(DB_PROP_LENGTH, 10),
                         TDField(kKind, TYP_INTEGER),
                         TDText(DB_PROP_FIELDNAME, "Kind"),
                         TDField(kName, TYP_TEXT),
                         TDText(DB_PROP_FIELDNAME, "Name"),
                         TDInt(DB_PROP_LENGTH, 20),
                         TDField(kQty, TYP_INTEGER),
                         TDText(DB_PROP_FIELDNAME, "Quantity"),
                         TDField(kLine, TYP_INTEGER),
                         TDText(DB_PROP_FIELDNAME, "Line"),
                         TDField(kDateF, TYP_INTEGER),
                         TDText(DB_PROP_FIELDNAME, "Date Filter"),
                         TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFILTER),
                         TDField(kSum, TYP_DECIMAL),
                         TDText(DB_PROP_FIELDNAME, "Total"),
                         TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD),
                         TDField(kNote, TYP_TEXT),
                         TDText(DB_PROP_FIELDNAME, "Note"),
                         TDInt(DB_PROP_LENGTH, 250),
                         TDFields(DB_PROP_KEYFIELDS, {kNo, kLine}),
                         TDFields(DB_PROP_KEYFIELDS, {kNo, kKind, kName}),
                         TDCompile()});
    tds_.push_back(td);
    return td;
  }
  Rec* NewRec(TD* td) {
    Rec* r = static_cast<Rec*>(MEM_AllocZero(sizeof(Rec)));
    r->td = td;
    r->callback = [](Rec*, u32 kind, uptr arg) {
      if (kind == DB_CHANGE_FILTERS) ++*reinterpret_cast<int*>(arg);
    };
    r->callbackArg = reinterpret_cast<uptr>(&callbacks_);
    recs_.push_back(r);
    return r;
  }
  const FieldDesc* F(u32 number) const { return DB_TDField(td_, number, 0); }

  ErrorCode Set(u32 field, const char* text, Rec* r = nullptr) {
    return dbtest::raise([&] { DB_FltSet(r ? r : rec_, field, text); }).code;
  }
  std::string Text(u32 field, Rec* r = nullptr) {
    char t[300] = {};
    DB_FltGetText(r ? r : rec_, field, t, sizeof t);
    return t;
  }
  ErrorCode Prepare() {
    return dbtest::raise([&] { DB_FltPrepare(rec_); }).code;
  }
  std::vector<u32> StoreOrder() const {
    std::vector<u32> out;
    for (u32 f = DB_FltNextField(rec_, 0, DB_FLT_ALL_GROUPS); f;
         f = DB_FltNextField(rec_, f, DB_FLT_ALL_GROUPS))
      out.push_back(f);
    return out;
  }
  const FltEntry* Entry(u32 field) const {
    const FltEntry* e = nullptr;
    DB_FltFind(rec_, field, &e, DB_FLT_ALL_GROUPS, 0);
    return e;
  }
  // Read by value: the store's descriptor is packed, a reference to its
  // block misaligned.
  static void* StoreBlock(const Rec* r) {
    void* block = r->filters.store.block;
    return block;
  }
  u32 PackedSize() {
    if (!(rec_->filters.store.flags & DA_INITIALISED)) return 0;
    return DA_Pack(&rec_->filters.store, nullptr);
  }

  // A record in memory form.
  std::vector<u8> Record(const char* no, i32 kind, const char* name, i32 qty, i32 line) {
    std::vector<u8> r(static_cast<std::size_t>(td_->recordSize), 0);
    u8* code = r.data() + F(kNo)->offset;
    std::strcpy(reinterpret_cast<char*>(code + 1), no);
    TSTR_SetCodePrefix(code);
    std::memcpy(r.data() + F(kKind)->offset, &kind, 4);
    std::strcpy(reinterpret_cast<char*>(r.data() + F(kName)->offset), name);
    std::memcpy(r.data() + F(kQty)->offset, &qty, 4);
    std::memcpy(r.data() + F(kLine)->offset, &line, 4);
    return r;
  }
  static const RecBuf* Buf(const std::vector<u8>& r) {
    return reinterpret_cast<const RecBuf*>(r.data());
  }
  u32 Matches(const std::vector<u8>& r, u32 field = 0) {
    return DB_FltRecordMatches(rec_, Buf(r), field);
  }
  // The record's key image for the current key, stored form, as the TD's
  // segment list gathers it.
  std::vector<u8> KeyImage(std::vector<u8> r) {
    DB_TDConvertRecord(td_, r.data(), 1, 0);
    const VArray* segs = static_cast<const VArray*>(td_->keySegments.block);
    const u8* list = DB_TDKeySegments(td_, rec_->key);
    std::vector<u8> key(256);
    const u32 n = DB_KeyGather(key, r, std::span<const u8>(list, VA_DataLen(segs, 2 * rec_->key)));
    key.resize(n);
    return key;
  }

  TD* td_ = nullptr;
  Rec* rec_ = nullptr;
  int callbacks_ = 0;
  std::vector<Rec*> recs_;
  std::vector<TD*> tds_;
};

// Key 1 is (No., Kind, Name) extended by Line. Filters on a field of the key,
// on the primary-key field the key lacks, on a plain field, a FlowFilter and
// a FlowField: the key's filtered fields move to the front in key order, at
// their offsets inside the key image; the others keep their record offsets.
TEST_F(FltUseTest, PreparePutsKeyFieldsFirstAtTheirKeyImagePositions) {
  for (auto [field, text] :
       {std::pair{kQty, "3"}, {kName, "ab*"}, {kDateF, "1"}, {kSum, "5"}, {kLine, "7"}})
    ASSERT_EQ(Set(field, text), 0u) << field;
  ASSERT_EQ(Prepare(), 0u);
  const RecFilterState& fs = rec_->filters;
  EXPECT_EQ(fs.toPrepare, 0u);
  EXPECT_EQ(StoreOrder(), (std::vector<u32>{kName, kLine, kDateF, kSum, kQty}));
  EXPECT_EQ(Entry(kName)->position, 12 + 4);  // size(No.) + size(Kind)
  EXPECT_EQ(Entry(kLine)->position, 12 + 4 + 24);
  EXPECT_EQ(Entry(kQty)->position, F(kQty)->offset);
  EXPECT_EQ(Entry(kSum)->position, F(kSum)->offset);
  EXPECT_EQ(fs.keyFilters, 2u);
  EXPECT_EQ(fs.plainFilters, 1u);
  EXPECT_EQ(fs.flowFieldFilters, 1u);
  EXPECT_EQ(fs.keyPattern, 1u);

  // Another key fits them again: the primary key (No., Line).
  rec_->key = 0;
  rec_->filters.toPrepare = 1;
  ASSERT_EQ(Prepare(), 0u);
  EXPECT_EQ(StoreOrder().front(), kLine);
  EXPECT_EQ(Entry(kLine)->position, 12);
  EXPECT_EQ(Entry(kName)->position, F(kName)->offset);
  EXPECT_EQ(fs.keyFilters, 1u);
  EXPECT_EQ(fs.plainFilters, 2u);
  EXPECT_EQ(fs.keyPattern, 0u);  // the pattern is on a plain field now
}

// The positions are those of the key images the table's segment lists
// gather: the key-bound search accepts a matching record's key and refuses
// one that differs in a filtered field.
TEST_F(FltUseTest, PreparedPositionsAgreeWithTheKeyImage) {
  ASSERT_EQ(Set(kKind, "1..5"), 0u);
  ASSERT_EQ(Set(kName, "ab*"), 0u);
  ASSERT_EQ(Set(kLine, "7"), 0u);
  ASSERT_EQ(Prepare(), 0u);
  const VArray* block = static_cast<const VArray*>(StoreBlock(rec_));
  const u32 n = rec_->filters.keyFilters;
  ASSERT_EQ(n, 3u);
  struct Case {
    std::vector<u8> record;
    u32 expected;
  };
  const Case cases[] = {
      {Record("A1", 3, "abc", 0, 7), DB_KEYBOUND_MATCH},
      {Record("ZZ", 5, "ab", 9, 7), DB_KEYBOUND_MATCH},
      {Record("A1", 3, "abc", 0, 8), DB_KEYBOUND_NONE},
      {Record("A1", 3, "xbc", 0, 7), DB_KEYBOUND_NONE},
      {Record("A1", 6, "abc", 0, 7), DB_KEYBOUND_NONE},
  };
  for (const Case& c : cases) {
    std::vector<u8> key = KeyImage(c.record);
    ASSERT_EQ(key.size(), 12u + 4 + 24 + 4);
    EXPECT_EQ(DB_FltKeyBound(DB_Collation, block, n, key, 0), c.expected);
    EXPECT_EQ(Matches(c.record), c.expected == DB_KEYBOUND_MATCH ? 1u : 0u);
  }
}

// The store is checked at preparation: 4000 bytes pass, 4004 raise, and the
// error stays until the store is small enough again.
TEST_F(FltUseTest, StoreOverTheLimitRaisesAtEachPrepareUntilItShrinks) {
  // Fill groups of the Note field with long filters until little room is
  // left, then find a last filter that makes exactly 4000 bytes.
  const std::string big = std::string(60, 'a') + "|" + std::string(60, 'b');
  u16 group = 0;
  while (PackedSize() + 200 < DB_FLT_STORE_LIMIT) {
    DB_FltSetGroup(rec_, group++);
    ASSERT_EQ(Set(kNote, big.c_str()), 0u);
  }
  DB_FltSetGroup(rec_, group);
  u32 length = 1;
  for (; length < 200; ++length) {
    ASSERT_EQ(Set(kNote, std::string(length, 'x').c_str()), 0u);
    if (PackedSize() >= DB_FLT_STORE_LIMIT) break;
  }
  ASSERT_EQ(PackedSize(), DB_FLT_STORE_LIMIT);
  ASSERT_EQ(Prepare(), 0u);

  ASSERT_EQ(Set(kNote, std::string(length + 4, 'x').c_str()), 0u);
  ASSERT_EQ(PackedSize(), DB_FLT_STORE_LIMIT + 4);
  const dbtest::Raised r = dbtest::raise([&] { DB_FltPrepare(rec_); });
  EXPECT_EQ(r.code, DB_ERR_FILTER_TOO_LONG);
  EXPECT_NE(r.text.find("4004"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("4000"), std::string::npos) << r.text;
  EXPECT_EQ(rec_->filters.toPrepare, 1u);
  EXPECT_EQ(Prepare(), DB_ERR_FILTER_TOO_LONG);  // the same error again

  EXPECT_EQ(DB_FltRemoveField(rec_, kNote, 0), 1u);
  EXPECT_EQ(Prepare(), 0u);
  EXPECT_EQ(rec_->filters.toPrepare, 0u);
}

// SETRANGE with values, never patterns: a "*" in a value is a character.
TEST_F(FltUseTest, SetRangeVariants) {
  const i32 five = 5, nine = 9;
  DB_FltSetRange(rec_, kQty, &five, &nine);
  EXPECT_EQ(Text(kQty), "5..9");
  DB_FltSetRange(rec_, kQty, &five, nullptr);
  EXPECT_EQ(Text(kQty), "5");
  DB_FltSetRange(rec_, kQty, nullptr, nullptr);
  EXPECT_EQ(DB_FltFind(rec_, kQty, nullptr, 0, 0), nullptr);
  EXPECT_EQ(StoreBlock(rec_), nullptr);  // the last filter took the store with it

  DB_FltSetRange(rec_, kName, "A*", nullptr);
  const FltEntry* e = Entry(kName);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->patterns, 0);
  EXPECT_EQ(e->equalities, 1);
  EXPECT_EQ(Matches(Record("1", 0, "A*", 0, 0)), 1u);
  EXPECT_EQ(Matches(Record("1", 0, "AB", 0, 0)), 0u);

  // A Text value for a Code field.
  DB_FltSetRangeTyped(rec_, kNo, TYP_TEXT, "ab", nullptr);
  EXPECT_EQ(Text(kNo), "AB");
  EXPECT_EQ(
      dbtest::raise([&] { DB_FltSetRangeTyped(rec_, kNo, TYP_INTEGER, &five, nullptr); }).code,
      DB_ERR_FILTER_ARG_TYPE);
}

// Key ranges take the key's extended list: the primary-key field the key
// lacks counts, and a longer request is refused before anything is set.
TEST_F(FltUseTest, SetKeyRangeUsesTheExtendedKeyAndChecksFirst) {
  ASSERT_EQ(Set(kName, "x"), 0u);
  ASSERT_EQ(Set(kLine, "1..3"), 0u);
  ASSERT_EQ(Set(kQty, "<>0"), 0u);
  const std::vector<u8> r = Record("A1", 5, "b*c", 0, 7);
  callbacks_ = 0;
  const dbtest::Raised tooMany = dbtest::raise([&] { DB_FltSetKeyRange(rec_, Buf(r), 5); });
  EXPECT_EQ(tooMany.code, DB_ERR_KEY_TOO_SHORT);
  EXPECT_NE(tooMany.text.find("fewer than 5 fields"), std::string::npos) << tooMany.text;
  EXPECT_EQ(callbacks_, 0);
  EXPECT_EQ(Text(kName), "x");

  DB_FltSetKeyRange(rec_, Buf(r), 2);
  EXPECT_EQ(Text(kNo), "A1");
  EXPECT_EQ(Text(kKind), "5");
  EXPECT_EQ(DB_FltFind(rec_, kName, nullptr, 0, 0), nullptr);  // further key fields lose theirs
  EXPECT_EQ(DB_FltFind(rec_, kLine, nullptr, 0, 0), nullptr);
  EXPECT_EQ(Text(kQty), "<>0");  // not a key field

  DB_FltSetKeyRange(rec_, Buf(r), 4);
  EXPECT_EQ(Entry(kName)->patterns, 0);  // "b*c" is a value
  EXPECT_EQ(Text(kLine), "7");
  EXPECT_EQ(Matches(r), 0u);  // Quantity 0 fails "<>0"
  DB_FltRemoveField(rec_, kQty, 0);
  EXPECT_EQ(Matches(r), 1u);
}

// GETRANGEMIN and GETRANGEMAX over the forms a filter can take.
TEST_F(FltUseTest, GetRangeBounds) {
  struct Case {
    const char* filter;
    ErrorCode minCode;
    i32 min;
    ErrorCode maxCode;
    i32 max;
  };
  const ErrorCode NR = DB_ERR_NOT_RANGE;
  const Case cases[] = {
      {"5..9", 0, 5, 0, 9},
      {"7", 0, 7, 0, 7},
      {"=7", 0, 7, 0, 7},
      {">=5&<=9", 0, 5, 0, 9},
      {"(5..9)", 0, 5, 0, 9},
      {"5..", 0, 5, DB_ERR_NO_UPPER_BOUND, 0},
      {"..9", DB_ERR_NO_LOWER_BOUND, 0, 0, 9},
      {"<>5", NR, 0, NR, 0},
      {"<9", NR, 0, NR, 0},
      {">5", NR, 0, NR, 0},
      {"5|7", NR, 0, NR, 0},
      {"5..9&6", NR, 0, NR, 0},  // a bound given twice
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Set(kQty, c.filter), 0u) << c.filter;
    i32 min = -1, max = -1;
    EXPECT_EQ(dbtest::raise([&] { DB_FltGetRange(rec_, kQty, &min, nullptr, 0); }).code, c.minCode)
        << c.filter;
    EXPECT_EQ(dbtest::raise([&] { DB_FltGetRange(rec_, kQty, nullptr, &max, 0); }).code, c.maxCode)
        << c.filter;
    if (!c.minCode) {
      EXPECT_EQ(min, c.min) << c.filter;
    }
    if (!c.maxCode) {
      EXPECT_EQ(max, c.max) << c.filter;
    }
  }
  i32 v = 0;
  EXPECT_EQ(dbtest::raise([&] { DB_FltGetRange(rec_, kKind, &v, nullptr, 0); }).code,
            DB_ERR_NO_FILTER);

  // Text bounds come back in memory form.
  ASSERT_EQ(Set(kName, "abc..m"), 0u);
  char lo[32] = {}, hi[32] = {};
  DB_FltGetRange(rec_, kName, lo, hi, 0);
  EXPECT_STREQ(lo, "abc");
  EXPECT_STREQ(hi, "m");

  // Over every group: group 0 gives the lower bound, group 1 the upper.
  ASSERT_EQ(Set(kQty, "5.."), 0u);
  DB_FltSetGroup(rec_, 1);
  ASSERT_EQ(Set(kQty, "..9"), 0u);
  i32 min = 0, max = 0;
  DB_FltGetRange(rec_, kQty, &min, &max, DB_FLT_ALL_GROUPS);
  EXPECT_EQ(min, 5);
  EXPECT_EQ(max, 9);
  EXPECT_EQ(dbtest::raise([&] { DB_FltGetRange(rec_, kQty, &min, nullptr, 0); }).code,
            DB_ERR_NO_LOWER_BOUND);
}

// Equality-only fields first in store order, the others after them in
// reverse store order; the capacity counts the terminating 0.
TEST_F(FltUseTest, ListFieldsPutsEqualityOnlyFieldsFirst) {
  ASSERT_EQ(Set(kNo, "=A"), 0u);
  ASSERT_EQ(Set(kKind, "1..5"), 0u);
  ASSERT_EQ(Set(kName, "abc"), 0u);
  ASSERT_EQ(Set(kQty, "<>3"), 0u);
  ASSERT_EQ(Set(kLine, "1|2"), 0u);
  u32 list[8];
  std::memset(list, 0xEE, sizeof list);
  u32 eq = 99;
  EXPECT_EQ(DB_FltListFields(rec_, list, 8, &eq), 5u);
  EXPECT_EQ(eq, 3u);
  EXPECT_EQ(std::vector<u32>(list, list + 6),
            (std::vector<u32>{kNo, kName, kLine, kQty, kKind, 0}));

  // Room for two: the first of each kind in store order.
  EXPECT_EQ(DB_FltListFields(rec_, list, 3, &eq), 2u);
  EXPECT_EQ(eq, 1u);
  EXPECT_EQ(std::vector<u32>(list, list + 3), (std::vector<u32>{kNo, kKind, 0}));
  EXPECT_EQ(DB_FltListFields(rec_, list, 1, &eq), 0u);
  EXPECT_EQ(list[0], 0u);
}

// The record test: every group must hold, FlowFilter filters never exclude,
// one field can be tested alone, and a FlowField filter calculates the
// FlowField (this one has no formula, so the test says so).
TEST_F(FltUseTest, RecordMatches) {
  EXPECT_EQ(Matches(Record("A", 1, "x", 0, 0)), 1u);  // no filters
  ASSERT_EQ(Set(kKind, "1..5"), 0u);
  ASSERT_EQ(Set(kName, "@AB*"), 0u);
  ASSERT_EQ(Set(kDateF, "99"), 0u);
  DB_FltSetGroup(rec_, 1);
  ASSERT_EQ(Set(kKind, "<>3"), 0u);
  struct Case {
    i32 kind;
    const char* name;
    u32 all, kindOnly;
  };
  const Case cases[] = {
      {2, "abc", 1, 1}, {3, "abc", 0, 0}, {6, "abc", 0, 0}, {2, "xab", 0, 1}, {2, "AB", 1, 1},
  };
  for (const Case& c : cases) {
    const std::vector<u8> r = Record("A", c.kind, c.name, 0, 0);
    EXPECT_EQ(Matches(r), c.all) << c.kind << c.name;
    EXPECT_EQ(Matches(r, kKind), c.kindOnly) << c.kind << c.name;
    EXPECT_EQ(Matches(r, kDateF), 1u);
    EXPECT_EQ(Matches(r, kQty), 1u);  // no filter on it
  }
  ASSERT_EQ(Set(kSum, "5"), 0u);
  EXPECT_EQ(dbtest::raise([&] { Matches(Record("A", 2, "abc", 0, 0)); }).code,
            DB_ERR_NO_CALCFORMULA);
  EXPECT_EQ(Matches(Record("A", 2, "abc", 0, 0), kKind), 1u);
}

TEST_F(FltUseTest, SingleValues) {
  struct Case {
    const char* filter;
    u32 single;
  };
  const Case cases[] = {{"5", 1}, {"=5", 1}, {"5|6", 0}, {"<>5", 0}, {"5..5", 0}, {"5&5", 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(Set(kQty, c.filter), 0u);
    i32 v = -1;
    EXPECT_EQ(DB_FltFieldSingleValue(rec_, kQty, &v, 0), c.single) << c.filter;
    if (c.single) {
      EXPECT_EQ(v, 5) << c.filter;
    }
  }
  EXPECT_EQ(DB_FltFieldSingleValue(rec_, kKind, nullptr, 0), 0u);
  ASSERT_EQ(Set(kName, "Abc"), 0u);
  char name[32] = {};
  EXPECT_EQ(DB_FltFieldSingleValue(rec_, kName, name, 0), 1u);
  EXPECT_STREQ(name, "Abc");

  // Groups: the current group's filter alone, or the totals of all groups.
  ASSERT_EQ(Set(kQty, "7"), 0u);
  DB_FltSetGroup(rec_, 1);
  EXPECT_EQ(DB_FltFieldSingleValue(rec_, kQty, nullptr, 0), 0u);  // nothing in group 1
  i32 v = 0;
  EXPECT_EQ(DB_FltFieldSingleValue(rec_, kQty, &v, DB_FLT_ALL_GROUPS), 1u);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(Set(kQty, "7"), 0u);
  EXPECT_EQ(DB_FltFieldSingleValue(rec_, kQty, nullptr, 0), 1u);
  EXPECT_EQ(DB_FltFieldSingleValue(rec_, kQty, nullptr, DB_FLT_ALL_GROUPS), 0u);
}

// A stored filter whose value is larger than its field (a damaged one: its
// header claims 4 bytes, its token holds 40) gives no value: a single value
// is refused and a range bound raises, and nothing past the field is written.
TEST_F(FltUseTest, ValuesLargerThanTheFieldAreNotCopiedOut) {
  std::vector<u8> filter(56, 0);
  filter[0] = DB_FLT_TAG;
  filter[2] = static_cast<u8>(filter.size() - 4);
  filter[DB_FLT_TYPE] = static_cast<u8>(TYP_INTEGER);
  filter[DB_FLT_TYPE + 1] = static_cast<u8>(TYP_INTEGER >> 8);
  filter[DB_FLT_LARGEST] = 4;
  filter[DB_FLT_COMPARISONS] = 1;
  filter[DB_FLT_EQUALITIES] = 1;
  filter[DB_FLT_HEADER] = DB_FLT_EQ | DB_FLT_IMPLIED;
  filter[DB_FLT_HEADER + 1] = 40;
  std::memset(filter.data() + DB_FLT_HEADER + 2, 0x41, 40);
  ASSERT_EQ(dbtest::raise([&] { DB_FltSetCompiled(rec_, F(kQty), filter.data(), 0); }).code, 0u);

  struct {
    i32 value = -1;
    u8 after[60];
  } out;
  std::memset(out.after, 0xEE, sizeof out.after);
  const auto untouched = [&] {
    return out.value == -1 &&
           std::all_of(std::begin(out.after), std::end(out.after), [](u8 b) { return b == 0xEE; });
  };
  EXPECT_EQ(DB_FltFieldSingleValue(rec_, kQty, &out.value, 0), 0u);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(dbtest::raise([&] { DB_FltGetRange(rec_, kQty, nullptr, &out.value, 0); }).code,
            DB_ERR_FILTER_DAMAGED);
  EXPECT_EQ(dbtest::raise([&] { DB_FltGetRange(rec_, kQty, &out.value, nullptr, 0); }).code,
            DB_ERR_FILTER_DAMAGED);
  EXPECT_TRUE(untouched());
}

TEST_F(FltUseTest, FiltersAsText) {
  ASSERT_EQ(Set(kName, "ab*"), 0u);
  ASSERT_EQ(Set(kKind, "1..5"), 0u);
  char t[200];
  EXPECT_EQ(DB_FltToText(rec_, t, sizeof t), 21u);
  EXPECT_STREQ(t, "Kind: 1..5, Name: ab*");  // prepared: key order
  rec_->markedOnly = 1;
  DB_FltToText(rec_, t, sizeof t);
  EXPECT_STREQ(t, "Marked only: Yes, Kind: 1..5, Name: ab*");
  EXPECT_EQ(DB_FltToText(rec_, t, 8), 7u);
  EXPECT_STREQ(t, "Marked ");
  DB_FltResetAll(rec_);
  DB_FltToText(rec_, t, sizeof t);
  EXPECT_STREQ(t, "Marked only: Yes");
  rec_->markedOnly = 0;
  EXPECT_EQ(DB_FltToText(rec_, t, sizeof t), 0u);
  EXPECT_STREQ(t, "");
}

TEST_F(FltUseTest, CopyEverything) {
  ASSERT_EQ(Set(kName, "ab*"), 0u);
  DB_FltSetGroup(rec_, 1);
  ASSERT_EQ(Set(kKind, "1..5"), 0u);
  ASSERT_EQ(Prepare(), 0u);
  Rec* to = NewRec(td_);
  ASSERT_EQ(Set(kQty, "9", to), 0u);
  to->key = 0;
  callbacks_ = 0;
  const u32 before = to->changeCount;
  DB_FltCopy(to, rec_, DB_FLT_ALL_GROUPS);
  EXPECT_EQ(callbacks_, 2);  // cleared, then copied
  EXPECT_EQ(to->changeCount, before + 1);
  EXPECT_EQ(to->filters.group, 1u);
  EXPECT_EQ(to->filters.toPrepare, 1u);  // its key differs
  EXPECT_EQ(to->filters.keyFilters, rec_->filters.keyFilters);
  EXPECT_NE(StoreBlock(to), StoreBlock(rec_));
  EXPECT_EQ(DB_FltFind(to, kQty, nullptr, DB_FLT_ALL_GROUPS, 0), nullptr);
  EXPECT_EQ(Text(kKind, to), "1..5");
  // Each has its own store now.
  ASSERT_EQ(Set(kKind, "3"), 0u);
  EXPECT_EQ(Text(kKind, to), "1..5");
  DB_FltResetAll(rec_);
  DB_FltSetGroup(to, 0);
  EXPECT_EQ(Text(kName, to), "ab*");

  // A source without filters clears the target.
  DB_FltCopy(to, rec_, DB_FLT_ALL_GROUPS);
  EXPECT_EQ(DB_FltAny(to), 0u);
  EXPECT_EQ(StoreBlock(to), nullptr);

  TD* other = Build(50301);
  Rec* elsewhere = NewRec(other);
  EXPECT_EQ(dbtest::raise([&] { DB_FltCopy(elsewhere, rec_, DB_FLT_ALL_GROUPS); }).code,
            DB_ERR_OTHER_TABLE);
}

TEST_F(FltUseTest, CopyTheCurrentGroupAndSingleFields) {
  ASSERT_EQ(Set(kName, "ab*"), 0u);
  ASSERT_EQ(Set(kQty, "<>3"), 0u);
  Rec* to = NewRec(td_);
  ASSERT_EQ(Set(kKind, "1", to), 0u);  // group 0: replaced
  DB_FltSetGroup(to, 1);
  ASSERT_EQ(Set(kLine, "2", to), 0u);  // group 1: kept
  DB_FltSetGroup(to, 0);
  DB_FltCopy(to, rec_, 0);
  EXPECT_EQ(Text(kName, to), "ab*");
  EXPECT_EQ(Text(kQty, to), "<>3");
  EXPECT_EQ(DB_FltFind(to, kKind, nullptr, 0, 0), nullptr);
  EXPECT_NE(DB_FltFind(to, kLine, nullptr, DB_FLT_ALL_GROUPS, 0), nullptr);
  EXPECT_EQ(Matches(Record("A", 0, "abX", 4, 0)), 1u);

  // A handle copied onto itself keeps its filters.
  DB_FltCopy(rec_, rec_, 0);
  EXPECT_EQ(Text(kName), "ab*");

  // One field to another of the same type; none there removes the target's.
  DB_FltCopyField(to, rec_, kLine, kQty);
  EXPECT_EQ(Text(kLine, to), "<>3");
  DB_FltCopyField(to, rec_, kLine, kKind);
  EXPECT_EQ(DB_FltFind(to, kLine, nullptr, 0, 0), nullptr);
  EXPECT_EQ(dbtest::raise([&] { DB_FltCopyField(to, rec_, kKind, kName); }).code,
            DB_ERR_FIELD_COPY);
  EXPECT_EQ(dbtest::raise([&] { DB_FltCopyField(to, rec_, 77, kName); }).code, DB_ERR_NO_FIELD);
}

}  // namespace
