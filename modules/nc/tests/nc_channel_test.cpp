// The channel: starting the local engine, local sessions and requests, the
// network connect with its login packet and the transport error rule, the
// exchange with server callbacks, and what bad packets from a server do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/db_util.h"
#include "nc/nc_channel.h"
#include "nc/nc_auth.h"
#include "nc/nc_login.h"
#include "nc/nc_server.h"
#include "support/nc_fakes.h"

using namespace rt;
using namespace nctest;

namespace {

// What the fakes were asked, in order ("init 8000 1 0", "terminate", ...).
std::vector<std::string> g_calls;
// Matches a whole entry, not a part of one: "init 8000 1 0 dirty" does not satisfy a search for
// "init 8000 1 0", so a lookup of the plain form also proves that no suffix was logged.
bool called(const std::string& what) {
  return std::find(g_calls.begin(), g_calls.end(), what) != g_calls.end();
}

// ---- the engine's script ---------------------------------------------------------------

struct EngineState {
  // Starts equal to the version the channel expects, so a test that sets nothing gets an engine
  // that starts.
  u32 version = NC_PROTOCOL_VERSION;
  u32 initResult = 0;
  std::string message;  // left in init's buffer
  bool fillMessage = false;
  u32 openResult = 0;
  NcCallbackFn callback = nullptr;
  std::vector<u8> reply;  // what the request entry leaves (empty: a 28-byte reply)
  u32 requestResult = 0;
};
// The fakes are plain function pointers and cannot carry context, so their script lives at
// namespace scope. The fixture's SetUp puts it back to defaults before each test.
EngineState e;

u32 engineVersion() { return e.version; }
// Logs its arguments and marks the entry " dirty" if the message buffer did not arrive empty. A
// caller that left old bytes in the buffer would therefore fail the exact lookups of "init 8000 1
// 0".
u32 engineInit(u32 kb, u32 commit, u32 zero, char* message) {
  g_calls.push_back("init " + std::to_string(kb) + " " + std::to_string(commit) + " " +
                    std::to_string(zero) + (message[0] ? " dirty" : ""));
  // With fillMessage and an empty message, all NC_ENG_MESSAGE_SIZE bytes become 'm' and the copy
  // below moves 0 bytes, so no terminator is left anywhere in the buffer. Without fillMessage the
  // copy takes one byte more than the text, which is its terminator.
  if (e.fillMessage) std::memset(message, 'm', NC_ENG_MESSAGE_SIZE);
  std::memcpy(message, e.message.c_str(), e.message.size() + (e.fillMessage ? 0 : 1));
  return e.initResult;
}
// The handle is written even when openResult is a failure, so a caller has to go by the result and
// not by the handle.
u32 engineOpen(u32* handle, u32 kind, u32 zero, NcCallbackFn callback, u32 period) {
  g_calls.push_back("open " + std::to_string(kind) + " " + std::to_string(zero) + " " +
                    std::to_string(period));
  e.callback = callback;
  *handle = 42;
  return e.openResult;
}
u32 engineClose(u32 handle) {
  g_calls.push_back("close " + std::to_string(handle));
  return 0;
}
u32 engineTerminate() {
  g_calls.push_back("terminate");
  return 0;
}
// Overwrites the start of the caller's packet in place, as many bytes as the scripted reply has.
// With an empty script the request itself stays in the buffer and is read as the reply.
u32 engineRequest(u8* packet) {
  g_calls.push_back("request");
  if (!e.reply.empty()) std::memcpy(packet, e.reply.data(), e.reply.size());
  return e.requestResult;
}

// ---- the transport's logging ---------------------------------------------------------------

struct TransportState {
  std::string initName, resolveName, resolveServer, resolveText, connectServer;
  u32 resolveFlag = 0;
  i32 connectPort = 0, listenPort = 0;
  u32 initA = 0, initB = 0;
  i16 initResult = 0, resolveResult = 0, connectResult = 0;
};
TransportState tr;

// Records the arguments for the test to compare. The module word is filled in whether or not
// initResult reports a failure.
i16 transportInit(u32* moduleWord, const char* name, u32 a, u32 b) {
  tr.initName = name;
  tr.initA = a;
  tr.initB = b;
  *moduleWord = NC_TCP_MODULE;
  return tr.initResult;
}
// Sets just the low 16 bits of the cell and keeps the upper ones, so the port must be taken as a
// 16-bit value; a caller that used the whole cell would also read whatever it held before.
i16 transportResolve(const char* name, uptr* cell, const char* server, u32 flag, const char* text) {
  tr.resolveName = name;
  tr.resolveServer = server;
  tr.resolveFlag = flag;
  tr.resolveText = text;
  *cell = (*cell & ~uptr{0xFFFF}) | 1234;
  return tr.resolveResult;
}
i16 transportConnect(NcTransportBlock*, const char* server, i32 port) {
  tr.connectServer = server;
  tr.connectPort = port;
  return tr.connectResult;
}
i16 transportListen(NcTransportBlock*, const char*, i32 port) {
  tr.listenPort = port;
  return 0;
}
// The transport logs into the same list as the engine. "close" differs from the engine's "close
// 42", but "terminate" is the same word for both, so a test must know which library its channel
// uses.
i16 transportLogged(const char* what) {
  g_calls.push_back(what);
  return 0;
}
i16 transportDisconnect(NcTransportBlock*) { return transportLogged("disconnect"); }
i16 transportClose(NcTransportBlock*) { return transportLogged("close"); }
i16 transportTerminate() { return transportLogged("terminate"); }
// Stands in for the transport's lastError entry in a single connect case: module 0x17 together
// with the result -5 is expected to be raised as 0x1170005.
u16 moduleOf17() { return 0x17; }

// ---- the progress hooks ---------------------------------------------------------------------

struct ProgressState {
  std::vector<std::string> updates;  // "code value" or "code 'text'"
  // Sampled inside the update hook, because the flag is expected to be 0 again by the time the
  // request returns.
  u32 inCallback = 0;
};
ProgressState pr;
// Needs more than 32 bits on purpose: a handle cut to a 32-bit word on its way through a callback
// would no longer compare equal in progressUpdate.
constexpr uptr kWideHandle = 0x123456789ABCull;

uptr progressOpen(TextId, u32) { return kWideHandle; }
// Prefixes the entry with "?" if the handle is not the one progressOpen gave. Text is read up to
// its zero byte, so the channel has to terminate it before the call. The answers differ, 7 for
// text and 1 for other codes, so that a test can tell whose answer went back to the server.
u32 progressUpdate(uptr handle, u32 code, uptr value) {
  pr.inCallback = NC_InServerCallback();
  std::string v = code == NC_CB_TEXT ? "'" + std::string(reinterpret_cast<const char*>(value)) + "'"
                                     : std::to_string(value);
  pr.updates.push_back((handle == kWideHandle ? "" : "?") + std::to_string(code) + " " + v);
  return code == NC_CB_TEXT ? 7 : 1;
}

// Puts the scripted fakes above into the engine and transport tables of the base fixture and swaps
// the progress hooks. A test changes the behaviour through e, tr and Server() and then reads
// g_calls, pr and the sent packets.
class ChannelTest : public FakeLibsTest {
 protected:
  void SetUp() override {
    FakeLibsTest::SetUp();
    // The logs and scripts are globals that outlive a test, so they are cleared here; otherwise
    // calls from an earlier test would satisfy or break the exact comparisons.
    g_calls.clear();
    e = EngineState{};
    tr = TransportState{};
    pr = ProgressState{};
    engine().version = engineVersion;
    engine().init = engineInit;
    engine().open = engineOpen;
    engine().close = engineClose;
    engine().terminate = engineTerminate;
    engine().request = engineRequest;
    transport().init = transportInit;
    transport().resolve = transportResolve;
    transport().connect = transportConnect;
    transport().listen = transportListen;
    transport().disconnect = transportDisconnect;
    transport().close = transportClose;
    transport().terminate = transportTerminate;
    // The hooks are process-wide pointers. They must be saved before they are replaced, since
    // TearDown puts these values back for tests that do not use this fixture.
    savedOpen = DB_ProgressOpen;
    savedUpdate = DB_ProgressUpdate;
    DB_ProgressOpen = progressOpen;
    DB_ProgressUpdate = progressUpdate;
  }
  void TearDown() override {
    DB_ProgressOpen = savedOpen;
    DB_ProgressUpdate = savedUpdate;
    FakeLibsTest::TearDown();
  }

  // Keeps a channel made inside a region beyond it (until the runtime stops).
  static NcChannel* Kept(NcChannel* ch) {
    // Memory made inside a region goes away when the region ends, and RaisedBy runs its work in
    // one. Without the change of owner the pointer would dangle as soon as RaisedBy returned.
    MEM_SetOwner(ch, MEM_DefaultOwner);
    return ch;
  }
  // A network channel logged in to the fake server.
  NcChannel* Connected() {
    NcChannel* ch = nullptr;
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The pointer is set before the connect, so it can be non-null although the connect
    // raised; that case shows up as this failed expectation.
    EXPECT_EQ(RaisedBy([&] {
                ch = Kept(NC_CreateChannel("SRV", 8000, 1, 0));
                NC_ConnectNetwork(ch, NC_CLIENT_KIND, "SRV", kNetType, NC_ServerCallback, 1000);
              }).code,
              0u);
    return ch;
  }
  // A request packet of `bytes` bytes (the rest of the buffer holds 'Q').
  std::vector<u8> Request(u32 bytes = NC_HEADER_SIZE) {
    // The vector has the full buffer size because a reply is written over the request in the same
    // memory. The 'Q' filling makes bytes behind the packet recognisable if something reads too
    // far.
    std::vector<u8> p(NC_BUFFER_SIZE, 'Q');
    std::memset(p.data(), 0, bytes);
    // The length word does not count its own two bytes: a 32-byte packet carries 30.
    RT_StoreLE16(p.data(), static_cast<u16>(bytes - 2));
    return p;
  }

  DbProgressOpenFn savedOpen = nullptr;
  DbProgressUpdateFn savedUpdate = nullptr;
};

// ---- the local engine ------------------------------------------------------------------------

TEST_F(ChannelTest, StartingTheLocalEngineChecksTheVersionAndRaisesInitFailures) {
  struct Case {
    const char* what;
    u32 version;
    u32 initResult;
    std::string message;
    bool fillMessage;
    ErrorCode code;
    std::string text;
  };
  // One character less than the buffer: the last byte has to give way to a terminator, so a
  // completely filled buffer yields NC_ENG_MESSAGE_SIZE - 1 characters in the error text.
  const std::string cut(NC_ENG_MESSAGE_SIZE - 1, 'm');
  // The version is checked before init is called, so the first case must not log an init at all.
  // Of the init results, 5 lets the channel start while OSL_ERR_FILE_NOT_FOUND is raised with the
  // engine's message in its text.
  const Case cases[] = {
      {"version 16 fails before init", 16, 0, "", false, NC_ERR_ENGINE_VERSION, ""},
      {"a message becomes argument 1", 17, OSL_ERR_FILE_NOT_FOUND, "x.qdb", false,
       OSL_ERR_FILE_NOT_FOUND, "The file x.qdb was not found."},
      {"an unterminated message is cut at its buffer", 17, OSL_ERR_FILE_NOT_FOUND, "", true,
       OSL_ERR_FILE_NOT_FOUND, "The file " + cut + " was not found."},
      {"a status is no failure", 17, 5, "", false, 0, ""},
      {"success", 17, 0, "", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    e.version = c.version;
    e.initResult = c.initResult;
    e.message = c.message;
    e.fillMessage = c.fillMessage;
    NcChannel* ch = nullptr;
    // Runs in a region of its own: if the creation raises, the lines after it are skipped and the
    // half-made channel is released with the region. On success the explicit MEM_Free is what ends
    // the engine, which the "terminate" check below relies on.
    const Raised r = RaisedBy([&] {
      ch = NC_CreateChannel("", 8000, 1, 0);
      EXPECT_EQ(ch->engineInitialised, 1u);
      MEM_Free(ch);
    });
    EXPECT_EQ(r.code, c.code);
    // Cases without a text have nothing to compare; for them the code alone decides.
    if (!c.text.empty()) {
      EXPECT_EQ(r.text, c.text);
    }
    EXPECT_EQ(called("init 8000 1 0"), c.version == NC_PROTOCOL_VERSION);
    // Only an initialised engine is terminated (the channel went with its region).
    EXPECT_EQ(called("terminate"), c.code == 0);
  }
}

TEST_F(ChannelTest, LocalSessionRequestsAndClose) {
  NcChannel* ch = nullptr;
  ASSERT_EQ(RaisedBy([&] {
              // A null server name selects the local engine just as the empty string does in the
              // other tests. The channel is kept beyond the region because the requests and the
              // close below still use it.
              ch = Kept(NC_CreateChannel(nullptr, 8000, 1, 0));
              EXPECT_EQ(
                  NC_ConnectNetwork(ch, NC_CLIENT_KIND, "", kNetType, NC_ServerCallback, 1000),
                  42u);
            }).code,
            0u);
  EXPECT_EQ(ch->network, 0u);
  EXPECT_TRUE(called("open 104 0 1000"));
  EXPECT_EQ(e.callback, &NC_ServerCallback);
  EXPECT_EQ(ch->sessionOpen, 1u);
  EXPECT_EQ(ch->sessionHandle, 42u);

  // The engine's reply replaces the request; its length must be sound.
  struct Case {
    // The size the reply claims in its length word, which is not the number of bytes the fake
    // copies.
    u32 replyBytes;  // 0: the request entry fails
    ErrorCode rc;
  };
  // A size is accepted when it is a multiple of four, at least a header and at most the buffer. 27
  // and 30 are not whole words, 24 is shorter than a header, and NC_BUFFER_SIZE + 4 is one word
  // too long.
  const Case cases[] = {
      {36, 0},
      {NC_BUFFER_SIZE, 0},
      {27, NC_ERR_BAD_PACKET},
      {30, NC_ERR_BAD_PACKET},
      {24, NC_ERR_BAD_PACKET},
      {NC_BUFFER_SIZE + 4, NC_ERR_BAD_PACKET},
      {0, NC_ERR_SERVER_GONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replyBytes);
    e.reply = MakePacket(std::max<u32>(c.replyBytes, NC_HEADER_SIZE), NC_PKT_REQUEST, 0);
    // Cut back to the header so that the fake copies no more than that into the packet. The case
    // above NC_BUFFER_SIZE thus claims too much without really writing past the request's memory.
    e.reply.resize(NC_HEADER_SIZE);
    RT_StoreLE16(e.reply.data(), static_cast<u16>(c.replyBytes - 2));
    // For 0 the length word above wraps to 0xFFFE, yet the expected result is the entry's own
    // code: a failure of the request entry is returned before the reply's length matters.
    e.requestResult = c.replyBytes ? 0 : NC_ERR_SERVER_GONE;
    std::vector<u8> packet = Request();
    EXPECT_EQ(NC_ChannelRequest(ch, packet.data()), c.rc);
  }
  EXPECT_EQ(ch->engineInitialised, 1u);  // a failed local request leaves the engine

  g_calls.clear();
  NC_CloseChannel(ch);
  // The session has to be closed while the engine still runs, so the order in the log is part of
  // the check.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"close 42", "terminate"}));
  EXPECT_EQ(ch->engineLoaded + ch->engineInitialised + ch->sessionOpen, 0u);
  // The channel object itself outlives its close, and a request on it is answered with an error
  // code instead of reaching the engine.
  std::vector<u8> packet = Request();
  EXPECT_EQ(NC_ChannelRequest(ch, packet.data()), NC_ERR_NOT_CONNECTED);

  // An open that fails is raised.
  e.openResult = NC_ERR_CANNOT_OPEN;
  EXPECT_EQ(RaisedBy([&] {
              NcChannel* other = NC_CreateChannel("", 8000, 1, 0);
              NC_ConnectNetwork(other, NC_CLIENT_KIND, "", kNetType, NC_ServerCallback, 1000);
            }).code,
            NC_ERR_CANNOT_OPEN);
}

// ---- the network connect ----------------------------------------------------------------------

TEST_F(ChannelTest, NetworkConnectLogsInWithTheLoginPacket) {
  NcChannel* ch = Connected();
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(tr.initName, "nc_fake.so");
  // Only the sum of the two init arguments is compared here; InitResolveAndListenAlone checks each
  // of them with different values.
  EXPECT_EQ(tr.initA + tr.initB, 2u);
  EXPECT_EQ(tr.resolveName, "nc_fake.so");
  EXPECT_EQ(tr.resolveServer, "SRV");
  EXPECT_EQ(tr.resolveFlag, 1u);
  EXPECT_EQ(tr.resolveText, NC_RESOLVE_TEXT);
  EXPECT_EQ(tr.connectServer, "SRV");
  // The port was not given by the caller: it is the 1234 that transportResolve put into the cell,
  // handed on to the connect.
  EXPECT_EQ(tr.connectPort, 1234);

  ASSERT_EQ(Server().sent.size(), 1u);
  Packet login = Server().sent[0];
  ASSERT_EQ(login.size(), NC_LOGIN_PACKET_SIZE);
  // 30 in the length word means a packet of 32 bytes, as the word leaves itself out.
  EXPECT_EQ(Half(login, NC_HDR_LENGTH), 30u);
  EXPECT_EQ(Half(login, NC_HDR_SEQUENCE), 1u);
  EXPECT_EQ(login[NC_HDR_KIND], NC_PKT_LOGIN);
  EXPECT_EQ(Word(login, NC_LOGIN_VERSION), NC_PROTOCOL_VERSION);
  EXPECT_EQ(Word(login, NC_LOGIN_PROGRESS), 1000u);
  EXPECT_EQ(Word(login, NC_LOGIN_CLIENT), NC_CLIENT_KIND);
  // Sealing the copy again computes the checksum over the bytes that arrived. If the result equals
  // the one that was sent, the packet was sealed after its last field had been filled in.
  const u16 checksum = Half(login, NC_HDR_CHECKSUM);
  Seal(login);
  EXPECT_EQ(Half(login, NC_HDR_CHECKSUM), checksum);

  EXPECT_EQ(ch->sessionHandle, 0x77u);
  // Adding the four flags works as one check because each of them is 0 or 1; a sum of 4 means that
  // all are set.
  EXPECT_EQ(ch->sessionOpen + ch->connected + ch->transportLoaded + ch->transportInitialised, 4u);
  EXPECT_EQ(NC_CurrentCallback(), &NC_ServerCallback);
}

// The user's proof goes before the login packet, with the settings' user and
// password; a refused proof raises the server's code and sends no login.
TEST_F(ChannelTest, TheUsersProofPrecedesTheLoginAndItsRefusalEndsTheConnect) {
  NC_Settings().loginUser = "ANNA";
  NC_Settings().loginPassword = "s3cret";
  ASSERT_NE(Connected(), nullptr);
  ASSERT_EQ(Server().proofs.size(), 1u);
  const Packet& sent = Server().proofs[0];
  NcAuthProof proof;
  ASSERT_TRUE(NC_ParseAuthProof(sent.data(), static_cast<u32>(sent.size()), proof));
  EXPECT_EQ(proof.method, NC_AUTH_PASSWORD);
  EXPECT_EQ(proof.user, "ANNA");
  EXPECT_EQ(proof.password, "s3cret");
  EXPECT_EQ(Server().sent.size(), 1u);  // the login, after the proof

  // Two different codes show that the refusal is passed on as the server gave it and not replaced
  // by one fixed login error.
  for (const ErrorCode status : {DB_ERR_LOGIN, NC_ERR_CANNOT_OPEN}) {
    SCOPED_TRACE(status);
    // A fresh server forgets the packets of the previous round, and with them its packet function,
    // which therefore has to be set again before the connect.
    Server() = FakeServer{};
    Server().onPacket = FakeServer::Default;
    Server().proofStatus = status;
    const Raised r = RaisedBy([&] {
      NcChannel* ch = NC_CreateChannel("SRV", 8000, 1, 0);
      NC_ConnectNetwork(ch, NC_CLIENT_KIND, "SRV", kNetType, NC_ServerCallback, 1000);
    });
    EXPECT_EQ(r.code, status);
    EXPECT_EQ(Server().proofs.size(), 1u);
    EXPECT_TRUE(Server().sent.empty());
  }
  NC_Settings().loginUser.clear();
  NC_Settings().loginPassword.clear();
}

// Proofs as the server reads them: what the builder writes comes back; a
// proof that lies about its lengths, kind or checksum is refused.
TEST(AuthProof, OnlyWellFormedProofsAreRead) {
  NcAuthProof in;
  in.user = "ANNA";
  in.password = "pw";
  u8 good[NC_AUTH_PACKET_MAX];
  const u32 size = NC_BuildAuthProof(in, good);
  // Four bytes of user and two of password end up in a packet of 40 bytes, a whole number of
  // words.
  ASSERT_EQ(size, 40u);
  NcAuthProof out;
  ASSERT_TRUE(NC_ParseAuthProof(good, size, out));
  EXPECT_EQ(out.user, "ANNA");
  EXPECT_EQ(out.password, "pw");

  struct Case {
    const char* what;
    u32 offset;
    u8 value;
    // Whether the checksum is computed again after the byte was changed. With a matching checksum
    // the refusal must come from the changed field itself; the checksum case leaves it out, since
    // resealing would repair the packet.
    bool reseal;
  };
  const Case cases[] = {
      {"another kind", NC_HDR_KIND, NC_PKT_LOGIN, true},
      {"a wrong checksum", NC_HDR_CHECKSUM, 0x5A, false},
      {"an unknown method", NC_AUTH_METHOD, 9, true},
      {"a user past the packet", NC_AUTH_USER_LENGTH, 7, true},
      {"a password past the packet", NC_AUTH_PASSWORD_LENGTH, 200, true},
      {"a zero inside the texts", NC_AUTH_TEXTS + 1, 0, true},
      {"an operating-system proof with texts", NC_AUTH_METHOD, NC_AUTH_OS_USER, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u8 bad[NC_AUTH_PACKET_MAX];
    // Each case starts from the intact proof, so exactly one byte differs and the refusal can be
    // put down to it.
    std::memcpy(bad, good, size);
    bad[c.offset] = c.value;
    if (c.reseal) RT_StoreLE16(bad + NC_HDR_CHECKSUM, NC_PacketChecksum(bad));
    EXPECT_FALSE(NC_ParseAuthProof(bad, size, out));
  }
  EXPECT_FALSE(NC_ParseAuthProof(good, size - 4, out));  // the length word says more
  EXPECT_FALSE(NC_ParseAuthProof(good, 16, out));        // shorter than a proof
  // An operating-system proof carries no texts.
  NcAuthProof os;
  os.method = NC_AUTH_OS_USER;
  // Reuses the buffer, so the password proof is gone from here on. The size equals the offset at
  // which the texts would begin.
  ASSERT_EQ(NC_BuildAuthProof(os, good), NC_AUTH_TEXTS);
  ASSERT_TRUE(NC_ParseAuthProof(good, NC_AUTH_TEXTS, out));
  EXPECT_EQ(out.method, NC_AUTH_OS_USER);
  EXPECT_TRUE(out.user.empty() && out.password.empty());
  // One byte over the limit. The builder reports a text it cannot carry by returning size 0, so
  // callers must check for 0 before sending.
  in.user = std::string(NC_AUTH_FIELD_MAX + 1, 'u');
  EXPECT_EQ(NC_BuildAuthProof(in, good), 0u);
  // The length 5 is given because a string made from the literal alone would end at the inner zero
  // and become a valid "AN". The builder refuses what the parser would refuse too, a zero inside a
  // text.
  in.user = std::string("AN\0NA", 5);
  EXPECT_EQ(NC_BuildAuthProof(in, good), 0u);
}

// Login refused: the server answers with an error status.
void refuseLogin(FakeServer& s, const Packet& p) {
  s.queued.push_back(Reply(p, NC_ERR_CANNOT_OPEN, 4));
}
// A login reply whose checksum does not fit its bytes.
void spoilLogin(FakeServer& s, const Packet& p) {
  // Lets the normal answer be queued first and then flips one bit of its checksum, so the reply is
  // good in every other respect.
  FakeServer::Default(s, p);
  s.queued.back()[NC_HDR_CHECKSUM] ^= 1;
}

TEST_F(ChannelTest, ConnectFailuresFollowTheTransportErrorRule) {
  struct Case {
    const char* what;
    const char* netType;
    // For the transport's own errors the system error is the negated result less 1000: -1002 is
    // reported as 2 and -1013 as 13.
    i16 initResult, resolveResult, connectResult;
    bool module17;
    // Null stands for the normal server. The cases that set it are the ones whose connect succeeds
    // and which fail later, at the login.
    void (*server)(FakeServer&, const Packet&);
    ErrorCode code;
    std::string text;
    bool initialised;  // the transport was initialised, so it is terminated
  };
  // The start of the text only, as the system's own explanation may follow it.
  const std::string missing = "The library " + FakeFolder() + "nc_tcp.so could not be loaded";
  const std::string lost = "The network connection to the server failed (system error ";
  const Case cases[] = {
      {"missing library", "tcp", 0, 0, 0, false, nullptr, OSL_ERR_MOD_NOT_FOUND, missing, false},
      {"init", kNetType, -1002, 0, 0, false, nullptr, NC_ERR_TRANSPORT, lost + "2). nc_fake.so",
       false},
      {"resolve", kNetType, 0, -1013, 0, false, nullptr, NC_ERR_TRANSPORT, lost + "13). SRV", true},
      {"connect", kNetType, 0, 0, -1002, false, nullptr, NC_ERR_TRANSPORT, lost + "2). SRV", true},
      {"another module as it is", kNetType, 0, 0, -5, true, nullptr, 0x1170005, "", true},
      {"login refused", kNetType, 0, 0, 0, false, refuseLogin, NC_ERR_CANNOT_OPEN, "", true},
      {"login reply spoilt", kNetType, 0, 0, 0, false, spoilLogin, NC_ERR_CHECKSUM, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    tr.initResult = c.initResult;
    tr.resolveResult = c.resolveResult;
    tr.connectResult = c.connectResult;
    // Assigned in every round, also to null, so that the module of one case does not stay in force
    // for the next.
    transport().lastError = c.module17 ? moduleOf17 : nullptr;
    Server().onPacket = c.server ? c.server : FakeServer::Default;
    const Raised r = RaisedBy([&] {
      NcChannel* ch = NC_CreateChannel("SRV", 8000, 1, 0);
      NC_ConnectNetwork(ch, NC_CLIENT_KIND, "SRV", c.netType, NC_ServerCallback, 1000);
    });
    EXPECT_EQ(r.code, c.code);
    // Compares just the beginning of the raised text; an empty expectation passes with any text.
    EXPECT_EQ(r.text.substr(0, c.text.size()), c.text);
    // The failed channel went with its region and released what it had.
    EXPECT_EQ(called("terminate"), c.initialised);
    // A disconnect is due only after the transport's connect has succeeded, and that is so exactly
    // in the two cases with a server function of their own.
    EXPECT_EQ(called("disconnect"), c.server != nullptr);
  }
}

// ---- the exchange ------------------------------------------------------------------------------

// Three callbacks with sequence numbers of their own, then the reply.
void threeCallbacks(FakeServer& s, const Packet& p) {
  // The login also passes through this function and must get its normal reply, or the channel
  // would not come up.
  if (p[NC_HDR_KIND] != NC_PKT_REQUEST) return FakeServer::Default(s, p);
  s.queued.push_back(Callback(100, 0, NC_CB_OPEN, 0x1300D2, 183));
  s.queued.push_back(Callback(101, 1, NC_CB_VALUE, 50, 0));
  // The length 8 takes the terminating zero along: "Copying" has seven letters, and the zero fills
  // the second word.
  s.queued.push_back(Callback(102, 1, NC_CB_TEXT, 0, 0, std::string("Copying\0", 8)));
  s.queued.push_back(Reply(p));
}

TEST_F(ChannelTest, CallbacksBeforeTheReplyGetAnswersWithTheirOwnSequence) {
  NcChannel* ch = Connected();
  Server().onPacket = threeCallbacks;
  std::vector<u8> packet = Request();
  packet[NC_HDR_KIND] = NC_PKT_CALLBACK_ANSWER;  // requests always go as kind 0
  // The header holds the last sequence used, and sending adds one: 40 here goes out as 41.
  RT_StoreLE16(packet.data() + NC_HDR_SEQUENCE, 40);
  EXPECT_EQ(NC_ChannelRequest(ch, packet.data()), 0u);

  const std::vector<Packet>& sent = Server().sent;
  ASSERT_EQ(sent.size(), 5u);  // login, request, three answers
  EXPECT_EQ(sent[1][NC_HDR_KIND], NC_PKT_REQUEST);
  EXPECT_EQ(Half(sent[1], NC_HDR_SEQUENCE), 41u);
  const u32 answers[] = {1, 1, 7};  // the indicator's id, then the hooks' answers
  for (u32 i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    // A copy, because sealing it below writes into the packet.
    Packet a = sent[2 + i];
    ASSERT_EQ(a.size(), NC_CALLBACK_ANSWER_SIZE);
    EXPECT_EQ(a[NC_HDR_KIND], NC_PKT_CALLBACK_ANSWER);
    EXPECT_EQ(a[NC_CB_MARK], NC_CB_MARK_BYTE);
    // An answer repeats the number of the callback it belongs to, 100 to 102, and does not
    // continue the request's 41.
    EXPECT_EQ(Half(a, NC_HDR_SEQUENCE), 100 + i);
    EXPECT_EQ(Word(a, NC_CB_ANSWER), answers[i]);
    const u16 checksum = Half(a, NC_HDR_CHECKSUM);
    Seal(a);
    EXPECT_EQ(Half(a, NC_HDR_CHECKSUM), checksum);
  }
  // The wide handle of the indicator crossed the wire as id 1 and came back whole.
  EXPECT_EQ(pr.updates, (std::vector<std::string>{std::to_string(NC_CB_VALUE) + " 50",
                                                  std::to_string(NC_CB_TEXT) + " 'Copying'"}));
  EXPECT_EQ(pr.inCallback, 1u);
  // The flag must be down again after the request, or later code would still believe it runs
  // inside a callback.
  EXPECT_EQ(NC_InServerCallback(), 0u);
  EXPECT_EQ(ch->connected, 1u);
}

// The inline text fills its packet to the end: the callback sees exactly it,
// never the bytes behind the packet.
void unterminatedText(FakeServer& s, const Packet& p) {
  if (p[NC_HDR_KIND] != NC_PKT_REQUEST) return FakeServer::Default(s, p);
  // Opens an indicator first, so that the text callback has the id 1 to refer to.
  s.queued.push_back(Callback(7, 0, NC_CB_OPEN, 0x1300D2, 183));
  s.queued.push_back(Callback(8, 1, NC_CB_TEXT, 0, 0, "ABCDEFGH"));
  s.queued.push_back(Reply(p));
}

TEST_F(ChannelTest, AnUnterminatedCallbackTextIsBoundedByItsPacket) {
  NcChannel* ch = Connected();
  Server().onPacket = unterminatedText;
  std::vector<u8> packet = Request(200);  // leaves its bytes behind the short callback
  // Request has zeroed these 200 bytes, and a zero right behind the short callback would end the
  // text by accident. With 'Q' there, reading past the packet would show up as extra letters in
  // the update.
  std::memset(packet.data() + NC_HEADER_SIZE, 'Q', 200 - NC_HEADER_SIZE);
  EXPECT_EQ(NC_ChannelRequest(ch, packet.data()), 0u);
  EXPECT_EQ(pr.updates, (std::vector<std::string>{std::to_string(NC_CB_TEXT) + " 'ABCDEFGH'"}));
}

// ---- bad packets from a server ------------------------------------------------------------------

// Replies to requests made by `spoil` from a good reply.
void (*g_spoil)(Packet&) = nullptr;
// The change to make comes in through g_spoil because the server's packet function is a plain
// pointer without context. It starts from a sound reply with 8 bytes of body, so one defect is
// tested at a time.
void spoiltReply(FakeServer& s, const Packet& p) {
  if (p[NC_HDR_KIND] != NC_PKT_REQUEST) return FakeServer::Default(s, p);
  Packet r = Reply(p, 0, 8);
  g_spoil(r);
  s.queued.push_back(r);
}
void endlessCallbacks(FakeServer& s, const Packet& p) {
  // Everything but the login is answered with another callback, including the client's answers to
  // the callbacks before, so a reply never comes.
  if (p[NC_HDR_KIND] == NC_PKT_LOGIN) return FakeServer::Default(s, p);
  s.queued.push_back(Callback(5, 0, NC_CB_VALUE, 1, 0));
}
void nothing(FakeServer&, const Packet&) {}

TEST_F(ChannelTest, BadPacketsFailTheRequestAndCloseTheChannel) {
  struct Case {
    const char* what;
    void (*spoil)(Packet&);
    void (*server)(FakeServer&, const Packet&);
    ErrorCode rc;
  };
  const Case cases[] = {
      {"wrong checksum", [](Packet& r) { r[NC_HDR_CHECKSUM] ^= 0x40; }, spoiltReply,
       NC_ERR_CHECKSUM},
      {"shorter than a header",
       [](Packet& r) {
         // The new length word and checksum agree with the 24 bytes that are left, so it is the
         // size that gets the packet refused.
         r.resize(24);
         RT_StoreLE16(r.data(), 22);
         Seal(r);
       },
       spoiltReply, NC_ERR_BAD_PACKET},
      {"not whole words",
       [](Packet& r) {
         // 33 stands for a packet of 35 bytes, which is not a multiple of four.
         RT_StoreLE16(r.data(), 33);
         Seal(r);
       },
       spoiltReply, NC_ERR_BAD_PACKET},
      {"longer than the buffer",
       [](Packet& r) {
         // With the two bytes of the length word this claims NC_BUFFER_SIZE + 4, the first
         // multiple of four that no longer fits.
         RT_StoreLE16(r.data(), NC_BUFFER_SIZE + 2);
         Seal(r);
       },
       spoiltReply, NC_ERR_BAD_PACKET},
      {"a negative length word",
       [](Packet& r) {
         // As a signed 16-bit number 0xFFFE is -2, which gives a packet of 0 bytes; read as
         // unsigned it would be far larger than the buffer. It is refused either way.
         RT_StoreLE16(r.data(), 0xFFFE);
         Seal(r);
       },
       spoiltReply, NC_ERR_BAD_PACKET},
      {"a callback too short for its fields",
       [](Packet& r) {
         // The 8 bytes of body are enough for this reply but too few for the fields of a callback,
         // so the size must be checked against the kind before those fields are read.
         r[NC_HDR_KIND] = NC_PKT_CALLBACK;
         Seal(r);
       },
       spoiltReply, NC_ERR_BAD_PACKET},
      {"the request's sequence + 2",
       [](Packet& r) {
         // A good reply already carries the request's sequence + 1; one more makes it + 2.
         RT_StoreLE16(r.data() + NC_HDR_SEQUENCE, RT_LoadLE16(r.data() + NC_HDR_SEQUENCE) + 1);
         Seal(r);
       },
       spoiltReply, NC_ERR_SEQUENCE},
      {"endless callbacks", nullptr, endlessCallbacks, NC_ERR_TOO_MANY_CALLBACKS},
      {"no answer at all", nullptr, nothing, 0x1F40450},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    Server() = FakeServer{};
    Server().onPacket = FakeServer::Default;
    // Every case needs a new channel, as the failure before has closed the last one for good.
    NcChannel* ch = Connected();
    ASSERT_NE(ch, nullptr);
    g_spoil = c.spoil;
    Server().onPacket = c.server;
    std::vector<u8> packet = Request();
    EXPECT_EQ(NC_ChannelRequest(ch, packet.data()), c.rc);
    // The whole log is compared, so each release happens once and the connection is ended before
    // the transport is terminated.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"disconnect", "terminate"}));
    EXPECT_EQ(ch->transport, nullptr);
    EXPECT_EQ(ch->transportLoaded + ch->transportInitialised + ch->connected + ch->sessionOpen, 0u);
    if (c.server == endlessCallbacks) {
      // The 2 are the login and the request; the rest are answers. The limit is therefore reached
      // after NC_MAX_CALLBACKS_PER_REQUEST answers, and the next callback ends the request.
      EXPECT_EQ(Server().sent.size(), 2 + NC_MAX_CALLBACKS_PER_REQUEST);
    }
    packet = Request();
    EXPECT_EQ(NC_ChannelRequest(ch, packet.data()), NC_ERR_NOT_CONNECTED);
  }
}

// An error status is the caller's to map: its sequence is not checked.
void errorWithAnySequence(FakeServer& s, const Packet& p) {
  if (p[NC_HDR_KIND] != NC_PKT_REQUEST) return FakeServer::Default(s, p);
  Packet r = Reply(p, NC_ERR_NO_READ_RIGHT, 8);
  // Far from the expected number. With status 0 a wrong sequence fails the request with
  // NC_ERR_SEQUENCE and closes the channel.
  RT_StoreLE16(r.data() + NC_HDR_SEQUENCE, 999);
  Seal(r);
  s.queued.push_back(r);
}

TEST_F(ChannelTest, AnErrorStatusIsLeftToTheCallerWhateverItsSequence) {
  NcChannel* ch = Connected();
  Server().onPacket = errorWithAnySequence;
  std::vector<u8> packet = Request();
  // The 0 speaks for the exchange alone. The server's refusal stands in the packet's status word,
  // which the caller has to look at separately.
  EXPECT_EQ(NC_ChannelRequest(ch, packet.data()), 0u);
  EXPECT_EQ(RT_LoadLE32(packet.data() + NC_HDR_STATUS), NC_ERR_NO_READ_RIGHT);
  EXPECT_EQ(ch->connected, 1u);
}

// Replies carry the request's first body word back: a test sees whose reply
// it got.
void echoFirstWord(FakeServer& s, const Packet& p) {
  if (p[NC_HDR_KIND] != NC_PKT_REQUEST) return FakeServer::Default(s, p);
  Packet r = Reply(p, 0, 4);
  RT_StoreLE32(r.data() + NC_HDR_BODY, Word(p, NC_HDR_BODY));
  Seal(r);
  s.queued.push_back(r);
}

// A packet sent ahead: its reply is taken later, or the next exchange reads
// it into pages of its own and throws it away, numbering its own packet
// after it; a closed channel has nothing out.
TEST_F(ChannelTest, AReplyOutAheadIsTakenOrThrownAwayByTheNextExchange) {
  NcChannel* ch = Connected();
  Server().onPacket = echoFirstWord;
  // Builds a 32-byte request with a recognisable first body word and the sequence its header
  // starts from, in place of the one an earlier exchange would have left.
  auto marked = [&](u32 word, u16 sequence) {
    std::vector<u8> p = Request(32);
    RT_StoreLE32(p.data() + NC_HDR_BODY, word);
    RT_StoreLE16(p.data() + NC_HDR_SEQUENCE, sequence);
    return p;
  };
  // Neither 0 nor 1, so the checks below show that the call really sets it.
  u32 taken = 9;
  std::vector<u8> p = marked(0xA1, 40);
  ASSERT_EQ(NC_ChannelSendAhead(ch, p.data()), 0u);
  EXPECT_EQ(ch->aheadOut, 1u);
  ASSERT_EQ(NC_ChannelTakeAhead(ch, p.data(), &taken), 0u);
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(RT_LoadLE32(p.data() + NC_HDR_BODY), 0xA1u);
  // From 40 the packet goes out as 41 and its reply carries 42, which stays in the header for the
  // next packet.
  EXPECT_EQ(RT_LoadLE16(p.data() + NC_HDR_SEQUENCE), 42u);
  // The reply has been taken already. Asking again is no error and does not wait for a packet; it
  // just reports 0 taken.
  ASSERT_EQ(NC_ChannelTakeAhead(ch, p.data(), &taken), 0u);
  EXPECT_EQ(taken, 0u);

  std::vector<u8> q = marked(0xB2, 42);
  ASSERT_EQ(NC_ChannelSendAhead(ch, q.data()), 0u);
  // The next packet starts from the header the send left (sequence 43).
  std::vector<u8> r = marked(0xC3, RT_LoadLE16(q.data() + NC_HDR_SEQUENCE));
  ASSERT_EQ(NC_ChannelRequest(ch, r.data()), 0u);
  // The reply to 0xB2 arrives first on the connection. Getting 0xC3 here proves that it was
  // dropped and not handed out as the answer to this request.
  EXPECT_EQ(RT_LoadLE32(r.data() + NC_HDR_BODY), 0xC3u);
  const std::vector<Packet>& sent = Server().sent;
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(Half(sent[sent.size() - 2], NC_HDR_SEQUENCE), 43u);
  // The packet sent ahead used 43 and its reply 44, so the next one has to be 45. Without counting
  // the dropped reply it would go out as 44.
  EXPECT_EQ(Half(sent.back(), NC_HDR_SEQUENCE), 45u);
  EXPECT_EQ(ch->aheadOut, 0u);
  ASSERT_EQ(NC_ChannelTakeAhead(ch, r.data(), &taken), 0u);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(ch->connected, 1u);

  ASSERT_EQ(NC_ChannelSendAhead(ch, q.data()), 0u);
  // Closes with a reply still out. The note of it must go too, or a later take would wait on a
  // connection that no longer exists.
  NC_CloseChannel(ch);
  EXPECT_EQ(ch->aheadOut, 0u);
  EXPECT_EQ(NC_ChannelTakeAhead(ch, q.data(), &taken), 0u);
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(NC_ChannelSendAhead(ch, q.data()), NC_ERR_NOT_CONNECTED);
}

// ---- the further operations
// ----------------------------------------------------------------------

TEST_F(ChannelTest, InitResolveAndListenAlone) {
  NcChannel* ch = nullptr;
  ASSERT_EQ(RaisedBy([&] {
              ch = Kept(NC_CreateChannel("SRV", 8000, 1, 0));
              NC_InitTransport(ch, kNetType, 3, 4);
              EXPECT_EQ(NC_ResolveServer(ch, "HOST"), 1234);
              // Port 0 means the port resolved before, 1234; the second listen below passes 99,
              // which is used as it is.
              NC_Listen(ch, "HOST", 0);
              EXPECT_EQ(tr.listenPort, 1234);
              NC_CloseChannel(ch);
              NC_InitTransport(ch, kNetType, 3, 4);
              NC_Listen(ch, "HOST", 99);
              EXPECT_EQ(tr.listenPort, 99);
            }).code,
            0u);
  // Weighting the first argument by ten checks both values and their order in one number: 3 and 4
  // give 34, swapped they would give 43.
  EXPECT_EQ(tr.initA * 10 + tr.initB, 34u);
  EXPECT_EQ(tr.resolveServer, "HOST");
  // A listening channel is released with "close" where a connected one uses "disconnect". The log
  // holds just the first close, as the second listen is still open.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"close", "terminate"}));
  g_calls.clear();
  NC_CloseChannel(ch);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"close", "terminate"}));
  EXPECT_EQ(RaisedBy([&] { NC_ResolveServer(ch, "HOST"); }).code, NC_ERR_NOT_CONNECTED);

  // The engine started and connected in one call.
  ASSERT_EQ(RaisedBy([&] {
              NcChannel* local = NC_CreateChannel("", 8000, 1, 0);
              // Creating the channel with an empty server name has already started the engine with
              // 8000. It is closed here so that the next call has to start it again with its own
              // 500.
              NC_CloseChannel(local);
              EXPECT_EQ(NC_OpenEngineChannel(local, 500, 0, 0, NC_CLIENT_KIND, "", kNetType,
                                             NC_ServerCallback, 1000),
                        42u);
            }).code,
            0u);
  EXPECT_TRUE(called("init 500 0 0"));
}

}  // namespace
