// The engine's storage on LMDB: order over binary keys, rollback, snapshots of
// read transactions and their reuse, the growing map, exclusive use of a
// file, refused files, the checksum of each entry.
#include "engine/store.h"
#include "engine/store_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using engine::Cursor;
using engine::Store;
using engine::StoreErr;
using engine::Table;
using engine::Txn;

namespace fs = std::filesystem;

// CRC-32C bit by bit, the definition the entry checksum is held to.
std::uint32_t BitwiseCrc32c(std::uint32_t c, std::string_view bytes) {
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return c;
}

// The checksum of an entry: CRC-32C over the key's length (two bytes, low
// first), the key and the value, whatever their lengths (every tail of a
// word, lengths past 255 whose high length byte counts).
TEST(StoreChecksum, IsTheCrcOfTheKeyLengthTheKeyAndTheValue) {
  std::string bytes;
  for (int i = 0; i < 600; i++) bytes += static_cast<char>(i * 37 + 11);
  const struct {
    std::size_t key, value;
  } cases[] = {{0, 0},   {1, 0},   {0, 1},  {1, 1},   {2, 3},   {3, 5},
               {4, 6},   {5, 7},   {7, 8},  {8, 9},   {9, 15},  {15, 16},
               {16, 17}, {23, 64}, {9, 80}, {300, 2}, {1, 511}, {256, 257}};
  for (const auto& k : cases) {
    const std::string_view key(bytes.data(), k.key), value(bytes.data() + 7, k.value);
    const char length[2] = {static_cast<char>(k.key & 0xFF), static_cast<char>(k.key >> 8)};
    std::uint32_t want = BitwiseCrc32c(~0u, std::string_view(length, 2));
    want = ~BitwiseCrc32c(BitwiseCrc32c(want, key), value);
    EXPECT_EQ(engine::StoreChecksum(key, value), want) << k.key << " " << k.value;
  }
}

// Each test gets a folder of its own and one database path in it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "store_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "test.qdb").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens the store and a write transaction on table "t".
  void beginWrite(Store& s, Txn& w, Table& t) {
    if (!s.isOpen()) {
      ASSERT_TRUE(s.open(path_).ok());
    }
    ASSERT_TRUE(s.beginWrite(w).ok());
    ASSERT_TRUE(w.table("t", true, t).ok());
  }

  // Opens the store if need be and commits one record to table "t".
  void commitRecord(Store& s, std::string_view key, std::string_view value) {
    Txn w;
    Table t;
    beginWrite(s, w, t);
    ASSERT_TRUE(w.put(t, key, value).ok());
    ASSERT_TRUE(w.commit().ok());
  }

  std::vector<std::string> keysForward(Txn& txn, Table t) {
    std::vector<std::string> keys;
    Cursor c;
    EXPECT_TRUE(c.open(txn, t).ok());
    for (auto st = c.first(); st.ok(); st = c.next()) keys.emplace_back(c.key());
    return keys;
  }

  fs::path dir_;
  std::string path_;
};

const std::vector<std::string> kBinaryKeys = {std::string(),
                                              std::string(1, '\0'),
                                              std::string(2, '\0'),
                                              std::string("\0\1", 2),
                                              "a",
                                              "ab",
                                              "\x7f",
                                              "\x80",
                                              "\xff",
                                              "\xff\xff",
                                              std::string(engine::STORE_MAX_KEY, '\xfe')};

TEST_F(StoreTest, BinaryKeysKeepBytewiseOrderAndSurviveReopen) {
  {
    Store s;
    Txn w;
    Table t;
    beginWrite(s, w, t);
    std::vector<std::string> shuffled(kBinaryKeys.rbegin(), kBinaryKeys.rend());
    std::rotate(shuffled.begin(), shuffled.begin() + 4, shuffled.end());
    for (const std::string& k : shuffled) ASSERT_TRUE(w.put(t, k, "v" + k).ok());
    ASSERT_TRUE(w.put(t, "", "").ok());  // an empty value too, replacing the first
    EXPECT_EQ(w.put(t, std::string(engine::STORE_MAX_KEY + 1, 'x'), "").err, StoreErr::Invalid);
    ASSERT_TRUE(w.commit().ok());
  }
  Store s;
  ASSERT_TRUE(s.open(path_).ok());
  Txn r;
  ASSERT_TRUE(s.beginRead(r).ok());
  Table t;
  ASSERT_TRUE(r.table("t", false, t).ok());

  std::vector<std::string> sorted = kBinaryKeys;
  std::sort(sorted.begin(), sorted.end());  // std::string compares bytes as unsigned
  EXPECT_EQ(keysForward(r, t), sorted);

  Cursor c;
  ASSERT_TRUE(c.open(r, t).ok());
  std::vector<std::string> backward;
  for (auto st = c.last(); st.ok(); st = c.prev()) backward.emplace_back(c.key());
  EXPECT_EQ(backward, std::vector<std::string>(sorted.rbegin(), sorted.rend()));
  EXPECT_FALSE(c.positioned());

  struct Seek {
    std::string key, found;  // found empty with ok false: past the end
    bool ok;
  };
  const Seek seeks[] = {{"", "", true},
                        {std::string("\0\0\0", 3), std::string("\0\1", 2), true},
                        {"a", "a", true},
                        {"aa", "ab", true},
                        {"b", "\x7f", true},
                        {std::string("\xff\x00", 2), "\xff\xff", true},
                        {"\xfe", std::string(engine::STORE_MAX_KEY, '\xfe'), true},
                        {std::string(engine::STORE_MAX_KEY, '\xfe'),
                         std::string(engine::STORE_MAX_KEY, '\xfe'), true},
                        {std::string("\xff\xff\x00", 3), "", false}};
  for (const Seek& sk : seeks) {
    auto st = c.seek(sk.key);
    EXPECT_EQ(st.ok(), sk.ok) << testing::PrintToString(sk.key);
    if (sk.ok) {
      EXPECT_EQ(c.key(), sk.found) << testing::PrintToString(sk.key);
    }
  }
  ASSERT_TRUE(c.seek("a").ok());
  EXPECT_EQ(c.value(), "va");
  ASSERT_TRUE(c.prev().ok());
  EXPECT_EQ(c.key(), std::string("\0\1", 2));

  std::string_view v;
  ASSERT_TRUE(r.get(t, "", v).ok());
  EXPECT_EQ(v, "");
  ASSERT_TRUE(r.get(t, "\xff", v).ok());
  EXPECT_EQ(v, "v\xff");
  EXPECT_EQ(r.get(t, "abc", v).err, StoreErr::NotFound);
  EXPECT_EQ(r.put(t, "x", "y").err, StoreErr::Invalid);
  r.abort();

  Txn w;
  ASSERT_TRUE(s.beginWrite(w).ok());
  ASSERT_TRUE(w.del(t, "").ok());
  ASSERT_TRUE(w.del(t, "\xff").ok());
  EXPECT_EQ(w.del(t, "\xff").err, StoreErr::NotFound);
  ASSERT_TRUE(w.commit().ok());
  ASSERT_TRUE(s.beginRead(r).ok());
  sorted.erase(std::find(sorted.begin(), sorted.end(), "\xff"));
  sorted.erase(sorted.begin());
  EXPECT_EQ(keysForward(r, t), sorted);
}

TEST_F(StoreTest, RollbackLeavesNothing) {
  Store s;
  commitRecord(s, "kept", "1");
  for (bool byDestructor : {false, true}) {
    Txn w;
    Table t, fresh;
    beginWrite(s, w, t);
    ASSERT_TRUE(w.put(t, "new", "2").ok());
    ASSERT_TRUE(w.put(t, "kept", "changed").ok());
    ASSERT_TRUE(w.table("fresh", true, fresh).ok());
    ASSERT_TRUE(w.put(fresh, "x", "y").ok());
    std::string_view v;
    ASSERT_TRUE(w.get(t, "new", v).ok());  // the transaction sees its own changes
    if (!byDestructor) w.abort();          // else w ends with its scope
  }
  Txn r;
  ASSERT_TRUE(s.beginRead(r).ok());
  Table t, fresh;
  ASSERT_TRUE(r.table("t", false, t).ok());
  EXPECT_EQ(r.table("fresh", false, fresh).err, StoreErr::NotFound);
  EXPECT_EQ(keysForward(r, t), std::vector<std::string>{"kept"});
  std::string_view v;
  ASSERT_TRUE(r.get(t, "kept", v).ok());
  EXPECT_EQ(v, "1");
}

TEST_F(StoreTest, ReaderSeesWhatWasCommittedWhenItBegan) {
  Store s;
  commitRecord(s, "a", "1");
  Txn before;
  ASSERT_TRUE(s.beginRead(before).ok());
  {
    Txn w;
    Table t, u;
    beginWrite(s, w, t);
    ASSERT_TRUE(w.put(t, "a", "2").ok());
    ASSERT_TRUE(w.put(t, "b", "3").ok());
    ASSERT_TRUE(w.table("u", true, u).ok());
    ASSERT_TRUE(w.put(u, "k", "v").ok());
    Txn during;
    ASSERT_TRUE(s.beginRead(during).ok());
    Table dt;
    ASSERT_TRUE(during.table("t", false, dt).ok());
    EXPECT_EQ(keysForward(during, dt), std::vector<std::string>{"a"});
    ASSERT_TRUE(w.commit().ok());
  }
  Txn after;
  ASSERT_TRUE(s.beginRead(after).ok());
  Table t, u;
  std::string_view v;
  ASSERT_TRUE(before.table("t", false, t).ok());
  ASSERT_TRUE(before.get(t, "a", v).ok());
  EXPECT_EQ(v, "1");
  EXPECT_EQ(before.get(t, "b", v).err, StoreErr::NotFound);
  EXPECT_EQ(before.table("u", false, u).err, StoreErr::NotFound);

  ASSERT_TRUE(after.get(t, "a", v).ok());
  EXPECT_EQ(v, "2");
  EXPECT_EQ(keysForward(after, t), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(after.table("u", false, u).ok());
  ASSERT_TRUE(after.get(u, "k", v).ok());
}

std::string recordKey(int i) {
  std::string k = "k";
  for (int shift = 24; shift >= 0; shift -= 8) k += static_cast<char>((i >> shift) & 0xFF);
  return k;
}

TEST_F(StoreTest, MapGrowsPastItsFirstSize) {
  const std::size_t first = 256 * 1024;
  Store s;
  ASSERT_TRUE(s.open(path_, {first, 16}).ok());
  const std::string value(700, 'v');
  const int n = 4000;  // about 3 MB, several times the first map
  {
    Txn w;
    Table t, other;
    ASSERT_TRUE(s.beginWrite(w).ok());
    ASSERT_TRUE(w.table("t", true, t).ok());
    // A cursor of the transaction stays on its record while the map grows.
    Cursor c;
    ASSERT_TRUE(w.put(t, "a", "first").ok());
    ASSERT_TRUE(c.open(w, t).ok());
    ASSERT_TRUE(c.first().ok());
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(w.put(t, recordKey(i), value + std::to_string(i)).ok()) << i;
      if (i == n / 2) {
        ASSERT_TRUE(w.del(t, recordKey(7)).ok());
        ASSERT_TRUE(w.table("other", true, other).ok());
        ASSERT_TRUE(w.put(other, "o", "p").ok());
      }
    }
    // (Its views of key and value are read afresh after the changes.)
    ASSERT_TRUE(c.next().ok());
    EXPECT_EQ(c.key(), recordKey(0));
    ASSERT_TRUE(w.commit().ok());
  }
  EXPECT_GT(s.mapBytes(), first);

  Txn r;
  ASSERT_TRUE(s.beginRead(r).ok());
  Table t, other;
  ASSERT_TRUE(r.table("t", false, t).ok());
  ASSERT_TRUE(r.table("other", false, other).ok());
  std::string_view v;
  ASSERT_TRUE(r.get(other, "o", v).ok());
  Cursor c;
  ASSERT_TRUE(c.open(r, t).ok());
  int count = 0;
  for (auto st = c.first(); st.ok(); st = c.next()) ++count;
  EXPECT_EQ(count, n);  // n + the first record - the deleted one
  ASSERT_TRUE(r.get(t, recordKey(n - 1), v).ok());
  EXPECT_EQ(v, value + std::to_string(n - 1));
  EXPECT_EQ(r.get(t, recordKey(7), v).err, StoreErr::NotFound);

  // With a read transaction open the map cannot move: the write fails
  // cleanly, and after the abort nothing of it is there.
  const std::size_t grown = s.mapBytes();
  Txn w;
  Table wt;
  ASSERT_TRUE(s.beginWrite(w).ok());
  ASSERT_TRUE(w.table("t", false, wt).ok());
  engine::StoreStatus st;
  int i = 0;
  for (; i < 100000 && st.ok(); ++i) st = w.put(wt, "more" + std::to_string(i), value);
  EXPECT_EQ(st.err, StoreErr::MapFull);
  EXPECT_EQ(w.put(wt, "after", "x").err, StoreErr::Ended);
  EXPECT_EQ(w.commit().err, StoreErr::Ended);
  EXPECT_FALSE(w.active());
  r.abort();
  ASSERT_TRUE(s.beginRead(r).ok());
  EXPECT_EQ(r.get(t, "more0", v).err, StoreErr::NotFound);
  EXPECT_EQ(s.mapBytes(), grown);
}

TEST_F(StoreTest, EndedReadTransactionsAreRenewedWithTheLatestData) {
  const std::size_t first = 256 * 1024;
  Store s;
  ASSERT_TRUE(s.open(path_, {first, 16}).ok());
  commitRecord(s, "a", "1");
  // More readers at once than the store keeps for reuse, on two threads.
  for (int round = 0; round < 2; round++) {
    std::thread([&] {
      std::vector<Txn> readers(12);
      for (Txn& r : readers) {
        ASSERT_TRUE(s.beginRead(r).ok());
        Table t;
        std::string_view v;
        ASSERT_TRUE(r.table("t", false, t).ok());
        ASSERT_TRUE(r.get(t, "a", v).ok());
        EXPECT_EQ(v, "1");
      }
    }).join();
  }
  // Ended readers hold no snapshot: the map grows past them, and a table
  // and records made meanwhile are there for the next reader.
  const std::string value(700, 'v');
  {
    Txn w;
    Table t, u;
    beginWrite(s, w, t);
    ASSERT_TRUE(w.put(t, "a", "2").ok());
    for (int i = 0; i < 4000; ++i) ASSERT_TRUE(w.put(t, recordKey(i), value).ok()) << i;
    ASSERT_TRUE(w.table("u", true, u).ok());
    ASSERT_TRUE(w.put(u, "k", "v").ok());
    ASSERT_TRUE(w.commit().ok());
  }
  EXPECT_GT(s.mapBytes(), first);
  std::thread([&] {
    Txn r;
    ASSERT_TRUE(s.beginRead(r).ok());
    Table t, u;
    std::string_view v;
    ASSERT_TRUE(r.table("t", false, t).ok());
    ASSERT_TRUE(r.get(t, "a", v).ok());
    EXPECT_EQ(v, "2");
    ASSERT_TRUE(r.get(t, recordKey(3999), v).ok());
    EXPECT_EQ(v, value);
    ASSERT_TRUE(r.table("u", false, u).ok());
    ASSERT_TRUE(r.get(u, "k", v).ok());
  }).join();
  s.close();
}

// A write that finds no room says why: the disk is full, or the file met the
// process's size limit; other system errors are not taken for either.
TEST_F(StoreTest, AWriteWithoutRoomSaysThatTheDiskIsFull) {
  const std::string full = "the disk is full";
  const std::string limit = "the database file has reached the file size limit of the process";
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);  // a file system with room
  ASSERT_GE(fd, 0);
  const struct {
    int rc, fd;
    std::string text;
  } cases[] = {
      {ENOSPC, -1, full}, {EDQUOT, fd, full}, {EFBIG, -1, limit},
      {EIO, fd, ""},      {EIO, -1, ""},      {EACCES, fd, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::StoreNoRoomText(c.rc, c.fd), c.text) << c.rc;
  ::close(fd);

  // A process whose files may not grow: the commit fails with that text,
  // and the store it leaves still holds what was committed before.
  Store s;
  commitRecord(s, "a", "1");
  s.close();
  const auto size = fs::file_size(path_);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit small = {static_cast<rlim_t>(size), static_cast<rlim_t>(size)};
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(3);
    Store child;
    if (!child.open(path_).ok()) _exit(4);
    Txn w;
    Table t;
    if (!child.beginWrite(w).ok() || !w.table("t", true, t).ok()) _exit(5);
    for (int i = 0; i < 2000; ++i)
      if (!w.put(t, "k" + std::to_string(i), std::string(1000, 'v')).ok()) _exit(6);
    const engine::StoreStatus st = w.commit();
    _exit(!st.ok() && st.text.find(limit) != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Store again;
  ASSERT_TRUE(again.open(path_).ok());
  Txn r;
  ASSERT_TRUE(again.beginRead(r).ok());
  Table t;
  ASSERT_TRUE(r.table("t", false, t).ok());
  EXPECT_EQ(keysForward(r, t), (std::vector<std::string>{"a"}));
}

TEST_F(StoreTest, SecondOpenOfAHeldFileIsRefusedAtOnce) {
  Store s;
  commitRecord(s, "a", "1");

  // Another process: refused with Busy, within a bounded time.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a hang ends the child with SIGALRM
    Store other;
    engine::StoreStatus st = other.open(path_);
    _exit(st.err == StoreErr::Busy && !st.text.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  Store same;  // the same process, a second store
  EXPECT_EQ(same.open(path_).err, StoreErr::Busy);
  EXPECT_FALSE(same.isOpen());

  // The holder goes on, and after it closes the file opens again with its data.
  commitRecord(s, "b", "2");
  s.close();
  ASSERT_TRUE(same.open(path_).ok());
  Txn r;
  ASSERT_TRUE(same.beginRead(r).ok());
  Table t;
  ASSERT_TRUE(r.table("t", false, t).ok());
  EXPECT_EQ(keysForward(r, t), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoreTest, ForeignFileIsRefusedAndLeftAsItWas) {
  const std::string junk(8192, 'J');
  std::ofstream(path_, std::ios::binary) << junk;
  Store s;
  EXPECT_EQ(s.open(path_).err, StoreErr::Corrupt);
  EXPECT_FALSE(s.isOpen());
  std::ifstream in(path_, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, junk);
  EXPECT_EQ(s.open((dir_ / "no" / "such.qdb").string()).err, StoreErr::Io);
}

TEST_F(StoreTest, WriteTransactionStaysOnItsThread) {
  Store s;
  Txn w;
  Table t;
  beginWrite(s, w, t);
  Txn second;
  EXPECT_EQ(s.beginWrite(second).err, StoreErr::Busy);  // would wait for itself
  engine::StoreStatus fromOther;
  std::thread([&] { fromOther = w.put(t, "a", "1"); }).join();
  EXPECT_EQ(fromOther.err, StoreErr::WrongThread);
  ASSERT_TRUE(w.put(t, "b", "2").ok());
  ASSERT_TRUE(w.commit().ok());

  // Another thread's write waits for the first to end.
  ASSERT_TRUE(s.beginWrite(w).ok());
  ASSERT_TRUE(w.put(t, "c", "3").ok());
  std::thread other([&] {
    Txn w2;
    fromOther = s.beginWrite(w2);
    if (fromOther.ok()) fromOther = w2.put(t, "c", "4");
    if (fromOther.ok()) fromOther = w2.commit();
  });
  ASSERT_TRUE(w.commit().ok());
  other.join();
  ASSERT_TRUE(fromOther.ok()) << fromOther.text;
  Txn r;
  ASSERT_TRUE(s.beginRead(r).ok());
  std::string_view v;
  ASSERT_TRUE(r.get(t, "c", v).ok());
  EXPECT_EQ(v, "4");
  EXPECT_EQ(keysForward(r, t), (std::vector<std::string>{"b", "c"}));
}

}  // namespace
