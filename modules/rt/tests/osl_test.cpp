// Tests of the OS layer: raw calls (dispositions, errno table, find, case
// fallback and the absent names it remembers, file times, 64-bit offsets, sharing, delete and
// rename, private and temporary files, the write loop, libraries, programs) and the checked calls'
// raise protocol.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "rt/osl.h"
#include "rt_fixture.h"

using namespace rt;
using rttest::region;

namespace {

// The environment block is taken once per process, and local time needs a
// fixed zone: both are set before any test runs.
const int kProcessSetup = [] {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  setenv("OslMixedCase", "mixed", 1);
  setenv("OSLPREFIXLONGER", "longer", 1);
  unsetenv("COMSPEC");
  return 0;
}();

u32 DateOf(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  auto days = sys_days(year(y) / month(m) / day(d)).time_since_epoch().count();
  return static_cast<u32>(2 * (days + 719528) + 1);
}

u32 TimeOf(int h, int m, int s, int ms = 0) { return ((h * 60 + m) * 60 + s) * 1000 + ms + 1; }

class OslTest : public rttest::RuntimeTest {
 protected:
  std::string dir;  // system form, no trailing "/"

  void SetUp() override {
    rttest::RuntimeTest::SetUp();
    char tmpl[] = "/tmp/osl_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    nftw(
        dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
    rttest::RuntimeTest::TearDown();
  }
  // The runtime's form of a name in the folder ("\" separators).
  std::string Rt(const std::string& name = "") const {
    std::string s = dir + "/" + name;
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  }
  std::string Sys(const std::string& name) const { return dir + "/" + name; }
  void Put(const std::string& name, const std::string& bytes) const {
    std::ofstream(Sys(name), std::ios::binary) << bytes;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(Sys(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& name) const { return access(Sys(name).c_str(), F_OK) == 0; }
  OslFile File(const std::string& name, u32 flags) const {
    OslFile f{OSL_NO_HANDLE, flags, {}};
    std::snprintf(f.name, sizeof f.name, "%s", Rt(name).c_str());
    return f;
  }
};

// ---- the error map --------------------------------------------------------------------------

TEST(OslErrno, ErrnoToWindowsNumberToCode) {
  struct Case {
    int err;
    OslOp op;
    u32 win32;
    ErrorCode code;
  };
  const Case cases[] = {
      {ENOENT, OslOp::Generic, 2, 0x5010002},
      {ENOTDIR, OslOp::Generic, 3, 0x5010003},
      {EACCES, OslOp::Generic, 5, 0x5010005},
      {EPERM, OslOp::Generic, 5, 0x5010005},
      {EISDIR, OslOp::Generic, 5, 0x5010005},
      {EROFS, OslOp::Generic, 5, 0x5010005},
      {EEXIST, OslOp::Create, 80, 0x5010050},
      {EEXIST, OslOp::Generic, 183, 0x50100B7},
      {EWOULDBLOCK, OslOp::Lock, 32, 0x5010020},
      {EBUSY, OslOp::Generic, 32, 0x5010020},
      {ENOSPC, OslOp::Generic, 112, 0x5010070},
      {EDQUOT, OslOp::Generic, 112, 0x5010070},
      {EIO, OslOp::Generic, 31, 0x501001F},
      {ENXIO, OslOp::Generic, 21, 0x5010015},
      {ENOMEDIUM, OslOp::Generic, 21, 0x5010015},
      {EMFILE, OslOp::Generic, 4, 0x1010004},
      {ENOMEM, OslOp::Generic, 8, 0x1010008},
      {EBADF, OslOp::Generic, 6, 0x1010006},
      {EINVAL, OslOp::Generic, 87, 0x1010057},
      {ENOTEMPTY, OslOp::Generic, 145, 0x1010091},
      {EXDEV, OslOp::Generic, 17, 0x1010011},
      {ENAMETOOLONG, OslOp::Generic, 206, 0x10100CE},
      {ELOOP, OslOp::Generic, 161, 0x5010003},
      // No Windows number: a private one, never success.
      {EAGAIN, OslOp::Generic, 0xE000 + EAGAIN, 0x101E000u + EAGAIN},
      {EPIPE, OslOp::Generic, 0xE000 + EPIPE, 0x101E000u + EPIPE},
      {0, OslOp::Generic, 0xE000, 0x101E000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(OSL_Win32FromErrno(c.err, c.op), c.win32);
    EXPECT_EQ(OSL_MapErrno(c.err, c.op), c.code);
  }
  // The Windows map itself: 0 is success, 161 is "path not found", the rest
  // outside the catchable eleven keep their number.
  EXPECT_EQ(OSL_MapWin32Error(0), 0u);
  EXPECT_EQ(OSL_MapWin32Error(161), 0x5010003u);
  EXPECT_EQ(OSL_MapWin32Error(107), 0x501006Bu);
  EXPECT_EQ(OSL_MapWin32Error(127), 0x101007Fu);
  EXPECT_EQ(OSL_MapWin32Error(1157), 0x1010485u);
  // ENOENT tells a missing file from a missing folder.
  EXPECT_EQ(OSL_Win32FromErrnoAt(ENOENT, "/tmp/no-such-file"), 2u);
  EXPECT_EQ(OSL_Win32FromErrnoAt(ENOENT, "/no-such-folder/file"), 3u);
  // System texts: Windows numbers and the private range.
  char text[128];
  EXPECT_EQ(OSL_SystemMessage(text, sizeof text, 0x5010020), 1u);
  EXPECT_NE(std::strstr(text, "another process"), nullptr);
  EXPECT_EQ(OSL_SystemMessage(text, sizeof text, 0x101E000u + EPIPE), 1u);
  EXPECT_STREQ(text, "Broken pipe");
  EXPECT_EQ(OSL_SystemMessage(text, sizeof text, 0x1130001), 0u);
}

// ---- opening ---------------------------------------------------------------------------------

TEST_F(OslTest, OpenDispositionMatrix) {
  struct Case {
    bool existing;
    u32 disposition;
    ErrorCode result;
    const char* contentAfter;  // null: no file afterwards
  };
  const Case cases[] = {
      {false, 0x01, 0x5010002, nullptr},
      {false, 0x02, 0x5010002, nullptr},
      {false, 0x10, 2, ""},
      {false, 0x11, 2, ""},
      {false, 0x12, 2, ""},
      {true, 0x01, 1, "abc"},
      {true, 0x02, 3, ""},
      {true, 0x10, 0x5010050, "abc"},
      {true, 0x11, 1, "abc"},
      {true, 0x12, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "existing " << c.existing << " disposition " << c.disposition);
    unlink(Sys("f").c_str());
    if (c.existing) Put("f", "abc");
    OslHandle h = OSL_NO_HANDLE;
    EXPECT_EQ(OSL_RawOpen(Rt("f").c_str(), &h, 0, c.disposition, OSL_FILE_READWRITE), c.result);
    if (!(c.result & ERR_FLAG_ERROR)) {
      EXPECT_EQ(OSL_RawClose(h), 0u);
    }
    EXPECT_EQ(Exists("f"), c.contentAfter != nullptr);
    if (c.contentAfter) {
      EXPECT_EQ(Get("f"), c.contentAfter);
    }
  }
  OslHandle h;
  EXPECT_EQ(OSL_RawOpen(Rt("missing\\f").c_str(), &h, 0, 0x11, 2), 0x5010003u);
  EXPECT_EQ(OSL_RawOpen("C:\\f", &h, 0, 0x11, 2), 0x501000Fu);
  EXPECT_EQ(OSL_RawOpen("\\\\server\\share\\f", &h, 0, 0x11, 2), 0x5010003u);
}

TEST_F(OslTest, FailedOpensReportTheRealCause) {
  OslHandle h;
  // A folder is not a file.
  mkdir(Sys("sub").c_str(), 0777);
  EXPECT_EQ(OSL_RawOpen(Rt("sub").c_str(), &h, 0, 0x11, 2), 0x5010005u);
  // An unreadable file with "open or create" is access denied, not "exists".
  Put("locked", "x");
  chmod(Sys("locked").c_str(), 0);
  bool asRoot = geteuid() == 0;
  if (asRoot) {  // root reads everything: look at it as somebody else
    chmod(dir.c_str(), 0755);
    ASSERT_EQ(seteuid(65534), 0);
  }
  ErrorCode rc = OSL_RawOpen(Rt("locked").c_str(), &h, 0, 0x11, 2);
  if (asRoot) {
    ASSERT_EQ(seteuid(0), 0);
  }
  EXPECT_EQ(rc, 0x5010005u);
  // Truncating through a read-only open is refused, and the file kept.
  Put("ro", "keep");
  EXPECT_EQ(OSL_RawOpen(Rt("ro").c_str(), &h, 0, 0x02, 0), 0x5010005u);
  EXPECT_EQ(Get("ro"), "keep");
  // A write that runs out of space is disk full.
  ASSERT_EQ(OSL_RawOpen("/dev/full", &h, 0, 1, 2), 1u);
  u32 n = 99;
  EXPECT_EQ(OSL_RawWrite(h, "abc", 3, &n), 0x5010070u);
  EXPECT_EQ(n, 0u);
  OSL_RawClose(h);
}

TEST_F(OslTest, SharingThroughFileLocks) {
  struct Case {
    u32 first, second;
    ErrorCode result;
  };
  const Case cases[] = {
      {0x02, 0x02, 0x5010020}, {0x02, 0x20, 0x5010020}, {0x22, 0x02, 0x5010020},
      {0x20, 0x40, 1},         {0x42, 0x32, 1},
  };
  Put("s", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    OslHandle a, b = OSL_NO_HANDLE;
    ASSERT_EQ(OSL_RawOpen(Rt("s").c_str(), &a, 0, 1, c.first), 1u);
    EXPECT_EQ(OSL_RawOpen(Rt("s").c_str(), &b, 0, 1, c.second), c.result);
    if (c.result == 1) OSL_RawClose(b);
    OSL_RawClose(a);
  }
  // A file that an open holds cannot be deleted or moved, as on the original.
  OslHandle a;
  ASSERT_EQ(OSL_RawOpen(Rt("s").c_str(), &a, 0, 1, 0x20), 1u);
  EXPECT_EQ(OSL_RawDelete(Rt("s").c_str()), 0x5010020u);
  EXPECT_EQ(OSL_RawRename(Rt("t").c_str(), Rt("s").c_str()), 0x5010020u);
  OSL_RawClose(a);
  EXPECT_EQ(OSL_RawDelete(Rt("s").c_str()), 0u);
  EXPECT_FALSE(Exists("s"));
}

TEST_F(OslTest, UnbufferedOpensShareOneBounceBuffer) {
  Put("u1", std::string(1024, 'a') + std::string(1024, 'b'));
  Put("u2", "x");
  OslHandle a, b;
  ASSERT_EQ(OSL_RawOpen(Rt("u1").c_str(), &a, 0, 1, 0x1002), 1u);
  if (OSL_RawBounceOwner() != a) {
    OSL_RawClose(a);
    GTEST_SKIP() << "the temporary folder's file system takes no O_DIRECT";
  }
  ASSERT_EQ(OSL_RawOpen(Rt("u2").c_str(), &b, 0, 1, 0x1002), 1u);
  EXPECT_EQ(OSL_RawBounceOwner(), a);  // the second one is opened buffered
  // 512 bytes into an unaligned buffer: exactly those bytes, nothing around them.
  std::string buf(600, '#');
  u32 n = 0;
  EXPECT_EQ(OSL_RawRead(a, buf.data() + 1, 512, &n), 0u);
  EXPECT_EQ(n, 512u);
  EXPECT_EQ(buf, "#" + std::string(512, 'a') + std::string(87, '#'));
  OSL_RawClose(b);
  OSL_RawClose(a);
  EXPECT_EQ(OSL_RawBounceOwner(), OSL_NO_HANDLE);
}

// ---- names -----------------------------------------------------------------------------------

TEST_F(OslTest, FindWithWildcardsIgnoresCase) {
  for (const char* f : {"Alpha.TXT", "beta.txt", "gamma.dat", "noext"}) Put(f, "12345");
  mkdir(Sys("Sub").c_str(), 0777);
  struct Case {
    const char* pattern;
    u32 attributes;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"*.txt", 0, {"Alpha.TXT", "beta.txt"}},
      {"*.*", 0, {"Alpha.TXT", "beta.txt", "gamma.dat", "noext"}},
      {"B?TA.*", 0, {"beta.txt"}},
      {"NOEXT.*", 0, {"noext"}},
      {"*.", 0, {"noext"}},
      {"ALPHA.txt", 0, {"Alpha.TXT"}},
      {"*", OSL_ATTR_DIRECTORY, {".", "..", "Alpha.TXT", "beta.txt", "gamma.dat", "noext", "Sub"}},
      {"zz*", OSL_ATTR_DIRECTORY, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    OslFind f;
    std::set<std::string> seen;
    ErrorCode rc = OSL_RawFindFirst(Rt(c.pattern).c_str(), &f, c.attributes);
    while (rc == 0) {
      seen.insert(f.name);
      if (std::string(f.name) == "gamma.dat") {
        EXPECT_EQ(f.size, 5u);
        EXPECT_EQ(f.attributes, OSL_ATTR_ARCHIVE);
        EXPECT_GE(f.date, DateOf(2024, 1, 1));
      }
      if (std::string(f.name) == "Sub") {
        EXPECT_EQ(f.attributes, OSL_ATTR_DIRECTORY);
      }
      rc = OSL_RawFindNext(&f);
    }
    EXPECT_EQ(rc, 0x10001u);
    EXPECT_EQ(seen, c.names);
    OSL_RawFindClose(&f);
  }
  OslFind f;
  EXPECT_EQ(OSL_RawFindFirst(Rt("none\\*.*").c_str(), &f, 0), 0x5010003u);
}

TEST_F(OslTest, WrongCaseFoundThroughFallback) {
  mkdir(Sys("Lang").c_str(), 0777);
  Put("Lang/Texts.Stx", "hello");
  OslHandle h;
  ASSERT_EQ(OSL_RawOpen(Rt("LANG\\texts.STX").c_str(), &h, 0, 1, 0x20), 1u);
  char buf[8] = {};
  u32 n = 0;
  EXPECT_EQ(OSL_RawRead(h, buf, sizeof buf, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "hello");
  OSL_RawClose(h);
  u32 attr = 0;
  EXPECT_EQ(OSL_RawGetAttributes(Rt("lang\\TEXTS.stx").c_str(), &attr), 0u);
  EXPECT_EQ(attr, OSL_ATTR_ARCHIVE);
  // A create in a folder named in the wrong case lands in that folder.
  ASSERT_EQ(OSL_RawOpen(Rt("lang\\New.txt").c_str(), &h, 0, 0x10, 2), 2u);
  OSL_RawClose(h);
  EXPECT_TRUE(Exists("Lang/New.txt"));
  EXPECT_EQ(OSL_RawDelete(Rt("LANG\\NEW.TXT").c_str()), 0u);
  EXPECT_FALSE(Exists("Lang/New.txt"));
  EXPECT_EQ(OSL_RawGetAttributes(Rt("lang\\missing").c_str(), &attr), 0x5010002u);
}

// A name looked for in vain is looked for again, whatever the earlier
// lookups of the process remembered, once its folder changed: a file made
// there (in another case), a language folder made below it, the folder
// replaced by another that holds the name. An absence holds for its own name
// only.
TEST_F(OslTest, AMissingNameIsFoundOnceItsFolderChanged) {
  for (const char* folder : {"A", "B", "C", "C/Deep", "D", "Other"})
    mkdir(Sys(folder).c_str(), 0777);
  Put("Other/texts.stx", "other");
  Put("D/two.stx", "two");
  // Folders old enough to be remembered as they stand.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  u32 attr = 0;
  const struct {
    const char* look;  // the runtime's name, looked for in vain twice before the change
    u32 missing;       // what those lookups answer: no file, no folder
    std::function<void()> change;
  } cases[] = {
      {"A\\texts.stx", 0x5010002u, [&] { Put("A/TEXTS.Stx", "made"); }},
      {"B\\ENU\\texts.stx", 0x5010003u,
       [&] {
         mkdir(Sys("B/enu").c_str(), 0777);
         Put("B/enu/texts.stx", "made");
       }},
      {"C\\Deep\\texts.stx", 0x5010002u,
       [&] {
         ASSERT_EQ(rmdir(Sys("C/Deep").c_str()), 0);
         ASSERT_EQ(rename(Sys("Other").c_str(), Sys("C/Deep").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.look);
    for (int round = 0; round < 2; round++)
      EXPECT_EQ(OSL_RawGetAttributes(Rt(c.look).c_str(), &attr), c.missing);
    c.change();
    EXPECT_EQ(OSL_RawGetAttributes(Rt(c.look).c_str(), &attr), 0u);
  }
  EXPECT_EQ(OSL_RawGetAttributes(Rt("D\\one.stx").c_str(), &attr), 0x5010002u);
  EXPECT_EQ(OSL_RawGetAttributes(Rt("D\\TWO.stx").c_str(), &attr), 0u);
}

TEST_F(OslTest, FileTimesRoundTripInLocalTime) {
  Put("t", "x");
  struct Case {
    OslDateTime set, expect;
    time_t utc;  // what the file system holds (0: not checked)
  };
  const Case cases[] = {
      // Summer time (CEST, UTC+2); odd seconds and milliseconds drop to even seconds.
      {{DateOf(2024, 7, 15), TimeOf(13, 45, 31, 500)},
       {DateOf(2024, 7, 15), TimeOf(13, 45, 30)},
       1721043930},
      // Winter time (CET, UTC+1).
      {{DateOf(2023, 1, 2), TimeOf(0, 0, 2)}, {DateOf(2023, 1, 2), TimeOf(0, 0, 2)}, 1672614002},
      // Before the DOS range: the earliest DOS time, not a wrapped year.
      {{DateOf(1975, 5, 5), TimeOf(12, 0, 0)}, {DateOf(1980, 1, 1), TimeOf(0, 0, 0)}, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(OSL_RawSetFileTime(Rt("t").c_str(), &c.set), 0u);
    OslDateTime got{};
    ASSERT_EQ(OSL_RawGetFileTime(Rt("T").c_str(), &got), 0u);
    EXPECT_EQ(got.date, c.expect.date);
    EXPECT_EQ(got.time, c.expect.time);
    struct stat st;
    stat(Sys("t").c_str(), &st);
    if (c.utc) {
      EXPECT_EQ(st.st_mtim.tv_sec, c.utc);
    }
  }
  OslDateTime undefined{0, 1};
  EXPECT_EQ(OSL_RawSetFileTime(Rt("t").c_str(), &undefined), 0x1010057u);
  // Now: a date of this century, a time within the day.
  u32 date = 0, time = 0;
  OSL_RawNow(&date, &time);
  EXPECT_GT(date, DateOf(2024, 1, 1));
  EXPECT_GE(time, 1u);
  EXPECT_LE(time, 86400000u);
}

TEST_F(OslTest, OffsetsBeyondFourGiB) {
  OslHandle h;
  ASSERT_EQ(OSL_RawOpen(Rt("big").c_str(), &h, 0, 0x10, 2), 2u);
  const i64 far = (i64{5} << 30) + 7;
  u64 pos = 0;
  ASSERT_EQ(OSL_RawSeek64(h, OSL_SEEK_BEGIN, far, &pos), 0u);
  EXPECT_EQ(pos, u64(far));
  u32 n = 0;
  ASSERT_EQ(OSL_RawWrite(h, "XYZ", 3, &n), 0u);
  u64 size = 0;
  EXPECT_EQ(OSL_RawGetSize64(h, &size), 0u);
  EXPECT_EQ(size, u64(far) + 3);
  // The 32-bit seek refuses positions it cannot express, and does not move.
  u32 pos32 = 0;
  EXPECT_EQ(OSL_RawSeek(h, OSL_SEEK_END, 0, &pos32), 0x1010057u);
  EXPECT_EQ(OSL_RawSeek(h, OSL_SEEK_BEGIN, -1, &pos32), 0x1010083u);
  ASSERT_EQ(OSL_RawSeek64(h, OSL_SEEK_CURRENT, -3, &pos), 0u);
  char buf[4] = {};
  EXPECT_EQ(OSL_RawRead(h, buf, 4, &n), 0u);
  EXPECT_EQ(std::string(buf, n), "XYZ");
  // Setting the size keeps the position.
  ASSERT_EQ(OSL_RawSeek64(h, OSL_SEEK_BEGIN, 100, &pos), 0u);
  EXPECT_EQ(OSL_RawSetSize64(h, (u64{4} << 30) + 1), 0u);
  EXPECT_EQ(OSL_RawGetSize64(h, &size), 0u);
  EXPECT_EQ(size, (u64{4} << 30) + 1);
  EXPECT_EQ(OSL_RawSeek64(h, OSL_SEEK_CURRENT, 0, &pos), 0u);
  EXPECT_EQ(pos, 100u);
  u32 type = 9;
  EXPECT_EQ(OSL_RawGetFileType(h, &type), 0u);
  EXPECT_EQ(type, 0u);
  OSL_RawClose(h);
}

TEST_F(OslTest, DeleteAndRenameResults) {
  Put("a", "1");
  Put("b", "2");
  EXPECT_EQ(OSL_RawDelete(Rt("none").c_str()), 0x5010002u);
  EXPECT_EQ(OSL_RawDelete(Rt("none\\x").c_str()), 0x5010003u);
  EXPECT_EQ(OSL_RawRename(Rt("b").c_str(), Rt("a").c_str()), 0x50100B7u);  // never replaces
  EXPECT_EQ(Get("b"), "2");
  EXPECT_EQ(OSL_RawRename(Rt("c").c_str(), Rt("none").c_str()), 0x5010002u);
  EXPECT_EQ(OSL_RawRename(Rt("c").c_str(), Rt("A").c_str()), 0u);  // new name first
  EXPECT_EQ(Get("c"), "1");
  EXPECT_FALSE(Exists("a"));
  EXPECT_EQ(OSL_RawCreateDir(Rt("d\\").c_str()), 0u);
  EXPECT_EQ(OSL_RawCreateDir(Rt("d").c_str()), 0x50100B7u);
  Put("d/x", "");
  EXPECT_EQ(OSL_RawRemoveDir(Rt("d").c_str()), 0x1010091u);
  EXPECT_EQ(OSL_RawDelete(Rt("d\\x").c_str()), 0u);
  EXPECT_EQ(OSL_RawRemoveDir(Rt("d\\").c_str()), 0u);
}

// ---- private files by system name ------------------------------------------------------

TEST_F(OslTest, PrivateFilesTakeTheirNamesAsTheyStandAndNeverFollowLinks) {
  struct Case {
    const char* name;  // in the folder
    u32 disposition;
    u32 flags;
    ErrorCode result;
  };
  Put("Data", "abc");
  mkdir(Sys("sub").c_str(), 0777);
  ASSERT_EQ(symlink(Sys("Data").c_str(), Sys("link").c_str()), 0);
  const Case cases[] = {
      {"Data", OSL_OPEN_EXISTING, 0, 0},
      {"data", OSL_OPEN_EXISTING, 0, 0x5010002},                   // no case fallback
      {"none/x", OSL_OPEN_EXISTING, 0, 0x5010003},                 // missing folder
      {"Data", OSL_OPEN_CREATE, OSL_FILE_READWRITE, 0x5010050},    // create only
      {"Data", OSL_OPEN_TRUNCATE, 0, 0x5010005},                   // truncate needs write access
      {"sub", OSL_OPEN_EXISTING, 0, 0x5010005},                    // a folder is not a file
      {"link", OSL_OPEN_EXISTING, OSL_FILE_READWRITE, 0x5010003},  // ELOOP: bad path
      {"link", OSL_OPEN_CREATE | OSL_OPEN_TRUNCATE, OSL_FILE_READWRITE, 0x5010003},
      {"Data", 0, OSL_FILE_READWRITE, 0x1010057},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OslHandle h = 7;
    EXPECT_EQ(OSL_RawOpenPrivate(Sys(c.name).c_str(), c.disposition, c.flags, &h), c.result);
    if (c.result == 0)
      EXPECT_EQ(OSL_RawClose(h), 0u);
    else
      EXPECT_EQ(h, OSL_NO_HANDLE);
  }
  EXPECT_EQ(Get("Data"), "abc");  // neither the truncate nor the link touched it

  // A new file: mode 0600 whatever the umask, the UTF-8 name as given (no
  // code-page conversion); create or truncate empties an existing one.
  const std::string name = "caf\xC3\xA9";
  OslHandle h = OSL_NO_HANDLE;
  ASSERT_EQ(OSL_RawOpenPrivate(Sys(name).c_str(), OSL_OPEN_CREATE, OSL_FILE_READWRITE, &h), 0u);
  u32 n = 0;
  EXPECT_EQ(OSL_RawWrite(h, "xyz", 3, &n), 0u);
  EXPECT_EQ(OSL_RawClose(h), 0u);
  struct stat st;
  ASSERT_EQ(stat(Sys(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 3);
  ASSERT_EQ(OSL_RawOpenPrivate(Sys(name).c_str(), OSL_OPEN_CREATE | OSL_OPEN_TRUNCATE,
                               OSL_FILE_READWRITE, &h),
            0u);
  EXPECT_EQ(OSL_RawClose(h), 0u);
  EXPECT_EQ(Get(name), "");

  // Delete takes the name as given too, and an open handle does not stop it.
  ASSERT_EQ(OSL_RawOpenPrivate(Sys("Data").c_str(), OSL_OPEN_EXISTING, 0, &h), 0u);
  EXPECT_EQ(OSL_RawDeletePrivate(Sys("data").c_str()), 0x5010002u);
  EXPECT_EQ(OSL_RawDeletePrivate(Sys("Data").c_str()), 0u);
  EXPECT_FALSE(Exists("Data"));
  EXPECT_EQ(OSL_RawClose(h), 0u);
  EXPECT_EQ(OSL_RawDeletePrivate(Sys("Data").c_str()), 0x5010002u);
  EXPECT_EQ(OSL_RawDeletePrivate(""), 0x5010003u);
}

TEST_F(OslTest, TemporaryFilesFollowTheOneFolderRule) {
  const char* saved = getenv("TMPDIR");
  const std::string savedValue = saved ? saved : "";
  struct Case {
    std::string tmpdir;
    std::string folder;  // where the files go
  };
  // $TMPDIR counts only when it is absolute and names a folder.
  const Case cases[] = {{dir, dir}, {"relative", "/tmp"}, {dir + "/missing", "/tmp"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir);
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    char name[OSL_NAME_MAX * 4] = {};
    ErrorCode rc = OSL_RawMakeTempFile(nullptr, "ZRQ", name, sizeof name, nullptr);
    char rtPath[OSL_NAME_MAX] = {};
    ErrorCode pathRc = OSL_RawTempPath(rtPath);
    ASSERT_EQ(rc, 0u);
    const std::string made = name;
    unlink(name);
    EXPECT_EQ(made.rfind(c.folder + "/ZRQ", 0), 0u) << made;
    EXPECT_EQ(made.size(), c.folder.size() + 1 + 3 + OSL_TEMP_UNIQUE_CHARS);
    // The runtime's temporary path names the same folder.
    ASSERT_EQ(pathRc, 0u);
    std::string sysPath = rtPath;
    for (char& ch : sysPath)
      if (ch == '\\') ch = '/';
    EXPECT_EQ(sysPath, c.folder + "/");
  }
  if (saved)
    setenv("TMPDIR", savedValue.c_str(), 1);
  else
    unsetenv("TMPDIR");

  // In a given folder: private, empty, distinct; a trailing "/" changes nothing.
  std::set<std::string> names;
  for (const std::string& folder : {dir, dir + "/"}) {
    for (int i = 0; i < 20; i++) {
      char name[OSL_NAME_MAX * 4] = {};
      ASSERT_EQ(OSL_RawMakeTempFile(folder.c_str(), "ZRQ", name, sizeof name, nullptr), 0u);
      EXPECT_EQ(std::string(name).rfind(dir + "/ZRQ", 0), 0u) << name;
      struct stat st;
      ASSERT_EQ(stat(name, &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_size, 0);
      names.insert(name);
    }
  }
  EXPECT_EQ(names.size(), 40u);

  // Without a name the file is gone at once and lives on in its handle only.
  OslHandle h = OSL_NO_HANDLE;
  ASSERT_EQ(OSL_RawMakeTempFile(dir.c_str(), "ZRQ", nullptr, 0, &h), 0u);
  size_t n = 0;
  EXPECT_EQ(OSL_RawWriteAt(h, "scratch", 7, 0, &n), 0u);
  char back[8] = {};
  EXPECT_EQ(OSL_RawReadAt(h, back, 7, 0, &n), 0u);
  EXPECT_STREQ(back, "scratch");
  EXPECT_EQ(OSL_RawClose(h), 0u);

  // Failures make nothing: a missing folder, a name that would not fit, no output.
  char name[OSL_NAME_MAX * 4] = "x";
  EXPECT_EQ(OSL_RawMakeTempFile(Sys("missing").c_str(), "ZRQ", name, sizeof name, nullptr),
            0x5010003u);
  EXPECT_STREQ(name, "");
  char small[8] = "x";
  EXPECT_EQ(OSL_RawMakeTempFile(dir.c_str(), "ZRQ", small, sizeof small, nullptr), 0x10100CEu);
  EXPECT_EQ(OSL_RawMakeTempFile(dir.c_str(), "ZRQ", nullptr, 0, nullptr), 0x1010057u);
  size_t files = 0;
  for (DIR* d = opendir(dir.c_str()); d != nullptr; d = (closedir(d), nullptr))
    while (dirent* e = readdir(d)) files += e->d_name[0] != '.';
  EXPECT_EQ(files, 40u);
}

TEST_F(OslTest, TransfersAtAnOffsetLeaveThePositionAlone) {
  OslHandle h = OSL_NO_HANDLE;
  ASSERT_EQ(OSL_RawOpenPrivate(Sys("at").c_str(), OSL_OPEN_CREATE, OSL_FILE_READWRITE, &h), 0u);
  const u64 far = (u64{5} << 30) + 3;
  size_t n = 0;
  EXPECT_EQ(OSL_RawWriteAt(h, "FAR!", 4, far, &n), 0u);
  EXPECT_EQ(n, 4u);
  u64 pos = 9;
  EXPECT_EQ(OSL_RawSeek64(h, OSL_SEEK_CURRENT, 0, &pos), 0u);
  EXPECT_EQ(pos, 0u);
  char buf[8] = {};
  EXPECT_EQ(OSL_RawReadAt(h, buf, sizeof buf, far + 1, &n), 0u);  // short at the end
  EXPECT_EQ(std::string(buf, n), "AR!");
  EXPECT_EQ(OSL_RawReadAt(h, buf, sizeof buf, far + 9, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(OSL_RawReadAt(h, buf, sizeof buf, u64{1} << 63, &n), 0x1010057u);
  EXPECT_EQ(OSL_RawClose(h), 0u);
  EXPECT_EQ(OSL_RawReadAt(OSL_NO_HANDLE, buf, 1, 0, &n), 0x1010006u);

  // A write that runs out of space is disk full.
  ASSERT_EQ(OSL_RawOpenPrivate("/dev/full", OSL_OPEN_EXISTING, OSL_FILE_READWRITE, &h), 0u);
  n = 99;
  EXPECT_EQ(OSL_RawWriteAt(h, "abc", 3, 0, &n), 0x5010070u);
  EXPECT_EQ(n, 0u);
  OSL_RawClose(h);
}

// Every write goes on after a signal and after a short write: a writer that
// a signal interrupts again and again still delivers every byte, in order.
TEST_F(OslTest, WritesGoOnThroughSignalsAndShortWrites) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write returns early
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + i / 4096);

  std::atomic<bool> done{false};
  ErrorCode rc = 1;
  u32 written = 0;
  std::thread writer([&] {
    rc = OSL_RawWrite(fds[1], data.data(), static_cast<u32>(data.size()), &written);
    done = true;
    close(fds[1]);  // the reader sees the end
  });
  const pthread_t writerThread = writer.native_handle();
  std::thread pester([&] {
    while (!done) {
      pthread_kill(writerThread, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t k = read(fds[0], buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got.append(buf, static_cast<size_t>(k));
    if (got.size() % (64 * sizeof buf) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pester.join();
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(OslTest, CurrentDirectoryIsTheRuntimesOwn) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  mkdir(Sys("here").c_str(), 0777);
  char buf[OSL_NAME_MAX];
  ASSERT_EQ(OSL_RawGetCurrentDir(0, buf), 0u);
  std::string saved = buf;
  EXPECT_EQ(saved.back(), '\\');
  ASSERT_EQ(OSL_RawSetCurrentDir(Rt("HERE\\").c_str()), 0u);
  ASSERT_EQ(OSL_RawGetCurrentDir(0, buf), 0u);
  EXPECT_EQ(std::string(buf), Rt("here\\"));
  // Relative names resolve against it; the process's directory is untouched.
  OslHandle h;
  ASSERT_EQ(OSL_RawOpen("rel.txt", &h, 0, 0x10, 2), 2u);
  OSL_RawClose(h);
  EXPECT_TRUE(Exists("here/rel.txt"));
  char after[4096];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
  EXPECT_EQ(OSL_RawGetCurrentDir(3, buf), 0x501000Fu);
  EXPECT_EQ(OSL_RawGetCurrentDir(256, buf), 0u);
  EXPECT_STREQ(buf, "");
  ASSERT_EQ(OSL_RawSetCurrentDir(saved.c_str()), 0u);
}

// ---- libraries and programs -------------------------------------------------------------------

TEST_F(OslTest, LibrariesByAbsolutePathAndOrdinals) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&strlen), &info), 0);
  std::string libc = info.dli_fname;  // surely there
  OslModule m = nullptr;
  char tried[OSL_NAME_MAX] = {};
  ASSERT_EQ(OSL_RawLoadLibrary(libc.c_str(), &m, tried), 0u);
  void* p = nullptr;
  EXPECT_EQ(OSL_RawGetProc(&m, "\x06strlen", &p), 0u);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(OSL_RawGetProc(&m, "\x0Dno_such_entry", &p), 0x101007Fu);
  EXPECT_EQ(OSL_RawFreeLibrary(&m), 0u);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(OSL_RawFreeLibrary(&m), 0u);
  // A missing ordinal fails the whole load, naming the library and symbol tried.
  void* table[2] = {};
  EXPECT_EQ(OSL_RawLoadOrdinals(libc.c_str(), &m, tried, 2, table), 0x101007Fu);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(std::string(tried), libc + ":veldr_ordinal_1");
  // A missing library, with its name in the buffer for the message.
  EXPECT_EQ(OSL_RawLoadLibrary(Rt("nolib.so").c_str(), &m, tried), 0x101007Eu);
  EXPECT_EQ(std::string(tried), Rt("nolib.so"));
  // A file that is no library.
  Put("fake.so", "not an ELF file");
  EXPECT_EQ(OSL_RawLoadLibrary(Rt("fake.so").c_str(), &m, tried), 0x101007Eu);
  EXPECT_STRNE(OSL_RawLoaderMessage(), "");
}

// Code is loaded only from a file and folder that nobody but their owner or
// root can write; the check looks at the real file behind a link.
TEST_F(OslTest, LibrariesLoadOnlyFromFilesAndFoldersOthersCannotWrite) {
  mkdir(Sys("open").c_str(), 0700);
  chmod(Sys("open").c_str(), 0777);  // whatever the umask
  mkdir(Sys("shut").c_str(), 0755);
  Put("shut/lib.so", "x");
  Put("shut/group.so", "x");
  chmod(Sys("shut/group.so").c_str(), 0664);
  Put("open/lib.so", "x");
  ASSERT_EQ(symlink(Sys("open/lib.so").c_str(), Sys("shut/link.so").c_str()), 0);
  struct Case {
    std::string file;
    bool trusted;
    std::string reason;  // part of the reason given
  };
  const Case cases[] = {
      {"shut/lib.so", true, ""},
      {"shut/group.so", false, "the file " + Sys("shut/group.so")},
      {"open/lib.so", false, "the folder " + Sys("open")},
      {"shut/link.so", false, "the folder " + Sys("open")},
      {"shut", false, "not a file"},
      {"shut/none.so", false, "cannot be found"},
  };
  for (const Case& c : cases) {
    std::string real, why;
    EXPECT_EQ(OSL_TrustedLibraryFile(Sys(c.file).c_str(), &real, &why), c.trusted) << c.file;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.file << ": " << why;
    EXPECT_EQ(real.empty(), c.reason == "cannot be found") << c.file;
  }
  // The load is refused before the file is opened as a library, with the reason.
  OslModule m = nullptr;
  char tried[OSL_NAME_MAX] = {};
  EXPECT_EQ(OSL_RawLoadLibrary(Rt("open\\lib.so").c_str(), &m, tried), OSL_ERR_ACCESS_DENIED);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(std::string(tried), Rt("open\\lib.so"));
  EXPECT_NE(std::string(OSL_RawLoaderMessage()).find("can be written by others"),
            std::string::npos);
  // A safe file that is no library still fails as such.
  EXPECT_EQ(OSL_RawLoadLibrary(Rt("shut\\lib.so").c_str(), &m, tried), 0x101007Eu);
}

TEST_F(OslTest, ProgramsRunWithoutAShell) {
  OslExitRecord rec{0, 99};
  char line[3 * OSL_NAME_MAX];
  // The arguments reach the program literally: quoting by the command-line rules.
  EXPECT_EQ(OSL_RawExecute("/bin/sh", 4, 0, "-c \"exit 7\"", nullptr, &rec, line, 0), 0u);
  EXPECT_EQ(rec.exitCode, 7u);
  // A program name with a blank is quoted; a missing one reports the line tried.
  EXPECT_EQ(OSL_RawExecute(Rt("no prog").c_str(), 4, 0, "x", nullptr, &rec, line, 0), 0x5010002u);
  EXPECT_EQ(std::string(line), "\"" + Rt("no prog") + "\" x");
  char q[16] = "a \"b\" c";
  EXPECT_NE(OSL_QuoteArgument(q, sizeof q), nullptr);
  EXPECT_STREQ(q, "\"a b c\"");
  char plain[8] = "abc";
  EXPECT_EQ(OSL_QuoteArgument(plain, sizeof plain), nullptr);
}

TEST_F(OslTest, StopSignalIsAutoReset) {
  EXPECT_EQ(OSL_WaitStopSignal(0), 0u);
  ASSERT_EQ(OSL_SetStopSignal(static_cast<u32>(getpid())), 0u);
  ASSERT_EQ(OSL_SetStopSignal(static_cast<u32>(getpid())), 0u);
  EXPECT_EQ(OSL_WaitStopSignal(0), 0x10002u);
  EXPECT_EQ(OSL_WaitStopSignal(0), 0u);
  char name[24];
  OSL_StopSignalName(name, 42);
  EXPECT_STREQ(name, "PROCESS_42");
}

TEST_F(OslTest, StackProbeRaisesInsteadOfFaulting) {
  EXPECT_EQ(region(EXC_REPORT_KEEP, [] { MEM_StackProbe(4096); }), 0);
  EXPECT_EQ(region(EXC_REPORT_KEEP, [] { MEM_StackProbe(0xFFFFFFF0u); }), 1);
  EXPECT_EQ(ERR_LastCode(), 0x10F0001u);
  EXPECT_EQ(region(EXC_REPORT_KEEP, [] { MEM_StackCheck(nullptr); }), 1);
  EXPECT_EQ(MEM_StackAvailable(), 0x7FFFFFFFu);
}

// ---- checked calls ------------------------------------------------------------------------------

TEST_F(OslTest, CheckedCallsRaiseWithTheNameUnlessCaught) {
  const CatchList notFound{1, {0x5010002}};
  OslFile f = File("missing", 0x2002);
  // Caught: returned, nothing shown.
  EXPECT_EQ(OSL_Open(&notFound, &f, 0, OSL_OPEN_EXISTING), 0x5010002u);
  EXPECT_EQ(OSL_LastError, 0x5010002u);
  // Not caught: raised with %1 the name and the open's arguments.
  EXPECT_EQ(region(EXC_REPORT_KEEP, [&] { OSL_Open(&ERR_CatchNone, &f, 0x80, 0x01); }), 1);
  EXPECT_EQ(ERR_LastCode(), 0x5010002u);
  EXPECT_EQ(OSL_LastRaise.code, 0x5010002u);
  EXPECT_EQ(std::string(OSL_LastRaise.name), Rt("missing"));
  EXPECT_EQ(OSL_LastRaise.flags, 0x2002);
  EXPECT_EQ(OSL_LastRaise.attributes, 0x80);
  EXPECT_EQ(OSL_LastRaise.disposition, 1);
  // Statuses pass whatever the list.
  OslFind find;
  EXPECT_EQ(OSL_FindFirst(&ERR_CatchNone, 0, Rt("zz*").c_str(), &find, 0), 0x10001u);
  // Name calls raise with %1 the name.
  EXPECT_EQ(region(EXC_REPORT_KEEP, [&] { OSL_Delete(&ERR_CatchNone, 0, Rt("gone").c_str()); }), 1);
  EXPECT_EQ(std::string(OSL_LastRaise.name), Rt("gone"));
  // A file's read error names the file and its flags.
  OslFile w = File("w", 0x2002);
  ASSERT_EQ(OSL_Open(&ERR_CatchNone, &w, 0, 0x10), 2u);
  ASSERT_EQ(OSL_Close(&ERR_CatchNone, &w), 0u);
  EXPECT_EQ(w.handle, OSL_NO_HANDLE);
  u32 n;
  char b[4];
  EXPECT_EQ(region(EXC_REPORT_KEEP, [&] { OSL_Read(&ERR_CatchNone, &w, b, 4, &n); }), 1);
  EXPECT_EQ(OSL_LastRaise.code, 0x1010006u);
  EXPECT_EQ(std::string(OSL_LastRaise.name), Rt("w"));
  EXPECT_EQ(OSL_LastRaise.flags, 0x2002);
  EXPECT_EQ(region(EXC_REPORT_KEEP, [] { OSL_NotSupported(); }), 1);
  EXPECT_EQ(ERR_LastCode(), 0x10103E6u);
}

TEST_F(OslTest, CheckedRenameNamesTheNameAtFault) {
  Put("old", "1");
  Put("new", "2");
  struct Case {
    const char* newName;
    const char* oldName;
    ErrorCode code;
    const char* culprit;
  };
  const Case cases[] = {
      {"new", "old", 0x5010050, "new"},      // onto an existing file
      {"other", "none", 0x5010002, "none"},  // a missing file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newName);
    EXPECT_EQ(region(EXC_REPORT_KEEP,
                     [&] {
                       OSL_Rename(&ERR_CatchNone, 0, Rt(c.newName).c_str(), Rt(c.oldName).c_str());
                     }),
              1);
    EXPECT_EQ(OSL_LastRaise.code, c.code);
    EXPECT_EQ(std::string(OSL_LastRaise.name), Rt(c.culprit));
  }
  EXPECT_FALSE(Exists("other"));  // the probe leaves nothing behind
  EXPECT_EQ(Get("new"), "2");
  // With the move's error caught, no probing: the code comes back.
  const CatchList exists{1, {0x50100B7}};
  EXPECT_EQ(OSL_Rename(&exists, 0, Rt("new").c_str(), Rt("old").c_str()), 0x50100B7u);
  EXPECT_EQ(OSL_Rename(&ERR_CatchNone, 0, Rt("moved").c_str(), Rt("old").c_str()), 0u);
  EXPECT_EQ(Get("moved"), "1");
}

TEST_F(OslTest, EnvironmentLookup) {
  struct Case {
    const char* name;
    const char* value;  // null: not found
  };
  const Case cases[] = {
      {"OslMixedCase", "mixed"}, {"OSLMIXEDCASE", "mixed"}, {"oslmixedcase", "mixed"},
      {"OSLPREFIX", nullptr},    {"OslMixed", nullptr},     {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* v = nullptr;
    const CatchList missing{1, {0x10100CB}};
    ErrorCode rc = OSL_GetEnv(&missing, &v, c.name);
    if (c.value) {
      EXPECT_EQ(rc, 0u);
      EXPECT_STREQ(v, c.value);
    } else {
      EXPECT_EQ(rc, 0x10100CBu);
    }
  }
  EXPECT_EQ(region(EXC_REPORT_KEEP, [] { OSL_GetEnv(&ERR_CatchNone, nullptr, "OSLPREFIX"); }), 1);
  EXPECT_EQ(std::string(OSL_LastRaise.name), "OSLPREFIX");
  // No program and no COMSPEC: raised even with everything caught.
  EXPECT_EQ(region(EXC_REPORT_KEEP, [] { OSL_Execute(&ERR_CatchAll, 0, nullptr, {}); }), 1);
  EXPECT_EQ(OSL_LastRaise.code, 0x10100CBu);
  EXPECT_EQ(std::string(OSL_LastRaise.name), "COMSPEC");
  std::string longArgs(520, 'a');
  OslExecOptions o;
  o.arguments = longArgs.c_str();
  EXPECT_EQ(region(EXC_REPORT_KEEP, [&] { OSL_Execute(&ERR_CatchAll, 0, "/bin/true", o); }), 1);
  EXPECT_EQ(OSL_LastRaise.code, 0x10103E7u);
  OslExitRecord rec{0, 9};
  o.arguments = "";
  o.record = &rec;
  EXPECT_EQ(OSL_Execute(&ERR_CatchNone, 0, "/bin/true", o), 0u);
  EXPECT_EQ(rec.exitCode, 0u);
}

TEST_F(OslTest, DeviceFaultTurnsBoxesOffForGood) {
  OSL_SetErrorMode(1);
  EXPECT_EQ(OSL_ErrorMode(), 0x8000u);
  // A general failure (31) comes back caught, and the boxes stay off after it.
  EXPECT_EQ(OSL_MustRaise(&ERR_CatchAll, 0x501001F, {}), 0x501001Fu);
  OslFile f = File("x", 0x02);  // boxes allowed by the flags
  const CatchList notFound{1, {0x5010002}};
  OSL_Open(&notFound, &f, 0, 1);
  EXPECT_EQ(OSL_ErrorMode(), 0x8001u);
}

}  // namespace
