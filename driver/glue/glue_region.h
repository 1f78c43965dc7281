// glue_region.h: the one way the glue calls the record runtime: a try
// region with a report mode and a block owner of the caller's choice, under
// the runtime's entry guard.
//
// The report mode decides what a raised error's text does: SHOW lets it
// reach the message hook, so it becomes the glue text
// (sql::ISAM_LastRuntimeMessage); SILENT drops it. The owner decides where
// the blocks the work makes live: in the region (gone when it closes), under
// the runtime's default owner (table handles, record buffers and key stores
// a cursor frees itself), or under the glue owner object of the session
// (what must last until the runtime stops).
//
// When no entry region is recorded, the region is the entry region: a fatal
// error inside it resets the runtime and comes back as a failure instead of
// ending the host. Inside a guarded call (a hook the runtime calls, a helper
// of a guarded operation) it is an ordinary region, and a fatal error goes to
// that call's entry region.
#pragma once

#include "glue/glue.h"
#include "rt/exc.h"
#include "rt/mem.h"

namespace glue {

// Where the blocks made by the work of a region live.
enum class GlueOwner {
  Region,   // the region: gone when it closes
  Runtime,  // the runtime's default owner: freed by whoever keeps them
  Session,  // the glue owner object: freed at the runtime's stop
};

struct GlueRegion {
  rt::i32 report = rt::EXC_REPORT_SILENT;  // EXC_REPORT_SHOW or EXC_REPORT_SILENT
  GlueOwner owner = GlueOwner::Region;
  // The glue text is emptied first, so that it tells of this call only.
  bool fresh_text = false;
};

// The usual regions.
inline constexpr GlueRegion GLUE_SILENT{};
inline constexpr GlueRegion GLUE_SHOW{.report = rt::EXC_REPORT_SHOW};
inline constexpr GlueRegion GLUE_KEPT{.owner = GlueOwner::Runtime};

// The glue owner object while the runtime the session started runs, else
// null (glue_session.cpp).
void* GLUE_OwnerObject();

// 1 when a region may be opened now: the runtime runs and no raise is being
// unwound (a hook the runtime calls while it unwinds must not raise again).
// The glue text is emptied when `how` asks for it. (glue_life.cpp)
int GLUE_RegionReady(const GlueRegion& how);
// After an entry region came back: when the runtime was alive before
// (`was_alive`) and the guard has reset it, it is marked ended, and the glue
// text says so unless the error left a text of its own.
void GLUE_AfterEntry(int was_alive);

// Runs work in a region as `how` says: true when it ended normally; false
// when an error ended it, the runtime was reset, or no region could be
// opened (then work is not called).
template <class F>
bool GLUE_Run(const GlueRegion& how, F&& work) {
  using namespace rt;
  if (!GLUE_RegionReady(how)) return false;
  void* owner = how.owner == GlueOwner::Runtime   ? MEM_DefaultOwner
                : how.owner == GlueOwner::Session ? GLUE_OwnerObject()
                                                  : nullptr;
  const auto body = [&] {
    if (owner == nullptr) {
      work();
      return;
    }
    OwnerFrame frame;
    EXC_PushFrame(&frame, owner);
    work();
    EXC_PopFrame(&frame);
  };
  if (EXC_EntryTry != nullptr) return EXC_Region(how.report, body) == 0;
  const int alive = GLUE_RuntimeAlive();
  TryContext ctx;
  const int rc = EXC_Guarded(ctx, [&] {
    EXC_SetReportMode(&ctx, how.report);
    body();
  });
  GLUE_AfterEntry(alive);
  return rc == 0;
}

}  // namespace glue
