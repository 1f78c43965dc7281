// kbd_test.cpp: key codes of events, the terminal decoder, and reading keys
// from a pseudo-terminal: raw mode only while reading, the filter, the stop
// signal set by another process, and input that is closed or no terminal.
#include "rt/kbd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "rt/err.h"
#include "rt/ipc.h"
#include "rt/osl_raw.h"

namespace {

using namespace rt;

// Waits a little, then sets the stop signal of the given process.
int SignalLaterChild(const std::vector<std::string>& a) {
  // Leaves the parent time to get into KBD_WaitKey, so that the signal ends a wait already under
  // way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return IPC_SignalProcess(static_cast<u32>(std::stoul(a[0]))) == 0 ? 0 : 2;
}
[[maybe_unused]] const int kChild = rttest::ChildMain({{"signal-later", SignalLaterChild}});

TEST(KbdCodes, EventsToKeyCodes) {
  struct Case {
    const char* what;
    // Pressed (1) or released (0), scan code, character, and the shift keys held. The code has the
    // scan code in its high byte and the character in its low one: 0x1E with 'a' gives 0x1E61.
    KbdEvent event;
    u16 code;
  } cases[] = {
      {"F1", {1, 0x3B, 0, 0}, 0x3B00},
      {"Shift+F1", {1, 0x3B, 0, KBD_SHIFT}, 0x5400},
      {"Ctrl+F1", {1, 0x3B, 0, KBD_LEFT_CTRL}, 0x5E00},
      {"Alt+F1", {1, 0x3B, 0, KBD_RIGHT_ALT}, 0x6800},
      {"Shift+Ctrl+F10 (Shift first)", {1, 0x44, 0, KBD_SHIFT | KBD_RIGHT_CTRL}, 0x5D00},
      {"Shift+F11 is not converted", {1, 0x57, 0, KBD_SHIFT}, 0x5700},
      {"a", {1, 0x1E, 'a', 0}, 0x1E61},
      {"Shift alone", {1, 0x2A, 0, KBD_SHIFT}, 0},
      {"Caps Lock", {1, 0x3A, 0, 0}, 0},
      {"a released", {0, 0x1E, 'a', 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(KBD_KeyCode(c.event), c.code) << c.what;
  // 11 is 8 + 2 + 1, without the 4 that a Ctrl key gives in the next check.
  EXPECT_EQ(KBD_ShiftOf(KBD_SHIFT | KBD_LEFT_ALT), 11u);
  EXPECT_EQ(KBD_ShiftOf(KBD_RIGHT_CTRL), 4u);
}

TEST(KbdCodes, TerminalBytesToKeyCodes) {
  struct Case {
    std::string bytes;
    u16 code;  // 0: no key
    // Bytes taken from the input, also when they make no key: "\x1b[99~" is used up whole, all 5,
    // so its tail is not read as typed characters.
    size_t used;
  } cases[] = {
      {"\x1bOP", 0x3B00, 3},   {"\x1b[1;2P", 0x5400, 6},  {"\x1b[1;5S", 0x6100, 6},
      {"\x1b[15~", 0x3F00, 5}, {"\x1b[21;3~", 0x7100, 7}, {"\x1b[24~", 0x5800, 5},
      {"\x1b[A", 0x4800, 3},   {"\x1b[3~", 0x5300, 4},    {"a", 0x1E61, 1},
      {"A", 0x1E41, 1},        {"\r", 0x1C0D, 1},         {"\x7f", 0x0E08, 1},
      {"\x01", 0x1E01, 1},     {"\x1bx", 0x2D00, 2},      {"\x1b[99~", 0, 5},
      {"\x1b[?1;2c", 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    KbdEvent e;
    bool known = false;
    EXPECT_EQ(KBD_DecodeBytes(c.bytes.data(), c.bytes.size(), false, &e, &known), c.used);
    // The event is looked at just when known is set; otherwise the row's 0 stands for no key.
    EXPECT_EQ(known ? KBD_KeyCode(e) : 0, c.code);
  }
  // The start of a sequence waits for more, unless nothing more comes.
  KbdEvent e;
  bool known = false;
  EXPECT_EQ(KBD_DecodeBytes("\x1b[1;", 4, false, &e, &known), 0u);
  EXPECT_EQ(KBD_DecodeBytes("\x1b", 1, false, &e, &known), 0u);
  // A lone escape byte may be the Esc key or the start of a sequence. The third argument says that
  // nothing more is coming, which settles it as Esc.
  EXPECT_EQ(KBD_DecodeBytes("\x1b", 1, true, &e, &known), 1u);
  EXPECT_EQ(KBD_KeyCode(e), 0x011B);  // Esc
  // A run of parameters without an end is dropped, never read past.
  std::string junk = "\x1b[" + std::string(100, '1');
  // Using up at least one byte matters: a result of 0 means "wait for more", and a reader would be
  // stuck on this input.
  EXPECT_GT(KBD_DecodeBytes(junk.data(), junk.size(), false, &e, &known), 0u);
  EXPECT_FALSE(known);
}

// A pseudo-terminal as the keyboard's input.
class KbdTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // The test types into the master side, and the keyboard code reads the slave side as its
    // terminal.
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    saved = KBD_SetInput(slave);
    OSL_WaitStopSignal(0);  // no stop left from before
  }
  void TearDown() override {
    // The former input goes back before the slave is closed, so the keyboard code is not left with
    // a closed descriptor.
    KBD_SetInput(saved);
    // The filter test does not remove its filter itself; left in place, it would swallow keys in
    // later tests.
    KBD_SetFilter(nullptr);
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
  void Type(const std::string& bytes) {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // True while the terminal still collects whole lines, that is, outside raw mode. A failing
  // tcgetattr also gives false.
  bool Canonical() {
    struct termios t;
    return tcgetattr(slave, &t) == 0 && (t.c_lflag & ICANON);
  }
  // -1 marks a side that is not open, so TearDown skips it when SetUp stopped early or the test
  // closed it itself.
  int master = -1;
  int slave = -1;
  int saved = 0;
};

TEST_F(KbdTerminal, ReadsFunctionKeysAndPlainKeysInRawModeOnly) {
  EXPECT_TRUE(Canonical());
  EXPECT_EQ(KBD_WaitKey(0), 0u);  // nothing typed: at once
  // Four keys in ten bytes or so of one write: F1, Shift+F1, a and b. The decoder has to split
  // them and keep the rest for later reads.
  Type("\x1bOP\x1b[1;2Pab");
  EXPECT_EQ(KBD_ReadKey(), 0x3B00u);
  EXPECT_EQ(KBD_ShiftState(), KBD_STATE_SHIFT);  // of the next pending key, Shift+F1
  EXPECT_EQ(KBD_PeekKey(), 0x5400u);
  EXPECT_EQ(KBD_ReadKey(), 0x5400u);
  EXPECT_EQ(KBD_ReadKey(), 0x1E61u);
  // Shows the b but leaves it waiting, which gives KBD_Flush something to discard.
  EXPECT_EQ(KBD_KeyPending(), 0x3062u);
  KBD_Flush();
  EXPECT_EQ(KBD_WaitKey(0), 0u);
  EXPECT_TRUE(Canonical());  // restored after every read
}

// A result other than 0 swallows the key. The low byte is the character, so the test for 'a' does
// not depend on the scan code.
u16 SwallowA(u32 kind, u16 key) { return kind == KBD_FILTER_READ && (key & 0xFF) == 'a'; }

TEST_F(KbdTerminal, AFilterSwallowsKeys) {
  KBD_SetFilter(SwallowA);
  Type("aab");
  EXPECT_EQ(KBD_WaitKey(1), 0x3062u);
}

TEST_F(KbdTerminal, AnotherProcessesStopSignalWakesTheWait) {
  rttest::Child child;
  ASSERT_TRUE(child.start("signal-later", {std::to_string(getpid())}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KBD_WaitKey(1), KBD_KEY_STOP);
  // The helper sleeps 200 ms, but the clock starts after the helper does, so 150 leaves some
  // slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(child.wait(20000), 0);
  EXPECT_TRUE(Canonical());
}

TEST_F(KbdTerminal, AHangUpEndsTheWait) {
  std::thread hangUp([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(master);
    // Keeps TearDown from closing the descriptor again. The join below makes sure this is written
    // before TearDown reads it.
    master = -1;
  });
  EXPECT_EQ(KBD_WaitKey(1), 0u);
  hangUp.join();
}

TEST(KbdInput, ClosedOrNonTerminalInputReturnsAtOnce) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  // With no writer left, a read from the pipe reports the end of input instead of blocking.
  close(pipeFds[1]);
  int null = open("/dev/null", O_RDONLY);
  const int inputs[] = {null, pipeFds[0], 12345 /* no such descriptor */};
  for (int fd : inputs) {
    SCOPED_TRACE(fd);
    int saved = KBD_SetInput(fd);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KBD_WaitKey(1), 0u);
    EXPECT_EQ(KBD_ReadKey(), 0u);
    EXPECT_EQ(KBD_PeekKey(), 0u);
    // A wait that treated these inputs as merely silent would go on; the limit turns that into a
    // failure.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    KBD_SetInput(saved);
  }
  close(null);
  close(pipeFds[0]);
}

}  // namespace
