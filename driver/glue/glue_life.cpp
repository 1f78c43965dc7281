// glue_life.cpp: the runtime's life as the glue's pieces see it: the
// generation every cursor and session remembers, and whether the runtime the
// glue started still runs.
//
// A runtime that was reset (a fatal error caught by the entry guard, or a
// stop under the glue's feet) has destroyed every block: table handles,
// record buffers, the database. Whatever remembers an older generation must
// not touch them. The reset is seen twice over: the glue owner object's
// destroy handler marks the end (glue_session.cpp), and the runtime's own
// reset count is compared with the one noted at the start.
#include "glue/glue_session.h"
#include "rt/exc.h"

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

}  // namespace glue
