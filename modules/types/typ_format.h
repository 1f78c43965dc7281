// typ_format.h: formatting values as text and evaluating texts as values.
//
// A value becomes text by running a format text over it: a small byte code of
// field codes and literal characters, interpreted by TYP_RunFormat with the
// field writer of the value's type class. A text becomes a value through the
// evaluate method of its type. This module holds the shared machinery
// (typ_format.cpp), the format and evaluate methods of the built-in scalar
// classes (Boolean, int16, Integer, byte, Option, Text, Code, type code,
// variable bytes and BLOB references; typ_format_scalar.cpp), and the class of
// format texts themselves (42) and the class of evaluation options (41)
// (typ_format_spec.cpp).
//
// Format byte code (TYP_FORMATSPEC, a byte string ended by 0):
//   0          end of the text, or return from a called standard format
//   1 k        run standard format k of the type (at most 3 calls deep; a
//              deeper call is skipped)
//   2 x, 23 x  no effect
//   3..14 w    field (code - 3 indexes the type's fields), width w (0 natural),
//              then optional modifiers 24..30 that change this field only
//   21         context flag "numeric": named values print their numbers
//   22         context flag read by the multilanguage formatter
//   25 c, 26 c, 27 c, 29 c   separator, first-character, overflow-fill, fill code
//   30 a a b b precision: a DecimalPlaces {u16 minimum, u16 maximum}, LE
//   24, 28     markers skipped inside a field's modifiers
//   32..255    literal characters
// Codes 15..20, 24, 28 and 31 outside a field's modifiers are skipped (one
// byte each), so no format text can make the interpreter loop.
//
// Character codes (fill, separator, ...): 0 none, 1 the decimal separator,
// 2 the thousands separator, 3 "*", 4 "0", 5 blank, above 5 that character.
//
// Written form of a format text: "<Sign><Integer,8>" and the like. Field
// names are the caption list of text (class << 16) + 2000 + subtype of the
// target type (field code = value + 3), option names that of text 0x2A0064
// (value = byte code). Options 21 and 22 are written without a value
// ("<Numbers>", "<Lines>"); every other option as "<name,value>".
//
// Output is never cut: text that does not fit its destination raises
// TYP_ERR_FMT_OVERFLOW (0x12A0004).
#pragma once

#include "types/typ.h"

namespace rt {

// ---- codes ------------------------------------------------------------------------

constexpr ErrorCode TYP_ERR_FMT_NO_STANDARD =
    0x12A0002;  // a missing standard format (%1 k, %2 type)
constexpr ErrorCode TYP_ERR_FMT_SEPARATORS = 0x12A0003;  // the separator text is not 2 characters
constexpr ErrorCode TYP_ERR_FMT_OVERFLOW = 0x12A0004;    // output does not fit its destination
constexpr ErrorCode TYP_ERR_FMT_SYNTAX = 0x12900B7;      // format-text syntax error
// Compiled format text too long: TYP_ERR_EVAL_TEXT_LONG (0x1290065).

// Texts this module looks up.
constexpr TextId TYP_ID_SEPARATORS = 0x2A8001;    // decimal and thousands separator, default ",."
constexpr TextId TYP_ID_OPTION_NAMES = 0x2A0064;  // names of the format options
constexpr u32 TYP_ID_FIELD_NAMES = 2000;          // + (class << 16) + subtype: a type's field names
constexpr TextId TYP_ID_BYTES_CAPTIONS = 0x8403E8;     // captions of a 0x8400 value: no data, data
constexpr TextId TYP_ID_VALUEREF_CAPTIONS = 0x8403EA;  // captions of a 0x8402 value: no data, data

// Format byte codes.
constexpr u8 TYP_FC_END = 0;
constexpr u8 TYP_FC_STANDARD = 1;
constexpr u8 TYP_FC_IGNORED = 2;  // 2 x and 23 x: an operand and no effect
constexpr u8 TYP_FC_FIRST_FIELD = 3;
constexpr u8 TYP_FC_LAST_FIELD = 14;
constexpr u8 TYP_FC_NUMERIC = 21;
constexpr u8 TYP_FC_FLAG22 = 22;
constexpr u8 TYP_FC_IGNORED_23 = 23;
constexpr u8 TYP_FC_FIRST_MODIFIER = 24;  // 24..30 may follow a field's width
constexpr u8 TYP_FC_MARKER_24 = 24;
constexpr u8 TYP_FC_SEPARATOR = 25;
constexpr u8 TYP_FC_FIRST_CHAR = 26;
constexpr u8 TYP_FC_OVERFLOW_FILL = 27;
constexpr u8 TYP_FC_MARKER_28 = 28;
constexpr u8 TYP_FC_FILL = 29;
constexpr u8 TYP_FC_PRECISION = 30;
constexpr u8 TYP_FC_LAST_MODIFIER = 30;
constexpr u8 TYP_FC_FIRST_LITERAL = 32;  // 32..255: literal characters
// Bytes of the longest code: precision, with its DecimalPlaces.
constexpr u32 TYP_FC_PRECISION_BYTES = 5;
// Standard formats a format text calls nest at most this deep.
constexpr u32 TYP_FC_MAX_STANDARD_DEPTH = 3;

// Largest size of a format text (260 bytes and the end byte).
constexpr i32 TYP_FORMATSPEC_MAXSIZE = 261;

// Alignment codes of a format result (high 16 bits) and of field options.
constexpr u8 TYP_ALIGN_RIGHT = 1;
constexpr u8 TYP_ALIGN_LEFT = 2;
constexpr u8 TYP_ALIGN_CENTRE = 6;

// Results of a field writer besides a length.
constexpr i32 TYP_FIELD_NOTHING = -1;
constexpr i32 TYP_FIELD_ABANDON = static_cast<i32>(0x80000000u);

// Character codes.
constexpr u8 TYP_CH_NONE = 0;
constexpr u8 TYP_CH_DECIMAL = 1;
constexpr u8 TYP_CH_THOUSANDS = 2;
constexpr u8 TYP_CH_STAR = 3;
constexpr u8 TYP_CH_ZERO = 4;
constexpr u8 TYP_CH_BLANK = 5;

// ---- separators ------------------------------------------------------------------

// The five process-wide characters of codes 1..5: decimal separator (","),
// thousands separator ("."), "*", "0" and blank.
extern char TYP_Separators[5];
// The character of a code (0 for code 0).
char TYP_FillChar(u32 code);
// Each text replaces its separator only when it is exactly one character; a
// change that would make the two separators equal is refused as a whole.
// 1 when either changed.
u32 TYP_SetSeparators(const char* decimalText, const char* thousandsText);
// Runtime start step: text TYP_ID_SEPARATORS (default ",.") must be exactly
// two characters (else TYP_ERR_FMT_SEPARATORS): decimal, then thousands.
void TYP_LoadSeparators();

// ---- the format engine -------------------------------------------------------------

struct FormatContext {
  TypeCode type;          // the root type being formatted
  TypeCode declaredType;  // the type the caller named
  const void* value;
  u8 alignment;  // of the result: TYP_ALIGN_*, other values none
  u8 fill;
  u8 overflowFill;
  u8 firstChar;
  u8 separator;
  u8 flag22;
  u8 numeric;
  u16 precisionMin;  // set by code 30 between fields
  u16 precisionMax;
  u8 hasPrecision;
  const u8* const* standards;  // the type's standard formats
  u32 standardCount;
  const TypParam* params;  // the call's parameters (may be null)
  void* priv[4];           // the type's field writer's own words
};

struct FieldOptions {
  u8 alignment;  // TYP_ALIGN_LEFT left, anything else right
  u8 fill;
  u8 overflowFill;
  u8 firstChar;
  u32 separator;
  const void* captions;  // a caption list (TYP_TAGLIST) the field uses, or null
  u16 precisionMin;
  u16 precisionMax;
  u8 hasPrecision;
};

// Writes field `code` (3..14) with `width` at out (room bytes left) and
// returns the bytes written, TYP_FIELD_NOTHING, or TYP_FIELD_ABANDON to empty
// the whole result. *format points after the width: the writer reads the
// field's modifiers with TYP_ReadFieldOptions (modifiers it leaves are
// skipped by the interpreter).
using TypFieldWriter = i32 (*)(char* out, u32 room, FormatContext* ctx, u32 code, u32 width,
                               const u8** format);

// Interprets a format text (null: standard format 0 of the context) and
// returns length | alignment << 16. Terminates the output.
u32 TYP_RunFormat(char* out, u32 outSize, const u8* format, TypFieldWriter writer,
                  FormatContext* ctx);
// TYP_RunFormat over a fresh context for a class whose values have three
// built-in standard formats: blank fill, the given alignment and field writer.
u32 TYP_RunClassFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode declared,
                       const u8* format, const TypParam* params, const u8* const* standards,
                       u8 alignment, TypFieldWriter writer);
// Applies the modifiers (24..30) at *format to the options and advances.
void TYP_ReadFieldOptions(FieldOptions* options, const u8** format);
// Places a field text of `length` characters with `width` at out (room bytes)
// by the options; returns the bytes written (see the interpreter's rules).
u32 TYP_PlaceField(const FieldOptions* options, char* out, u32 room, const char* text, u32 length,
                   u32 width);
// Raises TYP_ERR_FMT_OVERFLOW (strict output checking is always on).
[[noreturn]] void TYP_CheckOutputOverflow();
// The caption of a value (entry value + 1 of a caption list) into out (size
// > 0); "" and 0 when the list is null, the value is 65534 or more (or
// negative) or the entry is missing.
u32 TYP_ListText(char* out, u32 outSize, const void* captions, i32 value);
// Bytes a code takes in a format text (30: 5; 1..14, 23, 25..27, 29: 2; else 1).
u32 TYP_FormatCodeBytes(u8 code);

// Formats with blank fill; the text is padded to outSize - 1 characters:
// alignment 1 pad in front, 2 behind, 6 split with the larger half in front
// (other alignments: behind). Returns outSize - 1 | alignment << 16.
u32 TYP_FormatAligned(char* out, u32 outSize, const void* value, TypeCode type, const u8* format,
                      const TypParam* params);
// Formats at *out with *room bytes; with special characters given, a text that
// starts with a blank or double quote, ends with a blank or holds one of them
// is written in double quotes with inner quotes doubled. Advances *out and
// *room by the text written; returns 1 when less than 2 bytes of room remain.
u32 TYP_FormatQuoted(char** out, u32* room, const void* value, TypeCode type, const char* specials,
                     const u8* format, const TypParam* params);
// Evaluates the token at *text (*remaining characters): with special
// characters a quoted token is unquoted, an unquoted one ends before the first
// special character; without them the rest is the token. On success or a
// returned code that consumed something, *text and *remaining advance past the
// characters used and following blanks, and *position (may be null) counts
// them; an error that consumed nothing is raised with its arguments.
ErrorCode TYP_EvaluateToken(void* out, u32 outSize, TypeCode type, const char** text,
                            u32* remaining, u32* position, const char* specials,
                            const TypParam* params);

// ---- evaluation helpers ------------------------------------------------------------

// Reads a whole number from n characters (see the Integer rules): 0,
// TYP_ERR_EVAL_EMPTY, TYP_ERR_EVAL_MINUS, TYP_ERR_EVAL_RANGE or
// TYP_ERR_EVAL_INVALID; *out holds what was read, *consumed the characters
// used. Never raises.
ErrorCode TYP_ParseInteger(i32* out, const char* text, u32 n, u32* consumed);

// The names a Boolean, Option or type-code value is written with: the value
// names of the declared type, else a TYP_CAPTIONLISTPARAM parameter.
struct TypNameSource {
  TypValueNames names;  // listType 0 when there are none
};
TypNameSource TYP_NamesOf(TypeCode declaredType, const TypParam* params);
// The name of value v into out (size > 0); its length, 0 when it has none.
u32 TYP_NameOfValue(char* out, u32 outSize, const TypNameSource& source, i32 v);

// Reads a name (matched by its leading part, letter case aside) or a number
// from text; the value goes to *out only on success or a caught code.
// *consumed counts what was used. See the Integer evaluation rules.
ErrorCode TYP_EvalNameOrNumber(i32* out, const char* text, u32 length, u32* consumed,
                               const TypNameSource& source, const TypParam* params);
// Raises code (0x529006F and 0x5290070 become 0x129008D / 0x129008E when the
// source has names) with %1 minimum, %2 maximum, %4 the names joined by ",",
// %5 the type, %3 the out size, %10 the text, %11 the characters consumed.
[[noreturn]] void TYP_RaiseNameError(ErrorCode code, const TypNameSource& source, TypeCode type,
                                     u32 outSize, const char* text, u32 length, u32 consumed,
                                     i32 minimum, i32 maximum);

// ---- classes ---------------------------------------------------------------------------

// Fills the format and evaluate methods of the built-in scalar dispatchers
// (TYP_BuiltinDispatcher) and builds the sign captions. Part of the start's
// built-in type step, before any value is formatted; repeating it does
// nothing more.
void TYP_InstallFormatMethods();
// Class 42 (TYP_FORMATSPEC, TYP_FORMATTARGET) and class 41 (TYP_EXACTNAMES);
// registered by the start's type-class step.
const TypeDispatcher* TYP_FormatSpecDispatcher();
const TypeDispatcher* TYP_EvalOptionsDispatcher();

// The texts of this module (separators, field and option names, class 132
// captions). While the message texts run, the value types' start points this
// at them; otherwise, and for a text they lack, TYP_FormatBuiltinText answers
// from a small table, passing every other id to TYP_TextLookup.
extern TypTextFn TYP_FormatTextLookup;
u32 TYP_FormatBuiltinText(char* buffer, u32 size, u32 textId);

}  // namespace rt
