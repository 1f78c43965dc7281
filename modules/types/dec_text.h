// dec_text.h: Decimal as a value type: type class 50, reading numbers as
// users type them, the pieces of the number format, and DecimalPlaces.
//
// Types of the class:
//   TYP_DECIMAL (0x3200)          the 12-byte Decimal of dec.h
//   TYP_DECIMALPLACES (0x320F)    DecimalPlaces {u16 minimum, u16 maximum}
//                                 (maximum 255: no maximum), text "2:5", "2:"
//   DEC_TYPE_PLACES_OPTION (0x3210)  a DecimalPlaces passed as an option
//   DEC_TYPE_SEPARATORS (0x3211)  the decimal and thousands separator passed as
//                                 an option: a Text of two characters
//
// The number format shows a Decimal through four fields: 3 the sign (one of
// the three sign texts), 4 the integer part, 5 the decimals (the decimal
// separator and the fraction digits), 6 the integer part with thousands
// separators. DEC_PrepareFormat rounds the value to the format's places once;
// DEC_FieldText gives each field's text for the format engine's field writer.
#pragma once

#include "types/dec.h"
#include "types/typ.h"

namespace rt {

constexpr u32 DEC_TYPE_CLASS = 50;
constexpr TypeCode DEC_TYPE_PLACES_OPTION = 0x3210;
constexpr TypeCode DEC_TYPE_SEPARATORS = 0x3211;

// Texts of module 0x32: the type names are 0x320000 | subtype; the default
// DecimalPlaces of a language.
constexpr TextId DEC_TEXT_TYPE_NAME = 0x320000;
constexpr TextId DEC_TEXT_PLACES = 0x328014;

struct DecimalPlaces {
  u16 minimum;
  u16 maximum;  // DEC_PLACES_NO_MAX: no maximum
};
static_assert(sizeof(DecimalPlaces) == 4);
constexpr u16 DEC_PLACES_NO_MAX = 255;

// The type class; registered at runtime start with
// TYP_RegisterClass(&DEC_TypeDispatcher, DEC_TYPE_CLASS).
extern const TypeDispatcher DEC_TypeDispatcher;

// Runtime start step: builds the sign texts of the number format from the
// option text "-,," (negative "-", zero and positive nothing).
void DEC_InitFormat();
// The sign texts: a TagList, entry 1 negative, 2 zero, 3 positive.
const void* DEC_SignTexts();

// Text DEC_TEXT_PLACES of the current language read as a DecimalPlaces; 0:0
// when the language has none.
DecimalPlaces DEC_GetFormatSettings();
// 1 when the format text's leading modifiers set a precision (code 30) and
// *out holds it; else 0 with *out = DEC_GetFormatSettings().
u32 DEC_PlacesOfFormat(const u8* format, DecimalPlaces* out);

// The runtime's current decimal and thousands separators.
void DEC_CurrentSeparators(char* decimalSep, char* thousandsSep);

// Reads a Decimal from text without raising (length characters). Leading
// blanks are skipped, one "-" makes it negative, then digits, the decimal
// separator and the thousands separator (skipped wherever it stands); the
// first 18 significant digits count, later ones are dropped without rounding.
// Returns 0, TYP_ERR_EVAL_EMPTY (empty or blank), TYP_ERR_EVAL_MINUS ("-"
// followed by something else than a digit or separator), TYP_ERR_EVAL_INVALID
// (other characters follow the number) or TYP_ERR_EVAL_RANGE (more than
// 999999999999999.99 in magnitude). *out holds the number read: for every
// code but TYP_ERR_EVAL_RANGE of a number beyond the Decimal range, which
// leaves *out untouched. *position receives the characters consumed.
ErrorCode DEC_ReadText(Decimal* out, const char* text, u32 length, char decimalSep,
                       char thousandsSep, u32* position);
// Reads minimum:maximum ("2" is 2:2, "2:" is 2:255) without raising; 0,
// TYP_ERR_EVAL_RANGE (outside 0..255), TYP_ERR_EVAL_INVALID or
// TYP_ERR_EVAL_MINUS. *out is always written; *position receives the
// characters consumed.
ErrorCode DEC_ReadPlaces(DecimalPlaces* out, const char* text, u32 length, u32* position);

// ---- the number format ---------------------------------------------------------------

// Field codes of a Decimal format, and of a DecimalPlaces format (3 the
// minimum, 4 the maximum).
constexpr u32 DEC_FIELD_SIGN = 3;
constexpr u32 DEC_FIELD_INTEGER = 4;
constexpr u32 DEC_FIELD_DECIMALS = 5;
constexpr u32 DEC_FIELD_THOUSANDS = 6;

// The standard formats: five of a Decimal, three of a DecimalPlaces.
constexpr u32 DEC_STANDARD_FORMATS = 5;
constexpr u32 DEC_PLACES_STANDARD_FORMATS = 3;
extern const u8* const DEC_StandardFormats[DEC_STANDARD_FORMATS];
extern const u8* const DEC_PlacesStandardFormats[DEC_PLACES_STANDARD_FORMATS];

// A value prepared for formatting: rounded to the maximum number of decimals
// (raised to the minimum, at most 255; 255 means no rounding), trailing
// fraction zeros dropped.
struct DecFormatParts {
  i32 sign;           // -1, 0, 1
  u32 integerLength;  // 0 when the value has no integer digits
  u32 fractionLength;
  u32 minimum;        // the places' minimum (field 5 pads to it)
  char integer[65];   // the digits before the point
  char fraction[82];  // the fraction digits
};
void DEC_PrepareFormat(DecFormatParts* out, const Decimal* x, DecimalPlaces places);
// The text of one field into out (size > 0, terminated) and its length, or -1
// for a field code the type does not have. firstChar is the character that
// starts the decimals (normally the decimal separator); thousandsSep goes
// between groups of three digits in field 6. Field 5 is padded with "0" to
// minimum + 1 characters when it would be shorter (nothing at all when the
// value has no fraction digits and the minimum is 0). A text longer than the
// buffer is cut.
i32 DEC_FieldText(char* out, u32 size, const DecFormatParts* parts, u32 field, char firstChar,
                  char thousandsSep);

}  // namespace rt
