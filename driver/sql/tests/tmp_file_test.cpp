// Tests of the buffered temporary result files.
#include "sql/tmp_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sql/sort.h"

namespace {

namespace fs = std::filesystem;
using namespace sql;

// Exercises temporary files through their names and through buffered TmpFile handles: creation,
// buffering, seeking, failures, sorting and cleanup. Each test gets its own fresh directory, which
// is removed with its contents afterwards, so sizes and emptiness can be checked on disk. Two
// kinds of name are used: plain paths under that directory, which show up on disk, and names from
// TMP_MakeName, which can be opened although the directory stays empty.
class TmpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "tmpfile_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const char* leaf) const { return dir + "/" + leaf; }

  static std::uintmax_t sizeOf(const std::string& name) { return fs::file_size(name); }

  std::string dir;
};

TEST_F(TmpFileTest, MakeNameGivesPrivateFilesWithNoNameOnDisk) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    std::string name;
    ASSERT_EQ(TMP_MakeName(dir.c_str(), name), 0);
    EXPECT_EQ(name.rfind(dir + "/ZRQ", 0), 0u) << name;
    // The ten characters after the folder are the slash, ZRQ and six more that tell the names
    // apart.
    EXPECT_EQ(name.size(), dir.size() + 10) << name;
    rt::OslHandle h = rt::OSL_NO_HANDLE;
    ASSERT_EQ(TMP_OpenHandle(name.c_str(), false, h), 0) << name;
    struct stat st;
    ASSERT_EQ(::fstat(h, &st), 0);
    // Closing this handle does not end the file's life: the name can still be deleted successfully
    // below, and only after that do opening and deleting it fail.
    rt::OSL_RawClose(h);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_nlink, 0u);  // unlinked at creation
    names.insert(name);
  }
  // A set drops duplicates, so 50 entries mean that no name was handed out twice.
  EXPECT_EQ(names.size(), 50u);
  EXPECT_TRUE(fs::is_empty(dir));
  for (const std::string& name : names) EXPECT_EQ(TMP_Delete(name.c_str()), 0);
  rt::OslHandle h = rt::OSL_NO_HANDLE;
  EXPECT_EQ(TMP_OpenHandle(names.begin()->c_str(), false, h), -1);
  EXPECT_EQ(TMP_Delete(names.begin()->c_str()), -1);

  // A folder name with a trailing slash gives the same form.
  std::string name;
  ASSERT_EQ(TMP_MakeName((dir + "/").c_str(), name), 0);
  EXPECT_EQ(name.rfind(dir + "/ZRQ", 0), 0u) << name;

  // Without a folder, the runtime's temporary folder is used: $TMPDIR when it
  // is absolute and names a folder, else /tmp.
  const char* old = std::getenv("TMPDIR");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);
  int rc = TMP_MakeName(nullptr, name);
  std::string inTmp;
  ::setenv("TMPDIR", "relative", 1);
  int rcTmp = TMP_MakeName(nullptr, inTmp);
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  // Checked only after TMPDIR is restored: a failing ASSERT leaves the test at once and would
  // otherwise pass the changed variable on to later tests.
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(name.rfind(dir + "/ZRQ", 0), 0u) << name;
  ASSERT_EQ(rcTmp, 0);
  EXPECT_EQ(inTmp.rfind("/tmp/ZRQ", 0), 0u) << inTmp;
  EXPECT_EQ(TMP_Delete(inTmp.c_str()), 0);

  // The old content makes the check meaningful: a failed call must clear the name, not leave it as
  // it was.
  name = "x";
  EXPECT_EQ(TMP_MakeName(path("missing").c_str(), name), -1);
  EXPECT_TRUE(name.empty());
}

TEST_F(TmpFileTest, BufferIsWrittenWhenTheNextRecordDoesNotFit) {
  std::string name = path("rows");
  TmpFile* f = TMP_Create(name.c_str());
  ASSERT_NE(f, nullptr);
  char record[100];
  std::memset(record, 'r', sizeof record);
  // 163 records of 100 bytes make 16300 bytes and still fit; the next would need 16400. The
  // expected sizes therefore hold only for a buffer of 16300 to 16399 bytes.
  for (int i = 0; i < 163; ++i) ASSERT_EQ(TMP_Write(f, record, sizeof record), sizeof record);
  EXPECT_EQ(sizeOf(name), 0u);  // 16300 bytes still buffered
  ASSERT_EQ(TMP_Write(f, record, sizeof record), sizeof record);
  // Only whole records went out: the buffered 16300 bytes were written and the new record was not
  // split but became the first 100 bytes of the emptied buffer.
  EXPECT_EQ(sizeOf(name), 16300u);
  EXPECT_EQ(f->fill, 100u);
  EXPECT_EQ(TMP_Close(f), 0);
  EXPECT_EQ(sizeOf(name), 16400u);
}

TEST_F(TmpFileTest, ReadsSeeWhatWasWritten) {
  std::string name = path("rw");
  TmpFile* f = TMP_Create(name.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(TMP_Write(f, "hello", 5), 5u);
  ASSERT_EQ(TMP_Seek(f, 0, TmpOrigin::Start), 0);  // the seek flushes first
  char buf[16] = {};
  EXPECT_EQ(TMP_Read(f, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(TMP_Read(f, buf, sizeof buf), 0);  // past the end

  // Writes after a read continue at the current position; a read flushes.
  ASSERT_EQ(TMP_Write(f, "!!", 2), 2u);
  // Five bytes read plus two written put the position at 7; a move by zero from the current
  // position is how it is queried.
  EXPECT_EQ(TMP_Seek(f, 0, TmpOrigin::Current), 7);
  // The file is 7 bytes long, so three back from the end is offset 4, the "o" of "hello!!".
  EXPECT_EQ(TMP_Seek(f, -3, TmpOrigin::End), 4);
  // Without clearing, the old "hello" would leave "lo" behind the three bytes read next, and the
  // string comparison would fail.
  std::memset(buf, 0, sizeof buf);
  EXPECT_EQ(TMP_Read(f, buf, 10), 3);  // short read at the end
  EXPECT_STREQ(buf, "o!!");
  EXPECT_EQ(TMP_Seek(f, -1, TmpOrigin::Start), -1);
  EXPECT_EQ(TMP_Close(f), 0);
}

TEST_F(TmpFileTest, CloseKeepsBufferedBytesAndOpenStartsAtTheBeginning) {
  std::string name = path("ten");
  TmpFile* f = TMP_Create(name.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(TMP_Write(f, "0123456789", 10), 10u);
  EXPECT_EQ(TMP_Close(f), 0);
  EXPECT_EQ(sizeOf(name), 10u);

  f = TMP_Open(name.c_str());
  ASSERT_NE(f, nullptr);
  char buf[4] = {};
  EXPECT_EQ(TMP_Read(f, buf, 3), 3);
  EXPECT_STREQ(buf, "012");
  EXPECT_EQ(TMP_Close(f), 0);

  // Create replaces a longer existing file with an empty one.
  f = TMP_Create(name.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(sizeOf(name), 0u);
  EXPECT_EQ(TMP_Close(f), 0);
}

TEST_F(TmpFileTest, WriteLargerThanTheBufferKeepsOrder) {
  std::string name = path("big");
  TmpFile* f = TMP_Create(name.c_str());
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> big(40000);
  // The pattern repeats only every 256 bytes, so a block that is lost or shifted by another
  // distance shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  ASSERT_EQ(TMP_Write(f, "ab", 2), 2u);
  ASSERT_EQ(TMP_Write(f, big.data(), big.size()), big.size());
  ASSERT_EQ(TMP_Write(f, "z", 1), 1u);
  ASSERT_EQ(TMP_Seek(f, 0, TmpOrigin::Start), 0);
  // Room for the 2 bytes before the block, its 40000 bytes and the 1 byte after it, so one read
  // checks the order of all three writes.
  std::vector<unsigned char> back(big.size() + 3);
  ASSERT_EQ(TMP_Read(f, back.data(), back.size()), static_cast<std::int64_t>(back.size()));
  EXPECT_EQ(back[0], 'a');
  EXPECT_EQ(back[1], 'b');
  EXPECT_TRUE(std::equal(big.begin(), big.end(), back.begin() + 2));
  EXPECT_EQ(back.back(), 'z');
  EXPECT_EQ(TMP_Close(f), 0);
}

TEST_F(TmpFileTest, OffsetsBeyondFourGigabytes) {
  std::string name = path("sparse");
  TmpFile* f = TMP_Create(name.c_str());
  ASSERT_NE(f, nullptr);
  // This is 5368709123, above the 32-bit limit of 4294967296; cut to 32 bits it would become
  // 1073741827. The 64-bit operand is needed because 5 << 30 does not fit an int.
  const std::int64_t far = (std::int64_t{5} << 30) + 3;
  ASSERT_EQ(TMP_Seek(f, far, TmpOrigin::Start), far);
  ASSERT_EQ(TMP_Write(f, "FAR!", 4), 4u);
  EXPECT_EQ(TMP_Seek(f, 0, TmpOrigin::End), far + 4);
  ASSERT_EQ(TMP_Seek(f, far + 1, TmpOrigin::Start), far + 1);
  char buf[8] = {};
  // Starting one byte into the four written, only three remain before the end.
  EXPECT_EQ(TMP_Read(f, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "AR!");
  EXPECT_EQ(TMP_Close(f), 0);
  EXPECT_EQ(sizeOf(name), static_cast<std::uintmax_t>(far + 4));
  EXPECT_EQ(TMP_Delete(name.c_str()), 0);
  EXPECT_FALSE(fs::exists(name));
  EXPECT_EQ(TMP_Delete(name.c_str()), -1);
}

TEST_F(TmpFileTest, FailedOpensAndLinks) {
  EXPECT_EQ(TMP_Create(path("missing/rows").c_str()), nullptr);
  EXPECT_EQ(TMP_Open(path("absent").c_str()), nullptr);
  EXPECT_EQ(TMP_Create(""), nullptr);
  EXPECT_EQ(TMP_Create(nullptr), nullptr);

  // A link planted under a temporary name is not followed.
  std::string target = path("target");
  TmpFile* f = TMP_Create(target.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(TMP_Write(f, "keep", 4), 4u);
  ASSERT_EQ(TMP_Close(f), 0);
  std::string link = path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Had the link been followed, this create would have emptied the target; its size of 4 at the
  // end shows that it was not touched.
  EXPECT_EQ(TMP_Create(link.c_str()), nullptr);
  EXPECT_EQ(TMP_Open(link.c_str()), nullptr);
  EXPECT_EQ(sizeOf(target), 4u);
}

TEST_F(TmpFileTest, WriteFailureIsReportedNotLost) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // On Linux this device can be opened, but writes to it fail as if the disk were full.
  TmpFile* f = TMP_Open("/dev/full");
  ASSERT_NE(f, nullptr);
  char record[100] = {};
  // These succeed because they only fill the buffer; the failure can first appear when a flush is
  // forced.
  for (int i = 0; i < 163; ++i) ASSERT_EQ(TMP_Write(f, record, sizeof record), sizeof record);
  EXPECT_EQ(TMP_Write(f, record, sizeof record), 0u);  // the flush failed
  // One more byte would fit beside the 16300 buffered ones, yet it is refused: after a failed
  // flush the handle keeps reporting the error, also from seek and close.
  EXPECT_EQ(TMP_Write(f, record, 1), 0u);
  EXPECT_EQ(TMP_Seek(f, 0, TmpOrigin::Start), -1);
  EXPECT_EQ(TMP_Close(f), -1);

  f = TMP_Open("/dev/full");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(TMP_Write(f, record, 10), 10u);
  EXPECT_EQ(TMP_Close(f), -1);  // the last flush fails at the close
}

// The life of a result file by its name: written, closed, sorted in place by
// name, reopened, truncated by a new create, deleted.
TEST_F(TmpFileTest, KeptFileWorksByNameThroughTheSort) {
  std::string name;
  ASSERT_EQ(TMP_MakeName(dir.c_str(), name), 0);
  TmpFile* f = TMP_Create(name.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(TMP_Write(f, "dcba", 4), 4u);
  // A second handle reads what the first passed to the file, from its own
  // position, and neither moves the other.
  ASSERT_EQ(TMP_Flush(f), 0);
  TmpFile* g = TMP_Open(name.c_str());
  ASSERT_NE(g, nullptr);
  char two[3] = {};
  EXPECT_EQ(TMP_Read(g, two, 2), 2);
  EXPECT_STREQ(two, "dc");
  ASSERT_EQ(TMP_Write(f, "e", 1), 1u);
  EXPECT_EQ(TMP_Close(f), 0);
  // The second handle continues at its own offset 2, although the first has meanwhile appended a
  // byte and closed.
  EXPECT_EQ(TMP_Read(g, two, 2), 2);
  EXPECT_STREQ(two, "ba");
  EXPECT_EQ(TMP_Close(g), 0);

  std::uint64_t count = 0;
  // A value other than success, so that the check below proves the sort has set it.
  std::uint16_t msg = 99;
  // Input and output are the same name. One-byte records turn "dcbae" into five records, which
  // come back as "abcde".
  SORT_File(name.c_str(), name.c_str(), "S(1,1,C,A)F(FIX,1)", count, msg);
  EXPECT_EQ(msg, SORT_MSG_OK);
  EXPECT_EQ(count, 5u);
  f = TMP_Open(name.c_str());
  ASSERT_NE(f, nullptr);
  char all[8] = {};
  EXPECT_EQ(TMP_Read(f, all, sizeof all), 5);
  EXPECT_STREQ(all, "abcde");
  EXPECT_EQ(TMP_Close(f), 0);

  f = TMP_Create(name.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(TMP_Seek(f, 0, TmpOrigin::End), 0);
  EXPECT_EQ(TMP_Close(f), 0);
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(TMP_Delete(name.c_str()), 0);
  EXPECT_EQ(TMP_Open(name.c_str()), nullptr);
}

// A process killed while it holds result files leaves nothing in its
// temporary folder.
TEST_F(TmpFileTest, KilledProcessLeavesNoFile) {
  // The child reports through this pipe once its files exist; without it the kill could come
  // before there was anything to leave behind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::setenv("TMPDIR", dir.c_str(), 1);
    std::string open, closed;
    TmpFile* f = nullptr;
    // The chain leaves two files behind: one written and closed, and one still open with its data
    // flushed. The first failing step stops it and is reported as 'n'.
    bool ok = TMP_MakeName(nullptr, closed) == 0 && (f = TMP_Create(closed.c_str())) != nullptr &&
              TMP_Write(f, "secret rows", 11) == 11 && TMP_Close(f) == 0 &&
              TMP_MakeName(nullptr, open) == 0 && (f = TMP_Create(open.c_str())) != nullptr &&
              TMP_Write(f, "more rows", 9) == 9 && TMP_Flush(f) == 0;
    const char byte = ok ? 'y' : 'n';
    // _exit ends the child without running the exit handlers it inherited from the test process.
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child reports. The parent has closed its own write end, so a child that dies
  // early gives end of file here instead of an endless wait.
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  // The child is killed and reaped before the report is examined, so a failed setup does not leave
  // it waiting in pause.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().string());
  // The message is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(TmpSwapBytes, ReversesTheFourBytes) {
  const unsigned char in[4] = {1, 2, 3, 4};
  std::uint32_t v;
  // Copying bytes in and out makes the expectation independent of the host's byte order.
  std::memcpy(&v, in, 4);
  std::uint32_t w = sql::TMP_SwapBytes32(v);
  unsigned char out[4];
  std::memcpy(out, &w, 4);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], 2);
  EXPECT_EQ(out[3], 1);
  EXPECT_EQ(sql::TMP_SwapBytes32(sql::TMP_SwapBytes32(0xDEADBEEFu)), 0xDEADBEEFu);
}

}  // namespace
