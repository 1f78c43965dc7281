// td_read.cpp: the readers of a table description that hide whether it is a
// template (everything in the container) or compiled (views into it).
#include <cstring>

#include "db/td.h"
#include "rt/taglist.h"

namespace rt {

namespace {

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
  std::memcpy(&block, reinterpret_cast<const u8*>(d) + offsetof(DynArray, block), sizeof block);
  return static_cast<VArray*>(block);
}

}  // namespace

DynArray* DB_TDFieldArrayDesc(TD* td) { return nested(td, DB_TD_FIELDS); }
DynArray* DB_TDKeyArrayDesc(TD* td) { return nested(td, DB_TD_KEYS); }

VArray* DB_TDFields(const TD* td) {
  return td->isTemplate ? nestedBlock(td, DB_TD_FIELDS) : td->fieldView;
}

VArray* DB_TDKeys(const TD* td) {
  return td->isTemplate ? nestedBlock(td, DB_TD_KEYS) : td->keyView;
}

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

u32 DB_TDFieldSlots(const TD* td) {
  const VArray* f = DB_TDFields(td);
  return f ? VA_Count(f) : 0;
}

u32 DB_TDKeyCount(const TD* td) {
  const VArray* k = DB_TDKeys(td);
  return k ? VA_Count(k) : 0;
}

FieldDesc* DB_TDFieldAt(const TD* td, u32 index) {
  return reinterpret_cast<FieldDesc*>(VA_Slot(DB_TDFields(td), index));
}

KeyDesc* DB_TDKeyAt(const TD* td, u32 index) {
  return reinterpret_cast<KeyDesc*>(VA_Slot(DB_TDKeys(td), index));
}

const u8* DB_FieldProps(const FieldDesc* field) {
  return reinterpret_cast<const u8*>(field) + (field->propOffset & ~VA_PAD_MASK);
}

const u8* DB_KeyProps(const KeyDesc* key) {
  return reinterpret_cast<const u8*>(key) + (key->propOffset & ~VA_PAD_MASK);
}

u32 DB_TDPrimaryKeyFieldCount(const TD* td) {
  if (DB_TDKeyCount(td) == 0) return 0;
  const u8* entry = TAG_Find(DB_KeyProps(DB_TDKeyAt(td, 0)), DB_PROP_KEYFIELDS);
  if (!entry) return 0;
  const u8* data = TAG_EntryData(entry);
  const u32 words = TAG_DataLen(entry) / 4;
  u32 n = 0;
  for (u32 i = 0; i < words; i++) {
    u32 f;
    std::memcpy(&f, data + 4 * i, 4);
    if (!f) break;
    n++;
  }
  return n;
}

}  // namespace rt
