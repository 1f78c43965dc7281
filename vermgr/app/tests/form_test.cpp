// form_test.cpp: the version manager's window, popup menu and tray icon,
// driven with QTest on an X server of the test's own (run_x.sh): with a
// tray the program starts hidden and the icon's menu sets a version
// current; without one the window shows. The pictures of the window and the
// menus go into VELDRVM_SHOTS.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <set>

#include "vermgr/app/form.h"
#include "support/vm_fixture.h"

namespace vermgr {
namespace {

using vmtest::DefaultSet;

// Runs the form on a real VersionManager over version folders and an ini file written by the
// fixture, then compares the driver folder, the check marks and the recorded reports and quits
// with what each action should leave. The suite has two kinds of run, told apart by
// VELDRVM_TEST_TRAY being exactly 1: the two tests that need a certain display skip themselves in
// the other run, and the quit counts of the menu test differ. Pictures are saved and read back as
// part of the check.
bool WithTray() { return qEnvironmentVariable("VELDRVM_TEST_TRAY") == "1"; }

// Saves a picture for the docs and checks that it shows something: a real
// size and more than one colour.
void Shot(const QPixmap& pix, const char* name) {
  QString file = qEnvironmentVariable("VELDRVM_SHOTS", ".") + "/" + name;
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(pix.save(file, "PNG")) << file.toStdString();
  QImage back(file);
  ASSERT_FALSE(back.isNull()) << name;
  EXPECT_GT(back.width(), 20) << name;
  EXPECT_GT(back.height(), 20) << name;
  // Samples every second pixel both ways and stops collecting at three colours, one more than the
  // check needs.
  std::set<QRgb> colours;
  for (int y = 0; y < back.height(); y += 2)
    for (int x = 0; x < back.width() && colours.size() < 3; x += 2)
      colours.insert(back.pixel(x, y));
  EXPECT_GE(colours.size(), 2u) << name << " is blank";
}

// Gives the texts in menu order, with "-" for a separator. With checked_only separators drop out,
// as they are never checked.
QStringList Texts(const QMenu* menu, bool checked_only = false) {
  QStringList out;
  for (const QAction* a : menu->actions())
    if (!checked_only || a->isChecked()) out << (a->isSeparator() ? "-" : a->text());
  return out;
}

// Returns the first match or null. Callers use the result at once, so the text has to be in the
// menu.
QAction* Item(const QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions())
    if (a->text() == text) return a;
  return nullptr;
}

// Versions v1 (the default), v2, and v3 whose files are missing.
class Form : public ::testing::Test {
 protected:
  // v3 gets an ini section but no files, so copying it fails. The manager is loaded before the
  // form, which reads the versions just once, in its constructor.
  void SetUp() override {
    dir_.AddVersion("v1", DefaultSet("v1"));
    dir_.AddVersion("v2", DefaultSet("v2"));
    dir_.WriteIni(
        "[Settings]\nODBCDriverPath=" + dir_.driver().string() +
        "\n[v1]\nDescription=First release\nPath=" + (dir_.root() / "v1").string() +
        "\nIsDefault=Yes\n[v2]\nDescription=Second release\nPath=" + (dir_.root() / "v2").string() +
        "\n[v3]\nDescription=Broken\nPath=" + (dir_.root() / "v3").string() + "\n");
    ASSERT_TRUE(vm_.Load(dir_.program()).ok);
    // The callbacks only record, so a failure opens no modal box that would stall the test and a
    // quit does not end the run.
    form_ = std::make_unique<VersionForm>(
        &vm_, [this](const Outcome& o) { reports_.push_back(o.caption + ": " + o.message); },
        [this] { ++quits_; });
  }
  void TearDown() override {
    // The form goes first, while the manager it points to is still there.
    form_.reset();
    // The tray's own widgets go with deleteLater: gone before the next test
    // looks for its icon.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  vmtest::Layout dir_;
  VersionManager vm_;
  std::unique_ptr<VersionForm> form_;
  // Declared after form_ and so destroyed before it, although the form's callbacks write here; the
  // reset in TearDown keeps that order harmless.
  std::vector<std::string> reports_;
  int quits_ = 0;
};

// Start is not called here, so the default is marked but no version is current and the driver
// folder is empty.
TEST_F(Form, GridAndMenusShowTheVersions) {
  QTableWidget* grid = form_->grid();
  ASSERT_EQ(grid->rowCount(), 3);
  ASSERT_EQ(grid->columnCount(), 3);
  EXPECT_EQ(grid->horizontalHeaderItem(0)->text(), "Version");
  EXPECT_EQ(grid->horizontalHeaderItem(2)->text(), "Path");
  EXPECT_EQ(grid->item(1, 0)->text(), "v2");
  EXPECT_EQ(grid->item(1, 1)->text(), "Second release");
  EXPECT_EQ(grid->item(2, 2)->text().toStdString(), (dir_.root() / "v3").string());
  EXPECT_EQ(Texts(form_->popup()), QStringList({"Show", "-", "Set Default", "Set Current", "-",
                                                "Close", "Exit Application"}));
  EXPECT_EQ(Texts(form_->set_current_menu()), QStringList({"v1", "v2", "v3"}));
  EXPECT_EQ(Texts(form_->set_default_menu(), true), QStringList({"v1"}));
  EXPECT_TRUE(Texts(form_->set_current_menu(), true).isEmpty());  // nothing copied yet
  EXPECT_TRUE(dir_.Files(dir_.driver()).empty());
}

TEST_F(Form, MenuActionsMoveTheMarks) {
  // Applies the default, which makes v1 current before any menu item is used.
  form_->Start();
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v1"));
  EXPECT_EQ(Texts(form_->set_current_menu(), true), QStringList({"v1"}));

  // trigger() runs the slot before it returns, so the results can be checked without waiting.
  Item(form_->set_current_menu(), "v2")->trigger();
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v2"));
  EXPECT_EQ(Texts(form_->set_current_menu(), true), QStringList({"v2"}));

  Item(form_->set_current_menu(), "v3")->trigger();  // fails: the marks stay
  ASSERT_EQ(reports_.size(), 1u);
  // rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(
      reports_[0].rfind("File Copy Error: Error copying file:veldr.so.  File may be in use.", 0),
      0u)
      << reports_[0];
  EXPECT_EQ(Texts(form_->set_current_menu(), true), QStringList({"v2"}));
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v2"));

  // v1 loses its default mark to v3, while the current version stays v2: the two menus are
  // independent.
  Item(form_->set_default_menu(), "v3")->trigger();  // saved, nothing copied
  EXPECT_EQ(Texts(form_->set_default_menu(), true), QStringList({"v3"}));
  EXPECT_NE(vmtest::ReadText(dir_.ini())
                .find("[v3]\nDescription=Broken\nPath=" + (dir_.root() / "v3").string() +
                      "\nIsDefault=Yes"),
            std::string::npos);
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v2"));

  // With a tray the form is still hidden after Start, so it is shown before the button is clicked.
  form_->ShowClicked();
  EXPECT_TRUE(form_->isVisible());
  QTest::mouseClick(form_->close_button(), Qt::LeftButton);
  EXPECT_FALSE(form_->isVisible());
  // In the tray Close only hides; without a tray it ends the program.
  EXPECT_EQ(quits_, WithTray() ? 0 : 1);
  Item(form_->popup(), "Exit Application")->trigger();
  // Exit adds one quit in either run: 0 + 1 with a tray, 1 + 1 without, where Close has already
  // counted one.
  EXPECT_EQ(quits_, WithTray() ? 1 : 2);
  EXPECT_FALSE(form_->tray()->isVisible());
}

TEST_F(Form, SeveralDefaultsAreShownAndNothingIsCopied) {
  // The ini text ends inside the [v3] section, so the appended line belongs to v3.
  dir_.WriteIni(vmtest::ReadText(dir_.ini()) + "IsDefault=Yes\n");  // v3 as well
  // A second manager and form are needed, because those of the fixture were loaded before the ini
  // changed.
  VersionManager vm;
  ASSERT_TRUE(vm.Load(dir_.program()).ok);
  VersionForm form(
      &vm, [this](const Outcome& o) { reports_.push_back(o.message); }, [] {});
  form.Start();
  form.tray()->hide();
  // Two defaults give Start no single version to apply: one report names both and nothing becomes
  // current.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("v1, v3"), std::string::npos) << reports_[0];
  EXPECT_EQ(Texts(form.set_default_menu(), true), QStringList({"v1", "v3"}));
  EXPECT_TRUE(Texts(form.set_current_menu(), true).isEmpty());
  EXPECT_TRUE(dir_.Files(dir_.driver()).empty());
}

TEST_F(Form, WithoutATrayTheWindowShows) {
  if (WithTray()) GTEST_SKIP() << "the run with a tray";
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_FALSE(form_->Start());
  EXPECT_TRUE(form_->isVisible());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get(), 5000));
  EXPECT_EQ(form_->size(), QSize(406, 315));
  form_->grid()->selectRow(0);
  QTest::qWait(200);
  Shot(form_->grab(), "window.png");
  // The grid's popup is the same menu.
  QRect cell = form_->grid()->visualItemRect(form_->grid()->item(1, 0));
  // Raises the signal directly instead of clicking. visualItemRect gives viewport coordinates,
  // which the form's slot expects.
  QMetaObject::invokeMethod(form_->grid(), "customContextMenuRequested",
                            Q_ARG(QPoint, cell.center()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->popup()->isVisible(); }, 5000));
  form_->popup()->close();
}

TEST_F(Form, TrayIconMenuSetsAVersionCurrent) {
  if (!WithTray()) GTEST_SKIP() << "the run without a tray";
  // The tray may come up late. Start would show the window if it ran before the tray is there.
  ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000));
  EXPECT_TRUE(form_->Start());
  EXPECT_FALSE(form_->isVisible());  // the program starts in the tray
  EXPECT_TRUE(form_->tray()->isVisible());
  QWidget* icon = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        // Qt's icon widget is private, so it is found by class name among the top-level windows.
        // An icon left from an earlier test could match too, which is why TearDown flushes
        // deferred deletes.
        for (QWidget* w : QApplication::topLevelWidgets())
          if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys" && w->isVisible())
            icon = w;
        return icon != nullptr;
      },
      10000));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(icon, 5000));
  QMenu* popup = form_->popup();
  QTest::mouseClick(icon, Qt::RightButton, {}, QPoint(icon->width() / 2, icon->height() / 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return popup->isVisible(); }, 5000));
  QTest::qWait(300);
  Shot(popup->grab(), "tray-menu.png");

  QMenu* sub = form_->set_current_menu();
  // Opens the submenu by keyboard: the Right key acts on the active item, so that is set first.
  popup->setActiveAction(sub->menuAction());
  QTest::keyClick(popup, Qt::Key_Right);
  ASSERT_TRUE(QTest::qWaitFor([&] { return sub->isVisible(); }, 5000));
  QTest::qWait(300);
  // The corner of the screen with the tray, the menu and its submenu.
  QRect screen = QApplication::primaryScreen()->geometry();
  // Window 0 is the whole screen; the picture is its top right corner, on a screen 1024 wide from
  // x = 684.
  Shot(QApplication::primaryScreen()->grabWindow(0, screen.width() - 340, 0, 340, 160),
       "tray-screen.png");
  QAction* v2 = Item(sub, "v2");
  // actionGeometry is relative to the submenu, so the click goes to sub and not to popup.
  QTest::mouseClick(sub, Qt::LeftButton, {}, sub->actionGeometry(v2).center());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->isVisible(); }, 5000));
  // Start had copied v1, so finding the v2 files shows that the click replaced them.
  EXPECT_EQ(dir_.Files(dir_.driver()), DefaultSet("v2"));
  EXPECT_EQ(Texts(sub, true), QStringList({"v2"}));
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
}  // namespace vermgr

// Widgets need a QApplication for as long as the tests run, hence a main of its own. Quitting on
// the last closed window is off, as in the program, so closing a form does not ask the application
// to quit.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
