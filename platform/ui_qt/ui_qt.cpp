// ui_qt.cpp: the UI seam's windowed implementation: message boxes, the file
// chooser and a generic rendering of dialog models on Qt 6 Widgets.
//
// A model's controls become widgets placed by their dialog units; every
// button, radio button and double click goes to the model, whose controls
// are shown anew afterwards. Widgets are named "control_<id>" so that tests
// can find them. Windows are shown only on the thread that runs the toolkit;
// elsewhere the seam answers headless.
#include "ui_qt/ui_qt.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace plt {
namespace {

QString Q(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string U(const QString& s) {
  const QByteArray b = s.toUtf8();
  return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

// A label shows its text without the mnemonic marks of its template.
QString Plain(const std::string& s) {
  QString text = Q(s);
  text.replace("&&", QChar(0x1));
  text.remove('&');
  text.replace(QChar(0x1), "&");
  return text;
}

QFont DialogFont() { return QApplication::font(); }

// The horizontal base unit: the average width of the Latin letters, and a
// fifth more, since the desktop's sans-serif fonts set the templates' texts
// wider than the narrow font they were laid out for.
int UnitX(int units) {
  static const QString kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const int width = QFontMetrics(DialogFont()).horizontalAdvance(kLetters);
  return units * std::max(52, width) * 6 / (52 * 4 * 5);
}
int UnitY(int units) { return units * std::max(1, QFontMetrics(DialogFont()).height()) / 8; }

QWidget* Owner() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  return QApplication::activeWindow();
}

class ModelDialog : public QDialog {
 public:
  ModelDialog(PltDialog& model, QWidget* parent) : QDialog(parent), model_(model) {
    setObjectName("veldr_dialog");
    setWindowTitle(Q(model.title));
    setModal(true);
    setFixedSize(UnitX(model.width), UnitY(model.height));
    for (PltControl& c : model.controls) build(c);
    refresh();
    QWidget* first = model.focus ? widgets_[model.focus] : nullptr;
    if (first) first->setFocus();
  }

  void reject() override {
    command(PLT_ID_CANCEL, PltNotify::Clicked);
    if (!model_.ended()) {
      model_.end(0);
      done(0);
    }
  }

 private:
  void build(PltControl& c) {
    QWidget* w = nullptr;
    const int id = c.id;
    switch (c.kind) {
      case PltControlKind::Label:
        w = new QLabel(Plain(c.text), this);
        break;
      case PltControlKind::Edit:
      case PltControlKind::Password: {
        auto* edit = new QLineEdit(this);
        edit->setMaxLength(c.maxLength ? static_cast<int>(c.maxLength) : 32767);
        if (c.kind == PltControlKind::Password) edit->setEchoMode(QLineEdit::Password);
        w = edit;
        break;
      }
      case PltControlKind::Check: {
        auto* box = new QCheckBox(Q(c.text), this);
        box->setLayoutDirection(Qt::RightToLeft);  // the text on the left
        w = box;
        break;
      }
      case PltControlKind::Radio: {
        auto* radio = new QRadioButton(Q(c.text), this);
        radio->setAutoExclusive(false);  // the model checks them
        connect(radio, &QRadioButton::clicked, this,
                [this, id] { command(id, PltNotify::Clicked); });
        w = radio;
        break;
      }
      case PltControlKind::Button:
      case PltControlKind::DefaultButton: {
        auto* button = new QPushButton(Q(c.text), this);
        button->setAutoDefault(false);
        button->setDefault(c.kind == PltControlKind::DefaultButton);
        connect(button, &QPushButton::clicked, this,
                [this, id] { command(id, PltNotify::Clicked); });
        w = button;
        break;
      }
      case PltControlKind::DropList:
        w = new QComboBox(this);
        break;
      case PltControlKind::List: {
        auto* list = new QListWidget(this);
        connect(list, &QListWidget::itemDoubleClicked, this,
                [this, id] { command(id, PltNotify::DoubleClick); });
        w = list;
        break;
      }
    }
    w->setGeometry(UnitX(c.x), UnitY(c.y), UnitX(c.width), UnitY(c.height));
    if (id != 0) {
      w->setObjectName(QString("control_%1").arg(id));
      widgets_[id] = w;
    }
  }

  void command(int id, PltNotify notify) {
    if (refreshing_ || model_.ended()) return;
    collect();
    model_.command(id, notify);
    if (model_.ended()) {
      done(model_.result());
      return;
    }
    refresh();
  }

  // What the user changed, into the model.
  void collect() {
    for (PltControl& c : model_.controls) {
      QWidget* w = c.id ? widgets_[c.id] : nullptr;
      if (!w) continue;
      if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        model_.setText(c.id, U(edit->text()));
      } else if (auto* box = qobject_cast<QAbstractButton*>(w); box && box->isCheckable()) {
        c.checked = box->isChecked();
      } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
        c.selection = combo->currentIndex();
      } else if (auto* list = qobject_cast<QListWidget*>(w)) {
        c.selection = list->currentRow();
      }
    }
  }

  static QIcon Picture(int picture) {
    QStyle* style = QApplication::style();
    if (picture == 10) return style->standardIcon(QStyle::SP_DirClosedIcon);
    if (picture == 11 || picture == 12) return style->standardIcon(QStyle::SP_DirOpenIcon);
    if (picture >= 2 && picture <= 6) return style->standardIcon(QStyle::SP_DriveHDIcon);
    return {};
  }

  // The model's controls, into the widgets.
  void refresh() {
    refreshing_ = true;
    for (PltControl& c : model_.controls) {
      QWidget* w = c.id ? widgets_[c.id] : nullptr;
      if (!w) continue;
      w->setEnabled(c.enabled);
      if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        if (U(edit->text()) != c.text) edit->setText(Q(c.text));
      } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        if (c.kind == PltControlKind::Check || c.kind == PltControlKind::Radio) {
          button->setCheckable(true);
          button->setChecked(c.checked);
        }
      } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
        combo->clear();
        for (const PltItem& item : c.items) combo->addItem(Q(item.text));
        combo->setCurrentIndex(c.selection);
      } else if (auto* list = qobject_cast<QListWidget*>(w)) {
        list->clear();
        for (const PltItem& item : c.items) {
          auto* entry = new QListWidgetItem(Picture(item.picture),
                                            QString(item.level * 2, ' ') + Q(item.text), list);
          if (item.picture == 12) {
            QFont bold = entry->font();
            bold.setBold(true);
            entry->setFont(bold);
          }
        }
        list->setCurrentRow(c.selection);
        if (QListWidgetItem* current = list->currentItem()) list->scrollToItem(current);
      }
    }
    refreshing_ = false;
  }

  PltDialog& model_;
  std::map<int, QWidget*> widgets_;
  bool refreshing_ = false;
};

// The toolkit runs on this thread and has widgets.
bool OnGuiThread() {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  return app && QThread::currentThread() == app->thread();
}

u32 ShowMessage(void*, const char* text, const char* title, u32 style) {
  if (!OnGuiThread()) return 0;
  QMessageBox box(Owner());
  box.setObjectName("veldr_message");
  box.setWindowTitle(Q(title));
  box.setText(Q(text));
  switch (style & PLT_MB_ICONMASK) {
    case PLT_MB_ICONHAND:
      box.setIcon(QMessageBox::Critical);
      break;
    case PLT_MB_ICONQUESTION:
      box.setIcon(QMessageBox::Question);
      break;
    case PLT_MB_ICONEXCLAMATION:
      box.setIcon(QMessageBox::Warning);
      break;
    case PLT_MB_ICONASTERISK:
      box.setIcon(QMessageBox::Information);
      break;
    default:
      break;
  }
  struct Button {
    u32 id;
    QMessageBox::StandardButton standard;
    const char* text;
  };
  static const std::vector<Button> kSets[] = {
      {{PLT_ID_OK, QMessageBox::Ok, nullptr}},
      {{PLT_ID_OK, QMessageBox::Ok, nullptr}, {PLT_ID_CANCEL, QMessageBox::Cancel, nullptr}},
      {{PLT_ID_ABORT, QMessageBox::Abort, nullptr},
       {PLT_ID_RETRY, QMessageBox::Retry, nullptr},
       {PLT_ID_IGNORE, QMessageBox::Ignore, nullptr}},
      {{PLT_ID_YES, QMessageBox::Yes, nullptr},
       {PLT_ID_NO, QMessageBox::No, nullptr},
       {PLT_ID_CANCEL, QMessageBox::Cancel, nullptr}},
      {{PLT_ID_YES, QMessageBox::Yes, nullptr}, {PLT_ID_NO, QMessageBox::No, nullptr}},
      {{PLT_ID_RETRY, QMessageBox::Retry, nullptr}, {PLT_ID_CANCEL, QMessageBox::Cancel, nullptr}},
      {{PLT_ID_CANCEL, QMessageBox::Cancel, nullptr},
       {PLT_ID_TRYAGAIN, QMessageBox::NoButton, "Try Again"},
       {PLT_ID_CONTINUE, QMessageBox::NoButton, "Continue"}},
  };
  const u32 type = style & PLT_MB_TYPEMASK;
  const std::vector<Button>& set = type < std::size(kSets) ? kSets[type] : kSets[0];
  // The default button as the seam defines it (the plugin links none of its code).
  const std::size_t index = (style & PLT_MB_DEFMASK) >> 8;
  const u32 defaultId = set[index < set.size() ? index : 0].id;
  std::map<QAbstractButton*, u32> ids;
  for (const Button& b : set) {
    QAbstractButton* button =
        b.text ? static_cast<QAbstractButton*>(box.addButton(b.text, QMessageBox::AcceptRole))
               : static_cast<QAbstractButton*>(box.addButton(b.standard));
    button->setObjectName(QString("button_%1").arg(b.id));
    ids[button] = b.id;
    if (b.id == defaultId) box.setDefaultButton(qobject_cast<QPushButton*>(button));
    if (b.id == PLT_ID_CANCEL || (b.id == PLT_ID_NO && type == PLT_MB_YESNO) || set.size() == 1)
      box.setEscapeButton(button);
  }
  box.exec();
  const auto it = ids.find(box.clickedButton());
  return it != ids.end() ? it->second : defaultId;
}

int RunDialog(void*, PltDialog* model) {
  if (!OnGuiThread()) return -1;
  ModelDialog dialog(*model, Owner());
  dialog.exec();
  if (!model->ended()) model->end(0);
  return model->result();
}

int ChooseFile(void*, const PltFileRequest* request, std::string* path) {
  if (!OnGuiThread()) return -1;
  QFileDialog dialog(Owner(), Q(request->title), Q(request->folder));
  dialog.setObjectName("veldr_file");
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFile);
  QStringList filters;
  for (const auto& [caption, pattern] : request->filters)
    filters << Q(caption) + " (" + Q(pattern) + ")";
  dialog.setNameFilters(filters);
  if (!request->name.empty()) dialog.selectFile(Q(request->name));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return 0;
  *path = U(dialog.selectedFiles().first());
  return 1;
}

// A connection to the X display, or null when it does not answer: the
// toolkit ends the process when it cannot connect, so that is tried first.
// The connection stays open until the toolkit has its own: an X server
// resets when its last client leaves and refuses connections meanwhile.
xcb_connection_t* ProbeDisplay() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (c && xcb_connection_has_error(c) == 0) return c;
  if (c) xcb_disconnect(c);
  return nullptr;
}

const PltUi kQtUi{
    .self = nullptr, .messageBox = ShowMessage, .runDialog = RunDialog, .chooseFile = ChooseFile};

}  // namespace

const PltUi* PLT_QtUi() {
  if (!QCoreApplication::instance()) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    xcb_connection_t* probe = wayland && wayland[0] ? nullptr : ProbeDisplay();
    if (!probe && !(wayland && wayland[0])) return nullptr;
    static int argc = 1;
    static char name[] = "veldr";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
    if (probe) xcb_disconnect(probe);
  }
  return OnGuiThread() ? &kQtUi : nullptr;
}

int PLT_QtUnitsToPixelsX(int units) { return UnitX(units); }
int PLT_QtUnitsToPixelsY(int units) { return UnitY(units); }

}  // namespace plt
