// td_load.h: table descriptions loaded from the database.
//
// A table's definition is the BLOB of its Object row {type 1, blank company,
// the table's number}: the stored form of td_store.h. DB_TDLoad is the
// object cache's loader of such rows: it makes a compiled TD from the row and
// its stored definition, every length of which is checked first (a damaged
// definition is refused with an error, never read out of bounds). DB_TDGet
// hands out the cached TD of a table, DB_TDGetTemplate a template made from
// the stored definition, for a caller that changes and commits it
// (td_commit.h).
#pragma once

#include "db/objcache.h"
#include "db/td.h"
#include "rt/rt_base.h"

namespace rt {

// The loader of DB_ObjGet for table definitions: a compiled TD (a runtime
// block owned by the innermost frame's owner) from the Object row `key` and
// its stored definition `block`; the row is copied into the TD, which never
// owns the row's BLOB. An empty block gives none (DB_ObjGet then reports
// DB_ERR_NO_DEFINITION). Refusals as DB_TDFromStored raises them, with the
// row as %1.
void* DB_TDLoad(ObjRec* key, void* block);

// The cache entry whose Data is the compiled TD of the table: DB_ObjGet
// (type 1, the number, flags, DB_TDLoad). Flags and the catch protocol are
// DB_ObjGet's: DB_OBJ_NO_READ_CHECK skips the read right, DB_OBJ_PRIVATE_COPY
// hands out a private copy; the caller gives the reference back with
// DB_ObjRelease whenever *out is set.
ErrorCode DB_TDGet(i32 table, ObjCacheEntry** out, u32 flags);
inline TD* DB_TDOfEntry(const ObjCacheEntry* entry) { return static_cast<TD*>(entry->Data); }

// The stored definition of the table as a new template (owned by the
// innermost frame's owner): fields by number, no sentinel, no key data.
// Only DB_OBJ_NO_READ_CHECK of `flags` is used. An error that the caller's
// catch list holds gives null; any other is raised.
TD* DB_TDGetTemplate(i32 table, u32 flags);

}  // namespace rt
