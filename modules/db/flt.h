// flt.h: filter expressions: the compiler from filter text to the compiled
// form, and the writer from the compiled form back to text.
//
// A filter restricts the records of a table handle by the values of one
// field: "1..5", "<>0", "(A|B)&<>C", "AB*", "'a''b'", "%1..%2". The compiled
// form (FltExpr) is one TagList entry and travels to the database as it
// stands, so its bytes are fixed:
//
//   0  u16  1 (a zero word instead of the entry: no filter)
//   2  u16  bytes from offset 4 on (a multiple of 4)
//   4  u16  TypeCode of the field the filter was compiled for
//   6  u8   largest value size
//   7  u8   comparisons
//   8  u8   single-value equality tests
//   9  u8   wildcard patterns
//   10 2    reserved (not set, not read)
//   12 ...  tokens, ended by a 0 byte, zero-padded to a multiple of 4
//
// A token byte holds its code in bits 0-3 and, in bit 7, whether the text
// implied it (a bare value, a range, a pattern) instead of writing it. Codes 2
// to 8 are followed by a u8 value size n and n value bytes. Implied forms:
// v -> 0x82 v; pattern -> 0x88 p; a..b -> 0x84 a 0x8A 0x86 b; a.. -> 0x84 a;
// ..b -> 0x86 b. The compiler writes values in the field type's in-memory
// form; the filter store keeps them in the stored, sortable form.
//
// The compiler keeps its working state in one process-wide record for the
// length of one compilation (compilations do not nest); it is reset at every
// entry, so a raise in the middle of one leaves nothing behind for the next.
// It allocates nothing and writes only inside the caller's buffer.
#pragma once

#include <span>

#include "db/td.h"
#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

struct Rec;

// ---- the compiled form ------------------------------------------------------------

constexpr u32 DB_FLT_HEADER = 12;  // entry header, type, counters, reserved
constexpr u16 DB_FLT_TAG = 1;
// Offsets of the header fields.
constexpr u32 DB_FLT_TYPE = 4;
constexpr u32 DB_FLT_LARGEST = 6;
constexpr u32 DB_FLT_COMPARISONS = 7;
constexpr u32 DB_FLT_EQUALITIES = 8;
constexpr u32 DB_FLT_PATTERNS = 9;

// Token codes; DB_FLT_IMPLIED marks a token the text implied.
constexpr u8 DB_FLT_END = 0;
constexpr u8 DB_FLT_EQ = 2;
constexpr u8 DB_FLT_NE = 3;
constexpr u8 DB_FLT_GE = 4;
constexpr u8 DB_FLT_LT = 5;
constexpr u8 DB_FLT_LE = 6;
constexpr u8 DB_FLT_GT = 7;
constexpr u8 DB_FLT_PATTERN = 8;
constexpr u8 DB_FLT_AND = 10;
constexpr u8 DB_FLT_OR = 11;
constexpr u8 DB_FLT_OPEN = 12;
constexpr u8 DB_FLT_CLOSE = 13;
constexpr u8 DB_FLT_IMPLIED = 0x80;
constexpr u8 DB_FLT_CODE_MASK = 0x0F;
// Codes 2 to 8 carry a value.
inline bool DB_FltHasValue(u8 token) {
  const u8 c = token & DB_FLT_CODE_MASK;
  return c >= DB_FLT_EQ && c <= DB_FLT_PATTERN;
}

// The buffer SETFILTER and SETRANGE compile into.
constexpr u32 DB_FLT_BUFFER = 1000;
// The largest value a size byte can give.
constexpr u32 DB_FLT_MAX_VALUE = 255;

// Pattern modes: wildcards "*", "?" and "@" make patterns (Text, Code and
// date-formula fields only), or are ordinary characters (ranges, keys).
constexpr u32 DB_FLT_NO_PATTERNS = 0;
constexpr u32 DB_FLT_PATTERNS_ON = 1;

// Writer lookup flag: the field's filters of every group, not only the
// current one.
constexpr u32 DB_FLT_ALL_GROUPS = 16;

// ---- codes ------------------------------------------------------------------------
// The compiler's errors carry %1 the TD, %2 a field reference (TD, no Rec,
// field number), %10 the whole filter text and %11 the position reached.
constexpr ErrorCode DB_ERR_FILTER_ARG_TYPE = 0x1130445;  // and %3 the argument's type
constexpr ErrorCode DB_ERR_FILTER_TOKEN = 0x1130448;     // the writer met an unknown token
constexpr ErrorCode DB_ERR_FILTER_LEFT = 0x1130449;      // characters after a complete filter
constexpr ErrorCode DB_ERR_FILTER_PAREN = 0x113044A;     // ")" expected
// A compiled filter of outside origin (a stored view or formula) is not well
// formed: %1 the table, %2 the field.
constexpr ErrorCode DB_ERR_FILTER_DAMAGED = 0x113044B;
constexpr ErrorCode DB_ERR_FILTER_OP_VALUE = 0x113044C;  // a value expected after an operator
constexpr ErrorCode DB_ERR_FILTER_VALUE = 0x113044D;     // a value expected
// The compiled filter does not fit the capacity; also a value longer than a
// size byte can hold, or more than 255 tokens of one kind.
constexpr ErrorCode DB_ERR_FILTER_LONG = 0x113044E;
constexpr ErrorCode DB_ERR_FILTER_QUOTE = 0x113044F;  // the closing "'" is missing

// ---- compiling ----------------------------------------------------------------------

// Compiles `text` (null: as empty) for `field` of `td` into out. *position
// (may be null) is the caller's character counter: it is advanced by every
// character consumed, and messages report it. `args` are the values the
// references %1, %2, ... name, each in `argType` (0: the field's own type).
// Returns 0, or TYP_ERR_EVAL_INVALID when characters are left over and the
// caller's catch list holds that code; every other failure raises. An empty
// text (or one of blanks) writes a zero word: no filter.
ErrorCode DB_FltCompile(std::span<u8> out, const char* text, u32* position,
                        std::span<const void* const> args, TypeCode argType, const TD* td,
                        const FieldDesc* field, const CatchList* catches, u32 patternMode);

// The size of a compiled filter from its header: 4 + the size field, 4 for a
// zero word (no filter).
u32 DB_FltSize(const u8* filter);

// Checks a compiled filter of outside origin within `room` bytes: the header,
// every token and value inside the entry, the end token present, value sizes
// not above `maxValue`. True when it is well formed.
bool DB_FltWellFormed(const u8* filter, u32 room, u32 maxValue);

// ---- writing ------------------------------------------------------------------------

// Doubles every "'" of the text and encloses it in "'", in place. When the
// result needs more than capacity bytes (terminator included) it raises
// TSTR_ERR_TOO_LONG and the text is unchanged.
void DB_FltQuote(char* text, u32 capacity);

// Writes the compiled filter as filter text into out (at most room
// characters, no terminator) and returns the number written. A null filter
// takes the field's filter from the Rec's store (its current group; with
// DB_FLT_ALL_GROUPS every group's, each in "(" ")" joined by "&"), with its
// values in stored form. `stored` says whether a given filter's values are in
// stored form. A damaged filter raises DB_ERR_FILTER_DAMAGED.
u32 DB_FltWrite(const TD* td, const Rec* rec, u32 fieldNumber, char* out, u32 room,
                const u8* filter, u32 stored, u32 lookupFlags);

// DB_FltWrite through a 2000-byte scratch; copies at most capacity - 1
// characters with a terminator and returns the length copied.
u32 DB_FltToTextTD(const TD* td, const Rec* rec, u32 fieldNumber, char* buffer, u32 capacity,
                   const u8* filter, u32 stored, u32 lookupFlags);
u32 DB_FltToTextRec(const Rec* rec, u32 fieldNumber, char* buffer, u32 capacity, u32 lookupFlags);

// The field's filter (current group) as text; its length.
i16 DB_FltGetText(const Rec* rec, u32 fieldNumber, char* buffer, u32 size);

}  // namespace rt
