// nc_write.cpp: the write side of the remote table class: locking a table
// for the write transaction (creating its storage in the company on the
// first write), record writes, DELETEALL, DROP and the insert of a packed
// record (see nc_remote.h).
#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/zerorun.h"
#include "nc/nc_remote.h"
#include "nc/nc_server.h"
#include "rt/byteorder.h"
#include "rt/err.h"
#include "rt/varray.h"

namespace rt {

namespace {

constexpr u32 kNoStamp = 0xFFFFFFFF;
// INSERT of the new storage's Object row: no triggers, no Object-table
// rules, every right.
constexpr u32 kObjectRowInsert = DB_WR_PLAIN_NORIGHTS;

void keepRecord(const TD*, RecBuf*) {}
NcPasswordDigestFn g_digest = keepRecord;

// The key layout block: the whole first compiled key array of the TD.
void putKeyLayout(const TD* td) {
  const auto* layout = static_cast<const VArray*>(td->keySegments.block);
  if (!layout) ERR_Raise(NC_ERR_REQUEST_TOO_LARGE);
  NC_PutPadded(layout, VA_TotalSize(layout));
}

// The table's storage was made by someone else, or its definition changed
// since it was loaded: the cached entries go, so that the next open reads
// what is current.
[[noreturn]] void tableChanged(RemoteTable* t, const ObjRec* row) {
  ObjRec own;
  std::memcpy(&own, &t->txn.entry->obj, sizeof own);
  DB_ObjCacheDropKey(&own);
  DB_ObjCacheDrop(DB_OBJTYPE_TABLE, NC_RemoteTableNumber(t));
  DB_ObjRaiseNotFound(NC_ERR_TABLE_CHANGED, row);
}

// The first write in a company where the table has no storage: the server
// makes it (request 0x01), and its Object row goes in with the same
// transaction; a rollback forgets the number again (DelOnAWT). Another
// session may have made the storage since this one read the table (the first
// inserts of several sessions into a new table): the row locked here then
// names it, and while the definition is still the one loaded the storage is
// taken over and the write goes on with it. false then, true when the
// storage was made here.
bool createStorage(RemoteTable* t) {
  ObjCacheEntry* own = t->txn.entry;
  ObjRec row;
  std::memcpy(&row, &own->obj, sizeof row);
  const bool madeElsewhere = NC_ReadObjectRow(&row, 1) != 0;
  ObjRec definition;
  DB_ObjKeyInit(&definition, DB_OBJTYPE_TABLE, NC_RemoteTableNumber(t), nullptr);
  if (!NC_ReadObjectRow(&definition, 0) ||
      definition.definition.word0 != t->definition->obj.definition.word0)
    tableChanged(t, &definition);
  if (madeElsewhere) {
    const u32 storage = static_cast<u32>(row.storageNumber);
    if (!storage || storage == NC_STORAGE_OBJECTS) tableChanged(t, &row);
    own->obj.storageNumber = row.storageNumber;
    own->obj.modified = row.modified;
    own->obj.date = row.date;
    own->obj.time = row.time;
    return false;
  }

  NC_RemoteBegin(t, 0, 4);
  NC_PutOpWord(NC_OP_CREATE_STORAGE, 0, 0);
  putKeyLayout(t->td);
  NC_EndRequest();
  NC_SendRequest(0);
  NC_ReadWord();
  const u32 storage = NC_ReadWord();
  if (!storage || storage == NC_STORAGE_OBJECTS) NC_RejectReply();
  NC_EndOfReply();
  own->obj.storageNumber = static_cast<i32>(storage);

  DB_ObjRecStamp(&own->obj);
  Rec* rec = DB_RecOpenObjectTable();
  DB_RecPermitAll(rec);
  RecBuf* buf = DB_RecBufAlloc(rec);
  std::memcpy(DB_RecBufData(buf), &own->obj, sizeof(ObjRec));
  DB_RecInsert(rec, buf, kObjectRowInsert);
  DB_RecBufFree(buf);
  DB_RecClose(rec);
  if (!own->DelOnAWT) DB_ObjAddDelOnAWT(own, 1);
  return true;
}

}  // namespace

NcPasswordDigestFn NC_SetPasswordDigest(NcPasswordDigestFn digest) {
  NcPasswordDigestFn before = g_digest;
  g_digest = digest ? digest : keepRecord;
  return before;
}

void NC_RemoteLockTable(TableObj* obj, u32 mode) {
  RemoteTable* t = NC_Remote(obj);
  if (t->txn.lockState) return;
  if (!DB_TxnActive()) DB_RaiseCode(DB_ERR_NO_TXN);
  NC_CheckLockAllowed();
  DB_TxnNoteServerWork();
  NC_RemoteCheckCompany(t);
  // A storage made here is locked by its making; one that exists, also one
  // another session just made, is locked by the request.
  if (NC_RemoteStorage(t) || !createStorage(t)) {
    NC_RemoteBegin(t, NC_RemoteStorage(t), 4);
    NC_PutOpWord(NC_OP_LOCK_TABLE, (mode & 1) ? 0 : 1, 0);
    putKeyLayout(t->td);
    // Registered only when the request is whole: a flush while it was being
    // written must not wait for its pair.
    t->pending.lockReply = 0;
    NC_AddPendingTable(&t->pending);
    NC_EndRequest();
    t->lockQueued = 1;
  }
  DB_TxnTableLocked(&t->txn, mode);
}

namespace {

// The table's position as the client knows it. Once the reply to the
// table's lock has come, the table is read at the position the database
// locked it at (word 1 of the lock pair): a record read under the lock is
// as new as that, whatever others committed before the lock.
u32 lastKnownPosition(const RemoteTable* t) {
  if (t->txn.lockState == 2 && t->lockQueued && t->pending.lockReply != 0)
    return t->pending.lockReply;
  return t->txn.lastPosition;
}

}  // namespace

u32 NC_RecordStamp(const RemoteTable* t, RecBuf* buf) {
  if (t->txn.lockState == 1) return kNoStamp;
  const u32 last = lastKnownPosition(t);
  const RecBufTrailer* trailer = DB_RecBufTrailerOf(buf);
  if (!trailer->waiting && trailer->readStamp && trailer->readStamp < last)
    return trailer->readStamp;
  return last;
}

ErrorCode NC_RecordWrite(RemoteTable* t, RecBuf* buf, u8 op, u32 replyWanted, u32 permission) {
  if (NC_RemoteTableNumber(t) == DB_TABLE_USER && op != NC_OP_DELETE) g_digest(t->td, buf);
  NC_RemoteBegin(t, NC_RemoteStorage(t), 12);
  u8 b[12];
  RT_StoreLE32(b, op | ((replyWanted ? 1u : 0u) << 8));
  RT_StoreLE32(b + 4, NC_RecordStamp(t, buf));
  RT_StoreLE32(b + 8, permission);
  NC_PutBytes(b, sizeof b);
  if (op == NC_OP_DELETE)
    NC_PutKeyImage(t, buf, 0, NC_FILL_NONE);
  else
    NC_PutRecordImage(t, buf);
  NC_EndRequest();
  if (!replyWanted) return 0;
  NC_SendRequest(0);
  NC_ReadWord();
  const ErrorCode code = NC_ReadWord();
  NC_EndOfReply();
  return code;
}

void NC_RemoteDeleteAll(TableObj* obj, u32 key, const RecFilterState* filters,
                        RecPermission permission) {
  RemoteTable* t = NC_Remote(obj);
  NC_RemoteBegin(t, NC_RemoteStorage(t), 0);
  NC_PutKeyPrefix(t->td, key);
  NC_PutFilterPrefix(filters);
  const u8* segments = DB_TDKeySegments(t->td, key);
  const u16 length = segments ? static_cast<u16>(RT_LoadLEI16(segments)) : 0;
  u8 b[12];
  RT_StoreLE32(b, NC_OP_DELETE_ALL | (u32{static_cast<u8>(key)} << 8) | (u32{length} << 16));
  RT_StoreLE32(b + 4, permission);
  RT_StoreLE32(b + 8, t->txn.lockState == 1 ? kNoStamp : lastKnownPosition(t));
  NC_PutBytes(b, sizeof b);
  NC_EndRequest();
}

void NC_RemoteDropTable(TableObj* obj) {
  const RemoteTable* t = NC_Remote(obj);
  NC_RemoteBegin(t, NC_RemoteStorage(t), 4);
  NC_PutOpWord(NC_OP_DROP_TABLE, 0, 0);
  NC_EndRequest();
  NC_SendRequest(0);
  NC_EndOfReply();
}

void NC_RemoteInsertPacked(TableObj* obj, const u8* packed, u32 length) {
  const RemoteTable* t = NC_Remote(obj);
  NC_RemoteBegin(t, NC_RemoteStorage(t), 12);
  u8 b[12];
  RT_StoreLE32(b, NC_OP_INSERT);
  RT_StoreLE32(b + 4, kNoStamp);
  RT_StoreLE32(b + 8, 0);
  NC_PutBytes(b, sizeof b);
  std::vector<u8> image(packed, packed + length);
  image.resize(length + 3);
  NC_PutPackedImage(image, length);
  NC_EndRequest();
}

}  // namespace rt
