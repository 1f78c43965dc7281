// The client's own request buffer and channel against the real engine: the
// local engine library dbm.so, and veldr-server over loopback through
// nc_tcp.so, both from the output folder. One session writes a table in a
// transaction (insert, find, step, count, sum, modify, delete), commits, and a
// second session reads what it left; a rollback, a closed session and a
// killed client leave nothing behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "support/client_session.h"
#include "support/client_stubs.h"
#include "support/data_fixture.h"
#include "support/server_process.h"

namespace engtest {
namespace {

using namespace rt;

constexpr u32 kStamp = 7;

class ClientSessionTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    db_.close();  // the engine or the server opens the file
    tb_.td = td_;
  }
  void TearDown() override {
    b_.close();
    a_.close();
    server_.reset();
    DataTest::TearDown();
  }
  // Opens a session to the engine (local) or to the server, with the
  // database open.
  void Open(ClientSession& s) {
    ASSERT_EQ(Raised([&] { s.open(server_ ? server_name_.c_str() : ""); }), 0u);
    ASSERT_EQ(Raised([&] { OpenDatabase(server_ ? "" : path_); }), 0u);
  }
  void StartServer() {
    server_ = std::make_unique<servertest::ServerProcess>();
    const std::string file = path_.substr(path_.rfind('/') + 1);
    ASSERT_TRUE(server_->start(TempDir(), file, {})) << server_->failure();
    server_name_ = "127.0.0.1:" + std::to_string(server_->port());
  }
  // Ends the session the way its channel does, keeping a local channel's
  // engine for the other session (closing the last channel ends the engine).
  void EndSession(ClientSession& s) {
    if (s.channel()->network) return s.close();
    s.channel()->engine.fn<NcEngCloseFn>(NC_ENG_CLOSE)(s.handle());
    s.channel()->sessionOpen = 0;
  }
  u32 Count(ClientSession& s, ClientTable& t) {
    s.use();
    u32 n = ~0u;
    EXPECT_EQ(Raised([&] { n = t.count(0); }), 0u);
    return n;
  }

  void Scenario();

  std::unique_ptr<servertest::ServerProcess> server_;
  std::string server_name_;
  ClientSession a_, b_;
  u32 storage_ = 0;
  ClientTable tb_{nullptr, 0, kStamp};  // session B's view of the table
};

void ClientSessionTest::Scenario() {
  Open(a_);
  Open(b_);
  const std::string a1 = Record("A1", 5, "Anna", 10, 1), b2 = Record("B2", 3, "Bert", 20, 2),
                    c3 = Record("C3", 5, "Cleo", 30, 3), b2new = Record("B2", 3, "Bert", 25, 2);

  // Session A: a new table, written and read within its transaction.
  a_.use();
  ClientTable ta(td_, 0, kStamp);
  ASSERT_EQ(Raised([&] {
              ta.create();
              for (const std::string& r : {a1, b2, c3}) ta.write(NC_OP_INSERT, r, false);
              const ClientTable::Found f = ta.find("=", 0, Image(b2, 0));
              EXPECT_EQ(f.matched, '=');
              EXPECT_EQ(f.records, std::vector<std::string>{b2});
              std::string rec;
              EXPECT_EQ(ta.next(1, 0, Image(b2, 0), rec), 1);
              EXPECT_EQ(rec, c3);
              EXPECT_EQ(ta.next(-2, 0, Image(c3, 0), rec), -2);
              EXPECT_EQ(rec, a1);
              EXPECT_EQ(ta.count(1), 3u);
              EXPECT_EQ(ta.sums(0, 1, 1), std::vector<std::string>{Dec(60)});
              EXPECT_EQ(ta.write(NC_OP_MODIFY, b2new, true), 0u);
              ta.write(NC_OP_DELETE, Image(a1, 0), false);
              EXPECT_EQ(ta.count(0), 2u);
              EXPECT_EQ(ta.sums(1, 3, 2), (std::vector<std::string>{Dec(55), Dec(5)}));
            }),
            0u);

  // Session B sees nothing of it yet: the storage is not committed.
  b_.use();
  storage_ = ta.storage;
  ClientTable& tb = tb_;
  tb.storage = storage_;
  EXPECT_EQ(Raised([&] { tb.count(0); }), NC_ERR_TABLE_GONE);

  a_.use();
  ASSERT_EQ(Raised([&] { EndTransaction(true); }), 0u);
  ta.ended();

  // After the commit B reads what A left.
  EXPECT_EQ(Count(b_, tb), 2u);
  ASSERT_EQ(Raised([&] {
              EXPECT_EQ(tb.readPacked(50, ""), (std::vector<std::string>{b2new, c3}));
              EXPECT_EQ(tb.find("=", 0, Image(a1, 0)).matched, 0);
              EXPECT_EQ(tb.sums(0, 1, 1), std::vector<std::string>{Dec(55)});
            }),
            0u);

  // A rollback leaves nothing.
  a_.use();
  ASSERT_EQ(Raised([&] {
              ta.lock();
              ta.write(NC_OP_INSERT, Record("D4", 1, "Dora"), false);
              ta.write(NC_OP_DELETE, Image(c3, 0), false);
              EXPECT_EQ(ta.count(0), 2u);
              EndTransaction(false);
            }),
            0u);
  ta.ended();
  EXPECT_EQ(Count(b_, tb), 2u);
  EXPECT_EQ(Count(a_, ta), 2u);

  // Nor does a session closed in the middle of its transaction; its writer
  // lock goes with it, so B can write.
  a_.use();
  ASSERT_EQ(Raised([&] {
              ta.lock();
              ta.write(NC_OP_INSERT, Record("E5", 1, "Emil"), false);
              EXPECT_EQ(ta.count(0), 3u);
            }),
            0u);
  EndSession(a_);
  EXPECT_EQ(Count(b_, tb), 2u);
  ASSERT_EQ(Raised([&] {
              tb.lock();
              tb.write(NC_OP_INSERT, Record("F6", 1, "Fred"), false);
              EndTransaction(true);
            }),
            0u);
  tb.ended();
  EXPECT_EQ(Count(b_, tb), 3u);
}

TEST_F(ClientSessionTest, LocalEngineLibrary) { Scenario(); }

TEST_F(ClientSessionTest, ServerOverLoopback) {
  StartServer();
  if (HasFatalFailure()) return;
  Scenario();
  if (HasFatalFailure()) return;

  // A client killed in the middle of its transaction: the server rolls it
  // back when the connection ends, and the others go on writing.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    ClientSession c;
    ClientTable t(td_, storage_, kStamp);
    u32 seen = 0;
    dbtest::raise([&] {
      c.open(server_name_.c_str());
      OpenDatabase("");
      t.lock();
      t.write(NC_OP_INSERT, Record("K9", 1, "Kurt"), false);
      seen = t.count(0);
    });
    const char done = seen == 4 ? 'y' : 'n';
    if (write(ready[1], &done, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(read(ready[0], &done, 1), 1);
  close(ready[0]);
  EXPECT_EQ(done, 'y');  // the child had written, its lock held
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(Count(b_, tb_), 3u);
  ASSERT_EQ(Raised([&] {
              tb_.lock();
              tb_.write(NC_OP_INSERT, Record("G7", 1, "Gina"), false);
              EndTransaction(true);
            }),
            0u);
  tb_.ended();
  EXPECT_EQ(Count(b_, tb_), 4u);
}

}  // namespace
}  // namespace engtest
