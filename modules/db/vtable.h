// vtable.h: virtual system tables: the instance object, the module links of
// the opener chain, the common message handler, table descriptions with
// caption texts, the registration, the directory of virtual tables
// (2000000029) and the record-source descriptors of 2000000042 and
// 2000100000.
//
// A virtual table is a table whose rows the runtime makes itself. To the
// rest of the runtime it is an ordinary table: DB_RecOpen opens it by
// number through the opener chain, FIND, NEXT and COUNT work through its
// TableOps (the search engine of recsource.h over the module's row
// callback), filters apply as on any table. Each module adds one link to
// the opener chain; the link passes every other number on to the head it
// replaced. Virtual tables are shared by all companies.
//
// Instance: a zeroed runtime block that starts with VTInstance (the TableObj
// head, the TD, the owner entry), followed by the module's own words. The
// block's handler answers DB_MSG_GET_OPS with the module's TableOps; for a
// class with Close it first records the block that owns the instance then
// (its object-cache entry), which the class's Close frees, the instance
// with it.
//
// Descriptions are built with caption texts: the caption text id of table N
// is ((N mod 100) + 1900) << 16; the table's and the fields' names are the
// texts (caption id + field number) in the system language 2048, option
// value names the texts caption id + 200 + field number (td_template.h).
// Every such table keeps its data for all companies alike and, all but the
// call log, sets table property 0x1345.
//
// Registration runs once per process, from the record runtime's start
// (DB_ModuleInit), and survives runtime restarts; a module's link is never
// removed. docs/virtual-tables.md gives the directory's rows and what the
// directory lists that cannot be opened here.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>

#include "db/rec.h"
#include "db/recsource.h"
#include "db/td.h"
#include "db/td_template.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/rt_base.h"

namespace rt {

// ---- tables -------------------------------------------------------------------------

constexpr i32 DB_TABLE_CACHETABLE = 2000000008;
constexpr i32 DB_TABLE_SESSIONS = 2000000009;
constexpr i32 DB_TABLE_DBFILES = 2000000010;
constexpr i32 DB_TABLE_DRIVE = 2000000020;
constexpr i32 DB_TABLE_FILE = 2000000022;
constexpr i32 DB_TABLE_OBJCACHE = 2000000025;
constexpr i32 DB_TABLE_TABLEINFO = 2000000028;
constexpr i32 DB_TABLE_VTDIR = 2000000029;
constexpr i32 DB_TABLE_PERFORMANCE = 2000000037;
constexpr i32 DB_TABLE_ALLOBJECTS = 2000000038;
constexpr i32 DB_TABLE_ADDEDROWS = 2000000039;
constexpr i32 DB_TABLE_FIELD = 2000000041;
// The record sources: six Text fields, and a table whose description the
// opener hands over (DB_VT100000Open).
constexpr i32 DB_TABLE_RECSOURCE = 2000000042;
constexpr i32 DB_TABLE_RECSOURCE_MAPPED = 2000100000;

// The language of table and field names.
constexpr LanguageId DB_LANGUAGE_SYSTEM = 0x800;

constexpr TextId DB_VTCaptionId(i32 table) {
  return static_cast<TextId>((table % 100) + 1900) << 16;
}

// ---- the framework ---------------------------------------------------------------------

struct VTInstance {
  TableObj head;  // ops: the module's TableOps
  TD* td;         // made under the instance
  void* owner;    // classes with Close: the owner when the ops were last asked for
};

// The module's link: its next opener becomes the current head, its opener
// the head.
void DB_VTLink(TableOpener* next, TableOpener opener);
// A zeroed instance of `size` bytes (at least a VTInstance) with the ops and
// the handler (null: DB_VTHandler).
VTInstance* DB_VTNewInstance(u32 size, const TableOps* ops, MsgHandler handler = nullptr);
// The end of every open: the key's company cleared, its name the TD's, its
// storage number the table number; the instance stored in *out.
void DB_VTFinishOpen(TableObj** out, ObjRec* key, VTInstance* instance);
// The whole open of a module's table: a new instance of `size` bytes (the
// module's struct, starting with VTInstance), `build` run on it under an
// owner frame of the instance (it sets the TD and the class's words), then
// DB_VTFinishOpen.
template <typename Build>
ErrorCode DB_VTOpen(TableObj** out, ObjRec* key, u32 size, const TableOps* ops, Build&& build,
                    MsgHandler handler = nullptr) {
  VTInstance* v = DB_VTNewInstance(size, ops, handler);
  OwnerFrame frame;
  EXC_PushFrame(&frame, v);
  build(v);
  EXC_PopFrame(&frame);
  DB_VTFinishOpen(out, key, v);
  return 0;
}
// DB_MSG_GET_OPS (recording the owner for a class with Close), else the
// default handler.
uptr DB_VTHandler(void* block, u32 msg, u32 flags, uptr arg);
// The slots every virtual table has: GetTD, Find and, for a class that
// builds its rows anew at the next open, Close.
using VTFindSlot = u32 (*)(TableObj* t, RecBuf* buf, const char* search, u32 key,
                           const RecFilterState* filters);
TableOps DB_VTBaseOps(VTFindSlot find, bool close);
// The GetTD slot of every virtual table.
const TD* DB_VTGetTD(TableObj* t);
// The Close slot of classes that rebuild on the next open: the owner entry
// (and the instance with it) leaves the object cache.
void DB_VTClose(TableObj* t);
// Builds and compiles the description of table N from fields, keys and
// their properties, with N's caption id, data for all companies and, when
// tableSwitch is set, property 0x1345 = 1.
TD* DB_VTBuildTD(i32 table, std::span<const TDItem> items, u32 tableSwitch = 1);
inline TD* DB_VTBuildTD(i32 table, std::initializer_list<TDItem> items, u32 tableSwitch = 1) {
  return DB_VTBuildTD(table, std::span<const TDItem>(items.begin(), items.size()), tableSwitch);
}
// The text in a language: into out (size bytes), 0-terminated; 0 when missing.
u32 DB_VTText(char* out, u32 size, TextId id, LanguageId language);
// The row callback of a class that keeps its rows, in stored form, in a
// keyed file of `size`-byte records with a `key`-byte key.
u32 DB_VTKeyFileRow(KeyFile* rows, void* row, u32 size, u32 key, const char* relation);
// A FIND slot over a row callback (the engine on key 0).
#define DB_VT_FIND_SLOT(rowFn)                                                     \
  [](TableObj* t, RecBuf* buf, const char* search, u32, const RecFilterState* f) { \
    return DB_VTFind(DB_VTGetTD(t), t, buf, search, f, rowFn);                     \
  }

// ---- the directory ------------------------------------------------------------------------

// Directory rows, 124 bytes in the description's layout; key {type, table}.
struct VTDirRow {
  u32 type;          // field 1, object type: 1 (table)
  i32 table;         // field 3
  char name[32];     // field 4, Text 30: the caption text in language 2048
  char caption[84];  // field 20, Text 80: in the current language, else the name
};
static_assert(sizeof(VTDirRow) == 124);
static_assert(offsetof(VTDirRow, name) == 8 && offsetof(VTDirRow, caption) == 40);

constexpr u32 DB_VTDIR_FIELD_TYPE = 1;
constexpr u32 DB_VTDIR_FIELD_TABLE = 3;
constexpr u32 DB_VTDIR_FIELD_NAME = 4;
constexpr u32 DB_VTDIR_FIELD_CAPTION = 20;
constexpr u32 DB_VTDIR_ROWS = 24;
// The tables the directory lists, in the order they are added.
extern const i32 DB_VTDirTables[DB_VTDIR_ROWS];

// The tables the modules of this system serve.
constexpr u32 DB_VTSERVED = 14;
extern const i32 DB_VTServedTables[DB_VTSERVED];
// 1 when the directory lists the table: the Object table, a table served
// here, or another system table the database defines.
u32 DB_VTDirListed(i32 table);

void DB_VTRegisterVTDir();
// A row of the directory being built (name cut to 30, caption to 80
// characters; a null caption is the name). Nothing while none is built.
void DB_VTDirAdd(u32 type, i32 table, const char* name, const char* caption);
// The row of one table from its caption texts.
void DB_VTDirAddTable(i32 table);

// ---- the record sources ----------------------------------------------------------------------

void DB_VTRegister42();
void DB_VTRegister100000();
// Opens 2000100000 with `td` as its description (the caller keeps the TD
// alive while the table is open) and gives the handle every right.
Rec* DB_VT100000Open(const TD* td);
// Hands a row (the stored part in memory form) to the provider's add-row
// callback of the open 2000000042; nothing when it is not open.
void DB_VT42AddRow(const void* row);

// ---- the catalog tables: fields, all objects, table information -----------------------------

// Rows of 2000000041 (216 bytes), key {table, field}.
struct VTFieldRow {
  i32 table;           // 1
  i32 field;           // 2
  char tableName[32];  // 3, Text 30
  char fieldName[32];  // 4, Text 30
  u32 type;            // 5, Option: the place of the type in DB_VTFieldTypes
  i32 length;          // 6: declared length of Text and Code, else the data size
  u32 fieldClass;      // 7, Option: 0 normal, 1 FlowField, 2 FlowFilter
  u32 enabled;         // 8, Boolean
  char typeName[32];   // 9, Text 30: "Text30", "Integer" ...
  char caption[84];    // 20, Text 80, in the current language
  i32 relationTable;   // 21: the table of a simple table relation, else 0
  i32 relationField;   // 22: its field, else 0
  i32 numericCode;     // 23: property 0x286E when the field has it, else 0
};
static_assert(sizeof(VTFieldRow) == 216);
static_assert(offsetof(VTFieldRow, type) == 72 && offsetof(VTFieldRow, typeName) == 88);
static_assert(offsetof(VTFieldRow, caption) == 120 && offsetof(VTFieldRow, numericCode) == 212);

// The field types the field list names, in the order of the type field's
// values (and of its option names).
constexpr u32 DB_VTFIELD_TYPES = 10;
extern const TypeCode DB_VTFieldTypes[DB_VTFIELD_TYPES];
extern const char* const DB_VTFieldTypeNames[DB_VTFIELD_TYPES];

// Rows of 2000000038 (40 bytes), key {type, id}.
struct VTObjectRow {
  u32 type;       // 1: 0 table data (one per table), 1 table, higher object types
  i32 id;         // 3
  char name[32];  // 4, Text 30
};
static_assert(sizeof(VTObjectRow) == 40);

// Rows of 2000000028 (100 bytes), key {company, table}.
struct VTTableInfoRow {
  char company[32];  // 1, Text 30
  i32 table;         // 2
  char name[32];     // 3, Text 30
  i32 records;       // 4
  Decimal average;   // 5: bytes per record, 2 decimals; 0 without records
  i32 sizeKB;        // 6
  Decimal fill;      // 7: per cent
};
static_assert(sizeof(VTTableInfoRow) == 100);
static_assert(offsetof(VTTableInfoRow, average) == 72 && offsetof(VTTableInfoRow, fill) == 88);

void DB_VTRegisterField();
void DB_VTRegisterAllObjects();
void DB_VTRegisterTableInfo();
// The description of 2000000038 (built under the current owner): what the
// formulas of the database tool's definitions see of the object list.
TD* DB_VTAllObjectsTD();

// ---- the machine and the object cache -------------------------------------------------------

// Rows of 2000000020 (16 bytes), key {drive}.
struct VTDriveRow {
  char drive[4];  // 1, Code 2: "C:" (in memory: the prefix byte, then the text)
  u32 removable;  // 2, Boolean
  i32 freeKB;     // 3: -1 when unknown; clamped to the largest Integer
  i32 totalKB;    // 4
};
static_assert(sizeof(VTDriveRow) == 16);

// Rows of 2000000022 (224 bytes), key {folder, is a file, name}; the keyed
// file holds bytes 100 on (the folder is the handle's filter).
struct VTFileRow {
  char folder[100];   // 1, Text 98
  u32 isFile;         // 2, Boolean: folders first
  char name[100];     // 3, Text 99
  i32 size;           // 4: bytes, clamped to the largest Integer
  u32 date;           // 5, Date of the last change
  u32 time;           // 6, Time
  ValueRef contents;  // 7, BLOB: handle word 4 for a file, 0 for a folder
};
static_assert(sizeof(VTFileRow) == 224);
static_assert(offsetof(VTFileRow, isFile) == 100 && offsetof(VTFileRow, contents) == 216);

// Rows of 2000000039 (608 bytes), key {field 1}.
struct VTAddedRow {
  char text1[252];
  char text2[252];
  char text3[52];
  char text4[52];
};
static_assert(sizeof(VTAddedRow) == 608);

// The largest file a row's BLOB gives (a larger one is refused).
constexpr u64 DB_VTFILE_MAX_READ = 64ull << 20;
// A folder the data source does not let the file list show, or a file too
// large to read.
constexpr ErrorCode DB_ERR_VTFILE_REFUSED = 0x1130570;

// Which folders the file list may show and read: every folder under one of
// the roots (a path list separated by ';'; empty: none). Set by the host
// from its settings; the default is none.
void DB_VTSetFileRoots(const char* roots);
// 1 when the folder (an absolute path) lies under an allowed root; the
// resolved path (symbolic links and "." / ".." followed) in *resolved.
u32 DB_VTFolderAllowed(const char* folder, std::string* resolved);

void DB_VTRegisterDrive();
void DB_VTRegisterFile();
void DB_VTRegisterObjCache();
void DB_VTRegister39();
// Adds a row (memory form) to the open 2000000039; nothing when none is open.
ErrorCode DB_VT39Add(const VTAddedRow* row);

// ---- the server-fed and performance tables ------------------------------------------------------

// Rows of 2000000037 (100 bytes), key {row number}.
struct VTPerformanceRow {
  i32 number;      // 1: 0 to 3
  char name[52];   // 2, Text 50
  Decimal figure;  // 3
  char unit[32];   // 4, Text 30
};
static_assert(sizeof(VTPerformanceRow) == 100);
constexpr u32 DB_VTPERF_ROWS = 4;

// What the server-fed tables take from the server access (installed by it;
// the defaults answer no rows and zero figures: a runtime without a server).
struct DbServerFigures {
  // The rows of a server table (2000000008 to 2000000010).
  u32 (*countRows)(i32 table);
  // The row callback of the server tables (the instance's TD names the table).
  VTRowFn readRow;
  // Round trips per second with requests of `size` bytes.
  void (*roundTrip)(Decimal* out, u32 size);
  // The word of the database information the performance table shows.
  u32 (*databaseInfoWord)();
};
// Installs a copy, null entries replaced by the defaults.
void DB_VTInstallServerFigures(const DbServerFigures& figures);
const DbServerFigures& DB_VTServerFigures();

// CPU load in per cent: 0 when no figure can be had, 100 when the last
// measurement is older than a second. Measured in the process from the
// system's CPU counters (at most one fresh measurement per call).
i32 DB_CpuLoad();
// The measurement behind DB_CpuLoad, replaceable by tests: the clock in ms
// and the measure, which publishes into the monitor words and answers
// false when it cannot measure.
struct CpuMonitor {
  u32 running;     // non-zero once measurements come
  u32 measuredAt;  // tick of the last measurement
  u32 load;        // per cent, of that measurement
  u32 readAt;      // tick of the last reading
};
static_assert(sizeof(CpuMonitor) == 16);
struct CpuLoadSource {
  u32 (*now)();
  bool (*measure)(CpuMonitor* monitor, u32 now);
};
// Installs a source and forgets the state (a null entry: the system's).
void DB_CpuLoadReset(const CpuLoadSource& source);
// The figure the monitor words give at `now`.
i32 DB_CpuLoadOf(CpuMonitor* monitor, u32 now);

void DB_VTRegisterServerTables();
void DB_VTRegisterPerformance();

// ---- registration --------------------------------------------------------------------------

// Every virtual table module and record source of this system, in the
// registration order, once per process (later calls do nothing).
void DB_VTRegisterAll();

}  // namespace rt
