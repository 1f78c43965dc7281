// isam_cache.h: the table-name cache, the walk over the company's table
// numbers, and the per-statement cache of Option strings.
//
// Tables are known to the database by number and to SQL clients by their
// translated names (glue/isam_ident.h). The table-name cache remembers the
// translated name of every table number met, so that a name given in SQL
// resolves without walking every table again; it keeps whole names (a
// translation may be three times as long as the name), emptied when a
// table-name list starts and otherwise only appended to, and of two tables
// whose names translate alike it keeps the first.
//
// The walk lists the ordinary tables of the Object table (rows of type 1,
// ascending number) and then the virtual tables of the virtual-table
// directory (ascending number). Each step opens and closes the table it
// reads. A directory that is not registered counts as empty, and any runtime
// error ends the walk as if there were no more tables.
//
// The option cache of a statement keeps one copy of the option string of
// every Option field the statement touched, so that captions turn into
// option numbers without reading the field's description again.
//
// Every call into the runtime runs in a silent try region of its own: these
// functions never raise.
#pragma once

#include <string>
#include <vector>

#include "rt/rt_base.h"
#include "sql/isam.h"

namespace rt {
struct Rec;
}

namespace glue {

using rt::i32;
using rt::u32;
using rt::u8;

// The directory of the virtual tables.
constexpr i32 ISAM_TABLE_VIRTUAL_DIR = 2000000029;
// Field numbers read in the Object table and the virtual-table directory.
constexpr u32 ISAM_DIRFIELD_TYPE = 1;
constexpr u32 ISAM_DIRFIELD_ID = 3;
// Room of a table name formatted from its number, terminator included.
constexpr u32 ISAM_TABLE_NAME_ROOM = 31;

// ---- the table-name cache ----------------------------------------------------------------

struct TableNameEntry {
  u32 number;
  std::string name;  // translated, whole
};
// The process's cache, in the order of addition.
extern std::vector<TableNameEntry> ISAM_TableNameCache;

// ---- walking the table numbers -------------------------------------------------------------

// The walk's position: the last number given and the phase (0 ordinary
// tables, 1 virtual tables).
struct TableWalk : sql::TableListState {
  u32 current = 0;
  u32 phase = 0;
};

// The next table number after `current` in `phase` (updated as the walk
// moves on to the virtual tables); 0 at the end, where the phase is 0 again.
// The first call passes 0 in phase 0, each further one the last result.
// With rowName, the name of the Object row found when it has no company
// (what the number formats to), else "".
u32 ISAM_NextTableNumber(u32& phase, u32 current, std::string* rowName = nullptr);

// The translated name of table `number` into `name`: 1, and the cache holds
// an entry of that name; 0 when the number has no name. A rowName given
// (the number's Object row just read) is the name; else the number is
// formatted as a table reference, which reads the row by it.
int ISAM_TableNameOf(u32 number, std::string& name, const std::string& rowName = {});

// A table-name list: the start empties the cache and gives a new walk (the
// caller frees it with ISAM_TableListFree, which accepts null); each next
// gives 1 with the next table's name, 0 at the end.
TableWalk* ISAM_TableListStart();
int ISAM_TableListNext(TableWalk* walk, std::string& name);
int ISAM_TableListFree(TableWalk* walk);

// The number of the table whose translated name is exactly `name` (same
// bytes: letter case counts): from the cache, else by walking every table
// (which fills the cache). 0 when no table has the name.
u32 ISAM_CachedTableNumber(const char* name);

// ---- the option cache --------------------------------------------------------------------

struct OptionEntry {
  u32 table;
  u32 field;
  bool present;             // the field has an option string
  std::vector<u8> options;  // a copy of it (a caption list, TYP_TAGLIST)
};

struct GlueOptionCache : sql::OptionCache {
  std::vector<OptionEntry> entries;
};

// The index of the entry of (table, field), -1 when none.
i32 ISAM_OptionCacheFind(const GlueOptionCache* cache, u32 table, u32 field);
// Makes sure the cache has an entry for field `field` of `rec`'s table
// (number `table`): 1 when one exists or was added with an option string, 0
// when the field has none (the entry is kept without a string then, so the
// field's description is read once) or cannot be read.
int ISAM_OptionCacheAdd(GlueOptionCache* cache, u32 field, rt::Rec* rec, u32 table);
// The same, making the cache first when *cache is null.
int ISAM_OptionCacheAddNew(sql::OptionCache** cache, u32 field, rt::Rec* rec, u32 table);
// The option number of an ANSI `caption` of field (table, field), whose entry
// must be in the cache: 1 with *number set, 0 when there is no entry or
// caption, the field has no option string, or the caption is refused.
int ISAM_OptionFromCaption(sql::OptionCache** cache, u32 table, u32 field, i32* number,
                           const char* caption);
// Frees the cache and nulls the pointer; null is accepted. Always 1.
int ISAM_OptionCacheFree(sql::OptionCache** cache);

}  // namespace glue
