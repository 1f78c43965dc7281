// escape_lit.cpp: the reader of date, time and timestamp texts and escapes.
//
// One frame serves all three kinds: leading blanks, then either the value
// alone, the short escape "{T 'value'}" or the long escape
// "--(*VENDOR(MICROSOFT),PRODUCT(ODBC) T 'value'*)--", then trailing blanks.
// The value is read field by field with exact digit counts, and the calendar
// and clock checks come only after the whole text has been read.
#include "sql/escape_lit.h"

#include <cstring>

namespace sql {

namespace {

unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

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
          FoldAscii(static_cast<unsigned char>(word[k]))) {
        return false;
      }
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

bool DateValue(Cursor& c, PrsDateTimeFields& f) {
  return c.TakeDigits(4, f.year) && c.Take('-') && c.TakeDigits(2, f.month) && c.Take('-') &&
         c.TakeDigits(2, f.day);
}

// hh:mm[:ss]; the seconds may be left out only when `secondsOptional`.
bool TimeValue(Cursor& c, PrsDateTimeFields& f, bool secondsOptional) {
  if (!c.TakeDigits(2, f.hour) || !c.Take(':') || !c.TakeDigits(2, f.minute)) return false;
  if (c.Take(':')) return c.TakeDigits(2, f.second);
  f.second = 0;
  return secondsOptional;
}

bool TimestampValue(Cursor& c, PrsDateTimeFields& f) {
  if (!DateValue(c, f) || !c.Take(' ') || !TimeValue(c, f, false)) return false;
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

// The optional 12-hour suffix of a plain time (see escape_lit.h).
void ClockSuffix(Cursor& c, PrsDateTimeFields& f) {
  c.SkipBlanks();
  const char ap = c.Peek();
  if (c.AtEnd() || (ap != 'A' && ap != 'a' && ap != 'P' && ap != 'p')) return;
  ++c.p;
  if (!c.AtEnd() && (c.Peek() == ' ' || c.Peek() == 'M' || c.Peek() == 'm')) ++c.p;
  if (ap == 'P' || ap == 'p') {
    if (f.hour != 12) f.hour += 12;
  } else if (f.hour == 12) {
    f.hour = 0;
  }
}

bool DateValid(const PrsDateTimeFields& f) {
  if (f.month < 1 || f.month > 12 || f.day < 1) return false;
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  const unsigned last = (f.month == 2 && leap) ? 29 : kDays[f.month - 1];
  return f.day <= last;
}

bool TimeValid(const PrsDateTimeFields& f) {
  return f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// The calendar and clock checks of a value read whole.
bool FieldsValid(PrsDateTimeKind kind, const PrsDateTimeFields& f) {
  if (kind != PrsDateTimeKind::Time) {
    const bool dateZero = f.year == 0 && f.month == 0 && f.day == 0;
    const bool allZero =
        dateZero && f.hour == 0 && f.minute == 0 && f.second == 0 && f.fraction == 0;
    const bool zeroAccepted = kind == PrsDateTimeKind::Date ? dateZero : allZero;
    if (!zeroAccepted && !DateValid(f)) return false;
  }
  return kind == PrsDateTimeKind::Date || TimeValid(f);
}

// The opening of an escape up to and including its opening quote; false when
// the text does not open an escape of `kind`. `escape` tells whether it
// opened one at all, `longForm` which form.
bool EscapeOpening(Cursor& c, PrsDateTimeKind kind, bool& escape, bool& longForm) {
  escape = true;
  longForm = false;
  if (c.Take('{')) {
    c.SkipBlanks();
  } else if (c.TakeLiteral("--(*")) {
    longForm = true;
    static const char* const kWords[] = {"VENDOR",  "(", "MICROSOFT", ")", ",",
                                         "PRODUCT", "(", "ODBC",      ")"};
    c.SkipBlanks();
    for (const char* w : kWords) {
      if (!c.TakeWord(w)) return false;
      c.SkipBlanks();
    }
  } else {
    escape = false;
    return true;
  }
  const char* letter = kind == PrsDateTimeKind::Date   ? "D"
                       : kind == PrsDateTimeKind::Time ? "T"
                                                       : "TS";
  if (!c.TakeWord(letter)) return false;
  c.SkipBlanks();
  return c.Take('\'');
}

}  // namespace

PrsDateTimeRead PRS_ReadDateTime(const char* text, std::size_t length, PrsDateTimeKind kind,
                                 bool plainAllowed, PrsDateTimeFields* out) {
  if (text == nullptr) return PrsDateTimeRead::Invalid;
  Cursor c{text, text + length};
  c.SkipBlanks();
  if (c.AtEnd()) return PrsDateTimeRead::Invalid;

  bool escape = false;
  bool longForm = false;
  if (!EscapeOpening(c, kind, escape, longForm)) return PrsDateTimeRead::Invalid;
  if (!escape && !plainAllowed) return PrsDateTimeRead::Invalid;

  bool empty = false;
  PrsDateTimeFields f;
  if (escape) {
    c.SkipBlanks();
    empty = c.Peek() == '\'' && !c.AtEnd();
  }
  if (!empty) {
    bool ok = false;
    switch (kind) {
      case PrsDateTimeKind::Date:
        ok = DateValue(c, f);
        break;
      case PrsDateTimeKind::Time:
        ok = TimeValue(c, f, !escape);
        break;
      case PrsDateTimeKind::Timestamp:
        ok = TimestampValue(c, f);
        break;
    }
    if (!ok) return PrsDateTimeRead::Invalid;
    if (kind == PrsDateTimeKind::Time && !escape) ClockSuffix(c, f);
  }

  if (escape) {
    if (!c.Take('\'')) return PrsDateTimeRead::Invalid;
    c.SkipBlanks();
    if (longForm ? !c.TakeLiteral("*)--") : !c.Take('}')) return PrsDateTimeRead::Invalid;
  }
  c.SkipBlanks();
  if (!c.AtEnd()) return PrsDateTimeRead::Invalid;
  if (empty) return PrsDateTimeRead::Empty;
  if (!FieldsValid(kind, f)) return PrsDateTimeRead::Invalid;
  if (out != nullptr) *out = f;
  return PrsDateTimeRead::Value;
}

namespace {

// An escape of `kind` in the NUL-terminated `text`; on success *empty (when
// given) is set and, for a value, *out (when given) receives it.
template <class T>
bool ReadEscape(const char* text, PrsDateTimeKind kind, T* out, bool* empty) {
  if (text == nullptr) return false;
  PrsDateTimeFields f;
  const PrsDateTimeRead r = PRS_ReadDateTime(text, std::strlen(text), kind, false, &f);
  if (r == PrsDateTimeRead::Invalid) return false;
  if (empty != nullptr) *empty = r == PrsDateTimeRead::Empty;
  if (r == PrsDateTimeRead::Value && out != nullptr) PRS_StoreDateTime(f, *out);
  return true;
}

}  // namespace

bool PRS_ParseDateEscape(const char* text, PrsDate* out, bool* empty) {
  return ReadEscape(text, PrsDateTimeKind::Date, out, empty);
}

bool PRS_ParseTimeEscape(const char* text, PrsTime* out, bool* empty) {
  return ReadEscape(text, PrsDateTimeKind::Time, out, empty);
}

bool PRS_ParseTimestampEscape(const char* text, PrsTimestamp* out, bool* empty) {
  return ReadEscape(text, PrsDateTimeKind::Timestamp, out, empty);
}

}  // namespace sql
