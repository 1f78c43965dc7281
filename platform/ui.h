// ui.h: the user-interface seam: every message box the driver's runtime shows
// goes through here.
//
// The seam is a table of functions (PltUi) so that an implementation can come
// from a library loaded at run time (the windowed one, later) and be swapped
// in and out while the process runs. Two implementations live here:
//
// - the headless one, the default: it writes the message to the UI log sink
//   and answers with the style's default button at once; it never blocks and
//   never fails. The log sink is stderr when the environment variable
//   VELDR_UI_LOG is set to anything but "" or "0" (read at the first message),
//   else nowhere; PLT_SetUiLogSink replaces it.
// - a scripted one for tests (PltScriptedUi): it records each message and
//   answers from a queue.
//
// Texts at the seam are UTF-8. Styles are the low 16 bits of a message-box
// style (buttons, icon, default button, modality); answers are button ids.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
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

// An implementation of the seam. `messageBox` shows one message (text and
// title in UTF-8, style the low 16 bits) and returns the button pressed, or 0
// when it could not show the message. `self` is passed back unchanged.
struct PltUi {
  void* self;
  u32 (*messageBox)(void* self, const char* text, const char* title, u32 style);
};

// Installs an implementation (null installs the headless one) and returns the
// one it replaces. The table must stay valid while it is installed.
const PltUi* PLT_SetUi(const PltUi* ui);
const PltUi* PLT_CurrentUi();
const PltUi* PLT_HeadlessUi();

// Shows a message through the installed implementation. When that cannot show
// it (answer 0), the headless one takes it, so the result is always a button
// of the style; never 0.
u32 PLT_MessageBox(const char* text, const char* title, u32 style);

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

  void QueueAnswer(u32 answer) { answers_.push_back(answer); }

  std::vector<Shown> shown;

 private:
  static u32 Show(void* self, const char* text, const char* title, u32 style);

  PltUi table_;
  const PltUi* previous_;
  std::deque<u32> answers_;
};

}  // namespace plt
