// cpp_bridge.h: C++ objects inside the runtime's block tree.
//
// A few parts of the runtime are classes with virtual operations (the power
// manager, its listeners and list nodes, holders of outside resources). This
// header lets such objects live by the tree's rules: an object belongs to an
// owner, destroying the owner destroys the object, and an error that unwinds
// through a try region releases what the region owns.
//
// What is here:
// - CPP_New / CPP_Delete and friends: zeroed runtime blocks owned by the
//   innermost frame's owner. CppAllocated<T> routes a class's own new and
//   delete to them. The process's global operator new is left alone: the
//   runtime lives in a shared library that any host may load.
// - BoundObject: an object placed in a block of its own, made only by
//   CPP_MakeBound / CPP_MakeBoundIn. Destroying the block runs the object's
//   destructor; deleting the object destroys the block. Exactly once either way.
// - OwnedObject: an object (on the stack, or anywhere) that embeds a block
//   header linked under a try region. Destroying the region, also while an
//   error unwinds, calls its release(); so does the end of its C++ life.
// - EmbeddedObject: an object that is itself a block and gets its messages
//   through virtual operations. Nothing in the driver makes one.
// - CppList / CppListNode: an intrusive doubly linked list.
// - Restore entries over exc.h's RestoreEntry and EXC_RestoreList.
// - Typed value blocks {type, length, bytes} and one-word holders of blocks.
//
// Rules that come from carrying runtime errors as C++ exceptions (exc.h):
// - Destructors are noexcept. A destructor that calls the runtime in a way
//   that can raise wraps the call in a try region (CPP_OwnedDestroy does).
// - While an exception unwinds the stack, blocks may already have gone with
//   the contexts the runtime destroyed before the throw. Holders therefore
//   leave their blocks to the tree then (the owner frees them); OwnedObjects
//   know from their alive mark whether the region has released them already.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "rt/err.h"
#include "rt/exc.h"
#include "rt/mem.h"

namespace rt {

// Program faults of this module, raised with a literal text.
constexpr ErrorCode CPP_ERR_NO_TRY_REGION = 0x3270011;   // an owned object outside any try region
constexpr ErrorCode CPP_ERR_LIST_MISUSE = 0x3270012;     // a node on the wrong list, or on two
constexpr ErrorCode CPP_ERR_VALUE_TOO_LONG = 0x3270013;  // a typed value over 65535 bytes
constexpr ErrorCode CPP_ERR_NO_VALUE = 0x3270014;        // a variable-size value given as null
// A type the value sizes do not know (the type registry's own code for a
// class without a size method).
constexpr ErrorCode TYP_ERR_NO_METHOD = 0x3090003;

// True while a C++ exception unwinds the stack (a runtime jump or a foreign
// one). Destructors use it to leave blocks to their owners.
inline bool CPP_Unwinding() { return std::uncaught_exceptions() > 0; }

// ---- global allocation ----------------------------------------------------

// A zeroed block of `size` bytes owned by the innermost frame's owner.
// A size above 0x7FFFFFFF raises 0x1060006.
void* CPP_New(std::size_t size);
// Destroys the block with its subtree; null does nothing.
void CPP_Delete(void* p);
// A zeroed block owned by `owner` (a frame naming it stands around the
// allocation).
void* CPP_NewIn(std::size_t size, void* owner);
// Resizes the block at *p (MEM_ReallocZero) and returns the new block pointer.
void* CPP_Resize(u32 size, void** p);

// Class-level allocation for the runtime's own classes: `new T(...)` gives a
// CPP_New block under the innermost frame's owner, `delete p` runs the
// destructor and destroys the block. Destroying the owner instead frees the
// block without running any destructor, as for every plain block.
// When a constructor fails, the block is left to its owner: a runtime error
// may already have destroyed it with its context, so it is not freed twice.
// Classes whose destructor must run when the owner goes are BoundObjects.
template <class T>
struct CppAllocated {
  static void* operator new(std::size_t size) { return CPP_New(size); }
  void operator delete(CppAllocated* p, std::destroying_delete_t) noexcept(false) {
    T* obj = static_cast<T*>(p);
    void* whole = obj;
    if constexpr (std::is_polymorphic_v<T>) whole = dynamic_cast<void*>(obj);
    obj->~T();
    CPP_Delete(whole);
  }
  // Reached only when a constructor of `new T(...)` fails (see above).
  static void operator delete(void*) noexcept {}
};

// ---- frame guard ----------------------------------------------------------

// Pushes `guard` naming `owner` (its lock count rises).
void CPP_FramePush(OwnerFrame* guard, void* owner);
// Pops the innermost frame; when the frame now innermost has lost its owner,
// throws to the innermost try region. The bottom frame is never popped.
void CPP_FramePop();

// ---- bound objects --------------------------------------------------------

// The front of a bound object's block. The first word is the offset from the
// block's data to the object's BoundObject part (MEM_SIZE_NONE until it is
// bound); 16 bytes in all, so that the object stays 16-byte aligned.
struct CppBoundBuild;
struct CppBoundPrefix {
  u32 offset;
  u32 spare;
  CppBoundBuild* building;  // non-null while the factory constructs the object
};
static_assert(sizeof(CppBoundPrefix) == 16, "the object after the prefix must stay 16-aligned");

class BoundObject {
 public:
  // Binds to the block when the object is being made by CPP_MakeBound or
  // CPP_MakeBoundIn; anywhere else (stack, member, other memory) the object is
  // unbound and touches no block.
  BoundObject();
  BoundObject(const BoundObject&);  // a copy binds by the same rule
  BoundObject& operator=(const BoundObject&) { return *this; }
  // When bound and the block is not dying, marks it dying so that the block's
  // destruction does not destroy the object again.
  virtual ~BoundObject();

  // Every message the block receives while the object lives. The base
  // handling: on MEM_MSG_DESTROY runs the destructor (without freeing), then
  // the block's default handling, which frees the block. An override passes
  // what it does not treat itself, the destroy included, to
  // BoundObject::message and touches no member after that call returns.
  virtual uptr message(u32 msg, u32 flags, uptr arg);

  bool bound() const { return m_offset != MEM_SIZE_NONE; }
  u32 boundOffset() const { return m_offset; }
  // The object's block; null when unbound.
  void* block() const;

  // Bound objects are made only by the factories, which know their block.
  static void* operator new(std::size_t) = delete;
  static void* operator new[](std::size_t) = delete;
  // `delete p`: the destructor runs (and marks the block dying), then the
  // block is destroyed with its subtree, inside a try region of its own (a
  // delete of a class with a virtual destructor cannot pass an error on).
  // Memory that is not a factory's block is left alone.
  static void operator delete(void* p);

 private:
  void bindIfBuilding();
  u32 m_offset;  // offset back from this part to the block's data
};

uptr CPP_BoundHandler(void* block, u32 msg, u32 flags, uptr arg);

// A bound object under construction, on the factory's stack. The block's
// handler notes here when the block is destroyed before the object is
// complete, and holds its memory back until C++ has destroyed the finished
// parts of the object.
struct CppBoundBuild {
  CppBoundBuild* prev;
  void* block;
  u32 size;
  bool destroyed;
};

// The factory's steps; use CPP_MakeBound / CPP_MakeBoundIn.
void* CPP_BoundAlloc(CppBoundBuild* build, std::size_t size, void* owner);
void CPP_BoundBuilt(CppBoundBuild* build);
void CPP_BoundAbandon(CppBoundBuild* build, bool runtimeJump);

// Makes a T in a zeroed block of its own owned by `owner` (the innermost
// frame's owner when null). Nested use (a T whose constructor makes further
// bound objects, or bound objects as arguments) binds each object to its own
// block. When the constructor raises, the block goes too; after a foreign
// C++ exception it stays with its owner, unbound.
template <class T, class... Args>
T* CPP_MakeBoundIn(void* owner, Args&&... args) {
  static_assert(std::is_base_of_v<BoundObject, T>, "CPP_MakeBound makes BoundObjects");
  static_assert(alignof(T) <= 16, "the block gives 16-byte alignment");
  CppBoundBuild build;
  void* mem = CPP_BoundAlloc(&build, sizeof(T), owner);
  T* obj = nullptr;
  try {
    obj = ::new (mem) T(std::forward<Args>(args)...);
  } catch (ExcJump&) {
    CPP_BoundAbandon(&build, true);
    throw;
  } catch (...) {
    CPP_BoundAbandon(&build, false);
    throw;
  }
  CPP_BoundBuilt(&build);
  return obj;
}

template <class T, class... Args>
T* CPP_MakeBound(Args&&... args) {
  return CPP_MakeBoundIn<T>(nullptr, std::forward<Args>(args)...);
}

// Growing a bound object's block in place of the object (moving it bitwise)
// is not offered: a class with virtual operations is not trivially
// relocatable.

// ---- owned objects --------------------------------------------------------

// The runtime destroys the embedded block, never the C++ object: that belongs
// to whoever made it (a stack frame, an enclosing object, a CppAllocated
// block). An owned object made as a block is best made inside the region that
// owns it, so that its memory does not go before its header.
class OwnedObject {
 public:
  // Links the embedded header under the innermost try region's block; raises
  // CPP_ERR_NO_TRY_REGION when no region is open.
  OwnedObject();
  // Under the given try region (the innermost one when null).
  explicit OwnedObject(TryContext* ctx);
  // A copy gets its own header, beside the other's (under the same owner);
  // when the other is no longer alive, under the innermost try region.
  OwnedObject(const OwnedObject& other);
  OwnedObject& operator=(const OwnedObject&) { return *this; }
  // Calls OwnedObject::release() through CPP_OwnedDestroy while alive. C++
  // has destroyed the derived parts by then: a class with cleanup of its own
  // calls CPP_OwnedDestroy(this) in its own destructor.
  virtual ~OwnedObject();

  // The object's cleanup: called once by the owner's destroy (also while an
  // error unwinds), or by CPP_OwnedDestroy. Idempotent: the first call clears
  // the alive mark and destroys the embedded block; later calls do nothing.
  // An override starts with `if (!alive()) return;`, does its cleanup and
  // ends with OwnedObject::release().
  virtual void release();

  bool alive() const { return m_link.alive != 0; }
  void* block() { return MEM_Block(&m_link.hdr); }

 private:
  friend uptr CPP_OwnedHandler(void*, u32, u32, uptr);
  void link(void* owner);
  struct Link {
    BlockHeader hdr;  // MEM_SIZE_NONE, CPP_OwnedHandler
    OwnedObject* self;
    u32 alive;
  } m_link;
};

// Releases the object while it is alive, inside a try region of its own, so
// that it can be called from a destructor.
void CPP_OwnedDestroy(OwnedObject* obj);
uptr CPP_OwnedHandler(void* block, u32 msg, u32 flags, uptr arg);

// ---- embedded objects -----------------------------------------------------

class EmbeddedObject {
 public:
  // Under the root (the roots are built first when they do not exist).
  EmbeddedObject();
  // Under the parent object's block.
  explicit EmbeddedObject(EmbeddedObject& parent);
  EmbeddedObject(const EmbeddedObject&) = delete;
  EmbeddedObject& operator=(const EmbeddedObject&) = delete;
  // Unlinks the block (with its subtree) when it is still in the tree.
  virtual ~EmbeddedObject();

  // Called when the object receives MEM_MSG_ACTIVATE or
  // MEM_MSG_ACTIVATE_CHILD, after its block was made global.
  virtual void activate() = 0;
  // Called once when the block is destroyed.
  virtual void destroyed() = 0;
  // Every other message; the base passes it to the block's default handling.
  virtual uptr message(u32 msg, u32 flags, uptr arg);

  void* block() { return MEM_Block(&m_link.hdr); }

 private:
  friend uptr CPP_EmbeddedHandler(void*, u32, u32, uptr);
  void link(void* owner);
  struct Link {
    BlockHeader hdr;  // MEM_SIZE_NONE, CPP_EmbeddedHandler
    EmbeddedObject* self;
  } m_link;
};

uptr CPP_EmbeddedHandler(void* block, u32 msg, u32 flags, uptr arg);
// Sends MEM_MSG_ACTIVATE to the root's direct children.
void CPP_ActivateAll();

// ---- intrusive list -------------------------------------------------------

class CppListNode;
struct CppList {
  CppListNode* first = nullptr;
  CppListNode* last = nullptr;
};

class CppListNode {
 public:
  CppListNode() = default;
  CppListNode(const CppListNode&) {}  // a copy is on no list
  CppListNode& operator=(const CppListNode&) { return *this; }
  // Takes the node off its list when it is on one.
  virtual ~CppListNode();

  CppList* list = nullptr;  // the list the node is on, null when none
  CppListNode* next = nullptr;
  CppListNode* prev = nullptr;
};

// Inserts `node` before `before`; at the front when `before` is null.
void CPP_ListInsert(CppList* list, CppListNode* before, CppListNode* node);
// Inserts `node` after `after`; at the end when `after` is null.
void CPP_ListInsertAfter(CppList* list, CppListNode* after, CppListNode* node);
// Unlinks the node and clears its list pointer; returns it.
CppListNode* CPP_ListRemove(CppList* list, CppListNode* node);
// Removes the first node until the list is empty.
void CPP_ListClear(CppList* list);
void CPP_ListNodeDestroy(CppListNode* node);
// A node that is already on a list, or a position node that is not on this
// list, raises CPP_ERR_LIST_MISUSE; so does removing a node from a list it is
// not on.

// ---- restore entries ------------------------------------------------------

// Saves *variable in the entry and puts the entry at the head of
// EXC_RestoreList: a throw to a region opened before this call writes the
// saved value back.
void CPP_RestoreInit(RestoreEntry* entry, u32* variable);
// Writes the saved value back and takes the entry off the list. An entry that
// is no longer on the list (a throw wrote it back already) is left alone;
// entries done out of order are unlinked where they stand.
void CPP_RestoreDone(RestoreEntry* entry);
u32 CPP_RestoreSaved(const RestoreEntry* entry);

// ---- typed values and holders ---------------------------------------------

// A typed value block: this header, then `length` bytes of the value.
struct TypedValueHeader {
  u16 type;
  u16 length;
};
static_assert(sizeof(TypedValueHeader) == 4);

// The size of a value of a type: with a null value the fixed size of the type,
// or -1 when the size depends on the value. Stands in for the type registry's
// TYP_ValueSize, which lives above this module: the registry installs its own
// function here when it starts. Until then only Integer (4) and Text (length
// + 1) are known; any other type raises TYP_ERR_NO_METHOD.
using CppValueSizeFn = i32 (*)(TypeCode type, const void* value);
extern CppValueSizeFn CPP_ValueSize;
i32 CPP_BuiltinValueSize(TypeCode type, const void* value);

// Holds one block: copying clones it (MEM_Clone, owned by the innermost
// frame's owner), destroying destroys it. While the stack unwinds the block is
// left to its owner (see the top of this file). The block's owner must outlive
// the holder: a holder does not learn that its block went with its owner.
class BlockHolder {
 public:
  BlockHolder() = default;
  BlockHolder(const BlockHolder& other);
  BlockHolder& operator=(const BlockHolder& other);
  ~BlockHolder();
  void* block = nullptr;
};

class TypedValueHolder : public BlockHolder {
 public:
  const TypedValueHeader* header() const { return static_cast<const TypedValueHeader*>(block); }
  const void* value() const { return static_cast<const char*>(block) + sizeof(TypedValueHeader); }
};
static_assert(sizeof(TypedValueHolder) == sizeof(void*));

// A 1000-byte block of tag-list entries. Filling it from a typed value list
// (CPP_TextHolder over TAG_SetList) comes with the tag lists.
class TextHolder : public BlockHolder {};
constexpr u32 CPP_TEXT_HOLDER_SIZE = 1000;

// Makes the holder hold a new typed value block of `type` (an earlier block is
// destroyed). The value is always given by address: a fixed-size value is read
// from there, a variable-size one is measured there too. A value over 65535
// bytes raises CPP_ERR_VALUE_TOO_LONG.
void CPP_TypedValue(TypedValueHolder* holder, TypeCode type, const void* value);
void CPP_TypedValueCopy(TypedValueHolder* out, const TypedValueHolder* from);
void CPP_TypedValueFree(TypedValueHolder* holder);
void CPP_TextHolderCopy(TextHolder* out, const TextHolder* from);
void CPP_TextHolderFree(TextHolder* holder);

}  // namespace rt
