// dt.cpp: calendar arithmetic, ISO weeks, date and time texts, field texts and
// standard formats of dates and times (see dt.h).
#include "types/dt.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/locale_dates.h"
#include "platform/locale_settings.h"
#include "rt/byteorder.h"
#include "types/dt_formula.h"
#include "rt/osl.h"
#include "types/typ_format.h"

namespace rt {

namespace {

// Days before each month in a leap year.
constexpr i32 kBefore[12] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};
// February has 29 days here, so users of the table must handle 29 February of a common year
// themselves, as DT_MakeDate and DT_DaysInMonth do.
constexpr i32 kLength[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Day number (1 for 1 January of year 0) of a valid date. Divisions truncate
// toward zero, so year 0 adds nothing for its leap day.
i32 DayNumber(i32 y, i32 m, i32 d) {
  // (y + 3) / 4 counts the leap days before year y, year 0 included: 1 January of year 1 is 365 +
  // 1 + 0 + 1 = 367, right after the 366 days of year 0.
  i32 n = 365 * y + (y + 3) / 4 - (y - 1) / 100 + (y - 1) / 400 + kBefore[m - 1] + d;
  // kBefore includes 29 February, so dates after it in a common year come out one too high: 1
  // March 2023 gives 738947 and is lowered to 738946.
  if (m > 2 && !DT_IsLeapYear(y)) n--;
  return n;
}

// Splits a day number >= 1: whole 400-year cycles (146097 days) first, then
// the year within the cycle from its average length, corrected against the
// day numbers of 1 January, then the month by the table of days before each
// month.
void SplitDay(i32 n, i32* y, i32* m, i32* d) {
  const i32 z = n - 1;  // days since 1 January of year 0
  // The average year length can put the estimate a year off near 1 January. The two loops move it
  // until n lies between 1 January of this year and 1 January of the next.
  i32 year = 400 * (z / 146097) + static_cast<i32>(static_cast<i64>(z % 146097) * 400 / 146097);
  while (DayNumber(year + 1, 1, 1) <= n) year++;
  while (DayNumber(year, 1, 1) > n) year--;
  i32 doy = n - DayNumber(year, 1, 1);           // 0-based day of the year
  // In a common year day 59 is 1 March, while 59 in the table is 29 February. Raised to 60 it
  // meets kBefore[2] = 60 and gives month 3, day 1.
  if (!DT_IsLeapYear(year) && doy >= 59) doy++;  // onto the leap-year table
  // Searching down from December finds the last month that starts at or before doy; kBefore[0] = 0
  // ends the search at the latest.
  i32 month = 11;
  while (kBefore[month] > doy) month--;
  *y = year;
  *m = month + 1;
  *d = doy - kBefore[month] + 1;
}

// A DateValue has two values per day: 2n - 1 for the normal date of day number n and 2n for its
// closing date, with 0 for undefined. Both kinds pass this check.
void CheckDate(DateValue date) {
  if (date == 0) ERR_Raise(DT_ERR_UNDEFINED_DATE);
  if (date > DT_MAX_DATE) ERR_Raise(DT_ERR_DATE_RANGE);
}

// Closing dates are the even values. Day arithmetic goes through this check because differences
// and steps of whole days are exact only between odd values.
void CheckNormal(DateValue date) {
  CheckDate(date);
  if ((date & 1) == 0) ERR_Raise(DT_ERR_CLOSING_DATE);
}

// A TimeValue is the milliseconds since midnight plus 1, so midnight is 1 and 0 is left to mean
// undefined.
void CheckTime(TimeValue t) {
  if (t == 0) ERR_Raise(DT_ERR_UNDEFINED_TIME);
  if (t > DT_MAX_TIME) ERR_Raise(DT_ERR_TIME_RANGE);
}

// The division drops the closing bit: 2n - 1 and 2n both give (n - 1) + 1 = n.
i32 DayOf(DateValue date) { return static_cast<i32>((date - 1) / 2 + 1); }
// 1 is Monday and 7 is Sunday. Day 1 gives (0 + 5) % 7 + 1 = 6, a Saturday.
i32 WeekdayOfDay(i32 n) { return ((n - 1) + 5) % 7 + 1; }

// Day number of the Monday of ISO week 1 of a year.
i32 WeekOneMonday(i32 year) {
  // ISO 8601 puts 4 January in week 1, so stepping back to that week's Monday is enough. The
  // result may lie in the previous December; for year 0 it is day 3, as day 4 is a Tuesday.
  i32 jan4 = DayNumber(year, 1, 4);
  return jan4 - (WeekdayOfDay(jan4) - 1);
}

// While this is null, DT_WorkDate takes the date from OSL_Now.
DtClock g_clock = nullptr;
// While this is null, DT_DecimalSeparator asks TYP_FillChar.
DtSeparatorFn g_decimalSeparator = nullptr;

// ---- name lists ------------------------------------------------------------

const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};
// The order matches the weekday numbers 1 to 7, which serve as entry numbers of this list.
const char* const kWeekdays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                 "Friday", "Saturday", "Sunday"};
// Entry 1 belongs to a normal date and entry 2 to a closing date, so DT_DateFieldText can select
// with closing + 1.
const char* const kClosing[] = {"", "C"};
const char* const kAmPm[] = {"AM", "PM"};

// Bytes from 0x80 up count as letters, so that names with characters outside ASCII are read as one
// word. Taking a u8 keeps the argument of isalpha in its valid range.
bool IsLetter(u8 c) { return std::isalpha(c) || c >= 0x80; }
bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }
// Folds ASCII letters only; bytes from 0x80 up have to match exactly.
u8 Upper(u8 c) { return (c >= 'a' && c <= 'z') ? static_cast<u8>(c - 32) : c; }

// Matches a word against a name list the way an Option is evaluated: the
// name that shares the longest leading part with the word wins (the first of
// equals, unless a later one matches in full); the word must be used up.
// Returns the 0-based value, or -1.
i32 MatchName(u32 listId, const char* word, u32 n) {
  // An unknown list has no entries, so the loop does not run and the result is -1.
  u32 count = DT_NameCount(listId);
  u32 best = 0;
  i32 bestValue = -1;
  for (u32 i = 0; i < count; i++) {
    const char* name = DT_NameEntry(listId, i + 1);
    u32 len = static_cast<u32>(std::strlen(name));
    u32 limit = len < n ? len : n;
    u32 m = 0;
    while (m < limit && Upper(static_cast<u8>(word[m])) == Upper(static_cast<u8>(name[m]))) m++;
    // Among the weekdays "T" ties between Tuesday and Thursday and stays with Tuesday, while "Th"
    // shares two letters with Thursday and moves there. The test m > 0 keeps an empty name, such
    // as the first closing entry, from winning a tie at 0.
    if (m > best || (m == best && m == len && m > 0)) {
      best = m;
      bestValue = static_cast<i32>(i);
    }
    if (m == n && m == len) break;
  }
  // A best below n means letters of the word are left over: "Mox" shares just "Mo" with Monday and
  // is refused.
  if (best == 0 || best != n) return -1;
  return bestValue;
}

// ---- language settings ---------------------------------------------------------

DtRegional g_regional;
// Set by DT_ResetRegional; until then DT_CurrentRegional fills g_regional on first use.
bool g_regionalReady = false;

// Appends the bytes and moves p past them without a bound check, so the caller's format array must
// have room for the whole sequence.
void Put(u8*& p, std::initializer_list<u8> bytes) {
  for (u8 b : bytes) *p++ = b;
}
void PutText(u8*& p, const char* text) {
  while (*text) *p++ = static_cast<u8>(*text++);
}

// Raises code with the output size, type, text and position as arguments. The text is copied first
// because a counted text need not end in a 0, which the argument needs.
[[noreturn]] void RaiseEval(ErrorCode code, u32 outSize, TypeCode type, const char* text,
                            u32 length, u32 position) {
  std::string copy(text, length);
  ERR_RaiseArgs(code, {ArgInt(3, outSize), ErrArg{5, TYP_TYPECODE, type, nullptr, {}},
                       ArgText(10, copy.c_str()), ArgInt(11, position)});
}

u32 TextLength(const char* text, u32 length) {
  if (text == nullptr) return 0;
  // Length 0 stands for a terminated text, not an empty one; an empty text still comes out as 0
  // through strlen.
  if (length == 0) return static_cast<u32>(std::strlen(text));
  // A counted text whose last counted byte is 0 is one shorter; stop at an
  // earlier 0 as well, so that nothing beyond a terminator is read as text.
  const void* z = std::memchr(text, 0, length);
  return z ? static_cast<u32>(static_cast<const char*>(z) - text) : length;
}

// ---- date text ---------------------------------------------------------------

struct Group {
  // Index of the group's first digit, kept so that an error can point to it.
  u32 start;
  // 1 or 2, as the reading loop cuts longer runs of digits into pairs.
  u32 digits;
  i32 value;
  bool joined;  // follows the previous group without a separator
};

// Reads optional words (closing mark, weekday), then up to four groups of one or two digits, and
// assigns the groups to day, month and year in the language's order. Missing fields come from the
// work date. Returns 0 with *result set, or an error code with *pos at the offending character;
// *pos is not written on success.
ErrorCode EvalDateCore(const char* t, u32 n, u32* pos, DateValue* result) {
  u32 p = 0;
  while (n > 0 && t[n - 1] == ' ') n--;
  while (p < n && t[p] == ' ') p++;
  // A blank text is the undefined date, not an error.
  if (p == n) {
    *result = 0;
    return 0;
  }
  const DtRegional* r = DT_CurrentRegional();
  bool closing = false, weekForm = false;
  i32 weekday = 0;
  // Each word is tried as a closing mark first and as a weekday second, so a word that fits both
  // lists is taken as the closing mark. A weekday switches to week form, where the digits mean
  // week and year.
  while (p < n && IsLetter(static_cast<u8>(t[p]))) {
    u32 s = p;
    while (p < n && IsLetter(static_cast<u8>(t[p]))) p++;
    i32 v = MatchName(DT_ID_CLOSING, t + s, p - s);
    if (v >= 0) {
      // Value 0 is the word for a normal date. The built-in one is empty, but a language's list
      // may have text there, and that must not set closing.
      if (v > 0) closing = true;
    } else {
      v = MatchName(DT_ID_WEEKDAYS, t + s, p - s);
      if (v < 0) {
        *pos = s;
        return DT_ERR_EVAL_DATE;
      }
      weekForm = true;
      weekday = v + 1;
    }
    while (p < n && std::strchr("- .:/", t[p]) != nullptr) p++;
  }

  // The work date is needed even when the text names every field, so the clock has to supply a
  // defined date: DT_NormalDate raises on 0.
  DateValue today = DT_WorkDate();
  i32 year, month, day;
  DT_SplitDate(&year, &month, &day, nullptr, DT_NormalDate(today));
  // In week form year and month are replaced by the ISO week year and week number, which can
  // differ from the calendar year around 1 January.
  if (weekForm) DT_WeekOfDate(&year, &month, nullptr, DT_NormalDate(today));

  // Words alone do not make a date; at least one digit must follow them.
  if (p >= n || !IsDigit(static_cast<u8>(t[p]))) {
    *pos = p;
    return DT_ERR_NOT_EVALUABLE;
  }
  // One more than the number of fields, since a year of three or four digits takes two groups.
  const u32 maxGroups = weekForm ? 3 : 4;
  Group g[4];
  u32 count = 0;
  u32 lastEnd = 0;
  // Digits are read in pairs, so "31122024" and "31.12.2024" both become 31, 12, 20, 24; in both,
  // 24 is marked as joined to 20.
  while (count < maxGroups && p < n && IsDigit(static_cast<u8>(t[p]))) {
    Group& gr = g[count];
    gr.start = p;
    gr.joined = count > 0 && p == lastEnd;
    gr.digits = 0;
    gr.value = 0;
    while (gr.digits < 2 && p < n && IsDigit(static_cast<u8>(t[p]))) {
      gr.value = gr.value * 10 + (t[p] - '0');
      gr.digits++;
      p++;
    }
    lastEnd = p;
    count++;
    // Non-digits between groups are skipped when another digit follows and a further group is
    // allowed. Otherwise p stays on them and the check after the loop rejects the text.
    if (p < n && !IsDigit(static_cast<u8>(t[p]))) {
      u32 q = p;
      while (q < n && !IsDigit(static_cast<u8>(t[q]))) q++;
      if (q < n && count < maxGroups)
        p = q;
      else
        break;
    }
  }
  if (p < n) {
    *pos = p;
    return DT_ERR_NOT_EVALUABLE;
  }

  // The fields in the language's order; in week form the day is skipped and
  // the month stands for the week.
  char fields[3];
  u32 fieldCount = 0;
  for (u32 i = 0; i < 3; i++) {
    char f = r->order[i];
    if (weekForm && f == 'D') continue;
    fields[fieldCount++] = f;
  }
  // The fields given, by priority day, month, year.
  const char* priority = weekForm ? "MY" : "DMY";
  // Indexed by the field letter itself, 'D', 'M' or 'Y', like values and at.
  bool given[128] = {};
  // The number of groups decides which fields are present, the language's order decides which
  // group each one gets. With order MDY, "5 12" has two groups, so day and month are given, and
  // the month comes first: 12 May.
  if (count <= fieldCount) {
    for (u32 i = 0; i < count; i++) given[static_cast<u8>(priority[i])] = true;
  } else {
    for (u32 i = 0; i < fieldCount; i++) given[static_cast<u8>(fields[i])] = true;
  }
  i32 values[128] = {};
  u32 at[128] = {};
  u32 yearDigits = 0;
  u32 gi = 0;
  for (u32 i = 0; i < fieldCount; i++) {
    char f = fields[i];
    if (!given[static_cast<u8>(f)]) continue;
    at[static_cast<u8>(f)] = g[gi].start;
    // One group too many means the year was typed with three or four digits.
    if (f == 'Y' && count == fieldCount + 1) {
      // The year takes two adjacent groups, the first of exactly two digits.
      const Group& a = g[gi];
      const Group& b = g[gi + 1];
      if (!b.joined || a.digits != 2) {
        *pos = b.start;
        return DT_ERR_EVAL_DATE;
      }
      // The first part is shifted by the digits of the second: 20 and 24 give 2024, 20 and 2 give
      // 202.
      values['Y'] = a.value * (b.digits == 2 ? 100 : 10) + b.value;
      yearDigits = 2 + b.digits;
      gi += 2;
    } else {
      values[static_cast<u8>(f)] = g[gi].value;
      if (f == 'Y') yearDigits = g[gi].digits;
      gi++;
    }
  }
  if (given['Y']) {
    year = values['Y'];
    // Years of one or two digits go into the hundred years from centuryStart. With 1930, 30
    // becomes 1930, and 29 is below 30 and becomes 1900 + 29 + 100 = 2029. A year typed as "0029"
    // has four digits and stays 29.
    if (yearDigits <= 2) {
      i32 y0 = r->centuryStart;
      year = (y0 - y0 % 100) + year;
      if (values['Y'] < y0 % 100) year += 100;
    }
  }
  if (weekForm) {
    i32 week = given['M'] ? values['M'] : month;
    // This test must come before DT_WeeksInYear, which raises outside 0 to 9999 where an error
    // code is wanted here.
    if (year < 0 || year > 9999) {
      *pos = at['Y'];
      return DT_ERR_EVAL_DATE;
    }
    if (week < 1 || week > DT_WeeksInYear(year)) {
      *pos = at['M'];
      return DT_ERR_EVAL_DATE;
    }
    i32 dn = WeekOneMonday(year) + 7 * (week - 1) + (weekday - 1);
    // The last week of 9999 can run past the final date. Refusing equality as well leaves room for
    // the 1 that a closing date adds below.
    if (dn < 1 || 2 * dn - 1 >= static_cast<i32>(DT_MAX_DATE)) {
      *pos = at['M'];
      return DT_ERR_EVAL_DATE;
    }
    *result = static_cast<DateValue>(2 * dn - 1);
  } else {
    if (given['D']) day = values['D'];
    if (given['M']) month = values['M'];
    if (year < 0 || year > 9999) {
      *pos = at['Y'];
      return DT_ERR_EVAL_DATE;
    }
    // Checked before the day because DT_DaysInMonth raises for a month outside 1 to 12.
    if (month < 1 || month > 12) {
      *pos = at['M'];
      return DT_ERR_EVAL_DATE;
    }
    if (day < 1 || day > DT_DaysInMonth(month, year)) {
      *pos = given['D'] ? at['D'] : at['M'];
      return DT_ERR_EVAL_DATE;
    }
    *result = DT_MakeDate(year, month, day, 0);
  }
  // Both branches produce an odd, normal date, so adding 1 gives the closing date of the same day.
  if (closing) *result += 1;
  return 0;
}

// ---- time text -------------------------------------------------------------------

ErrorCode EvalTimeCore(const char* t, u32 n, u32* pos, TimeValue* result) {
  u32 p = 0;
  while (n > 0 && t[n - 1] == ' ') n--;
  while (p < n && t[p] == ' ') p++;
  // A blank text is the undefined time, which differs from midnight.
  if (p == n) {
    *result = 0;
    return 0;
  }
  if (!IsDigit(static_cast<u8>(t[p]))) {
    *pos = p;
    return DT_ERR_EVAL_TIME;
  }
  const char dec = DT_DecimalSeparator();
  i32 part[3] = {0, 0, 0};
  u32 at[3] = {0, 0, 0};
  u32 g = 0;
  i32 ms = 0;
  bool fraction = false;
  // Groups may touch or be separated: "123456" and "12:34:56" read alike. The index g stays below
  // 3 because the loop ends once three groups are read.
  for (;;) {
    at[g] = p;
    u32 digits = 0;
    while (digits < 2 && p < n && IsDigit(static_cast<u8>(t[p]))) {
      part[g] = part[g] * 10 + (t[p++] - '0');
      digits++;
    }
    g++;
    // A decimal separator directly before a digit starts the fraction of a second after any group:
    // with "." as separator, "10:20.5" is 10:20:00.500.
    if (p < n && t[p] == dec && p + 1 < n && IsDigit(static_cast<u8>(t[p + 1]))) {
      fraction = true;
      break;
    }
    if (g == 3) break;
    if (p < n && IsDigit(static_cast<u8>(t[p]))) continue;
    u32 q = p;
    while (q < n && !IsDigit(static_cast<u8>(t[q]))) q++;
    // Without a further digit p is left where it is, so that the word in "12 PM" remains for the
    // AM/PM step.
    if (q >= n || q == p) break;
    p = q;
  }
  if (fraction) {
    p++;  // the separator
    // The digits count as tenths, hundredths and thousandths, so ".5" is 500 ms and ".25" is 250
    // ms. A fourth digit stays unread and makes the text fail further down.
    i32 scale = 100;
    for (u32 d = 0; d < 3 && p < n && IsDigit(static_cast<u8>(t[p])); d++, scale /= 10) {
      ms += (t[p++] - '0') * scale;
    }
  } else if (g == 3 && p < n) {
    // A fourth group of at most 4 digits is the milliseconds.
    u32 q = p;
    while (q < n && !IsDigit(static_cast<u8>(t[q]))) q++;
    // Letters in the gap may be an AM/PM word; then p is not moved and the suffix step deals with
    // them.
    bool letters = false;
    for (u32 k = p; k < q; k++) letters = letters || IsLetter(static_cast<u8>(t[k]));
    if (q < n && !letters) {
      const u32 s = q;
      p = q;
      u32 digits = 0;
      // Here the digits are a plain number of milliseconds: "12:34:56:5" adds 5 ms, where a
      // fraction ".5" would add 500. Four digits are accepted only up to 999 in value, as in
      // "0500".
      while (digits < 4 && p < n && IsDigit(static_cast<u8>(t[p]))) {
        ms = ms * 10 + (t[p++] - '0');
        digits++;
      }
      if (ms > 999) {
        *pos = s;
        return DT_ERR_EVAL_TIME;
      }
    }
  }
  // DT_MakeTime does no range checks, so hours, minutes and seconds are all limited here.
  if (part[0] > 23) {
    *pos = at[0];
    return DT_ERR_EVAL_TIME;
  }
  for (u32 i = 1; i < 3; i++) {
    if (part[i] > 59) {
      *pos = at[i];
      return DT_ERR_EVAL_TIME;
    }
  }
  while (p < n && t[p] == ' ') p++;
  if (p < n) {
    if (!IsLetter(static_cast<u8>(t[p]))) {
      *pos = p;
      return DT_ERR_NOT_EVALUABLE;
    }
    u32 s = p;
    while (p < n && IsLetter(static_cast<u8>(t[p]))) p++;
    i32 v = MatchName(DT_ID_AMPM, t + s, p - s);
    if (v < 0) {
      *pos = s;
      return DT_ERR_NOT_EVALUABLE;
    }
    // With an AM or PM word the hours are on a 12-hour clock, so "13 PM" is refused.
    if (part[0] > 12) {
      *pos = at[0];
      return DT_ERR_EVAL_TIME;
    }
    // Twelve is the zero hour of each half day: "12:30 AM" becomes 00:30, and "12:30 PM" becomes 0
    // + 12, thus 12:30.
    if (part[0] == 12) part[0] = 0;
    if (v == 1) part[0] += 12;
    while (p < n && t[p] == ' ') p++;
    if (p < n) {
      *pos = p;
      return DT_ERR_NOT_EVALUABLE;
    }
  }
  *result = DT_MakeTime(part[0], part[1], part[2], ms);
  return 0;
}

// ---- field texts ----------------------------------------------------------------

// Right, "0", "*" (the usual numeric field) and friends.
constexpr DtFieldDefaults kNum{1, 4, 3};
// The three numbers are alignment, fill and overflow fill, in the order FieldOptionsOf reads them.
constexpr DtFieldDefaults kNumNoOverflow{1, 4, 0};
constexpr DtFieldDefaults kRightBlank{1, 5, 0};
constexpr DtFieldDefaults kRightBlankStar{1, 5, 3};
constexpr DtFieldDefaults kLeftBlank{2, 5, 0};
constexpr DtFieldDefaults kLeftZero{2, 4, 0};
constexpr DtFieldDefaults kLeftZeroStar{2, 4, 3};

// Indexed by field code - 3, so the entries run from field 3 to field 14 and must stay in step
// with the switch in DT_DateFieldText.
const DtFieldDefaults kDateFields[12] = {kNum, kNum, kLeftBlank, kRightBlank,
                                         kNum, kNum, kNum,       kNumNoOverflow,
                                         kNum, kNum, kLeftBlank, kLeftBlank};
// Indexed by field code - 3, for fields 3 to 9. The fraction, field 9, is left-aligned and filled
// with "0", so extra width adds zeros after its digits.
const DtFieldDefaults kTimeFields[7] = {kRightBlankStar, kRightBlankStar, kNum,         kNum,
                                        kRightBlankStar, kLeftZero,       kLeftZeroStar};

// Year with at least 4 digits, or 2 when it lies in the window.
i32 YearText(char* out, i32 year, i32 y0, bool window) {
  // The window matches the one EvalDateCore uses, so a two-digit year reads back as the same year.
  // With y0 = 1930, 2029 prints "29" and 2030 prints "2030".
  if (window && year >= y0 && year <= y0 + 99) return std::snprintf(out, 8, "%02d", year % 100);
  // A negative year can arrive as the week year -1 from DT_WeekOfDate; it prints as "-001".
  if (year < 0) return std::snprintf(out, 12, "-%03d", -year);
  return std::snprintf(out, 12, "%04d", year);
}

// Names longer than the field buffer are cut; out must hold DT_FIELD_TEXT_SIZE characters.
i32 CopyName(char* out, const char* name) {
  size_t len = std::strlen(name);
  if (len >= DT_FIELD_TEXT_SIZE) len = DT_FIELD_TEXT_SIZE - 1;
  std::memcpy(out, name, len);
  out[len] = '\0';
  return static_cast<i32>(len);
}

}  // namespace

// ---- dates --------------------------------------------------------------------

bool DT_IsLeapYear(i32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Builds a DateValue and raises on an invalid date. The month is tested before it is used as an
// index into kLength. 1 January of year 0 gives 1, its closing date 2.
DateValue DT_MakeDate(i32 year, i32 month, i32 day, u32 closing) {
  if (month < 1 || month > 12 || year < 0 || year > 9999 || day < 1 || day > kLength[month - 1])
    ERR_Raise(DT_ERR_DATE_RANGE);
  if (month == 2 && day == 29 && !DT_IsLeapYear(year)) ERR_Raise(DT_ERR_DATE_RANGE);
  i64 v = 2 * static_cast<i64>(DayNumber(year, month, day)) - 1 + (closing ? 1 : 0);
  if (v <= 0 || v > DT_MAX_DATE) ERR_Raise(DT_ERR_DATE_RANGE);
  return static_cast<DateValue>(v);
}

// Each output pointer may be null; DtFormat passes four nulls just to have the date checked.
void DT_SplitDate(i32* year, i32* month, i32* day, u32* closing, DateValue date) {
  CheckDate(date);
  i32 y, m, d;
  SplitDay(DayOf(date), &y, &m, &d);
  if (year) *year = y;
  if (month) *month = m;
  if (day) *day = d;
  if (closing) *closing = (date - 1) % 2;
}

DateValue DT_NormalDate(DateValue date) {
  CheckDate(date);
  return (date & 1) ? date : date - 1;
}

DateValue DT_ClosingDate(DateValue date) {
  CheckDate(date);
  return (date & 1) ? date + 1 : date;
}

// Days from b to a. Both values are odd, so their difference is even and the halving is exact.
i32 DT_DateDiff(DateValue a, DateValue b) {
  CheckNormal(a);
  CheckNormal(b);
  return (static_cast<i32>(a) - static_cast<i32>(b)) / 2;
}

// Raises for undefined and closing dates, as DT_DateDiff does; DtCompare orders those too.
i32 DT_DateCompare(DateValue a, DateValue b) {
  i32 d = DT_DateDiff(a, b);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

void DT_AddDays(DateValue* date, i32 days) {
  CheckNormal(*date);
  // Computed in 64 bits because twice the day count can exceed an i32. Adding an even number keeps
  // the date a normal one.
  i64 v = static_cast<i64>(*date) + 2 * static_cast<i64>(days);
  if (v < 1 || v > DT_MAX_DATE) ERR_Raise(DT_ERR_DATE_RANGE);
  *date = static_cast<DateValue>(v);
}

// The year matters for February only; a month outside 1 to 12 raises.
i32 DT_DaysInMonth(i32 month, i32 year) {
  if (month < 1 || month > 12) ERR_Raise(DT_ERR_DATE_RANGE);
  if (month == 2 && !DT_IsLeapYear(year)) return 28;
  return kLength[month - 1];
}

i32 DT_Weekday(DateValue date) {
  CheckDate(date);
  // The same formula as WeekdayOfDay, since (date - 1) / 2 is the day number less 1. A closing
  // date has the weekday of its day.
  return static_cast<i32>(((date - 1) / 2 + 5) % 7 + 1);
}

void DT_WeekOfDate(i32* weekYear, i32* week, i32* weekday, DateValue date) {
  CheckDate(date);
  i32 n = DayOf(date);
  i32 wd = WeekdayOfDay(n);
  // An ISO week belongs to the year of its Thursday. For Friday, 1 January 2021, that is 31
  // December 2020, day 365 counted from 0, so the week is 365 / 7 + 1 = 53 of 2020.
  i32 thursday = n + (4 - wd);
  i32 wy, w;
  // Days 1 and 2, the Saturday and Sunday that open year 0, have their Thursday before the
  // calendar starts. They are reported as week 53 of year -1, the pair DT_DateFromWeek turns back
  // into dates.
  if (thursday < 1) {
    wy = -1;
    w = 53;
  } else {
    i32 m, d;
    SplitDay(thursday, &wy, &m, &d);
    w = (thursday - DayNumber(wy, 1, 1)) / 7 + 1;
  }
  if (weekYear) *weekYear = wy;
  if (week) *week = w;
  if (weekday) *weekday = wd;
}

i32 DT_WeeksInYear(i32 weekYear) {
  if (weekYear < 0 || weekYear > 9999) ERR_Raise(DT_ERR_DATE_RANGE);
  // The week of 28 December is always the year's last.
  i32 dec28 = DayNumber(weekYear, 12, 28);
  // Whole weeks from the Monday of week 1 to the week of 28 December, plus 1 for week 1 itself.
  return (dec28 - WeekOneMonday(weekYear)) / 7 + 1;
}

DateValue DT_DateFromWeek(i32 weekYear, i32 week, i32 weekday) {
  if (weekday < 1 || weekday > 7 || week < 1 || week > 53) ERR_Raise(DT_ERR_DATE_RANGE);
  // Year -1 exists only for the two days DT_WeekOfDate assigns to it: Saturday is value 1 and
  // Sunday value 3.
  if (weekYear == -1 && week == 53) {
    if (weekday == 6) return 1;
    if (weekday == 7) return 3;
    ERR_Raise(DT_ERR_DATE_RANGE);
  }
  if (weekYear < 0 || weekYear > 9999) ERR_Raise(DT_ERR_DATE_RANGE);
  i64 n = WeekOneMonday(weekYear) + 7 * (week - 1) + (weekday - 1);
  // Week 53 or the end of 9999 can lead past the last date, so the computed day is checked as well
  // as the arguments.
  if (n < 1 || 2 * n - 1 > DT_MAX_DATE) ERR_Raise(DT_ERR_DATE_RANGE);
  return static_cast<DateValue>(2 * n - 1);
}

// ---- times ----------------------------------------------------------------------

TimeValue DT_MakeTime(i32 hours, i32 minutes, i32 seconds, i32 ms) {
  // The parts are not checked, so callers must pass them in range. The 1 keeps midnight apart from
  // the undefined time 0; 12:00:00 is 43200001.
  return static_cast<TimeValue>(((hours * 60 + minutes) * 60 + seconds) * 1000 + ms + 1);
}

void DT_SplitTime(i32* hours, i32* minutes, i32* seconds, i32* ms, TimeValue time) {
  if (time > DT_MAX_TIME) ERR_Raise(DT_ERR_TIME_RANGE);
  // The undefined time splits into zeros like midnight instead of raising; without this case 0 - 1
  // would wrap around.
  u32 v = time == 0 ? 0 : time - 1;
  if (ms) *ms = static_cast<i32>(v % 1000);
  v /= 1000;
  if (seconds) *seconds = static_cast<i32>(v % 60);
  v /= 60;
  if (minutes) *minutes = static_cast<i32>(v % 60);
  // No remainder is taken for the hours, as DT_MAX_TIME already bounds the value.
  if (hours) *hours = static_cast<i32>(v / 60);
}

i32 DT_TimeDiff(TimeValue a, TimeValue b) {
  CheckTime(a);
  CheckTime(b);
  return static_cast<i32>(a) - static_cast<i32>(b);
}

i32 DT_TimeCompare(TimeValue a, TimeValue b) {
  i32 d = DT_TimeDiff(a, b);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// Moves a time by ms, wrapping at midnight, and returns the number of days crossed, negative when
// going back.
i32 DT_AddMs(TimeValue* time, i32 ms) {
  CheckTime(*time);
  i64 total = static_cast<i64>(*time - 1) + ms;
  i64 days = total / DT_MS_PER_DAY;
  i64 rest = total % DT_MS_PER_DAY;
  // C++ division truncates toward zero, so a negative rest is moved up by a day. Midnight less 1
  // ms has rest -1, which becomes the last millisecond of the day, and the result is -1 day.
  if (rest < 0) {
    rest += DT_MS_PER_DAY;
    days--;
  }
  *time = static_cast<TimeValue>(rest + 1);
  return static_cast<i32>(days);
}

// ---- today ------------------------------------------------------------------------

DtClock DT_SetClock(DtClock clock) {
  DtClock old = g_clock;
  g_clock = clock;
  return old;
}

DateValue DT_WorkDate() {
  DateValue date = 0;
  if (g_clock)
    g_clock(&date, nullptr);
  else
    OSL_Now(&date, nullptr);
  return date;
}

// ---- language settings -------------------------------------------------------------

i32 DT_CenturyStartOf(i32 twoDigitYearMax) {
  // The setting is the last year of the window and the result the first: 2029 gives 1930, 2049
  // gives 1950.
  i64 start = static_cast<i64>(twoDigitYearMax) - 99;
  if (start >= 0 && start <= 9999) return static_cast<i32>(start);
  return 1930;  // the built-in value of text 0x2E8015
}

bool DT_OrderOfText(char out[4], const char* orderText) {
  char order[4] = {};
  u32 k = 0;
  for (const char* p = orderText ? orderText : ""; *p && k < 3; p++) {
    char c = static_cast<char>(Upper(static_cast<u8>(*p)));
    // The first occurrence of each letter sets the order and repeats are skipped, so "dd/MM/yyyy"
    // gives "DMY".
    if ((c == 'D' || c == 'M' || c == 'Y') && std::memchr(order, c, k) == nullptr) order[k++] = c;
  }
  // With a letter missing, out is left untouched, which lets the caller try another source.
  if (k < 3) return false;
  std::memcpy(out, order, 4);
  return true;
}

void DT_SetupDateFormats(DtRegional* slot, char separator, const char* orderText,
                         i32 centuryStart) {
  // Checked first so that a refused call leaves the slot as it was; the slot is written at the
  // very end.
  if (centuryStart < 0 || centuryStart > 9999) ERR_Raise(DT_ERR_CENTURY);
  char order[4];
  // The order comes from the text, else from the slot's present order, else it is "DMY".
  if (!DT_OrderOfText(order, orderText) && !DT_OrderOfText(order, slot->order))
    std::memcpy(order, "DMY", 4);
  // Bytes below 32 act as codes in a format, so a control character as separator is replaced by a
  // blank.
  const u8 s = static_cast<u8>(separator) < 32 ? ' ' : static_cast<u8>(separator);

  // The parts in the date order: code and width byte pairs.
  auto part = [&](u8* pairs, u8 day, u8 dayW, u8 mon, u8 monW, u8 yr, u8 yrW) {
    // Fills pairs in display order. For "DMY" with widths 2, 2 and 0, P becomes 3, 2, 4, 2, 7, 0.
    for (u32 i = 0; i < 3; i++) {
      u8 code = order[i] == 'D' ? day : order[i] == 'M' ? mon : yr;
      u8 width = order[i] == 'D' ? dayW : order[i] == 'M' ? monW : yrW;
      pairs[2 * i] = code;
      pairs[2 * i + 1] = width;
    }
  };
  u8 P[6];
  part(P, 3, 2, 4, 2, 7, 0);
  u8 formats[DT_DATE_FORMATS][DT_FORMAT_SIZE] = {};
  u8* p;
  p = formats[0];  // 0x2E8064: closing mark, P1 S P2 S P3
  Put(p, {0x0E, 0, P[0], P[1], s, P[2], P[3], s, P[4], P[5], 0});
  p = formats[1];  // 0x2E8065: the same with the skipped code 2
  Put(p, {0x0E, 0, P[0], P[1], s, P[2], P[3], s, P[4], P[5], 2, 0, 0});
  p = formats[2];  // 0x2E8066: P1 P2 P3, closing mark, "D"
  Put(p, {P[0], P[1], P[2], P[3], P[4], P[5], 0x0E, 0, 'D', 0});
  p = formats[3];  // 0x2E8067: year, month, day
  Put(p, {0x0E, 0, 7, 0, s, 4, 2, s, 3, 2, 0});
  p = formats[4];  // 0x2E8068: day, month name and full year
  {
    u8 L[6];
    part(L, 3, 0, 5, 0, 8, 0);
    // The day's place decides the punctuation: 5 March 2024 prints as "5. March 2024" for DMY,
    // "March 5, 2024" for MDY and "2024 March 5 d." for YMD. The closing mark stands before the
    // day when the day is first or second, else at the front.
    u32 dayAt = order[0] == 'D' ? 0 : order[1] == 'D' ? 1 : 2;
    if (dayAt == 0) {
      Put(p, {0x0E, 0, L[0], L[1]});
      PutText(p, ". ");
      Put(p, {L[2], L[3], ' ', L[4], L[5]});
    } else if (dayAt == 1) {
      Put(p, {L[0], L[1], ' ', 0x0E, 0, L[2], L[3]});
      PutText(p, ", ");
      Put(p, {L[4], L[5]});
    } else {
      Put(p, {0x0E, 0, L[0], L[1], ' ', L[2], L[3], ' ', L[4], L[5]});
      PutText(p, " d.");
    }
    *p = 0;
  }
  p = formats[5];  // 0x2E8069: P1 P2 P3 without separators
  Put(p, {0x0E, 0, P[0], P[1], P[2], P[3], P[4], P[5], 0});
  p = formats[6];  // 0x2E806A: year, month, day without separators
  Put(p, {0x0E, 0, 7, 0, 4, 2, 3, 2, 0});
  p = formats[7];  // 0x2E806B: day blank-filled, short month name, full year
  Put(p, {3, 2, 0x1D, 0x20, '.', ' ', 5, 3, ' ', 8, 0, 0});

  std::memcpy(slot->dateFormats, formats, sizeof formats);
  std::memcpy(slot->order, order, 4);
  slot->centuryStart = centuryStart;
}

void DT_SetupTimeFormats(DtRegional* slot, char separator, i32 hour24, const char* am,
                         const char* pm) {
  // With -1 the slot keeps its time formats and AM/PM texts.
  if (hour24 == -1) return;
  // One non-empty text replaces both, so the pair in the slot comes from a single call.
  if ((am && *am) || (pm && *pm)) {
    std::snprintf(slot->amPm[0], DT_AMPM_SIZE, "%s", am ? am : "");
    std::snprintf(slot->amPm[1], DT_AMPM_SIZE, "%s", pm ? pm : "");
  }
  const u8 s = static_cast<u8>(separator) < 32 ? ' ' : static_cast<u8>(separator);
  // Field 3 shows hours 0 to 23, field 4 shows 1 to 12 and needs the AM/PM field 8 that is added
  // below.
  const u8 h = hour24 == 1 ? 3 : 4;
  u8 formats[DT_TIME_FORMATS][DT_FORMAT_SIZE] = {};
  u8* p = formats[0];
  Put(p, {h, 2, s, 5, 2, s, 6, 2});
  if (hour24 != 1) Put(p, {' ', 8, 0});
  *p = 0;
  p = formats[1];
  Put(p, {h, 0, s, 5, 2, s, 6, 2, 9, 0});
  if (hour24 != 1) Put(p, {' ', 8, 0});
  *p = 0;
  std::memcpy(slot->timeFormats, formats, sizeof formats);
}

void DT_ResetRegional() {
  // Built in a local and copied at the end. The preset order serves as the fallback when the
  // platform's date format lacks one of the three letters.
  DtRegional r{};
  std::memcpy(r.order, "DMY", 4);
  r.centuryStart = 1930;
  g_regionalReady = true;
  DT_SetupDateFormats(&r, plt::PLT_DateSeparator(), plt::PLT_ShortDateFormat(),
                      DT_CenturyStartOf(plt::PLT_TwoDigitYearMax()));
  DT_SetupTimeFormats(&r, ':', 1, nullptr, nullptr);
  g_regional = r;
}

DtRegionalHookFn DT_RegionalHook = nullptr;

DtRegional* DT_CurrentRegional() {
  if (DT_RegionalHook) {
    // A hook may return null, in which case the settings of the process are used. The caller gets
    // the slot itself, not a copy.
    if (DtRegional* slot = DT_RegionalHook()) return slot;
  }
  if (!g_regionalReady) DT_ResetRegional();
  return &g_regional;
}

u32 DT_NameCount(u32 listId) {
  switch (listId) {
    case DT_ID_MONTHS:
      return 12;
    case DT_ID_WEEKDAYS:
      return 7;
    case DT_ID_CLOSING:
      return 2;
    case DT_ID_AMPM:
      return 2;
    default:
      return 0;
  }
}

namespace {

// The words of a name list: from the list's text of the current language
// (comma-separated; TYP_TextLookup answers from the message texts while they
// run), else the built-in words. The split words are kept until the text
// changes (another language, other texts).
const char* listWord(u32 listId, u32 entry, const char* const* builtin) {
  struct Split {
    u32 id = 0;
    std::string text;
    std::string words[12];
  };
  // The returned words live in this table, so a pointer from here is valid until the list is split
  // again for another text.
  static Split lists[4];  // by the low bits of the four list ids
  char text[261];
  if (TYP_TextLookup(text, sizeof text, listId) == 0) return builtin[entry - 1];
  Split& l = lists[listId & 3];
  // Comparing the id too keeps two lists that share a slot from using each other's words.
  if (l.id != listId || l.text != text) {
    l.id = listId;
    l.text = text;
    u32 n = 0;
    // Old words are cleared because a shorter text would otherwise leave some of them at the end.
    // Entries the text lacks are empty.
    for (std::string& w : l.words) w.clear();
    // Commas after the twelfth word end the split, as words has twelve places; entry stays in that
    // range through the check in DT_NameEntry.
    for (const char* p = text; *p && n < 12; p++) {
      if (*p == ',') {
        n++;
      } else {
        l.words[n] += *p;
      }
    }
  }
  return l.words[entry - 1].c_str();
}

}  // namespace

const char* DT_NameEntry(u32 listId, u32 entry) {
  if (entry < 1 || entry > DT_NameCount(listId)) return "";
  switch (listId) {
    case DT_ID_MONTHS:
      return listWord(listId, entry, kMonths);
    case DT_ID_WEEKDAYS:
      return listWord(listId, entry, kWeekdays);
    case DT_ID_CLOSING:
      return listWord(listId, entry, kClosing);
    case DT_ID_AMPM: {
      const DtRegional* r = DT_CurrentRegional();
      // If either regional text is set, both come from the slot, even when the other is empty.
      if (r->amPm[0][0] || r->amPm[1][0]) return r->amPm[entry - 1];
      return listWord(listId, entry, kAmPm);
    }
    default:
      return "";
  }
}

// ---- evaluating texts ----------------------------------------------------------------

void DT_SetDecimalSeparatorHook(DtSeparatorFn fn) { g_decimalSeparator = fn; }

char DT_DecimalSeparator() {
  return g_decimalSeparator ? g_decimalSeparator() : TYP_FillChar(TYP_CH_DECIMAL);
}

ErrorCode DT_EvaluateDate(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                          u32* position, const CatchList* catches) {
  // The consumed count is added to *position, so a caller can pass the offset of this text within
  // a longer one.
  u32 local = 0;
  if (!position) position = &local;
  length = TextLength(text, length);
  ErrorCode code;
  DateValue value = 0;
  u32 pos = length;
  // Tested before reading, as the value takes 4 bytes; the position then does not advance.
  if (outSize < 4) {
    code = DT_ERR_OUT_SMALL;
    pos = 0;
  } else {
    code = EvalDateCore(text, length, &pos, &value);
  }
  // On success the whole text counts as consumed, trailing blanks included.
  if (code == 0) pos = length;
  *position += pos;
  if (code == 0) {
    RT_StoreLE32(out, value);
    return 0;
  }
  // The catch list is asked about the original code, before DT_ERR_NOT_EVALUABLE is exchanged for
  // the code that is raised. A caught error returns with out unwritten.
  if (ERR_IsCaught(catches, code)) return code;
  if (code == DT_ERR_NOT_EVALUABLE) code = DT_ERR_BAD_DATE_TEXT;
  RaiseEval(code, outSize, type, text, length, *position);
}

// Follows the same steps as DT_EvaluateDate, with the same rules for *position, out and the catch
// list.
ErrorCode DT_EvaluateTime(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                          u32* position, const CatchList* catches) {
  u32 local = 0;
  if (!position) position = &local;
  length = TextLength(text, length);
  ErrorCode code;
  TimeValue value = 0;
  u32 pos = length;
  if (outSize < 4) {
    code = DT_ERR_OUT_SMALL;
    pos = 0;
  } else {
    code = EvalTimeCore(text, length, &pos, &value);
  }
  if (code == 0) pos = length;
  *position += pos;
  if (code == 0) {
    RT_StoreLE32(out, value);
    return 0;
  }
  // Catch lists must name DT_ERR_NOT_EVALUABLE here too; DT_ERR_BAD_TIME_TEXT appears only in the
  // raised error.
  if (ERR_IsCaught(catches, code)) return code;
  if (code == DT_ERR_NOT_EVALUABLE) code = DT_ERR_BAD_TIME_TEXT;
  RaiseEval(code, outSize, type, text, length, *position);
}

// ---- field texts ---------------------------------------------------------------------

const u8 DT_BuiltinTimeFormat[11] = {3, 2, 0x1D, 0x30, 5, 2, 6, 2, 9, 0, 0};

const DtFieldDefaults* DT_DateFieldDefaults(u32 field) {
  return field >= 3 && field <= 14 ? &kDateFields[field - 3] : nullptr;
}

const DtFieldDefaults* DT_TimeFieldDefaults(u32 field) {
  return field >= 3 && field <= 9 ? &kTimeFields[field - 3] : nullptr;
}

i32 DT_DateFieldText(char* out, u32 field, DateValue date, i32 centuryStart) {
  if (field < 3 || field > 14) return -1;
  i32 y, m, d;
  u32 closing;
  DT_SplitDate(&y, &m, &d, &closing, date);
  i32 wy = 0, w = 0, wd = 0;
  // Week year, week and weekday are worked out only for the fields that print one of them.
  if (field >= 9 && field <= 13) DT_WeekOfDate(&wy, &w, &wd, date);
  switch (field) {
    case 3:
      return std::snprintf(out, 8, "%d", d);
    case 4:
      return std::snprintf(out, 8, "%d", m);
    case 5:
      return CopyName(out, DT_NameEntry(DT_ID_MONTHS, m));
    case 6:
      // The quarter: months 1 to 3 give 1, and month 12 gives 14 / 3 = 4.
      return std::snprintf(out, 8, "%d", (m + 2) / 3);
    case 7:
      return YearText(out, y, centuryStart, true);
    case 8:
      return YearText(out, y, centuryStart, false);
    case 9:
      return std::snprintf(out, 8, "%d", w);
    case 10:
      return YearText(out, wy, centuryStart, true);
    case 11:
      return YearText(out, wy, centuryStart, false);
    case 12:
      return std::snprintf(out, 8, "%d", wd);
    case 13:
      return CopyName(out, DT_NameEntry(DT_ID_WEEKDAYS, wd));
    default:
      return CopyName(out, DT_NameEntry(DT_ID_CLOSING, closing + 1));
  }
}

i32 DT_TimeFieldText(char* out, u32 field, TimeValue time) {
  if (field < 3 || field > 9) return -1;
  i32 h, m, s, ms;
  DT_SplitTime(&h, &m, &s, &ms, time);
  switch (field) {
    case 3:
      return std::snprintf(out, 8, "%d", h);
    case 4:
      // Maps 0 to 12, 12 to 12 and 13 to 1, as a 12-hour clock has no hour 0.
      return std::snprintf(out, 8, "%d", (h + 11) % 12 + 1);
    case 5:
      return std::snprintf(out, 8, "%d", m);
    case 6:
      return std::snprintf(out, 8, "%d", s);
    case 7:
      return std::snprintf(out, 8, "%d", ms);
    case 8:
      return CopyName(out, DT_NameEntry(DT_ID_AMPM, h < 12 ? 1 : 2));
    default: {
      // A whole second prints neither digits nor separator.
      if (ms == 0) {
        out[0] = '\0';
        return 0;
      }
      char digits[4];
      std::snprintf(digits, sizeof digits, "%03d", ms);
      // Trailing zeros are dropped: 50 ms is "050", becomes "05" and prints as ".05". The loop
      // ends because ms is not 0 and so has another digit.
      i32 len = 3;
      while (digits[len - 1] == '0') len--;
      out[0] = DT_DecimalSeparator();
      std::memcpy(out + 1, digits, len);
      out[len + 1] = '\0';
      return len + 1;
    }
  }
}

// ---- type class 46 ----------------------------------------------------------------

namespace {

constexpr i32 kSizeUnknownType = static_cast<i32>(0x80000000u);

// The names form has a size that depends on its value, so without a value it is -1. An unknown
// subtype gets a result of its own here instead of raising.
i32 DtSize(TypeCode type, const void* value) {
  switch (type) {
    case TYP_DATE:
    case TYP_TIME:
      return 4;
    case TYP_DATE_FORMULA:
      return DT_FORMULA_SIZE;
    case TYP_DATE_FORMULA_NAMES:
      return value ? DT_FormulaNamesSize(value) : -1;
    default:
      return kSizeUnknownType;
  }
}

bool IsDtType(TypeCode type) {
  return type == TYP_DATE || type == TYP_TIME || type == TYP_DATE_FORMULA ||
         type == TYP_DATE_FORMULA_NAMES;
}

void DtName(char* buffer, u32 size, TypeCode type) {
  if (!IsDtType(type)) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  if (TYP_TextLookup(buffer, size, (DT_CLASS << 16) | TYP_Subtype(type)) > 0) return;
  const char* fallback = type == TYP_DATE           ? "Date"
                         : type == TYP_TIME         ? "Time"
                         : type == TYP_DATE_FORMULA ? "DateFormula"
                                                    : "DateFormulaNames";
  std::snprintf(buffer, size, "%s", fallback);
}

TypeCode DtBase(TypeCode type) { return type; }

void DtWalk(void*, TypeCode type, u32) {
  if (type == TYP_DATE || type == TYP_TIME || type == TYP_DATE_FORMULA) return;
  TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
}

i32 DtCompare(TypeCode type, const void* a, const void* b) {
  if (type == TYP_DATE || type == TYP_TIME) {
    // The raw order puts an undefined value first and a closing date between its own day and the
    // next. Comparing avoids the wraparound a u32 subtraction could have.
    const u32 x = RT_LoadLE32(a), y = RT_LoadLE32(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (type == TYP_DATE_FORMULA) {
    // Formulas are ordered by their bytes, which settles equality but says nothing about which
    // period is longer.
    int c = std::memcmp(a, b, DT_FORMULA_SIZE);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
}

// rootType selects the reader, while declaredType is passed on so that errors can name the type
// the caller declared.
ErrorCode DtEvaluate(void* out, u32 outSize, TypeCode rootType, TypeCode declaredType,
                     const char* text, u32 length, u32* position, const CatchList* catches,
                     const TypParam*) {
  switch (rootType) {
    case TYP_DATE:
      return DT_EvaluateDate(out, outSize, declaredType, text, length, position, catches);
    case TYP_TIME:
      return DT_EvaluateTime(out, outSize, declaredType, text, length, position, catches);
    case TYP_DATE_FORMULA:
      return DT_EvaluateFormula(out, outSize, declaredType, text, length, position, catches);
    case TYP_DATE_FORMULA_NAMES:
      return DT_EvaluateFormulaNames(out, outSize, declaredType, text, length, position, catches);
    default:
      TYP_RaiseTypeError(rootType, TYP_ERR_BAD_SUBTYPE);
  }
}

// ---- formatting --------------------------------------------------------------------

// Options of a field from its defaults, then the modifiers that follow it.
FieldOptions FieldOptionsOf(const DtFieldDefaults* d) {
  FieldOptions o{};
  o.alignment = d->align;
  o.fill = d->fill;
  o.overflowFill = d->overflowFill;
  return o;
}

i32 PlaceText(FieldOptions opts, char* out, u32 room, u32 width, const u8** format,
              const char* text, u32 length) {
  // opts is a copy, so modifiers in the format override the defaults for this one field. The
  // format pointer is passed on by address so that it can move past them.
  TYP_ReadFieldOptions(&opts, format);
  return static_cast<i32>(TYP_PlaceField(&opts, out, room, text, length, width));
}

// The value formatted by one call, checked once before the format runs.
struct DtFormatState {
  u32 value;
  i32 centuryStart;
};

i32 DateField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  // priv[0] points to the state on the stack of DtFormat, which outlives the format run.
  const auto* st = static_cast<const DtFormatState*>(ctx->priv[0]);
  const DtFieldDefaults* d = DT_DateFieldDefaults(code);
  if (!d) return TYP_FIELD_ABANDON;
  char text[DT_FIELD_TEXT_SIZE];
  i32 n = DT_DateFieldText(text, code, st->value, st->centuryStart);
  if (n < 0) return TYP_FIELD_ABANDON;
  return PlaceText(FieldOptionsOf(d), out, room, width, format, text, static_cast<u32>(n));
}

i32 TimeField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  const auto* st = static_cast<const DtFormatState*>(ctx->priv[0]);
  const DtFieldDefaults* d = DT_TimeFieldDefaults(code);
  if (!d) return TYP_FIELD_ABANDON;
  char text[DT_FIELD_TEXT_SIZE];
  i32 n = DT_TimeFieldText(text, code, st->value);
  if (n < 0) return TYP_FIELD_ABANDON;
  FieldOptions opts = FieldOptionsOf(d);
  // The fraction starts with the decimal separator also when its width is
  // filled beyond the digits.
  if (code == 9) opts.firstChar = TYP_CH_DECIMAL;
  return PlaceText(opts, out, room, width, format, text, static_cast<u32>(n));
}

// Field 3: the formula with the built-in names in "<" and ">", field 4 with
// the current language's names.
i32 FormulaField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  if (code != 3 && code != 4) return TYP_FIELD_ABANDON;
  char text[DT_FORMULA_TEXT_MAX + 1];
  // Takes the formula from ctx->value, as DtFormat sets no state in priv[0] for formulas.
  u32 n = DT_FormulaText(text, sizeof text, static_cast<const DateFormula*>(ctx->value),
                         code == 3 ? 1 : 0);
  constexpr FieldOptions kLeftBlank = {TYP_ALIGN_LEFT, TYP_CH_BLANK, 0, 0, 0, nullptr, 0, 0, 0};
  return PlaceText(kLeftBlank, out, room, width, format, text, n);
}

// An undefined date or time, or a formula of zero bytes, prints nothing.
u32 EmptyResult(char* out, u32 outSize, u8 alignment) {
  // Even an empty result needs room for its terminator.
  if (outSize == 0) TYP_CheckOutputOverflow();
  out[0] = '\0';
  // The alignment goes into the upper 16 bits; the lower half is 0 for an empty text.
  return static_cast<u32>(alignment) << 16;
}

constexpr u8 kFormulaField4[] = {4, 0, 0};
constexpr u8 kFormulaField3[] = {3, 0, 0};
// The first two standard formats show the current language's names, the third the built-in ones.
const u8* const kFormulaStandards[3] = {kFormulaField4, kFormulaField4, kFormulaField3};

u32 DtFormat(char* out, u32 outSize, const void* value, TypeCode rootType, TypeCode declaredType,
             const u8* format, const TypParam* params) {
  if (rootType != TYP_DATE && rootType != TYP_TIME && rootType != TYP_DATE_FORMULA)
    TYP_RaiseTypeError(rootType, TYP_ERR_BAD_SUBTYPE);
  FormatContext ctx{};
  ctx.type = rootType;
  ctx.declaredType = declaredType;
  ctx.value = value;
  ctx.fill = TYP_CH_BLANK;
  ctx.params = params;
  if (rootType == TYP_DATE_FORMULA) {
    ctx.alignment = TYP_ALIGN_LEFT;
    const u8* f = static_cast<const u8*>(value);
    bool empty = true;
    // One nonzero byte ends the scan and makes the formula count as present.
    for (u32 i = 0; i < DT_FORMULA_SIZE && empty; i++) empty = f[i] == 0;
    if (empty) return EmptyResult(out, outSize, ctx.alignment);
    ctx.standards = kFormulaStandards;
    ctx.standardCount = 3;
    return TYP_RunFormat(out, outSize, format, FormulaField, &ctx);
  }

  ctx.alignment = TYP_ALIGN_RIGHT;
  DtFormatState st{};
  st.value = RT_LoadLE32(value);
  // Must come before the checks below, because DT_SplitDate raises on 0 while an undefined date
  // should print as nothing.
  if (st.value == 0) return EmptyResult(out, outSize, ctx.alignment);
  const DtRegional* r = DT_CurrentRegional();
  st.centuryStart = r->centuryStart;
  ctx.priv[0] = &st;
  // The current language's standard formats: eight for dates; for times the
  // two of the settings and the built-in one.
  const u8* standards[DT_DATE_FORMATS];
  if (rootType == TYP_DATE) {
    DT_SplitDate(nullptr, nullptr, nullptr, nullptr, st.value);  // refuses out-of-range values
    // The entries point into the regional slot, so the slot must not change while the format runs.
    for (u32 i = 0; i < DT_DATE_FORMATS; i++) standards[i] = r->dateFormats[i];
    ctx.standardCount = DT_DATE_FORMATS;
  } else {
    // Checks the range once, so that TimeField can split the same value for each field without a
    // new failure.
    DT_SplitTime(nullptr, nullptr, nullptr, nullptr, st.value);
    for (u32 i = 0; i < DT_TIME_FORMATS; i++) standards[i] = r->timeFormats[i];
    standards[DT_TIME_FORMATS] = DT_BuiltinTimeFormat;
    ctx.standardCount = DT_TIME_FORMATS + 1;
  }
  ctx.standards = standards;
  return TYP_RunFormat(out, outSize, format, rootType == TYP_DATE ? DateField : TimeField, &ctx);
}

}  // namespace

// The entries follow the member order of TypeDispatcher; the null places are operations this class
// does not provide.
const TypeDispatcher DT_TypeDispatcher = {
    DtSize,  DtName,  DtBase,    DtWalk,     nullptr,  nullptr,
    nullptr, nullptr, DtCompare, DtEvaluate, DtFormat,
};

}  // namespace rt
