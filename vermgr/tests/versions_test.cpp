// versions_test.cpp: the versions of VELDRVM.ini, the file list rule, and
// making a version current or the default, in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vermgr/versions.h"
#include "support/vm_fixture.h"

namespace vermgr {
namespace {

using vmtest::DefaultSet;
using vmtest::Layout;
using Files = std::map<std::string, std::string>;

// Gives the file list that a [Settings] section with these lines leads to. The checks are EXPECT,
// not ASSERT, because ASSERT can only be used in a function returning void.
std::vector<std::string> ListFor(const std::string& settings) {
  IniFile ini;
  std::string error;
  EXPECT_TRUE(ini.Parse("[Settings]\n" + settings, &error));
  std::vector<std::string> files;
  EXPECT_TRUE(ReadFileList(ini, &files, &error)) << settings << ": " << error;
  return files;
}

TEST(FileList, FollowsFileCount) {
  const std::vector<std::string> defaults{"veldr.so", "veldr.stx", "veldr.etx"};
  // Anything that does not parse as a whole 32-bit number falls back to the default list, as 0
  // does, while a negative number is valid and means no files. In the " +2 " case the plus sign
  // and blanks are accepted, keys match in any letter case, and File3 is ignored because it lies
  // beyond the count.
  struct Case {
    const char* settings;
    std::vector<std::string> want;
  } cases[] = {
      {"", defaults},
      {"FileCount=abc\nFile1=x.so\n", defaults},
      {"FileCount=0\nFile1=x.so\n", defaults},
      {"FileCount=2.5\n", defaults},
      {"FileCount=99999999999\n", defaults},  // beyond a 32-bit number
      {"FileCount=+-1\n", defaults},
      {"FileCount=-1\nFile1=x.so\n", {}},
      {"FileCount=2\nFile1=x.so\n", {"x.so", ""}},  // the missing name stays in the list
      {"FileCount= +2 \nfile2=b\nFILE1=a\nFile3=c\n", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ListFor(c.settings), c.want) << c.settings;

  // 101 is one above kMaxFiles, so it is an error instead of a fallback to the defaults, and the
  // message has to name the number.
  IniFile ini;
  std::string error;
  ASSERT_TRUE(ini.Parse("[Settings]\nFileCount=101\n", &error));
  std::vector<std::string> files;
  EXPECT_FALSE(ReadFileList(ini, &files, &error));
  EXPECT_NE(error.find("101"), std::string::npos);
}

// Only "/" separates folders here, so a backslash or leading dots inside a longer name are
// ordinary characters, while "." and ".." alone name folders.
TEST(FileList, OnlyPlainNamesAreUsed) {
  for (const char* name : {"veldr.so", "..veldr", "a b", "back\\slash"})
    EXPECT_TRUE(IsPlainFileName(name)) << name;
  for (const char* name : {"", ".", "..", "../veldr.so", "/etc/passwd", "sub/veldr.so"})
    EXPECT_FALSE(IsPlainFileName(name)) << name;
}

// A missing ini file is a valid state: Load succeeds, the driver folder falls back to the program
// folder, and neither loading nor applying the default creates the file.
TEST(Versions, MissingIniGivesTheDefaults) {
  Layout dir;
  VersionManager vm;
  EXPECT_TRUE(vm.Load(dir.program()).ok);
  EXPECT_EQ(vm.driver_dir(), dir.program());
  EXPECT_EQ(vm.files(), DefaultFiles());
  EXPECT_TRUE(vm.versions().empty());
  EXPECT_FALSE(vm.SetCurrent("v1").ok);
  EXPECT_TRUE(vm.ApplyDefault().ok);  // nothing to apply
  EXPECT_FALSE(std::filesystem::exists(dir.ini()));
}

TEST(Versions, SectionsAndDefaultsAsWritten) {
  Layout dir;
  dir.WriteIni(
      "[v1]\nDescription=First one\nPath=/opt/v1\nIsDefault=yes\n"
      "[settings]\nODBCDriverPath=" +
      dir.driver().string() +
      "\n"
      "[v2]\nIsDefault=Yes\n"
      "[v3]\nIsDefault= Yes \n");
  VersionManager vm;
  ASSERT_TRUE(vm.Load(dir.program()).ok);
  EXPECT_EQ(vm.driver_dir(), dir.driver());
  ASSERT_EQ(vm.versions().size(), 3u);  // "settings" is the settings, not a version
  const Version& v1 = vm.versions()[0];
  EXPECT_EQ(v1.name, "v1");
  EXPECT_EQ(v1.description, "First one");
  EXPECT_EQ(v1.path, "/opt/v1");
  EXPECT_FALSE(v1.is_default);  // "yes" is not "Yes"
  EXPECT_TRUE(vm.versions()[1].is_default);
  EXPECT_TRUE(vm.versions()[2].is_default);  // blanks around a value are no part of it
  // Find returns a pointer into the manager's own list, so the addresses are compared, not just
  // the names.
  EXPECT_EQ(vm.Find("V2"), &vm.versions()[1]);
}

// A layout with versions v1 (default) and v2 and a driver folder.
class Copies : public ::testing::Test {
 protected:
  // Writes v1 as the only default and v2 with a relative Path. Taken from root/prog, "../v2-files"
  // is root/v2-files, which is why the tests fill v2 with AddVersion("v2-files", ...). v1_path
  // replaces the normal folder of v1 when it is not empty.
  void WriteIni(const std::string& settings, const std::string& v1_path = "") {
    dir_.WriteIni("[Settings]\nODBCDriverPath=" + dir_.driver().string() + "\n" + settings +
                  "\n[v1]\nDescription=one\nPath=" +
                  (v1_path.empty() ? (dir_.root() / "v1").string() : v1_path) +
                  "\nIsDefault=Yes\n[v2]\nDescription=two\nPath=../v2-files\nIsDefault=No\n");
  }
  // For settings that are expected to load; a test of unusable settings calls Load itself.
  VersionManager Loaded() {
    VersionManager vm;
    Outcome o = vm.Load(dir_.program());
    EXPECT_TRUE(o.ok) << o.message;
    return vm;
  }
  Layout dir_;
};

TEST_F(Copies, TrailingSlashOrNotCopiesTheSameFolder) {
  dir_.AddVersion("v1", DefaultSet("v1"));
  for (const std::string suffix : {"", "/"}) {
    // The driver folder is emptied for each spelling of the path, so that the second pass cannot
    // succeed on files the first one copied.
    std::filesystem::remove_all(dir_.driver());
    std::filesystem::create_directories(dir_.driver());
    WriteIni("", (dir_.root() / "v1").string() + suffix);
    VersionManager vm = Loaded();
    Outcome o = vm.SetCurrent("V1");
    ASSERT_TRUE(o.ok) << suffix << ": " << o.message;
    // The version was asked for as "V1", but current() gives the name as the ini file spells it.
    EXPECT_EQ(vm.current(), "v1");
    EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v1")) << suffix;
  }
}

// Without ODBCDriverPath the files land in the program folder itself: prog/v2-files/only.so is
// copied to prog/only.so.
TEST_F(Copies, RelativePathsAndNoDriverPathUseTheProgramFolder) {
  std::filesystem::create_directories(dir_.program() / "v2-files");
  vmtest::WriteText(dir_.program() / "v2-files" / "only.so", "two");
  dir_.WriteIni("[Settings]\nFileCount=1\nFile1=only.so\n[v2]\nPath=v2-files\n");
  VersionManager vm = Loaded();
  ASSERT_TRUE(vm.SetCurrent("v2").ok);
  EXPECT_EQ(vmtest::ReadText(dir_.program() / "only.so"), "two");
}

// The folder of v2 is never created here, so success also shows that an empty file list needs no
// source folder.
TEST_F(Copies, FileCountMinusOneCopiesNothingAndWorks) {
  WriteIni("FileCount=-1");
  VersionManager vm = Loaded();
  EXPECT_TRUE(vm.SetCurrent("v2").ok);
  EXPECT_EQ(vm.current(), "v2");
  EXPECT_TRUE(dir_.Files(dir_.driver()).empty());
}

TEST_F(Copies, ReplacesTheFilesWithNewOnes) {
  dir_.AddVersion("v1", DefaultSet("v1"));
  dir_.AddVersion("v2-files", DefaultSet("v2"));
  WriteIni("");
  VersionManager vm = Loaded();
  ASSERT_TRUE(vm.ApplyDefault().ok);
  EXPECT_EQ(vm.current(), "v1");
  // The inode number tells a replaced file from one written over in place. Writing over it would
  // keep the inode and change the bytes under a process that has the library loaded.
  struct stat before {};
  ASSERT_EQ(::stat((dir_.driver() / "veldr.so").c_str(), &before), 0);
  ASSERT_TRUE(vm.SetCurrent("v2").ok);
  EXPECT_EQ(vm.current(), "v2");
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v2"));  // and no temporary file left
  struct stat after {};
  ASSERT_EQ(::stat((dir_.driver() / "veldr.so").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file, not the old one written over
}

// Every way a copy can fail leaves the driver folder as it was and the
// current version where it was.
TEST_F(Copies, FailedCopyChangesNothing) {
  // The second to fourth cases are refused by the name check before any copying starts; the first
  // and last have plain names and fail in ReplaceFiles. In each of them the first file is usable,
  // so a copy that went file by file without undoing its work would change veldr.so and be
  // noticed. Empty texts are filled in by AddVersion.
  struct Case {
    const char* what;
    const char* settings;
    Files v2_files;
    const char* message;
  } cases[] = {
      {"a later file is missing", "", {{"veldr.so", ""}, {"veldr.stx", ""}}, "veldr.etx"},
      {"FileCount=2 with only File1", "FileCount=2\nFile1=veldr.so", DefaultSet("v2"), "(file 2)"},
      {"a name that leaves the folder", "FileCount=2\nFile1=veldr.so\nFile2=../prog/VELDRVM.ini",
       DefaultSet("v2"), "../prog"},
      {"an absolute name", "FileCount=1\nFile1=/etc/hostname", DefaultSet("v2"), "/etc"},
      {"a target that is a folder",
       "FileCount=2\nFile1=veldr.so\nFile2=sub",
       {{"veldr.so", ""}, {"sub", ""}},
       "is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left from an earlier case would supply the one that a later case needs to be missing.
    std::filesystem::remove_all(dir_.root() / "v2-files");
    dir_.AddVersion("v1", DefaultSet("v1"));
    dir_.AddVersion("v2-files", c.v2_files);
    WriteIni(c.settings);
    VersionManager vm = Loaded();
    std::filesystem::remove_all(dir_.driver());
    // The folder "sub" is the target that cannot be replaced in the last case. It is there in the
    // other cases too, and Files reports it as "<folder>", so its loss would show in the
    // comparison.
    std::filesystem::create_directories(dir_.driver() / "sub");
    vmtest::WriteText(dir_.driver() / "veldr.so", "v1:veldr.so");
    vmtest::WriteText(dir_.driver() / "veldr.stx", "v1:veldr.stx");
    vmtest::WriteText(dir_.driver() / "veldr.etx", "v1:veldr.etx");
    Files before = dir_.Files(dir_.driver());
    // No version has been made current yet, so this is "" and must still be "" after the failure.
    std::string current = vm.current();
    Outcome o = vm.SetCurrent("v2");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.caption, "File Copy Error");
    EXPECT_NE(o.message.find(c.message), std::string::npos) << o.message;
    EXPECT_EQ(dir_.Files(dir_.driver()), before);
    EXPECT_EQ(vm.current(), current);
  }
}

TEST_F(Copies, SetDefaultRewritesTheMarksAndCopiesNothing) {
  dir_.AddVersion("v2-files", DefaultSet("v2"));
  dir_.WriteIni("; my versions\n[Settings]\nODBCDriverPath=" + dir_.driver().string() +
                "\n[v1]\nPath=/v1\nIsDefault=Yes\n\n[v2]\nPath=../v2-files\n");
  VersionManager vm = Loaded();
  // Someone adds a version (marked default) while the program runs.
  vmtest::WriteText(dir_.ini(), vmtest::ReadText(dir_.ini()) + "[v3]\nIsDefault=Yes\n");
  // The manager was loaded before v3 was added, so it knows only v1 and v2. SetDefault has to read
  // the file again to find v3 and take its mark away.
  ASSERT_TRUE(vm.SetDefault("V2").ok);
  // The whole text is compared: the comment line, the blank line and the order of the sections
  // must survive, and v2, which had no IsDefault key, gets one after its last key.
  EXPECT_EQ(vmtest::ReadText(dir_.ini()),
            "; my versions\n[Settings]\nODBCDriverPath=" + dir_.driver().string() +
                "\n[v1]\nPath=/v1\nIsDefault=No\n\n[v2]\nPath=../v2-files\nIsDefault=Yes\n"
                "[v3]\nIsDefault=No\n");
  EXPECT_TRUE(dir_.Files(dir_.driver()).empty());
  EXPECT_FALSE(vm.versions()[0].is_default);
  EXPECT_TRUE(vm.versions()[1].is_default);
  EXPECT_EQ(vm.current(), "");
  // The next start copies the new default.
  VersionManager next = Loaded();
  ASSERT_TRUE(next.ApplyDefault().ok);
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v2"));

  // A version that left the file in the meantime is an error that writes nothing.
  std::string text = "[Settings]\n[v2]\nIsDefault=Yes\n";
  // The manager still lists v1 from its own load, so the name is found in memory and the refusal
  // comes from the check against the file on disk.
  vmtest::WriteText(dir_.ini(), text);
  EXPECT_FALSE(vm.SetDefault("v1").ok);
  EXPECT_EQ(vmtest::ReadText(dir_.ini()), text);
}

TEST_F(Copies, SeveralDefaultsAreAnErrorAndCopyNothing) {
  dir_.AddVersion("v1", DefaultSet("v1"));
  dir_.AddVersion("v2-files", DefaultSet("v2"));
  WriteIni("");
  // WriteIni already marks v1, so v4 is the second default. Both names must appear in the message,
  // in the order of the file.
  vmtest::WriteText(dir_.ini(), vmtest::ReadText(dir_.ini()) + "[v4]\nPath=/v4\nIsDefault=Yes\n");
  VersionManager vm = Loaded();
  Outcome o = vm.ApplyDefault();
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.message.find("v1, v4"), std::string::npos) << o.message;
  EXPECT_TRUE(dir_.Files(dir_.driver()).empty());
  EXPECT_EQ(vm.current(), "");
}

TEST_F(Copies, UnusableSettingsRefuseEveryCopy) {
  dir_.AddVersion("v1", DefaultSet("v1"));
  WriteIni("FileCount=500");
  // Load is called directly because Loaded expects success. 500 is above kMaxFiles, and the error
  // is kept, so SetCurrent is refused although v1 and its files exist.
  VersionManager vm;
  Outcome o = vm.Load(dir_.program());
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(vm.versions().size(), 2u);  // still listed
  EXPECT_FALSE(vm.SetCurrent("v1").ok);
  EXPECT_TRUE(dir_.Files(dir_.driver()).empty());
}

}  // namespace
}  // namespace vermgr
