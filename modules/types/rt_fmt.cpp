// rt_fmt.cpp: RT_Printf, STR_HexDump and TSTR_WildMatch (see rt_fmt.h).
//
// Each directive's value is formatted into a 1024-byte work area, then placed
// in its field (padded, cut) and written. Values go through TYP_Format with a
// 4-byte format text {1, k, 0, 0}: "run standard format k", k being the
// sticky '@f' option (TYP_Format's work: the root type's format method).
#include "types/rt_fmt.h"

#include <cstring>
#include <string>

#include "types/cht.h"
#include "rt/fstream.h"
#include "rt/osl_raw.h"
#include "types/typ.h"

namespace rt {

void (*RT_WaitKeyHook)() = nullptr;

namespace {

constexpr TypeCode TYP_DECIMALPLACES_OPTION = 0x3210;  // {u16 minimum, u16 maximum} decimals
constexpr u32 WORK_SIZE = 1024;
constexpr int MAX_FORMAT_SWITCHES = 16;  // '@^' switches of one call
constexpr OslHandle STDOUT_HANDLE = 1;

u8 g_standardFormat = 0;  // the '@f' option, kept for later calls

// Where the output goes.
struct Output {
  char* buffer;
  u32 size;
  FileStream* stream;
  u32 used;
  i32 written;
  std::string pending;  // stream and standard-output text not yet written

  void put(const char* s, size_t n) {
    if (size) {
      size_t room = size - 1 - used;
      if (n > room) n = room;
      std::memcpy(buffer + used, s, n);
      used += static_cast<u32>(n);
      buffer[used] = 0;
    } else {
      pending.append(s, n);
    }
    written += static_cast<i32>(n);
  }
  void flush() {
    if (size || pending.empty()) return;
    if (stream) {
      FS_Write(stream, pending.data(), static_cast<u32>(pending.size()));
    } else {
      u32 done = 0;
      OSL_RawWrite(STDOUT_HANDLE, pending.data(), static_cast<u32>(pending.size()), &done);
    }
    pending.clear();
  }
};

// The argument list being read; directives past its end get nothing.
struct Args {
  RtArgs list;
  size_t next = 0;
  const RtArg* take() { return next < list.size() ? &list[next++] : nullptr; }
  i64 number() {
    const RtArg* a = take();
    if (!a) return 0;
    if (a->kind == RtArg::NUMBER) return a->num;
    if (a->kind == RtArg::POINTER) return static_cast<i64>(reinterpret_cast<uptr>(a->ptr));
    return 0;
  }
  const void* pointer() {
    const RtArg* a = take();
    return a && a->kind == RtArg::POINTER ? a->ptr : nullptr;
  }
  RtDecimal decimal() {
    const RtArg* a = take();
    return a && a->kind == RtArg::DECIMAL ? a->dec : RtDecimal{};
  }
  RtArgs arguments() {
    const RtArg* a = take();
    return a && a->kind == RtArg::LIST ? a->list : RtArgs();
  }
};

void waitKey() {
  if (RT_WaitKeyHook) RT_WaitKeyHook();
}

std::string typed(const void* value, TypeCode type, const TypParam* params = nullptr) {
  const u8 format[4] = {1, g_standardFormat, 0, 0};
  char work[WORK_SIZE];
  TypeCode root = TYP_RootType(type);
  u32 r = TYP_FormatMethod(root)(work, sizeof work, value, root, type, format, params);
  return std::string(work, r & 0xFFFF);
}

std::string pointerText(const void* p) {
  static const char digits[] = "0123456789abcdef";
  u64 v = static_cast<u64>(reinterpret_cast<uptr>(p));
  std::string s;
  for (int group = 3; group >= 0; group--) {
    u32 g = static_cast<u32>(v >> (16 * group)) & 0xFFFF;
    for (int d = 3; d >= 0; d--) s += digits[(g >> (4 * d)) & 0xF];
    if (group) s += ':';
  }
  return s;
}

// An integer in another radix: 32 bits for 32-bit integers, the unsigned low
// 16 bits otherwise; "-" and the magnitude for a negative value unless
// unsigned.
std::string radixText(i64 value, bool is32, u32 radix, bool isUnsigned) {
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (radix < 2) radix = 2;
  if (radix > 36) radix = 36;
  u32 v = is32 ? static_cast<u32>(value) : static_cast<u32>(value) & 0xFFFF;
  bool negative = is32 && !isUnsigned && static_cast<i32>(v) < 0;
  if (negative) v = 0u - v;
  std::string s;
  do {
    s.insert(s.begin(), digits[v % radix]);
    v /= radix;
  } while (v);
  if (negative) s.insert(s.begin(), '-');
  return s;
}

// "{" and, for each entry of the names (each ended by ";", the list by "."),
// the entry when its bit is set (the part after a comma when it has one),
// else the part before the comma or as many "_" as it is long; "," between
// entries, "}" after. The first of k entries names bit k - 1.
std::string bitText(i64 value, bool is32, const char* names) {
  static const char kNames16[] = "F;E;D;C;B;A;9;8;7;6;5;4;3;2;1;0;.";
  static const char kNames32[] =
      "F;E;D;C;B;A;9;8;7;6;5;4;3;2;1;0;F;E;D;C;B;A;9;8;7;6;5;4;3;2;1;0;.";
  if (!names) names = "";
  if (names[0] == '.' || names[0] == 0) names = is32 ? kNames32 : kNames16;
  u32 v = is32 ? static_cast<u32>(value) : static_cast<u32>(value) & 0xFFFF;
  std::string list;
  for (const char* p = names; *p && *p != '.'; p++) list += *p;
  size_t k = 0;
  for (char c : list) k += c == ';';
  std::string s = "{";
  size_t start = 0;
  for (size_t i = 0; i < k; i++) {
    size_t end = list.find(';', start);
    std::string entry = list.substr(start, end - start);
    start = end + 1;
    size_t bit = k - 1 - i;
    bool set = bit < 32 && ((v >> bit) & 1);
    size_t comma = entry.find(',');
    if (i) s += ',';
    if (set) {
      s += comma == std::string::npos ? entry : entry.substr(comma + 1);
    } else if (comma != std::string::npos) {
      s += entry.substr(0, comma);
    } else {
      s.append(entry.size(), '_');
    }
  }
  s += '}';
  return s;
}

// Pads the text to padTo with the pad character (on the right when left-
// aligned) and cuts it to cut characters (when not 0).
void placeField(Output& out, std::string text, u32 padTo, u32 cut, bool left, char pad) {
  if (padTo > 0 && text.size() < padTo) {
    if (left) {
      text.append(padTo - text.size(), pad);
    } else {
      text.insert(0, padTo - text.size(), pad);
    }
  }
  if (cut > 0 && text.size() > cut) text.resize(cut);
  out.put(text.data(), text.size());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

u32 readNumber(const char*& p) {
  u32 n = 0;
  for (; isDigit(*p); p++) {
    if (n < 1000000) n = n * 10 + static_cast<u32>(*p - '0');
  }
  return n;
}

// A '%' directive at p; false when no letter follows (p is then unchanged).
bool percentDirective(Output& out, Args& args, const char*& p) {
  const char* q = p + 1;
  bool left = false;
  if (*q == '-') {
    left = true;
    q++;
  }
  u32 width = readNumber(q);
  bool hasPrecision = false;
  u32 precision = 0;
  if (*q == '.') {
    q++;
    hasPrecision = true;
    precision = readNumber(q);
  }
  bool isLong = false;
  while (*q && !std::strchr("%?DTbcdps", *q)) {
    if (*q == 'l') isLong = true;
    q++;
  }
  if (!*q) return false;
  char letter = *q;
  p = q + 1;
  std::string text;
  switch (letter) {
    case '%':
      text = "%";
      break;
    case '?':
      out.flush();
      waitKey();
      return true;
    case 'D': {
      u32 v = static_cast<u32>(args.number());
      text = typed(&v, TYP_DATE);
      break;
    }
    case 'T': {
      u32 v = static_cast<u32>(args.number());
      text = typed(&v, TYP_TIME);
      break;
    }
    case 'b': {
      RtDecimal d = args.decimal();
      text = typed(d.bytes, TYP_DECIMAL);
      break;
    }
    case 'c': {
      char c = static_cast<char>(args.number());
      if (c) text.assign(1, c);
      break;
    }
    case 'd':
      if (isLong) {
        i32 v = static_cast<i32>(args.number());
        text = typed(&v, TYP_INTEGER);
      } else {
        i16 v = static_cast<i16>(args.number());
        text = typed(&v, TYP_INT16);
      }
      break;
    case 'p':
      text = pointerText(args.pointer());
      break;
    case 's': {
      const void* s = args.pointer();
      if (s) text = typed(s, TYP_TEXT);
      break;
    }
    default:
      break;
  }
  // Without a precision the field is as wide as the width, padded with
  // blanks.
  u32 padTo = hasPrecision ? precision : width;
  placeField(out, text, padTo, padTo > width ? padTo : width, left, ' ');
  return true;
}

// An '@' directive at p; false when no letter follows its options (p and
// the arguments are then unchanged).
bool atDirective(Output& out, Args& args, const char*& p, const char** format, RtArgs* next) {
  const char* q = p + 1;
  const size_t firstArg = args.next;
  bool hasBits = false, hasDecimals = false, left = false, isUnsigned = false;
  std::string names;
  u32 decimals = 0, radix = 10, width = 0;
  u32 fill = g_standardFormat;
  char pad = ' ';
  auto optionNumber = [&]() -> u32 {
    if (*q == '*') {
      q++;
      return static_cast<u32>(args.number());
    }
    return readNumber(q);
  };
  for (bool more = true; more;) {
    switch (*q) {
      case 'b':
        q++;
        hasBits = true;
        if (*q == '*') {
          q++;
          const char* s = static_cast<const char*>(args.pointer());
          names = s ? s : "";
        } else {
          names.clear();
          while (*q && *q != '.') names += *q++;
          if (*q == '.') {
            names += '.';
            q++;
          }
        }
        break;
      case 'd':
        q++;
        hasDecimals = true;
        decimals = optionNumber();
        break;
      case 'f':
        q++;
        fill = optionNumber();
        break;
      case 'l':
        q++;
        left = true;
        break;
      case 'p':
        q++;
        pad = static_cast<char>(optionNumber());
        break;
      case 'r':
        q++;
        radix = optionNumber();
        break;
      case 'u':
        q++;
        isUnsigned = true;
        break;
      case 'w':
        q++;
        width = optionNumber();
        break;
      default:
        more = false;
    }
  }
  char letter = *q;
  if (!letter || !std::strchr("?@ACDILPRST^", letter)) {
    args.next = firstArg;
    return false;
  }
  p = q + 1;
  g_standardFormat = static_cast<u8>(fill);
  std::string text;
  switch (letter) {
    case '?':
      out.flush();
      waitKey();
      return true;
    case '@':
      text = "@";
      break;
    case 'A': {
      const void* v = args.pointer();
      if (v) text = typed(v, TYP_CODE);
      break;
    }
    case 'C': {
      u8 v = static_cast<u8>(args.number());
      text = typed(&v, TYP_BYTE);
      break;
    }
    case 'D': {
      u32 v = static_cast<u32>(args.number());
      text = typed(&v, TYP_DATE);
      break;
    }
    case 'I':
    case 'L': {
      bool is32 = letter == 'L';
      i64 v = args.number();
      if (hasBits) {
        text = bitText(v, is32, names.c_str());
      } else if (radix != 10) {
        text = radixText(v, is32, radix, isUnsigned);
      } else if (is32) {
        i32 x = static_cast<i32>(v);
        text = typed(&x, TYP_INTEGER);
      } else {
        i16 x = static_cast<i16>(v);
        text = typed(&x, TYP_INT16);
      }
      break;
    }
    case 'P':
      text = pointerText(args.pointer());
      break;
    case 'R': {
      const void* v = args.pointer();
      static const u8 kZero[12] = {};
      const u16 places[2] = {static_cast<u16>(decimals), static_cast<u16>(decimals)};
      const TypParam params[] = {TypArg(TYP_DECIMALPLACES_OPTION, places), TypEnd()};
      text = typed(v ? v : kZero, TYP_DECIMAL, hasDecimals ? params : nullptr);
      break;
    }
    case 'S': {
      const void* v = args.pointer();
      if (v) text = typed(v, TYP_TEXT);
      break;
    }
    case 'T': {
      u32 v = static_cast<u32>(args.number());
      text = typed(&v, TYP_TIME);
      break;
    }
    case '^': {
      const char* f = static_cast<const char*>(args.pointer());
      *next = args.arguments();
      *format = f ? f : "";
      return true;
    }
    default:
      break;
  }
  placeField(out, text, width, width, left, pad);
  return true;
}

}  // namespace

i32 RT_PrintfArgs(void* target, u32 size, const char* format, RtArgs list) {
  Output out{size ? static_cast<char*>(target) : nullptr,
             size,
             size ? nullptr : static_cast<FileStream*>(target),
             0,
             0,
             {}};
  if (size) out.buffer[0] = 0;
  Args args{list};
  int switches = 0;
  const char* p = format ? format : "";
  while (*p) {
    const char* s = p;
    while (*p && *p != '%' && *p != '@') p++;
    if (p > s) out.put(s, static_cast<size_t>(p - s));
    if (!*p) break;
    bool done;
    if (*p == '%') {
      done = percentDirective(out, args, p);
    } else {
      const char* nextFormat = nullptr;
      RtArgs nextArgs;
      done = atDirective(out, args, p, &nextFormat, &nextArgs);
      if (done && nextFormat) {
        // A switch that leads back to itself would never end.
        if (++switches > MAX_FORMAT_SWITCHES) break;
        p = nextFormat;
        args = Args{nextArgs};
      }
    }
    if (!done) {
      out.put(p, 1);
      p++;
    }
  }
  out.flush();
  return out.written;
}

void STR_HexDump(char* out, const void* data, u32 count, u32 itemSize, u32 inOrder) {
  static const char digits[] = "0123456789abcdef";
  const u8* d = static_cast<const u8*>(data);
  char* o = out;
  for (u32 i = 0; i < count; i++, d += itemSize) {
    for (u32 j = 0; j < itemSize; j++) {
      u8 b = inOrder ? d[j] : d[itemSize - 1 - j];
      *o++ = digits[b >> 4];
      *o++ = digits[b & 0xF];
    }
    *o++ = ' ';
  }
  *o = 0;
}

namespace {
i32 compareChar(u8 a, u8 b) { return CHT_CompareBytes(&a, &b, 1, CHT_WEIGHTS); }
}  // namespace

i32 TSTR_WildMatch(const char* text, const char* pattern, u32) {
  const u8* t = reinterpret_cast<const u8*>(text);
  const u8* p = reinterpret_cast<const u8*>(pattern);
  const u8* starP = nullptr;  // the pattern after the last '*'
  const u8* starT = nullptr;  // where that '*' began to match
  while (*t) {
    if (*p == '*') {
      while (*p == '*') p++;
      if (!*p) return 0;
      starP = p;
      starT = t;
      continue;
    }
    i32 c;
    if (*p == '?') {
      c = 0;
    } else if (*p) {
      c = compareChar(*t, *p);
    } else {
      c = 1;  // the pattern ended before the text
    }
    if (c == 0) {
      p++;
      t++;
      continue;
    }
    if (!starP) return c;
    p = starP;
    t = ++starT;
  }
  while (*p == '*') p++;
  return *p ? -1 : 0;
}

}  // namespace rt
