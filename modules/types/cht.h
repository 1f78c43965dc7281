// cht.h: character tables, collation and the key form of values.
//
// Every text of the runtime is a single-byte text in the OEM code page. Its
// order, case mapping and character classes come from six 256-byte tables and
// a class-bit table (CHT_Tables). They start with the built-in values of the
// OEM code page, may be replaced at any time by a character-table set
// (CHT_InstallTables: a database's tables when it is opened) and are never
// reset at a runtime stop.
//
//   table 0 CHT_ORDER    weight -> character (the characters in collation order)
//   table 1 CHT_WEIGHTS  character -> collation weight (inverse of table 0)
//   table 2 CHT_LOWER    character -> lower-case character
//   table 3 CHT_UPPER    character -> upper-case character
//   table 4 CHT_FOLD     character -> first character (in order) of its group
//   table 5 CHT_GROUPS   character -> group id (the last character of its group)
//
// Key form: the byte-sortable image of record fields (CHT_KeyTransform). A
// plain unsigned byte comparison of two key forms orders them as the values'
// own comparisons do. Key forms are stored and sent: their bytes are exact.
//
// A character-table set (TYP_CHARTABLES 0x2B00, type class 43) is a TagList of
// at most 2048 bytes whose entry ids are the entry types:
//   0x2B0B case pairs  (base 0x2B02) {lower, upper} byte pairs ended by 0, 0
//   0x2B0C order       (base 0x2B03) 256 bytes weight -> character, then
//                                    256 bytes character -> group id
//   0x2B0D graphic     (base 0x2B01) u8 count, then the characters
//   0x2B0E control     (base 0x2B01) u8 count, then the characters
// The set arrives from outside (a database property): every length in it is
// checked before it is used.
#pragma once

#include "rt/err.h"
#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

// ---- tables -------------------------------------------------------------------

constexpr u32 CHT_ORDER = 0;
constexpr u32 CHT_WEIGHTS = 1;
constexpr u32 CHT_LOWER = 2;
constexpr u32 CHT_UPPER = 3;
constexpr u32 CHT_FOLD = 4;
constexpr u32 CHT_GROUPS = 5;
constexpr u32 CHT_TABLE_COUNT = 6;

// Class bits of a character.
constexpr u8 CHT_CLASS_UPPER = 0x01;    // a target of the upper-case pairs
constexpr u8 CHT_CLASS_LOWER = 0x02;    // a target of the lower-case pairs
constexpr u8 CHT_CLASS_DIGIT = 0x04;    // 0-9
constexpr u8 CHT_CLASS_HEX = 0x08;      // 0-9, A-F, a-f
constexpr u8 CHT_CLASS_GRAPHIC = 0x10;  // from the graphic-character list
constexpr u8 CHT_CLASS_BLANK = 0x20;    // the blank (0x20) only
constexpr u8 CHT_CLASS_UNDERSCORE = 0x40;
constexpr u8 CHT_CLASS_CONTROL = 0x80;  // from the control-character list

struct CharTables {
  u8 map[CHT_TABLE_COUNT][256];
  u8 classBits[256];
};
// The process-wide tables; they hold the built-in values from load on.
extern CharTables CHT_Tables;

inline u8 CHT_Weight(u8 c) { return CHT_Tables.map[CHT_WEIGHTS][c]; }
inline u8 CHT_Upper(u8 c) { return CHT_Tables.map[CHT_UPPER][c]; }
inline u8 CHT_Lower(u8 c) { return CHT_Tables.map[CHT_LOWER][c]; }
inline u8 CHT_Class(u8 c) { return CHT_Tables.classBits[c]; }

// ---- character-table sets -------------------------------------------------------

constexpr TypeCode TYP_CHARLIST = 0x2B01;   // u8 count, then the characters
constexpr TypeCode TYP_CASEPAIRS = 0x2B02;  // {lower, upper} pairs ended by 0, 0
constexpr TypeCode TYP_CHARORDER = 0x2B03;  // 256 bytes order, 256 bytes group ids
constexpr TypeCode CHT_ENTRY_CASEPAIRS = 0x2B0B;
constexpr TypeCode CHT_ENTRY_ORDER = 0x2B0C;
constexpr TypeCode CHT_ENTRY_GRAPHIC = 0x2B0D;
constexpr TypeCode CHT_ENTRY_CONTROL = 0x2B0E;
constexpr u32 CHT_SET_MAXSIZE = 2048;
constexpr u32 CHT_LIST_MAXSIZE = 260;
constexpr u32 CHT_PAIRS_MAXSIZE = 260;
constexpr u32 CHT_ORDER_SIZE = 512;

// Texts of the application language that hold the written entries of the
// language's tables; a text ending with a backslash continues in the next id.
constexpr TextId CHT_TEXT_CASEPAIRS = 0x2B0064;
constexpr TextId CHT_TEXT_ORDER = 0x2B006E;
constexpr TextId CHT_TEXT_GRAPHIC = 0x2B0078;
constexpr TextId CHT_TEXT_CONTROL = 0x2B0082;
constexpr u32 CHT_LANGUAGE_TEXT_MAX = 1000;  // characters of one joined text

// Errors (module CHT_MODULE 0x2B, and the evaluation codes of the written forms).
constexpr ErrorCode CHT_ERR_TEXT_NO_ROOM = 0x12B0001;  // no room for the length byte in key form
constexpr ErrorCode CHT_ERR_NO_KEY_FORM = 0x32B0002;  // a field type without key form (%1 the type)
// Added on this platform:
constexpr ErrorCode CHT_ERR_FIELD_SIZE =
    0x32B0003;  // a field shorter than its key form (%1 type, %2 size)
constexpr ErrorCode CHT_ERR_BAD_SET = 0x12B0004;  // a malformed character-table set
constexpr ErrorCode CHT_ERR_CHAR_TWICE =
    0x12900B5;  // a character twice in a written list, pairs or order
constexpr ErrorCode CHT_ERR_CHAR_MISSING =
    0x12900B6;  // an order that does not list all 256 characters
constexpr ErrorCode CHT_ERR_FORMAT_FULL = 0x12A0004;  // the written form does not fit

// The built-in set (what the tables hold at load), as a TagList.
const u8* CHT_BuiltinSet();

// Makes the set the global tables. Table 1 = inverse of the sort order, table
// 0 = inverse of table 1, tables 2 and 3 from the case pairs (identity without
// them), table 4 by CHT_BuildFoldTable, table 5 = the group table; class bits
// 0 and 1 recomputed from tables 3 and 2, bits 4 and 7 from the graphic and
// control lists when the set has them. Without an order entry tables 1 and 5
// stay and table 4 becomes identity. The whole set is checked first: a
// malformed set raises (CHT_ERR_BAD_SET, CHT_ERR_CHAR_TWICE for an order that
// is no permutation) and leaves every table as it was. `size` is the bytes
// the caller holds from `set` on.
void CHT_InstallTables(const void* set, u32 size = CHT_SET_MAXSIZE);

// Reads the written entries of the application language (CHT_TEXT_*) and
// evaluates them into a new CharTableSet block (owned by the innermost
// frame's owner, CHT_SET_MAXSIZE bytes); entries whose text is empty are left
// out. Texts come from CHT_TextLookup.
void* CHT_LoadLanguageTables();

// The text lookup of this module (the type names of class 43 and the
// language's written tables). While the message texts run, the value types'
// start points this at them; otherwise, and for a text they lack,
// CHT_BuiltinText answers: the names, and the written forms of
// the built-in set (in pieces of at most 200 characters joined by the
// backslash rule); every other id goes to TYP_TextLookup.
extern TypTextFn CHT_TextLookup;
u32 CHT_BuiltinText(char* buffer, u32 size, u32 textId);

// out[permutation[i]] = i for all 256 i.
void CHT_InvertTable(u8* out, const u8* permutation);
// Group representatives along the set's order (identity without an order).
void CHT_BuildFoldTable(u8* out, const void* set);
// The set's group table / character -> weight; false (out untouched) without
// an order entry.
bool CHT_CopyGroupTable(u8* out, const void* set);
bool CHT_InvertOrder(u8* out, const void* set);
// Identity, then the case pairs applied (lower map: upper -> lower; upper
// map: lower -> upper).
void CHT_BuildLowerMap(u8* out, const void* set);
void CHT_BuildUpperMap(u8* out, const void* set);

// ---- mapping, comparing, searching --------------------------------------------

// Maps bytes through global table `table` (0..5); in == out is allowed.
void CHT_TranslateBytes(void* out, const void* in, std::size_t n, u32 table);
// The text in place, up to its terminator.
void CHT_TranslateText(char* text, u32 table);

// -1, 0, 1. The first position whose bytes differ and whose mapped values
// differ decides: through table 1 by the weights, through another table by the
// weights of the mapped characters. The counted and text forms put the
// shorter first on equal prefixes.
i32 CHT_CompareBytes(const void* a, const void* b, std::size_t n, u32 table);
i32 CHT_CompareCounted(const void* a, const void* b, std::size_t lengthA, std::size_t lengthB,
                       u32 table);
i32 CHT_CompareText(const char* a, const char* b, u32 table);
// Leading positions whose bytes are equal or map to the same value.
std::size_t CHT_CommonPrefix(const void* a, const void* b, std::size_t n, u32 table);
// Position of the pattern in the text comparing through the table (flags as
// TSTR_FindText); null when absent.
const char* CHT_FindText(const char* text, const char* pattern, u32 flags, u32 table);

// The collation of Text and Code values (table 1), in the form of
// TYP_CollateText.
i32 CHT_CollateText(const u8* a, u32 lengthA, const u8* b, u32 lengthB);

// ---- key form -----------------------------------------------------------------

// Converts the listed fields of a record in place between stored form
// (direction 0) and key form (direction 1). Entries are stride + 4 bytes,
// each beginning with a u16 type and an i16 offset (a FieldDesc's type word
// with stride 12, or plain {type, offset} pairs with stride 0). Field i lies
// from the record's start (i = 0) or its own offset up to the offset of entry
// i + 1, so the list holds count + 1 entries: the last gives the end of the
// last field. Every field is checked before the first is converted, so a
// raise leaves the record as it was.
//   Text, 0x2E16   weights (table 1) up to the terminator, the rest zero, the
//                  length in the field's last byte (at most 255 characters,
//                  a character in the last byte raises CHT_ERR_TEXT_NO_ROOM)
//   Code           the prefix byte, then the rest of the field as Text
//   Integer, Option, TextId, ErrorCode   4 bytes big-endian, top bit inverted
//   Int16          2 bytes big-endian, top bit inverted
//   Boolean, Date, Time   4 bytes big-endian; ValueRef its first word so
//   TypeCode       2 bytes big-endian
//   Decimal        sign and exponent byte first, digits from the top, negative
//                  values inverted (CHT_DecimalToKey)
//   VarBytes       unchanged
//   any other type raises CHT_ERR_NO_KEY_FORM (the byte type included)
void CHT_KeyTransform(void* record, const void* fields, u32 count, u32 direction, u32 stride);

// The same transform as the keyed file takes it (KfKeyTransform): the
// keyTransform service that TYP_InstallServices installs.

// Decimal key form of one 12-byte value, in place.
void CHT_DecimalToKey(u8* value);
void CHT_DecimalFromKey(u8* value);

// Per-field conversions of the same key form. `fieldSize` is the text area in
// bytes: a text of at most min(fieldSize, 255) characters becomes fieldSize
// weights (zero filled) and a length byte (fieldSize + 1 bytes out); a Code
// adds its prefix byte in front (fieldSize + 2 bytes out). A longer text
// raises CHT_ERR_TEXT_NO_ROOM. Back: `out` receives the text and its
// terminator (fieldSize + 1 bytes; for a Code fieldSize + 2 with the prefix);
// a length byte above fieldSize raises CHT_ERR_TEXT_NO_ROOM.
void CHT_TextToKey(u8* out, const char* text, u32 fieldSize);
void CHT_KeyToText(char* out, const u8* key, u32 fieldSize);
void CHT_CodeToKey(u8* out, const u8* code, u32 fieldSize);
void CHT_KeyToCode(u8* out, const u8* key, u32 fieldSize);
// Byte-order swaps in place.
void CHT_Swap16(void* value);
void CHT_Swap32(void* value);

// ---- type class 43 ----------------------------------------------------------------

// The class's dispatcher (size, name, base, walk, maximum size, evaluate,
// format); TYP_RegisterBuiltins registers it as class 43.
const TypeDispatcher* CHT_ClassDispatcher();

// Connects this module to the type registry: Text and Code compare through
// table 1 (TYP_CollateText). A runtime start step; repeating it does nothing
// more. (The keyed file's key form is a service of the runtime core:
// TYP_InstallServices installs CHT_KeyTransform.)
void CHT_Init();

}  // namespace rt
