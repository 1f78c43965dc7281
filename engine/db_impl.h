// db_impl.h: the inside of Database, shared by the data layer's source files
// (db_*.cpp) and by nothing else.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db.h"
#include "engine/store.h"
#include "rt/byteorder.h"

namespace engine {

// Store table names.
inline constexpr std::string_view DB_T_META = "meta";
inline constexpr std::string_view DB_T_PROPS = "props";
inline constexpr std::string_view DB_T_STORAGES = "storages";
inline constexpr std::string_view DB_T_REC = "rec";
inline constexpr std::string_view DB_T_IDX = "idx";
inline constexpr std::string_view DB_T_BLOB = "blob";
inline constexpr std::string_view DB_T_BLOBINFO = "blobinfo";
inline constexpr std::string_view DB_T_BLOBOWNER = "blobowner";
// How many tables the data layer has: LMDB is opened with room for these
// named databases and no more (each transaction carries an entry per room).
inline constexpr unsigned DB_TABLES = 8;

// Keys of the store tables. Numbers are big-endian so that they sort.
inline std::string BeWord(u32 v) {
  std::string s(4, '\0');
  rt::RT_StoreBE32(s.data(), v);
  return s;
}
// "storages": u32 storage -> {u32 stamp, u64 records, layout block} (little-endian values)
inline std::string StorageKey(u32 storage) { return BeWord(storage); }
// "rec": u32 storage, key-0 image -> {u32 version, record bytes}
inline std::string RecKey(u32 storage, std::string_view key0) {
  return BeWord(storage).append(key0);
}
// "idx": u32 storage, u8 key index, key-k image -> key-0 image (key 0 has no entries here)
inline std::string IdxKey(u32 storage, u32 key, std::string_view image) {
  std::string s = BeWord(storage);
  s.push_back(static_cast<char>(key));
  return s.append(image);
}
// "blob": u32 id, u32 chunk number -> bytes;  "blobinfo": u32 id -> {u32 owner, u32 size}
inline std::string BlobKey(u32 id, u32 chunk) { return BeWord(id).append(BeWord(chunk)); }
inline constexpr u32 DB_BLOB_CHUNK = 8192;
// "blobowner": u32 owner storage, u32 id -> empty (the BLOBs of a storage, for dropping them)
inline std::string BlobOwnerKey(u32 owner, u32 id) { return BeWord(owner).append(BeWord(id)); }

// "meta": the header, one key per word (LE u32 values; "name" holds bytes). "format"
// tells a database of this engine from any other file of the store, and the
// version of its data format: "veldr-db 2" stores a checksum with every entry,
// "veldr-db 1" (before checksums) is refused as made by an older version.
inline constexpr std::string_view DB_META_FORMAT = "format";
inline constexpr std::string_view DB_FORMAT_PREFIX = "veldr-db ";
inline constexpr std::string_view DB_FORMAT_TEXT = "veldr-db 2";
inline constexpr std::string_view DB_META_ID = "databaseId";
inline constexpr std::string_view DB_META_NAME = "name";
inline constexpr std::string_view DB_META_NEXT_STORAGE = "nextStorage";
inline constexpr std::string_view DB_META_NEXT_BLOB = "nextBlob";
inline constexpr std::string_view DB_META_COMMIT_COUNTER = "commitCounter";
inline constexpr u32 DB_FIRST_STORAGE = 1000;  // storage numbers given by createStorage start here
// "props": u16 property id -> bytes
inline std::string PropKey(u16 id) {
  std::string s(2, '\0');
  rt::RT_StoreBE16(s.data(), id);
  return s;
}

// A LE u32 word of "meta": NotFound when the key is missing, Corrupt when it
// is not 4 bytes.
inline StoreStatus GetMetaWord(Txn& txn, Table meta, std::string_view key, u32& out) {
  std::string_view v;
  StoreStatus st = txn.get(meta, key, v);
  if (!st.ok()) return st;
  if (v.size() != 4)
    return {StoreErr::Corrupt, "the header word " + std::string(key) + " is damaged"};
  out = rt::RT_LoadLE32(v.data());
  return st;
}
inline StoreStatus PutMetaWord(Txn& w, Table meta, std::string_view key, u32 value) {
  char b[4];
  rt::RT_StoreLE32(b, value);
  return w.put(meta, key, std::string_view(b, 4));
}

// Deletes every key of the table that begins with prefix.
StoreStatus DeletePrefix(Txn& w, Table t, std::string_view prefix);

// A store failure as the error reply of the request that met it
// (NC_ERR_SERVER_TEXT with the store's text).
EngError StoreFailure(const StoreStatus& st, u32 storage = 0);

struct Database::Impl {
  Store store;
  std::string path;
  Table meta, props, storages, rec, idx, blob, blobinfo;
  Table blobowner;
  // Storages read in the current transaction(s); dropped at commit and abort
  // and when a storage changes.
  std::map<u32, std::unique_ptr<Storage>> cache;
  u64 visited = 0;        // entries the reads have looked at (db_read.cpp)
  std::string findImage;  // find's key image, kept for its buffer
};

// ---- storages, reads and record writes (db_layout, db_storage, db_read, db_write) ----

// Storage numbers are never 0, 2 (read directly by the client's object-row
// reader) or 256 (the Object table); the next one is DB_META_NEXT_STORAGE.
// "storages" value: {u32 stamp, u64 records} before the layout block.
inline constexpr std::size_t DB_STORAGE_HEAD = 12;
// "rec" value: {u32 version} before the record bytes.
inline constexpr std::size_t DB_REC_HEAD = 4;

// The bytes a record must have so that every segment of every key and sum
// list of the layout lies inside it.
u32 DB_LayoutRecordEnd(const Layout& layout);

// A refusal explained by a text (NC_ERR_SERVER_TEXT, which carries the text
// to the client).
EngError DB_TextError(u32 storage, std::string text);

// Sets a storage's record count in "storages" and in its cached entry.
EngError DB_SetRecordCount(Database::Impl& db, Txn& w, u32 storage, u64 records);

// A walk along key k of a storage over the records that pass the scan's
// filters. Key 0 walks "rec" itself, key k > 0 walks its "idx" entries and
// reads each record from "rec". Where the key filters fail on an entry, the
// walk moves on to the nearest key that can satisfy them (DB_FltKeyBound),
// so a narrow key range costs the entries inside it, not the table; `visited`
// counts every entry looked at. Views (image, record) stay valid until the
// next move or the next change in the transaction; after a change the owner
// calls changed(), and the next step finds its place again from the current
// key.
class DbScan {
 public:
  DbScan(Database::Impl& db, Txn& txn, const ScanSpec& spec);
  ~DbScan() { db_.visited += visited; }
  DbScan(const DbScan&) = delete;
  DbScan& operator=(const DbScan&) = delete;
  // The scan checked (key, filter store); a walk on a refused scan finds
  // nothing.
  const EngError& refused() const { return refused_; }
  // A store failure met while walking (the walk then finds nothing more).
  const EngError& failed() const { return failed_; }

  // Each of these makes the entry found the current one and returns true;
  // without one they return false and leave the current entry as it was.
  bool exact(std::string_view image);                       // the entry of that image
  bool seek(std::string_view from, bool inclusive, int d);  // the first from there in direction d
  bool first() { return seek({}, true, 1); }
  bool step(int d);  // the next after the current one in direction d
  void changed() { stale_ = true; }

  std::string_view image() const;   // key-k image of the current entry
  std::string_view record() const;  // its record bytes
  u32 version() const;

  const KeyDef* key = nullptr;
  u64 visited = 0;

 private:
  bool position(std::string_view image, bool inclusive, int d);
  bool move(int d);
  bool settle(bool positioned, int d);
  bool load(std::string_view& value);
  bool keyBound(std::string_view image, int d, u32& result);
  bool plainPasses(std::string_view value) const;
  bool take(std::string_view value);

  Database::Impl& db_;
  Txn& txn_;
  const ScanSpec& spec_;
  Table table_{};
  std::string prefix_;
  Cursor cursor_;
  // The current entry's whole key: in a read transaction the stored key
  // itself (it stays where it is until the transaction ends), in a write
  // transaction a copy in keyCopy_ (a write may move or drop the entry).
  std::string_view current_;
  std::string keyCopy_;
  bool copyKeys_ = false;
  std::string_view value_;  // its "rec" value
  std::string work_;        // key buffer for lookups and bounds
  bool stale_ = true;
  EngError refused_, failed_;
};

// Drops every BLOB owned by the storage (dropStorage calls it); costs the
// storage's BLOBs, not all of them.
EngError DropOwnedBlobs(Database::Impl& db, Txn& w, u32 storage);

}  // namespace engine
