// memtable_write.cpp: the write slots, the lock and the undo of the
// in-memory table class (see memtable_write.h).
#include "support/memtable_write.h"

#include <cstring>

#include "db/db_err.h"
#include "db/objcache.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "types/typ_ref.h"

namespace dbtest {

using namespace rt;

ErrorCode MemTableEndFailure = 0;

namespace {

MemTable* self(TableObj* t) { return reinterpret_cast<MemTable*>(t); }

// Positions grow over all tables, as a database's do.
u32 g_position = 1;

// Handles have bit 0 clear (a set bit 0 is an owned block).
u32 g_nextHandle = 2;

// The registry of open objects lives in memtable.cpp; the end walks the
// objects it is given through this list of its own.
std::vector<MemTable*>& touched() {
  // The list holds plain pointers and owns nothing, so a table must leave it through
  // MemTableWritesForget before it is destroyed.
  static std::vector<MemTable*> list;
  return list;
}

void log(const std::string& line) { MemTableLog().push_back(line); }
std::string table(const MemTable* m) { return std::to_string(m->td->obj.id); }

// Keeps each table in the list once, however many changes it makes.
void remember(MemTable* m) {
  for (MemTable* t : touched())
    if (t == m) return;
  touched().push_back(m);
}

void changed(MemTable* m) {
  m->txn.lockPosition = ++g_position;
  remember(m);
}

// Must run before the change, because it saves what the table holds now. A key not yet present is
// saved with existed false, which tells the undo to take the record out again.
void keepRecord(MemTable* m, const Image& pk) {
  auto it = m->records.find(pk);
  const bool existed = it != m->records.end();
  m->undo.push_back({false, pk, 0, existed, existed ? it->second : Image{}});
  changed(m);
}

void keepBlob(MemTable* m, u32 handle) {
  auto it = m->blobs.find(handle);
  const bool existed = it != m->blobs.end();
  // The blob flag is set and the key left empty, so the undo goes by the handle instead.
  m->undo.push_back({true, {}, handle, existed, existed ? it->second : Image{}});
  changed(m);
}

std::string writeLine(const char* op, MemTable* m, u32 catchCount, RecPermission perm) {
  // The catch count is printed as signed, so 0xFFFFFFFF shows as -1.
  return std::string(op) + " " + table(m) +
         " catch=" + std::to_string(static_cast<i32>(catchCount)) + " perm=" + std::to_string(perm);
}

void lockTable(TableObj* t, u32 mode) {
  MemTable* m = self(t);
  m->locks++;
  // Every call counts in locks, but a table that already has a lock state is neither joined again
  // nor logged again.
  if (m->txn.lockState) return;
  DB_TxnNoteServerWork();
  if (!m->txn.entry) {
    // The cache entry whose Data is this object is looked up once and kept in txn. The address
    // travels as an argument because the callback is a plain function and cannot capture it.
    m->txn.entry =
        DB_ObjCacheFind([](ObjCacheEntry* e, uptr a,
                           uptr) { return e->Data == reinterpret_cast<void*>(a) ? 1 : 0; },
                        reinterpret_cast<uptr>(m), 0);
  }
  DB_TxnTableLocked(&m->txn, mode);
  // A locked table joins the list even if nothing is written to it; its undo list is then simply
  // empty at the end.
  remember(m);
  log("lock " + table(m) + " " + std::to_string(mode));
}

ErrorCode insertSlot(TableObj* t, RecBuf* buf, u32 catchCount, RecPermission perm) {
  MemTable* m = self(t);
  // The line is logged before the checks, so refused writes appear in the log too. The permission
  // outcome is tested before the key, and so wins over DB_ERR_EXISTS.
  log(writeLine("insert", m, catchCount, perm));
  if (perm) return perm;
  const Image pk = m->keyImage(DB_RecBufData(buf), 0);
  if (m->records.count(pk)) return DB_ERR_EXISTS;
  keepRecord(m, pk);
  m->insert(DB_RecBufData(buf));
  return 0;
}

ErrorCode deleteSlot(TableObj* t, RecBuf* buf, u32 catchCount, RecPermission perm) {
  MemTable* m = self(t);
  log(writeLine("delete", m, catchCount, perm));
  if (perm) return perm;
  const Image pk = m->keyImage(DB_RecBufData(buf), 0);
  if (!m->records.count(pk)) return DB_ERR_NOT_FOUND;
  keepRecord(m, pk);
  m->remove(DB_RecBufData(buf));
  return 0;
}

ErrorCode modifySlot(TableObj* t, RecBuf* buf, u32 catchCount, RecPermission perm) {
  MemTable* m = self(t);
  log(writeLine("modify", m, catchCount, perm));
  if (perm) return perm;
  // The record is found by the primary key in the buffer. If that key was changed, the old record
  // is not touched and the result is DB_ERR_NOT_FOUND unless another record has the new key.
  const Image pk = m->keyImage(DB_RecBufData(buf), 0);
  if (!m->records.count(pk)) return DB_ERR_NOT_FOUND;
  keepRecord(m, pk);
  m->insert(DB_RecBufData(buf));
  return 0;
}

void deleteAllSlot(TableObj* t, u32 key, const RecFilterState* f, RecPermission perm) {
  MemTable* m = self(t);
  log("deleteall " + table(m) + " key=" + std::to_string(key));
  // This slot has no return value, so a refused permission is raised instead of returned.
  if (perm) DB_RaiseCode(perm);
  // Through the object's own Find and Next, so that filters apply as they
  // do for reads.
  std::vector<Image> doomed;
  RecBuf* buf = DB_RecBufNew(m->td);
  if (m->head.ops->Find(t, buf, "-", key, f)) {
    do doomed.push_back(m->keyImage(DB_RecBufData(buf), 0));
    while (m->head.ops->Next(t, buf, 1, key, f));
  }
  DB_RecBufFree(buf);
  // Deleting starts only after the walk is over, since removing records during it would change the
  // index that Find and Next step through.
  for (const Image& pk : doomed) {
    keepRecord(m, pk);
    // A copy is needed because remove takes the stored record out of the map while it still reads
    // the data passed to it.
    const Image record = m->records.at(pk);
    m->remove(record.data());
  }
}

// Records are removed one by one through keepRecord, so a rollback brings the table's contents
// back. They are copied first because the loop empties the map.
void dropTable(TableObj* t) {
  MemTable* m = self(t);
  log("drop " + table(m));
  std::vector<Image> all;
  for (const auto& [pk, record] : m->records) all.push_back(record);
  for (const Image& record : all) {
    keepRecord(m, m->keyImage(record.data(), 0));
    m->remove(record.data());
  }
}

u32 handleAt(const RecBuf* buf, const FieldDesc* f) {
  ValueRef r;
  std::memcpy(&r, DB_RecBufData(buf) + f->offset, sizeof r);
  // An owned block is not a stored BLOB, so it gives 0, the value for no handle.
  return (r.word0 & TYP_REF_OWNED) ? 0 : r.word0;
}

void blobDelete(TableObj* t, RecBuf* buf, const FieldDesc* f) {
  MemTable* m = self(t);
  const u32 handle = handleAt(buf, f);
  log("blobdelete " + table(m) + " field=" + std::to_string(f->number) +
      " handle=" + std::to_string(handle));
  // The call is already logged here; an unknown or zero handle changes nothing and leaves no undo
  // entry.
  if (!handle || !m->blobs.count(handle)) return;
  keepBlob(m, handle);
  m->blobs.erase(handle);
}

u32 blobWrite(TableObj* t, RecBuf*, const FieldDesc* f, const void* data, u32 word0, u32) {
  MemTable* m = self(t);
  // Null data is stored as an empty BLOB and still gets a handle.
  const u32 size = data ? TYP_RefDataSize(word0) : 0;
  log("blobwrite " + table(m) + " field=" + std::to_string(f->number) +
      " size=" + std::to_string(size));
  const u32 handle = g_nextHandle;
  // Steps of two keep bit 0 clear, giving 2, 4, 6 and so on. A rollback does not give handles
  // back.
  g_nextHandle += 2;
  keepBlob(m, handle);
  const u8* p = static_cast<const u8*>(data);
  m->blobs[handle] = Image(p, p + size);
  return handle;
}

void undoAll(MemTable* m) {
  // The newest change is undone first. If a record was inserted and then modified, the list holds
  // "absent" and then the inserted version: going backwards restores that version and then removes
  // it, while going forwards would leave it in the table.
  for (auto it = m->undo.rbegin(); it != m->undo.rend(); ++it) {
    if (it->blob) {
      if (it->existed)
        m->blobs[it->handle] = it->before;
      else
        m->blobs.erase(it->handle);
      continue;
    }
    auto now = m->records.find(it->key);
    // The current record goes out before the saved one is put back, so that index entries of the
    // changed version do not stay behind.
    if (now != m->records.end()) {
      const Image record = now->second;
      m->remove(record.data());
    }
    if (it->existed) m->insert(it->before.data());
  }
  m->undo.clear();
}

}  // namespace

// Slots whose option is off are left as the caller set them.
void MemTableInstallWrites(TableOps* ops, const MemTableOptions& options) {
  if (options.lock) ops->LockTable = lockTable;
  ops->Insert = insertSlot;
  ops->Delete = deleteSlot;
  if (options.modify) ops->Modify = modifySlot;
  if (options.deleteAll) ops->DeleteAll = deleteAllSlot;
  ops->DropTable = dropTable;
  if (options.blobWrite) {
    ops->BlobDelete = blobDelete;
    ops->BlobWrite = blobWrite;
  }
}

void MemTableWritesForget(MemTable* t) { std::erase(touched(), t); }

ErrorCode MemTableEndTransaction(u32 commit, u32 locked) {
  if (locked) log("end " + std::to_string(commit));
  // The failure is taken and cleared at once, so it affects one end only. A refused commit returns
  // with the undo lists and the touched list intact, so a later rollback still works; a rollback
  // is carried out even when it reports a failure.
  const ErrorCode failure = MemTableEndFailure;
  MemTableEndFailure = 0;
  // A refused commit leaves the transaction as it was.
  if (failure && commit) return failure;
  for (MemTable* m : touched()) {
    if (commit)
      m->undo.clear();
    else
      undoAll(m);
  }
  touched().clear();
  return failure;
}

std::vector<std::string>& MemTableLog() {
  static std::vector<std::string> lines;
  return lines;
}

// The pointer leads into the table's own map and holds only until that BLOB is deleted or undone.
const Image* MemTableBlob(const MemTable* t, u32 handle) {
  auto it = t->blobs.find(handle);
  return it == t->blobs.end() ? nullptr : &it->second;
}

}  // namespace dbtest
