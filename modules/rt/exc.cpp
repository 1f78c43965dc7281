// exc.cpp: frames, try regions, the throw, the entry guard and the end of the
// runtime.
//
// The order of work in EXC_Throw is the runtime's contract: unwind messages to
// the contexts of the frames being abandoned, destroying those contexts
// innermost first (under a temporary frame that names the root), writing back
// restore entries, releasing child walks, and only then the C++ throw that
// carries control to the target region. Everything the runtime does happens
// while the abandoned stack frames still exist.
#include "rt/exc.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "rt/err.h"
#include "rt/trace.h"

namespace rt {

OwnerFrame EXC_BottomFrame = {nullptr, nullptr, 0};
OwnerFrame* EXC_TopFrame = &EXC_BottomFrame;
TryContext* EXC_TopTry = nullptr;
RestoreEntry* EXC_RestoreList = nullptr;
u32 EXC_UnwindDepth = 0;
u32 EXC_RuntimeReady = 0;
u32 EXC_Fatal = 0;
u32 EXC_ExitCode = 0;
u32 EXC_ShuttingDown = 0;
TryContext* EXC_EntryTry = nullptr;
MsgHandler EXC_SavedRootHandler = nullptr;
u32 EXC_ResetCount = 0;

void ERR_ResetRaiseState();  // err.cpp

namespace {

// What the entry region found when it was recorded: the guard puts the walk
// chain and the restore list back to these before it jumps; a foreign
// exception in the guarded start puts back all of them.
MemWalk* g_entryWalk = nullptr;
RestoreEntry* g_entryRestore = nullptr;
OwnerFrame* g_entryFrame = nullptr;
TryContext* g_entryTop = nullptr;
u32 g_entryDepth = 0;

// The text of the last foreign exception, kept for the error that reports it.
char g_foreignText[512];

// A frame popped without the check for a lost owner: the runtime's own
// temporary frames, whose pop must never throw.
inline void popFrameRaw(OwnerFrame* frame) {
  if (EXC_TopFrame != frame) return;
  if (frame->owner) {
    assert(MEM_Header(frame->owner)->locks > 0 && "a frame's owner is locked by it");
    MEM_Header(frame->owner)->locks--;
  }
  EXC_TopFrame = frame->prev;
}

void writeBackRestores(RestoreEntry* downTo) {
  while (EXC_RestoreList && EXC_RestoreList != downTo) {
    RestoreEntry* e = EXC_RestoreList;
    *e->address = e->saved;
    EXC_RestoreList = e->next;
  }
}

[[noreturn]] void endProcess(const char* how) {
  // The driver must never get here: every call into the runtime runs under
  // the entry guard. Reaching it is a fault that has to be seen.
  std::fprintf(stderr, "veldr runtime: %s without an entry region (exit code %u)\n", how,
               EXC_ExitCode);
  std::abort();
}

// The end of the runtime: every try region's block, then the root. With an
// entry region recorded, the root's destroy jumps back to it and this does
// not return.
void endRuntime() {
  if (EXC_ShuttingDown) {
    EXC_Fatal = 1;
  } else {
    EXC_ShuttingDown = 1;
  }
  EXC_UnwindDepth++;
  OwnerFrame rootFrame;
  EXC_PushFrame(&rootFrame, MEM_RootsExist() ? MEM_Root : nullptr);
  while (EXC_TopTry) {
    TryContext* t = EXC_TopTry;
    EXC_TopTry = t->prev;
    if (!(t->state & EXC_TRY_DESTROYED)) MEM_Destroy(EXC_TryBlock(t));
  }
  if (!EXC_Fatal) EXC_UnwindDepth--;
  if (MEM_RootsExist()) MEM_Destroy(MEM_Root);
  // Every block is gone: nothing is left for walks or frames to name.
  MEM_WalkChain = nullptr;
  EXC_BottomFrame.prev = nullptr;
  EXC_BottomFrame.owner = nullptr;
  EXC_TopFrame = &EXC_BottomFrame;
  EXC_ResetCount++;
}

}  // namespace

void EXC_NotifyFrames(OwnerFrame* stop) {
  for (OwnerFrame* f = EXC_TopFrame; f && f != stop; f = f->prev) {
    if (!f->owner) continue;
    void* ctx = MEM_FindContext(f->owner);
    if (ctx) MEM_Send(ctx, MEM_MSG_UNWIND, MEM_SEND_TREE, 0);
  }
}

void EXC_WrapRootHandler() {
  if (!MEM_RootsExist()) return;
  BlockHeader* root = MEM_Header(MEM_Root);
  if (root->handler == EXC_EntryGuardHandler) return;
  EXC_SavedRootHandler = root->handler;
  root->handler = EXC_EntryGuardHandler;
}

void EXC_PopFrame(OwnerFrame* frame) {
  if (EXC_TopFrame != frame) {
    // A frame chain reset under the frame (the runtime was ended meanwhile)
    // leaves nothing to pop. Without a reset, the caller pops out of order
    // (an inner frame is still pushed) or pops a frame twice.
    assert(frame->resets != EXC_ResetCount && "EXC_PopFrame: the frame is not the top one");
    return;
  }
  popFrameRaw(frame);
  if (EXC_TopFrame && !EXC_TopFrame->owner && EXC_TopFrame != &EXC_BottomFrame) EXC_Throw(0);
}

void EXC_PushTry(TryContext* ctx, void* owner) {
  TRACE_SaveNode();  // the profiler's node survives a jump back to this region
  std::memset(ctx, 0, sizeof *ctx);
  void* block = EXC_TryBlock(ctx);
  if (owner) {
    MEM_InitEmbedded(block, owner);
  } else {
    ctx->hdr.flags = MEM_MAGIC;  // not linked: nothing owns the region
    ctx->hdr.handler = MEM_DefaultHandler;
  }
  ctx->hdr.handler = EXC_TryHandler;
  ctx->hdr.flags |= MEM_FLAG_CONTEXT;
  ctx->hdr.size = MEM_SIZE_NONE;

  i32 mode = EXC_REPORT_SHOW;
  if (EXC_TopTry) {
    mode = EXC_TopTry->mode;
    if (mode == EXC_REPORT_DEFER) {
      mode = EXC_REPORT_SHOW;
      for (TryContext* t = EXC_TopTry->prev; t; t = t->prev) {
        if (t->mode != EXC_REPORT_DEFER) {
          mode = t->mode;
          break;
        }
      }
    }
  }
  ctx->mode = mode;
  ctx->savedFrame = EXC_TopFrame;
  ctx->savedWalk = MEM_WalkChain;
  ctx->savedRestore = EXC_RestoreList;
  ctx->savedDepth = EXC_UnwindDepth;
  ctx->prev = EXC_TopTry;
  EXC_TopTry = ctx;
}

void EXC_PopTry() {
  TRACE_DropNode();
  TryContext* t = EXC_TopTry;
  if (!t) return;  // the runtime was ended under the region
  MEM_ReleaseWalks(MEM_WalkChain, t->savedWalk);
  MEM_WalkChain = t->savedWalk;
  EXC_TopTry = t->prev;
  if (!(t->state & EXC_TRY_DESTROYED)) MEM_Destroy(EXC_TryBlock(t));
  if (EXC_TopTry && EXC_TopFrame && !EXC_TopFrame->owner) EXC_Throw(0);
}

void EXC_SetReportMode(TryContext* ctx, i32 mode) { ctx->mode = mode; }

void EXC_MarkTry() {
  if (EXC_TopTry) EXC_TopTry->state |= EXC_TRY_MARKED;
}

u32 EXC_InMarkedTry() {
  for (TryContext* t = EXC_TopTry; t; t = t->prev) {
    if (t->state & EXC_TRY_MARKED) return 1;
  }
  return 0;
}

uptr EXC_TryHandler(void* block, u32 msg, u32 flags, uptr arg) {
  TryContext* ctx = reinterpret_cast<TryContext*>(MEM_Header(block));
  if (flags & MEM_SEND_SELF) {
    if (msg == MEM_MSG_DESTROY) ctx->state |= EXC_TRY_DESTROYED;
    if (msg == MEM_MSG_UNWIND) ctx->state |= EXC_TRY_UNWOUND;
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

[[noreturn]] void EXC_Throw(u32 flags) {
  EXC_Fatal |= flags & EXC_THROW_FATAL;
  TRACE_RestoreNode();
  if (EXC_ShuttingDown) EXC_Fatal = 1;
  if (EXC_ShuttingDown || !EXC_TopTry || EXC_Fatal) {
    endRuntime();
    endProcess("the runtime ended");
  }

  TryContext* t = EXC_TopTry;
  EXC_UnwindDepth++;
  if (!(flags & EXC_THROW_NOTIFIED)) EXC_NotifyFrames(t->savedFrame);

  // Drop the frames above the region's, innermost first, destroying each
  // owner's nearest context. Later frames whose owners went with an earlier
  // context hold null by then and are skipped.
  while (EXC_TopFrame && EXC_TopFrame != t->savedFrame) {
    OwnerFrame* f = EXC_TopFrame;
    if (f->owner) {
      OwnerFrame tmp;
      EXC_PushFrame(&tmp, MEM_RootsExist() ? MEM_Root : nullptr);
      void* ctx = MEM_FindContext(f->owner);
      if (ctx) MEM_Destroy(ctx);
      if (EXC_TopFrame == &tmp) {
        if (tmp.owner && MEM_RootsExist()) MEM_Header(tmp.owner)->locks--;
        EXC_TopFrame = f;
      }
      if (f->owner) MEM_Header(f->owner)->locks--;
    }
    EXC_TopFrame = f->prev;
  }

  writeBackRestores(t->savedRestore);
  // The walk records above the region live in the frames being abandoned:
  // release their locks now, while they can still be read.
  MEM_ReleaseWalks(MEM_WalkChain, t->savedWalk);
  MEM_WalkChain = t->savedWalk;
  EXC_UnwindDepth--;
  throw ExcJump{t, 1};
}

void (*EXC_EntryWork)() = nullptr;

void EXC_EnterEntry(TryContext* ctx) {
  EXC_EntryTry = ctx;
  g_entryWalk = MEM_WalkChain;
  g_entryRestore = EXC_RestoreList;
  g_entryFrame = EXC_TopFrame;
  g_entryTop = EXC_TopTry;
  g_entryDepth = EXC_UnwindDepth;
  MEM_InitRoots();
  // Wrap whenever the root's handler is not the guard, also after a normal
  // stop left an old saved handler behind: a raise early in a restart must
  // find the guard in place.
  EXC_WrapRootHandler();
}

u32 EXC_LeaveEntry() {
  EXC_EntryTry = nullptr;
  return EXC_RuntimeReady ? 1 : 0;
}

uptr EXC_EntryGuardHandler(void* block, u32 msg, u32 flags, uptr arg) {
  MsgHandler saved = EXC_SavedRootHandler ? EXC_SavedRootHandler : MEM_RootHandler;
  uptr r = saved(block, msg, flags, arg);
  if (msg != MEM_MSG_DESTROY || !EXC_EntryTry) return r;

  TryContext* entry = EXC_EntryTry;
  EXC_UnwindDepth = 0;
  EXC_Fatal = 0;
  EXC_ExitCode = 0;
  EXC_ShuttingDown = 0;
  EXC_EntryTry = nullptr;
  EXC_SavedRootHandler = nullptr;
  // The whole tree is gone. Reset every chain that named it before the jump,
  // and the raise state, so that the next start finds a clean runtime.
  writeBackRestores(g_entryRestore);
  MEM_WalkChain = g_entryWalk;
  EXC_TopTry = nullptr;
  EXC_BottomFrame.prev = nullptr;
  EXC_BottomFrame.owner = nullptr;
  EXC_TopFrame = &EXC_BottomFrame;
  EXC_ResetCount++;
  ERR_ResetRaiseState();
  throw ExcJump{entry, 1};
}

void EXC_ShutdownRuntime() {
  endRuntime();
  EXC_ShuttingDown = 0;
}

[[noreturn]] void EXC_ExitRuntime(u32 exitCode) {
  if (!EXC_ExitCode) EXC_ExitCode = exitCode;
  endRuntime();
  endProcess("exit");
}

[[noreturn]] void EXC_ExitProcess() {
  EXC_Fatal = 1;
  if (!EXC_ExitCode) EXC_ExitCode = 1;
  endRuntime();
  endProcess("stop signal");
}

void EXC_RecoverForeign(TryContext* ctx, ErrorCode code, const char* what) {
  // The frames, walks and restore entries above the region lived in stack
  // frames that the foreign exception has already unwound: do not read them,
  // only put the heads back.
  EXC_TopFrame = ctx->savedFrame;
  MEM_WalkChain = ctx->savedWalk;
  EXC_RestoreList = ctx->savedRestore;
  EXC_UnwindDepth = ctx->savedDepth;
  EXC_TopTry = ctx;
  ctx->hdr.locks = 0;  // the region's own frame was abandoned too
  ERR_ResetRaiseState();
  if (code & ERR_FLAG_INTERNAL) ctx->mode = EXC_REPORT_SHOW;
  ERR_RaiseArgs(code, {ArgText(1, what ? what : "")});
}

void EXC_RecoverForeignAtEntry(ErrorCode code, const char* what) {
  // As above, with the heads the entry region found; the frames between lived
  // in stack frames the exception has unwound.
  EXC_TopFrame = g_entryFrame ? g_entryFrame : &EXC_BottomFrame;
  MEM_WalkChain = g_entryWalk;
  EXC_RestoreList = g_entryRestore;
  EXC_UnwindDepth = g_entryDepth;
  EXC_TopTry = g_entryTop;
  ERR_ResetRaiseState();
  ERR_RaiseArgs(code, {ArgText(1, what ? what : "")});
}

ErrorCode EXC_ForeignError(const char** what) {
  *what = nullptr;
  try {
    throw;
  } catch (std::bad_alloc&) {
    return OSL_ERR_OUT_OF_MEMORY;
  } catch (std::exception& e) {
    std::snprintf(g_foreignText, sizeof g_foreignText, "%s", e.what());
    *what = g_foreignText;
  } catch (...) {
    // Any other kind has no text to quote.
  }
  return ERR_ERR_FOREIGN_EXCEPTION;
}

}  // namespace rt
