// isam_contract_test.cpp: the ISAM contract (support/isam_contract.h) over
// the test double. The glue onto the record runtime runs the same suite in
// its own tests.
#include <string>

#include <gtest/gtest.h>

#include "sql/isam.h"
#include "support/isam_contract.h"
#include "support/isam_double.h"

namespace {

// The double with the fixture of isam_fixture.cpp.
struct DoubleImplementation {
  isamtest::IsamDouble isam;
  DoubleImplementation() { isamtest::BuildFixture(isam); }
  sql::IsamSession* Session(const isamtest::DoubleSessionOptions& options = {}) {
    return isam.OpenSession(options);
  }
  void AddUser(const std::string& user, const std::string& password, bool may_use_driver) {
    isam.users[user] = password;
    if (!may_use_driver) isam.users_without_permission.push_back(user);
  }
  sql::ConnectParams Disconnect() {
    sql::ConnectParams params;
    params.database = "test.qdb";
    return params;
  }
};

}  // namespace

namespace isamtest {
INSTANTIATE_TYPED_TEST_SUITE_P(Double, IsamContract, DoubleImplementation);
}  // namespace isamtest
