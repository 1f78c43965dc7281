// osl_raw_int.h: what the pieces of the OS layer's raw calls share: the names
// at the system boundary (code pages, case, the runtime's current directory),
// the dates of file times, and the mapping of failures. Only for the OS layer's
// own files (osl_raw*.cpp); everything else uses osl_raw.h.
#pragma once

#include <ctime>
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

void CivilFromDays(i64 z, i64* y, u32* m, u32* d);
u32 DateValueOf(i64 y, u32 m, u32 d);
// A local broken-down time through the DOS form: seconds even, clamped to the
// DOS range 1980..2107.
void DosRound(struct tm& t);
void DateTimeOfLocal(time_t seconds, OslDateTime* out);

}  // namespace rt::osl_detail
