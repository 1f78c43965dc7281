// dt_formula.h: date formulas such as <1W>, <CM> or -1Y+CQ: reading a formula
// text into its compiled form, applying it to a date, writing the compiled
// form back as text, and the unit names of a language.
//
// DateFormula (type 0x2E16) is 32 bytes: a 0-terminated byte string in which
// the unit names are replaced by the codes 1 "C" (current), 2 "D" (day),
// 3 "WD" (weekday), 4 "W" (week), 5 "M" (month), 6 "Q" (quarter), 7 "Y" (year)
// and digits and signs stay as they are; the rest of the 32 bytes is zero.
// <1M> compiles to 31 05 00. It is stored as it stands, so the form is exact.
//
// A formula is an optional first term (as if preceded by "+"), then sign-term
// pairs. A term is n unit (move by n units), unit n (to the next or previous
// day n, weekday n, week n, month n, quarter n, or year ending in n) or C unit
// (to the end of the current period for "+", its start for "-"). A text in
// "<" and ">" uses the built-in names; any other text the current language's
// names (compared case-sensitively). The closing flag of the date is kept.
//
// DateFormulaNames (type 0x2E17) holds the seven unit names of a language:
// u32 0 (reserved), seven u32 offsets of the names from the record's start,
// then the names, each ended by a zero byte. Offsets instead of addresses
// make the record valid wherever it is copied.
#pragma once

#include <initializer_list>

#include "types/dt.h"

namespace rt {

constexpr u32 DT_FORMULA_SIZE = 32;
constexpr u32 DT_FORMULA_WORK = 264;         // longest formula text read, with its terminator
constexpr u32 DT_FORMULA_TEXT_MAX = 128;     // longest text written for a formula
constexpr u32 DT_FORMULA_NAMES_HEADER = 32;  // reserved word and seven offsets

struct DateFormula {
  u8 bytes[DT_FORMULA_SIZE];
};
static_assert(sizeof(DateFormula) == 32);

// Unit codes.
constexpr u8 DT_UNIT_CURRENT = 1;
constexpr u8 DT_UNIT_DAY = 2;
constexpr u8 DT_UNIT_WEEKDAY = 3;
constexpr u8 DT_UNIT_WEEK = 4;
constexpr u8 DT_UNIT_MONTH = 5;
constexpr u8 DT_UNIT_QUARTER = 6;
constexpr u8 DT_UNIT_YEAR = 7;

// Codes of formulas.
constexpr ErrorCode DT_ERR_SIGN_EXPECTED = 0x52E00C9;    // no sign between terms
constexpr ErrorCode DT_ERR_NUMBER_EXPECTED = 0x52E00CA;  // a unit not followed by a number
constexpr ErrorCode DT_ERR_UNIT_EXPECTED = 0x52E00CB;    // a number without unit, or no unit name
constexpr ErrorCode DT_ERR_TERM_EXPECTED = 0x52E00CC;    // no term where one must start
constexpr ErrorCode DT_ERR_NUMBER_RANGE = 0x52E00CD;     // %1 lowest, %2 highest
constexpr ErrorCode DT_ERR_FORMULA_RESULT = 0x52E00CE;   // resulting date out of range
constexpr ErrorCode DT_ERR_NAMES_COUNT = 0x32E00CF;      // fewer than seven names
constexpr ErrorCode DT_ERR_FORMULA_NO_DATE = 0x52E00D0;  // applied to the undefined date
// A formula text longer than DT_FORMULA_WORK - 1 or a compiled form longer
// than 31 bytes is refused with TYP_ERR_EVAL_TEXT_LONG (0x1290065), %3 the
// limit.

// Reads a formula text (up to its terminator). With a date, applies the
// formula to it in place (only when the whole formula succeeds); with out,
// stores the compiled form when the code has no error bit. On success
// *consumed grows by the text's length; on an error by the offset of the
// failing token (for DT_ERR_FORMULA_RESULT the last token of the term). Codes
// that the formula catch list holds are returned, the others raised with %1
// and %2 (range), %5 the date (0 when none), %10 the text, %11 the 1-based
// position. A date of 0 gives DT_ERR_FORMULA_NO_DATE; one above DT_MAX_DATE
// raises DT_ERR_DATE_RANGE.
ErrorCode DT_ParseFormula(DateValue* date, const char* text, u32* consumed, DateFormula* out);
ErrorCode DT_ApplyFormula(DateValue* date, const char* text, u32* consumed);

// Fills the formula catch list for the next reading, which takes and clears
// it.
void DT_FormulaExpectCodes(std::initializer_list<ErrorCode> codes);

// Selects the names record in use: the built-in names ("C", "D", "WD", "W",
// "M", "Q", "Y") when builtin is non-zero, else the current language's
// (DtRegional::formulaNames, the built-in ones when it has none).
void DT_LoadFormulaNames(u32 builtin);

// The built-in names record.
const u8* DT_BuiltinFormulaNames();
// Size of a names record: up to the end of the last name, terminator included.
i32 DT_FormulaNamesSize(const void* record);
// Name of unit 1..7 in a names record.
const char* DT_FormulaUnitName(const void* record, u32 unit);

// Writes a compiled formula as text: with the built-in names enclosed in "<"
// and ">" (builtin non-zero, field 3) or with the current language's names
// (field 4). A formula of zero bytes gives the empty text. At most
// DT_FORMULA_TEXT_MAX characters, cut to outSize - 1; returns the length.
u32 DT_FormulaText(char* out, u32 outSize, const DateFormula* formula, u32 builtin);

// Evaluate methods of 0x2E16 and 0x2E17 (the call form of TypEvaluateFn, less
// the root type and parameters). The formula's output must hold 32 bytes and
// is cleared, then the text read without a date; the names' output must hold
// the record (32 bytes, the text and its terminator). Codes go through the
// caller's catch list; others are raised with %3, %5, %10, %11.
ErrorCode DT_EvaluateFormula(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                             u32* position, const CatchList* catches);
ErrorCode DT_EvaluateFormulaNames(void* out, u32 outSize, TypeCode type, const char* text,
                                  u32 length, u32* position, const CatchList* catches);

}  // namespace rt
