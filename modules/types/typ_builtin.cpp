// typ_builtin.cpp: the built-in scalar type classes (Boolean, int16, Integer,
// byte, Option, Text, Code, type code, variable bytes and BLOB references)
// and TYP_RegisterBuiltins.
//
// Values may lie at any address inside record buffers, so fixed-size values
// are read little-endian through rt/byteorder.h. Texts are read up to their
// terminator and never past their largest size: a Text is at most 260
// characters (261 bytes with the terminator), a Code one prefix byte and at
// most 260 characters.
//
// The format and evaluate methods of these classes belong to the format and
// evaluate module, which sets them in the dispatchers below
// (TYP_BuiltinDispatcher) before their first use.
#include <cstring>

#include "rt/byteorder.h"
#include "types/cht.h"
#include "types/typ.h"
#include "types/typ_compound.h"

namespace rt {

namespace {

template <class T>
i32 order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

constexpr u32 TEXT_MAX_CHARS = 260;

u32 textLength(const void* text) {
  return static_cast<u32>(strnlen(static_cast<const char*>(text), TEXT_MAX_CHARS));
}

void requireSubtype0(TypeCode type) {
  if (TYP_Subtype(type) != 0) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
}

// Names are texts with the id class << 16 | subtype.
void writeName(char* buffer, u32 size, TypeCode type) {
  TYP_TextLookup(buffer, size, (TYP_Class(type) << 16) | TYP_Subtype(type));
}

void nameOfSubtype0(char* buffer, u32 size, TypeCode type) {
  requireSubtype0(type);
  writeName(buffer, size, type);
}

TypeCode baseOfSubtype0(TypeCode type) {
  requireSubtype0(type);
  return type;
}

void walkNothing(void*, TypeCode, u32) {}

i32 size1(TypeCode, const void*) { return 1; }
i32 size2(TypeCode, const void*) { return 2; }
i32 size4(TypeCode, const void*) { return 4; }

i32 compareU8(TypeCode, const void* a, const void* b) {
  return order(*static_cast<const u8*>(a), *static_cast<const u8*>(b));
}
i32 compareU16(TypeCode, const void* a, const void* b) {
  return order(RT_LoadLE16(a), RT_LoadLE16(b));
}
i32 compareI16(TypeCode, const void* a, const void* b) {
  return order(RT_LoadLEI16(a), RT_LoadLEI16(b));
}
i32 compareU32(TypeCode, const void* a, const void* b) {
  return order(RT_LoadLE32(a), RT_LoadLE32(b));
}
i32 compareI32(TypeCode, const void* a, const void* b) {
  return order(RT_LoadLEI32(a), RT_LoadLEI32(b));
}

// ---- Boolean ------------------------------------------------------------------

// The captions text split at "," into a caption list (entry id = value + 1;
// empty parts leave their id out).
constexpr u32 BOOLEAN_NAMES_SIZE = 256;
u8 g_booleanNames[BOOLEAN_NAMES_SIZE];

ErrorCode booleanValueNames(TypeCode, TypValueNames* out) {
  char text[200];
  u32 n = TYP_TextLookup(text, sizeof text, TYP_TEXT_BOOLEAN_CAPTIONS);
  std::memset(g_booleanNames, 0, 4);
  u16 id = 1;
  for (u32 start = 0; start <= n; id++) {
    u32 end = start;
    while (end < n && text[end] != ',') end++;
    if (end > start) {
      text[end] = 0;
      TAG_Set(g_booleanNames, BOOLEAN_NAMES_SIZE, id, text + start, end - start + 1);
    }
    start = end + 1;
  }
  *out = TypValueNames{TYP_TAGLIST, g_booleanNames, nullptr};
  return 0;
}

// ---- Text and Code --------------------------------------------------------------

i32 textSize(TypeCode, const void* value) {
  return value ? static_cast<i32>(textLength(value) + 1) : -1;
}
i32 textMaxSize(TypeCode) { return TYP_TEXT_MAXSIZE; }
i32 textCompare(TypeCode, const void* a, const void* b) {
  return TYP_CollateText(static_cast<const u8*>(a), textLength(a), static_cast<const u8*>(b),
                         textLength(b));
}

// A Code's size is its prefix byte, its text and the terminator. It is taken
// from the text itself: the prefix of an all-digit code holds only the low 8
// bits of its length, which for 256 to 260 digits is not the length.
i32 codeSize(TypeCode, const void* value) {
  if (!value) return -1;
  return static_cast<i32>(textLength(static_cast<const u8*>(value) + 1) + 2);
}
i32 codeMaxSize(TypeCode) { return TYP_CODE_MAXSIZE; }

// Empty codes first, then all-digit codes by length, then every other code;
// within one prefix by collation. An all-digit code too long for its length to
// fit the prefix (over 254 characters) sorts with the other codes, as a
// 255-digit one does by its prefix.
i32 codeCompare(TypeCode, const void* a, const void* b) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  u32 lx = textLength(x + 1);
  u32 ly = textLength(y + 1);
  u8 px = lx > 254 ? TYP_CODE_PREFIX_TEXT : x[0];
  u8 py = ly > 254 ? TYP_CODE_PREFIX_TEXT : y[0];
  if (px != py) return px < py ? -1 : 1;
  return TYP_CollateText(x + 1, lx, y + 1, ly);
}

// ---- class 132: variable bytes and value references --------------------------

i32 bytesSize(TypeCode type, const void*) {
  if (type == TYP_VARBYTES) return -1;
  if (type == TYP_VALUEREF) return 8;
  TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
}

void bytesName(char* buffer, u32 size, TypeCode type) {
  if (type != TYP_VARBYTES && type != TYP_VALUEREF) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  writeName(buffer, size, type);
}

TypeCode bytesBase(TypeCode type) {
  switch (type) {
    case TYP_VARBYTES:
    case TYP_VALUEREF:
      return type;
    case TYP_CAPTIONPARAM:
      return TYP_TEXT;
    case TYP_LENGTHPARAM:
      return TYP_INTEGER;
    default:
      TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  }
}

i32 bytesMaxSize(TypeCode type) {
  if (type == TYP_VARBYTES) return TYP_VARBYTES_MAXSIZE;
  if (type == TYP_VALUEREF) return 8;
  return -1;
}

// ---- dispatchers ------------------------------------------------------------------
// Order of members: size, name, base, walk, element, default, value names,
// maximum size, compare, evaluate, format.

TypeDispatcher g_boolean = {size4,   nameOfSubtype0,    baseOfSubtype0, walkNothing, nullptr,
                            nullptr, booleanValueNames, nullptr,        compareU32,  nullptr,
                            nullptr};
TypeDispatcher g_int16 = {size2,   nameOfSubtype0, baseOfSubtype0, walkNothing, nullptr, nullptr,
                          nullptr, nullptr,        compareI16,     nullptr,     nullptr};
// Integer has no base method: every Integer type is its own base.
TypeDispatcher g_integer = {size4,   nameOfSubtype0, nullptr,    walkNothing, nullptr, nullptr,
                            nullptr, nullptr,        compareI32, nullptr,     nullptr};
TypeDispatcher g_byte = {size1,   nameOfSubtype0, baseOfSubtype0, walkNothing, nullptr, nullptr,
                         nullptr, nullptr,        compareU8,      nullptr,     nullptr};
TypeDispatcher g_option = {size4,   nameOfSubtype0, baseOfSubtype0, walkNothing, nullptr, nullptr,
                           nullptr, nullptr,        compareI32,     nullptr,     nullptr};
TypeDispatcher g_text = {textSize, nameOfSubtype0, baseOfSubtype0, walkNothing, nullptr, nullptr,
                         nullptr,  textMaxSize,    textCompare,    nullptr,     nullptr};
TypeDispatcher g_code = {codeSize, nameOfSubtype0, baseOfSubtype0, walkNothing, nullptr, nullptr,
                         nullptr,  codeMaxSize,    codeCompare,    nullptr,     nullptr};
TypeDispatcher g_typeCode = {size2,   nameOfSubtype0, baseOfSubtype0, walkNothing, nullptr, nullptr,
                             nullptr, nullptr,        compareU16,     nullptr,     nullptr};
TypeDispatcher g_bytes = {bytesSize, bytesName,    bytesBase, nullptr, nullptr, nullptr,
                          nullptr,   bytesMaxSize, nullptr,   nullptr, nullptr};

// The start's order of the built-in classes. Classes whose dispatchers live in
// other modules (0, 130, 131, 138, 40, 11, 140, 255, 12, 33 compound and
// argument types; 43 character tables) are not registered here yet.
constexpr u8 kOrder[] = {0,   130, 131, 132, 134, 135, 139, 136, 45, 137,
                         138, 9,   40,  133, 11,  140, 255, 12,  43, 33};

}  // namespace

TypeDispatcher* TYP_BuiltinDispatcher(u32 typeClass) {
  switch (typeClass) {
    case 133:
      return &g_boolean;
    case 134:
      return &g_int16;
    case 135:
      return &g_integer;
    case 136:
      return &g_byte;
    case 139:
      return &g_option;
    case 45:
      return &g_text;
    case 137:
      return &g_code;
    case 9:
      return &g_typeCode;
    case 132:
      return &g_bytes;
    default:
      return nullptr;
  }
}

void TYP_RegisterBuiltins() {
  for (u8 c : kOrder) {
    const TypeDispatcher* d = TYP_BuiltinDispatcher(c);
    if (!d) d = TYP_CompoundDispatcher(c);
    if (!d && c == 43) d = CHT_ClassDispatcher();
    if (d) TYP_RegisterClass(d, c);
  }
  // The object bridge sizes typed values through the registry from now on.
  CPP_ValueSize = TYP_ValueSize;
}

}  // namespace rt
