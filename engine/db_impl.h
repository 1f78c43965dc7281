// db_impl.h: the inside of Database, shared by the data layer's source files
// (db_*.cpp) and by nothing else.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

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

struct Database::Impl {
  Store store;
  std::string path;
  Table meta, props, storages, rec, idx, blob, blobinfo;
  // Storages read in the current transaction(s); dropped at commit and abort
  // and when a storage changes.
  std::map<u32, std::unique_ptr<Storage>> cache;
};

}  // namespace engine
