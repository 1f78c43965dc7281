// exe_param.cpp: EXE_BindParameter, a client's parameter value into the
// value cell of its marker.
//
// The conversion is decided by two things: the target (the marker's value
// type) and the client's C type. Each target has one function below that
// takes the client value apart by C type; the client value itself is read
// once, by ReadClient, into a ClientValue, so that every client buffer is read
// with its own ODBC size (never a host "long") and through memcpy.
#include "sql/exe_param.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sql/dstr.h"
#include "sql/escape_lit.h"
#include "sql/num_text.h"
#include "sql/type_rules.h"

namespace sql {
namespace {

// Largest piece or value a parameter takes, in bytes: block sizes and piece
// offsets stay well inside 32 bits.
constexpr std::int64_t kMaxValueBytes = INT32_MAX - 16;

// Bounds of INTEGER and DOUBLE parameter values.
constexpr double kDoubleBound = 1.7e308;

enum class Target { Char, Numeric, Number, Date, Time, Timestamp, Binary };

bool TargetOf(std::int16_t valueType, Target& t) {
  switch (valueType) {
    case PRS_SQL_CHAR:
    case PRS_SQL_VARCHAR:
    case PRS_SQL_LONGVARCHAR:
      t = Target::Char;
      return true;
    case PRS_SQL_NUMERIC:
      t = Target::Numeric;
      return true;
    case PRS_SQL_INTEGER:
    case PRS_SQL_DOUBLE:
      t = Target::Number;
      return true;
    case PRS_SQL_DATE:
      t = Target::Date;
      return true;
    case PRS_SQL_TIME:
      t = Target::Time;
      return true;
    case PRS_SQL_TIMESTAMP:
      t = Target::Timestamp;
      return true;
    case PRS_SQL_BINARY:
      t = Target::Binary;
      return true;
    default:
      return false;
  }
}

// ---- The client value ----------------------------------------------------------------------

enum class Kind { Text, Bytes, Integer, Real, Date, Time, Timestamp };

// One client value, read out of the client's buffer.
struct ClientValue {
  Kind kind = Kind::Text;
  const unsigned char* bytes = nullptr;  // Text and Bytes: the client's buffer
  std::size_t length = 0;                // Text and Bytes: its length
  std::size_t size = 0;                  // fixed-size types: their ODBC size
  std::int64_t integer = 0;
  double real = 0.0;
  PrsDate date{};
  PrsTime time{};
  PrsTimestamp timestamp{};
};

// The ODBC size of a fixed-size C type; 0 for SQL_C_CHAR, SQL_C_BINARY and
// codes not handled here.
std::size_t FixedSize(std::int16_t cType) {
  switch (cType) {
    case EXE_C_BIT:
    case EXE_C_STINYINT:
    case EXE_C_UTINYINT:
      return 1;
    case EXE_C_SSHORT:
    case EXE_C_USHORT:
      return 2;
    case EXE_C_SLONG:
    case EXE_C_ULONG:
    case EXE_C_FLOAT:
      return 4;
    case EXE_C_DOUBLE:
      return 8;
    case EXE_C_DATE:
    case EXE_C_TIME:
      return 6;
    case EXE_C_TIMESTAMP:
      return 16;
    default:
      return 0;
  }
}

template <class T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Reads the client value. 1003 for a C type not handled here, 1009 for a
// missing buffer (a text or bytes of length 0 need none), 1001 for a length
// beyond what a parameter takes.
MsgNumber ReadClient(std::int16_t cType, const void* buffer, std::int64_t length, ClientValue& v) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  if (cType == EXE_C_CHAR || cType == EXE_C_BINARY) {
    v.kind = cType == EXE_C_CHAR ? Kind::Text : Kind::Bytes;
    if (cType == EXE_C_CHAR && length == EXE_NTS) {
      if (p == nullptr) return SQL_MSG_CONVERSION_ERROR;
      length = static_cast<std::int64_t>(std::strlen(reinterpret_cast<const char*>(p)));
    }
    if (length < 0) length = 0;
    if (length > kMaxValueBytes) return SQL_MSG_MEMORY;
    if (length > 0 && p == nullptr) return SQL_MSG_CONVERSION_ERROR;
    v.bytes = p;
    v.length = static_cast<std::size_t>(length);
    return SQL_MSG_OK;
  }
  v.size = FixedSize(cType);
  if (v.size == 0) return SQL_MSG_NOT_SUPPORTED;
  if (p == nullptr) return SQL_MSG_CONVERSION_ERROR;
  switch (cType) {
    case EXE_C_BIT:
    case EXE_C_UTINYINT:
      v.kind = Kind::Integer;
      v.integer = p[0];
      break;
    case EXE_C_STINYINT:
      v.kind = Kind::Integer;
      v.integer = static_cast<std::int8_t>(p[0]);
      break;
    case EXE_C_SSHORT:
      v.kind = Kind::Integer;
      v.integer = Load<std::int16_t>(p);
      break;
    case EXE_C_USHORT:
      v.kind = Kind::Integer;
      v.integer = Load<std::uint16_t>(p);
      break;
    case EXE_C_SLONG:
      v.kind = Kind::Integer;
      v.integer = Load<std::int32_t>(p);
      break;
    case EXE_C_ULONG:
      v.kind = Kind::Integer;
      v.integer = Load<std::uint32_t>(p);
      break;
    case EXE_C_FLOAT:
      v.kind = Kind::Real;
      v.real = Load<float>(p);
      break;
    case EXE_C_DOUBLE:
      v.kind = Kind::Real;
      v.real = Load<double>(p);
      break;
    case EXE_C_DATE:
      v.kind = Kind::Date;
      v.date = Load<PrsDate>(p);
      break;
    case EXE_C_TIME:
      v.kind = Kind::Time;
      v.time = Load<PrsTime>(p);
      break;
    default:
      v.kind = Kind::Timestamp;
      v.timestamp = Load<PrsTimestamp>(p);
      break;
  }
  v.bytes = p;
  return SQL_MSG_OK;
}

// ---- Texts of numbers, dates and times -----------------------------------------------------

struct NumberText {
  char text[DRV_DOUBLE_TEXT_SIZE];
  std::size_t length;
};

// The text of an integer or real client value: the integer's digits at its
// own width, a real through DRV_DoubleToText, whole (any double's text fits).
NumberText TextOfNumber(const ClientValue& v) {
  NumberText t{};
  if (v.kind == Kind::Integer) {
    const auto r = std::to_chars(t.text, t.text + sizeof t.text - 1, v.integer);
    t.length = static_cast<std::size_t>(r.ptr - t.text);
  } else {
    DRV_DoubleToText(v.real, t.text, static_cast<std::int32_t>(sizeof t.text));
    t.length = std::strlen(t.text);
  }
  t.text[t.length] = '\0';
  return t;
}

// Holds any date, time or timestamp text, also of out-of-range fields.
constexpr std::size_t kDateTimeTextSize = 64;

std::size_t Printed(int n, std::size_t size) {
  if (n < 0) return 0;
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

// "yyyy-mm-dd", "hh:mm:ss" and "yyyy-mm-dd hh:mm:ss.fff" (the fraction cut to
// SEM_TIMESTAMP_SCALE digits): the driver's texts of dates and times.
std::size_t FormatDateTime(const ClientValue& v, char* out, std::size_t size) {
  if (v.kind == Kind::Date) return Printed(PRS_DateText(out, size, v.date), size);
  if (v.kind == Kind::Time) return Printed(PRS_TimeText(out, size, v.time), size);
  return Printed(PRS_TimestampText(out, size, v.timestamp, SEM_TIMESTAMP_SCALE), size);
}

// Blanks, an optional "-", digits with at most one ".", blanks; at least one
// digit.
bool IsNumericText(const unsigned char* t, std::size_t n) {
  std::size_t i = 0;
  std::size_t digits = 0;
  auto isDigit = [&] { return i < n && t[i] >= '0' && t[i] <= '9'; };
  while (i < n && t[i] == ' ') ++i;
  if (i < n && t[i] == '-') ++i;
  for (; isDigit(); ++i) ++digits;
  if (i < n && t[i] == '.')
    for (++i; isDigit(); ++i) ++digits;
  while (i < n && t[i] == ' ') ++i;
  return i == n && digits > 0;
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The machine's current local date.
void Today(PrsTimestamp& ts) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  ts.year = static_cast<std::int16_t>(local.tm_year + 1900);
  ts.month = static_cast<std::uint16_t>(local.tm_mon + 1);
  ts.day = static_cast<std::uint16_t>(local.tm_mday);
}

// ---- The node ------------------------------------------------------------------------------

struct Bind {
  MsgArgument& arg;
  ParseTree& tree;
  NodeIndex node;
  std::int32_t* pieceOffset;

  TreeNode& n() { return tree.node(node); }
};

// The node's value block with room for `needed` bytes, made with
// `initialSize` (at least `needed`) when the node has none. Null with *rc
// set when it cannot be had.
char* ValueBlock(Bind& b, std::size_t needed, std::size_t initialSize, MsgNumber* rc) {
  BlockIndex block = b.n().op.parameter.valueBlock;
  if (block == PRS_NONE) {
    block = PRS_NewBlock(b.tree, needed > initialSize ? needed : initialSize);
    if (block == PRS_NONE) {
      *rc = SQL_MSG_MEMORY;
      return nullptr;
    }
    b.n().op.parameter.valueBlock = block;
  } else if (b.tree.blockData(block) == nullptr) {
    *rc = SQL_MSG_INTERNAL;
    return nullptr;
  } else if (PRS_ReserveBlock(b.tree, block, needed) == PRS_NONE) {
    *rc = SQL_MSG_MEMORY;
    return nullptr;
  }
  return b.tree.blockData(block);
}

// Points the cell at the value block, `length` long, and marks it not NULL.
void SetBlockValue(Bind& b, std::size_t length) {
  TreeNode& n = b.n();
  n.nullFlag = 0;
  n.value.ref.block = n.op.parameter.valueBlock;
  n.value.ref.length = static_cast<std::uint32_t>(length);
}

// Where a piece goes: the piece offset, which must not lie beyond what is
// stored (`stored`); 0 without one. False for a bad offset.
bool PieceStart(const Bind& b, std::size_t stored, std::size_t& start) {
  start = 0;
  if (b.pieceOffset == nullptr || *b.pieceOffset <= 0) return true;
  start = static_cast<std::size_t>(*b.pieceOffset);
  return start <= stored;
}

void Advance(Bind& b, std::size_t to) {
  if (b.pieceOffset != nullptr) *b.pieceOffset = static_cast<std::int32_t>(to);
}

// The text stored so far in a CHAR parameter (0 while NULL).
std::size_t StoredText(Bind& b) {
  const TreeNode& n = b.n();
  if (n.nullFlag != 0 || n.op.parameter.valueBlock == PRS_NONE) return 0;
  const std::size_t size = b.tree.blockSize(n.op.parameter.valueBlock);
  return n.value.ref.length < size ? n.value.ref.length : 0;
}

// Writes n characters of text at `start` and a NUL after them.
MsgNumber StoreText(Bind& b, std::size_t start, const void* text, std::size_t n) {
  if (static_cast<std::int64_t>(start + n) > kMaxValueBytes) return SQL_MSG_MEMORY;
  MsgNumber rc = SQL_MSG_OK;
  char* block = ValueBlock(b, start + n + 1, EXE_PARAM_CHAR_BLOCK, &rc);
  if (block == nullptr) return rc;
  if (n > 0) std::memcpy(block + start, text, n);
  block[start + n] = '\0';
  b.n().valueType = PRS_SQL_CHAR;
  SetBlockValue(b, start + n);
  return SQL_MSG_OK;
}

// Appends a piece of text at the piece offset.
MsgNumber AppendText(Bind& b, const ClientValue& v) {
  std::size_t start;
  if (!PieceStart(b, StoredText(b), start)) return SQL_MSG_INTERNAL;
  const MsgNumber rc = StoreText(b, start, v.bytes, v.length);
  if (rc == SQL_MSG_OK) Advance(b, start + v.length);
  return rc;
}

// The byte count stored so far in a BINARY parameter (0 while NULL).
std::size_t StoredBytes(Bind& b) {
  const TreeNode& n = b.n();
  if (n.nullFlag != 0 || n.op.parameter.valueBlock == PRS_NONE) return 0;
  const std::size_t size = b.tree.blockSize(n.op.parameter.valueBlock);
  if (size < 4) return 0;
  const std::uint32_t count = Load<std::uint32_t>(
      reinterpret_cast<const unsigned char*>(b.tree.blockData(n.op.parameter.valueBlock)));
  return count <= size - 4 ? count : 0;
}

// Makes room for n bytes at `start` of a BINARY value, sets its byte count
// to start + n and returns where the bytes go.
unsigned char* BinaryRoom(Bind& b, std::size_t start, std::size_t n, MsgNumber* rc) {
  if (static_cast<std::int64_t>(start + n) > kMaxValueBytes) {
    *rc = SQL_MSG_MEMORY;
    return nullptr;
  }
  char* block = ValueBlock(b, 4 + start + n, EXE_PARAM_BINARY_BLOCK, rc);
  if (block == nullptr) return nullptr;
  const auto count = static_cast<std::uint32_t>(start + n);
  std::memcpy(block, &count, 4);
  SetBlockValue(b, count);
  return reinterpret_cast<unsigned char*>(block) + 4 + start;
}

// Appends bytes at the piece offset (SQL_C_BINARY), or replaces the value
// with the native bytes of a fixed-size client value.
MsgNumber StoreBytes(Bind& b, const unsigned char* bytes, std::size_t n, bool piece) {
  std::size_t start = 0;
  if (piece && !PieceStart(b, StoredBytes(b), start)) return SQL_MSG_INTERNAL;
  MsgNumber rc = SQL_MSG_OK;
  unsigned char* out = BinaryRoom(b, start, n, &rc);
  if (out == nullptr) return rc;
  if (n > 0) std::memcpy(out, bytes, n);
  if (piece) Advance(b, start + n);
  return SQL_MSG_OK;
}

// Hexadecimal text, two digits a byte, appended at the piece offset.
MsgNumber AppendHex(Bind& b, const ClientValue& v) {
  // A lone last digit would be half a byte: refused rather than dropped.
  if (v.length % 2 != 0) return SQL_MSG_CONVERSION_ERROR;
  for (std::size_t k = 0; k < v.length; ++k)
    if (HexValue(v.bytes[k]) < 0) return SQL_MSG_CONVERSION_ERROR;
  std::size_t start;
  if (!PieceStart(b, StoredBytes(b), start)) return SQL_MSG_INTERNAL;
  const std::size_t n = v.length / 2;
  MsgNumber rc = SQL_MSG_OK;
  unsigned char* out = BinaryRoom(b, start, n, &rc);
  if (out == nullptr) return rc;
  for (std::size_t k = 0; k < n; ++k)
    out[k] =
        static_cast<unsigned char>((HexValue(v.bytes[2 * k]) << 4) | HexValue(v.bytes[2 * k + 1]));
  Advance(b, start + n);
  return SQL_MSG_OK;
}

// A NUMERIC value from its text: checked, then fitted to the node's precision
// and scale.
MsgNumber FitNumeric(Bind& b, const unsigned char* text, std::size_t n, bool checkText) {
  if (checkText && !IsNumericText(text, n)) {
    b.arg.set(std::string_view(reinterpret_cast<const char*>(text), n));
    return SQL_MSG_MALFORMED_NUMBER;
  }
  const std::uint32_t precision = b.n().precision;
  const std::int16_t scale = b.n().scale;
  const std::size_t size = static_cast<std::size_t>(precision) + 3;
  MsgNumber rc = SQL_MSG_OK;
  char* out = ValueBlock(b, size, size, &rc);
  if (out == nullptr) return rc;
  rc = EXE_DigFit(reinterpret_cast<const char*>(text), n, out, size, precision, scale);
  if (rc == SQL_MSG_OK || rc == SQL_MSG_TRUNCATED) SetBlockValue(b, std::strlen(out));
  return rc;
}

MsgNumber SetNumber(Bind& b, double value) {
  // The bounds a number text is held to hold for every other client value
  // too: no infinity or NaN reaches the evaluator.
  if (!(value >= -kDoubleBound && value <= kDoubleBound)) return SQL_MSG_OUT_OF_RANGE;
  TreeNode& n = b.n();
  n.nullFlag = 0;
  n.value.number = value;
  return SQL_MSG_OK;
}

// ---- One function per target ---------------------------------------------------------------

MsgNumber ToChar(Bind& b, const ClientValue& v) {
  switch (v.kind) {
    case Kind::Text:
    case Kind::Bytes:
      return AppendText(b, v);
    case Kind::Integer:
    case Kind::Real: {
      const NumberText t = TextOfNumber(v);
      return StoreText(b, 0, t.text, t.length);
    }
    default: {
      char text[kDateTimeTextSize];
      const std::size_t n = FormatDateTime(v, text, sizeof text);
      return StoreText(b, 0, text, n);
    }
  }
}

bool IsNumberColumn(std::int16_t columnType) {
  return columnType == PRS_SQL_BIGINT || columnType == PRS_SQL_NUMERIC ||
         columnType == PRS_SQL_DECIMAL;
}

MsgNumber ToNumeric(Bind& b, const ClientValue& v) {
  switch (v.kind) {
    case Kind::Bytes:
      if (!IsNumberColumn(b.n().columnType)) return SQL_MSG_INTERNAL;
      [[fallthrough]];
    case Kind::Text:
      return FitNumeric(b, v.bytes, v.length, true);
    case Kind::Integer:
    case Kind::Real: {
      const NumberText t = TextOfNumber(v);
      return FitNumeric(b, reinterpret_cast<const unsigned char*>(t.text), t.length, false);
    }
    default:
      return SQL_MSG_CONVERSION_ERROR;
  }
}

// Bytes of SQL_C_BINARY input read as the native value of the marker's
// column type.
MsgNumber NumberFromBytes(Bind& b, const ClientValue& v) {
  std::size_t size;
  switch (b.n().columnType) {
    case PRS_SQL_BIT:
      size = 1;
      break;
    case PRS_SQL_REAL:
      size = 4;
      break;
    case PRS_SQL_FLOAT:
    case PRS_SQL_DOUBLE:
      size = 8;
      break;
    case PRS_SQL_TINYINT:
    case PRS_SQL_SMALLINT:
    case PRS_SQL_INTEGER:
      return SQL_MSG_NOT_SUPPORTED;
    default:
      return SQL_MSG_INTERNAL;
  }
  if (v.length < size) return SQL_MSG_CONVERSION_ERROR;
  if (size == 1) return SetNumber(b, v.bytes[0]);
  if (size == 4) return SetNumber(b, Load<float>(v.bytes));
  return SetNumber(b, Load<double>(v.bytes));
}

MsgNumber ToNumber(Bind& b, const ClientValue& v) {
  switch (v.kind) {
    case Kind::Text: {
      double d = 0.0;
      const MsgNumber rc =
          DRV_TextToDouble(reinterpret_cast<const char*>(v.bytes),
                           static_cast<std::int32_t>(v.length), 0, -kDoubleBound, kDoubleBound, &d);
      if (rc != SQL_MSG_OK) return rc;
      return SetNumber(b, d);
    }
    case Kind::Bytes:
      return NumberFromBytes(b, v);
    case Kind::Integer:
      return SetNumber(b, static_cast<double>(v.integer));
    case Kind::Real:
      return SetNumber(b, v.real);
    default:
      return SQL_MSG_CONVERSION_ERROR;
  }
}

// A date, time or timestamp text into the cell; an empty escape ({d ''}) is
// NULL.
MsgNumber ParseDateTime(Bind& b, const ClientValue& v, PrsDateTimeKind kind) {
  PrsDateTimeFields f;
  switch (PRS_ReadDateTime(reinterpret_cast<const char*>(v.bytes), v.length, kind, true, &f)) {
    case PrsDateTimeRead::Invalid:
      return SQL_MSG_CONVERSION_ERROR;
    case PrsDateTimeRead::Empty:
      b.n().nullFlag = 1;
      b.n().value = PrsValue{};
      return SQL_MSG_OK;
    case PrsDateTimeRead::Value:
      break;
  }
  TreeNode& n = b.n();
  n.value = PrsValue{};
  if (kind == PrsDateTimeKind::Date)
    PRS_StoreDateTime(f, n.value.date);
  else if (kind == PrsDateTimeKind::Time)
    PRS_StoreDateTime(f, n.value.time);
  else
    PRS_StoreDateTime(f, n.value.timestamp);
  n.nullFlag = 0;
  return SQL_MSG_OK;
}

// The value cell from the first `size` bytes of SQL_C_BINARY input.
MsgNumber CopyBytes(Bind& b, const ClientValue& v, std::size_t size) {
  if (v.length < size) return SQL_MSG_CONVERSION_ERROR;
  TreeNode& n = b.n();
  n.value = PrsValue{};
  std::memcpy(&n.value, v.bytes, size);
  n.nullFlag = 0;
  return SQL_MSG_OK;
}

MsgNumber ToDateTime(Bind& b, const ClientValue& v, Target target) {
  const PrsDateTimeKind kind = target == Target::Date   ? PrsDateTimeKind::Date
                               : target == Target::Time ? PrsDateTimeKind::Time
                                                        : PrsDateTimeKind::Timestamp;
  if (v.kind == Kind::Text) return ParseDateTime(b, v, kind);
  if (v.kind == Kind::Bytes) return CopyBytes(b, v, target == Target::Timestamp ? 16 : 6);
  PrsValue out{};
  switch (target) {
    case Target::Date:
      if (v.kind == Kind::Date)
        out.date = v.date;
      else if (v.kind == Kind::Timestamp)
        out.date = PrsDate{v.timestamp.year, v.timestamp.month, v.timestamp.day};
      else
        return SQL_MSG_CONVERSION_ERROR;
      break;
    case Target::Time:
      if (v.kind == Kind::Time)
        out.time = v.time;
      else if (v.kind == Kind::Timestamp)
        out.time = PrsTime{v.timestamp.hour, v.timestamp.minute, v.timestamp.second};
      else
        return SQL_MSG_CONVERSION_ERROR;
      break;
    default:
      if (v.kind == Kind::Timestamp) {
        out.timestamp = v.timestamp;
      } else if (v.kind == Kind::Date) {
        out.timestamp.year = v.date.year;
        out.timestamp.month = v.date.month;
        out.timestamp.day = v.date.day;
      } else if (v.kind == Kind::Time) {
        Today(out.timestamp);
        out.timestamp.hour = v.time.hour;
        out.timestamp.minute = v.time.minute;
        out.timestamp.second = v.time.second;
      } else {
        return SQL_MSG_CONVERSION_ERROR;
      }
      break;
  }
  TreeNode& n = b.n();
  n.value = out;
  n.nullFlag = 0;
  return SQL_MSG_OK;
}

MsgNumber ToBinary(Bind& b, const ClientValue& v) {
  switch (v.kind) {
    case Kind::Text:
      return AppendHex(b, v);
    case Kind::Bytes:
      return StoreBytes(b, v.bytes, v.length, true);
    default:
      return StoreBytes(b, v.bytes, v.size, false);
  }
}

// NULL: the flag set and the value cleared (an empty text, 0, zero dates, a
// byte count of 0).
MsgNumber SetNull(Bind& b, Target target) {
  TreeNode& n = b.n();
  n.value = PrsValue{};
  if (target == Target::Char || target == Target::Numeric || target == Target::Binary) {
    const std::size_t size = target == Target::Char     ? EXE_PARAM_CHAR_BLOCK
                             : target == Target::Binary ? EXE_PARAM_BINARY_BLOCK
                                                        : static_cast<std::size_t>(n.precision) + 3;
    MsgNumber rc = SQL_MSG_OK;
    char* block = ValueBlock(b, 4, size, &rc);
    if (block == nullptr) return rc;
    std::memset(block, 0, 4);
    SetBlockValue(b, 0);
    if (target == Target::Char) b.n().valueType = PRS_SQL_CHAR;
  }
  b.n().nullFlag = 1;
  return SQL_MSG_OK;
}

}  // namespace

MsgNumber EXE_BindParameter(MsgArgument& arg, ParseTree& tree, NodeIndex node,
                            std::int32_t* pieceOffset, std::int16_t cType, const void* buffer,
                            std::int64_t length) {
  arg.clear();
  if (node <= 0 || !tree.validNode(node) || tree.node(node).kind != PRS_NODE_PARAMETER)
    return SQL_MSG_INTERNAL;
  Bind b{arg, tree, node, pieceOffset};
  Target target;
  const bool known = TargetOf(b.n().valueType, target);
  if (length == EXE_NULL_DATA) {
    if (!known) {
      b.n().value = PrsValue{};
      b.n().nullFlag = 1;
      return SQL_MSG_OK;
    }
    return SetNull(b, target);
  }
  if (!known) return SQL_MSG_NOT_SUPPORTED;
  ClientValue v;
  if (const MsgNumber rc = ReadClient(cType, buffer, length, v)) return rc;
  // Texts end at a NUL everywhere after this point, so a text holding one
  // would be stored cut short (or empty) without a word: refused whole.
  // Bytes into a BINARY marker may hold any byte.
  if ((v.kind == Kind::Text || (v.kind == Kind::Bytes && target == Target::Char)) && v.length > 0 &&
      std::memchr(v.bytes, '\0', v.length) != nullptr) {
    char number[8];
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(b.n().op.parameter.number));
    arg.set(number);
    return SQL_MSG_NUL_IN_TEXT;
  }
  switch (target) {
    case Target::Char:
      return ToChar(b, v);
    case Target::Numeric:
      return ToNumeric(b, v);
    case Target::Number:
      return ToNumber(b, v);
    case Target::Binary:
      return ToBinary(b, v);
    default:
      return ToDateTime(b, v, target);
  }
}

}  // namespace sql
