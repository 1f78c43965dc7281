// Tests of the driver's message hook: it records, never shows, and answers
// with the default.
#include <gtest/gtest.h>

#include <string>

#include "sql/isam_hook.h"

namespace {

// Calls the message hook directly and reads back the global text it leaves behind, which the next
// call overwrites. Tabs, CRs and LFs are dropped without a space in their place.
TEST(IsamMessageHook, RecordsTheTextAndReturnsTheDefaultAnswer) {
  struct Case {
    std::string text;
    std::string recorded;
  } cases[] = {
      {"plain", "plain"},
      {"a\tb\nc", "abc"},
      {"line one\rline two\r", "line oneline two"},
      {"First line.\r\nSecond line.", "First line.Second line."},
      {"M\x81ller", "M\xFCller"},  // OEM 850 to ANSI 1252
      {"", ""},
  };
  for (const Case& c : cases) {
    for (rt::u32 answer : {0u, 2u, 6u, 7u}) {
      // The hook takes a writable pointer, so each call gets its own copy.
      std::string t = c.text;
      EXPECT_EQ(sql::ISAM_MessageHook(t.data(), 0x2030, answer, 0x1130005), answer);
      EXPECT_EQ(std::string(sql::ISAM_LastRuntimeMessage), c.recorded);
    }
  }
}

TEST(IsamMessageHook, LongTextsAreCutToTheBuffer) {
  std::string t(5000, 'x');
  // Index 10 lies in the part that is kept, so filtering and cutting are tested together.
  t[10] = '\t';
  sql::ISAM_MessageHook(t.data(), 0, 0, 0);
  std::string got = sql::ISAM_LastRuntimeMessage;
  EXPECT_EQ(got.size(), sql::ISAM_MESSAGE_SIZE - 1);
  EXPECT_EQ(got.find('\t'), std::string::npos);
}

}  // namespace
