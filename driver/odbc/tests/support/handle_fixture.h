// handle_fixture.h: the handle tests' world: the ISAM double with its users
// and companies, data sources in private ODBC.INI files and password store
// of the fixture's own, and a count of the session closes (each one stops
// the runtime).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sql/isam.h"
#include "sql/tests/support/isam_double.h"

namespace handletest {

// The data sources (user "tester", password "secret" stored with each):
// DEMO and DEMO_TOO name database demo.qdb and company SAMPLE;
// OTHER_COMPANY the same database with "Test Company"; OTHER_DB another
// database; NO_COMPANY a company the double does not have; THROWS a
// database whose open raises an exception. kLongDsn names a data source of
// 32 characters under the same database as DEMO.
inline constexpr const char kLongDsn[] = "DSN_OF_EXACTLY_THIRTY_TWO_CHARS_";

class HandleTest : public ::testing::Test {
 protected:
  HandleTest();
  ~HandleTest() override;

  isamtest::IsamDouble isam;
  static int closes;  // ISAM_CloseSession calls since the fixture began

  // A key of a data source's section ("" when it or the section is missing),
  // and its stored password ("<none>" when it has none).
  static std::string IniKey(const char* dsn, const char* key);
  static std::string Stored(const char* dsn);

 private:
  std::filesystem::path dir_;
  sql::IsamOps ops_{};
  const sql::IsamOps* previous_ = nullptr;
  static const sql::IsamOps* inner_;
  static sql::IsamMsg CountingClose(sql::IsamSession* session);
  static sql::IsamMsg ThrowingOpen(const sql::ConnectParams& params, sql::IsamSession** session,
                                   char* text);
};

}  // namespace handletest
