// dt_formula.cpp: reading, applying and writing date formulas, and the unit
// names of a language (see dt_formula.h).
#include "types/dt_formula.h"

#include <cstring>
#include <iterator>
#include <string>

#include "rt/byteorder.h"

namespace rt {

namespace {

// ---- names records -----------------------------------------------------------

// Builds a names record from a comma-separated text into out (room bytes).
// Returns the record's size, 0 when it does not fit, -1 with fewer than seven
// names.
i32 BuildNames(u8* out, u32 room, const char* text, u32 length) {
  // The room must hold the header, the text and a terminator. Each comma becomes a zero byte in
  // place, so the finished record never needs more than that.
  if (room < DT_FORMULA_NAMES_HEADER + length + 1) return 0;
  std::memset(out, 0, DT_FORMULA_NAMES_HEADER);
  u8* body = out + DT_FORMULA_NAMES_HEADER;
  std::memcpy(body, text, length);
  body[length] = 0;
  u32 offsets[8] = {};
  u32 names = 1;
  offsets[1] = DT_FORMULA_NAMES_HEADER;
  for (u32 i = 0; i < length; i++) {
    if (body[i] != ',') continue;
    body[i] = 0;
    // Offsets count from the start of the record, not of the body. Commas after the seventh name
    // are still turned into zero bytes but get no offset, so surplus names fall outside the
    // record's size.
    if (names < 7) offsets[++names] = DT_FORMULA_NAMES_HEADER + i + 1;
  }
  if (names < 7) return -1;
  // Only slots 1 to 7 are copied, behind the reserved word. For "C,D,WD,W,M,Q,Y" they are 32, 34,
  // 36, 39, 41, 43 and 45, which gives a record of 47 bytes.
  std::memcpy(out + 4, offsets + 1, 7 * 4);
  return DT_FormulaNamesSize(out);
}

// Holds the built-in record, built once by the constructor. The 16 bytes after the header take the
// 14 characters and their terminator; a longer text needs more room here.
struct BuiltinNames {
  u8 bytes[DT_FORMULA_NAMES_HEADER + 16];
  BuiltinNames() { BuildNames(bytes, sizeof bytes, "C,D,WD,W,M,Q,Y", 14); }
};
const BuiltinNames kBuiltin;

const u8* g_names = nullptr;  // the record in use, set at the start of each reading
// Applies to one reading: DT_ParseFormula copies and clears it on entry, and DT_EvaluateFormula
// clears it because it works with its caller's list.
CatchList g_formulaCatch{0, {}};

// Falls back to the built-in names as long as nothing has been selected yet.
const u8* NamesInUse() { return g_names ? g_names : kBuiltin.bytes; }

// ---- tokens --------------------------------------------------------------------

enum class Tok { End, Unit, Number, Sign, BadUnit, BadNumber };

struct Token {
  Tok kind;
  u32 start;  // offset in the text
  u32 end;
  u8 unit;       // Unit: its code
  bool current;  // Unit: with the current mark
  i32 number;    // Number
  char sign;     // Sign: '+' or '-'
};

// Cuts the text into tokens and builds the compiled form on the way: Next() emits the bytes of
// what it recognises, so every token must be fetched exactly once and in order.
struct Reader {
  const u8* t;
  u32 n;
  u32 p;
  const u8* names;
  u8 compiled[DT_FORMULA_SIZE];
  u32 clen;
  bool tooLong;

  void Emit(u8 b) {
    // Stops at 31 bytes so that the 32-byte form keeps a terminating zero. Overflow only sets a
    // flag, which ReadFormula tests after each term.
    if (clen < DT_FORMULA_SIZE - 1)
      compiled[clen++] = b;
    else
      tooLong = true;
  }

  // Matches the rest of a word against the names of units 2..7.
  u8 UnitOf(const u8* w, u32 len) const {
    // Lengths are compared as well as bytes, so "W" does not match "WD". If a language gives two
    // units the same name, the lower code wins.
    for (u8 u = 2; u <= 7; u++) {
      const char* name = DT_FormulaUnitName(names, u);
      if (std::strlen(name) == len && std::memcmp(name, w, len) == 0) return u;
    }
    return 0;
  }

  Token Next() {
    while (p < n) {
      u8 c = t[p];
      // Everything from 0x20 to 0x40 except digits and signs is skipped, which includes "<" and
      // ">". Blanks may therefore stand between a number and its unit, but they also end a number:
      // "1 2D" is two numbers.
      if (c > 0x40 || c < 32 || (c >= '0' && c <= '9') || c == '+' || c == '-') break;
      p++;  // blanks, brackets, punctuation
    }
    Token k{};
    k.start = p;
    if (p >= n) {
      k.kind = Tok::End;
      k.end = p;
      return k;
    }
    u8 c = t[p];
    // A word is a run of bytes above 0x40, which takes in bytes from 0x80 up, so unit names may
    // hold non-ASCII letters.
    if (c > 0x40) {
      u32 s = p;
      while (p < n && t[p] > 0x40) p++;
      const u8* w = t + s;
      u32 len = p - s;
      const char* mark = DT_FormulaUnitName(names, DT_UNIT_CURRENT);
      u32 mlen = static_cast<u32>(std::strlen(mark));
      // The current mark is tried first, as a prefix: "CW" becomes the mark plus "W". A unit name
      // that itself begins with the mark is therefore not found whole. An empty mark is left out,
      // since it would match every word.
      if (mlen > 0 && mlen <= len && std::memcmp(w, mark, mlen) == 0) {
        k.current = true;
        w += mlen;
        len -= mlen;
      }
      k.unit = UnitOf(w, len);
      k.kind = k.unit ? Tok::Unit : Tok::BadUnit;
    } else if (c < 32) {
      // Bytes below 32 are read as unit codes, so a compiled formula can itself be read as text.
      // After code 1 the next byte must be a code from 2 to 7; otherwise it stays unread and the
      // token is a BadUnit.
      p++;
      if (c == DT_UNIT_CURRENT) {
        k.current = true;
        c = p < n ? t[p] : 0;
        if (c >= 2 && c <= 7) p++;
      }
      k.unit = (c >= 2 && c <= 7) ? c : 0;
      k.kind = k.unit ? Tok::Unit : Tok::BadUnit;
    } else if (c >= '0' && c <= '9') {
      i32 v = 0;
      bool big = false;
      while (p < n && t[p] >= '0' && t[p] <= '9') {
        Emit(t[p]);
        v = v * 10 + (t[p] - '0');
        // Holding the value at 10000 keeps long digit strings from overflowing while the loop
        // still consumes all digits. Leading zeros do no harm to the value, and the digits are
        // emitted as typed.
        if (v > 9999) {
          big = true;
          v = 10000;
        }
        p++;
      }
      k.number = v;
      k.kind = big ? Tok::BadNumber : Tok::Number;
    } else {
      Emit(c);
      k.sign = static_cast<char>(c);
      k.kind = Tok::Sign;
      p++;
    }
    // The unit is emitted as its code, after the mark if there is one: "CM" gives 01 05. Bad units
    // emit nothing.
    if (k.kind == Tok::Unit) {
      if (k.current) Emit(DT_UNIT_CURRENT);
      Emit(k.unit);
    }
    k.end = p;
    return k;
  }
};

// ---- applying terms ---------------------------------------------------------------

struct Ymd {
  i32 y, m, d;
};

Ymd SplitDayNumber(i32 n) {
  Ymd r;
  // A normal date has the value 2n - 1 for day number n and a closing date 2n, so all the
  // arithmetic here can run on plain day numbers.
  DT_SplitDate(&r.y, &r.m, &r.d, nullptr, static_cast<DateValue>(2 * n - 1));
  return r;
}

bool DayOfYmd(i32 y, i32 m, i32 d, i32* n) {
  if (y < 0 || y > 9999) return false;
  i32 len = DT_DaysInMonth(m, y);
  // Cutting the day to the month's length lets callers pass 31 for "last day of the month".
  if (d > len) d = len;
  *n = static_cast<i32>((DT_MakeDate(y, m, d, 0) + 1) / 2);
  return true;
}

// Moves month by `months`, keeping the day within the new month.
bool AddMonths(i32 n, i64 months, i32* out) {
  Ymd a = SplitDayNumber(n);
  // Months are counted from January of year 0, so division and remainder give the new year and
  // month. 31 January 2023 plus one month: 2023 * 12 + 0 + 1 = 24277, which is year 2023, month 2,
  // and day 31 is cut to 28. The cut is not undone by a later term: +1M-1M ends on 28 January.
  i64 total = static_cast<i64>(a.y) * 12 + (a.m - 1) + months;
  if (total < 0 || total > 9999LL * 12 + 11) return false;
  return DayOfYmd(static_cast<i32>(total / 12), static_cast<i32>(total % 12) + 1, a.d, out);
}

// Gives 1 for Monday to 7 for Sunday; day number 1 falls on 6, day number 3 on 1.
i32 WeekdayOf(i32 n) { return ((n - 1) + 5) % 7 + 1; }

// Applies one term to day number *n; false when the result is out of range.
bool ApplyTerm(i32* n, char sign, const Token& unitTok, i32 number, bool numberFirst) {
  // Three forms are handled in turn: current unit, number before unit, unit before number. All
  // work on the copy r or on helpers that store on success only, so *n is unchanged when false is
  // returned.
  const bool plus = sign != '-';
  const i32 s = plus ? 1 : -1;
  const u8 unit = unitTok.unit;
  i32 r = *n;
  if (unitTok.current) {
    Ymd a = SplitDayNumber(r);
    switch (unit) {
      case DT_UNIT_DAY:
      case DT_UNIT_WEEKDAY:
        // A day is its own period, so its start and end are the day itself.
        return true;
      case DT_UNIT_WEEK: {
        i32 wd = WeekdayOf(r);
        // Goes to Sunday for plus and to Monday for minus. From a Wednesday (3) that is 4 days on
        // or 2 days back.
        r = plus ? r + (7 - wd) : r - (wd - 1);
        break;
      }
      case DT_UNIT_MONTH:
        if (!DayOfYmd(a.y, a.m, plus ? 31 : 1, &r)) return false;
        break;
      case DT_UNIT_QUARTER: {
        // Integer division finds the quarter's first month: for August (8 - 1) / 3 * 3 + 1 = 7, so
        // the quarter ends in month 9.
        i32 first = (a.m - 1) / 3 * 3 + 1;
        if (!DayOfYmd(a.y, plus ? first + 2 : first, plus ? 31 : 1, &r)) return false;
        break;
      }
      default:
        if (!DayOfYmd(a.y, plus ? 12 : 1, plus ? 31 : 1, &r)) return false;
        break;
    }
  } else if (numberFirst) {
    i64 k = static_cast<i64>(s) * number;
    switch (unit) {
      case DT_UNIT_DAY:
      // With the number first, a weekday counts as a plain day: 5WD moves as far as 5D.
      case DT_UNIT_WEEKDAY:
        r = static_cast<i32>(r + k);
        break;
      case DT_UNIT_WEEK:
        r = static_cast<i32>(r + 7 * k);
        break;
      case DT_UNIT_MONTH:
        // Month-based moves return directly and skip the range check at the end; AddMonths refuses
        // years outside 0 to 9999 itself.
        return AddMonths(r, k, n);
      case DT_UNIT_QUARTER:
        return AddMonths(r, 3 * k, n);
      default:
        return AddMonths(r, 12 * k, n);
    }
  } else {
    Ymd a = SplitDayNumber(r);
    switch (unit) {
      case DT_UNIT_DAY: {
        // The comparison is strict, so naming the current day moves a whole month: +D15 on the
        // 15th gives the 15th of the next month. Stepping past December or January also changes
        // the year, and DayOfYmd then refuses a year out of range.
        bool thisMonth = plus ? number > a.d : number < a.d;
        i32 y = a.y, m = a.m;
        if (!thisMonth) {
          m += s;
          if (m == 13) m = 1, y++;
          if (m == 0) m = 12, y--;
        }
        if (!DayOfYmd(y, m, number, &r)) return false;
        break;
      }
      case DT_UNIT_WEEKDAY: {
        i32 wd = WeekdayOf(r);
        // Adding 7 keeps the remainder from going negative. From Wednesday (3) to the next Monday
        // (1) it is (1 - 3 + 7) % 7 = 5 days. A result of 0 means the same weekday and becomes a
        // full week.
        i32 delta = plus ? (number - wd + 7) % 7 : (wd - number + 7) % 7;
        if (delta == 0) delta = 7;
        r += s * delta;
        break;
      }
      case DT_UNIT_WEEK: {
        i32 wy, w;
        // The year that goes with the week number is used, not the calendar year, as the two can
        // differ around New Year.
        DT_WeekOfDate(&wy, &w, nullptr, static_cast<DateValue>(2 * r - 1));
        i32 target = plus ? (w < number ? wy : wy + 1) : (w > number ? wy : wy - 1);
        if (target < 0 || target > 9999) return false;
        i32 week = number;
        i32 weeks = DT_WeeksInYear(target);
        // Week 53 becomes week 52 in a year that has no week 53.
        if (week > weeks) week = weeks;
        if (target == 0 && week == 1) return false;
        // The Monday of that week; a week running past 9999 is out of range.
        i32 jan4 = static_cast<i32>((DT_MakeDate(target, 1, 4, 0) + 1) / 2);
        // January 4 lies in week 1 by the ISO rule. Going back to its Monday and adding 7 days per
        // further week gives the start; week 10 is 63 days after the Monday of week 1.
        r = jan4 - (WeekdayOf(jan4) - 1) + 7 * (week - 1);
        break;
      }
      case DT_UNIT_MONTH: {
        // The result is the first day of the month. Naming the current month moves a year: +M5 in
        // May gives 1 May of the next year.
        bool thisYear = plus ? number > a.m : number < a.m;
        if (!DayOfYmd(thisYear ? a.y : a.y + s, number, 1, &r)) return false;
        break;
      }
      case DT_UNIT_QUARTER: {
        // Quarters 1 to 4 start in months 1, 4, 7 and 10. The start is compared with the current
        // month, so +Q3 in August finds 7 not above 8 and goes to 1 July of the next year.
        i32 first = 3 * (number - 1) + 1;
        bool thisYear = plus ? first > a.m : first < a.m;
        if (!DayOfYmd(thisYear ? a.y : a.y + s, first, 1, &r)) return false;
        break;
      }
      default: {
        i32 y = a.y - a.y % 100 + number;
        if (y <= a.y) y += 100;
        if (!DayOfYmd(y, 1, 1, &r)) return false;
        break;
      }
    }
  }
  // Needed for the day and week arithmetic, whose final r has not gone through DayOfYmd.
  if (r < 1 || r > DT_MAX_DAY) return false;
  *n = r;
  return true;
}

// Range of n in a term "unit n".
void UnitRange(u8 unit, i32* lo, i32* hi) {
  // Indexed by unit code. Entries 0 and 1 are fillers, as the function is called for units 2 to 7
  // without the current mark.
  static const i32 kHi[8] = {0, 0, 31, 7, 53, 12, 4, 99};
  *lo = unit == DT_UNIT_YEAR ? 0 : 1;
  *hi = kHi[unit];
}

// lo and hi also carry the limit of a text that is too long, in hi. They may be filled although
// nothing failed, so only the range flag says that they are arguments of the error.
struct Outcome {
  ErrorCode code;
  u32 offset;  // of the failing token
  i32 lo, hi;  // range of DT_ERR_NUMBER_RANGE
  bool range;
};

// Reads (and with a date, applies) a formula of n bytes. The date is a day
// number; the result is stored only on success.
Outcome ReadFormula(const u8* text, u32 n, i32* day, u8 compiled[DT_FORMULA_SIZE]) {
  Outcome o{0, 0, 0, 0, false};
  if (n > DT_FORMULA_WORK - 1) {
    o.code = TYP_ERR_EVAL_TEXT_LONG;
    o.offset = DT_FORMULA_WORK - 1;
    o.lo = 0;
    o.hi = DT_FORMULA_WORK - 1;
    return o;
  }
  // The names are fixed here for the whole reading, so SelectNames must run before.
  Reader rd{text, n, 0, NamesInUse(), {}, 0, false};
  i32 work = day ? *day : 1;
  // Keeps whatever lo, hi and range hold; a caller that reports a range sets them first.
  auto fail = [&](ErrorCode c, u32 at) {
    o.code = c;
    o.offset = at;
    return o;
  };
  Token k = rd.Next();
  char sign = '+';
  bool first = true;
  for (;;) {
    if (first) {
      // An empty text, or one of skipped characters only, is a valid formula: it compiles to zero
      // bytes and leaves the date as it is.
      if (k.kind == Tok::End) break;
      if (k.kind == Tok::Sign) {
        sign = k.sign;
        k = rd.Next();
      }
    } else {
      // From the second pass on, k is known to be a sign, because the end of the loop lets nothing
      // else through.
      sign = k.sign;
      k = rd.Next();
    }
    first = false;
    // A term.
    Token unitTok{};
    i32 number = 0;
    bool numberFirst = false;
    u32 lastOffset = k.start;
    if (k.kind == Tok::BadNumber) {
      o.lo = 0;
      o.hi = 9999;
      o.range = true;
      return fail(DT_ERR_NUMBER_RANGE, k.start);
    }
    if (k.kind == Tok::Number) {
      number = k.number;
      numberFirst = true;
      Token u = rd.Next();
      // A number goes with a plain unit only, so "1CM" is refused at "CM".
      if (u.kind != Tok::Unit || u.current) return fail(DT_ERR_UNIT_EXPECTED, u.start);
      unitTok = u;
      lastOffset = u.start;
    } else if (k.kind == Tok::Unit && k.current) {
      unitTok = k;
    } else if (k.kind == Tok::Unit) {
      unitTok = k;
      Token v = rd.Next();
      if (v.kind == Tok::BadNumber) {
        o.lo = 0;
        o.hi = 9999;
        o.range = true;
        return fail(DT_ERR_NUMBER_RANGE, v.start);
      }
      if (v.kind != Tok::Number) return fail(DT_ERR_NUMBER_EXPECTED, v.start);
      UnitRange(k.unit, &o.lo, &o.hi);
      if (v.number < o.lo || v.number > o.hi) {
        o.range = true;
        return fail(DT_ERR_NUMBER_RANGE, v.start);
      }
      number = v.number;
      lastOffset = v.start;
    } else if (k.kind == Tok::BadUnit) {
      return fail(DT_ERR_UNIT_EXPECTED, k.start);
    } else {
      return fail(DT_ERR_TERM_EXPECTED, k.start);
    }
    // Tested before the term is applied, so a formula that does not fit reports its length and not
    // a result out of range.
    if (rd.tooLong) {
      o.lo = 0;
      o.hi = DT_FORMULA_SIZE - 1;
      return fail(TYP_ERR_EVAL_TEXT_LONG, lastOffset);
    }
    // Terms act from left to right on the working copy, and their order matters: from 31 January,
    // CM+1D gives 1 February, but 1D+CM gives the last day of February.
    if (day && !ApplyTerm(&work, sign, unitTok, number, numberFirst))
      return fail(DT_ERR_FORMULA_RESULT, lastOffset);
    k = rd.Next();
    if (k.kind == Tok::End) break;
    if (k.kind != Tok::Sign) return fail(DT_ERR_SIGN_EXPECTED, k.start);
  }
  if (rd.tooLong) {
    o.lo = 0;
    o.hi = DT_FORMULA_SIZE - 1;
    return fail(TYP_ERR_EVAL_TEXT_LONG, k.start);
  }
  // The caller's day changes only here, once the whole text has been accepted.
  if (day) *day = work;
  // Clearing the rest makes equal compiled forms equal in all 32 bytes.
  std::memset(compiled, 0, DT_FORMULA_SIZE);
  std::memcpy(compiled, rd.compiled, rd.clen);
  return o;
}

// The names for a text: "<...>" uses the built-in ones.
void SelectNames(const u8* text, u32 n) {
  u32 a = 0, b = n;
  while (a < b && text[a] == ' ') a++;
  while (b > a && text[b - 1] == ' ') b--;
  // Only blanks are trimmed before looking for the brackets, and at least two characters are
  // required so that a lone "<" does not count as both.
  DT_LoadFormulaNames(b - a >= 2 && text[a] == '<' && text[b - 1] == '>');
}

// Raises a formula code with its arguments: %1 and %2 the range, %3 the
// limit of a text that is too long, %5 the date (or the declared type when
// `type` is given), %10 the text, %11 the 1-based position.
[[noreturn]] void RaiseFormula(const Outcome& o, DateValue date, TypeCode type, const u8* text,
                               u32 n, u32 position) {
  std::string copy(reinterpret_cast<const char*>(text), n);
  // At most five entries are filled, since an error has either the range pair or the length limit,
  // not both.
  ErrArg args[6];
  u32 k = 0;
  if (o.range) {
    args[k++] = ArgInt(1, o.lo);
    args[k++] = ArgInt(2, o.hi);
  }
  if (o.code == TYP_ERR_EVAL_TEXT_LONG) args[k++] = ArgInt(3, o.hi);
  args[k++] =
      type ? ErrArg{5, TYP_TYPECODE, type, nullptr, {}} : ErrArg{5, TYP_DATE, date, nullptr, {}};
  args[k++] = ArgText(10, copy.c_str());
  args[k++] = ArgInt(11, position);
  ERR_RaiseCore(o.code, ErrArgs(args, k));
}

u32 BoundedLength(const char* text, u32 length) {
  if (!text) return 0;
  // A length of 0 means that the text ends at its terminator. A counted text also ends at its
  // first zero byte, if one comes earlier.
  if (length == 0) return static_cast<u32>(std::strlen(text));
  const void* z = std::memchr(text, 0, length);
  return z ? static_cast<u32>(static_cast<const char*>(z) - text) : length;
}

}  // namespace

// ---- names ---------------------------------------------------------------------

const u8* DT_BuiltinFormulaNames() { return kBuiltin.bytes; }

i32 DT_FormulaNamesSize(const void* record) {
  if (!record) return -1;
  const u8* r = static_cast<const u8*>(record);
  // Relies on the seventh name standing last in the record, as BuildNames lays it out.
  const u32 last = RT_LoadLE32(r + 4 * 7);
  return static_cast<i32>(last + std::strlen(reinterpret_cast<const char*>(r + last)) + 1);
}

const char* DT_FormulaUnitName(const void* record, u32 unit) {
  // Units outside 1 to 7 give an empty name, which DT_FormulaText relies on for other low bytes.
  // Word 0 of the record is reserved, so unit u has its offset at byte 4 * u.
  if (unit < 1 || unit > 7) return "";
  const u8* r = static_cast<const u8*>(record);
  const u32 offset = RT_LoadLE32(r + 4 * unit);
  return reinterpret_cast<const char*>(r + offset);
}

void DT_LoadFormulaNames(u32 builtin) {
  const u8* language = DT_CurrentRegional()->formulaNames;
  // Only the pointer is kept, so a language's record must stay in place while it is in use.
  g_names = (builtin || !language) ? kBuiltin.bytes : language;
}

void DT_FormulaExpectCodes(std::initializer_list<ErrorCode> codes) {
  // One entry more than the maximum, so that the list ends in a zero even when full. Codes beyond
  // the maximum are dropped.
  ErrorCode list[ERR_CATCH_MAX + 1] = {};
  u32 k = 0;
  for (ErrorCode c : codes) {
    if (c == 0 || k == ERR_CATCH_MAX) break;
    list[k++] = c;
  }
  ERR_CatchSet(&g_formulaCatch, list);
}

// ---- reading ------------------------------------------------------------------------

ErrorCode DT_ParseFormula(DateValue* date, const char* text, u32* consumed, DateFormula* out) {
  CatchList catches = g_formulaCatch;
  // Cleared before anything can fail, so that the list cannot carry over to a later reading.
  g_formulaCatch = CatchList{0, {}};
  const u8* t = reinterpret_cast<const u8*>(text ? text : "");
  const u32 n = static_cast<u32>(std::strlen(reinterpret_cast<const char*>(t)));
  DateValue normal = 0;
  u32 closing = 0;
  i32 day = 0;
  Outcome o{};
  if (date) {
    // Raised without consulting the catch list, unlike the undefined date, whose code goes through
    // it below.
    if (*date > DT_MAX_DATE) ERR_Raise(DT_ERR_DATE_RANGE);
    if (*date == 0)
      o.code = DT_ERR_FORMULA_NO_DATE;
    else {
      // Splits off the closing flag. For the value 10 it is (10 - 1) % 2 = 1, leaving 9 and day 5;
      // afterwards 2 * 5 - 1 + 1 gives 10 again.
      closing = (*date - 1) % 2;
      normal = *date - closing;
      day = static_cast<i32>((normal + 1) / 2);
    }
  }
  u8 compiled[DT_FORMULA_SIZE];
  if (o.code == 0) {
    SelectNames(t, n);
    o = ReadFormula(t, n, date ? &day : nullptr, compiled);
  }
  if (o.code == 0) {
    if (date) *date = static_cast<DateValue>(2 * day - 1) + closing;
    if (out) std::memcpy(out->bytes, compiled, DT_FORMULA_SIZE);
    if (consumed) *consumed += n;
    return 0;
  }
  // On this path neither the date nor out has been written.
  if (consumed) *consumed += o.offset;
  if (ERR_IsCaught(&catches, o.code)) return o.code;
  RaiseFormula(o, date ? *date : 0, 0, t, n, o.offset + 1);
}

ErrorCode DT_ApplyFormula(DateValue* date, const char* text, u32* consumed) {
  return DT_ParseFormula(date, text, consumed, nullptr);
}

// ---- writing ----------------------------------------------------------------------------

u32 DT_FormulaText(char* out, u32 outSize, const DateFormula* formula, u32 builtin) {
  // Without room for a terminator nothing is written at all.
  if (outSize == 0) return 0;
  std::string s;
  const u8* f = formula->bytes;
  u32 len = 0;
  while (len < DT_FORMULA_SIZE && f[len] != 0) len++;
  // An empty formula skips the brackets too, giving "" and not "<>". Otherwise the selection made
  // here also replaces the names record in use.
  if (len > 0) {
    DT_LoadFormulaNames(builtin);
    const u8* names = NamesInUse();
    if (builtin) s += '<';
    for (u32 i = 0; i < len; i++) {
      // Unit codes lie below 20, while digits and signs lie above and are copied as they are.
      if (f[i] < 20)
        s += DT_FormulaUnitName(names, f[i]);
      else
        s += static_cast<char>(f[i]);
    }
    if (builtin) s += '>';
  }
  if (s.size() > DT_FORMULA_TEXT_MAX) s.resize(DT_FORMULA_TEXT_MAX);
  // The text may be cut in the middle, losing even the closing ">". The returned length is that of
  // the cut text, so it does not show that something is missing.
  if (s.size() > outSize - 1) s.resize(outSize - 1);
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = 0;
  return static_cast<u32>(s.size());
}

// ---- evaluate methods ---------------------------------------------------------------------

ErrorCode DT_EvaluateFormula(void* out, u32 outSize, TypeCode type, const char* text, u32 length,
                             u32* position, const CatchList* catches) {
  u32 local = 0;
  if (!position) position = &local;
  const u32 n = BoundedLength(text, length);
  // The copy supplies the terminator that a counted text may lack.
  std::string copy(text ? text : "", n);
  if (outSize < DT_FORMULA_SIZE) {
    if (ERR_IsCaught(catches, TYP_ERR_EVAL_TEXT_LONG)) return TYP_ERR_EVAL_TEXT_LONG;
    ERR_RaiseArgs(TYP_ERR_EVAL_TEXT_LONG, {ArgInt(3, static_cast<i64>(outSize) - 1),
                                           ErrArg{5, TYP_TYPECODE, type, nullptr, {}},
                                           ArgText(10, copy.c_str()), ArgInt(11, *position)});
  }
  // Cleared before reading, so a caught error leaves an empty formula in the output.
  std::memset(out, 0, DT_FORMULA_SIZE);
  g_formulaCatch = CatchList{0, {}};
  const u8* t = reinterpret_cast<const u8*>(copy.c_str());
  SelectNames(t, n);
  u8 compiled[DT_FORMULA_SIZE];
  // Without a date the terms are checked but not applied, so DT_ERR_FORMULA_RESULT cannot come up
  // here.
  Outcome o = ReadFormula(t, n, nullptr, compiled);
  if (o.code == 0) {
    std::memcpy(out, compiled, DT_FORMULA_SIZE);
    *position += n;
    return 0;
  }
  *position += o.offset;
  if (ERR_IsCaught(catches, o.code)) return o.code;
  RaiseFormula(o, 0, type, t, n, *position);
}

ErrorCode DT_EvaluateFormulaNames(void* out, u32 outSize, TypeCode type, const char* text,
                                  u32 length, u32* position, const CatchList* catches) {
  u32 local = 0;
  if (!position) position = &local;
  const u32 n = BoundedLength(text, length);
  std::string copy(text ? text : "", n);
  // The record is built here first, so the output stays untouched unless all seven names are
  // present. The size allows texts of up to 261 bytes.
  u8 scratch[DT_FORMULA_NAMES_HEADER + 262];
  ErrorCode code = 0;
  i32 size = 0;
  if (outSize < DT_FORMULA_NAMES_HEADER + n + 1) {
    code = TYP_ERR_EVAL_TEXT_LONG;
  } else if (n + 1 + DT_FORMULA_NAMES_HEADER > sizeof scratch) {
    code = TYP_ERR_EVAL_TEXT_LONG;
  } else {
    // The size cannot be 0, as the checks above have made sure that the text fits.
    size = BuildNames(scratch, sizeof scratch, copy.c_str(), n);
    if (size < 0) ERR_RaiseArgs(DT_ERR_NAMES_COUNT, {ArgText(10, copy.c_str())});
  }
  if (code == 0) {
    // Copies just the record; bytes of the output behind it keep their old contents.
    std::memcpy(out, scratch, static_cast<u32>(size));
    *position += n;
    return 0;
  }
  if (ERR_IsCaught(catches, code)) return code;
  ERR_RaiseArgs(code, {ArgInt(3, static_cast<i64>(outSize) - DT_FORMULA_NAMES_HEADER - 1),
                       ErrArg{5, TYP_TYPECODE, type, nullptr, {}}, ArgText(10, copy.c_str()),
                       ArgInt(11, *position)});
}

}  // namespace rt
