// td.h: table descriptions (TD): the field and key descriptors, the object
// row, the property ids and the limits of a definition.
//
// A TD is one runtime memory block. Its container DynArray holds three nested
// elements: element 0's slot is the FieldDesc VArray and its data the table's
// property TagList, element 1's slot is the KeyDesc VArray, element 2 is a
// nested array nothing fills. The container is followed directly by the
// twelve bytes {type tag, version A, version B}: they are the caller data of
// the container's stream form, which is the stored definition.
//
// Byte-exact (stored with the definition, sent to the database): FieldDesc,
// KeyDesc, their property TagLists, the key segment lists, the extended key
// field lists and the primary-key position lists, and ObjRec. Everything else
// of the TD is in-memory only (pointers, the layout memo).
//
// A TD is a template (isTemplate 1) while fields and keys are added; readers
// then go through the container. A compiled TD (isTemplate 0) has its fields
// in record order with offsets, a sentinel descriptor at the end, and views
// that point into the container's blocks.
#pragma once

#include <cstddef>
#include <vector>

#include "rt/dynarray.h"
#include "rt/rt_base.h"
#include "rt/varray.h"
#include "types/typ.h"
#include "types/typ_ref.h"

namespace rt {

// ---- the object row -----------------------------------------------------------

constexpr u32 DB_OBJ_NAME_MAX = 30;  // characters of a name or company
constexpr u32 DB_OBJ_TEXT30 = 32;    // bytes of a Text 30 field in the row

// Object types.
constexpr i32 DB_OBJTYPE_TABLEDATA = 0;
constexpr i32 DB_OBJTYPE_TABLE = 1;
constexpr i32 DB_OBJTYPE_SYSTEM = 10;

// The record of the Object table (188 bytes, the layout its built-in
// description gives); also the key of the object cache.
struct ObjRec {
  i32 type;                     // field 1, object type
  char company[DB_OBJ_TEXT30];  // field 2, Text 30
  i32 id;                       // field 3, object number (table number)
  char name[DB_OBJ_TEXT30];     // field 4, Text 30
  u32 modified;                 // field 5, Boolean
  u32 field6;                   // field 6, Boolean, kept as read
  ValueRef definition;          // field 7, BLOB reference
  i32 definitionSize;           // field 8
  i32 storageNumber;            // field 9
  u32 date;                     // field 10, Date
  u32 time;                     // field 11, Time
  char field12[84];             // field 12, Text 80
};
static_assert(sizeof(ObjRec) == 188);
static_assert(offsetof(ObjRec, company) == 4);
static_assert(offsetof(ObjRec, id) == 36);
static_assert(offsetof(ObjRec, name) == 40);
static_assert(offsetof(ObjRec, definition) == 80);
static_assert(offsetof(ObjRec, storageNumber) == 92);
static_assert(offsetof(ObjRec, field12) == 104);

// Tables of the system.
constexpr i32 DB_TABLE_OBJECT = 2000000001;
constexpr i32 DB_TABLE_FIRST_SYSTEM = 2000000001;

// ---- descriptors ----------------------------------------------------------------

// One field: a slot of the field VArray, so its first word is that slot's
// offset word (distance to the property TagList, pad count in bits 0-1).
struct FieldDesc {
  u32 propOffset;
  u32 number;  // 1 .. 999,999,999; 0 only in the sentinel
  u32 flags;   // DB_FIELD_*
  TypeCode type;
  i16 offset;  // in the record; in a template during validation: the rounded size
};
static_assert(sizeof(FieldDesc) == 16);
static_assert(offsetof(FieldDesc, number) == 4);
static_assert(offsetof(FieldDesc, flags) == 8);
static_assert(offsetof(FieldDesc, type) == 12);
static_assert(offsetof(FieldDesc, offset) == 14);

// One key: a slot of the key VArray.
struct KeyDesc {
  u32 propOffset;
  u32 flags;  // DB_KEY_DISABLED
};
static_assert(sizeof(KeyDesc) == 8);
static_assert(offsetof(KeyDesc, flags) == 4);

// Field flags.
constexpr u32 DB_FIELD_CLASS_MASK = 0x3;  // 0 normal, 1 FlowField, 2 FlowFilter
constexpr u32 DB_FIELD_FLOWFIELD = 0x1;
constexpr u32 DB_FIELD_FLOWFILTER = 0x2;
constexpr u32 DB_FIELD_HAS_OPTIONS = 0x4;      // option string 0x2864
constexpr u32 DB_FIELD_HAS_INIT = 0x8;         // DB_PROP_INITVALUE or 0x136C
constexpr u32 DB_FIELD_ENABLED = 0x10;         // DB_PROP_ENABLED true
constexpr u32 DB_FIELD_ENABLED_NORMAL = 0x20;  // enabled and class 0
constexpr u32 DB_FIELD_HAS_RELATION = 0x40;    // DB_PROP_TABLERELATION or 0x1355
constexpr u32 DB_FIELD_RELATION_1369 = 0x80;   // relation flag 0x1369 true
constexpr u32 DB_FIELD_RELATION_136A = 0x100;  // relation flag 0x136A true
constexpr u32 DB_FIELD_HAS_1348 = 0x200;       // 0x1348 or 0x136D present
constexpr u32 DB_FIELD_HAS_286E = 0x400;       // 0x286E present

// Field classes (DB_PROP_FIELDCLASS).
constexpr u32 DB_CLASS_NORMAL = 0;
constexpr u32 DB_CLASS_FLOWFIELD = 1;
constexpr u32 DB_CLASS_FLOWFILTER = 2;

// Key flags.
constexpr u32 DB_KEY_DISABLED = 0x1;

// Flag of DB_TDFieldCount and DB_FieldNext: disabled fields count too.
constexpr u32 DB_FIELDS_ALL = 0x100;

// ---- property ids (each is a type code of class 0x13 or another class) ----------

constexpr TypeCode DB_PROP_FIELDNAME = 0x0B02;   // Text, at most 30 characters
constexpr TypeCode DB_PROP_CAPTIONID = 0x21BF;   // u32 TextId of the caption
constexpr TypeCode DB_PROP_CAPTION_ML = 0x21B5;  // multilanguage caption
constexpr TypeCode DB_PROP_OPTIONCAPTIONS_ML = 0x21B8;
constexpr TypeCode DB_PROP_OPTIONSTRING = 0x2864;  // caption TagList (0x8A00)
constexpr TypeCode DB_PROP_NUMERICCODE = 0x286E;
constexpr TypeCode DB_PROP_FIELDTYPE = 0x1305;       // the field's type (in messages)
constexpr TypeCode DB_PROP_FIELDCLASS = 0x1333;      // Option: 0 normal, 1 FlowField, 2 FlowFilter
constexpr TypeCode DB_PROP_INITVALUE = 0x1335;       // typed value of the field's type
constexpr TypeCode DB_PROP_CALCFORMULA = 0x1336;     // CalcFormula
constexpr TypeCode DB_PROP_ENABLED = 0x1337;         // Boolean, default 1
constexpr TypeCode DB_PROP_TABLERELATION = 0x133B;   // TableRelation
constexpr TypeCode DB_PROP_LENGTH = 0x1340;          // Integer: declared length of Text/Code
constexpr TypeCode DB_PROP_KEYFIELDS = 0x1341;       // 0-terminated field number list
constexpr TypeCode DB_PROP_SUMINDEXFIELDS = 0x1342;  // 0-terminated field number list
constexpr TypeCode DB_PROP_KEYENABLED = 0x1344;      // Boolean, default 1
constexpr TypeCode DB_PROP_TABLESWITCH = 0x1345;     // Boolean, default 0
constexpr TypeCode DB_PROP_TABLECONTEXT = 0x1346;    // Integer, default 0
constexpr TypeCode DB_PROP_DATAPERCOMPANY = 0x1347;  // Boolean, default 1
constexpr TypeCode DB_PROP_1348 = 0x1348;
constexpr TypeCode DB_PROP_KEYPARKED = 0x1349;
constexpr TypeCode DB_PROP_VIEWKEY = 0x134A;
constexpr TypeCode DB_PROP_VIEWDESCENDING = 0x134B;
constexpr TypeCode DB_PROP_INDIRECTPERMISSIONS = 0x1353;
constexpr TypeCode DB_PROP_1355 = 0x1355;
constexpr TypeCode DB_PROP_TABLEFIELDS = 0x1356;    // 0-terminated field number list
constexpr TypeCode DB_PROP_RELATION_1369 = 0x1369;  // Boolean, default 1
constexpr TypeCode DB_PROP_RELATION_136A = 0x136A;  // Boolean, default 1
constexpr TypeCode DB_PROP_136C = 0x136C;
constexpr TypeCode DB_PROP_136D = 0x136D;
constexpr TypeCode DB_PROP_VIEWFILTERS = 0x136E;
constexpr TypeCode DB_PROP_1373 = 0x1373;  // Boolean, default 1

// Value types of class 0x13 that descriptions use.
constexpr TypeCode DB_TYPE_OBJECTTYPE = 0x1300;
constexpr TypeCode DB_TYPE_OBJREC = 0x1301;
constexpr TypeCode DB_TYPE_FIELDLIST = 0x1304;
constexpr TypeCode DB_TYPE_CALCFORMULA = 0x1308;
constexpr TypeCode DB_TYPE_FIELDFILTER = 0x1309;
constexpr TypeCode DB_TYPE_TABLERELATION = 0x1311;
constexpr TypeCode DB_TYPE_TABLECONTEXT = 0x1338;

// ---- limits of a definition -------------------------------------------------------

constexpr i32 DB_MAX_TEXT_LENGTH = 250;  // declared length of Text and Code
constexpr u32 DB_MAX_NAME = 30;          // characters of a field or table name
constexpr u32 DB_MAX_KEYS = 40;
constexpr u32 DB_MAX_KEY_FIELDS = 20;     // extended key fields, SumIndex fields
constexpr i32 DB_MAX_KEY_SIZE = 252;      // key length + SumIndex length
constexpr i32 DB_MAX_STORED_SIZE = 4000;  // stored record + primary SumIndex
constexpr i32 DB_MAX_KEY_DATA = 3308;     // all key segment lists together
constexpr u32 DB_MAX_NORMAL_FIELDS = 500;
constexpr u32 DB_MAX_SEGMENTS = 40;   // entries of one segment list
constexpr u32 DB_MAX_POSITIONS = 20;  // entries of one position list
constexpr u32 DB_MAX_FIELD_NUMBER = 999999999;
// The record offsets are i16: every field, flow fields and disabled ones too,
// must end within this, and so must the in-memory record with its trailer.
constexpr i32 DB_MAX_RECORD_SIZE = 32767;

// ---- the table description ----------------------------------------------------------

constexpr u32 DB_TD_TYPE_TAG = 0x1301;
constexpr u32 DB_TD_CALLER_DATA = 12;  // type tag, version A, version B

// Element indexes of the container.
constexpr u32 DB_TD_FIELDS = 0;
constexpr u32 DB_TD_KEYS = 1;
constexpr u32 DB_TD_THIRD = 2;

struct TD {
  DynArray container;
  u32 typeTag;   // DB_TD_TYPE_TAG; with the next two the container's caller data
  u32 versionA;  // 1
  u32 versionB;  // 1
  ObjRec obj;    // type 1, blank company, id = table number, name
  u32 isTemplate;
  DynArray keySegments;    // key k: element 2k key segments, 2k+1 SumIndex segments
  DynArray keyFieldLists;  // key k: element 2k extended field list, 2k+1 PK positions
  u32 normalCount;         // enabled fields of class 0
  u32 enabledCount;        // all enabled fields
  VArray* fieldView;       // compiled: the FieldDesc array
  VArray* keyView;         // compiled: the KeyDesc array
  const u8* propView;      // compiled: the table properties (the shared empty list if none)
  i32 recordSize;          // in-memory record: end of the enabled fields + trailer
  i32 storedSize;          // end of the normal fields
  i32 pkLength;            // total of the primary key segment list
  i32 pkSumLength;         // total of the primary SumIndex segment list
  u32 specialSystem;       // 1 for tables 2000000002/3/5/53/54
  u32 hasBlob;             // an enabled field of type TYP_VALUEREF
  // The layout memo of DB_TDSameStoredLayout, by serial number instead of
  // address: a freed TD's address may come back for another TD, its serial
  // never does.
  u64 serial;         // given at creation and at every compile, never 0
  u64 layoutPartner;  // serial of the TD last compared, 0 none
  u32 layoutAnswer;
  i32 tableContext;  // DB_PROP_TABLECONTEXT
};
static_assert(offsetof(TD, typeTag) == sizeof(DynArray),
              "the caller data of the stream form follows the container directly");
static_assert(offsetof(TD, versionB) - offsetof(TD, typeTag) + 4 == DB_TD_CALLER_DATA);

// A template is a TD being built.
using TDTemplate = TD;

// ---- readers (a TD in either state) ----------------------------------------------------

// The nested descriptors of the field and key arrays (for inserting and
// deleting; a template's only).
DynArray* DB_TDFieldArrayDesc(TD* td);
DynArray* DB_TDKeyArrayDesc(TD* td);
// The FieldDesc and KeyDesc arrays.
VArray* DB_TDFields(const TD* td);
VArray* DB_TDKeys(const TD* td);
// The table properties: the view of a compiled TD, the container's element 0
// data of a template (DB_TDTableProps reads the container always).
const u8* DB_TDProps(const TD* td);
const u8* DB_TDTableProps(const TD* td);
inline const ObjRec* DB_TDObjRec(const TD* td) { return &td->obj; }

u32 DB_TDFieldSlots(const TD* td);  // descriptors, the sentinel of a compiled TD included
u32 DB_TDKeyCount(const TD* td);
FieldDesc* DB_TDFieldAt(const TD* td, u32 index);
KeyDesc* DB_TDKeyAt(const TD* td, u32 index);
// A descriptor's property TagList (descriptor + offset, the pad bits masked).
const u8* DB_FieldProps(const FieldDesc* field);
const u8* DB_KeyProps(const KeyDesc* key);
// The number of fields of the primary key's DB_PROP_KEYFIELDS list (0 when
// the TD has no key).
u32 DB_TDPrimaryKeyFieldCount(const TD* td);
// The numbers of a field-number list property (DB_PROP_KEYFIELDS,
// DB_PROP_SUMINDEXFIELDS, DB_PROP_TABLEFIELDS) into *out: the words before
// its 0 terminator or the end of the entry's data. True when the property is
// absent, or whole words with the terminator inside the entry.
bool DB_PropFieldList(const u8* props, TypeCode prop, std::vector<u32>* out);
// The extended field list of key `key` from the key properties (a template's
// or a compiled TD's): its key fields, then for a key other than 0 the
// primary-key fields it does not hold, in primary-key order.
std::vector<u32> DB_TDExtendedKeyFields(const TD* td, u32 key);

// ---- codes of validation and compile ---------------------------------------------------

// %1 is always the TD; "field" codes have %2 the FieldDesc, "key" codes %6 a
// key reference, numbers %7 the value and %8 the limit.
constexpr ErrorCode DB_ERR_NO_FIELDS = 0x113045D;          // no (enabled normal) field
constexpr ErrorCode DB_ERR_FIELD_NUMBER_ZERO = 0x1130455;  // field
constexpr ErrorCode DB_ERR_FIELD_NUMBER = 0x1130523;       // field: outside 1..999,999,999
constexpr ErrorCode DB_ERR_FIELD_TWICE = 0x11303EC;        // field: same number as the previous
constexpr ErrorCode DB_ERR_FIELD_NO_TYPE = 0x1130009;      // field
constexpr ErrorCode DB_ERR_NO_LENGTH = 0x1130506;          // field
constexpr ErrorCode DB_ERR_LENGTH_SMALL = 0x11304F2;       // field, numbers: length, 1
constexpr ErrorCode DB_ERR_LENGTH_LARGE = 0x1130435;       // field, numbers: length, 250
constexpr ErrorCode DB_ERR_NO_NAME = 0x113040C;            // field
constexpr ErrorCode DB_ERR_NAME_LONG = 0x11303F5;          // field, numbers: length, 30
constexpr ErrorCode DB_ERR_NAME_CHARACTER = 0x1130526;     // field
constexpr ErrorCode DB_ERR_NO_OPTIONS = 0x1130450;         // field
constexpr ErrorCode DB_ERR_FORMULA_CLASS = 0x11304FD;      // field
constexpr ErrorCode DB_ERR_INIT_TYPE = 0x113050A;          // field
constexpr ErrorCode DB_ERR_INIT_LENGTH = 0x1130439;        // field
constexpr ErrorCode DB_ERR_NAME_TWICE = 0x113045F;         // field (the later one)
constexpr ErrorCode DB_ERR_NO_KEY_FIELDS = 0x113045E;      // %7 the key index
constexpr ErrorCode DB_ERR_KEY_1373 = 0x1130561;           // %3 0x1373, %5 Boolean 1
constexpr ErrorCode DB_ERR_SUM_FIELDS_MANY = 0x11303FB;    // key, numbers: count, 20
constexpr ErrorCode DB_ERR_KEY0_DISABLED = 0x1130453;
constexpr ErrorCode DB_ERR_KEYS_MANY = 0x11303FC;        // numbers: count, 40
constexpr ErrorCode DB_ERR_KEY_LONG = 0x1130436;         // key, numbers: length, 252
constexpr ErrorCode DB_ERR_KEY_FIELDS_MANY = 0x11303FA;  // key, numbers: count, 20
constexpr ErrorCode DB_ERR_KEY_TWICE = 0x11303F7;        // key
constexpr ErrorCode DB_ERR_RECORD_LARGE = 0x11303EB;     // numbers: size, 4000 (or 32767)
constexpr ErrorCode DB_ERR_KEY_DATA_LARGE = 0x113043A;   // numbers: size, 3308
constexpr ErrorCode DB_ERR_FIELDS_MANY = 0x11304DE;      // numbers: count, 500
constexpr ErrorCode DB_ERR_SEGMENTS_MANY = 0x11304DD;    // internal: a list overflows
// Key field checks: [mode 0 key fields, mode 1 SumIndex fields].
constexpr ErrorCode DB_ERR_KEYFIELD_MISSING = 0x113000E, DB_ERR_SUMFIELD_MISSING = 0x113000D;
constexpr ErrorCode DB_ERR_KEYFIELD_DISABLED = 0x1130498, DB_ERR_SUMFIELD_DISABLED = 0x1130497;
constexpr ErrorCode DB_ERR_KEYFIELD_FLOWFIELD = 0x113049A, DB_ERR_SUMFIELD_FLOWFIELD = 0x1130499;
constexpr ErrorCode DB_ERR_KEYFIELD_FLOWFILTER = 0x113049C, DB_ERR_SUMFIELD_FLOWFILTER = 0x113049B;
constexpr ErrorCode DB_ERR_KEYFIELD_BLOB = 0x113050D, DB_ERR_SUMFIELD_BLOB = 0x113050C;
constexpr ErrorCode DB_ERR_SUMFIELD_TYPE = 0x113000F;
constexpr ErrorCode DB_ERR_KEYFIELD_TWICE = 0x1130437, DB_ERR_SUMFIELD_TWICE = 0x1130438;
// Loading a stored definition.
constexpr ErrorCode DB_ERR_STORED_TYPE_TAG = 0x1130524;  // %1 the object key
constexpr ErrorCode DB_ERR_STORED_VERSION = 0x1130525;   // %1 the object key
constexpr ErrorCode DB_ERR_STORED_TD = 0x1130527;        // %1 the object key, %7 the check

// ---- the error note ---------------------------------------------------------------------

// What validation blames, noted before each raise so that a caller that
// catches the error can point at it.
constexpr u32 DB_NOTE_TABLE = 4;
constexpr u32 DB_NOTE_FIELD = 8;
constexpr u32 DB_NOTE_KEY = 16;
constexpr u32 DB_NOTE_VALUE = 32;
constexpr u32 DB_NOTE_PROPERTY = 64;
struct TDErrorNote {
  u32 kinds;
  u32 value;     // kind 32
  u32 field;     // kind 8
  u32 key;       // kind 16
  u16 property;  // kind 64
};
void DB_ErrNoteInit(TDErrorNote* note);
// ORs the kind into the note and stores its value; a null note is ignored.
void DB_ErrNote(TDErrorNote* note, u32 kind, u32 value);

// ---- validation and compile --------------------------------------------------------------

// Validates the template and returns a new compiled TD (owned by the current
// owner); the template is not changed.
TD* DB_TDFromTemplate(const TD* tpl, TDErrorNote* note);
// Recomputes views, flags, counts, key flags, key data and sizes of a TD whose
// fields carry their offsets.
void DB_TDCompile(TD* td);
// A new template from a compiled TD: key data dropped, sentinel deleted,
// fields by number.
TD* DB_TDToTemplate(const TD* td);
void DB_TDFieldFlags(TD* td);
// Checks a 0-terminated list of key fields (mode 0) or SumIndex fields (1).
void DB_TDCheckKeyFields(TD* td, const u32* fields, u32 mode, TDErrorNote* note, u32 key);
// Points the views at the container's blocks again (after a pack moved them).
void DB_TDRefreshViews(TD* td);

// ---- reading a compiled TD -------------------------------------------------------------

const char* DB_TDCaption(const TD* td);
u32 DB_TDFieldCount(const TD* td, u32 flags);
// The field with that number; null when missing and raise is 0, else raises
// DB_ERR_NO_FIELD unless DB_CatchList holds it (then null). Only a lookup
// that may raise takes DB_CatchList: with raise 0 a list the caller set stays
// for the operation it was set for.
FieldDesc* DB_TDField(const TD* td, u32 number, u32 raise);
FieldDesc* DB_TDFieldByName(const TD* td, const char* name);
u32 DB_TDKeyEnabled(const TD* td, u32 key);
// Element 2k / 2k+1 of the key data arrays.
const u8* DB_TDKeySegments(const TD* td, u32 key);
const u8* DB_TDSumSegments(const TD* td, u32 key);
// The extended field list of a key (0-terminated) and its field count.
const u32* DB_TDKeyFieldList(const TD* td, u32 key, u32* count);
const u8* DB_TDKeyPositions(const TD* td, u32 key);
// Finds the first key whose extended field list begins with the `bytes`
// bytes of `fields` (the terminator not counted): exact, the list is exactly
// that long; enabledOnly, disabled keys are skipped. 1 found (*outIndex), 0.
u32 DB_TDFindKey(const TD* td, const u32* fields, u32* outIndex, u32 bytes, u32 exact,
                 u32 enabledOnly);
// With best: an exact match at once, else the key with the shortest list
// beyond the prefix (the first on a tie).
u32 DB_TDFindBestKey(const TD* td, const u32* fields, u32* outIndex, u32 bytes, u32 exact,
                     u32 enabledOnly, u32 best);
void DB_TDConvertRecord(const TD* td, void* record, u32 toStored, u32 primaryKeyOnly);
void DB_TDConvertKey(const TD* td, void* keyImage, u32 toStored, u32 key);
// The property's 32-bit value, or its type's default.
i32 DB_PropGetInt(const void* props, TypeCode prop);
u32 DB_TDSameStoredLayout(TD* a, TD* b);
// The first field whose stored value is not well formed: its status, with
// its number in *outField; 0 when all are.
ErrorCode DB_TDCheckValues(const TD* td, const void* data, u32 key, u32* outField);
u32 DB_TDDataPerCompany(const TD* td);

}  // namespace rt
