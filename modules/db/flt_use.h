// flt_use.h: what the record operations do with a table handle's filters
// once they are set: fitting them to the current key, SETRANGE and key
// ranges, the record test, single values and range bounds, the filters as
// text, the list of filtered fields for key choice, and copies between
// handles.
//
// Preparation (DB_FltPrepare) runs before every use while the filters-to-
// prepare flag is set. It orders the store so that the current key's
// filtered fields come first, in the order of the key's extended field list
// (its own fields, then the primary-key fields it lacks), and gives each of
// them as position its offset inside that key laid out field after field in
// stored form; every other entry gets its record offset. Table classes and
// the matcher read these positions, so they must agree with the key images
// the TD's key segment lists gather. A preparation that fails leaves the flag
// set, so the next operation reports the same error.
#pragma once

#include "db/flt_store.h"
#include "db/rec.h"
#include "db/rechandle.h"  // DB_ERR_OTHER_TABLE
#include "rt/err.h"
#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

// ---- limits, codes and texts -----------------------------------------------------

// The most bytes the store's element block (entries, their TagLists and the
// block's own bookkeeping) may take when it is prepared.
constexpr u32 DB_FLT_STORE_LIMIT = 4000;

constexpr ErrorCode DB_ERR_FILTER_TOO_LONG = 0x1130407;  // %1 Rec, %7 size, %8 the limit
constexpr ErrorCode DB_ERR_NO_LOWER_BOUND = 0x1130408;   // %1 Rec, %2 field reference
constexpr ErrorCode DB_ERR_NO_UPPER_BOUND = 0x1130409;   // %1 Rec, %2 field reference
constexpr ErrorCode DB_ERR_NOT_RANGE = 0x113040A;        // %1 Rec, %2 field reference
// The current key has fewer fields than a key range asks for: %1 Rec, %7 n.
constexpr ErrorCode DB_ERR_KEY_TOO_SHORT = 0x1130015;

// ---- preparation and text ----------------------------------------------------------

// Fits the filters to the current key when the filters-to-prepare flag is
// set; a store larger than DB_FLT_STORE_LIMIT raises DB_ERR_FILTER_TOO_LONG.
void DB_FltPrepare(Rec* rec);

// The filters of the current group as text ("Marked only: Yes, " first for a
// marked-only handle, then "field: filter" joined by ", ", in store order),
// cut to size - 1 characters and 0-terminated; its length.
u32 DB_FltToText(Rec* rec, char* buffer, u32 size);

// ---- setting ranges ----------------------------------------------------------------

// SETRANGE: from null removes the field's filter of the current group; with
// `to` the range "%1..%2", else the single value "%1". Values are taken as
// they are (pattern mode 0: "*", "?" and "@" are ordinary characters).
void DB_FltSetRange(Rec* rec, u32 field, const void* from, const void* to);
// The same with values of another type (Text and Code stand for each other).
void DB_FltSetRangeTyped(Rec* rec, u32 field, TypeCode type, const void* from, const void* to);

// Equality filters on the first n fields of the current key's extended field
// list with the record's values, then removes the current group's filters of
// the list's further fields. A list shorter than n raises
// DB_ERR_KEY_TOO_SHORT, and every filter is compiled before the first is set,
// so a failure leaves the filters as they were.
void DB_FltSetKeyRange(Rec* rec, const RecBuf* record, u32 n);

// ---- reading -----------------------------------------------------------------------

// Fills array with the filtered fields (at most capacity - 1, then a 0):
// those whose filters are equality tests only (over all groups) first in
// store order, then the others in reverse store order. Returns the number
// listed; *equalityCount (when given) the equality-only ones. The store is
// taken as it stands.
u32 DB_FltListFields(const Rec* rec, u32* array, u32 capacity, u32* equalityCount);

// 1 when the record satisfies the filters of every group (only field's when
// field is not 0); FlowFilter filters never exclude a record. FlowField
// filters are tested with the FlowFields calculated into a copy of the
// record (DB_FltRecordMatchesFlowFields, db/flowfield.h).
u32 DB_FltRecordMatches(Rec* rec, const RecBuf* record, u32 field);

// 1 when the entry's filter of group `group` (flags DB_FLT_ALL_GROUPS: all its
// groups together) is exactly one comparison and that an equality test.
// With a value buffer, the value is copied out in memory form; it takes at
// most the field's stored size (a larger one, only in a damaged filter,
// gives 0 and writes nothing).
u32 DB_FltSingleValue(const FltEntry* entry, u16 group, void* value, u32 flags);
// The same for a field of the handle in its current group; 0 when the field
// has no filter.
u32 DB_FltFieldSingleValue(const Rec* rec, u32 field, void* value, u32 flags);

// GETRANGEMIN (min buffer) and GETRANGEMAX (max buffer) of the field's filter
// of the current group (DB_FLT_ALL_GROUPS: of every group). Only "=", ">=",
// "<=", "&" and parentheses make a range; each bound at most once. Raises
// DB_ERR_NO_FILTER, DB_ERR_NOT_RANGE, DB_ERR_NO_LOWER_BOUND or
// DB_ERR_NO_UPPER_BOUND before writing anything. The bounds take at most the
// field's stored size: a larger one (a damaged filter) raises
// DB_ERR_FILTER_DAMAGED.
void DB_FltGetRange(const Rec* rec, u32 field, void* min, void* max, u32 flags);

// ---- copying -----------------------------------------------------------------------

// Copies filters between two handles of the same TD. DB_FLT_ALL_GROUPS:
// everything (groups, flags, counters and a copy of the store); otherwise
// the source's current group replaces the target's current group, field by
// field.
void DB_FltCopy(Rec* to, Rec* from, u32 flags);
// Copies the source field's filter of the source's current group to the
// target field in the target's current group (none there removes the
// target's). A field that is not enabled is passed over; the two fields must
// have one type.
void DB_FltCopyField(Rec* to, Rec* from, u32 toField, u32 fromField);

}  // namespace rt
