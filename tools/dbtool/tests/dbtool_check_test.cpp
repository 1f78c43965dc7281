// dbtool_check_test.cpp: "veldr-db check" on a file the program made and on
// damaged copies of it (cut short, a zeroed page, a flipped bit in a record,
// in a key, in a BLOB chunk): exit code 0 and "is whole" only for the whole
// file, each damage found with the table it lies in; the other commands
// refuse a damaged file with the reason.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tests/support/file_damage.h"
#include "engine/tests/support/tool_run.h"

namespace {

using engtest::Outcome;
using engtest::Tool;

// The suite makes one sample database and keeps its bytes in memory. Each damaged case is built
// from those bytes and written to a separate copy, so the tests don't depend on each other's
// damage or order.
class DbToolCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string dir = (std::filesystem::temp_directory_path() / "dbtool_check_XXXXXX").string();
    // mkdtemp replaces the X's inside the string's own buffer, so dir holds the real folder name
    // from here on.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    folder_ = new std::string(dir);
    path_ = new std::string(dir + "/Made.qdb");
    ASSERT_EQ(Tool("create " + *path_).exitCode, 0);
    ASSERT_EQ(Tool("sample " + *path_ + " --company DEMO --seed 3").exitCode, 0);
    // Read only after the sample is written, so that the bytes include the records the damage
    // cases look for.
    whole_ = new std::string(engtest::ReadAll(*path_));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(*folder_, ec);
    delete folder_;
    delete path_;
    delete whole_;
  }
  // Every call uses the same path, so a returned path stands for the latest bytes; finish with one
  // copy before asking for the next.
  std::string Copy(const std::string& bytes) {
    const std::string copy = *folder_ + "/Copy.qdb";
    engtest::WriteAll(copy, bytes);
    return copy;
  }
  // The spot's key and value serve as offsets into the bytes of whole_, and so fit only data that
  // keeps that layout.
  static engtest::Spot Locate(const std::string& table, std::size_t n) {
    return engtest::Locate(*path_, *whole_, table, n);
  }

  static std::string* folder_;
  static std::string* path_;
  static std::string* whole_;
};
std::string* DbToolCheckTest::folder_ = nullptr;
std::string* DbToolCheckTest::path_ = nullptr;
std::string* DbToolCheckTest::whole_ = nullptr;

TEST_F(DbToolCheckTest, WholeFilePasses) {
  const Outcome r = Tool("check " + *path_);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("is whole"), std::string::npos) << r.output;
  // Checked as well as the success text, so a report that says both things fails.
  EXPECT_EQ(r.output.find("damaged"), std::string::npos) << r.output;
}

TEST_F(DbToolCheckTest, FindsEachKindOfDamageAndWhereItLies) {
  // One spot serves two cases: its whole page is zeroed in one, and a single bit near the start of
  // its value is flipped in the other.
  const engtest::Spot record = Locate("rec", 40);
  struct Case {
    const char* what;
    std::string bytes;
    const char* says;  // a finding names this
  };
  std::vector<Case> cases = {
      {"cut to half", whole_->substr(0, whole_->size() / 2), "cut short"},
      {"cut by a page", whole_->substr(0, whole_->size() - 4096), "cut short"},
      {"a zeroed page of records", engtest::ZeroedPage(*whole_, record), "page "},
      {"a flipped bit in a record", engtest::Flipped(*whole_, record.value + 8), "(table rec)"},
      {"a flipped bit in a key", engtest::Flipped(*whole_, Locate("idx", 10).key + 7),
       "(table idx)"},
      {"a flipped bit in a BLOB chunk", engtest::Flipped(*whole_, Locate("blob", 0).value + 3),
       "(table blob)"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure; c.what names the
  // failing one, since all copies share a path.
  for (const Case& c : cases) {
    const std::string copy = Copy(c.bytes);
    const Outcome r = Tool("check " + copy);
    EXPECT_EQ(r.exitCode, 1) << c.what << "\n" << r.output;
    EXPECT_NE(r.output.find("the database file " + copy + " is damaged"), std::string::npos)
        << c.what << "\n"
        << r.output;
    // For the flipped bits this is the table's name, which proves the damage was traced to its
    // place and not merely noticed.
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.what << "\n" << r.output;
    EXPECT_EQ(r.output.find("is whole"), std::string::npos) << c.what;
  }
}

TEST_F(DbToolCheckTest, OtherCommandsRefuseADamagedFileWithTheReason) {
  // Keeps 12288 bytes, three pages of the 4096 bytes cut off in the case above.
  const std::string copy = Copy(whole_->substr(0, 12288));
  const Outcome r = Tool("add-company " + copy + " OTHER");
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("the database file " + copy + " is damaged"), std::string::npos)
      << r.output;
  // An unchanged length shows that the refused command neither extended nor shortened the file.
  EXPECT_EQ(std::filesystem::file_size(copy), 12288u);
}

}  // namespace
