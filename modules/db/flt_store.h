// flt_store.h: the filter store of a table handle: per filtered field one
// entry, under it one compiled filter per filter group.
//
// The store is the DynArray of the Rec's filter state (RecFilterState), made
// on the first filter with element size 20 and growth 200. Its element block
// is a VArray whose slots are FltEntry records and whose items are TagLists:
// one entry per group that filters the field, tag id group + 1, data the
// compiled filter's data (type, counters, tokens) with its values in the
// stored, sortable form. Table classes read this block as it stands (the
// remote class sends it with its requests), so FltEntry keeps its 20 bytes.
//
// Invariants: an entry exists only while at least one group filters its
// field; its counters are the sums over its groups and its largest value the
// maximum; every change adds 1 to the Rec's change counter, calls the change
// callback with kind DB_CHANGE_FILTERS and sets the filters-to-prepare flag.
// A filter that cannot be set (wrong type, a value longer than the field, a
// disabled field, a damaged compiled filter, counters beyond a byte) raises
// before the store is touched, so a failed set leaves the old filter in place.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "db/flt.h"
#include "db/rec.h"
#include "db/td.h"
#include "rt/rt_base.h"

namespace rt {

struct FltEntry {
  u32 dataOffset;  // the VArray slot word: where the entry's TagList lies
  u32 field;       // the filtered field
  u8 largest;      // largest value size of the field's filters of all groups
  u8 comparisons;  // sums over the groups
  u8 equalities;
  u8 patterns;
  u16 fieldFlags;  // low 16 bits of the FieldDesc flags
  u16 recordOffset;
  u16 fieldSize;  // stored size of the field
  u16 position;   // set by filter preparation
};
static_assert(sizeof(FltEntry) == 20);
static_assert(offsetof(FltEntry, largest) == 8);
static_assert(offsetof(FltEntry, fieldFlags) == 12);
static_assert(offsetof(FltEntry, position) == 18);

constexpr u32 DB_FLT_STORE_SLOT = sizeof(FltEntry);
constexpr u32 DB_FLT_STORE_GROWTH = 200;

// Transfer kind of a filter copy in the transfer form.
constexpr u32 DB_FLT_TRANSFER_FILTER = 1;

// ---- codes -------------------------------------------------------------------------
constexpr ErrorCode DB_ERR_NO_FILTER = 0x113040B;          // %2 a field reference
constexpr ErrorCode DB_ERR_FILTER_BUFFER = 0x113040D;      // %1 Rec, %7 needed, %8 room
constexpr ErrorCode DB_ERR_FIELD_DISABLED = 0x1130410;     // %1 Rec, %2 FieldDesc
constexpr ErrorCode DB_ERR_FILTER_TYPE = 0x1130442;        // %1 Rec, %2 FieldDesc
constexpr ErrorCode DB_ERR_FILTER_VALUE_SIZE = 0x1130444;  // %1 Rec, %2 FIELDVALUE

// ---- setting (SETFILTER) -------------------------------------------------------------

// Compiles the text for the field (argument type the field's own, pattern
// mode 1, a 1000-byte buffer, nothing caught) and sets it. At most 10
// arguments; the list ends at the first null.
void DB_FltSet(Rec* rec, u32 field, const char* text, std::initializer_list<const void*> args = {});
// The same with a null-terminated pointer array.
void DB_FltSetArray(Rec* rec, u32 field, const char* text, const void* const* args);
// With an explicit pattern mode (SETRANGE passes 0).
void DB_FltSetValues(Rec* rec, u32 field, const char* text, u32 patternMode,
                     std::initializer_list<const void*> args = {});
// With the arguments in the given type.
void DB_FltSetTyped(Rec* rec, u32 field, const char* text, u32 patternMode, TypeCode argType,
                    std::initializer_list<const void*> args = {});
// A compiled filter (values in memory form).
void DB_FltSetExpr(Rec* rec, u32 field, const u8* filter);
// Every entry of a field list (the form DB_FltGetAll hands out), `size` bytes.
void DB_FltSetList(Rec* rec, const u8* list, u32 size);
// Puts the compiled filter (null or empty: none) on the field in the current
// group, replacing the group's old one. convert 1: its values are in memory
// form and are converted to stored form; 0: they already are.
void DB_FltSetCompiled(Rec* rec, const FieldDesc* field, const u8* filter, u32 convert);

// ---- removing -------------------------------------------------------------------------

// The field's filter of the current group (DB_FLT_ALL_GROUPS: of every group);
// 1 when one was removed.
u32 DB_FltRemoveField(Rec* rec, u32 field, u32 flags);
void DB_FltResetAll(Rec* rec);
// The current group's filters (DB_FLT_ALL_GROUPS: all filters).
void DB_FltRemoveGroup(Rec* rec, u32 flags);
// The current group's filters on fields that are neither FlowFields nor
// FlowFilters / on every field that is not a FlowFilter.
void DB_FltRemovePlain(Rec* rec);
void DB_FltRemoveUnmarked(Rec* rec);

// ---- reading ----------------------------------------------------------------------------

u32 DB_FltAny(const Rec* rec);
// The next filtered field after `field` in store order (0: the first) with a
// filter in the current group (DB_FLT_ALL_GROUPS: in any); 0 at the end.
u32 DB_FltNextField(const Rec* rec, u32 field, u32 flags);
// The field's compiled filter entry of the current group, or with
// DB_FLT_ALL_GROUPS its whole TagList; *entry (when given) its FltEntry. Null
// when missing, or DB_ERR_NO_FILTER when `raise` is set.
const u8* DB_FltFind(const Rec* rec, u32 field, const FltEntry** entry, u32 flags, u32 raise);
// The compiled copy {entry, zero word}, values in memory form; 1 when the
// field has a filter in the current group (a null buffer only tests).
u32 DB_FltGetCompiled(const Rec* rec, u32 field, u8* buffer, u32 capacity);
// The field form {u32 1, u32 field, entry, u32 0}.
u32 DB_FltGetField(const Rec* rec, u32 field, u8* buffer, u32 capacity);
// The field list (ids 1, 2, ..., data {u32 field, entry, u32 0}); 0 when the
// current group has no filter.
u32 DB_FltGetAll(const Rec* rec, u8* buffer, u32 capacity);
// The transfer form (ids 1, 2, ..., data {u32 1, u32 field, entry, u32 0}).
u32 DB_FltGetTransfer(const Rec* rec, u8* buffer, u32 capacity);

void DB_FltSetGroup(Rec* rec, u16 group);
u16 DB_FltGroup(const Rec* rec);

}  // namespace rt
