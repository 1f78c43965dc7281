// typ_format_int.h: what the parts of the format module share: the engine
// and entry points (typ_format.cpp), the format and evaluate methods of the
// built-in scalar classes (typ_format_scalar.cpp) and the classes of format
// texts and evaluation options (typ_format_spec.cpp). Not for other modules.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "types/cht.h"
#include "types/typ_format.h"

namespace rt {
namespace typ_format_detail {

constexpr u32 TEXT_MAX_CHARS = 260;

inline u32 textLength(const void* text, u32 max = TEXT_MAX_CHARS) {
  return static_cast<u32>(strnlen(static_cast<const char*>(text), max));
}

// A counted piece of text as a 0-terminated error argument (at most 260
// characters), on the raiser's stack: the raise composes its text before it
// unwinds.
struct TextArg {
  char s[TEXT_MAX_CHARS + 1];
  TextArg(const char* text, u32 length) {
    u32 n = length < TEXT_MAX_CHARS ? length : TEXT_MAX_CHARS;
    if (n) std::memcpy(s, text, n);
    s[n] = 0;
  }
};

inline ErrArg typeArg(i32 n, TypeCode type) { return ErrArg{n, TYP_TYPECODE, type, nullptr, {}}; }

// The ranges of the number classes: an Integer is -2147483647 to 2147483647,
// an int16 -32767 to 32767 (the smallest i32 and i16 are no numbers).
constexpr i32 INTEGER_MAX = INT32_MAX;
constexpr i32 INTEGER_MIN = -INTEGER_MAX;
constexpr i32 INT16_NUMBER_MAX = INT16_MAX;
constexpr i32 INT16_NUMBER_MIN = -INT16_NUMBER_MAX;

// A byte value written as "<" up to this many digits ">".
constexpr u32 BYTE_VALUE_DIGITS = 3;

// Classes with built-in standard formats have this many of them.
constexpr u32 CLASS_STANDARD_FORMATS = 3;

// The id of a type's field names, a caption list (typ_format.h).
constexpr TextId fieldNamesId(TypeCode type) {
  return (TYP_Class(type) << 16) + TYP_ID_FIELD_NAMES + TYP_Subtype(type);
}
// Both subtypes of class 42 are named by the class's own text: the id
// 0x2A0001 of the target's name would be the text of the separators
// (0x2A8001 without its override bit).
constexpr TextId FORMAT_CLASS_NAME = TYP_Class(TYP_FORMATSPEC) << 16;

inline bool isDigit(u8 c) { return (CHT_Class(c) & CHT_CLASS_DIGIT) != 0; }

// Raises code with the usual evaluation arguments unless the catch list names
// it; returns it when caught.
ErrorCode evalFail(ErrorCode code, const CatchList* catches, TypeCode declared, u32 sizeArg,
                   const char* text, u32 length, u32 position,
                   std::initializer_list<ErrArg> more = {});
// Raised whatever the catch list says.
[[noreturn]] void evalRaise(ErrorCode code, TypeCode declared, u32 sizeArg, const char* text,
                            u32 length, u32 position, std::initializer_list<ErrArg> more = {});

// A text of this module as a caption list in `list` (capacity bytes).
void captionList(u8* list, u32 capacity, u32 textId);

// Room for the bounded copy of a format text: its largest size and the bytes
// of the longest code, so that a code cut off at the end has zero operands.
constexpr u32 FMT_COPY = TYP_FORMATSPEC_MAXSIZE + TYP_FC_PRECISION_BYTES;
// Copies the format text code by code (at most 261 bytes read) and ends it
// with zero bytes, so that every code's operands can be read in the copy.
void boundedCopy(u8* out, const u8* text);

// A type's name, or "" when its class cannot name it.
u32 safeTypeName(char* out, u32 size, TypeCode type);
// Whether a 0-terminated type list (read within its largest size) holds code.
bool typeListHolds(const void* list, TypeCode code);

}  // namespace typ_format_detail
}  // namespace rt
