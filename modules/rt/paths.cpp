// paths.cpp: paths, the directory walk, unique file names and timers.
//
// Everything here works on runtime names ("\" separators, OEM) in fixed
// buffers and reaches the system only through the OS layer, except the one
// question the OS layer does not answer: the file this runtime is linked into
// (dladdr, /proc/self/exe), asked once for the program path.
#include "rt/paths.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rt/mem.h"
#include "rt/exc.h"
#include "rt/str.h"

namespace rt {

namespace {

constexpr u32 kPathMax = OSL_NAME_MAX - 1;                                     // 259 characters
constexpr ErrorCode kErrNameTooLong = 0x1010000 | OSL_W32_FILENAME_TOO_LONG;   // 0x10100CE
constexpr ErrorCode kErrBadParameter = 0x1010000 | OSL_W32_INVALID_PARAMETER;  // 0x1010057

bool IsSep(char c) { return c == '\\' || c == '/'; }

u32 DriveOf(const char* path) { return OSL_DriveNumber(path); }
const char* SkipDrive(const char* path) { return OSL_SkipDrive(path); }

// A bounded text builder over a caller's array: appends what fits and
// remembers that something did not.
struct PathText {
  char* s;
  u32 cap;  // bytes, terminator included
  u32 n = 0;
  bool overflow = false;

  PathText(char* buffer, u32 capacity) : s(buffer), cap(capacity) { s[0] = 0; }
  void Add(const char* t, std::size_t len) {
    if (overflow || n + len >= cap) {
      overflow = true;
      return;
    }
    std::memcpy(s + n, t, len);
    n += static_cast<u32>(len);
    s[n] = 0;
  }
  void Add(const char* t) { Add(t, std::strlen(t)); }
  void AddChar(char c) { Add(&c, 1); }
  char Last() const { return n ? s[n - 1] : 0; }
};

// ---- process-wide names ------------------------------------------------------

char g_programPath[OSL_NAME_MAX];
char g_programDir[OSL_NAME_MAX];
char g_baseName[OSL_NAME_MAX];
bool g_namesReady = false;
char g_systemFile[PATH_MAX + 1];  // the system name they were taken from
ErrorCode g_namesError = 0;

// The system name of the file this code is linked into, absolute and
// normalised: dladdr's name through realpath, or the running program when the
// name is a bare file name (a program found through the search path).
void SystemProgramFile(char* out, std::size_t size) {
  out[0] = 0;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OSL_ProgramPath), &info) && info.dli_fname &&
      std::strchr(info.dli_fname, '/')) {
    if (char* real = realpath(info.dli_fname, nullptr)) {
      if (std::strlen(real) < size) std::strcpy(out, real);
      std::free(real);
      if (out[0]) return;
    }
  }
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  out[n > 0 ? n : 0] = 0;
}

// Cuts the extension off the file name of a runtime path.
void CutExtension(char* path) {
  char* name = path;
  for (char* p = path; *p; p++) {
    if (IsSep(*p)) name = p + 1;
  }
  if (char* dot = std::strrchr(name, '.')) *dot = 0;
}

void InitNames() {
  if (g_namesReady) return;
  g_namesReady = true;
  SystemProgramFile(g_systemFile, sizeof g_systemFile);
  if (g_systemFile[0] == 0) std::strcpy(g_systemFile, "/");
  char directory[OSL_NAME_MAX];
  g_namesError = OSL_DeriveProgramNames(g_systemFile, g_programPath, directory);
  // A directory set before (by the driver, for its data source) stays.
  if (g_programDir[0] == 0) std::strcpy(g_programDir, directory);
}

// ---- completion --------------------------------------------------------------

// The base folder of `kind` for a path on `drive` into `base` (OSL_NAME_MAX).
ErrorCode KindBase(u32 kind, u32 drive, char* base) {
  base[0] = 0;
  if (kind == OSL_PATH_TEMP) {
    if (OSL_RawTempPath(base) == 0) return 0;
    kind = OSL_PATH_PROGRAM;
  }
  if (kind == OSL_PATH_PROGRAM || kind == OSL_PATH_DEFAULTPROG) {
    const char* folder = kind == OSL_PATH_PROGRAM ? OSL_ProgramPath() : OSL_ProgramDirectory();
    if (drive == 0 || DriveOf(folder) == drive) {
      std::strcpy(base, folder);
      return 0;
    }
    kind = OSL_PATH_CURRENT;
  }
  if (kind != OSL_PATH_CURRENT) return kErrBadParameter;
  ErrorCode rc = OSL_RawGetCurrentDir(drive, base);
  if (rc == OSL_ERR_NOT_READY) {
    OSL_DriveRoot(drive, base);
    return 0;
  }
  return rc;
}

// Completes `path` into `out` (OSL_NAME_MAX bytes, may be `path` itself).
ErrorCode MakeFull(const char* path, char* out, u32 noTrailingSep, u32 kind) {
  char work[2 * OSL_NAME_MAX];
  PathText t(work, sizeof work);
  const u32 drive = DriveOf(path);
  const char* rest = SkipDrive(path);

  if (drive == OSL_DRIVE_UNC || IsSep(rest[0])) {
    // Already complete (a path from the root; the OS layer refuses drive
    // letters and UNC names when the path is used).
    t.Add(path);
  } else {
    char base[OSL_NAME_MAX];
    ErrorCode rc = KindBase(kind, drive, base);
    if (rc) return rc;
    const char* cut = base;
    for (const char* p = base; *p; p++) {
      if (IsSep(*p)) cut = p + 1;
    }
    if (cut == base && DriveOf(base) != 0 && DriveOf(base) != OSL_DRIVE_UNC) {
      cut = SkipDrive(base);
    }
    t.Add(base, static_cast<std::size_t>(cut - base));
    t.Add(rest);
  }
  if (!noTrailingSep && !IsSep(t.Last())) t.AddChar('\\');
  if (t.overflow || t.n > kPathMax) return kErrNameTooLong;
  for (u32 i = 0; i < t.n; i++) {
    if (work[i] == '/') work[i] = '\\';
  }
  std::memcpy(out, work, t.n + 1);
  return 0;
}

// Offsets of the parts of a path: folder [0, nameAt), base [nameAt, dotAt),
// extension [dotAt, end).
struct PathParts {
  std::size_t nameAt, dotAt, end;
};

PathParts Parts(const char* path) {
  PathParts r{0, 0, std::strlen(path)};
  for (std::size_t i = 0; i < r.end; i++) {
    if (IsSep(path[i])) r.nameAt = i + 1;
  }
  if (r.nameAt == 0) {
    u32 d = DriveOf(path);
    if (d >= 1 && d <= 26) r.nameAt = 2;
  }
  r.dotAt = r.end;
  for (std::size_t i = r.end; i > r.nameAt; i--) {
    if (path[i - 1] == '.') {
      r.dotAt = i - 1;
      break;
    }
  }
  return r;
}

// ---- the directory walk -------------------------------------------------------

CatchList g_dirCatch{0, {}};

void SetCatch(CatchList* list, std::initializer_list<ErrorCode> codes) {
  CatchList fresh{0, {}};
  for (ErrorCode c : codes) {
    if (c == 0) break;
    ERR_CatchAdd(&fresh, c);  // raises 0x3270007 for a code that cannot be caught
  }
  *list = fresh;
}

// One open search of the walk: a block whose destroy closes the search, so
// that an error unwinding through the walk (or the callback) leaves none open.
struct DirSearch {
  OslFind find;
};

uptr DirSearchHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
    auto* s = static_cast<DirSearch*>(block);
    OSL_FindClose(EXC_UnwindDepth ? &ERR_CatchAll : &ERR_CatchNone, &s->find);
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

DirSearch* NewSearch() {
  auto* s = static_cast<DirSearch*>(MEM_AllocZero(sizeof(DirSearch)));
  MEM_SetHandler(s, DirSearchHandler);
  return s;
}

constexpr u32 kSearchAttributes = OSL_ATTR_DIRECTORY | OSL_ATTR_HIDDEN | OSL_ATTR_SYSTEM;

struct Walk {
  u32 options;
  u32 required;
  u32 excluded;
  OslFindCallback callback;
  void* context;
  CatchList catches;
  char mask[OSL_NAME_MAX];
  OslFindEntry entry;
};

bool IsDots(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Joins folder and tail into out (OSL_NAME_MAX); a result that is too long is
// the walk's error for the folder.
ErrorCode JoinForWalk(Walk& w, char* out, const char* folder, const char* tail,
                      const char* tail2 = "") {
  PathText t(out, OSL_NAME_MAX);
  t.Add(folder);
  t.Add(tail);
  t.Add(tail2);
  if (!t.overflow) return 0;
  ErrArg args[] = {ArgText(OSL_ARG_NAME, folder)};
  return OSL_MustRaise(&w.catches, kErrNameTooLong, args);
}

u32 Report(Walk& w, u32 event, const char* folder) {
  std::memset(&w.entry, 0, sizeof w.entry);
  std::strcpy(w.entry.folder, folder);
  return w.callback(event, &w.entry, w.context);
}

u32 WalkFolder(Walk& w, const char* folder) {
  char pattern[OSL_NAME_MAX];
  u32 result = JoinForWalk(w, pattern, folder, w.mask);
  if (result) return result;

  DirSearch* s = NewSearch();
  ErrorCode rc = OSL_FindFirst(&w.catches, 0, pattern, &s->find, kSearchAttributes);
  if (rc & ERR_FLAG_ERROR) {
    result = rc;
  } else if (rc != OSL_STATUS_NO_MORE_FILES) {
    if (w.options & OSL_FIND_DIRSTART) result = Report(w, OSL_EVENT_DIRSTART, folder);
    while (!result) {
      const OslFind& f = s->find;
      if ((!IsDots(f.name) || (w.options & OSL_FIND_DOTS)) &&
          (f.attributes & w.required) == w.required && !(f.attributes & w.excluded)) {
        OslFindEntry& e = w.entry;
        e.attributes = f.attributes;
        e.size = f.size;
        e.sizeHigh = f.sizeHigh;
        e.date = f.date;
        e.time = f.time;
        std::strcpy(e.folder, folder);
        std::strcpy(e.name, f.name);
        result = w.callback(OSL_EVENT_ENTRY, &e, w.context);
        if (result) break;
      }
      rc = OSL_FindNext(&w.catches, 0, &s->find);
      if (rc == OSL_STATUS_NO_MORE_FILES) break;
      if (rc) result = rc;
    }
  }
  if (!result && (w.options & OSL_FIND_DIREND)) result = Report(w, OSL_EVENT_DIREND, folder);
  MEM_Free(s);
  if (result || !(w.options & OSL_FIND_SUBDIRS)) return result;

  // The subdirectories, each walked with the same name.
  result = JoinForWalk(w, pattern, folder, "*.*");
  if (result) return result;
  s = NewSearch();
  rc = OSL_FindFirst(&w.catches, 0, pattern, &s->find, kSearchAttributes);
  if (rc & ERR_FLAG_ERROR) result = rc;
  if (rc == 0) {
    while (!result) {
      if ((s->find.attributes & OSL_ATTR_DIRECTORY) && !IsDots(s->find.name)) {
        char sub[OSL_NAME_MAX];
        result = JoinForWalk(w, sub, folder, s->find.name, "\\");
        if (!result) result = WalkFolder(w, sub);
        if (result) break;
      }
      rc = OSL_FindNext(&w.catches, 0, &s->find);
      if (rc == OSL_STATUS_NO_MORE_FILES) break;
      if (rc) result = rc;
    }
  }
  MEM_Free(s);
  return result;
}

constexpr u32 kUniqueTries = 100000;

}  // namespace

// ---- process-wide names ----------------------------------------------------------

const char* OSL_ProgramPath() {
  InitNames();
  return g_programPath;
}

void OSL_InitProgramNames() {
  InitNames();
  if (g_namesError) {
    ErrArg args[] = {ArgText(OSL_ARG_NAME, g_systemFile)};
    OSL_MustRaise(&ERR_CatchNone, g_namesError, args);
  }
}

ErrorCode OSL_DeriveProgramNames(const char* systemFile, char* programPath, char* directory) {
  programPath[0] = directory[0] = 0;
  // Converted in full first, so that a name too long is found, not cut.
  std::string work(std::strlen(systemFile) + 1, '\0');
  OSL_RuntimeName(systemFile, work.data(), static_cast<u32>(work.size()));
  if (std::strlen(work.c_str()) > kPathMax) return kErrNameTooLong;
  std::strcpy(programPath, work.c_str());
  CutExtension(programPath);
  OSL_SplitPath(directory, programPath, OSL_PART_FOLDER);
  return 0;
}

ErrorCode OSL_SetProgramPath(const char* path) {
  InitNames();
  const char* p = path ? path : "";
  if (std::strlen(p) > kPathMax) return kErrNameTooLong;
  std::strcpy(g_programPath, p);
  CutExtension(g_programPath);
  g_namesError = 0;
  return 0;
}

const char* OSL_ProgramDirectory() {
  InitNames();
  return g_programDir;
}

ErrorCode OSL_SetProgramDirectory(const char* directory) {
  InitNames();
  if (directory == nullptr || directory[0] == 0) {
    OSL_SplitPath(g_programDir, g_programPath, OSL_PART_FOLDER);
    return 0;
  }
  char work[OSL_NAME_MAX];
  PathText t(work, sizeof work);
  t.Add(directory);
  if (!IsSep(t.Last())) t.AddChar('\\');
  if (t.overflow) return kErrNameTooLong;
  std::memcpy(g_programDir, work, t.n + 1);
  return 0;
}

const char* OSL_RuntimeBaseName() { return g_baseName; }

ErrorCode OSL_SetRuntimeBaseName(const char* name) {
  const char* n = name ? name : "";
  if (std::strlen(n) > kPathMax) return kErrNameTooLong;
  std::strcpy(g_baseName, n);
  return 0;
}

// ---- completing, splitting and merging paths -----------------------------------

ErrorCode OSL_MakeFullPath(char* path, u32 noTrailingSep, u32 kind) {
  return MakeFull(path, path, noTrailingSep, kind);
}

ErrorCode OSL_ExpandPath(char* path, u32 noTrailingSep, u32 kind) {
  char work[OSL_NAME_MAX];
  ErrorCode rc = MakeFull(path, work, noTrailingSep, kind);
  if (rc == 0) std::strcpy(path, work);
  return rc;
}

void OSL_FullPath(char* name, u32 kind, u32 noTrailingSep) {
  OSL_SetErrorMode(0);
  ErrorCode rc = OSL_ExpandPath(name, noTrailingSep, kind);
  ErrArg args[] = {ArgText(OSL_ARG_NAME, name)};
  OSL_MustRaise(&ERR_CatchNone, rc, args);
}

void OSL_SplitPath(char* target, const char* path, u32 parts) {
  const PathParts p = Parts(path);
  // The parts are copied front to back, and each lands at or before where it
  // was, so target may be the path's own buffer.
  std::size_t n = 0;
  auto take = [&](std::size_t from, std::size_t to) {
    std::memmove(target + n, path + from, to - from);
    n += to - from;
  };
  if (parts & OSL_PART_FOLDER) take(0, p.nameAt);
  if (parts & OSL_PART_BASE) take(p.nameAt, p.dotAt);
  if (parts & OSL_PART_EXT) take(p.dotAt, p.end);
  target[n] = 0;
}

ErrorCode OSL_MergePath(char* target, const char* path, const char* defaultPath) {
  const char* d = defaultPath ? defaultPath : "";
  const char* s = path ? path : "";
  const PathParts ps = Parts(s);
  const PathParts pd = Parts(d);
  char work[3 * OSL_NAME_MAX];
  PathText t(work, sizeof work);
  auto part = [&](std::size_t ownFrom, std::size_t ownTo, std::size_t defFrom, std::size_t defTo) {
    if (ownTo > ownFrom) {
      t.Add(s + ownFrom, ownTo - ownFrom);
    } else {
      t.Add(d + defFrom, defTo - defFrom);
    }
  };
  part(0, ps.nameAt, 0, pd.nameAt);
  part(ps.nameAt, ps.dotAt, pd.nameAt, pd.dotAt);
  part(ps.dotAt, ps.end, pd.dotAt, pd.end);
  if (t.overflow || t.n > kPathMax) return kErrNameTooLong;
  std::memcpy(target, work, t.n + 1);
  return 0;
}

u32 OSL_IsDirectory(const char* path) {
  if (path == nullptr || path[0] == 0) return 0;
  char work[OSL_NAME_MAX + 1];
  std::size_t len = std::strlen(path);
  if (len > kPathMax + 1) return 0;
  std::memcpy(work, path, len + 1);
  // One trailing separator is ignored, but not the root's own nor that of a
  // drive's root.
  if (len > 1 && IsSep(work[len - 1]) && work[len - 2] != ':') work[--len] = 0;
  // A bare drive is tested as its root.
  if (len == 2 && work[1] == ':') {
    work[2] = '\\';
    work[3] = 0;
  }
  u32 attributes = 0;
  ErrorCode rc = OSL_RawGetAttributes(work, &attributes);
  if (rc == OSL_ERR_NOT_READY) return 1;
  return rc == 0 && (attributes & OSL_ATTR_DIRECTORY) ? 1 : 0;
}

ErrorCode OSL_BaseFilePath(char* buffer, const char* extension, const char* subfolder) {
  const char* base = g_baseName[0] ? g_baseName : OSL_ProgramPath();
  char file[2 * OSL_NAME_MAX];
  PathText f(file, sizeof file);
  f.Add(base);
  f.Add(extension ? extension : "");
  char work[3 * OSL_NAME_MAX];
  PathText t(work, sizeof work);
  if (subfolder && subfolder[0]) {
    const PathParts p = Parts(file);
    t.Add(file, p.nameAt);
    t.Add(subfolder);
    if (!IsSep(t.Last())) t.AddChar('\\');
    t.Add(file + p.nameAt);
  } else {
    t.Add(file);
  }
  if (f.overflow || t.overflow) return kErrNameTooLong;
  return MakeFull(work, buffer, 1, OSL_PATH_DEFAULTPROG);
}

// ---- directory walk -----------------------------------------------------------

void OSL_DirCatch(std::initializer_list<ErrorCode> codes) { SetCatch(&g_dirCatch, codes); }

ErrorCode OSL_FindFiles(const char* pattern, u32 options, u32 required, u32 excluded,
                        OslFindCallback callback, void* context) {
  Walk w{};
  w.catches = g_dirCatch;
  g_dirCatch = CatchList{0, {}};
  w.options = options;
  w.required = required;
  w.excluded = excluded;
  w.callback = callback;
  w.context = context;

  const char* p = pattern ? pattern : "";
  const PathParts parts = Parts(p);
  char folder[OSL_NAME_MAX];
  if (parts.nameAt > kPathMax || parts.end - parts.nameAt > kPathMax) {
    ErrArg args[] = {ArgText(OSL_ARG_NAME, p)};
    return OSL_MustRaise(&w.catches, kErrNameTooLong, args);
  }
  std::memcpy(folder, p, parts.nameAt);
  folder[parts.nameAt] = 0;
  std::strcpy(w.mask, p + parts.nameAt);
  return WalkFolder(w, folder);
}

// ---- libraries ------------------------------------------------------------------

ErrorCode OSL_RawLoadDll(const char* name, u32 kind, u32 fullSuffix, OslModule* out,
                         char* nameBuffer, u32 n, void** table) {
  *out = nullptr;
  char path[2 * OSL_NAME_MAX];
  PathText t(path, sizeof path);
  t.Add(name ? name : "");
  t.Add(OSL_LIBRARY_SUFFIX + (fullSuffix ? 0 : 1));
  auto fail = [&](ErrorCode rc) {
    if (nameBuffer) {
      std::size_t len = std::min<std::size_t>(std::strlen(path), kPathMax);
      std::memcpy(nameBuffer, path, len);
      nameBuffer[len] = 0;
    }
    if (table && n) std::memset(table, 0, n * sizeof(void*));
    return rc;
  };
  if (t.overflow) return fail(kErrNameTooLong);
  ErrorCode rc = MakeFull(path, path, 1, kind);
  if (rc) return fail(rc);
  rc = OSL_RawLoadLibrary(path, out, nullptr);
  if (rc) return fail(rc);
  for (u32 i = 0; i < n; i++) {
    rc = OSL_RawGetOrdinal(out, i + 1, &table[i]);
    if (rc) {
      OSL_RawFreeLibrary(out);
      return fail(rc);
    }
  }
  return 0;
}

ErrorCode OSL_LoadDll(const CatchList* catches, u32 box, const char* name, u32 kind, u32 fullSuffix,
                      OslModule* out, u32 n, void** table) {
  OSL_SetErrorMode(box);
  char tried[OSL_NAME_MAX] = "";
  ErrorCode rc = OSL_RawLoadDll(name, kind, fullSuffix, out, tried, n, table);
  ErrArg args[] = {ArgText(OSL_ARG_NAME, tried)};
  return OSL_MustRaise(catches, rc, args);
}

i32 OSL_SystemErrorNumber(ErrorCode code) {
  const i32 number = static_cast<i32>(ERR_Number(code));
  switch (ERR_Module(code)) {
    case OSL_MODULE:
      return (code & 0xFFFFFF) == 0x103E3 ? 0 : number;
    case OSL_WIN32_MODULE:
      return number;
    case NC_TRANSPORT_MODULE:
      return number - 1000;
    default:
      return 0;
  }
}

// ---- unique files ---------------------------------------------------------------

ErrorCode OSL_CreateUniqueFile(char* name, OslHandle* out, u32 kind) {
  *out = OSL_NO_HANDLE;
  u32 seed = OSL_TickCount();
  ErrorCode rc = OSL_ERR_FILE_EXISTS;
  for (u32 attempt = 0; attempt < kUniqueTries; attempt++) {
    char path[OSL_NAME_MAX];
    for (int i = 0; i < 8; i++) path[i] = static_cast<char>('A' + STR_RandomRange(&seed, 0, 25));
    path[8] = 0;
    rc = MakeFull(path, path, 1, kind);
    if (rc) return rc;
    std::strcpy(name, path);
    // Create-only: an existing name (also one differing only in case) fails
    // with "file exists" instead of being opened, so two makers never share
    // a file.
    rc = OSL_RawOpen(path, out, 0, OSL_OPEN_CREATE, 0x2092);
    if (rc != OSL_ERR_FILE_EXISTS) break;
  }
  if (rc & ERR_FLAG_ERROR) {
    *out = OSL_NO_HANDLE;
    return rc;
  }
  return 0;
}

ErrorCode OSL_CreateUniqueFileSized(char* name, OslHandle* out, u64 size, u32 kind) {
  ErrorCode rc = OSL_CreateUniqueFile(name, out, kind);
  if (rc) return rc;
  rc = OSL_RawSetSize64(*out, size);
  if (rc) {
    OSL_RawClose(*out);
    *out = OSL_NO_HANDLE;
    OSL_RawDelete(name);
  }
  return rc;
}

ErrorCode OSL_CreateScratchFile(char* name, OslHandle* out, u64 size) {
  ErrorCode rc = 0;
  for (u32 kind : {OSL_PATH_TEMP, OSL_PATH_CURRENT, OSL_PATH_DEFAULTPROG}) {
    rc = OSL_CreateUniqueFileSized(name, out, size, kind);
    if (rc == 0) break;
  }
  return rc;
}

// ---- timers and small helpers -----------------------------------------------------

u32 OSL_TimerStart(u32* timer) {
  *timer = OSL_TickCount();
  return *timer;
}

u32 OSL_TimerElapsed(const u32* timer) { return OSL_TickCount() - *timer; }

u32 STR_Ratio(i64 part, i64 whole, u32 scale) {
  if (whole <= 0) return 0;
  if (part < 0) part = 0;
  if (part > whole) part = whole;
  using u128 = unsigned __int128;
  return static_cast<u32>(static_cast<u128>(part) * scale / static_cast<u128>(whole));
}

u64 STR_ParseDigits(const char** text, u32 n) {
  if (n > 19) n = 19;
  u64 v = 0;
  const char* p = *text;
  for (u32 i = 0; i < n && *p >= '0' && *p <= '9'; i++, p++)
    v = v * 10 + static_cast<u64>(*p - '0');
  *text = p;
  return v;
}

}  // namespace rt
