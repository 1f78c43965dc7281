// osl_raw.h: raw calls of the OS layer.
//
// For now this holds only what the runtime heap needs: pages straight from
// the system. The rest of the raw layer (files, directories, processes,
// libraries, timers) is added to this file later; keep these calls as they
// are when it grows.
//
// Raw calls never raise: they report failure by their result.
#pragma once

#include "rt_base.h"

namespace rt {

// Anonymous private read-write pages of at least `bytes` bytes, page-aligned
// and zero-filled; null when the system refuses them or `bytes` is 0.
void* OSL_RawPageAlloc(size_t bytes);

// Returns pages from OSL_RawPageAlloc; `bytes` is the size they were asked
// with. A null pointer does nothing.
void OSL_RawPageFree(void* p, size_t bytes);

// Test hook: the next `n` page allocations succeed and every later one fails,
// until the hook is set again; n = 0 makes the very next one fail, n = -1
// (the start state) never fails.
void OSL_RawPageFailAfter(int n);

}  // namespace rt
