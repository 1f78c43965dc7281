// err.cpp: catch lists and the raise.
//
// The raise, in order: notify the contexts of the frames being abandoned with
// MEM_MSG_UNWIND; before the runtime has started, show the text directly and
// end the runtime; queue a kept text that nobody collected; compose the text
// as the innermost region's report mode says (showing it at once for SHOW);
// then throw to the region. An error raised while another raise is being
// processed ends the runtime (a fatal throw), except inside the text lookup,
// whose own silent region catches it.
#include "rt/err.h"

#include <cstring>

#include "rt/err_text.h"
#include "rt/exc.h"

namespace rt {

const CatchList ERR_CatchAll = {-1, {}};
const CatchList ERR_CatchNone = {0, {}};

ErrShowHook ERR_ShowMessageHook = ERR_MessageBox;
u32 ERR_TextLookupActive = 0;

namespace {

u32 g_inRaise = 0;    // a raise is being processed
u32 g_notifying = 0;  // the raise's unwind notification is under way

// The raise that was under way while an earlier kept text was being queued.
struct PendingRaise {
  bool active;
  ErrorCode code;
  ErrArgs args;
  u32 wasInRaise;
} g_pending = {};

}  // namespace

void ERR_ResetRaiseState() {
  g_inRaise = 0;
  g_notifying = 0;
  ERR_TextLookupActive = 0;
  g_pending = {};
}

u32 ERR_IsCaught(const CatchList* list, ErrorCode code) {
  if (!(code & ERR_FLAG_ERROR)) return 1;
  if (!list) return 0;
  if (list->count == -1) return 1;
  for (i32 i = 0; i < list->count && i < ERR_CATCH_MAX; i++) {
    if (list->codes[i] == code) return 1;
  }
  return 0;
}

void ERR_CatchAdd(CatchList* list, ErrorCode code) {
  if (!(code & ERR_FLAG_CATCHABLE)) ERR_RaiseArgs(ERR_ERR_NOT_CATCHABLE, {ArgInt(1, code)});
  // A seventh code is ignored: the list has room for six.
  if (list->count < 0 || list->count >= ERR_CATCH_MAX) return;
  list->codes[list->count++] = code;
}

void ERR_CatchSet(CatchList* list, const ErrorCode* codes) {
  for (const ErrorCode* c = codes; *c; c++) {
    if (!(*c & ERR_FLAG_CATCHABLE)) ERR_RaiseArgs(ERR_ERR_NOT_CATCHABLE, {ArgInt(1, *c)});
  }
  list->count = 0;
  for (const ErrorCode* c = codes; *c; c++) ERR_CatchAdd(list, *c);
}

const ErrArg* ERR_FindArg(ErrArgs args, i32 n) {
  for (const ErrArg& a : args) {
    if (a.n == n) return &a;
    if (a.n == -1) {
      if (const ErrArg* s = ERR_FindArg(a.list, n)) return s;
    }
  }
  return nullptr;
}

[[noreturn]] void ERR_Raise(ErrorCode code) { ERR_RaiseCore(code, {}); }

[[noreturn]] void ERR_RaiseArgs(ErrorCode code, std::initializer_list<ErrArg> args) {
  ERR_RaiseCore(code, ErrArgs(args.begin(), args.size()));
}

[[noreturn]] void ERR_RaiseMessage(const char* text) {
  ERR_RaiseArgs(ERR_TEXT_PLAIN_MESSAGE, {ArgText(1, text)});
}

[[noreturn]] void ERR_RaiseCore(ErrorCode code, ErrArgs args) {
  if (g_pending.active) {
    // This raise came from queueing an earlier kept text (the heap ran out):
    // show everything kept at once and raise the pending error again,
    // dropping this one.
    PendingRaise p = g_pending;
    g_pending.active = false;
    ERR_FlushMessages(0, nullptr);
    code = p.code;
    args = p.args;
    g_inRaise = p.wasInRaise;
  }

  // 1. Remember whether this raise is nested in another.
  const u32 wasInRaise = g_inRaise;
  g_inRaise = 1;

  // 2. Tell the blocks whose frames are being abandoned.
  if (!g_notifying) {
    g_notifying = 1;
    EXC_UnwindDepth++;
    if (code & ERR_FLAG_INTERNAL) {
      if (MEM_RootsExist()) MEM_Send(MEM_Root, MEM_MSG_UNWIND, MEM_SEND_TREE, 0);
    } else {
      EXC_NotifyFrames(EXC_TopTry ? EXC_TopTry->savedFrame : nullptr);
    }
    g_notifying = 0;
    EXC_UnwindDepth--;
  }

  // 3. Before the runtime has started there is no buffer and no region to
  // keep anything: show the text and end the runtime.
  if (!EXC_RuntimeReady || !ERR_Buffer) {
    alignas(MessageBlock) char buf[256];
    MessageBlock* mb = reinterpret_cast<MessageBlock*>(buf);
    ERR_GetText(mb, sizeof buf, code, args, 0);
    ERR_ShowMessageHook(mb->text, mb->style, 0, code);
    EXC_Throw(EXC_THROW_FATAL);
  }

  // 4. An earlier kept text that nobody collected goes to the queue. Not
  // while a text lookup runs: the buffer then holds the outer raise's text
  // being composed.
  if (ERR_Buffer->text[0] && !ERR_TextLookupActive) {
    g_pending = {true, code, args, wasInRaise};
    ERR_QueueMessage(ERR_MoveBufferMessage());
    g_pending.active = false;
  }

  // 5. Compose as the innermost region's report mode says.
  TryContext* t = EXC_TopTry;
  i32 mode = EXC_REPORT_SHOW;
  if (t) {
    if (t->mode == EXC_REPORT_DEFER) {
      t->mode =
          (t->prev && !(t->prev->state & EXC_TRY_UNWOUND)) ? EXC_REPORT_KEEP : EXC_REPORT_SHOW;
    }
    if (code & ERR_FLAG_INTERNAL) t->mode = EXC_REPORT_SHOW;
    mode = t->mode;
  }
  if (mode != EXC_REPORT_SILENT) {
    ERR_GetText(ERR_Buffer, ERR_MESSAGE_SIZE, code, args, wasInRaise ? 0 : 1);
    if (mode == EXC_REPORT_SHOW) {
      ERR_FlushQueued();
      if (ERR_Buffer->text[0]) ERR_ShowMessageHook(ERR_Buffer->text, ERR_Buffer->style, 0, code);
      ERR_Buffer->text[0] = 0;
      ERR_Buffer->code = 0;
    }
  }

  // 6. Leave: a raise from a handler during another raise's notification
  // finishes that notification's bookkeeping.
  if (g_notifying) {
    g_notifying = 0;
    EXC_UnwindDepth--;
  } else {
    g_inRaise = wasInRaise;
  }

  // 7. Throw; fatally when this raise happened during another one.
  u32 flags = EXC_THROW_NOTIFIED;
  if (g_inRaise && !ERR_TextLookupActive) flags |= EXC_THROW_FATAL;
  EXC_Throw(flags);
}

[[noreturn]] void ERR_RaiseText(const char* text, ErrorCode code,
                                std::initializer_list<ErrArg> args) {
  if (EXC_RuntimeReady && !(EXC_TopTry && EXC_TopTry->mode == EXC_REPORT_SILENT)) {
    if (ERR_LiteralMessage) MEM_Free(ERR_LiteralMessage);
    ERR_LiteralMessage = ERR_MakeLiteral(text, code, ErrArgs(args.begin(), args.size()));
  }
  ERR_Raise(ERR_TEXT_LITERAL);
}

}  // namespace rt
