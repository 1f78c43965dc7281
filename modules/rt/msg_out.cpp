// msg_out.cpp: ERR_MessageBox, the output buffer of console-like programs and
// the conversion of runtime texts for window controls.
#include "rt/msg_out.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "rt/cp.h"
#include "rt/exc.h"
#include "platform/ui.h"

namespace rt {

namespace {

// Passed to every message box; the runtime has no operation that sets it.
// (There is no owner window on this platform.)
const char* const g_title = "";

char g_buffer[MSG_BUFFER_SIZE + 1];
u32 g_length = 0;
i32 g_queryFlush = 1;

// The box style for a message style and a default answer: with
// ERR_STYLE_DEFAULT_BUTTON, a question gains a Cancel button and the default
// answer picks the default button.
u32 BoxStyle(u32 style, u32 defaultAnswer) {
  u32 given = style & ~ERR_STYLE_DEFAULT_BUTTON;
  if (style & ERR_STYLE_DEFAULT_BUTTON) {
    if (given == 0x2024) {
      if (defaultAnswer == ERR_ANSWER_CANCEL) return 0x2223;  // Yes/No/Cancel, Cancel default
      if (defaultAnswer == ERR_ANSWER_NO) return 0x2123;      // Yes/No/Cancel, No default
      return 0x2023;                                          // Yes/No/Cancel
    }
    if (given == 0x2030) {
      if (defaultAnswer == ERR_ANSWER_CANCEL) return 0x2131;  // OK/Cancel, Cancel default
      return 0x2031;                                          // OK/Cancel
    }
    return given;
  }
  if (given == 0x2024 && defaultAnswer == ERR_ANSWER_NO) return 0x2124;  // Yes/No, No default
  return given;
}

// Appends the UTF-8 form of an ANSI text.
void AnsiToUtf8(const char* ansi, std::string& out) {
  out.reserve(std::strlen(ansi));
  for (const char* p = ansi; *p; p++) CP_AppendAnsiAsUtf8(*p, out);
}

// Converts the text to ANSI in place and shows it; returns the button pressed,
// or 0 when the message could not be shown.
u32 ShowBox(char* text, u32 boxStyle) {
  static char empty[1] = {0};
  if (!text) text = empty;
  CP_OemToAnsi(text, text);
  try {
    std::string utf8;
    AnsiToUtf8(text, utf8);
    return plt::PLT_MessageBox(utf8.c_str(), g_title, boxStyle & 0xFFFF);
  } catch (std::bad_alloc&) {
    return 0;
  }
}

// What the system's fatal application exit was: the message goes to the UI
// log, and the runtime ends (the driver's entry guard turns that into a failed
// call; the host process goes on).
[[noreturn]] void FatalExit(const char* text) {
  plt::PLT_UiLog(text ? text : "");
  EXC_ExitRuntime(1);
}

// Appends a piece. When it would take the buffer past its size, the buffer is
// shown first; a piece longer than the whole buffer goes in buffer-sized parts.
void Append(const char* data, u32 length, bool lfToCr) {
  while (length > 0) {
    if (g_length > 0 && length > MSG_BUFFER_SIZE - g_length) MSG_Flush();
    u32 take = std::min(length, MSG_BUFFER_SIZE - g_length);
    for (u32 i = 0; i < take; i++) {
      char c = data[i];
      g_buffer[g_length + i] = (lfToCr && c == '\n') ? '\r' : c;
    }
    g_length += take;
    data += take;
    length -= take;
  }
}

void Pad(u32 count) {
  while (count > 0) {
    u32 piece = std::min(count, MSG_PAD_PIECE);
    MSG_PutRepeated(' ', i32(piece));
    count -= piece;
  }
}

void Format(const char* format, std::span<const MsgArg> args, bool fields) {
  if (!format) return;
  size_t next = 0;
  const char* p = format;
  while (*p) {
    const char* run = p;
    while (*p && *p != '%' && !(fields && *p == '#')) p++;
    if (p > run) Append(run, u32(p - run), true);
    if (!*p) break;
    bool field = *p == '#';
    char letter = *++p;
    if (!letter) break;  // a lone directive sign at the end
    p++;
    u32 width = 0;
    if (field) {
      width = 2;
      while (*p == '#') {
        width++;
        p++;
      }
    }
    switch (letter) {
      case '?':
        if (g_queryFlush == 1) MSG_Flush();
        break;
      case 'd': {
        const MsgArg* a = next < args.size() ? &args[next++] : nullptr;
        char digits[24];
        u32 n = 0;
        if (a && a->kind == MsgArg::Kind::Number) {
          char reversed[24];
          u64 v = a->number;
          do {
            reversed[n++] = char('0' + v % 10);
            v /= 10;
          } while (v);
          for (u32 i = 0; i < n; i++) digits[i] = reversed[n - 1 - i];
        }
        if (width > n) Pad(width - n);
        Append(digits, n, false);
        break;
      }
      case 's': {
        const MsgArg* a = next < args.size() ? &args[next++] : nullptr;
        const char* s = (a && a->kind == MsgArg::Kind::Text && a->text) ? a->text : "";
        size_t len = std::strlen(s);
        // Pieces of at most 2^31 bytes, so that the u32 count cannot wrap.
        for (size_t done = 0; done < len;) {
          u32 part = u32(std::min<size_t>(len - done, 0x80000000u));
          Append(s + done, part, false);
          done += part;
        }
        if (width > len) Pad(u32(width - len));
        break;
      }
      default:
        break;  // appends nothing
    }
  }
}

}  // namespace

u32 ERR_MessageBox(char* text, u32 style, u32 defaultAnswer, ErrorCode code) {
  (void)code;  // not used
  u32 boxStyle = BoxStyle(style, defaultAnswer);
  u32 result = ShowBox(text, boxStyle);
  switch (result) {
    case ERR_ANSWER_CANCEL:
    case ERR_ANSWER_YES:
    case ERR_ANSWER_NO:
      return result;
    case 0:
      // No box could be shown (only when even its text could not be
      // prepared: the UI seam itself always answers).
      if ((boxStyle & 0xFFFF) == ERR_STYLE_INTERNAL) FatalExit(text);
      ERR_Raise(OSL_ERR_OUT_OF_MEMORY);
    default:
      return ERR_ANSWER_NONE;
  }
}

void MSG_Write(const char* data, u32 length) {
  if (data) Append(data, length, false);
}

void MSG_PrintV(const char* format, std::span<const MsgArg> args) { Format(format, args, false); }

void MSG_PrintFieldsV(const char* format, std::span<const MsgArg> args) {
  Format(format, args, true);
}

void MSG_PutRepeated(u8 character, i32 count) {
  char block[64];
  std::memset(block, character, sizeof block);
  while (count > 0) {
    u32 piece = std::min<u32>(u32(count), sizeof block);
    Append(block, piece, false);
    count -= i32(piece);
  }
}

u32 MSG_Flush() {
  if (g_length == 0) return 1;
  u32 length = g_length;
  if (g_buffer[length - 1] == '\r') length--;
  g_buffer[length] = 0;
  // Emptied before it is shown: whatever happens while the box is up, the
  // text is never shown (or converted) twice.
  g_length = 0;
  if (ShowBox(g_buffer, MSG_FLUSH_STYLE) == 0) FatalExit(g_buffer);
  return 1;
}

u32 MSG_Discard() {
  g_length = 0;
  return 1;
}

i32 MSG_SetQueryFlush(i32 flag) {
  g_queryFlush = flag;
  return flag;
}

u32 MSG_ToWindowsText(char* out, u32 size, const char* text) {
  if (size == 0 || !out) return 1;
  if (!text) text = "";
  u32 pos = 0;
  // Every piece must leave room for the terminator after it.
  for (const char* p = text;; p++) {
    char c = *p;
    if (c == 0) {
      out[pos] = 0;  // pos < size always holds here
      return 0;
    }
    if (c == 27) {
      // Dropped with the 3 characters after it, stopping at the text's end.
      for (int i = 0; i < 3 && p[1]; i++) p++;
      continue;
    }
    u32 piece = c == '\r' ? 2 : 1;
    if (pos + piece + 1 > size) {
      out[pos] = 0;
      return 1;
    }
    out[pos++] = c;
    if (c == '\r') out[pos++] = '\n';
  }
}

}  // namespace rt
