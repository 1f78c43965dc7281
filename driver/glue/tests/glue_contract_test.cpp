// glue_contract_test.cpp: the ISAM contract (the SQL engine's
// support/isam_contract.h) over the glue, on a database made by the
// database tool with the contract's tables loaded through the record
// runtime, opened locally through dbm.so and through veldr-server, and
// locally once more with every step of a scan its own request (no records
// read ahead), and through the server once more with batches of 4 records,
// each asked for ahead while the one before is served.
#include <string>

#include <gtest/gtest.h>

#include "nc/nc_remote.h"
#include "sql/isam.h"
#include "e2e/glue_db.h"
#include "support/isam_contract.h"

namespace {

using gluetest::Backend;

// The glue on a fresh copy of the fixture database; sessions are clones of
// the shared session, as the connections of the driver are.
template <Backend kBackend, rt::u32 kReadAhead = 1, rt::u32 kBatchTop = 255>
struct GlueImplementation {
  rt::u32 readAhead = rt::NC_SetReadAhead(kReadAhead);
  rt::u32 batchTop = rt::NC_SetBatchTop(kBatchTop);
  gluetest::GlueDatabase db{kBackend, gluetest::Content::Fixture};
  sql::IsamSession* shared = db.Open();

  sql::IsamSession* Session(const isamtest::DoubleSessionOptions& options = {}) {
    sql::IsamSession* s = db.Clone();
    if (s == nullptr) {
      ADD_FAILURE() << db.failure();
      return nullptr;
    }
    s->option_type = options.option_type;
    s->blob_enable = options.blob_enable;
    s->read_only = s->read_only_copy = options.read_only;
    return s;
  }
  void AddUser(const std::string& user, const std::string& password, bool may_use_driver) {
    EXPECT_EQ(gluetest::AddUserRow(user, password, may_use_driver), "");
  }
  sql::ConnectParams Disconnect() {
    db.Close();
    return db.Params();
  }
  ~GlueImplementation() {
    rt::NC_SetReadAhead(readAhead);
    rt::NC_SetBatchTop(batchTop);
  }
};

using Local = GlueImplementation<Backend::Local>;
using Server = GlueImplementation<Backend::Server>;
using LocalSingleSteps = GlueImplementation<Backend::Local, 0>;
using ServerAskingAhead = GlueImplementation<Backend::Server, 1, 4>;

}  // namespace

namespace isamtest {
using GlueImplementations = ::testing::Types<Local, Server, LocalSingleSteps, ServerAskingAhead>;
INSTANTIATE_TYPED_TEST_SUITE_P(Glue, IsamContract, GlueImplementations);
}  // namespace isamtest
