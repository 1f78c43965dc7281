// rec.h: the table handle (Rec), record buffers (RecBuf), the operation table
// of a table class (TableOps), the instance object of a class (TableObj) and
// the write-transaction frame (TxnFrame). Declarations only: the handle's
// operations are built on these in their own files.
//
// All of this is in-memory only: pointers widen on 64-bit and nothing here is
// stored or sent as it stands. What a class sends to the database (filter
// blocks, packed images, key segment lists) has its own byte-exact forms.
//
// docs/record-runtime.md gives the reasons for each choice.
#pragma once

#include <cstddef>

#include "db/td.h"
#include "rt/dynarray.h"
#include "rt/rt_base.h"
#include "rt/str.h"
#include "types/dec.h"

namespace rt {

struct Rec;
struct TableOps;
struct ObjCacheEntry;
struct KeyFile;

// ---- record buffers -------------------------------------------------------------

// A record buffer is one runtime block of the TD's record size: the record in
// its in-memory form from offset 0 (fields at their FieldDesc offsets), then
// the trailer. The trailer's link holds pointers, so the trailer starts on a
// pointer boundary (the record size is rounded for it, see DB_RecTrailerAt).
// Operations on buffers: db/recbuf.h.
struct RecBuf;

// The link is a node of a circular doubly linked list (rt/str.h) whose anchor
// is in the table object that delivers deferred read stamps: a buffer leaves
// the list by itself (when it is freed) without knowing the anchor.
// Invariant: waiting is 1 exactly while the link is in a list.
struct RecBufTrailer {
  u32 readStamp;  // the table's change stamp when the record was read
  u32 waiting;    // 1 while the buffer is in its table's waiting list
  ListNode link;  // {next, prev} in that list
};
constexpr u32 DB_RECBUF_TRAILER = sizeof(RecBufTrailer);
constexpr u32 DB_RECBUF_TRAILER_ALIGN = alignof(RecBufTrailer);

// Where the trailer of a record whose enabled fields end at `end` begins, and
// the record size that follows from it.
constexpr i32 DB_RecTrailerAt(i32 end) {
  return (end + static_cast<i32>(DB_RECBUF_TRAILER_ALIGN) - 1) &
         ~(static_cast<i32>(DB_RECBUF_TRAILER_ALIGN) - 1);
}
constexpr i32 DB_RecSizeFor(i32 end) { return DB_RecTrailerAt(end) + DB_RECBUF_TRAILER; }

inline u8* DB_RecBufData(RecBuf* buf) { return reinterpret_cast<u8*>(buf); }
inline const u8* DB_RecBufData(const RecBuf* buf) { return reinterpret_cast<const u8*>(buf); }
inline RecBufTrailer* DB_RecBufTrailer(RecBuf* buf, const TD* td) {
  return reinterpret_cast<RecBufTrailer*>(DB_RecBufData(buf) + td->recordSize -
                                          static_cast<i32>(DB_RECBUF_TRAILER));
}

// ---- filter state -------------------------------------------------------------------

// The part of a Rec that a table class reads for Count, Find, Next, DeleteAll,
// CalcSums and SumRecords: the filter group, the counters set by filter
// preparation and the filter store (a DynArray of 20-byte FltEntry elements
// with per-group compiled filters). Classes get a pointer to it, never the
// whole Rec. Clearing all filters resets the struct in one step after the
// store's blocks are freed.
struct RecFilterState {
  u32 group;             // the filter group new filters go into
  u32 toPrepare;         // 1: filters must be fitted to the current key before use
  u32 keyPattern;        // a filter on a current-key field holds a wildcard pattern
  u32 flowFieldFilters;  // filtered FlowFields outside the current key
  u32 keyFilters;        // filtered fields of the current key (first in the store)
  u32 plainFilters;      // filtered normal fields outside the current key
  DynArray store;        // FltEntry elements, element size 20, growth 200
};

// ---- the table class ----------------------------------------------------------------

// The instance object of a table class: a runtime block whose handler answers
// DB_MSG_GET_OPS with its TableOps. A class's own state follows this head in
// a struct of its own (the head first, so that the slots may cast).
struct TableObj {
  const TableOps* ops;
};

// The 344-byte statistics record: 86 words (see DB_RecStatistics).
struct RecStatistics {
  u32 words[86];
};
static_assert(sizeof(RecStatistics) == 344);

// The outcome of the permission check that a write passes to its class.
using RecPermission = u32;

// Progress of a key test (slot 15).
struct RecTestProgress;

// The 27 slots of a class; every slot takes the instance first. A null slot
// means the class does not offer the operation: callers fall back where the
// record runtime says so, else raise DB_ERR_NOT_SUPPORTED with the Rec.
struct TableOps {
  const TD* (*GetTD)(TableObj* t);                                    // 0
  u32 (*GetStamp)(TableObj* t);                                       // 1
  void (*LockTable)(TableObj* t, u32 mode);                           // 2: 2 write, 0 read
  void (*GetStatistics)(TableObj* t, RecStatistics* out);             // 3
  void (*KeyRequest)(TableObj* t, u32 key);                           // 4
  u32 (*Count)(TableObj* t, u32 key, const RecFilterState* filters);  // 5
  ErrorCode (*Insert)(TableObj* t, RecBuf* buf, u32 catchCount, RecPermission perm);           // 6
  ErrorCode (*Delete)(TableObj* t, RecBuf* buf, u32 catchCount, RecPermission perm);           // 7
  ErrorCode (*Modify)(TableObj* t, RecBuf* buf, u32 catchCount, RecPermission perm);           // 8
  void (*DeleteAll)(TableObj* t, u32 key, const RecFilterState* filters, RecPermission perm);  // 9
  // 10: the relation character that succeeded, 0 when none.
  u32 (*Find)(TableObj* t, RecBuf* buf, const char* search, u32 key, const RecFilterState* filters);
  // 11: the signed number of steps made.
  i32 (*Next)(TableObj* t, RecBuf* buf, i32 steps, u32 key, const RecFilterState* filters);
  void (*DropTable)(TableObj* t);  // 12
  // 13: SumIndex totals of the listed fields.
  void (*CalcSums)(TableObj* t, Decimal* sums, u32 positionMask, u32 fieldCount, u32 key,
                   const RecFilterState* filters, const u32* fields);
  // 14: totals by scanning; segments {u16 12, u16 offset}...
  void (*SumRecords)(TableObj* t, Decimal* sums, const u16* segments, u32 count, u32 key,
                     const RecFilterState* filters, const u32* fields);
  // 15: 0 or the error the caller raises.
  ErrorCode (*TestKey)(TableObj* t, u32 key, u32* outField, RecTestProgress* progress);
  u32 (*GetServerValue)(TableObj* t);  // 16
  void (*Close)(TableObj* t);          // 17: the last Rec closed; the object stays cached
  u32 (*HasRecords)(TableObj* t);      // 18: only whether the slot is set matters
  void (*BlobDelete)(TableObj* t, RecBuf* buf, const FieldDesc* field);  // 19
  // 20: a new block with the data, or null.
  void* (*BlobRead)(TableObj* t, RecBuf* buf, const FieldDesc* field);
  // 21: the new handle of the written data.
  u32 (*BlobWrite)(TableObj* t, RecBuf* buf, const FieldDesc* field, const void* data, u32 word0,
                   u32 word1);
  u32 (*GetPermissions)(TableObj* t);  // 22: null means 1023
  // 23: packed images {u32 length, bytes}; the number read.
  u32 (*ReadBatch)(TableObj* t, const u8** images, u32 capacity, const u8* last, u32 lastLength);
  void (*InsertPacked)(TableObj* t, const u8* packed, u32 length);  // 24
  void (*AddPending)(TableObj* t, i32 delta);                       // 25
  void (*AfterRead)(TableObj* t, RecBuf* buf);                      // 26
  void* end;                                                        // always null
};
constexpr u32 DB_TABLEOPS_SLOTS = 27;
static_assert(sizeof(TableOps) == (DB_TABLEOPS_SLOTS + 1) * sizeof(void*));

// Which class serves a table: (out instance, key of type 0 with the table
// number and company) -> 0 or an error code. The newest registration is
// asked first; the remote opener is last.
using TableOpener = ErrorCode (*)(TableObj** out, ObjRec* key);

// ---- messages ------------------------------------------------------------------------

// A table object answers with its TableOps.
constexpr u32 DB_MSG_GET_OPS = 0x130003;
// A block that carries a property list (a Rec: its TD's table properties; the
// running code's object: its definition's) answers with the list.
constexpr u32 DB_MSG_GET_PROPS = 0x130008;
// Sent through the tree at the end of a write transaction: a Rec clears its
// pending field.
constexpr u32 DB_MSG_PENDING = 0x13000A;

// ---- the table handle ---------------------------------------------------------------

// Kinds of the change callback.
constexpr u32 DB_CHANGE_FILTERS = 1;
constexpr u32 DB_CHANGE_KEY = 2;
constexpr u32 DB_CHANGE_ORDER = 3;
constexpr u32 DB_CHANGE_MARKS = 4;
using RecChangeFn = void (*)(Rec* rec, u32 kind, uptr argument);

struct Rec {
  u32 pending;           // holds changes the write transaction has not ended
  void* triggerContext;  // of the trigger hooks, released at reset
  TableObj* table;       // borrowed from the cache entry
  ObjCacheEntry* entry;  // one reference count held
  const TD* td;          // as GetTD returned it
  const TableOps* ops;   // table, entry, td and ops always belong together
  u32 permStep;          // 0..5
  u32 permMask;          // rights established so far
  u32 pinned;            // set by DB_RecPermitAll
  u32 key;               // current key, 0 the primary key
  u32 descending;
  u32 changeCount;  // every change of filters, key, order or marks
  RecChangeFn callback;
  uptr callbackArg;
  u32 markedOnly;
  KeyFile* marks;          // null when none
  RecFilterState filters;  // handed to the class's slots
  u32 context;             // the user's word; tables opened on its behalf take it over
};

// ---- write transactions ---------------------------------------------------------------

// A frame of the write-transaction stack, a runtime block (its handler rolls
// the transaction back when an error unwinds through the frame).
struct TxnFrame {
  TxnFrame* prev;   // current when this one was pushed
  TxnFrame* outer;  // outermost frame at the push
  i32 baseCount;    // 1 on the bottom frame; non-zero: no transaction active
  u32 serverWork;   // set on the outermost frame by the first write lock
  u32 userValue;
};

}  // namespace rt
