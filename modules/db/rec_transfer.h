// rec_transfer.h: field transfer by mapping lists: one routine that sets
// filters from values, copies filters from field to field, copies values
// from record to record (TRANSFERFIELDS) and turns values into filters, as a
// list of items says. Views, filter copies, table relations and FlowField
// calculation express their work as such lists.
//
// A mapping list is a TagList (rt/taglist.h) walked in order up to its zero
// word; entry ids carry no meaning. The data of an entry starts with a u32
// kind (all numbers little-endian):
//
//   kind 0  u32 target field, typed value {u16 type, i16 length, bytes}
//           a value for the target field
//   kind 1  u32 target field, compiled filter entry (db/flt.h), u32 0
//           a filter for the target field (the transfer form of
//           DB_FltGetTransfer)
//   kind 2  u32 target field, u32 source field, u32 options
//           the source field's filter or value for the target field
//
// Lists come from stored definitions (relations' filter lists, views), so
// every entry is checked against the list's size and its own data length
// before it is used; a damaged list raises DB_ERR_TRANSFER_DAMAGED.
//
// Items are applied one after the other: when an item fails, the items
// before it have been applied and nothing is undone.
#pragma once

#include "db/rec.h"
#include "db/td.h"
#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

// ---- item kinds and options -------------------------------------------------------

constexpr u32 DB_TRANSFER_VALUE = 0;
constexpr u32 DB_TRANSFER_FILTER = 1;  // the same as DB_FLT_TRANSFER_FILTER
constexpr u32 DB_TRANSFER_FIELD = 2;
// Options of a kind-2 item.
constexpr u32 DB_TRANSFER_UPPER_BOUND = 1;  // only the source filter's upper bound, "..%1"
constexpr u32 DB_TRANSFER_AS_FILTER = 2;    // the source value (Text or Code) is a filter text

// ---- flags ----------------------------------------------------------------------------

// Values go into the target record (else they become filters of the target).
constexpr u32 DB_TRANSFER_TO_RECORD = 1;
// Kind-1 items are applied (else passed over).
constexpr u32 DB_TRANSFER_FILTERS = 2;
// Kind-2 items take the source field's value from the source record (else
// they copy the source field's filter).
constexpr u32 DB_TRANSFER_FROM_RECORD = 4;
// Filter copies take every filter group (DB_FLT_ALL_GROUPS).
constexpr u32 DB_TRANSFER_ALL_GROUPS = 16;
// With DB_TRANSFER_TO_RECORD, FlowFilter targets are passed over (else raise).
constexpr u32 DB_TRANSFER_SKIP_FLOWFILTERS = 32;
// Kind-2 items are passed over.
constexpr u32 DB_TRANSFER_NO_FIELD_ITEMS = 64;

// Set or copy filters (views, filter copies); bit 8 is not looked at.
constexpr u32 DB_TRANSFER_MODE_FILTERS = 10;
// Copy values from record to record (TRANSFERFIELDS).
constexpr u32 DB_TRANSFER_MODE_VALUES = 5;

// ---- codes ----------------------------------------------------------------------------

// %1, %2 the target Rec and field, %91, %92 the source: the value is longer
// than the target field.
constexpr ErrorCode DB_ERR_TRANSFER_SIZE = 0x113048B;
// An item of an unknown kind (internal error).
constexpr ErrorCode DB_ERR_TRANSFER_KIND = 0x11304D9;
// %1 the target Rec, %2 the field: values go into a record that was not given.
constexpr ErrorCode DB_ERR_TRANSFER_NO_TARGET = 0x11304DA;
// %1 the source Rec, %2 the field: values come from a record that was not
// given (no arguments when no source Rec was given either).
constexpr ErrorCode DB_ERR_TRANSFER_NO_SOURCE = 0x11304DB;
// %1 the source Rec, %2 the field: a value used as filter text is neither
// Text nor Code.
constexpr ErrorCode DB_ERR_TRANSFER_NOT_TEXT = 0x11304DC;
// %1 the target Rec: an entry of the mapping list runs past the list or its
// own data, or is too short for its kind.
constexpr ErrorCode DB_ERR_TRANSFER_DAMAGED = 0x113052B;

// ---- transfer ---------------------------------------------------------------------------

// Applies the `size` bytes of the mapping list from `source` (may be null
// when no item needs it) to `target`. Records may be null when no item needs
// them.
void DB_RecTransfer(Rec* target, Rec* source, RecBuf* targetRecord, RecBuf* sourceRecord,
                    const u8* list, u32 size, u32 flags);
// Only the kind-2 items, with their two field numbers exchanged (the second
// names the target field, the first the source field) and without options.
void DB_RecTransferBack(Rec* target, Rec* source, RecBuf* targetRecord, RecBuf* sourceRecord,
                        const u8* list, u32 size, u32 flags);
// TRANSFERFIELDS: the values of the fields that both tables have (by number;
// in the source an enabled normal field) from the source record into the
// target record; the target's primary-key fields only with includeKey. Two
// handles on the same table object copy the whole record instead.
void DB_RecTransferFields(Rec* target, Rec* source, RecBuf* targetRecord, RecBuf* sourceRecord,
                          u32 includeKey);
// One kind-2 item in DB_TRANSFER_MODE_VALUES, or with the given flags.
void DB_RecTransferField(Rec* target, Rec* source, RecBuf* targetRecord, RecBuf* sourceRecord,
                         u32 targetField, u32 sourceField);
void DB_RecTransferFieldWith(Rec* target, Rec* source, RecBuf* targetRecord, RecBuf* sourceRecord,
                             u32 targetField, u32 sourceField, u32 flags);

// The transfer form (DB_FltGetTransfer) set on the Rec: DB_RecTransfer in
// DB_TRANSFER_MODE_FILTERS.
void DB_FltSetFromList(Rec* rec, const u8* list, u32 size);

// ---- value coercion --------------------------------------------------------------------

// Fits a value of `type` to the field: nothing when the types agree, the
// Text/Code conversion of DB_ValTextCode (db/recbuf.h) for that pair, else
// DB_RaiseValueType.
void DB_ValCoerce(const void** value, u32* size, TypeCode type, u8* work, const Rec* rec,
                  const FieldDesc* field);

}  // namespace rt
