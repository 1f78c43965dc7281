// nc_page.cpp: the slotted page of nc_page.h: its check and its editing
// operations (init, slot address, insert with compaction, delete, move).
#include "nc/nc_page.h"

#include <cstring>

#include "rt/byteorder.h"

namespace rt {

namespace {

// Edits and checks pages whose bookkeeping lives in the page bytes themselves, so each edit must
// leave header, slots and data agreeing. Inserts and moves test the contiguous room first and
// rebuild the page when it is short. Compaction in turn runs through init and insert on a scratch
// copy. A delete only closes the slot array and leaves the data as a hole. Slot offsets are
// relative to the slot, so moving a slot means rewriting its offset.
constexpr u32 kCount = 0;
constexpr u32 kSlotSize = 2;
constexpr u32 kSize = 4;
constexpr u32 kFree = 6;
constexpr u32 kDataStart = 8;
constexpr u32 kContiguous = 10;

u32 field(const u8* page, u32 at) { return RT_LoadLE16(page + at); }
i32 signedField(const u8* page, u32 at) { return RT_LoadLEI16(page + at); }
void setField(u8* page, u32 at, u32 v) { RT_StoreLE16(page + at, static_cast<u16>(v)); }
// Adds in signed arithmetic and stores the low 16 bits, so callers must keep the result within 0
// to 65535.
void addField(u8* page, u32 at, i32 delta) {
  setField(page, at, static_cast<u32>(static_cast<i32>(field(page, at)) + delta));
}

u32 slotSize(const u8* page) { return field(page, kSlotSize); }
u32 slotAt(const u8* page, u32 index) { return NC_PAGE_HEADER + index * slotSize(page); }
u32 dataLength(const u8* page, u32 index) { return RT_LoadLE16(page + slotAt(page, index)); }
u32 dataAt(const u8* page, u32 index) {
  return slotAt(page, index) + RT_LoadLE16(page + slotAt(page, index) + 2);
}
// Uses the slot's own address as the base, so call it only once the slot stands at its final
// index.
void setOffset(u8* page, u32 index, u32 absolute) {
  RT_StoreLE16(page + slotAt(page, index) + 2, static_cast<u16>(absolute - slotAt(page, index)));
}

// Moves slots [from, count) by `by` slots (either way); each moved slot's
// offset changes so that it still addresses the same data.
void shiftSlots(u8* page, u32 from, i32 by) {
  // Reads the count before the shift, so callers change kCount afterwards. Nothing moves when
  // `from` is the end of the array, as in an append.
  const u32 n = NC_PageCount(page);
  if (from >= n) return;
  const i32 size = static_cast<i32>(slotSize(page));
  u8* const first = page + slotAt(page, from);
  std::memmove(first + by * size, first, (n - from) * static_cast<u32>(size));
  for (i32 i = 0; i < static_cast<i32>(n - from); i++) {
    u8* slot = first + (i + by) * size;
    // The data stay put while the slot moves, so the offset changes the opposite way: with 12-byte
    // slots and by = 1, offset 500 becomes 488.
    RT_StoreLE16(slot + 2, static_cast<u16>(RT_LoadLE16(slot + 2) - by * size));
  }
}

// The page rebuilt without its holes: every slot's data again downward from
// the end, in slot order.
void compact(u8* page) {
  u8 scratch[NC_PAGE_MAX_SIZE];
  const u32 size = field(page, kSize);
  std::memcpy(scratch, page, size);
  const u32 n = NC_PageCount(scratch);
  // The init wipes count and room, so everything after it reads from the scratch copy. The inserts
  // then find all free room contiguous and do not compact again.
  NC_PageInit(page, size, slotSize(scratch));
  for (u32 i = 0; i < n; i++) {
    const u8* slot = NC_PageSlot(scratch, i);
    NC_PageInsert(page, i, slot + 4, scratch + dataAt(scratch, i), dataLength(scratch, i));
  }
}

}  // namespace

ErrorCode NC_PageCheck(const u8* page, u32 size) {
  if (size < NC_PAGE_HEADER) return NC_PAGE_ERR_SIZE;
  // Read as signed, so values from 0x8000 up turn negative and are refused here.
  const i32 slot = signedField(page, kSlotSize);
  if (slot < 0 || slot > static_cast<i32>(NC_PAGE_MAX_SLOT_SIZE) || slot % 4)
    return NC_PAGE_ERR_SLOT_SIZE;
  const i32 count = signedField(page, kCount);
  if (count < 0 || count > static_cast<i32>(NC_PAGE_MAX_SLOTS)) return NC_PAGE_ERR_COUNT;
  if (field(page, kSize) != size) return NC_PAGE_ERR_SIZE;
  const i64 slots = static_cast<i64>(count) * slot;
  const u32 free = field(page, kFree);
  // The 64-bit arithmetic matters: 1000 slots of 1000 bytes in an 8192-byte page give -991820,
  // which even a free count of 0 exceeds.
  if (free > static_cast<i64>(size) - slots - NC_PAGE_HEADER) return NC_PAGE_ERR_FREE;
  const u32 start = field(page, kDataStart);
  if (start > size || start < slots + NC_PAGE_HEADER) return NC_PAGE_ERR_DATA_START;
  if (field(page, kContiguous) > free) return NC_PAGE_ERR_CONTIGUOUS;
  // Every slot lies inside the page now (start <= size bounds the array).
  i64 used = 0;
  for (i32 i = 0; i < count; i++) {
    const u32 at = NC_PAGE_HEADER + static_cast<u32>(i * slot);
    const u32 length = RT_LoadLE16(page + at);
    const u32 begin = at + RT_LoadLE16(page + at + 2);
    // Both terms come from 16-bit fields and an index already bounded, so the sum cannot wrap in
    // 32 bits.
    if (begin + length > size || begin < start) return NC_PAGE_ERR_SLOT_DATA;
    used += length + slot;
  }
  // The accounts must match exactly: in a 512-byte page, two 12-byte slots with 20 and 30 data
  // bytes use 74, so free must be 426.
  if (static_cast<i64>(size) - NC_PAGE_HEADER - used != free) return NC_PAGE_ERR_FREE_SUM;
  return 0;
}

void NC_PageInit(u8* page, u32 size, u32 slotSizeBytes) {
  setField(page, kCount, 0);
  setField(page, kSlotSize, slotSizeBytes);
  setField(page, kSize, size);
  setField(page, kFree, size - NC_PAGE_HEADER);
  setField(page, kDataStart, size);
  setField(page, kContiguous, size - NC_PAGE_HEADER);
}

u8* NC_PageSlot(u8* page, u32 index) { return page + slotAt(page, index); }
const u8* NC_PageSlot(const u8* page, u32 index) { return page + slotAt(page, index); }

const u8* NC_PageSlotData(const u8* page, u32 index, u32* length) {
  *length = dataLength(page, index);
  return page + dataAt(page, index);
}

u32 NC_PageCount(const u8* page) { return field(page, kCount); }
u32 NC_PageFree(const u8* page) { return field(page, kFree); }

u8* NC_PageInsert(u8* page, u32 index, const void* content, const void* data, u32 n) {
  const u32 size = slotSize(page);
  // Compaction may rewrite the whole page, so `content` and `data` must not point into it. The
  // data start is read only afterwards because it moves too.
  if (field(page, kContiguous) < n + size) compact(page);
  const u32 start = field(page, kDataStart) - n;
  setField(page, kDataStart, start);
  std::memcpy(page + start, data, n);
  shiftSlots(page, index, 1);
  addField(page, kCount, 1);
  u8* slot = NC_PageSlot(page, index);
  std::memcpy(slot + 4, content, size - 4);
  RT_StoreLE16(slot, static_cast<u16>(n));
  // In an empty 512-byte page with 12-byte slots, 20 data bytes start at 492 and slot 0 at 12, so
  // the offset is 480.
  setOffset(page, index, start);
  addField(page, kContiguous, -static_cast<i32>(n + size));
  addField(page, kFree, -static_cast<i32>(n + size));
  return page + start;
}

void NC_PageDelete(u8* page, u32 index) {
  const u32 size = slotSize(page);
  // The length must be read before the shift overwrites this slot. Contiguous room is not raised,
  // so later inserts may compact although the gap has grown.
  addField(page, kFree, static_cast<i32>(dataLength(page, index) + size));
  shiftSlots(page, index + 1, -1);
  addField(page, kCount, -1);
}

void NC_PageMoveSlots(u8* dest, u32 d, u8* source, u32 s, u32 n) {
  // Both pages must use this slot size, and they must be different pages, since the shift in dest
  // would disturb the source indexes.
  const u32 size = slotSize(dest);
  u32 bytes = 0;
  for (u32 i = 0; i < n; i++) bytes += dataLength(source, s + i);
  const u32 needed = n * size + bytes;
  if (field(dest, kContiguous) < needed) compact(dest);
  shiftSlots(dest, d, static_cast<i32>(n));
  addField(dest, kCount, static_cast<i32>(n));
  u32 start = field(dest, kDataStart);
  for (u32 i = 0; i < n; i++) {
    u8* to = NC_PageSlot(dest, d + i);
    const u8* from = NC_PageSlot(source, s + i);
    const u32 length = dataLength(source, s + i);
    // Copies the source's offset too, which means nothing in dest until setOffset replaces it.
    std::memcpy(to, from, size);
    start -= length;
    std::memcpy(dest + start, source + dataAt(source, s + i), length);
    setOffset(dest, d + i, start);
  }
  setField(dest, kDataStart, start);
  addField(dest, kContiguous, -static_cast<i32>(needed));
  addField(dest, kFree, -static_cast<i32>(needed));
  // The source's gap closes; its data stay as holes.
  const u32 count = NC_PageCount(source);
  // Goes upward so that each slot is read before a later step overwrites it. Moving down by two
  // 12-byte slots raises an offset from 400 to 424.
  for (u32 i = s + n; i < count; i++) {
    u8* to = NC_PageSlot(source, i - n);
    std::memmove(to, NC_PageSlot(source, i), slotSize(source));
    RT_StoreLE16(to + 2, static_cast<u16>(RT_LoadLE16(to + 2) + n * slotSize(source)));
  }
  addField(source, kCount, -static_cast<i32>(n));
  addField(source, kFree, static_cast<i32>(needed));
}

}  // namespace rt
