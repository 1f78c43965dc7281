// osl_raw.h: raw calls of the OS layer, on POSIX.
//
// This is the only place where the runtime calls the system for files,
// directories, processes, libraries, time and pages. Each raw call does one
// system operation and returns an ErrorCode: 0 on success, a status (0x10001
// no more files, 0x10002 stop signal set, 1/2/3 for the results of an open), or
// an error made from a Windows error number through OSL_MapWin32Error. Raw calls
// never raise and never show a message. The raising wrappers are in osl.h.
//
// Names. Every name given to a raw call is an OEM text of at most 259
// characters. At the system call it becomes: OEM -> ANSI (CP_OemToAnsi) ->
// UTF-8; "\" and "/" both separate folders and become "/"; a relative name is
// completed against the runtime's current directory (OSL_RawSetCurrentDir; the
// process's own is never changed). There are no drive letters: a name with
// "X:" gives invalid drive (0x501000F), a UNC name ("\\server\...") bad path
// (0x5010003). Names coming back (find entries, the current and temporary
// directories) are converted the other way and use "\" as separator
// (OSL_PATH_SEP); a system name that has no ANSI form gets "?" for the
// characters that cannot be shown.
//
// Case. Linux names are case-sensitive, the runtime's are not: an open, stat,
// delete or rename of a name that does not exist falls back to a
// case-insensitive match of each missing part within its folder. A find
// matches its pattern case-insensitively.
//
// Sharing. The sharing bits of the file flags are emulated with flock: an
// exclusive open takes LOCK_EX, any shared form LOCK_SH, both without waiting;
// a conflict is a sharing violation (0x5010020). A delete of a file that some
// open still holds is a sharing violation too, as on the original platform.
#pragma once

#include <string>

#include "rt/rt_base.h"

namespace rt {

// ---- limits and small constants ---------------------------------------------

constexpr u32 OSL_NAME_MAX = 260;    // buffer size of a name, terminator included
constexpr char OSL_PATH_SEP = '\\';  // the runtime's separator in names it gets back
constexpr u32 OSL_BOUNCE_SIZE = 8192;

// ---- Windows error numbers the layer produces -------------------------------

constexpr u32 OSL_W32_FILE_NOT_FOUND = 2;
constexpr u32 OSL_W32_PATH_NOT_FOUND = 3;
constexpr u32 OSL_W32_TOO_MANY_OPEN_FILES = 4;
constexpr u32 OSL_W32_ACCESS_DENIED = 5;
constexpr u32 OSL_W32_INVALID_HANDLE = 6;
constexpr u32 OSL_W32_NOT_ENOUGH_MEMORY = 8;
constexpr u32 OSL_W32_INVALID_DRIVE = 15;
constexpr u32 OSL_W32_NOT_SAME_DEVICE = 17;
constexpr u32 OSL_W32_NO_MORE_FILES = 18;
constexpr u32 OSL_W32_NOT_READY = 21;
constexpr u32 OSL_W32_GEN_FAILURE = 31;
constexpr u32 OSL_W32_SHARING_VIOLATION = 32;
constexpr u32 OSL_W32_FILE_EXISTS = 80;
constexpr u32 OSL_W32_INVALID_PARAMETER = 87;
constexpr u32 OSL_W32_DISK_FULL = 112;
constexpr u32 OSL_W32_NEGATIVE_SEEK = 131;
constexpr u32 OSL_W32_DIR_NOT_EMPTY = 145;
constexpr u32 OSL_W32_BAD_PATHNAME = 161;
constexpr u32 OSL_W32_ALREADY_EXISTS = 183;
constexpr u32 OSL_W32_ENVVAR_NOT_FOUND = 203;
constexpr u32 OSL_W32_FILENAME_TOO_LONG = 206;
constexpr u32 OSL_W32_MOD_NOT_FOUND = 126;
constexpr u32 OSL_W32_PROC_NOT_FOUND = 127;
constexpr u32 OSL_W32_DLL_NOT_FOUND = 1157;
// Failures with no Windows number: OSL_W32_ERRNO_BASE + errno (not catchable).
constexpr u32 OSL_W32_ERRNO_BASE = 0xE000;

// ---- error codes ------------------------------------------------------------

constexpr ErrorCode OSL_ERR_FILE_NOT_FOUND = 0x5010002;
constexpr ErrorCode OSL_ERR_PATH_NOT_FOUND = 0x5010003;
constexpr ErrorCode OSL_ERR_ACCESS_DENIED = 0x5010005;
constexpr ErrorCode OSL_ERR_INVALID_DRIVE = 0x501000F;
constexpr ErrorCode OSL_ERR_NOT_READY = 0x5010015;
constexpr ErrorCode OSL_ERR_GEN_FAILURE = 0x501001F;
constexpr ErrorCode OSL_ERR_SHARING = 0x5010020;
constexpr ErrorCode OSL_ERR_FILE_EXISTS = 0x5010050;
constexpr ErrorCode OSL_ERR_DISK_CHANGE = 0x501006B;
constexpr ErrorCode OSL_ERR_DISK_FULL = 0x5010070;
constexpr ErrorCode OSL_ERR_ALREADY_EXISTS = 0x50100B7;
constexpr ErrorCode OSL_ERR_BAD_FILE_TYPE = 0x1010006;
constexpr ErrorCode OSL_ERR_MOD_NOT_FOUND = 0x101007E;
constexpr ErrorCode OSL_ERR_PROC_NOT_FOUND = 0x101007F;
constexpr ErrorCode OSL_ERR_ENV_NOT_FOUND = 0x10100CB;
constexpr ErrorCode OSL_ERR_NOT_SUPPORTED = 0x10103E6;
constexpr ErrorCode OSL_ERR_ARGS_TOO_LONG = 0x10103E7;
constexpr ErrorCode MEM_ERR_STACK = 0x10F0001;

// Results of an open.
constexpr ErrorCode OSL_OPENED = 1;
constexpr ErrorCode OSL_CREATED = 2;
constexpr ErrorCode OSL_TRUNCATED = 3;

// ---- the error map ----------------------------------------------------------

// Windows error number -> ErrorCode: 0 -> 0; the eleven file and device numbers
// (2, 3 and 161, 5, 15, 21, 31, 32, 80, 107, 112, 183) -> 0x0501nnnn, catchable;
// any other n -> 0x01010000 + n.
ErrorCode OSL_MapWin32Error(u32 n);

// What a failing system call was doing, where errno alone does not say which
// Windows number is meant.
enum class OslOp : u8 {
  Generic,  // EEXIST -> 183
  Create,   // an exclusive create: EEXIST -> 80
  Lock,     // flock: EWOULDBLOCK -> 32
};
// errno -> Windows error number, never 0: ENOENT 2 (OSL_Win32FromErrnoAt tells 3),
// ENOTDIR 3, ENAMETOOLONG 206, EACCES EPERM EISDIR EROFS 5, EEXIST 80/183,
// EWOULDBLOCK (flock) ETXTBSY EBUSY 32, ENOSPC EDQUOT 112, EIO 31,
// ENXIO ENODEV ENOMEDIUM 21, EMFILE ENFILE 4, ENOMEM 8, EBADF 6, EINVAL 87,
// ENOTEMPTY 145, EXDEV 17, ELOOP 161; any other errno (and 0) OSL_W32_ERRNO_BASE + errno.
u32 OSL_Win32FromErrno(int err, OslOp op = OslOp::Generic);
// The same for a call on `systemPath`: ENOENT gives 3 when the folder of the
// path does not exist, else 2.
u32 OSL_Win32FromErrnoAt(int err, const char* systemPath, OslOp op = OslOp::Generic);
// Both steps: errno -> Windows number -> ErrorCode.
ErrorCode OSL_MapErrno(int err, OslOp op = OslOp::Generic);

// ---- names at the system boundary ------------------------------------------

// OEM runtime name -> system name (UTF-8, "/", absolute). 0 or the error.
// `out` holds at least `size` bytes; a result that does not fit gives 206.
ErrorCode OSL_SystemName(const char* name, char* out, u32 size);
// System name -> OEM runtime name with "\" separators, cut to `size` - 1
// bytes and always terminated.
void OSL_RuntimeName(const char* systemName, char* out, u32 size);

// ---- file flags, attributes, dispositions ----------------------------------

// File flags (OslFile::flags, OSL_RawOpen).
constexpr u32 OSL_FILE_ACCESS = 0x7;  // bits 0-2: 2 read and write, else read only
constexpr u32 OSL_FILE_READWRITE = 0x2;
constexpr u32 OSL_FILE_SHARE = 0x70;  // bits 4-6
constexpr u32 OSL_FILE_SHARE_READ = 0x20;
constexpr u32 OSL_FILE_SHARE_WRITE = 0x30;
constexpr u32 OSL_FILE_SHARE_ALL = 0x40;  // anything else: exclusive
constexpr u32 OSL_FILE_UNBUFFERED = 0x1000;
constexpr u32 OSL_FILE_NOCRITBOX = 0x2000;
constexpr u32 OSL_FILE_WRITETHROUGH = 0x4000;

// Open dispositions (combinable).
constexpr u32 OSL_OPEN_EXISTING = 0x01;
constexpr u32 OSL_OPEN_TRUNCATE = 0x02;
constexpr u32 OSL_OPEN_CREATE = 0x10;

// Windows file attributes, as the layer reports them: directory 0x10;
// read-only 0x01 when the owner may not write; 0x20 for every other file.
// Hidden and system are never reported; on create only read-only has an
// effect (the file is made without write permission).
constexpr u32 OSL_ATTR_READONLY = 0x01;
constexpr u32 OSL_ATTR_HIDDEN = 0x02;
constexpr u32 OSL_ATTR_SYSTEM = 0x04;
constexpr u32 OSL_ATTR_DIRECTORY = 0x10;
constexpr u32 OSL_ATTR_ARCHIVE = 0x20;
constexpr u32 OSL_ATTR_NORMAL = 0x80;

// ---- files ------------------------------------------------------------------

// A system file handle (a file descriptor); OSL_NO_HANDLE when none.
using OslHandle = i32;
constexpr OslHandle OSL_NO_HANDLE = -1;

// A date and time of the runtime: DateValue (2 x days since 1 January of year
// 0 + 1, 0 undefined) and TimeValue (milliseconds since midnight + 1).
struct OslDateTime {
  u32 date;
  u32 time;
};

// Opens or creates `name`. The existing file is opened first; only when it does
// not exist (file not found) and the disposition has OSL_OPEN_CREATE is it
// created. Opened: with OSL_OPEN_TRUNCATE it is emptied (3), else with
// OSL_OPEN_EXISTING it is kept (1), else it is closed again and the result is
// file exists (0x5010050). Created: 2. A disposition of OSL_OPEN_CREATE alone
// never opens an existing file. A directory cannot be opened (access denied).
// Unbuffered (0x1000): O_DIRECT where the file system takes it, with the one
// bounce buffer for unaligned transfers; a file that cannot get the buffer, or
// whose file system refuses O_DIRECT, is opened buffered. Write-through: O_DSYNC.
ErrorCode OSL_RawOpen(const char* name, OslHandle* out, u32 attributes, u32 disposition, u32 flags);
// Reads or writes at the current position until `length` bytes are done or
// the file ends (read); *count receives the bytes done. A write that cannot
// finish for lack of space gives disk full (0x5010070).
ErrorCode OSL_RawRead(OslHandle h, void* buffer, u32 length, u32* count);
ErrorCode OSL_RawWrite(OslHandle h, const void* buffer, u32 length, u32* count);
// Releases the bounce buffer when this file owns it, then closes (which also
// drops the file's lock).
ErrorCode OSL_RawClose(OslHandle h);
// method: 0 begin, 1 current, 2 end. The 32-bit form fails with 87 when the
// new position does not fit in 32 bits, with 131 when it would be negative.
constexpr u32 OSL_SEEK_BEGIN = 0;
constexpr u32 OSL_SEEK_CURRENT = 1;
constexpr u32 OSL_SEEK_END = 2;
ErrorCode OSL_RawSeek(OslHandle h, u32 method, i32 offset, u32* position);
// The 64-bit form (the two 32-bit halves of the original are one value here);
// `position` may be null.
ErrorCode OSL_RawSeek64(OslHandle h, u32 method, i64 offset, u64* position);
// Sets the end of file; the position stays where it was.
ErrorCode OSL_RawSetSize(OslHandle h, u32 size);
ErrorCode OSL_RawSetSize64(OslHandle h, u64 size);
// The current size of an open file (64-bit).
ErrorCode OSL_RawGetSize64(OslHandle h, u64* size);
// 0 disk file (regular file or directory), 1 pipe or socket, 2 character
// device; anything else 0x1010006.
ErrorCode OSL_RawGetFileType(OslHandle h, u32* type);
ErrorCode OSL_RawFlush(OslHandle h);
// The file that owns the bounce buffer, OSL_NO_HANDLE when none does.
OslHandle OSL_RawBounceOwner();
// The last-write time in local time, through the DOS form (even seconds,
// 1 January 1980 at the earliest).
ErrorCode OSL_RawGetFileTime(const char* name, OslDateTime* out);
// Sets the last-write time from a local date and time through the DOS form
// (year stored as (year - 1980) modulo 128). Opens the file for read and write,
// exclusively, as the original does.
ErrorCode OSL_RawSetFileTime(const char* name, const OslDateTime* value);
ErrorCode OSL_RawGetAttributes(const char* name, u32* attributes);
// Only read-only has an effect: it clears or restores the write permissions.
ErrorCode OSL_RawSetAttributes(const char* name, u32 attributes);
// Moves a file or folder; fails with 183 when the new name exists. Files move
// across file systems by copy and delete.
ErrorCode OSL_RawRename(const char* newName, const char* oldName);
// Puts a file in place of another in one step (both in one folder): a reader
// opening the new name sees the old file or the new one, never none. An
// existing file of the new name is replaced.
ErrorCode OSL_RawReplaceFile(const char* newName, const char* oldName);
ErrorCode OSL_RawDelete(const char* name);

// ---- private files by system name -------------------------------------------

// Files private to the process, named by their system names (UTF-8, "/") as
// they stand: no code-page conversion, no completion against the runtime's
// current directory, no case fallback and no sharing lock. A symbolic link is
// never followed (bad path, 161), a directory is never opened (access
// denied), a new file gets mode 0600. The SQL engine keeps its temporary
// result files and the sort its scratch files this way. The handles are
// ordinary ones: OSL_RawRead, OSL_RawWrite, OSL_RawSeek64, OSL_RawGetSize64,
// OSL_RawSetSize64 and OSL_RawClose take them.

// The six characters that make a temporary name unique.
constexpr u32 OSL_TEMP_UNIQUE_CHARS = 6;

// Makes a new file "<folder>/<prefix>" plus OSL_TEMP_UNIQUE_CHARS random
// characters, created with O_EXCL and mode 0600, so that no other process can
// plant a file or a link under the name. A null or empty folder means the
// temporary folder ($TMPDIR when it is absolute and names a folder, else
// /tmp: the folder of OSL_RawTempPath). With `name`, the file's system name
// goes there (`size` bytes; 206 when it would not fit, and nothing is made);
// with a null `name` the file is unlinked at once and lasts only as long as
// its handle. With `out` the file stays open for reading and writing; with a
// null `out` it is closed again. Giving neither is an invalid parameter (87).
ErrorCode OSL_RawMakeTempFile(const char* folder, const char* prefix, char* name, u32 size,
                              OslHandle* out);
// Opens `systemName` by the dispositions of OSL_RawOpen: OSL_OPEN_EXISTING
// opens an existing file, OSL_OPEN_TRUNCATE opens and empties it (read and
// write access only), OSL_OPEN_CREATE creates a missing one (alone: only a new
// one, file exists 80 otherwise). `flags`: OSL_FILE_READWRITE, else read only.
// 0 or the error.
ErrorCode OSL_RawOpenPrivate(const char* systemName, u32 disposition, u32 flags, OslHandle* out);
// Removes the file `systemName` (no sharing check: an open handle keeps the
// file until it is closed).
ErrorCode OSL_RawDeletePrivate(const char* systemName);
// Read and write at `offset`, leaving the file position alone, with the same
// rule as OSL_RawRead and OSL_RawWrite: a read goes on until `length` bytes are
// done or the file ends, a write until all are written (else disk full
// 0x5010070 or the error); EINTR and short transfers are retried. *count (may
// be null) receives the bytes done.
ErrorCode OSL_RawReadAt(OslHandle h, void* buffer, size_t length, u64 offset, size_t* count);
ErrorCode OSL_RawWriteAt(OslHandle h, const void* buffer, size_t length, u64 offset, size_t* count);

// ---- directory search -------------------------------------------------------

// A directory search. The attribute mask of OSL_RawFindFirst works as an
// include mask: directory entries (also "." and "..") are returned only when
// it has OSL_ATTR_DIRECTORY. The pattern's last part may hold "*" and "?";
// "*.*" matches every name, "x.*" also "x"; matching ignores case.
struct OslFind {
  u32 date;                 // last-write date (DateValue, local, through the DOS form)
  u32 time;                 // last-write time (TimeValue)
  u32 size;                 // size, low 32 bits
  u32 attributes;           // OSL_ATTR_*
  char name[OSL_NAME_MAX];  // OEM, zero-terminated
  u32 sizeHigh;             // size, high 32 bits
  // The search itself: keep out.
  void* handle;                   // the open directory, null when none
  u32 wanted;                     // include mask
  char mask[OSL_NAME_MAX];        // ANSI pattern of the last part
  char folder[4 * OSL_NAME_MAX];  // system name of the folder, ending in "/"
};

// Starts a search and fills the record with the first match; no match (or a
// missing file) gives the status 0x10001, a missing folder 0x5010003.
ErrorCode OSL_RawFindFirst(const char* pattern, OslFind* find, u32 attributes);
// The next match; the end gives 0x10001.
ErrorCode OSL_RawFindNext(OslFind* find);
// Ends the search (nothing when none is open). Always 0.
ErrorCode OSL_RawFindClose(OslFind* find);

// ---- directories and drives -------------------------------------------------

// A trailing separator is removed first.
ErrorCode OSL_RawCreateDir(const char* name);
ErrorCode OSL_RawRemoveDir(const char* name);
// Sets the runtime's own current directory, against which relative names are
// completed; the process's current directory is never changed (other threads
// of the host rely on it). The folder must exist.
ErrorCode OSL_RawSetCurrentDir(const char* name);
// Drive 0: the runtime's current directory (the process's until one is set),
// ending in "\". Drive 256: an empty text. Drives 1 to 26 do not exist here:
// 0x501000F. `buffer` holds OSL_NAME_MAX bytes.
ErrorCode OSL_RawGetCurrentDir(u32 drive, char* buffer);

// Drive numbers: 1-26 for "A:" to "Z:", 256 for a name beginning with two
// separators, 0 otherwise (the one root or a relative name).
constexpr u32 OSL_DRIVE_UNC = 256;
constexpr u32 OSL_DRIVE_LAST = 26;  // "Z:"
u32 OSL_DriveNumber(const char* path);
// "X:" for 1 to 26, empty for 0 and 256. `buffer` holds at least 3 bytes.
void OSL_DriveName(u32 drive, char* buffer);
// "X:\" for 1 to 26, "\" otherwise. `buffer` holds at least 4 bytes.
void OSL_DriveRoot(u32 drive, char* buffer);
// The path past a leading "X:".
const char* OSL_SkipDrive(const char* path);

// $TMPDIR (when it names a folder), else "/tmp", in runtime form ending in "\".
ErrorCode OSL_RawTempPath(char* buffer);
// Space of the file system holding `path` (the current directory when empty):
// [0] total and [1] free KB (clamped to 32 bits); when a block is smaller than
// 1 KB, [0] and [1] count whole KB of blocks and [2], [3] the blocks left over,
// else [2] and [3] are 0.
ErrorCode OSL_RawDiskFree(const char* path, u32 out[4]);
// Flag 1 when the block device holding `path` (its nearest existing folder)
// says it is removable; 0 for everything else (also when it cannot tell).
ErrorCode OSL_RawIsRemovable(const char* path, u32* flag);

// ---- memory -----------------------------------------------------------------

// Anonymous private read-write pages of at least `bytes` bytes, page-aligned
// and zero-filled; null when the system refuses them or `bytes` is 0.
void* OSL_RawPageAlloc(size_t bytes);
// Returns pages from OSL_RawPageAlloc; `bytes` is the size they were asked
// with. A null pointer does nothing.
void OSL_RawPageFree(void* p, size_t bytes);
// Test hook: the next `n` page allocations succeed and every later one fails,
// until the hook is set again; n = 0 makes the very next one fail, n = -1
// (the start state) never fails.
void OSL_RawPageFailAfter(int n);
// Available physical memory in bytes, clamped to 32 bits.
ErrorCode OSL_RawAvailMemory(u32* bytes);

// ---- processes --------------------------------------------------------------

// The exit-code record of a started program: its second word receives the code.
struct OslExitRecord {
  u32 reserved;
  u32 exitCode;
};

// The function called every OSL_PUMP_INTERVAL_MS while a started program runs
// (null: none).
constexpr u32 OSL_PUMP_INTERVAL_MS = 10;
using OslWaitCallback = void (*)();
extern OslWaitCallback OSL_PumpMessages;

// Starts `program` with `arguments` (Windows command-line quoting; no shell is
// involved). Path mode 4 takes the name as given; any other mode completes a
// relative name against the runtime's current directory. With `addSuffix` the
// program suffix ("" here) is appended. `environment` is a block of
// "NAME=value" texts ending in an empty one, null for the runtime's own. Unless
// `noWait`, waits for the end and stores the exit code (128 + the signal for a
// program that was killed) in `record` when given. On failure the command line
// tried goes into `commandLine` (OSL_COMMAND_LINE_SIZE bytes) when given.
constexpr u32 OSL_COMMAND_LINE_SIZE = 3 * OSL_NAME_MAX;
ErrorCode OSL_RawExecute(const char* program, u32 pathMode, u32 addSuffix, const char* arguments,
                         const char* environment, OslExitRecord* record, char* commandLine,
                         u32 noWait);
// When `text` contains a blank: removes its quotes and encloses it in quotes,
// returns its new end. Null when it contains none, or when the quoted text
// would not fit in `size` bytes (then the text is unchanged).
char* OSL_QuoteArgument(char* text, u32 size);

// ---- libraries --------------------------------------------------------------

// A loaded library (the dynamic loader's handle); null when none.
using OslModule = void*;

// The ordinal rule: ordinal N of one of our libraries is the exported C symbol
// "veldr_ordinal_N" (N in decimal). `buffer` holds at least 32 bytes.
constexpr const char* OSL_ORDINAL_PREFIX = "veldr_ordinal_";
void OSL_OrdinalSymbol(u32 ordinal, char* buffer, u32 size);
// The function of ordinal 1001, called right after a load when the library has
// it: (program directory, the library's name, the environment block).
constexpr u32 OSL_ORDINAL_ATTACH = 1001;
using OslAttachFn = void (*)(const char* programDir, const char* name, const char* environment);

// Loads a library by its name made absolute (never through a search path),
// resolving every symbol at once and keeping them private (RTLD_NOW |
// RTLD_LOCAL). On failure the name tried goes into `nameBuffer` (OSL_NAME_MAX
// bytes, may be null) and the result is 0x101007E; a library whose file or
// folder others than its owner or root can write is not loaded at all:
// OSL_ERR_ACCESS_DENIED, the reason in OSL_RawLoaderMessage. Then calls
// ordinal 1001 when the library has it (the Plain form does not).
ErrorCode OSL_RawLoadLibrary(const char* name, OslModule* out, char* nameBuffer);
ErrorCode OSL_RawLoadLibraryPlain(const char* name, OslModule* out, char* nameBuffer);
// The entry point of a length-prefixed name (the text after the length byte,
// also zero-terminated); 0x101007F when missing.
ErrorCode OSL_RawGetProc(const OslModule* module, const char* prefixedName, void** out);
// The entry point of an ordinal (OSL_OrdinalSymbol); 0x101007F when missing.
ErrorCode OSL_RawGetOrdinal(const OslModule* module, u32 ordinal, void** out);
// Loads a library and resolves its ordinals 1 to n into `table`; when one is
// missing the library is freed again, `nameBuffer` receives
// "<name>:<symbol>" (the name and the symbol tried) and the result is 0x101007F.
ErrorCode OSL_RawLoadOrdinals(const char* name, OslModule* out, char* nameBuffer, u32 n,
                              void** table);
// 1 when code may be loaded from the library file `path`: a regular file that,
// like its folder, nobody but its owner or root can write. *real receives the
// file's real path (links resolved; empty when there is no such file), *why
// the reason of a refusal.
bool OSL_TrustedLibraryFile(const char* path, std::string* real, std::string* why);
// Nothing when *module is null; else clears it and frees the library.
ErrorCode OSL_RawFreeLibrary(OslModule* module);
// The last loader message (dlerror) of this layer, for diagnostics; "" when none.
const char* OSL_RawLoaderMessage();

// ---- system -----------------------------------------------------------------

// The system's error mode. There are no critical-error boxes on this platform:
// the value is only kept (flag 1 -> 0x8000, flag 0 -> 0x8001). Returns the
// previous mode; OSL_ApplyErrorMode returns 0.
u32 OSL_SetErrorMode(u32 flag);
ErrorCode OSL_ApplyErrorMode(u32 flag);
u32 OSL_ErrorMode();

// Version: constants of the platform the runtime was written for (5.00, NT).
u32 OSL_WinVersion();
u32 OSL_CheckWinVersion();
u32 OSL_Platform();
u32 OSL_IsNT();
const char* OSL_PlatformName();

// The system's text for a code carrying a Windows error number (modules 0x01
// and 0x1A) in OEM, cut to `size`; 1 when there was one, else 0.
u32 OSL_SystemMessage(char* buffer, u32 size, ErrorCode code);
// A message box with style 0x2030 through the runtime's message hook.
u32 OSL_RawMessageBox(const char* text);
// The local date and time (milliseconds included); either output may be null.
void OSL_RawNow(u32* date, u32* time);
void OSL_Sleep(u32 milliseconds);
// No sound on this platform: does nothing.
void OSL_Beep(u32 frequency, u32 duration);
// Milliseconds of CLOCK_MONOTONIC, as a wrapping 32-bit count.
u32 OSL_TickCount();

// The stop signal: "PROCESS_" and the process id in decimal (`buffer` holds at
// least OSL_STOP_SIGNAL_NAME_SIZE bytes). Another process sets it to ask this
// one to stop.
constexpr u32 OSL_STOP_SIGNAL_NAME_SIZE = 24;
void OSL_StopSignalName(char* buffer, u32 pid);
// Wait 0 tests, wait 1 waits; 0x10002 when it was set (reset by this), 0 when not.
ErrorCode OSL_WaitStopSignal(u32 wait);
// Sets the stop signal of process `pid` (the other side of the signal), a
// process of the same user; OSL_ERR_FILE_NOT_FOUND when it has none.
ErrorCode OSL_SetStopSignal(u32 pid);
// The descriptor of the own stop signal (made on first use) for poll: it is
// readable while the signal is set. -1 when it cannot be made.
int OSL_StopSignalFd();

// The folder of this user's process-shared objects (stop signals, locks,
// pipes): $XDG_RUNTIME_DIR/veldr, else the temporary folder's "veldr-<uid>";
// made with mode 0700 and used only when it is a folder of this user that
// nobody else may enter (else OSL_ERR_ACCESS_DENIED).
ErrorCode OSL_PrivateFolder(std::string* out);

// The environment block: the process's environment taken once, at the first
// use, as "NAME=value" texts in OEM ending in an empty text.
const char* OSL_EnvironmentBlock();

// Exit hook, called by the console code when it finds the stop signal set.
using OslExitHook = void (*)();
void OSL_SetExitHook(OslExitHook hook);
OslExitHook OSL_GetExitHook();

// ---- stack space ------------------------------------------------------------

// Raises 0x10F0001 when `n` more bytes (rounded up to 4) would not fit on the
// calling thread's stack (with a safety margin), instead of letting it fault.
void MEM_StackProbe(u32 n);
// Raises 0x10F0001 for a null pointer, else returns it.
void* MEM_StackCheck(void* p);
void MEM_StackZero(void* p, u32 n);
// The runtime does not limit the stack: 0x7FFFFFFF.
u32 MEM_StackAvailable();

}  // namespace rt
