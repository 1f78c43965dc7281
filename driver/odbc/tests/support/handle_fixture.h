// handle_fixture.h: the handle tests' world: the ISAM double with its users
// and companies, a table of data sources standing in for the data-source
// settings, and a count of the session closes (each one stops the runtime).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sql/isam.h"
#include "sql/tests/support/isam_double.h"

namespace handletest {

// The data sources the stand-in knows (user "tester", password "secret"
// stored with each): DEMO and DEMO_TOO name database demo.qdb and company
// SAMPLE; OTHER_COMPANY the same database with "Test Company"; OTHER_DB
// another database; NO_COMPANY a company the double does not have;
// THROWS makes the settings raise an exception. A 32-character name
// (kLongDsn) is there too, under the same database as DEMO.
inline constexpr const char kLongDsn[] = "DSN_OF_EXACTLY_THIRTY_TWO_CHARS_";

// What the stand-in of the connection-string path hands back:
// "DSN=<name>;UID=tester" for "DSN=<name>", and 100 for "CANCEL".
class HandleTest : public ::testing::Test {
 protected:
  HandleTest();
  ~HandleTest() override;

  isamtest::IsamDouble isam;
  static int closes;  // ISAM_CloseSession calls since the fixture began

 private:
  sql::IsamOps ops_{};
  const sql::IsamOps* previous_ = nullptr;
  static const sql::IsamOps* inner_;
  static sql::IsamMsg CountingClose(sql::IsamSession* session);
};

}  // namespace handletest
