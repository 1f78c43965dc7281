// td_ops.h: operations on table descriptions besides loading and committing:
// merging a template with a definition, parking and restoring secondary
// keys, copying and renumbering a table's definition, the duplicate-name
// check of objects and the progress report of a key being built.
#pragma once

#include "db/td.h"
#include "rt/rt_base.h"

namespace rt {

// %1 the TD of table a, %7 number b: table a cannot take number b, which has
// a definition of its own.
constexpr ErrorCode DB_ERR_RENUMBER_TAKEN = 0x1130591;

// Brings the template up to a superset of the fields of `source` (compiled):
// a field the template lacks is added with the source's number, type, length
// and properties, its name made unique in the template by appending "x"
// (while under 30 characters); a field of a compatible type whose declared
// length is shorter gets the source's length. 1 when the template changed.
u32 DB_TDMerge(TD* tpl, const TD* source);

// Mode 0: the first enabled secondary key of the template is disabled and
// marked parked. Mode 1: the first parked, disabled secondary key is enabled
// again (both properties removed). 1 when a key was changed.
u32 DB_TDToggleKey(TD* tpl, u32 mode);

// Serializer of a definition row: the stored definition `block` (of the
// Object row `row`) again, with every secondary key disabled (parked), in a
// new block owned by the current owner.
void* DB_TDStoreWithoutKeys(ObjRec* row, void* block);

// Makes table `newNo` with the stored definition of table `oldNo` (committed
// with DB_COMMIT_INTERNAL). 0 when `oldNo` has no definition (nothing done).
u32 DB_TDCopyDefinition(i32 newNo, i32 oldNo);

// Moves the definition and the table-data rows of table a to number b; each
// company's data is asked to store the definition under its new number. A
// number b that has a definition already raises DB_ERR_RENUMBER_TAKEN
// before anything is written. Needs a write transaction.
void DB_TDRenumber(i32 a, i32 b);

// 1 when the Object table holds an object of the type, in the number range
// of `number` (1..999,999,999 with 2,000,000,002..2,000,010,000, or
// 1,000,000,001..1,999,999,999 with 2,000,010,002..2,000,020,000), whose
// name equals `name` regardless of case (the object itself counts). The name
// is compared as it stands: its characters have no filter meaning.
u32 DB_TDFindDuplicateName(i32 type, i32 number, const char* name);

// The text of key `key` for a progress report: its field list, formatted
// with the table's names, cut to 80 characters.
constexpr u32 DB_KEY_REPORT_MAX = 80;
// Passes that text to DB_ProgressUpdate (DB_PROGRESS_KEY); a zero answer
// (cancelled) throws to the innermost try region.
void DB_TDReportKey(uptr progress, const TD* td, u32 key);

}  // namespace rt
