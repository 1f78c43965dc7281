// glue_write.h: the ISAM operations of restrictions, record writes and table
// definitions, and the glue's definition of a new table.
//
// Restrictions (glue_filter.cpp): each comparison a scan pushes down becomes
// the database's own filter text on the field; the driver still checks the
// whole WHERE clause on every row, so a filter may let more through than the
// comparison but never less. A comparison that cannot be said as such a
// filter is not pushed.
//
// Writes (glue_write.cpp): insert, modify and delete of one record, each its
// own write transaction, committed before the call returns, unless a
// statement's write transaction runs (GLUE_OpBeginWrite): then they are part
// of it, and its end commits or rolls back all of them together. A runtime
// error inside a write rolls its transaction back: nothing of it stays.
//
// Definitions (glue_tabledef.cpp): CREATE TABLE collects the columns in a
// mode-1 IsamTable; its close creates the table (GLUE_CreateTable). The
// column array of a mode-1 table is allocated with new[] and freed with
// delete[] by that close, as for an open table. DROP TABLE deletes the
// table's definition row of the Object table, which takes its data along.
//
// Every runtime call runs in a try region; none raises. Failures surface as
// the glue status and text (glue.h), composed into the session's text.
#pragma once

#include <string>
#include <vector>

#include "glue/glue.h"
#include "sql/isam.h"

namespace glue {

// ---- restrictions -------------------------------------------------------------------------------

// Replaces the table's filters with the comparisons: 0, 3 when one cannot be
// expressed (the later ones are not looked at), 4 when a FlowFilter text is
// refused.
sql::IsamMsg GLUE_OpRestrict(sql::IsamTable* table, u16 count, const u16* columns,
                             const u16* operators, const i16* value_types,
                             const void* const* values, const i32* lengths);

// The filter text of one comparison on a column of that internal type
// (FlowFilters aside): 1 with *filter set, empty when the comparison is not
// pushed down; 0 when the operator has no filter form for the column.
int ISAM_RestrictionText(u32 internal, u16 op, i16 value_type, const void* value, i32 length,
                         std::string* filter);

// ---- record writes ------------------------------------------------------------------------------

sql::IsamMsg GLUE_OpNewRecord(sql::IsamTable* table);
sql::IsamMsg GLUE_OpWriteRecord(sql::IsamTable* table);
sql::IsamMsg GLUE_OpDeleteRecord(sql::IsamTable* table);

// The write transaction of a statement (sql::ISAM_BeginWrite,
// sql::ISAM_EndWrite): begun under the runtime's default owner with the
// table locked for writing, ended by commit or by rollback. A refused
// commit rolls back what is left. The end without a running transaction
// does nothing.
sql::IsamMsg GLUE_OpBeginWrite(sql::IsamTable* table);
sql::IsamMsg GLUE_OpEndWrite(sql::IsamTable* table, u32 commit);

// ---- table definitions --------------------------------------------------------------------------

// The first and last table numbers a new table may get.
constexpr u32 ISAM_FIRST_NEW_TABLE = 50000;
constexpr u32 ISAM_LAST_NEW_TABLE = 99999;

struct FieldDef {
  std::string name;  // ANSI, as given
  u32 number = 0;
  u32 internal = 0;  // sql::ISAM_TYPE_*
  u32 length = 0;    // declared length (the column's precision)
};

struct TableDef {
  u32 number = 0;
  std::string name;  // ANSI, as given
  std::vector<FieldDef> fields;
};

// 1 with a new definition in *out; 0 with glue status 1002 (a table has the
// name) or 1004 (no free number in 50000-99999).
int ISAM_TableDefBegin(const char* name, TableDef** out);
int ISAM_TableDefAddField(TableDef* def, u32 number, const char* name, u32 internal, u32 length);
// Creates the table: 1, or 0 with the glue status or text set.
int ISAM_TableDefCommit(TableDef* def);
void ISAM_TableDefFree(TableDef* def);  // null accepted
// 1 dropped; 0 with the glue text set.
int ISAM_DropTableByName(const char* name);

// The lowest table number in 50000-99999 that the Object table has no
// definition row for; 0 when every one is taken or the table cannot be read.
u32 ISAM_FreeTableNumber();

sql::IsamMsg GLUE_OpCheckTableAbsent(sql::IsamSession* session, const char* name);
sql::IsamMsg GLUE_OpNewTableDef(sql::IsamSession* session, const char* name,
                                sql::IsamTable** table);
sql::IsamMsg GLUE_OpAddColumnDef(sql::IsamTable* table, const char* name, u16 type_row,
                                 u32 precision, u32 scale);
// Creates the table a mode-1 IsamTable describes (the close of the
// definition calls it; the close frees the table): 0, or 4 with the
// session's text composed.
sql::IsamMsg GLUE_CreateTable(sql::IsamTable* table);
sql::IsamMsg GLUE_OpDropTable(sql::IsamSession* session, const char* name);

}  // namespace glue
