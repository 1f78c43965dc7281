// taglist.cpp: compact lists of tagged values (see taglist.h).
//
// Entries are read and written little-endian at any address (rt/byteorder.h).
// A walk steps by the size field taken as unsigned, so even a damaged field
// moves forward, never back.
#include "rt/taglist.h"

#include <cstring>
#include <vector>

#include "rt/byteorder.h"
#include "rt/cpp_bridge.h"
#include "rt/rt_services.h"

namespace rt {

namespace {

inline u8* bytes(const void* p) { return const_cast<u8*>(static_cast<const u8*>(p)); }
inline u32 sizeField(const u8* e) { return RT_LoadLE16(e + 2); }
// Clearing the two pad bits leaves the byte distance to the next header: five data bytes are
// stored as size field 11, which gives 8 here.
inline u32 storedLen(const u8* e) { return sizeField(e) & ~3u; }
// Does not test for the terminator, so callers check the id first; stepping from a terminator
// would leave the list.
inline u8* nextEntry(const u8* e) { return bytes(e) + TAG_HEADER_SIZE + storedLen(e); }

// The continuation list a link entry names (null when its data is too short).
u8* linkTarget(const u8* e) {
  if (storedLen(e) < TAG_LINK_DATA) return nullptr;
  void* p;
  std::memcpy(&p, e + TAG_HEADER_SIZE, sizeof p);
  return static_cast<u8*>(p);
}

// Ascending ids let the first scan stop at the first id not below the wanted one. On a miss, the
// second scan goes on from there to the link or the terminator. Id 0 is refused because it would
// match the terminator. Asking for TAG_LINK returns the link entry itself instead of following it.
u8* findLinked(const void* list, u16 id, u32 maxLinks) {
  if (id == 0) return nullptr;
  const u8* cur = static_cast<const u8*>(list);
  for (u32 links = 0; cur;) {
    const u8* e = cur;
    while (RT_LoadLE16(e) != 0 && RT_LoadLE16(e) < id) e = nextEntry(e);
    if (RT_LoadLE16(e) == id) return bytes(e);
    while (RT_LoadLE16(e) != 0 && RT_LoadLE16(e) != TAG_LINK) e = nextEntry(e);
    if (RT_LoadLE16(e) != TAG_LINK || links >= maxLinks) return nullptr;
    cur = linkTarget(e);
    links++;
  }
  return nullptr;
}

}  // namespace

u16 TAG_Id(const void* entry) { return RT_LoadLE16(entry); }

u32 TAG_DataLen(const void* entry) {
  const u8* e = static_cast<const u8*>(entry);
  u32 stored = storedLen(e), pad = sizeField(e) & 3;
  // A size field of 3 has a pad count but no stored bytes; the test answers 0 where the unsigned
  // subtraction would wrap.
  return pad > stored ? 0 : stored - pad;
}

u32 TAG_Size(const void* list) {
  if (!list) return 0;
  const u8* l = static_cast<const u8*>(list);
  const u8* e = l;
  while (RT_LoadLE16(e) != 0) e = nextEntry(e);
  return static_cast<u32>(e - l) + TAG_HEADER_SIZE;
}

u8* TAG_Position(const void* list, u16 id) {
  if (!list) return nullptr;
  const u8* e = static_cast<const u8*>(list);
  while (RT_LoadLE16(e) != 0 && RT_LoadLE16(e) < id) e = nextEntry(e);
  return bytes(e);
}

u8* TAG_Find(const void* list, u16 id) { return findLinked(list, id, ~0u); }

// Null covers both a missing and an empty entry; TAG_Find tells them apart.
u8* TAG_DataDepth(const void* list, u16 id, u32 maxLinks) {
  u8* e = findLinked(list, id, maxLinks);
  return e && TAG_DataLen(e) ? e + TAG_HEADER_SIZE : nullptr;
}

u8* TAG_Data(const void* list, u16 id) { return TAG_DataDepth(list, id, ~0u); }

u32 TAG_CopyData(void* buffer, u32 capacity, const void* entry) {
  u32 n = TAG_DataLen(entry);
  if (capacity < n) ERR_Raise(TAG_ERR_BUFFER);
  if (n) std::memcpy(buffer, TAG_EntryData(entry), n);
  return n;
}

u32 TAG_Get(void* buffer, u32 capacity, const void* list, u16 id) {
  u8* e = TAG_Find(list, id);
  if (!e) return 0;
  TAG_CopyData(buffer, capacity, e);
  return 1;
}

u8* TAG_Set(void* list, u32 capacity, u16 id, const void* data, u32 n) {
  if (n > TAG_MAXDATA) ERR_Raise(TAG_ERR_FULL);
  u32 m = RT_Round4(n);
  u8* l = static_cast<u8*>(list);
  u8* pos = TAG_Position(l, id);
  u32 size = TAG_Size(l);
  u32 at = static_cast<u32>(pos - l);
  u32 replaced = (id != 0 && RT_LoadLE16(pos) == id) ? TAG_HEADER_SIZE + storedLen(pos) : 0;
  // The replaced entry's bytes count as free: capacity 32, size 28 and a 12-byte entry give room
  // 16, enough for 12 data bytes plus the header. Signed 64-bit arithmetic keeps a capacity below
  // the current size negative instead of wrapping.
  i64 room = static_cast<i64>(capacity) - size + replaced;
  if (room < static_cast<i64>(m) + TAG_HEADER_SIZE) ERR_Raise(TAG_ERR_FULL);
  u32 tail = at + replaced;
  // Shifts everything behind the new entry, terminator included, up or down. This must precede the
  // header writes, because on an insertion the entry now at pos is part of what moves. With at 8,
  // size 20 and 5 new bytes, 12 bytes move from offset 8 to 20.
  std::memmove(pos + TAG_HEADER_SIZE + m, l + tail, size - tail);
  RT_StoreLE16(pos, id);
  RT_StoreLE16(pos + 2, m | (m - n));
  u8* d = pos + TAG_HEADER_SIZE;
  // There are at most three pad bytes, so zeroing the last word covers them; the data copied
  // afterwards overwrites the rest of it.
  if (m) std::memset(d + m - 4, 0, 4);
  if (data) {
    if (n) std::memmove(d, data, n);
  } else {
    std::memset(d, 0, m);
  }
  return d;
}

u32 TAG_Remove(void* list, u16 id) {
  if (!list || id == 0) return 0;
  u8* l = static_cast<u8*>(list);
  u8* pos = TAG_Position(l, id);
  if (RT_LoadLE16(pos) != id) return 0;
  u32 r = TAG_HEADER_SIZE + storedLen(pos);
  u32 size = TAG_Size(l);
  u32 at = static_cast<u32>(pos - l);
  // The count includes the terminator, so the list stays closed: size 28, at 4 and r 12 move 12
  // bytes.
  std::memmove(pos, pos + r, size - at - r);
  return r;
}

u8* TAG_Next(const void* entry) {
  const u8* e = static_cast<const u8*>(entry);
  if (RT_LoadLE16(e) == 0) return nullptr;
  u8* n = nextEntry(e);
  return RT_LoadLE16(n) == 0 ? nullptr : n;
}

u8* TAG_NextLinked(const void* entry) {
  const u8* e = static_cast<const u8*>(entry);
  if (RT_LoadLE16(e) == 0) return nullptr;
  u8* n = RT_LoadLE16(e) == TAG_LINK ? linkTarget(e) : nextEntry(e);
  while (n && RT_LoadLE16(n) == TAG_LINK) n = linkTarget(n);
  return n && RT_LoadLE16(n) != 0 ? n : nullptr;
}

void TAG_Merge(void* list, u32 capacity, const void* source) {
  if (!source) return;
  for (const u8* e = static_cast<const u8*>(source); RT_LoadLE16(e) != 0; e = nextEntry(e))
    TAG_Set(list, capacity, RT_LoadLE16(e), e + TAG_HEADER_SIZE, TAG_DataLen(e));
}

// ---- typed value lists --------------------------------------------------

namespace {

// Nested lists share one Walk by reference, so a conversion requested at the end of an inner list
// still applies to the next value of the outer one.
struct Walk {
  void* list;
  u32 capacity;
  TagWalkFn fn;
  TypeCode pending;  // the type a conversion waits for, 0 when none
};

void walkValue(Walk& w, TypeCode type, const void* value) {
  if ((type >> 8) == TAG_RAW_CLASS) {
    w.pending = 0;
    return;
  }
  if (w.pending) {
    // Converting formats the value as text and evaluates the text into the
    // pending type, both through the type registry (the tagConvert service).
    TypeCode to = w.pending;
    w.pending = 0;
    // The converted value lives only during the callback, so fn must copy what it keeps, as
    // TAG_Set does.
    alignas(16) u8 converted[1024];
    u32 n = RT_Services().tagConvert(type, value, to, converted, sizeof converted);
    w.fn(w.list, w.capacity, converted, n, to);
    return;
  }
  // Asked first without a value; a negative answer means the length depends on the value, which
  // must then be present. Otherwise a null value is passed on, and setOne stores it as zeros.
  i32 size = CPP_ValueSize(type, nullptr);
  if (size < 0) {
    if (!value) ERR_Raise(CPP_ERR_NO_VALUE);
    size = CPP_ValueSize(type, value);
  }
  w.fn(w.list, w.capacity, value, static_cast<u32>(size), type);
}

void walkList(Walk& w, const TagValue* v) {
  for (; v && v->type != 0; v++) {
    u32 t = v->type & 0xFFFF;
    if (t == TAG_ARG_LIST) {
      if (!v->ptr) continue;
      // These entries go straight to fn, so they neither use up nor cancel a pending conversion.
      for (const u8* e = static_cast<const u8*>(v->ptr); RT_LoadLE16(e) != 0; e = nextEntry(e)) {
        u32 n = TAG_DataLen(e);
        w.fn(w.list, w.capacity, n ? e + TAG_HEADER_SIZE : nullptr, n, RT_LoadLE16(e));
      }
    } else if (t == TAG_ARG_CONVERT) {
      w.pending = static_cast<TypeCode>(v->code);
    } else if (t == TYP_PARAMLIST) {
      walkList(w, static_cast<const TagValue*>(v->ptr));
    } else if (t == TAG_ARG_TYPEDPTR) {
      walkValue(w, static_cast<TypeCode>(v->code), v->ptr);
    } else {
      walkValue(w, static_cast<TypeCode>(t), v->ptr);
    }
  }
}

// The type serves as the id, so a second value of the same type replaces the first.
void setOne(void* list, u32 capacity, const void* value, u32 length, TypeCode type) {
  TAG_Set(list, capacity, type, value, length);
}

void countOne(void* sum, u32, const void*, u32 length, TypeCode) {
  *static_cast<u32*>(sum) += TAG_HEADER_SIZE + RT_Round4(length);
}

}  // namespace

void TAG_WalkValues(void* list, u32 capacity, const TagValue* values, TagWalkFn fn) {
  Walk w{list, capacity, fn, 0};
  walkList(w, values);
}

void TAG_SetList(void* list, u32 capacity, const TagValue* values) {
  TAG_WalkValues(list, capacity, values, setOne);
}

void TAG_SetValues(void* list, u32 capacity, std::initializer_list<TagValue> values) {
  std::vector<TagValue> v(values);
  v.push_back(TagValue{0, 0, nullptr});
  TAG_SetList(list, capacity, v.data());
}

// The walk's list argument is the running sum here. Values of 4 and 5 bytes give 8 + 12 = 20, so a
// fresh list needs 24 with its terminator.
u32 TAG_ListSize(const TagValue* values) {
  u32 sum = 0;
  TAG_WalkValues(&sum, 0, values, countOne);
  return sum;
}

}  // namespace rt
