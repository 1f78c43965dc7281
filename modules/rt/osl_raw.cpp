// osl_raw.cpp: the names and dates of the OS layer's raw calls on POSIX.
//
// The raw calls themselves are split by what they work on: osl_raw_file.cpp
// (files), osl_raw_dir.cpp (directory search, directories and drives),
// osl_raw_proc.cpp (processes and libraries), osl_raw_sys.cpp (memory, time,
// the stop signal, the environment, the stack). This file holds what they
// share (declared in osl_raw_int.h): names cross the boundary through SysName
// (OEM -> ANSI -> UTF-8, "\" -> "/", completed against the runtime's current
// directory) and come back through OSL_RuntimeName; file times go through the
// DOS form. See osl_raw.h for the rules of each call and docs/os-layer.md for
// the mapping as a whole.
//
// Every call does one system operation and returns an ErrorCode; nothing
// raises (except the stack probe, whose purpose it is) and nothing shows a
// message. Process-wide state: the file table (one mutex guarding the bounce
// buffer of unbuffered I/O and its owner), the runtime's current directory, the
// error mode, the environment block (taken once), the stop signal, the exit
// hook and the wait callback. Only the file table is guarded; the rest is used
// from the runtime's thread, as everything else in the runtime.
#include "rt/osl_raw.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rt/cp.h"
#include "rt/osl_raw_int.h"

namespace rt {

namespace osl_detail {

// ---- ANSI (1252) <-> UTF-8 ----------------------------------------------------

namespace {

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

}  // namespace

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char ch : ansi) {
    u8 c = static_cast<u8>(ch);
    AppendUtf8(out, c >= 0x80 && c < 0xA0 ? kAnsiHigh[c - 0x80] : c);
  }
  return out;
}

namespace {

u8 AnsiFromCodePoint(u32 cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<u8>(cp);
  for (u32 i = 0; i < 32; i++)
    if (kAnsiHigh[i] == cp) return static_cast<u8>(0x80 + i);
  return '?';
}

}  // namespace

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

u8 FoldAnsi(u8 c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x8A || c == 0x8C || c == 0x8E) return c + 16;
  if (c == 0x9F) return 0xFF;
  return c;
}

namespace {

bool SameNameAnsi(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (FoldAnsi(static_cast<u8>(a[i])) != FoldAnsi(static_cast<u8>(b[i]))) return false;
  return true;
}

}  // namespace

// ---- names --------------------------------------------------------------------

std::string g_currentDir;

std::string ProcessCurrentDir() {
  if (!g_currentDir.empty()) return g_currentDir;
  std::vector<char> buf(kSystemPathSize);
  if (getcwd(buf.data(), buf.size()) == nullptr) return "/";
  return buf.data();
}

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

namespace {

// Names a folder holds in no case, as the folder stood when it was scanned
// for them. A later lookup of the same name finds the folder unchanged (the
// same device and inode, modification and change times to the nanosecond)
// with one stat and skips the scan: the language chain of the text files asks
// for the same absent names at every runtime start. A folder gains or loses
// an entry only with new times, so a file made there since is found.
// Fixed storage, no destructor and no heap: lookups may come from other
// libraries' exit handlers, and the library may be unloaded (a driver
// manager unloads its driver) without leaving a block behind.
constexpr size_t kAbsentFolderMax = 1024;
constexpr size_t kAbsentNameMax = 256;
struct AbsentName {
  char folder[kAbsentFolderMax];  // a clean absolute path, "/" or without the trailing "/"
  char name[kAbsentNameMax];
  dev_t dev;
  ino_t ino;
  timespec mtime, ctime;
};
// A folder whose times are younger than this at its scan is not remembered:
// file systems stamp a change with a coarse clock (FAT's modification time
// in steps of two seconds), so an entry made just after the scan could leave
// the times as they were.
constexpr i64 kSettledNs = 2'100'000'000;
constexpr size_t kAbsentMax = 32;
std::mutex g_absentMu;            // constant-initialized, nothing to destroy
AbsentName g_absent[kAbsentMax];  // under g_absentMu
size_t g_absentCount = 0;         // entries in use
size_t g_absentNext = 0;          // the entry replaced next once all are used

i64 Ns(const timespec& t) { return static_cast<i64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool SameFolder(const AbsentName& a, const struct stat& st) {
  return a.dev == st.st_dev && a.ino == st.st_ino && Ns(a.mtime) == Ns(st.st_mtim) &&
         Ns(a.ctime) == Ns(st.st_ctim);
}

bool Is(const AbsentName& a, std::string_view folder, std::string_view name) {
  return folder == a.folder && name == a.name;
}

bool KnownAbsent(const std::string& folder, std::string_view name, const struct stat& st) {
  std::lock_guard lock(g_absentMu);
  for (size_t i = 0; i < g_absentCount; ++i)
    if (Is(g_absent[i], folder, name)) return SameFolder(g_absent[i], st);
  return false;
}

// `name` was in no case in `folder`, whose times `before` were taken before
// the scan. Names too long for the storage are not remembered.
void RememberAbsent(const std::string& folder, std::string_view name, const struct stat& before) {
  if (folder.size() >= kAbsentFolderMax || name.size() >= kAbsentNameMax) return;
  if (name.find('\0') != std::string_view::npos) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const i64 settled = Ns(now) - kSettledNs;
  if (Ns(before.st_mtim) > settled || Ns(before.st_ctim) > settled) return;
  std::lock_guard lock(g_absentMu);
  AbsentName* slot = nullptr;
  for (size_t i = 0; i < g_absentCount && slot == nullptr; ++i)
    if (Is(g_absent[i], folder, name)) slot = &g_absent[i];
  if (slot == nullptr && g_absentCount < kAbsentMax) slot = &g_absent[g_absentCount++];
  if (slot == nullptr) {
    slot = &g_absent[g_absentNext];
    g_absentNext = (g_absentNext + 1) % kAbsentMax;
  }
  std::memcpy(slot->folder, folder.c_str(), folder.size() + 1);
  std::memcpy(slot->name, name.data(), name.size());
  slot->name[name.size()] = '\0';
  slot->dev = before.st_dev;
  slot->ino = before.st_ino;
  slot->mtime = before.st_mtim;
  slot->ctime = before.st_ctim;
}

// An absolute path without empty, "." or ".." parts and without a trailing
// "/": its folders are the ones FixCase's walk passes through.
bool CleanPath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  for (size_t pos = 1; pos <= path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + pos, end - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = end + 1;
  }
  return true;
}

// True when the nearest folder up the path that exists as named (at most
// three parts up) is known to hold the next part in no case: then nothing
// below it exists in any case.
bool AbsentBelowKnownFolder(const std::string& path) {
  if (!CleanPath(path)) return false;
  size_t end = path.size();
  for (int up = 0; up < 3 && end > 0; up++) {
    const size_t slash = path.rfind('/', end - 1);
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat st;
    if (stat(folder.c_str(), &st) == 0)
      return S_ISDIR(st.st_mode) &&
             KnownAbsent(folder, std::string_view(path.data() + slash + 1, end - slash - 1), st);
    if (errno != ENOENT || slash == 0) return false;
    end = slash;
  }
  return false;
}

}  // namespace

bool FixCase(std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return false;
  if (AbsentBelowKnownFolder(path)) return false;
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
      struct stat folder;
      const bool timed = stat(done.c_str(), &folder) == 0;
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
      if (best.empty()) {
        if (timed)
          RememberAbsent(done.size() > 1 ? done.substr(0, done.size() - 1) : done, part, folder);
        return false;
      }
      candidate = done + best;
      path = candidate + rest;
    }
    done = candidate + "/";
    pos = end;
  }
  return lstat(path.c_str(), &st) == 0;
}

ErrorCode ExistingName(const char* name, std::string& out) {
  ErrorCode rc = SysName(name, out);
  if (rc == 0) FixCase(out);
  return rc;
}

std::string TempFolder() {
  const char* env = getenv("TMPDIR");
  struct stat st;
  if (env && env[0] == '/' && stat(env, &st) == 0 && S_ISDIR(st.st_mode)) return env;
  return "/tmp";
}

// ---- dates --------------------------------------------------------------------

namespace {

i64 DaysFromCivil(i64 y, u32 m, u32 d) {
  y -= m <= 2;
  const i64 era = (y >= 0 ? y : y - 399) / 400;
  const u32 yoe = static_cast<u32>(y - era * 400);
  const u32 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const u32 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<i64>(doe) - 719468;
}

}  // namespace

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

u32 DateValueOf(i64 y, u32 m, u32 d) {
  return static_cast<u32>(2 * (DaysFromCivil(y, m, d) + kDaysYear0) + 1);
}

u32 TimeValueOf(u32 hour, u32 minute, u32 second, u32 milliseconds) {
  return hour * kMsPerHour + minute * kMsPerMinute + second * kMsPerSecond + milliseconds + 1;
}

namespace {

// The DOS form's years, as struct tm counts them.
constexpr int kDosFirstYear = 1980 - kTmYearBase;
constexpr int kDosLastYear = 2107 - kTmYearBase;

}  // namespace

void DosRound(struct tm& t) {
  if (t.tm_year < kDosFirstYear) {
    t.tm_year = kDosFirstYear, t.tm_mon = 0, t.tm_mday = 1, t.tm_hour = 0, t.tm_min = 0,
    t.tm_sec = 0;
  } else if (t.tm_year > kDosLastYear) {
    t.tm_year = kDosLastYear, t.tm_mon = 11, t.tm_mday = 31, t.tm_hour = 23, t.tm_min = 59,
    t.tm_sec = 58;
  }
  if (t.tm_sec > 59) t.tm_sec = 59;  // a leap second
  t.tm_sec &= ~1;
}

void DateTimeOfLocal(time_t seconds, OslDateTime* out) {
  struct tm t;
  localtime_r(&seconds, &t);
  DosRound(t);
  out->date = DateValueOf(t.tm_year + kTmYearBase, t.tm_mon + 1, t.tm_mday);
  out->time = TimeValueOf(t.tm_hour, t.tm_min, t.tm_sec, 0);
}

}  // namespace osl_detail

using namespace osl_detail;

// ---- names at the system boundary ---------------------------------------------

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

}  // namespace rt
