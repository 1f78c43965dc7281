// relation.h: table relations: opening the related table of a field for a
// record and a value, and checking a value against it.
//
// A field's table relation (DB_PROP_TABLERELATION, stored layout in
// formula_type.h) is a list of alternatives; each is a TagList of, in this
// order, an optional condition on the field's own table (DB_PROP_RELCONDITION),
// the related table (DB_PROP_RELTABLE, required), an optional related field
// (DB_PROP_RELFIELD, a key-part field; else the related table's first field)
// and an optional filter on the related table (DB_PROP_RELFILTER) whose
// values may name fields of the source record. Conditions and filters are
// field mapping lists (rec_transfer.h). The first alternative whose
// condition the record meets, or that has none, applies.
//
// Relations come from stored definitions: every alternative is read within
// its own entry, and a list that does not hold together raises
// DB_ERR_RELATION_DAMAGED before anything is opened.
//
// The check writes the value it found back into the caller's value, whose
// capacity the caller gives: a found value that does not fit is refused
// (DB_ERR_TYPED_VALUE_SIZE), never written past the caller's buffer.
#pragma once

#include "db/rec.h"
#include "db/td.h"
#include "rt/err.h"
#include "rt/rt_base.h"
#include "types/typ.h"

namespace rt {

// ---- properties -------------------------------------------------------------------

constexpr TypeCode DB_PROP_RELCONDITION = 0x133C;      // filter list on the source table
constexpr TypeCode DB_PROP_RELTABLE = 0x133D;          // u32 related table
constexpr TypeCode DB_PROP_RELFIELD = 0x133E;          // u32 related field
constexpr TypeCode DB_PROP_RELFILTER = 0x133F;         // filter list on the related table
constexpr TypeCode DB_PROP_VALIDATERELATION = 0x1369;  // Boolean, default 1 (field flag 0x80)
constexpr TypeCode DB_PROP_ALTSEARCHFIELD = 0x1348;    // u32 field (field flag 0x200)

// ---- check flags ------------------------------------------------------------------

// A value not found is searched again in the related field's alternate
// search field.
constexpr u32 DB_REL_ALTSEARCH = 0x1;
// Several matches: DB_LookupChoice lets the host choose.
constexpr u32 DB_REL_CHOICE = 0x2;
// Text and Code values are searched by prefix ("@" + value + "*").
constexpr u32 DB_REL_PREFIX = 0x4;
constexpr u32 DB_REL_ALL = DB_REL_ALTSEARCH | DB_REL_CHOICE | DB_REL_PREFIX;

// ---- codes ------------------------------------------------------------------------

// The related field is not in the related table's key part (%1 the related
// Rec, %2 the field).
constexpr ErrorCode DB_ERR_RELFIELD_NOT_KEY = 0x1130501;
// An alternative without a related table (internal).
constexpr ErrorCode DB_ERR_RELATION_NO_TABLE = 0x1130519;
// A relation-flagged field without its relation property, or an alternate
// search field flag without the property (%1 the Rec, %2 the field).
constexpr ErrorCode DB_ERR_RELATION_PROPERTY = 0x1130534;
// A relation whose alternatives do not hold together (%1 the Rec, %2 the
// field, when known).
constexpr ErrorCode DB_ERR_RELATION_DAMAGED = 0x11305A1;

// ---- the host's choice ---------------------------------------------------------------

// (related Rec, the first matching record) -> non-zero to go on; 0 cancels
// the check by an unwinding throw without an error of its own. Null (the
// driver's setting): no choice is offered and the first match is taken.
using DbLookupChoiceFn = u32 (*)(Rec* related, RecBuf* record);
extern DbLookupChoiceFn DB_LookupChoice;

// ---- opening ----------------------------------------------------------------------

// Opens the related table of one alternative (`size` bytes, the data of a
// relation entry) in the company with the context word, the related filter
// applied from the source Rec and record (null when there are none), and a
// range on the related field to the value (`valueSize` bytes of `type`)
// unless it is empty; the cheapest key is made current. 1 with *out and
// *outField set; 0 for a null or empty alternative.
u32 DB_RelationOpen(Rec** out, u32* outField, const u8* alternative, u32 size, TypeCode type,
                    const void* value, u32 valueSize, const char* company, u32 context, Rec* source,
                    RecBuf* sourceRecord);
u32 DB_RelationOpenPlain(Rec** out, u32* outField, const u8* alternative, u32 size, TypeCode type,
                         const void* value, u32 valueSize, const char* company, u32 context);
// Picks the alternative of the source Rec's field for the record and opens
// it with the field's value in the record, in the source Rec's company and
// with its context word. 0 when the field has no relation or none applies.
u32 DB_RelationOpenFor(Rec** out, u32* outField, Rec* source, u32 field, RecBuf* sourceRecord);

// ---- checking ---------------------------------------------------------------------

// Checks the value (of `type`, in a buffer of `capacity` bytes) against its
// relation and writes the related field's value that was found back into
// it; a value with no related record raises the related FIND's not-found
// error. With a Rec and its field the field's relation is used (when the
// field's relation is validated); otherwise the first alternative of the
// property list's relation (when DB_PROP_VALIDATERELATION is true). An empty
// value is not checked. Flags DB_REL_*.
void DB_RelationCheck(TypeCode type, void* value, u32 capacity, const u8* props, Rec* rec,
                      RecBuf* buf, const FieldDesc* field, u32 flags);
// Without a Rec, with every flag.
void DB_RelationCheckValue(TypeCode type, void* value, u32 capacity, const u8* props);

}  // namespace rt
