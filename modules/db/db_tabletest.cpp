// db_tabletest.cpp: the table and database test of db_tabletest.h, built on
// table handles, keys, FIND and NEXT. Key findings come from the table
// class's TestKey and are raised with the key; a record that a secondary key
// cannot find again raises FIND's not-found error; a missing related record
// is a warning the user may let pass.
#include "db/db_tabletest.h"

#include "db/db_err.h"
#include "db/db_util.h"
#include "db/field.h"
#include "db/flt_use.h"
#include "db/rec_find.h"
#include "db/rec_image.h"
#include "db/rec_key.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/relation.h"
#include "db/td_ops.h"
#include "rt/err.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/str.h"

namespace rt {

// Tests tables in steps: the table class's own key test, finding each record again by its
// secondary keys, reading BLOBs, and looking up related records. The steps share a
// RecTestProgress, which carries the indicator's handle, a counter and the total it is measured
// against. DB_TableTest and DB_TableTestKey run steps on one handle, while the database tests open
// the tables of a list through ListWalk, once to sum the totals and again for each step. An
// indicator that reports 0 ends the run through EXC_Throw(0).
DbDatabaseTestFn DB_ServerDatabaseTest = nullptr;

namespace {

constexpr u32 kWarningStyle = 0x102030;
// Object table fields of the database test's list.
constexpr u32 kObjectType = 1;
constexpr u32 kObjectCompany = 2;
constexpr u32 kObjectId = 3;

// Key 0 is counted when enabled, which is why callers ask for at least two before doing secondary
// key work.
u32 enabledKeys(const TD* td) {
  u32 n = 0;
  for (u32 k = 0, count = DB_TDKeyCount(td); k < count; k++) n += DB_TDKeyEnabled(td, k) != 0;
  return n;
}

// The sizes sit in every second word from word 7: key 0 in word 7, key 1 in word 9, key 39 in word
// 85. Later keys have no slot here and count as 0.
u32 keyKb(const RecStatistics& s, u32 k) { return k < 40 ? s.words[7 + 2 * k] : 0; }

// The tests that open an indicator do not run without one: a missing hook ends them just as a 0
// handle does.
uptr openIndicator(TextId text) {
  const uptr h = DB_ProgressOpen ? DB_ProgressOpen(text, DB_ProgressStyle(text)) : 0;
  if (!h) EXC_Throw(0);
  return h;
}

// Without a handle or hook this does nothing, so the step functions also work with a progress that
// shows no indicator.
void update(RecTestProgress* p, u32 code, uptr value) {
  if (p->handle && DB_ProgressUpdate && DB_ProgressUpdate(p->handle, code, value) == 0)
    EXC_Throw(0);
}

void closeIndicator(RecTestProgress* p, u32 done) {
  // Goes through update, so it can still end the test; the close below calls the hook directly and
  // ignores its result.
  if (done) update(p, DB_PROGRESS_RATIO, 10000);
  if (p->handle && DB_ProgressUpdate) DB_ProgressUpdate(p->handle, DB_PROGRESS_CLOSE, 0);
  p->handle = 0;
}

// Walks every record of a bare duplicate of rec: `each` for each one.
template <class F>
void everyRecord(Rec* rec, RecTestProgress* progress, F&& each) {
  // The walk moves and re-keys only the duplicate; the caller's handle keeps its own state.
  Rec* dup = DB_RecCopy(rec, DB_PART_NONE);
  RecBuf* buf = DB_RecBufAlloc(dup);
  // Lets an empty table end the loop instead of raising. It is meant for the FIND that follows,
  // not for the lookups made inside `each`.
  DB_Catch({DB_ERR_NOT_FOUND});
  for (char c = DB_RecFind(dup, buf, "-"); c; c = DB_RecNext(dup, buf, 1) != 0) {
    // The callback may switch the duplicate's key, but must switch it back, because NEXT goes on
    // from this handle and buffer.
    each(dup, buf);
    DB_TestCount(progress);
  }
  DB_RecBufFree(buf);
  DB_RecClose(dup);
}

// Runs the step of one table with the test's indicator and totals; the table
// named by the row (its number and company fields, or the Object row itself)
// opened with every right.
struct ListWalk {
  Rec* list;
  // Used only when byObjectRow is false, like companyField.
  u32 tableField;
  u32 companyField;
  u32 includeList;
  bool byObjectRow;

  template <class F>
  void each(F&& step) {
    RecBuf* row = DB_RecBufAlloc(list);
    DB_Catch({DB_ERR_NOT_FOUND});
    for (char c = DB_RecFind(list, row, "-"); c; c = DB_RecNext(list, row, 1) != 0) {
      Rec* table = nullptr;
      ErrorCode e = 0;
      if (byObjectRow) {
        e = DB_RecOpenObj(&table, reinterpret_cast<const ObjRec*>(row));
      } else {
        const i32 number =
            *static_cast<const i32*>(DB_RecFieldValue(list, row, DB_RecField(list, tableField)));
        const char* company =
            static_cast<const char*>(DB_RecFieldValue(list, row, DB_RecField(list, companyField)));
        e = DB_RecOpenIn(&table, number, company);
      }
      // The table could not be opened, so the error names the list it came from.
      if (e) DB_Raise(e, {DB_ArgRec(DB_ARG_TABLE, list)});
      DB_RecPermitAll(table);
      step(table);
      DB_RecClose(table);
    }
    DB_RecBufFree(row);
    // The list's own table is tested last, through a duplicate, so that the step does not disturb
    // the list handle.
    if (includeList) {
      Rec* self = DB_RecCopy(list, DB_PART_NONE);
      DB_RecPermitAll(self);
      step(self);
      DB_RecClose(self);
    }
  }
};

void tableName(RecTestProgress* p, Rec* table) {
  update(p, DB_PROGRESS_TABLE, reinterpret_cast<uptr>(DB_RecTableName(table)));
}

}  // namespace

// ---- progress ---------------------------------------------------------------------------

void DB_TestShow(RecTestProgress* p) {
  // The timer limits how often the indicator is called; it restarts before the update, so the
  // period runs from one display to the next.
  if (OSL_TimerElapsed(&p->timer) <= DB_ProgressPeriod) return;
  OSL_TimerStart(&p->timer);
  update(p, DB_PROGRESS_RATIO, STR_Ratio(p->counter, p->total, 10000));
}

void DB_TestCount(RecTestProgress* p, u32 units) {
  const u32 before = p->counter;
  p->counter += units;
  // Reading the timer for each record would be wasteful. With units of 1 it is looked at when the
  // counter was 0, 16, 32 and so on.
  if (before % 16 == 0) DB_TestShow(p);
}

// ---- the steps ----------------------------------------------------------------------------

void DB_TestKeyStep(Rec* rec, u32 key, RecTestProgress* progress) {
  // A table class without a key test passes this step silently.
  if (!rec->ops->TestKey) return;
  if (progress->handle) DB_TDReportKey(progress->handle, rec->td, key);
  u32 field = 0;
  // On a finding, TestKey returns the code and leaves the number of the field concerned in
  // `field`; both go into the error raised below.
  const ErrorCode e = rec->ops->TestKey(rec->table, key, &field, progress);
  if (!e) return;
  u32 count = 0;
  DbKeyRef keyRef;
  DB_KeyRefRec(&keyRef, rec, DB_TDKeyFieldList(rec->td, key, &count), 0);
  DbFieldRef fieldRef;
  DB_FieldRefRec(&fieldRef, rec, field, 0);
  // Raised as it stands: the key test's codes carry the application bit,
  // which DB_Raise would turn into the general error without their text.
  ERR_RaiseArgs(e, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgKeyRef(DB_ARG_KEY, &keyRef),
                    DB_ArgFieldRef(DB_ARG_FIELD, &fieldRef)});
}

void DB_TestSecondaryKeys(Rec* rec, RecTestProgress* progress) {
  if (enabledKeys(rec->td) < 2) return;
  everyRecord(rec, progress, [](Rec* dup, RecBuf* buf) {
    // Starts at 1 because the walk itself already reads by key 0.
    for (u32 k = 1, n = DB_TDKeyCount(dup->td); k < n; k++) {
      if (!DB_TDKeyEnabled(dup->td, k)) continue;
      DB_RecSetCurrentKeyIndex(dup, k);
      // The result needs no check: a record this key cannot find raises, and that ends the test.
      DB_RecFind(dup, buf, "=");
    }
    // Without this, NEXT would continue in the order of the last key tested, and the walk could
    // skip or repeat records.
    DB_RecSetCurrentKeyIndex(dup, 0);
  });
}

void DB_TestBlobs(Rec* rec, RecTestProgress* progress) {
  if (!DB_RecFirstBlobField(rec)) return;
  everyRecord(rec, progress, [](Rec* dup, RecBuf* buf) {
    for (const FieldDesc* f = DB_RecFirstField(dup); f && f->number; f++) {
      if (f->type != TYP_VALUEREF) continue;
      // The reading is the test; the data is not examined and is freed at once. A null result
      // leaves nothing to free.
      if (void* data = DB_RecReadBlob(dup, buf, f, 0)) MEM_Free(data);
    }
  });
}

u32 DB_HasRelationTests(const Rec* rec) {
  // The field list ends at an entry with number 0, and the pointer may be null from the start.
  for (const FieldDesc* f = DB_RecFirstField(rec); f && f->number; f++)
    if (f->flags & DB_FIELD_RELATION_TEST) return 1;
  return 0;
}

void DB_TestRelations(Rec* rec, RecTestProgress* progress) {
  if (!DB_HasRelationTests(rec)) return;
  everyRecord(rec, progress, [](Rec* dup, RecBuf* buf) {
    for (const FieldDesc* f = DB_RecFirstField(dup); f && f->number; f++) {
      if (!(f->flags & DB_FIELD_RELATION_TEST)) continue;
      const u8* value = DB_RecBufData(buf) + f->offset;
      const i16 used = DB_FieldValueSize(f, value);
      // A value made up only of 0 bytes is blank and needs no related record: an integer 0, four 0
      // bytes, is passed over here.
      if (used <= 0 || !STR_FindByte(value, static_cast<std::size_t>(used), 0, STR_FIND_DIFFERENT))
        continue;
      Rec* related = nullptr;
      u32 relatedField = 0;
      // A result of 0 means there is no table to look in for this record, so the field is skipped.
      if (!DB_RelationOpenFor(&related, &relatedField, dup, f->number, buf)) continue;
      DB_RecPermitAll(related);
      RecBuf* other = DB_RecBufAlloc(related);
      DB_Catch({DB_ERR_NOT_FOUND});
      // One record is enough: the search runs on the handle as DB_RelationOpenFor set it up, and
      // what the record holds is not compared.
      if (!DB_RecFind(related, other, "-")) {
        DbRecRef key;
        DB_RecRefRec(&key, dup, 0, buf);
        DbFieldValue shown;
        DB_FieldValueRef(&shown, dup, f, value);
        DbFieldRef target;
        DB_FieldRefRec(&target, related, relatedField, 0);
        const u32 stop = ERR_ShowCode(DB_WARN_NO_RELATED, kWarningStyle, 0,
                                      {DB_ArgRec(DB_ARG_TABLE, dup), DB_ArgRecRef(DB_ARG_KEY, &key),
                                       ArgValue(DB_ARG_FIELD, DB_TYPE_FIELDVALUE, &shown),
                                       DB_ArgRec(91, related), DB_ArgFieldRef(92, &target)});
        // A nonzero answer to the warning ends the whole test; with 0 the walk goes on to the next
        // field.
        if (stop) EXC_Throw(0);
      }
      DB_RecBufFree(other);
      DB_RecClose(related);
    }
  });
}

// ---- one table ------------------------------------------------------------------------------

void DB_TableTest(Rec* rec, u32 flags) {
  RecTestProgress p{};
  OSL_TimerStart(&p.timer);
  RecStatistics stats;
  // Read once, before the steps: the key sizes give the key test its totals, and words[1] gives
  // those of the walks that count one unit per record.
  DB_RecStatistics(rec, &stats);
  const TD* td = rec->td;
  if (flags & (DB_TEST_PRIMARY_KEY | DB_TEST_KEYS)) {
    p.handle = openIndicator(DB_TEXT_TEST_KEYS);
    tableName(&p, rec);
    for (u32 k = 0, n = DB_TDKeyCount(td); k < n; k++) {
      if (!DB_TDKeyEnabled(td, k)) continue;
      // Key 0 depends on DB_TEST_PRIMARY_KEY and the others on DB_TEST_KEYS. With DB_TEST_KEYS
      // alone, key 0 is passed over and keys 1 and up are tested.
      if (k == 0 ? !(flags & DB_TEST_PRIMARY_KEY) : !(flags & DB_TEST_KEYS)) continue;
      // Each key starts again from 0 against its own size, under the one indicator opened above.
      p.counter = 0;
      p.total = keyKb(stats, k);
      DB_TestKeyStep(rec, k, &p);
    }
    closeIndicator(&p, 1);
  }
  // `applies` is worked out beforehand, so a step with nothing to do, such as BLOBs in a table
  // without BLOB fields, does not even open an indicator.
  struct Step {
    u32 flag;
    TextId text;
    bool applies;
    void (*run)(Rec*, RecTestProgress*);
  } const steps[] = {
      {DB_TEST_SECONDARY, DB_TEXT_TEST_SECONDARY, enabledKeys(td) > 1, DB_TestSecondaryKeys},
      {DB_TEST_BLOBS, DB_TEXT_TEST_BLOBS, DB_RecFirstBlobField(rec) != nullptr, DB_TestBlobs},
      {DB_TEST_RELATIONS, DB_TEXT_TEST_RELATIONS, DB_HasRelationTests(rec) != 0, DB_TestRelations},
  };
  for (const Step& s : steps) {
    if (!(flags & s.flag) || !s.applies) continue;
    p.counter = 0;
    p.total = stats.words[1];
    p.handle = openIndicator(s.text);
    tableName(&p, rec);
    s.run(rec, &p);
    closeIndicator(&p, 1);
  }
}

// Tests the given key without asking whether it is enabled; that choice is the caller's.
void DB_TableTestKey(Rec* rec, u32 key) {
  RecTestProgress p{};
  OSL_TimerStart(&p.timer);
  RecStatistics stats;
  DB_RecStatistics(rec, &stats);
  p.handle = openIndicator(DB_TEXT_TEST_KEYS);
  tableName(&p, rec);
  p.total = keyKb(stats, key);
  DB_TestKeyStep(rec, key, &p);
  closeIndicator(&p, 1);
}

// ---- the database ---------------------------------------------------------------------------

namespace {

// Entry 0 marks the sums as filled; 1 is the size of the primary keys, 2 that of the enabled
// secondary keys, and 3 to 5 are the records of tables with secondary keys, BLOBs and relation
// tests. Take one table with 100 records and key sizes 50 and 20, and another with 10 records and
// a single key of 5: entry 1 becomes 55, entry 2 is 20 and entry 3 is 100.
void fillTotals(ListWalk& walk, u32 (&totals)[6]) {
  if (totals[0]) return;
  walk.each([&](Rec* table) {
    RecStatistics s;
    DB_RecStatistics(table, &s);
    const TD* td = table->td;
    totals[1] += keyKb(s, 0);
    if (enabledKeys(td) > 1) {
      for (u32 k = 1, n = DB_TDKeyCount(td); k < n; k++)
        if (DB_TDKeyEnabled(td, k)) totals[2] += keyKb(s, k);
      totals[3] += s.words[1];
    }
    if (DB_RecFirstBlobField(table)) totals[4] += s.words[1];
    if (DB_HasRelationTests(table)) totals[5] += s.words[1];
  });
  // Set only after the complete walk, so a later call returns at once instead of adding everything
  // twice.
  totals[0] = 1;
}

void runDatabaseTest(ListWalk& walk, u32 flags, bool withServerTest) {
  u32 totals[6] = {};
  RecTestProgress p{};
  OSL_TimerStart(&p.timer);
  // Runs one step over all tables under a single indicator. The counter is reset before the walk
  // and not per table, so the ratio covers the whole list.
  auto step = [&](TextId text, u32 total, auto&& body) {
    p.handle = openIndicator(text);
    fillTotals(walk, totals);
    p.counter = 0;
    p.total = total;
    walk.each([&](Rec* table) {
      tableName(&p, table);
      body(table);
    });
    closeIndicator(&p, 0);
  };
  if (flags & (DB_TEST_PRIMARY_KEY | DB_TEST_KEYS)) {
    fillTotals(walk, totals);
    // Only the requested parts are added: with both flags and totals of 55 and 20, the key step is
    // measured against 75.
    const u32 total =
        ((flags & DB_TEST_KEYS) ? totals[2] : 0) + ((flags & DB_TEST_PRIMARY_KEY) ? totals[1] : 0);
    step(DB_TEXT_TEST_KEYS, total, [&](Rec* table) {
      // The key test gets its own duplicate; the walk still owns `table` and closes it after the
      // step.
      Rec* dup = DB_RecCopy(table, DB_PART_NONE);
      for (u32 k = 0, n = DB_TDKeyCount(dup->td); k < n; k++) {
        if (!DB_TDKeyEnabled(dup->td, k)) continue;
        if (k == 0 ? (flags & DB_TEST_PRIMARY_KEY) : (flags & DB_TEST_KEYS))
          DB_TestKeyStep(dup, k, &p);
      }
      DB_RecClose(dup);
    });
  }
  if (flags & DB_TEST_SECONDARY)
    step(DB_TEXT_TEST_SECONDARY, totals[3], [&](Rec* t) { DB_TestSecondaryKeys(t, &p); });
  // Runs between the secondary key and BLOB steps, only for a caller that asks for it and only
  // when a hook is set.
  if (withServerTest && (flags & DB_TEST_DATABASE) && DB_ServerDatabaseTest)
    DB_ServerDatabaseTest();
  if (flags & DB_TEST_BLOBS)
    step(DB_TEXT_TEST_BLOBS, totals[4], [&](Rec* t) { DB_TestBlobs(t, &p); });
  if (flags & DB_TEST_RELATIONS)
    step(DB_TEXT_TEST_RELATIONS, totals[5], [&](Rec* t) { DB_TestRelations(t, &p); });
}

}  // namespace

// Walks the caller's handle directly, without a copy. The array must be zeroed for the first call;
// with entry 0 already set, nothing is read again.
void DB_DbTestTotals(Rec* list, u32 (&totals)[6], u32 tableField, u32 companyField,
                     u32 includeList) {
  ListWalk walk{list, tableField, companyField, includeList, false};
  fillTotals(walk, totals);
}

void DB_DatabaseTest(Rec* list, u32 typeField, u32 tableField, u32 companyField, u32 flags,
                     u32 includeList) {
  // Without an open database the first table's open raises 0x1130416.
  if (!flags) return;
  // The range and the walk below work on this copy, so the caller's list handle is not moved or
  // filtered.
  Rec* copy = DB_RecCopy(list, 0);
  DB_RecPermitAll(copy);
  // A typeField of 0 means the list has no such column and all its rows are used; otherwise only
  // rows holding 0 in it remain.
  if (typeField) {
    const i32 zero = 0;
    DB_FltSetRange(copy, typeField, &zero, &zero);
  }
  ListWalk walk{copy, tableField, companyField, includeList, false};
  runDatabaseTest(walk, flags, false);
  DB_RecClose(copy);
}

void DB_DatabaseTestAll(u32 flags) {
  if (!flags) return;
  Rec* objects = DB_RecOpenObjectTable();
  DB_RecPermitAll(objects);
  const i32 zero = 0;
  DB_FltSetRange(objects, kObjectType, &zero, &zero);
  // Tables are opened from the Object row itself, so the two field numbers are not read in this
  // mode. The 1 adds the Object table to the tables tested.
  ListWalk walk{objects, kObjectId, kObjectCompany, 1, true};
  runDatabaseTest(walk, flags, true);
  DB_RecClose(objects);
}

}  // namespace rt
