// formula_type.cpp: the non-text methods of type class 0x13 (see
// formula_type.h): the subtype and property table, sizes of the stored
// layouts, walk, elements of error-message arguments, defaults, value names
// and maximum sizes.
//
// One table row per subtype 0x00..0x76 says what the subtype is: its base
// (the subtype itself when the class handles it), how its size is found, its
// default, its largest size and the text of its value names. Rows marked
// kNameOnly exist only as names: every other method refuses them as it
// refuses subtypes beyond the table.
#include <cstring>

#include "db/formula_type.h"
#include "rt/byteorder.h"
#include "db/field.h"
#include "db/rec.h"
#include "rt/taglist.h"
#include "types/typ_ref.h"
#include "types/typ_compound.h"

namespace rt {

DbFormulaHooks DB_FormulaHooks = {};

namespace {

enum class Size : u8 {
  kNameOnly,   // a subtype with a name and nothing else
  kFixed,      // `size` bytes
  kPointer,    // an in-memory record: `size` is its sizeof
  kFieldList,  // u32 numbers ended by 0
  kCalc,       // 16 bytes and a filter list
  kList,       // a TagList
  kEntry,      // one TagList entry
  kElement,    // a filter element
  kPermList,   // 12-byte entries ended by an id of 0
  kEntryList,  // 12-byte entries ended by a zero first word
  kFromBase,   // a property: its base type answers
};

enum class Def : u8 {
  kNone,       // TYP_STATUS_NO_DEFAULT
  kWord,       // a u32 `value`
  kEmptyList,  // 4 zero bytes
  kZeroFixed,  // `size` zero bytes
  kEmptyText,  // ""
  kZeroFill,   // the caller's whole buffer zero
};

struct Row {
  Size sizeKind;
  TypeCode base;  // 0: the subtype itself
  u32 size;
  Def def;
  u32 value;
  i32 maxSize;  // -1: none of its own
  TextId names;
};

constexpr Row kNameOnlyRow = {Size::kNameOnly, 0, 0, Def::kNone, 0, -1, 0};

// Rows by kind, to keep the table readable.
constexpr Row option(TextId names, Def def = Def::kWord) {
  return {Size::kFromBase, TYP_OPTION, 0, def, 0, -1, names};
}
constexpr Row fixed(u32 size, Def def = Def::kNone) {
  return {Size::kFixed, 0, size, def, 0, -1, 0};
}
constexpr Row pointer(u32 size) { return {Size::kPointer, 0, size, Def::kNone, 0, -1, 0}; }
constexpr Row list(Def def, i32 maxSize) { return {Size::kList, 0, 0, def, 0, maxSize, 0}; }
constexpr Row element() {
  return {Size::kElement, 0, 0, Def::kNone, 0, DB_FILTERELEMENT_MAXSIZE, 0};
}
constexpr Row prop(TypeCode base, Def def = Def::kNone, u32 value = 0, i32 maxSize = -1) {
  return {Size::kFromBase, base, 0, def, value, maxSize, 0};
}
constexpr Row boolean(u32 value) { return prop(TYP_BOOLEAN, Def::kWord, value); }
constexpr Row booleanNone() { return prop(TYP_BOOLEAN); }

constexpr Row kRows[DB_FORMULA_LAST_SUBTYPE + 1] = {
    /* 00 object type      */ option(DB_TEXT_OBJTYPE_CAPTIONS),
    /* 01 OBJREC           */ fixed(static_cast<u32>(sizeof(ObjRec))),
    /* 02 table ref        */ fixed(4),
    /* 03 field ref        */ fixed(4),
    /* 04 field list       */ {Size::kFieldList, 0, 0, Def::kNone, 0, DB_FIELDLIST_MAXSIZE, 0},
    /* 05 field type       */ prop(TYP_TYPECODE),
    /* 06 field class      */ option(DB_TEXT_FIELDCLASS_CAPTIONS),
    /* 07 calc method      */ option(DB_TEXT_CALCMETHOD_CAPTIONS),
    /* 08 CalcFormula      */ {Size::kCalc, 0, 0, Def::kNone, 0, DB_FORMULA_MAXSIZE, 0},
    /* 09 field filter     */ {Size::kEntry, 0, 0, Def::kEmptyList, 0, DB_FIELDFILTER_MAXSIZE, 0},
    /* 0A calc filters     */ list(Def::kEmptyList, DB_FORMULA_MAXSIZE),
    /* 0B object type 2    */ fixed(4),
    /* 0C object type 3    */ fixed(4),
    /* 0D object type 5    */ fixed(4),
    /* 0E object type 4    */ fixed(4),
    /* 0F fixed list       */ fixed(DB_FIELDLIST_MAXSIZE, Def::kZeroFixed),
    /* 10 fixed list       */ fixed(DB_FIELDLIST_MAXSIZE, Def::kZeroFixed),
    /* 11 TableRelation    */ list(Def::kNone, DB_FORMULA_MAXSIZE),
    /* 12 OBJID            */ fixed(8),
    /* 13 REC              */ pointer(sizeof(void*)),
    /* 14 TD               */ pointer(sizeof(void*)),
    /* 15                  */ kNameOnlyRow,
    /* 16 FIELDDESC        */ pointer(sizeof(void*)),
    /* 17 KEYREF           */ pointer(sizeof(DbKeyRef)),
    /* 18 RECREF           */ pointer(sizeof(DbRecRef)),
    /* 19 FIELDREF         */ pointer(sizeof(DbFieldRef)),
    /* 1A FIELDVALUE       */ pointer(sizeof(DbFieldValue)),
    /* 1B permission       */ fixed(DB_PERMISSION_SIZE),
    /* 1C view             */ list(Def::kEmptyList, DB_FORMULA_MAXSIZE),
    /* 1D sort order       */ option(DB_TEXT_SORTORDER_CAPTIONS, Def::kNone),
    /* 1E field filters    */ list(Def::kEmptyList, DB_FORMULA_MAXSIZE),
    /* 1F permission list  */
    {Size::kPermList, 0, 0, Def::kNone, 0, DB_PERMISSIONLIST_MAXSIZE, 0},
    /* 20 object type 10   */ fixed(4),
    /* 21 filter kind      */ option(DB_TEXT_FILTERKIND_CAPTIONS),
    /* 22 element          */ element(),
    /* 23 filter list      */ list(Def::kEmptyList, DB_FORMULA_MAXSIZE),
    /* 24 filter kind 2    */ option(DB_TEXT_FILTERKIND2_CAPTIONS),
    /* 25 element          */ element(),
    /* 26 filter list      */ list(Def::kEmptyList, DB_FORMULA_MAXSIZE),
    /* 27 element          */ element(),
    /* 28 filter list      */ list(Def::kEmptyList, DB_FORMULA_MAXSIZE),
    /* 29 element          */ element(),
    /* 2A filter list      */ list(Def::kEmptyList, DB_FORMULA_MAXSIZE),
    /* 2B entry list       */ {Size::kEntryList, 0, 0, Def::kNone, 0, -1, 0},
    /* 2C                  */ kNameOnlyRow,
    /* 2D                  */ kNameOnlyRow,
    /* 2E                  */ kNameOnlyRow,
    /* 2F option           */ option(DB_TEXT_OPTION_CAPTIONS),
    /* 30                  */ kNameOnlyRow,
    /* 31                  */ kNameOnlyRow,
    /* 32                  */ kNameOnlyRow,
    /* 33 FIELDCLASS       */ prop(DB_TYPE_FIELDCLASS, Def::kWord, 0),
    /* 34                  */ kNameOnlyRow,
    /* 35 INITVALUE        */ prop(TYP_TYPEDVALUE, Def::kNone, 0, 256),
    /* 36 CALCFORMULA      */ prop(DB_TYPE_CALCFORMULA),
    /* 37 ENABLED          */ boolean(1),
    /* 38 table context    */ pointer(sizeof(DbTableContext)),
    /* 39 filtered table   */ prop(DB_TYPE_TABLECONTEXT),
    /* 3A left table       */ prop(DB_TYPE_TABLECONTEXT),
    /* 3B TABLERELATION    */ prop(DB_TYPE_TABLERELATION),
    /* 3C relation IF      */ prop(DB_TYPE_FILTERLIST2, Def::kEmptyList),
    /* 3D relation table   */ prop(DB_TYPE_TABLEREF),
    /* 3E relation field   */ prop(DB_TYPE_FIELDNO),
    /* 3F relation WHERE   */ prop(DB_TYPE_FILTERLIST4, Def::kEmptyList),
    /* 40 LENGTH           */ prop(TYP_INTEGER),
    /* 41 KEYFIELDS        */ prop(DB_TYPE_FIELDLIST, Def::kNone, 0, DB_FIELDLIST_MAXSIZE),
    /* 42 SUMINDEXFIELDS   */ prop(DB_TYPE_FIELDLIST, Def::kNone, 0, DB_FIELDLIST_MAXSIZE),
    /* 43                  */ prop(TYP_TEXT, Def::kEmptyText, 0, 31),
    /* 44 KEYENABLED       */ boolean(1),
    /* 45                  */ boolean(0),
    /* 46 TABLECONTEXT     */ prop(TYP_INTEGER, Def::kWord, 0),
    /* 47 DATAPERCOMPANY   */ boolean(1),
    /* 48                  */ prop(DB_TYPE_FIELDNO),
    /* 49 KEYPARKED        */ boolean(0),
    /* 4A VIEWKEY          */ prop(DB_TYPE_FIELDLIST),
    /* 4B VIEWDESCENDING   */ prop(DB_TYPE_SORTORDER, Def::kWord, 0),
    /* 4C                  */ kNameOnlyRow,
    /* 4D                  */ prop(TYP_INTEGER),
    /* 4E                  */ prop(TYP_CHARTABLES),
    /* 4F                  */ prop(TYP_INTEGER),
    /* 50                  */ prop(TYP_INTEGER),
    /* 51                  */ prop(TYP_INTEGER),
    /* 52                  */ boolean(0),
    /* 53 INDIRECTPERMS    */ prop(DB_TYPE_PERMISSIONLIST),
    /* 54                  */ prop(TYP_TEXT, Def::kNone, 0, DB_FORMULA_MAXSIZE),
    /* 55                  */ prop(TYP_TEXT, Def::kNone, 0, DB_FORMULA_MAXSIZE),
    /* 56 TABLEFIELDS      */ prop(DB_TYPE_FIELDLIST),
    /* 57                  */ prop(TYP_DATE, Def::kWord, 0),
    /* 58                  */ prop(TYP_TIME, Def::kWord, 0),
    /* 59                  */ boolean(0),
    /* 5A                  */ prop(TYP_TEXT, Def::kZeroFill),
    /* 5B                  */ prop(TYP_TEXT),
    /* 5C                  */ prop(TYP_TEXT),
    /* 5D                  */ prop(TYP_TEXT),
    /* 5E..67              */ prop(TYP_INTEGER),
    prop(TYP_INTEGER),
    prop(TYP_INTEGER),
    prop(TYP_INTEGER),
    prop(TYP_INTEGER),
    prop(TYP_INTEGER),
    prop(TYP_INTEGER),
    prop(TYP_INTEGER),
    prop(TYP_INTEGER),
    prop(TYP_INTEGER),
    /* 68                  */ boolean(0),
    /* 69                  */ boolean(1),
    /* 6A                  */ boolean(1),
    /* 6B                  */ prop(TYP_TEXT),
    /* 6C                  */ prop(TYP_TEXT),
    /* 6D                  */ prop(TYP_TEXT),
    /* 6E VIEWFILTERS      */ prop(DB_TYPE_FILTERLIST2, Def::kEmptyList),
    /* 6F                  */ prop(TYP_CODE),
    /* 70                  */ prop(TYP_INTEGER),
    /* 71                  */ boolean(0),
    /* 72 names, not captions */ booleanNone(),
    /* 73                  */ boolean(1),
    /* 74 option           */ prop(DB_TYPE_OPTION, Def::kWord, 0),
    /* 75                  */ boolean(1),
    /* 76                  */ booleanNone(),
};

// The row of a type of the class; a subtype outside the table (or one that
// is only a name, unless names are asked for) raises TYP_ERR_BAD_SUBTYPE.
const Row& rowOf(TypeCode type, bool nameOnly = false) {
  u32 sub = TYP_Subtype(type);
  if (TYP_Class(type) != DB_FORMULA_CLASS || sub > DB_FORMULA_LAST_SUBTYPE) {
    TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  }
  const Row& r = kRows[sub];
  if (r.sizeKind == Size::kNameOnly && !nameOnly) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  return r;
}

// ---- bounded sizes -------------------------------------------------------------

// A TagList within room bytes: its size, or -1 when no terminator lies
// within room or an entry runs past it.
i32 listWithin(const u8* v, u32 room) {
  u32 at = 0;
  for (;;) {
    if (room < at || room - at < 4) return -1;
    u16 id = RT_LoadLE16(v + at);
    if (id == 0) return static_cast<i32>(at + 4);
    u32 stored = RT_LoadLE16(v + at + 2) & ~3u;
    if (id == TAG_LINK || stored > room - at - 4) return -1;
    at += 4 + stored;
  }
}

// One TagList entry within room: its size or -1.
i32 entryWithin(const u8* v, u32 room) {
  if (room < 4 || RT_LoadLE16(v) == 0) return -1;
  u32 stored = RT_LoadLE16(v + 2) & ~3u;
  if (stored > room - 4) return -1;
  return static_cast<i32>(4 + stored);
}

// 12-byte entries ended by an entry (or a word) whose word `idWord` is 0.
i32 entriesWithin(const u8* v, u32 room, u32 idWord, u32 endSize, u32 maxEntries) {
  for (u32 n = 0, at = 0; n <= maxEntries; n++, at += 12) {
    if (room < at + endSize) return -1;
    if (RT_LoadLE32(v + at + 4 * idWord) == 0) return static_cast<i32>(at + endSize);
    if (room < at + 12) return -1;
  }
  return -1;
}

}  // namespace

i32 DB_FormulaSizeWithin(TypeCode rootType, const void* value, u32 room) {
  const Row& r = rowOf(rootType);
  const u8* v = static_cast<const u8*>(value);
  switch (r.sizeKind) {
    case Size::kFixed:
    case Size::kPointer:
      return r.size <= room ? static_cast<i32>(r.size) : -1;
    case Size::kFieldList:
      for (u32 n = 0; n <= DB_FIELDLIST_MAX; n++) {
        if (room < 4 * (n + 1)) return -1;
        if (RT_LoadLE32(v + 4 * n) == 0) return static_cast<i32>(4 * (n + 1));
      }
      return -1;
    case Size::kCalc: {
      if (room < DB_CALCFORMULA_HEADER) return -1;
      i32 n = listWithin(v + DB_CALCFORMULA_HEADER, room - DB_CALCFORMULA_HEADER);
      return n < 0 ? -1 : static_cast<i32>(DB_CALCFORMULA_HEADER) + n;
    }
    case Size::kList:
      return listWithin(v, room);
    case Size::kEntry:
      return entryWithin(v, room);
    case Size::kElement: {
      if (room < 8) return -1;
      u32 kind = RT_LoadLE32(v);
      if (kind == DB_FILTER_CONST) {
        if (room < 12) return -1;
        u32 n = 12 + RT_Round4<u32>(RT_LoadLE16(v + 10));
        return n <= room ? static_cast<i32>(n) : -1;
      }
      if (kind == DB_FILTER_FILTER) {
        i32 n = entryWithin(v + 8, room - 8);
        return n < 0 ? -1 : 8 + n;
      }
      if (kind == DB_FILTER_FIELD) return room >= 16 ? 16 : -1;
      return -1;
    }
    case Size::kPermList:
      return entriesWithin(v, room, 1, 12, DB_PERMISSIONLIST_MAX);
    case Size::kEntryList:
      return entriesWithin(v, room, 0, 4, 0xFFFF);
    case Size::kFromBase:
    case Size::kNameOnly:
      break;
  }
  TYP_RaiseTypeError(rootType, TYP_ERR_BAD_SUBTYPE);
}

namespace {

// ---- methods -----------------------------------------------------------------------

// The largest size a value of the type may take when the caller knows no
// bound: the type's own maximum, or a generous bound for the unbounded
// entry list.
u32 sizeBound(TypeCode type) {
  const Row& r = rowOf(type);
  if (r.maxSize > 0) return static_cast<u32>(r.maxSize);
  if (r.sizeKind == Size::kEntryList) return 12 * 0xFFFF + 4;
  return r.size;
}

i32 formulaSize(TypeCode type, const void* value) {
  const Row& r = rowOf(type);
  if (r.sizeKind == Size::kFixed || r.sizeKind == Size::kPointer) return static_cast<i32>(r.size);
  if (!value) return -1;
  // A value that does not hold together within its largest size has no
  // size: a copy of it is refused rather than read past its end.
  return DB_FormulaSizeWithin(type, value, sizeBound(type));
}

void formulaName(char* buffer, u32 size, TypeCode type) {
  rowOf(type, true);
  DB_FormulaText(buffer, size, (DB_FORMULA_CLASS << 16) | TYP_Subtype(type));
}

TypeCode formulaBase(TypeCode type) {
  const Row& r = rowOf(type);
  return r.base ? r.base : type;
}

// ---- walk ----

// Walks the elements of a list that holds together; an element that does
// not (or a CONST holding no value of a field type) is not visited.
void walkList(u8* v, TypeCode entryType, u32 phase) {
  i32 n = listWithin(v, sizeBound(DB_TYPE_CALCFILTERLIST));
  if (n < 0) return;
  for (u8* e = TAG_Id(v) ? v : nullptr; e; e = TAG_Next(e)) {
    u8* d = TAG_EntryData(e);
    u32 len = TAG_DataLen(e);
    if (DB_FormulaSizeWithin(entryType, d, len) < 0) continue;
    if (RT_LoadLE32(d) == DB_FILTER_CONST && !DB_FormulaStoredConstOK(d + 8, len - 8)) continue;
    TYP_Walk(d, entryType, phase);
  }
}

void formulaWalk(void* value, TypeCode type, u32 phase) {
  if (!value) return;
  u8* v = static_cast<u8*>(value);
  switch (type) {
    case DB_TYPE_CALCFORMULA:
      walkList(v + DB_CALCFORMULA_HEADER, DB_TYPE_FILTERELEMENT, phase);
      return;
    case DB_TYPE_CALCFILTERLIST:
    case DB_TYPE_FILTERLIST:
    case DB_TYPE_FILTERLIST2:
    case DB_TYPE_FILTERLIST3:
    case DB_TYPE_FILTERLIST4:
      walkList(v, DB_TYPE_FILTERELEMENT, phase);
      return;
    case DB_TYPE_FILTERELEMENT:
    case DB_TYPE_FILTERELEMENT2:
    case DB_TYPE_FILTERELEMENT3:
    case DB_TYPE_FILTERELEMENT4: {
      u32 kind = RT_LoadLE32(v);
      if (kind == DB_FILTER_CONST) TYP_Walk(v + 8, TYP_TYPEDVALUE, phase);
      if (kind == DB_FILTER_FILTER) TYP_Walk(v + 8, DB_TYPE_FIELDFILTER, phase);
      return;
    }
    case DB_TYPE_TABLERELATION: {
      if (listWithin(v, DB_FORMULA_MAXSIZE) < 0) return;
      for (u8* alt = TAG_Id(v) ? v : nullptr; alt; alt = TAG_Next(alt)) {
        u8* inner = TAG_EntryData(alt);
        if (listWithin(inner, TAG_DataLen(alt)) < 0) continue;
        for (u8* e = TAG_Id(inner) ? inner : nullptr; e; e = TAG_Next(e)) {
          TYP_Walk(TAG_EntryData(e), TAG_Id(e), phase);
        }
      }
      return;
    }
    case DB_TYPE_FIELDFILTERLIST:
      if (listWithin(v, DB_FORMULA_MAXSIZE) < 0) return;
      for (u8* e = TAG_Id(v) ? v : nullptr; e; e = TAG_Next(e)) {
        if (TAG_DataLen(e) > 4) TYP_Walk(TAG_EntryData(e) + 4, DB_TYPE_FIELDFILTER, phase);
      }
      return;
    case DB_TYPE_PERMISSIONLIST: {
      i32 n = DB_FormulaSizeWithin(type, v, DB_PERMISSIONLIST_MAXSIZE);
      for (i32 at = 0; at + 12 < n; at += 12) TYP_Walk(v + at, DB_TYPE_PERMISSION, phase);
      return;
    }
    default:
      rowOf(type);  // field lists, field filters, references: nothing to visit
      return;
  }
}

// ---- element ----

// The element value of an Object row.
const void* objRecElement(const u8* v, u32 key, TypeCode* outType) {
  switch (key) {
    case 1:
      if (v[40] != 0) {
        *outType = TYP_TEXT;
        return v + 40;
      }
      *outType = TYP_INTEGER;
      return v + 36;
    case 2:
      *outType = TYP_INTEGER;
      return v + 36;
    case 3:
      *outType = DB_TYPE_OBJECTTYPE;
      return v;
    case 9:
      *outType = TYP_TEXT;
      return v + 4;
    default:
      return nullptr;
  }
}

// The text of an object reference, element 1 of an OBJID; one per process
// (an element is read before the next one is asked for).
char g_objIdText[101];

const void* formulaElement(TypeCode type, const void* value, u32 key, TypeCode* outType) {
  TypeCode scratch = 0;
  if (!outType) outType = &scratch;
  if (DB_FormulaIsArgRecord(type)) return DB_FormulaArgElement(type, value, key, outType);
  const u8* v = static_cast<const u8*>(value);
  switch (type) {
    case DB_TYPE_OBJREC:
      return v ? objRecElement(v, key, outType) : nullptr;
    case DB_TYPE_OBJID:
      if (!v) return nullptr;
      if (key == 1) {
        TYP_Format(g_objIdText, sizeof g_objIdText, v, DB_TYPE_OBJID, nullptr, nullptr);
        *outType = TYP_TEXT;
        return g_objIdText;
      }
      if (key == 2) {
        *outType = TYP_INTEGER;
        return v + 4;
      }
      if (key == 3) {
        *outType = DB_TYPE_OBJECTTYPE;
        return v;
      }
      return nullptr;
    case DB_TYPE_ENTRYLIST: {
      if (!v || key == 0) return nullptr;
      for (u32 at = 0, n = 0; n < 0xFFFF; at += 12, n++) {
        u32 id = RT_LoadLE32(v + at);
        if (id == 0) return nullptr;
        if (id == key) {
          *outType = static_cast<TypeCode>(RT_LoadLE32(v + at + 4));
          return v + at + 8;
        }
      }
      return nullptr;
    }
    default:
      break;
  }
  const Row& r = rowOf(type);
  if (r.base) return TYP_GetElement(r.base, value, key, outType);
  return nullptr;
}

// ---- default ----

ErrorCode formulaDefault(void* buffer, u32 size, TypeCode type) {
  const Row& r = rowOf(type);
  u32 need = 0;
  switch (r.def) {
    case Def::kNone:
      return TYP_STATUS_NO_DEFAULT;
    case Def::kWord:
    case Def::kEmptyList:
      need = 4;
      break;
    case Def::kZeroFixed:
      need = r.size;
      break;
    case Def::kEmptyText:
    case Def::kZeroFill:
      need = 1;
      break;
  }
  if (size < need) {
    ERR_RaiseArgs(DB_ERR_DEFAULT_ROOM,
                  {ErrArg{1, TYP_TYPECODE, type, nullptr, {}}, ArgInt(7, size), ArgInt(8, need)});
  }
  u8* b = static_cast<u8*>(buffer);
  if (r.def == Def::kWord) {
    RT_StoreLE32(b, r.value);
  } else {
    std::memset(b, 0, r.def == Def::kZeroFill ? size : need);
  }
  return 0;
}

// ---- value names ----

// The field types a table may use, in this order, named by their type names.
const u16 kFieldTypes[] = {TYP_INTEGER,  TYP_TEXT,         TYP_CODE, TYP_DECIMAL,
                           TYP_OPTION,   TYP_BOOLEAN,      TYP_TIME, TYP_DATE,
                           TYP_VALUEREF, TYP_DATE_FORMULA, 0};

}  // namespace

bool DB_FormulaStoredConstOK(const void* typedValue, u32 room) {
  if (room < 4) return false;
  const u8* v = static_cast<const u8*>(typedValue);
  const TypeCode type = RT_LoadLE16(v);
  const u32 length = RT_LoadLE16(v + 2);
  if (length > room - 4) return false;
  bool fieldType = false;
  for (const u16* t = kFieldTypes; *t; t++) fieldType = fieldType || *t == type;
  if (!fieldType) return false;
  const u8* data = v + 4;
  i32 fixed = TYP_ValueSize(type, nullptr);
  if (fixed >= 0) return static_cast<u32>(fixed) <= length;
  if (type == TYP_TEXT) return std::memchr(data, 0, length) != nullptr;
  return length >= 2 && std::memchr(data + 1, 0, length - 1) != nullptr;  // a Code
}

namespace {

ErrorCode formulaValueNames(TypeCode type, TypValueNames* out) {
  const Row& r = rowOf(type);
  if (type == DB_TYPE_FIELDTYPE) {
    *out = TypValueNames{TYP_TYPELIST, kFieldTypes, nullptr};
    return 0;
  }
  if (!r.names) return 0;
  const void* list = DB_FormulaCaptions(r.names);
  if (list) *out = TypValueNames{TYP_TAGLIST, list, nullptr};
  return 0;
}

i32 formulaMaxSize(TypeCode type) { return rowOf(type).maxSize; }

}  // namespace

// Order of members: size, name, base, walk, element, default, value names,
// maximum size, compare, evaluate, format.
const TypeDispatcher DB_FormulaDispatcher = {formulaSize,        formulaName,     formulaBase,
                                             formulaWalk,        formulaElement,  formulaDefault,
                                             formulaValueNames,  formulaMaxSize,  nullptr,
                                             DB_FormulaEvaluate, DB_FormulaFormat};

void DB_RegisterFormulaTypes() {
  if (TYP_ClassDispatcher(DB_FORMULA_CLASS) != &DB_FormulaDispatcher) {
    TYP_RegisterClass(&DB_FormulaDispatcher, DB_FORMULA_CLASS);
  }
}

// ---- fields of table descriptions --------------------------------------------------------

const TD* DB_FormulaContextTD(const DbTableContext* table) {
  if (!table || !table->ptr) return nullptr;
  switch (table->kind) {
    case DB_CONTEXT_REC:
      return static_cast<const Rec*>(table->ptr)->td;
    case DB_CONTEXT_TD:
      return static_cast<const TD*>(table->ptr);
    case DB_CONTEXT_TABLENO:
      if (!DB_FormulaHooks.tableByNumber) {
        ERR_RaiseArgs(DB_ERR_SERVICE_MISSING, {ArgText(1, "tableByNumber")});
      }
      return DB_FormulaHooks.tableByNumber(RT_LoadLE32(table->ptr));
    default:
      return nullptr;
  }
}

void DB_FormulaFieldOf(const FieldDesc* field, DbFormulaField* out) {
  const char* name = DB_FieldName(field);
  const char* caption = DB_FieldCaption(field);
  *out = DbFormulaField{field->number, field->type, name ? name : "",
                        caption && *caption ? caption : (name ? name : ""),
                        TAG_Data(DB_FieldProps(field), DB_PROP_OPTIONSTRING)};
}

bool DB_FormulaFieldAt(const TD* td, u32 index, DbFormulaField* out) {
  if (!td) return false;
  u32 slots = DB_TDFieldSlots(td);
  for (u32 i = 0, n = 0; i < slots; i++) {
    const FieldDesc* f = DB_TDFieldAt(td, i);
    if (f->number == 0) continue;  // the sentinel
    if (n++ == index) {
      DB_FormulaFieldOf(f, out);
      return true;
    }
  }
  return false;
}

bool DB_FormulaFieldByNumber(const TD* td, u32 number, DbFormulaField* out) {
  const FieldDesc* f = td ? DB_TDField(td, number, 0) : nullptr;
  if (!f) return false;
  DB_FormulaFieldOf(f, out);
  return true;
}

// ---- texts -------------------------------------------------------------------------------

namespace {

struct BuiltinText {
  TextId id;
  const char* text;
};
// The captions the formula texts need before the message texts run (and
// where a text file lacks them).
constexpr BuiltinText kCaptionTexts[] = {
    {DB_TEXT_OBJTYPE_CAPTIONS, "TableData,Table,Form,Report,Transfer,Module,,,,,System"},
    {DB_TEXT_FIELD_KEYWORD, "Field"},
    {DB_TEXT_FIELDCLASS_CAPTIONS, "Normal,FlowField,FlowFilter"},
    {DB_TEXT_CALCMETHOD_CAPTIONS, "Sum,Average,Exist,Count,Min,Max,Lookup"},
    {DB_TEXT_PERMISSION_LETTERS, "rimdxabcgh"},
    {DB_TEXT_SORTORDER_CAPTIONS, "Ascending,Descending"},
    {DB_TEXT_FILTERKIND_CAPTIONS, "CONST,FILTER,FIELD"},
    {DB_TEXT_FILTERKIND2_CAPTIONS, "CONST,FILTER,FIELD"},
    {DB_TEXT_OPTION_CAPTIONS, "Off,On"},
};

struct CaptionCache {
  TextId id;
  u8 list[TYP_LIST_MAXSIZE];
};
CaptionCache g_captions[sizeof kCaptionTexts / sizeof kCaptionTexts[0]];

}  // namespace

u32 DB_FormulaText(char* out, u32 size, TextId id) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  if (u32 n = TYP_TextLookup(out, size, id)) return n;
  for (const BuiltinText& t : kCaptionTexts) {
    if (t.id != id) continue;
    u32 n = static_cast<u32>(std::strlen(t.text));
    if (n > size - 1) n = size - 1;
    std::memcpy(out, t.text, n);
    out[n] = 0;
    return n;
  }
  return 0;
}

const void* DB_FormulaCaptions(TextId id) {
  for (u32 i = 0; i < sizeof kCaptionTexts / sizeof kCaptionTexts[0]; i++) {
    if (kCaptionTexts[i].id != id) continue;
    char text[TYP_LIST_MAXSIZE];
    u32 n = DB_FormulaText(text, sizeof text, id);
    if (n == 0) return nullptr;
    CaptionCache& c = g_captions[i];
    c.id = id;
    TYP_Evaluate(c.list, sizeof c.list, TYP_TAGLIST, text, n, nullptr, nullptr);
    return c.list;
  }
  return nullptr;
}

}  // namespace rt
