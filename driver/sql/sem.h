// sem.h: the semantic pass, the result-record layout with its sort
// specifications, and restriction planning.
//
// After PRS_Parse the statement layer runs, on the same tree:
//   1. SEM_Analyze(arg, tree, 0, false, ISAM_CaseSensitive(session)): opens
//      every table the statement names (the IsamTable is kept on its TABLE
//      node and closed by PRS_FreeTree), resolves and types every column,
//      types every node (type_rules.h), expands "*" and "T.*", turns ORDER BY
//      ordinals into columns, completes the INSERT column list, appends the
//      GROUP BY columns to ORDER BY, allocates the evaluator's value blocks
//      and, for a SELECT, lays out the result record and writes its sort
//      specifications (see SEM_LayoutResult);
//   2. SEM_PlanRestrictions(tree, caseSensitive): marks the comparisons each
//      table can take as database filters, decides whether the ORDER BY can
//      be met by key order, and recognises the OR-branch query.
// Both return 0 or a message number and stop at the first error; the caller
// then frees the tree, which closes the tables opened so far.
//
// What the executor finds in the tree afterwards:
//   - TABLE: table (the opened IsamTable), correlation (the alias, or the
//     table name), restrictionCount / firstRestriction (marked comparisons,
//     linked through nextRestriction in descending rank), orderRun,
//     orderRunCount and firstOrderItem (the table's run of ORDER BY columns
//     when SELECT.keyOrder is set);
//   - COLUMN: table, columnIndex, qualifier (always the table's
//     correlation), the types and column flags of its IsamColumn, valueBlock
//     (BINARY precision + 4, CHAR precision + 1, NUMERIC precision + 3 bytes),
//     groupReference with fieldPosition / fieldLength of its group field
//     (select list, HAVING and ORDER BY of a grouped SELECT); for an ORDER BY
//     column of an ungrouped SELECT fieldPosition / fieldLength name its key
//     field in the result record (groupReference 0), so the writer of result
//     rows need not lay the record out again; distinctStart / distinctLength
//     for a select item that has a DISTINCT field;
//   - ARITHMETIC: result types, NUMERIC work blocks (work[0] the result,
//     work[1] for "*", work[1..3] for "/", precision + 3 bytes each);
//   - AGGREGATE: result types, fieldLength (its value field), valueBlock
//     (CHAR and NUMERIC), fieldPosition in the result record, nextAggregate
//     (the SELECT's chain from firstAggregate);
//   - COMPARISON: typed INTEGER/BIT (1, 0); when marked, rank and
//     nextRestriction, with the column on the left (operands exchanged and the
//     operator mirrored when it was written on the right);
//   - PARAMETER: the type of what it is compared with or assigned to, or
//     still unknown (the statement layer refuses those with 1053);
//   - COLUMN_DEF: typeRow, the row of the session's type table;
//   - INSERT: columns, always a chain (built from the table when not written);
//   - SELECT: resultSpec / recordLength / sortFieldsEnd / bookmarkPosition,
//     distinctSpec / distinctLength, firstAggregate,
//     aggregatesWithoutGroupBy, keyOrder, orBranch.
//
// An ISAM failure of ISAM_OpenTable is returned as its number (1 to 22); its
// complete text stays pending in the session for ISAM_GetErrorText, which the
// statement layer calls when it stores the number.
//
// Walks are iterative: flat chains of thousands of OR or AND terms, or of
// "1+1+...", cost heap memory, never stack depth.
#pragma once

#include <cstdint>

#include "sql/parse_tree.h"
#include "sql/sql_msg.h"

namespace sql {

// ---- Message numbers of the semantic pass (the driver's numbering) -------------------

inline constexpr MsgNumber SEM_MSG_COLUMN_NOT_FOUND = 1021;    // "Column not found: %s"
inline constexpr MsgNumber SEM_MSG_INVALID_TABLE_NAME = 1024;  // "Invalid table name: %s"
inline constexpr MsgNumber SEM_MSG_ORDINAL_TOO_LARGE = 1025;   // "ORDER BY ordinal greater..."
inline constexpr MsgNumber SEM_MSG_ORDER_TOO_MANY = 1026;      // "ORDER BY contains too many..."
inline constexpr MsgNumber SEM_MSG_ORDER_EXPRESSION = 1027;    // "Cannot ORDER BY an expression"
inline constexpr MsgNumber SEM_MSG_INSERT_COUNT = 1028;        // "Unequal number of insert..."
inline constexpr MsgNumber SEM_MSG_INSERT_SIMPLE = 1029;       // "Insert value must be a simple..."
inline constexpr MsgNumber SEM_MSG_IN_SIMPLE = 1030;           // "Value in an IN expression..."
inline constexpr MsgNumber SEM_MSG_ALIAS_TWICE = 1031;   // "Table alias used multiple times: %s"
inline constexpr MsgNumber SEM_MSG_COLUMN_TWICE = 1032;  // "Column on list multiple times: %s"
inline constexpr MsgNumber SEM_MSG_INVALID_COLUMN_NAME = 1033;  // "Invalid column name: %s"
inline constexpr MsgNumber SEM_MSG_NO_SUCH_TYPE = 1034;         // "No such type: %s"
inline constexpr MsgNumber SEM_MSG_TYPE_PARAMS =
    1035;  // "Invalid number of parameters for type: %s"
inline constexpr MsgNumber SEM_MSG_COLUMN_AMBIGUOUS =
    1036;                                                   // "Column found in multiple tables: %s"
inline constexpr MsgNumber SEM_MSG_ORDER_COLUMN = 1044;     // "Unable to ORDER BY this column: %s"
inline constexpr MsgNumber SEM_MSG_GROUP_TOO_MANY = 1046;   // "GROUP BY contains too many columns"
inline constexpr MsgNumber SEM_MSG_GROUP_COLUMN = 1047;     // "Unable to GROUP BY this column: %s"
inline constexpr MsgNumber SEM_MSG_AGGREGATE_PLACE = 1048;  // "Aggregate function not allowed..."
inline constexpr MsgNumber SEM_MSG_STAR_GROUP_BY = 1049;  // "SELECT * not allowed if ... GROUP BY"
inline constexpr MsgNumber SEM_MSG_HAVING_NO_GROUP = 1051;  // "HAVING specified without a GROUP BY"
inline constexpr MsgNumber SEM_MSG_TABLE_NOT_FOUND = 1056;  // "Table not found: %s"

// Most fields of one sort: GROUP BY columns, ORDER BY items, DISTINCT fields.
inline constexpr unsigned SEM_MAX_SORT_FIELDS = 20;
// Most digits of a NUMERIC arithmetic result. Each "+" of a chain adds a
// digit and each "*" the operands' digits; the evaluator's work blocks are
// this long, so a longer chain is refused (1023) instead of allocating
// blocks that grow with the square of the statement's length.
inline constexpr std::uint32_t SEM_MAX_NUMERIC_PRECISION = 1000;
// Longest CHAR or BINARY value a sort key may hold.
inline constexpr std::uint32_t SEM_MAX_KEY_BYTES = 255;

// ---- Semantic pass -------------------------------------------------------------------------

// Analyses node `node` of `tree` (0: the whole statement) with the grouping
// context `grouping` and the name comparison `caseSensitive` (exact when
// true, ASCII case ignored when false). Returns 0 or the first error; `arg`
// receives the text for the message's "%s".
MsgNumber SEM_Analyze(MsgArgument& arg, ParseTree& tree, NodeIndex node, bool grouping,
                      bool caseSensitive);

// Resolves COLUMN node `column` against TABLE node `table` (opened): 0 when
// the column is one of the table's (the node then records the table, the
// column index, the table's correlation as qualifier, the column's SQL type
// and flags, and is typed); 1021 with the column name when it is not, 1003
// for a column of an SQL type outside the type rules.
MsgNumber SEM_ResolveColumn(MsgArgument& arg, ParseTree& tree, bool caseSensitive, NodeIndex column,
                            NodeIndex table);

// The SELECT analysis: FROM, GROUP BY, stars, ORDER BY, the select list,
// HAVING, WHERE, then the layout (SEM_LayoutGroupBy, SEM_LayoutResult).
MsgNumber SEM_BuildSortSpecs(MsgArgument& arg, ParseTree& tree, NodeIndex select,
                             bool caseSensitive);

// True when `expression` contains an aggregate, looking through select-item
// chains and both operands of arithmetic nodes (and nowhere else).
bool SEM_HasAggregate(const ParseTree& tree, NodeIndex expression);

// Puts the text of aggregate `function` (PRS_AggregateText) into `arg`.
void SEM_AggregateText(MsgArgument& arg, std::uint16_t function);

// ---- Result-record layout and sort specifications --------------------------------------------
//
// A sort specification reads "S(" start "," length "," type "," order ... ")"
// [ "DUPO(B" r "," start "," length ")" ] "F(FIX," n ")" (sort.h). Every
// field of a result or DISTINCT record is followed by a one-byte NULL flag
// (" " value, "N" NULL), and every key covers its field and that flag: two
// values whose bytes are equal (NULL is written as the empty or zero value)
// but whose flags differ are different keys, so they neither interleave in a
// sort nor survive duplicate removal as two rows of one value.

// Field length by value type: CHAR and BINARY their precision, NUMERIC
// precision + 2, INTEGER, DOUBLE and TIME 8, DATE 10, TIMESTAMP
// SEM_TIMESTAMP_PRECISION. False for any other value type.
bool SEM_FieldLength(std::int16_t valueType, std::uint32_t precision, std::uint32_t* length);

// Sort key type by value type: 'N' NUMERIC, 'E' INTEGER and DOUBLE, 'C' the rest.
char SEM_KeyType(std::int16_t valueType);

// Lays out the GROUP BY columns of `select` from position 1 (field position
// and length on each GROUP BY column node). 1046 for more than 20 columns;
// 1047 with the column name for a BINARY column, a CHAR longer than 255 or a
// value type without a field length.
MsgNumber SEM_LayoutGroupBy(MsgArgument& arg, ParseTree& tree, NodeIndex select);

// Lays out the result record of an analysed SELECT and writes its
// specifications into new string blocks of the tree:
//   - with ORDER BY (every grouped SELECT has one): resultSpec over the
//     ORDER BY fields (the group fields when grouped), then the bookmarks (4
//     bytes per FROM table, at bookmarkPosition) of an ungrouped SELECT or the
//     aggregates of a grouped one; sortFieldsEnd the last byte of the keys;
//   - aggregate-only without ORDER BY: the aggregates from position 1 and
//     recordLength, no resultSpec;
//   - otherwise no resultSpec (PRS_NONE) and recordLength 0;
//   - with DISTINCT: distinctSpec over a 5-digit sequence number at 1 and one
//     field per column, arithmetic or aggregate select item from 6, with
//     duplicate removal over positions 6 to the end; a list of constants only
//     has the single field "ZRQ" at 6 (record length 8), so that one row
//     remains.
// 1026 for more than 20 ORDER BY or DISTINCT fields, 1044 with the column name
// ("<expression>" for other items) for a field that cannot be sorted, 1019 for
// a DISTINCT item of an unexpected kind, 1001 for memory.
MsgNumber SEM_LayoutResult(MsgArgument& arg, ParseTree& tree, NodeIndex select);

// ---- Restriction planning ----------------------------------------------------------------------

// Plans an analysed statement (see the top of this file). 0, or 1019 for a
// tree the semantic pass cannot have produced.
MsgNumber SEM_PlanRestrictions(ParseTree& tree, bool caseSensitive);

// Marks the comparisons of `condition` (an AND chain; nothing below OR or
// NOT) that TABLE node `table` can take as database filters, inserting each
// into the table's list (`*count`, `*head`, linked through nextRestriction)
// in descending order of rank. 0, or 1019 for an unexpected node kind.
MsgNumber SEM_MarkTableRestrictions(ParseTree& tree, bool caseSensitive, NodeIndex table,
                                    NodeIndex condition, std::uint16_t* count, NodeIndex* head);

// The tenth term of an OR-branch chain starting at `node`, the right operand
// of the first OR, at `depth` 2: the chain of ORs along the right spine must
// reach exactly depth 10, whose node must be a term (SEM_IsAndOfColumnEqParams).
// PRS_NONE otherwise.
NodeIndex SEM_FindOrBranchTerm(const ParseTree& tree, NodeIndex node, unsigned depth);

// True when `node` is a comparison column = ?, or an AND chain of two to six
// of them (counted from `depth`; a chain reaching depth 7 is refused).
bool SEM_IsAndOfColumnEqParams(const ParseTree& tree, NodeIndex node, unsigned depth);

// True when `a` and `b` have the same shape: same kind and, for BOOLEAN and
// COMPARISON, the same operator with operands of the same shape; COLUMN
// nodes of the same column index; PARAMETER nodes always; nothing else.
bool SEM_SameTermShape(const ParseTree& tree, NodeIndex a, NodeIndex b);

}  // namespace sql
