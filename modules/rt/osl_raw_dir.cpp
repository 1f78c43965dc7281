// osl_raw_dir.cpp: the OS layer's raw calls on folders, on POSIX: the
// directory search (wildcards matched as the runtime's platform matches them),
// directories, the runtime's own current directory, drives, the temporary
// folder and the space and kind of a file system. See osl_raw.h for the rules
// of each call.
#include "rt/osl_raw.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "rt/cp.h"
#include "rt/err.h"
#include "rt/osl_raw_int.h"

namespace rt {

using namespace osl_detail;

namespace {

// Windows wildcard match of an ANSI name against an ANSI mask, ignoring case.
bool MatchMask(const char* m, const char* n) {
  // Only the latest "*" has to be remembered: star is the mask just past it, resume the name
  // position from which the rest of the mask is being tried.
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
      // A mismatch after a "*" lets that star take one more character and tries again. Mask "a*c"
      // on "abcc" first pairs "c" with the third character, finds the mask used up, comes back
      // here and matches the fourth.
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
  // "*.*" needs its own case because the plain match would demand a dot in the name.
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

void StripTrailingSep(std::string& s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
}

}  // namespace

// ---- directory search -----------------------------------------------------------

namespace {

// The entries of the folder, read once at the start, sorted by name.
struct FindState {
  // Kept in system form, since FindFill needs the exact name for stat and converts it only for
  // matching and for the record.
  std::vector<std::string> names;
  size_t next = 0;
};

// Fills the record with the next entry that matches; 0 or 0x10001.
ErrorCode FindFill(OslFind* f) {
  FindState* s = static_cast<FindState*>(f->handle);
  while (s->next < s->names.size()) {
    // The index moves on before any test, so a skipped entry is not looked at again and the next
    // call resumes behind the one returned.
    const std::string& n = s->names[s->next++];
    std::string ansi = Utf8ToAnsi(n);
    // A name too long for the record is left out rather than cut, which also keeps the memcpy
    // below within f->name.
    if (ansi.size() >= OSL_NAME_MAX || !MatchPattern(f->mask, ansi)) continue;
    std::string path = std::string(f->folder) + n;
    struct stat st;
    // stat describes the target of a link; lstat steps in for a dangling link, which is then
    // reported as itself.
    if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0) continue;  // vanished
    u32 a = S_ISDIR(st.st_mode) ? OSL_ATTR_DIRECTORY : OSL_ATTR_ARCHIVE;
    if (!(st.st_mode & S_IWUSR)) a |= OSL_ATTR_READONLY;
    // The mask filters directories only; files are returned whatever it holds.
    if ((a & OSL_ATTR_DIRECTORY) && !(f->wanted & OSL_ATTR_DIRECTORY)) continue;
    OslDateTime dt;
    DateTimeOfLocal(st.st_mtim.tv_sec, &dt);
    f->date = dt.date;
    f->time = dt.time;
    u64 size = S_ISDIR(st.st_mode) ? 0 : static_cast<u64>(st.st_size);
    // A size of 0x140000000 is stored as size 0x40000000 and sizeHigh 1.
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

// The old handle is overwritten without being freed, so a record with an open search must go
// through OSL_RawFindClose first. Clearing it at once lets Next and Close accept the record after
// any early error.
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
  // Only the folder gets the case fallback, without its final "/"; the mask may hold wildcards and
  // is no name on disk. The root stays as it is.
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
  // Raw calls never raise, so running out of memory here or while the list grows must become an
  // error code.
  FindState* s = new (std::nothrow) FindState;
  if (s == nullptr) {
    closedir(d);
    return FailW32(OSL_W32_NOT_ENOUGH_MEMORY);
  }
  try {
    while (dirent* e = readdir(d)) s->names.emplace_back(e->d_name);
    // The whole listing is taken and sorted by bytes here, so later changes in the folder neither
    // add entries nor disturb the position.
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
  // From here the record owns the state, and OSL_RawFindClose deletes it.
  find->handle = s;
  rc = FindFill(find);
  // A first call that returns nonzero leaves no open search behind.
  if (rc != 0) OSL_RawFindClose(find);
  return rc;
}

ErrorCode OSL_RawFindNext(OslFind* find) {
  if (find->handle == nullptr) return OSL_STATUS_NO_MORE_FILES;
  return FindFill(find);
}

ErrorCode OSL_RawFindClose(OslFind* find) {
  delete static_cast<FindState*>(find->handle);
  // Clearing the handle makes a second close do nothing and a later Next report the end.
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
  if (mkdir(sys.c_str(), kModeAccess) != 0) return FailAt(errno, sys);
  return 0;
}

ErrorCode OSL_RawRemoveDir(const char* name) {
  std::string sys;
  ErrorCode rc = SysName(name, sys);
  if (rc) return rc;
  StripTrailingSep(sys);
  FixCase(sys);
  // POSIX lets rmdir report a non-empty folder as EEXIST, which the general map would turn into
  // "already exists" (183).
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
  // Set only after both checks, so a failed call keeps the previous folder.
  g_currentDir = sys;
  return 0;
}

ErrorCode OSL_RawGetCurrentDir(u32 drive, char* buffer) {
  buffer[0] = 0;
  if (drive == OSL_DRIVE_UNC) return 0;
  if (drive != 0) return OSL_ERR_INVALID_DRIVE;
  std::string cwd = ProcessCurrentDir();
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  // OSL_RuntimeName cuts silently, and a cut path would name another folder; the length is
  // therefore checked first, in ANSI, where it can be shorter than in UTF-8.
  if (Utf8ToAnsi(cwd).size() >= OSL_NAME_MAX) return FailW32(OSL_W32_FILENAME_TOO_LONG);
  OSL_RuntimeName(cwd.c_str(), buffer, OSL_NAME_MAX);
  return 0;
}

u32 OSL_DriveNumber(const char* path) {
  if (path == nullptr || path[0] == 0) return 0;
  if (IsSep(path[0]) && IsSep(path[1])) return OSL_DRIVE_UNC;
  char c = path[0];
  if (path[1] == ':' && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
    return static_cast<u32>(std::toupper(static_cast<unsigned char>(c)) - 'A' + 1);
  return 0;
}

namespace {

bool IsLetterDrive(u32 drive) { return drive >= 1 && drive <= OSL_DRIVE_LAST; }

}  // namespace

void OSL_DriveName(u32 drive, char* buffer) {
  if (IsLetterDrive(drive)) {
    buffer[0] = static_cast<char>('A' + drive - 1);
    buffer[1] = ':';
    buffer[2] = 0;
  } else {
    buffer[0] = 0;
  }
}

void OSL_DriveRoot(u32 drive, char* buffer) {
  OSL_DriveName(drive, buffer);
  // The length is 2 after a drive letter and 0 otherwise, giving "C:\" for 3 and "\" for 0 or 256.
  size_t n = std::strlen(buffer);
  buffer[n] = OSL_PATH_SEP;
  buffer[n + 1] = 0;
}

const char* OSL_SkipDrive(const char* path) {
  // The UNC number 256 is no letter drive, so such a path comes back whole, as does a null one.
  return IsLetterDrive(OSL_DriveNumber(path)) ? path + 2 : path;  // past "X:"
}

ErrorCode OSL_RawTempPath(char* buffer) {
  std::string dir = TempFolder();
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
  // statvfs counts its blocks in f_frsize units; f_bsize serves only when that is 0.
  u64 bs = v.f_frsize ? v.f_frsize : v.f_bsize;
  if (bs > 0 && bs < kBytesPerKb) {
    // With 512-byte blocks perKb is 2, so 2001 blocks give 1000 KB and 1 block left over.
    u64 perKb = kBytesPerKb / bs;
    out[0] = Clamp32(v.f_blocks / perKb);
    out[1] = Clamp32(v.f_bavail / perKb);
    out[2] = static_cast<u32>(v.f_blocks % perKb);
    out[3] = static_cast<u32>(v.f_bavail % perKb);
  } else {
    out[0] = Clamp32(static_cast<u64>(v.f_blocks) * bs / kBytesPerKb);
    out[1] = Clamp32(static_cast<u64>(v.f_bavail) * bs / kBytesPerKb);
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
  // "/a/b/c" is shortened to "/a/b", "/a" and then "/", so the loop ends at the root at the
  // latest.
  while (stat(sys.c_str(), &st) != 0) {  // the nearest existing folder
    size_t slash = sys.rfind('/');
    if (slash == std::string::npos || sys == "/") return FailW32(OSL_W32_INVALID_DRIVE);
    sys.resize(slash == 0 ? 1 : slash);
  }
  char node[64];
  // A partition has no "removable" entry of its own; the disk's folder above it does. The first
  // file that opens decides, and with neither the flag stays 0.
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

}  // namespace rt
