// exe_eval.h: the expression evaluator.
//
// EXE_Evaluate computes one expression or condition of a prepared statement
// for the current row. Every TreeNode is its own value cell: the semantic
// pass gave it its value type, precision and scale and, where a value needs
// room, a value block; evaluation sets the node's NULL flag and value.
//
// Value cells by value type:
//   BINARY     value.ref.block: a block holding a u32 byte count, then the bytes
//   CHAR       value.ref.block: a NUL-terminated text
//   NUMERIC    value.ref.block: a NUL-terminated digit string (dstr.h)
//   INTEGER, DOUBLE   value.number (INTEGER values are whole numbers)
//   DATE, TIME, TIMESTAMP   value.date, value.time, value.timestamp, the
//              layouts of the ODBC DATE_STRUCT, TIME_STRUCT, TIMESTAMP_STRUCT
// Conditions (comparisons, AND, OR, NOT) give 1.0 (TRUE) or 0.0 (FALSE); a
// NULL condition carries 0.0. A condition accepts a row only when it is not
// NULL and exactly 1.0 (EXE_ConditionHolds). Inside AND, OR and NOT an
// operand is true when its value truncated toward zero is not 0.
//
// NULL rules: a NULL operand makes a comparison or an arithmetic result NULL,
// except that "= NULL" and "<> NULL" with the NULL literal or a parameter on
// the right are IS NULL and IS NOT NULL (never NULL themselves). AND is
// evaluated left to right and stops at the first operand that is not true;
// it is never NULL. OR evaluates both operands: TRUE when either is true,
// else NULL when the right is NULL, else the left's state. NOT of NULL is
// NULL. IN skips NULL members; a NULL tested value gives NULL.
//
// The walk keeps its own stack on the heap, so a flat chain of thousands of
// OR terms or of "1+1+..." never exhausts the machine stack; a tree whose
// links run in a circle is refused (1019) instead of walked forever.
//
// Where values come from:
//   - columns: the current record of their table (ISAM_GetColumn), or the
//     current result row when the statement reads a DISTINCT file (every
//     column and arithmetic node at its DISTINCT position) or a group file
//     (GROUP BY columns at their result position);
//   - aggregates: always the current result row;
//   - parameters: their value block and NULL flag as the parameter binding
//     left them; USER: the session's user name.
#pragma once

#include <cstdint>

#include "sql/exe_stmt.h"
#include "sql/parse_tree.h"
#include "sql/sql_msg.h"

namespace sql {

// The block that holds the value of `node` when its value type keeps its
// value in a block (CHAR, NUMERIC, BINARY): the column's, aggregate's or
// parameter's value block, the first work block of an arithmetic node, the
// text of a STRING or NUMBER literal, the bytes of a BINARY literal.
// PRS_NONE for every other node. The result-row reader writes CHAR and
// NUMERIC values there.
BlockIndex EXE_ValueBlock(const TreeNode& node);

// Evaluates `node` for the current row. Returns 0; 1002 when a NUMERIC
// column value lost fraction digits fitting its column (the value is set);
// 1019 for no node or a node that is no expression; 1003 for a value type
// an operation does not handle; 1054 when the time-out check ends the
// statement; an ISAM message number (1 to 22) when a column cannot be read,
// with the session's text in stmt.isamText; or the operators' messages
// (exe_ops.h). On a failure the values of the nodes are undefined.
MsgNumber EXE_Evaluate(ExeStatement& stmt, NodeIndex node);

// True when the evaluated condition `node` accepts the row: not NULL and
// exactly 1.0.
bool EXE_ConditionHolds(const TreeNode& node);

}  // namespace sql
