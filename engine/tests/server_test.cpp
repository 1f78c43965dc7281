// The server program as its clients see it: started from the output folder
// on a free port with a database in a folder of its own, spoken to over
// loopback through the TCP transport library (and through raw sockets for
// what no sound client sends).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/exec.h"
#include "engine/server/server.h"
#include "rt/byteorder.h"
#include "support/packet_builder.h"
#include "support/server_process.h"
#include "support/tcp_transport.h"

using namespace rt;

namespace {

using servertest::ServerProcess;
using servertest::Spawn;
using servertest::TempFolder;

// ---- a client that frames its packets as the client's channel does -----------

struct Reply {
  ErrorCode status = 0;
  std::vector<u8> body;
};

class Client {
 public:
  explicit Client(tcptest::Transport& tr) : tr_(tr) {}
  ~Client() {
    if (connected_) tr_.disconnect(&conn_);
  }
  bool connect(u16 port) { return connected_ = tr_.connect(&conn_, "127.0.0.1", port) == 0; }
  int socket() const { return tcptest::SocketOf(conn_); }

  // The user's proof (the database has no users), then the login packet;
  // the status of the proof's refusal or of the login's reply (the session
  // is kept).
  ErrorCode login(u32 version = NC_PROTOCOL_VERSION) {
    if (const ErrorCode proved = tcptest::ProveUser(tr_, &conn_)) return proved;
    return loginPacket(version);
  }
  // The login packet alone.
  ErrorCode loginPacket(u32 version = NC_PROTOCOL_VERSION) {
    std::memset(buf_, 0, NC_LOGIN_PACKET_SIZE);
    RT_StoreLE16(buf_ + NC_HDR_LENGTH, NC_LOGIN_PACKET_SIZE - 2);
    buf_[NC_HDR_KIND] = NC_PKT_LOGIN;
    RT_StoreLE32(buf_ + NC_LOGIN_VERSION, version);
    RT_StoreLE32(buf_ + NC_LOGIN_PROGRESS, 1000);
    RT_StoreLE32(buf_ + NC_LOGIN_CLIENT, NC_CLIENT_KIND);
    seq_ = 1;
    RT_StoreLE16(buf_ + NC_HDR_SEQUENCE, seq_);
    RT_StoreLE16(buf_ + NC_HDR_CHECKSUM, NC_PacketChecksum(buf_));
    if (tr_.send(&conn_, buf_) != 0) return ~0u;
    if (tr_.receive(&conn_, buf_, NC_LOGIN_PACKET_SIZE) != 0) return ~0u;
    EXPECT_EQ(RT_LoadLE16(buf_ + NC_HDR_CHECKSUM), NC_PacketChecksum(buf_));
    EXPECT_EQ(RT_LoadLE16(buf_ + NC_HDR_SEQUENCE), 2);
    seq_ = RT_LoadLE16(buf_ + NC_HDR_SEQUENCE);
    session_ = RT_LoadLE32(buf_ + NC_HDR_SESSION);
    return RT_LoadLE32(buf_ + NC_HDR_STATUS);
  }
  u32 session() const { return session_; }

  // Builds the request packet of `body` in the buffer: the next sequence
  // number, the session, the contexts of the last reply and the checksum.
  const u8* build(const std::vector<u8>& body) {
    RT_StoreLE16(buf_ + NC_HDR_LENGTH, static_cast<u16>(NC_HEADER_SIZE + body.size() - 2));
    seq_ = static_cast<u16>(seq_ + 1);
    RT_StoreLE16(buf_ + NC_HDR_SEQUENCE, seq_);
    buf_[NC_HDR_KIND] = NC_PKT_REQUEST;
    RT_StoreLE32(buf_ + NC_HDR_STATUS, 0);
    RT_StoreLE32(buf_ + NC_HDR_SESSION, session_);
    std::copy(body.begin(), body.end(), buf_ + NC_HDR_BODY);
    RT_StoreLE16(buf_ + NC_HDR_CHECKSUM, NC_PacketChecksum(buf_));
    return buf_;
  }
  u8* buffer() { return buf_; }
  bool send(const std::vector<u8>& body) { return tr_.send(&conn_, build(body)) == 0; }
  bool sendBuilt() {
    RT_StoreLE16(buf_ + NC_HDR_CHECKSUM, NC_PacketChecksum(buf_));
    return sendRaw(buf_, RT_LoadLE16(buf_) + 2u);
  }
  bool sendRaw(const u8* p, size_t n) { return write(socket(), p, n) == static_cast<ssize_t>(n); }
  // Receives the reply and checks its frame as the client does: checksum,
  // and the request's sequence + 1 unless it is an error reply.
  bool receive(Reply& out) {
    if (tr_.receive(&conn_, buf_, NC_BUFFER_SIZE) != 0) return false;
    EXPECT_EQ(RT_LoadLE16(buf_ + NC_HDR_CHECKSUM), NC_PacketChecksum(buf_));
    out.status = RT_LoadLE32(buf_ + NC_HDR_STATUS);
    if (!NC_IsErrorStatus(out.status)) {
      EXPECT_EQ(RT_LoadLE16(buf_ + NC_HDR_SEQUENCE), static_cast<u16>(seq_ + 1));
    }
    seq_ = RT_LoadLE16(buf_ + NC_HDR_SEQUENCE);
    const u32 total = RT_LoadLE16(buf_) + 2u;
    out.body.assign(buf_ + NC_HDR_BODY, buf_ + total);
    return true;
  }
  bool exchange(const std::vector<u8>& body, Reply& out) { return send(body) && receive(out); }
  // The requests of `bodies` as one stream of bytes, numbered ahead as
  // their replies will number them (each request the last one's + 2);
  // receiveAhead() takes their replies in order afterwards.
  std::vector<u8> pipelined(const std::vector<std::vector<u8>>& bodies) {
    const u16 first = static_cast<u16>(seq_ + 1);
    std::vector<u8> stream;
    for (size_t k = 0; k < bodies.size(); k++) {
      build(bodies[k]);
      RT_StoreLE16(buf_ + NC_HDR_SEQUENCE, static_cast<u16>(first + 2 * k));
      RT_StoreLE16(buf_ + NC_HDR_CHECKSUM, NC_PacketChecksum(buf_));
      stream.insert(stream.end(), buf_, buf_ + RT_LoadLE16(buf_) + 2u);
    }
    seq_ = static_cast<u16>(first - 1);
    return stream;
  }
  // The reply to the next request sent ahead: it names that request + 1.
  bool receiveAhead(Reply& out) {
    seq_ = static_cast<u16>(seq_ + 1);
    return receive(out);
  }
  // Whether a reply (or the end of the connection) arrives within `ms`.
  bool replyWithin(int ms) {
    pollfd p{socket(), POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // True when the server ended the connection.
  bool closedByServer() {
    if (!replyWithin(5000)) return false;
    u8 byte;
    return recv(socket(), &byte, 1, MSG_PEEK) <= 0;
  }

 private:
  tcptest::Transport& tr_;
  NcTransportBlock conn_{};
  bool connected_ = false;
  u8 buf_[NC_BUFFER_SIZE] = {};
  u16 seq_ = 0;
  u32 session_ = 0;
};

// ---- requests -------------------------------------------------------------------

void Put32(std::vector<u8>& b, u32 v) {
  const size_t at = b.size();
  b.resize(at + 4);
  RT_StoreLE32(b.data() + at, v);
}
void PutOp(std::vector<u8>& b, u8 op, u8 b1 = 0, u16 operand = 0) {
  Put32(b, op | static_cast<u32>(b1) << 8 | static_cast<u32>(operand) << 16);
}

std::vector<u8> Echo(u16 d) {
  std::vector<u8> b;
  PutOp(b, NC_OP_ECHO, 0, d);
  for (u16 i = 0; i < d; i++) b.push_back(static_cast<u8>(i * 13 + 1));
  return b;
}

// A key layout block of one key: 4 bytes at offset 0, no sums.
std::vector<u8> Layout() {
  const std::string block = engtest::OneKeyLayout();
  return std::vector<u8>(block.begin(), block.end());
}

void PutSelect(std::vector<u8>& b, u32 storage, u32 stamp) {
  PutOp(b, NC_OP_SELECT_TABLE);
  Put32(b, storage);
  Put32(b, stamp);
}

// CREATE_STORAGE: begins the session's write transaction.
std::vector<u8> CreateStorage() {
  std::vector<u8> b;
  PutSelect(b, 0, 1);
  PutOp(b, NC_OP_CREATE_STORAGE);
  const std::vector<u8> layout = Layout();
  b.insert(b.end(), layout.begin(), layout.end());
  return b;
}

// LOCK_TABLE of `storage` (queued) with an END_TRANSACTION that commits, so
// that the packet waits for its reply: the lock pair.
std::vector<u8> LockAndCommit(u32 storage) {
  std::vector<u8> b;
  PutSelect(b, storage, 1);
  PutOp(b, NC_OP_LOCK_TABLE, 1);
  const std::vector<u8> layout = Layout();
  b.insert(b.end(), layout.begin(), layout.end());
  PutOp(b, NC_OP_END_TRANSACTION, 1);
  return b;
}

std::vector<u8> EndTransaction(bool commit) {
  std::vector<u8> b;
  PutOp(b, NC_OP_END_TRANSACTION, commit ? 1 : 0);
  return b;
}

u32 Word(const Reply& r, u32 i) {
  return r.body.size() >= 4 * (i + 1) ? RT_LoadLE32(r.body.data() + 4 * i) : ~0u;
}

// ---- the fixture ------------------------------------------------------------------

class Server : public ::testing::Test {
 protected:
  TempFolder folder;
  tcptest::Transport tr;
  std::unique_ptr<ServerProcess> server;

  void SetUp() override {
    ASSERT_FALSE(folder.path.empty());
    ASSERT_EQ(tr.load(), 0u) << tr.tried;
    u32 moduleWord = 0;
    ASSERT_EQ(tr.init(&moduleWord), 0);
  }
  void Start(std::vector<std::string> options = {}, bool create = true) {
    server = std::make_unique<ServerProcess>();
    if (create) options.push_back("--create");
    // The framing is tried byte by byte on plain connections; the same
    // framing under TLS is tried in server_tls_test.cpp.
    ASSERT_TRUE(server->start(folder.path, "test.qdb", options, servertest::Security::Plain))
        << server->failure();
  }
  // A client logged in to the server.
  std::unique_ptr<Client> Login() {
    auto c = std::make_unique<Client>(tr);
    EXPECT_TRUE(c->connect(server->port()));
    EXPECT_EQ(c->login(), 0u);
    return c;
  }
  // The healthy client's ECHO round trip: the server still serves.
  static void ExpectServed(Client& c, const std::string& after) {
    Reply r;
    ASSERT_TRUE(c.exchange(Echo(64), r)) << after;
    EXPECT_EQ(r.status, 0u) << after;
    EXPECT_EQ(r.body.size(), 68u) << after;
  }
};

TEST_F(Server, LogsInWithItsVersionOnlyAndStopsCleanly) {
  Start();
  auto a = Login();
  auto b = Login();
  EXPECT_NE(a->session(), 0u);
  EXPECT_NE(a->session(), b->session());
  // Another protocol version: an error status, then the connection ends.
  Client old(tr);
  ASSERT_TRUE(old.connect(server->port()));
  EXPECT_EQ(old.login(16), server::SRV_ERR_VERSION);
  EXPECT_TRUE(old.closedByServer());
  // A request of a login's size before any login: the connection ends.
  Client early(tr);
  ASSERT_TRUE(early.connect(server->port()));
  ASSERT_TRUE(early.send(Echo(0)));
  EXPECT_TRUE(early.closedByServer());
  ExpectServed(*a, "the refused logins");
  const int status = server->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Server, EchoesRoundTripOfEverySize) {
  Start();
  auto a = Login();
  auto b = Login();
  // Each reply's sequence is the request's + 1 (checked by receive); the
  // sizes run up to a body that fills the buffer.
  for (u16 d : {0, 4, 4068, 8228, 100}) {
    for (Client* c : {a.get(), b.get()}) {
      Reply r;
      ASSERT_TRUE(c->exchange(Echo(d), r)) << d;
      EXPECT_EQ(r.status, 0u) << d;
      EXPECT_EQ(r.body.size(), d + 4u) << d;
    }
  }
}

// Requests sent ahead of their replies: all in one write, more than the
// server's input buffer holds, in pieces that cut packets anywhere, and far
// more than the sockets buffer while the client reads nothing for a while.
// Each is answered once, in order, whole; the other client is served
// throughout.
TEST_F(Server, RequestsSentAheadAreEachAnsweredInOrder) {
  Start();
  auto a = Login();
  auto b = Login();
  struct Case {
    int requests;
    u16 size;      // of each ECHO's data
    size_t piece;  // bytes per write (0: one write)
    int readAfterMs;
  } cases[] = {
      {6, 100, 0, 0}, {10, 8228, 0, 0}, {12, 300, 7, 0}, {5, 40, 1, 0}, {64, 8228, 0, 300},
  };
  for (const Case& k : cases) {
    const std::string what = std::to_string(k.requests) + " x " + std::to_string(k.size);
    std::vector<std::vector<u8>> bodies;
    for (int i = 0; i < k.requests; i++)
      bodies.push_back(Echo(static_cast<u16>(k.size - i % 4 * 4)));
    const std::vector<u8> stream = a->pipelined(bodies);
    std::thread writer([&] {
      const size_t step = k.piece ? k.piece : stream.size();
      for (size_t at = 0; at < stream.size(); at += step)
        if (!a->sendRaw(stream.data() + at, std::min(step, stream.size() - at))) {
          ADD_FAILURE() << what << ": the write failed at " << at;
          return;
        }
    });
    if (k.readAfterMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(k.readAfterMs));
      ExpectServed(*b, what + ", its replies unread");
    }
    for (const std::vector<u8>& body : bodies) {
      Reply r;
      ASSERT_TRUE(a->receiveAhead(r)) << what;
      EXPECT_EQ(r.status, 0u) << what;
      EXPECT_EQ(r.body, body) << what;
    }
    writer.join();
    ExpectServed(*a, what);
  }
}

TEST_F(Server, FramingFaultsOfOneClientNeverStopTheOthers) {
  Start();
  auto healthy = Login();
  // Faults the server answers with an error reply; the client goes on.
  struct Answered {
    const char* what;
    ErrorCode status;
    void (*spoil)(u8* packet);
  } answered[] = {
      {"bad checksum", server::SRV_ERR_CHECKSUM, [](u8* p) { p[NC_HDR_CHECKSUM] ^= 0x5A; }},
      {"bad sequence", server::SRV_ERR_SEQUENCE,
       [](u8* p) { RT_StoreLE16(p + NC_HDR_SEQUENCE, RT_LoadLE16(p + NC_HDR_SEQUENCE) + 7); }},
      {"another session", server::SRV_ERR_SESSION,
       [](u8* p) { RT_StoreLE32(p + NC_HDR_SESSION, RT_LoadLE32(p + NC_HDR_SESSION) + 1); }},
      {"a callback answer", server::SRV_ERR_KIND,
       [](u8* p) { p[NC_HDR_KIND] = NC_PKT_CALLBACK_ANSWER; }},
  };
  for (const Answered& k : answered) {
    auto c = Login();
    Reply first;  // the first request sets the numbering
    ASSERT_TRUE(c->exchange(Echo(0), first));
    u8* p = c->buffer();
    c->build(Echo(8));
    k.spoil(p);
    if (k.status != server::SRV_ERR_CHECKSUM)
      RT_StoreLE16(p + NC_HDR_CHECKSUM, NC_PacketChecksum(p));
    ASSERT_TRUE(c->sendRaw(p, 40));
    Reply r;
    ASSERT_TRUE(c->receive(r)) << k.what;
    EXPECT_EQ(r.status, k.status) << k.what;
    EXPECT_TRUE(r.body.empty()) << k.what;
    // The reply's number and session are the ones to go on with.
    ExpectServed(*c, k.what);
    ExpectServed(*healthy, k.what);
  }
  // Faults that end the connection: the stream cannot be followed.
  struct Dropped {
    const char* what;
    u16 lengthWord;
    u32 sent;
  } dropped[] = {
      {"a length under a header", 20, 22},
      {"a length of no whole words", 36, 40},
      {"a length over the buffer", NC_BUFFER_SIZE, 64},
      {"a negative length", 0xFFF0, 64},
      {"a zero length", 0, 2},
  };
  for (const Dropped& k : dropped) {
    auto c = Login();
    std::vector<u8> bytes(k.sent, 0);
    RT_StoreLE16(bytes.data(), k.lengthWord);
    ASSERT_TRUE(c->sendRaw(bytes.data(), bytes.size()));
    EXPECT_TRUE(c->closedByServer()) << k.what;
    ExpectServed(*healthy, k.what);
  }
  // Half a packet and then silence from a client that writes, and a length
  // word that promises more than comes: the others are served meanwhile, and
  // the end of such a connection ends its session and its transaction.
  auto half = Login();
  Reply w;
  ASSERT_TRUE(half->exchange(CreateStorage(), w));
  ASSERT_EQ(w.status, 0u);
  const u8* p = half->build(Echo(400));
  ASSERT_TRUE(half->sendRaw(p, 100));
  ExpectServed(*healthy, "half a packet");
  auto liar = Login();
  std::vector<u8> lie = Echo(16);
  liar->build(lie);
  RT_StoreLE16(liar->buffer(), NC_BUFFER_SIZE - 2);
  ASSERT_TRUE(liar->sendRaw(liar->buffer(), NC_HEADER_SIZE + lie.size()));
  ExpectServed(*healthy, "a length that lies");
  EXPECT_FALSE(liar->replyWithin(200));
  ASSERT_TRUE(healthy->send(CreateStorage()));
  EXPECT_FALSE(healthy->replyWithin(200));  // parked behind the half-sent client
  half.reset();
  liar.reset();
  ASSERT_TRUE(healthy->receive(w));
  EXPECT_EQ(w.status, 0u);
  ASSERT_TRUE(healthy->exchange(EndTransaction(false), w));
  EXPECT_EQ(w.status, 0u);
  // A login that is not one: dropped before any session exists.
  Client bad(tr);
  ASSERT_TRUE(bad.connect(server->port()));
  std::vector<u8> big(64, 0);
  RT_StoreLE16(big.data(), 62);
  big[NC_HDR_KIND] = NC_PKT_LOGIN;
  ASSERT_TRUE(bad.sendRaw(big.data(), big.size()));
  EXPECT_TRUE(bad.closedByServer());
  ExpectServed(*healthy, "a login of 64 bytes");
}

TEST_F(Server, HostileArraysGetAnErrorAndChangeNothing) {
  Start({"--park-timeout", "2000"});
  auto healthy = Login();
  struct Case {
    const char* what;
    void (*spoil)(std::vector<u8>& request);  // the layout starts at byte 16
  } cases[] = {
      {"a count far past the packet", [](std::vector<u8>& b) { RT_StoreLE32(&b[20], 0x7FFFFFFF); }},
      {"a slot size of zero", [](std::vector<u8>& b) { RT_StoreLE32(&b[16], 0); }},
      {"a huge slot size", [](std::vector<u8>& b) { RT_StoreLE32(&b[16], 0xFFFFFFF0); }},
      {"an item offset past the end", [](std::vector<u8>& b) { RT_StoreLE32(&b[24], 0x7FFFFFF0); }},
      {"a sentinel past the packet", [](std::vector<u8>& b) { RT_StoreLE32(&b[32], 0x10000); }},
      {"the array cut short", [](std::vector<u8>& b) { b.resize(b.size() - 8); }},
  };
  for (const Case& k : cases) {
    auto c = Login();
    std::vector<u8> request = CreateStorage();
    k.spoil(request);
    Reply r;
    // Answered with an error, or the connection dropped: never served.
    if (c->exchange(request, r)) {
      EXPECT_TRUE(NC_IsErrorStatus(r.status)) << k.what;
    }
    // Nothing was begun: the healthy client writes without waiting.
    Reply w;
    ASSERT_TRUE(healthy->exchange(CreateStorage(), w)) << k.what;
    EXPECT_EQ(w.status, 0u) << k.what;
    ASSERT_TRUE(healthy->exchange(EndTransaction(false), w)) << k.what;
    EXPECT_EQ(w.status, 0u) << k.what;
  }
}

TEST_F(Server, APacketParkedBehindAWriterRunsWhenTheWriterCommits) {
  Start();
  auto a = Login();
  auto b = Login();
  Reply r;
  ASSERT_TRUE(a->exchange(CreateStorage(), r));
  ASSERT_EQ(r.status, 0u);
  const u32 storage = Word(r, 1);
  ASSERT_TRUE(a->exchange(EndTransaction(true), r));
  ASSERT_EQ(r.status, 0u);
  // A writes again; B's lock waits for it while A goes on being served.
  ASSERT_TRUE(a->exchange(CreateStorage(), r));
  ASSERT_EQ(r.status, 0u);
  ASSERT_TRUE(b->send(LockAndCommit(storage)));
  EXPECT_FALSE(b->replyWithin(300));
  ExpectServed(*a, "B parked");
  ASSERT_TRUE(a->exchange(EndTransaction(true), r));
  EXPECT_EQ(r.status, 0u);
  ASSERT_TRUE(b->receive(r));
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.body.size(), 8u);  // the lock pair
  ExpectServed(*b, "the parked lock");
}

TEST_F(Server, APacketParkedTooLongIsRefused) {
  Start({"--park-timeout", "300"});
  auto a = Login();
  auto b = Login();
  Reply r;
  ASSERT_TRUE(a->exchange(CreateStorage(), r));
  ASSERT_EQ(r.status, 0u);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b->send(LockAndCommit(Word(r, 1))));
  ASSERT_TRUE(b->receive(r));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(r.status, engine::ENG_ERR_WRITER_BUSY);
  // Both go on: A ends its transaction, B is served again.
  ASSERT_TRUE(a->exchange(EndTransaction(true), r));
  EXPECT_EQ(r.status, 0u);
  ExpectServed(*b, "the refusal");
}

TEST_F(Server, AClientKilledInAWriteTransactionLeavesNothingBehind) {
  Start();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The client: begins writing, says so, and waits to be killed.
    Client c(tr);
    Reply r;
    u32 number = 0;
    if (c.connect(server->port()) && c.login() == 0 && c.exchange(CreateStorage(), r) &&
        r.status == 0)
      number = Word(r, 1);
    if (write(ready[1], &number, sizeof number) != sizeof number) _exit(1);
    pause();
    _exit(0);
  }
  u32 killedNumber = 0;
  ASSERT_EQ(read(ready[0], &killedNumber, sizeof killedNumber),
            static_cast<ssize_t>(sizeof killedNumber));
  ASSERT_NE(killedNumber, 0u);
  auto b = Login();
  Reply r;
  ASSERT_TRUE(b->send(CreateStorage()));
  EXPECT_FALSE(b->replyWithin(200));  // parked behind the child's transaction
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // The child's storage was rolled back: B gets its number again.
  ASSERT_TRUE(b->receive(r));
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(Word(r, 1), killedNumber);
  ASSERT_TRUE(b->exchange(EndTransaction(false), r));
  EXPECT_EQ(r.status, 0u);
}

TEST_F(Server, AStopRollsBackAndTheDatabaseOpensAgain) {
  Start();
  u32 number = 0;
  {
    auto a = Login();
    Reply r;
    ASSERT_TRUE(a->exchange(CreateStorage(), r));
    ASSERT_EQ(r.status, 0u);
    number = Word(r, 1);
    const int status = server->stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  Start({}, false);  // the same file, opened
  auto b = Login();
  Reply r;
  ASSERT_TRUE(b->exchange(CreateStorage(), r));
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(Word(r, 1), number);
}

// Past the connection limit a client is told so at its login, at once, and
// its connection ends; the clients served go on, and a place that becomes
// free is taken by the next one.
TEST_F(Server, ALoginPastTheConnectionLimitIsRefusedAtOnce) {
  Start({"--max-connections", "2"});
  auto a = Login();
  auto b = Login();
  for (int round = 0; round < 3; round++) {
    Client late(tr);
    ASSERT_TRUE(late.connect(server->port()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(late.login(), server::SRV_ERR_FULL) << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << round;
    EXPECT_TRUE(late.closedByServer()) << round;
  }
  ExpectServed(*a, "the refusals");
  b.reset();
  // The server notices the close at its next turn.
  ErrorCode status = ~0u;
  for (int tries = 0; tries < 50 && status != 0; tries++) {
    Client next(tr);
    ASSERT_TRUE(next.connect(server->port()));
    status = next.login();
    if (status == 0) ExpectServed(next, "a free place");
    if (status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 0u);
  ExpectServed(*a, "the new client");
}

// A logged-in client silent past the idle time-out loses its connection (and
// its write transaction, so that the others can write), and so does a
// connection that never logs in; a client that keeps talking stays.
TEST_F(Server, SilentConnectionsAreClosedAfterTheIdleTimeOut) {
  Start({"--idle-timeout", "1", "--park-timeout", "10000"});
  auto idle = Login();
  auto talker = Login();
  Reply r;
  ASSERT_TRUE(idle->exchange(CreateStorage(), r));
  ASSERT_EQ(r.status, 0u);
  const u32 storage = Word(r, 1);
  Client mute(tr);
  ASSERT_TRUE(mute.connect(server->port()));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ExpectServed(*talker, "talking");
  }
  EXPECT_TRUE(idle->closedByServer());
  EXPECT_TRUE(mute.closedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // The idle one's write transaction was rolled back: the talker writes.
  ASSERT_TRUE(talker->exchange(LockAndCommit(storage), r));
  EXPECT_NE(r.status, engine::ENG_ERR_WRITER_BUSY);
  ExpectServed(*talker, "the idle close");
}

TEST_F(Server, RefusesWhatItCannotServe) {
  struct Case {
    const char* database;  // in the test's folder; null: none given
    std::vector<std::string> options;
    int exitCode;
    const char* says;
  } cases[] = {
      {"missing.qdb", {"--plain"}, 1, "does not exist"},
      {"taken.qdb", {"--create", "--plain"}, 1, "already exists"},
      {"x.qdb", {"--port", "65536"}, 2, "--port"},
      {"x.qdb", {"--park-timeout", "soon"}, 2, "--park-timeout"},
      {"x.qdb", {"--max-connections", "0"}, 2, "--max-connections"},
      {"x.qdb", {"--idle-timeout", "-1"}, 2, "--idle-timeout"},
      {"x.qdb", {"--bogus"}, 2, "unknown option"},
      {"x.qdb", {"y.qdb"}, 2, "only one database"},
      {nullptr, {}, 2, "no database"},
      {"new.qdb",
       {"--create", "--port", "0", "--listen", "192.0.2.1", "--cert", "c.pem", "--key", "k.pem"},
       1,
       "cannot listen"},
      // TLS, or plain by request on loopback only.
      {"x.qdb", {"--create"}, 2, "TLS needs --cert FILE and --key FILE"},
      {"x.qdb", {"--cert", "c.pem"}, 2, "TLS needs --cert FILE and --key FILE"},
      {"x.qdb", {"--plain", "--listen", "0.0.0.0"}, 2, "listens only on a loopback address"},
      {"x.qdb", {"--plain", "--listen", "[::]"}, 2, "listens only on a loopback address"},
      {"x.qdb", {"--plain", "--key", "k.pem"}, 2, "without --cert and --key"},
      {"tls.qdb",
       {"--create", "--port", "0", "--cert", folder.path + "/none.crt", "--key",
        folder.path + "/none.key"},
       1,
       "cannot serve TLS: the certificate"},
  };
  ASSERT_TRUE(std::filesystem::create_directory(folder.path + "/taken.qdb"));
  for (const Case& k : cases) {
    std::vector<std::string> args = {VELDR_OUT_DIR "/veldr-server"};
    if (k.database) args.push_back(folder.path + "/" + k.database);
    args.insert(args.end(), k.options.begin(), k.options.end());
    int out = -1, err = -1;
    const pid_t pid = Spawn(args, out, err);
    ASSERT_GT(pid, 0);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(err, buf, sizeof buf)) > 0) text.append(buf, n);
    close(out);
    close(err);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << k.says;
    EXPECT_EQ(WEXITSTATUS(status), k.exitCode) << k.says;
    EXPECT_NE(text.find(k.says), std::string::npos) << text;
  }
}

}  // namespace
