// ui.cpp: the user-interface seam, its headless implementation, the UI log and
// the scripted implementation for tests.
#include "platform/ui.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace plt {

namespace {

// The buttons of each button set, left to right.
struct ButtonSet {
  u32 count;
  u32 ids[3];
};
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

PltLogSink InitialSink() {
  const char* env = std::getenv("VELDR_UI_LOG");
  if (env && env[0] && std::strcmp(env, "0") != 0) return StderrSink;
  return nullptr;
}

// The sink is decided at the first entry (or set), so that a test or the host
// can set the environment before that.
std::atomic<bool> g_sinkChosen{false};
std::atomic<PltLogSink> g_sink{nullptr};

PltLogSink CurrentSink() {
  if (!g_sinkChosen.load(std::memory_order_acquire)) {
    PltLogSink expected = nullptr;
    g_sink.compare_exchange_strong(expected, InitialSink());
    g_sinkChosen.store(true, std::memory_order_release);
  }
  return g_sink.load(std::memory_order_acquire);
}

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

const PltUi kHeadless{.self = nullptr, .messageBox = HeadlessShow};

std::atomic<const PltUi*> g_ui{&kHeadless};

}  // namespace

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
  if (answer == 0 && ui != &kHeadless) answer = HeadlessShow(nullptr, text, title, style);
  return answer;
}

u32 PLT_DefaultButton(u32 style) {
  u32 type = style & PLT_MB_TYPEMASK;
  // An unknown button set shows OK.
  const ButtonSet& set = type < std::size(kButtons) ? kButtons[type] : kButtons[0];
  u32 index = (style & PLT_MB_DEFMASK) >> 8;
  return set.ids[index < set.count ? index : 0];
}

PltLogSink PLT_SetUiLogSink(PltLogSink sink) {
  PltLogSink previous = CurrentSink();
  g_sink.store(sink, std::memory_order_release);
  return previous;
}

void PLT_UiLog(const char* entry) {
  if (PltLogSink sink = CurrentSink()) sink(entry ? entry : "");
}

// ---- scripted implementation ---------------------------------------------

PltScriptedUi::PltScriptedUi() : table_{this, Show}, previous_(PLT_SetUi(&table_)) {}

PltScriptedUi::~PltScriptedUi() { PLT_SetUi(previous_); }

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

}  // namespace plt
