// memtable_filter.cpp: filtered Find, Next and Count of the in-memory table
// class (see memtable_filter.h).
#include "support/memtable_filter.h"

#include <cstring>
#include <iterator>

#include "db/flt_match.h"
#include "db/recbuf.h"
#include "rt/varray.h"

namespace dbtest {

using namespace rt;

namespace {

using Index = std::map<Image, Image>;

// The cast relies on the TableObj head standing at the start of MemTable.
MemTable* self(TableObj* t) { return reinterpret_cast<MemTable*>(t); }

const VArray* storeBlock(const RecFilterState* f) {
  if (!f) return nullptr;
  void* block = f->store.block;
  return static_cast<const VArray*>(block);
}

// Without a filter store every record passes. DB_TDConvertRecord rewrites its bytes in place, so
// the test works on a copy and the record in the table keeps its form.
bool plainPasses(MemTable* m, const Image& pk, const RecFilterState* f) {
  const VArray* block = storeBlock(f);
  if (!block) return true;
  Image stored = m->records.at(pk);
  DB_TDConvertRecord(m->td, stored.data(), 1, 0);
  return DB_FltImageMatches(DB_Collation, block, f->keyFilters, stored, false) != 0;
}

// The key's bound in direction d (0: a plain test).
u32 keyBound(const RecFilterState* f, Image& key, i32 d) {
  // With no key filters each key counts as a match, which leaves the decision to plainPasses.
  const VArray* block = storeBlock(f);
  if (!block || !f->keyFilters) return DB_KEYBOUND_MATCH;
  return DB_FltKeyBound(DB_Collation, block, f->keyFilters, key, d);
}

// The first record from `at` in direction d (at itself when inclusive) that
// satisfies the filters; its primary-key image in *pk.
bool seek(MemTable* m, u32 key, const RecFilterState* f, Image at, bool inclusive, i32 d,
          Image* pk) {
  const Index& ix = m->index[key];
  for (;;) {
    Index::const_iterator it;
    if (d > 0) {
      it = inclusive ? ix.lower_bound(at) : ix.upper_bound(at);
      if (it == ix.end()) return false;
    } else {
      // Stepping back from upper_bound gives the last key not above at, and from lower_bound the
      // last key below it. With keys 10, 20, 30 and at = 20, inclusive finds 20 and exclusive
      // finds 10.
      auto after = inclusive ? ix.upper_bound(at) : ix.lower_bound(at);
      if (after == ix.begin()) return false;
      it = std::prev(after);
    }
    m->looked++;
    // keyBound may change the key it is given, so it gets a copy and it->first stays available for
    // comparison.
    Image moved = it->first;
    const u32 r = keyBound(f, moved, d);
    // A bound always lies beyond the key it came from; should it not, the
    // walk steps on by one so that it ends.
    const bool ahead = d > 0 ? moved > it->first : moved < it->first;
    switch (r) {
      case DB_KEYBOUND_MATCH:
        if (plainPasses(m, it->second, f)) {
          *pk = it->second;
          return true;
        }
        at = it->first;
        inclusive = false;
        break;
      case DB_KEYBOUND_CANDIDATE:
      case DB_KEYBOUND_BEYOND:
        // A candidate bound may itself be a key that matches, so the walk includes it; a bound
        // marked beyond is skipped. With keys 1, 5, 9 and a bound moved upwards from 1 to 5,
        // CANDIDATE looks at 5 next and BEYOND at 9.
        at = ahead ? moved : it->first;
        inclusive = ahead && r == DB_KEYBOUND_CANDIDATE;
        break;
      case DB_KEYBOUND_LAST:
        at = it->first;
        inclusive = false;
        break;
      default:
        return false;
    }
  }
}

bool findOne(MemTable* m, char c, const Image& at, u32 key, const RecFilterState* f, Image* pk) {
  switch (c) {
    case '=': {
      // An exact search never moves: direction 0 only tests the key, and anything but a match
      // fails.
      const Index& ix = m->index[key];
      auto it = ix.find(at);
      if (it == ix.end()) return false;
      m->looked++;
      Image k = it->first;
      if (keyBound(f, k, 0) != DB_KEYBOUND_MATCH || !plainPasses(m, it->second, f)) return false;
      *pk = it->second;
      return true;
    }
    case '>':
      return seek(m, key, f, at, false, 1, pk);
    case '<':
      return seek(m, key, f, at, false, -1, pk);
    case '-':
      // The lowest possible image of this length, taken inclusively, starts before or on every
      // key; '+' mirrors it with the highest.
      return seek(m, key, f, Image(at.size(), 0x00), true, 1, pk);
    case '+':
      return seek(m, key, f, Image(at.size(), 0xFF), true, -1, pk);
    default:
      return false;
  }
}

void copyOut(MemTable* m, RecBuf* buf, const Image& pk) {
  const Image& r = m->records.at(pk);
  std::memcpy(DB_RecBufData(buf), r.data(), r.size());
}

u32 findSlot(TableObj* t, RecBuf* buf, const char* search, u32 key, const RecFilterState* f) {
  MemTable* m = self(t);
  if (key >= m->index.size()) return 0;
  // The position is read before anything is copied out, so each search character starts from the
  // same place. With "=>" and no equal key, the next higher record is loaded and '>' is returned.
  // When nothing is found the buffer stays as it was.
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

i32 nextSlot(TableObj* t, RecBuf* buf, i32 steps, u32 key, const RecFilterState* f) {
  MemTable* m = self(t);
  if (key >= m->index.size() || steps == 0) return 0;
  Image at = m->keyImage(DB_RecBufData(buf), key);
  // The count made carries the sign of steps. With steps = -3 and only two matching records before
  // the position, the result is -2 and the buffer holds the second of them.
  const i32 d = steps < 0 ? -1 : 1;
  i32 made = 0;
  Image pk, last;
  while (made != steps && seek(m, key, f, at, false, d, &pk)) {
    made += d;
    last = pk;
    at = m->keyImage(m->records.at(pk).data(), key);
  }
  if (made) copyOut(m, buf, last);
  return made;
}

u32 countSlot(TableObj* t, u32 key, const RecFilterState* f) {
  MemTable* m = self(t);
  m->counts++;
  // The emptiness test must come first, since the length of the start image is taken from the
  // first index entry.
  if (key >= m->index.size() || m->index[key].empty()) return 0;
  Image at(m->index[key].begin()->first.size(), 0x00);
  u32 n = 0;
  Image pk;
  // Only the first seek is inclusive; the later ones exclude the key just counted, or the loop
  // would find it for ever.
  for (bool inclusive = true; seek(m, key, f, at, inclusive, 1, &pk); inclusive = false) {
    ++n;
    at = m->keyImage(m->records.at(pk).data(), key);
  }
  return n;
}

}  // namespace

void MemTableApplyFilters(MemTable* t, bool next) {
  // The object owns its operation table (the opener made it for this object).
  auto* ops = const_cast<TableOps*>(t->head.ops);
  ops->Find = findSlot;
  ops->Next = next ? nextSlot : nullptr;
  // An object without a Count slot keeps none, so callers still see that it cannot count.
  if (ops->Count) ops->Count = countSlot;
}

}  // namespace dbtest
