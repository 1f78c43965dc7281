// Tests of the semantic pass, the result-record layout and restriction
// planning, on statements parsed and analysed against the ISAM double.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sql/isam.h"
#include "sql/parse_tree.h"
#include "sql/parser.h"
#include "sql/sem.h"
#include "sql/sort.h"
#include "support/isam_double.h"
#include "tree_print.h"

using namespace sql;
using isamtest::DoubleTable;
using isamtest::IsamDouble;

namespace {

// Outcome of one statement run through Analyze(). rc is the code of the first stage that failed,
// or 0. The tree is owned here, so any node index or reference taken from it dies with this
// object. select() reads the statement node as a SELECT without checking its kind, so call it on
// SELECT text that was accepted.
struct Analyzed {
  MsgNumber rc = 0;
  std::string arg;
  ParseTreePtr tree;
  PrsSelect& select() { return tree->node(tree->header().statement).op.select; }
};

// One statement and its expected plan. The plan is compared as a whole string, blanks included.
struct Planned {
  const char* sql;
  const char* plan;  // as Plan() prints it
};

// Declared ahead of its body because ExpectPlans() in the fixture below calls it.
std::string Plan(const ParseTree& t);

class SemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isamtest::BuildFixture(isam_);
    // Two small tables with a column name in common, for names and joins.
    for (const char* name : {"T1", "T2"}) {
      // The second character of the name picks the table number: T1 gets 101 and T2 gets 102.
      DoubleTable& t = isam_.AddTable(name, name[1] == '1' ? 101 : 102);
      t.AddField("k", ISAM_TYPE_S32);
      t.AddField("a", ISAM_TYPE_S32);
      t.AddField("b", ISAM_TYPE_S32);
      t.AddField("x", ISAM_TYPE_STRING, 30);
      // Index 0 is the field k. The planning tests lean on this: a restriction on k ranks before
      // one on a or b, and an ORDER BY run over k counts as unique.
      t.primary_key = {0};
    }
    DoubleTable& wide = isam_.AddTable("Wide", 103);
    for (int i = 1; i <= 21; ++i) wide.AddField("c" + std::to_string(i), ISAM_TYPE_S32);
    // These two straddle the limit for a sort key. With its NULL flag t255 makes a key of 256
    // bytes, which is accepted, while t256 is refused with 1044 in ORDER BY or DISTINCT and with
    // 1047 in GROUP BY.
    wide.AddField("t255", ISAM_TYPE_STRING, 255);
    wide.AddField("t256", ISAM_TYPE_STRING, 256);
    wide.AddField("odd", 70);  // an internal type without a row in the type table
    wide.primary_key = {0};
    // A table whose name is longer than the interface allows is never opened.
    isam_.AddTable(std::string(31, 'n'), 104).AddField("k", ISAM_TYPE_S32);
    session_ = isam_.OpenSession();
  }

  // Runs the text through parsing, semantic analysis and, unless plan is false, restriction
  // planning. A stage runs when the one before it returned 0, so a nonzero rc can come from any of
  // the three. Analysis and planning are given the same case sensitivity, read from the session.
  Analyzed Analyze(const std::string& text, bool plan = true) {
    Analyzed r;
    MsgArgument arg;
    ParseTree* t = nullptr;
    r.rc = PRS_Parse(arg, session_, text.data(), text.size(), &t);
    // Ownership passes to the result before analysis starts, so the tree is freed even when a
    // later stage refuses the statement.
    r.tree.reset(t);
    if (r.rc == 0) r.rc = SEM_Analyze(arg, *t, 0, false, ISAM_CaseSensitive(session_) != 0);
    if (r.rc == 0 && plan) r.rc = SEM_PlanRestrictions(*t, ISAM_CaseSensitive(session_) != 0);
    r.arg = arg.text;
    return r;
  }

  // Takes the array by reference so that its size is deduced. ASSERT_EQ leaves this helper, not
  // the calling test: one refused statement skips the remaining cases here, while a wrong plan is
  // reported and the loop goes on.
  template <std::size_t N>
  void ExpectPlans(const Planned (&cases)[N]) {
    for (const Planned& c : cases) {
      Analyzed r = Analyze(c.sql);
      ASSERT_EQ(r.rc, 0) << c.sql << " " << r.arg;
      EXPECT_EQ(Plan(*r.tree), c.plan) << c.sql;
    }
  }

  // Has to outlive the trees, since freeing a tree closes the tables it opened. Trees are locals
  // of the test bodies, so they go before the fixture does.
  IsamDouble isam_;
  IsamSession* session_ = nullptr;
};

// Prints the four type values of a node, as in "2/3/15/5" for CreditLimit: value type 2, column
// type 3, precision 15, scale 5. Four 32-bit numbers with their slashes need at most 47 bytes, so
// the buffer does not cut them.
std::string Types(const TreeNode& n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d/%d/%u/%d", n.valueType, n.columnType, n.precision, n.scale);
  return buf;
}

// The types of every select item, "vt/ct/precision/scale" separated by blanks.
std::string ItemTypes(const ParseTree& t, NodeIndex select) {
  std::string s;
  // Follows the linked select list as it stands after analysis, so a star shows up as the columns
  // it was expanded to.
  for (NodeIndex k = t.node(select).op.select.selectList; k != PRS_NONE;
       k = t.node(k).op.selectItem.next) {
    if (!s.empty()) s += " ";
    s += Types(t.node(t.node(k).op.selectItem.expression));
  }
  return s;
}

// The marked restrictions of a TABLE node, "T.col<op>value" in list order.
std::string Restrictions(const ParseTree& t, NodeIndex table) {
  std::string s;
  const PrsTable& tb = t.node(table).op.table;
  // Counts the chain by hand, so that each caller also checks the stored restrictionCount against
  // the real length of the list.
  std::uint16_t n = 0;
  for (NodeIndex c = tb.firstRestriction; c != PRS_NONE;
       c = t.node(c).op.comparison.nextRestriction) {
    if (!s.empty()) s += " ";
    s += sqltest::PrintNode(t, c);
    ++n;
  }
  // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  EXPECT_EQ(n, tb.restrictionCount);
  return s;
}

// Per FROM table in its final order: "name[run]: restrictions".
std::string Plan(const ParseTree& t) {
  // DELETE and UPDATE have a single table node, a SELECT has a list of entries, and other
  // statements give an empty string. A SELECT is walked along its FROM list after planning, so a
  // table moved to the front by the planner is printed first.
  const NodeIndex st = t.header().statement;
  const TreeNode& sn = t.node(st);
  std::vector<NodeIndex> tables;
  if (sn.kind == PRS_NODE_SELECT) {
    for (NodeIndex e = sn.op.select.fromList; e != PRS_NONE; e = t.node(e).op.tableEntry.next)
      tables.push_back(t.node(e).op.tableEntry.table);
  } else if (sn.kind == PRS_NODE_DELETE) {
    tables.push_back(sn.op.del.table);
  } else if (sn.kind == PRS_NODE_UPDATE) {
    tables.push_back(sn.op.update.table);
  }
  std::string s;
  for (NodeIndex tb : tables) {
    if (!s.empty()) s += "; ";
    // Prints the correlation name, which is the table's own name when the statement gives no
    // alias.
    s += t.text(t.node(tb).op.table.correlation);
    // Run 0 means that no part of ORDER BY belongs to this table, and no bracket is printed.
    // Otherwise the bracket holds the run's place and its column count: ORDER BY a, b on T1 gives
    // "T1[1x2]".
    if (t.node(tb).op.table.orderRun != 0)
      s += "[" + std::to_string(t.node(tb).op.table.orderRun) + "x" +
           std::to_string(t.node(tb).op.table.orderRunCount) + "]";
    // The blank after the colon is written even without restrictions, and the flags below bring a
    // blank of their own. That is why expected plans read "T1:  keyorder" with two blanks.
    s += ": " + Restrictions(t, tb);
  }
  if (sn.kind == PRS_NODE_SELECT) {
    if (sn.op.select.keyOrder != 0) s += " keyorder";
    if (sn.op.select.orBranch != 0) s += " orbranch";
  }
  return s;
}

// Builds a chain of n terms: first once, then rest n - 1 times. Repeat("c1", ", c1", 3) gives "c1,
// c1, c1". An n below 1 still yields first.
std::string Repeat(const std::string& first, const std::string& rest, int n) {
  std::string s = first;
  for (int i = 1; i < n; ++i) s += rest;
  return s;
}

// ---- Refusals: every message of the pass that SQL text can reach ---------------------------

struct Refused {
  std::string sql;
  MsgNumber rc;
  // The argument that goes with the message, empty when the message takes none. It is compared
  // exactly, so it also pins which name or operator gets the blame.
  std::string arg;
};

// Each statement must fail with exactly this message and argument, so a case has to avoid a second
// mistake that another check could report first.
TEST_F(SemTest, RefusedStatementsGiveTheirMessage) {
  // One character over the permitted name length. The fixture holds a table of this very name, so
  // 1024 proves that the length is checked and that the table was not merely missing.
  const std::string name31(31, 'n');
  // Two cases need arithmetic. ORDER BY 65537 is 65536 + 1, which a cut to 16 bits would turn into
  // the valid ordinal 1. The 1200-term sum of 1.5 is refused for its decimal type and not for its
  // length, because a sum of 50000 integer terms is accepted in the test of flat chains.
  const std::vector<Refused> cases = {
      {"SELECT a FROM T1, T2", 1036, "a"},
      {"SELECT T1.a FROM T1 x", 1021, "a"},
      {"SELECT nope FROM T1", 1021, "nope"},
      {"SELECT * FROM T1 a, T2 a", 1031, "a"},
      {"SELECT * FROM T1, T2, T1", 1031, "T1"},
      {"INSERT INTO T1 (a, b, a) VALUES (1, 2, 3)", 1032, "a"},
      {"INSERT INTO T1 (a, b, b) VALUES (1, 2, 3)", 1032, "b"},
      {"INSERT INTO T1 VALUES (1)", 1028, ""},
      {"INSERT INTO T1 (a) VALUES (1, 2)", 1028, ""},
      {"INSERT INTO T1 (a) VALUES (b)", 1029, ""},
      {"INSERT INTO T1 (a) VALUES (b + 1)", 1029, ""},
      {"INSERT INTO T1 (a) VALUES ('x')", 1023, "<assignment>"},
      {"INSERT INTO T1 (nope) VALUES (1)", 1021, "nope"},
      {"SELECT a, COUNT(*) FROM T1", 1021, "a"},
      {"SELECT a FROM T1 HAVING a > 1", 1051, ""},
      {"SELECT a, SUM(b) FROM T1 GROUP BY a ORDER BY x", 1021, "x"},
      {"SELECT a, b FROM T1 GROUP BY a", 1021, "b"},
      {"SELECT * FROM T1 GROUP BY a", 1049, ""},
      {"SELECT a FROM T1 WHERE COUNT(*) > 1", 1048, "COUNT"},
      {"SELECT SUM(MAX(a)) FROM T1", 1048, "MAX"},
      {"UPDATE T1 SET a = SUM(b)", 1048, "SUM"},
      {"SELECT a FROM T1 GROUP BY a HAVING SUM(b) > 1 AND COUNT(x) > AVG(x)", 1023, "AVG"},
      {"SELECT MAX(?) FROM T1", 1022, ""},
      {"SELECT a FROM T1 ORDER BY 2", 1025, ""},
      {"SELECT a FROM T1 ORDER BY 0", 1025, ""},
      {"SELECT a FROM T1 ORDER BY 65537", 1025, ""},  // not column 1
      {"SELECT a + 1 FROM T1 ORDER BY 1", 1027, ""},
      {"SELECT a FROM T1 WHERE a LIKE 'x%'", 1023, "LIKE"},
      {"SELECT a FROM T1 WHERE a IN (1, b)", 1030, ""},
      {"SELECT a FROM T1 WHERE a IN (1, NULL)", 1030, ""},
      {"SELECT a FROM T1 WHERE ? = ?", 1022, ""},
      {"SELECT x + 1 FROM T1", 1023, "+"},
      {"SELECT " + Repeat("1.5", " + 1.5", 1200) + " FROM T1", 1023, "+"},
      {"SELECT DocumentNo FROM SalesLine WHERE Checksum < 0x01", 1023, "<"},
      {"SELECT Nope.* FROM T1", 1056, "Nope"},
      {"SELECT T1.* FROM T1 WHERE T1.* = 1", 1021, "T1.*"},
      {"SELECT odd FROM Wide", 1003, ""},
      {"SELECT * FROM Nope", ISAM_ERR_TABLE_MISSING, ""},
      {"SELECT * FROM " + name31, 1024, name31},
      {"DROP TABLE " + name31, 1024, name31},
      {"CREATE TABLE " + name31 + " (c S32)", 1024, name31},
      {"CREATE TABLE N (c Textx)", 1034, "Textx"},
      {"CREATE TABLE N (c STRING)", 1035, "STRING"},
      {"CREATE TABLE N (c S32(4))", 1035, "S32"},
      {"CREATE TABLE N (c BCD(10))", 1035, "BCD"},
      {"CREATE TABLE N (" + name31 + " S32)", 1033, name31},
      {"SQL", 1015, "CREATE, DROP, SELECT, INSERT, UPDATE, or DELETE"},
      {"UPDATE T1 SET nope = 1", 1021, "nope"},
      {"DELETE FROM T1 WHERE nope = 1", 1021, "nope"},
      {"SELECT c1 FROM Wide GROUP BY " + Repeat("c1", ", c1", 21), 1046, ""},
      {"SELECT Checksum FROM SalesLine GROUP BY Checksum", 1047, "Checksum"},
      {"SELECT t256 FROM Wide GROUP BY t256", 1047, "t256"},
      {"SELECT c1 FROM Wide ORDER BY " + Repeat("c1", ", c1", 21), 1026, ""},
      {"SELECT t256 FROM Wide ORDER BY t256", 1044, "t256"},
      {"SELECT DISTINCT t256 FROM Wide", 1044, "t256"},
      {"SELECT DISTINCT " + Repeat("c1", ", c1", 21) + " FROM Wide", 1026, ""},
  };
  // Uses EXPECT for both checks so that one wrong message does not hide the results of the cases
  // after it.
  for (const Refused& c : cases) {
    Analyzed r = Analyze(c.sql);
    EXPECT_EQ(r.rc, c.rc) << c.sql;
    EXPECT_EQ(r.arg, c.arg) << c.sql;
  }
}

TEST_F(SemTest, AFailedOpenLeavesTheSessionTextForTheStatementLayer) {
  // T1 comes first on purpose: it is already open when opening Nope fails, so the failure leaves a
  // tree that still holds an open table.
  Analyzed r = Analyze("SELECT * FROM T1, Nope");
  ASSERT_EQ(r.rc, ISAM_ERR_TABLE_MISSING);
  char text[ISAM_TEXT_SIZE];
  // Read while the tree still exists, so the result does not depend on what closing T1 does to the
  // session text.
  ISAM_GetErrorText(session_, text);
  EXPECT_STRNE(text, ISAM_TEXT_UNKNOWN_ERROR);
  r.tree.reset();  // closes T1, which was opened before the failure
}

// ---- Accepted statements: the resolved tree ----------------------------------------------

struct Resolved {
  const char* sql;
  const char* types;  // of the select items
};

// Compares the types of the select items in order. Strings, dates, times and binary values show a
// scale of -1. For a product the digits add up: a has precision 10 and scale 0, 2.5 has 2 and 1,
// so a * 2.5 becomes "2/3/12/1".
TEST_F(SemTest, ColumnsAndExpressionsAreResolvedAndTyped) {
  const Resolved cases[] = {
      {"SELECT T1.a FROM T1, T2", "4/4/10/0"},
      {"SELECT y.a FROM T1 y", "4/4/10/0"},
      {"SELECT No, Name, CreditLimit, Blocked, Kind, Created, DateFilter FROM Customer",
       "1/1/21/-1 1/12/30/-1 2/3/15/5 4/-7/1/0 1/1/250/-1 9/9/10/-1 1/1/250/-1"},
      {"SELECT ShipmentTime, Checksum FROM SalesLine", "10/10/8/-1 -2/-3/4/-1"},
      {"SELECT Notes FROM Item", "1/-1/1000/-1"},
      {"SELECT 'abc', 1.50, USER, {d '2001-02-03'}, 0x0AFF FROM T1",
       "1/12/3/-1 2/3/3/2 1/12/6/-1 9/9/10/-1 -2/-3/2/-1"},
      {"SELECT a + 1, a * 2.5, CreditLimit / 2 FROM T1, Customer", "4/4/10/0 2/3/12/1 2/3/25/5"},
      {"SELECT COUNT(*), COUNT(x), SUM(a), AVG(a), MAX(x), MIN(CreditLimit) FROM T1, Customer",
       "4/4/10/0 4/4/10/0 4/4/10/0 8/8/15/-1 1/12/30/-1 2/3/15/5"},
      {"SELECT Created + 1, Created - Created FROM Customer", "9/9/10/-1 4/4/10/0"},
      {"SELECT * FROM T1", "4/4/10/0 4/4/10/0 4/4/10/0 1/12/30/-1"},
  };
  for (const Resolved& c : cases) {
    Analyzed r = Analyze(c.sql);
    // Must stop the test on failure, because ItemTypes() follows the tree and a refused statement
    // may have left none, or one that is only partly resolved.
    ASSERT_EQ(r.rc, 0) << c.sql << " " << r.arg;
    EXPECT_EQ(ItemTypes(*r.tree, r.tree->header().statement), c.types) << c.sql;
  }
}

// Compares the printed tree after analysis and planning, so the expected text shows rewritten
// names and lists. In GROUP BY a, b ORDER BY b only a is appended, since b is there already; in
// ORDER BY a DESC nothing is added and the direction stays.
TEST_F(SemTest, TreeRewrites) {
  const struct {
    const char* sql;
    const char* tree;
  } cases[] = {
      // Stars expand in FROM order with the correlation as qualifier.
      {"SELECT * FROM T1, T2 y", "SELECT T1.k,T1.a,T1.b,T1.x,y.k,y.a,y.b,y.x FROM T1 T1,T2 y"},
      {"SELECT x.b, y.*, x.a FROM T1 x, T2 y", "SELECT x.b,y.k,y.a,y.b,y.x,x.a FROM T1 x,T2 y"},
      // Ordinals become columns; GROUP BY columns are appended to ORDER BY.
      {"SELECT x, a FROM T1 ORDER BY 2 DESC, 1",
       "SELECT T1.x,T1.a FROM T1 T1 ORDER BY T1.a DESC,T1.x"},
      {"SELECT a FROM T1 GROUP BY a ORDER BY a DESC",
       "SELECT T1.a FROM T1 T1 GROUP BY T1.a ORDER BY T1.a DESC"},
      {"SELECT a, b FROM T1 GROUP BY a, b ORDER BY b",
       "SELECT T1.a,T1.b FROM T1 T1 GROUP BY T1.a,T1.b ORDER BY T1.b,T1.a"},
      // A unary minus over a number is folded.
      {"SELECT -5, -1.25, - -2 FROM T1", "SELECT -5,dec(-1.25,3,2),2 FROM T1 T1"},
      // The INSERT column list is completed from the table.
      {"INSERT INTO T1 VALUES (1, 2, 3, 'x')",
       "INSERT T1 T1 (T1.k,T1.a,T1.b,T1.x) VALUES (1,2,3,'x')"},
      // FlowFilter columns are not part of it: they are no stored values.
      {"INSERT INTO Customer VALUES ('1', 'n', 'c', 1, 0, 'Person', {d '2001-01-01'}, NULL)",
       "INSERT Customer Customer (Customer.No,Customer.Name,Customer.City,Customer.CreditLimit,"
       "Customer.Blocked,Customer.Kind,Customer.Created,Customer.Picture) VALUES "
       "('1','n','c',1,0,'Person',d(2001-01-01),NULL)"},
  };
  for (const auto& c : cases) {
    Analyzed r = Analyze(c.sql);
    ASSERT_EQ(r.rc, 0) << c.sql << " " << r.arg;
    EXPECT_EQ(sqltest::PrintTree(*r.tree), c.tree) << c.sql;
  }
  // Looks at the node itself: folding must leave a single number node that holds -5, not a minus
  // node above a 5.
  Analyzed r = Analyze("SELECT -5 FROM T1");
  const NodeIndex e = r.tree->node(r.select().selectList).op.selectItem.expression;
  EXPECT_EQ(r.tree->node(e).kind, PRS_NODE_NUMBER);
  EXPECT_EQ(r.tree->node(e).op.number.value, -5.0);
}

TEST_F(SemTest, CreateTableTypesAreRowsOfTheTypeTable) {
  // The type name is written in lower case here and still has to find the STRING row.
  Analyzed r = Analyze("CREATE TABLE N (a string(30), b BCD(10, 2), c S32, e MEMO)");
  ASSERT_EQ(r.rc, 0) << r.arg;
  std::vector<std::string> rows;
  for (NodeIndex d = r.tree->node(r.tree->header().statement).op.create.firstColumnDef;
       d != PRS_NONE; d = r.tree->node(d).op.columnDef.next)
    rows.push_back(ISAM_TypeTable[r.tree->node(d).op.columnDef.typeRow].type_name +
                   std::to_string(r.tree->node(d).op.columnDef.typeRow));
  // Each entry is the type name with its row number glued on: "S328" is S32 at row 8, "BCD5" is
  // BCD at row 5. Inserting a row into the type table shifts these numbers.
  EXPECT_EQ(rows, (std::vector<std::string>{"STRING0", "BCD5", "S328", "MEMO4"}));
}

// What the type table offers for CREATE TABLE is what the pass takes: each
// usable type with as many parameters as its CREATE_PARAMS name, and not
// without them.
TEST_F(SemTest, CreateTableTakesEveryOfferedTypeWithItsCreateParams) {
  // Driven by the table itself, so a type added there is tested without a change here.
  for (const SqlTypeInfo& row : ISAM_TypeTable) {
    if (row.usable == 0) continue;
    // The parameter text follows from create_params: null gives no parentheses, a text with a
    // comma gives "(10, 2)" and any other text gives "(10)". A type that needs three parameters,
    // or cannot take the value 10, would need another branch.
    const std::string params = row.create_params == nullptr ? ""
                               : std::string(row.create_params).find(',') != std::string::npos
                                   ? "(10, 2)"
                                   : "(10)";
    const std::string name = row.type_name;
    Analyzed r = Analyze("CREATE TABLE N (k S32, c " + name + params + ")");
    EXPECT_EQ(r.rc, 0) << name << params << " " << r.arg;
    if (!params.empty()) {
      r = Analyze("CREATE TABLE N (k S32, c " + name + ")");
      EXPECT_EQ(r.rc, SEM_MSG_TYPE_PARAMS) << name;
    } else {
      // The reverse check: a type that names no parameters must refuse one that is given.
      r = Analyze("CREATE TABLE N (k S32, c " + name + "(10))");
      EXPECT_EQ(r.rc, SEM_MSG_TYPE_PARAMS) << name;
    }
  }
  // BINARY is offered by neither of its rows: a table cannot hold it.
  for (const char* binary : {"BINARY", "BINARY(10)"})
    EXPECT_EQ(Analyze(std::string("CREATE TABLE N (k S32, c ") + binary + ")").rc,
              SEM_MSG_NO_SUCH_TYPE)
        << binary;
}

TEST_F(SemTest, ParametersTakeTheTypeOfWhatTheyMeet) {
  // Puts a parameter in four different places: right of a comparison, as a LIKE pattern, inside an
  // IN list and left of a comparison. Each takes the type of the column on the other side,
  // whichever side that is.
  Analyzed r = Analyze(
      "SELECT a FROM T1, Customer WHERE a = ? AND x LIKE ? AND CreditLimit IN (?, 1) "
      "AND ? < Created");
  ASSERT_EQ(r.rc, 0) << r.arg;
  std::vector<std::string> types;
  for (NodeIndex p = r.tree->header().firstParameter; p != PRS_NONE;
       p = r.tree->node(p).op.parameter.next)
    types.push_back(Types(r.tree->node(p)));
  // Parameters are chained in the order of the text, so the entries stand for a, x, CreditLimit
  // and Created.
  EXPECT_EQ(types, (std::vector<std::string>{"4/4/10/0", "1/12/30/-1", "2/3/15/5", "9/9/10/-1"}));

  // The column list is deliberately not in table order: the first parameter must take the string
  // type of x and the second the integer type of a.
  r = Analyze("INSERT INTO T1 (x, a) VALUES (?, ?)");
  ASSERT_EQ(r.rc, 0) << r.arg;
  const NodeIndex p1 = r.tree->header().firstParameter;
  EXPECT_EQ(Types(r.tree->node(p1)), "1/12/30/-1");
  EXPECT_EQ(Types(r.tree->node(r.tree->node(p1).op.parameter.next)), "4/4/10/0");

  r = Analyze("SELECT ? FROM T1");  // left unknown for the statement layer's 1053
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.tree->node(r.tree->header().firstParameter).valueType, PRS_SQL_UNKNOWN);
}

TEST_F(SemTest, GroupedColumnsAndAggregatesGetTheirFields) {
  Analyzed r = Analyze(
      "SELECT City, COUNT(*), SUM(CreditLimit) FROM Customer GROUP BY City "
      "HAVING COUNT(*) BETWEEN 1 AND 5");
  ASSERT_EQ(r.rc, 0) << r.arg;
  const ParseTree& t = *r.tree;
  const NodeIndex city = t.node(r.select().selectList).op.selectItem.expression;
  // The reference is the 1-based place in GROUP BY; 0 stands for a column that is not grouped, as
  // the ungrouped query in the sort specification test shows.
  EXPECT_EQ(t.node(city).op.column.groupReference, 1u);
  EXPECT_EQ(t.node(city).op.column.fieldPosition, 1u);
  EXPECT_EQ(t.node(city).op.column.fieldLength, 30u);
  // Aggregates are chained once, in the order met (the shared operand of
  // BETWEEN included), and laid out after the group field.
  std::vector<std::string> chain;
  // Writes each aggregate as "text@position+length". The NULL flag after a field is not part of
  // its length, so the next field starts at position + length + 1: City is 1+30 with its flag at
  // 31, hence the first COUNT at 32, SUM at 32 + 8 + 1 = 41 and the last COUNT at 41 + 17 + 1 =
  // 59.
  for (NodeIndex a = r.select().firstAggregate; a != PRS_NONE;
       a = t.node(a).op.aggregate.nextAggregate)
    chain.push_back(sqltest::PrintNode(t, a) + "@" +
                    std::to_string(t.node(a).op.aggregate.fieldPosition) + "+" +
                    std::to_string(t.node(a).op.aggregate.fieldLength));
  // COUNT(*) appears twice because the one in the select list and the one in HAVING are separate
  // nodes; equal aggregates are not merged.
  EXPECT_EQ(chain, (std::vector<std::string>{"COUNT(*)@32+8", "SUM(Customer.CreditLimit)@41+17",
                                             "COUNT(*)@59+8"}));
  // The last field starts at 59 and takes 8 bytes, so its NULL flag at 67 ends the record.
  EXPECT_EQ(r.select().recordLength, 67u);
}

// ---- Sort specifications ---------------------------------------------------------------------

struct Specs {
  std::string sql;
  std::string result;  // "" for none
  // Expected recordLength. It can be set without a sort: a lone COUNT(*) has no specification, yet
  // a record of 9 bytes, 8 for the value and 1 for the flag.
  std::uint32_t length;
  // Expected 1-based bookmarkPosition, 0 when the record carries no bookmark, as in grouped
  // queries.
  std::uint32_t bookmark;
  std::string distinct;  // "" for none
  std::uint32_t distinctLength;
};

TEST_F(SemTest, ResultRecordsAndSortSpecifications) {
  // Positions are 1-based. The bookmark part takes 4 bytes per FROM table: one table gives 50 to
  // 53, the join of T1 and T2 gives 41 to 48. A DISTINCT record starts with a 5-byte sequence
  // number, so its keys begin at 6; for Name and CreditLimit they take 31 + 18 = 49 bytes and the
  // record 5 + 49 = 54, the numbers seen in DUPO(B54,6,49). A constant next to a column adds no
  // key.
  const std::vector<Specs> cases = {
      // Name Text(30) at 1 with its NULL flag at 31, CreditLimit DECIMAL(15,5)
      // at 32 (17 bytes, flag at 49), the bookmark at 50. Keys include the flag.
      {"SELECT Name, CreditLimit FROM Customer ORDER BY Name DESC, CreditLimit",
       "S(1,31,C,D,32,18,N,A)F(FIX,53)", 53, 50, "", 0},
      {"SELECT DISTINCT Name, CreditLimit FROM Customer", "", 0, 0,
       "S(6,31,C,A,37,18,N,A)DUPO(B54,6,49)F(FIX,54)", 54},
      {"SELECT DISTINCT Name, CreditLimit FROM Customer ORDER BY Name", "S(1,31,C,A)F(FIX,35)", 35,
       32, "S(6,31,C,A,37,18,N,A)DUPO(B54,6,49)F(FIX,54)", 54},
      {"SELECT T1.a FROM T1, T2 ORDER BY T2.x, T1.a", "S(1,31,C,A,32,9,E,A)F(FIX,48)", 48, 41, "",
       0},
      {"SELECT City, SUM(CreditLimit) FROM Customer GROUP BY City", "S(1,31,C,A)F(FIX,49)", 49, 0,
       "", 0},
      {"SELECT COUNT(*) FROM Customer", "", 9, 0, "", 0},
      {"SELECT COUNT(*), MAX(Created) FROM Customer HAVING COUNT(*) > 1", "", 29, 0, "", 0},
      {"SELECT Name FROM Customer", "", 0, 0, "", 0},
      {"SELECT DISTINCT 'x', Name FROM Customer", "", 0, 0, "S(6,31,C,A)DUPO(B36,6,31)F(FIX,36)",
       36},
      {"SELECT DISTINCT 'x', 1 FROM Customer", "", 0, 0, "S(6,3,C,A)DUPO(B8,6,3)F(FIX,8)", 8},
      {"SELECT DISTINCT a + 1, COUNT(*) FROM T1 GROUP BY a", "S(1,9,E,A)F(FIX,18)", 18, 0,
       "S(6,9,E,A,15,9,E,A)DUPO(B23,6,18)F(FIX,23)", 23},
      {"SELECT Checksum, ShipmentDate, ShipmentTime FROM SalesLine ORDER BY Checksum, "
       "ShipmentDate, ShipmentTime",
       "S(1,5,C,A,6,11,C,A,17,9,C,A)F(FIX,29)", 29, 26, "", 0},
      {"SELECT t255 FROM Wide ORDER BY t255", "S(1,256,C,A)F(FIX,260)", 260, 257, "", 0},
  };
  for (const Specs& c : cases) {
    Analyzed r = Analyze(c.sql);
    ASSERT_EQ(r.rc, 0) << c.sql << " " << r.arg;
    // A reference into the tree held by r, valid for this turn of the loop.
    const PrsSelect& s = r.select();
    EXPECT_EQ(s.resultSpec == PRS_NONE ? "" : r.tree->text(s.resultSpec), c.result) << c.sql;
    EXPECT_EQ(s.recordLength, c.length) << c.sql;
    EXPECT_EQ(s.bookmarkPosition, c.bookmark) << c.sql;
    EXPECT_EQ(s.distinctSpec == PRS_NONE ? "" : r.tree->text(s.distinctSpec), c.distinct) << c.sql;
    EXPECT_EQ(s.distinctLength, c.distinctLength) << c.sql;
    // Every text is one the sort accepts.
    for (BlockIndex b : {s.resultSpec, s.distinctSpec}) {
      if (b == PRS_NONE) continue;
      SortState st;
      EXPECT_EQ(SORT_ParseSpec(r.tree->text(b), st), 0) << r.tree->text(b);
      EXPECT_EQ(SORT_CheckSpec(st, SORT_MEMORY_BUDGET), 0) << r.tree->text(b);
    }
  }
  // The ORDER BY fields of an ungrouped query are kept on their columns.
  Analyzed r = Analyze("SELECT Name, CreditLimit FROM Customer ORDER BY Name DESC, CreditLimit");
  const NodeIndex second = r.tree->node(r.select().orderBy).op.orderItem.next;
  const PrsColumn& c = r.tree->node(r.tree->node(second).op.orderItem.item).op.column;
  EXPECT_EQ(c.fieldPosition, 32u);
  // The stored length is the bare value, 17 bytes, while the key in the specification is 18
  // because it counts the NULL flag as well.
  EXPECT_EQ(c.fieldLength, 17u);
  EXPECT_EQ(c.groupReference, 0u);
  // 20 ORDER BY columns are accepted.
  r = Analyze("SELECT c1 FROM Wide ORDER BY " + Repeat("c1", ", c1", 20));
  // The upper edge of the limit; the same statement with 21 columns is among the refusals, with
  // 1026.
  EXPECT_EQ(r.rc, 0);
}

// A NULL and a value written with the same bytes are different keys: with the
// flag in the key a DISTINCT sort keeps both and a NULL never sits between
// two equal values.
TEST_F(SemTest, NullFlagIsPartOfEveryKey) {
  Analyzed r = Analyze("SELECT DISTINCT ShipmentTime, Quantity FROM SalesLine");
  ASSERT_EQ(r.rc, 0);
  SortState st;
  ASSERT_EQ(SORT_ParseSpec(r.tree->text(r.select().distinctSpec), st), 0);
  // One key per select item, each with its flag inside; separate keys for the flags would make
  // this 4.
  ASSERT_EQ(st.keyCount, 2);
  // seq(5) time(8) flag int(8) flag
  auto row = [](const char* seq, const char* time, char tflag, double q, char qflag) {
    // Builds a record by hand to the layout of the specification: sequence in bytes 1 to 5, time
    // in 6 to 13, its flag at 14, quantity in 15 to 22, its flag at 23. The sequence must have 5
    // characters and the time 8, or everything behind them shifts.
    std::string s(seq);
    s += time;
    s += tflag;
    // Appends the 8 bytes of the double as they lie in memory, so zero bytes are kept; the
    // explicit length is needed for that.
    s.append(reinterpret_cast<const char*>(&q), 8);
    s += qflag;
    return s;
  };
  const std::string midnight = row("00001", "00:00:00", ' ', 0, ' ');
  // Apart from the sequence number it differs from midnight just in the flag byte. A blank is a
  // lower byte than 'N', so in an ascending key the NULL comes after the equal-looking value.
  const std::string undefinedTime = row("00002", "00:00:00", 'N', 0, ' ');
  const std::string nullQuantity = row("00003", "00:00:00", ' ', 0, 'N');
  auto cmp = [&](const std::string& a, const std::string& b) {
    return SORT_Compare(st, reinterpret_cast<const unsigned char*>(a.data()),
                        reinterpret_cast<const unsigned char*>(b.data()));
  };
  EXPECT_LT(cmp(midnight, undefinedTime), 0);
  EXPECT_LT(cmp(midnight, nullQuantity), 0);
  // Sequence numbers 1 and 9 with equal values compare as equal: the sequence lies outside the
  // keys, otherwise DISTINCT would find no duplicates.
  EXPECT_EQ(cmp(midnight, row("00009", "00:00:00", ' ', 0, ' ')), 0);
}

// ---- Restriction planning ----------------------------------------------------------------------

TEST_F(SemTest, RestrictionsArePushedByRank) {
  const Planned cases[] = {
      {"SELECT * FROM T1 WHERE a = 1 AND b > 2", "T1: =(T1.a,1) >(T1.b,2) keyorder"},
      {"SELECT * FROM T1 WHERE a = 1 AND k > 2", "T1: >(T1.k,2) =(T1.a,1) keyorder"},
      {"SELECT * FROM T1 WHERE a = 1 OR b = 2", "T1:  keyorder"},
      {"SELECT * FROM T1 WHERE NOT a = 1", "T1:  keyorder"},
      {"SELECT * FROM T1 WHERE 5 < a", "T1: >(T1.a,5) keyorder"},
      {"SELECT * FROM T1 WHERE a = b + 1 AND a IN (1, 2) AND x NOT LIKE 'y'", "T1:  keyorder"},
      {"SELECT * FROM T1 WHERE x LIKE 'x%' AND a <> ? AND b IS NULL AND x <= USER",
       "T1: LIKE(T1.x,'x%') <>(T1.a,?1) =(T1.b,NULL) <=(T1.x,USER) keyorder"},
      {"SELECT * FROM T1 WHERE a = b", "T1:  keyorder"},
      {"SELECT * FROM T1, T2 WHERE T1.a = T2.b", "T1: ; T2: =(T2.b,T1.a) keyorder"},
      {"SELECT * FROM T1, T2 WHERE T2.b = T1.a AND (T1.a = 1 AND T2.k >= 1)",
       "T1: =(T1.a,1); T2: >=(T2.k,1) =(T2.b,T1.a) keyorder"},
      {"SELECT * FROM Customer WHERE City = 'x' AND No = '1' AND DateFilter = '2001' AND "
       "Picture = 0x01",
       "Customer: =(Customer.DateFilter,'2001') =(Customer.No,'1') =(Customer.City,'x') keyorder"},
      {"SELECT * FROM SalesLine WHERE LineNo = 1 AND DocumentNo = 'S-1' AND Quantity < 2",
       "SalesLine: =(SalesLine.DocumentNo,'S-1') =(SalesLine.LineNo,1) <(SalesLine.Quantity,2) "
       "keyorder"},
      {"SELECT a FROM T1 WHERE a BETWEEN 1 AND 3", "T1: >=(T1.a,1) <=(T1.a,3) keyorder"},
      {"DELETE FROM T1 WHERE a = 1", "T1: =(T1.a,1)"},
      {"UPDATE T1 SET b = 2 WHERE 1 >= a AND a = b", "T1: <=(T1.a,1)"},
  };
  ExpectPlans(cases);
}

// The outcome shows in the order of the tables: one with a run moves to the front and those
// without keep their FROM order behind it. ORDER BY T1.b, T2.a, T1.a gives no runs, since the
// columns of T1 are split by one of T2. Ordering by T2.b alone works although b is not unique, as
// no inner column follows it. Grouping, DISTINCT and aggregates show no key order.
TEST_F(SemTest, OrderByRunsAndKeyOrder) {
  const Planned cases[] = {
      {"SELECT * FROM T1 ORDER BY a, b", "T1[1x2]:  keyorder"},
      // The outer table's run covers its primary key: reordered, key order.
      {"SELECT * FROM T1, T2 ORDER BY T2.k, T1.b", "T2[1x1]: ; T1[2x1]:  keyorder"},
      {"SELECT * FROM T1, T2, Item ORDER BY T1.k", "T1[1x1]: ; T2: ; Item:  keyorder"},
      {"SELECT * FROM Item, T1, T2 ORDER BY T2.b", "T2[1x1]: ; Item: ; T1:  keyorder"},
      // An outer run that is not unique would order by the rest of its key
      // before the inner columns: sorted instead.
      {"SELECT * FROM T1, T2 ORDER BY T2.a, T1.b", "T1: ; T2: "},
      {"SELECT * FROM T1, T2 ORDER BY T1.b, T2.a, T1.a", "T1: ; T2: "},
      {"SELECT a FROM T1 GROUP BY a", "T1: "},
      {"SELECT DISTINCT a FROM T1 ORDER BY a", "T1: "},
      {"SELECT COUNT(*) FROM T1", "T1: "},
  };
  ExpectPlans(cases);
}

TEST_F(SemTest, OrBranchQueryOfTenKeys) {
  // Ten OR terms that each compare the key with a parameter.
  const std::string tenTerms = "SELECT * FROM T1 WHERE " + Repeat("k = ?", " OR k = ?", 10);
  Analyzed r = Analyze(tenTerms);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.select().orBranch, 1u);
  EXPECT_EQ(r.select().recordLength, 9u);
  // The bookmark sits at 6 and takes 4 bytes, which gives the record length of 9 checked above.
  EXPECT_EQ(r.select().bookmarkPosition, 6u);
  EXPECT_EQ(Plan(*r.tree), "T1:  keyorder orbranch");

  // A term may join several comparisons with AND, as long as the ten terms have the same shape.
  r = Analyze("SELECT * FROM T1 WHERE " + Repeat("(k = ? AND a = ?)", " OR (k = ? AND a = ?)", 10));
  EXPECT_EQ(r.select().orBranch, 1u);

  // Near misses, each one step away from the accepted form: nine or eleven terms, a constant in
  // the last or first term, a different column, a term of another shape, seven comparisons per
  // term, or a clause or second table that rules the form out. They are valid statements: analysis
  // returns 0 and just the orBranch mark stays off.
  const std::vector<std::string> refused = {
      "SELECT * FROM T1 WHERE " + Repeat("k = ?", " OR k = ?", 9),
      "SELECT * FROM T1 WHERE " + Repeat("k = ?", " OR k = ?", 11),
      "SELECT * FROM T1 WHERE " + Repeat("k = ?", " OR k = ?", 9) + " OR k = 5",
      "SELECT * FROM T1 WHERE k = 5 OR " + Repeat("k = ?", " OR k = ?", 9),
      "SELECT * FROM T1 WHERE a = ? OR " + Repeat("k = ?", " OR k = ?", 9),
      "SELECT * FROM T1 WHERE " + Repeat("(k = ? AND a = ?)", " OR (k = ? AND a = ?)", 9) +
          " OR k = ?",
      "SELECT * FROM T1 WHERE " +
          Repeat("(k = ? AND a = ? AND b = ? AND x = ? AND k = ? AND a = ? AND b = ?)",
                 " OR (k = ? AND a = ? AND b = ? AND x = ? AND k = ? AND a = ? AND b = ?)", 10),
      "SELECT DISTINCT * FROM T1 WHERE " + Repeat("k = ?", " OR k = ?", 10),
      "SELECT * FROM T1 WHERE " + Repeat("k = ?", " OR k = ?", 10) + " ORDER BY a",
      "SELECT * FROM T1, T2 WHERE " + Repeat("T1.k = ?", " OR T1.k = ?", 10),
      "SELECT COUNT(*) FROM T1 WHERE " + Repeat("k = ?", " OR k = ?", 10),
  };
  for (const std::string& sql : refused) {
    r = Analyze(sql);
    ASSERT_EQ(r.rc, 0) << sql;
    EXPECT_EQ(r.select().orBranch, 0u) << sql;
  }
  // The bookmark pass marks each term on its own, into a list of its own.
  r = Analyze("SELECT * FROM T1 WHERE " + Repeat("(a = ? AND k = ?)", " OR (a = ? AND k = ?)", 10));
  ASSERT_EQ(r.select().orBranch, 1u);
  const NodeIndex table = r.tree->node(r.select().fromList).op.tableEntry.table;
  // The left side of the top OR is the first term by itself, as the parameters ?1 and ?2 expected
  // below confirm; the other nine hang on the right.
  const NodeIndex term = r.tree->node(r.select().where).op.boolean.left;
  // Count and list head are the caller's own variables, so marking one term is seen here without
  // reading the table node.
  std::uint16_t count = 0;
  NodeIndex head = PRS_NONE;
  ASSERT_EQ(SEM_MarkTableRestrictions(*r.tree, true, table, term, &count, &head), 0);
  EXPECT_EQ(count, 2);
  // k is written second in the term but heads the list, because key columns rank first here too.
  EXPECT_EQ(sqltest::PrintNode(*r.tree, head), "=(T1.k,?2)");
  EXPECT_EQ(sqltest::PrintNode(*r.tree, r.tree->node(head).op.comparison.nextRestriction),
            "=(T1.a,?1)");

  // The aggregate-only query keeps its own record.
  r = Analyze("SELECT COUNT(*) FROM T1 WHERE " + Repeat("k = ?", " OR k = ?", 10));
  EXPECT_EQ(r.select().recordLength, 9u);
  // The length of 9 alone would not tell the two records apart, since the ten-key form has 9 bytes
  // as well; the missing bookmark does.
  EXPECT_EQ(r.select().bookmarkPosition, 0u);
}

TEST_F(SemTest, FlatChainsOfThousandsOfTermsAreAnalysedWithoutDeepRecursion) {
  // Large enough that one stack frame per term would be a real risk, yet below 65536, because
  // SEM_MarkTableRestrictions() counts restrictions in 16 bits and the AND chain marks all n of
  // them.
  const int n = 50000;
  Analyzed r = Analyze("SELECT k FROM T1 WHERE " + Repeat("a = 1", " OR b = 2", n));
  ASSERT_EQ(r.rc, 0) << r.arg;
  r = Analyze("SELECT k FROM T1 WHERE " + Repeat("a = 1", " AND b = 2", n));
  ASSERT_EQ(r.rc, 0) << r.arg;
  EXPECT_EQ(r.tree->node(r.select().fromList).op.tableEntry.table != PRS_NONE, true);
  const NodeIndex t = r.tree->node(r.select().fromList).op.tableEntry.table;
  // Repeated conditions are not merged: b = 2 occurs n - 1 times and every occurrence counts.
  EXPECT_EQ(r.tree->node(t).op.table.restrictionCount, n);
  r = Analyze("SELECT " + Repeat("1", "+1", n) + " FROM T1");
  ASSERT_EQ(r.rc, 0) << r.arg;
  // Mixes two precedence levels: the text reads a*2-b*2-b and so on, a long chain of subtractions
  // whose operands are products.
  r = Analyze("SELECT k FROM T1 WHERE a = " + Repeat("a", "*2-b", n));
  ASSERT_EQ(r.rc, 0) << r.arg;
  r = Analyze("SELECT k FROM T1 WHERE a IN (" + Repeat("1", ",2", n) + ")");
  ASSERT_EQ(r.rc, 0) << r.arg;
}

// Random statements over the fixture, valid and not: every one is analysed
// and planned to a known message (never 1019: text cannot break the tree's
// invariants), and the tree is freed without fault (the sanitizer build
// checks the memory).
TEST_F(SemTest, RandomStatementsEndInAKnownMessage) {
  // A fixed seed makes a failure repeatable with the same build. Another compiler may still
  // produce other statements, because the operands of + that draw numbers can be evaluated in a
  // different order.
  std::mt19937 rng(20261219);
  // Returns a copy, so the result stays valid after a brace list built for the call is gone. The
  // list must not be empty, as the draw is taken modulo its size.
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  struct From {
    std::string tables;
    std::vector<std::string> columns;  // of these tables, and a few that are not
  };
  const std::vector<std::string> constants = {"?",   "1", "2.5", "'t'", "USER", "{d '2001-01-01'}",
                                              "0x0A"};
  // Some columns are wrong by design: nope does not exist, a is ambiguous between T1 and T2, and
  // T2.b fails because T2 goes by the name y there.
  const std::vector<From> froms = {
      {"T1", {"k", "a", "b", "x", "T1.a", "nope"}},
      {"T1, T2 y", {"T1.k", "y.a", "T1.b", "y.x", "a", "T2.b"}},
      {"Customer", {"No", "Name", "CreditLimit", "Created", "Kind", "DateFilter", "Picture"}},
      {"T2 y, T1, Item", {"T1.a", "y.b", "Description", "UnitPrice", "Inventory", "Notes"}},
  };
  const std::vector<std::string> ops = {"=", "<>", "<", ">=", "+", "-", "*", "/"};
  const std::vector<std::string> aggs = {"COUNT(*)", "COUNT(", "SUM(", "AVG(", "MAX(", "MIN("};
  // Holds 0 for accepted statements plus the codes the generator may end in. A new message that
  // such text can reach has to be added here, or the test fails on it.
  const std::set<MsgNumber> known = {0,    3,    4,    15,   1001, 1003, 1013, 1014,
                                     1015, 1016, 1017, 1021, 1022, 1023, 1024, 1025,
                                     1026, 1027, 1028, 1029, 1030, 1031, 1032, 1036,
                                     1044, 1046, 1047, 1048, 1049, 1051, 1056, 1065};
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    const From& from = froms[rng() % froms.size()];
    auto operand = [&]() { return rng() % 3 == 0 ? pick(constants) : pick(from.columns); };
    auto expr = [&]() {
      std::string e = operand();
      if (rng() % 3 == 0) e += " " + pick(ops) + " " + operand();
      if (rng() % 6 == 0) {
        const std::string a = pick(aggs);
        // COUNT(*) replaces the expression; the other entries end in an open parenthesis and wrap
        // it. An aggregate can land in WHERE this way, which provokes 1048.
        e = a == "COUNT(*)" ? a : a + e + ")";
      }
      if (rng() % 8 == 0) e = "-" + e;
      return e;
    };
    auto condition = [&]() {
      std::string c = expr() + " " + pick({"=", "<", "<>", ">="}) + " " + expr();
      // The columns after IN, LIKE and BETWEEN are drawn without regard to type, so many of these
      // conditions are refused for their operands.
      if (rng() % 4 == 0) c += pick({" AND ", " OR "}) + pick(from.columns) + " IN (1, ?)";
      if (rng() % 5 == 0) c += " AND " + pick(from.columns) + " LIKE 'a%'";
      if (rng() % 6 == 0) c += " OR " + pick(from.columns) + " BETWEEN 1 AND ?";
      if (rng() % 6 == 0) c = "NOT (" + c + ")";
      return c;
    };
    std::string sql;
    // Two of the four draws lead to SELECT, so about half of the statements are queries and a
    // quarter each are UPDATE and INSERT.
    switch (rng() % 4) {
      case 0:
      case 1:
        sql = std::string("SELECT ") + (rng() % 4 == 0 ? "DISTINCT " : "");
        // The stars are drawn without looking at the FROM list, so y.* or T1.* can name a table
        // that is not there.
        sql += rng() % 6 == 0 ? pick({"*", "T1.*", "y.*, " + pick(from.columns)})
                              : expr() + (rng() % 2 ? ", " + expr() : "");
        sql += " FROM " + from.tables;
        if (rng() % 2) sql += " WHERE " + condition();
        if (rng() % 3 == 0) sql += " GROUP BY " + pick(from.columns);
        if (rng() % 4 == 0) sql += " HAVING " + condition();
        if (rng() % 3 == 0)
          sql += " ORDER BY " +
                 pick({"1", "2 DESC", pick(from.columns), pick(from.columns) + " DESC, 1"});
        break;
      case 2:
        sql =
            "UPDATE T1 SET " + pick({"a", "x", "nope"}) + " = " + expr() + " WHERE " + condition();
        break;
      default:
        // Two values are given each time. They fit the list (a, x), but without it the four
        // columns of T1 are expected and the count cannot match.
        sql = "INSERT INTO T1 " + std::string(rng() % 2 ? "(a, x) " : "") + "VALUES (" + expr() +
              ", " + expr() + ")";
        break;
    }
    Analyzed r = Analyze(sql);
    // The statement text is part of the failure message, so a bad case can be rerun by itself.
    EXPECT_TRUE(known.count(r.rc) != 0) << sql << " gave " << r.rc;
    if (r.rc == 0) ++accepted;
  }
  // 150 of 3000 is a floor of 5 percent. Adding more invalid names or operators to the lists above
  // lowers the share and can trip this check although the pass is unchanged.
  EXPECT_GT(accepted, 150);  // the generator reaches the accepted paths too
}

}  // namespace
