// dt.h: dates and times of the database: DateValue and TimeValue, their
// calendar arithmetic, ISO weeks, the texts users type for them, the field
// texts and standard formats used to write them, and the date and time
// settings of a language.
//
// DateValue (type 0x2E00) is a u32: 0 the undefined date, otherwise
// 2 x days + 1 + closing, where days counts from 1 January of year 0 in the
// proleptic Gregorian calendar (year 0 is a leap year) and closing is 1 for
// the closing date of an accounting period. Odd values are normal dates, even
// values closing dates, so a closing date sorts right after the normal date
// of its day. Valid: 1 (1 January of year 0) to 7304850 (31 December 9999,
// closing).
//
// TimeValue (type 0x2E01) is a u32: 0 the undefined time, otherwise the
// milliseconds since midnight + 1, valid 1..86400000.
//
// Both are stored and sent as these u32 values (big-endian in key form), so
// the encodings above are exact. The arithmetic raises the DT_ERR_* codes and
// never wraps a date. Nothing here keeps state between calls except the
// language settings (DtRegional) and the clock hook.
#pragma once

#include "rt/err.h"
#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

using DateValue = u32;
using TimeValue = u32;

// TYP_DATE (0x2E00), TYP_TIME (0x2E01) and TYP_DATE_FORMULA (0x2E16) are in
// typ.h; the unit names of a language are a type of this class too.
constexpr TypeCode TYP_DATE_FORMULA_NAMES = 0x2E17;
constexpr u32 DT_CLASS = 0x2E;  // type class 46

constexpr DateValue DT_MAX_DATE = 7304850;   // 31 December 9999, closing
constexpr TimeValue DT_MAX_TIME = 86400000;  // 23:59:59.999
constexpr i32 DT_MAX_DAY = 3652425;          // day number of 31 December 9999
constexpr u32 DT_MS_PER_DAY = 86400000;

// Codes of the arithmetic.
constexpr ErrorCode DT_ERR_UNDEFINED_DATE = 0x12E0001;
constexpr ErrorCode DT_ERR_DATE_RANGE = 0x12E0002;
constexpr ErrorCode DT_ERR_CLOSING_DATE = 0x12E0003;
constexpr ErrorCode DT_ERR_UNDEFINED_TIME = 0x12E0004;
constexpr ErrorCode DT_ERR_TIME_RANGE = 0x12E0005;
constexpr ErrorCode DT_ERR_CENTURY = 0x12E0006;

// Codes of the text evaluation (module 0x29).
constexpr ErrorCode DT_ERR_EVAL_DATE = 0x1290061;      // no valid date, at the fault
constexpr ErrorCode DT_ERR_OUT_SMALL = 0x1290078;      // output too small
constexpr ErrorCode DT_ERR_NOT_EVALUABLE = 0x5290070;  // part of the text not evaluable
constexpr ErrorCode DT_ERR_BAD_DATE_TEXT = 0x12900A2;  // 0x5290070 of a date, raised
constexpr ErrorCode DT_ERR_EVAL_TIME = 0x12900AB;      // no valid time
constexpr ErrorCode DT_ERR_BAD_TIME_TEXT = 0x12900AC;  // 0x5290070 of a time, raised

// Text ids of module 0x2E whose values this module keeps or stands in for.
constexpr TextId DT_ID_MONTHS = 0x2E8002;
constexpr TextId DT_ID_WEEKDAYS = 0x2E8003;
constexpr TextId DT_ID_CLOSING = 0x2E8004;
constexpr TextId DT_ID_AMPM = 0x2E8005;
constexpr TextId DT_ID_ORDER = 0x2E8013;
constexpr TextId DT_ID_FORMULA_NAMES = 0x2E8014;
constexpr TextId DT_ID_CENTURY = 0x2E8015;
// Values the regional settings build and store for each language; the text
// files hold no line for them (00046-00022 is the name of type 0x2E16).
constexpr u32 DT_ID_CENTURY_START = 0x2E8016;
constexpr u32 DT_ID_DATE_FORMATS = 0x2E8064;  // .. 0x2E806B
constexpr u32 DT_ID_TIME_FORMATS = 0x2E80C8;  // and 0x2E80C9

// ---- dates ----------------------------------------------------------------

bool DT_IsLeapYear(i32 year);

// (year 0..9999, month 1..12, day, closing 0 or 1) -> DateValue; an invalid
// year, month or day (29 February only in leap years) raises
// DT_ERR_DATE_RANGE.
DateValue DT_MakeDate(i32 year, i32 month, i32 day, u32 closing);

// The reverse of DT_MakeDate; every out pointer may be null. 0 raises
// DT_ERR_UNDEFINED_DATE, a value above DT_MAX_DATE DT_ERR_DATE_RANGE.
void DT_SplitDate(i32* year, i32* month, i32* day, u32* closing, DateValue date);

// The normal or the closing date of the same day (checks as DT_SplitDate).
DateValue DT_NormalDate(DateValue date);
DateValue DT_ClosingDate(DateValue date);

// (a - b) / 2 days; both must be defined, in range and normal
// (DT_ERR_CLOSING_DATE).
i32 DT_DateDiff(DateValue a, DateValue b);
// The sign of DT_DateDiff: -1, 0 or 1.
i32 DT_DateCompare(DateValue a, DateValue b);

// Moves a defined, normal date by `days`; a result outside 1..DT_MAX_DATE
// raises DT_ERR_DATE_RANGE and leaves the date as it was.
void DT_AddDays(DateValue* date, i32 days);

// 28..31; a month outside 1..12 raises DT_ERR_DATE_RANGE.
i32 DT_DaysInMonth(i32 month, i32 year);

// 1 Monday .. 7 Sunday of a defined, in-range date.
i32 DT_Weekday(DateValue date);

// ISO week fields of a date (checks as DT_SplitDate); null out pointers are
// skipped. Weeks start on Monday; week 1 holds the year's first Thursday.
// 1 and 2 January of year 0, whose Thursday lies before the calendar, give
// week year -1, week 53 (the true ISO week would be 52 of year -1; the
// stored formulas and DT_DateFromWeek rely on 53).
void DT_WeekOfDate(i32* weekYear, i32* week, i32* weekday, DateValue date);

// The normal date of the weekday (1..7) of the week (1..53) of the week year.
// Week year -1, week 53 gives 1 January of year 0 for weekday 6 and 2 January
// for weekday 7. Anything out of range raises DT_ERR_DATE_RANGE.
DateValue DT_DateFromWeek(i32 weekYear, i32 week, i32 weekday);

// Number of ISO weeks (52 or 53) of a week year 0..9999.
i32 DT_WeeksInYear(i32 weekYear);

// ---- times ----------------------------------------------------------------

// ((h x 60 + m) x 60 + s) x 1000 + ms + 1, without checks: callers that take
// the parts from outside check them first.
TimeValue DT_MakeTime(i32 hours, i32 minutes, i32 seconds, i32 ms);

// The parts of a time; null out pointers are skipped; 0 is taken as
// midnight. A value above DT_MAX_TIME raises DT_ERR_TIME_RANGE.
void DT_SplitTime(i32* hours, i32* minutes, i32* seconds, i32* ms, TimeValue time);

// a - b in milliseconds; an undefined operand raises DT_ERR_UNDEFINED_TIME,
// one above DT_MAX_TIME DT_ERR_TIME_RANGE.
i32 DT_TimeDiff(TimeValue a, TimeValue b);
i32 DT_TimeCompare(TimeValue a, TimeValue b);

// Moves a time (checked as DT_TimeDiff) by signed milliseconds, wrapping into
// 1..DT_MAX_TIME; returns the whole days carried (negative backwards).
i32 DT_AddMs(TimeValue* time, i32 ms);

// ---- today ------------------------------------------------------------------

// The clock that gives today's date and the current time (OSL_Now, local
// time). Tests put their own in; null restores OSL_Now. Returns the previous
// hook (null for OSL_Now).
using DtClock = void (*)(DateValue* date, TimeValue* time);
DtClock DT_SetClock(DtClock clock);

// Today's date from the clock.
DateValue DT_WorkDate();

// ---- language settings --------------------------------------------------------

constexpr u32 DT_FORMAT_SIZE = 40;  // room for one built standard format
constexpr u32 DT_DATE_FORMATS = 8;
constexpr u32 DT_TIME_FORMATS = 2;
constexpr u32 DT_AMPM_SIZE = 32;

// The date and time texts of one language slot: what the language's text
// values 0x2E8005, 0x2E8013, 0x2E8014, 0x2E8016, 0x2E8064..6B and
// 0x2E80C8/C9 hold. The regional settings rebuild them (DT_SetupDateFormats,
// DT_SetupTimeFormats).
struct DtRegional {
  char order[4];     // date order, "DMY" and the like
  i32 centuryStart;  // first year of the two-digit-year window
  u8 dateFormats[DT_DATE_FORMATS][DT_FORMAT_SIZE];
  u8 timeFormats[DT_TIME_FORMATS][DT_FORMAT_SIZE];
  char amPm[2][DT_AMPM_SIZE];  // "" each: the built-in words
  const u8* formulaNames;      // DateFormulaNames record, null: the built-in names
};

// The settings of the current language. At the first call they are built
// from the locale stand-in (short date format, date separator, two-digit-year
// maximum) with 24-hour time formats and ":" as time separator.
DtRegional* DT_CurrentRegional();
// While the languages module runs, the current language's slot has its own
// settings: the hook returns them (null: the built-in record above).
using DtRegionalHookFn = DtRegional* (*)();
extern DtRegionalHookFn DT_RegionalHook;
// Rebuilds the current language's settings from the locale stand-in.
void DT_ResetRegional();

// The first year of the two-digit-year window for the locale's two-digit-year
// maximum: max - 99 when that lies in 0..9999, else the built-in value of text
// 0x2E8015 (1930).
i32 DT_CenturyStartOf(i32 twoDigitYearMax);

// The order ("DMY", ...) that an order text names: its letters D, M and Y
// (either case) in the order of their first appearance ("M/d/yyyy" gives
// "MDY"); false when one of the three is missing.
bool DT_OrderOfText(char out[4], const char* orderText);

// Builds the slot's eight standard date formats from the separator (0 or a
// control character: a blank), the order text (used when it names D, M and Y,
// else the slot's order, else "DMY") and the century start, and stores the
// order used and the century start in the slot. A century start outside
// 0..9999 raises DT_ERR_CENTURY and leaves the slot unchanged.
void DT_SetupDateFormats(DtRegional* slot, char separator, const char* orderText, i32 centuryStart);

// Builds the slot's two standard time formats: hours 0..23 when hour24 is 1,
// 1..12 with the AM/PM word otherwise; nothing at all when hour24 is -1. Given
// AM or PM texts become the slot's AM/PM words.
void DT_SetupTimeFormats(DtRegional* slot, char separator, i32 hour24, const char* am,
                         const char* pm);

// Entry `entry` (1-based) of a name list of the current language: months
// (DT_ID_MONTHS, 12), weekdays (DT_ID_WEEKDAYS, 7, Monday first), closing
// marks (DT_ID_CLOSING: 1 normal, 2 closing), AM and PM (DT_ID_AMPM). "" for
// an entry or list that does not exist. The words come from the list's text
// (TYP_TextLookup), else from a built-in table; AM and PM from the slot when
// set.
const char* DT_NameEntry(u32 listId, u32 entry);
u32 DT_NameCount(u32 listId);

// ---- evaluating texts -----------------------------------------------------------

// Evaluates a date text as users type it: closing words and weekday names,
// then digit groups in the language's date order with today's parts as
// defaults and two-digit years through the century window. `length` is the
// text's length (it need not be terminated). `position` receives the
// characters read (on error: the offset of the fault). The code is returned
// when it is 0 or `catches` holds it (the value stored only for 0), else
// raised, DT_ERR_NOT_EVALUABLE as DT_ERR_BAD_DATE_TEXT, with %3 the output
// size, %5 the type, %10 the text and %11 the position.
ErrorCode DT_EvaluateDate(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                          u32* position, const CatchList* catches);

// The same for a time text: up to three digit groups for hours, minutes and
// seconds, milliseconds after the decimal separator (or as a fourth group),
// an AM or PM word.
ErrorCode DT_EvaluateTime(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                          u32* position, const CatchList* catches);

// The decimal separator that time texts and the fraction field use: the
// format engine's separator table (TYP_Separators, code 1) unless a hook is
// set (tests); null restores the table.
using DtSeparatorFn = char (*)();
void DT_SetDecimalSeparatorHook(DtSeparatorFn fn);
char DT_DecimalSeparator();

// ---- field texts ------------------------------------------------------------------

// Default options of one field: alignment (2 left, else right), fill code and
// overflow-fill code, in the codes of the format engine (0 none, 3 "*",
// 4 "0", 5 blank).
struct DtFieldDefaults {
  u8 align;
  u8 fill;
  u8 overflowFill;
};
constexpr u32 DT_FIELD_TEXT_SIZE = 160;

// The text of date field 3..14 of a defined date (see the field table in
// docs/value-types.md), with two-digit years for the window of centuryStart.
// Returns its length, or -1 for a field the date type does not define.
i32 DT_DateFieldText(char* out, u32 field, DateValue date, i32 centuryStart);
// The text of time field 3..9 of a time; -1 for a field the type does not
// define.
i32 DT_TimeFieldText(char* out, u32 field, TimeValue time);
const DtFieldDefaults* DT_DateFieldDefaults(u32 field);
const DtFieldDefaults* DT_TimeFieldDefaults(u32 field);

// The built-in time format: hours zero-filled, minutes, seconds and the
// fraction without separators.
extern const u8 DT_BuiltinTimeFormat[11];

// ---- type class 46 ------------------------------------------------------------------

// The methods of dates, times, date formulas and formula names. Sizes: 4, 4,
// 32, and up to the end of the last name (-1 without a value); other subtypes
// answer the size method with 0x80000000 and raise TYP_ERR_BAD_SUBTYPE
// elsewhere. Format: dates and times through the current language's standard
// formats (8 for dates; for times the 2 of the settings and
// DT_BuiltinTimeFormat) and the field texts above; formulas with field 4
// (language names; standard formats 4, 4, 3) or field 3 (built-in names).
// The undefined date or time and a formula of zero bytes give the empty text;
// a field the type lacks empties the whole result; an out-of-range value
// raises DT_ERR_DATE_RANGE / DT_ERR_TIME_RANGE; names (0x2E17) and other
// subtypes raise TYP_ERR_BAD_SUBTYPE.
extern const TypeDispatcher DT_TypeDispatcher;

}  // namespace rt
