// vtfile_fuzz.cpp: libFuzzer target for the rule of the file table's
// folders.
//
// Input: a root list (up to the first 0 byte) and a folder (the rest), both
// of outside origin (a data source's setting and a client's filter). The
// folder must be allowed exactly when its resolved path lies inside one of
// the resolved roots, and an allowed folder must be an absolute, resolved
// path that a second check allows again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/vtable.h"

using namespace rt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* zero = std::memchr(data, 0, size);
  const size_t split =
      zero ? static_cast<size_t>(static_cast<const std::uint8_t*>(zero) - data) : size;
  const std::string roots(text, split);
  const std::string folder = split < size ? std::string(text + split + 1, size - split - 1) : "";
  DB_VTSetFileRoots(roots.c_str());
  std::string resolved;
  if (DB_VTFolderAllowed(folder.c_str(), &resolved)) {
    if (resolved.empty() || resolved[0] != '/') std::abort();
    if (resolved.find("/./") != std::string::npos || resolved.find("/../") != std::string::npos)
      std::abort();
    std::string again;
    if (!DB_VTFolderAllowed(resolved.c_str(), &again) || again != resolved) std::abort();
  }
  DB_VTSetFileRoots("");
  return 0;
}
