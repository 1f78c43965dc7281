// ini_test.cpp: reading the Windows-ini form and writing it back with the
// untouched lines kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>

#include "vermgr/ini.h"
#include "support/vm_fixture.h"

namespace vermgr {
namespace {

IniFile Parsed(std::string_view text) {
  IniFile ini;
  std::string error;
  EXPECT_TRUE(ini.Parse(text, &error)) << error;
  return ini;
}

TEST(IniRead, LookupsFollowTheProfileRules) {
  IniFile ini = Parsed(
      "\xEF\xBB\xBF"
      "Orphan=before any section\r\n"
      "[Settings]\r\n"
      "  ODBCDriverPath =  /opt/drv  \r\n"
      "; FileCount=9\r\n"
      "FileCount=2\r\n"
      "filecount=7\r\n"
      "no equals sign here\r\n"
      "[v1] trailing text\r\n"
      "Description=\"  quoted  \"\r\n"
      "Path='/x'\r\n"
      "Odd=\"half\r\n"
      "[SETTINGS]\r\n"
      "File1=a.so\r\n"
      "[\r\n"
      "Empty=\r\n");
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Settings", "v1", ""}));
  struct Case {
    const char *section, *key, *want;
  } cases[] = {
      {"settings", "odbcdriverpath", "/opt/drv"},  // names without letter case, values trimmed
      {"Settings", "FileCount", "2"},              // a comment is no key; the first key holds
      {"Settings", "File1", "a.so"},               // a repeated section is the same section
      {"v1", "Description", "  quoted  "},         // one pair of quotes comes off
      {"v1", "Path", "/x"},
      {"v1", "Odd", "\"half"},
      {"", "Empty", ""},
      {"Settings", "Orphan", "<none>"},  // lines before the first section carry no key
      {"v1", "no equals sign here", "<none>"},
      {"v2", "Path", "<none>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ini.Get(c.section, c.key, "<none>"), c.want) << c.section << "/" << c.key;
  EXPECT_TRUE(ini.HasKey("", "Empty"));
  EXPECT_FALSE(ini.HasKey("v1", "IsDefault"));
}

TEST(IniRead, RefusesWhatIsNoSettingsFile) {
  IniFile ini;
  std::string error;
  EXPECT_FALSE(ini.Parse(std::string_view("[a]\nk=v\0w\n", 11), &error));
  EXPECT_NE(error.find("NUL"), std::string::npos);
  EXPECT_FALSE(ini.Parse(std::string(kMaxIniBytes + 1, 'x'), &error));
  EXPECT_NE(error.find("larger"), std::string::npos);
}

TEST(IniWrite, ChangesOnlyTheLinesItSets) {
  IniFile ini = Parsed(
      "; versions of the driver\r\n"
      "[A]\r\n"
      "Path = /a\r\n"
      "ISDEFAULT = Yes\r\n"
      "\r\n"
      "; the next one\r\n"
      "[B]\r\n"
      "Path=/b\r\n");
  ASSERT_TRUE(ini.Set("a", "IsDefault", "No"));   // replaced in place, keeps its place
  ASSERT_TRUE(ini.Set("b", "IsDefault", "Yes"));  // a new key after the section's last
  ASSERT_TRUE(ini.Set("a", "Description", "first"));
  ASSERT_TRUE(ini.Set("C", "Path", "\"/c\""));  // a new section; quotes that would come off
  EXPECT_EQ(ini.Text(),
            "; versions of the driver\r\n"
            "[A]\r\n"
            "Path = /a\r\n"
            "IsDefault=No\r\n"
            "Description=first\r\n"
            "\r\n"
            "; the next one\r\n"
            "[B]\r\n"
            "Path=/b\r\n"
            "IsDefault=Yes\r\n"
            "\r\n"
            "[C]\r\n"
            "Path=\"\"/c\"\"\r\n");
  IniFile again = Parsed(ini.Text());
  EXPECT_EQ(again.Get("A", "IsDefault"), "No");
  EXPECT_EQ(again.Get("B", "IsDefault"), "Yes");
  EXPECT_EQ(again.Get("C", "Path"), "\"/c\"");

  // What the syntax cannot carry is refused and changes nothing.
  std::string before = ini.Text();
  for (auto [section, key, value] :
       std::initializer_list<std::array<const char*, 3>>{{"A", "K", "two\nlines"},
                                                         {"A", "K=", "v"},
                                                         {"A", ";K", "v"},
                                                         {"A", " K", "v"},
                                                         {"A]", "K", "v"},
                                                         {"", "K", "v"},
                                                         {"A", "K", "v "},
                                                         {"A", "", "v"}})
    EXPECT_FALSE(ini.Set(section, key, value)) << section << "/" << key << "/" << value;
  EXPECT_EQ(ini.Text(), before);
  // A file without a last line end keeps its form, and a key added at the end
  // gets one.
  IniFile bare = Parsed("[A]\nPath=/a");
  EXPECT_EQ(bare.Text(), "[A]\nPath=/a");
  ASSERT_TRUE(bare.Set("A", "IsDefault", "No"));
  EXPECT_EQ(bare.Text(), "[A]\nPath=/a\nIsDefault=No\n");
}

// Lines that are not set are written back byte for byte, and read the same
// after a key is added beside them.
TEST(IniWrite, OddLinesSurviveAWrite) {
  struct Case {
    const char *text, *section, *key, *want;
  } cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF[A]\nk=1\n", "A", "k", "<none>"},  // a second mark is text
      {"[A]\r\nPath=/a/\r\r", "A", "Path", "/a/"},                 // a last line ending in "\r"
      {"[A]\nk=v\r\n[\r\r\nk=w\n", "", "k", "w"},                  // mixed ends, a doubled "\r"
      {"[A]\n\n[B]\nk=\"x\"\n", "B", "k", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    IniFile ini = Parsed(c.text);
    EXPECT_EQ(ini.Text(), c.text);
    EXPECT_EQ(ini.Get(c.section, c.key, "<none>"), c.want);
    for (const std::string& s : ini.Sections()) {
      if (!ini.Set(s, "IsDefault", "Yes")) continue;
      IniFile again = Parsed(ini.Text());
      EXPECT_EQ(again.Get(c.section, c.key, "<none>"), c.want) << ini.Text();
      EXPECT_EQ(again.Get(s, "IsDefault"), "Yes");
      EXPECT_EQ(again.Sections(), ini.Sections());
    }
  }
}

TEST(IniWrite, SaveReplacesTheFileAndKeepsItsMode) {
  vmtest::Layout dir;
  vmtest::WriteText(dir.ini(), "[A]\nPath=/a\n");
  ASSERT_EQ(::chmod(dir.ini().c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(dir.ini().c_str(), &before), 0);
  IniFile ini;
  bool exists = false;
  std::string error;
  ASSERT_TRUE(ini.Load(dir.ini(), &exists, &error)) << error;
  EXPECT_TRUE(exists);
  ASSERT_TRUE(ini.Set("A", "IsDefault", "Yes"));
  ASSERT_TRUE(ini.Save(dir.ini(), &error)) << error;
  struct stat after {};
  ASSERT_EQ(::stat(dir.ini().c_str(), &after), 0);
  EXPECT_EQ(vmtest::ReadText(dir.ini()), "[A]\nPath=/a\nIsDefault=Yes\n");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  EXPECT_EQ(dir.Files(dir.program()).size(), 1u);

  // A missing file reads as an empty one; a folder cannot be read.
  std::filesystem::remove(dir.ini());
  ASSERT_TRUE(ini.Load(dir.ini(), &exists, &error));
  EXPECT_FALSE(exists);
  EXPECT_TRUE(ini.Sections().empty());
  EXPECT_FALSE(ini.Load(dir.driver(), &exists, &error));
}

}  // namespace
}  // namespace vermgr
