// rec_transfer.cpp: field transfer by mapping lists (see rec_transfer.h).
//
// Values handed to the filter compiler or to a record are first copied into
// a local buffer with a terminator, so that a Text or Code value read from a
// record is never read past its field, and a value copied within one record
// never overlaps itself.
#include "db/rec_transfer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/field.h"
#include "db/flt.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "rt/byteorder.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

// Offsets inside an item's data (after the u32 kind).
constexpr u32 kItemTarget = 4;
constexpr u32 kValueType = 8;     // kind 0: u16 type
constexpr u32 kValueLength = 10;  // kind 0: i16 length
constexpr u32 kValueBytes = 12;   // kind 0: the value
constexpr u32 kFilterEntry = 8;   // kind 1: the compiled filter entry
constexpr u32 kItemSource = 8;    // kind 2: u32 source field
constexpr u32 kItemOptions = 12;  // kind 2: u32 options
constexpr u32 kFieldItemSize = 16;

// A value with room for the largest Code (250 characters, prefix and
// terminator) and a terminator after any value.
struct LocalValue {
  u8 bytes[DB_VALUE_WORK + 8] = {};
  u32 size = 0;
  // Copies `size` bytes of `value`; a Text or Code value is cut at its first
  // 0 within them and always ends with one, which `size` counts.
  void set(TypeCode type, const void* value, u32 n) {
    const u32 kind = TYP_TextKind(type);
    n = std::min<u32>(n, sizeof bytes - 1);
    if (kind) {
      const u32 lead = kind == 2 ? std::min<u32>(n, 1) : 0;
      const u8* v = static_cast<const u8*>(value);
      const u32 chars = static_cast<u32>(
          strnlen(reinterpret_cast<const char*>(v + lead), std::min<u32>(n - lead, DB_VALUE_WORK)));
      std::memcpy(bytes, v, lead + chars);
      bytes[lead + chars] = 0;
      size = lead + chars + 1;
      return;
    }
    std::memcpy(bytes, value, n);
    bytes[n] = 0;
    size = n;
  }
};

struct Transfer {
  Rec* target;
  Rec* source;
  RecBuf* targetRecord;
  RecBuf* sourceRecord;
  u32 flags;
};

[[noreturn]] void damaged(const Rec* rec) {
  DB_Raise(DB_ERR_TRANSFER_DAMAGED, {DB_ArgRec(DB_ARG_TABLE, rec)});
}

[[noreturn]] void raiseField(ErrorCode code, const Rec* rec, const FieldDesc* f) {
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldDesc(DB_ARG_FIELD, f)});
}

[[noreturn]] void raisePair(ErrorCode code, const Transfer& x, const FieldDesc* t,
                            const FieldDesc* s) {
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, x.target), DB_ArgFieldDesc(DB_ARG_FIELD, t),
                  DB_ArgRec(DB_ARG_REC2, x.source), DB_ArgFieldDesc(DB_ARG_FIELD2, s)});
}

// %1 the Rec, %2 a reference to its field.
[[noreturn]] void raiseFieldRef(ErrorCode code, const Rec* rec, u32 number) {
  DbFieldRef ref;
  DB_FieldRefRec(&ref, rec, number, 0);
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
}

// The field by number; a number the table lacks raises DB_ERR_NO_FIELD.
const FieldDesc* fieldOf(const Rec* rec, u32 number) {
  if (const FieldDesc* f = DB_TDField(rec->td, number, 0)) return f;
  raiseFieldRef(DB_ERR_NO_FIELD, rec, number);
}

bool enabled(const FieldDesc* f) { return (f->flags & DB_FIELD_ENABLED) != 0; }
bool flowFilter(const FieldDesc* f) { return (f->flags & DB_FIELD_FLOWFILTER) != 0; }

// Values into a record: the FlowFilter rule and the record's presence. False
// when the item is passed over.
bool intoRecord(const Transfer& x, const FieldDesc* t) {
  if (flowFilter(t)) {
    if (x.flags & DB_TRANSFER_SKIP_FLOWFILTERS) return false;
    DB_RecCheckFieldClass(x.target, t, 0, DB_FIELD_FLOWFILTER);
  }
  if (!x.targetRecord) raiseField(DB_ERR_TRANSFER_NO_TARGET, x.target, t);
  return true;
}

// The single value "%1" (wildcards taken literally) as the field's filter.
void setSingleValue(Rec* rec, const FieldDesc* f, const LocalValue& v) {
  DB_FltSetValues(rec, f->number, "%1", DB_FLT_NO_PATTERNS, {v.bytes});
}

// Keeps a Rec's current filter group across a copy that changes it.
struct GroupGuard {
  Rec* rec;
  u32 group;
  explicit GroupGuard(Rec* r) : rec(r), group(r->filters.group) {}
  ~GroupGuard() { rec->filters.group = group; }
  GroupGuard(const GroupGuard&) = delete;
  GroupGuard& operator=(const GroupGuard&) = delete;
};

// ---- kind 0: a value ------------------------------------------------------------------

void applyValue(const Transfer& x, const u8* d) {
  const FieldDesc* t = fieldOf(x.target, RT_LoadLE32(d + kItemTarget));
  if (!enabled(t)) return;
  const TypeCode type = RT_LoadLE16(d + kValueType);
  const i16 n = static_cast<i16>(RT_LoadLE16(d + kValueLength));
  const u8* v = d + kValueBytes;
  LocalValue value;
  value.set(type, v, static_cast<u32>(n));
  // The declared size bounds a Text or Code; a value of a fixed-size type
  // must be whole. A BLOB value may name stored data, never an owned block:
  // the list cannot own one.
  const i32 room = DB_FieldDataSize(t);
  bool fits = type == t->type && static_cast<i64>(value.size) <= room &&
              static_cast<i64>(value.size) <= DB_FieldSize(t);
  if (fits && !TYP_TextKind(type)) fits = static_cast<i64>(n) == room;
  if (fits && type == TYP_VALUEREF) fits = (RT_LoadLE32(value.bytes) & TYP_REF_OWNED) == 0;
  if (!fits) DB_RaiseValueType(x.target, t, type, n, v);
  if (!(x.flags & DB_TRANSFER_TO_RECORD)) return setSingleValue(x.target, t, value);
  if (!intoRecord(x, t)) return;
  // A BLOB's old data is freed as the reference is replaced.
  DB_RecSetField(x.target, x.targetRecord, t, type, value.bytes, static_cast<i32>(value.size), 0);
}

// ---- kind 1: a compiled filter ---------------------------------------------------------

void applyFilter(const Transfer& x, const u8* d) {
  if (!(x.flags & DB_TRANSFER_FILTERS)) return;
  const FieldDesc* t = fieldOf(x.target, RT_LoadLE32(d + kItemTarget));
  if (!enabled(t)) return;
  DB_FltSetCompiled(x.target, t, d + kFilterEntry, 1);
}

// ---- kind 2: field to field --------------------------------------------------------------

// A stored filter entry as a compiled filter (tag id 1, then a zero word).
std::vector<u8> compiledCopy(const u8* entry) {
  std::vector<u8> filter(entry, entry + 4 + RT_Round4(TAG_DataLen(entry)));
  filter.insert(filter.end(), 4, 0);
  RT_StoreLE16(filter.data(), DB_FLT_TAG);
  return filter;
}

void copyFilter(const Transfer& x, const FieldDesc* t, const FieldDesc* s, u32 options) {
  const bool allGroups = (x.flags & DB_TRANSFER_ALL_GROUPS) != 0;
  if (!allGroups && !(options & DB_TRANSFER_UPPER_BOUND))
    return DB_FltCopyField(x.target, x.source, t->number, s->number);
  if (t->type != s->type) raisePair(DB_ERR_FIELD_COPY, x, t, s);
  const u32 groups = allGroups ? DB_FLT_ALL_GROUPS : 0;
  const u8* found = DB_FltFind(x.source, s->number, nullptr, groups, 0);
  if (!found) {
    DB_FltRemoveField(x.target, t->number, groups);
    return;
  }
  if (options & DB_TRANSFER_UPPER_BOUND) {
    // GETRANGEMAX of the source filter; a memory-form value of at most the
    // field's size, with a terminator after it.
    u8 bound[DB_FLT_MAX_VALUE + 1] = {};
    DB_FltGetRange(x.source, s->number, nullptr, bound, groups);
    DB_FltSetValues(x.target, t->number, "..%1", DB_FLT_NO_PATTERNS, {bound});
    return;
  }
  // Every group of the source becomes the same group of the target, and the
  // target keeps no group of its own: one entry with the source's filters.
  std::vector<std::pair<u16, std::vector<u8>>> filters;
  for (const u8* e = found; e && TAG_Id(e) != 0; e = TAG_Next(e))
    filters.emplace_back(static_cast<u16>(TAG_Id(e) - 1), compiledCopy(e));
  // What setting would refuse is refused before the target changes.
  for (const auto& [group, filter] : filters)
    if (filter[DB_FLT_LARGEST] > DB_FieldSize(t)) {
      DbFieldValue v;
      DB_FieldValueRef(&v, x.target, t, nullptr);
      DB_Raise(DB_ERR_FILTER_VALUE_SIZE,
               {DB_ArgRec(DB_ARG_TABLE, x.target), DB_ArgFieldValue(DB_ARG_FIELD, &v)});
    }
  DB_FltRemoveField(x.target, t->number, DB_FLT_ALL_GROUPS);
  GroupGuard keep(x.target);
  for (const auto& [group, filter] : filters) {
    x.target->filters.group = group;
    DB_FltSetCompiled(x.target, t, filter.data(), 0);
  }
}

// The bytes a Text or Code value uses within `size` bytes, its terminator
// counted; other values use `size`.
u32 usedSize(TypeCode type, const void* value, u32 size) {
  LocalValue v;
  v.set(type, value, size);
  return TYP_TextKind(type) ? v.size : size;
}

void copyValue(const Transfer& x, const FieldDesc* t, const FieldDesc* s, u32 options) {
  if (!x.sourceRecord) raiseField(DB_ERR_TRANSFER_NO_SOURCE, x.source, s);
  const void* v = DB_RecBufData(x.sourceRecord) + s->offset;
  u32 size = static_cast<u32>(DB_FieldSize(s));
  u8 work[DB_VALUE_WORK];
  LocalValue value;

  if (!(x.flags & DB_TRANSFER_TO_RECORD)) {
    if (options & DB_TRANSFER_AS_FILTER) {
      // The value is a filter expression of its own (a field that holds
      // filter text): compiled for the target field, it can only restrict
      // that field, and its length is bounded by the source field.
      const u32 kind = TYP_TextKind(s->type);
      if (!kind) raiseField(DB_ERR_TRANSFER_NOT_TEXT, x.source, s);
      if (kind == 2) {
        v = static_cast<const u8*>(v) + 1;
        size -= 1;
      }
      value.set(TYP_TEXT, v, size);
      if (value.bytes[0] == 0) return;
      DB_FltSetValues(x.target, t->number, reinterpret_cast<const char*>(value.bytes),
                      DB_FLT_PATTERNS_ON, {});
      return;
    }
    if (s->type == TYP_VALUEREF && TYP_RefIsEmpty(RT_LoadLE32(v))) {
      DB_FltRemoveField(x.target, t->number, 0);  // no value
      return;
    }
    size = usedSize(s->type, v, size);
    if (s->type != t->type && !DB_ValTextCode(&v, work, s->type, t->type, &size))
      raisePair(DB_ERR_FIELD_COPY, x, t, s);
    value.set(t->type, v, size);
    return setSingleValue(x.target, t, value);
  }

  if (!intoRecord(x, t)) return;
  if (s->type != t->type && !DB_ValTextCode(&v, work, s->type, t->type, &size))
    raisePair(DB_ERR_FIELD_COPY, x, t, s);
  // A Text or Code takes the bytes it uses; the target's declared size bounds
  // it (a Text 30 field has 32 bytes but takes 30 characters).
  size = usedSize(t->type, v, size);
  if (static_cast<i64>(size) > DB_FieldDataSize(t) || static_cast<i64>(size) > DB_FieldSize(t))
    raisePair(DB_ERR_TRANSFER_SIZE, x, t, s);
  value.set(t->type, v, size);
  // A BLOB reference is copied with its data, under the target record.
  DB_RecSetField(x.target, x.targetRecord, t, t->type, value.bytes, static_cast<i32>(value.size),
                 0);
}

void applyFieldItem(const Transfer& x, u32 targetField, u32 sourceField, u32 options) {
  if (x.flags & DB_TRANSFER_NO_FIELD_ITEMS) return;
  if (!x.source) DB_Raise(DB_ERR_TRANSFER_NO_SOURCE, {});
  const FieldDesc* t = fieldOf(x.target, targetField);
  const FieldDesc* s = fieldOf(x.source, sourceField);
  if (!enabled(t) || !enabled(s)) return;
  if (!(x.flags & DB_TRANSFER_FROM_RECORD) || flowFilter(s)) return copyFilter(x, t, s, options);
  copyValue(x, t, s, options);
}

// Whether an item's data holds together for its kind: a kind-0 value within
// the entry, a kind-1 filter well formed within it, a kind-2 item whole.
bool itemWhole(u32 kind, const u8* d, u32 length) {
  switch (kind) {
    case DB_TRANSFER_VALUE: {
      if (length < kValueBytes) return false;
      const i16 n = static_cast<i16>(RT_LoadLE16(d + kValueLength));
      return n >= 0 && static_cast<u32>(n) <= length - kValueBytes;
    }
    case DB_TRANSFER_FILTER:
      return length >= kFilterEntry + 4 &&
             DB_FltWellFormed(d + kFilterEntry, length - kFilterEntry, DB_FLT_MAX_VALUE);
    case DB_TRANSFER_FIELD:
      return length >= kFieldItemSize;
    default:
      return true;  // refused by kind below
  }
}

// Walks the list's entries: item(kind, data). The whole list is checked
// first, every entry against the list's size and its own data, so that a
// damaged list changes nothing.
template <class Item>
void walk(const Rec* target, const u8* list, u32 size, Item&& item) {
  if (!list) damaged(target);
  for (int pass = 0; pass < 2; ++pass) {
    for (u32 at = 0;;) {
      if (size - at < 4) damaged(target);
      const u8* e = list + at;
      const u16 id = RT_LoadLE16(e);
      if (id == 0) break;
      const u16 sizeField = RT_LoadLE16(e + 2);
      const u32 stored = sizeField & 0x7FFCu, pad = sizeField & 3u;
      const u8* data = e + 4;
      if (pass == 0) {
        // A link holds an address and belongs to memory only.
        if (id == TAG_LINK || (sizeField & 0x8000u) || pad > stored || stored > size - at - 4 ||
            stored - pad < 4)
          damaged(target);
        const u32 kind = RT_LoadLE32(data);
        if (kind > DB_TRANSFER_FIELD) DB_Raise(DB_ERR_TRANSFER_KIND, {});
        if (!itemWhole(kind, data, stored - pad)) damaged(target);
      } else {
        item(RT_LoadLE32(data), data);
      }
      at += 4 + stored;
    }
  }
}

}  // namespace

// ---- transfer ---------------------------------------------------------------------------------

void DB_RecTransfer(Rec* target, Rec* source, RecBuf* targetRecord, RecBuf* sourceRecord,
                    const u8* list, u32 size, u32 flags) {
  const Transfer x{target, source, targetRecord, sourceRecord, flags};
  walk(target, list, size, [&](u32 kind, const u8* d) {
    if (kind == DB_TRANSFER_VALUE) return applyValue(x, d);
    if (kind == DB_TRANSFER_FILTER) return applyFilter(x, d);
    applyFieldItem(x, RT_LoadLE32(d + kItemTarget), RT_LoadLE32(d + kItemSource),
                   RT_LoadLE32(d + kItemOptions));
  });
}

void DB_RecTransferBack(Rec* target, Rec* source, RecBuf* targetRecord, RecBuf* sourceRecord,
                        const u8* list, u32 size, u32 flags) {
  const Transfer x{target, source, targetRecord, sourceRecord, flags};
  walk(target, list, size, [&](u32 kind, const u8* d) {
    if (kind != DB_TRANSFER_FIELD) return;
    applyFieldItem(x, RT_LoadLE32(d + kItemSource), RT_LoadLE32(d + kItemTarget), 0);
  });
}

void DB_RecTransferFields(Rec* target, Rec* source, RecBuf* targetRecord, RecBuf* sourceRecord,
                          u32 includeKey) {
  // Without both records the item walk below raises the missing one's code.
  if (target->td == source->td && target->table == source->table && targetRecord && sourceRecord) {
    DB_TDCopyRecord(target->td, targetRecord, sourceRecord, 1, includeKey);
    return;
  }
  const TD* td = target->td;
  const u32 slots = DB_TDFieldSlots(td);
  std::vector<u8> list(static_cast<size_t>(slots) * (4 + kFieldItemSize) + 4, 0);
  u32 at = 0;
  u16 id = 0;
  for (u32 i = 0; i < slots; ++i) {
    const FieldDesc* t = DB_TDFieldAt(td, i);
    if (t->number == 0) continue;  // the sentinel
    const FieldDesc* s = DB_TDField(source->td, t->number, 0);
    if (!s || !(s->flags & DB_FIELD_ENABLED_NORMAL)) continue;
    if (!includeKey && t->offset < td->pkLength) continue;  // the target's key part
    u8* e = list.data() + at;
    RT_StoreLE16(e, ++id);
    RT_StoreLE16(e + 2, kFieldItemSize);
    RT_StoreLE32(e + 4, DB_TRANSFER_FIELD);
    RT_StoreLE32(e + 4 + kItemTarget, t->number);
    RT_StoreLE32(e + 4 + kItemSource, t->number);
    RT_StoreLE32(e + 4 + kItemOptions, 0);
    at += 4 + kFieldItemSize;
  }
  DB_RecTransfer(target, source, targetRecord, sourceRecord, list.data(),
                 static_cast<u32>(list.size()), DB_TRANSFER_MODE_VALUES);
}

void DB_RecTransferFieldWith(Rec* target, Rec* source, RecBuf* targetRecord, RecBuf* sourceRecord,
                             u32 targetField, u32 sourceField, u32 flags) {
  const Transfer x{target, source, targetRecord, sourceRecord, flags};
  applyFieldItem(x, targetField, sourceField, 0);
}

void DB_RecTransferField(Rec* target, Rec* source, RecBuf* targetRecord, RecBuf* sourceRecord,
                         u32 targetField, u32 sourceField) {
  DB_RecTransferFieldWith(target, source, targetRecord, sourceRecord, targetField, sourceField,
                          DB_TRANSFER_MODE_VALUES);
}

void DB_FltSetFromList(Rec* rec, const u8* list, u32 size) {
  DB_RecTransfer(rec, nullptr, nullptr, nullptr, list, size, DB_TRANSFER_MODE_FILTERS);
}

// ---- value coercion -----------------------------------------------------------------------------

void DB_ValCoerce(const void** value, u32* size, TypeCode type, u8* work, const Rec* rec,
                  const FieldDesc* field) {
  if (type == field->type) return;
  if (DB_ValTextCode(value, work, type, field->type, size)) return;
  DB_RaiseValueType(rec, field, type, static_cast<i32>(*size), *value);
}

}  // namespace rt
