// nc_tabledef.cpp: the table-definition and key requests (0x1C, 0x0A, 0x08,
// 0x07, 0x09, 0x21, 0x1E) and the reading of a failed conversion's reply.
//
// Arguments come from the definition commit and are checked before the
// first byte of a request is written; the conversion's reply comes from the
// server and is read only within itself.
#include "nc/nc_tabledef.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/db_err.h"
#include "db/field.h"
#include "db/recbuf.h"
#include "db/td_commit.h"
#include "db/zerorun.h"
#include "nc/nc_request.h"
#include "nc/nc_stub.h"
#include "rt/byteorder.h"
#include "rt/err.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/varray.h"
#include "types/typ_ref.h"

namespace rt {
namespace {

constexpr u32 kSelectSize = 12;
constexpr u32 kOpWord = 4;

// The reply check, the table context and the select-table prefix; room for
// the prefix and the opcode word that follows.
void beginTableRequest(const NcTableDefTarget& t) {
  NC_BeginRequest(static_cast<u32>(t.td->tableContext), kSelectSize + kOpWord);
  u8 select[kSelectSize] = {NC_OP_SELECT_TABLE, 0, 0, 0};
  RT_StoreLE32(select + 4, static_cast<u32>(t.data->storageNumber));
  RT_StoreLE32(select + 8, t.definitionStamp);
  NC_PutBytes(select, sizeof select);
}

// A queued request of the opcode word alone, or with a key index in bytes 1
// to 3.
void queueKeyRequest(const NcTableDefTarget& t, u8 op, u32 key) {
  beginTableRequest(t);
  NC_PutOpWord(op, static_cast<u8>(key), static_cast<u16>(key >> 8));
  NC_EndRequest();
}

void checkKey(u32 key, u32 lowest) {
  if (key < lowest || key >= DB_MAX_KEYS)
    ERR_RaiseArgs(NC_ERR_KEY_REQUEST, {ArgInt(DB_ARG_NUMBER, key)});
}

// {i16 total; n x {i16 length, u16 source}; i16 0}: whole words, the
// terminator last.
void checkSegmentList(std::span<const u8> list) {
  const u32 n = static_cast<u32>(list.size());
  if (n < 4 || n % 4 != 0 || n > NC_BODY_SIZE || RT_LoadLE16(list.data() + n - 2) != 0)
    ERR_RaiseArgs(NC_ERR_CONVERSION_MAP, {ArgInt(DB_ARG_NUMBER, n)});
}

void putBlock(std::span<const u8> block) {
  NC_PutWord(static_cast<u32>(block.size()));
  NC_PutPadded(block.data(), static_cast<u32>(block.size()));
}

// The old record offset from which the copy map took byte `position` of the
// converted record; -1 when a fill value or nothing lies there.
i32 oldOffsetAt(std::span<const u8> copyMap, u32 position) {
  u32 start = 0;
  for (u32 at = 2; at + 4 <= copyMap.size(); at += 4) {
    const u32 length = RT_LoadLE16(copyMap.data() + at);
    const u32 source = RT_LoadLE16(copyMap.data() + at + 2);
    if (length == 0) break;
    if (position < start + length) {
      if (source >= NC_CONVERT_FILL) return -1;
      const u32 from = source >= NC_CONVERT_SHORTENED ? source - NC_CONVERT_SHORTENED : source;
      return static_cast<i32>(from + position - start);
    }
    start += length;
  }
  return -1;
}

// The normal field of the TD whose stored bytes hold the offset; null when
// none does.
const FieldDesc* fieldHolding(const TD* td, i32 offset) {
  if (offset < 0 || offset >= td->storedSize) return nullptr;
  const u32 slots = DB_TDFieldSlots(td);
  for (u32 i = 0; i + 1 < slots; i++) {
    const FieldDesc* f = DB_TDFieldAt(td, i);
    if ((f->flags & DB_FIELD_CLASS_MASK) == 0 && f->offset <= offset &&
        offset < f->offset + DB_FieldSize(f))
      return f;
  }
  return nullptr;
}

// The rest of a failed conversion's reply: the record word {u16 x, i16 L},
// then L bytes of the zero-run packed old record (padded to 4). Raises the
// server's error with the table data, the record and the field.
[[noreturn]] void raiseConversionFailure(const NcTableDefTarget& t, const TD* oldTD, ErrorCode code,
                                         u32 position, std::span<const u8> copyMap) {
  const i32 length = static_cast<i16>(NC_ReadWord() >> 16);
  if (length <= 0 || static_cast<u32>(length) > NC_ReplyLeft()) {
    NC_DropReply();
    ERR_Raise(NC_ERR_BAD_IMAGE);
  }
  std::vector<u8> packed(static_cast<size_t>(length));
  NC_ReadBytes(packed.data(), static_cast<u32>(length));
  NC_ReplyEnds();

  // The record lives as long as the region the error goes to, which closes
  // after the text is composed.
  OwnerFrame frame;
  EXC_PushFrame(&frame, EXC_TopTry ? EXC_TryBlock(EXC_TopTry) : EXC_TopFrame->owner);
  RecBuf* record = DB_RecBufNew(oldTD);
  EXC_PopFrame(&frame);
  const u32 stored = static_cast<u32>(oldTD->storedSize);
  const u32 got = DB_ZeroRunUnpack(packed, std::span<u8>(DB_RecBufData(record), stored));
  if (got != stored && got != static_cast<u32>(oldTD->pkLength)) ERR_Raise(NC_ERR_BAD_IMAGE);
  DB_TDConvertRecord(oldTD, record, 0, got != stored);

  ObjRec obj;
  std::memcpy(&obj, t.data, sizeof obj);
  DbRecRef ref;
  DB_RecRefTD(&ref, oldTD, 0, record);
  if (const FieldDesc* f = fieldHolding(oldTD, oldOffsetAt(copyMap, position)))
    DB_Raise(code, {DB_ArgObjRec(DB_ARG_TABLE, &obj), DB_ArgRecRef(DB_ARG_KEY, &ref),
                    DB_ArgFieldDesc(DB_ARG_FIELD, f)});
  DB_Raise(code, {DB_ArgObjRec(DB_ARG_TABLE, &obj), DB_ArgRecRef(DB_ARG_KEY, &ref)});
}

// ---- the definition commit's requests -------------------------------------------------

NcTableDefTarget targetOf(const DbDefinitionTarget& t) {
  const ValueRef& ref = t.newTD->obj.definition;
  return {t.newTD, t.dataRow, TYP_RefHandle(ref.word0, ref.word1)};
}

std::span<const u8> mapBytes(const DbSegmentMap& map) {
  const u32 n = std::min<u32>(DB_SegmentMapBytes(&map), sizeof map.list);
  return {reinterpret_cast<const u8*>(map.list), n};
}

void storeTableDef(const DbDefinitionTarget& t) { NC_StoreTableDef(targetOf(t)); }

void convertTableData(const DbDefinitionTarget& t, const DbTDChange& c) {
  NC_ConvertTableData(targetOf(t), t.oldTD,
                      {c.fill, std::min<u32>(c.fillLength, DB_CONVERT_BUFFER)},
                      {c.empty, std::min<u32>(c.emptyLength, DB_CONVERT_BUFFER)},
                      mapBytes(c.copyMap), mapBytes(c.checkMap));
}

void dropKey(const DbDefinitionTarget& t, u32 oldKey) { NC_DropKey(targetOf(t), oldKey); }
void resizeKeys(const DbDefinitionTarget& t) { NC_ResizeKeys(targetOf(t)); }
void renumberKeys(const DbDefinitionTarget& t, const u8* keyMap) {
  NC_RenumberKeys(targetOf(t), std::span<const u8, NC_KEY_MAP_SIZE>(keyMap, NC_KEY_MAP_SIZE));
}
void buildKey(const DbDefinitionTarget& t, u32 newKey) { NC_BuildKey(targetOf(t), newKey); }

}  // namespace

void NC_StoreTableDef(const NcTableDefTarget& t) {
  const auto* layout = static_cast<const VArray*>(t.td->keySegments.block);
  beginTableRequest(t);
  NC_PutOpWord(NC_OP_STORE_TABLEDEF);
  NC_PutPadded(layout, VA_TotalSize(layout));
  NC_EndRequest();
}

void NC_ConvertTableData(const NcTableDefTarget& t, const TD* oldTD, std::span<const u8> blockA,
                         std::span<const u8> blockB, std::span<const u8> copyMap,
                         std::span<const u8> checkMap) {
  checkSegmentList(copyMap);
  checkSegmentList(checkMap);
  // This request starts the buffer: what is queued goes first.
  if (NcRequestBuffer* b = NC_Buffer(); b && b->mark != b->buffer + NC_HDR_BODY) NC_SendRequest(0);
  beginTableRequest(t);
  NC_PutOpWord(NC_OP_CONVERT_DATA, 0, static_cast<u16>(oldTD->storedSize));
  NC_PutWord(static_cast<u32>(oldTD->pkLength & 0xFFFF) |
             (static_cast<u32>(oldTD->pkSumLength) << 16));
  putBlock(blockA);
  putBlock(blockB);
  putBlock(copyMap);
  putBlock(checkMap);
  NC_EndRequest();
  NC_SendRequest(0);

  const u32 w0 = NC_ReadWord();
  const ErrorCode result = NC_ReadWord();
  if (NC_IsErrorStatus(result)) raiseConversionFailure(t, oldTD, result, w0 >> 16, copyMap);
  NC_ReplyEnds();
}

void NC_DropKey(const NcTableDefTarget& t, u32 oldKey) {
  checkKey(oldKey, 1);
  queueKeyRequest(t, NC_OP_DROP_KEY, oldKey);
}

void NC_BuildKey(const NcTableDefTarget& t, u32 newKey) {
  checkKey(newKey, 1);
  queueKeyRequest(t, NC_OP_BUILD_KEY, newKey);
}

void NC_RenumberKeys(const NcTableDefTarget& t, std::span<const u8, NC_KEY_MAP_SIZE> keyMap) {
  bool named[DB_MAX_KEYS] = {};
  for (u32 j = 0; j < DB_MAX_KEYS; j++) {
    const u32 from = RT_LoadLE32(keyMap.data() + 4 + 4 * j);
    if (from >= DB_MAX_KEYS || (j == 0 && from != 0) || (from != 0 && named[from]))
      ERR_RaiseArgs(NC_ERR_KEY_REQUEST, {ArgInt(DB_ARG_NUMBER, j)});
    if (from) named[from] = true;
  }
  u8 request[NC_KEY_MAP_SIZE];
  std::memcpy(request, keyMap.data(), sizeof request);
  const u8 head[4] = {NC_OP_RENUMBER_KEYS, 0, 0, 0};
  std::memcpy(request, head, sizeof head);
  beginTableRequest(t);
  NC_PutBytes(request, sizeof request);
  NC_EndRequest();
}

void NC_ResizeKeys(const NcTableDefTarget& t) { queueKeyRequest(t, NC_OP_RESIZE_KEYS, 0); }

void NC_RemoteKeyMaintenance(const NcTableDefTarget& t, u32 key) {
  checkKey(key, 0);
  queueKeyRequest(t, NC_OP_KEY_MAINTENANCE, key);
}

void NC_InstallDefinitionRequests() {
  DB_DefinitionRequests = {.storeTableDef = storeTableDef,
                           .convertTableData = convertTableData,
                           .dropKey = dropKey,
                           .resizeKeys = resizeKeys,
                           .renumberKeys = renumberKeys,
                           .buildKey = buildKey};
}

}  // namespace rt
