// glue_concurrency_test.cpp: two writers on one database. Two sessions of
// one process (clones sharing the runtime), and two processes on one
// veldr-server (the second is the glue_writer program): a committed write
// of one is seen by the other's next read, and a write over a record the
// other changed since it was read is refused with the runtime's "changed by
// another user" text and changes nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "sql/isam.h"
#include "e2e/glue_db.h"

namespace {

using namespace sql;
using gluetest::Backend;

constexpr const char* kNo = "C00007";
const std::string kConflict = "changed by another user";

// A cursor of its own on Customer in a session.
class Cursor {
 public:
  explicit Cursor(IsamSession* s) : session_(s) {
    EXPECT_EQ(ISAM_OpenTable(s, "Customer", 1, &table_), ISAM_OK);
  }
  ~Cursor() {
    ISAM_FreeOptionCache(&cache_);
    ISAM_CloseTable(table_);
  }
  // Positions on the customer; false when there is none.
  bool Seek(const char* no) {
    if (table_ == nullptr) return false;
    ISAM_Rewind(table_);
    while (ISAM_NextRecord(table_) == ISAM_OK)
      if (Get("No_") == no) return true;
    return false;
  }
  std::string Get(const char* column) {
    char text[256] = "";
    std::int32_t length = 0;
    ISAM_GetColumn(table_, Col(column), 0, ISAM_C_CHAR, text, sizeof text, &length, &cache_);
    return text;
  }
  // Sets a column of the current record and writes it: "" or the error text.
  std::string Put(const char* column, const char* value) {
    if (ISAM_PutColumn(table_, Col(column), ISAM_C_CHAR, value, -3, &cache_) == ISAM_OK &&
        ISAM_WriteRecord(table_) == ISAM_OK)
      return "";
    char text[ISAM_TEXT_SIZE];
    ISAM_GetErrorText(session_, text);
    return text[0] != '\0' ? text : "failed";
  }

 private:
  std::uint16_t Col(const char* name) {
    for (std::uint16_t i = 0; i < table_->column_count; ++i)
      if (table_->columns[i].name == name) return i;
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  IsamSession* session_;
  IsamTable* table_ = nullptr;
  OptionCache* cache_ = nullptr;
};

// The glue_writer program as a child, with its input and output on pipes;
// killed at the end of the object's life whatever the test did.
class Writer {
 public:
  bool Start(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    args.insert(args.begin(), VELDR_GLUE_WRITER);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return pid_ > 0;
  }
  // The next line of its output ("" after 20 s without one).
  std::string Line() {
    std::string line;
    char ch;
    pollfd p{from_, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(from_, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  }
  void Tell(const std::string& line) {
    const std::string l = line + "\n";
    EXPECT_EQ(write(to_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Ends its input and waits for it; its exit status.
  int Finish() {
    if (to_ >= 0) close(to_);
    to_ = -1;
    int status = -1;
    for (int waited = 0; pid_ > 0 && waited < 10000; waited += 10) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10 * 1000);
    }
    return -1;
  }
  ~Writer() {
    Finish();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// A database with its shared session open and the first writer's session.
class Writers {
 protected:
  void Start(Backend backend) {
    db_ = std::make_unique<gluetest::GlueDatabase>(backend, gluetest::Content::Sample);
    ASSERT_EQ(db_->failure(), "");
    sql::ConnectParams params = db_->Params();
    params.identifier_type = 1;
    ASSERT_NE(db_->Open(params), nullptr) << db_->failure();
    first_ = db_->Clone();
    ASSERT_NE(first_, nullptr);
  }
  ~Writers() { ISAM_FreeSession(first_); }

  std::unique_ptr<gluetest::GlueDatabase> db_;
  IsamSession* first_ = nullptr;
};

// A refused write's text: the driver's prefix, then the runtime's message.
void ExpectConflict(const std::string& text) {
  EXPECT_EQ(text.rfind(ISAM_MessageText(ISAM_MSG_PREFIX), 0), 0u) << text;
  EXPECT_NE(text.find(kConflict), std::string::npos) << text;
}

class GlueConcurrency : public Writers, public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { Start(GetParam()); }
};

class GlueTwoProcesses : public Writers, public ::testing::Test {
 protected:
  void SetUp() override { Start(Backend::Server); }
};

TEST_P(GlueConcurrency, TwoSessionsOfOneProcessSeeEachOthersWritesAndConflicts) {
  IsamSession* second = db_->Clone();
  ASSERT_NE(second, nullptr);
  {
    Cursor stale(first_), writer(second);
    ASSERT_TRUE(stale.Seek(kNo));
    const std::string city = stale.Get("City");
    ASSERT_TRUE(writer.Seek(kNo));
    EXPECT_EQ(writer.Put("Name", "Second Session"), "");
    Cursor reader(first_);
    ASSERT_TRUE(reader.Seek(kNo));
    EXPECT_EQ(reader.Get("Name"), "Second Session");
    // The first session's record was read before the change.
    ExpectConflict(stale.Put("City", "Nowhere"));
    ASSERT_TRUE(reader.Seek(kNo));
    EXPECT_EQ(reader.Get("Name"), "Second Session");
    EXPECT_EQ(reader.Get("City"), city);
  }
  ISAM_FreeSession(second);
}

TEST_F(GlueTwoProcesses, SeeEachOthersWritesAndConflicts) {
  Writer other;
  ASSERT_TRUE(
      other.Start({"127.0.0.1:" + std::to_string(db_->port()), db_->Params().database,
                   VELDR_OUT_DIR, "Customer", kNo, "Name", "Other Process", db_->Params().ssl_ca}));
  ASSERT_EQ(other.Line(), "ready");
  Cursor stale(first_);
  ASSERT_TRUE(stale.Seek(kNo));
  const std::string city = stale.Get("City");
  other.Tell("go");
  EXPECT_EQ(other.Line(), "ok");
  Cursor reader(first_);
  ASSERT_TRUE(reader.Seek(kNo));
  EXPECT_EQ(reader.Get("Name"), "Other Process");
  ExpectConflict(stale.Put("City", "Nowhere"));
  ASSERT_TRUE(reader.Seek(kNo));
  EXPECT_EQ(reader.Get("City"), city);
  EXPECT_EQ(reader.Get("Name"), "Other Process");
  EXPECT_EQ(other.Finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, GlueConcurrency,
                         ::testing::Values(Backend::Local, Backend::Server),
                         [](const auto& info) { return gluetest::BackendName(info.param); });

}  // namespace
