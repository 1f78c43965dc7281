// form.cpp: the version manager's window and tray icon (form.h).
#include "vermgr/app/form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPainter>
#include <QVBoxLayout>

namespace vermgr {

namespace {

// Builds the window, its popup menu and the tray icon once in the constructor; afterwards just the
// check marks and what is visible change. A click on a version item passes the item's text to the
// VersionManager, then Mark reads the manager's state back, so the menus follow the manager and
// not the click, and a failed Outcome goes to the reporter. The constructor fills grid and menus
// from the manager, so Load has to run before the form is made. Whether Close hides the window or
// ends the program depends on the tray icon being visible.
QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Uses a QPixmap, so the application object has to exist before the call.
QIcon AppIcon() {
  QPixmap pix(32, 32);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x1f, 0x5f, 0x9f));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(1, 1, 30, 30, 6, 6);
  p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPolyline(QPolygon({QPoint(8, 8), QPoint(16, 25), QPoint(24, 8)}));
  // Painting ends before the icon takes its copy, since a pixmap should not be copied while a
  // painter is active on it.
  p.end();
  return QIcon(pix);
}

// Blocks until the box is dismissed. It has no parent, so it works while the form is hidden.
void ShowOutcome(const Outcome& o) { QMessageBox::critical(nullptr, Q(o.caption), Q(o.message)); }

// Keeps vm as a bare pointer, so the manager must outlive the form. The child widgets belong to
// the form through their Qt parents.
VersionForm::VersionForm(VersionManager* vm, Reporter report, Quitter quit)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint),
      vm_(vm),
      report_(std::move(report)),
      quit_(std::move(quit)) {
  setWindowTitle(kTitle);
  setWindowIcon(AppIcon());
  QFont f = font();
  f.setPointSize(8);
  setFont(f);
  move(192, 107);
  resize(406, 315);

  // Panel1 with the grid above Panel2 with the Close button.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* panel1 = new QFrame(this);
  panel1->setObjectName("Panel1");
  auto* inner = new QVBoxLayout(panel1);
  inner->setContentsMargins(3, 3, 3, 3);
  grid_ = new QTableWidget(panel1);
  grid_->setObjectName("grid");
  inner->addWidget(grid_);
  outer->addWidget(panel1, 1);
  auto* panel2 = new QWidget(this);
  panel2->setObjectName("Panel2");
  panel2->setFixedHeight(41);
  auto* bottom = new QHBoxLayout(panel2);
  // The margins fit the fixed height: 41 - 8 - 8 leaves 25, the height of the button.
  bottom->setContentsMargins(0, 8, 11, 8);
  bottom->addStretch(1);
  close_button_ = new QPushButton("Close", panel2);
  close_button_->setObjectName("Button2");
  close_button_->setFixedSize(75, 25);
  bottom->addWidget(close_button_);
  outer->addWidget(panel2);
  connect(close_button_, &QPushButton::clicked, this, [this] { CloseClicked(); });

  // The grid's fixed column 0 is its row header, 10 pixels wide; its fixed
  // row 0 the column headers.
  grid_->setColumnCount(3);
  grid_->setHorizontalHeaderLabels({"Version", "Description", "Path"});
  // Together 644 pixels, more than the window's 406, so the grid scrolls sideways at its first
  // size.
  const int widths[] = {172, 135, 337};
  for (int c = 0; c < 3; ++c) grid_->horizontalHeader()->resizeSection(c, widths[c]);
  grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  grid_->horizontalHeader()->setSectionsMovable(true);
  grid_->horizontalHeader()->setStretchLastSection(false);
  grid_->verticalHeader()->setFixedWidth(10);
  grid_->verticalHeader()->setMinimumSectionSize(16);
  grid_->verticalHeader()->setDefaultSectionSize(16);
  grid_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  grid_->setShowGrid(true);
  grid_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  grid_->setSelectionBehavior(QAbstractItemView::SelectItems);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setContextMenuPolicy(Qt::CustomContextMenu);

  // One menu serves both the grid and the tray. The form owns it, because setContextMenu takes no
  // ownership.
  popup_ = new QMenu(this);
  popup_->setObjectName("PopupMenu1");
  auto add = [this](const char* name, const char* text, void (VersionForm::*click)()) {
    QAction* a = popup_->addAction(text);
    a->setObjectName(name);
    // click is captured by value: the slot runs long after this call of add has returned.
    connect(a, &QAction::triggered, this, [this, click] { (this->*click)(); });
  };
  add("mShow", "Show", &VersionForm::ShowClicked);
  popup_->addSeparator()->setObjectName("Sep1");
  set_default_ = popup_->addMenu("Set Default");
  set_default_->setObjectName("mSetDefault");
  set_current_ = popup_->addMenu("Set Current");
  set_current_->setObjectName("mSetCurrent");
  popup_->addSeparator()->setObjectName("Sep2");
  add("mClose", "Close", &VersionForm::CloseClicked);
  add("mExitApplication", "Exit Application", &VersionForm::ExitClicked);
  // A scroll area reports this point in viewport coordinates, hence the mapping through viewport()
  // and not through the grid.
  connect(grid_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { popup_->popup(grid_->viewport()->mapToGlobal(at)); });

  tray_ = new QSystemTrayIcon(AppIcon(), this);
  tray_->setToolTip(kTitle);
  // The tray shows this menu on the icon's right button.
  tray_->setContextMenu(popup_);

  // Has to come last, since it fills the grid and both submenus made above.
  LoadVersions();
}

// Appends menu items without clearing the old ones, so it is called once, from the constructor.
// Rows and the items of both submenus come out in the order of versions(), which Mark relies on.
void VersionForm::LoadVersions() {
  const std::vector<Version>& versions = vm_->versions();
  grid_->setRowCount(static_cast<int>(versions.size()));
  for (int r = 0; r < grid_->rowCount(); ++r) {
    const Version& v = versions[static_cast<size_t>(r)];
    // An empty header item keeps Qt from showing the row number.
    grid_->setVerticalHeaderItem(r, new QTableWidgetItem(QString()));
    grid_->setItem(r, 0, new QTableWidgetItem(Q(v.name)));
    grid_->setItem(r, 1, new QTableWidgetItem(Q(v.description)));
    grid_->setItem(r, 2, new QTableWidgetItem(Q(v.path)));
    AddVersionMenuItems(v);
  }
  Mark();
}

void VersionForm::AddVersionMenuItems(const Version& v) {
  QAction* current = set_current_->addAction(Q(v.name));
  current->setCheckable(true);
  connect(current, &QAction::triggered, this, [this, current] { SetCurrentClicked(current); });
  QAction* deflt = set_default_->addAction(Q(v.name));
  deflt->setCheckable(true);
  connect(deflt, &QAction::triggered, this, [this, deflt] { SetDefaultClicked(deflt); });
}

// Pairs items and versions by position. The bound on current also covers deflt, because
// AddVersionMenuItems adds one item to each submenu. With v1, v2, v3 and v2 current, only the
// second item of Set Current is checked.
void VersionForm::Mark() {
  const std::vector<Version>& versions = vm_->versions();
  QList<QAction*> current = set_current_->actions(), deflt = set_default_->actions();
  for (qsizetype i = 0; i < current.size() && i < qsizetype(versions.size()); ++i) {
    const Version& v = versions[static_cast<size_t>(i)];
    current[i]->setChecked(v.name == vm_->current());
    deflt[i]->setChecked(v.is_default);
  }
}

bool VersionForm::Start() {
  Outcome o = vm_->ApplyDefault();
  // Marks before reporting, because the reporter may block in a message box.
  Mark();
  if (!o.ok) report_(o);
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_->show();
    return true;
  }
  show();
  return false;
}

// Qt has already toggled the checkable item when this runs, so Mark is needed after a failure too:
// if v2 is current and v3 fails, it unchecks v3 again.
void VersionForm::SetCurrentClicked(QAction* item) {
  Outcome o = vm_->SetCurrent(item->text().toStdString());
  Mark();
  if (!o.ok) report_(o);
}

// The same toggle is put right here. Mark goes over all items, so the version that lost the
// default is unchecked as well.
void VersionForm::SetDefaultClicked(QAction* item) {
  Outcome o = vm_->SetDefault(item->text().toStdString());
  Mark();
  if (!o.ok) report_(o);
}

void VersionForm::ShowClicked() {
  showNormal();
  raise();
  activateWindow();
}

void VersionForm::CloseClicked() {
  // Asks for the visible icon, the way back to a hidden window. Without it, close() ends the
  // program through closeEvent.
  if (tray_->isVisible())
    hide();
  else
    close();
}

// Hides instead of closing, so closeEvent does not run and quit_ is called once.
void VersionForm::ExitClicked() {
  tray_->hide();
  hide();
  quit_();
}

void VersionForm::closeEvent(QCloseEvent* event) {
  tray_->hide();
  event->accept();
  // Needed because main turns off quitting on the last closed window.
  quit_();
}

}  // namespace vermgr
