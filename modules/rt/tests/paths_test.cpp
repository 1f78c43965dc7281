// Tests of paths, the directory walk, unique names and timers.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "rt/paths.h"
#include "rt_fixture.h"
#include "two_makers.h"
#include "rt/str.h"

using namespace rt;
using rttest::region;

namespace {

std::string RuntimeForm(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

void WriteFile(const std::string& sysPath, const std::string& data) {
  std::ofstream(sysPath, std::ios::binary) << data;
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// The code an error raised by `work` left, in a region that keeps its text.
template <class F>
ErrorCode RaisedCode(F&& work) {
  if (region(EXC_REPORT_KEEP, work) == 0) return 0;
  ErrorCode code = ERR_LastCode();
  if (MessageBlock* m = ERR_TakeText()) MEM_Free(m);
  if (code == 0 && !rttest::shownMessages().empty()) code = rttest::shownMessages().back().code;
  return code;
}

// A started runtime and a private folder (system form `dir`, runtime form
// `rdir`, both ending in a separator). The runtime's current directory, the
// program directory and TMPDIR are put back afterwards.
class PathsTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    char tmpl[] = "/tmp/veldr_paths_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/";
    rdir = RuntimeForm(dir);
    ASSERT_EQ(OSL_RawGetCurrentDir(0, savedCwd), 0u);
    savedProgramDir = OSL_ProgramDirectory();
    if (const char* t = std::getenv("TMPDIR")) savedTmp = t, hadTmp = true;
  }
  void TearDown() override {
    OSL_RawSetCurrentDir(savedCwd);
    OSL_SetProgramDirectory(savedProgramDir.c_str());
    if (hadTmp) {
      setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(dir);
    RuntimeTest::TearDown();
  }
  void MakeDir(const std::string& rel) { std::filesystem::create_directories(dir + rel); }

  std::string dir, rdir;
  char savedCwd[OSL_NAME_MAX];
  std::string savedProgramDir, savedTmp;
  bool hadTmp = false;
};

TEST_F(PathsTest, CompletionAgainstEachBaseKind) {
  MakeDir("app");
  MakeDir("work");
  MakeDir("tmp");
  ASSERT_EQ(OSL_SetProgramDirectory((rdir + "app").c_str()), 0u);  // a "\" is added
  ASSERT_EQ(OSL_RawSetCurrentDir((rdir + "work").c_str()), 0u);
  setenv("TMPDIR", (dir + "tmp").c_str(), 1);
  std::string programFolder = OSL_ProgramPath();
  programFolder.resize(programFolder.rfind('\\') + 1);
  const std::string app = rdir + "app\\", work = rdir + "work\\", tmp = rdir + "tmp\\";

  struct Case {
    const char* path;
    u32 noTrailing;
    u32 kind;
    std::string want;
  } cases[] = {
      {"DATA\\X.TXT", 1, OSL_PATH_DEFAULTPROG, app + "DATA\\X.TXT"},
      {"DATA\\X.TXT", 0, OSL_PATH_DEFAULTPROG, app + "DATA\\X.TXT\\"},
      {"\\X.TXT", 1, OSL_PATH_DEFAULTPROG, "\\X.TXT"},  // from the root: already complete
      {"/abs/y", 0, OSL_PATH_CURRENT, "\\abs\\y\\"},    // "/" becomes "\"
      {"DATA/X.TXT", 1, OSL_PATH_CURRENT, work + "DATA\\X.TXT"},
      {"", 0, OSL_PATH_CURRENT, work},
      {"sub\\", 0, OSL_PATH_CURRENT, work + "sub\\"},     // no second backslash
      {"..\\y", 1, OSL_PATH_DEFAULTPROG, app + "..\\y"},  // ".." is kept
      {"T1", 1, OSL_PATH_TEMP, tmp + "T1"},
      {"P", 1, OSL_PATH_PROGRAM, programFolder + "P"},
  };
  for (const Case& c : cases) {
    char buf[OSL_NAME_MAX];
    std::strcpy(buf, c.path);
    ASSERT_EQ(OSL_MakeFullPath(buf, c.noTrailing, c.kind), 0u) << c.path;
    EXPECT_EQ(std::string(buf), c.want) << c.path << " kind " << c.kind;
    std::strcpy(buf, c.path);
    ASSERT_EQ(OSL_ExpandPath(buf, c.noTrailing, c.kind), 0u) << c.path;
    EXPECT_EQ(std::string(buf), c.want) << c.path << " kind " << c.kind;
  }
}

TEST_F(PathsTest, CompletionErrorsLeaveTheBufferAlone) {
  char buf[OSL_NAME_MAX];
  std::strcpy(buf, "C:X.TXT");  // no drive letters on this platform
  EXPECT_EQ(OSL_MakeFullPath(buf, 1, OSL_PATH_CURRENT), OSL_ERR_INVALID_DRIVE);
  EXPECT_STREQ(buf, "C:X.TXT");
  EXPECT_EQ(OSL_MakeFullPath(buf, 1, 9), 0x1010057u);  // unknown kind

  // A result beyond 259 characters is refused, not cut to another name.
  ASSERT_EQ(OSL_RawSetCurrentDir(rdir.c_str()), 0u);
  std::string longName(259 - rdir.size(), 'n');
  std::strcpy(buf, longName.c_str());
  EXPECT_EQ(OSL_ExpandPath(buf, 1, OSL_PATH_CURRENT), 0u);  // exactly 259
  std::strcpy(buf, longName.c_str());
  EXPECT_EQ(OSL_ExpandPath(buf, 0, OSL_PATH_CURRENT), 0x10100CEu);  // 260 with the "\"
  EXPECT_EQ(std::string(buf), longName);

  // The checked form raises with the name as %1.
  ErrorCode code = RaisedCode([&] { OSL_FullPath(buf, OSL_PATH_CURRENT, 0); });
  EXPECT_EQ(code, 0x10100CEu);
}

TEST(PathsSplit, PartsAndMerging) {
  struct Split {
    const char* path;
    u32 parts;
    const char* want;
  } splits[] = {
      {"\\A.B\\NAME", OSL_PART_BASE | OSL_PART_EXT, "NAME"},  // the point is in the folder
      {"\\A.B\\NAME", OSL_PART_FOLDER, "\\A.B\\"},
      {"\\A.B\\NAME", OSL_PART_EXT, ""},
      {"\\d\\x.tar.gz", OSL_PART_EXT, ".gz"},
      {"\\d\\x.tar.gz", OSL_PART_FOLDER | OSL_PART_BASE, "\\d\\x.tar"},
      {"C:NAME.EXT", OSL_PART_FOLDER, "C:"},
      {"C:NAME.EXT", OSL_PART_BASE, "NAME"},
      {"/usr/lib/a.so", OSL_PART_BASE | OSL_PART_EXT, "a.so"},  // "/" separates too
      {"\\d\\.profile", OSL_PART_BASE, ""},
      {"\\d\\.profile", OSL_PART_EXT, ".profile"},
      {"plain", OSL_PART_FOLDER, ""},
      {"plain", OSL_PART_FOLDER | OSL_PART_BASE | OSL_PART_EXT, "plain"},
  };
  for (const Split& s : splits) {
    char out[OSL_NAME_MAX];
    OSL_SplitPath(out, s.path, s.parts);
    EXPECT_STREQ(out, s.want) << s.path << " parts " << s.parts;
    char same[OSL_NAME_MAX];
    std::strcpy(same, s.path);
    OSL_SplitPath(same, same, s.parts);  // target and path in one buffer
    EXPECT_STREQ(same, s.want) << s.path << " in place";
  }

  struct Merge {
    const char* path;
    const char* def;
    const char* want;
  } merges[] = {
      {"REPORT", "\\home\\u\\.config\\x.zup", "\\home\\u\\.config\\REPORT.zup"},
      {"\\elsewhere\\", "\\cfg\\x.zup", "\\elsewhere\\x.zup"},
      {"a.b", "\\cfg\\x.zup", "\\cfg\\a.b"},
      {"", "\\cfg\\.zup", "\\cfg\\.zup"},
      {"\\own\\f.txt", nullptr, "\\own\\f.txt"},
  };
  for (const Merge& m : merges) {
    char out[OSL_NAME_MAX];
    ASSERT_EQ(OSL_MergePath(out, m.path, m.def), 0u);
    EXPECT_STREQ(out, m.want) << m.path;
  }
  char out[OSL_NAME_MAX] = "kept";
  std::string longFolder = "\\" + std::string(200, 'f') + "\\";
  std::string longBase(100, 'b');
  EXPECT_EQ(OSL_MergePath(out, longBase.c_str(), (longFolder + "x.y").c_str()), 0x10100CEu);
  EXPECT_STREQ(out, "kept");
}

TEST_F(PathsTest, DirectoriesFilesAndSideFilePaths) {
  MakeDir("sub");
  WriteFile(dir + "file.txt", "x");
  EXPECT_EQ(OSL_IsDirectory((rdir + "sub").c_str()), 1u);
  EXPECT_EQ(OSL_IsDirectory((rdir + "sub\\").c_str()), 1u);  // one trailing "\" ignored
  EXPECT_EQ(OSL_IsDirectory((rdir + "SUB").c_str()), 1u);    // names ignore case
  EXPECT_EQ(OSL_IsDirectory((rdir + "file.txt").c_str()), 0u);
  EXPECT_EQ(OSL_IsDirectory((rdir + "missing").c_str()), 0u);
  EXPECT_EQ(OSL_IsDirectory((rdir + "missing\\deeper").c_str()), 0u);
  EXPECT_EQ(OSL_IsDirectory("\\"), 1u);
  EXPECT_EQ(OSL_IsDirectory(""), 0u);

  ASSERT_EQ(OSL_SetProgramDirectory(rdir.c_str()), 0u);
  char path[OSL_NAME_MAX];
  ASSERT_EQ(OSL_SetRuntimeBaseName("VELDR"), 0u);
  ASSERT_EQ(OSL_BaseFilePath(path, ".etx", nullptr), 0u);
  EXPECT_EQ(std::string(path), rdir + "VELDR.etx");
  ASSERT_EQ(OSL_BaseFilePath(path, ".stx", "ENU"), 0u);
  EXPECT_EQ(std::string(path), rdir + "ENU\\VELDR.stx");
  // Without a base name the program path names the side files.
  ASSERT_EQ(OSL_SetRuntimeBaseName(""), 0u);
  ASSERT_EQ(OSL_BaseFilePath(path, ".cfg", "DEU\\"), 0u);
  std::string program = OSL_ProgramPath();
  std::size_t cut = program.rfind('\\') + 1;
  EXPECT_EQ(std::string(path), program.substr(0, cut) + "DEU\\" + program.substr(cut) + ".cfg");
}

// ---- the walk -----------------------------------------------------------------

struct Seen {
  std::string base;  // the walk's top folder, cut off the reported folders
  std::vector<std::string> events;
  u32 stopAt = 0;  // return 7 at this entry (counted from 1), 0 never
  u32 entries = 0;
};

u32 Record(u32 event, const OslFindEntry* e, void* context) {
  auto* s = static_cast<Seen*>(context);
  std::string folder = e->folder;
  if (folder.compare(0, s->base.size(), s->base) == 0) folder = folder.substr(s->base.size());
  const char* tag = event == OSL_EVENT_ENTRY ? "E " : event == OSL_EVENT_DIRSTART ? "S " : "X ";
  s->events.push_back(tag + folder + e->name);
  if (event == OSL_EVENT_ENTRY && ++s->entries == s->stopAt) return 7;
  return 0;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class WalkTest : public PathsTest {
 protected:
  void SetUp() override {
    PathsTest::SetUp();
    MakeDir("t/sub/deeper");
    MakeDir("t/Empty");
    WriteFile(dir + "t/a.TXT", "1");
    WriteFile(dir + "t/B.txt", "22");
    WriteFile(dir + "t/c.dat", "333");
    WriteFile(dir + "t/README", "4444");
    WriteFile(dir + "t/sub/d.txt", "");
    WriteFile(dir + "t/sub/deeper/e.TxT", "");
    top = rdir + "t\\";
    seen.base = top;
  }
  std::string top;
  Seen seen;
};

TEST_F(WalkTest, FindsWildcardsWithoutRegardToCaseThroughTheTree) {
  ASSERT_EQ(OSL_FindFiles((top + "*.txt").c_str(), OSL_FIND_SUBDIRS, 0, OSL_ATTR_DIRECTORY, Record,
                          &seen),
            0u);
  EXPECT_EQ(Sorted(seen.events),
            Sorted({"E a.TXT", "E B.txt", "E sub\\d.txt", "E sub\\deeper\\e.TxT"}));

  // "*.*" matches names without a point too; directories are entries unless
  // excluded, "." and ".." only with their option.
  seen.events.clear();
  ASSERT_EQ(OSL_FindFiles((top + "*.*").c_str(), 0, 0, 0, Record, &seen), 0u);
  EXPECT_EQ(Sorted(seen.events),
            Sorted({"E a.TXT", "E B.txt", "E c.dat", "E README", "E sub", "E Empty"}));
  seen.events.clear();
  ASSERT_EQ(OSL_FindFiles((top + "*").c_str(), OSL_FIND_DOTS, OSL_ATTR_DIRECTORY, 0, Record, &seen),
            0u);
  EXPECT_EQ(Sorted(seen.events), Sorted({"E .", "E ..", "E sub", "E Empty"}));

  // The entry carries size and attributes.
  struct Info {
    u32 size = 0, attributes = 0;
  } info;
  auto grab = [](u32 event, const OslFindEntry* e, void* ctx) -> u32 {
    if (event == OSL_EVENT_ENTRY) *static_cast<Info*>(ctx) = {e->size, e->attributes};
    return 0;
  };
  ASSERT_EQ(OSL_FindFiles((top + "readme").c_str(), 0, 0, 0, grab, &info), 0u);
  EXPECT_EQ(info.size, 4u);
  EXPECT_EQ(info.attributes & OSL_ATTR_DIRECTORY, 0u);
}

TEST_F(WalkTest, StartAndEndEventsAroundEachFolder) {
  ASSERT_EQ(
      OSL_FindFiles((top + "d.txt").c_str(), OSL_FIND_DIRSTART | OSL_FIND_DIREND | OSL_FIND_SUBDIRS,
                    0, 0, Record, &seen),
      0u);
  // A folder with no match reports no start, only its end; a folder's own
  // entries come before its subfolders.
  std::vector<std::string> want = {"X ",           "X Empty\\", "S sub\\",
                                   "E sub\\d.txt", "X sub\\",   "X sub\\deeper\\"};
  std::vector<std::string> got = seen.events;
  // Subfolders come in directory order; compare the order within each folder.
  EXPECT_EQ(Sorted(got), Sorted(want));
  auto at = [&](const std::string& s) {
    return std::find(got.begin(), got.end(), s) - got.begin();
  };
  EXPECT_LT(at("X "), at("S sub\\"));
  EXPECT_LT(at("S sub\\"), at("E sub\\d.txt"));
  EXPECT_LT(at("E sub\\d.txt"), at("X sub\\"));
  EXPECT_LT(at("X sub\\"), at("X sub\\deeper\\"));
}

TEST_F(WalkTest, AStopOrAnErrorClosesEverySearch) {
  const int before = OpenDescriptors();
  // Stop at the first entry of the deepest folder: three searches are open.
  seen.stopAt = 1;
  EXPECT_EQ(OSL_FindFiles((top + "e.txt").c_str(), OSL_FIND_SUBDIRS, 0, 0, Record, &seen), 7u);
  EXPECT_EQ(seen.events, std::vector<std::string>{"E sub\\deeper\\e.TxT"});
  EXPECT_EQ(OpenDescriptors(), before);

  // An error raised by the callback deep in the tree unwinds through the walk:
  // the searches go with the region.
  auto raising = [](u32 event, const OslFindEntry*, void*) -> u32 {
    if (event == OSL_EVENT_ENTRY) ERR_Raise(0x1130005);
    return 0;
  };
  EXPECT_EQ(RaisedCode([&] {
              OSL_FindFiles((top + "e.txt").c_str(), OSL_FIND_SUBDIRS, 0, 0, raising, nullptr);
            }),
            0x1130005u);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(WalkTest, TheCatchListServesOneWalk) {
  const std::string missing = rdir + "nowhere\\*.*";
  EXPECT_EQ(RaisedCode([&] { OSL_FindFiles(missing.c_str(), 0, 0, 0, Record, &seen); }),
            OSL_ERR_PATH_NOT_FOUND);
  OSL_DirCatch({OSL_ERR_PATH_NOT_FOUND});
  EXPECT_EQ(OSL_FindFiles(missing.c_str(), 0, 0, 0, Record, &seen), OSL_ERR_PATH_NOT_FOUND);
  // Taken over and cleared by that walk.
  EXPECT_EQ(RaisedCode([&] { OSL_FindFiles(missing.c_str(), 0, 0, 0, Record, &seen); }),
            OSL_ERR_PATH_NOT_FOUND);
  // A code that cannot be caught is refused.
  EXPECT_EQ(RaisedCode([] { OSL_DirCatch({0x1130005}); }), 0x3270007u);
  // No match at all is not an error.
  EXPECT_EQ(OSL_FindFiles((top + "*.none").c_str(), 0, 0, 0, Record, &seen), 0u);
}

// ---- unique names ----------------------------------------------------------------

TEST_F(PathsTest, UniqueNamesAreEightCapitalsInTheKindsFolder) {
  ASSERT_EQ(OSL_SetProgramDirectory(rdir.c_str()), 0u);
  std::set<std::string> names;
  for (int i = 0; i < 20; i++) {
    char name[OSL_NAME_MAX];
    OslHandle h = OSL_NO_HANDLE;
    ASSERT_EQ(OSL_CreateUniqueFile(name, &h, OSL_PATH_DEFAULTPROG), 0u);
    ASSERT_NE(h, OSL_NO_HANDLE);
    std::string n = name;
    ASSERT_EQ(n.size(), rdir.size() + 8) << n;
    EXPECT_EQ(n.substr(0, rdir.size()), rdir);
    for (char ch : n.substr(rdir.size())) EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << n;
    EXPECT_TRUE(names.insert(n).second) << n;
    EXPECT_EQ(OSL_RawClose(h), 0u);
  }
  // Twenty calls within a few milliseconds share seeds: the later ones only
  // succeed by passing over names that exist.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 20);
}

TEST_F(PathsTest, FilesMadeInTheTemporaryFolderArePrivate) {
  ASSERT_EQ(OSL_SetProgramDirectory(rdir.c_str()), 0u);
  std::string tmp = dir + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  mode_t mask = umask(022);
  struct Case {
    u32 kind;
    mode_t mode;
  } cases[] = {{OSL_PATH_TEMP, 0600}, {OSL_PATH_DEFAULTPROG, 0644}};
  for (const Case& c : cases) {
    char name[OSL_NAME_MAX];
    OslHandle h = OSL_NO_HANDLE;
    ASSERT_EQ(OSL_CreateUniqueFile(name, &h, c.kind), 0u);
    EXPECT_EQ(OSL_RawClose(h), 0u);
    std::string sys = name;
    std::replace(sys.begin(), sys.end(), '\\', '/');
    struct stat st;
    ASSERT_EQ(stat(sys.c_str(), &st), 0) << sys;
    EXPECT_EQ(st.st_mode & 0777, c.mode) << sys;
  }
  umask(mask);
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(PathsTest, TwoMakersNeverGetTheSameFile) {
  ASSERT_EQ(OSL_SetProgramDirectory(rdir.c_str()), 0u);
  rttest::ExpectTwoMakersNeverShare(dir, 150, [](int, int, const std::string& sig) {
    char name[OSL_NAME_MAX];
    OslHandle h = OSL_NO_HANDLE;
    if (OSL_CreateUniqueFile(name, &h, OSL_PATH_DEFAULTPROG) != 0) return 3;
    u32 n = 0;
    if (OSL_RawWrite(h, sig.data(), static_cast<u32>(sig.size()), &n) != 0) return 4;
    OSL_RawClose(h);
    return 0;
  });
}

TEST_F(PathsTest, SizedAndScratchFiles) {
  ASSERT_EQ(OSL_SetProgramDirectory(rdir.c_str()), 0u);
  char name[OSL_NAME_MAX];
  OslHandle h = OSL_NO_HANDLE;
  ASSERT_EQ(OSL_CreateUniqueFileSized(name, &h, 5000, OSL_PATH_DEFAULTPROG), 0u);
  OSL_RawClose(h);
  std::string sys = dir + std::string(name).substr(rdir.size());
  EXPECT_EQ(std::filesystem::file_size(sys), 5000u);
  std::filesystem::remove(sys);

  // A size the file system cannot take: the file is closed and deleted again.
  EXPECT_NE(OSL_CreateUniqueFileSized(name, &h, 0x7FFFFFFFFFFFFFFFull, OSL_PATH_DEFAULTPROG), 0u);
  EXPECT_EQ(h, OSL_NO_HANDLE);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0);

  // Scratch files go to the temporary folder first.
  MakeDir("tmp");
  setenv("TMPDIR", (dir + "tmp").c_str(), 1);
  ASSERT_EQ(OSL_CreateScratchFile(name, &h, 100), 0u);
  OSL_RawClose(h);
  EXPECT_EQ(std::string(name).substr(0, rdir.size() + 4), rdir + "tmp\\");
  EXPECT_EQ(std::filesystem::file_size(dir + "tmp/" + std::string(name).substr(rdir.size() + 4)),
            100u);
}

// ---- libraries, error numbers, timers, helpers --------------------------------------

TEST_F(PathsTest, LibrariesLoadFromTheBaseFolderOnly) {
  ASSERT_EQ(OSL_SetProgramDirectory(rdir.c_str()), 0u);
  char tried[OSL_NAME_MAX];
  void* table[3] = {&tried, &tried, &tried};
  OslModule m = reinterpret_cast<OslModule>(1);
  EXPECT_EQ(OSL_RawLoadDll("nc_none", OSL_PATH_DEFAULTPROG, 1, &m, tried, 3, table),
            OSL_ERR_MOD_NOT_FOUND);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(std::string(tried), rdir + "nc_none.so");
  EXPECT_EQ(table[0], nullptr);
  // Without the full suffix its first character is left out.
  OSL_RawLoadDll("odd.", OSL_PATH_DEFAULTPROG, 0, &m, tried, 0, nullptr);
  EXPECT_EQ(std::string(tried), rdir + "odd.so");

  // A library found in the folder but without the ordinals is freed again.
  const char* lib = "/usr/lib/x86_64-linux-gnu/libz.so.1";
  if (access(lib, R_OK) == 0) {
    std::filesystem::copy_file(lib, dir + "libzcopy.so");
    EXPECT_EQ(OSL_RawLoadDll("libzcopy", OSL_PATH_DEFAULTPROG, 1, &m, tried, 2, table),
              OSL_ERR_PROC_NOT_FOUND);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(std::string(tried), rdir + "libzcopy.so");
  }

  // The checked form raises with the name tried, or returns a caught code.
  EXPECT_EQ(RaisedCode([&] {
              OSL_LoadDll(&ERR_CatchNone, 0, "nc_none", OSL_PATH_DEFAULTPROG, 1, &m, 0, nullptr);
            }),
            OSL_ERR_MOD_NOT_FOUND);
  EXPECT_EQ(OSL_LoadDll(&ERR_CatchAll, 0, "nc_none", OSL_PATH_DEFAULTPROG, 1, &m, 0, nullptr),
            OSL_ERR_MOD_NOT_FOUND);
}

TEST(PathsHelpers, SystemErrorNumbers) {
  struct Case {
    ErrorCode code;
    i32 want;
  } cases[] = {
      {0x5010002, 2},  {0x101007F, 127},  {0x103E3, 0},   {0x10103E3, 0},  {0x11A0005, 5},
      {0x1F403F2, 10}, {0x1F40001, -999}, {0x1110834, 0}, {0x5010050, 80}, {0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OSL_SystemErrorNumber(c.code), c.want) << std::hex << c.code;
}

TEST(PathsHelpers, TimersCountMillisecondsAcrossTheWrap) {
  u32 timer = 0;
  const u32 started = OSL_TimerStart(&timer);
  EXPECT_EQ(started, timer);
  usleep(30000);
  const u32 e = OSL_TimerElapsed(&timer);
  EXPECT_GE(e, 29u);
  EXPECT_LT(e, 5000u);
  // A timer word stored "before" a wrap of the tick count.
  timer = OSL_TickCount() + 0xFFFFFF00u;  // 256 ms ago, modulo 2^32
  const u32 w = OSL_TimerElapsed(&timer);
  EXPECT_GE(w, 256u);
  EXPECT_LT(w, 256u + 5000u);
}

TEST(PathsHelpers, RatioAndDigits) {
  struct Ratio {
    i64 part, whole;
    u32 scale, want;
  } ratios[] = {
      {5, 0, 10000, 0},
      {-3, 10, 10000, 0},
      {12, 10, 10000, 10000},
      {1, 3, 10000, 3333},
      {2000000000, 4000000000, 10000, 5000},  // past 32-bit products
      {0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 10000, 10000},
      {7, -1, 10000, 0},
  };
  for (const Ratio& r : ratios) EXPECT_EQ(STR_Ratio(r.part, r.whole, r.scale), r.want) << r.part;

  const char* text = "2023-01";
  const char* p = text;
  EXPECT_EQ(STR_ParseDigits(&p, 4), 2023u);
  EXPECT_EQ(p, text + 4);
  p = text;
  EXPECT_EQ(STR_ParseDigits(&p, 2), 20u);
  EXPECT_EQ(p, text + 2);
  p = "-5";
  EXPECT_EQ(STR_ParseDigits(&p, 4), 0u);
  EXPECT_EQ(*p, '-');
  p = "12345678901234567890123";
  EXPECT_EQ(STR_ParseDigits(&p, 30), 1234567890123456789ull);  // at most 19 digits
}

}  // namespace
