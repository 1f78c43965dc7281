// Tests of the conversion to client C types and of the number texts.
//
// Every conversion writes into a buffer pre-filled with a marker byte, so each
// check sees both what was written and that nothing beyond it was touched.
#include "odbc/drv_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "odbc/drv_msg.h"

namespace odbc {
namespace {

// The regional decimal separator is read once per process; fix it to "," for
// this program before anything asks for it.
const bool kSeparatorSet = (setenv("VELDR_DECIMAL_SEPARATOR", ",", 1), true);

// Larger than the default buffer length of 40 that Convert announces, so a write past the
// announced end still lands in marker bytes and is seen.
constexpr std::size_t kBufferSize = 64;
// Non-zero, so that a cleared target or a lone NUL shows up as a write and cannot be mistaken for
// an untouched byte.
constexpr char kFill = '\xCD';
// A value that no conversion reports: real lengths are zero or more and SQL_NULL_DATA is -1.
// Finding it after a call proves that no length was stored.
constexpr SQLLEN kUntouched = -777;

// The list ExpectOthersRefused walks through, so a C type missing here is not covered by that
// check. SQL_C_WCHAR is left out; the NULL and refusal tests name it themselves.
constexpr SQLSMALLINT kAllCTypes[] = {
    SQL_C_UTINYINT, SQL_C_STINYINT, SQL_C_TINYINT,   SQL_C_BIT,    SQL_C_ULONG, SQL_C_USHORT,
    SQL_C_SLONG,    SQL_C_LONG,     SQL_C_SSHORT,    SQL_C_SHORT,  SQL_C_FLOAT, SQL_C_DOUBLE,
    SQL_C_DATE,     SQL_C_TIME,     SQL_C_TIMESTAMP, SQL_C_BINARY, SQL_C_CHAR,  SQL_C_DEFAULT};

// Gives the bytes of a value as they lie in memory, so expected values compare equal in the host's
// own byte order. The type sets the width: B<std::int16_t>(200) is two bytes, while a plain B(200)
// would be the four of an int. Types with padding do not belong here, because padding bytes would
// be compared too.
template <class T>
std::string B(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
// Built from an iterator range, so zero bytes are kept and the length is the number of bytes
// listed.
std::string Hex(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}
// A text as SQL_C_CHAR writes it: the characters and a NUL.
std::string Txt(const std::string& s) { return s + '\0'; }

// Holds everything one call can change, so that a test can check the result code, the indicator,
// the read position and the memory together.
struct Result {
  std::uint16_t rc;
  SQLLEN length;
  // Goes in as the start position and comes back as the position after the call. Passing it to the
  // next Convert reads the next piece.
  std::int32_t offset;
  std::string buffer;
};

// Runs one conversion on a freshly filled buffer, so in a read by pieces each Result shows just
// the bytes of its own call. The default length of 40 holds the longest text in the tables, 23
// characters and a NUL. With withBuffer false the value pointer is null, but the length pointer is
// still passed.
Result Convert(SQLSMALLINT sqlType, int isUnsigned, const void* source, std::int32_t sourceLength,
               SQLSMALLINT cType, SQLLEN bufferLength = 40, std::int32_t offset = 0,
               bool withBuffer = true) {
  Result r{0, kUntouched, offset, std::string(kBufferSize, kFill)};
  r.rc = DRV_ConvertToC(sqlType, isUnsigned, source, sourceLength, &r.offset, cType,
                        withBuffer ? r.buffer.data() : nullptr, bufferLength, &r.length);
  return r;
}

// The buffer starts with `bytes` and is untouched after them.
void ExpectWritten(const Result& r, const std::string& bytes, const std::string& label) {
  // With empty `bytes` this comparison holds trivially and the loop below starts at byte 0, so
  // passing "" asserts that nothing at all was written.
  EXPECT_EQ(r.buffer.substr(0, bytes.size()), bytes) << label;
  for (std::size_t k = bytes.size(); k < r.buffer.size(); ++k) {
    if (r.buffer[k] != kFill) {
      // Reports the first stray byte and stops; otherwise one overrun could give dozens of
      // failures for the same cause.
      ADD_FAILURE() << label << ": byte " << k << " written";
      break;
    }
  }
}

// One row of a per-source table: the C type, the result, what is written
// and the length stored. A failure writes nothing and stores no length.
struct Case {
  // Also serves as the key by which ExpectOthersRefused finds the types to skip.
  SQLSMALLINT cType;
  std::uint16_t rc;
  // Bytes expected at the start of the buffer; the rest must still hold the marker. Text rows
  // include their NUL here, although `length` does not count it.
  std::string bytes;
  SQLLEN length;
};

// Fits refusals of a real value. A refused NULL does store SQL_NULL_DATA, so that row in
// ConvertNull is written out in full.
Case Fail(SQLSMALLINT cType, std::uint16_t rc) { return {cType, rc, "", kUntouched}; }

// Runs each row from offset 0 with the default buffer. The checks are non-fatal, so one failing
// row does not hide the ones after it; the label tells which source and C type failed.
void RunTable(const char* name, SQLSMALLINT sqlType, int isUnsigned, const void* source,
              std::int32_t sourceLength, const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    const std::string label = std::string(name) + " to C type " + std::to_string(k.cType);
    const Result r = Convert(sqlType, isUnsigned, source, sourceLength, k.cType);
    EXPECT_EQ(r.rc, k.rc) << label;
    EXPECT_EQ(r.length, k.length) << label;
    ExpectWritten(r, k.bytes, label);
  }
}

// Every C type that the table does not name must be refused with 1009.
void ExpectOthersRefused(const char* name, SQLSMALLINT sqlType, const void* source,
                         std::int32_t sourceLength, const std::vector<Case>& cases) {
  // Only the cType of each case is used here, not its result or bytes. A caller can therefore
  // exempt a type by adding a row with dummy values, as ConvertTime does.
  for (SQLSMALLINT c : kAllCTypes) {
    bool listed = false;
    for (const Case& k : cases) listed = listed || k.cType == c;
    if (listed) continue;
    const Result r = Convert(sqlType, 0, source, sourceLength, c);
    EXPECT_EQ(r.rc, DRV_MSG_CONVERSION_ERROR) << name << " to C type " << c;
    ExpectWritten(r, "", name);
  }
}

// In the per-type tables a T row still delivers a value that lost its fraction, so it carries
// bytes and a length. R and X rows write nothing.
const std::uint16_t T = DRV_MSG_DATA_TRUNCATED;
const std::uint16_t R = DRV_MSG_OUT_OF_RANGE;
const std::uint16_t X = DRV_MSG_CONVERSION_ERROR;

// ---- Integer sources -----------------------------------------------------------------

TEST(ConvertBit, EveryCType) {
  const unsigned char bit = 5;  // any non-zero byte is 1
  // The source byte is reduced to 0 or 1 even for SQL_C_BINARY and SQL_C_DEFAULT: they give 01,
  // not the raw 05.
  const std::vector<Case> cases = {
      {SQL_C_UTINYINT, 0, B<std::uint8_t>(1), 1},
      {SQL_C_STINYINT, 0, B<std::int8_t>(1), 1},
      {SQL_C_TINYINT, 0, B<std::int8_t>(1), 1},
      {SQL_C_BIT, 0, B<std::uint8_t>(1), 1},
      {SQL_C_ULONG, 0, B<std::uint32_t>(1), 4},
      {SQL_C_USHORT, 0, B<std::uint16_t>(1), 2},
      {SQL_C_SLONG, 0, B<std::int32_t>(1), 4},
      {SQL_C_LONG, 0, B<std::int32_t>(1), 4},
      {SQL_C_SSHORT, 0, B<std::int16_t>(1), 2},
      {SQL_C_SHORT, 0, B<std::int16_t>(1), 2},
      {SQL_C_FLOAT, 0, B(1.0f), 4},
      {SQL_C_DOUBLE, 0, B(1.0), 8},
      {SQL_C_BINARY, 0, B<std::uint8_t>(1), 1},
      {SQL_C_DEFAULT, 0, B<std::uint8_t>(1), 1},
      {SQL_C_CHAR, 0, Txt("1"), 1},
      Fail(SQL_C_DATE, X),
      Fail(SQL_C_TIME, X),
      Fail(SQL_C_TIMESTAMP, X),
  };
  RunTable("BIT 5", SQL_BIT, 0, &bit, 1, cases);
  const unsigned char zero = 0;
  RunTable("BIT 0", SQL_BIT, 0, &zero, 1,
           {{SQL_C_CHAR, 0, Txt("0"), 1}, {SQL_C_DOUBLE, 0, B(0.0), 8}});
}

// A negative value is refused by the unsigned targets instead of wrapping round, while
// SQL_C_BINARY and SQL_C_DEFAULT copy the raw byte: -5 is 256 - 5 = 251, or 0xFB.
TEST(ConvertTinyInt, EveryCTypeSignedAndUnsigned) {
  const signed char minus5 = -5;
  const std::vector<Case> cases = {
      Fail(SQL_C_UTINYINT, R),
      {SQL_C_STINYINT, 0, B<std::int8_t>(-5), 1},
      {SQL_C_TINYINT, 0, B<std::int8_t>(-5), 1},
      Fail(SQL_C_BIT, R),
      Fail(SQL_C_ULONG, R),
      Fail(SQL_C_USHORT, R),
      {SQL_C_SLONG, 0, B<std::int32_t>(-5), 4},
      {SQL_C_LONG, 0, B<std::int32_t>(-5), 4},
      {SQL_C_SSHORT, 0, B<std::int16_t>(-5), 2},
      {SQL_C_SHORT, 0, B<std::int16_t>(-5), 2},
      {SQL_C_FLOAT, 0, B(-5.0f), 4},
      {SQL_C_DOUBLE, 0, B(-5.0), 8},
      {SQL_C_BINARY, 0, Hex({0xFB}), 1},
      {SQL_C_DEFAULT, 0, Hex({0xFB}), 1},
      {SQL_C_CHAR, 0, Txt("-5"), 2},
      Fail(SQL_C_DATE, X),
      Fail(SQL_C_TIME, X),
      Fail(SQL_C_TIMESTAMP, X),
  };
  RunTable("TINYINT -5", SQL_TINYINT, 0, &minus5, 1, cases);

  const unsigned char u200 = 200;
  // The unsigned flag decides how the same byte is read. Taken as signed, 200 would be -56 and
  // would fit SQL_C_STINYINT; as unsigned it is above 127 and out of range there.
  RunTable("TINYINT unsigned 200", SQL_TINYINT, 1, &u200, 1,
           {{SQL_C_UTINYINT, 0, B<std::uint8_t>(200), 1},
            Fail(SQL_C_STINYINT, R),
            Fail(SQL_C_TINYINT, R),
            Fail(SQL_C_BIT, R),
            {SQL_C_ULONG, 0, B<std::uint32_t>(200), 4},
            {SQL_C_SSHORT, 0, B<std::int16_t>(200), 2},
            {SQL_C_DEFAULT, 0, Hex({200}), 1},
            {SQL_C_CHAR, 0, Txt("200"), 3}});
  const unsigned char one = 1;
  // SQL_C_BIT accepts an integer source by value: 1 fits, while the -5 and 200 above do not.
  RunTable("TINYINT 1", SQL_TINYINT, 0, &one, 1, {{SQL_C_BIT, 0, B<std::uint8_t>(1), 1}});
}

// -300 fits 16 bits but not 8, so the one-byte signed targets refuse it, and the unsigned ones
// refuse it for its sign whatever their width.
TEST(ConvertSmallInt, EveryCTypeSignedAndUnsigned) {
  const std::int16_t v = -300;
  const std::vector<Case> cases = {
      Fail(SQL_C_UTINYINT, R),
      Fail(SQL_C_STINYINT, R),
      Fail(SQL_C_TINYINT, R),
      Fail(SQL_C_BIT, R),
      Fail(SQL_C_ULONG, R),
      Fail(SQL_C_USHORT, R),
      {SQL_C_SLONG, 0, B<std::int32_t>(-300), 4},
      {SQL_C_LONG, 0, B<std::int32_t>(-300), 4},
      {SQL_C_SSHORT, 0, B<std::int16_t>(-300), 2},
      {SQL_C_SHORT, 0, B<std::int16_t>(-300), 2},
      {SQL_C_FLOAT, 0, B(-300.0f), 4},
      {SQL_C_DOUBLE, 0, B(-300.0), 8},
      {SQL_C_BINARY, 0, B(v), 2},
      {SQL_C_DEFAULT, 0, B(v), 2},
      {SQL_C_CHAR, 0, Txt("-300"), 4},
      Fail(SQL_C_DATE, X),
      Fail(SQL_C_TIME, X),
      Fail(SQL_C_TIMESTAMP, X),
  };
  RunTable("SMALLINT -300", SQL_SMALLINT, 0, &v, 2, cases);

  const std::uint16_t u = 40000;
  // 40000 is above 32767, the signed 16-bit limit, so SQL_C_SSHORT must refuse it. Read as signed,
  // the same two bytes would be -25536, which would show in the wider targets and in the text.
  RunTable("SMALLINT unsigned 40000", SQL_SMALLINT, 1, &u, 2,
           {Fail(SQL_C_SSHORT, R),
            Fail(SQL_C_SHORT, R),
            Fail(SQL_C_UTINYINT, R),
            {SQL_C_USHORT, 0, B<std::uint16_t>(40000), 2},
            {SQL_C_SLONG, 0, B<std::int32_t>(40000), 4},
            {SQL_C_ULONG, 0, B<std::uint32_t>(40000), 4},
            {SQL_C_DEFAULT, 0, B(u), 2},
            {SQL_C_CHAR, 0, Txt("40000"), 5}});
  const std::int16_t s200 = 200;
  // The value counts, not the width of the source: 200 lies in 0 to 255 but not in -128 to 127.
  RunTable("SMALLINT 200", SQL_SMALLINT, 0, &s200, 2,
           {{SQL_C_UTINYINT, 0, B<std::uint8_t>(200), 1}, Fail(SQL_C_STINYINT, R)});
}

// -70000 is outside 16 bits, so here the two-byte signed targets refuse as well and only the
// four-byte ones, the reals, the raw copies and the text remain.
TEST(ConvertInteger, EveryCTypeSignedAndUnsigned) {
  const std::int32_t v = -70000;
  const std::vector<Case> cases = {
      Fail(SQL_C_UTINYINT, R),
      Fail(SQL_C_STINYINT, R),
      Fail(SQL_C_TINYINT, R),
      Fail(SQL_C_BIT, R),
      Fail(SQL_C_ULONG, R),
      Fail(SQL_C_USHORT, R),
      {SQL_C_SLONG, 0, B<std::int32_t>(-70000), 4},
      {SQL_C_LONG, 0, B<std::int32_t>(-70000), 4},
      Fail(SQL_C_SSHORT, R),
      Fail(SQL_C_SHORT, R),
      {SQL_C_FLOAT, 0, B(-70000.0f), 4},
      {SQL_C_DOUBLE, 0, B(-70000.0), 8},
      {SQL_C_BINARY, 0, B(v), 4},
      {SQL_C_DEFAULT, 0, B(v), 4},
      {SQL_C_CHAR, 0, Txt("-70000"), 6},
      Fail(SQL_C_DATE, X),
      Fail(SQL_C_TIME, X),
      Fail(SQL_C_TIMESTAMP, X),
  };
  RunTable("INTEGER -70000", SQL_INTEGER, 0, &v, 4, cases);

  // 32-bit values keep their width in every text on a 64-bit host.
  const std::uint32_t u = 3000000000u;
  // Above 2147483647, so the signed target refuses it. If the unsigned flag were lost on the way,
  // the double and the text would show -1294967296.
  RunTable("INTEGER unsigned 3000000000", SQL_INTEGER, 1, &u, 4,
           {Fail(SQL_C_SLONG, R),
            {SQL_C_ULONG, 0, B<std::uint32_t>(3000000000u), 4},
            Fail(SQL_C_USHORT, R),
            {SQL_C_DOUBLE, 0, B(3000000000.0), 8},
            {SQL_C_CHAR, 0, Txt("3000000000"), 10}});
  // The magnitude 2147483648 has no positive 32-bit signed counterpart, so a text made by negating
  // the value in 32 bits would overflow.
  const std::int32_t minInt = std::numeric_limits<std::int32_t>::min();
  RunTable("INTEGER min", SQL_INTEGER, 0, &minInt, 4, {{SQL_C_CHAR, 0, Txt("-2147483648"), 11}});
  // The upper edge of the unsigned 16-bit range: it must pass there and fail in the signed type of
  // the same width.
  const std::int32_t u16max = 65535;
  RunTable("INTEGER 65535", SQL_INTEGER, 0, &u16max, 4,
           {{SQL_C_USHORT, 0, B<std::uint16_t>(65535), 2},
            Fail(SQL_C_SSHORT, R),
            Fail(SQL_C_UTINYINT, R)});
  // An unsigned source is not barred from signed targets. This is the largest value that still
  // fits.
  const std::uint32_t intMax = 2147483647u;
  RunTable("INTEGER unsigned 2147483647", SQL_INTEGER, 1, &intMax, 4,
           {{SQL_C_SLONG, 0, B<std::int32_t>(2147483647), 4}});
}

// ---- Real sources ---------------------------------------------------------------------

TEST(ConvertDouble, EveryCType) {
  // 3.5 is exact in both float and double, so the step down to SQL_C_FLOAT gives result 0. Integer
  // targets cut the fraction and report it; SQL_C_BIT refuses, because 3 is already outside 0 and
  // 1.
  const double v = 3.5;
  const std::vector<Case> cases = {
      {SQL_C_UTINYINT, T, B<std::uint8_t>(3), 1},
      {SQL_C_STINYINT, T, B<std::int8_t>(3), 1},
      {SQL_C_TINYINT, T, B<std::int8_t>(3), 1},
      Fail(SQL_C_BIT, R),
      {SQL_C_ULONG, T, B<std::uint32_t>(3), 4},
      {SQL_C_USHORT, T, B<std::uint16_t>(3), 2},
      {SQL_C_SLONG, T, B<std::int32_t>(3), 4},
      {SQL_C_LONG, T, B<std::int32_t>(3), 4},
      {SQL_C_SSHORT, T, B<std::int16_t>(3), 2},
      {SQL_C_SHORT, T, B<std::int16_t>(3), 2},
      {SQL_C_FLOAT, 0, B(3.5f), 4},
      {SQL_C_DOUBLE, 0, B(3.5), 8},
      {SQL_C_BINARY, 0, B(3.5), 8},
      {SQL_C_DEFAULT, 0, B(3.5), 8},
      {SQL_C_CHAR, 0, Txt("3.5"), 3},
      Fail(SQL_C_DATE, X),
      Fail(SQL_C_TIME, X),
      Fail(SQL_C_TIMESTAMP, X),
  };
  RunTable("DOUBLE 3.5", SQL_DOUBLE, 0, &v, 8, cases);
  // SQL_FLOAT sources are eight-byte doubles here, like SQL_DOUBLE; the four-byte float is
  // SQL_REAL, tested below.
  RunTable("FLOAT 3.5", SQL_FLOAT, 0, &v, 8, cases);
}

TEST(ConvertDouble, RangesTruncationAndText) {
  struct Row {
    double v;
    SQLSMALLINT cType;
    std::uint16_t rc;
    std::string bytes;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Fractions are cut towards zero, so -3.5 gives -3. The two ends of a range differ: -0.5 is
  // refused by an unsigned type although it would cut to 0, while 65535.9 passes as 65535 and only
  // 65536.0 is too large. NaN is out of range, and so is 1e39, as a float ends near 3.4e38. Texts
  // keep six decimals without trailing zeros and use a point, even though this program sets the
  // regional separator to a comma.
  const Row rows[] = {
      {-3.5, SQL_C_SLONG, T, B<std::int32_t>(-3)},
      {-0.5, SQL_C_USHORT, R, ""},
      {65535.9, SQL_C_USHORT, T, B<std::uint16_t>(65535)},
      {65536.0, SQL_C_USHORT, R, ""},
      {4294967295.0, SQL_C_ULONG, 0, B<std::uint32_t>(4294967295u)},
      {4294967296.0, SQL_C_ULONG, R, ""},
      {-2147483648.0, SQL_C_SLONG, 0, B<std::int32_t>(std::numeric_limits<std::int32_t>::min())},
      {2147483648.0, SQL_C_SLONG, R, ""},
      {-128.0, SQL_C_STINYINT, 0, B<std::int8_t>(-128)},
      {-129.0, SQL_C_STINYINT, R, ""},
      {1.0, SQL_C_BIT, 0, B<std::uint8_t>(1)},
      {0.25, SQL_C_BIT, T, B<std::uint8_t>(0)},
      {-1.0, SQL_C_BIT, R, ""},
      {nan, SQL_C_SLONG, R, ""},
      {1e39, SQL_C_FLOAT, R, ""},
      {-1e39, SQL_C_FLOAT, R, ""},
      {1.25, SQL_C_CHAR, 0, Txt("1.25")},
      {100.0, SQL_C_CHAR, 0, Txt("100")},
      {-0.5, SQL_C_CHAR, 0, Txt("-0.5")},
      {0.1234567, SQL_C_CHAR, 0, Txt("0.123457")},
  };
  for (const Row& row : rows) {
    const std::string label = std::to_string(row.v) + " to C type " + std::to_string(row.cType);
    const Result r = Convert(SQL_DOUBLE, 0, &row.v, 8, row.cType);
    EXPECT_EQ(r.rc, row.rc) << label;
    ExpectWritten(r, row.bytes, label);
  }
}

// The indicator gives what was left before the call, not what was copied, so it shrinks as the
// offset grows: 5, then 5 - 2 = 3, then 5 - 4 = 1.
TEST(ConvertDouble, TextReportsFullLengthAndReadsInPieces) {
  // 12345.0 into a buffer of 3: "12", the full length, 1002; then the rest.
  const double v = 12345.0;
  std::int32_t offset = 0;
  Result r = Convert(SQL_DOUBLE, 0, &v, 8, SQL_C_CHAR, 3, offset);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 5);
  ExpectWritten(r, Txt("12"), "piece 1");
  // r.offset is copied into the argument before r is replaced, so each call goes on where the last
  // one stopped.
  r = Convert(SQL_DOUBLE, 0, &v, 8, SQL_C_CHAR, 3, r.offset);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 3);
  ExpectWritten(r, Txt("34"), "piece 2");
  r = Convert(SQL_DOUBLE, 0, &v, 8, SQL_C_CHAR, 3, r.offset);
  // The last digit and its NUL need two bytes of the three, so nothing is cut and the result drops
  // from 1002 to 0.
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.length, 1);
  ExpectWritten(r, Txt("5"), "piece 3");

  // The largest doubles have hundreds of digits; the length says so.
  const double huge = 1e300;
  r = Convert(SQL_DOUBLE, 0, &huge, 8, SQL_C_CHAR, 32);
  EXPECT_EQ(r.rc, T);
  // 1 followed by 300 places makes 301 digits, counted in full although only 31 fit the buffer.
  EXPECT_EQ(r.length, 301);
  EXPECT_EQ(r.buffer.substr(0, 4), "1000");
  // The NUL takes the last of the 32 announced bytes.
  EXPECT_EQ(r.buffer[31], '\0');
  // The first 32 bytes are compared with themselves, so the point of this check is the bytes after
  // them. The later digits are not pinned down, as 1e300 has no exact double and they need not be
  // zeros.
  ExpectWritten(r, r.buffer.substr(0, 32), "huge");
}

// The source is a four-byte float, so SQL_C_BINARY and SQL_C_DEFAULT give four bytes here and not
// the eight of a DOUBLE. 2.5 is exact, so widening it to SQL_C_DOUBLE changes nothing.
TEST(ConvertReal, EveryCType) {
  const float v = 2.5f;
  const std::vector<Case> cases = {
      {SQL_C_UTINYINT, T, B<std::uint8_t>(2), 1},
      {SQL_C_STINYINT, T, B<std::int8_t>(2), 1},
      {SQL_C_TINYINT, T, B<std::int8_t>(2), 1},
      Fail(SQL_C_BIT, R),
      {SQL_C_ULONG, T, B<std::uint32_t>(2), 4},
      {SQL_C_USHORT, T, B<std::uint16_t>(2), 2},
      {SQL_C_SLONG, T, B<std::int32_t>(2), 4},
      {SQL_C_LONG, T, B<std::int32_t>(2), 4},
      {SQL_C_SSHORT, T, B<std::int16_t>(2), 2},
      {SQL_C_SHORT, T, B<std::int16_t>(2), 2},
      {SQL_C_FLOAT, 0, B(2.5f), 4},
      {SQL_C_DOUBLE, 0, B(2.5), 8},
      {SQL_C_BINARY, 0, B(2.5f), 4},
      {SQL_C_DEFAULT, 0, B(2.5f), 4},
      {SQL_C_CHAR, 0, Txt("2.5"), 3},
      Fail(SQL_C_DATE, X),
      Fail(SQL_C_TIME, X),
      Fail(SQL_C_TIMESTAMP, X),
  };
  RunTable("REAL 2.5", SQL_REAL, 0, &v, 4, cases);
}

// ---- Text sources ---------------------------------------------------------------------

TEST(ConvertText, EveryCType) {
  // Ten characters with their spaces. Number targets skip the blanks, and the zero decimals lose
  // nothing, so the result is 0 and not 1002. SQL_C_CHAR and SQL_C_BINARY keep all ten; only
  // SQL_C_CHAR adds a NUL.
  const char* text = "  -12.00  ";
  const std::vector<Case> cases = {
      Fail(SQL_C_UTINYINT, R),
      {SQL_C_STINYINT, 0, B<std::int8_t>(-12), 1},
      {SQL_C_TINYINT, 0, B<std::int8_t>(-12), 1},
      Fail(SQL_C_BIT, R),
      Fail(SQL_C_ULONG, R),
      Fail(SQL_C_USHORT, R),
      {SQL_C_SLONG, 0, B<std::int32_t>(-12), 4},
      {SQL_C_LONG, 0, B<std::int32_t>(-12), 4},
      {SQL_C_SSHORT, 0, B<std::int16_t>(-12), 2},
      {SQL_C_SHORT, 0, B<std::int16_t>(-12), 2},
      {SQL_C_FLOAT, 0, B(-12.0f), 4},
      {SQL_C_DOUBLE, 0, B(-12.0), 8},
      {SQL_C_BINARY, 0, std::string(text), 10},
      {SQL_C_CHAR, 0, Txt(text), 10},
      {SQL_C_DEFAULT, 0, Txt(text), 10},
      Fail(SQL_C_DATE, X),
      Fail(SQL_C_TIME, X),
      Fail(SQL_C_TIMESTAMP, X),
  };
  // NUMERIC, DECIMAL and BIGINT values reach the conversion as text, so they must behave exactly
  // like the character types.
  for (SQLSMALLINT sqlType :
       {SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR, SQL_NUMERIC, SQL_DECIMAL, SQL_BIGINT}) {
    RunTable(("text type " + std::to_string(sqlType)).c_str(), sqlType, 0, text, SQL_NTS, cases);
  }
  // An explicit length counts, SQL_NTS or not.
  RunTable("text 123 of 12345", SQL_CHAR, 0, "12345", 3,
           {{SQL_C_SLONG, 0, B<std::int32_t>(123), 4}, {SQL_C_CHAR, 0, Txt("123"), 3}});
}

TEST(ConvertText, NumbersDatesAndTimes) {
  struct Row {
    const char* text;
    SQLSMALLINT cType;
    std::uint16_t rc;
    std::string bytes;
  };
  // The syntax of a number is checked before its range: exponents are not accepted, so "1e39" is
  // an assignment error, while the same kind of size written out in digits is out of range. Blank
  // texts count as 0. A comma is refused even though it is this program's regional separator.
  // Unlike a DOUBLE of 65535.9, "255.5" is not cut to fit. Missing seconds become 0, and a half
  // second becomes 500000000 billionths. A date alone is no timestamp text, although a DATE source
  // does convert.
  const Row rows[] = {
      {"12.5", SQL_C_SSHORT, T, B<std::int16_t>(12)},
      {"12.000", SQL_C_SLONG, 0, B<std::int32_t>(12)},
      {"-12.5", SQL_C_SLONG, T, B<std::int32_t>(-12)},
      {"+7", SQL_C_UTINYINT, 0, B<std::uint8_t>(7)},
      {"", SQL_C_SLONG, 0, B<std::int32_t>(0)},
      {"   ", SQL_C_DOUBLE, 0, B(0.0)},
      {".5", SQL_C_DOUBLE, 0, B(0.5)},
      {"5.", SQL_C_DOUBLE, 0, B(5.0)},
      {"4294967295", SQL_C_ULONG, 0, B<std::uint32_t>(4294967295u)},
      {"4294967296", SQL_C_ULONG, R, ""},
      {"70000", SQL_C_SSHORT, R, ""},
      {"255.5", SQL_C_UTINYINT, R, ""},  // text bounds hold for the whole value
      {"0.5", SQL_C_BIT, T, B<std::uint8_t>(0)},
      {"1e3", SQL_C_SSHORT, DRV_MSG_ASSIGNMENT_ERROR, ""},
      {"1,5", SQL_C_DOUBLE, DRV_MSG_ASSIGNMENT_ERROR, ""},
      {"1.2.3", SQL_C_DOUBLE, DRV_MSG_ASSIGNMENT_ERROR, ""},
      {"12 3", SQL_C_SLONG, DRV_MSG_ASSIGNMENT_ERROR, ""},
      {"abc", SQL_C_SLONG, DRV_MSG_ASSIGNMENT_ERROR, ""},
      {"1e39", SQL_C_FLOAT, DRV_MSG_ASSIGNMENT_ERROR, ""},
      {"400000000000000000000000000000000000000", SQL_C_FLOAT, R, ""},
      {"1999-12-31", SQL_C_DATE, 0, B(DATE_STRUCT{1999, 12, 31})},
      {"{d '1999-12-31'}", SQL_C_DATE, 0, B(DATE_STRUCT{1999, 12, 31})},
      {"1999-02-29", SQL_C_DATE, X, ""},
      {"10:30 pm", SQL_C_TIME, 0, B(TIME_STRUCT{22, 30, 0})},
      {"25:00:00", SQL_C_TIME, X, ""},
      {"1999-12-31 23:59:59.5", SQL_C_TIMESTAMP, 0,
       B(TIMESTAMP_STRUCT{1999, 12, 31, 23, 59, 59, 500000000})},
      {"1999-12-31", SQL_C_TIMESTAMP, X, ""},
  };
  for (const Row& row : rows) {
    const std::string label =
        std::string("\"") + row.text + "\" to C type " + std::to_string(row.cType);
    const Result r = Convert(SQL_VARCHAR, 0, row.text, SQL_NTS, row.cType);
    EXPECT_EQ(r.rc, row.rc) << label;
    ExpectWritten(r, row.bytes, label);
  }
  // A huge number text is out of range, not an infinity.
  const std::string big = "1" + std::string(400, '0');
  // 1 followed by 400 zeros is beyond the largest double, which is near 1.8e308.
  EXPECT_EQ(Convert(SQL_CHAR, 0, big.c_str(), SQL_NTS, SQL_C_DOUBLE).rc, R);
  const std::string tiny = "0." + std::string(400, '0') + "1";
  // Too small for a double, this becomes plain 0.0 with result 0; the loss is not reported as
  // truncation.
  const Result r = Convert(SQL_CHAR, 0, tiny.c_str(), SQL_NTS, SQL_C_DOUBLE);
  EXPECT_EQ(r.rc, 0);
  ExpectWritten(r, B(0.0), "tiny");
}

// The empty escape acts like a NULL value even though the source is a real text: the six bytes of
// the DATE_STRUCT are cleared and the indicator tells the caller.
TEST(ConvertText, EmptyDateEscapeIsNull) {
  const Result r = Convert(SQL_CHAR, 0, "{d ''}", SQL_NTS, SQL_C_DATE);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.length, SQL_NULL_DATA);
  ExpectWritten(r, std::string(6, '\0'), "{d ''}");
}

TEST(ConvertText, CharInPieces) {
  // "abc" into a buffer of 2: "a", "b", "c", each reporting what was left.
  const char* labels[] = {"a", "b", "c"};
  std::int32_t offset = 0;
  // A buffer of 2 holds one character and the NUL, so three calls are needed and the lengths run
  // 3, 2, 1. Only the last call leaves nothing behind and gives 0.
  for (int k = 0; k < 3; ++k) {
    const Result r = Convert(SQL_CHAR, 0, "abc", 3, SQL_C_CHAR, 2, offset);
    EXPECT_EQ(r.rc, k < 2 ? T : 0) << k;
    EXPECT_EQ(r.length, 3 - k) << k;
    ExpectWritten(r, Txt(labels[k]), labels[k]);
    offset = r.offset;
  }
  // The offset ends at the text length, which the call below needs to recognise that all was read.
  EXPECT_EQ(offset, 3);
  // After the last piece: an empty text, length 0.
  const Result after = Convert(SQL_CHAR, 0, "abc", 3, SQL_C_CHAR, 2, offset);
  EXPECT_EQ(after.rc, 0);
  EXPECT_EQ(after.length, 0);
  ExpectWritten(after, Txt(""), "after");
}

TEST(ConvertText, BinaryInPieces) {
  // Binary pieces carry no NUL, so a buffer of 4 takes four bytes where SQL_C_CHAR would take
  // three characters.
  Result r = Convert(SQL_CHAR, 0, "abcdef", SQL_NTS, SQL_C_BINARY, 4);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 6);
  ExpectWritten(r, "abcd", "binary piece 1");
  r = Convert(SQL_CHAR, 0, "abcdef", SQL_NTS, SQL_C_BINARY, 4, r.offset);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.length, 2);
  ExpectWritten(r, "ef", "binary piece 2");
}

TEST(ConvertText, BuffersOfLengthZeroAndOne) {
  // Length 0: nothing written, full length, truncation, offset unchanged.
  Result r = Convert(SQL_CHAR, 0, "abc", SQL_NTS, SQL_C_CHAR, 0, 1);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 2);
  EXPECT_EQ(r.offset, 1);
  ExpectWritten(r, "", "char 0");
  // Length 1: only the NUL.
  r = Convert(SQL_CHAR, 0, "abc", SQL_NTS, SQL_C_CHAR, 1);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 3);
  // Writing the NUL alone does not move the offset, so repeating the call with a buffer of 1 gets
  // no further.
  EXPECT_EQ(r.offset, 0);
  ExpectWritten(r, Txt(""), "char 1");
  // An empty text fits a buffer of 1.
  r = Convert(SQL_CHAR, 0, "", SQL_NTS, SQL_C_CHAR, 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.length, 0);
  ExpectWritten(r, Txt(""), "empty 1");
  // Binary: length 0 takes nothing, length 1 one byte; negative is 0.
  r = Convert(SQL_CHAR, 0, "abc", SQL_NTS, SQL_C_BINARY, 0);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 3);
  ExpectWritten(r, "", "binary 0");
  // A negative length must not be turned into a huge unsigned count, which would copy the whole
  // text.
  r = Convert(SQL_CHAR, 0, "abc", SQL_NTS, SQL_C_BINARY, -4);
  EXPECT_EQ(r.rc, T);
  ExpectWritten(r, "", "binary -4");
  r = Convert(SQL_CHAR, 0, "abc", SQL_NTS, SQL_C_BINARY, 1);
  EXPECT_EQ(r.rc, T);
  ExpectWritten(r, "a", "binary 1");
  // Numbers and dates as text follow the same rule.
  const std::int32_t n = 42;
  r = Convert(SQL_INTEGER, 0, &n, 4, SQL_C_CHAR, 1);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 2);
  ExpectWritten(r, Txt(""), "integer 1");
  const DATE_STRUCT d{1999, 12, 31};
  // The date text has ten characters, and that length is reported even though none of them is
  // delivered.
  r = Convert(SQL_DATE, 0, &d, 6, SQL_C_CHAR, 0);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 10);
  ExpectWritten(r, "", "date 0");
  // Fixed-size types ignore the buffer length.
  r = Convert(SQL_INTEGER, 0, &n, 4, SQL_C_SLONG, 0);
  EXPECT_EQ(r.rc, 0);
  ExpectWritten(r, B<std::int32_t>(42), "integer fixed");
}

TEST(ConvertText, NoBufferReportsLengthOnly) {
  // Without a buffer the length is still reported and the offset stays.
  Result r = Convert(SQL_CHAR, 0, "abcdef", SQL_NTS, SQL_C_CHAR, 4, 0, false);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 6);
  EXPECT_EQ(r.offset, 0);
  // Text sources are still checked.
  r = Convert(SQL_CHAR, 0, "x1", SQL_NTS, SQL_C_SLONG, 0, 0, false);
  EXPECT_EQ(r.rc, DRV_MSG_ASSIGNMENT_ERROR);
  r = Convert(SQL_CHAR, 0, "17", SQL_NTS, SQL_C_SLONG, 0, 0, false);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.length, 4);
}

TEST(ConvertNoBuffer, FixedSizeStoresReportTheirSizeUnchecked) {
  // Without a value pointer a fixed-size store reports its size and result 0,
  // even where a buffer would have given out of range or a lost fraction.
  const std::int32_t big = 1048576;
  const std::int32_t minus = -70000;
  const double fraction = 3.5;
  const double huge = 1e39;
  const signed char minus5 = -5;
  const unsigned char bit = 1;
  const DATE_STRUCT d{1999, 12, 31};
  const TIMESTAMP_STRUCT ts{1999, 12, 31, 23, 59, 59, 0};
  struct Row {
    const char* label;
    SQLSMALLINT sqlType;
    const void* source;
    std::int32_t sourceLength;
    SQLSMALLINT cType;
    SQLLEN length;
  };
  // Each length is the size of the target, not of the source: a six-byte DATE reports 16 as a
  // timestamp, and a 16-byte TIMESTAMP reports 6 as a time. With a buffer, 1048576 to SSHORT or
  // 1e39 to FLOAT would be out of range.
  const Row rows[] = {
      {"INTEGER 1048576 to SSHORT", SQL_INTEGER, &big, 4, SQL_C_SSHORT, 2},
      {"INTEGER -70000 to ULONG", SQL_INTEGER, &minus, 4, SQL_C_ULONG, 4},
      {"INTEGER 1048576 to BIT", SQL_INTEGER, &big, 4, SQL_C_BIT, 1},
      {"INTEGER to DEFAULT", SQL_INTEGER, &big, 4, SQL_C_DEFAULT, 4},
      {"TINYINT -5 to UTINYINT", SQL_TINYINT, &minus5, 1, SQL_C_UTINYINT, 1},
      {"DOUBLE 3.5 to SLONG", SQL_DOUBLE, &fraction, 8, SQL_C_SLONG, 4},
      {"DOUBLE 1e39 to FLOAT", SQL_DOUBLE, &huge, 8, SQL_C_FLOAT, 4},
      {"DOUBLE 1e39 to USHORT", SQL_DOUBLE, &huge, 8, SQL_C_USHORT, 2},
      {"BIT to DEFAULT", SQL_BIT, &bit, 1, SQL_C_DEFAULT, 1},
      {"DATE to TIMESTAMP", SQL_DATE, &d, 6, SQL_C_TIMESTAMP, 16},
      {"TIMESTAMP to TIME", SQL_TIMESTAMP, &ts, 16, SQL_C_TIME, 6},
  };
  for (const Row& row : rows) {
    const Result r = Convert(row.sqlType, 0, row.source, row.sourceLength, row.cType, 40, 0, false);
    EXPECT_EQ(r.rc, 0) << row.label;
    EXPECT_EQ(r.length, row.length) << row.label;
    EXPECT_EQ(r.offset, 0) << row.label;
  }
  // Pairs that have no rule are still refused.
  EXPECT_EQ(Convert(SQL_DATE, 0, &d, 6, SQL_C_SLONG, 40, 0, false).rc, X);
  // SQL_C_BINARY goes by the piece rule: what is left, and whether it fits.
  Result r = Convert(SQL_INTEGER, 0, &big, 4, SQL_C_BINARY, 2, 0, false);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 4);
  EXPECT_EQ(r.offset, 0);
  r = Convert(SQL_INTEGER, 0, &big, 4, SQL_C_BINARY, 4, 0, false);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.length, 4);
}

TEST(ConvertFixedToBinary, NeverWritesPastTheBufferAndReadsInPieces) {
  // Every fixed-size source into SQL_C_BINARY buffers shorter than its value:
  // the first bytes, what was left, 1002; the next call the rest.
  const unsigned char bit = 1;
  const signed char tiny = -5;
  const std::int16_t small = -300;
  const std::int32_t integer = -70000;
  const float real = 2.5f;
  const double dbl = 3.5;
  const DATE_STRUCT d{1999, 12, 31};
  const TIME_STRUCT t{10, 30, 15};
  const TIMESTAMP_STRUCT ts{1999, 12, 31, 23, 59, 59, 500000000};
  struct Row {
    const char* label;
    SQLSMALLINT sqlType;
    const void* source;
    std::string bytes;  // the value as SQL_C_BINARY holds it
  };
  // The rows point at the locals above, so those must outlive the loops. The expected bytes are
  // built from the same variables and also supply the source length.
  const Row rows[] = {
      {"BIT", SQL_BIT, &bit, B<std::uint8_t>(1)},
      {"TINYINT", SQL_TINYINT, &tiny, B(tiny)},
      {"SMALLINT", SQL_SMALLINT, &small, B(small)},
      {"INTEGER", SQL_INTEGER, &integer, B(integer)},
      {"REAL", SQL_REAL, &real, B(real)},
      {"DOUBLE", SQL_DOUBLE, &dbl, B(dbl)},
      {"FLOAT", SQL_FLOAT, &dbl, B(dbl)},
      {"DATE", SQL_DATE, &d, B(d)},
      {"TIME", SQL_TIME, &t, B(t)},
      {"TIMESTAMP", SQL_TIMESTAMP, &ts, B(ts)},
  };
  for (const Row& row : rows) {
    const auto n = static_cast<std::int32_t>(row.bytes.size());
    // Tries each size too small for the value. One-byte sources such as BIT go through it once,
    // with size 0.
    for (std::int32_t size = 0; size < n; ++size) {
      const std::string label = std::string(row.label) + " into " + std::to_string(size);
      Result r = Convert(row.sqlType, 0, row.source, n, SQL_C_BINARY, size);
      EXPECT_EQ(r.rc, T) << label;
      EXPECT_EQ(r.length, n) << label;
      // A short buffer is filled completely, so the offset moves by exactly its size.
      EXPECT_EQ(r.offset, size) << label;
      ExpectWritten(r, row.bytes.substr(0, static_cast<std::size_t>(size)), label);
      // A buffer of 0 never moves the offset, so the reading loop below would not end.
      if (size == 0) continue;
      std::string got = r.buffer.substr(0, static_cast<std::size_t>(size));
      // Result 1002 means that more is to come. An INTEGER with size 3 gives three bytes above,
      // then one round here with left 1 and took 1, which returns 0 and ends the loop.
      while (r.rc == T) {
        // Taken before the call, because r, and with it the old offset, is replaced by the next
        // line.
        const std::int32_t left = n - r.offset;
        r = Convert(row.sqlType, 0, row.source, n, SQL_C_BINARY, size, r.offset);
        EXPECT_EQ(r.length, left) << label;
        const std::int32_t took = left < size ? left : size;
        // got.size() is the number of bytes already collected, and so the position of this piece
        // within the value.
        ExpectWritten(r, row.bytes.substr(got.size(), static_cast<std::size_t>(took)), label);
        got += r.buffer.substr(0, static_cast<std::size_t>(took));
      }
      EXPECT_EQ(got, row.bytes) << label;
    }
    // A buffer that holds the value takes it whole; a negative one nothing.
    Result r = Convert(row.sqlType, 0, row.source, n, SQL_C_BINARY, n);
    EXPECT_EQ(r.rc, 0) << row.label;
    ExpectWritten(r, row.bytes, row.label);
    r = Convert(row.sqlType, 0, row.source, n, SQL_C_BINARY, -1);
    EXPECT_EQ(r.rc, T) << row.label;
    ExpectWritten(r, "", row.label);
  }
  // SQL_C_DEFAULT is a fixed-size C type: the buffer length does not count.
  const Result r = Convert(SQL_INTEGER, 0, &integer, 4, SQL_C_DEFAULT, 1);
  EXPECT_EQ(r.rc, 0);
  ExpectWritten(r, B(integer), "INTEGER to DEFAULT");
}

// ---- Binary sources -------------------------------------------------------------------

TEST(ConvertBinary, EveryCType) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x01};
  // The expected image of a fixed-size target: as many source bytes as fit, then zeros. padded(2)
  // is 0A FF, and padded(4) is 0A FF 01 00.
  auto padded = [&](std::size_t n) {
    std::string s(n, '\0');
    std::memcpy(s.data(), bytes, n < 3 ? n : 3);
    return s;
  };
  // Binary data is copied without being interpreted: SQL_C_BIT receives 0A unchanged, and dates
  // are not checked. Targets shorter than the three bytes still give result 0 and report their own
  // size, so the bytes left out are not announced. As text, each byte becomes two upper-case hex
  // digits.
  const std::vector<Case> cases = {
      {SQL_C_UTINYINT, 0, padded(1), 1},    {SQL_C_STINYINT, 0, padded(1), 1},
      {SQL_C_TINYINT, 0, padded(1), 1},     {SQL_C_BIT, 0, padded(1), 1},
      {SQL_C_ULONG, 0, padded(4), 4},       {SQL_C_USHORT, 0, padded(2), 2},
      {SQL_C_SLONG, 0, padded(4), 4},       {SQL_C_LONG, 0, padded(4), 4},
      {SQL_C_SSHORT, 0, padded(2), 2},      {SQL_C_SHORT, 0, padded(2), 2},
      {SQL_C_FLOAT, 0, padded(4), 4},       {SQL_C_DOUBLE, 0, padded(8), 8},
      {SQL_C_DATE, 0, padded(6), 6},        {SQL_C_TIME, 0, padded(6), 6},
      {SQL_C_TIMESTAMP, 0, padded(16), 16}, {SQL_C_BINARY, 0, padded(3), 3},
      {SQL_C_DEFAULT, 0, padded(3), 3},     {SQL_C_CHAR, 0, Txt("0AFF01"), 6},
  };
  for (SQLSMALLINT sqlType : {SQL_BINARY, SQL_VARBINARY, SQL_LONGVARBINARY}) {
    RunTable(("binary type " + std::to_string(sqlType)).c_str(), sqlType, 0, bytes, 3, cases);
  }
}

TEST(ConvertBinary, HexAndBytesInPieces) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x01};
  const char* pieces[] = {"0A", "FF", "01"};
  std::int32_t offset = 0;
  for (int k = 0; k < 3; ++k) {
    // Three bytes hold two digits and the NUL, so each call delivers one source byte. The lengths
    // count digits, not bytes: 6, 4, 2.
    const Result r = Convert(SQL_BINARY, 0, bytes, 3, SQL_C_CHAR, 3, offset);
    EXPECT_EQ(r.rc, k < 2 ? T : 0) << k;
    EXPECT_EQ(r.length, 6 - 2 * k) << k;
    ExpectWritten(r, Txt(pieces[k]), pieces[k]);
    offset = r.offset;
  }
  // An odd buffer splits a byte between its two digits.
  Result r = Convert(SQL_BINARY, 0, bytes, 3, SQL_C_CHAR, 2);
  ExpectWritten(r, Txt("0"), "odd 1");
  // Goes on in the middle of the first byte, at its second digit, so the offset of a hex text has
  // to count digits. Four bytes hold "AFF" and the NUL.
  r = Convert(SQL_BINARY, 0, bytes, 3, SQL_C_CHAR, 4, r.offset);
  ExpectWritten(r, Txt("AFF"), "odd 2");
  r = Convert(SQL_BINARY, 0, bytes, 3, SQL_C_CHAR, 0);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 6);
  ExpectWritten(r, "", "hex 0");

  // As raw bytes the same offset counts bytes: two are taken and one is left for the next call.
  r = Convert(SQL_VARBINARY, 0, bytes, 3, SQL_C_BINARY, 2);
  EXPECT_EQ(r.rc, T);
  EXPECT_EQ(r.length, 3);
  ExpectWritten(r, Hex({0x0A, 0xFF}), "bytes 1");
  r = Convert(SQL_VARBINARY, 0, bytes, 3, SQL_C_BINARY, 2, r.offset);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.length, 1);
  ExpectWritten(r, Hex({0x01}), "bytes 2");
}

// ---- Dates and times --------------------------------------------------------------------

TEST(ConvertDate, EveryCType) {
  const DATE_STRUCT d{1999, 12, 31};
  const std::vector<Case> cases = {
      {SQL_C_DATE, 0, B(d), 6},
      {SQL_C_BINARY, 0, B(d), 6},
      {SQL_C_DEFAULT, 0, B(d), 6},
      {SQL_C_TIMESTAMP, 0, B(TIMESTAMP_STRUCT{1999, 12, 31, 0, 0, 0, 0}), 16},
      {SQL_C_CHAR, 0, Txt("1999-12-31"), 10},
  };
  RunTable("DATE", SQL_DATE, 0, &d, 6, cases);
  ExpectOthersRefused("DATE", SQL_DATE, &d, 6, cases);
}

TEST(ConvertTime, EveryCTypeAndToday) {
  // Fixes the time zone, so that the test's idea of today does not depend on the host. tzset makes
  // the change take effect, since localtime_r need not read TZ again by itself.
  setenv("TZ", "UTC", 1);
  tzset();
  const TIME_STRUCT t{10, 30, 15};
  const std::vector<Case> cases = {
      {SQL_C_TIME, 0, B(t), 6},
      {SQL_C_BINARY, 0, B(t), 6},
      {SQL_C_DEFAULT, 0, B(t), 6},
      {SQL_C_CHAR, 0, Txt("10:30:15"), 8},
  };
  RunTable("TIME", SQL_TIME, 0, &t, 6, cases);
  std::vector<Case> listed = cases;
  // TIMESTAMP is allowed for a time, but its value depends on the clock and cannot stand in the
  // table. This row only keeps the refusal check from trying it; its other fields are not looked
  // at.
  listed.push_back({SQL_C_TIMESTAMP, 0, "", 0});
  ExpectOthersRefused("TIME", SQL_TIME, &t, 6, listed);

  // A time read as a timestamp carries today's date.
  auto today = [] {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, while the struct holds the calendar year and
    // months from 1.
    return TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(tm.tm_year + 1900),
                            static_cast<SQLUSMALLINT>(tm.tm_mon + 1),
                            static_cast<SQLUSMALLINT>(tm.tm_mday),
                            10,
                            30,
                            15,
                            0};
  };
  // Today is taken on both sides of the call, so the test still passes when midnight falls between
  // them: the result has to match one of the two.
  const TIMESTAMP_STRUCT before = today();
  const Result r = Convert(SQL_TIME, 0, &t, 6, SQL_C_TIMESTAMP);
  const TIMESTAMP_STRUCT after = today();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.length, 16);
  const std::string got = r.buffer.substr(0, 16);
  EXPECT_TRUE(got == B(before) || got == B(after));
  // The value was checked above; comparing it with itself leaves the check that nothing after its
  // 16 bytes was touched.
  ExpectWritten(r, got, "TIME to TIMESTAMP");
}

// A timestamp can be narrowed to its date or its time. The text shows the fraction as
// milliseconds, 500000000 billionths as ".500", which makes 10 + 1 + 12 = 23 characters.
TEST(ConvertTimestamp, EveryCType) {
  const TIMESTAMP_STRUCT ts{1999, 12, 31, 23, 59, 59, 500000000};
  const std::vector<Case> cases = {
      {SQL_C_TIMESTAMP, 0, B(ts), 16},
      {SQL_C_BINARY, 0, B(ts), 16},
      {SQL_C_DEFAULT, 0, B(ts), 16},
      {SQL_C_DATE, 0, B(DATE_STRUCT{1999, 12, 31}), 6},
      {SQL_C_TIME, 0, B(TIME_STRUCT{23, 59, 59}), 6},  // the fraction is dropped silently
      {SQL_C_CHAR, 0, Txt("1999-12-31 23:59:59.500"), 23},
  };
  RunTable("TIMESTAMP", SQL_TIMESTAMP, 0, &ts, 16, cases);
  ExpectOthersRefused("TIMESTAMP", SQL_TIMESTAMP, &ts, 16, cases);
}

// ---- NULL and refusals ------------------------------------------------------------------

TEST(ConvertNull, ClearsEachTargetAndStoresNullData) {
  // Non-zero, so the zeros expected below show that the target was cleared and the value not
  // copied.
  const std::int32_t v = 7;
  // Fixed-size targets are zeroed over their full width, SQL_C_CHAR gets just a NUL, and
  // SQL_C_BINARY is left alone. For the refused SQL_C_WCHAR the indicator is stored all the same,
  // unlike in refusals of real values.
  const std::vector<Case> cases = {
      {SQL_C_UTINYINT, 0, std::string(1, '\0'), SQL_NULL_DATA},
      {SQL_C_STINYINT, 0, std::string(1, '\0'), SQL_NULL_DATA},
      {SQL_C_TINYINT, 0, std::string(1, '\0'), SQL_NULL_DATA},
      {SQL_C_BIT, 0, std::string(1, '\0'), SQL_NULL_DATA},
      {SQL_C_ULONG, 0, std::string(4, '\0'), SQL_NULL_DATA},
      {SQL_C_SLONG, 0, std::string(4, '\0'), SQL_NULL_DATA},
      {SQL_C_LONG, 0, std::string(4, '\0'), SQL_NULL_DATA},
      {SQL_C_FLOAT, 0, std::string(4, '\0'), SQL_NULL_DATA},
      {SQL_C_USHORT, 0, std::string(2, '\0'), SQL_NULL_DATA},
      {SQL_C_SSHORT, 0, std::string(2, '\0'), SQL_NULL_DATA},
      {SQL_C_SHORT, 0, std::string(2, '\0'), SQL_NULL_DATA},
      {SQL_C_DOUBLE, 0, std::string(8, '\0'), SQL_NULL_DATA},
      {SQL_C_DATE, 0, std::string(6, '\0'), SQL_NULL_DATA},
      {SQL_C_TIME, 0, std::string(6, '\0'), SQL_NULL_DATA},
      {SQL_C_TIMESTAMP, 0, std::string(16, '\0'), SQL_NULL_DATA},
      {SQL_C_CHAR, 0, Txt(""), SQL_NULL_DATA},
      {SQL_C_BINARY, 0, "", SQL_NULL_DATA},
      {SQL_C_DEFAULT, 0, std::string(4, '\0'), SQL_NULL_DATA},  // INTEGER: SQL_C_LONG
      {SQL_C_WCHAR, X, "", SQL_NULL_DATA},
  };
  // NULL can be given in two ways, and either one is enough: the length SQL_NULL_DATA beside a
  // valid pointer, or a null pointer beside an ordinary length.
  RunTable("INTEGER NULL", SQL_INTEGER, 0, &v, SQL_NULL_DATA, cases);
  RunTable("INTEGER null pointer", SQL_INTEGER, 0, nullptr, 4, cases);

  // SQL_C_DEFAULT follows the SQL type; without one it is 1010.
  RunTable("TIMESTAMP NULL", SQL_TIMESTAMP, 0, nullptr, 0,
           {{SQL_C_DEFAULT, 0, std::string(16, '\0'), SQL_NULL_DATA}});
  RunTable("VARBINARY NULL", SQL_VARBINARY, 0, nullptr, 0, {{SQL_C_DEFAULT, 0, "", SQL_NULL_DATA}});
  // A NULL with an explicit C type does not need a known SQL type: type 0 still clears a
  // SQL_C_SLONG. With a real value the same type is refused, as ConvertRefusals shows.
  RunTable("type 0 NULL", 0, 0, nullptr, 0,
           {{SQL_C_DEFAULT, DRV_MSG_NOT_CAPABLE, "", SQL_NULL_DATA},
            {SQL_C_SLONG, 0, std::string(4, '\0'), SQL_NULL_DATA}});

  // An empty text only when the buffer holds its NUL.
  Result r = Convert(SQL_CHAR, 0, nullptr, 0, SQL_C_CHAR, 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.length, SQL_NULL_DATA);
  ExpectWritten(r, "", "NULL char 0");
  // Without a buffer only the indicator is set.
  r = Convert(SQL_INTEGER, 0, nullptr, 0, SQL_C_SLONG, 40, 0, false);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.length, SQL_NULL_DATA);
}

TEST(ConvertRefusals, UnknownTypes) {
  const std::int32_t v = 7;
  // Unknown SQL type.
  for (SQLSMALLINT sqlType : {0, 13, -8, -10, 91}) {
    const Result r = Convert(sqlType, 0, &v, 4, SQL_C_SLONG);
    EXPECT_EQ(r.rc, DRV_MSG_NOT_CAPABLE) << sqlType;
    EXPECT_EQ(r.length, kUntouched);
    ExpectWritten(r, "", "unknown SQL type");
  }
  // Unknown or unlisted C types.
  for (SQLSMALLINT cType : {-100, -29, 0, 2, 3, 6, 12, 98, 100, SQL_C_WCHAR}) {
    const Result r = Convert(SQL_INTEGER, 0, &v, 4, cType);
    EXPECT_EQ(r.rc, X) << cType;
    ExpectWritten(r, "", "unknown C type");
  }
  const DATE_STRUCT d{1999, 12, 31};
  // Both types are known here; it is the pair that has no conversion.
  EXPECT_EQ(Convert(SQL_DATE, 0, &d, 6, SQL_C_SLONG).rc, X);
}

TEST(ConvertRefusals, LargeClientBufferLength) {
  // A 64-bit buffer length beyond 32 bits works as the largest 32-bit one.
  const Result r = Convert(SQL_CHAR, 0, "abc", SQL_NTS, SQL_C_CHAR, SQLLEN{1} << 40);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.length, 3);
  ExpectWritten(r, Txt("abc"), "large buffer");
}

// ---- Decimal point ---------------------------------------------------------------------------

TEST(LocalizeDecimalPoint, UsesTheRegionalSeparator) {
  // The flag is set during static initialisation, before any test runs, so the separator is in
  // place before the first request for it.
  ASSERT_TRUE(kSeparatorSet);
  char text[] = "1.5 and 2.5";
  // The length limits the change to "1.5 a", so the second point stays. The text is edited in
  // place and keeps its length.
  DRV_LocalizeDecimalPoint(text, 5);
  EXPECT_STREQ(text, "1,5 and 2.5");
  DRV_LocalizeDecimalPoint(text, 100);  // stops at the NUL
  EXPECT_STREQ(text, "1,5 and 2,5");
  char other[] = "3.5";
  // With a length of 0 not even the first character may be looked at as part of the number, so the
  // point stays.
  DRV_LocalizeDecimalPoint(other, 0);
  EXPECT_STREQ(other, "3.5");
}

}  // namespace
}  // namespace odbc
