// Crash safety: a child process runs write transactions through the engine
// (through the client's request buffer), each writing several records that
// belong together, and reports every commit the engine answered through a
// pipe. The test kills it with SIGKILL at a random moment, many times, and
// after each kill opens the database again: every answered commit is there,
// and no transaction is there in part.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <set>

#include "support/client_session.h"
#include "support/client_stubs.h"
#include "support/data_fixture.h"

namespace engtest {
namespace {

using namespace rt;

constexpr u32 kStamp = 7;
constexpr u32 kPerTxn = 4;  // records of one transaction
constexpr int kKills = 30;

class CrashTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    db_.close();
  }
  std::string Member(u32 txn, u32 j) {
    return Record(("T" + std::to_string(txn) + "-" + std::to_string(j)).c_str(),
                  static_cast<i32>(txn), "crash");
  }
  // Runs work with a session of a fresh engine on the database.
  template <class F>
  void WithEngine(F&& work) {
    engine::Engine engine;
    std::string message;
    ASSERT_EQ(engine.init(engine::EngineOptions{}, message), 0u) << message;
    {
      ClientSession s;
      s.open(engine);
      ASSERT_EQ(Raised([&] { OpenDatabase(path_); }), 0u);
      work();
    }
    engine.terminate();
  }
  // The child: transactions from `first` on, each reported once committed.
  [[noreturn]] void Writer(u32 storage, u32 first, int report) {
    engine::Engine engine;
    std::string message;
    if (engine.init(engine::EngineOptions{}, message)) _exit(2);
    ClientSession s;
    s.open(engine);
    ClientTable t(td_, storage, kStamp);
    const ErrorCode rc = Raised([&] {
      OpenDatabase(path_);
      for (u32 txn = first;; txn++) {
        t.lock();
        for (u32 j = 0; j < kPerTxn; j++) t.write(NC_OP_INSERT, Member(txn, j), false);
        EndTransaction(true);
        t.ended();
        if (write(report, &txn, sizeof txn) != sizeof txn) _exit(3);
      }
    });
    _exit(rc ? 4 : 0);
  }
  // Every record of the table, in key order.
  std::vector<std::string> All(ClientTable& t) {
    std::vector<std::string> out;
    EXPECT_EQ(Raised([&] {
                for (std::vector<std::string> batch = t.readPacked(200, ""); !batch.empty();
                     batch = t.readPacked(200, Image(out.back(), 0)))
                  out.insert(out.end(), batch.begin(), batch.end());
              }),
              0u);
    return out;
  }
};

TEST_F(CrashTest, AnsweredCommitsSurviveAndNoTransactionIsHalfThere) {
  u32 storage = 0;
  WithEngine([&] {
    ClientTable t(td_, 0, kStamp);
    ASSERT_EQ(Raised([&] {
                storage = t.create();
                EndTransaction(true);
              }),
              0u);
  });
  ASSERT_NE(storage, 0u);

  std::mt19937 random(20240611);
  std::set<u32> answered;
  u32 next = 1;
  for (int round = 0; round < kKills; round++) {
    SCOPED_TRACE("kill " + std::to_string(round));
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      Writer(storage, next, report[1]);
    }
    close(report[1]);
    // Once the child commits, kill it a random while later: somewhere in
    // a transaction, quite often in its commit.
    auto take = [&](int ms) {
      pollfd p{report[0], POLLIN, 0};
      u32 txn = 0;
      while (poll(&p, 1, ms) > 0 && read(report[0], &txn, sizeof txn) == sizeof txn) {
        answered.insert(txn);
        if (ms) return true;
      }
      return false;
    };
    ASSERT_TRUE(take(20000)) << "the writer never committed";
    usleep(std::uniform_int_distribution<useconds_t>(0, 15000)(random));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    take(0);  // what it reported before it died
    close(report[0]);

    // Reopened: group the records by transaction.
    std::map<u32, u32> members;
    WithEngine([&] {
      ClientTable t(td_, storage, kStamp);
      for (const std::string& r : All(t)) {
        std::string no = No(r);
        const u32 txn = static_cast<u32>(std::stoul(no.substr(1)));
        EXPECT_EQ(r, Member(txn, static_cast<u32>(std::stoul(no.substr(no.find('-') + 1)))));
        members[txn]++;
      }
    });
    for (auto [txn, n] : members) EXPECT_EQ(n, kPerTxn) << "transaction " << txn;
    for (u32 txn : answered) EXPECT_EQ(members.count(txn), 1u) << "answered " << txn;
    ASSERT_FALSE(members.empty());
    // Of this child's, at most the one in flight is there without its answer.
    u32 unanswered = 0;
    for (auto [txn, n] : members)
      if (txn >= next && !answered.count(txn)) unanswered++;
    EXPECT_LE(unanswered, 1u);
    next = members.rbegin()->first + 1;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace engtest
