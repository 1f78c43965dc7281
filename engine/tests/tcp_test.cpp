// The TCP transport library through the client's way of loading it: its
// entry table, resolve, connect, framing of send and receive, and the
// refusal of length words that no packet has.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rt/byteorder.h"
#include "support/tcp_transport.h"

using namespace rt;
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
