// Tests of try regions, frames, the throw and the entry guard.
#include <stdexcept>
#include <string>
#include <vector>

#include "rt_fixture.h"

using namespace rt;
using rttest::region;
using rttest::shownMessages;

namespace {

constexpr ErrorCode kPlain = 0x1130005;

int g_destroyed = 0;
uptr countsDestroy(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) g_destroyed++;
  return MEM_DefaultHandler(block, msg, flags, arg);
}
void* counted(u32 size = 16) {
  void* p = MEM_Alloc(size);
  MEM_SetHandler(p, countsDestroy);
  return p;
}

class ExcTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    g_destroyed = 0;
    RuntimeTest::SetUp();
  }
};

TEST_F(ExcTest, RegionResultAndItsBlocksOnBothPaths) {
  TryContext ctx;
  EXPECT_EQ(EXC_Try(ctx, MEM_DefaultOwner,
                    [] {
                      counted();
                      counted();
                    }),
            0);
  EXPECT_EQ(g_destroyed, 0);  // the region is still open
  EXC_PopTry();
  EXPECT_EQ(g_destroyed, 2);

  g_destroyed = 0;
  TryContext ctx2;
  EXPECT_EQ(EXC_Try(ctx2, MEM_DefaultOwner,
                    [&] {
                      EXC_SetReportMode(&ctx2, EXC_REPORT_SILENT);
                      counted();
                      ERR_Raise(kPlain);
                    }),
            1);
  // The throw destroyed the region's block; closing it does not do so again.
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_TRUE(ctx2.state & EXC_TRY_DESTROYED);
  EXPECT_TRUE(ctx2.state & EXC_TRY_UNWOUND);
  EXC_PopTry();
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(MEM_CountDescendants(MEM_DefaultOwner), 0u);
}

u32 g_var = 1;

TEST_F(ExcTest, ThrowThroughNestedFramesDestroysTheRegionOnceAndRestores) {
  int rc = region(EXC_REPORT_SILENT, [] {
    void* a = counted();
    OwnerFrame f1, f2, f3;
    EXC_PushFrame(&f1, a);
    void* b = counted();
    EXC_PushFrame(&f2, b);
    void* c = counted();
    EXC_PushFrame(&f3, c);
    RestoreEntry e{&g_var, EXC_RestoreList, g_var};
    EXC_RestoreList = &e;
    g_var = 5;
    ERR_Raise(kPlain);
  });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(g_destroyed, 3);  // a, b, c once each, with the region's block
  EXPECT_EQ(g_var, 1u);
  EXPECT_EQ(EXC_RestoreList, nullptr);
}

uptr raisesOnCustom(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == 0x70001 && (flags & MEM_SEND_SELF)) ERR_Raise(kPlain);
  return MEM_DefaultHandler(block, msg, flags, arg);
}

TEST_F(ExcTest, AThrowOutOfAChildWalkReleasesTheWalksLocks) {
  void* p = MEM_Alloc(8);
  OwnerFrame f;
  EXC_PushFrame(&f, p);
  void* y = MEM_Alloc(8);
  void* x = MEM_Alloc(8);  // walk order: x, y
  EXC_PopFrame(&f);
  MEM_SetHandler(x, raisesOnCustom);
  EXPECT_EQ(region(EXC_REPORT_SILENT, [&] { MEM_Send(p, 0x70001, MEM_SEND_DESCENDANTS, 0); }), 1);
  EXPECT_EQ(MEM_WalkChain, nullptr);
  EXPECT_EQ(MEM_Header(y)->locks, 0);
  EXPECT_EQ(MEM_Header(p)->locks, 0);
  MEM_Free(p);
}

TEST_F(ExcTest, ReportModeInheritance) {
  struct Case {
    std::vector<i32> outer;  // modes of the enclosing regions, outermost first
    i32 expected;
  } cases[] = {
      {{}, EXC_REPORT_SHOW},
      {{EXC_REPORT_KEEP}, EXC_REPORT_KEEP},
      {{EXC_REPORT_SILENT}, EXC_REPORT_SILENT},
      {{EXC_REPORT_SILENT, EXC_REPORT_DEFER}, EXC_REPORT_SILENT},
      {{EXC_REPORT_KEEP, EXC_REPORT_DEFER, EXC_REPORT_DEFER}, EXC_REPORT_KEEP},
      {{EXC_REPORT_DEFER}, EXC_REPORT_SHOW},
  };
  for (const Case& c : cases) {
    std::vector<TryContext> ctxs(c.outer.size() + 1);
    for (size_t i = 0; i < c.outer.size(); i++) {
      EXC_PushTry(&ctxs[i], MEM_DefaultOwner);
      EXC_SetReportMode(&ctxs[i], c.outer[i]);
    }
    EXC_PushTry(&ctxs.back(), MEM_DefaultOwner);
    EXPECT_EQ(ctxs.back().mode, c.expected);
    for (size_t i = 0; i < ctxs.size(); i++) EXC_PopTry();
  }
}

TEST_F(ExcTest, AFramePopUncoveringADestroyedOwnerRethrows) {
  int reached = 0;
  int rc = region(EXC_REPORT_SILENT, [&] {
    void* a = MEM_Alloc(8);
    OwnerFrame f1, f2;
    EXC_PushFrame(&f1, a);
    EXC_PushFrame(&f2, MEM_DefaultOwner);
    MEM_Free(a);
    EXPECT_EQ(f1.owner, nullptr);
    EXC_PopFrame(&f2);  // uncovers f1, whose owner is gone
    reached = 1;
  });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(reached, 0);

  // The same, found when an inner region closes: it passes the throw outward.
  reached = 0;
  rc = region(EXC_REPORT_SILENT, [&] {
    void* a = MEM_Alloc(8);
    OwnerFrame f;
    EXC_PushFrame(&f, a);
    region(EXC_REPORT_SILENT, [&] { MEM_Free(a); });
    reached = 1;
  });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(reached, 0);
}

TEST_F(ExcTest, EntryGuardResetsTheRuntimeThreeTimesInOneProcess) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    u32 starts = RT_StartCount();
    g_destroyed = 0;
    TryContext ctx;
    int rc = EXC_Guarded(ctx, [] {
      counted();
      EXC_Throw(EXC_THROW_FATAL);
    });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(g_destroyed, 1);  // the whole tree went
    EXPECT_EQ(EXC_RuntimeReady, 0u);
    EXPECT_EQ(EXC_Fatal, 0u);
    EXPECT_EQ(EXC_ExitCode, 0u);
    EXPECT_EQ(EXC_ShuttingDown, 0u);
    EXPECT_EQ(EXC_UnwindDepth, 0u);
    EXPECT_EQ(EXC_EntryTry, nullptr);
    EXPECT_EQ(EXC_SavedRootHandler, nullptr);
    EXPECT_FALSE(MEM_RootsExist());

    EXC_InitRuntime();
    EXPECT_EQ(RT_StartCount(), starts + 1);
    EXPECT_NE(ERR_Buffer, nullptr);
    TryContext ok;
    EXPECT_EQ(EXC_Guarded(ok, [] { counted(); }), 0);
  }
}

TEST_F(ExcTest, ARaiseInARestartBeforeTheStartIsCaughtByTheGuard) {
  // A normal stop leaves the old saved root handler behind; the guard must
  // still be in place when the next start fails early.
  EXC_ShutdownRuntime();
  EXPECT_NE(EXC_SavedRootHandler, nullptr);
  shownMessages().clear();
  TryContext ctx;
  int rc = EXC_GuardedNoRegion(ctx, [] {
    MEM_InitRoots();
    ERR_Raise(kPlain);  // as if the start's first step failed
  });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(shownMessages().size(), 1u);
  EXPECT_FALSE(MEM_RootsExist());
  EXC_InitRuntime();
}

TEST_F(ExcTest, ShutdownWithoutRegionOrEntryReturns) {
  counted();
  EXC_ShutdownRuntime();
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(EXC_RuntimeReady, 0u);
  EXPECT_EQ(EXC_ShuttingDown, 0u);
  EXPECT_EQ(EXC_TopFrame, &EXC_BottomFrame);
  // Shutting down a stopped runtime is harmless.
  EXC_ShutdownRuntime();
  EXC_InitRuntime();
}

TEST_F(ExcTest, ShutdownInsideARegionEndsEveryRegion) {
  TryContext ctx;
  EXPECT_EQ(EXC_Try(ctx, MEM_DefaultOwner,
                    [] {
                      counted();
                      EXC_ShutdownRuntime();
                    }),
            0);
  EXC_PopTry();  // nothing left to close
  EXPECT_EQ(g_destroyed, 1);
  EXPECT_EQ(EXC_TopTry, nullptr);
  EXC_InitRuntime();
}

// Frames are popped innermost first. A frame that a reset of the runtime took
// off the chain pops as nothing; any other pop of a frame that is not the top
// one is a fault of the caller, which debug builds stop at.
TEST_F(ExcTest, PoppingAFrameThatIsNotTheTopOne) {
  OwnerFrame before;
  EXC_PushFrame(&before, counted());
  EXC_ShutdownRuntime();
  EXC_InitRuntime();
  OwnerFrame after;
  EXC_PushFrame(&after, counted());
  EXC_PopFrame(&before);
  EXPECT_EQ(EXC_TopFrame, &after);
  EXC_PopFrame(&after);
  EXPECT_EQ(EXC_TopFrame, &EXC_BottomFrame);
#ifndef NDEBUG
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OwnerFrame outer;
        OwnerFrame inner;
        EXC_PushFrame(&outer, counted());
        EXC_PushFrame(&inner, counted());
        EXC_PopFrame(&outer);
      },
      "not the top one");
  EXPECT_DEATH(
      {
        OwnerFrame once;
        EXC_PushFrame(&once, counted());
        EXC_PopFrame(&once);
        EXC_PopFrame(&once);
      },
      "not the top one");
#endif
}

TEST_F(ExcTest, AForeignExceptionBecomesAnErrorOfTheRegion) {
  const std::string savedDir = OSL_ProgramDirectory();
  const std::string savedBase = OSL_RuntimeBaseName();
  rttest::UseShippedFiles();  // the shown text quotes the exception's own
  int rc = region(EXC_REPORT_KEEP, [] {
    OwnerFrame f;
    EXC_PushFrame(&f, counted());
    throw std::runtime_error(std::string(40, 'x') + " boom");  // a text on the heap
  });
  OSL_SetProgramDirectory(savedDir.c_str());
  OSL_SetRuntimeBaseName(savedBase.c_str());
  EXPECT_EQ(rc, 1);
  ASSERT_EQ(shownMessages().size(), 1u);  // an internal error: shown at once
  EXPECT_EQ(shownMessages()[0].code, ERR_ERR_FOREIGN_EXCEPTION);
  EXPECT_NE(shownMessages()[0].text.find("x boom"), std::string::npos) << shownMessages()[0].text;
  EXPECT_EQ(g_destroyed, 1);  // the region's blocks still went

  rc = region(EXC_REPORT_KEEP, [] { throw std::bad_alloc(); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ERR_LastCode(), OSL_ERR_OUT_OF_MEMORY);
  ERR_FlushMessages(1, nullptr);

  // The runtime goes on as before.
  EXPECT_EQ(region(EXC_REPORT_SILENT, [] { ERR_Raise(kPlain); }), 1);
  EXPECT_EQ(EXC_RuntimeReady, 1u);
}

TEST_F(ExcTest, MarkedRegions) {
  EXPECT_EQ(EXC_InMarkedTry(), 0u);
  region(-1, [] {
    EXC_MarkTry();
    region(-1, [] { EXPECT_EQ(EXC_InMarkedTry(), 1u); });
  });
  EXPECT_EQ(EXC_InMarkedTry(), 0u);
}

}  // namespace
