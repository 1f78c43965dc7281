// dump_test.cpp: the stack dump's header and its length gate; an error
// without text writes no dump unless one was installed.
#include "rt/dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "child_process.h"
#include "rt/byteorder.h"
#include "rt_fixture.h"

namespace {

using namespace rt;

// Gives each test its own dump path and a stack top of 0, at which no dump is written, and hands
// the previous global settings back afterwards so that later tests don't inherit them.
class DumpTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    file = ::testing::TempDir() + rttest::UniqueName("dump") + ".dmp";
    savedFile = DUMP_SetFile(file);
    savedTop = DUMP_SetStackTop(0);
  }
  void TearDown() override {
    DUMP_SetStackTop(savedTop);
    DUMP_SetFile(savedFile);
    unlink(file.c_str());
    RuntimeTest::TearDown();
  }
  bool Written() {
    struct stat st;
    return stat(file.c_str(), &st) == 0;
  }
  std::string file, savedFile;
  uptr savedTop = 0;
};

TEST_F(DumpTest, TheHeaderHoldsTextFieldsAndOwnFiguresOnly) {
  u8 h[DUMP_HEADER_SIZE];
  DUMP_FormatHeader(h, 0x7FFF12345678ull, 150000);
  // Two lines of 20 bytes: 18 spaces and CR LF, then 4 digits, 14 spaces and CR LF.
  const std::string text(reinterpret_cast<char*>(h), 40);
  EXPECT_EQ(text, std::string(18, ' ') + "\r\n" + "5709" + std::string(14, ' ') + "\r\n");
  // Built from a bare pointer, so the text ends at its first zero byte; the padding check below
  // starts one past that.
  const std::string system(reinterpret_cast<char*>(h + DUMP_OFF_SYSTEM));
  EXPECT_EQ(system.rfind("Linux (", 0), 0u);
  EXPECT_NE(system.find(") \r\n"), std::string::npos);
  EXPECT_LE(system.size(), 58u);
  for (u32 i = DUMP_OFF_SYSTEM + static_cast<u32>(system.size()) + 1; i < DUMP_OFF_EOF; i++)
    EXPECT_EQ(h[i], ' ') << i;
  EXPECT_EQ(h[DUMP_OFF_EOF], 0x1A);
  EXPECT_EQ(RT_LoadLE64(h + DUMP_OFF_ADDRESS), 0x7FFF12345678ull);
  EXPECT_EQ(RT_LoadLE64(h + DUMP_OFF_LENGTH), 150000u);
  EXPECT_EQ(RT_LoadLE32(h + DUMP_OFF_MARKER), DUMP_MARKER);
}

TEST_F(DumpTest, TheLengthGateAndNoStackBytesInTheFile) {
  char here = 0;
  const uptr at = reinterpret_cast<uptr>(&here);
  // The limit lies between the last two distances. The written case must stay last, as its file is
  // examined after the loop.
  struct Case {
    uptr top;
    bool written;
  } cases[] = {{0, false}, {at + 250000, false}, {at + 150000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top ? c.top - at : 0);
    unlink(file.c_str());
    DUMP_SetStackTop(c.top);
    // The result is 0 with or without a dump, so only the file's presence tells the cases apart.
    EXPECT_EQ(DUMP_Write(0), 0u);
    EXPECT_EQ(Written(), c.written);
  }
  // Only the header: the stack's bytes (which may hold a password) never.
  std::stringstream s;
  s << std::ifstream(file, std::ios::binary).rdbuf();
  EXPECT_EQ(s.str().size(), DUMP_HEADER_SIZE);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // No group or other permission bits: 0600 passes, 0640 would leave 040.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(DUMP_Replay(1), 0u);  // nothing is ever resumed from a file
}

TEST_F(DumpTest, AnErrorWithoutTextWritesADumpOnlyOnceInstalled) {
  MessageBlock m{};
  ERR_GetText(&m, ERR_MESSAGE_SIZE, 0x1990999, ErrArgs(), 1);
  EXPECT_FALSE(Written());
  // SetUp left the stack top at 0, so the same lookup can write a file only after this call.
  DUMP_Install();
  ERR_GetText(&m, ERR_MESSAGE_SIZE, 0x1990999, ErrArgs(), 1);
  EXPECT_TRUE(Written());
}

}  // namespace
