// osl_raw_proc.cpp: the OS layer's raw calls on processes and libraries, on
// POSIX: starting programs with posix_spawn (command lines split by the
// runtime's platform rules, no shell) and loading our libraries by absolute
// name with their entry points resolved by ordinal. See osl_raw.h for the
// rules of each call.
#include "rt/osl_raw.h"

#include <dlfcn.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "rt/cp.h"
#include "rt/osl_raw_int.h"
#include "rt/paths.h"

extern char** environ;

namespace rt {

using namespace osl_detail;

namespace {

std::string g_loaderMessage;

}  // namespace

// ---- processes --------------------------------------------------------------------

OslWaitCallback OSL_PumpMessages = nullptr;

namespace {

// The exit code of a program a signal ended: this plus the signal, as shells say.
constexpr u32 kSignalExitBase = 128;
// A buffer for the symbol of an ordinal.
constexpr size_t kSymbolSize = 40;

std::vector<pid_t> g_unreaped;  // programs started without waiting

void ReapFinished() {
  std::erase_if(g_unreaped, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) != 0; });
}

// Splits a command line by the Windows rules: the program name up to a blank
// or inside quotes; then arguments where 2n backslashes before a quote give n
// backslashes and a quote that opens or closes, 2n+1 give n and a literal
// quote, and "" inside quotes is a literal quote.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0, n = line.size();
  std::string first;
  if (i < n && line[i] == '"') {
    for (i++; i < n && line[i] != '"'; i++) first += line[i];
    if (i < n) i++;
  } else {
    for (; i < n && line[i] != ' ' && line[i] != '\t'; i++) first += line[i];
  }
  args.push_back(first);
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t bs = 0;
        while (i < n && line[i] == '\\') bs++, i++;
        if (i < n && line[i] == '"') {
          arg.append(bs / 2, '\\');
          if (bs % 2) {
            arg += '"';
            i++;
          }
        } else {
          arg.append(bs, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          i++;
        }
      } else {
        arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

std::string OemToUtf8(const char* oem) {
  std::string ansi(oem);
  CP_OemToAnsi(ansi.data(), ansi.data());
  return AnsiToUtf8(ansi);
}

std::string ProgramDirSystem() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OSL_RawExecute), &info) && info.dli_fname &&
      info.dli_fname[0] == '/') {
    std::string p = info.dli_fname;
    return p.substr(0, p.rfind('/') + 1);
  }
  std::vector<char> buf(kSystemPathSize);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "/";
  std::string p(buf.data(), static_cast<size_t>(n));
  return p.substr(0, p.rfind('/') + 1);
}

}  // namespace

char* OSL_QuoteArgument(char* text, u32 size) {
  if (text == nullptr || std::strchr(text, ' ') == nullptr) return nullptr;
  std::string bare;
  for (const char* p = text; *p; p++)
    if (*p != '"') bare += *p;
  if (bare.size() + 3 > size) return nullptr;
  text[0] = '"';
  std::memcpy(text + 1, bare.data(), bare.size());
  text[bare.size() + 1] = '"';
  text[bare.size() + 2] = 0;
  return text + bare.size() + 2;
}

ErrorCode OSL_RawExecute(const char* program, u32 pathMode, u32 addSuffix, const char* arguments,
                         const char* environment, OslExitRecord* record, char* commandLine,
                         u32 noWait) {
  ReapFinished();
  // The name, completed for its path mode: OSL_PATH_CURRENT as given (against
  // the current directory); OSL_PATH_PROGRAM and OSL_PATH_DEFAULTPROG against
  // the program folder, OSL_PATH_TEMP against the temporary folder. The full
  // path completion of the path module takes this over.
  std::string name = program ? program : "";
  std::string quotedName;
  for (char c : name)
    if (c != '"') quotedName += c;
  name = quotedName;
  bool relative = !name.empty() && !IsSep(name[0]) && OSL_DriveNumber(name.c_str()) == 0;
  if (relative && (pathMode == OSL_PATH_PROGRAM || pathMode == OSL_PATH_DEFAULTPROG)) {
    char dir[OSL_NAME_MAX];
    OSL_RuntimeName(ProgramDirSystem().c_str(), dir, sizeof dir);
    name = dir + name;
  } else if (relative && pathMode == OSL_PATH_TEMP) {
    char dir[OSL_NAME_MAX];
    if (OSL_RawTempPath(dir) == 0) name = dir + name;
  }
  (void)addSuffix;  // the program suffix is empty on this platform
  std::string line = name.find(' ') != std::string::npos ? "\"" + name + "\"" : name;
  line += ' ';
  if (arguments) line += arguments;
  auto failWith = [&](ErrorCode rc) {
    if (commandLine) {
      size_t n = std::min<size_t>(line.size(), OSL_COMMAND_LINE_SIZE - 1);
      std::memcpy(commandLine, line.data(), n);
      commandLine[n] = 0;
    }
    return rc;
  };

  std::string sys;
  ErrorCode rc = ExistingName(name.c_str(), sys);
  if (rc) return failWith(rc);
  std::vector<std::string> args;
  try {
    args = SplitCommandLine(line);
    for (std::string& a : args) a = OemToUtf8(a.c_str());
  } catch (std::bad_alloc&) {
    return failWith(FailW32(OSL_W32_NOT_ENOUGH_MEMORY));
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv[0] = sys.data();
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  std::vector<char*> envp;
  if (environment) {
    for (const char* e = environment; *e; e += std::strlen(e) + 1) envs.push_back(OemToUtf8(e));
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  int err = posix_spawn(&pid, sys.c_str(), nullptr, nullptr, argv.data(),
                        environment ? envp.data() : environ);
  if (err != 0) return failWith(FailAt(err, sys));
  if (noWait) {
    g_unreaped.push_back(pid);
    return 0;
  }
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, OSL_PumpMessages ? WNOHANG : 0);
    if (r == pid) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return failWith(Fail(errno));
    }
    OSL_PumpMessages();
    OSL_Sleep(OSL_PUMP_INTERVAL_MS);
  }
  if (record)
    record->exitCode = WIFEXITED(status) ? static_cast<u32>(WEXITSTATUS(status))
                                         : kSignalExitBase + static_cast<u32>(WTERMSIG(status));
  return 0;
}

// ---- libraries --------------------------------------------------------------------

void OSL_OrdinalSymbol(u32 ordinal, char* buffer, u32 size) {
  std::snprintf(buffer, size, "%s%u", OSL_ORDINAL_PREFIX, ordinal);
}

// Whether code may be loaded from `path`: its real file is a regular file
// and neither it nor its folder can be written by anyone but its owner or
// root (no write right for the group or others). Otherwise anyone with that
// right could put code into every process that loads the library. On
// refusal *why says which of the two is open to others.
bool OSL_TrustedLibraryFile(const char* path, std::string* real, std::string* why) {
  char resolved[PATH_MAX];
  real->clear();
  if (path == nullptr || ::realpath(path, resolved) == nullptr) {
    if (why) *why = "its file cannot be found";
    return false;
  }
  *real = resolved;
  auto openToOthers = [](const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; };
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (why) *why = "it is not a file";
    return false;
  }
  if (openToOthers(st)) {
    if (why) *why = "the file " + *real + " can be written by others than its owner";
    return false;
  }
  std::string folder = real->substr(0, std::max<std::size_t>(real->rfind('/'), 1));
  if (::stat(folder.c_str(), &st) != 0 || openToOthers(st)) {
    if (why) *why = "the folder " + folder + " can be written by others than its owner";
    return false;
  }
  return true;
}

namespace {

ErrorCode LoadLibraryCore(const char* name, OslModule* out, char* nameBuffer, bool attach) {
  *out = nullptr;
  auto failWith = [&](ErrorCode rc) {
    if (nameBuffer) {
      size_t n = name ? strnlen(name, OSL_NAME_MAX - 1) : 0;
      if (n) std::memcpy(nameBuffer, name, n);
      nameBuffer[n] = 0;
    }
    return rc;
  };
  std::string sys;
  ErrorCode rc = ExistingName(name, sys);  // absolute: never a search path
  if (rc)
    return failWith(
        rc == OSL_ERR_FILE_NOT_FOUND || rc == OSL_ERR_PATH_NOT_FOUND ? OSL_ERR_MOD_NOT_FOUND : rc);
  std::string real, why;
  if (!OSL_TrustedLibraryFile(sys.c_str(), &real, &why)) {
    g_loaderMessage = "not loaded: " + why;
    // A file that is not there is missing, as for the loader itself.
    return failWith(real.empty() ? OSL_ERR_MOD_NOT_FOUND : OSL_ERR_ACCESS_DENIED);
  }
  dlerror();
  void* h = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* msg = dlerror();
    g_loaderMessage = msg ? msg : "";
    return failWith(OSL_ERR_MOD_NOT_FOUND);  // also for a missing dependency (1157)
  }
  g_loaderMessage.clear();
  *out = h;
  if (attach) {
    void* fn = nullptr;
    if (OSL_RawGetOrdinal(out, OSL_ORDINAL_ATTACH, &fn) == 0) {
      char dir[OSL_NAME_MAX];
      OSL_RuntimeName(ProgramDirSystem().c_str(), dir, sizeof dir);
      reinterpret_cast<OslAttachFn>(fn)(dir, name, OSL_EnvironmentBlock());
    }
  }
  return 0;
}

}  // namespace

ErrorCode OSL_RawLoadLibrary(const char* name, OslModule* out, char* nameBuffer) {
  return LoadLibraryCore(name, out, nameBuffer, true);
}

ErrorCode OSL_RawLoadLibraryPlain(const char* name, OslModule* out, char* nameBuffer) {
  return LoadLibraryCore(name, out, nameBuffer, false);
}

ErrorCode OSL_RawGetProc(const OslModule* module, const char* prefixedName, void** out) {
  if (module == nullptr || *module == nullptr || prefixedName == nullptr)
    return FailW32(OSL_W32_INVALID_HANDLE);
  dlerror();
  void* p = dlsym(*module, prefixedName + 1);
  if (p == nullptr) {
    const char* msg = dlerror();
    g_loaderMessage = msg ? msg : "";
    return OSL_ERR_PROC_NOT_FOUND;
  }
  *out = p;
  return 0;
}

ErrorCode OSL_RawGetOrdinal(const OslModule* module, u32 ordinal, void** out) {
  char symbol[kSymbolSize];
  symbol[0] = 0;  // the length byte, not looked at
  OSL_OrdinalSymbol(ordinal, symbol + 1, sizeof symbol - 1);
  return OSL_RawGetProc(module, symbol, out);
}

ErrorCode OSL_RawLoadOrdinals(const char* name, OslModule* out, char* nameBuffer, u32 n,
                              void** table) {
  ErrorCode rc = OSL_RawLoadLibrary(name, out, nameBuffer);
  if (rc) return rc;
  for (u32 i = 1; i <= n; i++) {
    rc = OSL_RawGetOrdinal(out, i, &table[i - 1]);
    if (rc) {
      OSL_RawFreeLibrary(out);
      if (nameBuffer) {
        char symbol[kSymbolSize];
        OSL_OrdinalSymbol(i, symbol, sizeof symbol);
        std::snprintf(nameBuffer, OSL_NAME_MAX, "%s:%s", name, symbol);
      }
      return rc;
    }
  }
  return 0;
}

ErrorCode OSL_RawFreeLibrary(OslModule* module) {
  if (module == nullptr || *module == nullptr) return 0;
  void* h = *module;
  *module = nullptr;
  if (dlclose(h) != 0) return FailW32(OSL_W32_INVALID_HANDLE);
  return 0;
}

const char* OSL_RawLoaderMessage() { return g_loaderMessage.c_str(); }

}  // namespace rt
