// memtable_write.h: the write side of the in-memory table class: the table
// lock, INSERT, DELETE, MODIFY, DELETEALL, BLOB writes and deletes, DropTable,
// and the transaction's undo, as a database does them.
//
// LockTable refuses outside a write transaction (DB_ERR_NO_TXN) and joins
// the table to the transaction (txn.h) at its first lock: the outermost frame
// then has server work. Every change a write slot makes is kept in the
// object's undo list. The end of the transaction reaches the class through
// MemTableEndTransaction, which a test installs as the txnEndRequest service:
// a commit forgets the undo lists, a rollback applies them backwards, so a
// rolled-back transaction leaves the tables as they were.
//
// The write slots enforce the permission outcome they get, as the database
// does: a non-zero outcome fails the write with that code. Writes take the
// next transaction position as the table's lock position.
//
// Every call is written to the call log (MemTableLog) as one line:
//   "lock <table> <mode>", "insert <table> catch=<n> perm=<code>",
//   "delete ...", "modify ..." (the same), "deleteall <table> key=<k>",
//   "blobwrite <table> field=<n> size=<bytes>", "blobdelete <table> field=<n>
//   handle=<h>" (handle 0: nothing to delete), "drop <table>", "end <commit>"
// (an end request sent because tables were locked).
#pragma once

#include <string>
#include <vector>

#include "support/memtable.h"

namespace dbtest {

// Fills the write slots of a new object's operation table.
void MemTableInstallWrites(rt::TableOps* ops, const MemTableOptions& options);
// The object is destroyed: its changes are no longer ended.
void MemTableWritesForget(MemTable* t);

// The txnEndRequest service: commits or rolls back every open object's
// changes; returns MemTableEndFailure (then cleared), 0 by default. A
// refused commit changes nothing.
rt::ErrorCode MemTableEndTransaction(rt::u32 commit, rt::u32 locked);
extern rt::ErrorCode MemTableEndFailure;

std::vector<std::string>& MemTableLog();
// The stored BLOB of a handle, or null.
const Image* MemTableBlob(const MemTable* t, rt::u32 handle);

}  // namespace dbtest
