// exe_exec.cpp: statement execution (see exe_exec.h).
#include "sql/exe_exec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sql/dstr.h"
#include "sql/exe_eval.h"
#include "sql/exe_rows.h"
#include "sql/exe_timeout.h"
#include "sql/isam.h"

namespace sql {

namespace {

constexpr double kDoubleBound = 1.7e308;
constexpr std::uint16_t kMaxKeyColumns = 20;

MsgNumber Failure(ExeRun& run, IsamMsg rc) { return EXE_IsamFailure(run, rc); }

// Records a warning of a write; a cut value (1002) outweighs a dropped
// fraction (1060), since the statement reports only one.
void Warn(MsgNumber* warning, MsgNumber w) {
  if (*warning != SQL_MSG_TRUNCATED) *warning = w;
}

// Evaluates `value` and puts it into column node `column` of `table`,
// converted by the column's type. Sets *warning to 1002 when the value was
// cut, to 1060 when a column of whole numbers lost its fraction.
MsgNumber PutValue(ExeRun& run, IsamTable* table, NodeIndex column, NodeIndex value,
                   MsgNumber* warning) {
  ParseTree& tree = *run.tree;
  if (!tree.validNode(column) || tree.node(column).kind != PRS_NODE_COLUMN ||
      !tree.validNode(value))
    return SQL_MSG_INTERNAL;
  MsgNumber rc = EXE_Evaluate(run, value);
  if (rc == SQL_MSG_TRUNCATED)
    Warn(warning, rc);
  else if (rc != SQL_MSG_OK)
    return rc;

  const TreeNode col = tree.node(column);
  const TreeNode& v = tree.node(value);
  const bool null = v.nullFlag != 0 || v.kind == PRS_NODE_NULL;
  std::int16_t cType = 0;
  const void* data = nullptr;
  std::int32_t length = -1;
  double number = 0.0;
  std::string text;
  PrsValue cell = v.value;

  switch (col.valueType) {
    case PRS_SQL_BINARY: {
      cType = ISAM_C_BINARY;
      if (null) break;
      if (v.valueType != PRS_SQL_BINARY) return SQL_MSG_INTERNAL;
      const char* bytes = nullptr;
      std::uint32_t count = 0;
      if (!EXE_BinaryBytes(tree, v.value.ref.block, &bytes, &count)) return SQL_MSG_INTERNAL;
      data = bytes;
      length = static_cast<std::int32_t>(count);
      break;
    }
    case PRS_SQL_CHAR: {
      cType = ISAM_C_CHAR;
      if (null) break;
      if (v.valueType != PRS_SQL_CHAR) return SQL_MSG_INTERNAL;
      const char* s = tree.blockData(v.value.ref.block);
      if (s == nullptr) s = "";
      data = s;
      length = static_cast<std::int32_t>(strnlen(s, tree.blockSize(v.value.ref.block)));
      break;
    }
    case PRS_SQL_NUMERIC: {
      cType = ISAM_C_CHAR;
      if (null) break;
      if (v.valueType == PRS_SQL_NUMERIC) {
        const char* s = tree.blockData(v.value.ref.block);
        text = s != nullptr ? std::string(s, strnlen(s, tree.blockSize(v.value.ref.block))) : "";
      } else if (v.valueType == PRS_SQL_INTEGER || v.valueType == PRS_SQL_DOUBLE) {
        // The shortest text that reads back as the same double; the fit
        // below reports what the column cannot hold.
        char buffer[400];
        const auto [end, ec] =
            std::to_chars(buffer, buffer + sizeof buffer, v.value.number, std::chars_format::fixed);
        if (ec != std::errc()) return SQL_MSG_OUT_OF_RANGE;
        text.assign(buffer, end);
      } else {
        return SQL_MSG_INTERNAL;
      }
      std::vector<char> fitted(col.precision + 3, '\0');
      rc = EXE_DigFit(text.c_str(), text.size(), fitted.data(), fitted.size(), col.precision,
                      col.scale < 0 ? 0 : col.scale);
      if (rc == SQL_MSG_TRUNCATED)
        Warn(warning, rc);
      else if (rc != SQL_MSG_OK)
        return rc;
      text.assign(fitted.data());
      data = text.c_str();
      length = static_cast<std::int32_t>(text.size());
      break;
    }
    case PRS_SQL_INTEGER:
    case PRS_SQL_DOUBLE: {
      cType = ISAM_C_DOUBLE;
      if (null) break;
      if (v.valueType == PRS_SQL_NUMERIC) {
        const char* s = tree.blockData(v.value.ref.block);
        const std::size_t n = s != nullptr ? strnlen(s, tree.blockSize(v.value.ref.block)) : 0;
        if (n > 0) {
          const auto [end, ec] = std::from_chars(s, s + n, number);
          if (ec != std::errc() || end != s + n || number < -kDoubleBound || number > kDoubleBound)
            return SQL_MSG_OUT_OF_RANGE;
        }
      } else if (v.valueType == PRS_SQL_INTEGER || v.valueType == PRS_SQL_DOUBLE) {
        number = v.value.number;
      } else {
        return SQL_MSG_INTERNAL;
      }
      // A column of whole numbers (INTEGER, SMALLINT, TINYINT, BIT) keeps
      // the whole part, cut toward zero, and the lost fraction is reported.
      if (col.valueType == PRS_SQL_INTEGER && std::trunc(number) != number) {
        number = std::trunc(number);
        Warn(warning, SQL_MSG_FRACTION_TRUNCATED);
      }
      data = &number;
      length = sizeof number;
      break;
    }
    case PRS_SQL_DATE:
    case PRS_SQL_TIME:
    case PRS_SQL_TIMESTAMP: {
      cType = col.valueType == PRS_SQL_DATE   ? ISAM_C_DATE
              : col.valueType == PRS_SQL_TIME ? ISAM_C_TIME
                                              : ISAM_C_TIMESTAMP;
      if (null) break;
      if (v.valueType != col.valueType) return SQL_MSG_INTERNAL;
      data = &cell;
      length = col.valueType == PRS_SQL_DATE   ? sizeof(PrsDate)
               : col.valueType == PRS_SQL_TIME ? sizeof(PrsTime)
                                               : sizeof(PrsTimestamp);
      break;
    }
    default:
      return SQL_MSG_INTERNAL;
  }
  const IsamMsg put =
      ISAM_PutColumn(table, col.op.column.columnIndex, cType, data, length, &run.optionCache);
  if (put != ISAM_OK) return Failure(run, put);
  return SQL_MSG_OK;
}

IsamTable* TableOf(const ParseTree& tree, NodeIndex tableNode) {
  if (!tree.validNode(tableNode) || tree.node(tableNode).kind != PRS_NODE_TABLE) return nullptr;
  return tree.node(tableNode).op.table.table;
}

MsgNumber RunCreate(ExeRun& run, const PrsCreate& c) {
  ParseTree& tree = *run.tree;
  IsamSession* session = EXE_Session(run);
  const std::string name = tree.text(c.tableName);
  IsamMsg rc = ISAM_CheckTableAbsent(session, name.c_str());
  if (rc != ISAM_OK) return Failure(run, rc);
  IsamTable* table = nullptr;
  rc = ISAM_NewTableDef(session, name.c_str(), &table);
  if (rc != ISAM_OK) return Failure(run, rc);

  // No partial table may remain: on a failure the definition is closed (or
  // was, by the failed create) and the table dropped. The text kept is the
  // failure's, not what the clean-up left in the session.
  const auto abandon = [&](MsgNumber failure, bool closed) {
    char text[ISAM_TEXT_SIZE];
    ISAM_GetErrorText(session, text);
    if (!closed) ISAM_CloseTable(table);
    ISAM_DropTable(session, name.c_str());
    ISAM_GetErrorText(session, run.isamText);
    if (failure == SQL_MSG_INTERNAL)
      run.isamText[0] = '\0';
    else
      std::memcpy(run.isamText, text, sizeof text);
    return failure;
  };
  for (NodeIndex d = c.firstColumnDef, seen = 0; d != PRS_NONE; ++seen) {
    if (!tree.validNode(d) || tree.node(d).kind != PRS_NODE_COLUMN_DEF ||
        static_cast<std::size_t>(seen) > tree.nodeCount())
      return abandon(SQL_MSG_INTERNAL, false);
    const PrsColumnDef def = tree.node(d).op.columnDef;
    rc =
        ISAM_AddColumnDef(table, tree.text(def.name), def.typeRow,
                          def.paramCount > 0 ? def.param1 : 0, def.paramCount > 1 ? def.param2 : 0);
    if (rc != ISAM_OK) return abandon(rc, false);
    d = def.next;
  }
  rc = ISAM_CloseTable(table);
  if (rc != ISAM_OK) return abandon(rc, true);
  return SQL_MSG_OK;
}

MsgNumber RunInsert(ExeRun& run, const PrsInsert& ins, IsamTable* table) {
  ParseTree& tree = *run.tree;
  IsamMsg rc = ISAM_NewRecord(table);
  if (rc != ISAM_OK) return Failure(run, rc);
  MsgNumber warning = SQL_MSG_OK;
  NodeIndex c = ins.columns;
  NodeIndex v = ins.values;
  for (std::size_t seen = 0; c != PRS_NONE || v != PRS_NONE; ++seen) {
    if (!tree.validNode(c) || !tree.validNode(v) || seen > tree.nodeCount() ||
        tree.node(c).kind != PRS_NODE_INSERT_COLUMN || tree.node(v).kind != PRS_NODE_SELECT_ITEM)
      return SQL_MSG_INTERNAL;
    const MsgNumber m = PutValue(run, table, tree.node(c).op.insertColumn.column,
                                 tree.node(v).op.selectItem.expression, &warning);
    if (m != SQL_MSG_OK) return m;
    c = tree.node(c).op.insertColumn.next;
    v = tree.node(v).op.selectItem.next;
  }
  rc = ISAM_WriteRecord(table);
  if (rc != ISAM_OK) return Failure(run, rc);
  run.rowCount = 1;
  return warning;
}

MsgNumber RunDelete(ExeRun& run, const PrsDelete& del, IsamTable* table) {
  // A single table opens before its first record (never 1037).
  MsgNumber rc = EXE_OpenRowSource(run, del.table);
  if (rc != SQL_MSG_OK) return rc;
  run.rowCount = 0;
  for (;;) {
    rc = EXE_NextRow(run, del.table, del.where);
    if (rc == EXE_MSG_NO_MORE_ROWS) return SQL_MSG_OK;
    if (rc != SQL_MSG_OK) return rc;
    const IsamMsg d = ISAM_DeleteRecord(table);
    if (d != ISAM_OK) return Failure(run, d);
    ++run.rowCount;
  }
}

MsgNumber RunUpdate(ExeRun& run, const PrsUpdate& up, IsamTable* table) {
  ParseTree& tree = *run.tree;
  // A single table opens before its first record (never 1037).
  MsgNumber rc = EXE_OpenRowSource(run, up.table);
  if (rc != SQL_MSG_OK) return rc;
  run.rowCount = 0;

  // First the rows that pass the WHERE, by bookmark, then the changes: a
  // changed key can never bring a record back into the scan.
  std::vector<std::uint32_t> rows;
  for (;;) {
    rc = EXE_NextRow(run, up.table, up.where);
    if (rc == EXE_MSG_NO_MORE_ROWS) break;
    if (rc != SQL_MSG_OK) return rc;
    std::uint32_t bookmark = 0;
    const IsamMsg b = ISAM_GetBookmark(table, &bookmark);
    if (b != ISAM_OK) return Failure(run, b);
    try {
      rows.push_back(bookmark);
    } catch (const std::bad_alloc&) {
      return SQL_MSG_MEMORY;
    }
  }

  MsgNumber warning = SQL_MSG_OK;
  for (const std::uint32_t bookmark : rows) {
    const IsamMsg g = ISAM_GotoBookmark(table, bookmark);
    if (g != ISAM_OK) return Failure(run, g);
    for (NodeIndex a = up.firstAssignment, seen = 0; a != PRS_NONE; ++seen) {
      if (!tree.validNode(a) || tree.node(a).kind != PRS_NODE_ASSIGNMENT ||
          static_cast<std::size_t>(seen) > tree.nodeCount())
        return SQL_MSG_INTERNAL;
      const PrsAssignment as = tree.node(a).op.assignment;
      rc = PutValue(run, table, as.column, as.value, &warning);
      if (rc != SQL_MSG_OK) return rc;
      a = as.next;
    }
    const IsamMsg w = ISAM_WriteRecord(table);
    if (w != ISAM_OK) return Failure(run, w);
    ++run.rowCount;
  }
  return warning;
}

// Runs `body`, a statement that changes rows of `tableNode`'s table, inside
// one write transaction: begun before the statement reads the table, so its
// rows are read where they are written, committed when the statement
// succeeded (1002 and 1060 too: its rows are written), else rolled back, so a failure
// leaves no row of it changed. The text kept is the statement's failure,
// not what the rollback left in the session.
template <class F>
MsgNumber InWriteTransaction(ExeRun& run, NodeIndex tableNode, F&& body) {
  IsamTable* table = TableOf(*run.tree, tableNode);
  if (table == nullptr) return SQL_MSG_INTERNAL;
  IsamMsg rc = ISAM_BeginWrite(table);
  if (rc != ISAM_OK) return Failure(run, rc);
  MsgNumber m = SQL_MSG_OK;
  try {
    m = body(table);
  } catch (...) {
    ISAM_EndWrite(table, 0);
    throw;
  }
  if (m == SQL_MSG_OK || m == SQL_MSG_TRUNCATED || m == SQL_MSG_FRACTION_TRUNCATED) {
    rc = ISAM_EndWrite(table, 1);
    if (rc == ISAM_OK) return m;
    if (run.rowCount > 0) run.rowCount = 0;
    return Failure(run, rc);
  }
  ISAM_EndWrite(table, 0);
  char text[ISAM_TEXT_SIZE];
  ISAM_GetErrorText(EXE_Session(run), text);
  if (run.rowCount > 0) run.rowCount = 0;
  return m;
}

// Asks each table that serves ORDER BY columns for a key in that order. On
// 3 the orders set so far are reset and the key-order flag is cleared, so
// that the statement sorts instead.
MsgNumber SetKeyOrders(ExeRun& run, NodeIndex selectNode) {
  ParseTree& tree = *run.tree;
  std::vector<IsamTable*> done;
  for (NodeIndex e = tree.node(selectNode).op.select.fromList; e != PRS_NONE;
       e = tree.node(e).op.tableEntry.next) {
    if (!tree.validNode(e) || done.size() > tree.nodeCount()) return SQL_MSG_INTERNAL;
    const MsgNumber timeout = EXE_CheckQueryTimeout(run.clock);
    if (timeout != SQL_MSG_OK) return timeout;
    const PrsTable t = tree.node(tree.node(e).op.tableEntry.table).op.table;
    if (t.orderRunCount == 0) break;
    if (t.orderRunCount > kMaxKeyColumns) return SQL_MSG_INTERNAL;
    std::uint16_t columns[kMaxKeyColumns];
    std::uint32_t descending[kMaxKeyColumns];
    NodeIndex o = t.firstOrderItem;
    for (std::uint16_t i = 0; i < t.orderRunCount; ++i) {
      if (!tree.validNode(o) || tree.node(o).kind != PRS_NODE_ORDER_ITEM) return SQL_MSG_INTERNAL;
      const PrsOrderItem item = tree.node(o).op.orderItem;
      if (!tree.validNode(item.item) || tree.node(item.item).kind != PRS_NODE_COLUMN)
        return SQL_MSG_INTERNAL;
      columns[i] = tree.node(item.item).op.column.columnIndex;
      descending[i] = item.descending;
      o = item.next;
    }
    const IsamMsg rc = ISAM_SetKeyOrder(t.table, t.orderRunCount, columns, descending);
    if (rc == ISAM_ERR_NOT_SUPPORTED) {
      for (IsamTable* d : done) ISAM_SetKeyOrder(d, 0, nullptr, nullptr);
      ISAM_SetKeyOrder(t.table, 0, nullptr, nullptr);
      tree.node(selectNode).op.select.keyOrder = 0;
      return SQL_MSG_OK;
    }
    if (rc != ISAM_OK) return Failure(run, rc);
    done.push_back(t.table);
  }
  return SQL_MSG_OK;
}

MsgNumber RunSelect(ExeRun& run, NodeIndex selectNode) {
  ParseTree& tree = *run.tree;
  TMP_DropResult(run);
  run.sourceEmpty = false;
  if (tree.node(selectNode).op.select.orderBy != PRS_NONE &&
      tree.node(selectNode).op.select.keyOrder != 0) {
    const MsgNumber rc = SetKeyOrders(run, selectNode);
    if (rc != SQL_MSG_OK) return rc;
  }
  const PrsSelect s = tree.node(selectNode).op.select;
  const bool grouped = s.groupBy != PRS_NONE || s.aggregatesWithoutGroupBy != 0;
  const bool sorts = (s.orderBy != PRS_NONE && s.keyOrder == 0) || grouped;

  run.resultKind = EXE_RESULT_SQL;
  MsgNumber rc = EXE_OpenRowSource(run, s.fromList);
  if (rc == EXE_MSG_NO_MORE_ROWS) {
    run.sourceEmpty = true;
    // Aggregates over no row still give their one row.
    if (s.aggregatesWithoutGroupBy == 0 || s.groupBy != PRS_NONE) {
      run.currentRow = EXE_ROW_NONE;
      return SQL_MSG_OK;
    }
  } else if (rc != SQL_MSG_OK) {
    return rc;
  }
  run.currentRow = EXE_ROW_BEFORE_FIRST;

  if (sorts) {
    rc = TMP_WriteResult(run);
    if (rc != SQL_MSG_OK) return rc;
  }
  // The later passes drop the current file when they fail.
  if (grouped) rc = TMP_GroupPass(run);
  if (rc == SQL_MSG_OK && sorts && run.resultFile == nullptr) return SQL_MSG_OK;  // no row
  if (rc == SQL_MSG_OK && s.distinct != 0) rc = TMP_DistinctPass(run);
  if (rc == SQL_MSG_OK && s.orBranch != 0) rc = TMP_DedupBookmarks(run);
  if (rc != SQL_MSG_OK) {
    TMP_DropResult(run);
    return rc;
  }
  return SQL_MSG_OK;
}

}  // namespace

MsgNumber EXE_RunStatement(ExeRun& run) {
  run.rowCount = -1;
  run.isamText[0] = '\0';
  run.argument.clear();
  if (run.tree == nullptr) return SQL_MSG_INTERNAL;
  ParseTree& tree = *run.tree;
  const NodeIndex st = tree.header().statement;
  if (!tree.validNode(st)) return SQL_MSG_INTERNAL;
  const TreeNode node = tree.node(st);
  switch (node.kind) {
    case PRS_NODE_CREATE:
      return RunCreate(run, node.op.create);
    case PRS_NODE_DROP: {
      const IsamMsg rc = ISAM_DropTable(EXE_Session(run), tree.text(node.op.drop.tableName));
      return rc == ISAM_OK ? SQL_MSG_OK : Failure(run, rc);
    }
    case PRS_NODE_INSERT:
      return InWriteTransaction(run, node.op.insert.table,
                                [&](IsamTable* t) { return RunInsert(run, node.op.insert, t); });
    case PRS_NODE_DELETE:
      return InWriteTransaction(run, node.op.del.table,
                                [&](IsamTable* t) { return RunDelete(run, node.op.del, t); });
    case PRS_NODE_UPDATE:
      return InWriteTransaction(run, node.op.update.table,
                                [&](IsamTable* t) { return RunUpdate(run, node.op.update, t); });
    case PRS_NODE_SELECT:
      return RunSelect(run, st);
    default:
      return SQL_MSG_INTERNAL;
  }
}

MsgNumber EXE_Execute(ExeRun& run) {
  EXE_StartQueryClock(run.clock);
  const MsgNumber rc = EXE_RunStatement(run);
  EXE_StopQueryClock(run.clock);
  return rc;
}

}  // namespace sql
