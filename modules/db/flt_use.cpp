// flt_use.cpp: filters in use (see flt_use.h): preparation against the
// current key, SETRANGE and key ranges, the record test, single values and
// range bounds, the filters as text, the field list of key choice, copies.
//
// The store's element block is a VArray of FltEntry slots whose items are
// the entries' TagLists (one compiled filter per group, values in stored
// form). Token streams are walked only within their entry's data length.
#include "db/flt_use.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_err.h"
#include "db/db_util.h"
#include "db/field.h"
#include "db/flowfield.h"
#include "db/flt.h"
#include "db/flt_match.h"
#include "db/rec_marks.h"
#include "db/recbuf.h"
#include "db/formula_type.h"
#include "rt/byteorder.h"
#include "rt/dynarray.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "rt/varray.h"

namespace rt {

namespace {

// The largest stored size of a field (Text and Code 250 with their overhead,
// rounded).
constexpr u32 kMaxFieldSize = 256;
// Room for one field's filter as text.
constexpr u32 kFilterText = 2000;

VArray* storeBlock(const Rec* rec) { return static_cast<VArray*>(rec->filters.store.block); }
u32 entryCount(const Rec* rec) {
  const VArray* b = storeBlock(rec);
  return b ? VA_Count(b) : 0;
}
FltEntry* entryAt(const Rec* rec, u32 i) {
  return reinterpret_cast<FltEntry*>(VA_Slot(storeBlock(rec), i));
}
// An entry's TagList: the slot's offset word counts from the slot itself.
const u8* tagsOf(const FltEntry* e) {
  return reinterpret_cast<const u8*>(e) + (e->dataOffset & ~VA_PAD_MASK);
}

[[noreturn]] void raiseRecField(ErrorCode code, const Rec* rec, u32 field) {
  DbFieldRef ref;
  DB_FieldRefRec(&ref, rec, field, 0);
  DB_Raise(code, {DB_ArgRec(DB_ARG_TABLE, rec), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
}

const FieldDesc* fieldOf(const Rec* rec, u32 number) {
  const FieldDesc* f = DB_TDField(rec->td, number, 0);
  if (!f) raiseRecField(DB_ERR_NO_FIELD, rec, number);
  return f;
}

// A stored filter is a TagList entry with the layout of a compiled filter
// (id, size, type, counters, tokens), so the DB_FLT_* offsets apply to it.
// Its tokens (`length` bytes from its id on): calls
// visit(code, value, size) for each token up to the end token, values inside
// the filter only. False when the stream runs past its bytes.
template <class Visit>
bool walkTokens(const u8* data, u32 length, Visit visit) {
  for (u32 at = DB_FLT_HEADER; at < length;) {
    const u8 t = data[at++];
    if (t == DB_FLT_END) return true;
    const u8 code = t & DB_FLT_CODE_MASK;
    if (!DB_FltHasValue(t)) {
      visit(code, nullptr, 0u);
      continue;
    }
    if (at >= length || data[at] > length - at - 1) return false;
    const u32 n = data[at++];
    visit(code, data + at, n);
    at += n;
  }
  return true;
}

// Copies a stored value out in memory form.
void valueOut(void* out, const u8* value, u32 size, TypeCode type) {
  std::memcpy(out, value, size);
  DB_FieldConvertValue(out, type, static_cast<i32>(size), 0);
}

// The stored filters the lookup flags name: the current group's entry, or
// every entry of the TagList; each with its length from its id on.
template <class Visit>
void eachGroup(const u8* tags, u16 group, u32 flags, Visit visit) {
  for (const u8* e = tags; e && TAG_Id(e) != 0; e = TAG_Next(e))
    if ((flags & DB_FLT_ALL_GROUPS) || TAG_Id(e) == group + 1) visit(e, 4 + TAG_DataLen(e));
}

// Destroys the target's store and zeroes its filter state.
void dropFilters(Rec* rec) {
  if (rec->filters.store.flags & DA_INITIALISED) DA_Destroy(&rec->filters.store);
  std::memset(&rec->filters, 0, sizeof rec->filters);
}

void notify(Rec* rec) {
  if (rec->callback) rec->callback(rec, DB_CHANGE_FILTERS, rec->callbackArg);
}

void setRange(Rec* rec, u32 field, TypeCode type, const void* from, const void* to) {
  if (!from) return DB_FltSetTyped(rec, field, "", DB_FLT_NO_PATTERNS, type);
  if (to) return DB_FltSetTyped(rec, field, "%1..%2", DB_FLT_NO_PATTERNS, type, {from, to});
  DB_FltSetTyped(rec, field, "%1", DB_FLT_NO_PATTERNS, type, {from});
}

}  // namespace

// ---- preparation ------------------------------------------------------------------

void DB_FltPrepare(Rec* rec) {
  RecFilterState& fs = rec->filters;
  if (!fs.toPrepare) return;
  if (!(fs.store.flags & DA_INITIALISED) || !fs.store.block) {
    fs.toPrepare = 0;
    return;
  }
  fs.keyPattern = 0;
  const u32 size = DA_Pack(&fs.store, nullptr);
  if (size > DB_FLT_STORE_LIMIT)
    DB_Raise(DB_ERR_FILTER_TOO_LONG, {DB_ArgRec(DB_ARG_TABLE, rec), ArgInt(DB_ARG_NUMBER, size),
                                      ArgInt(DB_ARG_LIMIT, DB_FLT_STORE_LIMIT)});

  VArray* block = storeBlock(rec);
  const u32 n = VA_Count(block);
  u32 count = 0;
  const u32* keyFields = DB_TDKeyFieldList(rec->td, rec->key, &count);
  u32 placed = 0;
  u32 offset = 0;
  for (u32 k = 0; k < count && placed < n; ++k) {
    u32 j = placed;
    while (j < n && entryAt(rec, j)->field != keyFields[k]) ++j;
    if (j == n) {
      offset += static_cast<u32>(DB_FieldSize(fieldOf(rec, keyFields[k])));
      continue;
    }
    FltEntry* e = entryAt(rec, j);
    e->position = static_cast<u16>(offset);
    offset += e->fieldSize;
    if (e->patterns > 0) fs.keyPattern = 1;
    if (j != placed) VA_Swap(block, placed, j);
    ++placed;
  }
  fs.keyFilters = placed;
  fs.flowFieldFilters = 0;
  fs.plainFilters = 0;
  for (u32 j = placed; j < n; ++j) {
    FltEntry* e = entryAt(rec, j);
    if (e->fieldFlags & DB_FIELD_FLOWFILTER) continue;
    e->position = e->recordOffset;
    if (e->fieldFlags & DB_FIELD_FLOWFIELD)
      ++fs.flowFieldFilters;
    else
      ++fs.plainFilters;
  }
  fs.toPrepare = 0;
}

u32 DB_FltToText(Rec* rec, char* buffer, u32 size) {
  DB_FltPrepare(rec);
  if (!buffer || size == 0) return 0;
  std::string text;
  u32 field = DB_FltNextField(rec, 0, 0);
  if (rec->markedOnly) {
    char caption[100];
    DB_MarkedOnlyCaption(caption, sizeof caption);
    const u32 yes = 1;
    char value[100];
    TYP_Format(value, sizeof value, &yes, TYP_BOOLEAN, nullptr, nullptr);
    text += caption;
    text += ": ";
    text += value;
    if (field) text += ", ";
  }
  const DbTableContext context = DB_TagRec(rec);
  const TypParam params[] = {TypArg(DB_TYPE_TABLECONTEXT, &context), TypEnd()};
  std::vector<char> filter(kFilterText);
  while (field && text.size() < size) {
    char name[100];
    TYP_Format(name, sizeof name, &field, DB_TYPE_FIELDNO, nullptr, params);
    DB_FltGetText(rec, field, filter.data(), kFilterText);
    text += name;
    text += ": ";
    text += filter.data();
    field = DB_FltNextField(rec, field, 0);
    if (field) text += ", ";
  }
  const u32 n = std::min(static_cast<u32>(text.size()), size - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return n;
}

// ---- ranges -----------------------------------------------------------------------

void DB_FltSetRange(Rec* rec, u32 field, const void* from, const void* to) {
  setRange(rec, field, 0, from, to);
}

void DB_FltSetRangeTyped(Rec* rec, u32 field, TypeCode type, const void* from, const void* to) {
  setRange(rec, field, type, from, to);
}

void DB_FltSetKeyRange(Rec* rec, const RecBuf* record, u32 n) {
  u32 count = 0;
  const u32* keyFields = DB_TDKeyFieldList(rec->td, rec->key, &count);
  if (count < n)
    DB_Raise(DB_ERR_KEY_TOO_SHORT, {DB_ArgRec(DB_ARG_TABLE, rec), ArgInt(DB_ARG_NUMBER, n)});
  // Everything that can fail comes first: the fields and their compiled
  // filters.
  std::vector<std::vector<u8>> compiled(n);
  std::vector<const FieldDesc*> fields(n);
  for (u32 i = 0; i < n; ++i) {
    fields[i] = fieldOf(rec, keyFields[i]);
    compiled[i].assign(DB_FLT_BUFFER, 0);
    const void* value = DB_RecBufData(record) + fields[i]->offset;
    u32 position = 0;
    DB_FltCompile(compiled[i], "%1", &position, std::span<const void* const>(&value, 1), 0, rec->td,
                  fields[i], &ERR_CatchNone, DB_FLT_NO_PATTERNS);
  }
  for (u32 i = 0; i < n; ++i) DB_FltSetCompiled(rec, fields[i], compiled[i].data(), 1);
  for (u32 i = n; i < count; ++i) DB_FltRemoveField(rec, keyFields[i], 0);
}

// ---- reading ----------------------------------------------------------------------

u32 DB_FltListFields(const Rec* rec, u32* array, u32 capacity, u32* equalityCount) {
  if (equalityCount) *equalityCount = 0;
  if (!array || capacity == 0) return 0;
  array[capacity - 1] = 0;
  const u32 room = capacity - 1;
  u32 front = 0, back = 0;
  const u32 n = entryCount(rec);
  for (u32 i = 0; i < n && front + back < room; ++i) {
    const FltEntry* e = entryAt(rec, i);
    if (e->comparisons == e->equalities)
      array[front++] = e->field;
    else
      array[room - 1 - back++] = e->field;
  }
  // The others stand at the end of the room in reverse store order; they
  // move to follow the equality-only fields.
  std::memmove(array + front, array + room - back, back * sizeof(u32));
  array[front + back] = 0;
  if (equalityCount) *equalityCount = front;
  return front + back;
}

u32 DB_FltRecordMatches(Rec* rec, const RecBuf* record, u32 field) {
  if (!storeBlock(rec)) return 1;
  VArray* block = storeBlock(rec);
  const u8* data = DB_RecBufData(record);
  bool flowFields = false;
  const u32 n = VA_Count(block);
  for (u32 i = 0; i < n; ++i) {
    const FltEntry* e = entryAt(rec, i);
    if (field && e->field != field) continue;
    if (e->fieldFlags & DB_FIELD_FLOWFILTER) {
      if (field) return 1;
      continue;
    }
    if (e->fieldFlags & DB_FIELD_FLOWFIELD) {
      if (field) return DB_FltRecordMatchesFlowFields(rec, record, field);
      flowFields = true;
      continue;
    }
    u8 work[kMaxFieldSize];
    const FieldDesc* f = fieldOf(rec, e->field);
    if (e->fieldSize > sizeof work || e->recordOffset + e->fieldSize > rec->td->recordSize)
      DB_Raise(DB_ERR_FILTER_DAMAGED, {DB_ArgRec(DB_ARG_TABLE, rec)});
    std::memcpy(work, data + e->recordOffset, e->fieldSize);
    DB_FieldConvertValue(work, f->type, e->fieldSize, 1);
    if (!DB_FltEntryMatches(DB_Collation, *e, VA_Data(block, i), VA_DataLen(block, i), work))
      return 0;
    if (field) return 1;
  }
  // FlowField filters are tested with the FlowFields calculated into a copy
  // of the record.
  if (flowFields) return DB_FltRecordMatchesFlowFields(rec, record, 0);
  return 1;
}

u32 DB_FltSingleValue(const FltEntry* entry, u16 group, void* value, u32 flags) {
  const u8* tags = tagsOf(entry);
  u32 comparisons = 0, equalities = 0;
  if (flags & DB_FLT_ALL_GROUPS) {
    comparisons = entry->comparisons;
    equalities = entry->equalities;
  } else {
    const u8* mine = TAG_Find(tags, static_cast<u16>(group + 1));
    if (!mine) return 0;
    comparisons = mine[DB_FLT_COMPARISONS];
    equalities = mine[DB_FLT_EQUALITIES];
  }
  if (comparisons != 1 || equalities != 1) return 0;
  if (!value) return 1;
  const u8* found = nullptr;
  u32 size = 0;
  TypeCode type = 0;
  eachGroup(tags, group, flags, [&](const u8* data, u32 length) {
    walkTokens(data, length, [&](u8 code, const u8* v, u32 n) {
      if (found || code != DB_FLT_EQ) return;
      found = v;
      size = n;
      type = RT_LoadLE16(data + DB_FLT_TYPE);
    });
  });
  // A value larger than the field (a damaged filter) is no single value.
  if (!found || size > entry->fieldSize) return 0;
  valueOut(value, found, size, type);
  return 1;
}

u32 DB_FltFieldSingleValue(const Rec* rec, u32 field, void* value, u32 flags) {
  const FltEntry* e = nullptr;
  if (!DB_FltFind(rec, field, &e, DB_FLT_ALL_GROUPS, 0) || !e) return 0;
  return DB_FltSingleValue(e, static_cast<u16>(rec->filters.group), value, flags);
}

void DB_FltGetRange(const Rec* rec, u32 field, void* min, void* max, u32 flags) {
  // The current group's filter must be there (any group's with the flag).
  const FltEntry* e = nullptr;
  DB_FltFind(rec, field, &e, flags & DB_FLT_ALL_GROUPS, 1);
  struct Bound {
    const u8* value = nullptr;
    u32 size = 0;
    TypeCode type = 0;
  } lower, upper;
  auto take = [&](Bound& b, const u8* v, u32 n, TypeCode type) {
    if (b.value) raiseRecField(DB_ERR_NOT_RANGE, rec, field);
    // A bound larger than the field would overrun the caller's buffer.
    if (n > e->fieldSize) DB_Raise(DB_ERR_FILTER_DAMAGED, {DB_ArgRec(DB_ARG_TABLE, rec)});
    b = {v, n, type};
  };
  eachGroup(tagsOf(e), static_cast<u16>(rec->filters.group), flags,
            [&](const u8* data, u32 length) {
              const TypeCode type = RT_LoadLE16(data + DB_FLT_TYPE);
              const bool whole = walkTokens(data, length, [&](u8 code, const u8* v, u32 n) {
                switch (code) {
                  case DB_FLT_EQ:
                    take(lower, v, n, type);
                    take(upper, v, n, type);
                    break;
                  case DB_FLT_GE:
                    take(lower, v, n, type);
                    break;
                  case DB_FLT_LE:
                    take(upper, v, n, type);
                    break;
                  case DB_FLT_AND:
                  case DB_FLT_OPEN:
                  case DB_FLT_CLOSE:
                    break;
                  default:
                    raiseRecField(DB_ERR_NOT_RANGE, rec, field);
                }
              });
              if (!whole) DB_Raise(DB_ERR_FILTER_DAMAGED, {DB_ArgRec(DB_ARG_TABLE, rec)});
            });
  if (min && !lower.value) raiseRecField(DB_ERR_NO_LOWER_BOUND, rec, field);
  if (max && !upper.value) raiseRecField(DB_ERR_NO_UPPER_BOUND, rec, field);
  if (min) valueOut(min, lower.value, lower.size, lower.type);
  if (max) valueOut(max, upper.value, upper.size, upper.type);
}

// ---- copying ----------------------------------------------------------------------

void DB_FltCopy(Rec* to, Rec* from, u32 flags) {
  if (to->td != from->td)
    DB_Raise(DB_ERR_OTHER_TABLE, {DB_ArgRec(DB_ARG_TABLE, from), DB_ArgRec(DB_ARG_REC2, to)});
  if (to == from) return;
  if (!(flags & DB_FLT_ALL_GROUPS)) {
    DB_FltRemoveGroup(to, 0);
    DB_FltPrepare(from);
    for (u32 f = DB_FltNextField(from, 0, 0); f; f = DB_FltNextField(from, f, 0))
      DB_FltCopyField(to, from, f, f);
    return;
  }
  // The copy of the source's store is made before the target is touched: a
  // copy that fails leaves the target's filters as they were.
  RecFilterState copy = from->filters;
  if (copy.store.flags & DA_INITIALISED) {
    OwnerFrame frame;
    EXC_PushFrame(&frame, to);
    DA_Unshare(&copy.store);
    EXC_PopFrame(&frame);
  }
  if (to->filters.store.flags & DA_INITIALISED) {
    dropFilters(to);
    notify(to);
  }
  to->filters = copy;
  to->changeCount++;
  if (to->key != from->key) to->filters.toPrepare = 1;
  notify(to);
}

void DB_FltCopyField(Rec* to, Rec* from, u32 toField, u32 fromField) {
  const FieldDesc* t = fieldOf(to, toField);
  const FieldDesc* s = fieldOf(from, fromField);
  if (!(t->flags & DB_FIELD_ENABLED) || !(s->flags & DB_FIELD_ENABLED)) return;
  if (t->type != s->type)
    DB_Raise(DB_ERR_FIELD_COPY, {DB_ArgRec(DB_ARG_TABLE, to), DB_ArgFieldDesc(DB_ARG_FIELD, t),
                                 DB_ArgRec(DB_ARG_REC2, from), DB_ArgFieldDesc(DB_ARG_FIELD2, s)});
  const u8* source = DB_FltFind(from, fromField, nullptr, 0, 0);
  if (!source) {
    DB_FltRemoveField(to, toField, 0);
    return;
  }
  // The stored entry carries its group as id; a compiled filter has id 1.
  // Its values are in stored form already.
  std::vector<u8> filter(source, source + 4 + RT_Round4(TAG_DataLen(source)));
  RT_StoreLE16(filter.data(), DB_FLT_TAG);
  DB_FltSetCompiled(to, t, filter.data(), 0);
}

}  // namespace rt
