// td_store.h: the stored form of a table description (the stream form of its
// container with the 12 bytes {0x1301, version A, version B}) and its reader.
//
// A stored definition comes from the database and is checked before it is
// used (docs/record-runtime.md lists the checks): a damaged or hostile one is
// refused with an error and leaves nothing allocated, never read out of
// bounds.
#pragma once

#include "db/td.h"
#include "rt/rt_base.h"

namespace rt {

// The stored form of a compiled TD, in a new block of exactly its size (owned
// by the current owner).
void* DB_TDStoreForm(TD* td);

// A compiled TD (owned by the current owner) from `size` bytes of a stored
// definition; `row` (may be null) is the Object row it came from, copied into
// the TD. Refusals: the stream's own check codes (VA_CHECK_*) for a malformed
// stream, DB_ERR_STORED_TYPE_TAG, DB_ERR_STORED_VERSION, and
// DB_ERR_STORED_TD with %7 the number of the check that failed.
TD* DB_TDFromStored(const void* data, u32 size, const ObjRec* row);

// 1 when the `length` bytes at p hold a property TagList that holds
// together: entries in strictly ascending id order, each inside the bytes,
// no link entries, the terminator inside. Null or fewer than 4 bytes: 0.
bool DB_PropListSound(const u8* p, u32 length);

// Checks of DB_ERR_STORED_TD (its %7).
enum class TdCheck : u32 {
  ok = 0,
  header = 1,       // stream header: lengths, nested count, caller data
  shape = 2,        // not three elements with field and key arrays
  tableProps = 3,   // the table property list
  fieldProps = 4,   // a field's property list
  keyProps = 5,     // a key's property list
  sentinel = 6,     // no fields, or the last descriptor is not the sentinel
  fieldNumber = 7,  // a number outside 1..999,999,999, or twice
  fieldType = 8,    // a type no field may have
  offsets = 9,      // not from 0, decreasing, or a size that does not match the type
  order = 10,       // not in the compiled field order, or flags against properties
  limits = 11,      // fields, keys, record or stored size beyond the limits
  keys = 12,        // no key, key 0 disabled, or a key field that cannot be one
};

}  // namespace rt
