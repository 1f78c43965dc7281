// handle_fixture.cpp: the handle tests' data sources and ISAM double.
#include "handle_fixture.h"

#include <odbcinst.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "odbc/drv_api.h"
#include "odbc/drv_dsn.h"
#include "odbc/drv_handles.h"
#include "odbc/drv_pwstore.h"

namespace handletest {

namespace fs = std::filesystem;

// These are static because the table of operations holds plain functions, which get no fixture
// object to work on.
int HandleTest::closes = 0;
const sql::IsamOps* HandleTest::inner_ = nullptr;

namespace {

// Builds the installer's attribute list, in which a NUL ends each entry and one more NUL ends the
// list. The NULs are added as single characters, since one inside a literal would cut the text
// there.
void AddDsn(const std::string& name, const char* database, const char* company) {
  std::string list = "DSN=" + name + '\0' + "Database=" + database + '\0' + "CN=" + company + '\0' +
                     "UID=tester" + '\0' + "PWD=secret" + '\0' + '\0';
  ASSERT_TRUE(odbc::DRV_ConfigDSN(nullptr, ODBC_ADD_DSN, "Veldr", list.data())) << name;
}

}  // namespace

HandleTest::HandleTest() {
  char pattern[] = "/tmp/veldr_handles_XXXXXX";
  EXPECT_NE(::mkdtemp(pattern), nullptr);
  dir_ = pattern;
  fs::create_directories(dir_ / "sys");
  std::ofstream(dir_ / "sys" / "odbcinst.ini").close();
  std::ofstream(dir_ / "odbc.ini").close();
  ::setenv("ODBCSYSINI", (dir_ / "sys").c_str(), 1);
  ::setenv("ODBCINI", (dir_ / "odbc.ini").c_str(), 1);
  ::setenv("HOME", dir_.c_str(), 1);
  ::setenv("VELDR_DSN_STORE", (dir_ / "store").c_str(), 1);
  for (const char* name : {"DEMO", "DEMO_TOO", kLongDsn}) AddDsn(name, "demo.qdb", "SAMPLE");
  AddDsn("OTHER_COMPANY", "demo.qdb", "Test Company");
  AddDsn("OTHER_DB", "other.qdb", "SAMPLE");
  AddDsn("NO_COMPANY", "demo.qdb", "Nobody Ltd");
  AddDsn("THROWS", "throws.qdb", "SAMPLE");

  isam.users["anna"] = "anna-pw";
  // Only the open and close entries of the copied table are replaced; the rest keep working as
  // before.
  ops_ = sql::ISAM_Ops();
  ops_.close_session = CountingClose;
  ops_.open_session = ThrowingOpen;
  // The inner table is fetched before ISAM_SetOps installs the copy, so that the two wrappers
  // forward to it and not to themselves.
  inner_ = &sql::ISAM_Ops();
  previous_ = sql::ISAM_SetOps(&ops_);
  closes = 0;
}

HandleTest::~HandleTest() {
  // The environments go first, while the fixture's table and folder still exist, because freeing
  // them may close sessions through that table.
  odbc::DRV_FreeAllEnvironments();
  sql::ISAM_SetOps(previous_);
  // With an error code remove_all reports a file system failure instead of throwing, which would
  // be fatal in a destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string HandleTest::IniKey(const char* dsn, const char* key) {
  char buffer[300] = {};
  SQLGetPrivateProfileString(dsn, key, "", buffer, sizeof buffer, "ODBC.INI");
  return buffer;
}

std::string HandleTest::Stored(const char* dsn) {
  std::string password, why;
  bool found = false;
  EXPECT_EQ(odbc::PWS_Get(dsn, &password, &found, &why), 0) << why;
  // The marker keeps a missing password apart from a stored empty one.
  return found ? password : "<none>";
}

sql::IsamMsg HandleTest::CountingClose(sql::IsamSession* session) {
  ++closes;
  return inner_->close_session(session);
}

sql::IsamMsg HandleTest::ThrowingOpen(const sql::ConnectParams& params, sql::IsamSession** session,
                                      char* text) {
  // Throws before the inner open is reached, so no session is created for this database.
  if (params.database == "throws.qdb") throw std::runtime_error("open");
  return inner_->open_session(params, session, text);
}

}  // namespace handletest

void odbc::DRV_StartIsamLayer() {}  // the fixture's double stays installed
