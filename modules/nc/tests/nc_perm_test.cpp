// nc_perm_test.cpp: effective permissions from role lists, the code of a
// missing right, the guard on writes to the security tables, and the record
// runtime refusing reads and writes the user's roles do not allow.
#include <gtest/gtest.h>

#include <string>

#include "db/flt_use.h"
#include "db/rec_find.h"
#include "db/rec_write.h"
#include "db/txn.h"
#include "login_fixture.h"

namespace logintest {
namespace {

// ALICE: SALES in company "A" (read and insert on the data table, indirect
// modify on every table), VIEW in every company (indirect read on every
// table, execute on table object kData).
class PermTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    AddUser("ADMIN", "admin");
    AddUser("ALICE", "pw");
    AddMember("ADMIN", kSuper, "");
    AddMember("ALICE", "SALES", "A");
    AddMember("ALICE", "VIEW", "");
    AddSuperRole();
    AddPermission("SALES", 0, kData, {1, 1, 0, 0, 0});
    AddPermission("SALES", 0, 0, {0, 0, 2, 0, 0});
    AddPermission("VIEW", 0, 0, {2, 0, 0, 0, 0});
    AddPermission("VIEW", 1, kData, {0, 0, 0, 0, 1});
    AddCompany("A");
    AddCompany("B");
  }
  // Runs work in a write transaction that is rolled back; returns what it
  // raised.
  ErrorCode InTransaction(const std::function<void()>& work) {
    return Raised([&] {
      DB_TxnBegin();
      work();
      DB_TxnEnd(0);
    });
  }
};

TEST_F(PermTest, EffectivePermissionsByRoleCompanyTypeAndId) {
  ASSERT_EQ(Login("ALICE", "pw"), 0u);
  struct Case {
    const char* company;
    i32 type;
    i32 id;
    u32 mask;
  } cases[] = {
      {"A", 0, kData, 0x01 | 0x20 | 0x02 | 0x40 | 0x80},  // SALES and VIEW
      {"B", 0, kData, 0x20},                              // "A" does not count for "B"
      {nullptr, 0, kData, 0x20},                          // nor for no company
      {"A", 0, 4711, 0x20 | 0x80},                        // id 0 entries only
      {"B", 1, kData, 0x10 | 0x200},
      {"A", 1, 4711, 0},
      {"A", 5, kData, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.company ? c.company : "(null)") + " " + std::to_string(c.type) +
                 ":" + std::to_string(c.id));
    EXPECT_EQ(DB_EffectivePermissions(c.type, c.id, c.company, 0, 1, 1), c.mask);
  }
  // Without user rights, and without a database, every right.
  EXPECT_EQ(DB_EffectivePermissions(5, 1, "B", 0, 0, 1), DB_PERM_ALL);
  buf_.databaseOpen = 0;
  EXPECT_EQ(DB_EffectivePermissions(5, 1, "B", 0, 1, 1), DB_PERM_ALL);
}

TEST_F(PermTest, MissingRightCodes) {
  struct Case {
    i32 selector;
    u32 required;
    u32 granted;
    ErrorCode code;
  } cases[] = {
      {0, 0x21, 0x21, 0},
      {0, 0x21, 0x3FF, 0},
      {0, 0x21, 0x20, DB_ERR_NO_READ},
      {1, 0x21, 0x01, DB_ERR_NO_OBJECT_READ},
      // Direct read required, only indirect read held: 1 does not exceed 32 as
      // a number, yet the right is missing.
      {0, 0x01, 0x20, DB_ERR_NO_READ},
      {1, 0x01, 0x20, DB_ERR_NO_OBJECT_READ},
      {0, 0x20, 0x01, DB_ERR_NO_READ},
      // The order: read, insert, delete, modify, execute.
      {0, 0x3FF, 0x21, DB_ERR_NO_INSERT},
      {0, 0x084 | 0x108, 0, DB_ERR_NO_DELETE},
      {0, 0x084, 0x080, DB_ERR_NO_MODIFY},
      {5, 0x210, 0x21, DB_ERR_NO_OBJECT_READ + 4},
      {0, 0x10, 0x200, DB_ERR_NO_EXECUTE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.selector) + " " + std::to_string(c.required) + " " +
                 std::to_string(c.granted));
    EXPECT_EQ(DB_MissingRightError(c.selector, c.required, c.granted), c.code);
  }
}

TEST_F(PermTest, RecordRuntimeRefusesWhatTheRolesDoNotAllow) {
  ASSERT_EQ(Login("ALICE", "pw"), 0u);
  DB_Catch({DB_ERR_NOT_FOUND});
  ASSERT_EQ(DB_OpenCompany("B"), 0u);
  Put(kData, {T(1, "X1"), N(2, 5)});
  Rec* rec = Open(kData);
  RecBuf* buf = DB_RecBufAlloc(rec);
  SetValues(rec, buf, {T(1, "X2")});
  // In "B" ALICE holds indirect read only: no read, no insert.
  EXPECT_EQ(Raised([&] { DB_RecFind(rec, buf, "-"); }), DB_ERR_NO_READ);
  EXPECT_EQ(InTransaction([&] { DB_RecInsert(rec, buf, 0); }), DB_ERR_NO_INSERT);
  EXPECT_EQ(dbtest::MemTableOf(rec)->size(), 1u);
  DB_RecBufFree(buf);
  DB_RecClose(rec);

  DB_Catch({DB_ERR_NOT_FOUND});
  ASSERT_EQ(DB_OpenCompany("A"), 0u);
  rec = Open(kData);
  buf = DB_RecBufAlloc(rec);
  SetValues(rec, buf, {T(1, "Y1")});
  EXPECT_EQ(Raised([&] {
              DB_TxnBegin();
              DB_RecInsert(rec, buf, 0);
              DB_TxnEnd(1);
            }),
            0u);
  EXPECT_EQ(dbtest::MemTableOf(rec)->size(), 2u);
  DB_Catch({DB_ERR_NOT_FOUND});
  EXPECT_EQ(DB_RecFind(rec, buf, "-"), '-');
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

TEST_F(PermTest, SecurityWritesThatGrantMoreThanHeldAreRefused) {
  // ALICE may write the security tables but holds little else.
  AddPermission("VIEW", 0, DB_TABLE_USER, {1, 1, 1, 1, 0});
  AddPermission("VIEW", 0, DB_TABLE_MEMBER_OF, {1, 1, 1, 1, 0});
  AddPermission("VIEW", 0, DB_TABLE_PERMISSION, {1, 1, 1, 1, 0});
  AddPermission("VIEW", 0, DB_TABLE_WINLOGIN, {1, 1, 1, 1, 0});
  AddPermission("VIEW", 0, DB_TABLE_WINACCESS, {1, 1, 1, 1, 0});
  AddMember("CAROL", kSuper, "");
  Put(DB_TABLE_WINACCESS, {T(1, "S-1-22-1-5"), T(2, kSuper), T(3, "")});
  ASSERT_EQ(Login("ALICE", "pw"), 0u);

  auto write = [&](i32 table, const std::vector<Value>& values) {
    return InTransaction([&] {
      Rec* rec = Open(table);
      RecBuf* buf = DB_RecBufAlloc(rec);
      SetValues(rec, buf, values);
      DB_RecInsert(rec, buf, 0);
    });
  };
  // A user whose memberships hold the super-user role.
  EXPECT_EQ(write(DB_TABLE_USER, {T(1, "CAROL"), T(2, "x")}), DB_ERR_USER_GRANTS);
  // A Windows login whose access gives the super-user role.
  EXPECT_EQ(write(DB_TABLE_WINLOGIN, {T(1, "S-1-22-1-5")}), DB_ERR_WINLOGIN_GRANTS);
  // A membership in "B" of a role with rights ALICE holds only in "A" (its
  // first entry: indirect modify on every table).
  EXPECT_EQ(write(DB_TABLE_MEMBER_OF, {T(1, "DAVE"), T(3, "SALES"), T(5, "B")}), DB_ERR_NO_MODIFY);
  // Indirect read made direct: the change is the read bit alone.
  EXPECT_EQ(InTransaction([&] {
              Rec* rec = Open(DB_TABLE_PERMISSION);
              RecBuf* buf = DB_RecBufAlloc(rec);
              SetValues(rec, buf, {T(1, "VIEW"), N(3, 0), N(4, 0)});
              DB_RecFind(rec, buf, "=");
              RecBuf* now = DB_RecBufDup(rec, buf);
              SetValues(rec, now, {N(6, 1)});
              DB_RecModify(rec, now, buf, 0);
            }),
            DB_ERR_NO_READ);
  // Nothing of it stayed.
  Rec* users = Open(DB_TABLE_USER);
  EXPECT_EQ(dbtest::MemTableOf(users)->size(), 2u);
  DB_RecClose(users);

  // What ALICE holds she may hand out; a changed membership only notes the
  // deferred check.
  EXPECT_EQ(write(DB_TABLE_MEMBER_OF, {T(1, "DAVE"), T(3, "VIEW"), T(5, "A")}), 0u);
  EXPECT_EQ(InTransaction([&] {
              Rec* rec = Open(DB_TABLE_MEMBER_OF);
              RecBuf* buf = DB_RecBufAlloc(rec);
              SetValues(rec, buf, {T(1, "ALICE"), T(3, "SALES"), T(5, "A")});
              DB_RecFind(rec, buf, "=");
              DB_MemberOfChanged = 0;
              DB_RecModify(rec, buf, nullptr, 0);
              EXPECT_EQ(DB_SuperCheckMembers, 1u);
            }),
            0u);
}

TEST_F(PermTest, PermissionListHelpers) {
  ASSERT_EQ(Login("ALICE", "pw"), 0u);
  NcPermEntry* sales = NC_Session()->roles[0].permissions;
  EXPECT_EQ(DB_PermListMask(sales, 0, kData), 0x63u | 0x80u);
  DB_PermListClear(sales, 0, 0);
  EXPECT_EQ(DB_PermListMask(sales, 0, kData), 0x63u);
  EXPECT_EQ(DB_PermListMask(sales, 0, 4711), 0u);
}

}  // namespace
}  // namespace logintest
