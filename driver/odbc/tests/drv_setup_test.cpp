// The setup dialogs' rules, played headless through the scripted UI seam:
// ConfigDSN with and without a window, the controls each state leaves
// usable, the options dialog's OK, the company list, the login dialog, the
// folder browser and the database chooser, and the prompts of
// SQLDriverConnect; over the ISAM double and private ODBC.INI files.
#include <gtest/gtest.h>

#include <odbcinst.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "odbc/drv_dsn.h"
#include "odbc/drv_handles.h"
#include "odbc/drv_msg.h"
#include "odbc/drv_pwstore.h"
#include "odbc/drv_setup.h"
#include "support/handle_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace odbc;
using plt::PLT_Press;
using plt::PLT_Tick;
using plt::PLT_Type;
using plt::PltDialog;
using plt::PltScriptedUi;

// These double as the ids handed to PLT_Press and looked up among a dialog's controls; 1 and 2 are
// also Win32's IDOK and IDCANCEL.
constexpr int kOk = 1;
constexpr int kCancel = 2;

// A stand-up handle that is merely non-null. The tests need it to tell "the caller has a window"
// from "it has none"; it points at nothing and must not be dereferenced.
HWND Window() { return reinterpret_cast<HWND>(1); }

// An attribute list from "a|b|c".
std::string Attributes(const char* text) {
  // ConfigDSN takes its keywords as a run of null-terminated strings closed by an empty one.
  // "DSN=New|Database=x.qdb" becomes "DSN=New", NUL, "Database=x.qdb", NUL, NUL. The separators
  // are replaced in place, so a value in a test row cannot itself contain '|'.
  std::string list = text;
  for (char& c : list)
    if (c == '|') c = '\0';
  // One NUL ends the last attribute, the second ends the list. Empty text thus still yields a
  // valid empty list of two NULs.
  list.append(2, '\0');
  return list;
}

// Sets the headless switch for the whole life of a test, so a dialog can appear only where a test
// installs a PltScriptedUi. The constructor does it rather than SetUp, so it is already in force
// when the constructor of a derived fixture such as PromptTest runs. The destructor removes the
// variable and does not bring back a value set before the test.
class SetupTest : public handletest::HandleTest {
 protected:
  SetupTest() { ::setenv("VELDR_UI", "headless", 1); }
  ~SetupTest() override { ::unsetenv("VELDR_UI"); }
};

// ---- ConfigDSN ----------------------------------------------------------------------------------

struct ConfigCase {
  const char* name;
  // The installer's request code, passed to DRV_ConfigDSN unchanged.
  WORD request;
  // Whether a parent window is passed. It is kept apart from scripted because a dialog needs both:
  // the rows cover a window without a UI and a UI without a window.
  bool window;
  bool scripted;  // a UI that shows dialogs is installed
  const char* attributes;
  // What the user does in the dialog; nullptr means that no dialog may appear. A row with a script
  // must also set scripted, because the loop queues the script on the UI object without checking
  // that there is one.
  PltScriptedUi::Script script;
  // ConfigDSN's own result, 1 for done and 0 for refused or cancelled.
  BOOL result;
  // After the call: {section, key, value} ("" for a key or section that is gone).
  std::vector<std::vector<const char*>> expect;
};

// The rows run in order on the same INI files, so later ones see what earlier ones left. The first
// row renames DEMO to DEMO2, which is why the cancel row works on DEMO_TOO and why the checks
// after the loop look for DEMO2. A new row must not reuse a section that an earlier one has
// renamed or removed.
TEST_F(SetupTest, ConfigDsnByRequestWindowAndDialog) {
  const ConfigCase cases[] = {
      {"CONFIG with a window renames on OK",
       ODBC_CONFIG_DSN,
       true,
       true,
       "DSN=DEMO",
       [](PltDialog& d) {
         EXPECT_EQ(d.text(DSN_IDC_DATABASE), "demo.qdb");  // the stored settings
         PLT_Type(d, DSN_IDC_DSN, "DEMO2");
         PLT_Press(d, kOk);
       },
       1,
       {{"DEMO2", "Database", "demo.qdb"}, {"DEMO2", "CN", "SAMPLE"}, {"DEMO", "Database", ""}}},
      {"ADD with a window and a name typed",
       ODBC_ADD_DSN,
       true,
       true,
       "",
       [](PltDialog& d) {
         // Only the name and the database are typed, yet CSF is expected as "No" afterwards: a
         // confirmed dialog stores its own state too. The row without a window expects CSF to stay
         // absent.
         PLT_Type(d, DSN_IDC_DSN, "Fresh");
         PLT_Type(d, DSN_IDC_DATABASE, "f.qdb");
         PLT_Press(d, kOk);
       },
       1,
       {{"Fresh", "Database", "f.qdb"}, {"Fresh", "CSF", "No"}}},
      {"ADD with a window confirmed without a name writes nothing and fails",
       ODBC_ADD_DSN,
       true,
       true,
       "Database=x.qdb",
       [](PltDialog& d) { PLT_Press(d, kOk); },
       0,
       {}},
      {"CONFIG with a window cancelled",
       ODBC_CONFIG_DSN,
       true,
       true,
       "DSN=DEMO_TOO",
       [](PltDialog& d) {
         // The change is typed before Cancel so that the row would notice a dialog that writes
         // while it is being edited, not just one that writes at the end.
         PLT_Type(d, DSN_IDC_DATABASE, "changed.qdb");
         PLT_Press(d, kCancel);
       },
       0,
       {{"DEMO_TOO", "Database", "demo.qdb"}}},
      {"ADD without a window writes the given keys only",
       ODBC_ADD_DSN,
       false,
       true,
       "DSN=New|Database=x.qdb",
       nullptr,
       1,
       {{"New", "Database", "x.qdb"}, {"New", "CSF", ""}, {"New", "CN", ""}}},
      {"ADD with a window but headless acts as without one",
       ODBC_ADD_DSN,
       true,
       false,
       "DSN=Head|Database=h.qdb",
       nullptr,
       1,
       {{"Head", "Database", "h.qdb"}, {"Head", "CSF", ""}}},
      {"ADD headless without a name", ODBC_ADD_DSN, true, false, "Database=x.qdb", nullptr, 0, {}},
      {"REMOVE without a name",
       ODBC_REMOVE_DSN,
       false,
       false,
       "",
       nullptr,
       0,
       {{"DEMO_TOO", "Database", "demo.qdb"}}},
      {"REMOVE with a name",
       ODBC_REMOVE_DSN,
       false,
       false,
       "DSN=OTHER_DB",
       nullptr,
       1,
       {{"OTHER_DB", "Database", ""}}},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each row gets a UI of its own or none. One kept from an
    // earlier row would turn the headless rows into scripted ones and carry its dialog count
    // along.
    std::unique_ptr<PltScriptedUi> ui;
    if (c.scripted) ui = std::make_unique<PltScriptedUi>();
    if (c.script) ui->QueueDialog(c.script);
    // Held in a named string because DRV_ConfigDSN gets a pointer into it, which has to stay valid
    // during the call.
    const std::string attributes = Attributes(c.attributes);
    EXPECT_EQ(DRV_ConfigDSN(c.window ? Window() : nullptr, c.request, "Veldr", attributes.data()),
              c.result);
    if (ui) {
      // A UI without a script must have shown nothing. This is what proves that ADD without a
      // window asks no question even though a dialog could have been shown.
      EXPECT_EQ(ui->dialogs.size(), c.script ? 1u : 0u);
    }
    // The result alone does not tell whether anything was written, so each row is also judged by
    // the file. An empty expect list, as in the rows that add without a name, checks the result
    // and the dialog count only.
    for (const auto& e : c.expect) EXPECT_EQ(IniKey(e[0], e[1]), e[2]) << e[0] << "." << e[1];
  }
  // The renamed data source took its stored password along.
  EXPECT_EQ(Stored("DEMO2"), "secret");
  EXPECT_EQ(Stored("DEMO"), "<none>");
}

// ---- The setup dialog's controls ----------------------------------------------------------------

struct ControlsCase {
  // One state of the settings, made of the three inputs varied here: whether the session is
  // shared, where the settings came from, and the CSF value.
  const char* name;
  bool shared;
  std::uint16_t source;
  const char* csf;
  std::vector<int> usable;  // every other control of the dialog is disabled
};

TEST_F(SetupTest, SetupControlsUsableByState) {
  // Despite its name this is the set for a local database, not the full range: 507 and 508 are
  // left out. The server row has those two and loses 510 instead, and the DRIVER row is this list
  // without 501 and 502.
  const std::vector<int> all = {501, 502, 503, 504, 505, 506, 509,    510,
                                511, 512, 513, 514, 515, kOk, kCancel};
  const ControlsCase cases[] = {
      {"a local database", false, DSN_SOURCE_DSN, "No", all},
      {"a server",
       false,
       DSN_SOURCE_DSN,
       "Yes",
       {501, 502, 503, 504, 505, 506, 507, 508, 509, 511, 512, 513, 514, 515, kOk, kCancel}},
      {"DRIVER first",
       false,
       DSN_SOURCE_DRIVER,
       "No",
       {503, 504, 505, 506, 509, 510, 511, 512, 513, 514, 515, kOk, kCancel}},
      {"a shared session", true, DSN_SOURCE_DSN, "Yes", {515, kOk, kCancel}},
  };
  for (const ControlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    DsnSettings s;
    DSN_SetValue(s, DSN_KEY_DSN, "DEMO");
    DSN_SetValue(s, DSN_KEY_CSF, c.csf);
    s.source = c.source;
    s.shared_session = c.shared;
    // The dialog works on the caller's settings and writes to them on OK, so s has to be complete
    // before this line and has to outlive d.
    DsnSetupDialog d(s);
    // init() puts the controls into their starting state without running the dialog, so the state
    // can be read with no UI installed.
    d.init();
    for (const plt::PltControl& control : d.controls) {
      // A control with id 0 cannot be told from others of that id, so the lists do not speak of
      // it.
      if (control.id == 0) continue;
      const bool usable = std::find(c.usable.begin(), c.usable.end(), control.id) != c.usable.end();
      // Compared both ways: a control that is wrongly enabled fails just like one that is wrongly
      // disabled. A control newly added to the dialog therefore has to be entered in the rows
      // where it is usable.
      EXPECT_EQ(control.enabled, usable) << control.id;
    }
    // The radio button follows CSF even where it is disabled: the shared row, with CSF "Yes",
    // still shows the server as chosen.
    EXPECT_EQ(d.checked(DSN_IDC_SERVER), std::string(c.csf) == "Yes");
  }
}

// Presses go straight to the dialog object after init(), with no UI between. Going to the server
// and back shows that each press undoes the other's enabling, not just that the first one works.
TEST_F(SetupTest, ConnectionRadiosSwitchTheFieldPairs) {
  DsnSettings s;
  DsnSetupDialog d(s);
  d.init();
  PLT_Press(d, DSN_IDC_SERVER);
  EXPECT_TRUE(d.checked(DSN_IDC_SERVER));
  EXPECT_FALSE(d.checked(DSN_IDC_LOCAL));
  EXPECT_TRUE(d.enabled(DSN_IDC_SERVER_NAME) && d.enabled(DSN_IDC_NET_TYPE));
  EXPECT_FALSE(d.enabled(DSN_IDC_BROWSE_DATABASE));
  PLT_Press(d, DSN_IDC_LOCAL);
  // With || inside EXPECT_FALSE both fields have to be disabled; one that is left enabled fails
  // the check.
  EXPECT_FALSE(d.enabled(DSN_IDC_SERVER_NAME) || d.enabled(DSN_IDC_NET_TYPE));
  EXPECT_TRUE(d.enabled(DSN_IDC_BROWSE_DATABASE));
  PLT_Press(d, kOk);
  // The settings started out empty, so this "No" was written by OK from the radio button pressed
  // last.
  EXPECT_EQ(s.value(DSN_KEY_CSF), "No");
}

// ---- The options dialog -------------------------------------------------------------------------

TEST_F(SetupTest, OptionsOkChangesOnlyWhatTheUserTouched) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, const char*>> stored;
    // Only the user's changes; the loop below adds the press on OK, so a row must not end the
    // dialog itself.
    PltScriptedUi::Script play;
    std::vector<std::pair<int, const char*>> after;  // changed slots only
  };
  const Case cases[] = {
      {"an empty data source, untouched", {}, [](PltDialog&) {}, {}},
      {"every option set, untouched",
       {{DSN_KEY_QTYESNO, "No"}, {DSN_KEY_QT, "30"}, {DSN_KEY_OPT, "Text"}, {DSN_KEY_RO, "Yes"}},
       [](PltDialog&) {},
       {}},
      {"the time-out switched on",
       {},
       [](PltDialog& d) {
         EXPECT_FALSE(d.checked(DSN_IDC_QUERY_TIMEOUT_ON));  // empty means off
         PLT_Tick(d, DSN_IDC_QUERY_TIMEOUT_ON, true);
         PLT_Type(d, DSN_IDC_QUERY_TIMEOUT, "45");
       },
       {{DSN_KEY_QTYESNO, "Yes"}, {DSN_KEY_QT, "45"}}},
      {"the option type picked",
       {},
       [](PltDialog& d) {
         // The list shows a default although the slot is empty. The untouched row above demands
         // that OK leaves such a slot empty, so what is displayed must not be stored unless the
         // user picked it.
         EXPECT_EQ(d.control(DSN_IDC_OPTION_TYPE)->selection, 0);  // "Integer", the default
         plt::PLT_Pick(d, DSN_IDC_OPTION_TYPE, 1);
       },
       {{DSN_KEY_OPT, "Text"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DsnSettings s;
    for (const auto& [key, value] : c.stored) DSN_SetValue(s, key, value);
    // A copy taken before the dialog runs, because OK changes s in place and the comparison needs
    // the old values.
    std::vector<DsnSlot> before(std::begin(s.slots), std::end(s.slots));
    PltScriptedUi ui;
    // Capturing by reference is fine here, since the script is played by PLT_RunDialog further
    // down, while c is still alive.
    ui.QueueDialog([&](PltDialog& d) {
      c.play(d);
      PLT_Press(d, kOk);
    });
    DsnOptionsDialog d(s);
    EXPECT_EQ(plt::PLT_RunDialog(d), 0);  // OK ends with 0 too
    // Every slot is compared, not just those of the options dialog, so a stray write anywhere
    // shows up. For the time-out row the two slots in after are expected as "Yes" and "45", and
    // each other slot as it was in before.
    for (int key = 0; key < DSN_KEY_COUNT; ++key) {
      std::string want = before[key].value;
      for (const auto& [k, v] : c.after)
        if (k == key) want = v;
      EXPECT_EQ(s.value(key), want) << DSN_IniKey(key);
    }
  }
}

TEST_F(SetupTest, SharedSessionLeavesOnlyReadOnlyAndBlobsInOptions) {
  DsnSettings s;
  s.shared_session = true;
  DsnOptionsDialog d(s);
  d.init();
  for (const plt::PltControl& c : d.controls) {
    if (c.id == 0) continue;
    // An equality between two conditions, so it demands that these four are enabled and also that
    // each other control with an id is disabled.
    EXPECT_EQ(c.enabled, c.id == DSN_IDC_READ_ONLY || c.id == DSN_IDC_BLOB_ENABLE || c.id == kOk ||
                             c.id == kCancel)
        << c.id;
  }
}

// ---- Company, login ----------------------------------------------------------------------------

TEST_F(SetupTest, CompanyListPreselectsByPrefix) {
  // Given out of order and in mixed case on purpose. Sorted without regard to case they read
  // Alpha, main office, Marketing, Test; a plain byte order would put "main office" last.
  isam.companies = {"Test", "Marketing", "main office", "Alpha"};
  struct Case {
    // What stands in the company field when the list opens. "ma" fits two names and takes the
    // first in list order, "MAR" fits only Marketing, and both an empty text and "zz", which fits
    // nothing, fall back to the first entry.
    const char* typed;
    const char* selected;
  } cases[] = {{"ma", "main office"}, {"MAR", "Marketing"}, {"", "Alpha"}, {"zz", "Alpha"}};
  sql::IsamSession* session = isam.OpenSession();
  for (const Case& c : cases) {
    std::string company = c.typed;
    DsnCompanyDialog d(session, company);
    d.init();
    const plt::PltControl* list = d.control(DSN_IDC_COMPANY_LIST);
    ASSERT_EQ(list->items.size(), 4u);
    EXPECT_EQ(list->items[0].text, "Alpha");  // letter case ignored in the order
    // Has to stop the test, because a selection of -1 would become a huge index in the cast below.
    ASSERT_GE(list->selection, 0);
    EXPECT_EQ(list->items[static_cast<std::size_t>(list->selection)].text, c.selected) << c.typed;
    // A double click on the list counts as OK: the preselected name replaces the typed prefix, so
    // "ma" ends up as "main office".
    PLT_Press(d, DSN_IDC_COMPANY_LIST, plt::PltNotify::DoubleClick);
    EXPECT_EQ(company, c.selected);
  }
}

TEST_F(SetupTest, CompanyButtonUsesASessionOfItsOwnAndKeepsTheTypedLogin) {
  PltScriptedUi ui;
  // The stored login is refused: the login dialog comes, then the list.
  isam.users["tester"] = "changed";
  // Dialogs are played in the order they are queued. If the company list came before the login,
  // the title check in this script would fail.
  ui.QueueDialog([](PltDialog& d) {
    EXPECT_EQ(d.title, "Dravix Login");
    PLT_Type(d, DSN_IDC_PASSWORD, "changed");
    PLT_Press(d, kOk);
  });
  ui.QueueDialog([](PltDialog& d) {
    EXPECT_EQ(d.title, "Dravix Company");
    PLT_Press(d, kOk);
  });
  DsnSettings s;
  DSN_SetValue(s, DSN_KEY_DSN, "DEMO");
  DSN_ReadOdbcIni(s);
  // Set after the INI values are read, so that the prefix "te" and not the stored company is what
  // the list opens on. OK then takes the preselected "Test Company".
  DSN_SetValue(s, DSN_KEY_CN, "te");
  // Closed sessions are counted from here on. Both calls below must raise the count by exactly
  // one, whether they succeed or are cancelled; a lower count would mean a session left open.
  const int before = closes;
  EXPECT_EQ(DSN_ChooseCompany(s), 0);
  EXPECT_EQ(s.value(DSN_KEY_CN), "Test Company");
  EXPECT_EQ(s.value(DSN_KEY_PWD), "secret");  // the typed password stays in the dialog
  EXPECT_EQ(closes, before + 1);

  // Cancel at the login: closed, nothing chosen.
  ui.QueueDialog([](PltDialog& d) { PLT_Press(d, kCancel); });
  // The settings still hold the refused "secret", so the second call has to ask for the login
  // again and meets the Cancel queued above.
  EXPECT_EQ(DSN_ChooseCompany(s), -1);
  EXPECT_EQ(s.value(DSN_KEY_CN), "Test Company");
  EXPECT_EQ(closes, before + 2);
}

TEST_F(SetupTest, LoginDialogKeepsLongPasswords) {
  // Built from the limit itself, so the last row tests the exact border whatever its value: three
  // more characters are typed and must be cut off. The 200-character row also demands that the
  // limit is not lowered below 200.
  const std::string longest(DSN_LOGIN_MAX, 'p');
  const struct {
    std::string typed;
    std::string kept;
  } cases[] = {{"short", "short"},
               {std::string(200, 'p'), std::string(200, 'p')},
               {longest + "xyz", longest}};
  for (const auto& c : cases) {
    std::string user = "tester", password = "old";
    // The dialog keeps hold of both strings and writes the password back on OK, so they must
    // outlive it.
    DsnLoginDialog d(user, password);
    d.init();
    EXPECT_EQ(d.focus, DSN_IDC_USER_ID);
    EXPECT_EQ(d.text(DSN_IDC_PASSWORD), "old");
    EXPECT_EQ(d.control(DSN_IDC_PASSWORD)->kind, plt::PltControlKind::Password);
    PLT_Type(d, DSN_IDC_PASSWORD, c.typed);
    PLT_Press(d, kOk);
    // OK ends this dialog with 1, unlike the options dialog, which ends with 0.
    EXPECT_EQ(d.result(), 1);
    EXPECT_EQ(password, c.kept);
  }
}

// ---- Folder browser and database chooser --------------------------------------------------------

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/veldr_folders_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Each name serves a rule: "a" below a/b repeats a name of its own path, ".config" must be
    // hidden, "Zed" and "alpha" tell an order that ignores case from a byte order, and "x" gives
    // the inner "a" something to show.
    for (const char* p : {"a/b/a/x", "a/b/c", "a/b/a/.config", "a/b/Zed", "a/b/alpha"})
      fs::create_directories(root_ / p);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The entries' names and levels after the root's own chain.
  std::vector<std::pair<std::string, int>> Tail(const DsnFolderDialog& d) {
    std::vector<std::pair<std::string, int>> out;
    // A path's components include its root, so /tmp/veldr_folders_XXXXXX counts three: "/", "tmp"
    // and the folder. The same number is the index and the level of the first entry below the
    // temporary folder.
    const std::size_t skip = static_cast<std::size_t>(std::distance(root_.begin(), root_.end()));
    for (std::size_t i = skip; i < d.entries().size(); ++i)
      out.push_back({d.entries()[i].name, d.entries()[i].level});
    return out;
  }
  fs::path root_;
};

TEST_F(FolderTest, ChainSubfoldersAndTheFirstOccurrenceRule) {
  // Compared at the end: browsing must not change the directory of the process.
  const fs::path before = fs::current_path();
  std::string chosen = "untouched";
  DsnFolderDialog d((root_ / "a" / "b").string(), &chosen);
  const int depth = static_cast<int>(std::distance(root_.begin(), root_.end()));
  using Entries = std::vector<std::pair<std::string, int>>;
  // The chain: the root first, the current folder last; then its
  // subfolders in name order, letter case ignored, without ".config".
  EXPECT_EQ(d.entries()[0].name, "/");
  EXPECT_EQ(Tail(d), (Entries{{"a", depth},
                              {"b", depth + 1},
                              {"a", depth + 2},
                              {"alpha", depth + 2},
                              {"c", depth + 2},
                              {"Zed", depth + 2}}));
  // With a depth of 3, entry 4 is "b", the folder being shown, and entry 3 is the "a" above it.
  EXPECT_EQ(d.entries()[static_cast<std::size_t>(depth + 1)].picture, DSN_PICTURE_CURRENT);
  EXPECT_EQ(d.entries()[static_cast<std::size_t>(depth)].picture, DSN_PICTURE_ANCESTOR);

  // open() takes an index into the entries. It rebuilds the list, so the same index can mean
  // another entry afterwards.
  ASSERT_TRUE(d.open(depth + 2));  // the subfolder "a": now .../a/b/a
  EXPECT_EQ(d.folder(), (root_ / "a" / "b" / "a").string());
  EXPECT_EQ(Tail(d), (Entries{{"a", depth}, {"b", depth + 1}, {"a", depth + 2}, {"x", depth + 3}}));
  EXPECT_FALSE(d.open(depth + 2));  // the current folder leads nowhere
  ASSERT_TRUE(d.open(depth));       // an "a" of the chain: the first one is meant
  EXPECT_EQ(d.folder(), (root_ / "a").string());
  ASSERT_TRUE(d.open(0));
  EXPECT_EQ(d.folder(), "/");

  PLT_Press(d, kCancel);
  EXPECT_EQ(chosen, "untouched");
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(FolderTest, AMissingOrRelativeFolderStartsAtTheCurrentOne) {
  for (const char* start : {"", "relative/path", "/no/such/folder"}) {
    // With no output string the dialog can still be built and browsed; only the starting folder
    // matters here.
    DsnFolderDialog d(start, nullptr);
    EXPECT_EQ(d.folder(), fs::current_path().string()) << start;
    EXPECT_FALSE(d.entries().empty());
  }
}

TEST_F(FolderTest, BrowsingHandsTheFolderOutOnOkOnly) {
  PltScriptedUi ui;
  const int depth = static_cast<int>(std::distance(root_.begin(), root_.end()));
  ui.QueueDialog([&](PltDialog& d) {
    // Counted from the sorted list: a, b, a, alpha, c stand at depth to depth + 4. A folder added
    // to SetUp that sorts before "c" would shift this index.
    plt::PLT_Pick(d, DSN_IDC_FOLDERS, depth + 4);  // "c"
    PLT_Press(d, DSN_IDC_FOLDERS, plt::PltNotify::DoubleClick);
    PLT_Press(d, kOk);
  });
  ui.QueueDialog([&](PltDialog& d) {
    // No entry is picked first, so the double click falls on whatever is selected at the start.
    // Whatever it does, Cancel has to leave the caller's string alone.
    PLT_Press(d, DSN_IDC_FOLDERS, plt::PltNotify::DoubleClick);
    PLT_Press(d, kCancel);
  });
  // Both input and output: the browser starts here and, on OK, leaves the chosen folder here, from
  // where the second call starts.
  std::string folder = (root_ / "a" / "b").string();
  EXPECT_EQ(DSN_BrowseProgramFolder(&folder), 1);
  EXPECT_EQ(folder, (root_ / "a" / "b" / "c").string());
  EXPECT_EQ(DSN_BrowseProgramFolder(&folder), 0);
  EXPECT_EQ(folder, (root_ / "a" / "b" / "c").string());
}

// The separator before the name is dropped unless it belongs to a root: "/data/db.qdb" gives
// "/data", but "/db.qdb" keeps "/" and "C:\db.qdb" keeps "C:\". A bare name has an empty folder,
// and a trailing separator an empty name.
TEST(DsnSplitPath, FolderAndName) {
  const struct {
    const char* path;
    const char* folder;
    const char* file;
  } cases[] = {{"/data/db.qdb", "/data", "db.qdb"},
               {"/db.qdb", "/", "db.qdb"},
               {"C:\\Data\\db.qdb", "C:\\Data", "db.qdb"},
               {"C:\\db.qdb", "C:\\", "db.qdb"},
               {"db.qdb", "", "db.qdb"},
               {"/data/", "/data", ""}};
  for (const auto& c : cases) {
    std::string folder, file;
    DSN_SplitPath(c.path, &folder, &file);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(file, c.file) << c.path;
  }
}

TEST(DsnDatabaseFile, ChosenFileBecomesTheSettingUnlessTooLong) {
  PltScriptedUi ui;
  DsnSettings s;
  DSN_SetValue(s, DSN_KEY_DATABASE, "/data/old.qdb");
  // The first argument is the outcome of the file dialog, 1 for a chosen file and 0 for Cancel.
  ui.QueueFile(1, "/data/new.qdb");
  EXPECT_EQ(DSN_BrowseDatabaseFile(s), 1);
  EXPECT_EQ(s.value(DSN_KEY_DATABASE), "/data/new.qdb");
  ASSERT_EQ(ui.fileRequests.size(), 1u);
  EXPECT_EQ(ui.fileRequests[0].title, "Dravix Database");
  // The old setting is split to open the file dialog where the current database lies, with its
  // name filled in.
  EXPECT_EQ(ui.fileRequests[0].folder, "/data");
  EXPECT_EQ(ui.fileRequests[0].name, "old.qdb");
  EXPECT_EQ(ui.fileRequests[0].filters.at(0).second, "*.qdb");

  // 301 characters, above the limit of 256. The path is refused whole rather than cut: the call
  // reports 0, the earlier setting stays and one message is shown.
  ui.QueueFile(1, "/" + std::string(300, 'd'));
  EXPECT_EQ(DSN_BrowseDatabaseFile(s), 0);
  EXPECT_EQ(s.value(DSN_KEY_DATABASE), "/data/new.qdb");
  ASSERT_EQ(ui.shown.size(), 1u);
  // The user reads a sentence of the string table, not an id.
  EXPECT_EQ(ui.shown[0].text, DSN_LoadString(DRV_STR_PATH_TOO_LONG));
  EXPECT_NE(ui.shown[0].text.find("longer than the 256 characters"), std::string::npos);
  // The style also carries other flags, such as the buttons, so the icon bits are masked out
  // before comparing.
  EXPECT_EQ(ui.shown[0].style & plt::PLT_MB_ICONMASK, plt::PLT_MB_ICONEXCLAMATION);

  ui.QueueFile(0);
  EXPECT_EQ(DSN_BrowseDatabaseFile(s), 0);
}

// ---- SQLDriverConnect's prompts -----------------------------------------------------------------

class PromptTest : public SetupTest {
 protected:
  // Runs after SetupTest's constructor, so the headless switch is already set. The checks are
  // EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  PromptTest() {
    SQLHENV env = nullptr;
    EXPECT_EQ(DRV_AllocEnv(&env), SQL_SUCCESS);
    SQLHDBC dbc = nullptr;
    EXPECT_EQ(DRV_AllocConnect(static_cast<OdbcEnvironment*>(env), &dbc), SQL_SUCCESS);
    dbc_ = static_cast<OdbcConnection*>(dbc);
  }
  SQLRETURN DriverConnect(const char* in, SQLUSMALLINT completion, bool window = true) {
    // Cleared on each call, so that Out() cannot show the string of an earlier connection when
    // this one fails before writing.
    out_[0] = '\0';
    SQLSMALLINT length = 0;
    return DRV_DriverConnect(dbc_, window ? Window() : nullptr,
                             reinterpret_cast<const SQLCHAR*>(in), SQL_NTS, out_, sizeof out_,
                             &length, completion);
  }
  std::string Out() const { return reinterpret_cast<const char*>(out_); }
  OdbcConnection* dbc_;
  SQLCHAR out_[1024];
};

TEST_F(PromptTest, SetupDialogByCompletionMode) {
  const struct {
    const char* name;
    const char* in;
    SQLUSMALLINT completion;
    bool dialog;
  } cases[] = {
      {"PROMPT always asks", "DSN=DEMO", SQL_DRIVER_PROMPT, true},
      {"COMPLETE of a complete source does not", "DSN=DEMO", SQL_DRIVER_COMPLETE, false},
      {"COMPLETE of a source that cannot open asks", "DSN=NONE", SQL_DRIVER_COMPLETE, true},
      {"COMPLETE_REQUIRED likewise", "DSN=NONE", SQL_DRIVER_COMPLETE_REQUIRED, true},
      {"NOPROMPT never asks", "DSN=NONE", SQL_DRIVER_NOPROMPT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PltScriptedUi ui;
    // Cancel is queued even for the rows that expect no dialog. One that appears against the rule
    // is then answered and counted, and fails the check below.
    ui.QueueDialog([](PltDialog& d) { PLT_Press(d, kCancel); });
    const SQLRETURN rc = DriverConnect(c.in, c.completion);
    EXPECT_EQ(ui.dialogs.size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
      EXPECT_EQ(rc, SQL_NO_DATA_FOUND);
    }
    // The rows share one connection, which has to be closed before the next row can connect.
    if (rc == SQL_SUCCESS) DRV_Disconnect(dbc_);
  }
}

TEST_F(PromptTest, SetupDialogCompletesTheConnection) {
  PltScriptedUi ui;
  ui.QueueDialog([](PltDialog& d) {
    PLT_Type(d, DSN_IDC_DATABASE, "demo.qdb");
    PLT_Type(d, DSN_IDC_COMPANY, "SAMPLE");
    PLT_Type(d, DSN_IDC_USER_ID, "tester");
    PLT_Type(d, DSN_IDC_PASSWORD, "secret");
    PLT_Press(d, kOk);
  });
  ASSERT_EQ(DriverConnect("DSN=NONE", SQL_DRIVER_COMPLETE), SQL_SUCCESS);
  EXPECT_NE(Out().find("Database=demo.qdb"), std::string::npos) << Out();
  EXPECT_EQ(IniKey("NONE", "Database"), "");  // a prompt writes nothing
}

TEST_F(PromptTest, PromptBesideTheSharedSessionLocksAllButTheOptions) {
  // Opens the session that the second connection will join. Both connections must come from the
  // same environment, since that is where the sharing is counted.
  ASSERT_EQ(DriverConnect("DSN=DEMO", SQL_DRIVER_NOPROMPT, false), SQL_SUCCESS);
  SQLHDBC second = nullptr;
  ASSERT_EQ(DRV_AllocConnect(dbc_->environment, &second), SQL_SUCCESS);
  PltScriptedUi ui;
  ui.QueueDialog([](PltDialog& d) {
    EXPECT_EQ(d.text(DSN_IDC_DATABASE), "demo.qdb");  // the session's, not the source's
    EXPECT_FALSE(d.enabled(DSN_IDC_DSN) || d.enabled(DSN_IDC_DATABASE) ||
                 d.enabled(DSN_IDC_COMPANY) || d.enabled(DSN_IDC_PASSWORD));
    EXPECT_TRUE(d.enabled(DSN_IDC_OPTIONS));
    PLT_Press(d, kOk);
  });
  SQLCHAR out[512];
  SQLSMALLINT length = 0;
  // Called directly because the DriverConnect helper is bound to dbc_. The string names OTHER_DB,
  // yet the dialog has to show the database of the open session.
  EXPECT_EQ(DRV_DriverConnect(static_cast<OdbcConnection*>(second), Window(),
                              reinterpret_cast<const SQLCHAR*>("DSN=OTHER_DB"), SQL_NTS, out,
                              sizeof out, &length, SQL_DRIVER_PROMPT),
            SQL_SUCCESS);
  EXPECT_EQ(ui.dialogs.size(), 1u);
  EXPECT_EQ(dbc_->environment->shared_count, 2);
}

TEST_F(PromptTest, LoginPromptsUpToThreeTimes) {
  const struct {
    const char* name;
    // More may be queued than is played: the fourth entry, "never", would be used only if a fourth
    // prompt came.
    std::vector<const char*> typed;  // nullptr: Cancel
    SQLRETURN rc;
    MsgNumber message;
  } cases[] = {
      {"right at the third prompt", {"bad1", "bad2", "anna-pw"}, SQL_SUCCESS, 0},
      {"wrong three times", {"bad1", "bad2", "bad3", "never"}, SQL_ERROR, 10},
      {"cancelled", {nullptr}, SQL_ERROR, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PltScriptedUi ui;
    // typed is captured by value because the script is played after this loop has ended, when the
    // loop variable is gone.
    for (const char* typed : c.typed)
      ui.QueueDialog([typed](PltDialog& d) {
        if (!typed) return PLT_Press(d, kCancel);
        EXPECT_EQ(d.title, "Dravix Login");
        PLT_Type(d, DSN_IDC_USER_ID, "anna");
        PLT_Type(d, DSN_IDC_PASSWORD, typed);
        PLT_Press(d, kOk);
      });
    // The password in the string is already wrong, so the first attempt fails before any prompt
    // and the three dialogs come on top of it.
    EXPECT_EQ(DriverConnect("DSN=DEMO;UID=anna;PWD=wrong", SQL_DRIVER_COMPLETE), c.rc);
    EXPECT_EQ(dbc_->error.message, c.message);
    EXPECT_LE(ui.dialogs.size(), 3u);
    if (c.rc == SQL_SUCCESS) {
      // The completed string must carry the password that worked, not the "wrong" that was passed
      // in.
      EXPECT_NE(Out().find("PWD=anna-pw;"), std::string::npos) << Out();
      DRV_Disconnect(dbc_);
    }
  }
}

TEST_F(PromptTest, UnknownCompanyBringsTheCompanyList) {
  PltScriptedUi ui;
  ui.QueueDialog([](PltDialog& d) {
    EXPECT_EQ(d.title, "Dravix Company");
    plt::PLT_Pick(d, DSN_IDC_COMPANY_LIST, 1);
    PLT_Press(d, kOk);
  });
  ASSERT_EQ(DriverConnect("DSN=NO_COMPANY", SQL_DRIVER_COMPLETE), SQL_SUCCESS);
  EXPECT_NE(Out().find("CN=Test Company;"), std::string::npos) << Out();
  DRV_Disconnect(dbc_);
  // Without a window the company is not asked for.
  EXPECT_EQ(DriverConnect("DSN=NO_COMPANY", SQL_DRIVER_COMPLETE, false), SQL_ERROR);
  EXPECT_EQ(dbc_->error.message, ISAM_ERR_UNKNOWN_COMPANY);
}

}  // namespace
