// containers_util.h: small helpers shared by the tests of the packed
// containers (VArray, TagList, DynArray).
#pragma once

#include <string>

#include "rt_fixture.h"

namespace rttest {

// Runs work in a region that keeps the text and returns the code raised, 0 if
// none. Internal errors are shown at once, so their code is taken from the
// recorded messages.
template <class F>
rt::ErrorCode raised(F&& work) {
  shownMessages().clear();
  if (region(rt::EXC_REPORT_KEEP, work) == 0) return 0;
  rt::ErrorCode c = rt::ERR_LastCode();
  if (c) {
    if (rt::MessageBlock* m = rt::ERR_TakeText()) rt::MEM_Free(m);
    return c;
  }
  return shownMessages().empty() ? 0 : shownMessages().back().code;
}

// Bytes as lower-case hex, two digits each, no separators.
inline std::string hex(const void* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < n; i++) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

}  // namespace rttest
