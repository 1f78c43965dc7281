// The directory named by the system's LDAP configuration: without a URI
// setting the lookup goes where libldap's own configuration (here LDAPURI)
// points. A program of its own: libldap reads its configuration once per
// process, and the other directory tests keep it out (LDAPNOINIT).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/tests/db_fixture.h"
#include "nc/nc_directory.h"
#include "support/directory_fixture.h"

namespace {

using namespace rt;

class SystemDirectory : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(slapd_.start()) << slapd_.failure();
    ::unsetenv("LDAPNOINIT");
    ::setenv("LDAPCONF", "/dev/null", 1);  // the machine's own file does not count here
    ::setenv("LDAPURI", slapd_.uri().c_str(), 1);
  }
  void TearDown() override {
    ADS_Configure(AdsSettings{});
    DbTest::TearDown();
  }
  dirtest::Slapd slapd_;
};

TEST_F(SystemDirectory, WithoutASettingTheSystemConfigurationNamesTheDirectory) {
  // The GUID of the bytes 1 to 16.
  ASSERT_TRUE(slapd_.add("dn: cn=sys," + std::string(dirtest::kSuffix) +
                         "\nobjectClass: quorvale-ServiceConnectionPoint\ncn: sys\n"
                         "serviceDNSName: sys.veldr.test\nobjectGUID:: AQIDBAUGBwgJCgsMDQ4PEA==\n"))
      << slapd_.failure();
  AdsSettings s;
  s.dnsLookup = false;
  s.timeoutS = 3;
  ADS_Configure(s);
  std::vector<std::string> uris;
  ServerRecord r;
  int found = 0;
  const dbtest::Raised raised = dbtest::raise([&] {
    uris = ADS_DirectoryUris(false);
    found = ADS_FindServerByGuid("{04030201-0605-0807-090A-0B0C0D0E0F10}", &r);
  });
  ASSERT_EQ(raised.code, 0u) << raised.text;
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_NE(uris[0].find(":" + std::to_string(slapd_.port())), std::string::npos) << uris[0];
  EXPECT_EQ(found, 1);
  EXPECT_STREQ(r.dnsName, "sys.veldr.test");
}

}  // namespace
