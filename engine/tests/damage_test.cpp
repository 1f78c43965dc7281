// Damaged and truncated database files: refused at the open with a text that
// names the file, or reported at the read that meets the damage, never a
// fault, a hang or a wrong answer; the full check (CheckDatabaseFile) finds
// each kind of damage and passes a whole file; a file of the format before
// checksums is refused as made by an older version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/db_impl.h"
#include "engine/store_checked.h"
#include "engine/store_file.h"
#include "engine/tests/support/data_fixture.h"
#include "engine/tests/support/file_damage.h"
#include "engine/tests/support/server_process.h"

namespace engtest {
namespace {

using engine::StoreErr;
using engine::StoreOptions;
using engine::StoreStatus;

class DamageTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    Create();
    std::vector<std::string> records;
    for (int i = 0; i < 300; i++) {
      char no[16], name[24];
      std::snprintf(no, sizeof no, "N%04d", i);
      std::snprintf(name, sizeof name, "Name%04d", i);
      records.push_back(Record(no, i % 7, name, i, 2 * i, "a note that fills the record"));
    }
    Load(records);
    for (const std::string& r : records) no_.push_back(No(r));
    blob_.resize(20000);
    u32 x = 12345;
    for (char& b : blob_) b = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    Txn w;
    ASSERT_TRUE(db_.store().beginWrite(w).ok());
    ASSERT_FALSE(db_.blobNew(w, blobId_));
    ASSERT_FALSE(db_.blobWrite(w, number_, blobId_, 0, Bytes(blob_)));
    ASSERT_TRUE(w.commit().ok());
    db_.committed(2);
    db_.close();
    whole_ = ReadAll(path_);
    copy_ = path_ + ".copy.qdb";
  }
  void TearDown() override {
    std::filesystem::remove(copy_);
    std::filesystem::remove(copy_ + "-lock");
    DataTest::TearDown();
  }

  Spot Locate(const std::string& table, std::size_t n) {
    return engtest::Locate(path_, whole_, table, n);
  }

  // Every record along key 0 and key 1 and the BLOB, read from the copy:
  // Ok only when everything reads back as it was written; otherwise the
  // error's text.
  StoreStatus ReadEverything(bool checkPages, const std::string& checkedFiles = {}) {
    Database db;
    StoreOptions o;
    o.checkPages = checkPages;
    o.checkedFiles = checkedFiles;
    StoreStatus st = db.open(copy_, false, o);
    if (!st.ok()) return st;
    Txn r;
    EXPECT_TRUE(db.store().beginRead(r).ok());
    const engine::Storage* s = nullptr;
    if (engine::EngError e = db.storage(r, number_, s)) return {StoreErr::Corrupt, e.text};
    for (u32 key : {0u, 1u}) {
      engine::ScanSpec scan;
      scan.storage = s;
      scan.key = key;
      engine::FindResult found;
      // In batches from the last one, as a client reads: each batch must move on.
      std::vector<std::string> nos;
      std::string from;
      for (int batch = 0; batch < 100; batch++) {
        const char* search = batch == 0 ? "=>" : ">";
        if (engine::EngError e = db.find(r, scan, search, Bytes(from), 0, 50, found))
          return {StoreErr::Corrupt, e.text};
        if (found.records.empty()) break;
        for (const std::string& rec : found.records) nos.push_back(No(rec));
        from = Image(found.records.back(), key);
      }
      std::sort(nos.begin(), nos.end());
      if (nos != no_) return {StoreErr::Invalid, "a read gave other records than were written"};
    }
    std::string back;
    u32 total = 0;
    if (engine::EngError e = db.blobRead(r, blobId_, 0, 1u << 20, back, total))
      return {StoreErr::Corrupt, e.text};
    if (back != blob_) return {StoreErr::Invalid, "the BLOB reads back otherwise"};
    return {};
  }

  std::vector<std::string> Check(StoreStatus& st) {
    std::vector<std::string> damage;
    st = engine::CheckDatabaseFile(copy_, damage);
    return damage;
  }

  std::string whole_, copy_, blob_;
  std::vector<std::string> no_;
  u32 blobId_ = 0;
};

TEST_F(DamageTest, WholeFileReadsBackAndPassesTheCheck) {
  WriteAll(copy_, whole_);
  StoreStatus st = ReadEverything(true);
  EXPECT_TRUE(st.ok()) << st.text;
  const std::vector<std::string> damage = Check(st);
  EXPECT_TRUE(st.ok()) << st.text;
  EXPECT_TRUE(damage.empty()) << damage.front();
}

TEST_F(DamageTest, TruncatedCopiesAreRefusedNamingTheFile) {
  ASSERT_GT(whole_.size(), 5u * 4096);
  for (std::size_t size :
       {std::size_t{8192}, std::size_t{12288}, whole_.size() / 2, whole_.size() - 4096}) {
    WriteAll(copy_, whole_.substr(0, size));
    for (bool pages : {true, false}) {
      const StoreStatus st = ReadEverything(pages);
      EXPECT_EQ(st.err, StoreErr::Corrupt) << size << ": " << st.text;
      EXPECT_NE(st.text.find("the database file " + copy_ + " is damaged"), std::string::npos)
          << st.text;
    }
    EXPECT_EQ(std::filesystem::file_size(copy_), size) << "the open changed the file";
    StoreStatus check;
    Check(check);
    EXPECT_EQ(check.err, StoreErr::Corrupt) << size;
    EXPECT_EQ(engine::ProbeDatabaseFile(copy_).err, StoreErr::Corrupt) << size;
  }
}

TEST_F(DamageTest, EachKindOfDamageIsReportedNeverReadWrongly) {
  const Spot record = Locate("rec", 150);
  struct Case {
    const char* what;
    std::string bytes;
    bool zeroed;
    const char* table;  // what the full check must name
  };
  const Case cases[] = {
      {"a zeroed page of records", ZeroedPage(whole_, record), true, "rec"},
      {"a flipped bit in a record", Flipped(whole_, record.value + 20), false, "rec"},
      {"a flipped bit in a stored key", Flipped(whole_, Locate("idx", 150).key + 6), false, "idx"},
      {"a flipped bit in a BLOB chunk", Flipped(whole_, Locate("blob", 1).value + 100), false,
       "blob"},
  };
  for (const Case& c : cases) {
    WriteAll(copy_, c.bytes);
    // The page check at the open sees a zeroed page; the checksums see the
    // rest at the read, with the page check or without it.
    for (bool pages : {true, false}) {
      if (c.zeroed && !pages) continue;
      const StoreStatus st = ReadEverything(pages);
      EXPECT_EQ(st.err, StoreErr::Corrupt) << c.what << ": " << st.text;
      EXPECT_NE(st.text.find("is damaged"), std::string::npos) << c.what << ": " << st.text;
      EXPECT_NE(st.text.find(copy_), std::string::npos) << c.what << ": " << st.text;
    }
    StoreStatus check;
    const std::vector<std::string> damage = Check(check);
    EXPECT_EQ(check.err, StoreErr::Corrupt) << c.what;
    bool named = false;
    for (const std::string& d : damage) named |= d.find(c.table) != std::string::npos;
    EXPECT_TRUE(named) << c.what << ": " << (damage.empty() ? "" : damage.front());
  }
}

// Damage the checksums cannot see: an index entry gone, one that names
// another record, a wrong record count. The full check compares the tables.
TEST_F(DamageTest, CheckComparesIndexesAndCountsWithTheRecords) {
  WriteAll(copy_, whole_);
  {
    engine::Store s;
    ASSERT_TRUE(s.open(copy_).ok());
    Txn w;
    ASSERT_TRUE(s.beginWrite(w).ok());
    engine::Table idx, storages;
    ASSERT_TRUE(w.table(engine::DB_T_IDX, false, idx).ok());
    ASSERT_TRUE(w.table(engine::DB_T_STORAGES, false, storages).ok());
    engine::Cursor c;
    ASSERT_TRUE(c.open(w, idx).ok());
    ASSERT_TRUE(c.first().ok());
    const std::string gone(c.key());
    ASSERT_TRUE(c.next().ok());
    const std::string other(c.key()), target(c.value());
    c.close();
    ASSERT_TRUE(w.del(idx, gone).ok());
    ASSERT_TRUE(w.put(idx, other, std::string(target.size(), 'Z')).ok());
    std::string_view v;
    ASSERT_TRUE(w.get(storages, engine::StorageKey(number_), v).ok());
    std::string changed(v);
    rt::RT_StoreLE64(changed.data() + 4, 299);
    ASSERT_TRUE(w.put(storages, engine::StorageKey(number_), changed).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  StoreStatus st;
  const std::vector<std::string> damage = Check(st);
  EXPECT_EQ(st.err, StoreErr::Corrupt);
  std::string all;
  for (const std::string& d : damage) all += d + "\n";
  for (const char* finding : {"has no entry in index 1", "names another record",
                              "names a record that is not there", "says it has 299 records"})
    EXPECT_NE(all.find(finding), std::string::npos) << finding << " in\n" << all;
}

TEST_F(DamageTest, FileOfTheFormatBeforeChecksumsIsRefusedAsOlder) {
  // The older form: the same tables, values without a checksum.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 16);
  ASSERT_EQ(mdb_env_open(env, copy_.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi meta;
  ASSERT_EQ(mdb_dbi_open(txn, "meta", MDB_CREATE, &meta), 0);
  std::string key = std::string(1, '\0') + "format", value = "veldr-db 1";
  MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
  ASSERT_EQ(mdb_put(txn, meta, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);

  Database db;
  const StoreStatus st = db.open(copy_, false);
  EXPECT_EQ(st.err, StoreErr::Old) << st.text;
  EXPECT_NE(st.text.find(copy_), std::string::npos) << st.text;
  EXPECT_NE(st.text.find("made by an older version"), std::string::npos) << st.text;
  StoreStatus check;
  Check(check);
  EXPECT_EQ(check.err, StoreErr::Old) << check.text;
}

// The server checks the file at its start: a damaged one ends it with the
// reason on stderr and exit code 1. Told not to check the pages, it still
// refuses a file cut short (the header check always runs) and starts on one
// whose damage lies in pages its start does not read.
TEST_F(DamageTest, ServerRefusesADamagedFileAtItsStart) {
  const std::string zeroed = ZeroedPage(whole_, Locate("rec", 150));
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> options;
    bool starts;
  };
  const Case cases[] = {
      {"cut to half", whole_.substr(0, whole_.size() / 2), {}, false},
      {"cut short, pages unchecked",
       whole_.substr(0, whole_.size() - 4096),
       {"--no-page-check"},
       false},
      {"a zeroed page", zeroed, {}, false},
      {"a zeroed page, pages unchecked", zeroed, {"--no-page-check"}, true},
  };
  const std::filesystem::path copy(copy_);
  for (const Case& c : cases) {
    WriteAll(copy_, c.bytes);
    servertest::ServerProcess server;
    const bool started =
        server.start(copy.parent_path().string(), copy.filename().string(), c.options);
    EXPECT_EQ(started, c.starts) << c.what << ": " << server.failure();
    const int status = server.stop();
    if (c.starts) continue;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << ": " << status;
    EXPECT_NE(server.failure().find("the database file " + copy_ + " is damaged"),
              std::string::npos)
        << c.what << ": " << server.failure();
  }
}

// The memory of files known whole (store_checked.h) lets an open skip the
// page check only for a file that nothing changed since: one rewritten by
// another program, or damaged in place and given back its old modification
// time, is checked again (its change time moved) and refused; a session
// that writes and then dies leaves no mark that the file is whole.
class CheckedFilesTest : public DamageTest {
 protected:
  void SetUp() override {
    DamageTest::SetUp();
    folder_ = TempDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
              ".checked";
    std::filesystem::remove_all(folder_);
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    DamageTest::TearDown();
  }
  engine::FileStamp StampNow() {
    struct stat info {};
    EXPECT_EQ(::stat(copy_.c_str(), &info), 0);
    return engine::StampOf(info);
  }
  // Opens the copy with the memory and closes it again: the close marks it.
  void OpenAndClose() {
    Database db;
    StoreOptions o;
    o.checkedFiles = folder_;
    const StoreStatus st = db.open(copy_, false, o);
    ASSERT_TRUE(st.ok()) << st.text;
    db.close();
    ASSERT_TRUE(engine::CheckedFilesHas(folder_, StampNow()));
  }
  std::string folder_;
};

TEST_F(CheckedFilesTest, ChangedFilesAreCheckedAgain) {
  const Spot spot = Locate("rec", 150);
  const std::string zeroed = ZeroedPage(whole_, spot);
  const std::string page = zeroed.substr(spot.page * spot.pageSize, spot.pageSize);
  struct Case {
    const char* what;
    void (*change)(const std::string& path, const std::string& zeroed, const std::string& page,
                   std::size_t at);
  };
  const Case cases[] = {
      {"rewritten by another program",
       [](const std::string& path, const std::string& z, const std::string&, std::size_t) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << z;
       }},
      {"a page zeroed in place, the old modification time given back",
       [](const std::string& path, const std::string&, const std::string& p, std::size_t at) {
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, p.data(), p.size(), static_cast<off_t>(at)),
                   static_cast<ssize_t>(p.size()));
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }},
  };
  for (const Case& c : cases) {
    WriteAll(copy_, whole_);
    OpenAndClose();
    const engine::FileStamp marked = StampNow();
    c.change(copy_, zeroed, page, spot.page * spot.pageSize);
    const engine::FileStamp now = StampNow();
    EXPECT_EQ(now.size, marked.size) << c.what;
    EXPECT_NE(now.ctimeNs, marked.ctimeNs) << c.what;
    EXPECT_FALSE(engine::CheckedFilesHas(folder_, now)) << c.what;
    const StoreStatus st = ReadEverything(true, folder_);
    EXPECT_EQ(st.err, StoreErr::Corrupt) << c.what << ": " << st.text;
    EXPECT_NE(st.text.find("is damaged"), std::string::npos) << c.what << ": " << st.text;
  }
  // The whole file once more: checked, marked, and read back as written.
  WriteAll(copy_, whole_);
  EXPECT_TRUE(ReadEverything(true, folder_).ok());
  EXPECT_TRUE(engine::CheckedFilesHas(folder_, StampNow()));
}

TEST_F(CheckedFilesTest, ASessionThatDiesWhileWritingLeavesNoMark) {
  WriteAll(copy_, whole_);
  OpenAndClose();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Database db;
    StoreOptions o;
    o.checkedFiles = folder_;
    if (!db.open(copy_, false, o).ok()) ::_exit(2);
    Txn w;
    if (!db.store().beginWrite(w).ok()) ::_exit(3);
    std::string blob(5000, 'x');
    u32 id = 0;
    if (db.blobNew(w, id) || db.blobWrite(w, number_, id, 0, Bytes(blob))) ::_exit(4);
    if (!w.commit().ok()) ::_exit(5);
    ::_exit(0);  // no close: as a crash
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(engine::CheckedFilesHas(folder_, StampNow()));
}

// A session that only read leaves the memory as it was (the file is held
// already); one that wrote and closed cleanly is held with its new stamp.
TEST_F(CheckedFilesTest, ACleanCloseHoldsTheFileAsItIsNow) {
  WriteAll(copy_, whole_);
  OpenAndClose();
  const std::string memory = folder_ + "/checked-files";
  struct stat before {};
  ASSERT_EQ(::stat(memory.c_str(), &before), 0);
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "wrote" : "read only");
    const engine::FileStamp opened = StampNow();
    {
      Database db;
      StoreOptions o;
      o.checkedFiles = folder_;
      ASSERT_TRUE(db.open(copy_, false, o).ok());
      if (write) {
        Txn w;
        ASSERT_TRUE(db.store().beginWrite(w).ok());
        u32 id = 0;
        ASSERT_FALSE(db.blobNew(w, id) ||
                     db.blobWrite(w, number_, id, 0, Bytes(std::string("written"))));
        ASSERT_TRUE(w.commit().ok());
      }
      db.close();
    }
    struct stat after {};
    ASSERT_EQ(::stat(memory.c_str(), &after), 0);
    if (!write) {
      EXPECT_EQ(after.st_ino, before.st_ino);  // not written again
      EXPECT_TRUE(engine::CheckedFilesHas(folder_, opened));
    } else {
      EXPECT_NE(StampNow().ctimeNs, opened.ctimeNs);
      EXPECT_TRUE(engine::CheckedFilesHas(folder_, StampNow()));
    }
  }
}

// The process keeps the memory it read while the memory's own stamp is
// unchanged: an entry taken away in place (the same size, its times given
// back) or the whole memory removed is seen at the next lookup.
TEST_F(CheckedFilesTest, AChangeOfTheMemoryIsSeenByTheNextLookup) {
  const std::string memory = folder_ + "/checked-files";
  struct Case {
    const char* what;
    void (*change)(const std::string& memory);
  };
  const Case cases[] = {
      {"an entry changed in place, the old times given back",
       [](const std::string& m) {
         struct stat before {};
         ASSERT_EQ(::stat(m.c_str(), &before), 0);
         const std::string text = ReadAll(m);
         ASSERT_GE(text.size(), 2u);
         const char last = text[text.size() - 2];  // the entry's last digit
         const char other = last == '1' ? '2' : '1';
         const int fd = ::open(m.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, &other, 1, static_cast<off_t>(text.size() - 2)), 1);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }},
      {"the memory removed", [](const std::string& m) { std::filesystem::remove(m); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder_);
    WriteAll(copy_, whole_);
    OpenAndClose();
    // Once the clock has passed the memory's change time, a lookup keeps it.
    struct stat written {};
    ASSERT_EQ(::stat(memory.c_str(), &written), 0);
    for (struct timespec now{};
         ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
         (now.tv_sec < written.st_ctim.tv_sec ||
          (now.tv_sec == written.st_ctim.tv_sec && now.tv_nsec <= written.st_ctim.tv_nsec));)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const engine::FileStamp held = StampNow();
    ASSERT_TRUE(engine::CheckedFilesHas(folder_, held)) << c.what;
    ASSERT_TRUE(engine::CheckedFilesHas(folder_, held)) << c.what;
    c.change(memory);
    EXPECT_FALSE(engine::CheckedFilesHas(folder_, held)) << c.what;
  }
}

// A memory that is not the user's private one, or not well formed, is not
// believed (the file is then checked as without it).
TEST_F(CheckedFilesTest, OnlyAPrivateWellFormedMemoryIsBelieved) {
  const std::string memory = folder_ + "/checked-files";
  struct Case {
    const char* what;
    void (*spoil)(const std::string& folder, const std::string& memory);
  };
  const Case cases[] = {
      {"the memory readable by others",
       [](const std::string&, const std::string& m) { ::chmod(m.c_str(), 0644); }},
      {"the folder open to others",
       [](const std::string& f, const std::string&) { ::chmod(f.c_str(), 0755); }},
      {"the memory a link",
       [](const std::string&, const std::string& m) {
         std::filesystem::rename(m, m + ".real");
         std::filesystem::create_symlink(m + ".real", m);
       }},
      {"a malformed line",
       [](const std::string&, const std::string& m) {
         std::ofstream(m, std::ios::app) << "1 2 x\n";
       }},
      {"written in another boot",
       [](const std::string&, const std::string& m) {
         std::string text = ReadAll(m);
         text[text.find('\n') - 1] ^= 1;
         std::ofstream(m, std::ios::binary | std::ios::trunc) << text;
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder_);
    WriteAll(copy_, whole_);
    OpenAndClose();
    c.spoil(folder_, memory);
    EXPECT_FALSE(engine::CheckedFilesHas(folder_, StampNow())) << c.what;
    std::filesystem::remove(memory);
    std::filesystem::remove(memory + ".real");
  }
}

}  // namespace
}  // namespace engtest
