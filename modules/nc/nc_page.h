// nc_page.h: the slotted page inside the server's key pages: a 12-byte
// header, an array of fixed-size slots growing upward from it and the slots'
// data growing downward from the page's end. The check guards every page a
// reply brings (it is outside input); the editing operations build pages for
// the engine and the tests and trust their caller's room check.
//
// Header (little-endian): i16 count, i16 slot size (the slot's 4-byte head
// included), u16 page size, u16 free (all unused bytes, holes included), u16
// data start, u16 contiguous free (between the slot array and data start).
// Slot: u16 data length, u16 data offset from the slot's first byte, then
// slot size - 4 bytes of fixed content.
#pragma once

#include "rt/rt_base.h"

namespace rt {

constexpr u32 NC_PAGE_HEADER = 12;
constexpr u32 NC_PAGE_MAX_SLOTS = 1000;
constexpr u32 NC_PAGE_MAX_SLOT_SIZE = 1000;
// The largest page the editing operations take (their scratch copy).
constexpr u32 NC_PAGE_MAX_SIZE = 8192;

// The check's findings (module 0xE9), in the order the check tests them.
constexpr ErrorCode NC_PAGE_ERR_SLOT_SIZE = 0x1E9000A;
constexpr ErrorCode NC_PAGE_ERR_COUNT = 0x1E9000B;
constexpr ErrorCode NC_PAGE_ERR_SIZE = 0x1E9000C;
constexpr ErrorCode NC_PAGE_ERR_FREE = 0x1E9000D;
constexpr ErrorCode NC_PAGE_ERR_DATA_START = 0x1E9000E;
constexpr ErrorCode NC_PAGE_ERR_CONTIGUOUS = 0x1E9000F;
constexpr ErrorCode NC_PAGE_ERR_SLOT_DATA = 0x1E90011;
constexpr ErrorCode NC_PAGE_ERR_FREE_SUM = 0x1E90010;

// 0 when the `size` bytes at page hold a well-formed slotted page, else the
// first finding. Reads nothing outside [page, page + size).
ErrorCode NC_PageCheck(const u8* page, u32 size);

// An empty page: count 0, page size and data start = size, free and
// contiguous free = size - 12.
void NC_PageInit(u8* page, u32 size, u32 slotSize);
// The address of slot `index`.
u8* NC_PageSlot(u8* page, u32 index);
const u8* NC_PageSlot(const u8* page, u32 index);
// The slot's data and its length.
const u8* NC_PageSlotData(const u8* page, u32 index, u32* length);
u32 NC_PageCount(const u8* page);
u32 NC_PageFree(const u8* page);

// Inserts a slot before `index` with `content` (slot size - 4 bytes) and n
// bytes of data, compacting the page first when the contiguous free room is
// short; the caller ensures that free >= n + slot size. Returns the data's
// address.
u8* NC_PageInsert(u8* page, u32 index, const void* content, const void* data, u32 n);
// Removes slot `index`; its data stay as a hole until the next compaction.
void NC_PageDelete(u8* page, u32 index);
// Moves n slots with their data from source index s to destination index d
// (the destination's slot size); the caller ensures the destination's room.
void NC_PageMoveSlots(u8* dest, u32 d, u8* source, u32 s, u32 n);

}  // namespace rt
