// rt_start.cpp: the process initialisation and the runtime start, in its
// fixed order.
//
// The process initialisation runs once per process and is never undone: the
// program path and directory, the environment block, the suffixes and, for
// programs, the command-line arguments survive every stop of the runtime.
// The core's own steps are called directly; the steps of the value types and
// texts come from the installed services (rt_services.h). The power manager's second
// thread is started by the caller after a successful start (PM_Start).
#include "rt/rt_start.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/fstream.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/pm.h"
#include "rt/rt_services.h"
#include "rt/usrsetup.h"

namespace rt {

namespace {
bool g_processReady = false;
u32 g_starts = 0;

// The suffixes. The default names are "N.so" and "N"; the "N" stays only
// when the base name ends in the runtime's suffix marker, which is 0 in this
// build, so the short forms always apply.
const char* g_librarySuffix = ".so";
const char* g_programSuffix = "";

std::string g_arguments;  // the command-line arguments text of a program
bool g_argumentsTaken = false;

// Appends a system (UTF-8) text converted to OEM. OSL_RuntimeName converts
// names, turning "/" into "\", so the text goes through it piece by piece
// between its slashes.
void AppendOem(std::string& out, const std::string& text) {
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = text.find('/', from);
    std::string piece =
        text.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    std::string oem(piece.size() + 1, '\0');
    OSL_RuntimeName(piece.c_str(), oem.data(), static_cast<u32>(oem.size()));
    out += oem.c_str();
    if (slash == std::string::npos) break;
    out += '/';
    from = slash + 1;
  }
}

// The arguments after the program name, from /proc/self/cmdline, joined by
// blanks, without leading and trailing blanks.
void TakeArguments() {
  g_argumentsTaken = true;
  g_arguments.clear();
  std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (!f) return;
  std::string all;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) all.append(chunk, n);
  std::fclose(f);
  std::size_t at = all.find('\0');  // past the program name
  while (at != std::string::npos && at + 1 < all.size()) {
    std::size_t next = all.find('\0', at + 1);
    if (!g_arguments.empty()) g_arguments += ' ';
    AppendOem(g_arguments,
              all.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  std::size_t first = g_arguments.find_first_not_of(' ');
  std::size_t last = g_arguments.find_last_not_of(' ');
  g_arguments =
      first == std::string::npos ? std::string() : g_arguments.substr(first, last - first + 1);
}
}  // namespace

void OSL_InitProcess(i32 fromRuntime) {
  if (g_processReady) return;
  if (!fromRuntime && !OSL_CheckWinVersion()) {
    OSL_ReleaseProcess();
    std::exit(1);
  }
  OSL_InitProgramNames();  // raises when the program path does not fit
  OSL_EnvironmentBlock();  // taken once, read by OSL_GetEnv
  g_processReady = true;
  // A program's arguments; on this platform no file handles need asking for.
  if (!fromRuntime) TakeArguments();
}

const char* OSL_GetArguments() {
  OSL_InitProcess(0);
  // Also when the runtime's start made the process initialisation first.
  if (!g_argumentsTaken) TakeArguments();
  return g_arguments.c_str();
}

const char* OSL_SetDefaultNames(const char* directory, const char* programPath) {
  ErrorCode rc = OSL_SetProgramDirectory(directory);
  const char* refused = directory;
  if (!rc) {
    rc = OSL_SetProgramPath(programPath);
    refused = programPath;
  }
  if (rc) {
    ErrArg args[] = {ArgText(OSL_ARG_NAME, refused ? refused : "")};
    OSL_MustRaise(&ERR_CatchNone, rc, args);
  }
  OSL_EnvironmentBlock();
  return g_librarySuffix;
}

void OSL_ReleaseProcess() {}

void OSL_ExitProcess(u32 code) {
  OSL_ReleaseProcess();
  std::exit(static_cast<int>(code));
}

const char* OSL_LibrarySuffix() { return g_librarySuffix; }
const char* OSL_ProgramSuffix() { return g_programSuffix; }

void EXC_InitRuntime() {
  if (EXC_RuntimeReady) return;
  OSL_InitProcess(1);
  MEM_InitRoots();
  PM_Create();
  EXC_WrapRootHandler();
  ERR_InitBuffer();
  FS_Init();
  RT_CheckServices();
  const RtServices s = RT_Services();  // the table that was checked, whatever a step installs
  s.builtinTypes();
  s.languages();
  s.typeClasses();
  EXC_RuntimeReady = 1;
  g_starts++;
  s.texts();
  s.separators();
  s.references();
  s.numberFormat();
  USR_Init();
  u32 zero = 0;
  MEM_Send(MEM_Root, MEM_MSG_RELOAD_TEXTS, MEM_SEND_DESCENDANTS, reinterpret_cast<uptr>(&zero));
}

u32 RT_StartCount() { return g_starts; }

}  // namespace rt
