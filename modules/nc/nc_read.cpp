// nc_read.cpp: the read requests of the remote table class: FIND and NEXT,
// COUNT, statistics, the two forms of sums and the batch read of packed
// records, with the key and filter prefixes and the record and key images
// that the write requests use too (see nc_remote.h).
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "db/flt_store.h"
#include "db/recbuf.h"
#include "db/zerorun.h"
#include "nc/nc_remote.h"
#include "rt/byteorder.h"
#include "rt/err.h"
#include "rt/mem.h"
#include "rt/varray.h"

namespace rt {

namespace {

// The i16 total at the head of a segment list (0 for a missing list).
u32 segmentTotal(const u8* segments) {
  if (!segments) return 0;
  const i16 total = RT_LoadLEI16(segments);
  return total > 0 ? static_cast<u32>(total) : 0;
}

const VArray* keyArray(const DynArray& da) { return static_cast<const VArray*>(da.block); }

u32 elementLength(const DynArray& da, u32 element) {
  const VArray* va = keyArray(da);
  return va && element < VA_Count(va) ? VA_DataLen(va, element) : 0;
}

void sendAndReadPosition(RemoteTable* t) {
  NC_EndRequest();
  NC_SendRequest(0);
  NC_ReadPositionReply(t);
}

}  // namespace

void NC_PutKeyPrefix(const TD* td, u32 k) {
  const u32 positions = elementLength(td->keyFieldLists, 2 * k + 1);
  std::vector<u8> b(16 + ((positions + 3) & ~3u), 0);
  b[0] = NC_OP_SET_KEY;
  b[1] = static_cast<u8>(k);
  RT_StoreLE16(b.data() + 2, static_cast<u16>(segmentTotal(DB_TDKeySegments(td, k))));
  RT_StoreLE16(b.data() + 4, static_cast<u16>(segmentTotal(DB_TDSumSegments(td, k))));
  RT_StoreLE16(b.data() + 6, static_cast<u16>(td->pkLength));
  RT_StoreLE16(b.data() + 8, static_cast<u16>(td->pkSumLength));
  RT_StoreLE32(b.data() + 12, positions);
  if (positions) std::memcpy(b.data() + 16, DB_TDKeyPositions(td, k), positions);
  NC_PutBytes(b.data(), static_cast<u32>(b.size()));
}

void NC_PutFilterPrefix(const RecFilterState* f) {
  if (!f || !f->store.block) return;
  const auto* store = static_cast<const VArray*>(f->store.block);
  const u32 size = VA_TotalSize(store);
  std::vector<u8> b(4 + size);
  b[0] = NC_OP_SET_FILTER;
  b[1] = static_cast<u8>(f->keyFilters);
  b[2] = static_cast<u8>(f->plainFilters);
  b[3] = 0;
  std::memcpy(b.data() + 4, store, size);
  NC_PutPadded(b.data(), static_cast<u32>(b.size()));
}

void NC_PutPackedImage(std::vector<u8>& packed, u32 length) {
  length = DB_ZeroRunPad(packed, length);
  if (length == DB_ZERORUN_BAD) ERR_Raise(NC_ERR_REQUEST_TOO_LARGE);
  std::vector<u8> b(4 + length);
  RT_StoreLE32(b.data(), length);
  std::memcpy(b.data() + 4, packed.data(), length);
  NC_PutBytes(b.data(), static_cast<u32>(b.size()));
}

namespace {

void putImage(std::vector<u8>& image) {
  std::vector<u8> packed(DB_ZeroRunPackBound(static_cast<u32>(image.size())));
  const u32 length = DB_ZeroRunPack(image, packed);
  if (length == DB_ZERORUN_BAD) ERR_Raise(NC_ERR_REQUEST_TOO_LARGE);
  NC_PutPackedImage(packed, length);
}

// Sums of a reply {x, i16 L}, L bytes of L / 12 Decimals; at most `room`
// of them, else the reply is refused.
std::vector<Decimal> readSums(u32 room) {
  const i16 length = static_cast<i16>(NC_ReadWord() >> 16);
  if (length < 0 || length % sizeof(Decimal) != 0 ||
      static_cast<u32>(length) / sizeof(Decimal) > room)
    NC_RejectReply();
  std::vector<Decimal> sums(static_cast<u32>(length) / sizeof(Decimal));
  NC_ReadBytes(sums.data(), static_cast<u32>(length));
  NC_EndOfReply();
  return sums;
}

// The positions (bits) of the key's SumIndex fields.
std::vector<u32> sumIndexFields(const TD* td, u32 key) {
  std::vector<u32> out;
  if (key < DB_TDKeyCount(td))
    DB_PropFieldList(DB_KeyProps(DB_TDKeyAt(td, key)), DB_PROP_SUMINDEXFIELDS, &out);
  return out;
}

}  // namespace

// ---- images ----------------------------------------------------------------------------------

namespace {

// The gathered bytes converted to key form by `convert`, then packed.
template <class F>
void putGathered(const RecBuf* buf, const TD* td, std::span<const u8> segments, u32 fill,
                 F&& convert) {
  std::vector<u8> image(segments.size() >= 2 ? segmentTotal(segments.data()) : 0);
  if (fill != NC_FILL_NONE || !buf) {
    std::fill(image.begin(), image.end(), static_cast<u8>(fill == NC_FILL_NONE ? 0 : fill));
  } else {
    const u32 got = DB_KeyGather(
        image, std::span<const u8>(DB_RecBufData(buf), static_cast<u32>(td->recordSize)), segments);
    if (got == DB_ZERORUN_BAD) ERR_Raise(NC_ERR_REQUEST_TOO_LARGE);
    convert(image.data());
  }
  putImage(image);
}

}  // namespace

void NC_PutRecordImage(const RemoteTable* t, const RecBuf* buf) {
  const TD* td = t->td;
  // One segment: the stored part of the record from offset 0.
  u8 segments[8];
  RT_StoreLE16(segments, static_cast<u16>(td->storedSize));
  RT_StoreLE16(segments + 2, static_cast<u16>(td->storedSize));
  RT_StoreLE16(segments + 4, 0);
  RT_StoreLE16(segments + 6, 0);
  putGathered(buf, td, segments, NC_FILL_NONE,
              [td](u8* image) { DB_TDConvertRecord(td, image, 1, 0); });
}

void NC_PutKeyImage(const RemoteTable* t, const RecBuf* buf, u32 key, u32 fill) {
  const TD* td = t->td;
  const u8* segments = DB_TDKeySegments(td, key);
  const u32 length = elementLength(td->keySegments, 2 * key);
  putGathered(buf, td, std::span<const u8>(segments, segments ? length : 0), fill,
              [td, key](u8* image) { DB_TDConvertKey(td, image, 1, key); });
}

void NC_ReadRecordImage(const RemoteTable* t, RecBuf* buf) {
  const TD* td = t->td;
  const i16 length = static_cast<i16>(NC_ReadWord() >> 16);
  if (length < 0) NC_RejectReply();
  std::vector<u8> packed(static_cast<u32>(length));
  NC_ReadBytes(packed.data(), static_cast<u32>(length));
  const u32 stored = static_cast<u32>(td->storedSize);
  std::vector<u8> record(stored);
  const u32 got = DB_ZeroRunUnpack(packed, record);
  if (got == DB_ZERORUN_BAD || (got != stored && got != static_cast<u32>(td->pkLength)))
    ERR_Raise(NC_ERR_BAD_IMAGE);
  DB_TDConvertRecord(td, record.data(), 0, got != stored);
  std::memcpy(DB_RecBufData(buf), record.data(), got);
}

// ---- FIND and NEXT ---------------------------------------------------------------------------

u32 NC_FindRequest(RemoteTable* t, RecBuf* buf, const char* search, u32 key,
                   const RecFilterState* filters, i32* step) {
  NC_RemoteCheckCompany(t);
  const u32 storage = NC_RemoteStorage(t);
  if (!storage) {
    *step = 0;
    return 0;
  }
  // "-" and "+" (first, last) go as "=>" and "=<" from the lowest and the
  // highest key; any other string as it is.
  char sent[4] = {0, 0, 0, 0};
  u32 fill = NC_FILL_NONE;
  char asked = 0;
  if ((search[0] == '-' || search[0] == '+') && search[1] == 0) {
    asked = search[0];
    sent[0] = '=';
    sent[1] = asked == '-' ? '>' : '<';
    fill = asked == '-' ? 0x00 : 0xFF;
  } else {
    for (u32 i = 0; i < 3 && search[i]; i++) sent[i] = search[i];
  }

  NC_RemoteBegin(t, storage, 0);
  NC_PutKeyPrefix(t->td, key);
  NC_PutPosition(t);
  NC_PutFilterPrefix(filters);
  u8 op[12];
  RT_StoreLE32(op, NC_OP_FIND | (1u << 8));
  RT_StoreLE32(op + 4, static_cast<u32>(*step));
  std::memcpy(op + 8, sent, 4);
  NC_PutBytes(op, sizeof op);
  NC_PutKeyImage(t, buf, key, fill);
  sendAndReadPosition(t);

  const u32 w0 = NC_ReadWord();
  *step = static_cast<i32>(NC_ReadWord());
  u32 found = (w0 >> 16) & 0xFF;
  const u32 records = w0 >> 24;
  if (found && (records != 1 || !std::memchr(sent, static_cast<int>(found), std::strlen(sent))))
    NC_RejectReply();
  if (!found && records) NC_RejectReply();
  if (found) {
    NC_ReadRecordImage(t, buf);
    if (asked) found = static_cast<u8>(asked);
  }
  NC_EndOfReply();
  return found;
}

u32 NC_RemoteFind(TableObj* t, RecBuf* buf, const char* search, u32 key,
                  const RecFilterState* filters) {
  i32 step = 0;
  return NC_FindRequest(NC_Remote(t), buf, search, key, filters, &step);
}

i32 NC_RemoteNext(TableObj* t, RecBuf* buf, i32 steps, u32 key, const RecFilterState* filters) {
  // One step is the FIND itself; the server takes the others.
  const bool forward = steps > 0;
  i32 step = forward ? steps - 1 : steps + 1;
  const u32 found = NC_FindRequest(NC_Remote(t), buf, forward ? ">" : "<", key, filters, &step);
  if (!found) return step;
  return forward ? step + 1 : step - 1;
}

// ---- COUNT and statistics ----------------------------------------------------------------------

u32 NC_RemoteCount(TableObj* obj, u32 key, const RecFilterState* filters) {
  RemoteTable* t = NC_Remote(obj);
  NC_RemoteCheckCompany(t);
  const u32 storage = NC_RemoteStorage(t);
  if (!storage) return 0;
  // A fresh position with every count.
  t->positionId = 0;
  NC_RemoteBegin(t, storage, 0);
  NC_PutPosition(t);
  NC_PutKeyPrefix(t->td, key);
  NC_PutFilterPrefix(filters);
  NC_PutOpWord(NC_OP_COUNT, 0, 0);
  sendAndReadPosition(t);
  NC_ReadWord();
  const u32 n = NC_ReadWord();
  NC_EndOfReply();
  return n;
}

void NC_RemoteGetStatistics(TableObj* obj, RecStatistics* out) {
  RemoteTable* t = NC_Remote(obj);
  NC_RemoteCheckCompany(t);
  const u32 storage = NC_RemoteStorage(t);
  if (!storage) {
    std::memset(out, 0, sizeof *out);
    const VArray* keys = keyArray(t->td->keySegments);
    out->words[0] = keys ? VA_Count(keys) / 2 : 0;
    return;
  }
  t->positionId = 0;
  NC_RemoteBegin(t, storage, 0);
  NC_PutPosition(t);
  NC_PutOpWord(NC_OP_GET_STATISTICS, 0, 0);
  sendAndReadPosition(t);
  NC_ReadWord();
  RecStatistics read;
  NC_ReadBytes(&read, sizeof read);
  NC_EndOfReply();
  std::memcpy(out, &read, sizeof read);
}

// ---- sums ------------------------------------------------------------------------------------

void NC_RemoteCalcSums(TableObj* obj, Decimal* sums, u32 mask, u32 count, u32 key,
                       const RecFilterState* filters, const u32* fields) {
  RemoteTable* t = NC_Remote(obj);
  NC_RemoteCheckCompany(t);
  const u32 storage = NC_RemoteStorage(t);
  std::memset(sums, 0, count * sizeof(Decimal));
  if (!storage) return;
  NC_RemoteBegin(t, storage, 0);
  NC_PutKeyPrefix(t->td, key);
  NC_PutPosition(t);
  NC_PutFilterPrefix(filters);
  NC_PutOpWord(NC_OP_CALC_SUMS, static_cast<u8>(std::min<u32>(count, 255)), 0);
  NC_PutWord(mask);
  sendAndReadPosition(t);
  const std::vector<Decimal> got =
      readSums(std::min<u32>(count, static_cast<u32>(std::popcount(mask))));

  // The sums come in ascending bit order of the mask. Without a field list
  // they go out in that order; with one, each field takes the sum of its
  // bit (the position of the field in the key's SumIndex list).
  if (!fields) {
    std::copy(got.begin(), got.end(), sums);
    return;
  }
  const std::vector<u32> sumFields = sumIndexFields(t->td, key);
  for (u32 i = 0; i < count; i++) {
    auto at = std::find(sumFields.begin(), sumFields.end(), fields[i]);
    if (at == sumFields.end()) continue;
    const u32 bit = static_cast<u32>(at - sumFields.begin());
    if (bit >= 32 || !(mask & (1u << bit))) continue;
    const u32 rank = static_cast<u32>(std::popcount(mask & ((1u << bit) - 1)));
    if (rank < got.size()) sums[i] = got[rank];
  }
}

void NC_RemoteCalcFieldSums(TableObj* obj, Decimal* sums, const u16* segments, u32 count, u32 key,
                            const RecFilterState* filters, const u32*) {
  RemoteTable* t = NC_Remote(obj);
  NC_RemoteCheckCompany(t);
  const u32 storage = NC_RemoteStorage(t);
  std::memset(sums, 0, count * sizeof(Decimal));
  if (!storage) return;
  count = std::min<u32>(count, 255);
  NC_RemoteBegin(t, storage, 0);
  NC_PutKeyPrefix(t->td, key);
  NC_PutPosition(t);
  NC_PutFilterPrefix(filters);
  std::vector<u8> b(12 + 4 * count, 0);
  RT_StoreLE32(b.data(), NC_OP_CALC_FIELD_SUMS | (count << 8));
  RT_StoreLE32(b.data() + 4, 4 * count + 4);
  for (u32 i = 0; i < count; i++) {
    RT_StoreLE16(b.data() + 8 + 4 * i, segments[2 * i]);
    RT_StoreLE16(b.data() + 10 + 4 * i, segments[2 * i + 1]);
  }
  NC_PutBytes(b.data(), static_cast<u32>(b.size()));
  sendAndReadPosition(t);
  const std::vector<Decimal> got = readSums(count);
  std::copy(got.begin(), got.end(), sums);
}

// ---- the batch read ---------------------------------------------------------------------------

u32 NC_RemoteReadPacked(TableObj* obj, const u8** images, u32 capacity, const u8* last,
                        u32 lastLength) {
  RemoteTable* t = NC_Remote(obj);
  NC_RemoteCheckCompany(t);
  const u32 storage = NC_RemoteStorage(t);
  if (!storage || !capacity) return 0;
  capacity = std::min<u32>(capacity, 255);
  NC_RemoteBegin(t, storage, 0);
  NC_PutKeyPrefix(t->td, 0);
  NC_PutPosition(t);
  u8 op[12] = {};
  RT_StoreLE32(op, NC_OP_FIND | (capacity << 8));
  op[8] = last ? '>' : '=';
  op[9] = last ? 0 : '>';
  NC_PutBytes(op, sizeof op);
  // Without a key the lowest one: 250 zero bytes, packed.
  std::vector<u8> key(last ? lastLength + 3 : 4);
  if (last) {
    if (lastLength) std::memcpy(key.data(), last, lastLength);
  } else {
    key[0] = 0x00;
    key[1] = DB_ZERORUN_MAX_RUN;
    lastLength = 2;
  }
  NC_PutPackedImage(key, lastLength);
  sendAndReadPosition(t);

  const u32 w0 = NC_ReadWord();
  NC_ReadWord();
  const u32 n = w0 >> 24;
  if (n > capacity) NC_RejectReply();
  // The images live in one block of the object until the next batch.
  std::vector<std::vector<u8>> got(n);
  for (u32 i = 0; i < n; i++) {
    const i16 length = static_cast<i16>(NC_ReadWord() >> 16);
    if (length < 0) NC_RejectReply();
    got[i].resize(4 + static_cast<u32>(length));
    RT_StoreLE32(got[i].data(), static_cast<u32>(length));
    NC_ReadBytes(got[i].data() + 4, static_cast<u32>(length));
  }
  NC_EndOfReply();
  u32 total = 0;
  for (const auto& g : got) total += static_cast<u32>(g.size());
  if (t->batch) MEM_Free(t->batch);
  t->batch = nullptr;
  if (!n) return 0;
  auto* block = static_cast<u8*>(MEM_Alloc(total));
  MEM_SetOwner(block, t);
  t->batch = block;
  for (u32 i = 0, at = 0; i < n; i++) {
    std::memcpy(block + at, got[i].data(), got[i].size());
    images[i] = block + at;
    at += static_cast<u32>(got[i].size());
  }
  return n;
}

}  // namespace rt
