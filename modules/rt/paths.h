// paths.h: paths, the directory walk, unique file names and timers.
//
// Small services between the OS layer (osl_raw.h, osl.h) and the users of
// files:
// - completing a relative path against one of a few base folders, splitting a
//   path into folder, base name and extension and filling missing parts from a
//   default, testing for a directory;
// - the process's program path, program directory and the runtime's base name,
//   and the paths of the runtime's side files (".etx", ".cfg", ...) built from
//   them;
// - a walk over a directory tree with a callback, with the module catch list
//   OSL_DirCatch;
// - loading one of our libraries from a base folder with its entry points by
//   ordinal;
// - files with unique eight-letter names, created without a race;
// - millisecond timers on the monotonic tick count.
//
// Paths are runtime names: OEM texts with "\" as separator, at most 259
// characters plus the terminator (OSL_NAME_MAX). There are no drive letters on
// this platform: a path that begins with a separator starts at the one root.
// Input may use "/" as well ("/" and "\" both separate folders; completion
// turns "/" into "\"). A buffer that receives a path holds OSL_NAME_MAX bytes
// unless stated otherwise.
#pragma once

#include "rt/osl.h"

namespace rt {

// ---- process-wide names -------------------------------------------------------

// The program path: the file of the library (or program) this runtime is
// linked into, absolute, in runtime form, with its extension cut off
// (".../veldr.so" gives "...\veldr"). Taken once per process on first use.
const char* OSL_ProgramPath();
// The program directory, ending in "\": the folder of the program path unless
// OSL_SetProgramDirectory set another one first (the driver sets the data
// source's program folder before the runtime starts).
const char* OSL_ProgramDirectory();
// Takes the program path and directory now (once per process; the getters
// above do it on first use as well). A file name that does not fit in 259
// characters is not cut: this raises 0x10100CE with argument 1 the name, at
// every call, and the program path stays empty.
void OSL_InitProgramNames();
// The derivation itself: from the system name of the library or program file
// (absolute, "/" separators) the program path (runtime form, extension cut)
// and its folder (ending in "\"), each OSL_NAME_MAX bytes. 0, or 0x10100CE
// when the path does not fit (both outputs are then empty).
ErrorCode OSL_DeriveProgramNames(const char* systemFile, char* programPath, char* directory);
// Sets the program path (its extension is cut off); 0x10100CE when it does
// not fit. For programs that name themselves (OSL_SetDefaultNames).
ErrorCode OSL_SetProgramPath(const char* path);
// Sets the program directory (a "\" is appended when missing; an empty text
// goes back to the program path's folder); a path that does not fit is
// refused with 0x10100CE and leaves the old value.
ErrorCode OSL_SetProgramDirectory(const char* directory);
// The runtime's base name ("VELDR"), after which its text files are named;
// empty until set.
const char* OSL_RuntimeBaseName();
ErrorCode OSL_SetRuntimeBaseName(const char* name);

// ---- completing, splitting and merging paths ----------------------------------

// Base folders for completing a relative path.
constexpr u32 OSL_PATH_PROGRAM = 2;      // the folder of the program path
constexpr u32 OSL_PATH_DEFAULTPROG = 3;  // the program directory
constexpr u32 OSL_PATH_CURRENT = 4;      // the runtime's current directory
constexpr u32 OSL_PATH_TEMP = 5;         // the temporary folder, else as 2

// The runtime's library suffix, appended by OSL_RawLoadDll.
constexpr const char* OSL_LIBRARY_SUFFIX = ".so";

// Completes a relative path in place (the buffer holds OSL_NAME_MAX bytes)
// against the base of `kind`: a path starting with a separator is already
// complete; otherwise it is appended after the base's last "\". Unless
// `noTrailingSep`, the result ends with "\". "." and ".." are kept as they
// are. Errors: a result longer than 259 characters 0x10100CE (the buffer is
// then unchanged), an unknown kind 0x1010057, a failure to get the base.
ErrorCode OSL_MakeFullPath(char* path, u32 noTrailingSep, u32 kind);
// OSL_MakeFullPath through a work copy; the buffer is unchanged on failure.
ErrorCode OSL_ExpandPath(char* path, u32 noTrailingSep, u32 kind);
// The checked form: OSL_ExpandPath with error boxes off; any error is raised
// with %1 the name.
void OSL_FullPath(char* name, u32 kind, u32 noTrailingSep);

// Parts of a path for OSL_SplitPath and OSL_MergePath.
constexpr u32 OSL_PART_FOLDER = 1;  // up to and including the last separator (or "X:")
constexpr u32 OSL_PART_BASE = 2;    // from there to the last point of the name, or its end
constexpr u32 OSL_PART_EXT = 4;     // from that point on, the point included

// The selected parts of `path`, joined, into `target` (which needs no more
// room than the path itself and may be the path's own buffer).
void OSL_SplitPath(char* target, const char* path, u32 parts);
// For each of folder, base name and extension: the path's own part when it is
// not empty, else the default's (`defaultPath` may be null). `target` holds
// OSL_NAME_MAX bytes and may be either input; a result longer than 259
// characters gives 0x10100CE and leaves it unchanged.
ErrorCode OSL_MergePath(char* target, const char* path, const char* defaultPath);
// 1 when the path names a directory (one trailing separator is ignored; a
// folder that is not ready counts as one), else 0.
u32 OSL_IsDirectory(const char* path);

// The path of one of the runtime's side files: the base name (or, when none is
// set, the program path) with `extension`, completed against the program
// directory; with a subfolder, "subfolder\" goes before the file name.
ErrorCode OSL_BaseFilePath(char* buffer, const char* extension, const char* subfolder);

// ---- directory walk -----------------------------------------------------------

// Options of OSL_FindFiles.
constexpr u32 OSL_FIND_DIRSTART = 2;  // report the start of each directory
constexpr u32 OSL_FIND_DIREND = 4;    // report its end
constexpr u32 OSL_FIND_SUBDIRS = 8;   // descend into subdirectories
constexpr u32 OSL_FIND_DOTS = 16;     // report "." and ".." too
// Events of the callback.
constexpr u32 OSL_EVENT_ENTRY = 1;
constexpr u32 OSL_EVENT_DIRSTART = 2;
constexpr u32 OSL_EVENT_DIREND = 4;

// What the callback is told. For the start and end events only the folder is
// set.
struct OslFindEntry {
  u32 attributes;             // OSL_ATTR_*
  u32 size;                   // low 32 bits
  u32 date;                   // DateValue of the last write
  u32 time;                   // TimeValue of the last write
  char folder[OSL_NAME_MAX];  // the folder being searched, ending in "\" (as given)
  char name[OSL_NAME_MAX];    // the entry's name
  u32 sizeHigh;               // high 32 bits of the size
};
// Returns 0 to go on; anything else stops the walk and becomes its result.
using OslFindCallback = u32 (*)(u32 event, const OslFindEntry* entry, void* context);

// The catch list of the next OSL_FindFiles (at most six catchable codes; the
// walk takes it over and clears it).
void OSL_DirCatch(std::initializer_list<ErrorCode> codes);
// Walks the entries matching `pattern` (folder and a name with "*" and "?",
// matched without regard to case): every entry whose attributes hold all of
// `required` and none of `excluded` is reported. With OSL_FIND_SUBDIRS every
// subdirectory (other than "." and "..") is walked the same way, after the
// folder's own entries. Returns 0, the callback's non-zero result, or an error
// that the walk's catch list holds; other errors are raised. Every search the
// walk opened is closed when it returns, and by the destroy of its owner's
// context when an error unwinds through it.
ErrorCode OSL_FindFiles(const char* pattern, u32 options, u32 required, u32 excluded,
                        OslFindCallback callback, void* context);

// ---- libraries ----------------------------------------------------------------

// Loads `name` + OSL_LIBRARY_SUFFIX (without its first character when
// `fullSuffix` is 0), completed against the base of `kind` (never through a
// search path), and fills table[0 .. n-1] with the entry points of ordinals 1
// to n. On failure the library is not loaded, `nameBuffer` (OSL_NAME_MAX
// bytes, may be null) receives the full name tried and the load error
// (0x101007E) or the missing entry's (0x101007F) is returned.
ErrorCode OSL_RawLoadDll(const char* name, u32 kind, u32 fullSuffix, OslModule* out,
                         char* nameBuffer, u32 n, void** table);
// The checked form: errors are raised with %1 the name tried unless caught.
ErrorCode OSL_LoadDll(const CatchList* catches, u32 box, const char* name, u32 kind, u32 fullSuffix,
                      OslModule* out, u32 n, void** table);

// The number to report as the system's error number of a code: module 0x01
// its number (0 for 0x103E3), module 0x1A its number, module 0xF4 its number
// less 1000; 0 for every other module.
i32 OSL_SystemErrorNumber(ErrorCode code);

// ---- unique files -------------------------------------------------------------

// Creates a new file with a unique name of eight capital letters in the
// folder of `kind`, read and write, exclusively; the name never names a file
// that existed before (the create fails instead, and the next name is tried).
// `name` (OSL_NAME_MAX bytes) receives the full path, *out the open handle.
// Returns 0 or the error of the create.
ErrorCode OSL_CreateUniqueFile(char* name, OslHandle* out, u32 kind);
// The same, then sets the file's size; when that fails the file is closed and
// deleted and the error returned.
ErrorCode OSL_CreateUniqueFileSized(char* name, OslHandle* out, u64 size, u32 kind);
// OSL_CreateUniqueFileSized in the temporary folder, else the current
// directory, else the program directory: the first success wins, the last
// failure is returned.
ErrorCode OSL_CreateScratchFile(char* name, OslHandle* out, u64 size);

// ---- timers and small helpers -------------------------------------------------

// Stores the tick count (milliseconds, wrapping) in the timer word and returns it.
u32 OSL_TimerStart(u32* timer);
// Milliseconds since the timer word was stored (wrapping).
u32 OSL_TimerElapsed(const u32* timer);

// part * scale / whole with part clamped to 0 .. whole; 0 when whole <= 0. The
// product is formed without overflow, so the result never exceeds scale.
u32 STR_Ratio(i64 part, i64 whole, u32 scale);
// The value of at most n (up to 19) leading decimal digits; *text is moved
// past them.
u64 STR_ParseDigits(const char** text, u32 n);

}  // namespace rt
