// vtable.cpp: the virtual-table framework, the directory of virtual tables
// and the record-source descriptors (see vtable.h).
#include "db/vtable.h"

#include <cstring>
#include <vector>

#include "db/db_calllog.h"
#include "db/db_err.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "rt/exc.h"
#include "rt/keyfile.h"
#include "types/lng.h"
#include "types/typ_ref.h"

namespace rt {

// ---- the framework ---------------------------------------------------------------------

void DB_VTLink(TableOpener* next, TableOpener opener) {
  *next = DB_TableOpener;
  // The old head has to be saved before this line replaces it, or the rest of the chain is lost.
  // Linking one opener twice would close the chain into a loop, and a number that no opener serves
  // would be passed round without end.
  DB_TableOpener = opener;
}

VTInstance* DB_VTNewInstance(u32 size, const TableOps* ops, MsgHandler handler) {
  auto* v = static_cast<VTInstance*>(MEM_AllocZero(size));
  MEM_SetHandler(v, handler ? handler : DB_VTHandler);
  v->head.ops = ops;
  return v;
}

void DB_VTFinishOpen(TableObj** out, ObjRec* key, VTInstance* instance) {
  std::memset(key->company, 0, sizeof key->company);
  // This reads the instance's TD, so the description must be set before the open is finished.
  std::memcpy(key->name, instance->td->obj.name, sizeof key->name);
  key->storageNumber = key->id;
  *out = &instance->head;
}

uptr DB_VTHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if ((flags & MEM_SEND_SELF) && msg == DB_MSG_GET_OPS) {
    auto* v = static_cast<VTInstance*>(block);
    // The owner is noted at this message and not at creation, and DB_VTClose uses what was noted.
    // The ops must therefore have been asked for before Close is called.
    if (v->head.ops->Close) v->owner = MEM_GetOwner(block);
    return reinterpret_cast<uptr>(v->head.ops);
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

TableOps DB_VTBaseOps(VTFindSlot find, bool close) {
  TableOps ops{};
  ops.GetTD = DB_VTGetTD;
  ops.Find = find;
  if (close) ops.Close = DB_VTClose;
  return ops;
}

// The cast holds because head is the first member of VTInstance; a module's own struct must in
// turn begin with a VTInstance.
const TD* DB_VTGetTD(TableObj* t) { return reinterpret_cast<VTInstance*>(t)->td; }

void DB_VTClose(TableObj* t) { DB_ObjDropOwnerEntry(reinterpret_cast<VTInstance*>(t)->owner); }

TD* DB_VTBuildTD(i32 table, std::span<const TDItem> items, u32 tableSwitch) {
  std::vector<TDItem> all;
  // Room for up to four added items: the caption base, two table properties and the compile item,
  // which comes last, after everything it has to compile.
  all.reserve(items.size() + 4);
  all.push_back(TDCaptionBase(DB_VTCaptionId(table)));
  all.insert(all.end(), items.begin(), items.end());
  all.push_back(TDInt(DB_PROP_DATAPERCOMPANY, 0));
  if (tableSwitch) all.push_back(TDInt(DB_PROP_TABLESWITCH, 1));
  all.push_back(TDCompile());
  return DB_TDBuild(table, nullptr, std::span<const TDItem>(all.data(), all.size()));
}

u32 DB_VTText(char* out, u32 size, TextId id, LanguageId language) {
  if (size == 0) return 0;
  out[0] = 0;
  const bool system = language == DB_LANGUAGE_SYSTEM;
  // The system language is counted as in use just for the lookup. The +1 needs its matching -1, so
  // no return may be placed between the two.
  if (system) LNG_AddUse(DB_LANGUAGE_SYSTEM, 1);
  const u32 n = DB_TextLookup(out, size, id, language);
  if (system) LNG_AddUse(DB_LANGUAGE_SYSTEM, -1);
  if (!n) out[0] = 0;
  return n;
}

// ---- the directory ------------------------------------------------------------------------

const i32 DB_VTServedTables[DB_VTSERVED] = {
    DB_TABLE_CACHETABLE,  DB_TABLE_SESSIONS,   DB_TABLE_DBFILES,   DB_TABLE_DRIVE,
    DB_TABLE_FILE,        DB_TABLE_OBJCACHE,   DB_TABLE_TABLEINFO, DB_TABLE_VTDIR,
    DB_TABLE_PERFORMANCE, DB_TABLE_ALLOBJECTS, DB_TABLE_ADDEDROWS, DB_TABLE_FIELD,
    DB_TABLE_RECSOURCE,   DB_TABLE_CALLLOG};

u32 DB_VTDirListed(i32 table) {
  if (table == DB_TABLE_OBJECT) return 1;
  for (i32 served : DB_VTServedTables)
    if (served == table) return 1;
  // Another system table: when the database defines it. Without a database
  // (or when the Object table cannot be read) it is left out.
  u32 found = 0;
  // An error inside the region ends it silently and leaves found at 0. The catch below makes a
  // missing row come back as 0 from DB_RecFind, so the buffer and the handle are still released in
  // that case.
  EXC_Region(EXC_REPORT_SILENT, [&] {
    Rec* rec = DB_RecOpenObjectTable();
    DB_RecPermitAll(rec);
    RecBuf* buf = DB_RecBufAlloc(rec);
    DB_ObjKeyInit(reinterpret_cast<ObjRec*>(DB_RecBufData(buf)), DB_OBJTYPE_TABLE, table, nullptr);
    DB_Catch({DB_ERR_NOT_FOUND});
    found = DB_RecFind(rec, buf, "=") ? 1 : 0;
    DB_RecBufFree(buf);
    DB_RecClose(rec);
  });
  return found;
}

const i32 DB_VTDirTables[DB_VTDIR_ROWS] = {
    2000000001, 2000000007, 2000000009, 2000000010, 2000000020, 2000000022, 2000000024, 2000000026,
    2000000028, 2000000037, 2000000029, 2000000038, 2000000039, 2000000041, 2000000042, 2000000046,
    2000000043, 2000000045, 2000000049, 2000000050, 2000000052, 2000000051, 2000000055, 2000000056};

namespace {

constexpr u32 kRowSize = sizeof(VTDirRow);
// The key is the first 8 bytes of a row, type and table at 4 bytes each, so a change to the front
// of VTDirRow changes the key.
constexpr u32 kRowKey = 8;
constexpr u32 kDirCache = 2000;
constexpr u32 kTextRoom = 4 * 80 + 1;

struct VTDirectory {
  VTInstance base;
  KeyFile* rows;
};

TableOpener g_dirNext = nullptr;
// The directory whose rows are being added, and then the one last built.
VTDirectory* g_dir = nullptr;

u32 dirRow(TableObj* t, void* row, const char* relation) {
  return DB_VTKeyFileRow(reinterpret_cast<VTDirectory*>(t)->rows, row, kRowSize, kRowKey, relation);
}

u32 dirFind(TableObj* t, RecBuf* buf, const char* search, u32, const RecFilterState* f) {
  return DB_VTFind(DB_VTGetTD(t), t, buf, search, f, dirRow);
}

const TableOps kDirOps = DB_VTBaseOps(dirFind, false);

uptr dirHandler(void* block, u32 msg, u32 flags, uptr arg) {
  // An older directory may be destroyed after a newer one has taken its place in g_dir, so the
  // pointer is cleared only when it names this very block. Left uncleared, it would have
  // DB_VTDirAdd use a freed block.
  if ((flags & MEM_SEND_SELF) && msg == MEM_MSG_DESTROY && block == g_dir) g_dir = nullptr;
  return DB_VTHandler(block, msg, flags, arg);
}

TD* buildDirTD() {
  return DB_VTBuildTD(
      DB_TABLE_VTDIR,
      {TDField(DB_VTDIR_FIELD_TYPE, DB_TYPE_OBJECTTYPE), TDField(DB_VTDIR_FIELD_TABLE, TYP_INTEGER),
       TDField(DB_VTDIR_FIELD_NAME, TYP_TEXT), TDInt(DB_PROP_LENGTH, 30),
       TDField(DB_VTDIR_FIELD_CAPTION, TYP_TEXT), TDInt(DB_PROP_LENGTH, 80),
       TDFields(DB_PROP_KEYFIELDS, {DB_VTDIR_FIELD_TYPE, DB_VTDIR_FIELD_TABLE})});
}

ErrorCode dirOpen(TableObj** out, ObjRec* key) {
  if (key->id != DB_TABLE_VTDIR) return g_dirNext(out, key);
  auto* d =
      reinterpret_cast<VTDirectory*>(DB_VTNewInstance(sizeof(VTDirectory), &kDirOps, dirHandler));
  OwnerFrame frame;
  // Until the pop, the instance is the current owner, as in DB_VTOpen; the TD and the key file are
  // made inside this stretch for that reason.
  EXC_PushFrame(&frame, d);
  d->base.td = buildDirTD();
  KF_Create(&d->rows, nullptr, kDirCache, kRowSize, KF_FLAG_DEFERRED);
  // Set once the TD and the key file exist, because DB_VTDirAdd, reached from the loop below, uses
  // both.
  g_dir = d;
  for (i32 table : DB_VTDirTables)
    if (DB_VTDirListed(table)) DB_VTDirAddTable(table);
  EXC_PopFrame(&frame);
  DB_VTFinishOpen(out, key, &d->base);
  return 0;
}

}  // namespace

void DB_VTRegisterVTDir() { DB_VTLink(&g_dirNext, dirOpen); }

void DB_VTDirAdd(u32 type, i32 table, const char* name, const char* caption) {
  if (!g_dir) return;
  VTDirRow row{};
  row.type = type;
  row.table = table;
  const char* n = name ? name : "";
  // The fallback is the uncut name: a name of 45 bytes is cut to 30 in the name field but stands
  // whole in the caption.
  const char* c = caption ? caption : n;
  // The row starts zeroed and the copies stop short of the arrays (30 of 32 bytes, 80 of 84), so
  // both texts end in a zero without one being written.
  std::memcpy(row.name, n, strnlen(n, 30));
  std::memcpy(row.caption, c, strnlen(c, 80));
  // The file keeps rows in stored form, so the conversion comes before the insert. A second row
  // with the same type and table then raises no error, as the duplicate is caught.
  DB_TDConvertRecord(g_dir->base.td, &row, 1, 0);
  KF_Catch({KF_ERR_DUPLICATE});
  KF_Insert(g_dir->rows, &row, kRowSize, kRowKey);
}

void DB_VTDirAddTable(i32 table) {
  char name[kTextRoom];
  char caption[kTextRoom];
  const TextId id = DB_VTCaptionId(table);
  DB_VTText(name, sizeof name, id, DB_LANGUAGE_SYSTEM);
  const u32 found = DB_VTText(caption, sizeof caption, id, ML_CurrentLanguage());
  // A missing caption is passed as null and not as the emptied buffer, since DB_VTDirAdd falls
  // back to the name only on null.
  DB_VTDirAdd(DB_OBJTYPE_TABLE, table, name, found ? caption : nullptr);
}

// ---- the record sources ----------------------------------------------------------------------

namespace {

// 2000000042: the provider keeps the open object and its add-row callback.
// A small block under the object forgets both when the object goes.
TableObj* g_42Table = nullptr;
RecSrcAddRowFn g_42AddRow = nullptr;

uptr forget42(void* block, u32 msg, u32 flags, uptr arg) {
  if ((flags & MEM_SEND_SELF) && msg == MEM_MSG_DESTROY) {
    // Both are forgotten together, so that DB_VT42AddRow does nothing after the object is gone and
    // does not pass on a dead pointer.
    g_42Table = nullptr;
    g_42AddRow = nullptr;
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

i32 number42() { return DB_TABLE_RECSOURCE; }
u32 ready42(i32, u32) { return 0; }
TD* build42(i32 table) {
  constexpr i32 lengths[6] = {38, 149, 199, 199, 38, 19};
  std::vector<TDItem> items;
  for (u32 f = 0; f < 6; ++f) {
    // Field numbers are one above the array index: lengths[0], 38, goes to field 1 and lengths[5],
    // 19, to field 6.
    items.push_back(TDField(f + 1, TYP_TEXT));
    items.push_back(TDInt(DB_PROP_LENGTH, lengths[f]));
  }
  items.push_back(TDFields(DB_PROP_KEYFIELDS, {1}));
  items.push_back(TDFields(DB_PROP_KEYFIELDS, {2}));
  return DB_VTBuildTD(table, std::span<const TDItem>(items.data(), items.size()));
}
u32 attach42(i32, TableObj* t, RecSrcAddRowFn addRow) {
  void* watch = MEM_AllocZero(1);  // owned by the object being opened
  MEM_SetHandler(watch, forget42);
  g_42Table = t;
  g_42AddRow = addRow;
  return 0;
}
const RecSourceDesc kDesc42 = {number42, nullptr, ready42, build42, attach42};

// 2000100000: the description DB_VT100000Open hands over, taken once.
const TD* g_100000TD = nullptr;

i32 number100000() { return DB_TABLE_RECSOURCE_MAPPED; }
i32 map100000(i32) { return DB_RecSrcNextNumber(); }
TD* build100000(i32) {
  const TD* td = g_100000TD;
  // Cleared as it is taken, so one description serves one build; another build gets null until
  // DB_VT100000Open sets the pointer again.
  g_100000TD = nullptr;
  return const_cast<TD*>(td);
}
const RecSourceDesc kDesc100000 = {number100000, map100000, nullptr, build100000, nullptr};

}  // namespace

void DB_VTRegister42() { DB_RecSrcRegister(&kDesc42); }
void DB_VTRegister100000() { DB_RecSrcRegister(&kDesc100000); }

Rec* DB_VT100000Open(const TD* td) {
  // The TD travels in a global because DB_RecOpen is given just the table number and build100000
  // has no parameter for it. It must be set before the open, which is when the description is
  // asked for.
  g_100000TD = td;
  Rec* rec = nullptr;
  DB_RecOpen(&rec, DB_TABLE_RECSOURCE_MAPPED);
  // Not left for a later open when another opener served the table.
  g_100000TD = nullptr;
  if (rec) DB_RecPermitAll(rec);
  return rec;
}

void DB_VT42AddRow(const void* row) {
  if (g_42Table && g_42AddRow) g_42AddRow(g_42Table, row);
}

// ---- registration --------------------------------------------------------------------------

void DB_VTRegisterAll() {
  static bool done = false;
  if (done) return;
  // Set before the links are made, and kept for the life of the process: a second pass would link
  // the same openers again and turn the chain into a loop.
  done = true;
  // The order of the chain: the newest link is asked first.
  DB_VTRegister100000();
  DB_VTRegisterServerTables();
  DB_VTRegisterObjCache();
  DB_VTRegisterFile();
  DB_VTRegisterDrive();
  DB_VTRegisterCallLog();
  DB_VTRegisterTableInfo();
  DB_VTRegisterVTDir();
  DB_VTRegisterPerformance();
  DB_VTRegister39();
  DB_VTRegisterAllObjects();
  DB_VTRegisterField();
  DB_VTRegister42();
  // The record sources open here (the empty 2000000042 among them).
  DB_RecSrcInstall();
}

}  // namespace rt
