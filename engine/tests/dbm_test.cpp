// The local engine library dbm.so as the client's channel loads it: its 8
// ordinals, requests from two threads (a write transaction begun by one call
// and ended by another), a write transaction that moves between threads,
// the engine ended and started again, eight threads reading and writing at
// once, a connect that starts no writer thread and waits for no other
// session's write transaction, and no other symbol exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/tests/db_fixture.h"
#include "engine/db.h"
#include "engine/exec.h"
#include "rt/osl_raw.h"
#include "rt/paths.h"
#include "support/packet_builder.h"

namespace engtest {
namespace {

using namespace rt;

const std::string kLibrary = std::string(VELDR_OUT_DIR) + "/dbm.so";

class DbmTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::string t = (std::filesystem::temp_directory_path() / "dbm_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
    path_ = dir_ + "/Dbm.qdb";
    ASSERT_TRUE(engine::CreateDatabase(path_, "Dbm").ok());
    char tried[OSL_NAME_MAX];
    ASSERT_EQ(
        OSL_RawLoadDll("dbm", OSL_PATH_DEFAULTPROG, 1, &module_, tried, NC_ENG_ORDINALS, entries_),
        0u)
        << tried;
  }
  void TearDown() override {
    if (module_) OSL_RawFreeLibrary(&module_);
    std::filesystem::remove_all(dir_);
    DbTest::TearDown();
  }
  template <class F>
  F entry(u32 ordinal) {
    return reinterpret_cast<F>(entries_[ordinal - 1]);
  }
  // A packet of the session through the request entry; its status.
  u32 Send(u32 session, Packet& p) {
    RT_StoreLE32(p.b.data() + NC_HDR_SESSION, session);
    EXPECT_EQ(entry<NcEngRequestFn>(NC_ENG_REQUEST)(p.ready()), 0u);
    return p.status();
  }

  // Starts the engine and opens the database for n sessions.
  std::vector<u32> Start(u32 n) {
    char msg[NC_ENG_MESSAGE_SIZE] = "x";
    EXPECT_EQ(entry<NcEngInitFn>(NC_ENG_INIT)(8000, 1, 0, msg), 0u) << msg;
    std::vector<u32> sessions(n);
    for (u32& s : sessions) {
      EXPECT_EQ(entry<NcEngOpenFn>(NC_ENG_OPEN)(&s, NC_CLIENT_KIND, 0, nullptr, 1000), 0u);
      Packet open;
      open.op(NC_OP_OPEN_DATABASE).text(path_, NC_NAME_SIZE);
      EXPECT_EQ(Send(s, open), 0u);
    }
    return sessions;
  }
  void Stop(const std::vector<u32>& sessions) {
    for (u32 s : sessions) entry<NcEngCloseFn>(NC_ENG_CLOSE)(s);
    entry<NcEngTerminateFn>(NC_ENG_TERMINATE)();
  }
  // A table whose key 0 is the first 4 bytes of its records, made and
  // committed by the session; its storage number.
  u32 MakeTable(u32 session) {
    layout_ = OneKeyLayout();
    Packet create;
    create.sel(0, kStamp).op(NC_OP_CREATE_STORAGE).bytes(layout_).op(NC_OP_END_TRANSACTION, 1);
    EXPECT_EQ(Send(session, create), 0u);
    return create.word(1);
  }
  // The record of number no: its key (big-endian, so that keys sort as
  // numbers), then a payload made from it.
  static std::string Record(u32 no) {
    std::string r(24, '\0');
    RT_StoreBE32(reinterpret_cast<u8*>(r.data()), no);
    for (u32 i = 8; i < r.size(); i++) r[i] = static_cast<char>('a' + (no + i) % 26);
    return r;
  }
  // Locks the table (its write transaction begins, when it has none) and
  // inserts the record.
  Packet& Insert(Packet& p, u32 table, u32 no) {
    p.sel(table, kStamp).op(NC_OP_LOCK_TABLE, 1).bytes(layout_);
    return p.sel(table, kStamp).op(NC_OP_INSERT).w(~0u).w(0).image(Record(no));
  }
  // The numbers of the records from `from` on (at most 255) in key order,
  // or nothing when the read fails or a record is not the one of its number.
  std::vector<u32> ReadFrom(u32 session, u32 table, u32 from) {
    Packet p;
    std::string key(4, '\0');
    RT_StoreBE32(reinterpret_cast<u8*>(key.data()), from);
    p.sel(table, kStamp).key(0, 4).op(NC_OP_FIND, 255).w(0).w('=' | '>' << 8).image(key);
    const u32 status = Send(session, p);
    EXPECT_EQ(status, 0u);
    if (status) return {};
    const std::vector<u8> body = p.body();
    std::vector<u32> nos;
    u32 at = 8;
    for (u32 i = 0; i < p.word(0) >> 24; i++) {
      const u32 length = RT_LoadLE32(body.data() + at) >> 16;
      const std::string r = Unpacked(body, at + 4, length);
      if (r.size() < 4 || r != Record(RT_LoadBE32(reinterpret_cast<const u8*>(r.data()))))
        return {};
      nos.push_back(RT_LoadBE32(reinterpret_cast<const u8*>(r.data())));
      at += 4 + ((length + 3) & ~3u);
    }
    return nos;
  }

  static constexpr u32 kStamp = 7;
  std::string layout_;  // the layout block of MakeTable's table
  std::string dir_, path_;
  OslModule module_ = nullptr;
  void* entries_[NC_ENG_ORDINALS] = {};
};

TEST_F(DbmTest, TwoThreadsRunTheirSessionsOnTheEnginesThread) {
  ASSERT_EQ(entry<NcEngVersionFn>(NC_ENG_VERSION)(), NC_PROTOCOL_VERSION);
  char msg[NC_ENG_MESSAGE_SIZE] = "x";
  ASSERT_EQ(entry<NcEngInitFn>(NC_ENG_INIT)(8000, 1, 0, msg), 0u) << msg;
  EXPECT_EQ(msg[0], 0);
  u32 sessions[2] = {};
  for (u32& s : sessions) {
    ASSERT_EQ(entry<NcEngOpenFn>(NC_ENG_OPEN)(&s, NC_CLIENT_KIND, 0, nullptr, 1000), 0u);
    Packet open;
    open.op(NC_OP_OPEN_DATABASE).text(path_, NC_NAME_SIZE);
    ASSERT_EQ(Send(s, open), 0u);
  }
  EXPECT_NE(sessions[0], sessions[1]);

  // One thread reads, the other commits property changes in transactions
  // that a lock begins in one call and the end commits in the next.
  u32 failures[2] = {};
  std::thread reader([&] {
    for (int i = 0; i < 50; i++) {
      Packet info;
      info.op(NC_OP_DB_INFO);
      if (Send(sessions[0], info) != 0 || std::string(reinterpret_cast<const char*>(info.b.data()) +
                                                      NC_HEADER_SIZE + 4 + 64) != "Dbm")
        failures[0]++;
    }
  });
  std::thread writer([&] {
    for (u32 i = 1; i <= 50; i++) {
      Packet lock;  // the Object table: any well-formed layout block
      lock.sel(NC_STORAGE_OBJECTS, 0).op(NC_OP_LOCK_TABLE, 1).w(4).w(0).w(4);
      Packet set;
      set.op(NC_OP_SET_DBPROPERTY).w(0x1370 | (4u << 16)).w(i);
      Packet end;
      end.op(NC_OP_END_TRANSACTION, 1);
      if (Send(sessions[1], lock) || lock.words().size() != 2 || Send(sessions[1], set) ||
          Send(sessions[1], end))
        failures[1]++;
    }
  });
  reader.join();
  writer.join();
  EXPECT_EQ(failures[0], 0u);
  EXPECT_EQ(failures[1], 0u);
  Packet get;
  get.op(NC_OP_GET_DBPROPERTY, 0, 0x1370);
  ASSERT_EQ(Send(sessions[0], get), 0u);
  EXPECT_EQ(get.word(2), 50u);

  for (u32 s : sessions) entry<NcEngCloseFn>(NC_ENG_CLOSE)(s);
  Packet closed;
  closed.op(NC_OP_SERVER_WORD);
  EXPECT_EQ(Send(sessions[0], closed), engine::ENG_ERR_NO_SESSION);
  entry<NcEngTerminateFn>(NC_ENG_TERMINATE)();
  // After terminate the request entry reports a channel failure.
  Packet after;
  after.op(NC_OP_SERVER_WORD);
  EXPECT_NE(entry<NcEngRequestFn>(NC_ENG_REQUEST)(after.ready()), 0u);
}

TEST_F(DbmTest, WriteTransactionMovesBetweenThreads) {
  const std::vector<u32> s = Start(2);
  const u32 table = MakeTable(s[0]);
  // Begun on this thread (which stays, so that no other thread takes its
  // id), its record read back on another in the same transaction, committed
  // on a third; another session meanwhile sees committed data only.
  Packet p;
  Insert(p, table, 5);
  EXPECT_EQ(Send(s[0], p), 0u);
  std::thread([&] {
    EXPECT_EQ(ReadFrom(s[0], table, 0), std::vector<u32>{5});
    EXPECT_EQ(ReadFrom(s[1], table, 0), std::vector<u32>{});
    Packet more;
    Insert(more, table, 6);
    EXPECT_EQ(Send(s[0], more), 0u);
  }).join();
  std::thread([&] {
    Packet end;
    end.op(NC_OP_END_TRANSACTION, 1);
    EXPECT_EQ(Send(s[0], end), 0u);
  }).join();
  EXPECT_EQ(ReadFrom(s[1], table, 0), (std::vector<u32>{5, 6}));
  // A session closed on another thread with its transaction open leaves
  // nothing, and the next writer is not kept waiting.
  Packet open;
  Insert(open, table, 7);
  EXPECT_EQ(Send(s[1], open), 0u);
  std::thread([&] { entry<NcEngCloseFn>(NC_ENG_CLOSE)(s[1]); }).join();
  std::thread([&] {
    Packet next;
    Insert(next, table, 8).op(NC_OP_END_TRANSACTION, 1);
    EXPECT_EQ(Send(s[0], next), 0u);
  }).join();
  EXPECT_EQ(ReadFrom(s[0], table, 0), (std::vector<u32>{5, 6, 8}));
  Stop({s[0]});
}

// The library keeps its runtime from one engine to the next: the end of
// the engine (the client's last disconnect) still frees the file for
// another process at once, the engine starts again on the same or another
// file, and what the first one committed is read back whole.
TEST_F(DbmTest, AnEndedEngineFreesTheFileAndStartsAgain) {
  std::vector<u32> s = Start(1);
  const u32 table = MakeTable(s[0]);
  Packet p;
  Insert(p, table, 3).op(NC_OP_END_TRANSACTION, 1);
  ASSERT_EQ(Send(s[0], p), 0u);
  Stop(s);
  // Between the engines the file is nobody's: a store of its own opens it.
  {
    engine::Database other;
    ASSERT_TRUE(other.open(path_, false).ok());
  }
  for (int round = 0; round < 3; round++) {
    s = Start(1);
    EXPECT_EQ(ReadFrom(s[0], table, 0), std::vector<u32>{3}) << round;
    Packet info;
    info.op(NC_OP_DB_INFO);
    ASSERT_EQ(Send(s[0], info), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.b.data()) + NC_HEADER_SIZE + 4 + 64, "Dbm");
    Stop(s);
  }
  // Another file after that: a database of its own, made while no engine runs.
  const std::string second = dir_ + "/Second.qdb";
  ASSERT_TRUE(engine::CreateDatabase(second, "Second").ok());
  path_ = second;
  s = Start(1);
  Packet info;
  info.op(NC_OP_DB_INFO);
  ASSERT_EQ(Send(s[0], info), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(info.b.data()) + NC_HEADER_SIZE + 4 + 64, "Second");
  Stop(s);
}

TEST_F(DbmTest, EightThreadsReadAndWriteAtOnce) {
  constexpr u32 kThreads = 8, kRounds = 20;
  const std::vector<u32> s = Start(kThreads);
  const u32 table = MakeTable(s[0]);
  // Thread i writes the records i * 1000 + j, one transaction per round over
  // three calls, and reads its own range inside the transaction and after
  // the commit; it must see exactly its own records so far, then others'.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (u32 i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      auto check = [&](u32 round, const char* when) {
        const std::vector<u32> seen = ReadFrom(s[i], table, i * 1000);
        bool good = seen.size() >= round + 1;
        for (u32 j = 0; good && j < seen.size(); j++)
          good = j <= round ? seen[j] == i * 1000 + j : seen[j] >= (i + 1) * 1000;
        if (!good && failures[i].empty())
          failures[i] = std::string(when) + " round " + std::to_string(round);
      };
      for (u32 j = 0; j < kRounds; j++) {
        Packet write;
        Insert(write, table, i * 1000 + j);
        if (Send(s[i], write)) failures[i] = "insert";
        check(j, "inside its transaction");
        Packet end;
        end.op(NC_OP_END_TRANSACTION, 1);
        if (Send(s[i], end)) failures[i] = "commit";
        check(j, "after its commit");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (u32 i = 0; i < kThreads; i++) EXPECT_EQ(failures[i], "") << "thread " << i;
  Packet count;
  count.sel(table, kStamp).key(0, 4).op(NC_OP_COUNT);
  EXPECT_EQ(Send(s[0], count), 0u);
  EXPECT_EQ(count.word(1), kThreads * kRounds);
  Stop(s);
}

// The threads of the process, this one's included.
u32 ThreadCount() {
  u32 n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    n++;
  }
  return n;
}

// The count once it is `expected`: a joined thread may stay listed for a
// moment, so it is awaited for up to a second.
u32 ThreadsOnceJoined(u32 expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  u32 n = ThreadCount();
  while (n != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ThreadCount();
  }
  return n;
}

// The open and a property committed on its own run on the caller's thread:
// a connection that never holds a write transaction starts no thread. A
// session that connects while another holds its write transaction open is
// not kept waiting by it, and sees committed data only.
TEST_F(DbmTest, AConnectNeitherStartsTheWriterNorWaitsForIt) {
  const u32 before = ThreadCount();
  std::vector<u32> s = Start(1);
  Packet info;
  info.op(NC_OP_DB_INFO);
  EXPECT_EQ(Send(s[0], info), 0u);
  Packet set;
  set.op(NC_OP_SET_DBPROPERTY).w(0x1370 | (4u << 16)).w(9);
  EXPECT_EQ(Send(s[0], set), 0u);
  EXPECT_EQ(ThreadCount(), before);
  const u32 table = MakeTable(s[0]);
  EXPECT_EQ(ThreadCount(), before + 1);  // the writer, for the session's own transaction

  Packet open;
  Insert(open, table, 4);
  ASSERT_EQ(Send(s[0], open), 0u);
  std::promise<std::vector<u32>> seen;
  std::future<std::vector<u32>> done = seen.get_future();
  u32 other = 0;
  std::thread connect([&] {
    EXPECT_EQ(entry<NcEngOpenFn>(NC_ENG_OPEN)(&other, NC_CLIENT_KIND, 0, nullptr, 1000), 0u);
    Packet again;
    again.op(NC_OP_OPEN_DATABASE).text(path_, NC_NAME_SIZE);
    EXPECT_EQ(Send(other, again), 0u);
    Packet get;
    get.op(NC_OP_GET_DBPROPERTY, 0, 0x1370);
    EXPECT_EQ(Send(other, get), 0u);
    EXPECT_EQ(get.word(2), 9u);
    seen.set_value(ReadFrom(other, table, 0));
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the second connect waits for the first session's transaction";
    std::abort();  // a thread stuck in the engine: nothing below could end
  }
  connect.join();
  EXPECT_EQ(done.get(), std::vector<u32>{});
  Packet end;
  end.op(NC_OP_END_TRANSACTION, 1);
  EXPECT_EQ(Send(s[0], end), 0u);
  EXPECT_EQ(ReadFrom(other, table, 0), std::vector<u32>{4});
  s.push_back(other);
  Stop(s);
  EXPECT_EQ(ThreadsOnceJoined(before), before);

  // The next engine opens on the caller's thread again, the writer stopped.
  s = Start(1);
  EXPECT_EQ(ReadFrom(s[0], table, 0), std::vector<u32>{4});
  EXPECT_EQ(ThreadCount(), before);
  Stop(s);
}

TEST_F(DbmTest, ExportsTheOrdinalsOnly) {
  FILE* nm = popen(("nm -D --defined-only " + kLibrary).c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    std::string s(line);
    const std::size_t sp = s.rfind(' ');
    names.insert(s.substr(sp + 1, s.size() - sp - 2));
  }
  ASSERT_EQ(pclose(nm), 0);
  std::set<std::string> want;
  for (int i = 1; i <= 8; i++) want.insert("veldr_ordinal_" + std::to_string(i));
  EXPECT_EQ(names, want);

  void* h = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dlsym(h, "_ZN2rt15EXC_InitRuntimeEv"), nullptr);
  EXPECT_NE(dlsym(h, "veldr_ordinal_8"), nullptr);
  dlclose(h);
}

}  // namespace
}  // namespace engtest
