// db_write.cpp: record writes inside a session's write transaction: INSERT,
// MODIFY, DELETE and DELETE_ALL, with their secondary index entries, the
// version check and the storage's record count.
//
// A record is stored under its key-0 image as {u32 version, record bytes};
// every other enabled key k has an "idx" entry from its image to the key-0
// image. Every check (the record's size, a duplicate, a missing record, a
// version above the stamp) comes before the first change, so a refused write
// changes nothing. A store failure part-way leaves the write transaction
// failed, and the store can only abort it.
#include <cstring>

#include "db/td.h"
#include "engine/db.h"
#include "engine/db_impl.h"
#include "nc/nc_proto.h"

namespace engine {

namespace {

constexpr u32 kNoCheck = 0xFFFFFFFF;

std::span<const u8> bytes(std::string_view s) {
  return {reinterpret_cast<const u8*>(s.data()), s.size()};
}

EngError recordError(ErrorCode code, u32 storage, std::string_view image) {
  EngError e;
  e.code = code;
  e.storage = storage;
  e.image.assign(image);
  return e;
}

std::string recValue(u32 version, std::span<const u8> record) {
  std::string v(DB_REC_HEAD, '\0');
  rt::RT_StoreLE32(v.data(), version);
  return v.append(reinterpret_cast<const char*>(record.data()), record.size());
}

// A record the storage's layout can take: every key and sum segment inside.
EngError checkRecord(const Storage& s, std::span<const u8> record) {
  if (record.empty() || record.size() > static_cast<std::size_t>(rt::DB_MAX_STORED_SIZE) ||
      record.size() < DB_LayoutRecordEnd(s.layout))
    return DB_TextError(s.number, "A record of " + std::to_string(record.size()) +
                                      " bytes does not fit the table's keys");
  return {};
}

// The record stored under the key-0 image: found (value = {version,
// record}), missing (NotFound), or a store failure.
StoreStatus getRecord(Database::Impl& db, Txn& txn, u32 storage, std::string_view key0,
                      std::string_view& value) {
  return txn.get(db.rec, RecKey(storage, key0), value);
}

// The secondary images of a record, one per key (empty for key 0 and
// disabled keys).
std::vector<std::string> secondaryImages(const Storage& s, std::span<const u8> record) {
  std::vector<std::string> out(s.layout.keys.size());
  for (std::size_t k = 1; k < s.layout.keys.size(); k++)
    if (s.layout.keys[k].enabled) out[k] = KeyImage(s.layout.keys[k], record);
  return out;
}

// Refuses an image of key k that another record already holds.
EngError checkFree(Database::Impl& db, Txn& w, const Storage& s, u32 k, std::string_view image) {
  std::string_view v;
  StoreStatus st = w.get(db.idx, IdxKey(s.number, k, image), v);
  if (st.err == StoreErr::NotFound) return {};
  if (!st.ok()) return StoreFailure(st, s.number);
  std::string_view holder;
  st = getRecord(db, w, s.number, v, holder);
  if (!st.ok() || holder.size() < DB_REC_HEAD) return recordError(rt::NC_ERR_EXISTS, s.number, v);
  return recordError(rt::NC_ERR_EXISTS, s.number, holder.substr(DB_REC_HEAD));
}

EngError versionCheck(u32 storage, std::string_view value, u32 stamp) {
  if (stamp != kNoCheck && rt::RT_LoadLE32(value.data()) > stamp)
    return recordError(rt::NC_ERR_CHANGED, storage, value.substr(DB_REC_HEAD));
  return {};
}

// Deletes a record and its index entries (the record is a copy: the
// deletes end the views into the store).
StoreStatus removeRecord(Database::Impl& db, Txn& w, const Storage& s, const std::string& key0,
                         const std::string& record) {
  const std::vector<std::string> images = secondaryImages(s, bytes(record));
  for (std::size_t k = 1; k < images.size(); k++) {
    if (images[k].empty()) continue;
    const StoreStatus st = w.del(db.idx, IdxKey(s.number, static_cast<u32>(k), images[k]));
    if (!st.ok() && st.err != StoreErr::NotFound) return st;
  }
  return w.del(db.rec, RecKey(s.number, key0));
}

// What a write of a whole record addresses: its storage (the record checked
// against the layout), its key-0 image and the "rec" value stored under it.
struct Target {
  const Storage* s = nullptr;
  std::string key0;
  std::string_view stored;
  bool found = false;
};

EngError locate(Database& d, Database::Impl& db, Txn& w, u32 number, std::span<const u8> record,
                Target& t) {
  if (EngError e = d.storage(w, number, t.s)) return e;
  if (EngError e = checkRecord(*t.s, record)) return e;
  t.key0 = KeyImage(t.s->layout.keys[0], record);
  const StoreStatus st = getRecord(db, w, number, t.key0, t.stored);
  t.found = st.ok();
  if (!st.ok() && st.err != StoreErr::NotFound) return StoreFailure(st, number);
  if (t.found && t.stored.size() < DB_REC_HEAD)
    return DB_TextError(number, "A stored record is damaged");
  return {};
}

}  // namespace

EngError Database::insert(Txn& w, u32 number, std::span<const u8> record, u32 version) {
  Impl& db = *impl_;
  Target t;
  if (EngError e = locate(*this, db, w, number, record, t)) return e;
  if (t.found) return recordError(rt::NC_ERR_EXISTS, number, t.stored.substr(DB_REC_HEAD));
  const Storage* s = t.s;
  const std::string& key0 = t.key0;
  const std::vector<std::string> images = secondaryImages(*s, record);
  for (std::size_t k = 1; k < images.size(); k++)
    if (!images[k].empty())
      if (EngError e = checkFree(db, w, *s, static_cast<u32>(k), images[k])) return e;

  StoreStatus st = w.put(db.rec, RecKey(number, key0), recValue(version, record));
  for (std::size_t k = 1; k < images.size() && st.ok(); k++)
    if (!images[k].empty())
      st = w.put(db.idx, IdxKey(number, static_cast<u32>(k), images[k]), key0);
  if (!st.ok()) return StoreFailure(st, number);
  return DB_SetRecordCount(db, w, number, s->records + 1);
}

EngError Database::modify(Txn& w, u32 number, std::span<const u8> record, u32 stamp, u32 version) {
  Impl& db = *impl_;
  Target t;
  if (EngError e = locate(*this, db, w, number, record, t)) return e;
  if (!t.found) return recordError(rt::NC_ERR_NOT_FOUND, number, t.key0);
  if (EngError e = versionCheck(number, t.stored, stamp)) return e;
  const Storage* s = t.s;
  const std::string& key0 = t.key0;
  const std::string old(t.stored.substr(DB_REC_HEAD));
  const std::vector<std::string> before = secondaryImages(*s, bytes(old));
  const std::vector<std::string> after = secondaryImages(*s, record);
  for (std::size_t k = 1; k < after.size(); k++)
    if (after[k] != before[k] && !after[k].empty())
      if (EngError e = checkFree(db, w, *s, static_cast<u32>(k), after[k])) return e;

  StoreStatus st = w.put(db.rec, RecKey(number, key0), recValue(version, record));
  for (std::size_t k = 1; k < after.size() && st.ok(); k++) {
    if (after[k] == before[k]) continue;
    if (!before[k].empty()) {
      st = w.del(db.idx, IdxKey(number, static_cast<u32>(k), before[k]));
      if (st.err == StoreErr::NotFound) st = {};
    }
    if (st.ok() && !after[k].empty())
      st = w.put(db.idx, IdxKey(number, static_cast<u32>(k), after[k]), key0);
  }
  if (!st.ok()) return StoreFailure(st, number);
  return {};
}

EngError Database::erase(Txn& w, u32 number, std::span<const u8> key0Image, u32 stamp) {
  Impl& db = *impl_;
  const Storage* s = nullptr;
  if (EngError e = storage(w, number, s)) return e;
  const std::string key0(reinterpret_cast<const char*>(key0Image.data()), key0Image.size());
  if (key0.size() != s->layout.keys[0].imageLength)
    return DB_TextError(number, "The key image has " + std::to_string(key0.size()) +
                                    " bytes, not the key's " +
                                    std::to_string(s->layout.keys[0].imageLength));
  std::string_view v;
  StoreStatus st = getRecord(db, w, number, key0, v);
  if (st.err == StoreErr::NotFound) return recordError(rt::NC_ERR_NOT_FOUND, number, key0);
  if (!st.ok()) return StoreFailure(st, number);
  if (v.size() < DB_REC_HEAD) return DB_TextError(number, "A stored record is damaged");
  if (EngError e = versionCheck(number, v, stamp)) return e;
  st = removeRecord(db, w, *s, key0, std::string(v.substr(DB_REC_HEAD)));
  if (!st.ok()) return StoreFailure(st, number);
  return DB_SetRecordCount(db, w, number, s->records ? s->records - 1 : 0);
}

EngError Database::eraseAll(Txn& w, const ScanSpec& scan, u32 stamp) {
  Impl& db = *impl_;
  // First the version check over every record that would go, so that a
  // refusal deletes nothing.
  if (stamp != kNoCheck) {
    DbScan check(db, w, scan);
    if (check.refused()) return check.refused();
    for (bool ok = check.first(); ok; ok = check.step(1))
      if (check.version() > stamp)
        return recordError(rt::NC_ERR_CHANGED, scan.storage->number, check.record());
    if (check.failed()) return check.failed();
  }
  DbScan s(db, w, scan);
  if (s.refused()) return s.refused();
  const Storage& st = *scan.storage;
  const u32 number = st.number;
  const u64 records = st.records;
  u64 gone = 0;
  for (bool ok = s.first(); ok; ok = s.step(1)) {
    const std::string record(s.record());
    const std::string key0 = KeyImage(st.layout.keys[0], bytes(record));
    const StoreStatus r = removeRecord(db, w, st, key0, record);
    if (!r.ok()) return StoreFailure(r, number);
    s.changed();
    gone++;
  }
  if (s.failed()) return s.failed();
  if (gone == 0) return {};
  return DB_SetRecordCount(db, w, number, records > gone ? records - gone : 0);
}

}  // namespace engine
