// Table handles: the cache's sharing of table objects across companies,
// close of the last handle, copies by exclude and include bits, permission
// completion, the field-class check, COUNT, pending state, change of company
// and the opener's errors.
#include "db/rec_marks.h"
#include "db/rechandle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "db/db_util.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/rec_find.h"
#include "rec_fixture.h"
#include "support/memtable_filter.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/taglist.h"

using namespace rt;
using dbtest::fakeServer;
using dbtest::kItems;

namespace {

constexpr i32 kShared = 50101;  // data not per company

class RecHandleTest : public dbtest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    items_ = dbtest::BuildItems(kItems, true);
    shared_ = dbtest::BuildItems(kShared, false);
    chain_->define(kItems, items_);
    chain_->define(kShared, shared_);
  }
  TD* items_ = nullptr;
  TD* shared_ = nullptr;
};

// Sharing is seen in two ways: the cache entry and table pointers compare equal, and openerCalls()
// counts how often a table object had to be made. Two opens of kShared under companies A and B
// cost one call, because the entry is filed under a blank company whatever the caller passed.
TEST_F(RecHandleTest, TablesNotKeptPerCompanyShareOneObject) {
  Rec* a = Open(kShared, "A");
  Rec* b = Open(kShared, "B");
  EXPECT_EQ(a->entry, b->entry);
  EXPECT_EQ(a->table, b->table);
  EXPECT_STREQ(a->entry->obj.company, "");
  EXPECT_STREQ(DB_RecTableName(a), "Items");
  EXPECT_EQ(chain_->openerCalls(), 1u);

  Rec* c = Open(kItems, "A");
  Rec* d = Open(kItems, "B");
  EXPECT_NE(c->entry, d->entry);
  EXPECT_STREQ(d->entry->obj.company, "B");
  // A blank company opens a per-company table in the current company.
  fakeServer().company = "A";
  Rec* e = Open(kItems, "");
  EXPECT_EQ(e->entry, c->entry);
  EXPECT_EQ(chain_->openerCalls(), 3u);
}

TEST_F(RecHandleTest, ClosingTheLastRecCallsCloseOnceAndKeepsTheObjectCached) {
  Rec* a = Open(kItems);
  Rec* b = DB_RecDup(a);
  dbtest::MemTable* t = dbtest::MemTableOf(a);
  // The duplicate counts as a user of the table object in its own right, so the close of the first
  // handle must leave the class's Close uncalled; the second close is the one that reaches it.
  DB_RecClose(a);
  EXPECT_EQ(t->closes, 0u);
  DB_RecClose(b);
  EXPECT_EQ(t->closes, 1u);
  ObjCacheEntry* e = DB_ObjCacheGet(DB_OBJTYPE_TABLEDATA, kItems, "SAMPLE");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Data, t);
  Rec* again = Open(kItems);
  EXPECT_EQ(again->table, &t->head);
  EXPECT_EQ(chain_->openerCalls(), 1u);
}

// The same bits mean opposite things in the two calls: DB_RecCopy leaves out the named parts,
// DB_RecCopyView takes over just those. DB_PART_MARKS thus gives a copy with filters and key but
// no marks, while a view with the same bit has the marks alone; 7 names the three parts together.
TEST_F(RecHandleTest, CopyExcludesAndCopyViewIncludes) {
  Rec* src = Open(kItems);
  DB_FltSet(src, dbtest::kQty, "1..5");
  src->key = 1;
  src->descending = 1;
  src->markedOnly = 1;
  struct Case {
    bool view;
    u32 parts;
    bool filters, key, marks;
  } cases[] = {
      {false, 0, true, true, true},
      {false, DB_PART_FILTERS, false, true, true},
      {false, DB_PART_KEY, true, false, true},
      {false, DB_PART_MARKS, true, true, false},
      {false, DB_PART_NONE, false, false, false},
      {true, DB_PART_FILTERS, true, false, false},
      {true, DB_PART_KEY, false, true, false},
      {true, DB_PART_MARKS, false, false, true},
      {true, 7, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.view ? "view " : "copy ") << c.parts);
    // DB_RecCopy makes its own handle, whereas DB_RecCopyView writes into an open one. The view
    // cases therefore start from a freshly opened handle, so that a part not named is seen at its
    // initial value.
    Rec* to = c.view ? Open(kItems) : DB_RecCopy(src, c.parts);
    if (c.view) DB_RecCopyView(to, src, c.parts);
    EXPECT_EQ(DB_FltAny(to) != 0, c.filters);
    EXPECT_EQ(to->key == 1 && to->descending == 1, c.key);
    EXPECT_EQ(to->markedOnly != 0, c.marks);
    EXPECT_EQ(to->context, 0u);
    DB_RecClose(to);
  }
  // The copy has a store of its own.
  Rec* copy = DB_RecCopy(src, 0);
  DB_FltResetAll(src);
  EXPECT_NE(DB_FltAny(copy), 0u);
  // A view copied onto its own handle keeps the handle's filters.
  DB_RecCopyView(copy, copy, DB_PART_FILTERS);
  EXPECT_NE(DB_FltAny(copy), 0u);
  // Another table is refused before anything changes.
  Rec* other = Open(kShared);
  EXPECT_EQ(dbtest::raise([&] { DB_RecCopyView(other, copy, 7); }).code, DB_ERR_OTHER_TABLE);
  EXPECT_EQ(DB_FltAny(other), 0u);
  EXPECT_EQ(other->key, 0u);
}

// A block whose property list grants indirect rights, as the running code's
// object does.
struct Grants {
  u8 props[64];
};
uptr GrantsHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if ((flags & MEM_SEND_SELF) && msg == DB_MSG_GET_PROPS)
    return reinterpret_cast<uptr>(static_cast<Grants*>(block)->props);
  return MEM_DefaultHandler(block, msg, flags, arg);
}
void* MakeGrants(i32 type, i32 id, u32 mask) {
  auto* g = static_cast<Grants*>(MEM_AllocZero(sizeof(Grants)));
  MEM_SetHandler(g, GrantsHandler);
  const i32 list[6] = {type, id, static_cast<i32>(mask), 0, 0, 0};
  TAG_Set(g->props, sizeof g->props, DB_PROP_INDIRECTPERMISSIONS, list, sizeof list);
  return g;
}

// Each row drives one path through the check: the class's own answer, the user's rights on table
// data and table object, then indirect rights, which need both a user's right and a grant. For
// example, 0x40 in userData fails for insert by itself and passes once the owner or the running
// code grants 0x40 too; the grant without the user's right fails again.
TEST_F(RecHandleTest, PermissionCompletion) {
  struct Case {
    const char* what;
    i32 table;
    u32 classRights;  // 0xFFFFFFFF: the class has no GetPermissions
    u32 userData, userTable;
    u32 ownerGrant;    // indirect rights the Rec's owner grants for the table data
    u32 runningGrant;  // ... the running code grants
    u32 required;
    ErrorCode result;
  } cases[] = {
      {"the class grants all", kItems, 0xFFFFFFFF, 0, 0, 0, 0, DB_RIGHTS_INSERT, 0},
      {"the class grants read only", kItems, 0x21, 0, 0, 0, 0, DB_RIGHTS_INSERT, DB_ERR_NO_INSERT},
      {"user rights count for a blank company", kShared, 0, 0x21, 0, 0, 0, DB_RIGHTS_READ, 0},
      {"but not for a company's own data", kItems, 0, 0x21, 0, 0, 0, DB_RIGHTS_READ,
       DB_ERR_NO_READ},
      {"execute comes from the table object", kShared, 0, 0x210, 0x210, 0, 0, DB_RIGHTS_EXECUTE, 0},
      {"execute on the data does not count", kShared, 0, 0x210, 0, 0, 0, DB_RIGHTS_EXECUTE,
       DB_ERR_NO_EXECUTE},
      {"indirect insert alone", kShared, 0, 0x40, 0, 0, 0, DB_RIGHTS_INSERT, DB_ERR_NO_INSERT},
      {"indirect insert granted by the owner", kShared, 0, 0x40, 0, 0x40, 0, DB_RIGHTS_INSERT, 0},
      {"indirect insert granted by the running code", kShared, 0, 0x40, 0, 0, 0x40,
       DB_RIGHTS_INSERT, 0},
      {"a grant without the user's indirect right", kShared, 0, 0, 0, 0x40, 0, DB_RIGHTS_INSERT,
       DB_ERR_NO_INSERT},
      {"delete is reported before modify", kShared, 0, 0x21, 0, 0, 0, 0x18C, DB_ERR_NO_DELETE},
  };
  const i32 n = static_cast<i32>(std::size(cases));
  for (i32 i = 0; i < n; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // A table number of its own per case, so that no cached rights carry over.
    const i32 table = 50200 + i;
    // c.table serves here merely to choose whether the table is kept per company; the table opened
    // is the one numbered 50200 + i.
    TD* td = dbtest::BuildItems(table, c.table == kItems);
    dbtest::MemTableOptions options;
    options.permissions = c.classRights;
    chain_->define(table, td, options);
    // Slot 0 answers for the table data and slot 1 for the table object. The execute cases depend
    // on the difference: 0x210 in slot 0 alone fails and is accepted when slot 1 holds it as well.
    fakeServer().rights[0] = c.userData;
    fakeServer().rights[1] = c.userTable;
    void* owner = MakeGrants(0, table, c.ownerGrant);
    void* running = MakeGrants(0, table, c.runningGrant);
    Rec* rec = nullptr;
    {
      // The owner's frame covers just the open and is popped before the check, so its grant can
      // reach the check only through what the Rec took up at opening. The running code's frame is
      // pushed afterwards and covers the first check, not the open.
      OwnerFrame frame;
      EXC_PushFrame(&frame, owner);
      DB_RecOpen(&rec, table);
      EXC_PopFrame(&frame);
    }
    OwnerFrame frame;
    EXC_PushFrame(&frame, running);
    EXPECT_EQ(DB_RecCheckPermission(rec, c.required, 0), c.result);
    EXC_PopFrame(&frame);
    if (c.result) {
      EXPECT_EQ(dbtest::raise([&] { DB_RecCheckPermission(rec, c.required, 1); }).code, c.result);
    }
    // The steps ran once, up to the one that covered the rights: another
    // check asks nothing more of the server.
    const u32 asked = fakeServer().calls, step = rec->permStep;
    DB_RecCheckPermission(rec, c.required, 0);
    EXPECT_EQ(rec->permStep, step);
    EXPECT_EQ(fakeServer().calls, asked);
    MEM_Free(owner);
    MEM_Free(running);
  }
}

// The class grants nothing here, so the pinned handle has full rights just because DB_RecPermitAll
// gave them. The reset message clears what completion had found, putting plain back to step 0 and
// an empty mask, but has to pass over the pinned handle.
TEST_F(RecHandleTest, PermitAllIsPinnedAcrossResetOfPermissions) {
  dbtest::MemTableOptions none;
  none.permissions = 0;
  TD* td = dbtest::BuildItems(50300, true);
  chain_->define(50300, td, none);
  Rec* pinned = Open(50300);
  Rec* plain = Open(50300);
  DB_RecPermitAll(pinned);
  DB_RecCheckPermission(plain, DB_RIGHTS_READ, 0);
  EXPECT_EQ(plain->permStep, DB_PERM_STEP_DONE);
  MEM_Send(MEM_Root, DB_MSG_RESET_PERMISSIONS, MEM_SEND_TREE, 0);
  EXPECT_EQ(pinned->permMask, DB_RIGHTS_ALL);
  EXPECT_EQ(DB_RecCheckPermission(pinned, DB_RIGHTS_DELETE, 0), 0u);
  EXPECT_EQ(plain->permStep, 0u);
  EXPECT_EQ(plain->permMask, 0u);
  // A duplicate takes the rights, not the pin.
  Rec* dup = DB_RecDup(pinned);
  EXPECT_EQ(dup->permMask, DB_RIGHTS_ALL);
  EXPECT_EQ(dup->pinned, 0u);
}

// A result code of 0 stands for a check that returned without raising. The row with the
// DB_FIELD_FLOWFILTER flag breaks both conditions, lacking the required DB_FIELD_ENABLED and
// carrying the forbidden bit, and so fixes which of the two errors wins.
TEST_F(RecHandleTest, FieldClassCheck) {
  struct Case {
    u32 flags, required, forbidden;
    ErrorCode code;
  } cases[] = {
      {DB_FIELD_ENABLED, DB_FIELD_ENABLED, 0, 0},
      {0, DB_FIELD_ENABLED, 0, DB_ERR_FIELD_DISABLED},
      {DB_FIELD_ENABLED | DB_FIELD_FLOWFIELD, DB_FIELD_ENABLED, DB_FIELD_FLOWFIELD,
       DB_ERR_FIELD_IS_FLOWFIELD},
      // Forbidden bits are reported before missing ones.
      {DB_FIELD_FLOWFILTER, DB_FIELD_ENABLED, DB_FIELD_FLOWFILTER, DB_ERR_FIELD_IS_FLOWFILTER},
      {DB_FIELD_ENABLED, DB_FIELD_FLOWFIELD, 0, DB_ERR_NOT_FLOWFIELD},
      {DB_FIELD_ENABLED, DB_FIELD_FLOWFILTER, 0, DB_ERR_NOT_FLOWFILTER},
  };
  Rec* rec = Open(kItems);
  for (const Case& c : cases) {
    FieldDesc f{0, 9, c.flags, TYP_INTEGER, 0};
    EXPECT_EQ(dbtest::raise([&] { DB_RecCheckFieldClass(rec, &f, c.required, c.forbidden); }).code,
              c.code)
        << c.flags;
  }
}

TEST_F(RecHandleTest, CountThroughTheClassOrByWalking) {
  Rec* rec = Open(kItems);
  dbtest::MemTable* t = dbtest::MemTableOf(rec);
  RecBuf* buf = DB_RecBufAlloc(rec);
  for (const char* no : {"A", "B", "C"}) {
    DB_RecSetField(rec, buf, DB_RecField(rec, dbtest::kNo), TYP_TEXT, no, 2, 0);
    t->insert(DB_RecBufData(buf));
  }
  EXPECT_EQ(DB_RecCount(rec), 3u);
  EXPECT_EQ(DB_TableCount(kItems, 0), 3u);
  // Marked-only and FlowField filters walk the records (FIND "-", NEXT)
  // instead of asking the class.
  DB_RecSetMarkedOnly(rec, 1);
  EXPECT_EQ(DB_RecCount(rec), 0u);
  DB_RecSetField(rec, buf, DB_RecField(rec, dbtest::kNo), TYP_TEXT, "B", 2, 0);
  ASSERT_EQ(DB_RecMark(rec, buf, 1), 0u);
  EXPECT_EQ(DB_RecCount(rec), 1u);
  DB_RecSetMarkedOnly(rec, 0);
  // Set by hand, with no filter behind it: a value other than 0 is enough to force the walk, which
  // then finds the three records.
  rec->filters.flowFieldFilters = 1;
  EXPECT_EQ(DB_RecCount(rec), 3u);
  rec->filters.flowFieldFilters = 0;
  // The two class counts are those of DB_RecCount at the start and of DB_TableCount, which reaches
  // the same table object. The three counts that followed were walks and left the counter alone.
  EXPECT_EQ(t->counts, 2u);

  // Without read rights a non-empty count raises.
  dbtest::MemTableOptions options;
  options.permissions = 0;
  TD* td = dbtest::BuildItems(50301, true);
  chain_->define(50301, td, options);
  Rec* closed = Open(50301);
  // The missing right goes unnoticed while the table is empty, because the error depends on the
  // count not being 0. One record later the same call raises, and DB_COUNT_ALL_RIGHTS gets the
  // number in spite of the missing right.
  EXPECT_EQ(DB_RecCount(closed), 0u);
  dbtest::MemTableOf(closed)->insert(DB_RecBufData(buf));
  EXPECT_EQ(dbtest::raise([&] { DB_RecCount(closed); }).code, DB_ERR_NO_READ);
  EXPECT_EQ(DB_TableCount(50301, DB_COUNT_ALL_RIGHTS), 1u);

  RecStatistics st;
  DB_RecStatistics(rec, &st);
  EXPECT_EQ(st.words[0], 2u);
  EXPECT_EQ(st.words[1], 3u);
  EXPECT_EQ(st.words[2], 10000u);
  EXPECT_EQ(st.words[7], 1u);  // 3 primary keys of 12 bytes in 1 KB
  EXPECT_EQ(st.words[3], st.words[7] + st.words[9]);
}

TEST_F(RecHandleTest, PendingChangeCompanyAndReset) {
  Rec* rec = Open(kItems, "A");
  dbtest::MemTable* a = dbtest::MemTableOf(rec);
  // For one handle, pending is a state and not a depth: the second call leaves the table at 1, and
  // a single call with argument 1 takes it back to 0.
  DB_RecSetPending(rec, 0);
  DB_RecSetPending(rec, 0);
  EXPECT_EQ(a->pending, 1);
  // A pending handle may not leave its table. The refused change leaves it pointing at A's object,
  // and the same change succeeds once the pending state is ended.
  EXPECT_EQ(dbtest::raise([&] { DB_RecChangeCompany(rec, "B"); }).code, DB_ERR_PENDING);
  EXPECT_EQ(rec->table, &a->head);
  DB_RecSetPending(rec, 1);
  EXPECT_EQ(a->pending, 0);

  DB_FltSet(rec, dbtest::kQty, "7");
  rec->key = 1;
  EXPECT_EQ(DB_RecChangeCompany(rec, "B"), 0u);
  EXPECT_STREQ(rec->entry->obj.company, "B");
  EXPECT_NE(rec->table, &a->head);
  EXPECT_EQ(a->closes, 1u);  // the old company's object lost its last Rec
  EXPECT_NE(DB_FltAny(rec), 0u);
  EXPECT_EQ(rec->key, 1u);

  // RESET with flag 2 goes back to the current company.
  std::vector<u32> kinds;
  // Registered after the earlier changes, so kinds holds just what the reset reports. The address
  // of the vector travels as the uptr argument because the lambda, converted to a plain function
  // pointer, can capture nothing.
  DB_RecSetCallback(
      rec,
      [](Rec*, u32 kind, uptr arg) { reinterpret_cast<std::vector<u32>*>(arg)->push_back(kind); },
      reinterpret_cast<uptr>(&kinds));
  // Together with the filter on Qty and key 1 from above, this leaves three things to put back,
  // and the reset must report each of them once, in the order filters, key, direction.
  rec->descending = 1;
  DB_RecReset(rec, DB_RESET_COMPANY);
  EXPECT_EQ(DB_FltAny(rec), 0u);
  EXPECT_EQ(rec->key, 0u);
  EXPECT_EQ(kinds, (std::vector<u32>{DB_CHANGE_FILTERS, DB_CHANGE_KEY, DB_CHANGE_ORDER}));
  EXPECT_STREQ(rec->entry->obj.company, "SAMPLE");
}

TEST_F(RecHandleTest, OpenerErrorsAreReturnedWhenCaughtElseRaised) {
  // A value that is no valid pointer, so that the null below proves the failed open wrote to it.
  Rec* rec = reinterpret_cast<Rec*>(1);
  DB_Catch({DB_ERR_NOT_FOUND});
  EXPECT_EQ(DB_RecOpen(&rec, 60000), DB_ERR_NOT_FOUND);
  EXPECT_EQ(rec, nullptr);
  // The failing open uses up the caught code. With the list empty again, the same open in the next
  // step raises, and its message names the table number.
  EXPECT_EQ(DB_CatchList.count, 0);
  const auto r = dbtest::raise([&] { DB_RecOpen(&rec, 60000); });
  EXPECT_NE(r.code, 0u);
  EXPECT_NE(r.text.find("60000"), std::string::npos) << r.text;
  // Without the server access there is no database.
  DB_InstallServices(DB_CoreServices());
  EXPECT_EQ(dbtest::raise([&] { DB_RecOpen(&rec, 60000); }).code, DB_ERR_NO_DATABASE);
}

// ---- COUNT's paths, progress, emptiness ----------------------------------------------------

TEST_F(RecHandleTest, CountTakesTheClassOrWalksAsTheHandleNeeds) {
  // Result and path are checked apart, since a wrong path can still count correctly: Qty 2..3
  // gives 2 through the class and 2 by walking. Marks and filter must both hold, so with the
  // record of Qty 2 marked a filter on 3 leaves 0.
  struct Case {
    const char* what;
    bool countSlot;
    const char* qty;   // a filter on Qty, or null
    bool markedOnly;   // with the record of Qty 2 marked
    bool flowFilters;  // a FlowField filter counted by preparation
    u32 expected;
    bool byClass;
  } cases[] = {
      {"no filter", true, nullptr, false, false, 3, true},
      // The class gets the prepared filter state of a filter set just now.
      {"a plain filter", true, "2..3", false, false, 2, true},
      {"a class without Count", false, "2..3", false, false, 2, false},
      {"marked-only", true, nullptr, true, false, 1, false},
      {"marked-only with a filter", true, "3", true, false, 0, false},
      {"a FlowField filter", true, nullptr, false, true, 3, false},
  };
  const i32 n = static_cast<i32>(std::size(cases));
  for (i32 i = 0; i < n; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const i32 table = 50310 + i;
    TD* td = dbtest::BuildItems(table, true);
    dbtest::MemTableOptions options;
    options.count = c.countSlot;
    chain_->define(table, td, options);
    Rec* rec = Open(table);
    dbtest::MemTable* t = dbtest::MemTableOf(rec);
    dbtest::MemTableApplyFilters(t);
    RecBuf* buf = DB_RecBufAlloc(rec);
    for (i32 qty = 1; qty <= 3; ++qty) {
      const char no[2] = {static_cast<char>('A' + qty), 0};
      DB_RecSetField(rec, buf, DB_RecField(rec, dbtest::kNo), TYP_TEXT, no, 2, 0);
      DB_RecSetField(rec, buf, DB_RecField(rec, dbtest::kQty), TYP_INTEGER, &qty, 4, 0);
      t->insert(DB_RecBufData(buf));
      if (c.markedOnly && qty == 2) {
        ASSERT_EQ(DB_RecMark(rec, buf, 1), 0u);
      }
    }
    if (c.markedOnly) DB_RecSetMarkedOnly(rec, 1);
    if (c.flowFilters) {
      // Preparation counts the FlowField filters itself, so it has to run before the 1 is put in
      // by hand; a preparation within the count would otherwise replace it.
      DB_FltPrepare(rec);
      rec->filters.flowFieldFilters = 1;
    }
    if (c.qty) DB_FltSet(rec, dbtest::kQty, c.qty);
    EXPECT_EQ(DB_RecCount(rec), c.expected);
    EXPECT_EQ(t->counts, c.byClass ? 1u : 0u);
    rec->filters.flowFieldFilters = 0;
    DB_RecBufFree(buf);
    DB_RecClose(rec);
  }
}

// What the progress hooks were told.
struct ProgressLog {
  std::vector<std::pair<u32, std::string>> calls;  // (code or text id, value as text)
  uptr handle = 7;                                 // the answer of the open hook
  u32 cancelAt = 0;                                // an update code answered 0
  u32 cancelValue = 0;                             // ... with this value (0: any)
};
// The hooks are plain functions without a context argument, so they find the log of the running
// test through this pointer. ProgressTest points it at its log_ in SetUp and clears it in
// TearDown.
ProgressLog* gProgress = nullptr;
uptr LogOpen(TextId text, u32 style) {
  gProgress->calls.push_back({text, std::to_string(style)});
  return gProgress->handle;
}
// Records the call and decides whether the work goes on: 0 cancels, 1 continues. For
// DB_PROGRESS_TABLE the value is the address of a text, for other codes a number. With cancelAt =
// DB_PROGRESS_RECORDS and cancelValue = 2, record 1 is answered 1 and record 2 is answered 0.
u32 LogUpdate(uptr handle, u32 code, uptr value) {
  EXPECT_EQ(handle, gProgress->handle);
  gProgress->calls.push_back({code, code == DB_PROGRESS_TABLE ? reinterpret_cast<const char*>(value)
                                                              : std::to_string(value)});
  return code == gProgress->cancelAt && (!gProgress->cancelValue || value == gProgress->cancelValue)
             ? 0
             : 1;
}
bool SlowPass(dbtest::MemTable*, const u8*, u32, const RecFilterState*) {
  // Longer than the progress period of 0 ms.
  const u32 start = OSL_TickCount();
  // The unsigned difference stays right when the tick counter wraps between the two readings.
  while (OSL_TickCount() - start < 2) {
  }
  return true;
}

// The progress hooks and the period are global, so they are saved before each test and restored
// after it; a test may change DB_ProgressPeriod without cleaning up. The base class is set up
// first and torn down last, with the saved hooks already back in place.
class ProgressTest : public RecHandleTest {
 protected:
  void SetUp() override {
    RecHandleTest::SetUp();
    savedOpen_ = DB_ProgressOpen;
    savedUpdate_ = DB_ProgressUpdate;
    savedPeriod_ = DB_ProgressPeriod;
    DB_ProgressOpen = LogOpen;
    DB_ProgressUpdate = LogUpdate;
    gProgress = &log_;
  }
  void TearDown() override {
    DB_ProgressOpen = savedOpen_;
    DB_ProgressUpdate = savedUpdate_;
    DB_ProgressPeriod = savedPeriod_;
    gProgress = nullptr;
    RecHandleTest::TearDown();
  }
  using Calls = std::vector<std::pair<u32, std::string>>;
  ProgressLog log_;
  DbProgressOpenFn savedOpen_ = nullptr;
  DbProgressUpdateFn savedUpdate_ = nullptr;
  u32 savedPeriod_ = 0;
};

// DB_ProgressOpenFor either yields a handle or unwinds with out at 0. When the open hook answers 0
// there is no indicator, so no close is logged; when the cancel comes at the table name the
// indicator exists already and must be closed before unwinding.
TEST_F(ProgressTest, OpenForShowsTheTableAndEndsWhenRefusedOrCancelled) {
  struct Case {
    const char* what;
    TextId text;
    uptr handle;
    u32 cancelAt;
    bool unwinds;
    uptr out;
    Calls calls;
  } cases[] = {
      {"a style that shows the table",
       DB_TEXT_COUNT_PROGRESS,
       7,
       0,
       false,
       7,
       {{DB_TEXT_COUNT_PROGRESS, "186"}, {DB_PROGRESS_TABLE, "Items"}}},
      {"a style without the table", 0x1300E3, 7, 0, false, 7, {{0x1300E3, "263"}}},
      {"no indicator", DB_TEXT_FIND_PROGRESS, 0, 0, true, 0, {{DB_TEXT_FIND_PROGRESS, "186"}}},
      {"cancelled at the table name",
       DB_TEXT_COUNT_PROGRESS,
       7,
       DB_PROGRESS_TABLE,
       true,
       0,
       {{DB_TEXT_COUNT_PROGRESS, "186"}, {DB_PROGRESS_TABLE, "Items"}, {DB_PROGRESS_CLOSE, "0"}}},
  };
  Rec* rec = Open(kItems);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_ = ProgressLog{};
    log_.handle = c.handle;
    log_.cancelAt = c.cancelAt;
    // 99 is neither of the expected results, so a case with out 0 shows that the call stored it
    // before unwinding.
    uptr out = 99;
    const int rc = rttest::region(EXC_REPORT_KEEP, [&] { DB_ProgressOpenFor(&out, c.text, rec); });
    EXPECT_EQ(rc != 0, c.unwinds);
    EXPECT_EQ(ERR_LastCode(), 0u);  // an unwinding without an error
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(log_.calls, c.calls);
  }
}

TEST_F(ProgressTest, AWalkingCountShowsItsProgressAndACancelEndsIt) {
  dbtest::MemTableOptions options;
  options.count = false;
  TD* td = dbtest::BuildItems(50320, true);
  chain_->define(50320, td, options);
  Rec* rec = Open(50320);
  dbtest::MemTable* t = dbtest::MemTableOf(rec);
  RecBuf* buf = DB_RecBufAlloc(rec);
  for (const char* no : {"A", "B", "C"}) {
    DB_RecSetField(rec, buf, DB_RecField(rec, dbtest::kNo), TYP_TEXT, no, 2, 0);
    t->insert(DB_RecBufData(buf));
  }
  t->filterHook = SlowPass;
  // The period of 0 and the slow filter hook, which lets ticks pass at each record, together make
  // each record due for a report; with a longer period a walk over three records could end before
  // anything was shown.
  DB_ProgressPeriod = 0;
  EXPECT_EQ(DB_RecCount(rec), 3u);
  const Calls walked = {{DB_TEXT_COUNT_PROGRESS, "186"}, {DB_PROGRESS_TABLE, "Items"},
                        {DB_PROGRESS_RECORDS, "1"},      {DB_PROGRESS_RECORDS, "2"},
                        {DB_PROGRESS_RECORDS, "3"},      {DB_PROGRESS_CLOSE, "0"}};
  EXPECT_EQ(log_.calls, walked);

  // Cancelled at the second record: the indicator is closed once and the
  // COUNT unwinds without an error.
  log_ = ProgressLog{};
  log_.cancelAt = DB_PROGRESS_RECORDS;
  log_.cancelValue = 2;
  EXPECT_NE(rttest::region(EXC_REPORT_KEEP, [&] { DB_RecCount(rec); }), 0);
  EXPECT_EQ(ERR_LastCode(), 0u);
  const Calls cancelled = {{DB_TEXT_COUNT_PROGRESS, "186"},
                           {DB_PROGRESS_TABLE, "Items"},
                           {DB_PROGRESS_RECORDS, "1"},
                           {DB_PROGRESS_RECORDS, "2"},
                           {DB_PROGRESS_CLOSE, "0"}};
  EXPECT_EQ(log_.calls, cancelled);
}

// The first half asks an open handle, whose filters count: the one record does not have Qty 5, so
// the handle reports empty. The second half asks by object key, with no handle and so no filters,
// which is why company A then reports a record although rec still filters on Qty 5.
TEST_F(RecHandleTest, EmptinessOfAHandleAndOfATableByItsObjectKey) {
  dbtest::MemTableOptions closed;
  closed.permissions = 0;
  TD* td = dbtest::BuildItems(50330, true);
  chain_->define(50330, td, closed);
  Rec* rec = Open(kItems, "A");
  dbtest::MemTable* a = dbtest::MemTableOf(rec);
  dbtest::MemTableApplyFilters(a);
  RecBuf* buf = DB_RecBufAlloc(rec);
  EXPECT_EQ(DB_RecIsEmpty(rec), 1u);
  DB_RecSetField(rec, buf, DB_RecField(rec, dbtest::kNo), TYP_TEXT, "A", 2, 0);
  a->insert(DB_RecBufData(buf));
  EXPECT_EQ(DB_RecIsEmpty(rec), 0u);
  DB_FltSet(rec, dbtest::kQty, "5");
  EXPECT_EQ(DB_RecIsEmpty(rec), 1u);
  Rec* other = Open(50330);
  dbtest::MemTableOf(other)->insert(DB_RecBufData(buf));

  struct Case {
    const char* what;
    i32 table;
    const char* company;
    u32 flags;
    u32 empty;
    ErrorCode raised;
  } cases[] = {
      {"a company with a record", kItems, "A", 0, 0, 0},
      {"a company without", kItems, "B", 0, 1, 0},
      {"a blank company is the current one", kItems, "", 0, 1, 0},
      {"a record the user may not read", 50330, "SAMPLE", 0, 0, DB_ERR_NO_READ},
      {"with every permission", 50330, "SAMPLE", DB_COUNT_ALL_RIGHTS, 0, 0},
      {"a table no class serves", 60000, "A", 0, 0, DB_ERR_NOT_FOUND_REC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjRec key;
    DB_ObjKeyInit(&key, DB_OBJTYPE_TABLEDATA, c.table, c.company);
    u32 empty = 99;
    // The caller's catch list does not turn an error into an answer.
    const ErrorCode raised = dbtest::raise([&] {
                               DB_Catch({DB_ERR_NOT_FOUND});
                               empty = DB_ObjTableIsEmpty(&key, c.flags);
                             }).code;
    EXPECT_EQ(raised, c.raised);
    if (!c.raised) {
      EXPECT_EQ(empty, c.empty);
    }
  }
  // No crash either for a count of a table that cannot be opened.
  EXPECT_EQ(dbtest::raise([&] {
              DB_Catch({DB_ERR_NOT_FOUND});
              DB_TableCount(60000, 0);
            }).code,
            DB_ERR_NOT_FOUND_REC);
  DB_RecBufFree(buf);
}

}  // namespace
