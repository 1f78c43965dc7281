// pm.h: the power manager: power listeners, the suspend query with its veto,
// suspend and resume, and the keep-awake guard.
//
// One PowerManager per running runtime (PM_Create at the start, destroyed
// with the global blocks at the stop). Objects that must react when the
// machine sleeps or wakes register as listeners: a listener is any object
// whose first word points to a PowerListenerOps table (fstream.h), so plain
// structures (file streams) and PowerListener objects live on one list.
//
// Power events come from an event source (PmEventSource), not from the
// system directly. The default source of this platform listens to the login
// manager on the system bus; the tests drive suspend and resume through
// PmTestSource or a private bus. A source posts events
// through its PmEventPort from any thread:
// - a suspend query goes to the manager's second thread, which plays the wait
//   dialog: it asks the runtime thread to query the listeners (a tick, every
//   100 ms until answered) and, when a listener refuses, shows the dialog's
//   texts as a question through the UI seam (Retry asks again, Cancel
//   denies; the headless UI answers Cancel at once). The answer goes back to
//   the source (queryAnswered), on the second thread.
// - query failed, suspend and resume are queued for the runtime thread.
// The runtime thread runs the queued work, and every listener operation, when
// it calls PM_Dispatch. The second thread never calls the runtime (no block,
// no raise): it only exchanges the dialog texts under the texts' lock and
// shows the question.
#pragma once

#include <string>

#include "rt/cpp_bridge.h"
#include "rt/err_text.h"
#include "rt/fstream.h"  // PowerListenerOps, PM_ERR_REFUSED

namespace rt {

// Texts of the power manager (message texts and error texts).
constexpr TextId PM_TEXT_CAPTION = 0x280032;    // dialog caption
constexpr TextId PM_TEXT_BUTTON = 0x5B0001;     // the dialog's Cancel button
constexpr TextId PM_TEXT_NO_REASON = 0x5B0002;  // the reason shown for a refusal without one
constexpr ErrorCode PM_ERR_WAIT = 0x5B000B;     // dialog text while the listeners are asked
constexpr ErrorCode PM_ERR_REFUSAL = 0x5B000C;  // dialog text of a refusal, %1 its reason

constexpr u32 PM_MESSAGE_SIZE = 261;  // a listener's message buffer
constexpr u32 PM_CAPTION_SIZE = 81;
constexpr u32 PM_BUTTON_SIZE = 21;
constexpr u32 PM_TICK_MS = 100;           // the wait dialog asks again this often
constexpr u32 PM_THREAD_JOIN_MS = 60000;  // the stop waits this long for the second thread

// ---- the manager ---------------------------------------------------------------

class PowerManager : public BoundObject {
 public:
  PowerManager();
  ~PowerManager() override;

  // 1 registered (at the tail), 0 refused: while a granted suspend has not
  // ended. The same listener may be registered more than once.
  virtual u32 AddListener(void* listener);
  // Drops the newest registration of the listener; one not registered is
  // ignored. The listener is only compared, never called.
  virtual void RemoveListener(void* listener);

  // PM_Message: MEM_MSG_RELOAD_TEXTS resets the dialog texts to the wait text
  // (composed when the texts are next taken).
  uptr message(u32 msg, u32 flags, uptr arg) override;

  CppList listeners;
  u32 granted = 0;  // all listeners agreed; until resume or query failed
  char listenerMessage[PM_MESSAGE_SIZE] = {};
  u32 reason = 0;        // the TextId the refusing listener gave
  u32 refusalShown = 0;  // the dialog texts show the kept refusal (message, reason)
  u32 started = 0;       // PM_Start ran: second thread and event source
  u64 dialog = 0;        // the wait dialog the last tick came from
  u32 nextSerial = 0;    // serial numbers of the list nodes
};

// The singleton: null before PM_Create and after the manager is destroyed.
PowerManager* PM_Instance();
// At the runtime start: makes the manager (a global block) unless one exists.
void PM_Create();
// Right after the runtime start: attaches the event source; the second
// thread starts with the first suspend query. Does nothing without a manager or when already
// started. From then on every entry into the runtime (EXC_Guarded) runs what is queued for the
// runtime thread (PM_Dispatch without waiting).
void PM_Start();
// 0 without a manager, else the manager's AddListener / RemoveListener.
u32 PM_AddListener(void* listener);
void PM_RemoveListener(void* listener);

// Asks each listener from head to tail. All agree (or none is registered):
// sets the granted flag, returns 1. At the first refusal: tells the listeners
// before the refusing one that the suspend will not happen (nearest first),
// rewrites the dialog texts unless the refusal repeats the one they already
// show, and returns 0.
u32 PM_QuerySuspend(PowerManager* manager);

// Runs, on the calling (runtime) thread, what the event source and the second
// thread have queued: ticks of the wait dialog (PM_QuerySuspend), query
// failed, suspend and resume (each listener from head to tail). When nothing
// is queued it waits up to waitMs for the first item. Returns the number of
// items run. An error raised by a listener goes to the caller; the items
// after it stay queued.
u32 PM_Dispatch(u32 waitMs = 0);

// The dialog texts as the wait dialog takes them: copies them and clears the
// texts-changed flag; returns the flag as it was.
struct PmDialogTexts {
  std::string caption;
  std::string message;  // the text of the message block
  u32 code = 0;         // the message block's code
  std::string button;
};
bool PM_TakeDialogTexts(PmDialogTexts* out);

// The message texts the power manager reads: from the message texts while
// they run (the powerText service, rt_services.h), else from a small
// built-in table; an unknown id gives "{module-number}". Writes at most
// size - 1 bytes and a terminator.
void PM_MessageText(u32 textId, char* out, u32 size);

// ---- listener objects ----------------------------------------------------------

// The front of a PowerListener: the word a plain listener has first.
struct PmListenerHead {
  const PowerListenerOps* ops;
};

// Base of listener objects. Registers on construction (with the singleton, or
// the given manager) and unregisters on destruction. When the manager refuses
// and `required` is set, the construction raises PM_ERR_REFUSED (0x15B0001).
// What is registered is the PmListenerHead part (head()).
class PowerListener : private PmListenerHead {
 public:
  explicit PowerListener(u32 required, PowerManager* manager = nullptr);
  PowerListener(const PowerListener&) = delete;
  PowerListener& operator=(const PowerListener&) = delete;
  virtual ~PowerListener();

  virtual u32 QuerySuspend(char* message, u32 size, u32* reason) = 0;
  virtual void QuerySuspendFailed() = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;

  // Whether the manager accepted the registration (and still exists).
  bool registered() const { return m_manager != nullptr; }
  void* head() { return static_cast<PmListenerHead*>(this); }

 private:
  friend class PowerManager;
  friend struct PmListenerCalls;
  PowerManager* m_manager = nullptr;
};

// ---- event sources ---------------------------------------------------------------

enum PmEvent : u32 {
  PM_EVENT_QUERY_SUSPEND,  // may the system suspend? answered through queryAnswered
  PM_EVENT_QUERY_FAILED,   // the suspend that was asked for will not happen
  PM_EVENT_SUSPEND,        // the system suspends now
  PM_EVENT_RESUME,         // the system has resumed
};

// The manager's side for a source; PM_Post may be called from any thread
// while the source is attached.
class PmEventPort;
// 1 accepted, 0 refused (the manager is being stopped).
u32 PM_Post(PmEventPort* port, PmEvent event);

class PmEventSource {
 public:
  virtual ~PmEventSource() = default;
  // From now on the source may post to `port`.
  virtual void attach(PmEventPort* port) = 0;
  // After this returns the source no longer uses the port.
  virtual void detach() = 0;
  // The answer to a query it posted: 1 the suspend may go ahead, 0 denied.
  // Called on the manager's second thread, or at the stop for queries still
  // waiting (denied).
  virtual void queryAnswered(u32 granted) = 0;
};

// The source of this platform: the login manager on the system bus
// (PM_LoginBusSource).
PmEventSource* PM_DefaultEventSource();
// A source that delivers no events.
PmEventSource* PM_NoEventSource();

// The login manager's power events: PrepareForSleep(true) on the system bus
// ($DBUS_SYSTEM_BUS_ADDRESS, else the system's) posts a suspend query while
// a delay inhibitor lock holds the sleep back; the lock is released when the
// listeners have answered (a grant posts the suspend first) or after 4 s.
// PrepareForSleep(false) posts the resume and takes a new lock. No bus: no
// events. Its thread runs from attach to detach, and ends at once when it
// finds no bus; without $DBUS_SYSTEM_BUS_ADDRESS and the system's socket it
// is not started at all.
PmEventSource* PM_LoginBusSource();
struct PmBusStatus {
  u32 connected = 0;      // a bus is connected and the signal subscribed
  u32 locksTaken = 0;     // inhibitor locks taken so far
  u32 locksReleased = 0;  // and released
};
PmBusStatus PM_LoginBusStatus();
// Replaces the event source (null: the default) and returns the one before.
// A started manager detaches the old one and attaches the new one at once;
// otherwise PM_Start attaches it. The source must outlive its use.
PmEventSource* PM_SetEventSource(PmEventSource* source);

// A source for tests: the test posts the events; answers are collected.
class PmTestSource : public PmEventSource {
 public:
  PmTestSource();
  ~PmTestSource() override;
  void attach(PmEventPort* port) override;
  void detach() override;
  void queryAnswered(u32 granted) override;

  // Each returns 1 when the event was posted, 0 when no manager listens.
  u32 QuerySuspend();
  u32 QueryFailed();
  u32 Suspend();
  u32 Resume();
  // The oldest answer not yet taken: 1 granted, 0 denied; -1 when none came
  // within waitMs.
  int TakeAnswer(u32 waitMs);
  bool attached();

 private:
  u32 post(PmEvent event);
  struct State;
  State* m_state;
};

// ---- keep-awake ----------------------------------------------------------------------

// The system's "set thread execution state" entry: returns the previous state.
// This platform has none (a guard then has no effect); tests inject one.
using PmExecutionStateFn = u32 (*)(u32 state);
PmExecutionStateFn PM_SetExecutionStateFn(PmExecutionStateFn fn);
constexpr u32 PM_ES_KEEP_AWAKE = 0x80000001;  // continuous | system required

// At most one per process while guards are in use; a global block.
class KeepAwake : public BoundObject {
 public:
  KeepAwake();
  ~KeepAwake() override;
  void enter();
  void leave();

  u32 saved = 0;
  i32 count = 0;
  PmExecutionStateFn entry = nullptr;
};
KeepAwake* PM_KeepAwakeInstance();

// Keeps the system awake while it lives; guards nest. An owned object of the
// innermost try region, so an unwinding error ends it too.
class KeepAwakeGuard : public OwnedObject {
 public:
  KeepAwakeGuard();
  ~KeepAwakeGuard() override;
  void release() override;

 private:
  KeepAwake* m_keepAwake = nullptr;
};

}  // namespace rt
