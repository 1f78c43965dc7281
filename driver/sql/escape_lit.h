// escape_lit.h: the text forms of dates, times and timestamps, with the ODBC
// escape clauses, read once for the SQL engine and the ODBC layer.
//
// Forms (words in any letter case, blanks optional between the parts):
//   {d 'yyyy-mm-dd'}   {t 'hh:mm:ss'}   {ts 'yyyy-mm-dd hh:mm:ss[.f]'}
//   --(*vendor(Microsoft),product(ODBC) d 'yyyy-mm-dd'*)--  (t and ts likewise)
// and, where the caller allows them, the plain values without an escape:
//   yyyy-mm-dd   hh:mm[:ss][ AM|PM]   yyyy-mm-dd hh:mm:ss[.f]
// The fraction has 0 to 9 digits after its point (billionths). Dates are
// checked against the calendar; the date 0000-00-00 (and the timestamp of all
// zeros) passes. An empty quoted value ({d ''}) is valid: it stands for NULL.
//
// The SQL parser reads the escape clauses of statements with the
// PRS_Parse*Escape functions; the ODBC layer's text-to-date conversions
// (DRV_ParseDate and its kin) use PRS_ReadDateTime with plain values allowed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/parse_tree.h"

namespace sql {

enum class PrsDateTimeKind { Date, Time, Timestamp };

// The fields a read may fill; those its kind does not have stay 0.
struct PrsDateTimeFields {
  unsigned year = 0, month = 0, day = 0;
  unsigned hour = 0, minute = 0, second = 0;
  std::uint32_t fraction = 0;  // billionths
};

enum class PrsDateTimeRead {
  Invalid,  // not a valid text of the kind; the fields are unspecified
  Value,    // the fields hold the value, checked
  Empty,    // an escape with an empty quoted value; the fields are untouched
};

// Reads all of text[0, length) as a date, time or timestamp: leading blanks,
// the value alone (only with `plainAllowed`) or an escape of `kind`, trailing
// blanks. Blanks never stand inside a word, inside "--(*", "*)--" or "TS",
// nor between the value and its closing quote. Only a plain time may leave
// out its seconds and carry the 12-hour suffix: blanks, then "A" or "P" in
// either case, optionally followed by one of " ", "M", "m"; 12 AM is
// midnight, 12 PM noon, other PM hours get 12 added (13 PM fails the check).
// A null text is Invalid; a null `out` reads and checks without storing.
PrsDateTimeRead PRS_ReadDateTime(const char* text, std::size_t length, PrsDateTimeKind kind,
                                 bool plainAllowed, PrsDateTimeFields* out);

// Stores the fields into a date, time or timestamp structure (this engine's
// or the ODBC one): whichever of year/month/day, hour/minute/second and
// fraction `T` has.
template <class T>
void PRS_StoreDateTime(const PrsDateTimeFields& f, T& out) {
  if constexpr (requires { out.year; }) {
    out.year = static_cast<decltype(out.year)>(f.year);
    out.month = static_cast<decltype(out.month)>(f.month);
    out.day = static_cast<decltype(out.day)>(f.day);
  }
  if constexpr (requires { out.hour; }) {
    out.hour = static_cast<decltype(out.hour)>(f.hour);
    out.minute = static_cast<decltype(out.minute)>(f.minute);
    out.second = static_cast<decltype(out.second)>(f.second);
  }
  if constexpr (requires { out.fraction; }) {
    out.fraction = static_cast<decltype(out.fraction)>(f.fraction);
  }
}

// Each reads the whole NUL-terminated `text` and returns true when it is a
// valid escape of its kind (plain values are not accepted); then *empty (when
// given) tells whether it is the empty escape, and otherwise *out holds the
// value. On false neither *out nor *empty is written.
bool PRS_ParseDateEscape(const char* text, PrsDate* out, bool* empty);
bool PRS_ParseTimeEscape(const char* text, PrsTime* out, bool* empty);
bool PRS_ParseTimestampEscape(const char* text, PrsTimestamp* out, bool* empty);

}  // namespace sql
