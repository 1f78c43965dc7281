// osl_raw.cpp: raw page calls of the OS layer on POSIX (mmap/munmap).
//
// Kept deliberately small: only what the runtime heap needs so far. The full
// raw OS layer is added here later.
#include "osl_raw.h"

#include <sys/mman.h>

namespace rt {

namespace {
// Allocations still allowed before the hook makes them fail; -1 = never fail.
int g_pageFailAfter = -1;

bool PageFaultDue() {
  if (g_pageFailAfter < 0) return false;
  if (g_pageFailAfter == 0) return true;
  --g_pageFailAfter;
  return false;
}

}  // namespace

void* OSL_RawPageAlloc(size_t bytes) {
  if (bytes == 0 || PageFaultDue()) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void OSL_RawPageFree(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, bytes);
}

void OSL_RawPageFailAfter(int n) { g_pageFailAfter = n < 0 ? -1 : n; }

}  // namespace rt
