// typ_start.h: the value types' and texts' steps of the runtime start.
//
// The runtime core cannot call up into this module, so the start's steps that
// live here are handed to it once per process: whoever starts the runtime
// (the driver's session start, the tests of this module) calls
// TYP_InstallRuntimeSteps before EXC_InitRuntime.
#pragma once

namespace rt {

void TYP_InstallRuntimeSteps();

}  // namespace rt
