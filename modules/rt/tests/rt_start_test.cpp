// Tests of the process initialisation and of starting and stopping the runtime.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "rt/err.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/heap.h"
#include "rt/mem.h"
#include "rt/paths.h"
#include "rt_fixture.h"
#include "rt/rt_services.h"
#include "rt/rt_start.h"

using namespace rt;

namespace {

constexpr ErrorCode kStepError = 0x1130042;

// Starts the runtime under an entry region, as the driver does; 0 on success.
int GuardedStart() {
  TryContext ctx;
  return EXC_GuardedNoRegion(ctx, [] { EXC_InitRuntime(); });
}

class RtStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (EXC_RuntimeReady) EXC_ShutdownRuntime();
    rttest::shownMessages().clear();
    ERR_ShowMessageHook = rttest::recordingHook;
  }
  void TearDown() override {
    if (EXC_RuntimeReady) EXC_ShutdownRuntime();
    ERR_ShowMessageHook = ERR_MessageBox;
  }
};

TEST_F(RtStartTest, StartStopThreeTimesKeepsProcessValuesAndFreesEverything) {
  const std::string savedDir = OSL_ProgramDirectory();
  ASSERT_EQ(OSL_SetProgramDirectory("\\opt\\preset"), 0u);
  std::string path, env;
  HeapStats afterFirstStop{};
  u32 treeAfterFirstStart = 0;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    const u32 starts = RT_StartCount();
    ASSERT_EQ(GuardedStart(), 0);
    ASSERT_EQ(EXC_RuntimeReady, 1u);
    EXPECT_EQ(RT_StartCount(), starts + 1);
    // A second start while running changes nothing.
    MessageBlock* buffer = ERR_Buffer;
    const u32 tree = MEM_TreeSize(MEM_Root);
    EXC_InitRuntime();
    EXPECT_EQ(ERR_Buffer, buffer);
    EXPECT_EQ(RT_StartCount(), starts + 1);
    EXPECT_EQ(MEM_TreeSize(MEM_Root), tree);
    if (round == 0) treeAfterFirstStart = tree;
    EXPECT_EQ(tree, treeAfterFirstStart);

    // Once-per-process values: the preset directory stays, the program path
    // is this program's, the environment block is taken once.
    EXPECT_STREQ(OSL_ProgramDirectory(), "\\opt\\preset\\");
    if (round == 0) {
      path = OSL_ProgramPath();
      env.assign(OSL_EnvironmentBlock(), 64);
    }
    EXPECT_EQ(OSL_ProgramPath(), path);
    EXPECT_EQ(std::string(OSL_EnvironmentBlock(), 64), env);
    EXPECT_STREQ(OSL_LibrarySuffix(), ".so");
    EXPECT_STREQ(OSL_ProgramSuffix(), "");

    // Some work that leaves blocks behind until the stop.
    rttest::region(EXC_REPORT_KEEP, [] { ERR_Raise(kStepError); });
    MEM_Alloc(1000);

    EXC_ShutdownRuntime();
    EXPECT_EQ(EXC_RuntimeReady, 0u);
    EXPECT_EQ(ERR_Buffer, nullptr);
    EXPECT_FALSE(MEM_RootsExist());
    const HeapStats now = MEM_HeapStatistics();
    if (round == 0) afterFirstStop = now;
    EXPECT_EQ(now.blocksInUse, afterFirstStop.blocksInUse);
    EXPECT_EQ(now.bytesInUse, afterFirstStop.bytesInUse);
  }
  EXPECT_TRUE(path.ends_with("\\veldr_rt_rt_start_test")) << path;
  OSL_SetProgramDirectory(savedDir.c_str());
}

TEST_F(RtStartTest, FailingStepStopsTheRuntimeAndShowsItsMessage) {
  struct Case {
    const char* name;
    RtStepFn RtServices::*step;
  };
  const Case cases[] = {
      {"before the ready point", &RtServices::languages},
      {"after the ready point", &RtServices::texts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rttest::shownMessages().clear();
    rttest::KeepServices keep;
    rttest::ChangeServices([&](RtServices& s) { s.*c.step = [] { ERR_Raise(kStepError); }; });
    const int rc = GuardedStart();
    RT_InstallServices(keep.saved);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(EXC_RuntimeReady, 0u);
    EXPECT_FALSE(MEM_RootsExist());
    EXPECT_EQ(EXC_TopFrame, &EXC_BottomFrame);
    ASSERT_EQ(rttest::shownMessages().size(), 1u);
    EXPECT_EQ(rttest::shownMessages()[0].code, kStepError);
    // The next start runs in full.
    EXPECT_EQ(GuardedStart(), 0);
    EXPECT_EQ(EXC_RuntimeReady, 1u);
    EXC_ShutdownRuntime();
  }
}

// A table with a step left out stops the start before any step runs, with an
// error that names the missing entry; null optional entries take the core's
// defaults.
TEST_F(RtStartTest, AnIncompleteServiceTableStopsTheStartNamingTheService) {
  const std::string savedDir = OSL_ProgramDirectory();
  const std::string savedBase = OSL_RuntimeBaseName();
  rttest::UseShippedFiles();  // the error's text comes from veldr.etx
  rttest::KeepServices keep;
  static int ran;
  struct Case {
    const char* name;
    RtStepFn RtServices::*step;
  };
  const Case cases[] = {
      {"builtinTypes", &RtServices::builtinTypes}, {"languages", &RtServices::languages},
      {"typeClasses", &RtServices::typeClasses},   {"texts", &RtServices::texts},
      {"separators", &RtServices::separators},     {"references", &RtServices::references},
      {"numberFormat", &RtServices::numberFormat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rttest::shownMessages().clear();
    ran = 0;
    RtServices s = RT_CoreServices();
    s.builtinTypes = s.languages = s.typeClasses = s.texts = s.separators = s.references =
        s.numberFormat = [] { ran++; };
    s.*c.step = nullptr;
    RT_InstallServices(s);
    EXPECT_STREQ(RT_MissingService(RT_Services()), c.name);
    EXPECT_EQ(GuardedStart(), 1);
    EXPECT_EQ(ran, 0) << "no step runs from an incomplete table";
    EXPECT_EQ(EXC_RuntimeReady, 0u);
    EXPECT_FALSE(MEM_RootsExist());
    ASSERT_EQ(rttest::shownMessages().size(), 1u);
    EXPECT_EQ(rttest::shownMessages()[0].code, ERR_ERR_MISSING_SERVICE);
    EXPECT_EQ(rttest::shownMessages()[0].text, "The runtime cannot start: its service " +
                                                   std::string(c.name) + " is not installed.");
  }

  // The core's table is complete, and a table whose optional entries are null
  // starts with the core's defaults in their place.
  EXPECT_EQ(RT_MissingService(RT_CoreServices()), nullptr);
  RtServices s = {};
  s.builtinTypes = s.languages = s.typeClasses = s.texts = s.separators = s.references =
      s.numberFormat = RT_CoreServices().builtinTypes;
  RT_InstallServices(s);
  EXPECT_TRUE(RT_Services() == RT_CoreServices());
  rttest::shownMessages().clear();
  EXPECT_EQ(GuardedStart(), 0);
  EXPECT_TRUE(rttest::shownMessages().empty());
  EXC_ShutdownRuntime();
  OSL_SetProgramDirectory(savedDir.c_str());
  OSL_SetRuntimeBaseName(savedBase.c_str());
}

// A C++ exception of a foreign kind in the guarded start is what EXC_Try
// makes of it: out of memory for std::bad_alloc, the foreign-exception error
// (with its text) for anything else. The start fails, everything built so far
// goes, and the next start runs in full.
TEST_F(RtStartTest, AForeignExceptionInTheGuardedStartFailsTheStart) {
  const std::string savedDir = OSL_ProgramDirectory();
  const std::string savedBase = OSL_RuntimeBaseName();
  rttest::UseShippedFiles();
  rttest::KeepServices keep;
  struct Case {
    const char* name;
    RtStepFn RtServices::*step;  // the step that throws; null: the work after the start
    RtStepFn throwing;
    ErrorCode code;
    const char* text;  // a part of the shown text
  };
  const Case cases[] = {
      {"bad_alloc before the ready point", &RtServices::languages, [] { throw std::bad_alloc(); },
       OSL_ERR_OUT_OF_MEMORY, "memory"},
      {"runtime_error after the ready point", &RtServices::separators,
       [] { throw std::runtime_error("boom in a step"); }, ERR_ERR_FOREIGN_EXCEPTION,
       "boom in a step"},
      {"an int after the start", nullptr, nullptr, ERR_ERR_FOREIGN_EXCEPTION,
       "unexpected exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rttest::shownMessages().clear();
    RtServices s = keep.saved;
    if (c.step) s.*c.step = c.throwing;
    RT_InstallServices(s);
    TryContext ctx;
    const int rc = EXC_GuardedNoRegion(ctx, [&] {
      EXC_InitRuntime();
      OwnerFrame frame;  // abandoned by the exception
      EXC_PushFrame(&frame, MEM_Alloc(16));
      if (!c.step) throw 7;
      EXC_PopFrame(&frame);
    });
    RT_InstallServices(keep.saved);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(EXC_RuntimeReady, 0u);
    EXPECT_FALSE(MEM_RootsExist());
    EXPECT_EQ(EXC_TopFrame, &EXC_BottomFrame);
    EXPECT_EQ(EXC_TopTry, nullptr);
    EXPECT_EQ(MEM_WalkChain, nullptr);
    EXPECT_EQ(EXC_UnwindDepth, 0u);
    ASSERT_EQ(rttest::shownMessages().size(), 1u);
    EXPECT_EQ(rttest::shownMessages()[0].code, c.code);
    EXPECT_NE(rttest::shownMessages()[0].text.find(c.text), std::string::npos)
        << rttest::shownMessages()[0].text;
    EXPECT_EQ(GuardedStart(), 0);
    EXC_ShutdownRuntime();
  }
  OSL_SetProgramDirectory(savedDir.c_str());
  OSL_SetRuntimeBaseName(savedBase.c_str());
}

TEST(ProcessNames, DerivedFromTheLibraryFile) {
  struct Case {
    std::string file;
    ErrorCode rc;
    std::string path, directory;
  };
  const std::string deep = "/" + std::string(250, 'd') + "/veldr.so";
  const Case cases[] = {
      {"/opt/veldr/lib/veldr.so", 0, "\\opt\\veldr\\lib\\veldr", "\\opt\\veldr\\lib\\"},
      {"/veldr", 0, "\\veldr", "\\"},
      {"/a.b/veldr.so.1", 0, "\\a.b\\veldr.so", "\\a.b\\"},
      {deep, 0x10100CE, "", ""},  // 260 characters: refused, not cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    char path[OSL_NAME_MAX] = "x", directory[OSL_NAME_MAX] = "x";
    EXPECT_EQ(OSL_DeriveProgramNames(c.file.c_str(), path, directory), c.rc);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(directory, c.directory);
  }
}

TEST(ProcessNames, ArgumentsAfterTheProgramName) {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  for (std::size_t at = 0; at < all.size(); at = all.find('\0', at) + 1) {
    argv.push_back(all.c_str() + at);
  }
  const std::string text = OSL_GetArguments();
  if (argv.size() < 2) {
    EXPECT_EQ(text, "");
  } else {
    EXPECT_EQ(text.find(argv[0]), std::string::npos);
    EXPECT_NE(text.find(argv.back()), std::string::npos);
    EXPECT_NE(text.front(), ' ');
    EXPECT_NE(text.back(), ' ');
  }
  EXPECT_EQ(OSL_GetArguments(), text);
}

TEST(ProcessNames, ExitProcessEndsWithTheCode) {
  EXPECT_EXIT(OSL_ExitProcess(3), ::testing::ExitedWithCode(3), "");
}

}  // namespace
