// exe_rows.h: row sources, the nested loop over the tables of a FROM list.
//
// The first FROM table is the outermost loop, the last the innermost (it
// varies fastest). Each table is positioned through the ISAM layer with the
// comparisons restriction planning attached to it (at most 10, handed to
// ISAM_Restrict as database filters) and rewound; an inner table is opened
// again for every record of the table before it, so that a restriction whose
// value is an outer table's column (a join condition) is evaluated again for
// each outer record. The WHERE itself is always evaluated here, on every
// combination (EXE_NextRow), whatever the database applied; except that a
// comparison on a FlowFilter column is true there and acts only as the
// table's filter, so one that cannot reach the table refuses the statement
// (1003) rather than letting every record pass.
//
// The walks are loops over the FROM list, never recursion.
#pragma once

#include <cstdint>

#include "sql/exe_stmt.h"
#include "sql/parse_tree.h"
#include "sql/sql_msg.h"

namespace sql {

// Most restrictions of one table handed to the database.
inline constexpr unsigned EXE_MAX_RESTRICTIONS = 10;

// Positions `node` (a TABLE_ENTRY, the head of a FROM list, or a TABLE node)
// so that the first EXE_AdvanceRowSource yields the first combination: 0,
// 1037 when no combination of the tables before the last exists, 1019 for
// another node kind or an operator that cannot be a restriction, 1003 for a
// value type that cannot be handed to the database or a FlowFilter
// comparison the database does not take, or an ISAM or evaluation
// failure (the session's text in stmt.isamText).
MsgNumber EXE_OpenRowSource(ExeStatement& stmt, NodeIndex node);

// Moves `node` (opened by EXE_OpenRowSource) to its next combination: 0, 1037
// when there is none, or a failure.
MsgNumber EXE_AdvanceRowSource(ExeStatement& stmt, NodeIndex node);

// Advances `source` until `condition` (PRS_NONE: none) holds, that is, is not
// NULL and exactly 1.0: 0, 1037, or a failure.
MsgNumber EXE_NextRow(ExeStatement& stmt, NodeIndex source, NodeIndex condition);

}  // namespace sql
