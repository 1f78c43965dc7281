// osl_raw_sys.cpp: the OS layer's raw calls on the system, on POSIX: pages and
// available memory, the error mode, the version, time and sleep, the stop
// signal, the environment block, the exit hook and the stack probe. See
// osl_raw.h for the rules of each call.
#include "rt/osl_raw.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// ---- the stop signal -----------------------------------------------------------------

namespace {

// A named semaphore "/PROCESS_<pid>"; auto-reset: a test or wait takes every
// post, so that many sets count as one. Its name is removed when the process
// ends, so that no stale one is left behind.
struct StopSignal {
  sem_t* sem = SEM_FAILED;
  std::string name;
  ~StopSignal() {
    if (sem != SEM_FAILED) {
      sem_close(sem);
      sem_unlink(name.c_str());
    }
  }
};
StopSignal g_stop;

std::string SemName(u32 pid) {
  char buf[OSL_STOP_SIGNAL_NAME_SIZE];
  OSL_StopSignalName(buf, pid);
  return std::string("/") + buf;
}

}  // namespace

void OSL_StopSignalName(char* buffer, u32 pid) {
  std::snprintf(buffer, OSL_STOP_SIGNAL_NAME_SIZE, "PROCESS_%u", pid);
}

ErrorCode OSL_WaitStopSignal(u32 wait) {
  if (g_stop.sem == SEM_FAILED) {
    std::string name = SemName(static_cast<u32>(getpid()));
    sem_t* s = sem_open(name.c_str(), O_CREAT, kPrivateMode, 0);
    if (s == SEM_FAILED) return Fail(errno);
    g_stop.sem = s;
    g_stop.name = name;
  }
  int r;
  if (wait) {
    while ((r = sem_wait(g_stop.sem)) != 0 && errno == EINTR) {
    }
  } else {
    r = sem_trywait(g_stop.sem);
  }
  if (r != 0) return errno == EAGAIN ? 0 : Fail(errno);
  while (sem_trywait(g_stop.sem) == 0) {
  }
  return OSL_STATUS_STOP_SIGNAL;
}

ErrorCode OSL_SetStopSignal(u32 pid) {
  sem_t* s = sem_open(SemName(pid).c_str(), 0);
  if (s == SEM_FAILED) return Fail(errno);
  int r = sem_post(s);
  int err = errno;
  sem_close(s);
  return r == 0 ? 0 : Fail(err);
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
