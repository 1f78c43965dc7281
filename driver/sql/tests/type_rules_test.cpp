// Tests of the type rules: column typing, and one table over operand types
// and operators with the result type or the refusal.
#include "sql/type_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sql {
namespace {

// Checks how columns and operator operands get their types, by running tables of cases against
// SEM_TypeColumn and SEM_TypeOperands and comparing all four type values at once. Operand
// descriptions are turned into tree nodes by the fixture, columns through SEM_TypeColumn itself,
// so the operator cases also depend on the column rules. Outputs, nodes and the message argument
// start from recognizable values, which lets the tests prove not only what was written but also
// what was left alone.
struct Types {
  std::int16_t vt;
  std::int16_t ct;
  std::uint32_t prec;
  std::int16_t scale;
  bool operator==(const Types&) const = default;
};

// Lets a failed comparison print the four values in readable form.
std::ostream& operator<<(std::ostream& os, const Types& t) {
  return os << "{vt " << t.vt << ", ct " << t.ct << ", " << t.prec << ", " << t.scale << "}";
}

// The order here must match the members of Types, because the first two have the same integer type
// and a swap would compile.
Types typesOf(const TreeNode& n) { return {n.valueType, n.columnType, n.precision, n.scale}; }

// ---- Column typing ----------------------------------------------------------

struct ColumnCase {
  std::int16_t sqlType;
  std::uint32_t precision;  // the IsamColumn's precision or length
  std::int16_t scale;
  // Zero means that the type is accepted.
  std::uint16_t message;
  // Filled in the member order of Types, value type first: a BIT column expects {PRS_SQL_INTEGER,
  // PRS_SQL_BIT, 1, 0}.
  Types expected;  // column type, value type, precision, scale of the node
};

TEST(TypeColumn, EveryTypeOfTheTable) {
  // Odd inputs show which sizes are taken over and which are fixed by the type. SMALLINT is given
  // 99 and 7 but must become 5 and 0; BIGINT keeps its precision of 20 but drops scale 5; NUMERIC
  // and DECIMAL keep both. REAL always gets 7 digits, FLOAT and DOUBLE 15, and TIMESTAMP 23 with
  // scale 3 even from zeros. A long text of 300 stays 300, while the largest length is capped at
  // 1000.
  const ColumnCase cases[] = {
      {PRS_SQL_BIT, 1, 0, 0, {PRS_SQL_INTEGER, PRS_SQL_BIT, 1, 0}},
      {PRS_SQL_TINYINT, 3, 0, 0, {PRS_SQL_INTEGER, PRS_SQL_TINYINT, 3, 0}},
      {PRS_SQL_SMALLINT, 99, 7, 0, {PRS_SQL_INTEGER, PRS_SQL_SMALLINT, 5, 0}},
      {PRS_SQL_INTEGER, 99, 7, 0, {PRS_SQL_INTEGER, PRS_SQL_INTEGER, 10, 0}},
      {PRS_SQL_BIGINT, 20, 5, 0, {PRS_SQL_NUMERIC, PRS_SQL_BIGINT, 20, 0}},
      {PRS_SQL_NUMERIC, 12, 3, 0, {PRS_SQL_NUMERIC, PRS_SQL_NUMERIC, 12, 3}},
      {PRS_SQL_DECIMAL, 15, 5, 0, {PRS_SQL_NUMERIC, PRS_SQL_DECIMAL, 15, 5}},
      {PRS_SQL_REAL, 99, 0, 0, {PRS_SQL_DOUBLE, PRS_SQL_REAL, 7, -1}},
      {PRS_SQL_FLOAT, 99, 0, 0, {PRS_SQL_DOUBLE, PRS_SQL_FLOAT, 15, -1}},
      {PRS_SQL_DOUBLE, 99, 0, 0, {PRS_SQL_DOUBLE, PRS_SQL_DOUBLE, 15, -1}},
      {PRS_SQL_LONGVARBINARY, 0, 0, 0, {PRS_SQL_BINARY, PRS_SQL_LONGVARBINARY, 0, -1}},
      {PRS_SQL_VARBINARY, 250, 0, 0, {PRS_SQL_BINARY, PRS_SQL_VARBINARY, 250, -1}},
      {PRS_SQL_BINARY, 255, 0, 0, {PRS_SQL_BINARY, PRS_SQL_BINARY, 255, -1}},
      {PRS_SQL_LONGVARCHAR, 300, 0, 0, {PRS_SQL_CHAR, PRS_SQL_LONGVARCHAR, 300, -1}},
      // A memo column's full size: the evaluator holds its first 1000 characters.
      {PRS_SQL_LONGVARCHAR, 0x7FFFFFFF, 0, 0, {PRS_SQL_CHAR, PRS_SQL_LONGVARCHAR, 1000, -1}},
      {PRS_SQL_CHAR, 21, 0, 0, {PRS_SQL_CHAR, PRS_SQL_CHAR, 21, -1}},
      {PRS_SQL_VARCHAR, 30, 0, 0, {PRS_SQL_CHAR, PRS_SQL_VARCHAR, 30, -1}},
      {PRS_SQL_DATE, 10, 0, 0, {PRS_SQL_DATE, PRS_SQL_DATE, 10, -1}},
      {PRS_SQL_TIME, 8, 0, 0, {PRS_SQL_TIME, PRS_SQL_TIME, 8, -1}},
      {PRS_SQL_TIMESTAMP, 0, 0, 0, {PRS_SQL_TIMESTAMP, PRS_SQL_TIMESTAMP, 23, 3}},
      // Types outside the rules leave the node as it was.
      {0, 10, 0, SEM_MSG_NOT_SUPPORTED, {77, 77, 77, 77}},
      {13, 10, 0, SEM_MSG_NOT_SUPPORTED, {77, 77, 77, 77}},
      {-8, 10, 0, SEM_MSG_NOT_SUPPORTED, {77, 77, 77, 77}},  // SQL_WCHAR
      {91, 10, 0, SEM_MSG_NOT_SUPPORTED, {77, 77, 77, 77}},  // SQL_TYPE_DATE
  };
  for (const ColumnCase& c : cases) {
    SCOPED_TRACE(c.sqlType);
    TreeNode node{};
    // All four values start at 77, so a refused type must leave exactly that behind, and an
    // accepted one must overwrite each of them.
    node.valueType = node.columnType = node.scale = 77;
    node.precision = 77;
    EXPECT_EQ(SEM_TypeColumn(node, c.sqlType, c.precision, c.scale), c.message);
    EXPECT_EQ(typesOf(node), c.expected);
  }
}

// Every DATA_TYPE of the driver's type list (SQLGetTypeInfo rows, which also
// type every column) must be typeable.
TEST(TypeColumn, EveryDataTypeOfTheTypeListIsTyped) {
  // The same precision of 10 is passed for each type, so this checks only that the type is
  // accepted and gets a value type, not the resulting sizes.
  const std::int16_t dataTypes[24] = {12, 1, 1, 12, -1, 3, 2,  -6, 4,  4,  1,  -7,
                                      -5, 7, 6, 8,  -7, 9, 10, 11, -2, -3, -4, -4};
  for (std::int16_t t : dataTypes) {
    TreeNode node{};
    EXPECT_EQ(SEM_TypeColumn(node, t, 10, 0), SQL_MSG_OK) << t;
    EXPECT_NE(node.valueType, PRS_SQL_UNKNOWN) << t;
  }
}

// ---- Operator texts -----------------------------------------------------------

TEST(OperatorText, AllOperators) {
  // The position is the operator code, so an operator added in the middle shifts the rest. The
  // loop reads an entry for each code up to PRS_OP_LAST. The minus sign appears twice, once for
  // negation and once for subtraction.
  const char* texts[] = {"<assignment>", "=", "<>", "<=", "<", ">=", ">",   "IN",  "NOT IN", "LIKE",
                         "NOT LIKE",     "-", "+",  "-",  "*", "/",  "NOT", "AND", "OR"};
  MsgArgument arg;
  for (std::uint16_t op = 0; op <= PRS_OP_LAST; ++op) {
    // Reset each time, so that a call which writes nothing cannot pass on the text of the operator
    // before it.
    arg.set("old");
    SEM_OperatorText(arg, op);
    EXPECT_STREQ(arg.text, texts[op]) << op;
  }
  // The argument still holds the last operator's text here; a code past the end must clear it.
  SEM_OperatorText(arg, PRS_OP_LAST + 1);
  EXPECT_STREQ(arg.text, "");
}

// ---- Operands -----------------------------------------------------------------

// How an operand node is made: a resolved column (typed by SEM_TypeColumn)
// or a node with explicit types (literals, parameters, NULL).
struct Operand {
  bool column;
  std::int16_t sqlType;  // column: its SQL type
  Types types;           // literal: its types; column: precision and scale in prec/scale
  // Copied into the node's option flag by make(); the comparison rules for option numbers and
  // captions depend on it.
  bool option = false;   // Option column
};

// The two type values stay zero because SEM_TypeColumn works them out when the node is made;
// precision and scale are its inputs, not expected results.
Operand col(std::int16_t sqlType, std::uint32_t prec = 0, std::int16_t scale = 0) {
  return {true, sqlType, {0, 0, prec, scale}};
}
Operand optionCol(std::int16_t sqlType, std::uint32_t prec) {
  Operand o = col(sqlType, prec);
  o.option = true;
  return o;
}
// These four values go into the node unchanged, without passing through SEM_TypeColumn.
Operand lit(std::int16_t vt, std::int16_t ct, std::uint32_t prec, std::int16_t scale) {
  return {false, 0, {vt, ct, prec, scale}};
}

// Columns as the ISAM layer describes them.
const Operand INT = col(PRS_SQL_INTEGER, 10);
const Operand SMALLINT = col(PRS_SQL_SMALLINT, 5);
const Operand TINYINT = col(PRS_SQL_TINYINT, 3);
// "bit = int" shows that type and size can come from different sides: the type becomes INTEGER,
// while the precision remains the 1 of the left operand.
const Operand BIT = col(PRS_SQL_BIT, 1);
// Arithmetic with BIGINT counts as NUMERIC and so grows, unlike plain integers: added to an
// INTEGER it needs 19 + 1 = 20 digits, multiplied 10 + 19 = 29.
const Operand BIGINT = col(PRS_SQL_BIGINT, 19);
// Adding dec(8,4) keeps the larger scale, 4, and the larger whole part, 10 - 2 = 8 digits, plus
// one for the carry: 8 + 4 + 1 = 13. Multiplying adds both values: 10 + 8 = 18 digits with scale 2
// + 4 = 6, and division expects the same.
const Operand DEC10_2 = col(PRS_SQL_DECIMAL, 10, 2);
const Operand DEC8_4 = col(PRS_SQL_DECIMAL, 8, 4);
// With dec(10,2) the whole parts are 9 and 8 digits, so the sum has 9 + 3 + 1 = 13 digits and
// scale 3, and DECIMAL is reported ahead of NUMERIC.
const Operand NUM12_3 = col(PRS_SQL_NUMERIC, 12, 3);
// No size is given for the floating types, since their precision comes from the type alone.
const Operand DBL = col(PRS_SQL_DOUBLE);
const Operand FLT = col(PRS_SQL_FLOAT);
// REAL wins over exact numbers and reports 7 digits, but gives way to FLOAT and DOUBLE, which
// report 15, whichever side it stands on.
const Operand REAL = col(PRS_SQL_REAL);
const Operand CHAR10 = col(PRS_SQL_CHAR, 10);
const Operand VARCHAR30 = col(PRS_SQL_VARCHAR, 30);
const Operand LVC10 = col(PRS_SQL_LONGVARCHAR, 10);
// Against a CHAR or VARCHAR on its right, a long text reports the larger size: 10 against 30 gives
// 30, and 1000 against 10 stays 1000. Between two long texts the right one decides, so 1000
// against 10 gives 10.
const Operand LVC1000 = col(PRS_SQL_LONGVARCHAR, 1000);
const Operand BIN255 = col(PRS_SQL_BINARY, 255);
// Compared with BINARY, this type and its length of 250 are reported from either side, even though
// the BINARY column is longer.
const Operand VARBIN250 = col(PRS_SQL_VARBINARY, 250);
// The long type wins from either side and brings its length of 0 with it.
const Operand LVB = col(PRS_SQL_LONGVARBINARY, 0);
// A number may be added to a date from either side but subtracted only from the right, so "30 -
// date" is refused. Two dates can be subtracted, giving an integer, but not added.
const Operand DATE = col(PRS_SQL_DATE, 10);
const Operand TIME = col(PRS_SQL_TIME, 8);
const Operand TS = col(PRS_SQL_TIMESTAMP, 23);
const Operand OPT_INT = optionCol(PRS_SQL_INTEGER, 10);  // Option column, integer mode
// In text mode this column's type is CHAR, so only the option flag lets it be compared with the
// integer 1. That permission does not extend to arithmetic or to 1.5.
const Operand OPT_TEXT = optionCol(PRS_SQL_CHAR, 250);   // Option column, text mode
// Literals and markers as the parser and the semantic pass type them.
const Operand N30 = lit(PRS_SQL_INTEGER, PRS_SQL_INTEGER, 10, 0);    // 30
// With an INTEGER column the sum has 10 whole digits, 1 decimal and 1 for the carry, which gives
// the expected precision of 12.
const Operand N1_5 = lit(PRS_SQL_NUMERIC, PRS_SQL_DECIMAL, 2, 1);    // 1.5
const Operand STR3 = lit(PRS_SQL_CHAR, PRS_SQL_VARCHAR, 3, -1);      // 'abc'
const Operand DLIT = lit(PRS_SQL_DATE, PRS_SQL_DATE, 10, -1);        // {d '...'}
const Operand BLIT = lit(PRS_SQL_BINARY, PRS_SQL_VARBINARY, 2, -1);  // 0x4142
const Operand DLIT_D = lit(PRS_SQL_DOUBLE, PRS_SQL_DOUBLE, 15, -1);  // an untyped number
// The unknown value type is what makes make() build a parameter node. One operand serves for both
// a marker and NULL, since the cases here expect the same typing of them.
const Operand PARAM = lit(PRS_SQL_UNKNOWN, 0, 0, -1);                // ? or NULL

// These values are not expected from any typed result, so finding them afterwards shows that the
// outputs were not written.
constexpr Types NO_TYPES{-99, -99, 99, -99};  // accepted without result types
constexpr const char* UNTOUCHED = "untouched";

// One row of the operator table. The message says whether the pairing is accepted; the last two
// members are filled only where an unknown operand is expected to receive a type, and leaving them
// out demands that the operand keeps its own.
struct OpCase {
  const char* what;
  Operand left;
  std::optional<Operand> right;  // none: unary (right operand -1)
  std::uint16_t op;
  std::uint16_t message;
  Types result;                                    // expected outputs (NO_TYPES: left as they were)
  std::optional<Types> typedLeft = std::nullopt;   // types an unknown left operand receives
  std::optional<Types> typedRight = std::nullopt;  // types an unknown right operand receives
};

// Short names for the value types, to keep the rows below readable; the full constants in the rows
// are mostly the column types.
constexpr std::int16_t I = PRS_SQL_INTEGER, N = PRS_SQL_NUMERIC, D = PRS_SQL_DOUBLE,
                       C = PRS_SQL_CHAR, B = PRS_SQL_BINARY, DT = PRS_SQL_DATE;
// Same value as NO_TYPES but another meaning: the message, not the result, separates an accepted
// pairing without types from a refused one.
constexpr Types REFUSED = NO_TYPES;  // outputs of a refusal stay as they were

// Each row is independent, and its text names it in a failure. For unknown operands the operator
// decides the type: in "? - date" the marker becomes a date and the result an integer, while in "?
// + date" the marker becomes an integer and the result a date. "date + ?" expects scale 0 where "?
// + date" expects -1, so the two orders are not interchangeable. The huge scales add up to 40000,
// more than a 16-bit scale can hold, and are refused.
const OpCase kCases[] = {
    // Numeric family: reported type is the first of DECIMAL, NUMERIC, BIGINT,
    // INTEGER, SMALLINT, TINYINT, BIT; comparisons keep the left's size.
    {"int = 1.5", INT, N1_5, PRS_OP_EQ, 0, {N, PRS_SQL_DECIMAL, 10, 0}},
    {"1.5 = int", N1_5, INT, PRS_OP_EQ, 0, {N, PRS_SQL_DECIMAL, 2, 1}},
    {"int IN (1.5)", INT, N1_5, PRS_OP_IN, 0, {N, PRS_SQL_DECIMAL, 10, 0}},
    {"dec assigned int", DEC10_2, INT, PRS_OP_ASSIGN, 0, {N, PRS_SQL_DECIMAL, 10, 2}},
    {"dec(10,2) + dec(8,4)", DEC10_2, DEC8_4, PRS_OP_ADD, 0, {N, PRS_SQL_DECIMAL, 13, 4}},
    {"dec(8,4) - dec(10,2)", DEC8_4, DEC10_2, PRS_OP_SUB, 0, {N, PRS_SQL_DECIMAL, 13, 4}},
    {"dec(10,2) * dec(8,4)", DEC10_2, DEC8_4, PRS_OP_MUL, 0, {N, PRS_SQL_DECIMAL, 18, 6}},
    {"dec(10,2) / dec(8,4)", DEC10_2, DEC8_4, PRS_OP_DIV, 0, {N, PRS_SQL_DECIMAL, 18, 6}},
    {"int + 1.5", INT, N1_5, PRS_OP_ADD, 0, {N, PRS_SQL_DECIMAL, 12, 1}},
    {"numeric(12,3) + dec(10,2)", NUM12_3, DEC10_2, PRS_OP_ADD, 0, {N, PRS_SQL_DECIMAL, 13, 3}},
    {"bigint + int", BIGINT, INT, PRS_OP_ADD, 0, {N, PRS_SQL_BIGINT, 20, 0}},
    {"int * bigint", INT, BIGINT, PRS_OP_MUL, 0, {N, PRS_SQL_BIGINT, 29, 0}},
    {"int + int", INT, N30, PRS_OP_ADD, 0, {I, PRS_SQL_INTEGER, 10, 0}},
    {"int * int", INT, INT, PRS_OP_MUL, 0, {I, PRS_SQL_INTEGER, 10, 0}},
    {"smallint + tinyint", SMALLINT, TINYINT, PRS_OP_ADD, 0, {I, PRS_SQL_SMALLINT, 5, 0}},
    {"tinyint * bit", TINYINT, BIT, PRS_OP_MUL, 0, {I, PRS_SQL_TINYINT, 3, 0}},
    {"bit + bit", BIT, BIT, PRS_OP_ADD, 0, {I, PRS_SQL_BIT, 1, 0}},
    {"bit = int", BIT, INT, PRS_OP_EQ, 0, {I, PRS_SQL_INTEGER, 1, 0}},
    {"-int", INT, std::nullopt, PRS_OP_NEG, 0, {I, PRS_SQL_INTEGER, 10, 0}},
    {"-dec(10,2)", DEC10_2, std::nullopt, PRS_OP_NEG, 0, {N, PRS_SQL_DECIMAL, 10, 2}},
    {"int LIKE int", INT, N30, PRS_OP_LIKE, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"int NOT LIKE int", INT, N30, PRS_OP_NOT_LIKE, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"int AND int", INT, INT, PRS_OP_AND, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"dec OR dec", DEC10_2, DEC8_4, PRS_OP_OR, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"huge scale * huge scale", lit(N, PRS_SQL_DECIMAL, 20000, 20000),
     lit(N, PRS_SQL_DECIMAL, 20000, 20000), PRS_OP_MUL, SEM_MSG_INVALID_OPERAND, REFUSED},

    // Floating types: DOUBLE beats NUMERIC and INTEGER.
    {"int + double", INT, DBL, PRS_OP_ADD, 0, {D, PRS_SQL_DOUBLE, 15, -1}},
    {"double + int", DBL, INT, PRS_OP_ADD, 0, {D, PRS_SQL_DOUBLE, 15, -1}},
    {"dec * double", DEC10_2, DBL, PRS_OP_MUL, 0, {D, PRS_SQL_DOUBLE, 15, -1}},
    {"1.5 < untyped number", N1_5, DLIT_D, PRS_OP_LT, 0, {D, PRS_SQL_DOUBLE, 15, -1}},
    {"dec + real", DEC10_2, REAL, PRS_OP_ADD, 0, {D, PRS_SQL_REAL, 7, -1}},
    {"real + int", REAL, INT, PRS_OP_ADD, 0, {D, PRS_SQL_REAL, 7, -1}},
    {"real + float", REAL, FLT, PRS_OP_ADD, 0, {D, PRS_SQL_FLOAT, 15, -1}},
    {"real + double", REAL, DBL, PRS_OP_ADD, 0, {D, PRS_SQL_DOUBLE, 15, -1}},
    {"float + real", FLT, REAL, PRS_OP_ADD, 0, {D, PRS_SQL_FLOAT, 15, -1}},
    {"float + int", FLT, INT, PRS_OP_SUB, 0, {D, PRS_SQL_FLOAT, 15, -1}},
    {"float + double", FLT, DBL, PRS_OP_ADD, 0, {D, PRS_SQL_DOUBLE, 15, -1}},
    {"double + float", DBL, FLT, PRS_OP_ADD, 0, {D, PRS_SQL_DOUBLE, 15, -1}},
    {"double / real", DBL, REAL, PRS_OP_DIV, 0, {D, PRS_SQL_DOUBLE, 15, -1}},

    // Dates: moved by days, subtracted from each other, compared.
    {"date + 30", DATE, N30, PRS_OP_ADD, 0, {DT, PRS_SQL_DATE, 10, -1}},
    {"date - 30", DATE, N30, PRS_OP_SUB, 0, {DT, PRS_SQL_DATE, 10, -1}},
    {"date + 1.5", DATE, N1_5, PRS_OP_ADD, 0, {DT, PRS_SQL_DATE, 10, -1}},
    {"date - double", DATE, DBL, PRS_OP_SUB, 0, {DT, PRS_SQL_DATE, 10, -1}},
    {"30 + date", N30, DATE, PRS_OP_ADD, 0, {DT, PRS_SQL_DATE, 10, -1}},
    {"30 - date", N30, DATE, PRS_OP_SUB, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"date * 30", DATE, N30, PRS_OP_MUL, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"date = 30", DATE, N30, PRS_OP_EQ, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"date - date", DATE, DLIT, PRS_OP_SUB, 0, {I, PRS_SQL_INTEGER, 10, 0}},
    {"date + date", DATE, DATE, PRS_OP_ADD, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"date LIKE date", DATE, DATE, PRS_OP_LIKE, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"-date", DATE, std::nullopt, PRS_OP_NEG, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"date >= {d}", DATE, DLIT, PRS_OP_GE, 0, {DT, PRS_SQL_DATE, 10, -1}},
    {"date NOT IN ({d})", DATE, DLIT, PRS_OP_NOT_IN, 0, {DT, PRS_SQL_DATE, 10, -1}},
    {"date = 'text'", DATE, STR3, PRS_OP_EQ, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"time = time", TIME, TIME, PRS_OP_EQ, 0, {PRS_SQL_TIME, PRS_SQL_TIME, 8, -1}},
    {"timestamp < timestamp", TS, TS, PRS_OP_LT, 0, {PRS_SQL_TIMESTAMP, PRS_SQL_TIMESTAMP, 23, 3}},
    {"time = date", TIME, DATE, PRS_OP_EQ, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"timestamp = date", TS, DLIT, PRS_OP_EQ, SEM_MSG_INVALID_OPERAND, REFUSED},

    // Texts: the reported size mostly follows the right operand.
    {"char(10) = varchar(30)", CHAR10, VARCHAR30, PRS_OP_EQ, 0, {C, PRS_SQL_VARCHAR, 30, -1}},
    {"varchar(30) = char(10)", VARCHAR30, CHAR10, PRS_OP_EQ, 0, {C, PRS_SQL_VARCHAR, 30, -1}},
    {"char(10) LIKE 'abc'", CHAR10, STR3, PRS_OP_LIKE, 0, {C, PRS_SQL_VARCHAR, 3, -1}},
    {"varchar(30) = varchar(3)", VARCHAR30, STR3, PRS_OP_EQ, 0, {C, PRS_SQL_VARCHAR, 3, -1}},
    {"char = longvarchar", CHAR10, LVC1000, PRS_OP_EQ, 0, {C, PRS_SQL_LONGVARCHAR, 1000, -1}},
    {"varchar = longvarchar", VARCHAR30, LVC10, PRS_OP_NE, 0, {C, PRS_SQL_LONGVARCHAR, 10, -1}},
    {"longvarchar(10) = varchar(30)",
     LVC10,
     VARCHAR30,
     PRS_OP_EQ,
     0,
     {C, PRS_SQL_LONGVARCHAR, 30, -1}},
    {"longvarchar(1000) = char(10)",
     LVC1000,
     CHAR10,
     PRS_OP_EQ,
     0,
     {C, PRS_SQL_LONGVARCHAR, 1000, -1}},
    {"longvarchar = longvarchar", LVC1000, LVC10, PRS_OP_EQ, 0, {C, PRS_SQL_LONGVARCHAR, 10, -1}},
    {"text = number", CHAR10, N30, PRS_OP_EQ, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"number = text", N1_5, STR3, PRS_OP_EQ, SEM_MSG_INVALID_OPERAND, REFUSED},

    // Binary values.
    {"varbinary = 0x4142", VARBIN250, BLIT, PRS_OP_EQ, 0, {B, PRS_SQL_VARBINARY, 2, -1}},
    {"binary = varbinary", BIN255, VARBIN250, PRS_OP_EQ, 0, {B, PRS_SQL_VARBINARY, 250, -1}},
    {"varbinary = binary", VARBIN250, BIN255, PRS_OP_EQ, 0, {B, PRS_SQL_VARBINARY, 250, -1}},
    {"varbinary = longvarbinary", VARBIN250, LVB, PRS_OP_EQ, 0, {B, PRS_SQL_LONGVARBINARY, 0, -1}},
    {"longvarbinary = varbinary", LVB, VARBIN250, PRS_OP_EQ, 0, {B, PRS_SQL_LONGVARBINARY, 0, -1}},
    {"binary = text", BLIT, STR3, PRS_OP_EQ, SEM_MSG_INVALID_OPERAND, REFUSED},

    // Option columns meet option numbers and caption texts.
    {"option(text) = 1", OPT_TEXT, N30, PRS_OP_EQ, 0, NO_TYPES},
    {"option(int) = 'Open'", OPT_INT, STR3, PRS_OP_EQ, 0, NO_TYPES},
    {"'Open' <> option(int)", STR3, OPT_INT, PRS_OP_NE, 0, NO_TYPES},
    {"option(text) NOT LIKE 1", OPT_TEXT, N30, PRS_OP_NOT_LIKE, 0, NO_TYPES},
    {"option(int) = option(text)", OPT_INT, OPT_TEXT, PRS_OP_EQ, 0, NO_TYPES},
    {"option(int) = 1", OPT_INT, N30, PRS_OP_EQ, 0, {I, PRS_SQL_INTEGER, 10, 0}},
    {"option(text) + 1", OPT_TEXT, N30, PRS_OP_ADD, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"option(text) = 1.5", OPT_TEXT, N1_5, PRS_OP_EQ, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"option(int) = date", OPT_INT, DLIT, PRS_OP_EQ, SEM_MSG_INVALID_OPERAND, REFUSED},

    // Parameters and NULLs take the type of the other side.
    {"? + 1", PARAM, N30, PRS_OP_ADD, 0, {I, PRS_SQL_INTEGER, 10, 0}, Types{I, I, 10, 0}},
    {"? = char(10)",
     PARAM,
     CHAR10,
     PRS_OP_EQ,
     0,
     {C, PRS_SQL_CHAR, 10, -1},
     Types{C, PRS_SQL_CHAR, 10, -1}},
    {"dec(10,2) assigned NULL",
     DEC10_2,
     PARAM,
     PRS_OP_ASSIGN,
     0,
     {N, PRS_SQL_DECIMAL, 10, 2},
     std::nullopt,
     Types{N, PRS_SQL_DECIMAL, 10, 2}},
    {"? - date",
     PARAM,
     DATE,
     PRS_OP_SUB,
     0,
     {I, PRS_SQL_INTEGER, 10, 0},
     Types{DT, PRS_SQL_DATE, 10, -1}},
    {"? + date", PARAM, DATE, PRS_OP_ADD, 0, {DT, PRS_SQL_DATE, 10, -1}, Types{I, I, 10, 0}},
    {"? = date",
     PARAM,
     DATE,
     PRS_OP_EQ,
     0,
     {DT, PRS_SQL_DATE, 10, -1},
     Types{DT, PRS_SQL_DATE, 10, -1}},
    {"date + ?",
     DATE,
     PARAM,
     PRS_OP_ADD,
     0,
     {DT, PRS_SQL_DATE, 10, 0},
     std::nullopt,
     Types{I, I, 10, 0}},
    {"date - ?",
     DATE,
     PARAM,
     PRS_OP_SUB,
     0,
     {I, PRS_SQL_INTEGER, 10, 0},
     std::nullopt,
     Types{DT, PRS_SQL_DATE, 10, -1}},
    {"date IN (?)",
     DATE,
     PARAM,
     PRS_OP_IN,
     0,
     {DT, PRS_SQL_DATE, 10, -1},
     std::nullopt,
     Types{DT, PRS_SQL_DATE, 10, -1}},
    {"? LIKE date", PARAM, DATE, PRS_OP_LIKE, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"? * date", PARAM, DATE, PRS_OP_MUL, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"date / ?", DATE, PARAM, PRS_OP_DIV, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"date NOT LIKE ?", DATE, PARAM, PRS_OP_NOT_LIKE, SEM_MSG_INVALID_OPERAND, REFUSED},
    {"? = ?", PARAM, PARAM, PRS_OP_EQ, SEM_MSG_PARAM_TYPE, REFUSED},
    {"-?", PARAM, std::nullopt, PRS_OP_NEG, SEM_MSG_PARAM_TYPE, REFUSED},

    // Column types outside the rules, and types that cannot meet.
    {"unlisted column type", lit(I, 99, 10, 0), N30, PRS_OP_EQ, SEM_MSG_NOT_SUPPORTED, REFUSED},
    {"unlisted right column type", N30, lit(I, 0, 10, 0), PRS_OP_EQ, SEM_MSG_NOT_SUPPORTED,
     REFUSED},
    {"char value reported as binary", lit(C, PRS_SQL_CHAR, 5, -1), lit(C, PRS_SQL_VARBINARY, 5, -1),
     PRS_OP_EQ, SQL_MSG_INTERNAL, REFUSED},
    {"binary = 1", N30, BLIT, PRS_OP_NE, SEM_MSG_INVALID_OPERAND, REFUSED},
};

// Builds operand nodes in a tree of its own for each test, so nodes typed by one test are not seen
// by another.
class TypeOperands : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.reset(PRS_NewTree(nullptr));
    ASSERT_NE(tree_, nullptr);
  }

  NodeIndex make(const Operand& o) {
    // Literals of any known type become number nodes, dates and texts included, so these cases
    // rest on the types stored in the node and not on its kind.
    const std::uint16_t kind = o.column                        ? PRS_NODE_COLUMN
                               : o.types.vt == PRS_SQL_UNKNOWN ? PRS_NODE_PARAMETER
                                                               : PRS_NODE_NUMBER;
    const NodeIndex i = PRS_NewNode(*tree_, kind);
    // An ASSERT cannot be used here, because it returns without a value and this function returns
    // an index.
    EXPECT_NE(i, PRS_NONE);
    TreeNode& n = tree_->node(i);
    if (o.column) {
      // For a column, the Types member carries the declared size into the typing call, and its two
      // type values are not used.
      EXPECT_EQ(SEM_TypeColumn(n, o.sqlType, o.types.prec, o.types.scale), 0);
    } else {
      n.valueType = o.types.vt;
      n.columnType = o.types.ct;
      n.precision = o.types.prec;
      n.scale = o.types.scale;
    }
    // Set for each node, so that an ordinary operand explicitly has no option flag.
    n.optionFlag = o.option ? 1 : 0;
    return i;
  }

  // Owns the tree; the nodes are reached through it by index.
  ParseTreePtr tree_;
  MsgArgument arg;  // the statement's message argument
};

TEST_F(TypeOperands, Table) {
  for (const OpCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const NodeIndex l = make(c.left);
    // A unary operator passes PRS_NONE as its right operand.
    const NodeIndex r = c.right ? make(*c.right) : PRS_NONE;
    const Types leftBefore = typesOf(tree_->node(l));
    // Without a right operand the left one is read in its place, only to avoid indexing the tree
    // with PRS_NONE; the copy is then not used.
    const Types rightBefore = typesOf(tree_->node(r == PRS_NONE ? l : r));

    arg.set(UNTOUCHED);
    // Prepared for each row, so that a row expecting NO_TYPES or REFUSED proves that none of the
    // four outputs was written.
    Types out = NO_TYPES;
    EXPECT_EQ(SEM_TypeOperands(arg, *tree_, l, r, c.op, &out.vt, &out.ct, &out.prec, &out.scale),
              c.message);
    EXPECT_EQ(out, c.result);

    // The message argument holds the operator's text exactly for 1023.
    if (c.message == SEM_MSG_INVALID_OPERAND) {
      EXPECT_STREQ(arg.text, PRS_OperatorText(c.op));
    } else {
      // This covers the other refusals too: "? = ?" fails with SEM_MSG_PARAM_TYPE and must leave
      // the argument alone.
      EXPECT_STREQ(arg.text, UNTOUCHED);
    }

    // Only an unknown operand changes, and only on success.
    EXPECT_EQ(typesOf(tree_->node(l)), c.typedLeft.value_or(leftBefore));
    if (r != PRS_NONE) {
      // A row that names no new types for its right operand demands that the old ones are still
      // there.
      EXPECT_EQ(typesOf(tree_->node(r)), c.typedRight.value_or(rightBefore));
    }
    // Repeated for refusals without looking at the row's expected operand types, so a row that
    // wrongly lists some cannot hide a changed node.
    if (c.message != 0) {
      EXPECT_EQ(typesOf(tree_->node(l)), leftBefore);
      if (r != PRS_NONE) {
        EXPECT_EQ(typesOf(tree_->node(r)), rightBefore);
      }
    }
  }
}

// The outputs may be absent: an assignment is checked for its message only,
// and still types its parameter.
TEST_F(TypeOperands, OutputsMayBeAbsent) {
  const NodeIndex column = make(DEC10_2);
  const NodeIndex param = make(PARAM);
  EXPECT_EQ(SEM_TypeOperands(arg, *tree_, column, param, PRS_OP_ASSIGN, nullptr, nullptr, nullptr,
                             nullptr),
            0);
  // The parameter is typed although no output was asked for. The extra parentheses keep the macro
  // from splitting the braces at their commas.
  EXPECT_EQ(typesOf(tree_->node(param)), (Types{N, PRS_SQL_DECIMAL, 10, 2}));

  const NodeIndex text = make(CHAR10);
  // Only one of the four outputs is given this time, and the refusal must leave it at zero.
  std::int16_t vt = 0;
  EXPECT_EQ(
      SEM_TypeOperands(arg, *tree_, column, text, PRS_OP_ASSIGN, &vt, nullptr, nullptr, nullptr),
      SEM_MSG_INVALID_OPERAND);
  EXPECT_EQ(vt, 0);
}

// Calls the semantic pass should never make are refused, not followed.
TEST_F(TypeOperands, MalformedCalls) {
  const NodeIndex a = make(INT);
  const NodeIndex b = make(INT);
  arg.set("x");
  std::int16_t vt = 0;
  // One operator of each binary group stands for the rest: assignment, comparison, addition and
  // multiplication.
  const std::uint16_t binaryOps[] = {PRS_OP_ASSIGN, PRS_OP_EQ, PRS_OP_ADD, PRS_OP_MUL};
  for (std::uint16_t op : binaryOps)  // a binary operator without its right operand
    EXPECT_EQ(SEM_TypeOperands(arg, *tree_, a, PRS_NONE, op, &vt, nullptr, nullptr, nullptr),
              SQL_MSG_INTERNAL)
        << op;
  EXPECT_EQ(SEM_TypeOperands(arg, *tree_, a, b, PRS_OP_LAST + 1, &vt, nullptr, nullptr, nullptr),
            SQL_MSG_INTERNAL);
  // Indexes start at zero, so the node count is the first one past the end.
  const NodeIndex outside = static_cast<NodeIndex>(tree_->nodeCount());
  // Each pair has one usable operand, so the refusal must come from the other, on either side.
  // Index 0 is refused too, although it is not past the end.
  const NodeIndex bad[][2] = {{PRS_NONE, b}, {a, outside}, {outside, b}, {0, b}, {a, -7}};
  for (const auto& pair : bad)
    EXPECT_EQ(
        SEM_TypeOperands(arg, *tree_, pair[0], pair[1], PRS_OP_EQ, &vt, nullptr, nullptr, nullptr),
        SQL_MSG_INTERNAL)
        << pair[0] << " " << pair[1];
  // Checked once after all the calls: none of them may have written the output or the message
  // argument.
  EXPECT_EQ(vt, 0);
  EXPECT_STREQ(arg.text, "x");
}

// A typed parameter is no longer unknown: a second operator types against it.
TEST_F(TypeOperands, TypedParameterCarriesItsType) {
  const NodeIndex param = make(PARAM);
  const NodeIndex date = make(DATE);
  // An ASSERT, because the rest of the test has no meaning unless the parameter has become a date
  // here.
  ASSERT_EQ(
      SEM_TypeOperands(arg, *tree_, param, date, PRS_OP_EQ, nullptr, nullptr, nullptr, nullptr), 0);
  const NodeIndex text = make(STR3);

  // A parameter that was still unknown would take the text type and be accepted, as in "? =
  // char(10)"; the refusal shows that the date type has stayed on the node.
  EXPECT_EQ(
      SEM_TypeOperands(arg, *tree_, param, text, PRS_OP_EQ, nullptr, nullptr, nullptr, nullptr),
      SEM_MSG_INVALID_OPERAND);
  EXPECT_STREQ(arg.text, "=");
}

}  // namespace
}  // namespace sql
