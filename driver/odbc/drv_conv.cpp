// drv_conv.cpp: DRV_ConvertToC and the number texts.
//
// Source layouts by SQL type:
//   SQL_BIT                 one byte, any non-zero byte is 1
//   SQL_TINYINT             one byte, signed or unsigned by the flag
//   SQL_SMALLINT            16-bit integer, signed or unsigned by the flag
//   SQL_INTEGER             32-bit integer, signed or unsigned by the flag
//   SQL_FLOAT, SQL_DOUBLE   8-byte double
//   SQL_REAL                4-byte float
//   SQL_DATE, SQL_TIME, SQL_TIMESTAMP   the ODBC structures (6, 6, 16 bytes)
//   text: SQL_BIGINT, SQL_LONGVARCHAR, SQL_CHAR, SQL_NUMERIC, SQL_DECIMAL,
//         SQL_VARCHAR      characters, byte count or SQL_NTS
//   binary: SQL_LONGVARBINARY, SQL_VARBINARY, SQL_BINARY   bytes, byte count
// Sources may be unaligned; every read and write goes through memcpy.
//
// Which source goes to which C type, and how, is one table (kRules): a source
// class, the C types it accepts and the rule. A pair the table does not list
// is 1009. Numbers, dates and times asked for as SQL_C_CHAR are formatted
// and then handed to the text rule, so they report their full length and can
// be read in pieces like any text.
#include "odbc/drv_conv.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <span>
#include <system_error>

#include "odbc/drv_msg.h"
#include "odbc/drv_text.h"
#include "platform/locale_settings.h"
#include "sql/exe_text.h"

namespace odbc {

static_assert(sizeof(DATE_STRUCT) == 6 && sizeof(TIME_STRUCT) == 6 &&
                  sizeof(TIMESTAMP_STRUCT) == 16,
              "ODBC date and time structures must keep their 6/6/16-byte layouts");
static_assert(SQL_C_UTINYINT == -28 && SQL_C_STINYINT == -26 && SQL_C_ULONG == -18 &&
                  SQL_C_USHORT == -17 && SQL_C_SLONG == -16 && SQL_C_SSHORT == -15 &&
                  SQL_C_BIT == -7 && SQL_C_TINYINT == -6 && SQL_C_BINARY == -2 && SQL_C_CHAR == 1 &&
                  SQL_C_LONG == 4 && SQL_C_SHORT == 5 && SQL_C_FLOAT == 7 && SQL_C_DOUBLE == 8 &&
                  SQL_C_DATE == 9 && SQL_C_TIME == 10 && SQL_C_TIMESTAMP == 11 &&
                  SQL_C_DEFAULT == 99,
              "ODBC 2.x C type codes");

namespace {

// ---- Source classes and C types ------------------------------------------------

enum class Source {
  Bit,
  TinyInt,
  SmallInt,
  Integer,
  Double,
  Real,
  Text,
  Binary,
  Date,
  Time,
  Timestamp,
  Unknown
};

Source SourceOf(SQLSMALLINT sqlType) {
  switch (sqlType) {
    case SQL_BIT:
      return Source::Bit;
    case SQL_TINYINT:
      return Source::TinyInt;
    case SQL_SMALLINT:
      return Source::SmallInt;
    case SQL_INTEGER:
      return Source::Integer;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Source::Double;
    case SQL_REAL:
      return Source::Real;
    case SQL_BIGINT:
    case SQL_LONGVARCHAR:
    case SQL_CHAR:
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_VARCHAR:
      return Source::Text;
    case SQL_LONGVARBINARY:
    case SQL_VARBINARY:
    case SQL_BINARY:
      return Source::Binary;
    case SQL_DATE:
      return Source::Date;
    case SQL_TIME:
      return Source::Time;
    case SQL_TIMESTAMP:
      return Source::Timestamp;
    default:
      return Source::Unknown;
  }
}

// Size in bytes of a fixed-size C type; 0 for SQL_C_CHAR, SQL_C_BINARY and
// unknown types.
int FixedSize(SQLSMALLINT cType) {
  switch (cType) {
    case SQL_C_UTINYINT:
    case SQL_C_STINYINT:
    case SQL_C_TINYINT:
    case SQL_C_BIT:
      return 1;
    case SQL_C_USHORT:
    case SQL_C_SSHORT:
    case SQL_C_SHORT:
      return 2;
    case SQL_C_ULONG:
    case SQL_C_SLONG:
    case SQL_C_LONG:
    case SQL_C_FLOAT:
      return 4;
    case SQL_C_DOUBLE:
      return 8;
    case SQL_C_DATE:
    case SQL_C_TIME:
      return 6;
    case SQL_C_TIMESTAMP:
      return 16;
    default:
      return 0;
  }
}

// Range of an integer C type.
struct IntRange {
  long long lo;
  long long hi;
};

bool IntegerRange(SQLSMALLINT cType, IntRange& r) {
  switch (cType) {
    case SQL_C_UTINYINT:
      r = {0, 255};
      return true;
    case SQL_C_STINYINT:
    case SQL_C_TINYINT:
      r = {-128, 127};
      return true;
    case SQL_C_BIT:
      r = {0, 1};
      return true;
    case SQL_C_ULONG:
      r = {0, 4294967295LL};
      return true;
    case SQL_C_USHORT:
      r = {0, 65535};
      return true;
    case SQL_C_SLONG:
    case SQL_C_LONG:
      r = {-2147483648LL, 2147483647LL};
      return true;
    case SQL_C_SSHORT:
    case SQL_C_SHORT:
      r = {-32768, 32767};
      return true;
    default:
      return false;
  }
}

// The C type SQL_C_DEFAULT stands for, for a NULL value; 0 when the SQL type
// has none.
SQLSMALLINT DefaultCType(Source s) {
  switch (s) {
    case Source::Bit:
      return SQL_C_BIT;
    case Source::TinyInt:
      return SQL_C_TINYINT;
    case Source::Text:
      return SQL_C_CHAR;
    case Source::Binary:
      return SQL_C_BINARY;
    case Source::Integer:
      return SQL_C_LONG;
    case Source::SmallInt:
      return SQL_C_SHORT;
    case Source::Double:
      return SQL_C_DOUBLE;
    case Source::Real:
      return SQL_C_FLOAT;
    case Source::Date:
      return SQL_C_DATE;
    case Source::Time:
      return SQL_C_TIME;
    case Source::Timestamp:
      return SQL_C_TIMESTAMP;
    case Source::Unknown:
      break;
  }
  return 0;
}

// ---- The rule table ----------------------------------------------------------------

enum class Rule {
  IntToInt,      // integer source to an integer C type, range-checked
  BitToByte,     // SQL_BIT to SQL_C_BINARY/SQL_C_DEFAULT: one byte 0 or 1
  Raw,           // the source's own bytes unchanged
  NumberToReal,  // any number to SQL_C_FLOAT/SQL_C_DOUBLE
  RealToInt,     // double or float to an integer C type: range, truncation, fraction warning
  FormatAsText,  // formatted, then read as a text
  TextToInt,     // number text to an integer C type
  TextToReal,    // number text to SQL_C_FLOAT/SQL_C_DOUBLE
  TextToChar,    // text to SQL_C_CHAR, in pieces
  TextToBinary,  // text bytes to SQL_C_BINARY, in pieces
  TextToDate,
  TextToTime,
  TextToTimestamp,
  BinaryPrefix,    // the first bytes of a binary value to a fixed-size C type
  BinaryToBinary,  // binary to SQL_C_BINARY, in pieces
  BinaryToHex,     // binary to SQL_C_CHAR as hexadecimal digits, in pieces
  DateToTimestamp,
  TimeToTimestamp,
  TimestampToDate,
  TimestampToTime,
};

constexpr SQLSMALLINT kIntegerTypes[] = {SQL_C_UTINYINT, SQL_C_STINYINT, SQL_C_TINYINT, SQL_C_BIT,
                                         SQL_C_ULONG,    SQL_C_USHORT,   SQL_C_SLONG,   SQL_C_LONG,
                                         SQL_C_SSHORT,   SQL_C_SHORT};
constexpr SQLSMALLINT kRealTypes[] = {SQL_C_FLOAT, SQL_C_DOUBLE};
constexpr SQLSMALLINT kRawBinary[] = {SQL_C_BINARY, SQL_C_DEFAULT};
constexpr SQLSMALLINT kChar[] = {SQL_C_CHAR};
constexpr SQLSMALLINT kCharDefault[] = {SQL_C_CHAR, SQL_C_DEFAULT};
constexpr SQLSMALLINT kBinary[] = {SQL_C_BINARY};
constexpr SQLSMALLINT kFloat[] = {SQL_C_FLOAT};
constexpr SQLSMALLINT kDouble[] = {SQL_C_DOUBLE};
constexpr SQLSMALLINT kDoubleRaw[] = {SQL_C_BINARY, SQL_C_DOUBLE, SQL_C_DEFAULT};
constexpr SQLSMALLINT kFloatRaw[] = {SQL_C_BINARY, SQL_C_FLOAT, SQL_C_DEFAULT};
constexpr SQLSMALLINT kDate[] = {SQL_C_DATE};
constexpr SQLSMALLINT kTime[] = {SQL_C_TIME};
constexpr SQLSMALLINT kTimestamp[] = {SQL_C_TIMESTAMP};
constexpr SQLSMALLINT kDateRaw[] = {SQL_C_DATE, SQL_C_BINARY, SQL_C_DEFAULT};
constexpr SQLSMALLINT kTimeRaw[] = {SQL_C_TIME, SQL_C_BINARY, SQL_C_DEFAULT};
constexpr SQLSMALLINT kTimestampRaw[] = {SQL_C_TIMESTAMP, SQL_C_BINARY, SQL_C_DEFAULT};
constexpr SQLSMALLINT kBinaryPrefixTypes[] = {
    SQL_C_UTINYINT, SQL_C_STINYINT, SQL_C_TINYINT, SQL_C_BIT,    SQL_C_ULONG,
    SQL_C_USHORT,   SQL_C_SLONG,    SQL_C_LONG,    SQL_C_SSHORT, SQL_C_SHORT,
    SQL_C_FLOAT,    SQL_C_DOUBLE,   SQL_C_DATE,    SQL_C_TIME,   SQL_C_TIMESTAMP};

struct RuleRow {
  Source source;
  std::span<const SQLSMALLINT> cTypes;
  Rule rule;
};

constexpr RuleRow kRules[] = {
    {Source::Bit, kIntegerTypes, Rule::IntToInt},
    {Source::Bit, kRawBinary, Rule::BitToByte},
    {Source::Bit, kRealTypes, Rule::NumberToReal},
    {Source::Bit, kChar, Rule::FormatAsText},

    {Source::TinyInt, kIntegerTypes, Rule::IntToInt},
    {Source::TinyInt, kRawBinary, Rule::Raw},
    {Source::TinyInt, kRealTypes, Rule::NumberToReal},
    {Source::TinyInt, kChar, Rule::FormatAsText},

    {Source::SmallInt, kIntegerTypes, Rule::IntToInt},
    {Source::SmallInt, kRawBinary, Rule::Raw},
    {Source::SmallInt, kRealTypes, Rule::NumberToReal},
    {Source::SmallInt, kChar, Rule::FormatAsText},

    {Source::Integer, kIntegerTypes, Rule::IntToInt},
    {Source::Integer, kRawBinary, Rule::Raw},
    {Source::Integer, kRealTypes, Rule::NumberToReal},
    {Source::Integer, kChar, Rule::FormatAsText},

    {Source::Double, kIntegerTypes, Rule::RealToInt},
    {Source::Double, kDoubleRaw, Rule::Raw},
    {Source::Double, kFloat, Rule::NumberToReal},
    {Source::Double, kChar, Rule::FormatAsText},

    {Source::Real, kIntegerTypes, Rule::RealToInt},
    {Source::Real, kFloatRaw, Rule::Raw},
    {Source::Real, kDouble, Rule::NumberToReal},
    {Source::Real, kChar, Rule::FormatAsText},

    {Source::Text, kIntegerTypes, Rule::TextToInt},
    {Source::Text, kRealTypes, Rule::TextToReal},
    {Source::Text, kCharDefault, Rule::TextToChar},
    {Source::Text, kBinary, Rule::TextToBinary},
    {Source::Text, kDate, Rule::TextToDate},
    {Source::Text, kTime, Rule::TextToTime},
    {Source::Text, kTimestamp, Rule::TextToTimestamp},

    {Source::Binary, kBinaryPrefixTypes, Rule::BinaryPrefix},
    {Source::Binary, kRawBinary, Rule::BinaryToBinary},
    {Source::Binary, kChar, Rule::BinaryToHex},

    {Source::Date, kDateRaw, Rule::Raw},
    {Source::Date, kTimestamp, Rule::DateToTimestamp},
    {Source::Date, kChar, Rule::FormatAsText},

    {Source::Time, kTimeRaw, Rule::Raw},
    {Source::Time, kTimestamp, Rule::TimeToTimestamp},
    {Source::Time, kChar, Rule::FormatAsText},

    {Source::Timestamp, kTimestampRaw, Rule::Raw},
    {Source::Timestamp, kDate, Rule::TimestampToDate},
    {Source::Timestamp, kTime, Rule::TimestampToTime},
    {Source::Timestamp, kChar, Rule::FormatAsText},
};

bool FindRule(Source s, SQLSMALLINT cType, Rule& rule) {
  for (const RuleRow& row : kRules) {
    if (row.source != s) continue;
    for (SQLSMALLINT c : row.cTypes) {
      if (c == cType) {
        rule = row.rule;
        return true;
      }
    }
  }
  return false;
}

// ---- Conversion state ----------------------------------------------------------------

// One call's arguments, with the buffer length already narrowed to 32 bits.
struct Call {
  Source source;
  bool isUnsigned;
  const unsigned char* src;
  std::int32_t srcLength;
  std::int32_t* offset;
  SQLSMALLINT cType;
  void* value;
  std::int32_t bufferLength;
  SQLLEN* lengthOut;
};

void PutLength(const Call& c, long long n) {
  if (c.lengthOut != nullptr) *c.lengthOut = static_cast<SQLLEN>(n);
}

// "Stores n": the n bytes to the buffer when there is one, n to the length.
std::uint16_t Store(const Call& c, const void* bytes, int n, std::uint16_t rc = 0) {
  if (c.value != nullptr) std::memcpy(c.value, bytes, static_cast<std::size_t>(n));
  PutLength(c, n);
  return rc;
}

// Writes an integer known to lie within the C type's range.
std::uint16_t StoreInteger(const Call& c, long long v, std::uint16_t rc = 0) {
  switch (FixedSize(c.cType)) {
    case 1: {
      const auto b = static_cast<std::uint8_t>(v);
      return Store(c, &b, 1, rc);
    }
    case 2: {
      const auto h = static_cast<std::uint16_t>(v);
      return Store(c, &h, 2, rc);
    }
    default: {
      const auto w = static_cast<std::uint32_t>(v);
      return Store(c, &w, 4, rc);
    }
  }
}

std::uint16_t StoreReal(const Call& c, double v) {
  if (c.cType == SQL_C_FLOAT) {
    const float f = static_cast<float>(v);
    return Store(c, &f, 4);
  }
  return Store(c, &v, 8);
}

// The integer value of a BIT, TINYINT, SMALLINT or INTEGER source.
long long SourceInteger(const Call& c) {
  switch (c.source) {
    case Source::Bit:
      return c.src[0] != 0 ? 1 : 0;
    case Source::TinyInt:
      return c.isUnsigned ? static_cast<long long>(c.src[0])
                          : static_cast<long long>(static_cast<std::int8_t>(c.src[0]));
    case Source::SmallInt: {
      std::uint16_t h;
      std::memcpy(&h, c.src, 2);
      return c.isUnsigned ? static_cast<long long>(h)
                          : static_cast<long long>(static_cast<std::int16_t>(h));
    }
    default: {
      std::uint32_t w;
      std::memcpy(&w, c.src, 4);
      return c.isUnsigned ? static_cast<long long>(w)
                          : static_cast<long long>(static_cast<std::int32_t>(w));
    }
  }
}

double SourceReal(const Call& c) {
  if (c.source == Source::Real) {
    float f;
    std::memcpy(&f, c.src, 4);
    return f;
  }
  if (c.source == Source::Double) {
    double d;
    std::memcpy(&d, c.src, 8);
    return d;
  }
  return static_cast<double>(SourceInteger(c));
}

int RawSize(Source s) {
  switch (s) {
    case Source::Bit:
    case Source::TinyInt:
      return 1;
    case Source::SmallInt:
      return 2;
    case Source::Integer:
    case Source::Real:
      return 4;
    case Source::Double:
      return 8;
    case Source::Date:
    case Source::Time:
      return 6;
    case Source::Timestamp:
      return 16;
    default:
      return 0;
  }
}

// The text length of a text source: SQL_NTS measures, other negatives are 0.
std::int32_t TextSourceLength(const unsigned char* text, std::int32_t length) {
  if (length == SQL_NTS) {
    const std::size_t n = std::strlen(reinterpret_cast<const char*>(text));
    return n > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(n);
  }
  return length < 0 ? 0 : length;
}

// The read offset clamped into [0, length].
std::int32_t CurrentOffset(const Call& c, std::int32_t length) {
  std::int32_t off = *c.offset;
  if (off < 0) off = 0;
  if (off > length) off = length;
  return off;
}

// The piece of a text of `total` characters that this read delivers into a
// text buffer (which keeps a byte for the terminator): it starts at the read
// offset, the rest's length goes to the client, and 1002 says the rest does
// not fit. False when the buffer has no room at all (1002 then too).
struct TextPiece {
  std::int32_t off;
  std::int32_t n;
  std::uint16_t rc;
};
bool NextTextPiece(const Call& c, std::int32_t total, TextPiece& p) {
  p.off = CurrentOffset(c, total);
  const std::int32_t left = total - p.off;
  PutLength(c, left);
  p.n = left;
  p.rc = 0;
  if (c.bufferLength < 1) {
    p.rc = DRV_MSG_DATA_TRUNCATED;
    return false;
  }
  if (p.n >= c.bufferLength) {
    p.n = c.bufferLength - 1;
    p.rc = DRV_MSG_DATA_TRUNCATED;
  }
  return true;
}

// Text (or formatted value) to SQL_C_CHAR, from the read offset on.
std::uint16_t TextToChar(const Call& c, const unsigned char* text, std::int32_t length) {
  TextPiece p;
  if (!NextTextPiece(c, length, p)) return p.rc;
  // Without a buffer nothing is delivered, so the offset stays: the next call
  // still returns the whole rest.
  if (c.value != nullptr) {
    auto* out = static_cast<unsigned char*>(c.value);
    if (p.n > 0) std::memcpy(out, text + p.off, static_cast<std::size_t>(p.n));
    out[p.n] = '\0';
    *c.offset = p.off + p.n;
  }
  return p.rc;
}

// Text or binary bytes to SQL_C_BINARY, from the read offset on.
std::uint16_t BytesToBinary(const Call& c, const unsigned char* bytes, std::int32_t length) {
  const std::int32_t off = CurrentOffset(c, length);
  const std::int32_t left = length - off;
  PutLength(c, left);
  const std::int32_t room = c.bufferLength < 0 ? 0 : c.bufferLength;
  std::int32_t n = left;
  std::uint16_t rc = 0;
  if (n > room) {
    n = room;
    rc = DRV_MSG_DATA_TRUNCATED;
  }
  if (c.value != nullptr) {
    if (n > 0) std::memcpy(c.value, bytes + off, static_cast<std::size_t>(n));
    *c.offset = off + n;
  }
  return rc;
}

// The n bytes of a fixed-size value: to SQL_C_BINARY under the binary rule
// (never more than the buffer length, the rest in the next pieces), to any
// other C type whole.
std::uint16_t StoreValueBytes(const Call& c, const void* bytes, int n) {
  if (c.cType == SQL_C_BINARY) return BytesToBinary(c, static_cast<const unsigned char*>(bytes), n);
  return Store(c, bytes, n);
}

// The size a "stores n" rule reports: that of a fixed-size C type, or of the
// source's own value for SQL_C_DEFAULT; 0 for SQL_C_CHAR, SQL_C_BINARY and
// binary sources to SQL_C_DEFAULT, which go by the piece rules.
int StoredSize(const Call& c) {
  if (const int n = FixedSize(c.cType)) return n;
  return c.cType == SQL_C_DEFAULT ? RawSize(c.source) : 0;
}

// Binary to SQL_C_CHAR: two upper-case hexadecimal digits per byte, the read
// offset counting digits.
std::uint16_t BinaryToHex(const Call& c, const unsigned char* bytes, std::int32_t count) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The digit count must fit the 32-bit read offset.
  if (count > INT32_MAX / 2) count = INT32_MAX / 2;
  TextPiece p;
  if (!NextTextPiece(c, 2 * count, p)) return p.rc;
  if (c.value != nullptr) {
    auto* out = static_cast<char*>(c.value);
    for (std::int32_t k = 0; k < p.n; ++k) {
      const std::int32_t digit = p.off + k;
      const unsigned char b = bytes[digit / 2];
      out[k] = kHex[(digit % 2 == 0) ? (b >> 4) : (b & 0x0F)];
    }
    out[p.n] = '\0';
    *c.offset = p.off + p.n;
  }
  return p.rc;
}

// Formats a number, date or time source as the driver's text of it.
std::int32_t FormatSource(const Call& c, char* out, std::size_t size) {
  switch (c.source) {
    case Source::Bit:
    case Source::TinyInt:
    case Source::SmallInt:
    case Source::Integer: {
      // The source's own width decides the text: 32-bit values never pass
      // through a 64-bit "long" format.
      const auto r = std::to_chars(out, out + size - 1, SourceInteger(c));
      *r.ptr = '\0';
      return static_cast<std::int32_t>(r.ptr - out);
    }
    case Source::Double:
    case Source::Real:
      DRV_DoubleToText(SourceReal(c), out, static_cast<std::int32_t>(size));
      return static_cast<std::int32_t>(std::strlen(out));
    case Source::Date: {
      DATE_STRUCT d;
      std::memcpy(&d, c.src, sizeof d);
      return DRV_FormatDate(d, out, size);
    }
    case Source::Time: {
      TIME_STRUCT t;
      std::memcpy(&t, c.src, sizeof t);
      return DRV_FormatTime(t, out, size);
    }
    case Source::Timestamp: {
      TIMESTAMP_STRUCT ts;
      std::memcpy(&ts, c.src, sizeof ts);
      return DRV_FormatTimestamp(ts, out, size);
    }
    default:
      out[0] = '\0';
      return 0;
  }
}

// Double (or widened float) to an integer C type. A value below the lower
// bound, or whose integer part lies above the upper bound, is 1011 (NaN too);
// a lost fraction is 1002.
std::uint16_t RealToInteger(const Call& c, double v) {
  IntRange r{};
  IntegerRange(c.cType, r);
  if (!(v >= static_cast<double>(r.lo) && v < static_cast<double>(r.hi) + 1.0))
    return DRV_MSG_OUT_OF_RANGE;
  const double whole = std::trunc(v);
  return StoreInteger(c, static_cast<long long>(whole), whole != v ? DRV_MSG_DATA_TRUNCATED : 0);
}

std::uint16_t NullValue(const Call& c) {
  PutLength(c, SQL_NULL_DATA);
  if (c.value == nullptr) return 0;
  SQLSMALLINT target = c.cType;
  if (target == SQL_C_DEFAULT) {
    target = DefaultCType(c.source);
    if (target == 0) return DRV_MSG_NOT_CAPABLE;
  }
  if (target == SQL_C_CHAR) {
    if (c.bufferLength >= 1) static_cast<char*>(c.value)[0] = '\0';
    return 0;
  }
  if (target == SQL_C_BINARY) return 0;
  const int n = FixedSize(target);
  if (n == 0) return DRV_MSG_CONVERSION_ERROR;
  std::memset(c.value, 0, static_cast<std::size_t>(n));
  return 0;
}

// The current local date, for a time read as a timestamp.
void Today(TIMESTAMP_STRUCT& ts) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  ts.year = static_cast<SQLSMALLINT>(local.tm_year + 1900);
  ts.month = static_cast<SQLUSMALLINT>(local.tm_mon + 1);
  ts.day = static_cast<SQLUSMALLINT>(local.tm_mday);
}

std::uint16_t Apply(const Call& c, Rule rule) {
  switch (rule) {
    case Rule::IntToInt: {
      IntRange r{};
      IntegerRange(c.cType, r);
      const long long v = SourceInteger(c);
      if (v < r.lo || v > r.hi) return DRV_MSG_OUT_OF_RANGE;
      return StoreInteger(c, v);
    }
    case Rule::BitToByte: {
      const std::uint8_t b = c.src[0] != 0 ? 1 : 0;
      return StoreValueBytes(c, &b, 1);
    }
    case Rule::Raw:
      return StoreValueBytes(c, c.src, RawSize(c.source));
    case Rule::NumberToReal: {
      const double v = SourceReal(c);
      if (c.source == Source::Double && c.cType == SQL_C_FLOAT && (v < -3.4e38 || v > 3.4e38))
        return DRV_MSG_OUT_OF_RANGE;
      return StoreReal(c, v);
    }
    case Rule::RealToInt:
      return RealToInteger(c, SourceReal(c));
    case Rule::FormatAsText: {
      char text[DRV_DOUBLE_TEXT_SIZE];
      const std::int32_t n = FormatSource(c, text, sizeof text);
      return TextToChar(c, reinterpret_cast<const unsigned char*>(text), n);
    }
    case Rule::TextToInt: {
      IntRange r{};
      IntegerRange(c.cType, r);
      double d = 0;
      const std::uint16_t rc =
          DRV_TextToDouble(reinterpret_cast<const char*>(c.src), c.srcLength, 1,
                           static_cast<double>(r.lo), static_cast<double>(r.hi), &d);
      if (rc != 0 && rc != DRV_MSG_DATA_TRUNCATED) return rc;
      return StoreInteger(c, static_cast<long long>(std::trunc(d)), rc);
    }
    case Rule::TextToReal: {
      const double bound = c.cType == SQL_C_FLOAT ? 3.4e38 : 1.7e308;
      double d = 0;
      const std::uint16_t rc =
          DRV_TextToDouble(reinterpret_cast<const char*>(c.src), c.srcLength, 0, -bound, bound, &d);
      if (rc != 0) return rc;
      return StoreReal(c, d);
    }
    case Rule::TextToChar:
      return TextToChar(c, c.src, TextSourceLength(c.src, c.srcLength));
    case Rule::TextToBinary:
      return BytesToBinary(c, c.src, TextSourceLength(c.src, c.srcLength));
    case Rule::TextToDate:
    case Rule::TextToTime:
    case Rule::TextToTimestamp: {
      const char* text = reinterpret_cast<const char*>(c.src);
      const std::int32_t length = TextSourceLength(c.src, c.srcLength);
      std::uint16_t empty = 0;
      std::uint16_t rc;
      union {
        DATE_STRUCT d;
        TIME_STRUCT t;
        TIMESTAMP_STRUCT ts;
      } out{};
      if (rule == Rule::TextToDate)
        rc = DRV_ParseDate(text, length, &out.d, &empty);
      else if (rule == Rule::TextToTime)
        rc = DRV_ParseTime(text, length, &out.t, &empty);
      else
        rc = DRV_ParseTimestamp(text, length, &out.ts, &empty);
      if (rc != 0) return DRV_MSG_CONVERSION_ERROR;
      // An escape with an empty quoted value ({d ''}) carries no value: NULL.
      if (empty != 0) return NullValue(c);
      return Store(c, &out, FixedSize(c.cType));
    }
    case Rule::BinaryPrefix: {
      // A value shorter than the target is padded with zero bytes.
      unsigned char bytes[16] = {};
      const int n = FixedSize(c.cType);
      const std::int32_t have = c.srcLength < 0 ? 0 : c.srcLength;
      std::memcpy(bytes, c.src, static_cast<std::size_t>(have < n ? have : n));
      return Store(c, bytes, n);
    }
    case Rule::BinaryToBinary:
      return BytesToBinary(c, c.src, c.srcLength < 0 ? 0 : c.srcLength);
    case Rule::BinaryToHex:
      return BinaryToHex(c, c.src, c.srcLength < 0 ? 0 : c.srcLength);
    case Rule::DateToTimestamp: {
      DATE_STRUCT d;
      std::memcpy(&d, c.src, sizeof d);
      TIMESTAMP_STRUCT ts{};
      ts.year = d.year;
      ts.month = d.month;
      ts.day = d.day;
      return Store(c, &ts, sizeof ts);
    }
    case Rule::TimeToTimestamp: {
      TIME_STRUCT t;
      std::memcpy(&t, c.src, sizeof t);
      TIMESTAMP_STRUCT ts{};
      Today(ts);
      ts.hour = t.hour;
      ts.minute = t.minute;
      ts.second = t.second;
      return Store(c, &ts, sizeof ts);
    }
    case Rule::TimestampToDate: {
      TIMESTAMP_STRUCT ts;
      std::memcpy(&ts, c.src, sizeof ts);
      const DATE_STRUCT d{ts.year, ts.month, ts.day};
      return Store(c, &d, sizeof d);
    }
    case Rule::TimestampToTime: {
      TIMESTAMP_STRUCT ts;
      std::memcpy(&ts, c.src, sizeof ts);
      const TIME_STRUCT t{ts.hour, ts.minute, ts.second};
      return Store(c, &t, sizeof t);
    }
  }
  return DRV_MSG_CONVERSION_ERROR;
}

}  // namespace

// ---- DRV_ConvertToC -----------------------------------------------------------------

std::uint16_t DRV_ConvertToC(SQLSMALLINT sqlType, std::int32_t unsignedFlag, const void* source,
                             std::int32_t sourceLength, std::int32_t* readOffset, SQLSMALLINT cType,
                             void* value, SQLLEN bufferLength, SQLLEN* lengthOut) {
  std::int32_t localOffset = 0;
  Call c{};
  c.source = SourceOf(sqlType);
  c.isUnsigned = unsignedFlag != 0;
  c.src = static_cast<const unsigned char*>(source);
  c.srcLength = sourceLength;
  c.offset = readOffset != nullptr ? readOffset : &localOffset;
  c.cType = cType;
  c.value = value;
  // The driver's pieces count in 32 bits; a larger client buffer is used up
  // to that size.
  c.bufferLength = bufferLength > INT32_MAX   ? INT32_MAX
                   : bufferLength < INT32_MIN ? INT32_MIN
                                              : static_cast<std::int32_t>(bufferLength);
  c.lengthOut = lengthOut;

  if (source == nullptr || sourceLength == SQL_NULL_DATA) return NullValue(c);
  if (c.source == Source::Unknown) return DRV_MSG_NOT_CAPABLE;
  Rule rule;
  if (cType < -28 || cType > 99 || !FindRule(c.source, cType, rule))
    return DRV_MSG_CONVERSION_ERROR;
  // Without a buffer nothing is written: a fixed-size store only reports its
  // size, unchecked. Text sources are still checked (whether the text is a
  // number or a date at all), and the piece rules report what is left.
  if (value == nullptr && c.source != Source::Text) {
    if (const int n = StoredSize(c)) {
      PutLength(c, n);
      return 0;
    }
  }
  return Apply(c, rule);
}

// ---- Number texts ---------------------------------------------------------------------

std::uint16_t DRV_TextToDouble(const char* text, std::int32_t length, std::int32_t integerTarget,
                               double lower, double upper, double* out) {
  if (text == nullptr)
    length = 0;
  else if (length == SQL_NTS) {
    const std::size_t n = std::strlen(text);
    length = n > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(n);
  }
  return sql::EXE_TextToDouble(text, length, integerTarget, lower, upper, out);
}

std::uint16_t DRV_DoubleToText(double value, char* out, std::int32_t size) {
  char work[DRV_DOUBLE_TEXT_SIZE];
  // Six decimals in fixed notation, always with "." whatever the host locale.
  const auto r = std::to_chars(work, work + sizeof work, value, std::chars_format::fixed, 6);
  std::size_t n = r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - work) : 0;
  if (std::memchr(work, '.', n) != nullptr) {
    while (n > 0 && work[n - 1] == '0') --n;
    if (n > 0 && work[n - 1] == '.') --n;
  }
  if (out == nullptr || size <= 0) return 1;
  if (n < static_cast<std::size_t>(size)) {
    std::memcpy(out, work, n);
    out[n] = '\0';
    return 0;
  }
  std::memcpy(out, work, static_cast<std::size_t>(size));
  return 1;
}

void DRV_LocalizeDecimalPoint(char* text, std::int32_t count) {
  const char separator = plt::PLT_DecimalSeparator();
  if (text == nullptr || separator == '.' || separator == '\0' || count < 1) return;
  for (std::int32_t k = 0; k < count && text[k] != '\0'; ++k) {
    if (text[k] == '.') text[k] = separator;
  }
}

}  // namespace odbc
