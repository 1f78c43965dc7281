// dbtool_test.cpp: the database tool's program run on files of a folder of
// the test's own, and what it made read back as a client through dbm.so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_services.h"
#include "db/flowfield.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/tests/db_fixture.h"
#include "db/txn.h"
#include "db/flt_match.h"
#include "dbtool/dbtool.h"
#include "nc/nc_access.h"
#include "nc/nc_database.h"
#include "nc/nc_login.h"
#include "types/cht.h"
#include "types/dec.h"
#include "tool_support.h"

namespace {

using namespace rt;
using dbtest::raise;
using tooltest::Dec;
using tooltest::Text;
using tooltest::Tool;

// An unreadable or missing file yields an empty string, not an error, so two missing files would
// compare equal. Callers first assert that the tool succeeded.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fixture that gives each test its own folder, runs the tool on files there as a child process,
// then reads the result in this process through Open and Images. The runtime's globals belong to
// the whole process, so they are saved in SetUp and put back in TearDown.
class DbToolTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Saved ahead of the assertion below: gtest still runs TearDown after a fatal failure in
    // SetUp, and it would otherwise write back unset copies.
    tables_ = CHT_Tables;
    collation_ = DB_Collation;
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/dbtool_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder_ = dir;
    NC_InstallServerAccess();
  }
  void TearDown() override {
    // Comes first, while the folder and the hooks are still in place; it does nothing when the
    // test has already closed its database.
    Close();
    NC_SetDatabaseHooks(nullptr);
    CHT_Tables = tables_;
    DB_Collation = collation_;
    // With an error code, a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    DbTest::TearDown();
  }
  std::string File(const char* name) const { return folder_ + "/" + name; }
  // An empty company opens the database without one. A failed assertion leaves only this helper,
  // not the calling test, and open_ is set once the database is known to be open.
  void Open(const std::string& path, const std::string& company) {
    dbtool::InstallServices(company);
    ASSERT_RUNS(dbtool::Open(path));
    ASSERT_TRUE(DB_IsDatabaseOpen());
    open_ = true;
  }
  void Close() {
    if (!open_) return;
    // Cleared before closing, so the call from TearDown does not close a second time.
    open_ = false;
    // An error raised while closing ends in this region and its result is dropped, so the services
    // are restored either way.
    raise([] { dbtool::Close(); });
    dbtool::RestoreServices();
  }
  // Every record of the table as its stored bytes, in key order.
  static std::vector<std::string> Images(i32 table) {
    // Must be called inside a region such as ASSERT_RUNS, because the record calls can raise.
    std::vector<std::string> out;
    Rec* rec = nullptr;
    DB_RecOpen(&rec, table);
    RecBuf* b = DB_RecBufAlloc(rec);
    // With this error caught, an empty table makes the find return 0 and gives an empty list.
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecFind(rec, b, "-")) {
      // The explicit length keeps zero bytes inside the record. The bytes are copied before
      // DB_RecNext reuses the buffer.
      do out.emplace_back(reinterpret_cast<const char*>(DB_RecBufData(b)), rec->td->storedSize);
      while (DB_RecNext(rec, b, 1) == 1);
    }
    DB_RecBufFree(b);
    DB_RecClose(rec);
    return out;
  }

  std::string folder_;
  bool open_ = false;
  CharTables tables_;
  DbCollation collation_;
};

TEST_F(DbToolTest, BadArgumentsExitWithStatusTwo) {
  // Never created, so status 2 also shows that the arguments are checked before the file is
  // needed: the last case, well formed, gets 1 for the same path.
  const std::string db = File("x.qdb");
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{}, 2},
      {{"frobnicate", db}, 2},
      {{"create"}, 2},
      {{"create", db, "--seed", "1"}, 2},
      {{"add-user", db, "ANNA"}, 2},
      {{"add-user", db, "ANNA", "--password", "~123456789"}, 2},
      {{"add-user", db, "ANNA", "--password", "pw", "--expires", "2023-02-29"}, 2},
      {{"add-user", db, std::string(21, 'A'), "--password", "pw"}, 2},
      {{"add-company", db, std::string(31, 'C')}, 2},
      {{"fill", db, "--company", "DEMO", "--table", "50000", "--records", "0"}, 2},
      {{"sample", db, "--company", "DEMO", "--seed", "-1"}, 2},
      // Well formed, but the file is not there.
      {{"add-company", db, "OTHER"}, 1},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(Tool(c.args), c.status) << shown;
  }
  // The refused create commands must not leave a file behind either.
  EXPECT_FALSE(std::filesystem::exists(db));
}

TEST_F(DbToolTest, CreateMakesTheSystemTablesAndTheCompanyAndRefusesAnExistingFile) {
  const std::string db = File("new.qdb");
  ASSERT_EQ(Tool({"create", db, "--company", "ACME"}), 0);
  // Compared after the second create, which must fail without changing a byte of the file.
  const std::string made = Bytes(db);
  EXPECT_EQ(Tool({"create", db}), 1);
  EXPECT_EQ(Bytes(db), made);

  Open(db, "");
  // The block is a single macro argument, so a comma in it must stand inside parentheses, as those
  // of the table list do within the for.
  ASSERT_RUNS({
    for (i32 t :
         {2000000002, 2000000003, 2000000004, 2000000005, 2000000006, 2000000053, 2000000054}) {
      Rec* rec = nullptr;
      EXPECT_EQ(DB_RecOpen(&rec, t), 0u) << t;
      DB_RecClose(rec);
    }
    EXPECT_EQ(dbtool::CompanyExists("ACME"), 1u);
    EXPECT_EQ(dbtool::CompanyExists("DEMO"), 0u);
    EXPECT_EQ(Images(DB_TABLE_PERMISSION).size(), 7u);
    EXPECT_TRUE(Images(DB_TABLE_USER).empty());
  });
}

// The password from each of its sources: the command line, a file, standard
// input (only the first line counts, its line end is not part of it).
TEST_F(DbToolTest, AddUserStoresOnlyTheDigest) {
  const std::string db = File("users.qdb");
  ASSERT_EQ(Tool({"create", db}), 0);
  const std::string lines = File("pw.txt");
  // Both readers of this file must end up with the digest of "secret"; a kept carriage return
  // would give another one.
  std::ofstream(lines) << "secret\r\nnot this\n";
  const std::string empty = File("empty.txt");
  // Braces are needed: with parentheses this would declare a variable named empty instead of
  // creating the file.
  std::ofstream{empty};
  const std::string longLine = File("long.txt");
  std::ofstream(longLine) << std::string(300, 'p');
  // The IDs are typed in lower case and stored in upper case, which is why adding "ANNA" below
  // collides with "anna".
  ASSERT_EQ(Tool({"add-user", db, "anna", "--password", "secret", "--expires", "2030-01-31"}), 0);
  ASSERT_EQ(Tool({"add-user", db, "bert", "--password-file", lines}), 0);
  ASSERT_EQ(Tool({"add-user", db, "carl", "--password-stdin"}, lines), 0);
  EXPECT_NE(Tool({"add-user", db, "ANNA", "--password", "other"}), 0);  // exists already
  // Refused before the database is touched.
  const struct {
    std::vector<std::string> args;
    std::string input;
  } refused[] = {
      {{"add-user", db, "dora"}, "/dev/null"},  // no terminal to ask on
      {{"add-user", db, "dora", "--password-stdin"}, "/dev/null"},
      {{"add-user", db, "dora", "--password-stdin"}, empty},
      {{"add-user", db, "dora", "--password-file", empty}, "/dev/null"},
      {{"add-user", db, "dora", "--password-file", longLine}, "/dev/null"},
      {{"add-user", db, "dora", "--password-file", File("absent")}, "/dev/null"},
      {{"add-user", db, "dora", "--password-file", folder_}, "/dev/null"},
      {{"add-user", db, "dora", "--password-stdin", "--password", "pw"}, lines},
      {{"add-user", db, "dora", "--password-stdin", "--password-stdin"}, lines},
  };
  for (const auto& c : refused) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    // That "dora" was not added shows again in the list of users read back below.
    EXPECT_EQ(Tool(c.args, c.input), 2) << shown << "< " << c.input;
  }
  Open(db, "");
  ASSERT_RUNS({
    Rec* rec = nullptr;
    DB_RecOpen(&rec, DB_TABLE_USER);
    RecBuf* b = DB_RecBufAlloc(rec);
    const FieldDesc* pw = DB_RecField(rec, DB_USER_PASSWORD);
    std::vector<std::string> users;
    for (int more = DB_RecFind(rec, b, "-") == '-'; more; more = DB_RecNext(rec, b, 1) != 0) {
      users.push_back(Text(rec, b, DB_USER_ID));
      const std::string stored = reinterpret_cast<const char*>(DB_RecBufData(b) + pw->offset);
      // Ten characters beginning with '~' is also the form of "~123456789", which add-user refuses
      // as a password in the argument test.
      EXPECT_EQ(stored.size(), 10u);
      EXPECT_EQ(stored[0], '~');
      EXPECT_EQ(stored.find("secret"), std::string::npos);
      // The digest of the plain password for the same user ID.
      RecBuf* plain = DB_RecBufDup(rec, b);
      // Set on a duplicate, so the user ID stays that of the record being checked. The size 7 is
      // the six letters and the closing zero.
      DB_RecSetField(rec, plain, pw, TYP_TEXT, "secret", 7, 0);
      DB_HashUserPassword(rec->td, plain);
      EXPECT_EQ(stored, reinterpret_cast<const char*>(DB_RecBufData(plain) + pw->offset))
          << users.back();
      DB_RecBufFree(plain);
      const bool expires =
          RT_LoadLE32(DB_RecBufData(b) + DB_RecField(rec, DB_USER_EXPIRES)->offset) != 0;
      // Only "anna" was given --expires; the others must hold a zero date.
      EXPECT_EQ(expires, users.back() == "ANNA") << users.back();
    }
    EXPECT_EQ(users, (std::vector<std::string>{"ANNA", "BERT", "CARL"}));
    DB_RecBufFree(b);
    DB_RecClose(rec);
  });
}

TEST_F(DbToolTest, SampleIsTheSameForOneSeedAndItsFlowFieldsAreTheSumsOfTheLines) {
  std::vector<std::vector<std::string>> seen;
  for (const char* name : {"a.qdb", "b.qdb"}) {
    const std::string db = File(name);
    ASSERT_EQ(Tool({"create", db}), 0);
    ASSERT_EQ(Tool({"sample", db, "--company", "DEMO", "--seed", "42"}), 0);
    EXPECT_EQ(Tool({"sample", db, "--company", "DEMO", "--seed", "42"}), 1);  // not twice
    Open(db, "DEMO");
    std::vector<std::string> all;
    ASSERT_RUNS({
      for (i32 t : {dbtool::kCustomerTable, dbtool::kItemTable, dbtool::kSalesHeaderTable,
                    dbtool::kSalesLineTable}) {
        const std::vector<std::string> images = Images(t);
        // Keeps the final comparison from passing on two empty lists.
        EXPECT_GT(images.size(), 50u) << t;
        all.insert(all.end(), images.begin(), images.end());
      }
    });
    seen.push_back(all);
    // One database is enough, since the second must match it byte for byte.
    if (seen.size() == 1) {
      // Brute force: the lines' amounts added up per customer.
      std::map<std::string, i32> sums;
      ASSERT_RUNS({
        Rec* lines = nullptr;
        DB_RecOpen(&lines, dbtool::kSalesLineTable);
        RecBuf* b = DB_RecBufAlloc(lines);
        DB_Catch({DB_ERR_NOT_FOUND});
        if (DB_RecFind(lines, b, "-")) {
          // A customer's first line starts its sum at 0, and amounts are added as whole numbers.
          do sums[Text(lines, b, dbtool::kLineCustomer)] += Dec(lines, b, dbtool::kLineAmount);
          while (DB_RecNext(lines, b, 1) == 1);
        }
        DB_RecBufFree(b);
        DB_RecClose(lines);
      });
      ASSERT_FALSE(sums.empty());
      u32 checked = 0;
      // An ASSERT in the block returns from its lambda only, and the test goes on to the check of
      // the count.
      ASSERT_RUNS({
        Rec* customers = nullptr;
        DB_RecOpen(&customers, dbtool::kCustomerTable);
        RecBuf* b = DB_RecBufAlloc(customers);
        ASSERT_EQ(DB_RecFind(customers, b, "-"), '-');
        do {
          const std::string no = Text(customers, b, dbtool::kCustomerNo);
          // Fills the FlowField in the buffer, so it has to run for each record before the value
          // is read.
          DB_RecCalcFields(customers, b, {dbtool::kCustomerSales}, 0);
          // Looked up with count first, because sums[no] would add an entry for a customer without
          // lines and change the size used below.
          EXPECT_EQ(Dec(customers, b, dbtool::kCustomerSales), sums.count(no) ? sums[no] : 0) << no;
          checked++;
        } while (DB_RecNext(customers, b, 1) == 1);
        DB_RecBufFree(b);
        DB_RecClose(customers);
      });
      // Guards against a loop that stopped early: with 40 customers in sums, at least 21 must have
      // been checked.
      EXPECT_GT(checked, sums.size() / 2);
    }
    // Needed before the next round, which opens another file in this process.
    Close();
  }
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
