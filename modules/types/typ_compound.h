// typ_compound.h: the compound, list and argument value types.
//
// Besides the scalar field types the runtime tags with type codes the lists
// and records it passes around. Their classes:
//
//   0    the null type (no root: its base raises)
//   11   lists of typed entries: TagLists (0x0B00 any entries, 0x0B03 and the
//        property list 0x0B0A whose entry ids are the types of their data) and
//        the entry id as a number, name or type code (0x0B01, 0x0B02, 0x0B05)
//   12   a dynamic array in its stream form
//   33   the caption property ids of property lists (base types only)
//   40   argument and list kinds: text ids, error codes, argument lists, type
//        and number lists, error arguments, security identifiers (their text
//        forms are sid.h's)
//   130  TYP_RAW 0x82nn: nn raw bytes
//   131  0x8300: four raw bytes
//   138  TYP_TAGLIST: caption lists, entry id = value + 1, data a text
//   140  typed values {u16 type, u16 data length, data padded to 4} and lists
//        of them
//   255  0xFFnn: an in-memory pointer
//
// TYP_RegisterBuiltins registers them from TYP_CompoundDispatcher.
//
// Argument values on 64-bit:
// - A TYP_ERRORARGS (0x2807) value is the runtime's ErrorArgsValue {code,
//   ErrArgs}; its elements are the numbered ErrArg entries (element 0 the
//   code). An entry numbered -1 is a splice: an entry of root type
//   TYP_ARGLIST (TYP_ARGLIST, TYP_PARAMLIST) is searched in its `list`, any
//   other is asked for the element itself (TYP_GetElement of its own type).
// - A TYP_INLINEARGS (0x2806) value is a parameter list: TypParam items
//   ended by an item of type 0 (typ.h).
// - The value of an ErrArg (what an element lookup returns) is TYP_ErrArgValue:
//   `ptr` when set, else the address of `num`, read as the low bytes of the
//   number (little-endian), so that small values live in the argument itself.
#pragma once

#include "rt/err.h"
#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

// Type codes of these classes that typ.h does not name.
constexpr TypeCode TYP_NULLTYPE = 0x0000;
constexpr TypeCode TYP_TYPEDVALUETYPE = 0x8C01;  // parameter: the type of a typed value evaluated
constexpr TypeCode TYP_TYPEDVALUELIST = 0x8C02;  // TagList of typed values, ids 1, 2, 3, ...
constexpr TypeCode TYP_RAW4 = 0x8300;            // four raw bytes
// Caption property ids of property lists (class 33).
constexpr TypeCode TYP_PROP_CAPTION = 0x214A;        // base TYP_TEXT
constexpr TypeCode TYP_PROP_CAPTIONML = 0x21B5;      // base TYP_ML_TEXT
constexpr TypeCode TYP_PROP_OPTIONCAPTION = 0x21B8;  // base TYP_ML_VALUE
constexpr TypeCode TYP_PROP_CAPTIONID = 0x21BF;      // base TYP_TEXTID

// Largest sizes.
constexpr i32 TYP_LIST_MAXSIZE = 1024;       // caption lists, lists, property lists, 0x8C02
constexpr i32 TYP_TYPEDVALUE_MAXSIZE = 256;  // 0x8C00
constexpr i32 TYP_ARGLIST_MAXSIZE = 256;     // 0x2802, 0x2803, 0x2805
constexpr i32 TYP_SID_MAXSIZE = 128;
constexpr i32 TYP_ENTRYNAME_MAXSIZE = 31;  // 0x0B02: 30 characters and the terminator
constexpr u32 TYP_TYPEDVALUE_HEADER = 4;   // u16 type, u16 data length

// The captions of TYP_NUMERICCODE values (its value names).
constexpr TextId TYP_TEXT_NUMERICCODE_CAPTIONS = 0x280456;

// Raised.
constexpr ErrorCode TYP_ERR_CAPTIONS_LONG = 0x1290068;  // caption list longer than the destination
constexpr ErrorCode TYP_ERR_CAPTION_TWICE = 0x12900B4;  // the same caption (or value) twice
constexpr ErrorCode TYP_ERR_LIST_LONG = 0x1290078;      // too many numbers for a number list
// The type parameter of a typed value refers back to typed values (the same
// parameter would be taken again), or typed values nest too deeply.
constexpr ErrorCode TYP_ERR_TYPED_NESTING = 0x12900B8;

// ---- dispatchers ------------------------------------------------------------

// The dispatcher of a class of this file (0, 11, 12, 33, 40, 130, 131, 138,
// 140, 255); null for any other class.
const TypeDispatcher* TYP_CompoundDispatcher(u32 typeClass);

// ---- caption lists ----------------------------------------------------------

// The caption of a value (the data of entry value + 1), or null when the list
// is null, the value has no entry or its entry is empty. Values outside
// 0..65533 have none.
const char* TYP_CaptionGet(const void* list, i32 value);
// Stores the text with its terminator as entry value + 1 of the list (in its
// capacity; TAG_ERR_FULL when it does not fit). A value outside 0..65533
// raises TYP_ERR_EVAL_RANGE.
void TYP_CaptionSet(void* list, u32 capacity, i32 value, const char* text);

// ---- argument values -----------------------------------------------------------

// The value of an error argument (see the top of this file).
inline const void* TYP_ErrArgValue(const ErrArg* a) {
  return a->ptr ? a->ptr : static_cast<const void*>(&a->num);
}

}  // namespace rt
