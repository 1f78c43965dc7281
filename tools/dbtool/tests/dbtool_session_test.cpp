// dbtool_session_test.cpp: a database made by veldr-db (users, roles,
// memberships, the sample company), opened as the driver opens it, through
// dbm.so and through veldr-server over loopback, with the login services in
// the record runtime: the logins, the rights they give, the FlowFields of the
// sample, and the rename cascade and relations of its tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/db_err.h"
#include "db/db_services.h"
#include "db/flowfield.h"
#include "db/flt_match.h"
#include "db/flt_use.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/rec_trigger.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/relation.h"
#include "db/tests/db_fixture.h"
#include "db/txn.h"
#include "dbtool/dbtool.h"
#include "engine/tests/support/server_process.h"
#include "nc/nc_access.h"
#include "nc/nc_company.h"
#include "nc/nc_database.h"
#include "nc/nc_login.h"
#include "nc/nc_perm.h"
#include "nc/nc_remote.h"
#include "nc/nc_server.h"
#include "types/cht.h"
#include "types/dec.h"
#include "tool_support.h"

namespace {

using namespace rt;
using dbtest::raise;
using tooltest::Dec;
using tooltest::Text;
using tooltest::Tool;
using tooltest::Word;

enum class Backend { Local, Server };

void SetText(Rec* rec, RecBuf* b, u32 field, const std::string& v) {
  DB_RecSetField(rec, b, DB_RecField(rec, field), TYP_TEXT, v.c_str(),
                 static_cast<i32>(v.size() + 1), 0);
}
void SetWord(Rec* rec, RecBuf* b, u32 field, i32 v) {
  const FieldDesc* f = DB_RecField(rec, field);
  DB_RecSetField(rec, b, f, f->type, &v, sizeof v, 0);
}

// Every record of the Rec's filters, in its key's order, given to `each`.
template <class F>
void ForEach(Rec* rec, F&& each) {
  RecBuf* b = DB_RecBufAlloc(rec);
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(rec, b, "-")) {
    do each(b);
    while (DB_RecNext(rec, b, 1) == 1);
  }
  DB_RecBufFree(b);
}

template <class F>
void InTransaction(F&& work) {
  DB_TxnBegin();
  work();
  DB_TxnEnd(1);
}

constexpr const char* kCompany = "DEMO";

// The users the tool makes: ADMIN a member of SUPER; CLERK of CLERK in DEMO
// (reads customers, may not insert them); GUEST of GUEST (inserts items,
// may not read them); OLD expired.
struct User {
  const char* id;
  const char* password;
};
constexpr User kAdmin{"ADMIN", "admin-pw"}, kClerk{"CLERK", "clerk-pw"}, kGuest{"GUEST", "gst"},
    kOld{"OLD", "old-pw"};

// A Permission row: role, table data id, read and insert (0 no, 1 yes).
struct Grant {
  const char* role;
  i32 table;
  i32 read, insert;
};
constexpr Grant kGrants[] = {
    {"CLERK", dbtool::kCustomerTable, 1, 0},
    {"GUEST", dbtool::kItemTable, 0, 1},
};

class SessionTest : public dbtest::DbTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    tables_ = CHT_Tables;
    collation_ = DB_Collation;
    saved_ = DB_Services();
    ASSERT_FALSE(folder_.path.empty());
    NC_InstallServerAccess();
  }
  void TearDown() override {
    Disconnect();
    NC_SetDatabaseHooks(nullptr);
    NC_SetPasswordDigest(nullptr);
    DB_InstallServices(saved_);
    CHT_Tables = tables_;
    DB_Collation = collation_;
    DbTest::TearDown();
  }
  std::string Path() const { return folder_.path + "/" + kFile; }

  // The database made by the tool: with `users`, the users, roles,
  // memberships and Permission rows above; with `sample`, the sample data in
  // DEMO.
  void Make(bool users, bool sample) {
    ASSERT_EQ(Tool({"create", Path()}), 0);
    if (users) {
      for (const User& u : {kAdmin, kClerk, kGuest})
        ASSERT_EQ(Tool({"add-user", Path(), u.id, "--password", u.password}), 0) << u.id;
      ASSERT_EQ(Tool({"add-user", Path(), kOld.id, "--password", kOld.password, "--expires",
                      "2001-01-31"}),
                0);
      for (const char* role : {"CLERK", "GUEST"}) ASSERT_EQ(Tool({"add-role", Path(), role}), 0);
      ASSERT_EQ(Tool({"add-member", Path(), kAdmin.id, "SUPER"}), 0);
      ASSERT_EQ(Tool({"add-member", Path(), kClerk.id, "CLERK", "--company", kCompany}), 0);
      ASSERT_EQ(Tool({"add-member", Path(), kGuest.id, "GUEST"}), 0);
      ASSERT_EQ(Tool({"add-member", Path(), kOld.id, "SUPER"}), 0);
    }
    if (sample) {
      ASSERT_EQ(Tool({"sample", Path(), "--company", kCompany, "--seed", "7"}), 0);
    }
    if (!users) return;
    // The Permission rows, written through the record runtime with the
    // tool's own rights; and the stored password form of ADMIN.
    dbtool::InstallServices("");
    ASSERT_RUNS({
      dbtool::Open(Path());
      InTransaction([&] {
        Rec* rec = nullptr;
        DB_RecOpen(&rec, DB_TABLE_PERMISSION);
        RecBuf* b = DB_RecBufAlloc(rec);
        for (const Grant& g : kGrants) {
          DB_RecInit(rec, b, 0);
          SetText(rec, b, DB_PERM_ROLE, g.role);
          SetWord(rec, b, DB_PERM_OBJECT_TYPE, DB_OBJTYPE_TABLEDATA);
          SetWord(rec, b, DB_PERM_OBJECT_ID, g.table);
          SetWord(rec, b, DB_PERM_FIRST_RIGHT, g.read);
          SetWord(rec, b, DB_PERM_FIRST_RIGHT + 1, g.insert);
          DB_RecInsert(rec, b, 0);
        }
        DB_RecBufFree(b);
        DB_RecClose(rec);
      });
      Rec* users = nullptr;
      DB_RecOpen(&users, DB_TABLE_USER);
      DB_FltSetRangeTyped(users, DB_USER_ID, TYP_TEXT, kAdmin.id, nullptr);
      ForEach(users, [&](RecBuf* b) { storedAdmin_ = Text(users, b, DB_USER_PASSWORD); });
      DB_RecClose(users);
    });
    raise([] { dbtool::Close(); });
    dbtool::RestoreServices();
    ASSERT_EQ(storedAdmin_.size(), 10u);
  }

  // Opens the database as the driver does, with the login services; a
  // server checks the user's ID and password at the connection (ADMIN's
  // unless told).
  void Connect(const std::string& id = kAdmin.id, const std::string& password = kAdmin.password) {
    NC_InstallLoginServices();
    if (GetParam() == Backend::Server) {
      const dbtest::Raised r = ConnectServer(id, password);
      ASSERT_EQ(r.code, 0u) << r.text;
    } else {
      ASSERT_RUNS({
        NC_AttachServerAccess();
        DB_OpenLocalDatabase(Path().c_str(), 0, 0);
      });
    }
    ASSERT_TRUE(DB_IsDatabaseOpen());
    connected_ = true;
  }
  // The connection to the server (started once) as the user: what it raised.
  dbtest::Raised ConnectServer(const std::string& id, const std::string& password) {
    if (!serverStarted_) {
      serverStarted_ = server_.start(folder_.path, kFile, {});
      EXPECT_TRUE(serverStarted_) << server_.failure();
    }
    NC_Settings().loginUser = id;
    NC_Settings().loginPassword = password;
    const std::string name = "127.0.0.1:" + std::to_string(server_.port());
    const dbtest::Raised r = raise([&] { DB_ConnectServer(name.c_str(), 0); });
    NC_Settings().loginUser.clear();
    NC_Settings().loginPassword.clear();
    connected_ = r.code == 0 && DB_IsDatabaseOpen();
    return r;
  }
  void Disconnect() {
    if (!connected_) return;
    connected_ = false;
    raise([] { DB_Logout(); });
    const dbtest::Raised r = raise([&] {
      if (GetParam() == Backend::Server)
        DB_DisconnectServer();
      else
        DB_CloseLocalDatabase();
    });
    EXPECT_EQ(r.code, 0u) << r.text;
  }
  // Logs in and selects DEMO.
  void LoginAs(const User& u) {
    if (GetParam() == Backend::Server) {
      // A server's session is its checked user's only.
      Disconnect();
      Connect(u.id, u.password);
    }
    ASSERT_RUNS({
      ASSERT_EQ(DB_Login(u.id, u.password), 0u);
      DB_OpenCompany(kCompany);
    });
  }

  static constexpr const char* kFile = "made.qdb";
  servertest::TempFolder folder_;
  servertest::ServerProcess server_;
  std::string storedAdmin_;
  bool connected_ = false;
  bool serverStarted_ = false;
  DbServices saved_{};
  CharTables tables_;
  DbCollation collation_;
};

// ---- logins -----------------------------------------------------------------------------

TEST_P(SessionTest, LoginChecksPasswordUserAndExpiry) {
  Make(true, false);
  Connect();
  const struct {
    std::string id, password;
    ErrorCode code;
  } cases[] = {
      {kAdmin.id, kAdmin.password, 0},
      {"admin", kAdmin.password, 0},  // the user ID is a Code value
      {kClerk.id, kClerk.password, 0},
      {kAdmin.id, "admin-PW", DB_ERR_LOGIN},
      {kAdmin.id, "", DB_ERR_LOGIN},
      {kAdmin.id, kClerk.password, DB_ERR_LOGIN},
      {"NOBODY", kAdmin.password, DB_ERR_LOGIN},
      {kOld.id, kOld.password, DB_ERR_LOGIN_EXPIRED},
      {kOld.id, "wrong", DB_ERR_LOGIN},  // a wrong password never tells of the expiry
      // The stored form typed as the password is digested like any other.
      {kAdmin.id, storedAdmin_, DB_ERR_LOGIN},
  };
  for (const auto& c : cases) {
    if (GetParam() == Backend::Server) {
      // The server checks the same at the connection, before any session.
      Disconnect();
      const dbtest::Raised connected = ConnectServer(c.id, c.password);
      EXPECT_EQ(connected.code, c.code) << std::hex << c.id << " " << c.password;
      if (c.code) continue;
    }
    const dbtest::Raised r = raise([&] { DB_Login(c.id.c_str(), c.password.c_str()); });
    EXPECT_EQ(r.code, c.code) << std::hex << c.id << " " << c.password << " " << r.text;
    EXPECT_EQ(DB_IsLoggedIn(), c.code == 0 ? 1u : 0u) << c.id << " " << c.password;
    if (c.code == 0) {
      std::string upper = c.id;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      EXPECT_EQ(std::string(DB_CurrentUserId()), upper);
    }
  }
}

TEST_P(SessionTest, WithoutUsersEveryoneGetsEveryRight) {
  Make(false, true);
  Connect();
  ASSERT_RUNS({
    ASSERT_EQ(DB_Login("ANYONE", "anything"), 0u);
    DB_OpenCompany(kCompany);
    EXPECT_EQ(
        DB_EffectivePermissions(DB_OBJTYPE_TABLEDATA, dbtool::kCustomerTable, kCompany, 0, 1, 1),
        DB_PERM_ALL);
    Rec* rec = nullptr;
    DB_RecOpen(&rec, dbtool::kCustomerTable);
    EXPECT_GT(DB_RecCount(rec), 0u);
    DB_RecClose(rec);
  });
}

// ---- rights -----------------------------------------------------------------------------

TEST_P(SessionTest, TheEngineRefusesWhatTheUsersRightsDoNotGrant) {
  Make(true, true);
  Connect();
  struct Case {
    User user;
    i32 table;
    ErrorCode read, insert;  // 0: allowed
  };
  const Case cases[] = {
      {kAdmin, dbtool::kCustomerTable, 0, 0},
      {kAdmin, dbtool::kItemTable, 0, 0},
      {kClerk, dbtool::kCustomerTable, 0, DB_ERR_NO_INSERT},
      {kClerk, dbtool::kItemTable, DB_ERR_NO_READ, DB_ERR_NO_INSERT},
      {kGuest, dbtool::kItemTable, DB_ERR_NO_READ, 0},
      {kGuest, dbtool::kCustomerTable, DB_ERR_NO_READ, DB_ERR_NO_INSERT},
  };
  for (const Case& c : cases) {
    LoginAs(c.user);
    const std::string no = std::string("Z-") + c.user.id;
    const dbtest::Raised read = raise([&] {
      Rec* rec = nullptr;
      DB_RecOpen(&rec, c.table);
      RecBuf* b = DB_RecBufAlloc(rec);
      DB_RecFind(rec, b, "-");
      DB_RecBufFree(b);
      DB_RecClose(rec);
    });
    EXPECT_EQ(read.code, c.read) << std::hex << c.user.id << " " << c.table << " " << read.text;
    const dbtest::Raised insert = raise([&] {
      InTransaction([&] {
        Rec* rec = nullptr;
        DB_RecOpen(&rec, c.table);
        RecBuf* b = DB_RecBufAlloc(rec);
        DB_RecInit(rec, b, 0);
        SetText(rec, b, 1, no);
        DB_RecInsert(rec, b, 0);
        DB_RecBufFree(b);
        DB_RecClose(rec);
      });
    });
    EXPECT_EQ(insert.code, c.insert)
        << std::hex << c.user.id << " " << c.table << " " << insert.text;
    EXPECT_EQ(DB_TxnTop, &DB_TxnBottom);  // a refused write ends its transaction
  }
  // What was refused is not in the table: ADMIN finds only the inserts
  // that were allowed.
  LoginAs(kAdmin);
  for (const Case& c : cases) {
    u32 found = 0;
    ASSERT_RUNS({
      Rec* rec = nullptr;
      DB_RecOpen(&rec, c.table);
      DB_FltSetRangeTyped(rec, 1, TYP_TEXT, (std::string("Z-") + c.user.id).c_str(), nullptr);
      found = DB_RecCount(rec);
      DB_RecClose(rec);
    });
    EXPECT_EQ(found, c.insert == 0 ? 1u : 0u) << c.user.id << " " << c.table;
  }
}

// ---- FlowFields -------------------------------------------------------------------------

TEST_P(SessionTest, FlowFieldsEqualTheSumsOverTheRelatedRecords) {
  Make(false, true);
  Connect();
  LoginAs({"ANYONE", ""});
  // Brute force over the headers and lines.
  struct Header {
    std::string customer;
    i32 date;
  };
  std::vector<Header> headers;
  std::map<std::string, i32> sales;
  ASSERT_RUNS({
    Rec* rec = nullptr;
    DB_RecOpen(&rec, dbtool::kSalesHeaderTable);
    ForEach(rec, [&](RecBuf* b) { headers.push_back({Text(rec, b, 2), Word(rec, b, 3)}); });
    DB_RecClose(rec);
    DB_RecOpen(&rec, dbtool::kSalesLineTable);
    ForEach(rec, [&](RecBuf* b) {
      sales[Text(rec, b, dbtool::kLineCustomer)] += Dec(rec, b, dbtool::kLineAmount);
    });
    DB_RecClose(rec);
  });
  ASSERT_GT(headers.size(), 100u);
  std::vector<i32> dates;
  for (const Header& h : headers) dates.push_back(h.date);
  std::sort(dates.begin(), dates.end());
  // No Date Filter, and the second quarter of the order dates.
  const std::pair<i32, i32> ranges[] = {{0, 0}, {dates[dates.size() / 4], dates[dates.size() / 2]}};
  for (const auto& [from, to] : ranges) {
    std::map<std::string, i32> orders;
    for (const Header& h : headers)
      if (from == 0 || (h.date >= from && h.date <= to)) orders[h.customer]++;
    u32 checked = 0, withOrders = 0;
    ASSERT_RUNS({
      Rec* rec = nullptr;
      DB_RecOpen(&rec, dbtool::kCustomerTable);
      if (from) DB_FltSetRangeTyped(rec, dbtool::kCustomerDateFilter, TYP_DATE, &from, &to);
      ForEach(rec, [&](RecBuf* b) {
        const std::string no = Text(rec, b, dbtool::kCustomerNo);
        DB_RecCalcFields(rec, b, {dbtool::kCustomerSales, dbtool::kCustomerOrders}, 0);
        EXPECT_EQ(Dec(rec, b, dbtool::kCustomerSales), sales.count(no) ? sales[no] : 0) << no;
        const i32 expected = orders.count(no) ? orders[no] : 0;
        EXPECT_EQ(Word(rec, b, dbtool::kCustomerOrders), expected) << no << " " << from;
        checked++;
        withOrders += expected > 0;
      });
      DB_RecClose(rec);
    });
    EXPECT_GT(checked, 100u);
    EXPECT_GT(withOrders, 10u) << from;
  }
}

// ---- the rename cascade and relations ----------------------------------------------------

TEST_P(SessionTest, RenamingACustomerCascadesAndARelationRefusesAMissingCustomer) {
  Make(false, true);
  Connect();
  LoginAs({"ANYONE", ""});
  // How many headers and lines a customer has.
  auto count = [](i32 table, u32 field, const std::string& value) {
    Rec* rec = nullptr;
    DB_RecOpen(&rec, table);
    DB_FltSetRangeTyped(rec, field, TYP_TEXT, value.c_str(), nullptr);
    const u32 n = DB_RecCount(rec);
    DB_RecClose(rec);
    return n;
  };
  // The customer of the first header.
  std::string from;
  ASSERT_RUNS({
    Rec* rec = nullptr;
    DB_RecOpen(&rec, dbtool::kSalesHeaderTable);
    RecBuf* b = DB_RecBufAlloc(rec);
    ASSERT_EQ(DB_RecFind(rec, b, "-"), '-');
    from = Text(rec, b, 2);
    DB_RecBufFree(b);
    DB_RecClose(rec);
  });
  const std::string to = "RENAMED";
  u32 headers = 0, lines = 0;
  ASSERT_RUNS({
    headers = count(dbtool::kSalesHeaderTable, 2, from);
    lines = count(dbtool::kSalesLineTable, dbtool::kLineCustomer, from);
  });
  ASSERT_GT(headers, 0u);
  ASSERT_RUNS(InTransaction([&] {
    Rec* rec = nullptr;
    DB_RecOpen(&rec, dbtool::kCustomerTable);
    RecBuf* b = DB_RecBufAlloc(rec);
    SetText(rec, b, dbtool::kCustomerNo, from);
    ASSERT_EQ(DB_RecFind(rec, b, "="), '=');
    RecBuf* old = DB_RecBufDup(rec, b);
    SetText(rec, b, dbtool::kCustomerNo, to);
    EXPECT_EQ(DB_RecModifyTrigger(rec, b, old, DB_WR_TRIGGERS), 0u);
    EXPECT_EQ(Text(rec, b, dbtool::kCustomerNo), to);
    DB_RecBufFree(old);
    DB_RecBufFree(b);
    DB_RecClose(rec);
  }));
  ASSERT_RUNS({
    EXPECT_EQ(count(dbtool::kCustomerTable, dbtool::kCustomerNo, from), 0u);
    EXPECT_EQ(count(dbtool::kCustomerTable, dbtool::kCustomerNo, to), 1u);
    EXPECT_EQ(count(dbtool::kSalesHeaderTable, 2, from), 0u);
    EXPECT_EQ(count(dbtool::kSalesHeaderTable, 2, to), headers);
    EXPECT_EQ(count(dbtool::kSalesLineTable, dbtool::kLineCustomer, from), 0u);
    EXPECT_EQ(count(dbtool::kSalesLineTable, dbtool::kLineCustomer, to), lines);
  });

  // The header's relation to the customers: the new number is there, the
  // old one and a made-up one are not.
  const struct {
    std::string value;
    bool accepted;
  } cases[] = {{to, true}, {from, false}, {"C99999", false}, {"", true}};
  for (const auto& c : cases) {
    const dbtest::Raised r = raise([&] {
      Rec* rec = nullptr;
      DB_RecOpen(&rec, dbtool::kSalesHeaderTable);
      RecBuf* b = DB_RecBufAlloc(rec);
      const FieldDesc* f = DB_RecField(rec, 2);
      // VALIDATE's check: the record holds the value that is checked.
      SetText(rec, b, 2, c.value);
      char value[64] = {};
      std::memcpy(value, c.value.c_str(), c.value.size() + 1);
      DB_RelationCheck(TYP_TEXT, value, sizeof value, DB_FieldProps(f), rec, b, f, 0);
      DB_RecBufFree(b);
      DB_RecClose(rec);
    });
    EXPECT_EQ(r.code == 0, c.accepted) << c.value << " " << std::hex << r.code << " " << r.text;
    if (!c.accepted) {
      // The related FIND's failure: the customer record does not exist.
      EXPECT_EQ(r.code, DB_ERR_NOT_FOUND_KEY1) << c.value;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionTest, ::testing::Values(Backend::Local, Backend::Server),
                         [](const ::testing::TestParamInfo<Backend>& i) {
                           return i.param == Backend::Local ? "Local" : "Server";
                         });

}  // namespace
