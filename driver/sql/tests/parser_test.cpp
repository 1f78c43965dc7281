// Tests of the parse tree and the statement, condition and expression parser.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sql/escape_lit.h"
#include "sql/isam.h"
#include "sql/parse_tree.h"
#include "sql/parser.h"
#include "tree_print.h"

using namespace sql;
using sqltest::PrintTree;

namespace {

// The message argument is copied out as a string, and the tree is owned here, so a result can
// outlive the call that made it.
struct Parsed {
  MsgNumber rc = 0;
  std::string arg;
  ParseTreePtr tree;
};

// The text is passed by pointer and length, so the parser gets no promise of a NUL behind the last
// character. The null second argument stands where a session would go, and the tree's header then
// holds a null session.
Parsed Parse(const std::string& text) {
  Parsed r;
  MsgArgument arg;
  ParseTree* t = nullptr;
  r.rc = PRS_Parse(arg, nullptr, text.data(), text.size(), &t);
  r.arg = arg.text;
  // The smart pointer takes over the raw tree. After a refusal t is null and the pointer stays
  // empty.
  r.tree.reset(t);
  return r;
}

// ---- Statements that parse, with the shape of their tree ---------------------------

struct Accepted {
  // The expected tree is the text PrintTree makes: operators come before their operands, ?1 is the
  // first parameter, NEG is a unary minus, and dec(12.50,4,2) is a decimal with its precision and
  // scale.
  const char* sql;
  const char* tree;
};

// The expected trees fix the shapes that later code sees. AND and OR nest to the right, so a OR b
// OR c is OR(a,OR(b,c)), while minus nests to the left, so a - b - c is (a - b) - c. BETWEEN
// becomes two comparisons under AND, and NOT BETWEEN becomes < and > under OR. IS NULL becomes an
// = comparison with NULL. Parentheses, a unary plus and the word ALL leave no trace, and an empty
// date escape becomes NULL.
const Accepted kAccepted[] = {
    // Statement forms.
    {"select * from Customer", "SELECT * FROM Customer"},
    {"SELECT a b FROM t", "SELECT a AS b FROM t"},
    {"SELECT a AS \"x y\", t.b FROM t", "SELECT a AS x y,t.b FROM t"},
    {"SELECT DISTINCT a FROM t", "SELECT DISTINCT a FROM t"},
    {"SELECT ALL a FROM t", "SELECT a FROM t"},
    {"SELECT * FROM t1 x, t2 y", "SELECT * FROM t1 x,t2 y"},
    {"SELECT t.* FROM t", "SELECT t.* FROM t"},
    {"SELECT a FROM t;", "SELECT a FROM t;"},
    {"SELECT \"SELECT\" FROM \"my table\"", "SELECT SELECT FROM my table"},
    {"SELECT a FROM t ORDER BY 2 DESC, a ASC, t.b", "SELECT a FROM t ORDER BY 2 DESC,a,t.b"},
    {"SELECT a, COUNT(*) FROM t WHERE a > 1 GROUP BY a, t.b HAVING COUNT(*) > 1 ORDER BY a",
     "SELECT a,COUNT(*) FROM t WHERE >(a,1) GROUP BY a,t.b HAVING >(COUNT(*),1) ORDER BY a"},
    {"INSERT INTO t VALUES (1, 'x', NULL)", "INSERT t VALUES (1,'x',NULL)"},
    {"INSERT INTO t (a, b) VALUES (1)", "INSERT t (a,b) VALUES (1)"},
    {"INSERT INTO t VALUES (?, -5, {d '1999-12-31'}, USER)",
     "INSERT t VALUES (?1,NEG(5),d(1999-12-31),USER)"},
    {"DELETE FROM t", "DELETE t"},
    {"DELETE FROM t WHERE a = ?", "DELETE t WHERE =(a,?1)"},
    {"UPDATE t SET a = 1, b = NULL WHERE c = 'x'", "UPDATE t SET a=1,b=NULL WHERE =(c,'x')"},
    {"UPDATE t SET a = a * 2", "UPDATE t SET a=*(a,2)"},
    {"CREATE TABLE t (a Integer, b Text(30), c Decimal(10,2))",
     "CREATE t (a Integer,b Text(30),c Decimal(10,2))"},
    {"DROP TABLE t", "DROP t"},
    {"SQL", "SQL"},
    {" \t\r\nSELECT\na\tFROM t\r\n", "SELECT a FROM t"},
    // Conditions.
    {"SELECT a FROM t WHERE a = 1 OR b = 2 OR c = 3",
     "SELECT a FROM t WHERE OR(=(a,1),OR(=(b,2),=(c,3)))"},
    {"SELECT a FROM t WHERE a = 1 AND b = 2 OR c = 3",
     "SELECT a FROM t WHERE OR(AND(=(a,1),=(b,2)),=(c,3))"},
    {"SELECT a FROM t WHERE a = 1 AND b = 2 AND c = 3",
     "SELECT a FROM t WHERE AND(=(a,1),AND(=(b,2),=(c,3)))"},
    {"SELECT a FROM t WHERE NOT a = 1", "SELECT a FROM t WHERE NOT(=(a,1))"},
    {"SELECT a FROM t WHERE (a + b) > c", "SELECT a FROM t WHERE >(+(a,b),c)"},
    {"SELECT a FROM t WHERE ((a = 1))", "SELECT a FROM t WHERE =(a,1)"},
    {"SELECT a FROM t WHERE (a = 1 OR b = 2) AND c = 3",
     "SELECT a FROM t WHERE AND(OR(=(a,1),=(b,2)),=(c,3))"},
    {"SELECT a FROM t WHERE x BETWEEN 1 AND 5", "SELECT a FROM t WHERE AND(>=(x,1),<=(x,5))"},
    {"SELECT a FROM t WHERE x NOT BETWEEN 1 AND 5", "SELECT a FROM t WHERE OR(<(x,1),>(x,5))"},
    {"SELECT a FROM t WHERE x BETWEEN 1 AND 5 AND y = 2",
     "SELECT a FROM t WHERE AND(AND(>=(x,1),<=(x,5)),=(y,2))"},
    {"SELECT a FROM t WHERE a IS NULL", "SELECT a FROM t WHERE =(a,NULL)"},
    {"SELECT a FROM t WHERE t.a IS NOT NULL", "SELECT a FROM t WHERE <>(t.a,NULL)"},
    {"SELECT a FROM t WHERE name LIKE 'A%'", "SELECT a FROM t WHERE LIKE(name,'A%')"},
    {"SELECT a FROM t WHERE name NOT LIKE ?", "SELECT a FROM t WHERE NOT LIKE(name,?1)"},
    {"SELECT a FROM t WHERE name LIKE USER", "SELECT a FROM t WHERE LIKE(name,USER)"},
    {"SELECT a FROM t WHERE a IN (1, NULL, ?)", "SELECT a FROM t WHERE IN(a,[1,NULL,?1])"},
    {"SELECT a FROM t WHERE a NOT IN ('x')", "SELECT a FROM t WHERE NOT IN(a,['x'])"},
    {"SELECT a FROM t WHERE a <> 1 AND b != 2 AND c <= 3 AND d >= 4 AND e < 5",
     "SELECT a FROM t WHERE AND(<>(a,1),AND(<>(b,2),AND(<=(c,3),AND(>=(d,4),<(e,5)))))"},
    {"SELECT a FROM t WHERE a!=b", "SELECT a FROM t WHERE =(a!,b)"},  // "!" belongs to the word
    {"SELECT a FROM t WHERE a = USER", "SELECT a FROM t WHERE =(a,USER)"},
    // Expressions.
    {"SELECT -5 FROM t", "SELECT NEG(5) FROM t"},
    {"SELECT 2 - -3, 2 * -3, +a FROM t", "SELECT -(2,NEG(3)),*(2,NEG(3)),a FROM t"},
    {"SELECT a - b - c, a + b * c, (a + b) / c FROM t",
     "SELECT -(-(a,b),c),+(a,*(b,c)),/(+(a,b),c) FROM t"},
    {"SELECT 123456789, 1234567890, 12.50, 0.5, 7., .25 FROM t",
     "SELECT 123456789,dec(1234567890,10,0),dec(12.50,4,2),dec(.5,2,1),dec(7,1,0),dec(.25,2,2) "
     "FROM t"},
    {"SELECT COUNT(*), COUNT(a), SUM(a * 2), AVG(a), MAX(t.a), MIN(a) FROM t",
     "SELECT COUNT(*),COUNT(a),SUM(*(a,2)),AVG(a),MAX(t.a),MIN(a) FROM t"},
    {"SELECT 0x4142, 0x414, 0x FROM t", "SELECT 0x4142,0x41,0x FROM t"},
    {"SELECT 0X41 FROM t", "SELECT 0 AS X41 FROM t"},  // upper-case X is no binary literal
    {"SELECT {d '1999-12-31'}, {d ''}, {t '23:59:58'}, {ts '2000-02-29 01:02:03.5'} FROM t",
     "SELECT d(1999-12-31),NULL,t(23:59:58),ts(2000-02-29 01:02:03.500000000) FROM t"},
    {"SELECT --(*vendor(Microsoft),product(ODBC) d '1999-01-31' *)-- FROM t",
     "SELECT d(1999-01-31) FROM t"},
    {"SELECT {D'0000-00-00'} FROM t", "SELECT d(0000-00-00) FROM t"},
    {"SELECT 'it''s' FROM t", "SELECT 'it's' FROM t"},
};

TEST(ParserAccepts, TableOfStatements) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.sql);
    Parsed r = Parse(c.sql);
    // A refused statement has no tree to print, so the row must stop here.
    ASSERT_EQ(r.rc, 0) << r.arg;
    ASSERT_NE(r.tree, nullptr);
    EXPECT_EQ(PrintTree(*r.tree), c.tree);
    // Success also leaves the argument empty, with no trace of alternatives the parser tried and
    // gave up.
    EXPECT_EQ(r.arg, "");
  }
}

// ---- Statements that are refused ------------------------------------------------------

struct Refused {
  // The argument is part of the expected result. It is either what the parser wanted, such as
  // "FROM" or "<identifier>", or the offending text itself, such as the word left over after a
  // complete statement.
  const char* sql;
  MsgNumber msg;
  const char* arg;
};

// Several rows below share this text. It is the argument wherever a comparison operator has to
// follow an expression.
const char kCompOps[] = "=, <>, !=, <, <=, >, or >=";

// Some messages point later than the construct that is not supported. JOIN and UNION are taken as
// correlation names of the table before them, so the refusal names the next word, "t2" or
// "SELECT". AS is a keyword and cannot be such a name, so it is named itself. An unterminated
// string gives the same 1013 as a statement that ends too early, and an escape that cannot be read
// gives 1018 with its whole text.
const Refused kRefused[] = {
    // Statement level.
    {"", 1013, ""},
    {"   \t\r\n", 1013, ""},
    {"FROM t", 1015, "CREATE, DROP, SELECT, INSERT, UPDATE, or DELETE"},
    {"ALTER TABLE t ADD b Integer", 1015, "<keyword>"},
    {"GRANT SELECT ON t TO u", 1015, "<keyword>"},
    {"\"SELECT\" a FROM t", 1015, "<keyword>"},
    {"SQL x", 1017, "x"},
    {"SELECT 1 WHERE a = 1", 1015, "FROM"},
    {"SELECT 1", 1013, ""},  // the text ends where a keyword is wanted
    {"SELECT a AS FROM t", 1015, "<identifier>"},
    {"SELECT a AS count FROM t", 1015, "<identifier>"},
    {"SELECT * FROM t1 JOIN t2 ON t1.a = t2.a", 1017, "t2"},
    {"SELECT * FROM t AS x", 1017, "AS"},
    {"SELECT * FROM {oj t1 LEFT OUTER JOIN t2 ON t1.a = t2.a}", 1015, "<identifier>"},
    {"SELECT a FROM t UNION SELECT b FROM u", 1017, "SELECT"},
    {"SELECT a FROM t ORDER BY a + 1", 1017, "+"},
    {"SELECT a FROM t GROUP BY a + 1", 1017, "+"},
    {"SELECT a FROM t ORDER BY 1.5", 1015, "<identifier>"},
    {"SELECT a FROM t WHERE x = 1 ORDER BY a GROUP BY a", 1017, "GROUP"},
    {"SELECT a FROM t GROUP a", 1015, "BY"},
    {"SELECT a FROM t ORDER a", 1015, "BY"},
    {"SELECT UCASE(a) FROM t", 1015, "FROM"},
    {"SELECT t. 5 FROM x", 1015, "FROM"},  // "t." before a number leaves the "."
    {"INSERT INTO t SELECT * FROM u", 1015, "VALUES"},
    {"INSERT t VALUES (1)", 1015, "INTO"},
    {"INSERT INTO t (a, b VALUES (1)", 1015, ")"},
    {"INSERT INTO t VALUES 1", 1015, "("},
    {"INSERT INTO t VALUES (1", 1015, ")"},
    {"DELETE t", 1015, "FROM"},
    {"UPDATE t a = 1", 1015, "SET"},
    {"UPDATE t SET a 1", 1015, "="},
    {"CREATE INDEX i ON t (a)", 1015, "TABLE"},
    {"CREATE VIEW v AS SELECT a FROM t", 1015, "TABLE"},
    {"CREATE TABLE t a Integer", 1015, "("},
    {"CREATE TABLE t (a)", 1015, "<identifier>"},
    {"CREATE TABLE t (b Text(x))", 1016, "x"},
    {"CREATE TABLE t (b Text(1.5))", 1016, ".5"},
    {"CREATE TABLE t (b Text(99999999999))", 1016, "99999999999"},
    {"CREATE TABLE t (a Text(30 x))", 1015, "<symbol>"},
    {"CREATE TABLE t (a Decimal(10,2,3))", 1015, ")"},
    {"CREATE TABLE t (a Decimal(10,))", 1016, ")"},
    {"CREATE TABLE t (a Integer", 1015, ")"},
    {"DROP t", 1015, "TABLE"},
    // Conditions and expressions.
    {"SELECT a FROM t WHERE a IN (SELECT b FROM u)", 1015, "<identifier>"},
    {"SELECT a FROM t WHERE EXISTS (SELECT b FROM u)", 1015, kCompOps},
    {"SELECT a FROM t WHERE UCASE(a) = 'X'", 1015, kCompOps},
    {"SELECT a FROM t WHERE a ! 5", 1015, kCompOps},
    {"SELECT COUNT(DISTINCT a) FROM t", 1015, "<identifier>"},
    {"SELECT AVG(*) FROM t", 1015, "<identifier>"},
    {"SELECT STDEV(a) FROM t", 1015, "<identifier>"},
    {"SELECT a FROM t WHERE a = NULL", 1015, "<identifier>"},
    {"SELECT a FROM t WHERE a LIKE 'x' ESCAPE '\\'", 1017, "ESCAPE"},
    {"SELECT a FROM t WHERE NOT NOT a = 1", 1015, "<identifier>"},
    {"SELECT a FROM t WHERE (a + 1) IS NULL", 1015, "IN, NOT IN, LIKE, or NOT LIKE"},
    {"SELECT a FROM t WHERE a SOUNDS 'x'", 1015, "<keyword>"},
    {"SELECT a FROM t WHERE a ORDER BY a", 1015, "IN, NOT IN, LIKE, or NOT LIKE"},
    {"SELECT a FROM t WHERE a IS NOT 5", 1015, "NULL"},
    {"SELECT a FROM t WHERE a NOT 5", 1015, "BETWEEN"},
    {"SELECT a FROM t WHERE a BETWEEN 1 OR 5", 1015, "AND"},
    {"SELECT a FROM t WHERE name LIKE other_column", 1015, "USER"},
    {"SELECT a FROM t WHERE a IN 1", 1015, "("},
    {"SELECT a FROM t WHERE a IN (1, 2", 1015, ")"},
    {"SELECT a FROM t WHERE a", 1013, ""},
    {"SELECT a FROM t WHERE a = 1 OR", 1015, "<identifier>"},
    {"SELECT a FROM t -- a comment", 1013, ""},
    {"SELECT {fn NOW()} FROM t", 1018, "{fn NOW()}"},
    {"SELECT a FROM t WHERE a = {fn UCASE(b)}", 1018, "{fn UCASE(b)}"},
    {"SELECT {escape '\\'} FROM t", 1018, "{escape '\\'}"},
    {"SELECT {d '1999-02-30'} FROM t", 1018, "{d '1999-02-30'}"},
    {"SELECT {t '10:30'} FROM t", 1018, "{t '10:30'}"},
    {"SELECT {ts '1999-01-01 10:00:00.1234567890'} FROM t", 1018,
     "{ts '1999-01-01 10:00:00.1234567890'}"},
    // Lexical failures reach the caller unchanged.
    {"SELECT a FROM t WHERE b = 'it''s", 1013, ""},
    {"SELECT \"abc FROM t", 1013, ""},
    {"SELECT a FROM t WHERE a = {d '1999-01-31'", 1013, ""},
    {"SELECT 1.2.3 FROM t", 1016, "1.2"},
};

TEST(ParserRefuses, TableOfStatements) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.sql);
    Parsed r = Parse(c.sql);
    EXPECT_EQ(r.rc, c.msg);
    EXPECT_EQ(r.arg, c.arg);
    // A refusal must not hand out a partly built tree.
    EXPECT_EQ(r.tree, nullptr);
  }
}

TEST(ParserRefuses, OverlongIdentifierGivesItsFirst255Characters) {
  const std::string name(256, 'n');
  // The name is one character over the token limit, and the lexer's 1014 reaches the caller with
  // the 255 characters it had read.
  Parsed r = Parse("SELECT " + name + " FROM t");
  EXPECT_EQ(r.rc, 1014);
  EXPECT_EQ(r.arg, name.substr(0, 255));
  // One character fewer is accepted, so the limit is exactly 255 here too.
  EXPECT_EQ(Parse("SELECT " + name.substr(0, 255) + " FROM t").rc, 0);
}

// ---- Limits on hostile input ------------------------------------------------------------

TEST(ParserLimits, DeepNestingIsRefusedWithTheLimit) {
  // Within the limit, parentheses nest as deep as a client could want.
  const std::string ok =
      "SELECT a FROM t WHERE " + std::string(60, '(') + "a = 1" + std::string(60, ')');
  // An opening parenthesis after WHERE may start a condition or an expression; here all 60 enclose
  // a condition.
  EXPECT_EQ(Parse(ok).rc, 0);
  const std::string okExpr =
      "SELECT " + std::string(100, '(') + "a" + std::string(100, ')') + " FROM t";
  // In the select list the parentheses can only enclose an expression, so this takes the
  // expression path alone.
  EXPECT_EQ(Parse(okExpr).rc, 0);

  // The three texts reach the limit in a condition, in a bare expression and in front of an
  // aggregate. The last leaves one parenthesis unclosed, which does not matter because the depth
  // is refused before the closing ones are reached.
  for (const char* inner : {"a = 1", "a", "COUNT(a"}) {
    const std::string deep =
        "SELECT a FROM t WHERE " + std::string(5000, '(') + inner + std::string(5000, ')');
    Parsed r = Parse(deep);
    EXPECT_EQ(r.rc, SQL_MSG_NESTING_TOO_DEEP) << inner;
    // The argument is the limit in decimal digits, so the message can tell the user how deep a
    // statement may go.
    EXPECT_EQ(r.arg, std::to_string(PRS_MAX_DEPTH));
    EXPECT_EQ(r.tree, nullptr);
  }
  // Nested aggregates and unary minus chains nest too.
  std::string aggs = "SELECT ";
  // Every SUM( opens one more level, so 3000 of them pass the limit without any plain parentheses.
  for (int i = 0; i < 3000; ++i) aggs += "SUM(";
  aggs += "a" + std::string(3000, ')') + " FROM t";
  EXPECT_EQ(Parse(aggs).rc, SQL_MSG_NESTING_TOO_DEEP);
  // One level past the limit is refused; the limit itself is not.
  auto select = [](unsigned n) {
    return "SELECT " + std::string(n, '(') + "1" + std::string(n, ')') + " FROM t";
  };
  EXPECT_EQ(Parse(select(PRS_MAX_DEPTH + 1)).rc, SQL_MSG_NESTING_TOO_DEEP);
}

TEST(ParserLimits, LongFlatChainsNeedNoNesting) {
  std::string sql = "SELECT a FROM t WHERE a = 0";
  // This adds 4999 terms, each with one parameter, which stays well below the parameter limit. The
  // OR nodes nest one inside the other in the tree, but a chain without parentheses must not count
  // as depth: 3000 nested aggregates are refused above, while this is accepted.
  for (int i = 1; i < 5000; ++i) sql += " OR a = " + std::to_string(i) + " AND b = ?";
  std::string sum = " + 1";
  Parsed r = Parse(sql);
  ASSERT_EQ(r.rc, 0) << r.arg;
  std::string expr = "SELECT 1";
  // The same holds for a sum of 5001 ones, whose tree nests to the left.
  for (int i = 0; i < 5000; ++i) expr += sum;
  EXPECT_EQ(Parse(expr + " FROM t").rc, 0);
}

TEST(ParserLimits, MoreThan32767ParametersAreRefused) {
  // The first parameter is already written here, so the loop starts at 1 and the list ends up with
  // exactly PRS_MAX_PARAMETERS of them.
  std::string sql = "SELECT a FROM t WHERE a IN (?";
  for (unsigned i = 1; i < PRS_MAX_PARAMETERS; ++i) sql += ",?";
  EXPECT_EQ(Parse(sql + ")").rc, 0);
  Parsed r = Parse(sql + ",?)");
  // One parameter too many gives 1014, the message an overlong token also has. Its argument is the
  // rest of the statement from the refused "?" on.
  EXPECT_EQ(r.rc, 1014);
  EXPECT_EQ(r.arg, "?)");
}

TEST(ParserLimits, LengthBoundsTheTextAndANulInsideIsRefused) {
  // Only the first `length` characters are the statement.
  const std::string text = "SELECT a FROM t WHERE b = 1";
  MsgArgument arg;
  ParseTree* t = nullptr;
  ASSERT_EQ(PRS_Parse(arg, nullptr, text.data(), 15, &t), 0);  // "SELECT a FROM t"
  EXPECT_EQ(PrintTree(*t), "SELECT a FROM t");
  // The raw pointer has no owner in this test, so each tree is freed by hand before t is used
  // again.
  PRS_FreeTree(t);
  // A NUL within the length would hide the rest: refused wherever it stands
  // (after a whole statement, inside a string or an escape, last), its
  // position from 1 the argument. A NUL just past the length is not read.
  const struct {
    // The string is built with an explicit length, because a plain literal would end at its first
    // NUL and lose the part under test.
    std::string text;
    const char* at;
  } nulCases[] = {
      {std::string("SELECT a FROM t\0 DROP TABLE t", 29), "16"},
      {std::string("SELECT a FROM t WHERE b = 'x\0y'", 31), "29"},
      {std::string("SELECT a FROM t WHERE d = {d '2\0'}", 34), "32"},
      {std::string("SELECT a FROM t\0", 16), "16"},
      {std::string("\0SELECT a FROM t", 16), "1"},
  };
  for (const auto& c : nulCases) {
    // The heap copy has exactly the length given to the parser, so a read beyond the last
    // character can be caught.
    std::vector<char> exact(c.text.begin(), c.text.end());
    // In the first round t still holds the address of the tree freed above, so the null check that
    // follows shows that PRS_Parse itself clears the result when it refuses.
    EXPECT_EQ(PRS_Parse(arg, nullptr, exact.data(), exact.size(), &t), 1062) << c.at;
    EXPECT_EQ(t, nullptr);
    EXPECT_STREQ(arg.text, c.at);
  }
  // The NUL is the character with index 15, so a length of 15 ends just before it and the
  // statement is accepted.
  ASSERT_EQ(PRS_Parse(arg, nullptr, nulCases[0].text.data(), 15, &t), 0);
  PRS_FreeTree(t);
  // A string cut by the length is unterminated.
  EXPECT_EQ(PRS_Parse(arg, nullptr, "SELECT 'abc' FROM t", 10, &t), 1013);
  EXPECT_EQ(t, nullptr);
  // A null text is reported like a statement that ends too early, even though the length claims
  // five characters.
  EXPECT_EQ(PRS_Parse(arg, nullptr, nullptr, 5, &t), 1013);
}

// Random byte strings and mutations of valid statements: every input gives a
// tree or one of the parser's messages (run under the sanitizers too).
TEST(ParserLimits, ArbitraryBytesGiveATreeOrAMessage) {
  const std::set<MsgNumber> allowed = {0, 1013, 1014, 1015, 1016, 1017, 1018, 1062, 1065};
  // The seed is fixed, so each run tries the same inputs and a failure can be repeated.
  std::mt19937 rng(12345);
  std::vector<std::string> seeds;
  for (const Accepted& c : kAccepted) seeds.push_back(c.sql);
  const std::string alphabet = "()*+,-./<=>?!'\"{}0123456789 \tax.SELECTFROMWHEREANDORNOTIN\0";
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    // Even rounds damage a valid statement and so get deep into the grammar; odd rounds use raw
    // bytes, which mostly test the lexer and the first word.
    if (round % 2 == 0) {
      s = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      // Edits stop once the text is empty, because the position below is a remainder by its size
      // and would divide by zero.
      for (int e = 0; e < edits && !s.empty(); ++e) {
        const std::size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0:
            // A count that reaches past the end is clamped by erase, so the last characters need
            // no special case.
            s.erase(at, 1 + rng() % 3);
            break;
          case 1:
            s.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
          default:
            s[at] = static_cast<char>(rng() % 256);
            break;
        }
      }
    } else {
      // The length is 0 to 39, so the empty statement occurs as well.
      const std::size_t n = rng() % 40;
      for (std::size_t k = 0; k < n; ++k) s += static_cast<char>(rng() % 256);
    }
    // An exact-size heap copy, so that the sanitizer sees any read past the end.
    std::vector<char> exact(s.begin(), s.end());
    MsgArgument arg;
    ParseTree* t = nullptr;
    const MsgNumber rc = PRS_Parse(arg, nullptr, exact.data(), exact.size(), &t);
    ASSERT_TRUE(allowed.count(rc)) << rc << " for " << s;
    // The message number and the tree must agree: success comes with a tree, and any other number
    // with none.
    ASSERT_EQ(rc == 0, t != nullptr);
    // The argument must end inside its fixed array, whatever text was quoted into it.
    ASSERT_LT(std::strlen(arg.text), SQL_ARGUMENT_SIZE);
    // After a refusal t is null, which PRS_FreeTree accepts.
    PRS_FreeTree(t);
  }
}

// ---- Parameters ---------------------------------------------------------------------------

// Walks the parameter chain: numbers in chain order.
std::vector<unsigned> ParameterChain(const ParseTree& t) {
  std::vector<unsigned> numbers;
  // The header names the first parameter and each parameter node names the next, until PRS_NONE
  // ends the chain.
  for (NodeIndex i = t.header().firstParameter; i != PRS_NONE; i = t.node(i).op.parameter.next) {
    EXPECT_EQ(t.node(i).kind, PRS_NODE_PARAMETER);
    numbers.push_back(t.node(i).op.parameter.number);
    // A chain that loops back on itself would never reach PRS_NONE; the bound turns that into a
    // failed comparison.
    if (numbers.size() > 1000) break;
  }
  return numbers;
}

// For (a + ?) > 1 the parser first tries a condition in parentheses, reads the parameter, fails at
// the closing one and starts again with an expression. The number and the chain entry from the
// first try must be undone, or the same "?" would become number 2 or stand in the chain twice.
TEST(ParserParameters, NumberedOnceInOrderAlsoAfterAbandonedAlternatives) {
  struct Case {
    const char* sql;
    unsigned count;
    const char* tree;
  } cases[] = {
      // The "(" condition ")" attempt fails at ")" after reading the "?".
      {"SELECT a FROM t WHERE (a + ?) > 1", 1, "SELECT a FROM t WHERE >(+(a,?1),1)"},
      {"SELECT a FROM t WHERE ((? + a) * ?) > ? AND b IN (?, ?) OR c LIKE ?", 6,
       "SELECT a FROM t WHERE OR(AND(>(*(+(?1,a),?2),?3),IN(b,[?4,?5])),LIKE(c,?6))"},
      {"SELECT ?, a FROM t WHERE ((((?)))) = ?", 3, "SELECT ?1,a FROM t WHERE =(?2,?3)"},
      {"UPDATE t SET a = ?, b = (? + 1) WHERE (c BETWEEN ? AND ?)", 4,
       "UPDATE t SET a=?1,b=+(?2,1) WHERE AND(>=(c,?3),<=(c,?4))"},
      {"SELECT a FROM t", 0, "SELECT a FROM t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Parsed r = Parse(c.sql);
    ASSERT_EQ(r.rc, 0) << r.arg;
    EXPECT_EQ(PrintTree(*r.tree), c.tree);
    std::vector<unsigned> want;
    // The expected chain is 1, 2 and so on up to the count, so this catches gaps, duplicates and a
    // wrong order alike. A count of 0 expects an empty chain.
    for (unsigned k = 1; k <= c.count; ++k) want.push_back(k);
    EXPECT_EQ(ParameterChain(*r.tree), want);
    // The field is zero after a parse even when the statement has parameters of its own, as the
    // row with six of them shows.
    EXPECT_EQ(r.tree->header().parametersAppended, 0u);
  }
}

TEST(ParserParameters, ParameterNodeStartsUnbound) {
  Parsed r = Parse("DELETE FROM t WHERE a = ?");
  ASSERT_EQ(r.rc, 0);
  const TreeNode& q = r.tree->node(r.tree->header().firstParameter);
  EXPECT_EQ(q.op.parameter.valueBlock, PRS_NONE);
  EXPECT_EQ(q.op.parameter.valueLength, 0u);
  EXPECT_EQ(q.op.parameter.next, PRS_NONE);
  // With no value block yet, the parameter is marked null from the start.
  EXPECT_EQ(q.nullFlag, 1u);
}

// ---- Fields the later passes rely on ----------------------------------------------------------

TEST(ParserTree, SelectNodeStartsWithEmptyLayoutFields) {
  Parsed r = Parse("SELECT DISTINCT a FROM t x WHERE a = 1");
  ASSERT_EQ(r.rc, 0);
  const ParseTree& t = *r.tree;
  // The session is the null pointer that Parse passed in.
  EXPECT_EQ(t.header().session, nullptr);
  const TreeNode& n = t.node(t.header().statement);
  ASSERT_EQ(n.kind, PRS_NODE_SELECT);
  const PrsSelect& s = n.op.select;
  EXPECT_EQ(s.distinct, 1u);
  // A clause that the statement does not have is PRS_NONE. Zero would not do for blocks, since the
  // first block of a tree has index 0.
  EXPECT_EQ(s.groupBy, PRS_NONE);
  EXPECT_EQ(s.having, PRS_NONE);
  EXPECT_EQ(s.orderBy, PRS_NONE);
  EXPECT_EQ(s.resultSpec, PRS_NONE);
  EXPECT_EQ(s.distinctSpec, PRS_NONE);
  EXPECT_EQ(s.firstAggregate, PRS_NONE);
  // One sum tests seven fields at once, so a failure does not tell which of them is set.
  EXPECT_EQ(s.recordLength + s.bookmarkPosition + s.sortFieldsEnd + s.distinctLength +
                s.aggregatesWithoutGroupBy + s.keyOrder + s.orBranch,
            0u);

  // The FROM list is a chain of entries, and each entry points to a separate TABLE node that holds
  // the names and the open table. Two entries can therefore share one TABLE node.
  const TreeNode& entry = t.node(s.fromList);
  ASSERT_EQ(entry.kind, PRS_NODE_TABLE_ENTRY);
  EXPECT_EQ(entry.op.tableEntry.next, PRS_NONE);
  const PrsTable& table = t.node(entry.op.tableEntry.table).op.table;
  EXPECT_STREQ(t.text(table.name), "t");
  EXPECT_STREQ(t.text(table.correlation), "x");
  // A null pointer means that the table is not open. The code that closes tables relies on it to
  // skip this node.
  EXPECT_EQ(table.table, nullptr);
  EXPECT_EQ(table.firstRestriction, PRS_NONE);
  EXPECT_EQ(table.firstOrderItem, PRS_NONE);
  EXPECT_EQ(table.orderRun, 0);

  // The path goes from the select list to its first item and from there to the expression, which
  // is the column a.
  const PrsColumn& col = t.node(t.node(s.selectList).op.selectItem.expression).op.column;
  // The column was written without a table name, and the parser adds none even though the
  // statement has just one table. The table pointer and the column index are left unset in the
  // same way.
  EXPECT_EQ(col.qualifier, PRS_NONE);
  EXPECT_EQ(col.table, nullptr);
  EXPECT_EQ(col.columnIndex, PRS_COLUMN_INDEX_NONE);
  EXPECT_EQ(col.valueBlock, PRS_NONE);

  const PrsComparison& cmp = t.node(s.where).op.comparison;
  // Comparisons start outside any restriction chain, with a rank of zero.
  EXPECT_EQ(cmp.rank, 0);
  EXPECT_EQ(cmp.nextRestriction, PRS_NONE);
}

TEST(ParserTree, BetweenSharesTheTestedExpression) {
  Parsed r = Parse("SELECT a FROM t WHERE x + 1 NOT BETWEEN 1 AND 5");
  ASSERT_EQ(r.rc, 0);
  const ParseTree& t = *r.tree;
  // The path leads through the statement to its WHERE condition, which NOT BETWEEN turned into an
  // OR of x + 1 < 1 and x + 1 > 5.
  const PrsBoolean& b = t.node(t.node(t.header().statement).op.select.where).op.boolean;
  EXPECT_EQ(b.op, PRS_OP_OR);
  // Both comparisons hold the same node index on their left, so x + 1 exists once in the tree. A
  // pass that walks both sides meets that node twice, and a change made through one side shows in
  // the other.
  EXPECT_EQ(t.node(b.left).op.comparison.left, t.node(b.right).op.comparison.left);
}

TEST(ParserTree, NumberLiteralsAreTyped) {
  // The type follows from the length and form of the text and not from the value. Nine digits give
  // an INTEGER, whose precision is 10 whatever its length, as "007" shows. Ten digits give a
  // DECIMAL, although 1234567890 would fit 32 bits. For a decimal the precision counts the digits
  // and the scale those after the point, trailing zeros included, so 12.50 has 4 and 2.
  struct Case {
    const char* literal;
    std::int16_t valueType, columnType;
    std::uint32_t precision;
    std::int16_t scale;
    double value;
  } cases[] = {
      {"123456789", PRS_SQL_INTEGER, PRS_SQL_INTEGER, 10, 0, 123456789.0},
      {"1234567890", PRS_SQL_NUMERIC, PRS_SQL_DECIMAL, 10, 0, 1234567890.0},
      {"12.50", PRS_SQL_NUMERIC, PRS_SQL_DECIMAL, 4, 2, 12.5},
      {"007", PRS_SQL_INTEGER, PRS_SQL_INTEGER, 10, 0, 7.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    Parsed r = Parse(std::string("SELECT ") + c.literal + " FROM t");
    ASSERT_EQ(r.rc, 0);
    const ParseTree& t = *r.tree;
    // The literal is the expression of the first select item, reached from the statement node.
    const TreeNode& n =
        t.node(t.node(t.node(t.header().statement).op.select.selectList).op.selectItem.expression);
    ASSERT_EQ(n.kind, PRS_NODE_NUMBER);
    EXPECT_EQ(n.valueType, c.valueType);
    EXPECT_EQ(n.columnType, c.columnType);
    EXPECT_EQ(n.precision, c.precision);
    EXPECT_EQ(n.scale, c.scale);
    EXPECT_DOUBLE_EQ(n.op.number.value, c.value);
    // Room for a sign the semantic pass may add when it folds a minus.
    EXPECT_GE(t.blockSize(n.op.number.text), std::strlen(t.text(n.op.number.text)) + 2);
  }
}

TEST(ParserTree, ColumnDefinitionsStartUntyped) {
  Parsed r = Parse("CREATE TABLE t (a Integer, b Text(30))");
  ASSERT_EQ(r.rc, 0);
  const ParseTree& t = *r.tree;
  const PrsColumnDef& a =
      t.node(t.node(t.header().statement).op.create.firstColumnDef).op.columnDef;
  EXPECT_EQ(a.paramCount, 0);
  // The parser keeps the type name but does not look it up, so Integer has no type row yet, and
  // any name would pass at this stage.
  EXPECT_EQ(a.typeRow, PRS_TYPE_ROW_NONE);
  EXPECT_EQ(t.node(a.next).op.columnDef.paramCount, 1);
  // Text(30) has one parameter and keeps the 30 as a number.
  EXPECT_EQ(t.node(a.next).op.columnDef.param1, 30u);
}

// ---- The escape readers the parser calls ---------------------------------------------

TEST(EscapeReader, EscapesOnlyAndAFailureWritesNothing) {
  // The ODBC layer reads these with the same reader but also takes plain values
  // (a time there may lack its seconds or carry "PM"); the parser's entry points
  // take escape clauses only, and leave *out and *empty alone when they refuse.
  const char* const kRefused[] = {"1999-12-31",
                                  "10:30:15",
                                  "10:30",
                                  "10:30 PM",
                                  "1999-12-31 10:30:15",
                                  "{t '10:30'}",
                                  "{t '10:30:15 pm'}",
                                  "{d '1999-12-31'} x",
                                  ""};
  for (const char* text : kRefused) {
    SCOPED_TRACE(text);
    // The presets are values that no date or time has, so a write made before a refusal would be
    // seen.
    PrsDate d{-1, 77, 77};
    PrsTime t{77, 77, 77};
    PrsTimestamp ts{-1, 77, 77, 77, 77, 77, 77};
    bool empty = true;
    // All three readers get each text, so a valid kind of escape is also offered to the readers of
    // the other two kinds. The date with an x behind it shows that nothing but spaces may follow
    // the closing brace.
    EXPECT_FALSE(PRS_ParseDateEscape(text, &d, &empty));
    EXPECT_FALSE(PRS_ParseTimeEscape(text, &t, &empty));
    EXPECT_FALSE(PRS_ParseTimestampEscape(text, &ts, &empty));
    EXPECT_TRUE(empty);
    EXPECT_EQ(d.year, -1);
    EXPECT_EQ(t.hour, 77);
    EXPECT_EQ(ts.fraction, 77u);
  }
  // A null text is refused before the two output pointers are used, since they are null as well.
  EXPECT_FALSE(PRS_ParseDateEscape(nullptr, nullptr, nullptr));

  bool empty = true;
  PrsDate d{};
  // Spaces around the escape and a capital letter for its kind are accepted. The flag starts as
  // true, so the false below must have been written by the reader.
  EXPECT_TRUE(PRS_ParseDateEscape(" {D'1999-12-31'} ", &d, &empty));
  EXPECT_FALSE(empty);
  EXPECT_EQ(d.year, 1999);
  EXPECT_EQ(d.month, 12);
  EXPECT_EQ(d.day, 31);
  PrsTime t{};
  // The long vendor form is read like the brace form, here without a space before its closing
  // mark.
  EXPECT_TRUE(
      PRS_ParseTimeEscape("--(*vendor(Microsoft),product(ODBC) t '10:30:15'*)--", &t, &empty));
  EXPECT_EQ(t.hour, 10);
  EXPECT_EQ(t.second, 15);
  // The text ends at its NUL.
  PrsTimestamp ts{-1, 77, 77, 77, 77, 77, 77};
  EXPECT_TRUE(PRS_ParseTimestampEscape("{ts ''}\0garbage", &ts, &empty));
  // An escape with nothing between its quotes succeeds and sets the flag but leaves the value
  // alone, as the year shows. Callers must test the flag before they use the value.
  EXPECT_TRUE(empty);
  EXPECT_EQ(ts.year, -1);
}

// ---- Parse tree storage ------------------------------------------------------------------------

TEST(ParseTreeStorage, NodeArrayGrowsAtTheSixteenthNode) {
  ParseTreePtr t(PRS_NewTree(nullptr));
  ASSERT_NE(t, nullptr);
  // The capacity of 16 holds only 15 nodes, because the first node made has index 1 and slot 0 is
  // not handed out.
  EXPECT_EQ(t->header().capacity, 16u);
  for (int i = 1; i <= 15; ++i) ASSERT_EQ(PRS_NewNode(*t, PRS_NODE_NULL), i);
  EXPECT_EQ(t->header().capacity, 16u);
  // The sixteenth node would need slot 16, so the array doubles to 32 first. Code that holds a
  // node reference across PRS_NewNode must allow for this growth and keep the index instead.
  EXPECT_EQ(PRS_NewNode(*t, PRS_NODE_USER), 16);
  EXPECT_EQ(t->header().capacity, 32u);
  EXPECT_EQ(t->header().lastIndex, 16u);
  const TreeNode& n = t->node(16);
  EXPECT_EQ(n.kind, PRS_NODE_USER);
  // A new node starts as null, with scale -1 and no value type, whatever its kind. Its creator
  // fills in what the kind needs.
  EXPECT_EQ(n.nullFlag, 1u);
  EXPECT_EQ(n.scale, -1);
  EXPECT_EQ(n.valueType, 0);
  // Creating nodes does not link them: the statement and the parameter chain are set by the parser
  // alone.
  EXPECT_EQ(t->header().statement, PRS_NONE);
  EXPECT_EQ(t->header().firstParameter, PRS_NONE);
}

TEST(ParseTreeStorage, BlocksKeepTheirIndexAndBytes) {
  ParseTreePtr t(PRS_NewTree(nullptr));
  std::vector<BlockIndex> blocks;
  // Block indices start at 0, unlike node indices, so these strings get 0 to 999 and fill the
  // directory exactly.
  for (int i = 0; i < 1000; ++i) blocks.push_back(PRS_NewString(*t, std::to_string(i)));
  EXPECT_EQ(t->header().directoryCapacity, 1000u);
  const char* before = t->blockData(blocks[7]);
  // The next block has index 1000 and forces the directory to double to 2000.
  EXPECT_EQ(PRS_NewString(*t, "x"), 1000);
  EXPECT_EQ(t->header().directoryCapacity, 2000u);
  EXPECT_EQ(t->header().directoryCount, 1001u);
  // Growing the directory must not move the bytes of the blocks, so a pointer from text or
  // blockData survives the creation of other blocks.
  EXPECT_EQ(t->blockData(blocks[7]), before);
  for (int i = 0; i < 1000; ++i) ASSERT_STREQ(t->text(blocks[i]), std::to_string(i).c_str());

  // Reserving no more than the size leaves the block where it is.
  const BlockIndex b = PRS_NewBlock(*t, 8);
  char* at = t->blockData(b);
  // Eight bytes are the seven letters and the NUL, which fill the block completely.
  std::memcpy(at, "abcdefg", 8);
  EXPECT_EQ(PRS_ReserveBlock(*t, b, 8), b);
  EXPECT_EQ(t->blockData(b), at);
  // PRS_GrowBlock adds to the size, so 8 becomes 108, while PRS_ReserveBlock takes the total
  // wanted. The data pointer is fetched again afterwards, because after growth only the index is
  // sure to be the same.
  EXPECT_EQ(PRS_GrowBlock(*t, b, 100), b);
  EXPECT_EQ(t->blockSize(b), 108u);
  EXPECT_STREQ(t->blockData(b), "abcdefg");
  // An index beyond the directory is refused with PRS_NONE and not followed, and PRS_NONE itself
  // is treated the same way.
  EXPECT_EQ(PRS_ReserveBlock(*t, 5000, 1), PRS_NONE);
  EXPECT_EQ(PRS_ReserveBlock(*t, PRS_NONE, 1), PRS_NONE);
  // A missing text reads as an empty string, so callers can print an absent name without a test.
  EXPECT_STREQ(t->text(PRS_NONE), "");

  // This empties the tree's block storage, directory included, so indices handed out before it no
  // longer name a block.
  PRS_FreeBlocks(*t);
  EXPECT_EQ(t->blockCount(), 0u);
  EXPECT_EQ(t->header().directoryCount, 0u);
  EXPECT_EQ(t->header().directoryCapacity, 0u);
}

TEST(ParseTreeStorage, OperatorAndAggregateTexts) {
  EXPECT_STREQ(PRS_OperatorText(PRS_OP_ASSIGN), "<assignment>");
  EXPECT_STREQ(PRS_OperatorText(PRS_OP_NOT_IN), "NOT IN");
  EXPECT_STREQ(PRS_OperatorText(PRS_OP_NEG), "-");
  EXPECT_STREQ(PRS_OperatorText(PRS_OP_OR), "OR");
  // A number that is no operator gives an empty string and not a null pointer, so the result can
  // be printed as it is. The aggregate texts do the same below 1 and above the last one.
  EXPECT_STREQ(PRS_OperatorText(19), "");
  EXPECT_STREQ(PRS_AggregateText(PRS_AGG_COUNT_ALL), "COUNT");
  // The two counts differ in their text: COUNT(*) is "COUNT" and the count of an expression is
  // "COUNT()".
  EXPECT_STREQ(PRS_AggregateText(PRS_AGG_COUNT), "COUNT()");
  EXPECT_STREQ(PRS_AggregateText(PRS_AGG_VARP), "VARP");
  EXPECT_STREQ(PRS_AggregateText(0), "");
  EXPECT_STREQ(PRS_AggregateText(11), "");
}

// ---- Closing tables through the ISAM link -------------------------------------------------------

// Records the tables closed; nothing is ever opened.
std::vector<IsamTable*> g_closed;

// Starting from the current default operations keeps the other entries valid. The replacement
// captures nothing, so it records each closed table in a global.
IsamOps ClosingOps() {
  IsamOps ops = ISAM_Ops();  // the empty default for everything else
  ops.close_table = [](IsamTable* table) -> IsamMsg {
    g_closed.push_back(table);
    return ISAM_OK;
  };
  return ops;
}

// The fixture swaps the ISAM operations for the recording ones during one test and puts the
// earlier ones back afterwards. Tables are faked by addresses, so nothing real is opened or
// closed.
class ParseTreeClose : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global and would otherwise still hold the tables closed by the test before.
    g_closed.clear();
    previous_ = ISAM_SetOps(&ops_);
  }
  // The installed pointer refers to a member of this fixture, so it must be replaced before the
  // fixture is destroyed.
  void TearDown() override { ISAM_SetOps(previous_); }
  IsamOps ops_ = ClosingOps();
  const IsamOps* previous_ = nullptr;
  // Only the addresses of these integers matter. They give distinct handles that are compared and
  // never read through.
  int handles_[4] = {};
  IsamTable* Handle(int i) { return reinterpret_cast<IsamTable*>(&handles_[i]); }
};

TEST_F(ParseTreeClose, FreeClosesEveryOpenedTableOnce) {
  Parsed r = Parse("SELECT * FROM a, b, c");
  ASSERT_EQ(r.rc, 0);
  ParseTree& t = *r.tree;
  int k = 0;
  // The loop follows the FROM chain and marks a and c as open while b keeps its null pointer.
  for (NodeIndex e = t.node(t.header().statement).op.select.fromList; e != PRS_NONE;
       e = t.node(e).op.tableEntry.next) {
    if (k != 1) t.node(t.node(e).op.tableEntry.table).op.table.table = Handle(k);  // b not opened
    ++k;
  }
  // Freeing the tree is what closes the tables, so this must happen while the recording operations
  // are still installed.
  r.tree.reset();
  // The tables are closed in FROM order, and the one that was not opened is skipped.
  EXPECT_EQ(g_closed, (std::vector<IsamTable*>{Handle(0), Handle(2)}));
}

TEST_F(ParseTreeClose, WalkFromANodeClosesASharedTableOnce) {
  Parsed r = Parse("SELECT * FROM a, b");
  ASSERT_EQ(r.rc, 0);
  ParseTree& t = *r.tree;
  const NodeIndex select = t.header().statement;
  const NodeIndex first = t.node(select).op.select.fromList;
  const NodeIndex second = t.node(first).op.tableEntry.next;
  // Make both entries name the same TABLE node.
  const NodeIndex table = t.node(first).op.tableEntry.table;
  t.node(second).op.tableEntry.table = table;
  // One open table can now be reached through both entries.
  t.node(table).op.table.table = Handle(1);
  // The walk starts at the SELECT node and comes to the shared table twice.
  SEM_CloseTables(t, select);
  EXPECT_EQ(g_closed, std::vector<IsamTable*>{Handle(1)});
  // The pointer is cleared when the table is closed. That stops the second visit of the walk, and
  // the freeing of the tree below, from closing it again.
  EXPECT_EQ(t.node(table).op.table.table, nullptr);
  r.tree.reset();
  EXPECT_EQ(g_closed.size(), 1u);
}

TEST_F(ParseTreeClose, RefusedStatementClosesNothing) {
  // The condition is missing, so the parse fails after both tables were read. Parsing only records
  // their names, so the discarded tree has nothing to close.
  EXPECT_EQ(Parse("SELECT * FROM a, b WHERE").rc, 1015);
  EXPECT_TRUE(g_closed.empty());
  // Freeing a null tree does nothing, which lets callers free the result without looking at the
  // message number first.
  PRS_FreeTree(nullptr);
}

}  // namespace
