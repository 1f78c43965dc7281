// server.cpp: the poll loop of the database server. See server.h.
#include "engine/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <tuple>
#include <vector>

#include "engine/db.h"
#include "engine/exec.h"
#include "engine/server/server_pipe.h"
#include "engine/server/server_users.h"
#include "engine/tcp/inet_address.h"
#include "engine/tcp/spin_wait.h"
#include "nc/nc_auth.h"
#include "nc/nc_identity.h"
#include "nc/nc_login.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "rt/osl_raw.h"
#include "rt/paths.h"

namespace server {

using namespace rt;
using Clock = std::chrono::steady_clock;

namespace {

// The most packets taken from one connection before the others get a turn.
constexpr int kPacketsPerTurn = 16;
// The most connections accepted at one turn of the loop.
constexpr int kAcceptsPerTurn = 64;
// How long accepting pauses when the process has no file descriptor left.
constexpr int kAcceptPauseMs = 100;
// How often at most a lack of descriptors is written to the log.
constexpr int kAcceptComplaintMs = 10000;
// Descriptors kept free of connections: the database, the listener, the
// signal descriptor, the libraries and what the engine opens.
constexpr u32 kReservedFds = 64;
// The most connections past the limit that are kept at once, each only
// until its login is answered with SRV_ERR_FULL; more are closed unanswered.
constexpr size_t kRefusingMax = 32;

void Complain(const std::string& text) { std::fprintf(stderr, "veldr-server: %s\n", text.c_str()); }

std::string Hex(ErrorCode code) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", code);
  return text;
}

// ---- the transport library -----------------------------------------------------

struct Transport {
  OslModule module = nullptr;
  void* table[NC_TR_ORDINALS] = {};
  bool initialised = false;

  template <class Fn>
  Fn entry(u32 ordinal) const {
    return reinterpret_cast<Fn>(table[ordinal - 1]);
  }
  bool load(std::string& error) {
    char tried[OSL_NAME_MAX] = "";
    if (ErrorCode rc =
            OSL_RawLoadDll("nc_tcp", OSL_PATH_PROGRAM, 1, &module, tried, NC_TR_ORDINALS, table)) {
      error = std::string("cannot load the transport library ") + tried + " (" + Hex(rc) + ") " +
              OSL_RawLoaderMessage();
      return false;
    }
    u32 moduleWord = 0;
    if (entry<NcTrInitFn>(NC_TR_INIT)(&moduleWord, "nc_tcp.so", 1, 1) < 0) {
      error = "the transport library does not start";
      return false;
    }
    initialised = true;
    return true;
  }
  ~Transport() {
    if (initialised) entry<NcTrTerminateFn>(NC_TR_TERMINATE)();
    OSL_RawFreeLibrary(&module);
  }
  i16 listen(NcTransportBlock* ep, const char* name, u16 port) {
    return entry<NcTrListenFn>(NC_TR_LISTEN)(ep, name, port);
  }
  i16 accept(NcTransportBlock* ep, NcTransportBlock* conn) {
    return entry<NcTrAcceptFn>(NC_TR_ACCEPT)(ep, conn);
  }
  void disconnect(NcTransportBlock* conn) { entry<NcTrDisconnectFn>(NC_TR_DISCONNECT)(conn); }
  // The listener's certificate and key; 0, or the result with the reason.
  i16 secure(NcTransportBlock* ep, const std::string& options, std::string& reason) {
    char text[NC_TLS_ERROR_MAX] = "";
    NcTlsRequest request{options.c_str(), text, sizeof text};
    const i16 r = entry<NcTrUnused16Fn>(NC_TR_SECURE)(ep, reinterpret_cast<uptr>(&request));
    text[sizeof text - 1] = 0;
    reason = text;
    return r;
  }
  i16 readSome(NcTransportBlock* conn, u8* p, size_t n, u16& got) {
    return entry<NcTrUnused8Fn>(NC_TR_READ_SOME)(conn, reinterpret_cast<uptr>(p), n, &got);
  }
  i16 writeSome(NcTransportBlock* conn, const u8* p, size_t n) {
    return entry<NcTrUnused6Fn>(NC_TR_WRITE_SOME)(conn, reinterpret_cast<uptr>(p), n);
  }
  void close(NcTransportBlock* ep) { entry<NcTrCloseFn>(NC_TR_CLOSE)(ep); }
};

// The errno of a transport result.
int ErrnoOf(i16 r) { return -r - static_cast<int>(NC_TCP_ERRNO_BASE); }

// The first byte of a TLS connection: a handshake record.
constexpr u8 kTlsHandshakeRecord = 0x16;
// What a connection's input buffer holds at most: whole packets are taken
// from it, so that a packet comes in with as few reads as it takes.
constexpr size_t kInputBuffer = 4 * NC_BUFFER_SIZE;

std::string AddressText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN];
  const u16 port = inetaddress::HostAndPort(a, host);
  const std::string portText = ":" + std::to_string(port);
  return a.ss_family == AF_INET6 ? std::string("[") + host + "]" + portText : host + portText;
}

// ---- connections ----------------------------------------------------------------

struct Conn {
  NcTransportBlock block{};
  int fd = -1;
  std::string peer;
  // Came through the local socket: never TLS, and the kernel names the
  // peer's process and user. `osUser`: it proved its operating-system user.
  bool local = false;
  PeerCred cred;
  bool osUser = false;
  // The user's proof came and was accepted (nc/nc_auth.h); `user` is the
  // user ID the session's runtime login must name (empty: a database
  // without users, anyone).
  bool proved = false;
  std::string user;
  // The answer to a failed proof, held back until `answerAt` (the delay of
  // failed logins); nothing else is read from the connection meanwhile.
  bool held = false;
  Clock::time_point answerAt;
  bool loggedIn = false;
  u32 session = 0;
  u16 nextSequence = 0;  // what the next request must carry
  // The client numbers its requests in its request buffer, apart from the
  // login packet: the first request after the login sets the numbering.
  bool numbered = false;
  // The packet being executed in place, and the bytes read ahead of it.
  std::vector<u8> packet = std::vector<u8>(NC_BUFFER_SIZE);
  std::vector<u8> in = std::vector<u8>(kInputBuffer);
  size_t inStart = 0, inEnd = 0;
  // A TLS server's connection whose first byte was looked at: a plain
  // client is answered in plain that the server takes only TLS.
  bool sniffed = false;
  bool plainAtTls = false;
  // A TLS write waits for the socket to have bytes to read first.
  bool writeWantsRead = false;
  // Reply bytes not yet written.
  std::vector<u8> out;
  size_t outDone = 0;
  // A packet the engine could not run yet (another session writes).
  bool parked = false;
  Clock::time_point parkedAt;
  std::vector<u8> parkedCopy;
  u16 parkedSequence = 0;
  bool closeWhenWritten = false;
  bool dead = false;
  // Accepted past the connection limit: the login is answered with
  // SRV_ERR_FULL and the connection closed.
  bool refused = false;
  Clock::time_point lastHeard = Clock::now();  // the last bytes read or written

  bool replying() const { return out.size() > outDone; }
  bool wantsWrite() const { return block.word[1] & NC_TR_STATE_WANT_WRITE; }
  // Whether its next packet can be taken without waiting for the socket.
  bool ready() const {
    if (dead || parked || held || closeWhenWritten || replying()) return false;
    if (block.word[1] & NC_TR_STATE_PENDING) return true;
    const size_t have = inEnd - inStart;
    return have >= 2 && have >= static_cast<size_t>(RT_LoadLE16(in.data() + inStart)) + 2;
  }
};

class Server {
 public:
  Server(engine::Engine& engine, Transport& transport, const ServerOptions& o)
      : engine_(engine),
        users_(engine),
        tr_(transport),
        parkTimeout_(std::chrono::milliseconds(o.parkTimeoutMs)),
        idleTimeout_(std::chrono::seconds(o.idleTimeoutS)),
        maxConnections_(o.maxConnections),
        tls_(!o.plain) {}

  bool start(const ServerOptions& o, int signalFd, std::string& error);
  void run();
  void stop();

 private:
  void acceptAll(NcTransportBlock& listener, bool local);
  bool startLocal(const ServerOptions& o, std::string& error);
  bool hasOsSession(const PeerCred& peer) const;
  void readFrom(Conn& c);
  bool sniff(Conn& c);
  bool readMore(Conn& c, bool& drained);
  void handle(Conn& c);
  void prove(Conn& c);
  void proveOsUser(Conn& c);
  void answerProof(Conn& c, ErrorCode status);
  void releaseHeld();
  void login(Conn& c);
  void request(Conn& c);
  void execute(Conn& c, u16 sequence);
  void refuse(Conn& c, u16 sequence, ErrorCode code);
  void reply(Conn& c, u16 sequence);
  void flush(Conn& c);
  void drop(Conn& c);
  void offerParked();
  void expireParked();
  void expireIdle();
  Clock::time_point idleDeadline(const Conn& c) const;
  int pollTimeout() const;
  int waitForEvents(std::vector<pollfd>& fds, bool anyReady);

  engine::Engine& engine_;
  UserCheck users_;
  LoginThrottle throttle_;
  Transport& tr_;
  Clock::duration parkTimeout_;
  Clock::duration idleTimeout_;  // zero: logged-in connections never time out
  u32 maxConnections_;
  bool tls_;
  Clock::time_point complainedAt_{};  // the last complaint about descriptors
  NcTransportBlock listener_{};
  bool listening_ = false;
  // The local socket and the logon pipe (--socket).
  NcTransportBlock local_{}, pipeListener_{};
  bool localListening_ = false, pipeListening_ = false;
  SocketFile localFile_, pipeFile_;
  LogonPipe pipe_;
  int signalFd_ = -1;
  std::list<std::unique_ptr<Conn>> conns_;
  std::deque<Conn*> parked_;  // in the order they were parked
  Clock::time_point acceptPausedUntil_{};
  bool offerPending_ = false;  // the parked packets may be able to run now
  // A reply was sent in this turn of the loop: the next wait may spin, and
  // whether the next packet comes within the spin's window teaches the gate.
  bool answered_ = false;
  spinwait::SpinGate gate_;
};

bool Server::start(const ServerOptions& o, int signalFd, std::string& error) {
  signalFd_ = signalFd;
  if (i16 r = tr_.listen(&listener_, o.listen.c_str(), o.port); r < 0) {
    error = "cannot listen on " + o.listen + ":" + std::to_string(o.port) + ": " +
            std::strerror(ErrnoOf(r));
    return false;
  }
  listening_ = true;
  if (!users_.open(error)) return false;
  bool none = false;
  if (!users_.noUsers(none, error)) return false;
  if (none)
    Complain(
        "warning: the database has no users: every client logs in, with every right, "
        "until a user is added");
  if (tls_) {
    std::string reason;
    if (tr_.secure(&listener_, "cert=" + o.certFile + "\nkey=" + o.keyFile + "\n", reason) < 0) {
      error = "cannot serve TLS: " + reason;
      return false;
    }
  } else {
    Complain("warning: serving without TLS on " + o.listen +
             ": clients are not sure of the server, and what they send can be read on the way");
  }
  const int fd = static_cast<int>(listener_.word[0]);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (!o.socketPath.empty() && !startLocal(o, error)) return false;
  std::printf("listening on %s\n", AddressText(a).c_str());
  if (!o.socketPath.empty()) std::printf("listening on %s\n", o.socketPath.c_str());
  std::fflush(stdout);
  return true;
}

// The local socket and its logon pipe beside it, each with the rights the
// options give (made for the owner only, then widened).
bool Server::startLocal(const ServerOptions& o, std::string& error) {
  const std::string pipe = PipePathOf(o.socketPath);
  for (auto [path, block, flag, file] :
       {std::tuple{&o.socketPath, &local_, &localListening_, &localFile_},
        std::tuple{&pipe, &pipeListener_, &pipeListening_, &pipeFile_}}) {
    if (i16 r = tr_.listen(block, path->c_str(), 0); r < 0) {
      const int err = ErrnoOf(r);
      error = "cannot listen on " + *path + ": " +
              (err == EADDRINUSE ? std::string("another server serves it")
               : err == EEXIST   ? std::string("a file that is no socket is there")
                                 : std::string(std::strerror(err)));
      return false;
    }
    *flag = true;
    if (!file->adopt(*path, static_cast<mode_t>(o.socketMode), error)) return false;
  }
  const int fd = static_cast<int>(local_.word[0]);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  pipe_.attach(static_cast<int>(pipeListener_.word[0]));
  // Clients trust the socket only in a folder nobody else may write to.
  const std::string folder = o.socketPath.substr(0, std::max<size_t>(o.socketPath.rfind('/'), 1));
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)))
    Complain("warning: others than its owner may write to " + folder +
             ", so clients do not use the socket " + o.socketPath + " in it");
  return true;
}

// Whether the process of `peer` holds a session that logged in as its
// operating-system user on the local socket: only it is told who it is.
bool Server::hasOsSession(const PeerCred& peer) const {
  for (const auto& c : conns_)
    if (!c->dead && c->osUser && c->loggedIn && c->cred == peer) return true;
  return false;
}

void Server::run() {
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  for (;;) {
    fds.clear();
    polled.clear();
    fds.push_back({signalFd_, POLLIN, 0});
    const bool accepting = Clock::now() >= acceptPausedUntil_;
    fds.push_back(
        {static_cast<int>(listener_.word[0]), static_cast<short>(accepting ? POLLIN : 0), 0});
    bool anyReady = false;
    for (auto& c : conns_) {
      short events = 0;
      if (c->replying())
        events = static_cast<short>(c->writeWantsRead ? POLLIN : POLLOUT);
      else if (!c->parked && !c->held && !c->closeWhenWritten)
        events = static_cast<short>(POLLIN | (c->wantsWrite() ? POLLOUT : 0));
      anyReady = anyReady || c->ready();
      fds.push_back({c->fd, events, 0});
      polled.push_back(c.get());
    }
    // The local socket and the logon pipe (when served) after the
    // connections, so that the connections keep their places.
    const size_t localAt = fds.size();
    if (localListening_)
      fds.push_back(
          {static_cast<int>(local_.word[0]), static_cast<short>(accepting ? POLLIN : 0), 0});
    const size_t pipeAt = fds.size();
    pipe_.addFds(fds);
    const int n = waitForEvents(fds, anyReady);
    if (n < 0 && errno != EINTR) {
      Complain(std::string("poll: ") + std::strerror(errno));
      return;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) return;  // SIGTERM or SIGINT
    if (n > 0 && (fds[1].revents & POLLIN)) acceptAll(listener_, false);
    if (n > 0 && localListening_ && (fds[localAt].revents & POLLIN)) acceptAll(local_, true);
    pipe_.serve(fds.data() + pipeAt, fds.size() - pipeAt,
                [this](const PeerCred& peer) { return hasOsSession(peer); });
    for (size_t i = 0; n > 0 && i < polled.size(); i++) {
      Conn& c = *polled[i];
      const short rev = fds[i + 2].revents;
      if (c.dead) continue;
      if (rev == 0) {
        if (c.ready()) readFrom(c);  // bytes taken from the socket already
        continue;
      }
      if (c.replying()) {
        if (rev & (POLLOUT | POLLIN)) flush(c);
        if (!c.dead && (rev & (POLLHUP | POLLERR)) && !(rev & (POLLOUT | POLLIN))) drop(c);
        continue;
      }
      if (rev & (POLLIN | POLLOUT))
        readFrom(c);
      else if (rev & (POLLHUP | POLLERR))
        drop(c);
    }
    for (size_t i = 0; i < polled.size(); i++) {
      // A packet that a flush or a parked packet's end let through.
      if (polled[i]->ready()) readFrom(*polled[i]);
    }
    offerParked();
    releaseHeld();
    expireParked();
    expireIdle();
    offerParked();
    conns_.remove_if([](const std::unique_ptr<Conn>& c) { return c->dead; });
  }
}

void Server::stop() {
  for (auto& c : conns_) {
    if (!c->dead) drop(*c);
  }
  conns_.clear();
  if (listening_) tr_.close(&listener_);
  listening_ = false;
  pipe_.close();
  if (localListening_) tr_.close(&local_);
  if (pipeListening_) tr_.close(&pipeListener_);
  localListening_ = pipeListening_ = false;
  localFile_.remove();
  pipeFile_.remove();
}

int Server::pollTimeout() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Conn* c : parked_) next = std::min(next, c->parkedAt + parkTimeout_);
  for (const auto& c : conns_)
    if (c->held) next = std::min(next, c->answerAt);
  for (const auto& c : conns_) next = std::min(next, idleDeadline(*c));
  if (Clock::now() < acceptPausedUntil_) next = std::min(next, acceptPausedUntil_);
  next = std::min(next, pipe_.deadline());
  if (next == Clock::time_point::max()) return -1;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(ms, 0, 60 * 1000));
}

// The loop's wait on every descriptor: none when a connection has a packet
// ready already (bytes in its input buffer or inside the TLS layer); after a
// turn that answered a packet, a spin first while the gate is open (poll
// without sleeping, every descriptor each time, so that no connection waits
// for another's spin), then poll until something comes or the next deadline.
int Server::waitForEvents(std::vector<pollfd>& fds, bool anyReady) {
  const bool answered = answered_;
  answered_ = false;
  if (anyReady) return poll(fds.data(), fds.size(), 0);
  const int timeout = pollTimeout();
  if (!answered || timeout == 0) return poll(fds.data(), fds.size(), timeout);
  return spinwait::Wait(gate_, fds.data(), fds.size(),
                        [&] { return poll(fds.data(), fds.size(), pollTimeout()); });
}

void Server::acceptAll(NcTransportBlock& listener, bool local) {
  size_t served = 0, refusing = 0;
  for (const auto& c : conns_) {
    if (c->dead) continue;
    (c->refused ? refusing : served)++;
  }
  for (int i = 0; i < kAcceptsPerTurn; i++) {
    // The connection's buffers (about 40 KB) only once one was accepted: the
    // last accept of a turn finds nobody.
    NcTransportBlock accepted{};
    const i16 r = tr_.accept(&listener, &accepted);
    if (r < 0) {
      const int err = ErrnoOf(r);
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        const Clock::time_point now = Clock::now();
        if (now >= complainedAt_ + std::chrono::milliseconds(kAcceptComplaintMs)) {
          Complain(std::string("accept: ") + std::strerror(err) +
                   " (accepting pauses; --max-connections keeps descriptors free)");
          complainedAt_ = now;
        }
        acceptPausedUntil_ = now + std::chrono::milliseconds(kAcceptPauseMs);
      }
      if (err == ECONNABORTED || err == EPROTO) continue;
      return;  // EAGAIN: nobody else is waiting
    }
    auto c = std::make_unique<Conn>();
    c->block = accepted;
    if (served >= maxConnections_) {
      // Past the limit: told so at its login, unless too many wait for that.
      if (refusing >= kRefusingMax) {
        tr_.disconnect(&c->block);
        continue;
      }
      c->refused = true;
      refusing++;
    } else {
      served++;
    }
    c->fd = static_cast<int>(c->block.word[0]);
    fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
    if (local) {
      c->local = PeerOf(c->fd, c->cred);
      if (!c->local) {
        tr_.disconnect(&c->block);
        continue;
      }
      c->peer = "the local socket (uid " + std::to_string(c->cred.uid) + ", pid " +
                std::to_string(c->cred.pid) + ")";
    } else {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      if (getpeername(c->fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) c->peer = AddressText(a);
    }
    conns_.push_back(std::move(c));
  }
}

// Takes the connection's packets, whole ones from its input buffer first;
// when that holds none, as many bytes as the socket has (one read of the
// transport, which under TLS reads ahead too). A length word that no packet
// has drops the connection: the stream cannot be followed any further.
void Server::readFrom(Conn& c) {
  if (tls_ && !c.local && !c.sniffed && !sniff(c)) return;
  // Once a read has taken all the socket had, the next bytes are the poll's
  // to report: reading again before it would cost a call that finds nothing.
  bool drained = false;
  for (int packets = 0; packets < kPacketsPerTurn;) {
    const size_t have = c.inEnd - c.inStart;
    if (have >= 2) {
      const u32 total = static_cast<u32>(RT_LoadLE16(c.in.data() + c.inStart)) + 2;
      const u32 least = c.loggedIn ? NC_HEADER_SIZE : NC_LOGIN_PACKET_SIZE;
      const u32 most = c.loggedIn ? NC_BUFFER_SIZE
                       : c.proved ? NC_LOGIN_PACKET_SIZE
                                  : std::max(NC_LOGIN_PACKET_SIZE, NC_AUTH_PACKET_MAX);
      if (total < least || total > most || total % 4 != 0) return drop(c);
      if (have >= total) {
        std::copy_n(c.in.begin() + static_cast<std::ptrdiff_t>(c.inStart), total, c.packet.begin());
        c.inStart += total;
        if (c.inStart == c.inEnd) c.inStart = c.inEnd = 0;
        packets++;
        handle(c);
        if (c.dead || c.parked || c.held || c.closeWhenWritten || c.replying()) return;
        continue;
      }
    }
    if (drained || !readMore(c, drained)) return;
  }
}

// One read into the input buffer; false when nothing came (or the
// connection ended). `drained`: the read took less than the room it had,
// and the transport holds no bytes of its own (the socket is empty now).
bool Server::readMore(Conn& c, bool& drained) {
  if (c.inStart > 0) {
    std::copy(c.in.begin() + static_cast<std::ptrdiff_t>(c.inStart),
              c.in.begin() + static_cast<std::ptrdiff_t>(c.inEnd), c.in.begin());
    c.inEnd -= c.inStart;
    c.inStart = 0;
  }
  const size_t room = c.in.size() - c.inEnd;
  size_t got = 0;
  if (c.plainAtTls) {
    // Only the login, to be refused; nothing through TLS.
    const ssize_t r = recv(c.fd, c.in.data() + c.inEnd, std::min<size_t>(room, 64), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return drop(c), false;
    if (r < 0) return false;
    got = static_cast<size_t>(r);
  } else {
    u16 n = 0;
    if (const i16 r = tr_.readSome(&c.block, c.in.data() + c.inEnd, room, n); r < 0) {
      const int err = ErrnoOf(r);
      if (err == EAGAIN) return false;
      if (tls_ && !c.local && !c.loggedIn && err == EPROTO)
        Complain("the TLS handshake with " + c.peer + " failed; the connection is closed");
      return drop(c), false;
    }
    got = n;
  }
  c.lastHeard = Clock::now();
  c.inEnd += got;
  drained = got < room && !(c.block.word[1] & NC_TR_STATE_PENDING);
  return got > 0;
}

// The first byte of a connection to a TLS server: a client that starts with
// anything but a TLS handshake speaks plain, and its login is answered in
// plain with SRV_ERR_TLS_ONLY. False while the byte has not come.
bool Server::sniff(Conn& c) {
  u8 first = 0;
  const ssize_t r = recv(c.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r == 0) return drop(c), false;
  if (r < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop(c);
    return false;
  }
  c.sniffed = true;
  if (first != kTlsHandshakeRecord) {
    c.plainAtTls = true;
    Complain("a client at " + c.peer + " spoke without TLS; it is refused");
  }
  return true;
}

void Server::handle(Conn& c) {
  if (!c.proved) return prove(c);
  if (!c.loggedIn) return login(c);
  request(c);
}

// A user ID from a client as the log shows it: quoted, control characters
// as '?', so that no client writes lines of its own into the log.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) out += static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F ? '?' : ch;
  return out + "\"";
}

// The address part of a peer's "HOST:PORT" or "[V6]:PORT".
std::string HostOf(const std::string& peer) {
  const size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// The first packet: the user's proof. A login packet without one (an old
// client, or a recorded session played back) is answered with
// SRV_ERR_NO_PROOF; the refusals of a full server and of a plain client at
// a TLS server come first, as the login answers them.
void Server::prove(Conn& c) {
  u8* p = c.packet.data();
  const u32 size = static_cast<u32>(RT_LoadLE16(p + NC_HDR_LENGTH)) + 2;
  if ((c.plainAtTls || c.refused) && p[NC_HDR_KIND] == NC_PKT_AUTH)
    return answerProof(c, c.plainAtTls ? SRV_ERR_TLS_ONLY : SRV_ERR_FULL);
  if (c.plainAtTls || c.refused || p[NC_HDR_KIND] == NC_PKT_LOGIN) {
    if (size != NC_LOGIN_PACKET_SIZE) return drop(c);
    if (c.plainAtTls || c.refused) return login(c);
    if (RT_LoadLE16(p + NC_HDR_CHECKSUM) != NC_PacketChecksum(p)) return drop(c);
    Complain("a client at " + c.peer + " logged in without a user's proof; it is refused");
    const u16 sequence = RT_LoadLE16(p + NC_HDR_SEQUENCE);
    RT_StoreLE32(p + NC_HDR_STATUS, SRV_ERR_NO_PROOF);
    RT_StoreLE32(p + NC_HDR_SESSION, 0);
    c.closeWhenWritten = true;
    return reply(c, sequence);
  }
  NcAuthProof proof;
  const bool parsed = NC_ParseAuthProof(p, size, proof);
  OPENSSL_cleanse(p, size);
  if (!parsed) return drop(c);
  struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe{proof.password};
  if (proof.method == NC_AUTH_OS_USER) return proveOsUser(c);

  // Failures on the local socket count per user of the machine.
  const std::string address = c.local ? "uid " + std::to_string(c.cred.uid) : HostOf(c.peer);
  const Clock::time_point now = Clock::now();
  if (throttle_.limited(address, proof.user, now)) {
    Complain("login of " + Quoted(proof.user) + " from " + c.peer +
             " refused unchecked: too many failed logins");
    throttle_.failed(address, proof.user, now);
    return answerProof(c, SRV_ERR_LOGIN_LIMIT);
  }
  bool none = false;
  std::string error;
  if (!users_.noUsers(none, error)) {
    Complain("login of " + c.peer + " refused: " + error);
    return answerProof(c, DB_ERR_LOGIN);
  }
  ErrorCode status = 0;
  std::string id;
  if (!none) status = users_.check(proof.user, proof.password, id);
  if (status) {
    const Clock::duration delay = throttle_.failed(address, proof.user, now);
    Complain("failed login of " + Quoted(proof.user) + " from " + c.peer + " (" +
             std::to_string(throttle_.failures(address, proof.user, now)) +
             " in a row); answered after " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
             " ms");
    if (status != DB_ERR_LOGIN_EXPIRED) status = DB_ERR_LOGIN;
    c.held = true;
    c.answerAt = now + delay;
    RT_StoreLE32(p + NC_HDR_STATUS, status);
    return;
  }
  throttle_.succeeded(address, proof.user);
  c.proved = true;
  c.user = none ? std::string() : id;
  answerProof(c, 0);
}

// An operating-system login: only on the local socket, whose peer the
// kernel names. The session's runtime login must then name that account,
// as the runtime forms it ("domain\\user" as a Code value).
void Server::proveOsUser(Conn& c) {
  if (!c.local) {
    Complain("an operating-system login from " + c.peer +
             " is refused: only the local socket knows who its peer is");
    return answerProof(c, SRV_ERR_OS_LOGIN);
  }
  const std::string account = OsAccountName(c.cred);
  std::string id;
  if (ErrorCode rc = users_.accountId(account, id); rc || id.empty()) {
    Complain("an operating-system login from " + c.peer + " is refused: the account " +
             Quoted(account) + " cannot be a user ID");
    return answerProof(c, SRV_ERR_OS_LOGIN);
  }
  c.proved = true;
  c.osUser = true;
  c.user = id;
  answerProof(c, 0);
}

// The answer to a proof: the header alone, kind NC_PKT_AUTH, the status; a
// refusal closes the connection once written.
void Server::answerProof(Conn& c, ErrorCode status) {
  u8* p = c.packet.data();
  std::fill_n(p, NC_HEADER_SIZE, 0);
  RT_StoreLE16(p + NC_HDR_LENGTH, NC_HEADER_SIZE - 2);
  p[NC_HDR_KIND] = NC_PKT_AUTH;
  RT_StoreLE32(p + NC_HDR_STATUS, status);
  if (status) c.closeWhenWritten = true;
  reply(c, 0);
}

// Failed proofs whose delay is over get their answer.
void Server::releaseHeld() {
  const Clock::time_point now = Clock::now();
  for (auto& c : conns_) {
    if (c->dead || !c->held || now < c->answerAt) continue;
    c->held = false;
    answerProof(*c, RT_LoadLE32(c->packet.data() + NC_HDR_STATUS));
  }
}

// The login packet: 32 bytes, kind 1, protocol version 17. The reply is the
// same 32 bytes with the status and the session handle.
void Server::login(Conn& c) {
  u8* p = c.packet.data();
  if (p[NC_HDR_KIND] != NC_PKT_LOGIN || RT_LoadLE16(p + NC_HDR_CHECKSUM) != NC_PacketChecksum(p))
    return drop(c);
  const u16 sequence = RT_LoadLE16(p + NC_HDR_SEQUENCE);
  ErrorCode status = 0;
  u32 handle = 0;
  if (c.plainAtTls)
    status = SRV_ERR_TLS_ONLY;
  else if (RT_LoadLE32(p + NC_LOGIN_VERSION) != NC_PROTOCOL_VERSION)
    status = SRV_ERR_VERSION;
  else if (c.refused)
    status = SRV_ERR_FULL;
  else
    status = engine_.openSession(RT_LoadLE32(p + NC_LOGIN_CLIENT), c.peer, handle);
  if (status == 0) {
    c.loggedIn = true;
    c.session = handle;
    if (!c.user.empty()) {
      engine_.setCheckedUser(handle, c.user);
      // An operating-system login's roles come from the Windows-logon
      // tables by the SIDs of the peer's account (those the pipe answers).
      if (c.osUser)
        users_.grantAccount(handle, c.user, OsAccountSids(c.cred));
      else
        users_.grant(handle, c.user);
    }
  } else {
    handle = 0;
    c.closeWhenWritten = true;
  }
  RT_StoreLE32(p + NC_HDR_STATUS, status);
  RT_StoreLE32(p + NC_HDR_SESSION, handle);
  reply(c, sequence);
}

void Server::request(Conn& c) {
  u8* p = c.packet.data();
  const u16 sequence = RT_LoadLE16(p + NC_HDR_SEQUENCE);
  if (RT_LoadLE16(p + NC_HDR_CHECKSUM) != NC_PacketChecksum(p))
    return refuse(c, sequence, SRV_ERR_CHECKSUM);
  if (p[NC_HDR_KIND] != NC_PKT_REQUEST) return refuse(c, sequence, SRV_ERR_KIND);
  if (c.numbered && sequence != c.nextSequence) return refuse(c, sequence, SRV_ERR_SEQUENCE);
  c.numbered = true;
  if (RT_LoadLE32(p + NC_HDR_SESSION) != c.session) return refuse(c, sequence, SRV_ERR_SESSION);
  execute(c, sequence);
}

void Server::execute(Conn& c, u16 sequence) {
  const bool wasParked = c.parked;
  if (wasParked) std::copy(c.parkedCopy.begin(), c.parkedCopy.end(), c.packet.begin());
  const engine::ExecResult result = engine_.execute(c.session, c.packet.data());
  users_.refresh();  // a commit may have changed someone's rights
  if (result == engine::ExecResult::Blocked) {
    if (!wasParked) {
      // Kept as it came: the packet is offered again when the writer ends.
      c.parked = true;
      c.parkedAt = Clock::now();
      c.parkedSequence = sequence;
      c.parkedCopy = c.packet;
      parked_.push_back(&c);
    }
    return;
  }
  if (wasParked) {
    c.parked = false;
    c.parkedCopy.clear();
    parked_.erase(std::find(parked_.begin(), parked_.end(), &c));
  }
  reply(c, sequence);
  offerPending_ = true;
}

// An error reply of the server's own: the header alone with the status.
void Server::refuse(Conn& c, u16 sequence, ErrorCode code) {
  u8* p = c.packet.data();
  RT_StoreLE16(p + NC_HDR_LENGTH, NC_HEADER_SIZE - 2);
  p[NC_HDR_KIND] = NC_PKT_REQUEST;
  p[NC_HDR_RESERVED] = 0;
  RT_StoreLE32(p + NC_HDR_STATUS, code);
  RT_StoreLE32(p + NC_HDR_SESSION, c.session);
  reply(c, sequence);
}

// Numbers, checksums and sends the reply now in the packet buffer: its
// sequence is the request's + 1, and the client's next request the reply's + 1.
void Server::reply(Conn& c, u16 sequence) {
  u8* p = c.packet.data();
  const u32 total = static_cast<u32>(RT_LoadLE16(p + NC_HDR_LENGTH)) + 2;
  if (total < NC_HEADER_SIZE || total > NC_BUFFER_SIZE || total % 4 != 0) {
    Complain("a reply of " + std::to_string(total) + " bytes for " + c.peer + " is not sent");
    return drop(c);
  }
  RT_StoreLE16(p + NC_HDR_SEQUENCE, static_cast<u16>(sequence + 1));
  RT_StoreLE16(p + NC_HDR_CHECKSUM, NC_PacketChecksum(p));
  c.nextSequence = static_cast<u16>(sequence + 2);
  c.out.insert(c.out.end(), p, p + total);
  answered_ = true;
  flush(c);
}

void Server::flush(Conn& c) {
  c.writeWantsRead = false;
  while (c.outDone < c.out.size()) {
    const u8* from = c.out.data() + c.outDone;
    const size_t left = c.out.size() - c.outDone;
    ssize_t w;
    if (c.plainAtTls) {
      w = send(c.fd, from, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (w < 0) return drop(c);
    } else {
      const i16 r = tr_.writeSome(&c.block, from, left);
      if (r < 0 && ErrnoOf(r) == EAGAIN) {
        c.writeWantsRead = !c.wantsWrite();
        return;  // the rest when the socket has room
      }
      if (r < 0) return drop(c);
      w = r;
    }
    c.outDone += static_cast<size_t>(w);
    c.lastHeard = Clock::now();
  }
  c.out.clear();
  c.outDone = 0;
  if (c.closeWhenWritten) drop(c);
}

// Ends a connection: its session ends (an open write transaction is rolled
// back), a parked packet of it is forgotten, and whoever waited for its
// write transaction gets a turn.
void Server::drop(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  if (c.parked) {
    c.parked = false;
    parked_.erase(std::find(parked_.begin(), parked_.end(), &c));
  }
  if (c.loggedIn) {
    engine_.closeSession(c.session);
    users_.forget(c.session);
  }
  c.loggedIn = false;
  tr_.disconnect(&c.block);
  c.fd = -1;
  offerPending_ = true;
}

// Offers the parked packets again, oldest first, while the last packets
// executed or connections ended may have ended the write transaction; those
// that are still blocked stay parked in their order.
void Server::offerParked() {
  while (offerPending_) {
    offerPending_ = false;
    if (engine_.writerBusy()) continue;
    std::vector<Conn*> waiting(parked_.begin(), parked_.end());
    for (Conn* c : waiting) {
      if (!c->dead && c->parked) execute(*c, c->parkedSequence);
    }
  }
}

void Server::expireParked() {
  const Clock::time_point now = Clock::now();
  std::vector<Conn*> waiting(parked_.begin(), parked_.end());
  for (Conn* c : waiting) {
    if (c->dead || !c->parked || now < c->parkedAt + parkTimeout_) continue;
    c->parked = false;
    parked_.erase(std::find(parked_.begin(), parked_.end(), c));
    std::copy(c->parkedCopy.begin(), c->parkedCopy.end(), c->packet.begin());
    c->parkedCopy.clear();
    engine_.refuse(c->session, c->packet.data(), engine::ENG_ERR_WRITER_BUSY);
    reply(*c, c->parkedSequence);
  }
}

// When the connection has been silent too long: a parked one waits for the
// server, not the other way round; one that has not logged in gets the login
// time-out; a logged-in one the idle time-out, when there is one.
Clock::time_point Server::idleDeadline(const Conn& c) const {
  if (c.dead || c.parked || c.held) return Clock::time_point::max();
  if (!c.loggedIn) {
    Clock::duration login = std::chrono::milliseconds(SRV_LOGIN_TIMEOUT_MS);
    if (idleTimeout_ != Clock::duration::zero()) login = std::min(login, idleTimeout_);
    return c.lastHeard + login;
  }
  if (idleTimeout_ == Clock::duration::zero()) return Clock::time_point::max();
  return c.lastHeard + idleTimeout_;
}

// Closes the connections silent past their deadline; their sessions end as
// at any close (an open write transaction is rolled back).
void Server::expireIdle() {
  const Clock::time_point now = Clock::now();
  for (auto& c : conns_) {
    if (now < idleDeadline(*c)) continue;
    if (c->loggedIn)
      Complain(
          "closing the connection of " + c->peer + ": nothing heard for " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idleTimeout_).count()) +
          " s");
    drop(*c);
  }
}

bool ParseNumber(const char* text, u32 most, u32& out) {
  if (!text || !*text) return false;
  u64 v = 0;
  for (const char* s = text; *s; s++) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + static_cast<u64>(*s - '0');
    if (v > most) return false;
  }
  out = static_cast<u32>(v);
  return true;
}

// The connection limit and the process's descriptor limit agree: the soft
// limit is raised as far as the hard one allows, and a connection limit that
// still does not fit is lowered (with a note), so that idle connections can
// never use up the descriptors the server needs itself.
void FitDescriptors(ServerOptions& o) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(o.maxConnections) + kReservedFds;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= wanted) return;
  const u32 fits = lim.rlim_cur > 2 * kReservedFds ? static_cast<u32>(lim.rlim_cur - kReservedFds)
                                                   : static_cast<u32>(lim.rlim_cur / 2);
  Complain("--max-connections " + std::to_string(o.maxConnections) + " is lowered to " +
           std::to_string(std::max<u32>(fits, 1)) + ": the process may open " +
           std::to_string(lim.rlim_cur) + " files");
  o.maxConnections = std::max<u32>(fits, 1);
}

std::string BaseName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// Makes a new empty database file. The creation needs the engine's runtime,
// which an engine without a database starts (and its terminate stops).
bool CreateEmpty(const std::string& path, std::string& error) {
  engine::Engine maker;
  engine::EngineOptions none;
  none.local = false;
  std::string message;
  if (ErrorCode rc = maker.init(none, message)) {
    error = "cannot start the engine (" + Hex(rc) + "): " + message;
    return false;
  }
  const engine::StoreStatus s = engine::CreateDatabase(path, BaseName(path));
  maker.terminate();
  if (!s.ok()) error = "cannot create " + path + ": " + s.text;
  return s.ok();
}

}  // namespace

bool ParseArguments(int argc, char** argv, ServerOptions& o, std::string& error) {
  o = ServerOptions{};
  o.port = NC_TCP_DEFAULT_PORT;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    u32 number = 0;
    if (a == "--create") {
      o.create = true;
    } else if (a == "--no-page-check") {
      o.checkPages = false;
    } else if (a == "--plain") {
      o.plain = true;
    } else if (a == "--cert" || a == "--key") {
      if (!value || !*value) return error = a + " needs a file", false;
      (a == "--cert" ? o.certFile : o.keyFile) = value;
      i++;
    } else if (a == "--socket") {
      if (!value || value[0] != '/') return error = "--socket needs an absolute path", false;
      o.socketPath = value;
      i++;
    } else if (a == "--socket-mode") {
      char* end = nullptr;
      const unsigned long mode = value ? std::strtoul(value, &end, 8) : 0;
      if (!value || !*value || *end || mode > 0777)
        return error = "--socket-mode needs octal rights such as 0660", false;
      o.socketMode = static_cast<u32>(mode);
      i++;
    } else if (a == "--listen") {
      if (!value || !*value) return error = "--listen needs an address", false;
      o.listen = value;
      i++;
    } else if (a == "--port") {
      if (!ParseNumber(value, 0xFFFF, number))
        return error = "--port needs a number from 0 to 65535", false;
      o.port = static_cast<u16>(number);
      i++;
    } else if (a == "--park-timeout") {
      if (!ParseNumber(value, 0x7FFFFFFF, number))
        return error = "--park-timeout needs a number of milliseconds", false;
      o.parkTimeoutMs = number;
      i++;
    } else if (a == "--max-connections") {
      if (!ParseNumber(value, 1000000, number) || number == 0)
        return error = "--max-connections needs a number from 1 to 1000000", false;
      o.maxConnections = number;
      i++;
    } else if (a == "--idle-timeout") {
      if (!ParseNumber(value, 31 * 24 * 3600, number))
        return error = "--idle-timeout needs a number of seconds (0: never), at most 31 days",
               false;
      o.idleTimeoutS = number;
      i++;
    } else if (a.size() > 1 && a[0] == '-') {
      return error = "unknown option " + a, false;
    } else if (o.database.empty()) {
      o.database = a;
    } else {
      return error = "only one database file can be given", false;
    }
  }
  if (o.database.empty()) return error = "no database file given", false;
  if (!o.socketPath.empty()) {
    if (PipeTextOf(o.socketPath).empty())
      return error = "the file name of --socket may hold only letters, digits, '_', '-' and '.'",
             false;
    // The pipe's path beside it is the longer one; both must fit a socket address.
    if (PipePathOf(o.socketPath).size() >= sizeof(sockaddr_un::sun_path))
      return error = "the path of --socket is too long for a socket", false;
  }
  if (o.plain) {
    if (!o.certFile.empty() || !o.keyFile.empty())
      return error = "--plain serves without TLS: give it without --cert and --key", false;
    if (!IsLoopbackAddress(o.listen))
      return error = "without TLS the server listens only on a loopback address; --listen " +
                     o.listen + " needs --cert and --key",
             false;
  } else if (o.certFile.empty() || o.keyFile.empty()) {
    return error =
               "TLS needs --cert FILE and --key FILE (veldr-db make-certificate makes a pair), "
               "or --plain for a server on the loopback address only",
           false;
  }
  return true;
}

bool IsLoopbackAddress(const std::string& address) {
  std::string host = address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

int RunServer(const ServerOptions& o) {
  // SIGTERM and SIGINT are taken through a descriptor in the poll loop, so
  // that the loop ends between two packets, never inside one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) return Complain(std::string("signalfd: ") + std::strerror(errno)), 1;

  // The engine's runtime finds its text files (veldr.etx, veldr.stx) in the
  // program's folder.
  OSL_SetRuntimeBaseName("veldr");
  std::string error;
  struct stat st {};
  const bool exists = stat(o.database.c_str(), &st) == 0;
  if (o.create) {
    if (exists) return Complain(o.database + " already exists; --create makes a new file"), 1;
    if (!CreateEmpty(o.database, error)) return Complain(error), 1;
  } else if (!exists) {
    return Complain(o.database + " does not exist (--create makes a new database)"), 1;
  }

  Transport transport;
  if (!transport.load(error)) return Complain(error), 1;
  ServerOptions served = o;
  FitDescriptors(served);

  engine::Engine engine;
  engine::EngineOptions options;
  options.databasePath = o.database;
  options.local = false;
  options.checkPages = o.checkPages;
  if (!o.socketPath.empty()) options.logonPipe = PipeTextOf(o.socketPath);
  std::string message;
  if (ErrorCode rc = engine.init(options, message)) {
    Complain("cannot open " + o.database + " (" + Hex(rc) + ")" +
             (message.empty() ? std::string() : ": " + message));
    return 1;
  }
  int exitCode = 0;
  {
    Server server(engine, transport, served);
    if (server.start(served, signalFd, error))
      server.run();
    else
      Complain(error), exitCode = 1;
    server.stop();  // every session rolled back
  }
  engine.terminate();
  close(signalFd);
  return exitCode;
}

}  // namespace server
