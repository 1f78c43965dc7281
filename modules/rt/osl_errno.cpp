// osl_errno.cpp: from POSIX errno to the Windows error numbers the runtime's
// codes are built from, and from those to ErrorCodes.
//
// The runtime's catch lists name codes such as 0x5010002 (file not found) and
// 0x5010050 (file exists), and the error texts are keyed by them, so the raw
// layer reports every failure as the Windows number the original platform
// would have given. Failures with no Windows counterpart get a private number
// (OSL_W32_ERRNO_BASE + errno) whose text comes from strerror. A failure is
// never mapped to 0.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "rt/cp.h"
#include "rt/err.h"
#include "rt/osl_raw.h"

namespace rt {

ErrorCode OSL_MapWin32Error(u32 n) {
  switch (n) {
    case 0:
      return 0;
    case OSL_W32_PATH_NOT_FOUND:
    case OSL_W32_BAD_PATHNAME:
      return OSL_ERR_PATH_NOT_FOUND;
    case OSL_W32_FILE_NOT_FOUND:
    case OSL_W32_ACCESS_DENIED:
    case OSL_W32_INVALID_DRIVE:
    case OSL_W32_NOT_READY:
    case OSL_W32_GEN_FAILURE:
    case OSL_W32_SHARING_VIOLATION:
    case OSL_W32_FILE_EXISTS:
    case 107:  // disk change
    case OSL_W32_DISK_FULL:
    case OSL_W32_ALREADY_EXISTS:
      return 0x05010000u + n;
    default:
      return 0x01010000u + (n & 0xFFFF);
  }
}

u32 OSL_Win32FromErrno(int err, OslOp op) {
  switch (err) {
    case ENOENT:
      return OSL_W32_FILE_NOT_FOUND;
    case ENOTDIR:
      return OSL_W32_PATH_NOT_FOUND;
    case ENAMETOOLONG:
      return OSL_W32_FILENAME_TOO_LONG;
    case ELOOP:
      return OSL_W32_BAD_PATHNAME;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return OSL_W32_ACCESS_DENIED;
    case EEXIST:
      return op == OslOp::Create ? OSL_W32_FILE_EXISTS : OSL_W32_ALREADY_EXISTS;
    case EWOULDBLOCK:
      if (op == OslOp::Lock) return OSL_W32_SHARING_VIOLATION;
      break;
    case ETXTBSY:
    case EBUSY:
      return OSL_W32_SHARING_VIOLATION;
    case ENOSPC:
    case EDQUOT:
      return OSL_W32_DISK_FULL;
    case EIO:
      return OSL_W32_GEN_FAILURE;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return OSL_W32_NOT_READY;
    case EMFILE:
    case ENFILE:
      return OSL_W32_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return OSL_W32_NOT_ENOUGH_MEMORY;
    case EBADF:
      return OSL_W32_INVALID_HANDLE;
    case EINVAL:
      return OSL_W32_INVALID_PARAMETER;
    case ENOTEMPTY:
      return OSL_W32_DIR_NOT_EMPTY;
    case EXDEV:
      return OSL_W32_NOT_SAME_DEVICE;
    default:
      break;
  }
  // Also errno 0 after a failure: a private number, never "success".
  return OSL_W32_ERRNO_BASE + static_cast<u32>(err > 0 && err < 0x1000 ? err : 0);
}

u32 OSL_Win32FromErrnoAt(int err, const char* systemPath, OslOp op) {
  if (err != ENOENT || systemPath == nullptr) return OSL_Win32FromErrno(err, op);
  // File not found or path not found: it depends on whether the folder exists.
  std::string folder(systemPath);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return OSL_W32_FILE_NOT_FOUND;  // relative: the cwd exists
  folder.resize(slash == 0 ? 1 : slash);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return OSL_W32_PATH_NOT_FOUND;
  return OSL_W32_FILE_NOT_FOUND;
}

ErrorCode OSL_MapErrno(int err, OslOp op) { return OSL_MapWin32Error(OSL_Win32FromErrno(err, op)); }

namespace {

struct SystemText {
  u32 n;
  const char* text;
};

// The texts of the Windows numbers this layer produces.
constexpr SystemText kSystemTexts[] = {
    {OSL_W32_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {OSL_W32_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {OSL_W32_TOO_MANY_OPEN_FILES, "The system cannot open the file."},
    {OSL_W32_ACCESS_DENIED, "Access is denied."},
    {OSL_W32_INVALID_HANDLE, "The handle is invalid."},
    {OSL_W32_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {OSL_W32_INVALID_DRIVE, "The system cannot find the drive specified."},
    {OSL_W32_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
    {OSL_W32_NO_MORE_FILES, "There are no more files."},
    {OSL_W32_NOT_READY, "The device is not ready."},
    {OSL_W32_GEN_FAILURE, "A device attached to the system is not functioning."},
    {OSL_W32_SHARING_VIOLATION,
     "The process cannot access the file because it is being used by another process."},
    {OSL_W32_FILE_EXISTS, "The file exists."},
    {OSL_W32_INVALID_PARAMETER, "The parameter is incorrect."},
    {OSL_W32_DISK_FULL, "There is not enough space on the disk."},
    {OSL_W32_MOD_NOT_FOUND, "The specified module could not be found."},
    {OSL_W32_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {OSL_W32_NEGATIVE_SEEK,
     "An attempt was made to move the file pointer before the beginning of the file."},
    {OSL_W32_DIR_NOT_EMPTY, "The directory is not empty."},
    {OSL_W32_BAD_PATHNAME, "The specified path is invalid."},
    {OSL_W32_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {OSL_W32_ENVVAR_NOT_FOUND,
     "The system could not find the environment option that was entered."},
    {OSL_W32_FILENAME_TOO_LONG, "The filename or extension is too long."},
};

}  // namespace

u32 OSL_SystemMessage(char* buffer, u32 size, ErrorCode code) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = 0;
  if (!(code & ERR_FLAG_ERROR)) return 0;
  u32 module = ERR_Module(code);
  if (module != OSL_MODULE && module != OSL_WIN32_MODULE) return 0;
  u32 n = ERR_Number(code);
  const char* text = nullptr;
  char work[256];
  for (const SystemText& t : kSystemTexts)
    if (t.n == n) text = t.text;
  if (text == nullptr && n > OSL_W32_ERRNO_BASE && n < OSL_W32_ERRNO_BASE + 0x1000) {
    // strerror_r (GNU form) gives an ASCII text in the C locale.
    text = strerror_r(static_cast<int>(n - OSL_W32_ERRNO_BASE), work, sizeof work);
  }
  if (text == nullptr) return 0;
  std::snprintf(buffer, size, "%s", text);
  CP_AnsiToOem(buffer, buffer);
  return 1;
}

}  // namespace rt
