// flt_match.cpp: filter matching on stored values and search bounds (see
// flt_match.h).
#include "db/flt_match.h"

#include <algorithm>
#include <cstring>

#include "db/flt.h"
#include "db/td.h"
#include "db/zerorun.h"
#include "rt/byteorder.h"

namespace rt {

DbCollation DB_Collation{};

namespace {

// The largest stored value a bound or an unpacked segment is copied for.
constexpr u32 kMaxValue = 512;
// Nesting of "(" beyond this (only a damaged filter has it) ends evaluation.
constexpr u32 kMaxDepth = 1024;
// Re-evaluations of one key entry after inclusive bounds; a bound that does
// not settle by then leaves the key where it is as a candidate.
constexpr u32 kMaxRetries = 8;

bool textLike(TypeCode type) {
  return type == TYP_TEXT || type == TYP_CODE || type == TYP_DATE_FORMULA;
}

i32 sign(int x) { return x < 0 ? -1 : (x > 0 ? 1 : 0); }

// The used length of a stored value from its last byte (for Code with its
// prefix), never more than the bytes before that last byte.
u32 usedLength(const u8* v, u32 size, TypeCode type) {
  if (size == 0) return 0;
  const u32 n = v[size - 1] + (type == TYP_CODE ? 1u : 0u);
  return std::min(n, size - 1);
}

// The characters of a stored Text or Code value (Code after its prefix byte).
struct Chars {
  const u8* p;
  u32 n;
};
Chars charsOf(const u8* v, u32 size, TypeCode type) {
  if (type == TYP_CODE) {
    if (size < 2) return {v, 0};
    return {v + 1, std::min<u32>(v[size - 1], size - 2)};
  }
  if (size < 1) return {v, 0};
  return {v, std::min<u32>(v[size - 1], size - 1)};
}

// The character area of a key segment of a Text or Code field: `room`
// character bytes, the length byte after them. A segment too small to hold
// the length byte has none.
struct Area {
  u8* p;
  u32 room;
};
bool areaOf(u8* v, u32 size, TypeCode type, Area& a) {
  const u32 skip = type == TYP_CODE ? 1 : 0;
  if (size < skip + 1) return false;
  a = {v + skip, size - skip - 1};
  return true;
}
// DB_PatternBound on a field's key segment; 0 when it has no length byte.
u32 boundSegment(const DbCollation& maps, const u8* token, TypeCode type, i32 d, u8* seg,
                 u32 size) {
  const Chars pat = charsOf(token + 2, token[1], type);
  Area area;
  if (!areaOf(seg, size, type, area)) return 0;
  return DB_PatternBound(maps, pat.p, pat.n, d, area.p, area.room, false);
}

// memset that also takes the null pointer of an empty span.
void fill(u8* p, u8 byte, std::size_t n) {
  if (n) std::memset(p, byte, n);
}

bool allZero(const u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// The order of a value character against a pattern character: 0 when they
// match, 1 when the pattern's is the lower one, else -1. Case-insensitively
// both go through the upper map moving forward, else the lower map.
i32 charOrder(const DbCollation& maps, u8 pc, u8 vc, bool ci, i32 d) {
  if (ci) {
    const u8* map = d > 0 ? maps.upper : maps.lower;
    pc = map[pc];
    vc = map[vc];
  }
  return pc == vc ? 0 : (pc < vc ? 1 : -1);
}

// Whether pattern[j, pn) matches value[i, vn) from a "*" on (a failure here
// has no order). A "*" matches any run of characters, but one that is not the
// pattern's last tries only the positions that leave at least one character
// of the value (or the end itself when the value is already used up). That
// differs from "any run" only when the rest after the "*" can match an empty
// value without ending in "*": a tail of "*" and "@" that ends in "@". Its
// stars then match only an empty value, and with them treated as empty the
// rest is a plain wildcard match, done greedily: on a failure the last "*"
// takes one more character and the match resumes after it. Each restart moves
// the last star's start, so this takes O(vn * pn) steps.
bool starMatch(const DbCollation& maps, const u8* v, u32 vn, const u8* p, u32 pn, u32 j, u32 i,
               bool ci, i32 d) {
  u32 tail = pn;  // start of the tail of "*" and "@"
  while (tail > 0 && (p[tail - 1] == maps.star || p[tail - 1] == maps.nocase)) --tail;
  const bool emptyStars = pn > 0 && p[pn - 1] == maps.nocase;
  const auto empty = [&](u32 at) {
    return p[at] == maps.nocase || (p[at] == maps.star && emptyStars && at >= tail);
  };

  bool haveStar = false;
  u32 starJ = 0, starI = 0;
  bool starCi = false;
  while (i < vn) {
    if (j < pn) {
      const u8 c = p[j];
      if (empty(j)) {
        if (c == maps.nocase) ci = true;
        ++j;
        continue;
      }
      if (c == maps.star) {
        haveStar = true;
        starJ = j;
        starI = i;
        starCi = ci;
        ++j;
        continue;
      }
      if (c == maps.one || charOrder(maps, c, v[i], ci, d) == 0) {
        ++i;
        ++j;
        continue;
      }
    }
    if (!haveStar) return false;
    j = starJ + 1;
    i = ++starI;
    ci = starCi;
  }
  while (j < pn && (p[j] == maps.star || p[j] == maps.nocase)) ++j;
  return j == pn;
}

// The filter data of a TagList entry within `length` bytes: {type, counters,
// reserved, tokens}. False at the end of the list or for an entry that does
// not fit.
struct Group {
  TypeCode type;
  FltCursor tokens;
};
bool nextGroup(const u8* tags, u32 length, u32& at, Group& g) {
  if (length < 4 || at > length - 4) return false;
  const u8* e = tags + at;
  if (RT_LoadLE16(e) == 0) return false;
  const u32 sf = RT_LoadLE16(e + 2);
  const u32 stored = sf & ~3u;
  const u32 pad = sf & 3u;
  if ((sf & 0x8000) || pad > stored || stored > length - at - 4) return false;
  const u32 n = stored - pad;
  if (n < DB_FLT_HEADER - 4) return false;
  g.type = RT_LoadLE16(e + 4);
  g.tokens = {e + 4 + (DB_FLT_HEADER - 4), e + 4 + n};
  at += 4 + stored;
  return true;
}

// The value a bound stands for: a value token's value; for a pattern V moved
// by the pattern bound into `copy` (none when the pattern gives no move).
struct BoundValue {
  const u8* p = nullptr;
  u32 n = 0;
};
BoundValue boundValue(const DbCollation& maps, const FltResult& r, i32 d, const u8* value, u32 size,
                      u8* copy) {
  const u8* t = r.token;
  if ((t[0] & DB_FLT_CODE_MASK) != DB_FLT_PATTERN) return {t + 2, t[1]};
  if (size > kMaxValue || !textLike(r.type)) return {};
  if (size) std::memcpy(copy, value, size);
  if (!boundSegment(maps, t, r.type, d, copy, size)) return {};
  return {copy, size};
}

// One comparison token at cur.at (its value inside the stream, checked by
// the caller) against V.
FltResult compareTerm(const DbCollation& maps, const u8* token, const u8* value, u32 size,
                      TypeCode type, i32 d) {
  const u8 code = token[0] & DB_FLT_CODE_MASK;
  const u8* w = token + 2;
  const u32 wn = token[1];
  i32 r;
  if (code == DB_FLT_PATTERN) {
    if (!textLike(type)) return {DB_FLT_HOPELESS, nullptr, type};
    const Chars v = charsOf(value, size, type);
    const Chars p = charsOf(w, wn, type);
    r = DB_PatternCompare(maps, v.p, v.n, p.p, p.n, d, false);
    // A Code's prefix orders numbers by length, so a pattern's order means
    // nothing there: any mismatch points on in the search's direction.
    if (r != 0 && type == TYP_CODE) r = d == 0 ? 1 : -d;
  } else {
    r = DB_ValCompareStored(value, size, w, wn, type);
  }
  bool satisfied, bound;
  switch (code) {
    case DB_FLT_EQ:
    case DB_FLT_PATTERN:
      satisfied = r == 0;
      bound = -r == d;
      break;
    case DB_FLT_NE:
      satisfied = r != 0;
      bound = true;
      break;
    case DB_FLT_GE:
      satisfied = r >= 0;
      bound = -r == d;
      break;
    case DB_FLT_LT:
      satisfied = r < 0;
      bound = d == -1;
      break;
    case DB_FLT_LE:
      satisfied = r <= 0;
      bound = -r == d;
      break;
    default:  // DB_FLT_GT
      satisfied = r > 0;
      bound = d == 1;
      break;
  }
  if (satisfied) return {DB_FLT_SATISFIED, nullptr, type};
  return {bound ? DB_FLT_BOUND : DB_FLT_HOPELESS, bound ? token : nullptr, type};
}

FltResult evalChain(const DbCollation& maps, FltCursor& cur, const u8* value, u32 size,
                    TypeCode type, i32 d, u32 depth);

// One term: "(" chain ")" or a comparison. A missing term (an operator, ")"
// or the end where a term belongs) is hopeless and consumes nothing.
FltResult evalTerm(const DbCollation& maps, FltCursor& cur, const u8* value, u32 size,
                   TypeCode type, i32 d, u32 depth) {
  if (cur.at >= cur.end) return {DB_FLT_HOPELESS, nullptr, type};
  const u8 t = cur.at[0];
  if ((t & DB_FLT_CODE_MASK) == DB_FLT_OPEN) {
    ++cur.at;
    if (depth >= kMaxDepth) {
      cur.at = cur.end;
      return {DB_FLT_HOPELESS, nullptr, type};
    }
    const FltResult r = evalChain(maps, cur, value, size, type, d, depth + 1);
    if (cur.at < cur.end && (cur.at[0] & DB_FLT_CODE_MASK) == DB_FLT_CLOSE) ++cur.at;
    return r;
  }
  if (!DB_FltHasValue(t)) return {DB_FLT_HOPELESS, nullptr, type};
  const auto left = static_cast<std::size_t>(cur.end - cur.at);
  if (left < 2 || cur.at[1] > left - 2) {
    cur.at = cur.end;
    return {DB_FLT_HOPELESS, nullptr, type};
  }
  const u8* token = cur.at;
  cur.at += 2 + token[1];
  return compareTerm(maps, token, value, size, type, d);
}

bool isOp(const FltCursor& cur, u8 code) {
  return cur.at < cur.end && (cur.at[0] & DB_FLT_CODE_MASK) == code;
}

FltResult evalChain(const DbCollation& maps, FltCursor& cur, const u8* value, u32 size,
                    TypeCode type, i32 d, u32 depth) {
  FltResult any;
  bool first = true;
  for (;;) {
    FltResult all = evalTerm(maps, cur, value, size, type, d, depth);
    while (isOp(cur, DB_FLT_AND)) {
      ++cur.at;
      const FltResult t = evalTerm(maps, cur, value, size, type, d, depth);
      if (DB_FltCombine(maps, all, t, d, value, size, type)) all = t;
    }
    if (first || DB_FltCombine(maps, all, any, d, value, size, type)) any = all;
    first = false;
    if (!isOp(cur, DB_FLT_OR)) return any;
    ++cur.at;
  }
}

// Copies a bound's value into the key segment of the field: for Text and Code
// the characters (Code with its prefix) zero-filled to the field and the
// length byte in the segment's last byte; for fixed-size types the value bytes.
void copyBound(u8* seg, u32 size, const u8* w, u32 wn, TypeCode type) {
  fill(seg, 0, size);
  if (size == 0 || wn == 0) return;
  if (!textLike(type)) {
    std::memcpy(seg, w, std::min(wn, size));
    return;
  }
  std::memcpy(seg, w, std::min(wn - 1, size - 1));
  seg[size - 1] = static_cast<u8>(std::min<u32>(w[wn - 1], size - 1));
}

FltEntry entryAt(const VArray* block, u32 i) {
  FltEntry e;
  std::memcpy(&e, VA_Slot(const_cast<VArray*>(block), i), sizeof e);
  return e;
}

}  // namespace

// ---- collation ------------------------------------------------------------------------

void DB_InitCollation(DbCollation& maps, const CharTables& tables) {
  const u8* weight = tables.map[CHT_WEIGHTS];
  for (u32 r = 0; r < 256; ++r) {
    const u8 c = tables.map[CHT_ORDER][r];
    maps.lower[r] = weight[tables.map[CHT_FOLD][c]];
    maps.upper[r] = weight[tables.map[CHT_GROUPS][c]];
  }
  maps.star = weight[static_cast<u8>('*')];
  maps.one = weight[static_cast<u8>('?')];
  maps.nocase = weight[static_cast<u8>('@')];
}

// ---- values and patterns -----------------------------------------------------------------

i32 DB_ValCompareStored(const u8* a, u32 sizeA, const u8* b, u32 sizeB, TypeCode type) {
  if (type == TYP_VALUEREF) {
    const bool ea = allZero(a, sizeA), eb = allZero(b, sizeB);
    return ea == eb ? 0 : (ea ? -1 : 1);
  }
  if (sizeA == sizeB) return sizeA ? sign(std::memcmp(a, b, sizeA)) : 0;
  const u32 la = usedLength(a, sizeA, type), lb = usedLength(b, sizeB, type);
  const u32 common = std::min(la, lb);
  if (const int c = common ? std::memcmp(a, b, common) : 0) return sign(c);
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

i32 DB_PatternCompare(const DbCollation& maps, const u8* value, u32 valueLength, const u8* pattern,
                      u32 patternLength, i32 d, bool caseInsensitive) {
  const i32 failed = d == 0 ? 1 : -d;  // a failure past a "?" or "*"
  bool pastOne = false;
  u32 i = 0, j = 0;
  bool ci = caseInsensitive;
  for (;; ++j) {
    if (j == patternLength) return i == valueLength ? 0 : (pastOne ? failed : 1);
    const u8 c = pattern[j];
    if (c == maps.star) break;
    if (c == maps.nocase) {
      ci = true;
      continue;
    }
    if (i == valueLength) return pastOne ? failed : -1;
    if (c == maps.one) {
      pastOne = true;
    } else if (const i32 r = charOrder(maps, c, value[i], ci, d)) {
      return pastOne ? failed : r;
    }
    ++i;
  }
  if (j + 1 == patternLength) return 0;
  return starMatch(maps, value, valueLength, pattern, patternLength, j, i, ci, d) ? 0 : failed;
}

u32 DB_PatternBound(const DbCollation& maps, const u8* pattern, u32 patternLength, i32 d,
                    u8* segment, u32 room, bool caseInsensitive) {
  if (d == 0) return 0;
  const bool forward = d > 0;
  if (room > 255) return 0;  // a length byte counts no more characters
  u8& length = segment[room];
  bool moved = false;
  u32 k = 0;
  // The rest from k set to the direction's extreme (forward all 0xFF and the
  // full length, backward all 0x00 and the consumed length); true when that
  // changed anything.
  const auto extreme = [&] {
    const u8 fill = forward ? 0xFF : 0x00;
    const u8 len = static_cast<u8>(forward ? room : k);
    bool changed = length != len;
    for (u32 x = k; x < room; ++x) {
      changed |= segment[x] != fill;
      segment[x] = fill;
    }
    length = len;
    return changed;
  };
  bool ci = caseInsensitive;
  for (u32 j = 0;; ++j) {
    if (j == patternLength) {
      // The value must end here.
      if (length == k && allZero(segment + k, room - k)) return moved ? 1 : 0;
      return (extreme() || moved) ? 1 : 0;
    }
    const u8 c = pattern[j];
    if (c == maps.star) return moved ? 1 : 0;
    if (c == maps.nocase) {
      ci = true;
      continue;
    }
    // Fixed characters beyond the segment's room: nothing with this prefix.
    if (k == room) return (extreme() || moved) ? 1 : 0;
    if (c == maps.one) {
      // Past S's used length there is no character to accept: backward,
      // nothing at or below S with this prefix can match.
      if (!forward && k >= length) return (extreme() || moved) ? 1 : 0;
      ++k;
      continue;
    }
    u8 pc = c, sc = segment[k];
    if (ci) {
      const u8* map = forward ? maps.lower : maps.upper;
      pc = map[pc];
      sc = map[sc];
    }
    if (pc == sc) {
      ++k;
      continue;
    }
    if (forward ? pc < sc : pc > sc) return (extreme() || moved) ? 1 : 0;
    // The character becomes the pattern's; the rest starts from the
    // direction's start value and takes the rest of the pattern.
    segment[k++] = pc;
    fill(segment + k, forward ? 0x00 : 0xFF, room - k);
    length = static_cast<u8>(forward ? k : room);
    moved = true;
  }
}

// ---- filters -----------------------------------------------------------------------------

FltResult DB_FltEvalChain(const DbCollation& maps, FltCursor& cur, const u8* value, u32 size,
                          TypeCode type, i32 d) {
  return evalChain(maps, cur, value, size, type, d, 0);
}

u32 DB_FltCombine(const DbCollation& maps, FltResult a, FltResult b, i32 d, const u8* value,
                  u32 size, TypeCode type) {
  if (a.state == DB_FLT_HOPELESS) return 0;
  if (b.state == DB_FLT_HOPELESS) return 1;
  if (a.state == DB_FLT_SATISFIED) return 1;
  if (b.state == DB_FLT_SATISFIED) return 0;
  if (d == 0) return 0;
  u8 copyA[kMaxValue], copyB[kMaxValue];
  const BoundValue va = boundValue(maps, a, d, value, size, copyA);
  const BoundValue vb = boundValue(maps, b, d, value, size, copyB);
  if (!va.p) return vb.p ? 1 : 0;
  if (!vb.p) return 0;
  const i32 c = DB_ValCompareStored(va.p, va.n, vb.p, vb.n, type);
  if (c == 0) {
    // An exclusive bound lies beyond an inclusive one on the same value in
    // either direction.
    return (b.token[0] & 1) && !(a.token[0] & 1) ? 1 : 0;
  }
  return (d > 0 ? c < 0 : c > 0) ? 1 : 0;
}

FltResult DB_FltEvalEntry(const DbCollation& maps, const FltEntry& entry, const u8* tags,
                          u32 tagsLength, const u8* value, i32 d) {
  FltResult all{DB_FLT_SATISFIED, nullptr, 0};
  u32 at = 0;
  Group g;
  bool any = false;
  while (nextGroup(tags, tagsLength, at, g)) {
    any = true;
    FltCursor cur = g.tokens;
    const FltResult r = DB_FltEvalChain(maps, cur, value, entry.fieldSize, g.type, d);
    if (DB_FltCombine(maps, all, r, d, value, entry.fieldSize, g.type)) all = r;
  }
  if (!any) return {DB_FLT_HOPELESS, nullptr, 0};  // an entry has at least one group
  return all;
}

u32 DB_FltEntryMatches(const DbCollation& maps, const FltEntry& entry, const u8* tags,
                       u32 tagsLength, const u8* value) {
  return DB_FltEvalEntry(maps, entry, tags, tagsLength, value, 0).state == DB_FLT_SATISFIED;
}

u32 DB_FltImageMatches(const DbCollation& maps, const VArray* block, u32 first,
                       std::span<const u8> image, bool packed) {
  const u32 count = block ? VA_Count(block) : 0;
  VArray* va = const_cast<VArray*>(block);
  for (u32 i = first; i < count; ++i) {
    const FltEntry e = entryAt(block, i);
    if (e.fieldFlags & (DB_FIELD_FLOWFIELD | DB_FIELD_FLOWFILTER)) continue;
    const u8* value;
    u8 unpacked[kMaxValue];
    if (packed) {
      u8 segment[DB_ZeroRunPackBound(kMaxValue)];
      if (e.fieldSize > kMaxValue) return 0;
      const u32 n = DB_ZeroRunSegment(image, segment, e.position, e.fieldSize);
      if (n == DB_ZERORUN_BAD ||
          DB_ZeroRunUnpack(std::span<const u8>(segment, n), std::span<u8>(unpacked, e.fieldSize)) !=
              e.fieldSize)
        return 0;
      value = unpacked;
    } else {
      if (e.position > image.size() || e.fieldSize > image.size() - e.position) return 0;
      value = image.data() + e.position;
    }
    if (!DB_FltEntryMatches(maps, e, VA_Data(va, i), VA_DataLen(block, i), value)) return 0;
  }
  return 1;
}

u32 DB_FltKeyBound(const DbCollation& maps, const VArray* block, u32 n, std::span<u8> key, i32 d) {
  if (n == 0 || !block) return DB_KEYBOUND_MATCH;
  n = std::min(n, VA_Count(block));
  VArray* va = const_cast<VArray*>(block);
  const std::size_t keySize = key.size();
  // Stop: everything after `at` to the direction's far end; the search goes
  // on strictly beyond.
  const auto stop = [&](std::size_t at) {
    fill(key.data() + at, d > 0 ? 0xFF : 0x00, keySize - at);
    return DB_KEYBOUND_BEYOND;
  };
  u32 result = DB_KEYBOUND_MATCH;
  u32 retries = 0;
  for (u32 i = 0; i < n;) {
    const FltEntry e = entryAt(block, i);
    const u32 pos = e.position, size = e.fieldSize;
    if (pos > keySize || size > keySize - pos) return DB_KEYBOUND_NONE;
    u8* seg = key.data() + pos;
    const FltResult r = DB_FltEvalEntry(maps, e, VA_Data(va, i), VA_DataLen(block, i), seg, d);
    if (r.state == DB_FLT_SATISFIED) {
      ++i;
      retries = 0;
      continue;
    }
    if (d == 0) return DB_KEYBOUND_NONE;
    if (r.state == DB_FLT_HOPELESS) return pos == 0 ? DB_KEYBOUND_NONE : stop(pos);
    const u8* token = r.token;
    const u8 code = token[0] & DB_FLT_CODE_MASK;
    const std::size_t after = pos + size;
    if (code == DB_FLT_PATTERN) {
      if (!boundSegment(maps, token, r.type, d, seg, size)) {
        if (result == DB_KEYBOUND_CANDIDATE) return result;
        if (after == keySize) return DB_KEYBOUND_LAST;
        return stop(after);
      }
    } else {
      copyBound(seg, size, token + 2, token[1], r.type);
    }
    if (code & 1) return stop(after);  // exclusive
    fill(key.data() + after, d > 0 ? 0x00 : 0xFF, keySize - after);
    result = DB_KEYBOUND_CANDIDATE;
    if (++retries > kMaxRetries) return result;
  }
  return result;
}

}  // namespace rt
