// tmp_file.cpp: buffered temporary result files (see tmp_file.h), on the
// private files of the runtime's OS layer, and the process's table of the
// unlinked files it made.
#include "sql/tmp_file.h"

#include <fcntl.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "rt/byteorder.h"

namespace sql {

namespace {

using rt::OslHandle;

// The files TMP_MakeName made, by the names it gave them: the process's own
// handle on each, which keeps the unlinked file until TMP_Delete.
struct Kept {
  std::mutex lock;
  std::map<std::string, OslHandle> files;
};

Kept& kept() {
  static Kept* table = new Kept;  // never destroyed: handles may outlive static destructors
  return *table;
}

// A new handle on the kept file `name` (its own descriptor, for the positional
// calls), else OSL_NO_HANDLE; `found` tells whether the name is a kept one.
OslHandle reopenKept(const char* name, bool& found) {
  Kept& k = kept();
  std::lock_guard<std::mutex> guard(k.lock);
  const auto it = k.files.find(name);
  found = it != k.files.end();
  if (!found) return rt::OSL_NO_HANDLE;
  const int fd = ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? rt::OSL_NO_HANDLE : fd;
}

bool flushBuffer(TmpFile* file) {
  if (file->failed) return false;
  if (file->fill == 0) return true;
  const bool ok =
      rt::OSL_RawWriteAt(file->handle, file->buffer, file->fill, file->position, nullptr) == 0;
  if (ok) file->position += file->fill;
  file->fill = 0;
  if (!ok) file->failed = true;
  return ok;
}

TmpFile* adopt(OslHandle handle) {
  if (handle == rt::OSL_NO_HANDLE) return nullptr;
  TmpFile* file = new (std::nothrow) TmpFile;
  if (file == nullptr) {
    rt::OSL_RawClose(handle);
    return nullptr;
  }
  file->handle = handle;
  return file;
}

TmpFile* openHandle(const char* name, std::uint32_t disposition) {
  if (name == nullptr || *name == '\0') return nullptr;
  bool found = false;
  OslHandle handle = reopenKept(name, found);
  if (found) {
    if (handle != rt::OSL_NO_HANDLE && (disposition & rt::OSL_OPEN_TRUNCATE) &&
        rt::OSL_RawSetSize64(handle, 0) != 0) {
      rt::OSL_RawClose(handle);
      handle = rt::OSL_NO_HANDLE;
    }
  } else if (rt::OSL_RawOpenPrivate(name, disposition, rt::OSL_FILE_READWRITE, &handle) != 0) {
    handle = rt::OSL_NO_HANDLE;
  }
  return adopt(handle);
}

}  // namespace

int TMP_MakeName(const char* folder, std::string& name) {
  name.clear();
  char path[PATH_MAX];
  for (;;) {
    OslHandle handle = rt::OSL_NO_HANDLE;
    if (rt::OSL_RawMakeTempFile(folder, TMP_NAME_PREFIX, path, sizeof path, &handle) != 0)
      return -1;
    // Unlinked at once: from now on only the kept handle reaches the file.
    const bool unlinked = rt::OSL_RawDeletePrivate(path) == 0;
    Kept& k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    if (!unlinked || k.files.count(path) != 0) {
      // A name still in use (its file was unlinked and the name drawn again)
      // would be ambiguous; one that cannot be unlinked would stay on disk.
      rt::OSL_RawClose(handle);
      if (!unlinked) return -1;
      continue;
    }
    k.files.emplace(path, handle);
    name = path;
    return 0;
  }
}

int TMP_Delete(const char* name) {
  if (name == nullptr) return -1;
  OslHandle handle = rt::OSL_NO_HANDLE;
  {
    Kept& k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    const auto it = k.files.find(name);
    if (it != k.files.end()) {
      handle = it->second;
      k.files.erase(it);
    }
  }
  if (handle != rt::OSL_NO_HANDLE) return rt::OSL_RawClose(handle) == 0 ? 0 : -1;
  return rt::OSL_RawDeletePrivate(name) == 0 ? 0 : -1;
}

TmpFile* TMP_Create(const char* name) {
  return openHandle(name, rt::OSL_OPEN_CREATE | rt::OSL_OPEN_TRUNCATE);
}

TmpFile* TMP_Open(const char* name) { return openHandle(name, rt::OSL_OPEN_EXISTING); }

int TMP_OpenHandle(const char* name, bool readWrite, rt::OslHandle& out) {
  out = rt::OSL_NO_HANDLE;
  if (name == nullptr || *name == '\0') return -1;
  bool found = false;
  out = reopenKept(name, found);
  if (found) return out == rt::OSL_NO_HANDLE ? -1 : 0;
  const std::uint32_t flags = readWrite ? rt::OSL_FILE_READWRITE : 0;
  if (rt::OSL_RawOpenPrivate(name, rt::OSL_OPEN_EXISTING, flags, &out) == 0) return 0;
  out = rt::OSL_NO_HANDLE;
  return -1;
}

std::size_t TMP_Write(TmpFile* file, const void* bytes, std::size_t count) {
  if (file == nullptr || file->failed) return 0;
  if (count == 0) return 0;
  if (bytes == nullptr) return 0;
  if (file->fill + count > TMP_BUFFER_SIZE) {
    if (!flushBuffer(file)) return 0;
    if (count > TMP_BUFFER_SIZE) {
      if (rt::OSL_RawWriteAt(file->handle, bytes, count, file->position, nullptr) != 0) {
        file->failed = true;
        return 0;
      }
      file->position += count;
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
  std::size_t done = 0;
  if (rt::OSL_RawReadAt(file->handle, buffer, count, file->position, &done) != 0) return -1;
  file->position += done;
  return static_cast<std::int64_t>(done);
}

std::int64_t TMP_Seek(TmpFile* file, std::int64_t offset, TmpOrigin origin) {
  if (file == nullptr || !flushBuffer(file)) return -1;
  std::int64_t base = 0;
  if (origin == TmpOrigin::Current) {
    base = static_cast<std::int64_t>(file->position);
  } else if (origin == TmpOrigin::End) {
    std::uint64_t size = 0;
    if (rt::OSL_RawGetSize64(file->handle, &size) != 0) return -1;
    base = static_cast<std::int64_t>(size);
  }
  if (offset < -base || offset > INT64_MAX - base) return -1;
  file->position = static_cast<std::uint64_t>(base + offset);
  return base + offset;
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
