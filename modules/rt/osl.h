// osl.h: checked calls of the OS layer.
//
// The OS layer that the rest of the runtime uses. Each call wraps one raw call
// (osl_raw.h) and applies one protocol:
//   1. set the error mode, from the file's flags (boxes unless
//      OSL_FILE_NOCRITBOX) for calls on an OslFile, from the caller's box flag
//      (1 boxes allowed) for calls on a name;
//   2. call the raw operation and keep its result in OSL_LastError;
//   3. a result without the error bit (0, 1/2/3 of an open, statuses such as
//      0x10001) is returned;
//   4. a device fault (system number 19 to 31) turns boxes off for the process;
//   5. an error the catch list holds is returned, any other one raised with the
//      call's message arguments: %1 the file or object name, %2 a second name,
//      %12 the file's flags, %13 the attributes asked for, %14 the disposition.
//
// The checked memory calls (OSL_MemAlloc, OSL_MemRealloc, OSL_MemFree) are in
// osl_mem.h, included here. The checked forms of path completion and of
// loading a library by ordinals (OSL_FullPath, OSL_LoadDll) belong with the
// path module, whose calls they wrap.
#pragma once

#include "rt/err.h"
#include "rt/osl_mem.h"
#include "rt/osl_raw.h"

namespace rt {

// The file record of the checked file calls.
struct OslFile {
  OslHandle handle;         // OSL_NO_HANDLE when closed
  u32 flags;                // OSL_FILE_* (access, sharing, unbuffered, no box, write-through)
  char name[OSL_NAME_MAX];  // OEM; %1 of its messages
};

// Message argument numbers of the checked calls.
constexpr i32 OSL_ARG_NAME = 1;
constexpr i32 OSL_ARG_NAME2 = 2;
constexpr i32 OSL_ARG_FLAGS = 12;
constexpr i32 OSL_ARG_ATTRIBUTES = 13;
constexpr i32 OSL_ARG_DISPOSITION = 14;

// The result of the last checked call that failed (of the last one at all for
// the file calls), kept for the raise that follows.
extern ErrorCode OSL_LastError;

// What the checked layer raised last, copied out of its arguments (for
// diagnostics and tests; the raise itself carries the arguments).
struct OslRaiseNote {
  ErrorCode code;
  char name[OSL_NAME_MAX];   // %1
  char name2[OSL_NAME_MAX];  // %2
  i64 flags;                 // %12, -1 when absent
  i64 attributes;            // %13, -1 when absent
  i64 disposition;           // %14, -1 when absent
};
extern OslRaiseNote OSL_LastRaise;

// Steps 2 to 5 of the protocol for a raw result `rc`.
ErrorCode OSL_MustRaise(const CatchList* catches, ErrorCode rc, ErrArgs args);

// ---- files ------------------------------------------------------------------

// Opens file->name with file->flags; stores the handle. Results 1, 2, 3.
ErrorCode OSL_Open(const CatchList* catches, OslFile* file, u32 attributes, u32 disposition);
ErrorCode OSL_Read(const CatchList* catches, OslFile* file, void* buffer, u32 length, u32* count);
ErrorCode OSL_Write(const CatchList* catches, OslFile* file, const void* buffer, u32 length,
                    u32* count);
ErrorCode OSL_Seek(const CatchList* catches, OslFile* file, u32 method, i32 offset, u32* position);
ErrorCode OSL_Seek64(const CatchList* catches, OslFile* file, u32 method, i64 offset,
                     u64* position);
ErrorCode OSL_SetSize(const CatchList* catches, OslFile* file, u32 size);
ErrorCode OSL_SetSize64(const CatchList* catches, OslFile* file, u64 size);
ErrorCode OSL_GetSize64(const CatchList* catches, OslFile* file, u64* size);
ErrorCode OSL_GetFileType(const CatchList* catches, OslFile* file, u32* type);
ErrorCode OSL_Flush(const CatchList* catches, OslFile* file);
// Closes and sets the handle to OSL_NO_HANDLE (also when the close failed).
ErrorCode OSL_Close(const CatchList* catches, OslFile* file);

// ---- names ------------------------------------------------------------------

ErrorCode OSL_GetAttributes(const CatchList* catches, u32 box, const char* name, u32* attributes);
ErrorCode OSL_GetFileTime(const CatchList* catches, u32 box, const char* name, OslDateTime* out);
ErrorCode OSL_SetFileTime(const CatchList* catches, u32 box, const char* name,
                          const OslDateTime* value);
ErrorCode OSL_Delete(const CatchList* catches, u32 box, const char* name);
// Moves oldName to newName (note the order). When the move fails with an error
// not caught, finds out which name is at fault first: the old one is opened,
// the new one created (and deleted again); the error of the one that fails is
// raised for that name, else the move's error with %1 old and %2 new name.
ErrorCode OSL_Rename(const CatchList* catches, u32 box, const char* newName, const char* oldName);
// No match gives 0x10001, whatever the catch list.
ErrorCode OSL_FindFirst(const CatchList* catches, u32 box, const char* pattern, OslFind* find,
                        u32 attributes);
ErrorCode OSL_FindNext(const CatchList* catches, u32 box, OslFind* find);
ErrorCode OSL_FindClose(const CatchList* catches, OslFind* find);
ErrorCode OSL_GetCurrentDir(const CatchList* catches, u32 box, u32 drive, char* buffer);
ErrorCode OSL_DiskFree(const CatchList* catches, u32 box, const char* path, u32 out[4]);

// ---- libraries --------------------------------------------------------------

// OSL_RawLoadLibrary (with the call of ordinal 1001); raised with %1 the name tried.
ErrorCode OSL_LoadLibrary(const CatchList* catches, u32 box, const char* name, OslModule* out);
// Length-prefixed and zero-terminated entry names; 0x101007F when missing,
// raised without arguments.
ErrorCode OSL_GetProcP(const CatchList* catches, const OslModule* module, const char* prefixedName,
                       void** out);
ErrorCode OSL_GetProc(const CatchList* catches, const OslModule* module, const char* name,
                      void** out);
ErrorCode OSL_FreeLibrary(const CatchList* catches, OslModule* module);

// ---- processes and the environment -----------------------------------------

// The options of OSL_Execute (in place of the original's tag list).
struct OslExecOptions {
  const char* arguments = nullptr;    // null: none; 520 characters or more raise 0x10103E7
  const char* environment = nullptr;  // block for the program; null: the runtime's own
  OslExitRecord* record = nullptr;    // receives the exit code
  bool noWait = false;
};
// Starts `program` as given (null or empty: the value of COMSPEC, and without
// one 0x10100CB is raised with %1 "COMSPEC" whatever the catch list). Errors
// are raised with %1 the command line tried.
ErrorCode OSL_Execute(const CatchList* catches, u32 box, const char* program,
                      const OslExecOptions& options);

// Looks `name` up in the environment block: an entry whose name equals it,
// the exact case preferred, else ignoring case; *value (may be null) points
// after the "=". Not found: 0x10100CB, raised with %1 the name unless caught.
ErrorCode OSL_GetEnv(const CatchList* catches, const char** value, const char* name);

// ---- calls without a catch list ----------------------------------------------

// Raises 0x10103E6 (operation not supported).
[[noreturn]] void OSL_NotSupported();
// The local date and time.
void OSL_Now(u32* date, u32* time);
// Step 1 of the protocol for a file.
void OSL_SetFileErrorMode(const OslFile* file);
// Raises OSL_LastError with %1 the file's name, %12 its flags and `args`.
[[noreturn]] void OSL_RaiseFileError(const OslFile* file, std::initializer_list<ErrArg> args = {});
// The user's folder for application data: $XDG_CONFIG_HOME, else
// $HOME/.config, in runtime form (OEM, "\"), cut to `size`; empty when neither
// is set.
void OSL_AppDataPath(char* buffer, u32 size);

}  // namespace rt
