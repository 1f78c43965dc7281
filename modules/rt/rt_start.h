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

// The start's steps that belong to modules above the runtime core (the value
// types and texts). The core cannot call them directly, so those modules
// install them once per process (TYP_InstallRuntimeSteps in modules/types);
// the start calls each installed step in its place. A step not installed is
// skipped, so the core also starts on its own (its own tests do).
enum RtStartStep : u32 {
  RT_STEP_BUILTIN_TYPES,  // the built-in type classes
  RT_STEP_LANGUAGES,      // the language list
  RT_STEP_TYPE_CLASSES,   // formats, evaluation options, dates, decimals, keyed-file arguments
  // the runtime is ready from here on
  RT_STEP_TEXTS,       // the text module and its language slot
  RT_STEP_SEPARATORS,  // the separator characters
  RT_STEP_REFERENCES,  // the value references
  RT_STEP_NUMBER_FORMAT,
  RT_STEP_COUNT
};
using RtStepFn = void (*)();
void RT_SetStartStep(RtStartStep step, RtStepFn fn);

}  // namespace rt
