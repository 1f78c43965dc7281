// spin_wait.h: the short, bounded spin on sockets before a blocking poll,
// for both sides of a round trip: the client's wait for its reply
// (nc_tcp.so, entry 7) and the server's loop after it has answered a packet
// (engine/server/server.cpp). On a quiet machine most of a round trip is the
// wake-up of the side that sleeps in poll; a side that keeps asking its
// sockets, without sleeping, for a few tens of microseconds sees the peer's
// packet without that wake-up.
//
// SpinGate decides whether a wait spins. It learns from every wait it sees
// whether the packet came within the window: it stops spinning when most
// did not (a slow request, an application that works between its requests,
// a machine whose processors are busy, so that the peer runs late) and
// spins again once packets keep coming within the window. While it does not
// spin, a wait that slept but was over within the window counts as a packet
// in time, and every kProbeEvery-th wait spins to look.
//
// Header only: nc_tcp.so takes no engine code, and the server and the
// engine's benchmark share the same window and gate.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace spinwait {

using Clock = std::chrono::steady_clock;

// How long a wait spins at most, in microseconds, unless VELDR_SPIN_US says
// otherwise (0 to kMostWindowUs; 0 spins never). The variable is for
// measurements only (docs/request-time.md).
constexpr int kDefaultWindowUs = 50;
constexpr int kMostWindowUs = 1000;

// The window a text of VELDR_SPIN_US gives: a number of microseconds up to
// kMostWindowUs; anything else (absent, empty, not a number, too large) is
// the default.
inline int ParseWindowUs(const char* text) {
  if (!text || !*text) return kDefaultWindowUs;
  int v = 0;
  for (const char* s = text; *s; s++) {
    if (*s < '0' || *s > '9') return kDefaultWindowUs;
    v = v * 10 + (*s - '0');
    if (v > kMostWindowUs) return kDefaultWindowUs;
  }
  return v;
}

// The window of this process, read once.
inline Clock::duration Window() {
  static const Clock::duration window =
      std::chrono::microseconds(ParseWindowUs(std::getenv("VELDR_SPIN_US")));
  return window;
}

class SpinGate {
 public:
  // The score: up by one for a packet in time, down by two for one that was
  // not (so the gate stays open while about two waits in three find their
  // packet in time); the gate spins from kOpenAt. A new gate is open.
  static constexpr uint8_t kTop = 15;
  static constexpr uint8_t kOpenAt = 4;
  static constexpr uint8_t kStart = 8;
  static constexpr uint8_t kMissCost = 2;
  static constexpr uint8_t kProbeEvery = 16;

  // Whether the next wait spins: while the score is up; else every
  // kProbeEvery-th wait.
  bool spins() {
    if (score_ >= kOpenAt) return true;
    if (++sinceProbe_ < kProbeEvery) return false;
    sinceProbe_ = 0;
    return true;
  }
  // What a wait found: whether its packet came within the window.
  void record(bool inTime) {
    if (inTime)
      score_ = std::min<uint8_t>(score_ + 1, kTop);
    else
      score_ = score_ > kMissCost ? score_ - kMissCost : 0;
    if (score_ >= kOpenAt) sinceProbe_ = 0;
  }
  bool open() const { return score_ >= kOpenAt; }

  // The gate in 16 bits, for a caller that keeps it in a word of its own.
  uint16_t pack() const { return static_cast<uint16_t>(score_ | sinceProbe_ << 8); }
  static SpinGate Unpack(uint16_t bits) {
    SpinGate g;
    g.score_ = std::min<uint8_t>(bits & 0xFF, kTop);
    g.sinceProbe_ = std::min<uint8_t>(bits >> 8, kProbeEvery);
    return g;
  }

 private:
  uint8_t score_ = kStart;
  uint8_t sinceProbe_ = 0;
};

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `fds` without sleeping until one of them has an event or `window`
// has passed: poll's result (the descriptors with events; 0 when the window
// passed without any; -1 with errno on a failure other than EINTR).
inline int SpinPoll(pollfd* fds, nfds_t n, Clock::duration window) {
  const Clock::time_point until = Clock::now() + window;
  for (;;) {
    const int r = poll(fds, n, 0);
    if (r > 0 || (r < 0 && errno != EINTR)) return r;
    if (Clock::now() >= until) return 0;
    for (int i = 0; i < 8; i++) Pause();
  }
}

// One wait of a side that expects a packet on `fds`: spins first when the
// gate says so, then sleeps in `sleep()` (which waits as the caller would
// without spinning and returns poll's kind of result) when the spin found
// nothing; tells the gate what it found. A spin's failure is returned as
// poll's (-1 with errno).
template <class Sleep>
int Wait(SpinGate& gate, pollfd* fds, nfds_t n, Sleep sleep) {
  const Clock::duration window = Window();
  if (window == Clock::duration::zero()) return sleep();
  if (gate.spins()) {
    const int r = SpinPoll(fds, n, window);
    if (r != 0) {
      if (r > 0) gate.record(true);
      return r;
    }
    gate.record(false);
    return sleep();
  }
  const Clock::time_point start = Clock::now();
  const int r = sleep();
  if (r > 0) gate.record(Clock::now() - start <= window);
  return r;
}

}  // namespace spinwait
