// Tests of EXE_BindParameter: every client type into every parameter type,
// pieces, NULL and the length conventions, and the refusals.
//
// Client values are handed over in heap buffers of exactly their size, so a
// read past a 4-byte SQL_C_SLONG (a host "long" on LP64) fails under the
// sanitizers.
#include "sql/exe_param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>

#include "sql/parse_tree.h"

namespace sql {
namespace {

// A client value: its C type, its bytes and the length handed over.
struct Client {
  // Passed on as it stands, so a test can also use a code that names no conversion, such as 99.
  std::int16_t cType;
  // Held as a string so that it can contain NULs; its size is the exact size of the heap buffer
  // Bind makes.
  std::string bytes;
  // Independent of bytes.size(): a byte count, EXE_NTS or another negative value, and 0 where the
  // C type fixes the size.
  std::int64_t length;
};

// Copies the object representation of v, so the BINARY expectations built on it are those of a
// little-endian host. The length is 0 because fixed-size C types ignore it.
template <class T>
Client Fixed(std::int16_t cType, T v) {
  return {cType, std::string(reinterpret_cast<const char*>(&v), sizeof v), 0};
}
// The added NUL is the last byte of the buffer, and EXE_NTS makes it the only end mark. A scan
// that misses it leaves the allocation.
Client Text(const std::string& s) { return {EXE_C_CHAR, s + '\0', EXE_NTS}; }
// No terminator is added, so the converter has to work from the length; looking for a NUL would
// read past the buffer.
Client Bytes(const std::string& s) {
  return {EXE_C_BINARY, s, static_cast<std::int64_t>(s.size())};
}

// A parameter type as the semantic pass leaves it.
struct Type {
  // Selects the representation that Value reads back, while columnType keeps the column the marker
  // was typed from. The two may differ, as in kChar.
  std::int16_t valueType;
  std::int16_t columnType;
  std::uint32_t precision;
  // Digits after the decimal point; -1 is used for the types here that carry no scale.
  std::int16_t scale;
};
constexpr Type kChar{PRS_SQL_CHAR, PRS_SQL_VARCHAR, 30, -1};
// Five digits with two after the point leave three before it: 999 fits as "999.00", and 1000 is
// refused with #1011.
constexpr Type kNumeric52{PRS_SQL_NUMERIC, PRS_SQL_NUMERIC, 5, 2};
constexpr Type kInteger{PRS_SQL_INTEGER, PRS_SQL_INTEGER, 10, 0};
constexpr Type kDouble{PRS_SQL_DOUBLE, PRS_SQL_DOUBLE, 15, -1};
constexpr Type kDate{PRS_SQL_DATE, PRS_SQL_DATE, 10, -1};
constexpr Type kTime{PRS_SQL_TIME, PRS_SQL_TIME, 8, -1};
constexpr Type kTimestamp{PRS_SQL_TIMESTAMP, PRS_SQL_TIMESTAMP, 23, 3};
constexpr Type kBinary{PRS_SQL_BINARY, PRS_SQL_VARBINARY, 20, -1};

// The cast to unsigned char matters: where char is signed, 0x9C would widen to FFFFFF9C, and the
// three-byte buffer would keep only "FF".
std::string Hex(const char* p, std::size_t n) {
  std::string out;
  char two[3];
  for (std::size_t k = 0; k < n; ++k) {
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(p[k]));
    out += two;
  }
  return out;
}

// One tree with parameter nodes, bound the way the statement layer binds.
class Params {
 public:
  Params() : tree_(PRS_NewTree(nullptr)) {}

  // A parameter of `type`; with `block` the statement layer's block sizes.
  NodeIndex Make(const Type& type, bool block = true) {
    // Each call adds a separate node, so several parameters can live in one tree without sharing a
    // value.
    const NodeIndex i = PRS_NewNode(*tree_, PRS_NODE_PARAMETER);
    TreeNode& n = tree_->node(i);
    n.valueType = type.valueType;
    n.columnType = type.columnType;
    n.precision = type.precision;
    n.scale = type.scale;
    // Types without a block size below keep PRS_NONE, as do all types when block is false.
    // EXE_BindParameter then has to make the block itself where the value needs one.
    n.op.parameter.valueBlock = PRS_NONE;
    if (block) {
      std::size_t size = 0;
      // Room for 255 characters and the NUL. The test is on CHAR alone, so a parameter made with
      // value type VARCHAR or LONGVARCHAR starts without a block.
      if (type.valueType == PRS_SQL_CHAR) size = 256;
      // The value starts with a 4-byte count, which leaves 255 bytes for the data.
      if (type.valueType == PRS_SQL_BINARY) size = 259;
      // The three extra bytes hold the sign, the point and the NUL: NUMERIC(5,2) gets 8 bytes,
      // exactly enough for "-123.45".
      if (type.valueType == PRS_SQL_NUMERIC) size = type.precision + 3;
      // The right side of an assignment is evaluated first in C++17, so the node is looked up
      // after PRS_NewBlock has returned.
      if (size != 0) tree_->node(i).op.parameter.valueBlock = PRS_NewBlock(*tree_, size);
    }
    return i;
  }

  // The client buffer is freed when this returns. The checks that later read the node therefore
  // also prove that the value was copied and that no pointer into the client's memory was kept.
  MsgNumber Bind(NodeIndex i, const Client& c, std::int32_t* offset = nullptr) {
    // An empty value still gets one byte, so the pointer refers to real storage; the memcpy then
    // copies nothing.
    std::unique_ptr<char[]> exact(new char[c.bytes.size() + (c.bytes.empty() ? 1 : 0)]);
    std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    return EXE_BindParameter(arg_, *tree_, i, offset, c.cType, exact.get(), c.length);
  }
  // Hands the pointer over unchanged, for the cases Bind can't express: a null buffer, or a length
  // that disagrees with the buffer behind it.
  MsgNumber BindRaw(NodeIndex i, std::int16_t cType, const void* buffer, std::int64_t length,
                    std::int32_t* offset = nullptr) {
    return EXE_BindParameter(arg_, *tree_, i, offset, cType, buffer, length);
  }

  const TreeNode& node(NodeIndex i) const { return tree_->node(i); }
  ParseTree& tree() { return *tree_; }
  // Text left by the latest bind through this object, since all calls share arg_.
  const char* argument() const { return arg_.text; }

  // The value as the evaluator sees it.
  std::string Value(NodeIndex i) const {
    const TreeNode& n = tree_->node(i);
    // Must come before the switch: a NULL parameter's value is cleared to zeros or an empty text
    // and would otherwise print as a genuine 0 or "".
    if (n.nullFlag != 0) return "NULL";
    char buf[96];
    switch (n.valueType) {
      // Both are NUL-terminated text in the block, so the returned string ends at the first NUL.
      case PRS_SQL_CHAR:
      case PRS_SQL_NUMERIC:
        return tree_->blockData(n.value.ref.block);
      case PRS_SQL_BINARY: {
        const char* b = tree_->blockData(n.value.ref.block);
        std::uint32_t count;
        // memcpy reads the count without asking the block's data to be aligned for a 32-bit
        // integer.
        std::memcpy(&count, b, 4);
        // The length is stored twice, in the block and in the node. Checking here makes each test
        // that prints a binary value verify that they agree.
        EXPECT_EQ(count, n.value.ref.length);
        return "0x" + Hex(b + 4, count);
      }
      // An INTEGER value is held as a double too, which is why "12.75" bound to an integer
      // parameter reads back as 12.75. Seventeen digits show a double exactly enough to tell
      // neighbours apart, so the expectations use numbers such as -2.25 that print short.
      case PRS_SQL_INTEGER:
      case PRS_SQL_DOUBLE:
        std::snprintf(buf, sizeof buf, "%.17g", n.value.number);
        return buf;
      case PRS_SQL_DATE:
        std::snprintf(buf, sizeof buf, "d %04d-%02u-%02u", n.value.date.year,
                      unsigned{n.value.date.month}, unsigned{n.value.date.day});
        return buf;
      case PRS_SQL_TIME:
        std::snprintf(buf, sizeof buf, "t %02u:%02u:%02u", unsigned{n.value.time.hour},
                      unsigned{n.value.time.minute}, unsigned{n.value.time.second});
        return buf;
      case PRS_SQL_TIMESTAMP: {
        const PrsTimestamp& t = n.value.timestamp;
        // The fraction counts billionths of a second, hence nine padded digits: ".7" is stored as
        // 700000000 and printed as .700000000.
        std::snprintf(buf, sizeof buf, "ts %04d-%02u-%02u %02u:%02u:%02u.%09u", t.year,
                      unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                      unsigned{t.second}, unsigned{t.fraction});
        return buf;
      }
      default:
        // Matches no expected string, so a value type left in an unexpected state shows up as a
        // failure.
        return "?";
    }
  }

  // Binds and gives "#<message>" on failure, the value on 0 and "<value> #1002".
  std::string Outcome(const Type& type, const Client& c) {
    // A fresh node for each call lets tests call Outcome repeatedly on one Params without earlier
    // values showing through.
    const NodeIndex i = Make(type);
    const MsgNumber rc = Bind(i, c);
    // Truncation is a warning that still stores a value, so it goes on to be printed: "123.456"
    // into NUMERIC(5,2) gives "123.45 #1002".
    if (rc != 0 && rc != SQL_MSG_TRUNCATED) return "#" + std::to_string(rc);
    return Value(i) + (rc != 0 ? " #" + std::to_string(rc) : "");
  }

 private:
  ParseTreePtr tree_;
  // Kept across calls so that a test can see a later success clear the argument of an earlier
  // failure.
  MsgArgument arg_;
};

// ---- The conversion table ---------------------------------------------------------------------

TEST(BindParameter, EveryClientTypeIntoEveryParameterType) {
  const PrsDate date{1999, 12, 31};
  const PrsTime time{23, 59, 58};
  const PrsTimestamp stamp{1999, 12, 31, 23, 59, 58, 123456789};
  // The order has to match the columns of Row::expect, since both are indexed by the same t.
  const Type targets[] = {kChar, kNumeric52, kInteger, kDouble, kDate, kTime, kTimestamp, kBinary};
  struct Row {
    const char* name;
    Client client;
    const char* expect[8];  // CHAR, NUMERIC(5,2), INTEGER, DOUBLE, DATE, TIME, TIMESTAMP, BINARY
  };
  // Text and bytes part ways in the last column: the text "12" is read as hex digits and gives
  // 0x12, while the bytes "12" are stored as 0x3132. Numbers appear low byte first: -30000 is
  // 0x8AD0 and so D08A. A timestamp into DATE or TIME drops the other half without #1002, and its
  // text form keeps three fraction digits while the TIMESTAMP target keeps nine.
  const Row rows[] = {
      {"CHAR", Text("12"), {"12", "12.00", "12", "12", "#1009", "#1009", "#1009", "0x12"}},
      {"BINARY",
       Bytes("12"),
       {"12", "12.00", "#1003", "#1009", "#1009", "#1009", "#1009", "0x3132"}},
      {"BIT",
       Fixed<std::uint8_t>(EXE_C_BIT, 1),
       {"1", "1.00", "1", "1", "#1009", "#1009", "#1009", "0x01"}},
      {"UTINYINT",
       Fixed<std::uint8_t>(EXE_C_UTINYINT, 200),
       {"200", "200.00", "200", "200", "#1009", "#1009", "#1009", "0xC8"}},
      {"STINYINT",
       Fixed<std::int8_t>(EXE_C_STINYINT, -100),
       {"-100", "-100.00", "-100", "-100", "#1009", "#1009", "#1009", "0x9C"}},
      {"SSHORT",
       Fixed<std::int16_t>(EXE_C_SSHORT, -30000),
       {"-30000", "#1011", "-30000", "-30000", "#1009", "#1009", "#1009", "0xD08A"}},
      {"USHORT",
       Fixed<std::uint16_t>(EXE_C_USHORT, 60000),
       {"60000", "#1011", "60000", "60000", "#1009", "#1009", "#1009", "0x60EA"}},
      {"SLONG",
       Fixed<std::int32_t>(EXE_C_SLONG, -1),
       {"-1", "-1.00", "-1", "-1", "#1009", "#1009", "#1009", "0xFFFFFFFF"}},
      {"SLONG min",
       Fixed<std::int32_t>(EXE_C_SLONG, std::numeric_limits<std::int32_t>::min()),
       {"-2147483648", "#1011", "-2147483648", "-2147483648", "#1009", "#1009", "#1009",
        "0x00000080"}},
      {"ULONG",
       Fixed<std::uint32_t>(EXE_C_ULONG, 4000000000u),
       {"4000000000", "#1011", "4000000000", "4000000000", "#1009", "#1009", "#1009",
        "0x00286BEE"}},
      {"FLOAT",
       Fixed<float>(EXE_C_FLOAT, 1.5f),
       {"1.5", "1.50", "1.5", "1.5", "#1009", "#1009", "#1009", "0x0000C03F"}},
      {"DOUBLE",
       Fixed<double>(EXE_C_DOUBLE, -2.25),
       {"-2.25", "-2.25", "-2.25", "-2.25", "#1009", "#1009", "#1009", "0x00000000000002C0"}},
      {"DATE",
       Fixed(EXE_C_DATE, date),
       {"1999-12-31", "#1009", "#1009", "#1009", "d 1999-12-31", "#1009",
        "ts 1999-12-31 00:00:00.000000000", "0xCF070C001F00"}},
      {"TIME",
       Fixed(EXE_C_TIME, time),
       {"23:59:58", "#1009", "#1009", "#1009", "#1009", "t 23:59:58", nullptr /* today */,
        "0x17003B003A00"}},
      {"TIMESTAMP",
       Fixed(EXE_C_TIMESTAMP, stamp),
       {"1999-12-31 23:59:58.123", "#1009", "#1009", "#1009", "d 1999-12-31", "t 23:59:58",
        "ts 1999-12-31 23:59:58.123456789", "0xCF070C001F0017003B003A0015CD5B07"}},
  };
  for (const Row& row : rows) {
    for (std::size_t t = 0; t < std::size(targets); ++t) {
      // A null expectation marks the one pair whose result depends on the current date; the next
      // test covers it.
      if (row.expect[t] == nullptr) continue;
      Params p;
      EXPECT_EQ(p.Outcome(targets[t], row.client), row.expect[t])
          << row.name << " into target " << t;
    }
  }
}

TEST(BindParameter, TimeIntoTimestampTakesTodaysLocalDate) {
  // tzset has to follow the change of TZ, because localtime_r need not reread the variable itself.
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  auto today = [] {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    std::snprintf(buf, sizeof buf, "ts %04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return std::string(buf);
  };
  // The date is taken before and after the bind, and either is accepted, so the test still holds
  // when midnight passes between the calls.
  const std::string before = today();
  Params p;
  const std::string got = p.Outcome(kTimestamp, Fixed(EXE_C_TIME, PrsTime{8, 30, 5}));
  const std::string after = today();
  EXPECT_TRUE(got == before + " 08:30:05.000000000" || got == after + " 08:30:05.000000000") << got;
}

// SQL_C_BINARY into a number: the bytes are the native value of the column
// type the marker was typed from.
TEST(BindParameter, BinaryIntoNumbersByColumnType) {
  const double d = -2.25;
  const float f = 0.5f;
  struct Row {
    std::int16_t columnType;
    std::string bytes;
    const char* expect;
  };
  // DOUBLE and FLOAT columns both take an 8-byte double and REAL takes a 4-byte float; seven bytes
  // for a DOUBLE give #1009. The integer columns are refused with #1003, even TINYINT with its one
  // byte, and a text column with #1019.
  const Row rows[] = {
      {PRS_SQL_DOUBLE, std::string(reinterpret_cast<const char*>(&d), 8), "-2.25"},
      {PRS_SQL_FLOAT, std::string(reinterpret_cast<const char*>(&d), 8), "-2.25"},
      {PRS_SQL_REAL, std::string(reinterpret_cast<const char*>(&f), 4), "0.5"},
      {PRS_SQL_BIT, "\x01", "1"},
      {PRS_SQL_DOUBLE, std::string(reinterpret_cast<const char*>(&d), 7), "#1009"},  // too short
      {PRS_SQL_INTEGER, "\x01\x00\x00\x00", "#1003"},
      {PRS_SQL_SMALLINT, "\x01\x00", "#1003"},
      {PRS_SQL_TINYINT, "\x01", "#1003"},
      {PRS_SQL_VARCHAR, "12", "#1019"},
  };
  for (const Row& row : rows) {
    Params p;
    // The value type stays DOUBLE throughout, so the column type alone decides how the bytes are
    // read.
    EXPECT_EQ(p.Outcome({PRS_SQL_DOUBLE, row.columnType, 15, -1}, Bytes(row.bytes)), row.expect)
        << row.columnType;
  }
  // Into NUMERIC only from a number column: the bytes are then its text.
  Params p;
  EXPECT_EQ(p.Outcome({PRS_SQL_NUMERIC, PRS_SQL_BIGINT, 10, 0}, Bytes("-42")), "-42");
  EXPECT_EQ(p.Outcome({PRS_SQL_NUMERIC, PRS_SQL_DECIMAL, 5, 2}, Bytes("1.5")), "1.50");
  EXPECT_EQ(p.Outcome({PRS_SQL_NUMERIC, PRS_SQL_DOUBLE, 5, 2}, Bytes("1.5")), "#1019");
  // Dates from their structure's bytes, which must all be there.
  EXPECT_EQ(p.Outcome(kDate, Bytes(std::string("\xCF\x07\x0C\x00\x1F\x00", 6))), "d 1999-12-31");
  // A timestamp structure has 16 bytes, six 2-byte fields and a 4-byte fraction, so 15 is one
  // short.
  EXPECT_EQ(p.Outcome(kTimestamp, Bytes(std::string(15, '\0'))), "#1009");
}

// ---- Texts
// ---------------------------------------------------------------------------------------

TEST(BindParameter, TextIntoNumericIsCheckedThenFitted) {
  struct Row {
    const char* text;
    const char* expect;
  };
  // Excess decimals are cut, not rounded, and reported. Surrounding blanks are dropped, and a zero
  // before the point isn't stored, so "-0.50" becomes "-.50". "1234" is well formed but has four
  // digits before the point where three fit, hence #1011 instead of #1016. The empty text is
  // malformed here, although a DOUBLE parameter reads it as 0.
  const Row rows[] = {
      {"123.456", "123.45 #1002"},
      {"  -0.50  ", "-.50"},
      {"7", "7.00"},
      {".5", ".50"},
      {"12.", "12.00"},
      {"1234", "#1011"},
      {"12a", "#1016"},
      {"+1", "#1016"},
      {"1e5", "#1016"},
      {"1 2", "#1016"},
      {"1.2.3", "#1016"},
      {"-", "#1016"},
      {"", "#1016"},
  };
  for (const Row& row : rows) {
    Params p;
    EXPECT_EQ(p.Outcome(kNumeric52, Text(row.text)), row.expect) << row.text;
  }
  // The malformed text is the message's argument, at most 255 characters.
  Params p;
  const NodeIndex n = p.Make(kNumeric52);
  EXPECT_EQ(p.Bind(n, Text("12a")), SQL_MSG_MALFORMED_NUMBER);
  EXPECT_STREQ(p.argument(), "12a");
  // 301 characters that are both too large and malformed. Getting the malformed message shows that
  // the syntax is checked before the fit, and the argument keeps the first 255 characters.
  const std::string longText = std::string(300, '9') + "x";
  EXPECT_EQ(p.Bind(n, Text(longText)), SQL_MSG_MALFORMED_NUMBER);
  EXPECT_EQ(std::string(p.argument()), longText.substr(0, 255));
  // A later success clears it.
  EXPECT_EQ(p.Bind(n, Text("1")), 0);
  EXPECT_STREQ(p.argument(), "");
}

TEST(BindParameter, TextIntoNumbersDatesAndTimes) {
  struct Row {
    Type type;
    const char* text;
    const char* expect;
  };
  // Text into DOUBLE takes no exponent. An empty date escape yields NULL, not an error. A bare
  // date isn't enough for a TIMESTAMP in text form, whereas a client DATE structure is accepted
  // and gets midnight.
  const Row rows[] = {
      {kDouble, " -12.5 ", "-12.5"},
      {kDouble, "", "0"},
      {kDouble, "1e5", "#1012"},
      {kDouble, "12,5", "#1012"},
      {kInteger, "12.75", "12.75"},
      {kDate, "1999-12-31", "d 1999-12-31"},
      {kDate, "{d '2000-02-29'}", "d 2000-02-29"},
      {kDate, "{d ''}", "NULL"},
      {kDate, "1999-02-30", "#1009"},
      {kTime, "10:30 pm", "t 22:30:00"},
      {kTime, "25:00:00", "#1009"},
      {kTimestamp, "{ts '2001-02-03 04:05:06.7'}", "ts 2001-02-03 04:05:06.700000000"},
      {kTimestamp, "2001-02-03", "#1009"},
  };
  for (const Row& row : rows) {
    Params p;
    EXPECT_EQ(p.Outcome(row.type, Text(row.text)), row.expect) << row.text;
  }
}

// Out-of-range numbers from every kind of client value.
TEST(BindParameter, OutOfRangeNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Params p;
  // A 1 with 400 zeros is well-formed text but lies beyond the largest double, about 1.8e308, so
  // the result is the range message and not #1012.
  EXPECT_EQ(p.Outcome(kDouble, Text("1" + std::string(400, '0'))), "#1011");
  EXPECT_EQ(p.Outcome(kDouble, Text("-1" + std::string(400, '0'))), "#1011");
  // Just inside the range of a double: guards against a limit set too low.
  EXPECT_EQ(p.Outcome(kDouble, Fixed(EXE_C_DOUBLE, 1e308)), "1e+308");
  EXPECT_EQ(p.Outcome(kDouble, Fixed(EXE_C_DOUBLE, inf)), "#1011");
  EXPECT_EQ(p.Outcome(kInteger, Fixed(EXE_C_DOUBLE, -inf)), "#1011");
  // NaN compares false with any bound, so a plain comparison against limits would let it through;
  // it has to be reported like an infinity.
  EXPECT_EQ(p.Outcome(kDouble, Fixed(EXE_C_DOUBLE, nan)), "#1011");
  EXPECT_EQ(p.Outcome(kDouble, Fixed(EXE_C_FLOAT, std::numeric_limits<float>::infinity())),
            "#1011");
  // Raw bytes can spell an infinity as well, so the range rule also has to hold for values copied
  // from SQL_C_BINARY.
  EXPECT_EQ(p.Outcome({PRS_SQL_DOUBLE, PRS_SQL_DOUBLE, 15, -1},
                      Bytes(std::string(reinterpret_cast<const char*>(&inf), 8))),
            "#1011");
  EXPECT_EQ(p.Outcome(kNumeric52, Fixed(EXE_C_DOUBLE, 1e300)), "#1011");
  EXPECT_EQ(p.Outcome(kNumeric52, Fixed(EXE_C_DOUBLE, nan)), "#1011");
  // The pair 1000 and 999 marks the edge of NUMERIC(5,2): three digits before the point are the
  // most that fit.
  EXPECT_EQ(p.Outcome(kNumeric52, Fixed<std::int32_t>(EXE_C_SLONG, 1000)), "#1011");
  EXPECT_EQ(p.Outcome(kNumeric52, Fixed<std::int32_t>(EXE_C_SLONG, 999)), "999.00");
}

// A double's text is never cut: into CHAR it stays whole, into NUMERIC the
// fit sees every digit and reports what it drops.
TEST(BindParameter, DoubleTextsAreNotCut) {
  Params p;
  const std::string big = p.Outcome(kChar, Fixed(EXE_C_DOUBLE, 1e300));
  // 1e300 is written out as a 1 and 300 further digits, not in exponent form. That is more than
  // the 256-byte block from Make and the precision of 30, so neither may limit the text.
  EXPECT_EQ(big.size(), 301u);
  EXPECT_EQ(big.substr(0, 4), "1000");
  EXPECT_EQ(p.Outcome(kNumeric52, Fixed(EXE_C_DOUBLE, -123.456)), "-123.45 #1002");
  // 0.125 is exact in binary, so the lost 5 comes from the cut to two decimals and not from the
  // conversion to text.
  EXPECT_EQ(p.Outcome(kNumeric52, Fixed(EXE_C_DOUBLE, 0.125)), ".12 #1002");
}

// Text parameters typed VARCHAR (12) or LONGVARCHAR (-1) are CHAR values.
TEST(BindParameter, VarcharAndLongVarcharAreText) {
  for (const std::int16_t type : {PRS_SQL_VARCHAR, PRS_SQL_LONGVARCHAR}) {
    Params p;
    // Make gives these value types no block, so the bind also has to create one.
    const NodeIndex n = p.Make({type, type, 30, -1});
    EXPECT_EQ(p.Bind(n, Text("hello")), 0);
    // The bind rewrites the value type to CHAR and leaves the column type alone, so the evaluator
    // meets a single text type.
    EXPECT_EQ(p.node(n).valueType, PRS_SQL_CHAR);
    EXPECT_EQ(p.node(n).columnType, type);
    EXPECT_EQ(p.Value(n), "hello");
    // The length leaves out the terminating NUL.
    EXPECT_EQ(p.node(n).value.ref.length, 5u);
    EXPECT_EQ(p.Bind(n, Fixed<std::int32_t>(EXE_C_SLONG, 7)), 0);
    EXPECT_EQ(p.Value(n), "7");
    // A new node, so that NULL is the first thing bound to it: the change to CHAR must also happen
    // when no value came before.
    const NodeIndex nul = p.Make({type, type, 30, -1});
    EXPECT_EQ(p.BindRaw(nul, EXE_C_CHAR, "x", EXE_NULL_DATA), 0);
    EXPECT_EQ(p.Value(nul), "NULL");
    EXPECT_EQ(p.node(nul).valueType, PRS_SQL_CHAR);
  }
}

// ---- Pieces
// --------------------------------------------------------------------------------------

TEST(BindParameter, PiecesAppendForCharAndBinary) {
  Params p;
  const NodeIndex text = p.Make(kChar);
  std::int32_t offset = 0;
  EXPECT_EQ(p.Bind(text, Text("ab"), &offset), 0);
  // The offset counts stored characters without the NUL, so the next piece overwrites the
  // terminator and continues the text.
  EXPECT_EQ(offset, 2);
  EXPECT_EQ(p.Bind(text, Text("cd"), &offset), 0);
  EXPECT_EQ(offset, 4);
  EXPECT_EQ(p.Value(text), "abcd");
  // Raw bytes into CHAR append the same way.
  EXPECT_EQ(p.Bind(text, Bytes("ef"), &offset), 0);
  EXPECT_EQ(p.Value(text), "abcdef");

  const NodeIndex hex = p.Make(kBinary);
  offset = 0;
  EXPECT_EQ(p.Bind(hex, Text("0A"), &offset), 0);
  EXPECT_EQ(p.Bind(hex, Text("ff"), &offset), 0);
  // The offset advances by bytes stored, not digits read: "0A" and "ff" are four characters but
  // two bytes.
  EXPECT_EQ(offset, 2);
  EXPECT_EQ(p.Value(hex), "0x0AFF");

  const NodeIndex bytes = p.Make(kBinary);
  offset = 0;
  // The explicit size is needed because a literal starting with a NUL would otherwise give an
  // empty string.
  EXPECT_EQ(p.Bind(bytes, Bytes(std::string("\x00\x01", 2)), &offset), 0);
  EXPECT_EQ(p.Bind(bytes, Bytes("\x02"), &offset), 0);
  EXPECT_EQ(offset, 3);
  EXPECT_EQ(p.Value(bytes), "0x000102");

  // A new value starts again at offset 0.
  offset = 0;
  EXPECT_EQ(p.Bind(text, Text("z"), &offset), 0);
  EXPECT_EQ(p.Value(text), "z");
  // Without an offset each call stores the whole value.
  EXPECT_EQ(p.Bind(text, Text("solo")), 0);
  EXPECT_EQ(p.Bind(text, Text("again")), 0);
  EXPECT_EQ(p.Value(text), "again");
}

TEST(BindParameter, PiecesGrowPastTheInitialBlock) {
  Params p;
  const NodeIndex text = p.Make(kChar);
  const NodeIndex bin = p.Make(kBinary);
  std::int32_t textOffset = 0;
  std::int32_t binOffset = 0;
  std::string want;
  // Each round adds 100 characters to the text and, from 200 hex digits, 100 bytes to the binary
  // value. The third round passes both initial blocks, as 301 exceeds 256 and 304 exceeds 259, so
  // growth has to preserve the pieces already stored.
  for (int k = 0; k < 10; ++k) {
    const std::string piece(100, static_cast<char>('a' + k));
    want += piece;
    ASSERT_EQ(p.Bind(text, Text(piece), &textOffset), 0);
    ASSERT_EQ(p.Bind(bin, Text(std::string(200, 'F')), &binOffset), 0);
  }
  EXPECT_EQ(p.Value(text), want);
  EXPECT_EQ(textOffset, 1000);
  EXPECT_EQ(p.Value(bin), "0x" + std::string(2000, 'F'));
  EXPECT_EQ(binOffset, 1000);
  // 1000 characters and the NUL.
  EXPECT_GE(p.tree().blockSize(p.node(text).op.parameter.valueBlock), 1001u);
}

TEST(BindParameter, OtherPairsReplaceTheValueAndLeaveTheOffset) {
  Params p;
  const NodeIndex n = p.Make(kChar);
  std::int32_t offset = 0;
  EXPECT_EQ(p.Bind(n, Text("abc"), &offset), 0);
  // The offset is 3 here, yet the number replaces "abc" instead of following it. Only text and
  // bytes are appended to a CHAR parameter; a number replaces the value and leaves the offset at
  // 3.
  EXPECT_EQ(p.Bind(n, Fixed<std::int16_t>(EXE_C_SSHORT, 5), &offset), 0);
  EXPECT_EQ(p.Value(n), "5");
  EXPECT_EQ(offset, 3);
  const NodeIndex d = p.Make(kDouble);
  offset = 0;
  EXPECT_EQ(p.Bind(d, Text("1"), &offset), 0);
  // A DOUBLE parameter isn't assembled from pieces: the second text replaces the first and the
  // offset stays 0.
  EXPECT_EQ(p.Bind(d, Text("2"), &offset), 0);
  EXPECT_EQ(p.Value(d), "2");
  EXPECT_EQ(offset, 0);
  // Fixed-size values into BINARY are their own bytes, whatever the offset.
  const NodeIndex b = p.Make(kBinary);
  offset = 0;
  EXPECT_EQ(p.Bind(b, Text("AABB"), &offset), 0);
  // 0x0102 is stored low byte first, as 02 01. The offset of 2 left by "AABB" is neither used nor
  // changed.
  EXPECT_EQ(p.Bind(b, Fixed<std::uint16_t>(EXE_C_USHORT, 0x0102), &offset), 0);
  EXPECT_EQ(p.Value(b), "0x0201");
  EXPECT_EQ(offset, 2);
}

TEST(BindParameter, PieceOffsetBeyondTheStoredValueIsRefused) {
  Params p;
  const NodeIndex text = p.Make(kChar);
  std::int32_t offset = 0;
  ASSERT_EQ(p.Bind(text, Text("ab"), &offset), 0);
  // Two characters are stored, so 2 is the last offset that appends; 3 would leave a gap of
  // undefined content.
  offset = 3;
  EXPECT_EQ(p.Bind(text, Text("x"), &offset), SQL_MSG_INTERNAL);
  offset = 1000;
  EXPECT_EQ(p.Bind(text, Text("x"), &offset), SQL_MSG_INTERNAL);
  // A refused piece doesn't move the caller's offset.
  EXPECT_EQ(offset, 1000);
  const NodeIndex bin = p.Make(kBinary);
  offset = 0;
  ASSERT_EQ(p.Bind(bin, Text("01"), &offset), 0);
  // "01" stored one byte, so for hex text the limit is again measured in bytes and not digits.
  offset = 2;
  EXPECT_EQ(p.Bind(bin, Text("02"), &offset), SQL_MSG_INTERNAL);
  // A piece after a NULL piece has nothing to append to.
  offset = 0;
  ASSERT_EQ(p.Bind(text, Text("ab"), &offset), 0);
  // The offset was 2 after "ab", but NULL leaves an empty value, which no longer reaches that far.
  ASSERT_EQ(p.BindRaw(text, EXE_C_CHAR, nullptr, EXE_NULL_DATA, &offset), 0);
  EXPECT_EQ(p.Bind(text, Text("cd"), &offset), SQL_MSG_INTERNAL);
}

// ---- Hexadecimal text
// ----------------------------------------------------------------------------

TEST(BindParameter, HexTextIntoBinary) {
  struct Row {
    const char* text;
    const char* expect;
  };
  // Digits of either case are accepted, but a prefix or trailing blank is not. An empty text is a
  // value of zero bytes, which is different from NULL.
  const Row rows[] = {
      {"00ff7F", "0x00FF7F"}, {"", "0x"},        {"0A1", "#1009"},  // a lone digit is refused
      {"0G", "#1009"},        {"0x12", "#1009"}, {"12 ", "#1009"},
  };
  for (const Row& row : rows) {
    Params p;
    EXPECT_EQ(p.Outcome(kBinary, Text(row.text)), row.expect) << row.text;
  }
}

// ---- NULL and lengths
// ----------------------------------------------------------------------------

TEST(BindParameter, NullIndicatorMakesAnyParameterNull) {
  const Type targets[] = {kChar, kNumeric52, kInteger, kDouble, kDate, kTime, kTimestamp, kBinary};
  // The codes -8 and 99 are refused for ordinary values, as UnknownTypesAndNodes shows. Here they
  // must pass, so the NULL indicator has to be handled before the C type is examined.
  const std::int16_t cTypes[] = {EXE_C_CHAR, EXE_C_BINARY, EXE_C_SLONG, EXE_C_DATE, -8, 99};
  for (const Type& type : targets) {
    for (const std::int16_t cType : cTypes) {
      Params p;
      const NodeIndex n = p.Make(type);
      // First a value, which the NULL must clear.
      const Client value = type.valueType == PRS_SQL_DATE        ? Text("1999-12-31")
                           : type.valueType == PRS_SQL_TIME      ? Text("12:00:00")
                           : type.valueType == PRS_SQL_TIMESTAMP ? Text("1999-12-31 12:00:00")
                                                                 : Text("12");
      ASSERT_EQ(p.Bind(n, value), 0);
      EXPECT_EQ(p.BindRaw(n, cType, nullptr, EXE_NULL_DATA), 0) << type.valueType << " " << cType;
      const TreeNode& node = p.node(n);
      EXPECT_EQ(node.nullFlag, 1u);
      switch (type.valueType) {
        case PRS_SQL_CHAR:
        case PRS_SQL_NUMERIC:
          EXPECT_STREQ(p.tree().blockData(node.value.ref.block), "");
          EXPECT_EQ(node.value.ref.length, 0u);
          break;
        case PRS_SQL_BINARY: {
          // Starts at 1 so that the 0 checked below can only have come from the block.
          std::uint32_t count = 1;
          std::memcpy(&count, p.tree().blockData(node.value.ref.block), 4);
          EXPECT_EQ(count, 0u);
          break;
        }
        default: {
          const PrsValue zero{};
          // Compares all the bytes of the value, so remains of the earlier number or date are
          // found in whichever member they lie.
          EXPECT_EQ(std::memcmp(&node.value, &zero, sizeof zero), 0);
        }
      }
    }
  }
  // A NULL parameter takes a value again.
  Params p;
  const NodeIndex n = p.Make(kInteger);
  ASSERT_EQ(p.BindRaw(n, EXE_C_SLONG, nullptr, EXE_NULL_DATA), 0);
  EXPECT_EQ(p.Bind(n, Fixed<std::int32_t>(EXE_C_SLONG, 3)), 0);
  EXPECT_EQ(p.Value(n), "3");
}

TEST(BindParameter, LengthConventions) {
  Params p;
  // One node serves all the calls, so each bind also has to replace what the one before it stored.
  const NodeIndex n = p.Make(kChar);
  EXPECT_EQ(p.BindRaw(n, EXE_C_CHAR, "abcdef", 3), 0);  // a count: no NUL needed
  EXPECT_EQ(p.Value(n), "abc");
  EXPECT_EQ(p.BindRaw(n, EXE_C_CHAR, "abc", EXE_NTS), 0);
  EXPECT_EQ(p.Value(n), "abc");
  EXPECT_EQ(p.BindRaw(n, EXE_C_CHAR, "abc", -5), 0);  // other negatives count 0
  EXPECT_EQ(p.Value(n), "");
  EXPECT_EQ(p.BindRaw(n, EXE_C_BINARY, "abc", EXE_NTS), 0);  // no NTS for bytes
  EXPECT_EQ(p.Value(n), "");
  // With a length of 0 there is nothing to read, so a null buffer is an empty text, not an error
  // and not NULL.
  EXPECT_EQ(p.BindRaw(n, EXE_C_CHAR, nullptr, 0), 0);
  EXPECT_EQ(p.Value(n), "");
  // Fixed-size values ignore the length.
  const std::int32_t v = 42;
  // Four bytes are read although the length says 1; obeying the length would lose part of the
  // number.
  EXPECT_EQ(p.BindRaw(n, EXE_C_SLONG, &v, 1), 0);
  EXPECT_EQ(p.Value(n), "42");
  // A value needs a buffer.
  EXPECT_EQ(p.BindRaw(n, EXE_C_CHAR, nullptr, EXE_NTS), SQL_MSG_CONVERSION_ERROR);
  EXPECT_EQ(p.BindRaw(n, EXE_C_CHAR, nullptr, 2), SQL_MSG_CONVERSION_ERROR);
  // A length of 0 excuses a null buffer for text only: a fixed-size type ignores the length and
  // would still have to read its bytes.
  EXPECT_EQ(p.BindRaw(n, EXE_C_SLONG, nullptr, 0), SQL_MSG_CONVERSION_ERROR);
}

// Every text target reads a text up to its NUL, so a NUL within the length
// would store the value cut short (a run of NULs as the empty text): such a
// text is refused whole, with the parameter number. Bytes into BINARY keep
// their NULs.
TEST(BindParameter, TextHoldingANulIsRefused) {
  // Built from a count and a character, since a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // The clients are spelled out instead of made with Text, because the length must count the NUL:
  // "ab", a NUL and "cd" make 5. With EXE_NTS the text would simply end before it.
  const struct {
    const char* what;
    Type type;
    Client client;
  } refused[] = {
      {"text", kChar, {EXE_C_CHAR, "ab" + nul + "cd", 5}},
      {"NUL last", kChar, {EXE_C_CHAR, "ab" + nul, 3}},
      {"100,000 NULs", kChar, {EXE_C_CHAR, std::string(100000, '\0'), 100000}},
      {"bytes into text", kChar, Bytes("ab" + nul)},
      {"number text", kInteger, {EXE_C_CHAR, "5" + nul + "7", 3}},
      {"numeric text", kNumeric52, {EXE_C_CHAR, "1.5" + nul, 4}},
      {"date text", kDate, {EXE_C_CHAR, "2024-01-02" + nul + "x", 12}},
      {"hex text", kBinary, {EXE_C_CHAR, "0A" + nul + nul, 4}},
  };
  for (const auto& c : refused) {
    Params p;
    const NodeIndex i = p.Make(c.type);
    // Make sets no number, so it is given here to make the message argument predictable.
    p.tree().node(i).op.parameter.number = 3;
    EXPECT_EQ(p.Bind(i, c.client), SQL_MSG_NUL_IN_TEXT) << c.what;
    EXPECT_STREQ(p.argument(), "3") << c.what;
  }

  // A later piece that holds a NUL is refused like a whole value.
  Params p;
  const NodeIndex text = p.Make(kChar);
  std::int32_t offset = 0;
  EXPECT_EQ(p.Bind(text, Text("ab"), &offset), 0);
  // Here the NUL comes first in the piece, where reading up to it would add nothing and lose "cd"
  // silently.
  EXPECT_EQ(p.Bind(text, {EXE_C_CHAR, nul + "cd", 3}, &offset), SQL_MSG_NUL_IN_TEXT);
  // An SQL_NTS text ends at its NUL, and bytes into BINARY hold NULs.
  EXPECT_EQ(p.Outcome(kChar, {EXE_C_CHAR, "ab" + nul + "cd", EXE_NTS}), "ab");
  EXPECT_EQ(p.Outcome(kBinary, Bytes("a" + nul + nul)), "0x610000");
}

TEST(BindParameter, MakesAndGrowsTheValueBlock) {
  Params p;
  // Without a block from Make, the first bind has to create one large enough for 1000 characters
  // and the NUL.
  const NodeIndex text = p.Make(kChar, false);
  const std::string longText(1000, 'q');
  EXPECT_EQ(p.Bind(text, Text(longText)), 0);
  EXPECT_NE(p.node(text).op.parameter.valueBlock, PRS_NONE);
  EXPECT_EQ(p.Value(text), longText);
  const NodeIndex num = p.Make(kNumeric52, false);
  EXPECT_EQ(p.Bind(num, Text("1.5")), 0);
  EXPECT_EQ(p.Value(num), "1.50");
  // "1.50" needs only 5 bytes, so the lower bound of 8 shows that the block is sized from the
  // precision plus 3, as in Make, and not from this one value.
  EXPECT_GE(p.tree().blockSize(p.node(num).op.parameter.valueBlock), 8u);
  const NodeIndex bin = p.Make(kBinary, false);
  EXPECT_EQ(p.Bind(bin, Fixed<double>(EXE_C_DOUBLE, 1.0)), 0);
  // 1.0 is 0x3FF0000000000000, shown low byte first.
  EXPECT_EQ(p.Value(bin), "0x000000000000F03F");
  // The statement layer's data-at-execution word is left alone.
  EXPECT_EQ(p.node(bin).op.parameter.valueLength, 0u);
}

// ---- Refusals
// ------------------------------------------------------------------------------------

TEST(BindParameter, UnknownTypesAndNodes) {
  const Type targets[] = {kChar, kNumeric52, kInteger, kDouble, kDate, kTime, kTimestamp, kBinary};
  // SQL_C_WCHAR (-8), SQL_C_DEFAULT, SQL_C_LONG, SQL_C_SHORT, SQL_C_TINYINT
  // and codes outside ODBC 2.x never reach a conversion.
  const std::int16_t cTypes[] = {-8, 99, 4, 5, -6, 0, -27, 12};
  for (const Type& type : targets) {
    for (const std::int16_t cType : cTypes) {
      Params p;
      // Sixteen bytes are enough for the largest client structure in these tests, the timestamp,
      // so the refusal can't be put down to a short value.
      EXPECT_EQ(p.Outcome(type, {cType, std::string(16, '1'), 16}), "#1003")
          << type.valueType << " " << cType;
    }
  }
  // Some of these, such as SMALLINT and BIT, are used above as column types; as the value type of
  // a parameter they have no conversion.
  for (const std::int16_t type : {PRS_SQL_UNKNOWN, PRS_SQL_SMALLINT, PRS_SQL_DECIMAL,
                                  PRS_SQL_VARBINARY, PRS_SQL_BIT, std::int16_t{99}}) {
    Params p;
    EXPECT_EQ(p.Outcome({type, type, 10, 0}, Text("1")), "#1003") << type;
  }
  Params p;
  // An existing node of another kind: a valid index isn't enough, the node must be a parameter.
  const NodeIndex str = PRS_NewNode(p.tree(), PRS_NODE_STRING);
  EXPECT_EQ(p.Bind(str, Text("1")), SQL_MSG_INTERNAL);
  // 0, an index far past the nodes created here and a negative one all have to give an error code
  // instead of reaching the node storage.
  EXPECT_EQ(p.Bind(0, Text("1")), SQL_MSG_INTERNAL);
  EXPECT_EQ(p.Bind(12345, Text("1")), SQL_MSG_INTERNAL);
  EXPECT_EQ(p.Bind(-1, Text("1")), SQL_MSG_INTERNAL);
}

}  // namespace
}  // namespace sql
