// db_calllog.h: the client call log: while its switch is on, every request
// the server access sends is one entry of lines (the request's details, then
// the counters its reply brings back), kept in memory for the life of the
// runtime and shown as the virtual table 2000000024. docs/diagnostics.md says
// what turns the switch on.
#pragma once

#include <cstdarg>

#include "db/rec.h"
#include "rt/rt_base.h"

namespace rt {

constexpr i32 DB_TABLE_CALLLOG = 2000000024;

// The switch: 0 at load. The server access tests it before every call of
// DB_CallLogAdd and turns it off around its own internal requests.
extern u32 DB_CallLogOn;

// Row of 2000000024 (memory form): fields 1 entry, 2 event, 3 line, 4 kind,
// 5 number, 6 Text 83; primary key {1, 2, 3}.
struct CallLogRow {
  i32 entry;
  i32 event;
  i32 line;
  i32 kind;
  i32 number;
  char text[84];
};
static_assert(sizeof(CallLogRow) == 104);
constexpr u32 DB_CALLLOG_KEY = 12;
constexpr u32 DB_CALLLOG_TEXT = 83;
constexpr u32 DB_CALLLOG_CACHE = 300000;

// Detail kinds and their arguments:
//   0 none: ends the call;  1 the table's ObjRec (number 5: its id, text: its name)
//   2 TD, key, record; 3 TD, key; 7, 15 TD, record: a record or key reference
//   4 TD, filter state (RecFilterState*): the filters, no line when none is shown
//   5, 18, 20, 21 a text;  6 a character (int);  8 Decimal*, count: the values
//   9 u32 (number);  10-14 u32 (number, no line for 0);  16, 19 u32 (number 0 or 1)
//   17 TD, a value pointer;  any other kind: no arguments, an empty line
constexpr u32 DB_LOG_END = 0;
constexpr u32 DB_LOG_TABLE = 1;
constexpr u32 DB_LOG_TEXT = 5;
constexpr u32 DB_LOG_COUNTER = 9;
// Event -1 continues the last entry.
constexpr i32 DB_LOG_CONTINUE = -1;

// Appends one entry (or continues the last one) with the details that
// follow the event as kind/argument groups, ended by kind 0. A call without
// details writes one line of kind 0.
void DB_CallLogAdd(i32 event, ...);
void DB_CallLogAddV(i32 event, va_list args);

// The log's lines in order (for the tests and the tools): the number kept.
u32 DB_CallLogLines();

void DB_VTRegisterCallLog();

// Turns the switch off for the life of the object and restores it after.
struct DbCallLogPause {
  u32 saved;
  DbCallLogPause() : saved(DB_CallLogOn) { DB_CallLogOn = 0; }
  ~DbCallLogPause() { DB_CallLogOn = saved; }
  DbCallLogPause(const DbCallLogPause&) = delete;
  DbCallLogPause& operator=(const DbCallLogPause&) = delete;
};

}  // namespace rt
