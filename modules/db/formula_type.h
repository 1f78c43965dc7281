// formula_type.h: type class 0x13, the values of relations, CalcFormulas,
// filter lists, views, permission lists, references and properties.
//
// Every value a table description, a view or a database error message carries
// has a type code of this class: object keys and identities, table and field
// references, field lists, CalcFormulas (the definitions of FlowFields),
// TableRelations, filter lists, views, permission lists, the records that
// carry tables, fields and keys into message texts, and every field, key and
// table property (a property id is itself a type code of this class).
// DB_FormulaDispatcher answers size, name, base, walk, element, default, value
// names, maximum size, evaluate and format; there is no compare method.
//
// Stored value layouts (little-endian words; they live inside the property
// lists of stored definitions and are byte-exact):
//   table / field / object reference   u32 number
//   field list (0x1304)                u32 field numbers ended by 0, at most 20
//   fixed field list (0x130F, 0x1310)  21 words, zero after the last field
//   CalcFormula (0x1308)               u32 source table, u32 source field (0
//                                      for methods without one), u32 method,
//                                      u32 reverse sign, then a filter list
//   filter list                        TagList, entry ids 1, 2, ... holding
//                                      filter elements
//   filter element                     u32 kind, u32 field (of the filtered
//                                      table), then by kind:
//                                        0 CONST   typed value {u16 type,
//                                                  u16 length, data padded to 4}
//                                        1 FILTER  one field-filter entry: a
//                                                  TagList entry (id 1) holding
//                                                  the compiled filter
//                                        2 FIELD   u32 field of the other
//                                                  table, u32 flags (1
//                                                  UPPERLIMIT, 2 FILTER)
//   TableRelation (0x1311)             TagList, ids 1, 2, ... the alternatives;
//                                      each one's data a TagList (with its
//                                      terminator) of an optional 0x133C
//                                      condition, 0x133D table, an optional
//                                      0x133E field and an optional 0x133F
//                                      WHERE list
//   view (0x131C)                      TagList of optional 0x134A key (field
//                                      list), 0x134B order (0 ascending, 1
//                                      descending), 0x136E filters
//   field filter list (0x131E)         TagList, ids 1, 2, ...: u32 field, then
//                                      one field-filter entry
//   permission entry (0x131B)          u32 object type, u32 object id, u32 mask
//   permission list (0x131F)           entries ended by one whose id is 0
//   0x132B                             12-byte entries {u32 id, u32 type, u32
//                                      value} ended by a zero id word
// In-memory only (they hold addresses; their sizes are sizeof on this
// platform and nothing may store them): the table contexts 0x1338..0x133A and
// the error-argument records DB_TYPE_REC, DB_TYPE_TD, DB_TYPE_FIELDDESC,
// DB_TYPE_KEYREF, DB_TYPE_RECREF, DB_TYPE_FIELDREF and DB_TYPE_FIELDVALUE.
//
// Every value read here may come from a stored definition: lists are walked
// only within their own sizes and the largest size of their type, and a value
// that does not hold together is refused or shown as nothing, never read past
// its end.
#pragma once

#include <string>

#include "db/db_err.h"
#include "db/db_util.h"
#include "db/td.h"
#include "rt/err.h"
#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

constexpr u32 DB_FORMULA_CLASS = 0x13;

// ---- subtypes -----------------------------------------------------------------
// Besides those of td.h (DB_TYPE_OBJECTTYPE, DB_TYPE_OBJREC, DB_TYPE_FIELDLIST,
// DB_TYPE_CALCFORMULA, DB_TYPE_FIELDFILTER, DB_TYPE_TABLERELATION,
// DB_TYPE_TABLECONTEXT) and the argument records of db_err.h.

constexpr TypeCode DB_TYPE_TABLEREF = 0x1302;        // table reference (object type 1)
constexpr TypeCode DB_TYPE_FIELDNO = 0x1303;         // field reference
constexpr TypeCode DB_TYPE_FIELDTYPE = 0x1305;       // field type (a type code)
constexpr TypeCode DB_TYPE_FIELDCLASS = 0x1306;      // field class (Option)
constexpr TypeCode DB_TYPE_CALCMETHOD = 0x1307;      // CalcFormula method (Option)
constexpr TypeCode DB_TYPE_CALCFILTERLIST = 0x130A;  // filter list of 0x1322 elements
constexpr TypeCode DB_TYPE_OBJREF2 = 0x130B;         // object reference, object type 2
constexpr TypeCode DB_TYPE_OBJREF3 = 0x130C;         // object type 3
constexpr TypeCode DB_TYPE_OBJREF5 = 0x130D;         // object type 5
constexpr TypeCode DB_TYPE_OBJREF4 = 0x130E;         // object type 4
constexpr TypeCode DB_TYPE_FIXEDFIELDLIST = 0x130F;  // 21-word field list
constexpr TypeCode DB_TYPE_FIXEDFIELDLIST2 = 0x1310;
constexpr TypeCode DB_TYPE_PERMISSION = 0x131B;
constexpr TypeCode DB_TYPE_VIEW = 0x131C;
constexpr TypeCode DB_TYPE_SORTORDER = 0x131D;
constexpr TypeCode DB_TYPE_FIELDFILTERLIST = 0x131E;
constexpr TypeCode DB_TYPE_PERMISSIONLIST = 0x131F;
constexpr TypeCode DB_TYPE_OBJREF10 = 0x1320;  // object reference, object type 10
constexpr TypeCode DB_TYPE_FILTERKIND = 0x1321;
constexpr TypeCode DB_TYPE_FILTERELEMENT = 0x1322;  // CalcFormula WHERE elements
constexpr TypeCode DB_TYPE_FILTERLIST = 0x1323;     // list of 0x1325 elements
constexpr TypeCode DB_TYPE_FILTERKIND2 = 0x1324;
constexpr TypeCode DB_TYPE_FILTERELEMENT2 = 0x1325;  // IF conditions and view filters
constexpr TypeCode DB_TYPE_FILTERLIST2 = 0x1326;     // list of 0x1325 elements
constexpr TypeCode DB_TYPE_FILTERELEMENT3 = 0x1327;  // FIELD elements only
constexpr TypeCode DB_TYPE_FILTERLIST3 = 0x1328;
constexpr TypeCode DB_TYPE_FILTERELEMENT4 = 0x1329;  // relation WHERE elements
constexpr TypeCode DB_TYPE_FILTERLIST4 = 0x132A;
constexpr TypeCode DB_TYPE_ENTRYLIST = 0x132B;  // 12-byte {id, type, value} entries
constexpr TypeCode DB_TYPE_OPTION = 0x132F;
constexpr TypeCode DB_TYPE_OPTION2 = 0x1374;  // base 0x132F
// Table contexts (evaluation parameters besides DB_TYPE_TABLECONTEXT, the
// current table).
constexpr TypeCode DB_TYPE_FILTEREDTABLE = 0x1339;  // the table of the record being filtered
constexpr TypeCode DB_TYPE_LEFTTABLE = 0x133A;      // the table of the left side of filter elements
// Property ids that take part in the layouts and parameters above.
constexpr TypeCode DB_TYPE_RELATION_IF = 0x133C;
constexpr TypeCode DB_TYPE_RELATION_TABLE = 0x133D;
constexpr TypeCode DB_TYPE_RELATION_FIELD = 0x133E;
constexpr TypeCode DB_TYPE_RELATION_WHERE = 0x133F;
constexpr TypeCode DB_TYPE_VIEW_KEY = 0x134A;
constexpr TypeCode DB_TYPE_VIEW_ORDER = 0x134B;
constexpr TypeCode DB_TYPE_VIEW_FILTERS = 0x136E;
constexpr TypeCode DB_TYPE_BYNAME = 0x1372;  // Boolean parameter: match names, not captions

constexpr u32 DB_FORMULA_LAST_SUBTYPE = 0x76;

// ---- sizes and limits -----------------------------------------------------------

constexpr u32 DB_FIELDLIST_MAX = 20;                              // fields of a field list
constexpr i32 DB_FIELDLIST_MAXSIZE = 4 * (DB_FIELDLIST_MAX + 1);  // 84
constexpr u32 DB_CALCFORMULA_HEADER = 16;
constexpr i32 DB_FORMULA_MAXSIZE = 1000;     // CalcFormula, lists, TableRelation, view
constexpr i32 DB_FIELDFILTER_MAXSIZE = 500;  // 0x1309
constexpr i32 DB_FILTERELEMENT_MAXSIZE = 516;
constexpr u32 DB_PERMISSION_SIZE = 12;
constexpr u32 DB_PERMISSIONLIST_MAX = 80;
constexpr i32 DB_PERMISSIONLIST_MAXSIZE = 972;
constexpr u32 DB_RELATION_BUDGET = 996;  // bytes of a TableRelation's alternatives
constexpr u32 DB_RELATION_ALT_MIN = 8;   // room each further alternative needs at least

// Filter element kinds and FIELD flags.
constexpr u32 DB_FILTER_CONST = 0;
constexpr u32 DB_FILTER_FILTER = 1;
constexpr u32 DB_FILTER_FIELD = 2;
constexpr u32 DB_FILTER_UPPERLIMIT = 1;
constexpr u32 DB_FILTER_FIELDFILTER = 2;

// CalcFormula methods.
constexpr u32 DB_CALC_SUM = 0;
constexpr u32 DB_CALC_AVERAGE = 1;
constexpr u32 DB_CALC_EXIST = 2;
constexpr u32 DB_CALC_COUNT = 3;
constexpr u32 DB_CALC_MIN = 4;
constexpr u32 DB_CALC_MAX = 5;
constexpr u32 DB_CALC_LOOKUP = 6;

// Format option bytes (characters of a format program, typ_format.h).
constexpr u8 DB_FMT_NUMBERS = 0x15;  // numbers instead of names
constexpr u8 DB_FMT_LINES = 0x16;    // one list element per line

// ---- texts ------------------------------------------------------------------------
// Type names are the texts 0x130000 + subtype.
constexpr TextId DB_TEXT_OBJTYPE_CAPTIONS = 0x1303E8;
constexpr TextId DB_TEXT_FIELD_KEYWORD = 0x1303EB;
constexpr TextId DB_TEXT_FIELDCLASS_CAPTIONS = 0x1303EE;
constexpr TextId DB_TEXT_CALCMETHOD_CAPTIONS = 0x1303EF;
constexpr TextId DB_TEXT_PERMISSION_LETTERS = 0x130403;
constexpr TextId DB_TEXT_SORTORDER_CAPTIONS = 0x130405;
constexpr TextId DB_TEXT_FILTERKIND_CAPTIONS = 0x130409;
constexpr TextId DB_TEXT_FILTERKIND2_CAPTIONS = 0x13040C;
constexpr TextId DB_TEXT_OPTION_CAPTIONS = 0x130417;

// ---- error codes --------------------------------------------------------------------
// Besides the type registry's TYP_ERR_BAD_SUBTYPE, TYP_STATUS_NO_DEFAULT and
// the evaluation codes of typ.h.
constexpr ErrorCode DB_ERR_EQUALS_EXPECTED = 0x11304F3;    // "=" expected (%3, %5, %11)
constexpr ErrorCode DB_ERR_CLOSE_EXPECTED = 0x11304F5;     // ")" expected
constexpr ErrorCode DB_ERR_OPEN_EXPECTED = 0x11304F8;      // "(" expected
constexpr ErrorCode DB_ERR_DOT_EXPECTED = 0x11304F9;       // "." expected
constexpr ErrorCode DB_ERR_VALUE_TOO_LONG = 0x113050B;     // too many entries, value too long
constexpr ErrorCode DB_ERR_DEFAULT_ROOM = 0x113051E;       // default larger than the buffer
constexpr ErrorCode DB_ERR_PERMISSION_LETTER = 0x1130540;  // a letter object type 0 refuses
constexpr ErrorCode DB_ERR_PERMISSION_ONLY = 0x1130541;    // a letter other than the one allowed
constexpr ErrorCode DB_ERR_FIELD_EXPECTED = 0x113054E;     // "FIELD" expected
constexpr ErrorCode DB_ERR_NO_TABLE_CONTEXT = 0x1130557;   // a field name without a table
// Added on this platform: a name that matches no object or field of the
// table (%3 type, %5 text, %11 position), and a service the formula texts
// call that is not installed (%1 its name).
constexpr ErrorCode DB_ERR_NAME_UNKNOWN = 0x1130600;
constexpr ErrorCode DB_ERR_SERVICE_MISSING = 0x3130601;

// ---- in-memory values ----------------------------------------------------------------

// Table contexts (DbTableContext, DB_TagRec, DB_TagTD, DB_TagTableNo) are in
// db_util.h.

// What the formula texts need to know of a field.
struct DbFormulaField {
  u32 number;
  TypeCode type;
  const char* name;        // 0-terminated, at most 30 characters ("" when missing)
  const char* caption;     // in the current language; the name when there is none
  const void* optionList;  // the option string (a caption list) or null
};

// The TD a table context names: a Rec's, the TD itself, or for a table
// number the one DB_FormulaHooks.tableByNumber gives; null when none.
const TD* DB_FormulaContextTD(const DbTableContext* table);
// The field of a TD (a template or compiled) by number / by position among
// its fields (the sentinel not counted); false when there is none.
bool DB_FormulaFieldByNumber(const TD* td, u32 number, DbFormulaField* out);
bool DB_FormulaFieldAt(const TD* td, u32 index, DbFormulaField* out);
void DB_FormulaFieldOf(const FieldDesc* field, DbFormulaField* out);

// Services of other parts of the record runtime that the formula texts use
// while those parts are not there yet (the object cache and the Object table,
// the filter compiler), and that tests stand in for. A call that needs an
// unset one raises DB_ERR_SERVICE_MISSING; formatting does without them
// (references are then written as numbers).
struct DbFormulaHooks {
  // The name of object (type, id) into out (size > 0); its length, 0 when
  // unknown.
  u32 (*objectName)(char* out, u32 size, u32 objectType, u32 id);
  // The id of the object of the type whose name matches the text (common
  // prefix, letter case aside; the whole text must match); 0 when none.
  u32 (*objectFind)(u32 objectType, const char* text, u32 length);
  // The TD of a table by number (opened with all rights), null when the
  // table does not exist.
  const TD* (*tableByNumber)(u32 tableNo);
  // Compiles a filter expression for a field of the type (with the option
  // captions of an Option field) into out as one field-filter entry (TagList
  // entry with id 1); returns its size. Raises on a malformed expression.
  u32 (*filterCompile)(void* out, u32 outSize, TypeCode fieldType, const void* optionList,
                       const char* text, u32 length);
  // Writes a field-filter entry back as text into out (size > 0); returns
  // the length.
  u32 (*filterWrite)(char* out, u32 outSize, const void* entry, TypeCode fieldType,
                     const void* optionList);
};
extern DbFormulaHooks DB_FormulaHooks;

// ---- the class ------------------------------------------------------------------------

extern const TypeDispatcher DB_FormulaDispatcher;

// Registers DB_FormulaDispatcher as type class 0x13. The record runtime's
// module start calls it once per process; repeating it changes nothing.
void DB_RegisterFormulaTypes();

// The caption list (TYP_TAGLIST) of one of the texts above in the current
// language, or null when the text is empty. The list stays valid until the
// next call for the same text.
const void* DB_FormulaCaptions(TextId id);
// The text (file first, built-in text for the captions above second) into
// out; its length.
u32 DB_FormulaText(char* out, u32 size, TextId id);

// Evaluate and format of the class (formula_text.cpp).
ErrorCode DB_FormulaEvaluate(void* out, u32 outSize, TypeCode rootType, TypeCode declaredType,
                             const char* text, u32 length, u32* position, const CatchList* catches,
                             const TypParam* params);
u32 DB_FormulaFormat(char* out, u32 outSize, const void* value, TypeCode rootType,
                     TypeCode declaredType, const u8* format, const TypParam* params);

// The error-message arguments (formula_args.cpp): the numbered elements of
// DB_TYPE_REC, DB_TYPE_TD, DB_TYPE_FIELDDESC, DB_TYPE_KEYREF, DB_TYPE_RECREF,
// DB_TYPE_FIELDREF and DB_TYPE_FIELDVALUE values, and their texts (numbers:
// the format option DB_FMT_NUMBERS; byName: names instead of captions).
inline bool DB_FormulaIsArgRecord(TypeCode type) {
  return type == DB_TYPE_REC || type == DB_TYPE_TD || type == DB_TYPE_FIELDDESC ||
         type == DB_TYPE_KEYREF || type == DB_TYPE_RECREF || type == DB_TYPE_FIELDREF ||
         type == DB_TYPE_FIELDVALUE;
}
const void* DB_FormulaArgElement(TypeCode type, const void* value, u32 key, TypeCode* outType);
std::string DB_FormulaArgText(TypeCode type, const void* value, bool numbers, bool byName);

// Whether a CONST value read from a stored definition (a typed value in
// `room` bytes) is a whole value of a field type: a typed value naming any
// other type (an in-memory record with addresses, say) is never read.
bool DB_FormulaStoredConstOK(const void* typedValue, u32 room);

// Bounded readers of the stored layouts, shared by both files: the size of a
// value held in `room` bytes, or -1 when it does not hold together there.
i32 DB_FormulaSizeWithin(TypeCode rootType, const void* value, u32 room);

}  // namespace rt
