// trace.h: the call profiler: a tree of (caller path, function) nodes in the
// shared segment "TraceTable", entry and exit hooks that measure time with
// their own cost left out, the try-region hooks, and the report sorted by the
// time each function used itself.
//
// Nodes are addressed by 32-bit indices into the segment (node 0 is the root)
// and count time in 64 bits, so another process can attach to the segment
// and read the tree (TRACE_Attach). Nothing starts the profiler by itself:
// until TRACE_Init the hooks find no current node and return at once.
#pragma once

#include <string>

#include "rt/rt_base.h"

namespace rt {

constexpr u32 TRACE_NODES = 200000;     // the node pool, the root included
constexpr u32 TRACE_NONE = 0xFFFFFFFF;  // no node
constexpr u32 TRACE_FLAG_ACTIVE = 1;    // the node's call is running
constexpr u32 TRACE_FLAG_TIMING = 2;    // time is measured
constexpr u32 TRACE_SAVED_MAX = 1024;   // saved nodes of nested try regions
constexpr u32 TRACE_PATH_SIZE = 260;

struct TraceNode {
  u32 parent;
  u32 firstChild;   // TRACE_NONE: none
  u32 nextSibling;  // in the free list: the next free node
  u32 flags;
  u32 calls;
  u32 reserved;
  u64 function;  // the function's id (its code address); 0 in the root
  i64 ticks;     // accumulated; minus the start while an interval runs
};
static_assert(sizeof(TraceNode) == 40);

struct TraceTable {
  u32 magic;
  u32 nodeCount;
  char program[TRACE_PATH_SIZE];
  u64 initAddress;  // where TRACE_Init is loaded in the traced process
  u32 freeHead;     // TRACE_NONE: the pool is used up
  u32 reserved;
  TraceNode nodes[1];
};

// The clock: a counter that only grows, and the cost of one reading, in the
// counter's units (the hooks leave it out). Null restores the default (the
// monotonic clock in nanoseconds, its reading cost measured).
using TraceClock = u64 (*)();
void TRACE_SetClock(TraceClock clock, u64 overhead);

// The segment's name for the next TRACE_Init and TRACE_Attach (null or empty:
// "TraceTable"); lets processes that run side by side keep tables apart.
void TRACE_SetTableName(const char* name);

// Creates the table (nodeCount nodes, the root included) and starts tracing
// at the root; the error when it fails (nothing is traced then).
ErrorCode TRACE_Init(u32 nodeCount = TRACE_NODES);
// Stops tracing and releases the table.
void TRACE_Stop();
// The table of this process (null when none).
const TraceTable* TRACE_Table();
// Attaches the table another process made; null and *error when it fails.
// Release it with TRACE_Detach.
const TraceTable* TRACE_Attach(ErrorCode* error);
void TRACE_Detach(const TraceTable* table);

void TRACE_Enter(u64 function);
void TRACE_Leave();
void TRACE_On();
void TRACE_Off();
// Virtual ticks since the last reading.
i64 TRACE_Ticks();
// Frees every node whose call has ended and restarts the running ones.
void TRACE_Reset();
// The current node (TRACE_NONE when tracing is off or stopped).
u32 TRACE_Current();

// The try-region hooks: near free while no node is current.
namespace trace_detail {
extern u32 g_current;
void SaveNodeSlow();
void DropNodeSlow();
}  // namespace trace_detail
inline void TRACE_SaveNode() {
  if (trace_detail::g_current != TRACE_NONE) trace_detail::SaveNodeSlow();
}
inline void TRACE_DropNode() {
  if (trace_detail::g_current != TRACE_NONE) trace_detail::DropNodeSlow();
}
inline void TRACE_RestoreNode() {}
// Entries on the saved-node stack.
u32 TRACE_SavedDepth();

// A readable name of a compiler's symbol name: C++ names are demangled; other
// names lose a trailing '_', or else a leading one. Cut to size - 1.
void TRACE_Demangle(char* out, u32 size, const char* decorated);
// The name of the function at a code address ("Start" for 0).
std::string TRACE_SymbolName(u64 address);
// Replaces the symbol lookup of the report (null: TRACE_SymbolName).
using TraceNamer = std::string (*)(u64 address);
TraceNamer TRACE_SetNamer(TraceNamer namer);

// The report of a table as text: title, one line per function (nodes of the
// same function merged) sorted by own time, then by calls, and the total.
std::string TRACE_ReportText(const TraceTable* table);
// Writes the report of this process's table to a file (created anew).
ErrorCode TRACE_Report(const char* fileName);
// Writes the symbolic return addresses of the calling thread's stack to the
// program path + ".log".
ErrorCode TRACE_StackLog();

}  // namespace rt
