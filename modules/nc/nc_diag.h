// nc_diag.h: the requests that address no real table: the rows of the
// server's own tables (shown by the record runtime as the virtual tables
// 2000000008 to 2000000010), the echo round trip of the performance table,
// the one-word request of the remote class's slot 16, the page read, and the
// key test of slot 15 with its walk over the server's key pages
// (docs/diagnostics.md).
//
// Every reply is outside input: a row longer than its record, an echo of
// another length or a key page that does not hold together is refused
// (NC_ERR_BAD_REPLY, or the finding of the page check) with nothing written
// out of bounds.
#pragma once

#include "db/rec.h"
#include "nc/nc_proto.h"
#include "rt/rt_base.h"
#include "types/dec.h"
#include "types/dec_sum.h"

namespace rt {

// ---- server rows -------------------------------------------------------------------------

// Request 0x2A: the number of rows of server table `table` (NC_ROWS_*).
u32 NC_CountServerRows(u32 table);
// Request 0x2B, the row callback of the server tables (VTRowFn): the row
// that `relation` (1 to 3 of "=<>", or "-", "+") finds from the key in
// field 1 of `row` (key form). `instance` is the virtual table's instance
// (its VTInstance gives the TD). Found: the row in key form over `row` and
// the matched character; else 0 and `row` unchanged.
u32 NC_ReadServerRow(TableObj* instance, void* row, const char* relation);

// ---- echo and the server word ------------------------------------------------------------

// The bytes after the opcode word of each echo request for a packet of
// `packetSize` bytes when the buffer has `room` free bytes: the smaller of
// packetSize - 28 and room, less 4 (0 when that leaves nothing).
u32 NC_EchoDataSize(u32 packetSize, u32 room);
// Exchanges per second: rounds x 1000 / elapsed ms (rounds when no time
// passed).
u32 NC_RoundTripRate(u32 rounds, u32 elapsedMs);
// Echo requests one after the other for at least NC_ROUND_TRIP_MS on the
// monotonic clock; *out := the exchanges per second.
constexpr u32 NC_ROUND_TRIP_MS = 1000;
void NC_RoundTripTest(Decimal* out, u32 packetSize);
// Request 0x18 (slot 16; the table is not read): the reply's second word.
u32 NC_RemoteServerWord(TableObj* t);

// ---- pages and the key test --------------------------------------------------------------

// Request 0x20: page `page` of the open database into out (NC_KEY_PAGE_SIZE
// bytes); `word` the sum-area length of the key the page belongs to. Returns
// the reply's status word (0: the page came). NC_ERR_NO_DATABASE without an
// open database.
u32 NC_ReadServerPage(u32 page, u8* out, u32 word);

// Findings of the key test (the table's TD and the key as arguments).
constexpr ErrorCode NC_ERR_KEY_SUMS = 0x1138432;     // a sum differs from its child's total
constexpr ErrorCode NC_ERR_KEY_STORAGE = 0x11384A1;  // a page of another table
constexpr ErrorCode NC_ERR_KEY_VERSION = 0x11384AA;  // a page or entry newer than the test
constexpr ErrorCode NC_ERR_KEY_ORDER = 0x11384B0;    // keys out of order
constexpr ErrorCode NC_ERR_KEY_SIZE = 0x11384B9;     // the key's pages against its size
constexpr ErrorCode NC_ERR_KEY_FILL = 0x11384BA;     // the key's fill against its statistics
constexpr ErrorCode NC_ERR_KEY_COUNT = 0x11384BB;    // the entries against the record count
constexpr ErrorCode NC_ERR_KEY_LEVEL = 0x11384E7;    // a page of a wrong level or root flag
// Pages deeper than this are a damaged tree (a root level the server gives).
constexpr u32 NC_KEY_MAX_LEVELS = 32;

// What a walk counts and where its progress goes.
struct NcKeyWalk {
  const TD* td = nullptr;
  u32 storage = 0;
  u32 positionId = 0;    // pages and entries must not be newer
  u32 key = 0;           // the key index
  u32 keyLength = 0;     // the key's image length
  u32 recordLength = 0;  // entries of key 0's bottom pages hold whole records
  u32 sumLength = 0;     // S: 12 bytes per SumIndex field
  u64 entries = 0;       // bottom-level entries counted
  u64 entryBytes = 0;    // their L + 8
  u64 pages = 0;         // pages walked
  u32 field = 0;         // the field of a finding, where it has one
  RecTestProgress* progress = nullptr;
};

// The walk of one page and the tree below it: expected level -1 for the
// root. The page's sums are added to *total (S bytes). 0 or the finding.
ErrorCode NC_TestKeyWalk(NcKeyWalk& walk, u32 page, i32 level, const u8* lower, const u8* upper,
                         DecimalSum* total);
// Slot 15: the consistency test of key `key` of the table: 0 or the first
// finding (the field of a sum finding in *outField).
ErrorCode NC_RemoteTestKey(TableObj* t, u32 key, u32* outField, RecTestProgress* progress);

// Request 0x34, the database's own test (DB_ServerDatabaseTest of the
// database test): NC_ERR_REPLY_LEFT while a request is half built; the
// engine's finding is raised.
void NC_TestDatabase();

}  // namespace rt
