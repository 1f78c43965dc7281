// forged_client_test.cpp: a client that speaks the request protocol itself to
// veldr-server over TLS, after proving a real user's password, and sends the
// permission word 0 (no right missing) whatever the user may do: the engine
// refuses what the user's rights, computed from the security tables of a
// database made by veldr-db, do not grant.
#include <gtest/gtest.h>

#include <string>

#include "db/db_services.h"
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

// One TLS connection that has proved the user's password and logged in, and
// frames each request as the client's channel does.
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
    u8 p[NC_LOGIN_PACKET_SIZE] = {};
    RT_StoreLE16(p + NC_HDR_LENGTH, NC_LOGIN_PACKET_SIZE - 2);
    p[NC_HDR_KIND] = NC_PKT_LOGIN;
    RT_StoreLE16(p + NC_HDR_SEQUENCE, 1);
    RT_StoreLE32(p + NC_LOGIN_VERSION, NC_PROTOCOL_VERSION);
    RT_StoreLE32(p + NC_LOGIN_CLIENT, NC_CLIENT_KIND);
    RT_StoreLE16(p + NC_HDR_CHECKSUM, NC_PacketChecksum(p));
    EXPECT_EQ(tr_.send(&conn_, p), 0);
    EXPECT_EQ(tr_.receive(&conn_, p, sizeof p), 0);
    EXPECT_EQ(RT_LoadLE32(p + NC_HDR_STATUS), 0u) << user.id;
    sequence_ = RT_LoadLE16(p + NC_HDR_SEQUENCE);
    session_ = RT_LoadLE32(p + NC_HDR_SESSION);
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

 private:
  tcptest::Transport& tr_;
  NcTransportBlock conn_{};
  bool connected_ = false;
  u16 sequence_ = 0;
  u32 session_ = 0;
};

// What the client would send for the Customer table of DEMO, taken from
// the database through the record runtime before the server starts.
struct Target {
  u32 storage = 0, stamp = 0;
  std::string layout;  // the key layout block
  std::string record;  // a stored record, in the form it is stored in
  std::string added;   // the same with another No.
  std::string key0;    // its key-0 image
};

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

  static std::string Stored(Rec* rec, RecBuf* b) {
    std::string r(reinterpret_cast<const char*>(DB_RecBufData(b)),
                  static_cast<size_t>(rec->td->storedSize));
    DB_TDConvertRecord(rec->td, r.data(), 1, 0);
    return r;
  }

  // The READONLY role's Permission row and the target, through the record
  // runtime with the tool's rights.
  void Collect() {
    dbtool::Open(Path());
    DB_TxnBegin();
    Rec* perms = nullptr;
    DB_RecOpen(&perms, DB_TABLE_PERMISSION);
    RecBuf* row = DB_RecBufAlloc(perms);
    DB_RecInit(perms, row, 0);
    DB_RecSetField(perms, row, DB_RecField(perms, DB_PERM_ROLE), TYP_TEXT, "READONLY", 9, 0);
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
    DB_TxnEnd(1);

    Rec* rec = nullptr;
    DB_RecOpen(&rec, dbtool::kCustomerTable);
    RecBuf* b = DB_RecBufAlloc(rec);
    ASSERT_NE(DB_RecFind(rec, b, "-"), 0);
    const RemoteTable* t = NC_Remote(rec->table);
    target_.storage = NC_RemoteStorage(t);
    target_.stamp = t->definition->obj.definition.word0;
    const auto* keys = static_cast<const VArray*>(rec->td->keySegments.block);
    target_.layout.assign(reinterpret_cast<const char*>(keys), VA_TotalSize(keys));
    target_.record = Stored(rec, b);
    std::string key(256, '\0');
    const u32 n = DB_KeyGather(
        std::span(reinterpret_cast<u8*>(key.data()), key.size()),
        std::span(reinterpret_cast<const u8*>(target_.record.data()), target_.record.size()),
        std::span(DB_TDKeySegments(rec->td, 0), VA_DataLen(keys, 0)));
    key.resize(n);
    target_.key0 = key;
    DB_RecSetField(rec, b, DB_RecField(rec, dbtool::kCustomerNo), TYP_TEXT, "Z-FORGED", 9, 0);
    target_.added = Stored(rec, b);
    DB_RecBufFree(b);
    DB_RecClose(rec);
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
    ASSERT_NE(target_.storage, 0u);
    ASSERT_TRUE(server_.start(folder_.path, kFile, {})) << server_.failure();
  }

  Packet& Select(Packet& p) const { return p.sel(target_.storage, target_.stamp); }
  Packet& Lock(Packet& p) const { return Select(p).op(NC_OP_LOCK_TABLE, 1).bytes(target_.layout); }
  // A record write with the stamp that skips the version check and the
  // permission word 0: the client claims that no right is missing.
  Packet& Write(Packet& p, u8 op, const std::string& image) const {
    return Select(p).op(op).w(~0u).w(0).image(image);
  }
  Packet& Find(Packet& p) const {
    return Select(p).key(0).op(NC_OP_FIND, 1).w(0).w('=' | '>' << 8).image(std::string(4, '\0'));
  }

  servertest::TempFolder folder_;
  servertest::ServerProcess server_;
  tcptest::Transport tr_;
  Target target_;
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
    if (c.op == 0) {
      Find(p);
    } else {
      Lock(p);
      Write(p, c.op,
            c.op == NC_OP_INSERT   ? target_.added
            : c.op == NC_OP_DELETE ? target_.key0
                                   : target_.record);
    }
    EXPECT_EQ(wire.run(p), c.status ? c.status | NC_STATUS_ERROR_BIT : 0)
        << c.user.id << " " << c.what;
    Packet end;
    end.op(NC_OP_END_TRANSACTION, 0);  // rolled back: the next case finds it all as it was
    EXPECT_EQ(wire.run(end), 0u);
  }
}

}  // namespace
