// db_storage.cpp: storages: reading them into the cache, creating them,
// replacing their layout, dropping them with their records, index entries
// and BLOBs, and keeping their record counts.
//
// "storages" holds per storage {u32 stamp, u64 record count, layout block}
// (little-endian). The cache keeps what was read in the current
// transaction(s); every change of a storage drops its entry or mends it in
// place, commit and abort drop them all.
#include <cstring>

#include "engine/db.h"
#include "engine/db_impl.h"
#include "nc/nc_proto.h"

namespace engine {

namespace {

bool reserved(u32 n) { return n == 0 || n == 2 || n == rt::NC_STORAGE_OBJECTS; }

std::string storageValue(u32 stamp, u64 records, std::string_view block) {
  std::string v(DB_STORAGE_HEAD, '\0');
  rt::RT_StoreLE32(v.data(), stamp);
  rt::RT_StoreLE64(v.data() + 4, records);
  return v.append(block);
}

}  // namespace

EngError Database::storage(Txn& txn, u32 number, const Storage*& out) {
  out = nullptr;
  Impl& db = *impl_;
  if (auto it = db.cache.find(number); it != db.cache.end()) {
    out = it->second.get();
    return {};
  }
  std::string_view v;
  const StoreStatus st = txn.get(db.storages, StorageKey(number), v);
  if (st.err == StoreErr::NotFound) {
    EngError e;
    e.code = rt::NC_ERR_TABLE_GONE;
    e.storage = number;
    return e;
  }
  if (!st.ok()) return StoreFailure(st, number);
  if (v.size() < DB_STORAGE_HEAD) return DB_TextError(number, "The storage's entry is damaged");
  auto s = std::make_unique<Storage>();
  s->number = number;
  s->stamp = rt::RT_LoadLE32(v.data());
  s->records = rt::RT_LoadLE64(v.data() + 4);
  const auto block = v.substr(DB_STORAGE_HEAD);
  if (EngError e = ParseLayout(std::span(reinterpret_cast<const u8*>(block.data()), block.size()),
                               s->layout)) {
    e.storage = number;
    return e;
  }
  out = s.get();
  db.cache[number] = std::move(s);
  return {};
}

EngError Database::createStorage(Txn& w, u32 stamp, std::span<const u8> layoutBlock, u32& number) {
  Impl& db = *impl_;
  number = 0;
  Layout layout;
  if (EngError e = ParseLayout(layoutBlock, layout)) return e;
  u32 n = DB_FIRST_STORAGE;
  StoreStatus st = GetMetaWord(w, db.meta, DB_META_NEXT_STORAGE, n);
  if (!st.ok() && st.err != StoreErr::NotFound) return StoreFailure(st, 0);
  std::string_view v;
  // Past numbers that are reserved or taken (a number is never given twice,
  // even when the counter was lost).
  for (u32 tries = 0;; tries++, n++) {
    if (tries == 100000) return DB_TextError(0, "No storage number is free");
    if (reserved(n)) continue;
    st = w.get(db.storages, StorageKey(n), v);
    if (st.err == StoreErr::NotFound) break;
    if (!st.ok()) return StoreFailure(st, 0);
  }
  st = w.put(db.storages, StorageKey(n), storageValue(stamp, 0, layout.block));
  if (st.ok()) st = PutMetaWord(w, db.meta, DB_META_NEXT_STORAGE, n + 1);
  if (!st.ok()) return StoreFailure(st, n);
  db.cache.erase(n);
  number = n;
  return {};
}

EngError Database::storeLayout(Txn& w, u32 number, u32 stamp, std::span<const u8> layoutBlock) {
  Impl& db = *impl_;
  Layout layout;
  if (EngError e = ParseLayout(layoutBlock, layout)) {
    e.storage = number;
    return e;
  }
  const Storage* s = nullptr;
  if (EngError e = storage(w, number, s)) return e;
  const StoreStatus st =
      w.put(db.storages, StorageKey(number), storageValue(stamp, s->records, layout.block));
  db.cache.erase(number);
  if (!st.ok()) return StoreFailure(st, number);
  return {};
}

EngError Database::dropStorage(Txn& w, u32 number) {
  Impl& db = *impl_;
  const Storage* s = nullptr;
  if (EngError e = storage(w, number, s)) return e;
  db.cache.erase(number);
  if (EngError e = DropOwnedBlobs(db, w, number)) return e;
  StoreStatus st = DeletePrefix(w, db.rec, BeWord(number));
  if (st.ok()) st = DeletePrefix(w, db.idx, BeWord(number));
  if (st.ok()) st = w.del(db.storages, StorageKey(number));
  if (!st.ok()) return StoreFailure(st, number);
  return {};
}

EngError DB_SetRecordCount(Database::Impl& db, Txn& w, u32 storage, u64 records) {
  std::string_view v;
  StoreStatus st = w.get(db.storages, StorageKey(storage), v);
  if (!st.ok()) return StoreFailure(st, storage);
  if (v.size() < DB_STORAGE_HEAD) return DB_TextError(storage, "The storage's entry is damaged");
  std::string nv(v);
  rt::RT_StoreLE64(nv.data() + 4, records);
  st = w.put(db.storages, StorageKey(storage), nv);
  if (!st.ok()) return StoreFailure(st, storage);
  if (auto it = db.cache.find(storage); it != db.cache.end()) it->second->records = records;
  return {};
}

}  // namespace engine
