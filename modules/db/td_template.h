// td_template.h: building table descriptions: templates, their fields, keys
// and properties, and the builder that makes a whole template from a typed
// item list.
//
// Nothing is validated while a template is edited; DB_TDFromTemplate
// (td_compile) validates and compiles it. Field operations find the field by
// number; a number the template lacks raises DB_ERR_NO_FIELD unless
// DB_CatchList holds it, in which case the operation does nothing.
#pragma once

#include <initializer_list>
#include <span>

#include "db/td.h"
#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

struct TDErrorNote;

// A name cut to 30 characters into out (DB_OBJ_TEXT30 bytes, zero-filled);
// null as empty.
void DB_TDCopyName(char* out, const char* name);

// A new template (owned by the current owner): number, name cut to 30
// characters, the three nested arrays made, template flag set.
TD* DB_NewTDTemplate(i32 tableNo, const char* name);
// Appends {0, number, 0, type} with the name; a type without fixed size also
// gets DB_PROP_LENGTH = valueSize minus the type's overhead (Text 1, Code 2).
void DB_TDAddField(TD* tpl, u32 number, TypeCode type, i32 valueSize, const char* name);
void DB_TDDeleteField(TD* tpl, u32 number);
// Sets a field property from a value in memory (its size is the property
// type's size of the value).
void DB_TDSetFieldPropPtr(TD* tpl, u32 number, TypeCode prop, const void* value);
// Sets a field property of 32 bits (Integer, Boolean and Option properties).
void DB_TDSetFieldProp(TD* tpl, u32 number, TypeCode prop, i32 value);
// Evaluates the text as a value of the property's type (into a block of the
// type's maximum size) and sets it; with the table context {2, the template}
// in the ...PropText form.
void DB_TDSetFieldText(TD* tpl, u32 number, TypeCode prop, const char* text);
void DB_TDSetFieldPropText(TD* tpl, u32 number, TypeCode prop, const char* text);
void DB_TDRemoveFieldProp(TD* tpl, u32 number, TypeCode prop);
// Appends a key; each list is set when it holds a field (0 ends a list).
void DB_TDAddKey(TD* tpl, std::initializer_list<u32> keyFields,
                 std::initializer_list<u32> sumFields = {});
void DB_TDAddKeyLists(TD* tpl, const u32* keyFields, const u32* sumFields);
void DB_TDSetKeyProp(TD* tpl, u32 key, TypeCode prop, const void* value, u32 length);
void DB_TDSetKeyPropText(TD* tpl, u32 key, TypeCode prop, const char* text);
void DB_TDSetTableProp(TD* tpl, TypeCode prop, const void* value);
// For each pair {text property, property} and each enabled field holding the
// text property: evaluates it as the second property's type, sets that and
// removes the text. 1 when the list was not empty.
u32 DB_TDEvaluateTextProps(TD* tpl, std::initializer_list<TypeCode> pairs);

// The field with that number in a template, or null (raising as above).
FieldDesc* DB_TDTemplateField(TD* tpl, u32 number, u32* outIndex);

// ---- the builder --------------------------------------------------------------------

// An item the builder does not know, or one that names a current field or key
// when there is none (a fault of the calling code).
constexpr ErrorCode DB_ERR_BUILD_TAG = 0x313052A;  // %7 the tag

// How the builder reads the texts of a caption base: the text of `id` in
// `language` into out (size bytes), its length, 0 when there is none. The
// message texts by default.
using DbTextLookupFn = u32 (*)(char* out, u32 size, TextId id, LanguageId language);
extern DbTextLookupFn DB_TextLookup;

// One item of a DB_TDBuild list: a tag with its value. Tags:
//   1 name (text)              2 caption base (TextId in num)
//   3 field (num = number, type) 4 compile at the end
//   0xB02 field name (text)    0x1340, 0x1333, 0x1337 Integer of the current field
//   0x1335, 0x1336, 0x133B, 0x2864 text evaluated as the tag's type
//   0x1341 new key (fields)    0x1342 SumIndex of the current key (fields)
//   0x1344 Integer of the current key
//   0x1345, 0x1346, 0x1347 Integer table properties
//   0x1356 table fields (fields)
// Field lists are held in the item itself, so that an item list may outlive
// the expression that made it; a list longer than 20 fields raises at build.
constexpr u32 DB_BUILD_LIST_MAX = 21;
struct TDItem {
  u32 tag;
  i64 num;
  TypeCode type;
  const char* text;
  u32 count;                      // fields in `fields`
  u32 fields[DB_BUILD_LIST_MAX];  // without the terminating 0
};
constexpr u32 DB_BUILD_NAME = 1;
constexpr u32 DB_BUILD_CAPTIONBASE = 2;
constexpr u32 DB_BUILD_FIELD = 3;
constexpr u32 DB_BUILD_COMPILE = 4;

inline TDItem TDName(const char* name) { return {DB_BUILD_NAME, 0, 0, name, 0, {}}; }
inline TDItem TDCaptionBase(TextId base) { return {DB_BUILD_CAPTIONBASE, base, 0, nullptr, 0, {}}; }
inline TDItem TDField(u32 number, TypeCode type) {
  return {DB_BUILD_FIELD, number, type, nullptr, 0, {}};
}
inline TDItem TDCompile() { return {DB_BUILD_COMPILE, 0, 0, nullptr, 0, {}}; }
inline TDItem TDInt(TypeCode prop, i32 value) { return {prop, value, 0, nullptr, 0, {}}; }
inline TDItem TDText(TypeCode prop, const char* text) { return {prop, 0, 0, text, 0, {}}; }
// More than 21 fields are cut here; the builder refuses more than 20.
inline TDItem TDFields(TypeCode prop, std::initializer_list<u32> fields) {
  TDItem item{prop, 0, 0, nullptr, 0, {}};
  for (u32 f : fields) {
    if (item.count == DB_BUILD_LIST_MAX) break;
    item.fields[item.count++] = f;
  }
  return item;
}

// Builds a template from the items; returns it, or with DB_BUILD_COMPILE
// the compiled TD (the template is freed). An unknown tag raises
// DB_ERR_BUILD_TAG.
TD* DB_TDBuild(i32 tableNo, TDErrorNote* note, std::span<const TDItem> items);
inline TD* DB_TDBuild(i32 tableNo, TDErrorNote* note, std::initializer_list<TDItem> items) {
  return DB_TDBuild(tableNo, note, std::span<const TDItem>(items.begin(), items.size()));
}

}  // namespace rt
