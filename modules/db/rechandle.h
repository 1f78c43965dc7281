// rechandle.h: operations on table handles (Rec, rec.h): open through the
// object cache and the opener chain, close, duplicate and copy, change of
// company, RESET, pending state, information, table lock, permission
// completion, the field-class check, COUNT and statistics.
//
// A Rec holds one reference of its table's cache entry; its table object is
// the entry's data and is shared by every Rec of that table and company (a
// table whose data is not kept per company has one object for all
// companies). Closing the last Rec of a table calls its class's Close and
// leaves the object cached.
//
// Permission completion: a Rec remembers how far it got (permission step
// 0..5) and the rights it established (permission mask), so a check that is
// already covered costs nothing; the class's rights, the user's rights on
// tables of a blank company, and the indirect rights that the Rec's owner
// grants are added step by step, each at most once.
#pragma once

#include "db/flt_store.h"
#include "db/objcache.h"
#include "db/rec.h"
#include "db/td.h"
#include "rt/rt_base.h"

namespace rt {

// ---- rights --------------------------------------------------------------------------

constexpr u32 DB_RIGHTS_ALL = 1023;
constexpr u32 DB_RIGHTS_INDIRECT_SHIFT = 5;
// A held right carries its indirect bit, so a test asks for both.
constexpr u32 DB_RIGHTS_READ = 0x21;
constexpr u32 DB_RIGHTS_INSERT = 0x42;
constexpr u32 DB_RIGHTS_MODIFY = 0x84;
constexpr u32 DB_RIGHTS_DELETE = 0x108;
constexpr u32 DB_RIGHTS_EXECUTE = 0x210;
constexpr u32 DB_PERM_STEP_DONE = 5;

// ---- codes ---------------------------------------------------------------------------

// All with %1 the Rec and %2 the FieldDesc.
constexpr ErrorCode DB_ERR_FIELD_IS_FLOWFIELD = 0x1130411;
constexpr ErrorCode DB_ERR_FIELD_IS_FLOWFILTER = 0x11303FF;
constexpr ErrorCode DB_ERR_NOT_FLOWFIELD = 0x1130406;
constexpr ErrorCode DB_ERR_NOT_FLOWFILTER = 0x11303F2;
// %1 the source Rec, %91 the other: they are not on the same table.
constexpr ErrorCode DB_ERR_OTHER_TABLE = 0x1130477;
// %1 the Rec: it holds changes not yet ended.
constexpr ErrorCode DB_ERR_PENDING = 0x1130454;

// Parts of DB_RecCopy (bits to exclude) and DB_RecCopyView (bits to include).
constexpr u32 DB_PART_FILTERS = 1;
constexpr u32 DB_PART_KEY = 2;
constexpr u32 DB_PART_MARKS = 4;
constexpr u32 DB_PART_NONE = 65535;

// RESET flag: back to the current company too.
constexpr u32 DB_RESET_COMPANY = 2;
// DB_TableCount flag: the temporary Rec gets every permission.
constexpr u32 DB_COUNT_ALL_RIGHTS = 32;

// ---- the opener chain ------------------------------------------------------------------

// The head of the chain. Each registration keeps the head it replaces and
// calls it for the tables it does not serve; the first head is the remote
// opener of the services (DB_RemoteTableOpener).
extern TableOpener DB_TableOpener;

// ---- opening and closing -----------------------------------------------------------------

// Opens the table in the company (null: the current company; blank: the
// current company for a table kept per company). The opener's error is
// returned when DB_CatchList held it, else raised as an object error with
// the table's key.
ErrorCode DB_RecOpenIn(Rec** out, i32 table, const char* company);
ErrorCode DB_RecOpen(Rec** out, i32 table);
ErrorCode DB_RecOpenObj(Rec** out, const ObjRec* key);
Rec* DB_RecOpenObjectTable();
void DB_RecClose(Rec* rec);
// On the same table object with the same permission step and mask; no
// filters, key 0 ascending, no marks, no callback, context 0.
Rec* DB_RecDup(Rec* rec);
// DB_RecDup, then what `parts` does not exclude: filters, key and order,
// marks (DB_PART_*); DB_PART_NONE gives the bare duplicate.
Rec* DB_RecCopy(Rec* rec, u32 parts);
// Copies into `to` (same TD, else DB_ERR_OTHER_TABLE before any change)
// what `parts` includes.
void DB_RecCopyView(Rec* to, Rec* from, u32 parts);
// Moves the Rec to the table object of another company (null: the current
// one), keeping filters, key, order and marks.
ErrorCode DB_RecChangeCompany(Rec* rec, const char* company);
void DB_RecReset(Rec* rec, u32 flags);
// pending := done ? 0 : 1; a change tells the class (AddPending +1 / -1).
void DB_RecSetPending(Rec* rec, u32 done);
uptr DB_RecHandler(void* block, u32 msg, u32 flags, uptr arg);

// ---- information ----------------------------------------------------------------------------

ObjCacheEntry* DB_RecEntry(const Rec* rec);
const char* DB_RecTableName(const Rec* rec);
const char* DB_RecCaption(const Rec* rec);
const FieldDesc* DB_RecFirstField(const Rec* rec);
u32 DB_RecFieldCount(const Rec* rec, u32 flags);
// The field; a missing number gives null when DB_CatchList held
// DB_ERR_NO_FIELD, else raises it with %1 the Rec and %2 a field reference.
const FieldDesc* DB_RecField(const Rec* rec, u32 number);
const FieldDesc* DB_RecFirstBlobField(const Rec* rec);
const FieldDesc* DB_FieldNextBlob(const FieldDesc* field);
u32 DB_RecStamp(const Rec* rec);
u32 DB_RecChangeCount(const Rec* rec);
void DB_RecSetCallback(Rec* rec, RecChangeFn callback, uptr argument);
void DB_RecGetCallback(const Rec* rec, RecChangeFn* callback, uptr* argument);
void DB_RecSetOwner(Rec* rec, void* owner);
// 1 when the Rec's cache entry is no longer in the cache tree.
u32 DB_RecTableDropped(const Rec* rec);

// ---- operations --------------------------------------------------------------------------------

// The class's LockTable; a TD without fields raises DB_ERR_NO_FIELDS, a class
// without the slot DB_ERR_NOT_SUPPORTED (both %1 the Rec).
void DB_RecLockTable(Rec* rec, u32 mode);
// 0 when the rights `required` are held; else the missing right's code,
// raised (%1 the Rec) when `raise` is set.
ErrorCode DB_RecCheckPermission(Rec* rec, u32 required, u32 raise);
// Every right, pinned: DB_MSG_RESET_PERMISSIONS leaves it.
void DB_RecPermitAll(Rec* rec);
// Raises when the field's flags hold a forbidden class bit (FlowField,
// FlowFilter) or lack a required bit (enabled, FlowField, FlowFilter).
void DB_RecCheckFieldClass(const Rec* rec, const FieldDesc* field, u32 required, u32 forbidden);
// The rights `mask` with those that the indirect-permission list of `block`
// (or of its nearest ancestor answering DB_MSG_GET_PROPS) grants for the
// object: for an entry of the object, mask |= (entry & mask) >> 5.
u32 DB_ObjIndirectRights(i32 type, i32 id, u32 mask, void* block);

// COUNT: through the class's Count when the Rec is not marked-only, has no
// FlowField filter and the class has the slot (read rights are checked for
// a non-zero count); else by walking the records with FIND and NEXT
// (DB_RecCountByWalking).
u32 DB_RecCount(Rec* rec);
// COUNT of a table in the current company (flag DB_COUNT_ALL_RIGHTS: the
// temporary Rec has every permission). A table that cannot be opened raises:
// the caller's catch list is taken, as a count could not tell the error.
u32 DB_TableCount(i32 table, u32 flags);
// The class's statistics, or computed from COUNT and the key sizes.
void DB_RecStatistics(Rec* rec, RecStatistics* out);

// ---- progress and emptiness ------------------------------------------------------------------

// Opens the progress indicator of a long loop over the Rec (FIND testing
// candidates, COUNT walking): DB_ProgressOpen with the text's style, then
// the table name (DB_PROGRESS_TABLE) when the style shows it. The style's
// key bit (DB_PROGRESS_SHOW_KEY) is not served yet: there is no key report.
// A null handle ends the operation by an unwinding throw without an error;
// so does a cancelled update, after the indicator is closed and *out is 0.
void DB_ProgressOpenFor(uptr* out, TextId text, Rec* rec);
// The progress indicator of a long loop over a Rec's records: opened with
// `text` once a progress period has passed since start(), then updated with
// the count at most once a period. A cancel closes it and ends the operation
// by an unwinding throw without an error. close() after the loop.
struct DbRecProgress {
  TextId text = 0;
  uptr handle = 0;
  u32 timer = 0;
  void start();
  void update(Rec* rec, u32 count);
  void close();
};
// 1 when no record lies within the Rec's filters.
u32 DB_RecIsEmpty(Rec* rec);
// 1 when the table key->id has no records in the key's company (opened as
// DB_RecOpenObj opens it); flag DB_COUNT_ALL_RIGHTS gives the temporary Rec
// every permission. A table that cannot be opened raises: the caller's catch
// list is taken, as an empty answer could not tell the error.
u32 DB_ObjTableIsEmpty(const ObjRec* key, u32 flags);

}  // namespace rt
