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

#include "db/rec.h"
#include "db/recsource.h"
#include "db/td.h"
#include "db/td_template.h"
#include "rt/mem.h"
#include "rt/rt_base.h"

namespace rt {

// ---- tables -------------------------------------------------------------------------

constexpr i32 DB_TABLE_VTDIR = 2000000029;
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
// DB_MSG_GET_OPS (recording the owner for a class with Close), else the
// default handler.
uptr DB_VTHandler(void* block, u32 msg, u32 flags, uptr arg);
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

// ---- registration --------------------------------------------------------------------------

// Every virtual table module and record source of this system, in the
// registration order, once per process (later calls do nothing).
void DB_VTRegisterAll();

}  // namespace rt
