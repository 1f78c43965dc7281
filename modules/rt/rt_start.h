// rt_start.h: starting and stopping the runtime inside the host process.
//
// The runtime is started on demand and may be stopped and started again any
// number of times. Everything it builds at a start hangs under the root, so a
// stop (or a fatal error caught by the entry guard) takes it all down.
#pragma once

#include "rt/rt_base.h"

namespace rt {

// Starts the runtime when it is not running; does nothing when it is. The
// steps of the layers above the core come from the installed services
// (rt_services.h); a required one that is missing stops the start with
// ERR_ERR_MISSING_SERVICE before any step has run.
void EXC_InitRuntime();

// The once-per-process initialisation: the program path and directory (a
// directory set before stays), the environment block and the suffixes.
// Unless called from the runtime's start (fromRuntime 0, a program) it checks
// the system's version first and takes the command-line arguments. A second
// call does nothing; a program path that does not fit raises 0x10100CE and
// leaves the process uninitialised.
void OSL_InitProcess(i32 fromRuntime);
// The process initialisation of a program, then its command-line arguments
// (everything after the program name, joined by blanks, OEM), without leading
// and trailing blanks.
const char* OSL_GetArguments();
// For programs that name themselves: sets the program directory and the
// program path (its extension cut off) and takes the environment block.
// Returns the library suffix. The environment block is always the process's
// own on this platform, so there is no block to pass.
const char* OSL_SetDefaultNames(const char* directory, const char* programPath);
// Releases what the process initialisation holds. Nothing here: the
// environment block and the file table's lock are static objects of the OS
// layer, released when the process ends.
void OSL_ReleaseProcess();
// OSL_ReleaseProcess, then ends the process with `code` (programs only; the
// driver never ends its host).
[[noreturn]] void OSL_ExitProcess(u32 code);
// The suffixes that the OS layer adds to a library or program name given
// without one: ".so" and "".
const char* OSL_LibrarySuffix();
const char* OSL_ProgramSuffix();

// How many times the runtime has been started in this process.
u32 RT_StartCount();

}  // namespace rt
