// td_commit.h: committing a table description: a new table from a template,
// or a change of an existing one with the conversion of its stored data.
//
// DB_TDCommit validates the template, checks the user's rights on the
// change, writes the definition row of the Object table (INSERT, or MODIFY
// when the row exists, through the record writes and their object checks),
// and then, in every company that holds data of the table, asks the database
// to store the new definition, convert the records and rebuild the keys.
// Those requests belong to the server access, which this module cannot call:
// they are the table DB_DefinitionRequests, whose defaults refuse, so that
// the server access installs the real ones.
//
// Everything the commit raises before the definition row is written leaves
// the database as it was: validation, the fixed layouts of the security
// tables, the grant check, and the checks of the table-data rows against
// the new definition all come first. Later failures (a refused write, a
// conversion the database refuses) leave the earlier writes to the rollback
// of the caller's write transaction, inside which every commit runs.
//
// Conversion plan (sent with the conversion request, byte-exact):
// - copy map: how each new stored record is made, segment by segment, as
//   {length, source}; a source below 0x4000 is an offset in the old stored
//   record, 0x4000 + offset the old bytes at that offset copied into a field
//   that became shorter, 0x8000 + position bytes of the fill buffer;
// - check map: old-record segments that must equal the next bytes of the
//   empty-value buffer (a dropped field, the cut part of a shortened one,
//   a field whose type changed), else the record is refused;
// - fill and empty-value buffers: stored-form values, at most 4000 bytes.
// Both maps are {u32 capacity 500, u32 count, i16 total length, {i16
// length, u16 source}..., 0}; sources of 0x8000 and above do not fit an i16
// and are read as u16.
//
// Key map (byte-exact, 164 bytes): byte 0 the renumber opcode 0x09, bytes
// 1-3 zero, then 40 u32 entries from byte 4: entry j (at 4 + 4j) is the old
// index of the key that becomes key j, 0 when key j has no old counterpart;
// entry 0 (the primary key) is always 0.
#pragma once

#include <cstddef>
#include <vector>

#include "db/rec.h"
#include "db/td.h"
#include "rt/rt_base.h"

namespace rt {

// ---- flags, codes ---------------------------------------------------------------------

// Commit flags. They are passed on to the write of the definition row,
// where 0x20 is DB_WR_NORIGHTS and 0x800 DB_WR_ACCESSOPT of rec_write.h.
constexpr u32 DB_COMMIT_KEEP_STAMP = 0x10;  // the row keeps its date, time and modified flag
constexpr u32 DB_COMMIT_NO_RIGHTS = 0x20;   // no grant check, no rights checks on the row
// The built-in definitions commit with DB_COMMIT_NO_RIGHTS; copies and
// renumbering with this.
constexpr u32 DB_COMMIT_INTERNAL = 0x31;

// %1 the TD, %2 the field, %3 the property, %5 the value it must have: a
// table of fixed layout (2000000002 to 2000000006) differs from it.
constexpr ErrorCode DB_ERR_FIXED_LAYOUT = 0x113055D;
// %1 the object key: a table-data row without a company, while the table
// keeps its data per company.
constexpr ErrorCode DB_ERR_DATA_NEEDS_COMPANY = 0x113047A;
// %1 the TD: its data would be kept for all companies together, while more
// than one company holds data of it.
constexpr ErrorCode DB_ERR_DATA_IN_COMPANIES = 0x1130590;

// ---- the conversion plan ---------------------------------------------------------------

constexpr u32 DB_MAP_CAPACITY = 500;
constexpr u16 DB_MAP_SHORTENED = 0x4000;  // source: old bytes into a shortened field
constexpr u16 DB_MAP_FILL = 0x8000;       // source: bytes of the fill buffer
struct DbSegmentMap {
  u32 capacity;  // DB_MAP_CAPACITY
  u32 count;     // entries
  // [0] the total length, then {length, source} per entry, then 0.
  u16 list[1 + 2 * DB_MAP_CAPACITY + 1];
};
static_assert(sizeof(DbSegmentMap) == 2012);
static_assert(offsetof(DbSegmentMap, list) == 8);
// The bytes of the list as the database takes them: the total, the
// entries and the closing 0 (4 + 4 x count).
inline u32 DB_SegmentMapBytes(const DbSegmentMap* map) { return 4 + 4 * map->count; }

constexpr u32 DB_CONVERT_BUFFER = 4000;
constexpr u32 DB_KEYMAP_SIZE = 164;
constexpr u8 DB_KEYMAP_OPCODE = 0x09;

// What changes between an old and a new definition. In-memory only.
struct DbTDChange {
  u32 convert;  // the records must be converted
  DbSegmentMap copyMap;
  DbSegmentMap checkMap;
  u32 fillLength;
  u32 emptyLength;
  u8 fill[DB_CONVERT_BUFFER];
  u8 empty[DB_CONVERT_BUFFER];
  u32 unchangedCount;  // fields of the same number, type and size
  u32 unchanged[DB_MAX_NORMAL_FIELDS];
  u8 keyMap[DB_KEYMAP_SIZE];
  u32 renumber;   // a kept key has another index now
  u64 dropKeys;   // bit i: old key i is dropped
  u64 buildKeys;  // bit j: new key j is built
};
static_assert(DB_MAX_KEYS <= 64, "the key sets are bits of a u64");

// Fills *out (zeroed first) with the conversion of records and keys from
// `oldTD` to `newTD` (both compiled). A map with more than 500 entries, or a
// buffer past 4000 bytes, raises DB_ERR_SEGMENTS_MANY.
void DB_TDPlanChange(const TD* oldTD, const TD* newTD, DbTDChange* out);
// The entry j of a key map.
u32 DB_KeyMapEntry(const u8* keyMap, u32 j);

// ---- the database side ------------------------------------------------------------------

// The table data of one company that a request is for.
struct DbDefinitionTarget {
  Rec* rec;               // the table opened in that company, every right
  const ObjRec* dataRow;  // its table-data row of the Object table
  const TD* newTD;        // the definition just committed, as the database has it
  const TD* oldTD;        // the definition before
};

// The requests of a commit, made for each company in this order: store
// the definition, convert the records (when needed), drop keys (old index,
// ascending), resize the key set (when it grows), renumber the keys (the
// key map), resize (when it shrinks), build keys (new index, ascending).
// Each raises what the database refuses. Defaults: DB_ERR_NOT_SUPPORTED
// with %1 the Rec, so that nothing is taken as done without a database.
struct DbDefinitionRequests {
  void (*storeTableDef)(const DbDefinitionTarget& target);
  void (*convertTableData)(const DbDefinitionTarget& target, const DbTDChange& change);
  void (*dropKey)(const DbDefinitionTarget& target, u32 oldKey);
  void (*resizeKeys)(const DbDefinitionTarget& target);
  void (*renumberKeys)(const DbDefinitionTarget& target, const u8* keyMap);
  void (*buildKey)(const DbDefinitionTarget& target, u32 newKey);
};
extern DbDefinitionRequests DB_DefinitionRequests;
const DbDefinitionRequests& DB_DefinitionRequestDefaults();

// ---- the commit -------------------------------------------------------------------------

// Creates or changes the table of the template (which is not changed);
// raises on every failure, noting in `note` (may be null) what validation
// blames. Needs a write transaction.
void DB_TDCommit(const TD* tpl, u32 flags, TDErrorNote* note);

// The commit of a changed definition that a MODIFY of a Table object makes
// instead of writing the row (DbWriteSeams.commitDefinition): the row's
// loaded definition is read as a stored definition, made a template and
// committed with the flags.
void DB_TDCommitFromRow(Rec* rec, RecBuf* row, u32 flags);

// The table-data rows (type 0) of the table, in every company (read from
// the Object table with a read lock; their definition references empty).
std::vector<ObjRec> DB_TDDataRows(i32 table);
// Deletes the Object row `row` with the write flags and, when `now` is
// given, inserts that row in its place.
void DB_ObjRowRewrite(const ObjRec& row, const ObjRec* now, u32 flags);

}  // namespace rt
