// exe_harness.cpp: SQL text through the whole engine, rows back as texts.
#include "support/exe_harness.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "sql/exe_eval.h"
#include "sql/exe_exec.h"
#include "sql/exe_rows.h"
#include "sql/parser.h"
#include "sql/sem.h"

using namespace sql;

namespace isamtest {

// Expects a node that already holds its value, as EXE_Evaluate leaves it in RunSql. The null flag
// is tested first, so the value of a NULL node is not read.
std::string FormatValue(const ParseTree& tree, NodeIndex node) {
  const TreeNode& n = tree.node(node);
  if (n.nullFlag != 0) return "NULL";
  char buffer[64];
  switch (n.valueType) {
    case PRS_SQL_CHAR:
    case PRS_SQL_NUMERIC:
      return tree.blockData(n.value.ref.block) != nullptr ? tree.blockData(n.value.ref.block) : "";
    case PRS_SQL_INTEGER:
    case PRS_SQL_DOUBLE: {
      const double v = n.value.number;
      // Whole numbers inside this range are printed as integers because the shortest form may use
      // an exponent: 100000 would come out of to_chars as "1e+05". A value such as 2.5 goes on to
      // to_chars.
      if (v == static_cast<double>(static_cast<long long>(v)) && v > -1e15 && v < 1e15)
        return std::to_string(static_cast<long long>(v));
      const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
      return std::string(buffer, r.ptr);
    }
    case PRS_SQL_DATE:
      PRS_DateText(buffer, sizeof buffer, n.value.date);
      return buffer;
    case PRS_SQL_TIME:
      PRS_TimeText(buffer, sizeof buffer, n.value.time);
      return buffer;
    case PRS_SQL_BINARY: {
      const char* block = tree.blockData(n.value.ref.block);
      std::uint32_t count = 0;
      // The block starts with a 4-byte count and the bytes follow it: a count of 2 and the bytes 1
      // and 2 give "0102".
      std::memcpy(&count, block, sizeof count);
      std::string hex;
      for (std::uint32_t i = 0; i < count; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02X",
                      static_cast<unsigned char>(block[sizeof count + i]));
        hex += buffer;
      }
      return hex;
    }
    default:
      return "?";
  }
}

ParseTreePtr PrepareSql(IsamSession* session, const std::string& text, MsgNumber* msg,
                        std::string* argument) {
  ParseTree* raw = nullptr;
  MsgArgument arg;
  *msg = PRS_Parse(arg, session, text.c_str(), text.size(), &raw);
  // Owned before the message is looked at, so a tree is freed on the failure paths too.
  ParseTreePtr tree(raw);
  const bool cs = ISAM_CaseSensitive(session) != 0;
  // Each stage runs only if the one before it gave 0, so the first failure's message is the one
  // reported.
  if (*msg == 0) *msg = SEM_Analyze(arg, *tree, 0, false, cs);
  if (*msg == 0) *msg = SEM_PlanRestrictions(*tree, cs);
  if (argument != nullptr) *argument = arg.text;
  if (*msg != 0) tree.reset();
  return tree;
}

ExeOutcome RunSql(IsamSession* session, const std::string& text, ExeRun* given,
                  const std::function<void(ParseTree&)>& bind) {
  ExeOutcome out;
  ParseTreePtr tree = PrepareSql(session, text, &out.prepare, &out.argument);
  if (out.prepare != 0) return out;
  if (bind) bind(*tree);
  std::unique_ptr<ExeRun> own;
  ExeRun* run = given;
  if (run == nullptr) {
    own = std::make_unique<ExeRun>();
    run = own.get();
  }
  // The run only borrows the tree, which this function owns.
  run->tree = tree.get();
  out.execute = EXE_Execute(*run);
  out.rowCount = run->rowCount;
  out.argument = run->argument.text;
  const NodeIndex select = EXE_SelectNode(*run);
  // Truncation counts as a warning here and below: the rows are still fetched.
  if ((out.execute == 0 || out.execute == SQL_MSG_TRUNCATED) && select != PRS_NONE) {
    out.resultFile = run->resultFile != nullptr;
    const PrsSelect s = tree->node(select).op.select;
    for (;;) {
      MsgNumber rc = 0;
      // Rows come from the result file if there is one; otherwise the run must have a current row,
      // or the fetch ends at once.
      if (run->resultFile != nullptr)
        rc = TMP_NextResultRow(*run);
      else if (run->currentRow == EXE_ROW_NONE)
        rc = EXE_MSG_NO_MORE_ROWS;
      else
        rc = EXE_NextRow(*run, s.fromList, s.where);
      if (rc == EXE_MSG_NO_MORE_ROWS) break;
      if (rc != 0) {
        out.fetch = rc;
        break;
      }
      std::string row;
      for (NodeIndex i = s.selectList; i != PRS_NONE; i = tree->node(i).op.selectItem.next) {
        const NodeIndex e = tree->node(i).op.selectItem.expression;
        rc = EXE_Evaluate(*run, e);
        if (rc != 0 && rc != SQL_MSG_TRUNCATED) break;
        // Testing the item as well as the text keeps the separator after an empty first value: ""
        // and "A" give "|A".
        if (!row.empty() || i != s.selectList) row += "|";
        row += FormatValue(*tree, e);
      }
      // The break above left only the item loop; this one ends the fetch, and the unfinished row
      // is not added.
      if (rc != 0 && rc != SQL_MSG_TRUNCATED) {
        out.fetch = rc;
        break;
      }
      out.rows.push_back(row);
    }
  }
  TMP_DropResult(*run);
  ISAM_FreeOptionCache(&run->optionCache);
  // The tree is freed on return, so a caller's run would otherwise keep a dangling pointer.
  run->tree = nullptr;
  return out;
}

}  // namespace isamtest
