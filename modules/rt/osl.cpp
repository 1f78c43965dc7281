// osl.cpp: checked calls of the OS layer.
//
// Each call sets the error mode, calls one raw call, keeps its result in
// OSL_LastError and either returns it (no error, or an error the caller's catch
// list holds) or raises it with the call's message arguments (%1 the name,
// %2 a second name, %12 flags, %13 attributes, %14 disposition). See osl.h.
#include "rt/osl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace rt {

// Wraps the OSL_Raw calls so that a failure becomes either a return value or a raise, depending on
// the caller's catch list. File calls hand their result to FileResult, calls on names and
// libraries mostly to NameResult, and both end in Finish, which returns or goes on to Raise. Raise
// does not come back, so a wrapper has to finish its own state changes before it hands over the
// result. OSL_LastError outlives the call, and OSL_RaiseFileError raises from it later;
// OSL_LastRaise keeps the details of the latest raise made here.
ErrorCode OSL_LastError = 0;
OslRaiseNote OSL_LastRaise = {};

namespace {

// Set after a device fault: critical-error boxes stay off for the process.
bool g_boxesOffForGood = false;

// Once g_boxesOffForGood is set, a nonzero boxes no longer has any effect: the mode passed on is 0
// for every call.
void SetBoxMode(u32 boxes) { OSL_SetErrorMode(boxes && !g_boxesOffForGood ? 1 : 0); }

// The flag is negative: a file without OSL_FILE_NOCRITBOX asks for boxes.
void SetFileMode(const OslFile* file) { SetBoxMode(!(file->flags & OSL_FILE_NOCRITBOX)); }

// Copies the text, so the note does not depend on how long the argument lives. A missing, null or
// non-text argument gives an empty string. The out buffer must hold OSL_NAME_MAX bytes; a longer
// text is cut to OSL_NAME_MAX - 1 characters.
void NoteText(char* out, ErrArgs args, i32 n) {
  const ErrArg* a = ERR_FindArg(args, n);
  const char* s = a && a->type == TYP_TEXT && a->ptr ? static_cast<const char*>(a->ptr) : "";
  std::snprintf(out, OSL_NAME_MAX, "%s", s);
}

// Gives -1 for an argument that is missing or not an integer, so a raise without flags can be told
// from one with flags 0.
i64 NoteInt(ErrArgs args, i32 n) {
  const ErrArg* a = ERR_FindArg(args, n);
  return a && a->type == TYP_INTEGER ? a->num : -1;
}

// Fills every field of OSL_LastRaise before raising, because control does not return here. Fields
// the call has no argument for are reset to "" or -1, so nothing stays from an earlier raise.
[[noreturn]] void Raise(ErrorCode rc, ErrArgs args) {
  OSL_LastRaise.code = rc;
  NoteText(OSL_LastRaise.name, args, OSL_ARG_NAME);
  NoteText(OSL_LastRaise.name2, args, OSL_ARG_NAME2);
  OSL_LastRaise.flags = NoteInt(args, OSL_ARG_FLAGS);
  OSL_LastRaise.attributes = NoteInt(args, OSL_ARG_ATTRIBUTES);
  OSL_LastRaise.disposition = NoteInt(args, OSL_ARG_DISPOSITION);
  ERR_RaiseCore(rc, args);
}

// Steps 3 to 5 of the protocol.
ErrorCode Finish(const CatchList* catches, ErrorCode rc, ErrArgs args) {
  // Any code without the error bit goes back unchanged, so a nonzero result is not necessarily a
  // failure.
  if (!(rc & ERR_FLAG_ERROR)) return rc;
  u32 n = ERR_Number(rc);
  // Both ends count: numbers 19 and 31 switch the boxes off, 18 and 32 do not. This stands before
  // the catch test, so an error the caller catches switches them off as well.
  if (ERR_Module(rc) == OSL_MODULE && n >= 19 && n <= 31) {
    g_boxesOffForGood = true;
    OSL_ApplyErrorMode(0);
  }
  if (ERR_IsCaught(catches, rc)) return rc;
  Raise(rc, args);
}

// A call on an OslFile: the result is kept whatever it is.
ErrorCode FileResult(const CatchList* catches, const OslFile* file, ErrorCode rc) {
  // A success overwrites an earlier error here, unlike in NameResult.
  OSL_LastError = rc;
  ErrArg args[] = {ArgText(OSL_ARG_NAME, file->name),
                   ArgInt(OSL_ARG_FLAGS, static_cast<i32>(file->flags))};
  return Finish(catches, rc, args);
}

// A call on a name: only a failure is kept.
ErrorCode NameResult(const CatchList* catches, ErrorCode rc, ErrArgs args) {
  // After a success OSL_LastError still holds the previous failure, so callers must go by the
  // returned code and not by this variable.
  if (rc & ERR_FLAG_ERROR) OSL_LastError = rc;
  return Finish(catches, rc, args);
}

// Shared by the calls whose only message argument is one name; a null name is reported as an empty
// text.
ErrorCode NameResult1(const CatchList* catches, ErrorCode rc, const char* name) {
  ErrArg args[] = {ArgText(OSL_ARG_NAME, name ? name : "")};
  return NameResult(catches, rc, args);
}

}  // namespace

// Runs a result the caller already has through the same ending as the wrappers. Despite the name
// it returns when rc is no error or is caught.
ErrorCode OSL_MustRaise(const CatchList* catches, ErrorCode rc, ErrArgs args) {
  OSL_LastError = rc;
  return Finish(catches, rc, args);
}

// ---- files ------------------------------------------------------------------------

ErrorCode OSL_Open(const CatchList* catches, OslFile* file, u32 attributes, u32 disposition) {
  SetFileMode(file);
  OslHandle h = OSL_NO_HANDLE;
  ErrorCode rc = OSL_RawOpen(file->name, &h, attributes, disposition, file->flags);
  // The handle is stored only on success; after a failed open the file keeps the one it had.
  if (!(rc & ERR_FLAG_ERROR)) file->handle = h;
  OSL_LastError = rc;
  // Built here and not in FileResult, because an open also reports its attributes and disposition.
  ErrArg args[] = {
      ArgText(OSL_ARG_NAME, file->name), ArgInt(OSL_ARG_FLAGS, static_cast<i32>(file->flags)),
      ArgInt(OSL_ARG_ATTRIBUTES, static_cast<i32>(attributes)),
      ArgInt(OSL_ARG_DISPOSITION, static_cast<i32>(disposition)), ArgText(OSL_ARG_NAME2, "")};
  return Finish(catches, rc, args);
}

ErrorCode OSL_Read(const CatchList* catches, OslFile* file, void* buffer, u32 length, u32* count) {
  SetFileMode(file);
  // The raw call is evaluated as an argument, so it runs after the error mode is set and before
  // anything is recorded. The other file calls have the same shape.
  return FileResult(catches, file, OSL_RawRead(file->handle, buffer, length, count));
}

ErrorCode OSL_Write(const CatchList* catches, OslFile* file, const void* buffer, u32 length,
                    u32* count) {
  SetFileMode(file);
  return FileResult(catches, file, OSL_RawWrite(file->handle, buffer, length, count));
}

ErrorCode OSL_Seek(const CatchList* catches, OslFile* file, u32 method, i32 offset, u32* position) {
  SetFileMode(file);
  return FileResult(catches, file, OSL_RawSeek(file->handle, method, offset, position));
}

ErrorCode OSL_Seek64(const CatchList* catches, OslFile* file, u32 method, i64 offset,
                     u64* position) {
  SetFileMode(file);
  return FileResult(catches, file, OSL_RawSeek64(file->handle, method, offset, position));
}

ErrorCode OSL_SetSize(const CatchList* catches, OslFile* file, u32 size) {
  SetFileMode(file);
  return FileResult(catches, file, OSL_RawSetSize(file->handle, size));
}

ErrorCode OSL_SetSize64(const CatchList* catches, OslFile* file, u64 size) {
  SetFileMode(file);
  return FileResult(catches, file, OSL_RawSetSize64(file->handle, size));
}

ErrorCode OSL_GetSize64(const CatchList* catches, OslFile* file, u64* size) {
  SetFileMode(file);
  return FileResult(catches, file, OSL_RawGetSize64(file->handle, size));
}

ErrorCode OSL_GetFileType(const CatchList* catches, OslFile* file, u32* type) {
  SetFileMode(file);
  return FileResult(catches, file, OSL_RawGetFileType(file->handle, type));
}

ErrorCode OSL_Flush(const CatchList* catches, OslFile* file) {
  SetFileMode(file);
  return FileResult(catches, file, OSL_RawFlush(file->handle));
}

ErrorCode OSL_Close(const CatchList* catches, OslFile* file) {
  SetFileMode(file);
  ErrorCode rc = OSL_RawClose(file->handle);
  // Must come before FileResult, which may raise: otherwise the file would keep a handle that is
  // already closed.
  file->handle = OSL_NO_HANDLE;  // the descriptor is gone either way
  return FileResult(catches, file, rc);
}

// ---- names ------------------------------------------------------------------------

ErrorCode OSL_GetAttributes(const CatchList* catches, u32 box, const char* name, u32* attributes) {
  SetBoxMode(box);
  return NameResult1(catches, OSL_RawGetAttributes(name, attributes), name);
}

ErrorCode OSL_GetFileTime(const CatchList* catches, u32 box, const char* name, OslDateTime* out) {
  SetBoxMode(box);
  return NameResult1(catches, OSL_RawGetFileTime(name, out), name);
}

ErrorCode OSL_SetFileTime(const CatchList* catches, u32 box, const char* name,
                          const OslDateTime* value) {
  SetBoxMode(box);
  return NameResult1(catches, OSL_RawSetFileTime(name, value), name);
}

ErrorCode OSL_Delete(const CatchList* catches, u32 box, const char* name) {
  SetBoxMode(box);
  return NameResult1(catches, OSL_RawDelete(name), name);
}

// The new name comes first, then the old one. If the move fails with an error the caller does not
// catch, both names are probed so that the raise can point at the one at fault. A probe's own
// error then replaces the move's, and it is checked against the catch list too, so the caller may
// get back a code that the move never gave.
ErrorCode OSL_Rename(const CatchList* catches, u32 box, const char* newName, const char* oldName) {
  SetBoxMode(box);
  ErrorCode moved = OSL_RawRename(newName, oldName);
  if (!(moved & ERR_FLAG_ERROR)) return moved;
  OSL_LastError = moved;
  // A caught error needs no message arguments and no probing; Finish is still called for its
  // device fault check.
  if (ERR_IsCaught(catches, moved)) return Finish(catches, moved, {});

  // Which name is at fault? First the old one: can it be opened?
  OslHandle h = OSL_NO_HANDLE;
  ErrorCode rc = OSL_RawOpen(oldName, &h, 0, OSL_OPEN_EXISTING, 0);
  if (rc & ERR_FLAG_ERROR) {
    ErrArg args[] = {ArgText(OSL_ARG_NAME, oldName), ArgInt(OSL_ARG_ATTRIBUTES, 0),
                     ArgInt(OSL_ARG_DISPOSITION, OSL_OPEN_EXISTING), ArgText(OSL_ARG_NAME2, "")};
    return NameResult(catches, rc, args);
  }
  // Only the result of the open matters, so the handle is released at once.
  OSL_RawClose(h);
  // Then the new one: can it be created?
  rc = OSL_RawOpen(newName, &h, 0, OSL_OPEN_CREATE, 0);
  if (rc & ERR_FLAG_ERROR) {
    ErrArg args[] = {ArgText(OSL_ARG_NAME, newName), ArgInt(OSL_ARG_ATTRIBUTES, 0),
                     ArgInt(OSL_ARG_DISPOSITION, OSL_OPEN_CREATE), ArgText(OSL_ARG_NAME2, "")};
    return NameResult(catches, rc, args);
  }
  OSL_RawClose(h);
  rc = OSL_RawDelete(newName);
  if (rc & ERR_FLAG_ERROR) return NameResult1(catches, rc, newName);
  // Both names are fine: the move itself failed.
  OSL_LastError = moved;
  // The only raise here that fills in both names: %1 the old one, %2 the new one.
  ErrArg args[] = {ArgText(OSL_ARG_NAME, oldName), ArgText(OSL_ARG_NAME2, newName)};
  return Finish(catches, moved, args);
}

ErrorCode OSL_FindFirst(const CatchList* catches, u32 box, const char* pattern, OslFind* find,
                        u32 attributes) {
  SetBoxMode(box);
  ErrorCode rc = OSL_RawFindFirst(pattern, find, attributes);
  ErrArg args[] = {ArgText(OSL_ARG_NAME, pattern ? pattern : ""),
                   ArgInt(OSL_ARG_ATTRIBUTES, static_cast<i32>(attributes))};
  return NameResult(catches, rc, args);
}

ErrorCode OSL_FindNext(const CatchList* catches, u32 box, OslFind* find) {
  SetBoxMode(box);
  return NameResult1(catches, OSL_RawFindNext(find), find->name);
}

ErrorCode OSL_FindClose(const CatchList* catches, OslFind* find) {
  // No arguments go along, so a raise is noted with empty names and -1 for the numbers.
  return NameResult(catches, OSL_RawFindClose(find), {});
}

ErrorCode OSL_GetCurrentDir(const CatchList* catches, u32 box, u32 drive, char* buffer) {
  SetBoxMode(box);
  ErrorCode rc = OSL_RawGetCurrentDir(drive, buffer);
  char driveName[4];
  // The error names the drive, since the caller's buffer may hold nothing useful after a failure.
  OSL_DriveName(drive, driveName);
  return NameResult1(catches, rc, driveName);
}

ErrorCode OSL_DiskFree(const CatchList* catches, u32 box, const char* path, u32 out[4]) {
  SetBoxMode(box);
  ErrorCode rc = OSL_RawDiskFree(path, out);
  // Done before NameResult1, so the mode is reset even when the failure is raised.
  OSL_ApplyErrorMode(0);  // as the original leaves it after asking for the space
  return NameResult1(catches, rc, path);
}

// ---- libraries ----------------------------------------------------------------------

ErrorCode OSL_LoadLibrary(const CatchList* catches, u32 box, const char* name, OslModule* out) {
  SetBoxMode(box);
  char tried[OSL_NAME_MAX];
  // Starts empty so that the error can tell whether the raw call filled it in: if so, that name is
  // reported, else the one asked for.
  tried[0] = 0;
  std::string copy = name ? name : "";
  ErrorCode rc = OSL_RawLoadLibrary(copy.c_str(), out, tried);
  return NameResult1(catches, rc, tried[0] ? tried : copy.c_str());
}

ErrorCode OSL_GetProcP(const CatchList* catches, const OslModule* module, const char* prefixedName,
                       void** out) {
  return NameResult(catches, OSL_RawGetProc(module, prefixedName, out), {});
}

ErrorCode OSL_GetProc(const CatchList* catches, const OslModule* module, const char* name,
                      void** out) {
  // The raw call expects a prefix byte before the name, here 0. The string is built by count
  // because a literal "\0" would convert to an empty string and lose the byte. OSL_GetProcP takes
  // a name that already has its prefix.
  std::string prefixed = std::string(1, '\0') + (name ? name : "");
  return NameResult(catches, OSL_RawGetProc(module, prefixed.c_str(), out), {});
}

ErrorCode OSL_FreeLibrary(const CatchList* catches, OslModule* module) {
  return NameResult(catches, OSL_RawFreeLibrary(module), {});
}

// ---- processes and the environment --------------------------------------------------

namespace {

// Finds `name` in the environment block: the exact case first, then ignoring
// case (two variables that differ in case only are both possible here).
const char* FindEnv(const char* name) {
  size_t len = std::strlen(name);
  // An empty name would otherwise match an entry that begins with "=".
  if (len == 0) return nullptr;
  const char* block = OSL_EnvironmentBlock();
  for (int pass = 0; pass < 2; pass++) {
    // The block is a run of terminated strings that ends with an empty one. With only "PATH=/bin"
    // in it, a search for "Path" fails in pass 0, matches in pass 1 and returns "/bin". The length
    // test comes first so that e[len] is never read past the entry.
    for (const char* e = block; *e; e += std::strlen(e) + 1) {
      if (std::strlen(e) <= len || e[len] != '=') continue;
      bool same = pass == 0 ? std::strncmp(e, name, len) == 0 : strncasecmp(e, name, len) == 0;
      if (same) return e + len + 1;
    }
  }
  return nullptr;
}

}  // namespace

// The result points into the environment block and is not a copy. A null value pointer just tests
// whether the variable exists; when it is not found, *value is left as it was.
ErrorCode OSL_GetEnv(const CatchList* catches, const char** value, const char* name) {
  const char* v = FindEnv(name ? name : "");
  if (v) {
    if (value) *value = v;
    return 0;
  }
  return NameResult1(catches, OSL_ERR_ENV_NOT_FOUND, name);
}

ErrorCode OSL_Execute(const CatchList* catches, u32 box, const char* program,
                      const OslExecOptions& options) {
  SetBoxMode(box);
  // A null or empty program means the command interpreter named by COMSPEC.
  if (program == nullptr || program[0] == 0) {
    program = FindEnv("COMSPEC");
    if (program == nullptr) {
      OSL_LastError = OSL_ERR_ENV_NOT_FOUND;
      ErrArg args[] = {ArgText(OSL_ARG_NAME, "COMSPEC")};
      // Raised directly, so the catch list is not consulted; the same holds for arguments that are
      // too long.
      Raise(OSL_ERR_ENV_NOT_FOUND, args);
    }
  }
  const char* arguments = options.arguments ? options.arguments : "";
  // 519 characters pass, 520 raise.
  if (std::strlen(arguments) >= 520) {
    OSL_LastError = OSL_ERR_ARGS_TOO_LONG;
    ErrArg args[] = {ArgText(OSL_ARG_NAME, program)};
    Raise(OSL_ERR_ARGS_TOO_LONG, args);
  }
  // Zero-filled, so it reads as an empty name if the raw call writes nothing. Whatever it holds
  // afterwards is what an error reports as the name.
  std::vector<char> line(3 * OSL_NAME_MAX, 0);
  ErrorCode rc = OSL_RawExecute(program, 4, 0, arguments, options.environment, options.record,
                                line.data(), options.noWait ? 1 : 0);
  return NameResult1(catches, rc, line.data());
}

// ---- calls without a catch list ------------------------------------------------------

void OSL_NotSupported() { ERR_Raise(OSL_ERR_NOT_SUPPORTED); }

void OSL_Now(u32* date, u32* time) { OSL_RawNow(date, time); }

void OSL_SetFileErrorMode(const OslFile* file) { SetFileMode(file); }

// Raises whatever OSL_LastError holds, without a catch list. Call it before any other file call,
// since even a successful one replaces that code. The file's name and flags are joined with the
// caller's extra arguments.
void OSL_RaiseFileError(const OslFile* file, std::initializer_list<ErrArg> args) {
  ErrArg own[] = {ArgText(OSL_ARG_NAME, file->name),
                  ArgInt(OSL_ARG_FLAGS, static_cast<i32>(file->flags))};
  ErrArg all[] = {ArgSplice(own), ArgSplice(ErrArgs(args.begin(), args.size()))};
  Raise(OSL_LastError, all);
}

// Leaves an empty string when no base directory is found, so callers should test for that. Only
// absolute paths count: with XDG_CONFIG_HOME unset or relative and HOME=/home/u, the directory
// passed on is /home/u/.config.
void OSL_AppDataPath(char* buffer, u32 size) {
  // With size 0 there is no room even for the terminator written next.
  if (size == 0) return;
  buffer[0] = 0;
  std::string dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && xdg[0] == '/') {
    dir = xdg;
  } else if (home && home[0] == '/') {
    dir = std::string(home) + "/.config";
  } else {
    return;
  }
  OSL_RuntimeName(dir.c_str(), buffer, size);
}

}  // namespace rt
