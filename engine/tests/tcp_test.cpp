// The TCP transport library through the client's way of loading it: its
// entry table, resolve, connect, framing of send and receive (also of a
// reply whose bytes come in pieces, plain and over TLS), and the refusal of
// length words that no packet has.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/tcp/spin_wait.h"
#include "rt/byteorder.h"
#include "support/server_process.h"
#include "support/tcp_transport.h"

using namespace rt;
using servertest::TempFolder;
using tcptest::TcpError;

namespace {

class TcpTransport : public ::testing::Test {
 protected:
  tcptest::Transport tr;
  NcTransportBlock listener{};
  u16 port = 0;

  void SetUp() override {
    ASSERT_EQ(tr.load(), 0u) << tr.tried << " " << OSL_RawLoaderMessage();
    u32 moduleWord = 1;
    ASSERT_EQ(tr.init(&moduleWord), 0);
    EXPECT_EQ(moduleWord, NC_TCP_MODULE);
    ASSERT_EQ(tr.listen(&listener, "127.0.0.1", 0), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(tcptest::SocketOf(listener), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  void TearDown() override { EXPECT_EQ(tr.close(&listener), 0); }

  // A connected pair: the client's block and the accepted one.
  void Pair(NcTransportBlock& client, NcTransportBlock& server) {
    ASSERT_EQ(tr.connect(&client, "127.0.0.1", port), 0);
    ASSERT_EQ(tr.accept(&listener, &server), 0);
  }

  // A second listener whose connections are TLS server connections, with a
  // certificate made in `folder` (the client's CA file: `cert`).
  void Secured(const TempFolder& folder, NcTransportBlock& ep, u16& securedPort,
               std::string& cert) {
    std::string key, reason;
    ASSERT_EQ(servertest::MakeTestCertificate(folder.path, cert, key), "");
    ASSERT_EQ(tr.listen(&ep, "127.0.0.1", 0), 0);
    ASSERT_EQ(tr.secure(&ep, "cert=" + cert + "\nkey=" + key + "\n", reason), 0) << reason;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(tcptest::SocketOf(ep), reinterpret_cast<sockaddr*>(&a), &len), 0);
    securedPort = ntohs(a.sin_port);
  }
};

std::vector<u8> Packet(u32 total, u8 fill) {
  std::vector<u8> p(total, fill);
  RT_StoreLE16(p.data(), static_cast<u16>(total - 2));
  return p;
}

TEST_F(TcpTransport, ExportsItsSixteenEntriesAndNothingElse) {
  for (void* e : tr.table) EXPECT_NE(e, nullptr);
  EXPECT_EQ(dlsym(tr.module, "veldr_ordinal_17"), nullptr);
  EXPECT_EQ(dlsym(tr.module, "veldr_ordinal_1001"), nullptr);
  EXPECT_EQ(tr.entry<NcTrLastErrorFn>(NC_TR_LAST_ERROR)(), NC_TCP_MODULE);
  // The entries the client never calls answer with an error, not a crash.
  NcTransportBlock b{};
  EXPECT_LT(tr.entry<NcTrUnused6Fn>(6)(&b, 0, 0), 0);
  EXPECT_LT(tr.entry<NcTrAcceptExFn>(NC_TR_ACCEPT_EX)(&listener, &b, 0, 0), 0);
  EXPECT_LT(tr.entry<NcTrUnused15Fn>(15)(), 0);
}

TEST_F(TcpTransport, ResolveTakesThePortOfTheServerName) {
  struct Case {
    const char* server;
    i16 result;
    u16 port;
  } cases[] = {
      {"dbhost:7100", 0, 7100},
      {"dbhost", 0, NC_TCP_DEFAULT_PORT},
      {"", 0, NC_TCP_DEFAULT_PORT},
      {"dbhost:65535", 0, 65535},  // sign-extended by the client, read as u16 by connect
      {"[::1]:7001", 0, 7001},
      {"::1", 0, NC_TCP_DEFAULT_PORT},
      {"dbhost:", TcpError(EINVAL), 0},
      {"dbhost:0", TcpError(EINVAL), 0},
      {"dbhost:65536", TcpError(EINVAL), 0},
      {"dbhost:123456", TcpError(EINVAL), 0},
      {"dbhost:70a", TcpError(EINVAL), 0},
      {"dbhost:-1", TcpError(EINVAL), 0},
      {"[::1", TcpError(EINVAL), 0},
      {"[::1]x", TcpError(EINVAL), 0},
  };
  for (const Case& c : cases) {
    uptr cell = 0;
    EXPECT_EQ(tr.resolve(c.server, cell), c.result) << c.server;
    if (c.result == 0) {
      EXPECT_EQ(static_cast<u16>(cell), c.port) << c.server;
      // Only the low half is written: the rest still holds the text's address.
      EXPECT_EQ(cell >> 16, reinterpret_cast<uptr>(tr.text) >> 16) << c.server;
    }
  }
}

TEST_F(TcpTransport, ConnectFailuresCarryTheirErrno) {
  // A bound socket that does not listen refuses connections.
  const int idle = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(idle, reinterpret_cast<sockaddr*>(&a), &len), 0);
  NcTransportBlock c{};
  EXPECT_EQ(tr.connect(&c, "127.0.0.1", ntohs(a.sin_port)), TcpError(ECONNREFUSED));
  // The wrapper's code: module 0xF4, number 1000 + errno.
  const i16 r = TcpError(ECONNREFUSED);
  EXPECT_EQ(((NC_TCP_MODULE << 16) - r) | NC_STATUS_ERROR_BIT, 0x1F40000u + 1000 + ECONNREFUSED);
  close(idle);
  EXPECT_EQ(tr.connect(&c, "127.0.0.1", 0), TcpError(EINVAL));
  // A server name with its port connects to the host part.
  NcTransportBlock s{};
  const std::string named = "localhost:" + std::to_string(port);
  ASSERT_EQ(tr.connect(&c, named.c_str(), port), 0);
  ASSERT_EQ(tr.accept(&listener, &s), 0);
  EXPECT_EQ(tr.disconnect(&c), 0);
  EXPECT_EQ(tr.disconnect(&s), 0);
  // A socket path: nobody there, and one longer than a socket address holds.
  EXPECT_EQ(tr.connect(&c, "/nonexistent/veldr.sock", 0), TcpError(ENOENT));
  const std::string longPath = "/tmp/" + std::string(120, 'x');
  EXPECT_EQ(tr.connect(&c, longPath.c_str(), 0), TcpError(ENAMETOOLONG));
  EXPECT_EQ(tr.listen(&s, longPath.c_str(), 0), TcpError(ENAMETOOLONG));
}

// A socket path's connection carries packets as TCP does, without TLS.
TEST_F(TcpTransport, ASocketPathListensAndConnectsWithoutTls) {
  char folder[] = "/tmp/veldr_tcp_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/t.sock";
  NcTransportBlock ep{}, c{}, s{};
  ASSERT_EQ(tr.listen(&ep, path.c_str(), 0), 0);
  ASSERT_EQ(tr.connect(&c, path.c_str(), 0), 0);
  ASSERT_EQ(tr.accept(&ep, &s), 0);
  NcTransportBlock second{};
  EXPECT_EQ(tr.listen(&second, path.c_str(), 0), TcpError(EADDRINUSE));  // a live listener
  std::string reason;
  EXPECT_EQ(tr.secure(&c, "host=x\n", reason), TcpError(EOPNOTSUPP));
  u8 p[NC_HEADER_SIZE] = {};
  RT_StoreLE16(p, NC_HEADER_SIZE - 2);
  p[NC_HDR_BODY - 1] = 0x5A;
  ASSERT_EQ(tr.send(&c, p), 0);
  u8 got[NC_HEADER_SIZE] = {};
  ASSERT_EQ(tr.receive(&s, got, sizeof got), 0);
  EXPECT_EQ(got[NC_HDR_BODY - 1], 0x5A);
  tr.disconnect(&c);
  tr.disconnect(&s);
  tr.close(&ep);
  unlink(path.c_str());
  rmdir(folder);
}

TEST_F(TcpTransport, PacketsTravelWholeInBothDirections) {
  NcTransportBlock c{}, s{};
  Pair(c, s);
  // Many of the largest packets through small buffers on a non-blocking
  // socket: the sender must go on after partial writes and full buffers.
  const int fd = tcptest::SocketOf(c);
  const int sendBuffer = 4096, receiveBuffer = 32768;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  setsockopt(tcptest::SocketOf(s), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  constexpr int kPackets = 64;
  std::vector<u8> big = Packet(NC_BUFFER_SIZE, 0);
  std::thread reader([&] {
    usleep(20 * 1000);
    std::vector<u8> got(NC_BUFFER_SIZE);
    for (int n = 0; n < kPackets; n++) {
      ASSERT_EQ(tr.receive(&s, got.data(), NC_BUFFER_SIZE), 0) << n;
      for (u32 i = 2; i < NC_BUFFER_SIZE; i++) big[i] = static_cast<u8>(i * 7 + n);
      ASSERT_EQ(got, big) << n;
    }
  });
  std::vector<u8> out = big;
  for (int n = 0; n < kPackets; n++) {
    for (u32 i = 2; i < NC_BUFFER_SIZE; i++) out[i] = static_cast<u8>(i * 7 + n);
    const i16 r = tr.send(&c, out.data());
    if (r != 0) {
      ADD_FAILURE() << "packet " << n << ": " << r;
      shutdown(fd, SHUT_RDWR);  // the reader stops at the end of the stream
      break;
    }
  }
  reader.join();
  // Two packets back to back arrive as two: receive takes exactly one.
  std::vector<u8> login = Packet(NC_LOGIN_PACKET_SIZE, 0x11), echo = Packet(64, 0x22);
  EXPECT_EQ(tr.send(&s, login.data()), 0);
  EXPECT_EQ(tr.send(&s, echo.data()), 0);
  std::vector<u8> in(NC_BUFFER_SIZE, 0);
  ASSERT_EQ(tr.receive(&c, in.data(), NC_LOGIN_PACKET_SIZE), 0);
  EXPECT_TRUE(std::equal(login.begin(), login.end(), in.begin()));
  ASSERT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), 0);
  EXPECT_TRUE(std::equal(echo.begin(), echo.end(), in.begin()));
  // A packet whose own length word is not a packet's is not sent.
  std::vector<u8> odd = Packet(34, 0);
  EXPECT_EQ(tr.send(&c, odd.data()), TcpError(EINVAL));
  EXPECT_EQ(tr.disconnect(&c), 0);
  // The peer gone: the receive fails instead of waiting.
  EXPECT_EQ(tr.receive(&s, in.data(), NC_BUFFER_SIZE), TcpError(ECONNRESET));
  EXPECT_EQ(tr.disconnect(&s), 0);
  EXPECT_LT(tr.send(&s, login.data()), 0);
}

TEST_F(TcpTransport, ReceiveRefusesLengthsNoPacketHas) {
  struct Case {
    u16 lengthWord;
    int err;
  } cases[] = {
      {24, EPROTO},                        // 26 bytes: shorter than a header
      {28, EPROTO},                        // 30 bytes: not whole words
      {NC_BUFFER_SIZE - 2 + 4, EMSGSIZE},  // over the capacity
      {0xFFFE, EMSGSIZE},                  // a negative i16
      {0, EPROTO},
  };
  for (const Case& k : cases) {
    NcTransportBlock c{}, s{};
    Pair(c, s);
    // The lying length, then a valid packet: nothing after the bad word is
    // taken for a packet.
    std::vector<u8> bytes(2);
    RT_StoreLE16(bytes.data(), k.lengthWord);
    std::vector<u8> good = Packet(32, 0x33);
    bytes.insert(bytes.end(), good.begin(), good.end());
    ASSERT_EQ(write(tcptest::SocketOf(s), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    std::vector<u8> in(NC_BUFFER_SIZE, 0);
    EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), TcpError(k.err)) << k.lengthWord;
    EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), TcpError(EPROTO)) << k.lengthWord;
    EXPECT_EQ(tr.disconnect(&c), 0);
    EXPECT_EQ(tr.disconnect(&s), 0);
  }
  // The capacity given bounds the packet: a 36-byte answer into 32 bytes.
  NcTransportBlock c{}, s{};
  Pair(c, s);
  std::vector<u8> answer = Packet(NC_CALLBACK_ANSWER_SIZE, 0);
  ASSERT_EQ(tr.send(&s, answer.data()), 0);
  std::vector<u8> in(NC_BUFFER_SIZE, 0);
  EXPECT_EQ(tr.receive(&c, in.data(), NC_LOGIN_PACKET_SIZE), TcpError(EMSGSIZE));
  EXPECT_EQ(tr.disconnect(&c), 0);
  EXPECT_EQ(tr.disconnect(&s), 0);
}

// Serves one accepted connection as the server program does (entries 8 and
// 6 on a non-blocking socket, which also run a TLS handshake): takes one
// packet of `ask` bytes, then, after `before`, writes `reply` in the pieces
// given and the rest, each piece on its own (under TLS a record of its own)
// with a pause between, so that the client's receive finds them one at a
// time.
void ServeInPieces(tcptest::Transport& tr, NcTransportBlock& s, size_t ask,
                   const std::vector<u8>& reply, const std::vector<size_t>& pieces,
                   std::chrono::microseconds before = std::chrono::microseconds(0)) {
  const int fd = tcptest::SocketOf(s);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto wait = [&] {
    pollfd p{fd, static_cast<short>(s.word[1] & NC_TR_STATE_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, 5000) > 0;
  };
  std::vector<u8> in(NC_BUFFER_SIZE);
  for (size_t have = 0; have < ask;) {
    u16 got = 0;
    const i16 r = tr.readSome(&s, in.data() + have, in.size() - have, got);
    have += got;
    if (r == TcpError(EAGAIN) && !(s.word[1] & NC_TR_STATE_PENDING)) {
      ASSERT_TRUE(wait()) << "the client's packet did not come";
    } else {
      ASSERT_TRUE(r == 0 || r == TcpError(EAGAIN)) << r;
    }
  }
  std::this_thread::sleep_for(before);
  std::vector<size_t> ends;
  size_t at = 0;
  for (size_t n : pieces) ends.push_back(at += n);
  ends.push_back(reply.size());
  at = 0;
  for (size_t end : ends) {
    while (at < end) {
      const i16 r = tr.writeSome(&s, reply.data() + at, end - at);
      if (r == TcpError(EAGAIN)) {
        ASSERT_TRUE(wait());
        continue;
      }
      ASSERT_GT(r, 0);
      at += static_cast<size_t>(r);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(TcpTransport, AReplyIsTakenWholeHoweverItsBytesArrive) {
  TempFolder folder;
  std::string cert, reason;
  NcTransportBlock secured{};
  u16 securedPort = 0;
  ASSERT_NO_FATAL_FAILURE(Secured(folder, secured, securedPort, cert));
  // Pieces before the rest: the length word alone or cut in two, the header
  // cut anywhere, a piece that runs past the header, a packet's last byte.
  struct Case {
    u32 total;
    std::vector<size_t> pieces;
  } cases[] = {
      {64, {}},
      {64, {1}},
      {64, {2}},
      {64, {1, 1, 25}},
      {64, {27}},
      {64, {28}},
      {64, {29}},
      {64, {40, 1}},
      {64, {63}},
      {NC_BUFFER_SIZE, {3}},
      {NC_BUFFER_SIZE, {28, 4000}},
      {NC_HEADER_SIZE, {1, 26}},
  };
  for (const bool tls : {false, true}) {
    for (const Case& k : cases) {
      const std::string what = (tls ? "TLS " : "plain ") + std::to_string(k.total) + " in " +
                               std::to_string(k.pieces.size() + 1) + " pieces";
      NcTransportBlock c{}, s{};
      ASSERT_EQ(tr.connect(&c, "127.0.0.1", tls ? securedPort : port), 0);
      ASSERT_EQ(tr.accept(tls ? &secured : &listener, &s), 0);
      c.word[2] = 5000;
      std::vector<u8> reply = Packet(k.total, 0);
      for (u32 i = 2; i < k.total; i++) reply[i] = static_cast<u8>(i * 13 + k.pieces.size());
      const std::vector<u8> ask = Packet(NC_LOGIN_PACKET_SIZE, 0x5A);
      std::thread server([&] { ServeInPieces(tr, s, ask.size(), reply, k.pieces); });
      if (tls) {
        EXPECT_EQ(tr.secure(&c, "ca=" + cert + "\nhost=127.0.0.1\n", reason), 0) << reason;
      }
      EXPECT_EQ(tr.send(&c, ask.data()), 0) << what;
      std::vector<u8> in(NC_BUFFER_SIZE, 0xEE);
      EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), 0) << what;
      server.join();
      EXPECT_TRUE(std::equal(reply.begin(), reply.end(), in.begin())) << what;
      // Nothing past the packet was written into the buffer.
      if (k.total < NC_BUFFER_SIZE) {
        EXPECT_EQ(in[k.total], 0xEE) << what;
      }
      EXPECT_EQ(tr.disconnect(&c), 0);
      EXPECT_EQ(tr.disconnect(&s), 0);
    }
  }
  EXPECT_EQ(tr.close(&secured), 0);
}

TEST_F(TcpTransport, AHalfSentPacketEndsInAnErrorWhenThePeerCloses) {
  NcTransportBlock c{}, s{};
  Pair(c, s);
  std::vector<u8> p = Packet(64, 0x44);
  ASSERT_EQ(write(tcptest::SocketOf(s), p.data(), 40), 40);
  EXPECT_EQ(tr.disconnect(&s), 0);
  std::vector<u8> in(NC_BUFFER_SIZE, 0);
  EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), TcpError(ECONNRESET));
  EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), TcpError(EPROTO));
  EXPECT_EQ(tr.disconnect(&c), 0);
}

// Sets the spin gate the transport keeps in the upper half of word 1.
void SetGate(NcTransportBlock& c, const spinwait::SpinGate& g) {
  c.word[1] = (c.word[1] & 0xFFFF) | static_cast<u32>(g.pack()) << 16;
}

spinwait::SpinGate ClosedGate() {
  spinwait::SpinGate g;
  while (g.open()) g.record(spinwait::Came::Late, true);
  return g;
}

// The client's wait for a reply may spin first: a reply that comes during
// the spin, one that comes after it, one in two parts on either side of it,
// and one that comes while the gate does not let the wait spin are all taken
// whole, plain and over TLS.
TEST_F(TcpTransport, AReplyIsTakenWholeWhetherItComesDuringOrAfterTheSpin) {
  TempFolder folder;
  std::string cert, reason;
  NcTransportBlock secured{};
  u16 securedPort = 0;
  ASSERT_NO_FATAL_FAILURE(Secured(folder, secured, securedPort, cert));
  using std::chrono::microseconds;
  struct Case {
    const char* what;
    microseconds before;
    std::vector<size_t> pieces;
  } cases[] = {
      {"at once", microseconds(0), {}},
      {"after the spin", microseconds(5000), {}},
      {"its header during the spin, the rest after it", microseconds(0), {28}},
      {"one byte after the spin, the rest later", microseconds(5000), {1}},
  };
  u32 n = 0;
  for (const bool tls : {false, true}) {
    for (const bool gateOpen : {true, false}) {
      for (const Case& k : cases) {
        const std::string what = std::string(tls ? "TLS, " : "plain, ") +
                                 (gateOpen ? "spinning, " : "closed, ") + k.what;
        NcTransportBlock c{}, s{};
        ASSERT_EQ(tr.connect(&c, "127.0.0.1", tls ? securedPort : port), 0);
        ASSERT_EQ(tr.accept(tls ? &secured : &listener, &s), 0);
        c.word[2] = 5000;
        std::vector<u8> reply = Packet(96, 0);
        for (u32 i = 2; i < reply.size(); i++) reply[i] = static_cast<u8>(i * 5 + ++n);
        const std::vector<u8> ask = Packet(NC_LOGIN_PACKET_SIZE, 0x5A);
        // The server's side of a TLS handshake runs in its reads.
        std::thread server([&] { ServeInPieces(tr, s, ask.size(), reply, k.pieces, k.before); });
        if (tls) {
          EXPECT_EQ(tr.secure(&c, "ca=" + cert + "\nhost=127.0.0.1\n", reason), 0) << reason;
        }
        SetGate(c, gateOpen ? spinwait::SpinGate{} : ClosedGate());
        EXPECT_EQ(tr.send(&c, ask.data()), 0) << what;
        std::vector<u8> in(NC_BUFFER_SIZE, 0xEE);
        EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), 0) << what;
        server.join();
        EXPECT_TRUE(std::equal(reply.begin(), reply.end(), in.begin())) << what;
        EXPECT_EQ(in[reply.size()], 0xEE) << what;
        EXPECT_EQ(tr.disconnect(&c), 0);
        EXPECT_EQ(tr.disconnect(&s), 0);
      }
    }
  }
  EXPECT_EQ(tr.close(&secured), 0);
}

// A server that takes the request and closes, with nothing or half a reply
// written: the client's wait (spinning or not) ends in the peer's close, and
// a half-read packet leaves the connection unusable.
TEST_F(TcpTransport, APeerThatClosesWhileTheClientWaitsEndsTheReceive) {
  TempFolder folder;
  std::string cert, reason;
  NcTransportBlock secured{};
  u16 securedPort = 0;
  ASSERT_NO_FATAL_FAILURE(Secured(folder, secured, securedPort, cert));
  for (const bool tls : {false, true}) {
    for (const bool gateOpen : {true, false}) {
      for (const size_t written : {size_t{0}, size_t{40}}) {
        const std::string what = std::string(tls ? "TLS, " : "plain, ") +
                                 (gateOpen ? "spinning, " : "closed, ") + std::to_string(written) +
                                 " bytes";
        NcTransportBlock c{}, s{};
        ASSERT_EQ(tr.connect(&c, "127.0.0.1", tls ? securedPort : port), 0);
        ASSERT_EQ(tr.accept(tls ? &secured : &listener, &s), 0);
        c.word[2] = 5000;
        const std::vector<u8> ask = Packet(NC_LOGIN_PACKET_SIZE, 0x5A);
        const std::vector<u8> reply = Packet(64, 0x77);
        std::thread server([&] {
          // Half a packet (one TLS record of its own), then the close at once.
          ServeInPieces(tr, s, ask.size(), std::vector<u8>(reply.begin(), reply.begin() + written),
                        {});
          tr.disconnect(&s);
        });
        if (tls) {
          EXPECT_EQ(tr.secure(&c, "ca=" + cert + "\nhost=127.0.0.1\n", reason), 0) << reason;
        }
        SetGate(c, gateOpen ? spinwait::SpinGate{} : ClosedGate());
        EXPECT_EQ(tr.send(&c, ask.data()), 0) << what;
        std::vector<u8> in(NC_BUFFER_SIZE, 0);
        EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), TcpError(ECONNRESET)) << what;
        server.join();
        if (written >= 2) {
          EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), TcpError(EPROTO)) << what;
        }
        EXPECT_EQ(tr.disconnect(&c), 0);
      }
    }
  }
  EXPECT_EQ(tr.close(&secured), 0);
}

// Carries bytes between one client and a server on loopback: the client's
// go on at once, and every chunk the server sends goes on in two TCP
// segments, its first `cut` bytes and, after `pause`, the rest; so a TLS
// record reaches the client in two parts.
class SplittingRelay {
 public:
  SplittingRelay(u16 serverPort, size_t cut, std::chrono::microseconds pause)
      : serverPort_(serverPort), cut_(cut), pause_(pause) {
    ear_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (ear_ < 0 || bind(ear_, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(ear_, 1) ||
        getsockname(ear_, reinterpret_cast<sockaddr*>(&a), &len))
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SplittingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (ear_ >= 0) close(ear_);
  }
  u16 port = 0;

 private:
  static bool SendAll(int fd, const u8* p, size_t n) {
    while (n > 0) {
      const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void run() {
    pollfd ear{ear_, POLLIN, 0};
    while (!stop_ && poll(&ear, 1, 50) == 0) {
    }
    if (stop_) return;
    const int client = accept(ear_, nullptr, nullptr);
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(serverPort_);
    const int on = 1;
    if (client >= 0 && server >= 0 &&
        connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::vector<u8> b(65536);
      while (!stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, 50) <= 0) continue;
        if (p[0].revents) {
          const ssize_t r = recv(client, b.data(), b.size(), 0);
          if (r <= 0 || !SendAll(server, b.data(), static_cast<size_t>(r))) break;
        }
        if (p[1].revents) {
          const ssize_t r = recv(server, b.data(), b.size(), 0);
          if (r <= 0) break;
          const size_t first = std::min(cut_, static_cast<size_t>(r) - 1);
          if (!SendAll(client, b.data(), first)) break;
          std::this_thread::sleep_for(pause_);
          if (!SendAll(client, b.data() + first, static_cast<size_t>(r) - first)) break;
        }
      }
    }
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }

  int ear_ = -1;
  u16 serverPort_;
  size_t cut_;
  std::chrono::microseconds pause_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TLS record that reaches the client in two segments, cut in its 5-byte
// header or in its body, the second part at once or after the spin: the
// handshake and the reply are read whole.
TEST_F(TcpTransport, ATlsRecordSplitAcrossTwoSegmentsIsReadWhole) {
  TempFolder folder;
  std::string cert, reason;
  NcTransportBlock secured{};
  u16 securedPort = 0;
  ASSERT_NO_FATAL_FAILURE(Secured(folder, secured, securedPort, cert));
  for (const size_t cut : {size_t{1}, size_t{3}, size_t{5}, size_t{6}, size_t{40}}) {
    for (const int pauseUs : {0, 5000}) {
      const std::string what =
          "cut at " + std::to_string(cut) + ", " + std::to_string(pauseUs) + " us between";
      SplittingRelay relay(securedPort, cut, std::chrono::microseconds(pauseUs));
      ASSERT_NE(relay.port, 0);
      NcTransportBlock c{}, s{};
      ASSERT_EQ(tr.connect(&c, "127.0.0.1", relay.port), 0);
      ASSERT_EQ(tr.accept(&secured, &s), 0);
      c.word[2] = 5000;
      std::vector<u8> reply = Packet(96, 0);
      for (u32 i = 2; i < reply.size(); i++) reply[i] = static_cast<u8>(i * 11 + cut);
      const std::vector<u8> ask = Packet(NC_LOGIN_PACKET_SIZE, 0x5A);
      std::thread server([&] { ServeInPieces(tr, s, ask.size(), reply, {}); });
      EXPECT_EQ(tr.secure(&c, "ca=" + cert + "\nhost=127.0.0.1\n", reason), 0) << what << reason;
      EXPECT_EQ(tr.send(&c, ask.data()), 0) << what;
      std::vector<u8> in(NC_BUFFER_SIZE, 0xEE);
      EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), 0) << what;
      server.join();
      EXPECT_TRUE(std::equal(reply.begin(), reply.end(), in.begin())) << what;
      EXPECT_EQ(tr.disconnect(&c), 0);
      EXPECT_EQ(tr.disconnect(&s), 0);
    }
  }
  EXPECT_EQ(tr.close(&secured), 0);
}

// A server that answered and went away: the client's next TLS sends fail
// (the peer reset the connection) instead of raising SIGPIPE, which would end
// the process the driver runs in; so does its disconnect's close notice.
TEST_F(TcpTransport, SendsToAGoneTlsServerFailWithoutASignal) {
  TempFolder folder;
  std::string cert, reason;
  NcTransportBlock secured{};
  u16 securedPort = 0;
  ASSERT_NO_FATAL_FAILURE(Secured(folder, secured, securedPort, cert));
  NcTransportBlock c{}, s{};
  ASSERT_EQ(tr.connect(&c, "127.0.0.1", securedPort), 0);
  ASSERT_EQ(tr.accept(&secured, &s), 0);
  c.word[2] = 5000;
  const std::vector<u8> ask = Packet(NC_LOGIN_PACKET_SIZE, 0x5A);
  const std::vector<u8> reply = Packet(64, 0x77);
  std::thread server([&] {
    ServeInPieces(tr, s, ask.size(), reply, {});
    tr.disconnect(&s);
  });
  ASSERT_EQ(tr.secure(&c, "ca=" + cert + "\nhost=127.0.0.1\n", reason), 0) << reason;
  ASSERT_EQ(tr.send(&c, ask.data()), 0);
  std::vector<u8> in(NC_BUFFER_SIZE, 0);
  ASSERT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), 0);
  server.join();
  // The first send may still be taken by the socket; the peer's reset makes
  // a later one fail.
  i16 sent = 0;
  for (int i = 0; i < 4 && sent == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sent = tr.send(&c, ask.data());
  }
  EXPECT_NE(sent, 0);
  EXPECT_EQ(tr.disconnect(&c), 0);
  EXPECT_EQ(tr.close(&secured), 0);
}

// A server that takes the connection and then answers nothing, or stops in
// the middle of a reply: with a receive time-out in word 2 the receive fails
// by then instead of waiting for ever, and the connection is unusable after
// it (a late reply would pass for the next one).
TEST(TcpReceiveTimeout, AServerThatAnswersNothingEndsTheReceive) {
  tcptest::Transport tr;
  ASSERT_EQ(tr.load(), 0u) << tr.tried;
  u32 moduleWord = 0;
  ASSERT_EQ(tr.init(&moduleWord), 0);
  const int mute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(mute, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(mute, 4), 0);
  ASSERT_EQ(getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len), 0);
  for (const u32 sent : {0u, 1u, 30u}) {
    NcTransportBlock c{};
    ASSERT_EQ(tr.connect(&c, "127.0.0.1", ntohs(a.sin_port)), 0);
    const int peer = accept(mute, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::vector<u8> reply = Packet(64, 0x55);
    ASSERT_EQ(write(peer, reply.data(), sent), static_cast<ssize_t>(sent));
    c.word[2] = 300;
    std::vector<u8> in(NC_BUFFER_SIZE, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), TcpError(ETIMEDOUT)) << sent;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(290)) << sent;
    EXPECT_LT(took, std::chrono::seconds(3)) << sent;
    ASSERT_EQ(write(peer, reply.data() + sent, reply.size() - sent),
              static_cast<ssize_t>(reply.size() - sent));
    EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), TcpError(EPROTO)) << sent;
    EXPECT_EQ(tr.disconnect(&c), 0);
    close(peer);
  }
  // A reply in time is taken as ever.
  NcTransportBlock c{};
  ASSERT_EQ(tr.connect(&c, "127.0.0.1", ntohs(a.sin_port)), 0);
  const int peer = accept(mute, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  c.word[2] = 5000;
  std::vector<u8> reply = Packet(64, 0x66), in(NC_BUFFER_SIZE, 0);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(write(peer, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  });
  EXPECT_EQ(tr.receive(&c, in.data(), NC_BUFFER_SIZE), 0);
  later.join();
  EXPECT_TRUE(std::equal(reply.begin(), reply.end(), in.begin()));
  EXPECT_EQ(tr.disconnect(&c), 0);
  close(peer);
  close(mute);
}

}  // namespace
