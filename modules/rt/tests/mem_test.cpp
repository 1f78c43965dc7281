// Tests of the block tree: destroy order, walks that survive destroys, global
// blocks, moves on resize, queries.
#include <cstring>
#include <string>
#include <vector>

#include "rt/osl_mem.h"
#include "rt_fixture.h"

using namespace rt;

namespace {

// Shared log that the handlers append to and the tests compare as an exact sequence, so the order
// of entries is the thing under test. It outlives a single test, which is why SetUp empties it and
// a test with several phases clears it between them.
std::vector<std::string> events;

// Test blocks hold their name first.
struct Named {
  char name[8];
};

// Copies at most 7 characters into a zeroed block, so the eighth byte of the name stays zero and
// nameOf can read it as a terminated string.
void* named(const char* name, u32 extra = 0) {
  void* p = MEM_AllocZero(sizeof(Named) + extra);
  std::strncpy(static_cast<Named*>(p)->name, name, 7);
  return p;
}
const char* nameOf(void* p) { return static_cast<Named*>(p)->name; }

// Logs a block's own turn only, picked out by MEM_SEND_SELF, then lets MEM_DefaultHandler do the
// real work. For a destroy that call also takes down the children, so their entries land between
// "P" and "P freed".
uptr recorder(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
    // The name is copied first because the block is released by the time the second entry is
    // written.
    std::string n = nameOf(block);
    events.push_back(n);
    uptr r = MEM_DefaultHandler(block, msg, flags, arg);
    events.push_back(n + " freed");
    return r;
  }
  if ((msg == MEM_MSG_RELOAD_TEXTS || msg == MEM_MSG_LANGUAGE_CHANGED || msg == 0x70001) &&
      (flags & MEM_SEND_SELF)) {
    events.push_back(std::string(nameOf(block)) + (msg == 0x70001 ? " custom" : " msg"));
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

void* recorded(const char* name) {
  void* p = named(name);
  MEM_SetHandler(p, recorder);
  return p;
}

// A block allocated while the frame is on top belongs to the frame's owner. The frame is a local
// that the runtime points to, so it must be popped before returning.
void* under(void* owner, const char* name) {
  OwnerFrame f;
  EXC_PushFrame(&f, owner);
  void* p = recorded(name);
  EXC_PopFrame(&f);
  return p;
}

class MemTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    events.clear();
    RuntimeTest::SetUp();
  }
};

TEST_F(MemTest, DestroyRunsOwnHandlerThenChildrenNewestFirstThenReleases) {
  void* p = recorded("P");
  void* a = under(p, "A");
  void* b = under(p, "B");
  under(p, "C");
  under(b, "G");
  (void)a;
  MEM_Free(p);
  // Children go newest first: C, then B with its own child G nested inside, then A. P is released
  // last, after its whole subtree.
  std::vector<std::string> want = {"P",       "C",       "C freed", "B",       "G",
                                   "G freed", "B freed", "A",       "A freed", "P freed"};
  EXPECT_EQ(events, want);
  EXPECT_EQ(MEM_CountDescendants(MEM_DefaultOwner), 0u);
}

void* g_victim = nullptr;
uptr killsNextSibling(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF) && g_victim) {
    void* v = g_victim;
    // Cleared before the free, so the victim is destroyed once even if this handler runs again.
    g_victim = nullptr;
    MEM_Free(v);
  }
  return recorder(block, msg, flags, arg);
}

TEST_F(MemTest, WalkSurvivesAHandlerDestroyingItsNextSibling) {
  void* p = recorded("P");
  void* c = under(p, "C");
  void* b = under(p, "B");
  void* a = under(p, "A");  // walk order: A, B, C
  MEM_SetHandler(a, killsNextSibling);
  g_victim = b;
  // A is visited first and frees B before logging itself. The walk must then step to C instead of
  // following a link to the released B.
  MEM_Free(p);
  std::vector<std::string> want = {"P", "B", "B freed", "A", "A freed", "C", "C freed", "P freed"};
  EXPECT_EQ(events, want);
  (void)c;
}

// Returns 5 without calling the default handler; any other message takes the recorder's path.
uptr stopsWalk(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == 0x70001 && (flags & MEM_SEND_SELF)) {
    events.push_back(std::string(nameOf(block)) + " custom");
    return 5;
  }
  return recorder(block, msg, flags, arg);
}

TEST_F(MemTest, NonZeroResultStopsTheWalkAndReachesTheSender) {
  void* p = recorded("P");
  under(p, "C");
  void* b = under(p, "B");
  under(p, "A");
  MEM_SetHandler(b, stopsWalk);
  // A's zero result lets the walk go on, B's 5 ends it, and so C logs nothing. P is missing from
  // the log too, since only descendants are addressed.
  EXPECT_EQ(MEM_Send(p, 0x70001, MEM_SEND_DESCENDANTS, 0), 5u);
  EXPECT_EQ(events, (std::vector<std::string>{"A custom", "B custom"}));
  // Every lock the walk took is given back.
  for (BlockHeader* h = MEM_Header(p)->child; h; h = h->next) EXPECT_EQ(h->locks, 0);
}

TEST_F(MemTest, GlobalsOutliveOrdinaryBlocksAndDieNewestFirst) {
  for (const char* n : {"G1", "G2", "G3"}) MEM_AttachGlobal(recorded(n));
  recorded("O1");
  recorded("O2");

  u32 zero = 0;
  // O1 and O2 do not appear here: a walk from the root covers the globals, while ordinary blocks
  // are reached through MEM_DefaultOwner below.
  MEM_Send(MEM_Root, MEM_MSG_RELOAD_TEXTS, MEM_SEND_DESCENDANTS, reinterpret_cast<uptr>(&zero));
  // Down the chain of globals: the oldest owns the next newer one.
  EXPECT_EQ(events, (std::vector<std::string>{"G1 msg", "G2 msg", "G3 msg"}));
  events.clear();
  MEM_Send(MEM_DefaultOwner, MEM_MSG_LANGUAGE_CHANGED, MEM_SEND_DESCENDANTS,
           reinterpret_cast<uptr>(&zero));
  EXPECT_EQ(events, (std::vector<std::string>{"O2 msg", "O1 msg"}));
  events.clear();

  EXC_ShutdownRuntime();
  // Although G1 owns G2 and G2 owns G3, shutdown takes the globals from the newest end. Destroying
  // G1 as an ordinary parent would log G1, G2 and G3 before the first "freed".
  std::vector<std::string> want = {"O2",       "O2 freed", "O1",       "O1 freed", "G3",
                                   "G3 freed", "G2",       "G2 freed", "G1",       "G1 freed"};
  EXPECT_EQ(events, want);
  EXC_InitRuntime();  // the fixture stops it again
}

// MEM_Realloc writes the new address back through this variable, which is how the test learns
// where X went.
void* g_moveMe = nullptr;
void* g_seenAfterMove = nullptr;
uptr movesNextSibling(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == 0x70001 && (flags & MEM_SEND_SELF)) {
    // The previous setting is put back right after the resize, so only this one reallocation is
    // forced to move.
    bool was = MEM_TestForceMove(true);
    MEM_Realloc(&g_moveMe, 200);
    MEM_TestForceMove(was);
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

uptr seesMessage(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == 0x70001 && (flags & MEM_SEND_SELF)) g_seenAfterMove = block;
  return MEM_DefaultHandler(block, msg, flags, arg);
}

TEST_F(MemTest, MoveOnResizeRepairsLinksFramesAndWalks) {
  void* p = recorded("P");
  void* z = under(p, "Z");
  void* x = under(p, "X");
  void* y = under(p, "Y");  // walk order: Y, X, Z
  // X gets children so that the move also has owner links to repair, beside the sibling links and
  // the frame.
  void* k1 = under(x, "K1");
  void* k2 = under(x, "K2");
  void* old = x;

  OwnerFrame f;
  EXC_PushFrame(&f, x);
  MEM_SetHandler(y, movesNextSibling);
  MEM_SetHandler(x, seesMessage);
  g_moveMe = x;
  // Y's handler moves X while the walk has X recorded as its next child:
  // the walk must go on with X at its new place.
  uptr r = MEM_Send(p, 0x70001, MEM_SEND_DESCENDANTS, 0);
  EXPECT_EQ(r, 0u);
  void* nx = g_moveMe;
  g_moveMe = nullptr;
  // Without a real move the checks below would prove nothing, so the test stops here.
  ASSERT_NE(nx, old);
  EXPECT_EQ(f.owner, nx);
  EXPECT_EQ(MEM_Header(nx)->locks, 1);  // just the frame
  EXPECT_STREQ(nameOf(nx), "X");
  EXPECT_EQ(MEM_GetOwner(k1), nx);
  EXPECT_EQ(MEM_GetOwner(k2), nx);
  EXPECT_EQ(MEM_Header(y)->next, MEM_Header(nx));
  EXPECT_EQ(MEM_Header(nx)->prev, MEM_Header(y));
  EXPECT_EQ(MEM_Header(nx)->next, MEM_Header(z));
  EXPECT_EQ(MEM_Header(z)->prev, MEM_Header(nx));
  EXPECT_EQ(MEM_Size(nx), 200u);
  // The frame still holds its lock on X, so it goes before the tree is destroyed.
  EXC_PopFrame(&f);

  // The walk reached X after the move (the handler recorded the new block).
  EXPECT_EQ(g_seenAfterMove, nx);
  MEM_Free(p);
  EXPECT_EQ(MEM_CountDescendants(MEM_DefaultOwner), 0u);
}

TEST_F(MemTest, ResizeWithinTheSameRoundedSizeKeepsTheBlock) {
  void* p = MEM_Alloc(5);
  void* q = p;
  // 5 and 8 bytes round to the same size, so the address stays while the reported size becomes 8.
  MEM_Realloc(&q, 8);
  EXPECT_EQ(q, p);
  EXPECT_EQ(MEM_Size(q), 8u);
  MEM_ReallocZero(&q, 4000);
  const char* d = static_cast<const char*>(q);
  // Starts at 8 because only the bytes added by the growth are promised to be zero.
  for (int i = 8; i < 4000; i++) ASSERT_EQ(d[i], 0) << i;
  MEM_Free(q);
}

TEST_F(MemTest, FindBlockBoundsAndTreeSizeSkipUnownedHeaders) {
  void* p = MEM_Alloc(10);
  const char* d = static_cast<const char*>(p);
  EXPECT_EQ(MEM_FindBlock(MEM_Header(p)), p);
  // The address just past the 10 requested bytes still finds the block; 17 bytes in does not.
  EXPECT_EQ(MEM_FindBlock(d + 10), p);
  EXPECT_EQ(MEM_FindBlock(d + 17), nullptr);
  EXPECT_EQ(MEM_FindBlock(MEM_Header(MEM_DefaultOwner)), nullptr);

  TryContext ctx;
  EXPECT_EQ(EXC_Try(ctx, MEM_DefaultOwner,
                    [&] {
                      MEM_Alloc(10);
                      MEM_Alloc(20);
                      // 10 + 20: the try block owns both allocations and adds nothing for itself.
                      // Its header lies inside ctx on the stack, and MEM_FindBlock does not report
                      // it.
                      EXPECT_EQ(MEM_TreeSize(EXC_TryBlock(&ctx)), 30u);
                      EXPECT_EQ(MEM_FindBlock(&ctx.hdr), nullptr);
                      EXPECT_EQ(MEM_CountDescendants(EXC_TryBlock(&ctx)), 2u);
                    }),
            0);
  EXC_PopTry();
  MEM_Free(p);
}

TEST_F(MemTest, ChecksumFollowsTheData) {
  char* p = static_cast<char*>(MEM_AllocZero(64));
  u32 a = MEM_TreeChecksum(p);
  EXPECT_EQ(MEM_TreeChecksum(p), a);
  p[10] = 1;
  EXPECT_NE(MEM_TreeChecksum(p), a);
  MEM_Free(p);
}

u32 g_saved = 1;

TEST_F(MemTest, SaveAreaWritesBackOnDestroyAndOnUnwind) {
  // The saved copy belongs to the region, so leaving it normally puts 1 back over the 2. The
  // second region leaves through a raise and must restore the value just the same.
  EXPECT_EQ(rttest::region(EXC_REPORT_SILENT,
                           [] {
                             MEM_SaveArea(&g_saved, sizeof g_saved);
                             g_saved = 2;
                           }),
            0);
  EXPECT_EQ(g_saved, 1u);
  EXPECT_EQ(rttest::region(EXC_REPORT_SILENT,
                           [] {
                             MEM_SaveArea(&g_saved, sizeof g_saved);
                             g_saved = 3;
                             ERR_Raise(0x1130005);
                           }),
            1);
  EXPECT_EQ(g_saved, 1u);
}

TEST_F(MemTest, AllocationWithoutFrameBelongsToTheDefaultOwner) {
  void* p = MEM_Alloc(1);
  EXPECT_EQ(MEM_GetOwner(p), MEM_DefaultOwner);
  EXPECT_EQ(MEM_FindContext(p), MEM_Root);
  MEM_SetFlags(p, MEM_FLAG_SCOPE);
  EXPECT_EQ(MEM_FindScope(p), p);
  // The flags returned are those from before the clear, so the scope bit still shows here, while
  // the next lookup already falls through to the root.
  EXPECT_EQ(MEM_ClearFlags(p, MEM_FLAG_SCOPE) & MEM_FLAG_SCOPE, MEM_FLAG_SCOPE);
  EXPECT_EQ(MEM_FindScope(p), MEM_Root);
  void* c = MEM_Clone(p);
  EXPECT_EQ(MEM_Size(c), 1u);
  EXPECT_EQ(MEM_SetOwner(c, p), MEM_Header(c));
  EXPECT_EQ(MEM_GetOwner(c), p);
  // Destroying the root releases what the test left behind (checked by the
  // sanitizer build's leak check).
}

TEST_F(MemTest, OversizedRequestsRaise) {
  EXPECT_EQ(rttest::region(EXC_REPORT_KEEP, [] { MEM_Alloc(0x80000000u); }), 1);
  EXPECT_EQ(ERR_LastCode(), MEM_ERR_TOO_LARGE);
  ERR_FlushMessages(1, nullptr);
}

TEST_F(MemTest, FailedGrowRaisesOutOfMemoryAndTakesTheBlocksContext) {
  int rc = rttest::region(EXC_REPORT_KEEP, [&] {
    void* q = recorded("Q");
    // Set only after Q exists, so the failure hits the resize and not Q's own allocation.
    OSL_MemTestHooks.failAfter = 0;
    MEM_Realloc(&q, 100000);
  });
  // Switched off before the checks, so that later allocations succeed again.
  OSL_MemTestHooks.failAfter = -1;
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ERR_LastCode(), OSL_ERR_OUT_OF_MEMORY);
  // The block's nearest context was the region, which went with it; the
  // runtime goes on.
  EXPECT_EQ(events, (std::vector<std::string>{"Q", "Q freed"}));
  EXPECT_EQ(EXC_RuntimeReady, 1u);
  ERR_FlushMessages(1, nullptr);
}

}  // namespace
