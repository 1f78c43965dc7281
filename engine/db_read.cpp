// db_read.cpp: reads over a storage in the order of one of its keys: FIND,
// NEXT and the packed batch read, COUNT, the two kinds of sums, and the
// table statistics.
//
// Filters are the client's filter store, prepared by the client for the
// current key k: its first nKey entries filter fields of key k and are
// positioned inside key k's image, the others are positioned on the record
// (FlowField and FlowFilter entries among them are passed over; the client
// tests those itself). Both are evaluated here with the runtime's own filter
// matching on the key-form bytes, so the engine and the client agree on
// every record.
#include <algorithm>
#include <cstring>

#include "db/flt_match.h"
#include "db/flt_store.h"
#include "engine/db.h"
#include "engine/db_impl.h"
#include "nc/nc_proto.h"
#include "rt/exc.h"
#include "rt/varray.h"
#include "types/cht.h"
#include "types/dec.h"

namespace engine {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::span<const u8> bytes(std::string_view s) {
  return {reinterpret_cast<const u8*>(s.data()), s.size()};
}

}  // namespace

// ---- the walk ------------------------------------------------------------------

DbScan::DbScan(Database::Impl& db, Txn& txn, const ScanSpec& spec)
    : db_(db), txn_(txn), spec_(spec) {
  const Storage* s = spec.storage;
  if (!s) {
    refused_ = DB_TextError(0, "No storage selected");
    return;
  }
  if (spec.key >= s->layout.keys.size() || !s->layout.keys[spec.key].enabled) {
    refused_ = DB_TextError(s->number, "Key " + std::to_string(spec.key) + " is not enabled");
    return;
  }
  if (spec.filter) {
    const rt::VArray* f = spec.filter;
    if (spec.filterSize < rt::VA_MIN_SIZE || rt::VA_Check(f, spec.filterSize) != 0 ||
        rt::VA_SlotSize(f) != rt::DB_FLT_STORE_SLOT || spec.nKey > rt::VA_Count(f)) {
      refused_ = DB_TextError(s->number, "The filter block is damaged");
      return;
    }
  }
  key = &s->layout.keys[spec.key];
  prefix_ = BeWord(s->number);
  if (spec.key > 0) prefix_.push_back(static_cast<char>(spec.key));
  table_ = spec.key == 0 ? db.rec : db.idx;
  copyKeys_ = txn.writable();
  const StoreStatus st = cursor_.open(txn, table_);
  if (!st.ok()) refused_ = StoreFailure(st, s->number);
}

std::string_view DbScan::image() const {
  return current_.substr(std::min(current_.size(), prefix_.size()));
}
std::string_view DbScan::record() const { return value_.substr(DB_REC_HEAD); }
u32 DbScan::version() const { return rt::RT_LoadLE32(value_.data()); }

// Puts the cursor on the first entry from `image` in direction d (the entry
// of `image` itself only when inclusive); false when there is none.
bool DbScan::position(std::string_view image, bool inclusive, int d) {
  work_.assign(prefix_).append(image);
  StoreStatus st = cursor_.seek(work_);
  if (d > 0) {
    if (st.ok() && !inclusive && cursor_.key() == work_) st = cursor_.next();
  } else if (st.ok()) {
    if (!inclusive || cursor_.key() != work_) st = cursor_.prev();
  } else if (st.err == StoreErr::NotFound) {
    st = cursor_.last();
  }
  if (!st.ok() && st.err != StoreErr::NotFound) failed_ = StoreFailure(st, spec_.storage->number);
  return st.ok();
}

bool DbScan::move(int d) {
  const StoreStatus st = d > 0 ? cursor_.next() : cursor_.prev();
  if (!st.ok() && st.err != StoreErr::NotFound) failed_ = StoreFailure(st, spec_.storage->number);
  return st.ok();
}

// The "rec" value of the cursor's entry; false for an entry without a sound
// record (an index entry whose record is gone is passed over).
bool DbScan::load(std::string_view& value) {
  std::string_view v = cursor_.value();
  if (spec_.key > 0) {
    work_.assign(BeWord(spec_.storage->number)).append(v);
    const StoreStatus st = txn_.get(db_.rec, work_, v);
    if (!st.ok()) {
      if (st.err != StoreErr::NotFound) failed_ = StoreFailure(st, spec_.storage->number);
      return false;
    }
  }
  if (v.size() < DB_REC_HEAD) return false;
  value = v;
  return true;
}

// The key filters on the image (d 0: a plain test); on a failure in
// direction d, work_ holds the nearest key that can still satisfy them.
bool DbScan::keyBound(std::string_view image, int d, u32& result) {
  result = rt::DB_KEYBOUND_MATCH;
  if (!spec_.filter || spec_.nKey == 0) return true;
  work_.assign(image);
  result = rt::DB_FltKeyBound(rt::DB_Collation, spec_.filter, spec_.nKey,
                              std::span(reinterpret_cast<u8*>(work_.data()), work_.size()), d);
  return result == rt::DB_KEYBOUND_MATCH;
}

bool DbScan::plainPasses(std::string_view value) const {
  if (!spec_.filter || rt::VA_Count(spec_.filter) <= spec_.nKey) return true;
  return rt::DB_FltImageMatches(rt::DB_Collation, spec_.filter, spec_.nKey,
                                bytes(value.substr(DB_REC_HEAD)), false) != 0;
}

bool DbScan::take(std::string_view value) {
  current_ = cursor_.key();
  if (copyKeys_) current_ = keyCopy_.assign(current_);
  value_ = value;
  stale_ = false;
  return true;
}

// From the cursor's entry (when positioned) on in direction d: the first
// entry of this storage's key whose record passes the filters becomes the
// current one. When there is none, the current entry stays what it was.
bool DbScan::settle(bool positioned, int d) {
  std::string_view value;
  while (positioned && !failed_) {
    const std::string_view k = cursor_.key();
    if (!startsWith(k, prefix_)) break;
    visited++;
    const std::string_view image = k.substr(prefix_.size());
    u32 r = rt::DB_KEYBOUND_MATCH;
    if (image.size() != key->imageLength) {
      positioned = move(d);  // not an entry of this layout
      continue;
    }
    if (keyBound(image, d, r)) {
      if (load(value) && plainPasses(value)) return take(value);
      positioned = move(d);
      continue;
    }
    if (r == rt::DB_KEYBOUND_NONE) break;
    // A bound lies beyond the key it came from; should it not, the walk
    // steps on by one so that it ends.
    const bool ahead = d > 0 ? std::string_view(work_) > image : std::string_view(work_) < image;
    if (ahead && (r == rt::DB_KEYBOUND_CANDIDATE || r == rt::DB_KEYBOUND_BEYOND)) {
      const std::string bound = work_;
      positioned = position(bound, r == rt::DB_KEYBOUND_CANDIDATE, d);
    } else {
      positioned = move(d);
    }
  }
  stale_ = true;  // the cursor has left the current entry
  return false;
}

bool DbScan::exact(std::string_view image) {
  if (refused_ || image.size() != key->imageLength) return false;
  if (!position(image, true, 1) || !startsWith(cursor_.key(), prefix_) ||
      cursor_.key().substr(prefix_.size()) != image)
    return false;
  visited++;
  u32 r;
  std::string_view value;
  if (!keyBound(image, 0, r) || !load(value) || !plainPasses(value)) return false;
  return take(value);
}

bool DbScan::seek(std::string_view from, bool inclusive, int d) {
  if (refused_) return false;
  return settle(position(from, inclusive, d), d);
}

bool DbScan::step(int d) {
  if (refused_ || current_.empty()) return false;
  if (!stale_) return settle(move(d), d);
  const std::string at(image());
  return settle(position(at, false, d), d);
}

// ---- reads ---------------------------------------------------------------------------

EngError Database::find(Txn& txn, const ScanSpec& scan, std::string_view search,
                        std::span<const u8> image, i32 steps, u32 count, FindResult& out) {
  std::vector<std::string> records;
  EngError e = find(txn, scan, search, image, steps, count, out, [&](std::string_view r) {
    records.emplace_back(r);
    return true;
  });
  if (!e) out.records = std::move(records);
  return e;
}

EngError Database::find(Txn& txn, const ScanSpec& scan, std::string_view search,
                        std::span<const u8> image, i32 steps, u32 count, FindResult& out,
                        RecordSink take, void* context) {
  out = FindResult{};
  DbScan s(*impl_, txn, scan);
  if (s.refused()) return s.refused();
  const u32 number = scan.storage->number;
  const std::string_view chars = search.substr(0, search.find('\0'));
  if (chars.empty() || chars.size() > 3 || chars.find_first_not_of("=<>") != std::string::npos)
    return DB_TextError(number, "The search string is not valid");
  // The image cut or padded with zero bytes to the key's length.
  std::string& at = impl_->findImage;
  at.assign(reinterpret_cast<const char*>(image.data()),
            std::min<std::size_t>(image.size(), s.key->imageLength));
  at.resize(s.key->imageLength, '\0');
  bool found = false;
  for (char c : chars) {
    found = c == '=' ? s.exact(at) : s.seek(at, false, c == '<' ? -1 : 1);
    if (found) {
      out.matched = static_cast<u8>(c);
      break;
    }
  }
  if (found) {
    const int d = steps < 0 ? -1 : 1;
    const rt::i64 want = steps < 0 ? -static_cast<rt::i64>(steps) : steps;
    for (rt::i64 i = 0; i < want && s.step(d); i++) out.steps += d;
    if (take(context, s.record()))
      for (u32 taken = 1; taken < count && s.step(1) && take(context, s.record());) taken++;
  }
  if (s.failed()) {
    out = FindResult{};
    return s.failed();
  }
  return {};
}

EngError Database::count(Txn& txn, const ScanSpec& scan, u64& out) {
  out = 0;
  DbScan s(*impl_, txn, scan);
  if (s.refused()) return s.refused();
  if (!scan.filter || rt::VA_Count(scan.filter) == 0) {
    out = scan.storage->records;
    return {};
  }
  u64 n = 0;
  for (bool ok = s.first(); ok; ok = s.step(1)) n++;
  if (s.failed()) return s.failed();
  out = n;
  return {};
}

namespace {

// Adds up the Decimals at the record offsets over the records of the walk.
EngError addUp(Database::Impl& db, Txn& txn, const ScanSpec& scan, const std::vector<u16>& offsets,
               std::vector<std::string>& out) {
  out.clear();
  const u32 number = scan.storage ? scan.storage->number : 0;
  std::vector<rt::Decimal> totals(offsets.size(), rt::DEC_Zero);
  DbScan s(db, txn, scan);
  if (s.refused()) return s.refused();
  EngError bad;
  // DEC_Add raises when a total leaves the Decimal range.
  const int rc = rt::EXC_Region(rt::EXC_REPORT_SILENT, [&] {
    for (bool ok = s.first(); ok && !bad; ok = s.step(1)) {
      const std::string_view r = s.record();
      for (std::size_t i = 0; i < offsets.size() && !bad; i++) {
        rt::Decimal v;
        if (offsets[i] + sizeof v.b > r.size()) {
          bad = DB_TextError(number, "A sum field lies outside the record");
          break;
        }
        std::memcpy(v.b, r.data() + offsets[i], sizeof v.b);
        rt::CHT_DecimalFromKey(v.b);
        if (rt::DEC_Validate(&v) != 0) {
          bad = DB_TextError(number, "A record holds a damaged Decimal");
          break;
        }
        rt::DEC_Add(&totals[i], &v);
      }
    }
  });
  if (rc) return DB_TextError(number, "A sum lies outside the range of a Decimal");
  if (bad) return bad;
  if (s.failed()) return s.failed();
  for (const rt::Decimal& t : totals) out.emplace_back(reinterpret_cast<const char*>(t.b), 12);
  return {};
}

}  // namespace

EngError Database::sums(Txn& txn, const ScanSpec& scan, u32 mask, std::vector<std::string>& out) {
  out.clear();
  if (!scan.storage || scan.key >= scan.storage->layout.keys.size())
    return DbScan(*impl_, txn, scan).refused();
  const KeyDef& key = scan.storage->layout.keys[scan.key];
  std::vector<u16> offsets;
  for (u32 i = 0; i < 32; i++) {
    if (!(mask >> i & 1)) continue;
    if (i >= key.sums.size())
      return DB_TextError(scan.storage->number, "Key " + std::to_string(scan.key) +
                                                    " has no sum field " + std::to_string(i));
    offsets.push_back(key.sums[i].offset);
  }
  return addUp(*impl_, txn, scan, offsets, out);
}

EngError Database::fieldSums(Txn& txn, const ScanSpec& scan, std::span<const KeySeg> fields,
                             std::vector<std::string>& out) {
  out.clear();
  std::vector<u16> offsets;
  for (const KeySeg& f : fields) {
    if (f.length != 12)
      return DB_TextError(scan.storage ? scan.storage->number : 0,
                          "A sum field is not a Decimal of 12 bytes");
    offsets.push_back(f.offset);
  }
  return addUp(*impl_, txn, scan, offsets, out);
}

u64 Database::entriesVisited() const { return impl_->visited; }

EngError Database::statistics(Txn& txn, u32 number, u32 (&words)[86]) {
  std::fill(std::begin(words), std::end(words), 0u);
  const Storage* s = nullptr;
  if (EngError e = storage(txn, number, s)) return e;
  // Sizes are estimates: the record count times the bytes of an entry, the
  // record bytes taken from the storage's first record.
  u64 recordBytes = 0;
  Cursor c;
  StoreStatus st = c.open(txn, impl_->rec);
  if (st.ok()) st = c.seek(BeWord(number));
  if (st.ok() && startsWith(c.key(), BeWord(number))) recordBytes = c.value().size();
  if (!st.ok() && st.err != StoreErr::NotFound) return StoreFailure(st, number);
  const u64 records = s->records;
  auto kb = [&](u64 entry) {
    return static_cast<u32>(std::min<u64>((entry * records + 1023) / 1024, 0xFFFFFFFFu));
  };
  const auto& keys = s->layout.keys;
  const u64 key0 = keys.empty() ? 0 : keys[0].imageLength;
  u64 total = 0;
  words[0] = static_cast<u32>(keys.size());
  words[1] = static_cast<u32>(std::min<u64>(records, 0xFFFFFFFFu));
  words[2] = 10000;
  words[4] = 10000;
  words[5] = kb(recordBytes);
  total += words[5];
  for (std::size_t k = 0; k < keys.size() && k < 40; k++) {
    if (!keys[k].enabled) continue;
    words[6 + 2 * k] = 10000;
    words[7 + 2 * k] = kb(k == 0 ? key0 : keys[k].imageLength + key0);
    total += words[7 + 2 * k];
  }
  words[3] = static_cast<u32>(std::min<u64>(total, 0xFFFFFFFFu));
  return {};
}

}  // namespace engine
