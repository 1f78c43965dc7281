// flt_match.h: filter matching on stored values and the nearest key that can
// still match.
//
// Everything here works on stored (sortable key-form) values, compiled
// filters with their values in stored form, and the filter store's element
// block (FltEntry slots, TagList items). The same code serves the client's
// record tests and searches and the database engine, which evaluates the same
// filters on its stored records, so nothing here touches a table handle or
// other client state: the collation maps come in as a DbCollation that each
// user builds for itself, and every function is a pure function of its
// arguments. Nothing allocates; pattern bounds use small copies on the stack.
//
// Stored values: a field's value has the field's stored size. For Text and
// Code (and the text-like date formula) the last byte holds the used length
// (for Code without its prefix byte); a compiled filter's value has its own
// size byte and may be shorter than the field. A used length read from a last
// byte is always clamped to the value's size, so a malformed value never
// makes a compare read past it.
//
// Results of a term, a chain or a filter for a value V in direction d (-1
// backward, 0 plain test, +1 forward):
//   DB_FLT_SATISFIED  V satisfies it;
//   DB_FLT_HOPELESS   it fails and no position in direction d can satisfy it;
//   a bound           it fails; the nearest candidate in direction d is given
//                     by a token of the filter (its value, or for a pattern the
//                     value computed from V), inclusive for even token codes
//                     (=, >=, <=, pattern) and exclusive for odd ones.
//
// Filters are evaluated as written: no caller negates a filter, so there is
// no negate flag (a negated pattern has no defined bound).
#pragma once

#include <span>

#include "db/flt_store.h"
#include "rt/rt_base.h"
#include "rt/varray.h"
#include "types/cht.h"

namespace rt {

// ---- collation --------------------------------------------------------------------

// The maps of case-insensitive pattern matching, over ranks (collation
// weights, the characters of stored values): lower[r] is the rank of the first
// character of r's group (its case fold), upper[r] the rank of the group's
// last character; and the ranks of the three pattern markers.
struct DbCollation {
  u8 lower[256];
  u8 upper[256];
  u8 star;    // "*": any run of characters
  u8 one;     // "?": one character
  u8 nocase;  // "@": the rest of the pattern compares case-insensitively
};

// Builds the maps from character tables (the fold, group, weight and order
// tables of CHT_Tables or of a database's own set once installed).
void DB_InitCollation(DbCollation& maps, const CharTables& tables);

// The client runtime's maps: built by the record runtime's start and again
// whenever a database brings its own character tables.
extern DbCollation DB_Collation;

// ---- results ------------------------------------------------------------------------

constexpr i32 DB_FLT_SATISFIED = -1;
constexpr i32 DB_FLT_HOPELESS = -2;
constexpr i32 DB_FLT_BOUND = 0;

struct FltResult {
  i32 state = DB_FLT_HOPELESS;
  const u8* token = nullptr;  // a bound: its token (code byte, size byte, value)
  TypeCode type = 0;          // the type of the filter it came from
};

// Result codes of DB_FltKeyBound.
constexpr u32 DB_KEYBOUND_MATCH = 0;      // the key satisfies the key filters unchanged
constexpr u32 DB_KEYBOUND_LAST = 1;       // a pattern on the last key field has no candidate
constexpr u32 DB_KEYBOUND_BEYOND = 2;     // moved past a prefix: continue strictly beyond it
constexpr u32 DB_KEYBOUND_CANDIDATE = 3;  // moved to the nearest candidate (inclusive)
constexpr u32 DB_KEYBOUND_NONE = 4;       // no key in direction d can satisfy the filters

// ---- values and patterns ----------------------------------------------------------------

// The order (-1, 0, 1) of two stored values of a type. Equal sizes compare all
// bytes (unsigned); otherwise the used lengths from the last bytes (plus the
// prefix for Code, at most size - 1) decide: their common part, then the
// longer is the greater. BLOB references compare only by being empty or not.
i32 DB_ValCompareStored(const u8* a, u32 sizeA, const u8* b, u32 sizeB, TypeCode type);

// Matches value[0, valueLength) against the pattern (both ranks) in direction
// d. 0 when it matches; else a signed order of the value against the pattern:
// a failure before any "?" or "*" gives the order of the first difference
// (-1 for a value used up, 1 for a value left over), a failure after one gives
// 1 for d = 0 and -d otherwise. Runs in O(valueLength * patternLength) steps
// whatever the number of "*".
i32 DB_PatternCompare(const DbCollation& maps, const u8* value, u32 valueLength, const u8* pattern,
                      u32 patternLength, i32 d, bool caseInsensitive);

// Moves the key segment (room character bytes, then the length byte at
// segment[room]) to the nearest value in direction d (not 0) from which the
// pattern can match. 1 when it moved the segment, 0 when it needs no move or
// no bound exists.
u32 DB_PatternBound(const DbCollation& maps, const u8* pattern, u32 patternLength, i32 d,
                    u8* segment, u32 room, bool caseInsensitive);

// ---- filters ---------------------------------------------------------------------------

// A token stream under evaluation: the next token and the end of the stream's
// bytes (nothing at or past `end` is read).
struct FltCursor {
  const u8* at;
  const u8* end;
};

// Evaluates the "|"-joined "&"-chains from cur.at up to the end of the stream,
// its end token or a ")" (left there) for the stored value[0, size) of the
// type. "&" binds tighter than "|". A stream that is not grammatical ends
// where it stops making sense; a term that is missing counts as hopeless.
FltResult DB_FltEvalChain(const DbCollation& maps, FltCursor& cur, const u8* value, u32 size,
                          TypeCode type, i32 d);

// 1 when b shall replace a in their AND combination (OR(cur, new) takes new
// when DB_FltCombine(new, cur) is 1). AND: hopeless wins, satisfied yields; of
// two bounds the farther in direction d, with d = 0 the first; on equal values
// the exclusive one (it is the farther either way). A pattern bound that gives
// no value counts as the weaker.
u32 DB_FltCombine(const DbCollation& maps, FltResult a, FltResult b, i32 d, const u8* value,
                  u32 size, TypeCode type);

// The result of all filter groups of an entry (AND) on value[0, fieldSize).
// `tags` is the entry's TagList of `tagsLength` bytes.
FltResult DB_FltEvalEntry(const DbCollation& maps, const FltEntry& entry, const u8* tags,
                          u32 tagsLength, const u8* value, i32 d);

// 1 when DB_FltEvalEntry with d 0 is satisfied.
u32 DB_FltEntryMatches(const DbCollation& maps, const FltEntry& entry, const u8* tags,
                       u32 tagsLength, const u8* value);

// 1 when the image satisfies the filters of every entry of the store's element
// block from `first` to the end (FlowField and FlowFilter entries passed
// over), each on the image's bytes at the entry's position. A packed image
// (zero-run form) has each segment unpacked first. An entry whose field lies
// outside the image does not match.
u32 DB_FltImageMatches(const DbCollation& maps, const VArray* block, u32 first,
                       std::span<const u8> image, bool packed);

// Moves the key (laid out as the current key's extended field list in stored
// form) to the nearest key in direction d that can satisfy the first n
// entries of the store (the key-field entries) and returns a DB_KEYBOUND_
// code. An entry whose field lies outside the key gives DB_KEYBOUND_NONE.
u32 DB_FltKeyBound(const DbCollation& maps, const VArray* block, u32 n, std::span<u8> key, i32 d);

}  // namespace rt
