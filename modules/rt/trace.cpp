// trace.cpp: the call profiler: the node pool in the shared segment, the
// hooks over virtual time, reset, the report and the stack log.
//
// One writer: the traced thread updates the nodes without locks; a reporting
// process reads the shared table meanwhile and may see a tree in the middle of
// a change, which at worst gives a figure that is a moment old.
#include "rt/trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "rt/err.h"
#include "rt/ipc.h"
#include "rt/osl_raw.h"

namespace rt {

namespace trace_detail {
// The index of the node for the call now running, and the switch for the hooks: at TRACE_NONE they
// return at once. TRACE_Init builds a pool of nodes in a shared segment and sets this to 0, the
// root. TRACE_Enter moves it to the child for the called function and TRACE_Leave back to the
// parent, each charging virtual time to the node. The report adds the nodes up by function, and
// another process can read the same table through TRACE_Attach.
u32 g_current = TRACE_NONE;
}  // namespace trace_detail

using trace_detail::g_current;

namespace {

constexpr u32 kTraceMagic = 0x45435254;  // "TRCE"
std::string g_segmentName = "TraceTable";
constexpr u32 kOverheadSamples = 64;

TraceTable* g_table = nullptr;
// Copied into a node when it is entered. The active bit marks nodes on the path now open, which
// TRACE_Reset must keep; the timing bit marks nodes whose entry time has been charged.
u32 g_flags = TRACE_FLAG_ACTIVE;  // bit 1: timing on
u64 g_base = 0;                   // the virtual time's base
u64 g_overhead = 0;
TraceClock g_clock = nullptr;
u32 g_saved[TRACE_SAVED_MAX];
u32 g_savedDepth = 0;
u32 g_savedOverflow = 0;  // saves beyond the stack's room
TraceNamer g_namer = nullptr;

u64 MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

u64 Now() { return g_clock ? g_clock() : MonotonicNs(); }

// The cost of one reading of the default clock: the smallest step between
// two readings in a row.
u64 MeasureOverhead() {
  u64 best = ~u64(0);
  for (u32 i = 0; i < kOverheadSamples; i++) {
    u64 a = MonotonicNs();
    u64 b = MonotonicNs();
    // The smallest step is kept because an interruption can only lengthen one.
    best = std::min(best, b - a);
  }
  return best;
}

// The virtual time at the start of a hook, and its end (the base moves on by
// the time the hook took).
struct HookTime {
  i64 t;
  HookTime() {
    const u64 now = Now();
    // With base 1000 and overhead 20, a hook starting at 1500 gets t = 480.
    t = static_cast<i64>(now - (g_base + g_overhead));
  }
  // If that hook ends at 1560, the base becomes 1560 - 480 = 1080. A next hook at 1700 gets t =
  // 1700 - 1100 = 600, so the 60 spent in the hook count for nobody. The object must therefore
  // live until the hook returns.
  ~HookTime() { g_base = Now() - static_cast<u64>(t); }
};

TraceNode& Node(u32 i) { return g_table->nodes[i]; }

bool Timing(const TraceNode& n) { return (n.flags & TRACE_FLAG_TIMING) != 0; }

std::string ProgramPath() {
  char buf[TRACE_PATH_SIZE] = {};
  // readlink writes no ending zero, so the length it returns is used.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "program";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot counts as an extension only in the last part of the path: "/opt/a.b/prog" stays whole,
  // "/opt/prog.bin" becomes "/opt/prog".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return path;
}

// Puts node i and its subtree at the head of the free list.
void FreeSubtree(u32 i) {
  std::vector<u32> work{i};
  while (!work.empty()) {
    u32 n = work.back();
    work.pop_back();
    // The children are noted before the node is wiped, since its links are lost then. The caller
    // must already have taken node i out of its parent's list.
    for (u32 c = Node(n).firstChild; c != TRACE_NONE; c = Node(c).nextSibling) work.push_back(c);
    std::memset(&Node(n), 0, sizeof(TraceNode));
    // After the wipe this is 0, the root's index, so the end mark has to be set by hand.
    Node(n).firstChild = TRACE_NONE;
    Node(n).nextSibling = g_table->freeHead;
    g_table->freeHead = n;
  }
}

}  // namespace

void TRACE_SetTableName(const char* name) { g_segmentName = name && name[0] ? name : "TraceTable"; }

void TRACE_SetClock(TraceClock clock, u64 overhead) {
  g_clock = clock;
  // A given clock brings its own overhead; null goes back to the default clock, whose cost is
  // measured.
  g_overhead = clock ? overhead : MeasureOverhead();
}

ErrorCode TRACE_Init(u32 nodeCount) {
  if (g_table) return OSL_ERR_ALREADY_EXISTS;
  if (nodeCount < 1) return OSL_ERR_BAD_FILE_TYPE;
  void* p = nullptr;
  // Reckoned in 64 bits, so that a large node count cannot wrap the size.
  const u64 size = offsetof(TraceTable, nodes) + u64(nodeCount) * sizeof(TraceNode);
  if (ErrorCode e = IPC_CreateSegment(&p, g_segmentName.c_str(), size)) return e;
  auto* t = static_cast<TraceTable*>(p);
  t->nodeCount = nodeCount;
  std::string program = ProgramPath() + ".exe";
  std::snprintf(t->program, sizeof t->program, "%s", program.c_str());
  t->initAddress = reinterpret_cast<u64>(&TRACE_Init);
  // Chains the pool: with 4 nodes it runs 1, 2, 3, end. Node 0 is the root and stays out of it, so
  // with a count of 1 the first TRACE_Enter finds no node and ends the tracing.
  for (u32 i = 1; i < nodeCount; i++) {
    t->nodes[i].firstChild = TRACE_NONE;
    t->nodes[i].nextSibling = i + 1 < nodeCount ? i + 1 : TRACE_NONE;
  }
  t->freeHead = nodeCount > 1 ? 1 : TRACE_NONE;
  TraceNode& root = t->nodes[0];
  std::memset(&root, 0, sizeof root);
  root.parent = TRACE_NONE;
  root.firstChild = TRACE_NONE;
  root.nextSibling = TRACE_NONE;
  // Set after the pool and the root are filled in; TRACE_Attach turns down a segment without it.
  t->magic = kTraceMagic;
  g_table = t;
  if (!g_clock && g_overhead == 0) g_overhead = MeasureOverhead();
  g_base = Now();
  g_savedDepth = 0;
  g_savedOverflow = 0;
  g_current = 0;
  HookTime time;
  root.flags = g_flags;
  if (Timing(root)) {
    root.calls = 1;
    // Entering subtracts the time and leaving adds it, so an open node holds minus its entry time
    // and a closed one the time spent.
    root.ticks = -time.t;
  }
  return 0;
}

void TRACE_Stop() {
  // Cleared before the table is let go, because the hooks use the table whenever this is not
  // TRACE_NONE.
  g_current = TRACE_NONE;
  g_savedDepth = 0;
  g_savedOverflow = 0;
  if (g_table) IPC_ReleaseSegmentAll(g_table);
  g_table = nullptr;
}

const TraceTable* TRACE_Table() { return g_table; }

const TraceTable* TRACE_Attach(ErrorCode* error) {
  void* p = nullptr;
  ErrorCode e = IPC_OpenSegment(&p, g_segmentName.c_str());
  const auto* t = static_cast<const TraceTable*>(p);
  // The node count comes from the segment itself, so it is held against the segment's real size
  // before anyone walks the nodes by it.
  if (!e &&
      (t->magic != kTraceMagic || t->nodeCount == 0 ||
       offsetof(TraceTable, nodes) + u64(t->nodeCount) * sizeof(TraceNode) > IPC_SegmentSize(p))) {
    IPC_ReleaseSegment(p);
    e = IPC_ERR_BAD_SEGMENT;
  }
  if (error) *error = e;
  return e ? nullptr : t;
}

void TRACE_Detach(const TraceTable* table) {
  // The process's own table is left alone here; TRACE_Stop releases it.
  if (table && table != g_table) IPC_ReleaseSegment(const_cast<TraceTable*>(table));
}

void TRACE_Enter(u64 function) {
  if (g_current == TRACE_NONE) return;
  HookTime time;
  u32 node = TRACE_NONE;
  // Looks among the children of the current node only, so a function gets a node of its own for
  // each caller, and recursion goes one level deeper with each call.
  for (u32 c = Node(g_current).firstChild; c != TRACE_NONE; c = Node(c).nextSibling)
    if (Node(c).function == function) {
      node = c;
      break;
    }
  if (node == TRACE_NONE) {
    node = g_table->freeHead;
    if (node == TRACE_NONE) {
      // The pool is used up: tracing stops, the nodes stay for the report.
      g_current = TRACE_NONE;
      OSL_Beep(100, 70);
      return;
    }
    // The free list moves on first, because nextSibling is used for the list of children below.
    g_table->freeHead = Node(node).nextSibling;
    TraceNode& n = Node(node);
    n.function = function;
    n.calls = 0;
    n.ticks = 0;
    n.firstChild = TRACE_NONE;
    n.parent = g_current;
    n.nextSibling = Node(g_current).firstChild;
    Node(g_current).firstChild = node;
  }
  TraceNode& n = Node(node);
  n.flags = g_flags;
  if (Timing(n)) {
    n.calls++;
    // Entered at 300 and left at 450, the node gains -300 + 450 = 150.
    n.ticks -= time.t;
  }
  g_current = node;
}

void TRACE_Leave() {
  if (g_current == TRACE_NONE) return;
  HookTime time;
  TraceNode& n = Node(g_current);
  // Asks the node's own flag, not g_flags, so that time is added just where the entry subtracted
  // it, even if timing was switched in between.
  if (Timing(n)) n.ticks += time.t;
  n.flags = 0;
  // The root has no parent, so a surplus leave stays there.
  if (n.parent != TRACE_NONE) g_current = n.parent;
}

// Takes effect for nodes entered from now on; those already open stay untimed until they are
// entered again.
void TRACE_On() { g_flags |= TRACE_FLAG_TIMING; }

void TRACE_Off() {
  if (g_current != TRACE_NONE) {
    HookTime time;
    // Closes the times of the open nodes from the current one upwards, up to the first that is not
    // timing. With the flag cleared, their later TRACE_Leave adds nothing more.
    for (u32 i = g_current; i != TRACE_NONE && Timing(Node(i)); i = Node(i).parent) {
      Node(i).ticks += time.t;
      Node(i).flags &= ~TRACE_FLAG_TIMING;
    }
  }
  g_flags &= ~TRACE_FLAG_TIMING;
}

i64 TRACE_Ticks() {
  HookTime time;
  // The first call measures from virtual time 0, later ones from the call before.
  static i64 last = 0;
  i64 d = time.t - last;
  last = time.t;
  return d;
}

void TRACE_Reset() {
  if (!g_table) return;
  HookTime time;
  std::vector<u32> work{0};
  while (!work.empty()) {
    u32 n = work.back();
    work.pop_back();
    // Points at the link that leads to the child, so a child can be cut out without knowing the
    // one before it.
    u32* link = &Node(n).firstChild;
    while (*link != TRACE_NONE) {
      u32 c = *link;
      if (!(Node(c).flags & TRACE_FLAG_ACTIVE)) {
        *link = Node(c).nextSibling;
        // Must follow the unlinking, as the freed node's nextSibling then belongs to the free
        // list.
        FreeSubtree(c);
        continue;
      }
      work.push_back(c);
      link = &Node(c).nextSibling;
    }
    if (n != 0 && Timing(Node(n))) {
      // Open nodes start over as if just entered, which keeps the sum right when they are left.
      Node(n).calls = 1;
      Node(n).ticks = -time.t;
    }
  }
}

u32 TRACE_Current() { return g_current; }

void trace_detail::SaveNodeSlow() {
  // Bounded: regions deeper than the stack holds are only counted, so that
  // their pops leave the saved entries alone.
  if (g_savedDepth < TRACE_SAVED_MAX)
    g_saved[g_savedDepth++] = g_current;
  else
    g_savedOverflow++;
}

void trace_detail::DropNodeSlow() {
  // The uncounted saves are the innermost, so their drops come first.
  if (g_savedOverflow > 0)
    g_savedOverflow--;
  else if (g_savedDepth > 0)
    g_savedDepth--;
}

u32 TRACE_SavedDepth() { return g_savedDepth; }

// ---- names --------------------------------------------------------------------------------

void TRACE_Demangle(char* out, u32 size, const char* decorated) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!decorated) return;
  std::string name;
  int status = -1;
  char* d = decorated[0] == '_' && decorated[1] == 'Z'
                ? abi::__cxa_demangle(decorated, nullptr, nullptr, &status)
                : nullptr;
  if (d && status == 0) {
    name = d;
  } else {
    name = decorated;
    // Takes off one underscore at most, the last before the first: "run_" and "_run" become "run",
    // "_run_" becomes "_run".
    if (!name.empty() && name.back() == '_')
      name.pop_back();
    else if (!name.empty() && name.front() == '_')
      name.erase(0, 1);
  }
  // __cxa_demangle hands out memory from malloc; a null is fine for free.
  std::free(d);
  std::snprintf(out, size, "%s", name.c_str());
}

std::string TRACE_SymbolName(u64 address) {
  if (address == 0) return "Start";
  Dl_info info{};
  // dladdr can find the module and still have no symbol name, in which case the address is
  // printed.
  if (dladdr(reinterpret_cast<void*>(address), &info) && info.dli_sname) {
    char buf[400];
    TRACE_Demangle(buf, sizeof buf, info.dli_sname);
    return buf;
  }
  char hex[24];
  std::snprintf(hex, sizeof hex, "%08llx", static_cast<unsigned long long>(address));
  return hex;
}

TraceNamer TRACE_SetNamer(TraceNamer namer) {
  TraceNamer was = g_namer;
  g_namer = namer;
  return was;
}

// ---- the report ---------------------------------------------------------------------------

std::string TRACE_ReportText(const TraceTable* t) {
  struct Entry {
    u64 function;
    u64 calls;
    i64 own;
  };
  std::vector<Entry> entries;
  std::unordered_map<u64, size_t> byFunction;
  for (u32 i = 0; t && i < t->nodeCount; i++) {
    const TraceNode& n = t->nodes[i];
    // The root and freed nodes have function 0.
    if (n.function == 0) continue;
    i64 own = 0;
    // A node still timing holds minus its entry time, which is no duration, so just its calls
    // count.
    if (!(n.flags & TRACE_FLAG_TIMING)) {
      // Own time is the node's time less its children's: 100 with children of 30 and 50 leaves 20.
      // The guard bounds the walk, since the links may change while another process reads them.
      own = n.ticks;
      u32 guard = 0;
      for (u32 c = n.firstChild; c != TRACE_NONE && c < t->nodeCount && guard < t->nodeCount;
           c = t->nodes[c].nextSibling, guard++)
        own -= t->nodes[c].ticks;
    }
    // Nodes of one function under different callers become one entry.
    auto [it, fresh] = byFunction.try_emplace(n.function, entries.size());
    if (fresh)
      entries.push_back({n.function, n.calls, own});
    else {
      entries[it->second].calls += n.calls;
      entries[it->second].own += own;
    }
  }
  // By absolute own time, then (own time 0) by calls; the first of equals
  // first. Entries without either are left out.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const bool ta = a.own != 0, tb = b.own != 0;
    if (ta != tb) return ta;
    if (ta) return std::llabs(a.own) > std::llabs(b.own);
    return a.calls > b.calls;
  });
  std::string out = "Trace Log Sorted by time comsumption \r\n";
  i64 total = 0;
  char line[160];
  for (const Entry& e : entries) {
    // The sorting puts such entries last, so the first one ends the list.
    if (e.own == 0 && e.calls == 0) break;
    std::string name = g_namer ? g_namer(e.function) : TRACE_SymbolName(e.function);
    if (name.size() > 40) name.resize(40);
    std::snprintf(line, sizeof line, "          %-40s%10lld%10llu     %08llx \r\n", name.c_str(),
                  static_cast<long long>(e.own), static_cast<unsigned long long>(e.calls),
                  static_cast<unsigned long long>(e.function));
    out += line;
    if (e.own > 0) total += e.own;
  }
  std::snprintf(line, sizeof line, "%-40s%10lld\r\n",
                "Time Used in trace :", static_cast<long long>(total));
  out += line;
  return out;
}

namespace {

ErrorCode WriteFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return OSL_MapErrno(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may change errno.
      int err = errno;
      close(fd);
      return OSL_MapErrno(err);
    }
    done += static_cast<size_t>(n);
  }
  // A write error may show up only at the close.
  return close(fd) == 0 ? 0 : OSL_MapErrno(errno);
}

}  // namespace

ErrorCode TRACE_Report(const char* fileName) {
  if (!fileName || !fileName[0]) return OSL_ERR_BAD_FILE_TYPE;
  return WriteFile(fileName, TRACE_ReportText(g_table));
}

ErrorCode TRACE_StackLog() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string text;
  char line[480];
  // Frame 0 is this function itself.
  for (int i = 1; i < n; i++) {
    const u64 address = reinterpret_cast<u64>(frames[i]);
    Dl_info info{};
    if (!dladdr(frames[i], &info) || !info.dli_sname) continue;
    char name[400];
    TRACE_Demangle(name, sizeof name, info.dli_sname);
    // The distance from the symbol's start; its low 16 bits are printed, so 0x12345 shows as 2345.
    const u64 offset = address - reinterpret_cast<u64>(info.dli_saddr);
    std::snprintf(line, sizeof line, "0x%08llx   %s+%04llx \r\n",
                  static_cast<unsigned long long>(address), name,
                  static_cast<unsigned long long>(offset & 0xFFFF));
    text += line;
  }
  return WriteFile(ProgramPath() + ".log", text);
}

}  // namespace rt
