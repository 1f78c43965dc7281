// rec_trigger.cpp: the trigger hooks, the trigger-aware record operations,
// RENAME with the cascade into relating tables, and MODIFYALL.
#include "db/rec_trigger.h"

#include <cstring>

#include "db/db_err.h"
#include "db/db_services.h"
#include "db/db_util.h"
#include "db/field.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/formula_type.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/rec_transfer.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/relation.h"
#include "db/rechandle.h"
#include "rt/exc.h"
#include "rt/byteorder.h"
#include "rt/paths.h"
#include "rt/taglist.h"

namespace rt {

namespace {

constexpr i32 kUsers = 2000000002;
constexpr u32 kObjType = 1;
constexpr u32 kObjCompany = 2;
// RENAME deletes, inserts and changes: the user needs all three rights.
constexpr u32 kRenameRights = DB_RIGHTS_INSERT | DB_RIGHTS_MODIFY | DB_RIGHTS_DELETE;
// The dependent's filters come from the source's old record.
constexpr u32 kFromOldRecord = DB_TRANSFER_FILTERS | DB_TRANSFER_FROM_RECORD;
// A relation's table filter on the source: its values and filters, no
// field items.
constexpr u32 kSourceFilter = DB_TRANSFER_FILTERS | DB_TRANSFER_NO_FIELD_ITEMS;

// ---- default hooks ----------------------------------------------------------------------

DbTriggerContext oneContext(Rec*, RecBuf*, RecBuf*) { return 1; }
void keepContext(DbTriggerContext) {}
void runNothing(DbTriggerContext, u32, Rec*, RecBuf*, RecBuf*, u32, u32) {}
u32 noCode(u32, Rec*, u32) { return 0; }
void runNoField(DbTriggerContext, uptr, uptr, uptr, u32, Rec*, RecBuf*, RecBuf*, u32, u32) {}

constexpr TriggerHooks kDefaultHooks = {.CreateContext = oneContext,
                                        .ReleaseContext = keepContext,
                                        .RunTrigger = runNothing,
                                        .HasTrigger = noCode,
                                        .HasFieldTrigger = noCode,
                                        .RunFieldTrigger = runNoField};

// ---- small helpers -------------------------------------------------------------------------

ObjRec* objRow(RecBuf* buf) { return reinterpret_cast<ObjRec*>(DB_RecBufData(buf)); }
bool isObjectTable(const Rec* rec) { return rec->td->obj.id == DB_TABLE_OBJECT; }
bool blank(const char* s) { return !s || !*s; }

bool keyBytesDiffer(const Rec* rec, const RecBuf* a, const RecBuf* b) {
  return std::memcmp(DB_RecBufData(a), DB_RecBufData(b), static_cast<size_t>(rec->td->pkLength)) !=
         0;
}

u32 changedKeyCount(const Rec* rec, const RecBuf* a, const RecBuf* b) {
  u32 list[DB_CHANGED_FIELDS_ROOM];
  return DB_RecChangedKeyFields(rec, a, b, list);
}

bool listed(const u32* list, u32 count, u32 field) {
  for (u32 i = 0; i < count; ++i)
    if (list[i] == field) return true;
  return false;
}

[[noreturn]] void raiseField(ErrorCode code, const Rec* rec, const FieldDesc* field) {
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldDesc(DB_ARG_FIELD, field)});
}

[[noreturn]] void raiseObject(ErrorCode code, const ObjRec* row) {
  ObjRec copy;
  std::memcpy(&copy, row, sizeof copy);
  DB_Raise(code, {DB_ArgObjRec(DB_ARG_TABLE, &copy)});
}

// The catch list the caller declared for the write, kept out of reach of
// the trigger's own operations and put back for the write.
struct CatchAside {
  CatchList saved;
  CatchAside() { DB_CatchTake(&saved); }
  void restore() const { DB_CatchList = saved; }
};

// The trigger of `kind` when the write asks for triggers.
void runTrigger(Rec* rec, u32 kind, RecBuf* buf, RecBuf* other, u32 flags) {
  if (!(flags & DB_WR_TRIGGERS)) return;
  const CatchAside aside;
  const DbTriggerContext context = DB_RecTriggerContext(rec, buf, other);
  if (DB_Hooks.HasTrigger(kind, rec, 0)) DB_Hooks.RunTrigger(context, kind, rec, buf, other, 0, 1);
  aside.restore();
}

// The modify trigger of a MODIFY. A trigger gets the old and the new record;
// when their key bytes differ although no key field differs in its used
// value, the record it is told about is not the one written.
void runModifyTrigger(Rec* rec, RecBuf* now, RecBuf* old, u32 flags) {
  if (!(flags & DB_WR_TRIGGERS)) return;
  const CatchAside aside;
  const DbTriggerContext context = DB_RecTriggerContext(rec, now, old);
  if (!DB_Hooks.HasTrigger(DB_TRG_MODIFY, rec, 0)) {
    aside.restore();
    return;
  }
  if (old && old != now && keyBytesDiffer(rec, old, now) && changedKeyCount(rec, old, now) == 0) {
    DbRecRef newRef, oldRef;
    DB_RecRefRec(&newRef, rec, 0, DB_RecBufData(now));
    DB_RecRefRec(&oldRef, rec, 0, DB_RecBufData(old));
    DB_Raise(DB_ERR_KEY_BYTES_DIFFER,
             {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgRecRef(DB_ARG_KEY, &newRef),
              DB_ArgRecRef(DB_ARG_OLD_RECORD, &oldRef)});
  }
  DB_Hooks.RunTrigger(context, DB_TRG_MODIFY, rec, now, old, 0, 1);
  aside.restore();
}

// Calls visit(buffer) for every record within the Rec's filters, in the
// Rec's order.
template <class F>
void eachRecord(Rec* rec, F&& visit) {
  RecBuf* buf = DB_RecBufAlloc(rec);
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(rec, buf, "-")) {
    do {
      visit(buf);
    } while (DB_RecNext(rec, buf, 1) != 0);
  }
  DB_RecBufFree(buf);
}

// ---- table relations ------------------------------------------------------------------------

// One alternative of a table relation, read from its stored form.
struct Alternative {
  const u8* condition = nullptr;  // filter list on the dependent's own fields
  u32 conditionSize = 0;
  i32 table = 0;
  u32 field = 0;              // 0: the related table's first field
  const u8* where = nullptr;  // table filter on the related table
  u32 whereSize = 0;
};

[[noreturn]] void raiseDamaged(const Rec* rec, const FieldDesc* field) {
  raiseField(DB_ERR_RELATION_DAMAGED, rec, field);
}

// Calls visit(alternative) for each alternative of the field's relation.
// The relation comes from a stored definition: each list is sized within
// its entry before anything in it is read.
template <class F>
void eachAlternative(const Rec* rec, const FieldDesc* field, F&& visit) {
  const u8* entry = TAG_Find(DB_FieldProps(field), DB_PROP_TABLERELATION);
  if (!entry) raiseField(DB_ERR_RELATION_PROPERTY, rec, field);
  const u8* list = TAG_EntryData(entry);
  if (DB_FormulaSizeWithin(DB_TYPE_TABLERELATION, list, TAG_DataLen(entry)) < 0)
    raiseDamaged(rec, field);
  for (const u8* e = list; e && TAG_Id(e) != 0; e = TAG_Next(e)) {
    const u8* alt = TAG_EntryData(e);
    if (DB_FormulaSizeWithin(DB_TYPE_TABLERELATION, alt, TAG_DataLen(e)) < 0)
      raiseDamaged(rec, field);
    Alternative a;
    const u8* table = TAG_Find(alt, DB_TYPE_RELATION_TABLE);
    if (!table || TAG_DataLen(table) < 4) raiseDamaged(rec, field);
    a.table = static_cast<i32>(RT_LoadLE32(TAG_EntryData(table)));
    if (const u8* f = TAG_Find(alt, DB_TYPE_RELATION_FIELD)) {
      if (TAG_DataLen(f) < 4) raiseDamaged(rec, field);
      a.field = RT_LoadLE32(TAG_EntryData(f));
    }
    if (const u8* c = TAG_Find(alt, DB_TYPE_RELATION_IF)) {
      a.condition = TAG_EntryData(c);
      a.conditionSize = TAG_DataLen(c);
    }
    if (const u8* w = TAG_Find(alt, DB_TYPE_RELATION_WHERE)) {
      a.where = TAG_EntryData(w);
      a.whereSize = TAG_DataLen(w);
    }
    visit(a);
  }
}

// 1 when the relation's table filter accepts the source's old record.
bool filterAccepts(Rec* source, RecBuf* old, const Alternative& a) {
  if (!a.where) return true;
  Rec* dup = DB_RecDup(source);
  DB_RecTransfer(dup, nullptr, nullptr, nullptr, a.where, a.whereSize, kSourceFilter);
  const bool accepted = DB_FltRecordMatches(dup, old, 0) != 0;
  DB_RecClose(dup);
  return accepted;
}

void raiseEmptyKey(ErrorCode code, Rec* dependent, Rec* source, const FieldDesc* field,
                   const void* value) {
  DbFieldValue v;
  DB_FieldValueRef(&v, source, field, value);
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, dependent), DB_ArgFieldValue(DB_ARG_FIELD, &v)});
}

// One alternative of the dependent's field `field` that may name the
// source's table.
void renameAlternative(Rec* dep, const FieldDesc* field, Rec* source, RecBuf* old, RecBuf* now,
                       const u32* changed, u32 count, const Alternative& a) {
  if (a.table != source->td->obj.id) return;
  const u32 mark = ++DB_RenameCounter;
  const FieldDesc* related = a.field ? DB_RecField(source, a.field) : DB_RecFirstField(source);
  if (!DB_RecIsKeyPartField(source, related)) raiseField(DB_ERR_RELFIELD_NOT_KEY, source, related);
  if (!filterAccepts(source, old, a)) return;

  // The dependent's records that point at the old record.
  DB_FltResetAll(dep);
  if (a.where) DB_RecTransferBack(dep, source, nullptr, old, a.where, a.whereSize, kFromOldRecord);
  DB_RecTransferFieldWith(dep, source, nullptr, old, field->number, related->number,
                          kFromOldRecord);
  if (a.condition)
    DB_RecTransfer(dep, source, nullptr, old, a.condition, a.conditionSize, kFromOldRecord);
  if (!listed(changed, count, related->number)) return;

  const void* newValue = DB_RecBufData(now) + related->offset;
  const void* oldValue = DB_RecBufData(old) + related->offset;
  if (DB_RecFieldEmpty(related, newValue))
    raiseEmptyKey(DB_ERR_RENAME_NEW_EMPTY, dep, source, related, newValue);
  if (DB_RecFieldEmpty(related, oldValue))
    raiseEmptyKey(DB_ERR_RENAME_OLD_EMPTY, dep, source, related, oldValue);
  DB_RecChooseKey(dep);
  const bool inKey = DB_RecIsKeyPartField(dep, field) != 0;
  DB_RecLockTable(dep, 2);

  // The progress of the cascade, shown once the walk takes longer than the
  // period; a cancel ends the operation.
  DbRecProgress progress{DB_TEXT_RENAME_PROGRESS};
  progress.start();
  u32 walked = 0;
  bool first = true;
  eachRecord(dep, [&](RecBuf* record) {
    progress.update(dep, ++walked);
    RecBuf* copy = DB_RecBufDup(dep, record);
    DB_RecTransferField(dep, source, copy, now, field->number, related->number);
    if (!inKey) {
      DB_RecModify(dep, copy, record, 0);
    } else if (first || DB_RenameCounter != mark) {
      // A renamed key may be related to in turn: the full RENAME cascades.
      // Once no nested cascade has happened, the other records only move.
      DB_RecModifyTrigger(dep, copy, record, DB_WR_NORIGHTS);
    } else {
      DB_RecRename(dep, record, copy, nullptr);
    }
    first = false;
    DB_RecBufFree(copy);
  });
  progress.close();
}

// ---- RENAME --------------------------------------------------------------------------------

// The Object table's rules for moving a row to a new key.
void checkObjectRename(Rec* rec, RecBuf* old, RecBuf* now, u32 flags) {
  const ObjRec* was = objRow(old);
  const ObjRec* row = objRow(now);
  // A row of another type is another object; moving it would leave the
  // old object's definition and data behind, so it is refused instead of
  // being passed over as if it had been written.
  if (was->type != row->type) raiseObject(DB_ERR_OBJ_TYPE_RENAME, was);
  if (flags & DB_WR_NORIGHTS) return;
  if (was->type == DB_OBJTYPE_TABLEDATA) raiseObject(DB_ERR_OBJ_DATA_MODIFY, was);
  DB_WriteSeams.objCheckAccess(rec, was, DB_RIGHTS_DELETE, flags & DB_WR_ACCESSOPT);
  DB_WriteSeams.objCheckAccess(rec, row, DB_RIGHTS_INSERT, flags & DB_WR_ACCESSOPT);
}

// Every table of the source's company that relates to it: the Object table
// first, then each table with data in the company.
void cascade(Rec* rec, RecBuf* old, RecBuf* now, const u32* changed, u32 count) {
  Rec* objs = DB_RecOpenObjectTable();
  DB_RecPermitAll(objs);
  DB_RecRenameRelated(objs, rec, old, now, changed, count);
  DB_RecReset(objs, 0);
  // The type field has its own type (an Option of the object types).
  const i32 type = DB_OBJTYPE_TABLEDATA;
  DB_FltSetRangeTyped(objs, kObjType, DB_RecField(objs, kObjType)->type, &type, nullptr);
  const char* company = rec->entry->obj.company;
  if (!blank(company)) DB_FltSetRangeTyped(objs, kObjCompany, TYP_TEXT, company, nullptr);
  eachRecord(objs, [&](RecBuf* row) {
    Rec* dep = nullptr;
    DB_RecOpenObj(&dep, objRow(row));
    DB_RecPermitAll(dep);
    dep->context = rec->context;
    DB_RecRenameRelated(dep, rec, old, now, changed, count);
    DB_RecClose(dep);
  });
  DB_RecClose(objs);
}

ErrorCode renameRecord(Rec* rec, RecBuf* now, RecBuf* old, u32 flags, const u32* changed,
                       u32 count) {
  // The caller's catch list is RENAME's.
  CatchList catches;
  DB_CatchTake(&catches);
  if (flags & DB_WR_TRIGGERS) {
    const DbTriggerContext context = DB_RecTriggerContext(rec, now, old);
    if (DB_Hooks.HasTrigger(DB_TRG_RENAME, rec, 0))
      DB_Hooks.RunTrigger(context, DB_TRG_RENAME, rec, now, old, 0, 1);
  }
  if (!(flags & DB_WR_NORIGHTS)) DB_RecCheckPermission(rec, kRenameRights, 1);
  if (isObjectTable(rec)) checkObjectRename(rec, old, now, flags);
  if (rec->td->obj.id == kUsers) DB_RehashRenamedUser(rec, old, now);
  if (const ErrorCode code = DB_RecRename(rec, old, now, &catches)) return code;
  cascade(rec, old, now, changed, count);
  Rec* dup = DB_RecDup(rec);
  DB_RecFind(dup, now, "=");
  DB_RecClose(dup);
  return 0;
}

}  // namespace

TriggerHooks DB_Hooks = kDefaultHooks;
const TriggerHooks& DB_TriggerHookDefaults() { return kDefaultHooks; }
u32 DB_RenameCounter = 0;

// ---- the trigger context ---------------------------------------------------------------------

DbTriggerContext DB_RecTriggerContext(Rec* rec, RecBuf* buf, RecBuf* other) {
  if (!rec->triggerContext) {
    OwnerFrame frame;
    EXC_PushFrame(&frame, rec);
    const DbTriggerContext context = DB_Hooks.CreateContext(rec, buf, other);
    const bool destroyed = frame.owner == nullptr;
    EXC_PopFrame(&frame);
    if (destroyed) EXC_Throw(0);  // the Rec is gone: nothing is left to write through
    rec->triggerContext = reinterpret_cast<void*>(context);
  }
  DB_RecCheckPermission(rec, DB_RIGHTS_EXECUTE, 1);
  return reinterpret_cast<DbTriggerContext>(rec->triggerContext);
}

void DB_RecReleaseTriggerContext(Rec* rec) {
  if (!rec->triggerContext) return;
  const DbTriggerContext context = reinterpret_cast<DbTriggerContext>(rec->triggerContext);
  rec->triggerContext = nullptr;
  DB_Hooks.ReleaseContext(context);
}

// ---- INSERT, DELETE, DELETEALL ------------------------------------------------------------------

ErrorCode DB_RecInsertTrigger(Rec* rec, RecBuf* buf, RecBuf* other, u32 flags) {
  runTrigger(rec, DB_TRG_INSERT, buf, other, flags);
  return DB_RecInsert(rec, buf, 0);
}

ErrorCode DB_RecDeleteTrigger(Rec* rec, RecBuf* buf, RecBuf* other, u32 flags) {
  runTrigger(rec, DB_TRG_DELETE, buf, other, flags);
  return DB_RecDelete(rec, buf, 0);
}

void DB_RecDeleteAllTrigger(Rec* rec, u32 flags) {
  if (!(flags & DB_WR_TRIGGERS) || !DB_Hooks.HasTrigger(DB_TRG_DELETE, rec, 0)) {
    DB_RecDeleteAll(rec, flags);
    return;
  }
  Rec* copy = DB_RecCopy(rec, 0);
  DB_RecLockTable(copy, 2);
  eachRecord(copy, [&](RecBuf* record) {
    runTrigger(copy, DB_TRG_DELETE, record, record, flags);
    DB_RecDelete(copy, record, 0);
  });
  DB_RecClose(copy);
}

void DB_TableDeleteAllTrigger(i32 table, u32 flags, u32 allPermissions) {
  Rec* rec = nullptr;
  DB_RecOpen(&rec, table);
  if (allPermissions) DB_RecPermitAll(rec);
  DB_RecDeleteAllTrigger(rec, flags);
  DB_RecClose(rec);
}

// ---- MODIFY -------------------------------------------------------------------------------------

ErrorCode DB_RecModifyTrigger(Rec* rec, RecBuf* now, RecBuf* old, u32 flags) {
  u32 changed[DB_CHANGED_FIELDS_ROOM] = {};
  const u32 count = old ? DB_RecChangedKeyFields(rec, old, now, changed) : 0;
  if (count == 0) {
    runModifyTrigger(rec, now, old, flags);
    return DB_RecModify(rec, now, nullptr, 0);
  }
  return renameRecord(rec, now, old, flags, changed, count);
}

ErrorCode DB_RecModifyOnlyTrigger(Rec* rec, RecBuf* now, RecBuf* old, u32 flags) {
  runModifyTrigger(rec, now, old, flags);
  return DB_RecModify(rec, now, nullptr, 0);
}

void DB_RecModifyAll(Rec* rec, u32 number, const void* value, u32 flags) {
  const FieldDesc* field = DB_RecField(rec, number);
  if (!field || !(field->flags & DB_FIELD_ENABLED_NORMAL) || field->type == TYP_VALUEREF) return;
  if (DB_RecIsKeyPartField(rec, field)) raiseField(DB_ERR_MODIFYALL_KEY, rec, field);
  const i32 length = DB_FieldValueSize(field, value);
  if (length > DB_FieldDataSize(field)) raiseField(DB_ERR_MODIFYALL_LONG, rec, field);
  DB_RecLockTable(rec, 2);
  // The walk goes by the primary key, which holds no field that is written
  // here: under a key with the field a changed record would move ahead of
  // the walk and be met again.
  Rec* walk = DB_RecCopy(rec, DB_PART_KEY);
  const bool triggers = (flags & DB_WR_TRIGGERS) != 0;
  eachRecord(walk, [&](RecBuf* record) {
    RecBuf* changed = DB_RecBufDup(walk, record);
    DB_RecSetField(walk, changed, field, field->type, value, length, 0);
    if (triggers) {
      runModifyTrigger(walk, changed, record, flags);
      DB_RecModify(walk, changed, nullptr, 0);
    } else {
      DB_RecModify(rec, changed, record, DB_WR_NOBLOBS);
    }
    DB_RecBufFree(changed);
  });
  DB_RecClose(walk);
}

// ---- keys ---------------------------------------------------------------------------------------

u32 DB_RecChangedKeyFields(const Rec* rec, const RecBuf* a, const RecBuf* b, std::span<u32> out) {
  u32 count = 0;
  const u8* da = DB_RecBufData(a);
  const u8* db = DB_RecBufData(b);
  for (const FieldDesc* f = DB_RecFirstField(rec); f && DB_RecIsKeyPartField(rec, f);
       f = DB_FieldNext(f, 0)) {
    const i32 used = DB_RecFieldLength(f, da + f->offset);
    if (used <= 0 || std::memcmp(da + f->offset, db + f->offset, static_cast<size_t>(used)) == 0)
      continue;
    if (count + 1 < out.size()) out[count++] = f->number;
  }
  if (!out.empty()) out[count] = 0;
  return count;
}

u32 DB_RecSameKey(const Rec* rec, const RecBuf* a, const RecBuf* b) {
  if (a == b || !keyBytesDiffer(rec, a, b)) return 1;
  return changedKeyCount(rec, a, b) == 0 ? 1 : 0;
}

// ---- the rename cascade ------------------------------------------------------------------------

void DB_RecRenameRelated(Rec* dependent, Rec* source, RecBuf* old, RecBuf* now, const u32* changed,
                         u32 count) {
  constexpr u32 kValidatedRelation =
      DB_FIELD_ENABLED_NORMAL | DB_FIELD_HAS_RELATION | DB_FIELD_RELATION_1369;
  // Only normal fields hold values to carry over: a FlowFilter with a
  // relation has nothing stored in the records.
  for (const FieldDesc* f = DB_RecFirstField(dependent); f; f = DB_FieldNext(f, 0)) {
    if ((f->flags & kValidatedRelation) != kValidatedRelation) continue;
    eachAlternative(dependent, f, [&](const Alternative& a) {
      renameAlternative(dependent, f, source, old, now, changed, count, a);
    });
  }
}

}  // namespace rt
