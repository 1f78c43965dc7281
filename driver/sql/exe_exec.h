// exe_exec.h: statement execution.
//
// Runs one prepared statement (parsed, analysed and planned, with its
// parameters bound) against the open company:
//   CREATE TABLE, DROP TABLE  through the ISAM layer's table definitions; a
//                             CREATE that fails on the way leaves no table;
//   INSERT                    one new record, each value converted by the
//                             column's type;
//   UPDATE, DELETE            the rows of the table that pass the WHERE;
//   SELECT                    key order, the row source, then the result
//                             passes it needs (exe_result.h); a SELECT that
//                             needs none leaves its rows to the fetch.
//
// INSERT, UPDATE and DELETE each run in one write transaction of the ISAM
// layer (ISAM_BeginWrite before the table is read, ISAM_EndWrite after the
// last row): a statement that fails, whatever row it fails on, leaves every
// row as it was; one that succeeds is committed before it returns. SELECT
// runs without one.
//
// An UPDATE first gathers the bookmarks of the rows that pass its WHERE and
// only then changes them, one after the other: a record whose key the UPDATE
// changes may move ahead of the scan, and is still changed exactly once.
#pragma once

#include <cstdint>

#include "sql/exe_result.h"
#include "sql/sql_msg.h"

namespace sql {

// Runs the statement of run.tree. Returns 0, a warning (the statement did
// its work): 1002 a value was truncated, 1060 a value written to a column of
// whole numbers lost its fraction (stored cut toward zero), or a failure: 1019 for a statement of
// an unknown kind or an unexpected node, an ISAM message number (1 to 22, its text in
// run.isamText), or a message of evaluation, the row sources and the result
// passes (1001, 1003, 1011, 1045, 1050, 1052, 1054 ...). run.rowCount is
// -1 on entry; INSERT sets 1, UPDATE and DELETE count the rows changed (0
// after a failure, which changed none), SELECT the rows of its result file.
MsgNumber EXE_Execute(ExeRun& run);

// EXE_Execute without starting and stopping the query time-out clock (run.clock).
MsgNumber EXE_RunStatement(ExeRun& run);

}  // namespace sql
