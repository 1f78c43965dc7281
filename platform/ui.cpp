// ui.cpp: the user-interface seam, its headless implementation, the loading
// of the windowed plugin, the UI log and the scripted implementation for
// tests.
#include "platform/ui.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

namespace plt {

namespace {

// The buttons of each button set, left to right.
struct ButtonSet {
  // How many of the ids are used; the rest are zero and must not be given as an answer.
  u32 count;
  u32 ids[3];
};
// Indexed by the type bits of a message box style, so the order of the rows is fixed: type 4 is
// Yes, No.
constexpr ButtonSet kButtons[] = {
    {1, {PLT_ID_OK, 0, 0}},                                  // OK
    {2, {PLT_ID_OK, PLT_ID_CANCEL, 0}},                      // OK, Cancel
    {3, {PLT_ID_ABORT, PLT_ID_RETRY, PLT_ID_IGNORE}},        // Abort, Retry, Ignore
    {3, {PLT_ID_YES, PLT_ID_NO, PLT_ID_CANCEL}},             // Yes, No, Cancel
    {2, {PLT_ID_YES, PLT_ID_NO, 0}},                         // Yes, No
    {2, {PLT_ID_RETRY, PLT_ID_CANCEL, 0}},                   // Retry, Cancel
    {3, {PLT_ID_CANCEL, PLT_ID_TRYAGAIN, PLT_ID_CONTINUE}},  // Cancel, Try Again, Continue
};

void StderrSink(const char* entry) { std::fprintf(stderr, "%s\n", entry); }

// Unset, empty and "0" all mean no log; any other value logs to stderr.
PltLogSink InitialSink() {
  const char* env = std::getenv("VELDR_UI_LOG");
  if (env && env[0] && std::strcmp(env, "0") != 0) return StderrSink;
  return nullptr;
}

// The sink is decided at the first entry (or set), so that a test or the host
// can set the environment before that.
std::atomic<bool> g_sinkChosen{false};
// Null means that nothing is logged, which is also a valid choice; the flag above is therefore
// needed to tell it from not yet decided.
std::atomic<PltLogSink> g_sink{nullptr};

PltLogSink CurrentSink() {
  if (!g_sinkChosen.load(std::memory_order_acquire)) {
    PltLogSink expected = nullptr;
    // Only a null sink is replaced, so threads that race through the first entry do not overwrite
    // each other. The flag is stored last: who sees it set also sees the sink.
    g_sink.compare_exchange_strong(expected, InitialSink());
    g_sinkChosen.store(true, std::memory_order_release);
  }
  return g_sink.load(std::memory_order_acquire);
}

// Answers with the default button of the style, as if the user had pressed Enter, and logs the
// message if there is a sink. The first argument is not used.
u32 HeadlessShow(void*, const char* text, const char* title, u32 style) {
  u32 answer = PLT_DefaultButton(style);
  if (PltLogSink sink = CurrentSink()) {
    // One entry per message; line breaks of the message (CR, CR LF) become LF.
    std::string entry;
    char head[64];
    std::snprintf(head, sizeof head, "message box (style 0x%04X, answer %u)", style & 0xFFFF,
                  answer);
    entry = head;
    if (title && title[0]) {
      entry += " ";
      entry += title;
    }
    entry += ": ";
    for (const char* p = text ? text : ""; *p; p++) {
      // "a\r\nb" and "a\rb" both become "a\nb". Looking at p[1] stays within the text, since it is
      // at worst the terminator.
      if (*p == '\r') {
        entry += '\n';
        if (p[1] == '\n') p++;
      } else {
        entry += *p;
      }
    }
    sink(entry.c_str());
  }
  return answer;
}

// The null entries are what tells PLT_RunDialog and PLT_ChooseFile that no window can be shown.
const PltUi kHeadless{
    .self = nullptr, .messageBox = HeadlessShow, .runDialog = nullptr, .chooseFile = nullptr};

// Never null, because PLT_SetUi puts the headless table in place of a null one; callers use it
// without a check.
std::atomic<const PltUi*> g_ui{&kHeadless};

// A file or folder that only its owner (the user or root) can change.
bool OwnedSafely(const std::string& path, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = path + " cannot be read";
    return false;
  }
  // The owner must be root or the user running the process, and neither group nor others may
  // write: mode 0644 passes, 0664 does not.
  if ((st.st_uid != 0 && st.st_uid != ::getuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    *error = path + " may be changed by others than its owner";
    return false;
  }
  return true;
}

// Looks only at the environment and opens no connection. VELDR_UI=headless wins over a display
// that is set.
bool DisplayThere() {
  const char* ui = std::getenv("VELDR_UI");
  if (ui && std::strcmp(ui, "headless") == 0) return false;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x && x[0]) || (wayland && wayland[0]);
}

// The folder of the library (or program) that holds this code.
std::string OwnFolder() {
  Dl_info info{};
  // dladdr maps an address inside this code to the file it was loaded from. An empty result means
  // that the folder is not known.
  if (!::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Held during the whole load, so a second thread waits for the outcome instead of reading a
// half-finished attempt.
std::mutex g_loadLock;
bool g_loadTried = false;

void LogEntry(const std::string& entry) {
  if (PltLogSink sink = CurrentSink()) sink(entry.c_str());
}

}  // namespace

// Stores the pointer and not a copy, so the table must live as long as it is installed. The
// previous table is returned for putting back later.
const PltUi* PLT_SetUi(const PltUi* ui) {
  if (!ui || !ui->messageBox) ui = &kHeadless;
  return g_ui.exchange(ui, std::memory_order_acq_rel);
}

const PltUi* PLT_CurrentUi() { return g_ui.load(std::memory_order_acquire); }

const PltUi* PLT_HeadlessUi() { return &kHeadless; }

u32 PLT_MessageBox(const char* text, const char* title, u32 style) {
  style &= 0xFFFF;
  if (!text) text = "";
  if (!title) title = "";
  const PltUi* ui = PLT_CurrentUi();
  u32 answer = ui->messageBox(ui->self, text, title, style);
  // A 0 from the UI means it gave no answer; the headless one then answers and logs. The headless
  // table itself is not asked twice.
  if (answer == 0 && ui != &kHeadless) answer = HeadlessShow(nullptr, text, title, style);
  return answer;
}

// Gives -1 when no dialog can run, and then init is not called, so the dialog stays untouched.
// Otherwise init comes first, and the UI receives a dialog that is already set up.
int PLT_RunDialog(PltDialog& dialog) {
  const PltUi* ui = PLT_CurrentUi();
  if (!ui->runDialog) {
    LogEntry("dialog " + dialog.title + ": no window can be shown");
    return -1;
  }
  dialog.init();
  return ui->runDialog(ui->self, &dialog);
}

int PLT_ChooseFile(const PltFileRequest& request, std::string* path) {
  const PltUi* ui = PLT_CurrentUi();
  if (!ui->chooseFile || !path) return -1;
  return ui->chooseFile(ui->self, &request, path);
}

// Goes by the table and not by a real display: under PltScriptedUi this is true.
bool PLT_WindowsAvailable() { return PLT_CurrentUi()->runDialog != nullptr; }

// Checks the path, then the folder and the file, and only then calls dlopen, which already runs
// the library's initialisers. The current UI is replaced at the very end, so a failed load leaves
// it as it was.
bool PLT_LoadUiPlugin(const std::string& path, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  const std::size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) {
    *error = "the UI plugin must be named by an absolute path";
    return false;
  }
  // For "/opt/a/x.so" the folder is "/opt/a"; for "/x.so" the slash is at 0 and one character is
  // kept, giving "/".
  if (!OwnedSafely(path.substr(0, slash ? slash : 1), error) || !OwnedSafely(path, error))
    return false;
  // RTLD_NOW makes an unresolved function fail here and not at a later call; RTLD_LOCAL keeps the
  // plugin's symbols from resolving those of other libraries.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    *error = why ? why : "the UI plugin cannot be loaded";
    return false;
  }
  auto open = reinterpret_cast<PltUiOpen>(::dlsym(library, PLT_UI_PLUGIN_ENTRY));
  const PltUi* ui = open ? open() : nullptr;
  if (!ui || !ui->messageBox) {
    // The library stays loaded: a toolkit it started may not be unloadable.
    *error = open ? "the UI plugin cannot show windows here" : "the UI plugin has no entry";
    return false;
  }
  PLT_SetUi(ui);
  return true;
}

// Tries the plugin at most once per process; later calls report what is installed. A missing
// display does not count as an attempt, so a call after DISPLAY is set can still load it.
bool PLT_UseWindowUi() {
  if (PLT_WindowsAvailable()) return true;
  if (!DisplayThere()) return false;
  std::lock_guard<std::mutex> lock(g_loadLock);
  if (g_loadTried) return PLT_WindowsAvailable();
  g_loadTried = true;
  const std::string folder = OwnFolder();
  std::string error;
  if (folder.empty() || !PLT_LoadUiPlugin(folder + "/" + PLT_UI_PLUGIN_FILE, &error)) {
    LogEntry("windowed UI not available: " + (folder.empty() ? "no program folder" : error));
    return false;
  }
  // Asked again, because a plugin needs only a message box to load and may have no dialogs.
  return PLT_WindowsAvailable();
}

u32 PLT_DefaultButton(u32 style) {
  u32 type = style & PLT_MB_TYPEMASK;
  // An unknown button set shows OK.
  const ButtonSet& set = type < std::size(kButtons) ? kButtons[type] : kButtons[0];
  // The number of the default button, from 0. For Yes, No, index 1 answers No, while index 2 lies
  // past the count and falls back to Yes.
  u32 index = (style & PLT_MB_DEFMASK) >> 8;
  return set.ids[index < set.count ? index : 0];
}

PltLogSink PLT_SetUiLogSink(PltLogSink sink) {
  // Settles the choice from the environment first. Without this, a null sink set before the first
  // entry would be replaced by the environment's at that entry.
  PltLogSink previous = CurrentSink();
  g_sink.store(sink, std::memory_order_release);
  return previous;
}

void PLT_UiLog(const char* entry) {
  if (PltLogSink sink = CurrentSink()) sink(entry ? entry : "");
}

// ---- scripted implementation ---------------------------------------------

PltScriptedUi::PltScriptedUi() : table_{this, Show, Run, Choose}, previous_(PLT_SetUi(&table_)) {}

// Puts back the table found at construction, so nested instances must end in reverse order.
PltScriptedUi::~PltScriptedUi() { PLT_SetUi(previous_); }

// Takes the queued answers in order, then the default button. A queued 0 is recorded as such, but
// PLT_MessageBox then turns to the headless answer.
u32 PltScriptedUi::Show(void* self, const char* text, const char* title, u32 style) {
  auto* ui = static_cast<PltScriptedUi*>(self);
  u32 answer = PLT_DefaultButton(style);
  if (!ui->answers_.empty()) {
    answer = ui->answers_.front();
    ui->answers_.pop_front();
  }
  ui->shown.push_back({text, title, style, answer});
  return answer;
}

int PltScriptedUi::Run(void* self, PltDialog* dialog) {
  auto* ui = static_cast<PltScriptedUi*>(self);
  if (ui->scripts_.empty()) return -1;
  // Taken off the queue before it runs, so that a dialog opened by the script gets the next script
  // and not the same one.
  Script script = std::move(ui->scripts_.front());
  ui->scripts_.pop_front();
  ui->dialogs.push_back(dialog->title);
  script(*dialog);
  // A dialog left running is cancelled as a user would do it, which lets its own command choose
  // the result. If that does not end it, it is ended with 0.
  if (!dialog->ended()) dialog->command(PLT_ID_CANCEL, PltNotify::Clicked);
  if (!dialog->ended()) dialog->end(0);
  return dialog->result();
}

// The request is recorded even when no answer is queued, which counts as 0. The path is written
// only for a result of 1.
int PltScriptedUi::Choose(void* self, const PltFileRequest* request, std::string* path) {
  auto* ui = static_cast<PltScriptedUi*>(self);
  ui->fileRequests.push_back(*request);
  if (ui->files_.empty()) return 0;
  FileAnswer answer = std::move(ui->files_.front());
  ui->files_.pop_front();
  if (answer.result == 1) *path = answer.path;
  return answer.result;
}

// ---- playing the user
// ----------------------------------------------------------------------------

// A user reaches only the controls that are enabled.
void PLT_Type(PltDialog& dialog, int id, const std::string& text) {
  if (dialog.enabled(id)) dialog.setText(id, text);
}

void PLT_Tick(PltDialog& dialog, int id, bool on) {
  if (dialog.enabled(id)) dialog.check(id, on);
}

void PLT_Pick(PltDialog& dialog, int id, int item) {
  PltControl* c = dialog.control(id);
  // Three items allow -1 to 2, where -1 selects nothing. The cast keeps the comparison signed;
  // against an unsigned size, -1 would be a huge number.
  if (c && c->enabled && item >= -1 && item < static_cast<int>(c->items.size()))
    c->selection = item;
}

void PLT_Press(PltDialog& dialog, int id, PltNotify notify) {
  // Cancel needs no enabled control, as a dialog can be closed without having such a button. A
  // dialog that has ended gets no more commands.
  if (!dialog.ended() && (id == PLT_ID_CANCEL || dialog.enabled(id))) dialog.command(id, notify);
}

}  // namespace plt
