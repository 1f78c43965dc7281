// exe_ops.h: the operators the evaluator applies once both operands are
// evaluated and not NULL: the comparisons =, <>, <=, <, >=, >, LIKE and
// NOT LIKE for every SQL type, and the arithmetic operators unary minus,
// +, -, *, / with the date arithmetic.
//
// Operands and results are value cells of the parse tree (TreeNode, see
// exe_eval.h for what each value type holds). A comparison leaves 1.0 or 0.0
// in the result's number; arithmetic leaves a number, a digit string in the
// result's value block (the block its value.ref.block names, which the
// caller sets) or a date. The NULL flag is the caller's.
//
// Text order. Texts compare blank-padded: the shorter text is taken as
// followed by blanks up to the longer one's length, and the two are then
// compared by the collation. The collation is the runtime's text order,
// which lives above this library: the layer that links both installs it
// with EXE_SetCollation. Until then (and in the engine's own tests) bytes
// compare as unsigned numbers. The host locale is never consulted.
//
// Dates are calendar dates of the proleptic Gregorian calendar, years 0 to
// 9999 as the runtime's Date type holds them; moving a date is exact day
// arithmetic, independent of the time zone.
//
// Results are driver message numbers: 0; 1019 for operator and type pairs
// the operators do not define; 1003 for value types outside the known set;
// 1052 for a DOUBLE division by zero; 1012 and 1011 when a digit text does
// not read as a double; and those of the digit-string operations (dstr.h).
#pragma once

#include <cstdint>

#include "sql/exe_stmt.h"
#include "sql/parse_tree.h"
#include "sql/sql_msg.h"

namespace sql {

// ---- Collation ------------------------------------------------------------------

// Compares two counted texts: negative, 0 or positive; on equal prefixes the
// shorter first. The runtime's text collation has this form.
using ExeCollateFn = std::int32_t (*)(const std::uint8_t* a, std::uint32_t lengthA,
                                      const std::uint8_t* b, std::uint32_t lengthB);

// Byte order: unsigned bytes, the shorter first on equal prefixes.
std::int32_t EXE_ByteCollate(const std::uint8_t* a, std::uint32_t lengthA, const std::uint8_t* b,
                             std::uint32_t lengthB);

// Installs the collation for the process (null restores EXE_ByteCollate)
// and returns the one it replaces.
ExeCollateFn EXE_SetCollation(ExeCollateFn collate);

// ---- Three-way compares (negative: a first, 0 equal, positive: b first) ----------

// Blank-padded compare of two NUL-terminated texts: ABC equals "ABC  ", and
// ABC is before "ABC D". Padding both to one length keeps the order a total
// order whatever characters the texts hold.
std::int32_t EXE_CompareBlankPadded(const char* a, const char* b);

// Code order: a text that is empty or made only of the digits 0-9 counts its
// length, any other text -1; the smaller count first, equal counts
// blank-padded. So 9 is before 10 and A1 before 1.
std::int32_t EXE_CompareCode(const char* a, const char* b);

// Field by field: year signed, the others unsigned; timestamps then by the
// fraction.
std::int32_t EXE_CompareDates(const PrsDate& a, const PrsDate& b);
std::int32_t EXE_CompareTimes(const PrsTime& a, const PrsTime& b);
std::int32_t EXE_CompareTimestamps(const PrsTimestamp& a, const PrsTimestamp& b);

// ---- Dates -------------------------------------------------------------------------

// The all-zero date: the result of a date move that leaves years 0 to 9999.
inline constexpr PrsDate EXE_ZERO_DATE{0, 0, 0};

// `date` moved by the whole part of `days` (truncated toward zero). A month
// outside 1-12 or a day outside the month is first carried over as the
// calendar does (month 13 is January of the next year, day 0 the last day of
// the month before). A result outside years 0 to 9999 is EXE_ZERO_DATE.
PrsDate EXE_MoveDate(const PrsDate& date, double days);

// Days from date b to date a (negative when a is before b).
std::int32_t EXE_DateDiffDays(const PrsDate& a, const PrsDate& b);

// ---- Option numbers ----------------------------------------------------------------

// Both operands as option numbers: a CHAR side is looked up among the
// captions of the Option field (its own table and field numbers when it is
// itself the Option column, else those of the other side), -1 when it is
// none of them; any other side is its value truncated to a whole number.
void EXE_OptionNumbers(ExeStatement& stmt, const TreeNode& left, const TreeNode& right,
                       std::int32_t* leftNumber, std::int32_t* rightNumber);

// ---- Comparisons -------------------------------------------------------------------

// `left` op `right` for a NUMERIC, INTEGER or DOUBLE left operand, operators
// 1 to 6; result.value.number becomes 1.0 or 0.0.
MsgNumber EXE_CompareNumbers(ExeStatement& stmt, TreeNode& result, const TreeNode& left,
                             std::uint16_t op, const TreeNode& right);

// `left` op `right` for any left type: operators 1 to 6, and LIKE and NOT
// LIKE for CHAR. Comparisons on a FlowFilter column (CHAR) are TRUE: they
// take effect only where they reach the database as restrictions.
MsgNumber EXE_Compare(ExeStatement& stmt, TreeNode& result, const TreeNode& left, std::uint16_t op,
                      const TreeNode& right);

// The equality of IN lists: *equal becomes true when `item` equals `left`
// by the left's type (CHAR blank-padded, without the Code and Option rules;
// numbers numerically; dates, times and timestamps field by field). 1019 for
// BINARY and mismatched types, 1003 for unknown types.
MsgNumber EXE_ValuesEqual(ExeStatement& stmt, const TreeNode& left, const TreeNode& item,
                          bool* equal);

// ---- Arithmetic --------------------------------------------------------------------

// result = left op right (operators 12 to 15), or -left (11, `right` null).
// A NUMERIC result is written into the block result.value.ref.block names.
MsgNumber EXE_Arithmetic(ExeStatement& stmt, TreeNode& result, const TreeNode& left,
                         std::uint16_t op, const TreeNode* right);

}  // namespace sql
