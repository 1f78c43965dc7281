// rechandle.cpp: table handles: open, close, copies, company, RESET,
// permissions, COUNT and statistics.
#include "db/rechandle.h"

#include <cstring>

#include "db/db_err.h"
#include "db/db_services.h"
#include "db/db_util.h"
#include "db/field.h"
#include "db/flt_use.h"
#include "db/rec_find.h"
#include "db/rec_marks.h"
#include "db/rec_trigger.h"
#include "rt/dynarray.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/taglist.h"

namespace rt {

// Opens, copies, redirects and closes table handles (Rec) over table objects shared through the
// object cache. Opening looks for a cache entry that fits the company, calls DB_TableOpener on a
// miss, and wraps the entry in a zeroed handle holding one reference, which the destroy message
// gives back. Key, order, filters and collected rights belong to the handle, so several handles
// can use one table independently. Permission checks add rights in steps and remember how far they
// got. Counting, emptiness and statistics run on a handle, often a temporary one with all rights.
TableOpener DB_TableOpener = DB_RemoteTableOpener;

namespace {

bool blank(const char* company) { return !company || !*company; }

// Null and blank are the same company here, and at most DB_OBJ_TEXT30 bytes are compared, with
// case significant.
bool sameCompany(const char* a, const char* b) {
  return std::strncmp(a ? a : "", b ? b : "", DB_OBJ_TEXT30) == 0;
}

// The object's own handler may answer with another operations table; an answer of 0 falls back to
// t->ops.
const TableOps* opsOf(TableObj* t) {
  const uptr answer = MEM_Send(t, DB_MSG_GET_OPS, MEM_SEND_SELF, 0);
  return answer ? reinterpret_cast<const TableOps*>(answer) : t->ops;
}

// Whether the cached table keeps its data per company.
bool perCompany(ObjCacheEntry* e) {
  auto* t = static_cast<TableObj*>(e->Data);
  return DB_TDDataPerCompany(opsOf(t)->GetTD(t)) != 0;
}

// The cached entry a Rec of the table in `company` may use: a non-blank
// company's own entry; the blank company's entry of a table that is not
// kept per company; for a blank company, the current company's entry.
ObjCacheEntry* lookup(i32 table, const char* company) {
  ObjCacheEntry* e = DB_ObjCacheGet(DB_OBJTYPE_TABLEDATA, table, company);
  if (!blank(company)) {
    if (e) return e;
    e = DB_ObjCacheGet(DB_OBJTYPE_TABLEDATA, table, "");
    // Null makes DB_RecOpenIn open the table for the named company instead of using a blank entry
    // whose data is kept per company.
    return e && !perCompany(e) ? e : nullptr;
  }
  if (e && !perCompany(e)) return e;
  const char* current = DB_CurrentCompany();
  return blank(current) ? nullptr : DB_ObjCacheGet(DB_OBJTYPE_TABLEDATA, table, current);
}

void notify(Rec* rec, u32 kind) {
  // Counted before the callback runs, so a callback that reads the change count sees the new
  // value. The count also rises when no callback is set.
  rec->changeCount++;
  if (rec->callback) rec->callback(rec, kind, rec->callbackArg);
}

Rec* newRec(ObjCacheEntry* e) {
  auto* rec = static_cast<Rec*>(MEM_AllocZero(sizeof(Rec)));
  rec->table = static_cast<TableObj*>(e->Data);
  rec->entry = e;
  rec->ops = opsOf(rec->table);
  rec->td = rec->ops->GetTD(rec->table);
  // From here on, freeing the block releases the entry through DB_RecHandler, which is balanced by
  // the reference taken on the next line.
  MEM_SetHandler(rec, DB_RecHandler);
  DB_ObjReference(e);
  return rec;
}

[[noreturn]] void raiseNoKey(const Rec* rec, u32 key) {
  DB_Raise(DB_ERR_NO_KEY, {DB_ArgRec(DB_ARG_TABLE, rec), ArgInt(DB_ARG_NUMBER, key)});
}

void copyKeyAndOrder(Rec* to, const Rec* from) {
  if (from->key != to->key) {
    // Checked before anything is assigned, so a disabled key leaves the target's key and order as
    // they were.
    if (!DB_TDKeyEnabled(to->td, from->key)) raiseNoKey(to, from->key);
    to->key = from->key;
    to->filters.toPrepare = 1;
    notify(to, DB_CHANGE_KEY);
  }
  // Compared as truth values: any two nonzero values are the same direction and cause no
  // notification.
  if ((from->descending != 0) != (to->descending != 0)) {
    to->descending = from->descending ? 1 : 0;
    notify(to, DB_CHANGE_ORDER);
  }
}

// Every filter of every group: the target's go, the source's state is
// copied with a store of its own.
void copyFilters(Rec* to, const Rec* from) {
  // A handle's own filters are already in place; resetting them first would
  // lose them.
  if (to == from) return;
  DB_FltResetAll(to);
  std::memcpy(&to->filters, &from->filters, sizeof to->filters);
  // After the memcpy both handles refer to one store; without this step a filter change in one
  // would reach the other.
  if (to->filters.store.flags & DA_INITIALISED) DA_Unshare(&to->filters.store);
  // The copied prepared state was made for the source's key, so a target on another key has to
  // prepare again.
  if (to->key != from->key) to->filters.toPrepare = 1;
  notify(to, DB_CHANGE_FILTERS);
}

// Copies what `include` names, with the target as owner of what is made.
void copyParts(Rec* to, Rec* from, u32 include) {
  OwnerFrame frame;
  EXC_PushFrame(&frame, to);
  // The key goes before the filters: copyFilters then finds equal keys and can keep the source's
  // prepared state, overwriting the toPrepare set by the key change.
  if (include & DB_PART_KEY) copyKeyAndOrder(to, from);
  if (include & DB_PART_FILTERS) copyFilters(to, from);
  if (include & DB_PART_MARKS) DB_RecCopyMarks(to, from);
  EXC_PopFrame(&frame);
}

}  // namespace

// ---- opening and closing -------------------------------------------------------------------

ErrorCode DB_RecOpenIn(Rec** out, i32 table, const char* company) {
  DbTakenCatch caught;
  *out = nullptr;
  // Null means the current company, while an empty string asks for the blank company;
  // DB_RecOpenObjectTable relies on that difference.
  if (!company) company = DB_CurrentCompany();
  ObjCacheEntry* e = lookup(table, company);
  if (!e) {
    ObjRec key;
    DB_ObjKeyInit(&key, DB_OBJTYPE_TABLEDATA, table,
                  blank(company) ? DB_CurrentCompany() : company);
    TableObj* obj = nullptr;
    const ErrorCode code = DB_TableOpener(&obj, &key);
    if (code) {
      // A code the caller catches is returned with *out still null; any other code raises with the
      // key that was not found.
      if (caught.holds(code)) return code;
      DB_ObjRaiseNotFound(code, &key);
    }
    e = DB_ObjCachePut(&key, obj);
  }
  *out = newRec(e);
  return 0;
}

ErrorCode DB_RecOpen(Rec** out, i32 table) { return DB_RecOpenIn(out, table, nullptr); }

// Only the id and company of the key are used; the type is taken to be table data.
ErrorCode DB_RecOpenObj(Rec** out, const ObjRec* key) {
  return DB_RecOpenIn(out, key->id, key->company);
}

Rec* DB_RecOpenObjectTable() {
  Rec* rec = nullptr;
  // The returned code is dropped, so a caught opening error shows only as a null result.
  DB_RecOpenIn(&rec, DB_TABLE_OBJECT, "");
  return rec;
}

void DB_RecClose(Rec* rec) { MEM_Free(rec); }

uptr DB_RecHandler(void* block, u32 msg, u32 flags, uptr arg) {
  auto* rec = static_cast<Rec*>(block);
  if (flags & MEM_SEND_SELF) {
    switch (msg) {
      case MEM_MSG_DESTROY:
        // Done while the table is still referenced, since the release below may close it.
        DB_RecReleaseTriggerContext(rec);
        if (ObjCacheEntry* e = rec->entry) {
          TableObj* table = rec->table;
          const TableOps* ops = rec->ops;
          // Cleared before the release, so that a DB_MSG_USES_ENTRY query arriving during Close no
          // longer matches this handle.
          rec->entry = nullptr;
          // The class closes the table only when the release answers 0; otherwise the table object
          // stays open.
          if (DB_ObjRelease(e) == 0 && ops->Close) ops->Close(table);
        }
        break;
      case DB_MSG_GET_PROPS:
        if (rec->td) return reinterpret_cast<uptr>(DB_TDProps(rec->td));
        break;
      case DB_MSG_USES_ENTRY:
        if (rec->entry && rec->entry == reinterpret_cast<ObjCacheEntry*>(arg))
          return reinterpret_cast<uptr>(rec);
        break;
      case DB_MSG_PENDING:
        rec->pending = 0;
        break;
      case DB_MSG_RESET_PERMISSIONS:
        // Rights given by DB_RecPermitAll are pinned and survive; other handles collect theirs
        // again from step 0 at the next check.
        if (!rec->pinned) rec->permStep = rec->permMask = 0;
        break;
      default:
        break;
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

// The duplicate takes its own reference and starts with the zeroed state: key 0, ascending, no
// filters. Collected rights are carried over, but not the pin, so a permission reset does affect
// it.
Rec* DB_RecDup(Rec* rec) {
  Rec* dup = newRec(rec->entry);
  dup->permStep = rec->permStep;
  dup->permMask = rec->permMask;
  return dup;
}

Rec* DB_RecCopy(Rec* rec, u32 parts) {
  Rec* copy = DB_RecDup(rec);
  // Here parts names what to leave out, hence the inversion; in DB_RecCopyView the same flags name
  // what to copy.
  if (parts != DB_PART_NONE) copyParts(copy, rec, ~parts);
  return copy;
}

void DB_RecCopyView(Rec* to, Rec* from, u32 parts) {
  // Key numbers and filters have a meaning only within one TD, so the descriptors must be the very
  // same object.
  if (to->td != from->td)
    DB_Raise(DB_ERR_OTHER_TABLE, {DB_ArgRec(DB_ARG_TABLE, from), DB_ArgRec(DB_ARG_REC2, to)});
  copyParts(to, from, parts);
}

ErrorCode DB_RecChangeCompany(Rec* rec, const char* company) {
  DbTakenCatch caught;
  const u32 catchNotFound = caught.holds(DB_ERR_NOT_FOUND) ? 1 : 0;
  // An entry with a blank company is not tied to one company, so there is nothing to switch and
  // the call succeeds.
  if (blank(rec->entry->obj.company)) return 0;
  if (!company) company = DB_CurrentCompany();
  if (sameCompany(company, rec->entry->obj.company)) return 0;
  if (const ErrorCode code = DB_CheckCompany(company, catchNotFound, 0)) return code;
  if (rec->pending) DB_Raise(DB_ERR_PENDING, {DB_ArgRec(DB_ARG_TABLE, rec)});
  Rec* other = nullptr;
  {
    OwnerFrame frame;
    // The second handle becomes a child of rec, so it goes with rec if the TD check below raises.
    EXC_PushFrame(&frame, rec);
    DB_RecOpenIn(&other, rec->entry->obj.id, company);
    EXC_PopFrame(&frame);
  }
  if (other->td != rec->td)
    DB_Raise(DB_ERR_OTHER_TABLE, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgRec(DB_ARG_REC2, other)});
  // After the swaps rec uses the new company's table and other holds the former one, so closing
  // other releases the old entry. Key, filters and marks stay in rec, which is why both must share
  // one TD.
  std::swap(rec->table, other->table);
  std::swap(rec->entry, other->entry);
  std::swap(rec->ops, other->ops);
  // The rights were collected for the former company's entry and must be worked out again.
  rec->permStep = rec->permMask = 0;
  DB_RecClose(other);
  return 0;
}

void DB_RecReset(Rec* rec, u32 flags) {
  // Checked first, so that a refused RESET changes nothing.
  if (rec->key != 0 && !DB_TDKeyEnabled(rec->td, 0)) raiseNoKey(rec, 0);
  DB_FltResetAll(rec);
  rec->filters.group = 0;
  if (rec->key != 0) {
    rec->key = 0;
    rec->filters.toPrepare = 1;
    // Notified only on a real change, so resetting a handle already on key 0 and ascending reports
    // neither key nor order.
    notify(rec, DB_CHANGE_KEY);
  }
  if (rec->descending) {
    rec->descending = 0;
    notify(rec, DB_CHANGE_ORDER);
  }
  DB_RecClearMarks(rec);
  DB_RecSetMarkedOnly(rec, 0);
  DB_RecReleaseTriggerContext(rec);
  if (flags & DB_RESET_COMPANY) DB_RecChangeCompany(rec, nullptr);
}

void DB_RecSetPending(Rec* rec, u32 done) {
  const u32 pending = done ? 0 : 1;
  // Repeated calls stop here, so the table gets one +1 or -1 for each change of state: done = 0
  // sets the flag and adds 1, a second done = 0 does nothing.
  if (rec->pending == pending) return;
  rec->pending = pending;
  if (rec->ops->AddPending) rec->ops->AddPending(rec->table, pending ? 1 : -1);
}

// ---- information -------------------------------------------------------------------------------

ObjCacheEntry* DB_RecEntry(const Rec* rec) { return rec->entry; }
const char* DB_RecTableName(const Rec* rec) { return rec->entry->obj.name; }
const char* DB_RecCaption(const Rec* rec) { return DB_TDCaption(rec->td); }

const FieldDesc* DB_RecFirstField(const Rec* rec) {
  return DB_TDFieldCount(rec->td, 0) ? DB_TDFieldAt(rec->td, 0) : nullptr;
}

u32 DB_RecFieldCount(const Rec* rec, u32 flags) { return DB_TDFieldCount(rec->td, flags); }

const FieldDesc* DB_RecField(const Rec* rec, u32 number) {
  DbTakenCatch caught;
  if (const FieldDesc* f = DB_TDField(rec->td, number, 0)) return f;
  // With DB_ERR_NO_FIELD caught by the caller, an unknown number gives null instead of raising.
  if (caught.holds(DB_ERR_NO_FIELD)) return nullptr;
  DbFieldRef ref;
  DB_FieldRefRec(&ref, rec, number, 0);
  DB_Raise(DB_ERR_NO_FIELD, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
}

const FieldDesc* DB_FieldNextBlob(const FieldDesc* f) {
  // The search starts after f, so passing each result back in walks through the BLOB fields and
  // ends with null.
  for (f = DB_FieldNext(f, 0); f; f = DB_FieldNext(f, 0))
    if (f->type == TYP_VALUEREF) return f;
  return nullptr;
}

const FieldDesc* DB_RecFirstBlobField(const Rec* rec) {
  if (!rec->td->hasBlob) return nullptr;
  const FieldDesc* f = DB_RecFirstField(rec);
  // A null f is returned as it is, since DB_FieldNextBlob steps from its argument at once.
  return !f || f->type == TYP_VALUEREF ? f : DB_FieldNextBlob(f);
}

// A class without stamps answers a constant 1, so comparing two of its stamps never shows a
// change.
u32 DB_RecStamp(const Rec* rec) { return rec->ops->GetStamp ? rec->ops->GetStamp(rec->table) : 1; }

u32 DB_RecChangeCount(const Rec* rec) { return rec->changeCount; }

void DB_RecSetCallback(Rec* rec, RecChangeFn callback, uptr argument) {
  rec->callback = callback;
  rec->callbackArg = argument;
}

void DB_RecGetCallback(const Rec* rec, RecChangeFn* callback, uptr* argument) {
  *callback = rec->callback;
  *argument = rec->callbackArg;
}

void DB_RecSetOwner(Rec* rec, void* owner) { MEM_SetOwner(rec, owner); }

u32 DB_RecTableDropped(const Rec* rec) { return rec->entry->InTree ? 0 : 1; }

// ---- operations
// ----------------------------------------------------------------------------------

void DB_RecLockTable(Rec* rec, u32 mode) {
  if (DB_TDFieldCount(rec->td, 0) == 0) DB_Raise(DB_ERR_NO_FIELDS, {DB_ArgRec(DB_ARG_TABLE, rec)});
  if (!rec->ops->LockTable) DB_Raise(DB_ERR_NOT_SUPPORTED, {DB_ArgRec(DB_ARG_TABLE, rec)});
  rec->ops->LockTable(rec->table, mode);
}

u32 DB_ObjIndirectRights(i32 type, i32 id, u32 mask, void* block) {
  if (!block) return mask;
  // Ancestors are asked too, so a block without properties of its own can use those of its owner.
  // Without any list the mask comes back unchanged.
  const auto* props = reinterpret_cast<const u8*>(
      MEM_Send(block, DB_MSG_GET_PROPS, MEM_SEND_SELF | MEM_SEND_ANCESTORS, 0));
  const u8* entry = props ? TAG_Find(props, DB_PROP_INDIRECTPERMISSIONS) : nullptr;
  if (!entry) return mask;
  // Entries {i32 type, i32 id, u32 mask} ended by an id of 0, read only
  // within the property's data.
  const u8* list = TAG_EntryData(entry);
  // The division drops an incomplete last entry: 30 bytes give 2 entries.
  const u32 n = TAG_DataLen(entry) / 12;
  u32 granted = mask;
  for (u32 i = 0; i < n; ++i) {
    i32 t, o;
    u32 m;
    // Copied bytewise because the property data need not be aligned for 4-byte reads.
    std::memcpy(&t, list + 12 * i, 4);
    std::memcpy(&o, list + 12 * i + 4, 4);
    std::memcpy(&m, list + 12 * i + 8, 4);
    if (o == 0) break;
    // A right is granted only when both the entry and the caller's mask hold its indirect bit; the
    // shift turns it into the direct bit. Testing mask, not granted, keeps one entry from building
    // on another.
    if (t == type && o == id) granted |= (m & mask) >> DB_RIGHTS_INDIRECT_SHIFT;
  }
  return granted;
}

ErrorCode DB_RecCheckPermission(Rec* rec, u32 required, u32 raise) {
  auto covered = [required](u32 mask) { return (mask & required) == required; };
  if (covered(rec->permMask)) return 0;
  ObjCacheEntry* e = rec->entry;
  const i32 id = e->obj.id;
  void* owner = MEM_GetOwner(rec);
  // The step is kept in the handle, so a later check resumes there: if step 0 was enough, permStep
  // is 1 and a check needing more starts with step 1.
  while (rec->permStep < DB_PERM_STEP_DONE) {
    switch (rec->permStep) {
      case 0:
        // The class's answer is stored in the shared entry, so other handles on the table need not
        // ask again.
        if (!e->PermissionsCalculated) {
          e->Permissions =
              rec->ops->GetPermissions ? rec->ops->GetPermissions(rec->table) : DB_RIGHTS_ALL;
          e->PermissionsCalculated = 1;
        }
        // The only step that assigns; the later ones add to the mask, so this one has to come
        // first.
        rec->permMask = e->Permissions;
        break;
      case 1:
        // Only for tables without a company: the current company's rights are added, execute
        // excepted, which step 2 takes from the table object.
        if (blank(e->obj.company))
          rec->permMask |=
              DB_EffectivePermissions(DB_OBJTYPE_TABLEDATA, id, DB_CurrentCompany(), 0, 1, 1) &
              ~DB_RIGHTS_EXECUTE;
        break;
      case 2:
        if (blank(e->obj.company))
          rec->permMask |=
              DB_EffectivePermissions(DB_OBJTYPE_TABLE, id, DB_CurrentCompany(), 0, 1, 1) &
              DB_RIGHTS_EXECUTE;
        break;
      case 3:
        rec->permMask |= DB_ObjIndirectRights(DB_OBJTYPE_TABLEDATA, id, rec->permMask, owner) &
                         ~DB_RIGHTS_EXECUTE;
        break;
      case 4:
        rec->permMask |=
            DB_ObjIndirectRights(DB_OBJTYPE_TABLE, id, rec->permMask, owner) & DB_RIGHTS_EXECUTE;
        break;
      default:
        break;
    }
    // Advanced before the test, so an early return does not repeat the finished step next time.
    rec->permStep++;
    if (covered(rec->permMask)) return 0;
  }
  // The running code's grants count for this check only.
  void* running = EXC_TopFrame ? EXC_TopFrame->owner : nullptr;
  // A local copy, so rights lent by the running code do not stay in the handle.
  u32 mask = rec->permMask;
  mask |= DB_ObjIndirectRights(DB_OBJTYPE_TABLEDATA, id, mask, running) & ~DB_RIGHTS_EXECUTE;
  if (covered(mask)) return 0;
  mask |= DB_ObjIndirectRights(DB_OBJTYPE_TABLE, id, mask, running) & DB_RIGHTS_EXECUTE;
  if (covered(mask)) return 0;
  const ErrorCode code = DB_MissingRightError(0, required, rec->permMask);
  // A code of 0 counts as permitted, even though the mask did not cover the request.
  if (!code || !raise) return code;
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec)});
}

void DB_RecPermitAll(Rec* rec) {
  rec->permMask = DB_RIGHTS_ALL;
  // Step 0 would overwrite the full mask with the entry's permissions; starting at 1 leaves only
  // steps that add.
  rec->permStep = 1;
  rec->pinned = 1;
}

void DB_RecCheckFieldClass(const Rec* rec, const FieldDesc* f, u32 required, u32 forbidden) {
  const u32 flags = f->flags;
  ErrorCode code = 0;
  const u32 present = flags & forbidden;
  const u32 missing = required & ~flags;
  // Forbidden flags are tested before missing ones, so a disabled FlowField where FlowFields are
  // forbidden is reported as a FlowField, not as disabled.
  if (present & DB_FIELD_FLOWFIELD)
    code = DB_ERR_FIELD_IS_FLOWFIELD;
  else if (present & DB_FIELD_FLOWFILTER)
    code = DB_ERR_FIELD_IS_FLOWFILTER;
  else if (missing & DB_FIELD_ENABLED)
    code = DB_ERR_FIELD_DISABLED;
  else if (missing & DB_FIELD_FLOWFIELD)
    code = DB_ERR_NOT_FLOWFIELD;
  else if (missing & DB_FIELD_FLOWFILTER)
    code = DB_ERR_NOT_FLOWFILTER;
  if (code) DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldDesc(DB_ARG_FIELD, f)});
}

u32 DB_RecCount(Rec* rec) {
  // The class reads the prepared filter state, and the FlowField filter
  // count that chooses the path is set by preparation.
  DB_FltPrepare(rec);
  // The class counts only what it can decide from key and filters; marks and FlowField filters
  // need each record looked at, so those cases walk.
  if (!rec->markedOnly && rec->filters.flowFieldFilters == 0 && rec->ops->Count) {
    const u32 n = rec->ops->Count(rec->table, rec->key, &rec->filters);
    // An empty answer needs no right, as the class gave it (a filtered
    // set's emptiness is not kept from a user without read rights).
    if (n) DB_RecCheckPermission(rec, DB_RIGHTS_READ, 1);
    return n;
  }
  return DB_RecCountByWalking(rec);
}

namespace {

// What `what` answers of a temporary Rec on a table (flag DB_COUNT_ALL_RIGHTS:
// with every permission). The caller's catch list is taken: an answer could
// not tell a caught error, so a table that cannot be opened raises.
u32 askTemporaryRec(i32 table, const char* company, u32 flags, u32 (*what)(Rec*)) {
  DbTakenCatch caught;
  Rec* rec = nullptr;
  DB_RecOpenIn(&rec, table, company);
  if (flags & DB_COUNT_ALL_RIGHTS) DB_RecPermitAll(rec);
  const u32 answer = what(rec);
  DB_RecClose(rec);
  return answer;
}

}  // namespace

u32 DB_TableCount(i32 table, u32 flags) {
  return askTemporaryRec(table, nullptr, flags, DB_RecCount);
}

void DB_RecStatistics(Rec* rec, RecStatistics* out) {
  if (rec->ops->GetStatistics) return rec->ops->GetStatistics(rec->table, out);
  // The duplicate has no filters or marks, so the count covers the whole table whatever view rec
  // has, and the full rights stay off rec.
  Rec* dup = DB_RecDup(rec);
  DB_RecPermitAll(dup);
  std::memset(out, 0, sizeof *out);
  const u32 keys = DB_TDKeyCount(rec->td);
  const u32 count = DB_RecCount(dup);
  DB_RecClose(dup);
  out->words[0] = keys;
  out->words[1] = count;
  out->words[2] = 10000;
  for (u32 k = keys; k-- > 0;) {
    // Keys from DB_MAX_KEYS on are left out of the figures, though words[0] still counts them.
    if (k >= DB_MAX_KEYS) continue;
    i16 size = 0;
    if (k == 0) {
      size = static_cast<i16>(rec->td->pkLength);
    } else if (const u8* segments = DB_TDKeySegments(rec->td, k)) {
      // For a secondary key the size is the first two bytes of its segment data.
      std::memcpy(&size, segments, 2);
    }
    // Rounded up to whole kilobytes: size 40 and 100 records give (4000 + 1023) / 1024 = 4. The
    // product is 64-bit so large tables do not overflow it, and a negative size counts as 0.
    const u64 kb = (static_cast<u64>(size > 0 ? size : 0) * count + 1023) / 1024;
    // Each key has two words from index 6 on: key 0 uses 6 and 7, key 2 uses 10 and 11. The total
    // of the sizes gathers in words[3].
    out->words[6 + 2 * k] = 10000;
    out->words[7 + 2 * k] = static_cast<u32>(kb);
    out->words[3] += static_cast<u32>(kb);
  }
}

// ---- progress and emptiness ------------------------------------------------------------------

void DB_ProgressOpenFor(uptr* out, TextId text, Rec* rec) {
  const u32 style = DB_ProgressStyle(text);
  *out = DB_ProgressOpen(text, style);
  if (!*out) EXC_Throw(0);
  if ((style & DB_PROGRESS_SHOW_TABLE) &&
      !DB_ProgressUpdate(*out, DB_PROGRESS_TABLE, reinterpret_cast<uptr>(DB_RecTableName(rec)))) {
    // Closed and cleared before the throw, so the owner of the handle does not close it a second
    // time.
    DB_ProgressUpdate(*out, DB_PROGRESS_CLOSE, 0);
    *out = 0;
    EXC_Throw(0);
  }
}

void DbRecProgress::start() { OSL_TimerStart(&timer); }

void DbRecProgress::update(Rec* rec, u32 count) {
  // Calls within the period return at once, so update can be called for each record; start must
  // have set the timer first.
  if (OSL_TimerElapsed(&timer) <= DB_ProgressPeriod) return;
  OSL_TimerStart(&timer);
  // Opened only once a period has passed, so a short operation shows no progress window.
  if (!handle) DB_ProgressOpenFor(&handle, text, rec);
  if (!DB_ProgressUpdate(handle, DB_PROGRESS_RECORDS, count)) {
    // A failed update ends the whole operation: the window is closed, then the throw leaves the
    // caller's loop.
    close();
    EXC_Throw(0);
  }
}

void DbRecProgress::close() {
  if (handle) DB_ProgressUpdate(handle, DB_PROGRESS_CLOSE, 0);
  // Zero makes a repeated close do nothing and lets a later update open a new window.
  handle = 0;
}

u32 DB_RecIsEmpty(Rec* rec) { return DB_RecHasRecords(rec) ? 0 : 1; }

u32 DB_ObjTableIsEmpty(const ObjRec* key, u32 flags) {
  // Uses the key's own company, where DB_TableCount takes the current one.
  return askTemporaryRec(key->id, key->company, flags, DB_RecIsEmpty);
}

}  // namespace rt
