// exe_rows.cpp: row sources and joins (see exe_rows.h).
#include "sql/exe_rows.h"

#include <cstring>
#include <vector>

#include "sql/exe_eval.h"
#include "sql/exe_result.h"
#include "sql/isam.h"

namespace sql {

namespace {

// The restriction operator of ISAM_Restrict for a tree operator; 0 when the
// operator cannot be a restriction.
std::uint16_t RestrictionOperator(std::uint16_t op) {
  switch (op) {
    case PRS_OP_EQ:
      return ISAM_OP_EQ;
    case PRS_OP_NE:
      return ISAM_OP_NE;
    case PRS_OP_LE:
      return ISAM_OP_LE;
    case PRS_OP_LT:
      return ISAM_OP_LT;
    case PRS_OP_GE:
      return ISAM_OP_GE;
    case PRS_OP_GT:
      return ISAM_OP_GT;
    case PRS_OP_LIKE:
      return ISAM_OP_LIKE;
    default:
      return 0;
  }
}

// Hands the table's restrictions to the database and rewinds it.
MsgNumber OpenTable(ExeStatement& stmt, NodeIndex tableNode) {
  ParseTree& tree = *stmt.tree;
  if (!tree.validNode(tableNode) || tree.node(tableNode).kind != PRS_NODE_TABLE)
    return SQL_MSG_INTERNAL;
  IsamTable* table = tree.node(tableNode).op.table.table;
  if (table == nullptr) return SQL_MSG_INTERNAL;

  std::uint16_t columns[EXE_MAX_RESTRICTIONS];
  std::uint16_t operators[EXE_MAX_RESTRICTIONS];
  std::int16_t types[EXE_MAX_RESTRICTIONS];
  const void* values[EXE_MAX_RESTRICTIONS];
  std::int32_t lengths[EXE_MAX_RESTRICTIONS];
  PrsValue cells[EXE_MAX_RESTRICTIONS];  // fixed-size values, copied out of their nodes
  bool filters[EXE_MAX_RESTRICTIONS];
  std::uint16_t count = 0;

  NodeIndex r = tree.node(tableNode).op.table.firstRestriction;
  for (unsigned seen = 0; r != PRS_NONE; ++seen) {
    // A chain longer than the tree has nodes runs in a circle.
    if (!tree.validNode(r) || seen > tree.nodeCount()) return SQL_MSG_INTERNAL;
    const TreeNode& cmp = tree.node(r);
    if (cmp.kind != PRS_NODE_COMPARISON) return SQL_MSG_INTERNAL;
    const std::uint16_t op = RestrictionOperator(cmp.op.comparison.op);
    const NodeIndex left = cmp.op.comparison.left;
    const NodeIndex right = cmp.op.comparison.right;
    const NodeIndex next = cmp.op.comparison.nextRestriction;
    if (op == 0 || !tree.validNode(left) || tree.node(left).kind != PRS_NODE_COLUMN)
      return SQL_MSG_INTERNAL;
    if (count == EXE_MAX_RESTRICTIONS) {
      // Left to the WHERE, which takes a FlowFilter comparison as true: one
      // that cannot reach the table would match every record.
      if (tree.node(left).filterFlag != 0) return SQL_MSG_NOT_SUPPORTED;
      r = next;
      continue;
    }
    const MsgNumber rc = EXE_Evaluate(stmt, right);
    if (rc != SQL_MSG_OK && rc != SQL_MSG_TRUNCATED) return rc;

    const TreeNode& value = tree.node(right);
    const std::uint16_t i = count;
    columns[i] = tree.node(left).op.column.columnIndex;
    operators[i] = op;
    filters[i] = tree.node(left).filterFlag != 0;
    cells[i] = value.value;
    values[i] = &cells[i];
    switch (value.valueType) {
      case PRS_SQL_BINARY: {
        types[i] = ISAM_C_BINARY;
        const char* bytes = nullptr;
        std::uint32_t n = 0;
        if (value.nullFlag == 0 && !EXE_BinaryBytes(tree, value.value.ref.block, &bytes, &n))
          return SQL_MSG_INTERNAL;
        values[i] = bytes;
        lengths[i] = static_cast<std::int32_t>(n);
        break;
      }
      case PRS_SQL_CHAR:
      case PRS_SQL_NUMERIC: {
        types[i] = ISAM_C_CHAR;
        const BlockIndex b = value.value.ref.block;
        const char* text = tree.blockData(b);
        if (text == nullptr) text = "";
        values[i] = text;
        lengths[i] = static_cast<std::int32_t>(strnlen(text, tree.blockSize(b)));
        break;
      }
      case PRS_SQL_INTEGER:
      case PRS_SQL_DOUBLE:
        types[i] = ISAM_C_DOUBLE;
        lengths[i] = sizeof(double);
        break;
      case PRS_SQL_DATE:
        types[i] = ISAM_C_DATE;
        lengths[i] = sizeof(PrsDate);
        break;
      case PRS_SQL_TIME:
        types[i] = ISAM_C_TIME;
        lengths[i] = sizeof(PrsTime);
        break;
      case PRS_SQL_TIMESTAMP:
        types[i] = ISAM_C_TIMESTAMP;
        lengths[i] = sizeof(PrsTimestamp);
        break;
      default:
        return SQL_MSG_NOT_SUPPORTED;
    }
    if (value.nullFlag != 0) lengths[i] = -1;
    ++count;
    r = next;
  }

  if (count > 0) {
    IsamMsg rc = ISAM_Restrict(table, count, columns, operators, types, values, lengths);
    // 3: a comparison has no form as a database filter; it and the ones
    // after it were not applied, and the WHERE evaluation covers them. Not so
    // a FlowFilter comparison, which the WHERE takes as true: the FlowFilter
    // restrictions (the highest rank, so the first entries) are then handed
    // over alone, and when even they cannot all be applied the statement is
    // refused rather than answered as if they held.
    std::uint16_t filterCount = 0;
    while (filterCount < count && filters[filterCount]) ++filterCount;
    bool filterLater = false;
    for (std::uint16_t i = filterCount; i < count; ++i) filterLater = filterLater || filters[i];
    if (rc == ISAM_ERR_NOT_SUPPORTED && (filterCount > 0 || filterLater)) {
      if (filterLater) return SQL_MSG_NOT_SUPPORTED;
      rc = ISAM_Restrict(table, filterCount, columns, operators, types, values, lengths);
      if (rc == ISAM_ERR_NOT_SUPPORTED) return SQL_MSG_NOT_SUPPORTED;
    }
    if (rc != ISAM_OK && rc != ISAM_ERR_NOT_SUPPORTED) return EXE_IsamFailure(stmt, rc);
  }
  const IsamMsg rc = ISAM_Rewind(table);
  if (rc != ISAM_OK) return EXE_IsamFailure(stmt, rc);
  return SQL_MSG_OK;
}

// The next record of a table: 0, 1037 at the end, or the ISAM failure.
MsgNumber NextRecord(ExeStatement& stmt, NodeIndex tableNode) {
  IsamTable* table = stmt.tree->node(tableNode).op.table.table;
  const IsamMsg rc = ISAM_NextRecord(table);
  if (rc == ISAM_OK) return SQL_MSG_OK;
  if (rc == ISAM_ERR_NO_DATA) return EXE_MSG_NO_MORE_ROWS;
  return EXE_IsamFailure(stmt, rc);
}

// The TABLE nodes of a row source, outermost first. Empty for a node that is
// no row source, or a FROM list that runs in a circle.
std::vector<NodeIndex> SourceTables(const ParseTree& tree, NodeIndex node) {
  std::vector<NodeIndex> tables;
  if (!tree.validNode(node)) return tables;
  if (tree.node(node).kind == PRS_NODE_TABLE) {
    tables.push_back(node);
    return tables;
  }
  while (node != PRS_NONE) {
    if (!tree.validNode(node) || tree.node(node).kind != PRS_NODE_TABLE_ENTRY ||
        tables.size() > tree.nodeCount())
      return {};
    tables.push_back(tree.node(node).op.tableEntry.table);
    node = tree.node(node).op.tableEntry.next;
  }
  return tables;
}

}  // namespace

MsgNumber EXE_OpenRowSource(ExeStatement& stmt, NodeIndex node) {
  if (stmt.tree == nullptr) return SQL_MSG_INTERNAL;
  const std::vector<NodeIndex> tables = SourceTables(*stmt.tree, node);
  if (tables.empty()) return SQL_MSG_INTERNAL;
  const std::size_t last = tables.size() - 1;

  MsgNumber rc = OpenTable(stmt, tables[0]);
  if (rc != SQL_MSG_OK) return rc;
  // Tables before i stand on a record, table i was just opened; each outer
  // table moves on while the tables inside it have no record.
  std::size_t i = 0;
  while (i < last) {
    rc = NextRecord(stmt, tables[i]);
    if (rc == SQL_MSG_OK) {
      ++i;
      rc = OpenTable(stmt, tables[i]);
      if (rc != SQL_MSG_OK) return rc;
    } else if (rc == EXE_MSG_NO_MORE_ROWS) {
      if (i == 0) return rc;
      --i;
    } else {
      return rc;
    }
  }
  return SQL_MSG_OK;
}

MsgNumber EXE_AdvanceRowSource(ExeStatement& stmt, NodeIndex node) {
  if (stmt.tree == nullptr) return SQL_MSG_INTERNAL;
  // One table (the common case, once per row): no list to build.
  const ParseTree& tree = *stmt.tree;
  if (tree.validNode(node) && tree.node(node).kind == PRS_NODE_TABLE_ENTRY &&
      tree.node(node).op.tableEntry.next == PRS_NONE)
    node = tree.node(node).op.tableEntry.table;
  if (tree.validNode(node) && tree.node(node).kind == PRS_NODE_TABLE &&
      tree.node(node).op.table.table != nullptr)
    return NextRecord(stmt, node);
  const std::vector<NodeIndex> tables = SourceTables(*stmt.tree, node);
  if (tables.empty()) return SQL_MSG_INTERNAL;
  const std::size_t last = tables.size() - 1;

  // Move the innermost table; when it ends, move the next table out and open
  // the ones inside it again, until a combination stands or the outermost ends.
  std::size_t i = last;
  for (;;) {
    const MsgNumber rc = NextRecord(stmt, tables[i]);
    if (rc == SQL_MSG_OK) {
      if (i == last) return SQL_MSG_OK;
      ++i;
      const MsgNumber open = OpenTable(stmt, tables[i]);
      if (open != SQL_MSG_OK) return open;
    } else if (rc == EXE_MSG_NO_MORE_ROWS) {
      if (i == 0) return rc;
      --i;
    } else {
      return rc;
    }
  }
}

MsgNumber EXE_NextRow(ExeStatement& stmt, NodeIndex source, NodeIndex condition) {
  for (;;) {
    MsgNumber rc = EXE_AdvanceRowSource(stmt, source);
    if (rc != SQL_MSG_OK) return rc;
    if (condition == PRS_NONE) return SQL_MSG_OK;
    rc = EXE_Evaluate(stmt, condition);
    if (rc != SQL_MSG_OK && rc != SQL_MSG_TRUNCATED) return rc;
    if (EXE_ConditionHolds(stmt.tree->node(condition))) return SQL_MSG_OK;
  }
}

}  // namespace sql
