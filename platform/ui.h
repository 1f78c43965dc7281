// ui.h: the user-interface seam: every message box, question, dialog and file
// chooser of the driver and its runtime goes through here.
//
// The seam is a table of functions (PltUi) so that an implementation can come
// from a library loaded at run time and be swapped in and out while the
// process runs. Three implementations exist:
//
// - the headless one, the default: it writes the message to the UI log sink
//   and answers with the style's default button at once; it never blocks and
//   never fails. It shows no dialog and no file chooser (answer -1: no
//   window). The log sink is stderr when the environment variable
//   VELDR_UI_LOG is set to anything but "" or "0" (read at the first message),
//   else nowhere; PLT_SetUiLogSink replaces it.
// - the windowed one, a Qt plugin (veldr-ui-qt.so beside the library that
//   holds this seam), loaded by PLT_UseWindowUi only when a caller asks for a
//   window and a display is there; it is never linked into the driver.
// - a scripted one for tests (PltScriptedUi): it records each message and
//   answers from a queue, and runs queued scripts on dialogs.
//
// Dialogs are models (PltDialog): the controls and every rule live in the
// model, which an implementation only renders. Everything a plugin needs of a
// model is defined in this header (inline and virtual), so that a plugin
// links nothing of the driver.
//
// Texts at the seam are UTF-8. Styles are the low 16 bits of a message-box
// style (buttons, icon, default button, modality); answers are button ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace plt {

using u32 = std::uint32_t;

// Buttons (style & 0xF).
constexpr u32 PLT_MB_OK = 0x0;
constexpr u32 PLT_MB_OKCANCEL = 0x1;
constexpr u32 PLT_MB_ABORTRETRYIGNORE = 0x2;
constexpr u32 PLT_MB_YESNOCANCEL = 0x3;
constexpr u32 PLT_MB_YESNO = 0x4;
constexpr u32 PLT_MB_RETRYCANCEL = 0x5;
constexpr u32 PLT_MB_CANCELTRYCONTINUE = 0x6;
constexpr u32 PLT_MB_TYPEMASK = 0xF;
// Icons (style & 0xF0).
constexpr u32 PLT_MB_ICONHAND = 0x10;  // stop sign
constexpr u32 PLT_MB_ICONQUESTION = 0x20;
constexpr u32 PLT_MB_ICONEXCLAMATION = 0x30;
constexpr u32 PLT_MB_ICONASTERISK = 0x40;
constexpr u32 PLT_MB_ICONMASK = 0xF0;
// Default button (style & 0xF00): the first one unless one of these is set.
constexpr u32 PLT_MB_DEFBUTTON2 = 0x100;
constexpr u32 PLT_MB_DEFBUTTON3 = 0x200;
constexpr u32 PLT_MB_DEFBUTTON4 = 0x300;
constexpr u32 PLT_MB_DEFMASK = 0xF00;
// Modality.
constexpr u32 PLT_MB_TASKMODAL = 0x2000;

// Answers: the button that was pressed.
constexpr u32 PLT_ID_OK = 1;
constexpr u32 PLT_ID_CANCEL = 2;
constexpr u32 PLT_ID_ABORT = 3;
constexpr u32 PLT_ID_RETRY = 4;
constexpr u32 PLT_ID_IGNORE = 5;
constexpr u32 PLT_ID_YES = 6;
constexpr u32 PLT_ID_NO = 7;
constexpr u32 PLT_ID_TRYAGAIN = 10;
constexpr u32 PLT_ID_CONTINUE = 11;

// ---- Dialog models ------------------------------------------------------------------------------

enum class PltControlKind {
  Label,          // static text
  Edit,           // one line of text
  Password,       // one line of text, never shown in clear
  Check,          // check box
  Radio,          // radio button; the model checks and unchecks them
  Button,         // push button
  DefaultButton,  // the push button that Enter presses
  DropList,       // drop-down list of items
  List,           // list box of items
};

enum class PltNotify { Clicked, DoubleClick };

// One entry of a list: its text, its indent level and a picture number the
// model defines (0 none).
struct PltItem {
  std::string text;
  int level = 0;
  int picture = 0;
};

// One control. Places and sizes are in dialog units: a quarter of the
// font's average character width across, an eighth of its height down.
struct PltControl {
  int id = 0;  // 0 for labels
  PltControlKind kind = PltControlKind::Label;
  std::string text;  // caption, or the text of an edit
  int x = 0, y = 0, width = 0, height = 0;
  bool enabled = true;
  bool checked = false;
  std::vector<PltItem> items;
  int selection = -1;         // lists: the selected item, -1 none
  std::size_t maxLength = 0;  // edits: characters kept (0: no limit)
};

// A modal dialog's model. The implementation calls init() once before it
// shows the dialog, copies what the user changed into the controls before
// every command(), shows the controls anew after it, and closes the dialog
// once the model has ended. Closing the window otherwise (Escape, the title
// bar) is the command PLT_ID_CANCEL.
class PltDialog {
 public:
  PltDialog() = default;
  PltDialog(const PltDialog&) = delete;
  PltDialog& operator=(const PltDialog&) = delete;
  virtual ~PltDialog() {
    // What a password field held is wiped.
    for (PltControl& c : controls)
      if (c.kind == PltControlKind::Password) Wipe(c.text);
  }

  virtual void init() {}
  virtual void command(int id, PltNotify notify) = 0;

  PltControl* control(int id) {
    for (PltControl& c : controls)
      if (c.id == id && id != 0) return &c;
    return nullptr;
  }
  const std::string& text(int id) {
    static const std::string kNone;
    PltControl* c = control(id);
    return c ? c->text : kNone;
  }
  // Sets an edit's text, cut to its maximum (at a character's start).
  void setText(int id, std::string value) {
    PltControl* c = control(id);
    if (!c) return;
    if (c->maxLength && CharacterCount(value) > c->maxLength)
      value.resize(ByteOffset(value, c->maxLength));
    if (c->kind == PltControlKind::Password) Wipe(c->text);
    c->text = std::move(value);
  }
  void enable(int id, bool on) {
    if (PltControl* c = control(id)) c->enabled = on;
  }
  bool enabled(int id) {
    PltControl* c = control(id);
    return c && c->enabled;
  }
  void check(int id, bool on) {
    if (PltControl* c = control(id)) c->checked = on;
  }
  bool checked(int id) {
    PltControl* c = control(id);
    return c && c->checked;
  }

  void end(int code) {
    ended_ = true;
    result_ = code;
  }
  bool ended() const { return ended_; }
  int result() const { return result_; }

  // Characters of a UTF-8 text, and the byte offset of character `n`.
  static std::size_t CharacterCount(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }
  static std::size_t ByteOffset(const std::string& s, std::size_t n) {
    std::size_t i = 0;
    for (; i < s.size(); i++)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n-- == 0) break;
    return i;
  }
  static void Wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); i++) p[i] = 0;
    s.clear();
  }

  std::string title;
  int width = 0, height = 0;  // dialog units
  std::vector<PltControl> controls;
  int focus = 0;  // the control that has the focus first (0: the first one)

 private:
  bool ended_ = false;
  int result_ = 0;
};

// What a file chooser is asked: the title, filters as {caption, pattern}
// pairs (the first is selected), the initial folder and name; the chosen file
// must exist.
struct PltFileRequest {
  std::string title;
  std::vector<std::pair<std::string, std::string>> filters;
  std::string folder;
  std::string name;
};

// ---- The seam -----------------------------------------------------------------------------------

// An implementation of the seam. `messageBox` shows one message (text and
// title in UTF-8, style the low 16 bits) and returns the button pressed, or 0
// when it could not show the message. `runDialog` runs a dialog whose init()
// has run and returns its end code, -1 when it cannot show it. `chooseFile`
// returns 1 with the chosen path, 0 cancelled, -1 when it cannot show a
// chooser. Null entries show nothing (-1). `self` is passed back unchanged.
struct PltUi {
  void* self;
  u32 (*messageBox)(void* self, const char* text, const char* title, u32 style);
  int (*runDialog)(void* self, PltDialog* dialog);
  int (*chooseFile)(void* self, const PltFileRequest* request, std::string* path);
};

// The entry every UI plugin exports: the implementation it offers, or null
// when it cannot show windows in this process.
using PltUiOpen = const PltUi* (*)();
inline constexpr const char* PLT_UI_PLUGIN_ENTRY = "veldr_ui_open";
inline constexpr const char* PLT_UI_PLUGIN_FILE = "veldr-ui-qt.so";

// Installs an implementation (null installs the headless one) and returns the
// one it replaces. The table must stay valid while it is installed.
const PltUi* PLT_SetUi(const PltUi* ui);
const PltUi* PLT_CurrentUi();
const PltUi* PLT_HeadlessUi();

// Shows a message through the installed implementation. When that cannot show
// it (answer 0), the headless one takes it, so the result is always a button
// of the style; never 0.
u32 PLT_MessageBox(const char* text, const char* title, u32 style);

// Runs a dialog through the installed implementation: its end code, or -1
// when no window can be shown (the model then has not been started).
int PLT_RunDialog(PltDialog& dialog);

// Asks for an existing file: 1 with *path, 0 cancelled, -1 no window.
int PLT_ChooseFile(const PltFileRequest& request, std::string* path);

// True when the installed implementation can show dialogs.
bool PLT_WindowsAvailable();

// A caller was given a window: installs the windowed implementation when it
// is not yet and a display is there (DISPLAY or WAYLAND_DISPLAY set, and
// VELDR_UI not "headless"), loading the plugin from the folder of the
// library that holds this seam. True when dialogs can be shown then. A
// plugin that is missing or fails leaves the headless seam (logged once).
bool PLT_UseWindowUi();

// Loads a UI plugin from an absolute path and installs what it offers. The
// file and its folder must belong to the user or root and be writable by no
// one else. True done; false with the reason in *error.
bool PLT_LoadUiPlugin(const std::string& path, std::string* error);

// The button that the style makes the default: the one its default-button bits
// name, the first button when they name none or one the style does not have.
u32 PLT_DefaultButton(u32 style);

// The UI log: one call per entry, the text without a line end.
using PltLogSink = void (*)(const char* entry);
// Replaces the sink (null: log nowhere) and returns the previous one.
PltLogSink PLT_SetUiLogSink(PltLogSink sink);
// Writes one entry to the sink.
void PLT_UiLog(const char* entry);

// The scripted implementation for tests. While an instance is alive it is the
// installed implementation; its destructor puts the previous one back.
// Answers come from the queue, oldest first; with the queue empty the style's
// default button answers. A queued 0 makes that message fail to show.
// Dialogs: each runs the oldest queued script, which plays the user (sets
// controls, calls command()) until the model ends; a script that leaves the
// model running cancels it. With no script queued a dialog cannot be shown
// (-1), as headless. File choosers answer from their own queue likewise.
class PltScriptedUi {
 public:
  struct Shown {
    std::string text;
    std::string title;
    u32 style;
    u32 answer;  // what this implementation returned
  };

  PltScriptedUi();
  ~PltScriptedUi();
  PltScriptedUi(const PltScriptedUi&) = delete;
  PltScriptedUi& operator=(const PltScriptedUi&) = delete;

  using Script = std::function<void(PltDialog&)>;
  struct FileAnswer {
    int result;
    std::string path;
  };

  void QueueAnswer(u32 answer) { answers_.push_back(answer); }
  void QueueDialog(Script script) { scripts_.push_back(std::move(script)); }
  void QueueFile(int result, std::string path = {}) { files_.push_back({result, std::move(path)}); }

  std::vector<Shown> shown;
  std::vector<std::string> dialogs;          // titles of the dialogs run, in order
  std::vector<PltFileRequest> fileRequests;  // the choosers asked for

 private:
  static u32 Show(void* self, const char* text, const char* title, u32 style);
  static int Run(void* self, PltDialog* dialog);
  static int Choose(void* self, const PltFileRequest* request, std::string* path);

  PltUi table_;
  const PltUi* previous_;
  std::deque<u32> answers_;
  std::deque<Script> scripts_;
  std::deque<FileAnswer> files_;
};

// Plays the user on a dialog model in a script: types into an edit (cut as
// the control cuts), ticks a box, picks an item, presses a button.
void PLT_Type(PltDialog& dialog, int id, const std::string& text);
void PLT_Tick(PltDialog& dialog, int id, bool on);
void PLT_Pick(PltDialog& dialog, int id, int item);
void PLT_Press(PltDialog& dialog, int id, PltNotify notify = PltNotify::Clicked);

}  // namespace plt
