// rt_fmt.h: the runtime's own formatted output and two small text helpers.
//
// RT_Printf writes a format text with '%' and '@' directives to a buffer, a
// FileStream or standard output. The directives' values are formatted by the
// value types (TYP_Format), which is why this lives with the type registry.
//
// Arguments are an explicit typed list (RtArg) instead of a stream of stack
// words: each directive takes the next argument and reads it as what it
// needs. A directive without an argument left, or with one of another kind,
// gets 0, a null pointer or an empty text, never memory that was not passed.
//
// '%' directives: %[-][width][.precision]{other characters skipped, "l"
// noted}letter:
//   %  "%"            ?  waits for a key        D  a date      T  a time
//   b  a Decimal      c  a character            d  16-bit integer, after "l"
//   32-bit            p  a pointer              s  a text
// The field is padded with blanks to the precision (to the width when no
// precision is given), right-aligned unless "-", and cut to the larger of the
// two. A '%' without a letter after it is written as it is.
//
// '@' directives: options, then a letter. Options (n: decimal digits, or "*"
// for the next argument): b<names>. or b* bit names, d<n> decimals of a
// Decimal, f<n> the standard format used for every later value (sticky,
// process-wide, 0 at start), l left-aligned, p<n> pad character code, r<n>
// radix (2..36), u unsigned, w<n> field width. Letters:
//   ?  waits for a key    @  "@"             A  a Code (pointer)
//   C  a character (Byte) D  a date          I  16-bit integer   L  32-bit integer
//   P  a pointer          R  a Decimal (pointer)                 S  a text (pointer)
//   T  a time             ^  two arguments: a format text and an argument list;
//                            the output goes on with that text and those arguments
// An '@' followed by no letter is written as it is. Example: "{@p48w5uL-@p48w5uL}"
// with 12 and 345 gives "{00012-00345}".
//
// Pointers (%p, @P) are written as four groups of 4 lowercase hexadecimal
// digits joined by ":", most significant first.
#pragma once

#include <span>
#include <type_traits>

#include "rt/rt_base.h"

namespace rt {

struct FileStream;

// A Decimal passed by value (its 12 bytes).
struct RtDecimal {
  u8 bytes[12];
};

struct RtArg;
using RtArgs = std::span<const RtArg>;

struct RtArg {
  enum Kind : u8 { NUMBER, POINTER, DECIMAL, LIST };
  Kind kind;
  i64 num;
  const void* ptr;
  RtDecimal dec;
  RtArgs list;

  template <class T>
  requires std::is_integral_v<T> || std::is_enum_v<T> RtArg(T v)
      : kind(NUMBER), num(static_cast<i64>(v)), ptr(nullptr), dec{}, list{} {}
  RtArg(const void* p) : kind(POINTER), num(0), ptr(p), dec{}, list{} {}
  RtArg(const RtDecimal& d) : kind(DECIMAL), num(0), ptr(nullptr), dec(d), list{} {}
  RtArg(RtArgs l) : kind(LIST), num(0), ptr(nullptr), dec{}, list(l) {}
};

// Target: a buffer when size > 0 (at most size - 1 characters and a
// terminating 0); with size 0 a FileStream, or standard output when target is
// null. Returns the number of characters written (for a buffer, those that
// fit). Errors of the value formatting and of stream writes are raised.
// The format text is the caller's own: never pass outside text as a format.
i32 RT_PrintfArgs(void* target, u32 size, const char* format, RtArgs args);

template <class... A>
i32 RT_Printf(void* target, u32 size, const char* format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return RT_PrintfArgs(target, size, format, RtArgs());
  } else {
    const RtArg list[] = {RtArg(args)...};
    return RT_PrintfArgs(target, size, format, RtArgs(list));
  }
}

// Waits for a key for the '?' directives; set by the console keyboard. Until
// then '?' does not wait.
extern void (*RT_WaitKeyHook)();

// For each of count items of itemSize bytes: two lowercase hexadecimal digits
// per byte, from the item's last byte to its first (the value of a
// little-endian number) unless inOrder, then a blank; a terminating 0. out
// needs count x (2 x itemSize + 1) + 1 bytes.
void STR_HexDump(char* out, const void* data, u32 count, u32 itemSize, u32 inOrder);

// 0 when the text matches the pattern ('?' any one character, '*' any run of
// characters, others compared through collation table 1), else non-zero:
// -1 when the text ends before the pattern, otherwise the result of the
// character comparison that failed. flags: none defined, pass 0.
i32 TSTR_WildMatch(const char* text, const char* pattern, u32 flags);

}  // namespace rt
