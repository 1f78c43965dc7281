// spin_wait.h: the short, bounded spin on sockets before a blocking poll,
// for both sides of a round trip: the client's wait for its reply
// (nc_tcp.so, entry 7) and the server's loop after it has answered a packet
// (engine/server/server.cpp). On a quiet machine most of a round trip is the
// wake-up of the side that sleeps in poll; a side that keeps asking its
// sockets, without sleeping, for a few tens of microseconds sees the peer's
// packet without that wake-up.
//
// SpinGate decides whether a wait spins. It learns from every wait it sees
// when the packet came: within the window (in time), within kNearWindows
// windows (near: the peer answers at once, but its wake-up or ours took
// longer than a spin), or later (late: a slow request, an application that
// works between its requests, a machine so busy that the peer does not
// run). Late packets close the gate, and so do spins that keep missing near
// packets; packets in time keep it open, and near packets open a closed
// gate again (when both sides stopped spinning, each of them sees the
// other's packets near, never in time). Closed, every kProbeEvery-th wait
// spins to look.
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

// When a wait's packet came, against the window.
enum class Came { InTime, Near, Late };
constexpr int kNearWindows = 4;

inline Came Classify(Clock::duration waited, Clock::duration window) {
  if (waited <= window) return Came::InTime;
  return waited <= kNearWindows * window ? Came::Near : Came::Late;
}

class SpinGate {
 public:
  // The score: up by one for a packet in time (or near, when the wait did
  // not spin), down by one for a spin that missed a near packet, down by two
  // for a late packet (so an open gate stays open while about two waits in
  // three find their packet in time and the rest are late); the gate spins
  // from kOpenAt. A new gate is open.
  static constexpr uint8_t kTop = 15;
  static constexpr uint8_t kOpenAt = 4;
  static constexpr uint8_t kStart = 8;
  static constexpr uint8_t kLateCost = 2;
  static constexpr uint8_t kProbeEvery = 16;

  // Whether the next wait spins: while the score is up; else every
  // kProbeEvery-th wait.
  bool spins() {
    if (score_ >= kOpenAt) return true;
    if (++sinceProbe_ < kProbeEvery) return false;
    sinceProbe_ = 0;
    return true;
  }
  // What a wait found: when its packet came, and whether the wait spun.
  void record(Came came, bool spun) {
    if (came == Came::InTime || (came == Came::Near && !spun))
      score_ = std::min<uint8_t>(score_ + 1, kTop);
    else
      lower(came == Came::Late ? kLateCost : 1);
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
  void lower(uint8_t by) { score_ = score_ > by ? score_ - by : 0; }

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
// nothing; tells the gate when the packet came. A spin's failure is
// returned as poll's (-1 with errno); a sleep that ends without an event
// (a time-out) teaches the gate nothing.
template <class Sleep>
int Wait(SpinGate& gate, pollfd* fds, nfds_t n, Sleep sleep) {
  const Clock::duration window = Window();
  if (window == Clock::duration::zero()) return sleep();
  const Clock::time_point start = Clock::now();
  const bool spun = gate.spins();
  if (spun) {
    const int r = SpinPoll(fds, n, window);
    if (r > 0) gate.record(Came::InTime, true);
    if (r != 0) return r;
  }
  const int r = sleep();
  if (r > 0) {
    const Came came = Classify(Clock::now() - start, window);
    gate.record(spun && came == Came::InTime ? Came::Near : came, spun);
  }
  return r;
}

}  // namespace spinwait
