// Data-source settings: connection-string and attribute parsing, the
// conversion into connection parameters, ODBC.INI and the password store
// (each test in private ini files and a store folder of its own), ConfigDSN,
// the output connection string and the shared-session comparison.
#include <gtest/gtest.h>

#include <odbcinst.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "odbc/drv_dsn.h"
#include "odbc/drv_pwstore.h"
#include "rt/cp.h"

namespace fs = std::filesystem;
using namespace odbc;

namespace {

// Reads the whole file in binary, so the result can be compared byte for byte. A file that cannot
// be opened gives an empty string, so a check that a text is absent goes together with one that
// the data was written.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- Parsing ------------------------------------------------------------------------------------

struct ParseCase {
  const char* text;
  // SQL_NTS for a text that ends at its NUL, otherwise the number of characters the parser may
  // look at.
  std::int32_t length;
  int id;
  // Tells an entry that is absent from one that is present with an empty value; value() is "" for
  // both.
  bool given;
  std::string value;
};

// Each text is parsed into fresh settings and one keyword is looked up. The cases fix the grammar:
// names match in any letter case, a later entry replaces an earlier one, and what has no "=" is
// passed over.
TEST(DsnParse, ConnectStringEntries) {
  const std::string longValue(300, 'x');
  // A value is kept up to 256 characters. The quoted form of the 300 x yields the same 256, so the
  // quotes do not count towards the limit.
  const std::string cut(256, 'x');
  const std::string longConn = "CN=" + longValue;
  const std::string longQuoted = "CN=\"" + longValue + "\"";
  // With length 6 the parser sees "DSN=ab" of "DSN=abcdef", hence the value "ab". The long texts
  // are passed by pointer, so the strings above must outlive this array.
  const ParseCase cases[] = {
      {"DSN=Sales;UID=ann", SQL_NTS, DSN_KEY_UID, true, "ann"},
      {"dsn=a;DSN=b", SQL_NTS, DSN_KEY_DSN, true, "b"},  // later entry replaces
      {"ServerName=S1", SQL_NTS, DSN_KEY_SNAME, true, "S1"},
      {"sname=S2", SQL_NTS, DSN_KEY_SNAME, true, "S2"},
      {"Description=d", SQL_NTS, DSN_KEY_DESC, true, "d"},
      {"DSN =x", SQL_NTS, DSN_KEY_DSN, false, ""},  // blanks are not trimmed
      {"CN=\" Main\"", SQL_NTS, DSN_KEY_CN, true, " Main"},
      {"PWD=\"", SQL_NTS, DSN_KEY_PWD, true, ""},       // a lone quote
      {"PWD=\"a;b\"", SQL_NTS, DSN_KEY_PWD, true, ""},  // ";" ends even a quoted value
      {"junk;DSN=x", SQL_NTS, DSN_KEY_DSN, true, "x"},  // entry without "=" skipped
      {"QueryTimeoutYesNoXXXXXXXX=1;QT=5", SQL_NTS, DSN_KEY_QT, true, "5"},  // 26 chars
      {"DSN=abcdef", 6, DSN_KEY_DSN, true, "ab"},
      {"UID=a;PWD", SQL_NTS, DSN_KEY_PWD, false, ""},
      {longConn.c_str(), SQL_NTS, DSN_KEY_CN, true, cut},
      {longQuoted.c_str(), SQL_NTS, DSN_KEY_CN, true, cut},
  };
  for (const ParseCase& c : cases) {
    DsnSettings s;
    DSN_ParseConnectString(c.text, c.length, s);
    EXPECT_EQ(s.given(c.id), c.given) << c.text;
    EXPECT_EQ(s.value(c.id), c.value) << c.text;
  }
}

// The source is decided by whichever of DSN and DRIVER comes first, and DSN_BuildSettingsString
// later writes back that one name. The second half covers the attribute list that an installer
// passes.
TEST(DsnParse, SourceIsTheFirstNameAndAttributesSplitOnNulAndSemicolon) {
  DsnSettings a;
  DSN_ParseConnectString("DRIVER={x};DSN=d", SQL_NTS, a);
  EXPECT_EQ(a.source, DSN_SOURCE_DRIVER);
  DsnSettings b;
  DSN_ParseConnectString("DSN=d;DRIVER=x", SQL_NTS, b);
  EXPECT_EQ(b.source, DSN_SOURCE_DSN);

  // No length is passed with the list, so the parser finds the end by the empty entry: "DSN=x",
  // then "Database=y;CN=z", then two NULs in a row. "UID=after" lies behind them and must not be
  // read.
  const char list[] = "DSN=x\0Database=y;CN=z\0\0UID=after";
  DsnSettings s;
  DSN_ParseAttributes(list, s);
  EXPECT_EQ(s.value(DSN_KEY_DSN), "x");
  EXPECT_EQ(s.value(DSN_KEY_DATABASE), "y");
  EXPECT_EQ(s.value(DSN_KEY_CN), "z");
  EXPECT_FALSE(s.given(DSN_KEY_UID));  // after the list's end
}

// ---- Conversion ---------------------------------------------------------------------------------

TEST(DsnParams, SettingsBecomeParameters) {
  struct Case {
    const char* text;
    sql::ConnectParams want;  // only the fields checked below
  };
  // Builds the expected record from the defaults plus what one case changes. The timeout is set to
  // 0 first because the conversion gives 0 unless QTYesNo says yes.
  auto params = [](auto fill) {
    sql::ConnectParams p;
    p.query_timeout = 0;
    fill(p);
    return p;
  };
  // A switch needs the full word in any letter case: "CSF=Y" changes nothing. QT=30 counts when
  // QTYesNo is yes, and QTYesNo alone means 60. For CS, blanks and a plus sign are skipped and
  // digits are read up to the first other character, so "  +12kb" gives 12; a negative size keeps
  // the default, and 99999999999 is held at UINT32_MAX.
  const Case cases[] = {
      {"CSF=yes", params([](auto& p) { p.client_server = 1; })},
      {"CSF=Y", params([](auto&) {})},
      {"CC=;BE=off", params([](auto&) {})},
      {"CC=NO;BE=no", params([](auto& p) { p.commit_cache = 0, p.blob_enable = 0; })},
      {"QT=30", params([](auto&) {})},
      {"QT=30;QTYesNo=YES", params([](auto& p) { p.query_timeout = 30; })},
      {"QTYesNo=Yes", params([](auto& p) { p.query_timeout = 60; })},
      {"IT=", params([](auto& p) { p.identifier_type = 3; })},
      {"IT=a-z,a-z,0-9,_", params([](auto& p) { p.identifier_type = 2; })},
      {"IT=Letters", params([](auto& p) { p.identifier_type = -1; })},
      {"OPT=", params([](auto& p) { p.option_type = 1; })},
      {"OPT=text", params([](auto& p) { p.option_type = 0; })},
      {"CS=  +12kb", params([](auto& p) { p.cache_size = 12; })},
      {"CS=-5", params([](auto&) {})},
      {"CS=99999999999", params([](auto& p) { p.cache_size = UINT32_MAX; })},
      {"RO=yes", params([](auto& p) { p.read_only = 1; })},
      {"OSLogin=yes", params([](auto& p) { p.os_login = 1; })},
      {"OSLogin=No", params([](auto&) {})},
  };
  for (const Case& c : cases) {
    DsnSettings s;
    DSN_ParseConnectString(c.text, SQL_NTS, s);
    // A fresh record for each case, so that a field set by an earlier text cannot carry over into
    // this comparison.
    sql::ConnectParams p;
    ASSERT_EQ(DSN_SettingsToConnectParams(s, &p), 1) << c.text;
    // The fields are compared one at a time with the text as label. A case that changes a further
    // field needs its own line here, or the difference goes unnoticed.
    EXPECT_EQ(p.client_server, c.want.client_server) << c.text;
    EXPECT_EQ(p.commit_cache, c.want.commit_cache) << c.text;
    EXPECT_EQ(p.blob_enable, c.want.blob_enable) << c.text;
    EXPECT_EQ(p.query_timeout, c.want.query_timeout) << c.text;
    EXPECT_EQ(p.identifier_type, c.want.identifier_type) << c.text;
    EXPECT_EQ(p.option_type, c.want.option_type) << c.text;
    EXPECT_EQ(p.cache_size, c.want.cache_size) << c.text;
    EXPECT_EQ(p.read_only, c.want.read_only) << c.text;
    EXPECT_EQ(p.os_login, c.want.os_login) << c.text;
  }
  // The operating-system login is a Yes or a No, never a guess.
  DsnSettings unclear;
  // Other switches ignore an unclear word, but this one makes the conversion return 0, and the
  // reason quotes the entry as it was written.
  DSN_ParseConnectString("OSLogin=maybe", SQL_NTS, unclear);
  sql::ConnectParams p;
  std::string why;
  EXPECT_EQ(DSN_SettingsToConnectParams(unclear, &p, &why), 0);
  EXPECT_NE(why.find("OSLogin=maybe"), std::string::npos) << why;
}

// Three ways to a program folder: none named, which must still give an existing one; one named,
// which is normalised; and one that does not exist, which fails the conversion.
TEST(DsnParams, ProgramFolder) {
  DsnSettings none;
  sql::ConnectParams p;
  ASSERT_EQ(DSN_SettingsToConnectParams(none, &p), 1);
  EXPECT_TRUE(DSN_IsDirectory(p.program_folder.c_str())) << p.program_folder;  // the library's

  const fs::path tmp = fs::temp_directory_path();
  DsnSettings given;
  // Builds a path with a "." part and a trailing separator, such as "/tmp/./". The result must
  // equal the canonical path, because DSN_SameDatabase compares folders and two spellings of one
  // folder would look different.
  DSN_SetValue(given, DSN_KEY_PPATH, (tmp / "." / "").string());
  ASSERT_EQ(DSN_SettingsToConnectParams(given, &p), 1);
  EXPECT_EQ(p.program_folder, fs::canonical(tmp).string());

  DsnSettings missing;
  DSN_SetValue(missing, DSN_KEY_PPATH, "/no/such/folder");
  std::string why;
  // The return value 0 means refused, and the reason has to name the folder so that the user can
  // find the setting.
  EXPECT_EQ(DSN_SettingsToConnectParams(missing, &p, &why), 0);
  EXPECT_NE(why.find("/no/such/folder"), std::string::npos);
}

// ---- Output strings -----------------------------------------------------------------------------

TEST(DsnOut, EntriesAreWrittenBackSafely) {
  struct Case {
    // The raw value as a setting holds it, before any quoting.
    std::string value;
    std::string entry;  // "" when the value is left out
  };
  // A leading blank needs quotes. A value that has quotes of its own gets a second pair, because
  // the parser takes one pair off. A ";" cannot be written in any form, since it ends even a
  // quoted value, so such a value is left out.
  const Case cases[] = {
      {"Main", "CN=Main;"},
      {" Main", "CN=\" Main\";"},
      {"\"q\"", "CN=\"\"q\"\";"},
      {"a;UID=admin", ""},  // would inject another entry
      {"a\nb", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    // The result is 1 when an entry was appended and 0 when the value was left out, in which case
    // the string must stay as it was.
    EXPECT_EQ(DSN_AppendKeywordValue(DSN_KEY_CN, &out, c.value), c.entry.empty() ? 0 : 1);
    EXPECT_EQ(out, c.entry);
    if (!c.entry.empty()) {  // parses back to the same value
      DsnSettings s;
      DSN_ParseConnectString(out.c_str(), SQL_NTS, s);
      EXPECT_EQ(s.value(DSN_KEY_CN), c.value);
    }
  }
}

// The output follows a fixed keyword order and not the order of the input: Database comes first in
// the text below but third in the result.
TEST(DsnOut, SettingsStringOrderRoomAndDriverFirst) {
  DsnSettings s;
  DSN_ParseConnectString("Database=db;DESC=x;CSF=No;DSN=d;UID=u;PWD=p;CN=c;TP=/t", SQL_NTS, s);
  std::string out;
  ASSERT_EQ(DSN_BuildSettingsString(s, &out, SIZE_MAX), 1);
  // Description, user, password and company were all given and are all missing here.
  // DSN_DriverConnectCore adds login and company itself, as its own test shows.
  EXPECT_EQ(out, "DSN=d;CSF=No;Database=db;TP=/t;");
  // An entry that does not fit is left out, the next ones still tried.
  ASSERT_EQ(DSN_BuildSettingsString(s, &out, 20), 1);
  EXPECT_EQ(out, "DSN=d;CSF=No;");

  DsnSettings d;
  DSN_ParseConnectString("DRIVER=veldr;DSN=d;Database=db", SQL_NTS, d);
  ASSERT_EQ(DSN_BuildSettingsString(d, &out, SIZE_MAX), 1);
  // DRIVER came first in the text, so the DSN entry is dropped: the string names one source, never
  // both.
  EXPECT_EQ(out, "DRIVER=veldr;Database=db;");
  DsnSettings empty;
  // Without any setting the result is 0, where the calls above return 1.
  EXPECT_EQ(DSN_BuildSettingsString(empty, &out, 1), 0);
}

// ---- Shared session -----------------------------------------------------------------------------

TEST(DsnSameDatabase, EveryFieldThatMustMatch) {
  // Stands for a session that is already open. Every field set here has its equal in base(), so
  // that each case below differs in just what it changes.
  sql::IsamSession shared;
  shared.database = "db";
  shared.program_folder = "/p";
  shared.company = "Main";
  shared.client_server = 1;
  shared.net_type = "tcp";
  shared.server_name = "S\xfc";
  // Converts the name in place. The parameters keep it in ANSI, so DSN_SameDatabase has to bring
  // both to one code page; the byte 0xfc makes a plain comparison of the two fail.
  rt::CP_AnsiToOem(shared.server_name.c_str(), shared.server_name.data());  // kept in OEM
  shared.identifier_type = 3;
  auto base = [] {
    sql::ConnectParams p;
    p.database = "db";
    p.program_folder = "/p";
    p.company = "Main";
    p.client_server = 1;
    p.net_type = "tcp";
    p.server_name = "S\xfc";
    p.identifier_type = 3;
    p.ssl_ca = "/etc/ca.pem";
    return p;
  };
  // The route is taken from the unchanged base, so it stands for the certificate file set there
  // and for no directory or GUID.
  shared.server_route = sql::ISAM_ServerRoute(base());
  struct Case {
    // The lambdas in the table capture nothing, which lets them convert to this plain function
    // pointer.
    void (*change)(sql::ConnectParams&);
    int same;
  };
  // One change for each case. The database name is compared with its letter case, so "DB" is not
  // "db". Moving "/etc/ca.pem" from ssl_ca to ssl_fingerprint must also count as different, so the
  // route has to keep apart which field a text came from. Read-only mode and the user do not
  // decide whether the database is the same.
  const Case cases[] = {
      {[](sql::ConnectParams&) {}, 1},
      {[](sql::ConnectParams& p) { p.database = "DB"; }, 0},
      {[](sql::ConnectParams& p) { p.program_folder = "/q"; }, 0},
      {[](sql::ConnectParams& p) { p.company = "Other"; }, 0},
      {[](sql::ConnectParams& p) { p.client_server = 0; }, 0},
      {[](sql::ConnectParams& p) { p.net_type = "pipe"; }, 0},
      {[](sql::ConnectParams& p) { p.server_name = "S2"; }, 0},
      {[](sql::ConnectParams& p) { p.identifier_type = 0; }, 0},
      // The server found another way, or trusted on other terms.
      {[](sql::ConnectParams& p) { p.server_guid = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"; }, 0},
      {[](sql::ConnectParams& p) { p.directory_uri = "ldap://other/"; }, 0},
      {[](sql::ConnectParams& p) { p.directory_base = "dc=other"; }, 0},
      {[](sql::ConnectParams& p) { p.ssl_ca.clear(), p.ssl_fingerprint = "/etc/ca.pem"; }, 0},
      {[](sql::ConnectParams& p) { p.ssl_plain = 1; }, 0},
      {[](sql::ConnectParams& p) { p.os_login = 1; }, 0},
      {[](sql::ConnectParams& p) { p.ssl_ca = "/etc/other.pem"; }, 0},
      {[](sql::ConnectParams& p) { p.read_only = 1, p.user_id = "x"; }, 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    sql::ConnectParams p = base();
    cases[i].change(p);
    // The functions cannot be printed, so the index identifies the failing case.
    EXPECT_EQ(DSN_SameDatabase(p, shared), cases[i].same) << "case " << i;
  }
  // A local database ignores net type and server name.
  shared.client_server = 0;
  sql::ConnectParams local = base();
  // Both sides have to become local, because client_server itself is one of the compared fields.
  local.client_server = 0;
  local.server_name = "elsewhere";
  EXPECT_EQ(DSN_SameDatabase(local, shared), 1);
}

// ---- Store format -------------------------------------------------------------------------------

TEST(PwsFormat, RoundTripAndMalformedInputRefused) {
  // The remaining bytes of both arrays are zero, so the two keys differ in their first bytes.
  const unsigned char key[PWS_KEY_SIZE] = {1, 2, 3};
  const unsigned char other[PWS_KEY_SIZE] = {9};
  PwsEntries in;
  // 256 characters is the longest password the format takes; the list further down refuses 257.
  in.list = {{"Sales", "s3cret"}, {"Other", std::string(256, 'p')}};
  std::vector<unsigned char> file;
  ASSERT_EQ(PWS_EncodeStore(in, key, &file), 0);
  const std::string asText(file.begin(), file.end());
  // The encoded bytes must not contain the password in clear.
  EXPECT_EQ(asText.find("s3cret"), std::string::npos);
  PwsEntries out;
  std::string why;
  ASSERT_EQ(PWS_DecodeStore(file.data(), file.size(), key, &out, &why), 0) << why;
  ASSERT_EQ(out.list.size(), 2u);
  EXPECT_EQ(out.list[1].password, in.list[1].password);

  // A wrong key and a single changed bit both have to be noticed, so decoding fails with -1 and
  // does not hand back garbage as passwords.
  EXPECT_EQ(PWS_DecodeStore(file.data(), file.size(), other, &out, &why), -1);
  std::vector<unsigned char> flipped = file;
  flipped[flipped.size() - 20] ^= 1;
  EXPECT_EQ(PWS_DecodeStore(flipped.data(), flipped.size(), key, &out, &why), -1);
  // The first 30 bytes alone cannot hold the entries, so a file cut short is refused as well.
  EXPECT_EQ(PWS_DecodeStore(file.data(), 30, key, &out, &why), -1);

  // The plain list before encryption: a two-byte length with the low byte first, the name, then
  // length and password in the same way. The bytes 1, 1 therefore mean 1 + 256 = 257. Names are
  // the same when they differ in letter case alone, so "a" followed by "A" is a duplicate.
  const std::vector<std::vector<unsigned char>> lists = {
      {1},                                           // cut length
      {0, 0, 1, 0, 'p'},                             // empty name
      {1, 0, 'a', 0, 0},                             // empty password
      {1, 0, 'a', 5, 0, 'p'},                        // password beyond the end
      {1, 0, 'a', 1, 1, 'p'},                        // password of 257
      {1, 0, 'a', 1, 0, 'p', 1, 0, 'A', 1, 0, 'q'},  // the same name twice
  };
  for (const auto& l : lists) {
    EXPECT_EQ(PWS_ParseEntries(l.data(), l.size(), &out, &why), -1);
    // A refused list leaves no entries behind, not even those read before the bad one.
    EXPECT_TRUE(out.list.empty());
  }
}

// ---- ODBC.INI and the store ---------------------------------------------------------------------

class DsnIniTest : public ::testing::Test {
 protected:
  // Gives each test a folder of its own and points the ODBC installer library and the password
  // store at it through the environment. dir_ must be set before ini() and store() are used, as
  // both build on it.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/veldr_dsn_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "sys");
    // The system-wide files exist but are empty, so no driver or data source of the machine can
    // show up in a test.
    std::ofstream(dir_ / "sys" / "odbcinst.ini").close();
    std::ofstream(dir_ / "sys" / "odbc.ini").close();
    ::setenv("ODBCSYSINI", (dir_ / "sys").c_str(), 1);
    ::setenv("ODBCINI", ini().c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("VELDR_DSN_STORE", store().c_str(), 1);
  }
  // Takes the error code form, so that a failed removal does not throw out of the fixture. The
  // environment variables stay set until the next SetUp replaces them.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path ini() const { return dir_ / "odbc.ini"; }
  fs::path store() const { return dir_ / "secrets" / "veldr"; }
  // The default is "", so a missing section, a missing key and an empty value all read as "".
  std::string iniKey(const char* dsn, const char* key) {
    char buf[300] = {};
    SQLGetPrivateProfileString(dsn, key, "", buf, sizeof buf, "ODBC.INI");
    return buf;
  }
  // Calls the ConfigDSN core as an installer would. "|" stands for the NUL between entries, so
  // "DSN=a|CN=b" becomes "DSN=a", NUL, "CN=b" and two NULs. A value in these tests therefore
  // cannot contain "|".
  static BOOL config(WORD request, const std::string& attrs) {
    std::string list = attrs;
    for (char& c : list)
      if (c == '|') c = '\0';
    list.push_back('\0');
    // The first NUL closes the last entry and this second one ends the list.
    list.push_back('\0');
    return DRV_ConfigDSN(nullptr, request, "Veldr", list.data());
  }
  std::string stored(const char* dsn) {
    std::string pwd, why;
    bool found = false;
    EXPECT_EQ(PWS_Get(dsn, &pwd, &found, &why), 0) << why;
    return found ? pwd : "<none>";
  }

  fs::path dir_;
};

// The settings come from ODBC.INI and the store, and the login passed by the caller goes over
// them.
TEST_F(DsnIniTest, ConnectTakesStoredSettingsAndGivenLogin) {
  ASSERT_TRUE(config(ODBC_ADD_DSN, "DSN=Sales|Database=s.qdb|UID=stored|PWD=pw1|CN=Main"));
  struct Case {
    // A null pointer means not given, so the stored text is used, while "" is a given text that
    // happens to be empty.
    const char* uid;
    const char* pwd;
    std::string wantUid, wantPwd;
  };
  const Case cases[] = {
      {nullptr, nullptr, "stored", "pw1"},
      {"", "", "", ""},  // an empty text overrides the stored one
      {"bob", "x", "bob", "x"},
  };
  for (const Case& c : cases) {
    sql::ConnectParams p;
    HandleError err{};
    ASSERT_EQ(DSN_ConnectCore("Sales", c.uid, SQL_NTS, c.pwd, SQL_NTS, &p, &err), 0);
    EXPECT_EQ(p.user_id, c.wantUid);
    EXPECT_EQ(p.password, c.wantPwd);
    EXPECT_EQ(p.database, "s.qdb");
    EXPECT_EQ(p.company, "Main");
    EXPECT_EQ(p.dsn, "Sales");
  }
  HandleError err{};
  sql::ConnectParams p;
  // The length counts for a text that is longer: 3 of "abcdef" gives "abc".
  EXPECT_EQ(DSN_ConnectCore("Sales", "abcdef", 3, nullptr, 0, &p, &err), 0);
  EXPECT_EQ(p.user_id, "abc");
}

// Follows one password through adding, changing, erasing and removing, and looks each time at both
// the ini file and the store.
TEST_F(DsnIniTest, PasswordLivesInTheStoreOnly) {
  ASSERT_TRUE(config(ODBC_ADD_DSN, "DSN=Sales|Database=s.qdb|PWD=s3cret"));
  EXPECT_EQ(slurp(ini()).find("s3cret"), std::string::npos);
  EXPECT_EQ(iniKey("Sales", "Database"), "s.qdb");
  EXPECT_EQ(stored("Sales"), "s3cret");
  // Key and passwords are separate files, and each must be readable and writable by its owner
  // alone. PWS_Get refuses a key file with wider rights.
  for (const char* f : {"dsn.key", "dsn-passwords"}) {
    struct stat st {};
    ASSERT_EQ(::stat((store() / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(slurp(store() / "dsn-passwords").find("s3cret"), std::string::npos);

  // A change that names no password keeps it and the other keys.
  ASSERT_TRUE(config(ODBC_CONFIG_DSN, "DSN=Sales|CN=Main"));
  EXPECT_EQ(iniKey("Sales", "Database"), "s.qdb");
  EXPECT_EQ(stored("Sales"), "s3cret");
  // An empty password erases it; remove erases the section and the password.
  ASSERT_TRUE(config(ODBC_CONFIG_DSN, "DSN=Sales|PWD="));
  EXPECT_EQ(stored("Sales"), "<none>");
  // Puts a password back first, so that the removal has something to erase.
  ASSERT_TRUE(config(ODBC_CONFIG_DSN, "DSN=Sales|PWD=again"));
  ASSERT_TRUE(config(ODBC_REMOVE_DSN, "DSN=Sales"));
  EXPECT_EQ(stored("Sales"), "<none>");
  EXPECT_EQ(iniKey("Sales", "Database"), "");
  // A data source added again under the name does not inherit an old password.
  ASSERT_TRUE(config(ODBC_ADD_DSN, "DSN=Sales|PWD=first"));
  // Adding replaces the whole data source, so the password goes although the list names none.
  // ODBC_CONFIG_DSN with the same kind of list keeps it.
  ASSERT_TRUE(config(ODBC_ADD_DSN, "DSN=Sales|Database=new.qdb"));
  EXPECT_EQ(stored("Sales"), "<none>");
}

TEST_F(DsnIniTest, RenameMovesSectionAndPassword) {
  ASSERT_TRUE(config(ODBC_ADD_DSN, "DSN=Sales|Database=s.qdb|PWD=pw"));
  DsnSettings s;
  // The section is read under the name held in the settings, so the old name must stand here until
  // the read is done; the new one is set afterwards.
  DSN_SetValue(s, DSN_KEY_DSN, "Sales");
  ASSERT_EQ(DSN_ReadOdbcIni(s), 0);  // as the setup dialog completes its record
  // This is how DSN_WriteOdbcIni learns which section and which stored password it has to move.
  s.initial_dsn = "Sales";
  // Resetting the slot makes the password "not given", which keeps the stored one. Setting it to
  // "" would erase it.
  s.slots[DSN_KEY_PWD] = {};  // the password was not touched
  DSN_SetValue(s, DSN_KEY_DSN, "Sales2");
  s.driver_description = "Veldr";
  ASSERT_EQ(DSN_WriteOdbcIni(false, s), 1);
  EXPECT_EQ(iniKey("Sales2", "Database"), "s.qdb");
  EXPECT_EQ(iniKey("Sales", "Database"), "");
  EXPECT_EQ(stored("Sales2"), "pw");
  EXPECT_EQ(stored("Sales"), "<none>");
}

// A password found in clear in ODBC.INI is used for the connect and in the same call moved into
// the store.
TEST_F(DsnIniTest, ClearPasswordIsMigrated) {
  ASSERT_TRUE(config(ODBC_ADD_DSN, "DSN=Sales|Database=s.qdb"));
  // Writes past the driver's own ConfigDSN, which would have put the password into the store at
  // once.
  SQLWritePrivateProfileString("Sales", "PWD", "handwritten", "ODBC.INI");
  // Makes sure the clear text really is in the file, since its absence after the connect would
  // otherwise prove nothing.
  ASSERT_NE(slurp(ini()).find("handwritten"), std::string::npos);
  sql::ConnectParams p;
  HandleError err{};
  ASSERT_EQ(DSN_ConnectCore("Sales", nullptr, 0, nullptr, 0, &p, &err), 0);
  EXPECT_EQ(p.password, "handwritten");
  EXPECT_EQ(slurp(ini()).find("handwritten"), std::string::npos);
  EXPECT_EQ(stored("Sales"), "handwritten");
}

TEST_F(DsnIniTest, WrongKeyOrDamagedStoreIsRefused) {
  ASSERT_TRUE(config(ODBC_ADD_DSN, "DSN=Sales|Database=s.qdb|PWD=pw"));
  const std::string good = slurp(store() / "dsn-passwords");
  const std::string key = slurp(store() / "dsn.key");
  // Overwrites the existing file, so its mode 0600 stays. A file created anew could get wider
  // rights and be refused for that reason instead of its content.
  auto write = [](const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  };
  std::string damaged = good;
  damaged[damaged.size() / 2] ^= 0x40;
  struct Case {
    const char* what;
    std::string store, key;
  };
  // Each case damages one thing: a key of full size with other bytes, one changed bit in the
  // middle, a store cut to 20 bytes, a key that is one byte short.
  const Case cases[] = {
      {"other key", good, std::string(32, 'k')},
      {"flipped byte", damaged, key},
      {"cut file", good.substr(0, 20), key},
      {"short key", good, key.substr(0, 31)},
  };
  for (const Case& c : cases) {
    write(store() / "dsn-passwords", c.store);
    write(store() / "dsn.key", c.key);
    sql::ConnectParams p;
    HandleError err{};
    EXPECT_EQ(DSN_ConnectCore("Sales", nullptr, 0, nullptr, 0, &p, &err), -1) << c.what;
    EXPECT_EQ(err.message, ISAM_ERR_GENERAL) << c.what;
    // The text starts with the SQLSTATE and a blank, the form in which SQLError later splits it.
    EXPECT_EQ(std::string(err.text).substr(0, 6), "S1000 ") << c.what;
    // A given password needs no store.
    EXPECT_EQ(DSN_ConnectCore("Sales", nullptr, 0, "given", SQL_NTS, &p, &err), 0) << c.what;
    // Nothing is written over a store that cannot be read.
    EXPECT_FALSE(config(ODBC_CONFIG_DSN, "DSN=Sales|PWD=new")) << c.what;
    // The store must be left byte for byte, so that putting the right key back makes the old
    // passwords readable again.
    EXPECT_EQ(slurp(store() / "dsn-passwords"), c.store) << c.what;
  }
  // A key file others can read is refused.
  write(store() / "dsn-passwords", good);
  // Both files are good again, which leaves the mode set next as the single reason for the
  // refusal.
  write(store() / "dsn.key", key);
  ::chmod((store() / "dsn.key").c_str(), 0644);
  std::string pwd, why;
  bool found = false;
  EXPECT_EQ(PWS_Get("Sales", &pwd, &found, &why), -1);
  EXPECT_NE(why.find("other users"), std::string::npos);
}

TEST_F(DsnIniTest, ConfigRefusesWhatWouldChangeTheFile) {
  ASSERT_TRUE(config(ODBC_ADD_DSN, "DSN=Sales|Database=s.qdb"));
  const std::string before = slurp(ini());
  // A line break would start a new section in the ini file, "]" would end the section name early,
  // and a name may have no more than 32 characters.
  const char* refused[] = {
      "DSN=Sales|Database=x\n[Evil]\nDriver=/tmp/evil.so", "DSN=Bad]Name|Database=x",
      "DSN=ThisNameIsFarLongerThanThirtyTwoCharacters|Database=x",
      "Database=x",  // no name
  };
  for (const char* attrs : refused) {
    EXPECT_FALSE(config(ODBC_ADD_DSN, attrs)) << attrs;
    // Checks the file as well as the result, because a refusal after half the keys were written
    // would still return false.
    EXPECT_EQ(slurp(ini()), before) << attrs;
  }
  EXPECT_FALSE(config(ODBC_REMOVE_DSN, "Database=x"));
  EXPECT_FALSE(config(7, "DSN=Sales"));
}

TEST_F(DsnIniTest, DriverConnectOutputStringHoldsOnlyAGivenPassword) {
  // The data source's program folder is used but never written out: a
  // connection string may not name one.
  ASSERT_TRUE(
      config(ODBC_ADD_DSN,
             "DSN=Sales|Database=s.qdb|UID=ann|PWD=stored|CN=Main|CSF=No|QT=5|DESC=d|PPath=/tmp"));
  struct Case {
    const char* in;
    std::string out;
  };
  // In the first case the user comes from the data source, but the stored password, the
  // description and the program folder do not appear. In the second the typed password and company
  // replace the stored ones, and the company is quoted for its leading blank.
  const Case cases[] = {
      {"DSN=Sales", "DSN=Sales;CSF=No;Database=s.qdb;QT=5;UID=ann;CN=Main;SERVER=N;"},
      {"DSN=Sales;PWD=typed;CN=\" Main\"",
       "DSN=Sales;CSF=No;Database=s.qdb;QT=5;UID=ann;PWD=typed;CN=\" Main\";SERVER=N;"},
      // DRIVER first: ODBC.INI is not read.
      {"DRIVER=Veldr;DSN=Sales;Database=d.qdb", "DRIVER=Veldr;Database=d.qdb;SERVER=N;"},
      // Neither DSN nor DRIVER: the settings still name the database.
      {"Database=d.qdb;CSF=No;UID=u;CN=Main", "CSF=No;Database=d.qdb;UID=u;CN=Main;SERVER=N;"},
  };
  for (const Case& c : cases) {
    OdbcEnvironment env;
    OdbcConnection dbc;
    dbc.environment = &env;
    std::string out;
    sql::ConnectParams p;
    ASSERT_EQ(DSN_DriverConnectCore(nullptr, SQL_DRIVER_NOPROMPT, c.in, SQL_NTS, &out, &p, &dbc), 0)
        << c.in;
    EXPECT_EQ(out, c.out);
  }
  OdbcConnection dbc;
  std::string out;
  sql::ConnectParams p;
  // ODBC numbers the completion modes 0 to 3, so 4 is refused.
  EXPECT_EQ(DSN_DriverConnectCore(nullptr, 4, "DSN=Sales", SQL_NTS, &out, &p, &dbc), -1);
  // The data source's folder is the one used.
  ASSERT_EQ(
      DSN_DriverConnectCore(nullptr, SQL_DRIVER_NOPROMPT, "DSN=Sales", SQL_NTS, &out, &p, &dbc), 0);
  // Compared in canonical form because /tmp may be a link on some systems.
  EXPECT_EQ(p.program_folder, fs::canonical("/tmp").string());
}

TEST_F(DsnIniTest, DriverConnectRefusesAProgramFolder) {
  ASSERT_TRUE(config(ODBC_ADD_DSN, "DSN=Sales|Database=s.qdb"));
  // The keyword counts under its short and its long name, in any letter case, quoted, and even
  // with an empty value.
  for (const char* in : {"DSN=Sales;PWD=x;PPath=/tmp", "DRIVER=Veldr;ProgramPath=/tmp",
                         "ppath=;Database=s.qdb", "DSN=Sales;PPATH=\"/tmp\""}) {
    OdbcEnvironment env;
    OdbcConnection dbc;
    dbc.environment = &env;
    // A marker, to show that a refused call leaves the output string alone.
    std::string out = "untouched";
    sql::ConnectParams p;
    EXPECT_EQ(DSN_DriverConnectCore(nullptr, SQL_DRIVER_NOPROMPT, in, SQL_NTS, &out, &p, &dbc), -1)
        << in;
    EXPECT_EQ(out, "untouched") << in;
    EXPECT_TRUE(p.program_folder.empty()) << in;
    EXPECT_EQ(dbc.error.message, ISAM_ERR_GENERAL) << in;
    // The message uses the short name, also when the text said ProgramPath.
    EXPECT_NE(std::string(dbc.error.text).find("PPath"), std::string::npos) << in;
  }
  // ConfigDSN sets up the data source: there it is a setting like any other.
  const char list[] = "DSN=x\0PPath=/opt/veldr\0\0";
  DsnSettings s;
  DSN_ParseAttributes(list, s);
  EXPECT_EQ(s.value(DSN_KEY_PPATH), "/opt/veldr");
  // An attribute list sets the value but leaves this flag off.
  EXPECT_FALSE(s.program_folder_named);
}

TEST_F(DsnIniTest, DriverConnectCompletingAgainstTheSharedSession) {
  ASSERT_TRUE(config(ODBC_ADD_DSN, "DSN=Sales|Database=s.qdb|CN=Main|UID=ann|PWD=pw"));
  ASSERT_TRUE(config(ODBC_ADD_DSN, "DSN=Other|Database=o.qdb|CN=Main|UID=bob"));
  // Matches the data source "Sales" but not "Other", so each result below shows which of the two
  // was taken.
  sql::IsamSession shared;
  shared.database = "s.qdb";
  shared.company = "Main";
  shared.identifier_type = 3;
  shared.user_id = "ann";
  shared.password = "pw";
  {
    // An empty record converts to the default program folder. The session gets the same one, so
    // the folder cannot be what sets them apart.
    sql::ConnectParams p;
    ASSERT_EQ(DSN_SettingsToConnectParams(DsnSettings{}, &p), 1);
    shared.program_folder = p.program_folder;
  }
  OdbcEnvironment env;
  env.shared_count = 1;
  // The environment keeps a plain pointer, so the session has to outlive it.
  env.shared_session = &shared;
  OdbcConnection dbc;
  dbc.environment = &env;
  std::string out;
  sql::ConnectParams p;
  // COMPLETE takes the session's database and company, keeps its own login.
  ASSERT_EQ(
      DSN_DriverConnectCore(nullptr, SQL_DRIVER_COMPLETE, "DSN=Other", SQL_NTS, &out, &p, &dbc), 0);
  EXPECT_EQ(p.database, "s.qdb");
  EXPECT_EQ(p.user_id, "bob");
  // "Other" has no stored password, and the one of the session's user must not be borrowed for
  // bob.
  EXPECT_EQ(p.password, "");
  // The database no longer comes from that data source, so the output string must not name it.
  EXPECT_EQ(out.find("DSN="), std::string::npos);
  EXPECT_EQ(out.find("PWD"), std::string::npos);
  // NOPROMPT keeps its own settings (the connect compares them later).
  ASSERT_EQ(
      DSN_DriverConnectCore(nullptr, SQL_DRIVER_NOPROMPT, "DSN=Other", SQL_NTS, &out, &p, &dbc), 0);
  EXPECT_EQ(p.database, "o.qdb");
  // The databases differ, "o.qdb" against "s.qdb", and that is what the comparison reports.
  EXPECT_EQ(DSN_SameDatabase(p, shared), 0);
}

TEST_F(DsnIniTest, TheDirectorySettingsAndItsPasswordAreKeptLikeTheLogin) {
  ASSERT_TRUE(config(ODBC_ADD_DSN,
                     "DSN=Sales|CSF=Yes|SGuid={0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}|"
                     "DirURI=ldap://dir.example/|DirBase=dc=example|DirUser=cn=reader|"
                     "DirPWD=dir-pw|DirTLS=Yes|DirSASL=EXTERNAL|PWD=login-pw"));
  EXPECT_EQ(slurp(ini()).find("dir-pw"), std::string::npos);
  EXPECT_EQ(iniKey("Sales", "DirURI"), "ldap://dir.example/");
  // The directory password is stored under the data source's name with "{directory}" in front, so
  // one source can have two passwords that do not overwrite each other.
  EXPECT_EQ(stored("{directory}Sales"), "dir-pw");
  EXPECT_EQ(stored("Sales"), "login-pw");
  sql::ConnectParams p;
  HandleError err{};
  ASSERT_EQ(DSN_ConnectCore("Sales", nullptr, 0, nullptr, 0, &p, &err), 0);
  EXPECT_EQ(p.server_guid, "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  EXPECT_EQ(p.directory_uri, "ldap://dir.example/");
  EXPECT_EQ(p.directory_base, "dc=example");
  EXPECT_EQ(p.directory_user, "cn=reader");
  EXPECT_EQ(p.directory_password, "dir-pw");
  EXPECT_EQ(p.directory_sasl, "EXTERNAL");
  EXPECT_EQ(p.directory_start_tls, 1u);
  EXPECT_EQ(p.password, "login-pw");

  // A clear DirPWD written by hand moves into the store.
  SQLWritePrivateProfileString("Sales", "DirPWD", "handwritten", "ODBC.INI");
  ASSERT_EQ(DSN_ConnectCore("Sales", nullptr, 0, nullptr, 0, &p, &err), 0);
  EXPECT_EQ(p.directory_password, "handwritten");
  EXPECT_EQ(slurp(ini()).find("handwritten"), std::string::npos);
  EXPECT_EQ(stored("{directory}Sales"), "handwritten");

  // A rename takes it along; the removal erases it.
  DsnSettings s;
  DSN_SetValue(s, DSN_KEY_DSN, "Sales");
  ASSERT_EQ(DSN_ReadOdbcIni(s), 0);
  s.initial_dsn = "Sales";
  s.slots[DSN_KEY_PWD] = {};
  // Both passwords count as not touched, so both are moved under the new name and neither is
  // erased.
  s.slots[DSN_KEY_DIRPWD] = {};
  DSN_SetValue(s, DSN_KEY_DSN, "Sales2");
  s.driver_description = "Veldr";
  ASSERT_EQ(DSN_WriteOdbcIni(false, s), 1);
  EXPECT_EQ(stored("{directory}Sales2"), "handwritten");
  EXPECT_EQ(stored("{directory}Sales"), "<none>");
  ASSERT_TRUE(config(ODBC_REMOVE_DSN, "DSN=Sales2"));
  EXPECT_EQ(stored("{directory}Sales2"), "<none>");
}

TEST(DsnParse, TheDirectoryKeywordsHaveShortAndLongNames) {
  const struct {
    const char* entry;
    int id;
  } cases[] = {{"SGuid", DSN_KEY_SGUID},     {"ServerGuid", DSN_KEY_SGUID},
               {"DirURI", DSN_KEY_DIRURI},   {"DirectoryURI", DSN_KEY_DIRURI},
               {"DirBase", DSN_KEY_DIRBASE}, {"DirectoryBase", DSN_KEY_DIRBASE},
               {"DirUser", DSN_KEY_DIRUSER}, {"DirectoryUser", DSN_KEY_DIRUSER},
               {"DirPWD", DSN_KEY_DIRPWD},   {"DirectoryPassword", DSN_KEY_DIRPWD},
               {"DirTLS", DSN_KEY_DIRTLS},   {"DirectoryStartTLS", DSN_KEY_DIRTLS},
               {"DirSASL", DSN_KEY_DIRSASL}, {"DirectorySASL", DSN_KEY_DIRSASL}};
  for (const auto& c : cases) {
    // Adds the keyword to each failure message inside the loop, as both of its names lead to the
    // same id.
    SCOPED_TRACE(c.entry);
    DsnSettings s;
    const std::string text = std::string(c.entry) + "=v;";
    DSN_ParseConnectString(text.c_str(), SQL_NTS, s);
    EXPECT_EQ(s.value(c.id), "v");
  }
  // The directory's login is never written back into an output string.
  DsnSettings s;
  // The entry is split at its first "=", so the user is "cn=a".
  DSN_ParseConnectString("DSN=x;DirUser=cn=a;DirPWD=pw;DirURI=ldap://d/", SQL_NTS, s);
  std::string out;
  ASSERT_EQ(DSN_BuildSettingsString(s, &out, 1000), 1);
  EXPECT_EQ(out.find("pw"), std::string::npos) << out;
  EXPECT_EQ(out.find("cn=a"), std::string::npos) << out;
  EXPECT_NE(out.find("DirURI=ldap://d/"), std::string::npos) << out;
}

}  // namespace
