// The rights the executor enforces for a session that has them: every read
// and write of table data against the user's rights on the table (the
// client's permission word only narrows them), the Object table and the
// login's tables read by everyone, the security tables written by members
// of the super-user role only, and the User table's passwords read empty by
// everyone else.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "db/db_services.h"
#include "db/field.h"
#include "db/flt_use.h"
#include "db/obj_load.h"
#include "db/rec_key.h"
#include "db/rechandle.h"
#include "db/td.h"
#include "db/txn.h"
#include "engine/exec.h"
#include "support/data_fixture.h"
#include "support/packet_builder.h"

namespace engtest {
namespace {

using namespace rt;
using engine::Engine;
using engine::EngineOptions;
using engine::ExecResult;

// Runs the executor against a real database file and compares each reply with what the session's
// rights allow. The fixture's admin session, which gets no rights object, makes two tables and
// commits them, and the tests then open further sessions that each carry a FakeRights. Requests
// are built in a Packet, sent through Run, and answered in the same buffer. Only one session can
// hold the write transaction, so a test that locks a table must end its transaction before another
// session locks one. Expected refusals are a DB_ERR or ENG_ERR code combined with
// NC_STATUS_ERROR_BIT.
constexpr u32 kStamp = 7;
constexpr i32 kLines = 50400;
constexpr const char* kCompany = "C1";

// Rights given per table id (every company alike); the rest none.
class FakeRights final : public engine::UserRights {
 public:
  // The stored ID is the user's key in the bytes the User table holds, not plain text. Left empty,
  // it suits tests that don't depend on which user record is the session's own.
  FakeRights(std::map<i32, u32> tables, bool super, std::string storedId = {})
      : tables_(std::move(tables)), super_(super), storedId_(std::move(storedId)) {}
  // The company is ignored, and a table id missing from the map yields 0, so a test has to list
  // each right it wants to give.
  u32 tableRights(i32 id, std::string_view) const override {
    auto it = tables_.find(id);
    return it == tables_.end() ? 0 : it->second;
  }
  // All or nothing by role: a user who isn't super has no object rights, even with full rights on
  // the table's data.
  u32 objectRights(i32, i32, std::string_view) const override { return super_ ? DB_RIGHTS_ALL : 0; }
  bool super() const override { return super_; }
  // The view points into this object, so it is good only while the FakeRights lives; sessions hold
  // it through a shared_ptr.
  std::string_view storedUserId() const override { return storedId_; }

 private:
  std::map<i32, u32> tables_;
  bool super_;
  std::string storedId_;
};

// The records of a FIND reply.
std::vector<std::string> Found(const Packet& p) { return engtest::FoundRecords(p); }

// Two storages of the "Lines" layout: table 50400 of company C1, and one
// that the Object table names the User table (No. as the user ID, Name as
// the password), each with two records; the admin session (no rights set)
// made them.
class ExecRightsTest : public DataTest {
 protected:
  // The order matters: the base fixture makes the file, db_ lets go of it, and only then can the
  // engine open it. The admin session must have the database open before MakeTable can send
  // requests.
  void SetUp() override {
    DataTest::SetUp();
    db_.close();  // the engine opens the file
    std::string message;
    ASSERT_EQ(engine_.init(EngineOptions{}, message), 0u) << message;
    admin_ = Session(nullptr);
    Packet open;
    open.op(NC_OP_OPEN_DATABASE).text(path_, NC_NAME_SIZE);
    ASSERT_EQ(Run(admin_, open), 0u);
    lines_ = MakeTable(kLines, kCompany, {Record("A1", 1, "one"), Record("B2", 2, "two")});
    users_ = MakeTable(DB_TABLE_USER, "",
                       {Record("ANNA", 1, "~annadigest"), Record("BEN", 2, "~bendigest")});
    // Tells the engine which bytes of a User record are the ID and which the password. Both come
    // from the layout the test tables share, so the password rules work on the "Lines" fields
    // standing in for the User table's.
    engine::UserTableFields f;
    f.idOffset = F(kNo)->offset;
    f.idSize = static_cast<u32>(DB_FieldSize(F(kNo)));
    f.passwordOffset = F(kName)->offset;
    f.passwordSize = static_cast<u32>(DB_FieldSize(F(kName)));
    engine_.setUserTableFields(f);
  }
  void TearDown() override {
    engine_.terminate();
    DataTest::TearDown();
  }
  // A null pointer skips setRights altogether, which is not the same as a FakeRights with an empty
  // map: the first session may do everything here, the second has no table rights.
  u32 Session(std::shared_ptr<const engine::UserRights> rights) {
    u32 h = 0;
    EXPECT_EQ(engine_.openSession(NC_CLIENT_KIND, "", h), 0u);
    if (rights) engine_.setRights(h, std::move(rights));
    return h;
  }
  // The reply overwrites the request in the packet's buffer, so a packet that has to be sent twice
  // must be copied before the first Run.
  u32 Run(u32 session, Packet& p) {
    EXPECT_EQ(engine_.execute(session, p.ready()), ExecResult::Done);
    return p.status();
  }
  // With false the transaction is rolled back. Ending one when none is open also answers 0, so
  // callers may use this after a request that only read.
  u32 Commit(u32 s, bool commit = true) {
    Packet e;
    e.op(NC_OP_END_TRANSACTION, commit ? 1 : 0);
    return Run(s, e);
  }
  // The Object table's row of table data: type 0, company, id, storage.
  static std::string ObjectRow(i32 id, const char* company, u32 storage) {
    // Zeroing the whole row matters because it is sent as raw bytes: the company's unused tail and
    // its terminator stay 0 after the bounded strncpy below.
    ObjRec row{};
    row.type = DB_OBJTYPE_TABLEDATA;
    std::strncpy(row.company, company, sizeof row.company - 1);
    row.id = id;
    row.storageNumber = static_cast<i32>(storage);
    TD* td = DB_ObjTableTD();
    DB_TDConvertRecord(td, &row, 1, 0);  // the form it is stored in
    MEM_Free(td);
    return std::string(reinterpret_cast<const char*>(&row), sizeof row);
  }
  // The stamp ~0u asks for no version check, and the 0 after it is a permission word that refuses
  // nothing, so the outcome rests on the session's rights.
  static Packet& ObjectWrite(Packet& p, u8 op, const std::string& row) {
    return p.sel(NC_STORAGE_OBJECTS, 0).op(op).w(~0u).w(0).image(row);
  }
  // A storage with its Object row and records, committed.
  u32 MakeTable(i32 id, const char* company, const std::vector<std::string>& records) {
    // This packet and the next share one transaction, ended by the single Commit below, so the
    // storage, its Object row and its records appear together. The new storage's number is the
    // second reply word.
    Packet p;
    p.sel(0, kStamp).op(NC_OP_CREATE_STORAGE).bytes(LayoutBlock());
    EXPECT_EQ(Run(admin_, p), 0u);
    const u32 storage = p.word(1);
    Packet w;
    w.sel(NC_STORAGE_OBJECTS, 0).op(NC_OP_LOCK_TABLE, 1).bytes(OneKeyLayout());
    ObjectWrite(w, NC_OP_INSERT, ObjectRow(id, company, storage));
    for (const std::string& r : records) Write(w, storage, NC_OP_INSERT, r);
    EXPECT_EQ(Run(admin_, w), 0u);
    EXPECT_EQ(Commit(admin_), 0u);
    return storage;
  }
  // Puts a lock pair of two words at the front of the reply, so the words of a later request in
  // the same packet start at index 2.
  Packet& Lock(Packet& p, u32 storage) {
    return p.sel(storage, kStamp).op(NC_OP_LOCK_TABLE, 1).bytes(LayoutBlock());
  }
  // A nonzero permission is the client's own refusal code for this write; the default 0 leaves the
  // decision to the user's rights.
  Packet& Write(Packet& p, u32 storage, u8 op, const std::string& image, u32 permission = 0) {
    return p.sel(storage, kStamp).op(op).w(~0u).w(permission).image(image);
  }
  // FIND of every record from the first, by key k, with the filter store
  // `filters` (empty: none) of nPlain plain filters.
  Packet Find(u32 storage, u8 key = 0, const std::string& filters = {}, u8 nPlain = 0) {
    Packet p;
    // Asks for up to 10 records. The search word is '=' in the low byte and '>' in the next,
    // 0x3E3D: an exact match first, else the next greater key. With the blank key image this
    // starts at the first record.
    p.sel(storage, kStamp).key(key);
    if (!filters.empty()) p.op(NC_OP_SET_FILTER, 0, nPlain).bytes(filters);
    p.op(NC_OP_FIND, 10).w(0).w('=' | '>' << 8).image(std::string(4, '\0'));
    return p;
  }
  // The filter store of one plain filter on the field (key 0), as the
  // client sends it.
  std::string PlainFilter(u32 field, const char* text) {
    // Works on the fixture's shared rec_, so filters left from an earlier call are cleared first.
    // The two counts checked below make sure the field is not part of key 0; a key filter would
    // not fit the single plain filter that callers announce to Find.
    DB_FltResetAll(rec_);
    Filter(field, text);
    rec_->key = 0;
    rec_->filters.toPrepare = 1;
    EXPECT_EQ(dbtest::raise([&] { DB_FltPrepare(rec_); }).code, 0u);
    EXPECT_EQ(rec_->filters.keyFilters, 0u);
    EXPECT_EQ(rec_->filters.plainFilters, 1u);
    const auto* block = static_cast<const VArray*>(rec_->filters.store.block);
    return block ? std::string(reinterpret_cast<const char*>(block), VA_TotalSize(block)) : "";
  }
  // The bytes of a field in a key-form record.
  std::string Span(const std::string& record, u32 field) const {
    // Copies the raw stored bytes, full field width included, which is the form in which
    // storedUserId is given to the engine.
    return record.substr(F(field)->offset, static_cast<size_t>(DB_FieldSize(F(field))));
  }

  Engine engine_;
  u32 admin_ = 0;
  u32 lines_ = 0, users_ = 0;
};

TEST_F(ExecRightsTest, AZeroPermissionWordGrantsNothingTheUsersRightsDoNot) {
  const auto reader =
      std::make_shared<FakeRights>(std::map<i32, u32>{{kLines, DB_RIGHTS_READ}}, false);
  const auto inserter =
      std::make_shared<FakeRights>(std::map<i32, u32>{{kLines, DB_RIGHTS_INSERT}}, false);
  const auto nobody = std::make_shared<FakeRights>(std::map<i32, u32>{}, false);
  // One record has a new key and the other the key of an existing record, so a refusal can't be
  // mistaken for a duplicate or a missing record.
  const std::string added = Record("C3", 3, "three"), known = Record("A1", 1, "uno");
  struct Case {
    const char* what;
    std::shared_ptr<const engine::UserRights> rights;
    std::function<void(Packet&)> request;
    // Holds the code without the error bit, which the loop adds. Dropping the table expects an
    // object-rights code instead of a table-data one, since FakeRights gives the reader no object
    // rights.
    u32 status;  // 0: done
  } cases[] = {
      {"reader finds", reader, [&](Packet& p) { p = Find(lines_); }, 0},
      {"reader counts", reader, [&](Packet& p) { p.sel(lines_, kStamp).key(0).op(NC_OP_COUNT); },
       0},
      {"reader inserts", reader,
       [&](Packet& p) { Write(Lock(p, lines_), lines_, NC_OP_INSERT, added); }, DB_ERR_NO_INSERT},
      {"reader modifies", reader,
       [&](Packet& p) { Write(Lock(p, lines_), lines_, NC_OP_MODIFY, known); }, DB_ERR_NO_MODIFY},
      {"reader deletes", reader,
       [&](Packet& p) { Write(Lock(p, lines_), lines_, NC_OP_DELETE, Image(known, 0)); },
       DB_ERR_NO_DELETE},
      {"reader deletes all", reader,
       [&](Packet& p) {
         Lock(p, lines_).sel(lines_, kStamp).key(0).op(NC_OP_DELETE_ALL).w(0).w(~0u);
       },
       DB_ERR_NO_DELETE},
      {"reader drops the table", reader,
       [&](Packet& p) { Lock(p, lines_).sel(lines_, kStamp).op(NC_OP_DROP_TABLE); },
       DB_ERR_NO_OBJECT_READ + 3},
      {"inserter inserts", inserter,
       [&](Packet& p) { Write(Lock(p, lines_), lines_, NC_OP_INSERT, added); }, 0},
      {"inserter finds", inserter, [&](Packet& p) { p = Find(lines_); }, DB_ERR_NO_READ},
      {"inserter's own refusal word still counts", inserter,
       [&](Packet& p) { Write(Lock(p, lines_), lines_, NC_OP_INSERT, added, DB_ERR_NO_INSERT); },
       DB_ERR_NO_INSERT},
      {"nobody finds", nobody, [&](Packet& p) { p = Find(lines_); }, DB_ERR_NO_READ},
      {"nobody sums", nobody,
       [&](Packet& p) { p.sel(lines_, kStamp).key(0).op(NC_OP_CALC_SUMS, 1).w(1); },
       DB_ERR_NO_READ},
      {"nobody inserts", nobody,
       [&](Packet& p) { Write(Lock(p, lines_), lines_, NC_OP_INSERT, added); }, DB_ERR_NO_INSERT},
  };
  for (const Case& c : cases) {
    const u32 s = Session(c.rights);
    Packet p;
    c.request(p);
    EXPECT_EQ(Run(s, p), c.status ? c.status | NC_STATUS_ERROR_BIT : 0) << c.what;
    // Ends the transaction that a Lock opened. Otherwise the next session's Lock would come back
    // Blocked, failing Run, and the inserter's accepted record would show up in the final check.
    Commit(s, false);
    engine_.closeSession(s);
  }
  // Nothing of the refused writes is there.
  Packet all = Find(lines_);
  ASSERT_EQ(Run(admin_, all), 0u);
  EXPECT_EQ(Found(all), (std::vector<std::string>{Record("A1", 1, "one"), Record("B2", 2, "two")}));
}

TEST_F(ExecRightsTest, TheObjectTableAndTheLoginsTablesAreReadByEveryoneAndWrittenByRight) {
  const auto nobody = std::make_shared<FakeRights>(std::map<i32, u32>{}, false);
  const u32 s = Session(nobody);
  // The Object table and the User table (the login reads it) are read.
  Packet objects;
  objects.sel(NC_STORAGE_OBJECTS, 0).key(0).op(NC_OP_COUNT);
  EXPECT_EQ(Run(s, objects), 0u);
  // One row for each of the two MakeTable calls in SetUp.
  EXPECT_EQ(objects.word(1), 2u);
  Packet users = Find(users_);
  EXPECT_EQ(Run(s, users), 0u);
  EXPECT_EQ(Found(users).size(), 2u);
  // Neither is written without the right.
  Packet row;
  row.sel(NC_STORAGE_OBJECTS, 0).op(NC_OP_LOCK_TABLE, 1).bytes(OneKeyLayout());
  // The row describes data of table kLines, and it is the insert right on that table that decides:
  // this user lacks it, while the inserter below has that right alone and succeeds.
  ObjectWrite(row, NC_OP_INSERT, ObjectRow(kLines, "C2", lines_));
  EXPECT_EQ(Run(s, row), DB_ERR_NO_INSERT | NC_STATUS_ERROR_BIT);
  Commit(s, false);
  Packet user;
  Write(Lock(user, users_), users_, NC_OP_INSERT, Record("EVE", 1, ""));
  EXPECT_EQ(Run(s, user), DB_ERR_NO_INSERT | NC_STATUS_ERROR_BIT);
  Commit(s, false);

  // A user who may insert into the table makes its row in another company.
  const auto inserter =
      std::make_shared<FakeRights>(std::map<i32, u32>{{kLines, DB_RIGHTS_INSERT}}, false);
  const u32 i = Session(inserter);
  Packet made;
  made.sel(NC_STORAGE_OBJECTS, 0).op(NC_OP_LOCK_TABLE, 1).bytes(OneKeyLayout());
  ObjectWrite(made, NC_OP_INSERT, ObjectRow(kLines, "C2", 0x7FFF0000));
  EXPECT_EQ(Run(i, made), 0u);
  // Rolled back, so no row naming a storage the fixture never made is left behind.
  EXPECT_EQ(Commit(i, false), 0u);
}

TEST_F(ExecRightsTest, BlobsAreCheckedAgainstTheTableThatOwnsThem) {
  Packet make;
  Lock(make, lines_).op(NC_OP_BLOB_NEW);
  ASSERT_EQ(Run(admin_, make), 0u);
  const u32 id = make.word(3);  // after the lock pair
  Packet write;
  // Writes four bytes at offset 0; the word is "abcd" in little-endian order.
  write.sel(lines_, kStamp).op(NC_OP_BLOB_WRITE, 0, 4).w(id).w(0).w(0x64636261);
  ASSERT_EQ(Run(admin_, write), 0u);
  // The commit makes the BLOB visible to the other sessions, which see committed data only, and
  // frees the write transaction for the reader's Lock at the end.
  ASSERT_EQ(Commit(admin_), 0u);

  const u32 s = Session(std::make_shared<FakeRights>(std::map<i32, u32>{}, false));
  // Selecting the Object table, which everyone reads, does not open the BLOB.
  for (u32 storage : {lines_, u32{NC_STORAGE_OBJECTS}}) {
    Packet read;
    read.sel(storage, storage == NC_STORAGE_OBJECTS ? 0 : kStamp).op(NC_OP_BLOB_READ).w(id).w(0);
    EXPECT_EQ(Run(s, read), DB_ERR_NO_READ | NC_STATUS_ERROR_BIT) << storage;
  }
  const u32 r =
      Session(std::make_shared<FakeRights>(std::map<i32, u32>{{kLines, DB_RIGHTS_READ}}, false));
  Packet read;
  read.sel(lines_, kStamp).op(NC_OP_BLOB_READ).w(id).w(0);
  EXPECT_EQ(Run(r, read), 0u);
  // The data follows two words, the first with the chunk length and the second with the BLOB's
  // total size.
  EXPECT_EQ(read.word(2), 0x64636261u);
  Packet gone;
  Lock(gone, lines_).sel(lines_, kStamp).op(NC_OP_BLOB_DELETE).w(id).w(0);
  // Deleting a BLOB is judged as a change to the table's data, so the code is the modify refusal
  // and not the delete one.
  EXPECT_EQ(Run(r, gone), DB_ERR_NO_MODIFY | NC_STATUS_ERROR_BIT);
}

TEST_F(ExecRightsTest, OthersPasswordsAreReadEmptyByUsersOutsideTheSuperUserRole) {
  const std::string anna = Record("ANNA", 1, "~annadigest"), ben = Record("BEN", 2, "~bendigest");
  const struct {
    const char* what;
    bool super;
    std::vector<std::string> read;
  } cases[] = {
      {"super", true, {anna, ben}},
      {"ben", false, {Record("ANNA", 1, ""), ben}},
  };
  for (const auto& c : cases) {
    // The own ID decides whose password survives: with BEN's, his record comes back whole and
    // ANNA's with an empty Name. The super user reads both passwords whichever ID he has.
    const std::string own = Span(c.super ? anna : ben, kNo);
    const u32 s = Session(std::make_shared<FakeRights>(
        std::map<i32, u32>{{DB_TABLE_USER, DB_RIGHTS_READ}}, c.super, own));
    Packet p = Find(users_);
    ASSERT_EQ(Run(s, p), 0u) << c.what;
    EXPECT_EQ(Found(p), c.read) << c.what;
  }
}

TEST_F(ExecRightsTest, NoOneOutsideTheSuperUserRoleSearchesOrOrdersByPasswords) {
  // Ben has every right on the User table, so the refusals below come from the password rule
  // alone.
  const u32 ben = Session(std::make_shared<FakeRights>(
      std::map<i32, u32>{{DB_TABLE_USER, DB_RIGHTS_ALL}}, false, Span(Record("BEN", 2, ""), kNo)));
  const u32 super = Session(
      std::make_shared<FakeRights>(std::map<i32, u32>{{DB_TABLE_USER, DB_RIGHTS_ALL}}, true));
  // Records picked or ordered by the password would tell something about it even if the field
  // itself came back empty, hence the refusal of the whole request.
  const std::string byPassword = PlainFilter(kName, "~ann*");
  const struct {
    const char* what;
    Packet request;
  } cases[] = {
      {"filter on the password", Find(users_, 0, byPassword, 1)},
      {"key holding the password", Find(users_, 1)},
      {"sums", Packet{}.sel(users_, kStamp).key(0).op(NC_OP_CALC_SUMS, 1).w(1)},
  };
  for (auto c : cases) {
    // Copied before the first Run, which replaces the request with its reply.
    Packet asSuper = c.request;
    EXPECT_EQ(Run(ben, c.request), engine::ENG_ERR_PASSWORD_FIELD | NC_STATUS_ERROR_BIT) << c.what;
    EXPECT_EQ(Run(super, asSuper), 0u) << c.what;
  }
  // A filter on another field is the user's as any other.
  Packet byId = Find(users_, 0, PlainFilter(kGroup, "2"), 1);
  ASSERT_EQ(Run(ben, byId), 0u);
  // Only BEN is in group 2, and as the record is his own, its password is returned.
  EXPECT_EQ(Found(byId), std::vector<std::string>{Record("BEN", 2, "~bendigest")});
}

TEST_F(ExecRightsTest, AUserOutsideTheSuperUserRoleWritesOnlyHisOwnUserRecord) {
  // Full rights on the tables, so each refusal below is due to the record not being his.
  const u32 ben = Session(std::make_shared<FakeRights>(
      std::map<i32, u32>{{DB_TABLE_USER, DB_RIGHTS_ALL}, {DB_TABLE_MEMBER_OF, DB_RIGHTS_ALL}},
      false, Span(Record("BEN", 2, ""), kNo)));
  const struct {
    const char* what;
    u8 op;
    std::string record;
    u32 status;
  } cases[] = {
      {"another user's password", NC_OP_MODIFY, Record("ANNA", 1, "~bendigest"), DB_ERR_NO_MODIFY},
      {"a new user", NC_OP_INSERT, Record("EVE", 1, ""), DB_ERR_NO_INSERT},
      {"another user", NC_OP_DELETE, Image(Record("ANNA", 1, ""), 0), DB_ERR_NO_DELETE},
      {"his name, the password read back empty", NC_OP_MODIFY, Record("BEN", 5, ""), 0},
  };
  for (const auto& c : cases) {
    Packet p;
    Write(Lock(p, users_), users_, c.op, c.record);
    EXPECT_EQ(Run(ben, p), c.status ? c.status | NC_STATUS_ERROR_BIT : 0) << c.what;
    // A refused case is rolled back; the accepted one is committed, since the admin session below
    // could not see it otherwise.
    Commit(ben, c.status == 0);
  }
  // The empty password kept the stored one.
  Packet all = Find(users_);
  ASSERT_EQ(Run(admin_, all), 0u);
  EXPECT_EQ(Found(all), (std::vector<std::string>{Record("ANNA", 1, "~annadigest"),
                                                  Record("BEN", 5, "~bendigest")}));
}

TEST_F(ExecRightsTest, CommitsThatChangeSecurityTablesAreCounted) {
  const auto all = std::make_shared<FakeRights>(
      std::map<i32, u32>{{kLines, DB_RIGHTS_ALL}, {DB_TABLE_USER, DB_RIGHTS_ALL}}, true);
  const u32 s = Session(all);
  const struct {
    const char* what;
    u32 storage;
    bool commit;
    bool counted;
  } cases[] = {
      {"a table of the company", lines_, true, false},
      {"the User table, rolled back", users_, false, false},
      {"the User table", users_, true, true},
  };
  // The order of the cases matters: the same key Z9 goes into the User table twice, which works
  // because the first insert is rolled back.
  for (const auto& c : cases) {
    const u64 before = engine_.securityChanges();
    Packet p;
    Write(Lock(p, c.storage), c.storage, NC_OP_INSERT, Record("Z9", 9, ""));
    ASSERT_EQ(Run(s, p), 0u) << c.what;
    ASSERT_EQ(Commit(s, c.commit), 0u);
    // Compared after the transaction has ended, with a fresh starting value for each case: the
    // counter goes up by one for the committed User insert and stays put for the other two.
    EXPECT_EQ(engine_.securityChanges(), before + (c.counted ? 1 : 0)) << c.what;
  }
}

}  // namespace
}  // namespace engtest
