// osl_raw.cpp: raw calls of the OS layer on POSIX.
//
// Every call does one system operation and returns an ErrorCode; nothing here
// raises (except the stack probe, whose purpose it is) and nothing shows a
// message. Names cross the boundary through SysName (OEM -> ANSI -> UTF-8,
// "\" -> "/", completed against the runtime's current directory) and come back
// through OSL_RuntimeName. See osl_raw.h for the rules of each call and
// docs/os-layer.md for the mapping as a whole.
//
// Process-wide state: the file table (one mutex guarding the bounce buffer of
// unbuffered I/O and its owner), the runtime's current directory, the error
// mode, the environment block (taken once), the stop signal, the exit hook and
// the wait callback. Only the file table is guarded; the rest is used from the
// runtime's thread, as everything else in the runtime.
#include "rt/osl_raw.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "rt/cp.h"
#include "rt/err.h"

extern char** environ;

namespace rt {

namespace {

// ---- ANSI (1252) <-> UTF-8 ----------------------------------------------------

// Code points of ANSI bytes 0x80-0x9F; the five bytes without a character keep
// their C1 control code point so that every byte has a distinct form.
constexpr u16 kAnsiHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                               0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                               0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                               0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendUtf8(std::string& out, u32 cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char ch : ansi) {
    u8 c = static_cast<u8>(ch);
    AppendUtf8(out, c >= 0x80 && c < 0xA0 ? kAnsiHigh[c - 0x80] : c);
  }
  return out;
}

u8 AnsiFromCodePoint(u32 cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<u8>(cp);
  for (u32 i = 0; i < 32; i++)
    if (kAnsiHigh[i] == cp) return static_cast<u8>(0x80 + i);
  return '?';
}

// Undecodable bytes and characters without an ANSI form become "?".
std::string Utf8ToAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    u8 c = static_cast<u8>(s[i]);
    u32 cp = 0;
    size_t len = 0;
    if (c < 0x80) {
      cp = c, len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; k++) {
      u8 t = static_cast<u8>(s[i + k]);
      if ((t & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (!ok) {
      out += '?';
      i++;
      continue;
    }
    out += static_cast<char>(AnsiFromCodePoint(cp));
    i += len;
  }
  return out;
}

// Case folding of ANSI bytes for name comparisons and wildcard matches.
u8 FoldAnsi(u8 c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x8A || c == 0x8C || c == 0x8E) return c + 16;
  if (c == 0x9F) return 0xFF;
  return c;
}

bool SameNameAnsi(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (FoldAnsi(static_cast<u8>(a[i])) != FoldAnsi(static_cast<u8>(b[i]))) return false;
  return true;
}

// Windows wildcard match of an ANSI name against an ANSI mask, ignoring case.
bool MatchMask(const char* m, const char* n) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*n) {
    if (*m == '*') {
      star = ++m;
      resume = n;
    } else if (*m == '?' ||
               (*m && FoldAnsi(static_cast<u8>(*m)) == FoldAnsi(static_cast<u8>(*n)))) {
      m++, n++;
    } else if (star) {
      m = star;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*m == '*') m++;
  return *m == 0;
}

bool MatchPattern(const std::string& mask, const std::string& name) {
  if (mask == "*.*" || mask == "*") return true;
  if (MatchMask(mask.c_str(), name.c_str())) return true;
  // "x.*" also takes "x"; "x." takes "x" only when it has no dot.
  if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0 &&
      name.find('.') == std::string::npos)
    return MatchMask(mask.substr(0, mask.size() - 2).c_str(), name.c_str());
  if (!mask.empty() && mask.back() == '.' && name.find('.') == std::string::npos)
    return MatchMask(mask.substr(0, mask.size() - 1).c_str(), name.c_str());
  return false;
}

// ---- process-wide state -------------------------------------------------------

std::mutex g_fileTable;    // guards the two below and the copies through the buffer
void* g_bounce = nullptr;  // OSL_BOUNCE_SIZE bytes, page-aligned
OslHandle g_bounceOwner = OSL_NO_HANDLE;
std::string g_currentDir;  // system form, no trailing "/"; empty: the process's
u32 g_errorMode = 0;
OslExitHook g_exitHook = nullptr;
std::string g_environment;  // the block, built once
std::once_flag g_environmentOnce;
std::string g_loaderMessage;

int g_pageFailAfter = -1;  // page allocations still allowed; -1 = never fail

bool PageFaultDue() {
  if (g_pageFailAfter < 0) return false;
  if (g_pageFailAfter == 0) return true;
  --g_pageFailAfter;
  return false;
}

ErrorCode Fail(int err, OslOp op = OslOp::Generic) { return OSL_MapErrno(err, op); }
ErrorCode FailAt(int err, const std::string& path, OslOp op = OslOp::Generic) {
  return OSL_MapWin32Error(OSL_Win32FromErrnoAt(err, path.c_str(), op));
}
ErrorCode FailW32(u32 n) { return OSL_MapWin32Error(n); }

std::string ProcessCurrentDir() {
  if (!g_currentDir.empty()) return g_currentDir;
  std::vector<char> buf(4096);
  if (getcwd(buf.data(), buf.size()) == nullptr) return "/";
  return buf.data();
}

// ---- names --------------------------------------------------------------------

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Runtime name -> system name; 0 or the error.
ErrorCode SysName(const char* name, std::string& out) {
  if (name == nullptr || name[0] == 0) return FailW32(OSL_W32_PATH_NOT_FOUND);
  size_t len = strnlen(name, OSL_NAME_MAX);
  if (len >= OSL_NAME_MAX) return FailW32(OSL_W32_FILENAME_TOO_LONG);
  if (OSL_DriveNumber(name) == OSL_DRIVE_UNC) return FailW32(OSL_W32_BAD_PATHNAME);
  if (OSL_DriveNumber(name) != 0) return FailW32(OSL_W32_INVALID_DRIVE);
  char ansi[OSL_NAME_MAX];
  std::memcpy(ansi, name, len + 1);
  CP_OemToAnsi(ansi, ansi);
  for (size_t i = 0; i < len; i++)
    if (ansi[i] == '\\') ansi[i] = '/';
  std::string utf8 = AnsiToUtf8(std::string_view(ansi, len));
  if (utf8[0] == '/') {
    out = std::move(utf8);
  } else {
    out = ProcessCurrentDir();
    if (out.empty() || out.back() != '/') out += '/';
    out += utf8;
  }
  return 0;
}

// When `path` does not exist, replaces each missing part by a case-insensitive
// match in its folder, as far as one is found. Returns true when the whole path
// exists afterwards.
bool FixCase(std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return false;
  std::string done = "/";
  size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && path[pos] == '/') pos++;
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end == pos) break;
    std::string part = path.substr(pos, end - pos);
    std::string rest = path.substr(end);
    std::string candidate = done + part;
    if (lstat(candidate.c_str(), &st) != 0) {
      DIR* d = opendir(done.c_str());
      if (d == nullptr) return false;
      std::string want = Utf8ToAnsi(part);
      std::string best;
      while (dirent* e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        if (SameNameAnsi(Utf8ToAnsi(n), want) && (best.empty() || n < best)) best = n;
      }
      closedir(d);
      if (best.empty()) return false;
      candidate = done + best;
      path = candidate + rest;
    }
    done = candidate + "/";
    pos = end;
  }
  return lstat(path.c_str(), &st) == 0;
}

// Both steps for a name that should exist.
ErrorCode ExistingName(const char* name, std::string& out) {
  ErrorCode rc = SysName(name, out);
  if (rc == 0) FixCase(out);
  return rc;
}

void StripTrailingSep(std::string& s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
}

// ---- dates --------------------------------------------------------------------

i64 DaysFromCivil(i64 y, u32 m, u32 d) {
  y -= m <= 2;
  const i64 era = (y >= 0 ? y : y - 399) / 400;
  const u32 yoe = static_cast<u32>(y - era * 400);
  const u32 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const u32 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<i64>(doe) - 719468;
}

void CivilFromDays(i64 z, i64* y, u32* m, u32* d) {
  z += 719468;
  const i64 era = (z >= 0 ? z : z - 146096) / 146097;
  const u32 doe = static_cast<u32>(z - era * 146097);
  const u32 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const u32 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const u32 mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<i64>(yoe) + era * 400 + (*m <= 2);
}

constexpr i64 kDaysYear0 = 719528;  // days from 1 January of year 0 to 1 January 1970

u32 DateValueOf(i64 y, u32 m, u32 d) {
  return static_cast<u32>(2 * (DaysFromCivil(y, m, d) + kDaysYear0) + 1);
}

// A local broken-down time through the DOS form: seconds even, clamped to the
// DOS range 1980..2107.
void DosRound(struct tm& t) {
  if (t.tm_year < 80) {
    t.tm_year = 80, t.tm_mon = 0, t.tm_mday = 1, t.tm_hour = 0, t.tm_min = 0, t.tm_sec = 0;
  } else if (t.tm_year > 207) {
    t.tm_year = 207, t.tm_mon = 11, t.tm_mday = 31, t.tm_hour = 23, t.tm_min = 59, t.tm_sec = 58;
  }
  if (t.tm_sec > 59) t.tm_sec = 59;  // a leap second
  t.tm_sec &= ~1;
}

void DateTimeOfLocal(time_t seconds, OslDateTime* out) {
  struct tm t;
  localtime_r(&seconds, &t);
  DosRound(t);
  out->date = DateValueOf(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  out->time = static_cast<u32>(((t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec) * 1000 + 1);
}

// ---- files: helpers -------------------------------------------------------------

ssize_t ReadAll(int fd, void* buffer, size_t length, int* err) {
  size_t done = 0;
  char* p = static_cast<char*>(buffer);
  while (done < length) {
    ssize_t n = read(fd, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t WriteAll(int fd, const void* buffer, size_t length, int* err) {
  size_t done = 0;
  const char* p = static_cast<const char*>(buffer);
  while (done < length) {
    ssize_t n = write(fd, p + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) {
      *err = ENOSPC;
      return static_cast<ssize_t>(done);
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// A transfer refused by O_DIRECT (alignment): the file goes on buffered.
bool DropDirect(int fd, int err) {
  if (err != EINVAL) return false;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || !(fl & O_DIRECT)) return false;
  return fcntl(fd, F_SETFL, fl & ~O_DIRECT) == 0;
}

int LockFor(u32 flags) {
  u32 share = flags & OSL_FILE_SHARE;
  bool shared =
      share == OSL_FILE_SHARE_READ || share == OSL_FILE_SHARE_WRITE || share == OSL_FILE_SHARE_ALL;
  return (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
}

// True when some open of the regular file at `sys` holds a lock on it.
bool HeldByAnOpen(const std::string& sys) {
  int fd = open(sys.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool held = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace

// ---- names --------------------------------------------------------------------

ErrorCode OSL_SystemName(const char* name, char* out, u32 size) {
  std::string sys;
  ErrorCode rc = SysName(name, sys);
  if (rc) return rc;
  if (sys.size() >= size) return FailW32(OSL_W32_FILENAME_TOO_LONG);
  std::memcpy(out, sys.c_str(), sys.size() + 1);
  return 0;
}

void OSL_RuntimeName(const char* systemName, char* out, u32 size) {
  if (size == 0) return;
  std::string ansi = Utf8ToAnsi(systemName ? systemName : "");
  for (char& c : ansi)
    if (c == '/') c = OSL_PATH_SEP;
  if (ansi.size() >= size) ansi.resize(size - 1);
  std::memcpy(out, ansi.c_str(), ansi.size() + 1);
  CP_AnsiToOem(out, out);
}

// ---- files --------------------------------------------------------------------

namespace {

// Files the runtime creates in the shared temporary folder (unique names,
// temporary streams, spill files) are private to the user, as mkstemp makes
// them; elsewhere the umask decides.
bool InTempFolder(const std::string& sys) {
  const char* env = getenv("TMPDIR");
  std::string tmp = env && env[0] == '/' ? env : "/tmp";
  char real[PATH_MAX];
  if (realpath(tmp.c_str(), real)) tmp = real;
  std::string folder = sys.substr(0, sys.rfind('/'));
  if (folder.empty()) folder = "/";
  if (realpath(folder.c_str(), real)) folder = real;
  return folder == tmp;
}

}  // namespace

ErrorCode OSL_RawOpen(const char* name, OslHandle* out, u32 attributes, u32 disposition,
                      u32 flags) {
  std::string sys;
  ErrorCode rc = SysName(name, sys);
  if (rc) return rc;
  int access = (flags & OSL_FILE_ACCESS) == OSL_FILE_READWRITE ? O_RDWR : O_RDONLY;
  int base = access | O_CLOEXEC | ((flags & OSL_FILE_WRITETHROUGH) ? O_DSYNC : 0);

  std::lock_guard<std::mutex> lock(g_fileTable);
  bool direct = false;
  if ((flags & OSL_FILE_UNBUFFERED) && g_bounceOwner == OSL_NO_HANDLE) {
    std::string folder = sys.substr(0, sys.rfind('/') + 1);
    struct statvfs vfs;
    if (statvfs(folder.c_str(), &vfs) == 0 && vfs.f_bsize > 0 && OSL_BOUNCE_SIZE % vfs.f_bsize == 0)
      direct = true;
  }

  bool exists = FixCase(sys);
  int fd = -1;
  ErrorCode result = 0;
  bool wantExisting = disposition & (OSL_OPEN_EXISTING | OSL_OPEN_TRUNCATE);
  if (exists && wantExisting) {
    fd = open(sys.c_str(), base | (direct ? O_DIRECT : 0));
    if (fd < 0 && direct && errno == EINVAL) {  // the file system takes no O_DIRECT
      direct = false;
      fd = open(sys.c_str(), base);
    }
    if (fd < 0) return FailAt(errno, sys);
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      close(fd);
      return FailW32(OSL_W32_ACCESS_DENIED);
    }
    result = OSL_OPENED;
  } else if (!exists && (disposition & OSL_OPEN_CREATE)) {
    mode_t mode = (attributes & OSL_ATTR_READONLY) ? 0444 : 0666;
    if (InTempFolder(sys)) mode &= 0600;
    int cf = base | O_CREAT | O_EXCL;
    fd = open(sys.c_str(), cf | (direct ? O_DIRECT : 0), mode);
    if (fd < 0 && direct && errno == EINVAL) {
      direct = false;
      fd = open(sys.c_str(), cf, mode);
    }
    if (fd < 0) return FailAt(errno, sys, OslOp::Create);
    result = OSL_CREATED;
  } else if (exists) {
    return FailW32(OSL_W32_FILE_EXISTS);  // create only, and the name exists
  } else {
    return FailAt(ENOENT, sys);
  }

  if (flock(fd, LockFor(flags)) != 0) {
    int err = errno;
    if (result == OSL_CREATED) unlink(sys.c_str());
    close(fd);
    return Fail(err, OslOp::Lock);
  }
  if (result == OSL_OPENED) {
    if (disposition & OSL_OPEN_TRUNCATE) {
      if (access != O_RDWR) {
        close(fd);
        return FailW32(OSL_W32_ACCESS_DENIED);
      }
      if (ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        return Fail(err);
      }
      result = OSL_TRUNCATED;
    } else if (!(disposition & OSL_OPEN_EXISTING)) {
      close(fd);
      return FailW32(OSL_W32_FILE_EXISTS);
    }
  }
  if (direct) {
    void* buffer = OSL_RawPageAlloc(OSL_BOUNCE_SIZE);
    if (buffer == nullptr) {
      if (result == OSL_CREATED) unlink(sys.c_str());
      close(fd);
      return FailW32(OSL_W32_NOT_ENOUGH_MEMORY);
    }
    g_bounce = buffer;
    g_bounceOwner = fd;
  }
  *out = fd;
  return result;
}

ErrorCode OSL_RawRead(OslHandle h, void* buffer, u32 length, u32* count) {
  if (count) *count = 0;
  if (h < 0) return FailW32(OSL_W32_INVALID_HANDLE);
  int err = 0;
  bool bounce = false;
  {
    std::lock_guard<std::mutex> lock(g_fileTable);
    bounce = h == g_bounceOwner && (reinterpret_cast<uptr>(buffer) % OSL_BOUNCE_SIZE) != 0;
    if (bounce) {
      // Through the aligned buffer, in pieces of at most its size.
      u32 done = 0;
      while (done < length) {
        u32 piece = std::min(length - done, OSL_BOUNCE_SIZE);
        ssize_t n = ReadAll(h, g_bounce, piece, &err);
        if (n < 0 && DropDirect(h, err)) {
          err = 0;
          n = ReadAll(h, g_bounce, piece, &err);
        }
        if (n < 0) break;
        std::memcpy(static_cast<char*>(buffer) + done, g_bounce, static_cast<size_t>(n));
        done += static_cast<u32>(n);
        if (static_cast<u32>(n) < piece) break;
      }
      if (count) *count = done;
      return err ? Fail(err) : 0;
    }
  }
  ssize_t n = ReadAll(h, buffer, length, &err);
  if (n < 0 && DropDirect(h, err)) {
    err = 0;
    n = ReadAll(h, buffer, length, &err);
  }
  if (n < 0) return Fail(err);
  if (count) *count = static_cast<u32>(n);
  return 0;
}

ErrorCode OSL_RawWrite(OslHandle h, const void* buffer, u32 length, u32* count) {
  if (count) *count = 0;
  if (h < 0) return FailW32(OSL_W32_INVALID_HANDLE);
  int err = 0;
  u32 done = 0;
  {
    std::lock_guard<std::mutex> lock(g_fileTable);
    if (h == g_bounceOwner && (reinterpret_cast<uptr>(buffer) % OSL_BOUNCE_SIZE) != 0) {
      while (done < length) {
        u32 piece = std::min(length - done, OSL_BOUNCE_SIZE);
        std::memcpy(g_bounce, static_cast<const char*>(buffer) + done, piece);
        ssize_t n = WriteAll(h, g_bounce, piece, &err);
        if (n < 0 && DropDirect(h, err)) {
          err = 0;
          n = WriteAll(h, g_bounce, piece, &err);
        }
        if (n > 0) done += static_cast<u32>(n);
        if (n < 0 || static_cast<u32>(n) < piece) break;
      }
      if (count) *count = done;
      if (done == length) return 0;
      return err ? Fail(err) : FailW32(OSL_W32_DISK_FULL);
    }
  }
  ssize_t n = WriteAll(h, buffer, length, &err);
  if (n < 0 && DropDirect(h, err)) {
    err = 0;
    n = WriteAll(h, buffer, length, &err);
  }
  if (n > 0) done = static_cast<u32>(n);
  if (count) *count = done;
  if (done == length) return 0;
  return err ? Fail(err) : FailW32(OSL_W32_DISK_FULL);
}

ErrorCode OSL_RawClose(OslHandle h) {
  if (h < 0) return FailW32(OSL_W32_INVALID_HANDLE);
  {
    std::lock_guard<std::mutex> lock(g_fileTable);
    if (h == g_bounceOwner) {
      OSL_RawPageFree(g_bounce, OSL_BOUNCE_SIZE);
      g_bounce = nullptr;
      g_bounceOwner = OSL_NO_HANDLE;
    }
  }
  // The descriptor is gone after close whatever it reports (EINTR included).
  if (close(h) != 0 && errno != EINTR) return Fail(errno);
  return 0;
}

OslHandle OSL_RawBounceOwner() {
  std::lock_guard<std::mutex> lock(g_fileTable);
  return g_bounceOwner;
}

ErrorCode OSL_RawSeek64(OslHandle h, u32 method, i64 offset, u64* position) {
  static constexpr int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (method > 2) return FailW32(OSL_W32_INVALID_PARAMETER);
  off_t p = lseek(h, static_cast<off_t>(offset), kWhence[method]);
  if (p < 0) return errno == EINVAL ? FailW32(OSL_W32_NEGATIVE_SEEK) : Fail(errno);
  if (position) *position = static_cast<u64>(p);
  return 0;
}

ErrorCode OSL_RawSeek(OslHandle h, u32 method, i32 offset, u32* position) {
  // The target must fit in 32 bits; find it first so that a refused seek does
  // not move the file.
  if (method > 2) return FailW32(OSL_W32_INVALID_PARAMETER);
  i64 basePos = 0;
  if (method == OSL_SEEK_CURRENT) {
    off_t cur = lseek(h, 0, SEEK_CUR);
    if (cur < 0) return Fail(errno);
    basePos = cur;
  } else if (method == OSL_SEEK_END) {
    struct stat st;
    if (fstat(h, &st) != 0) return Fail(errno);
    basePos = st.st_size;
  }
  i64 target = basePos + offset;
  if (target < 0) return FailW32(OSL_W32_NEGATIVE_SEEK);
  if (target > 0xFFFFFFFELL) return FailW32(OSL_W32_INVALID_PARAMETER);
  u64 pos = 0;
  ErrorCode rc = OSL_RawSeek64(h, OSL_SEEK_BEGIN, target, &pos);
  if (rc == 0 && position) *position = static_cast<u32>(pos);
  return rc;
}

ErrorCode OSL_RawSetSize64(OslHandle h, u64 size) {
  if (size > static_cast<u64>(INT64_MAX)) return FailW32(OSL_W32_INVALID_PARAMETER);
  if (ftruncate(h, static_cast<off_t>(size)) != 0)
    return errno == EINVAL || errno == EBADF ? FailW32(OSL_W32_ACCESS_DENIED) : Fail(errno);
  return 0;
}

ErrorCode OSL_RawSetSize(OslHandle h, u32 size) { return OSL_RawSetSize64(h, size); }

ErrorCode OSL_RawGetSize64(OslHandle h, u64* size) {
  struct stat st;
  if (fstat(h, &st) != 0) return Fail(errno);
  *size = static_cast<u64>(st.st_size);
  return 0;
}

ErrorCode OSL_RawGetFileType(OslHandle h, u32* type) {
  struct stat st;
  if (fstat(h, &st) != 0) return Fail(errno);
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    *type = 0;
  } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    *type = 1;
  } else if (S_ISCHR(st.st_mode)) {
    *type = 2;
  } else {
    return OSL_ERR_BAD_FILE_TYPE;
  }
  return 0;
}

ErrorCode OSL_RawFlush(OslHandle h) {
  if (fsync(h) == 0) return 0;
  int err = errno;
  // Pipes and devices have nothing to write back.
  struct stat st;
  if (err == EINVAL && fstat(h, &st) == 0 && !S_ISREG(st.st_mode)) return 0;
  return Fail(err);
}

ErrorCode OSL_RawGetFileTime(const char* name, OslDateTime* out) {
  std::string sys;
  ErrorCode rc = ExistingName(name, sys);
  if (rc) return rc;
  struct stat st;
  if (stat(sys.c_str(), &st) != 0) return FailAt(errno, sys);
  DateTimeOfLocal(st.st_mtim.tv_sec, out);
  return 0;
}

ErrorCode OSL_RawSetFileTime(const char* name, const OslDateTime* value) {
  if (value->date == 0 || value->date > 7304850) return FailW32(OSL_W32_INVALID_PARAMETER);
  std::string sys;
  ErrorCode rc = ExistingName(name, sys);
  if (rc) return rc;
  i64 y;
  u32 m, d;
  CivilFromDays(static_cast<i64>((value->date - 1) / 2) - kDaysYear0, &y, &m, &d);
  u32 ms = value->time ? value->time - 1 : 0;
  struct tm t {};
  t.tm_year = static_cast<int>(y - 1900);
  t.tm_mon = static_cast<int>(m - 1);
  t.tm_mday = static_cast<int>(d);
  t.tm_hour = static_cast<int>(ms / 3600000 % 24);
  t.tm_min = static_cast<int>(ms / 60000 % 60);
  t.tm_sec = static_cast<int>(ms / 1000 % 60);
  DosRound(t);
  t.tm_isdst = -1;
  time_t when = mktime(&t);
  if (when == static_cast<time_t>(-1)) return FailW32(OSL_W32_INVALID_PARAMETER);

  int fd = open(sys.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return FailAt(errno, sys);
  ErrorCode result = 0;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    result = FailW32(OSL_W32_ACCESS_DENIED);
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    result = Fail(errno, OslOp::Lock);
  } else {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = when;
    times[1].tv_nsec = 0;
    if (futimens(fd, times) != 0) result = Fail(errno);
  }
  close(fd);  // an error of the close is ignored
  return result;
}

ErrorCode OSL_RawGetAttributes(const char* name, u32* attributes) {
  std::string sys;
  ErrorCode rc = ExistingName(name, sys);
  if (rc) return rc;
  struct stat st;
  if (stat(sys.c_str(), &st) != 0) return FailAt(errno, sys);
  u32 a = S_ISDIR(st.st_mode) ? OSL_ATTR_DIRECTORY : OSL_ATTR_ARCHIVE;
  if (!(st.st_mode & S_IWUSR)) a |= OSL_ATTR_READONLY;
  *attributes = a;
  return 0;
}

ErrorCode OSL_RawSetAttributes(const char* name, u32 attributes) {
  std::string sys;
  ErrorCode rc = ExistingName(name, sys);
  if (rc) return rc;
  struct stat st;
  if (stat(sys.c_str(), &st) != 0) return FailAt(errno, sys);
  mode_t mode = st.st_mode & 07777;
  mode = (attributes & OSL_ATTR_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
  if (chmod(sys.c_str(), mode) != 0) return Fail(errno);
  return 0;
}

namespace {

// A move of a regular file to another file system: copy, then delete.
ErrorCode CopyThenDelete(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return FailAt(errno, from);
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return FailW32(OSL_W32_NOT_SAME_DEVICE);
  }
  int outFd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
  if (outFd < 0) {
    int err = errno;
    close(in);
    return FailAt(err, to);
  }
  std::vector<char> buf(65536);
  int err = 0;
  for (;;) {
    ssize_t n = ReadAll(in, buf.data(), buf.size(), &err);
    if (n <= 0) break;
    if (WriteAll(outFd, buf.data(), static_cast<size_t>(n), &err) != n) {
      if (!err) err = ENOSPC;
      break;
    }
  }
  if (!err) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(outFd, times);
  }
  if (close(outFd) != 0 && !err) err = errno;
  close(in);
  if (!err && unlink(from.c_str()) != 0) err = errno;
  if (err) {
    unlink(to.c_str());
    return Fail(err);
  }
  return 0;
}

}  // namespace

namespace {

// The system names of a move's source (which must exist) and target (its
// folder found case-insensitively, an existing file of another case taken).
ErrorCode MoveNames(const char* newName, const char* oldName, std::string& from, std::string& to) {
  ErrorCode rc = ExistingName(oldName, from);
  if (rc) return rc;
  rc = SysName(newName, to);
  if (rc) return rc;
  FixCase(to);
  return 0;
}

}  // namespace

ErrorCode OSL_RawReplaceFile(const char* newName, const char* oldName) {
  std::string from, to;
  if (ErrorCode rc = MoveNames(newName, oldName, from, to)) return rc;
  if (std::rename(from.c_str(), to.c_str()) != 0) return Fail(errno);
  return 0;
}

ErrorCode OSL_RawRename(const char* newName, const char* oldName) {
  std::string from, to;
  // An existing target makes the move fail below.
  if (ErrorCode rc = MoveNames(newName, oldName, from, to)) return rc;
  if (HeldByAnOpen(from)) return FailW32(OSL_W32_SHARING_VIOLATION);
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err == EINVAL) {  // a file system without RENAME_NOREPLACE
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) return FailW32(OSL_W32_ALREADY_EXISTS);
    if (rename(from.c_str(), to.c_str()) == 0) return 0;
    err = errno;
  }
  if (err == EXDEV) return CopyThenDelete(from, to);
  return FailAt(err, err == ENOENT ? to : from);
}

ErrorCode OSL_RawDelete(const char* name) {
  std::string sys;
  ErrorCode rc = ExistingName(name, sys);
  if (rc) return rc;
  if (HeldByAnOpen(sys)) return FailW32(OSL_W32_SHARING_VIOLATION);
  if (unlink(sys.c_str()) != 0) return FailAt(errno, sys);
  return 0;
}

// ---- directory search -----------------------------------------------------------

namespace {

// The entries of the folder, read once at the start, sorted by name.
struct FindState {
  std::vector<std::string> names;
  size_t next = 0;
};

// Fills the record with the next entry that matches; 0 or 0x10001.
ErrorCode FindFill(OslFind* f) {
  FindState* s = static_cast<FindState*>(f->handle);
  while (s->next < s->names.size()) {
    const std::string& n = s->names[s->next++];
    std::string ansi = Utf8ToAnsi(n);
    if (ansi.size() >= OSL_NAME_MAX || !MatchPattern(f->mask, ansi)) continue;
    std::string path = std::string(f->folder) + n;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0) continue;  // vanished
    u32 a = S_ISDIR(st.st_mode) ? OSL_ATTR_DIRECTORY : OSL_ATTR_ARCHIVE;
    if (!(st.st_mode & S_IWUSR)) a |= OSL_ATTR_READONLY;
    if ((a & OSL_ATTR_DIRECTORY) && !(f->wanted & OSL_ATTR_DIRECTORY)) continue;
    OslDateTime dt;
    DateTimeOfLocal(st.st_mtim.tv_sec, &dt);
    f->date = dt.date;
    f->time = dt.time;
    u64 size = S_ISDIR(st.st_mode) ? 0 : static_cast<u64>(st.st_size);
    f->size = static_cast<u32>(size);
    f->sizeHigh = static_cast<u32>(size >> 32);
    f->attributes = a;
    std::memcpy(f->name, ansi.c_str(), ansi.size() + 1);
    CP_AnsiToOem(f->name, f->name);
    return 0;
  }
  return OSL_STATUS_NO_MORE_FILES;
}

}  // namespace

ErrorCode OSL_RawFindFirst(const char* pattern, OslFind* find, u32 attributes) {
  find->handle = nullptr;
  find->name[0] = 0;
  std::string sys;
  ErrorCode rc = SysName(pattern, sys);
  if (rc) return rc;
  size_t slash = sys.rfind('/');
  std::string folder = sys.substr(0, slash + 1);
  std::string mask = Utf8ToAnsi(sys.substr(slash + 1));
  if (mask.empty()) return OSL_STATUS_NO_MORE_FILES;
  if (folder.size() > 1) {
    folder.pop_back();
    FixCase(folder);
    folder += '/';
  }
  if (folder.size() >= sizeof find->folder || mask.size() >= sizeof find->mask)
    return FailW32(OSL_W32_FILENAME_TOO_LONG);
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) {
    int err = errno;
    return err == ENOENT || err == ENOTDIR ? FailW32(OSL_W32_PATH_NOT_FOUND) : Fail(err);
  }
  FindState* s = new (std::nothrow) FindState;
  if (s == nullptr) {
    closedir(d);
    return FailW32(OSL_W32_NOT_ENOUGH_MEMORY);
  }
  try {
    while (dirent* e = readdir(d)) s->names.emplace_back(e->d_name);
    std::sort(s->names.begin(), s->names.end());
  } catch (std::bad_alloc&) {
    closedir(d);
    delete s;
    return FailW32(OSL_W32_NOT_ENOUGH_MEMORY);
  }
  closedir(d);
  std::memcpy(find->folder, folder.c_str(), folder.size() + 1);
  std::memcpy(find->mask, mask.c_str(), mask.size() + 1);
  find->wanted = attributes;
  find->handle = s;
  rc = FindFill(find);
  if (rc != 0) OSL_RawFindClose(find);
  return rc;
}

ErrorCode OSL_RawFindNext(OslFind* find) {
  if (find->handle == nullptr) return OSL_STATUS_NO_MORE_FILES;
  return FindFill(find);
}

ErrorCode OSL_RawFindClose(OslFind* find) {
  delete static_cast<FindState*>(find->handle);
  find->handle = nullptr;
  return 0;
}

// ---- directories and drives -------------------------------------------------------

ErrorCode OSL_RawCreateDir(const char* name) {
  std::string sys;
  ErrorCode rc = SysName(name, sys);
  if (rc) return rc;
  StripTrailingSep(sys);
  FixCase(sys);
  if (mkdir(sys.c_str(), 0777) != 0) return FailAt(errno, sys);
  return 0;
}

ErrorCode OSL_RawRemoveDir(const char* name) {
  std::string sys;
  ErrorCode rc = SysName(name, sys);
  if (rc) return rc;
  StripTrailingSep(sys);
  FixCase(sys);
  if (rmdir(sys.c_str()) != 0)
    return errno == EEXIST ? FailW32(OSL_W32_DIR_NOT_EMPTY) : FailAt(errno, sys);
  return 0;
}

ErrorCode OSL_RawSetCurrentDir(const char* name) {
  std::string sys;
  ErrorCode rc = SysName(name, sys);
  if (rc) return rc;
  StripTrailingSep(sys);
  FixCase(sys);
  struct stat st;
  if (stat(sys.c_str(), &st) != 0) return FailAt(errno, sys);
  if (!S_ISDIR(st.st_mode)) return FailW32(OSL_W32_PATH_NOT_FOUND);
  g_currentDir = sys;
  return 0;
}

ErrorCode OSL_RawGetCurrentDir(u32 drive, char* buffer) {
  buffer[0] = 0;
  if (drive == OSL_DRIVE_UNC) return 0;
  if (drive != 0) return OSL_ERR_INVALID_DRIVE;
  std::string cwd = ProcessCurrentDir();
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  if (Utf8ToAnsi(cwd).size() >= OSL_NAME_MAX) return FailW32(OSL_W32_FILENAME_TOO_LONG);
  OSL_RuntimeName(cwd.c_str(), buffer, OSL_NAME_MAX);
  return 0;
}

u32 OSL_DriveNumber(const char* path) {
  if (path == nullptr || path[0] == 0) return 0;
  if (IsSep(path[0]) && IsSep(path[1])) return OSL_DRIVE_UNC;
  char c = path[0];
  if (path[1] == ':' && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
    return static_cast<u32>((c | 0x20) - 'a' + 1);
  return 0;
}

void OSL_DriveName(u32 drive, char* buffer) {
  if (drive >= 1 && drive <= 26) {
    buffer[0] = static_cast<char>('A' + drive - 1);
    buffer[1] = ':';
    buffer[2] = 0;
  } else {
    buffer[0] = 0;
  }
}

void OSL_DriveRoot(u32 drive, char* buffer) {
  OSL_DriveName(drive, buffer);
  size_t n = std::strlen(buffer);
  buffer[n] = OSL_PATH_SEP;
  buffer[n + 1] = 0;
}

const char* OSL_SkipDrive(const char* path) {
  u32 d = OSL_DriveNumber(path);
  return d >= 1 && d <= 26 ? path + 2 : path;
}

ErrorCode OSL_RawTempPath(char* buffer) {
  std::string dir = "/tmp";
  const char* env = getenv("TMPDIR");
  struct stat st;
  if (env && env[0] == '/' && stat(env, &st) == 0 && S_ISDIR(st.st_mode)) dir = env;
  if (dir.back() != '/') dir += '/';
  if (Utf8ToAnsi(dir).size() >= OSL_NAME_MAX) return FailW32(OSL_W32_FILENAME_TOO_LONG);
  OSL_RuntimeName(dir.c_str(), buffer, OSL_NAME_MAX);
  return 0;
}

ErrorCode OSL_RawDiskFree(const char* path, u32 out[4]) {
  std::string sys;
  if (path == nullptr || path[0] == 0) {
    sys = ProcessCurrentDir();
  } else {
    ErrorCode rc = ExistingName(path, sys);
    if (rc) return rc;
  }
  struct statvfs v;
  if (statvfs(sys.c_str(), &v) != 0) return FailAt(errno, sys);
  auto clamp = [](u64 x) { return static_cast<u32>(std::min<u64>(x, 0xFFFFFFFFu)); };
  u64 bs = v.f_frsize ? v.f_frsize : v.f_bsize;
  if (bs > 0 && bs < 1024) {
    u64 perKb = 1024 / bs;
    out[0] = clamp(v.f_blocks / perKb);
    out[1] = clamp(v.f_bavail / perKb);
    out[2] = static_cast<u32>(v.f_blocks % perKb);
    out[3] = static_cast<u32>(v.f_bavail % perKb);
  } else {
    out[0] = clamp(static_cast<u64>(v.f_blocks) * bs / 1024);
    out[1] = clamp(static_cast<u64>(v.f_bavail) * bs / 1024);
    out[2] = out[3] = 0;
  }
  return 0;
}

ErrorCode OSL_RawIsRemovable(const char* path, u32* flag) {
  *flag = 0;
  std::string sys;
  ErrorCode rc = SysName(path && path[0] ? path : ".", sys);
  if (rc) return rc;
  FixCase(sys);
  struct stat st;
  while (stat(sys.c_str(), &st) != 0) {  // the nearest existing folder
    size_t slash = sys.rfind('/');
    if (slash == std::string::npos || sys == "/") return FailW32(OSL_W32_INVALID_DRIVE);
    sys.resize(slash == 0 ? 1 : slash);
  }
  char node[64];
  for (const char* rel : {"removable", "../removable"}) {
    std::snprintf(node, sizeof node, "/sys/dev/block/%u:%u/%s", major(st.st_dev), minor(st.st_dev),
                  rel);
    if (FILE* f = std::fopen(node, "r")) {
      int c = std::fgetc(f);
      std::fclose(f);
      *flag = c == '1' ? 1 : 0;
      return 0;
    }
  }
  return 0;
}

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
        avail = static_cast<u64>(kb) * 1024;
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
  *bytes = static_cast<u32>(std::min<u64>(avail, 0xFFFFFFFFu));
  return 0;
}

// ---- processes --------------------------------------------------------------------

OslWaitCallback OSL_PumpMessages = nullptr;

namespace {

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
  std::vector<char> buf(4096);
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
  // The name, completed for its path mode: 4 as given (against the current
  // directory); 2 and 3 against the program folder, 5 against the temporary
  // folder. The full path completion of the path module takes this over.
  std::string name = program ? program : "";
  std::string quotedName;
  for (char c : name)
    if (c != '"') quotedName += c;
  name = quotedName;
  bool relative = !name.empty() && !IsSep(name[0]) && OSL_DriveNumber(name.c_str()) == 0;
  if (relative && (pathMode == 2 || pathMode == 3)) {
    char dir[OSL_NAME_MAX];
    OSL_RuntimeName(ProgramDirSystem().c_str(), dir, sizeof dir);
    name = dir + name;
  } else if (relative && pathMode == 5) {
    char dir[OSL_NAME_MAX];
    if (OSL_RawTempPath(dir) == 0) name = dir + name;
  }
  (void)addSuffix;  // the program suffix is empty on this platform
  std::string line = name.find(' ') != std::string::npos ? "\"" + name + "\"" : name;
  line += ' ';
  if (arguments) line += arguments;
  auto failWith = [&](ErrorCode rc) {
    if (commandLine) {
      size_t n = std::min<size_t>(line.size(), 3 * OSL_NAME_MAX - 1);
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
    OSL_Sleep(10);
  }
  if (record)
    record->exitCode = WIFEXITED(status) ? static_cast<u32>(WEXITSTATUS(status))
                                         : 128u + static_cast<u32>(WTERMSIG(status));
  return 0;
}

// ---- libraries --------------------------------------------------------------------

void OSL_OrdinalSymbol(u32 ordinal, char* buffer, u32 size) {
  std::snprintf(buffer, size, "%s%u", OSL_ORDINAL_PREFIX, ordinal);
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
  dlerror();
  void* h = dlopen(sys.c_str(), RTLD_NOW | RTLD_LOCAL);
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
  char symbol[40];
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
        char symbol[40];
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

// ---- system ---------------------------------------------------------------------

u32 OSL_SetErrorMode(u32 flag) {
  u32 previous = g_errorMode;
  g_errorMode = flag ? 0x8000 : 0x8001;
  return previous;
}

ErrorCode OSL_ApplyErrorMode(u32 flag) {
  OSL_SetErrorMode(flag);
  return 0;
}

u32 OSL_ErrorMode() { return g_errorMode; }

u32 OSL_WinVersion() { return 500; }
u32 OSL_CheckWinVersion() { return 1; }
u32 OSL_Platform() { return 2; }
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
  if (date) *date = DateValueOf(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  if (time) {
    u32 sec = static_cast<u32>(std::min(t.tm_sec, 59));
    *time = ((t.tm_hour * 60 + t.tm_min) * 60 + sec) * 1000 +
            static_cast<u32>(ts.tv_nsec / 1000000) + 1;
  }
}

void OSL_Sleep(u32 milliseconds) {
  struct timespec ts;
  ts.tv_sec = milliseconds / 1000;
  ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void OSL_Beep(u32, u32) {}

u32 OSL_TickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u32>(static_cast<u64>(ts.tv_sec) * 1000 +
                          static_cast<u64>(ts.tv_nsec) / 1000000);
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
  char buf[32];
  OSL_StopSignalName(buf, pid);
  return std::string("/") + buf;
}

}  // namespace

void OSL_StopSignalName(char* buffer, u32 pid) { std::snprintf(buffer, 24, "PROCESS_%u", pid); }

ErrorCode OSL_WaitStopSignal(u32 wait) {
  if (g_stop.sem == SEM_FAILED) {
    std::string name = SemName(static_cast<u32>(getpid()));
    sem_t* s = sem_open(name.c_str(), O_CREAT, 0600, 0);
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
    if (low == 0) low = 1;  // unknown: never refuse
  }
  return low;
}

}  // namespace

void MEM_StackProbe(u32 n) {
  uptr need = (static_cast<uptr>(n) + 3) & ~static_cast<uptr>(3);
  uptr sp = reinterpret_cast<uptr>(__builtin_frame_address(0));
  uptr low = StackLow();
  if (low > 1 && (sp < low + kStackMargin || sp - low - kStackMargin < need))
    ERR_Raise(MEM_ERR_STACK);
}

void* MEM_StackCheck(void* p) {
  if (p == nullptr) ERR_Raise(MEM_ERR_STACK);
  return p;
}

void MEM_StackZero(void* p, u32 n) { std::memset(MEM_StackCheck(p), 0, n); }

u32 MEM_StackAvailable() { return 0x7FFFFFFF; }

}  // namespace rt
