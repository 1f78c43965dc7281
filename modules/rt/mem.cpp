// mem.cpp: the tree of memory blocks and its message routing.
//
// Invariants kept here:
// - a block's children form a doubly linked list headed by the owner's child
//   link; a newly linked block becomes the first child;
// - a block's lock count is the number of frames on the frame chain plus the
//   number of child walks in progress that name it. A destroy nulls that many
//   frames and moves the rest of the count, with the walks, onto the next
//   sibling; a moving resize repoints them. That is what keeps a walk over
//   children safe when a handler destroys the walk's next child.
#include "rt/mem.h"

#include <cassert>
#include <cstring>

#include "rt/byteorder.h"
#include "rt/err.h"
#include "rt/exc.h"
#include "rt/osl_mem.h"

namespace rt {

namespace {

// The two static blocks, one after the other; neither has data.
BlockHeader g_static[2];
BlockHeader* const g_rootHdr = &g_static[0];
BlockHeader* const g_defHdr = &g_static[1];

void linkFirst(BlockHeader* h, BlockHeader* owner) {
  assert(h != owner && "a block cannot own itself");
  assert((!owner->child || (owner->child->prev == nullptr && owner->child->owner == owner)) &&
         "the first child has no previous sibling and names its owner");
  h->owner = owner;
  h->prev = nullptr;
  h->next = owner->child;
  if (h->next) h->next->prev = h;
  owner->child = h;
}

void unlink(BlockHeader* h) {
  assert((!h->prev || (h->prev->next == h && h->prev->owner == h->owner)) &&
         "a block's previous sibling links back to it");
  assert((!h->next || (h->next->prev == h && h->next->owner == h->owner)) &&
         "a block's next sibling links back to it");
  assert((h->prev || !h->owner || h->owner->child == h) &&
         "a linked block without a previous sibling is its owner's first child");
  if (h->prev) {
    h->prev->next = h->next;
  } else if (h->owner && h->owner->child == h) {
    h->owner->child = h->next;
  }
  if (h->next) h->next->prev = h->prev;
  h->next = h->prev = nullptr;
  h->owner = nullptr;
}

// The owner for a new block: the innermost frame's. A frame whose owner was
// destroyed names nobody; the code under it is being abandoned, so it is
// abandoned now, unless an unwind is in progress, whose handlers may still
// need small blocks: those go to the default owner.
BlockHeader* newOwner() {
  void* owner = EXC_TopFrame->owner;
  if (owner) return MEM_Header(owner);
  if (EXC_UnwindDepth && g_defHdr->handler) return g_defHdr;
  EXC_Throw(0);
}

void* allocBlock(u32 size, bool zero) {
  if (size > 0x7FFFFFFF) ERR_Raise(MEM_ERR_TOO_LARGE);
  BlockHeader* owner = newOwner();
  u32 bytes = RT_Round4(size) + sizeof(BlockHeader);
  void* piece = nullptr;
  OSL_MemAlloc(&ERR_CatchNone, &piece, bytes);
  BlockHeader* h = static_cast<BlockHeader*>(piece);
  std::memset(h, 0, sizeof(BlockHeader));
  h->size = size;
  h->flags = MEM_MAGIC;
  h->handler = MEM_DefaultHandler;
  if (zero) std::memset(MEM_Block(h), 0, RT_Round4(size));
  linkFirst(h, owner);
  return MEM_Block(h);
}

// Repoints up to `count` frames naming `from` to `to` (null: the frame loses
// its owner); returns how many were found.
i32 repointFrames(void* from, void* to, i32 count) {
  i32 found = 0;
  for (OwnerFrame* f = EXC_TopFrame; f && found < count; f = f->prev) {
    if (f->owner == from) {
      f->owner = to;
      found++;
    }
  }
  return found;
}

i32 repointWalks(void* from, void* to, i32 count) {
  i32 found = 0;
  for (MemWalk* w = MEM_WalkChain; w && found < count; w = w->prev) {
    if (w->next == from) {
      w->next = to;
      found++;
    }
  }
  return found;
}

// Repairs every link to a header that moved from `oldH` to `h`.
void repairMoved(BlockHeader* oldH, BlockHeader* h) {
  for (BlockHeader* c = h->child; c; c = c->next) c->owner = h;
  if (h->prev) {
    h->prev->next = h;
  } else if (h->owner) {
    h->owner->child = h;
  }
  if (h->next) h->next->prev = h;
  void* oldB = MEM_Block(oldH);
  void* newB = MEM_Block(h);
  i32 left = h->locks;
  left -= repointFrames(oldB, newB, left);
  repointWalks(oldB, newB, left);
}

// Test hook: make every resize move the block.
bool g_forceMove = false;

}  // namespace

bool MEM_TestForceMove(bool on) {
  bool was = g_forceMove;
  g_forceMove = on;
  return was;
}

MemWalk* MEM_WalkChain = nullptr;
void* MEM_Root = MEM_Block(&g_static[0]);
void* MEM_DefaultOwner = MEM_Block(&g_static[1]);

void* MEM_Alloc(u32 size) { return allocBlock(size, false); }
void* MEM_AllocZero(u32 size) { return allocBlock(size, true); }

void* MEM_Clone(void* block) {
  BlockHeader* src = MEM_Header(block);
  void* p = allocBlock(src->size, false);  // MEM_SIZE_NONE is refused as too large
  std::memcpy(p, block, src->size);
  return p;
}

void* MEM_SaveArea(void* address, u32 size) {
  if (size > 0x7FFFFFFF - sizeof(void*)) ERR_Raise(MEM_ERR_TOO_LARGE);
  char* p = static_cast<char*>(allocBlock(size + sizeof(void*), false));
  std::memcpy(p, &address, sizeof(void*));
  std::memcpy(p + sizeof(void*), address, size);
  MEM_Header(p)->handler = MEM_SaveAreaHandler;
  return p;
}

void MEM_Realloc(void** pp, u32 size) {
  BlockHeader* h = MEM_Header(*pp);
  if (size > 0x7FFFFFFF) ERR_Raise(MEM_ERR_TOO_LARGE);
  if (RT_Round4(size) == RT_Round4(h->size) && !g_forceMove) {
    h->size = size;
    return;
  }
  OwnerFrame frame;
  EXC_PushFrame(&frame, *pp);
  u32 bytes = RT_Round4(size) + sizeof(BlockHeader);
  void* piece = h;
  ErrorCode rc;
  if (g_forceMove) {
    void* q = nullptr;
    rc = OSL_MemAlloc(&ERR_CatchAll, &q, bytes);
    if (!rc) {
      u32 old = RT_Round4(h->size) + sizeof(BlockHeader);
      std::memcpy(q, h, old < bytes ? old : bytes);
      OSL_MemFree(h);
      piece = q;
    }
  } else {
    rc = OSL_MemRealloc(&ERR_CatchAll, &piece, bytes);
  }
  // Raised while the frame stands: the unwind destroys the block's context.
  if (rc) ERR_Raise(rc);
  BlockHeader* nh = static_cast<BlockHeader*>(piece);
  nh->size = size;
  if (nh != h) repairMoved(h, nh);
  *pp = MEM_Block(nh);
  EXC_PopFrame(&frame);
}

void MEM_ReallocZero(void** pp, u32 size) {
  u32 old = MEM_Header(*pp)->size;
  MEM_Realloc(pp, size);
  if (size > old) std::memset(static_cast<char*>(*pp) + old, 0, size - old);
}

uptr MEM_Free(void* block) { return MEM_Send(block, MEM_MSG_DESTROY, MEM_SEND_TREE, 0); }
uptr MEM_Destroy(void* block) { return MEM_Free(block); }

BlockHeader* MEM_SetOwner(void* block, void* owner) {
  BlockHeader* h = MEM_Header(block);
  BlockHeader* o = MEM_Header(owner);
#ifndef NDEBUG
  for (BlockHeader* a = o; a; a = a->owner) assert(a != h && "a block cannot own its ancestor");
#endif
  unlink(h);
  linkFirst(h, o);
  return h;
}

void* MEM_GetOwner(void* block) {
  BlockHeader* o = MEM_Header(block)->owner;
  return o ? MEM_Block(o) : nullptr;
}

void* MEM_FindContext(void* block) {
  for (BlockHeader* h = MEM_Header(block); h; h = h->owner) {
    if (h->flags & MEM_FLAG_CONTEXT) return MEM_Block(h);
  }
  return nullptr;
}

void* MEM_FindScope(void* block) {
  for (BlockHeader* h = MEM_Header(block); h; h = h->owner) {
    if (h->flags & MEM_FLAG_SCOPE) return MEM_Block(h);
  }
  return MEM_Root;
}

void* MEM_FindMarkedAncestor(void* block) {
  for (BlockHeader* h = MEM_Header(block)->owner; h; h = h->owner) {
    if (h->flags & MEM_FLAG_MARK) return MEM_Block(h);
  }
  return nullptr;
}

void* MEM_CurrentScope(void* excluded) {
  for (OwnerFrame* f = EXC_TopFrame; f && f != &EXC_BottomFrame; f = f->prev) {
    if (!f->owner) continue;
    void* s = nullptr;
    for (BlockHeader* h = MEM_Header(f->owner); h; h = h->owner) {
      if (h->flags & MEM_FLAG_SCOPE) {
        s = MEM_Block(h);
        break;
      }
    }
    if (s && s != excluded) return s;
  }
  return nullptr;
}

BlockHeader* MEM_AttachGlobal(void* block) {
  BlockHeader* h = MEM_Header(block);
  if (h->owner) {
    unlink(h);
  } else {
    h->flags = MEM_MAGIC;
    h->locks = 0;
    h->handler = MEM_DefaultHandler;
    h->next = h->prev = h->child = nullptr;
  }
  BlockHeader* above = g_defHdr->owner;  // the newest global block, or the root
  linkFirst(h, above);
  unlink(g_defHdr);
  linkFirst(g_defHdr, h);
  return h;
}

void MEM_InitEmbedded(void* block, void* owner) {
  BlockHeader* h = MEM_Header(block);
  h->flags = MEM_MAGIC;
  h->locks = 0;
  h->handler = MEM_DefaultHandler;
  h->child = nullptr;
  linkFirst(h, MEM_Header(owner));
}

void MEM_SetFlags(void* block, u32 bits) { MEM_Header(block)->flags |= bits; }

u32 MEM_ClearFlags(void* block, u32 bits) {
  BlockHeader* h = MEM_Header(block);
  u32 was = h->flags;
  h->flags &= ~bits;
  return was;
}

MsgHandler MEM_SetHandler(void* block, MsgHandler handler) {
  BlockHeader* h = MEM_Header(block);
  MsgHandler was = h->handler;
  h->handler = handler;
  return was;
}

uptr MEM_Send(void* block, u32 msg, u32 flags, uptr arg) {
  if (flags & MEM_SEND_SELF) return MEM_Header(block)->handler(block, msg, flags, arg);
  return MEM_DefaultHandler(block, msg, flags, arg);
}

uptr MEM_DefaultHandler(void* block, u32 msg, u32 flags, uptr arg) {
  BlockHeader* h = MEM_Header(block);

  if (flags & MEM_SEND_SELF) {
    switch (msg) {
      case MEM_MSG_DESTROY:
        h->flags |= MEM_FLAG_DYING;
        break;
      case MEM_MSG_SIZE:
        if (h->size != MEM_SIZE_NONE) *reinterpret_cast<u32*>(arg) += h->size;
        break;
      case MEM_MSG_FIND:
        if (h->size != MEM_SIZE_NONE && reinterpret_cast<uptr>(h) <= arg &&
            arg <= reinterpret_cast<uptr>(block) + h->size) {
          return reinterpret_cast<uptr>(block);
        }
        break;
      case MEM_MSG_CHECKSUM: {
        // Only self-consistency matters: 32-bit arithmetic over addresses
        // cut to 32 bits.
        u32* sum = reinterpret_cast<u32*>(arg);
        *sum += static_cast<u32>(reinterpret_cast<uptr>(h));
        if (h->size != MEM_SIZE_NONE) {
          *sum += h->size;
          u32 base = static_cast<u32>(reinterpret_cast<uptr>(block));
          u32 n = (h->size + 3) / 4;
          const char* d = static_cast<const char*>(block);
          for (u32 i = 0; i < n; i++) {
            u32 w;
            std::memcpy(&w, d + 4 * i, 4);
            *sum += (base + i) * w;
          }
        }
        break;
      }
      default:
        break;
    }
  }

  if (flags & (MEM_SEND_ANCESTORS | MEM_SEND_OWNER)) {
    if (!h->owner) return 0;
    u32 up = (flags & ~(MEM_SEND_CHILDREN | MEM_SEND_OWNER)) | MEM_SEND_SELF;
    return h->owner->handler(MEM_Block(h->owner), msg, up, arg);
  }

  if ((flags & (MEM_SEND_DESCENDANTS | MEM_SEND_CHILDREN)) && h->child) {
    u32 down = (flags & ~(MEM_SEND_CHILDREN | MEM_SEND_OWNER)) | MEM_SEND_SELF;
    MemWalk walk{MEM_WalkChain, nullptr};
    MEM_WalkChain = &walk;
    BlockHeader* c = h->child;
    uptr r = 0;
    while (c) {
      BlockHeader* nx = c->next;
      if (nx) nx->locks++;
      walk.next = nx ? MEM_Block(nx) : nullptr;
      r = c->handler(MEM_Block(c), msg, down, arg);
      void* n = walk.next;  // a destroy may have moved it on meanwhile
      if (n) MEM_Header(n)->locks--;
      if (r) break;
      c = n ? MEM_Header(n) : nullptr;
    }
    MEM_WalkChain = walk.prev;
    if (r) return r;
  }

  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
    // Frames that name the block lose their owner; what is left of the lock
    // count belongs to walks, which move on to the next sibling.
    i32 left = h->locks;
    left -= repointFrames(block, nullptr, left);
    h->locks = 0;
    if (left > 0) {
      void* nextB = h->next ? MEM_Block(h->next) : nullptr;
      if (h->next) h->next->locks += left;
      repointWalks(block, nextB, left);
    }
    unlink(h);
    if (h->size != MEM_SIZE_NONE) {
#ifndef NDEBUG
      h->flags = 0;  // a later use of the stale header finds no magic
#endif
      OSL_MemFree(h);
    }
  }
  return 0;
}

u32 MEM_Size(const void* block) { return MEM_Header(block)->size; }

u32 MEM_TreeSize(void* block) {
  u32 sum = 0;
  MEM_Send(block, MEM_MSG_SIZE, MEM_SEND_TREE, reinterpret_cast<uptr>(&sum));
  return sum;
}

u32 MEM_CountDescendants(void* block) {
  BlockHeader* top = MEM_Header(block);
  u32 n = 0;
  BlockHeader* c = top->child;
  while (c) {
    n++;
    if (c->child) {
      c = c->child;
      continue;
    }
    while (c != top && !c->next) c = c->owner;
    if (c == top) break;
    c = c->next;
  }
  return n;
}

u32 MEM_TreeChecksum(void* block) {
  u32 sum = 0;
  MEM_Send(block, MEM_MSG_CHECKSUM, MEM_SEND_TREE, reinterpret_cast<uptr>(&sum));
  return sum;
}

void* MEM_FindBlock(const void* address) {
  if (!g_rootHdr->handler) return nullptr;
  return reinterpret_cast<void*>(
      g_rootHdr->handler(MEM_Root, MEM_MSG_FIND, MEM_SEND_TREE, reinterpret_cast<uptr>(address)));
}

bool MEM_RootsExist() { return g_rootHdr->handler != nullptr; }

void MEM_InitRoots() {
  if (g_rootHdr->handler || EXC_TopFrame->owner) return;
  std::memset(g_static, 0, sizeof g_static);
  g_rootHdr->size = MEM_SIZE_NONE;
  g_rootHdr->flags = MEM_MAGIC_ROOT;
  g_rootHdr->handler = MEM_RootHandler;
  g_defHdr->flags = MEM_MAGIC;
  g_defHdr->size = MEM_SIZE_NONE;
  g_defHdr->handler = MEM_DefaultOwnerHandler;
  linkFirst(g_defHdr, g_rootHdr);
  g_defHdr->locks = 1;  // the bottom frame
  EXC_TopFrame->owner = MEM_DefaultOwner;
}

uptr MEM_RootHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg != MEM_MSG_DESTROY)
    return MEM_DefaultHandler(block, msg, flags & MEM_SEND_DESCENDANTS, arg);
  if (g_defHdr->owner) g_defHdr->handler(MEM_DefaultOwner, MEM_MSG_DESTROY, MEM_SEND_TREE, 0);
  std::memset(g_static, 0, sizeof g_static);
  EXC_BottomFrame.prev = nullptr;
  EXC_BottomFrame.owner = nullptr;
  EXC_RuntimeReady = 0;
  return 0;
}

uptr MEM_DefaultOwnerHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_RELOAD_TEXTS) return 0;
  if (msg != MEM_MSG_DESTROY) return MEM_DefaultHandler(block, msg, flags, arg);

  // Ordinary blocks first, most recently allocated first.
  MEM_DefaultHandler(block, msg, MEM_SEND_DESCENDANTS, arg);
  // Then the global blocks, newest first: each is moved down under the
  // default owner and destroyed there.
  while (g_defHdr->owner && g_defHdr->owner != g_rootHdr) {
    BlockHeader* g = g_defHdr->owner;
    BlockHeader* above = g->owner;
    unlink(g_defHdr);
    linkFirst(g_defHdr, above);
    unlink(g);
    linkFirst(g, g_defHdr);
    g->handler(MEM_Block(g), MEM_MSG_DESTROY, MEM_SEND_TREE, 0);
  }
  g_defHdr->locks -= repointFrames(block, nullptr, g_defHdr->locks);
  return MEM_DefaultHandler(block, msg, flags, arg);
}

uptr MEM_SaveAreaHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
    char* p = static_cast<char*>(block);
    void* address;
    std::memcpy(&address, p, sizeof(void*));
    std::memcpy(address, p + sizeof(void*), MEM_Header(block)->size - sizeof(void*));
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

void MEM_ReleaseWalks(MemWalk* head, MemWalk* savedHead) {
  for (MemWalk* w = head; w && w != savedHead; w = w->prev) {
    if (w->next) MEM_Header(w->next)->locks--;
  }
}

}  // namespace rt
