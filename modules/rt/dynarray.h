// dynarray.h: growable arrays of variable-length elements, nestable, with a
// byte-exact stream form.
//
// A DynArray is a small descriptor that the caller embeds in its own
// structures; it points to one memory block holding a VArray (varray.h). The
// block grows when an insertion does not fit and can be packed to its used
// size. In a nested array (DA_NESTED) each element's slot is the element's
// own descriptor followed by that element's caller data, so the slot size is
// at least sizeof(DynArray); the elements' blocks are owned by the parent's
// block. A hook sees every insertion, deletion and resize before (phase 1)
// and after (phase 2).
//
// Descriptor on 64-bit (36 bytes, 4-byte aligned so that it can stand in a
// VArray slot), followed by the caller's data, which is streamed with it:
//
//   0   u32   first     the element slot's VArray offset word when nested
//   4   uptr  hookArg   for the hook
//   12  hook
//   20  block           the VArray block, or null
//   28  u32   spare     extra room given to a new block (and 10 % more on growth)
//   32  u32   flags     DA_NESTED, DA_NOBLOCK, DA_READONLY, DA_INITIALISED
//
// Stream form (DA_Write, DA_ToBlock; read by DA_Read, DA_FromBlock), u32
// little-endian words. It is the stored form of table descriptions and reads
// back on every build; it does not depend on the descriptor's in-memory size:
//   header  total bytes of all block records; 8; nested elements in the tree;
//           caller data length; spare; flags & 3
//   the caller data
//   block records, depth first (an array, then each nested element), none for
//   an array with DA_NOBLOCK:
//     u32 record size (the block size less 24 per nested slot), u32 streamed
//     slot size (nested: slot size - 24), u32 count;
//     count slots, each: u32 data length, then for a flat array the slot's
//     bytes 4..S, for a nested one the element's spare, flags & 3 and caller
//     data;
//     the elements' data, each padded to 4, in order.
// A stream's lengths and counts are checked against each other and against
// the bytes there while it is read; a malformed stream raises one of the
// VArray check codes (VA_CHECK_*) and leaves nothing allocated behind.
#pragma once

#include <cstddef>

#include "rt/err.h"
#include "rt/rt_base.h"
#include "rt/taglist.h"
#include "rt/varray.h"

namespace rt {

struct DynArray;

// Called with (array, index, delta, phase): delta +1 insertion, -1 deletion,
// 0 resize or pack; phase 1 before, 2 after the change.
using DaHook = void (*)(DynArray* da, u32 index, i32 delta, u32 phase);

#pragma pack(push, 4)
struct DynArray {
  u32 first;
  uptr hookArg;
  DaHook hook;
  void* block;
  u32 spare;
  u32 flags;
};
#pragma pack(pop)
static_assert(sizeof(DynArray) == 36);
static_assert(alignof(DynArray) == 4);
static_assert(offsetof(DynArray, first) == 0);
static_assert(offsetof(DynArray, hookArg) == 4);
static_assert(offsetof(DynArray, hook) == 12);
static_assert(offsetof(DynArray, block) == 20);
static_assert(offsetof(DynArray, spare) == 28);
static_assert(offsetof(DynArray, flags) == 32);

constexpr u32 DA_NESTED = 1;
constexpr u32 DA_NOBLOCK = 2;
constexpr u32 DA_READONLY = 4;
constexpr u32 DA_INITIALISED = 16;
constexpr u32 DA_STREAM_FLAGS = DA_NESTED | DA_NOBLOCK;  // the flags a stream keeps

// Read flags of DA_Read and DA_FromBlock.
constexpr u32 DA_READ_HEADER_ONLY = 2;
constexpr u32 DA_READ_READONLY = 4;

// Stream layout.
constexpr u32 DA_STREAM_HEADER = 24;
constexpr u32 DA_STREAM_DESC_BYTES = 8;  // spare and flags
constexpr u32 DA_RECORD_HEADER = 12;
// Bytes a nested slot loses in the stream: the offset word, hook argument,
// hook and block are not streamed, the data length takes the block's place.
constexpr u32 DA_NESTED_SLOT_DROP = offsetof(DynArray, spare) - 4;
static_assert(DA_NESTED_SLOT_DROP == 24);

// Raised (module DA_MODULE 0x0C).
constexpr ErrorCode DA_ERR_READONLY = 0x30C0001;  // change of a read-only array
constexpr ErrorCode DA_ERR_DESCRIPTION =
    0x30C0002;                                  // unknown item (or bad slot size) in a description
constexpr ErrorCode DA_ERR_TOOBIG = 0x30C0003;  // element resize would exceed 0x7FFFFFFF bytes
constexpr ErrorCode DA_ERR_UNINIT = 0x30C0004;  // DA_Destroy without DA_INITIALISED

// Description lists of DA_Create: pointer-sized words. A description is
// {flags, slot size, spare, items..., 0}; the items are
//   {DA_DESC_HOOK, hook, argument}   sets the hook (null: the empty hook) unless read-only
//   {DA_DESC_ELEMENT, description}   one element of a nested array (in a flat
//                                    array only this word itself is skipped)
// Any other item raises DA_ERR_DESCRIPTION. A nested slot size must be at
// least sizeof(DynArray) (and a multiple of 4).
constexpr uptr DA_DESC_END = 0;
constexpr uptr DA_DESC_HOOK = 1;
constexpr uptr DA_DESC_ELEMENT = 2;

void DA_EmptyHook(DynArray* da, u32 index, i32 delta, u32 phase);
// The hook of a read-only array: raises DA_ERR_READONLY.
void DA_ReadOnlyHook(DynArray* da, u32 index, i32 delta, u32 phase);

// Clears the descriptor from the hook argument on, builds the block
// (recursively for nested elements) and sets DA_INITIALISED.
void DA_Create(DynArray* da, const uptr* description);
// Worker of DA_Create: reads one description at *cursor and moves the cursor
// past it. Returns the number of element descriptions (DA_DESC_ELEMENT items)
// it found; with countOnly it builds nothing and only counts and skips them.
u32 DA_Build(const uptr** cursor, DynArray* da, bool countOnly);
// A top-level descriptor around an existing VArray block (empty hook, flags
// DA_INITIALISED).
void DA_Wrap(DynArray* da, void* block, u32 spare);
// Sets the hook (null: the empty hook) and its argument, unless read-only.
void DA_SetHook(DynArray* da, DaHook hook, uptr argument);

// Inserts an element before index (growing the block as needed) and returns
// its data address (null for length 0). In a nested array a slot image is a
// descriptor, whose block moves under this array's block; without an image
// the slot is zeroed after its first word. An array without a block has no
// slot size: inserting into it raises VA_ERR_ROOM.
u8* DA_Insert(DynArray* da, u32 index, const void* slotImage, const void* data, u32 length);
// Deletes an element (a nested element's whole tree is freed first).
void DA_Delete(DynArray* da, u32 index);
// Replaces an element's data and (with an image) slot words with new ones of
// the given length (VA_Replace), growing the block as needed; a null data
// source keeps the data and zero-fills growth. Returns the data address.
u8* DA_ResizeElement(DynArray* da, u32 index, const void* slotImage, const void* data, u32 length);
// DA_ResizeElement keeping the data (growth zero-filled).
u8* DA_SetLength(DynArray* da, u32 index, u32 length);

// Tag operations on an element whose data is a TagList (an empty element is an
// empty list). After each, the element's length is TAG_Size of its list
// (DA_ReserveTagRoom: plus the room asked for).
u8* DA_SetTag(DynArray* da, u32 index, u16 id, const void* data, u32 length);
u32 DA_RemoveTag(DynArray* da, u32 index, u16 id);
void DA_ReserveTagRoom(DynArray* da, u32 index, u32 bytes);
void DA_SetTags(DynArray* da, u32 index, const TagValue* values);

// Replaces the block by a copy of it (nested arrays recursively) and clears
// DA_READONLY; the hook is left as it is.
void DA_Unshare(DynArray* da);
// Frees the block and every nested block; DA_ERR_UNINIT unless DA_INITIALISED.
// The descriptor is left without block and without DA_INITIALISED.
void DA_Destroy(DynArray* da);
// Frees the nested elements' blocks, depth first from the last element, then
// the descriptor's own block; no initialised check.
void DA_FreeTree(DynArray* da);
// Shrinks every block of the tree to its used size, returns the sum of the
// packed block sizes and adds the number of nested elements to *nestedCount
// (when given). Validates every block with VA_Check and raises its code.
u32 DA_Pack(DynArray* da, u32* nestedCount);

// Stream callbacks. A read callback must deliver exactly `length` bytes or
// raise.
using DaWriteFn = void (*)(void* context, const void* data, u32 length);
using DaReadFn = void (*)(void* context, void* buffer, u32 length);

// Writes the stream form (after DA_Pack); callerDataLength bytes after the
// descriptor are the caller data. The end is signalled by a call (null, 0).
void DA_Write(DynArray* da, u32 callerDataLength, DaWriteFn write, void* context);
// Reads a stream form into the descriptor (cleared first, with the
// callerCapacity bytes of caller data behind it) and sets DA_INITIALISED.
// Read flags: DA_READ_HEADER_ONLY (descriptor and caller data only, the array
// gets DA_NOBLOCK), DA_READ_READONLY (every array read-only, its hook raises).
// A stream whose caller data is longer than callerCapacity is refused.
void DA_Read(DynArray* da, u32 callerCapacity, u32 readFlags, DaReadFn read, void* context);
// A new memory block holding the stream form, sized to it exactly.
void* DA_ToBlock(DynArray* da, u32 callerDataLength);
// DA_Read from a memory block (never reads past MEM_Size of the block).
void DA_FromBlock(DynArray* da, u32 callerCapacity, const void* block, u32 readFlags);

}  // namespace rt
