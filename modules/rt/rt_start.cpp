// rt_start.cpp: the runtime start, in its fixed order.
//
// What exists so far: the roots, the entry guard's wrapping of the root, the
// error buffer and the file streams' module. The later modules add their
// steps at the places marked below, in this order: power manager (after the
// roots), the built-in type classes, the language list, the further type classes (before
// the runtime is ready); then the text module, separators, the reference
// module, the number format and the per-user setup context.
#include "rt_start.h"

#include "err_text.h"
#include "exc.h"
#include "fstream.h"
#include "mem.h"

namespace rt {

namespace {
bool g_processReady = false;
u32 g_starts = 0;
}  // namespace

void OSL_InitProcess(i32 fromRuntime) {
  (void)fromRuntime;
  if (g_processReady) return;
  // Program path, program directory, library suffixes and the environment
  // block are taken here once the OS layer exists.
  g_processReady = true;
}

void EXC_InitRuntime() {
  if (EXC_RuntimeReady) return;
  OSL_InitProcess(1);
  MEM_InitRoots();
  // power manager object (global block)
  EXC_WrapRootHandler();
  ERR_InitBuffer();
  FS_Init();
  // built-in type classes, language list, further type classes
  EXC_RuntimeReady = 1;
  g_starts++;
  // text module, separators, references, number format, per-user setup
  u32 zero = 0;
  MEM_Send(MEM_Root, MEM_MSG_RELOAD_TEXTS, MEM_SEND_DESCENDANTS, reinterpret_cast<uptr>(&zero));
}

u32 RT_StartCount() { return g_starts; }

}  // namespace rt
