// form.h: the version manager's window and tray icon on Qt 6, a thin face
// on the core (vermgr/versions.h): the grid of versions, the popup menu with
// its Set Default and Set Current submenus, and the icon in the tray whose
// right-button menu is the same popup.
//
// The program lives in the tray: it starts hidden, "Close" hides the
// window, "Show" brings it back, "Exit Application" and the window's own
// close box end it. Where there is no tray (many servers, a bare X server)
// the window shows at the start instead, and "Close" ends the program, since
// nothing could bring a hidden window back.
#pragma once

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QWidget>
#include <functional>

#include "vermgr/versions.h"

namespace vermgr {

class VersionForm : public QWidget {
 public:
  // How a failed action is shown (a message box unless a test says
  // otherwise) and how the program is ended.
  using Reporter = std::function<void(const Outcome&)>;
  using Quitter = std::function<void()>;

  VersionForm(VersionManager* vm, Reporter report, Quitter quit);

  // What the program does after the form is made: the default version is
  // copied, then the icon goes into the tray, or the window shows where
  // there is no tray. True when the program went into the tray.
  bool Start();

  QTableWidget* grid() const { return grid_; }
  QMenu* popup() const { return popup_; }
  QMenu* set_default_menu() const { return set_default_; }
  QMenu* set_current_menu() const { return set_current_; }
  QPushButton* close_button() const { return close_button_; }
  QSystemTrayIcon* tray() const { return tray_; }

  // The popup's actions.
  void ShowClicked();
  void CloseClicked();
  void ExitClicked();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void LoadVersions();
  void AddVersionMenuItems(const Version& v);
  void SetCurrentClicked(QAction* item);
  void SetDefaultClicked(QAction* item);
  // The check marks as the core has them: the current version under Set
  // Current, the default versions under Set Default.
  void Mark();

  VersionManager* vm_;
  Reporter report_;
  Quitter quit_;
  QTableWidget* grid_ = nullptr;
  QPushButton* close_button_ = nullptr;
  QMenu* popup_ = nullptr;
  QMenu* set_default_ = nullptr;
  QMenu* set_current_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
};

// The program's icon, drawn here (the window's and the tray's).
QIcon AppIcon();

// The message box of a failed action.
void ShowOutcome(const Outcome& o);

}  // namespace vermgr
