// cli_test.cpp: the command line, in process and through the program
// itself on a machine without a display.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

#include "vermgr/cli.h"
#include "support/vm_fixture.h"

namespace vermgr {
namespace {

using vmtest::DefaultSet;

// Runs the command line against a scratch layout with two versions and compares the exit status,
// the text and the files in the driver folder. Most checks call the function in process with
// string streams; the last test starts the real program through a shell. Each test gets a fresh
// fixture, but the steps inside a test build on the folder and settings left by the ones before.
struct CliRun {
  int status;
  std::string out, err;
};

CliRun RunCli(const vmtest::Layout& dir, std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = RunCommandLine(args, dir.program(), out, err);
  return CliRun{status, out.str(), err.str()};
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.AddVersion("v1", DefaultSet("v1"));
    dir_.AddVersion("v2", DefaultSet("v2"));
    // v2 has neither Description nor IsDefault, and its path ends in a slash, so the listing shows
    // how absent keys and an unusual path come out.
    dir_.WriteIni("[Settings]\nODBCDriverPath=" + dir_.driver().string() +
                  "\n[v1]\nDescription=First\nPath=" + (dir_.root() / "v1").string() +
                  "\nIsDefault=Yes\n[v2]\nPath=" + (dir_.root() / "v2").string() + "/\n");
  }
  vmtest::Layout dir_;
};

TEST_F(Cli, ActionsAndTheirExitStatus) {
  CliRun list = RunCli(dir_, {"--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // The missing description leaves two tabs side by side, so the path stays in the fourth column.
  EXPECT_EQ(list.out, "v1\tYes\tFirst\t" + (dir_.root() / "v1").string() + "\nv2\tNo\t\t" +
                          (dir_.root() / "v2").string() + "/\n");

  EXPECT_EQ(RunCli(dir_, {"--apply-default"}).status, 0);
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v1"));
  EXPECT_EQ(RunCli(dir_, {"--set-current", "v2"}).status, 0);
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v2"));
  EXPECT_EQ(RunCli(dir_, {"--set-default", "v2"}).status, 0);
  // "v1\tNo\t" is 6 characters long: choosing v2 must also have taken the default away from v1.
  EXPECT_EQ(RunCli(dir_, {"--list"}).out.substr(0, 6), "v1\tNo\t");
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v2"));

  CliRun unknown = RunCli(dir_, {"--set-current", "v9"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("v9"), std::string::npos);
  // In turn: a missing name, an argument too many, an unknown option, a name that is not wanted,
  // and a version without a command.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--set-current"}, {"--list", "x"}, {"--bogus"}, {"--apply-default", "v1"}, {"v1"}}) {
    CliRun r = RunCli(dir_, bad);
    EXPECT_EQ(r.status, 2) << bad[0];
    EXPECT_NE(r.err.find("usage"), std::string::npos);
  }
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v2"));
}

TEST_F(Cli, AnUnreadableIniIsReported) {
  // A folder in the ini file's place can be opened but is refused as no regular file, so the read
  // fails even for root, whom permission bits would not stop.
  std::filesystem::remove(dir_.ini());
  std::filesystem::create_directory(dir_.ini());
  CliRun r = RunCli(dir_, {"--list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not be read"), std::string::npos) << r.err;
  EXPECT_EQ(RunCli(dir_, {"--apply-default"}).status, 1);
}

// The program reads the ini file beside itself and needs no display for its
// command line.
TEST_F(Cli, TheProgramWorksWithoutADisplay) {
  std::filesystem::copy_file(VELDRVM_PROGRAM, dir_.program() / "veldrvm");
  // popen passes on standard output only, so standard error is joined to it to show the program's
  // message when a check fails.
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM= '" +
                    (dir_.program() / "veldrvm").string() + "' --set-current v2 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string out;
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives a wait status, not the exit code, so a normal exit is checked before the code is
  // taken from it.
  int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v2"));
}

}  // namespace
}  // namespace vermgr
