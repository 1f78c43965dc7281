// server_tls_test.cpp: veldr-server over TLS through nc_tcp.so as the
// client's channel uses it: the client's check of the server (CA and host
// name, pinned fingerprint), the refusals of a plain client at a TLS server
// and of a TLS client at a plain one, and packets through the server's
// buffered TLS reads, also several in one burst; the sessions the client
// resumes: never past a change of what decided its check, nor at another
// or a restarted server, and kept in the process's memory only.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/server/server.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "support/server_process.h"
#include "support/tcp_transport.h"

namespace {

using namespace rt;
using servertest::Security;
using servertest::ServerProcess;
using servertest::TempFolder;
using tcptest::BuildLogin;
using tcptest::TcpError;

// Makes a certificate NAME.crt and key in the folder; the SHA-256
// fingerprint veldr-db printed for it.
std::string MakePair(const std::string& folder, const std::string& name) {
  const std::string cert = folder + "/" + name + ".crt", key = folder + "/" + name + ".key";
  int out = -1, errFd = -1;
  const pid_t pid =
      servertest::Spawn({VELDR_OUT_DIR "/veldr-db", "make-certificate", cert, key}, out, errFd);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out);
  close(errFd);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string prefix = "fingerprint SHA256 ";
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  return text.size() > prefix.size() ? text.substr(prefix.size(), 95) : "";
}

// An ECHO request of `d` bytes with sequence `seq` for `session`.
void BuildEcho(u8* p, u16 seq, u32 session, u16 d) {
  const u32 total = NC_HEADER_SIZE + 4 + d;
  std::memset(p, 0, total);
  RT_StoreLE16(p + NC_HDR_LENGTH, static_cast<u16>(total - 2));
  p[NC_HDR_KIND] = NC_PKT_REQUEST;
  RT_StoreLE16(p + NC_HDR_SEQUENCE, seq);
  RT_StoreLE32(p + NC_HDR_SESSION, session);
  RT_StoreLE32(p + NC_HDR_BODY, NC_OP_ECHO | static_cast<u32>(d) << 16);
  for (u16 i = 0; i < d; i++) p[NC_HDR_BODY + 4 + i] = static_cast<u8>(i * 7 + 3);
  RT_StoreLE16(p + NC_HDR_CHECKSUM, NC_PacketChecksum(p));
}

class ServerTls : public ::testing::Test {
 protected:
  TempFolder folder;
  tcptest::Transport tr;
  ServerProcess server;

  void SetUp() override {
    ASSERT_FALSE(folder.path.empty());
    ASSERT_EQ(tr.load(), 0u) << tr.tried;
    u32 moduleWord = 0;
    ASSERT_EQ(tr.init(&moduleWord), 0);
  }
  void Start(Security security = Security::Tls) {
    ASSERT_TRUE(server.start(folder.path, "tls.qdb", {"--create"}, security)) << server.failure();
  }
  // Connects and secures with `options`; the result of the secure step.
  i16 Connect(NcTransportBlock& conn, const std::string& options, std::string& reason) {
    EXPECT_EQ(tr.connect(&conn, "127.0.0.1", server.port()), 0);
    conn.word[2] = 5000;
    return tr.secure(&conn, options, reason);
  }
  // The login's status over a connection made by Connect.
  ErrorCode Login(NcTransportBlock& conn, u32& session) {
    session = 0;
    if (const ErrorCode proved = tcptest::ProveUser(tr, &conn)) return proved;
    u8 p[NC_LOGIN_PACKET_SIZE];
    BuildLogin(p);
    if (tr.send(&conn, p) != 0 || tr.receive(&conn, p, sizeof p) != 0) return ~0u;
    session = RT_LoadLE32(p + NC_HDR_SESSION);
    return RT_LoadLE32(p + NC_HDR_STATUS);
  }
};

TEST_F(ServerTls, TheClientChecksTheServerAsTheDataSourceSays) {
  Start();
  const std::string pin = MakePair(folder.path, "server-again");  // not the server's
  const std::string stranger = folder.path + "/server-again.crt";
  struct Case {
    std::string options;
    i16 result;
    const char* reason;  // in the reason text, for a refusal
  } cases[] = {
      {"ca=" + server.certificate() + "\nhost=127.0.0.1\n", 0, ""},
      {"ca=" + server.certificate() + "\nhost=localhost\n", 0, ""},
      {"ca=" + server.certificate() + "\nhost=db.example.com\n", TcpError(EACCES), "not trusted"},
      {"ca=" + stranger + "\nhost=127.0.0.1\n", TcpError(EACCES), "not trusted"},
      {"host=127.0.0.1\n", TcpError(EACCES), "not trusted"},  // the system's CAs know it not
      {"ca=" + folder.path + "/none.crt\n", TcpError(ENOENT), "cannot be read"},
      {"fingerprint=" + pin + "\n", TcpError(EACCES), "not the one the data source names"},
      {"fingerprint=12:34\n", TcpError(EINVAL), "is not 32 bytes"},
  };
  for (const Case& k : cases) {
    NcTransportBlock conn{};
    std::string reason;
    EXPECT_EQ(Connect(conn, k.options, reason), k.result) << k.options << reason;
    EXPECT_NE(reason.find(k.reason), std::string::npos) << k.options << reason;
    if (k.result == 0) {
      u32 session = 0;
      EXPECT_EQ(Login(conn, session), 0u) << k.options;
      EXPECT_NE(session, 0u);
    } else {
      // A connection that failed its check is not used for anything.
      u8 p[NC_LOGIN_PACKET_SIZE];
      BuildLogin(p);
      EXPECT_EQ(tr.send(&conn, p), TcpError(EPROTO)) << k.options;
    }
    tr.disconnect(&conn);
  }
  // The fingerprint the refusal names is the served one: pinned, it is let in.
  NcTransportBlock probe{};
  std::string reason;
  Connect(probe, "fingerprint=" + pin + "\n", reason);
  tr.disconnect(&probe);
  const std::string named = "fingerprint ";
  const size_t at = reason.find(named);
  ASSERT_NE(at, std::string::npos) << reason;
  const std::string own = reason.substr(at + named.size(), 95);
  NcTransportBlock pinned{};
  EXPECT_EQ(Connect(pinned, "fingerprint=" + own + "\n", reason), 0) << reason;
  u32 session = 0;
  EXPECT_EQ(Login(pinned, session), 0u);
  tr.disconnect(&pinned);
}

// Whether a connection made by Connect resumed a kept session.
bool Resumed(const NcTransportBlock& conn) { return conn.word[1] & NC_TR_STATE_RESUMED; }

TEST_F(ServerTls, AResumedSessionNeverSkipsACheckThatWouldFail) {
  Start();
  const u16 port = server.port();
  const std::string byCa = "ca=" + server.certificate() + "\nhost=127.0.0.1\n";
  // The served certificate's fingerprint, as a refusal names it.
  std::string reason;
  NcTransportBlock probe{};
  Connect(probe, "fingerprint=" + std::string(64, '0') + "\n", reason);
  tr.disconnect(&probe);
  const size_t at = reason.find("fingerprint ");
  ASSERT_NE(at, std::string::npos) << reason;
  const std::string byPin = "fingerprint=" + reason.substr(at + 12, 95) + "\n";
  const std::string otherPin = "fingerprint=" + MakePair(folder.path, "other") + "\n";

  // A process forked before any session was kept: it can find one only
  // where something outside its memory keeps it.
  int go[2], told[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(told), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    pollfd wait{go[0], POLLIN, 0};
    if (poll(&wait, 1, 30000) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
    NcTransportBlock conn{};
    std::string why;
    const i16 r = Connect(conn, byCa, why);
    u32 session = 0;
    const char verdict = r != 0 ? 'f' : Resumed(conn) ? 'r' : Login(conn, session) ? 'l' : 'n';
    tr.disconnect(&conn);
    if (write(told[1], &verdict, 1) != 1) _exit(4);
    _exit(0);
  }

  // options, whether the connect passes, whether it resumes
  struct Step {
    const std::string* options;
    bool passes, resumes;
  };
  const auto run = [&](std::initializer_list<Step> steps, const char* stage) {
    for (const Step& k : steps) {
      NcTransportBlock conn{};
      std::string why;
      const i16 r = Connect(conn, *k.options, why);
      EXPECT_EQ(r, k.passes ? 0 : TcpError(EACCES)) << stage << " " << *k.options << why;
      if (r == 0) {
        EXPECT_EQ(Resumed(conn), k.resumes) << stage << " " << *k.options;
        u32 session = 0;
        // The login's replies bring the server's ticket.
        EXPECT_EQ(Login(conn, session), 0u) << stage << " " << *k.options;
      }
      tr.disconnect(&conn);
    }
  };
  run({{&byCa, true, false},
       {&byCa, true, true},
       {&byCa, true, true},
       {&byPin, true, false},
       {&byPin, true, true},
       {&otherPin, false, false},  // another pinned key: a full handshake, refused
       {&byPin, true, true}},
      "the first server");

  // Nothing was written where the other process could find it.
  ASSERT_EQ(write(go[1], "x", 1), 1);
  char verdict = 0;
  pollfd wait{told[0], POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 30000), 1);
  ASSERT_EQ(read(told[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'n') << "f: refused, r: resumed, l: no login";
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {go[0], go[1], told[0], told[1]}) close(fd);

  // The server started again (the same certificate): its ticket key is
  // new, so the kept session leads to a full handshake, which passes; the
  // next connect resumes again.
  ASSERT_EQ(server.stop(), 0);
  ASSERT_TRUE(server.start(folder.path, "tls.qdb", {"--port", std::to_string(port)}))
      << server.failure();
  run({{&byCa, true, false}, {&byCa, true, true}}, "restarted");

  // Another server with another certificate on the same port: the kept
  // sessions (by the CA file and by the pinned fingerprint) lead to a full
  // handshake, whose check refuses it.
  ASSERT_EQ(server.stop(), 0);
  TempFolder elsewhere;
  ServerProcess stranger;
  ASSERT_TRUE(
      stranger.start(elsewhere.path, "tls.qdb", {"--create", "--port", std::to_string(port)}))
      << stranger.failure();
  run({{&byCa, false, false}, {&byPin, false, false}}, "another server");
}

TEST_F(ServerTls, APlainClientAtATlsServerIsToldSoAndOthersAreServed) {
  Start();
  NcTransportBlock plain{};
  std::string reason;
  ASSERT_EQ(Connect(plain, "plain=1\n", reason), 0) << reason;
  u32 session = 7;
  EXPECT_EQ(Login(plain, session), server::SRV_ERR_TLS_ONLY);
  EXPECT_EQ(session, 0u);
  tr.disconnect(&plain);
  // A handshake of garbage ends only its own connection.
  NcTransportBlock garbage{};
  ASSERT_EQ(tr.connect(&garbage, "127.0.0.1", server.port()), 0);
  const u8 junk[] = {0x16, 0x03, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(write(tcptest::SocketOf(garbage), junk, sizeof junk),
            static_cast<ssize_t>(sizeof junk));
  NcTransportBlock good{};
  ASSERT_EQ(Connect(good, "ca=" + server.certificate() + "\nhost=127.0.0.1\n", reason), 0)
      << reason;
  EXPECT_EQ(Login(good, session), 0u);
  tr.disconnect(&garbage);
  tr.disconnect(&good);
}

TEST_F(ServerTls, ATlsClientAtAPlainServerIsRefusedWithAReason) {
  Start(Security::Plain);
  std::string cert, key;
  ASSERT_EQ(servertest::MakeTestCertificate(folder.path, cert, key), "");
  NcTransportBlock conn{};
  std::string reason;
  EXPECT_EQ(Connect(conn, "ca=" + cert + "\nhost=127.0.0.1\n", reason), TcpError(ECONNRESET));
  EXPECT_NE(reason.find("a server without TLS?"), std::string::npos) << reason;
  tr.disconnect(&conn);
}

TEST_F(ServerTls, PacketsInOneBurstAreEachAnswered) {
  Start();
  NcTransportBlock conn{};
  std::string reason;
  ASSERT_EQ(Connect(conn, "ca=" + server.certificate() + "\nhost=127.0.0.1\n", reason), 0)
      << reason;
  u32 session = 0;
  ASSERT_EQ(Login(conn, session), 0u);
  // Sequences follow the replies' (+ 1 each way), so the requests of a
  // burst are numbered ahead; sizes from the smallest to a full buffer.
  const u16 sizes[] = {0, 4, 1000, 5000, NC_BUFFER_SIZE - NC_HEADER_SIZE - 4, 8, 2000};
  std::vector<u8> p(NC_BUFFER_SIZE);
  u16 seq = 1;
  for (u16 d : sizes) {
    BuildEcho(p.data(), seq, session, d);
    ASSERT_EQ(tr.send(&conn, p.data()), 0);
    seq = static_cast<u16>(seq + 2);
  }
  seq = 1;
  for (u16 d : sizes) {
    ASSERT_EQ(tr.receive(&conn, p.data(), NC_BUFFER_SIZE), 0) << d;
    EXPECT_EQ(RT_LoadLE32(p.data() + NC_HDR_STATUS), 0u) << d;
    EXPECT_EQ(RT_LoadLE16(p.data() + NC_HDR_SEQUENCE), static_cast<u16>(seq + 1)) << d;
    EXPECT_EQ(RT_LoadLE16(p.data()) + 2u, NC_HEADER_SIZE + 4u + d) << d;
    for (u16 i = 0; i < d; i += 97)
      EXPECT_EQ(p[NC_HDR_BODY + 4 + i], static_cast<u8>(i * 7 + 3)) << d;
    seq = static_cast<u16>(seq + 2);
  }
  tr.disconnect(&conn);
}

}  // namespace
