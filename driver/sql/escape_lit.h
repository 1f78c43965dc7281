// escape_lit.h: the ODBC date, time and timestamp escape clauses of SQL text.
//
// Forms (words in any letter case, blanks optional between the parts):
//   {d 'yyyy-mm-dd'}   {t 'hh:mm:ss'}   {ts 'yyyy-mm-dd hh:mm:ss[.f]'}
//   --(*vendor(Microsoft),product(ODBC) d 'yyyy-mm-dd'*)--  (t and ts likewise)
// The fraction has 1 to 9 digits (billionths). Dates are checked against the
// calendar; the date 0000-00-00 (and the timestamp of all zeros) passes.
// An empty quoted value ({d ''}) is valid and sets *empty: it stands for NULL.
//
// These are the rules the ODBC layer applies to the same texts; the SQL
// engine cannot use that layer, so it carries its own reader of the escape
// forms (plain values without an escape are not accepted here).
#pragma once

#include "parse_tree.h"

namespace sql {

// Each reads the whole NUL-terminated `text` and returns true when it is a
// valid escape of its kind; then either *empty is true, or *out holds the value.
bool PRS_ParseDateEscape(const char* text, PrsDate* out, bool* empty);
bool PRS_ParseTimeEscape(const char* text, PrsTime* out, bool* empty);
bool PRS_ParseTimestampEscape(const char* text, PrsTimestamp* out, bool* empty);

}  // namespace sql
