// Keys and views of a table handle: key selection (first match, best key,
// the reduced list), key questions, per-key requests, GETVIEW and SETVIEW;
// INIT, CLEAR and the key choice by the cost of the filters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/db_services.h"
#include "db/flt.h"
#include "db/flt_store.h"
#include "db/rec_key.h"
#include "db/recbuf.h"
#include "db/td_template.h"
#include "db_fixture.h"
#include "rt/byteorder.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "types/dt.h"
#include "types/typ_ref.h"

using namespace rt;

namespace {

std::string list(const u32* fields) {
  if (!fields) return "-";
  std::string s;
  for (u32 i = 0; fields[i]; i++) s += (i ? "," : "") + std::to_string(fields[i]);
  return s;
}

// A fake class that counts locks and records key requests.
struct FakeTable {
  TableObj head;
  int locks = 0;
  std::vector<u32> requests;
};
FakeTable* fakeOf(TableObj* t) { return reinterpret_cast<FakeTable*>(t); }
const TableOps kOps = [] {
  TableOps ops{};
  ops.LockTable = [](TableObj* t, u32 mode) {
    EXPECT_EQ(mode, 0u);
    fakeOf(t)->locks++;
  };
  ops.KeyRequest = [](TableObj* t, u32 key) { fakeOf(t)->requests.push_back(key); };
  return ops;
}();

class RecKeyTest : public dbtest::DbTest {
 protected:
  void TearDown() override {
    for (Rec* r : recs_) {
      DB_FltResetAll(r);
      MEM_Free(r);
    }
    for (TD* t : tds_) MEM_Free(t);
    DbTest::TearDown();
  }
  // Compiles the template that `build` fills (fields added by it).
  template <class F>
  TD* Compile(i32 table, F&& build) {
    TD* tpl = DB_NewTDTemplate(table, "T");
    build(tpl);
    TD* td = DB_TDFromTemplate(tpl, nullptr);
    MEM_Free(tpl);
    tds_.push_back(td);
    return td;
  }
  Rec* NewRec(const TD* td) {
    Rec* r = static_cast<Rec*>(MEM_AllocZero(sizeof(Rec)));
    r->td = td;
    r->ops = &kOps;
    r->table = &fake_.head;
    r->callback = [](Rec*, u32 kind, uptr arg) {
      reinterpret_cast<std::vector<u32>*>(arg)->push_back(kind);
    };
    r->callbackArg = reinterpret_cast<uptr>(&kinds_);
    recs_.push_back(r);
    return r;
  }
  static void DisableKey(TD* tpl, u32 key) {
    const u32 no = 0;
    DB_TDSetKeyProp(tpl, key, DB_PROP_KEYENABLED, &no, 4);
  }
  // The keys table: A 1, B 2, C 3 (Code), D 4, E 5 (disabled), S 6 (Decimal).
  // Keys (extended lists): 0 {1}; 1 {2,3,1}; 2 {2,1} SumIndex 6; 3 {3,2,1};
  // 4 {4,1} disabled; 5 {4,2,1}; 6 {3,4,1}.
  TD* KeysTable() {
    return Compile(50100, [](TD* t) {
      DB_TDAddField(t, 1, TYP_INTEGER, 4, "A");
      DB_TDAddField(t, 2, TYP_INTEGER, 4, "B");
      DB_TDAddField(t, 3, TYP_CODE, 22, "C");
      DB_TDAddField(t, 4, TYP_INTEGER, 4, "D");
      DB_TDAddField(t, 5, TYP_INTEGER, 4, "E");
      DB_TDSetFieldProp(t, 5, DB_PROP_ENABLED, 0);
      DB_TDAddField(t, 6, TYP_DECIMAL, 12, "S");
      DB_TDAddKey(t, {1});
      DB_TDAddKey(t, {2, 3});
      DB_TDAddKey(t, {2}, {6});
      DB_TDAddKey(t, {3, 2});
      DB_TDAddKey(t, {4});
      DisableKey(t, 4);
      DB_TDAddKey(t, {4, 2});
      DB_TDAddKey(t, {3, 4});
    });
  }
  std::string FilterText(const Rec* r, u32 field) {
    char t[200] = {};
    DB_FltToTextRec(r, field, t, sizeof t, 0);
    return t;
  }

  FakeTable fake_{{&kOps}, 0, {}};
  std::vector<u32> kinds_;
  std::vector<Rec*> recs_;
  std::vector<TD*> tds_;
};

TEST_F(RecKeyTest, FindKeyTakesTheFirstMatchOrTheBestKey) {
  Rec* r = NewRec(KeysTable());
  struct Case {
    std::vector<u32> fields;
    u32 flags;
    i64 first, best;  // -1: no key
  } cases[] = {
      {{}, 0, 0, 0},
      {{1}, 0, 0, 0},
      {{2}, 0, 1, 2},     // key 1 begins with 2, key 2 has fewer extra fields
      {{2, 1}, 0, 2, 2},  // key 2's list exactly
      {{2, 3}, 0, 1, 1},  //
      {{3}, 0, 3, 3},     // keys 3 and 6 tie: the lower index
      {{4}, 0, 5, 5},     // key 4 is disabled
      // A disabled key has no extended list in a compiled TD, so even with
      // disabled keys considered it matches nothing.
      {{4}, DB_KEY_ANY_STATE, 5, 5},
      {{5, 2}, 0, 1, 2},     // the disabled field is dropped
      {{2, 5, 3}, 0, 1, 1},  //
      {{3, 4}, 0, 6, 6},     //
      {{4, 3}, 0, -1, -1},   //
      {{1, 2}, 0, -1, -1},   // key 0's extended list is {1} only
  };
  for (const Case& c : cases) {
    std::vector<u32> f = c.fields;
    f.push_back(0);
    for (int best = 0; best < 2; best++) {
      u32 key = 99;
      DB_Catch({DB_ERR_NO_KEY});
      const ErrorCode rc = best ? DB_RecFindKeyBest(r, f.data(), &key, c.flags)
                                : DB_RecFindKey(r, f.data(), &key, c.flags);
      const i64 want = best ? c.best : c.first;
      if (want < 0) {
        EXPECT_EQ(rc, DB_ERR_NO_KEY) << list(f.data());
        EXPECT_EQ(key, 99u);
      } else {
        EXPECT_EQ(rc, 0u) << list(f.data());
        EXPECT_EQ(key, static_cast<u32>(want)) << list(f.data()) << " best " << best;
      }
    }
  }
  EXPECT_EQ(DB_RecHasKey(r, std::vector<u32>{2, 3, 0}.data()), 1u);
  EXPECT_EQ(DB_RecHasKey(r, std::vector<u32>{4, 3, 0}.data()), 0u);
}

TEST_F(RecKeyTest, FindKeyFailuresRaiseWithTheirArguments) {
  Rec* r = NewRec(KeysTable());
  u32 key = 0;
  dbtest::Raised e = dbtest::raise([&] {
    const u32 f[] = {4, 5, 3, 0};
    DB_RecFindKey(r, f, &key, 0);
  });
  EXPECT_EQ(e.code, DB_ERR_NO_KEY);
  // The reduced list is named: the disabled field 5 is not in it.
  EXPECT_EQ(e.text, "The key key4,3 does not exist in table type4883.") << e.text;
  // A number the table lacks is named, caught list or not.
  DB_Catch({DB_ERR_NO_KEY});
  e = dbtest::raise([&] {
    const u32 f[] = {77, 0};
    DB_RecFindKey(r, f, &key, 0);
  });
  EXPECT_EQ(e.code, DB_ERR_NO_FIELD);
  EXPECT_NE(e.text.find("fref77"), std::string::npos) << e.text;
  // More than 20 enabled fields can match no key.
  std::vector<u32> many(21, 1);
  many.push_back(0);
  DB_Catch({DB_ERR_NO_KEY});
  EXPECT_EQ(DB_RecFindKey(r, many.data(), &key, 0), DB_ERR_NO_KEY);
}

TEST_F(RecKeyTest, SetCurrentKeyChangesAndNotifiesOnlyOnAChange) {
  Rec* r = NewRec(KeysTable());
  EXPECT_EQ(DB_RecSetCurrentKey(r, {2}), 0u);
  EXPECT_EQ(r->key, 1u);
  EXPECT_EQ(r->changeCount, 1u);
  EXPECT_EQ(r->filters.toPrepare, 1u);
  EXPECT_EQ(kinds_, std::vector<u32>{DB_CHANGE_KEY});
  // The same key again: nothing.
  r->filters.toPrepare = 0;
  EXPECT_EQ(DB_RecSetCurrentKey(r, {2, 3}), 0u);
  EXPECT_EQ(r->changeCount, 1u);
  EXPECT_EQ(r->filters.toPrepare, 0u);
  EXPECT_EQ(kinds_.size(), 1u);
  EXPECT_EQ(DB_RecSetCurrentKeyBest(r, {2}), 0u);
  EXPECT_EQ(r->key, 2u);
  // A disabled field with enabled ones, then no fields at all.
  EXPECT_EQ(DB_RecSetCurrentKey(r, {5, 3, 2}), 0u);
  EXPECT_EQ(r->key, 3u);
  EXPECT_EQ(DB_RecSetCurrentKey(r, {}), 0u);
  EXPECT_EQ(r->key, 0u);
  // A caught failure keeps the key; an uncaught one raises.
  DB_RecSetKeyIndex(r, 6);
  DB_Catch({DB_ERR_NO_KEY});
  EXPECT_EQ(DB_RecSetCurrentKey(r, {4, 3}), DB_ERR_NO_KEY);
  EXPECT_EQ(r->key, 6u);
  EXPECT_EQ(dbtest::raise([&] { DB_RecSetCurrentKey(r, {4, 3}); }).code, DB_ERR_NO_KEY);
  // By index: a disabled key or one the table lacks.
  for (u32 k : {4u, 7u, 1000u}) {
    dbtest::Raised e = dbtest::raise([&] { DB_RecSetKeyIndex(r, k); });
    EXPECT_EQ(e.code, DB_ERR_NO_KEY);
    EXPECT_NE(e.text.find(std::to_string(k)), std::string::npos) << e.text;
  }
  EXPECT_EQ(r->key, 6u);
  const std::vector<u32> kindsBefore = kinds_;
  DB_RecSetDescending(r, 5);
  DB_RecSetDescending(r, 1);
  EXPECT_EQ(r->descending, 1u);
  DB_RecSetDescending(r, 0);
  EXPECT_EQ(kinds_.size(), kindsBefore.size() + 2);
  EXPECT_EQ(kinds_.back(), DB_CHANGE_ORDER);
  EXPECT_EQ(DB_RecDescending(r), 0u);
}

TEST_F(RecKeyTest, KeyQuestions) {
  TD* td = KeysTable();
  Rec* r = NewRec(td);
  EXPECT_EQ(DB_RecKeyCount(r, 0), 6u);
  EXPECT_EQ(DB_RecKeyCount(r, DB_KEY_ANY_STATE), 7u);
  EXPECT_EQ(DB_RecNextKey(r, 3, 0), 5u);
  EXPECT_EQ(DB_RecNextKey(r, 3, DB_KEY_ANY_STATE), 4u);
  EXPECT_EQ(DB_RecNextKey(r, 6, 0), 0u);  // the last key
  EXPECT_EQ(DB_RecNextKey(r, -1, 0), 0u);
  EXPECT_EQ(DB_RecNextKey(r, 50, 0), 0u);
  EXPECT_EQ(list(DB_RecKeyFields(r, 1)), "2,3");
  EXPECT_EQ(DB_RecKeyFieldCount(r, 1), 2u);
  EXPECT_EQ(DB_RecKeyFieldCount(r, 9), 0u);
  EXPECT_EQ(list(DB_RecKeyFields(r, 9)), "-");
  EXPECT_EQ(DB_RecKeyHasField(r, 3, 2), 1u);
  EXPECT_EQ(DB_RecKeyHasField(r, 3, 1), 0u);  // only in the extended list
  EXPECT_EQ(list(DB_RecSumIndexFields(r, 2)), "6");
  EXPECT_EQ(DB_RecSumIndexCount(r, 2), 1u);
  EXPECT_EQ(list(DB_RecSumIndexFields(r, 1)), "-");
  EXPECT_EQ(list(DB_RecSumIndexFor(r, {2})), "-");  // key 1
  EXPECT_EQ(list(DB_RecSumIndexForBest(r, {2})), "6");
  EXPECT_EQ(list(DB_RecNextKeyFields(r, {})), "1");
  EXPECT_EQ(list(DB_RecNextKeyFields(r, {2})), "2");        // after key 1
  EXPECT_EQ(list(DB_RecNextKeyFieldsBest(r, {2})), "3,2");  // after key 2
  EXPECT_EQ(list(DB_RecNextKeyFields(r, {3, 4})), "-");     // key 6 is the last
  EXPECT_EQ(r->key, 0u);
  // The caller's catch list does not reach the lookups: a missing key raises.
  DB_Catch({DB_ERR_NO_KEY});
  EXPECT_EQ(dbtest::raise([&] { DB_RecNextKeyFields(r, {4, 3}); }).code, DB_ERR_NO_KEY);
  EXPECT_EQ(DB_RecIsKeyPartField(r, DB_TDField(td, 1, 0)), 1u);
  EXPECT_EQ(DB_RecIsKeyPartField(r, DB_TDField(td, 2, 0)), 0u);
  EXPECT_EQ(DB_RecKeyPartSize(r), 4u);
}

TEST_F(RecKeyTest, KeyRequestsLockFirstAndSkipDisabledKeys) {
  Rec* r = NewRec(KeysTable());
  DB_RecKeyRequestAll(r);
  EXPECT_EQ(fake_.locks, 7);
  EXPECT_EQ(fake_.requests, (std::vector<u32>{0, 1, 2, 3, 5, 6}));
  DB_RecKeyRequest(r, 4);
  EXPECT_EQ(fake_.locks, 8);
  EXPECT_EQ(fake_.requests.size(), 6u);
  TableOps noLock{};
  r->ops = &noLock;
  EXPECT_EQ(dbtest::raise([&] { DB_RecKeyRequest(r, 1); }).code, DB_ERR_NOT_SUPPORTED);
}

TEST_F(RecKeyTest, ViewsRoundTrip) {
  TD* td = KeysTable();
  Rec* a = NewRec(td);
  Rec* b = NewRec(td);
  u8 view[600];
  // Ascending, no filters: the key entry and the terminator.
  DB_RecSetKeyIndex(a, 3);
  u8* end = DB_RecGetView(a, view, sizeof view);
  EXPECT_EQ(end, view + 4 + 12);
  EXPECT_EQ(TAG_Id(view), DB_PROP_VIEWKEY);
  EXPECT_EQ(RT_LoadLE32(end), 0u);
  DB_RecSetView(b, view);
  EXPECT_EQ(b->key, 3u);
  EXPECT_EQ(b->descending, 0u);
  // Descending with filters.
  DB_RecSetDescending(a, 1);
  DB_FltSet(a, 2, "1..5|9");
  DB_FltSet(a, 3, "AB*");
  end = DB_RecGetView(a, view, sizeof view);
  EXPECT_NE(TAG_Find(view, DB_PROP_VIEWDESCENDING), nullptr);
  ASSERT_NE(TAG_Find(view, DB_PROP_VIEWFILTERS), nullptr);
  EXPECT_EQ(end, view + TAG_Size(view) - 4);
  DB_RecSetKeyIndex(b, 0);
  DB_RecSetView(b, view);
  EXPECT_EQ(b->key, 3u);
  EXPECT_EQ(b->descending, 1u);
  EXPECT_EQ(FilterText(b, 2), "1..5|9");
  EXPECT_EQ(FilterText(b, 3), "AB*");
  // Filters of another group are not part of the view.
  DB_FltSetGroup(a, 2);
  end = DB_RecGetView(a, view, sizeof view);
  EXPECT_EQ(TAG_Find(view, DB_PROP_VIEWFILTERS), nullptr);
  EXPECT_EQ(end, view + 4 + 12 + 8);
  // Short buffers.
  DB_FltSetGroup(a, 0);
  EXPECT_EQ(rttest::raisedBy([&] { DB_RecGetView(a, view, 12); }), TAG_ERR_BUFFER);
  EXPECT_EQ(rttest::raisedBy([&] { DB_RecGetView(a, view, 4 + 16 + 8 + 20); }),
            DB_ERR_FILTER_BUFFER);
}

TEST_F(RecKeyTest, SetViewStopsAtAForeignTagAndSkipsACaughtMissingKey) {
  Rec* b = NewRec(KeysTable());
  // A foreign entry between the key and the order ends the walk.
  u8 list[64] = {};
  u8* p = list;
  auto put = [&](u16 tag, const void* data, u16 n) {
    RT_StoreLE16(p, tag);
    RT_StoreLE16(p + 2, n);
    std::memcpy(p + 4, data, n);
    p += 4 + n;
  };
  const u32 key[] = {2, 3, 0};
  const u32 one = 1;
  put(DB_PROP_VIEWKEY, key, 12);
  put(0x1350, &one, 4);
  put(DB_PROP_VIEWDESCENDING, &one, 4);
  DB_RecSetView(b, list);
  EXPECT_EQ(b->key, 1u);
  EXPECT_EQ(b->descending, 0u);
  // A key no key matches: raised, or passed over when caught.
  p = list;
  const u32 none[] = {4, 3, 0};
  put(DB_PROP_VIEWKEY, none, 12);
  put(DB_PROP_VIEWDESCENDING, &one, 4);
  std::memset(p, 0, 4);
  EXPECT_EQ(dbtest::raise([&] { DB_RecSetView(b, list); }).code, DB_ERR_NO_KEY);
  DB_Catch({DB_ERR_NO_KEY});
  DB_RecSetView(b, list);
  EXPECT_EQ(b->key, 1u);
  EXPECT_EQ(b->descending, 1u);
}

TEST_F(RecKeyTest, SetViewRefusesDamagedFiltersBeforeSettingAny) {
  TD* td = KeysTable();
  Rec* a = NewRec(td);
  Rec* b = NewRec(td);
  DB_FltSet(a, 2, "7");
  DB_FltSet(a, 4, "1..2");
  u8 view[600] = {};
  DB_RecGetView(a, view, sizeof view);
  u8* filters = TAG_EntryData(TAG_Find(view, DB_PROP_VIEWFILTERS));
  // The second item's compiled filter loses its terminating token.
  u8* second = TAG_Next(filters);
  u8* compiled = TAG_EntryData(second) + 8;
  const u32 size = DB_FltSize(compiled);
  std::memset(compiled + DB_FLT_HEADER, DB_FLT_EQ, size - DB_FLT_HEADER);
  EXPECT_EQ(dbtest::raise([&] { DB_RecSetView(b, view); }).code, DB_ERR_FILTER_DAMAGED);
  EXPECT_EQ(DB_FltAny(b), 0u);
  // A field the table lacks.
  DB_RecGetView(a, view, sizeof view);
  filters = TAG_EntryData(TAG_Find(view, DB_PROP_VIEWFILTERS));
  RT_StoreLE32(TAG_EntryData(filters) + 4, 77);
  EXPECT_EQ(dbtest::raise([&] { DB_RecSetView(b, view); }).code, DB_ERR_NO_FIELD);
  EXPECT_EQ(DB_FltAny(b), 0u);
  // The second filter made for another type, or claiming a value larger
  // than its field: well formed, but not a filter of that field.
  for (int damage = 0; damage < 2; damage++) {
    DB_RecGetView(a, view, sizeof view);
    filters = TAG_EntryData(TAG_Find(view, DB_PROP_VIEWFILTERS));
    compiled = TAG_EntryData(TAG_Next(filters)) + 8;
    if (damage == 0)
      RT_StoreLE16(compiled + DB_FLT_TYPE, TYP_TEXT);
    else
      compiled[DB_FLT_LARGEST] = 200;
    EXPECT_EQ(dbtest::raise([&] { DB_RecSetView(b, view); }).code, DB_ERR_FILTER_DAMAGED) << damage;
    EXPECT_EQ(DB_FltAny(b), 0u) << damage;
  }
}

// ---- INIT, CLEAR and the key choice ------------------------------------------------------

// Filters per field ("" none), the keys' field lists (-1: the key disabled
// after it), the chosen key.
struct CostCase {
  const char* what;
  std::vector<const char*> filters;  // fields 1..4
  std::vector<std::vector<u32>> keys;
  u32 chosen;
};

TEST_F(RecKeyTest, BestKeyFollowsTheCostOfTheFilters) {
  const CostCase cases[] = {
      {"equality on A, range on B: (A,B) costs 0", {"3", "1..5", "", ""}, {{4}, {2, 1}, {1, 2}}, 2},
      {"(A,B) first is taken at once", {"3", "1..5", "", ""}, {{4}, {1, 2}, {2, 1}}, 1},
      {"(B,A) costs 1, below a key without the fields", {"3", "1..5", "", ""}, {{4}, {2, 1}}, 1},
      {"unfiltered lead costs 8, a key costing 4 wins",
       {"3", "4", "", ""},
       {{4}, {3, 1, 2}, {1, 3, 2}},
       2},
      {"cost 8 against cost 8: the earlier stays",
       {"3", "4", "", ""},
       {{4}, {3, 1, 2}, {1, 3, 4, 2}},
       1},
      {"alternatives of equalities are equality-only",
       {"3|5", "1..5", "", ""},
       {{4}, {2, 1}, {1, 2}},
       2},
      {"a range before an equality: (B,A) costs 0, (A,B) 1",
       {"3|5..7", "4", "", ""},
       {{4}, {1, 2}, {2, 1}},
       2},
      // The extended lists end with the primary key's D: (A,D) costs
      // 2 x 1 for D and 6 x 1 for the unmet range.
      {"(A) costs 8, (C,A,B) 6", {"3", "1..5", "", ""}, {{4}, {1}, {3, 1, 2}}, 2},
      {"(A) costs 8, (C,B,A) 7", {"3", "1..5", "", ""}, {{4}, {1}, {3, 2, 1}}, 2},
      {"no filters: the primary key", {"", "", "", ""}, {{4}, {1}}, 0},
      {"disabled keys are not offered", {"3", "", "", ""}, {{4}, {1}, {2}}, 0},
  };
  for (const CostCase& c : cases) {
    TD* td = Compile(50200, [&](TD* t) {
      const char* names[] = {"", "A", "B", "C", "D"};
      for (u32 f = 1; f <= 4; f++) DB_TDAddField(t, f, TYP_INTEGER, 4, names[f]);
      for (u32 k = 0; k < c.keys.size(); k++) {
        std::vector<u32> l = c.keys[k];
        l.push_back(0);
        DB_TDAddKeyLists(t, l.data(), nullptr);
      }
      if (std::string(c.what).find("disabled") != std::string::npos) DisableKey(t, 1);
    });
    Rec* r = NewRec(td);
    for (u32 f = 1; f <= 4; f++)
      if (*c.filters[f - 1]) DB_FltSet(r, f, c.filters[f - 1]);
    EXPECT_EQ(DB_RecBestKey(r), c.chosen) << c.what;
    kinds_.clear();
    DB_RecChooseKey(r);
    EXPECT_EQ(r->key, c.chosen) << c.what;
    EXPECT_EQ(kinds_.size(), c.chosen ? 1u : 0u) << c.what;
    // Marked-only reads the primary key.
    r->markedOnly = 1;
    EXPECT_EQ(DB_RecBestKey(r), 0u) << c.what;
  }
  TD* single = Compile(50201, [](TD* t) {
    DB_TDAddField(t, 1, TYP_INTEGER, 4, "F");
    DB_TDAddField(t, 2, TYP_INTEGER, 4, "G");
    DB_TDAddKey(t, {1});
  });
  Rec* r = NewRec(single);
  DB_FltSet(r, 2, "1");
  EXPECT_EQ(DB_RecBestKey(r), 0u);
}

class RecInitTest : public RecKeyTest {
 protected:
  // Key (1 Integer, 2 Code 10), then 3 Text 30 with the initial value "New",
  // 4 Integer, 5 BLOB, 6 a Decimal FlowField.
  TD* InitTable(i32 table = 50300) {
    return Compile(table, [](TD* t) {
      DB_TDAddField(t, 1, TYP_INTEGER, 4, "A");
      DB_TDAddField(t, 2, TYP_CODE, 12, "C");
      DB_TDAddField(t, 3, TYP_TEXT, 31, "N");
      DB_TDAddField(t, 4, TYP_INTEGER, 4, "Q");
      DB_TDAddField(t, 5, TYP_VALUEREF, 8, "Blob");
      DB_TDAddField(t, 6, TYP_DECIMAL, 12, "Sum");
      DB_TDSetFieldProp(t, 6, DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD);
      u8 init[8] = {0, 0, 4, 0, 'N', 'e', 'w', 0};
      RT_StoreLE16(init, TYP_TEXT);
      u32 index;
      DB_TDTemplateField(t, 3, &index);
      DA_SetTag(DB_TDFieldArrayDesc(t), index, DB_PROP_INITVALUE, init, sizeof init);
      DB_TDAddKey(t, {1, 2});
    });
  }
  // A buffer with every record byte and the read stamp `fill`, waiting in
  // the list of anchor_.
  RecBuf* NewBuf(const TD* td, u8 fill) {
    RecBuf* b = DB_RecBufNew(td);
    std::memset(b, fill, static_cast<size_t>(td->recordSize) - DB_RECBUF_TRAILER);
    std::memset(&DB_RecBufTrailer(b, td)->readStamp, fill, 4);
    DB_RecBufWaitAfter(b, &anchor_);
    return b;
  }
  ListNode anchor_{nullptr, nullptr};
  static u8* At(RecBuf* b, const TD* td, u32 field) {
    return DB_RecBufData(b) + DB_TDField(td, field, 0)->offset;
  }
  static void GiveBlob(RecBuf* b, const TD* td) {
    void* data = MEM_Alloc(16);
    ValueRef ref{0, 0};
    TYP_RefAssign(&ref, data, b);
    std::memcpy(At(b, td, 5), &ref, sizeof ref);
  }
  static bool Zero(const u8* p, size_t n) {
    for (size_t i = 0; i < n; i++)
      if (p[i]) return false;
    return true;
  }
};

TEST_F(RecInitTest, InitClearsFromTheFirstFieldAndGivesInitialValues) {
  TD* td = InitTable();
  Rec* r = NewRec(td);
  const u32 pk = DB_RecKeyPartSize(r);
  for (u32 flags : {0u, DB_INIT_KEEP_KEY, DB_INIT_KEEP_TRAILER}) {
    RecBuf* b = NewBuf(td, 0xAB);
    std::memset(At(b, td, 5), 0, 8);
    const u32 ids = TYP_RefLiveIds();
    GiveBlob(b, td);
    DB_RecInit(r, b, flags);
    EXPECT_EQ(TYP_RefLiveIds(), ids) << flags;  // the owned BLOB data is freed
    const u8* d = DB_RecBufData(b);
    if (flags & DB_INIT_KEEP_KEY) {
      for (u32 i = 0; i < pk; i++) ASSERT_EQ(d[i], 0xAB) << i;
    } else {
      EXPECT_TRUE(Zero(d, pk));
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(At(b, td, 3)), "New");
    EXPECT_TRUE(Zero(At(b, td, 3) + 4, 28));
    // Everything after the text, the FlowField part included, is zero up to
    // the trailer's alignment padding.
    const u8* after = At(b, td, 4);
    EXPECT_TRUE(Zero(after, static_cast<size_t>(DB_TDFieldAt(td, td->enabledCount)->offset -
                                                DB_TDField(td, 4, 0)->offset)));
    const bool kept = flags & DB_INIT_KEEP_TRAILER;
    EXPECT_EQ(DB_RecBufTrailer(b, td)->readStamp, kept ? 0xABABABABu : 0u);
    EXPECT_EQ(DB_RecBufTrailer(b, td)->waiting, kept ? 1u : 0u);
    EXPECT_EQ(STR_ListIsEmpty(&anchor_), !kept);
    MEM_Free(b);
  }
}

TEST_F(RecInitTest, AnInitialValueFlagWithoutTheValueRaises) {
  TD* td = Compile(50301, [](TD* t) {
    DB_TDAddField(t, 1, TYP_INTEGER, 4, "A");
    DB_TDAddField(t, 2, TYP_INTEGER, 4, "B");
    const u32 v = 1;
    u32 index;
    DB_TDTemplateField(t, 2, &index);
    DA_SetTag(DB_TDFieldArrayDesc(t), index, DB_PROP_136C, &v, 4);
    DB_TDAddKey(t, {1});
  });
  Rec* r = NewRec(td);
  RecBuf* b = NewBuf(td, 0);
  dbtest::Raised e = dbtest::raise([&] { DB_RecInit(r, b, 0); });
  EXPECT_EQ(e.code, DB_ERR_NO_INIT_VALUE);
  MEM_Free(b);
}

TEST_F(RecInitTest, KeyFromFiltersTakesSingleValuesOnly) {
  TD* td = InitTable();
  struct Case {
    const char* a;  // filter on field 1
    const char* c;  // filter on field 2
    i32 wantA;
    const char* wantC;  // text of the Code field, "" empty
  } cases[] = {
      {"7", "X12", 7, "X12"}, {"1..5", "X|Y", 0, ""}, {"<>7", "X*", 0, ""},
      {"7|8", "", 0, ""},     {"", "AB", 0, "AB"},
  };
  for (const Case& c : cases) {
    Rec* r = NewRec(td);
    if (*c.a) DB_FltSet(r, 1, c.a);
    if (*c.c) DB_FltSet(r, 2, c.c);
    DB_FltSet(r, 4, "9");  // not a key field: stays empty
    RecBuf* b = NewBuf(td, 0x55);
    std::memset(At(b, td, 5), 0, 8);
    DB_RecInit(r, b, DB_INIT_KEY_FROM_FILTERS);
    EXPECT_EQ(RT_LoadLEI32(At(b, td, 1)), c.wantA) << c.a;
    EXPECT_STREQ(reinterpret_cast<const char*>(At(b, td, 2) + 1), c.wantC) << c.c;
    EXPECT_EQ(RT_LoadLE32(At(b, td, 4)), 0u);
    // With keep key the key stays as it was.
    DB_RecInit(r, b, DB_INIT_KEY_FROM_FILTERS | DB_INIT_KEEP_KEY);
    EXPECT_EQ(RT_LoadLEI32(At(b, td, 1)), c.wantA);
    MEM_Free(b);
  }
}

DateValue fakeToday() { return DT_MakeDate(2026, 12, 19, 0); }
i32 fakeDays = 0;
u32 fakeHas = 0;
u32 fakeProperty(u32 property, i32* out) {
  EXPECT_EQ(property, DB_DBPROP_USER_DATE_DAYS);
  *out = fakeDays;
  return fakeHas;
}

TEST_F(RecInitTest, UserRecordsGetTheDatabasesDate) {
  const DbServices saved = DB_Services();
  DbServices fakes = saved;
  fakes.today = fakeToday;
  fakes.databaseProperty = fakeProperty;
  DB_InstallServices(fakes);
  TD* users = Compile(DB_TABLE_USER, [](TD* t) {
    DB_TDAddField(t, 1, TYP_CODE, 22, "User");
    DB_TDAddField(t, 4, TYP_DATE, 4, "Date");
    DB_TDAddKey(t, {1});
  });
  TD* other = Compile(50302, [](TD* t) {
    DB_TDAddField(t, 1, TYP_CODE, 22, "User");
    DB_TDAddField(t, 4, TYP_DATE, 4, "Date");
    DB_TDAddKey(t, {1});
  });
  DateValue later = fakeToday();
  DT_AddDays(&later, 30);
  struct Case {
    const TD* td;
    u32 has;
    i32 days;
    u32 flags;
    DateValue want;
  } cases[] = {
      {users, 1, 30, 0, later},
      {users, 0, 30, 0, 0},                     // no property
      {users, 1, 0, 0, 0},                      // property 0
      {other, 1, 30, 0, 0},                     // another table
      {users, 1, 30, DB_INIT_KEEP_KEY, later},  // the date is not a key field
      {users, 1, 30, DB_INIT_KEEP_KEY | DB_INIT_KEEP_TRAILER, later},
  };
  for (const Case& c : cases) {
    fakeHas = c.has;
    fakeDays = c.days;
    Rec* r = NewRec(c.td);
    RecBuf* b = NewBuf(c.td, 0);
    DB_RecInit(r, b, c.flags);
    EXPECT_EQ(RT_LoadLE32(At(b, c.td, 4)), c.want);
    MEM_Free(b);
  }
  // The defaults: no database, no property.
  DbServices none = saved;
  none.today = nullptr;
  none.databaseProperty = nullptr;
  DB_InstallServices(none);
  i32 days = 5;
  EXPECT_EQ(DB_Services().databaseProperty(DB_DBPROP_USER_DATE_DAYS, &days), 0u);
  EXPECT_EQ(days, 0);
  DB_InstallServices(saved);
}

TEST_F(RecInitTest, ClearEmptiesTheWholeRecord) {
  TD* td = InitTable();
  Rec* r = NewRec(td);
  RecBuf* b = NewBuf(td, 0x77);
  std::memset(At(b, td, 5), 0, 8);
  const u32 ids = TYP_RefLiveIds();
  GiveBlob(b, td);
  DB_RecClear(r, b);
  EXPECT_EQ(TYP_RefLiveIds(), ids);
  EXPECT_TRUE(Zero(DB_RecBufData(b), static_cast<size_t>(td->recordSize) - DB_RECBUF_TRAILER));
  EXPECT_EQ(DB_RecBufTrailer(b, td)->readStamp, 0u);
  EXPECT_EQ(DB_RecBufTrailer(b, td)->waiting, 0u);
  EXPECT_TRUE(STR_ListIsEmpty(&anchor_));
  EXPECT_EQ(DB_RecStoredSize(r), static_cast<u32>(td->storedSize));
  MEM_Free(b);
}

}  // namespace
