// rt_fixture.h: a started runtime for each test, with a message hook that
// records what would have been shown.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/err.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt/rt_services.h"
#include "rt/rt_start.h"

namespace rttest {

struct Shown {
  std::string text;
  rt::u32 style;
  rt::u32 answer;
  rt::ErrorCode code;
};

inline std::vector<Shown>& shownMessages() {
  static std::vector<Shown> v;
  return v;
}

inline rt::u32 recordingHook(char* text, rt::u32 style, rt::u32 answer, rt::ErrorCode code) {
  shownMessages().push_back({text, style, answer, code});
  return answer;
}

// Makes the build's output folder the program directory, with the shipped
// text files (veldr.stx, veldr.etx and their indexes) found by the base name.
inline void UseShippedFiles() {
  ASSERT_EQ(rt::OSL_SetProgramDirectory(VELDR_OUT_DIR), 0u);
  ASSERT_EQ(rt::OSL_SetRuntimeBaseName("veldr"), 0u);
}

// Puts the installed services back as they were when it was made.
struct KeepServices {
  rt::RtServices saved = rt::RT_Services();
  ~KeepServices() { rt::RT_InstallServices(saved); }
};

// Installs the installed services with the changes `change` makes to a copy.
template <class F>
void ChangeServices(F&& change) {
  rt::RtServices s = rt::RT_Services();
  change(s);
  rt::RT_InstallServices(s);
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shownMessages().clear();
    rt::ERR_ShowMessageHook = recordingHook;
    // As the driver starts it: under an entry region, so that a failing
    // start fails the test with its message instead of ending the program.
    rt::TryContext entry;
    rt::EXC_GuardedNoRegion(entry, [] { rt::EXC_InitRuntime(); });
    ASSERT_EQ(rt::EXC_RuntimeReady, 1u)
        << (shownMessages().empty() ? std::string("no message") : shownMessages().back().text);
  }
  void TearDown() override {
    rt::EXC_ShutdownRuntime();
    rt::ERR_ShowMessageHook = rt::ERR_MessageBox;
    // Nothing of a test may be left on the runtime's chains.
    EXPECT_EQ(rt::EXC_TopFrame, &rt::EXC_BottomFrame);
    EXPECT_EQ(rt::EXC_TopTry, nullptr);
    EXPECT_EQ(rt::MEM_WalkChain, nullptr);
    EXPECT_EQ(rt::EXC_RestoreList, nullptr);
    EXPECT_EQ(rt::EXC_UnwindDepth, 0u);
    EXPECT_EQ(rt::EXC_RuntimeReady, 0u);
  }
};

// A region under the innermost frame's owner with the given report mode,
// closed again; returns its result.
template <class F>
int region(rt::i32 mode, F&& work) {
  return rt::EXC_Region(mode, work);
}

// The code of the error the last region ended with: the kept one (its text is
// collected), else the last one shown (internal errors are shown at once); 0
// when there is none.
inline rt::ErrorCode lastError() {
  rt::ErrorCode c = rt::ERR_LastCode();
  if (c) {
    rt::MEM_Free(rt::ERR_TakeText());
    return c;
  }
  return shownMessages().empty() ? 0 : shownMessages().back().code;
}

// Runs `work` in a region that keeps texts and returns the code it raised, 0
// when it raised nothing.
template <class F>
rt::ErrorCode raisedBy(F&& work) {
  shownMessages().clear();
  int rc = region(rt::EXC_REPORT_KEEP, work);
  return rc ? lastError() : 0;
}

}  // namespace rttest
