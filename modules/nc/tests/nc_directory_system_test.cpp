// The directory named by the system's LDAP configuration, and TLS with the
// certificate authority that configuration trusts: without a URI setting
// the lookup goes where libldap's own configuration (here LDAPURI) points;
// StartTLS succeeds with a certificate for the name connected to and fails
// (no fall-back to plain text) with one for another name. A program of its
// own: libldap reads its configuration once per process, and the other
// directory tests keep it out (LDAPNOINIT).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "db/tests/db_fixture.h"
#include "nc/nc_directory.h"
#include "support/directory_fixture.h"

namespace {

using namespace rt;

// A certificate authority and a server certificate for 127.0.0.1 that it
// signed, made with the openssl tool in `folder`.
bool MakeCertificates(const std::string& folder, std::string* why) {
  const std::string ca = folder + "/ca", srv = folder + "/srv";
  std::ofstream(folder + "/ext") << "subjectAltName=IP:127.0.0.1\n";
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key",
       "-out", ca + ".crt", "-days", "2", "-subj", "/CN=Test CA"},
      {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", srv + ".key", "-out",
       srv + ".csr", "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", srv + ".csr", "-CA", ca + ".crt", "-CAkey",
       ca + ".key", "-CAcreateserial", "-out", srv + ".crt", "-days", "2", "-extfile",
       folder + "/ext"},
  };
  for (const auto& step : steps)
    if (dirtest::Run(step, why) != 0) return false;
  return true;
}

class SystemDirectory : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::string why;
    ASSERT_TRUE(MakeCertificates(certs_.path, &why)) << why;
    slapd_.useTls(certs_.path + "/srv.crt", certs_.path + "/srv.key");
    ASSERT_TRUE(slapd_.start()) << slapd_.failure();
    ::unsetenv("LDAPNOINIT");
    ::setenv("LDAPCONF", "/dev/null", 1);  // the machine's own file does not count here
    ::setenv("LDAPURI", slapd_.uri().c_str(), 1);
    ::setenv("LDAPTLS_CACERT", (certs_.path + "/ca.crt").c_str(), 1);
  }
  void TearDown() override {
    ADS_Configure(AdsSettings{});
    DbTest::TearDown();
  }
  // Looks the server up with these settings: 1 found, 0 not.
  static int Find(const AdsSettings& s, ServerRecord* r) {
    ADS_Configure(s);
    int found = -1;
    const dbtest::Raised raised = dbtest::raise(
        [&] { found = ADS_FindServerByGuid("{04030201-0605-0807-090A-0B0C0D0E0F10}", r); });
    EXPECT_EQ(raised.code, 0u) << raised.text;
    return found;
  }
  servertest::TempFolder certs_;
  dirtest::Slapd slapd_;
};

TEST_F(SystemDirectory, TheSystemConfigurationNamesTheDirectoryAndTheCertificatesTrusted) {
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
  ASSERT_EQ(dbtest::raise([&] { uris = ADS_DirectoryUris(false); }).code, 0u);
  ASSERT_EQ(uris.size(), 1u);
  EXPECT_NE(uris[0].find(":" + std::to_string(slapd_.port())), std::string::npos) << uris[0];
  ServerRecord r;
  ASSERT_EQ(Find(s, &r), 1);
  EXPECT_STREQ(r.dnsName, "sys.veldr.test");

  const struct {
    const char* what;
    std::string uri;
    int found;
  } cases[] = {
      {"the name in the certificate", "", 1},
      {"another name than the certificate's",
       "ldap://localhost:" + std::to_string(slapd_.port()) + "/", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdsSettings tls = s;
    tls.uri = c.uri;
    tls.startTls = true;
    EXPECT_EQ(Find(tls, &r), c.found);
    // Without TLS the same name is found: the failure was the certificate's.
    AdsSettings plain = tls;
    plain.startTls = false;
    EXPECT_EQ(Find(plain, &r), 1);
  }
}

}  // namespace
