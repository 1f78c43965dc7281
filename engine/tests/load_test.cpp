// Load: 8 client processes, each its own session and connection to one
// veldr-server over loopback, mix reads and write transactions through the
// client's request buffer for a bounded time. Every transaction inserts or
// deletes a pair of records, so a count that sees a half transaction is odd.
// Afterwards every committed change is there and the counts add up.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include "support/client_session.h"
#include "support/client_stubs.h"
#include "support/data_fixture.h"
#include "support/server_process.h"

namespace engtest {
namespace {

using namespace rt;

constexpr u32 kStamp = 7;
constexpr int kClients = 8;
constexpr auto kRunTime = std::chrono::milliseconds(2500);

// What a client reports through its pipe after each answered request.
struct Report {
  u32 client;
  u32 pair;  // the pair's number within the client
  u32 kind;  // kInserted, kDeleted, kOddCount, kFailed
  u32 value;
};
constexpr u32 kInserted = 1, kDeleted = 2, kOddCount = 3, kFailed = 4;

class LoadTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    db_.close();
    const std::string file = path_.substr(path_.rfind('/') + 1);
    ASSERT_TRUE(server_.start(TempDir(), file, {})) << server_.failure();
    name_ = "127.0.0.1:" + std::to_string(server_.port());
  }
  std::string Member(u32 client, u32 pair, u32 j) {
    return Record(
        ("P" + std::to_string(client) + "-" + std::to_string(pair) + (j ? "b" : "a")).c_str(),
        static_cast<i32>(client), "load", static_cast<i32>(pair));
  }
  // One client: write transactions (a new pair, or the deletion of one of
  // its pairs) and counts, at random, until the time is up.
  [[noreturn]] void Client(u32 client, u32 storage, int out) {
    std::mt19937 random(client * 7919u + 1);
    auto send = [&](Report r) {
      if (write(out, &r, sizeof r) != sizeof r) _exit(3);
    };
    ClientSession s;
    ClientTable t(td_, storage, kStamp);
    std::vector<u32> mine;
    u32 pairs = 0;
    const auto end = std::chrono::steady_clock::now() + kRunTime;
    const ErrorCode rc = Raised([&] {
      s.open(name_.c_str());
      OpenDatabase("");
      while (std::chrono::steady_clock::now() < end) {
        const u32 dice = random() % 10;
        if (dice < 4) {
          const u32 n = t.count(0);
          if (n % 2) send({client, 0, kOddCount, n});
        } else if (dice < 8 || mine.empty()) {
          const u32 pair = ++pairs;
          t.lock();
          for (u32 j = 0; j < 2; j++) t.write(NC_OP_INSERT, Member(client, pair, j), false);
          EndTransaction(true);
          t.ended();
          mine.push_back(pair);
          send({client, pair, kInserted, 0});
        } else {
          const size_t at = random() % mine.size();
          const u32 pair = mine[at];
          t.lock();
          for (u32 j = 0; j < 2; j++)
            t.write(NC_OP_DELETE, Image(Member(client, pair, j), 0), false);
          EndTransaction(true);
          t.ended();
          mine.erase(mine.begin() + static_cast<long>(at));
          send({client, pair, kDeleted, 0});
        }
      }
    });
    if (rc) send({client, 0, kFailed, rc});
    s.close();
    _exit(0);
  }

  servertest::ServerProcess server_;
  std::string name_;
};

TEST_F(LoadTest, EightClientsMixReadsAndWrites) {
  ClientSession admin;
  ASSERT_EQ(Raised([&] {
              admin.open(name_.c_str());
              OpenDatabase("");
            }),
            0u);
  ClientTable t(td_, 0, kStamp);
  ASSERT_EQ(Raised([&] {
              t.create();
              EndTransaction(true);
            }),
            0u);
  t.ended();

  int reports[2];
  ASSERT_EQ(pipe(reports), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kClients; c++) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(reports[0]);
      Client(static_cast<u32>(c), t.storage, reports[1]);
    }
    children.push_back(pid);
  }
  close(reports[1]);

  std::set<std::string> expected;
  u32 commits = 0, failures = 0;
  Report r;
  while (read(reports[0], &r, sizeof r) == sizeof r) {
    switch (r.kind) {
      case kInserted:
        for (u32 j = 0; j < 2; j++) expected.insert(Member(r.client, r.pair, j));
        commits++;
        break;
      case kDeleted:
        for (u32 j = 0; j < 2; j++) EXPECT_EQ(expected.erase(Member(r.client, r.pair, j)), 1u);
        commits++;
        break;
      case kOddCount:
        ADD_FAILURE() << "client " << r.client << " counted " << r.value;
        break;
      default:
        ADD_FAILURE() << "client " << r.client << " failed with " << std::hex << r.value;
        failures++;
    }
  }
  close(reports[0]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_GT(commits, static_cast<u32>(kClients));
  EXPECT_EQ(failures, 0u);

  admin.use();
  std::vector<std::string> all;
  ASSERT_EQ(Raised([&] {
              EXPECT_EQ(t.count(0), expected.size());
              for (std::vector<std::string> batch = t.readPacked(200, ""); !batch.empty();
                   batch = t.readPacked(200, Image(all.back(), 0)))
                all.insert(all.end(), batch.begin(), batch.end());
            }),
            0u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), expected);
  EXPECT_EQ(all.size(), expected.size());
}

}  // namespace
}  // namespace engtest
