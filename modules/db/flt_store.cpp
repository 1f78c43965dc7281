// flt_store.cpp: the filter store of a table handle (see flt_store.h).
//
// Setting a filter checks everything that can fail (the compiled form, its
// type, the field, its values against the field's size, the converted copy
// of its values, the counters' sums) on a private copy first; only then is the
// old filter removed and the new one stored.
#include "db/flt_store.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/field.h"
#include "rt/byteorder.h"
#include "rt/dynarray.h"
#include "rt/exc.h"
#include "rt/taglist.h"

namespace rt {

namespace {

// Offsets inside a filter's data (the compiled filter from its offset 4).
constexpr u32 kDataType = DB_FLT_TYPE - 4;
constexpr u32 kDataLargest = DB_FLT_LARGEST - 4;
constexpr u32 kDataComparisons = DB_FLT_COMPARISONS - 4;
constexpr u32 kDataEqualities = DB_FLT_EQUALITIES - 4;
constexpr u32 kDataPatterns = DB_FLT_PATTERNS - 4;
constexpr u32 kDataTokens = DB_FLT_HEADER - 4;

constexpr u32 kMaxArgs = 10;

VArray* storeBlock(const Rec* rec) { return static_cast<VArray*>(rec->filters.store.block); }
DynArray* store(Rec* rec) { return &rec->filters.store; }

u32 entryCount(const Rec* rec) {
  const VArray* b = storeBlock(rec);
  return b ? VA_Count(b) : 0;
}
FltEntry* entryAt(const Rec* rec, u32 i) {
  return reinterpret_cast<FltEntry*>(VA_Slot(storeBlock(rec), i));
}
const u8* tagsAt(const Rec* rec, u32 i) { return VA_Data(storeBlock(rec), i); }
i32 findEntry(const Rec* rec, u32 field) {
  const u32 n = entryCount(rec);
  for (u32 i = 0; i < n; ++i)
    if (entryAt(rec, i)->field == field) return static_cast<i32>(i);
  return -1;
}
u16 groupTag(const Rec* rec) { return static_cast<u16>(rec->filters.group + 1); }
const u8* groupEntry(const Rec* rec, u32 i) { return TAG_Find(tagsAt(rec, i), groupTag(rec)); }

void changed(Rec* rec) {
  rec->filters.toPrepare = 1;
  rec->changeCount++;
  if (rec->callback) rec->callback(rec, DB_CHANGE_FILTERS, rec->callbackArg);
}

// Frees the store and zeroes the filter state in one step.
void clearStore(Rec* rec) {
  if (rec->filters.store.flags & DA_INITIALISED) DA_Destroy(store(rec));
  std::memset(&rec->filters, 0, sizeof rec->filters);
}

// The field of the Rec's table by number. A missing one raises
// DB_ERR_NO_FIELD in the table handle's form: %1 the Rec, %2 a field
// reference with the Rec. (The handle's own field lookup, which also honours
// DB_CatchList, comes with the handle's operations; the SETFILTER family
// raises either way.)
const FieldDesc* recField(const Rec* rec, u32 number) {
  if (const FieldDesc* f = DB_TDField(rec->td, number, 0)) return f;
  DbFieldRef ref;
  DB_FieldRefRec(&ref, rec, number, 0);
  DB_Raise(DB_ERR_NO_FIELD, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
}

[[noreturn]] void raiseField(ErrorCode code, const Rec* rec, const FieldDesc* f) {
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldDesc(DB_ARG_FIELD, f)});
}

// Converts every value of a filter's data (tokens 2 to 8) in place.
void convertValues(u8* data, u32 length, TypeCode type, u32 toStored) {
  for (u32 at = kDataTokens; at < length;) {
    const u8 t = data[at++];
    if (t == DB_FLT_END) return;
    if (!DB_FltHasValue(t)) continue;
    const u32 n = data[at++];
    DB_FieldConvertValue(data + at, type, static_cast<i32>(n), toStored);
    at += n;
  }
}

// The counters of a filter's data as a FltEntry would sum them.
struct Counts {
  u32 comparisons = 0, equalities = 0, patterns = 0;
};
Counts countsOf(const u8* data) {
  return {data[kDataComparisons], data[kDataEqualities], data[kDataPatterns]};
}

// Recomputes an entry's largest value over its remaining tags.
void recomputeLargest(Rec* rec, u32 i) {
  u8 largest = 0;
  for (const u8* e = tagsAt(rec, i); e && TAG_Id(e) != 0; e = TAG_Next(e))
    largest = std::max(largest, TAG_EntryData(e)[kDataLargest]);
  entryAt(rec, i)->largest = largest;
}

// The bytes a stored filter entry takes (header and padded data).
u32 entrySize(const u8* entry) { return 4 + RT_Round4(TAG_DataLen(entry)); }

// A copy of a stored filter entry for handing out: {entry, zero word} with
// the values in memory form, at `out`.
void copyOut(const u8* entry, u8* out) {
  const u32 size = entrySize(entry);
  std::memcpy(out, entry, size);
  std::memset(out + size, 0, 4);
  convertValues(out + 4, TAG_DataLen(entry), RT_LoadLE16(out + 4 + kDataType), 0);
}

[[noreturn]] void listDamaged(const Rec* rec) {
  DB_Raise(DB_ERR_FILTER_DAMAGED, {DB_ArgRec(DB_ARG_TABLE, rec)});
}

[[noreturn]] void bufferShort(const Rec* rec, u32 needed, u32 room) {
  DB_Raise(DB_ERR_FILTER_BUFFER, {DB_ArgRec(DB_ARG_TABLE, rec), ArgInt(DB_ARG_NUMBER, needed),
                                  ArgInt(DB_ARG_LIMIT, room)});
}

// Removes the current group's filter of the first entry that `matches` until
// none is left.
template <class Match>
void removeWhere(Rec* rec, Match matches) {
  for (;;) {
    const u32 n = entryCount(rec);
    u32 i = 0;
    for (; i < n; ++i) {
      const FltEntry* e = entryAt(rec, i);
      if (matches(e->fieldFlags) && groupEntry(rec, i)) break;
    }
    if (i == n) return;
    DB_FltRemoveField(rec, entryAt(rec, i)->field, 0);
  }
}

void compileAndSet(Rec* rec, u32 fieldNumber, const char* text, u32 patternMode, TypeCode argType,
                   const void* const* args, u32 argc) {
  const FieldDesc* f = recField(rec, fieldNumber);
  u8 buffer[DB_FLT_BUFFER];
  u32 position = 0;
  DB_FltCompile(buffer, text, &position, std::span<const void* const>(args, argc), argType, rec->td,
                f, &ERR_CatchNone, patternMode);
  DB_FltSetCompiled(rec, f, buffer, 1);
}

// The arguments up to the first null, at most ten.
u32 argCount(const void* const* args, u32 most) {
  u32 n = 0;
  while (n < most && n < kMaxArgs && args[n]) ++n;
  return n;
}

}  // namespace

// ---- setting --------------------------------------------------------------------------

void DB_FltSet(Rec* rec, u32 field, const char* text, std::initializer_list<const void*> args) {
  DB_FltSetTyped(rec, field, text, DB_FLT_PATTERNS_ON, 0, args);
}

void DB_FltSetArray(Rec* rec, u32 field, const char* text, const void* const* args) {
  compileAndSet(rec, field, text, DB_FLT_PATTERNS_ON, 0, args, args ? argCount(args, kMaxArgs) : 0);
}

void DB_FltSetValues(Rec* rec, u32 field, const char* text, u32 patternMode,
                     std::initializer_list<const void*> args) {
  DB_FltSetTyped(rec, field, text, patternMode, 0, args);
}

void DB_FltSetTyped(Rec* rec, u32 field, const char* text, u32 patternMode, TypeCode argType,
                    std::initializer_list<const void*> args) {
  compileAndSet(rec, field, text, patternMode, argType, args.begin(),
                argCount(args.begin(), static_cast<u32>(args.size())));
}

void DB_FltSetExpr(Rec* rec, u32 field, const u8* filter) {
  DB_FltSetCompiled(rec, recField(rec, field), filter, 1);
}

void DB_FltSetList(Rec* rec, const u8* list, u32 size) {
  // Entries {u16 id, u16 size, u32 field, compiled filter entry, u32 0}; each
  // is checked against the list's size before it is used.
  u32 at = 0;
  for (;;) {
    if (size - at < 4) listDamaged(rec);
    const u8* e = list + at;
    if (TAG_Id(e) == 0) return;
    const u32 stored = RT_LoadLE16(e + 2) & ~3u;
    const u32 length = TAG_DataLen(e);
    if (stored > size - at - 4 || length < 8) listDamaged(rec);
    const u8* data = TAG_EntryData(e);
    const FieldDesc* f = recField(rec, RT_LoadLE32(data));
    if (!DB_FltWellFormed(data + 4, length - 4, DB_FLT_MAX_VALUE))
      raiseField(DB_ERR_FILTER_DAMAGED, rec, f);
    DB_FltSetCompiled(rec, f, data + 4, 1);
    at += 4 + stored;
  }
}

void DB_FltSetCompiled(Rec* rec, const FieldDesc* field, const u8* filter, u32 convert) {
  const bool empty = filter == nullptr || RT_LoadLE16(filter) == 0;
  std::vector<u8> data;
  if (!empty) {
    const u32 size = DB_FltSize(filter);
    if (!DB_FltWellFormed(filter, size, DB_FLT_MAX_VALUE))
      raiseField(DB_ERR_FILTER_DAMAGED, rec, field);
    if (RT_LoadLE16(filter + DB_FLT_TYPE) != field->type)
      raiseField(DB_ERR_FILTER_TYPE, rec, field);
    if (filter[DB_FLT_LARGEST] > DB_FieldSize(field)) {
      DbFieldValue v;
      DB_FieldValueRef(&v, rec, field, nullptr);
      DB_Raise(DB_ERR_FILTER_VALUE_SIZE,
               {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldValue(DB_ARG_FIELD, &v)});
    }
    // The field must be enabled. This is the "enabled" part of the table
    // handle's field-class check (its FlowField and FlowFilter rules come
    // with the handle's operations), with the same code and arguments.
    if (!(field->flags & DB_FIELD_ENABLED)) raiseField(DB_ERR_FIELD_DISABLED, rec, field);
    // The entry's sums once this group's old filter is replaced.
    const i32 i = findEntry(rec, field->number);
    if (i >= 0) {
      const FltEntry* e = entryAt(rec, static_cast<u32>(i));
      Counts sum{e->comparisons, e->equalities, e->patterns};
      if (const u8* old = groupEntry(rec, static_cast<u32>(i))) {
        const Counts c = countsOf(TAG_EntryData(old));
        sum = {sum.comparisons - c.comparisons, sum.equalities - c.equalities,
               sum.patterns - c.patterns};
      }
      const Counts x = countsOf(filter + 4);
      if (sum.comparisons + x.comparisons > 255 || sum.equalities + x.equalities > 255 ||
          sum.patterns + x.patterns > 255)
        raiseField(DB_ERR_FILTER_LONG, rec, field);
    }
    data.assign(filter + 4, filter + size);
    if (convert) convertValues(data.data(), static_cast<u32>(data.size()), field->type, 1);
  }

  const u32 removed = DB_FltRemoveField(rec, field->number, 0);
  if (empty) {
    if (removed && entryCount(rec) == 0) {
      clearStore(rec);
      rec->changeCount++;
      if (rec->callback) rec->callback(rec, DB_CHANGE_FILTERS, rec->callbackArg);
    }
    return;
  }

  OwnerFrame frame;
  EXC_PushFrame(&frame, rec);
  const u32 length = static_cast<u32>(data.size());
  const Counts x = countsOf(data.data());
  const i32 i = findEntry(rec, field->number);
  if (i >= 0) {
    // Filters of other groups are there: this one joins them.
    FltEntry* e = entryAt(rec, static_cast<u32>(i));
    e->comparisons = static_cast<u8>(e->comparisons + x.comparisons);
    e->equalities = static_cast<u8>(e->equalities + x.equalities);
    e->patterns = static_cast<u8>(e->patterns + x.patterns);
    e->largest = std::max(e->largest, data[kDataLargest]);
    DA_SetTag(store(rec), static_cast<u32>(i), groupTag(rec), data.data(), length);
  } else {
    if (!(rec->filters.store.flags & DA_INITIALISED)) {
      const uptr description[] = {0, DB_FLT_STORE_SLOT, DB_FLT_STORE_GROWTH, DA_DESC_END};
      DA_Create(store(rec), description);
    }
    // A one-entry TagList: the filter under this group's tag.
    std::vector<u8> list(4 + RT_Round4(length) + 4, 0);
    RT_StoreLE16(list.data(), groupTag(rec));
    RT_StoreLE16(list.data() + 2, static_cast<u16>(RT_Round4(length)));
    std::memcpy(list.data() + 4, data.data(), length);
    FltEntry slot{};
    slot.field = field->number;
    slot.largest = data[kDataLargest];
    slot.comparisons = static_cast<u8>(x.comparisons);
    slot.equalities = static_cast<u8>(x.equalities);
    slot.patterns = static_cast<u8>(x.patterns);
    slot.fieldFlags = static_cast<u16>(field->flags);
    slot.recordOffset = static_cast<u16>(field->offset);
    slot.fieldSize = static_cast<u16>(DB_FieldSize(field));
    DA_Insert(store(rec), entryCount(rec), &slot, list.data(), static_cast<u32>(list.size()));
  }
  EXC_PopFrame(&frame);
  changed(rec);
}

// ---- removing -------------------------------------------------------------------------

u32 DB_FltRemoveField(Rec* rec, u32 field, u32 flags) {
  const i32 found = findEntry(rec, field);
  if (found < 0) return 0;
  const u32 i = static_cast<u32>(found);
  const u8* tags = tagsAt(rec, i);
  const u8* mine = TAG_Find(tags, groupTag(rec));
  if (flags & DB_FLT_ALL_GROUPS) {
    DA_Delete(store(rec), i);
  } else if (!mine) {
    return 0;
  } else if (TAG_Next(tags) == nullptr) {
    DA_Delete(store(rec), i);  // its only filter
  } else {
    const u8* d = TAG_EntryData(mine);
    const Counts c = countsOf(d);
    const bool heldLargest = d[kDataLargest] == entryAt(rec, i)->largest;
    FltEntry* e = entryAt(rec, i);
    e->comparisons = static_cast<u8>(e->comparisons - c.comparisons);
    e->equalities = static_cast<u8>(e->equalities - c.equalities);
    e->patterns = static_cast<u8>(e->patterns - c.patterns);
    DA_RemoveTag(store(rec), i, groupTag(rec));
    if (heldLargest) recomputeLargest(rec, i);
  }
  changed(rec);
  return 1;
}

void DB_FltResetAll(Rec* rec) {
  if (!(rec->filters.store.flags & DA_INITIALISED)) return;
  clearStore(rec);
  changed(rec);
}

void DB_FltRemoveGroup(Rec* rec, u32 flags) {
  if (flags & DB_FLT_ALL_GROUPS) return DB_FltResetAll(rec);
  removeWhere(rec, [](u16) { return true; });
}

void DB_FltRemovePlain(Rec* rec) {
  removeWhere(rec, [](u16 flags) { return (flags & DB_FIELD_CLASS_MASK) == 0; });
}

void DB_FltRemoveUnmarked(Rec* rec) {
  removeWhere(rec, [](u16 flags) { return (flags & DB_FIELD_FLOWFILTER) == 0; });
}

// ---- reading --------------------------------------------------------------------------

u32 DB_FltAny(const Rec* rec) {
  const u32 n = entryCount(rec);
  for (u32 i = 0; i < n; ++i)
    if (groupEntry(rec, i)) return 1;
  return 0;
}

u32 DB_FltNextField(const Rec* rec, u32 field, u32 flags) {
  const u32 n = entryCount(rec);
  u32 i = 0;
  if (field != 0) {
    const i32 at = findEntry(rec, field);
    if (at < 0) return 0;
    i = static_cast<u32>(at) + 1;
  }
  for (; i < n; ++i)
    if ((flags & DB_FLT_ALL_GROUPS) || groupEntry(rec, i)) return entryAt(rec, i)->field;
  return 0;
}

const u8* DB_FltFind(const Rec* rec, u32 field, const FltEntry** entry, u32 flags, u32 raise) {
  const i32 i = findEntry(rec, field);
  const u8* found = nullptr;
  if (i >= 0) {
    found = flags & DB_FLT_ALL_GROUPS ? tagsAt(rec, static_cast<u32>(i))
                                      : groupEntry(rec, static_cast<u32>(i));
    if (found && entry) *entry = entryAt(rec, static_cast<u32>(i));
  }
  if (!found && raise) {
    DbFieldRef ref;
    DB_FieldRefRec(&ref, rec, field, 0);
    DB_Raise(DB_ERR_NO_FILTER, {DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
  }
  return found;
}

u32 DB_FltGetCompiled(const Rec* rec, u32 field, u8* buffer, u32 capacity) {
  const u8* e = DB_FltFind(rec, field, nullptr, 0, 0);
  if (!e) return 0;
  if (!buffer) return 1;
  const u32 size = entrySize(e);
  if (size + 4 > capacity) bufferShort(rec, size + 4, capacity);
  copyOut(e, buffer);
  return 1;
}

u32 DB_FltGetField(const Rec* rec, u32 field, u8* buffer, u32 capacity) {
  const u8* e = DB_FltFind(rec, field, nullptr, 0, 0);
  if (!e) return 0;
  if (!buffer) return 1;
  const u32 size = entrySize(e);
  const u32 room = capacity > 8 ? capacity - 8 : 0;
  if (size + 8 > room) bufferShort(rec, size + 8, room);
  RT_StoreLE32(buffer, 1);
  RT_StoreLE32(buffer + 4, field);
  copyOut(e, buffer + 8);
  return 1;
}

namespace {

// The field list (kind 0) or the transfer form (kind DB_FLT_TRANSFER_FILTER):
// ids 1, 2, ... in store order, data {[u32 kind,] u32 field, entry, u32 0}.
u32 listOut(const Rec* rec, u8* buffer, u32 capacity, u32 kind) {
  if (!DB_FltAny(rec)) return 0;
  const u32 lead = kind ? 8 : 4;
  u32 at = 0;
  u16 id = 0;
  const u32 n = entryCount(rec);
  for (u32 i = 0; i < n; ++i) {
    const u8* e = groupEntry(rec, i);
    if (!e) continue;
    const u32 size = entrySize(e);
    const u32 data = lead + size + 4;
    // The entry and, after it, the list's terminator must fit.
    if (4 + data + 4 > capacity - at) bufferShort(rec, at + 4 + data + 4, capacity);
    u8* p = buffer + at;
    RT_StoreLE16(p, ++id);
    RT_StoreLE16(p + 2, static_cast<u16>(data));
    if (kind) RT_StoreLE32(p + 4, kind);
    RT_StoreLE32(p + lead, entryAt(rec, i)->field);
    copyOut(e, p + 4 + lead);
    at += 4 + data;
  }
  std::memset(buffer + at, 0, 4);
  return 1;
}

}  // namespace

u32 DB_FltGetAll(const Rec* rec, u8* buffer, u32 capacity) {
  return listOut(rec, buffer, capacity, 0);
}

u32 DB_FltGetTransfer(const Rec* rec, u8* buffer, u32 capacity) {
  return listOut(rec, buffer, capacity, DB_FLT_TRANSFER_FILTER);
}

void DB_FltSetGroup(Rec* rec, u16 group) { rec->filters.group = group; }
u16 DB_FltGroup(const Rec* rec) { return static_cast<u16>(rec->filters.group); }

}  // namespace rt
