// exec.h: the engine's request executor, shared by the local engine library
// (dbm.so, one process, one thread of its own) and the server program (many
// sessions on one poll-loop thread). It owns the database, the sessions and
// their write transactions, and turns request packets (nc/nc_proto.h) into
// calls of the data layer (db.h) and replies.
//
// - One call at a time. Calls may come from several threads, but a write
//   transaction of the store belongs to the thread that began it: whatever
//   begins, uses or ends a session's (execute() of such a packet,
//   closeSession() of a session that writes, terminate()) comes from the same
//   thread each time. execute() with callerThread set runs only packets that
//   leave no write transaction behind them (reads; the open and a property
//   committed on its own, whose transaction begins and ends within the
//   request, while no session writes) and answers Writes for the others, so
//   a caller can run those on its own thread and hand the rest to its
//   writer thread.
// - execute() never throws and never lets a runtime error unwind out of it;
//   a malformed or truncated request gets an error reply, and nothing that
//   request started is left half done.
// - A session's write transaction runs from its first LOCK_TABLE or
//   CREATE_STORAGE to its END_TRANSACTION; one session writes at a time.
//   A packet of another session that would begin a write transaction while
//   one is open is not executed: execute() answers Blocked and the caller
//   parks the packet and offers it again later (or answers it with
//   refuse() after its time-out).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/db.h"
#include "rt/rt_base.h"

namespace engine {

struct EngineOptions {
  u32 cacheKb = 8000;   // reported in DB_INFO
  u32 commitCache = 1;  // reported in DB_INFO
  // The database the server hosts; empty for the local engine, which opens
  // the file that OPEN_DATABASE names.
  std::string databasePath;
  bool local = true;  // DB_INFO word 36 is 4000 locally
  // Every page of a database checked with plain reads at its open (the
  // header and the file's size are checked always).
  bool checkPages = true;
  // The user's memory of files known whole (StoreOptions::checkedFiles).
  std::string checkedFiles;
  // The database's LMDB environment kept between engines of the process
  // (StoreOptions::keepEnvironment).
  bool keepEnvironment = false;
  // What the logon-pipe request answers: the text a client forms the name
  // of the server's logon pipe from (shorter than the reply's text field).
  // Empty: the Windows form, which names no pipe on this platform.
  std::string logonPipe;
};

// One row of the sessions table (server rows 2000000009).
struct SessionInfo {
  u32 handle = 0;
  u32 clientKind = 0;
  std::string user;  // from LOGIN_USER
  u32 userKind = 0;
  u32 loginDate = 0;  // DateValue and TimeValue of the open
  u32 loginTime = 0;
  std::string peer;       // "127.0.0.1:40122", empty locally
  bool internal = false;  // the server's own session (its user check): not a client's
  bool writing = false;
  u32 requests = 0;  // packets executed
};

// What a session's user may do, as the server computed it from the security
// tables (server_users.h). The engine asks it for every request that reads or
// writes table data of a session that has one; a session without one (the
// local engine, a server whose database has no users) may do everything.
class UserRights {
 public:
  virtual ~UserRights() = default;
  // The user's rights (the DB_RIGHTS_* bits of db/rechandle.h) on the records
  // of table `id` kept for `company`; an empty company names a table kept
  // for every company.
  virtual u32 tableRights(i32 id, std::string_view company) const = 0;
  // The user's rights on another object (type, id) of the Object table.
  virtual u32 objectRights(i32 type, i32 id, std::string_view company) const = 0;
  // A member of the super-user role: reads stored passwords, writes the
  // security tables.
  virtual bool super() const = 0;
  // The user's own User record: its user ID field as the table stores it.
  virtual std::string_view storedUserId() const = 0;
};

// Where the User table keeps the user ID and the password in its records
// (offset and size in the record; size 0: not known, and the User table is
// then read by SUPER members only).
struct UserTableFields {
  u32 idOffset = 0, idSize = 0;
  u32 passwordOffset = 0, passwordSize = 0;
};

// Done: executed, the reply is in the packet. Blocked: another session
// writes (see above). Writes: a call with callerThread met a packet for the
// writer thread (see above); nothing executed.
enum class ExecResult { Done, Blocked, Writes };

// The engine's own error replies (module 0x17, each with a text entry as
// argument 1 where its text names one). Codes of the client's module that the
// engine answers with as they stand: NC_ERR_* of nc/nc_proto.h and these two.
constexpr ErrorCode ENG_ERR_NO_TXN = 0x1130007;     // a write outside a write transaction
constexpr ErrorCode ENG_ERR_READ_ONLY = 0x1130528;  // SET_DBPROPERTY of a read-only property
constexpr ErrorCode ENG_ERR_BAD_REQUEST = 0x1170001;
constexpr ErrorCode ENG_ERR_NOT_SUPPORTED = 0x1170002;
constexpr ErrorCode ENG_ERR_INTERNAL = 0x1170003;
constexpr ErrorCode ENG_ERR_WRITER_BUSY = 0x1170004;  // refuse() after a parked packet's time-out
constexpr ErrorCode ENG_ERR_REPLY_TOO_LARGE = 0x1170005;
constexpr ErrorCode ENG_ERR_NO_SESSION = 0x1170006;
constexpr ErrorCode ENG_ERR_TXN_LOST = 0x1170007;  // the write transaction was rolled back
// LOGIN_USER named another user than the one the server checked: the
// session's requests are refused from then on.
constexpr ErrorCode ENG_ERR_OTHER_USER = 0x1170008;
// A user who is no member of the super-user role asked for what only members
// may do with the User table's passwords (a key or filter on the password).
constexpr ErrorCode ENG_ERR_PASSWORD_FIELD = 0x1170009;

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the engine's copy of the runtime and, with a databasePath, opens
  // that database. On failure `message` may hold a text for the client.
  ErrorCode init(const EngineOptions& options, std::string& message);
  void terminate();  // every session ends (rolled back), the database closes

  ErrorCode openSession(u32 clientKind, const std::string& peer, u32& handle);
  void closeSession(u32 handle);  // rolls back an open write transaction
  // The user the server checked for the session (the Code bytes of its User
  // row): the session's LOGIN_USER must name it, else the session's requests
  // are refused with ENG_ERR_OTHER_USER.
  void setCheckedUser(u32 handle, const std::string& userId);
  // Marks a session the server opened for itself: the sessions rows leave it out.
  void setInternal(u32 handle);
  // The rights the session's user holds from now on (null: every right).
  // The first call makes the engine follow which tables each storage holds.
  void setRights(u32 handle, std::shared_ptr<const UserRights> rights);
  void setUserTableFields(const UserTableFields& fields);
  // Counts the commits that changed the security tables (User, Member Of,
  // Permission, WinAccess, WinLogin) or the Object table, once rights are
  // set: the server computes its users' rights again when it moved.
  u64 securityChanges() const;

  // Executes every request of the packet (a buffer of NC_BUFFER_SIZE bytes
  // whose header length word gives the request's size) and writes the reply
  // over it: header length, status, contexts. Blocked or Writes: nothing
  // executed, the packet as it came.
  ExecResult execute(u32 handle, u8* packet, bool callerThread = false);
  // Answers a parked packet with the error `code` (its time-out).
  void refuse(u32 handle, u8* packet, ErrorCode code);
  // 1 while some session holds the write transaction.
  bool writerBusy() const;
  // 1 while the session holds a write transaction.
  bool sessionWrites(u32 handle) const;

  std::vector<SessionInfo> sessions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine
