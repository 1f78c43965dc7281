// glue_life.cpp: the runtime's life as the glue's pieces see it: the
// generation every cursor and session remembers, and whether the runtime the
// glue started still runs.
//
// A runtime that was reset (a fatal error caught by the entry guard, or a
// stop under the glue's feet) has destroyed every block: table handles,
// record buffers, the database. Whatever remembers an older generation must
// not touch them. The reset is seen twice over: the glue owner object's
// destroy handler marks the end (glue_session.cpp), and the runtime's own
// reset count is compared with the one noted at the start. A reset that
// the glue's own entry region caught is marked here at once (GLUE_AfterEntry).
#include <cstdio>

#include "glue/glue_region.h"
#include "glue/glue_session.h"
#include "rt/exc.h"
#include "sql/isam_hook.h"

namespace glue {

u32 GLUE_RuntimeGeneration = 0;

namespace {
bool g_alive = false;
u32 g_resets = 0;  // EXC_ResetCount when the start was done
}  // namespace

void GLUE_MarkRuntimeStarted() {
  g_alive = true;
  g_resets = rt::EXC_ResetCount;
  GLUE_RuntimeGeneration++;
}

void GLUE_MarkRuntimeEnded() {
  if (!g_alive) return;
  g_alive = false;
  GLUE_RuntimeGeneration++;
}

int GLUE_RuntimeAlive() {
  return g_alive && rt::EXC_RuntimeReady && rt::EXC_ResetCount == g_resets ? 1 : 0;
}

int GLUE_RegionReady(const GlueRegion& how) {
  if (!rt::EXC_RuntimeReady || rt::EXC_UnwindDepth != 0) return 0;
  if (how.fresh_text) sql::ISAM_LastRuntimeMessage[0] = 0;
  return 1;
}

void GLUE_AfterEntry(int was_alive) {
  if (!was_alive || GLUE_RuntimeAlive()) return;
  GLUE_MarkRuntimeEnded();
  if (sql::ISAM_LastRuntimeMessage[0] == 0) {
    std::snprintf(sql::ISAM_LastRuntimeMessage, sql::ISAM_MESSAGE_SIZE, "%s",
                  GLUE_TEXT_RUNTIME_ENDED);
    sql::ISAM_LastRuntimeCode = 0;
  }
}

}  // namespace glue
