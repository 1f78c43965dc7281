// recsource.h: the search engine of table classes that keep their rows
// outside the database, and the record-source class built on it.
//
// The engine (DB_RecSrcFind, DB_RecSrcCount) answers FIND and COUNT for a
// sorted row source that only knows how to seek: given a seek operation, it
// places the key, honours the key filters and the plain filters of the
// handle and returns the record found with the relation character of FIND.
// The virtual tables use it through DB_VTFind and DB_VTCount with a row
// callback of their own; the record-source class (RecSource) uses it over a
// keyed file that holds its rows in memory.
//
// Seek operation: (table object, buffer, relation string, argument, key
// index) -> the relation character that succeeded, or 0. The buffer holds,
// in stored (sortable) form, the key image of the key index; for key 0 that
// is the record's key part at the start of a record buffer. The relation
// string is one character, or "=" followed by one, tried in turn. The seek
// fills the buffer: for key 0 with the whole stored part of the row (the
// record-source class also sets the trailer's read stamp), for another key
// with the key image of that key's entry.
//
// A record source is a table whose definition and rows come from a provider
// described by a RecSourceDesc. Up to DB_RECSRC_MAX are registered; the
// opener DB_RecSrcOpen serves them once DB_RecSrcInstall has put it on the
// opener chain. The runtime's start registers the sources but does not
// install the opener, so until a host installs it, opening a registered
// record-source table goes on to the next opener of the chain.
//
// docs/virtual-tables.md describes the search and its cases.
#pragma once

#include "db/rec.h"
#include "db/td.h"
#include "rt/rt_base.h"

namespace rt {

// ---- the engine --------------------------------------------------------------------

// The row source's seek (see above); `argument` is passed through.
using RecSrcSeekFn = u32 (*)(TableObj* t, void* buffer, const char* relation, uptr argument,
                             u32 key);
// A virtual table's row callback: the same contract for key 0, without the
// argument. The row is a record buffer in stored form.
using VTRowFn = u32 (*)(TableObj* t, void* row, const char* relation);

// FIND for the row source: the search string's characters ("=", "<", ">",
// "-", "+", in turn) from the key held by `buf` under key `key`, within the
// filters. On success the record is copied whole into `buf` in memory form
// and the reported character returned ("-" and "+" for those searches); 0
// when nothing was found (buf is then unchanged). A long search shows
// progress; a cancel ends it by an unwinding throw without an error.
u32 DB_RecSrcFind(const TD* td, TableObj* t, RecBuf* buf, const char* search,
                  const RecFilterState* filters, RecSrcSeekFn seek, uptr argument, u32 key);
// The records within the filters, by FIND "-" and then ">" from each found.
u32 DB_RecSrcCount(const TD* td, TableObj* t, const RecFilterState* filters, RecSrcSeekFn seek,
                   uptr argument, u32 key);

// The seek operation over a row callback (the callback is the argument).
u32 DB_RecSrcSeekAdapter(TableObj* t, void* buffer, const char* relation, uptr argument, u32 key);
// FIND and COUNT of a virtual table: the engine on key 0 over the callback.
u32 DB_VTFind(const TD* td, TableObj* t, RecBuf* buf, const char* search,
              const RecFilterState* filters, VTRowFn row);
u32 DB_VTCount(const TD* td, TableObj* t, const RecFilterState* filters, VTRowFn row);

// The single value the filters fix for the field (its entry's filter over
// all groups is one equality test): copied into `out` in memory form (at
// most the field's stored size) and 1; 0 when the field has no such filter.
u32 DB_FltBlockValue(const RecFilterState* filters, u32 field, void* out);

// ---- record sources --------------------------------------------------------------------

// The add-row callback a provider gets: the record's stored part, in the
// record's memory form (the TD's stored size bytes).
using RecSrcAddRowFn = void (*)(TableObj* t, const void* storedPart);

// A provider. TableNumber and BuildTD are required; a null slot is not
// offered.
struct RecSourceDesc {
  i32 (*TableNumber)();
  // The number the opened table gets as its id (each open a new one).
  i32 (*MapId)(i32 table);
  // Non-zero when rows can be taken.
  u32 (*Ready)(i32 table, u32 provider);
  // The table's TD, made under the owner frame of the new table object.
  TD* (*BuildTD)(i32 table);
  // The provider handle; the provider may keep the object and the callback.
  u32 (*Attach)(i32 table, TableObj* t, RecSrcAddRowFn addRow);
};

constexpr u32 DB_RECSRC_MAX = 10;
struct RecSourceEntry {
  i32 table;  // 0 ends the list
  const RecSourceDesc* desc;
};
// The registry; process-wide, set at the runtime's start.
extern RecSourceEntry DB_RecSrcRegistry[DB_RECSRC_MAX];

// An eleventh record source.
constexpr ErrorCode DB_ERR_RECSRC_MANY = 0x1130558;

// The counter the ids of mapped sources come from.
constexpr i32 DB_RECSRC_COUNTER_START = 2000100000;
extern i32 DB_RecSrcCounter;
// The counter plus 1, stored.
i32 DB_RecSrcNextNumber();

// Appends the descriptor under its table number; a number already
// registered is ignored; an eleventh raises DB_ERR_RECSRC_MANY.
void DB_RecSrcRegister(const RecSourceDesc* desc);
// The opener of record sources: an id of 0 or one not registered goes to
// the opener that was the head before DB_RecSrcInstall.
ErrorCode DB_RecSrcOpen(TableObj** out, ObjRec* key);
// Puts DB_RecSrcOpen at the head of the opener chain, once per process.
void DB_RecSrcInstall();

// The table object of the class (a runtime block allocated zeroed).
struct RecSourceTable {
  TableObj head;
  TD* td;
  void* owner;     // the block that owned the object when the ops were asked for
  KeyFile* store;  // the rows, null until first needed
  i32 prefixes;    // key indexes in use: key 0 once the store exists, + each index built
  i32 count;       // rows
  u16 entryLength[DB_MAX_KEYS];  // key 0: stored size + 4; key k: its image length, 0 none yet
  u32 ready;                     // 1 until the provider says otherwise
  const RecSourceDesc* desc;
  u32 provider;
  // BLOB data: handle h (even, not 0) names blobs[h / 2 - 1]; the blocks are
  // children of the object.
  void** blobs;
  u32 blobSlots;
};

uptr DB_RecSrcHandler(void* block, u32 msg, u32 flags, uptr arg);
// The class's TableOps slots.
const TD* DB_RecSrcGetTD(TableObj* t);
// Makes the row store (DB_ERR_NOT_SUPPORTED while the provider is not ready).
void DB_RecSrcLock(TableObj* t, u32 mode);
// Key count 1; with a store the record count, fill ratio and size in KB.
void DB_RecSrcStatistics(TableObj* t, RecStatistics* out);
// Without a store 0; without filters the record count; else counted.
u32 DB_RecSrcCountOp(TableObj* t, u32 key, const RecFilterState* filters);
// DB_ERR_EXISTS for a key already there; a permission outcome that is an
// error takes the row out again and is returned.
ErrorCode DB_RecSrcInsert(TableObj* t, RecBuf* buf, u32 catchCount, RecPermission perm);
// DB_ERR_NOT_FOUND for a missing row; the permission outcome otherwise.
ErrorCode DB_RecSrcDelete(TableObj* t, RecBuf* buf, u32 catchCount, RecPermission perm);
u32 DB_RecSrcFindOp(TableObj* t, RecBuf* buf, const char* search, u32 key,
                    const RecFilterState* filters);
void DB_RecSrcClose(TableObj* t);
u32 DB_RecSrcHasRecords(TableObj* t);
// BLOBs: a handle names a copy of the written block, kept by the object.
void DB_RecSrcBlobDelete(TableObj* t, RecBuf* buf, const FieldDesc* field);
void* DB_RecSrcBlobRead(TableObj* t, RecBuf* buf, const FieldDesc* field);
u32 DB_RecSrcBlobWrite(TableObj* t, RecBuf* buf, const FieldDesc* field, const void* data,
                       u32 word0, u32 word1);
// The add-row callback: the store made when needed, a duplicate dropped.
void DB_RecSrcAddRow(TableObj* t, const void* storedPart);
// The class's seek over its row store.
u32 DB_RecSrcSeek(TableObj* t, void* buffer, const char* relation, uptr argument, u32 key);
// The Close of a class whose object is rebuilt by the next open: when
// `owner` (the block that owned the object when its ops were asked for) is
// an object-cache entry, the entry leaves the cache, the object with it.
void DB_ObjDropOwnerEntry(void* owner);
// Sets the word to 0 and returns its address.
u32* DB_ClearWord(u32* word);

}  // namespace rt
