// textc.cpp: compiles the indexes of the shipped text files beside them.
//
//   veldr_textc FOLDER BASENAME
//
// Starts the runtime with FOLDER as its program directory and BASENAME as its
// base name. The start's first text lookup compiles BASENAME.stx into
// BASENAME.smt; one error-text lookup builds BASENAME.emt from BASENAME.etx.
// Each gets its source's time, so an installation of the folder never has to
// write them. A message of the start (a malformed line, a missing file), a
// failed integrity test or an index left stale makes the program fail.
#include <cstdio>
#include <string>

#include "rt/err.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/osl.h"
#include "rt/paths.h"
#include "rt/rt_start.h"
#include "types/txt.h"
#include "types/typ_start.h"

using namespace rt;

namespace {

int g_messages = 0;

u32 printMessage(char* text, u32 style, u32 answer, ErrorCode code) {
  (void)style;
  std::string t(text);
  for (char& c : t) {
    if (c == '\r') c = '\n';
  }
  std::fprintf(stderr, "veldr_textc: 0x%X: %s\n", code, t.c_str());
  g_messages++;
  return answer;
}

// True when the index exists and carries its source's time.
bool current(const char* extension, const char* indexExtension) {
  char source[OSL_NAME_MAX], index[OSL_NAME_MAX];
  if (OSL_BaseFilePath(source, extension, nullptr) ||
      OSL_BaseFilePath(index, indexExtension, nullptr)) {
    return false;
  }
  OslDateTime a{}, b{};
  if (OSL_GetFileTime(&ERR_CatchAll, 0, source, &a) ||
      OSL_GetFileTime(&ERR_CatchAll, 0, index, &b)) {
    std::fprintf(stderr, "veldr_textc: %s or %s is missing\n", source, index);
    return false;
  }
  if (a.date != b.date || a.time != b.time) {
    std::fprintf(stderr, "veldr_textc: %s does not carry the time of %s\n", index, source);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: veldr_textc FOLDER BASENAME\n");
    return 2;
  }
  if (OSL_SetProgramDirectory(argv[1]) || OSL_SetRuntimeBaseName(argv[2])) {
    std::fprintf(stderr, "veldr_textc: folder or base name too long\n");
    return 2;
  }
  ERR_ShowMessageHook = printMessage;
  TYP_InstallServices();
  TryContext start;
  EXC_GuardedNoRegion(start, [] { EXC_InitRuntime(); });
  if (!EXC_RuntimeReady) {
    std::fprintf(stderr, "veldr_textc: the runtime did not start\n");
    return 1;
  }
  TryContext work;
  int rc = EXC_Guarded(work, [] {
    TXT_VerifyCurrentTextFile();
    MessageBlock* m = static_cast<MessageBlock*>(MEM_Alloc(ERR_MESSAGE_SIZE));
    ERR_LookupFileText(m->text, ERR_TEXT_MAX + 1, TXT_ERR_NOT_FOUND, 1, {});
    MEM_Free(m);
  });
  bool ok = rc == 0 && g_messages == 0 && current(".stx", ".smt") && current(".etx", ".emt");
  EXC_ShutdownRuntime();
  return ok ? 0 : 1;
}
