// nc_remote.h: the remote table class: the table class of every table that
// no virtual-table class claims. Each table operation of the record runtime
// becomes one or more requests in the process's request buffer
// (nc_request.h), and the answers are read back from it. The class keeps no
// records; per table and company it keeps only what the protocol needs
// between requests: the definition, the lock state in the running write
// transaction and the last read position the server reported.
//
// Files: nc_remote.cpp (the object, its opener and handler, the slot table,
// the framing every request shares, the write-transaction seams),
// nc_read.cpp (FIND, NEXT, COUNT, statistics, sums, the batch read, the
// key and filter prefixes and the record images), nc_blob.cpp (BLOBs),
// nc_write.cpp (locks, record writes, DELETEALL, DROP). docs/remote-tables.md
// gives the reasons for each choice.
//
// Replies are outside input: every count, length and offset a reply carries
// is checked against the room it is copied into before it is used, and a
// reply that does not hold together raises NC_ERR_BAD_REPLY (or
// NC_ERR_BAD_IMAGE for a record image) with nothing written out of bounds.
//
// All state is process-wide and unguarded, like the request buffer it uses.
#pragma once

#include <vector>

#include "db/objcache.h"
#include "db/rec.h"
#include "db/txn.h"
#include "nc/nc_proto.h"
#include "nc/nc_request.h"
#include "nc/nc_stub.h"
#include "rt/rt_base.h"
#include "rt/str.h"

namespace rt {

// ---- codes ------------------------------------------------------------------------------

// %1 the table data's object row: the table keeps its data per company and
// was opened without one.
constexpr ErrorCode NC_ERR_NO_COMPANY = 0x113047A;

// ---- the object ---------------------------------------------------------------------------

struct NcReadAhead;

// The instance of the class, the Data of the table's cache entry (object type
// 0, with the company). One data model with the record runtime's end of a
// write transaction: the lock state, the last position (the read position
// last received, the table's stamp as the client knows it), the lock
// position (word 1 of the lock reply) and the buffers read under the lock
// are the embedded DbLockedTable, whose `entry` is the object's own cache
// entry (its ObjRec holds the storage number).
struct RemoteTable {
  TableObj head;              // first: the slots cast the TableObj to it
  DbLockedTable txn;          // link in DB_TxnLockedTables while locked
  const TD* td;               // the definition entry's Data
  ObjCacheEntry* definition;  // object type 1, one reference held
  NcPendingTable pending;     // the lock reply of a queued LOCK_TABLE
  u32 lockQueued;             // a LOCK_TABLE of the running transaction was queued
  u32 positionContext;        // the request context when the position came
  u32 positionId;             // the read position to send, 0 none
  u32 positionCount;          // words of the position (0 is sent as 40)
  u32 positionWord;
  u32 positionWords[NC_POSITION_MAX_WORDS];
  i32 pendingCount;    // pending changes of this table (AddPending)
  u32 noCompany;       // kept per company but opened without one
  void* batch;         // the images of the last batch read, owned
  NcReadAhead* ahead;  // records a scan read ahead, owned (nc_read.cpp)
  ListNode live;       // in the list of every RemoteTable object
};

// The class's slot table.
const TableOps* NC_RemoteTableOps();

// The opener at the tail of the opener chain: makes the object of any table
// that has a definition in the open database. NC_ERR_NO_DATABASE without an
// open database; DB_ERR_NOT_FOUND (returned, not raised) for a table without
// a definition. Fills in the key's name and storage number (256 for the
// Object table, else from the table data's Object row, 0 when it has none).
ErrorCode NC_RemoteTableOpen(TableObj** out, ObjRec* key);
uptr NC_RemoteTableHandler(void* block, u32 msg, u32 flags, uptr arg);

// The record runtime takes the class as the opener at the end of the chain
// and the write-transaction seams (txnBegin clears the request context,
// txnDiscard empties the request queue, txnEndRequest sends the end of the
// transaction): NC_InstallDbServices(NC_DB_SERVICES_REMOTE) of nc_access.h.

// The storage numbers of tables locked in the running transaction whose
// objects left the object cache; a table opened again finds itself locked
// (state 1). Emptied at the end of the transaction.
u32 NC_EvictedLockedCount();

// ---- the seams of a write transaction -----------------------------------------------------

// BEGIN of an outermost frame: the request context is cleared.
void NC_TxnBegin();
// The first phase of a rollback: every queued request and the half-built one
// are dropped unsent, the pending lock replies forgotten and the rest of the
// last reply passed over. Never raises.
void NC_TxnDiscard();
// The end request {0x0E, commit}, sent when tables were locked in the
// transaction or locked tables left the cache since (those are forgotten).
// With commit a failure raises; without commit it is sent quietly and a
// failure is returned, never raised.
ErrorCode NC_TxnEndRequest(u32 commit, u32 locked);

// ---- the framing shared by the class's requests (nc_remote.cpp) -------------------------

inline RemoteTable* NC_Remote(TableObj* t) { return reinterpret_cast<RemoteTable*>(t); }
// The table's number: the id of its definition entry (the key it was
// loaded under, whatever the TD's own row says).
inline i32 NC_RemoteTableNumber(const RemoteTable* t) { return t->definition->obj.id; }
// The table's storage number in its company (0: no storage yet).
u32 NC_RemoteStorage(const RemoteTable* t);
// Raises NC_ERR_NO_COMPANY with the own object row when the flag is set.
void NC_RemoteCheckCompany(const RemoteTable* t);
// The common start of a table request: the reply check, the table context
// (the TD's), room for `firstPiece` bytes, then the select-table prefix with
// the storage number (`storage`) and the definition stamp.
void NC_RemoteBegin(const RemoteTable* t, u32 storage, u32 firstPiece);
// The same for a read: the change serial stays (nc_request.h).
void NC_RemoteBeginRead(const RemoteTable* t, u32 storage, u32 firstPiece);
// The select-table prefix alone (a request that began otherwise).
void NC_PutSelect(const RemoteTable* t, u32 storage);
// The read-position prefix, while the lock state is 0 (nothing otherwise).
void NC_PutPosition(RemoteTable* t);
// 1 when the next request sends the read position last received (it is not
// asked for anew).
u32 NC_PositionCurrent(const RemoteTable* t);
// After the send: the read position, when one was asked for (lock state 0
// and position id 0). A count above 40 raises NC_ERR_BAD_REPLY.
void NC_ReadPositionReply(RemoteTable* t);
// A reply that does not hold together: nothing more of it is read, and
// NC_ERR_BAD_REPLY is raised.
[[noreturn]] void NC_RejectReply();
// The waiting request's reply must have been read to its end.
void NC_EndOfReply();
// The Object row of the key (type, company, id) read into it; 1 when found,
// else the key is left as it was. With lock the Object table is locked for
// the transaction first.
u32 NC_ReadObjectRow(ObjRec* key, u32 lock);
// One request word {op, b1, u16 w} and a plain word: NC_PutOpWord and
// NC_PutWord of nc_stub.h.

// ---- prefixes and images (nc_read.cpp) -----------------------------------------------------

// The key prefix of key k: its image and sum-area lengths, the primary key's,
// and the key's primary-key position list.
void NC_PutKeyPrefix(const TD* td, u32 k);
// The filter prefix, only when the handle has a filter store.
void NC_PutFilterPrefix(const RecFilterState* filters);
// {u32 L; L bytes} of packed bytes [0, length) of `packed`, padded with 0xFF
// to a multiple of 4 (the vector has room for the padding).
void NC_PutPackedImage(std::vector<u8>& packed, u32 length);

// Packed images, written as {u32 L; L bytes padded with 0xFF}: the bytes
// gathered along a segment list {i16 total; {i16 length, i16 offset}...},
// converted field by field to their key form and zero-run packed.
// The whole stored record (INSERT, MODIFY).
void NC_PutRecordImage(const RemoteTable* t, const RecBuf* buf);
// The key image of key `key`; with a fill of 0x00 or 0xFF every byte of the
// image is that byte instead (the lowest and the highest key).
constexpr u32 NC_FILL_NONE = 0x100;
void NC_PutKeyImage(const RemoteTable* t, const RecBuf* buf, u32 key, u32 fill);
// Reads a record image of the reply ({x, i16 L}, L bytes) into the buffer:
// a whole record or the primary key only, converted back from key form.
// Any other length raises NC_ERR_BAD_IMAGE and leaves the buffer as it was.
void NC_ReadRecordImage(const RemoteTable* t, RecBuf* buf);

// ---- the slots beyond the record runtime's names -------------------------------------------

// FIND and NEXT: the search string (translated: "-" and "+" go as "=>" and
// "=<" with the lowest and highest key), *step the step word sent and
// received. Returns the matched character, 0 when nothing was found.
u32 NC_FindRequest(RemoteTable* t, RecBuf* buf, const char* search, u32 key,
                   const RecFilterState* filters, i32* step);
u32 NC_RemoteFind(TableObj* t, RecBuf* buf, const char* search, u32 key,
                  const RecFilterState* filters);
// NEXT. A forward step of one from the record last delivered is served from
// the records read ahead while nothing that could change them happened: no
// request that may write (the change serial), no lock, the same key,
// filters, read position and stamp. A miss asks for a batch that grows with
// the scan (4, 16, 64, up to 255 records; the engine sends what fits its
// reply). When the filters fix every primary-key field to the values the
// record in hand holds, no other record can pass them, and NEXT answers no
// step without a request.
i32 NC_RemoteNext(TableObj* t, RecBuf* buf, i32 steps, u32 key, const RecFilterState* filters);
u32 NC_RemoteCount(TableObj* t, u32 key, const RecFilterState* filters);
void NC_RemoteGetStatistics(TableObj* t, RecStatistics* out);
// Sums of the key's SumIndex fields whose bits the mask sets: the reply
// holds them in ascending bit order, and sum i goes to the i-th field of
// `fields` taken in that order (the caller's list may be in another).
void NC_RemoteCalcSums(TableObj* t, Decimal* sums, u32 mask, u32 count, u32 key,
                       const RecFilterState* filters, const u32* fields);
void NC_RemoteCalcFieldSums(TableObj* t, Decimal* sums, const u16* segments, u32 count, u32 key,
                            const RecFilterState* filters, const u32* fields);
u32 NC_RemoteReadPacked(TableObj* t, const u8** images, u32 capacity, const u8* last,
                        u32 lastLength);
// The change stamp of the table's records, asked of the engine anew: the
// database's commit counter as the read position of a statistics request
// reports it, which every committed write transaction moves. 1 with the
// stamp in `stamp`; 0 (nothing asked) when the Rec is not of this class, the
// table is locked (no position is asked under a lock) or has no storage. Two
// equal stamps prove that no write transaction committed between the two
// requests; the session's own uncommitted writes do not move it.
u32 NC_TableChangeStamp(const Rec* rec, u32* stamp);
// Reading ahead on (the default) or off (every NEXT one request, as a single
// step is); returns the previous setting. Results are the same either way.
u32 NC_SetReadAhead(u32 on);
// Asking ahead on (the default) or off: over a channel that can send a
// request ahead of its reply (a network channel), a scan whose batches have
// grown to their top asks for the next batch as soon as one arrives, and
// takes the reply when its NEXT gets there; any other request first throws
// that reply away. Returns the previous setting. Results are the same
// either way.
u32 NC_SetAskAhead(u32 on);
// The largest batch a scan grows to (4 to 255, 255 by default), from which
// on it asks ahead; returns the previous one. Tests lower it to run the
// batches and the asking ahead through a few hundred records.
u32 NC_SetBatchTop(u32 records);
// Drops the table's records read ahead and frees their room.
void NC_FreeReadAhead(RemoteTable* t);

void NC_RemoteBlobDelete(TableObj* t, RecBuf* buf, const FieldDesc* field);
void* NC_RemoteBlobRead(TableObj* t, RecBuf* buf, const FieldDesc* field);
u32 NC_RemoteBlobWrite(TableObj* t, RecBuf* buf, const FieldDesc* field, const void* data,
                       u32 word0, u32 word1);
// BLOB handles in records have bit 0 clear (a set bit 0 marks owned data,
// types/typ_ref.h). The server's ids are even and never 0, and the record
// keeps the id itself; an id with bit 0 set is refused as a bad reply.
u32 NC_BlobHandle(u32 id);
inline u32 NC_BlobId(u32 handle) { return handle; }

void NC_RemoteLockTable(TableObj* t, u32 mode);
// INSERT, MODIFY, DELETE: the write's ErrorCode when a reply is wanted, else
// 0 (the request stays queued).
ErrorCode NC_RecordWrite(RemoteTable* t, RecBuf* buf, u8 op, u32 replyWanted, u32 permission);
void NC_RemoteDeleteAll(TableObj* t, u32 key, const RecFilterState* filters,
                        RecPermission permission);
void NC_RemoteDropTable(TableObj* t);
void NC_RemoteInsertPacked(TableObj* t, const u8* packed, u32 length);
// The stamp a write carries: -1 under a read lock, else the last position or
// the buffer's older read stamp. Under a write lock whose reply has come,
// the last position is the lock's (word 1 of its pair): a buffer read under
// the lock is as new as the lock, one read before it keeps its own stamp.
u32 NC_RecordStamp(const RemoteTable* t, RecBuf* buf);

// The User table's password: a seam for the digest of a later layer. It gets
// the record before INSERT and MODIFY of table 2000000002 and may change it
// in place. Default: leaves the record as it is. Returns the previous one.
using NcPasswordDigestFn = void (*)(const TD* td, RecBuf* buf);
NcPasswordDigestFn NC_SetPasswordDigest(NcPasswordDigestFn digest);

}  // namespace rt
