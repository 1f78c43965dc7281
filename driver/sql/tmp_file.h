// tmp_file.h: buffered handles on the SQL engine's temporary result files.
//
// Result rows are written into flat files of fixed-length records in the
// session's temporary folder and read back at fetch. A TmpFile buffers writes
// in 16384 bytes, so that many short records cost few system calls, and
// passes the buffer to the file before every read or seek, so that a read
// always sees what was written. Reads are not buffered.
//
// Invariant: the file position is the position after the last byte passed to
// the file; the `fill` buffered bytes belong directly behind it.
//
// Files are named by TMP_MakeName: "<folder>/ZRQ" plus six random characters,
// created empty with O_EXCL and mode 0600, so that no other process can slip
// a file or link in under the name. Their owners delete them (TMP_Delete).
// Offsets are 64-bit. Names are system names (UTF-8, "/"); the file work goes
// through the runtime's OS layer (its private files by system name, rt/osl_raw.h),
// which retries interrupted and short transfers.
//
// A failed write is never dropped silently: the first failure makes the
// handle fail, and from then on TMP_Write returns 0, TMP_Read and TMP_Seek -1,
// TMP_Flush and TMP_Close -1. A caller that checks the count of each write
// (and the result of the close) therefore sees a full disk as a short write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rt/osl_raw.h"

namespace sql {

inline constexpr std::size_t TMP_BUFFER_SIZE = 16384;

// The prefix of every temporary result file's name.
inline constexpr const char* TMP_NAME_PREFIX = "ZRQ";

struct TmpFile {
  rt::OslHandle handle = rt::OSL_NO_HANDLE;  // open for reading and writing
  bool failed = false;                       // a write or flush has failed
  std::uint32_t fill = 0;                    // bytes in buffer
  unsigned char buffer[TMP_BUFFER_SIZE];
};

enum class TmpOrigin { Start, Current, End };

// Makes a new, empty file "<folder>/ZRQxxxxxx" (mode 0600, created with
// O_EXCL) and puts its name into `name`. An empty or null folder means the
// temporary folder: $TMPDIR when it is absolute and names a folder, else /tmp.
// Returns 0, or -1 (name cleared) when the file cannot be made.
int TMP_MakeName(const char* folder, std::string& name);

// Removes the file. 0, or -1 when it could not be removed.
int TMP_Delete(const char* name);

// Opens `name` as a new, empty file (an existing file of that name is
// truncated; a symbolic link is refused). nullptr when it cannot be created.
TmpFile* TMP_Create(const char* name);

// Opens an existing file, positioned at its start. nullptr when it cannot be
// opened.
TmpFile* TMP_Open(const char* name);

// Appends `count` bytes at the current position through the buffer. Returns
// `count`, or 0 when the handle has failed (now or before). A write larger
// than the buffer goes straight to the file after the buffer.
std::size_t TMP_Write(TmpFile* file, const void* bytes, std::size_t count);

// Reads up to `count` bytes from the current position: the number read (less
// than `count` at the end of the file, 0 past it), or -1 on failure.
std::int64_t TMP_Read(TmpFile* file, void* buffer, std::size_t count);

// Positions the file; the new position from the start, or -1 on failure
// (also for a position below 0).
std::int64_t TMP_Seek(TmpFile* file, std::int64_t offset, TmpOrigin origin);

// Passes the buffered bytes to the file and empties the buffer. 0, or -1.
int TMP_Flush(TmpFile* file);

// Writes what is buffered, closes the file and frees the handle; the file stays
// on disk. 0, or -1 when a write (now or earlier) or the close failed. A null
// handle is ignored.
int TMP_Close(TmpFile* file);

// The value with its four bytes in reverse order: the big-endian form of a
// bookmark in a result row, so that comparing the bytes orders the numbers.
std::uint32_t TMP_SwapBytes32(std::uint32_t value);

}  // namespace sql
