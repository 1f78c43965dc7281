// zerorun_bytewise.h: the zero-run packer in its first, byte-by-byte form,
// kept as the reference that the word-wise packer's bytes are held to (the
// unit tests and the fuzz target).
#pragma once

#include <algorithm>
#include <vector>

#include "db/zerorun.h"

namespace rt {

// The packer as it was first written, byte by byte: the word-wise packer
// must make the very same bytes, since the server compares packed images.
inline std::vector<u8> ZeroRunPackBytewise(const std::vector<u8>& src) {
  if (src.empty()) return {0, 0};
  const u32 len = static_cast<u32>(src.size());
  std::vector<u8> out;
  u32 p = 0;
  while (p < len) {
    const u32 maxData = std::min(len - p, DB_ZERORUN_MAX_RUN);
    u32 q = p;
    while (q - p < maxData) {
      if (src[q] == 0 && ((q + 1 < len && src[q + 1] == 0) || q - p == 249 || len - q < 2)) break;
      ++q;
    }
    const u32 maxZeros = std::min(len - q, DB_ZERORUN_MAX_RUN);
    u32 z = 0;
    while (z < maxZeros && src[q + z] == 0) ++z;
    out.push_back(static_cast<u8>(q - p));
    out.insert(out.end(), src.begin() + p, src.begin() + q);
    out.push_back(static_cast<u8>(z));
    p = q + z;
  }
  return out;
}

}  // namespace rt
