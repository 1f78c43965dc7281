// memtable.h: an in-memory table class for the record runtime's tests.
//
// Use:
//   MemTableChain chain;                  // puts the class's opener at the
//                                         // head of DB_TableOpener; the
//                                         // destructor takes it off again
//   chain.define(50000, td);              // serves table 50000 with this TD
//                                         // (the test keeps the TD alive)
//   Rec* rec; DB_RecOpenIn(&rec, 50000, "SAMPLE");
//   MemTable* t = MemTableOf(rec);        // the object behind a Rec
//   t->insert(record bytes) / t->size() / t->looked ...
//
// One object serves a table in one company; a TD whose data is not kept per
// company (DB_PROP_DATAPERCOMPANY 0) gets its key's company blanked by the
// opener, so every company shares that one object. Objects live as the data
// of their object-cache entries, as a real class's do.
//
// Records are kept in the record's in-memory form (the record data of a
// RecBuf, without its trailer) under their primary-key image; each key has
// an index ordered by its key image (the key's segments of the record in
// stored, byte-sortable form; every key image ends with the primary key, so
// images are unique). Find takes the relation characters of a search string
// in turn ("=", "<", ">", "-", "+") on the current key's index; Next steps
// along it. Filters are not evaluated here: the filter state is passed on to
// `filterHook` when set, which returns whether a record passes (the tests of
// filter matching and search bounds install theirs, and may skip ahead).
// `looked` counts every record the class looks at (each record copied out
// or tested by the hook), so a test can check what a search visited.
//
// The slots: GetTD, GetStamp, LockTable, Count, Insert, Delete, Modify,
// DeleteAll, Find, Next, DropTable, Close, HasRecords, BlobDelete, BlobRead,
// BlobWrite, GetPermissions, AddPending, AfterRead; most can be turned off
// per table (MemTableOptions) to test the callers' fallbacks. Calls are
// counted in the object's fields. The write slots, the lock and the
// transaction's undo are in memtable_write.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "db/rec.h"
#include "db/td.h"
#include "db/txn.h"
#include "rt/rt_base.h"

namespace dbtest {

using rt::i32;
using rt::u32;
using rt::u8;

// What a defined table offers.
struct MemTableOptions {
  bool count = true;             // slot 5
  bool close = true;             // slot 17
  bool lock = true;              // slot 2
  bool blobRead = true;          // slot 20
  bool modify = true;            // slot 8
  bool deleteAll = true;         // slot 9
  bool blobWrite = true;         // slots 19 and 21
  u32 permissions = 0xFFFFFFFF;  // slot 22 answers this; all bits set: no slot
};

using Image = std::vector<u8>;

// One change of the running write transaction, undone by a rollback: a
// record (under its primary-key image) or a BLOB (under its handle) and what
// it was before.
struct MemUndo {
  bool blob;
  Image key;     // record: the primary-key image
  u32 handle;    // BLOB: its handle
  bool existed;  // there was a record or BLOB before
  Image before;  // its bytes then
};

struct MemTable {
  rt::TableObj head;  // first: the slots cast the instance to MemTable
  const rt::TD* td;
  MemTableOptions options;
  std::string company;                        // of the key the opener got
  std::map<Image, Image> records;             // primary-key image -> record data
  std::vector<std::map<Image, Image>> index;  // per key: key image -> pk image
  std::map<u32, Image> blobs;                 // BLOB handle -> data
  rt::DbLockedTable txn{};                    // lock state, positions, buffers read under the lock
  std::vector<MemUndo> undo;                  // changes of the running transaction
  // Counters.
  u32 looked = 0;  // records looked at
  u32 closes = 0;
  u32 locks = 0;
  u32 counts = 0;
  i32 pending = 0;
  u32 afterReads = 0;
  // Optional filter test: 1 when the record (data bytes) passes.
  bool (*filterHook)(MemTable* t, const u8* record, u32 key, const rt::RecFilterState* f) = nullptr;

  u32 size() const { return static_cast<u32>(records.size()); }
  // Stores the record (record data, at least the TD's data size); replaces
  // one of the same primary key. 1 when new.
  u32 insert(const void* record);
  u32 remove(const void* record);
  // The key image of key `key` of the record.
  Image keyImage(const void* record, u32 key) const;
};

class MemTableChain {
 public:
  MemTableChain();
  ~MemTableChain();
  MemTableChain(const MemTableChain&) = delete;
  MemTableChain& operator=(const MemTableChain&) = delete;
  void define(i32 table, const rt::TD* td, MemTableOptions options = {});
  // Objects opened so far, in order.
  const std::vector<MemTable*>& opened() const;
  // Opener calls so far.
  u32 openerCalls() const;
};

MemTable* MemTableOf(const rt::Rec* rec);
// The data part of a record buffer as a vector (the record without trailer).
u32 MemTableDataSize(const rt::TD* td);

}  // namespace dbtest
