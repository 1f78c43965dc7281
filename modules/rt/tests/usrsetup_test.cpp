// usrsetup_test.cpp: the per-user setup file in a private application-data
// folder.
#include "rt/usrsetup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "rt/byteorder.h"
#include "rt_fixture.h"

namespace rt {
namespace {

// Drives the setup store through its public calls with XDG_CONFIG_HOME pointed at a fresh
// temporary folder, so the tests work on a file of their own. The variable has to be set before
// the base SetUp and USR_Init run. The tests write, find and read entries by key, then close or
// stop the store and look at the file itself, either as raw bytes or through the key file calls.
class UsrSetupTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/usrtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Whether the variable was set is kept apart from its value, since an unset variable must be
    // unset again afterwards, not set to an empty string.
    hadXdg_ = old != nullptr;
    if (old) oldXdg_ = old;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    RuntimeTest::SetUp();
    USR_Init();
  }
  void TearDown() override {
    // The base teardown comes first, while the variable and the folder still stand, so that
    // anything written on closing lands in the private folder.
    RuntimeTest::TearDown();
    if (hadXdg_) {
      setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    std::filesystem::remove_all(dir_);
  }
  // Runs work in a region and returns the code it raised, or 0. If ERR_LastCode gives 0 after a
  // failure, the code of the last shown message is taken instead. The taken message text is freed
  // here.
  template <class F>
  ErrorCode Raised(F&& work) {
    if (rttest::region(EXC_REPORT_KEEP, work) == 0) return 0;
    ErrorCode code = ERR_LastCode();
    if (MessageBlock* m = ERR_TakeText()) MEM_Free(m);
    if (!code && !rttest::shownMessages().empty()) code = rttest::shownMessages().back().code;
    return code;
  }
  std::string File() const { return dir_ + "/.zup"; }

  std::string dir_, oldXdg_;
  bool hadXdg_ = false;
};

TEST_F(UsrSetupTest, EntriesAreWrittenReadAndDeleted) {
  // A key is a list of numbers ended by 0. k1 is the beginning of k12, so a lookup that compared
  // just the leading numbers would mix the two up.
  const u32 k7[] = {7, 0}, k12[] = {1, 2, 0}, k1[] = {1, 0};
  char data[1000];
  // Steps of 7 run through all 256 byte values before repeating (byte 37 is 259 - 256 = 3), so
  // shifted data would not compare equal.
  for (int i = 0; i < 1000; i++) data[i] = static_cast<char>(i * 7);
  EXPECT_EQ(USR_Find(k7), 0u);
  EXPECT_EQ(USR_Write(data, 100, k7), 0u);
  EXPECT_EQ(USR_Find(k7), 100u);
  char back[1000] = {};
  EXPECT_EQ(USR_Read(back, 100, k7), 1u);
  EXPECT_EQ(std::memcmp(back, data, 100), 0);
  // A buffer of 50 for an entry of 100 is an error, not a shortened read.
  EXPECT_EQ(Raised([&] { USR_Read(back, 50, k7); }), USR_ERR_BUFFER);

  // Keys of different lengths are different entries.
  USR_Write("one-two", 7, k12);
  USR_Write("one", 3, k1);
  EXPECT_EQ(USR_Find(k12), 7u);
  EXPECT_EQ(USR_Find(k1), 3u);
  EXPECT_EQ(USR_Read(back, 10, k1), 1u);
  EXPECT_EQ(std::string(back, 3), "one");

  // A one-number key leaves 990 - 8 bytes for the data.
  EXPECT_EQ(USR_Write(data, 982, k1), 0u);
  EXPECT_EQ(USR_Find(k1), 982u);
  // One byte too many: 8 for the key and 983 of data make 991.
  EXPECT_EQ(Raised([&] { USR_Write(data, 983, k1); }), USR_ERR_TOOLONG);
  EXPECT_EQ(USR_Find(k1), 982u) << "a refused write keeps the old entry";

  // Size 0 deletes; deleting a missing entry is no error.
  EXPECT_EQ(USR_Write(nullptr, 0, k7), 0u);
  // A read returns 0 for a missing entry and 1 for one it found.
  EXPECT_EQ(USR_Read(back, 1000, k7), 0u);
  EXPECT_EQ(USR_Write(nullptr, 0, k7), 0u);
}

TEST_F(UsrSetupTest, FileLivesInTheAppDataFolderAndPersists) {
  const u32 key[] = {42, 9, 0};
  USR_Write("kept", 4, key);
  ASSERT_NE(USR_FileName(), nullptr);
  EXPECT_TRUE(std::string(USR_FileName()).ends_with(".zup"));
  EXPECT_TRUE(std::filesystem::exists(File()));

  // Closed and opened again at the next access.
  USR_Close();
  EXPECT_EQ(USR_FileName(), nullptr);
  char back[8] = {};
  EXPECT_EQ(USR_Read(back, 8, key), 1u);
  EXPECT_EQ(std::string(back, 4), "kept");

  // The runtime's stop writes the file back and closes it.
  USR_Write("again", 5, key);
  EXC_ShutdownRuntime();
  std::ifstream f(File(), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(f)), {});
  // The last field read below is the four bytes at offset 48, so 52 bytes must be there.
  ASSERT_GE(raw.size(), 52u);
  EXPECT_EQ(RT_LoadLE32(raw.data() + 48), 1u);              // the clean flag
  EXPECT_EQ(RT_LoadLE32(raw.data() + 40), USR_RECORD_MAX);  // the longest record
  // The runtime is needed again for the lookup below and for the base teardown.
  EXC_InitRuntime();
  USR_Init();
  EXPECT_EQ(USR_Find(key), 5u);
}

TEST_F(UsrSetupTest, AFileOfAnotherRecordLengthIsMadeAnew) {
  KeyFile* kf = nullptr;
  KF_Create(&kf, File().c_str(), 0, 500, 0);
  // The first 8 of these 12 bytes are the key {5, 0} looked up below. Finding nothing there thus
  // shows that the old file was replaced, not that the key was a different one.
  u32 rec[3] = {5, 0, 77};
  KF_Insert(kf, rec, 12, 8);
  KF_Close(kf);
  const u32 key[] = {5, 0};
  EXPECT_EQ(USR_Find(key), 0u);
  USR_Write("x", 1, key);
  USR_Close();
  KF_Open(&kf, File().c_str(), 0, 0x20);
  EXPECT_EQ(kf->hdr.maxRecord, USR_RECORD_MAX);
  // Just the entry "x" is left; the record put in by hand went with the old file.
  EXPECT_EQ(kf->hdr.recordCount, 1u);
  KF_Close(kf);
}

TEST_F(UsrSetupTest, NamesAreCompletedFromTheDefaultPath) {
  char path[OSL_NAME_MAX];
  USR_FilePath(path, 1, USR_EXTENSION);
  EXPECT_TRUE(std::string(path).ends_with("\\.zup")) << path;
  USR_Open("other", USR_MODE_DEFAULT);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/other.zup"));
  // A name that brings its own extension keeps it, while "other" above was given .zup. This open
  // also comes without closing the file before it.
  USR_Open("third.cfg", USR_MODE_DEFAULT);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/third.cfg"));
  USR_Close();
}

}  // namespace
}  // namespace rt
