// tmp_file.h: buffered handles on the SQL engine's temporary result files.
//
// Result rows are written into flat files of fixed-length records in the
// session's temporary folder and read back at fetch. A TmpFile buffers writes
// in 16384 bytes, so that many short records cost few system calls, and
// passes the buffer to the file before every read or seek, so that a read
// always sees what was written. Reads are not buffered.
//
// Invariant: `position` is the offset after the last byte passed to the file;
// the `fill` buffered bytes belong directly behind it. Every transfer goes to
// an offset of its own (the positional calls of rt/osl_raw.h), so that several
// handles on one file never move each other's position.
//
// The files TMP_MakeName makes have no name on disk: each is created in the
// folder with O_EXCL and mode 0600 and unlinked at once, and the process keeps
// one handle on it until TMP_Delete. The name it hands out ("<folder>/ZRQ"
// plus six characters, unique in the process) is a key of that table: the
// TMP_ calls and TMP_OpenHandle open the kept file under it. So a process that
// dies, also by SIGKILL, leaves no result data behind, and no other process
// can reach the file by a name. Other names are files on disk, taken as they
// stand. Offsets are 64-bit. Names are system names (UTF-8, "/"); the file
// work goes through the runtime's OS layer (its private files by system name,
// rt/osl_raw.h), which retries interrupted and short transfers.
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
  std::uint64_t position = 0;                // where the buffered bytes go
  std::uint32_t fill = 0;                    // bytes in buffer
  unsigned char buffer[TMP_BUFFER_SIZE];
};

enum class TmpOrigin { Start, Current, End };

// Makes a new, empty file in `folder` (mode 0600, created with O_EXCL and
// unlinked at once; see above) and puts its name "<folder>/ZRQxxxxxx" into
// `name`. An empty or null folder means the temporary folder: $TMPDIR when it
// is absolute and names a folder, else /tmp. Returns 0, or -1 (name cleared)
// when the file cannot be made.
int TMP_MakeName(const char* folder, std::string& name);

// Removes the file: one of TMP_MakeName's is gone once the handles opened on
// it are closed. 0, or -1 when there is no such file.
int TMP_Delete(const char* name);

// Opens `name` as a new, empty file (an existing file of that name is
// truncated; a symbolic link is refused). nullptr when it cannot be created.
TmpFile* TMP_Create(const char* name);

// Opens an existing file, positioned at its start. nullptr when it cannot be
// opened.
TmpFile* TMP_Open(const char* name);

// Opens an existing file as a plain handle of the OS layer (for its
// positional calls; the caller closes it with OSL_RawClose): a new handle on
// one of TMP_MakeName's files, else the file of that name, read only unless
// `readWrite`. 0, or -1 with `out` OSL_NO_HANDLE.
int TMP_OpenHandle(const char* name, bool readWrite, rt::OslHandle& out);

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
