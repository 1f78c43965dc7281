// exe_timeout.h: the query time-out: a clock that runs while a statement
// executes, and the question whether to abort once the time-out has passed.
//
// The clock is a monotonic 64-bit millisecond count, so it neither wraps nor
// depends on the wall clock; tests replace it with EXE_SetQueryClockSource.
// The question goes through the UI seam (platform/ui.h), Yes and No with the
// question icon. Headless, the seam answers at once with the default button,
// Yes: the statement is aborted and nothing ever blocks waiting for a user.
#pragma once

#include <cstdint>

#include "sql/sql_msg.h"

namespace sql {

// The two statement fields of the time-out.
struct QueryClock {
  std::uint32_t timeout = 0;  // seconds; 0 = no time-out
  bool running = false;       // between EXE_StartQueryClock and EXE_StopQueryClock
  std::uint64_t start = 0;    // clock reading (ms) when the clock was (re)started
};

// Starts the clock when the time-out is not 0 (at the start of an execution).
void EXE_StartQueryClock(QueryClock& clock);
// Stops it (after the execution, whatever its outcome).
void EXE_StopQueryClock(QueryClock& clock);

// Run before every evaluation and every key-order step: once the time-out has
// passed, asks "Query time has elapsed, Abort ?". Yes gives SQL_MSG_TIMEOUT
// (the statement ends); any other answer restarts the clock, so the question
// comes again after another full time-out. 0 while the time has not passed,
// or when the clock does not run.
MsgNumber EXE_CheckQueryTimeout(QueryClock& clock);

// Milliseconds of a monotonic clock. Installs `source` (null: the steady
// clock) and returns the previous one.
using QueryClockSource = std::uint64_t (*)();
QueryClockSource EXE_SetQueryClockSource(QueryClockSource source);

}  // namespace sql
