// cp.cpp: OEM/ANSI conversion (identity until the code-page tables exist).
#include "cp.h"

#include <cstring>

namespace rt {

void CP_OemToAnsi(const char* source, char* target) {
  if (source != target) std::memmove(target, source, std::strlen(source) + 1);
}

void CP_AnsiToOem(const char* source, char* target) {
  if (source != target) std::memmove(target, source, std::strlen(source) + 1);
}

}  // namespace rt
