// The UI seam's dialogs and plugin loading: what headless answers, which
// plugin files are refused before anything of them runs, when the windowed
// implementation is looked for, and what a scripted user can reach.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ui.h"

namespace {

namespace fs = std::filesystem;
using namespace plt;

// A dialog with a usable edit (10), a disabled edit (11) and an OK button. It counts its init
// calls, which shows whether a dialog was started at all.
class CountingDialog : public PltDialog {
 public:
  CountingDialog() {
    PltControl edit;
    edit.id = 10;
    edit.kind = PltControlKind::Edit;
    edit.maxLength = 4;
    controls.push_back(edit);
    // Copied from the first edit, so that the two differ only in id and in being enabled.
    PltControl off = edit;
    off.id = 11;
    off.enabled = false;
    controls.push_back(off);
    PltControl ok;
    ok.id = PLT_ID_OK;
    ok.kind = PltControlKind::DefaultButton;
    controls.push_back(ok);
  }
  void init() override { ++inits; }
  void command(int id, PltNotify) override {
    // 7 can be told apart from the 0 of Cancel and the -1 of a dialog that was not run.
    if (id == PLT_ID_OK) end(7);
    if (id == PLT_ID_CANCEL) end(0);
  }
  int inits = 0;
};

TEST(UiDialogs, HeadlessShowsNoDialogAndNoChooser) {
  CountingDialog d;
  EXPECT_FALSE(PLT_WindowsAvailable());
  EXPECT_EQ(PLT_RunDialog(d), -1);
  EXPECT_EQ(d.inits, 0);  // never started
  std::string path = "kept";
  EXPECT_EQ(PLT_ChooseFile({}, &path), -1);
  EXPECT_EQ(path, "kept");
}

TEST(UiDialogs, ScriptedUserReachesOnlyUsableControls) {
  // Installs itself as the current UI until the end of the test.
  PltScriptedUi ui;
  ui.QueueDialog([](PltDialog& d) {
    PLT_Type(d, 10, "\xC3\xA6\xC3\xB8\xC3\xA5xyz");  // cut at 4 characters, not bytes
    PLT_Type(d, 11, "no");
    PLT_Press(d, PLT_ID_OK);
  });
  ui.QueueDialog([](PltDialog&) {});  // a script that leaves the dialog running cancels it
  CountingDialog first, second;
  EXPECT_EQ(PLT_RunDialog(first), 7);
  EXPECT_EQ(first.inits, 1);
  // Four characters are seven bytes here, as the first three take two each in UTF-8. A cut at four
  // bytes would have left only two characters.
  EXPECT_EQ(first.text(10), "\xC3\xA6\xC3\xB8\xC3\xA5x");
  EXPECT_EQ(first.text(11), "");
  EXPECT_EQ(PLT_RunDialog(second), 0);
  // Only dialogs that had a script are recorded, so the third one below would not add to this.
  EXPECT_EQ(ui.dialogs.size(), 2u);
  CountingDialog third;
  EXPECT_EQ(PLT_RunDialog(third), -1);  // nothing queued: as headless
}

TEST(UiPlugin, FilesThatMayNotBeLoadedAreRefused) {
  // A writable array, since mkdtemp replaces the X's in place. The folder it makes has mode 0700,
  // so the refusals below come from what is put into it.
  char pattern[] = "/tmp/veldr_ui_plugin_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path garbage = dir / "garbage.so";
  std::ofstream(garbage) << "not a library";
  ::chmod(garbage.c_str(), 0644);
  const fs::path shared = dir / "shared.so";
  std::ofstream(shared) << "not a library";
  ::chmod(shared.c_str(), 0664);
  // Here the folder is at fault, not the file. The modes are set by chmod because those given at
  // creation depend on the umask.
  const fs::path open = dir / "open";
  fs::create_directories(open);
  ::chmod(open.c_str(), 0777);
  std::ofstream(open / "x.so") << "";
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {"veldr-ui-qt.so", "absolute"}, {(dir / "missing.so").string(), "cannot be read"},
      {shared.string(), "others"},    {(open / "x.so").string(), "others"},
      {garbage.string(), ""},  // the loader's own reason
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(PLT_LoadUiPlugin(c.path, &error)) << c.path;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
    // Needed for the garbage file, whose empty reason would be found in an empty error as well.
    EXPECT_FALSE(error.empty()) << c.path;
    EXPECT_EQ(PLT_CurrentUi(), PLT_HeadlessUi());
  }
  fs::remove_all(dir);
}

TEST(UiPlugin, NoWindowIsLookedForWithoutADisplay) {
  const struct {
    const char* display;
    const char* ui;
  } cases[] = {{nullptr, nullptr}, {"", nullptr}, {":0", "headless"}};
  for (const auto& c : cases) {
    ::unsetenv("WAYLAND_DISPLAY");
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    c.ui ? ::setenv("VELDR_UI", c.ui, 1) : ::unsetenv("VELDR_UI");
    // Each case stops at the display check, before the single load attempt of the process is used
    // up.
    EXPECT_FALSE(PLT_UseWindowUi());
    EXPECT_EQ(PLT_CurrentUi(), PLT_HeadlessUi());
  }
  ::unsetenv("VELDR_UI");
}

}  // namespace
