// The server connection: connecting and replacing it, the lock object's
// objection, disconnecting, and the power-listener slots (suspend refused
// while server work is outstanding, the pending-suspend lock refusal,
// suspend, resume to the same names, a resume that finds another database).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_util.h"
#include "nc/nc_adslib.h"
#include "nc/nc_server.h"
#include "rt/err_text.h"
#include "rt/pm.h"
#include "support/nc_fakes.h"

using namespace rt;
using namespace nctest;

namespace {

// Runs connect, disconnect, suspend and resume against a faked transport and server and checks the
// order of their side effects. The database hooks and the transport entries append to one shared
// list, so a test can compare the sequence across both layers. The list grows until it is cleared,
// so a test clears it before a later step it wants to see alone. Other globals steer the fakes:
// one is the reopen hook's answer, another the transaction the server code sees as the top. The
// fixture installs all this before a test, and afterwards frees a connection that is left before
// it puts the saved hooks back.
std::vector<std::string> g_calls;
u32 g_otherDatabase = 0;
// The suspend test links g_inner to g_outer and makes the inner one the top. The work flag is set
// on the outer one alone, so the query has to follow the chain to find it.
TxnFrame g_outer{}, g_inner{};
TxnFrame* g_top = nullptr;

void dbOpen(ServerConnection*) { g_calls.push_back("db open"); }
u32 dbReopen(ServerConnection*) {
  g_calls.push_back("db reopen");
  // Nonzero means the resumed server has a different database, and the connection is then dropped;
  // 0 keeps it.
  return g_otherDatabase;
}
void dbRelease(ServerConnection*) { g_calls.push_back("db release"); }
const NcDatabaseHooks kHooks = {.open = dbOpen, .reopen = dbReopen, .release = dbRelease};

TxnFrame* txnTop() { return g_top; }

std::string g_connectServer;
i16 connectLogged(NcTransportBlock*, const char* server, i32) {
  // Kept as a std::string, because the name the transport is handed is a temporary copy that is
  // gone after the connect.
  g_connectServer = server;
  g_calls.push_back("connect " + g_connectServer);
  return 0;
}
i16 disconnectLogged(NcTransportBlock*) {
  g_calls.push_back("disconnect");
  return 0;
}

// A child of the lock object that does not let the login go.
uptr objecting(void* block, u32 msg, u32 flags, uptr arg) {
  // Answering 1 to the query is the objection. Other messages go to the default handler, so the
  // block is otherwise an ordinary one that the test can free.
  if (msg == NC_MSG_LOCK_QUERY) return 1;
  return MEM_DefaultHandler(block, msg, flags, arg);
}

class ServerTest : public FakeLibsTest {
 protected:
  void SetUp() override {
    FakeLibsTest::SetUp();
    g_calls.clear();
    g_otherDatabase = 0;
    g_top = nullptr;
    transport().connect = connectLogged;
    transport().disconnect = disconnectLogged;
    // The connect calls take no net type; the connection gets it from these settings and keeps it
    // in names.netType.
    std::strcpy(NC_Settings().netType, kNetType);
    savedHooks = NC_SetDatabaseHooks(&kHooks);
    savedTxn = NC_SetTxnTopSource(txnTop);
    // No directory, whatever the machine's LDAP configuration and host name.
    ::setenv("LDAPNOINIT", "1", 1);
    AdsSettings none;
    none.dnsLookup = false;
    ADS_Configure(none);
  }
  void TearDown() override {
    // Freed inside RaisedBy, so that an error while ending the connection fails the test. It comes
    // before the hooks are put back, so that what it calls still reaches the recording ones.
    EXPECT_EQ(RaisedBy([] {
                if (ServerConnection* c = NC_Connection()) MEM_Free(c);
              }).code,
              0u);
    NC_SetDatabaseHooks(&savedHooks);
    NC_SetTxnTopSource(savedTxn);
    NC_Settings() = NcSettings{};
    ADS_Configure(AdsSettings{});
    FakeLibsTest::TearDown();
  }
  // Expects the connect to raise nothing and returns the current connection. A failed expectation
  // does not stop the test, so the result can be null and callers check it themselves.
  static ServerConnection* Connect(const char* server, const char* guid = nullptr) {
    EXPECT_EQ(RaisedBy([&] {
                if (guid)
                  DB_ConnectServerByGuid(server, 0, guid);
                else
                  DB_ConnectServer(server, 0);
              }).code,
              0u);
    return NC_Connection();
  }
  // One database-level request through the request buffer: 0 or what it raised.
  static ErrorCode Request() {
    // The whole exchange runs inside RaisedBy, so a missing connection comes back as a code,
    // whichever step raises it.
    return RaisedBy([] {
             const u8 word[4] = {NC_OP_SERVER_WORD, 0, 0, 0};
             NC_BeginRequest(0, 4);
             NC_PutBytes(word, 4);
             NC_EndRequest();
             // The reply is read to its last word, so that nothing of it is left for the next
             // request.
             NC_SendRequest(0);
             while (NC_ReplyLeft()) NC_ReadWord();
           })
        .code;
  }

  NcDatabaseHooks savedHooks{};
  NcTxnTopFn savedTxn = nullptr;
};

TEST_F(ServerTest, ConnectMakesTheConnectionAndDisconnectEndsIt) {
  ServerConnection* c = Connect("srv.example");
  ASSERT_NE(c, nullptr);
  // The name is upper-cased before it is stored and before the transport sees it: "srv.example"
  // arrives as "SRV.EXAMPLE" in both places.
  EXPECT_STREQ(c->names.serverName, "SRV.EXAMPLE");
  EXPECT_STREQ(c->names.netType, kNetType);
  EXPECT_EQ(g_connectServer, "SRV.EXAMPLE");
  // The open hook runs after the transport connect, when there is a channel to work over.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"connect SRV.EXAMPLE", "db open"}));
  // The listener table comes first: the power manager calls through it.
  EXPECT_EQ(*reinterpret_cast<const PowerListenerOps* const*>(c), c->listener);
  EXPECT_EQ(c->registered, 1u);
  EXPECT_NE(NC_LockObject(), nullptr);
  // The channel is the connection's child; the connection outlives the call.
  ASSERT_NE(c->channel, nullptr);
  EXPECT_EQ(MEM_GetOwner(c->channel), c);
  EXPECT_EQ(NC_Buffer(), &c->buffer);
  EXPECT_EQ(c->buffer.connected, 1u);
  EXPECT_EQ(c->buffer.network, 1u);
  // The session handle stays in the header part of the buffer, so later requests carry it without
  // being given it; the packet sent below shows the same 0x77.
  EXPECT_EQ(RT_LoadLE32(c->buffer.buffer + NC_HDR_SESSION), 0x77u);
  EXPECT_EQ(Request(), 0u);
  EXPECT_EQ(Server().sent.back()[NC_HDR_BODY], NC_OP_SERVER_WORD);
  EXPECT_EQ(Word(Server().sent.back(), NC_HDR_SESSION), 0x77u);

  g_calls.clear();
  EXPECT_EQ(RaisedBy([] { DB_DisconnectServer(); }).code, 0u);
  EXPECT_EQ(NC_Connection(), nullptr);
  EXPECT_EQ(NC_Buffer(), nullptr);
  EXPECT_EQ(NC_LockObject(), nullptr);
  // The release hook comes first, while the transport is still connected.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"db release", "disconnect"}));
  EXPECT_EQ(Request(), NC_ERR_NOT_CONNECTED);
}

TEST_F(ServerTest, ALocalConnectionIsLeftByTheServerDisconnect) {
  // An empty server name selects the local engine, which shows as network 0 in the channel and in
  // the buffer.
  ServerConnection* c = Connect("");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->channel->network, 0u);
  EXPECT_EQ(c->buffer.network, 0u);
  EXPECT_EQ(RT_LoadLE32(c->buffer.buffer + NC_HDR_SESSION), 1u);  // the fake engine's handle
  EXPECT_EQ(Request(), 0u);
  // The call raises nothing and still leaves the connection in place; TearDown frees it.
  EXPECT_EQ(RaisedBy([] { DB_DisconnectServer(); }).code, 0u);
  EXPECT_EQ(NC_Connection(), c);
}

TEST_F(ServerTest, ASecondConnectReplacesTheConnectionUnlessTheLockObjectObjects) {
  ServerConnection* c = Connect("one");
  ASSERT_NE(c, nullptr);
  NcChannel* channel = c->channel;
  // The packet count before the refused connect; an equal count afterwards proves that nothing was
  // sent on the old channel.
  const size_t sent = Server().sent.size();
  void* child = nullptr;
  {
    OwnerFrame frame;
    // While this frame is pushed, new blocks are owned by the lock object, which makes the
    // allocation its child. The frame is popped straight after, so that later blocks do not join
    // it.
    EXC_PushFrame(&frame, NC_LockObject());
    child = MEM_AllocZero(4);
    EXC_PopFrame(&frame);
  }
  MEM_SetHandler(child, objecting);

  // The objection unwinds without a message and changes nothing.
  rttest::shownMessages().clear();
  // The region answers 1 for a call that was unwound. It is told to show messages, so the empty
  // list below means that there was none.
  EXPECT_EQ(rttest::region(EXC_REPORT_SHOW, [] { DB_ConnectServer("two", 0); }), 1);
  EXPECT_TRUE(rttest::shownMessages().empty());
  EXPECT_EQ(NC_Connection(), c);
  EXPECT_EQ(c->channel, channel);
  EXPECT_STREQ(c->names.serverName, "ONE");
  EXPECT_EQ(c->buffer.connected, 1u);
  EXPECT_EQ(Server().sent.size(), sent);
  EXPECT_EQ(Request(), 0u);

  // Without it the old connection goes (with its lock object) and a new one comes.
  MEM_Free(child);
  g_calls.clear();
  ServerConnection* d = Connect("two");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->names.serverName, "TWO");
  // The old connection's release and disconnect are both done before the new transport connect
  // begins.
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"db release", "disconnect", "connect TWO", "db open"}));
  EXPECT_EQ(Request(), 0u);
}

// The number above the base is a system error: taking the base off again gives the 111 that the
// raised text must show.
i16 refuseConnect(NcTransportBlock*, const char*, i32) { return -(NC_TCP_ERRNO_BASE + 111); }

TEST_F(ServerTest, AFailedConnectLeavesNoConnection) {
  transport().connect = refuseConnect;
  const Raised r = RaisedBy([] { DB_ConnectServer("srv", 0); });
  EXPECT_EQ(r.code, NC_ERR_TRANSPORT);
  EXPECT_NE(r.text.find("system error 111"), std::string::npos) << r.text;
  EXPECT_EQ(NC_Connection(), nullptr);
  EXPECT_EQ(NC_Buffer(), nullptr);

  // A name that does not fit is refused before anything changes.
  transport().connect = connectLogged;
  ServerConnection* c = Connect("srv");
  EXPECT_EQ(RaisedBy([] { DB_ConnectServer(std::string(251, 'x').c_str(), 0); }).code,
            NC_ERR_SERVER_NAME_LONG);
  EXPECT_EQ(NC_Connection(), c);
}

// ---- the power listener --------------------------------------------------------------------

u32 g_queryDuringCallback = 9;
u32 g_reasonDuringCallback = 0;
// Runs as the progress-open hook, in the middle of NC_ServerCallback, and asks for a suspend from
// there. The answer starts at 9, which is neither yes nor no, so a hook that was not called would
// show.
uptr openAndQuery(TextId, u32) {
  g_queryDuringCallback = NC_QuerySuspend(NC_Connection(), nullptr, 0, &g_reasonDuringCallback);
  return 1;
}

TEST_F(ServerTest, ASuspendIsRefusedWhileServerWorkIsOutstanding) {
  ServerConnection* c = Connect("srv");
  ASSERT_NE(c, nullptr);
  u32 reason = 0;

  // The outermost write transaction has sent work to the server.
  g_outer.serverWork = 1;
  g_inner.outer = &g_outer;
  g_top = &g_inner;
  EXPECT_EQ(NC_QuerySuspend(c, nullptr, 0, &reason), 0u);
  EXPECT_EQ(reason, NC_TEXT_SERVER_WORK);
  EXPECT_EQ(PM_QuerySuspend(PM_Instance()), 0u);  // the power manager asks the same slot
  // A refused query must not leave the flag set, or write locks would be refused although no
  // suspend is coming.
  EXPECT_EQ(c->suspendPending, 0u);
  g_outer.serverWork = 0;  // a transaction without server work
  EXPECT_EQ(NC_QuerySuspend(c, nullptr, 0, &reason), 1u);
  // An agreed query leaves the suspend pending, so it is cancelled before the next step.
  NC_SuspendCancelled(c);
  g_top = nullptr;  // it has ended

  // A server callback is being handled (the local engine calls the relay directly).
  const DbProgressOpenFn saved = DB_ProgressOpen;
  DB_ProgressOpen = openAndQuery;
  EXPECT_EQ(NC_ServerCallback(0, 0, 0, NC_CB_OPEN, 0x1300D2, 183), 1u);
  DB_ProgressOpen = saved;
  EXPECT_EQ(g_queryDuringCallback, 0u);
  EXPECT_EQ(g_reasonDuringCallback, NC_TEXT_SERVER_WORK);
  // Closes with the 1 that the open returned. This ends the callback, without which the query
  // below would be refused again.
  NC_ServerCallback(0, 0, 1, NC_CB_CLOSE, 0, 0);

  // Otherwise it is agreed, and a write lock is refused until it ends.
  EXPECT_EQ(RaisedBy([] { NC_CheckLockAllowed(); }).code, 0u);
  EXPECT_EQ(NC_QuerySuspend(c, nullptr, 0, &reason), 1u);
  EXPECT_EQ(RaisedBy([] { NC_CheckLockAllowed(); }).code, NC_ERR_SUSPEND_PENDING);
  NC_SuspendCancelled(c);
  EXPECT_EQ(RaisedBy([] { NC_CheckLockAllowed(); }).code, 0u);
  EXPECT_EQ(NC_QuerySuspend(c, nullptr, 0, &reason), 1u);
  // The pending state has two ends: the cancel above and the suspend itself. Both must allow write
  // locks again.
  NC_Suspend(c);
  EXPECT_EQ(RaisedBy([] { NC_CheckLockAllowed(); }).code, 0u);
}

// A handle other than the first login's 0x77 shows that the resume stores the new one. It is set
// before the default handling, which builds the reply.
void loginWithHandle88(FakeServer& s, const Packet& p) {
  s.sessionHandle = 0x88;
  FakeServer::Default(s, p);
}

TEST_F(ServerTest, SuspendClosesTheChannelAndResumeReconnectsToTheSameNames) {
  ServerConnection* c = Connect("srv");
  ASSERT_NE(c, nullptr);
  g_calls.clear();
  NC_Suspend(c);
  EXPECT_EQ(c->suspended, 1u);
  EXPECT_EQ(c->channel, nullptr);
  EXPECT_EQ(c->buffer.connected, 0u);
  // There is no release here: the connection object lives on, and its database is taken up again
  // by the reopen hook.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"disconnect"}));
  EXPECT_EQ(Request(), NC_ERR_NOT_CONNECTED);

  Server().onPacket = loginWithHandle88;
  g_calls.clear();
  NC_ReconnectByDirectory(c);
  ASSERT_EQ(NC_Connection(), c);
  EXPECT_EQ(c->suspended, 0u);
  // A resume calls the reopen hook and not the open hook, as its answer decides whether the
  // connection may stay.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"connect SRV", "db reopen"}));
  EXPECT_EQ(RT_LoadLE32(c->buffer.buffer + NC_HDR_SESSION), 0x88u);
  EXPECT_EQ(Request(), 0u);
  EXPECT_EQ(Word(Server().sent.back(), NC_HDR_SESSION), 0x88u);
}

TEST_F(ServerTest, AResumeByGuidSaysTheDirectoryIsMissingAndKeepsItsNames) {
  ServerConnection* c = Connect("srv", "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  ASSERT_NE(c, nullptr);
  NC_Suspend(c);
  rttest::shownMessages().clear();
  // SetUp has switched the directory off, so the GUID cannot be looked up. The resume reports this
  // and goes on with the name it already has.
  NC_ReconnectByDirectory(c);
  // The resume queues its message and does not raise it, so it has to be flushed before it can be
  // seen.
  ERR_FlushQueued();
  ASSERT_EQ(rttest::shownMessages().size(), 1u);
  EXPECT_EQ(rttest::shownMessages()[0].code, NC_ERR_NO_DIRECTORY);
  EXPECT_NE(rttest::shownMessages()[0].text.find("{0F1E2D3C-"), std::string::npos);
  ASSERT_EQ(NC_Connection(), c);
  EXPECT_EQ(g_connectServer, "SRV");
  EXPECT_EQ(Request(), 0u);
}

void refuseLogin(FakeServer& s, const Packet& p) {
  s.queued.push_back(Reply(p, NC_ERR_CANNOT_OPEN, NC_LOGIN_PACKET_SIZE - NC_HEADER_SIZE));
}

TEST_F(ServerTest, AResumeThatFindsAnotherDatabaseOrNoServerDropsTheConnection) {
  for (bool otherDatabase : {true, false}) {
    SCOPED_TRACE(otherDatabase ? "another database" : "no server");
    // Put back for each round, because the first connect must succeed; the refusal is set after
    // the suspend and meets the resume alone.
    Server().onPacket = FakeServer::Default;
    ServerConnection* c = Connect("srv");
    ASSERT_NE(c, nullptr);
    NC_Suspend(c);
    g_otherDatabase = otherDatabase;
    if (!otherDatabase) Server().onPacket = refuseLogin;
    g_calls.clear();
    NC_ReconnectByDirectory(c);
    EXPECT_EQ(NC_Connection(), nullptr);
    EXPECT_EQ(NC_Buffer(), nullptr);
    // Searched for and not compared as a whole list, since the two cases need not log the same
    // calls around it.
    EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "db release"), g_calls.end());
    EXPECT_EQ(Request(), NC_ERR_NOT_CONNECTED);
  }
}

}  // namespace
