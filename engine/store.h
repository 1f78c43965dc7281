// store.h: the engine's storage, a narrow interface of ordered key spaces in
// one database file, so that another store could take the place of the one
// used today (store_lmdb.cpp, on LMDB).
//
// - A Store is one open database file (the ".qdb" file and, beside it, its
//   lock file "<path>-lock"). One process holds a file at a time: a second
//   open of a file that another Store holds, in this process or another,
//   fails at once with StoreErr::Busy and touches nothing.
// - A damaged file (cut short, a damaged page, an entry that fails its
//   checksum, keys out of order) gives StoreErr::Corrupt with a text naming
//   the file: at the open, or at the read that meets the damage.
// - Tables are named, ordered key spaces: bytes -> bytes, keys compared
//   bytewise (a shorter key before its extensions; the empty key first).
//   Keys hold 0 to STORE_MAX_KEY bytes, values any length.
// - A read transaction sees the data committed when it began and nothing
//   later. One write transaction runs at a time; a second one waits for it
//   (another thread) or is refused (the same thread). Commit returns once the
//   data is durable; abort, or ending the transaction object, leaves nothing.
// - Thread rule: a write transaction belongs to the thread that began it, and
//   every call on it and on its cursors comes from that thread (calls from
//   another thread get StoreErr::WrongThread). A read transaction may move
//   between threads, but is used by one at a time.
// - The map grows instead of failing: when a write finds the map full, the
//   store ends the transaction, doubles the map and repeats the transaction's
//   work from its own log of the changes, then goes on; the caller sees
//   nothing of it. Growing needs every read transaction of the process ended
//   (the map moves); while one is open, the write fails with StoreErr::MapFull
//   and the write transaction can only be aborted.
// - Views (std::string_view) handed out by get and by cursors point into the
//   store and stay valid until the next change in the same transaction, or
//   its end, whichever comes first.
// - No exception leaves the interface: every call returns a StoreStatus.
// - Every transaction and cursor ends before its Store is destroyed; a
//   transaction's cursors end with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace engine {

enum class StoreErr {
  Ok,
  NotFound,     // no such key or table; a cursor moved past either end
  Busy,         // the database file is held by another Store or process
  MapFull,      // the map could not grow (see above)
  Invalid,      // a bad argument: key too long, bad table name, write in a read transaction
  WrongThread,  // a write transaction used from a thread other than its own
  Ended,        // the transaction has ended, or failed and can only be aborted
  Corrupt,      // the file is not a database file of this store, or it is damaged
  Old,          // the file was made by another version of the data format
  Io,           // the operating system refused (no such folder, no space, no right)
};

struct StoreStatus {
  StoreErr err = StoreErr::Ok;
  std::string text;  // what failed, for the logs and the error replies; empty on success
  bool ok() const { return err == StoreErr::Ok; }
};

// The text for a write that found no room, "" for any other system error
// `rc`: ENOSPC and EDQUOT say that the disk is full, EFBIG that the file met
// the process's size limit; EIO, the answer to a short write, says either
// when the file system of `fd` has no free blocks or the file met the limit.
std::string StoreNoRoomText(int rc, int fd);

// The longest key (LMDB's key limit, less one byte the store keeps for itself).
inline constexpr std::size_t STORE_MAX_KEY = 510;

struct StoreOptions {
  std::size_t initialMapBytes = std::size_t{1} << 30;  // address space only; the file grows as used
  unsigned maxTables = 4096;                           // named tables in one file
  // Every page of an existing file checked with plain reads before it is
  // mapped (store_file.h); the header and the file's size are always checked.
  bool checkPages = true;
  // With checkPages: the user's folder of the memory of files known to be
  // whole (store_checked.h). A file it holds unchanged is not checked page
  // by page again; a file checked whole, or closed cleanly after an open
  // that knew it whole, is put into it. Empty: every open checks.
  std::string checkedFiles;
  // With checkPages: a clean close keeps the LMDB environment for the
  // process (the flock is let go as always), and the next open of the same
  // file takes it again while the file's stamp (store_checked.h) is the one
  // the close saw; any other open closes it first. Spares an application
  // that connects again and again the environment's open and close.
  bool keepEnvironment = false;
};

// A table of one store, valid in every transaction that began after the one
// that opened it ended (or in that transaction itself).
struct Table {
  unsigned id = 0;
};

class Txn;
class Cursor;

// The database file as the system holds it (Txn::fileInfo).
struct StoreFileInfo {
  std::uint64_t fileBytes = 0;
  std::uint32_t pageSize = 0;
  std::uint64_t usedPages = 0;  // up to the last page in use
  std::uint64_t freePages = 0;  // pages kept for reuse (0 in a write transaction)
  std::uint64_t mapBytes = 0;   // the address space reserved for the file
  // The pages of the file that are in memory, in ascending order.
  std::vector<std::uint64_t> residentPages;
};

class Store {
 public:
  Store();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (and creates) the database file at path.
  StoreStatus open(const std::string& path, const StoreOptions& options = {});
  void close();  // every transaction has ended before
  bool isOpen() const;
  // Closes the environment a close kept (StoreOptions::keepEnvironment), if any.
  static void DropKeptEnvironment();

  StoreStatus beginRead(Txn& txn);
  StoreStatus beginWrite(Txn& txn);

  std::size_t mapBytes() const;  // the map's current size

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class Txn {
 public:
  Txn();
  ~Txn();  // aborts what is not committed
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  bool active() const;
  bool writable() const;

  // Opens the named table; create makes a missing one (write transactions only).
  StoreStatus table(std::string_view name, bool create, Table& out);

  // get: NotFound when the key is missing. del: NotFound when it is missing.
  StoreStatus get(Table t, std::string_view key, std::string_view& value);
  StoreStatus put(Table t, std::string_view key, std::string_view value);
  StoreStatus del(Table t, std::string_view key);
  // The value as it is stored, its checksum unchecked and left on: only for
  // telling a file of an older format (which has none) from a damaged one.
  StoreStatus getStored(Table t, std::string_view key, std::string_view& value);

  // The file's size and pages as this transaction sees them.
  StoreStatus fileInfo(StoreFileInfo& out);

  StoreStatus commit();  // durable when it returns Ok; the transaction ends either way
  void abort();

  struct Impl;

 private:
  friend class Store;
  friend class Cursor;
  std::unique_ptr<Impl> impl_;
};

// A position in one table of one transaction. Every move returns NotFound
// when there is no such record, and the cursor is then unpositioned.
class Cursor {
 public:
  Cursor();
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  StoreStatus open(Txn& txn, Table t);
  void close();

  StoreStatus first();
  StoreStatus last();
  StoreStatus seek(std::string_view key);  // the first key >= key
  StoreStatus next();                      // first() when unpositioned
  StoreStatus prev();                      // last() when unpositioned

  bool positioned() const;
  std::string_view key() const;    // empty when unpositioned
  std::string_view value() const;  // empty when unpositioned

  struct Impl;

 private:
  friend class Txn;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine
