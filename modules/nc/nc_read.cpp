// nc_read.cpp: the read requests of the remote table class: FIND and NEXT,
// COUNT, statistics, the two forms of sums and the batch read of packed
// records, with the key and filter prefixes and the record and key images
// that the write requests use too (see nc_remote.h).
#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/recbuf.h"
#include "db/zerorun.h"
#include "nc/nc_remote.h"
#include "rt/byteorder.h"
#include "rt/err.h"
#include "rt/mem.h"
#include "rt/varray.h"
#include "types/typ.h"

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

namespace {

// Reads a record image of the reply into `record` (room for the stored
// record), converted back from key form; the bytes it holds (the stored
// size, or the primary key's length), else NC_ERR_BAD_IMAGE.
u32 readImage(const RemoteTable* t, std::vector<u8>& record) {
  const TD* td = t->td;
  const i16 length = static_cast<i16>(NC_ReadWord() >> 16);
  if (length < 0) NC_RejectReply();
  // Kept between calls: a scan reads one image per record.
  static std::vector<u8> packed;
  packed.resize(static_cast<u32>(length));
  NC_ReadBytes(packed.data(), static_cast<u32>(length));
  const u32 stored = static_cast<u32>(td->storedSize);
  record.resize(stored);
  const u32 got = DB_ZeroRunUnpack(packed, record);
  if (got == DB_ZERORUN_BAD || (got != stored && got != static_cast<u32>(td->pkLength))) {
    // The records after it are passed over with it.
    if (NcRequestBuffer* b = NC_Buffer(); b && b->buffer) b->read = b->readEnd;
    ERR_Raise(NC_ERR_BAD_IMAGE);
  }
  DB_TDConvertRecord(td, record.data(), 0, got != stored);
  return got;
}

}  // namespace

void NC_ReadRecordImage(const RemoteTable* t, RecBuf* buf) {
  static std::vector<u8> record;
  const u32 got = readImage(t, record);
  std::memcpy(DB_RecBufData(buf), record.data(), got);
}

// ---- records read ahead ----------------------------------------------------------------------

// The records after the one a NEXT delivered, as the same FIND read them,
// and what must still hold for the next NEXT to be served from them.
struct NcReadAhead {
  std::vector<u8> data;   // the records (memory form) one after another
  std::vector<u32> ends;  // where each record ends in data
  u32 next = 0;           // the record the next NEXT serves
  std::vector<u8> last;   // the bytes of the record last delivered
  u32 serial = 0;         // NC_ChangeSerial when they were read
  u32 stamp = 0;          // the table's stamp they were read at
  u32 key = 0;
  u32 keyFilters = 0;
  u32 plainFilters = 0;
  std::vector<u8> filters;  // the filter store as it was sent
  u32 asked = 0;            // the records its last FIND asked for
  bool held = false;        // the fields above describe a scan
  u32 aheadToken = 0;       // the next batch's FIND sent ahead (NC_SendAhead), 0 none
};

namespace {

u32 g_readAhead = 1;
u32 g_askAhead = 1;

constexpr u32 kFirstBatch = 4;
constexpr u32 kMaxBatch = 255;  // the count is one byte of the request
u32 g_batchTop = kMaxBatch;     // the largest batch a scan grows to

std::span<const u8> filterStore(const RecFilterState* f) {
  if (!f || !f->store.block) return {};
  const auto* store = static_cast<const VArray*>(f->store.block);
  return {reinterpret_cast<const u8*>(store), VA_TotalSize(store)};
}

// The scan stands where its records were read: nothing changed since that
// a write could have, the same key, filters and read position, and the
// buffer holds the record last delivered (a buffer the caller changed is
// a position of its own and goes to the engine).
bool sameScan(const RemoteTable* t, const NcReadAhead& a, const RecBuf* buf, u32 key,
              const RecFilterState* f) {
  if (!a.held || a.serial != NC_ChangeSerial() || t->txn.lockState || a.key != key) return false;
  if (!NC_PositionCurrent(t) || t->txn.lastPosition != a.stamp) return false;
  const std::span<const u8> store = filterStore(f);
  if ((f ? f->keyFilters : 0) != a.keyFilters || (f ? f->plainFilters : 0) != a.plainFilters ||
      !std::equal(store.begin(), store.end(), a.filters.begin(), a.filters.end()))
    return false;
  return std::memcmp(DB_RecBufData(buf), a.last.data(), a.last.size()) == 0;
}

// Notes the record now in `buf` as the last delivered.
void delivered(NcReadAhead& a, const RecBuf* buf, u32 length) {
  a.last.assign(DB_RecBufData(buf), DB_RecBufData(buf) + length);
}

// Serves the next record read ahead into `buf`; false when there is none or
// the scan moved.
bool serve(RemoteTable* t, RecBuf* buf, u32 key, const RecFilterState* f) {
  NcReadAhead* a = t->ahead;
  if (!a || a->next >= a->ends.size() || !sameScan(t, *a, buf, key, f)) return false;
  const u32 from = a->next ? a->ends[a->next - 1] : 0;
  const u32 length = a->ends[a->next] - from;
  std::memcpy(DB_RecBufData(buf), a->data.data() + from, length);
  a->next++;
  delivered(*a, buf, length);
  return true;
}

// A record that filters on every primary-key field fix to the values `buf`
// holds is the only one that can pass them: nothing lies beyond it in any
// direction. Text fields are left to the engine (its comparison of them is
// its collation's, not the bytes').
bool onlyRecordInFilters(const RemoteTable* t, const RecBuf* buf, const RecFilterState* f) {
  if (!f || !f->store.block) return false;
  const TD* td = t->td;
  if (DB_TDKeyCount(td) == 0) return false;
  std::vector<u32> pk;
  DB_PropFieldList(DB_KeyProps(DB_TDKeyAt(td, 0)), DB_PROP_KEYFIELDS, &pk);
  if (pk.empty()) return false;
  auto* store = static_cast<VArray*>(f->store.block);
  u32 fixed = 0;
  u8 value[256];
  for (u32 i = 0, n = VA_Count(store); i < n; i++) {
    const auto* e = reinterpret_cast<const FltEntry*>(VA_Slot(store, i));
    if (std::find(pk.begin(), pk.end(), e->field) == pk.end()) continue;
    const FieldDesc* field = DB_TDField(td, e->field, 0);
    if (!field || TYP_TextKind(field->type) == 1 || e->fieldSize > sizeof value) return false;
    if (static_cast<i32>(e->recordOffset) + e->fieldSize > td->storedSize) return false;
    std::memset(value, 0, e->fieldSize);
    if (!DB_FltSingleValue(e, 0, value, DB_FLT_ALL_GROUPS)) continue;
    if (std::memcmp(value, DB_RecBufData(buf) + e->recordOffset, e->fieldSize) != 0) return false;
    fixed++;
  }
  return fixed == pk.size();
}

// The FIND's search as it is sent: "-" and "+" (first, last) go as "=>"
// and "=<" from the lowest and the highest key (*fill the key image's
// byte), any other string as it is; *asked the first-or-last character.
void translateSearch(const char* search, char sent[4], u32* fill, char* asked) {
  *fill = NC_FILL_NONE;
  *asked = 0;
  if ((search[0] == '-' || search[0] == '+') && search[1] == 0) {
    *asked = search[0];
    sent[0] = '=';
    sent[1] = *asked == '-' ? '>' : '<';
    *fill = *asked == '-' ? 0x00 : 0xFF;
  } else {
    for (u32 i = 0; i < 3 && search[i]; i++) sent[i] = search[i];
  }
}

// The FIND request up to its key image, which the caller puts.
void putFind(RemoteTable* t, u32 storage, const char* sent, u32 key, const RecFilterState* filters,
             i32 step, u32 count) {
  NC_RemoteBeginRead(t, storage, 0);
  NC_PutKeyPrefix(t->td, key);
  NC_PutPosition(t);
  NC_PutFilterPrefix(filters);
  u8 op[12];
  RT_StoreLE32(op, NC_OP_FIND | (count << 8));
  RT_StoreLE32(op + 4, static_cast<u32>(step));
  std::memcpy(op + 8, sent, 4);
  NC_PutBytes(op, sizeof op);
}

void askAhead(RemoteTable* t, NcReadAhead& a, u32 storage, const RecFilterState* filters);

// The FIND's reply now in the buffer: the first record into `buf`, the
// others (forward from it, as the engine steps) into the table's records
// read ahead; `replyBytes` the reply's size. Once a scan's batches have
// grown to their top, the next batch is asked for before this one is
// served.
u32 readFound(RemoteTable* t, RecBuf* buf, const char* sent, char asked, u32 storage, u32 key,
              const RecFilterState* filters, i32* step, u32 count) {
  const u32 replyBytes = NC_ReplyLeft();
  NC_ReadPositionReply(t);
  const u32 w0 = NC_ReadWord();
  *step = static_cast<i32>(NC_ReadWord());
  u32 found = (w0 >> 16) & 0xFF;
  const u32 records = w0 >> 24;
  if (found && (records < 1 || records > count ||
                !std::memchr(sent, static_cast<int>(found), std::strlen(sent))))
    NC_RejectReply();
  if (!found && records) NC_RejectReply();
  if (!found) {
    NC_EndOfReply();
    return 0;
  }
  // The records are checked and converted before any reaches the caller.
  static std::vector<u8> record;
  u32 largest = NC_ReplyLeft();
  const u32 got = readImage(t, record);
  largest -= NC_ReplyLeft();
  NcReadAhead* a = t->ahead;
  if (a) {
    a->data.clear();
    a->ends.clear();
    a->next = 0;
    for (u32 i = 1; i < records; i++) {
      static std::vector<u8> more;
      const u32 before = NC_ReplyLeft();
      const u32 length = readImage(t, more);
      largest = std::max(largest, before - NC_ReplyLeft());
      a->data.insert(a->data.end(), more.begin(), more.begin() + length);
      a->ends.push_back(static_cast<u32>(a->data.size()));
    }
  }
  NC_EndOfReply();
  std::memcpy(DB_RecBufData(buf), record.data(), got);
  if (asked) found = static_cast<u8>(asked);
  if (a) {
    a->serial = NC_ChangeSerial();
    a->stamp = t->txn.lastPosition;
    a->key = key;
    a->keyFilters = filters ? filters->keyFilters : 0;
    a->plainFilters = filters ? filters->plainFilters : 0;
    const std::span<const u8> store = filterStore(filters);
    a->filters.assign(store.begin(), store.end());
    a->asked = count;
    a->held = true;
    delivered(*a, buf, got);
    // A batch at the top size that filled its reply (or the count): the
    // scan very likely goes on past it.
    const bool full = records == count || NC_BODY_SIZE - replyBytes < largest;
    if (count == g_batchTop && records > 1 && full && sent[0] == '>' && !sent[1])
      askAhead(t, *a, storage, filters);
  }
  return found;
}

// FIND with `count` records (readFound).
u32 findRequest(RemoteTable* t, RecBuf* buf, const char* search, u32 key,
                const RecFilterState* filters, i32* step, u32 count) {
  NC_RemoteCheckCompany(t);
  const u32 storage = NC_RemoteStorage(t);
  if (!storage) {
    *step = 0;
    return 0;
  }
  char sent[4] = {0, 0, 0, 0};
  u32 fill = NC_FILL_NONE;
  char asked = 0;
  translateSearch(search, sent, &fill, &asked);
  putFind(t, storage, sent, key, filters, *step, count);
  NC_PutKeyImage(t, buf, key, fill);
  NC_EndRequest();
  NC_SendRequest(0);
  return readFound(t, buf, sent, asked, storage, key, filters, step, count);
}

// The FIND of the batch after the one just read, sent ahead over a channel
// that can: the very request the scan's next NEXT sends once this batch is
// used up and nothing changed (">" from the batch's last record, the same
// key, filters, read position and count). Only while the read position is
// current (its reply then holds no position) and the last record is whole.
void askAhead(RemoteTable* t, NcReadAhead& a, u32 storage, const RecFilterState* filters) {
  a.aheadToken = 0;
  if (!g_askAhead || a.ends.empty() || t->txn.lockState || !NC_PositionCurrent(t) ||
      !NC_CanSendAhead())
    return;
  const TD* td = t->td;
  const u32 stored = static_cast<u32>(td->storedSize);
  const u32 from = a.ends.size() > 1 ? a.ends[a.ends.size() - 2] : 0;
  if (a.ends.back() - from != stored) return;
  // The key image as NC_PutKeyImage gathers it from a record buffer; a key
  // outside the stored part leaves the request to the NEXT.
  const u8* segments = DB_TDKeySegments(td, a.key);
  const u32 listLength = elementLength(td->keySegments, 2 * a.key);
  if (!segments || listLength < 2) return;
  std::vector<u8> image(segmentTotal(segments));
  const std::span<const u8> last(a.data.data() + from, stored);
  if (DB_KeyGather(image, last, std::span<const u8>(segments, listLength)) == DB_ZERORUN_BAD)
    return;
  DB_TDConvertKey(td, image.data(), 1, a.key);
  const char sent[4] = {'>', 0, 0, 0};
  putFind(t, storage, sent, a.key, filters, 0, g_batchTop);
  putImage(image);
  NC_EndRequest();
  a.aheadToken = NC_SendAhead();
}

}  // namespace

u32 NC_SetReadAhead(u32 on) {
  const u32 was = g_readAhead;
  g_readAhead = on ? 1 : 0;
  NC_NoteChange();
  return was;
}

u32 NC_SetAskAhead(u32 on) {
  const u32 was = g_askAhead;
  g_askAhead = on ? 1 : 0;
  return was;
}

u32 NC_SetBatchTop(u32 records) {
  const u32 was = g_batchTop;
  g_batchTop = std::clamp<u32>(records, kFirstBatch, kMaxBatch);
  NC_NoteChange();
  return was;
}

void NC_FreeReadAhead(RemoteTable* t) {
  delete t->ahead;
  t->ahead = nullptr;
}

// ---- FIND and NEXT ---------------------------------------------------------------------------

u32 NC_FindRequest(RemoteTable* t, RecBuf* buf, const char* search, u32 key,
                   const RecFilterState* filters, i32* step) {
  if (t->ahead) t->ahead->held = false;
  return findRequest(t, buf, search, key, filters, step, 1);
}

u32 NC_RemoteFind(TableObj* t, RecBuf* buf, const char* search, u32 key,
                  const RecFilterState* filters) {
  i32 step = 0;
  return NC_FindRequest(NC_Remote(t), buf, search, key, filters, &step);
}

i32 NC_RemoteNext(TableObj* obj, RecBuf* buf, i32 steps, u32 key, const RecFilterState* filters) {
  RemoteTable* t = NC_Remote(obj);
  const bool forward = steps > 0;
  if (g_readAhead && steps && onlyRecordInFilters(t, buf, filters)) return 0;
  // One step is the FIND itself; the server takes the others.
  i32 step = forward ? steps - 1 : steps + 1;
  if (!g_readAhead || steps != 1 || t->txn.lockState) {
    const u32 found = NC_FindRequest(t, buf, forward ? ">" : "<", key, filters, &step);
    if (!found) return step;
    return forward ? step + 1 : step - 1;
  }
  if (serve(t, buf, key, filters)) return 1;
  // The batch grows while the scan goes on from where its last one ended.
  if (!t->ahead) t->ahead = new NcReadAhead;
  NcReadAhead& a = *t->ahead;
  const bool goesOn = a.held && a.next == a.ends.size() && sameScan(t, a, buf, key, filters);
  const u32 count =
      goesOn ? std::min<u32>(g_batchTop, std::max<u32>(kFirstBatch, 4 * a.asked)) : kFirstBatch;
  a.held = false;
  const u32 token = a.aheadToken;
  a.aheadToken = 0;
  u32 found = 0;
  if (goesOn && count == g_batchTop && NC_TakeAhead(token)) {
    // The batch asked for ahead: the request this step would send now.
    const char sent[4] = {'>', 0, 0, 0};
    found = readFound(t, buf, sent, 0, NC_RemoteStorage(t), key, filters, &step, count);
  } else {
    found = findRequest(t, buf, ">", key, filters, &step, count);
  }
  if (!found) return step;
  return step + 1;
}

// ---- COUNT and statistics ----------------------------------------------------------------------

u32 NC_RemoteCount(TableObj* obj, u32 key, const RecFilterState* filters) {
  RemoteTable* t = NC_Remote(obj);
  NC_RemoteCheckCompany(t);
  const u32 storage = NC_RemoteStorage(t);
  if (!storage) return 0;
  // A fresh position with every count.
  t->positionId = 0;
  NC_RemoteBeginRead(t, storage, 0);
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
  NC_RemoteBeginRead(t, storage, 0);
  NC_PutPosition(t);
  NC_PutOpWord(NC_OP_GET_STATISTICS, 0, 0);
  sendAndReadPosition(t);
  NC_ReadWord();
  RecStatistics read;
  NC_ReadBytes(&read, sizeof read);
  NC_EndOfReply();
  std::memcpy(out, &read, sizeof read);
}

u32 NC_TableChangeStamp(const Rec* rec, u32* stamp) {
  if (!rec || rec->ops != NC_RemoteTableOps()) return 0;
  RemoteTable* t = NC_Remote(rec->table);
  if (t->txn.lockState || t->noCompany || !NC_RemoteStorage(t)) return 0;
  // The statistics request asks for a fresh read position (the cheapest
  // request that does: one storage lookup and a cursor seek in the engine).
  RecStatistics ignored;
  NC_RemoteGetStatistics(rec->table, &ignored);
  if (!NC_PositionCurrent(t)) return 0;
  *stamp = t->txn.lastPosition;
  return 1;
}

// ---- sums ------------------------------------------------------------------------------------

void NC_RemoteCalcSums(TableObj* obj, Decimal* sums, u32 mask, u32 count, u32 key,
                       const RecFilterState* filters, const u32* fields) {
  RemoteTable* t = NC_Remote(obj);
  NC_RemoteCheckCompany(t);
  const u32 storage = NC_RemoteStorage(t);
  std::memset(sums, 0, count * sizeof(Decimal));
  if (!storage) return;
  NC_RemoteBeginRead(t, storage, 0);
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
  NC_RemoteBeginRead(t, storage, 0);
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
  NC_RemoteBeginRead(t, storage, 0);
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
