// exe_ops.cpp: comparisons and arithmetic on evaluated value cells.
//
// Every operand's value is read through the tree it belongs to: texts, digit
// strings and binary values are blocks of the tree (value.ref.block), and a
// block is used only when it holds what its value type promises (a NUL within
// the block for texts, a byte count that fits for binary values); anything
// else is 1019, never a read past the block.
#include "sql/exe_ops.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "sql/dstr.h"
#include "sql/exe_text.h"
#include "sql/num_text.h"

namespace sql {

namespace {

// The collation behind EXE_CompareBlankPadded and, through it, behind text and code compares. It
// is shared by all statements and is never null, because EXE_SetCollation puts EXE_ByteCollate in
// place of a null.
ExeCollateFn g_collate = EXE_ByteCollate;

// Bounds of a digit text read as a double.
constexpr double kDoubleBound = 1.7e308;

// A digit text that holds the whole number of any double (309 digits and a sign).
constexpr std::size_t kWholeDigitsSize = 400;

// The types that may be mixed in one comparison or calculation. INTEGER and DOUBLE cells keep
// their value in value.number, a NUMERIC cell in a block, so a caller must still tell them apart
// before it reads the value.
bool IsNumberType(std::int16_t t) {
  return t == PRS_SQL_NUMERIC || t == PRS_SQL_INTEGER || t == PRS_SQL_DOUBLE;
}

// Separates the two refusals of a wrong operand: a type listed here that does not fit the
// operation gives 1019, a type not listed gives 1003.
bool IsKnownType(std::int16_t t) {
  switch (t) {
    case PRS_SQL_BINARY:
    case PRS_SQL_CHAR:
    case PRS_SQL_NUMERIC:
    case PRS_SQL_INTEGER:
    case PRS_SQL_DOUBLE:
    case PRS_SQL_DATE:
    case PRS_SQL_TIME:
    case PRS_SQL_TIMESTAMP:
      return true;
    default:
      return false;
  }
}

// Types an arithmetic operand may never have (1019 rather than 1003).
bool IsNonArithmeticType(std::int16_t t) {
  // DATE is left out because EXE_Arithmetic handles a date on either side before it asks this
  // question of that side.
  return t == PRS_SQL_CHAR || t == PRS_SQL_BINARY || t == PRS_SQL_TIME || t == PRS_SQL_TIMESTAMP;
}

// Relies on the relational operators filling the range from PRS_OP_EQ to PRS_OP_GT without a gap;
// an operator of another kind numbered inside it would pass this test and reach the default case
// of Holds.
bool IsRelational(std::uint16_t op) { return op >= PRS_OP_EQ && op <= PRS_OP_GT; }

// Relational operator `op` applied to a three-way result.
bool Holds(std::uint16_t op, std::int32_t r) {
  switch (op) {
    case PRS_OP_EQ:
      return r == 0;
    case PRS_OP_NE:
      return r != 0;
    case PRS_OP_LE:
      return r <= 0;
    case PRS_OP_LT:
      return r < 0;
    case PRS_OP_GE:
      return r >= 0;
    // Stands for PRS_OP_GT. Each caller lets only operators through that passed IsRelational, so
    // nothing else arrives here.
    default:
      return r > 0;
  }
}

std::int32_t ThreeWay(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Sets the value only. The NULL flag of the result is not touched by any function here, so it
// stays the caller's to set.
void SetTruth(TreeNode& result, bool truth) { result.value.number = truth ? 1.0 : 0.0; }

// The NUL-terminated text of a CHAR or NUMERIC cell; null when the block is
// missing or holds no NUL.
char* CellText(ExeStatement& stmt, const TreeNode& node, std::size_t* length = nullptr,
               std::size_t* size = nullptr) {
  if (stmt.tree == nullptr) return nullptr;
  char* data = stmt.tree->blockData(node.value.ref.block);
  const std::size_t blockSize = stmt.tree->blockSize(node.value.ref.block);
  if (data == nullptr || blockSize == 0) return nullptr;
  const std::size_t n = strnlen(data, blockSize);
  // strnlen gives the block size when it finds no NUL, so a text that fills its block to the last
  // byte is refused; a block of 8 holds at most 7 characters.
  if (n == blockSize) return nullptr;
  if (length != nullptr) *length = n;
  // The size is the capacity of the whole block, not the text length plus one; the digit-string
  // cells are built with it.
  if (size != nullptr) *size = blockSize;
  return data;
}

// The bytes of a BINARY cell: a u32 byte count, then the bytes.
const unsigned char* CellBytes(ExeStatement& stmt, const TreeNode& node, std::uint32_t* count) {
  if (stmt.tree == nullptr) return nullptr;
  const char* data = stmt.tree->blockData(node.value.ref.block);
  const std::size_t blockSize = stmt.tree->blockSize(node.value.ref.block);
  if (data == nullptr || blockSize < sizeof(std::uint32_t)) return nullptr;
  std::uint32_t n = 0;
  std::memcpy(&n, data, sizeof n);
  // Subtracting from the block size, which is at least 4 here, cannot wrap around, whereas adding
  // 4 to a huge count could. A block of 10 bytes accepts a count of up to 6.
  if (n > blockSize - sizeof n) return nullptr;
  *count = n;
  return reinterpret_cast<const unsigned char*>(data + sizeof n);
}

// Wraps a digit text without copying it: the cell points into the caller's buffer or tree block,
// which must outlive the cell. The size is that of the buffer, including the room for the NUL.
NumericCell NumericOf(char* text, std::size_t size, std::int16_t scale) {
  NumericCell c;
  c.valueType = PRS_SQL_NUMERIC;
  c.scale = scale;
  c.text = text;
  c.size = size;
  return c;
}

// The digit text of the whole part of `value` (the empty text for 0).
void WholeDigits(double value, char (&out)[kWholeDigitsSize]) {
  const double whole = std::trunc(value);
  out[0] = '\0';
  if (!std::isfinite(whole)) {
    // Not a number or an infinity has no digit text: a marker the
    // digit-string operations refuse (1019).
    std::strcpy(out, "?");
    return;
  }
  // Also catches fractions: -0.5 truncates to -0.0, which equals 0.0 and gives the empty text
  // instead of "-0".
  if (whole == 0.0) return;
  // The result needs no error check: the longest finite double has 309 whole digits and a sign,
  // well below the 399 characters offered, which leave one byte for the NUL.
  const auto r = std::to_chars(out, out + sizeof out - 1, whole, std::chars_format::fixed, 0);
  *r.ptr = '\0';
}

// A digit-text cell read as a double.
MsgNumber DigitsToDouble(ExeStatement& stmt, const TreeNode& node, double* out) {
  std::size_t n = 0;
  const char* text = CellText(stmt, node, &n);
  if (text == nullptr) return SQL_MSG_INTERNAL;
  // Passes the measured length, so the reader needs no NUL; a value outside the two bounds is for
  // DRV_TextToDouble to report, and its message goes back unchanged.
  return DRV_TextToDouble(text, static_cast<std::int32_t>(n), 0, -kDoubleBound, kDoubleBound, out);
}

// Whole days of a number operand of date arithmetic; a digit text that is
// not a number counts 0.
double DaysOf(ExeStatement& stmt, const TreeNode& node) {
  if (node.valueType != PRS_SQL_NUMERIC) return node.value.number;
  double d = 0.0;
  if (DigitsToDouble(stmt, node, &d) != SQL_MSG_OK) return 0.0;
  return d;
}

// Cuts toward zero and clamps to the 32-bit range, because converting a double outside that range
// to an integer is undefined in C++. So 2.9 gives 2, -2.9 gives -2 and 1e12 gives INT32_MAX.
std::int32_t WholeNumber(double v) {
  const double t = std::trunc(v);
  if (!(t >= INT32_MIN)) return INT32_MIN;  // also not a number
  if (t > INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(t);
}

// ---- Calendar --------------------------------------------------------------------

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1 March of year 0 shifted to the civil epoch: the day number of
// (year, month 1-12, day 1-31) in the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day is the last day of its year. No month length then depends on whether the year is a leap
  // year.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // The months from March on run 31, 30, 31, 30, 31 days, 153 for each five, and the formula gives
  // the days before a month. For 29 February 2024 the month index is 11: (153 * 11 + 2) / 5 + 29 -
  // 1 = 365.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A cycle of 400 years has 146097 days. 1 March of year 0 is day 0; 29 February 2024 gives 5 *
  // 146097 + 8765 = 739250 and 1 March 2024 gives 739251.
  return era * 146097 + doe;
}

// The exact inverse of DaysFromCivil. The two must keep the same day 0 and the same year start in
// March, or EXE_MoveDate shifts every date it returns.
void CivilFromDays(std::int64_t z, std::int64_t* y, std::int64_t* m, std::int64_t* d) {
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, so that the last day of a leap year does not
  // spill into the next year. Day 146096, the last of a cycle, gives (146096 - 100 + 4 - 1) / 365
  // = 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

// The day number of a date whose month and day may lie outside their
// ranges; they carry over as the calendar does.
std::int64_t DayNumber(const PrsDate& date) {
  // The month is made zero-based so that FloorDiv splits it into whole years and a rest from 0 to
  // 11. Month 14 of 2023 becomes February 2024, and month 0 becomes December of the year before.
  const std::int64_t m0 = static_cast<std::int64_t>(date.month) - 1;
  const std::int64_t y = date.year + FloorDiv(m0, 12);
  const std::int64_t m = m0 - FloorDiv(m0, 12) * 12 + 1;
  // The day is added to the first of the month as a plain count, so day 0 is the last day of the
  // month before and 30 February runs on into March.
  return DaysFromCivil(y, m, 1) + static_cast<std::int64_t>(date.day) - 1;
}

// ---- Arithmetic helpers ---------------------------------------------------------------

MsgNumber NumericArith(ExeStatement& stmt, TreeNode& result, NumericCell left, std::uint16_t op,
                       const NumericCell* right) {
  // The digits go straight into the result node's own work block, with the result's scale. That
  // block must therefore exist before evaluation; without it the operation is refused with 1019. A
  // null `right` means the unary minus.
  std::size_t size = 0;
  char* out = nullptr;
  if (stmt.tree != nullptr) {
    out = stmt.tree->blockData(result.value.ref.block);
    size = stmt.tree->blockSize(result.value.ref.block);
  }
  if (out == nullptr || size == 0) return SQL_MSG_INTERNAL;
  NumericCell r = NumericOf(out, size, result.scale);
  return EXE_NumericArith(r, left, op, right);
}

MsgNumber DoubleArith(TreeNode& result, double a, std::uint16_t op, double b) {
  switch (op) {
    case PRS_OP_ADD:
      result.value.number = a + b;
      return SQL_MSG_OK;
    case PRS_OP_SUB:
      result.value.number = a - b;
      return SQL_MSG_OK;
    case PRS_OP_MUL:
      result.value.number = a * b;
      return SQL_MSG_OK;
    case PRS_OP_DIV:
      // Tested before dividing, so the result keeps its former value on this failure. A negative
      // zero equals 0.0 and is refused too.
      if (b == 0.0) return SQL_MSG_DIVISION_BY_ZERO;
      result.value.number = a / b;
      return SQL_MSG_OK;
    default:
      return SQL_MSG_INTERNAL;
  }
}

// Number operand plus a date (the date on the right).
MsgNumber NumberPlusDate(ExeStatement& stmt, TreeNode& result, const TreeNode& number,
                         std::uint16_t op, const TreeNode& date) {
  // Only a sum makes sense in this order: 5 + date is the same as date + 5, while 5 - date has no
  // meaning and gives 1019.
  if (op != PRS_OP_ADD) return SQL_MSG_INTERNAL;
  result.value.date = EXE_MoveDate(date.value.date, DaysOf(stmt, number));
  return SQL_MSG_OK;
}

MsgNumber DateArith(ExeStatement& stmt, TreeNode& result, const TreeNode& left, std::uint16_t op,
                    const TreeNode& right) {
  const std::int16_t rt = right.valueType;
  if (op == PRS_OP_ADD) {
    const double days = IsNumberType(rt) ? DaysOf(stmt, right) : 0.0;
    result.value.date = EXE_MoveDate(left.value.date, days);
    return SQL_MSG_OK;
  }
  if (op != PRS_OP_SUB) return SQL_MSG_INTERNAL;
  if (IsNumberType(rt)) {
    // A fraction of a day is dropped toward zero, so a date less 1.9 moves back one day.
    result.value.date = EXE_MoveDate(left.value.date, -std::trunc(DaysOf(stmt, right)));
    return SQL_MSG_OK;
  }
  if (rt == PRS_SQL_DATE) {
    // A date less a date is a count of days and goes into value.number, while the other branches
    // store a date. The result node's value type has to agree with the operand types.
    result.value.number = EXE_DateDiffDays(left.value.date, right.value.date);
    return SQL_MSG_OK;
  }
  if (rt == PRS_SQL_CHAR || rt == PRS_SQL_BINARY || rt == PRS_SQL_TIME) return SQL_MSG_INTERNAL;
  return SQL_MSG_NOT_SUPPORTED;
}

MsgNumber CompareBinary(ExeStatement& stmt, TreeNode& result, const TreeNode& left,
                        std::uint16_t op, const TreeNode& right) {
  // Binary values have no order here, only equality; the collation plays no part.
  if (right.valueType != PRS_SQL_BINARY || (op != PRS_OP_EQ && op != PRS_OP_NE))
    return SQL_MSG_INTERNAL;
  std::uint32_t ln = 0;
  std::uint32_t rn = 0;
  const unsigned char* lb = CellBytes(stmt, left, &ln);
  const unsigned char* rb = CellBytes(stmt, right, &rn);
  if (lb == nullptr || rb == nullptr) return SQL_MSG_INTERNAL;
  // The lengths are compared first, so memcmp never reads past the shorter value. Two empty values
  // are equal.
  const bool equal = ln == rn && std::memcmp(lb, rb, ln) == 0;
  SetTruth(result, op == PRS_OP_EQ ? equal : !equal);
  return SQL_MSG_OK;
}

// Compares the option numbers rather than the captions, so the order is that of the numbers and
// not the alphabet. LIKE on an option is refused with 1019.
MsgNumber CompareOptions(ExeStatement& stmt, TreeNode& result, const TreeNode& left,
                         std::uint16_t op, const TreeNode& right) {
  if (!IsRelational(op)) return SQL_MSG_INTERNAL;
  std::int32_t a = 0;
  std::int32_t b = 0;
  EXE_OptionNumbers(stmt, left, right, &a, &b);
  SetTruth(result, Holds(op, a < b ? -1 : (a > b ? 1 : 0)));
  return SQL_MSG_OK;
}

MsgNumber CompareTexts(ExeStatement& stmt, TreeNode& result, const TreeNode& left, std::uint16_t op,
                       const TreeNode& right) {
  // A filter flag on either side settles the condition as TRUE before the operator, the types or
  // the texts are looked at, so this test has to come first.
  if (left.filterFlag != 0 || right.filterFlag != 0) {
    SetTruth(result, true);
    return SQL_MSG_OK;
  }
  // Comes before the type check below because a caption may stand against a number, which that
  // check would refuse.
  if (left.optionFlag != 0 || right.optionFlag != 0)
    return CompareOptions(stmt, result, left, op, right);
  if (right.valueType != PRS_SQL_CHAR) return SQL_MSG_INTERNAL;
  std::size_t ln = 0;
  std::size_t rn = 0;
  const char* a = CellText(stmt, left, &ln);
  const char* b = CellText(stmt, right, &rn);
  if (a == nullptr || b == nullptr) return SQL_MSG_INTERNAL;
  if (op == PRS_OP_LIKE || op == PRS_OP_NOT_LIKE) {
    // Only a return of 1 counts as a match; any other return makes LIKE FALSE and NOT LIKE TRUE.
    const bool match = EXE_LikeMatch(a, static_cast<std::int32_t>(ln), b,
                                     static_cast<std::int32_t>(rn), false, true) == 1;
    SetTruth(result, op == PRS_OP_LIKE ? match : !match);
    return SQL_MSG_OK;
  }
  if (!IsRelational(op)) return SQL_MSG_INTERNAL;
  // One code operand is enough to make the whole compare a code compare, so "9" sorts before "10"
  // even against a plain literal.
  const bool code = left.codeFlag != 0 || right.codeFlag != 0;
  SetTruth(result, Holds(op, code ? EXE_CompareCode(a, b) : EXE_CompareBlankPadded(a, b)));
  return SQL_MSG_OK;
}

MsgNumber CompareDateTimes(const TreeNode& left, std::uint16_t op, const TreeNode& right,
                           TreeNode& result) {
  // Nothing is converted between the three types: a DATE against a TIMESTAMP is refused with 1019.
  if (right.valueType != left.valueType) return SQL_MSG_INTERNAL;
  if (!IsRelational(op)) return SQL_MSG_INTERNAL;
  std::int32_t r = 0;
  if (left.valueType == PRS_SQL_DATE)
    r = EXE_CompareDates(left.value.date, right.value.date);
  else if (left.valueType == PRS_SQL_TIME)
    r = EXE_CompareTimes(left.value.time, right.value.time);
  else
    r = EXE_CompareTimestamps(left.value.timestamp, right.value.timestamp);
  SetTruth(result, Holds(op, r));
  return SQL_MSG_OK;
}

}  // namespace

// ---- Collation ------------------------------------------------------------------------

std::int32_t EXE_ByteCollate(const std::uint8_t* a, std::uint32_t lengthA, const std::uint8_t* b,
                             std::uint32_t lengthB) {
  const std::uint32_t n = lengthA < lengthB ? lengthA : lengthB;
  // memcmp is skipped for a common length of 0, where either pointer may be null. When the common
  // part is equal the shorter text comes first, "AB" before "ABC".
  const int r = n == 0 ? 0 : std::memcmp(a, b, n);
  if (r != 0) return r < 0 ? -1 : 1;
  return lengthA < lengthB ? -1 : (lengthA > lengthB ? 1 : 0);
}

// Hands back the function in force until now, so that a caller can put it back later. A null
// selects the byte order again.
ExeCollateFn EXE_SetCollation(ExeCollateFn collate) {
  const ExeCollateFn previous = g_collate;
  g_collate = collate != nullptr ? collate : EXE_ByteCollate;
  return previous;
}

// ---- Three-way compares -----------------------------------------------------------------

std::int32_t EXE_CompareBlankPadded(const char* a, const char* b) {
  // A null text compares as the empty one. Trailing blanks do not count: "AB" is padded to "AB  "
  // and equals it. Only the shorter text is copied, and texts of one length need no copy.
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  const std::size_t la = std::strlen(a);
  const std::size_t lb = std::strlen(b);
  const auto* ua = reinterpret_cast<const std::uint8_t*>(a);
  const auto* ub = reinterpret_cast<const std::uint8_t*>(b);
  if (la == lb)
    return g_collate(ua, static_cast<std::uint32_t>(la), ub, static_cast<std::uint32_t>(lb));
  // The shorter text padded with blanks to the longer one's length: one
  // collation over texts of one length, so the order stays transitive.
  const bool aShorter = la < lb;
  const char* shortText = aShorter ? a : b;
  const std::size_t shortLength = aShorter ? la : lb;
  const std::size_t longLength = aShorter ? lb : la;
  std::string padded(shortText, shortLength);
  padded.resize(longLength, ' ');
  const auto* up = reinterpret_cast<const std::uint8_t*>(padded.data());
  const auto n = static_cast<std::uint32_t>(longLength);
  return aShorter ? g_collate(up, n, ub, n) : g_collate(ua, n, up, n);
}

std::int32_t EXE_CompareCode(const char* a, const char* b) {
  // Gives the number of digits, 0 for an empty or null text and -1 as soon as another character
  // appears, a blank included.
  const auto digitCount = [](const char* t) -> std::int64_t {
    if (t == nullptr) return 0;
    std::int64_t n = 0;
    for (; t[n] != '\0'; ++n)
      if (t[n] < '0' || t[n] > '9') return -1;
    return n;
  };
  const std::int64_t ca = digitCount(a);
  const std::int64_t cb = digitCount(b);
  // The digit count decides first, so texts of digits order like numbers: "9" (1) before "10" (2).
  // Leading zeros count as digits, which puts "007" (3) after "10". Texts with any other character
  // (-1) come before the empty text and all digit texts; equal counts fall through to the
  // collation.
  if (ca != cb) return ca < cb ? -1 : 1;
  return EXE_CompareBlankPadded(a, b);
}

std::int32_t EXE_CompareDates(const PrsDate& a, const PrsDate& b) {
  if (a.year != b.year) return a.year < b.year ? -1 : 1;
  if (a.month != b.month) return a.month < b.month ? -1 : 1;
  if (a.day != b.day) return a.day < b.day ? -1 : 1;
  return 0;
}

std::int32_t EXE_CompareTimes(const PrsTime& a, const PrsTime& b) {
  if (a.hour != b.hour) return a.hour < b.hour ? -1 : 1;
  if (a.minute != b.minute) return a.minute < b.minute ? -1 : 1;
  if (a.second != b.second) return a.second < b.second ? -1 : 1;
  return 0;
}

std::int32_t EXE_CompareTimestamps(const PrsTimestamp& a, const PrsTimestamp& b) {
  // The date part decides, then the time, and the fraction only when both are equal, the same
  // order in which the parts weigh.
  const std::int32_t d = EXE_CompareDates({a.year, a.month, a.day}, {b.year, b.month, b.day});
  if (d != 0) return d;
  const std::int32_t t =
      EXE_CompareTimes({a.hour, a.minute, a.second}, {b.hour, b.minute, b.second});
  if (t != 0) return t;
  if (a.fraction != b.fraction) return a.fraction < b.fraction ? -1 : 1;
  return 0;
}

// ---- Dates ----------------------------------------------------------------------------

PrsDate EXE_MoveDate(const PrsDate& date, double days) {
  // Beyond ten thousand years no result can lie inside the calendar's range.
  constexpr double kMaxDays = 4.0e6;
  // Part days are cut toward zero in both directions: 1.9 moves one day on, -1.9 one day back.
  const double whole = std::trunc(days);
  // Written as a negated range so that a value that is not a number fails it as well. It also
  // keeps the conversion to a 64-bit integer below within range.
  if (!(whole > -kMaxDays && whole < kMaxDays)) return EXE_ZERO_DATE;
  std::int64_t y = 0;
  std::int64_t m = 0;
  std::int64_t d = 0;
  // Going through the day number lets months and leap years take care of themselves: 31 January
  // 2024 plus 30 days is 1 March 2024.
  CivilFromDays(DayNumber(date) + static_cast<std::int64_t>(whole), &y, &m, &d);
  // A result outside the years 0 to 9999 becomes the zero date and is no error: DateArith and
  // NumberPlusDate still return 0.
  if (y < 0 || y > 9999) return EXE_ZERO_DATE;
  return {static_cast<std::int16_t>(y), static_cast<std::uint16_t>(m),
          static_cast<std::uint16_t>(d)};
}

// Counts positive when `a` is the later date: 1 March 2024 less 28 February 2024 is 2.
std::int32_t EXE_DateDiffDays(const PrsDate& a, const PrsDate& b) {
  // Both day numbers lie within a few million of each other: the difference fits.
  return static_cast<std::int32_t>(DayNumber(a) - DayNumber(b));
}

// ---- Option numbers -------------------------------------------------------------------

void EXE_OptionNumbers(ExeStatement& stmt, const TreeNode& left, const TreeNode& right,
                       std::int32_t* leftNumber, std::int32_t* rightNumber) {
  // Finds the number of one side. A side that is not CHAR already carries it; a caption is looked
  // up in the option column's table and field, taken from this side if it is the option column,
  // else from the other. That is why each side is resolved together with its partner.
  const auto number = [&stmt](const TreeNode& side, const TreeNode& other) -> std::int32_t {
    if (side.valueType != PRS_SQL_CHAR) return WholeNumber(side.value.number);
    const TreeNode& field = side.optionFlag != 0 ? side : other;
    const char* caption = CellText(stmt, side);
    // A caption that cannot be read or is not found counts as -1, so it does not equal an option
    // with number 0 or above and sorts before it.
    std::int32_t n = -1;
    if (caption == nullptr || ISAM_OptionFromCaption(&stmt.optionCache, field.optionTable,
                                                     field.optionField, &n, caption) != 1)
      return -1;
    return n;
  };
  if (leftNumber != nullptr) *leftNumber = number(left, right);
  if (rightNumber != nullptr) *rightNumber = number(right, left);
}

// ---- Comparisons ----------------------------------------------------------------------

MsgNumber EXE_CompareNumbers(ExeStatement& stmt, TreeNode& result, const TreeNode& left,
                             std::uint16_t op, const TreeNode& right) {
  if (!IsRelational(op)) return SQL_MSG_INTERNAL;
  const std::int16_t lt = left.valueType;
  const std::int16_t rt = right.valueType;
  if (!IsNumberType(lt)) return IsKnownType(lt) ? SQL_MSG_INTERNAL : SQL_MSG_NOT_SUPPORTED;
  if (!IsKnownType(rt)) return SQL_MSG_NOT_SUPPORTED;

  if (lt == PRS_SQL_NUMERIC) {
    // Swaps the sides and mirrors the operator, so the code below needs to handle a NUMERIC only
    // on the right: 5.00 < n becomes n > 5.00. The call cannot recurse again, since its left side
    // is no longer NUMERIC.
    if (rt == PRS_SQL_INTEGER || rt == PRS_SQL_DOUBLE)
      return EXE_CompareNumbers(stmt, result, right, PRS_MirrorOperator(op), left);
    if (rt != PRS_SQL_NUMERIC) return SQL_MSG_INTERNAL;
    std::size_t ls = 0;
    std::size_t rs = 0;
    char* a = CellText(stmt, left, nullptr, &ls);
    char* b = CellText(stmt, right, nullptr, &rs);
    if (a == nullptr || b == nullptr) return SQL_MSG_INTERNAL;
    NumericCell r;
    r.valueType = PRS_SQL_INTEGER;
    const MsgNumber rc =
        EXE_NumericCompare(r, NumericOf(a, ls, left.scale), op, NumericOf(b, rs, right.scale));
    if (rc == SQL_MSG_OK) result.value.number = r.number;
    return rc;
  }

  // INTEGER or DOUBLE on the left.
  if (rt == PRS_SQL_NUMERIC) {
    // Compared as digit texts because a double cannot hold every NUMERIC: read as a double,
    // 9007199254740993 would become 9007199254740992 and equal an INTEGER of that value.
    if (lt == PRS_SQL_INTEGER) {
      char digits[kWholeDigitsSize];
      WholeDigits(left.value.number, digits);
      std::size_t rs = 0;
      char* b = CellText(stmt, right, nullptr, &rs);
      if (b == nullptr) return SQL_MSG_INTERNAL;
      NumericCell r;
      r.valueType = PRS_SQL_INTEGER;
      const MsgNumber rc = EXE_NumericCompare(r, NumericOf(digits, sizeof digits, 0), op,
                                              NumericOf(b, rs, right.scale));
      if (rc == SQL_MSG_OK) result.value.number = r.number;
      return rc;
    }
    // A DOUBLE is inexact already, so here the NUMERIC is brought to a double instead. Digits that
    // cannot be read as one end the comparison with the reader's message.
    double b = 0.0;
    const MsgNumber rc = DigitsToDouble(stmt, right, &b);
    if (rc != SQL_MSG_OK) return rc;
    SetTruth(result, Holds(op, ThreeWay(left.value.number, b)));
    return SQL_MSG_OK;
  }
  if (rt == PRS_SQL_INTEGER || rt == PRS_SQL_DOUBLE) {
    SetTruth(result, Holds(op, ThreeWay(left.value.number, right.value.number)));
    return SQL_MSG_OK;
  }
  // A caption compared with an Option column, on either side.
  if (rt == PRS_SQL_CHAR && (left.optionFlag != 0 || right.optionFlag != 0))
    return CompareOptions(stmt, result, left, op, right);
  return SQL_MSG_INTERNAL;
}

MsgNumber EXE_Compare(ExeStatement& stmt, TreeNode& result, const TreeNode& left, std::uint16_t op,
                      const TreeNode& right) {
  // Admits the relational operators and LIKE; the left type then picks the comparison, which
  // checks the right type itself. NULL flags are not read here, so the caller has to settle NULL
  // operands before the call.
  const bool like = op == PRS_OP_LIKE || op == PRS_OP_NOT_LIKE;
  if (!IsRelational(op) && !like) return SQL_MSG_INTERNAL;
  switch (left.valueType) {
    case PRS_SQL_BINARY:
      return CompareBinary(stmt, result, left, op, right);
    case PRS_SQL_CHAR:
      return CompareTexts(stmt, result, left, op, right);
    case PRS_SQL_NUMERIC:
    case PRS_SQL_INTEGER:
    case PRS_SQL_DOUBLE:
      if (like) return SQL_MSG_INTERNAL;
      return EXE_CompareNumbers(stmt, result, left, op, right);
    case PRS_SQL_DATE:
    case PRS_SQL_TIME:
    case PRS_SQL_TIMESTAMP:
      return CompareDateTimes(left, op, right, result);
    default:
      return SQL_MSG_NOT_SUPPORTED;
  }
}

MsgNumber EXE_ValuesEqual(ExeStatement& stmt, const TreeNode& left, const TreeNode& item,
                          bool* equal) {
  *equal = false;
  // Takes the truth value of the comparison, so that neither operand node is overwritten and the
  // same left value can be tested against further items.
  TreeNode scratch{};
  switch (left.valueType) {
    case PRS_SQL_CHAR: {
      if (item.valueType != PRS_SQL_CHAR) return SQL_MSG_INTERNAL;
      const char* a = CellText(stmt, left);
      const char* b = CellText(stmt, item);
      // CHAR values are equal by the blank-padded compare alone; the filter, option and code flags
      // are not consulted here.
      if (a == nullptr || b == nullptr) return SQL_MSG_INTERNAL;
      *equal = EXE_CompareBlankPadded(a, b) == 0;
      return SQL_MSG_OK;
    }
    case PRS_SQL_NUMERIC:
    case PRS_SQL_INTEGER:
    case PRS_SQL_DOUBLE: {
      const MsgNumber rc = EXE_CompareNumbers(stmt, scratch, left, PRS_OP_EQ, item);
      *equal = rc == SQL_MSG_OK && scratch.value.number == 1.0;
      return rc;
    }
    case PRS_SQL_DATE:
    case PRS_SQL_TIME:
    case PRS_SQL_TIMESTAMP: {
      const MsgNumber rc = CompareDateTimes(left, PRS_OP_EQ, item, scratch);
      *equal = rc == SQL_MSG_OK && scratch.value.number == 1.0;
      return rc;
    }
    case PRS_SQL_BINARY:
      return SQL_MSG_INTERNAL;
    default:
      return SQL_MSG_NOT_SUPPORTED;
  }
}

// ---- Arithmetic -------------------------------------------------------------------------

MsgNumber EXE_Arithmetic(ExeStatement& stmt, TreeNode& result, const TreeNode& left,
                         std::uint16_t op, const TreeNode* right) {
  const bool unary = op == PRS_OP_NEG;
  // The unary minus must come without a right operand and the four others with one. The range test
  // relies on ADD, SUB, MUL and DIV being numbered without a gap between them by other operators.
  if (unary ? right != nullptr : (op < PRS_OP_ADD || op > PRS_OP_DIV || right == nullptr))
    return SQL_MSG_INTERNAL;
  const std::int16_t lt = left.valueType;

  if (unary) {
    if (lt == PRS_SQL_NUMERIC) {
      std::size_t ls = 0;
      char* a = CellText(stmt, left, nullptr, &ls);
      if (a == nullptr) return SQL_MSG_INTERNAL;
      return NumericArith(stmt, result, NumericOf(a, ls, left.scale), op, nullptr);
    }
    if (lt == PRS_SQL_INTEGER || lt == PRS_SQL_DOUBLE) {
      result.value.number = -left.value.number;
      return SQL_MSG_OK;
    }
    return IsKnownType(lt) ? SQL_MSG_INTERNAL : SQL_MSG_NOT_SUPPORTED;
  }

  const std::int16_t rt = right->valueType;
  // Dates are taken out first, on the left here and on the right below, since their result depends
  // on the operator and on the other side's type.
  if (lt == PRS_SQL_DATE) {
    if (op == PRS_OP_MUL || op == PRS_OP_DIV) return SQL_MSG_INTERNAL;
    return DateArith(stmt, result, left, op, *right);
  }
  if (!IsNumberType(lt)) return IsNonArithmeticType(lt) ? SQL_MSG_INTERNAL : SQL_MSG_NOT_SUPPORTED;
  if (rt == PRS_SQL_DATE) return NumberPlusDate(stmt, result, left, op, *right);
  if (IsNonArithmeticType(rt)) return SQL_MSG_INTERNAL;
  if (!IsNumberType(rt)) return SQL_MSG_NOT_SUPPORTED;

  // Both numbers. A DOUBLE on either side makes the arithmetic a double one.
  if (lt == PRS_SQL_DOUBLE || rt == PRS_SQL_DOUBLE) {
    double a = left.value.number;
    double b = right->value.number;
    MsgNumber rc = SQL_MSG_OK;
    if (lt == PRS_SQL_NUMERIC) rc = DigitsToDouble(stmt, left, &a);
    // This cannot hide a failure of the line above: one side is DOUBLE, so at most one of the two
    // is NUMERIC and read from digits.
    if (rt == PRS_SQL_NUMERIC) rc = DigitsToDouble(stmt, *right, &b);
    if (rc != SQL_MSG_OK) return rc;
    return DoubleArith(result, a, op, b);
  }
  if (lt == PRS_SQL_INTEGER && rt == PRS_SQL_INTEGER)
    return DoubleArith(result, left.value.number, op, right->value.number);

  // NUMERIC with NUMERIC or INTEGER: exact digit-string arithmetic, the
  // INTEGER as the digit text of its whole number.
  char leftDigits[kWholeDigitsSize];
  // Both buffers are declared outside the branches because the cells `a` and `b` only point into
  // them until the calculation at the end.
  char rightDigits[kWholeDigitsSize];
  NumericCell a;
  NumericCell b;
  if (lt == PRS_SQL_INTEGER) {
    WholeDigits(left.value.number, leftDigits);
    a = NumericOf(leftDigits, sizeof leftDigits, 0);
  } else {
    std::size_t ls = 0;
    char* t = CellText(stmt, left, nullptr, &ls);
    if (t == nullptr) return SQL_MSG_INTERNAL;
    a = NumericOf(t, ls, left.scale);
  }
  if (rt == PRS_SQL_INTEGER) {
    WholeDigits(right->value.number, rightDigits);
    b = NumericOf(rightDigits, sizeof rightDigits, 0);
  } else {
    std::size_t rs = 0;
    char* t = CellText(stmt, *right, nullptr, &rs);
    if (t == nullptr) return SQL_MSG_INTERNAL;
    b = NumericOf(t, rs, right->scale);
  }
  return NumericArith(stmt, result, a, op, &b);
}

}  // namespace sql
