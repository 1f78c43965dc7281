// dbtool_verify_test.cpp: "veldr-db test" on a file the program made: the
// whole database and one table pass; an index entry removed behind the
// engine's back is found with its table and key; bad arguments are refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "db/tests/db_fixture.h"
#include "engine/tests/support/file_damage.h"
#include "engine/tests/support/tool_run.h"

namespace {

using engtest::Outcome;
using engtest::Tool;

// The runtime runs in the test too: the index entry is removed through the
// engine's own data layer.
class DbToolVerifyTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::string dir = (std::filesystem::temp_directory_path() / "dbtool_verify_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    folder_ = dir;
    path_ = dir + "/Made.qdb";
    ASSERT_EQ(Tool("create " + path_).exitCode, 0);
    ASSERT_EQ(Tool("sample " + path_ + " --company DEMO --seed 5").exitCode, 0);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    DbTest::TearDown();
  }
  std::string folder_, path_;
};

TEST_F(DbToolVerifyTest, AMadeDatabasePasses) {
  const Outcome all = Tool("test " + path_);
  EXPECT_EQ(all.exitCode, 0) << all.output;
  EXPECT_NE(all.output.find("passed the test"), std::string::npos) << all.output;
  const Outcome one = Tool("test " + path_ + " --company DEMO --table 50003");
  EXPECT_EQ(one.exitCode, 0) << one.output;
  EXPECT_NE(one.output.find("1 tables"), std::string::npos) << one.output;
}

TEST_F(DbToolVerifyTest, ARemovedIndexEntryIsFound) {
  // The first entry of a secondary key (of the Object table, the first
  // storage that has one).
  ASSERT_FALSE(engtest::RemoveIndexEntry(path_, "").empty());
  const Outcome r = Tool("test " + path_);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("found: The number of records in the table does not match its "
                          "statistics."),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("in table "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" key "), std::string::npos) << r.output;
}

TEST_F(DbToolVerifyTest, BadArgumentsAreRefused) {
  for (const char* args : {" --table x", " --table 0", " --company", " extra"}) {
    const Outcome r = Tool("test " + path_ + args);
    EXPECT_EQ(r.exitCode, 2) << args << "\n" << r.output;
  }
  const Outcome missing = Tool("test " + folder_ + "/None.qdb");
  EXPECT_EQ(missing.exitCode, 1) << missing.output;
}

}  // namespace
