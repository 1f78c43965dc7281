// exe_stmt.h: what the executor needs of the statement that runs.
//
// The statement record itself belongs to the ODBC layer, which the SQL
// engine cannot see. The engine works on this view of it instead: the parse
// tree, the message argument and the session's text of an ISAM failure, the
// Option-caption cache, where column values are read from, and two hooks
// that later stages install: the reader of the current result row (the
// result files) and the query time-out check. The ODBC layer keeps one
// ExeStatement per statement and copies message, argument and text out.
#pragma once

#include <cstdint>

#include "sql/exe_timeout.h"
#include "sql/isam.h"
#include "sql/parse_tree.h"
#include "sql/sql_msg.h"

namespace sql {

struct ExeStatement;

// Reads the field at `position` (1-based) and `width` of the current result
// row into the value cell of `node` (and its value block, EXE_ValueBlock):
// 0, 1019 or 1045.
using ExeReadResultFn = MsgNumber (*)(ExeStatement& stmt, NodeIndex node, std::uint32_t position,
                                      std::uint32_t width);

struct ExeStatement {
  ParseTree* tree = nullptr;           // the prepared statement; its header names the session
  MsgArgument argument;                // "%s" of the message returned
  char isamText[ISAM_TEXT_SIZE] = {};  // complete text of the last ISAM failure
  OptionCache* optionCache = nullptr;  // made by the ISAM layer on first use

  // Where column values come from. With neither flag, from the current
  // record of each table.
  std::uint32_t distinctFile = 0;  // 1: the current result row is a DISTINCT row
  std::uint32_t groupFile = 0;     // 1: the current result row is a group row

  QueryClock clock;                      // runs while the statement executes
  ExeReadResultFn readResult = nullptr;  // null: no result row can be read (1019)
  void* owner = nullptr;                 // for the reader: the owning layer's record
};

}  // namespace sql
