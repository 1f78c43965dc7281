// db_convert.cpp: the definition requests of a storage: converting its
// records to a new layout and building, dropping, renumbering and resizing
// its indexes.
//
// A table definition changes in this order, inside one write transaction:
// the new layout is stored (storeLayout), the records are converted when the
// record layout changed, the indexes of old keys without an equivalent are
// dropped, kept keys are renumbered, the index count follows the layout, and
// new keys are built. Indexes are labelled by key number ("idx" holds u8
// key index k -> entries), and every request here works on labels:
// - convert rewrites the records and key 0 (the "rec" table). The index
//   entries of a kept key stay valid: the client keeps a key only when its
//   fields are unchanged in type and size, so its images are the same bytes;
//   where a record's key-0 image changed, the entries that point to it are
//   pointed to the new one.
// - renumberKeys moves labels; buildKey makes label k from key k of the
//   stored layout; dropKey and resizeKeys remove labels.
//
// Work that can fail on a record (a conversion check, a duplicate key) is
// done in a scratch area first: storage number 0, which no storage ever has.
// Only when every record passed is the storage's own data replaced, so a
// failing request leaves the storage as it was. A failure of the store itself
// leaves the transaction fit only for an abort.
//
// The plan, the key map and the layout come from a client: every length,
// offset and index is checked against the record and the blocks before use.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/db.h"
#include "engine/db_impl.h"
#include "nc/nc_proto.h"

namespace engine {

namespace {

constexpr u32 kScratch = 0;               // the scratch storage number
constexpr u32 kMaxRecord = 4000;          // the stored part of a record, at most
constexpr u32 kMaxKeys = 40;              // keys of a definition
constexpr u32 kKeyMapEntries = 40;        // entries after the key map's opcode word
constexpr u16 kFillSource = 0x8000;       // copy source: a position in block A
constexpr u16 kShortenedSource = 0x4000;  // copy source: an old offset, field shortened

struct PlanSeg {
  u16 length;
  u16 source;
};

// A segment list {i16 total; n x {i16 length, u16 source}; i16 0}: every
// length positive, their sum the total, the terminator inside the list.
bool parseSegments(std::string_view list, std::vector<PlanSeg>& out, u32& total) {
  out.clear();
  if (list.size() < 4) return false;
  const i32 declared = rt::RT_LoadLEI16(list.data());
  if (declared < 0) return false;
  u32 sum = 0;
  for (size_t at = 2;; at += 4) {
    if (at + 2 > list.size()) return false;
    const i32 length = rt::RT_LoadLEI16(list.data() + at);
    if (length == 0) break;
    if (length < 0 || at + 4 > list.size()) return false;
    out.push_back({static_cast<u16>(length), rt::RT_LoadLE16(list.data() + at + 2)});
    sum += static_cast<u32>(length);
  }
  total = sum;
  return sum == static_cast<u32>(declared);
}

std::string labelPrefix(u32 storage, u32 key) { return IdxKey(storage, key, {}); }

// Moves every entry under `from` to the same suffix under `to`.
StoreStatus moveEntries(Txn& w, Table t, std::string_view from, std::string_view to) {
  Cursor c;
  StoreStatus st = c.open(w, t);
  while (st.ok()) {
    st = c.seek(from);
    if (st.err == StoreErr::NotFound || (st.ok() && !c.key().starts_with(from))) return {};
    if (!st.ok()) break;
    const std::string key(c.key()), value(c.value());
    st = w.put(t, std::string(to).append(key, from.size()), value);
    if (st.ok()) st = w.del(t, key);
  }
  return st;
}

// Calls visit(key-0 image, record) for every record of the storage (the
// record without its version word; false for a value too short to hold
// one); a false result ends the walk. The views stay valid through the
// call, whatever it writes: they point into copies.
template <class F>
StoreStatus eachRecord(Txn& txn, Table rec, u32 storage, F&& visit) {
  const std::string prefix = BeWord(storage);
  std::string key0, value;
  Cursor c;
  StoreStatus st = c.open(txn, rec);
  if (st.ok()) st = c.seek(prefix);
  for (; st.ok() && c.key().starts_with(prefix); st = c.next()) {
    key0.assign(c.key().substr(prefix.size()));
    value.assign(c.value());
    const bool whole = value.size() >= DB_REC_HEAD;
    if (!visit(std::string_view(key0), std::string_view(value).substr(whole ? DB_REC_HEAD : 0),
               std::string_view(value).substr(0, whole ? DB_REC_HEAD : 0), whole))
      return {};
  }
  return st.err == StoreErr::NotFound ? StoreStatus{} : st;
}

// Ok when the key is there already, NotFound when it is free.
StoreStatus taken(Txn& w, Table t, std::string_view key) {
  std::string_view existing;
  return w.get(t, key, existing);
}

// The error of a request that failed on a record: the record goes with it.
EngError recordError(ErrorCode code, u32 storage, std::string_view record, std::string text) {
  EngError e;
  e.code = code;
  e.storage = storage;
  e.image.assign(record);
  e.text = std::move(text);
  return e;
}

// The scratch area's contents go; for the end of a failed request.
void clearScratch(Database::Impl& db, Txn& w) {
  DeletePrefix(w, db.rec, BeWord(kScratch));
  DeletePrefix(w, db.idx, BeWord(kScratch));
}

// Key k's image of a record, with every segment checked against it.
bool keyImageOf(const KeyDef& key, std::string_view record, std::string& out) {
  for (const KeySeg& s : key.segs)
    if (static_cast<u32>(s.offset) + s.length > record.size()) return false;
  out = KeyImage(key, {reinterpret_cast<const u8*>(record.data()), record.size()});
  return out.size() == key.imageLength;
}

// Builds label `label` of the scratch area from the storage's records along
// key definition `key`.
EngError buildScratchIndex(Database::Impl& db, Txn& w, u32 number, const KeyDef& key, u32 label) {
  EngError err;
  StoreStatus inner;
  std::string image;
  StoreStatus st = eachRecord(
      w, db.rec, number,
      [&](std::string_view key0, std::string_view record, std::string_view, bool whole) {
        if (!whole || !keyImageOf(key, record, image)) {
          err = DB_TextError(number, "key " + std::to_string(label) + " does not fit the records");
          return false;
        }
        const std::string k = IdxKey(kScratch, label, image);
        inner = taken(w, db.idx, k);
        if (inner.ok()) {
          err = recordError(rt::NC_ERR_EXISTS, number, record,
                            "key " + std::to_string(label) + " has the same image for two records");
          return false;
        }
        if (inner.err == StoreErr::NotFound) inner = w.put(db.idx, k, key0);
        return inner.ok();
      });
  if (!err && !inner.ok()) st = inner;
  if (!err && !st.ok()) err = StoreFailure(st, number);
  return err;
}

}  // namespace

EngError Database::convert(Txn& w, u32 number, const ConvertPlan& plan, u16& failPosition) {
  Impl& db = *impl_;
  failPosition = 0;
  const Storage* s = nullptr;
  if (EngError e = storage(w, number, s)) return e;

  // The plan: every source inside the old record or block A, every check
  // inside the old record and, in sum, inside block B.
  std::vector<PlanSeg> copy, check;
  u32 newSize = 0, checked = 0;
  if (!parseSegments(plan.copyMap, copy, newSize) || !parseSegments(plan.checkMap, check, checked))
    return DB_TextError(number, "a malformed conversion map");
  const u32 oldSize = plan.oldRecordSize;
  if (oldSize == 0 || oldSize > kMaxRecord || newSize == 0 || newSize > kMaxRecord ||
      plan.oldKey0Length > oldSize || checked > plan.empty.size())
    return DB_TextError(number, "a conversion plan that does not fit its records");
  for (const PlanSeg& c : copy) {
    const bool fill = c.source >= kFillSource;
    const u32 at = fill ? c.source - kFillSource
                        : (c.source >= kShortenedSource ? c.source - kShortenedSource : c.source);
    if (at + c.length > (fill ? plan.fill.size() : oldSize))
      return DB_TextError(number, "a conversion source outside its block");
  }
  for (const PlanSeg& c : check)
    if (static_cast<u32>(c.source) + c.length > oldSize)
      return DB_TextError(number, "a conversion check outside the old record");
  if (s->layout.keys.empty() || !s->layout.keys[0].enabled)
    return DB_TextError(number, "the stored layout has no primary key");
  const KeyDef& key0 = s->layout.keys[0];

  // Pass 1: every record converted into the scratch area, the storage left
  // as it is. A changed key-0 image is noted as scratch label 0 entry
  // old image -> new image.
  EngError err;
  bool key0Changed = false;
  std::string converted, image;
  StoreStatus inner;
  StoreStatus st = eachRecord(
      w, db.rec, number,
      [&](std::string_view old0, std::string_view old, std::string_view version, bool whole) {
        if (!whole || old.size() != oldSize) {
          err = DB_TextError(number, "a record whose size is not the old record size");
          return false;
        }
        u32 b = 0;
        for (const PlanSeg& c : check) {
          const char* have = old.data() + c.source;
          const char* want = plan.empty.data() + b;
          if (std::memcmp(have, want, c.length) != 0) {
            u32 differs = 0;
            while (have[differs] == want[differs]) differs++;
            // The position in the new record of the copy that took the nearest
            // old bytes at or before the failing one (the client maps it back to
            // the old field).
            const u32 failing = c.source + differs;
            u32 pos = 0, best = 0, bestSource = 0;
            for (const PlanSeg& p : copy) {
              if (p.source < kFillSource) {
                const u32 from =
                    p.source >= kShortenedSource ? p.source - kShortenedSource : p.source;
                if (from <= failing && from >= bestSource) {
                  bestSource = from;
                  best = failing < from + p.length ? pos + (failing - from) : pos;
                }
              }
              pos += p.length;
            }
            failPosition = static_cast<u16>(best);
            err = recordError(rt::NC_ERR_FIELD_VALUE, number, old,
                              "a record holds data where the new definition has none");
            return false;
          }
          b += c.length;
        }
        converted.clear();
        for (const PlanSeg& c : copy) {
          if (c.source >= kFillSource)
            converted.append(plan.fill, c.source - kFillSource, c.length);
          else
            converted.append(old.substr(
                c.source >= kShortenedSource ? c.source - kShortenedSource : c.source, c.length));
        }
        if (!keyImageOf(key0, converted, image)) {
          err = DB_TextError(number, "the primary key does not fit the converted records");
          return false;
        }
        const std::string k = RecKey(kScratch, image);
        inner = taken(w, db.rec, k);
        if (inner.ok()) {
          err = recordError(rt::NC_ERR_EXISTS, number, old,
                            "two converted records have the same primary key");
          return false;
        }
        if (inner.err != StoreErr::NotFound) return false;
        inner = w.put(db.rec, k, std::string(version).append(converted));
        if (inner.ok() && image != old0) {
          key0Changed = true;
          inner = w.put(db.idx, IdxKey(kScratch, 0, old0), image);
        }
        return inner.ok();
      });
  if (!err && !inner.ok()) st = inner;
  if (!err && !st.ok()) err = StoreFailure(st, number);
  if (err) {
    clearScratch(db, w);
    return err;
  }

  // Pass 2: the converted records take the place of the old ones, and index
  // entries follow changed key-0 images.
  st = DeletePrefix(w, db.rec, BeWord(number));
  if (st.ok()) st = moveEntries(w, db.rec, BeWord(kScratch), BeWord(number));
  if (st.ok() && key0Changed) {
    const std::string prefix = BeWord(number);
    Cursor c;
    st = c.open(w, db.idx);
    if (st.ok()) st = c.seek(prefix);
    while (st.ok() && c.key().starts_with(prefix)) {
      std::string_view now;
      const std::string key(c.key());
      StoreStatus found = w.get(db.idx, IdxKey(kScratch, 0, c.value()), now);
      if (found.ok()) {
        st = w.put(db.idx, key, std::string(now));
        if (st.ok()) st = c.seek(key);
      } else if (found.err != StoreErr::NotFound) {
        st = found;
      }
      if (st.ok()) st = c.next();
    }
    if (st.err == StoreErr::NotFound) st = {};
  }
  if (st.ok()) st = DeletePrefix(w, db.idx, BeWord(kScratch));
  return st.ok() ? EngError{} : StoreFailure(st, number);
}

EngError Database::buildKey(Txn& w, u32 number, u32 key) {
  Impl& db = *impl_;
  const Storage* s = nullptr;
  if (EngError e = storage(w, number, s)) return e;
  if (key >= s->layout.keys.size()) return DB_TextError(number, "no such key in the stored layout");
  if (key == 0) return {};  // key 0 is the records' own order
  const KeyDef& def = s->layout.keys[key];
  if (def.enabled) {
    if (EngError e = buildScratchIndex(db, w, number, def, key)) {
      clearScratch(db, w);
      return e;
    }
  }
  StoreStatus st = DeletePrefix(w, db.idx, labelPrefix(number, key));
  if (st.ok()) st = moveEntries(w, db.idx, labelPrefix(kScratch, key), labelPrefix(number, key));
  return st.ok() ? EngError{} : StoreFailure(st, number);
}

EngError Database::dropKey(Txn& w, u32 number, u32 key) {
  const Storage* s = nullptr;
  if (EngError e = storage(w, number, s)) return e;
  if (key == 0 || key >= kMaxKeys) return DB_TextError(number, "no such key to drop");
  StoreStatus st = DeletePrefix(w, impl_->idx, labelPrefix(number, key));
  return st.ok() ? EngError{} : StoreFailure(st, number);
}

// The key map: a word holding the opcode, then one u32 per key of the new
// definition, entry j the old index of the key that becomes key j (0 for a
// new key; key 0 is always 0).
EngError Database::renumberKeys(Txn& w, u32 number, std::span<const u8> keyMap) {
  Impl& db = *impl_;
  const Storage* s = nullptr;
  if (EngError e = storage(w, number, s)) return e;
  if (keyMap.size() != 4 + 4 * kKeyMapEntries)
    return DB_TextError(number, "a key map of the wrong size");
  u32 from[kKeyMapEntries];
  bool used[kMaxKeys] = {};
  for (u32 j = 0; j < kKeyMapEntries; j++) {
    from[j] = rt::RT_LoadLE32(keyMap.data() + 4 + 4 * j);
    if (from[j] >= kMaxKeys || (j == 0 && from[j] != 0) || (from[j] != 0 && used[from[j]]))
      return DB_TextError(number, "a key map that names a key wrongly or twice");
    if (from[j] != 0) used[from[j]] = true;
  }
  // Moving labels: every source to the scratch area under its new number,
  // then the targets' old entries go and the scratch labels take their place.
  StoreStatus st;
  for (u32 j = 1; st.ok() && j < kKeyMapEntries; j++)
    if (from[j] != 0 && from[j] != j)
      st = moveEntries(w, db.idx, labelPrefix(number, from[j]), labelPrefix(kScratch, j));
  for (u32 j = 1; st.ok() && j < kKeyMapEntries; j++)
    if (from[j] != 0 && from[j] != j) {
      st = DeletePrefix(w, db.idx, labelPrefix(number, j));
      if (st.ok()) st = moveEntries(w, db.idx, labelPrefix(kScratch, j), labelPrefix(number, j));
    }
  return st.ok() ? EngError{} : StoreFailure(st, number);
}

EngError Database::resizeKeys(Txn& w, u32 number) {
  const Storage* s = nullptr;
  if (EngError e = storage(w, number, s)) return e;
  StoreStatus st;
  // Labels from the layout's key count on go (key 0 has no label).
  for (u32 k = std::max<u32>(static_cast<u32>(s->layout.keys.size()), 1); st.ok() && k < 256; k++)
    st = DeletePrefix(w, impl_->idx, labelPrefix(number, k));
  return st.ok() ? EngError{} : StoreFailure(st, number);
}

}  // namespace engine
