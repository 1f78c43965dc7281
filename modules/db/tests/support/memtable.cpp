// memtable.cpp: the in-memory table class of the tests (see memtable.h).
#include "support/memtable.h"

#include "support/memtable_write.h"

#include <cstring>
#include <new>

#include "db/db_err.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/zerorun.h"
#include "rt/mem.h"

namespace dbtest {

using namespace rt;

namespace {

struct Definition {
  const TD* td;
  MemTableOptions options;
};

// One registry serves the whole process, since the opener and the object handler are plain
// functions with nowhere else to find their state. Tables come and go with a chain, but an object
// stays in `opened` until its own destroy message takes it out.
struct Registry {
  std::map<i32, Definition> tables;
  std::vector<MemTable*> opened;
  TableOpener previous = nullptr;
  u32 calls = 0;
};
Registry& registry() {
  static Registry r;
  return r;
}

MemTable* self(TableObj* t) { return reinterpret_cast<MemTable*>(t); }

u32 dataSize(const TD* td) { return static_cast<u32>(td->recordSize) - DB_RECBUF_TRAILER; }

using Index = std::map<Image, Image>;

// Counts the record before asking the hook, so `looked` also covers rejected records and those
// read with no hook set. The lookup by `at` throws for an index entry without a record, so records
// and indexes must change together.
bool passes(MemTable* t, const Image& pk, u32 key, const RecFilterState* f) {
  t->looked++;
  return !t->filterHook || t->filterHook(t, t->records.at(pk).data(), key, f);
}

void copyOut(MemTable* t, RecBuf* buf, const Image& pk) {
  const Image& r = t->records.at(pk);
  std::memcpy(DB_RecBufData(buf), r.data(), r.size());
}

// From `it` on in one direction, the first record that passes.
template <class It>
bool firstPassing(MemTable* t, It it, It end, u32 key, const RecFilterState* f, Image* pk) {
  for (; it != end; ++it) {
    if (passes(t, it->second, key, f)) {
      *pk = it->second;
      return true;
    }
  }
  return false;
}

// '-' and '+' start from the ends of the index and ignore `at`. '=' gives up when the one matching
// record fails the filter, while the other characters go on to the next that passes.
bool findOne(MemTable* t, char c, const Image& at, u32 key, const RecFilterState* f, Image* pk) {
  const Index& ix = t->index[key];
  switch (c) {
    case '=': {
      auto it = ix.find(at);
      if (it == ix.end() || !passes(t, it->second, key, f)) return false;
      *pk = it->second;
      return true;
    }
    case '>':
      return firstPassing(t, ix.upper_bound(at), ix.end(), key, f, pk);
    case '<':
      // A reverse iterator refers to the element before its base. With keys 10, 20, 30 and `at`
      // 20, lower_bound stands on 20, so the walk starts at 10.
      return firstPassing(t, std::make_reverse_iterator(ix.lower_bound(at)), ix.rend(), key, f, pk);
    case '-':
      return firstPassing(t, ix.begin(), ix.end(), key, f, pk);
    case '+':
      return firstPassing(t, ix.rbegin(), ix.rend(), key, f, pk);
    default:
      return false;
  }
}

const TD* getTD(TableObj* t) { return self(t)->td; }
u32 getStamp(TableObj* t) { return self(t)->txn.lastPosition; }

u32 countSlot(TableObj* t, u32 key, const RecFilterState* f) {
  MemTable* m = self(t);
  m->counts++;
  // Without a hook the count is the table's size and no record is looked at.
  if (!m->filterHook) return m->size();
  u32 n = 0;
  for (const auto& [image, pk] : m->index[key]) n += passes(m, pk, key, f) ? 1 : 0;
  return n;
}

// Returns the character that hit, or 0. With keys 10 and 30 and a buffer at 20, "=>" fails on '=',
// then copies 30 into the buffer and returns '>'. The buffer is written only on a hit, and a null
// search string finds nothing.
u32 findSlot(TableObj* t, RecBuf* buf, const char* search, u32 key, const RecFilterState* f) {
  MemTable* m = self(t);
  if (key >= m->index.size()) return 0;
  const Image at = m->keyImage(DB_RecBufData(buf), key);
  for (const char* c = search; c && *c; ++c) {
    Image pk;
    if (findOne(m, *c, at, key, f, &pk)) {
      copyOut(m, buf, pk);
      return static_cast<u8>(*c);
    }
  }
  return 0;
}

// Returns the steps really made, negative when going back. With keys 10, 20, 30 and a buffer at
// 10, five steps make two, leave 30 in the buffer and return 2.
i32 nextSlot(TableObj* t, RecBuf* buf, i32 steps, u32 key, const RecFilterState* f) {
  MemTable* m = self(t);
  if (key >= m->index.size() || steps == 0) return 0;
  Image at = m->keyImage(DB_RecBufData(buf), key);
  i32 made = 0;
  const i32 want = steps < 0 ? -steps : steps;
  Image pk, last;
  while (made < want && findOne(m, steps < 0 ? '<' : '>', at, key, f, &pk)) {
    made++;
    last = pk;
    // The next step starts from the key of the record just reached, not from the buffer, which is
    // filled once after the loop and stays as it was when no step succeeds.
    at = m->keyImage(m->records.at(pk).data(), key);
  }
  if (made) copyOut(m, buf, last);
  return steps < 0 ? -made : made;
}

void closeSlot(TableObj* t) { self(t)->closes++; }
u32 hasRecords(TableObj*) { return 1; }
u32 getPermissions(TableObj* t) { return self(t)->options.permissions; }
void addPending(TableObj* t, i32 delta) { self(t)->pending += delta; }

// A record read under the transaction's lock waits for the commit's stamp.
void afterRead(TableObj* t, RecBuf* buf) {
  MemTable* m = self(t);
  m->afterReads++;
  if (m->txn.lockState) return DB_TxnTableReadUnderLock(&m->txn, buf);
  DB_RecBufLeave(buf);
  DB_RecBufTrailerOf(buf)->readStamp = m->txn.lastPosition;
}

// The first word of the field's value is the BLOB handle. The caller gets a fresh block, so
// changing it does not touch the stored bytes; an unknown handle gives null.
void* blobRead(TableObj* t, RecBuf* buf, const FieldDesc* f) {
  MemTable* m = self(t);
  ValueRef r;
  std::memcpy(&r, DB_RecBufData(buf) + f->offset, sizeof r);
  auto it = m->blobs.find(r.word0);
  if (it == m->blobs.end()) return nullptr;
  void* block = MEM_Alloc(static_cast<u32>(it->second.size()));
  std::memcpy(block, it->second.data(), it->second.size());
  return block;
}

// The object was built by placement new inside the block, so destroying it takes an explicit
// destructor call, and the default handler then deals with the block itself. The registry, the
// transaction and the write side must let go of the object while its fields still exist.
uptr handler(void* block, u32 msg, u32 flags, uptr arg) {
  auto* m = static_cast<MemTable*>(block);
  if (flags & MEM_SEND_SELF) {
    if (msg == DB_MSG_GET_OPS) return reinterpret_cast<uptr>(m->head.ops);
    if (msg == MEM_MSG_DESTROY) {
      auto& opened = registry().opened;
      std::erase(opened, m);
      DB_TxnTableForget(&m->txn);
      MemTableWritesForget(m);
      delete m->head.ops;
      m->~MemTable();
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

ErrorCode opener(TableObj** out, ObjRec* key) {
  Registry& r = registry();
  auto it = r.tables.find(key->id);
  // Tables not defined here go on to the opener that was installed before, and do not count as
  // calls.
  if (it == r.tables.end()) return r.previous ? r.previous(out, key) : DB_ERR_NOT_FOUND;
  r.calls++;
  const Definition& d = it->second;
  if (!DB_TDDataPerCompany(d.td)) std::memset(key->company, 0, sizeof key->company);
  std::memcpy(key->name, d.td->obj.name, sizeof key->name);

  void* block = MEM_AllocZero(sizeof(MemTable));
  auto* m = new (block) MemTable();
  MEM_SetHandler(block, handler);
  m->td = d.td;
  m->options = d.options;
  m->company = key->company;
  // One index per key of the TD; Find and Next check their key number against this size.
  m->index.resize(DB_TDKeyCount(d.td));
  m->txn.lastPosition = 1;
  // Each object has its own slot table, because the options differ per table. Slots not set here
  // or by the write side stay null. It must come from new, as the destroy handler deletes it.
  auto* ops = new TableOps{};
  ops->GetTD = getTD;
  ops->GetStamp = getStamp;
  if (d.options.count) ops->Count = countSlot;
  MemTableInstallWrites(ops, d.options);
  ops->Find = findSlot;
  ops->Next = nextSlot;
  if (d.options.close) ops->Close = closeSlot;
  ops->HasRecords = hasRecords;
  if (d.options.blobRead) ops->BlobRead = blobRead;
  if (d.options.permissions != 0xFFFFFFFF) ops->GetPermissions = getPermissions;
  ops->AddPending = addPending;
  ops->AfterRead = afterRead;
  m->head.ops = ops;
  r.opened.push_back(m);
  *out = &m->head;
  return 0;
}

}  // namespace

// Works on a copy turned into stored form, so the caller's record is unchanged and the byte order
// of the map is the key order. A gather that fails gives an empty image.
Image MemTable::keyImage(const void* record, u32 key) const {
  Image stored(static_cast<const u8*>(record), static_cast<const u8*>(record) + dataSize(td));
  DB_TDConvertRecord(td, stored.data(), 1, 0);
  Image out(DB_MAX_KEY_SIZE + 4);
  const u8* segments = DB_TDKeySegments(td, key);
  const u32 n = DB_KeyGather(out, stored, std::span<const u8>(segments, 2 + 4 * DB_MAX_SEGMENTS));
  out.resize(n == DB_ZERORUN_BAD ? 0 : n);
  return out;
}

u32 MemTable::insert(const void* record) {
  const Image data(static_cast<const u8*>(record), static_cast<const u8*>(record) + dataSize(td));
  // The old record goes first, together with its index entries. If record A moved from search name
  // X to Y without this, the second index would still lead from X to A.
  const u32 fresh = remove(record) ? 0 : 1;
  const Image pk = keyImage(record, 0);
  records[pk] = data;
  for (u32 k = 0; k < index.size(); ++k) index[k][keyImage(record, k)] = pk;
  return fresh;
}

u32 MemTable::remove(const void* record) {
  auto it = records.find(keyImage(record, 0));
  if (it == records.end()) return 0;
  // The index keys come from the stored record, not from the argument, which needs to match only
  // in its primary key. The record is erased last because its bytes are read here.
  for (u32 k = 0; k < index.size(); ++k) index[k].erase(keyImage(it->second.data(), k));
  records.erase(it);
  return 1;
}

// Remembers the current opener and puts its own in front. The destructor restores the remembered
// one, so openers stacked on top must be taken off first, in reverse order.
MemTableChain::MemTableChain() {
  Registry& r = registry();
  r.tables.clear();
  r.calls = 0;
  r.previous = DB_TableOpener;
  DB_TableOpener = opener;
}

MemTableChain::~MemTableChain() {
  Registry& r = registry();
  DB_TableOpener = r.previous;
  r.tables.clear();
}

// Defining a table again replaces its entry, but objects already open keep the TD and options they
// copied.
void MemTableChain::define(i32 table, const TD* td, MemTableOptions options) {
  registry().tables[table] = Definition{td, options};
}

const std::vector<MemTable*>& MemTableChain::opened() const { return registry().opened; }
u32 MemTableChain::openerCalls() const { return registry().calls; }

// Valid only for a Rec whose table was opened by this class, as the cast is unchecked.
MemTable* MemTableOf(const Rec* rec) { return reinterpret_cast<MemTable*>(rec->table); }
u32 MemTableDataSize(const TD* td) { return dataSize(td); }

}  // namespace dbtest
