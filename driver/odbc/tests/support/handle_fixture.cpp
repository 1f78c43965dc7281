// handle_fixture.cpp: the stand-ins the handle tests link in place of the
// data-source settings and of the ISAM glue's start.
#include "handle_fixture.h"

#include <cstring>
#include <stdexcept>

#include "odbc/drv_api.h"
#include "odbc/drv_handles.h"

namespace handletest {

int HandleTest::closes = 0;
const sql::IsamOps* HandleTest::inner_ = nullptr;

HandleTest::HandleTest() {
  isam.users["anna"] = "anna-pw";
  ops_ = sql::ISAM_Ops();
  ops_.close_session = CountingClose;
  inner_ = &sql::ISAM_Ops();
  previous_ = sql::ISAM_SetOps(&ops_);
  closes = 0;
}

HandleTest::~HandleTest() {
  odbc::DRV_FreeAllEnvironments();
  sql::ISAM_SetOps(previous_);
}

sql::IsamMsg HandleTest::CountingClose(sql::IsamSession* session) {
  ++closes;
  return inner_->close_session(session);
}

namespace {

bool Settings(const std::string& dsn, sql::ConnectParams& p) {
  p.dsn = dsn;
  p.database = "demo.qdb";
  p.company = "SAMPLE";
  p.user_id = "tester";
  p.password = "secret";
  if (dsn == "DEMO" || dsn == "DEMO_TOO" || dsn == kLongDsn) return true;
  if (dsn == "OTHER_COMPANY")
    p.company = "Test Company";
  else if (dsn == "OTHER_DB")
    p.database = "other.qdb";
  else if (dsn == "NO_COMPANY")
    p.company = "Nobody Ltd";
  else if (dsn == "THROWS")
    throw std::runtime_error("settings");
  else
    return false;
  return true;
}

}  // namespace
}  // namespace handletest

namespace odbc {

void DRV_StartIsamLayer() {}  // the fixture's double stays installed

int DSN_ConnectCore(const char* dsn, const char* uid, std::int32_t uid_length, const char* pwd,
                    std::int32_t pwd_length, sql::ConnectParams* params, HandleError*) {
  if (!handletest::Settings(dsn, *params)) return -1;
  if (uid != nullptr) params->user_id.assign(uid, static_cast<std::size_t>(uid_length));
  if (pwd != nullptr) params->password.assign(pwd, static_cast<std::size_t>(pwd_length));
  return 0;
}

int DSN_DriverConnectCore(SQLHWND, SQLUSMALLINT, const char* in, std::int32_t in_length,
                          std::string* out_string, sql::ConnectParams* params, OdbcConnection*) {
  const std::string text = in_length == SQL_NTS ? std::string(in) : std::string(in, in_length);
  if (text == "CANCEL") return 100;
  if (text.rfind("DSN=", 0) != 0 || !handletest::Settings(text.substr(4), *params)) return -1;
  *out_string = text + ";UID=tester";
  return 0;
}

int DSN_SameDatabase(const sql::ConnectParams& p, const sql::IsamSession& s) {
  return p.database == s.database && p.program_folder == s.program_folder &&
         p.company == s.company && p.client_server == static_cast<std::uint32_t>(s.client_server);
}

}  // namespace odbc
