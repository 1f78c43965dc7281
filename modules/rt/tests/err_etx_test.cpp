// Tests of the error-text file (".etx"), its index (".emt") and the
// fallbacks of the error-text lookup.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "rt/fstream.h"
#include "rt/keyfile.h"
#include "rt/osl_raw.h"
#include "rt/paths.h"
#include "rt_fixture.h"

using namespace rt;

namespace {

// Runs the error-text lookup on small text files written into a fresh temporary folder and
// compares the texts, the found flags and the files left on disk. The fixture makes that folder
// the program directory, so a test first picks a folder with UseFolder and then fills it with
// WriteEtx. Lookup asks for a text directly, while Raise goes the whole way through a raise, a
// region that catches it and the queue of kept messages. File times and inode numbers tell whether
// the index was reused or built anew.
std::string RuntimeForm(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// A started runtime whose error-text file is <folder>/veldr.etx in a private
// folder; the program directory, the base name and the services are put back.
class EtxTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    char tmpl[] = "/tmp/veldr_etx_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = std::string(tmpl) + "/";
    savedDir = OSL_ProgramDirectory();
    savedBase = OSL_RuntimeBaseName();
    // Without this service the text file is looked for in the program directory under the base
    // name. The language-service test installs one of its own.
    rttest::ChangeServices([](RtServices& s) { s.findTextFile = nullptr; });
    ASSERT_EQ(OSL_SetRuntimeBaseName("veldr"), 0u);
    UseFolder("");
  }
  void TearDown() override {
    RuntimeTest::TearDown();
    OSL_SetProgramDirectory(savedDir.c_str());
    OSL_SetRuntimeBaseName(savedBase.c_str());
    // The read-only test leaves the folder at mode 0555, in which files cannot be deleted. It must
    // be writable again before remove_all.
    chmod(dir.c_str(), 0755);
    std::filesystem::remove_all(root);
  }

  // Makes <root>/<name>/ the program directory.
  void UseFolder(const std::string& name) {
    // Both root and dir end in a slash, so file names are appended directly. An empty name selects
    // root itself.
    dir = root + name;
    if (!name.empty()) dir += "/";
    std::filesystem::create_directories(dir);
    ASSERT_EQ(OSL_SetProgramDirectory(RuntimeForm(dir).c_str()), 0u);
  }

  void WriteEtx(const std::string& data, std::time_t when = 0) {
    // The stream is a temporary and closes at the end of this statement. The time is set only
    // afterwards, since a later flush would change it again.
    std::ofstream(dir + "veldr.etx", std::ios::binary | std::ios::trunc) << data;
    if (when) SetTime(dir + "veldr.etx", when);
  }
  static void SetTime(const std::string& path, std::time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static std::time_t ModTime(const std::string& path) {
    struct stat st {};
    // A missing file gives 0, which matches neither of the two test times, so the comparison fails
    // rather than passing by accident.
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
  }
  // Tells a replaced file from one left alone: a new file put in place of the old one has another
  // inode number, while reading or rewriting in place keeps it.
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  struct Result {
    u32 found;
    std::string text;
  };
  static Result Lookup(ErrorCode code, ErrArgs args = {}, u32 useIndex = 1) {
    // Filled with 'x' so that there is no zero byte in it beforehand. An expected empty text
    // therefore also proves that the lookup ends the buffer when it finds nothing.
    std::vector<char> buffer(ERR_TEXT_MAX + 1, 'x');
    u32 found =
        ERR_LookupText(buffer.data(), static_cast<u32>(buffer.size()), code, useIndex, args);
    return {found, buffer.data()};
  }

  // Raises `code` in a region that keeps its text; the kept text and code.
  static Result Raise(ErrorCode code, std::initializer_list<ErrArg> args = {}) {
    rttest::shownMessages().clear();
    rttest::region(EXC_REPORT_KEEP, [&] { ERR_RaiseArgs(code, args); });
    // Read before the text is taken, because after the only kept text has been taken the last code
    // reads as 0.
    Result r{ERR_LastCode(), ""};
    // The caller owns the block it takes and has to free it. With nothing kept the result is null
    // and the text stays empty.
    if (MessageBlock* m = ERR_TakeText()) {
      r.text = m->text;
      MEM_Free(m);
    }
    return r;
  }

  std::string root, dir, savedDir, savedBase;
  rttest::KeepServices keepServices;
};

constexpr std::time_t kTime1 = 1614852000;  // even seconds, as file times are kept
constexpr std::time_t kTime2 = kTime1 + 3600;

TEST_F(EtxTest, ParsesHeadersAndTextsTheSameWayWithAndWithoutIndex) {
  struct Case {
    const char* name;
    const char* etx;
    // Bits 16 to 23 hold the module and the low 16 bits the number: 0x11303E9 is module 0x13 = 19
    // and number 0x3E9 = 1001, which matches the header @0@1001@0@ below @1@19@0@.
    ErrorCode code;
    u32 found;
    const char* text;
  };
  // In the expected texts line feeds are dropped and carriage returns stay, so "Seven\n" gives
  // "Seven" but a CR LF line keeps its "\r". The 65537 row guards against a carry: 19 * 65536 +
  // 65537 is 0x140001, the key of module 20 number 1, so an unchecked number would return "X"
  // where "Y" is expected.
  const Case cases[] = {
      {"two CR LF lines", "@1@19@0@\n@0@1001@0@\nFirst line\r\nSecond line\r\n", 0x11303E9, 1,
       "First line\rSecond line\r"},
      {"k=2 entry, rest of header ignored", "@1@19@0@\n@2@7@0@ seven\nSeven\n", 0x1130007, 1,
       "Seven"},
      {"k=3 line is text and ends the text", "@1@19@0@\n@0@1@0@\nA\n@3@2@0@\nB\n", 0x1130001, 1,
       "A"},
      {"k=3 line is no entry", "@1@19@0@\n@0@1@0@\nA\n@3@2@0@\nB\n", 0x1130002, 0, ""},
      {"comment keeps its CR", "@1@19@0@\n@0@5@0@\nKeep // gone\r\nNext\n", 0x1130005, 1,
       "Keep \rNext"},
      {"text ends at an at sign", "@1@19@0@\n@0@5@0@\nmail me@home\n", 0x1130005, 1, "mail me"},
      {"text ends at the end of the file", "@1@19@0@\n@0@5@0@\nend", 0x1130005, 1, "end"},
      {"number 0 is the module header's text", "@1@19@0@\nModule\n@0@5@0@\nx\n", 0x1130000, 1,
       "Module"},
      {"entry before any module header is module 0", "@0@5@0@\nzero\n@1@19@0@\n", 0x5, 1, "zero"},
      {"an entry of the next module does not count", "@1@19@0@\n@0@1@0@\nA\n@1@20@0@\n@0@2@0@\nB\n",
       0x1130002, 0, ""},
      {"the next module's own entry", "@1@19@0@\n@0@1@0@\nA\n@1@20@0@\n@0@2@0@\nB\n", 0x1140002, 1,
       "B"},
      {"n above 65535 is no header and no key of the next module",
       "@1@19@0@\n@0@65537@0@\nX\n@1@20@0@\n@0@1@0@\nY\n", 0x1140001, 1, "Y"},
      {"six digits are no header", "@1@19@0@\n@0@000001@0@\nX\n", 0x1130001, 0, ""},
      {"fourth field must be 0", "@1@19@0@\n@0@1@1@\nX\n", 0x1130001, 0, ""},
      {"a broken header does not hide the next line", "@1@19@0@\n@0@1\n@0@2@0@\nTwo\n", 0x1130002,
       1, "Two"},
      {"header only at a line start", "@1@19@0@\n@0@1@0@\nA @0@2@0@\nB\n", 0x1130002, 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (u32 useIndex : {1u, 0u}) {
      SCOPED_TRACE(std::string(c.name) + (useIndex ? " (index)" : " (scan)"));
      // Every run gets its own folder, two for each case. Otherwise the scan run would start with
      // the index left by the run before, and a case could meet the files of another one.
      UseFolder("case" + std::to_string(n++));
      WriteEtx(c.etx);
      rttest::shownMessages().clear();
      Result r = Lookup(c.code, {}, useIndex);
      EXPECT_EQ(r.found, c.found);
      EXPECT_EQ(r.text, c.text);
      EXPECT_TRUE(rttest::shownMessages().empty());
    }
  }
}

TEST_F(EtxTest, IndexIsBuiltWithTheTextFilesTimeAndRebuiltWhenTheFileChanges) {
  // The index never depends on the keyed file's key-form conversion: a
  // conversion that garbles keys changes nothing.
  rttest::ChangeServices([](RtServices& s) {
    s.keyTransform = [](void* record, const void*, u32, u32, u32) {
      std::reverse(static_cast<u8*>(record), static_cast<u8*>(record) + 4);
    };
  });
  const std::string etx = dir + "veldr.etx", emt = dir + "veldr.emt";
  // Only the text of module 20 varies. The entry of module 19 stays the same, so it can be asked
  // for to see whether a current index is reused.
  const char* layout = "@1@19@0@\n@0@1@0@\nOne\n@1@20@0@\n@0@1@0@\n%s\n";
  auto file = [&](const char* text) {
    char b[200];
    std::snprintf(b, sizeof b, layout, text);
    return std::string(b);
  };

  WriteEtx(file("Alpha"), kTime1);
  EXPECT_EQ(Lookup(0x1140001).text, "Alpha");
  EXPECT_EQ(Files(), (std::set<std::string>{"veldr.etx", "veldr.emt"}));
  EXPECT_EQ(ModTime(emt), kTime1);
  // Taken after the first lookup has built the index. The next lookup asks for another entry and
  // must leave this very file in place.
  const ino_t first = Inode(emt);
  EXPECT_EQ(Lookup(0x1130001).text, "One");
  EXPECT_EQ(Inode(emt), first) << "a current index is used, not rebuilt";

  struct Change {
    const char* name;
    const char* text;
    std::time_t when;
  };
  // Each row changes one property only. "Alpha" and "Omega" have five letters each, so the first
  // differs in time alone; the second keeps kTime2 and differs in size alone. Either difference
  // has to cause a rebuild.
  const Change changes[] = {
      {"same size, new time", "Omega", kTime2},
      {"same time, other size", "Longer text", kTime2},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    const ino_t before = Inode(emt);
    WriteEtx(file(c.text), c.when);
    EXPECT_EQ(Lookup(0x1140001).text, c.text);
    EXPECT_NE(Inode(emt), before);
    EXPECT_EQ(ModTime(emt), c.when);
    EXPECT_EQ(Files(), (std::set<std::string>{"veldr.etx", "veldr.emt"}));
  }
  // A damaged index is built again.
  std::ofstream(emt, std::ios::binary | std::ios::trunc) << "not a keyed file";
  // The damaged index gets the same time as the text file, so the time cannot give it away and its
  // content has to.
  SetTime(emt, kTime2);
  EXPECT_EQ(Lookup(0x1140001).text, "Longer text");
  EXPECT_EQ(Lookup(0x1140002).found, 0u);
  // The junk is 16 bytes long, so a size above 100 shows that a real index has taken its place.
  EXPECT_GT(std::filesystem::file_size(emt), 100u);
}

TEST_F(EtxTest, ReadOnlyFolderIsScannedSilently) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  WriteEtx("@1@19@0@\n@0@1@0@\nTable %1 is locked\n", kTime1);
  // Mode 0555 still allows reading the text file but no new file in the folder, so no index can be
  // stored and the text must come from a scan.
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  rttest::shownMessages().clear();
  const ErrArg args[] = {ArgText(1, "Item")};
  EXPECT_EQ(Lookup(0x1130001, args).text, "Table Item is locked");
  Result r = Raise(0x1130001, {ArgText(1, "Item")});
  EXPECT_EQ(r.found, 0x1130001u);
  EXPECT_EQ(r.text, "Table Item is locked");
  EXPECT_TRUE(rttest::shownMessages().empty());
  EXPECT_EQ(Files(), std::set<std::string>{"veldr.etx"});
}

TEST_F(EtxTest, DuplicateHeaderIsShownAndTheTextStillFound) {
  struct Case {
    const char* etx;
    const char* shown;
  };
  // The first case repeats an entry, the second a module header. In both the wanted entry, number
  // 2, stands apart from the repeated header and must be found in spite of it.
  const Case cases[] = {
      {"@1@19@0@\n@0@1@0@\nOne\n@0@1@0@\nAgain\n@0@2@0@\nTwo\n",
       "The entry for error 1 module 19 exists more than once in the ETX-file"},
      {"@1@19@0@\n@0@2@0@\nTwo\n@1@19@0@\n@0@3@0@\nThree\n",
       "The entry for module 19 exists more than once in the ETX-file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    UseFolder("dup" + std::to_string(n++));
    WriteEtx(c.etx, kTime1);
    for (int round = 0; round < 2; round++) {  // the index never becomes current
      Result r = Raise(0x1130002);
      EXPECT_EQ(r.found, 0x1130002u) << "the outer code is kept";
      EXPECT_EQ(r.text, "Two");
      // Raise clears the list first, so this one message belongs to the current round: the index
      // is tried again on each raise and the duplicate is reported again.
      ASSERT_EQ(rttest::shownMessages().size(), 1u);
      EXPECT_EQ(rttest::shownMessages()[0].text, c.shown);
    }
    EXPECT_EQ(Files(), std::set<std::string>{"veldr.etx"}) << "no index, no temporary left";
  }
}

TEST_F(EtxTest, ArgumentReferences) {
  WriteEtx(
      "@1@19@0@\n"
      "@0@1@0@\n%1 and %2\n"
      "@0@2@0@\n[%3]\n"
      "@0@3@0@\n%1.2\n"
      "@0@4@0@\n[%1]\n"
      "@0@5@0@\n(%1)\n"
      "@0@6@0@\n(%1.2) %2\n");
  const std::string longText(300, 'L');
  const ErrArg inner[] = {ArgText(1, "first"), ArgText(2, "second")};
  const ErrorArgsValue compound{0x1130001, inner};
  rttest::ChangeServices([](RtServices& s) {
    s.formatValue = [](char*, u32, TypeCode, const ErrArg*) { ERR_Raise(0x1130099); };
  });
  const i32 someValue = 7;
  const ErrArg failing[] = {ArgText(1, "first"), ArgValue(2, 0x3200, &someValue)};
  const ErrorArgsValue compoundFailing{0x1130001, failing};
  struct Case {
    ErrorCode code;
    std::vector<ErrArg> args;
    std::string text;
  };
  // A reference without an argument gives nothing, so "[%3]" becomes "[]". "%1.2" picks element 2
  // of the compound argument 1, which is "second". A text of 300 characters is cut to 260.
  const Case cases[] = {
      {0x1130001, {ArgText(1, "Item"), ArgInt(2, 42)}, "Item and 42"},
      {0x1130002, {ArgText(1, "a"), ArgText(2, "b")}, "[]"},
      {0x1130003, {ArgErrorArgs(1, &compound)}, "second"},
      {0x1130004, {ArgText(1, longText.c_str())}, "[" + longText.substr(0, 260) + "]"},
      {0x1130005,
       {ArgValue(1, 0x3200, &someValue)},
       "("
       "???"
       ")"},
      // An element that cannot be formatted: the whole reference gives way.
      {0x1130006,
       {ArgErrorArgs(1, &compoundFailing), ArgText(2, "next")},
       "("
       "???"
       ") next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Lookup(c.code, c.args).text, c.text);
  }
  // A buffer without room is not written, and the reference is still passed.
  for (const ErrArg& a : {ArgText(1, "a"), ArgInt(1, 5)}) {
    char none[2] = {'x', 'x'};
    const ErrArg one[] = {a};
    // The result points behind the reference, so "%1." leaves ".". The size passed is 0 although
    // the array has two bytes, which makes even a stray terminator visible in none[0].
    EXPECT_STREQ(ERR_FormatArg(none, 0, "%1.", one), ".");
    EXPECT_EQ(none[0], 'x');
  }
}

TEST_F(EtxTest, FallbackTextAndWindowsErrorFrame) {
  // Number 995 of module 1 is the frame for system errors: %18 takes the error number and %99 its
  // description.
  WriteEtx("@1@1@0@\n@0@995@0@\nSystem error %18: %99\n@1@19@0@\n@0@1@0@\nOne\n");
  char system[256];
  // The system's own text for error 2 is fetched here, so the expected string does not depend on
  // the wording of the machine.
  ASSERT_EQ(OSL_SystemMessage(system, sizeof system, 0x1010002), 1u);

  struct Case {
    ErrorCode code;
    std::vector<ErrArg> args;
    std::string text;
  };
  // An argument 99 given by the caller replaces the system's description. In the last row the
  // number is 0x3EE = 1006 and is shown as system error 6, which is 1006 - 1000.
  const Case cases[] = {
      {0x1130005, {}, "Error 5 in module 19\r"},
      {0x5010002, {}, std::string("System error 2: ") + system},
      {0x5010002, {ArgText(99, "in my words")}, "System error 2: in my words"},
      {0x11A0005, {ArgText(99, "denied")}, "System error 5: denied"},
      {0x1F403EE, {ArgText(99, "refused")}, "System error 6: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    rttest::shownMessages().clear();
    // Raise takes an initializer list, which a vector cannot be turned into, so its steps are
    // written out here.
    rttest::region(EXC_REPORT_KEEP, [&] { ERR_RaiseCore(c.code, c.args); });
    EXPECT_EQ(ERR_LastCode(), c.code);
    MessageBlock* m = ERR_TakeText();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->text), c.text);
    MEM_Free(m);
  }
  // Without a frame text a Windows error gets the plain fallback as well.
  UseFolder("noframe");
  WriteEtx("@1@19@0@\n@0@1@0@\nOne\n");
  EXPECT_EQ(Raise(0x5010002).text, "Error 2 in module 1\r");
}

TEST_F(EtxTest, FileFoundThroughTheLanguageServiceAndIndexSurvivesARestart) {
  std::filesystem::create_directories(dir + "ENU");
  std::ofstream(dir + "ENU/veldr.etx", std::ios::binary) << "@1@19@0@\n@0@1@0@\nEnglish\n";
  // Static, so that the lambda below can use it without a capture.
  static std::string path;
  // Assigned apart from the declaration: a static initialiser runs only once, but the folder is a
  // new one whenever the test is repeated in the same process.
  path = RuntimeForm(dir + "ENU/veldr.etx");
  rttest::ChangeServices([](RtServices& s) {
    s.findTextFile = [](char* out, u32 size, const char*) {
      std::snprintf(out, size, "%s", path.c_str());
    };
  });
  EXPECT_EQ(Raise(0x1130001).text, "English");
  // The index is stored beside the text file that the service named, not in the program directory.
  EXPECT_TRUE(std::filesystem::exists(dir + "ENU/veldr.emt"));
  // The open index goes with the runtime; the next start opens it again.
  EXC_ShutdownRuntime();
  EXC_InitRuntime();
  EXPECT_EQ(Raise(0x1130001).text, "English");
  EXPECT_EQ(Lookup(0x1130001, {}, 1).text, "English");
}

TEST_F(EtxTest, MissingFileGivesNoIndexAndTheFallback) {
  // With no text file there is nothing to build from, so opening the index gives null even though
  // both paths are well formed.
  EXPECT_EQ(ERR_OpenEtxIndex(RuntimeForm(dir + "veldr.etx").c_str(),
                             RuntimeForm(dir + "veldr.emt").c_str()),
            nullptr);
  EXPECT_EQ(Lookup(0x1130001).found, 0u);
  EXPECT_EQ(Raise(0x1130001).text, "Error 1 in module 19\r");
  // The built-in texts need no file.
  const ErrArg args[] = {ArgInt(5, 3), ArgText(8, "x")};
  Result builtin = Lookup(0x1E002F, args);
  EXPECT_EQ(builtin.found, 1u);
  EXPECT_NE(builtin.text.find("(return code: 3)"), std::string::npos);
}

}  // namespace
