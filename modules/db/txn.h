// txn.h: write transactions: the stack of transaction frames, the end of the
// outermost frame (commit or roll back), the tables locked in the running
// transaction and the record buffers waiting for their read stamps.
//
// Every write of the runtime happens inside a write transaction. BEGIN pushes
// a TxnFrame (rec.h), END pops one; only the end of the outermost frame ends
// the transaction at the database. A frame is a runtime block owned by the
// block that was the current owner at BEGIN: when an error unwinds through
// that owner, or the frame is freed without END, its handler rolls the
// transaction back. The commit flag of an inner END has no effect: an inner
// END(0) does not roll anything back, the outer END(1) commits it all.
//
// The rollback never raises. It runs inside destroy and unwind handlers,
// where a raise would tear through the block tree (and while an error
// unwinds, end the runtime). What fails there (a table that still answers
// DB_MSG_PENDING, an end request the database refused) is recorded
// (DB_TxnRollbackFault) and reported as a queued error message, shown with
// the next message; nothing unwinds.
//
// Locked tables: a table class that locks a table for the transaction joins
// the table's DbLockedTable to the process-wide list DB_TxnLockedTables; the
// end of the transaction walks that list (lock state, positions and the
// buffers read under the lock) and empties it. The record runtime knows no
// class: the class embeds the DbLockedTable in its object and takes it out
// of the list when the object is destroyed.
//
// All of this is process-wide and unguarded: calls must not overlap.
#pragma once

#include "db/rec.h"
#include "rt/rt_base.h"
#include "rt/str.h"

namespace rt {

struct ObjCacheEntry;

// ---- codes ----------------------------------------------------------------------------

// END, a user value, or a write outside a write transaction.
constexpr ErrorCode DB_ERR_NO_TXN = 0x1130007;
// %1 the role membership table's Rec, %14 the super-user role ID: the
// table has rows but none for the super-user role.
constexpr ErrorCode DB_ERR_SUPER_NO_MEMBERS = 0x1130538;
// The same arguments: no member of the super-user role for all companies.
constexpr ErrorCode DB_ERR_SUPER_NO_ALL_COMPANIES = 0x1130539;
// %1 the permission table's Rec, %14 the role ID: the super-user role does
// not hold the seven full permission rows.
constexpr ErrorCode DB_ERR_SUPER_PERMISSIONS = 0x1130537;
// DB_TxnEnterBase while the outermost frame has server work.
constexpr ErrorCode DB_ERR_TXN_BUSY = 0x113046E;
// DB_TxnLeaveBase on a frame whose base count is 0.
constexpr ErrorCode DB_ERR_TXN_BASE = 0x11304DF;

// Tables of the deferred checks.
constexpr i32 DB_TABLE_MEMBER_OF = 2000000003;
constexpr i32 DB_TABLE_PERMISSION = 2000000005;

// ---- process-wide state -----------------------------------------------------------------

// The bottom frame {null, null, 1, 0, 0}: no transaction runs.
extern TxnFrame DB_TxnBottom;
// The current frame; the bottom frame when no frame is pushed.
extern TxnFrame* DB_TxnTop;
// The outermost frame of the running transaction; the bottom frame when none.
extern TxnFrame* DB_TxnOuter;
// Pending table changes the classes announced (AddPending).
extern i32 DB_PendingCount;
// Set by the security write check when rows of the role membership table
// (2000000003) or of the permission table (2000000005) were written in the
// transaction: the commit checks the super-user role then.
extern u32 DB_MemberOfChanged;
extern u32 DB_PermissionChanged;

// ---- frames ------------------------------------------------------------------------------

void DB_TxnBegin();
void DB_TxnBeginWith(u32 value);
// END of the current frame; without a transaction raises DB_ERR_NO_TXN.
void DB_TxnEnd(u32 commit);
// The outermost end without frame handling: the pending check, the deferred
// checks (commit only), the end request, the cache purge and the stamps.
void DB_TxnFinish(u32 commit);
// The same whatever the nesting, keeping every frame (DB_ERR_NO_TXN first).
void DB_TxnCommitKeep(u32 commit);
// The request and stamp phase of the end: phase 1 before anything is sent
// (a rollback discards the queued requests and forgets the storage numbers
// that tables got in the transaction), phase 0 the end request and the
// stamps of the locked tables.
void DB_TxnSendEnd(u32 commit, u32 phase);
// 1 when the current frame's base count is 0.
u32 DB_TxnActive();
// The current frame's user value; DB_ERR_NO_TXN without a transaction.
void DB_TxnSetValue(u32 value);
u32 DB_TxnGetValue();
void DB_TxnEnterBase();
void DB_TxnLeaveBase();
uptr DB_TxnFrameHandler(void* block, u32 msg, u32 flags, uptr arg);

// The failure the last rollback could not raise (0 when it had none), with
// the number of the table it concerns (0 when none) in *table. Cleared by the
// start of the next outermost transaction.
ErrorCode DB_TxnRollbackFault(i32* table);

// ---- locked tables -------------------------------------------------------------------------

// The part of a table object that the end of the transaction handles. The
// class embeds it, links it at its first lock in the transaction and unlinks
// it (DB_TxnTableForget) when its object is destroyed.
struct DbLockedTable {
  ListNode link;           // first: in DB_TxnLockedTables while lockState is not 0
  ObjCacheEntry* entry;    // the object's own cache entry (its storage number)
  u32 lockState;           // 0 not locked in the transaction, 1 for reading, 2 for writing
  u32 lastPosition;        // the table's change stamp as the client knows it (GetStamp)
  u32 lockPosition;        // the stamp of the transaction's own changes; at commit
                           // it becomes the last position
  ListNode readUnderLock;  // buffers read under the lock: they wait for the commit's stamp
};

// The tables locked in the running transaction.
extern ListNode DB_TxnLockedTables;

// The class's part of a first lock: raises DB_ERR_NO_TXN when no write
// transaction is active, else marks the outermost frame as having server
// work (the transaction must end at the database).
void DB_TxnNoteServerWork();
// The lock is in place: lock position := last position, the table joins the
// list first, lock state 2 for a write lock (bit 1 of mode), else 1. A table
// already locked is left as it is.
void DB_TxnTableLocked(DbLockedTable* table, u32 mode);
// A buffer read under the table's lock waits for the commit's stamp.
void DB_TxnTableReadUnderLock(DbLockedTable* table, RecBuf* buf);
// Takes the table out of the list (its waiting buffers leave without a new
// stamp); nothing when it is not in it.
void DB_TxnTableForget(DbLockedTable* table);

}  // namespace rt
