// exec.cpp: the request executor's packet loop, its sessions and their write
// transactions (exec.h). The requests themselves are in exec_ops.cpp.
//
// One packet runs like this:
//   1. The header is checked (length a multiple of 4 within the buffer, a
//      request packet, a known session) and the packet copied, so that the
//      reply can be written over the buffer while nothing reads it any more.
//   2. Pre-scan: a session without a write transaction whose packet would
//      begin one while another session writes is not run (Blocked).
//   3. Requests run in order, each in a runtime region of its own that keeps
//      the error text; prefixes set the state of the next request. The first
//      failing request stops the packet and its error is the reply.
//   4. The reply: the lock pairs of the packet's LOCK_TABLEs, then the reply
//      data of the requests (each with its read-position block before and its
//      timing block after it). Nothing is ever written past NC_BUFFER_SIZE.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "db/db_module.h"
#include "db/obj_load.h"
#include "db/td.h"
#include "engine/exec_impl.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/osl.h"
#include "rt/rt_start.h"
#include "types/typ_start.h"

namespace engine {

using namespace rt;

namespace {

// The error that unwound to the region just closed, with its composed text.
EngError TakeRaised() {
  EngError e;
  e.code = ERR_LastCode();
  if (MessageBlock* m = ERR_TakeText()) {
    e.text = m->text;
    MEM_Free(m);
  }
  if (!e.code) e.code = ENG_ERR_INTERNAL;
  return e;
}

// Runs work in a region that keeps the error text; a raise (or a C++
// exception, which the region turns into one) comes back as an EngError.
template <class F>
EngError InRegion(F&& work) {
  EngError err;
  if (EXC_Region(EXC_REPORT_KEEP, work)) err = TakeRaised();
  return err;
}

// Starts the runtime when it does not run (at init, or again after a fatal
// error stopped it) and the record runtime's part the data layer uses.
bool StartRuntime(bool& started) {
  started = false;
  if (!EXC_RuntimeReady) {
    TYP_InstallServices();
    TryContext entry;
    EXC_GuardedNoRegion(entry, [] { EXC_InitRuntime(); });
    if (!EXC_RuntimeReady) return false;
    started = true;
  }
  TryContext entry;
  return EXC_Guarded(entry, [] { DB_ModuleInit(); }) == 0;
}

EngError StoreFailure(const StoreStatus& st) {
  return EngFail(ENG_ERR_INTERNAL, "the database file: " + st.text);
}

// Writes the reply over the packet: header length, status, the two parts.
void WriteReply(u8* packet, u32 status, const std::vector<u8>& first,
                const std::vector<u8>& second) {
  const u32 total = NC_HEADER_SIZE + static_cast<u32>(first.size() + second.size());
  if (!first.empty()) std::memcpy(packet + NC_HEADER_SIZE, first.data(), first.size());
  if (!second.empty())
    std::memcpy(packet + NC_HEADER_SIZE + first.size(), second.data(), second.size());
  RT_StoreLE16(packet + NC_HDR_LENGTH, static_cast<u16>(total - 2));
  packet[NC_HDR_KIND] = NC_PKT_REQUEST;
  packet[NC_HDR_RESERVED] = 0;
  RT_StoreLE32(packet + NC_HDR_STATUS, status);
}

}  // namespace

// ---- transactions ---------------------------------------------------------------

EngError Engine::Impl::commitCounter(Txn& txn, u32& v) {
  DbHeader h;
  StoreStatus st = db.header(txn, h);
  if (!st.ok()) return StoreFailure(st);
  v = h.commitCounter;
  return {};
}

Txn& Engine::Impl::reads(PacketRun& run, EngError& err) {
  if (run.session->write) return *run.session->write;
  if (!run.read) {
    // The object of the last packet's read transaction is used again.
    auto t = spareRead ? std::move(spareRead) : std::make_unique<Txn>();
    StoreStatus st = db.store().beginRead(*t);
    if (!st.ok()) err = StoreFailure(st);
    run.read = std::move(t);
  }
  return *run.read;
}

EngError Engine::Impl::beginWrite(PacketRun& run, bool& begun) {
  Session& s = *run.session;
  begun = false;
  if (s.write) return {};
  if (writer && writer != s.info.handle) return EngFail(ENG_ERR_WRITER_BUSY);
  // The store can grow its map only while no read transaction is open; from
  // here on this session reads through its write transaction anyway.
  run.read.reset();
  auto w = std::make_unique<Txn>();
  StoreStatus st = db.store().beginWrite(*w);
  if (!st.ok()) return StoreFailure(st);
  u32 v = 0;
  if (EngError e = commitCounter(*w, v)) return e;
  s.write = std::move(w);
  s.version = v + 1;
  writer = s.info.handle;
  begun = true;
  return {};
}

void Engine::Impl::endWrite(Session& s) {
  s.written.clear();
  endedWrite(s, false);
  if (!s.write) return;
  s.write->abort();
  s.write.reset();
  if (writer == s.info.handle) writer = 0;
  db.aborted();
}

EngError Engine::Impl::commit(Session& s) {
  const u32 v = s.version;
  EngError e = db.setCommitCounter(*s.write, v);
  if (!e) {
    StoreStatus st = s.write->commit();
    if (!st.ok()) e = StoreFailure(st);
  }
  if (e) {
    endWrite(s);
    return e;
  }
  s.write.reset();
  s.written.clear();
  if (writer == s.info.handle) writer = 0;
  db.committed(v);
  endedWrite(s, true);
  return {};
}

void Engine::Impl::endedWrite(Session& s, bool committed) {
  if (committed && s.wroteObjects) tablesStale = true;
  if (committed && (s.wroteObjects || s.wroteSecurity)) ++securityChanges;
  s.wroteObjects = s.wroteSecurity = false;
  s.ownTablesStale = true;
  s.ownTables.clear();
}

void Engine::Impl::objectRow(std::string_view stored, bool keyOnly, ObjRec& out) {
  if (!objectTD) {
    // Kept beyond the request that made it, until terminate().
    objectTD = DB_ObjTableTD();
    MEM_SetOwner(objectTD, MEM_DefaultOwner);
  }
  out = ObjRec{};
  std::memcpy(&out, stored.data(),
              std::min(stored.size(), keyOnly ? offsetof(ObjRec, name) : sizeof out));
  DB_TDConvertRecord(objectTD, &out, 0, keyOnly ? 1 : 0);
}

namespace {

struct ObjectRows {
  Engine::Impl& m;
  std::multimap<u32, TableName>& rows;
};

// Keeps the table-data rows of the Object table by their storage numbers.
bool TakeObjectRow(void* context, std::string_view, std::string_view record, u32) {
  auto& into = *static_cast<ObjectRows*>(context);
  ObjRec row;
  into.m.objectRow(record, false, row);
  if (row.type != DB_OBJTYPE_TABLEDATA || row.storageNumber == 0) return true;
  TableName name;
  name.id = row.id;
  name.company.assign(row.company, strnlen(row.company, sizeof row.company));
  into.rows.emplace(static_cast<u32>(row.storageNumber), std::move(name));
  return true;
}

}  // namespace

EngError Engine::Impl::tablesOf(Txn& txn, Session& s, u32 storage,
                                std::vector<const TableName*>& out) {
  out.clear();
  const bool own = s.write && s.wroteObjects;
  std::multimap<u32, TableName>& rows = own ? s.ownTables : tables;
  bool& stale = own ? s.ownTablesStale : tablesStale;
  if (stale) {
    rows.clear();
    const Storage* objects = nullptr;
    EngError e = db.storage(txn, NC_STORAGE_OBJECTS, objects);
    ObjectRows into{*this, rows};
    EngError walked;
    if (!e) e = InRegion([&] { walked = db.entries(txn, *objects, 0, TakeObjectRow, &into); });
    if (!e) e = walked;
    if (e) {
      rows.clear();
      return e;
    }
    stale = false;
  }
  for (auto [at, end] = rows.equal_range(storage); at != end; ++at) out.push_back(&at->second);
  return {};
}

EngError Engine::Impl::openDatabase(const std::string& systemPath) {
  if (db.isOpen() && db.path() == systemPath) return {};
  if (db.isOpen() && writer) return EngFail(ENG_ERR_WRITER_BUSY);
  // Never made here: only an existing database file is opened, and a name
  // that cannot be opened leaves the open database as it was.
  // The reason goes with the refusal: the local open names it to the user.
  struct stat info {};
  if (::stat(systemPath.c_str(), &info) != 0)
    return EngFail(NC_ERR_CANNOT_OPEN,
                   errno == ENOENT
                       ? "the file does not exist"
                       : std::string("the file cannot be looked at: ") + std::strerror(errno));
  if (S_ISDIR(info.st_mode))
    return EngFail(NC_ERR_CANNOT_OPEN, "it is a folder, not a database file");
  if (!S_ISREG(info.st_mode)) return EngFail(NC_ERR_CANNOT_OPEN, "it is not a regular file");
  const std::string before = db.isOpen() ? db.path() : std::string();
  db.close();
  StoreOptions store;
  store.checkPages = options.checkPages;
  store.checkedFiles = options.checkedFiles;
  store.keepEnvironment = options.keepEnvironment;
  StoreStatus st = db.open(systemPath, false, store);
  if (st.ok()) return {};
  if (!before.empty()) db.open(before, false, store);
  return EngFail(NC_ERR_CANNOT_OPEN, st.text);
}

// ---- the packet loop ------------------------------------------------------------

void Engine::Impl::giveContext(u8* packet) {
  if (RT_LoadLE32(packet + NC_HDR_REQUEST_CTX) != 0) return;
  if (++lastContext == 0) ++lastContext;
  RT_StoreLE32(packet + NC_HDR_REQUEST_CTX, lastContext);
}

namespace {

// A packet's requests, each with the prefixes before it, parsed once before
// any of them runs: whether the packet needs the writer is decided on them,
// and the run takes them as they are. Parsing reads the packet's bytes only.
struct ParsedPacket {
  struct Step {
    Prefixes p;
    Request q;
  };
  std::vector<Step> steps;  // kept between packets; the first `count` are this one's
  std::size_t count = 0;
  EngError error;  // the parse's failure after the steps; a malformed packet still runs up to it

  void parse(std::span<const u8> body) {
    count = 0;
    error = {};
    WireReader r(body);
    Prefixes p;
    while (r.remaining()) {
      if (NC_IsPrefix(r.peek())) {
        Engine::Impl::ParsePrefix(r, p);
        if (r.failed()) {
          error = EngFail(ENG_ERR_BAD_REQUEST, r.why());
          return;
        }
        if (!r.remaining()) {
          error = EngFail(ENG_ERR_BAD_REQUEST, "a prefix without its request");
          return;
        }
        continue;
      }
      if (count == steps.size()) steps.emplace_back();
      Step& step = steps[count];
      step.q = Request{};
      Engine::Impl::Parse(r, step.q);
      if (r.failed()) {
        error = EngFail(ENG_ERR_BAD_REQUEST, r.why());
        return;
      }
      step.p = p;
      ++count;
      p = Prefixes{};
    }
  }

  // 1 when the packet holds a request for which `which` holds.
  bool any(bool (*which)(u8 op)) const {
    for (std::size_t i = 0; i < count; ++i)
      if (which(steps[i].q.op)) return true;
    return false;
  }
};

}  // namespace

struct PacketLoop {
  Engine::Impl& m;
  PacketRun& run;

  // Runs one request; the error stops the packet.
  EngError request(const Request& q, const Prefixes& p) {
    Session& s = *run.session;
    if (!s.lost.empty() && q.op != NC_OP_END_TRANSACTION) return EngFail(ENG_ERR_TXN_LOST, s.lost);

    const bool position = p.position && p.positionId == 0;
    const u32 used = static_cast<u32>(run.pairs.size() + run.data.size());
    const u32 reserved = (q.op == NC_OP_LOCK_TABLE ? 8 : 0) + (position ? 16 : 0) +
                         (p.timing ? NC_TIMING_BLOCK_SIZE : 0);
    if (used + reserved + Engine::Impl::FixedReply(q) > NC_BODY_SIZE)
      return EngFail(ENG_ERR_REPLY_TOO_LARGE, "request 0x" + Hex(q.op));
    ReplyWriter reply(NC_BODY_SIZE - used - reserved);

    EngError result;
    const bool inTxn = s.write != nullptr;
    EngError raised = InRegion([&] { result = m.run(run, q, p, reply); });
    if (raised) {
      // Whatever the request had begun may be half done: a write transaction
      // it ran in cannot be trusted any more.
      if (s.write && (Engine::Impl::WritesData(q.op) || !inTxn)) lose(s, raised);
      return raised;
    }
    if (s.write && !s.write->active()) lose(s, result ? result : EngFail(ENG_ERR_INTERNAL));
    if (result) return result;
    if (reply.overflowed()) return EngFail(ENG_ERR_REPLY_TOO_LARGE, "request 0x" + Hex(q.op));

    if (position) {
      u32 v = 0;
      EngError err;
      Txn& t = m.reads(run, err);
      if (!err) err = m.commitCounter(t, v);
      if (err) return err;
      const u32 block[4] = {1u << 8, v, 0, 0};  // n = 1: id, position word, one word
      for (u32 w : block) PutWord(run.data, w);
    }
    const std::span<const u8> bytes = reply.bytes();
    run.data.insert(run.data.end(), bytes.begin(), bytes.end());
    if (p.timing) run.data.insert(run.data.end(), NC_TIMING_BLOCK_SIZE, 0);
    return {};
  }

  void lose(Session& s, const EngError& why) {
    m.endWrite(s);
    s.lost = why.text.empty() ? "error 0x" + Hex(why.code) : why.text;
  }

  static std::string Hex(u32 v) {
    char b[12];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
  }
  static void PutWord(std::vector<u8>& out, u32 v) {
    u8 b[4];
    RT_StoreLE32(b, v);
    out.insert(out.end(), b, b + 4);
  }

  EngError packet(const ParsedPacket& parsed) {
    for (std::size_t i = 0; i < parsed.count; ++i)
      if (EngError e = request(parsed.steps[i].q, parsed.steps[i].p)) return e;
    return parsed.error;
  }
};

ExecResult Engine::Impl::execute(u32 handle, u8* packet, bool callerThread) {
  std::vector<u8> body;
  auto fail = [&](const EngError& e) {
    giveContext(packet);
    const u32 status = ErrorReply(e, body);
    WriteReply(packet, status, body, {});
    return ExecResult::Done;
  };
  const u32 bytes = RT_LoadLE16(packet + NC_HDR_LENGTH) + 2u;
  if (bytes < NC_HEADER_SIZE || bytes > NC_BUFFER_SIZE || bytes % 4)
    return fail(EngFail(ENG_ERR_BAD_REQUEST, "the packet length is not valid"));
  if (packet[NC_HDR_KIND] != NC_PKT_REQUEST)
    return fail(EngFail(ENG_ERR_BAD_REQUEST, "the packet is not a request"));
  auto found = sessions.find(handle);
  if (!started || found == sessions.end()) return fail(EngFail(ENG_ERR_NO_SESSION));
  Session& s = found->second;
  if (s.otherUser) return fail(EngFail(ENG_ERR_OTHER_USER));

  alignas(8) static thread_local std::array<u8, NC_BUFFER_SIZE> copy;
  std::memcpy(copy.data(), packet, bytes);
  const std::span<const u8> requests(copy.data() + NC_HEADER_SIZE, bytes - NC_HEADER_SIZE);
  // A parked or handed-on packet stays as it came, context word and all.
  if (callerThread && s.write) return ExecResult::Writes;
  static thread_local ParsedPacket parsed;
  parsed.parse(requests);
  // A write transaction begun and ended within the packet (the open's, a
  // property committed on its own) runs on any thread while no session holds
  // one; a session's own, which outlives the packet, never does.
  if (callerThread && parsed.any(UsesWriteTxn) && (writer || parsed.any(KeepsWriteTxn)))
    return ExecResult::Writes;
  if (!s.write && writer && writer != handle && parsed.any(BeginsWrite)) return ExecResult::Blocked;
  giveContext(packet);
  s.info.requests++;

  bool restarted = false;
  if (!EXC_RuntimeReady && !StartRuntime(restarted))
    return fail(EngFail(ENG_ERR_INTERNAL, "the engine's runtime could not be started"));
  ownRuntime = ownRuntime || restarted;
  if (restarted) objectTD = nullptr;  // went with the runtime that stopped

  // The data layer's storage cache is shared by all transactions: a reader
  // beside an open write transaction takes the committed definitions and
  // counts, and leaves none of them to the writer.
  const bool besideWriter = writer && writer != handle;
  if (besideWriter) db.aborted();
  PacketRun run;
  run.session = &s;
  PacketLoop loop{*this, run};
  EngError err;
  TryContext entry;
  if (EXC_Guarded(entry, [&] { err = loop.packet(parsed); }) && !err)
    err = EngFail(ENG_ERR_INTERNAL, "the engine's runtime stopped");
  if (run.read) {
    run.read->abort();
    spareRead = std::move(run.read);
  }
  if (besideWriter) db.aborted();
  if (err) return fail(err);
  WriteReply(packet, 0, run.pairs, run.data);
  return ExecResult::Done;
}

// ---- Engine ---------------------------------------------------------------------

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() { terminate(); }

ErrorCode Engine::init(const EngineOptions& options, std::string& message) {
  Impl& m = *impl_;
  if (m.started) return 0;
  m.options = options;
  bool started = false;
  if (!StartRuntime(started)) {
    message = "The runtime of the database engine could not be started.";
    return ENG_ERR_INTERNAL;
  }
  m.ownRuntime = started;
  if (!options.databasePath.empty()) {
    if (EngError e = m.openDatabase(options.databasePath)) {
      message = "The database " + options.databasePath + " cannot be opened.";
      if (!e.text.empty()) message += " " + e.text;
      if (m.ownRuntime) EXC_ShutdownRuntime();
      m.ownRuntime = false;
      return e.code;
    }
  }
  m.started = true;
  return 0;
}

void Engine::terminate() {
  Impl& m = *impl_;
  for (auto& [handle, s] : m.sessions) m.endWrite(s);
  m.sessions.clear();
  m.writer = 0;
  m.db.close();
  if (m.objectTD && EXC_RuntimeReady) MEM_Free(m.objectTD);
  m.objectTD = nullptr;
  if (m.ownRuntime && EXC_RuntimeReady) EXC_ShutdownRuntime();
  m.ownRuntime = false;
  m.started = false;
}

ErrorCode Engine::openSession(u32 clientKind, const std::string& peer, u32& handle) {
  Impl& m = *impl_;
  handle = 0;
  if (!m.started) return ENG_ERR_NO_SESSION;
  do {
    ++m.lastHandle;
  } while (m.lastHandle == 0 || m.sessions.count(m.lastHandle));
  Session& s = m.sessions[m.lastHandle];
  s.info.handle = m.lastHandle;
  s.info.clientKind = clientKind;
  s.info.peer = peer;
  OSL_Now(&s.info.loginDate, &s.info.loginTime);
  handle = m.lastHandle;
  return 0;
}

void Engine::setCheckedUser(u32 handle, const std::string& userId) {
  auto found = impl_->sessions.find(handle);
  if (found == impl_->sessions.end()) return;
  found->second.userChecked = true;
  found->second.checkedUser = userId;
}

void Engine::setRights(u32 handle, std::shared_ptr<const UserRights> rights) {
  auto found = impl_->sessions.find(handle);
  if (found == impl_->sessions.end()) return;
  found->second.rights = std::move(rights);
  impl_->enforceRights = true;
}

void Engine::setUserTableFields(const UserTableFields& fields) { impl_->userFields = fields; }

u64 Engine::securityChanges() const { return impl_->securityChanges; }

void Engine::setInternal(u32 handle) {
  auto found = impl_->sessions.find(handle);
  if (found != impl_->sessions.end()) found->second.info.internal = true;
}

void Engine::closeSession(u32 handle) {
  Impl& m = *impl_;
  auto it = m.sessions.find(handle);
  if (it == m.sessions.end()) return;
  m.endWrite(it->second);
  m.sessions.erase(it);
}

ExecResult Engine::execute(u32 handle, u8* packet, bool callerThread) {
  try {
    return impl_->execute(handle, packet, callerThread);
  } catch (...) {
    std::vector<u8> body;
    const u32 status = ErrorReply(EngFail(ENG_ERR_INTERNAL, "an unexpected failure"), body);
    WriteReply(packet, status, body, {});
    return ExecResult::Done;
  }
}

void Engine::refuse(u32 handle, u8* packet, ErrorCode code) {
  (void)handle;
  std::vector<u8> body;
  const u32 status = ErrorReply(EngFail(code), body);
  impl_->giveContext(packet);
  WriteReply(packet, status, body, {});
}

bool Engine::writerBusy() const { return impl_->writer != 0; }

bool Engine::sessionWrites(u32 handle) const {
  auto it = impl_->sessions.find(handle);
  return it != impl_->sessions.end() && it->second.write != nullptr;
}

std::vector<SessionInfo> Engine::sessions() const {
  std::vector<SessionInfo> out;
  for (const auto& [handle, s] : impl_->sessions) {
    out.push_back(s.info);
    out.back().writing = s.write != nullptr;
  }
  return out;
}

}  // namespace engine
