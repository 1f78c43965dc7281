// tstr.cpp: the text functions (TSTR_).
//
// Every write is checked against the size the caller gives before it is made;
// an operation that raises leaves its output as it was. Values that are
// raised as error arguments are 0-terminated texts that lie inside what the
// operation was given (an output buffer whose old content is not known to be
// a text is passed as the empty text).
#include "types/tstr.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "types/cht.h"
#include "rt/err_text.h"
#include "rt/str.h"

namespace rt {

namespace {

// Compares against the range directly, so the result does not depend on the C locale and a
// negative char is simply no digit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compares addresses as integers, because the two blocks may be unrelated objects. The ranges are
// half-open: blocks that only touch, such as 4 bytes at 100 and 4 bytes at 104, do not overlap.
bool overlaps(const void* a, std::size_t na, const void* b, std::size_t nb) {
  uptr x = reinterpret_cast<uptr>(a), y = reinterpret_cast<uptr>(b);
  return x < y + nb && y < x + na;
}

// The address one byte before the start: an integer address, never read.
const char* beforeStart(const void* mem) {
  return reinterpret_cast<const char*>(reinterpret_cast<uptr>(mem) - 1);
}

// Shared scan behind the class and set searches. TSTR_FIND_DIFFERENT turns the test round,
// TSTR_FIND_BACKWARD starts at the last byte, and TSTR_FIND_END replaces the null of a failed
// search by the position just past the side where the scan stopped: mem + n forward, mem - 1
// backward.
template <class Match>
const char* findIf(const void* mem, std::size_t n, u32 flags, Match match) {
  const u8* p = static_cast<const u8*>(mem);
  const bool want = !(flags & TSTR_FIND_DIFFERENT);
  if (flags & TSTR_FIND_BACKWARD) {
    // The test uses i before the decrement and the body sees it after, so the unsigned index runs
    // from n - 1 down to 0, and n of 0 skips the loop.
    for (std::size_t i = n; i-- > 0;) {
      if (match(p[i]) == want) return reinterpret_cast<const char*>(p + i);
    }
    return (flags & TSTR_FIND_END) ? beforeStart(mem) : nullptr;
  }
  for (std::size_t i = 0; i < n; i++) {
    if (match(p[i]) == want) return reinterpret_cast<const char*>(p + i);
  }
  return (flags & TSTR_FIND_END) ? reinterpret_cast<const char*>(p + n) : nullptr;
}

// Callers pass the room as a signed 64-bit value, so a size of 0 is reported as -1 instead of
// wrapping to a huge number.
[[noreturn]] void raiseTooLong(u32 size, i64 room, const char* text, const char* addition) {
  (void)size;
  ERR_RaiseArgs(TSTR_ERR_TOO_LONG, {ArgInt(1, room), ArgText(2, text), ArgText(3, addition)});
}

// Moves p past the whole digit run but only the first nine digits count, which keeps the value
// within u32: "1234567890" gives 123456789. No digits give 0 with p unmoved, so callers must tell
// "no number" from "0" by the position.
u32 parseNumber(const char*& p) {
  u32 v = 0;
  for (int digits = 0; isDigit(*p); p++) {
    if (digits++ < 9) v = v * 10 + static_cast<u32>(*p - '0');
  }
  return v;
}

}  // namespace

// ---- copies -----------------------------------------------------------------------

void TSTR_Concat(char* out, u32 size, std::initializer_list<const char*> texts) {
  // With no room even for the terminator nothing is written; it also keeps size - 1 below from
  // wrapping.
  if (size < 1) return;
  u32 pos = 0;
  for (const char* t : texts) {
    // A null entry ends the list early, so the texts after it are ignored. Text that does not fit
    // is cut without an error.
    if (!t) break;
    while (*t && pos < size - 1) out[pos++] = *t++;
  }
  out[pos] = 0;
}

void TSTR_Copy(char* out, u32 size, const char* text) {
  if (size < 1) return;
  // The scan stops at size - 1 bytes, so a longer text is cut and its rest is not read. The
  // memmove allows text to lie inside out.
  std::size_t n = strnlen(text, size - 1);
  std::memmove(out, text, n);
  out[n] = 0;
}

// Returns the new length without the terminator. Raises, with out untouched, if the joined text
// does not fit or if out holds no terminator within size.
u32 TSTR_Append(char* out, u32 size, const char* text) {
  std::size_t lo = size ? strnlen(out, size) : 0;
  std::size_t lt = std::strlen(text);
  // Without a terminator in the buffer its content is no text that could be shown, so the error
  // carries the empty text in its place.
  if (size == 0 || lo >= size) raiseTooLong(size, i64(size) - 1, "", text);
  if (lo + lt > size - 1) raiseTooLong(size, i64(size) - 1, out, text);
  // The lt + 1 bytes include the terminator. Both lengths were measured beforehand and memmove
  // copes with overlap, so appending a buffer to itself works.
  std::memmove(out + lo, text, lt + 1);
  return static_cast<u32>(lo + lt);
}

void TSTR_CopyChecked(char* out, u32 size, const char* text) {
  std::size_t lt = std::strlen(text);
  if (lt + 1 > size) raiseTooLong(size, i64(size) - 1, "", text);
  std::memmove(out, text, lt + 1);
}

// A code is a prefix byte followed by its text, so the copy needs lt + 2 bytes: prefix, text and
// terminator. At most TSTR_CODE_MAX text bytes are taken, and the terminator is written separately
// since the source may have none within that limit.
void TSTR_CodeCopyChecked(u8* out, u32 size, const u8* code) {
  const char* text = reinterpret_cast<const char*>(code + 1);
  std::size_t lt = strnlen(text, TSTR_CODE_MAX);
  if (lt + 2 > size) {
    // The bounded text may lack a terminator, so the error argument gets a terminated copy.
    std::string t(text, lt);
    raiseTooLong(size, i64(size) - 2, "", t.c_str());
  }
  std::memmove(out, code, lt + 1);
  out[lt + 1] = 0;
}

void TSTR_CodeCopy(u8* out, u32 size, const u8* code) {
  if (size < 2) return;
  std::size_t lt = strnlen(reinterpret_cast<const char*>(code + 1), TSTR_CODE_MAX);
  // Two bytes are kept back for prefix and terminator: a size of 6 leaves four text bytes.
  if (lt > size - 2) lt = size - 2;
  // The prefix is read before the text moves, because out and code may overlap and the memmove
  // could overwrite it.
  u8 prefix = code[0];
  // A length prefix is lowered to the room left, so it does not exceed the cut text: the digits
  // "12345" with prefix 5 in a size of 6 become "1234" with prefix 4. TYP_CODE_PREFIX_TEXT is no
  // length and stays.
  if (prefix != TYP_CODE_PREFIX_TEXT && prefix > size - 2) prefix = static_cast<u8>(size - 2);
  std::memmove(out + 1, code + 1, lt);
  out[0] = prefix;
  out[lt + 1] = 0;
}

void TSTR_SetCodePrefix(u8* code) {
  const char* text = reinterpret_cast<const char*>(code + 1);
  // Looks one byte beyond the limit, so that a text of exactly TSTR_CODE_MAX bytes can be told
  // from one that is too long.
  std::size_t lt = strnlen(text, TSTR_CODE_MAX + 1);
  if (lt > TSTR_CODE_MAX) ERR_Raise(TSTR_ERR_CODE_LONG);
  bool digits = true;
  for (std::size_t i = 0; i < lt && digits; i++) digits = isDigit(text[i]);
  // An all-digit code keeps its length in the prefix only while the length
  // is below 255 (255 is the prefix of every other code).
  if (lt == 0) {
    code[0] = 0;
  } else if (digits && lt < TYP_CODE_PREFIX_TEXT) {
    code[0] = static_cast<u8>(lt);
  } else {
    code[0] = TYP_CODE_PREFIX_TEXT;
  }
}

// ---- insertion and deletion -------------------------------------------------------

void TSTR_Insert(char* text, u32 size, const char* insert, u32 position) {
  std::size_t lt = size ? strnlen(text, size) : 0;
  // Copied first because insert may point into text, which the memmove below shifts.
  std::string ins(insert);
  if (size == 0 || lt >= size) raiseTooLong(size, i64(size) - 1, "", ins.c_str());
  if (lt + ins.size() > size - 1) raiseTooLong(size, i64(size) - 1, text, ins.c_str());
  // A position past the end appends.
  std::size_t pos = position < lt ? position : lt;
  // Opens the gap by moving the tail with its terminator: inserting "XY" at 1 in "abc" moves "bc"
  // and its 0 from offset 1 to 3, then gives "aXYbc".
  std::memmove(text + pos + ins.size(), text + pos, lt - pos + 1);
  std::memcpy(text + pos, ins.data(), ins.size());
}

// Returns the number of bytes moved down, terminator included, not the number deleted: removing 2
// at position 1 from "abcdef" moves "def" and its 0 and returns 4. A result of 0 means the
// position was at or past the end and nothing changed.
u32 TSTR_Delete(char* text, u32 position, u32 count) {
  std::size_t lt = std::strlen(text);
  if (position >= lt) return 0;
  std::size_t c = count < lt - position ? count : lt - position;
  std::size_t moved = lt - position - c + 1;
  std::memmove(text + position, text + position + c, moved);
  return static_cast<u32>(moved);
}

// ---- searches -----------------------------------------------------------------------

const char* TSTR_FindClass(const void* mem, std::size_t n, u8 classBits, u32 flags) {
  // Several class bits may be combined; a byte matches if it has at least one of them.
  return findIf(mem, n, flags, [&](u8 c) { return (CHT_Class(c) & classBits) != 0; });
}

const char* TSTR_FindClassZ(const char* text, u8 classBits, u32 flags) {
  return TSTR_FindClass(text, std::strlen(text), classBits, flags);
}

const char* TSTR_FindAnyOf(const void* mem, std::size_t n, const void* set, std::size_t setLength,
                           u32 flags) {
  // The table is built once, so each scanned byte costs one lookup however long the set is. Sets
  // are counted, not terminated, and may contain the byte 0.
  bool in[256] = {};
  const u8* s = static_cast<const u8*>(set);
  for (std::size_t i = 0; i < setLength; i++) in[s[i]] = true;
  return findIf(mem, n, flags, [&](u8 c) { return in[c]; });
}

const char* TSTR_FindAnyOfZ(const char* text, const char* set, u32 flags) {
  return TSTR_FindAnyOf(text, std::strlen(text), set, std::strlen(set), flags);
}

const char* TSTR_FindBytes(const void* mem, std::size_t n, const void* pattern,
                           std::size_t patternLength, u32 flags) {
  const char* p = static_cast<const char*>(mem);
  // Guards the subtraction below from wrapping when the pattern is longer than the memory. An
  // empty pattern passes and matches at once: at the start going forward, at p + n going backward.
  if (patternLength <= n) {
    std::size_t last = n - patternLength;
    if (flags & TSTR_FIND_BACKWARD) {
      for (std::size_t i = last + 1; i-- > 0;) {
        if (std::memcmp(p + i, pattern, patternLength) == 0) return p + i;
      }
    } else {
      for (std::size_t i = 0; i <= last; i++) {
        if (std::memcmp(p + i, pattern, patternLength) == 0) return p + i;
      }
    }
  }
  if (!(flags & TSTR_FIND_END)) return nullptr;
  return (flags & TSTR_FIND_BACKWARD) ? beforeStart(mem) : p + n;
}

const char* TSTR_FindText(const char* text, const char* pattern, u32 flags) {
  return TSTR_FindBytes(text, std::strlen(text), pattern, std::strlen(pattern), flags);
}

// ---- trimming and padding -------------------------------------------------------------

void TSTR_Trim(char* text, std::initializer_list<int> operations) {
  char fill = ' ';
  // Operations run in order on the result of the one before, and a 0 ends the list.
  for (const int* op = operations.begin(); op != operations.end() && *op != 0; op++) {
    std::size_t len = std::strlen(text);
    switch (*op) {
      case TSTR_TRIM_TRAILING:
        while (len > 0 && text[len - 1] == fill) len--;
        text[len] = 0;
        break;
      case TSTR_TRIM_LEADING: {
        std::size_t i = 0;
        while (i < len && text[i] == fill) i++;
        std::memmove(text, text + i, len - i + 1);
        break;
      }
      case TSTR_TRIM_ALL:
      case TSTR_TRIM_RUNS: {
        std::size_t o = 0;
        for (std::size_t i = 0; i < len; i++) {
          // Dropping a run looks at the last byte kept, not the last one read, so the first fill
          // of each run survives: TSTR_TRIM_RUNS turns "a   b" into "a b", TSTR_TRIM_ALL into
          // "ab".
          if (text[i] == fill && (*op == TSTR_TRIM_ALL || (o > 0 && text[o - 1] == fill))) continue;
          text[o++] = text[i];
        }
        text[o] = 0;
        break;
      }
      // Takes the next list entry as the fill character for the operations that follow; earlier
      // ones used the blank or the previous fill.
      case TSTR_TRIM_FILL:
        if (op + 1 == operations.end()) ERR_Raise(TSTR_ERR_TRIM_OPERATION);
        fill = static_cast<char>(*++op);
        break;
      default:
        ERR_Raise(TSTR_ERR_TRIM_OPERATION);
    }
  }
}

// The caller must provide width + 1 bytes, as no size is passed. A text already as wide as the
// field stays as it is unless TSTR_PAD_CUT shortens it. Without a side flag the padding goes after
// the text.
void TSTR_Pad(char* text, u32 width, char fill, u32 flags) {
  std::size_t len = std::strlen(text);
  if (len >= width) {
    if (flags & TSTR_PAD_CUT) text[width] = 0;
    return;
  }
  std::size_t pad = width - len;
  std::size_t before = 0;
  if (flags & TSTR_PAD_AFTER) {
    before = 0;
  } else if (flags & TSTR_PAD_BEFORE) {
    before = pad;
  } else if (flags & TSTR_PAD_CENTRE) {
    // An odd remainder goes after the text: 5 characters centred in 8 get 1 fill before and 2
    // behind.
    before = pad / 2;
  }
  // The text must move before the fills are written, since the leading fill covers its old place.
  std::memmove(text + before, text, len);
  std::memset(text, fill, before);
  std::memset(text + before + len, fill, pad - before);
  text[width] = 0;
}

// ---- placeholders --------------------------------------------------------------------

u32 TSTR_ParsePlaceholder(const char* position, u32* fixed, u32* selector, u32* number,
                          u32* length) {
  const char* p = position;
  u32 isFixed = 0;
  if (*p == '%') {
    p++;
  } else if (*p == '#') {
    isFixed = 1;
    while (*p == '#') p++;
  } else {
    return 0;
  }
  u32 sel = 0;
  u32 num = parseNumber(p);
  // The dot counts only between two digits; otherwise it ends the placeholder as ordinary text.
  // "%3.12" gives selector 3 and number 12, while "%3." gives number 3 and length 2. The look at
  // p[-1] matters for "#", where the byte before the dot can be another "#".
  if (*p == '.' && isDigit(p[1]) && p - position > 1 && isDigit(p[-1])) {
    p++;
    sel = num;
    num = parseNumber(p);
  }
  if (isFixed) {
    while (*p == '#') p++;
  }
  // A lone "%" or "#" is ordinary text. Two or more "#" without digits do count, with number 0.
  // The outputs are written only on success.
  if (p - position < 2) return 0;
  if (fixed) *fixed = isFixed;
  if (selector) *selector = sel;
  if (number) *number = num;
  if (length) *length = static_cast<u32>(p - position);
  return 1;
}

const char* TSTR_FindPlaceholder(const char* text, u32* fixed, u32* selector, u32* number,
                                 u32* length) {
  for (const char* p = text; *p; p++) {
    if ((*p == '%' || *p == '#') && TSTR_ParsePlaceholder(p, fixed, selector, number, length))
      return p;
  }
  return nullptr;
}

u32 TSTR_Substitute(char* text, u32 size, i32 n, const char* value) {
  if (size == 0) return 0;
  std::size_t lt = strnlen(text, size);
  if (lt >= size) raiseTooLong(size, i64(size) - 1, "", value);
  // A negative n selects the same placeholder as its magnitude but cuts the value where a positive
  // n would raise. Negating as unsigned also works for the smallest i32.
  const u32 wanted = n < 0 ? 0u - static_cast<u32>(n) : static_cast<u32>(n);
  // Copied because value may lie inside text, which is rewritten below.
  const std::string v(value);
  std::size_t pos = 0;
  while (pos < lt) {
    u32 fixed, sel, num, plen;
    char c = text[pos];
    if ((c != '%' && c != '#') || !TSTR_ParsePlaceholder(text + pos, &fixed, &sel, &num, &plen)) {
      pos++;
      continue;
    }
    // Placeholders with a selector or another number are stepped over whole, so their digits are
    // not scanned again.
    if (sel != 0 || num != wanted) {
      pos += plen;
      continue;
    }
    if (fixed) {
      if (v.size() > plen) {
        std::memset(text + pos, '*', plen);
        return static_cast<u32>(lt);
      }
      std::memcpy(text + pos, v.data(), v.size());
      // Blanks fill the field up to the placeholder's own width, so the text keeps its length.
      std::memset(text + pos + v.size(), ' ', plen - v.size());
      pos += plen;
      continue;
    }
    std::size_t take = v.size();
    if (lt - plen + take > size - 1) {
      if (n >= 0) {
        std::string t(text, lt);
        ERR_RaiseArgs(TSTR_ERR_SUBSTITUTE_LONG,
                      {ArgInt(1, wanted), ArgText(2, v.c_str()), ArgText(3, t.c_str())});
      }
      // Keeps the text behind the placeholder and shortens the value: with size 8, "ab%1cd" and
      // "wxyz" leave 7 - 4 = 3 bytes, giving "abwxycd". The subtraction cannot wrap, as lt is at
      // most size - 1.
      take = size - 1 - (lt - plen);
    }
    std::memmove(text + pos + take, text + pos + plen, lt - pos - plen + 1);
    std::memcpy(text + pos, v.data(), take);
    lt = lt - plen + take;
    // Continues behind the inserted value, so a "%1" inside the value is not replaced again.
    pos += take;
  }
  return static_cast<u32>(lt);
}

u32 TSTR_FormatArgs(char* out, u32 size, const char* text, ErrArgs args) {
  // Must come first, because put computes size - 1.
  if (size == 0) ERR_Raise(TSTR_ERR_FORMAT_FULL);
  u32 pos = 0;
  auto put = [&](const char* s, std::size_t n) {
    if (pos + n > size - 1) {
      // Terminates what has been written so far, so out holds a valid text even when the call
      // raises.
      out[pos] = 0;
      ERR_Raise(TSTR_ERR_FORMAT_FULL);
    }
    std::memcpy(out + pos, s, n);
    pos += static_cast<u32>(n);
  };
  const char* s = text;
  while (*s) {
    // Only "%" followed by a digit goes to ERR_FormatArg, which also tells where the scan resumes;
    // other characters, "#" among them, are copied as they are.
    if (*s == '%' && isDigit(s[1])) {
      char piece[1024];
      const char* after = ERR_FormatArg(piece, sizeof piece, s, args);
      put(piece, std::strlen(piece));
      s = after;
    } else {
      put(s, 1);
      s++;
    }
  }
  out[pos] = 0;
  return pos;
}

u32 TSTR_FormatArgsV(char* out, u32 size, const char* text, std::initializer_list<ErrArg> args) {
  return TSTR_FormatArgs(out, size, text, ErrArgs(args.begin(), args.size()));
}

// ---- escapes -----------------------------------------------------------------------

u32 TSTR_DecodeAngles(char* out, const char* text) {
  // The output never gets ahead of the input, so out may be text itself, and strlen(text) + 1
  // bytes are enough.
  std::size_t i = 0, o = 0;
  while (text[i]) {
    if (text[i] == '<' && isDigit(text[i + 1])) {
      std::size_t j = i + 1;
      u32 v = 0;
      while (j < i + 4 && isDigit(text[j])) v = v * 10 + static_cast<u32>(text[j++] - '0');
      // Accepts one to three digits up to 255: "<65>" becomes "A", while "<300>" and "<12" are
      // copied literally. "<0>" stores a zero byte, so the returned length can exceed what strlen
      // finds.
      if (text[j] == '>' && v <= 255) {
        out[o++] = static_cast<char>(v);
        i = j + 1;
        continue;
      }
    }
    out[o++] = text[i++];
  }
  out[o] = 0;
  return static_cast<u32>(o);
}

u32 TSTR_Readable(char* out, u32 size, const char* text, i32 length) {
  std::size_t n = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
  if (size == 0) ERR_Raise(TSTR_ERR_READABLE_LONG);
  std::size_t o = 0;
  for (std::size_t i = 0; i < n; i++) {
    u8 c = static_cast<u8>(text[i]);
    // Six bytes hold the longest form, "<255>", with its terminator.
    char piece[6];
    std::size_t k = 1;
    piece[0] = static_cast<char>(c);
    if (CHT_Class(c) & CHT_CLASS_CONTROL) {
      k = static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "<%u>", unsigned(c)));
    }
    if (o + k > size - 1) {
      out[o] = 0;
      ERR_Raise(TSTR_ERR_READABLE_LONG);
    }
    std::memcpy(out + o, piece, k);
    o += k;
  }
  out[o] = 0;
  return static_cast<u32>(o);
}

// ---- numbers, quotes and words -----------------------------------------------------------

u32 TSTR_IncrementNumber(char* text, u32 size) {
  std::size_t lt = size ? strnlen(text, size) : 0;
  if (size == 0 || lt >= size) return 0;
  // Finds the last digit anywhere in the text; whatever follows it stays as a suffix.
  std::ptrdiff_t d = static_cast<std::ptrdiff_t>(lt) - 1;
  while (d >= 0 && !isDigit(text[d])) d--;
  if (d < 0) return 0;
  std::ptrdiff_t j = d;
  while (j >= 0 && text[j] == '9') j--;
  // The carry stops at a digit below 9: "A099" raises the 0 at index 1 and zeroes the two 9s,
  // giving "A100".
  if (j >= 0 && isDigit(text[j])) {
    text[j]++;
    std::memset(text + j + 1, '0', static_cast<std::size_t>(d - j));
    return 1;
  }
  // A run of only 9s grows by one digit, so one more byte is needed: "A99x" becomes "A100x".
  // Without room the text is left unchanged and 0 returned.
  if (lt + 1 > size - 1) return 0;
  std::size_t start = static_cast<std::size_t>(j + 1);
  std::memmove(text + start + 1, text + start, lt - start + 1);
  text[start] = '1';
  std::memset(text + start + 1, '0', static_cast<std::size_t>(d + 1) - start);
  return 1;
}

// Reads one field up to a separator outside quotes or the end of the text. With ";" as separator,
// "a;b";c yields a;b and leaves *position on the second semicolon, so the caller must skip the
// separator itself. *position moves only on success.
u32 TSTR_ReadQuoted(char* out, u32 size, const char** position, const char* separators) {
  const char* start = *position;
  const char* p = start;
  u32 o = 0;
  auto put = [&](char c) {
    if (size == 0 || o + 1 > size - 1) {
      if (size) out[o] = 0;
      raiseTooLong(size, i64(size) - 1, "", start);
    }
    out[o++] = c;
  };
  bool quoted = false;
  while (*p) {
    if (quoted) {
      if (*p == '"') {
        // A doubled quote inside quotes stands for one quote character; a single one ends the
        // quoted part, after which the field may go on unquoted.
        if (p[1] == '"') {
          put('"');
          p += 2;
        } else {
          quoted = false;
          p++;
        }
        continue;
      }
    } else {
      // *p is not 0 here, which matters because strchr would also match the terminator of
      // separators.
      if (std::strchr(separators, *p)) break;
      if (*p == '"') {
        quoted = true;
        p++;
        continue;
      }
    }
    put(*p++);
  }
  if (size) out[o] = 0;
  *position = p;
  return o;
}

u32 TSTR_NextWord(const char* text, u32 position) {
  std::size_t len = std::strlen(text);
  // A position past the end counts as the end, so the result stays within the text.
  std::size_t p = position < len ? position : len;
  while (p < len && text[p] != ' ') p++;
  while (p < len && text[p] == ' ') p++;
  return static_cast<u32>(p);
}

u32 TSTR_PrevWord(const char* text, u32 position) {
  std::size_t len = std::strlen(text);
  std::size_t p = position < len ? position : len;
  while (p > 0 && text[p - 1] == ' ') p--;
  while (p > 0 && text[p - 1] != ' ') p--;
  return static_cast<u32>(p);
}

// ---- memory ----------------------------------------------------------------------------

void TSTR_Rotate(void* mem, std::size_t n, i64 k) {
  if (n < 2) return;
  u8* p = static_cast<u8*>(mem);
  i64 nn = static_cast<i64>(n);
  // Brings any k, negative ones included, into 0 to n - 1: for n = 5, k = 2 turns "abcde" into
  // "deabc", and k = -1 gives r = 4 and "bcdea".
  std::size_t r = static_cast<std::size_t>(((k % nn) + nn) % nn);  // bytes moving to the front
  if (r == 0) return;
  std::size_t rest = n - r;
  // Only the shorter part goes to the scratch buffer, so at most half the block is copied aside.
  if (r <= rest) {
    std::vector<u8> scratch(p + rest, p + n);
    std::memmove(p + r, p, rest);
    std::memcpy(p, scratch.data(), r);
  } else {
    std::vector<u8> scratch(p, p + rest);
    std::memmove(p, p + rest, r);
    std::memcpy(p + r, scratch.data(), rest);
  }
}

void TSTR_ShiftFill(void* mem, std::size_t n, i64 position, i64 count, i64 shift, u8 fill) {
  i64 total = static_cast<i64>(n);
  if (count <= 0 || total == 0) return;
  i64 lo = position;
  if (lo < 0) {
    if (count <= -lo) return;
    // The part of the window before the memory is cut off: position -2 with count 5 becomes
    // position 0 with count 3.
    count += lo;
    lo = 0;
  }
  if (lo >= total) return;
  // Comparing with total - lo avoids the sum lo + count, which could overflow for a very large
  // count.
  i64 hi = count >= total - lo ? total : lo + count;
  i64 len = hi - lo;
  u8* p = static_cast<u8*>(mem) + lo;
  // Shifts at least as long as the window leave nothing of the old content. Handling them first
  // also keeps the lengths below positive and -shift from overflowing.
  if (shift >= len || shift <= -len) {
    std::memset(p, fill, static_cast<std::size_t>(len));
  } else if (shift > 0) {
    // Bytes pushed out of the window are lost and those outside it stay: "abcdef" with position 1,
    // count 4, shift 1 and fill "." becomes "a.bcdf".
    std::memmove(p + shift, p, static_cast<std::size_t>(len - shift));
    std::memset(p, fill, static_cast<std::size_t>(shift));
  } else if (shift < 0) {
    i64 s = -shift;
    std::memmove(p, p + s, static_cast<std::size_t>(len - s));
    std::memset(p + len - s, fill, static_cast<std::size_t>(s));
  }
}

void TSTR_ShiftFillZ(char* text, i64 position, i64 count, i64 shift, u8 fill) {
  TSTR_ShiftFill(text, std::strlen(text), position, count, shift, fill);
}

int TSTR_CompareBytes(const void* a, const void* b, std::size_t n) {
  return STR_CompareBytes(a, b, n);
}

void TSTR_SwapBytes(void* a, void* b, std::size_t n) { STR_SwapBytes(a, b, n); }

// ---- run-length packing ----------------------------------------------------------------

u32 TSTR_RleEncode(void* out, u32 size, const void* in, u32 n) {
  std::vector<u8> copy;
  const u8* src = static_cast<const u8*>(in);
  // Packing writes while it still reads, so an overlapping input is copied first.
  if (overlaps(out, size, in, n)) {
    copy.assign(src, src + n);
    src = copy.data();
  }
  u8* dst = static_cast<u8*>(out);
  u32 o = 0;
  auto literal = [&](u32 from, u32 to) {
    while (from < to) {
      // The low seven bits hold the count, so longer literals are split: 200 bytes become pieces
      // of 127 and 73, each with its own count byte.
      u32 c = to - from < 127 ? to - from : 127;
      // Comparing with size - o, which cannot go below 0 because o never passes size, avoids a
      // wrapping sum.
      if (c + 1 > size - o) ERR_Raise(TSTR_ERR_RLE_LITERAL_FULL);
      dst[o++] = static_cast<u8>(c);
      std::memcpy(dst + o, src + from, c);
      o += c;
      from += c;
    }
  };
  u32 pending = 0;
  u32 i = 0;
  while (i < n) {
    u32 run = 1;
    while (i + run < n && src[i + run] == src[i] && run < 127) run++;
    // A run takes two bytes, so only three or more equal bytes are worth one; shorter ones stay
    // pending and join the next literal. "xyaaaa" packs to 0x02 "x" "y" 0x84 "a".
    if (run >= 3) {
      literal(pending, i);
      if (2 > size - o) ERR_Raise(TSTR_ERR_RLE_RUN_FULL);
      dst[o++] = static_cast<u8>(0x80 | run);
      dst[o++] = src[i];
      pending = i + run;
    }
    i += run;
  }
  literal(pending, n);
  return o;
}

u32 TSTR_RleDecode(void* out, u32 size, const void* in, u32 n, u32 flags) {
  std::vector<u8> copy;
  const u8* src = static_cast<const u8*>(in);
  if (overlaps(out, size, in, n)) {
    copy.assign(src, src + n);
    src = copy.data();
  }
  u8* dst = static_cast<u8*>(out);
  const bool cut = flags & TSTR_RLE_CUT;
  u32 o = 0;
  u32 i = 0;
  while (i < n) {
    if (cut && o == size) break;
    u8 c = src[i++];
    u32 count = c & 0x7F;
    bool run = c & 0x80;
    // A run needs one byte after its control byte, a literal needs all of its count; input that
    // ends sooner raises, even with TSTR_RLE_CUT.
    if (run ? i >= n : count > n - i) ERR_Raise(TSTR_ERR_RLE_TRUNCATED);
    u32 take = count;
    if (take > size - o) {
      if (!cut) ERR_Raise(TSTR_ERR_RLE_UNPACK_FULL);
      // With TSTR_RLE_CUT the piece is shortened to the room left, and the check at the top of the
      // loop then stops the decoding.
      take = size - o;
    }
    if (run) {
      std::memset(dst + o, src[i], take);
      i++;
    } else {
      std::memcpy(dst + o, src + i, take);
      i += count;
    }
    o += take;
  }
  return o;
}

// Adds up the unpacked length without writing anything. Truncated input does not raise here: a
// literal counts the bytes present, and a run without its byte counts nothing.
u32 TSTR_RleLength(const void* in, u32 n) {
  const u8* src = static_cast<const u8*>(in);
  u32 len = 0;
  u32 i = 0;
  while (i < n) {
    u8 c = src[i++];
    u32 count = c & 0x7F;
    if (c & 0x80) {
      if (i >= n) break;
      len += count;
      i++;
    } else {
      u32 take = count < n - i ? count : n - i;
      len += take;
      i += take;
    }
  }
  return len;
}

}  // namespace rt
