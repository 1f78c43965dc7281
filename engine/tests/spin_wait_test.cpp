// The spin before a blocking wait (engine/tcp/spin_wait.h): when the gate
// spins, how it learns from what the waits found, its 16-bit form, the
// window's setting, and what one wait returns and records for a socket that
// has bytes, one whose peer closed, and one that stays silent.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/tcp/spin_wait.h"

namespace {

using spinwait::SpinGate;

// How many of `waits` waits spin while every wait finds its packet late.
int SpinsOfLateWaits(SpinGate& g, int waits) {
  int spun = 0;
  for (int i = 0; i < waits; i++) {
    if (g.spins()) spun++;
    g.record(false);
  }
  return spun;
}

TEST(SpinGate, ClosesWhenPacketsComeLateAndOpensWhenTheyComeInTime) {
  SpinGate g;
  EXPECT_TRUE(g.open());  // a new connection spins
  // From the start, three late packets close it.
  EXPECT_TRUE(g.spins());
  g.record(false);
  EXPECT_TRUE(g.spins());
  g.record(false);
  EXPECT_TRUE(g.open());
  g.record(false);
  EXPECT_FALSE(g.open());
  // Closed, only every kProbeEvery-th wait spins, however long it lasts.
  EXPECT_EQ(SpinsOfLateWaits(g, 10 * SpinGate::kProbeEvery), 10);
  EXPECT_FALSE(g.open());
  // Packets in time open it again: the probes' and those of waits that
  // slept but were over within the window alike.
  for (int i = 0; i < SpinGate::kOpenAt; i++) g.record(true);
  EXPECT_TRUE(g.open());
  EXPECT_TRUE(g.spins());
}

TEST(SpinGate, StaysOpenWhileMostPacketsComeInTime) {
  struct Case {
    const char* pattern;  // one wait each: + in time, - late
    bool open;
  } cases[] = {
      {"++-++-++-++-++-++-++-++-", true},  // two in three: the score holds
      {"+-+-+-+-+-+-+-+-", false},         // half: down by one each pair
      {"---------------+++", false},       // not yet back
      {"---------------++++", true},
      {"++++++++++++++++++++---", true},  // the score's top bounds the credit
      {"++++++++++++++++++++-------", false},
  };
  for (const Case& c : cases) {
    SpinGate g;
    for (const char* p = c.pattern; *p; p++) g.record(*p == '+');
    EXPECT_EQ(g.open(), c.open) << c.pattern;
  }
}

TEST(SpinGate, PacksIntoSixteenBitsAndClampsWhatItCannotHold) {
  SpinGate g;
  for (int i = 0; i < 5; i++) g.record(false);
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
  // nothing), and poll's result.
  int WaitOnce(SpinGate& g, bool& slept) {
    pollfd p{fd[0], POLLIN, 0};
    slept = false;
    return spinwait::Wait(g, &p, 1, [&] {
      slept = true;
      return poll(&p, 1, 0);  // the test never sleeps for real
    });
  }
};

TEST_F(SpinWait, BytesOrAClosedPeerEndTheSpinAsAPacketInTime) {
  SpinGate g;
  for (int i = 0; i < 2; i++) g.record(false);  // open, one late packet from closing
  ASSERT_EQ(write(fd[1], "x", 1), 1);
  SpinGate expected = g;
  expected.record(true);
  bool slept = true;
  EXPECT_EQ(WaitOnce(g, slept), 1);
  EXPECT_FALSE(slept);
  EXPECT_EQ(g.pack(), expected.pack());
  char ch;
  ASSERT_EQ(read(fd[0], &ch, 1), 1);
  close(fd[1]);
  fd[1] = -1;
  EXPECT_EQ(WaitOnce(g, slept), 1);  // the end of the stream is an event to read
  EXPECT_FALSE(slept);
  EXPECT_EQ(read(fd[0], &ch, 1), 0);
}

TEST_F(SpinWait, ASpinThatFindsNothingSleepsAndCountsAsLate) {
  SpinGate g;
  bool slept = false;
  EXPECT_EQ(WaitOnce(g, slept), 0);
  EXPECT_TRUE(slept);
  EXPECT_EQ(WaitOnce(g, slept), 0);
  EXPECT_TRUE(g.open());
  EXPECT_EQ(WaitOnce(g, slept), 0);
  EXPECT_FALSE(g.open());  // three late: closed
  // Closed, a wait sleeps at once, and takes the bytes there when it wakes.
  ASSERT_EQ(write(fd[1], "x", 1), 1);
  EXPECT_EQ(WaitOnce(g, slept), 1);
  EXPECT_TRUE(slept);
}

}  // namespace
