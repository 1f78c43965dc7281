// isam_double.cpp: the in-memory ISAM layer of the tests (see isam_double.h).
#include "support/isam_double.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

using namespace sql;

namespace isamtest {

namespace {

// The one live double, set by the IsamDouble constructor and cleared by its destructor. The
// operations in kOps are plain functions with no object of their own, so they reach the tables,
// users and companies through this pointer, by way of Db().
IsamDouble* g_double = nullptr;

// ---- Key bytes: each field encoded so that bytewise order is the field's order ------------------

void PutBigEndian(std::string& out, std::uint64_t v) {
  // The most significant byte goes first because std::string compares from the front, as unsigned
  // bytes: 2 ends in 00 02 and 256 in 01 00, so 2 sorts lower.
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Texts and bytes: 0x00 escaped as 00 01, ended by 00 00, so that no
// encoding is a prefix of another.
void PutBytes(std::string& out, const std::string& s) {
  // "a" becomes 61 00 00 and "ab" becomes 61 62 00 00, so the shorter text sorts first. The escape
  // 00 01 stays above the end mark 00 00, which keeps a text with an embedded zero byte after the
  // text that stops there.
  for (char c : s) {
    out.push_back(c);
    if (c == '\0') out.push_back('\1');
  }
  out.append(2, '\0');
}

// An empty text counts as all digits, so an empty Code gets the prefix byte 0 in EncodeValue and
// sorts before every other Code.
bool AllDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Appends to `out` rather than replacing it, so KeyOf can chain the fields of a key. StartScan and
// Matches encode restriction values the same way, which keeps their comparisons in step with the
// key order.
void EncodeValue(std::string& out, const DoubleField& f, const DoubleValue& v) {
  switch (f.type) {
    case ISAM_TYPE_BOOL:
    case ISAM_TYPE_S32:
    case ISAM_TYPE_OPTION:
    case ISAM_TYPE_DATE:
    case ISAM_TYPE_TIME:
      // Flipping the sign bit moves negative numbers below the others: -1 becomes 7F FF ... FF and
      // 0 becomes 80 00 ... 00.
      PutBigEndian(out, static_cast<std::uint64_t>(v.i) ^ 0x8000000000000000ull);
      break;
    case ISAM_TYPE_BCD: {
      std::uint64_t bits;
      std::memcpy(&bits, &v.d, sizeof bits);
      // A negative double has larger bits the further it is from zero, so all its bits are
      // inverted: -2 then sorts below -1. Other values just get the sign bit set, which puts them
      // above the negatives.
      bits = (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
      PutBigEndian(out, bits);
      break;
    }
    case ISAM_TYPE_CODE:
      // Numeric codes first, by length, as the Code text form's prefix byte orders them.
      out.push_back(static_cast<char>(AllDigits(v.s) ? v.s.size() : 0xFF));
      PutBytes(out, v.s);
      break;
    default:
      PutBytes(out, v.s);
      break;
  }
}

// Folds A to Z and nothing else, so accented letters must match byte for byte in SameCaption.
int LowerAscii(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool SameCaption(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (LowerAscii(static_cast<unsigned char>(a[i])) !=
        LowerAscii(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Upper case under the ANSI code page's letters.
void UpperAnsi(std::string& s) {
  for (char& ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // In these ranges the capital lies 0x20 below the small letter. 0xF7 is the division sign and
    // has no capital; 0xFF is left out because 0x20 below it stands another letter, not its
    // capital.
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
      ch = static_cast<char>(c - 0x20);
  }
}

// Catalog pattern: "%" any run, "_" one character, "\" makes the next literal; case-sensitive.
bool MatchPattern(const char* text, const char* pattern) {
  // Where to resume after a mismatch: the pattern just behind the latest "%" and the text position
  // its run reaches so far. Remembering the latest "%" is enough, since an earlier one could not
  // match anything more.
  const char* star_p = nullptr;
  const char* star_t = nullptr;
  while (*text != '\0') {
    if (*pattern == '%') {
      star_p = ++pattern;
      star_t = text;
      continue;
    }
    // A backslash that ends the pattern has nothing to escape and is compared as itself.
    const bool escaped = *pattern == '\\' && pattern[1] != '\0';
    const char want = escaped ? pattern[1] : *pattern;
    // An escaped "_" has to equal the text character; a bare one accepts any. When the pattern is
    // used up but text remains, `want` is zero and the code falls through to the retry below.
    if (want != '\0' && (want == *text || (!escaped && want == '_'))) {
      pattern += escaped ? 2 : 1;
      ++text;
      continue;
    }
    if (star_p == nullptr) return false;
    // Let the latest "%" swallow one more character and try again. With "abcbd" and "a%bd", the
    // first "b" matches but "c" is not "d", so the run grows until "bd" at the end fits.
    pattern = star_p;
    text = ++star_t;
  }
  while (*pattern == '%') ++pattern;
  // The text is used up, so the pattern matches if nothing but "%" was left in it.
  return *pattern == '\0';
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // A plain char may be negative, and shifting it would give an index outside the digit table.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // not a hexadecimal digit (the text is upper-cased first)
}

// Pairs of hexadecimal digits; an odd last digit is ignored.
std::string FromHex(std::string text) {
  UpperAnsi(text);
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
  return out;
}

// The leading number of a text ("12ab" gives 12, none gives 0); false when
// it does not fit 32 bits.
bool LeadingLong(const std::string& s, std::int64_t& out) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  // One sign is accepted, after leading spaces: "  -12ab" gives -12.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Checked after each digit, so v cannot overflow however long the text is. 2147483648 itself
    // passes here because it is needed for -2147483648; the final range test refuses it without
    // the minus sign.
    if (v > 0x80000000ll) return false;
  }
  out = negative ? -v : v;
  return out >= INT32_MIN && out <= INT32_MAX;
}

// A whole decimal number ("-12.5"), else 0.
double DecimalOf(const std::string& s) {
  // Unlike LeadingLong, any stray character makes the whole text 0: "12ab", "1e5", "1.2.3" and a
  // leading space all give 0.
  std::size_t i = 0, digits = 0, points = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9')
      ++digits;
    else if (s[i] == '.' && points == 0)
      ++points;
    else
      return 0;
  }
  // Without a digit there is no number: "", "-" and "." give 0.
  return digits > 0 ? std::strtod(s.c_str(), nullptr) : 0;
}

std::string DecimalText(double d) {
  char text[64];
  // Five decimals, then the trailing zeros go: 12.5 prints as 12.50000 and ends as "12.5".
  std::snprintf(text, sizeof text, "%.5f", d);
  std::string s = text;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The decimal point stops the zero trimming, so 100.00000 becomes "100." and then "100", not
  // "1".
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative such as -0.000001 rounds to -0.00000 and would be left as "-0".
  return s == "-0" ? "0" : s;
}

bool ValidDate(std::int64_t y, std::int64_t m, std::int64_t d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the day table below.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  // 2000 and 2024 are leap years, 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// ---- Value kinds: what a C type hands over ------------------------------------------------------

enum Kind { kText = 1, kDouble = 2, kDate = 3, kTime = 4, kLong = 5, kBinary = 6 };

// A value on its way from the caller's buffer to a field: ReadInput fills it, Convert reads it.
// The kind says which of the value members is meaningful, and none of them is when `null` is set.
struct Input {
  Kind kind;
  bool null;
  std::int64_t i = 0;  // long
  double d = 0;
  std::int64_t a = 0, b = 0, c = 0;  // date y/m/d, time h/m/s
  std::string s;                     // text, bytes
};

// The value of a restriction or a column write as its C type gives it;
// false when the C type has no kind.
bool ReadInput(std::int16_t c_type, const void* value, std::int32_t length, Input& in) {
  // A missing buffer and the length -1 both mean NULL, whatever the C type.
  const bool no_value = value == nullptr || length == -1;
  switch (c_type) {
    case ISAM_C_SLONG:
    case ISAM_C_BIT:
      in.kind = kLong;
      // For numbers a length of 0 means NULL too; dates and times ignore it and look at the null
      // pointer and -1.
      in.null = no_value || length == 0;
      if (!in.null) {
        if (c_type == ISAM_C_BIT) {
          in.i = *static_cast<const unsigned char*>(value);
        } else {
          std::int32_t v;
          // Copied bytewise, since the caller's buffer need not be aligned for the type.
          std::memcpy(&v, value, sizeof v);
          in.i = v;
        }
      }
      return true;
    case ISAM_C_DOUBLE:
      in.kind = kDouble;
      in.null = no_value || length == 0;
      if (!in.null) std::memcpy(&in.d, value, sizeof in.d);
      return true;
    case ISAM_C_DATE:
    case ISAM_C_TIME:
      in.kind = c_type == ISAM_C_DATE ? kDate : kTime;
      in.null = no_value;
      if (!in.null) {
        std::uint16_t parts[3];
        std::memcpy(parts, value, sizeof parts);
        // The year is a signed 16-bit value and is sign-extended, so a negative year reaches
        // ValidDate as negative and is refused there. Hours are unsigned.
        in.a = c_type == ISAM_C_DATE ? static_cast<std::int16_t>(parts[0]) : parts[0];
        in.b = parts[1];
        in.c = parts[2];
      }
      return true;
    case ISAM_C_CHAR:
    case ISAM_C_BINARY: {
      in.kind = c_type == ISAM_C_CHAR ? kText : kBinary;
      // A negative length other than -1 means zero-terminated text and is measured with strlen.
      // For binary data there is no end mark to look for, so such a length counts as 0.
      std::int32_t n = length == -1 ? 0 : length;
      if (n < 0)
        n = value != nullptr && c_type == ISAM_C_CHAR
                ? static_cast<std::int32_t>(std::strlen(static_cast<const char*>(value)))
                : 0;
      // An empty text is the same as NULL from here on. Convert then leaves a number unchanged,
      // but stores an empty text in a Code or String field.
      in.null = value == nullptr || n == 0;
      if (!in.null) in.s.assign(static_cast<const char*>(value), static_cast<std::size_t>(n));
      return true;
    }
    default:
      return false;
  }
}

// Converts `in` into a field value (a column write, or the value of a
// restriction when `filter` is set: no length limit). Returns 1 written, 0
// left unchanged (NULL), -1 refused with `error` as the glue text (may be empty).
int Convert(const DoubleField& f, const Input& in, DoubleValue& out, bool filter,
            std::string& error) {
  switch (f.type) {
    case ISAM_TYPE_BOOL:
    case ISAM_TYPE_S32:
    case ISAM_TYPE_OPTION: {
      // NULL leaves a number as it was. Dates, texts and Binary fields take it as a value instead:
      // no date, empty text or zero bytes.
      if (in.null) return 0;
      std::int64_t v = 0;
      if (in.kind == kLong) {
        v = in.i;
      } else if (in.kind == kDouble) {
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused along with numbers out of range.
        if (!(std::fabs(in.d) < 2147483648.0)) return -1;
        // The fraction is cut off toward zero: 3.9 gives 3 and -3.9 gives -3.
        v = static_cast<std::int64_t>(std::trunc(in.d));
      } else if (in.kind == kText && f.type == ISAM_TYPE_OPTION) {
        // An Option takes text as one of its captions, ignoring ASCII case, and stores the
        // caption's position from 0. With captions Open, Closed the text "closed" gives 1. Digits
        // are not read as a number here.
        const auto it =
            std::find_if(f.captions.begin(), f.captions.end(),
                         [&](const std::string& c) { return SameCaption(c, in.s.c_str()); });
        if (it == f.captions.end()) {
          error = "Value <" + in.s + "> is not a valid option value";
          return -1;
        }
        v = it - f.captions.begin();
      } else if (in.kind == kText) {
        if (!LeadingLong(in.s, v)) return -1;
      } else {
        return -1;
      }
      // A Bool keeps the lowest bit: 3 is stored as 1, 2 as 0.
      out.i = f.type == ISAM_TYPE_BOOL ? (v & 1) : v;
      return 1;
    }
    case ISAM_TYPE_BCD:
      if (in.null) return 0;
      // Text that is no decimal number is taken as 0 and not refused. A double must be finite and
      // below 1e18 in size.
      if (in.kind == kText)
        out.d = DecimalOf(in.s);
      else if (in.kind == kDouble && std::isfinite(in.d) && std::fabs(in.d) < 1e18)
        out.d = in.d;
      else if (in.kind == kLong && filter)  // a filter text can name any number
        out.d = static_cast<double>(in.i);
      else
        return -1;
      return 1;
    case ISAM_TYPE_DATE:
      // The kind is tested before NULL, so a NULL bound with another C type is refused as well.
      if (in.kind != kDate) return -1;
      if (in.null) {
        // 0 stands for "no date". It counts as written, and GetColumn gives it back as NULL.
        out.i = 0;
        return 1;
      }
      if (!ValidDate(in.a, in.b, in.c)) return -1;
      // 29 February 2024 becomes 20240229, so number order is calendar order and the key encoding
      // needs nothing special for dates.
      out.i = in.a * 10000 + in.b * 100 + in.c;
      return 1;
    case ISAM_TYPE_TIME:
      if (in.kind != kTime) return -1;
      if (in.null) {
        out.i = 0;
        return 1;
      }
      if (in.a > 23 || in.b > 59 || in.c > 59) return -1;
      // Seconds since midnight plus one, which keeps 0 free for "no time": 00:00:00 is 1 and
      // 12:30:00 is 45001. GetColumn takes the one off again.
      out.i = in.a * 3600 + in.b * 60 + in.c + 1;
      return 1;
    case ISAM_TYPE_CODE:
    case ISAM_TYPE_STRING: {
      if (in.kind != kText && in.kind != kBinary) return -1;
      std::string s = in.null ? std::string() : in.s;
      // Codes are upper-cased for writes and for restrictions alike, so a filter in small letters
      // still finds them.
      if (f.type == ISAM_TYPE_CODE) UpperAnsi(s);
      // A restriction value may be longer than the field; for a range such as "less than" it is
      // still meaningful.
      if (!filter && s.size() > f.length) return -1;
      out.s = s;
      return 1;
    }
    case ISAM_TYPE_BITMAP:
    case ISAM_TYPE_USERDEFINED:
    case ISAM_TYPE_MEMO:
      if (in.null || (in.kind != kText && in.kind != kBinary)) return in.null ? 0 : -1;
      // Text for a Bitmap or user-defined field is read as hexadecimal digits. A Memo keeps its
      // text as it is, and binary input is stored unchanged for all three.
      out.s = in.kind == kText && f.type != ISAM_TYPE_MEMO ? FromHex(in.s) : in.s;
      return 1;
    case ISAM_TYPE_BINARY: {
      if (in.kind != kText && in.kind != kBinary) return -1;
      // A Binary value is kept at its full length, padded with zero bytes: "0AFF" in a field of
      // length 4 gives 0A FF 00 00. NULL therefore stores zeros throughout.
      out.s.assign(f.length, '\0');
      if (in.null) return 1;
      if (in.kind == kText) {
        // Two digits make one byte. The limit also ensures that the replacement below does not
        // make the value longer than the field.
        if (in.s.size() > 2 * static_cast<std::size_t>(f.length)) return -1;
        const std::string bytes = FromHex(in.s);
        out.s.replace(0, bytes.size(), bytes);
      } else {
        if (in.s.size() > f.length) return -1;
        out.s.replace(0, in.s.size(), in.s);
      }
      return 1;
    }
    default:
      return -1;
  }
}

// ---- The double's blocks ------------------------------------------------------------------------

struct Restriction {
  // Index into the table's fields, not a column position; the two differ when BLOB columns are
  // left out.
  std::uint32_t field;
  std::uint16_t op;
  DoubleValue value;
};

// The state of one open table: the wanted order and restrictions, the running scan and the record
// being edited. Several cursors can share one DoubleTable, each with its own position.
struct DCursor final : TableCursor {
  // Points to a table owned by the double, so the table has to outlive the cursor.
  DoubleTable* data = nullptr;
  // Translates a column position into a field index. Callers speak in columns, the stored records
  // in fields.
  std::vector<std::uint32_t> field_of_column;
  std::vector<std::uint32_t> key_order;  // field indexes
  std::vector<Restriction> restrictions;
  // Set while the next NextRecord has to build a new scan; it puts off the choice of key until the
  // order and the restrictions are known.
  bool rewound = true;
  std::vector<std::uint32_t> scan;  // serials of the running scan
  std::size_t position = 0;
  std::uint32_t current = 0;  // serial of the current record, 0 none
  // The record under construction, one value per field; meaningful while `edit_ready` is set.
  std::vector<DoubleValue> edit;
  bool edit_ready = false;
  bool insert_mode = false;
};

struct DTable final : IsamTable {
  std::vector<IsamColumn> cols;
  // The base class sees the columns through a bare pointer into `cols`. Call this after each
  // change to the vector, because growing it can move the elements.
  void Sync() {
    columns = cols.data();
    column_count = static_cast<std::uint32_t>(cols.size());
  }
};

struct DList final : TableListState {
  // Position in the list sorted by table number, which NextTableName builds anew on each call.
  std::size_t next = 0;
};

struct DCache final : OptionCache {
  // Captions by table number and field number, in option order, so a caption's position is its
  // option value.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::string>> entries;
};

DTable* Of(IsamTable* t) { return static_cast<DTable*>(t); }
// The cast holds because OpenTable gives each table it opens a DCursor.
DCursor* CursorOf(IsamTable* t) { return static_cast<DCursor*>(t->cursor); }

// `number` picks the message text and `reported` is the code the caller gets. They differ where a
// specific text goes out under the general code: creating a table on a read-only session returns
// ISAM_ERR_GENERAL with the text of ISAM_ERR_READ_ONLY.
IsamMsg Fail(IsamSession* session, IsamMsg number, IsamMsg reported, const char* extra = nullptr) {
  ISAM_SetSessionError(session, reported, ISAM_MessageText(number, extra));
  return reported;
}

// A failure of the layer below: the prefix and the glue text, or the general text.
IsamMsg GlueFail(IsamSession* session, const std::string& glue_text) {
  if (glue_text.empty()) return Fail(session, ISAM_ERR_GENERAL, ISAM_ERR_GENERAL);
  return Fail(session, ISAM_MSG_PREFIX, ISAM_ERR_GENERAL, glue_text.c_str());
}

IsamDouble& Db() {
  // An operation called with no live double stops the test here instead of following a null
  // pointer.
  if (g_double == nullptr) throw std::logic_error("no IsamDouble");
  return *g_double;
}

std::vector<DoubleTable*> TablesByNumber() {
  std::vector<DoubleTable*> out;
  for (const auto& t : Db().tables()) out.push_back(t.get());
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->number < b->number; });
  return out;
}

// ---- Table names --------------------------------------------------------------------------------

IsamMsg OpenTableList(IsamSession* session, const char* pattern, std::int16_t length,
                      IsamTableList** list) {
  auto* l = new IsamTableList;
  l->session = session;
  // The pattern is taken by length, not up to a zero byte. A null pattern has to come with length
  // 0.
  l->pattern.assign(pattern != nullptr ? pattern : "", static_cast<std::size_t>(length));
  l->pattern_length = static_cast<std::uint16_t>(length);
  l->state = new DList;
  *list = l;
  return ISAM_OK;
}

IsamMsg NextTableName(IsamTableList* list, char* name, std::size_t size) {
  auto* state = static_cast<DList*>(list->state);
  const std::vector<DoubleTable*> tables = TablesByNumber();
  while (state->next < tables.size()) {
    const DoubleTable* t = tables[state->next++];
    // Length 0 means no pattern and lists every table, whereas an empty pattern passed to
    // MatchPattern would match nothing but an empty name.
    if (list->pattern_length != 0 && !MatchPattern(t->name.c_str(), list->pattern.c_str()))
      continue;
    std::snprintf(name, size, "%s", t->name.c_str());
    return ISAM_OK;
  }
  return ISAM_ERR_NO_DATA;
}

IsamMsg CloseTableList(IsamTableList* list) {
  delete list->state;
  delete list;
  return ISAM_OK;
}

// ---- Definitions --------------------------------------------------------------------------------

IsamMsg NewTableDef(IsamSession* session, const char* name, IsamTable** table) {
  auto* t = new DTable;
  t->name = name;
  t->session = session;
  // A definition merely collects columns. No table exists in the double until CloseTable sees this
  // mode and calls CreateTable.
  t->mode = ISAM_MODE_NEW_DEF;
  t->Sync();
  *table = t;
  return ISAM_OK;
}

IsamMsg AddColumnDef(IsamTable* table, const char* name, std::uint16_t type_row,
                     std::uint32_t precision, std::uint32_t scale) {
  DTable* t = Of(table);
  IsamColumn c;
  c.name = name;
  // `type_row` indexes ISAM_TypeTable without a check, so the caller must pass a valid row.
  c.internal_type = ISAM_TypeTable[type_row].db_code;
  c.sql_type = ISAM_TypeTable[type_row].data_type;
  // Field numbers start at 1, as they do in DoubleTable::AddField.
  c.field_number = static_cast<std::uint32_t>(t->cols.size()) + 1;
  c.new_precision = precision;
  c.new_scale = scale;
  t->cols.push_back(c);
  t->Sync();
  return ISAM_OK;
}

IsamMsg CreateTable(DTable* def) {
  IsamSession* session = def->session;
  if (session != nullptr && session->read_only != 0)
    return Fail(session, ISAM_ERR_READ_ONLY, ISAM_ERR_GENERAL);
  if (Db().Table(def->name) != nullptr)
    return Fail(session, ISAM_ERR_TABLE_EXISTS, ISAM_ERR_GENERAL);
  // Takes the lowest free number from 50000 to 99999: with 50000 and 50001 in use the new table
  // gets 50002.
  std::uint32_t number = 50000;
  while (number <= 99999 && std::any_of(Db().tables().begin(), Db().tables().end(),
                                        [&](const auto& t) { return t->number == number; }))
    ++number;
  if (number > 99999) return Fail(session, ISAM_ERR_NO_FREE_TABLE_NUMBER, ISAM_ERR_GENERAL);
  // The fields are first collected in a scratch table. If a column is refused below, the double
  // has not been changed.
  DoubleTable made;
  for (const IsamColumn& c : def->cols) {
    // An option text column becomes an ordinary Option.
    std::uint32_t type =
        c.internal_type == ISAM_TYPE_OPTIONTEXT ? ISAM_TYPE_OPTION : c.internal_type;
    if (type == 0 || type == ISAM_TYPE_FILTER) return GlueFail(session, "");
    const std::uint32_t f = made.AddField(c.name, type, c.new_precision);
    const bool keyable = type != ISAM_TYPE_OPTION && type != ISAM_TYPE_BITMAP &&
                         type != ISAM_TYPE_MEMO && type != ISAM_TYPE_USERDEFINED;
    // The first column whose type can serve as a key becomes the whole primary key. With an
    // Option, an S32 and a String, in that order, it is the S32.
    if (keyable && made.primary_key.empty()) made.primary_key.push_back(f);
  }
  if (made.primary_key.empty()) return GlueFail(session, "");  // a table needs a key
  DoubleTable& t = Db().AddTable(def->name, number);
  t.fields = made.fields;
  t.primary_key = made.primary_key;
  return ISAM_OK;
}

IsamMsg CheckTableAbsent(IsamSession* session, const char* name) {
  if (Db().Table(name) == nullptr) return ISAM_OK;
  return Fail(session, ISAM_ERR_TABLE_EXISTS, ISAM_ERR_TABLE_EXISTS);
}

IsamMsg DropTable(IsamSession* session, const char* name) {
  if (!Db().DropTable(name)) return GlueFail(session, "Table does not exists");
  return ISAM_OK;
}

// ---- Open tables --------------------------------------------------------------------------------

IsamMsg OpenTable(IsamSession* session, const char* name, std::uint32_t, IsamTable** table) {
  DoubleTable* data = Db().Table(name);
  if (data == nullptr) return Fail(session, ISAM_ERR_TABLE_MISSING, ISAM_ERR_TABLE_MISSING);
  auto* t = new DTable;
  auto* cursor = new DCursor;
  // The plain pointer stays good while other tables are added, because the double holds each table
  // in its own allocation.
  cursor->data = data;
  for (std::uint32_t fi = 0; fi < data->fields.size(); ++fi) {
    const DoubleField& f = data->fields[fi];
    const bool blob =
        f.type == ISAM_TYPE_BITMAP || f.type == ISAM_TYPE_MEMO || f.type == ISAM_TYPE_USERDEFINED;
    // Skipped BLOB fields shift the columns behind them to the left. With fields A, Memo, B,
    // column 1 is B, and `field_of_column` holds 0, 2.
    if (blob && session->blob_enable == 0) continue;
    IsamColumn c;
    c.name = f.name;
    c.table_number = data->number;
    c.field_number = f.number;
    const auto k = std::find(data->primary_key.begin(), data->primary_key.end(), fi);
    // Position within the primary key counted from 1; 0 for a field outside it.
    const std::uint32_t key_position =
        k == data->primary_key.end()
            ? 0
            : static_cast<std::uint32_t>(k - data->primary_key.begin()) + 1;
    std::uint32_t data_size = f.length;
    // The described size is larger than the field's length for texts: a String of length 20 passes
    // 21 and a Code of length 20 passes 22.
    if (f.type == ISAM_TYPE_STRING) data_size = f.length + 1;
    if (f.type == ISAM_TYPE_CODE) data_size = f.length + 2;
    ISAM_DescribeColumn(c, *session, f.type, data_size, key_position);
    t->cols.push_back(c);
    cursor->field_of_column.push_back(fi);
  }
  t->name = name;
  t->session = session;
  t->mode = ISAM_MODE_OPEN;
  t->cursor = cursor;
  t->Sync();
  *table = t;
  return ISAM_OK;
}

IsamMsg CloseTable(IsamTable* table) {
  DTable* t = Of(table);
  IsamMsg result = ISAM_OK;
  // The creation of a new table happens here, so its errors come out of the close. The definition
  // is freed whether or not it succeeded.
  if (t->mode == ISAM_MODE_NEW_DEF) result = CreateTable(t);
  delete t->cursor;
  delete t;
  return result;
}

IsamMsg Rewind(IsamTable* table) {
  DCursor* c = CursorOf(table);
  // The key order and the restrictions stay in force; the scan is rebuilt from them at the next
  // NextRecord. An unfinished edit is dropped.
  c->rewound = true;
  c->insert_mode = false;
  c->edit_ready = false;
  c->scan.clear();
  return ISAM_OK;
}

bool Qualifies(const std::vector<std::uint32_t>& key, const std::vector<std::uint32_t>& wanted) {
  // True when `wanted` is the beginning of `key`: key 2, 1, 5 serves the order 2, 1 but not 1, 2.
  // The size test comes first because std::equal reads as many elements of the key as `wanted`
  // has.
  return key.size() >= wanted.size() && std::equal(wanted.begin(), wanted.end(), key.begin());
}

IsamMsg SetKeyOrder(IsamTable* table, std::uint16_t count, const std::uint16_t* columns,
                    const std::uint32_t* descending) {
  DCursor* c = CursorOf(table);
  // Cleared before anything is checked, so a refused order leaves no order at all rather than the
  // previous one.
  c->key_order.clear();
  if (count == 0) return ISAM_OK;
  std::vector<std::uint32_t> wanted;
  for (std::uint16_t i = 0; i < count; ++i) {
    // Keys are walked upward, so descending columns are refused, and an order may have at most 63
    // columns.
    if (descending[i] != 0 || wanted.size() >= 63) return ISAM_ERR_NOT_SUPPORTED;
    wanted.push_back(c->field_of_column[columns[i]]);
    // Checking after each added column loses nothing: if a key begins with the full order, it also
    // begins with every shorter part of it.
    bool any = Qualifies(c->data->primary_key, wanted);
    for (const auto& k : c->data->secondary_keys) any = any || Qualifies(k, wanted);
    if (!any) return ISAM_ERR_NOT_SUPPORTED;
  }
  c->key_order = wanted;
  return ISAM_OK;
}

IsamMsg Restrict(IsamTable* table, std::uint16_t count, const std::uint16_t* columns,
                 const std::uint16_t* operators, const std::int16_t* value_types,
                 const void* const* values, const std::int32_t* lengths) {
  DCursor* c = CursorOf(table);
  // Each call replaces the earlier restrictions. The flow filters are kept on the table, so
  // cursors on the same table share them.
  c->restrictions.clear();
  c->data->flow_filters.clear();
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint32_t fi = c->field_of_column[columns[i]];
    const DoubleField& f = c->data->fields[fi];
    // A NULL value places no restriction on its column, not a test for empty fields.
    if (values[i] == nullptr || lengths[i] == -1) continue;
    Input in;
    // Binary and bit values are not turned into filters. The test comes before ReadInput, so their
    // buffers are not read.
    const bool known = value_types[i] != ISAM_C_BINARY && value_types[i] != ISAM_C_BIT &&
                       ReadInput(value_types[i], values[i], lengths[i], in);
    if (f.type == ISAM_TYPE_FILTER) {
      // The value's text becomes the field's filter, whatever the operator.
      if (!known || in.kind != kText) return GlueFail(table->session, "");
      c->data->flow_filters[fi] = in.s;
      continue;
    }
    const std::uint16_t op = operators[i];
    // The range test relies on the operator constants being numbered in sequence from ISAM_OP_EQ
    // to ISAM_OP_LIKE.
    if (op < ISAM_OP_EQ || op > ISAM_OP_LIKE || (f.type == ISAM_TYPE_DATE && op == ISAM_OP_LIKE))
      return ISAM_ERR_NOT_SUPPORTED;
    if (!known || op == ISAM_OP_LIKE) continue;  // no filter: every record may match
    DoubleValue v;
    std::string error;
    // A value the field cannot hold gives no restriction instead of an error, so the scan can
    // return records that do not meet the condition.
    if (Convert(f, in, v, true, error) != 1) continue;
    c->restrictions.push_back({fi, op, v});
  }
  return ISAM_OK;
}

// The key the next scan walks: the wanted order's first qualifying key; with
// no wanted order, the first key led by a restricted field (the database's
// own choice for the filters), else the primary key. -1 is the primary key.
int ChooseKey(const DCursor& c) {
  const DoubleTable& t = *c.data;
  if (!c.key_order.empty()) {
    if (Qualifies(t.primary_key, c.key_order)) return -1;
    for (std::size_t k = 0; k < t.secondary_keys.size(); ++k)
      if (Qualifies(t.secondary_keys[k], c.key_order)) return static_cast<int>(k);
    return -1;
  }
  auto restricted = [&](std::uint32_t field) {
    return std::any_of(c.restrictions.begin(), c.restrictions.end(), [&](const Restriction& r) {
      // "Not equal" leaves nearly the whole key to walk, so it does not make a key worth choosing.
      return r.field == field && r.op != ISAM_OP_NE;
    });
  };
  if (!t.primary_key.empty() && restricted(t.primary_key[0])) return -1;
  for (std::size_t k = 0; k < t.secondary_keys.size(); ++k)
    if (!t.secondary_keys[k].empty() && restricted(t.secondary_keys[k][0]))
      return static_cast<int>(k);
  return -1;
}

bool Matches(const DoubleTable& t, const DoubleRecord& r, const std::vector<Restriction>& rs) {
  for (const Restriction& x : rs) {
    // Both sides are compared in key encoding, so a test agrees with the order of the keys: for a
    // Code, "9" is less than "10". The restrictions are joined by "and", and one failure is
    // enough.
    std::string a, b;
    EncodeValue(a, t.fields[x.field], r.values[x.field]);
    EncodeValue(b, t.fields[x.field], x.value);
    const int cmp = a.compare(b);
    bool ok = false;
    switch (x.op) {
      case ISAM_OP_EQ:
        ok = cmp == 0;
        break;
      case ISAM_OP_NE:
        ok = cmp != 0;
        break;
      case ISAM_OP_LE:
        ok = cmp <= 0;
        break;
      case ISAM_OP_LT:
        ok = cmp < 0;
        break;
      case ISAM_OP_GE:
        ok = cmp >= 0;
        break;
      case ISAM_OP_GT:
        ok = cmp > 0;
        break;
      default:
        ok = true;
        break;
    }
    if (!ok) return false;
  }
  return true;
}

// The smallest byte string above every string that starts with `prefix`;
// false when there is none (the prefix is all 0xFF bytes).
bool PrefixSuccessor(std::string prefix, std::string& out) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return false;
  // 0xFF cannot be raised, so trailing ones are dropped and the byte before them is raised: 61 FF
  // becomes 62.
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  out = std::move(prefix);
  return true;
}

// The records of the key's order that the restrictions on its first field
// leave (a range: the records outside are never examined). Field encodings
// are prefix-free, so "the first field's bytes compare with p" is "the
// entry compares with p, or with the smallest string above p's extensions".
void StartScan(DCursor& c) {
  const DoubleTable& t = *c.data;
  const int key = ChooseKey(c);
  const std::vector<std::uint32_t>& fields = key < 0 ? t.primary_key : t.secondary_keys[key];
  const std::map<std::string, std::uint32_t>& order = t.KeyOrder(key);
  std::string lo;  // first entry key of the range
  std::string hi;  // entries from here on are past the range
  bool bounded = false, empty = false;
  // Several restrictions on the same field narrow the range step by step: the highest lower bound
  // and the lowest upper bound win.
  auto raise_lo = [&](const std::string& k) { lo = std::max(lo, k); };
  auto lower_hi = [&](const std::string& k) {
    hi = bounded ? std::min(hi, k) : k;
    bounded = true;
  };
  for (const Restriction& x : c.restrictions) {
    // Restrictions on other fields and "not equal" do not shape the range; Matches applies them to
    // each record in it.
    if (fields.empty() || x.field != fields[0] || x.op == ISAM_OP_NE) continue;
    std::string p, above;
    EncodeValue(p, t.fields[x.field], x.value);
    // Entries with this value in the first field start with p and go on with further fields, so
    // they lie from p up to but not including `above`. For the S32 value 5, p ends in 05 and
    // `above` in 06.
    const bool has_above = PrefixSuccessor(p, above);
    if (x.op == ISAM_OP_EQ || x.op == ISAM_OP_GE) raise_lo(p);
    // "Greater" must skip the entries that equal the value too, so it starts at `above` and not at
    // p. With nothing above p, no record can qualify.
    if (x.op == ISAM_OP_GT) {
      if (has_above)
        raise_lo(above);
      else
        empty = true;
    }
    // Without an upper neighbour the range stays open to the end of the key, which is right for
    // "equal" and "less or equal".
    if ((x.op == ISAM_OP_EQ || x.op == ISAM_OP_LE) && has_above) lower_hi(above);
    if (x.op == ISAM_OP_LT) lower_hi(p);
  }
  c.scan.clear();
  c.position = 0;
  if (empty) return;
  // The serials are copied up front, so writes during the scan cannot invalidate it. Records
  // inserted later do not show up, and a record whose key changes is neither repeated nor lost.
  for (auto it = order.lower_bound(lo); it != order.end() && !(bounded && it->first >= hi); ++it)
    c.scan.push_back(it->second);
}

IsamMsg NextRecord(IsamTable* table) {
  DCursor* c = CursorOf(table);
  // Moving to another record discards column values that were put but not written.
  c->edit_ready = false;
  c->insert_mode = false;
  if (c->rewound) {
    c->rewound = false;
    StartScan(*c);
  }
  while (c->position < c->scan.size()) {
    const DoubleRecord* r = c->data->Find(c->scan[c->position++]);
    if (r == nullptr) continue;  // deleted during the scan
    // Counts records examined, not records returned, so a test can see whether a restriction
    // narrowed the scan or merely filtered it.
    ++c->data->visited;
    // The range covers the first key field at most, so all restrictions are checked again on the
    // record.
    if (!Matches(*c->data, *r, c->restrictions)) continue;
    c->current = r->serial;
    return ISAM_OK;
  }
  // The end of a scan removes its restrictions.
  c->current = 0;
  // `rewound` stays false here, so further calls keep returning ISAM_ERR_NO_DATA. After Rewind the
  // table is read without these restrictions, unless Restrict sets them again.
  c->restrictions.clear();
  c->data->flow_filters.clear();
  return ISAM_ERR_NO_DATA;
}

// ---- Column values ------------------------------------------------------------------------------

void TouchOption(const DCursor& c, const DoubleField& f, OptionCache** cache) {
  if (f.type != ISAM_TYPE_OPTION) return;
  // The cache belongs to the caller, starts out null and is created at the first Option column
  // that is read or written. OptionFromCaption finds nothing before that.
  if (*cache == nullptr) *cache = new DCache;
  auto& entries = static_cast<DCache*>(*cache)->entries;
  // An entry already present is kept, so repeated access to a column does not replace its
  // captions.
  entries.emplace(std::make_pair(c.data->number, f.number), f.captions);
}

IsamMsg GetColumn(IsamTable* table, std::uint16_t column, std::int32_t offset, std::int16_t c_type,
                  void* buffer, std::int32_t size, std::int32_t* length, OptionCache** cache) {
  DCursor* c = CursorOf(table);
  const DoubleRecord* r = c->data->Find(c->current);
  const std::uint32_t fi = c->field_of_column[column];
  const DoubleField& f = c->data->fields[fi];
  if (r == nullptr) {
    *length = 0;
    return GlueFail(table->session, "");
  }
  TouchOption(*c, f, cache);
  const DoubleValue& v = r->values[fi];
  const bool integral =
      f.type == ISAM_TYPE_BOOL || f.type == ISAM_TYPE_S32 || f.type == ISAM_TYPE_OPTION;
  const bool blob = f.type == ISAM_TYPE_BITMAP || f.type == ISAM_TYPE_USERDEFINED ||
                    f.type == ISAM_TYPE_BINARY || f.type == ISAM_TYPE_MEMO;
  switch (c_type) {
    case ISAM_C_SLONG:
    case ISAM_C_BIT: {
      // A field type that does not fit the C type leaves the switch and ends in the general
      // failure at the bottom.
      if (!integral && f.type != ISAM_TYPE_FILTER) break;
      // A filter field holds no value of its own and reads as 0, or as an empty text.
      const std::int32_t value = f.type == ISAM_TYPE_FILTER ? 0 : static_cast<std::int32_t>(v.i);
      if (c_type == ISAM_C_BIT) {
        *static_cast<unsigned char*>(buffer) = static_cast<unsigned char>(value & 0xFF);
        *length = 1;
      } else {
        std::memcpy(buffer, &value, sizeof value);
        *length = 4;
      }
      return ISAM_OK;
    }
    case ISAM_C_DOUBLE: {
      if (!integral && f.type != ISAM_TYPE_BCD && f.type != ISAM_TYPE_FILTER) break;
      const double value = f.type == ISAM_TYPE_BCD ? v.d : f.type == ISAM_TYPE_FILTER ? 0 : v.i;
      std::memcpy(buffer, &value, sizeof value);
      *length = 8;
      return ISAM_OK;
    }
    case ISAM_C_DATE:
    case ISAM_C_TIME: {
      if (f.type != (c_type == ISAM_C_DATE ? ISAM_TYPE_DATE : ISAM_TYPE_TIME)) break;
      if (v.i == 0) {
        *length = -1;  // no date or time: NULL
        return ISAM_OK;
      }
      std::uint16_t parts[3];
      if (c_type == ISAM_C_DATE) {
        // The reverse of Convert: 20240229 gives 2024, 2 and 29.
        parts[0] = static_cast<std::uint16_t>(v.i / 10000);
        parts[1] = static_cast<std::uint16_t>(v.i / 100 % 100);
        parts[2] = static_cast<std::uint16_t>(v.i % 100);
      } else {
        // Takes off the one that Convert added: 45001 gives 45000 seconds, which is 12:30:00.
        const std::int64_t s = v.i - 1;
        parts[0] = static_cast<std::uint16_t>(s / 3600);
        parts[1] = static_cast<std::uint16_t>(s / 60 % 60);
        parts[2] = static_cast<std::uint16_t>(s % 60);
      }
      std::memcpy(buffer, parts, sizeof parts);
      *length = 6;
      return ISAM_OK;
    }
    case ISAM_C_CHAR: {
      // The whole text of the value, then the piece from the offset
      // (characters, or hexadecimal digits of a BLOB or Binary value).
      std::string text;
      if (integral && !(f.type == ISAM_TYPE_OPTION)) {
        text = std::to_string(v.i);
      } else if (f.type == ISAM_TYPE_OPTION) {
        // An option number without a caption reads as an empty text, not as an error.
        if (v.i >= 0 && static_cast<std::size_t>(v.i) < f.captions.size()) text = f.captions[v.i];
      } else if (f.type == ISAM_TYPE_BCD) {
        text = DecimalText(v.d);
      } else if (f.type == ISAM_TYPE_CODE || f.type == ISAM_TYPE_STRING ||
                 f.type == ISAM_TYPE_MEMO) {
        text = v.s;
      } else if (f.type == ISAM_TYPE_FILTER) {
      } else if (blob) {
        text = Hex(v.s);
      } else {
        break;
      }
      // An offset past the end gives an empty piece, so a caller that reads piece by piece may run
      // one step too far.
      const std::size_t from = std::min(text.size(), static_cast<std::size_t>(offset));
      const std::size_t remaining = text.size() - from;
      *length = static_cast<std::int32_t>(remaining);
      // With no room even for the terminator nothing is written, but the length is already set, so
      // a caller can ask for it this way.
      if (size <= 0) return ISAM_ERR_DATA_TRUNCATED;
      // One byte is kept for the terminator. "abcdefgh" with size 5 copies "abcd", reports length
      // 8 and is truncated; offset 4 then gives "efgh" with length 4 and ISAM_OK.
      const std::size_t n = std::min(remaining, static_cast<std::size_t>(size) - 1);
      std::memcpy(buffer, text.data() + from, n);
      static_cast<char*>(buffer)[n] = '\0';
      // A rest exactly as long as the buffer counts as truncated, since the terminator took the
      // last place.
      return remaining >= static_cast<std::size_t>(size) ? ISAM_ERR_DATA_TRUNCATED : ISAM_OK;
    }
    case ISAM_C_BINARY: {
      // The bytes of a BLOB or a text (an Option's caption), from the offset.
      std::string bytes;
      if (blob || f.type == ISAM_TYPE_CODE || f.type == ISAM_TYPE_STRING) {
        bytes = v.s;
      } else if (f.type == ISAM_TYPE_OPTION) {
        if (v.i >= 0 && static_cast<std::size_t>(v.i) < f.captions.size()) bytes = f.captions[v.i];
      } else if (f.type != ISAM_TYPE_FILTER) {
        break;
      }
      // A negative size asks for nothing and succeeds, unlike the text case above.
      if (size < 0) {
        *length = 0;
        return ISAM_OK;
      }
      const std::size_t from = std::min(bytes.size(), static_cast<std::size_t>(offset));
      const std::size_t remaining = bytes.size() - from;
      const std::size_t n = std::min(remaining, static_cast<std::size_t>(size));
      if (n > 0) std::memcpy(buffer, bytes.data() + from, n);
      *length = static_cast<std::int32_t>(remaining);
      // No terminator is added here, so a rest exactly as long as the buffer is complete.
      return remaining > static_cast<std::size_t>(size) ? ISAM_ERR_DATA_TRUNCATED : ISAM_OK;
    }
    default:
      break;
  }
  if (c_type == ISAM_C_CHAR) *length = 0;
  return GlueFail(table->session, "");
}

IsamMsg PutColumn(IsamTable* table, std::uint16_t column, std::int16_t c_type, const void* value,
                  std::int32_t length, OptionCache** cache) {
  DCursor* c = CursorOf(table);
  const std::uint32_t fi = c->field_of_column[column];
  const DoubleField& f = c->data->fields[fi];
  // The first column put after a move copies the current record, so columns that are not put keep
  // their values. After NewRecord the copy is ready and the current record is not needed.
  if (!c->edit_ready) {
    const DoubleRecord* r = c->data->Find(c->current);
    if (r == nullptr) return GlueFail(table->session, "");
    c->edit = r->values;
    c->edit_ready = true;
  }
  TouchOption(*c, f, cache);
  Input in;
  ReadInput(c_type, value, length, in);
  std::string error;
  // 0 from Convert means the field was left as it was, which is a success here; a negative result
  // is a refusal.
  if (Convert(f, in, c->edit[fi], false, error) < 0) {
    const bool text = f.type == ISAM_TYPE_CODE || f.type == ISAM_TYPE_STRING;
    // Text that is too long gets its own message with the column, the actual length and the limit;
    // other refusals use Convert's text or the general one.
    if (text && !in.null && (in.kind == kText || in.kind == kBinary) && in.s.size() > f.length) {
      char why[ISAM_TEXT_SIZE];
      std::snprintf(why, sizeof why, ISAM_TEXT_VALUE_TOO_LONG, table->columns[column].name.c_str(),
                    in.s.size(), "characters", static_cast<unsigned>(f.length));
      return Fail(table->session, ISAM_MSG_TRUNCATION_PREFIX, ISAM_ERR_GENERAL, why);
    }
    return GlueFail(table->session, error);
  }
  return ISAM_OK;
}

IsamMsg NewRecord(IsamTable* table) {
  DCursor* c = CursorOf(table);
  c->insert_mode = true;
  // Every field starts empty or zero. Binary fields are filled to their length, as Convert would
  // store them, so that untouched values have the same key bytes as written ones.
  c->edit.assign(c->data->fields.size(), DoubleValue{});
  for (std::size_t i = 0; i < c->data->fields.size(); ++i)
    if (c->data->fields[i].type == ISAM_TYPE_BINARY)
      c->edit[i].s.assign(c->data->fields[i].length, '\0');
  c->edit_ready = true;
  return ISAM_OK;
}

IsamMsg WriteRecord(IsamTable* table) {
  DCursor* c = CursorOf(table);
  IsamMsg status = ISAM_OK;
  if (c->insert_mode) {
    // Inserting does not make the new record current; the cursor keeps the record it had.
    if (!c->data->InsertValues(c->edit)) status = ISAM_ERR_RECORD_EXISTS;
  } else {
    // With no column put, the record is written back with its own values.
    if (!c->edit_ready) {
      const DoubleRecord* r = c->data->Find(c->current);
      if (r == nullptr) return Fail(table->session, ISAM_ERR_RECORD_MISSING, ISAM_ERR_GENERAL);
      c->edit = r->values;
    }
    status = c->data->Modify(c->current, c->edit);
  }
  // The edit ends even when the write fails, so the caller has to put the columns again before
  // another try.
  c->insert_mode = false;
  c->edit_ready = false;
  if (status != ISAM_OK) return Fail(table->session, status, ISAM_ERR_GENERAL);
  return ISAM_OK;
}

IsamMsg DeleteRecord(IsamTable* table) {
  DCursor* c = CursorOf(table);
  const bool removed = c->data->Remove(c->current);
  // The scan keeps its position, so NextRecord goes on with the record after the deleted one.
  c->current = 0;
  c->insert_mode = false;
  c->edit_ready = false;
  return removed ? ISAM_OK : GlueFail(table->session, "");
}

IsamMsg GetBookmark(IsamTable* table, std::uint32_t* bookmark) {
  DCursor* c = CursorOf(table);
  // A bookmark is the record's serial. It survives a change of the primary key, because Modify
  // keeps the serial, but not a deletion.
  if (c->data->Find(c->current) == nullptr) return GlueFail(table->session, "");
  *bookmark = c->current;
  return ISAM_OK;
}

IsamMsg GotoBookmark(IsamTable* table, std::uint32_t bookmark) {
  DCursor* c = CursorOf(table);
  // The order and the restrictions are given up even if the bookmark turns out to be invalid; the
  // current record changes only on success.
  c->key_order.clear();
  c->restrictions.clear();
  c->edit_ready = false;
  if (bookmark == 0 || c->data->Find(bookmark) == nullptr) return GlueFail(table->session, "");
  ++c->data->visited;
  c->current = bookmark;
  return ISAM_OK;
}

IsamMsg BeginWrite(IsamTable* table) {
  // One write transaction can run at a time for the whole double, not one for each table.
  if (Db().writing != nullptr) return GlueFail(table->session, "a write transaction runs already");
  DCursor* c = CursorOf(table);
  // Only this table is copied, so a rollback does not undo changes made to other tables in the
  // meantime.
  c->data->Keep();
  Db().writing = c->data;
  return ISAM_OK;
}

IsamMsg EndWrite(IsamTable*, std::uint32_t commit) {
  // The table argument is ignored: the transaction belongs to the double. Ending when none runs is
  // a success and counts neither as commit nor as rollback.
  DoubleTable* t = Db().writing;
  if (t == nullptr) return ISAM_OK;
  Db().writing = nullptr;
  if (commit != 0) {
    t->Forget();
    ++Db().commits;
  } else {
    t->Restore();
    ++Db().rollbacks;
  }
  return ISAM_OK;
}

int OptionFromCaption(OptionCache** cache, std::uint32_t table_number, std::uint32_t field_number,
                      std::int32_t* number, const char* caption) {
  // Returns 1 and sets the number when the caption is known, else 0 with the number untouched. A
  // column that TouchOption has not seen yet is unknown, even if the table has it.
  if (*cache == nullptr) return 0;
  const auto& entries = static_cast<DCache*>(*cache)->entries;
  const auto it = entries.find({table_number, field_number});
  if (it == entries.end()) return 0;
  for (std::size_t i = 0; i < it->second.size(); ++i)
    if (SameCaption(it->second[i], caption)) {
      *number = static_cast<std::int32_t>(i);
      return 1;
    }
  return 0;
}

}  // namespace

// Registers sessions so that the double frees those left open.
struct DoubleAccess {
  static void Add(IsamSession* s) { Db().sessions_.push_back(s); }
  // Erasing a session that is not registered does nothing.
  static void Remove(IsamSession* s) { std::erase(Db().sessions_, s); }
};

namespace {

IsamMsg OpenSession(const ConnectParams& p, IsamSession** session, char*) {
  auto* s = new IsamSession;
  // Registered at once, so the double's destructor frees it if the test does not.
  DoubleAccess::Add(s);
  s->database = p.database;
  s->program_folder = p.program_folder;
  s->net_type = p.net_type;
  s->server_name = p.server_name;
  s->read_only = s->read_only_copy = p.read_only;
  s->cache_size = p.cache_size;
  s->commit_cache = p.commit_cache;
  // Decides in OpenTable whether BLOB fields appear as columns.
  s->blob_enable = p.blob_enable;
  s->option_type = static_cast<std::uint32_t>(p.option_type);
  s->query_timeout = p.query_timeout;
  s->identifier_type = static_cast<std::int16_t>(p.identifier_type);
  s->client_server = static_cast<std::int16_t>(p.client_server);
  s->temp_folder = p.temp_folder;
  *session = s;
  return ISAM_OK;
}

IsamMsg CloneSession(IsamSession* shared, IsamSession** session, char*) {
  // The copy takes over the settings, the user and the company; what belongs to a single session
  // is reset below.
  auto* s = new IsamSession(*shared);
  DoubleAccess::Add(s);
  s->company_position.clear();
  s->message_pending = false;
  s->message.clear();
  s->last_message = 0;
  // FreeSession deletes the state, so two sessions must not hold the same one.
  s->state = nullptr;
  *session = s;
  return ISAM_OK;
}

IsamMsg Login(IsamSession* session, const char* user_id, const char* password) {
  // Stored before the check, so the session keeps them after a refused login as well.
  session->user_id = user_id;
  session->password = password;
  const auto it = Db().users.find(user_id);
  if (it == Db().users.end() || it->second != password)
    return Fail(session, ISAM_ERR_INVALID_LOGIN, ISAM_ERR_INVALID_LOGIN);
  const auto& refused = Db().users_without_permission;
  // Asked after the password, so a wrong password is reported as an invalid login even for a user
  // without permission.
  if (std::find(refused.begin(), refused.end(), user_id) != refused.end())
    return Fail(session, ISAM_ERR_NO_PERMISSIONS, ISAM_ERR_NO_PERMISSIONS);
  return ISAM_OK;
}

IsamMsg Logout(IsamSession*) { return ISAM_OK; }

IsamMsg NextCompany(IsamSession* session, char* name, std::size_t size) {
  // `name` is read as well as written: an empty string starts the list anew, and anything else
  // continues after the last company returned.
  if (name[0] == '\0') session->company_position.clear();
  std::vector<std::string> sorted = Db().companies;
  std::sort(sorted.begin(), sorted.end());
  // Resumes by name and not by position: after "B" comes the smallest name above "B". A name
  // listed twice is therefore returned once.
  for (const std::string& c : sorted)
    if (session->company_position.empty() || c > session->company_position) {
      session->company_position = c;
      std::snprintf(name, size, "%s", c.c_str());
      return ISAM_OK;
    }
  // The end of the list has no message; the code alone tells the caller to stop.
  return ISAM_ERR_GENERAL;
}

IsamMsg SelectCompany(IsamSession* session, const char* name) {
  const auto& list = Db().companies;
  if (std::find(list.begin(), list.end(), name) == list.end())
    return Fail(session, ISAM_ERR_UNKNOWN_COMPANY, ISAM_ERR_UNKNOWN_COMPANY, name);
  session->company = name;
  return ISAM_OK;
}

IsamMsg CloseCompany(IsamSession*) { return ISAM_OK; }

IsamMsg FreeSession(IsamSession* session) {
  // Without a live double, Db() would throw, so the list is touched only while there is one.
  if (g_double != nullptr) DoubleAccess::Remove(session);
  delete session->state;
  delete session;
  return ISAM_OK;
}

// The constructor installs this table with ISAM_SetOps. Closing and freeing a session are the same
// function, which deletes it, so a session must go through one of the two and not both.
constexpr IsamOps kOps = {
    .open_table_list = OpenTableList,
    .next_table_name = NextTableName,
    .close_table_list = CloseTableList,
    .new_table_def = NewTableDef,
    .add_column_def = AddColumnDef,
    .check_table_absent = CheckTableAbsent,
    .open_table = OpenTable,
    .rewind = Rewind,
    .set_key_order = SetKeyOrder,
    .restrict = Restrict,
    .next_record = NextRecord,
    .get_column = GetColumn,
    .put_column = PutColumn,
    .new_record = NewRecord,
    .write_record = WriteRecord,
    .delete_record = DeleteRecord,
    .get_bookmark = GetBookmark,
    .goto_bookmark = GotoBookmark,
    .close_table = CloseTable,
    .drop_table = DropTable,
    .option_from_caption = OptionFromCaption,
    .open_session = OpenSession,
    .clone_session = CloneSession,
    .login = Login,
    .logout = Logout,
    .next_company = NextCompany,
    .select_company = SelectCompany,
    .close_company = CloseCompany,
    .close_session = FreeSession,
    .free_session = FreeSession,
    .begin_write = BeginWrite,
    .end_write = EndWrite,
};

std::size_t TestStrings(std::uint32_t id, char* buffer, std::size_t size) {
  const int n = std::snprintf(buffer, size, "S0000 [test]message %u", id);
  // snprintf returns the full length even when it had to cut the text, so the result is limited to
  // what fits before the terminator. `size` must be at least 1.
  return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), size - 1);
}

}  // namespace

// ---- DoubleTable --------------------------------------------------------------------------------

std::uint32_t DoubleTable::AddField(std::string field_name, std::uint32_t type,
                                    std::uint32_t length, std::vector<std::string> captions) {
  DoubleField f;
  f.name = std::move(field_name);
  f.type = type;
  f.length = length;
  f.captions = std::move(captions);
  // Taken before the field is added, so the first field gets number 1. The return value is its
  // index, 0, which keys and records use.
  f.number = static_cast<std::uint32_t>(fields.size()) + 1;
  fields.push_back(std::move(f));
  return static_cast<std::uint32_t>(fields.size()) - 1;
}

std::uint32_t DoubleTable::FieldIndex(const std::string& field_name) const {
  for (std::uint32_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == field_name) return i;
  // Throws rather than returning a marker, so a misspelled field name stops the test at once.
  throw std::invalid_argument("no field " + field_name + " in " + name);
}

std::string DoubleTable::KeyOf(const std::vector<DoubleValue>& values,
                               const std::vector<std::uint32_t>& key) const {
  std::string out;
  // Joining the fields without separators is unambiguous, because no field's bytes are a prefix of
  // another value's: "a" with "bc" and "ab" with "c" give different keys.
  for (std::uint32_t f : key) EncodeValue(out, fields[f], values[f]);
  return out;
}

bool DoubleTable::Insert(const std::vector<std::string>& texts) {
  std::vector<DoubleValue> values(fields.size());
  // Missing texts leave their fields at the default value, and surplus texts are ignored.
  for (std::size_t i = 0; i < fields.size() && i < texts.size(); ++i) {
    const DoubleField& f = fields[i];
    const std::string& t = texts[i];
    DoubleValue& v = values[i];
    int a = 0, b = 0, c = 0;
    switch (f.type) {
      case ISAM_TYPE_BOOL:
      case ISAM_TYPE_S32:
        v.i = std::atoll(t.c_str());
        break;
      case ISAM_TYPE_OPTION: {
        const auto it = std::find(f.captions.begin(), f.captions.end(), t);
        // The caption must match exactly, unlike in Convert; otherwise the text is read as the
        // option number.
        v.i = it != f.captions.end() ? it - f.captions.begin() : std::atoll(t.c_str());
        break;
      }
      case ISAM_TYPE_BCD:
        v.d = std::strtod(t.c_str(), nullptr);
        break;
      case ISAM_TYPE_DATE:
        // A text in another form leaves 0, which is "no date". The calendar is not checked here.
        if (std::sscanf(t.c_str(), "%d-%d-%d", &a, &b, &c) == 3) v.i = a * 10000 + b * 100 + c;
        break;
      case ISAM_TYPE_TIME:
        if (std::sscanf(t.c_str(), "%d:%d:%d", &a, &b, &c) == 3) v.i = a * 3600 + b * 60 + c + 1;
        break;
      case ISAM_TYPE_CODE:
        v.s = t;
        UpperAnsi(v.s);
        break;
      case ISAM_TYPE_BINARY:
        v.s = t;
        // Pads with zero bytes or cuts to the field's length, so the value has the same size as
        // one written through PutColumn.
        v.s.resize(f.length, '\0');
        break;
      default:
        v.s = t;
        break;
    }
  }
  return InsertValues(std::move(values));
}

bool DoubleTable::InsertValues(std::vector<DoubleValue> values, std::uint32_t serial) {
  const std::string key = KeyOf(values, primary_key);
  // Refused before anything changes, so a duplicate key uses up no serial.
  if (by_key_.count(key) != 0) return false;
  // 0 asks for the next free serial, so it is not a record's number and a cursor can use it for
  // "none".
  if (serial == 0) serial = next_serial_++;
  by_key_.emplace(key, serial);
  // Has to run before the values are moved into the record on the next line.
  IndexRecord(values, serial, true);
  records_[serial] = DoubleRecord{serial, std::move(values)};
  ++version_;
  return true;
}

IsamMsg DoubleTable::Modify(std::uint32_t serial, std::vector<DoubleValue> values) {
  const auto it = records_.find(serial);
  if (it == records_.end()) return ISAM_ERR_RECORD_MISSING;
  // Computed from the stored values, which are still the old ones at this point.
  const std::string old_key = KeyOf(it->second.values, primary_key);
  const std::string new_key = KeyOf(values, primary_key);
  if (new_key != old_key) {
    // A changed primary key renames the record, unless the new key is taken.
    if (by_key_.count(new_key) != 0) return ISAM_ERR_RECORD_EXISTS;
    // The serial moves to the new key, so scans and bookmarks that hold it still find the record.
    by_key_.erase(old_key);
    by_key_.emplace(new_key, serial);
  }
  // Takes out the entries of the old values and then adds the new ones. Secondary entries end with
  // the primary key, so they change when it does.
  IndexRecord(it->second.values, serial, false);
  IndexRecord(values, serial, true);
  it->second.values = std::move(values);
  ++version_;
  return ISAM_OK;
}

bool DoubleTable::Remove(std::uint32_t serial) {
  const auto it = records_.find(serial);
  if (it == records_.end()) return false;
  // The entries are found by rebuilding their keys from the record's values, so the record itself
  // goes last.
  by_key_.erase(KeyOf(it->second.values, primary_key));
  IndexRecord(it->second.values, serial, false);
  records_.erase(it);
  ++version_;
  return true;
}

// The copy that Keep makes for a rollback. `indexed_keys` travels with `key_orders`, because it
// tells which keys those orders were built for.
struct DoubleTable::Stored {
  std::map<std::string, std::uint32_t> by_key;
  std::map<std::uint32_t, DoubleRecord> records;
  std::vector<std::vector<std::uint32_t>> indexed_keys;
  std::vector<std::map<std::string, std::uint32_t>> key_orders;
  std::uint32_t next_serial = 1;
};

void DoubleTable::Keep() {
  // Copies every record, which is simple but grows with the table. A second Keep replaces the
  // first copy.
  kept_ = std::make_shared<const Stored>(
      Stored{by_key_, records_, indexed_keys_, key_orders_, next_serial_});
}

void DoubleTable::Restore() {
  // Nothing was kept, or it was already restored, so the table stays as it is.
  if (!kept_) return;
  by_key_ = kept_->by_key;
  records_ = kept_->records;
  indexed_keys_ = kept_->indexed_keys;
  key_orders_ = kept_->key_orders;
  // Serials given out since Keep are handed out again, so a bookmark taken in between may later
  // name another record.
  next_serial_ = kept_->next_serial;
  ++version_;  // what was read since the copy is gone
  kept_.reset();
}

std::vector<const DoubleRecord*> DoubleTable::Records() const {
  std::vector<const DoubleRecord*> out;
  out.reserve(by_key_.size());
  // Walks the primary key, so the records come in key order and not in the order they were
  // inserted.
  for (const auto& [key, serial] : by_key_) out.push_back(&records_.at(serial));
  return out;
}

const DoubleRecord* DoubleTable::Find(std::uint32_t serial) const {
  // The pointer leads into a map, so it stays good when other records are added or removed, until
  // its own record goes or Restore replaces the map.
  const auto it = records_.find(serial);
  return it == records_.end() ? nullptr : &it->second;
}

void DoubleTable::IndexRecord(const std::vector<DoubleValue>& values, std::uint32_t serial,
                              bool add) const {
  // The test may change `secondary_keys` directly. From then on the built orders do not fit, and
  // KeyOrder builds them anew.
  if (indexed_keys_ != secondary_keys) return;  // rebuilt at the next scan
  const std::string primary = KeyOf(values, primary_key);
  for (std::size_t k = 0; k < secondary_keys.size(); ++k) {
    // The primary key at the end keeps records with equal secondary values apart and orders them:
    // two customers in the same city give two entries, sorted by customer number.
    const std::string entry = KeyOf(values, secondary_keys[k]) + primary;
    if (add)
      key_orders_[k].emplace(entry, serial);
    else
      key_orders_[k].erase(entry);
  }
}

const std::map<std::string, std::uint32_t>& DoubleTable::KeyOrder(int key) const {
  if (key < 0) return by_key_;
  if (indexed_keys_ != secondary_keys) {
    // The keys were (re)defined after records went in: build their orders once.
    indexed_keys_ = secondary_keys;
    key_orders_.assign(secondary_keys.size(), {});
    // IndexRecord does nothing while `indexed_keys_` differs from `secondary_keys`, so that
    // assignment has to come before this loop.
    for (const auto& [serial, record] : records_) IndexRecord(record.values, serial, true);
  }
  // A key index out of range throws.
  return key_orders_.at(static_cast<std::size_t>(key));
}

// ---- IsamDouble ---------------------------------------------------------------------------------

IsamDouble::IsamDouble() {
  // The operations find their data through a single pointer, so a second double would take the
  // tables away from the first.
  if (g_double != nullptr) throw std::logic_error("only one IsamDouble at a time");
  g_double = this;
  previous_ops_ = ISAM_SetOps(&kOps);
  // Setting a null loader is the way to learn which one was installed. That one is put back two
  // lines below, or TestStrings takes its place if there was none.
  previous_loader_ = ISAM_SetStringLoader(nullptr);
  own_loader_ = previous_loader_ == nullptr;
  ISAM_SetStringLoader(own_loader_ ? TestStrings : previous_loader_);
}

IsamDouble::~IsamDouble() {
  // Goes through a copy, because FreeSession removes each session from `sessions_` during the
  // loop.
  for (IsamSession* s : std::vector<IsamSession*>(sessions_)) FreeSession(s);
  ISAM_SetOps(previous_ops_);
  ISAM_SetStringLoader(previous_loader_);
  g_double = nullptr;
}

IsamDouble* IsamDouble::Current() { return g_double; }

DoubleTable& IsamDouble::AddTable(std::string name, std::uint32_t number) {
  // Each table has its own allocation, so the returned reference stays valid when the list grows.
  auto t = std::make_unique<DoubleTable>();
  t->name = std::move(name);
  t->number = number;
  tables_.push_back(std::move(t));
  return *tables_.back();
}

DoubleTable* IsamDouble::Table(const std::string& name) {
  // Table names are compared exactly, with case.
  for (const auto& t : tables_)
    if (t->name == name) return t.get();
  return nullptr;
}

bool IsamDouble::DropTable(const std::string& name) {
  const auto it =
      std::find_if(tables_.begin(), tables_.end(), [&](const auto& t) { return t->name == name; });
  if (it == tables_.end()) return false;
  // Ends a running transaction on the table without a commit or rollback count; otherwise EndWrite
  // would use a deleted table.
  if (writing == it->get()) writing = nullptr;
  tables_.erase(it);
  return true;
}

IsamSession* IsamDouble::OpenSession(const DoubleSessionOptions& options) {
  auto* s = new IsamSession;
  // Gives a test a session that is ready to use, without Login or SelectCompany. The double owns
  // it and frees it if it is still open at the end.
  sessions_.push_back(s);
  s->database = "test.qdb";
  s->option_type = options.option_type;
  s->blob_enable = options.blob_enable;
  s->read_only = s->read_only_copy = options.read_only;
  s->user_id = options.user;
  s->company = "SAMPLE";
  return s;
}

std::uint64_t IsamDouble::TotalVisited() const {
  // Sums over the tables that exist now; the count of a dropped table goes with it.
  std::uint64_t n = 0;
  for (const auto& t : tables_) n += t->visited;
  return n;
}

void IsamDouble::ResetVisited() {
  for (const auto& t : tables_) t->visited = 0;
}

}  // namespace isamtest
