// typ_start.h: the value types' and texts' steps of the runtime start.
//
// The runtime core cannot call up into this module, so the start's steps that
// live here are handed to it once per process: whoever starts the runtime
// (the driver's session start, the tests of this module) calls
// TYP_InstallRuntimeSteps before EXC_InitRuntime.
//
// Installed, the start also builds the language list and starts the message
// texts, so it needs the text files: "<base name>.stx" (and ".etx") in the
// program directory or a language folder below it (the driver sets the base
// name "veldr" and its folder before the start). Without a ".stx" the start
// fails with "file not found".
#pragma once

namespace rt {

void TYP_InstallRuntimeSteps();

}  // namespace rt
