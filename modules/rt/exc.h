// exc.h: owner frames, try regions, the throw and the entry guard.
//
// Two chains live on the callers' stacks: the frame chain of OwnerFrames (the
// innermost frame's owner owns every block allocated meanwhile, and an error
// passing through a frame destroys its owner's nearest context), and the chain
// of TryContexts. A raised error unwinds to the innermost try region, which
// resumes with a non-zero result.
//
// The jump itself is a C++ exception of one runtime type (ExcJump). All of the
// runtime's own unwinding happens in EXC_Throw before that exception is thrown,
// in the runtime's defined order: unwind messages, destroying the nearest
// contexts of abandoned frames, writing back restore entries, releasing child
// walks, resetting the frame chain. After the throw only C++ destructors of
// locals run, so locals may be any type whose destructor does not call the
// runtime. Nothing on a raising path may be noexcept.
//
// The entry guard protects the host: a caller records its try region as the
// entry region before calling into the runtime; when a fatal error ends the
// runtime during that call, the guard brings control back to the entry region
// with 1 instead of ending the process.
#pragma once

#include <exception>
#include <new>

#include "rt/err.h"
#include "rt/mem.h"

namespace rt {

struct OwnerFrame {
  OwnerFrame* prev;
  void* owner;  // block pointer, null once the owner has been destroyed
  u32 resets;   // EXC_ResetCount at the push
};

struct RestoreEntry {
  u32* address;
  RestoreEntry* next;
  u32 saved;
};

struct TryContext {
  BlockHeader hdr;  // the region's block: CONTEXT, MEM_SIZE_NONE, EXC_TryHandler
  TryContext* prev;
  u32 state;  // EXC_TRY_DESTROYED | EXC_TRY_UNWOUND | EXC_TRY_MARKED
  i32 mode;   // report mode, EXC_REPORT_*
  OwnerFrame* savedFrame;
  MemWalk* savedWalk;
  RestoreEntry* savedRestore;
  u32 savedDepth;  // EXC_UnwindDepth at the push, for the foreign-exception backstop
};

// The runtime's records on the stack must not need destructors: a throw
// abandons them without running any.
static_assert(std::is_trivially_destructible_v<OwnerFrame>);
static_assert(std::is_trivially_destructible_v<TryContext>);
static_assert(std::is_trivially_destructible_v<RestoreEntry>);
static_assert(std::is_trivially_destructible_v<MemWalk>);

constexpr u32 EXC_TRY_DESTROYED = 0x1;
constexpr u32 EXC_TRY_UNWOUND = 0x2;
constexpr u32 EXC_TRY_MARKED = 0x4;

constexpr i32 EXC_REPORT_SHOW = 0;
constexpr i32 EXC_REPORT_SILENT = 1;
constexpr i32 EXC_REPORT_KEEP = 2;
constexpr i32 EXC_REPORT_DEFER = 3;

constexpr u32 EXC_THROW_FATAL = 0x001;
constexpr u32 EXC_THROW_NOTIFIED = 0x100;

// The exception that carries a jump to a try region. Not derived from
// std::exception: nothing but a try region may catch it.
struct ExcJump {
  TryContext* target;
  int value;
};

extern OwnerFrame* EXC_TopFrame;
extern OwnerFrame EXC_BottomFrame;
extern TryContext* EXC_TopTry;
extern RestoreEntry* EXC_RestoreList;
extern u32 EXC_UnwindDepth;
extern u32 EXC_RuntimeReady;
extern u32 EXC_Fatal;
extern u32 EXC_ExitCode;
extern u32 EXC_ShuttingDown;
extern TryContext* EXC_EntryTry;
extern MsgHandler EXC_SavedRootHandler;
// How many times the frame chain has been reset under running code (the end
// of the runtime, the entry guard's jump). A frame pushed before the last
// reset is no longer on the chain when its code pops it.
extern u32 EXC_ResetCount;

// Frames. A push raises the owner's lock count; a pop lowers it and, when the
// frame it uncovers has lost its owner, throws: the code below was working for
// an object that no longer exists. Frames are popped innermost first: popping
// a frame that is not the top one is a fault of the caller (an assertion in
// debug builds), except after a reset of the runtime took the frame off the
// chain, when the pop does nothing.
inline void EXC_PushFrame(OwnerFrame* frame, void* owner) {
  frame->prev = EXC_TopFrame;
  frame->owner = owner;
  frame->resets = EXC_ResetCount;
  EXC_TopFrame = frame;
  if (owner) MEM_Header(owner)->locks++;
}
void EXC_PopFrame(OwnerFrame* frame);

inline void* EXC_TryBlock(TryContext* ctx) { return MEM_Block(&ctx->hdr); }

// Try regions.
void EXC_PushTry(TryContext* ctx, void* owner);
void EXC_PopTry();
void EXC_SetReportMode(TryContext* ctx, i32 mode);
void EXC_MarkTry();
u32 EXC_InMarkedTry();
uptr EXC_TryHandler(void* block, u32 msg, u32 flags, uptr arg);

[[noreturn]] void EXC_Throw(u32 flags);

// Sends MEM_MSG_UNWIND to the nearest context of each frame's owner, from the
// innermost frame down to (not including) `stop`.
void EXC_NotifyFrames(OwnerFrame* stop);

// Entry guard.
void EXC_EnterEntry(TryContext* ctx);
// Puts the entry guard in front of the root's handler unless it is there.
void EXC_WrapRootHandler();
u32 EXC_LeaveEntry();
uptr EXC_EntryGuardHandler(void* block, u32 msg, u32 flags, uptr arg);

// Ending the runtime. EXC_ShutdownRuntime returns with the runtime stopped.
// The forms that would end the process cannot be reached from the driver (all
// of its calls run under the entry guard); where they are reached anyway they
// report and abort, so that the fault is visible.
void EXC_ShutdownRuntime();
[[noreturn]] void EXC_ExitRuntime(u32 exitCode);
[[noreturn]] void EXC_ExitProcess();

// Restores the frame chain, the walk chain and the restore list to what the
// region saved, after a foreign C++ exception abandoned frames without the
// runtime's unwinding, and raises `code` as an error of that region with
// `what` as argument 1. Used by EXC_Try's backstop only.
void EXC_RecoverForeign(TryContext* ctx, ErrorCode code, const char* what);
// The same for the guarded start: the chains go back to what the entry
// region found, and the error, raised without a region, ends the runtime.
void EXC_RecoverForeignAtEntry(ErrorCode code, const char* what);
// Called in a catch (...) handler for anything but an ExcJump: the error
// that the exception being handled becomes (OSL_ERR_OUT_OF_MEMORY for
// std::bad_alloc, ERR_ERR_FOREIGN_EXCEPTION for anything else), and in *what
// a copy of a std::exception's text (null for other kinds). The copy lives
// on after the handler, which destroys the exception and its text.
ErrorCode EXC_ForeignError(const char** what);

// A try region around `work`: pushes the region under `owner`, runs work under
// a frame naming the region's block, and returns 0 when work ended normally or
// the jump's value (1) after an error unwound to this region. The region stays
// pushed on both paths: the caller closes it with EXC_PopTry (unless the entry
// guard has reset the runtime, see EXC_Guarded).
template <class F>
int EXC_Try(TryContext& ctx, void* owner, F&& work) {
  EXC_PushTry(&ctx, owner);
  ErrorCode foreign = 0;
  const char* what = nullptr;
  try {
    OwnerFrame frame;
    EXC_PushFrame(&frame, EXC_TryBlock(&ctx));
    work();
    EXC_PopFrame(&frame);
    return 0;
  } catch (ExcJump& j) {
    if (j.target != &ctx) throw;
    return j.value;
  } catch (...) {
    foreign = EXC_ForeignError(&what);
  }
  // A foreign exception crossed runtime frames: put the chains back as the
  // region saved them and raise it as an error of this region.
  try {
    EXC_RecoverForeign(&ctx, foreign, what);
  } catch (ExcJump& j) {
    if (j.target != &ctx) throw;
    return j.value;
  }
  return 1;
}

// The whole usual shape: a region under the innermost frame's owner with the
// given report mode (or the inherited one when mode < 0), closed again.
template <class F>
int EXC_Region(i32 mode, F&& work) {
  TryContext ctx;
  int rc = EXC_Try(ctx, EXC_TopFrame->owner, [&] {
    if (mode >= 0) EXC_SetReportMode(&ctx, mode);
    work();
  });
  EXC_PopTry();
  return rc;
}

// Work that every entry runs first, inside the entry's region, when set (the
// power manager's queued events); it must not raise.
extern void (*EXC_EntryWork)();

// The call shape of the runtime's callers: an entry region around one call.
// Returns 0 on success, 1 when the work failed; after a fatal error the runtime
// has been stopped and the next start runs in full.
template <class F>
int EXC_Guarded(TryContext& ctx, F&& work) {
  EXC_EnterEntry(&ctx);
  int rc = EXC_Try(ctx, EXC_TopFrame->owner, [&] {
    if (EXC_EntryWork) EXC_EntryWork();
    work();
  });
  if (EXC_LeaveEntry()) EXC_PopTry();
  return rc;
}

// The start form: an entry region without a try region (the runtime is not
// running yet, so there is nothing to open a region under). A foreign C++
// exception is what it is in EXC_Try: the chains are put back and it is
// raised as an error, which without a region ends the runtime; the call
// returns 1.
template <class F>
int EXC_GuardedNoRegion(TryContext& ctx, F&& work) {
  EXC_EnterEntry(&ctx);
  int rc = 0;
  ErrorCode foreign = 0;
  const char* what = nullptr;
  try {
    work();
  } catch (ExcJump& j) {
    if (j.target != &ctx) throw;
    rc = j.value;
  } catch (...) {
    foreign = EXC_ForeignError(&what);
  }
  if (foreign) {
    try {
      EXC_RecoverForeignAtEntry(foreign, what);
    } catch (ExcJump& j) {
      if (j.target != &ctx) throw;
      rc = j.value;
    }
  }
  EXC_LeaveEntry();
  return rc;
}

}  // namespace rt
