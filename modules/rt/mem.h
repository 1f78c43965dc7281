// mem.h: the tree of memory blocks and their message handlers.
//
// All memory of the runtime is a tree of blocks. Every block has one owner,
// and destroying a block destroys its whole subtree first, so a structure is
// freed by freeing the block that owns it. Every block carries a message
// handler; objects that hold outside resources (files, streams, try regions,
// module objects) release them when the destroy message reaches them.
//
// The owner of a new block is not passed to the allocator: it is the owner
// named by the innermost OwnerFrame (exc.h). Two blocks are static: the root
// and the default owner. Global blocks hang between the two, each owning the
// next newer one, the newest owning the default owner; so they outlive every
// ordinary block and die after them, newest first.
//
// A block is addressed by its data pointer; the header sits right before it.
// On 64-bit the header is 64 bytes, which keeps block data 16-byte aligned.
#pragma once

#include "rt/rt_base.h"

namespace rt {

using MsgHandler = uptr (*)(void* block, u32 msg, u32 flags, uptr arg);

struct alignas(16) BlockHeader {
  BlockHeader* next;   // next sibling, null at the end of the owner's child list
  BlockHeader* prev;   // previous sibling, null for the first child
  BlockHeader* child;  // first child (the most recently linked one)
  BlockHeader* owner;  // null only for the root and for unlinked headers
  u32 flags;           // MEM_MAGIC in the low 28 bits, MEM_FLAG_* above
  i32 locks;           // frames and child walks that currently name the block
  u32 size;            // user size as asked for, or MEM_SIZE_NONE
  u32 reserved;
  MsgHandler handler;
  u64 pad;
};
static_assert(sizeof(BlockHeader) == 64, "block data must stay 16-byte aligned");

constexpr u32 MEM_MAGIC = 0x0567891A;
constexpr u32 MEM_MAGIC_MASK = 0x0FFFFFFF;
constexpr u32 MEM_MAGIC_ROOT = 0x8567891A;
constexpr u32 MEM_FLAG_CONTEXT = 0x80000000;
constexpr u32 MEM_FLAG_MARK = 0x40000000;
constexpr u32 MEM_FLAG_DYING = 0x20000000;
constexpr u32 MEM_FLAG_SCOPE = 0x10000000;
constexpr u32 MEM_SIZE_NONE = 0x80000000;  // memory the allocator does not own

// Routing flags of a message.
constexpr u32 MEM_SEND_DESCENDANTS = 0x01;
constexpr u32 MEM_SEND_CHILDREN = 0x02;
constexpr u32 MEM_SEND_ANCESTORS = 0x04;
constexpr u32 MEM_SEND_OWNER = 0x08;
constexpr u32 MEM_SEND_SELF = 0x10;
constexpr u32 MEM_SEND_TREE = MEM_SEND_SELF | MEM_SEND_DESCENDANTS;  // the usual 0x11

// Messages of the runtime core.
constexpr u32 MEM_MSG_DESTROY = 0x60002;
constexpr u32 MEM_MSG_UNWIND = 0x60006;
constexpr u32 MEM_MSG_ACTIVATE = 0x60010;
constexpr u32 MEM_MSG_ACTIVATE_CHILD = 0x60011;
constexpr u32 MEM_MSG_SIZE = 0x60014;
constexpr u32 MEM_MSG_FIND = 0x60015;
constexpr u32 MEM_MSG_CHECKSUM = 0x60016;
constexpr u32 MEM_MSG_RELOAD_TEXTS = 0x60017;
constexpr u32 MEM_MSG_LANGUAGE_CHANGED = 0x60018;
constexpr u32 ERR_MSG_FLUSH = 0x270001;

constexpr ErrorCode MEM_ERR_TOO_LARGE = 0x1060006;

// A walk over a block's children in progress, on the walker's stack. While a
// walk records a child as its next one, that child's lock count is one higher,
// so that a destroy of the child can move the walk on to its next sibling.
struct MemWalk {
  MemWalk* prev;
  void* next;
};
extern MemWalk* MEM_WalkChain;

extern void* MEM_Root;
extern void* MEM_DefaultOwner;

inline BlockHeader* MEM_Header(const void* block) {
  return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) -
                                        sizeof(BlockHeader));
}
inline void* MEM_Block(BlockHeader* h) { return reinterpret_cast<char*>(h) + sizeof(BlockHeader); }

// Allocation and release. Every allocation can raise (out of memory 0x1010008,
// a size above 0x7FFFFFFF 0x1060006); none returns an error.
void* MEM_Alloc(u32 size);
void* MEM_AllocZero(u32 size);
void MEM_Realloc(void** block, u32 size);
void MEM_ReallocZero(void** block, u32 size);
void* MEM_Clone(void* block);
uptr MEM_Free(void* block);
uptr MEM_Destroy(void* block);
// A block that saves `size` bytes at `address` and writes them back when it is
// destroyed. Its data holds the address (one pointer) and the saved bytes.
void* MEM_SaveArea(void* address, u32 size);

// Tree structure.
BlockHeader* MEM_SetOwner(void* block, void* newOwner);
void* MEM_GetOwner(void* block);
void* MEM_FindContext(void* block);
void* MEM_FindScope(void* block);
void* MEM_FindMarkedAncestor(void* block);
void* MEM_CurrentScope(void* excluded);
BlockHeader* MEM_AttachGlobal(void* block);
void MEM_InitEmbedded(void* block, void* owner);

// Flags and handlers.
void MEM_SetFlags(void* block, u32 bits);
u32 MEM_ClearFlags(void* block, u32 bits);
MsgHandler MEM_SetHandler(void* block, MsgHandler handler);

// Messages.
uptr MEM_Send(void* block, u32 msg, u32 flags, uptr arg);
uptr MEM_DefaultHandler(void* block, u32 msg, u32 flags, uptr arg);

// Queries.
u32 MEM_Size(const void* block);
u32 MEM_TreeSize(void* block);
u32 MEM_CountDescendants(void* block);
u32 MEM_TreeChecksum(void* block);
void* MEM_FindBlock(const void* address);

// Module start-up and the static blocks' handlers.
void MEM_InitRoots();
bool MEM_RootsExist();
uptr MEM_RootHandler(void* block, u32 msg, u32 flags, uptr arg);
uptr MEM_DefaultOwnerHandler(void* block, u32 msg, u32 flags, uptr arg);
uptr MEM_SaveAreaHandler(void* block, u32 msg, u32 flags, uptr arg);
void MEM_ReleaseWalks(MemWalk* head, MemWalk* savedHead);

// Test hook: every resize moves the block. Returns the previous setting.
bool MEM_TestForceMove(bool on);

}  // namespace rt
