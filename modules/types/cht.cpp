// cht.cpp: character tables, collation, the key form of values and type
// class 43 (character-table sets and their written forms).
//
// The built-in tables are computed at compile time from the lists below, so
// they hold their values before any code runs (static initialisers of other
// modules included). A set is installed by building a complete new table
// block first and copying it over the global one only when every part of the
// set has been checked.
#include "types/cht.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rt/byteorder.h"
#include "rt/keyfile.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "types/tstr.h"

namespace rt {

namespace {

// ---- the built-in set (OEM code page 850) ---------------------------------------

// Sort order in groups; -1 ends a group. After these groups every character of
// kSingles forms a group of its own, in that order.
constexpr int kGroups[] = {
    0x20, -1,   0x61, 0xA0, 0x85, 0x83, 0xC6, 0xA6, 0x41, 0xB5, 0xB7, 0xB6, 0xC7, -1,   0x62,
    0x42, -1,   0x63, 0x87, 0x43, 0x80, -1,   0x64, 0xD0, 0x44, 0xD1, -1,   0x65, 0x82, 0x8A,
    0x88, 0x89, 0x45, 0x90, 0xD4, 0xD2, 0xD3, -1,   0x66, 0x46, -1,   0x67, 0x47, -1,   0x68,
    0x48, -1,   0x69, 0xA1, 0x8D, 0x8C, 0x8B, 0x49, 0xD6, 0xDE, 0xD7, 0xD8, -1,   0x6A, 0x4A,
    -1,   0x6B, 0x4B, -1,   0x6C, 0x4C, -1,   0x6D, 0x4D, -1,   0x6E, 0xA4, 0x4E, 0xA5, -1,
    0x6F, 0xA2, 0x95, 0x93, 0xE4, 0xA7, 0x4F, 0xE0, 0xE3, 0xE2, 0xE5, -1,   0x70, 0x50, -1,
    0x71, 0x51, -1,   0x72, 0x52, -1,   0x73, 0xE1, 0x53, -1,   0x74, 0xE7, 0x54, 0xE8, -1,
    0x75, 0xA3, 0x97, 0x96, 0x55, 0xE9, 0xEB, 0xEA, -1,   0x76, 0x56, -1,   0x77, 0x57, -1,
    0x78, 0x58, -1,   0x79, 0xEC, 0x98, 0x81, 0x59, 0xED, 0x9A, -1,   0x7A, 0x5A, -1,   0x91,
    0x84, 0x92, 0x8E, -1,   0x9B, 0x94, 0x9D, 0x99, -1,   0x86, 0x8F, -1};

struct Range {
  int lo, hi;
};
constexpr Range kSingles[] = {{0x30, 0x39}, {0x00, 0x1F}, {0x21, 0x2F}, {0x3A, 0x40}, {0x5B, 0x60},
                              {0x7B, 0x7F}, {0x9C, 0x9C}, {0x9E, 0x9E}, {0x9F, 0x9F}, {0xA8, 0xA8},
                              {0xA9, 0xA9}, {0xAA, 0xAA}, {0xAC, 0xAC}, {0xAB, 0xAB}, {0xAD, 0xB4},
                              {0xB8, 0xC5}, {0xC8, 0xCF}, {0xD5, 0xD5}, {0xD9, 0xDD}, {0xDF, 0xDF},
                              {0xE6, 0xE6}, {0xEE, 0xFB}, {0xFD, 0xFD}, {0xFC, 0xFC}, {0xFE, 0xFE},
                              {0xFF, 0xFF}};

// Case pairs beyond a-z / A-Z: {lower, upper}.
constexpr u8 kPairs[][2] = {{0x81, 0x9A}, {0x82, 0x90}, {0x83, 0xB6}, {0x84, 0x8E}, {0x85, 0xB7},
                            {0x86, 0x8F}, {0x87, 0x80}, {0x88, 0xD2}, {0x89, 0xD3}, {0x8A, 0xD4},
                            {0x8B, 0xD8}, {0x8C, 0xD7}, {0x8D, 0xDE}, {0x91, 0x92}, {0x93, 0xE2},
                            {0x94, 0x99}, {0x95, 0xE3}, {0x96, 0xEA}, {0x97, 0xEB}, {0x9B, 0x9D},
                            {0xA0, 0xB5}, {0xA1, 0xD6}, {0xA2, 0xE0}, {0xA3, 0xE9}, {0xA4, 0xA5},
                            {0xC6, 0xC7}, {0xD0, 0xD1}, {0xE4, 0xE5}, {0xE7, 0xE8}, {0xEC, 0xED}};
constexpr int kPairCount = 26 + sizeof kPairs / sizeof kPairs[0];

constexpr Range kGraphic[] = {{0x10, 0x11}, {0x18, 0x1B}, {0x1E, 0x1F}, {0xB3, 0xB4}, {0xB9, 0xBC},
                              {0xBF, 0xC5}, {0xC8, 0xCE}, {0xD9, 0xDC}, {0xDF, 0xDF}};
constexpr Range kControl[] = {{0x00, 0x1F}, {0x7F, 0x7F}, {0xFF, 0xFF}};

struct BuiltinData {
  u8 order[256];
  u8 groups[256];
  u8 pairs[kPairCount][2];
  u8 graphic[256];
  int graphicCount;
  u8 control[256];
  int controlCount;
};

template <size_t N>
constexpr int listRanges(const Range (&ranges)[N], u8* out) {
  int n = 0;
  for (const Range& r : ranges)
    for (int c = r.lo; c <= r.hi; c++) out[n++] = static_cast<u8>(c);
  return n;
}

constexpr BuiltinData makeBuiltinData() {
  BuiltinData d{};
  int w = 0;
  int groupStart = 0;
  for (int v : kGroups) {
    if (v < 0) {
      for (int i = groupStart; i < w; i++) d.groups[d.order[i]] = d.order[w - 1];
      groupStart = w;
    } else {
      d.order[w++] = static_cast<u8>(v);
    }
  }
  for (const Range& r : kSingles) {
    for (int c = r.lo; c <= r.hi; c++) {
      d.order[w++] = static_cast<u8>(c);
      d.groups[c] = static_cast<u8>(c);
    }
  }
  int p = 0;
  for (int c = 'a'; c <= 'z'; c++, p++) {
    d.pairs[p][0] = static_cast<u8>(c);
    d.pairs[p][1] = static_cast<u8>(c - 'a' + 'A');
  }
  for (const auto& pr : kPairs) {
    d.pairs[p][0] = pr[0];
    d.pairs[p][1] = pr[1];
    p++;
  }
  d.graphicCount = listRanges(kGraphic, d.graphic);
  d.controlCount = listRanges(kControl, d.control);
  return d;
}

constexpr BuiltinData kBuiltin = makeBuiltinData();

// The order lists every character exactly once.
constexpr bool isPermutation(const u8* order) {
  bool seen[256] = {};
  for (int i = 0; i < 256; i++) {
    if (seen[order[i]]) return false;
    seen[order[i]] = true;
  }
  return true;
}
static_assert(isPermutation(kBuiltin.order),
              "the built-in sort order must list each character once");

// Class bits that no set changes.
constexpr u8 fixedClassBits(int c) {
  u8 bits = 0;
  if (c >= '0' && c <= '9') bits |= CHT_CLASS_DIGIT | CHT_CLASS_HEX;
  if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) bits |= CHT_CLASS_HEX;
  if (c == ' ') bits |= CHT_CLASS_BLANK;
  if (c == '_') bits |= CHT_CLASS_UNDERSCORE;
  return bits;
}

// Tables 2 and 3 and class bits 0 and 1 from the pairs.
constexpr void applyPairs(CharTables& t, const u8 (*pairs)[2], int count) {
  for (int c = 0; c < 256; c++) {
    t.map[CHT_LOWER][c] = static_cast<u8>(c);
    t.map[CHT_UPPER][c] = static_cast<u8>(c);
  }
  for (int i = 0; i < count; i++) {
    t.map[CHT_LOWER][pairs[i][1]] = pairs[i][0];
    t.map[CHT_UPPER][pairs[i][0]] = pairs[i][1];
  }
  for (int c = 0; c < 256; c++) {
    t.classBits[c] = static_cast<u8>(t.classBits[c] & ~(CHT_CLASS_UPPER | CHT_CLASS_LOWER));
  }
  for (int c = 0; c < 256; c++) {
    if (t.map[CHT_LOWER][c] != c) t.classBits[t.map[CHT_LOWER][c]] |= CHT_CLASS_LOWER;
    if (t.map[CHT_UPPER][c] != c) t.classBits[t.map[CHT_UPPER][c]] |= CHT_CLASS_UPPER;
  }
}

// Tables 0, 1, 4 and 5 from an order and its group table.
constexpr void applyOrder(CharTables& t, const u8* order, const u8* groups) {
  for (int i = 0; i < 256; i++) t.map[CHT_WEIGHTS][order[i]] = static_cast<u8>(i);
  for (int i = 0; i < 256; i++) t.map[CHT_ORDER][t.map[CHT_WEIGHTS][i]] = static_cast<u8>(i);
  for (int c = 0; c < 256; c++) t.map[CHT_GROUPS][c] = groups[c];
  u8 rep = 0;
  for (int i = 0; i < 256; i++) {
    u8 c = order[i];
    if (i == 0 || groups[c] != groups[order[i - 1]]) rep = c;
    t.map[CHT_FOLD][c] = rep;
  }
}

constexpr void applyList(CharTables& t, u8 bit, const u8* chars, int count) {
  for (int c = 0; c < 256; c++) t.classBits[c] = static_cast<u8>(t.classBits[c] & ~bit);
  for (int i = 0; i < count; i++) t.classBits[chars[i]] |= bit;
}

constexpr CharTables makeBuiltinTables() {
  CharTables t{};
  for (int c = 0; c < 256; c++) t.classBits[c] = fixedClassBits(c);
  applyOrder(t, kBuiltin.order, kBuiltin.groups);
  applyPairs(t, kBuiltin.pairs, kPairCount);
  applyList(t, CHT_CLASS_GRAPHIC, kBuiltin.graphic, kBuiltin.graphicCount);
  applyList(t, CHT_CLASS_CONTROL, kBuiltin.control, kBuiltin.controlCount);
  return t;
}

// ---- small helpers ----------------------------------------------------------------

// A checked view of the entries of a set (its own list only; a set never holds
// links). Raises CHT_ERR_BAD_SET for any entry that does not lie within size.
struct SetView {
  const u8* pairs = nullptr;  // pairs before the end pair
  u32 pairCount = 0;
  const u8* order = nullptr;  // 512 bytes
  const u8* graphic = nullptr;
  u32 graphicCount = 0;
  const u8* control = nullptr;
  u32 controlCount = 0;
};

[[noreturn]] void badSet() { ERR_Raise(CHT_ERR_BAD_SET); }

SetView viewSet(const void* set, u32 size) {
  SetView v;
  if (!set) return v;
  if (size > CHT_SET_MAXSIZE) size = CHT_SET_MAXSIZE;
  const u8* base = static_cast<const u8*>(set);
  u32 o = 0;
  for (;;) {
    if (o + 4 > size) badSet();
    u16 id = RT_LoadLE16(base + o);
    if (id == 0) break;
    u16 sf = RT_LoadLE16(base + o + 2);
    u32 stored = sf & ~3u;
    u32 pad = sf & 3u;
    if (sf & 0x8000 || id == TAG_LINK || pad > stored || o + 4 + stored > size) badSet();
    u32 len = stored - pad;
    const u8* data = base + o + 4;
    switch (id) {
      case CHT_ENTRY_CASEPAIRS: {
        u32 i = 0;
        for (; i + 1 < len; i += 2) {
          if (data[i] == 0 && data[i + 1] == 0) break;
          if (data[i] == 0 || data[i + 1] == 0) badSet();
        }
        if (i + 1 >= len) badSet();  // no end pair
        v.pairs = data;
        v.pairCount = i / 2;
        break;
      }
      case CHT_ENTRY_ORDER:
        if (len != CHT_ORDER_SIZE) badSet();
        if (!isPermutation(data)) ERR_Raise(CHT_ERR_CHAR_TWICE);
        v.order = data;
        break;
      case CHT_ENTRY_GRAPHIC:
      case CHT_ENTRY_CONTROL:
        if (len < 1 || data[0] + 1u > len) badSet();
        (id == CHT_ENTRY_GRAPHIC ? v.graphic : v.control) = data + 1;
        (id == CHT_ENTRY_GRAPHIC ? v.graphicCount : v.controlCount) = data[0];
        break;
      default:
        break;  // entries of other kinds are not tables
    }
    o += 4 + stored;
  }
  return v;
}

i32 sign(int d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// The comparison of two differing bytes through a table.
i32 compareMapped(u8 x, u8 y, u32 table) {
  const u8* w = CHT_Tables.map[CHT_WEIGHTS];
  if (table == CHT_WEIGHTS) return sign(w[x] - w[y]);
  const u8* m = CHT_Tables.map[table];
  return sign(w[m[x]] - w[m[y]]);
}

}  // namespace

CharTables CHT_Tables = makeBuiltinTables();

// ---- the built-in set as a TagList ----------------------------------------------

const u8* CHT_BuiltinSet() {
  static u8 set[CHT_SET_MAXSIZE];
  static bool made = false;
  if (!made) {
    std::memset(set, 0, sizeof set);
    u8 pairs[kPairCount * 2 + 2] = {};
    std::memcpy(pairs, kBuiltin.pairs, kPairCount * 2);
    TAG_Set(set, sizeof set, CHT_ENTRY_CASEPAIRS, pairs, sizeof pairs);
    u8 order[CHT_ORDER_SIZE];
    std::memcpy(order, kBuiltin.order, 256);
    std::memcpy(order + 256, kBuiltin.groups, 256);
    TAG_Set(set, sizeof set, CHT_ENTRY_ORDER, order, sizeof order);
    u8 list[257];
    list[0] = static_cast<u8>(kBuiltin.graphicCount);
    std::memcpy(list + 1, kBuiltin.graphic, kBuiltin.graphicCount);
    TAG_Set(set, sizeof set, CHT_ENTRY_GRAPHIC, list, kBuiltin.graphicCount + 1);
    list[0] = static_cast<u8>(kBuiltin.controlCount);
    std::memcpy(list + 1, kBuiltin.control, kBuiltin.controlCount);
    TAG_Set(set, sizeof set, CHT_ENTRY_CONTROL, list, kBuiltin.controlCount + 1);
    made = true;
  }
  return set;
}

// ---- building and installing tables -----------------------------------------------

void CHT_InvertTable(u8* out, const u8* permutation) {
  for (int i = 0; i < 256; i++) out[permutation[i]] = static_cast<u8>(i);
}

void CHT_BuildFoldTable(u8* out, const void* set) {
  SetView v = viewSet(set, CHT_SET_MAXSIZE);
  if (!v.order) {
    for (int c = 0; c < 256; c++) out[c] = static_cast<u8>(c);
    return;
  }
  CharTables t{};
  applyOrder(t, v.order, v.order + 256);
  std::memcpy(out, t.map[CHT_FOLD], 256);
}

bool CHT_CopyGroupTable(u8* out, const void* set) {
  SetView v = viewSet(set, CHT_SET_MAXSIZE);
  if (!v.order) return false;
  std::memcpy(out, v.order + 256, 256);
  return true;
}

bool CHT_InvertOrder(u8* out, const void* set) {
  SetView v = viewSet(set, CHT_SET_MAXSIZE);
  if (!v.order) return false;
  CHT_InvertTable(out, v.order);
  return true;
}

namespace {
void buildCaseMap(u8* out, const void* set, bool lower) {
  SetView v = viewSet(set, CHT_SET_MAXSIZE);
  for (int c = 0; c < 256; c++) out[c] = static_cast<u8>(c);
  for (u32 i = 0; i < v.pairCount; i++) {
    u8 l = v.pairs[2 * i], u = v.pairs[2 * i + 1];
    if (lower) {
      out[u] = l;
    } else {
      out[l] = u;
    }
  }
}
}  // namespace

void CHT_BuildLowerMap(u8* out, const void* set) { buildCaseMap(out, set, true); }
void CHT_BuildUpperMap(u8* out, const void* set) { buildCaseMap(out, set, false); }

void CHT_InstallTables(const void* set, u32 size) {
  SetView v = viewSet(set, size);  // raises before anything changes
  CharTables t = CHT_Tables;
  if (v.order) {
    applyOrder(t, v.order, v.order + 256);
  } else {
    for (int i = 0; i < 256; i++) t.map[CHT_ORDER][t.map[CHT_WEIGHTS][i]] = static_cast<u8>(i);
    for (int c = 0; c < 256; c++) t.map[CHT_FOLD][c] = static_cast<u8>(c);
  }
  u8 pairs[128][2];
  u32 n = v.pairCount < 128 ? v.pairCount : 128;
  for (u32 i = 0; i < n; i++) {
    pairs[i][0] = v.pairs[2 * i];
    pairs[i][1] = v.pairs[2 * i + 1];
  }
  applyPairs(t, pairs, static_cast<int>(n));
  if (v.graphic) applyList(t, CHT_CLASS_GRAPHIC, v.graphic, static_cast<int>(v.graphicCount));
  if (v.control) applyList(t, CHT_CLASS_CONTROL, v.control, static_cast<int>(v.controlCount));
  CHT_Tables = t;
}

// ---- mapping, comparing, searching --------------------------------------------------

void CHT_TranslateBytes(void* out, const void* in, std::size_t n, u32 table) {
  const u8* m = CHT_Tables.map[table % CHT_TABLE_COUNT];
  const u8* s = static_cast<const u8*>(in);
  u8* d = static_cast<u8*>(out);
  for (std::size_t i = 0; i < n; i++) d[i] = m[s[i]];
}

void CHT_TranslateText(char* text, u32 table) {
  const u8* m = CHT_Tables.map[table % CHT_TABLE_COUNT];
  for (u8* p = reinterpret_cast<u8*>(text); *p; p++) *p = m[*p];
}

i32 CHT_CompareBytes(const void* a, const void* b, std::size_t n, u32 table) {
  table %= CHT_TABLE_COUNT;
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  const u8* m = CHT_Tables.map[table];
  for (std::size_t i = 0; i < n; i++) {
    if (x[i] == y[i] || m[x[i]] == m[y[i]]) continue;
    return compareMapped(x[i], y[i], table);
  }
  return 0;
}

i32 CHT_CompareCounted(const void* a, const void* b, std::size_t lengthA, std::size_t lengthB,
                       u32 table) {
  i32 r = CHT_CompareBytes(a, b, lengthA < lengthB ? lengthA : lengthB, table);
  if (r || lengthA == lengthB) return r;
  return lengthA < lengthB ? -1 : 1;
}

i32 CHT_CompareText(const char* a, const char* b, u32 table) {
  return CHT_CompareCounted(a, b, std::strlen(a), std::strlen(b), table);
}

std::size_t CHT_CommonPrefix(const void* a, const void* b, std::size_t n, u32 table) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  const u8* m = CHT_Tables.map[table % CHT_TABLE_COUNT];
  std::size_t i = 0;
  while (i < n && (x[i] == y[i] || m[x[i]] == m[y[i]])) i++;
  return i;
}

const char* CHT_FindText(const char* text, const char* pattern, u32 flags, u32 table) {
  table %= CHT_TABLE_COUNT;
  if (table == CHT_WEIGHTS) return TSTR_FindText(text, pattern, flags);
  std::string t(text), p(pattern);
  CHT_TranslateText(t.data(), table);
  CHT_TranslateText(p.data(), table);
  const char* r = TSTR_FindText(t.c_str(), p.c_str(), flags);
  if (!r) return nullptr;
  // The same offset in the caller's text (the "before the start" position of
  // a backward search included: the offset wraps to -1).
  uptr offset = reinterpret_cast<uptr>(r) - reinterpret_cast<uptr>(t.c_str());
  return reinterpret_cast<const char*>(reinterpret_cast<uptr>(text) + offset);
}

i32 CHT_CollateText(const u8* a, u32 lengthA, const u8* b, u32 lengthB) {
  return CHT_CompareCounted(a, b, lengthA, lengthB, CHT_WEIGHTS);
}

// ---- key form ------------------------------------------------------------------

// The bytes in reverse order: a little-endian field becomes its big-endian
// key form and back.
void CHT_Swap16(void* value) { RT_StoreBE16(value, RT_LoadLE16(value)); }
void CHT_Swap32(void* value) { RT_StoreBE32(value, RT_LoadLE32(value)); }

void CHT_DecimalToKey(u8* x) {
  if (x[0] < 0x80) {
    x[0] |= 0x80;
    if (x[0] == 0x80) {
      std::memset(x + 1, 0, 11);
      return;
    }
    for (int i = 1, j = 9; i < j; i++, j--) std::swap(x[i], x[j]);
  } else {
    for (int i = 0; i <= 9; i++) x[i] = static_cast<u8>(~x[i]);
    for (int i = 1, j = 9; i < j; i++, j--) std::swap(x[i], x[j]);
  }
}

void CHT_DecimalFromKey(u8* x) {
  if (x[0] & 0x80) {
    x[0] &= 0x7F;
  } else {
    for (int i = 0; i <= 9; i++) x[i] = static_cast<u8>(~x[i]);
  }
  for (int i = 1, j = 9; i < j; i++, j--) std::swap(x[i], x[j]);
}

namespace {

// The text area [p, p + size) with its length in the last byte.
u32 keyTextLength(const u8* p, u32 size) {
  if (size < 1) ERR_Raise(CHT_ERR_TEXT_NO_ROOM);
  u32 len = static_cast<u32>(strnlen(reinterpret_cast<const char*>(p), size));
  if (len > size - 1 || len > 255) ERR_Raise(CHT_ERR_TEXT_NO_ROOM);
  return len;
}

void textToKeyArea(u8* p, u32 size, u32 len) {
  const u8* w = CHT_Tables.map[CHT_WEIGHTS];
  for (u32 i = 0; i < len; i++) p[i] = w[p[i]];
  std::memset(p + len, 0, size - 1 - len);
  p[size - 1] = static_cast<u8>(len);
}

u32 keyAreaLength(const u8* p, u32 size) {
  if (size < 1 || p[size - 1] > size - 1) ERR_Raise(CHT_ERR_TEXT_NO_ROOM);
  return p[size - 1];
}

void keyAreaToText(u8* p, u32 size, u32 len) {
  const u8* o = CHT_Tables.map[CHT_ORDER];
  for (u32 i = 0; i < len; i++) p[i] = o[p[i]];
  std::memset(p + len, 0, size - len);
}

// Bytes of a fixed-size key form; 0 for the text kinds and VarBytes, -1 for a
// type without key form.
int keyFixedSize(TypeCode type) {
  switch (type) {
    case TYP_INTEGER:
    case TYP_OPTION:
    case TYP_TEXTID:
    case TYP_ERRORCODE:
    case TYP_BOOLEAN:
    case TYP_DATE:
    case TYP_TIME:
    case TYP_VALUEREF:
      return 4;
    case TYP_INT16:
    case TYP_TYPECODE:
      return 2;
    case TYP_DECIMAL:
      return 12;
    case TYP_TEXT:
    case TYP_DATE_FORMULA:
    case TYP_CODE:
    case TYP_VARBYTES:
      return 0;
    default:
      return -1;
  }
}

void checkField(TypeCode type, u8* p, i32 size, u32 direction) {
  int fixed = keyFixedSize(type);
  if (fixed < 0) ERR_RaiseArgs(CHT_ERR_NO_KEY_FORM, {ArgInt(1, type)});
  if (size < fixed || size < 0)
    ERR_RaiseArgs(CHT_ERR_FIELD_SIZE, {ArgInt(1, type), ArgInt(2, size)});
  u32 s = static_cast<u32>(size);
  switch (type) {
    case TYP_TEXT:
    case TYP_DATE_FORMULA:
      direction ? keyTextLength(p, s) : keyAreaLength(p, s);
      break;
    case TYP_CODE:
      if (s < 2) ERR_Raise(CHT_ERR_TEXT_NO_ROOM);
      direction ? keyTextLength(p + 1, s - 1) : keyAreaLength(p + 1, s - 1);
      break;
    default:
      break;
  }
}

void convertField(TypeCode type, u8* p, u32 size, u32 direction) {
  switch (type) {
    case TYP_TEXT:
    case TYP_DATE_FORMULA:
      if (direction) {
        textToKeyArea(p, size, keyTextLength(p, size));
      } else {
        keyAreaToText(p, size, keyAreaLength(p, size));
      }
      break;
    case TYP_CODE:
      if (direction) {
        textToKeyArea(p + 1, size - 1, keyTextLength(p + 1, size - 1));
      } else {
        keyAreaToText(p + 1, size - 1, keyAreaLength(p + 1, size - 1));
      }
      break;
    case TYP_INTEGER:
    case TYP_OPTION:
    case TYP_TEXTID:
    case TYP_ERRORCODE:
      // Stored little-endian: the top bit is in byte 3 before the swap, byte 0 after.
      if (direction) p[3] ^= 0x80;
      CHT_Swap32(p);
      if (!direction) p[3] ^= 0x80;
      break;
    case TYP_INT16:
      if (direction) p[1] ^= 0x80;
      CHT_Swap16(p);
      if (!direction) p[1] ^= 0x80;
      break;
    case TYP_BOOLEAN:
    case TYP_DATE:
    case TYP_TIME:
    case TYP_VALUEREF:
      CHT_Swap32(p);
      break;
    case TYP_TYPECODE:
      CHT_Swap16(p);
      break;
    case TYP_DECIMAL:
      direction ? CHT_DecimalToKey(p) : CHT_DecimalFromKey(p);
      break;
    default:  // TYP_VARBYTES
      break;
  }
}

}  // namespace

void CHT_KeyTransform(void* record, const void* fields, u32 count, u32 direction, u32 stride) {
  u8* rec = static_cast<u8*>(record);
  const u8* list = static_cast<const u8*>(fields);
  const u32 step = stride + 4;
  for (u32 pass = 0; pass < 2; pass++) {
    for (u32 i = 0; i < count; i++) {
      const u8* e = list + static_cast<std::size_t>(i) * step;
      TypeCode type = RT_LoadLE16(e);
      i32 start = i == 0 ? 0 : RT_LoadLEI16(e + 2);
      i32 end = RT_LoadLEI16(e + step + 2);
      if (start < 0) ERR_RaiseArgs(CHT_ERR_FIELD_SIZE, {ArgInt(1, type), ArgInt(2, start)});
      if (pass == 0) {
        checkField(type, rec + start, end - start, direction);
      } else {
        convertField(type, rec + start, static_cast<u32>(end - start), direction);
      }
    }
  }
}

void CHT_TextToKey(u8* out, const char* text, u32 fieldSize) {
  u32 len = static_cast<u32>(strnlen(text, fieldSize + 1u));
  if (len > fieldSize || len > 255) ERR_Raise(CHT_ERR_TEXT_NO_ROOM);
  std::memcpy(out, text, len);
  textToKeyArea(out, fieldSize + 1, len);
}

void CHT_KeyToText(char* out, const u8* key, u32 fieldSize) {
  u32 len = keyAreaLength(key, fieldSize + 1);
  std::memmove(out, key, len);
  keyAreaToText(reinterpret_cast<u8*>(out), fieldSize + 1, len);
}

void CHT_CodeToKey(u8* out, const u8* code, u32 fieldSize) {
  u8 prefix = code[0];
  CHT_TextToKey(out + 1, reinterpret_cast<const char*>(code + 1), fieldSize);
  out[0] = prefix;
}

void CHT_KeyToCode(u8* out, const u8* key, u32 fieldSize) {
  u8 prefix = key[0];
  CHT_KeyToText(reinterpret_cast<char*>(out + 1), key + 1, fieldSize);
  out[0] = prefix;
}

// ---- type class 43: character-table sets and their written forms ---------------------

namespace {

constexpr u32 SET_CLASS = 0x2B;
constexpr u32 kPieceSize = 200;  // characters of one built-in language text

bool isSpecial(char c) { return c && std::strchr(", \"{};", c); }
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }

TypeCode entryBase(TypeCode type) {
  switch (type) {
    case CHT_ENTRY_CASEPAIRS:
      return TYP_CASEPAIRS;
    case CHT_ENTRY_ORDER:
      return TYP_CHARORDER;
    case CHT_ENTRY_GRAPHIC:
    case CHT_ENTRY_CONTROL:
      return TYP_CHARLIST;
    default:
      return type;
  }
}

bool knownSubtype(TypeCode type) {
  return (type >= TYP_CHARTABLES && type <= TYP_CHARORDER) ||
         (type >= CHT_ENTRY_CASEPAIRS && type <= CHT_ENTRY_CONTROL);
}

// Bytes of a pair list up to and including its end pair, never more than its
// largest size.
u32 pairsSize(const u8* v) {
  u32 i = 0;
  while (i + 1 < CHT_PAIRS_MAXSIZE && !(v[i] == 0 && v[i + 1] == 0)) i += 2;
  return i + 2 <= CHT_PAIRS_MAXSIZE ? i + 2 : CHT_PAIRS_MAXSIZE;
}

i32 valueSize(TypeCode root, const void* value) {
  if (!value) return -1;
  const u8* v = static_cast<const u8*>(value);
  switch (root) {
    case TYP_CHARTABLES:
      return static_cast<i32>(TAG_Size(value));
    case TYP_CHARLIST:
      return v[0] + 1;
    case TYP_CASEPAIRS:
      return static_cast<i32>(pairsSize(v));
    case TYP_CHARORDER:
      return CHT_ORDER_SIZE;
    default:
      return 0;
  }
}

// ---- writing ----

// One token: each character readable (control characters and a "<" before a
// digit in angle brackets), wrapped in double quotes with its inner quotes
// doubled when it starts with a blank or a quote, ends with a blank or holds
// a special character.
std::string writeToken(const u8* chars, std::size_t n) {
  std::string t;
  for (std::size_t i = 0; i < n; i++) {
    u8 c = chars[i];
    bool escape = (CHT_Class(c) & CHT_CLASS_CONTROL) || c == 0 ||
                  (c == '<' && i + 1 < n && isDigitChar(static_cast<char>(chars[i + 1])));
    if (escape) {
      t += '<';
      t += std::to_string(unsigned(c));
      t += '>';
    } else {
      t += static_cast<char>(c);
    }
  }
  bool quote = !t.empty() && (t.front() == ' ' || t.front() == '"' || t.back() == ' ');
  for (char c : t) quote = quote || isSpecial(c);
  if (!quote) return t;
  std::string q = "\"";
  for (char c : t) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + '"';
}

std::string entryName(TypeCode type) {
  char name[64];
  u32 n = CHT_TextLookup(name, sizeof name, (SET_CLASS << 16) | TYP_Subtype(type));
  return std::string(name, n < sizeof name ? n : sizeof name - 1);
}

std::string writtenForm(TypeCode root, const u8* v) {
  std::string s;
  switch (root) {
    case TYP_CHARLIST:
      return writeToken(v + 1, v[0]);
    case TYP_CASEPAIRS: {
      u32 end = pairsSize(v) - 2;
      for (u32 i = 0; i < end; i += 2) {
        if (i) s += ',';
        s += writeToken(v + i, 2);
      }
      return s;
    }
    case TYP_CHARORDER: {
      const u8* groups = v + 256;
      u32 start = 0;
      for (u32 i = 0; i < 256; i++) {
        if (groups[v[i]] != v[i] && i != 255) continue;
        if (start) s += ',';
        s += writeToken(v + start, i + 1 - start);
        start = i + 1;
      }
      return s;
    }
    case TYP_CHARTABLES: {
      for (u32 o = 0; o + 4 <= CHT_SET_MAXSIZE;) {
        u16 id = RT_LoadLE16(v + o);
        if (id == 0 || id == TAG_LINK) break;
        u16 sf = RT_LoadLE16(v + o + 2);
        if (knownSubtype(id) && id >= CHT_ENTRY_CASEPAIRS) {
          s += entryName(id) + "{" + writtenForm(entryBase(id), v + o + 4) + "}";
        }
        o += 4 + (sf & ~3u);
      }
      return s;
    }
    default:
      return s;
  }
}

// ---- reading ----

struct Reader {
  const char* text;
  u32 n;
  u32 pos;
};

void skipBlanks(Reader& r) {
  while (r.pos < r.n && r.text[r.pos] == ' ') r.pos++;
}
bool atEntryEnd(const Reader& r) { return r.pos >= r.n || r.text[r.pos] == '}'; }

// Reads one token (see writeToken) and the blanks after it.
ErrorCode readToken(Reader& r, std::string& chars) {
  std::string raw;
  if (r.pos < r.n && r.text[r.pos] == '"') {
    r.pos++;
    for (;;) {
      if (r.pos >= r.n) return TYP_ERR_EVAL_INVALID;
      char c = r.text[r.pos++];
      if (c == '"') {
        if (r.pos < r.n && r.text[r.pos] == '"') {
          r.pos++;
        } else {
          break;
        }
      }
      raw += c;
    }
  } else {
    while (r.pos < r.n && !isSpecial(r.text[r.pos])) raw += r.text[r.pos++];
  }
  for (std::size_t i = 0; i < raw.size(); i++) {
    if (raw[i] == '<' && i + 1 < raw.size() && isDigitChar(raw[i + 1])) {
      std::size_t j = i + 1;
      u32 v = 0;
      while (j < raw.size() && j < i + 4 && isDigitChar(raw[j])) v = v * 10 + u32(raw[j++] - '0');
      if (j >= raw.size() || raw[j] != '>') return TYP_ERR_EVAL_INVALID;
      if (v > 255) return TYP_ERR_EVAL_RANGE;
      chars += static_cast<char>(v);
      i = j;
    } else {
      chars += raw[i];
    }
  }
  skipBlanks(r);
  return 0;
}

ErrorCode readList(Reader& r, std::vector<u8>& out) {
  bool seen[256] = {};
  std::vector<u8> chars;
  skipBlanks(r);
  while (!atEntryEnd(r)) {
    if (r.text[r.pos] != '"' && isSpecial(r.text[r.pos])) return TYP_ERR_EVAL_INVALID;
    std::string t;
    if (ErrorCode rc = readToken(r, t)) return rc;
    for (char ch : t) {
      u8 c = static_cast<u8>(ch);
      if (seen[c]) return CHT_ERR_CHAR_TWICE;
      seen[c] = true;
      chars.push_back(c);
    }
  }
  if (chars.size() > 255) return TYP_ERR_EVAL_RANGE;
  out.push_back(static_cast<u8>(chars.size()));
  out.insert(out.end(), chars.begin(), chars.end());
  return 0;
}

ErrorCode readPairs(Reader& r, std::vector<u8>& out) {
  bool seen[256] = {};
  skipBlanks(r);
  while (!atEntryEnd(r)) {
    std::string t;
    if (ErrorCode rc = readToken(r, t)) return rc;
    if (t.size() != 2 || t[0] == 0 || t[1] == 0) return TYP_ERR_EVAL_INVALID;
    for (char ch : t) {
      u8 c = static_cast<u8>(ch);
      if (seen[c]) return CHT_ERR_CHAR_TWICE;
      seen[c] = true;
      out.push_back(c);
    }
    if (atEntryEnd(r)) break;
    if (r.text[r.pos] != ',') return TYP_ERR_EVAL_INVALID;
    r.pos++;
    skipBlanks(r);
  }
  out.push_back(0);
  out.push_back(0);
  return 0;
}

ErrorCode readOrder(Reader& r, std::vector<u8>& out) {
  bool seen[256] = {};
  out.assign(CHT_ORDER_SIZE, 0);
  u32 w = 0;
  skipBlanks(r);
  for (;;) {
    std::string t;
    if (ErrorCode rc = readToken(r, t)) return rc;
    for (char ch : t) {
      u8 c = static_cast<u8>(ch);
      if (seen[c]) return CHT_ERR_CHAR_TWICE;
      seen[c] = true;
      out[w++] = c;
      out[256 + c] = static_cast<u8>(t.back());
    }
    if (atEntryEnd(r)) break;
    if (r.text[r.pos] != ',') return TYP_ERR_EVAL_INVALID;
    r.pos++;
    skipBlanks(r);
  }
  return w < 256 ? CHT_ERR_CHAR_MISSING : 0;
}

ErrorCode readEntry(Reader& r, TypeCode root, std::vector<u8>& out);

ErrorCode readSet(Reader& r, std::vector<u8>& out) {
  out.assign(CHT_SET_MAXSIZE, 0);
  skipBlanks(r);
  while (r.pos < r.n) {
    u32 start = r.pos;
    while (r.pos < r.n && r.text[r.pos] != '{' && r.text[r.pos] != '}') r.pos++;
    if (r.pos >= r.n || r.text[r.pos] != '{') return TYP_ERR_EVAL_INVALID;
    u32 end = r.pos;
    while (end > start && r.text[end - 1] == ' ') end--;
    TypeCode entry = 0;
    for (TypeCode t = CHT_ENTRY_CASEPAIRS; t <= CHT_ENTRY_CONTROL; t++) {
      std::string name = entryName(t);
      if (!name.empty() &&
          CHT_CompareCounted(name.data(), r.text + start, name.size(), end - start, CHT_UPPER) == 0)
        entry = t;
    }
    if (!entry) {
      r.pos = start;
      return TYP_ERR_EVAL_INVALID;
    }
    r.pos++;
    std::vector<u8> data;
    if (ErrorCode rc = readEntry(r, entryBase(entry), data)) return rc;
    skipBlanks(r);
    if (r.pos >= r.n || r.text[r.pos] != '}') return TYP_ERR_EVAL_INVALID;
    r.pos++;
    skipBlanks(r);
    TAG_Set(out.data(), CHT_SET_MAXSIZE, entry, data.data(), static_cast<u32>(data.size()));
  }
  out.resize(TAG_Size(out.data()));
  return 0;
}

ErrorCode readEntry(Reader& r, TypeCode root, std::vector<u8>& out) {
  switch (root) {
    case TYP_CHARLIST:
      return readList(r, out);
    case TYP_CASEPAIRS:
      return readPairs(r, out);
    case TYP_CHARORDER:
      return readOrder(r, out);
    case TYP_CHARTABLES:
      return readSet(r, out);
    default:
      return TYP_ERR_EVAL_INVALID;
  }
}

// ---- methods ----

i32 classSize(TypeCode type, const void* value) { return valueSize(entryBase(type), value); }

void className(char* buffer, u32 size, TypeCode type) {
  if (!knownSubtype(type)) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  CHT_TextLookup(buffer, size, (SET_CLASS << 16) | TYP_Subtype(type));
}

TypeCode classBase(TypeCode type) {
  if (!knownSubtype(type)) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  return entryBase(type);
}

void classWalk(void* value, TypeCode type, u32 phase) {
  if (type != TYP_CHARTABLES || !value) return;
  for (u8* e = static_cast<u8*>(value); e && TAG_Id(e) != 0; e = TAG_Next(e)) {
    if (TAG_Id(e) != TAG_LINK) TYP_Walk(TAG_EntryData(e), TAG_Id(e), phase);
  }
}

i32 classMaxSize(TypeCode type) {
  switch (type) {
    case TYP_CHARTABLES:
      return CHT_SET_MAXSIZE;
    case TYP_CHARLIST:
      return CHT_LIST_MAXSIZE;
    case TYP_CASEPAIRS:
      return CHT_PAIRS_MAXSIZE;
    case TYP_CHARORDER:
      return CHT_ORDER_SIZE;
    default:
      return -1;
  }
}

ErrorCode classEvaluate(void* out, u32 outSize, TypeCode rootType, TypeCode declaredType,
                        const char* text, u32 length, u32* position, const CatchList* catches,
                        const TypParam*) {
  Reader r{text, length, 0};
  std::vector<u8> value;
  ErrorCode rc = readEntry(r, rootType, value);
  if (!rc && r.pos < r.n) rc = TYP_ERR_EVAL_INVALID;
  if (!rc && value.size() > outSize) rc = TYP_ERR_EVAL_TEXT_LONG;
  if (position) *position = r.pos;
  if (rc) {
    if (catches && ERR_IsCaught(catches, rc)) return rc;
    std::string t(text, length);
    ERR_RaiseArgs(rc, {ErrArg{5, TYP_TYPECODE, declaredType, nullptr, {}}, ArgInt(3, outSize),
                       ArgText(10, t.c_str()), ArgInt(11, r.pos)});
  }
  std::memcpy(out, value.data(), value.size());
  return 0;
}

u32 classFormat(char* out, u32 outSize, const void* value, TypeCode rootType, TypeCode, const u8*,
                const TypParam*) {
  std::string s = writtenForm(rootType, static_cast<const u8*>(value));
  if (s.size() + 1 > outSize || s.size() > 0xFFFF) ERR_Raise(CHT_ERR_FORMAT_FULL);
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  return static_cast<u32>(s.size()) | (2u << 16);  // aligned left
}

const TypeDispatcher kClass = {classSize, className,     classBase,  classWalk,
                               nullptr,   nullptr,       nullptr,    classMaxSize,
                               nullptr,   classEvaluate, classFormat};

const u8* builtinEntry(TypeCode entry) {
  const u8* e = TAG_Find(CHT_BuiltinSet(), entry);
  return e ? TAG_EntryData(e) : nullptr;
}

}  // namespace

const TypeDispatcher* CHT_ClassDispatcher() { return &kClass; }

u32 CHT_BuiltinText(char* buffer, u32 size, u32 textId) {
  if (!buffer || size == 0) return 0;
  static const struct {
    u32 id;
    const char* text;
  } kNames[] = {{0x2B0000, "CharacterTables"},   {0x2B0001, "CharacterList"},
                {0x2B0002, "CasePairList"},      {0x2B0003, "SortOrderList"},
                {0x2B000B, "CasePairs"},         {0x2B000C, "SortOrder"},
                {0x2B000D, "GraphicCharacters"}, {0x2B000E, "ControlCharacters"}};
  std::string text;
  bool known = false;
  for (const auto& n : kNames) {
    if (n.id == textId) {
      text = n.text;
      known = true;
    }
  }
  static const struct {
    u32 id;
    TypeCode entry;
  } kTexts[] = {{CHT_TEXT_CASEPAIRS, CHT_ENTRY_CASEPAIRS},
                {CHT_TEXT_ORDER, CHT_ENTRY_ORDER},
                {CHT_TEXT_GRAPHIC, CHT_ENTRY_GRAPHIC},
                {CHT_TEXT_CONTROL, CHT_ENTRY_CONTROL}};
  for (const auto& t : kTexts) {
    if (textId < t.id || textId >= t.id + 10) continue;
    known = true;
    std::string form = writtenForm(entryBase(t.entry), builtinEntry(t.entry));
    // Pieces of at most kPieceSize characters, each but the last ending with
    // the continuation backslash; a piece never ends with a backslash of
    // its own.
    std::size_t start = 0;
    for (u32 k = 0; start < form.size(); k++) {
      std::size_t len = form.size() - start;
      bool more = len > kPieceSize;
      if (more) {
        len = kPieceSize;
        while (len > 1 && form[start + len - 1] == '\\') len--;
      }
      if (k == textId - t.id) {
        text = form.substr(start, len) + (more ? "\\" : "");
        break;
      }
      start += len;
    }
  }
  if (!known) return TYP_TextLookup(buffer, size, textId);
  std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return static_cast<u32>(n);
}

TypTextFn CHT_TextLookup = CHT_BuiltinText;

void* CHT_LoadLanguageTables() {
  static const struct {
    u32 id;
    TypeCode entry;
  } kTexts[] = {{CHT_TEXT_CASEPAIRS, CHT_ENTRY_CASEPAIRS},
                {CHT_TEXT_ORDER, CHT_ENTRY_ORDER},
                {CHT_TEXT_GRAPHIC, CHT_ENTRY_GRAPHIC},
                {CHT_TEXT_CONTROL, CHT_ENTRY_CONTROL}};
  void* set = MEM_AllocZero(CHT_SET_MAXSIZE);
  for (const auto& t : kTexts) {
    std::string joined;
    u32 id = t.id;
    for (u32 piece = 0; piece < CHT_LANGUAGE_TEXT_MAX; piece++) {
      char buffer[CHT_LANGUAGE_TEXT_MAX + 1];
      u32 n = CHT_TextLookup(buffer, sizeof buffer, id++);
      joined.append(buffer, n < sizeof buffer ? n : sizeof buffer - 1);
      if (joined.size() > CHT_LANGUAGE_TEXT_MAX) joined.resize(CHT_LANGUAGE_TEXT_MAX);
      if (joined.empty() || joined.back() != '\\') break;
      joined.pop_back();
    }
    if (joined.empty()) continue;
    u8 value[CHT_ORDER_SIZE];
    TypeCode base = entryBase(t.entry);
    classEvaluate(value, sizeof value, base, t.entry, joined.data(),
                  static_cast<u32>(joined.size()), nullptr, nullptr, nullptr);
    TAG_Set(set, CHT_SET_MAXSIZE, t.entry, value, static_cast<u32>(valueSize(base, value)));
  }
  return set;
}

void CHT_Init() { TYP_CollateText = CHT_CollateText; }

}  // namespace rt
