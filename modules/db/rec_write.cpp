// rec_write.cpp: INSERT, DELETE, MODIFY, DELETEALL and RENAME, the BLOB
// writes, the Object-table rules and the security-table cascades.
#include "db/rec_write.h"

#include <cstring>

#include "db/db_err.h"
#include "db/db_services.h"
#include "db/db_util.h"
#include "db/flt_match.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "rt/exc.h"
#include "rt/paths.h"
#include "types/cht.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

// Tables with rules of their own.
constexpr i32 kUsers = 2000000002;
constexpr i32 kMemberOf = 2000000003;
constexpr i32 kRoles = 2000000004;
constexpr i32 kPermissions = 2000000005;
constexpr i32 kCompanies = 2000000006;
constexpr i32 kWindowsAccess = 2000000053;
constexpr i32 kWindowsLogins = 2000000054;

// Object-table fields the writes filter on.
constexpr u32 kObjType = 1;
constexpr u32 kObjCompany = 2;
constexpr u32 kObjId = 3;
constexpr u32 kObjName = 4;
constexpr u32 kObjNameKey = 1;  // key (type, name)
// The flags a MODIFY gives the commit of a changed definition, besides the
// call's own rights bits.
constexpr u32 kCommitFromModify = 0x11;

ObjRec* objRow(RecBuf* buf) { return reinterpret_cast<ObjRec*>(DB_RecBufData(buf)); }

// Ranges the Object table on an object type. The type field is an Option
// field in the Object table's own description: the range takes the field's
// type (an Integer range on it would not compile).
void rangeOnType(Rec* objs, const i32* type) {
  DB_FltSetRangeTyped(objs, kObjType, DB_RecField(objs, kObjType)->type, type, nullptr);
}
bool isObjectTable(const Rec* rec) { return rec->td->obj.id == DB_TABLE_OBJECT; }
bool isSecurityTable(const Rec* rec) { return rec->td->specialSystem != 0; }
bool hasBlobs(const Rec* rec) { return rec->td->hasBlob != 0; }
u32 catchCount(const DbTakenCatch& caught) { return static_cast<u32>(caught.list.count); }

ValueRef refAt(const RecBuf* buf, const FieldDesc* f) {
  ValueRef r;
  std::memcpy(&r, DB_RecBufData(buf) + f->offset, sizeof r);
  return r;
}
void putRef(RecBuf* buf, const FieldDesc* f, ValueRef r) {
  std::memcpy(DB_RecBufData(buf) + f->offset, &r, sizeof r);
}

// The BLOB fields of a copy take the references of `from` (empty when null)
// as plain words: the copy owns no data of its own.
void takeBlobRefs(Rec* rec, RecBuf* copy, RecBuf* from) {
  for (const FieldDesc* f = DB_RecFirstBlobField(rec); f; f = DB_FieldNextBlob(f))
    putRef(copy, f, from ? refAt(from, f) : ValueRef{0, 0});
}

[[noreturn]] void raiseWithRecord(Rec* rec, RecBuf* buf, ErrorCode code) {
  DbRecRef ref;
  DB_RecRefRec(&ref, rec, 0, DB_RecBufData(buf));
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgRecRef(DB_ARG_KEY, &ref)});
}

// A class's result: returned when the taken list catches it, else raised.
ErrorCode classResult(Rec* rec, RecBuf* buf, const DbTakenCatch& caught, ErrorCode code) {
  if (code && !caught.holds(code)) raiseWithRecord(rec, buf, code);
  return code;
}

[[noreturn]] void raiseNotSupported(const Rec* rec) {
  DB_Raise(DB_ERR_NOT_SUPPORTED, {DB_ArgRec(DB_ARG_TABLE, rec)});
}

// The outcome of the table permission check, not raised: the class passes it
// on and the database fails the write with it.
RecPermission permission(Rec* rec, u32 mask, u32 flags) {
  return (flags & DB_WR_NORIGHTS) ? 0 : DB_RecCheckPermission(rec, mask, 0);
}

// The stored record of the buffer's primary key, or null.
RecBuf* readStored(Rec* rec, RecBuf* buf) { return DB_RecGet(rec, buf, 1); }

void afterRead(Rec* rec, RecBuf* buf) {
  if (rec->ops->AfterRead) rec->ops->AfterRead(rec->table, buf);
}

// The size of a row's loaded definition data (0 when none is loaded).
i32 loadedDefinitionSize(const ObjRec* row) {
  return (row->definition.word0 & TYP_REF_OWNED)
             ? static_cast<i32>(TYP_RefDataSize(row->definition.word0))
             : 0;
}

// A name compared in any letter case, as the collation folds letters: the
// names in their key form (weights and a length byte), each weight replaced
// by the first of its case group.
bool sameName(const char* a, const char* b) {
  char ta[DB_OBJ_NAME_MAX + 1] = {}, tb[DB_OBJ_NAME_MAX + 1] = {};
  std::memcpy(ta, a, strnlen(a, DB_OBJ_NAME_MAX));
  std::memcpy(tb, b, strnlen(b, DB_OBJ_NAME_MAX));
  u8 ka[DB_OBJ_NAME_MAX + 1], kb[DB_OBJ_NAME_MAX + 1];
  CHT_TextToKey(ka, ta, DB_OBJ_NAME_MAX);
  CHT_TextToKey(kb, tb, DB_OBJ_NAME_MAX);
  const u32 n = ka[DB_OBJ_NAME_MAX];
  if (n != kb[DB_OBJ_NAME_MAX]) return false;
  for (u32 i = 0; i < n; ++i)
    if (DB_Collation.lower[ka[i]] != DB_Collation.lower[kb[i]]) return false;
  return true;
}

// ---- default seams ---------------------------------------------------------------------

void ownRightsOnly(Rec*, const ObjRec* row, u32 mask, u32) {
  const char* company = row->company[0] ? row->company : DB_CurrentCompany();
  const u32 granted = DB_EffectivePermissions(row->type, row->id, company, 0, 1, 1);
  const ErrorCode code = DB_MissingRightError(1, mask, granted);
  if (!code) return;
  ObjRec copy;
  std::memcpy(&copy, row, sizeof copy);
  DB_Raise(code, {DB_ArgObjRec(DB_ARG_TABLE, &copy)});
}

void grantsUnreadable(Rec* rec, RecBuf* row) {
  if (loadedDefinitionSize(objRow(row)) > 0) raiseNotSupported(rec);
}

void noDefinitionCommit(Rec* rec, RecBuf*, u32) { raiseNotSupported(rec); }

constexpr DbWriteSeams kDefaultSeams = {.objCheckAccess = ownRightsOnly,
                                        .objCheckDefinitionGrants = grantsUnreadable,
                                        .commitDefinition = noDefinitionCommit};

// ---- Object-table rules ----------------------------------------------------------------

// The Object table filtered to the table-data rows (type 0) of a table, in
// every company; every permission.
Rec* openDataRows(i32 id) {
  Rec* objs = DB_RecOpenObjectTable();
  DB_RecPermitAll(objs);
  const i32 type = DB_OBJTYPE_TABLEDATA;
  rangeOnType(objs, &type);
  DB_FltSetRangeTyped(objs, kObjId, TYP_INTEGER, &id, nullptr);
  return objs;
}

// Calls visit(buffer) for every record within the Rec's filters, in the
// Rec's order, until it answers false.
template <class F>
void forEachRecord(Rec* rec, F&& visit) {
  RecBuf* buf = DB_RecBufAlloc(rec);
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(rec, buf, "-")) {
    while (visit(buf) && DB_RecNext(rec, buf, 1) != 0) {
    }
  }
  DB_RecBufFree(buf);
}

// DELETE of an Object row: a table-data row takes its table's data with it,
// a definition row its table-data rows (which must be empty unless
// DB_WR_NOEMPTYCHECK).
void deleteObjectData(const ObjRec* row, u32 flags) {
  if (row->type == DB_OBJTYPE_TABLEDATA && row->storageNumber != 0) {
    Rec* data = nullptr;
    DB_RecOpenObj(&data, row);
    DB_RecLockTable(data, 0);
    DB_RecDeleteAll(data, flags);
    if (!data->ops->DropTable) raiseNotSupported(data);
    data->ops->DropTable(data->table);
    DB_RecClose(data);
    return;
  }
  if (row->type != DB_OBJTYPE_TABLE) return;
  Rec* objs = openDataRows(row->id);
  if (!(flags & DB_WR_NOEMPTYCHECK)) {
    forEachRecord(objs, [&](RecBuf* b) {
      Rec* data = nullptr;
      DB_RecOpenObj(&data, objRow(b));
      DB_RecPermitAll(data);
      DB_RecLockTable(data, 0);
      const u32 n = DB_RecCount(data);
      DB_RecClose(data);
      if (n) DB_ObjRaiseNotFound(DB_ERR_TABLE_NOT_EMPTY, row);
      return true;
    });
  }
  DB_RecDeleteAll(objs, flags);
  DB_RecClose(objs);
}

// MODIFY of a definition row that is written as a row: its table-data rows
// take over the new name, flags, date and time.
void updateDataRows(const ObjRec* now) {
  Rec* objs = openDataRows(now->id);
  forEachRecord(objs, [&](RecBuf* b) {
    ObjRec* r = objRow(b);
    std::memcpy(r->name, now->name, sizeof r->name);
    r->modified = now->modified;
    r->field6 = now->field6;
    r->date = now->date;
    r->time = now->time;
    std::memcpy(r->field12, now->field12, sizeof r->field12);
    DB_RecModify(objs, b, nullptr, DB_WR_INTERNAL);
    DB_ObjInvalidate(r);
    return true;
  });
  DB_RecClose(objs);
}

// RENAME of a definition row to another id: its table-data rows move along.
void moveDataRows(Rec* rec, i32 from, i32 to) {
  Rec* objs = openDataRows(from);
  forEachRecord(objs, [&](RecBuf* b) {
    RecBuf* moved = DB_RecBufDup(rec, b);
    DB_RecDelete(rec, b, DB_WR_INTERNAL);
    DB_ObjCacheDropKey(objRow(b));
    objRow(moved)->id = to;
    DB_RecInsert(rec, moved, DB_WR_INTERNAL);
    DB_ObjInvalidate(objRow(moved));
    DB_RecBufFree(moved);
    return true;
  });
  DB_RecClose(objs);
}

// ---- security-table cascades --------------------------------------------------------------

struct Cascade {
  i32 from;     // the table a record was deleted from
  i32 to;       // the table whose dependent rows go
  u32 toField;  // filtered to the deleted record's field 1
};
constexpr Cascade kCascades[] = {
    {kUsers, kMemberOf, 1},
    {kRoles, kMemberOf, 3},
    {kRoles, kWindowsAccess, 2},
    {kRoles, kPermissions, 1},
    {kWindowsLogins, kWindowsAccess, 1},
};

void deleteDependents(Rec* rec, RecBuf* buf, u32 flags) {
  const i32 table = rec->td->obj.id;
  if (table != kUsers && table != kRoles && table != kCompanies && table != kWindowsLogins) return;
  const FieldDesc* f1 = DB_RecField(rec, 1);
  const void* value = DB_RecFieldValue(rec, buf, f1);
  if (table == kCompanies) {
    // The company's table data goes with it: its rows of the Object table.
    if (DB_RecFieldEmpty(f1, value)) return;
    Rec* objs = DB_RecOpenObjectTable();
    DB_RecPermitAll(objs);
    const i32 type = DB_OBJTYPE_TABLEDATA;
    rangeOnType(objs, &type);
    DB_FltSetRangeTyped(objs, kObjCompany, f1->type, value, nullptr);
    DB_RecDeleteAll(objs, flags | DB_WR_NORIGHTS);
    DB_RecClose(objs);
    return;
  }
  for (const Cascade& c : kCascades) {
    if (c.from != table) continue;
    Rec* dep = nullptr;
    DB_RecOpen(&dep, c.to);
    dep->context = rec->context;
    DB_FltSetRangeTyped(dep, c.toField, f1->type, value, nullptr);
    DB_RecDeleteAll(dep, flags);
    DB_RecClose(dep);
  }
}

}  // namespace

DbWriteSeams DB_WriteSeams = kDefaultSeams;
const DbWriteSeams& DB_WriteSeamDefaults() { return kDefaultSeams; }

// ---- INSERT -----------------------------------------------------------------------------------

ErrorCode DB_RecInsert(Rec* rec, RecBuf* buf, u32 flags) {
  const bool objectMode = isObjectTable(rec) && !(flags & DB_WR_NOOBJECT);
  DbTakenCatch caught;
  DB_RecLockTable(rec, 2);
  if (isObjectTable(rec)) DB_ObjCheckNewName(rec, objRow(buf)->id, objRow(buf));
  const RecPermission perm = permission(rec, DB_RIGHTS_INSERT, flags);
  if (!rec->ops->Insert) DB_Raise(DB_ERR_NO_INSERT, {DB_ArgRec(DB_ARG_TABLE, rec)});

  ErrorCode code;
  if ((flags & DB_WR_NOBLOBS) || !hasBlobs(rec)) {
    code = rec->ops->Insert(rec->table, buf, catchCount(caught), perm);
  } else {
    // The record goes first with empty BLOB references; the BLOBs follow,
    // and one MODIFY stores their handles.
    RecBuf* copy = DB_RecBufDup(rec, buf);
    takeBlobRefs(rec, copy, nullptr);
    if (objectMode) {
      if (!(flags & DB_WR_NORIGHTS)) DB_WriteSeams.objCheckDefinitionGrants(rec, buf);
      objRow(copy)->definitionSize = loadedDefinitionSize(objRow(buf));
    }
    code = rec->ops->Insert(rec->table, copy, catchCount(caught), perm);
    if (!code && DB_RecWriteBlobs(rec, buf, copy, 0)) DB_RecModify(rec, copy, copy, DB_WR_INTERNAL);
    DB_RecBufFree(copy);
  }

  if (!code) {
    if (objectMode) {
      ObjRec* row = objRow(buf);
      // Table data has its row made by the table's first write, never here
      // (the transaction's rollback takes the inserted row away again).
      if (row->type == DB_OBJTYPE_TABLEDATA) {
        ObjRec copy;
        std::memcpy(&copy, row, sizeof copy);
        DB_Raise(DB_ERR_OBJ_DATA_INSERT, {DB_ArgObjRec(DB_ARG_TABLE, &copy)});
      }
      DB_ObjInvalidate(row);
      if (!(flags & DB_WR_NORIGHTS))
        DB_WriteSeams.objCheckAccess(rec, row, DB_RIGHTS_INSERT, flags & DB_WR_ACCESSOPT);
    }
    if (isSecurityTable(rec) && !(flags & DB_WR_NOSECURITY))
      DB_CheckSecurityWrite(rec, nullptr, buf);
  }
  classResult(rec, buf, caught, code);
  afterRead(rec, buf);
  return code;
}

// ---- DELETE -----------------------------------------------------------------------------------

ErrorCode DB_RecDelete(Rec* rec, RecBuf* buf, u32 flags) {
  DbTakenCatch caught;
  DB_RecLockTable(rec, 2);
  const RecPermission perm = permission(rec, DB_RIGHTS_DELETE, flags);
  if (!rec->ops->Delete) raiseNotSupported(rec);
  const bool blobs = hasBlobs(rec) && !(flags & DB_WR_NOBLOBS);
  const bool security = isSecurityTable(rec) && !(flags & DB_WR_NOSECURITY);
  const bool object = isObjectTable(rec);
  RecBuf* stored = (blobs || security || object) ? readStored(rec, buf) : nullptr;

  ErrorCode code;
  if (object) {
    if (!stored) {
      code = DB_ERR_NOT_FOUND;
    } else {
      const ObjRec* row = objRow(stored);
      if (!(flags & DB_WR_NORIGHTS))
        DB_WriteSeams.objCheckAccess(rec, row, DB_RIGHTS_DELETE, flags & DB_WR_ACCESSOPT);
      if (!(flags & DB_WR_NOOBJECT)) deleteObjectData(row, flags);
      // The table permission outcome goes with this write too: without it a
      // missing delete right on the Object table would never be seen.
      code = rec->ops->Delete(rec->table, buf, 0, perm);
      if (!code) DB_ObjCacheDropKey(row);
    }
  } else {
    code = rec->ops->Delete(rec->table, buf, catchCount(caught), perm);
  }

  if (!code && stored) {
    if (blobs) {
      if (!rec->ops->BlobDelete) DB_Raise(DB_ERR_NO_BLOBS, {DB_ArgRec(DB_ARG_TABLE, rec)});
      for (const FieldDesc* f = DB_RecFirstBlobField(rec); f; f = DB_FieldNextBlob(f))
        rec->ops->BlobDelete(rec->table, stored, f);
    }
    if (security) DB_CheckSecurityWrite(rec, stored, nullptr);
  }
  if (stored) DB_RecBufFree(stored);
  if (!code && !(flags & DB_WR_NOCASCADE)) deleteDependents(rec, buf, flags);
  return classResult(rec, buf, caught, code);
}

// ---- MODIFY -----------------------------------------------------------------------------------

ErrorCode DB_RecModify(Rec* rec, RecBuf* buf, RecBuf* old, u32 flags) {
  DbTakenCatch caught;
  DB_RecLockTable(rec, 2);
  const bool blobMode = hasBlobs(rec) && !(flags & DB_WR_NOBLOBS);
  const bool objectMode = isObjectTable(rec);
  const bool securityMode = isSecurityTable(rec) && !(flags & DB_WR_NOSECURITY);
  RecBuf* readOld = nullptr;
  if (!old && (blobMode || objectMode || securityMode)) old = readOld = readStored(rec, buf);
  RecBuf* write = (blobMode || objectMode) ? DB_RecBufDup(rec, buf) : buf;
  auto release = [&] {
    if (write != buf) DB_RecBufFree(write);
    if (readOld) DB_RecBufFree(readOld);
  };

  if (objectMode && old) {
    const ObjRec* was = objRow(old);
    ObjRec* now = objRow(write);
    if (!(flags & DB_WR_NORIGHTS)) {
      DB_WriteSeams.objCheckAccess(rec, was, DB_RIGHTS_MODIFY, flags & DB_WR_ACCESSOPT);
      DB_RecCheckPermission(rec, DB_RIGHTS_MODIFY, 1);
    }
    DB_ObjCheckNewName(rec, was->id, now);
    if (!(flags & DB_WR_NOOBJECT)) {
      if (was->type == DB_OBJTYPE_TABLEDATA) {
        ObjRec copy;
        std::memcpy(&copy, was, sizeof copy);
        DB_Raise(DB_ERR_OBJ_DATA_MODIFY, {DB_ArgObjRec(DB_ARG_TABLE, &copy)});
      }
      if (was->type == DB_OBJTYPE_TABLE) {
        const u32 def = objRow(buf)->definition.word0;
        if (!(flags & DB_WR_KEEPDEFINITION) && (def & TYP_REF_OWNED) && (def & TYP_REF_MODIFIED) &&
            TYP_RefDataSize(def) > 0) {
          // A changed definition alters the table instead of being written.
          DB_WriteSeams.commitDefinition(
              rec, buf, (flags & (DB_WR_NORIGHTS | DB_WR_ACCESSOPT)) | kCommitFromModify);
          release();
          afterRead(rec, buf);
          return 0;
        }
        updateDataRows(now);
      }
    }
    DB_ObjInvalidate(now);
  }

  const RecPermission perm = permission(rec, DB_RIGHTS_MODIFY, flags);
  if (blobMode) {
    takeBlobRefs(rec, write, old);
    if (old && DB_RecWriteBlobs(rec, buf, write, 1) && objectMode) {
      if (!(flags & DB_WR_NORIGHTS)) DB_WriteSeams.objCheckDefinitionGrants(rec, buf);
      if (!(flags & DB_WR_NOOBJECT))
        objRow(write)->definitionSize = loadedDefinitionSize(objRow(buf));
    }
  }

  ErrorCode code;
  if (!rec->ops->Modify) {
    // Delete and insert again. The delete takes the caller's catch list, so
    // a failing insert raises (and the transaction's rollback restores the
    // deleted record).
    DB_CatchList = caught.list;
    code = DB_RecDelete(rec, write, DB_WR_PLAIN);
    if (!code) DB_RecInsert(rec, write, DB_WR_PLAIN);
  } else {
    code = classResult(rec, write, caught,
                       rec->ops->Modify(rec->table, write, catchCount(caught), perm));
  }
  if (!code && old && securityMode) DB_CheckSecurityWrite(rec, old, write);
  release();
  afterRead(rec, buf);
  return code;
}

// ---- BLOBs
// -----------------------------------------------------------------------------------------

u32 DB_RecWriteBlobs(Rec* rec, RecBuf* source, RecBuf* target, u32 changedOnly) {
  u32 changed = 0;
  for (const FieldDesc* f = DB_RecFirstBlobField(rec); f; f = DB_FieldNextBlob(f)) {
    const ValueRef src = refAt(source, f);
    if (!(src.word0 & TYP_REF_OWNED)) continue;
    if (changedOnly && !(src.word0 & TYP_REF_MODIFIED)) continue;
    if (!rec->ops->BlobDelete || !rec->ops->BlobWrite)
      DB_Raise(DB_ERR_NO_BLOBS, {DB_ArgRec(DB_ARG_TABLE, rec)});
    rec->ops->BlobDelete(rec->table, target, f);
    const u32 handle =
        rec->ops->BlobWrite(rec->table, source, f, TYP_RefBlock(src.word0), src.word0, src.word1);
    // The handle is stored whatever the class: one that writes the data and
    // returns a handle must not lose it.
    const ValueRef now = refAt(target, f);
    if (now.word0 != handle || now.word1 != 0) {
      putRef(target, f, ValueRef{handle, 0});
      changed = 1;
    }
  }
  return changed;
}

// ---- DELETEALL
// ---------------------------------------------------------------------------------------

void DB_RecDeleteAll(Rec* rec, u32 flags) {
  DB_FltPrepare(rec);
  DB_RecLockTable(rec, 2);
  const i32 table = rec->td->obj.id;
  // The class deletes in bulk unless records need work of their own: BLOB
  // data (deleted record by record, whether or not the Rec is filtered, so
  // that no class has to drop BLOB data on a bulk delete), security rows and
  // their cascades, roles, companies and objects.
  const bool bulk = !rec->markedOnly && rec->ops->DeleteAll && !hasBlobs(rec) &&
                    !isSecurityTable(rec) && table != kRoles && table != kCompanies &&
                    table != DB_TABLE_OBJECT && rec->filters.flowFieldFilters == 0;
  if (bulk) {
    rec->ops->DeleteAll(rec->table, rec->key, &rec->filters,
                        permission(rec, DB_RIGHTS_DELETE, flags));
    return;
  }
  Rec* copy = DB_RecCopy(rec, 0);
  DbRecProgress progress{DB_TEXT_DELETE_PROGRESS};
  progress.start();
  u32 count = 0;
  forEachRecord(copy, [&](RecBuf* b) {
    progress.update(rec, ++count);
    DB_RecDelete(rec, b, flags);
    return true;
  });
  progress.close();
  DB_RecClose(copy);
}

// ---- RENAME
// -------------------------------------------------------------------------------------------

ErrorCode DB_RecRename(Rec* rec, RecBuf* old, RecBuf* now, const CatchList* catches) {
  DB_RecLockTable(rec, 2);
  // Moving a record changes it: the caller needs the modify right (the
  // delete and insert below check none of their own).
  DB_RecCheckPermission(rec, DB_RIGHTS_MODIFY, 1);
  const CatchList none = {0, {}};
  if (!catches) catches = &none;
  if (ERR_IsCaught(catches, DB_ERR_EXISTS)) {
    if (RecBuf* taken = readStored(rec, now)) {
      DB_RecBufFree(taken);
      return DB_ERR_EXISTS;
    }
  }
  RecBuf* stored = hasBlobs(rec) ? readStored(rec, old) : nullptr;
  if (ERR_IsCaught(catches, DB_ERR_NOT_FOUND)) DB_Catch({DB_ERR_NOT_FOUND});
  const ErrorCode code = DB_RecDelete(rec, old, DB_WR_PLAIN_NORIGHTS);
  if (code) {
    if (stored) DB_RecBufFree(stored);
    return code;
  }
  // From here on a failure raises; the write transaction's rollback then
  // brings the deleted record back.
  if (!hasBlobs(rec)) {
    DB_RecInsert(rec, now, DB_WR_RENAME_INSERT);
    return code;
  }
  RecBuf* copy = DB_RecBufDup(rec, now);
  takeBlobRefs(rec, copy, stored);
  if (isObjectTable(rec)) {
    const ObjRec* was = objRow(stored ? stored : old);
    ObjRec* row = objRow(copy);
    DB_ObjCheckNewName(rec, was->id, row);
    DB_ObjCacheDropKey(objRow(old));
    row->definition = was->definition;
    row->definitionSize = was->definitionSize;
    row->storageNumber = was->storageNumber;
    DB_RecInsert(rec, copy, DB_WR_PLAIN_NORIGHTS);
    DB_ObjInvalidate(row);
    if (was->type == DB_OBJTYPE_TABLE && was->id != row->id) moveDataRows(rec, was->id, row->id);
  } else {
    DB_RecInsert(rec, copy, DB_WR_RENAME_BLOBS);
  }
  DB_RecBufFree(copy);
  if (stored) DB_RecBufFree(stored);
  return code;
}

ErrorCode DB_RecRenameSimple(Rec* rec, RecBuf* old, RecBuf* now) {
  return DB_RecRename(rec, old, now, nullptr);
}

// ---- names of objects
// ----------------------------------------------------------------------------------

void DB_ObjCheckNewName(Rec* rec, i32 id, const ObjRec* row) {
  if (row->type == DB_OBJTYPE_TABLEDATA) return;
  Rec* dup = DB_RecDup(rec);
  DB_RecPermitAll(dup);
  DB_RecSetKeyIndex(dup, kObjNameKey);
  rangeOnType(dup, &row->type);
  const bool low =
      (row->id >= 1 && row->id <= 999999999) || (row->id >= 2000000002 && row->id <= 2000010000);
  DB_FltSet(dup, kObjId,
            low ? "(<>%1) & ((1..999999999) | (2000000002..2000010000))"
                : "(<>%1) & ((1000000001..1999999999) | (2000010002..2000020000))",
            {&id});
  // The name narrows the search as a case-insensitive pattern only when it
  // holds no character a pattern would read as a wildcard; the names found
  // are compared in any case here, so a name is never taken as a pattern.
  char name[DB_OBJ_NAME_MAX + 1] = {};
  std::memcpy(name, row->name, strnlen(row->name, DB_OBJ_NAME_MAX));
  const size_t length = std::strlen(name);
  if (length < DB_OBJ_NAME_MAX && !std::strpbrk(name, "*?@")) {
    char pattern[DB_OBJ_NAME_MAX + 2] = "@";
    std::memcpy(pattern + 1, name, length + 1);
    DB_FltSet(dup, kObjName, "%1", {pattern});
  }
  ObjRec found{};
  bool taken = false;
  forEachRecord(dup, [&](RecBuf* b) {
    if (!sameName(objRow(b)->name, name)) return true;
    std::memcpy(&found, objRow(b), sizeof found);
    taken = true;
    return false;
  });
  DB_RecClose(dup);
  if (!taken) return;
  ObjRec wanted;
  std::memcpy(&wanted, row, sizeof wanted);
  DB_Raise(DB_ERR_OBJ_NAME_EXISTS,
           {DB_ArgObjRec(DB_ARG_REC2, &wanted), DB_ArgObjRec(DB_ARG_TABLE, &found)});
}

}  // namespace rt
