// type_rules.h: the types of tree values, for table columns and for the
// results of operators.
//
// Every value of a statement carries two types: the value type, which says
// how the evaluator holds it (0 unknown, SQL_BINARY, SQL_CHAR, SQL_NUMERIC as
// a digit string, SQL_INTEGER, SQL_DOUBLE, SQL_DATE, SQL_TIME or
// SQL_TIMESTAMP), and the column type, the ODBC SQL type reported to the
// client with its precision and scale. The two operations here fix them:
//   - SEM_TypeColumn types a resolved table column from its SQL type;
//   - SEM_TypeOperands combines the types of an operator's two operands,
//     and gives an operand of unknown type (a parameter marker or NULL) the
//     type of the other side.
// The semantic pass applies them to every column, comparison, arithmetic
// node, assignment and INSERT value; what they yield is what SQLDescribeCol
// reports and what the evaluator computes with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/parse_tree.h"
#include "sql/sql_msg.h"

namespace sql {

// Message numbers of the type rules (sql_msg.h).
inline constexpr MsgNumber SEM_MSG_NOT_SUPPORTED = SQL_MSG_NOT_SUPPORTED;
inline constexpr MsgNumber SEM_MSG_PARAM_TYPE = SQL_MSG_PARAM_TYPE;
inline constexpr MsgNumber SEM_MSG_INVALID_OPERAND = SQL_MSG_INVALID_OPERAND;

// Fraction digits of timestamp values; the same fixed number as the ODBC
// layer's timestamp texts use (3). A timestamp is then 20 + 3 characters
// long; with no fraction digits it would be 19.
inline constexpr std::int16_t SEM_TIMESTAMP_SCALE = 3;
inline constexpr std::uint32_t SEM_TIMESTAMP_PRECISION =
    SEM_TIMESTAMP_SCALE >= 1 ? 20u + static_cast<std::uint32_t>(SEM_TIMESTAMP_SCALE) : 19u;

// How much of a long text (a memo) the evaluator holds of a value: its
// first 1000 characters, in comparisons, sorting and expressions alike. The
// column's own size, which clients are told, is the field type's largest;
// clients read the whole value in pieces straight from the table.
inline constexpr std::uint32_t SEM_LONG_TEXT_HOLD = 1000;

// Puts the text of operator `op` ("<assignment>", "=", ... "OR"; "" for an
// unknown code) into the statement's message argument.
void SEM_OperatorText(MsgArgument& arg, std::uint16_t op);

// Types a resolved column in `node`: the column type becomes `sqlType`, the
// SQL type of its IsamColumn, and value type, precision and scale follow
// from it (`precision` is the column's precision or length, `scale` its
// scale):
//   SQL_BIT                          INTEGER 1, 0
//   SQL_TINYINT                      INTEGER 3, 0
//   SQL_SMALLINT                     INTEGER 5, 0
//   SQL_INTEGER                      INTEGER 10, 0
//   SQL_BIGINT                       NUMERIC precision, 0
//   SQL_NUMERIC, SQL_DECIMAL         NUMERIC precision, scale
//   SQL_REAL                         DOUBLE 7, -1
//   SQL_FLOAT, SQL_DOUBLE            DOUBLE 15, -1
//   the three binary types           BINARY precision, -1
//   SQL_CHAR, SQL_VARCHAR            CHAR precision, -1
//   SQL_LONGVARCHAR                  CHAR precision up to SEM_LONG_TEXT_HOLD, -1
//   SQL_DATE / SQL_TIME              DATE 10, -1 / TIME 8, -1
//   SQL_TIMESTAMP                    TIMESTAMP SEM_TIMESTAMP_PRECISION, SEM_TIMESTAMP_SCALE
// Any other type gives 1003 and leaves the node as it was.
MsgNumber SEM_TypeColumn(TreeNode& node, std::int16_t sqlType, std::uint32_t precision,
                         std::int16_t scale);

// Combines the types of nodes `left` and `right` under operator `op`
// (PRS_OP_*) and writes the result's value type, column type, precision and
// scale through the output pointers, each of which may be null (assignments
// are checked without outputs). With `right` PRS_NONE the operator must be
// PRS_OP_NEG (else 1019) and the left node stands for both operands.
//
// An operand of unknown value type takes a type, which is how parameter
// markers and NULLs are typed: the other operand's four types, except that
// beside a date "+" makes it an INTEGER(10, 0) (a number of days) and binary
// "-" gives an INTEGER result. Known operands combine by value type first
// (DOUBLE over NUMERIC over INTEGER; a date moved by a number of days stays a
// date; date - date is INTEGER(10, 0)), then by column type for the reported
// type, precision and scale. An Option column compared with, or assigned, an
// INTEGER or CHAR value (or another Option column) of a different value type
// is accepted for operators 0 to 10 without result types: the outputs are
// then left as they were.
//
// Results: 0; 1003 for a column type outside the rules; 1019 for a missing
// right operand of a binary operator, an unknown operator, a node index
// outside the tree, or column types that cannot meet; 1022 when both
// operands are of unknown type; 1023 for a refused combination, with the
// operator's text in `arg`. Only operands of unknown type
// are changed, and only on success.
MsgNumber SEM_TypeOperands(MsgArgument& arg, ParseTree& tree, NodeIndex left, NodeIndex right,
                           std::uint16_t op, std::int16_t* valueType, std::int16_t* columnType,
                           std::uint32_t* precision, std::int16_t* scale);

}  // namespace sql
