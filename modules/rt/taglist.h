// taglist.h: compact lists of tagged values in one piece of memory.
//
// Each entry has a 16-bit id and a piece of data; entries stand in strictly
// ascending id order and the list ends with an entry of id 0. The entry
// layout is stored inside records and streams (little-endian):
//
//   0  u16 id          1..0xFFFE ordinary, 0xFFFF (TAG_LINK) a link, 0 the terminator
//   2  u16 size field  the data length rounded up to 4, pad count (0-3) in bits 0-1
//   4  data, then the pad bytes (zero)
//
// Data length = (size & ~3) - (size & 3); the next entry starts at
// 4 + (size & ~3). The size field is a signed 16-bit number, so the longest
// data is TAG_MAXDATA (32763 bytes, size field 32765). An empty list is one
// zero 32-bit word; a list's size is the offset of its terminator plus 4.
//
// A link entry (id 0xFFFF, so it stands right before the terminator) holds
// the address of a continuation list, which has its own order and terminator
// and may end in a link itself. Its data is a pointer (8 bytes on 64-bit): a
// link belongs to memory only and never to a stored list.
//
// The caller owns the list's memory and passes its capacity (bytes available
// from the list's start) to every operation that may grow it. Entries start on
// 4-byte boundaries relative to the list's start; the list itself may lie at
// any address (all fields are read byte-wise). Finding operations treat a null
// list as empty and answer missing entries with null, 0 or false.
#pragma once

#include <initializer_list>

#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

constexpr u16 TAG_LINK = 0xFFFF;
constexpr u32 TAG_MAXDATA = 32763;
constexpr u32 TAG_HEADER_SIZE = 4;  // id and size field
constexpr u32 TAG_LINK_DATA = sizeof(void*);

// Raised (module TAG_MODULE 0x0B).
constexpr ErrorCode TAG_ERR_FULL = 0x10B0001;    // data over 32763 bytes, or no room in the list
constexpr ErrorCode TAG_ERR_BUFFER = 0x10B0002;  // the caller's buffer is smaller than the data

// Reading one entry (the address of its id).
u16 TAG_Id(const void* entry);
u32 TAG_DataLen(const void* entry);
inline u8* TAG_EntryData(const void* entry) {
  return const_cast<u8*>(static_cast<const u8*>(entry)) + TAG_HEADER_SIZE;
}

// Bytes of the list including the terminator; 4 for an empty list, 0 for null.
u32 TAG_Size(const void* list);
// The first entry whose id is not below `id` (the terminator when none);
// links are not followed.
u8* TAG_Position(const void* list, u16 id);
// The entry with the id, continuation lists searched; null when missing.
u8* TAG_Find(const void* list, u16 id);
// The entry's data, continuation lists searched; null when missing or when
// its data length is 0.
u8* TAG_Data(const void* list, u16 id);
// As TAG_Data, following at most maxLinks links (0: this list only).
u8* TAG_DataDepth(const void* list, u16 id, u32 maxLinks);
// Copies the entry's data into the buffer and returns its length;
// TAG_ERR_BUFFER when the capacity is smaller.
u32 TAG_CopyData(void* buffer, u32 capacity, const void* entry);
// Copies the data of the entry with the id (continuation lists searched):
// 1 found, 0 missing; TAG_ERR_BUFFER when the capacity is smaller.
u32 TAG_Get(void* buffer, u32 capacity, const void* list, u16 id);
// Inserts the entry, or replaces the entry with the same id, in this list
// (links are not followed) and returns the address of its data. A null data
// source gives zero data. TAG_ERR_FULL when n > 32763 or the capacity leaves
// no room; the list is then unchanged.
u8* TAG_Set(void* list, u32 capacity, u16 id, const void* data, u32 n);
// Removes the entry with the id from this list; returns the bytes freed
// (4 + stored length), 0 when missing.
u32 TAG_Remove(void* list, u16 id);
// The next entry of the same list, or null at the terminator (a link entry is
// returned as it is).
u8* TAG_Next(const void* entry);
// The next ordinary entry, passing through links into continuation lists;
// null at the final terminator.
u8* TAG_NextLinked(const void* entry);
// TAG_Set of every entry of the source list (its own entries only, a link
// entry copied as an entry), in order.
void TAG_Merge(void* list, u32 capacity, const void* source);

// ---- typed value lists --------------------------------------------------
//
// A typed value list names values with their types; an entry made from a
// value takes the value's type code as its id. On 64-bit it is an explicit
// array of items instead of a stream of stack words, ended by an item of type
// 0. Every value is given by its address, fixed-size ones too.
//
//   type                   code           ptr
//   TAG_ARG_LIST 0x0B03    -              a TagList: each entry is passed on with its
//                                         id, data and length (links not followed,
//                                         a link entry passed as an entry)
//   TAG_ARG_CONVERT 0x0B05 a type code    -: the next value is converted to that type
//   TYP_PARAMLIST 0x2865   -              a further TagValue list, walked in place
//   TAG_ARG_TYPEDPTR 0x2867 a type code   the value of that type
//   any other type code    -              the value of that type
//
// A value of class 0x82 (TYP_RAW, raw bytes) is dropped and cancels a pending
// conversion. A value's length is the type's value size (CPP_ValueSize, the
// seam the type registry takes over).
constexpr u32 TAG_ARG_LIST = 0x0B03;
constexpr u32 TAG_ARG_CONVERT = 0x0B05;
constexpr u32 TAG_ARG_TYPEDPTR = 0x2867;
constexpr u32 TAG_RAW_CLASS = 0x82;

struct TagValue {
  u32 type;         // the item's type word (type code in the low 16 bits); 0 ends the list
  u32 code;         // TAG_ARG_CONVERT, TAG_ARG_TYPEDPTR: the type code
  const void* ptr;  // see the table above
};

using TagWalkFn = void (*)(void* list, u32 capacity, const void* value, u32 length, TypeCode type);

// Calls fn(list, capacity, value or null, length, type code) once per value.
// A pending conversion goes through the tagConvert service (rt_services.h),
// which raises TYP_ERR_NO_METHOD until the type registry is installed; value
// sizes come from CPP_ValueSize, which knows Integer and Text only.
void TAG_WalkValues(void* list, u32 capacity, const TagValue* values, TagWalkFn fn);
// TAG_WalkValues with TAG_Set of each value under its type code as id.
void TAG_SetList(void* list, u32 capacity, const TagValue* values);
// The same with the items given in place (no terminator needed).
void TAG_SetValues(void* list, u32 capacity, std::initializer_list<TagValue> values);
// Bytes the entries made from the values would occupy: 4 + stored length
// each; no terminator, no allowance for replaced entries.
u32 TAG_ListSize(const TagValue* values);

}  // namespace rt
