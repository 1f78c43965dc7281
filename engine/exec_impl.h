// exec_impl.h: the inside of the request executor, shared by exec.cpp (the
// packet loop, sessions, transactions) and exec_ops.cpp (the requests), and
// by nothing else.
#pragma once

#include <map>
#include <set>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "db/td.h"
#include "engine/db.h"
#include "engine/exec.h"
#include "engine/exec_wire.h"

namespace engine {

// A table-data row of the Object table: the table whose records a storage
// holds, and the company they belong to (empty: every company).
struct TableName {
  i32 id = 0;
  std::string company;
};

struct Session {
  SessionInfo info;
  // The session's write transaction, from its first LOCK_TABLE or
  // CREATE_STORAGE to its END_TRANSACTION; null outside one.
  std::unique_ptr<Txn> write;
  u32 version = 0;  // V + 1: the commit counter this transaction's commit gets
  // The records this transaction wrote ({storage, key-0 image}): they carry
  // its own version V + 1, which is no conflict with the client's stamp.
  std::set<std::pair<u32, std::string>> written;
  // Set when an error rolled the write transaction back before its end: the
  // session's requests fail until its END_TRANSACTION, whose commit reports it.
  std::string lost;
  // The key pages TEST_KEY built for this session (page n is keyPages[n - 1]),
  // read by READ_PAGE until the next TEST_KEY.
  std::vector<std::string> keyPages;
  u32 keyPagesSums = 0;  // the sum-area length they were built with
  // The user the server checked at the connection (setCheckedUser), and
  // whether LOGIN_USER named someone else.
  bool userChecked = false;
  std::string checkedUser;
  bool otherUser = false;
  // What the user may do (Engine::setRights); null: everything.
  std::shared_ptr<const UserRights> rights;
  // This write transaction wrote the Object table or a security table: its
  // commit moves the engine's tables and its security count. While it wrote
  // Object rows, storages it made are looked up in its own transaction.
  bool wroteObjects = false;
  bool wroteSecurity = false;
  bool ownTablesStale = true;
  std::multimap<u32, TableName> ownTables;
};

// The prefix state of the next request (cleared after it).
struct Prefixes {
  bool sel = false;
  u32 storage = 0;
  u32 stamp = 0;

  bool key = false;
  u32 keyIndex = 0;
  u16 keyLength = 0;

  bool filter = false;
  u32 nKey = 0;
  u32 nPlain = 0;
  std::span<const u8> filterBlock;

  bool position = false;
  u32 positionId = 0;

  bool timing = false;
};

// One request, as its parse step read it from the packet. Every field holds
// one thing; the requests that fill it stand beside it (their rows are in
// exec_ops.cpp).
struct Request {
  u8 op = 0;
  u32 word = 0;  // the opcode word as it came (ECHO answers it)

  std::span<const u8> layout;  // LOCK_TABLE, CREATE_STORAGE, STORE_TABLEDEF: the key layout block

  // DELETE, MODIFY, INSERT: the packed record image; FIND: the packed key image.
  std::span<const u8> image;
  // DELETE, MODIFY, INSERT, DELETE_ALL: the version the client read
  // (ENG_NO_STAMP: not checked) and the right the user lacks (0: none).
  u32 stamp = 0;
  u32 permission = 0;
  bool outcomeInReply = false;  // DELETE, MODIFY, INSERT: the outcome goes into w1 of a good reply

  // BUILD_KEY, DROP_KEY, KEY_MAINTENANCE, DELETE_ALL: the key the request names.
  u32 key = 0;
  std::span<const u8> keyMap;     // RENUMBER_KEYS: the whole key map, its opcode word first
  Database::ConvertPlan convert;  // CONVERT_DATA

  // FIND, CALC_SUMS, CALC_FIELD_SUMS: how many records or sums are asked for.
  u32 count = 0;
  i32 step = 0;                // FIND: the steps after the found record
  std::string relation;        // FIND and READ_ROW: the relation characters
  u32 fieldMask = 0;           // CALC_SUMS: the SumIndex units summed
  std::span<const u8> fields;  // CALC_FIELD_SUMS: count x {u16 12, u16 offset}

  bool commit = false;         // END_TRANSACTION
  std::span<const u8> name;    // OPEN_DATABASE, DATABASE_COMMAND: the database name field
  u8 openMode = 0;             // OPEN_DATABASE
  std::span<const u8> userId;  // LOGIN_USER: the user ID field
  u32 userKind = 0;            // LOGIN_USER

  u32 blobId = 0;             // BLOB_READ, BLOB_WRITE, BLOB_DELETE
  u32 blobOffset = 0;         // BLOB_READ, BLOB_WRITE
  std::span<const u8> chunk;  // BLOB_WRITE: the bytes written at the offset

  u32 serverTable = 0;  // COUNT_ROWS, READ_ROW: NC_ROWS_*
  u32 rowKey = 0;       // READ_ROW: field 1 of the row searched from
  u32 pageWord = 0;     // READ_PAGE: the key's sum-area length
  u32 page = 0;         // READ_PAGE

  u16 property = 0;           // GET_DBPROPERTY, SET_DBPROPERTY: the property id
  std::span<const u8> value;  // SET_DBPROPERTY: the new value
  std::span<const u8> echo;   // ECHO: the bytes answered
};

// What one packet's requests share while they run.
struct PacketRun {
  Session* session = nullptr;
  std::unique_ptr<Txn> read;  // the packet's read transaction, begun when first needed
  std::vector<u8> pairs;      // lock pairs, in request order
  std::vector<u8> data;       // the reply data of the requests
};

struct Engine::Impl {
  EngineOptions options;
  bool started = false;
  bool ownRuntime = false;  // init started the runtime, terminate stops it
  Database db;
  u32 openMode = 0;
  std::map<u32, Session> sessions;
  u32 writer = 0;  // the session holding the write transaction, 0 for none
  u32 lastHandle = 0;
  u32 lastContext = 0;
  std::unique_ptr<Txn> spareRead;  // an ended read transaction's object, for the next packet

  // Rights: set once a session got rights. The table-data rows of the
  // committed Object table by storage number (a storage several rows name
  // is held to the rights of each), read again after a commit changed it.
  bool enforceRights = false;
  bool tablesStale = true;
  std::multimap<u32, TableName> tables;
  u64 securityChanges = 0;
  UserTableFields userFields;
  // The rows that name the storage, in the session's own transaction where
  // it wrote Object rows, else in the committed table.
  EngError tablesOf(Txn& txn, Session& s, u32 storage, std::vector<const TableName*>& out);
  // An Object table row (or, keyOnly, its key-0 image) in the form it is
  // stored, in the runtime's memory form (the fields past a short record's
  // end zero).
  rt::TD* objectTD = nullptr;
  void objectRow(std::string_view stored, bool keyOnly, rt::ObjRec& out);
  // A commit or rollback of the session's write transaction.
  void endedWrite(Session& s, bool committed);

  // exec.cpp
  ExecResult execute(u32 handle, u8* packet, bool callerThread);
  // A request context of 0 gets a new non-zero value; any other is echoed.
  void giveContext(u8* packet);
  EngError beginWrite(PacketRun& run, bool& begun);
  void endWrite(Session& s);  // aborts a write transaction and frees the writer
  EngError commit(Session& s);
  Txn& reads(PacketRun& run, EngError& err);
  EngError commitCounter(Txn& txn, u32& v);
  EngError openDatabase(const std::string& systemPath);

  // exec_ops.cpp
  // Reads the request at the reader's position (its opcode word included);
  // the reader is failed when it is malformed or truncated.
  static void Parse(WireReader& r, Request& q);
  static void ParsePrefix(WireReader& r, Prefixes& p);
  // The least reply room the request needs before it runs (its fixed words).
  static u32 FixedReply(const Request& q);
  // The requests that begin a write transaction (SET_DBPROPERTY commits one
  // of its own outside a session's), and those that write data.
  static bool BeginsWrite(u8 op);
  static bool WritesData(u8 op);
  // The requests that begin, use or end any write transaction of the store
  // (OPEN_DATABASE runs one of its own to check or make the file).
  static bool UsesWriteTxn(u8 op);
  // The requests that begin the session's write transaction or work in it:
  // a transaction that outlives the packet. The others of UsesWriteTxn begin
  // and end theirs within the request.
  static bool KeepsWriteTxn(u8 op);
  EngError run(PacketRun& run, const Request& q, const Prefixes& p, ReplyWriter& reply);

  // exec_diag.cpp: the answers to the diagnostics (docs/diagnostics.md).
  EngError serverRows(PacketRun& run, const Request& q, ReplyWriter& reply);
  EngError readPage(PacketRun& run, const Request& q, ReplyWriter& reply);
  // TEST_KEY of key q.key of the selected storage: its key pages built.
  EngError testKey(PacketRun& run, const Request& q, const Prefixes& p, ReplyWriter& reply);
  EngError testDatabase(PacketRun& run);
};

}  // namespace engine
