// varray.h: packed arrays of variable-length items in one block of fixed size.
//
// A VArray lives in memory that the caller owns; the array never allocates.
// Fixed-size slots grow from the front, the items' data grows from the back,
// the free space lies between. The same bytes are a keyed-file page on disk
// and a dynamic array's element block in its stream form, so the layout is a
// stored format (all words u32 little-endian, offsets from the first byte):
//
//   0          u32 slot size S (a multiple of 4, at least 4)
//   4          u32 count N
//   8 + i*S    slot i: u32 offset word, then S - 4 bytes of the caller's own
//   8 + N*S    u32 sentinel offset word
//   ...        free space
//   D .. T     the data of item 0, item 1, ... item N-1, the last ending at T
//
// Offset word at position P: bits 2-31 are the distance from P to the start
// of the item's data (for the sentinel: to T); bits 0-1 count the pad bytes
// (0-3, zero) that follow the data to make its stored length a multiple of 4.
// The total size T is not stored: it is the sentinel's position plus its word.
//
// Invariants kept by every operation: item data is packed in index order and
// ends at T; every offset word is relative to its own slot. Every test comes
// before the first move, so a raising operation leaves the array unchanged.
// The caller's slot words (S - 4 bytes) must never hold a pointer when the
// array is stored.
#pragma once

#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

// The fixed head of an array; the slots follow it. Operations take the
// address of the array's first byte (4-byte aligned) as a VArray*.
struct VArray {
  u32 slotSize;  // S
  u32 count;     // N
};
static_assert(sizeof(VArray) == 8);
static_assert(offsetof(VArray, slotSize) == 0);
static_assert(offsetof(VArray, count) == 4);

constexpr u32 VA_HEADER_SIZE = 8;            // slot size and count
constexpr u32 VA_SENTINEL_SIZE = 4;          // the sentinel offset word
constexpr u32 VA_MIN_SIZE = 12;              // the smallest total size: head and sentinel
constexpr u32 VA_OFFSET_SIZE = 4;            // the offset word at the front of each slot
constexpr u32 VA_PAD_MASK = 3;               // pad count bits of an offset word
constexpr u32 VA_SIZE_UNKNOWN = 0x80000000;  // VA_Check: total size not known
constexpr u32 VA_CHECK_MAX_SLOT = 4096;      // VA_Check limits when the size is unknown
constexpr u32 VA_CHECK_MAX_COUNT = 8192;

// Raised (module VA_MODULE 0x0A).
constexpr ErrorCode VA_ERR_SIZE = 0x30A0001;   // total size under 12 bytes (init, clear)
constexpr ErrorCode VA_ERR_INDEX = 0x30A0002;  // item index out of range
constexpr ErrorCode VA_ERR_ROOM = 0x30A0003;   // not enough free space
// Returned by VA_Check, never raised.
constexpr ErrorCode VA_CHECK_SLOT_SIZE = 0x10A000A;  // slot size over 4096 or not a multiple of 4
constexpr ErrorCode VA_CHECK_COUNT = 0x10A000B;      // count over 8192
constexpr ErrorCode VA_CHECK_SLOTS = 0x10A000C;      // slot table reaching into the data area
constexpr ErrorCode VA_CHECK_OFFSETS = 0x10A000D;    // offsets out of order or outside the array

inline u32 VA_Count(const VArray* va) { return va->count; }
inline u32 VA_SlotSize(const VArray* va) { return va->slotSize; }

// Makes an empty array of total size T with slot size S. T < 12, or T or S
// not a multiple of 4 (S at least 4), raises VA_ERR_SIZE: the pad bits of the
// offset words need every position to be a multiple of 4.
void VA_Init(VArray* va, i32 totalSize, u32 slotSize);
// Removes all items, keeps T and S; T < 12 raises VA_ERR_SIZE.
void VA_Clear(VArray* va);
u32 VA_TotalSize(const VArray* va);
// Free bytes between the sentinel and the data area (signed).
i32 VA_FreeSpace(const VArray* va);

// Address of slot i (its offset word first); i >= N raises VA_ERR_INDEX.
u8* VA_Slot(VArray* va, u32 i);
// Address of item i's data, null when its length is 0; i >= N raises.
u8* VA_Data(VArray* va, u32 i);
// Length of item i (without pad bytes); i >= N raises.
u32 VA_DataLen(const VArray* va, u32 i);
// Index of the slot at that address: (slot - va - 8) / S.
u32 VA_SlotIndex(const VArray* va, const void* slot);
// Length of the item whose slot is at that address (S taken from the array).
u32 VA_SlotDataLen(const VArray* va, const void* slot);

// Inserts a new item of length n before item i (0 <= i <= N) and returns its
// data address (null when n is 0). The slot's words after the offset word are
// copied from slotImage (the image's first word is not used), or left for the
// caller when it is null; the data is copied from data, or zero-filled when
// it is null. Pad bytes are zero. Needs S + RT_Round4(n) free bytes.
u8* VA_Insert(VArray* va, u32 i, const void* slotImage, const void* data, u32 n);
// Removes item i, its slot and its data.
void VA_Delete(VArray* va, u32 i);
// Changes item i's length in place and returns its data address; added bytes
// are zero.
u8* VA_Resize(VArray* va, u32 i, u32 n);
// Replaces item i's data with n bytes from data (zero-filled growth when data
// is null) and, when slotImage is given, the slot's words after the offset word.
u8* VA_Replace(VArray* va, u32 i, const void* slotImage, const void* data, u32 n);
// Exchanges items i and j: data and the caller's slot words.
void VA_Swap(VArray* va, u32 i, u32 j);
// Moves k items from source index s to the target before index t, removing
// them from the source. Two different arrays of the same slot size (else
// VA_ERR_INDEX).
void VA_MoveItems(VArray* target, u32 t, VArray* source, u32 s, u32 k);
// Moves the data area so that it ends at the new total size. Growing: the
// caller has already grown the memory. Shrinking needs that much free space
// (else VA_ERR_ROOM); the caller shrinks the memory afterwards. The new size
// is a multiple of 4 below 2^31 (else VA_ERR_SIZE).
void VA_SetTotalSize(VArray* va, u32 newTotalSize);

// Inner steps, also offered on their own. No checks: the caller keeps the
// invariants.
// Moves the data of items 0..last (last = -1: none) by `amount` bytes (positive
// towards the end of the array) and adds `amount` to their offset words.
void VA_ShiftData(VArray* va, i32 last, i32 amount);
// Subtracts `amount` from the offset words of the slots after item i (i = -1:
// all slots), sentinel included.
void VA_AdjustOffsets(VArray* va, i32 i, i32 amount);

// 0 when the array is sound, else one of the VA_CHECK_* codes. totalSize is
// VA_SIZE_UNKNOWN when the size is not known. Never raises; with the size
// known it never reads outside [va, va + totalSize), so it is the check for
// arrays of outside origin (pages read from a file, blocks from a stream).
// Beyond the layout rules it also refuses a pad count larger than its item's
// stored length (which would make a negative length).
ErrorCode VA_Check(const VArray* va, u32 totalSize);

}  // namespace rt
