// dynarray.cpp: growable, nestable arrays with a stream form (see dynarray.h).
//
// A nested array's slots are the elements' descriptors (4-byte aligned in the
// VArray, hence the packed descriptor). Elements' blocks are owned by the
// parent's block: they are allocated under a frame naming it, or moved under
// it when a descriptor is inserted.
//
// Reading a stream trusts nothing in it: every record's size, slot size,
// count and data lengths are checked against the record and against the
// header's totals before a block is allocated or a byte is copied, and each
// block is checked once more with VA_Check against its size.
#include "rt/dynarray.h"

#include <cstring>
#include <vector>

#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/osl_raw.h"

namespace rt {

namespace {

// Sizes are summed in 64 bits and compared with this limit before they are narrowed, so a sum past
// 32 bits raises instead of wrapping to a small block.
constexpr u32 kMaxBlock = 0x7FFFFFFF;
constexpr u32 kDescSize = sizeof(DynArray);
constexpr u32 kCallerAt = sizeof(DynArray);  // caller data behind the descriptor

inline VArray* arr(const DynArray* da) { return static_cast<VArray*>(da->block); }
// The result points into the parent's block: once that block is reallocated, the element must be
// looked up again.
inline DynArray* element(const DynArray* da, u32 i) {
  return reinterpret_cast<DynArray*>(VA_Slot(arr(da), i));
}

// Phase 1 comes before a change and may refuse it by raising; phase 2 comes after it. The delta is
// 1 for an insert, -1 for a delete and 0 for a resize or a pack. A null hook, as in a zeroed slot,
// counts as the empty one.
void callHook(DynArray* da, u32 index, i32 delta, u32 phase) {
  DaHook h = da->hook ? da->hook : DA_EmptyHook;
  h(da, index, delta, phase);
}

// Grows the block so that `need` bytes are free: by the shortfall plus the
// spare, plus 10 % when the spare is not 0.
void growFor(DynArray* da, u64 need, ErrorCode tooBig) {
  i32 room = VA_FreeSpace(arr(da));
  if (room >= 0 && need <= static_cast<u64>(room)) return;
  // With 100 bytes in total, 8 free, 20 needed and a spare of 10, this gives 100 + 12 + 12 = 124,
  // and the tenth below adds 12 more for 136. A negative room wraps in the unsigned subtraction
  // and so adds to the shortfall: a need of 20 with a room of -8 yields 28.
  u64 size = VA_TotalSize(arr(da)) + RT_Round4<u64>(da->spare) + (need - static_cast<u64>(room));
  if (da->spare) size += RT_Round4<u64>(size / 10);
  if (size > kMaxBlock) ERR_Raise(tooBig);
  void* b = da->block;
  // The block may move, so the descriptor takes the new pointer before the new total is stored
  // through it. The local variable is there because the packed descriptor's own field may be
  // misaligned for a void**.
  MEM_Realloc(&b, static_cast<u32>(size));
  da->block = b;
  VA_SetTotalSize(arr(da), static_cast<u32>(size));
}

// A source inside the array's own block would move when the block grows:
// such data is copied first.
const void* stableSource(const DynArray* da, const void* data, u32 n, std::vector<u8>& tmp) {
  if (!data || !n || !da->block) return data;
  uptr b = reinterpret_cast<uptr>(da->block);
  uptr p = reinterpret_cast<uptr>(data);
  if (p < b || p >= b + VA_TotalSize(arr(da))) return data;
  // The copy lives in the caller's vector, which has to stay in scope until the data has been
  // stored in the grown block.
  tmp.assign(static_cast<const u8*>(data), static_cast<const u8*>(data) + n);
  return tmp.data();
}

// A descriptor that has just become an element of a nested array.
void adoptElement(DynArray* da, u32 index) {
  DynArray* e = element(da, index);
  // An element is released through its parent, so it loses the mark that DA_Destroy demands. Its
  // block moves under the parent's block and from then on goes when that block is destroyed.
  e->flags &= ~DA_INITIALISED;
  if (e->block) MEM_SetOwner(e->block, da->block);
}

void guardReadOnly(const DynArray* da) {
  if (da->flags & DA_READONLY) ERR_Raise(DA_ERR_READONLY);
}

u32 tagListSize(DynArray* da, u32 index) {
  u32 n = VA_DataLen(arr(da), index);
  return n ? TAG_Size(VA_Data(arr(da), index)) : 4;
}

}  // namespace

void DA_EmptyHook(DynArray*, u32, i32, u32) {}

// It raises in phase 1 already, before the calling operation has touched the block.
void DA_ReadOnlyHook(DynArray*, u32, i32, u32) { ERR_Raise(DA_ERR_READONLY); }

// ---- building ---------------------------------------------------------------

u32 DA_Build(const uptr** cursor, DynArray* da, bool countOnly) {
  // A description is three words (flags, slot size, spare) and then items up to DA_DESC_END. On
  // return the cursor stands behind that end word, which is how a nested description hands control
  // back to the one around it.
  const uptr* c = *cursor;
  u32 flags = static_cast<u32>(c[0]);
  uptr slot = c[1];
  u32 spare = static_cast<u32>(c[2]);
  c += 3;
  bool nested = flags & DA_NESTED;
  // The slot size is tested at full word width, before it is narrowed. It must be a multiple of 4
  // and hold at least the offset word, or a whole descriptor when the array is nested.
  if ((slot & 3) || slot < (nested ? kDescSize : 4) || slot > kMaxBlock)
    ERR_Raise(DA_ERR_DESCRIPTION);
  u32 S = static_cast<u32>(slot);

  // Counting never touches da, which is null in the recursive calls. Nested descriptions are
  // walked to check them and to find their end, but the result counts this level's elements only;
  // in a flat array an element item adds nothing.
  if (countOnly) {
    u32 n = 0;
    for (;;) {
      uptr item = *c++;
      if (item == DA_DESC_END) break;
      if (item == DA_DESC_HOOK) {
        c += 2;
      } else if (item == DA_DESC_ELEMENT) {
        if (nested) {
          n++;
          DA_Build(&c, nullptr, true);
        }
      } else {
        ERR_Raise(DA_ERR_DESCRIPTION);
      }
    }
    *cursor = c;
    return n;
  }

  // The whole description is checked (by counting) before anything is made.
  const uptr* probe = *cursor;
  u32 n = DA_Build(&probe, nullptr, true);
  // Room for all n slots is reserved here, which is why the loop below can append elements with
  // VA_Insert directly, without growFor. With a spare of 10, three elements and 40-byte slots, the
  // block gets VA_MIN_SIZE + 12 + 120 bytes.
  u64 size = VA_MIN_SIZE + RT_Round4<u64>(spare) + (nested ? static_cast<u64>(n) * S : 0);
  if (size > kMaxBlock) ERR_Raise(MEM_ERR_TOO_LARGE);
  void* block = MEM_AllocZero(static_cast<u32>(size));
  VA_Init(static_cast<VArray*>(block), static_cast<i32>(size), S);
  da->block = block;
  da->spare = spare;
  da->flags = flags & (DA_NESTED | DA_READONLY);
  da->hook = (da->flags & DA_READONLY) ? DA_ReadOnlyHook : DA_EmptyHook;
  da->hookArg = 0;

  for (;;) {
    uptr item = *c++;
    if (item == DA_DESC_END) break;
    if (item == DA_DESC_HOOK) {
      // A read-only array keeps its refusing hook; the two words of the hook item are still
      // skipped.
      if (!(da->flags & DA_READONLY)) {
        da->hook = c[0] ? reinterpret_cast<DaHook>(c[0]) : DA_EmptyHook;
        da->hookArg = c[1];
      }
      c += 2;
    } else if (item == DA_DESC_ELEMENT && nested) {
      // The element is built in a buffer of one slot and appended as its
      // image; its blocks belong to this array's block.
      std::vector<u8> buf(S);
      DynArray* sub = reinterpret_cast<DynArray*>(buf.data());
      OwnerFrame frame;
      // While this frame is innermost, the blocks of the sub-array are allocated under this
      // array's block, so no change of owner is needed after the append.
      EXC_PushFrame(&frame, da->block);
      DA_Build(&c, sub, false);
      EXC_PopFrame(&frame);
      VArray* va = arr(da);
      VA_Insert(va, VA_Count(va), buf.data(), nullptr, 0);
    }
    // DA_DESC_ELEMENT in a flat array: only the item word is skipped.
  }
  *cursor = c;
  return n;
}

void DA_Create(DynArray* da, const uptr* description) {
  // Clearing starts at hookArg because the word in front of it is the slot's offset word when a
  // descriptor lies in a nested array. Caller data behind the descriptor is left as it is.
  std::memset(reinterpret_cast<u8*>(da) + offsetof(DynArray, hookArg), 0,
              kDescSize - offsetof(DynArray, hookArg));
  const uptr* c = description;
  DA_Build(&c, da, false);
  // Only the outermost descriptor is marked here; elements made by DA_Build stay unmarked and are
  // released with their parent.
  da->flags |= DA_INITIALISED;
}

void DA_Wrap(DynArray* da, void* block, u32 spare) {
  std::memset(reinterpret_cast<u8*>(da) + offsetof(DynArray, hookArg), 0,
              kDescSize - offsetof(DynArray, hookArg));
  da->hook = DA_EmptyHook;
  // The block is taken over as it stands, with no copy and no change of owner. The nested flag
  // stays clear, so its slots are treated as plain bytes.
  da->block = block;
  da->spare = spare;
  da->flags = DA_INITIALISED;
}

void DA_SetHook(DynArray* da, DaHook hook, uptr argument) {
  if (da->flags & DA_READONLY) return;
  da->hook = hook ? hook : DA_EmptyHook;
  da->hookArg = argument;
}

// ---- element operations -----------------------------------------------------

u8* DA_Insert(DynArray* da, u32 index, const void* slotImage, const void* data, u32 length) {
  // The hook runs before the block and index are checked, so it also sees requests that then fail.
  callHook(da, index, 1, 1);
  if (!da->block) ERR_Raise(VA_ERR_ROOM);
  // An index equal to the count is allowed and appends.
  if (index > VA_Count(arr(da))) ERR_Raise(VA_ERR_INDEX);
  u64 need = VA_SlotSize(arr(da)) + RT_Round4<u64>(length);
  if (need > kMaxBlock) ERR_Raise(MEM_ERR_TOO_LARGE);
  std::vector<u8> tmp;
  // This has to come before growFor, which may move the block that the data points into.
  data = stableSource(da, data, length, tmp);
  growFor(da, need, MEM_ERR_TOO_LARGE);
  u8* p = VA_Insert(arr(da), index, slotImage, data, length);
  if (da->flags & DA_NESTED) {
    if (slotImage) {
      adoptElement(da, index);
    } else {
      u8* s = VA_Slot(arr(da), index);
      // Without an image the new element becomes an empty array: its block is null, so DA_FreeTree
      // passes over it, and its null hook counts as the empty one. The offset word in front is
      // kept, since it locates the slot's data.
      std::memset(s + VA_OFFSET_SIZE, 0, VA_SlotSize(arr(da)) - VA_OFFSET_SIZE);
    }
  }
  callHook(da, index, 1, 2);
  return p;
}

void DA_Delete(DynArray* da, u32 index) {
  callHook(da, index, -1, 1);
  if (!da->block || index >= VA_Count(arr(da))) ERR_Raise(VA_ERR_INDEX);
  // The element's blocks are freed first, while its slot still holds the pointer to them.
  if (da->flags & DA_NESTED) DA_FreeTree(element(da, index));
  VA_Delete(arr(da), index);
  callHook(da, index, -1, 2);
}

u8* DA_ResizeElement(DynArray* da, u32 index, const void* slotImage, const void* data, u32 length) {
  if (!da->block) ERR_Raise(VA_ERR_INDEX);
  u64 oldStored = RT_Round4<u64>(VA_DataLen(arr(da), index));
  u64 newStored = RT_Round4<u64>(length);
  // Lengths are compared as stored, rounded up to 4: going from 5 to 7 bytes stays at 8 and calls
  // no hook, going from 5 to 9 moves from 8 to 12 and does.
  bool changes = oldStored != newStored;
  // A read-only array refuses through its hook; a change that keeps the
  // stored length does not call the hook, so it is refused here.
  if (changes)
    callHook(da, index, 0, 1);
  else
    guardReadOnly(da);
  if (length > kMaxBlock) ERR_Raise(DA_ERR_TOOBIG);
  std::vector<u8> tmp;
  data = stableSource(da, data, length, tmp);
  // Only the difference has to be free, because the element's present storage is reused. A shorter
  // element does not shrink the block here; DA_Pack gives such room back.
  if (newStored > oldStored) growFor(da, newStored - oldStored, DA_ERR_TOOBIG);
  u8* p = VA_Replace(arr(da), index, slotImage, data, length);
  if (slotImage && (da->flags & DA_NESTED)) adoptElement(da, index);
  if (changes) callHook(da, index, 0, 2);
  return p;
}

u8* DA_SetLength(DynArray* da, u32 index, u32 length) {
  // With neither image nor data only the length changes. The tag functions rely on the bytes that
  // still fit keeping their contents.
  return DA_ResizeElement(da, index, nullptr, nullptr, length);
}

// ---- tag lists in elements --------------------------------------------------

u8* DA_SetTag(DynArray* da, u32 index, u16 id, const void* data, u32 length) {
  if (length > TAG_MAXDATA) ERR_Raise(TAG_ERR_FULL);
  std::vector<u8> tmp;
  data = stableSource(da, data, length, tmp);
  // This is the most the list can need, as if the id were new. A 20-byte list and 5 bytes of data
  // give 20 + TAG_HEADER_SIZE + 8; if the tag replaces an old one, the second DA_SetLength trims
  // the excess.
  u32 capacity =
      tagListSize(da, index) + TAG_HEADER_SIZE + static_cast<u32>(RT_Round4<u64>(length));
  u8* list = DA_SetLength(da, index, capacity);
  // The position is kept as an offset, because the trimming below returns the list's address anew.
  u32 at = static_cast<u32>(TAG_Set(list, capacity, id, data, length) - list);
  list = DA_SetLength(da, index, TAG_Size(list));
  return list + at;
}

u32 DA_RemoveTag(DynArray* da, u32 index, u16 id) {
  // TAG_Remove edits the list in place before any hook could refuse, so a read-only array has to
  // be stopped here.
  guardReadOnly(da);
  u32 n = VA_DataLen(arr(da), index);
  if (!n) return 0;
  u8* list = VA_Data(arr(da), index);
  u32 freed = TAG_Remove(list, id);
  DA_SetLength(da, index, TAG_Size(list));
  return freed;
}

void DA_ReserveTagRoom(DynArray* da, u32 index, u32 bytes) {
  // The base is the size of the list, not the length of the element, so reservations do not add
  // up: asking twice for 100 bytes on a 20-byte list gives 120 both times. The next DA_SetTag
  // trims what is left over.
  u64 size = static_cast<u64>(tagListSize(da, index)) + bytes;
  if (size > kMaxBlock) ERR_Raise(DA_ERR_TOOBIG);
  DA_SetLength(da, index, static_cast<u32>(size));
}

void DA_SetTags(DynArray* da, u32 index, const TagValue* values) {
  // The sum assumes that every value is added as a new tag; the last DA_SetLength cuts the element
  // back to what the list really uses.
  u64 capacity = static_cast<u64>(tagListSize(da, index)) + TAG_ListSize(values);
  if (capacity > kMaxBlock) ERR_Raise(DA_ERR_TOOBIG);
  u8* list = DA_SetLength(da, index, static_cast<u32>(capacity));
  TAG_SetList(list, static_cast<u32>(capacity), values);
  DA_SetLength(da, index, TAG_Size(list));
}

// ---- copies and release -----------------------------------------------------

void DA_Unshare(DynArray* da) {
  if (da->block) {
    // The earlier block is not freed. Until the loop below has run, the clone's descriptors still
    // point at the original elements' blocks; each is then cloned in turn, under a frame that
    // makes the new parent its owner.
    da->block = MEM_Clone(da->block);
    if (da->flags & DA_NESTED) {
      OwnerFrame frame;
      EXC_PushFrame(&frame, da->block);
      for (u32 i = 0, n = VA_Count(arr(da)); i < n; i++) DA_Unshare(element(da, i));
      EXC_PopFrame(&frame);
    }
  }
  da->flags &= ~DA_READONLY;
}

void DA_FreeTree(DynArray* da) {
  if (!da->block) return;
  if (da->flags & DA_NESTED) {
    MEM_StackProbe(256);
    // Elements go before the parent's block because their descriptors lie inside it. The recursion
    // is as deep as the nesting, hence the stack probe.
    for (u32 i = VA_Count(arr(da)); i > 0; i--) DA_FreeTree(element(da, i - 1));
  }
  MEM_Free(da->block);
  da->block = nullptr;
}

void DA_Destroy(DynArray* da) {
  // DA_Destroy clears the mark at its end, so a second call raises instead of passing silently.
  if (!(da->flags & DA_INITIALISED)) ERR_Raise(DA_ERR_UNINIT);
  DA_FreeTree(da);
  da->flags &= ~DA_INITIALISED;
}

u32 DA_Pack(DynArray* da, u32* nestedCount) {
  if (!da->block) {
    // The flag goes into the stream and tells the reader that no record follows for this array.
    da->flags |= DA_NOBLOCK;
    return 0;
  }
  VArray* va = arr(da);
  i32 room = VA_FreeSpace(va);
  if (room > 0) {
    callHook(da, 0, 0, 1);
    u32 used = VA_TotalSize(arr(da)) - static_cast<u32>(room);
    // When shrinking, the total is lowered first, so that the block never claims more bytes than
    // it has; growFor, which enlarges, does it the other way round.
    VA_SetTotalSize(arr(da), used);
    void* b = da->block;
    MEM_Realloc(&b, used);
    da->block = b;
    callHook(da, 0, 0, 2);
  }
  u32 sum = VA_TotalSize(arr(da));
  if (da->flags & DA_NESTED) {
    MEM_StackProbe(256);
    u32 n = VA_Count(arr(da));
    u32 local = 0;
    // One counter is shared by the whole recursion, so it ends as the number of elements at all
    // levels; the local one serves a caller that passes null.
    u32* counter = nestedCount ? nestedCount : &local;
    *counter += n;
    for (u32 i = 0; i < n; i++) sum += DA_Pack(element(da, i), counter);
  }
  ErrorCode rc = VA_Check(arr(da), VA_SIZE_UNKNOWN);
  if (rc) ERR_Raise(rc);
  return sum;
}

// ---- stream form ------------------------------------------------------------

namespace {

void writeTree(DynArray* da, DaWriteFn write, void* context) {
  if (!da->block) return;
  VArray* va = arr(da);
  u8* b = static_cast<u8*>(da->block);
  bool nested = da->flags & DA_NESTED;
  u32 n = VA_Count(va), S = VA_SlotSize(va), T = VA_TotalSize(va);
  // A streamed nested slot holds the data length, spare and flags and then the caller data. Hook,
  // hook argument and block pointer mean nothing outside this process and are left out.
  u32 streamedSlot = nested ? S - DA_NESTED_SLOT_DROP : S;
  u8 head[DA_RECORD_HEADER];
  RT_StoreLE32(head, T - (nested ? DA_NESTED_SLOT_DROP * n : 0));
  RT_StoreLE32(head + 4, streamedSlot);
  RT_StoreLE32(head + 8, n);
  write(context, head, sizeof head);

  std::vector<u8> slots(static_cast<std::size_t>(n) * streamedSlot);
  for (u32 i = 0; i < n; i++) {
    u8* out = slots.data() + static_cast<std::size_t>(i) * streamedSlot;
    const u8* slot = VA_Slot(va, i);
    // The length replaces the offset word; readTree works the offsets out again from the lengths.
    RT_StoreLE32(out, VA_DataLen(va, i));
    if (nested) {
      const DynArray* e = reinterpret_cast<const DynArray*>(slot);
      RT_StoreLE32(out + 4, e->spare);
      RT_StoreLE32(out + 8, e->flags & DA_STREAM_FLAGS);
      std::memcpy(out + 12, slot + kCallerAt, S - kCallerAt);
    } else {
      std::memcpy(out + 4, slot + 4, S - 4);
    }
  }
  if (!slots.empty()) write(context, slots.data(), static_cast<u32>(slots.size()));
  // Packed: the data area starts right after the sentinel.
  u32 d = VA_HEADER_SIZE + n * S + VA_SENTINEL_SIZE;
  // Relies on DA_Pack having removed the free room: all bytes from the end of the sentinel to the
  // total are item data and go out in one piece.
  if (T > d) write(context, b + d, T - d);
  if (nested) {
    MEM_StackProbe(256);
    // An array's record is complete before those of its elements follow, in index order. readTree
    // consumes them in the same order.
    for (u32 i = 0; i < n; i++) writeTree(element(da, i), write, context);
  }
}

struct ReadState {
  DaReadFn read;
  void* context;
  u64 remaining;   // record bytes the header announced and not yet read
  u64 nestedLeft;  // nested elements the header announced and not yet read
  u32 readFlags;
};

// Reads one array's record and, for a nested array, its elements' records;
// returns the block.
void* readTree(ReadState& st, bool nested) {
  MEM_StackProbe(256);
  if (st.remaining < DA_RECORD_HEADER) ERR_Raise(VA_CHECK_OFFSETS);
  u8 head[DA_RECORD_HEADER];
  st.read(st.context, head, sizeof head);
  u32 size = RT_LoadLE32(head), streamedSlot = RT_LoadLE32(head + 4), n = RT_LoadLE32(head + 8);
  if (size < DA_RECORD_HEADER || (size & 3) || size > st.remaining) ERR_Raise(VA_CHECK_OFFSETS);
  // The whole record is charged at once, so the records of a tree together cannot exceed the total
  // in the stream header.
  st.remaining -= size;
  if ((streamedSlot & 3) || streamedSlot < (nested ? 12u : 4u)) ERR_Raise(VA_CHECK_SLOT_SIZE);
  // The product needs 64 bits: 0x40000000 slots of 4 bytes would wrap to 0 in 32 and pass the
  // check below.
  u64 slotBytes = static_cast<u64>(n) * streamedSlot;
  if (slotBytes > size - DA_RECORD_HEADER) ERR_Raise(VA_CHECK_SLOTS);
  u64 dataBytes = size - DA_RECORD_HEADER - slotBytes;
  if (nested) {
    // Every nested element uses up one of the announced ones, which bounds the depth of the
    // recursion as well as the counts.
    if (n > st.nestedLeft) ERR_Raise(VA_CHECK_COUNT);
    st.nestedLeft -= n;
  }
  u32 S = nested ? streamedSlot + DA_NESTED_SLOT_DROP : streamedSlot;
  // In memory each nested slot is larger by the fields the stream leaves out, so the limit is
  // checked again on the expanded size.
  u64 T = size + (nested ? static_cast<u64>(DA_NESTED_SLOT_DROP) * n : 0);
  if (T > kMaxBlock) ERR_Raise(VA_CHECK_OFFSETS);

  std::vector<u8> slots(static_cast<std::size_t>(slotBytes));
  if (slotBytes) st.read(st.context, slots.data(), static_cast<u32>(slotBytes));
  u64 sum = 0;
  for (u32 i = 0; i < n; i++) {
    sum += RT_Round4<u64>(RT_LoadLE32(slots.data() + static_cast<std::size_t>(i) * streamedSlot));
    if (sum > dataBytes) ERR_Raise(VA_CHECK_OFFSETS);
  }
  // The rounded lengths must fill the data area exactly: lengths 5 and 8 need 8 + 8 = 16 bytes, no
  // more and no fewer.
  if (sum != dataBytes) ERR_Raise(VA_CHECK_OFFSETS);

  u8* b = static_cast<u8*>(MEM_Alloc(static_cast<u32>(T)));
  RT_StoreLE32(b, S);
  RT_StoreLE32(b + 4, n);
  u32 at = VA_HEADER_SIZE + n * S + VA_SENTINEL_SIZE;  // item 0's data
  for (u32 i = 0; i < n; i++) {
    const u8* in = slots.data() + static_cast<std::size_t>(i) * streamedSlot;
    u8* slot = b + VA_HEADER_SIZE + i * S;
    u32 d = RT_LoadLE32(in);
    u32 pos = VA_HEADER_SIZE + i * S;
    if (nested) {
      DynArray* e = reinterpret_cast<DynArray*>(slot);
      std::memset(slot, 0, kCallerAt);
      // Hooks never come from the stream; each element gets the refusing or the empty one
      // according to the read flags.
      e->hook = (st.readFlags & DA_READ_READONLY) ? DA_ReadOnlyHook : DA_EmptyHook;
      e->block = nullptr;
      e->spare = RT_LoadLE32(in + 4);
      e->flags = (RT_LoadLE32(in + 8) & DA_STREAM_FLAGS) | st.readFlags;
      std::memcpy(slot + kCallerAt, in + 12, streamedSlot - 12);
    } else {
      std::memcpy(slot + 4, in + 4, streamedSlot - 4);
    }
    // The offset counts from the slot's own start. It is a multiple of 4, so its low two bits are
    // free for the number of padding bytes: a length of 5 stores 3, and 5 + 3 = 8.
    RT_StoreLE32(slot, (at - pos) | ((0u - d) & 3));
    at += static_cast<u32>(RT_Round4<u64>(d));
  }
  u32 sentinel = VA_HEADER_SIZE + n * S;
  // The sentinel is one more offset word; it leads to the end of the block and so marks where the
  // last item's data stops.
  RT_StoreLE32(b + sentinel, static_cast<u32>(T) - sentinel);
  if (dataBytes) st.read(st.context, b + sentinel + VA_SENTINEL_SIZE, static_cast<u32>(dataBytes));
  ErrorCode rc = VA_Check(reinterpret_cast<VArray*>(b), static_cast<u32>(T));
  if (rc) ERR_Raise(rc);

  if (nested) {
    OwnerFrame frame;
    // The elements' blocks are allocated under this frame and thus belong to the block just read.
    EXC_PushFrame(&frame, b);
    for (u32 i = 0; i < n; i++) {
      DynArray* e = reinterpret_cast<DynArray*>(b + VA_HEADER_SIZE + i * S);
      if (!(e->flags & DA_NOBLOCK)) e->block = readTree(st, e->flags & DA_NESTED);
    }
    EXC_PopFrame(&frame);
  }
  return b;
}

struct MemWriter {
  u8* p;
  u32 size;
  u32 pos;
};

void memWrite(void* context, const void* data, u32 length) {
  MemWriter* w = static_cast<MemWriter*>(context);
  // DA_Write ends with a call that has null data and length 0; here it needs no action.
  if (!data) return;
  // Comparing with the room left avoids the sum pos + length, which could wrap; pos never passes
  // size, so the subtraction cannot.
  if (length > w->size - w->pos) ERR_Raise(VA_CHECK_OFFSETS);
  std::memcpy(w->p + w->pos, data, length);
  w->pos += length;
}

struct MemReader {
  const u8* p;
  u32 size;
  u32 pos;
};

void memRead(void* context, void* buffer, u32 length) {
  MemReader* r = static_cast<MemReader*>(context);
  if (length > r->size - r->pos) ERR_Raise(VA_CHECK_OFFSETS);
  std::memcpy(buffer, r->p + r->pos, length);
  r->pos += length;
}

}  // namespace

void DA_Write(DynArray* da, u32 callerDataLength, DaWriteFn write, void* context) {
  u32 nested = 0;
  // Packing comes first because the header in front needs the total and the element count, and
  // writeTree needs arrays without free room. It changes the array itself, so pointers into its
  // blocks may no longer hold afterwards.
  u64 total =
      static_cast<u64>(DA_Pack(da, &nested)) - static_cast<u64>(DA_NESTED_SLOT_DROP) * nested;
  u8 head[DA_STREAM_HEADER];
  RT_StoreLE32(head, static_cast<u32>(total));
  RT_StoreLE32(head + 4, DA_STREAM_DESC_BYTES);
  RT_StoreLE32(head + 8, nested);
  RT_StoreLE32(head + 12, callerDataLength);
  RT_StoreLE32(head + 16, da->spare);
  RT_StoreLE32(head + 20, da->flags & DA_STREAM_FLAGS);
  write(context, head, sizeof head);
  if (callerDataLength) write(context, reinterpret_cast<u8*>(da) + kCallerAt, callerDataLength);
  writeTree(da, write, context);
  // The empty call tells the writer that the stream is complete.
  write(context, nullptr, 0);
}

void DA_Read(DynArray* da, u32 callerCapacity, u32 readFlags, DaReadFn read, void* context) {
  // Whatever da held before is overwritten, not freed. The caller must provide callerCapacity
  // bytes behind the descriptor; shorter caller data in the stream leaves the rest of them zero.
  std::memset(da, 0, static_cast<std::size_t>(kCallerAt) + callerCapacity);
  readFlags &= DA_READ_HEADER_ONLY | DA_READ_READONLY;
  u8 head[DA_STREAM_HEADER];
  // The first 16 bytes are read alone, so that the announced lengths are checked before anything
  // is read by them.
  read(context, head, 16);
  u32 total = RT_LoadLE32(head), descBytes = RT_LoadLE32(head + 4), nested = RT_LoadLE32(head + 8);
  u32 callerLength = RT_LoadLE32(head + 12);
  if (descBytes != DA_STREAM_DESC_BYTES || callerLength > callerCapacity)
    ERR_Raise(VA_CHECK_OFFSETS);
  read(context, head + 16, DA_STREAM_DESC_BYTES);
  if (callerLength) read(context, reinterpret_cast<u8*>(da) + kCallerAt, callerLength);
  da->spare = RT_LoadLE32(head + 16);
  da->flags = (RT_LoadLE32(head + 20) & DA_STREAM_FLAGS) | readFlags;
  da->hook = (readFlags & DA_READ_READONLY) ? DA_ReadOnlyHook : DA_EmptyHook;
  if (!(da->flags & DA_NOBLOCK)) {
    ReadState st{read, context, total, nested, readFlags & DA_READ_READONLY};
    void* block = readTree(st, da->flags & DA_NESTED);
    // Bytes or elements announced but not used are an error too. The block is stored in da only
    // after both checks, and the initialised mark is set last, so a failed read leaves neither.
    if (st.remaining != 0) ERR_Raise(VA_CHECK_OFFSETS);
    if (st.nestedLeft != 0) ERR_Raise(VA_CHECK_COUNT);
    da->block = block;
  }
  da->flags |= DA_INITIALISED;
}

void* DA_ToBlock(DynArray* da, u32 callerDataLength) {
  u32 nested = 0;
  // This pack only serves to learn the size. DA_Write packs again, finds no free room left and
  // arrives at the same total.
  u64 total =
      static_cast<u64>(DA_Pack(da, &nested)) - static_cast<u64>(DA_NESTED_SLOT_DROP) * nested;
  u64 size = DA_STREAM_HEADER + static_cast<u64>(callerDataLength) + total;
  if (size > kMaxBlock) ERR_Raise(MEM_ERR_TOO_LARGE);
  MemWriter w{static_cast<u8*>(MEM_Alloc(static_cast<u32>(size))), static_cast<u32>(size), 0};
  DA_Write(da, callerDataLength, memWrite, &w);
  return w.p;
}

void DA_FromBlock(DynArray* da, u32 callerCapacity, const void* block, u32 readFlags) {
  // The block's own size is the limit for reading, so the pointer must be to a runtime block, such
  // as one from DA_ToBlock.
  MemReader r{static_cast<const u8*>(block), MEM_Size(block), 0};
  DA_Read(da, callerCapacity, readFlags, memRead, &r);
}

}  // namespace rt
