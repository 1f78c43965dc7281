// glue_region.h: how the glue's writes, restrictions and definitions call
// the record runtime: inside a try region with a report mode of their own.
//
// EXC_REPORT_SHOW lets a raised error's text reach the message hook, so it
// becomes the glue text (sql::ISAM_LastRuntimeMessage); EXC_REPORT_SILENT
// drops it. The outermost region of a call is the runtime's entry region: a
// fatal error inside it stops the runtime and comes back as a failure
// instead of ending the process.
#pragma once

#include "rt/exc.h"

namespace glue {

// Runs work in such a region: true when it ended normally, false when an
// error ended it or no runtime is running.
template <class F>
bool GLUE_InRegion(rt::i32 mode, F&& work) {
  using namespace rt;
  if (EXC_TopFrame == nullptr || !EXC_RuntimeReady) return false;
  if (EXC_EntryTry != nullptr) return EXC_Region(mode, work) == 0;
  TryContext ctx;
  return EXC_Guarded(ctx, [&] {
           EXC_SetReportMode(&ctx, mode);
           work();
         }) == 0;
}

}  // namespace glue
