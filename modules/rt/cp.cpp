// cp.cpp: the OEM (850) and ANSI (1252) tables and the conversions through
// them.
//
// The high halves of both code pages are written out below as UTF-16 values;
// they were generated once by cp_pages.py (beside this file) from the public
// code-page definitions. Nothing is converted by a library at run time: the
// tables are built from these maps, at compile time and again by CP_Init at
// load, with the same steps.
#include "rt/cp.h"

#include <cstring>

#include "rt/err.h"

namespace rt {

namespace {

// Bytes 0x00-0x7F are ASCII in both code pages.
constexpr char16_t kCp850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // 0xB0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // 0xC8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // 0xD0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // 0xD8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // 0xE0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // 0xE8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // 0xF0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};
constexpr char16_t kCp1252High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // 0xA8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // 0xB8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // 0xC0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // 0xC8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // 0xD0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // 0xD8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // 0xE0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // 0xE8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // 0xF0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // 0xF8
};

constexpr u8 kNoImage = '?';  // what the system conversion gives for a byte it cannot map

constexpr char16_t OemChar(u32 b) { return b < 0x80 ? char16_t(b) : kCp850High[b - 0x80]; }
constexpr char16_t AnsiChar(u32 b) { return b < 0x80 ? char16_t(b) : kCp1252High[b - 0x80]; }

// The ANSI byte of a UTF-16 character, or -1 when code page 1252 has none.
constexpr int AnsiByte(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return int(c);  // 1252 is Latin-1 there
  for (u32 i = 0; i < 0x20; i++)
    if (kCp1252High[i] == c) return int(0x80 + i);
  return -1;
}

// The OEM byte of a UTF-16 character, or -1 when code page 850 has none.
constexpr int OemByte(char32_t c) {
  if (c < 0x80) return int(c);
  for (u32 i = 0; i < 0x80; i++)
    if (kCp850High[i] == c) return int(0x80 + i);
  return -1;
}

constexpr void Repair(u8 (&o2a)[256], u8 (&a2o)[256]) {
  // Bytes that round-trip keep their mapping; the others are paired with each
  // other from the top down. The round-trip tests see the pairs made so far.
  // A round-tripping OEM byte and its ANSI image round-trip together, so both
  // sides have the same number of bytes left to pair.
  int o = 255;
  int a = 255;
  for (;;) {
    while (o > 0 && a2o[o2a[o]] == o) o--;
    while (a > 0 && o2a[a2o[a]] == a) a--;
    if (o == 0) break;
    o2a[o] = u8(a);
    a2o[a] = u8(o);
    o--;
    a--;
  }
}

constexpr void Build(u8 (&o2a)[256], u8 (&a2o)[256]) {
  for (u32 i = 0; i < 256; i++) {
    o2a[i] = u8(i);
    a2o[i] = u8(i);
  }
  for (u32 i = 0x80; i < 256; i++) {
    int ansi = AnsiByte(OemChar(i));
    o2a[i] = ansi < 0 ? kNoImage : u8(ansi);
    int oem = OemByte(AnsiChar(i));
    a2o[i] = oem < 0 ? kNoImage : u8(oem);
  }
  Repair(o2a, a2o);
}

struct Tables {
  u8 oemToAnsi[256];
  u8 ansiToOem[256];
};

constexpr Tables MakeTables() {
  Tables t{};
  Build(t.oemToAnsi, t.ansiToOem);
  return t;
}

// Filled at compile time, so that conversions in other static initializers
// see the finished tables whatever the order of initialisation.
constinit Tables g_tables = MakeTables();

constexpr bool MutuallyInverse(const Tables& t) {
  for (u32 i = 0; i < 256; i++)
    if (t.ansiToOem[t.oemToAnsi[i]] != i || t.oemToAnsi[t.ansiToOem[i]] != i) return false;
  return t.oemToAnsi[0] == 0;
}
static_assert(MutuallyInverse(MakeTables()));

thread_local u32 g_lastError = CP_LASTERR_NONE;

inline u32 Fail(u32 reason) {
  g_lastError = reason;
  return 0;
}

// Decodes the UTF-16 character at text[i] (i < end); returns the character and
// advances i. A lone surrogate comes back as itself (it has no ANSI image).
inline char32_t NextChar(const char16_t* text, u64& i, u64 end) {
  char32_t c = text[i++];
  if (c >= 0xD800 && c <= 0xDBFF && i < end && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
    c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i]) - 0xDC00);
    i++;
  }
  return c;
}

inline u64 WideLength(const char16_t* text) {
  u64 n = 0;
  while (text[n]) n++;
  return n;
}

// Number of ANSI bytes for text[0..end).
u64 NarrowCount(const char16_t* text, u64 end) {
  u64 count = 0;
  for (u64 i = 0; i < end;) {
    NextChar(text, i, end);
    count++;
  }
  return count;
}

void TableCopy(const u8 (&table)[256], const char* source, char* target, u64 count) {
  const u8* s = reinterpret_cast<const u8*>(source);
  u8* t = reinterpret_cast<u8*>(target);
  // Each byte is read before it is written, so in place is fine.
  for (u64 i = 0; i < count; i++) t[i] = table[s[i]];
}

void TableCopyN(const u8 (&table)[256], const char* source, char* target, u32 n) {
  const u8* s = reinterpret_cast<const u8*>(source);
  u8* t = reinterpret_cast<u8*>(target);
  for (u64 i = 0; i <= n; i++) {
    u8 b = table[s[i]];
    t[i] = b;
    if (b == 0) break;
  }
}

}  // namespace

const u8 (&CP_OemToAnsiTable)[256] = g_tables.oemToAnsi;
const u8 (&CP_AnsiToOemTable)[256] = g_tables.ansiToOem;

void CP_RepairTables(u8 (&oemToAnsi)[256], u8 (&ansiToOem)[256]) { Repair(oemToAnsi, ansiToOem); }

void CP_BuildTables() { Build(g_tables.oemToAnsi, g_tables.ansiToOem); }

void CP_Init() { CP_BuildTables(); }

namespace {
// Runs when the library is loaded.
[[maybe_unused]] const int g_loaded = (CP_Init(), 0);
}  // namespace

void CP_OemToAnsi(const char* source, char* target) {
  TableCopy(g_tables.oemToAnsi, source, target, std::strlen(source) + 1);
}

void CP_AnsiToOem(const char* source, char* target) {
  TableCopy(g_tables.ansiToOem, source, target, std::strlen(source) + 1);
}

void CP_OemToAnsiN(const char* source, char* target, u32 n) {
  TableCopyN(g_tables.oemToAnsi, source, target, n);
}

void CP_AnsiToOemN(const char* source, char* target, u32 n) {
  TableCopyN(g_tables.ansiToOem, source, target, n);
}

u32 CP_WideToAnsiRaw(const char16_t* text, i32 length, char* target, u32 targetSize) {
  if (!text || length < -1) return Fail(CP_LASTERR_INVALID_PARAMETER);
  // With -1 the terminator is converted too.
  u64 end = length < 0 ? WideLength(text) + 1 : u64(length);
  if (end == 0) return Fail(CP_LASTERR_NONE);
  u64 needed = NarrowCount(text, end);
  if (needed > targetSize) return Fail(CP_LASTERR_INSUFFICIENT_BUFFER);
  if (!target) return Fail(CP_LASTERR_INVALID_PARAMETER);
  u64 out = 0;
  for (u64 i = 0; i < end;) {
    int b = AnsiByte(NextChar(text, i, end));
    target[out++] = char(b < 0 ? kNoImage : b);
  }
  g_lastError = CP_LASTERR_NONE;
  return u32(out);
}

u32 CP_AnsiToWideRaw(const char* text, i32 length, char16_t* target, u32 targetSize) {
  if (!text || length < -1) return Fail(CP_LASTERR_INVALID_PARAMETER);
  u64 end = length < 0 ? u64(std::strlen(text)) + 1 : u64(length);
  if (end == 0) return Fail(CP_LASTERR_NONE);
  if (end > targetSize / 2) return Fail(CP_LASTERR_INSUFFICIENT_BUFFER);
  if (!target) return Fail(CP_LASTERR_INVALID_PARAMETER);
  const u8* s = reinterpret_cast<const u8*>(text);
  for (u64 i = 0; i < end; i++) target[i] = AnsiChar(s[i]);
  g_lastError = CP_LASTERR_NONE;
  return u32(end);
}

u32 CP_LastError() { return g_lastError; }

void CP_RaiseConvError(u32 toWide) {
  if (g_lastError == CP_LASTERR_INSUFFICIENT_BUFFER) ERR_Raise(CP_ERR_BUFFER);
  ERR_Raise(toWide ? CP_ERR_TO_WIDE : CP_ERR_FROM_WIDE);
}

u32 CP_OemToWide(const char* text, char16_t* target, u32 targetSize) {
  if (!text) {
    g_lastError = CP_LASTERR_INVALID_PARAMETER;
    CP_RaiseConvError(1);
  }
  u64 size = u64(std::strlen(text)) + 1;
  if (size > CP_WORK_SIZE) ERR_Raise(CP_ERR_BUFFER);
  char work[CP_WORK_SIZE];
  TableCopy(g_tables.oemToAnsi, text, work, size);
  u32 written = CP_AnsiToWideRaw(work, i32(size), target, targetSize);
  if (written == 0) CP_RaiseConvError(1);
  return written;
}

u32 CP_OemToWideN(const char* text, u32 n, char16_t* target, u32 targetSize) {
  if (n > CP_WORK_SIZE) ERR_Raise(CP_ERR_BUFFER);
  if (n == 0) return 0;  // an empty text converts to nothing
  if (!text) {
    g_lastError = CP_LASTERR_INVALID_PARAMETER;
    CP_RaiseConvError(1);
  }
  char work[CP_WORK_SIZE];
  TableCopy(g_tables.oemToAnsi, text, work, n);
  u32 written = CP_AnsiToWideRaw(work, i32(n), target, targetSize);
  if (written == 0) CP_RaiseConvError(1);
  return written;
}

u32 CP_WideToOem(const char16_t* text, char* target, u32 targetSize) {
  u32 written = CP_WideToAnsiRaw(text, -1, target, targetSize);
  if (written == 0) CP_RaiseConvError(0);
  // Exactly the bytes written, the terminator last: nothing past the target.
  TableCopy(g_tables.ansiToOem, target, target, written);
  return written;
}

u32 CP_WideToOemN(const char16_t* text, u32 length, char* target, u32 targetSize) {
  if (length == 0) return 0;
  if (length > 0x7FFFFFFF) {
    g_lastError = CP_LASTERR_INVALID_PARAMETER;
    CP_RaiseConvError(0);
  }
  u32 written = CP_WideToAnsiRaw(text, i32(length), target, targetSize);
  if (written == 0) CP_RaiseConvError(0);
  // Every byte written, also those after an embedded 0; none past them (the
  // counted conversion writes no terminator).
  TableCopy(g_tables.ansiToOem, target, target, written);
  return written;
}

u32 CP_WideSize(const char* ansi) {
  if (!ansi) return 0;
  u64 chars = u64(std::strlen(ansi)) + 1;  // one UTF-16 character per ANSI byte
  return chars > 0x7FFFFFFF ? 0 : u32(2 * chars);
}

u32 CP_NarrowSize(const char16_t* wide) {
  if (!wide) return 0;
  u64 bytes = NarrowCount(wide, WideLength(wide)) + 1;
  return bytes > 0xFFFFFFFF ? 0 : u32(bytes);
}

void CP_AppendAnsiAsUtf8(char ansi, std::string& out) {
  char16_t c = 0;
  CP_AnsiToWideRaw(&ansi, 1, &c, sizeof c);
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace rt
