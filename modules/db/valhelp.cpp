// valhelp.cpp: typed value helpers (see valhelp.h).
#include "db/valhelp.h"

#include <cstring>

#include "rt/err.h"
#include "rt/mem.h"
#include "rt/str.h"
#include "rt/taglist.h"
#include "types/cht.h"
#include "types/typ_ref.h"

namespace rt {

namespace {

inline ErrArg TypeArg(i32 n, TypeCode type) { return ErrArg{n, TYP_TYPECODE, type, nullptr, {}}; }

// Same size and bytes; sizes the type cannot tell count as 0 bytes.
u32 SameBytes(TypeCode type, const void* a, const void* b) {
  // A size of 0 or less on both sides counts as equal without reading a byte.
  const i32 na = TYP_ValueSize(type, a);
  const i32 nb = TYP_ValueSize(type, b);
  if (na != nb) return 0;
  return na <= 0 || std::memcmp(a, b, static_cast<size_t>(na)) == 0;
}

// A Code (prefix byte, text, terminator) against a Text (text, terminator).
u32 CodeEqualsText(const void* code, const void* text) {
  const i32 nc = TYP_ValueSize(TYP_CODE, code);
  const i32 nt = TYP_ValueSize(TYP_TEXT, text);
  // Code "AB" takes 4 bytes and Text "AB" takes 3, so 4 - 2 == 3 - 1 compares two characters; the
  // prefix byte and both terminators stay out.
  if (nc < 2 || nt < 1 || nc - 2 != nt - 1) return 0;
  return CHT_CompareBytes(static_cast<const u8*>(code) + 1, text, static_cast<size_t>(nt - 1),
                          CHT_UPPER) == 0;
}

struct SortContext {
  VArray* array;
  DbVArrayCompareFn compare;
};

int SortCompare(const void* a, const void* b, std::size_t size, void* context) {
  auto* c = static_cast<SortContext*>(context);
  return c->compare(a, b, size, c->array);
}

// The sort hands over slot addresses while VA_Swap wants indexes, so both are converted back
// first.
void SortSwap(void* a, void* b, std::size_t, void* context) {
  VArray* va = static_cast<SortContext*>(context)->array;
  VA_Swap(va, VA_SlotIndex(va, a), VA_SlotIndex(va, b));
}

}  // namespace

// Identical types compare directly; otherwise the root types decide, and a Code/Text pair is put
// in the order CodeEqualsText expects. Other pairs raise instead of returning 0.
u32 DB_ValEqual(TypeCode typeA, const void* a, TypeCode typeB, const void* b) {
  if (typeA == typeB) return SameBytes(typeA, a, b);
  const TypeCode ra = TYP_RootType(typeA);
  const TypeCode rb = TYP_RootType(typeB);
  if (ra == rb) return SameBytes(ra, a, b);
  if (ra == TYP_CODE && rb == TYP_TEXT) return CodeEqualsText(a, b);
  if (ra == TYP_TEXT && rb == TYP_CODE) return CodeEqualsText(b, a);
  ERR_RaiseArgs(DB_ERR_VALUES_NOT_COMPARABLE,
                {TypeArg(DB_ARG_VALUE_TYPE_A, typeA), ArgValue(DB_ARG_VALUE_A, typeA, a),
                 TypeArg(DB_ARG_VALUE_TYPE_B, typeB), ArgValue(DB_ARG_VALUE_B, typeB, b)});
}

u32 DB_ValIsEmpty(TypeCode type, const void* value, u32 length) {
  if (type == TYP_VALUEREF) {
    u32 word0;
    std::memcpy(&word0, value, sizeof word0);
    return TYP_RefIsEmpty(word0);
  }
  i32 n = static_cast<i32>(length);
  // The caller's length counts only for TYP_VARBYTES. A negative size skips the loop below, so
  // such a value is empty.
  if (type != TYP_VARBYTES) n = TYP_ValueSize(type, value);
  const u8* p = static_cast<const u8*>(value);
  for (i32 i = 0; i < n; i++)
    if (p[i]) return 0;
  return 1;
}

void DB_TypeNameList(void* out, u32 capacity, const TypeCode* types) {
  // The header must fit before it is zeroed; a zero type code ends the list.
  if (capacity < TAG_HEADER_SIZE) ERR_Raise(TAG_ERR_FULL);
  std::memset(out, 0, TAG_HEADER_SIZE);
  for (const TypeCode* t = types; *t; t++) {
    char name[DB_TYPE_NAME_MAX + 1];
    const u32 n = TYP_TypeName(name, sizeof name, *t);
    TAG_Set(out, capacity, *t, name, n + 1);
  }
}

void DB_SortVArray(VArray* array, DbVArrayCompareFn compare) {
  const u32 count = VA_Count(array);
  // Also keeps slot 0 of an empty array from being asked for.
  if (count < 2) return;
  SortContext context{array, compare};
  STR_QuickSort(VA_Slot(array, 0), VA_SlotSize(array), count, &context, SortCompare, SortSwap);
}

// Returns the start of the n added bytes: a 16-byte block grown by 8 gives offset 16. The block
// may move, so pointers into it from before the call must not be used afterwards.
void* DB_GrowBlock(void** block, u32 n) {
  if (!*block) {
    *block = MEM_AllocZero(n);
    return *block;
  }
  const u32 old = MEM_Size(*block);
  // Subtracting first keeps old + n from wrapping around in u32.
  if (n > 0x7FFFFFFF - old) ERR_Raise(MEM_ERR_TOO_LARGE);
  MEM_ReallocZero(block, old + n);
  return static_cast<u8*>(*block) + old;
}

void DB_SetTypedTag(DynArray* da, u32 index, u16 id, TypeCode type, const void* value) {
  // A size of 0 or less stores the tag with length 0.
  const i32 n = TYP_ValueSize(type, value);
  DA_SetTag(da, index, id, value, n > 0 ? static_cast<u32>(n) : 0);
}

}  // namespace rt
