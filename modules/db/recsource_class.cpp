// recsource_class.cpp: the record-source class, its registry and opener (see
// recsource.h).
//
// The rows live in a deferred keyed file, bytewise sorted:
//   a row          {u8 0, the stored part in stored form, u32 read stamp},
//                  keyed by its first key-part size + 1 bytes;
//   an index entry {u8 k, the key image of key k in stored form}, keyed by
//                  the whole entry.
// A secondary index is built on the first seek of its key, from the rows,
// and kept up to date by every later insert and delete.
#include <cstring>
#include <span>
#include <vector>

#include "db/db_err.h"
#include "db/db_services.h"
#include "db/objcache.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/recsource.h"
#include "db/zerorun.h"
#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/keyfile.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "types/typ_ref.h"

namespace rt {

// Serves tables whose rows come from registered providers instead of a database. DB_RecSrcOpen
// looks the table number up in the registry, builds the table object around the provider's
// description and lets the provider push rows in through DB_RecSrcAddRow; an unregistered number
// goes on to the next opener. Later calls arrive through the slots in kOps. Rows and secondary
// indexes share one store and are told apart by their first byte, so insert and delete change both
// together. entryLength and prefixes record which indexes exist: DB_RecSrcSeek builds a missing
// one, and from then on the other slots maintain it.
RecSourceEntry DB_RecSrcRegistry[DB_RECSRC_MAX] = {};
i32 DB_RecSrcCounter = DB_RECSRC_COUNTER_START;

namespace {

constexpr u32 kCacheBudget = 30000;

// The opener that was the head when DB_RecSrcOpen was installed.
TableOpener g_next = nullptr;

// Valid only while head is the first member of RecSourceTable: DB_RecSrcOpen hands out &s->head,
// and this cast turns it back without adjusting the address.
RecSourceTable* self(TableObj* t) { return reinterpret_cast<RecSourceTable*>(t); }

u32 stored(const RecSourceTable* s) { return static_cast<u32>(s->td->storedSize); }
u32 keyPart(const RecSourceTable* s) { return static_cast<u32>(s->td->pkLength); }

std::span<const u8> segmentsOf(const TD* td, u32 key) {
  return {DB_TDKeySegments(td, key), 2 + 4 * static_cast<size_t>(DB_MAX_SEGMENTS)};
}

// The first two bytes of the segment list hold the image's total length. A key without segments,
// or with a total that is not positive, gives 0, the same value that marks an index as not built.
u32 imageLength(const TD* td, u32 key) {
  const u8* segments = DB_TDKeySegments(td, key);
  const i32 total = segments ? RT_LoadLEI16(segments) : 0;
  return total > 0 ? static_cast<u32>(total) : 0;
}

// A buffer for any entry of the store, sized from the table's description
// (a row is the longest entry).
std::vector<u8> entryBuffer(const RecSourceTable* s) {
  // entryLength does not count the leading key byte, hence the + 1. With a stored size of 100,
  // entryLength[0] is 104 (the read stamp adds 4) and the buffer has 105 bytes.
  return std::vector<u8>(static_cast<size_t>(s->entryLength[0]) + 1, 0);
}

// {k, key image of key k} from a row's stored part (stored form); its length.
u32 indexEntry(const RecSourceTable* s, u32 key, const u8* storedPart, std::vector<u8>* out) {
  // Reads the length buildIndex has set, so this must not be called for a key whose index has not
  // been started.
  const u32 length = s->entryLength[key];
  out->assign(1 + static_cast<size_t>(length), 0);
  (*out)[0] = static_cast<u8>(key);
  DB_KeyGather(std::span<u8>(out->data() + 1, length), std::span<const u8>(storedPart, stored(s)),
               segmentsOf(s->td, key));
  return 1 + length;
}

void createStore(RecSourceTable* s) {
  // Tested before the store is looked at, so a table that is not ready refuses inserts and locks
  // even when its store already exists.
  if (!s->ready) DB_Raise(DB_ERR_NOT_SUPPORTED, {DB_ArgTD(DB_ARG_TABLE, s->td)});
  if (s->store) return;
  OwnerFrame frame;
  EXC_PushFrame(&frame, s);
  KF_Create(&s->store, nullptr, kCacheBudget, static_cast<u32>(s->entryLength[0]) + 1,
            KF_FLAG_DEFERRED);
  EXC_PopFrame(&frame);
  s->store->minKeyLength = 1;
  // prefixes counts the kinds of entry in the store: 1 for the rows, plus one for each index
  // built. Insert and delete use it to stop early.
  s->prefixes++;
}

// Builds the index of key k from the rows, in key order.
void buildIndex(RecSourceTable* s, u32 key) {
  // A non-zero length marks the index as built. It has to be set before the loop, because
  // indexEntry sizes its output from it.
  s->entryLength[key] = static_cast<u16>(imageLength(s->td, key));
  s->prefixes++;
  std::vector<u8> row = entryBuffer(s), entry;
  const u32 size = static_cast<u32>(row.size());
  KF_Catch({KF_ERR_NOTFOUND});
  // The buffer is zeroed, so this one-byte search is for prefix 0 and positions on the first row.
  bool more = KF_Find(s->store, row.data(), size, nullptr, 1, "-") != 0;
  // Rows carry prefix 0 and sort ahead of the index entries. Entries inserted during the walk
  // therefore land behind the rows, and the first non-zero prefix ends it.
  while (more && row[0] == 0) {
    const u32 n = indexEntry(s, key, row.data() + 1, &entry);
    KF_Catch({KF_ERR_DUPLICATE});
    KF_Insert(s->store, entry.data(), n, n);
    more = KF_Next(s->store, row.data(), size, nullptr, keyPart(s) + 1, 1) != 0;
  }
}

}  // namespace

// ---- the slots -------------------------------------------------------------------------

const TD* DB_RecSrcGetTD(TableObj* t) { return self(t)->td; }

void DB_RecSrcLock(TableObj* t, u32) { createStore(self(t)); }

void DB_RecSrcStatistics(TableObj* t, RecStatistics* out) {
  RecSourceTable* s = self(t);
  std::memset(out, 0, sizeof *out);
  out->words[0] = 1;
  // Before the store exists only words[0] is set; the other words stay 0.
  if (!s->store) return;
  const KfHeader& h = s->store->hdr;
  const i64 total = static_cast<i64>(h.pageCount) * s->store->pageSize;
  // Takes off the 4-byte read stamp that follows the record in its row: 10 rows reduce the figure
  // by 40 bytes.
  const i64 used = static_cast<i64>(h.totalLength) - 4 * static_cast<i64>(s->count);
  out->words[1] = static_cast<u32>(s->count);
  out->words[2] = out->words[6] = STR_Ratio(used, total, 10000);
  // Kilobytes rounded up: 4097 bytes give 5.
  out->words[3] = out->words[7] = static_cast<u32>((total + 1023) / 1024);
}

u32 DB_RecSrcCountOp(TableObj* t, u32 key, const RecFilterState* f) {
  RecSourceTable* s = self(t);
  if (!s->store) return 0;
  // Without filters the running row count answers at once. Otherwise the matching records are
  // counted through DB_RecSrcSeek.
  if (!f || (!f->keyFilters && !f->plainFilters)) return static_cast<u32>(s->count);
  return DB_RecSrcCount(s->td, t, f, DB_RecSrcSeek, 0, key);
}

ErrorCode DB_RecSrcInsert(TableObj* t, RecBuf* buf, u32, RecPermission perm) {
  RecSourceTable* s = self(t);
  createStore(s);
  std::vector<u8> row(static_cast<size_t>(s->entryLength[0]) + 1, 0), entry;
  std::memcpy(row.data() + 1, DB_RecBufData(buf), stored(s));
  // The key part must be in stored form before the insert, since the file compares entries byte by
  // byte.
  DB_TDConvertRecord(s->td, row.data() + 1, 1, 0);
  const RecBufTrailer* trailer = DB_RecBufTrailer(buf, s->td);
  RT_StoreLE32(row.data() + 1 + stored(s), trailer->waiting ? 0 : trailer->readStamp);
  KF_Catch({KF_ERR_DUPLICATE});
  // Only the prefix and the key part form the file key, so two rows that differ just in other
  // fields or in the stamp are still duplicates.
  if (KF_Insert(s->store, row.data(), static_cast<u32>(row.size()), keyPart(s) + 1))
    return DB_ERR_EXISTS;
  // A refusal is reported only after the duplicate test, so an existing key yields DB_ERR_EXISTS
  // even without permission. The row just written is taken out again before any index or the count
  // has changed.
  if (perm) {
    KF_Delete(s->store, row.data(), keyPart(s) + 1);
    return perm;
  }
  i32 written = 1;
  // Starts at 1 for the row itself and ends once the built indexes are served. With keys 2 and 4
  // built, prefixes is 3: keys 1 and 3 are skipped, and after key 4 the loop stops without looking
  // at key 5.
  for (u32 k = 1; k < DB_TDKeyCount(s->td) && written < s->prefixes; ++k) {
    if (!s->entryLength[k]) continue;
    const u32 n = indexEntry(s, k, row.data() + 1, &entry);
    KF_Insert(s->store, entry.data(), n, n);
    ++written;
  }
  s->count++;
  return 0;
}

ErrorCode DB_RecSrcDelete(TableObj* t, RecBuf* buf, u32, RecPermission perm) {
  RecSourceTable* s = self(t);
  if (!s->store) return DB_ERR_NOT_FOUND;
  std::vector<u8> row = entryBuffer(s), entry;
  // Only the key part is taken from the caller. The find then fills in the whole stored row, so
  // the index entries removed below are derived from what was inserted, not from other fields the
  // caller may have changed.
  std::memcpy(row.data() + 1, DB_RecBufData(buf), keyPart(s));
  DB_TDConvertKey(s->td, row.data() + 1, 1, 0);
  KF_Catch({KF_ERR_NOTFOUND});
  if (!KF_Find(s->store, row.data(), static_cast<u32>(row.size()), nullptr, keyPart(s) + 1, "="))
    return DB_ERR_NOT_FOUND;
  // Checked after the find, so a missing record is reported as not found whatever the permission
  // says.
  if (perm) return perm;
  i32 removed = 1;
  for (u32 k = 1; k < DB_TDKeyCount(s->td) && removed < s->prefixes; ++k) {
    if (!s->entryLength[k]) continue;
    const u32 n = indexEntry(s, k, row.data() + 1, &entry);
    KF_Delete(s->store, entry.data(), n);
    ++removed;
  }
  KF_Delete(s->store, row.data(), keyPart(s) + 1);
  s->count--;
  return 0;
}

u32 DB_RecSrcFindOp(TableObj* t, RecBuf* buf, const char* search, u32 key,
                    const RecFilterState* f) {
  return DB_RecSrcFind(self(t)->td, t, buf, search, f, DB_RecSrcSeek, 0, key);
}

// The owner is noted by DB_RecSrcHandler when the operations are asked for; until then it is null
// and closing does nothing.
void DB_RecSrcClose(TableObj* t) { DB_ObjDropOwnerEntry(self(t)->owner); }

u32 DB_RecSrcHasRecords(TableObj*) { return 1; }

// The slot of a handle in the buffer's field, or null.
static void** blobSlot(RecSourceTable* s, const RecBuf* buf, const FieldDesc* field) {
  ValueRef r;
  std::memcpy(&r, DB_RecBufData(buf) + field->offset, sizeof r);
  // A zero word means no blob, and an owned reference does not point into this table's slots.
  if (!r.word0 || (r.word0 & TYP_REF_OWNED)) return nullptr;
  // Reverses the 2 * (index + 1) of DB_RecSrcBlobWrite: handle 6 is index 2. An index past the
  // slot array gives null.
  const u32 index = r.word0 / 2 - 1;
  return index < s->blobSlots ? &s->blobs[index] : nullptr;
}

void DB_RecSrcBlobDelete(TableObj* t, RecBuf* buf, const FieldDesc* field) {
  if (void** slot = blobSlot(self(t), buf, field)) {
    // The emptied slot can be taken by a later DB_RecSrcBlobWrite, which then returns the same
    // handle for different data.
    if (*slot) MEM_Free(*slot);
    *slot = nullptr;
  }
}

void* DB_RecSrcBlobRead(TableObj* t, RecBuf* buf, const FieldDesc* field) {
  void** slot = blobSlot(self(t), buf, field);
  // The caller gets a copy, so changing or freeing it leaves the slot intact.
  return slot && *slot ? MEM_Clone(*slot) : nullptr;
}

u32 DB_RecSrcBlobWrite(TableObj* t, RecBuf*, const FieldDesc*, const void* data, u32, u32) {
  RecSourceTable* s = self(t);
  // Empty data takes no slot. The 0 returned cannot be mistaken for a handle, because the lowest
  // handle is 2.
  if (!data || MEM_Size(data) == 0) return 0;
  OwnerFrame frame;
  EXC_PushFrame(&frame, s);
  u32 index = 0;
  while (index < s->blobSlots && s->blobs[index]) ++index;
  // No free slot: the array starts at 8 and doubles. index then already points at the first of the
  // new, zeroed slots.
  if (index == s->blobSlots) {
    const u32 slots = s->blobSlots ? 2 * s->blobSlots : 8;
    void* grown = MEM_AllocZero(slots * static_cast<u32>(sizeof(void*)));
    if (s->blobs) {
      std::memcpy(grown, s->blobs, s->blobSlots * sizeof(void*));
      MEM_Free(s->blobs);
    }
    s->blobs = static_cast<void**>(grown);
    s->blobSlots = slots;
  }
  s->blobs[index] = MEM_Clone(const_cast<void*>(data));
  EXC_PopFrame(&frame);
  return 2 * (index + 1);
}

namespace {

const TableOps kOps = [] {
  TableOps ops{};
  ops.GetTD = DB_RecSrcGetTD;
  ops.LockTable = DB_RecSrcLock;
  ops.GetStatistics = DB_RecSrcStatistics;
  ops.Count = DB_RecSrcCountOp;
  ops.Insert = DB_RecSrcInsert;
  ops.Delete = DB_RecSrcDelete;
  ops.Find = DB_RecSrcFindOp;
  ops.Close = DB_RecSrcClose;
  ops.HasRecords = DB_RecSrcHasRecords;
  ops.BlobDelete = DB_RecSrcBlobDelete;
  ops.BlobRead = DB_RecSrcBlobRead;
  ops.BlobWrite = DB_RecSrcBlobWrite;
  return ops;
}();

const RecSourceDesc* registered(i32 table) {
  if (table == 0) return nullptr;
  for (const RecSourceEntry& e : DB_RecSrcRegistry) {
    // DB_RecSrcRegister fills the array from the front, so the first zero entry ends the search.
    if (e.table == 0) break;
    if (e.table == table) return e.desc;
  }
  return nullptr;
}

}  // namespace

// The owner must answer the message with its own address before it is treated as a cache entry; a
// null owner or one of another kind is left alone.
void DB_ObjDropOwnerEntry(void* owner) {
  if (!owner ||
      MEM_Send(owner, DB_MSG_CACHE_ENTRY, MEM_SEND_SELF, 0) != reinterpret_cast<uptr>(owner))
    return;
  DB_ObjCacheDropKey(&static_cast<ObjCacheEntry*>(owner)->obj);
}

i32 DB_RecSrcNextNumber() { return ++DB_RecSrcCounter; }

u32* DB_ClearWord(u32* word) {
  *word = 0;
  return word;
}

// The first provider registered for a number keeps it; a later one for the same number is ignored
// without an error. A full registry raises.
void DB_RecSrcRegister(const RecSourceDesc* desc) {
  const i32 table = desc->TableNumber();
  // A number of 0 would end the list.
  if (table == 0 || registered(table)) return;
  for (RecSourceEntry& e : DB_RecSrcRegistry) {
    if (e.table == 0) {
      e = {table, desc};
      return;
    }
  }
  DB_Raise(DB_ERR_RECSRC_MANY, {ArgInt(DB_ARG_NUMBER, table)});
}

ErrorCode DB_RecSrcOpen(TableObj** out, ObjRec* key) {
  const RecSourceDesc* desc = registered(key->id);
  if (!desc) return g_next ? g_next(out, key) : DB_RemoteTableOpener(out, key);
  const i32 table = key->id;
  auto* s = static_cast<RecSourceTable*>(MEM_AllocZero(sizeof(RecSourceTable)));
  MEM_SetHandler(s, DB_RecSrcHandler);
  s->head.ops = &kOps;
  OwnerFrame frame;
  EXC_PushFrame(&frame, s);
  s->td = desc->BuildTD(table);
  if (!s->td) {
    // A provider without a description has no table to open.
    EXC_PopFrame(&frame);
    MEM_Free(s);
    return DB_ERR_NOT_FOUND;
  }
  s->entryLength[0] = static_cast<u16>(s->td->storedSize + 4);
  // Set before Attach, because a provider may add rows from inside it and createStore raises while
  // ready is 0. Ready, if supplied, then decides the lasting value.
  s->ready = 1;
  s->desc = desc;
  if (desc->Attach) s->provider = desc->Attach(table, &s->head, DB_RecSrcAddRow);
  if (desc->Ready) s->ready = desc->Ready(table, s->provider);
  EXC_PopFrame(&frame);

  // Cleared for all tables, so one that is not kept per company gets an empty company name in its
  // key. The zeros also pad a shorter name, which is copied without a terminator.
  std::memset(key->company, 0, sizeof key->company);
  if (DB_TDDataPerCompany(s->td)) {
    const char* company = DB_CurrentCompany();
    std::memcpy(key->company, company, strnlen(company, DB_OBJ_NAME_MAX));
  }
  std::memcpy(key->name, s->td->obj.name, sizeof key->name);
  // Only the key takes the mapped number. The description and the provider were set up with the
  // original one.
  if (desc->MapId) key->id = desc->MapId(table);
  key->storageNumber = key->id;
  *out = &s->head;
  return 0;
}

void DB_RecSrcInstall() {
  // Once: a second push would make the opener its own next opener.
  if (g_next) return;
  g_next = DB_TableOpener;
  DB_TableOpener = DB_RecSrcOpen;
}

// Besides returning the slots, the request for the operations is the moment the block's owner is
// recorded, which DB_RecSrcClose depends on.
uptr DB_RecSrcHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if ((flags & MEM_SEND_SELF) && msg == DB_MSG_GET_OPS) {
    auto* s = static_cast<RecSourceTable*>(block);
    s->owner = MEM_GetOwner(block);
    return reinterpret_cast<uptr>(s->head.ops);
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

// The bytes must be in the form a record buffer holds, since DB_RecSrcInsert does the conversion
// to stored form itself.
void DB_RecSrcAddRow(TableObj* t, const void* storedPart) {
  RecSourceTable* s = self(t);
  createStore(s);
  RecBuf* buf = DB_RecBufNew(s->td);
  std::memcpy(DB_RecBufData(buf), storedPart, stored(s));
  DB_RecSrcInsert(t, buf, 0, 0);  // a duplicate key is dropped
  DB_RecBufFree(buf);
}

// The key bytes in buffer are searched as given and so must already be in stored form. For key 0
// buffer must be a full RecBuf, because the record and the trailer's read stamp are both written;
// for another key only the key image comes back. Returns 0 when there is no store, no such key or
// no match.
u32 DB_RecSrcSeek(TableObj* t, void* buffer, const char* relation, uptr, u32 key) {
  RecSourceTable* s = self(t);
  if (!s->store || key >= DB_TDKeyCount(s->td)) return 0;
  if (key > 0 && s->entryLength[key] == 0) buildIndex(s, key);
  const u32 length = key == 0 ? keyPart(s) : s->entryLength[key];
  std::vector<u8> entry = entryBuffer(s);
  entry[0] = static_cast<u8>(key);
  std::memcpy(entry.data() + 1, buffer, length);
  KF_Catch({KF_ERR_NOTFOUND});
  const int c = KF_Find(s->store, entry.data(), static_cast<u32>(entry.size()), nullptr, 1 + length,
                        relation);
  // A search that ran into the entries of another key found nothing of this one.
  if (!c || entry[0] != key) return 0;
  auto* buf = static_cast<RecBuf*>(buffer);
  if (key == 0) {
    std::memcpy(buffer, entry.data() + 1, stored(s));
    DB_RecBufLeave(buf);
    DB_RecBufTrailer(buf, s->td)->readStamp = RT_LoadLE32(entry.data() + 1 + stored(s));
  } else {
    std::memcpy(buffer, entry.data() + 1, length);
  }
  return static_cast<u32>(c);
}

}  // namespace rt
