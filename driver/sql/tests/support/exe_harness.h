// exe_harness.h: runs SQL text through the whole engine (parse, analysis,
// planning, execution, then every row fetched) against the ISAM double, and
// gives the rows as texts, for the engine's end-to-end tests and benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sql/exe_result.h"
#include "sql/isam.h"
#include "sql/sql_msg.h"

namespace isamtest {

struct ExeOutcome {
  sql::MsgNumber prepare = 0;  // parse, analysis or planning message; 0 when prepared
  sql::MsgNumber execute = 0;  // EXE_Execute's message
  sql::MsgNumber fetch = 0;    // first failure while fetching, 0 when every row came
  std::int64_t rowCount = -1;
  std::string argument;           // message argument of a failure
  std::vector<std::string> rows;  // select items joined by "|"; NULL as "NULL"
  bool resultFile = false;        // the SELECT left a result file
};

// Prepares and executes `text` in `session`, then fetches every row of a
// SELECT (the items of a row formatted as the fetch would see them: texts as
// they are, numbers in the shortest form, dates yyyy-mm-dd, times hh:mm:ss,
// bytes as hex). `run`, when given, is the execution to use (its tree is
// set here, and left null afterwards). `bind`, when given, sets parameter
// values in the prepared tree before it runs.
ExeOutcome RunSql(sql::IsamSession* session, const std::string& text, sql::ExeRun* run = nullptr,
                  const std::function<void(sql::ParseTree&)>& bind = {});

// Parses, analyses and plans `text`: the tree, or null with `*msg` set.
sql::ParseTreePtr PrepareSql(sql::IsamSession* session, const std::string& text,
                             sql::MsgNumber* msg, std::string* argument = nullptr);

// Formats the value of an evaluated node as RunSql does.
std::string FormatValue(const sql::ParseTree& tree, sql::NodeIndex node);

}  // namespace isamtest
