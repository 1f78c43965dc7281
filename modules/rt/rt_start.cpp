// rt_start.cpp: the runtime start, in its fixed order.
//
// The core's own steps are called directly; the steps of the value types and
// texts come through the step table (rt_start.h). The power manager's second
// thread is started by the caller after a successful start (PM_Start).
#include "rt_start.h"

#include "err_text.h"
#include "exc.h"
#include "fstream.h"
#include "mem.h"
#include "pm.h"
#include "usrsetup.h"

namespace rt {

namespace {
bool g_processReady = false;
u32 g_starts = 0;
RtStepFn g_steps[RT_STEP_COUNT] = {};

void step(RtStartStep s) {
  if (g_steps[s]) g_steps[s]();
}
}  // namespace

void RT_SetStartStep(RtStartStep s, RtStepFn fn) {
  if (s < RT_STEP_COUNT) g_steps[s] = fn;
}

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
  PM_Create();
  EXC_WrapRootHandler();
  ERR_InitBuffer();
  FS_Init();
  step(RT_STEP_BUILTIN_TYPES);
  step(RT_STEP_LANGUAGES);
  step(RT_STEP_TYPE_CLASSES);
  EXC_RuntimeReady = 1;
  g_starts++;
  step(RT_STEP_TEXTS);
  step(RT_STEP_SEPARATORS);
  step(RT_STEP_REFERENCES);
  step(RT_STEP_NUMBER_FORMAT);
  USR_Init();
  u32 zero = 0;
  MEM_Send(MEM_Root, MEM_MSG_RELOAD_TEXTS, MEM_SEND_DESCENDANTS, reinterpret_cast<uptr>(&zero));
}

u32 RT_StartCount() { return g_starts; }

}  // namespace rt
