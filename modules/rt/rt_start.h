// rt_start.h: starting and stopping the runtime inside the host process.
//
// The runtime is started on demand and may be stopped and started again any
// number of times. Everything it builds at a start hangs under the root, so a
// stop (or a fatal error caught by the entry guard) takes it all down.
#pragma once

#include "rt_base.h"

namespace rt {

// Starts the runtime when it is not running; does nothing when it is.
void EXC_InitRuntime();

// The once-per-process initialisation; a second call does nothing.
void OSL_InitProcess(i32 fromRuntime);

// How many times the runtime has been started in this process.
u32 RT_StartCount();

}  // namespace rt
