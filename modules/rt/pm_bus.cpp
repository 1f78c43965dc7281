// pm_bus.cpp: the power events of this platform: the login manager's
// PrepareForSleep signal on the system bus, with a "delay" inhibitor lock
// that holds the sleep back while the listeners are asked.
//
// The source owns one thread, started when the power manager attaches it and
// ended when it detaches it; the bus connection lives only there. The thread
// never calls the runtime: it posts events to the manager's port, which queues
// them for the runtime thread (PM_Dispatch at the runtime's entry), and it
// gets the manager's answer to a query through queryAnswered. Every call on
// the bus has a time-out, and the thread's poll wakes at least once a second,
// so the stop never waits long. Without a bus the thread only waits for the
// stop.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "rt/pm.h"

namespace rt {

namespace {

constexpr const char* kLoginName = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
// Where the bus library looks for the system bus without an address in the environment.
constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
constexpr u64 kCallTimeoutUs = 2000000;  // every method call on the bus
constexpr int kPollCapMs = 1000;         // the thread looks at its stop this often at least
constexpr u64 kAnswerWaitUs = 4000000;   // the lock is kept this long for an answer

// Whether a connection to the system bus can succeed at all: an address in
// the environment is left to the bus library; without one, its socket must
// be there.
bool SystemBusMayBeThere() {
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address && *address) return true;
  struct stat info {};
  return stat(kSystemBusSocket, &info) == 0 && S_ISSOCK(info.st_mode);
}

u64 MonotonicUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<u64>(ts.tv_sec) * 1000000u + static_cast<u64>(ts.tv_nsec) / 1000u;
}

class LoginBusSource : public PmEventSource {
 public:
  void attach(PmEventPort* port) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (thread_.joinable()) return;
    port_ = port;
    answers_.clear();
    if (!SystemBusMayBeThere()) return;  // no thread, no events
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return;  // no thread, no events
    quit_ = false;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      close(wake_);
      wake_ = -1;
    }
  }

  void detach() override {
    std::thread t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      quit_ = true;
      Wake();
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lk(mu_);
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
    port_ = nullptr;
  }

  void queryAnswered(u32 granted) override {
    std::lock_guard<std::mutex> lk(mu_);
    answers_.push_back(granted);
    Wake();
  }

  ~LoginBusSource() override { detach(); }

  PmBusStatus status() {
    std::lock_guard<std::mutex> lk(mu_);
    return status_;
  }

 private:
  void Wake() {
    if (wake_ < 0) return;
    const u64 one = 1;
    ssize_t n = write(wake_, &one, sizeof one);
    (void)n;
  }

  void SetStatus(void (*change)(PmBusStatus&)) {
    std::lock_guard<std::mutex> lk(mu_);
    change(status_);
  }

  u32 Post(PmEvent event) {
    std::lock_guard<std::mutex> lk(mu_);
    return PM_Post(port_, event);
  }

  // The delay lock: the login manager holds the sleep back while its
  // descriptor is open (for at most its own delay limit).
  void TakeLock() {
    if (lock_ >= 0 || !bus_) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kLoginName, kLoginPath, kLoginManager, "Inhibit", &error,
                               &reply, "ssss", "sleep", "veldr",
                               "Closing database connections and files", "delay");
    int fd = -1;
    if (r >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
      lock_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (lock_ >= 0) SetStatus([](PmBusStatus& s) { s.locksTaken++; });
  }

  void ReleaseLock() {
    if (lock_ < 0) return;
    close(lock_);
    lock_ = -1;
    SetStatus([](PmBusStatus& s) { s.locksReleased++; });
  }

  static int OnPrepareForSleep(sd_bus_message* m, void* self, sd_bus_error*) {
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    static_cast<LoginBusSource*>(self)->PrepareForSleep(start != 0);
    return 0;
  }

  void PrepareForSleep(bool start) {
    if (start) {
      // Ask the listeners; the lock stays until they have answered.
      if (Post(PM_EVENT_QUERY_SUSPEND)) {
        waiting_++;
        askedAt_ = MonotonicUs();
      } else {
        ReleaseLock();
      }
      return;
    }
    // One "resumed" event ends every sleep, however it ended; answers still
    // to come are about a sleep that is over. A new lock is taken for the
    // next one.
    waiting_ = 0;
    Post(PM_EVENT_RESUME);
    TakeLock();
  }

  // The manager's answers, oldest first: granted, the listeners are told
  // that the system suspends now. Either way the lock goes: a delay lock
  // can only hold the sleep back, never prevent it.
  void TakeAnswers() {
    std::deque<u32> answers;
    {
      std::lock_guard<std::mutex> lk(mu_);
      answers.swap(answers_);
    }
    for (u32 granted : answers) {
      if (waiting_ == 0) continue;
      waiting_--;
      if (granted) Post(PM_EVENT_SUSPEND);
      if (waiting_ == 0) ReleaseLock();
    }
    // Listeners that do not answer in time (the runtime thread is busy) do
    // not hold the sleep back any longer.
    if (waiting_ > 0 && MonotonicUs() - askedAt_ > kAnswerWaitUs) ReleaseLock();
  }

  bool Connect() {
    if (sd_bus_open_system(&bus_) < 0) {
      bus_ = nullptr;
      return false;
    }
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUs);
    if (sd_bus_match_signal(bus_, &match_, kLoginName, kLoginPath, kLoginManager, "PrepareForSleep",
                            OnPrepareForSleep, this) < 0) {
      bus_ = sd_bus_flush_close_unref(bus_);
      return false;
    }
    SetStatus([](PmBusStatus& s) { s.connected = 1; });
    TakeLock();
    return true;
  }

  void Disconnect() {
    ReleaseLock();
    match_ = sd_bus_slot_unref(match_);
    bus_ = sd_bus_flush_close_unref(bus_);
    waiting_ = 0;
    SetStatus([](PmBusStatus& s) { s.connected = 0; });
  }

  bool Quit() {
    std::lock_guard<std::mutex> lk(mu_);
    return quit_;
  }

  void Run() {
    if (!Connect()) return;  // no bus: no events until the next attach
    while (!Quit()) {
      int timeout = kPollCapMs;
      struct pollfd p[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
      if (bus_) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        TakeAnswers();
        int fd = sd_bus_get_fd(bus_);
        int events = sd_bus_get_events(bus_);
        if (fd < 0 || events < 0) {
          // The bus went away: no more events.
          Disconnect();
          continue;
        }
        p[1] = {fd, static_cast<short>(events), 0};
        u64 until = 0;
        if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
          const u64 now = MonotonicUs();
          const u64 ms = until > now ? (until - now + 999) / 1000 : 0;
          if (ms < static_cast<u64>(timeout)) timeout = static_cast<int>(ms);
        }
      }
      poll(p, bus_ ? 2 : 1, timeout);
      u64 drained = 0;
      while (read(wake_, &drained, sizeof drained) > 0) {
      }
      TakeAnswers();
    }
    Disconnect();
  }

  std::mutex mu_;  // port, answers, quit, status
  PmEventPort* port_ = nullptr;
  std::deque<u32> answers_;
  bool quit_ = false;
  PmBusStatus status_;
  int wake_ = -1;
  std::thread thread_;
  // The bus thread's own.
  sd_bus* bus_ = nullptr;
  sd_bus_slot* match_ = nullptr;
  int lock_ = -1;
  u32 waiting_ = 0;  // queries posted and not yet answered
  u64 askedAt_ = 0;  // when the last of them was posted
};

LoginBusSource g_loginBus;

}  // namespace

PmEventSource* PM_LoginBusSource() { return &g_loginBus; }

PmBusStatus PM_LoginBusStatus() { return g_loginBus.status(); }

}  // namespace rt
