// forged_client_test.cpp: a client that speaks the request protocol itself to
// veldr-server, over TLS after proving a real user's password or on the local
// socket as its operating-system user, and sends the permission word 0 (no
// right missing) whatever the user may do: the engine refuses what the
// user's rights, computed from the security tables of a database made by
// veldr-db (for the operating-system user from the Windows login tables by
// its account's SIDs), do not grant.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "db/db_services.h"
#include "db/field.h"
#include "db/flt_match.h"
#include "db/rec_find.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td.h"
#include "db/txn.h"
#include "db/zerorun.h"
#include "dbtool/dbtool.h"
#include "engine/tests/support/packet_builder.h"
#include "engine/tests/support/server_process.h"
#include "engine/tests/support/tcp_transport.h"
#include "nc/nc_access.h"
#include "nc/nc_login.h"
#include "nc/nc_remote.h"
#include "rt/varray.h"
#include "types/cht.h"
#include "tool_support.h"

namespace {

using namespace rt;
using engtest::Packet;
using tooltest::Tool;

constexpr const char* kCompany = "DEMO";
constexpr const char* kFile = "forged.qdb";

struct User {
  const char* id;
  const char* password;
};
// ADMIN a member of SUPER, READER of READONLY (read on every table's data),
// NOBODY of NODATA (no permission row at all).
constexpr User kAdmin{"ADMIN", "admin-pw"}, kReader{"READER", "reader-pw"},
    kNobody{"NOBODY", "nobody-pw"};

// One connection that has proved its user and logged in, and frames each
// request as the client's channel does: over TLS with a user's password, or
// on the server's local socket as the process's operating-system user.
class Wire {
 public:
  Wire(tcptest::Transport& tr, u16 port, const std::string& ca, const User& user) : tr_(tr) {
    connected_ = tr_.connect(&conn_, "127.0.0.1", port) == 0;
    conn_.word[2] = 10000;
    std::string reason;
    if (connected_) connected_ = tr_.secure(&conn_, "ca=" + ca + "\nhost=127.0.0.1\n", reason) == 0;
    EXPECT_TRUE(connected_) << reason;
    if (!connected_) return;
    EXPECT_EQ(tcptest::ProveUser(tr_, &conn_, user.id, user.password), 0u) << user.id;
    logIn(user.id);
  }
  Wire(tcptest::Transport& tr, u16 port, const std::string& socket) : tr_(tr) {
    connected_ = tr_.connect(&conn_, socket.c_str(), port) == 0;
    conn_.word[2] = 10000;
    EXPECT_TRUE(connected_) << socket;
    if (!connected_) return;
    EXPECT_EQ(tcptest::ProveUser(tr_, &conn_, "", "", NC_AUTH_OS_USER), 0u);
    logIn("the operating-system user");
  }
  ~Wire() {
    if (connected_) tr_.disconnect(&conn_);
  }
  // Sends the packet and takes its reply into it: the reply's status.
  u32 run(Packet& p) {
    u8* b = p.ready();
    b[NC_HDR_KIND] = NC_PKT_REQUEST;
    RT_StoreLE16(b + NC_HDR_SEQUENCE, ++sequence_);
    RT_StoreLE32(b + NC_HDR_SESSION, session_);
    RT_StoreLE16(b + NC_HDR_CHECKSUM, NC_PacketChecksum(b));
    if (tr_.send(&conn_, b) != 0 || tr_.receive(&conn_, b, NC_BUFFER_SIZE) != 0) return ~0u;
    sequence_ = RT_LoadLE16(b + NC_HDR_SEQUENCE);
    return p.status();
  }
  // Ends the transaction: committed, or rolled back so that the next
  // request finds it all as it was.
  u32 end(bool commit) {
    Packet p;
    p.op(NC_OP_END_TRANSACTION, commit ? 1 : 0);
    return run(p);
  }

 private:
  void logIn(const std::string& who) {
    u8 p[NC_LOGIN_PACKET_SIZE] = {};
    RT_StoreLE16(p + NC_HDR_LENGTH, NC_LOGIN_PACKET_SIZE - 2);
    p[NC_HDR_KIND] = NC_PKT_LOGIN;
    RT_StoreLE16(p + NC_HDR_SEQUENCE, 1);
    RT_StoreLE32(p + NC_LOGIN_VERSION, NC_PROTOCOL_VERSION);
    RT_StoreLE32(p + NC_LOGIN_CLIENT, NC_CLIENT_KIND);
    RT_StoreLE16(p + NC_HDR_CHECKSUM, NC_PacketChecksum(p));
    EXPECT_EQ(tr_.send(&conn_, p), 0);
    EXPECT_EQ(tr_.receive(&conn_, p, sizeof p), 0);
    EXPECT_EQ(RT_LoadLE32(p + NC_HDR_STATUS), 0u) << who;
    sequence_ = RT_LoadLE16(p + NC_HDR_SEQUENCE);
    session_ = RT_LoadLE32(p + NC_HDR_SESSION);
  }

  tcptest::Transport& tr_;
  NcTransportBlock conn_{};
  bool connected_ = false;
  u16 sequence_ = 0;
  u32 session_ = 0;
};

// What the client would send for a table, taken from the database through
// the record runtime before the server starts.
struct Target {
  u32 storage = 0, stamp = 0;
  std::string layout;  // the key layout block
  std::string record;  // a stored record, in the form it is stored in
  std::string added;   // another record to insert
  std::string key0;    // the key-0 image of `record`
};

// The operating-system user's own SID, as the server's logon pipe names it.
std::string OwnSid() { return "S-1-22-1-" + std::to_string(getuid()); }

class ForgedClient : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    tables_ = CHT_Tables;
    collation_ = DB_Collation;
    saved_ = DB_Services();
    ASSERT_FALSE(folder_.path.empty());
    NC_InstallServerAccess();
    ASSERT_EQ(tr_.load(), 0u) << tr_.tried;
    u32 moduleWord = 0;
    ASSERT_EQ(tr_.init(&moduleWord), 0);
  }
  void TearDown() override {
    DB_InstallServices(saved_);
    CHT_Tables = tables_;
    DB_Collation = collation_;
    DbTest::TearDown();
  }
  std::string Path() const { return folder_.path + "/" + kFile; }
  std::string Socket() const { return folder_.path + "/srv.sock"; }

  static std::string Stored(Rec* rec, RecBuf* b) {
    std::string r(reinterpret_cast<const char*>(DB_RecBufData(b)),
                  static_cast<size_t>(rec->td->storedSize));
    DB_TDConvertRecord(rec->td, r.data(), 1, 0);
    return r;
  }

  static void SetText(Rec* rec, RecBuf* row, u32 field, const std::string& text) {
    DB_RecSetField(rec, row, DB_RecField(rec, field), TYP_TEXT, text.c_str(),
                   static_cast<i32>(text.size() + 1), 0);
  }

  // Inserts a record of the table with the text fields given.
  static void Put(i32 table, std::initializer_list<std::pair<u32, std::string>> texts) {
    Rec* rec = nullptr;
    DB_RecOpen(&rec, table);
    RecBuf* row = DB_RecBufAlloc(rec);
    DB_RecInit(rec, row, 0);
    for (const auto& [field, text] : texts) SetText(rec, row, field, text);
    DB_RecInsert(rec, row, 0);
    DB_RecBufFree(row);
    DB_RecClose(rec);
  }

  // The first record of the table as the target; `change` makes `added`
  // from it.
  template <class F>
  static Target Describe(i32 table, F change) {
    Target t;
    Rec* rec = nullptr;
    DB_RecOpen(&rec, table);
    RecBuf* b = DB_RecBufAlloc(rec);
    EXPECT_NE(DB_RecFind(rec, b, "-"), 0) << table;
    const RemoteTable* remote = NC_Remote(rec->table);
    t.storage = NC_RemoteStorage(remote);
    t.stamp = remote->definition->obj.definition.word0;
    const auto* keys = static_cast<const VArray*>(rec->td->keySegments.block);
    t.layout.assign(reinterpret_cast<const char*>(keys), VA_TotalSize(keys));
    t.record = Stored(rec, b);
    std::string key(256, '\0');
    const u32 n =
        DB_KeyGather(std::span(reinterpret_cast<u8*>(key.data()), key.size()),
                     std::span(reinterpret_cast<const u8*>(t.record.data()), t.record.size()),
                     std::span(DB_TDKeySegments(rec->td, 0), VA_DataLen(keys, 0)));
    key.resize(n);
    t.key0 = key;
    change(rec, b);
    t.added = Stored(rec, b);
    DB_RecBufFree(b);
    DB_RecClose(rec);
    return t;
  }

  // The READONLY role's Permission row, the operating-system user's SID let
  // in as READONLY, and the targets, through the record runtime with the
  // tool's rights.
  void Collect() {
    dbtool::Open(Path());
    DB_TxnBegin();
    Rec* perms = nullptr;
    DB_RecOpen(&perms, DB_TABLE_PERMISSION);
    RecBuf* row = DB_RecBufAlloc(perms);
    DB_RecInit(perms, row, 0);
    SetText(perms, row, DB_PERM_ROLE, "READONLY");
    // Read only: the rights start as "Yes" in a new record.
    const std::pair<u32, i32> values[] = {{DB_PERM_OBJECT_TYPE, DB_OBJTYPE_TABLEDATA},
                                          {DB_PERM_OBJECT_ID, 0},
                                          {DB_PERM_FIRST_RIGHT, 1},
                                          {DB_PERM_FIRST_RIGHT + 1, 0},
                                          {DB_PERM_FIRST_RIGHT + 2, 0},
                                          {DB_PERM_FIRST_RIGHT + 3, 0},
                                          {DB_PERM_FIRST_RIGHT + 4, 0}};
    for (auto [field, value] : values) {
      const FieldDesc* f = DB_RecField(perms, field);
      DB_RecSetField(perms, row, f, f->type, &value, sizeof value, 0);
    }
    DB_RecInsert(perms, row, 0);
    DB_RecBufFree(row);
    DB_RecClose(perms);
    Put(DB_TABLE_WINLOGIN, {{DB_WINLOGIN_SID, OwnSid()}});
    Put(DB_TABLE_WINACCESS, {{DB_WINACCESS_SID, OwnSid()},
                             {DB_WINACCESS_ROLE, "READONLY"},
                             {DB_WINACCESS_COMPANY, ""}});
    DB_TxnEnd(1);

    customer_ = Describe(dbtool::kCustomerTable, [](Rec* rec, RecBuf* b) {
      SetText(rec, b, dbtool::kCustomerNo, "Z-FORGED");
    });
    // `added` lets the SID in as a member of SUPER.
    winAccess_ = Describe(DB_TABLE_WINACCESS,
                          [](Rec* rec, RecBuf* b) { SetText(rec, b, DB_WINACCESS_ROLE, "SUPER"); });
    winLogin_ = Describe(DB_TABLE_WINLOGIN, [](Rec*, RecBuf*) {});
    users_ = Describe(DB_TABLE_USER, [](Rec*, RecBuf*) {});
    Rec* users = nullptr;
    DB_RecOpen(&users, DB_TABLE_USER);
    const FieldDesc* pw = DB_RecField(users, DB_USER_PASSWORD);
    password_ = {pw->offset, static_cast<u32>(DB_FieldSize(pw))};
    DB_RecClose(users);
  }

  void Make() {
    ASSERT_EQ(Tool({"create", Path()}), 0);
    for (const User& u : {kAdmin, kReader, kNobody})
      ASSERT_EQ(Tool({"add-user", Path(), u.id, "--password", u.password}), 0) << u.id;
    for (const char* role : {"READONLY", "NODATA"}) ASSERT_EQ(Tool({"add-role", Path(), role}), 0);
    ASSERT_EQ(Tool({"add-member", Path(), kAdmin.id, "SUPER"}), 0);
    ASSERT_EQ(Tool({"add-member", Path(), kReader.id, "READONLY"}), 0);
    ASSERT_EQ(Tool({"add-member", Path(), kNobody.id, "NODATA"}), 0);
    ASSERT_EQ(Tool({"sample", Path(), "--company", kCompany, "--seed", "7"}), 0);
    dbtool::InstallServices(kCompany);
    ASSERT_RUNS({ Collect(); });
    dbtest::raise([] { dbtool::Close(); });
    dbtool::RestoreServices();
    ASSERT_NE(customer_.storage, 0u);
    ASSERT_TRUE(server_.start(folder_.path, kFile, {"--socket", Socket()})) << server_.failure();
  }

  static Packet& Select(Packet& p, const Target& t) { return p.sel(t.storage, t.stamp); }
  static Packet& Lock(Packet& p, const Target& t) {
    return Select(p, t).op(NC_OP_LOCK_TABLE, 1).bytes(t.layout);
  }
  // A record write with the stamp that skips the version check and the
  // permission word 0: the client claims that no right is missing.
  static Packet& Write(Packet& p, const Target& t, u8 op, const std::string& image) {
    return Select(p, t).op(op).w(~0u).w(0).image(image);
  }
  // The write `op` of the target's record (INSERT: its added one), the
  // table locked first.
  static Packet& Change(Packet& p, const Target& t, u8 op) {
    return Write(Lock(p, t), t, op,
                 op == NC_OP_INSERT   ? t.added
                 : op == NC_OP_DELETE ? t.key0
                                      : t.record);
  }
  // A FIND of up to `count` records from the first.
  static Packet& Find(Packet& p, const Target& t, u8 count = 1) {
    return Select(p, t)
        .key(0)
        .op(NC_OP_FIND, count)
        .w(0)
        .w('=' | '>' << 8)
        .image(std::string(4, '\0'));
  }
  // The passwords of the User records the wire reads, each "" when blank.
  std::vector<std::string> Passwords(Wire& wire) {
    Packet p;
    Find(p, users_, 10);
    EXPECT_EQ(wire.run(p), 0u);
    std::vector<std::string> out;
    for (const std::string& r : engtest::FoundRecords(p)) {
      const std::string pw = r.substr(password_.first, password_.second);
      out.push_back(pw.substr(0, pw.find('\0')));
    }
    return out;
  }

  servertest::TempFolder folder_;
  servertest::ServerProcess server_;
  tcptest::Transport tr_;
  Target customer_, winAccess_, winLogin_, users_;
  std::pair<u32, u32> password_;  // the password field's offset and size
  DbServices saved_{};
  CharTables tables_;
  DbCollation collation_;
};

TEST_F(ForgedClient, TheEngineRefusesWhatTheUserMayNotDoWhateverThePermissionWordSays) {
  Make();
  const struct {
    const User& user;
    const char* what;
    u8 op;  // 0: a FIND
    u32 status;
  } cases[] = {
      {kReader, "find", 0, 0},
      {kReader, "insert", NC_OP_INSERT, DB_ERR_NO_INSERT},
      {kReader, "modify", NC_OP_MODIFY, DB_ERR_NO_MODIFY},
      {kReader, "delete", NC_OP_DELETE, DB_ERR_NO_DELETE},
      {kNobody, "find", 0, DB_ERR_NO_READ},
      {kNobody, "insert", NC_OP_INSERT, DB_ERR_NO_INSERT},
      // The same packets do what they say for a member of SUPER.
      {kAdmin, "insert", NC_OP_INSERT, 0},
      {kAdmin, "modify", NC_OP_MODIFY, 0},
      {kAdmin, "delete", NC_OP_DELETE, 0},
  };
  for (const auto& c : cases) {
    Wire wire(tr_, server_.port(), server_.certificate(), c.user);
    Packet p;
    if (c.op == 0)
      Find(p, customer_);
    else
      Change(p, customer_, c.op);
    EXPECT_EQ(wire.run(p), c.status ? c.status | NC_STATUS_ERROR_BIT : 0)
        << c.user.id << " " << c.what;
    EXPECT_EQ(wire.end(false), 0u);
  }
}

// An operating-system login on the local socket gets the rights of the
// roles WinAccess names for its account's SIDs, as its client's Windows
// logon computes them; a change of the tables by another session holds for
// its next request.
TEST_F(ForgedClient, AnOsLoginHasTheRightsOfItsWindowsLogin) {
  Make();
  Wire admin(tr_, server_.port(), server_.certificate(), kAdmin);
  Wire os(tr_, server_.port(), Socket());
  struct Case {
    const char* what;
    u8 op;  // 0: a FIND
    u32 status;
  };
  // Each case on the wire, the transaction rolled back after it.
  const auto expect = [&](Wire& wire, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Packet p;
      if (c.op == 0)
        Find(p, customer_);
      else
        Change(p, customer_, c.op);
      EXPECT_EQ(wire.run(p), c.status ? c.status | NC_STATUS_ERROR_BIT : 0);
      EXPECT_EQ(wire.end(false), 0u);
    }
  };
  const std::vector<std::string> blank(3, "");

  // READONLY: it reads, and the others' passwords are blank (no User
  // record is its own).
  expect(os, {{"read-only find", 0, 0},
              {"read-only insert", NC_OP_INSERT, DB_ERR_NO_INSERT},
              {"read-only modify", NC_OP_MODIFY, DB_ERR_NO_MODIFY},
              {"read-only delete", NC_OP_DELETE, DB_ERR_NO_DELETE}});
  EXPECT_EQ(Passwords(os), blank);

  // Another session lets the SID in as a member of SUPER too: the next
  // request may write and reads the stored passwords; so does a new login.
  Packet grant;
  Change(grant, winAccess_, NC_OP_INSERT);
  ASSERT_EQ(admin.run(grant), 0u);
  ASSERT_EQ(admin.end(true), 0u);
  expect(os, {{"super insert", NC_OP_INSERT, 0},
              {"super modify", NC_OP_MODIFY, 0},
              {"super delete", NC_OP_DELETE, 0}});
  for (const std::string& pw : Passwords(os)) EXPECT_FALSE(pw.empty());
  {
    Wire again(tr_, server_.port(), Socket());
    expect(again, {{"new login, super insert", NC_OP_INSERT, 0}});
  }

  // The SID's Windows login removed while security stays defined: no
  // right at all, as the client's logon would refuse it.
  Packet revoke;
  Change(revoke, winLogin_, NC_OP_DELETE);
  ASSERT_EQ(admin.run(revoke), 0u);
  ASSERT_EQ(admin.end(true), 0u);
  expect(os, {{"no Windows login, find", 0, DB_ERR_NO_READ},
              {"no Windows login, insert", NC_OP_INSERT, DB_ERR_NO_INSERT}});
}

}  // namespace
