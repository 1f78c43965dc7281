// rec_trigger_test.cpp: the trigger-aware record operations on the
// in-memory table class: hooks and their context, the catch list around a
// trigger, key comparison, MODIFY and RENAME with the cascade into relating
// tables, MODIFYALL and DELETEALL.
#include "db/rec_trigger.h"

#include <gtest/gtest.h>

#include <cstring>

#include "db/obj_load.h"
#include "db/objcache.h"
#include "db/rec_key.h"
#include "db/relation.h"
#include "rt/dynarray.h"
#include "trigger_fixture.h"

namespace dbtest {
namespace {

using namespace rt;

// The tables of the cascade, all kept per company:
//   Customer  No. (Code 10, the key), Name
//   Order     No. (key), Customer No. -> Customer, Kind (Integer),
//             Bill-to No. -> Customer only when Kind is 1
//   Contact   Customer No. -> Customer (its first field), Line; key (both)
//   Note      No. (Integer key), Contact -> Contact's Customer No.
constexpr i32 kCust = 50300;
// The relation texts in the builders spell these numbers out, as #50300 and #50302, so a changed
// constant needs its texts changed with it.
constexpr i32 kOrder = 50301;
constexpr i32 kContact = 50302;
constexpr i32 kNote = 50303;

// The number is a parameter so that a test can define a second table of the same layout with other
// rights, as ARefusedRenameChangesNothing does with 50310.
TD* BuildCustomers(i32 number = kCust) {
  return DB_TDBuild(
      number, nullptr,
      {TDName("Customer"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
       TDInt(DB_PROP_LENGTH, 10), TDField(2, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Name"),
       TDInt(DB_PROP_LENGTH, 30), TDFields(DB_PROP_KEYFIELDS, {1}), TDCompile()});
}

// Properties belong to the TDField before them, so their order in the list matters. Customer No.
// has a key of its own and Bill-to No. has none, which makes the cascade run over relating fields
// of both sorts.
TD* BuildOrders() {
  return DB_TDBuild(
      kOrder, nullptr,
      {TDName("Order"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
       TDInt(DB_PROP_LENGTH, 10), TDField(2, TYP_CODE), TDText(DB_PROP_FIELDNAME, "Customer No."),
       TDInt(DB_PROP_LENGTH, 10), TDText(DB_PROP_TABLERELATION, "#50300.#1"),
       TDField(3, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Kind"), TDField(4, TYP_CODE),
       TDText(DB_PROP_FIELDNAME, "Bill-to No."), TDInt(DB_PROP_LENGTH, 10),
       TDText(DB_PROP_TABLERELATION, "IF (#3=CONST(1)) #50300.#1"),
       TDFields(DB_PROP_KEYFIELDS, {1}), TDFields(DB_PROP_KEYFIELDS, {2}), TDCompile()});
}

// The relation names the table alone, without a field, where the orders name #1 as well. As the
// relating field is part of the key here, following a customer means a RENAME of the contact and
// not just a MODIFY.
TD* BuildContacts() {
  return DB_TDBuild(
      kContact, nullptr,
      {TDName("Contact"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "Customer No."),
       TDInt(DB_PROP_LENGTH, 10), TDText(DB_PROP_TABLERELATION, "#50300"), TDField(2, TYP_INTEGER),
       TDText(DB_PROP_FIELDNAME, "Line"), TDFields(DB_PROP_KEYFIELDS, {1, 2}), TDCompile()});
}

// The second step of the cascade: a note relates to the first field of Contact's two-field key, so
// it changes only when a renamed customer has renamed its contacts.
TD* BuildNotes() {
  return DB_TDBuild(
      kNote, nullptr,
      {TDName("Note"), TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "No."),
       TDField(2, TYP_CODE), TDText(DB_PROP_FIELDNAME, "Contact"), TDInt(DB_PROP_LENGTH, 10),
       TDText(DB_PROP_TABLERELATION, "#50302.#1"), TDFields(DB_PROP_KEYFIELDS, {1}), TDCompile()});
}

class RecTriggerTest : public TriggerTest {
 protected:
  void SetUp() override {
    TriggerTest::SetUp();
    // Every RENAME walks the Object table for the tables of its company.
    objTD_ = DB_ObjTableTD();
    chain_->define(DB_TABLE_OBJECT, objTD_);
    objects_ = Open(DB_TABLE_OBJECT);
    MemTableApplyFilters(MemTableOf(objects_));
  }
  // A Rec whose in-memory table applies the filters.
  Rec* OpenFiltered(i32 table, const char* company = nullptr) {
    Rec* rec = Open(table, company);
    MemTableApplyFilters(MemTableOf(rec));
    return rec;
  }
  // Writes the row straight into the in-memory table, past the record operations, so no trigger,
  // right or Object table rule applies to this setup. A table needs such a row for its company to
  // be found by a RENAME's walk.
  void PutObject(i32 type, const char* company, i32 id) {
    RecBuf* b = DB_RecBufAlloc(objects_);
    ObjRec* row = reinterpret_cast<ObjRec*>(DB_RecBufData(b));
    DB_ObjKeyInit(row, type, id, company);
    std::snprintf(row->name, sizeof row->name, "Object %d", id);
    MemTableOf(objects_)->insert(DB_RecBufData(b));
    DB_RecBufFree(b);
  }
  // MODIFY of the stored record `oldKey` to the texts of `now`, with
  // `caught` declared catchable for it.
  ErrorCode ModifyTo(Rec* rec, std::initializer_list<const char*> oldKey,
                     std::initializer_list<const char*> now, u32 flags = 0, ErrorCode caught = 0) {
    // The old record is read from the table by its key and not built from texts, so MODIFY gets it
    // as stored.
    RecBuf* key = Record(rec, oldKey);
    RecBuf* old = DB_RecGet(rec, key, 0);
    RecBuf* changed = Record(rec, now);
    // Declared after DB_RecGet and directly before the write, so the list is there for the MODIFY
    // and not for the read. If the write raises an error there is no return value, and the caller
    // sees the code through InTxn.
    if (caught) DB_Catch({caught});
    const ErrorCode result = DB_RecModifyTrigger(rec, changed, old, flags);
    DB_RecBufFree(key);
    DB_RecBufFree(changed);
    DB_RecBufFree(old);
    return result;
  }

  TD* objTD_ = nullptr;
  Rec* objects_ = nullptr;
};

// ---- hooks and the trigger context ---------------------------------------------------

TEST_F(RecTriggerTest, DefaultHooksCheckTheExecuteRightMakeOneContextAndWriteWithFlagsZero) {
  DB_Hooks = DB_TriggerHookDefaults();
  MemTableOptions noExecute;
  // All rights but one are left, so a refusal on this table can only come from the missing execute
  // right.
  noExecute.permissions = DB_RIGHTS_ALL & ~DB_RIGHTS_EXECUTE;
  TD* locked = BuildPlain(50210);
  chain_->define(50210, locked, noExecute);

  Rec* rec = Open(kPlain);
  EXPECT_EQ(InTxn([&] {
              for (const char* no : {"A", "B"}) {
                RecBuf* b = Row(rec, no);
                DB_RecInsertTrigger(rec, b, nullptr, DB_WR_TRIGGERS);
                DB_RecBufFree(b);
              }
            }),
            0u);
  // The context is a number kept in a pointer field, here 1, and not an address that may be
  // followed.
  EXPECT_EQ(rec->triggerContext, reinterpret_cast<void*>(1));
  // Both inserts were asked for with DB_WR_TRIGGERS, yet the table's own insert sees perm=0: the
  // flag steers the trigger and is not handed on to the write.
  EXPECT_EQ(Lines("insert"), (std::vector<std::string>{"insert 50200 catch=0 perm=0",
                                                       "insert 50200 catch=0 perm=0"}));

  // Without the execute right a trigger-aware write is refused before it
  // writes; without DB_WR_TRIGGERS no trigger runs and nothing is checked.
  Rec* other = Open(50210);
  RecBuf* b = Row(other, "A");
  EXPECT_EQ(InTxn([&] { DB_RecInsertTrigger(other, b, nullptr, DB_WR_TRIGGERS); }),
            DB_ERR_NO_EXECUTE);
  // The size shows that the right is checked ahead of the write. The same buffer then goes in with
  // flags 0, so the flag is the only difference between the two calls.
  EXPECT_EQ(MemTableOf(other)->size(), 0u);
  EXPECT_EQ(InTxn([&] { DB_RecInsertTrigger(other, b, nullptr, 0); }), 0u);
  EXPECT_EQ(MemTableOf(other)->size(), 1u);
}

TEST_F(RecTriggerTest, EachOperationRunsItsKindOnceTheContextIsMade) {
  struct Case {
    const char* op;
    // The kinds that have trigger code: 0 insert, 1 modify, 2 delete, 3 rename. The first number
    // of a "run" line in calls is the same kind.
    std::set<u32> withCode;
    u32 flags;
    std::vector<std::string> calls;
  } cases[] = {
      {"insert", {0}, DB_WR_TRIGGERS, {"create", "run 0 7 other 0 1"}},
      {"delete", {2}, DB_WR_TRIGGERS, {"create", "run 2 7 other 0 1"}},
      {"modify", {1}, DB_WR_TRIGGERS, {"create", "run 1 7 other 0 1"}},
      {"modifyonly", {1}, DB_WR_TRIGGERS, {"create", "run 1 7 other 0 1"}},
      {"rename", {3}, DB_WR_TRIGGERS, {"create", "run 3 7 other 0 1"}},
      // No code for the kind: the context is made (and the right checked),
      // nothing runs; without the flag nothing is asked at all.
      {"insert", {}, DB_WR_TRIGGERS, {"create"}},
      {"rename", {0, 1, 2, 3}, 0, {}},
  };
  for (const Case& c : cases) {
    Rec* rec = Open(kPlain);
    // Each case starts from the single row A; without this the B or Z written by an earlier case
    // would still be there.
    MemTableOf(rec)->records.clear();
    Store(rec, {{"A", "old", "1"}});
    // Cleared after the setup, so that the list holds only what the operation under test asked of
    // the hooks.
    hookRecord().calls.clear();
    hookRecord().withCode = c.withCode;
    const std::string op = c.op;
    EXPECT_EQ(InTxn([&] {
                RecBuf* other = Row(rec, "X");
                // The key decides what happens: an insert needs the free key B, while a modify
                // keeps A. A rename makes the same call as a modify, and only the new key Z turns
                // it from kind 1 into kind 3.
                RecBuf* b = Row(rec, op == "insert" ? "B" : op == "rename" ? "Z" : "A", "new");
                RecBuf* old = Row(rec, "A", "old", 1);
                if (op == "insert") DB_RecInsertTrigger(rec, b, other, c.flags);
                if (op == "delete") DB_RecDeleteTrigger(rec, b, other, c.flags);
                if (op == "modify" || op == "rename") DB_RecModifyTrigger(rec, b, old, c.flags);
                if (op == "modifyonly") DB_RecModifyOnlyTrigger(rec, b, old, c.flags);
              }),
              0u)
        << op;
    EXPECT_EQ(hookRecord().calls, c.calls) << op;
    // A context stays with its Rec until reset or close. Closing here gives the next case a new
    // one, which is why the cases with the flag can each expect their own "create".
    DB_RecClose(rec);
  }
}

TEST_F(RecTriggerTest, TheCallersCatchListSkipsTheTriggerAndReachesTheWrite) {
  Rec* rec = Open(kPlain);
  Store(rec, {{"A", "x", "1"}});
  // Code for insert and rename only, the two operations this test runs.
  hookRecord().withCode = {0, 3};
  ErrorCode insert = 0, rename = 0;
  EXPECT_EQ(InTxn([&] {
              RecBuf* b = Row(rec, "A");
              // With the error declared catchable, the taken key A comes back as the return value
              // and the transaction goes on. That the write still finds the list shows that
              // running the trigger did not use it up.
              DB_Catch({DB_ERR_EXISTS});
              insert = DB_RecInsertTrigger(rec, b, nullptr, DB_WR_TRIGGERS);
              // The hook notes how many errors are catchable while the trigger runs. It must be 0,
              // or an error inside the trigger could be caught by a list meant for the write.
              EXPECT_EQ(hookRecord().catchCount, 0);
              // RENAME onto a taken key: the list is RENAME's, not the trigger's.
              Store(rec, {{"B", "y", "2"}});
              // The buffer b still has the key A, so this reads the stored A|x|1, which the
              // refused insert left as it was.
              RecBuf* old = DB_RecGet(rec, b, 0);
              RecBuf* now = Row(rec, "B");
              // A value no count can have. The insert above left 0 here, so without the marker the
              // check after the RENAME would pass even if its trigger never ran.
              hookRecord().catchCount = -2;
              DB_Catch({DB_ERR_EXISTS});
              rename = DB_RecModifyTrigger(rec, now, old, DB_WR_TRIGGERS);
              EXPECT_EQ(hookRecord().catchCount, 0);
            }),
            0u);
  EXPECT_EQ(insert, DB_ERR_EXISTS);
  EXPECT_EQ(rename, DB_ERR_EXISTS);
  EXPECT_EQ(Contents(rec), (std::vector<std::string>{"A|x|1", "B|y|2"}));
}

TEST_F(RecTriggerTest, TheContextIsReleasedAtResetAndAtCloseAndMadeAgainAfterwards) {
  Rec* rec = Open(kPlain);
  RecBuf* b = Row(rec, "A");
  hookRecord().next = 9;
  EXPECT_EQ(DB_RecTriggerContext(rec, b, nullptr), 9u);
  // The second call gives the context already made; the single "create" before "release 9" in the
  // list below confirms it.
  EXPECT_EQ(DB_RecTriggerContext(rec, b, nullptr), 9u);
  DB_RecReset(rec, 0);
  // Changed only after the reset, so an 11 can come only from a newly made context and not from
  // one that was kept.
  hookRecord().next = 11;
  EXPECT_EQ(DB_RecTriggerContext(rec, b, nullptr), 11u);
  DB_RecClose(rec);
  EXPECT_EQ(hookRecord().calls,
            (std::vector<std::string>{"create", "release 9", "create", "release 11"}));
}

TEST_F(RecTriggerTest, ARecDestroyedWhileItsContextIsMadeEndsTheWriteUnwritten) {
  Rec* rec = Open(kPlain);
  // Closes the record from inside the hook, at the point where the insert is waiting for its
  // context. The insert must not go on to use the closed Rec.
  hookRecord().onCreate = [](Rec* r) { DB_RecClose(r); };
  u32 size = 0;
  // The block is expected to be left early, so DB_TxnEnd is not reached and a nonzero result is
  // the proof. Just the fact of unwinding is tested, not an error code.
  const int unwound = rttest::region(EXC_REPORT_KEEP, [&] {
    DB_TxnBegin();
    RecBuf* b = Row(rec, "A");
    DB_RecInsertTrigger(rec, b, nullptr, DB_WR_TRIGGERS);
    DB_TxnEnd(1);
  });
  EXPECT_NE(unwound, 0);
  // The first Rec is closed by now, so the table has to be looked at through a new one.
  Rec* again = Open(kPlain);
  size = MemTableOf(again)->size();
  EXPECT_EQ(size, 0u);
}

// ---- keys --------------------------------------------------------------------------------

TEST_F(RecTriggerTest, KeyComparisonLooksAtUsedValuesOnly) {
  TD* customers = BuildCustomers();
  TD* contacts = BuildContacts();
  chain_->define(kCust, customers);
  chain_->define(kContact, contacts);
  Rec* rec = Open(kContact);
  RecBuf* base = Record(rec, {"C1", "1"});
  // Bytes after the Code's terminator, as a record read into a used buffer
  // may hold them.
  RecBuf* tail = Record(rec, {"C1", "1"});
  // A Code is stored as a length byte, its text and a terminator. For "C1" these take offsets 0 to
  // 3, so offset 5 lies behind the value but still inside the field of length 10.
  DB_RecBufData(tail)[DB_RecField(rec, 1)->offset + 5] = 'Q';
  struct Case {
    const char* what;
    RecBuf* other;
    u32 same;
    // Numbers of the differing key fields, in key order. The case of C10 against C1 guards the
    // length: a comparison that stopped at the end of the shorter value would call them equal.
    std::vector<u32> changed;
  } cases[] = {
      {"the same buffer", base, 1, {}},
      {"bytes after the terminator", tail, 1, {}},
      {"first field", Record(rec, {"C2", "1"}), 0, {1}},
      {"a longer value", Record(rec, {"C10", "1"}), 0, {1}},
      {"second field", Record(rec, {"C1", "2"}), 0, {2}},
      {"both", Record(rec, {"C2", "2"}), 0, {1, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DB_RecSameKey(rec, base, c.other), c.same) << c.what;
    u32 list[DB_CHANGED_FIELDS_ROOM];
    const u32 n = DB_RecChangedKeyFields(rec, base, c.other, list);
    EXPECT_EQ(std::vector<u32>(list, list + n), c.changed) << c.what;
    // A 0 closes the list behind the last number, also when nothing differs and n is 0.
    EXPECT_EQ(list[n], 0u) << c.what;
  }
  // A list with room for one field lists one and stays terminated.
  u32 small[2] = {9, 9};
  RecBuf* both = Record(rec, {"C2", "2"});
  // Customer No. and Line both differ, but two slots hold one number and the closing 0. The array
  // starts out as 9s, so the 0 in the second slot must have been written by the call.
  EXPECT_EQ(DB_RecChangedKeyFields(rec, base, both, small), 1u);
  EXPECT_EQ(small[1], 0u);
}

TEST_F(RecTriggerTest, AModifyTriggerRefusesKeyBytesThatDifferWithoutAChangedValue) {
  Rec* rec = Open(kPlain);
  Store(rec, {{"A", "old", "1"}});
  struct Case {
    bool modifyOnly;
    std::set<u32> withCode;
    ErrorCode raised;
  } cases[] = {
      {false, {1}, DB_ERR_KEY_BYTES_DIFFER},
      {true, {1}, DB_ERR_KEY_BYTES_DIFFER},
      {false, {}, 0},  // no trigger is told about it: the write goes by the used key
  };
  for (const Case& c : cases) {
    hookRecord().withCode = c.withCode;
    RecBuf* old = Row(rec, "A", "old", 1);
    RecBuf* now = Row(rec, "A", "new", 1);
    // For "A" the length byte, letter and terminator take offsets 0 to 2, so offset 4 is behind
    // the value. The keys are then equal as values but differ in their bytes.
    DB_RecBufData(now)[DB_RecField(rec, kNo)->offset + 4] = 'Q';
    const ErrorCode raised = InTxn([&] {
      if (c.modifyOnly)
        DB_RecModifyOnlyTrigger(rec, now, old, DB_WR_TRIGGERS);
      else
        DB_RecModifyTrigger(rec, now, old, DB_WR_TRIGGERS);
    });
    EXPECT_EQ(raised, c.raised);
    // A raised error must leave the old name in place. In the case without trigger code the record
    // is found by its key value despite the stray byte, and the new name is written.
    EXPECT_EQ(Contents(rec), std::vector<std::string>{c.raised ? "A|old|1" : "A|new|1"});
    Store(rec, {{"A", "old", "1"}});
  }
}

// ---- MODIFYALL and DELETEALL -----------------------------------------------------------------

TEST_F(RecTriggerTest, ModifyAllWritesEveryRecordInTheFiltersOnce) {
  Rec* rec = OpenFiltered(kItems);
  Store(rec, {{"1", "b", "5"}, {"2", "a", "5"}, {"3", "c", "7"}, {"4", "d", "5"}});
  const char* zed = "z";
  // Refused before anything is written.
  const char* longName = "a name that is longer than thirty characters";
  // The field is part of the primary key, which MODIFYALL does not change. The next call fails on
  // the value's length instead, against a field that is itself allowed.
  EXPECT_EQ(InTxn([&] { DB_RecModifyAll(rec, kNo, zed, 0); }), DB_ERR_MODIFYALL_KEY);
  EXPECT_EQ(InTxn([&] { DB_RecModifyAll(rec, kName, longName, 0); }), DB_ERR_MODIFYALL_LONG);
  // A BLOB and a disabled field are passed over.
  EXPECT_EQ(InTxn([&] {
              DB_RecModifyAll(rec, kPicture, zed, 0);
              DB_RecModifyAll(rec, kOld, zed, 0);
            }),
            0u);
  // Covers all four calls above: neither the refused ones nor the passed-over fields reached the
  // table's modify.
  EXPECT_TRUE(Lines("modify").empty());

  // Under the key that holds the field, each changed record would move
  // ahead of a walk by that key; every record is still written once.
  DB_RecSetKeyIndex(rec, 1);
  // Selects records 1, 2 and 4. Record 3 has the quantity 7 and must keep its name "c" in both
  // rounds.
  DB_FltSet(rec, kQty, "5");
  const char* code = "Z";
  // In the second round the names are already Z from the first, and three writes are still
  // expected: an unchanged value does not make MODIFYALL skip a record.
  for (u32 flags : {0u, DB_WR_TRIGGERS}) {
    MemTableLog().clear();
    hookRecord().calls.clear();
    hookRecord().withCode = {1};
    EXPECT_EQ(InTxn([&] { DB_RecModifyAll(rec, kName, code, flags); }), 0u);
    EXPECT_EQ(Lines("modify").size(), 3u) << flags;
    EXPECT_EQ(Contents(rec),
              (std::vector<std::string>{"1|Z|5|0|", "2|Z|5|0|", "3|c|7|0|", "4|Z|5|0|"}))
        << flags;
    const std::vector<std::string> runs(3, "run 1 7 other 0 1");
    std::vector<std::string> seen;
    // Keeps the trigger runs alone, as this test does not ask when the context is made.
    for (const std::string& s : hookRecord().calls)
      if (s.rfind("run", 0) == 0) seen.push_back(s);
    EXPECT_EQ(seen, flags ? runs : std::vector<std::string>{}) << flags;
  }
}

TEST_F(RecTriggerTest, DeleteAllGoesRecordByRecordOnlyForADeleteTrigger) {
  MemTableOptions noDelete;
  noDelete.permissions = DB_RIGHTS_ALL & ~DB_RIGHTS_DELETE;
  TD* guarded = BuildPlain(50211);
  chain_->define(50211, guarded, noDelete);
  Rec* rec = OpenFiltered(kPlain);
  struct Case {
    std::set<u32> withCode;
    u32 flags;
    // "deleteall" begins with "delete" too, so one look at the log shows which of the two ways was
    // taken: a line for each record, or one call for the whole set.
    std::vector<std::string> log;  // lines of the delete slots
    u32 runs;
  } cases[] = {
      {{2}, DB_WR_TRIGGERS, {"delete 50200 catch=0 perm=0", "delete 50200 catch=0 perm=0"}, 2},
      {{}, DB_WR_TRIGGERS, {"deleteall 50200 key=0"}, 0},
      {{2}, 0, {"deleteall 50200 key=0"}, 0},
  };
  for (const Case& c : cases) {
    MemTableOf(rec)->records.clear();
    Store(rec, {{"A", "", "1"}, {"B", "", "2"}, {"C", "", "2"}});
    // B and C match and A does not. Both ways of deleting must respect the filter, so A is left in
    // each case.
    DB_FltSet(rec, kQty, "2");
    MemTableLog().clear();
    hookRecord().calls.clear();
    hookRecord().withCode = c.withCode;
    EXPECT_EQ(InTxn([&] { DB_RecDeleteAllTrigger(rec, c.flags); }), 0u);
    EXPECT_EQ(Lines("delete"), c.log);
    EXPECT_EQ(Contents(rec), std::vector<std::string>{"A||1"});
    u32 runs = 0;
    for (const std::string& s : hookRecord().calls) runs += s == "run 2 7 same 0 1";
    // The line says "same" here, whereas the single delete tested further up, which is given a
    // second buffer, says "other".
    EXPECT_EQ(runs, c.runs);
  }

  // The table form: every right when asked, else the user's.
  Rec* other = Open(50211);
  Store(other, {{"A", "", "1"}});
  EXPECT_EQ(InTxn([&] { DB_TableDeleteAllTrigger(50211, 0, 0); }), DB_ERR_NO_DELETE);
  EXPECT_EQ(MemTableOf(other)->size(), 1u);
  EXPECT_EQ(InTxn([&] { DB_TableDeleteAllTrigger(50211, 0, 1); }), 0u);
  EXPECT_EQ(MemTableOf(other)->size(), 0u);
}

// ---- RENAME and the cascade ------------------------------------------------------------------

class CascadeTest : public RecTriggerTest {
 protected:
  void SetUp() override {
    RecTriggerTest::SetUp();
    customers_ = BuildCustomers();
    orders_ = BuildOrders();
    contacts_ = BuildContacts();
    notes_ = BuildNotes();
    // The user holds no right at all on contacts and notes.
    MemTableOptions none;
    // A cascade that went by the user's rights would stop at the contacts. With no rights here,
    // the changed contacts and notes expected below show that it passes them by.
    none.permissions = 0;
    chain_->define(kCust, customers_);
    chain_->define(kOrder, orders_);
    chain_->define(kContact, contacts_, none);
    chain_->define(kNote, notes_, none);
    for (i32 t : {kCust, kOrder, kContact, kNote}) PutObject(DB_OBJTYPE_TABLEDATA, "SAMPLE", t);
    // Gives the other company an Orders row as well, so a walk that did not look at the company
    // would find that table and change it.
    PutObject(DB_OBJTYPE_TABLEDATA, "OTHER", kOrder);
    cust_ = OpenFiltered(kCust);
    orders_rec_ = OpenFiltered(kOrder);
    contacts_rec_ = OpenFiltered(kContact);
    notes_rec_ = OpenFiltered(kNote);
    other_orders_ = OpenFiltered(kOrder, "OTHER");
    Store(cust_, {{"C1", "First"}, {"C2", "Second"}});
    // O1 and O2 differ in Kind, 0 against 1, while both carry C1 in both fields, so a rename of C1
    // shows the condition at work. O3 belongs to C2 and must stay as it is.
    Store(orders_rec_, {{"O1", "C1", "0", "C1"}, {"O2", "C1", "1", "C1"}, {"O3", "C2", "1", "C2"}});
    Store(contacts_rec_, {{"C1", "1"}, {"C1", "2"}, {"C2", "1"}});
    Store(notes_rec_, {{"1", "C1"}, {"2", "C2"}});
    // The values would all match a rename of C1, Kind 1 included; only the company keeps this
    // order out of it.
    Store(other_orders_, {{"O1", "C1", "1", "C1"}});
  }
  // Every table's contents, one string per table.
  std::vector<std::vector<std::string>> All() {
    return {Contents(cust_), Contents(orders_rec_), Contents(contacts_rec_), Contents(notes_rec_),
            Contents(other_orders_)};
  }

  TD* customers_ = nullptr;
  TD* orders_ = nullptr;
  TD* contacts_ = nullptr;
  TD* notes_ = nullptr;
  Rec* cust_ = nullptr;
  Rec* orders_rec_ = nullptr;
  Rec* contacts_rec_ = nullptr;
  Rec* notes_rec_ = nullptr;
  Rec* other_orders_ = nullptr;
};

TEST_F(CascadeTest, AChangedNonKeyFieldIsAModifyAndCascadesNothing) {
  const auto before = All();
  EXPECT_EQ(InTxn([&] { EXPECT_EQ(ModifyTo(cust_, {"C1"}, {"C1", "Renamed"}), 0u); }), 0u);
  EXPECT_EQ(Lines("modify"), std::vector<std::string>{"modify 50300 catch=0 perm=0"});
  // A RENAME needs the delete right, as ARefusedRenameChangesNothing shows. With an unchanged key
  // the operation must stay a plain MODIFY and delete nothing.
  EXPECT_TRUE(Lines("delete").empty());
  auto after = All();
  EXPECT_EQ(after[0], (std::vector<std::string>{"C1|Renamed", "C2|Second"}));
  // The customers are checked already. Putting the old contents back lets one comparison cover the
  // other four tables.
  after[0] = before[0];
  EXPECT_EQ(after, before);
}

TEST_F(CascadeTest, ANewKeyReachesEveryRelatingFieldOfTheCompanyAndCascadesOn) {
  const u32 counter = DB_RenameCounter;
  // Made outside the transaction and passed directly, not through ModifyTo, which frees its
  // buffers: the test looks at this one after the RENAME.
  RecBuf* now = Record(cust_, {"C9", ""});
  EXPECT_EQ(InTxn([&] {
              RecBuf* key = Record(cust_, {"C1"});
              RecBuf* old = DB_RecGet(cust_, key, 0);
              EXPECT_EQ(DB_RecModifyTrigger(cust_, now, old, 0), 0u);
            }),
            0u);
  // The new buffer holds the record as stored under its new key.
  EXPECT_EQ(Show(cust_, DB_RecBufData(now)), "C9|");
  EXPECT_EQ(All(), (std::vector<std::vector<std::string>>{
                       {"C2|Second", "C9|"},
                       // Bill-to No. follows only where its condition (Kind 1) holds.
                       {"O1|C9|0|C1", "O2|C9|1|C9", "O3|C2|1|C2"},
                       // Contacts have the customer in their key (and the user has no
                       // rights on them): they are renamed, which renames their notes.
                       {"C2|1", "C9|1", "C9|2"},
                       {"1|C9", "2|C2"},
                       // Another company's data is not touched.
                       {"O1|C1|1|C1"},
                   }));
  // Asks for growth and not for a number, since the cascade renames contacts as well as the
  // customer.
  EXPECT_GT(DB_RenameCounter, counter);
}

TEST_F(CascadeTest, ARefusedRenameChangesNothing) {
  MemTableOptions noDelete;
  noDelete.permissions = DB_RIGHTS_ALL & ~DB_RIGHTS_DELETE;
  TD* guarded = BuildCustomers(50310);
  chain_->define(50310, guarded, noDelete);
  Rec* restricted = Open(50310);
  Store(restricted, {{"C1", "First"}});
  struct Case {
    const char* what;
    Rec* rec;
    const char* from;
    const char* to;
    ErrorCode caught;  // declared catchable for the MODIFY
    ErrorCode result;
    // A taken key gives two different codes: DB_ERR_EXISTS as the return value when it was
    // declared catchable, and DB_ERR_EXISTS_KEY1 raised when it was not.
    ErrorCode raised;
  } cases[] = {
      {"taken key, caught", cust_, "C1", "C2", DB_ERR_EXISTS, DB_ERR_EXISTS, 0},
      {"taken key", cust_, "C1", "C2", 0, 0, DB_ERR_EXISTS_KEY1},
      {"empty new key", cust_, "C1", "", 0, 0, DB_ERR_RENAME_NEW_EMPTY},
      {"empty old key", cust_, "", "C5", 0, 0, DB_ERR_RENAME_OLD_EMPTY},
      {"no delete right", restricted, "C1", "C5", 0, 0, DB_ERR_NO_DELETE},
  };
  for (const Case& c : cases) {
    // The case of the empty old key needs a stored record with that key to start from. It is added
    // before the contents are noted, so it counts as part of the state that must not change.
    if (!*c.from) Store(cust_, {{"", "Blank"}});
    const auto before = All();
    // Keeps its 0 when the MODIFY raises, which is why the raising cases expect a result of 0.
    ErrorCode result = 0;
    const ErrorCode raised =
        InTxn([&] { result = ModifyTo(c.rec, {c.from}, {c.to}, 0, c.caught); });
    EXPECT_EQ(raised, c.raised) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(All(), before) << c.what;
  }
  // All() does not include this table, so the case without the delete right is checked here.
  EXPECT_EQ(Contents(restricted), std::vector<std::string>{"C1|First"});
  // The runtime's own renames pass the rights by.
  EXPECT_EQ(InTxn([&] { ModifyTo(restricted, {"C1"}, {"C5", "First"}, DB_WR_NORIGHTS); }), 0u);
  EXPECT_EQ(Contents(restricted), std::vector<std::string>{"C5|First"});
}

TEST_F(CascadeTest, ADamagedRelationIsRefusedBeforeAnythingIsRenamed) {
  // A relation whose one alternative claims more bytes than its entry holds.
  TD* tpl = DB_TDToTemplate(orders_);
  u32 index = 0;
  // Finds the position of field 2, Customer No., in the field array; DA_SetTag below goes by that
  // position and not by the field number.
  DB_TDTemplateField(tpl, 2, &index);
  const u8 damaged[8] = {1, 0, 0x40, 0, 0, 0, 0, 0};
  DA_SetTag(DB_TDFieldArrayDesc(tpl), index, DB_PROP_TABLERELATION, damaged, sizeof damaged);
  // A number of its own keeps the damaged copy apart from the orders table it was made from, which
  // stays defined and sound.
  tpl->obj.id = 50320;
  TD* bad = DB_TDFromTemplate(tpl, nullptr);
  chain_->define(50320, bad);
  // Without this row the RENAME would not visit the table and would never meet the damage.
  PutObject(DB_OBJTYPE_TABLEDATA, "SAMPLE", 50320);
  Rec* dep = OpenFiltered(50320);
  Store(dep, {{"O1", "C1", "0", ""}});
  const auto before = All();
  EXPECT_EQ(InTxn([&] { ModifyTo(cust_, {"C1"}, {"C9"}); }), DB_ERR_RELATION_DAMAGED);
  // The healthy tables relate to C1 too, so their unchanged contents show that relations are
  // checked before the first write.
  EXPECT_EQ(All(), before);
  EXPECT_EQ(Contents(dep), std::vector<std::string>{"O1|C1|0|"});
}

TEST_F(RecTriggerTest, AnObjectRowKeepsItsTypeAndTableDataRowsStayPut) {
  PutObject(5, "", 7);
  PutObject(DB_OBJTYPE_TABLEDATA, "SAMPLE", 7);
  struct Case {
    i32 fromType;
    const char* fromCompany;
    i32 toType;
    i32 toId;
    u32 flags;
    ErrorCode raised;
  } cases[] = {
      // Once refused in silence (success, nothing written): now an error.
      {5, "", 3, 7, 0, DB_ERR_OBJ_TYPE_RENAME},
      {5, "", 3, 7, DB_WR_NORIGHTS, DB_ERR_OBJ_TYPE_RENAME},
      {DB_OBJTYPE_TABLEDATA, "SAMPLE", DB_OBJTYPE_TABLEDATA, 8, 0, DB_ERR_OBJ_DATA_MODIFY},
  };
  const auto before = Contents(objects_);
  for (const Case& c : cases) {
    const ErrorCode raised = InTxn([&] {
      RecBuf* old = DB_RecBufAlloc(objects_);
      // Only the key is needed to find the row, and each case starts from an object with the
      // number 7.
      DB_ObjKeyInit(reinterpret_cast<ObjRec*>(DB_RecBufData(old)), c.fromType, 7, c.fromCompany);
      RecBuf* stored = DB_RecGet(objects_, old, 0);
      // A copy of the stored row, so that the old and the new record differ in nothing but the
      // type and number set below.
      RecBuf* now = DB_RecBufDup(objects_, stored);
      ObjRec* row = reinterpret_cast<ObjRec*>(DB_RecBufData(now));
      // The first two cases change the type from 5 to 3 and keep the number 7, and DB_WR_NORIGHTS
      // does not lift that rule. The third keeps the type and moves the number from 7 to 8.
      row->type = c.toType;
      row->id = c.toId;
      DB_RecModifyTrigger(objects_, now, stored, c.flags);
    });
    EXPECT_EQ(raised, c.raised) << c.toType;
    EXPECT_EQ(Contents(objects_), before) << c.toType;
  }
}

namespace renamed {
// Kept at namespace level so that the plain function record can reach it. It outlives a test, so
// it is cleared before use.
std::vector<std::string> users;
void record(Rec* rec, RecBuf* old, RecBuf* now) {
  users.push_back(Show(rec, DB_RecBufData(old)) + ">" + Show(rec, DB_RecBufData(now)));
}
}  // namespace renamed

TEST_F(RecTriggerTest, ARenamedUserGoesThroughThePasswordRule) {
  TD* users =
      DB_TDBuild(DB_TABLE_USER, nullptr,
                 {TDName("User"), TDField(1, TYP_CODE), TDInt(DB_PROP_LENGTH, 20),
                  TDText(DB_PROP_FIELDNAME, "User ID"), TDField(2, TYP_TEXT),
                  TDInt(DB_PROP_LENGTH, 30), TDText(DB_PROP_FIELDNAME, "Password"),
                  TDFields(DB_PROP_KEYFIELDS, {1}), TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()});
  chain_->define(DB_TABLE_USER, users);
  // Starts from the installed services and replaces one member, so the others go on working.
  DbServices s = DB_Services();
  s.rehashRenamedUser = renamed::record;
  DB_InstallServices(s);
  renamed::users.clear();
  Rec* rec = Open(DB_TABLE_USER);
  Store(rec, {{"ANNA", "~stored"}});
  EXPECT_EQ(InTxn([&] {
              // A new password under the same key is no RENAME, so the service is not called. The
              // second call changes the key from ANNA to ANN and accounts for the single entry
              // expected below.
              ModifyTo(rec, {"ANNA"}, {"ANNA", "plain"});
              ModifyTo(rec, {"ANNA"}, {"ANN", "~stored"});
            }),
            0u);
  // The old side shows "plain", the value stored by the first MODIFY, so the service gets the
  // record as it stood just before the RENAME.
  EXPECT_EQ(renamed::users, std::vector<std::string>{"ANNA|plain>ANN|~stored"});
  EXPECT_EQ(Contents(rec), std::vector<std::string>{"ANN|~stored"});
}

}  // namespace
}  // namespace dbtest
