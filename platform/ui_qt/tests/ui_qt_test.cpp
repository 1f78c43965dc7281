// The windowed dialogs driven as a user would, with QTest on a private X
// server (the version manager's run_x.sh): type into the fields, press the
// buttons, and check what the driver made of it (odbc.ini, the store, the
// answers). Each dialog is photographed into $VELDRVM_SHOTS, the folder the
// runner names, and the picture checked.
#include <gtest/gtest.h>

#include <odbcinst.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QTimer>
#include <QtTest/QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "odbc/drv_dsn.h"
#include "odbc/drv_msg.h"
#include "odbc/drv_pwstore.h"
#include "odbc/drv_setup.h"
#include "odbc/tests/support/handle_fixture.h"
#include "sql/exe_timeout.h"
#include "ui_qt/ui_qt.h"

namespace fs = std::filesystem;
using namespace odbc;

namespace {

// Runs `step` once a modal window named `name` other than `previous` is up.
void WhenShown(const QString& name, std::function<void(QWidget*)> step,
               QWidget* previous = nullptr) {
  // The dialogs run their own event loop inside the call that opens them, so that call does not
  // return until the window closes. A test therefore arms this timer first and then makes the
  // call; the timer fires inside the dialog's loop.
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [=] {
    QWidget* w = QApplication::activeModalWidget();
    // A dialog opened from another dialog has the same object name, so without `previous` a nested
    // waiter would fire on the outer window.
    if (!w || w == previous || w->objectName() != name || !w->isVisible()) return;
    // The timer stops before the step runs, because a step can start a further event loop in which
    // it would fire again. It is deleted later since this code runs within its own signal.
    timer->stop();
    timer->deleteLater();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    QTest::qWait(50);
    step(w);
  });
  timer->start();
}

template <class T>
T* Control(QWidget* dialog, int id) {
  // ModelDialog names its widgets this way, so id 5 is found as "control_5"; labels with id 0 get
  // no name. A widget of another type than T also gives null, which Type and Press test before
  // they go on.
  T* w = dialog->findChild<T*>(QString("control_%1").arg(id));
  EXPECT_NE(w, nullptr) << "control " << id;
  return w;
}

void Type(QWidget* dialog, int id, const QString& text) {
  auto* edit = Control<QLineEdit>(dialog, id);
  ASSERT_TRUE(edit && edit->isEnabled()) << id;
  // Real key events replace the text, so the field's own maximum length applies as it would for a
  // user.
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

void Press(QWidget* dialog, int id) {
  auto* button = Control<QPushButton>(dialog, id);
  ASSERT_TRUE(button && button->isEnabled()) << id;
  // The click is delivered before this returns. If the button opens another dialog, the call comes
  // back only once that dialog has closed, so the step for it must be armed beforehand.
  QTest::mouseClick(button, Qt::LeftButton);
}

// The picture of a window, saved; it must be the window's size (for a
// dialog the size its template gives in dialog units) and show more than
// one colour.
void Photograph(QWidget* w, const char* name, QSize units = {}) {
  const char* folder = std::getenv("VELDRVM_SHOTS");
  ASSERT_TRUE(folder && folder[0]);
  const QString path = QString(folder) + "/" + name + ".png";
  ASSERT_TRUE(w->grab().save(path));
  // The picture is read back from disk, so the checks below cover the file and not just the
  // grabbed window.
  const QImage image(path);
  ASSERT_FALSE(image.isNull());
  // A grab is in device pixels: a 300 by 200 window at ratio 2 gives a 600 by 400 image.
  EXPECT_EQ(image.size(), w->size() * w->devicePixelRatio()) << name;
  // A default QSize is invalid, so callers that pass no units, such as the message box test, skip
  // this check.
  if (units.isValid()) {
    EXPECT_EQ(w->size(), QSize(plt::PLT_QtUnitsToPixelsX(units.width()),
                               plt::PLT_QtUnitsToPixelsY(units.height())))
        << name;
  }
  // Every third pixel across and down is sampled, and no further row is read once three colours
  // have turned up.
  QSet<QRgb> colours;
  for (int y = 0; y < image.height() && colours.size() < 3; y += 3)
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  EXPECT_GE(colours.size(), 3) << name << " looks empty";
}

// Installs the Qt table for the length of one test and puts the earlier one back in the
// destructor, which also runs after a failed assertion. With no usable toolkit ui_ is null and the
// headless seam is installed; each test asserts ui_ first, since its steps would otherwise wait
// for a window that never comes.
class QtDialogs : public handletest::HandleTest {
 protected:
  QtDialogs() {
    ui_ = plt::PLT_QtUi();
    previous_ = plt::PLT_SetUi(ui_);
  }
  ~QtDialogs() override { plt::PLT_SetUi(previous_); }
  const plt::PltUi* ui_;
  const plt::PltUi* previous_;
};

// A non-null handle for the DRV_ConfigDSN calls. It points at no object, so nothing may
// dereference it.
HWND Window() { return reinterpret_cast<HWND>(1); }

}  // namespace

TEST_F(QtDialogs, SetupRenamesAndOptionsOkKeepsUntouchedSettings) {
  ASSERT_NE(ui_, nullptr);
  // Set by the inner step. Without it, an options dialog that never opened would leave that step's
  // checks unrun and unnoticed.
  bool optionsSeen = false;
  WhenShown("veldr_dialog", [&](QWidget* setup) {
    EXPECT_EQ(setup->windowTitle(), "Dravix Setup");
    auto* password = Control<QLineEdit>(setup, DSN_IDC_PASSWORD);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->text(), "secret");  // the stored one, masked
    EXPECT_FALSE(password->displayText().contains("secret"));
    EXPECT_FALSE(Control<QLineEdit>(setup, DSN_IDC_SERVER_NAME)->isEnabled());  // local
    Photograph(setup, "setup", {309, 209});
    Type(setup, DSN_IDC_DSN, "DEMO2");
    Type(setup, DSN_IDC_DATABASE, "sales.qdb");
    WhenShown(
        "veldr_dialog",
        [&](QWidget* options) {
          optionsSeen = true;
          EXPECT_EQ(options->windowTitle(), "Dravix Options");
          // Settings the data source does not have show what a connection does.
          EXPECT_EQ(Control<QComboBox>(options, DSN_IDC_OPTION_TYPE)->currentText(), "Integer");
          Photograph(options, "options", {391, 114});
          Press(options, 1);
        },
        setup);
    Press(setup, DSN_IDC_OPTIONS);
    Press(setup, 1);
  });
  // The literal's explicit zero and its implicit one together form the double terminator that ends
  // an ODBC attribute list.
  EXPECT_TRUE(DRV_ConfigDSN(Window(), ODBC_CONFIG_DSN, "Veldr", "DSN=DEMO\0"));
  EXPECT_TRUE(optionsSeen);
  EXPECT_EQ(IniKey("DEMO2", "Database"), "sales.qdb");
  EXPECT_EQ(IniKey("DEMO2", "CN"), "SAMPLE");
  EXPECT_EQ(IniKey("DEMO", "Database"), "");
  // The options dialog displayed values for settings the data source lacks; OK must not write them
  // out as if they had been chosen. PWD must be absent as well: the password is expected in the
  // store, checked next.
  for (const char* key : {"QTYesNo", "OPT", "IT", "RO", "CC", "BE", "PWD"})
    EXPECT_EQ(IniKey("DEMO2", key), "") << key;
  EXPECT_EQ(Stored("DEMO2"), "secret");
}

TEST_F(QtDialogs, LoginTakesALongPassword) {
  ASSERT_NE(ui_, nullptr);
  // Long enough to show a cut: a smaller maximum length on the field would shorten the text and
  // break the comparison at the end.
  const QString typed(200, 'p');
  WhenShown("veldr_dialog", [&](QWidget* login) {
    EXPECT_EQ(login->windowTitle(), "Dravix Login");
    EXPECT_TRUE(Control<QLineEdit>(login, DSN_IDC_USER_ID)->hasFocus());
    Type(login, DSN_IDC_USER_ID, "tester");
    Type(login, DSN_IDC_PASSWORD, typed);
    Photograph(login, "login", {167, 67});
    Press(login, 1);
  });
  std::string user, password;
  EXPECT_EQ(DSN_RunLoginDialog(&user, &password), 1);
  EXPECT_EQ(user, "tester");
  EXPECT_EQ(password, typed.toStdString());
}

TEST_F(QtDialogs, CompanyButtonPreselectsByPrefix) {
  ASSERT_NE(ui_, nullptr);
  WhenShown("veldr_dialog", [&](QWidget* setup) {
    // The lower-case "te" has to find "Test Company", so the prefix match ignores case. The typed
    // text reaches the model when the button is pressed, because command() collects the fields
    // first.
    Type(setup, DSN_IDC_COMPANY, "te");
    WhenShown(
        "veldr_dialog",
        [&](QWidget* company) {
          EXPECT_EQ(company->windowTitle(), "Dravix Company");
          auto* list = Control<QListWidget>(company, DSN_IDC_COMPANY_LIST);
          ASSERT_NE(list->currentItem(), nullptr);
          EXPECT_EQ(list->currentItem()->text(), "Test Company");
          Photograph(company, "company", {164, 101});
          Press(company, 1);
        },
        setup);
    Press(setup, DSN_IDC_CHOOSE_COMPANY);
    // Press has returned, so the company dialog is closed and refresh() has already written the
    // model's new text into this field.
    EXPECT_EQ(Control<QLineEdit>(setup, DSN_IDC_COMPANY)->text(), "Test Company");
    Press(setup, 2);
  });
  // Cancel of the setup dialog writes nothing.
  EXPECT_FALSE(DRV_ConfigDSN(Window(), ODBC_CONFIG_DSN, "Veldr", "DSN=DEMO\0"));
  // The field held "Test Company" when the dialog was cancelled, so the old value here shows that
  // the edit was dropped.
  EXPECT_EQ(IniKey("DEMO", "CN"), "SAMPLE");
}

TEST_F(QtDialogs, FolderBrowserWalksDownWithoutMovingTheProcess) {
  ASSERT_NE(ui_, nullptr);
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/veldr_browse_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directories(root / "a" / "b" / ".config");
  const fs::path before = fs::current_path();
  WhenShown("veldr_dialog", [&](QWidget* browser) {
    EXPECT_EQ(browser->windowTitle(), "Browse Program Folder");
    auto* list = Control<QListWidget>(browser, DSN_IDC_FOLDERS);
    // Entries are indented by two spaces per level, so a folder at level 3 reads as six spaces and
    // "c". The pattern allows the indent but no longer name.
    const auto found = list->findItems("^ *c$", Qt::MatchRegularExpression);
    ASSERT_EQ(found.size(), 1);
    EXPECT_TRUE(list->findItems("config", Qt::MatchContains).isEmpty());
    Photograph(browser, "folder-browser", {137, 157});
    // Scrolling comes first because the item's rectangle is relative to the visible viewport,
    // which also has to receive the clicks.
    list->scrollToItem(found[0]);
    const QPoint at = list->visualItemRect(found[0]).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    // The double click makes the model act on the current row, and refresh() then clears the list
    // and deletes its items. `found` is dangling from here on; only the saved point may still be
    // used.
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    Press(browser, 1);
  });
  std::string folder = (root / "a" / "b").string();
  EXPECT_EQ(DSN_BrowseProgramFolder(&folder), 1);
  EXPECT_EQ(folder, (root / "a" / "b" / "c").string());
  EXPECT_EQ(fs::current_path(), before);
  fs::remove_all(root);
}

namespace {
std::uint64_t g_now = 0;
std::uint64_t FakeClock() { return g_now; }
// The driver's own string table, as the driver installs it at its start.
std::size_t DriverStrings(std::uint32_t id, char* buffer, std::size_t size) {
  // A negative count must become 0 before the cast, or it would turn into a huge size.
  const std::int32_t n = DRV_LoadMessage(nullptr, id, buffer, static_cast<std::int32_t>(size));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}
}  // namespace

TEST_F(QtDialogs, TimeOutQuestionAbortsOnYes) {
  ASSERT_NE(ui_, nullptr);
  // The clock source and string loader are shared by the process, so both are kept and put back at
  // the end. A failed assertion inside the step leaves only the step, so the restoring lines still
  // run.
  const sql::QueryClockSource previous = sql::EXE_SetQueryClockSource(FakeClock);
  const sql::IsamStringLoader strings = sql::ISAM_SetStringLoader(DriverStrings);
  sql::QueryClock clock;
  clock.timeout = 1;
  g_now = 1000;
  sql::EXE_StartQueryClock(clock);
  // The time jumps by 4000 after the start, so the timeout of 1 has passed without any real
  // waiting.
  g_now = 5000;
  WhenShown("veldr_message", [&](QWidget* box) {
    EXPECT_EQ(box->windowTitle(), "Dravix");
    // The cast holds because ShowMessage gives this object name to a QMessageBox.
    EXPECT_EQ(static_cast<QMessageBox*>(box)->text(), "Query time has elapsed, Abort ?");
    Photograph(box, "timeout-question");
    auto* yes = box->findChild<QPushButton*>(QString("button_%1").arg(plt::PLT_ID_YES));
    ASSERT_NE(yes, nullptr);
    QTest::mouseClick(yes, Qt::LeftButton);
  });
  EXPECT_NE(sql::EXE_CheckQueryTimeout(clock), 0);
  sql::EXE_SetQueryClockSource(previous);
  sql::ISAM_SetStringLoader(strings);
}

TEST(QtPlugin, TheSeamLoadsThePluginAndShowsItsMessages) {
  std::string error;
  ASSERT_TRUE(plt::PLT_LoadUiPlugin(VELDR_OUT_DIR "/veldr-ui-qt.so", &error)) << error;
  EXPECT_TRUE(plt::PLT_WindowsAvailable());
  WhenShown("veldr_message", [&](QWidget* box) {
    QTest::mouseClick(box->findChild<QPushButton*>(QString("button_%1").arg(plt::PLT_ID_NO)),
                      Qt::LeftButton);
  });
  // Yes is the default button of this style, so the headless seam would answer 6. An answer of 7
  // can only come from the click on No.
  EXPECT_EQ(plt::PLT_MessageBox("Go on?", "Dravix", plt::PLT_MB_YESNO), plt::PLT_ID_NO);
  plt::PLT_SetUi(nullptr);
}

// veldr-odbctest on a sample database made by the tool, through the driver
// manager with private ini files: the rows in its log and in its window.
TEST(QtTestWindow, ShowsTheRowsAndIsPhotographed) {
  const char* folder = std::getenv("VELDRVM_SHOTS");
  ASSERT_TRUE(folder && folder[0]);
  const QString shot = QString(folder) + "/test-window.png";
  // A picture left from an earlier run would otherwise satisfy the checks below even if the
  // program saved none.
  QFile::remove(shot);
  char pattern[] = "/tmp/veldr_odbctest_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const QString dir = pattern;
  const QString db = dir + "/w.vdb";
  const QStringList tool[] = {{"create", db},
                              {"add-user", db, "ANNA", "--password", "pw-9", "--name", "Anna"},
                              {"add-member", db, "ANNA", "SUPER"},
                              {"sample", db, "--company", "DEMO", "--seed", "7"}};
  for (const QStringList& arguments : tool)
    ASSERT_EQ(QProcess::execute(VELDR_OUT_DIR "/veldr-db", arguments), 0)
        << arguments[0].toStdString();
  {
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the program starts.
    std::ofstream(pattern + std::string("/odbcinst.ini"))
        << "[VELDR]\nDriver = " VELDR_OUT_DIR "/veldr.so\nThreading = 3\n";
    std::ofstream(pattern + std::string("/odbc.ini"))
        << "[W]\nDriver = VELDR\nDatabase = " << db.toStdString()
        << "\nCN = DEMO\nIT = a-z,A-Z,0-9,_\nOPT = Text\n";
  }
  // The child keeps the display settings of this process, while the variables below point the
  // driver manager and the home folder at the temporary directory.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ODBCSYSINI", dir);
  env.insert("ODBCINI", dir + "/odbc.ini");
  env.insert("HOME", dir);
  env.insert("XDG_CONFIG_HOME", dir + "/config");
  // Under the sanitizers: what the libraries below Qt and the driver
  // manager keep is no leak of ours.
  env.insert("LSAN_OPTIONS",
             "use_tls=0:suppressions=" VELDR_SOURCE_DIR "/platform/ui_qt/tests/odbctest_lsan.supp");
  QProcess program;
  program.setProcessEnvironment(env);
  program.start(VELDR_OUT_DIR "/veldr-odbctest",
                {"--window", "--screenshot", shot, "DSN=W;UID=ANNA;PWD=pw-9"});
  // False after two minutes, or when the program could not be started.
  ASSERT_TRUE(program.waitForFinished(120000));
  const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
  EXPECT_EQ(program.exitCode(), 0)
      << out.toStdString() << program.readAllStandardError().toStdString();
  EXPECT_TRUE(out.startsWith("       1 : ")) << out.toStdString();
  const QImage image(shot);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(640, 400));
  fs::remove_all(pattern);
}

// The first successful PLT_QtUi call creates the QApplication, which must exist before any test
// touches a widget or font. A failed display probe returns before creating it, so the call can be
// repeated.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The private X server refuses a connection now and then while the
  // machine is busy: a few more tries before giving up.
  for (int tries = 0; !plt::PLT_QtUi(); ++tries) {
    // Twenty pauses of 100 ms lie between the first try and the last, so it gives up after about
    // two seconds, on the 21st failure.
    if (tries == 20) {
      std::fprintf(stderr, "no display to show windows on\n");
      return 1;
    }
    ::usleep(100000);
  }
  return RUN_ALL_TESTS();
}
