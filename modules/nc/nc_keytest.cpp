// nc_keytest.cpp: the key test of the remote class (slot 15): the server
// builds the key's pages (TEST_KEY, which gives the read position of the
// test and the root page), and the walk reads them with READ_PAGE and checks
// each: its header, its slotted page, every entry's image, values, version,
// order and sums, and the sums of every child against its parent's slot.
#include <cstring>
#include <vector>

#include "db/db_tabletest.h"
#include "db/db_util.h"
#include "db/td.h"
#include "db/zerorun.h"
#include "nc/nc_diag.h"
#include "nc/nc_page.h"
#include "nc/nc_remote.h"
#include "nc/nc_stub.h"
#include "rt/exc.h"
#include "rt/paths.h"
#include "rt/str.h"
#include "rt/varray.h"

namespace rt {

namespace {

constexpr u32 kSum = sizeof(DecimalSum);

// An absent segment list or a negative total counts as 0 bytes, so a key without sums gets
// sumLength 0 and the sum loops of the walk do nothing.
u32 segmentTotal(const u8* segments) {
  if (!segments) return 0;
  const i16 total = RT_LoadLEI16(segments);
  return total > 0 ? static_cast<u32>(total) : 0;
}

std::span<const u8> keySegments(const TD* td, u32 key) {
  // The array holds two elements per key, with the key segments at index 2 * key. A key beyond the
  // definition gives an empty span.
  const auto* va = static_cast<const VArray*>(td->keySegments.block);
  if (!va || 2 * key >= VA_Count(va)) return {};
  return {DB_TDKeySegments(td, key), VA_DataLen(va, 2 * key)};
}

DecimalSum loadSum(const u8* p) { return {RT_LoadLE32(p), RT_LoadLE32(p + 4), RT_LoadLE32(p + 8)}; }

// The field of the j-th 12-byte sum of key k: the field at that offset of
// the key's SumIndex segments.
u32 sumField(const TD* td, u32 key, u32 j) {
  const u8* seg = DB_TDSumSegments(td, key);
  const u32 total = segmentTotal(seg);
  u32 at = 0;
  for (u32 s = 0; seg && at < total && s < DB_MAX_SEGMENTS; s++) {
    const u32 length = RT_LoadLE16(seg + 2 + 4 * s);
    const u32 offset = RT_LoadLE16(seg + 4 + 4 * s);
    if (length == 0) break;
    // The segments lie end to end in the sums, and `at` is where segment s starts there. With 12
    // bytes at offset 40 and then 24 bytes at offset 80, sum 2 starts at byte 24, inside the
    // second segment (24 < 12 + 24), and its field offset is 80 + 24 - 12 = 92.
    if (j * kSum < at + length) {
      const u32 wanted = offset + j * kSum - at;
      for (u32 i = 0; i < td->normalCount; i++)
        if (static_cast<u32>(DB_TDFieldAt(td, i)->offset) == wanted)
          return DB_TDFieldAt(td, i)->number;
      return 0;
    }
    at += length;
  }
  return 0;
}

void showProgress(RecTestProgress* progress) {
  if (progress) DB_TestShow(progress);
}

}  // namespace

// Checks a subtree depth first. A level of -1 marks the root, whose header then supplies the
// level; each child must lie exactly one level lower, which also bounds the recursion. Null bounds
// are open. The sums are added to `total` only when the whole subtree passed, so the caller
// provides zeroed sums.
ErrorCode NC_TestKeyWalk(NcKeyWalk& w, u32 page, i32 level, const u8* lower, const u8* upper,
                         DecimalSum* total) {
  // Page 0 is an empty subtree: it has no entries, and its zero sums are still compared with the
  // parent's slot.
  if (page == 0) return 0;
  if (level > static_cast<i32>(NC_KEY_MAX_LEVELS)) return NC_ERR_KEY_LEVEL;
  w.pages++;
  if (w.progress) w.progress->counter += 8;
  std::vector<u8> buffer(NC_KEY_PAGE_SIZE);
  if (const u32 status = NC_ReadServerPage(page, buffer.data(), w.sumLength)) return status;
  const u8* p = buffer.data();
  if (RT_LoadLE32(p + NC_KEYPG_STORAGE) != w.storage) return NC_ERR_KEY_STORAGE;
  // A page written after the read position of the test does not belong to the state being tested.
  if (RT_LoadLE32(p + NC_KEYPG_VERSION) > w.positionId) return NC_ERR_KEY_VERSION;
  const i32 pageLevel = RT_LoadLEI16(p + NC_KEYPG_LEVEL);
  const i32 root = RT_LoadLEI16(p + NC_KEYPG_ROOT);
  if (level < 0) {
    // The root flag must be set on the first page and clear on every page below it.
    if (root == 0 || pageLevel < 0 || pageLevel > static_cast<i32>(NC_KEY_MAX_LEVELS))
      return NC_ERR_KEY_LEVEL;
    level = pageLevel;
  } else if (pageLevel != level || root != 0) {
    return NC_ERR_KEY_LEVEL;
  }
  const u8* slots = p + NC_KEYPG_SLOTS;
  // The slot table is checked before the loops below follow its offsets and sizes.
  if (ErrorCode e = NC_PageCheck(slots, NC_KEY_PAGE_SIZE - NC_KEYPG_SLOTS)) return e;
  if (RT_LoadLEI16(slots + 2) != static_cast<i16>(NC_KEYPG_SLOT_SIZE)) return NC_PAGE_ERR_SLOT_SIZE;

  // Key 0's bottom entries are whole records; they are ordered by their
  // primary-key images, which need not lead the record.
  const bool records = w.key == 0 && level == 0;
  const u32 length = records ? w.recordLength : w.keyLength;
  std::vector<u8> entry(length), order(w.keyLength), previous(w.keyLength);
  const u32 sums = w.sumLength / kSum;
  std::vector<DecimalSum> pageTotal(sums, DecimalSum{0, 0, 0}), childTotal(sums);
  showProgress(w.progress);

  const u32 count = NC_PageCount(slots);
  // The last slot of a bottom page is not walked as an entry: a count of 5 gives four entries. On
  // higher pages each slot leads to a child.
  const u32 walked = level == 0 && count > 0 ? count - 1 : count;
  if (level == 1)
    for (u32 i = 0; i < walked; i++) {
      // The bottom pages are announced together before the first of them is read; the requests are
      // only put into the buffer here, without a send.
      NC_BeginRequest(0, 8);
      NC_PutOpWord(NC_OP_ANNOUNCE_PAGE);
      NC_PutWord(RT_LoadLE32(NC_PageSlot(slots, i) + 4));
      NC_EndRequest();
    }
  const std::span<const u8> key0 = keySegments(w.td, 0);
  bool havePrevious = lower != nullptr;
  if (lower) std::memcpy(previous.data(), lower, w.keyLength);
  for (u32 i = 0; i < walked; i++) {
    u32 size = 0;
    const u8* data = NC_PageSlotData(slots, i, &size);
    const u32 word = RT_LoadLE32(NC_PageSlot(slots, i) + 4);
    const bool hasKey = size > 0;
    if (hasKey) {
      // An entry is its packed image followed by its sums. A smaller size would wrap around in the
      // subtraction below.
      if (size < w.sumLength) return NC_ERR_BAD_IMAGE;
      const u32 got = DB_ZeroRunUnpack({data, size - w.sumLength}, entry);
      if (got != length) return NC_ERR_BAD_IMAGE;
      for (u32 j = 0; j < sums; j++) {
        const DecimalSum s = loadSum(data + size - w.sumLength + j * kSum);
        if (ErrorCode e = DEC_SumValidate(&s)) return e;
      }
      if (records)
        DB_KeyGather(order, entry, key0);
      else
        std::memcpy(order.data(), entry.data(), w.keyLength);
    } else if (level == 0) {
      // A slot without a key is accepted only above the bottom level, where its child takes over
      // the page's own upper bound.
      return NC_ERR_BAD_IMAGE;
    }
    if (level == 0) {
      w.entries++;
      w.entryBytes += size + 8;
      if (ErrorCode e = DB_TDCheckValues(w.td, entry.data(), w.key, &w.field)) return e;
      // In a bottom slot the word is the entry's version; in a higher slot the same word is the
      // child's page number.
      if (word > w.positionId) return NC_ERR_KEY_VERSION;
    }
    if (hasKey && havePrevious) {
      const int c = STR_CompareBytes(order.data(), previous.data(), w.keyLength);
      // Keys must rise strictly, except that the first entry of a bottom page may equal the lower
      // bound handed down. With a separator of 20, the right child may start with 20, but its left
      // neighbour must end below 20.
      if (c < 0 || (c == 0 && !(level == 0 && i == 0))) return NC_ERR_KEY_ORDER;
    }
    if (level > 0) {
      std::fill(childTotal.begin(), childTotal.end(), DecimalSum{0, 0, 0});
      const u8* childUpper = hasKey ? order.data() : upper;
      if (ErrorCode e = NC_TestKeyWalk(w, word, level - 1, havePrevious ? previous.data() : lower,
                                       childUpper, childTotal.data()))
        return e;
      for (u32 j = 0; j < sums; j++) {
        // A slot without a key has no sums to compare, but its child's sums still count towards
        // the page.
        if (hasKey) {
          const DecimalSum s = loadSum(data + size - w.sumLength + j * kSum);
          if (DEC_SumCompare(&s, &childTotal[j]) != 0) {
            w.field = sumField(w.td, w.key, j);
            return NC_ERR_KEY_SUMS;
          }
        }
        DEC_SumAdd(&pageTotal[j], &childTotal[j]);
      }
    } else {
      for (u32 j = 0; j < sums; j++) {
        const DecimalSum s = loadSum(data + size - w.sumLength + j * kSum);
        DEC_SumAdd(&pageTotal[j], &s);
      }
    }
    if (hasKey) {
      previous = order;
      havePrevious = true;
    }
  }
  // The page's last key lies below its upper bound.
  if (upper && havePrevious && previous.data() && walked > 0 &&
      STR_CompareBytes(upper, previous.data(), w.keyLength) <= 0)
    return NC_ERR_KEY_ORDER;
  for (u32 j = 0; j < sums; j++) DEC_SumAdd(&total[j], &pageTotal[j]);
  return 0;
}

// Runs the server's key build and then the walk, and returns the first error met. `outField` is
// set on success and failure alike, and is 0 when no field was blamed.
ErrorCode NC_RemoteTestKey(TableObj* obj, u32 key, u32* outField, RecTestProgress* progress) {
  RemoteTable* t = NC_Remote(obj);
  const TD* td = t->td;
  if (outField) *outField = 0;
  RecStatistics stats{};
  NC_RemoteGetStatistics(obj, &stats);

  NcKeyWalk w;
  w.td = td;
  w.storage = NC_RemoteStorage(t);
  w.key = key;
  w.keyLength = segmentTotal(DB_TDKeySegments(td, key));
  w.recordLength = static_cast<u32>(td->storedSize);
  w.sumLength = segmentTotal(DB_TDSumSegments(td, key));
  w.progress = progress;

  // The server builds the key's pages; its reply gives the read position of
  // the test and the root page.
  NC_RemoteCheckCompany(t);
  NC_RemoteBegin(t, w.storage, 4);
  // The key number is split over the op word: key 0x123 travels as 0x23 in the byte and 0x1 in the
  // 16-bit part.
  NC_PutOpWord(NC_OP_TEST_KEY, static_cast<u8>(key), static_cast<u16>(key >> 8));
  NC_EndRequest();
  NC_SendRequest(0);
  const u32 n = (NC_ReadWord() >> 8) & 0xFF;
  // The count comes from the reply, so it is checked before it drives the reads below.
  if (n > NC_POSITION_MAX_WORDS) NC_RejectReply();
  w.positionId = NC_ReadWord();
  // The position takes n + 1 more words, which the walk does not need; with n = 2, three words are
  // skipped to reach the root page.
  for (u32 i = 0; i <= n; i++) NC_ReadWord();
  const u32 root = NC_ReadWord();
  NC_ReplyEnds();

  // One spare element keeps the array non-empty for a key without sums; a sumLength of 24 gives
  // three elements, of which two are used.
  std::vector<DecimalSum> total(w.sumLength / kSum + 1, DecimalSum{0, 0, 0});
  ErrorCode e = NC_TestKeyWalk(w, root, -1, nullptr, nullptr, total.data());
  // Every record has one entry in every key.
  if (!e && w.entries != stats.words[1]) e = NC_ERR_KEY_COUNT;
  if (outField) *outField = w.field;
  return e;
}

}  // namespace rt
