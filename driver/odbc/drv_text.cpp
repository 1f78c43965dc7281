// drv_text.cpp: client-buffer copies, argument lengths, LIKE, and the text
// forms of dates, times and timestamps.
//
// The LIKE matcher works on the pattern in place: it reads one pattern token
// at a time ("%", "_", an escaped or plain literal) and uses the greedy scan
// that remembers only the last "%" seen. That gives the same answers as trying
// both ways at every "%" but takes at most value length x pattern length steps
// and no recursion, so a client-supplied pattern cannot exhaust CPU or stack.
//
// The date and time parsers share one frame: leading blanks, then either the
// value alone, the short escape "{T 'value'}" or the long escape
// "--(*VENDOR(MICROSOFT),PRODUCT(ODBC) T 'value'*)--", then trailing blanks.
// Blanks may stand between all parts but never inside a word, inside "--(*",
// "*)--" or "TS", nor between the value and its closing quote. Words and the
// type letter are matched without regard to letter case.
#include "drv_text.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "drv_msg.h"

namespace odbc {

namespace {

// Length of a 0-terminated text, capped so that it fits the 32-bit lengths
// used throughout the driver.
std::int32_t CappedLength(const char* text) {
  if (text == nullptr) return 0;
  std::size_t n = std::strlen(text);
  return n > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(n);
}

unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

}  // namespace

// ---- Copying out and measuring ------------------------------------------------

std::uint16_t DRV_CopyOutString(void* buffer, SQLSMALLINT bufferLength, SQLSMALLINT* lengthOut,
                                const char* source) {
  const std::int32_t length = CappedLength(source);
  if (lengthOut != nullptr)
    *lengthOut = static_cast<SQLSMALLINT>(length > SHRT_MAX ? SHRT_MAX : length);
  if (buffer == nullptr) return 0;
  char* out = static_cast<char*>(buffer);
  if (bufferLength > length) {
    if (length > 0) std::memcpy(out, source, static_cast<std::size_t>(length));
    out[length] = '\0';
    return 0;
  }
  if (bufferLength <= 0) return 0;
  std::memcpy(out, source, static_cast<std::size_t>(bufferLength - 1));
  out[bufferLength - 1] = '\0';
  return DRV_MSG_DATA_TRUNCATED;
}

std::uint16_t DRV_CopyOutStringLong(void* buffer, std::int32_t bufferLength,
                                    std::int32_t* lengthOut, const char* source) {
  const std::int32_t length = CappedLength(source);
  if (lengthOut != nullptr) *lengthOut = length;
  if (buffer == nullptr) return 0;
  char* out = static_cast<char*>(buffer);
  if (bufferLength > length) {
    if (length > 0) std::memcpy(out, source, static_cast<std::size_t>(length));
    out[length] = '\0';
    return 0;
  }
  if (bufferLength < 1) return DRV_MSG_DATA_TRUNCATED;
  std::memcpy(out, source, static_cast<std::size_t>(bufferLength - 1));
  out[bufferLength - 1] = '\0';
  return DRV_MSG_DATA_TRUNCATED;
}

std::int32_t DRV_TextLength(const char* text, std::int32_t length, std::int32_t maximum) {
  if (text == nullptr) return 0;
  if (maximum < 0) maximum = 0;
  if (length == SQL_NTS) {
    // Never look further than the maximum: the text need not end within it.
    return static_cast<std::int32_t>(strnlen(text, static_cast<std::size_t>(maximum)));
  }
  if (length < 0) return 0;
  return length > maximum ? maximum : length;
}

// ---- LIKE ---------------------------------------------------------------------

namespace {

enum class LikeToken { End, AnyRun, AnyOne, Literal };

struct LikeStep {
  LikeToken kind;
  unsigned char ch;   // the literal, for LikeToken::Literal
  std::int32_t next;  // pattern position after the token
};

// The pattern token at position j of pattern[0, length).
LikeStep ReadLikeToken(const unsigned char* pattern, std::int32_t length, std::int32_t j,
                       bool escapeAllowed) {
  if (j >= length) return {LikeToken::End, 0, j};
  const unsigned char c = pattern[j];
  if (c == '%') return {LikeToken::AnyRun, 0, j + 1};
  if (c == '_') return {LikeToken::AnyOne, 0, j + 1};
  if (escapeAllowed && c == '\\' && j + 1 < length)
    return {LikeToken::Literal, pattern[j + 1], j + 2};
  return {LikeToken::Literal, c, j + 1};
}

// Resolves a LIKE length: SQL_NTS measures, SQL_NULL_DATA is empty, any other
// negative length is refused (false).
bool ResolveLikeLength(const char* text, std::int32_t& length) {
  if (text == nullptr) {
    if (length == SQL_NTS || length == SQL_NULL_DATA || length >= 0) {
      length = 0;
      return true;
    }
    return false;
  }
  if (length == SQL_NTS)
    length = CappedLength(text);
  else if (length == SQL_NULL_DATA)
    length = 0;
  return length >= 0;
}

std::int32_t WithoutTrailingBlanks(const unsigned char* text, std::int32_t length) {
  while (length > 0 && text[length - 1] == ' ') --length;
  return length;
}

}  // namespace

std::int32_t DRV_LikeMatch(std::int32_t escapeAllowed, const char* value, std::int32_t valueLength,
                           const char* pattern, std::int32_t patternLength,
                           std::int32_t caseSensitive) {
  if (!ResolveLikeLength(value, valueLength)) return 0;
  if (!ResolveLikeLength(pattern, patternLength)) return 0;
  const auto* v = reinterpret_cast<const unsigned char*>(value);
  const auto* p = reinterpret_cast<const unsigned char*>(pattern);
  // Ignoring trailing blanks at every step is the same as ignoring them once:
  // each step only consumes from the front, and what remains always ends where
  // the blank-stripped text ends.
  const std::int32_t n = WithoutTrailingBlanks(v, valueLength);
  const std::int32_t m = WithoutTrailingBlanks(p, patternLength);
  const bool escape = escapeAllowed != 0;
  const bool fold = caseSensitive == 0;

  std::int32_t i = 0;          // value position
  std::int32_t j = 0;          // pattern position
  std::int32_t afterRun = -1;  // pattern position after the last "%" seen
  std::int32_t runStart = 0;   // value position that last "%" began at
  while (i < n) {
    const LikeStep t = ReadLikeToken(p, m, j, escape);
    if (t.kind == LikeToken::AnyRun) {
      afterRun = t.next;
      runStart = i;
      j = t.next;
      continue;
    }
    if (t.kind == LikeToken::AnyOne ||
        (t.kind == LikeToken::Literal &&
         (t.ch == v[i] || (fold && FoldAscii(t.ch) == FoldAscii(v[i]))))) {
      ++i;
      j = t.next;
      continue;
    }
    if (afterRun < 0) return 0;
    // Let the last "%" take one more character and retry from there.
    i = ++runStart;
    j = afterRun;
  }
  // The value is used up: only "%" may remain in the pattern.
  for (;;) {
    const LikeStep t = ReadLikeToken(p, m, j, escape);
    if (t.kind == LikeToken::End) return 1;
    if (t.kind != LikeToken::AnyRun) return 0;
    j = t.next;
  }
}

// ---- Formatting -----------------------------------------------------------------

namespace {

std::int32_t WrittenLength(int printed, std::size_t size) {
  if (printed < 0 || size == 0) return 0;
  const std::size_t n = static_cast<std::size_t>(printed);
  return static_cast<std::int32_t>(n < size ? n : size - 1);
}

}  // namespace

std::int32_t DRV_FormatDate(const DATE_STRUCT& date, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  const int printed =
      std::snprintf(out, size, "%04d-%02u-%02u", static_cast<int>(date.year),
                    static_cast<unsigned>(date.month), static_cast<unsigned>(date.day));
  return WrittenLength(printed, size);
}

std::int32_t DRV_FormatTime(const TIME_STRUCT& time, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  const int printed =
      std::snprintf(out, size, "%02u:%02u:%02u", static_cast<unsigned>(time.hour),
                    static_cast<unsigned>(time.minute), static_cast<unsigned>(time.second));
  return WrittenLength(printed, size);
}

std::int32_t DRV_FormatTimestamp(const TIMESTAMP_STRUCT& ts, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  constexpr std::int32_t scale = DRV_TIMESTAMP_SCALE;
  int printed;
  if (scale < 1) {
    printed = std::snprintf(out, size, "%04d-%02u-%02u %02u:%02u:%02u", static_cast<int>(ts.year),
                            static_cast<unsigned>(ts.month), static_cast<unsigned>(ts.day),
                            static_cast<unsigned>(ts.hour), static_cast<unsigned>(ts.minute),
                            static_cast<unsigned>(ts.second));
  } else {
    std::uint32_t divisor = 1;
    for (std::int32_t k = scale; k < 9; ++k) divisor *= 10;
    printed = std::snprintf(out, size, "%04d-%02u-%02u %02u:%02u:%02u.%0*u",
                            static_cast<int>(ts.year), static_cast<unsigned>(ts.month),
                            static_cast<unsigned>(ts.day), static_cast<unsigned>(ts.hour),
                            static_cast<unsigned>(ts.minute), static_cast<unsigned>(ts.second),
                            static_cast<int>(scale), static_cast<unsigned>(ts.fraction / divisor));
  }
  return WrittenLength(printed, size);
}

// ---- Parsing --------------------------------------------------------------------

namespace {

enum class DateTimeKind { Date, Time, Timestamp };

// A read position in text[0, length).
struct Cursor {
  const char* p;
  const char* end;

  bool AtEnd() const { return p >= end; }
  char Peek() const { return p < end ? *p : '\0'; }
  void SkipBlanks() {
    while (p < end && *p == ' ') ++p;
  }
  bool Take(char c) {
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
  // A word matched without regard to ASCII letter case.
  bool TakeWord(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end - p) < n) return false;
    for (std::size_t k = 0; k < n; ++k) {
      if (FoldAscii(static_cast<unsigned char>(p[k])) !=
          FoldAscii(static_cast<unsigned char>(word[k])))
        return false;
    }
    p += n;
    return true;
  }
  bool TakeLiteral(const char* text) {
    const std::size_t n = std::strlen(text);
    if (static_cast<std::size_t>(end - p) < n || std::memcmp(p, text, n) != 0) return false;
    p += n;
    return true;
  }
  // Exactly `count` decimal digits.
  bool TakeDigits(int count, unsigned& value) {
    if (end - p < count) return false;
    unsigned v = 0;
    for (int k = 0; k < count; ++k) {
      const char c = p[k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    p += count;
    value = v;
    return true;
  }
};

// All the fields a parser may fill.
struct DateTimeFields {
  unsigned year = 0, month = 0, day = 0;
  unsigned hour = 0, minute = 0, second = 0;
  std::uint32_t fraction = 0;
};

bool ParseDateValue(Cursor& c, DateTimeFields& f) {
  return c.TakeDigits(4, f.year) && c.Take('-') && c.TakeDigits(2, f.month) && c.Take('-') &&
         c.TakeDigits(2, f.day);
}

// hh:mm[:ss]; the seconds may be left out only when `secondsOptional`.
bool ParseTimeValue(Cursor& c, DateTimeFields& f, bool secondsOptional) {
  if (!c.TakeDigits(2, f.hour) || !c.Take(':') || !c.TakeDigits(2, f.minute)) return false;
  if (c.Peek() == ':' && !c.AtEnd()) {
    c.Take(':');
    return c.TakeDigits(2, f.second);
  }
  f.second = 0;
  return secondsOptional;
}

bool ParseTimestampValue(Cursor& c, DateTimeFields& f) {
  if (!ParseDateValue(c, f) || !c.Take(' ') || !ParseTimeValue(c, f, false)) return false;
  if (c.Take('.')) {
    std::uint32_t digits = 0;
    int count = 0;
    while (!c.AtEnd() && c.Peek() >= '0' && c.Peek() <= '9') {
      if (count == 9) return false;  // more than nanoseconds
      digits = digits * 10 + static_cast<std::uint32_t>(c.Peek() - '0');
      ++count;
      ++c.p;
    }
    for (int k = count; k < 9; ++k) digits *= 10;
    f.fraction = digits;
  }
  return true;
}

// Optional 12-hour suffix of a plain time: blanks, then "A"/"a" or "P"/"p",
// optionally followed by one of " ", "M", "m". 12 AM is midnight and 12 PM
// noon; other PM hours get 12 added (so 13 PM and later fail the time check).
void ParseClockSuffix(Cursor& c, DateTimeFields& f) {
  c.SkipBlanks();
  const char ap = c.Peek();
  if (c.AtEnd() || (ap != 'A' && ap != 'a' && ap != 'P' && ap != 'p')) return;
  ++c.p;
  if (!c.AtEnd() && (c.Peek() == ' ' || c.Peek() == 'M' || c.Peek() == 'm')) ++c.p;
  const bool pm = ap == 'P' || ap == 'p';
  if (pm) {
    if (f.hour != 12) f.hour += 12;
  } else if (f.hour == 12) {
    f.hour = 0;
  }
}

bool IsLeapYear(unsigned year) {
  if (year % 400 == 0) return true;
  if (year % 100 == 0) return false;
  return year % 4 == 0;
}

bool DateIsValid(const DateTimeFields& f) {
  if (f.month < 1 || f.month > 12 || f.day < 1) return false;
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned last = kDays[f.month - 1];
  if (f.month == 2 && IsLeapYear(f.year)) last = 29;
  return f.day <= last;
}

bool TimeIsValid(const DateTimeFields& f) {
  return f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// The shared frame. Returns 0 with `isEmpty` set for an escape with an
// empty quoted value, 0 with `f` filled and checked, or 1009.
std::uint16_t ParseDateTime(const char* text, std::int32_t length, DateTimeKind kind,
                            DateTimeFields& f, bool& isEmpty) {
  isEmpty = false;
  if (text == nullptr) return DRV_MSG_CONVERSION_ERROR;
  if (length == SQL_NTS) length = CappedLength(text);
  if (length < 0) return DRV_MSG_CONVERSION_ERROR;
  Cursor c{text, text + length};
  c.SkipBlanks();
  if (c.AtEnd()) return DRV_MSG_CONVERSION_ERROR;

  const char* letter = kind == DateTimeKind::Date ? "D" : kind == DateTimeKind::Time ? "T" : "TS";
  bool escape = true;
  bool longForm = false;
  if (c.Take('{')) {
    c.SkipBlanks();
  } else if (c.TakeLiteral("--(*")) {
    longForm = true;
    static const char* const kWords[] = {"VENDOR",  "(", "MICROSOFT", ")", ",",
                                         "PRODUCT", "(", "ODBC",      ")"};
    c.SkipBlanks();
    for (const char* w : kWords) {
      if (!c.TakeWord(w)) return DRV_MSG_CONVERSION_ERROR;
      c.SkipBlanks();
    }
  } else {
    escape = false;
  }

  if (escape) {
    if (!c.TakeWord(letter)) return DRV_MSG_CONVERSION_ERROR;
    c.SkipBlanks();
    if (!c.Take('\'')) return DRV_MSG_CONVERSION_ERROR;
    c.SkipBlanks();
    if (c.Peek() == '\'' && !c.AtEnd()) {
      isEmpty = true;
    }
  }

  if (!isEmpty) {
    bool ok = false;
    switch (kind) {
      case DateTimeKind::Date:
        ok = ParseDateValue(c, f);
        break;
      case DateTimeKind::Time:
        ok = ParseTimeValue(c, f, !escape);
        break;
      case DateTimeKind::Timestamp:
        ok = ParseTimestampValue(c, f);
        break;
    }
    if (!ok) return DRV_MSG_CONVERSION_ERROR;
    if (kind == DateTimeKind::Time && !escape) ParseClockSuffix(c, f);
  }

  if (escape) {
    if (!c.Take('\'')) return DRV_MSG_CONVERSION_ERROR;
    c.SkipBlanks();
    if (longForm ? !c.TakeLiteral("*)--") : !c.Take('}')) return DRV_MSG_CONVERSION_ERROR;
  }
  c.SkipBlanks();
  if (!c.AtEnd()) return DRV_MSG_CONVERSION_ERROR;
  if (isEmpty) return 0;

  if (kind != DateTimeKind::Time) {
    const bool dateZero = f.year == 0 && f.month == 0 && f.day == 0;
    const bool allZero =
        dateZero && f.hour == 0 && f.minute == 0 && f.second == 0 && f.fraction == 0;
    const bool zeroAccepted = kind == DateTimeKind::Date ? dateZero : allZero;
    if (!zeroAccepted && !DateIsValid(f)) return DRV_MSG_CONVERSION_ERROR;
  }
  if (kind != DateTimeKind::Date && !TimeIsValid(f)) return DRV_MSG_CONVERSION_ERROR;
  return 0;
}

}  // namespace

std::uint16_t DRV_ParseDate(const char* text, std::int32_t length, DATE_STRUCT* out,
                            std::uint16_t* empty) {
  if (empty != nullptr) *empty = 0;
  DateTimeFields f;
  bool isEmpty = false;
  const std::uint16_t rc = ParseDateTime(text, length, DateTimeKind::Date, f, isEmpty);
  if (rc != 0) return rc;
  if (isEmpty) {
    if (empty != nullptr) *empty = 1;
    return 0;
  }
  if (out != nullptr) {
    out->year = static_cast<SQLSMALLINT>(f.year);
    out->month = static_cast<SQLUSMALLINT>(f.month);
    out->day = static_cast<SQLUSMALLINT>(f.day);
  }
  return 0;
}

std::uint16_t DRV_ParseTime(const char* text, std::int32_t length, TIME_STRUCT* out,
                            std::uint16_t* empty) {
  if (empty != nullptr) *empty = 0;
  DateTimeFields f;
  bool isEmpty = false;
  const std::uint16_t rc = ParseDateTime(text, length, DateTimeKind::Time, f, isEmpty);
  if (rc != 0) return rc;
  if (isEmpty) {
    if (empty != nullptr) *empty = 1;
    return 0;
  }
  if (out != nullptr) {
    out->hour = static_cast<SQLUSMALLINT>(f.hour);
    out->minute = static_cast<SQLUSMALLINT>(f.minute);
    out->second = static_cast<SQLUSMALLINT>(f.second);
  }
  return 0;
}

std::uint16_t DRV_ParseTimestamp(const char* text, std::int32_t length, TIMESTAMP_STRUCT* out,
                                 std::uint16_t* empty) {
  if (empty != nullptr) *empty = 0;
  DateTimeFields f;
  bool isEmpty = false;
  const std::uint16_t rc = ParseDateTime(text, length, DateTimeKind::Timestamp, f, isEmpty);
  if (rc != 0) return rc;
  if (isEmpty) {
    if (empty != nullptr) *empty = 1;
    return 0;
  }
  if (out != nullptr) {
    out->year = static_cast<SQLSMALLINT>(f.year);
    out->month = static_cast<SQLUSMALLINT>(f.month);
    out->day = static_cast<SQLUSMALLINT>(f.day);
    out->hour = static_cast<SQLUSMALLINT>(f.hour);
    out->minute = static_cast<SQLUSMALLINT>(f.minute);
    out->second = static_cast<SQLUSMALLINT>(f.second);
    out->fraction = static_cast<SQLUINTEGER>(f.fraction);
  }
  return 0;
}

}  // namespace odbc
