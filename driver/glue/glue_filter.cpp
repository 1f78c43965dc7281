// glue_filter.cpp: comparisons of a scan pushed down as the database's own
// field filters (SETFILTER texts).
//
// The driver checks the whole WHERE clause again on every row the database
// returns, so a filter may be wider than its comparison (wildcards, closing
// dates) but must never exclude a row the comparison keeps. Hence what is
// not pushed:
// - <> and the range operators when a text value holds "*", "@" or "?": the
//   filter would read them as wildcards, and <>'A?B' drops AxB;
// - the range operators on Text, Code, Option and binary columns: the
//   database orders texts by its collation (letters before digits, a before
//   A before b), the driver by bytes, so "<'b'" would drop "Z" and "1";
// - LIKE on anything but Text and Code columns;
// - a date column compared with anything but a date, a zero date or
//   midnight (the empty filter text stands for the undefined value);
// - a text holding a quote, which would end the quoted value early.
#include <cstdio>
#include <cstring>
#include <string>

#include "db/flt.h"
#include "db/flt_store.h"
#include "glue/glue.h"
#include "types/dt.h"
#include "glue/glue_region.h"
#include "glue/glue_write.h"
#include "glue/isam_ident.h"

namespace glue {

using namespace rt;

namespace {

// The room of one restriction's text, terminator included.
constexpr std::size_t kRestrictionRoom = 256;
// The room of a field's combined filter text, terminator included.
constexpr std::size_t kFieldFilterRoom = 1000;

std::string g_decimal_separator = ".";

bool IsTextColumn(u32 internal) {
  return internal == sql::ISAM_TYPE_CODE || internal == sql::ISAM_TYPE_STRING;
}

// Columns whose database order is the driver's: numbers and times.
bool IsOrderedColumn(u32 internal) {
  return internal == sql::ISAM_TYPE_BOOL || internal == sql::ISAM_TYPE_S32 ||
         internal == sql::ISAM_TYPE_BCD || internal == sql::ISAM_TYPE_TIME;
}

bool IsRangeOperator(u16 op) {
  return op == sql::ISAM_OP_LE || op == sql::ISAM_OP_LT || op == sql::ISAM_OP_GE ||
         op == sql::ISAM_OP_GT;
}

// The caller's text value, at most `length` bytes when that is not negative.
std::string CopyText(const void* value, i32 length) {
  const char* text = static_cast<const char*>(value);
  const std::size_t n =
      length >= 0 ? strnlen(text, static_cast<std::size_t>(length)) : std::strlen(text);
  return std::string(text, n);
}

bool HasWildcard(const std::string& text) { return text.find_first_of("*@?") != std::string::npos; }

bool Store(char* out, std::size_t max_length, const std::string& text) {
  if (max_length == 0 || text.size() >= max_length) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

std::string DoubleText(double value) {
  char buffer[64] = {};
  if (!ISAM_DoubleToText(value, buffer, sizeof buffer)) return {};
  buffer[sizeof buffer - 1] = 0;
  std::string text = buffer;
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (g_decimal_separator != ".") {
    std::string localized;
    for (char c : text) localized += c == '.' ? g_decimal_separator : std::string(1, c);
    text = localized;
  }
  return text;
}

// The filter text of a date-column comparison; empty when there is none.
std::string DateFilter(u16 op, const std::string& v, const std::string& cv) {
  switch (op) {
    case sql::ISAM_OP_EQ:
      return v + ".. &.." + cv;
    case sql::ISAM_OP_NE:
      return "<>" + v + "&<>" + cv;
    case sql::ISAM_OP_LE:
      return ".." + cv;
    case sql::ISAM_OP_LT:
      return "<" + v;
    case sql::ISAM_OP_GE:
      return v + "..";
    case sql::ISAM_OP_GT:
      return ">" + cv;
    default:
      return {};
  }
}

std::string GeneralFilter(u16 op, const std::string& v) {
  switch (op) {
    case sql::ISAM_OP_EQ:
    case sql::ISAM_OP_LIKE:
      return v;
    case sql::ISAM_OP_NE:
      return "<>" + v;
    case sql::ISAM_OP_LE:
      return ".." + v;
    case sql::ISAM_OP_LT:
      return "<" + v;
    case sql::ISAM_OP_GE:
      return v + "..";
    case sql::ISAM_OP_GT:
      return ">" + v;
    default:
      return {};
  }
}

// A date's text, empty for the zero date: day, month and four-digit year in
// the language's date order, joined by "-", after the language's closing
// word for a closing date ("2001-01-31" and "C2001-01-31" in year-month-day
// order). The record runtime's filter compiler reads dates as users type
// them, in that order, so a fixed year-first text would be refused in every
// other order and the restriction silently lost.
bool DateValue(const void* value, int closing, std::string* text) {
  DATE_STRUCT d;
  std::memcpy(&d, value, sizeof d);
  if (d.year == 0 && d.month == 0 && d.day == 0) return false;
  const char* order = DT_CurrentRegional()->order;
  std::string out = closing ? DT_NameEntry(DT_ID_CLOSING, 2) : "";
  char part[16];
  for (int i = 0; i < 3 && order[i] != 0; ++i) {
    if (i > 0) out += '-';
    if (order[i] == 'Y')
      std::snprintf(part, sizeof part, "%04d", d.year);
    else
      std::snprintf(part, sizeof part, "%02d", order[i] == 'M' ? d.month : d.day);
    out += part;
  }
  *text = out;
  return true;
}

// Whether the comparison may be pushed down as a filter at all (see the
// top of the file).
bool Pushable(u32 internal, u16 op, i16 value_type, const void* value, i32 length) {
  if (op == sql::ISAM_OP_LIKE && !IsTextColumn(internal)) return false;
  if (IsRangeOperator(op) && !IsOrderedColumn(internal)) return false;
  if ((op == sql::ISAM_OP_NE || IsRangeOperator(op)) && value_type == sql::ISAM_C_CHAR &&
      HasWildcard(CopyText(value, length)))
    return false;
  if (value_type == sql::ISAM_C_TIME) {
    TIME_STRUCT t;
    std::memcpy(&t, value, sizeof t);
    if (t.hour == 0 && t.minute == 0 && t.second == 0) return false;
  }
  return true;
}

sql::IsamMsg Failed(sql::IsamSession* session) {
  ISAM_ComposeError(session);
  return sql::ISAM_ERR_GENERAL;
}

}  // namespace

void GLUE_SetDecimalSeparator(const char* separator) {
  g_decimal_separator = separator != nullptr && separator[0] != 0 ? std::string(separator) : ".";
  if (g_decimal_separator.size() > 3) g_decimal_separator.resize(3);
}

int ISAM_ValueToFilterText(char* out, const void* value, i32 length, i16 value_type,
                           std::size_t max_length, u32 internal, int closing, int like) {
  if (out == nullptr || value == nullptr) return 0;
  std::string text;
  switch (value_type) {
    case sql::ISAM_C_SLONG: {
      i32 n = 0;
      std::memcpy(&n, value, sizeof n);
      text = std::to_string(n);
      break;
    }
    case sql::ISAM_C_CHAR: {
      const std::string raw = CopyText(value, length);
      if (internal == sql::ISAM_TYPE_BOOL && raw.empty()) {
        text = "0";
        break;
      }
      if (raw.find('\'') != std::string::npos) return 0;
      text = "'" + raw + "'";
      for (char& c : text) {
        if (like) {
          if (c == '%')
            c = '*';
          else if (c == '*' || c == '@' || c == '_')
            c = '?';
        } else if (c == '*' || c == '@') {
          c = '?';
        }
      }
      break;
    }
    case sql::ISAM_C_DOUBLE: {
      double d = 0;
      std::memcpy(&d, value, sizeof d);
      text = DoubleText(d);
      if (text.empty()) return 0;
      break;
    }
    case sql::ISAM_C_DATE:
      if (!DateValue(value, closing, &text)) text.clear();
      break;
    case sql::ISAM_C_TIME: {
      TIME_STRUCT t;
      std::memcpy(&t, value, sizeof t);
      if (t.hour != 0 || t.minute != 0 || t.second != 0) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", t.hour, t.minute, t.second);
        text = buffer;
      }
      break;
    }
    default:
      return 0;
  }
  return Store(out, max_length, text) ? 1 : 0;
}

int ISAM_AddFieldFilter(GlueCursor* cursor, u32 field, const char* text, int pattern, int report) {
  if (cursor == nullptr || cursor->rec == nullptr || text == nullptr) return 0;
  // The text is the caller's: the conversion to OEM works on a copy.
  std::string added = text;
  ISAM_AnsiToOemInPlace(added.data());
  bool set = false;
  const bool ok = GLUE_Run(report ? GLUE_SHOW : GLUE_SILENT, [&] {
    char current[kFieldFilterRoom] = {};
    const i16 n = DB_FltGetText(cursor->rec, field, current, sizeof current);
    // A text that filled the room may have been cut: nothing is added to it.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof current - 1) return;
    std::string combined(current, static_cast<std::size_t>(n));
    if (!combined.empty()) combined += "&";
    combined += added;
    if (combined.size() >= kFieldFilterRoom) return;
    if (pattern)
      DB_FltSetValues(cursor->rec, field, combined.c_str(), 1);
    else
      DB_FltSet(cursor->rec, field, combined.c_str());
    set = true;
  });
  if (!ok || !set) return 0;
  cursor->filters_set = 1;
  return 1;
}

int ISAM_ResetFilters(GlueCursor* cursor) {
  if (cursor == nullptr) return 1;
  if (cursor->rec != nullptr && GLUE_CursorAlive(cursor))
    GLUE_Run(GLUE_SILENT, [&] { DB_FltResetAll(cursor->rec); });
  cursor->filters_set = 0;
  return 1;
}

int ISAM_RestrictionText(u32 internal, u16 op, i16 value_type, const void* value, i32 length,
                         std::string* filter) {
  filter->clear();
  char text[kRestrictionRoom] = {};
  if (internal == sql::ISAM_TYPE_DATE) {
    if (op < sql::ISAM_OP_EQ || op > sql::ISAM_OP_GT) return 0;
    char closing[kRestrictionRoom] = {};
    if (value == nullptr || length == -1 || value_type != sql::ISAM_C_DATE ||
        !ISAM_ValueToFilterText(text, value, length, value_type, sizeof text, internal, 0, 0) ||
        !ISAM_ValueToFilterText(closing, value, length, value_type, sizeof closing, internal, 1,
                                0) ||
        text[0] == 0)
      return 1;
    *filter = DateFilter(op, text, closing);
  } else {
    if (op < sql::ISAM_OP_EQ || op > sql::ISAM_OP_LIKE) return 0;
    if (value == nullptr || length == -1 || !Pushable(internal, op, value_type, value, length) ||
        !ISAM_ValueToFilterText(text, value, length, value_type, sizeof text, internal, 0,
                                op == sql::ISAM_OP_LIKE ? 1 : 0))
      return 1;
    *filter = GeneralFilter(op, text);
  }
  if (filter->size() >= kRestrictionRoom) filter->clear();
  return 1;
}

sql::IsamMsg ISAM_RestrictOne(sql::IsamTable* table, u16 column, u16 op, i16 value_type,
                              const void* value, i32 length) {
  GlueCursor* cursor = GLUE_CursorOf(table);
  if (cursor == nullptr || !GLUE_CursorAlive(cursor) || column >= table->column_count) {
    ISAM_SetGlueStatus(ISAM_ST_NONE);
    return Failed(table != nullptr ? table->session : nullptr);
  }
  if (value == nullptr || length == -1) return sql::ISAM_OK;  // NULL: nothing to push
  const sql::IsamColumn& col = table->columns[column];
  const u32 internal = col.internal_type;
  char text[kRestrictionRoom] = {};

  if (internal == sql::ISAM_TYPE_FILTER) {
    // A FlowFilter takes the client's text as it stands, whatever the
    // operator: that is how a client sets the range FlowFields are
    // calculated over.
    std::string raw;
    if (value_type == sql::ISAM_C_CHAR)
      raw = CopyText(value, length);
    else if (ISAM_ValueToFilterText(text, value, length, value_type, sizeof text, internal, 0, 0))
      raw = text;
    else
      return sql::ISAM_OK;
    ISAM_SetGlueStatus(ISAM_ST_NONE);
    if (ISAM_AddFieldFilter(cursor, col.field_number, raw.c_str(), 0, 1)) return sql::ISAM_OK;
    return Failed(table->session);
  }

  std::string filter;
  if (!ISAM_RestrictionText(internal, op, value_type, value, length, &filter))
    return sql::ISAM_ERR_NOT_SUPPORTED;
  // A text that does not fit one restriction's room, or that the filter
  // compiler refuses, is simply not pushed.
  if (!filter.empty())
    ISAM_AddFieldFilter(cursor, col.field_number, filter.c_str(), op == sql::ISAM_OP_LIKE ? 1 : 0,
                        0);
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpRestrict(sql::IsamTable* table, u16 count, const u16* columns,
                             const u16* operators, const i16* value_types,
                             const void* const* values, const i32* lengths) {
  GlueCursor* cursor = GLUE_CursorOf(table);
  if (cursor == nullptr || !GLUE_CursorAlive(cursor)) {
    ISAM_SetGlueStatus(ISAM_ST_NONE);
    return Failed(table != nullptr ? table->session : nullptr);
  }
  ISAM_ResetFilters(cursor);
  for (u16 i = 0; i < count; i++) {
    const sql::IsamMsg r =
        ISAM_RestrictOne(table, columns[i], operators[i], value_types[i], values[i], lengths[i]);
    if (r != sql::ISAM_OK) return r;
  }
  return sql::ISAM_OK;
}

}  // namespace glue
