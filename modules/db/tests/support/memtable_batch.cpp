// memtable_batch.cpp: packed-image and BLOB-write slots of the in-memory
// table class (see memtable_batch.h).
#include "support/memtable_batch.h"

#include <algorithm>
#include <cstring>

#include "db/db_err.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/zerorun.h"
#include "rt/mem.h"

namespace dbtest {

using namespace rt;

namespace {

struct State {
  std::map<MemTable*, MemTableBatch::Calls> calls;
  TableOpener previous = nullptr;
  const std::vector<MemTable*>* opened = nullptr;
};
State& state() {
  static State s;
  return s;
}

MemTable* self(TableObj* t) { return reinterpret_cast<MemTable*>(t); }

u32 storedSize(const MemTable* t) { return static_cast<u32>(t->td->storedSize); }

// The primary-key image of a stored-form record.
Image pkOfStored(const MemTable* t, const Image& stored) {
  // Gathers the same segments as MemTable::keyImage but skips the conversion, the record being in
  // stored form already. Both must give equal images, or the search in `records` would miss.
  Image out(DB_MAX_KEY_SIZE + 4);
  const u8* segments = DB_TDKeySegments(t->td, 0);
  const u32 n = DB_KeyGather(out, stored, std::span<const u8>(segments, 2 + 4 * DB_MAX_SEGMENTS));
  out.resize(n == DB_ZERORUN_BAD ? 0 : n);
  return out;
}

// Reads in primary-key order, from the start when `last` is null and otherwise just after that
// record, even if it has since been removed. Each image is a 4-byte length followed by the packed
// bytes. The images belong to the table's call entry and last until its next batch replaces them.
u32 readBatch(TableObj* obj, const u8** images, u32 capacity, const u8* last, u32 lastLength) {
  MemTable* t = self(obj);
  MemTableBatch::Calls& c = state().calls[t];
  c.readBatch++;
  auto it = t->records.begin();
  if (last) {
    Image stored(storedSize(t));
    if (DB_ZeroRunUnpack(std::span<const u8>(last, lastLength), stored) != stored.size()) return 0;
    it = t->records.upper_bound(pkOfStored(t, stored));
  }
  c.images.clear();
  for (; it != t->records.end() && c.images.size() < capacity; ++it) {
    const Image packed = MemTablePacked(t, it->second);
    Image image(4 + packed.size());
    const u32 n = static_cast<u32>(packed.size());
    std::memcpy(image.data(), &n, 4);
    std::memcpy(image.data() + 4, packed.data(), n);
    c.images.push_back(image);
  }
  // Pointers are taken only once the list has stopped growing.
  for (size_t i = 0; i < c.images.size(); ++i) images[i] = c.images[i].data();
  return static_cast<u32>(c.images.size());
}

// An image that does not unpack to exactly the stored size is dropped, though the call is counted.
// Bytes of the record beyond the stored size stay zero.
void insertPacked(TableObj* obj, const u8* packed, u32 length) {
  MemTable* t = self(obj);
  state().calls[t].insertPacked++;
  Image record(MemTableDataSize(t->td), 0);
  if (DB_ZeroRunUnpack(std::span<const u8>(packed, length),
                       std::span<u8>(record.data(), storedSize(t))) != storedSize(t))
    return;
  DB_TDConvertRecord(t->td, record.data(), 0, 0);
  t->insert(record.data());
}

u32 blobWrite(TableObj* obj, RecBuf*, const FieldDesc*, const void* data, u32, u32) {
  MemTable* t = self(obj);
  state().calls[t].blobWrites++;
  // The first BLOB gets 0x1000 + 4 * 1 = 0x1004, the second 0x1008.
  const u32 handle = 0x1000 + 4 * static_cast<u32>(t->blobs.size() + 1);
  const u8* p = static_cast<const u8*>(data);
  // The length comes from the memory block, so `data` must be the start of a MEM block; null
  // stores an empty BLOB.
  t->blobs[handle] = Image(p, p + (data ? MEM_Size(data) : 0));
  return handle;
}

ErrorCode opener(TableObj** out, ObjRec* key) {
  State& s = state();
  const ErrorCode code = s.previous(out, key);
  if (code || !*out) return code;
  MemTable* t = self(*out);
  const bool ours = std::find(s.opened->begin(), s.opened->end(), t) != s.opened->end();
  if (!ours) return 0;
  // Copying the slots keeps the chain's others in place. The old table is deleted here, and the
  // object's destroy handler deletes the new one.
  auto* ops = new TableOps(*t->head.ops);
  ops->ReadBatch = readBatch;
  ops->InsertPacked = insertPacked;
  ops->BlobWrite = blobWrite;
  delete t->head.ops;
  t->head.ops = ops;
  // A new object may get the address of an earlier one, so its counters start afresh.
  s.calls[t] = {};
  return 0;
}

}  // namespace

Image MemTablePacked(const MemTable* t, const Image& record) {
  Image stored(record.begin(), record.begin() + storedSize(t));
  DB_TDConvertRecord(t->td, stored.data(), 1, 0);
  Image packed(DB_ZeroRunPackBound(static_cast<u32>(stored.size())));
  u32 n = DB_ZeroRunPack(stored, packed);
  n = DB_ZeroRunPad(packed, n);
  packed.resize(n);
  return packed;
}

// The chain must be built first, so that its opener is the one remembered here, and must be
// destroyed after this object.
MemTableBatch::MemTableBatch(const MemTableChain& chain) {
  State& s = state();
  s.opened = &chain.opened();
  s.calls.clear();
  s.previous = DB_TableOpener;
  DB_TableOpener = opener;
}

MemTableBatch::~MemTableBatch() {
  State& s = state();
  DB_TableOpener = s.previous;
  s.calls.clear();
}

MemTableBatch::Calls& MemTableBatch::calls(MemTable* t) { return state().calls[t]; }

}  // namespace dbtest
