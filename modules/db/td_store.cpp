// td_store.cpp: writing and reading stored table definitions.
//
// The reader trusts nothing it reads: the stream's lengths are checked
// against the bytes before any allocation (DA_Read checks the rest of the
// stream), then the definition itself: the shape of the container, every
// property list, the field descriptors (numbers, types, offsets against the
// sizes their types give, the compiled order, the sentinel), the keys and the
// limits a compile enforces. Only then is it compiled, which recomputes the
// flags and the key data instead of taking them from the stream.
#include "db/td_store.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/db_util.h"
#include "db/field.h"
#include "db/rec.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "rt/byteorder.h"

namespace rt {

namespace {

// Nested arrays a stored definition may hold: the three of the container and
// what the third one holds (nothing fills it today).
constexpr u32 kMaxNested = 3 + 64;

}  // namespace

bool DB_PropListSound(const u8* p, u32 length) {
  if (!p || length < 4) return false;
  u32 pos = 0;
  u32 previous = 0;
  for (;;) {
    if (length - pos < 4) return false;
    const u16 id = static_cast<u16>(p[pos] | p[pos + 1] << 8);
    if (id == 0) return true;
    const u16 sizeField = static_cast<u16>(p[pos + 2] | p[pos + 3] << 8);
    const u32 stored = sizeField & ~3u, pad = sizeField & 3u;
    if (id == TAG_LINK || id <= previous || sizeField & 0x8000 || pad > stored) return false;
    if (stored > length - pos - 4) return false;
    previous = id;
    pos += 4 + stored;
  }
}

namespace {

// A property whose data must be exactly `n` bytes when present.
bool sized(const u8* props, TypeCode prop, u32 n) {
  const u8* e = TAG_Find(props, prop);
  return !e || TAG_DataLen(e) == n;
}

// A field list property: whole words, 0-terminated inside, at most 20 fields.
bool soundFieldList(const u8* props, TypeCode prop, std::vector<u32>* out) {
  return DB_PropFieldList(props, prop, out) && out->size() <= DB_MAX_KEY_FIELDS;
}

bool fieldTypeAllowed(TypeCode t) {
  switch (t) {
    case TYP_INTEGER:
    case TYP_TEXT:
    case TYP_CODE:
    case TYP_DECIMAL:
    case TYP_OPTION:
    case TYP_BOOLEAN:
    case TYP_TIME:
    case TYP_DATE:
    case TYP_VALUEREF:
    case TYP_DATE_FORMULA:
      return true;
    default:
      return false;
  }
}

const DynArray* nestedAt(const TD* td, u32 i) {
  return reinterpret_cast<const DynArray*>(VA_Slot(static_cast<VArray*>(td->container.block), i));
}

template <class T>
T member(const DynArray* d, size_t offset) {
  T v;
  std::memcpy(&v, reinterpret_cast<const u8*>(d) + offset, sizeof v);
  return v;
}

TdCheck checkShape(const TD* td) {
  const VArray* c = static_cast<const VArray*>(td->container.block);
  if (!(td->container.flags & DA_NESTED) || !c || VA_Count(c) != 3) return TdCheck::shape;
  const u32 expect[3][2] = {{0, sizeof(FieldDesc)}, {0, sizeof(KeyDesc)}, {DA_NESTED, 0}};
  for (u32 i = 0; i < 3; i++) {
    const DynArray* d = nestedAt(td, i);
    const u32 flags = member<u32>(d, offsetof(DynArray, flags));
    const VArray* b = member<const VArray*>(d, offsetof(DynArray, block));
    if ((flags & DA_NESTED) != expect[i][0]) return TdCheck::shape;
    if (expect[i][1] && (!b || VA_SlotSize(b) != expect[i][1])) return TdCheck::shape;
  }
  VArray* cv = static_cast<VArray*>(td->container.block);
  const u8* props = VA_Data(cv, DB_TD_FIELDS);
  const u32 len = VA_DataLen(cv, DB_TD_FIELDS);
  if (len && !DB_PropListSound(props, len)) return TdCheck::tableProps;
  if (!sized(props, DB_PROP_TABLECONTEXT, 4) || !sized(props, DB_PROP_DATAPERCOMPANY, 4) ||
      !sized(props, DB_PROP_TABLESWITCH, 4))
    return TdCheck::tableProps;
  return TdCheck::ok;
}

// The rank of a field in the compiled order: enabled normal, FlowField,
// FlowFilter, then disabled fields.
u32 rankOf(const u8* props) {
  if (!DB_PropGetInt(props, DB_PROP_ENABLED)) return 3;
  return static_cast<u32>(DB_PropGetInt(props, DB_PROP_FIELDCLASS));
}

TdCheck checkFields(const TD* td, u32* normalCount) {
  VArray* fa = DB_TDFields(td);
  const u32 n = VA_Count(fa);
  if (n < 2) return TdCheck::sentinel;
  const FieldDesc* last = DB_TDFieldAt(td, n - 1);
  if (last->number || last->flags || last->type) return TdCheck::sentinel;
  std::vector<u32> numbers;
  u32 previousRank = 0;
  *normalCount = 0;
  if (DB_TDFieldAt(td, 0)->offset != 0) return TdCheck::offsets;
  for (u32 i = 0; i + 1 < n; i++) {
    const FieldDesc* f = DB_TDFieldAt(td, i);
    const u32 len = VA_DataLen(fa, i);
    const u8* props = VA_Data(fa, i);
    if (!DB_PropListSound(props, len)) return TdCheck::fieldProps;
    const u8* name = TAG_Find(props, DB_PROP_FIELDNAME);
    if (!name || TAG_DataLen(name) < 2 || TAG_DataLen(name) > DB_MAX_NAME + 1 ||
        TAG_EntryData(name)[TAG_DataLen(name) - 1] != 0)
      return TdCheck::fieldProps;
    if (!sized(props, DB_PROP_LENGTH, 4) || !sized(props, DB_PROP_FIELDCLASS, 4) ||
        !sized(props, DB_PROP_ENABLED, 4))
      return TdCheck::fieldProps;
    // The option captions are a list of their own that formatting and the
    // filter compiler walk: it must hold together inside its entry.
    const u8* options = TAG_Find(props, DB_PROP_OPTIONSTRING);
    if (options && !DB_PropListSound(TAG_EntryData(options), TAG_DataLen(options)))
      return TdCheck::fieldProps;
    if (f->number < 1 || f->number > DB_MAX_FIELD_NUMBER) return TdCheck::fieldNumber;
    numbers.push_back(f->number);
    if (!fieldTypeAllowed(f->type)) return TdCheck::fieldType;

    i32 size = TYP_ValueSize(f->type, nullptr);
    if (size == -1) {
      if (!TAG_Find(props, DB_PROP_LENGTH)) return TdCheck::offsets;
      const i32 length = DB_PropGetInt(props, DB_PROP_LENGTH);
      if (length < 1 || length > DB_MAX_TEXT_LENGTH) return TdCheck::offsets;
      size = length + static_cast<i32>(TYP_TextKind(f->type));
    }
    const i32 next = DB_TDFieldAt(td, i + 1)->offset;
    if (next - f->offset != static_cast<i32>(RT_Round4(static_cast<u32>(size))))
      return TdCheck::offsets;

    const u32 fieldClass = static_cast<u32>(DB_PropGetInt(props, DB_PROP_FIELDCLASS));
    if (fieldClass > DB_CLASS_FLOWFILTER) return TdCheck::order;
    const u32 rank = rankOf(props);
    if (rank < previousRank) return TdCheck::order;
    previousRank = rank;
    if (rank == 0) ++*normalCount;
  }
  if (DB_RecSizeFor(last->offset) > DB_MAX_RECORD_SIZE) return TdCheck::limits;
  std::sort(numbers.begin(), numbers.end());
  if (std::adjacent_find(numbers.begin(), numbers.end()) != numbers.end())
    return TdCheck::fieldNumber;
  if (*normalCount == 0 || *normalCount > DB_MAX_NORMAL_FIELDS) return TdCheck::limits;
  const i32 storedEnd = DB_TDFieldAt(td, *normalCount)->offset;
  if (storedEnd > DB_MAX_STORED_SIZE) return TdCheck::limits;
  return TdCheck::ok;
}

// A key or SumIndex field: an enabled normal field, not a BLOB (a Decimal for
// SumIndex), once in its list.
bool keyFieldsSound(const TD* td, const std::vector<u32>& list, bool sum) {
  for (size_t i = 0; i < list.size(); i++) {
    const FieldDesc* f = DB_TDField(td, list[i], 0);
    if (!f || f->number == 0) return false;
    const u8* props = DB_FieldProps(f);
    if (rankOf(props) != 0 || f->type == TYP_VALUEREF) return false;
    if (sum && f->type != TYP_DECIMAL) return false;
    if (std::find(list.begin() + static_cast<long>(i) + 1, list.end(), list[i]) != list.end())
      return false;
  }
  return true;
}

TdCheck checkKeys(const TD* td) {
  VArray* ka = DB_TDKeys(td);
  const u32 n = VA_Count(ka);
  if (n < 1) return TdCheck::keys;
  if (n > DB_MAX_KEYS) return TdCheck::limits;
  std::vector<u32> fields, sums;
  for (u32 k = 0; k < n; k++) {
    const u8* props = VA_Data(ka, k);
    if (!DB_PropListSound(props, VA_DataLen(ka, k))) return TdCheck::keyProps;
    if (!sized(props, DB_PROP_KEYENABLED, 4) || !sized(props, DB_PROP_1373, 4))
      return TdCheck::keyProps;
    if (!soundFieldList(props, DB_PROP_KEYFIELDS, &fields) ||
        !soundFieldList(props, DB_PROP_SUMINDEXFIELDS, &sums))
      return TdCheck::keyProps;
    const bool enabled = DB_PropGetInt(props, DB_PROP_KEYENABLED) != 0;
    if (k == 0 && !enabled) return TdCheck::keys;
    if (!enabled) continue;
    if (fields.empty() || !keyFieldsSound(td, fields, false) || !keyFieldsSound(td, sums, true))
      return TdCheck::keys;
  }
  return TdCheck::ok;
}

// What compile computed, against the limits of a definition.
TdCheck checkCompiled(const TD* td) {
  for (u32 k = 0, n = DB_TDKeyCount(td); k < n; k++) {
    if (!DB_TDKeyEnabled(td, k)) continue;
    u32 count = 0;
    DB_TDKeyFieldList(td, k, &count);
    i16 keyLength, sumLength;
    std::memcpy(&keyLength, DB_TDKeySegments(td, k), 2);
    std::memcpy(&sumLength, DB_TDSumSegments(td, k), 2);
    if (count > DB_MAX_KEY_FIELDS || keyLength + sumLength > DB_MAX_KEY_SIZE)
      return TdCheck::limits;
  }
  if (td->storedSize + td->pkSumLength > DB_MAX_STORED_SIZE) return TdCheck::limits;
  return TdCheck::ok;
}

[[noreturn]] void refuse(TD* td, const ObjRec* row, TdCheck check) {
  if (td) MEM_Free(td);
  ObjRec key{};
  if (row) std::memcpy(&key, row, sizeof key);
  DB_Raise(DB_ERR_STORED_TD,
           {DB_ArgObjRec(DB_ARG_TABLE, &key), ArgInt(DB_ARG_NUMBER, static_cast<i64>(check))});
}

}  // namespace

void* DB_TDStoreForm(TD* td) {
  void* block = DA_ToBlock(&td->container, DB_TD_CALLER_DATA);
  DB_TDRefreshViews(td);
  return block;
}

TD* DB_TDFromStored(const void* data, u32 size, const ObjRec* row) {
  const u8* p = static_cast<const u8*>(data);
  // The header's lengths must describe exactly these bytes before anything
  // is allocated from them.
  if (size < DA_STREAM_HEADER + DB_TD_CALLER_DATA) refuse(nullptr, row, TdCheck::header);
  const u32 total = RT_LoadLE32(p), descBytes = RT_LoadLE32(p + 4), nested = RT_LoadLE32(p + 8);
  const u32 caller = RT_LoadLE32(p + 12);
  if (descBytes != DA_STREAM_DESC_BYTES || caller != DB_TD_CALLER_DATA ||
      total != size - DA_STREAM_HEADER - DB_TD_CALLER_DATA || nested < 3 || nested > kMaxNested)
    refuse(nullptr, row, TdCheck::header);
  ObjRec key{};
  if (row) std::memcpy(&key, row, sizeof key);
  if (RT_LoadLE32(p + DA_STREAM_HEADER) != DB_TD_TYPE_TAG)
    DB_ObjRaiseNotFound(DB_ERR_STORED_TYPE_TAG, &key);
  if (RT_LoadLE32(p + DA_STREAM_HEADER + 8) != 1) DB_ObjRaiseNotFound(DB_ERR_STORED_VERSION, &key);

  // The stream into a descriptor on the stack: a refusal of DA_Read leaves
  // nothing allocated.
  struct {
    DynArray da;
    u32 caller[3];
  } read;
  DbReadCursor cursor{p, size};
  DA_Read(&read.da, DB_TD_CALLER_DATA, 0, DB_ReadFromBlock, &cursor);
  if (cursor.left) {
    DynArray* da = &read.da;
    DA_FreeTree(da);
    refuse(nullptr, row, TdCheck::header);
  }
  TD* td = static_cast<TD*>(MEM_AllocZero(sizeof(TD)));
  std::memcpy(&td->container, &read, sizeof read);
  if (td->container.block) MEM_SetOwner(td->container.block, td);
  td->versionA = 1;
  td->isTemplate = 1;  // read through the container until compiled
  if (row) std::memcpy(&td->obj, row, sizeof td->obj);
  // The TD does not own the row's BLOB.
  if (td->obj.definition.word0 & TYP_REF_OWNED) td->obj.definition = ValueRef{0, 0};

  TdCheck check = checkShape(td);
  u32 normal = 0;
  if (check == TdCheck::ok) check = checkFields(td, &normal);
  if (check == TdCheck::ok) check = checkKeys(td);
  if (check != TdCheck::ok) refuse(td, row, check);
  td->isTemplate = 0;
  DB_TDCompile(td);
  check = checkCompiled(td);
  if (check != TdCheck::ok) refuse(td, row, check);
  return td;
}

}  // namespace rt
