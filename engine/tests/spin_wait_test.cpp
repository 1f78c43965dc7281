// The spin before a blocking wait (engine/tcp/spin_wait.h): when the gate
// spins, how it learns from what the waits found, its 16-bit form, the
// window's setting, and what one wait returns and records for a socket that
// has bytes, one whose peer closed, and one that stays silent.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/tcp/spin_wait.h"

namespace {

using spinwait::Came;
using spinwait::SpinGate;

// How many of `waits` waits spin while every wait finds its packet late.
int SpinsOfLateWaits(SpinGate& g, int waits) {
  int spun = 0;
  for (int i = 0; i < waits; i++) {
    const bool spins = g.spins();
    if (spins) spun++;
    g.record(Came::Late, spins);
  }
  return spun;
}

TEST(SpinGate, ClosesWhenPacketsComeLateAndOpensWhenTheyComeNear) {
  SpinGate g;
  EXPECT_TRUE(g.open());  // a new connection spins
  // From the start, three late packets close it.
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(g.spins());
    g.record(Came::Late, true);
  }
  EXPECT_TRUE(g.open());
  g.record(Came::Late, true);
  EXPECT_FALSE(g.open());
  // Closed, only every kProbeEvery-th wait spins, however long it lasts.
  EXPECT_EQ(SpinsOfLateWaits(g, 10 * SpinGate::kProbeEvery), 10);
  EXPECT_FALSE(g.open());
  // Packets near a wait that did not spin open it again: the peer answers
  // at once, only the wake-ups are in the way.
  for (int i = 0; i < SpinGate::kOpenAt; i++) g.record(Came::Near, false);
  EXPECT_TRUE(g.open());
  EXPECT_TRUE(g.spins());
}

TEST(SpinGate, StaysOpenWhileMostSpinsFindTheirPacket) {
  struct Case {
    const char* pattern;  // one wait each: + in time, n near after a spin, N near, - late
    bool open;
  } cases[] = {
      {"++-++-++-++-++-++-++-++-", true},  // two in three: the score holds
      {"+-+-+-+-+-+-+-+-", false},         // half: down by one each pair
      {"+n+n+n+n+n+n+n+n+n+n", true},      // half of the spins miss a near packet
      {"nnnn", true},
      {"nnnnn", false},  // spins that keep missing close it too
      {"----NNN", false},
      {"----NNNN", true},
      {"++++++++++++++++++++---", true},  // the score's top bounds the credit
      {"++++++++++++++++++++-------", false},
  };
  for (const Case& c : cases) {
    SpinGate g;
    for (const char* p = c.pattern; *p; p++) {
      const Came came = *p == '+' ? Came::InTime : *p == '-' ? Came::Late : Came::Near;
      g.record(came, *p != 'N');
    }
    EXPECT_EQ(g.open(), c.open) << c.pattern;
  }
}

TEST(SpinGate, ClassifiesAWaitAgainstTheWindow) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  const microseconds w(50);
  struct Case {
    spinwait::Clock::duration waited;
    Came came;
  } cases[] = {
      {nanoseconds(0), Came::InTime},
      {w, Came::InTime},
      {w + nanoseconds(1), Came::Near},
      {spinwait::kNearWindows * w, Came::Near},
      {spinwait::kNearWindows * w + nanoseconds(1), Came::Late},
      {std::chrono::seconds(5), Came::Late},
  };
  for (const Case& c : cases)
    EXPECT_EQ(spinwait::Classify(c.waited, w), c.came) << c.waited.count();
}

TEST(SpinGate, PacksIntoSixteenBitsAndClampsWhatItCannotHold) {
  SpinGate g;
  for (int i = 0; i < 5; i++) g.record(Came::Late, true);
  for (int i = 0; i < 3; i++) g.spins();
  const SpinGate back = SpinGate::Unpack(g.pack());
  EXPECT_EQ(back.pack(), g.pack());
  EXPECT_FALSE(back.open());
  // Any 16 bits give a gate within its bounds.
  for (const uint16_t bits : {0x0000, 0xFFFF, 0x00FF, 0xFF00, 0x1234}) {
    SpinGate any = SpinGate::Unpack(bits);
    EXPECT_LE(any.pack() & 0xFF, SpinGate::kTop) << bits;
    EXPECT_LE(any.pack() >> 8, SpinGate::kProbeEvery) << bits;
    SpinsOfLateWaits(any, 2 * SpinGate::kProbeEvery);  // no overflow of the probe count
    EXPECT_FALSE(any.open()) << bits;
  }
}

TEST(SpinWindow, ReadsMicrosecondsUpToItsBound) {
  struct Case {
    const char* text;
    int us;
  } cases[] = {
      {nullptr, spinwait::kDefaultWindowUs},
      {"", spinwait::kDefaultWindowUs},
      {"0", 0},
      {"20", 20},
      {"1000", 1000},
      {"1001", spinwait::kDefaultWindowUs},
      {"99999999999999999999", spinwait::kDefaultWindowUs},
      {"-5", spinwait::kDefaultWindowUs},
      {"20us", spinwait::kDefaultWindowUs},
      {" 20", spinwait::kDefaultWindowUs},
  };
  for (const Case& c : cases)
    EXPECT_EQ(spinwait::ParseWindowUs(c.text), c.us) << (c.text ? c.text : "(none)");
}

class SpinWait : public ::testing::Test {
 protected:
  int fd[2] = {-1, -1};
  void SetUp() override {
    if (spinwait::Window() == spinwait::Clock::duration::zero())
      GTEST_SKIP() << "VELDR_SPIN_US=0: no wait spins";
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
  }
  void TearDown() override {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // One wait for fd[0] to be readable; whether it slept (the spin found
  // nothing). The sleep never sleeps for real: with `arrive`, the byte
  // comes at its start.
  int WaitOnce(SpinGate& g, bool& slept, bool arrive = false) {
    pollfd p{fd[0], POLLIN, 0};
    slept = false;
    return spinwait::Wait(g, &p, 1, [&] {
      slept = true;
      if (arrive && write(fd[1], "x", 1) != 1) return -1;
      return poll(&p, 1, 0);
    });
  }
  void Drain() {
    char ch;
    ASSERT_EQ(read(fd[0], &ch, 1), 1);
  }
};

TEST_F(SpinWait, BytesOrAClosedPeerEndTheSpinAsAPacketInTime) {
  SpinGate g;
  for (int i = 0; i < 2; i++) g.record(Came::Late, true);  // open, one late packet from closing
  ASSERT_EQ(write(fd[1], "x", 1), 1);
  SpinGate expected = g;
  expected.record(Came::InTime, true);
  bool slept = true;
  EXPECT_EQ(WaitOnce(g, slept), 1);
  EXPECT_FALSE(slept);
  EXPECT_EQ(g.pack(), expected.pack());
  Drain();
  close(fd[1]);
  fd[1] = -1;
  EXPECT_EQ(WaitOnce(g, slept), 1);  // the end of the stream is an event to read
  EXPECT_FALSE(slept);
  char ch;
  EXPECT_EQ(read(fd[0], &ch, 1), 0);
}

TEST_F(SpinWait, ASpinThatFindsNothingSleepsAndLowersTheGate) {
  SpinGate g;
  bool slept = false;
  const auto score = [&] { return g.pack() & 0xFF; };
  // A sleep that ends without an event (a time-out) teaches nothing.
  const auto before = score();
  EXPECT_EQ(WaitOnce(g, slept), 0);
  EXPECT_TRUE(slept);
  EXPECT_EQ(score(), before);
  // The byte after the spin: a miss, near or late.
  EXPECT_EQ(WaitOnce(g, slept, true), 1);
  EXPECT_TRUE(slept);
  EXPECT_LT(score(), before);
  Drain();
  // Closed, a wait sleeps at once, and takes the bytes there when it wakes.
  while (g.open()) g.record(Came::Late, true);
  EXPECT_EQ(WaitOnce(g, slept, true), 1);
  EXPECT_TRUE(slept);
}

}  // namespace
