// rec_write.h: record writes: INSERT, DELETE, MODIFY, DELETEALL and RENAME
// between the callers and the write slots of the table classes.
//
// What every class gets from here: the table lock for writing (mode 2)
// before each write, the table permission check (made without raising, its
// outcome passed to the class, which sends it with the write: the database
// fails the write with that code), BLOB data written apart from the record,
// the rules of the Object table (names unique per type and id range,
// cascades to table data, the object cache), the cascades of the security
// tables, and error reporting with the record's key.
//
// Catch protocol (db_err.h): each operation takes the caller's catch list at
// entry. A class failure the list holds is returned; any other is raised
// with %1 the Rec and %6 a record reference to the written buffer on key 0,
// which gives not-found and exists their record forms.
//
// Invariant: every write runs inside a write transaction (txn.h): the class's
// LockTable refuses otherwise. The operations made of several writes (INSERT
// with BLOBs, MODIFY without a Modify slot, RENAME, the cascades) rely on it:
// when a later step raises, the transaction's rollback undoes the earlier.
#pragma once

#include "db/rec.h"
#include "db/td.h"
#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

// ---- write flags ------------------------------------------------------------------------

constexpr u32 DB_WR_NOSECURITY = 0x2;        // no security-table check after the write
constexpr u32 DB_WR_NOBLOBS = 0x4;           // BLOB fields go to the class as they are
constexpr u32 DB_WR_TRIGGERS = 0x8;          // the trigger-aware wrappers only
constexpr u32 DB_WR_NORIGHTS = 0x20;         // no permission and no object access checks
constexpr u32 DB_WR_NOCASCADE = 0x40;        // DELETE leaves the dependent security rows
constexpr u32 DB_WR_NOEMPTYCHECK = 0x80;     // a Table object may be deleted with data
constexpr u32 DB_WR_KEEPDEFINITION = 0x400;  // MODIFY writes a definition row as it is
constexpr u32 DB_WR_ACCESSOPT = 0x800;       // passed on to the object access checks
constexpr u32 DB_WR_NOOBJECT = 0x1000;       // no Object-table side effects

// Combinations of the runtime's own writes.
constexpr u32 DB_WR_PLAIN = DB_WR_NOOBJECT | DB_WR_NOCASCADE | DB_WR_NOBLOBS;  // 0x1044
constexpr u32 DB_WR_PLAIN_NORIGHTS = DB_WR_PLAIN | DB_WR_NORIGHTS;             // 0x1064
constexpr u32 DB_WR_INTERNAL = DB_WR_PLAIN_NORIGHTS | DB_WR_NOSECURITY;        // 0x1066
constexpr u32 DB_WR_RENAME_INSERT = DB_WR_NORIGHTS | DB_WR_NOBLOBS;            // 0x24
constexpr u32 DB_WR_RENAME_BLOBS = DB_WR_RENAME_INSERT | DB_WR_NOCASCADE;      // 0x64

// ---- codes and texts ------------------------------------------------------------------------

// %1 the ObjRec: a row of table data was inserted into the Object table.
constexpr ErrorCode DB_ERR_OBJ_DATA_INSERT = 0x113053D;
// %1 the old ObjRec: a row of table data cannot be modified.
constexpr ErrorCode DB_ERR_OBJ_DATA_MODIFY = 0x1130475;
// %1 the definition row's key: its table data still has records.
constexpr ErrorCode DB_ERR_TABLE_NOT_EMPTY = 0x1130433;
// %91 the new row, %1 the existing one: same type, name and id range.
constexpr ErrorCode DB_ERR_OBJ_NAME_EXISTS = 0x1130562;
// The progress text of a DELETEALL that deletes record by record.
constexpr TextId DB_TEXT_DELETE_PROGRESS = 0x1300DB;

// ---- operations -----------------------------------------------------------------------------

ErrorCode DB_RecInsert(Rec* rec, RecBuf* buf, u32 flags);
// `buf` holds the key of the record to delete.
ErrorCode DB_RecDelete(Rec* rec, RecBuf* buf, u32 flags);
// `old`, when given, holds the stored record.
ErrorCode DB_RecModify(Rec* rec, RecBuf* buf, RecBuf* old, u32 flags);
// Every record within the Rec's filters.
void DB_RecDeleteAll(Rec* rec, u32 flags);
// Moves the record `old` to the key of `now` (delete, then insert). Needs
// the modify right. With DB_ERR_EXISTS in `catches` a taken key returns
// that code before anything changes; DB_ERR_NOT_FOUND in it is caught for
// the delete. Returns the delete's result.
ErrorCode DB_RecRename(Rec* rec, RecBuf* old, RecBuf* now, const CatchList* catches);
ErrorCode DB_RecRenameSimple(Rec* rec, RecBuf* old, RecBuf* now);
// Stores the loaded BLOB data of `source` (with changedOnly only the data
// marked modified) through the class, replacing what `target` names, and
// puts the new handles into `target`: 1 when a handle in it changed.
u32 DB_RecWriteBlobs(Rec* rec, RecBuf* source, RecBuf* target, u32 changedOnly);
// Raises DB_ERR_OBJ_NAME_EXISTS when another object of the row's type in
// the id range of the row's id, other than `id`, has the row's name in any
// letter case. Rows of table data (type 0) are not checked.
void DB_ObjCheckNewName(Rec* rec, i32 id, const ObjRec* row);

// ---- seams -------------------------------------------------------------------------------------

// What the writes take from the object loading and the table definitions,
// which come in their own files. Each entry has a safe default; the code
// that builds the real check installs it here.
struct DbWriteSeams {
  // The object access check on the object a row names (rights `mask`, the
  // write's flags for DB_WR_ACCESSOPT); raises the first missing right.
  // Default: the user's own rights on the object (DB_EffectivePermissions),
  // no indirect grants.
  void (*objCheckAccess)(Rec* rec, const ObjRec* row, u32 mask, u32 flags);
  // The check that the user holds the indirect permissions that the row's
  // loaded definition grants. Default: a row without loaded definition data
  // passes; one with data is refused (DB_ERR_NOT_SUPPORTED), as its grants
  // cannot be read here.
  void (*objCheckDefinitionGrants)(Rec* rec, RecBuf* row);
  // MODIFY of a Table object whose definition changed: the definition is
  // committed (the table altered) instead of the row written; flags as the
  // commit takes them. Default: refused (DB_ERR_NOT_SUPPORTED).
  void (*commitDefinition)(Rec* rec, RecBuf* row, u32 flags);
};
extern DbWriteSeams DB_WriteSeams;
const DbWriteSeams& DB_WriteSeamDefaults();

}  // namespace rt
