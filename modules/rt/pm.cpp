// pm.cpp: the power manager, its second thread, the event sources and the
// keep-awake guard.
//
// Three parties share the port (PmEventPort): the runtime thread, the second
// thread and the event source. The port is plain C++ memory, never runtime
// blocks, and is held by a shared pointer, so that a second thread that does
// not end in time can be left running without touching freed memory. Two
// locks, each taken alone: the port's lock guards the queues and the dialog
// exchange, the texts' lock (the critical section) the four dialog texts.
#include "rt/pm.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "rt/cp.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/rt_services.h"
#include "platform/ui.h"

namespace rt {

// ---- texts -----------------------------------------------------------------------

namespace {

struct PmText {
  u32 id;
  const char* text;
};

// The message texts the power manager reads while the message texts do not
// run (the powerText service). The refusal reason of the file streams is here too: it is shown in
// this manager's dialog.
const PmText kMessageTexts[] = {
    {PM_TEXT_CAPTION, "Power Management"},
    {PM_TEXT_BUTTON, "Cancel"},
    {PM_TEXT_NO_REASON, "A task that cannot be interrupted is running."},
    {FS_TEXT_NOSUSPEND, "A file on a removable or network drive is open."},
    {0, nullptr},
};

// The two dialog texts, used while the error texts do not have them.
const PmText kErrorTexts[] = {
    {PM_ERR_WAIT & 0xFFFFFF,
     "The computer is about to be suspended.\rPlease wait while the open databases and files "
     "are prepared."},
    {PM_ERR_REFUSAL & 0xFFFFFF,
     "The computer cannot be suspended now:\r%1\rChoose Retry when the task has ended, or "
     "Cancel to stay awake."},
    {0, nullptr},
};

const char* Find(const PmText* table, u32 id) {
  for (const PmText* t = table; t->text; t++)
    if (t->id == id) return t->text;
  return nullptr;
}

void CopyText(char* out, u32 size, const char* text) {
  if (size == 0) return;
  size_t n = std::strlen(text);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = 0;
}

// An error text into a message block: the error texts' own when they have
// the code, else the built-in one, else the usual fallback.
void ComposeErrorText(MessageBlock* out, ErrorCode code, const char* arg) {
  const ErrArg argList[] = {ArgText(1, arg ? arg : "")};
  const ErrArgs args(argList, arg ? 1 : 0);
  u32 found = 0;
  out->code = code;
  out->style = ERR_STYLE_ERROR;
  out->text[0] = 0;
  if (EXC_Region(EXC_REPORT_SILENT,
                 [&] { found = ERR_LookupText(out->text, ERR_TEXT_MAX + 1, code, 1, args); }))
    found = 0;
  if (found) return;
  if (const char* builtin = Find(kErrorTexts, code & 0xFFFFFF)) {
    ERR_FormatText(out->text, ERR_TEXT_MAX + 1, builtin, args);
    return;
  }
  ERR_GetText(out, ERR_MESSAGE_SIZE, code, args, 1);
}

}  // namespace

void PM_MessageText(u32 textId, char* out, u32 size) {
  if (!out || size == 0) return;
  if (RT_Services().powerText(out, size, textId) > 0) return;
  if (const char* t = Find(kMessageTexts, textId)) {
    CopyText(out, size, t);
    return;
  }
  char fallback[32];
  std::snprintf(fallback, sizeof fallback, "{%u-%u}", (textId >> 16) & 0xFFFF, textId & 0x7FFF);
  CopyText(out, size, fallback);
}

// ---- the port ------------------------------------------------------------------------

namespace {

constexpr u32 kTick = 0x100;  // the wait dialog's tick ("KVM_Power")

struct PortItem {
  u32 kind;  // PmEvent, or kTick
  u64 dialog;
};

}  // namespace

class PmEventPort {
 public:
  // Queues and the dialog exchange.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PortItem> runtimeQueue;   // for the runtime thread
  std::atomic<u32> queued{0};          // its length, read without the lock
  std::deque<PmEventSource*> queries;  // suspend queries for the second thread, by source
  PmEventSource* source = nullptr;     // the attached source
  bool open = true;                    // posts are accepted
  bool quit = false;                   // the second thread is asked to end
  bool finished = true;                // the second thread has ended (or never ran)
  bool threadWanted = false;           // the manager started: the first query starts the thread
  std::thread thread;                  // the second thread, once a query started it
  std::weak_ptr<PmEventPort> self;     // the owner's pointer, for the thread's own reference
  bool answering = false;              // the second thread is calling the source
  bool tickPending = false;            // a tick is queued and not yet taken
  u64 dialogSeq = 0;                   // the wait dialog open now (0: none)
  int reply = -1;                      // the runtime's answer to the tick: 1 agree, 0 refuse

  // The critical section and the dialog texts.
  std::mutex textLock;
  char caption[PM_CAPTION_SIZE] = {};
  MessageBlock message{};
  char button[PM_BUTTON_SIZE] = {};
  bool textsChanged = false;
};

namespace {
void PM_QueryThread(std::shared_ptr<PmEventPort> port);

// Starts the second thread for the first suspend query, under the port's
// lock: most runtimes never see one, so a start and stop of the runtime
// (every connect) neither starts nor joins a thread. Without its thread the
// manager still serves the runtime thread; the query then stays unanswered
// until the stop denies it.
void StartQueryThread(PmEventPort* port) {
  if (!port->threadWanted || port->thread.joinable()) return;
  std::shared_ptr<PmEventPort> owner = port->self.lock();
  if (!owner) return;
  port->finished = false;
  try {
    port->thread = std::thread(PM_QueryThread, std::move(owner));
  } catch (...) {
    port->finished = true;
  }
}
}  // namespace

u32 PM_Post(PmEventPort* port, PmEvent event) {
  if (!port) return 0;
  std::lock_guard<std::mutex> lk(port->mu);
  if (!port->open) return 0;
  switch (event) {
    case PM_EVENT_QUERY_SUSPEND:
      if (!port->source) return 0;
      port->queries.push_back(port->source);
      StartQueryThread(port);
      break;
    case PM_EVENT_QUERY_FAILED:
    case PM_EVENT_SUSPEND:
    case PM_EVENT_RESUME:
      port->runtimeQueue.push_back({event, 0});
      port->queued.fetch_add(1, std::memory_order_release);
      break;
    default:
      return 0;
  }
  port->cv.notify_all();
  return 1;
}

namespace {

// ---- module state (runtime thread) ------------------------------------------------

PowerManager* g_instance = nullptr;
std::shared_ptr<PmEventPort> g_port;
PmEventSource* g_source = nullptr;  // null: the default source
KeepAwake* g_keepAwake = nullptr;
PmExecutionStateFn g_executionState = nullptr;
// The texts were reloaded and the wait texts not composed since: they are
// composed when first taken (looking them up opens the error texts' file,
// which a runtime that never shows the dialog does not need). The dialog
// itself shows only after a refusal, which composes its own texts.
bool g_waitTextsDue = false;

class NoEventSource : public PmEventSource {
 public:
  void attach(PmEventPort*) override {}
  void detach() override {}
  void queryAnswered(u32) override {}
};
NoEventSource g_noEvents;

PmEventSource* ChosenSource() { return g_source ? g_source : PM_LoginBusSource(); }

// Publishes texts composed on the runtime thread for the dialog.
void PublishTexts(PmEventPort* port, const char* caption, const MessageBlock* message,
                  const char* button) {
  std::lock_guard<std::mutex> lk(port->textLock);
  CopyText(port->caption, PM_CAPTION_SIZE, caption);
  port->message.style = message->style;
  port->message.code = message->code;
  CopyText(port->message.text, ERR_TEXT_MAX + 1, message->text);
  CopyText(port->button, PM_BUTTON_SIZE, button);
  port->textsChanged = true;
}

// Composes and publishes the dialog texts: the message block is error text
// `code`, with `arg` as %1 when given.
void SetDialogTexts(ErrorCode code, const char* arg) {
  if (!g_port) return;
  g_waitTextsDue = false;
  std::unique_ptr<MessageBlock> block(new (std::nothrow) MessageBlock);
  if (!block) ERR_Raise(OSL_ERR_OUT_OF_MEMORY);
  char caption[PM_CAPTION_SIZE];
  char button[PM_BUTTON_SIZE];
  PM_MessageText(PM_TEXT_CAPTION, caption, sizeof caption);
  ComposeErrorText(block.get(), code, arg);
  PM_MessageText(PM_TEXT_BUTTON, button, sizeof button);
  PublishTexts(g_port.get(), caption, block.get(), button);
}

bool TakeTexts(PmEventPort* port, PmDialogTexts* out) {
  std::lock_guard<std::mutex> lk(port->textLock);
  out->caption = port->caption;
  out->message = port->message.text;
  out->code = port->message.code;
  out->button = port->button;
  bool changed = port->textsChanged;
  port->textsChanged = false;
  return changed;
}

// ---- the second thread ---------------------------------------------------------------

// A runtime text (OEM) as UTF-8 for the UI seam.
std::string OemToUtf8(const std::string& oem) {
  std::string out;
  out.reserve(oem.size());
  for (char ch : oem) {
    char ansi[2] = {ch, 0};
    CP_OemToAnsi(ansi, ansi);
    CP_AppendAnsiAsUtf8(ansi[0], out);
  }
  return out;
}

// The wait dialog's question after a refusal: its current texts, Retry asks
// the listeners again, Cancel (the default) denies the suspend.
u32 AskUser(PmEventPort* port) {
  PmDialogTexts texts;
  TakeTexts(port, &texts);
  return plt::PLT_MessageBox(OemToUtf8(texts.message).c_str(), OemToUtf8(texts.caption).c_str(),
                             plt::PLT_MB_RETRYCANCEL | plt::PLT_MB_ICONEXCLAMATION |
                                 plt::PLT_MB_DEFBUTTON2 | plt::PLT_MB_TASKMODAL);
}

// One suspend query: 1 granted, 0 denied. Called and returns with the lock held.
u32 PM_WaitDlgProc(PmEventPort* port, std::unique_lock<std::mutex>& lk) {
  const u64 dialog = ++port->dialogSeq;
  port->reply = -1;
  for (;;) {
    if (!port->tickPending) {
      port->runtimeQueue.push_back({kTick, dialog});
      port->queued.fetch_add(1, std::memory_order_release);
      port->tickPending = true;
      port->cv.notify_all();
    }
    port->cv.wait_for(lk, std::chrono::milliseconds(PM_TICK_MS),
                      [&] { return port->quit || port->reply >= 0; });
    if (port->quit) return 0;
    if (port->reply < 0) continue;  // not answered yet: tick again
    const int agreed = port->reply;
    port->reply = -1;
    if (agreed) return 1;
    lk.unlock();
    u32 answer = plt::PLT_ID_CANCEL;
    try {
      answer = AskUser(port);
    } catch (...) {
      answer = plt::PLT_ID_CANCEL;
    }
    lk.lock();
    if (port->quit || answer != plt::PLT_ID_RETRY) return 0;
  }
}

// Gives the answer to the source that asked, if it is still attached.
void Answer(PmEventPort* port, std::unique_lock<std::mutex>& lk, PmEventSource* asker,
            u32 granted) {
  if (port->source != asker) return;
  port->answering = true;
  lk.unlock();
  try {
    asker->queryAnswered(granted);
  } catch (...) {
  }
  lk.lock();
  port->answering = false;
  port->cv.notify_all();
}

// One suspend query of a source: the wait dialog, then the answer.
void PM_QueryWndProc(PmEventPort* port, std::unique_lock<std::mutex>& lk, PmEventSource* asker) {
  u32 granted = PM_WaitDlgProc(port, lk);
  port->dialogSeq = 0;
  Answer(port, lk, asker, granted);
}

// The second thread: suspend queries one after the other until the stop.
void PM_QueryThread(std::shared_ptr<PmEventPort> port) {
  std::unique_lock<std::mutex> lk(port->mu, std::defer_lock);
  try {
    lk.lock();
    for (;;) {
      port->cv.wait(lk, [&] { return port->quit || !port->queries.empty(); });
      if (port->quit) break;
      PmEventSource* asker = port->queries.front();
      port->queries.pop_front();
      PM_QueryWndProc(port.get(), lk, asker);
    }
    while (!port->queries.empty()) {
      PmEventSource* asker = port->queries.front();
      port->queries.pop_front();
      Answer(port.get(), lk, asker, 0);
    }
  } catch (...) {
    // Nothing may leave this thread.
  }
  if (!lk.owns_lock()) lk.lock();
  port->finished = true;
  port->cv.notify_all();
}

// Detaches the attached source (queries it still waits for are denied) and
// attaches `next` (may be null). Runtime thread.
void SwapSource(PmEventPort* port, PmEventSource* next) {
  PmEventSource* old = nullptr;
  u32 denied = 0;
  {
    std::unique_lock<std::mutex> lk(port->mu);
    port->cv.wait(lk, [&] { return !port->answering; });
    old = port->source;
    for (auto it = port->queries.begin(); it != port->queries.end();) {
      if (*it == old) {
        it = port->queries.erase(it);
        denied++;
      } else {
        ++it;
      }
    }
    port->source = next;
  }
  if (old) {
    for (u32 i = 0; i < denied; i++) old->queryAnswered(0);
    old->detach();
  }
  if (next) next->attach(port);
}

// ---- listener calls ----------------------------------------------------------------

class PmListenerNode : public CppListNode, public BoundObject {
 public:
  PmListenerNode(void* l, u64 s) : listener(l), serial(s) {}
  void* listener;
  u64 serial;
};

const PowerListenerOps* OpsOf(void* listener) {
  return *static_cast<const PowerListenerOps* const*>(listener);
}

// The first node from the head whose serial is at least `from` and below
// `end` (the nodes that existed when a walk began); null when none.
PmListenerNode* NodeFrom(PowerManager* m, u64 from, u64 end) {
  for (CppListNode* n = m->listeners.first; n; n = n->next) {
    auto* node = static_cast<PmListenerNode*>(n);
    if (node->serial >= end) return nullptr;
    if (node->serial >= from) return node;
  }
  return nullptr;
}

// The last node whose serial is below `before`; null when none.
PmListenerNode* NodeBefore(PowerManager* m, u64 before) {
  PmListenerNode* found = nullptr;
  for (CppListNode* n = m->listeners.first; n; n = n->next) {
    auto* node = static_cast<PmListenerNode*>(n);
    if (node->serial >= before) break;
    found = node;
  }
  return found;
}

enum class Fan { QueryFailed, Suspend, Resume };

// Calls one operation of every listener registered when the walk began, from
// head to tail. A listener may register or unregister listeners meanwhile:
// a new one is not called by this walk, a removed one no longer.
void FanOut(PowerManager* m, Fan op) {
  const u64 end = m->nextSerial;
  u64 from = 0;
  while (PowerManager* cur = g_instance) {
    if (cur != m) return;
    PmListenerNode* node = NodeFrom(m, from, end);
    if (!node) return;
    from = node->serial + 1;
    void* l = node->listener;
    const PowerListenerOps* ops = OpsOf(l);
    if (!ops) continue;
    switch (op) {
      case Fan::QueryFailed:
        if (ops->querySuspendFailed) ops->querySuspendFailed(l);
        break;
      case Fan::Suspend:
        if (ops->suspend) ops->suspend(l);
        break;
      case Fan::Resume:
        if (ops->resume) ops->resume(l);
        break;
    }
  }
}

void PM_WndProc(PowerManager* m, PortItem item) {
  switch (item.kind) {
    case kTick: {
      if (item.dialog != m->dialog) {
        // A new dialog shows no refusal yet.
        m->dialog = item.dialog;
        m->refusalShown = 0;
      }
      u32 agreed = 0;
      if (EXC_Region(-1, [&] { agreed = PM_QuerySuspend(m); })) agreed = 0;
      std::lock_guard<std::mutex> lk(g_port->mu);
      if (g_port->dialogSeq == item.dialog) {
        g_port->reply = agreed ? 1 : 0;
        g_port->cv.notify_all();
      }
      break;
    }
    case PM_EVENT_QUERY_FAILED:
      m->granted = 0;
      FanOut(m, Fan::QueryFailed);
      break;
    case PM_EVENT_SUSPEND:
      FanOut(m, Fan::Suspend);
      break;
    case PM_EVENT_RESUME:
      m->granted = 0;
      FanOut(m, Fan::Resume);
      break;
    default:
      break;
  }
}

// Ends the second thread and detaches the source. Runtime thread; never raises.
void StopThread(PmEventPort* port) {
  {
    std::lock_guard<std::mutex> lk(port->mu);
    port->open = false;
    port->quit = true;
    port->cv.notify_all();
  }
  // No post is taken from here on, so no query can start the thread now.
  if (port->thread.joinable()) {
    bool ended = false;
    {
      std::unique_lock<std::mutex> lk(port->mu);
      ended = port->cv.wait_for(lk, std::chrono::milliseconds(PM_THREAD_JOIN_MS),
                                [&] { return port->finished; });
    }
    // A thread that does not end (a question nobody answers) is left to run
    // out on its own; it holds its own reference to the port.
    if (ended)
      port->thread.join();
    else
      port->thread.detach();
  }
  try {
    SwapSource(port, nullptr);
  } catch (...) {
  }
}

}  // namespace

// ---- listener objects ------------------------------------------------------------------

struct PmListenerCalls {
  static PowerListener* self(void* l) {
    return static_cast<PowerListener*>(static_cast<PmListenerHead*>(l));
  }
  static u32 querySuspend(void* l, char* message, u32 size, u32* reason) {
    return self(l)->QuerySuspend(message, size, reason);
  }
  static void querySuspendFailed(void* l) { self(l)->QuerySuspendFailed(); }
  static void suspend(void* l) { self(l)->Suspend(); }
  static void resume(void* l) { self(l)->Resume(); }
};

namespace {
const PowerListenerOps kObjectOps = {
    .querySuspend = PmListenerCalls::querySuspend,
    .querySuspendFailed = PmListenerCalls::querySuspendFailed,
    .suspend = PmListenerCalls::suspend,
    .resume = PmListenerCalls::resume,
};
}  // namespace

PowerListener::PowerListener(u32 required, PowerManager* manager) : PmListenerHead{&kObjectOps} {
  PowerManager* m = manager ? manager : g_instance;
  if (m && m->AddListener(head())) {
    m_manager = m;
  } else if (required) {
    ERR_Raise(PM_ERR_REFUSED);
  }
}

PowerListener::~PowerListener() {
  if (m_manager) m_manager->RemoveListener(head());
}

// ---- the manager ----------------------------------------------------------------------

PowerManager::PowerManager() = default;

PowerManager::~PowerManager() {
  if (g_instance == this) EXC_EntryWork = nullptr;
  if (g_instance == this && g_port) {
    if (started) StopThread(g_port.get());
    g_port.reset();
  }
  // Every node goes; listener objects learn that their manager is gone.
  while (CppListNode* n = listeners.first) {
    auto* node = static_cast<PmListenerNode*>(n);
    if (OpsOf(node->listener) == &kObjectOps)
      PmListenerCalls::self(node->listener)->m_manager = nullptr;
    delete node;
  }
  if (g_instance == this) g_instance = nullptr;
}

u32 PowerManager::AddListener(void* listener) {
  if (granted || !listener) return 0;
  PmListenerNode* node = CPP_MakeBoundIn<PmListenerNode>(block(), listener, nextSerial);
  nextSerial++;
  CPP_ListInsertAfter(&listeners, nullptr, node);
  return 1;
}

void PowerManager::RemoveListener(void* listener) {
  for (CppListNode* n = listeners.last; n; n = n->prev) {
    auto* node = static_cast<PmListenerNode*>(n);
    if (node->listener == listener) {
      delete node;
      return;
    }
  }
}

uptr PowerManager::message(u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_RELOAD_TEXTS && g_instance == this) {
    g_waitTextsDue = true;
    refusalShown = 0;
  }
  return BoundObject::message(msg, flags, arg);
}

PowerManager* PM_Instance() { return g_instance; }

void PM_Create() {
  if (g_instance) return;
  std::shared_ptr<PmEventPort> port;
  try {
    port = std::make_shared<PmEventPort>();
  } catch (std::bad_alloc&) {
    ERR_Raise(OSL_ERR_OUT_OF_MEMORY);
  }
  port->self = port;
  PowerManager* m = CPP_MakeBound<PowerManager>();
  MEM_AttachGlobal(m->block());
  g_port = std::move(port);
  g_instance = m;
}

namespace {

// At each entry into the runtime: the queued power events, in a region of
// their own, so that a listener's error never fails the caller's call. The
// common case, nothing queued, costs one load (an event queued just after it
// is taken at the next entry, as one queued just after the drain is).
void DispatchAtEntry() {
  const PmEventPort* port = g_port.get();
  if (port == nullptr || port->queued.load(std::memory_order_acquire) == 0) return;
  EXC_Region(EXC_REPORT_SILENT, [] { PM_Dispatch(0); });
}

// Lets the first suspend query start the second thread and attaches the
// event source.
void PM_StartWindows(PowerManager* m) {
  PmEventPort* port = g_port.get();
  {
    std::lock_guard<std::mutex> lk(port->mu);
    port->threadWanted = true;
    if (!port->queries.empty()) StartQueryThread(port);
  }
  m->started = 1;
  SwapSource(port, ChosenSource());
  EXC_EntryWork = DispatchAtEntry;
}

}  // namespace

void PM_Start() {
  PowerManager* m = g_instance;
  if (!m || m->started || !g_port) return;
  PM_StartWindows(m);
}

u32 PM_AddListener(void* listener) { return g_instance ? g_instance->AddListener(listener) : 0; }

void PM_RemoveListener(void* listener) {
  if (g_instance) g_instance->RemoveListener(listener);
}

u32 PM_QuerySuspend(PowerManager* m) {
  char keptMessage[PM_MESSAGE_SIZE];
  std::memcpy(keptMessage, m->listenerMessage, PM_MESSAGE_SIZE);
  const u32 keptReason = m->reason;
  m->listenerMessage[0] = 0;
  m->reason = 0;

  const u64 end = m->nextSerial;
  u64 from = 0;
  PmListenerNode* refusing = nullptr;
  while (PmListenerNode* node = NodeFrom(m, from, end)) {
    from = node->serial + 1;
    void* l = node->listener;
    const PowerListenerOps* ops = OpsOf(l);
    if (!ops || !ops->querySuspend) continue;
    u32 agreed = ops->querySuspend(l, m->listenerMessage, PM_MESSAGE_SIZE, &m->reason);
    m->listenerMessage[PM_MESSAGE_SIZE - 1] = 0;
    if (!agreed) {
      refusing = node;
      break;
    }
  }
  if (!refusing) {
    m->granted = 1;
    return 1;
  }

  // Those that agreed learn that the suspend will not happen, nearest first.
  const u64 refusingSerial = refusing->serial;
  u64 before = refusingSerial;
  while (PmListenerNode* node = NodeBefore(m, before)) {
    before = node->serial;
    void* l = node->listener;
    const PowerListenerOps* ops = OpsOf(l);
    if (ops && ops->querySuspendFailed) ops->querySuspendFailed(l);
  }

  if (m->refusalShown && std::strcmp(keptMessage, m->listenerMessage) == 0 &&
      keptReason == m->reason)
    return 0;
  char reasonText[PM_MESSAGE_SIZE];
  if (m->listenerMessage[0]) {
    CopyText(reasonText, sizeof reasonText, m->listenerMessage);
  } else {
    PM_MessageText(m->reason ? m->reason : PM_TEXT_NO_REASON, reasonText, sizeof reasonText);
  }
  SetDialogTexts(PM_ERR_REFUSAL, reasonText);
  m->refusalShown = 1;
  return 0;
}

u32 PM_Dispatch(u32 waitMs) {
  PowerManager* m = g_instance;
  if (!m || !g_port) return 0;
  u32 done = 0;
  while (g_instance == m && g_port) {
    PortItem item{};
    {
      std::unique_lock<std::mutex> lk(g_port->mu);
      PmEventPort* port = g_port.get();
      if (port->runtimeQueue.empty() && done == 0 && waitMs)
        port->cv.wait_for(lk, std::chrono::milliseconds(waitMs),
                          [&] { return !port->runtimeQueue.empty(); });
      if (port->runtimeQueue.empty()) break;
      item = port->runtimeQueue.front();
      port->runtimeQueue.pop_front();
      port->queued.fetch_sub(1, std::memory_order_relaxed);
      if (item.kind == kTick) port->tickPending = false;
    }
    done++;
    PM_WndProc(m, item);
  }
  return done;
}

bool PM_TakeDialogTexts(PmDialogTexts* out) {
  if (!out || !g_port) return false;
  if (g_waitTextsDue) SetDialogTexts(PM_ERR_WAIT, nullptr);
  return TakeTexts(g_port.get(), out);
}

// ---- event sources -----------------------------------------------------------------------

PmEventSource* PM_DefaultEventSource() { return PM_LoginBusSource(); }
PmEventSource* PM_NoEventSource() { return &g_noEvents; }

PmEventSource* PM_SetEventSource(PmEventSource* source) {
  PmEventSource* was = ChosenSource();
  g_source = source == PM_LoginBusSource() ? nullptr : source;
  if (g_instance && g_instance->started && g_port) SwapSource(g_port.get(), ChosenSource());
  return was;
}

struct PmTestSource::State {
  std::mutex mu;
  std::condition_variable cv;
  PmEventPort* port = nullptr;
  std::deque<u32> answers;
};

PmTestSource::PmTestSource() : m_state(new State) {}

PmTestSource::~PmTestSource() { delete m_state; }

void PmTestSource::attach(PmEventPort* port) {
  std::lock_guard<std::mutex> lk(m_state->mu);
  m_state->port = port;
}

void PmTestSource::detach() {
  std::lock_guard<std::mutex> lk(m_state->mu);
  m_state->port = nullptr;
}

void PmTestSource::queryAnswered(u32 granted) {
  std::lock_guard<std::mutex> lk(m_state->mu);
  m_state->answers.push_back(granted);
  m_state->cv.notify_all();
}

u32 PmTestSource::post(PmEvent event) {
  std::lock_guard<std::mutex> lk(m_state->mu);
  return PM_Post(m_state->port, event);
}

u32 PmTestSource::QuerySuspend() { return post(PM_EVENT_QUERY_SUSPEND); }
u32 PmTestSource::QueryFailed() { return post(PM_EVENT_QUERY_FAILED); }
u32 PmTestSource::Suspend() { return post(PM_EVENT_SUSPEND); }
u32 PmTestSource::Resume() { return post(PM_EVENT_RESUME); }

int PmTestSource::TakeAnswer(u32 waitMs) {
  std::unique_lock<std::mutex> lk(m_state->mu);
  m_state->cv.wait_for(lk, std::chrono::milliseconds(waitMs),
                       [&] { return !m_state->answers.empty(); });
  if (m_state->answers.empty()) return -1;
  int a = static_cast<int>(m_state->answers.front());
  m_state->answers.pop_front();
  return a;
}

bool PmTestSource::attached() {
  std::lock_guard<std::mutex> lk(m_state->mu);
  return m_state->port != nullptr;
}

// ---- keep-awake ---------------------------------------------------------------------------

PmExecutionStateFn PM_SetExecutionStateFn(PmExecutionStateFn fn) {
  PmExecutionStateFn was = g_executionState;
  g_executionState = fn;
  return was;
}

KeepAwake::KeepAwake() : entry(g_executionState) {}

KeepAwake::~KeepAwake() {
  while (count > 0) leave();
  if (g_keepAwake == this) g_keepAwake = nullptr;
}

void KeepAwake::enter() {
  if (count == 0 && entry) saved = entry(PM_ES_KEEP_AWAKE);
  count++;
}

void KeepAwake::leave() {
  if (count <= 0) return;
  if (count == 1 && entry) entry(saved);
  count--;
}

KeepAwake* PM_KeepAwakeInstance() { return g_keepAwake; }

KeepAwakeGuard::KeepAwakeGuard() {
  if (!g_keepAwake) {
    KeepAwake* k = CPP_MakeBound<KeepAwake>();
    MEM_AttachGlobal(k->block());
    g_keepAwake = k;
  }
  g_keepAwake->enter();
  m_keepAwake = g_keepAwake;
}

KeepAwakeGuard::~KeepAwakeGuard() { CPP_OwnedDestroy(this); }

void KeepAwakeGuard::release() {
  if (!alive()) return;
  if (m_keepAwake && m_keepAwake == g_keepAwake) m_keepAwake->leave();
  m_keepAwake = nullptr;
  OwnedObject::release();
}

}  // namespace rt
