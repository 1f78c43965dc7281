// db.h: the engine's data layer, one database file on the store of store.h.
// The request executor (exec.h) parses packets and calls this layer; this
// layer knows storages, key layouts, records, indexes, BLOBs and properties,
// and nothing of packets.
//
// Rules every function here keeps:
// - It runs on the engine's one thread (the store's thread rule for write
//   transactions, and the runtime code it reuses is single-threaded).
// - Reads go through the caller's transaction: a read transaction for a
//   session without a write transaction, else the session's write
//   transaction, so that a session sees its own uncommitted changes.
// - A failing call changes nothing (a write that fails part-way undoes its
//   own part inside the transaction before returning), and reports an
//   EngError the executor turns into an error reply.
// - Records are opaque key-form bytes (the stored part of a record, every
//   field in key form); the data layer compares bytes and never needs field
//   types, except for the Decimal sums.
//
// Layout in the store (all numbers in keys big-endian, so that they sort):
//   "meta"     : header words (database id, name, next storage, next BLOB id,
//                commit counter V)
//   "props"    : u16 property id -> bytes
//   "storages" : u32 storage -> {u32 stamp, u32 record count, layout block}
//   "rec"      : u32 storage, key-0 image -> {u32 version, record bytes}
//   "idx"      : u32 storage, u8 key index, key-k image -> key-0 image
//   "blob"     : u32 id, u32 chunk -> bytes;  "blobinfo": u32 id -> {owner, size}
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/store.h"
#include "rt/rt_base.h"

namespace rt {
struct VArray;
}

namespace engine {

using rt::ErrorCode;
using rt::i32;
using rt::u16;
using rt::u32;
using rt::u64;
using rt::u8;

// What a failing call reports. `code` is the reply status (an ErrorCode with
// bit 24 set, see nc/nc_proto.h); `storage`, `image` (an unpacked record or
// key-0 image for NC_ERR_NOT_FOUND/EXISTS/CHANGED) and `text` (for
// NC_ERR_SERVER_TEXT and the logs) fill the error body.
struct EngError {
  ErrorCode code = 0;
  u32 storage = 0;
  std::string image;
  std::string text;
  explicit operator bool() const { return code != 0; }
};

// ---- key layouts ---------------------------------------------------------------

// One segment of a key image or of a sum area: `length` bytes at `offset` of
// the record.
struct KeySeg {
  u16 length;
  u16 offset;
};

// Key k of a storage, parsed from items 2k and 2k + 1 of the layout block.
struct KeyDef {
  bool enabled = false;      // a disabled key has empty lists
  u16 imageLength = 0;       // the segment list's total
  std::vector<KeySeg> segs;  // in image order
  std::string segList;       // the raw segment list, as DB_KeyGather takes it
  std::vector<KeySeg> sums;  // SumIndex fields, split into 12-byte Decimals
};

// A storage's layout block (the client's first compiled key array, a VArray)
// and what was parsed from it. ParseLayout checks the block (VA_Check, every
// segment inside the record, totals that add up) before anything is taken.
struct Layout {
  std::string block;
  std::vector<KeyDef> keys;
};
EngError ParseLayout(std::span<const u8> block, Layout& out);

// The image of key k of a record (DB_KeyGather along its segments).
std::string KeyImage(const KeyDef& key, std::span<const u8> record);

struct Storage {
  u32 number = 0;
  u32 stamp = 0;
  u64 records = 0;
  Layout layout;
};

// ---- scans: the current key, the filters ----------------------------------------

// What a key prefix and a filter prefix say about a read: the current key k
// and the client's filter store (the first nKey entries on fields of key k,
// positioned inside its image; then the plain filters, positioned on the
// record). `filter` is null without a filter prefix; it was checked with
// VA_Check against the packet before it got here.
struct ScanSpec {
  const Storage* storage = nullptr;
  u32 key = 0;
  const rt::VArray* filter = nullptr;
  u32 filterSize = 0;
  u32 nKey = 0;
  u32 nPlain = 0;
};

struct FindResult {
  u8 matched = 0;                    // the search character that found, 0 for none
  i32 steps = 0;                     // signed count of the extra steps made
  std::vector<std::string> records;  // unpacked records, at most the count asked
};

// ---- the database ----------------------------------------------------------------

struct DbHeader {
  u32 databaseId = 0;
  std::string name;
  u32 nextStorage = 0;
  u32 nextBlob = 0;
  u32 commitCounter = 0;  // V: the version of the last commit
};

class Database {
 public:
  Database();
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the database file; a missing file is created when `create`, as an
  // empty database with its header, the properties the first open needs (a
  // full character-table set among them) and the Object table (storage 256,
  // its layout compiled from the runtime's own description). A file held by
  // another process gives StoreErr::Busy at once.
  // A damaged file gives StoreErr::Corrupt and a file of another version of
  // the data format StoreErr::Old, each with a text naming the file.
  StoreStatus open(const std::string& path, bool create, const StoreOptions& options = {});
  void close();
  bool isOpen() const;
  const std::string& path() const;

  Store& store();
  StoreStatus header(Txn& txn, DbHeader& out);
  // Stores the commit counter V ("meta" key "commitCounter", u32 little-endian)
  // inside the write transaction that is about to commit (db_counter.cpp).
  EngError setCommitCounter(Txn& w, u32 v);

  // Called after a write transaction committed or aborted, so that cached
  // storages and header values are taken from the store again.
  void committed(u32 newCommitCounter);
  void aborted();

  // -- storages (cached; the pointer stays valid until the next change of that
  //    storage, commit or abort) --
  EngError storage(Txn& txn, u32 number, const Storage*& out);  // NC_ERR_TABLE_GONE when missing
  EngError createStorage(Txn& w, u32 stamp, std::span<const u8> layoutBlock, u32& number);
  EngError storeLayout(Txn& w, u32 number, u32 stamp, std::span<const u8> layoutBlock);
  EngError dropStorage(Txn& w, u32 number);  // records, indexes and owned BLOBs

  // -- reads --
  // FIND / NEXT / READ_PACKED. `search` holds 1 to 3 of "=", "<", ">" (tried
  // in turn); `image` is the unpacked key-k image, already cut or padded to
  // the key's image length. Then abs(steps) further steps in the direction
  // of steps' sign within the filters. count > 1 returns up to count
  // records in ascending key-0 order from the found one.
  EngError find(Txn& txn, const ScanSpec& scan, std::string_view search, std::span<const u8> image,
                i32 steps, u32 count, FindResult& out);
  // The same walk handing each record (its stored part, a view valid until
  // the next call) to `take` instead of keeping it: `take` answers false to
  // end the walk there (that record not taken). out.records stays empty.
  // A plain function and its context, called once per record.
  using RecordSink = bool (*)(void* context, std::string_view record);
  EngError find(Txn& txn, const ScanSpec& scan, std::string_view search, std::span<const u8> image,
                i32 steps, u32 count, FindResult& out, RecordSink take, void* context);
  // The same with any callable `take(record)`.
  template <class Take>
  requires std::is_invocable_r_v<bool, Take&, std::string_view> EngError
  find(Txn& txn, const ScanSpec& scan, std::string_view search, std::span<const u8> image,
       i32 steps, u32 count, FindResult& out, Take&& take) {
    using T = std::remove_reference_t<Take>;
    return find(
        txn, scan, search, image, steps, count, out,
        [](void* c, std::string_view r) -> bool { return (*static_cast<T*>(c))(r); },
        const_cast<void*>(static_cast<const void*>(&take)));
  }
  EngError count(Txn& txn, const ScanSpec& scan, u64& out);
  // The SumIndex Decimals of key k selected by `mask` (bit i = i-th 12-byte
  // unit), summed over the filtered records, in ascending bit order, each in
  // the runtime's in-memory Decimal form (12 bytes).
  EngError sums(Txn& txn, const ScanSpec& scan, u32 mask, std::vector<std::string>& out);
  // The Decimal fields at those record offsets (12 bytes each), summed.
  EngError fieldSums(Txn& txn, const ScanSpec& scan, std::span<const KeySeg> fields,
                     std::vector<std::string>& out);
  // The 86 words of RecStatistics: key count, record count, per key k (up
  // to 40) words 6 + 2k and 7 + 2k; words 4 and 5 for the data area.
  EngError statistics(Txn& txn, u32 number, u32 (&words)[86]);
  // The entries (records and index entries) that reads have looked at since
  // the object was made: what the reads cost, for the tests and the logs.
  u64 entriesVisited() const;

  // -- the walks of the diagnostics (db_entries.cpp) --
  // Every storage number, ascending.
  EngError storageNumbers(Txn& txn, std::vector<u32>& out);
  // Every entry of key k in key order: its key-k image, its record and the
  // record's version; `each` returns false to stop.
  using EntryFn = bool (*)(void* context, std::string_view image, std::string_view record,
                           u32 version);
  EngError entries(Txn& txn, const Storage& s, u32 key, EntryFn each, void* context);

  // -- record writes (inside the session's write transaction) --
  // `version` is the commit counter that this transaction's commit will get.
  // `stamp` 0xFFFFFFFF skips the version check; otherwise a record whose
  // version is above it fails with NC_ERR_CHANGED (image = the record).
  EngError insert(Txn& w, u32 number, std::span<const u8> record, u32 version);
  EngError modify(Txn& w, u32 number, std::span<const u8> record, u32 stamp, u32 version);
  EngError erase(Txn& w, u32 number, std::span<const u8> key0Image, u32 stamp);
  EngError eraseAll(Txn& w, const ScanSpec& scan, u32 stamp);

  // -- definition requests --
  struct ConvertPlan {
    u16 oldRecordSize = 0;
    u16 oldKey0Length = 0;
    u16 oldKey0SumLength = 0;
    std::string fill;      // block A: bytes taken by sources 0x8000 + pos
    std::string empty;     // block B: what the check-map segments must equal
    std::string copyMap;   // {i16 total; n x {i16 length, u16 source}; i16 0}
    std::string checkMap;  // the same form, sources are old offsets
  };
  // On a record that fails a check: NC_ERR_FIELD_VALUE in `code`,
  // `failPosition` = the failing byte position in the new record and
  // `image` = the failing old record; two converted records with one
  // primary key give NC_ERR_EXISTS with the second old record. A plan that
  // does not fit the records is refused (NC_ERR_SERVER_TEXT). Nothing of the
  // storage changes on failure.
  EngError convert(Txn& w, u32 number, const ConvertPlan& plan, u16& failPosition);
  EngError buildKey(Txn& w, u32 number, u32 key);
  EngError dropKey(Txn& w, u32 number, u32 key);
  EngError renumberKeys(Txn& w, u32 number, std::span<const u8> keyMap);
  EngError resizeKeys(Txn& w, u32 number);

  // -- BLOBs (ids are database-wide, even, never 0) --
  EngError blobNew(Txn& w, u32& id);
  EngError blobWrite(Txn& w, u32 owner, u32 id, u32 offset, std::span<const u8> data);
  // Up to `max` bytes from offset; total = the BLOB's size (0 for a missing id).
  EngError blobRead(Txn& txn, u32 id, u32 offset, u32 max, std::string& out, u32& total);
  EngError blobDelete(Txn& w, u32 id);
  // The storage that owns the BLOB; found false for a missing id.
  EngError blobOwner(Txn& txn, u32 id, u32& owner, bool& found);

  // -- database properties (0x134E, 0x134F and 0x136F are refused by the
  //    executor's SET, not here, so that the creation can write them) --
  EngError getProperty(Txn& txn, u16 id, std::string& out);  // empty when absent
  EngError setProperty(Txn& w, u16 id, std::span<const u8> value);

  struct Impl;

 private:
  friend StoreStatus CreateDatabase(const std::string& path, const std::string& name);
  std::unique_ptr<Impl> impl_;
};

// Creates an empty database file (see Database::open) and closes it again;
// an existing file is refused. For the tests and the database tool.
StoreStatus CreateDatabase(const std::string& path, const std::string& name);

// The full check of a database file with plain reads, never through the
// map (db_check.cpp): every page, every entry's checksum, the header, every
// storage's layout, every record against its layout and its storage's count,
// every index entry against its record and every record's index entries,
// and the BLOBs against their owners. `damage` gets one line per finding
// ("page 12 (table rec): ..."). Ok when all is whole; Corrupt when something
// is damaged; Busy when another program has the file open; Io, NotFound
// and Old as the open would report them.
StoreStatus CheckDatabaseFile(const std::string& path, std::vector<std::string>& damage);
// The checks an open makes (the header against the file's size, every page,
// the data format's version) with plain reads, for telling why an open was
// refused: Ok, Corrupt, Old, Busy, NotFound or Io with the open's text.
StoreStatus ProbeDatabaseFile(const std::string& path);

}  // namespace engine
