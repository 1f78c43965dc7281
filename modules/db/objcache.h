// objcache.h: the object cache and the small operations on Object rows.
//
// Every loaded object of the database (a table object of an open table, a
// table description, another object's definition) lives as the data of one
// cache entry, keyed by its Object row. The cache is one process-wide tree of
// entries ordered by id, type and company (DB_ObjKeyCompare). It bounds the
// memory of unreferenced objects by a size limit with priority ageing, counts
// the holders of each entry, keeps the rights computed for an object, and
// marks objects changed in a write transaction so that they go at its end.
//
// Ownership and lifetimes:
// - Entries are blocks owned by the cache's owner block, a global block made
//   by the first put; an entry's data is a block owned by its entry.
// - An entry is freed by ageing, a drop, a purge, an invalidation, the end of
//   a write transaction or its last release. A referenced entry that is freed
//   leaves the tree at once but keeps its block (and its data) until its last
//   DB_ObjRelease; nothing frees the block of an entry while it has holders.
// - A private copy is an entry block outside the tree, owned by its caller,
//   that stands for a cached entry (TrueCachedObj) and holds one reference of
//   it; its Data is the cached entry's data, borrowed.
// - When the runtime ends, the owner block first frees the data of every
//   entry (which releases the references that objects hold on each other),
//   then the entries, and then forgets the whole cache.
//
// Invariants kept here: DB_ObjCache.totalSize is the sum of DataSize over the
// entries in the tree; totalMarks the sum of DelOnAWT over the entries in the
// tree; unreferenced the number of entries in the tree that hold data and have
// ReffCount 0. A data-less marker (Invalid) hides its key from lookups until
// the write transaction ends.
//
// The ObjCacheEntry is in-memory only (pointers widen on 64-bit). What the
// ObjCache virtual table shows of it is the 236-byte row ObjCacheRow, built
// field by field by DB_ObjCacheEntryRow.
#pragma once

#include <cstddef>

#include "db/td.h"
#include "rt/rt_base.h"
#include "rt/sorttree.h"

namespace rt {

struct Rec;

// ---- messages ---------------------------------------------------------------------

// Sent to an entry's data when the entry leaves the tree (a remote table
// object then records its table for the end of the write transaction).
constexpr u32 DB_MSG_LEAVES_CACHE = 0x130002;
// Argument an ObjCacheEntry: a block that holds a reference of that entry
// answers with itself.
constexpr u32 DB_MSG_USES_ENTRY = 0x130006;
// An entry answers with itself.
constexpr u32 DB_MSG_CACHE_ENTRY = 0x130007;
// Argument a storage number: the open table object stored under that number
// answers with itself (sent from the root to every block).
constexpr u32 DB_MSG_FIND_STORAGE = 0x130009;
// Computed rights are forgotten (every login sends it through the root).
constexpr u32 DB_MSG_RESET_PERMISSIONS = 0x13000B;

// ---- codes --------------------------------------------------------------------------

// %1 the object (an identity or a row): the final purge found it still in use.
constexpr ErrorCode DB_ERR_OBJECT_IN_USE = 0x11304EE;
// No database is open (the server access raises the same code).
constexpr ErrorCode DB_ERR_NO_DATABASE = 0x1130416;

// ---- the entry -----------------------------------------------------------------------

constexpr i32 DB_OBJ_PRIORITY_MAX = 5;
constexpr u32 DB_OBJCACHE_LIMIT_KB = 8000;

struct ObjCacheEntry {
  ObjRec obj;                    // the object's row; the key is type, company, id
  TreeLink SortByDirRec;         // links in the cache tree
  u32 PermissionsCalculated;     // 1 once Permissions holds the current user's rights
  u32 Permissions;               // the rights cached for the object
  u32 DelOnAWT;                  // marks that drop the entry at the end of the transaction
  u32 Invalid;                   // 1 for a data-less marker
  u32 InTree;                    // 1 while the entry is in the tree
  u32 ReffCount;                 // holders
  ObjCacheEntry* TrueCachedObj;  // a private copy: the cached entry it stands for
  void* Data;                    // the loaded object, owned (borrowed by a private copy)
  i32 Priority;                  // ageing priority, 1 when put, up to 5 by hits
  u32 DataSize;                  // bytes of Data and its sub-blocks when put
};

// The row of the ObjCache virtual table: the entry as the 32-bit layout had
// it, 236 bytes. Links and pointers are shown as 0.
struct ObjCacheRow {
  ObjRec obj;
  u32 SortByDirRec[2];
  u32 PermissionsCalculated;
  u32 Permissions;
  u32 DelOnAWT;
  u32 Invalid;
  u32 InTree;
  u32 ReffCount;
  u32 TrueCachedObj;
  u32 Data;
  i32 Priority;
  u32 DataSize;
};
static_assert(sizeof(ObjCacheRow) == 236);
static_assert(offsetof(ObjCacheRow, SortByDirRec) == 188);
static_assert(offsetof(ObjCacheRow, PermissionsCalculated) == 196);
static_assert(offsetof(ObjCacheRow, DelOnAWT) == 204);
static_assert(offsetof(ObjCacheRow, ReffCount) == 216);
static_assert(offsetof(ObjCacheRow, TrueCachedObj) == 220);
static_assert(offsetof(ObjCacheRow, Data) == 224);
static_assert(offsetof(ObjCacheRow, DataSize) == 232);

void DB_ObjCacheEntryRow(ObjCacheRow* out, const ObjCacheEntry* entry);

// ---- the cache ------------------------------------------------------------------------

struct ObjCacheState {
  SortTree tree;     // the entries, by DB_ObjKeyCompare
  u32 limitKB;       // size limit of the data in the tree
  u64 totalSize;     // DataSize over the tree
  u64 totalMarks;    // DelOnAWT over the tree
  u32 unreferenced;  // entries in the tree with data and ReffCount 0
  void* owner;       // owner block of the entries, null until the first put
  ObjRec cursor;     // ageing cursor: the key last visited
  u32 cursorSet;     // 0: the next ageing step starts at the first entry
};
extern ObjCacheState DB_ObjCache;

// Cache order: id, then type, then company as text. Only the key fields of
// the rows are read; a company is read within its 32 bytes.
int DB_ObjKeyCompare(const void* a, const void* b);

// The entry of {type, company (blank when null), id}; null when there is none
// or it is a marker. A hit raises the entry's Priority by 1, up to 5.
ObjCacheEntry* DB_ObjCacheGet(i32 type, i32 id, const char* company);
// Puts data (or null for a data-less entry) under the key, replacing an entry
// of the same key (the new one takes over its marks). Ages unreferenced
// entries first while the data in the tree exceeds the limit. The new entry
// has ReffCount 0.
ObjCacheEntry* DB_ObjCachePut(const ObjRec* key, void* data);
// Replaces the key's entry by a marker that hides the object until the write
// transaction ends.
ObjCacheEntry* DB_ObjInvalidate(const ObjRec* key);
// Adds n marks (n may be negative; the count stays at least 0). For a private
// copy they go to the cached entry it stands for.
void DB_ObjAddDelOnAWT(ObjCacheEntry* entry, i32 n);
// The end of a write transaction, called for phase 1 and then phase 0. On
// commit, phase 0 clears every mark and frees the markers: objects loaded or
// made inside the transaction stay. On rollback, phase 1 clears every mark
// and frees every marked entry. The other two calls do nothing.
void DB_ObjCachePurgeTxn(u32 commit, u32 phase);
// Frees the entry {type, blank company, id} unless it is a marker.
void DB_ObjCacheDrop(i32 type, i32 id);
// Frees the key's entry, a marker too.
void DB_ObjCacheDropKey(const ObjRec* key);
// At login and logout: frees every unreferenced entry (passes repeat while
// that releases further data), then raises DB_ERR_OBJECT_IN_USE for the first
// entry still referenced that must not outlive a session (ids below
// 2000000007, and 2000000053/54 of type 0 or 1).
void DB_ObjCachePurge();
// The same for stop paths that must go on: never raises the final check's
// error but returns it (0 when nothing is left in use). Errors raised while
// the entries' data is freed are caught the same way. Its text is kept in the
// error buffer when the call is not made while an error unwinds.
ErrorCode DB_ObjCachePurgeCaught();
// The first entry, in cache order, for which callback(entry, a, b) is
// non-zero; null when none. The callback may free the entry it is given.
using ObjCacheFindFn = int (*)(ObjCacheEntry* entry, uptr a, uptr b);
ObjCacheEntry* DB_ObjCacheFind(ObjCacheFindFn callback, uptr a, uptr b);
// Takes one reference (the step table handles and object users take).
void DB_ObjReference(ObjCacheEntry* entry);
// Drops one reference: 1 when the entry was freed or is still referenced, 0
// when it stays cached without references. A private copy is freed (1); a
// null entry gives 1.
u32 DB_ObjRelease(ObjCacheEntry* entry);
// A private copy of a cached entry, owned by the innermost frame's owner and
// holding one reference of the entry.
ObjCacheEntry* DB_ObjPrivateCopy(ObjCacheEntry* entry);
uptr DB_ObjEntryHandler(void* block, u32 msg, u32 flags, uptr arg);

// ---- Object rows ----------------------------------------------------------------------

void DB_ObjRecClear(ObjRec* row);
// Zeroes the row and sets type, id and company (blank when null; at most 30
// characters are kept).
void DB_ObjKeyInit(ObjRec* row, i32 type, i32 id, const char* company);
// Date and time := now, modified := 1.
void DB_ObjRecStamp(ObjRec* row);
// {the open database's id, for a table-data row its storage number else the
// definition's BLOB handle, the time field}, each 0 replaced by -1.
void DB_ObjVersionKey(u32 out[3], const ObjRec* row);

// Reading and writing rows of the Object table, with every right.
// The row by its key (type, company, id), read into *row whether found or
// not (a miss leaves the key and zeroes the rest); with lock, the table is
// read-locked first. 1 when found.
u32 DB_ObjRecRead(ObjRec* row, u32 lock);
// 1 when the row {type, blank company, id} exists.
u32 DB_ObjExists(i32 type, i32 id);
// The definition block a row is written with, made from the caller's data;
// the caller keeps its data.
using DbObjSerializer = void* (*)(void* data);
// Writes the row with the definition BLOB `data` (through the serializer
// when one is given): INSERT with the write flags, MODIFY of the stored row
// when the insert fails. Unless DB_OBJWR_KEEP_STAMP, date and time are now
// and the row is marked modified; with DB_OBJWR_MAY_EXIST an existing row is
// no error of the insert (the row is modified).
constexpr u32 DB_OBJWR_MAY_EXIST = 0x1;
constexpr u32 DB_OBJWR_KEEP_STAMP = 0x10;
void DB_ObjRecWrite(ObjRec* row, u32 flags, void* data);
void DB_ObjRecWriteWith(ObjRec* row, u32 flags, void* data, DbObjSerializer serializer);
// DELETE of the row with the write flags; the caller's catch list (set
// before the call) applies to the delete.
ErrorCode DB_ObjRecDelete(ObjRec* row, u32 flags);
// RESET, then the range of the table-data rows of table `id` (type 0).
void DB_ObjRecFilterTable(Rec* objects, i32 id);

// Where the open database's id comes from (the server access installs it);
// without one there is no database and DB_ObjVersionKey raises
// DB_ERR_NO_DATABASE. Returns the previous source.
using DbDatabaseIdFn = u32 (*)();
DbDatabaseIdFn DB_SetDatabaseIdSource(DbDatabaseIdFn source);

}  // namespace rt
