// escape_lit.cpp: reader of the date, time and timestamp escape clauses.
#include "escape_lit.h"

#include <cstring>

namespace sql {

namespace {

enum class Kind { Date, Time, Timestamp };

struct Fields {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t fraction = 0;
};

unsigned char Fold(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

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
    bool TakeWord(const char* word) {
        const std::size_t n = std::strlen(word);
        if (static_cast<std::size_t>(end - p) < n) return false;
        for (std::size_t k = 0; k < n; ++k) {
            if (Fold(static_cast<unsigned char>(p[k])) != static_cast<unsigned char>(word[k])) {
                return false;
            }
        }
        p += n;
        return true;
    }
    bool TakeDigits(int count, unsigned& value) {
        if (end - p < count) return false;
        unsigned v = 0;
        for (int k = 0; k < count; ++k) {
            if (p[k] < '0' || p[k] > '9') return false;
            v = v * 10 + static_cast<unsigned>(p[k] - '0');
        }
        p += count;
        value = v;
        return true;
    }
};

bool DateValue(Cursor& c, Fields& f) {
    return c.TakeDigits(4, f.year) && c.Take('-') && c.TakeDigits(2, f.month) && c.Take('-') &&
           c.TakeDigits(2, f.day);
}

bool TimeValue(Cursor& c, Fields& f) {
    return c.TakeDigits(2, f.hour) && c.Take(':') && c.TakeDigits(2, f.minute) && c.Take(':') &&
           c.TakeDigits(2, f.second);
}

bool TimestampValue(Cursor& c, Fields& f) {
    if (!DateValue(c, f) || !c.Take(' ') || !TimeValue(c, f)) return false;
    if (c.Take('.')) {
        std::uint32_t digits = 0;
        int count = 0;
        while (!c.AtEnd() && c.Peek() >= '0' && c.Peek() <= '9') {
            if (count == 9) return false;
            digits = digits * 10 + static_cast<std::uint32_t>(c.Peek() - '0');
            ++count;
            ++c.p;
        }
        for (int k = count; k < 9; ++k) digits *= 10;
        f.fraction = digits;
    }
    return true;
}

bool DateValid(const Fields& f) {
    if (f.month < 1 || f.month > 12 || f.day < 1) return false;
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    const unsigned last = (f.month == 2 && leap) ? 29 : kDays[f.month - 1];
    return f.day <= last;
}

bool TimeValid(const Fields& f) { return f.hour <= 23 && f.minute <= 59 && f.second <= 59; }

bool Parse(const char* text, Kind kind, Fields& f, bool& empty) {
    empty = false;
    if (text == nullptr) return false;
    Cursor c{text, text + std::strlen(text)};
    c.SkipBlanks();
    bool longForm = false;
    if (c.Take('{')) {
        c.SkipBlanks();
    } else if (c.TakeWord("--(*")) {
        longForm = true;
        static const char* const kWords[] = {"VENDOR",  "(", "MICROSOFT", ")", ",",
                                             "PRODUCT", "(", "ODBC",      ")"};
        c.SkipBlanks();
        for (const char* w : kWords) {
            if (!c.TakeWord(w)) return false;
            c.SkipBlanks();
        }
    } else {
        return false;
    }
    const char* letter = kind == Kind::Date ? "D" : kind == Kind::Time ? "T" : "TS";
    if (!c.TakeWord(letter)) return false;
    c.SkipBlanks();
    if (!c.Take('\'')) return false;
    c.SkipBlanks();
    if (c.Peek() == '\'' && !c.AtEnd()) {
        empty = true;
    } else {
        const bool ok = kind == Kind::Date   ? DateValue(c, f)
                        : kind == Kind::Time ? TimeValue(c, f)
                                             : TimestampValue(c, f);
        if (!ok) return false;
    }
    if (!c.Take('\'')) return false;
    c.SkipBlanks();
    if (longForm ? !c.TakeWord("*)--") : !c.Take('}')) return false;
    c.SkipBlanks();
    if (!c.AtEnd()) return false;
    if (empty) return true;
    if (kind != Kind::Time) {
        const bool dateZero = f.year == 0 && f.month == 0 && f.day == 0;
        const bool allZero =
            dateZero && f.hour == 0 && f.minute == 0 && f.second == 0 && f.fraction == 0;
        if (!(kind == Kind::Date ? dateZero : allZero) && !DateValid(f)) return false;
    }
    if (kind != Kind::Date && !TimeValid(f)) return false;
    return true;
}

}  // namespace

bool PRS_ParseDateEscape(const char* text, PrsDate* out, bool* empty) {
    Fields f;
    bool e = false;
    if (!Parse(text, Kind::Date, f, e)) return false;
    if (empty != nullptr) *empty = e;
    if (!e && out != nullptr) {
        out->year = static_cast<std::int16_t>(f.year);
        out->month = static_cast<std::uint16_t>(f.month);
        out->day = static_cast<std::uint16_t>(f.day);
    }
    return true;
}

bool PRS_ParseTimeEscape(const char* text, PrsTime* out, bool* empty) {
    Fields f;
    bool e = false;
    if (!Parse(text, Kind::Time, f, e)) return false;
    if (empty != nullptr) *empty = e;
    if (!e && out != nullptr) {
        out->hour = static_cast<std::uint16_t>(f.hour);
        out->minute = static_cast<std::uint16_t>(f.minute);
        out->second = static_cast<std::uint16_t>(f.second);
    }
    return true;
}

bool PRS_ParseTimestampEscape(const char* text, PrsTimestamp* out, bool* empty) {
    Fields f;
    bool e = false;
    if (!Parse(text, Kind::Timestamp, f, e)) return false;
    if (empty != nullptr) *empty = e;
    if (!e && out != nullptr) {
        out->year = static_cast<std::int16_t>(f.year);
        out->month = static_cast<std::uint16_t>(f.month);
        out->day = static_cast<std::uint16_t>(f.day);
        out->hour = static_cast<std::uint16_t>(f.hour);
        out->minute = static_cast<std::uint16_t>(f.minute);
        out->second = static_cast<std::uint16_t>(f.second);
        out->fraction = f.fraction;
    }
    return true;
}

}  // namespace sql
