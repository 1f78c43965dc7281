// exe_result.h: the result files of a SELECT, and the passes that group and
// de-duplicate them.
//
// A SELECT that orders, groups, aggregates or removes duplicates is written
// into fixed-length records of a temporary file in the session's temporary
// folder and sorted there (sort.h) by the specifications the semantic pass
// wrote into the SELECT node. Four passes, run in this order by the statement
// executor (exe_exec.h), each replacing the statement's current result file:
//   TMP_WriteResult     one row per qualifying combination of records, sorted;
//   TMP_GroupPass       one row per group, the aggregates computed;
//   TMP_DistinctPass    numbered rows, duplicates removed, the numbered order
//                       restored when the SELECT orders;
//   TMP_DedupBookmarks  the rows of the OR branches of a one-table SELECT,
//                       each record kept once, in the order found.
//
// A result row: the key fields (GROUP BY columns, else ORDER BY columns),
// then the aggregate fields, then, when the SELECT neither groups nor
// aggregates, one 4-byte little-endian bookmark per FROM table. Positions and
// widths come from the semantic pass. Each field is followed by a NULL flag
// byte: " " a value, "N" NULL. Field contents by value type:
//   CHAR      the text padded with blanks; a Code column: a prefix byte (the
//             length of a text of digits only, else 0xFF) and the text padded
//             with 0x00, so that digit codes order by length first;
//   NUMERIC   the digit text padded with blanks;
//   INTEGER, DOUBLE  the IEEE double, little-endian;
//   DATE "yyyy-mm-dd", TIME "hh:mm:ss", TIMESTAMP "yyyy-mm-dd hh:mm:ss" and,
//             when the width allows, "." and fraction digits;
//   BINARY    the bytes padded with 0x00.
// A NULL value is written as the empty or zero value.
//
// Sequence numbers (DISTINCT rows and bookmark rows, 5 bytes at position 1)
// are the row's ordinal as a 40-bit big-endian binary number, sorted bytewise:
// they never wrap, so the numbered order of any result up to 2^40 rows comes
// back exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sql/exe_stmt.h"
#include "sql/parse_tree.h"
#include "sql/sql_msg.h"
#include "sql/tmp_file.h"

namespace sql {

inline constexpr MsgNumber EXE_MSG_NO_MORE_ROWS = 1037;     // end of a row source ("No data found")
inline constexpr MsgNumber TMP_MSG_GROUP_BY_FAILED = 1050;  // "Unable to do GROUP BY"

// Current row values below 0.
inline constexpr std::int64_t EXE_ROW_NONE = -2;          // no row (none found, or after the end)
inline constexpr std::int64_t EXE_ROW_BEFORE_FIRST = -1;  // rows found, none fetched yet

// Result kind of a SELECT.
inline constexpr std::uint32_t EXE_RESULT_SQL = 6;

// Width of the sequence number at the start of DISTINCT and bookmark rows.
inline constexpr std::uint32_t TMP_SEQUENCE_LENGTH = 5;
// A bookmark row: sequence number and one bookmark.
inline constexpr std::uint32_t TMP_BOOKMARK_ROW_LENGTH = TMP_SEQUENCE_LENGTH + 4;

// One execution of a prepared statement: the evaluator's view of the
// statement (ExeStatement) and what execution and the result passes keep.
// The ODBC layer keeps one per statement and copies the counts out. The
// result file belongs to it: it is closed and deleted when the next
// execution replaces it, by TMP_DropResult, and at the end of the object.
struct ExeRun : ExeStatement {
  ExeRun();
  ~ExeRun();
  ExeRun(const ExeRun&) = delete;
  ExeRun& operator=(const ExeRun&) = delete;

  std::int64_t rowCount = -1;  // rows changed, or rows in the current result file; -1 unknown
  std::int64_t currentRow = EXE_ROW_NONE;  // 0-based row of the result file
  std::uint32_t resultKind = 0;            // EXE_RESULT_SQL after a SELECT
  std::string resultFileName;              // "" when there is no result file
  TmpFile* resultFile = nullptr;           // open for reading while resultFileName is set
  bool sourceEmpty = false;                // the SELECT's row source had no combination at its open
  std::vector<unsigned char> rowBuffer;    // the result row being read back
};

// The session of the statement's tree (its header's).
IsamSession* EXE_Session(const ExeStatement& stmt);

// Copies the session's pending failure text into stmt.isamText and returns `rc`.
MsgNumber EXE_IsamFailure(ExeStatement& stmt, MsgNumber rc);

// The bytes of a BINARY value block (a u32 byte count, then the bytes):
// false when the block is missing or its count passes its end.
bool EXE_BinaryBytes(const ParseTree& tree, BlockIndex block, const char** bytes,
                     std::uint32_t* count);

// The SELECT node of the statement; PRS_NONE when the statement is none.
NodeIndex EXE_SelectNode(const ExeStatement& stmt);

// Closes and deletes the current result file, if any; clears the DISTINCT
// and group flags.
void TMP_DropResult(ExeRun& run);

// Writes one row per combination of the FROM list that passes the WHERE,
// then sorts the file by the SELECT's result specification (not when the
// SELECT only aggregates). No row: no file, current row -2. 0, 1045, 1019,
// or an evaluation or ISAM failure.
MsgNumber TMP_WriteResult(ExeRun& run);

// Turns the sorted result file into one row per group with the aggregates
// computed. A SELECT that aggregates without GROUP BY gives one row also when
// no record qualified (COUNT 0, the other aggregates NULL). 0, 1050, 1001,
// 1019, or an arithmetic failure.
MsgNumber TMP_GroupPass(ExeRun& run);

// Writes the rows (from the result file, or from the row source when there is
// none), removes duplicates of the select items' values and, when the SELECT
// orders, restores the order. 0, 1045, or an evaluation or ISAM failure.
MsgNumber TMP_DistinctPass(ExeRun& run);

// Gathers the records of each OR branch of a one-table SELECT by bookmark,
// keeps each once, in the order found. 0, 1045, or an evaluation or ISAM failure.
MsgNumber TMP_DedupBookmarks(ExeRun& run);

// Reads the field at `position` (1-based) and `width` of the current result
// row into node `node` (its cell and value block). 0, 1019, 1045.
MsgNumber EXE_ReadResultColumn(ExeRun& run, NodeIndex node, std::uint32_t position,
                               std::uint32_t width);

// Steps to the next row of the current result file: skips rows that fail the
// HAVING (of a file that is not a DISTINCT file) and, for rows that carry
// bookmarks, brings each FROM table back to its record. 0, 1037 after the
// last row (current row -2), or a failure.
MsgNumber TMP_NextResultRow(ExeRun& run);

}  // namespace sql
