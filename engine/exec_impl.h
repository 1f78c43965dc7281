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

#include "engine/db.h"
#include "engine/exec.h"
#include "engine/exec_wire.h"

namespace engine {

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

// One request, as its parse step read it from the packet. Which fields a
// request fills is written beside its parse step (exec_ops.cpp).
struct Request {
  u8 op = 0;
  u8 b1 = 0;  // byte 1 of the opcode word
  u16 w = 0;  // bytes 2-3 of the opcode word
  u32 a = 0;
  u32 b = 0;
  i32 step = 0;
  std::string search;  // FIND and READ_ROW: the relation characters
  std::span<const u8> data, data2, data3, data4;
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

  // exec.cpp
  ExecResult execute(u32 handle, u8* packet);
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
  EngError run(PacketRun& run, const Request& q, const Prefixes& p, ReplyWriter& reply);
};

}  // namespace engine
