// valhelp.h: small helpers on typed values for table descriptions and the
// security checks: equality with the Text/Code rule, emptiness, a list of
// type names, sorting a VArray, growing a block, a typed tag on a DynArray
// element.
#pragma once

#include <cstddef>

#include "rt/dynarray.h"
#include "rt/rt_base.h"
#include "rt/varray.h"
#include "types/typ.h"

namespace rt {

// %1 the first type, %4 its value, %101 the second type, %104 its value.
constexpr ErrorCode DB_ERR_VALUES_NOT_COMPARABLE = 0x1090006;

constexpr i32 DB_ARG_VALUE_TYPE_A = 1;
constexpr i32 DB_ARG_VALUE_A = 4;
constexpr i32 DB_ARG_VALUE_TYPE_B = 101;
constexpr i32 DB_ARG_VALUE_B = 104;

// Most characters of one name in DB_TypeNameList.
constexpr u32 DB_TYPE_NAME_MAX = 32;

// 1 when the values are equal: of one type (or one root type) by size and
// bytes; a Code and a Text by their characters through the upper-case
// table, in either order. Any other pair of types raises
// DB_ERR_VALUES_NOT_COMPARABLE.
u32 DB_ValEqual(TypeCode typeA, const void* a, TypeCode typeB, const void* b);
// 1 when the value is empty: variable bytes all zero over `length`, a BLOB
// reference without data, any other type all zero over its size.
u32 DB_ValIsEmpty(TypeCode type, const void* value, u32 length);
// Writes into out (capacity bytes) a TagList with, for each type of the
// 0-terminated list, an entry whose id is the type and whose data is its name
// (at most 32 characters) with the terminator. No room raises TAG_ERR_FULL.
void DB_TypeNameList(void* out, u32 capacity, const TypeCode* types);
// Sorts the items of the array in place; compare gets two slot addresses.
using DbVArrayCompareFn = int (*)(const void* a, const void* b, std::size_t size, VArray* array);
void DB_SortVArray(VArray* array, DbVArrayCompareFn compare);
// Grows *block by n zeroed bytes and returns their address; with *block null,
// makes a new zeroed block of n bytes there.
void* DB_GrowBlock(void** block, u32 n);
// DA_SetTag with the value's size in its type.
void DB_SetTypedTag(DynArray* da, u32 index, u16 id, TypeCode type, const void* value);

}  // namespace rt
