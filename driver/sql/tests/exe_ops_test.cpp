// Tests of the operators: comparisons by type, blank-padded and Code order,
// the collation seam, Option captions, dates and timestamps, and arithmetic
// with exact results and message numbers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sql/exe_ops.h"
#include "sql/isam.h"
#include "sql/parse_tree.h"

namespace sql {
namespace {

// ---- Option captions of the ISAM layer: table 18, field 5 -----------------------

int Captions(OptionCache**, std::uint32_t table, std::uint32_t field, std::int32_t* number,
             const char* caption) {
  // The index in this list is the option number: Open is 0, Released 1 and Closed 2. The option
  // rows of the comparison table depend on this order.
  static const char* const kCaptions[] = {"Open", "Released", "Closed"};
  // Only the one pair that Make stamps on option cells is answered. Any other table or field
  // reports not found and leaves *number untouched.
  if (table != 18 || field != 5) return 0;
  for (std::int32_t i = 0; i < 3; ++i) {
    if (std::strcmp(caption, kCaptions[i]) == 0) {
      *number = i;
      return 1;
    }
  }
  // An unmatched caption also returns 0 without writing *number, so the caller has to supply its
  // own number for that case. The rows with "Bogus" expect it to compare like -1: equal to an
  // option number of -1, different from Open.
  return 0;
}

// ---- Value descriptions -----------------------------------------------------------

enum Flag : unsigned { kNone = 0, kCode = 1, kOption = 2, kFilter = 4 };

// The helpers below fill this aggregate by position, so the member order is part of their
// contract. Which members count depends on type; the rest keep their defaults.
struct Val {
  std::int16_t type = 0;
  std::string text;  // CHAR, NUMERIC, BINARY bytes
  double number = 0;
  PrsTimestamp ts{};  // DATE uses year, month, day; TIME hour, minute, second
  std::int16_t scale = 0;
  unsigned flags = kNone;
};

// Positions are type, text, number, ts, scale, flags. The empty braces leave the timestamp zeroed.
Val T(const char* s, unsigned flags = kNone) { return {PRS_SQL_CHAR, s, 0, {}, 0, flags}; }
Val Code(const char* s) { return T(s, kCode); }
// The scale is given separately and is not derived from the digits, so a row has to keep the two
// in step, as in "1.50" with scale 2.
Val N(const char* s, std::int16_t scale) { return {PRS_SQL_NUMERIC, s, 0, {}, scale}; }
// Integers travel as double, which lets a row hold values beyond 32 bits such as 3e9 exactly.
Val I(double v, unsigned flags = kNone) { return {PRS_SQL_INTEGER, "", v, {}, 0, flags}; }
Val D(double v) { return {PRS_SQL_DOUBLE, "", v}; }
Val Dt(int y, int m, int d) {
  Val v;
  v.type = PRS_SQL_DATE;
  v.ts.year = static_cast<std::int16_t>(y);
  v.ts.month = static_cast<std::uint16_t>(m);
  v.ts.day = static_cast<std::uint16_t>(d);
  return v;
}
Val Tm(int h, int m, int s) {
  Val v;
  v.type = PRS_SQL_TIME;
  v.ts.hour = static_cast<std::uint16_t>(h);
  v.ts.minute = static_cast<std::uint16_t>(m);
  v.ts.second = static_cast<std::uint16_t>(s);
  return v;
}
Val Ts(int y, int mo, int d, int h, int mi, int s, std::uint32_t f) {
  Val v;
  v.type = PRS_SQL_TIMESTAMP;
  v.ts = {static_cast<std::int16_t>(y),
          static_cast<std::uint16_t>(mo),
          static_cast<std::uint16_t>(d),
          static_cast<std::uint16_t>(h),
          static_cast<std::uint16_t>(mi),
          static_cast<std::uint16_t>(s),
          f};
  return v;
}
// Takes a std::string because the bytes may contain zeros. The "binary length" row appends one
// zero byte to three others, and a plain C string would lose it.
Val B(std::string bytes) { return {PRS_SQL_BINARY, std::move(bytes)}; }
// Type 99 is the value type the tables use where they expect message 1003. The cell is otherwise
// zero.
Val Unknown() {
  Val v;
  v.type = 99;
  return v;
}

// A tree of value cells and the statement that evaluates over it.
class Cells {
 public:
  // ISAM_SetOps replaces the current operations and hands back the earlier ones, which are kept
  // for the destructor. Captions must be in the table before it is installed. Objects of this
  // class that overlap in time must be destroyed in reverse order, or an outdated table would be
  // put back.
  Cells() : tree_(PRS_NewTree(nullptr)) {
    stmt.tree = tree_.get();
    ops_.option_from_caption = Captions;
    previous_ = ISAM_SetOps(&ops_);
  }
  // Puts the earlier operations back before ops_ goes away, so that no pointer to this object's
  // table stays installed after a row is done.
  ~Cells() { ISAM_SetOps(previous_); }

  // Turns a description into a tree node in three steps: allocate a block if the type needs one,
  // set the type and flags, then store the value in the member that fits the type. The node kind
  // is the same for all values; valueType is what tells them apart.
  NodeIndex Make(const Val& v) {
    const NodeIndex i = PRS_NewNode(*tree_, PRS_NODE_STRING);
    BlockIndex block = PRS_NONE;
    if (v.type == PRS_SQL_BINARY) {
      // A binary block is a four-byte length in host byte order followed by the bytes. The length
      // is explicit because the data may contain zeros and so has no terminator.
      block = PRS_NewBlock(*tree_, 4 + v.text.size());
      const auto n = static_cast<std::uint32_t>(v.text.size());
      std::memcpy(tree_->blockData(block), &n, 4);
      std::memcpy(tree_->blockData(block) + 4, v.text.data(), v.text.size());
    } else if (v.type == PRS_SQL_CHAR || v.type == PRS_SQL_NUMERIC) {
      block = PRS_NewString(*tree_, v.text);
    }
    // The reference is taken only after the block has been created, so no allocation happens while
    // it is held.
    TreeNode& n = tree_->node(i);
    n.valueType = v.type;
    n.scale = v.scale;
    // Cells made here are not null, so null handling is outside what these tables exercise.
    n.nullFlag = 0;
    n.codeFlag = (v.flags & kCode) != 0;
    n.filterFlag = (v.flags & kFilter) != 0;
    // Table and field must match the pair that Captions knows; with another pair no caption would
    // resolve. The flag is independent of the type, so both a text and an integer can be option
    // cells.
    if ((v.flags & kOption) != 0) {
      n.optionFlag = 1;
      n.optionTable = 18;
      n.optionField = 5;
    }
    // One member of value is written per cell. Text, numeric and binary cells refer to their
    // block, while the others hold the value in the node itself.
    if (block != PRS_NONE) {
      n.value.ref.block = block;
    } else if (v.type == PRS_SQL_DATE) {
      n.value.date = {v.ts.year, v.ts.month, v.ts.day};
    } else if (v.type == PRS_SQL_TIME) {
      n.value.time = {v.ts.hour, v.ts.minute, v.ts.second};
    } else if (v.type == PRS_SQL_TIMESTAMP) {
      n.value.timestamp = v.ts;
    } else {
      // Integers, doubles and the unknown type end here.
      n.value.number = v.number;
    }
    return i;
  }

  // A result cell of `type` with a digit-string block of 64 bytes.
  NodeIndex Result(std::int16_t type, std::int16_t scale) {
    const NodeIndex i = PRS_NewNode(*tree_, PRS_NODE_ARITHMETIC);
    const BlockIndex block = PRS_NewBlock(*tree_, 64);
    TreeNode& n = tree_->node(i);
    n.valueType = type;
    n.scale = scale;
    // Numeric results write their digits into this block, and its size limits how long a result
    // may be. The last test relies on that limit.
    n.value.ref.block = block;
    return i;
  }

  TreeNode& node(NodeIndex i) { return tree_->node(i); }
  // Reads the block as a zero-terminated string, so it is meant for numeric results and not for
  // binary cells or for results held in the node.
  std::string Text(NodeIndex i) { return tree_->blockData(node(i).value.ref.block); }

  ExeStatement stmt;

 private:
  ParseTreePtr tree_;
  IsamOps ops_{};
  const IsamOps* previous_ = nullptr;
};

constexpr std::uint16_t EQ = PRS_OP_EQ, NE = PRS_OP_NE, LE = PRS_OP_LE, LT = PRS_OP_LT,
                        GE = PRS_OP_GE, GT = PRS_OP_GT, LIKE = PRS_OP_LIKE, NLIKE = PRS_OP_NOT_LIKE;

// ---- Comparisons -------------------------------------------------------------------

struct CompareCase {
  const char* what;
  Val left;
  std::uint16_t op;
  Val right;
  // Expected return value; 0 means the comparison was carried out.
  MsgNumber rc;
  // Checked only when the call returns 0, so the value in a row that expects a message has no
  // effect.
  bool truth;
};

TEST(Compare, ByType) {
  // The length is given explicitly so that the string is built from a byte count, as binary data
  // needs.
  const std::string three("\x01\x02\x03", 3);
  // Some rows separate orders that are easily confused. As plain bytes "9" sorts after "10", but
  // in Code order it comes first, and one Code operand on either side is enough. Open sorts before
  // Closed because 0 is below 2, although the captions sort the other way. In the mirrored rows,
  // swapping the operands must also turn the operator: 2 > 1 becomes 1 < 2. Year -1 must stay
  // signed, since as an unsigned 16-bit value it would be 65535 and sort last.
  const CompareCase cases[] = {
      // Blank-padded text.
      {"padded equal", T("ABC"), EQ, T("ABC  "), 0, true},
      {"padded less", T("ABC"), LT, T("ABC D"), 0, true},
      {"padded longer first", T("ABC D"), GT, T("ABC"), 0, true},
      {"case differs", T("ABC"), NE, T("abc"), 0, true},
      {"empty is blanks", T(""), EQ, T("   "), 0, true},
      {"every operator <=", T("A"), LE, T("A "), 0, true},
      {"every operator >=", T("B"), GE, T("A"), 0, true},
      {"text vs number", T("1"), EQ, I(1), 1019, false},
      {"text IN operator", T("A"), PRS_OP_IN, T("A"), 1019, false},
      // Code order.
      {"code 9 < 10", Code("9"), LT, T("10"), 0, true},
      {"code 10 < 100", Code("10"), LT, T("100"), 0, true},
      {"code A1 < 1", Code("A1"), LT, T("1"), 0, true},
      {"code on the right", T("10"), GT, Code("9"), 0, true},
      {"code letters padded", Code("AB"), EQ, T("AB "), 0, true},
      {"code letters", Code("AB"), LT, T("AC"), 0, true},
      {"code empty first", Code(""), LT, T("0"), 0, true},
      // LIKE: case-sensitive, no escape, trailing blanks ignored.
      {"like prefix", T("ABC"), LIKE, T("A%"), 0, true},
      {"like case", T("abc"), LIKE, T("A%"), 0, false},
      {"like one", T("ABC"), LIKE, T("A_C"), 0, true},
      {"like blanks", T("AB  "), LIKE, T("AB"), 0, true},
      {"like no escape", T("A\\B"), LIKE, T("A\\B"), 0, true},
      {"not like", T("ABC"), NLIKE, T("B%"), 0, true},
      {"like number", I(1), LIKE, T("1"), 1019, false},
      // FlowFilter columns are TRUE in the driver.
      {"filter =", T("x", kFilter), EQ, T("y"), 0, true},
      {"filter <", T("x", kFilter), LT, T("a"), 0, true},
      {"filter right", T("y"), GT, T("z", kFilter), 0, true},
      {"filter like", T("x", kFilter), LIKE, T("q%"), 0, true},
      // Option columns compare by option number.
      {"option caption", T("Released", kOption), EQ, T("Released"), 0, true},
      {"option unknown caption", T("Open", kOption), EQ, T("Bogus"), 0, false},
      {"option unknown <>", T("Open", kOption), NE, T("Bogus"), 0, true},
      {"option order", T("Open", kOption), LT, T("Closed"), 0, true},
      {"option vs number", T("Closed", kOption), EQ, I(2), 0, true},
      {"option like", T("Open", kOption), LIKE, T("O%"), 1019, false},
      {"option number column", I(1, kOption), EQ, T("Released"), 0, true},
      {"option number unknown", I(-1, kOption), EQ, T("Bogus"), 0, true},
      {"option number, number", I(1, kOption), EQ, I(1), 0, true},
      {"number vs option column", I(2), EQ, T("Closed", kOption), 0, true},
      {"number vs caption", I(2), EQ, T("Closed"), 1019, false},
      // Numbers.
      {"integer 0 = numeric empty", I(0), EQ, N("", 0), 0, true},
      {"integer 0 = numeric .00", I(0), EQ, N(".00", 2), 0, true},
      {"numeric scales", N("1.50", 2), EQ, N("1.5", 1), 0, true},
      {"numeric signs", N("-2", 0), LT, N("-1.5", 1), 0, true},
      {"numeric vs integer mirrored", N("2", 0), GT, I(1), 0, true},
      {"numeric vs double mirrored", N("2", 0), LT, D(2.5), 0, true},
      {"double vs numeric", D(2.5), GT, N("2.25", 2), 0, true},
      {"double vs bad digits", D(2.5), GT, N("x", 0), 1012, false},
      {"integer beyond 32 bits", I(3e9), EQ, N("3000000000", 0), 0, true},
      {"negative integer", I(-7), LT, N("-6.5", 1), 0, true},
      {"integer vs double", I(5), LE, D(5), 0, true},
      {"double fraction", D(0.5), GT, I(0), 0, true},
      {"numeric vs text", N("1", 0), EQ, T("1"), 1019, false},
      {"numeric vs date", N("1", 0), EQ, Dt(2000, 1, 1), 1019, false},
      {"integer vs binary", I(1), EQ, B("a"), 1019, false},
      {"integer vs unknown", I(1), EQ, Unknown(), 1003, false},
      // Dates, times, timestamps.
      {"date less", Dt(2000, 1, 1), LT, Dt(2000, 1, 2), 0, true},
      {"date month", Dt(2000, 2, 1), GT, Dt(2000, 1, 31), 0, true},
      {"date signed year", Dt(-1, 12, 31), LT, Dt(0, 1, 1), 0, true},
      {"date vs timestamp", Dt(2000, 1, 1), EQ, Ts(2000, 1, 1, 0, 0, 0, 0), 1019, false},
      {"time", Tm(23, 59, 59), GT, Tm(23, 59, 58), 0, true},
      {"timestamp fraction", Ts(2000, 1, 1, 8, 0, 0, 1), LT, Ts(2000, 1, 1, 8, 0, 0, 2), 0, true},
      {"timestamp equal", Ts(2000, 1, 1, 8, 0, 0, 5), EQ, Ts(2000, 1, 1, 8, 0, 0, 5), 0, true},
      {"timestamp hour first", Ts(2000, 1, 1, 9, 0, 0, 0), GT, Ts(2000, 1, 1, 8, 59, 59, 999), 0,
       true},
      {"date like", Dt(2000, 1, 1), LIKE, Dt(2000, 1, 1), 1019, false},
      // Binary: = and <> only.
      {"binary equal", B(three), EQ, B(three), 0, true},
      {"binary length", B(three), NE, B(three + std::string(1, '\0')), 0, true},
      {"binary <", B(three), LT, B(three), 1019, false},
      {"binary vs text", B("a"), EQ, T("a"), 1019, false},
      // Unknown types.
      {"unknown left", Unknown(), EQ, I(1), 1003, false},
  };
  // Each row gets its own tree and its own installation of the option lookup, so no row can see
  // cells of another.
  for (const CompareCase& c : cases) {
    Cells cells;
    const NodeIndex l = cells.Make(c.left);
    const NodeIndex r = cells.Make(c.right);
    const NodeIndex res = cells.Result(PRS_SQL_DOUBLE, -1);
    // Preset to a value that is neither true (1) nor false (0). A comparison that returns 0
    // without storing a result then fails the row.
    cells.node(res).value.number = -1;
    const MsgNumber rc =
        EXE_Compare(cells.stmt, cells.node(res), cells.node(l), c.op, cells.node(r));
    EXPECT_EQ(rc, c.rc) << c.what;
    if (rc == 0) {
      EXPECT_EQ(cells.node(res).value.number, c.truth ? 1.0 : 0.0) << c.what;
    }
  }
}

// Covers the equality routine on its own, which reports through a bool instead of a result cell
// and differs from EXE_Compare for some types.
TEST(Compare, ValuesEqualForInLists) {
  Cells cells;
  // Shared by all calls below and overwritten by them, so it must be checked right after the call
  // it belongs to. It is not read after calls that return a message.
  bool equal = false;
  const auto eq = [&](const Val& a, const Val& b) {
    const NodeIndex l = cells.Make(a);
    const NodeIndex r = cells.Make(b);
    return EXE_ValuesEqual(cells.stmt, cells.node(l), cells.node(r), &equal);
  };
  EXPECT_EQ(eq(T("AB"), T("AB  ")), 0);
  EXPECT_TRUE(equal);
  // IN does not use the Code order: digits compare as padded texts.
  EXPECT_EQ(eq(Code("10"), T("10")), 0);
  EXPECT_TRUE(equal);
  EXPECT_EQ(eq(I(2), N("2.00", 2)), 0);
  EXPECT_TRUE(equal);
  EXPECT_EQ(eq(Dt(2000, 1, 1), Dt(2000, 1, 2)), 0);
  EXPECT_FALSE(equal);
  // Binary values are refused here, although EXE_Compare accepts them for = and <>.
  EXPECT_EQ(eq(B("a"), B("a")), 1019);
  EXPECT_EQ(eq(T("a"), I(1)), 1019);
  EXPECT_EQ(eq(Unknown(), I(1)), 1003);
}

// ---- Text order and the collation seam --------------------------------------------

// A collation that ranks byte 0x01 after every other byte, as a linguistic
// collation may rank a character the byte order puts below the blank.
std::int32_t ControlLast(const std::uint8_t* a, std::uint32_t la, const std::uint8_t* b,
                         std::uint32_t lb) {
  // 256 lies above the largest byte value, 255, so byte 0x01 outranks them all. The comparison has
  // to be done in int, because the weight does not fit a byte.
  const auto weight = [](std::uint8_t c) { return c == 1 ? 256 : c; };
  for (std::uint32_t i = 0; i < la && i < lb; ++i)
    if (weight(a[i]) != weight(b[i])) return weight(a[i]) < weight(b[i]) ? -1 : 1;
  // With an equal common part the shorter text comes first. This collation does no blank padding
  // itself, so equal results for padded texts must come from the caller.
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// A collation that calls texts differing only in ASCII case equal.
std::int32_t CaseBlind(const std::uint8_t* a, std::uint32_t la, const std::uint8_t* b,
                       std::uint32_t lb) {
  for (std::uint32_t i = 0; i < la && i < lb; ++i) {
    // Lower-case letters move down by 32 onto their capitals: 'a' is 97 and becomes 65. Other
    // bytes keep their value.
    const int x = (a[i] >= 'a' && a[i] <= 'z') ? a[i] - 32 : a[i];
    const int y = (b[i] >= 'a' && b[i] <= 'z') ? b[i] - 32 : b[i];
    if (x != y) return x < y ? -1 : 1;
  }
  return la < lb ? -1 : (la > lb ? 1 : 0);
}

// Reduces a result to -1, 0 or 1, because callers may rely only on the sign of a comparison and
// not on its size.
int Sign(std::int32_t r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

TEST(TextOrder, ByteOrderByDefault) {
  EXPECT_EQ(EXE_CompareBlankPadded("ABC", "ABC  "), 0);
  EXPECT_LT(EXE_CompareBlankPadded("ABC", "ABC D"), 0);
  EXPECT_GT(EXE_CompareBlankPadded("ABC D", "ABC"), 0);
  EXPECT_LT(EXE_CompareBlankPadded("B", "a"), 0);     // bytes, not the host's locale
  // Bytes must be compared unsigned. As a signed char 0xE9 is -23 and would sort below 'f'.
  EXPECT_GT(EXE_CompareBlankPadded("\xE9", "f"), 0);  // 0xE9 is above every ASCII letter
  // A control character sorts the longer text first, as it sorts below the blank.
  EXPECT_LT(EXE_CompareBlankPadded("AB\x01", "AB"), 0);
  // A null text counts as empty.
  EXPECT_EQ(EXE_CompareBlankPadded(nullptr, ""), 0);
}

// The collation is global to the process, so it has to be reset before the test ends or later
// tests would sort by it. The EXPECT macros carry on after a failure, which means the reset is
// still reached.
TEST(TextOrder, UsesTheInstalledCollation) {
  EXE_SetCollation(CaseBlind);
  EXPECT_EQ(EXE_CompareBlankPadded("abc", "ABC"), 0);
  // CaseBlind puts the shorter text first, so this is equal only if "abc" is padded to five bytes
  // before the collation is called.
  EXPECT_EQ(EXE_CompareBlankPadded("abc", "ABC  "), 0);
  EXPECT_EQ(EXE_CompareCode("ab1", "AB1"), 0);
  // The setter returns the collation it replaces; null brings back byte order, as the next line
  // confirms.
  EXPECT_EQ(EXE_SetCollation(nullptr), CaseBlind);
  EXPECT_NE(EXE_CompareBlankPadded("abc", "ABC"), 0);
}

TEST(TextOrder, StaysTransitiveWhenTheCollationRanksControlsHigh) {
  // Comparing the common prefix by the collation and the rest by byte value
  // would give "A\x01" < "A" = "A " < "A\x01": a circle. Padding to one length
  // and collating keeps one order.
  EXE_SetCollation(ControlLast);
  // Mixes texts that are equal after padding, such as "A" and "A ", with texts whose control byte
  // meets a blank. Those are the places where padding and collation could disagree.
  const char* texts[] = {"A", "A ", "A\x01", "A\x01 ", "A\x01\x01", "AB", "A B"};
  for (const char* a : texts) {
    for (const char* b : texts) {
      // Swapping the operands must flip the sign. When a and b are the same text this also
      // requires the result to be 0.
      EXPECT_EQ(Sign(EXE_CompareBlankPadded(a, b)), -Sign(EXE_CompareBlankPadded(b, a)));
      for (const char* c : texts) {
        // For all triples, a <= b and b <= c must give a <= c.
        if (EXE_CompareBlankPadded(a, b) <= 0 && EXE_CompareBlankPadded(b, c) <= 0) {
          EXPECT_LE(EXE_CompareBlankPadded(a, c), 0) << a << "|" << b << "|" << c;
        }
      }
    }
  }
  // "A" is padded to "A ", and the blank weighs 32 against 256 for the control byte. In byte order
  // the result would be the opposite.
  EXPECT_LT(EXE_CompareBlankPadded("A", "A\x01"), 0);
  EXE_SetCollation(nullptr);
}

// ---- Dates ---------------------------------------------------------------------------

struct DateCase {
  PrsDate from;
  double days;
  PrsDate to;
};

TEST(Dates, MoveIsCalendarArithmetic) {
  // Pin a zone with a skipped day (29 December 2011 was followed by the 31st
  // there): the calendar must not care.
  setenv("TZ", "Pacific/Apia", 1);
  // 2000 is a leap year and 1900 is not, hence the 29th in one row and 1 March in the other. The
  // 40000 rows exceed what a signed 16-bit day count can hold (32767). 1e300 fits no integer type,
  // so the range has to be decided before the value is converted. Results outside the supported
  // years are reported as the zero date, not as an error.
  const DateCase cases[] = {
      {{1999, 12, 31}, 1, {2000, 1, 1}},
      {{2000, 2, 28}, 1, {2000, 2, 29}},
      {{1900, 2, 28}, 1, {1900, 3, 1}},
      {{2011, 12, 29}, 1, {2011, 12, 30}},
      {{2000, 3, 1}, -1, {2000, 2, 29}},
      {{2000, 1, 1}, 1.9, {2000, 1, 2}},      // whole days, truncated
      {{2000, 1, 2}, -1.9, {2000, 1, 1}},     // toward zero
      {{2000, 1, 1}, 40000, {2109, 7, 8}},    // beyond 16 bits: no wrap
      {{2000, 1, 1}, -40000, {1890, 6, 26}},  // before 1970 and 1900
      {{1850, 3, 1}, 1, {1850, 3, 2}},        // years before 1900 stay
      {{2000, 13, 1}, 0, {2001, 1, 1}},       // month carried over
      {{2000, 3, 0}, 0, {2000, 2, 29}},       // day 0: the last of the month before
      {{0, 1, 1}, -1, {0, 0, 0}},             // outside years 0 to 9999: the zero date
      {{9999, 12, 31}, 1, {0, 0, 0}},
      {{2000, 1, 1}, 1e300, {0, 0, 0}},
  };
  for (const DateCase& c : cases) {
    const PrsDate r = EXE_MoveDate(c.from, c.days);
    EXPECT_EQ(r.year, c.to.year) << c.from.year << "-" << c.from.month << "-" << c.from.day << " + "
                                 << c.days;
    EXPECT_EQ(r.month, c.to.month) << c.days;
    EXPECT_EQ(r.day, c.to.day) << c.days;
  }
  // The result is first minus second, so an earlier first date gives a negative count. The span
  // from 1 January 2000 contains 29 February, hence 366 days; the next one contains no leap day
  // and gives 365.
  EXPECT_EQ(EXE_DateDiffDays({2000, 1, 1}, {2001, 1, 1}), -366);
  EXPECT_EQ(EXE_DateDiffDays({2001, 3, 1}, {2002, 3, 1}), -365);
  EXPECT_EQ(EXE_DateDiffDays({1, 1, 1}, {9999, 12, 31}), -3652058);
  // Crosses the day that the pinned zone skipped. Counting by local clock time would give 1.
  EXPECT_EQ(EXE_DateDiffDays({2011, 12, 31}, {2011, 12, 29}), 2);
  unsetenv("TZ");
}

// ---- Arithmetic ----------------------------------------------------------------------

struct ArithCase {
  const char* what;
  Val left;
  std::uint16_t op;
  Val right;  // type 0 and no text: unary minus
  // Type and scale are set on the result cell before the call, so they are inputs to the
  // operation. With scale 2, 10 / 3 is cut to 3.33.
  std::int16_t resultType;
  std::int16_t resultScale;
  MsgNumber rc;
  // Its type selects how the result is checked, independently of resultType. Integer results are
  // therefore described with D, which compares the stored number.
  Val expected;
};

TEST(Arithmetic, Table) {
  const Val none{};
  // Several rows fix behaviour that is easy to change by accident. 7 / 2 stays 3.5 even in an
  // integer cell. Day counts are cut toward zero, so adding 2.9 days to 1 January gives 3 January.
  // Digits that cannot be read give 1012 with a double but leave a date unchanged with return
  // value 0. A number may stand before a date for +, giving the same result as the other order,
  // but not for -.
  const ArithCase cases[] = {
      {"numeric +", N("1.50", 2), PRS_OP_ADD, N("2.25", 2), PRS_SQL_NUMERIC, 2, 0, N("3.75", 2)},
      {"numeric -", N("1", 0), PRS_OP_SUB, N("2.5", 1), PRS_SQL_NUMERIC, 1, 0, N("-1.5", 1)},
      {"numeric *", N("1.5", 1), PRS_OP_MUL, N("1.5", 1), PRS_SQL_NUMERIC, 2, 0, N("2.25", 2)},
      {"numeric / cut", N("10", 0), PRS_OP_DIV, N("3", 0), PRS_SQL_NUMERIC, 2, 0, N("3.33", 2)},
      {"numeric / 0", N("1", 0), PRS_OP_DIV, N(".00", 2), PRS_SQL_NUMERIC, 2, 1052, none},
      {"numeric + integer", N("1.5", 1), PRS_OP_ADD, I(2), PRS_SQL_NUMERIC, 1, 0, N("3.5", 1)},
      {"integer + numeric", I(2), PRS_OP_ADD, N(".5", 1), PRS_SQL_NUMERIC, 1, 0, N("2.5", 1)},
      {"wide integer", I(3e9), PRS_OP_ADD, N("1", 0), PRS_SQL_NUMERIC, 0, 0, N("3000000001", 0)},
      {"integer 0 + numeric", I(0), PRS_OP_SUB, N("1", 0), PRS_SQL_NUMERIC, 0, 0, N("-1", 0)},
      {"numeric - unary", N("1.25", 2), PRS_OP_NEG, none, PRS_SQL_NUMERIC, 2, 0, N("-1.25", 2)},
      {"double + numeric", D(1.5), PRS_OP_ADD, N("2.25", 2), PRS_SQL_DOUBLE, -1, 0, D(3.75)},
      {"numeric * double", N("2.25", 2), PRS_OP_MUL, D(2), PRS_SQL_DOUBLE, -1, 0, D(4.5)},
      {"double bad digits", D(1), PRS_OP_ADD, N("1-", 0), PRS_SQL_DOUBLE, -1, 1012, none},
      {"integer /", I(7), PRS_OP_DIV, I(2), PRS_SQL_INTEGER, 0, 0, D(3.5)},
      {"integer *", I(6), PRS_OP_MUL, I(7), PRS_SQL_INTEGER, 0, 0, D(42)},
      {"double / 0", D(1), PRS_OP_DIV, D(0), PRS_SQL_DOUBLE, -1, 1052, none},
      {"integer / 0", I(1), PRS_OP_DIV, I(0), PRS_SQL_INTEGER, 0, 1052, none},
      {"integer unary", I(5), PRS_OP_NEG, none, PRS_SQL_INTEGER, 0, 0, D(-5)},
      {"date + 1", Dt(1999, 12, 31), PRS_OP_ADD, I(1), PRS_SQL_DATE, 0, 0, Dt(2000, 1, 1)},
      {"date - 1", Dt(2000, 1, 1), PRS_OP_SUB, I(1), PRS_SQL_DATE, 0, 0, Dt(1999, 12, 31)},
      {"date - double", Dt(2000, 1, 3), PRS_OP_SUB, D(1.9), PRS_SQL_DATE, 0, 0, Dt(2000, 1, 2)},
      {"date + numeric", Dt(2000, 1, 1), PRS_OP_ADD, N("2.9", 1), PRS_SQL_DATE, 0, 0,
       Dt(2000, 1, 3)},
      {"date + bad digits", Dt(2000, 1, 1), PRS_OP_ADD, N("x", 0), PRS_SQL_DATE, 0, 0,
       Dt(2000, 1, 1)},
      {"number + date", I(31), PRS_OP_ADD, Dt(2000, 1, 1), PRS_SQL_DATE, 0, 0, Dt(2000, 2, 1)},
      {"numeric + date", N("1", 0), PRS_OP_ADD, Dt(2000, 1, 1), PRS_SQL_DATE, 0, 0, Dt(2000, 1, 2)},
      {"number - date", I(1), PRS_OP_SUB, Dt(2000, 1, 1), PRS_SQL_DATE, 0, 1019, none},
      {"date + text unchanged", Dt(2000, 1, 1), PRS_OP_ADD, T("x"), PRS_SQL_DATE, 0, 0,
       Dt(2000, 1, 1)},
      {"date - date", Dt(2000, 1, 1), PRS_OP_SUB, Dt(2001, 1, 1), PRS_SQL_INTEGER, 0, 0, D(-366)},
      {"date - text", Dt(2000, 1, 1), PRS_OP_SUB, T("x"), PRS_SQL_DATE, 0, 1019, none},
      {"date - time", Dt(2000, 1, 1), PRS_OP_SUB, Tm(1, 0, 0), PRS_SQL_DATE, 0, 1019, none},
      {"date - timestamp", Dt(2000, 1, 1), PRS_OP_SUB, Ts(2000, 1, 1, 0, 0, 0, 0), PRS_SQL_DATE, 0,
       1003, none},
      {"date *", Dt(2000, 1, 1), PRS_OP_MUL, I(2), PRS_SQL_DATE, 0, 1019, none},
      {"date unary", Dt(2000, 1, 1), PRS_OP_NEG, none, PRS_SQL_DATE, 0, 1019, none},
      {"text +", T("a"), PRS_OP_ADD, I(1), PRS_SQL_CHAR, 0, 1019, none},
      {"number + text", I(1), PRS_OP_ADD, T("a"), PRS_SQL_INTEGER, 0, 1019, none},
      {"time + time", Tm(1, 0, 0), PRS_OP_ADD, Tm(1, 0, 0), PRS_SQL_TIME, 0, 1019, none},
      {"number + timestamp", D(1), PRS_OP_ADD, Ts(2000, 1, 1, 0, 0, 0, 0), PRS_SQL_DOUBLE, -1, 1019,
       none},
      {"unknown left", Unknown(), PRS_OP_ADD, I(1), PRS_SQL_INTEGER, 0, 1003, none},
      {"unknown right", I(1), PRS_OP_ADD, Unknown(), PRS_SQL_INTEGER, 0, 1003, none},
      {"comparison operator", I(1), PRS_OP_EQ, I(1), PRS_SQL_INTEGER, 0, 1019, none},
  };
  for (const ArithCase& c : cases) {
    Cells cells;
    const NodeIndex l = cells.Make(c.left);
    const bool unary = c.op == PRS_OP_NEG;
    // Unary minus has no right operand, so no cell is made and the call below receives a null
    // pointer. The conditional there keeps node() from being called with PRS_NONE.
    const NodeIndex r = unary ? PRS_NONE : cells.Make(c.right);
    const NodeIndex res = cells.Result(c.resultType, c.resultScale);
    const MsgNumber rc = EXE_Arithmetic(cells.stmt, cells.node(res), cells.node(l), c.op,
                                        unary ? nullptr : &cells.node(r));
    EXPECT_EQ(rc, c.rc) << c.what;
    // A row that expects a message has no result to compare.
    if (rc != 0) continue;
    const TreeNode& out = cells.node(res);
    switch (c.expected.type) {
      case PRS_SQL_NUMERIC:
        // Compares the digits as text, so the number of decimals and the form of the sign must
        // match too, not just the numeric value.
        EXPECT_EQ(cells.Text(res), c.expected.text) << c.what;
        break;
      case PRS_SQL_DATE:
        EXPECT_EQ(out.value.date.year, c.expected.ts.year) << c.what;
        EXPECT_EQ(out.value.date.month, c.expected.ts.month) << c.what;
        EXPECT_EQ(out.value.date.day, c.expected.ts.day) << c.what;
        break;
      default:
        // Exact equality works for these doubles because results such as 3.75 and 4.5 have an
        // exact binary form. A row with 0.1 could fail through rounding.
        EXPECT_EQ(out.value.number, c.expected.number) << c.what;
    }
  }
}

TEST(Arithmetic, ResultThatDoesNotFitItsBlockFails) {
  Cells cells;
  // Each operand has 38 digits and fits its own block easily; only the product is too long for the
  // result. The call must report this through its return value and not cut the digits or write
  // past the block.
  const NodeIndex l = cells.Make(N("99999999999999999999999999999999999999", 0));
  const NodeIndex r = cells.Make(N("99999999999999999999999999999999999999", 0));
  const NodeIndex res = cells.Result(PRS_SQL_NUMERIC, 0);  // 64 bytes: a 76-digit product fails
  EXPECT_EQ(EXE_Arithmetic(cells.stmt, cells.node(res), cells.node(l), PRS_OP_MUL, &cells.node(r)),
            1011);
}

}  // namespace
}  // namespace sql
