// glue_value.cpp: field values read in the driver value kinds and written
// from them, the number, date and option texts, the BLOB read cache, and
// the column operations of the ISAM layer.
//
// Every runtime call runs in a try region of its own (GLUE_SHOW); a runtime
// error leaves its message in the glue text through the message hook. Field
// bytes are copied out of the record inside the region and converted
// outside it, so that no conversion works on runtime memory.
#include "glue/glue_value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sql.h>

#include "db/field.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td.h"
#include "glue/glue_region.h"
#include "glue/isam_cache.h"
#include "glue/isam_ident.h"
#include "rt/cp.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "sql/isam_hook.h"
#include "types/dec.h"
#include "types/dec_text.h"
#include "types/dt.h"
#include "types/txt.h"
#include "types/typ.h"
#include "types/typ_format.h"
#include "types/typ_ref.h"

namespace glue {

using namespace rt;

namespace {

// The glue text: `pattern` with its "%s" replaced by `value` (cut to keep
// the text readable), itself cut to the glue text's room.
void SetGlueText(const char* pattern, std::string_view value) {
  std::string text(pattern);
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value.substr(0, 200));
  std::snprintf(sql::ISAM_LastRuntimeMessage, sql::ISAM_MESSAGE_SIZE, "%s", text.c_str());
}

// A write's value that did not fit its field: its length and the field's
// (set by WriteValue, read by the column operation, which names the column).
struct TooLong {
  bool set = false;
  std::size_t given = 0;
  u32 room = 0;
  bool bytes = false;
};
TooLong g_tooLong;

int RefuseTooLong(std::size_t given, u32 room, bool bytes) {
  g_tooLong = TooLong{true, given, room, bytes};
  return 0;
}

// ---- the BLOB read cache ----------------------------------------------------------------------

struct BlobCacheEntry {
  const GlueCursor* cursor = nullptr;
  u32 field = 0;
  std::vector<u8> data;  // a copy of the loaded data, never empty while cursor is set
};
BlobCacheEntry g_blob;

// ---- small conversions ------------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit of an upper-cased text; a character
// that is none counts as 0.
u8 HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
  return 0;
}

// The bytes of a text of hexadecimal pairs (an odd last digit is ignored).
std::vector<u8> BytesOfHex(std::string text) {
  ISAM_UpperInPlace(text.data());
  std::vector<u8> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<u8>(HexValue(text[i]) << 4 | HexValue(text[i + 1])));
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A whole number in decimal digits with an optional sign, blanks around it
// tolerated: false for anything else and for a number beyond 32 bits.
bool WholeNumberOf(std::string_view text, i32* out) {
  std::string_view s = Trimmed(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  i64 v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > 0x80000000LL) return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<i32>(v);
  return true;
}

// A double cut toward zero into 32 bits: false when it is not a number or
// does not fit.
bool WholeOfDouble(double d, i32* out) {
  if (!std::isfinite(d)) return false;
  const double t = std::trunc(d);
  if (t < INT32_MIN || t > INT32_MAX) return false;
  *out = static_cast<i32>(t);
  return true;
}

// The text the caller hands with a write: a negative length means the
// text's own length, else at most `length` bytes up to a terminator.
std::string TextArgument(const void* value, i32 length) {
  const char* s = static_cast<const char*>(value);
  if (length < 0) return std::string(s);
  return std::string(s, strnlen(s, static_cast<std::size_t>(length)));
}

// A read's text into the caller's buffer, from `offset` on (characters).
// Texts get at most size - 1 characters and a terminator; bytes (the binary
// kind) at most size characters, terminated when there is room. *length is
// what remains from the offset, so the caller sees a cut and can size the
// next piece.
void PutText(void* buffer, i32 size, std::string_view text, u32 kind, i32 offset, i32* length) {
  text.remove_prefix(std::min(text.size(), static_cast<std::size_t>(std::max(offset, 0))));
  *length = static_cast<i32>(text.size());
  if (size <= 0) return;
  const auto room = static_cast<std::size_t>(size);
  char* out = static_cast<char*>(buffer);
  const std::size_t n = std::min(text.size(), kind == ISAM_KIND_BINARY ? room : room - 1);
  std::memcpy(out, text.data(), n);
  if (n < room) out[n] = 0;
}

// Bytes from `offset` as a read gives them: hexadecimal text (the offset
// counts digits, the length the digits remaining; a piece may end inside a
// byte, and the next one starts with its second digit) or bytes (the offset
// and the length count bytes).
void PutBytes(void* buffer, i32 size, std::span<const u8> data, u32 kind, i32 offset, i32* length) {
  const auto room = static_cast<std::size_t>(std::max(size, 0));
  const auto from = static_cast<std::size_t>(std::max(offset, 0));
  u8* out = static_cast<u8*>(buffer);
  if (kind == ISAM_KIND_TEXT) {
    const std::size_t digits = 2 * data.size();
    const std::size_t first = std::min(digits, from);
    *length = static_cast<i32>(digits - first);
    if (room == 0) return;
    const std::size_t n = std::min(digits - first, room - 1);
    for (std::size_t i = 0; i < n; i++) {
      const std::size_t digit = first + i;
      const u8 b = data[digit / 2];
      out[i] = static_cast<u8>(kHexDigits[digit % 2 == 0 ? b >> 4 : b & 15]);
    }
    out[n] = 0;
    return;
  }
  const std::size_t first = std::min(data.size(), from);
  const std::size_t remaining = data.size() - first;
  *length = static_cast<i32>(remaining);
  const std::size_t n = std::min(remaining, room);
  if (n > 0) std::memcpy(out, data.data() + first, n);
}

// The text of an OEM value of at most `size` bytes, up to its terminator,
// in ANSI.
std::string AnsiText(const u8* value, std::size_t size) {
  const char* s = reinterpret_cast<const char*>(value);
  std::string text(s, strnlen(s, size));
  ISAM_OemToAnsiInPlace(text.data());
  return text;
}

// The Code form of an OEM text: the prefix (the number of characters when
// all are digits, the empty code included, else 0xFF), the characters and a
// terminator.
std::vector<u8> CodeForm(const std::string& oem) {
  const bool digits =
      std::all_of(oem.begin(), oem.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::vector<u8> form;
  form.reserve(oem.size() + 2);
  form.push_back(digits ? static_cast<u8>(oem.size()) : TYP_CODE_PREFIX_TEXT);
  form.insert(form.end(), oem.begin(), oem.end());
  form.push_back(0);
  return form;
}

// The decimal format settings, read once per process.
DecimalPlaces DecimalSettings() {
  static bool loaded = false;
  static DecimalPlaces places{5, 5};
  if (loaded) return places;
  DecimalPlaces read{5, 5};
  if (GLUE_Run(GLUE_SHOW, [&] {
        TXT_FormatText(&read, sizeof read, ISAM_TEXT_DECIMAL_SETTINGS, TYP_DECIMALPLACES,
                       ISAM_DECIMAL_SETTINGS_FALLBACK, {});
      })) {
    places = read;
    loaded = true;
  }
  return read;
}

// ---- the pieces of one field operation ----------------------------------------------------------

// The field of a value operation, found in the runtime.
struct FieldAt {
  const FieldDesc* desc = nullptr;
  u32 internal = 0;
  u32 data_size = 0;
};

// A field found before is taken from the cursor's list while the cursor
// holds the same table handle and definition; a row reads the same fields
// again and again.
bool FindField(GlueCursor* c, u32 field, FieldAt* out) {
  for (const GlueFieldSeen& seen : c->fields_seen) {
    if (c->rec && seen.field == field && seen.rec == c->rec && seen.td == c->rec->td) {
      *out = FieldAt{seen.desc, seen.internal, seen.data_size};
      return true;
    }
  }
  if (!GLUE_Run(GLUE_SHOW, [&] {
        out->desc = DB_RecField(c->rec, field);
        out->internal = ISAM_FieldInternalType(out->desc);
        out->data_size = static_cast<u32>(std::max(DB_FieldDataSize(out->desc), 0));
      }))
    return false;
  if (c->rec && c->fields_seen.size() < kFieldsSeen)
    c->fields_seen.push_back({field, c->rec, c->rec->td, out->desc, out->internal, out->data_size});
  return true;
}

// A copy of the field's bytes in the current record (its data size), with
// room for the fixed sizes; short fields stay in the object itself.
struct FieldCopy {
  FieldCopy() = default;
  FieldCopy(const FieldCopy&) = delete;
  FieldCopy& operator=(const FieldCopy&) = delete;
  u8 small[256];
  std::vector<u8> large;
  u8* bytes = small;
  const u8* data() const { return bytes; }
};

bool FieldBytes(GlueCursor* c, const FieldAt& f, FieldCopy* out) {
  return GLUE_Run(GLUE_SHOW, [&] {
    const u8* v = static_cast<const u8*>(DB_RecFieldValue(c->rec, c->current, f.desc));
    const u32 n = std::min<u32>(f.data_size, static_cast<u32>(std::max(DB_FieldSize(f.desc), 0)));
    const u32 room = std::max<u32>(n, 12);
    if (room > sizeof out->small) {
      out->large.assign(room, 0);
      out->bytes = out->large.data();
    } else {
      std::memset(out->small + n, 0, room - n);
    }
    if (n) std::memcpy(out->bytes, v, n);
  });
}

i32 Int32At(const FieldCopy& raw) {
  i32 v = 0;
  std::memcpy(&v, raw.data(), sizeof v);
  return v;
}

// Stores a value into the field of the edit record.
bool Store(GlueCursor* c, const FieldAt& f, TypeCode type, const void* value, u32 length) {
  return GLUE_Run(GLUE_SHOW, [&] {
    DB_RecSetField(c->rec, c->edit, f.desc, type, value, static_cast<i32>(length), 0);
  });
}

bool StoreInt(GlueCursor* c, const FieldAt& f, TypeCode type, i32 value) {
  return Store(c, f, type, &value, sizeof value);
}

// The number a write of an Integer, Option or Boolean field takes from a
// long, a double (cut toward zero) or a text (a whole number).
bool NumberArgument(const void* value, u32 kind, i32 length, i32* out) {
  switch (kind) {
    case ISAM_KIND_LONG:
      std::memcpy(out, value, sizeof *out);
      return true;
    case ISAM_KIND_DOUBLE: {
      double d = 0;
      std::memcpy(&d, value, sizeof d);
      return WholeOfDouble(d, out);
    }
    case ISAM_KIND_TEXT: {
      const std::string text = TextArgument(value, length);
      if (WholeNumberOf(text, out)) return true;
      SetGlueText(ISAM_TEXT_INVALID_NUMBER, text);
      return false;
    }
    default:
      return false;
  }
}

int ReadValue(GlueCursor* c, const FieldAt& f, void* buffer, u32 kind, u32 field, i32 offset,
              i32 size, i32* length, sql::OptionCache** cache) {
  const u32 t = f.internal;
  if (t == sql::ISAM_TYPE_FILTER) {
    PutText(buffer, kind == ISAM_KIND_TEXT ? size : 0, "", ISAM_KIND_TEXT, 0, length);
    return 1;
  }
  if (t == sql::ISAM_TYPE_BITMAP || t == sql::ISAM_TYPE_USERDEFINED || t == sql::ISAM_TYPE_MEMO) {
    if (kind != ISAM_KIND_TEXT && kind != ISAM_KIND_BINARY && t != sql::ISAM_TYPE_MEMO) return 0;
    std::span<const u8> data;
    ISAM_LoadBlob(c, field, &data);  // an empty or unreadable BLOB reads as no bytes
    if (t != sql::ISAM_TYPE_MEMO) {
      PutBytes(buffer, size, data, kind, offset, length);
    } else if (kind == ISAM_KIND_BINARY) {
      PutBytes(buffer, size, data, ISAM_KIND_BINARY, offset, length);
    } else {
      // A memo is text in OEM, converted byte for byte: only the piece
      // that fits is converted, so a long memo read in pieces costs its
      // length once.
      const std::size_t from = std::min(data.size(), static_cast<std::size_t>(offset));
      const std::size_t room = size > 0 ? static_cast<std::size_t>(size) - 1 : 0;
      std::string part(reinterpret_cast<const char*>(data.data()) + from,
                       std::min(data.size() - from, room));
      CP_OemToAnsiN(part.data(), part.data(), static_cast<u32>(part.size()));
      PutText(buffer, size, part, ISAM_KIND_TEXT, 0, length);
      *length = static_cast<i32>(data.size() - from);
    }
    return 1;
  }
  FieldCopy raw;
  if (!FieldBytes(c, f, &raw)) return 0;
  switch (t) {
    case sql::ISAM_TYPE_BOOL:
    case sql::ISAM_TYPE_S32:
    case sql::ISAM_TYPE_OPTION: {
      const i32 v = Int32At(raw);
      if (kind == ISAM_KIND_LONG) {
        std::memcpy(buffer, &v, sizeof v);
      } else if (kind == ISAM_KIND_DOUBLE) {
        const double d = v;
        std::memcpy(buffer, &d, sizeof d);
      } else if (kind == ISAM_KIND_TEXT && t != sql::ISAM_TYPE_OPTION) {
        PutText(buffer, size, std::to_string(v), kind, offset, length);
      } else if (kind == ISAM_KIND_TEXT || kind == ISAM_KIND_BINARY) {
        // An Option's caption, as text or as its bytes.
        if (cache != nullptr) ISAM_OptionCacheAddNew(cache, field, c->rec, c->table_number);
        char caption[TYP_TEXT_MAXSIZE * 4] = {};
        std::string text;
        if (ISAM_OptionCaption(c, field, v, caption, sizeof caption))
          text = AnsiText(reinterpret_cast<const u8*>(caption), sizeof caption);
        PutText(buffer, size, text, kind, offset, length);
      } else {
        return 0;
      }
      return 1;
    }
    case sql::ISAM_TYPE_BCD:
      if (kind == ISAM_KIND_TEXT) {
        char text[400];
        if (!ISAM_DecimalToText(raw.data(), text, sizeof text)) return 0;
        PutText(buffer, size, text, kind, offset, length);
      } else if (kind == ISAM_KIND_DOUBLE) {
        Decimal x;
        std::memcpy(&x, raw.data(), sizeof x);
        double d = 0;
        DEC_ToDouble(&d, &x);
        std::memcpy(buffer, &d, sizeof d);
        *length = sizeof d;
      } else {
        return 0;
      }
      return 1;
    case sql::ISAM_TYPE_DATE:
    case sql::ISAM_TYPE_TIME: {
      if (kind != (t == sql::ISAM_TYPE_DATE ? ISAM_KIND_DATE : ISAM_KIND_TIME)) return 0;
      const auto v = static_cast<u32>(Int32At(raw));
      if (v == 0) {
        *length = 0;  // no date, no time
        return 1;
      }
      i32 a = 0, b = 0, d = 0;
      u32 parts[3];
      if (t == sql::ISAM_TYPE_DATE) {
        if (!ISAM_SplitDate(v, &a, &b, &d)) return 0;
        parts[0] = static_cast<u32>(d);  // day, month, year
        parts[1] = static_cast<u32>(b);
        parts[2] = static_cast<u32>(a);
      } else {
        if (!ISAM_SplitTime(v, &a, &b, &d)) return 0;
        parts[0] = static_cast<u32>(a);
        parts[1] = static_cast<u32>(b);
        parts[2] = static_cast<u32>(d);
      }
      std::memcpy(buffer, parts, sizeof parts);
      *length = sizeof parts;
      return 1;
    }
    case sql::ISAM_TYPE_CODE:
      PutText(buffer, size, AnsiText(raw.data() + 1, f.data_size > 1 ? f.data_size - 1 : 0), kind,
              offset, length);
      return 1;
    case sql::ISAM_TYPE_STRING:
      PutText(buffer, size, AnsiText(raw.data(), f.data_size), kind, offset, length);
      return 1;
    case sql::ISAM_TYPE_BINARY:
      if (kind != ISAM_KIND_TEXT && kind != ISAM_KIND_BINARY) return 0;
      PutBytes(buffer, size, std::span<const u8>(raw.data(), f.data_size), kind, offset, length);
      return 1;
    default:
      return 0;
  }
}

int WriteValue(GlueCursor* c, const FieldAt& f, const void* value, u32 kind, u32 field, i32 length,
               sql::OptionCache** cache) {
  const bool null = value == nullptr || length == 0;
  const bool texts = kind == ISAM_KIND_TEXT || kind == ISAM_KIND_BINARY;
  // Bytes come with their length; only a text may give its own.
  if (!null && kind == ISAM_KIND_BINARY && length < 0) return 0;
  switch (f.internal) {
    case sql::ISAM_TYPE_BOOL: {
      if (null) return 1;
      bool truth = false;
      if (kind == ISAM_KIND_DOUBLE) {
        double d = 0;
        std::memcpy(&d, value, sizeof d);
        if (!std::isfinite(d)) return 0;
        truth = d != 0;
      } else {
        i32 v = 0;
        if (!NumberArgument(value, kind, length, &v)) return 0;
        truth = v != 0;
      }
      return StoreInt(c, f, TYP_BOOLEAN, truth ? 1 : 0);
    }
    case sql::ISAM_TYPE_S32:
    case sql::ISAM_TYPE_OPTION: {
      if (null) return 1;
      i32 v = 0;
      if (f.internal == sql::ISAM_TYPE_OPTION && kind == ISAM_KIND_TEXT) {
        const std::string caption = TextArgument(value, length);
        if (cache != nullptr) ISAM_OptionCacheAddNew(cache, field, c->rec, c->table_number);
        if (!glue::ISAM_OptionFromCaption(cache, c->table_number, field, &v, caption.c_str())) {
          SetGlueText(ISAM_TEXT_INVALID_OPTION, caption);
          return 0;
        }
      } else if (!NumberArgument(value, kind, length, &v)) {
        return 0;
      }
      return StoreInt(c, f, f.internal == sql::ISAM_TYPE_OPTION ? TYP_OPTION : TYP_INTEGER, v);
    }
    case sql::ISAM_TYPE_BCD: {
      if (null) return 1;
      Decimal x{};
      if (kind == ISAM_KIND_TEXT) {
        const std::string text = TextArgument(value, length);
        if (!ISAM_TextToDecimal(text.c_str(), &x)) {
          SetGlueText(ISAM_TEXT_INVALID_NUMBER, text);
          return 0;
        }
      } else if (kind == ISAM_KIND_DOUBLE) {
        double d = 0;
        std::memcpy(&d, value, sizeof d);
        if (!GLUE_Run(GLUE_SHOW, [&] { DEC_FromDouble(&x, d); })) return 0;
      } else {
        return 0;
      }
      return Store(c, f, TYP_DECIMAL, &x, sizeof x);
    }
    case sql::ISAM_TYPE_DATE:
    case sql::ISAM_TYPE_TIME: {
      const bool date = f.internal == sql::ISAM_TYPE_DATE;
      if (kind != (date ? ISAM_KIND_DATE : ISAM_KIND_TIME)) return 0;
      u32 v = 0;
      if (!null) {
        u32 p[3];
        std::memcpy(p, value, sizeof p);
        if (date) {
          // day, month, year; DT_MakeDate refuses a date that does not exist.
          if (p[0] > 31 || p[1] > 12 || p[2] > 9999) return 0;
          if (!GLUE_Run(GLUE_SHOW, [&] {
                v = DT_MakeDate(static_cast<i32>(p[2]), static_cast<i32>(p[1]),
                                static_cast<i32>(p[0]), 0);
              }))
            return 0;
        } else {
          if (p[0] > 23 || p[1] > 59 || p[2] > 59) return 0;
          v = DT_MakeTime(static_cast<i32>(p[0]), static_cast<i32>(p[1]), static_cast<i32>(p[2]),
                          0);
        }
      }
      return StoreInt(c, f, date ? TYP_DATE : TYP_TIME, static_cast<i32>(v));
    }
    case sql::ISAM_TYPE_CODE:
    case sql::ISAM_TYPE_STRING: {
      if (!null && !texts) return 0;
      const bool code = f.internal == sql::ISAM_TYPE_CODE;
      std::string text = null ? std::string() : TextArgument(value, length);
      if (code) ISAM_UpperInPlace(text.data());
      ISAM_AnsiToOemInPlace(text.data());
      const u32 declared = f.data_size > (code ? 2u : 1u) ? f.data_size - (code ? 2u : 1u) : 0;
      if (text.size() > declared) return RefuseTooLong(text.size(), declared, false);
      if (code) {
        const std::vector<u8> form = CodeForm(text);
        return Store(c, f, TYP_CODE, form.data(), static_cast<u32>(form.size()));
      }
      return Store(c, f, TYP_TEXT, text.c_str(), static_cast<u32>(text.size() + 1));
    }
    case sql::ISAM_TYPE_BITMAP:
    case sql::ISAM_TYPE_USERDEFINED:
    case sql::ISAM_TYPE_MEMO: {
      if (!texts) return 0;
      if (null) return 1;
      if (kind == ISAM_KIND_BINARY)
        return ISAM_StoreBlob(c, field, value, static_cast<u32>(length));
      std::string text = TextArgument(value, length);
      if (f.internal != sql::ISAM_TYPE_MEMO) {
        const std::vector<u8> bytes = BytesOfHex(std::move(text));
        return ISAM_StoreBlob(c, field, bytes.data(), static_cast<u32>(bytes.size()));
      }
      CP_AnsiToOemN(text.data(), text.data(), static_cast<u32>(text.size()));
      return ISAM_StoreBlob(c, field, text.data(), static_cast<u32>(text.size()));
    }
    case sql::ISAM_TYPE_BINARY: {
      if (!texts) return 0;
      std::vector<u8> bytes(f.data_size, 0);
      if (!null && kind == ISAM_KIND_TEXT) {
        std::string text = TextArgument(value, length);
        if (text.size() > 2 * static_cast<std::size_t>(f.data_size))
          return RefuseTooLong((text.size() + 1) / 2, f.data_size, true);
        const std::vector<u8> given = BytesOfHex(std::move(text));
        std::copy(given.begin(), given.end(), bytes.begin());
      } else if (!null) {
        if (static_cast<u32>(length) > f.data_size)
          return RefuseTooLong(static_cast<u32>(length), f.data_size, true);
        std::memcpy(bytes.data(), value, static_cast<std::size_t>(length));
      }
      return Store(c, f, f.desc->type, bytes.data(), f.data_size);
    }
    default:
      return 0;
  }
}

bool Usable(const GlueCursor* c) {
  return c != nullptr && GLUE_CursorAlive(c) && c->rec != nullptr && c->current != nullptr &&
         c->edit != nullptr;
}

}  // namespace

// ---- public operations
// ---------------------------------------------------------------------------

void ISAM_BlobCacheClear() { g_blob = BlobCacheEntry{}; }

void ISAM_BlobCacheForget(const GlueCursor* cursor) {
  if (g_blob.cursor == cursor) ISAM_BlobCacheClear();
}

int ISAM_LoadBlob(GlueCursor* cursor, u32 field, std::span<const u8>* data) {
  *data = {};
  if (!Usable(cursor)) return 0;
  if (g_blob.cursor == cursor && g_blob.field == field) {
    *data = g_blob.data;
    return 1;
  }
  std::vector<u8> bytes;
  if (!GLUE_Run(GLUE_SHOW,
                [&] {
                  const FieldDesc* f = DB_RecField(cursor->rec, field);
                  const u8* v =
                      static_cast<const u8*>(DB_RecFieldValue(cursor->rec, cursor->current, f));
                  const i32 n = DB_RecFieldLength(f, v);
                  if (v != nullptr && n > 0) bytes.assign(v, v + n);
                }) ||
      bytes.empty())
    return 0;
  g_blob = BlobCacheEntry{cursor, field, std::move(bytes)};
  *data = g_blob.data;
  return 1;
}

int ISAM_StoreBlob(GlueCursor* cursor, u32 field, const void* data, u32 length) {
  if (length == 0) return 1;
  if (!Usable(cursor) || data == nullptr) return 0;
  return GLUE_Run(GLUE_SHOW, [&] {
    const FieldDesc* f = DB_RecField(cursor->rec, field);
    // The block belongs to this region and goes with it; the field gets a
    // copy of its own.
    void* block = MEM_Alloc(length);
    std::memcpy(block, data, length);
    ValueRef ref{0, 0};
    TYP_RefAssign(&ref, block, EXC_TopFrame->owner);
    TYP_RefSetFlag(&ref);
    DB_RecSetField(cursor->rec, cursor->edit, f, TYP_VALUEREF, &ref, sizeof ref, 0);
  });
}

int ISAM_GetFieldValue(GlueCursor* cursor, void* buffer, u32 kind, u32 field, i32 offset, i32 size,
                       i32* length, sql::OptionCache** cache) {
  if (!Usable(cursor) || length == nullptr || offset < 0) return 0;
  if (buffer == nullptr && (size > 0 || (kind != ISAM_KIND_TEXT && kind != ISAM_KIND_BINARY)))
    return 0;
  FieldAt f;
  if (!FindField(cursor, field, &f)) return 0;
  ISAM_CalcFlowFields(cursor, field, 0);
  // A read during which the runtime was reset has read nothing.
  return ReadValue(cursor, f, buffer, kind, field, offset, size, length, cache) && Usable(cursor);
}

int ISAM_SetFieldValue(GlueCursor* cursor, const void* value, u32 kind, u32 field, i32 length,
                       sql::OptionCache** cache) {
  if (!Usable(cursor)) return 0;
  FieldAt f;
  if (!FindField(cursor, field, &f)) return 0;
  ISAM_CalcFlowFields(cursor, field, 1);
  ISAM_PrepareEdit(cursor);
  return WriteValue(cursor, f, value, kind, field, length, cache);
}

int ISAM_TextToDecimal(const char* text, void* decimal) {
  if (decimal == nullptr) return 0;
  std::memset(decimal, 0, sizeof(Decimal));
  if (text == nullptr) return 0;
  // "." and "," are the separators of the call, whatever the runtime's are.
  const std::string_view t = Trimmed(text);
  Decimal x{};
  u32 position = 0;
  if (DEC_ReadText(&x, t.data(), static_cast<u32>(t.size()), '.', ',', &position) != 0) return 0;
  std::memcpy(decimal, &x, sizeof x);
  return 1;
}

int ISAM_DecimalToText(const void* decimal, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = 0;
  if (decimal == nullptr) return 0;
  // The driver's fixed Decimal format, field by field from the prepared
  // parts: the sign, the integer digits without thousands separators, then
  // the decimals after a "." (what TYP_Format makes of the format
  // {3,0, 4,0, 5,0, first char '.'}, without reading a format per value).
  const DecimalPlaces places = DecimalSettings();
  Decimal x;
  std::memcpy(&x, decimal, sizeof x);
  DecFormatParts parts;
  std::size_t at = 0;
  if (!GLUE_Run(GLUE_SHOW, [&] {
        DEC_PrepareFormat(&parts, &x, places);
        for (const u32 field : {DEC_FIELD_SIGN, DEC_FIELD_INTEGER, DEC_FIELD_DECIMALS}) {
          const i32 n = DEC_FieldText(out + at, static_cast<u32>(size - at), &parts, field, '.', 0);
          if (n > 0) at += std::min<std::size_t>(static_cast<std::size_t>(n), size - 1 - at);
        }
      }))
    return 0;
  out[at] = 0;
  return 1;
}

int ISAM_DoubleToText(double value, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = 0;
  Decimal x{};
  if (!std::isfinite(value) || !GLUE_Run(GLUE_SHOW, [&] { DEC_FromDouble(&x, value); })) return 0;
  return ISAM_DecimalToText(&x, out, size);
}

int ISAM_FormatDate(i32 year, i32 month, i32 day, char* out, std::size_t size, int closing) {
  if (out == nullptr || size == 0) return 0;
  out[0] = 0;
  if (year == 0 && month == 0 && day == 0) return 0;
  std::snprintf(out, size, "%s%04d-%02d-%02d", closing ? "C" : "", year, month, day);
  return 1;
}

int ISAM_FormatTime(i32 hour, i32 minute, i32 second, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = 0;
  if (hour == 0 && minute == 0 && second == 0) return 0;
  std::snprintf(out, size, "%02d:%02d:%02d", hour, minute, second);
  return 1;
}

int ISAM_SplitDate(u32 date, i32* year, i32* month, i32* day) {
  i32 y = 0, m = 0, d = 0;
  if (date != 0 && !GLUE_Run(GLUE_SHOW, [&] { DT_SplitDate(&y, &m, &d, nullptr, date); })) return 0;
  *year = y;
  *month = m;
  *day = d;
  return 1;
}

int ISAM_SplitTime(u32 time, i32* hour, i32* minute, i32* second) {
  i32 h = 0, m = 0, s = 0;
  if (time != 0 && !GLUE_Run(GLUE_SHOW, [&] { DT_SplitTime(&h, &m, &s, nullptr, time); })) return 0;
  *hour = h;
  *minute = m;
  *second = s;
  return 1;
}

int ISAM_OptionCaption(GlueCursor* cursor, u32 field, i32 number, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = 0;
  if (!Usable(cursor) || number < 0) return 0;
  std::vector<char> list;
  if (!GLUE_Run(GLUE_SHOW,
                [&] {
                  const u8* options = DB_FieldOptionString(DB_RecField(cursor->rec, field));
                  if (options == nullptr) return;
                  // Captions are at most as long as the list that holds them.
                  list.assign(static_cast<std::size_t>(TYP_ValueSize(TYP_TAGLIST, options)) + 16,
                              0);
                  TYP_Format(list.data(), static_cast<u32>(list.size()), options, TYP_TAGLIST,
                             nullptr, nullptr);
                }) ||
      list.empty())
    return 0;
  // The captions are the comma-separated items, numbered from 0.
  std::string_view items(list.data());
  for (i32 i = 0; i < number; i++) {
    const std::size_t comma = items.find(',');
    if (comma == std::string_view::npos) return 0;
    items.remove_prefix(comma + 1);
  }
  const std::string_view caption = items.substr(0, items.find(','));
  std::snprintf(out, size, "%.*s", static_cast<int>(caption.size()), caption.data());
  return 1;
}

// ---- the column operations
// -----------------------------------------------------------------------

namespace {

sql::IsamMsg Failed(sql::IsamTable* table) {
  ISAM_ComposeError(table->session);
  return sql::ISAM_ERR_GENERAL;
}

// A failed write of a column: a value longer than its field gets SQLSTATE
// 22001 and a text that names the column and both lengths.
sql::IsamMsg WriteFailed(sql::IsamTable* table, u16 column) {
  if (!g_tooLong.set) return Failed(table);
  const TooLong t = g_tooLong;
  g_tooLong = TooLong{};
  char text[sql::ISAM_TEXT_SIZE];
  std::snprintf(text, sizeof text, sql::ISAM_TEXT_VALUE_TOO_LONG,
                table->columns[column].name.substr(0, 128).c_str(), t.given,
                t.bytes ? "bytes" : "characters", static_cast<unsigned>(t.room));
  sql::ISAM_SetSessionError(table->session, sql::ISAM_ERR_GENERAL,
                            sql::ISAM_MessageText(sql::ISAM_MSG_TRUNCATION_PREFIX, text));
  return sql::ISAM_ERR_GENERAL;
}

}  // namespace

sql::IsamMsg GLUE_OpGetColumn(sql::IsamTable* table, u16 column, i32 offset, i16 c_type,
                              void* buffer, i32 size, i32* length, sql::OptionCache** cache) {
  GlueCursor* c = GLUE_CursorOf(table);
  const u32 field = table->columns[column].field_number;
  i32 got = 0;
  switch (c_type) {
    case sql::ISAM_C_SLONG:
    case sql::ISAM_C_BIT: {
      i32 v = 0;
      if (!ISAM_GetFieldValue(c, &v, ISAM_KIND_LONG, field, offset, sizeof v, &got, cache)) break;
      if (c_type == sql::ISAM_C_BIT) {
        *static_cast<u8*>(buffer) = static_cast<u8>(v & 0xFF);
        *length = 1;
      } else {
        std::memcpy(buffer, &v, sizeof v);
        *length = sizeof v;
      }
      return sql::ISAM_OK;
    }
    case sql::ISAM_C_BINARY:
      if (size < 0) {
        *length = 0;
        return sql::ISAM_OK;
      }
      if (!ISAM_GetFieldValue(c, buffer, ISAM_KIND_BINARY, field, offset, size, &got, cache)) break;
      *length = got;
      return got > size ? sql::ISAM_ERR_DATA_TRUNCATED : sql::ISAM_OK;
    case sql::ISAM_C_CHAR:
      if (!ISAM_GetFieldValue(c, buffer, ISAM_KIND_TEXT, field, offset, size, &got, cache)) {
        *length = 0;
        break;
      }
      // The length is what remains from the offset, also after a cut.
      *length = got;
      return got >= size ? sql::ISAM_ERR_DATA_TRUNCATED : sql::ISAM_OK;
    case sql::ISAM_C_DOUBLE: {
      double d = 0;
      if (!ISAM_GetFieldValue(c, &d, ISAM_KIND_DOUBLE, field, offset, sizeof d, &got, cache)) break;
      std::memcpy(buffer, &d, sizeof d);
      *length = sizeof d;
      return sql::ISAM_OK;
    }
    case sql::ISAM_C_DATE:
    case sql::ISAM_C_TIME: {
      const bool date = c_type == sql::ISAM_C_DATE;
      u32 parts[3] = {};
      if (!ISAM_GetFieldValue(c, parts, date ? ISAM_KIND_DATE : ISAM_KIND_TIME, field, offset,
                              sizeof parts, &got, cache))
        break;
      if (got == 0) {
        *length = -1;  // no date or time: NULL
        return sql::ISAM_OK;
      }
      if (date) {
        // The kind is day, month, year; the structure year, month, day.
        const DATE_STRUCT d{static_cast<SQLSMALLINT>(parts[2]), static_cast<SQLUSMALLINT>(parts[1]),
                            static_cast<SQLUSMALLINT>(parts[0])};
        std::memcpy(buffer, &d, sizeof d);
      } else {
        const TIME_STRUCT t{static_cast<SQLUSMALLINT>(parts[0]),
                            static_cast<SQLUSMALLINT>(parts[1]),
                            static_cast<SQLUSMALLINT>(parts[2])};
        std::memcpy(buffer, &t, sizeof t);
      }
      *length = 6;
      return sql::ISAM_OK;
    }
    default:
      *length = -1;
      break;
  }
  return Failed(table);
}

sql::IsamMsg GLUE_OpPutColumn(sql::IsamTable* table, u16 column, i16 c_type, const void* value,
                              i32 length, sql::OptionCache** cache) {
  GlueCursor* c = GLUE_CursorOf(table);
  const u32 field = table->columns[column].field_number;
  if (length == -1) length = 0;  // NULL
  g_tooLong = TooLong{};
  int done = 0;
  switch (c_type) {
    case sql::ISAM_C_SLONG:
      done = ISAM_SetFieldValue(c, value, ISAM_KIND_LONG, field, length, cache);
      break;
    case sql::ISAM_C_BINARY:
      done = ISAM_SetFieldValue(c, value, ISAM_KIND_BINARY, field, length, cache);
      break;
    case sql::ISAM_C_DOUBLE:
      done = ISAM_SetFieldValue(c, value, ISAM_KIND_DOUBLE, field, length, cache);
      break;
    case sql::ISAM_C_BIT: {
      const i32 v = length != 0 && value != nullptr ? *static_cast<const u8*>(value) : 0;
      done = ISAM_SetFieldValue(c, length != 0 && value != nullptr ? &v : nullptr, ISAM_KIND_LONG,
                                field, length != 0 ? sizeof v : 0, cache);
      break;
    }
    case sql::ISAM_C_CHAR:
      if (length == SQL_NTS)
        length =
            value != nullptr ? static_cast<i32>(std::strlen(static_cast<const char*>(value))) : 0;
      done = ISAM_SetFieldValue(c, value, ISAM_KIND_TEXT, field, length, cache);
      break;
    case sql::ISAM_C_DATE:
    case sql::ISAM_C_TIME: {
      const bool date = c_type == sql::ISAM_C_DATE;
      u32 parts[3] = {};
      const bool given = length != 0 && value != nullptr;
      if (given && date) {
        DATE_STRUCT d;
        std::memcpy(&d, value, sizeof d);
        // A negative year is no year: widened, it is a number no date has.
        parts[0] = d.day;
        parts[1] = d.month;
        parts[2] = static_cast<u32>(static_cast<i32>(d.year));
      } else if (given) {
        TIME_STRUCT t;
        std::memcpy(&t, value, sizeof t);
        parts[0] = t.hour;
        parts[1] = t.minute;
        parts[2] = t.second;
      }
      done = ISAM_SetFieldValue(c, given ? parts : nullptr, date ? ISAM_KIND_DATE : ISAM_KIND_TIME,
                                field, given ? static_cast<i32>(sizeof parts) : 0, cache);
      break;
    }
    default: {
      char text[sql::ISAM_TEXT_SIZE];
      std::snprintf(text, sizeof text, sql::ISAM_TEXT_UNKNOWN_SQL_TYPE, c_type);
      sql::ISAM_SetSessionError(table->session, sql::ISAM_ERR_GENERAL, text);
      return sql::ISAM_ERR_GENERAL;
    }
  }
  return done ? sql::ISAM_OK : WriteFailed(table, column);
}

int GLUE_OpOptionFromCaption(sql::OptionCache** cache, u32 table_number, u32 field_number,
                             i32* number, const char* caption) {
  return glue::ISAM_OptionFromCaption(cache, table_number, field_number, number, caption);
}

}  // namespace glue
