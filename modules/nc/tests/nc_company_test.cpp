// nc_company_test.cpp: selecting, keeping and clearing the current company,
// the failed implicit login, and the connection-information record.
#include <gtest/gtest.h>

#include <string>

#include "login_fixture.h"

namespace logintest {
namespace {

class CompanyTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    AddCompany("SAMPLE");
    AddCompany("OTHER");
  }
  ErrorCode Select(const char* name) {
    DB_Catch({DB_ERR_NOT_FOUND});
    return DB_OpenCompany(name);
  }
};

TEST_F(CompanyTest, SelectionKeepsOrClearsTheCurrentCompany) {
  EXPECT_STREQ(DB_CurrentCompany(), "");
  EXPECT_EQ(Select("SAMPLE"), 0u);
  EXPECT_STREQ(DB_CurrentCompany(), "SAMPLE");
  EXPECT_EQ(DB_HasCompany(), 1u);

  const std::string tooLong(31, 'C');
  struct Case {
    std::string name;
    ErrorCode code;
    const char* current;
  } cases[] = {
      {"MISSING", DB_ERR_NOT_FOUND, "SAMPLE"},
      {tooLong, DB_ERR_NOT_FOUND, "SAMPLE"},
      {"OTHER", 0, "OTHER"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Select(c.name.c_str()), c.code);
    EXPECT_STREQ(DB_CurrentCompany(), c.current);
  }
  EXPECT_EQ(Select("OTHER"), 0u);
  DB_CloseCompany();
  EXPECT_STREQ(DB_CurrentCompany(), "");
}

TEST_F(CompanyTest, CheckCompany) {
  EXPECT_EQ(DB_CheckCompany("", 0, 0), 0u);
  EXPECT_EQ(DB_CheckCompany("SAMPLE", 0, 0), 0u);
  EXPECT_EQ(DB_CheckCompany("MISSING", 1, 0), DB_ERR_NOT_FOUND);
  // A caller that does not catch not-found gets it raised by the search.
  EXPECT_EQ(Raised([] { DB_CheckCompany("MISSING", 0, 0); }), DB_ERR_NOT_FOUND_KEY1);
  EXPECT_EQ(Raised([] { DB_OpenCompany("MISSING"); }), DB_ERR_NOT_FOUND_KEY1);
  // The lock for reading needs a write transaction, as every lock does here.
  EXPECT_EQ(Raised([] {
              DB_TxnBegin();
              EXPECT_EQ(DB_CheckCompany("OTHER", 1, 1), 0u);
              DB_TxnEnd(0);
            }),
            0u);
}

TEST_F(CompanyTest, FailedImplicitLoginSelectsNothing) {
  AddUser("ADMIN", "secret");
  EXPECT_EQ(Raised([] { DB_OpenCompany("SAMPLE"); }), DB_ERR_LOGIN);
  EXPECT_EQ(NC_Session(), nullptr);
  EXPECT_STREQ(DB_CurrentCompany(), "");
  // After a login the same selection succeeds.
  ASSERT_EQ(Login("ADMIN", "secret"), 0u);
  EXPECT_EQ(Select("SAMPLE"), 0u);
  EXPECT_STREQ(DB_CurrentCompany(), "SAMPLE");
  // A new login starts without a company.
  ASSERT_EQ(Login("ADMIN", "secret"), 0u);
  EXPECT_STREQ(DB_CurrentCompany(), "");
}

TEST_F(CompanyTest, NoDatabaseNoCompany) {
  buf_.databaseOpen = 0;
  EXPECT_EQ(Raised([] { DB_OpenCompany("SAMPLE"); }), NC_ERR_NO_DATABASE);
  EXPECT_EQ(Raised([] { DB_CloseCompany(); }), NC_ERR_NO_DATABASE);
}

TEST_F(CompanyTest, ConnectionInfo) {
  NcConnectionInfo info;
  std::memset(&info, 0x5A, sizeof info);
  DB_ConnectionInfo(&info);
  EXPECT_EQ(info.protocol, NC_PROTOCOL_VERSION);
  EXPECT_STREQ(info.serverName, "");
  EXPECT_STREQ(info.netType, "tcp");
  EXPECT_EQ(info.loggedIn, 0u);
  EXPECT_STREQ(info.company, "");
  ASSERT_EQ(Select("OTHER"), 0u);
  DB_ConnectionInfo(&info);
  EXPECT_EQ(info.loggedIn, 1u);
  EXPECT_STREQ(info.company, "OTHER");
}

}  // namespace
}  // namespace logintest
