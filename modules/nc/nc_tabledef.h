// nc_tabledef.h: the requests that bring a table's stored data up to a new
// definition (store the definition, convert the records, drop, renumber,
// resize and build keys) and the per-key maintenance request of the remote
// table class.
//
// The definition commit (db/td_commit.h) sends them for each company's table
// data through DB_DefinitionRequests (NC_InstallDefinitionRequests), inside its
// write transaction and in this order:
//   NC_StoreTableDef; NC_ConvertTableData when the record layout changed;
//   NC_DropKey for each old key without an equivalent; NC_ResizeKeys when
//   the old definition had fewer keys; NC_RenumberKeys when a kept key moved;
//   NC_ResizeKeys when the old definition had more keys; NC_BuildKey for each
//   new key without an equivalent.
// All but the conversion are queued and leave with the next request sent.
// The conversion sends what is queued first and is answered at once, so that
// a record that cannot be converted is raised before any later key request
// is queued.
//
// Each request addresses one table's data through the select-table prefix
// {0x02, 3 bytes 0; u32 storage number; u32 definition stamp} under the
// definition's table context.
#pragma once

#include <span>

#include "db/td.h"
#include "nc/nc_proto.h"
#include "rt/rt_base.h"

namespace rt {

// The table data a definition request addresses.
struct NcTableDefTarget {
  const TD* td;         // the definition: its key layout block and table context
  const ObjRec* data;   // the table data's Object row: the storage number; %1 of a failure
  u32 definitionStamp;  // sent with the select prefix
};

// A key request or key map that names a key wrongly: key indexes are below
// DB_MAX_KEYS (build and drop from 1), and a key map keeps 0 for key 0 and
// names each old key at most once. %7 the key. Internal error of the caller.
constexpr ErrorCode NC_ERR_KEY_REQUEST = 0x31306B3;
// %7 the size: a conversion map that is not a segment list {i16 total;
// n x {i16 length, u16 source}; i16 0} of 4 + 4n bytes. Internal error.
constexpr ErrorCode NC_ERR_CONVERSION_MAP = 0x31306B4;

// Sources of a conversion's copy map (below 0x4000 an old record offset).
constexpr u16 NC_CONVERT_SHORTENED = 0x4000;  // + an old offset: the field was shortened
constexpr u16 NC_CONVERT_FILL = 0x8000;       // + a position in block A

// Request 0x1C: the definition's key layout block (its first compiled key
// array), stored with the table data. Queued.
void NC_StoreTableDef(const NcTableDefTarget& t);

// Request 0x0A: converts every record of the table data from the old layout
// by the plan the commit composed: block A (the fill values the copy map
// takes from), block B (the values the check map's old bytes must hold), the
// copy map and the check map. When the server cannot convert a record, its
// error is raised with %1 the table data's row, %6 the failing record (in the
// old layout) and %2 the old field at the failing position when one holds it.
void NC_ConvertTableData(const NcTableDefTarget& t, const TD* oldTD, std::span<const u8> blockA,
                         std::span<const u8> blockB, std::span<const u8> copyMap,
                         std::span<const u8> checkMap);

// Requests 0x08 (a key of the old definition) and 0x07 (a key of the new
// one), key index from 1. Queued.
void NC_DropKey(const NcTableDefTarget& t, u32 oldKey);
void NC_BuildKey(const NcTableDefTarget& t, u32 newKey);

// Request 0x09: the key map, entry j (the u32 at byte 4 + 4j) the index in the
// old definition of the key that becomes key j, 0 for a new key and for key
// 0. Its first byte is set to the opcode here. Queued.
void NC_RenumberKeys(const NcTableDefTarget& t, std::span<const u8, NC_KEY_MAP_SIZE> keyMap);

// Request 0x21: the server brings the key set to the key count of the
// definition stored with 0x1C. Queued.
void NC_ResizeKeys(const NcTableDefTarget& t);

// Request 0x1E: maintenance of one key of a locked table (slot 4 of the
// remote table class). Queued.
void NC_RemoteKeyMaintenance(const NcTableDefTarget& t, u32 key);

// Makes these requests the definition commit's (DB_DefinitionRequests of
// db/td_commit.h): each company's table data addressed with the new
// definition and its stamp, the first word of the definition reference in
// the definition's Object row.
void NC_InstallDefinitionRequests();

}  // namespace rt
