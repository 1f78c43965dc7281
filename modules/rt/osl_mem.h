// osl_mem.h: the checked memory calls of the OS layer.
//
// Block memory of the runtime comes from the runtime heap through these calls.
// They raise out of memory (0x1010008) unless the caller's catch list holds it.
// Builds with AddressSanitizer route them to malloc so that every block is seen.
#pragma once

#include "rt/err.h"

namespace rt {

// Stores a new piece through `out`; on a caught failure returns 0x1010008 and
// leaves `out` unchanged.
ErrorCode OSL_MemAlloc(const CatchList* catches, void** out, u32 size);
// Resizes the piece at *p, which may move; on a caught failure the old piece
// stays valid and unchanged.
ErrorCode OSL_MemRealloc(const CatchList* catches, void** p, u32 size);
ErrorCode OSL_MemFree(void* p);

// Test hook: fail after `failAfter` more successful allocations or resizes
// (-1: never).
struct OslMemHooks {
  i32 failAfter = -1;
};
extern OslMemHooks OSL_MemTestHooks;

}  // namespace rt
