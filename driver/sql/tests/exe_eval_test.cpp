// Tests of the evaluator over parsed statements: NULL rules and the logic of
// conditions, column reads through the ISAM interface, result-row reads,
// the time-out hook, malformed trees, and chains long enough to break a
// recursive walk.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "sql/exe_eval.h"
#include "sql/isam.h"
#include "sql/parser.h"
#include "sql/sem.h"
#include "support/isam_double.h"

namespace sql {
namespace {

// ---- One table of one row behind the ISAM interface --------------------------------

// Column values of the current row: text for CHAR, NUMERIC (as the glue
// hands out digit texts) and BINARY; numbers and dates in their fields.
struct Field {
  bool null = false;
  std::string text;
  double number = 0;
  DATE_STRUCT date{};
};

// Reached through IsamTable::cursor, which GetColumn casts back to Row, so the table's cursor must
// point at one of these. fields is indexed by column number. A nonzero failWith makes each read
// fail with that message, and reads counts the failing calls too.
struct Row : TableCursor {
  std::vector<Field> fields;
  int reads = 0;
  IsamMsg failWith = 0;
};

// Stands in for the ISAM column read. It answers from Row::fields, reports NULL as length -1 with
// return code 0, and gives the uncut length even when the value did not fit, so a caller detects a
// cut by comparing the length with its buffer size.
IsamMsg GetColumn(IsamTable* table, std::uint16_t column, std::int32_t, std::int16_t cType,
                  void* buffer, std::int32_t size, std::int32_t* length, OptionCache**) {
  Row& row = *static_cast<Row*>(table->cursor);
  ++row.reads;
  if (row.failWith != 0) {
    // The text goes to the session, not to the caller; IsamFailureIsReturnedWithTheSessionText
    // expects to find it again in stmt.isamText.
    ISAM_SetSessionError(table->session, row.failWith, "S1000 record read failed");
    return row.failWith;
  }
  const Field& f = row.fields[column];
  if (f.null) {
    *length = -1;
    return 0;
  }
  switch (cType) {
    case ISAM_C_CHAR: {
      // One byte is kept for the terminator, so size must be at least 1. With size 4 the text
      // "12345" is stored as "123" plus the zero byte, while the length says 5.
      const std::size_t n = f.text.size() < static_cast<std::size_t>(size) - 1
                                ? f.text.size()
                                : static_cast<std::size_t>(size) - 1;
      std::memcpy(buffer, f.text.data(), n);
      static_cast<char*>(buffer)[n] = '\0';
      *length = static_cast<std::int32_t>(f.text.size());
      return 0;
    }
    case ISAM_C_BINARY: {
      // Binary values get no terminator and may fill the whole buffer: five bytes read into a
      // buffer of 4 copy 4 and report 5.
      const std::size_t n = f.text.size() < static_cast<std::size_t>(size)
                                ? f.text.size()
                                : static_cast<std::size_t>(size);
      std::memcpy(buffer, f.text.data(), n);
      *length = static_cast<std::int32_t>(f.text.size());
      return 0;
    }
    case ISAM_C_DOUBLE:
      std::memcpy(buffer, &f.number, sizeof f.number);
      *length = sizeof f.number;
      return 0;
    case ISAM_C_DATE:
      std::memcpy(buffer, &f.date, sizeof f.date);
      *length = sizeof f.date;
      return 0;
    // A type not listed above gets a nonzero code and leaves buffer and length untouched.
    default:
      return 4;
  }
}

// What Type() copies onto a column node. The position in kColumns serves as column index for
// IsamTable and for Row::fields alike, so the three must keep the same order.
struct ColumnSpec {
  const char* name;
  std::int16_t valueType;
  std::uint32_t precision;
  std::int16_t scale;
};

// Columns a INTEGER, b CHAR(10), c NUMERIC(10,2), d DATE, e BINARY(4).
const ColumnSpec kColumns[] = {{"a", PRS_SQL_INTEGER, 10, 0},
                               {"b", PRS_SQL_CHAR, 10, 0},
                               {"c", PRS_SQL_NUMERIC, 10, 2},
                               {"d", PRS_SQL_DATE, 10, 0},
                               {"e", PRS_SQL_BINARY, 4, 0}};
// Must equal the number of entries in kColumns: it bounds the search in Index() and sizes both
// columns_ and the fields of the row.
constexpr std::uint16_t kColumnCount = 5;

// Result-row reads: what was asked, and a value to give.
struct ResultReads {
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> widths;
};

// Plays the reader of result rows. It hands back the requested position as the value, so a test
// sees from the number which place was read. stmt.owner must point at a ResultReads before the
// evaluator calls it.
MsgNumber ReadResult(ExeStatement& stmt, NodeIndex node, std::uint32_t position,
                     std::uint32_t width) {
  auto& reads = *static_cast<ResultReads*>(stmt.owner);
  reads.positions.push_back(position);
  reads.widths.push_back(width);
  TreeNode& n = stmt.tree->node(node);
  n.nullFlag = 0;
  n.value.number = position;
  return 0;
}

// Runs the evaluator without the semantic pass: Where() parses a condition and Type() fills in the
// column bindings, types and blocks, after which a test evaluates any node of the tree. Column
// values can be changed between evaluations, since GetColumn looks them up at each read.
class Eval : public ::testing::Test {
 protected:
  Eval() {
    ops_.get_column = GetColumn;
    previous_ = ISAM_SetOps(&ops_);
    // The value USER evaluates to; the cases with USER in NullRulesAndLogic depend on it.
    session_.user_id = "SMITH";
    columns_.resize(kColumnCount);
    for (std::uint16_t i = 0; i < kColumnCount; ++i) columns_[i].name = kColumns[i].name;
    table_.name = "t";
    table_.column_count = kColumnCount;
    // Taken after the resize above. Growing columns_ later would move its elements and leave the
    // table with a stale pointer.
    table_.columns = columns_.data();
    table_.session = &session_;
    table_.mode = ISAM_MODE_OPEN;
    table_.cursor = &row_;
    row_.fields.resize(kColumnCount);
    Set("a", 1);
    Set("b", "x");
    Set("c", "1.5");
    // Written to the field directly because Set() has no form for dates; index 3 is column d.
    row_.fields[3].date = {2000, 1, 1};
    Set("e", "\x01\x02");
  }
  ~Eval() override {
    // The table does not own the row or the columns. Members are destroyed in reverse order of
    // declaration, so columns_ goes before table_, and the pointers are cleared while both still
    // exist.
    table_.cursor = nullptr;
    table_.columns = nullptr;
    // ops_ dies with the fixture, so the earlier operations must be back in place before that.
    ISAM_SetOps(previous_);
  }

  static std::uint16_t Index(const char* name) {
    for (std::uint16_t i = 0; i < kColumnCount; ++i)
      if (std::strcmp(kColumns[i].name, name) == 0) return i;
    // An unknown name fails the test but still yields a valid index, so the caller goes on with
    // column a instead of reading outside the arrays.
    ADD_FAILURE() << name;
    return 0;
  }
  // Replaces the whole field and thereby also clears a NULL set earlier. A literal 0 as value
  // would be ambiguous with the text overload; write 0.0.
  void Set(const char* name, double v) { row_.fields[Index(name)] = {false, "", v, {}}; }
  // The text ends at its first zero byte, so a binary value set this way cannot contain one.
  void Set(const char* name, const char* text) { row_.fields[Index(name)] = {false, text, 0, {}}; }
  void SetNull(const char* name) { row_.fields[Index(name)].null = true; }

  // Parses "SELECT a FROM t WHERE <condition>" and types what the semantic
  // pass would: columns resolved to the table with value blocks, literals,
  // arithmetic results (operands come before their operator in the tree).
  NodeIndex Where(const std::string& condition) {
    ParseTree* t = nullptr;
    MsgArgument arg;
    const std::string text = "SELECT a FROM t WHERE " + condition;
    const MsgNumber rc = PRS_Parse(arg, &session_, text.data(), text.size(), &t);
    // Releases the tree of the previous call. Node indexes and references obtained from an earlier
    // Where() must not be used afterwards.
    tree_.reset(t);
    EXPECT_EQ(rc, 0) << condition << ": " << arg.text;
    if (rc != 0) return PRS_NONE;
    stmt.tree = t;
    // Starts at 1 because index 0 is no expression; MalformedTreesAreRefused expects 1019 for it.
    // Going upwards lets an arithmetic node find the types of its operands already set.
    for (NodeIndex i = 1; static_cast<std::size_t>(i) < t->nodeCount(); ++i) Type(*t, i);
    return t->node(t->header().statement).op.select.where;
  }

  void Type(ParseTree& t, NodeIndex i) {
    TreeNode& n = t.node(i);
    switch (n.kind) {
      case PRS_NODE_COLUMN: {
        const ColumnSpec& c = kColumns[Index(t.text(n.op.column.name))];
        // Allocated before the node is looked up again as m, so no reference obtained before the
        // allocation is used after it. Column c gets 10 + 4 = 14 bytes for its digit text.
        const BlockIndex block = PRS_NewBlock(t, c.precision + 4);
        TreeNode& m = t.node(i);
        m.op.column.table = &table_;
        m.op.column.columnIndex = Index(c.name);
        m.op.column.valueBlock = block;
        m.valueType = c.valueType;
        m.precision = c.precision;
        m.scale = c.scale;
        break;
      }
      case PRS_NODE_STRING:
      case PRS_NODE_USER:
        n.valueType = PRS_SQL_CHAR;
        break;
      case PRS_NODE_DATE:
        n.valueType = PRS_SQL_DATE;
        break;
      case PRS_NODE_BINARY:
        n.valueType = PRS_SQL_BINARY;
        break;
      case PRS_NODE_ARITHMETIC: {
        // A sign with one operand has no right node and takes the type of its left one for both
        // sides.
        const std::int16_t l = t.node(n.op.arithmetic.left).valueType;
        const std::int16_t r =
            n.op.arithmetic.right == PRS_NONE ? l : t.node(n.op.arithmetic.right).valueType;
        const bool dates = l == PRS_SQL_DATE && r == PRS_SQL_DATE;  // a difference of days
        // The order of the choices matters, as two dates must be caught before one date. "d - {d
        // '1999-12-31'}" becomes INTEGER, "d + 1" DATE, "c * 2" NUMERIC and "a + 1" INTEGER.
        n.valueType = dates                                            ? PRS_SQL_INTEGER
                      : (l == PRS_SQL_DATE || r == PRS_SQL_DATE)       ? PRS_SQL_DATE
                      : (l == PRS_SQL_NUMERIC || r == PRS_SQL_NUMERIC) ? PRS_SQL_NUMERIC
                                                                       : PRS_SQL_INTEGER;
        n.scale = 2;
        const BlockIndex block = PRS_NewBlock(t, 64);
        // Goes through the index again rather than through n, which was obtained before the block
        // was allocated.
        t.node(i).op.arithmetic.work[0] = block;
        break;
      }
      // Other nodes keep the type they have from the parser.
      default:
        break;
    }
  }

  // The first parameter of the statement, bound to INTEGER `value` or NULL.
  void BindFirstParameter(std::optional<double> value) {
    // The statement must contain a marker; the caller compares firstParameter with PRS_NONE first.
    TreeNode& p = stmt.tree->node(stmt.tree->header().firstParameter);
    p.valueType = PRS_SQL_INTEGER;
    p.nullFlag = value ? 0 : 1;
    p.value.number = value.value_or(0);
  }

  ExeStatement stmt;
  ParseTreePtr tree_;
  Row row_;
  IsamSession session_;
  IsamTable table_;
  std::vector<IsamColumn> columns_;
  IsamOps ops_{};
  const IsamOps* previous_ = nullptr;
};

// ---- NULL rules and logic ---------------------------------------------------------

enum Outcome { kFalse, kTrue, kNull };

// When the condition has a marker, an empty param binds it to NULL; without a marker param is not
// looked at.
struct LogicCase {
  const char* condition;
  bool aNull;                   // column a NULL (else 2)
  std::optional<double> param;  // the first "?", when there is one
  Outcome expected;
};

// Each case is judged on the node of the whole condition after the evaluation. Note the cases
// where a NULL operand still gives FALSE: AND, and BETWEEN on a NULL column, whereas "a = 2" on
// the same column gives NULL.
TEST_F(Eval, NullRulesAndLogic) {
  const std::optional<double> none;
  const LogicCase cases[] = {
      {"a IS NULL", true, none, kTrue},
      {"a IS NULL", false, none, kFalse},
      {"a IS NOT NULL", true, none, kFalse},
      {"a IS NOT NULL", false, none, kTrue},
      {"a = ?", true, none, kTrue},  // a parameter bound to NULL acts as IS NULL
      {"a = ?", false, none, kFalse},
      {"a <> ?", false, none, kTrue},
      {"a < ?", false, none, kNull},  // other operators: NULL, the row is rejected
      {"a = ?", false, 2.0, kTrue},
      {"a = 2", true, none, kNull},
      {"a + 1 = 3", false, none, kTrue},
      {"a + 1 = 3", true, none, kNull},
      {"a IN (1, 2)", false, none, kTrue},
      {"a IN (1, NULL)", false, none, kFalse},
      {"a NOT IN (1, NULL)", false, none, kTrue},  // the NULL member is skipped
      {"a NOT IN (1, 2)", false, none, kFalse},
      {"a IN (1, 2)", true, none, kNull},
      {"a NOT IN (1, 2)", true, none, kNull},
      {"a IN (1, a + 1, 2)", false, none, kTrue},
      {"a < ? AND 1 = 1", false, none, kFalse},  // AND is never NULL
      {"NOT (a < ? AND 1 = 1)", false, none, kTrue},
      {"1 = 1 AND a < ?", false, none, kFalse},
      {"a < ? OR 1 = 2", false, none, kNull},
      {"a < ? OR 1 = 1", false, none, kTrue},
      {"1 = 1 OR a < ?", false, none, kTrue},
      {"1 = 2 OR a < ?", false, none, kNull},
      {"1 = 2 OR 2 = 3", false, none, kFalse},
      {"NOT a < ?", false, none, kNull},
      {"NOT a = 2", false, none, kFalse},
      {"a BETWEEN 1 AND 3", false, none, kTrue},
      {"a NOT BETWEEN 1 AND 3", false, none, kFalse},
      {"a BETWEEN 3 AND 5", true, none, kFalse},
      {"b = 'x  '", false, none, kTrue},
      {"b LIKE 'x%'", false, none, kTrue},
      {"b IN ('y', 'x ')", false, none, kTrue},
      {"c = 1.50", false, none, kTrue},  // read as 1.5, fitted to scale 2
      {"c + 1 = 2.5", false, none, kTrue},
      {"c * 2 > a", false, none, kTrue},
      {"d + 1 = {d '2000-01-02'}", false, none, kTrue},
      {"d - {d '1999-12-31'} = 1", false, none, kTrue},
      {"b <> USER", false, none, kTrue},
      {"USER = 'SMITH'", false, none, kTrue},
  };
  for (const LogicCase& c : cases) {
    if (c.aNull)
      SetNull("a");
    else
      Set("a", 2);
    const NodeIndex where = Where(c.condition);
    // Where() has already recorded the parse failure, so the remaining cases can still run.
    if (where == PRS_NONE) continue;
    if (stmt.tree->header().firstParameter != PRS_NONE) BindFirstParameter(c.param);
    ASSERT_EQ(EXE_Evaluate(stmt, where), 0) << c.condition;
    const TreeNode& n = stmt.tree->node(where);
    // The NULL flag is looked at first, because a NULL result carries the value 0 and would
    // otherwise pass for FALSE.
    const Outcome got = n.nullFlag != 0 ? kNull : (n.value.number == 1.0 ? kTrue : kFalse);
    EXPECT_EQ(got, c.expected) << c.condition;
    if (got == kNull) {
      EXPECT_EQ(n.value.number, 0.0) << c.condition;
    }
    // NULL and FALSE both reject the row; the distinction matters only to operators further up,
    // such as NOT.
    EXPECT_EQ(EXE_ConditionHolds(n), c.expected == kTrue) << c.condition;
  }
}

TEST_F(Eval, AndStopsAtTheFirstFalseOperandOrDoesNot) {
  NodeIndex where = Where("1 = 2 AND b = 'x'");
  ASSERT_EQ(EXE_Evaluate(stmt, where), 0);
  // "1 = 2" settles the AND, so column b is never fetched.
  EXPECT_EQ(row_.reads, 0);
  where = Where("1 = 1 OR b = 'x'");
  ASSERT_EQ(EXE_Evaluate(stmt, where), 0);
  // The counter is not reset between the two conditions; the first one left it at 0, so the single
  // read belongs to the OR.
  EXPECT_EQ(row_.reads, 1);  // OR evaluates both operands
}

TEST_F(Eval, LiteralsAndColumnValues) {
  Set("c", "1.234");  // two decimals fit: 1002 with the value kept
  const NodeIndex where = Where("c = 1.50 OR 7 = a OR e = 0x0102");
  ParseTree& t = *stmt.tree;
  // The chain nests to the right: the left operand is "c = 1.50" and the right one is another OR
  // holding "7 = a" and "e = 0x0102".
  const PrsBoolean& top = t.node(where).op.boolean;
  const NodeIndex cmp = top.left;
  const NodeIndex number = t.node(cmp).op.comparison.right;
  EXPECT_EQ(EXE_Evaluate(stmt, number), 0);
  EXPECT_STREQ(t.blockData(t.node(number).value.ref.block), "1.50");  // the scale is kept
  const NodeIndex column = t.node(cmp).op.comparison.left;
  // The warning 1002 comes together with a usable value: "1.234" is cut to the column's scale of 2
  // and stored as "1.23".
  EXPECT_EQ(EXE_Evaluate(stmt, column), 1002);
  EXPECT_STREQ(t.blockData(t.node(column).value.ref.block), "1.23");
  const NodeIndex seven = t.node(t.node(top.right).op.boolean.left).op.comparison.left;
  EXPECT_EQ(EXE_Evaluate(stmt, seven), 0);
  EXPECT_EQ(t.node(seven).value.number, 7.0);
  // A warning does not stop the evaluation: it comes back at the end.
  EXPECT_EQ(EXE_Evaluate(stmt, where), 1002);
  // 1.23 differs from 1.50 and a is 1, not 7, so the result rests on the last operand, where e
  // still holds the bytes 01 02 from the fixture. The warning from the first operand has outlived
  // the two later ones.
  EXPECT_EQ(t.node(where).value.number, 1.0);
}

TEST_F(Eval, BinaryColumnAndNullColumn) {
  // Unlike the cut of a NUMERIC value, this one brings no warning: the evaluation below must
  // return 0.
  Set("e", "\x01\x02\x03\x04\x05");  // longer than BINARY(4): cut to 4 bytes
  NodeIndex where = Where("e = 0x01020304");
  ASSERT_EQ(EXE_Evaluate(stmt, where), 0);
  EXPECT_EQ(stmt.tree->node(where).value.number, 1.0);
  SetNull("e");
  where = Where("e IS NULL");
  ASSERT_EQ(EXE_Evaluate(stmt, where), 0);
  EXPECT_EQ(stmt.tree->node(where).value.number, 1.0);
}

TEST_F(Eval, IsamFailureIsReturnedWithTheSessionText) {
  const NodeIndex where = Where("b = 'x'");
  // Makes the first column read fail; the evaluator has to pass on the same message number instead
  // of a result.
  row_.failWith = ISAM_ERR_GENERAL;
  EXPECT_EQ(EXE_Evaluate(stmt, where), ISAM_ERR_GENERAL);
  EXPECT_STREQ(stmt.isamText, "S1000 record read failed");
}

// Checks where a column value comes from: with distinctFile set, from distinctStart; with
// groupFile set and a group reference on the column, from fieldPosition; otherwise from the table.
TEST_F(Eval, ResultRowReads) {
  ResultReads reads;
  stmt.owner = &reads;
  const NodeIndex where = Where("a = 1 AND b = 'x'");
  ParseTree& t = *stmt.tree;
  const NodeIndex a = t.node(t.node(where).op.boolean.left).op.comparison.left;
  const NodeIndex b = t.node(t.node(where).op.boolean.right).op.comparison.left;
  // The two places differ, 11 and 3, so the recorded positions show which of them the evaluator
  // chose.
  t.node(a).op.column.distinctStart = 11;
  t.node(a).op.column.distinctLength = 8;
  t.node(a).op.column.fieldPosition = 3;
  t.node(a).op.column.fieldLength = 8;
  t.node(a).op.column.groupReference = 1;

  // Without a reader nothing can come from a result row.
  stmt.distinctFile = 1;
  EXPECT_EQ(EXE_Evaluate(stmt, a), 1019);
  stmt.readResult = ReadResult;
  ASSERT_EQ(EXE_Evaluate(stmt, a), 0);
  stmt.distinctFile = 0;
  stmt.groupFile = 1;
  ASSERT_EQ(EXE_Evaluate(stmt, a), 0);
  ASSERT_EQ(EXE_Evaluate(stmt, b), 0);  // not a GROUP BY column: from the table
  // The refused attempt left no entry, as no reader was installed then.
  EXPECT_EQ(reads.positions, (std::vector<std::uint32_t>{11, 3}));
  // The one table read belongs to b; none of the evaluations of a touched the table.
  EXPECT_EQ(row_.reads, 1);
}

// Counts milliseconds while the time-out counts seconds: adding 5000 uses up a time-out of 5.
std::uint64_t g_now = 0;
std::uint64_t FakeClock() { return g_now; }

TEST_F(Eval, TimeoutIsCheckedAtEveryNode) {
  const NodeIndex where = Where("a = 1 OR a = 2");
  const QueryClockSource previous = EXE_SetQueryClockSource(FakeClock);
  plt::PltScriptedUi ui;
  // Answers are consumed in the order queued, the No at the first question and the Yes at the
  // second.
  ui.QueueAnswer(plt::PLT_ID_NO);
  ui.QueueAnswer(plt::PLT_ID_YES);
  g_now = 1000;
  stmt.clock.timeout = 5;
  // Takes 1000 as the starting time, so the time-out has to be set and g_now assigned before.
  EXE_StartQueryClock(stmt.clock);
  EXPECT_EQ(EXE_Evaluate(stmt, where), 0);  // within the time-out: nobody is asked
  EXPECT_TRUE(ui.shown.empty());
  // The time is now 6000, exactly 5 seconds after the start, which already counts as expired.
  g_now += 5000;
  EXPECT_EQ(EXE_Evaluate(stmt, where), 0);  // No: the clock starts again
  // The No restarts the clock at 6000, so the remaining nodes of the same evaluation do not ask
  // again.
  EXPECT_EQ(ui.shown.size(), 1u);
  // 11000 is 5 seconds after the restart, not after the original start.
  g_now += 5000;
  EXPECT_EQ(EXE_Evaluate(stmt, where), 1054);  // Yes: the statement ends
  EXPECT_EQ(ui.shown.size(), 2u);
  EXE_StopQueryClock(stmt.clock);
  g_now += 50000;
  EXPECT_EQ(EXE_Evaluate(stmt, where), 0);  // after the execution: never asked
  EXPECT_EQ(ui.shown.size(), 2u);
  // An ASSERT further up would return early and leave the fake clock installed for later tests,
  // which is why the checks above use EXPECT.
  EXE_SetQueryClockSource(previous);
}

// Each damaged link must end in message 1019 rather than in a read outside the tree or an endless
// walk.
TEST_F(Eval, MalformedTreesAreRefused) {
  const NodeIndex where = Where("a = 1 AND a = 2");
  ParseTree& t = *stmt.tree;
  EXPECT_EQ(EXE_Evaluate(stmt, PRS_NONE), 1019);
  EXPECT_EQ(EXE_Evaluate(stmt, 0), 1019);
  // The node count is one past the last valid index.
  EXPECT_EQ(EXE_Evaluate(stmt, static_cast<NodeIndex>(t.nodeCount())), 1019);
  EXPECT_EQ(EXE_Evaluate(stmt, t.header().statement), 1019);  // a SELECT is no expression
  // A link that runs in a circle: the walk stops instead of growing forever.
  t.node(where).op.boolean.left = where;
  EXPECT_EQ(EXE_Evaluate(stmt, where), 1019);
  // A missing value block.
  const NodeIndex where2 = Where("b = 'x'");
  // Read through stmt.tree because t refers to the first tree, which the second Where() released.
  const NodeIndex b = stmt.tree->node(where2).op.comparison.left;
  stmt.tree->node(b).op.column.valueBlock = PRS_NONE;
  EXPECT_EQ(EXE_Evaluate(stmt, where2), 1019);
}

// ---- Long chains ---------------------------------------------------------------------

TEST_F(Eval, LongFlatChainsDoNotExhaustTheStack) {
  constexpr int kTerms = 20000;
  std::string ors;
  std::string ands;
  std::string sum = "1";
  for (int i = 0; i < kTerms; ++i) {
    // The terms run from "a = 10" to "a = 20009".
    ors += (i ? " OR a = " : "a = ") + std::to_string(i + 10);
    ands += i ? " AND a = 2" : "a = 2";
    // The text starts with "1" and gets 19,999 further ones, so the sum equals kTerms.
    if (i) sum += "+1";
  }
  // 20009 matches only the last term, so the OR chain is TRUE only if the walk reaches its end.
  Set("a", kTerms + 9);
  NodeIndex where = Where(ors);
  ASSERT_EQ(EXE_Evaluate(stmt, where), 0);
  EXPECT_EQ(stmt.tree->node(where).value.number, 1.0);

  // Every term of the AND chain now holds, so there is no early stop and all 20,000 are evaluated.
  Set("a", 2);
  where = Where(ands);
  ASSERT_EQ(EXE_Evaluate(stmt, where), 0);
  EXPECT_EQ(stmt.tree->node(where).value.number, 1.0);

  where = Where(sum + " = " + std::to_string(kTerms));
  ASSERT_EQ(EXE_Evaluate(stmt, where), 0);
  EXPECT_EQ(stmt.tree->node(where).value.number, 1.0);
}

}  // namespace
}  // namespace sql

// ---- Over the ISAM test double, after the semantic pass ----------------------------------

namespace sql {
namespace {

struct ScanCase {
  const char* condition;
  const char* expected;  // Customer numbers that pass, in key order, blank-separated
};

// Scans Customer and returns the numbers of the rows whose WHERE holds.
std::string Scan(IsamSession* session, const std::string& condition) {
  ParseTree* raw = nullptr;
  MsgArgument arg;
  const std::string text = "SELECT No FROM Customer WHERE " + condition;
  MsgNumber rc = PRS_Parse(arg, session, text.data(), text.size(), &raw);
  // Takes ownership before the return code is looked at, so the early returns below release the
  // tree as well.
  ParseTreePtr tree(raw);
  if (rc == 0) rc = SEM_Analyze(arg, *tree, 0, false, true);
  // Failures come back as text, so a mismatch with the expected list shows the message itself.
  if (rc != 0) return "message " + std::to_string(rc) + " " + arg.text;
  const TreeNode& select = tree->node(tree->header().statement);
  // The table of the first FROM entry, which is the only one here. The evaluator reads its columns
  // from the record this loop makes current.
  IsamTable* table =
      tree->node(tree->node(select.op.select.fromList).op.tableEntry.table).op.table.table;
  ExeStatement stmt;
  stmt.tree = tree.get();
  std::string out;
  if (ISAM_Rewind(table) != 0) return "rewind failed";
  while (ISAM_NextRecord(table) == 0) {
    // The same tree is evaluated again for each record, so no value may be carried over from the
    // previous one.
    rc = EXE_Evaluate(stmt, select.op.select.where);
    if (rc != 0) return "message " + std::to_string(rc);
    if (!EXE_ConditionHolds(tree->node(select.op.select.where))) continue;
    char no[32];
    std::int32_t length = 0;
    if (ISAM_GetColumn(table, 0, 0, ISAM_C_CHAR, no, sizeof no, &length, &stmt.optionCache) != 0)
      return "read failed";
    out += out.empty() ? "" : " ";
    out += no;
  }
  ISAM_FreeOptionCache(&stmt.optionCache);
  return out;
}

// Runs conditions through the real semantic pass, so the type conversions it sets up are covered
// too. Created of customer 9000 is 2000-02-29, 31 + 28 = 59 days after 2000-01-01. Customer 30000
// has no date and fails every comparison on Created, passing only IS NULL.
TEST(EvalOverDouble, ConditionsOnTheFixture) {
  isamtest::IsamDouble isam;
  isamtest::BuildFixture(isam);
  IsamSession* session = isam.OpenSession();
  const ScanCase cases[] = {
      {"No < '10000'", "9000 A100"},  // Code order: letters first, then by digit count
      {"No > '9000'", "10000 20000 30000"},
      {"No >= 'A100' AND No <= '9000'", "9000 A100"},
      {"Kind = 'Company'", "10000 20000 A100"},
      {"Kind = 'Bogus'", ""},
      {"Kind <> 'Bogus'", "9000 10000 20000 30000 A100"},
      {"Kind < 'Company'", "9000 30000"},  // option numbers: " " 0, Person 1, Company 2
      {"'Person' = Kind", "30000"},
      {"Name LIKE '%Holm'", "30000"},
      {"Name LIKE '%holm'", ""},
      {"Name = 'Anna Holm   '", "30000"},
      {"City IN ('Kolding', 'Aarhus')", "10000 30000 A100"},
      {"City NOT IN ('Kolding', 'Aarhus')", "9000 20000"},
      {"CreditLimit > 1000", "10000 A100"},
      {"CreditLimit = 250.50", "30000"},
      {"CreditLimit * 2 = 501", "30000"},
      {"Blocked = 1", "20000"},
      {"Created IS NULL", "30000"},
      {"Created < {d '2000-01-01'}", "20000"},
      {"Created + 1 = {d '2000-01-01'}", "20000"},
      {"Created - {d '2000-01-01'} = 59", "9000"},
      {"DateFilter = 'x'", "9000 10000 20000 30000 A100"},  // FlowFilter: TRUE in the driver
      {"NOT (Created IS NULL OR City = 'Aarhus')", "9000 20000 A100"},
  };
  for (const ScanCase& c : cases) EXPECT_EQ(Scan(session, c.condition), c.expected) << c.condition;
}

// With options handed out as numbers, the option names in a condition must still find their rows,
// on either side of the operator and in an IN list.
TEST(EvalOverDouble, OptionColumnsAsNumbers) {
  isamtest::IsamDouble isam;
  isamtest::BuildFixture(isam);
  isamtest::DoubleSessionOptions options;
  // Has to be set before OpenSession, which receives the options.
  options.option_type = ISAM_OPTION_INTEGER;
  IsamSession* session = isam.OpenSession(options);
  EXPECT_EQ(Scan(session, "Kind = 'Company'"), "10000 20000 A100");
  EXPECT_EQ(Scan(session, "Kind = 1"), "30000");
  EXPECT_EQ(Scan(session, "'Person' = Kind"), "30000");
  // An unknown option name matches no row and is not an error, just as with options read as text.
  EXPECT_EQ(Scan(session, "Kind = 'Bogus'"), "");
  // The blank name is option 0, which is the Kind of customer 9000.
  EXPECT_EQ(Scan(session, "Kind IN ('Person', ' ')"), "9000 30000");
}

}  // namespace
}  // namespace sql
