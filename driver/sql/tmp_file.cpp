// tmp_file.cpp: buffered temporary result files (see tmp_file.h), on the
// private files of the runtime's OS layer.
#include "sql/tmp_file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "rt/byteorder.h"

namespace sql {

namespace {

using rt::OslHandle;

// OSL_RawWrite and OSL_RawRead move at most this many bytes in one call; a
// longer transfer goes in pieces.
constexpr std::size_t kMaxPiece = 1u << 30;

// Writes all `count` bytes at the current position.
bool writeAll(OslHandle h, const unsigned char* p, std::size_t count) {
  while (count > 0) {
    std::uint32_t piece = static_cast<std::uint32_t>(std::min(count, kMaxPiece));
    if (rt::OSL_RawWrite(h, p, piece, nullptr) != 0) return false;
    p += piece;
    count -= piece;
  }
  return true;
}

bool flushBuffer(TmpFile* file) {
  if (file->failed) return false;
  if (file->fill == 0) return true;
  bool ok = writeAll(file->handle, file->buffer, file->fill);
  file->fill = 0;
  if (!ok) file->failed = true;
  return ok;
}

TmpFile* openHandle(const char* name, std::uint32_t disposition) {
  if (name == nullptr || *name == '\0') return nullptr;
  TmpFile* file = new (std::nothrow) TmpFile;
  if (file == nullptr) return nullptr;
  if (rt::OSL_RawOpenPrivate(name, disposition, rt::OSL_FILE_READWRITE, &file->handle) != 0) {
    delete file;
    return nullptr;
  }
  return file;
}

}  // namespace

int TMP_MakeName(const char* folder, std::string& name) {
  name.clear();
  char path[PATH_MAX];
  if (rt::OSL_RawMakeTempFile(folder, TMP_NAME_PREFIX, path, sizeof path, nullptr) != 0) return -1;
  name = path;
  return 0;
}

int TMP_Delete(const char* name) { return rt::OSL_RawDeletePrivate(name) == 0 ? 0 : -1; }

TmpFile* TMP_Create(const char* name) {
  return openHandle(name, rt::OSL_OPEN_CREATE | rt::OSL_OPEN_TRUNCATE);
}

TmpFile* TMP_Open(const char* name) { return openHandle(name, rt::OSL_OPEN_EXISTING); }

std::size_t TMP_Write(TmpFile* file, const void* bytes, std::size_t count) {
  if (file == nullptr || file->failed) return 0;
  if (count == 0) return 0;
  if (bytes == nullptr) return 0;
  if (file->fill + count > TMP_BUFFER_SIZE) {
    if (!flushBuffer(file)) return 0;
    if (count > TMP_BUFFER_SIZE) {
      if (!writeAll(file->handle, static_cast<const unsigned char*>(bytes), count)) {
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
    std::uint32_t piece = static_cast<std::uint32_t>(std::min(count - done, kMaxPiece));
    std::uint32_t got = 0;
    if (rt::OSL_RawRead(file->handle, p + done, piece, &got) != 0) return -1;
    done += got;
    if (got < piece) break;  // end of file
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t TMP_Seek(TmpFile* file, std::int64_t offset, TmpOrigin origin) {
  if (file == nullptr || !flushBuffer(file)) return -1;
  std::uint32_t method = origin == TmpOrigin::Start     ? rt::OSL_SEEK_BEGIN
                         : origin == TmpOrigin::Current ? rt::OSL_SEEK_CURRENT
                                                        : rt::OSL_SEEK_END;
  std::uint64_t pos = 0;
  if (rt::OSL_RawSeek64(file->handle, method, offset, &pos) != 0) return -1;
  return static_cast<std::int64_t>(pos);
}

int TMP_Flush(TmpFile* file) {
  if (file == nullptr) return -1;
  return flushBuffer(file) ? 0 : -1;
}

int TMP_Close(TmpFile* file) {
  if (file == nullptr) return 0;
  bool ok = flushBuffer(file);
  if (rt::OSL_RawClose(file->handle) != 0) ok = false;
  delete file;
  return ok ? 0 : -1;
}

std::uint32_t TMP_SwapBytes32(std::uint32_t value) { return rt::RT_Swap32(value); }

}  // namespace sql
