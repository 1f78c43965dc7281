// cpp_bridge.cpp: C++ objects inside the block tree.
//
// Bound objects: the block's handler forwards every message to the object
// while it lives; MEM_FLAG_DYING on the block says that the destructor has run
// or is running, so that the two ways of ending the object (the block's
// destroy, `delete`) run it exactly once.
//
// A bound object is constructed by the factory with a build record on the
// factory's stack. The BoundObject constructor finds the record whose block
// holds it and binds; nested construction therefore binds every object to its
// own block. When the block is destroyed before the constructor has finished
// (a runtime error destroys the context it lives in, before the C++ throw),
// the handler keeps the block's memory: C++ still destroys the object's
// finished parts in it, and only then does the factory free the memory.
#include "rt/cpp_bridge.h"

#include <cstring>

namespace rt {

namespace {

// The bound objects under construction, innermost first.
CppBoundBuild* g_building = nullptr;

void unregisterBuild(CppBoundBuild* b) {
  for (CppBoundBuild** p = &g_building; *p; p = &(*p)->prev) {
    if (*p == b) {
      *p = b->prev;
      return;
    }
  }
}

CppBoundPrefix* prefixOf(void* block) { return static_cast<CppBoundPrefix*>(block); }

BoundObject* objectOf(void* block) {
  return reinterpret_cast<BoundObject*>(static_cast<char*>(block) + prefixOf(block)->offset);
}

// Frees a bound block whose destroy came during construction: the tree has
// released it already (children, frames, links) but kept the memory.
void freeHeldBack(CppBoundBuild* b) {
  BlockHeader* h = MEM_Header(b->block);
  h->size = b->size;
  h->handler = MEM_DefaultHandler;
  h->locks = 0;
  MEM_Destroy(b->block);  // unlinked and childless: this only frees the memory
}

// Destroys a block from a destructor or a delete: inside a try region of its
// own, so that nothing raised by a destroy handler leaves it. Without a
// running runtime or an owner to open the region under, the destroy runs as
// it is.
template <class F>
void guarded(F&& work) {
  if (EXC_RuntimeReady && EXC_TopFrame && EXC_TopFrame->owner) {
    EXC_Region(-1, work);
  } else {
    work();
  }
}
void destroyGuarded(void* blk) {
  guarded([&] { MEM_Destroy(blk); });
}

[[noreturn]] void misuse(const char* text, ErrorCode code) { ERR_RaiseText(text, code); }

void checkSize(std::size_t size) {
  if (size > 0x7FFFFFFF) ERR_Raise(MEM_ERR_TOO_LARGE);
}

}  // namespace

// ---- global allocation ----------------------------------------------------

void* CPP_New(std::size_t size) {
  checkSize(size);
  return MEM_AllocZero(static_cast<u32>(size));
}

void CPP_Delete(void* p) {
  if (p) MEM_Destroy(p);
}

void* CPP_NewIn(std::size_t size, void* owner) {
  checkSize(size);
  OwnerFrame frame;
  EXC_PushFrame(&frame, owner);
  void* p = MEM_AllocZero(static_cast<u32>(size));
  EXC_PopFrame(&frame);
  return p;
}

void* CPP_Resize(u32 size, void** p) {
  MEM_ReallocZero(p, size);
  return *p;
}

// ---- frame guard ----------------------------------------------------------

void CPP_FramePush(OwnerFrame* guard, void* owner) { EXC_PushFrame(guard, owner); }

void CPP_FramePop() {
  if (EXC_TopFrame == &EXC_BottomFrame || !EXC_TopFrame) return;
  EXC_PopFrame(EXC_TopFrame);
}

// ---- bound objects --------------------------------------------------------

BoundObject::BoundObject() : m_offset(MEM_SIZE_NONE) { bindIfBuilding(); }

BoundObject::BoundObject(const BoundObject&) : m_offset(MEM_SIZE_NONE) { bindIfBuilding(); }

void BoundObject::bindIfBuilding() {
  uptr self = reinterpret_cast<uptr>(this);
  for (CppBoundBuild* b = g_building; b; b = b->prev) {
    uptr start = reinterpret_cast<uptr>(b->block);
    u32 size = b->destroyed ? b->size : MEM_Size(b->block);
    if (self < start + sizeof(CppBoundPrefix) || self >= start + size) continue;
    CppBoundPrefix* pre = prefixOf(b->block);
    // A BoundObject member of an object that is bound already stays unbound.
    if (pre->offset != MEM_SIZE_NONE) return;
    m_offset = static_cast<u32>(self - start);
    pre->offset = m_offset;
    return;
  }
}

void* BoundObject::block() const {
  if (!bound()) return nullptr;
  return const_cast<char*>(reinterpret_cast<const char*>(this)) - m_offset;
}

BoundObject::~BoundObject() {
  // CPP_BoundDestroy: the destructor runs on its own (an explicit destructor
  // call); the block's later destroy must not run it again.
  if (bound()) MEM_Header(block())->flags |= MEM_FLAG_DYING;
}

uptr BoundObject::message(u32 msg, u32 flags, uptr arg) {
  // CPP_BoundMessage.
  void* blk = block();
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) this->~BoundObject();
  return MEM_DefaultHandler(blk, msg, flags, arg);
}

void BoundObject::operator delete(void* p) {
  // CPP_BoundDelete with bit 0 set; the deleting destructor has run the
  // destructor already. The complete object always starts right after the
  // block's prefix.
  void* blk = static_cast<char*>(p) - sizeof(CppBoundPrefix);
  if (MEM_Header(blk)->handler != CPP_BoundHandler || prefixOf(blk)->offset == MEM_SIZE_NONE)
    return;
  destroyGuarded(blk);
}

uptr CPP_BoundHandler(void* block, u32 msg, u32 flags, uptr arg) {
  CppBoundPrefix* pre = prefixOf(block);
  BlockHeader* h = MEM_Header(block);
  if (pre->building) {
    // Not a whole object yet: nothing of it may run. A destroy releases the
    // block in the tree but keeps its memory for the factory to free.
    CppBoundBuild* b = pre->building;
    if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF) && !b->destroyed) {
      b->destroyed = true;
      b->size = h->size;
      h->size = MEM_SIZE_NONE;
    }
    return MEM_DefaultHandler(block, msg, flags, arg);
  }
  if (pre->offset == MEM_SIZE_NONE || (h->flags & MEM_FLAG_DYING) || !(flags & MEM_SEND_SELF)) {
    return MEM_DefaultHandler(block, msg, flags, arg);
  }
  if (msg == MEM_MSG_DESTROY) h->flags |= MEM_FLAG_DYING;
  return objectOf(block)->message(msg, flags, arg);
}

void* CPP_BoundAlloc(CppBoundBuild* build, std::size_t size, void* owner) {
  if (size > 0x7FFFFFFF - sizeof(CppBoundPrefix)) ERR_Raise(MEM_ERR_TOO_LARGE);
  u32 total = static_cast<u32>(size + sizeof(CppBoundPrefix));
  void* blk = owner ? CPP_NewIn(total, owner) : CPP_New(total);
  CppBoundPrefix* pre = prefixOf(blk);
  pre->offset = MEM_SIZE_NONE;
  pre->building = build;
  MEM_SetHandler(blk, CPP_BoundHandler);
  build->block = blk;
  build->size = 0;
  build->destroyed = false;
  build->prev = g_building;
  g_building = build;
  return static_cast<char*>(blk) + sizeof(CppBoundPrefix);
}

void CPP_BoundBuilt(CppBoundBuild* build) {
  unregisterBuild(build);
  CppBoundPrefix* pre = prefixOf(build->block);
  pre->building = nullptr;
  if (!build->destroyed) return;
  // The constructor destroyed the object's owner (and with it the block): the
  // object is complete, so it is destroyed now, and the code that made it is
  // abandoned as after any frame that lost its owner.
  if (pre->offset != MEM_SIZE_NONE) objectOf(build->block)->~BoundObject();
  freeHeldBack(build);
  EXC_Throw(0);
}

void CPP_BoundAbandon(CppBoundBuild* build, bool runtimeJump) {
  unregisterBuild(build);
  CppBoundPrefix* pre = prefixOf(build->block);
  pre->building = nullptr;
  if (build->destroyed) {
    freeHeldBack(build);
    return;
  }
  // C++ has destroyed the finished parts: the block must not do it again.
  pre->offset = MEM_SIZE_NONE;
  // After a runtime jump the chains are as the target region saved them, so
  // the block can go now. A foreign exception may have left frames on the
  // chain that it has unwound; the block then stays with its owner.
  if (runtimeJump) MEM_Destroy(build->block);
}

// ---- owned objects --------------------------------------------------------

void OwnedObject::link(void* owner) {
  std::memset(&m_link, 0, sizeof m_link);
  void* blk = block();
  MEM_InitEmbedded(blk, owner);
  m_link.hdr.size = MEM_SIZE_NONE;
  m_link.hdr.handler = CPP_OwnedHandler;
  m_link.self = this;
  m_link.alive = 1;
}

namespace {
void* innermostRegion() {
  if (!EXC_TopTry) {
    misuse("An owned object was made outside any try region.", CPP_ERR_NO_TRY_REGION);
  }
  return EXC_TryBlock(EXC_TopTry);
}
}  // namespace

OwnedObject::OwnedObject() { link(innermostRegion()); }

OwnedObject::OwnedObject(TryContext* ctx) { link(ctx ? EXC_TryBlock(ctx) : innermostRegion()); }

OwnedObject::OwnedObject(const OwnedObject& other) {
  BlockHeader* owner = other.m_link.alive ? other.m_link.hdr.owner : nullptr;
  link(owner ? MEM_Block(owner) : innermostRegion());
}

OwnedObject::~OwnedObject() { CPP_OwnedDestroy(this); }

void OwnedObject::release() {
  if (!m_link.alive) return;
  m_link.alive = 0;
  // From the owner's destroy the block is on its way out already.
  if (!(m_link.hdr.flags & MEM_FLAG_DYING)) MEM_Destroy(block());
}

void CPP_OwnedDestroy(OwnedObject* obj) {
  if (!obj->alive()) return;
  guarded([&] { obj->release(); });
}

uptr CPP_OwnedHandler(void* block, u32 msg, u32 flags, uptr arg) {
  OwnedObject* obj = *static_cast<OwnedObject**>(block);
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF) && obj->alive()) {
    // The block's own children go first and the header is unlinked; then the
    // object's cleanup. Its C++ destructor is not run: the object's memory
    // and life belong to whoever made it (a stack frame, another object).
    uptr r = MEM_DefaultHandler(block, msg, flags, arg);
    obj->release();
    return r;
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

// ---- embedded objects -----------------------------------------------------

void EmbeddedObject::link(void* owner) {
  std::memset(&m_link, 0, sizeof m_link);
  MEM_InitEmbedded(block(), owner);
  m_link.hdr.size = MEM_SIZE_NONE;
  m_link.hdr.handler = CPP_EmbeddedHandler;
  m_link.self = this;
}

EmbeddedObject::EmbeddedObject() {
  MEM_InitRoots();
  link(MEM_Root);
}

EmbeddedObject::EmbeddedObject(EmbeddedObject& parent) {
  MEM_InitRoots();
  link(parent.block());
}

EmbeddedObject::~EmbeddedObject() {
  if (m_link.hdr.flags & MEM_FLAG_DYING) return;
  // The derived parts are gone: mark the block dying so that its destroy does
  // not call destroyed() on them, then take it and its subtree out.
  m_link.hdr.flags |= MEM_FLAG_DYING;
  // An activated object is a global block: it owns the next newer global block
  // or the default owner. That chain is handed to its owner first, so that
  // only the object's own subtree goes.
  if (MEM_RootsExist() && m_link.hdr.owner) {
    for (BlockHeader* a = MEM_Header(MEM_DefaultOwner); a->owner; a = a->owner) {
      if (a->owner == &m_link.hdr) {
        MEM_SetOwner(MEM_Block(a), MEM_Block(m_link.hdr.owner));
        break;
      }
    }
  }
  destroyGuarded(block());
}

uptr EmbeddedObject::message(u32 msg, u32 flags, uptr arg) {
  return MEM_DefaultHandler(block(), msg, flags, arg);
}

uptr CPP_EmbeddedHandler(void* block, u32 msg, u32 flags, uptr arg) {
  EmbeddedObject* obj = *static_cast<EmbeddedObject**>(block);
  if (!(flags & MEM_SEND_SELF)) return MEM_DefaultHandler(block, msg, flags, arg);
  BlockHeader* h = MEM_Header(block);
  switch (msg) {
    case MEM_MSG_DESTROY:
      if (!(h->flags & MEM_FLAG_DYING)) {
        h->flags |= MEM_FLAG_DYING;
        obj->destroyed();
      }
      return MEM_DefaultHandler(block, msg, flags, arg);
    case MEM_MSG_ACTIVATE:
    case MEM_MSG_ACTIVATE_CHILD:
      MEM_AttachGlobal(block);
      obj->activate();
      MEM_Send(block, MEM_MSG_ACTIVATE_CHILD, MEM_SEND_CHILDREN, 0);
      return MEM_DefaultHandler(block, msg, flags, arg);
    default:
      return obj->message(msg, flags, arg);
  }
}

void CPP_ActivateAll() {
  if (!MEM_RootsExist()) return;
  MEM_Send(MEM_Root, MEM_MSG_ACTIVATE, MEM_SEND_CHILDREN, 0);
}

// ---- intrusive list -------------------------------------------------------

namespace {
void checkFree(CppListNode* node) {
  if (node->list) misuse("A list node was inserted while it is on a list.", CPP_ERR_LIST_MISUSE);
}
void checkOn(CppList* list, CppListNode* node) {
  if (node->list != list) misuse("A list node is not on the list named.", CPP_ERR_LIST_MISUSE);
}
}  // namespace

CppListNode::~CppListNode() { CPP_ListNodeDestroy(this); }

void CPP_ListInsert(CppList* list, CppListNode* before, CppListNode* node) {
  checkFree(node);
  if (before) checkOn(list, before);
  if (!before) before = list->first;
  node->list = list;
  node->next = before;
  node->prev = before ? before->prev : list->last;  // list->last only when the list is empty
  if (node->prev) {
    node->prev->next = node;
  } else {
    list->first = node;
  }
  if (before) {
    before->prev = node;
  } else {
    list->last = node;
  }
}

void CPP_ListInsertAfter(CppList* list, CppListNode* after, CppListNode* node) {
  checkFree(node);
  if (after) checkOn(list, after);
  if (!after) after = list->last;
  node->list = list;
  node->prev = after;
  node->next = after ? after->next : nullptr;
  if (node->next) {
    node->next->prev = node;
  } else {
    list->last = node;
  }
  if (after) {
    after->next = node;
  } else {
    list->first = node;
  }
}

CppListNode* CPP_ListRemove(CppList* list, CppListNode* node) {
  checkOn(list, node);
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    list->first = node->next;
  }
  if (node->next) {
    node->next->prev = node->prev;
  } else {
    list->last = node->prev;
  }
  node->list = nullptr;
  node->next = node->prev = nullptr;
  return node;
}

void CPP_ListClear(CppList* list) {
  while (list->first) CPP_ListRemove(list, list->first);
}

void CPP_ListNodeDestroy(CppListNode* node) {
  if (node->list) CPP_ListRemove(node->list, node);
}

// ---- restore entries ------------------------------------------------------

void CPP_RestoreInit(RestoreEntry* entry, u32* variable) {
  entry->address = variable;
  entry->saved = *variable;
  entry->next = EXC_RestoreList;
  EXC_RestoreList = entry;
}

void CPP_RestoreDone(RestoreEntry* entry) {
  for (RestoreEntry** p = &EXC_RestoreList; *p; p = &(*p)->next) {
    if (*p == entry) {
      *entry->address = entry->saved;
      *p = entry->next;
      return;
    }
  }
}

u32 CPP_RestoreSaved(const RestoreEntry* entry) { return entry->saved; }

// ---- typed values and holders ---------------------------------------------

i32 CPP_BuiltinValueSize(TypeCode type, const void* value) {
  switch (type) {
    case TYP_INTEGER:
      return 4;
    case TYP_TEXT:
      if (!value) return -1;
      return static_cast<i32>(std::strlen(static_cast<const char*>(value)) + 1);
    default:
      ERR_RaiseArgs(TYP_ERR_NO_METHOD,
                    {ArgInt(1, type), ArgInt(2, type >> 8), ArgInt(3, type & 0xFF)});
  }
}

CppValueSizeFn CPP_ValueSize = CPP_BuiltinValueSize;

BlockHolder::BlockHolder(const BlockHolder& other)
    : block(other.block ? MEM_Clone(other.block) : nullptr) {}

BlockHolder& BlockHolder::operator=(const BlockHolder& other) {
  if (this == &other) return *this;
  void* copy = other.block ? MEM_Clone(other.block) : nullptr;
  if (block) MEM_Destroy(block);
  block = copy;
  return *this;
}

BlockHolder::~BlockHolder() {
  // While the stack unwinds the block may have gone with its context already;
  // if not, its owner frees it.
  if (block && !CPP_Unwinding()) MEM_Destroy(block);
}

void CPP_TypedValue(TypedValueHolder* holder, TypeCode type, const void* value) {
  i32 size = CPP_ValueSize(type, nullptr);
  if (size < 0) {
    if (!value) misuse("A variable-size typed value was given without a value.", CPP_ERR_NO_VALUE);
    size = CPP_ValueSize(type, value);
  } else if (size > 0 && !value) {
    misuse("A typed value was given without a value.", CPP_ERR_NO_VALUE);
  }
  if (size < 0 || size > 0xFFFF) {
    misuse("A typed value is longer than 65535 bytes.", CPP_ERR_VALUE_TOO_LONG);
  }
  u32 n = static_cast<u32>(size);
  void* blk = MEM_Alloc(sizeof(TypedValueHeader) + n);
  TypedValueHeader* h = static_cast<TypedValueHeader*>(blk);
  h->type = type;
  h->length = static_cast<u16>(n);
  if (n) std::memcpy(h + 1, value, n);
  CPP_TypedValueFree(holder);
  holder->block = blk;
}

void CPP_TypedValueCopy(TypedValueHolder* out, const TypedValueHolder* from) { *out = *from; }

void CPP_TypedValueFree(TypedValueHolder* holder) {
  if (holder->block) MEM_Destroy(holder->block);
  holder->block = nullptr;
}

void CPP_TextHolderCopy(TextHolder* out, const TextHolder* from) { *out = *from; }

void CPP_TextHolderFree(TextHolder* holder) {
  if (holder->block) MEM_Destroy(holder->block);
  holder->block = nullptr;
}

}  // namespace rt
