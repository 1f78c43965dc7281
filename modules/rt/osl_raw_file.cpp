// osl_raw_file.cpp: the OS layer's raw calls on files, on POSIX: open with
// the sharing modes emulated by flock, read and write (with the bounce buffer of
// unbuffered I/O), seek, size, flush, file times, attributes, rename, replace
// and delete. See osl_raw.h for the rules of each call.
//
// The file table (one mutex) guards the bounce buffer and its owner; the rest
// is used from the runtime's thread.
#include "rt/osl_raw.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "rt/osl_raw_int.h"

namespace rt {

using namespace osl_detail;

namespace {

std::mutex g_fileTable;    // guards the two below and the copies through the buffer
void* g_bounce = nullptr;  // OSL_BOUNCE_SIZE bytes, page-aligned
OslHandle g_bounceOwner = OSL_NO_HANDLE;

// ---- files: helpers -------------------------------------------------------------

// A transfer refused by O_DIRECT (alignment): the file goes on buffered.
bool DropDirect(int fd, int err) {
  if (err != EINVAL) return false;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || !(fl & O_DIRECT)) return false;
  return fcntl(fd, F_SETFL, fl & ~O_DIRECT) == 0;
}

// Permission bits of new files (before the umask) and the ones the
// attributes change.
constexpr mode_t kModeReadOnly = 0444;
constexpr mode_t kModeReadWrite = 0666;
constexpr mode_t kModeWriteBits = 0222;
constexpr mode_t kModePermissions = 07777;  // with set-id and sticky bits

// The largest position the 32-bit seek reports (all ones is its failure value).
constexpr i64 kSeek32Max = 0xFFFFFFFE;

// The last DateValue of the runtime: 31 December 9999.
constexpr u32 kLastDateValue = 7304850;

// The piece in which a move across file systems copies a file.
constexpr size_t kCopyChunk = 64 * 1024;

// A transfer at the file's current position rather than at an offset.
constexpr i64 kAtPosition = -1;

// The one loop through which every read and write of the layer goes: it goes
// on after EINTR, after a short transfer and after O_DIRECT refused the buffer
// (then buffered), until `length` bytes are done, the file ends (a read) or the
// system refuses. At `offset` with pread/pwrite, which leave the position
// alone; at the current position for kAtPosition.
ssize_t ReadAll(int fd, void* buffer, size_t length, int* err, i64 offset = kAtPosition) {
  size_t done = 0;
  char* p = static_cast<char*>(buffer);
  while (done < length) {
    ssize_t n = offset == kAtPosition
                    ? read(fd, p + done, length - done)
                    : pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      int e = errno;
      if (e == EINTR || DropDirect(fd, e)) continue;
      *err = e;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// A write that the system ends early (no error, nothing written) is a full
// disk; the bytes written before an error are counted.
ssize_t WriteAll(int fd, const void* buffer, size_t length, int* err, i64 offset = kAtPosition) {
  size_t done = 0;
  const char* p = static_cast<const char*>(buffer);
  while (done < length) {
    ssize_t n = offset == kAtPosition
                    ? write(fd, p + done, length - done)
                    : pwrite(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      int e = errno;
      if (e == EINTR || DropDirect(fd, e)) continue;
      *err = e;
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

// The result of a write of `length` bytes of which `done` went out: a write
// that ended early without an error ran out of space.
ErrorCode WriteResult(size_t done, size_t length, int err) {
  if (done == length) return 0;
  return err ? Fail(err) : FailW32(OSL_W32_DISK_FULL);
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

// Files the runtime creates in the shared temporary folder (unique names,
// temporary streams, spill files) are private to the user, as mkstemp makes
// them; elsewhere the umask decides.
bool InTempFolder(const std::string& sys) {
  std::string tmp = TempFolder();
  char real[PATH_MAX];
  if (realpath(tmp.c_str(), real)) tmp = real;
  std::string folder = sys.substr(0, sys.rfind('/'));
  if (folder.empty()) folder = "/";
  if (realpath(folder.c_str(), real)) folder = real;
  return folder == tmp;
}

}  // namespace

// ---- files --------------------------------------------------------------------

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
    mode_t mode = (attributes & OSL_ATTR_READONLY) ? kModeReadOnly : kModeReadWrite;
    if (InTempFolder(sys)) mode &= kPrivateMode;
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
        if (n > 0) done += static_cast<u32>(n);
        if (n < 0 || static_cast<u32>(n) < piece) break;
      }
      if (count) *count = done;
      return WriteResult(done, length, err);
    }
  }
  ssize_t n = WriteAll(h, buffer, length, &err);
  if (n > 0) done = static_cast<u32>(n);
  if (count) *count = done;
  return WriteResult(done, length, err);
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
  if (target > kSeek32Max) return FailW32(OSL_W32_INVALID_PARAMETER);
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
  if (value->date == 0 || value->date > kLastDateValue) return FailW32(OSL_W32_INVALID_PARAMETER);
  std::string sys;
  ErrorCode rc = ExistingName(name, sys);
  if (rc) return rc;
  i64 y;
  u32 m, d;
  CivilFromDays(static_cast<i64>((value->date - 1) / 2) - kDaysYear0, &y, &m, &d);
  u32 ms = value->time ? value->time - 1 : 0;
  struct tm t {};
  t.tm_year = static_cast<int>(y - kTmYearBase);
  t.tm_mon = static_cast<int>(m - 1);
  t.tm_mday = static_cast<int>(d);
  t.tm_hour = static_cast<int>(ms / kMsPerHour % 24);
  t.tm_min = static_cast<int>(ms / kMsPerMinute % 60);
  t.tm_sec = static_cast<int>(ms / kMsPerSecond % 60);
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
  mode_t mode = st.st_mode & kModePermissions;
  mode = (attributes & OSL_ATTR_READONLY) ? (mode & ~kModeWriteBits) : (mode | S_IWUSR);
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
  int outFd = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & kModeAccess);
  if (outFd < 0) {
    int err = errno;
    close(in);
    return FailAt(err, to);
  }
  std::vector<char> buf(kCopyChunk);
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

// ---- private files by system name ---------------------------------------------------

ErrorCode OSL_RawMakeTempFile(const char* folder, const char* prefix, char* name, u32 size,
                              OslHandle* out) {
  if (out) *out = OSL_NO_HANDLE;
  if (name == nullptr && out == nullptr) return FailW32(OSL_W32_INVALID_PARAMETER);
  if (name && size > 0) name[0] = 0;
  std::string path = folder && folder[0] ? folder : TempFolder();
  if (path.empty() || path.back() != '/') path += '/';
  if (prefix) path += prefix;
  path.append(OSL_TEMP_UNIQUE_CHARS, 'X');
  if (name && path.size() >= size) return FailW32(OSL_W32_FILENAME_TOO_LONG);
  int fd = mkostemp(path.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) return FailAt(errno, path, OslOp::Create);
  if (name)
    std::memcpy(name, path.c_str(), path.size() + 1);
  else
    unlink(path.c_str());
  if (out)
    *out = fd;
  else
    close(fd);
  return 0;
}

ErrorCode OSL_RawOpenPrivate(const char* systemName, u32 disposition, u32 flags, OslHandle* out) {
  *out = OSL_NO_HANDLE;
  if (systemName == nullptr || systemName[0] == 0) return FailW32(OSL_W32_PATH_NOT_FOUND);
  const bool existing = disposition & (OSL_OPEN_EXISTING | OSL_OPEN_TRUNCATE);
  const bool create = disposition & OSL_OPEN_CREATE;
  const bool truncate = disposition & OSL_OPEN_TRUNCATE;
  const bool readWrite = (flags & OSL_FILE_ACCESS) == OSL_FILE_READWRITE;
  if (!existing && !create) return FailW32(OSL_W32_INVALID_PARAMETER);
  if (truncate && !readWrite) return FailW32(OSL_W32_ACCESS_DENIED);
  int of = (readWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW;
  if (create) of |= existing ? O_CREAT : O_CREAT | O_EXCL;
  if (truncate) of |= O_TRUNC;
  int fd;
  do {
    fd = open(systemName, of, kPrivateMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailAt(errno, systemName, existing ? OslOp::Generic : OslOp::Create);
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return FailW32(OSL_W32_ACCESS_DENIED);
  }
  *out = fd;
  return 0;
}

ErrorCode OSL_RawDeletePrivate(const char* systemName) {
  if (systemName == nullptr || systemName[0] == 0) return FailW32(OSL_W32_PATH_NOT_FOUND);
  if (unlink(systemName) != 0) return FailAt(errno, systemName);
  return 0;
}

ErrorCode OSL_RawReadAt(OslHandle h, void* buffer, size_t length, u64 offset, size_t* count) {
  if (count) *count = 0;
  if (h < 0) return FailW32(OSL_W32_INVALID_HANDLE);
  if (offset > static_cast<u64>(INT64_MAX) - length) return FailW32(OSL_W32_INVALID_PARAMETER);
  int err = 0;
  ssize_t n = ReadAll(h, buffer, length, &err, static_cast<i64>(offset));
  if (n < 0) return Fail(err);
  if (count) *count = static_cast<size_t>(n);
  return 0;
}

ErrorCode OSL_RawWriteAt(OslHandle h, const void* buffer, size_t length, u64 offset,
                         size_t* count) {
  if (count) *count = 0;
  if (h < 0) return FailW32(OSL_W32_INVALID_HANDLE);
  if (offset > static_cast<u64>(INT64_MAX) - length) return FailW32(OSL_W32_INVALID_PARAMETER);
  int err = 0;
  ssize_t n = WriteAll(h, buffer, length, &err, static_cast<i64>(offset));
  size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  if (count) *count = done;
  return WriteResult(done, length, err);
}

}  // namespace rt
