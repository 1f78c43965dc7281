// rec_key.h: the keys of a table handle (choosing the current key and its
// order, questions about a table's keys, per-key requests), its view (key,
// order and filters saved as a tag list and restored), INIT and CLEAR of
// record buffers, and the choice of the key that serves the filters best.
//
// Every change of the current key or of the order adds 1 to the Rec's
// change counter and calls the change callback (DB_CHANGE_KEY,
// DB_CHANGE_ORDER); a key change also sets the filters-to-prepare flag,
// because the filters are fitted to the current key. Selecting the key that
// is already current changes nothing.
//
// Field lists are 0-terminated u32 field numbers; the lists handed out point
// into the TD and live as long as it does.
#pragma once

#include <initializer_list>
#include <span>

#include "db/rec.h"
#include "db/td.h"
#include "rt/rt_base.h"
#include "types/dt.h"

namespace rt {

// Flags of key selection and key counting.
constexpr u32 DB_KEY_ANY_STATE = 0x100;  // disabled keys count too
constexpr u32 DB_KEY_BEST = 0x2000;      // the key with the fewest fields beyond the given ones

// The reduced list of a failed search holds at most this many fields.
constexpr u32 DB_KEY_REDUCED_MAX = DB_MAX_KEY_FIELDS;

// ---- key selection --------------------------------------------------------------------

// The first key whose extended field list begins with the given fields in
// their order (key 0 for a null or empty list). When none does, the search
// is repeated with the enabled fields of the list alone. No key: the caught
// DB_ERR_NO_KEY when DB_CatchList holds it, else raised (%1 the Rec, %6 the
// reduced list). A field number the table lacks raises DB_ERR_NO_FIELD.
ErrorCode DB_RecFindKey(Rec* rec, const u32* fields, u32* outKey, u32 flags);
// The same with the best-key rule (DB_KEY_BEST).
ErrorCode DB_RecFindKeyBest(Rec* rec, const u32* fields, u32* outKey, u32 flags);
// 1 when DB_RecFindKey finds a key for the list; never raises DB_ERR_NO_KEY.
u32 DB_RecHasKey(Rec* rec, const u32* fields);

// SETCURRENTKEY: the key DB_RecFindKey (…Best) selects for the fields becomes
// current. 0, or the caught DB_ERR_NO_KEY (the key is then unchanged).
ErrorCode DB_RecSetCurrentKey(Rec* rec, std::span<const u32> fields);
// Makes key `key` (an index) current as SETCURRENTKEY does; a disabled key
// raises DB_ERR_NO_KEY with the Rec and the index.
void DB_RecSetCurrentKeyIndex(Rec* rec, u32 key);
ErrorCode DB_RecSetCurrentKeyBest(Rec* rec, std::span<const u32> fields);
inline ErrorCode DB_RecSetCurrentKey(Rec* rec, std::initializer_list<u32> fields) {
  return DB_RecSetCurrentKey(rec, std::span<const u32>(fields.begin(), fields.size()));
}
inline ErrorCode DB_RecSetCurrentKeyBest(Rec* rec, std::initializer_list<u32> fields) {
  return DB_RecSetCurrentKeyBest(rec, std::span<const u32>(fields.begin(), fields.size()));
}
// Makes the key current by index; a disabled or missing key raises
// DB_ERR_NO_KEY (%1 the Rec, %7 the index).
void DB_RecSetKeyIndex(Rec* rec, u32 key);
// ASCENDING (0) / DESCENDING (not 0).
void DB_RecSetDescending(Rec* rec, u32 descending);

// ---- key information ------------------------------------------------------------------

u32 DB_RecCurrentKey(const Rec* rec);
u32 DB_RecDescending(const Rec* rec);
// A key's own field list (DB_PROP_KEYFIELDS), null when it has none or the
// index is outside the table's keys.
const u32* DB_RecCurrentKeyFields(const Rec* rec);
const u32* DB_RecKeyFields(const Rec* rec, u32 key);
u32 DB_RecKeyFieldCount(const Rec* rec, u32 key);
u32 DB_RecKeyHasField(const Rec* rec, u32 key, u32 field);
// A key's SumIndex field list, null when empty.
const u32* DB_RecSumIndexFields(const Rec* rec, u32 key);
u32 DB_RecSumIndexCount(const Rec* rec, u32 key);
// The SumIndex list of the key that the fields select (DB_CatchList is
// emptied first, so a missing key raises).
const u32* DB_RecSumIndexFor(Rec* rec, std::initializer_list<u32> fields);
const u32* DB_RecSumIndexForBest(Rec* rec, std::initializer_list<u32> fields);
// The field list of the next enabled key after the key that the fields
// select, null when there is none; no fields: the primary key's list. The
// Rec is not changed; a missing key raises.
const u32* DB_RecNextKeyFields(Rec* rec, std::initializer_list<u32> fields);
const u32* DB_RecNextKeyFieldsBest(Rec* rec, std::initializer_list<u32> fields);
// The first enabled key after `key` (DB_KEY_ANY_STATE: whatever its state);
// 0 when there is none or `key` is negative.
u32 DB_RecNextKey(const Rec* rec, i32 key, u32 flags);
// Enabled keys (DB_KEY_ANY_STATE: all keys).
u32 DB_RecKeyCount(const Rec* rec, u32 flags);
u32 DB_RecKeyEnabled(const Rec* rec, u32 key);
// 1 when the field lies in the key part of the record (before the TD's
// key-part size).
u32 DB_RecIsKeyPartField(const Rec* rec, const FieldDesc* field);
inline const TD* DB_RecTD(const Rec* rec) { return rec->td; }
const u8* DB_RecProps(const Rec* rec);

// ---- per-key requests -----------------------------------------------------------------

// Locks the table for reading, then hands the key to the class's KeyRequest
// slot; nothing more for a disabled key or a class without the slot.
void DB_RecKeyRequest(Rec* rec, u32 key);
// For every key in index order: lock for reading, and for an enabled key the
// request.
void DB_RecKeyRequestAll(Rec* rec);

// ---- views ------------------------------------------------------------------------------

// GETVIEW: {DB_PROP_VIEWKEY key fields}, {DB_PROP_VIEWDESCENDING 1} when
// descending, {DB_PROP_VIEWFILTERS the current group's filters in transfer
// form} when there are any, then a zero word. Returns the terminator's
// address. An entry that does not fit raises TAG_ERR_BUFFER, filters that do
// not fit DB_ERR_FILTER_BUFFER.
u8* DB_RecGetView(Rec* rec, u8* buffer, u32 capacity);
// SETVIEW: applies the entries in order up to the end of the list or the
// first entry with another tag. A key the list names that no key matches is
// passed over when DB_CatchList holds DB_ERR_NO_KEY. The filter entry is
// checked whole before any filter is set.
void DB_RecSetView(Rec* rec, const u8* view);

// ---- INIT, CLEAR and key choice --------------------------------------------------------

constexpr u32 DB_INIT_KEEP_KEY = 0x1;
constexpr u32 DB_INIT_KEY_FROM_FILTERS = 0x2;
constexpr u32 DB_INIT_KEEP_TRAILER = 0x4;

// The users table, its date field and the database property that gives the
// number of days from today for that field in new records.
constexpr i32 DB_TABLE_USER = 2000000002;
constexpr u32 DB_USER_DATE_FIELD = 4;
constexpr u32 DB_DBPROP_USER_DATE_DAYS = 0x1351;

// A field flagged as having an initial value has no DB_PROP_INITVALUE (%1 the
// Rec, %2 the field).
constexpr ErrorCode DB_ERR_NO_INIT_VALUE = 0x1130534;

// INIT takes today's date and the database property 0x1351 from the record
// runtime's services (today, databaseProperty in db_services.h).

// INIT: empties the fields (from the first field after the primary key with
// DB_INIT_KEEP_KEY) up to the end of the enabled fields, FlowFields included,
// after freeing owned BLOB data; gives fields their initial values; with
// DB_INIT_KEY_FROM_FILTERS (not with keep key) each key-part field whose
// filter is one single value takes that value; a new record of the users
// table gets its date. Without DB_INIT_KEEP_TRAILER the buffer leaves its
// waiting list and its read stamp becomes 0.
void DB_RecInit(Rec* rec, RecBuf* buf, u32 flags);
// CLEAR: owned BLOB data freed, the record data zeroed, out of the waiting
// list, read stamp 0.
void DB_RecClear(Rec* rec, RecBuf* buf);
u32 DB_RecStoredSize(const Rec* rec);
u32 DB_RecKeyPartSize(const Rec* rec);
// The enabled key that serves the Rec's filters best (0 for a marked-only Rec
// or a table with one key). Never raises.
u32 DB_RecBestKey(const Rec* rec);
// Makes that key current.
void DB_RecChooseKey(Rec* rec);

}  // namespace rt
