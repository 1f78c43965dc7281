// Tests of catch lists, report modes, the queue of kept messages and the
// re-entrancy rules of the raise.
#include <cstring>
#include <string>

#include "rt_fixture.h"

using namespace rt;
using rttest::region;
using rttest::shownMessages;

namespace {

// Raises errors inside regions of different report modes and checks where each message ends up:
// shown at once, kept in the queue or dropped. The fixture collects shown messages in
// shownMessages(), while kept ones are read with ERR_LastCode and ERR_TakeText or emptied with
// ERR_FlushMessages. Kept texts outlive their region, so a test has to take or flush them before
// it counts messages again. The last tests let the runtime itself go down and start it again
// before they end.
constexpr ErrorCode kPlain = 0x1130005;     // module 19, number 5
// The top byte sets how a code is treated. 0x03 marks an internal error, which is shown even where
// a region is silent or keeps its texts.
constexpr ErrorCode kInternal = 0x3130006;  // module 19, number 6
// With 0x05 in the top byte a code is accepted into a catch list, while kPlain with 0x01 is
// refused.
constexpr ErrorCode kCatchable = 0x5180005;

// Uses no runtime fixture, so only codes that a catch list accepts are added here. Refused codes
// raise and are covered by the next test.
TEST(CatchList, IsCaughtAddAndSet) {
  CatchList l{0, {}};
  struct Case {
    const CatchList* list;
    ErrorCode code;
    u32 caught;
  } cases[] = {
      {&ERR_CatchNone, 0x10001, 1},  // statuses are never raised
      {&ERR_CatchNone, 0, 1},        {&ERR_CatchNone, kPlain, 0}, {&ERR_CatchAll, kPlain, 1},
      {&ERR_CatchAll, kInternal, 1}, {&l, kCatchable, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ERR_IsCaught(c.list, c.code), c.caught) << std::hex << c.code;

  for (u32 i = 1; i <= 7; i++) ERR_CatchAdd(&l, 0x5180000 + i);
  EXPECT_EQ(l.count, 6);  // the seventh is ignored
  EXPECT_TRUE(ERR_IsCaught(&l, 0x5180006));
  EXPECT_FALSE(ERR_IsCaught(&l, 0x5180007));

  // The zero ends the array, as no length is passed.
  const ErrorCode codes[] = {0x5010002, 0x5180009, 0};
  ERR_CatchSet(&l, codes);
  // Setting replaces the old content, so the count falls from 6 to 2 and 0x5180001 is no longer
  // caught.
  EXPECT_EQ(l.count, 2);
  EXPECT_TRUE(ERR_IsCaught(&l, 0x5180009));
  EXPECT_FALSE(ERR_IsCaught(&l, 0x5180001));
}

class ErrTest : public rttest::RuntimeTest {};

TEST_F(ErrTest, AddingANonCatchableCodeRaises) {
  CatchList l{0, {}};
  // The good code comes first on purpose of the count check below: a list filled while checking
  // would hold one entry when the second code is refused.
  const ErrorCode bad[] = {0x5180009, kPlain, 0};
  // An internal error: shown at once even where the region keeps texts.
  EXPECT_EQ(region(EXC_REPORT_KEEP, [&] { ERR_CatchSet(&l, bad); }), 1);
  EXPECT_EQ(l.count, 0);  // written only after every code passed
  EXPECT_EQ(region(EXC_REPORT_KEEP, [&] { ERR_CatchAdd(&l, kPlain); }), 1);
  ASSERT_EQ(shownMessages().size(), 2u);
  for (const rttest::Shown& m : shownMessages()) {
    EXPECT_EQ(m.code, ERR_ERR_NOT_CATCHABLE);
    EXPECT_EQ(m.style, ERR_STYLE_INTERNAL);
  }
}

// One raise under a region of the given mode, nested in an enclosing region
// that is live or has been unwound by an earlier error.
struct ModeCase {
  i32 mode;
  // Makes a difference for EXC_REPORT_DEFER: the message is kept while the enclosing region is
  // live, but shown at once when that region has already been unwound.
  bool enclosingUnwound;
  ErrorCode code;
  bool shown;
  u32 style;
  bool kept;
};

TEST_F(ErrTest, ReportModeMatrix) {
  const ModeCase cases[] = {
      {EXC_REPORT_SHOW, false, kPlain, true, ERR_STYLE_ERROR, false},
      {EXC_REPORT_SHOW, false, kInternal, true, ERR_STYLE_INTERNAL, false},
      {EXC_REPORT_SILENT, false, kPlain, false, 0, false},
      {EXC_REPORT_SILENT, false, kInternal, true, ERR_STYLE_INTERNAL, false},
      {EXC_REPORT_KEEP, false, kPlain, false, 0, true},
      {EXC_REPORT_KEEP, false, kInternal, true, ERR_STYLE_INTERNAL, false},
      {EXC_REPORT_DEFER, false, kPlain, false, 0, true},
      {EXC_REPORT_DEFER, true, kPlain, true, ERR_STYLE_ERROR, false},
      {EXC_REPORT_DEFER, false, kInternal, true, ERR_STYLE_INTERNAL, false},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " unwound " << c.enclosingUnwound
                                    << " code " << std::hex << c.code);
    shownMessages().clear();
    // Starts at a value that differs from EXC_REPORT_SHOW, so the check for internal errors fails
    // if the inner region is never reached.
    i32 modeAfter = -1;
    region(EXC_REPORT_SILENT, [&] {
      if (c.enclosingUnwound) {
        // An internal error tells every block of the tree that it unwinds,
        // the enclosing region's block among them.
        region(EXC_REPORT_SILENT, [] { ERR_Raise(kInternal); });
        ASSERT_TRUE(EXC_TopTry->state & EXC_TRY_UNWOUND);
        // Drops the message of the preparing raise, so that only the one under test is looked at
        // below.
        shownMessages().clear();
      }
      // Written out instead of using region(), because the context is needed after the throw: its
      // mode is read before EXC_PopTry closes the region.
      TryContext ctx;
      int rc = EXC_Try(ctx, EXC_TopFrame->owner, [&] {
        EXC_SetReportMode(&ctx, c.mode);
        ERR_Raise(c.code);
      });
      modeAfter = ctx.mode;
      EXC_PopTry();
      EXPECT_EQ(rc, 1);
    });
    EXPECT_EQ(!shownMessages().empty(), c.shown);
    if (c.shown) {
      EXPECT_EQ(shownMessages()[0].style, c.style);
      EXPECT_EQ(shownMessages()[0].code, c.code);
      EXPECT_EQ(shownMessages()[0].answer, 0u);
    }
    EXPECT_EQ(ERR_LastCode(), c.kept ? c.code : 0u);
    if (c.kept) {
      MessageBlock* m = ERR_TakeText();
      ASSERT_NE(m, nullptr);
      EXPECT_STREQ(m->text, c.code == kPlain ? "Error 5 in module 19\r" : "Error 6 in module 19\r");
      MEM_Free(m);
    }
    if (c.code == kInternal) {
      // An internal error switches its region to showing, whatever mode was set before.
      EXPECT_EQ(modeAfter, EXC_REPORT_SHOW);
    }
    EXPECT_EQ(ERR_LastCode(), 0u);
  }
}

TEST_F(ErrTest, UncollectedKeptTextsAreShownInOrderAtTheNextFlush) {
  region(EXC_REPORT_KEEP, [] { ERR_Raise(0x1130001); });
  region(EXC_REPORT_KEEP, [] { ERR_Raise(0x1130002); });
  EXPECT_TRUE(shownMessages().empty());
  EXPECT_NE(ERR_QueueHead(), nullptr);
  // The last code is that of the newest kept text, while the queue still holds the older one in
  // front.
  EXPECT_EQ(ERR_LastCode(), 0x1130002u);
  region(EXC_REPORT_KEEP, [] { ERR_Raise(0x1130003); });
  // A first argument of 0 shows the queued texts oldest first; 1, as used further down, throws
  // them away. Both leave the queue empty.
  ERR_FlushMessages(0, nullptr);
  ASSERT_EQ(shownMessages().size(), 3u);
  EXPECT_EQ(shownMessages()[0].code, 0x1130001u);
  EXPECT_EQ(shownMessages()[1].code, 0x1130002u);
  EXPECT_EQ(shownMessages()[2].code, 0x1130003u);
  EXPECT_EQ(ERR_QueueHead(), nullptr);
  EXPECT_EQ(ERR_LastCode(), 0u);

  // Discarding shows nothing.
  region(EXC_REPORT_KEEP, [] { ERR_Raise(0x1130001); });
  region(EXC_REPORT_KEEP, [] { ERR_Raise(0x1130002); });
  shownMessages().clear();
  ERR_FlushMessages(1, nullptr);
  EXPECT_TRUE(shownMessages().empty());
  EXPECT_EQ(ERR_QueueHead(), nullptr);
}

TEST_F(ErrTest, ShowModeFlushesQueuedTextsFirst) {
  region(EXC_REPORT_KEEP, [] { ERR_Raise(0x1130001); });
  region(EXC_REPORT_KEEP, [] { ERR_Raise(0x1130002); });
  // The two kept texts come out before this one, so messages appear in the order in which they
  // were raised.
  region(EXC_REPORT_SHOW, [] { ERR_Raise(0x1130003); });
  ASSERT_EQ(shownMessages().size(), 3u);
  EXPECT_EQ(shownMessages()[0].code, 0x1130001u);
  EXPECT_EQ(shownMessages()[1].code, 0x1130002u);
  EXPECT_EQ(shownMessages()[2].code, 0x1130003u);
}

TEST_F(ErrTest, ArgumentsAndLiteralTexts) {
  region(EXC_REPORT_KEEP, [] {
    // The string holds a single backslash, which becomes a carriage return in the text: "bad\in"
    // turns into "bad", a line break and "in". %3 has no argument and leaves "()".
    ERR_RaiseText("Value %1 is bad\\in %2 (%3)", 0x1130099, {ArgInt(1, -42), ArgText(2, "T")});
  });
  EXPECT_EQ(ERR_LastCode(), 0x1130099u);  // the given code, not the literal-text code
  MessageBlock* m = ERR_TakeText();
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->text, "Value -42 is bad\rin T ()");
  EXPECT_EQ(m->style, ERR_STYLE_ERROR);
  MEM_Free(m);

  // References to elements of an error-arguments value, and a long text cut
  // to 260 characters.
  std::string longText(300, 'x');
  const ErrArg inner[] = {ArgText(1, "inner"), ArgInt(2, 7)};
  ErrorArgsValue v{0x1130042, inner};
  const ErrArg args[] = {ArgErrorArgs(1, &v), ArgText(2, longText.c_str())};
  char out[1024];
  // Element 0 of an error-arguments value is its code in decimal, here 18022466 for 0x1130042.
  // Element 9 does not exist and gives an empty string.
  ERR_FormatText(out, sizeof out, "[%1.0|%1.1|%1.2|%1.9|%2]", args);
  EXPECT_EQ(std::string(out),
            "[" + std::to_string(0x1130042) + "|inner|7||" + std::string(260, 'x') + "]");

  // Spliced lists.
  const ErrArg more[] = {ArgInt(3, 3)};
  // The spliced list counts as part of the outer one, so %3 finds an argument that stands only in
  // more.
  const ErrArg spliced[] = {ArgInt(1, 1), ArgSplice(more)};
  ERR_FormatText(out, sizeof out, "%1-%3", spliced);
  EXPECT_STREQ(out, "1-3");

  // The output never runs past its buffer.
  char small[6];
  // Six bytes hold five characters and the terminator: "abc" and the first two of the 260
  // characters of %2. The result counts the characters without the terminator.
  EXPECT_EQ(ERR_FormatText(small, sizeof small, "abc%2def", args), 5u);
  EXPECT_STREQ(small, "abcxx");
}

TEST_F(ErrTest, PlainMessageAndBuiltinTexts) {
  region(EXC_REPORT_KEEP, [] { ERR_RaiseMessage("hello"); });
  EXPECT_EQ(ERR_LastCode(), ERR_TEXT_PLAIN_MESSAGE);
  // Discards "hello", so that it cannot turn up among the messages counted next.
  ERR_FlushMessages(1, nullptr);

  EXPECT_EQ(
      ERR_ShowCode(0x11E002F, ERR_STYLE_ERROR, ERR_ANSWER_YES, {ArgInt(5, 3), ArgText(8, "T")}),
      ERR_ANSWER_YES);
  ASSERT_EQ(shownMessages().size(), 1u);
  EXPECT_NE(shownMessages()[0].text.find("(return code: 3)"), std::string::npos);
  EXPECT_NE(shownMessages()[0].text.find("target:\rT\r"), std::string::npos);

  // A code without any text cannot be shown as a question.
  EXPECT_EQ(region(EXC_REPORT_KEEP, [] { ERR_ShowCode(kPlain, ERR_STYLE_ERROR, 0); }), 1);
  EXPECT_EQ(ERR_LastCode(), ERR_TEXT_NO_TEXT);
  ERR_FlushMessages(1, nullptr);
}

uptr raisesOnUnwind(void* block, u32 msg, u32 flags, uptr arg) {
  // Raises only for the unwind message sent to the block itself. Everything else goes to the
  // default handler, so the block otherwise behaves normally.
  if (msg == MEM_MSG_UNWIND && (flags & MEM_SEND_SELF)) ERR_Raise(0x1130007);
  return MEM_DefaultHandler(block, msg, flags, arg);
}

TEST_F(ErrTest, ARaiseInAnUnwindHandlerEndsTheRuntimeAndTheGuardReturnsFailure) {
  // Several rounds in one process, so that any state left behind by one failure would disturb the
  // next.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    TryContext entry;
    int rc = EXC_Guarded(entry, [] {
      void* b = MEM_Alloc(8);
      MEM_SetHandler(b, raisesOnUnwind);
      // This raise starts the unwinding, which reaches the block's handler, and the handler raises
      // again in the middle of it. That second error cannot be handled by a region, so the whole
      // runtime is ended and the guard still returns 1.
      ERR_Raise(kPlain);
    });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(EXC_RuntimeReady, 0u);
    EXPECT_EQ(EXC_Fatal, 0u);
    EXPECT_EQ(EXC_ShuttingDown, 0u);
    EXPECT_EQ(EXC_UnwindDepth, 0u);
    EXPECT_EQ(EXC_EntryTry, nullptr);
    EXPECT_EQ(EXC_TopTry, nullptr);
    EXPECT_EQ(EXC_TopFrame, &EXC_BottomFrame);

    // The next start runs in full, and an ordinary error afterwards is an
    // ordinary error again.
    EXC_InitRuntime();
    ASSERT_EQ(EXC_RuntimeReady, 1u);
    TryContext again;
    EXPECT_EQ(EXC_Guarded(again, [] { ERR_Raise(kPlain); }), 1);
    // Unlike the nested raise above, an ordinary error caught by the guard leaves the runtime
    // running.
    EXPECT_EQ(EXC_RuntimeReady, 1u);
  }
}

TEST_F(ErrTest, ARaiseBeforeTheStartIsShownAndEndsTheRuntime) {
  // The fixture has already started the runtime, so it is stopped first to get the state before a
  // start.
  EXC_ShutdownRuntime();
  shownMessages().clear();
  TryContext entry;
  int rc = EXC_GuardedNoRegion(entry, [] { ERR_Raise(kPlain); });
  EXPECT_EQ(rc, 1);
  ASSERT_EQ(shownMessages().size(), 1u);
  EXPECT_EQ(shownMessages()[0].text, "Error 5 in module 19\r");
  EXPECT_EQ(shownMessages()[0].answer, 0u);
  EXPECT_EQ(EXC_RuntimeReady, 0u);
  // Started again so that the test ends with a running runtime, as it began.
  EXC_InitRuntime();
}

}  // namespace
