// vt_machine.cpp: the virtual tables of the machine and of the object
// cache: the drives (2000000020), the entries of one folder with their
// contents (2000000022), the live object-cache entries (2000000025) and the
// table of added rows (2000000039). See vtable.h and docs/virtual-tables.md.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "db/db_err.h"
#include "db/obj_load.h"
#include "db/objcache.h"
#include "db/recbuf.h"
#include "db/vtable.h"
#include "rt/exc.h"
#include "rt/fstream.h"
#include "rt/keyfile.h"
#include "rt/osl_raw.h"
#include "rt/sorttree.h"
#include "types/dt.h"
#include "types/typ.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

i32 clampInt(u64 v) { return v > static_cast<u64>(INT_MAX) ? INT_MAX : static_cast<i32>(v); }

// A class whose instance keeps its rows in a keyed file (made on demand).
struct VTRowStore {
  VTInstance base;
  KeyFile* rows;
};

void createRows(VTRowStore* s, u32 cache, u32 size) {
  OwnerFrame frame;
  EXC_PushFrame(&frame, s);
  KF_Create(&s->rows, nullptr, cache, size, KF_FLAG_DEFERRED);
  EXC_PopFrame(&frame);
}

void dropRows(VTRowStore* s) {
  if (s->rows) KF_Close(s->rows);
  s->rows = nullptr;
}

// ---- drives (2000000020) ---------------------------------------------------------------
//
// This system has one root and no drive letters: the table has the row
// "C:" for the file system that holds "/".

constexpr u32 kDriveRow = sizeof(VTDriveRow);

void buildDrives(VTRowStore* s) {
  createRows(s, 10000, kDriveRow);
  VTDriveRow row{};
  TYP_Evaluate(row.drive, sizeof row.drive, TYP_CODE, "C:", 0, nullptr, nullptr);
  u32 removable = 0;
  if (OSL_RawIsRemovable("/", &removable) != 0) return;
  row.removable = removable ? 1 : 0;
  u32 space[4] = {};
  if (OSL_RawDiskFree("/", space) == 0) {
    row.totalKB = clampInt(space[0]);
    row.freeKB = clampInt(space[1]);
  } else {
    row.totalKB = row.freeKB = -1;
  }
  DB_TDConvertRecord(s->base.td, &row, 1, 0);
  KF_Insert(s->rows, &row, kDriveRow, 4);
}

u32 driveRow(TableObj* t, void* row, const char* relation) {
  auto* s = reinterpret_cast<VTRowStore*>(t);
  if (!s->rows) buildDrives(s);
  return DB_VTKeyFileRow(s->rows, row, kDriveRow, 4, relation);
}

TableOpener g_driveNext = nullptr;

const TableOps kDriveOps = DB_VTBaseOps(DB_VT_FIND_SLOT(driveRow), true);

ErrorCode driveOpen(TableObj** out, ObjRec* key) {
  if (key->id != DB_TABLE_DRIVE) return g_driveNext(out, key);
  return DB_VTOpen(out, key, sizeof(VTRowStore), &kDriveOps, [](VTInstance* v) {
    v->td =
        DB_VTBuildTD(DB_TABLE_DRIVE, {TDField(1, TYP_CODE), TDInt(DB_PROP_LENGTH, 2),
                                      TDField(2, TYP_BOOLEAN), TDField(3, TYP_INTEGER),
                                      TDField(4, TYP_INTEGER), TDFields(DB_PROP_KEYFIELDS, {1})});
  });
}

// ---- files of one folder (2000000022) ---------------------------------------------------

constexpr u32 kFilePart = sizeof(VTFileRow) - offsetof(VTFileRow, isFile);         // 124
constexpr u32 kFileKey = offsetof(VTFileRow, size) - offsetof(VTFileRow, isFile);  // 104
constexpr u32 kFolderRoom = sizeof(VTFileRow::folder);

std::vector<std::string> g_roots;

struct FileList {
  VTRowStore store;
  char folder[kFolderRoom];  // the folder the rows are of
  char resolved[4096];       // the same, resolved
};

u8* filePart(void* row) { return static_cast<u8*>(row) + offsetof(VTFileRow, isFile); }

bool resolve(const char* path, std::string* out) {
  char buffer[PATH_MAX];
  if (!path || path[0] != '/' || !::realpath(path, buffer)) return false;
  *out = buffer;
  return true;
}

bool under(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

bool allowedPath(const std::string& resolved) {
  for (const std::string& root : g_roots)
    if (under(resolved, root)) return true;
  return false;
}

// Whether the file or folder open at fd still lies inside a root, by its own
// path (a check of the name before the open could be outrun by a swap).
bool openedAllowed(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string opened;
  return resolve(link, &opened) && allowedPath(opened);
}

void dateTimeOf(time_t when, u32* date, u32* time) {
  struct tm local {};
  if (!localtime_r(&when, &local)) return;
  *date = DT_MakeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, 0);
  *time = DT_MakeTime(local.tm_hour, local.tm_min, local.tm_sec, 0);
}

// The rows of the folder: "." and ".." with the other folders first, then
// the files, each in name order. An entry whose name does not fit the field
// is left out (a cut name would name another file).
void listFolder(FileList* l) {
  createRows(&l->store, 20000, kFilePart);
  // The folder listed is the one opened, and it must still lie inside a
  // root once opened (it may have been swapped for a link since the check).
  const int fd = ::open(l->resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = openedAllowed(fd) ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    ::close(fd);
    return;
  }
  const TD* td = l->store.base.td;
  while (const dirent* e = ::readdir(dir)) {
    const size_t n = std::strlen(e->d_name);
    if (n > 99) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, 0) != 0) continue;
    VTFileRow row{};
    row.isFile = S_ISDIR(st.st_mode) ? 0 : 1;
    std::memcpy(row.name, e->d_name, n);
    row.size = row.isFile ? clampInt(static_cast<u64>(st.st_size)) : 0;
    dateTimeOf(st.st_mtime, &row.date, &row.time);
    row.contents.word0 = row.isFile ? 4 : 0;
    DB_TDConvertRecord(td, &row, 1, 0);
    KF_Catch({KF_ERR_DUPLICATE});
    KF_Insert(l->store.rows, filePart(&row), kFilePart, kFileKey);
  }
  ::closedir(dir);
}

// The folder the handle's filter fixes (memory form), or null.
bool filterFolder(const RecFilterState* f, char (&folder)[kFolderRoom]) {
  std::memset(folder, 0, sizeof folder);
  return f && DB_FltBlockValue(f, 1, folder) && folder[0];
}

u32 fileRow(TableObj* t, void* row, const char* relation) {
  auto* l = reinterpret_cast<FileList*>(t);
  if (!l->store.rows) return 0;
  return DB_VTKeyFileRow(l->store.rows, filePart(row), kFilePart, kFileKey, relation);
}

void refuseFolder(const TD* td, const char* folder) {
  DB_Raise(DB_ERR_VTFILE_REFUSED, {DB_ArgTD(DB_ARG_TABLE, td), ArgText(2, folder)});
}

// The rows follow the folder of the handle's filter: another folder lists
// anew; a folder outside the allowed roots is refused.
bool prepareFolder(FileList* l, const RecFilterState* f) {
  char folder[kFolderRoom];
  if (!filterFolder(f, folder)) return false;
  if (std::memcmp(folder, l->folder, sizeof folder) != 0 || !l->store.rows) {
    dropRows(&l->store);
    std::memcpy(l->folder, folder, sizeof folder);
    l->resolved[0] = 0;
    std::string resolved;
    if (!DB_VTFolderAllowed(folder, &resolved)) refuseFolder(l->store.base.td, folder);
    std::memcpy(l->resolved, resolved.c_str(), std::min(resolved.size() + 1, sizeof l->resolved));
    listFolder(l);
  }
  return true;
}

u32 fileFind(TableObj* t, RecBuf* buf, const char* search, u32, const RecFilterState* f) {
  auto* l = reinterpret_cast<FileList*>(t);
  if (!prepareFolder(l, f)) return 0;
  const u32 c = DB_VTFind(DB_VTGetTD(t), t, buf, search, f, fileRow);
  if (c) std::memcpy(DB_RecBufData(buf), l->folder, kFolderRoom);
  return c;
}

void fileStatistics(TableObj* t, RecStatistics* out) {
  auto* l = reinterpret_cast<FileList*>(t);
  std::memset(out, 0, sizeof *out);
  out->words[0] = 1;
  if (!l->store.rows) return;
  const KeyFile* kf = l->store.rows;
  const KfHeader& h = kf->hdr;
  const u64 total = static_cast<u64>(h.pageCount) * kf->pageSize;
  out->words[1] = h.recordCount;
  out->words[2] = out->words[6] =
      total ? static_cast<u32>(static_cast<u64>(h.totalLength) * 10000 / total) : 0;
  out->words[3] = out->words[7] = static_cast<u32>((total + 1023) / 1024);
}

// The contents of the file the check resolved, read from the file that was
// opened: a last component that has become a link is not followed, and the
// opened file's own path must still lie inside a root, so a folder swapped
// for a link to elsewhere between the check and the open reads nothing.
void* readCheckedFile(const std::string& resolved, const TD* td, const char* shown) {
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) refuseFolder(td, shown);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) || !S_ISREG(st.st_mode) ||
      static_cast<u64>(st.st_size) > DB_VTFILE_MAX_READ || !openedAllowed(fd))
    refuseFolder(td, shown);
  const u32 n = static_cast<u32>(st.st_size);
  void* block = MEM_Alloc(n);
  u32 got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, static_cast<u8*>(block) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      MEM_Free(block);
      refuseFolder(td, shown);
    }
    if (r == 0) break;  // the file became shorter meanwhile
    got += static_cast<u32>(r);
  }
  if (got < n) MEM_Realloc(&block, got);
  return block;
}

void* fileBlobRead(TableObj* t, RecBuf* buf, const FieldDesc*) {
  auto* l = reinterpret_cast<FileList*>(t);
  const auto* row = reinterpret_cast<const VTFileRow*>(DB_RecBufData(buf));
  if (row->contents.word0 == 0 || !l->resolved[0]) return nullptr;
  const char* name = row->name;
  const size_t n = strnlen(name, sizeof row->name);
  if (n == 0 || n >= sizeof row->name || std::memchr(name, '/', n) || !std::strcmp(name, ".") ||
      !std::strcmp(name, ".."))
    return nullptr;
  const std::string path = std::string(l->resolved) + "/" + std::string(name, n);
  std::string resolved;
  if (!resolve(path.c_str(), &resolved) || !allowedPath(resolved))
    refuseFolder(l->store.base.td, path.c_str());
  return readCheckedFile(resolved, l->store.base.td, path.c_str());
}

TableOpener g_fileNext = nullptr;

const TableOps kFileOps = [] {
  TableOps ops = DB_VTBaseOps(fileFind, true);
  ops.GetStatistics = fileStatistics;
  ops.BlobRead = fileBlobRead;
  return ops;
}();

ErrorCode fileOpen(TableObj** out, ObjRec* key) {
  if (key->id != DB_TABLE_FILE) return g_fileNext(out, key);
  return DB_VTOpen(out, key, sizeof(FileList), &kFileOps, [](VTInstance* v) {
    v->td = DB_VTBuildTD(DB_TABLE_FILE,
                         {TDField(1, TYP_TEXT), TDInt(DB_PROP_LENGTH, 98), TDField(2, TYP_BOOLEAN),
                          TDField(3, TYP_TEXT), TDInt(DB_PROP_LENGTH, 99), TDField(4, TYP_INTEGER),
                          TDField(5, TYP_DATE), TDField(6, TYP_TIME), TDField(7, TYP_VALUEREF),
                          TDFields(DB_PROP_KEYFIELDS, {1, 2, 3})});
  });
}

// ---- the object cache (2000000025) -----------------------------------------------------

constexpr u32 kCacheFirstField = 31;
struct CacheField {
  const char* name;
  TypeCode type;
  i32 size;
};
const CacheField kCacheFields[] = {
    {"SortByDirRec", TYP_VARBYTES, 8}, {"PermissionsCalculated", TYP_INTEGER, 4},
    {"Permissions", TYP_INTEGER, 4},   {"DelOnAWT", TYP_INTEGER, 4},
    {"Invalid", TYP_BOOLEAN, 4},       {"InTree", TYP_BOOLEAN, 4},
    {"ReffCount", TYP_INTEGER, 4},     {"TrueCachedObj", TYP_INTEGER, 4},
    {"Data", TYP_INTEGER, 4},          {"Priority", TYP_INTEGER, 4},
    {"DataSize", TYP_INTEGER, 4}};

TD* buildCacheTD() {
  TD* tpl = DB_TDToTemplate(DB_ObjTableTD());
  tpl->obj.id = DB_TABLE_OBJCACHE;
  DB_TDCopyName(tpl->obj.name, "ObjCache");
  u32 n = kCacheFirstField;
  for (const CacheField& f : kCacheFields) DB_TDAddField(tpl, n++, f.type, f.size, f.name);
  TD* td = DB_TDFromTemplate(tpl, nullptr);
  MEM_Free(tpl);
  return td;
}

// The entry's row in the description's layout: the Object row, then each
// cache field at its place.
void cacheRow(const TD* td, void* row, const ObjCacheEntry* e) {
  ObjCacheRow image;
  DB_ObjCacheEntryRow(&image, e);
  std::memset(row, 0, static_cast<size_t>(td->storedSize));
  std::memcpy(row, &image.obj, sizeof image.obj);
  const u8* words = reinterpret_cast<const u8*>(&image) + sizeof image.obj;
  u32 at = 0;
  for (u32 i = 0; i < std::size(kCacheFields); i++) {
    const FieldDesc* f = DB_TDField(td, kCacheFirstField + i, 0);
    const u32 size = static_cast<u32>(kCacheFields[i].size);
    if (f) std::memcpy(static_cast<u8*>(row) + f->offset, words + at, size);
    at += size;
  }
}

u32 objCacheRow(TableObj* t, void* row, const char* relation) {
  const TD* td = DB_VTGetTD(t);
  DB_TDConvertRecord(td, row, 0, 1);
  for (const char* p = relation; *p; ++p) {
    const char c[2] = {*p, 0};
    auto* e = static_cast<ObjCacheEntry*>(TREE_Find(&DB_ObjCache.tree, row, c, nullptr));
    if (!e) continue;
    cacheRow(td, row, e);
    DB_TDConvertRecord(td, row, 1, 0);
    return static_cast<u8>(*p);
  }
  return 0;
}

TableOpener g_cacheNext = nullptr;

const TableOps kCacheOps = [] {
  TableOps ops = DB_VTBaseOps(DB_VT_FIND_SLOT(objCacheRow), false);
  ops.BlobRead = [](TableObj*, RecBuf*, const FieldDesc*) -> void* { return nullptr; };
  return ops;
}();

ErrorCode objCacheOpen(TableObj** out, ObjRec* key) {
  if (key->id != DB_TABLE_OBJCACHE) return g_cacheNext(out, key);
  return DB_VTOpen(out, key, sizeof(VTInstance), &kCacheOps,
                   [](VTInstance* v) { v->td = buildCacheTD(); });
}

// ---- added rows (2000000039) ------------------------------------------------------------

constexpr u32 kAddedRow = sizeof(VTAddedRow);
constexpr u32 kAddedKey = 252;
VTRowStore* g_added = nullptr;  // the instance last opened

u32 addedRow(TableObj* t, void* row, const char* relation) {
  auto* s = reinterpret_cast<VTRowStore*>(t);
  return s->rows ? DB_VTKeyFileRow(s->rows, row, kAddedRow, kAddedKey, relation) : 0;
}

uptr addedHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if ((flags & MEM_SEND_SELF) && msg == MEM_MSG_DESTROY && block == g_added) g_added = nullptr;
  return DB_VTHandler(block, msg, flags, arg);
}

TableOpener g_addedNext = nullptr;

const TableOps kAddedOps = DB_VTBaseOps(DB_VT_FIND_SLOT(addedRow), true);

ErrorCode addedOpen(TableObj** out, ObjRec* key) {
  if (key->id != DB_TABLE_ADDEDROWS) return g_addedNext(out, key);
  auto build = [](VTInstance* v) {
    v->td = DB_VTBuildTD(
        DB_TABLE_ADDEDROWS,
        {TDField(1, TYP_TEXT), TDInt(DB_PROP_LENGTH, 250), TDField(2, TYP_TEXT),
         TDInt(DB_PROP_LENGTH, 250), TDField(3, TYP_TEXT), TDInt(DB_PROP_LENGTH, 50),
         TDField(4, TYP_TEXT), TDInt(DB_PROP_LENGTH, 50), TDFields(DB_PROP_KEYFIELDS, {1})});
    auto* s = reinterpret_cast<VTRowStore*>(v);
    createRows(s, 20000, kAddedRow);
    g_added = s;
  };
  return DB_VTOpen(out, key, sizeof(VTRowStore), &kAddedOps, build, addedHandler);
}

}  // namespace

u32 DB_VTKeyFileRow(KeyFile* rows, void* row, u32 size, u32 key, const char* relation) {
  KF_Catch({KF_ERR_NOTFOUND});
  return static_cast<u32>(KF_Find(rows, row, size, nullptr, key, relation));
}

void DB_VTSetFileRoots(const char* roots) {
  g_roots.clear();
  std::string all = roots ? roots : "";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::string resolved;
    if (resolve(all.substr(start, end - start).c_str(), &resolved)) g_roots.push_back(resolved);
    start = end + 1;
  }
}

u32 DB_VTFolderAllowed(const char* folder, std::string* resolved) {
  std::string path;
  if (!resolve(folder, &path) || !allowedPath(path)) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  if (resolved) *resolved = path;
  return 1;
}

ErrorCode DB_VT39Add(const VTAddedRow* row) {
  if (!g_added || !row) return 0;
  VTAddedRow stored = *row;
  DB_TDConvertRecord(g_added->base.td, &stored, 1, 0);
  return KF_Insert(g_added->rows, &stored, kAddedRow, kAddedKey);
}

void DB_VTRegisterDrive() { DB_VTLink(&g_driveNext, driveOpen); }
void DB_VTRegisterFile() { DB_VTLink(&g_fileNext, fileOpen); }
void DB_VTRegisterObjCache() { DB_VTLink(&g_cacheNext, objCacheOpen); }
void DB_VTRegister39() { DB_VTLink(&g_addedNext, addedOpen); }

}  // namespace rt
