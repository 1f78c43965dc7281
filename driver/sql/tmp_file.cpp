// tmp_file.cpp: buffered temporary result files (see tmp_file.h).
#include "sql/tmp_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "rt/byteorder.h"

namespace sql {

namespace {

// Writes all `count` bytes at the current position, retrying short writes.
bool writeAll(int fd, const unsigned char* p, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::write(fd, p, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool flushBuffer(TmpFile* file) {
  if (file->failed) return false;
  if (file->fill == 0) return true;
  bool ok = writeAll(file->fd, file->buffer, file->fill);
  file->fill = 0;
  if (!ok) file->failed = true;
  return ok;
}

TmpFile* openHandle(const char* name, int flags) {
  if (name == nullptr || *name == '\0') return nullptr;
  TmpFile* file = new (std::nothrow) TmpFile;
  if (file == nullptr) return nullptr;
  int fd;
  do {
    fd = ::open(name, flags | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    delete file;
    return nullptr;
  }
  file->fd = fd;
  return file;
}

}  // namespace

int TMP_MakeName(const char* folder, std::string& name) {
  name.clear();
  std::string path;
  if (folder != nullptr && *folder != '\0') {
    path = folder;
  } else {
    const char* env = std::getenv("TMPDIR");
    path = (env != nullptr && *env != '\0') ? env : "/tmp";
  }
  if (path.back() != '/') path += '/';
  path += "ZRQXXXXXX";
  int fd = ::mkstemp(path.data());  // O_EXCL, mode 0600
  if (fd < 0) return -1;
  ::close(fd);
  name = std::move(path);
  return 0;
}

int TMP_Delete(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  return ::unlink(name) == 0 ? 0 : -1;
}

TmpFile* TMP_Create(const char* name) { return openHandle(name, O_CREAT | O_TRUNC); }

TmpFile* TMP_Open(const char* name) { return openHandle(name, 0); }

std::size_t TMP_Write(TmpFile* file, const void* bytes, std::size_t count) {
  if (file == nullptr || file->failed) return 0;
  if (count == 0) return 0;
  if (bytes == nullptr) return 0;
  if (file->fill + count > TMP_BUFFER_SIZE) {
    if (!flushBuffer(file)) return 0;
    if (count > TMP_BUFFER_SIZE) {
      if (!writeAll(file->fd, static_cast<const unsigned char*>(bytes), count)) {
        file->failed = true;
        return 0;
      }
      return count;
    }
  }
  std::memcpy(file->buffer + file->fill, bytes, count);
  file->fill += static_cast<std::uint32_t>(count);
  return count;
}

std::int64_t TMP_Read(TmpFile* file, void* buffer, std::size_t count) {
  if (file == nullptr || !flushBuffer(file)) return -1;
  if (count == 0) return 0;
  if (buffer == nullptr) return -1;
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(file->fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;  // end of file
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t TMP_Seek(TmpFile* file, std::int64_t offset, TmpOrigin origin) {
  if (file == nullptr || !flushBuffer(file)) return -1;
  int whence = origin == TmpOrigin::Start     ? SEEK_SET
               : origin == TmpOrigin::Current ? SEEK_CUR
                                              : SEEK_END;
  static_assert(sizeof(off_t) == 8, "temporary files need 64-bit offsets");
  off_t pos = ::lseek(file->fd, static_cast<off_t>(offset), whence);
  return pos < 0 ? -1 : static_cast<std::int64_t>(pos);
}

int TMP_Flush(TmpFile* file) {
  if (file == nullptr) return -1;
  return flushBuffer(file) ? 0 : -1;
}

int TMP_Close(TmpFile* file) {
  if (file == nullptr) return 0;
  bool ok = flushBuffer(file);
  if (::close(file->fd) != 0 && errno != EINTR) ok = false;
  delete file;
  return ok ? 0 : -1;
}

std::uint32_t TMP_SwapBytes32(std::uint32_t value) { return rt::RT_Swap32(value); }

}  // namespace sql
