// osl_mem.cpp: the checked memory calls over the runtime heap.
#include "rt/osl_mem.h"

#include <cstdlib>

#if !defined(RT_HEAP_USE_MALLOC) && __has_include("heap.h")
#include "rt/heap.h"
#define RT_USE_OWN_HEAP 1
#endif

namespace rt {

OslMemHooks OSL_MemTestHooks;

namespace {

// Counts down to a lasting failure: with failAfter 2, two calls pass, and the third and later ones
// fail until the hook is set again.
bool hookFails() {
  if (OSL_MemTestHooks.failAfter < 0) return false;
  if (OSL_MemTestHooks.failAfter == 0) return true;
  OSL_MemTestHooks.failAfter--;
  return false;
}

ErrorCode fail(const CatchList* catches) {
  if (!ERR_IsCaught(catches, OSL_ERR_OUT_OF_MEMORY)) ERR_Raise(OSL_ERR_OUT_OF_MEMORY);
  return OSL_ERR_OUT_OF_MEMORY;
}

}  // namespace

ErrorCode OSL_MemAlloc(const CatchList* catches, void** out, u32 size) {
  void* p = nullptr;
  if (!hookFails()) {
#ifdef RT_USE_OWN_HEAP
    p = MEM_HeapAlloc(size);
#else
    // malloc(0) may return null, which would be taken for out of memory, so an empty piece gets
    // one byte.
    p = std::malloc(size ? size : 1);
#endif
  }
  if (!p) return fail(catches);
  *out = p;
  return 0;
}

ErrorCode OSL_MemRealloc(const CatchList* catches, void** p, u32 size) {
  if (hookFails()) return fail(catches);
#ifdef RT_USE_OWN_HEAP
  if (!MEM_HeapResize(p, size)) return fail(catches);
#else
  // Kept in q because a failed realloc leaves the old block allocated, and *p must still point to
  // it.
  void* q = std::realloc(*p, size ? size : 1);
  if (!q) return fail(catches);
  *p = q;
#endif
  return 0;
}

ErrorCode OSL_MemFree(void* p) {
#ifdef RT_USE_OWN_HEAP
  // A null pointer is accepted in both builds, since std::free ignores it too.
  if (p) MEM_HeapFree(p);
#else
  std::free(p);
#endif
  return 0;
}

}  // namespace rt
