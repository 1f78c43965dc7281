// msg_out.h: showing the runtime's messages to the user, and the buffered
// output of console-like programs.
//
// ERR_MessageBox (declared in err.h) is the default of ERR_ShowMessageHook:
// it picks the box style from the message style and the default answer,
// converts the text to ANSI in place and shows it through the UI seam
// (platform/ui.h), as UTF-8. The headless UI answers with the box's default
// button, so a question answers itself with its default answer.
//
// The output buffer collects formatted text (MSG_Print, MSG_PrintFields,
// MSG_Write, MSG_PutRepeated) and shows it as one message box when the next
// piece would take it past MSG_BUFFER_SIZE characters, or when it is flushed.
// A piece longer than the whole buffer is shown in buffer-sized parts. The
// buffer, its length and the query-flush flag are process-wide, survive
// runtime stops, and are used on the runtime's thread only.
//
// Texts are in the OEM code page, as every runtime text.
#pragma once

#include <array>
#include <concepts>
#include <span>
#include <type_traits>

#include "rt/err.h"

namespace rt {

constexpr u32 MSG_BUFFER_SIZE = 2048;  // characters, without the terminator
constexpr u32 MSG_FLUSH_STYLE = 0x2030;
constexpr u32 MSG_PAD_PIECE = 49;  // field padding is appended in pieces of at most this

// One argument of MSG_Print and MSG_PrintFields: a number (for "d", written as
// an unsigned decimal of the argument's own width: -1 as an int gives
// 4294967295) or a text (for "s"; null is an empty text). A directive whose
// argument is missing or of the other kind writes an empty value.
struct MsgArg {
  enum class Kind : u8 { Number, Text };
  Kind kind;
  u64 number;
  const char* text;

  template <std::integral T>
  requires(!std::same_as<T, bool>)
      MsgArg(T v)  // NOLINT: implicit on purpose, the call reads like printf
      : kind(Kind::Number), number(u64(std::make_unsigned_t<T>(v))), text(nullptr) {}
  MsgArg(const char* s) : kind(Kind::Text), number(0), text(s) {}  // NOLINT
};

// Appends bytes as they are.
void MSG_Write(const char* data, u32 length);

// Appends a formatted text: the format's characters, a line feed written as a
// carriage return; "%?" shows the buffer at once when the query-flush flag is
// 1, "%d" appends the next argument as an unsigned decimal, "%s" the next
// argument's text, "%" with any other character appends nothing.
void MSG_PrintV(const char* format, std::span<const MsgArg> args);
template <class... A>
void MSG_Print(const char* format, const A&... args) {
  const std::array<MsgArg, sizeof...(A)> list{MsgArg(args)...};
  MSG_PrintV(format, list);
}

// As MSG_Print; a directive may also begin with "#": a field of width 2 plus
// the number of "#" right after its letter, a number right-aligned and a text
// left-aligned in it, padded with blanks; a longer value is written whole.
void MSG_PrintFieldsV(const char* format, std::span<const MsgArg> args);
template <class... A>
void MSG_PrintFields(const char* format, const A&... args) {
  const std::array<MsgArg, sizeof...(A)> list{MsgArg(args)...};
  MSG_PrintFieldsV(format, list);
}

// Appends the character count times (nothing for count <= 0).
void MSG_PutRepeated(u8 character, i32 count);

// Shows the buffer (one trailing carriage return dropped) in a message box of
// style MSG_FLUSH_STYLE and empties it; nothing when it is empty. Returns 1.
u32 MSG_Flush();
// Empties the buffer without showing it. Returns 1.
u32 MSG_Discard();
// Sets the query-flush flag (initially 1); returns the flag.
i32 MSG_SetQueryFlush(i32 flag);

// Converts a runtime text for a window control: a carriage return becomes CR
// LF, an escape character (27) is dropped with the 3 characters after it (but
// never past the text's end). Returns 0 when the whole text fitted into `size`
// bytes, terminator included; else 1, with the output terminated where it
// stands (nothing is written when size is 0).
u32 MSG_ToWindowsText(char* out, u32 size, const char* text);

}  // namespace rt
