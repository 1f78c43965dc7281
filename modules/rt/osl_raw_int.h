// osl_raw_int.h: what the pieces of the OS layer's raw calls share: the names
// at the system boundary (code pages, case, the runtime's current directory),
// the dates of file times, and the mapping of failures. Only for the OS layer's
// own files (osl_raw*.cpp); everything else uses osl_raw.h.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>

#include "rt/osl_raw.h"

namespace rt::osl_detail {

// ---- ANSI (1252) <-> UTF-8 ----------------------------------------------------

std::string AnsiToUtf8(std::string_view ansi);
// Undecodable bytes and characters without an ANSI form become "?".
std::string Utf8ToAnsi(std::string_view s);
// Case folding of ANSI bytes for name comparisons and wildcard matches.
u8 FoldAnsi(u8 c);

// ---- small constants --------------------------------------------------------------

// The longest system path (terminator included) a buffer of the layer holds.
constexpr size_t kSystemPathSize = PATH_MAX;
// Files private to the process: read and write for the owner only.
constexpr mode_t kPrivateMode = 0600;
// Every access bit, for new folders and copies (the umask still applies).
constexpr mode_t kModeAccess = 0777;
constexpr u64 kBytesPerKb = 1024;

// A count cut to the largest value of 32 bits.
inline u32 Clamp32(u64 n) {
  return static_cast<u32>(std::min<u64>(n, std::numeric_limits<u32>::max()));
}

// ---- failures -------------------------------------------------------------------

inline ErrorCode Fail(int err, OslOp op = OslOp::Generic) { return OSL_MapErrno(err, op); }
inline ErrorCode FailAt(int err, const std::string& path, OslOp op = OslOp::Generic) {
  return OSL_MapWin32Error(OSL_Win32FromErrnoAt(err, path.c_str(), op));
}
inline ErrorCode FailW32(u32 n) { return OSL_MapWin32Error(n); }

// ---- names --------------------------------------------------------------------

extern std::string g_currentDir;  // system form, no trailing "/"; empty: the process's

// The runtime's current directory in system form ("/" when none can be told).
std::string ProcessCurrentDir();

inline bool IsSep(char c) { return c == '\\' || c == '/'; }

// Runtime name -> system name; 0 or the error.
ErrorCode SysName(const char* name, std::string& out);
// When `path` does not exist, replaces each missing part by a case-insensitive
// match in its folder, as far as one is found. Returns true when the whole path
// exists afterwards.
bool FixCase(std::string& path);
// Both steps for a name that should exist.
ErrorCode ExistingName(const char* name, std::string& out);

// The temporary folder in system form: $TMPDIR when it is absolute and names a
// folder, else "/tmp". The one rule for where temporary files go: the runtime's
// temporary path, the files it keeps private there, and the new temporary files
// of OSL_RawMakeTempFile.
std::string TempFolder();

// ---- dates --------------------------------------------------------------------

constexpr i64 kDaysYear0 = 719528;  // days from 1 January of year 0 to 1 January 1970
constexpr int kTmYearBase = 1900;   // struct tm counts years from 1900
constexpr u32 kMsPerSecond = 1000;
constexpr u32 kMsPerMinute = 60 * kMsPerSecond;
constexpr u32 kMsPerHour = 60 * kMsPerMinute;
constexpr u32 kNsPerMs = 1000000;

void CivilFromDays(i64 z, i64* y, u32* m, u32* d);
// DateValue of a civil date: 2 x days since 1 January of year 0, plus 1.
u32 DateValueOf(i64 y, u32 m, u32 d);
// TimeValue of a time of day: milliseconds since midnight, plus 1.
u32 TimeValueOf(u32 hour, u32 minute, u32 second, u32 milliseconds);
// A local broken-down time through the DOS form: seconds even, clamped to the
// DOS range 1980..2107.
void DosRound(struct tm& t);
void DateTimeOfLocal(time_t seconds, OslDateTime* out);

}  // namespace rt::osl_detail
