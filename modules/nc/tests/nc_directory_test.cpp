// The directory lookup of servers: the GUID and DN helpers and the record
// fill on their own; the library's uses, availability and error texts;
// against a private slapd: finding a server by GUID, the enumeration, the
// bind kinds, a directory that goes away; and end to end, a connection made
// by GUID that follows its server to another port on resume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "db/tests/db_fixture.h"
#include "engine/db.h"
#include "nc/nc_access.h"
#include "nc/nc_database.h"
#include "nc/nc_directory.h"
#include "nc/nc_server.h"
#include "rt/cp.h"
#include "support/directory_fixture.h"

namespace {

using namespace rt;
using dbtest::raise;

// ---- helpers ------------------------------------------------------------------------------

std::string Base64(const u8* data, size_t n) {
  // Each round packs three bytes into 24 bits and writes them as four 6-bit digits. Sixteen bytes
  // leave one over in the last round: for a final 0x0F, v is 0x0F0000, the digits are 3 and 48,
  // and the output ends in "Dw==".
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    // The bounds checks keep a short last group from reading past the data; the absent bytes count
    // as zero bits, and '=' takes the place of their digits below.
    const u32 v = (u32{data[i]} << 16) | (i + 1 < n ? u32{data[i + 1]} << 8 : 0) |
                  (i + 2 < n ? u32{data[i + 2]} : 0);
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < n ? k[v >> 6 & 63] : '=';
    out += i + 2 < n ? k[v & 63] : '=';
  }
  return out;
}

// A GUID of 16 bytes counting up from `first`, and its registry text.
struct Guid {
  u8 bytes[16];
  // 38 characters, which are the braces, 32 hex digits and four dashes, plus the terminating zero.
  char text[39];
  explicit Guid(u8 first) {
    // The cast wraps modulo 256, so any `first` is allowed. GUIDs whose starting values lie 16 or
    // more apart, as in the fixtures below, share no bytes.
    for (int i = 0; i < 16; i++) bytes[i] = static_cast<u8>(first + i);
    ADS_GuidToText(bytes, text);
  }
  // The double colon tells an LDIF reader that the value is base64, which the raw bytes need
  // because they include zeros and control characters.
  std::string ldif() const { return "objectGUID:: " + Base64(bytes, 16) + "\n"; }
};

// With the DNS lookup off, `uri` is the sole source of a directory, so an empty one stands for
// having none. The short timeout bounds the wait for a server that does not answer.
AdsSettings SettingsFor(const std::string& uri) {
  AdsSettings s;
  s.uri = uri;
  s.dnsLookup = false;
  s.timeoutS = 3;
  return s;
}

// Every test starts from a library that has not been tried, without the
// system's LDAP configuration (the machine's must not change the results).
class DirectoryBase : public dbtest::DbTest {
 protected:
  // The variable has to be in place before anything makes libldap initialise, because it is read
  // once at that point.
  void SetUp() override {
    ::setenv("LDAPNOINIT", "1", 1);
    DbTest::SetUp();
  }
  void TearDown() override {
    // Configuring also forgets the outcome of the last load, so neither these settings nor a
    // failed try reach the next test.
    ADS_Configure(AdsSettings{});
    DbTest::TearDown();
  }
  // Gives only the code of what `work` raised, 0 when it raised nothing. Tests that also need the
  // text call raise() themselves.
  static ErrorCode Raised(const std::function<void()>& work) {
    const dbtest::Raised r = raise(work);
    return r.code;
  }
};

// ---- pure helpers -----------------------------------------------------------------------------

TEST(DirectoryText, GuidTextRoundTripsAndOnlyTheRegistryFormIsTaken) {
  const Guid g(0);
  // The first three groups are read as little-endian numbers, so bytes 00 01 02 03 print as
  // 03020100 and 04 05 as 0504; the last eight bytes keep their order.
  EXPECT_STREQ(g.text, "{03020100-0504-0706-0809-0A0B0C0D0E0F}");
  u8 back[16];
  ASSERT_TRUE(ADS_GuidFromText("{03020100-0504-0706-0809-0a0b0c0d0e0f}", back));
  EXPECT_EQ(std::memcmp(back, g.bytes, 16), 0);
  EXPECT_EQ(ADS_GuidBase(g.text), "<GUID=03020100-0504-0706-0809-0A0B0C0D0E0F>");
  // The filter lists the bytes in storage order, not in the swapped order of the text. Escaping
  // each one as a backslash and two hex digits keeps a byte such as 0x28 or 0x2A from being read
  // as filter syntax.
  EXPECT_EQ(ADS_GuidFilter(g.bytes),
            "(&(objectClass=quorvale-ServiceConnectionPoint)(objectGUID="
            "\\00\\01\\02\\03\\04\\05\\06\\07\\08\\09\\0a\\0b\\0c\\0d\\0e\\0f))");
  // Each text breaks the form in its own way: empty, cut short, no braces, a trailing character, a
  // digit that is not hex, a plus for a dash, a wrong closing bracket, and filter syntax between
  // the braces. The base helper has to answer such input with an empty text, not with a partly
  // built DN.
  for (const char* bad :
       {"", "{", "03020100-0504-0706-0809-0A0B0C0D0E0F", "{03020100-0504-0706-0809-0A0B0C0D0E0F}x",
        "{03020100-0504-0706-0809-0A0B0C0D0E0G}", "{03020100+0504-0706-0809-0A0B0C0D0E0F}",
        "{03020100-0504-0706-0809-0A0B0C0D0E0F)", "{*)(cn=*}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ADS_GuidFromText(bad, back));
    EXPECT_EQ(ADS_GuidBase(bad), "");
  }
}

TEST(DirectoryText, TheDomainIsTheDcComponentsOfTheDn) {
  // The "DC=" prefix counts in either case and other components are skipped. A dot goes before
  // every component but the first, even when the first is empty, which is why "DC=,DC=y" gives
  // ".y".
  const struct {
    const char* dn;
    const char* domain;
  } cases[] = {
      {"CN=srv1,OU=Servers,DC=alpha,DC=beta,DC=gamma", "alpha.beta.gamma"},
      {"CN=a,DC=x", "x"},
      {"CN=a,OU=b", ""},
      {"cn=srv1,dc=veldr,dc=test", "veldr.test"},
      {"", ""},
      {"DC=", ""},
      {"CN=a,DC=,DC=y", ".y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dn);
    EXPECT_EQ(ADS_DomainOfDn(c.dn), c.domain);
  }
}

// The attributes of one entry, built from texts.
struct Attrs {
  // The layers point into each other: `pointers` into `values`, and `values` into the strings of
  // `store`. What build() returns therefore lives only as long as this object, and a later add()
  // can move the strings and leave it dangling.
  std::vector<std::vector<berval>> values;
  std::vector<std::vector<berval*>> pointers;
  std::vector<std::string> names;
  void add(const char* name, std::vector<std::string> texts) {
    names.push_back(name);
    store.push_back(std::move(texts));
  }
  std::vector<AdsAttribute> build() {
    // Clearing first lets build() run again after more attributes were added.
    values.clear();
    pointers.clear();
    for (auto& t : store) {
      values.emplace_back();
      // The length is carried explicitly, so a binary GUID with zero bytes inside stays whole.
      for (auto& s : t) values.back().push_back({s.size(), s.data()});
    }
    // This needs a pass of its own: taking addresses while the berval vectors were still growing
    // would leave pointers to moved elements.
    for (auto& v : values) {
      pointers.emplace_back();
      for (auto& b : v) pointers.back().push_back(&b);
      // The null pointer ends the list, the form in which libldap's ldap_get_values_len hands
      // values out.
      pointers.back().push_back(nullptr);
    }
    std::vector<AdsAttribute> out;
    for (size_t i = 0; i < names.size(); i++) out.push_back({names[i].c_str(), pointers[i].data()});
    return out;
  }
  std::vector<std::vector<std::string>> store;
};

class FillTest : public DirectoryBase {};

TEST_F(FillTest, TheRecordTakesEachAttributeAndItsStateAndBindings) {
  // Only a value that reads as zero, "0" or "-0", gives state 0. Another number, here 5, becomes
  // 1, and so does a missing attribute.
  const struct {
    const char* what;
    std::vector<std::string> state;  // empty: no serverState
    std::vector<std::string> binding;
    u32 serverState;
    const char* binding2;
  } cases[] = {
      {"no state, one binding", {}, {"tcp"}, 1, ""},
      {"state 0, two bindings", {"0"}, {"tcp", "2nd"}, 0, "2nd"},
      {"state 5", {"5"}, {"tcp"}, 1, ""},
      {"state -0", {"-0"}, {"tcp"}, 0, ""},
  };
  const Guid g(0x40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Attrs a;
    a.add("cn", {"srv"});
    // The name is in lower case on purpose, since attribute names must match without regard to
    // case. The explicit length of 16 takes the bytes as they are, not as a C string.
    a.add("objectguid", {std::string(reinterpret_cast<const char*>(g.bytes), 16)});
    a.add("distinguishedName", {"cn=srv,ou=Servers,dc=veldr,dc=test"});
    a.add("serviceBindingInformation", c.binding);
    // A name the record has no field for must be passed over without raising.
    a.add("unknownAttribute", {"x"});
    if (!c.state.empty()) a.add("serverState", c.state);
    std::vector<AdsAttribute> attrs = a.build();
    ServerRecord r;
    ADS_ClearServerRecord(&r);
    // A value that no case expects. In the case without serverState it proves that the fill itself
    // writes the default 1 and does not leave the field as it was.
    r.serverState = 7;
    ASSERT_EQ(Raised([&] { ADS_FillServerRecord(attrs.data(), attrs.size(), &r); }), 0u);
    EXPECT_STREQ(r.cn, "srv");
    EXPECT_STREQ(r.guid, g.text);
    EXPECT_STREQ(r.dn, "cn=srv,ou=Servers,dc=veldr,dc=test");
    EXPECT_STREQ(r.dnsDomain, "veldr.test");
    EXPECT_STREQ(r.dnsName, "");  // no serviceDNSName
    EXPECT_STREQ(r.binding1, "tcp");
    EXPECT_STREQ(r.binding2, c.binding2);
    EXPECT_EQ(r.serverState, c.serverState);
  }
}

TEST_F(FillTest, AValueOverItsFieldIsRefusedAndLongDnsAreCut) {
  // The sizes sit on both sides of the limits: 99 characters and the terminating zero fill cn, and
  // one more raises; for serviceDNSName the last length that fits is 249. A GUID must have exactly
  // 16 bytes, so 15 raise a different code. The DN alone is shortened instead of refused.
  const struct {
    const char* name;
    std::string value;
    ErrorCode raised;
  } cases[] = {
      {"cn", std::string(99, 'c'), 0},
      {"cn", std::string(100, 'c'), CP_ERR_BUFFER},
      {"serviceDNSName", std::string(249, 'd'), 0},
      {"serviceDNSName", std::string(250, 'd'), CP_ERR_BUFFER},
      {"serviceBindingInformation", std::string(20, 'b'), CP_ERR_BUFFER},
      {"objectGUID", std::string(15, 'g'), ADS_ERR_ATTRIBUTE},
      {"distinguishedName", "cn=" + std::string(600, 'n') + ",dc=x", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.value.size()));
    Attrs a;
    a.add(c.name, {c.value});
    std::vector<AdsAttribute> attrs = a.build();
    ServerRecord r;
    ADS_ClearServerRecord(&r);
    EXPECT_EQ(Raised([&] { ADS_FillServerRecord(attrs.data(), attrs.size(), &r); }), c.raised);
    // Checked for the refused values too: an error on the way must still leave a terminated dn.
    EXPECT_LT(std::strlen(r.dn), sizeof r.dn);
    if (std::string(c.name) == "distinguishedName") {
      // The value has 608 characters and is cut to 249, which loses the ",dc=x" at its end. The
      // domain is still "x", so it has to come from the full DN and not from the shortened field.
      EXPECT_EQ(std::strlen(r.dn), 249u);
      EXPECT_STREQ(r.dnsDomain, "x");
    }
  }
}

TEST_F(FillTest, Utf8TextsBecomeOemTexts) {
  Attrs a;
  a.add("cn", {"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x98\x80 \xC3"});  // ü, €, an emoji, a cut one
  std::vector<AdsAttribute> attrs = a.build();
  ServerRecord r;
  ADS_ClearServerRecord(&r);
  ASSERT_EQ(Raised([&] { ADS_FillServerRecord(attrs.data(), attrs.size(), &r); }), 0u);
  char expected[32];
  // The expected text is written in Windows-1252, where FC is ü and 80 is the euro sign, then
  // converted to OEM. The four-byte emoji becomes a single question mark, and so does the lone
  // lead byte C3.
  CP_AnsiToOem("M\xFCller \x80 ? ?", expected);
  EXPECT_STREQ(r.cn, expected);
  // The way back restores ü and the euro sign, but the question marks stay: what was replaced
  // cannot be recovered.
  EXPECT_EQ(ADS_OemToUtf8(expected), "M\xC3\xBCller \xE2\x82\xAC ? ?");
}

// ---- the library ------------------------------------------------------------------------------

class LibraryTest : public DirectoryBase {};

TEST_F(LibraryTest, NestedUsesLoadOnceAndUnloadWithTheOuterOne) {
  // Nothing has to listen on port 1, since loading the library makes no connection. A URI is still
  // needed, because settings that name no directory count as unavailable.
  ADS_Configure(SettingsFor("ldap://127.0.0.1:1/"));
  // The state is -1 before the first try, 1 once the library proved usable and 0 once it proved
  // unavailable. It outlives the unloading, unlike the count of uses.
  EXPECT_EQ(ADS_LibraryState(), -1);
  ASSERT_EQ(Raised([] {
              AdsLibraryScope outer;
              EXPECT_EQ(ADS_LibraryState(), 1);
              EXPECT_TRUE(plt::LDC_Loaded());
              {
                AdsLibraryScope inner;
                EXPECT_EQ(ADS_LibraryUses(), 2);
                EXPECT_NE(ADS_Api(), nullptr);
              }
              EXPECT_EQ(ADS_LibraryUses(), 1);
              EXPECT_TRUE(plt::LDC_Loaded());
            }),
            0u);
  EXPECT_EQ(ADS_LibraryUses(), 0);
  EXPECT_FALSE(plt::LDC_Loaded());
  EXPECT_EQ(ADS_LibraryState(), 1);  // the next first use loads again
}

TEST_F(LibraryTest, AnErrorUnwindingThroughAScopeEndsItsUse) {
  ADS_Configure(SettingsFor("ldap://127.0.0.1:1/"));
  // Unwinding destroys the locals in reverse order, so the message holder goes while the scope
  // still keeps the library in use.
  EXPECT_NE(Raised([] {
              AdsLibraryScope scope;
              AdsMessageHolder held;
              ERR_Raise(ADS_ERR_NO_CATALOG);
            }),
            0u);
  EXPECT_EQ(ADS_LibraryUses(), 0);
  EXPECT_FALSE(plt::LDC_Loaded());
}

TEST_F(LibraryTest, AMissingLibraryOrDirectoryIsUnavailableAndNotTriedAgain) {
  servertest::TempFolder folder;
  // The folder is new and empty, so the path names no file until the link is made further down.
  const std::string library = folder.path + "/libldap.so";
  AdsSettings missing = SettingsFor("ldap://127.0.0.1:1/");
  missing.library = library;
  AdsSettings none = SettingsFor("");
  for (const AdsSettings* s : {&missing, &none}) {
    SCOPED_TRACE(s == &missing ? "no library" : "no directory");
    ADS_Configure(*s);
    i32 access = 0;
    ASSERT_EQ(Raised([&] { access = ADS_CheckAccess(EXC_REPORT_SHOW); }), 0u);
    EXPECT_EQ(access, ADS_E_FAIL);
    EXPECT_EQ(ADS_LibraryState(), 0);
    EXPECT_FALSE(ADS_LibraryFailure().empty());
    // Unavailability is no error to the user: even in the report mode that shows messages, the
    // reason goes only to ADS_LibraryFailure().
    EXPECT_TRUE(rttest::shownMessages().empty());
    // The library appears now: the same settings still do not load it.
    std::filesystem::create_symlink("/usr/lib/x86_64-linux-gnu/" + std::string(plt::LDC_LIBRARY),
                                    library);
    ASSERT_EQ(Raised([&] {
                AdsLibraryScope scope;
                EXPECT_EQ(ADS_Api(), nullptr);
                // Only the missing-library case demands that nothing is loaded. With no directory
                // named the library itself exists, and whether it is loaded is left open.
                EXPECT_FALSE(plt::LDC_Loaded() && s == &missing);
              }),
              0u);
    EXPECT_EQ(ADS_LibraryState(), 0);
    // The link has to go before the next round, where creating it again under the same name would
    // fail.
    std::filesystem::remove(library);

    std::vector<std::string> seen;
    int usable = -1;
    ASSERT_EQ(Raised([&] {
                usable = ADS_EnumServers(&seen, [](void* ctx, ServerRecord* r) {
                  static_cast<std::vector<std::string>*>(ctx)->push_back(r->guid);
                });
              }),
              0u);
    // The callback still gets the pseudo entry "GUID" without a directory; the return value 0 is
    // what tells the caller that no servers could be listed.
    EXPECT_EQ(usable, 0);
    EXPECT_EQ(seen, std::vector<std::string>{"GUID"});
    ServerRecord r;
    EXPECT_EQ(ADS_FindServerByGuid(Guid(0).text, &r), 0);
  }
}

TEST_F(LibraryTest, ErrorTextsComeFromTheLibraryTheSystemOrTheCode) {
  ADS_Configure(SettingsFor("ldap://127.0.0.1:1/"));
  // LDAP codes take libldap's text. In 0x8007000D the low word is 13, EACCES on Linux, so the
  // system's text is used. Codes of neither kind come out as eight hex digits and a newline,
  // ADS_E_FAIL among them.
  const struct {
    i32 code;
    const char* text;
  } cases[] = {
      {ADS_FromLdap(LDAP_NO_SUCH_OBJECT), "No such object"},
      {ADS_FromLdap(LDAP_SERVER_DOWN), "Can't contact LDAP server"},
      {static_cast<i32>(0x8007000D), "Permission denied"},
      {static_cast<i32>(0x80041234), "0x80041234\n"},
      {ADS_E_FAIL, "0x80004005\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    ASSERT_EQ(Raised([&] { text = ADS_ErrorText(c.code); }), 0u);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_EQ(ADS_FromLdap(LDAP_SUCCESS), 0);
  EXPECT_LT(ADS_FromLdap(LDAP_SERVER_DOWN), 0);
  EXPECT_EQ(ADS_ServerUri("dc1"), "ldap://dc1/");
}

// ---- against a directory ------------------------------------------------------------------------

const Guid kSrv1(0x00), kSrv2(0x10), kSrv3(0x20), kLongCn(0x30), kUnknown(0x70);

// Runs each test against its own slapd. srv1 lies directly under the suffix, srv2 and srv3 one
// level down in ou=Servers, so a lookup has to search the whole subtree. srv3 lacks the optional
// attributes, and the last entry has a cn of 100 characters, one more than the record holds.
class DirectoryTest : public DirectoryBase {
 protected:
  void SetUp() override {
    DirectoryBase::SetUp();
    ASSERT_TRUE(slapd_.start()) << slapd_.failure();
    const std::string base = dirtest::kSuffix;
    const std::string scp = "objectClass: quorvale-ServiceConnectionPoint\n";
    // An empty line ends each LDIF entry. The GUID line brings its own newline, so srv3, which
    // ends with it, needs just one more.
    ASSERT_TRUE(slapd_.add(
        "dn: ou=Servers," + base + "\nobjectClass: organizationalUnit\nou: Servers\n\n" +
        "dn: cn=srv1," + base + "\n" + scp + "cn: srv1\n" + kSrv1.ldif() +
        "serviceDNSName: srv1.veldr.test:7001\nserviceBindingInformation: tcp\n"
        "serviceBindingInformation: 2nd\nserverState: 5\nkeywords: main\n\n" +
        "dn: cn=srv2,ou=Servers," + base + "\n" + scp + "cn: srv2\n" + kSrv2.ldif() +
        "serviceDNSName: srv2.veldr.test\nserviceBindingInformation: tcp\nserverState: 0\n\n" +
        "dn: cn=srv3,ou=Servers," + base + "\n" + scp + "cn: srv3\n" + kSrv3.ldif() + "\n" +
        "dn: cn=" + std::string(100, 'L') + "," + base + "\n" + scp + "cn: " +
        std::string(100, 'L') + "\n" + kLongCn.ldif() + "serviceDNSName: long.veldr.test\n"))
        << slapd_.failure();
    // Possible only now, as the URI depends on the started slapd. Configuring also puts the
    // library back to untried.
    ADS_Configure(SettingsFor(slapd_.uri()));
  }
  void TearDown() override {
    slapd_.stop();
    DirectoryBase::TearDown();
  }
  static int Find(const Guid& g, ServerRecord* r) {
    // The -1 tells a lookup that never returned from one that found nothing. A raised error fails
    // the test here, so callers see only the result.
    int found = -1;
    EXPECT_EQ(Raised([&] { found = ADS_FindServerByGuid(g.text, r); }), 0u);
    return found;
  }

  dirtest::Slapd slapd_;
};

TEST_F(DirectoryTest, AServerIsFoundByItsGuid) {
  ServerRecord r;
  ASSERT_EQ(Find(kSrv1, &r), 1);
  EXPECT_STREQ(r.guid, kSrv1.text);
  EXPECT_STREQ(r.cn, "srv1");
  EXPECT_STREQ(r.dnsName, "srv1.veldr.test:7001");
  EXPECT_STREQ(r.binding1, "tcp");
  EXPECT_STREQ(r.binding2, "2nd");
  EXPECT_STREQ(r.dn, "cn=srv1,dc=veldr,dc=test");
  EXPECT_STREQ(r.dnsDomain, "veldr.test");
  // The entry says 5, which the record keeps as 1.
  EXPECT_EQ(r.serverState, 1u);

  ASSERT_EQ(Find(kSrv2, &r), 1);
  EXPECT_STREQ(r.binding1, "tcp");
  EXPECT_STREQ(r.binding2, "");
  EXPECT_EQ(r.serverState, 0u);
  ASSERT_EQ(Find(kSrv3, &r), 1);  // no serviceDNSName, no serverState
  EXPECT_STREQ(r.dnsName, "");
  EXPECT_EQ(r.serverState, 1u);
  EXPECT_EQ(ADS_LibraryUses(), 0);

  // The access check: 1 as the only use of the library, 0 beside another.
  i32 alone = -1, beside = -1;
  // The first check runs with no other use open. `other` then holds the library during the second,
  // whose 0 is no failure: failures give the negative ADS_E_FAIL.
  ASSERT_EQ(Raised([&] {
              alone = ADS_CheckAccess(EXC_REPORT_SILENT);
              AdsLibraryScope other;
              beside = ADS_CheckAccess(EXC_REPORT_SILENT);
            }),
            0u);
  EXPECT_EQ(alone, 1);
  EXPECT_EQ(beside, 0);
}

TEST_F(DirectoryTest, AnUnknownGuidAMalformedOneAndACnOverItsFieldAreNotFound) {
  ServerRecord r;
  EXPECT_EQ(Find(kUnknown, &r), 0);
  // This entry does exist in the directory. Filling its record raises CP_ERR_BUFFER, which the
  // lookup must absorb and turn into "not found".
  EXPECT_EQ(Find(kLongCn, &r), 0);
  // Texts with wildcards or filter syntax must be rejected as GUIDs and not widen the search to
  // other entries.
  for (const char* bad : {"", "*", "{*)(objectClass=*}", "{03020100-0504-0706-0809-0A0B0C0D0E0F"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ADS_FindServerByGuid(bad, &r), 0);
  }
  EXPECT_EQ(ADS_FindServerByGuid(nullptr, &r), 0);
  EXPECT_TRUE(rttest::shownMessages().empty());
  EXPECT_EQ(ADS_LibraryUses(), 0);
}

TEST_F(DirectoryTest, TheEnumerationGivesThePseudoEntryThenEveryServer) {
  struct Seen {
    std::string guid, cn, dnsName;
    u32 state;
  };
  std::vector<Seen> seen;
  int usable = -1;
  ASSERT_EQ(Raised([&] {
              usable = ADS_EnumServers(&seen, [](void* ctx, ServerRecord* r) {
                // Copies the texts into strings, so the checks below do not depend on the record
                // after the callback has returned.
                static_cast<std::vector<Seen>*>(ctx)->push_back(
                    {r->guid, r->cn, r->dnsName, r->serverState});
              });
            }),
            0u);
  EXPECT_EQ(usable, 1);
  ASSERT_EQ(seen.size(), 4u);  // the entry whose cn does not fit is left out
  EXPECT_EQ(seen[0].guid, "GUID");
  EXPECT_EQ(seen[0].cn, "");
  EXPECT_EQ(seen[0].dnsName, "Servers in the directory");
  std::vector<std::string> cns;
  for (size_t i = 1; i < seen.size(); i++) {
    cns.push_back(seen[i].cn);
    const u32 state = seen[i].cn == "srv2" ? 0 : 1;
    EXPECT_EQ(seen[i].state, state) << seen[i].cn;
  }
  // LDAP promises no order for search results, so the names are sorted before they are compared.
  std::sort(cns.begin(), cns.end());
  EXPECT_EQ(cns, (std::vector<std::string>{"srv1", "srv2", "srv3"}));
}

TEST_F(DirectoryTest, TheBindKindsAndTheirFailures) {
  // A DN with an empty password deserves care: LDAP servers may accept it as an anonymous bind,
  // which would look like a successful login, so it has to fail here. StartTLS must not fall back
  // to plain text when the server lacks it.
  const struct {
    const char* what;
    std::string dn, password;
    bool startTls;
    const char* sasl;
    i32 access;
  } cases[] = {
      {"anonymous", "", "", false, "", 1},
      {"simple", dirtest::kRootDn, dirtest::kRootPassword, false, "", 1},
      {"wrong password", dirtest::kRootDn, "wrong", false, "", ADS_E_FAIL},
      {"a DN without a password", dirtest::kRootDn, "", false, "", ADS_E_FAIL},
      {"StartTLS to a server without TLS", "", "", true, "", ADS_E_FAIL},
      {"SASL EXTERNAL over the Unix socket", "", "", false, "EXTERNAL", 1},
      {"a SASL mechanism the server lacks", "", "", false, "NO-SUCH-MECH", ADS_E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both SASL cases go over the Unix socket, because EXTERNAL takes the identity of the process
    // at the other end of it.
    AdsSettings s = SettingsFor(c.sasl[0] ? slapd_.ldapiUri() : slapd_.uri());
    s.bindDn = c.dn;
    s.password = c.password;
    s.startTls = c.startTls;
    s.saslMech = c.sasl;
    // Configuring anew in each round matters: after a failed case the library would otherwise stay
    // unavailable for the cases that follow.
    ADS_Configure(s);
    i32 access = 0;
    ASSERT_EQ(Raised([&] { access = ADS_CheckAccess(EXC_REPORT_SILENT); }), 0u);
    EXPECT_EQ(access, c.access);
    ServerRecord r;
    // The lookup must agree with the access check: whatever makes the check fail also makes an
    // existing server count as not found, without raising.
    EXPECT_EQ(Find(kSrv1, &r), c.access == 1 ? 1 : 0);
  }
  // A failed proof shows its reason in the report mode asked for; the
  // password is not in it.
  AdsSettings s = SettingsFor(slapd_.uri());
  s.bindDn = dirtest::kRootDn;
  s.password = "wrong-secret";
  ADS_Configure(s);
  i32 access = 0;
  ASSERT_EQ(Raised([&] { access = ADS_CheckAccess(EXC_REPORT_SHOW); }), 0u);
  EXPECT_EQ(access, ADS_E_FAIL);
  // Exactly one, because the checks in the table ran in silent mode and added none.
  ASSERT_EQ(rttest::shownMessages().size(), 1u);
  const std::string& text = rttest::shownMessages()[0].text;
  EXPECT_NE(text.find("Invalid credentials"), std::string::npos) << text;
  EXPECT_EQ(text.find("wrong-secret"), std::string::npos) << text;
}

TEST_F(DirectoryTest, TheRootDseNamesTheBaseAndTheSchemaOfANamedServer) {
  // The server named, not the directory of the settings.
  const std::string server = "localhost:" + std::to_string(slapd_.port());
  ASSERT_EQ(Raised([&] {
              AdsDirectory dir;
              std::string schema;
              ADS_BindSchema(dir, server.c_str(), schema);
              EXPECT_EQ(dir.uri, "ldap://" + server + "/");
              EXPECT_EQ(dir.base, dirtest::kSuffix);
              // The base was read from the server's root DSE, so it is an ordinary DN and not the
              // <GUID=...> form.
              EXPECT_FALSE(dir.guidBase);
              EXPECT_EQ(schema, "cn=Subschema");
            }),
            0u);
  // A server that does not answer: the bind error names its URI.
  const dbtest::Raised r = raise([] {
    AdsDirectory dir;
    ADS_BindRootDse(dir, "127.0.0.1:1");
  });
  EXPECT_EQ(r.code, ADS_ERR_BIND);
  EXPECT_NE(r.text.find("ldap://127.0.0.1:1/"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("Can't contact LDAP server"), std::string::npos) << r.text;
}

TEST_F(DirectoryTest, ADirectoryThatGoesAwayFindsNothingAndDoesNotHang) {
  ServerRecord r;
  ASSERT_EQ(Find(kSrv1, &r), 1);
  slapd_.stop();
  EXPECT_EQ(Find(kSrv1, &r), 0);
  // `r` still held srv1 from the first lookup; a failed one has to clear it so that no caller goes
  // on with the old server.
  EXPECT_STREQ(r.cn, "");
  EXPECT_TRUE(rttest::shownMessages().empty());
  EXPECT_EQ(ADS_LibraryUses(), 0);
}

// ---- end to end: the resume follows the server --------------------------------------------------

class ReconnectTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    // Takes effect for the whole process, which is why TearDown removes the hooks again.
    NC_InstallServerAccess();
    ASSERT_FALSE(folder_.path.empty());
    ASSERT_TRUE(engine::CreateDatabase(folder_.path + "/Items.qdb", "Items").ok());
  }
  void TearDown() override {
    // Disconnecting comes first, while the hooks are in place and the server process still runs;
    // the directory stops last.
    EXPECT_EQ(Raised([] { DB_DisconnectServer(); }), 0u);
    NC_SetDatabaseHooks(nullptr);
    DirectoryTest::TearDown();
  }
  static std::string Name(u16 port) { return "127.0.0.1:" + std::to_string(port); }
  bool Publish(const std::string& dnsName) {
    // "replace" drops the earlier values, so the entry names one address at a time and a lookup
    // cannot return the old one.
    return slapd_.modify(
        "dn: cn=srv1," + std::string(dirtest::kSuffix) +
        "\nchangetype: modify\nreplace: serviceDNSName\nserviceDNSName: " + dnsName + "\n");
  }

  // Members are destroyed in reverse order, so both server processes end before the folder with
  // their database file is removed.
  servertest::TempFolder folder_;
  servertest::ServerProcess first, second;  // stopped after the disconnect
};

TEST_F(ReconnectTest, AResumeReconnectsToWhereTheDirectorySaysTheServerIsNow) {
  ASSERT_TRUE(first.start(folder_.path, "Items.qdb", {})) << first.failure();
  ASSERT_TRUE(Publish(Name(first.port()))) << slapd_.failure();
  // Opened by GUID under its name of the time.
  const dbtest::Raised opened =
      raise([&] { DB_ConnectServerByGuid(Name(first.port()).c_str(), 0, kSrv1.text); });
  ASSERT_EQ(opened.code, 0u) << opened.text;
  ServerConnection* c = NC_Connection();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(DB_IsDatabaseOpen());

  NC_Suspend(c);
  first.stop();
  ASSERT_TRUE(second.start(folder_.path, "Items.qdb", {})) << second.failure();
  // With equal ports the old name would still work, and the test would prove nothing about the
  // directory.
  ASSERT_NE(second.port(), first.port());
  ASSERT_TRUE(Publish(Name(second.port()))) << slapd_.failure();

  // Leaves only the messages of the reconnect to be counted below.
  rttest::shownMessages().clear();
  NC_ReconnectByDirectory(c);
  // Errors may be waiting in the queue; flushing brings them out before the messages are checked.
  ERR_FlushQueued();
  // The resume must renew the same connection object, since callers keep pointers to it.
  ASSERT_EQ(NC_Connection(), c);
  EXPECT_EQ(c->suspended, 0u);
  EXPECT_STREQ(c->names.serverName, Name(second.port()).c_str());
  EXPECT_STREQ(c->names.netType, "tcp");
  EXPECT_EQ(c->buffer.connected, 1u);
  EXPECT_TRUE(DB_IsDatabaseOpen());
  EXPECT_TRUE(rttest::shownMessages().empty());

  // Without the directory the resume goes back to the names it had, and says so.
  NC_Suspend(c);
  slapd_.stop();
  NC_ReconnectByDirectory(c);
  ERR_FlushQueued();
  ASSERT_EQ(NC_Connection(), c);
  EXPECT_STREQ(c->names.serverName, Name(second.port()).c_str());
  EXPECT_EQ(c->buffer.connected, 1u);
  // The list was empty before this second resume, so the one message belongs to it. The connection
  // itself succeeded, which makes the message a notice and not a failure.
  ASSERT_EQ(rttest::shownMessages().size(), 1u);
  EXPECT_EQ(rttest::shownMessages()[0].code, NC_ERR_NO_DIRECTORY);
}

}  // namespace
