// td_read.cpp: the readers of a table description that hide whether it is a
// template (everything in the container) or compiled (views into it).
#include <algorithm>
#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/field.h"
#include "db/td.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "types/cht.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

// An end entry on its own (id 0), returned in place of null so that callers can search the result
// as an empty list.
const u8 kEmptyList[4] = {0, 0, 0, 0};

VArray* containerBlock(const TD* td) { return static_cast<VArray*>(td->container.block); }

// The nested descriptor in slot i of the container. Its members are read by
// value: the descriptor is packed to 4 inside the slot.
DynArray* nested(const TD* td, u32 i) {
  VArray* c = containerBlock(td);
  if (!c || i >= VA_Count(c)) return nullptr;
  return reinterpret_cast<DynArray*>(VA_Slot(c, i));
}

VArray* nestedBlock(const TD* td, u32 i) {
  DynArray* d = nested(td, i);
  if (!d) return nullptr;
  void* block;
  // Packed to 4, the pointer may sit at an address not aligned for it, so its bytes are copied out
  // instead of being read through d->block.
  std::memcpy(&block, reinterpret_cast<const u8*>(d) + offsetof(DynArray, block), sizeof block);
  return static_cast<VArray*>(block);
}

}  // namespace

DynArray* DB_TDFieldArrayDesc(TD* td) { return nested(td, DB_TD_FIELDS); }
DynArray* DB_TDKeyArrayDesc(TD* td) { return nested(td, DB_TD_KEYS); }

// DB_TDFromStored depends on this switch: it keeps isTemplate at 1 while its checks run, because
// the views are still null before DB_TDCompile.
VArray* DB_TDFields(const TD* td) {
  return td->isTemplate ? nestedBlock(td, DB_TD_FIELDS) : td->fieldView;
}

VArray* DB_TDKeys(const TD* td) {
  return td->isTemplate ? nestedBlock(td, DB_TD_KEYS) : td->keyView;
}

// The table's own properties are the data of the container slot whose fixed part holds the field
// array's descriptor.
const u8* DB_TDTableProps(const TD* td) {
  VArray* c = containerBlock(td);
  if (!c || VA_Count(c) <= DB_TD_FIELDS) return kEmptyList;
  const u8* p = VA_Data(c, DB_TD_FIELDS);
  return p ? p : kEmptyList;
}

const u8* DB_TDProps(const TD* td) {
  if (td->isTemplate || !td->propView) return DB_TDTableProps(td);
  return td->propView;
}

// Counts slots, so a compiled TD's closing sentinel (number 0) is included; loops over fields have
// to skip it.
u32 DB_TDFieldSlots(const TD* td) {
  const VArray* f = DB_TDFields(td);
  return f ? VA_Count(f) : 0;
}

u32 DB_TDKeyCount(const TD* td) {
  const VArray* k = DB_TDKeys(td);
  return k ? VA_Count(k) : 0;
}

// The index goes to VA_Slot unchecked: it must be below DB_TDFieldSlots, which also rules out a
// null array.
FieldDesc* DB_TDFieldAt(const TD* td, u32 index) {
  return reinterpret_cast<FieldDesc*>(VA_Slot(DB_TDFields(td), index));
}

KeyDesc* DB_TDKeyAt(const TD* td, u32 index) {
  return reinterpret_cast<KeyDesc*>(VA_Slot(DB_TDKeys(td), index));
}

// propOffset counts from the descriptor's own address, so a FieldDesc copied elsewhere no longer
// leads to its properties. The VA_PAD_MASK bits are not part of the distance.
const u8* DB_FieldProps(const FieldDesc* field) {
  return reinterpret_cast<const u8*>(field) + (field->propOffset & ~VA_PAD_MASK);
}

const u8* DB_KeyProps(const KeyDesc* key) {
  return reinterpret_cast<const u8*>(key) + (key->propOffset & ~VA_PAD_MASK);
}

u32 DB_TDPrimaryKeyFieldCount(const TD* td) {
  if (DB_TDKeyCount(td) == 0) return 0;
  std::vector<u32> fields;
  DB_PropFieldList(DB_KeyProps(DB_TDKeyAt(td, 0)), DB_PROP_KEYFIELDS, &fields);
  return static_cast<u32>(fields.size());
}

// False means the list is malformed, though out keeps what was read: words 1, 2, 0 give {1, 2} and
// true; 1, 2 without the zero give {1, 2} and false. An absent property is an empty list and true.
bool DB_PropFieldList(const u8* props, TypeCode prop, std::vector<u32>* out) {
  out->clear();
  const u8* entry = TAG_Find(props, prop);
  if (!entry) return true;
  const u8* data = TAG_EntryData(entry);
  const u32 length = TAG_DataLen(entry);
  for (u32 at = 0; at + 4 <= length; at += 4) {
    const u32 f = RT_LoadLE32(data + at);
    if (!f) return length % 4 == 0;
    out->push_back(f);
  }
  return false;
}

// A secondary key's fields followed by the primary key fields it lacks: {3, 1} with primary {1, 2}
// gives {3, 1, 2}. Key 0 comes back as it is, a key out of range as an empty list.
std::vector<u32> DB_TDExtendedKeyFields(const TD* td, u32 key) {
  std::vector<u32> fields;
  if (key >= DB_TDKeyCount(td)) return fields;
  DB_PropFieldList(DB_KeyProps(DB_TDKeyAt(td, key)), DB_PROP_KEYFIELDS, &fields);
  if (key == 0) return fields;
  std::vector<u32> primary;
  DB_PropFieldList(DB_KeyProps(DB_TDKeyAt(td, 0)), DB_PROP_KEYFIELDS, &primary);
  for (u32 p : primary)
    if (std::find(fields.begin(), fields.end(), p) == fields.end()) fields.push_back(p);
  return fields;
}

// ---- reading a compiled TD -------------------------------------------------------------

const char* DB_TDCaption(const TD* td) {
  const u8* props = DB_TDProps(td);
  if (const void* c = ML_GetTextIdProperty(props, DB_PROP_CAPTIONID, ML_PROP_CAPTION))
    return static_cast<const char*>(c);
  if (const void* c = ML_GetLanguageProperty(props, DB_PROP_CAPTION_ML))
    return static_cast<const char*>(c);
  return td->obj.name;
}

u32 DB_TDFieldCount(const TD* td, u32 flags) {
  if (!(flags & DB_FIELDS_ALL)) return td->enabledCount;
  const u32 n = DB_TDFieldSlots(td);
  // The compiled sentinel is left out, so 5 slots give 4; the test for 0 keeps n - 1 from
  // wrapping.
  return td->isTemplate || n == 0 ? n : n - 1;
}

namespace {
FieldDesc* fieldByNumber(const TD* td, u32 number) {
  const u32 n = DB_TDFieldSlots(td);
  // Number 0 never enters the loop, otherwise it would match the sentinel.
  for (u32 i = 0; number && i < n; i++) {
    FieldDesc* f = DB_TDFieldAt(td, i);
    if (f->number == number) return f;
  }
  return nullptr;
}
}  // namespace

// With raise set, a miss still returns null when the catch taken here holds DB_ERR_NO_FIELD, so
// callers passing 1 must test the result too.
FieldDesc* DB_TDField(const TD* td, u32 number, u32 raise) {
  if (!raise) return fieldByNumber(td, number);
  DbTakenCatch caught;
  if (FieldDesc* f = fieldByNumber(td, number)) return f;
  if (caught.holds(DB_ERR_NO_FIELD)) return nullptr;
  DbFieldRef ref;
  DB_FieldRefTD(&ref, td, number, 0);
  DB_Raise(DB_ERR_NO_FIELD, {DB_ArgTD(DB_ARG_TABLE, td), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
}

FieldDesc* DB_TDFieldByName(const TD* td, const char* name) {
  const u32 n = DB_TDFieldSlots(td);
  for (u32 i = 0; i < n; i++) {
    FieldDesc* f = DB_TDFieldAt(td, i);
    const char* fieldName = f->number ? DB_FieldName(f) : nullptr;
    if (fieldName && CHT_CompareText(name, fieldName, CHT_UPPER) == 0) return f;
  }
  return nullptr;
}

// Reads the descriptor's flag, not the DB_PROP_KEYENABLED property that DB_TDToggleKey edits. A
// key out of range counts as disabled.
u32 DB_TDKeyEnabled(const TD* td, u32 key) {
  return key < DB_TDKeyCount(td) && !(DB_TDKeyAt(td, key)->flags & DB_KEY_DISABLED);
}

namespace {
const u8* keyData(const DynArray& da, u32 element) {
  const VArray* va = static_cast<const VArray*>(da.block);
  if (!va || element >= VA_Count(va)) return nullptr;
  return VA_Data(const_cast<VArray*>(va), element);
}
}  // namespace

// Key and sum segments alternate in one array: key 3 has elements 6 and 7. keyFieldLists pairs
// field list and positions the same way.
const u8* DB_TDKeySegments(const TD* td, u32 key) { return keyData(td->keySegments, 2 * key); }
const u8* DB_TDSumSegments(const TD* td, u32 key) { return keyData(td->keySegments, 2 * key + 1); }
const u8* DB_TDKeyPositions(const TD* td, u32 key) {
  return keyData(td->keyFieldLists, 2 * key + 1);
}

// The list points into the TD's own data and ends with a 0 that count leaves out.
const u32* DB_TDKeyFieldList(const TD* td, u32 key, u32* count) {
  const u8* entry = keyData(td->keyFieldLists, 2 * key);
  *count = 0;
  if (!entry) return nullptr;
  const u32* list = reinterpret_cast<const u32*>(TAG_EntryData(entry));
  while (list[*count]) (*count)++;
  return list;
}

// Looks for keys that begin with the given fields; bytes is 4 per field. For {1, 2} (8 bytes) and
// keys {1, 2, 3, 4} and {1, 2, 3}, best 0 takes the first, best 1 the second as the shorter. An
// exact match ends the search at once; outIndex is untouched when 0 is returned.
u32 DB_TDFindBestKey(const TD* td, const u32* fields, u32* outIndex, u32 bytes, u32 exact,
                     u32 enabledOnly, u32 best) {
  u32 found = 0, shortest = 0;
  for (u32 k = 0, n = DB_TDKeyCount(td); k < n; k++) {
    if (enabledOnly && !DB_TDKeyEnabled(td, k)) continue;
    u32 count = 0;
    const u32* list = DB_TDKeyFieldList(td, k, &count);
    if (!list) continue;
    const u32 length = 4 * count;
    // The length test comes first so that memcmp cannot run past a shorter list.
    if (length < bytes || std::memcmp(list, fields, bytes) != 0) continue;
    if (length == bytes) {
      *outIndex = k;
      return 1;
    }
    if (exact) continue;
    if (!best) {
      *outIndex = k;
      return 1;
    }
    // Strictly shorter, so among equal lengths the lowest key number stays.
    if (!found || length < shortest) {
      found = 1;
      shortest = length;
      *outIndex = k;
    }
  }
  return found;
}

u32 DB_TDFindKey(const TD* td, const u32* fields, u32* outIndex, u32 bytes, u32 exact,
                 u32 enabledOnly) {
  return DB_TDFindBestKey(td, fields, outIndex, bytes, exact, enabledOnly, 0);
}

void DB_TDConvertRecord(const TD* td, void* record, u32 toStored, u32 primaryKeyOnly) {
  u32 count = td->normalCount;
  // Relies on the primary key fields being the first descriptors of the compiled order, since the
  // transform starts at field 0.
  if (primaryKeyOnly) count = DB_TDPrimaryKeyFieldCount(td);
  if (!count) return;
  CHT_KeyTransform(record, &DB_TDFieldAt(td, 0)->type, count, toStored ? 1 : 0, 12);
}

// A secondary key image is packed in key order, so offsets are summed from field sizes: sizes 4
// and 12 give offsets 0 and 4, and the closing pair holds 16.
void DB_TDConvertKey(const TD* td, void* keyImage, u32 toStored, u32 key) {
  if (key == 0) {
    DB_TDConvertRecord(td, keyImage, toStored, 1);
    return;
  }
  u32 count = 0;
  const u32* list = DB_TDKeyFieldList(td, key, &count);
  std::vector<u16> pairs;
  u16 at = 0;
  for (u32 i = 0; i < count; i++) {
    const FieldDesc* f = DB_TDField(td, list[i], 1);
    // A field that is not found becomes a zero-size entry, which keeps the pairs in step with
    // count.
    const TypeCode type = f ? f->type : TYP_VARBYTES;
    pairs.push_back(type);
    pairs.push_back(at);
    at = static_cast<u16>(at + (f ? DB_FieldSize(f) : 0));
  }
  pairs.push_back(0);
  pairs.push_back(at);
  if (count) CHT_KeyTransform(keyImage, pairs.data(), count, toStored ? 1 : 0, 0);
}

// The last answer is remembered in both TDs and used only while each names the other's serial.
// Once a is compared with a third TD, its partner changes and a and b are compared afresh. A
// serial of 0 never uses the memory.
u32 DB_TDSameStoredLayout(TD* a, TD* b) {
  if (a->serial && b->serial && a->layoutPartner == b->serial && b->layoutPartner == a->serial)
    return a->layoutAnswer;
  u32 same = a->normalCount == b->normalCount && a->storedSize == b->storedSize &&
             a->hasBlob == b->hasBlob;
  // same already implies equal normalCount, so i is valid for b as well.
  for (u32 i = 0; same && i < a->normalCount; i++) {
    const FieldDesc* fa = DB_TDFieldAt(a, i);
    const FieldDesc* fb = DB_TDFieldAt(b, i);
    same = fa->number == fb->number && DB_FieldSameLayout(fa, fb);
  }
  a->layoutPartner = b->serial;
  a->layoutAnswer = same;
  b->layoutPartner = a->serial;
  b->layoutAnswer = same;
  return same;
}

// For key 0, data is a record and every normal field is checked at its offset, not just the key's;
// for other keys it is a packed key image, walked field by field. outField is set only on failure.
ErrorCode DB_TDCheckValues(const TD* td, const void* data, u32 key, u32* outField) {
  const u8* p = static_cast<const u8*>(data);
  if (key == 0) {
    for (u32 i = 0; i < td->normalCount; i++) {
      const FieldDesc* f = DB_TDFieldAt(td, i);
      if (ErrorCode rc = DB_FieldCheckStored(p + f->offset, f)) {
        *outField = f->number;
        return rc;
      }
    }
    return 0;
  }
  u32 count = 0;
  const u32* list = DB_TDKeyFieldList(td, key, &count);
  for (u32 i = 0; i < count; i++) {
    const FieldDesc* f = DB_TDField(td, list[i], 1);
    if (!f) continue;
    if (ErrorCode rc = DB_FieldCheckStored(p, f)) {
      *outField = f->number;
      return rc;
    }
    p += DB_FieldSize(f);
  }
  return 0;
}

u32 DB_TDDataPerCompany(const TD* td) {
  return DB_PropGetInt(DB_TDProps(td), DB_PROP_DATAPERCOMPANY) != 0;
}

}  // namespace rt
