// client_stubs.h: the requests of the remote table class and of the database
// object, written through the client's own request buffer (nc_request.h) in
// their wire layouts and read back from its replies, for the tests that run
// the client against the engine: golden packets, sessions through dbm.so and
// the server, crash safety and load. Every piece goes in with NC_PutBytes /
// NC_PutPadded, every reply word comes out with NC_ReadWord / NC_ReadBytes,
// so the buffer's own rules (flushes, lock pairs, the reply read to its end,
// the error mapping) hold as they do for the real stubs.
//
// ClientTable keeps what the remote table object keeps between requests: the
// storage and stamp, the lock pair's slot, the lock state and the read
// position. Reads send the read-position prefix only while the table is not
// locked; a position id of 0 brings a fresh position block, which is read
// before the request's own words.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "db/rec.h"
#include "db/td.h"
#include "db/zerorun.h"
#include "nc/nc_request.h"
#include "rt/byteorder.h"
#include "rt/varray.h"

namespace engtest {

using rt::i32;
using rt::u16;
using rt::u32;
using rt::u8;

inline void PutWord(u32 v) {
  u8 b[4];
  rt::RT_StoreLE32(b, v);
  rt::NC_PutBytes(b, 4);
}
// An opcode word {op, b1, u16 w2}.
inline void PutOp(u8 op, u8 b1 = 0, u16 w2 = 0) { PutWord(op | (u32{b1} << 8) | (u32{w2} << 16)); }
// {u32 L; L bytes zero-run packed, padded with 0xFF}: the packed image of
// plain bytes (a record or key in key form).
inline void PutPackedImage(const std::string& plain) {
  std::vector<u8> out(rt::DB_ZeroRunPackBound(static_cast<u32>(plain.size())) + 4);
  u32 n = rt::DB_ZeroRunPack({reinterpret_cast<const u8*>(plain.data()), plain.size()}, out);
  n = rt::DB_ZeroRunPad(out, n);
  PutWord(n);
  rt::NC_PutBytes(out.data(), n);
}
// A fixed-size text field (database names, user IDs), zero-filled.
inline void PutText(const std::string& s, u32 size) {
  std::string f = s;
  f.resize(size, '\0');
  rt::NC_PutBytes(f.data(), size);
}
// The whole block of a VArray (layouts, filter stores).
inline void PutVArray(const void* block) {
  const auto* va = static_cast<const rt::VArray*>(block);
  rt::NC_PutBytes(va, rt::VA_TotalSize(va));
}
// Reads a record word {u16, i16 L} and L packed bytes; the unpacked bytes
// (empty when they do not unpack).
inline std::string ReadRecordWord() {
  const u32 w = rt::NC_ReadWord();
  const u32 length = (w >> 16) & 0x7FFF;
  std::vector<u8> packed(length);
  rt::NC_ReadBytes(packed.data(), length);
  std::string out(8192, '\0');
  const u32 n = rt::DB_ZeroRunUnpack(packed, std::span(reinterpret_cast<u8*>(out.data()), 8192));
  out.resize(n == rt::DB_ZERORUN_BAD ? 0 : n);
  return out;
}
inline void SkipTiming() {
  u8 t[rt::NC_TIMING_BLOCK_SIZE];
  rt::NC_ReadBytes(t, sizeof t);
}

// ---- database-level requests ----------------------------------------------------------

inline void OpenDatabase(const std::string& name) {
  rt::NC_BeginRequest(0, 4 + rt::NC_NAME_SIZE);
  PutOp(rt::NC_OP_OPEN_DATABASE);
  PutText(name, rt::NC_NAME_SIZE);
  rt::NC_EndRequest();
  rt::NC_SendRequest(0);
}
// Ends the session's write transaction (commit or roll back).
inline void EndTransaction(bool commit, bool timing = false) {
  rt::NC_BeginRequest(0, 8);
  if (timing) PutOp(rt::NC_OP_TIMING);
  PutOp(rt::NC_OP_END_TRANSACTION, commit ? 1 : 0);
  rt::NC_EndRequest();
  rt::NC_SendRequest(0);
  if (timing) SkipTiming();
}

// ---- one table ------------------------------------------------------------------------

struct ClientTable {
  const rt::TD* td = nullptr;
  u32 storage = 0;
  u32 stamp = 0;
  rt::NcPendingTable pending;
  bool locked = false;
  // The read position (sent back while unlocked; id 0: none yet).
  u32 positionId = 0, positionWord = 0, positionCount = 0, positionContext = 0;
  std::array<u32, rt::NC_POSITION_MAX_WORDS> positionWords{};
  bool timing = false;  // send the timing prefix with reads and read its block

  ClientTable(const rt::TD* t, u32 number, u32 definitionStamp)
      : td(t), storage(number), stamp(definitionStamp) {}

  static u16 Total(const u8* segments) { return rt::RT_LoadLE16(segments); }
  u16 imageLength(u32 k) const { return Total(rt::DB_TDKeySegments(td, k)); }
  u16 sumLength(u32 k) const { return Total(rt::DB_TDSumSegments(td, k)); }

  void begin(u32 firstPiece) {
    rt::NC_BeginRequest(static_cast<u32>(td->tableContext), firstPiece);
    if (timing) PutOp(rt::NC_OP_TIMING);
  }
  void select() {
    PutOp(rt::NC_OP_SELECT_TABLE);
    PutWord(storage);
    PutWord(stamp);
  }
  void keyPrefix(u32 k) {
    PutOp(rt::NC_OP_SET_KEY, static_cast<u8>(k), imageLength(k));
    PutWord(sumLength(k) | (u32{imageLength(0)} << 16));
    PutWord(sumLength(0));
    const auto* lists = static_cast<const rt::VArray*>(td->keyFieldLists.block);
    const u32 m = rt::VA_DataLen(lists, 2 * k + 1);
    PutWord(m);
    if (m) rt::NC_PutBytes(rt::DB_TDKeyPositions(td, k), m);
  }
  void filterPrefix(const rt::Rec* filters) {
    if (!filters || !filters->filters.store.block) return;
    PutOp(rt::NC_OP_SET_FILTER, static_cast<u8>(filters->filters.keyFilters),
          static_cast<u16>(filters->filters.plainFilters));
    PutVArray(filters->filters.store.block);
  }
  // The read-position prefix of an unlocked table; a count of 0 goes out as
  // 40 words.
  void positionPrefix() {
    if (locked) return;
    const rt::u8* header = rt::NC_Buffer()->buffer;
    if (positionContext != rt::RT_LoadLE32(header + rt::NC_HDR_REQUEST_CTX)) positionId = 0;
    const u32 n = positionCount ? positionCount : rt::NC_POSITION_MAX_WORDS;
    PutOp(rt::NC_OP_SET_POSITION, static_cast<u8>(n));
    PutWord(positionId);
    PutWord(positionWord);
    for (u32 i = 0; i < n; i++) PutWord(positionWords[i]);
  }
  // After the send: the position block, when one was asked for.
  void readPosition(bool sent) {
    if (!sent || locked || positionId != 0) return;
    const u32 w0 = rt::NC_ReadWord();
    positionId = rt::NC_ReadWord();
    positionWord = rt::NC_ReadWord();
    positionCount = std::min<u32>((w0 >> 8) & 0xFF, rt::NC_POSITION_MAX_WORDS);
    for (u32 i = 0; i < positionCount; i++) positionWords[i] = rt::NC_ReadWord();
    positionContext = rt::RT_LoadLE32(rt::NC_Buffer()->buffer + rt::NC_HDR_REQUEST_CTX);
  }
  void end() {
    if (timing) SkipTiming();
  }

  // -- writes --

  // CREATE_STORAGE (storage 0 in the select prefix); the new number.
  u32 create() {
    rt::NC_BeginRequest(static_cast<u32>(td->tableContext), 16);
    const u32 own = storage;
    storage = 0;
    select();
    storage = own;
    PutOp(rt::NC_OP_CREATE_STORAGE);
    PutVArray(td->keySegments.block);
    rt::NC_EndRequest();
    rt::NC_SendRequest(0);
    rt::NC_ReadWord();
    storage = rt::NC_ReadWord();
    locked = true;
    return storage;
  }
  // A queued LOCK_TABLE; its pair is read by the next exchange.
  void lock() {
    if (locked) return;
    rt::NC_BeginRequest(static_cast<u32>(td->tableContext), 16);
    select();
    PutOp(rt::NC_OP_LOCK_TABLE, 1);
    PutVArray(td->keySegments.block);
    rt::NC_AddPendingTable(&pending);
    rt::NC_EndRequest();
    locked = true;
  }
  // The stamp of a write on this table: -1 while locked for reading only is
  // the remote class's rule; these tests lock for writing and send the last
  // position, or -1 when none is known.
  u32 writeStamp() const { return positionId ? positionId : ~0u; }
  // INSERT, MODIFY (the record in key form) or DELETE (the key-0 image);
  // with a reply wanted it is sent and w1 is returned, else it is queued.
  rt::ErrorCode write(u8 op, const std::string& image, bool replyWanted, u32 permission = 0) {
    rt::NC_BeginRequest(static_cast<u32>(td->tableContext), 24);
    select();
    PutOp(op, replyWanted ? 1 : 0);
    PutWord(writeStamp());
    PutWord(permission);
    PutPackedImage(image);
    rt::NC_EndRequest();
    if (!replyWanted) return 0;
    rt::NC_SendRequest(0);
    rt::NC_ReadWord();
    return rt::NC_ReadWord();
  }
  void deleteAll(u32 key, const rt::Rec* filters, u32 permission = 0) {
    rt::NC_BeginRequest(static_cast<u32>(td->tableContext), 12);
    select();
    keyPrefix(key);
    filterPrefix(filters);
    PutOp(rt::NC_OP_DELETE_ALL, static_cast<u8>(key), imageLength(key));
    PutWord(permission);
    PutWord(locked ? ~0u : positionId);
    rt::NC_EndRequest();
  }
  void dropTable() {
    begin(12);
    select();
    PutOp(rt::NC_OP_DROP_TABLE);
    rt::NC_EndRequest();
    rt::NC_SendRequest(0);
    end();
  }

  // -- reads --

  struct Found {
    char matched = 0;
    i32 steps = 0;
    std::vector<std::string> records;  // key form, as unpacked
  };
  // FIND: `search` as it travels (no "-"/"+" translation here), the key k
  // image (cut or padded by the engine), `count` records at most.
  Found find(const char* search, u32 k, const std::string& keyImage, i32 step = 0,
             const rt::Rec* filters = nullptr, u32 count = 1) {
    begin(12);
    select();
    keyPrefix(k);
    const bool sent = !locked;
    positionPrefix();
    filterPrefix(filters);
    PutOp(rt::NC_OP_FIND, static_cast<u8>(count));
    PutWord(static_cast<u32>(step));
    char s[4] = {};
    std::strncpy(s, search, 3);
    rt::NC_PutBytes(s, 4);
    PutPackedImage(keyImage);
    rt::NC_EndRequest();
    rt::NC_SendRequest(0);
    readPosition(sent);
    Found f;
    const u32 w0 = rt::NC_ReadWord();
    f.steps = static_cast<i32>(rt::NC_ReadWord());
    f.matched = static_cast<char>((w0 >> 16) & 0xFF);
    for (u32 i = 0, n = w0 >> 24; i < n; i++) f.records.push_back(ReadRecordWord());
    end();
    return f;
  }
  // Next(n) as the remote class sends it: ">" with n - 1 further steps, or
  // "<" with n + 1; the signed count of steps made.
  i32 next(i32 n, u32 k, const std::string& keyImage, std::string& record,
           const rt::Rec* filters = nullptr) {
    Found f = find(n > 0 ? ">" : "<", k, keyImage, n > 0 ? n - 1 : n + 1, filters);
    if (!f.matched) return f.steps;
    record = f.records.at(0);
    return n > 0 ? f.steps + 1 : f.steps - 1;
  }
  // The batch read of slot 23: key 0 order, `count` records after the packed
  // primary key (the lowest key when empty).
  std::vector<std::string> readPacked(u32 count, const std::string& after) {
    return after.empty() ? find("=>", 0, std::string(250, '\0'), 0, nullptr, count).records
                         : find(">", 0, after, 0, nullptr, count).records;
  }
  u32 count(u32 k, const rt::Rec* filters = nullptr) {
    positionId = 0;
    begin(12);
    select();
    const bool sent = !locked;
    positionPrefix();
    keyPrefix(k);
    filterPrefix(filters);
    PutOp(rt::NC_OP_COUNT);
    rt::NC_EndRequest();
    rt::NC_SendRequest(0);
    readPosition(sent);
    rt::NC_ReadWord();
    const u32 n = rt::NC_ReadWord();
    end();
    return n;
  }
  // CALC_SUMS (mask: bit i = the key's i-th SumIndex field) or, with record
  // offsets, CALC_FIELD_SUMS; the 12-byte sums.
  std::vector<std::string> sums(u32 k, u32 mask, u32 n, const rt::Rec* filters = nullptr,
                                const std::vector<u16>& offsets = {}) {
    begin(12);
    select();
    keyPrefix(k);
    const bool sent = !locked;
    positionPrefix();
    filterPrefix(filters);
    if (offsets.empty()) {
      PutOp(rt::NC_OP_CALC_SUMS, static_cast<u8>(n));
      PutWord(mask);
    } else {
      PutOp(rt::NC_OP_CALC_FIELD_SUMS, static_cast<u8>(offsets.size()));
      PutWord(static_cast<u32>(4 * offsets.size() + 4));
      for (u16 off : offsets) PutWord(12u | (u32{off} << 16));
      PutWord(0);
    }
    rt::NC_EndRequest();
    rt::NC_SendRequest(0);
    readPosition(sent);
    const u32 length = (rt::NC_ReadWord() >> 16) & 0x7FFF;
    std::string all(length, '\0');
    rt::NC_ReadBytes(all.data(), length);
    std::vector<std::string> out;
    for (u32 at = 0; at + 12 <= length; at += 12) out.push_back(all.substr(at, 12));
    end();
    return out;
  }
  // GET_STATISTICS: the 86 words.
  std::vector<u32> statistics() {
    positionId = 0;
    begin(12);
    select();
    const bool sent = !locked;
    positionPrefix();
    PutOp(rt::NC_OP_GET_STATISTICS);
    rt::NC_EndRequest();
    rt::NC_SendRequest(0);
    readPosition(sent);
    rt::NC_ReadWord();
    std::vector<u32> words(rt::NC_STATISTICS_SIZE / 4);
    for (u32& w : words) w = rt::NC_ReadWord();
    end();
    return words;
  }
  // The end of the write transaction as the table sees it.
  void ended() {
    locked = false;
    positionId = 0;
  }
};

}  // namespace engtest
