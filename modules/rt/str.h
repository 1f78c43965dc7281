// str.h: the runtime's own string and memory primitives.
//
// One small family with fixed conventions, used for the runtime's data instead
// of ad-hoc loops in every module:
// - comparisons answer -1, 0 or 1 and compare bytes unsigned;
// - searches take a flags word (STR_FIND_*) that selects direction, negation
//   and what a failed search returns;
// - an in-place quicksort and a binary search driven by callbacks;
// - circular doubly linked lists with an anchor node;
// - a linear congruential random generator with a fixed sequence.
//
// None of these raises or needs any other part of the runtime. Sizes and
// counts are size_t. Texts are 0-terminated byte texts. The copying
// functions write without a bound: the caller sizes the target.
#pragma once

#include <cstddef>

#include "rt/rt_base.h"

namespace rt {

// ---------------------------------------------------------------------------
// Searches

// Flags of STR_FindByte, STR_FindChar, STR_FindDword and STR_FindDwordZ.
constexpr u32 STR_FIND_BACKWARD = 1;   // search from the last element towards the first
constexpr u32 STR_FIND_DIFFERENT = 2;  // find the first element that differs from the value
constexpr u32 STR_FIND_END = 4;        // when nothing is found, return the position just
                                       // past the searched area instead of null: forwards
                                       // its end, backwards one element before its start

// Address of the found byte in mem[0, length), or null when nothing is found.
// With STR_FIND_END a failed search returns mem + length (forwards) or the
// address one byte before mem (backwards). That "before the start" address
// lies outside the area and must not be read; it exists so that result + 1
// is the start of what follows the found byte in every case (for instance
// the file-name part of a path searched backwards for '\'). It is computed
// as an integer address (uintptr_t), not by pointer arithmetic.
const void* STR_FindByte(const void* mem, std::size_t length, u8 byte, u32 flags);
void* STR_FindByte(void* mem, std::size_t length, u8 byte, u32 flags);

// STR_FindByte over the text without its terminator.
const char* STR_FindChar(const char* text, char ch, u32 flags);
char* STR_FindChar(char* text, char ch, u32 flags);

// The same search over u32 elements (the "before the start" position is one
// element, 4 bytes, before the array).
const u32* STR_FindDword(const u32* array, std::size_t count, u32 value, u32 flags);
u32* STR_FindDword(u32* array, std::size_t count, u32 value, u32 flags);

// STR_FindDword over a 0-terminated u32 array without its terminator.
const u32* STR_FindDwordZ(const u32* array, u32 value, u32 flags);
u32* STR_FindDwordZ(u32* array, u32 value, u32 flags);

// ---------------------------------------------------------------------------
// Comparisons (-1, 0, 1; bytes unsigned)

// n bytes of a and b; n = 0 gives 0.
int STR_CompareBytes(const void* a, const void* b, std::size_t n);
int STR_CompareBytesCopy(const void* a, const void* b, std::size_t n);

// Two 0-terminated texts; the terminator takes part, so a proper prefix
// sorts first.
int STR_Compare(const char* a, const char* b);

// The common length first; when that is equal the shorter sorts first.
int STR_CompareLen(const void* a, const void* b, std::size_t lengthA, std::size_t lengthB);
int STR_CompareLenCopy(const void* a, const void* b, std::size_t lengthA, std::size_t lengthB);

// Number of equal leading bytes, at most n.
std::size_t STR_CommonPrefix(const void* a, const void* b, std::size_t n);

// Number of equal leading u32 among the size / 4 whole elements of a and b.
std::size_t STR_CommonDwords(const void* a, const void* b, std::size_t size);

// ---------------------------------------------------------------------------
// Moves, fills and copies

// Exchanges the two areas of n bytes (they must not overlap).
void STR_SwapBytes(void* a, void* b, std::size_t n);

// n copies of the value (the target need not be aligned).
void STR_FillWords(void* target, u16 value, std::size_t n);
void STR_FillDwords(void* target, u32 value, std::size_t n);

// Writes the byte at offsets 0, 2, 4, ... below n of the area of n bytes.
void STR_FillEveryOther(void* target, u8 byte, std::size_t n);

// Length-prefixed text: a prefix byte n (0-254), n bytes of text and a
// terminating 0; the prefix 255 marks the long form, whose length is that of
// the 0-terminated body. Copies prefix, body and terminator and returns the
// number of bytes copied (n + 2).
constexpr u8 STR_PSTRING_LONG = 255;
std::size_t STR_CopyPString(void* target, const void* pstring);

// Appends tail to text with its terminator; returns strlen(tail) + 1.
std::size_t STR_Append(char* text, const char* tail);

// target = first followed by second. target may be first itself; otherwise
// the texts must not overlap the target.
void STR_Concat(char* target, const char* first, const char* second);

// Number of elements of a 0-terminated u32 array before the 0.
std::size_t STR_DwordCount(const u32* array);

// Copies a 0-terminated u32 array with its terminator.
void STR_CopyDwords(u32* target, const u32* array);

// Moves the `after` bytes at position up by n and copies n bytes of source
// into the gap; a null source leaves the gap's old bytes.
void STR_InsertBytes(void* position, std::size_t after, const void* source, std::size_t n);

// Removes n of the `count` bytes at position by moving the rest down over
// them; returns the bytes left (count - n; n larger than count removes all).
std::size_t STR_DeleteBytes(void* position, std::size_t count, std::size_t n);

// Unsigned decimal text with terminator, in groups of three digits divided by
// the separator when it is not 0 (1234567 with '.' gives "1.234.567"; values
// below 1000 have no separator). Returns the text's length; the buffer needs
// at most 14 bytes.
std::size_t STR_UIntToText(char* buffer, u32 value, char separator);

// ---------------------------------------------------------------------------
// Random numbers

// Next number of the process-wide sequence, -32768 to 32767. The seed starts
// at 1 and steps seed = seed * 1103515245 + 12345 (mod 2^32); the result is
// the seed as a signed 32-bit number divided by 65536, rounded toward zero.
// Not safe for concurrent use.
i32 STR_Random();
void STR_SetRandomSeed(u32 seed);

// A number from low to high (low <= high) from a seed owned by the caller.
// A reversed range gives low.
i32 STR_RandomRange(u32* seed, i32 low, i32 high);

// n bytes from low to high (low <= high), from a seed owned by the caller.
void STR_RandomBytes(void* buffer, std::size_t n, u32* seed, u8 low, u8 high);

// ---------------------------------------------------------------------------
// Sorting and searching driven by callbacks

// Element i is at base + i * size. The sort and the search only compute
// these addresses and pass them on, so base may also be a handle that the
// callbacks interpret (for instance 0 with size 1 for indexes).
using STR_CompareFn = int (*)(const void* a, const void* b, std::size_t size, void* context);
using STR_SwapFn = void (*)(void* a, void* b, std::size_t size, void* context);

// Sorts count elements in place; compare answers <0, 0, >0 for a before,
// equal to, after b. Elements move only through swap. Needs no allocation.
// Not stable.
void STR_QuickSort(void* base, std::size_t size, std::size_t count, void* context,
                   STR_CompareFn compare, STR_SwapFn swap);

// Key comparison of STR_BinarySearch: negative when the key lies before the
// element, positive when after it, 0 on a match.
using STR_KeyCompareFn = int (*)(void* context, const void* element, std::size_t size,
                                 const void* key);

// The element of the sorted array whose comparison gives 0, or null.
void* STR_BinarySearch(const void* base, std::size_t size, std::size_t count, const void* key,
                       STR_KeyCompareFn compare, void* context);

// ---------------------------------------------------------------------------
// Circular doubly linked lists

// A list is an anchor node; an anchor whose next is null (never used) or the
// anchor itself is empty. The first insertion into an unused anchor makes it
// self-linked.
struct ListNode {
  ListNode* next;
  ListNode* prev;
};

// Inserts node right after the anchor (at the head).
void STR_ListInsertFirst(ListNode* anchor, ListNode* node);

// Inserts node right before the anchor (at the tail); returns the previous
// tail (the anchor itself when the list was empty).
ListNode* STR_ListInsertLast(ListNode* anchor, ListNode* node);

// Links the node's neighbours to each other; the node's own links are left
// as they are. A node that was never linked (null links) is left alone.
void STR_ListUnlink(ListNode* node);

bool STR_ListIsEmpty(const ListNode* anchor);

}  // namespace rt
