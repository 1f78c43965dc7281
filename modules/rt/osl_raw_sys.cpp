// osl_raw_sys.cpp: the OS layer's raw calls on the system, on POSIX: pages and
// available memory, the error mode, the version, time and sleep, the stop
// signal, the environment block, the exit hook and the stack probe. See
// osl_raw.h for the rules of each call.
#include "rt/osl_raw.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "rt/byteorder.h"
#include "rt/cp.h"
#include "rt/err.h"
#include "rt/osl_raw_int.h"

extern char** environ;

namespace rt {

using namespace osl_detail;

namespace {

u32 g_errorMode = 0;
OslExitHook g_exitHook = nullptr;
std::string g_environment;  // the block, built once
std::once_flag g_environmentOnce;

// The error modes: no box for a failed open, and also none for a critical error.
constexpr u32 kErrorModeNoOpenFileBox = 0x8000;
constexpr u32 kErrorModeNoBoxes = 0x8001;

// The version the runtime was written for: 5.00, on the NT platform (2).
constexpr u32 kWinVersion = 500;
constexpr u32 kPlatformNT = 2;

int g_pageFailAfter = -1;  // page allocations still allowed; -1 = never fail

bool PageFaultDue() {
  if (g_pageFailAfter < 0) return false;
  if (g_pageFailAfter == 0) return true;
  --g_pageFailAfter;
  return false;
}

}  // namespace

// ---- memory ---------------------------------------------------------------------

void* OSL_RawPageAlloc(size_t bytes) {
  if (bytes == 0 || PageFaultDue()) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void OSL_RawPageFree(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, bytes);
}

void OSL_RawPageFailAfter(int n) { g_pageFailAfter = n < 0 ? -1 : n; }

ErrorCode OSL_RawAvailMemory(u32* bytes) {
  u64 avail = 0;
  bool found = false;
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[128];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
        avail = static_cast<u64>(kb) * kBytesPerKb;
        found = true;
        break;
      }
    std::fclose(f);
  }
  if (!found) {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return Fail(errno);
    avail = static_cast<u64>(si.freeram) * si.mem_unit;
  }
  *bytes = Clamp32(avail);
  return 0;
}

// ---- system ---------------------------------------------------------------------

u32 OSL_SetErrorMode(u32 flag) {
  u32 previous = g_errorMode;
  g_errorMode = flag ? kErrorModeNoOpenFileBox : kErrorModeNoBoxes;
  return previous;
}

ErrorCode OSL_ApplyErrorMode(u32 flag) {
  OSL_SetErrorMode(flag);
  return 0;
}

u32 OSL_ErrorMode() { return g_errorMode; }

u32 OSL_WinVersion() { return kWinVersion; }
u32 OSL_CheckWinVersion() { return 1; }
u32 OSL_Platform() { return kPlatformNT; }
u32 OSL_IsNT() { return 1; }
const char* OSL_PlatformName() { return "Windows_NT"; }

u32 OSL_RawMessageBox(const char* text) {
  std::string copy = text ? text : "";
  return ERR_ShowMessageHook(copy.data(), ERR_STYLE_ERROR, 0, 0);
}

void OSL_RawNow(u32* date, u32* time) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  localtime_r(&ts.tv_sec, &t);
  if (date) *date = DateValueOf(t.tm_year + kTmYearBase, t.tm_mon + 1, t.tm_mday);
  if (time)
    *time = TimeValueOf(t.tm_hour, t.tm_min, std::min(t.tm_sec, 59),  // no leap second
                        static_cast<u32>(ts.tv_nsec / kNsPerMs));
}

void OSL_Sleep(u32 milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / kMsPerSecond;
  ts.tv_nsec = static_cast<long>(milliseconds % kMsPerSecond) * kNsPerMs;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void OSL_Beep(u32, u32) {}

u32 OSL_TickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u32>(static_cast<u64>(ts.tv_sec) * kMsPerSecond +
                          static_cast<u64>(ts.tv_nsec) / kNsPerMs);
}

// ---- the private folder ---------------------------------------------------------------

namespace {

// A folder is private when it is a real folder (no link) of this user that
// nobody else may enter or write.
bool PrivateFolderOk(const std::string& dir) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

ErrorCode OSL_PrivateFolder(std::string* out) {
  static std::mutex mu;
  static std::string cached;
  std::lock_guard<std::mutex> lk(mu);
  if (!cached.empty() && PrivateFolderOk(cached)) {
    *out = cached;
    return 0;
  }
  std::string dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/' && PrivateFolderOk(runtime)) {
    dir = std::string(runtime) + "/veldr";
  } else {
    dir = TempFolder() + "/veldr-" + std::to_string(geteuid());
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errno);
  // One left by someone else, or opened to others, is never used.
  if (!PrivateFolderOk(dir)) return OSL_ERR_ACCESS_DENIED;
  cached = dir;
  *out = dir;
  return 0;
}

// ---- the stop signal -----------------------------------------------------------------

namespace {

// A FIFO "PROCESS_<pid>" in the private folder, held open for reading and
// writing by its process (so it never reports an end) and never blocking.
// Setting it writes one byte; testing drains every byte, so many sets count
// as one (auto-reset). Its descriptor can be polled beside others (the
// keyboard waits on it). The FIFO is removed when the process ends; one left
// by a killed process is replaced by the next process of that id.
struct StopSignal {
  std::mutex mu;
  int fd = -1;
  std::string path;
  ~StopSignal() {
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
  }
};
StopSignal g_stop;

ErrorCode StopSignalPath(u32 pid, std::string* path) {
  std::string dir;
  if (ErrorCode e = OSL_PrivateFolder(&dir)) return e;
  char buf[OSL_STOP_SIGNAL_NAME_SIZE];
  OSL_StopSignalName(buf, pid);
  *path = dir + "/" + buf;
  return 0;
}

// Makes the own stop signal on first use.
ErrorCode OwnStopSignal(int* fd) {
  std::lock_guard<std::mutex> lk(g_stop.mu);
  if (g_stop.fd < 0) {
    std::string path;
    if (ErrorCode e = StopSignalPath(static_cast<u32>(getpid()), &path)) return e;
    unlink(path.c_str());
    if (mkfifo(path.c_str(), kPrivateMode) != 0) return Fail(errno);
    int f = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
      int err = errno;
      unlink(path.c_str());
      return Fail(err);
    }
    g_stop.fd = f;
    g_stop.path = path;
  }
  *fd = g_stop.fd;
  return 0;
}

// Takes every byte written so far; true when there was one.
bool DrainStopSignal(int fd) {
  bool set = false;
  char buf[64];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      set = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return set;
  }
}

}  // namespace

void OSL_StopSignalName(char* buffer, u32 pid) {
  std::snprintf(buffer, OSL_STOP_SIGNAL_NAME_SIZE, "PROCESS_%u", pid);
}

int OSL_StopSignalFd() {
  int fd = -1;
  return OwnStopSignal(&fd) == 0 ? fd : -1;
}

ErrorCode OSL_WaitStopSignal(u32 wait) {
  int fd = -1;
  if (ErrorCode e = OwnStopSignal(&fd)) return e;
  for (;;) {
    if (DrainStopSignal(fd)) return OSL_STATUS_STOP_SIGNAL;
    if (!wait) return 0;
    // Waiting for the stop is what the caller asked for: it ends only when
    // another process sets the signal.
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(errno);
  }
}

ErrorCode OSL_SetStopSignal(u32 pid) {
  std::string path;
  if (ErrorCode e = StopSignalPath(pid, &path)) return e;
  // Opening for writing without blocking fails (ENXIO) when no process holds
  // the FIFO open: the process is gone.
  int f = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (f < 0) return errno == ENXIO ? OSL_ERR_FILE_NOT_FOUND : Fail(errno);
  struct stat st;
  if (fstat(f, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
    close(f);
    return OSL_ERR_ACCESS_DENIED;
  }
  const char one = 1;
  ssize_t n;
  while ((n = write(f, &one, 1)) < 0 && errno == EINTR) {
  }
  int err = errno;
  close(f);
  // A full FIFO is a signal already set many times over.
  return n == 1 || err == EAGAIN ? 0 : Fail(err);
}

// ---- environment and hooks -------------------------------------------------------------

const char* OSL_EnvironmentBlock() {
  std::call_once(g_environmentOnce, [] {
    for (char** e = environ; e && *e; e++) {
      std::string ansi = Utf8ToAnsi(*e);
      CP_AnsiToOem(ansi.data(), ansi.data());
      g_environment.append(ansi.c_str());
      g_environment += '\0';
    }
    g_environment += '\0';
  });
  return g_environment.data();
}

void OSL_SetExitHook(OslExitHook hook) { g_exitHook = hook; }
OslExitHook OSL_GetExitHook() { return g_exitHook; }

// ---- stack space -------------------------------------------------------------------------

namespace {

constexpr uptr kStackMargin = 64 * 1024;  // kept free for the raise and its handlers
constexpr uptr kStackLowUnknown = 1;      // the stack's bounds cannot be told
// What MEM_StackAvailable reports: the runtime sets no limit of its own.
constexpr u32 kStackUnlimited = 0x7FFFFFFF;

uptr StackLow() {
  thread_local uptr low = 0;
  if (low == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      size_t guard = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        pthread_attr_getguardsize(&attr, &guard);
        low = reinterpret_cast<uptr>(addr) + guard;
      }
      pthread_attr_destroy(&attr);
    }
    if (low == 0) low = kStackLowUnknown;  // never refuse
  }
  return low;
}

}  // namespace

void MEM_StackProbe(u32 n) {
  uptr need = RT_Round4(static_cast<uptr>(n));
  uptr sp = reinterpret_cast<uptr>(__builtin_frame_address(0));
  uptr low = StackLow();
  if (low != kStackLowUnknown && (sp < low + kStackMargin || sp - low - kStackMargin < need))
    ERR_Raise(MEM_ERR_STACK);
}

void* MEM_StackCheck(void* p) {
  if (p == nullptr) ERR_Raise(MEM_ERR_STACK);
  return p;
}

void MEM_StackZero(void* p, u32 n) { std::memset(MEM_StackCheck(p), 0, n); }

u32 MEM_StackAvailable() { return kStackUnlimited; }

}  // namespace rt
