// nc_diag.cpp: the server-row requests (0x2A, 0x2B), the echo round trip
// (0x35), the server word (0x18) and the page read (0x20) of nc_diag.h.
#include "nc/nc_diag.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "db/td.h"
#include "db/vtable.h"
#include "nc/nc_stub.h"
#include "rt/err.h"
#include "rt/osl_raw.h"

namespace rt {

namespace {

// Builds small requests in the shared request buffer, sends each one at once and decodes its
// reply. The order is fixed: begin with the bytes needed, put the opcode word and the arguments,
// send, then take the reply words in sequence. A reply is closed with NC_ReplyEnds, or discarded
// with NC_DropReply before an error about its shape is raised. Rows pass through a converted
// working copy, so the caller's record changes only on success.
constexpr u32 kWord = 4;

void sendNow() {
  NC_EndRequest();
  NC_SendRequest(0);
}

}  // namespace

// ---- server rows -------------------------------------------------------------------------

u32 NC_CountServerRows(u32 table) {
  NC_BeginRequest(0, 2 * kWord);
  NC_PutOpWord(NC_OP_COUNT_ROWS);
  NC_PutWord(table);
  sendNow();
  NC_ReadWord();
  const u32 rows = NC_ReadWord();
  NC_ReplyEnds();
  return rows;
}

u32 NC_ReadServerRow(TableObj* instance, void* row, const char* relation) {
  const TD* td = reinterpret_cast<VTInstance*>(instance)->td;
  const u32 size = static_cast<u32>(td->storedSize);
  // The key fills the first word of the record; a smaller record could not hold it, and size -
  // kWord below would wrap.
  if (size < kWord) ERR_Raise(NC_ERR_BAD_REPLY);
  // The key in memory form, converted on a copy: a row not found stays as
  // it was.
  std::vector<u8> work(static_cast<u8*>(row), static_cast<u8*>(row) + size);
  DB_TDConvertRecord(td, work.data(), 0, 1);
  u8 search[4] = {};
  // At most three characters go into four zeroed bytes, so the relation is sent zero-padded: "<>"
  // becomes 3C 3E 00 00.
  std::memcpy(search, relation, strnlen(relation, 3));

  NC_BeginRequest(0, 4 * kWord);
  NC_PutOpWord(NC_OP_READ_ROW);
  NC_PutWord(static_cast<u32>(td->obj.id));
  NC_PutBytes(work.data(), kWord);
  NC_PutBytes(search, sizeof search);
  sendNow();
  const u32 w0 = NC_ReadWord();
  const u32 w1 = NC_ReadWord();
  const u32 key = NC_ReadWord();
  // The matched character is the second-lowest byte of the first word and the length the high half
  // of the second: w0 = 0x3D00 means '=', w1 = 0x00280000 means 40 bytes.
  const u32 matched = (w0 >> 8) & 0xFF;
  const u32 length = w1 >> 16;
  if (!matched) {
    NC_ReplyEnds();
    return 0;
  }
  // A matched value of 0 has to be handled before this test, because strchr would find the
  // terminator for it.
  if (length > size - kWord || !std::strchr(relation, static_cast<int>(matched))) {
    NC_DropReply();
    ERR_Raise(NC_ERR_BAD_REPLY);
  }
  // Clearing first leaves zeros, not remains of the search record, behind a row shorter than the
  // record.
  std::fill(work.begin(), work.end(), 0);
  RT_StoreLE32(work.data(), key);
  NC_ReadBytes(work.data() + kWord, length);
  NC_ReplyEnds();
  DB_TDConvertRecord(td, work.data(), 1, 0);
  std::memcpy(row, work.data(), size);
  return matched;
}

// ---- echo and the server word ------------------------------------------------------------

u32 NC_EchoDataSize(u32 packetSize, u32 room) {
  const u32 d = std::min(packetSize > NC_HEADER_SIZE ? packetSize - NC_HEADER_SIZE : 0, room);
  // Rounds down to whole words: packetSize 1030 with ample room gives 1002, less 4 is 998, so 996.
  return d > kWord ? (d - kWord) & ~3u : 0;
}

u32 NC_RoundTripRate(u32 rounds, u32 elapsedMs) {
  if (elapsedMs == 0) return rounds;
  // The product is taken in 64 bits, since more than 4294967 rounds times 1000 would overflow 32.
  return static_cast<u32>(u64{rounds} * 1000 / elapsedMs);
}

void NC_RoundTripTest(Decimal* out, u32 packetSize) {
  NC_BeginRequest(0, kWord);
  NcRequestBuffer* b = NC_Buffer();
  // The test starts on an empty buffer.
  if (b->mark != b->buffer + NC_HDR_BODY) NC_SendRequest(0);
  const u32 room = static_cast<u32>(b->buffer + NC_BUFFER_SIZE - b->write);
  // The size also travels in a 16-bit field of the opcode word; 0xFFFC is the largest multiple of
  // four that fits.
  const u32 d = std::min<u32>(NC_EchoDataSize(packetSize, room), 0xFFFC);
  std::vector<u8> data(d, 0);
  const u32 start = OSL_TickCount();
  u32 rounds = 0, elapsed = 0;
  do {
    NC_BeginRequest(0, kWord + d);
    NC_PutOpWord(NC_OP_ECHO, 0, static_cast<u16>(d));
    NC_PutBytes(data.data(), d);
    sendNow();
    // Only the length of the echo is compared, not its bytes.
    if (NC_ReplyLeft() != kWord + d) {
      NC_DropReply();
      ERR_Raise(NC_ERR_BAD_REPLY);
    }
    NC_DropReply();
    rounds++;
    // The unsigned difference stays right when the 32-bit tick count wraps.
    elapsed = OSL_TickCount() - start;
  } while (elapsed < NC_ROUND_TRIP_MS);
  DEC_FromInt(out, static_cast<i32>(std::min<u32>(NC_RoundTripRate(rounds, elapsed), 0x7FFFFFFF)));
}

u32 NC_RemoteServerWord(TableObj*) {
  NC_BeginRequest(0, kWord);
  NC_PutOpWord(NC_OP_SERVER_WORD);
  sendNow();
  NC_ReadWord();
  const u32 word = NC_ReadWord();
  NC_ReplyEnds();
  return word;
}

// ---- pages -------------------------------------------------------------------------------

u32 NC_ReadServerPage(u32 page, u8* out, u32 word) {
  const NcRequestBuffer* b = NC_Buffer();
  if (!b || !b->databaseOpen) ERR_Raise(NC_ERR_NO_DATABASE);
  NC_BeginRequest(0, 3 * kWord);
  NC_PutOpWord(NC_OP_READ_PAGE);
  NC_PutWord(word);
  NC_PutWord(page);
  sendNow();
  NC_ReadWord();
  NC_ReadWord();
  // The page bytes are read whatever the status says, so the caller must test the result before
  // using out.
  const u32 status = NC_ReadWord();
  NC_ReadBytes(out, NC_KEY_PAGE_SIZE);
  NC_ReplyEnds();
  return status;
}

// ---- the database's own test -------------------------------------------------------------

void NC_TestDatabase() {
  NcRequestBuffer* b = NC_Buffer();
  if (b && b->mark != b->write) ERR_Raise(NC_ERR_REPLY_LEFT);
  NC_BeginRequest(0, kWord);
  NC_PutOpWord(NC_OP_TEST_DATABASE);
  sendNow();
  NC_ReplyEnds();
}

}  // namespace rt
