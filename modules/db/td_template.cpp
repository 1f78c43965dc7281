// td_template.cpp: templates and their fields, keys and properties.
#include "db/td_template.h"

#include <algorithm>
#include <cstring>

#include "db/db_err.h"
#include "rt/dynarray.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "types/typ.h"

namespace rt {

namespace {

// Edits table descriptions in template form: fields and keys are elements of nested arrays, and
// their names, lengths and field lists hang on them as property tags. DB_NewTDTemplate makes the
// container; the add functions append an element with an empty property list (the 4 zero bytes
// here) and then tag it by its index. Later field edits first turn a field number into an index
// through DB_TDTemplateField, while keys are addressed by position. Field numbers and types are
// stored as given, duplicates included.
const u32 kEmptyList = 0;

// The container: three nested elements (fields, keys, a nested array nothing
// fills); the field and key arrays grow by 1000 bytes.
const uptr kContainer[] = {DA_NESTED,
                           sizeof(DynArray),
                           0,
                           DA_DESC_ELEMENT,
                           0,
                           sizeof(FieldDesc),
                           1000,
                           DA_DESC_END,
                           DA_DESC_ELEMENT,
                           0,
                           sizeof(KeyDesc),
                           1000,
                           DA_DESC_END,
                           DA_DESC_ELEMENT,
                           DA_NESTED,
                           sizeof(DynArray),
                           0,
                           DA_DESC_END,
                           DA_DESC_END};

[[noreturn]] void raiseNoField(const TD* tpl, u32 number) {
  DbFieldRef ref;
  DB_FieldRefTD(&ref, tpl, number, 0);
  DB_Raise(DB_ERR_NO_FIELD, {DB_ArgTD(DB_ARG_TABLE, tpl), DB_ArgFieldRef(DB_ARG_FIELD, &ref)});
}

// Bytes of a 0-terminated field list, terminator included.
u32 listBytes(const u32* list) {
  u32 n = 0;
  if (list)
    while (list[n]) n++;
  // A null list counts as an empty one and gives 4 bytes; {1, 2, 0} gives n = 2 and so 12 bytes.
  return 4 * (n + 1);
}

}  // namespace

void DB_TDCopyName(char* out, const char* name) {
  // The copy below leaves out the terminator, so the zero fill has to supply it; it also turns a
  // null name into an empty text.
  std::memset(out, 0, DB_OBJ_TEXT30);
  if (!name) return;
  const size_t n = std::min<size_t>(std::strlen(name), DB_MAX_NAME);
  std::memcpy(out, name, n);
}

TD* DB_NewTDTemplate(i32 tableNo, const char* name) {
  TD* td = static_cast<TD*>(MEM_AllocZero(sizeof(TD)));
  DA_Create(&td->container, kContainer);
  // The container's blocks belong to the TD: freeing it frees them.
  MEM_SetOwner(td->container.block, td);
  td->typeTag = DB_TD_TYPE_TAG;
  td->versionA = 1;
  td->versionB = 1;
  td->obj.type = DB_OBJTYPE_TABLE;
  td->obj.id = tableNo;
  DB_TDCopyName(td->obj.name, name);
  td->isTemplate = 1;
  return td;
}

FieldDesc* DB_TDTemplateField(TD* tpl, u32 number, u32* outIndex) {
  // The catch list is taken before the search, so a caught DB_ERR_NO_FIELD covers this one lookup,
  // whether or not the field is found.
  DbTakenCatch caught;
  const u32 n = DB_TDFieldSlots(tpl);
  // Number 0 never matches: the loop is skipped and the field counts as missing.
  for (u32 i = 0; number && i < n; i++) {
    FieldDesc* f = DB_TDFieldAt(tpl, i);
    if (f->number == number) {
      if (outIndex) *outIndex = i;
      return f;
    }
  }
  if (!caught.holds(DB_ERR_NO_FIELD)) raiseNoField(tpl, number);
  return nullptr;
}

void DB_TDAddField(TD* tpl, u32 number, TypeCode type, i32 valueSize, const char* name) {
  DynArray* fields = DB_TDFieldArrayDesc(tpl);
  // The count before the insert is the index of the new element, which the tags below need.
  const u32 index = VA_Count(DB_TDFields(tpl));
  FieldDesc image{0, number, 0, type, 0};
  DA_Insert(fields, index, &image, &kEmptyList, sizeof kEmptyList);
  char buf[DB_OBJ_TEXT30];
  DB_TDCopyName(buf, name);
  DA_SetTag(DB_TDFieldArrayDesc(tpl), index, DB_PROP_FIELDNAME, buf,
            static_cast<u32>(std::strlen(buf) + 1));
  // Only types without a fixed size reach this: a Code field with valueSize 22 gets length 22 - 2
  // = 20. For other types valueSize is ignored.
  if (TYP_ValueSize(type, nullptr) == -1) {
    const i32 length = valueSize - static_cast<i32>(TYP_TextKind(type));
    DA_SetTag(DB_TDFieldArrayDesc(tpl), index, DB_PROP_LENGTH, &length, 4);
  }
}

void DB_TDDeleteField(TD* tpl, u32 number) {
  u32 index;
  // Only the field element goes; key lists that name the number keep it.
  if (DB_TDTemplateField(tpl, number, &index)) DA_Delete(DB_TDFieldArrayDesc(tpl), index);
}

// Sets a property of the field from n bytes.
static void setFieldTag(TD* tpl, u32 number, TypeCode prop, const void* value, u32 n) {
  // Stays unset when the lookup returns null, so it may be read only after a hit.
  u32 index;
  if (DB_TDTemplateField(tpl, number, &index))
    DA_SetTag(DB_TDFieldArrayDesc(tpl), index, prop, value, n);
}

void DB_TDSetFieldPropPtr(TD* tpl, u32 number, TypeCode prop, const void* value) {
  const i32 n = TYP_ValueSize(prop, value);
  // A negative size, from a type that cannot tell it, becomes 0 instead of wrapping to a huge
  // unsigned length.
  setFieldTag(tpl, number, prop, value, n < 0 ? 0 : static_cast<u32>(n));
}

void DB_TDSetFieldProp(TD* tpl, u32 number, TypeCode prop, i32 value) {
  setFieldTag(tpl, number, prop, &value, 4);
}

void DB_TDRemoveFieldProp(TD* tpl, u32 number, TypeCode prop) {
  u32 index;
  if (DB_TDTemplateField(tpl, number, &index)) DA_RemoveTag(DB_TDFieldArrayDesc(tpl), index, prop);
}

void DB_TDAddKeyLists(TD* tpl, const u32* keyFields, const u32* sumFields) {
  const u32 index = VA_Count(DB_TDKeys(tpl));
  KeyDesc image{0, 0};
  DA_Insert(DB_TDKeyArrayDesc(tpl), index, &image, &kEmptyList, sizeof kEmptyList);
  // An empty list leaves the property off altogether rather than storing a lone terminator.
  if (keyFields && keyFields[0])
    DA_SetTag(DB_TDKeyArrayDesc(tpl), index, DB_PROP_KEYFIELDS, keyFields, listBytes(keyFields));
  if (sumFields && sumFields[0])
    DA_SetTag(DB_TDKeyArrayDesc(tpl), index, DB_PROP_SUMINDEXFIELDS, sumFields,
              listBytes(sumFields));
}

void DB_TDAddKey(TD* tpl, std::initializer_list<u32> keyFields,
                 std::initializer_list<u32> sumFields) {
  // The loops fill at most DB_MAX_KEY_FIELDS + 1 slots, so the last one stays 0 and ends the list.
  // A list that is too long thus arrives one field over the limit, not cut to a permitted length.
  u32 keys[DB_MAX_KEY_FIELDS + 2] = {};
  u32 sums[DB_MAX_KEY_FIELDS + 2] = {};
  u32 n = 0;
  for (u32 f : keyFields) {
    if (!f || n == DB_MAX_KEY_FIELDS + 1) break;
    keys[n++] = f;
  }
  n = 0;
  for (u32 f : sumFields) {
    if (!f || n == DB_MAX_KEY_FIELDS + 1) break;
    sums[n++] = f;
  }
  DB_TDAddKeyLists(tpl, keys, sums);
}

void DB_TDSetKeyProp(TD* tpl, u32 key, TypeCode prop, const void* value, u32 length) {
  DA_SetTag(DB_TDKeyArrayDesc(tpl), key, prop, value, length);
}

void DB_TDSetTableProp(TD* tpl, TypeCode prop, const void* value) {
  const i32 n = TYP_ValueSize(prop, value);
  // Table properties hang on the fields element of the outer container, not on a single field.
  DA_SetTag(&tpl->container, DB_TD_FIELDS, prop, value, n < 0 ? 0 : static_cast<u32>(n));
}

}  // namespace rt
