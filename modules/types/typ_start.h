// typ_start.h: the services of the value types and texts in the runtime core.
//
// The runtime core cannot call up into this module, so what it needs from
// here (the start's steps, formatting error arguments, the error-text file,
// the key form, tag-list conversions, the power manager's texts) is handed
// to it once per process as one table (rt/rt_services.h): whoever starts the
// runtime (the driver's session start, the tools, the tests of this module)
// calls TYP_InstallServices before EXC_InitRuntime.
//
// Installed, the start also builds the language list and starts the message
// texts, so it needs the text files: "<base name>.stx" (and ".etx") in the
// program directory or a language folder below it (the driver sets the base
// name "veldr" and its folder before the start). Without a ".stx" the start
// fails with "file not found".
#pragma once

namespace rt {

// Installs this layer's table of runtime services (every entry filled) and
// points this module's own text lookups (the format engine's and the
// character tables') at the message texts while they run.
void TYP_InstallServices();

}  // namespace rt
