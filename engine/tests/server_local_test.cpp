// server_local_test.cpp: veldr-server's local socket and logon pipe: the
// pipe's decision from a stand-in peer identity, the socket files (rights,
// a stale one replaced, removal at the stop), the operating-system login
// accepted only on the local socket, a password proof there, and the pipe
// answering only a process that holds such a login; the SIDs the server's
// rights of such a login come from.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/server/server_pipe.h"
#include "nc/nc_auth.h"
#include "nc/nc_login.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "support/server_process.h"
#include "support/tcp_transport.h"

namespace {

using namespace rt;
using server::LogonPipeAnswer;
using server::PeerCred;
using server::SRV_ERR_OS_LOGIN;
using servertest::Security;
using servertest::ServerProcess;
using servertest::TempFolder;

using Bytes = std::vector<u8>;

Bytes Request(u32 version = NC_PROTOCOL_VERSION, u32 magic = NC_PIPE_MAGIC) {
  Bytes b(NC_PIPE_REQUEST_SIZE);
  RT_StoreLE32(b.data(), version);
  RT_StoreLE32(b.data() + 4, magic);
  return b;
}

// A stand-in account database: every uid is "u<uid>" on host "HOST" with
// its uid + 1 as a group.
NcUnixAccount StandIn(u32 uid, u32) {
  NcUnixAccount a;
  a.domain = "HOST";
  a.user = "u" + std::to_string(uid);
  a.uid = uid;
  a.groups = {uid + 1};
  return a;
}

// A pipe end over bytes in memory, as the client's reader takes it.
struct MemoryPipe {
  Bytes data;
  size_t at = 0;
  NcPipe pipe() {
    return NcPipe{this,
                  [](void* h, void* buffer, u32 n, u32* done) -> ErrorCode {
                    auto* m = static_cast<MemoryPipe*>(h);
                    *done = static_cast<u32>(std::min<size_t>(n, m->data.size() - m->at));
                    std::memcpy(buffer, m->data.data() + m->at, *done);
                    m->at += *done;
                    return 0;
                  },
                  nullptr, nullptr};
  }
};

struct Reading {
  ErrorCode code = 0;
  std::string name;
  std::vector<u32> sids;  // the last sub-authority of each group SID, then the user's
};

Reading Read(const Bytes& reply) {
  MemoryPipe m{reply};
  Reading r;
  char name[NC_ACCOUNT_NAME_MAX] = {};
  u8 sid[NC_USER_SID_MAX];
  u32 sidLength = 0;
  r.code =
      NC_PipeReadLogonReply(m.pipe(), sizeof name, name, sizeof sid, sid, &sidLength, &r.sids,
                            [](void* c, u32 n, const u8* s, u32 attributes) {
                              EXPECT_EQ(attributes, NC_SID_ENABLED);
                              if (n == NC_UNIX_SID_SIZE)
                                static_cast<std::vector<u32>*>(c)->push_back(RT_LoadLE32(s + 12));
                            });
  r.name = name;
  if (!r.code && sidLength == NC_UNIX_SID_SIZE) r.sids.push_back(RT_LoadLE32(sid + 12));
  return r;
}

// The pipe names the peer of its own socket, and only a peer that holds an
// operating-system login; anything that is not a request gets nothing.
TEST(LogonPipeDecision, OnlyAKnownPeerLearnsItsOwnAccount) {
  const PeerCred ann{1000, 1000, 4321};
  const server::KnownPeer known = [&](const PeerCred& p) { return p == ann; };

  const Reading own =
      Read(LogonPipeAnswer(Request().data(), NC_PIPE_REQUEST_SIZE, ann, known, StandIn));
  EXPECT_EQ(own.code, 0u);
  EXPECT_EQ(own.name, "HOST\\u1000");
  EXPECT_EQ(own.sids, (std::vector<u32>{1001, 1000}));

  struct Case {
    const char* what;
    PeerCred peer;
  };
  const Case refused[] = {
      {"a foreign uid", {4242, 4242, 4321}},
      {"the same uid in another process", {1000, 1000, 999}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const Bytes answer =
        LogonPipeAnswer(Request().data(), NC_PIPE_REQUEST_SIZE, c.peer, known, StandIn);
    EXPECT_EQ(Read(answer).code, SRV_ERR_OS_LOGIN);
    EXPECT_EQ(answer.size(), 4u);  // the status alone: no name, no SID
  }

  const Bytes good = Request();
  Bytes longer = good;
  longer.push_back(0);
  const struct {
    const char* what;
    Bytes request;
  } malformed[] = {
      {"empty", {}},
      {"short", Bytes(good.begin(), good.begin() + 5)},
      {"longer", longer},
      {"another version", Request(16)},
      {"another magic", Request(NC_PROTOCOL_VERSION, 0x12345678)},
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.what);
    EXPECT_TRUE(LogonPipeAnswer(m.request.data(), m.request.size(), ann, known, StandIn).empty());
  }
}

TEST(LogonPipeDecision, TheAccountOfAnOsLoginIsThePeersUid) {
  const PeerCred peer{77, 5, 1};
  EXPECT_EQ(server::OsAccountName(peer, StandIn), "HOST\\u77");
  // The SIDs the server computes the login's rights from are those the
  // pipe answers the peer with, in the same order.
  const Reading pipe = Read(LogonPipeAnswer(
      Request().data(), NC_PIPE_REQUEST_SIZE, peer, [](const PeerCred&) { return true; }, StandIn));
  const std::vector<server::AccountSid> sids = server::OsAccountSids(peer, StandIn);
  std::vector<server::AccountSid> expected;
  for (const auto& [kind, id] : {std::pair{NC_UNIX_SID_GROUP, 78u}, {NC_UNIX_SID_USER, 77u}}) {
    u8 sid[NC_UNIX_SID_SIZE];
    NC_UnixSid(sid, kind, id);
    expected.push_back(
        {std::string(reinterpret_cast<const char*>(sid), sizeof sid), NC_SID_ENABLED});
  }
  EXPECT_EQ(sids, expected);
  EXPECT_EQ(pipe.sids, (std::vector<u32>{78, 77}));
}

TEST(LogonPipeDecision, PipeNamesComeFromTheSocketsFileName) {
  struct Case {
    std::string socket, text;
  };
  const Case cases[] = {
      {"/run/user/1000/veldr/srv.sock", "srv.sock."},
      {"/tmp/a_b-1", "a_b-1."},
      {"/tmp/sp ace", ""},
      {"/tmp/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    EXPECT_EQ(server::PipeTextOf(c.socket), c.text);
    if (c.text.empty()) continue;
    const std::string pipe = c.text + NC_PIPE_SUFFIX;
    EXPECT_TRUE(NC_PipeNameValid(pipe.c_str()));
    // The client opens the server's text plus its suffix in the socket's folder.
    EXPECT_EQ(server::PipePathOf(c.socket), NC_PipeFolder(c.socket.c_str()) + pipe);
  }
}

// ---- against a real server -------------------------------------------------------------

constexpr u32 kNoAnswer = ~0u;

class LocalSocket : public ::testing::Test {
 protected:
  TempFolder folder;
  tcptest::Transport tr;
  ServerProcess server;
  std::string socket;

  void SetUp() override {
    ASSERT_FALSE(folder.path.empty());
    socket = folder.path + "/srv.sock";
    ASSERT_EQ(tr.load(), 0u) << tr.tried;
    u32 moduleWord = 0;
    ASSERT_EQ(tr.init(&moduleWord), 0);
  }
  // A database with the user BEN (password "ben-pw"), served plain on
  // loopback and on the local socket with `options`.
  void Start(std::vector<std::string> options = {}) {
    std::string err;
    const std::string db = folder.path + "/local.qdb";
    ASSERT_EQ(servertest::RunToEnd({VELDR_OUT_DIR "/veldr-db", "create", db}, err), 0) << err;
    ASSERT_EQ(servertest::RunToEnd(
                  {VELDR_OUT_DIR "/veldr-db", "add-user", db, "BEN", "--password", "ben-pw"}, err),
              0)
        << err;
    options.insert(options.begin(), {"--socket", socket});
    ASSERT_TRUE(server.start(folder.path, "local.qdb", options, Security::Plain))
        << server.failure();
  }
  // A proof and the login on a new connection to `name`; the proof's
  // status, or the login's when the proof passed.
  ErrorCode Login(NcTransportBlock& conn, const char* name, u8 method, const std::string& user = "",
                  const std::string& password = "") {
    if (tr.connect(&conn, name, server.port()) != 0) return kNoAnswer;
    conn.word[2] = 5000;
    std::string reason;
    if (!NC_IsSocketPath(name) && tr.secure(&conn, "plain=1\n", reason) != 0) return kNoAnswer;
    if (const ErrorCode proved = tcptest::ProveUser(tr, &conn, user, password, method))
      return proved;
    u8 p[NC_LOGIN_PACKET_SIZE];
    tcptest::BuildLogin(p);
    if (tr.send(&conn, p) != 0 || tr.receive(&conn, p, sizeof p) != 0) return kNoAnswer;
    return RT_LoadLE32(p + NC_HDR_STATUS);
  }
  // The pipe's answer to this process: the reading of its reply.
  Reading AskPipe(const Bytes& request = Request()) {
    NcPipe pipe{};
    Reading r;
    r.code = NC_OpenLocalPipe(server::PipePathOf(socket).c_str(), &pipe);
    if (r.code) return r;
    u32 written = 0;
    pipe.write(pipe.handle, request.data(), static_cast<u32>(request.size()), &written);
    char name[NC_ACCOUNT_NAME_MAX] = {};
    u8 sid[NC_USER_SID_MAX];
    u32 sidLength = 0;
    r.code = NC_PipeReadLogonReply(pipe, sizeof name, name, sizeof sid, sid, &sidLength, nullptr,
                                   [](void*, u32, const u8*, u32) {});
    r.name = name;
    pipe.close(pipe.handle);
    return r;
  }
  // What the pipe answers to `bytes` sent and the sending side closed.
  std::string SendRaw(const Bytes& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, server::PipePathOf(socket).c_str());
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0) {
      shutdown(fd, SHUT_WR);
      timeval wait{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buf[64];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
      // A close with bytes left unread is a reset: an end too.
      if (n < 0 && errno != ECONNRESET) got = "(no end)";
    }
    close(fd);
    return got;
  }
  u32 ModeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return ~0u;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
    return st.st_mode & 07777;
  }
};

TEST_F(LocalSocket, TheSocketAndPipeHaveTheRightsAskedForAndGoAtTheStop) {
  struct Case {
    std::vector<std::string> options;
    u32 mode;
  };
  const Case cases[] = {{{}, 0660}, {{"--socket-mode", "0600"}, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove(folder.path + "/local.qdb");
    Start(c.options);
    EXPECT_EQ(ModeOf(socket), c.mode);
    EXPECT_EQ(ModeOf(server::PipePathOf(socket)), c.mode);
    EXPECT_EQ(WEXITSTATUS(server.stop()), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(server::PipePathOf(socket)));
  }
}

TEST_F(LocalSocket, AStaleSocketIsReplacedAndAnythingElseStays) {
  // A socket file nobody listens on: a server that died.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, socket.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
  Start();
  NcTransportBlock conn{};
  EXPECT_EQ(Login(conn, socket.c_str(), NC_AUTH_OS_USER), 0u);
  tr.disconnect(&conn);
  server.stop();

  // A file that is no socket is never removed.
  { std::ofstream(socket) << "keep"; }
  ServerProcess other;
  EXPECT_FALSE(other.start(folder.path, "local.qdb", {"--socket", socket}, Security::Plain));
  EXPECT_NE(other.failure().find("no socket"), std::string::npos) << other.failure();
  EXPECT_TRUE(std::filesystem::is_regular_file(socket));
}

// The operating-system login only on the local socket; a password proof
// works there as over TCP.
TEST_F(LocalSocket, OsLoginsOnlyOnTheLocalSocketAndPasswordsOnBoth) {
  Start();
  const std::string tcp = "127.0.0.1";
  struct Case {
    const char* what;
    const char* name;
    u8 method;
    std::string user, password;
    ErrorCode status;
  };
  const Case cases[] = {
      {"os login, local socket", socket.c_str(), NC_AUTH_OS_USER, "", "", 0},
      {"os login, TCP", tcp.c_str(), NC_AUTH_OS_USER, "", "", SRV_ERR_OS_LOGIN},
      {"password, local socket", socket.c_str(), NC_AUTH_PASSWORD, "BEN", "ben-pw", 0},
      {"wrong password, local socket", socket.c_str(), NC_AUTH_PASSWORD, "BEN", "guess",
       DB_ERR_LOGIN},
      {"password, TCP", tcp.c_str(), NC_AUTH_PASSWORD, "BEN", "ben-pw", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NcTransportBlock conn{};
    EXPECT_EQ(Login(conn, c.name, c.method, c.user, c.password), c.status);
    tr.disconnect(&conn);
  }
}

TEST_F(LocalSocket, ThePipeAnswersOnlyAProcessWithAnOsLogin) {
  Start();
  EXPECT_EQ(AskPipe().code, SRV_ERR_OS_LOGIN);  // no session at all
  NcTransportBlock byPassword{};
  ASSERT_EQ(Login(byPassword, socket.c_str(), NC_AUTH_PASSWORD, "BEN", "ben-pw"), 0u);
  EXPECT_EQ(AskPipe().code, SRV_ERR_OS_LOGIN);  // a session, but not an OS login

  NcTransportBlock byOs{};
  ASSERT_EQ(Login(byOs, socket.c_str(), NC_AUTH_OS_USER), 0u);
  const Reading own = AskPipe();
  EXPECT_EQ(own.code, 0u);
  EXPECT_EQ(own.name, NC_UnixAccountName(NC_UnixAccountOf(getuid(), getgid())));

  // Requests that are none get nothing, and the server goes on serving.
  for (const Bytes& bad : {Bytes{1, 2, 3}, Bytes(40, 0x41), Request(NC_PROTOCOL_VERSION, 7)}) {
    SCOPED_TRACE(bad.size());
    EXPECT_EQ(SendRaw(bad), "");
  }
  EXPECT_EQ(AskPipe().code, 0u);
  tr.disconnect(&byOs);
  // The login gone, the pipe tells nothing any more.
  bool forgotten = false;
  for (int waited = 0; !forgotten && waited < 5000; waited += 20) {
    forgotten = AskPipe().code == SRV_ERR_OS_LOGIN;
    if (!forgotten) usleep(20 * 1000);
  }
  EXPECT_TRUE(forgotten);
  tr.disconnect(&byPassword);
}

}  // namespace
