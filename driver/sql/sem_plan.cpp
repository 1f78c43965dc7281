// sem_plan.cpp: restriction planning on an analysed tree: which comparisons
// each table takes as database filters, whether ORDER BY can be met by
// reading the tables in key order, and the OR-branch query.
//
// Marked comparisons stay part of WHERE, which the driver evaluates for
// every row; marking only lets the database skip rows early. Walks are
// iterative.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "sql/isam.h"
#include "sql/sem.h"

namespace sql {

namespace {

constexpr unsigned kOrBranchTerms = 10;  // the terms of one OR-branch batch
constexpr unsigned kMaxAndDepth = 7;     // an OR-branch term has at most six comparisons

bool IsColumn(const ParseTree& tree, NodeIndex i) {
  return tree.validNode(i) && tree.node(i).kind == PRS_NODE_COLUMN;
}

// The IsamColumn a resolved COLUMN node names, or null.
const IsamColumn* ColumnOf(const ParseTree& tree, NodeIndex c) {
  const PrsColumn& col = tree.node(c).op.column;
  if (col.table == nullptr || col.table->columns == nullptr ||
      col.columnIndex >= col.table->column_count)
    return nullptr;
  return &col.table->columns[col.columnIndex];
}

// The statement's tables: the FROM list of a SELECT (TABLE nodes in FROM
// order), the one table of DELETE and UPDATE.
struct Plan {
  explicit Plan(ParseTree& t) : tree(t) {}
  ParseTree& tree;
  NodeIndex statement = PRS_NONE;
  std::uint16_t kind = 0;
  std::vector<NodeIndex> entries;  // TABLE_ENTRY nodes (SELECT)
  std::vector<NodeIndex> tables;   // TABLE nodes
};

// Position of the TABLE node whose opened table is `table` in the plan, or -1.
long TablePosition(const Plan& p, const IsamTable* table) {
  for (std::size_t k = 0; k < p.tables.size(); ++k) {
    if (table != nullptr && p.tree.node(p.tables[k]).op.table.table == table)
      return static_cast<long>(k);
  }
  return -1;
}

// A table's restriction list while one condition is marked into it: sorted
// by descending rank, with the last node of each rank present, so that a
// comparison is inserted after the entries of equal or higher rank without
// walking the list (an AND chain may hold thousands of comparisons).
struct RankList {
  ParseTree& tree;
  std::uint16_t* count;
  NodeIndex* head;
  std::map<std::uint16_t, NodeIndex> lastOfRank;

  RankList(ParseTree& t, std::uint16_t* c, NodeIndex* h) : tree(t), count(c), head(h) {
    for (NodeIndex i = *head; i != PRS_NONE; i = tree.node(i).op.comparison.nextRestriction)
      lastOfRank[tree.node(i).op.comparison.rank] = i;
  }

  void insert(NodeIndex c, std::uint16_t rank) {
    // The last entry of the lowest rank at or above `rank`.
    const auto at = lastOfRank.lower_bound(rank);
    const NodeIndex previous = at == lastOfRank.end() ? PRS_NONE : at->second;
    PrsComparison& cmp = tree.node(c).op.comparison;
    cmp.rank = rank;
    if (previous == PRS_NONE) {
      cmp.nextRestriction = *head;
      *head = c;
    } else {
      cmp.nextRestriction = tree.node(previous).op.comparison.nextRestriction;
      tree.node(previous).op.comparison.nextRestriction = c;
    }
    lastOfRank[rank] = c;
    ++*count;
  }
};

// Marks comparison `c` for TABLE node `t` when it qualifies.
void MarkComparison(ParseTree& tree, std::uint16_t kind, const std::vector<NodeIndex>& tables,
                    NodeIndex t, NodeIndex c, RankList& list) {
  PrsComparison& cmp = tree.node(c).op.comparison;
  switch (cmp.op) {
    case PRS_OP_EQ:
    case PRS_OP_NE:
    case PRS_OP_LE:
    case PRS_OP_LT:
    case PRS_OP_GE:
    case PRS_OP_GT:
    case PRS_OP_LIKE:
      break;
    default:
      return;  // IN, NOT IN, NOT LIKE
  }
  if (*list.count == 0xFFFF) return;
  const IsamTable* self = tree.node(t).op.table.table;
  if (self == nullptr) return;
  const bool leftColumn = IsColumn(tree, cmp.left);
  const bool rightColumn = IsColumn(tree, cmp.right);
  bool onRight = false;
  if (leftColumn && rightColumn) {
    if (kind != PRS_NODE_SELECT) return;
    const IsamTable* lt = tree.node(cmp.left).op.column.table;
    const IsamTable* rt = tree.node(cmp.right).op.column.table;
    if (lt == rt) return;  // two columns of one table
    const IsamTable* other = nullptr;
    if (lt == self) {
      other = rt;
    } else if (rt == self) {
      other = lt;
      onRight = true;
    } else {
      return;
    }
    // The other column's table must be read before this one.
    long selfAt = -1, otherAt = -1;
    for (std::size_t k = 0; k < tables.size(); ++k) {
      const IsamTable* tk = tree.node(tables[k]).op.table.table;
      if (tk == self) selfAt = static_cast<long>(k);
      if (tk == other) otherAt = static_cast<long>(k);
    }
    if (otherAt < 0 || selfAt < 0 || otherAt >= selfAt) return;
  } else if (leftColumn) {
    if (!tree.validNode(cmp.right) || !PRS_IsValueKind(tree.node(cmp.right).kind)) return;
  } else if (rightColumn) {
    if (!tree.validNode(cmp.left) || !PRS_IsValueKind(tree.node(cmp.left).kind)) return;
    onRight = true;
  } else {
    return;
  }
  const NodeIndex column = onRight ? cmp.right : cmp.left;
  if (tree.node(column).op.column.table != self) return;
  const IsamColumn* ic = ColumnOf(tree, column);
  if (ic == nullptr || ic->rank == ISAM_RANK_NEVER) return;
  if (onRight) {
    std::swap(cmp.left, cmp.right);
    cmp.op = PRS_MirrorOperator(cmp.op);
  }
  list.insert(c, ic->rank);
}

MsgNumber MarkTable(ParseTree& tree, std::uint16_t kind, const std::vector<NodeIndex>& tables,
                    NodeIndex t, NodeIndex condition, std::uint16_t* count, NodeIndex* head) {
  std::vector<NodeIndex> stack;
  try {
    RankList list(tree, count, head);
    if (condition != PRS_NONE) stack.push_back(condition);
    while (!stack.empty()) {
      const NodeIndex i = stack.back();
      stack.pop_back();
      if (i <= 0 || !tree.validNode(i)) return SQL_MSG_INTERNAL;
      const TreeNode& n = tree.node(i);
      if (n.kind == PRS_NODE_BOOLEAN) {
        if (n.op.boolean.op == PRS_OP_AND) {
          stack.push_back(n.op.boolean.right);
          stack.push_back(n.op.boolean.left);
        }
        // Nothing below OR or NOT is marked.
      } else if (n.kind == PRS_NODE_COMPARISON) {
        MarkComparison(tree, kind, tables, t, i, list);
      } else {
        return SQL_MSG_INTERNAL;
      }
    }
  } catch (const std::bad_alloc&) {
    return SQL_MSG_MEMORY;
  }
  return SQL_MSG_OK;
}

// An outer table of a key-order plan must give each value of its run once:
// its run covers every field of its primary key. Otherwise the rows of equal
// run values would come in key order of the rest of that key instead of the
// ORDER BY columns of the inner tables.
bool RunIsUnique(const ParseTree& tree, NodeIndex t) {
  const PrsTable& table = tree.node(t).op.table;
  const IsamTable* it = table.table;
  if (it == nullptr || it->columns == nullptr) return false;
  bool anyKey = false;
  for (std::uint32_t k = 0; k < it->column_count; ++k) {
    if (it->columns[k].in_primary_key == 0) continue;
    anyKey = true;
    bool covered = false;
    NodeIndex o = table.firstOrderItem;
    for (std::uint16_t n = 0; n < table.orderRunCount && o != PRS_NONE; ++n) {
      const PrsColumn& c = tree.node(tree.node(o).op.orderItem.item).op.column;
      if (c.columnIndex == k) covered = true;
      o = tree.node(o).op.orderItem.next;
    }
    if (!covered) return false;
  }
  return anyKey;
}

void ClearRuns(Plan& p) {
  for (NodeIndex t : p.tables) {
    PrsTable& table = p.tree.node(t).op.table;
    table.orderRun = 0;
    table.orderRunCount = 0;
    table.firstOrderItem = PRS_NONE;
  }
}

MsgNumber PlanOrder(Plan& p) {
  PrsSelect& sel = p.tree.node(p.statement).op.select;
  sel.keyOrder = 0;
  ClearRuns(p);
  const bool plain =
      sel.groupBy == PRS_NONE && sel.aggregatesWithoutGroupBy == 0 && sel.distinct == 0;
  if (!plain) return SQL_MSG_OK;
  if (sel.orderBy == PRS_NONE) {
    sel.keyOrder = 1;
    return SQL_MSG_OK;
  }
  std::uint16_t run = 0;
  bool complete = true;
  for (NodeIndex o = sel.orderBy; o != PRS_NONE; o = p.tree.node(o).op.orderItem.next) {
    const NodeIndex item = p.tree.node(o).op.orderItem.item;
    if (!IsColumn(p.tree, item)) {
      complete = false;
      break;
    }
    const long at = TablePosition(p, p.tree.node(item).op.column.table);
    if (at < 0) return SQL_MSG_INTERNAL;
    PrsTable& table = p.tree.node(p.tables[static_cast<std::size_t>(at)]).op.table;
    if (table.orderRun == 0) {
      table.orderRun = ++run;
      table.orderRunCount = 1;
      table.firstOrderItem = o;
    } else if (table.orderRun == run) {
      ++table.orderRunCount;
    } else {
      complete = false;  // its columns are not consecutive
      break;
    }
  }
  if (complete) {
    for (NodeIndex t : p.tables) {
      const PrsTable& table = p.tree.node(t).op.table;
      if (table.orderRun != 0 && table.orderRun < run && !RunIsUnique(p.tree, t)) complete = false;
    }
  }
  if (!complete) {
    ClearRuns(p);
    return SQL_MSG_OK;
  }
  // Tables in run order; tables without a run keep their order behind them.
  std::vector<std::size_t> order(p.entries.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  auto key = [&](std::size_t k) {
    const std::uint16_t r = p.tree.node(p.tables[k]).op.table.orderRun;
    return r == 0 ? 0x10000u : static_cast<unsigned>(r);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<NodeIndex> entries, tables;
  for (std::size_t k : order) {
    entries.push_back(p.entries[k]);
    tables.push_back(p.tables[k]);
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    p.tree.node(entries[k]).op.tableEntry.next = k + 1 < entries.size() ? entries[k + 1] : PRS_NONE;
  }
  p.tree.node(p.statement).op.select.fromList = entries.front();
  p.entries = std::move(entries);
  p.tables = std::move(tables);
  p.tree.node(p.statement).op.select.keyOrder = 1;
  return SQL_MSG_OK;
}

bool IsColumnEqParam(const ParseTree& tree, NodeIndex i) {
  if (!tree.validNode(i) || i <= 0) return false;
  const TreeNode& n = tree.node(i);
  return n.kind == PRS_NODE_COMPARISON && n.op.comparison.op == PRS_OP_EQ &&
         IsColumn(tree, n.op.comparison.left) && tree.validNode(n.op.comparison.right) &&
         tree.node(n.op.comparison.right).kind == PRS_NODE_PARAMETER;
}

void PlanOrBranch(Plan& p) {
  PrsSelect& sel = p.tree.node(p.statement).op.select;
  sel.orBranch = 0;
  // An aggregate-only query keeps its aggregate record.
  if (sel.distinct != 0 || p.tables.size() != 1 || sel.groupBy != PRS_NONE ||
      sel.having != PRS_NONE || sel.orderBy != PRS_NONE || sel.aggregatesWithoutGroupBy != 0)
    return;
  const NodeIndex where = sel.where;
  if (!p.tree.validNode(where) || where <= 0) return;
  const TreeNode& w = p.tree.node(where);
  if (w.kind != PRS_NODE_BOOLEAN || w.op.boolean.op != PRS_OP_OR) return;
  const NodeIndex tenth = SEM_FindOrBranchTerm(p.tree, w.op.boolean.right, 2);
  if (tenth == PRS_NONE) return;
  NodeIndex node = where;
  for (unsigned k = 0; k + 1 < kOrBranchTerms; ++k) {
    if (!SEM_SameTermShape(p.tree, p.tree.node(node).op.boolean.left, tenth)) return;
    node = p.tree.node(node).op.boolean.right;
  }
  PrsSelect& out = p.tree.node(p.statement).op.select;
  out.orBranch = 1;
  out.recordLength = 9;  // a 5-digit sequence number and a 4-byte bookmark
  out.bookmarkPosition = 6;
}

}  // namespace

MsgNumber SEM_MarkTableRestrictions(ParseTree& tree, bool caseSensitive, NodeIndex table,
                                    NodeIndex condition, std::uint16_t* count, NodeIndex* head) {
  (void)caseSensitive;  // columns are matched to tables by their resolved table
  if (count == nullptr || head == nullptr || !tree.validNode(table) ||
      tree.node(table).kind != PRS_NODE_TABLE)
    return SQL_MSG_INTERNAL;
  const NodeIndex statement = tree.header().statement;
  if (!tree.validNode(statement) || statement == 0) return SQL_MSG_INTERNAL;
  const std::uint16_t kind = tree.node(statement).kind;
  std::vector<NodeIndex> tables;
  try {
    if (kind == PRS_NODE_SELECT) {
      for (NodeIndex e = tree.node(statement).op.select.fromList; e != PRS_NONE;
           e = tree.node(e).op.tableEntry.next)
        tables.push_back(tree.node(e).op.tableEntry.table);
    } else {
      tables.push_back(table);
    }
  } catch (const std::bad_alloc&) {
    return SQL_MSG_MEMORY;
  }
  return MarkTable(tree, kind, tables, table, condition, count, head);
}

MsgNumber SEM_PlanRestrictions(ParseTree& tree, bool caseSensitive) {
  (void)caseSensitive;  // columns are matched to tables by their resolved table
  Plan p(tree);
  p.statement = tree.header().statement;
  if (!tree.validNode(p.statement) || p.statement == 0) return SQL_MSG_INTERNAL;
  p.kind = tree.node(p.statement).kind;
  NodeIndex where = PRS_NONE;
  try {
    switch (p.kind) {
      case PRS_NODE_CREATE:
      case PRS_NODE_DROP:
      case PRS_NODE_INSERT:
      case PRS_NODE_WRAPPER:
        return SQL_MSG_OK;
      case PRS_NODE_SELECT:
        for (NodeIndex e = tree.node(p.statement).op.select.fromList; e != PRS_NONE;) {
          if (!tree.validNode(e) || tree.node(e).kind != PRS_NODE_TABLE_ENTRY)
            return SQL_MSG_INTERNAL;
          p.entries.push_back(e);
          p.tables.push_back(tree.node(e).op.tableEntry.table);
          e = tree.node(e).op.tableEntry.next;
        }
        if (p.tables.empty()) return SQL_MSG_INTERNAL;
        if (MsgNumber rc = PlanOrder(p)) return rc;
        where = tree.node(p.statement).op.select.where;
        break;
      case PRS_NODE_DELETE:
        p.tables.push_back(tree.node(p.statement).op.del.table);
        where = tree.node(p.statement).op.del.where;
        break;
      case PRS_NODE_UPDATE:
        p.tables.push_back(tree.node(p.statement).op.update.table);
        where = tree.node(p.statement).op.update.where;
        break;
      default:
        return SQL_MSG_INTERNAL;
    }
  } catch (const std::bad_alloc&) {
    return SQL_MSG_MEMORY;
  }
  for (NodeIndex t : p.tables) {
    if (!tree.validNode(t) || tree.node(t).kind != PRS_NODE_TABLE) return SQL_MSG_INTERNAL;
    PrsTable& table = tree.node(t).op.table;
    table.restrictionCount = 0;
    table.firstRestriction = PRS_NONE;
    std::uint16_t count = 0;
    NodeIndex head = PRS_NONE;
    if (MsgNumber rc = MarkTable(tree, p.kind, p.tables, t, where, &count, &head)) return rc;
    tree.node(t).op.table.restrictionCount = count;
    tree.node(t).op.table.firstRestriction = head;
  }
  if (p.kind == PRS_NODE_SELECT) PlanOrBranch(p);
  return SQL_MSG_OK;
}

NodeIndex SEM_FindOrBranchTerm(const ParseTree& tree, NodeIndex node, unsigned depth) {
  for (; depth < kOrBranchTerms; ++depth) {
    if (!tree.validNode(node) || node <= 0) return PRS_NONE;
    const TreeNode& n = tree.node(node);
    if (n.kind != PRS_NODE_BOOLEAN || n.op.boolean.op != PRS_OP_OR) return PRS_NONE;
    node = n.op.boolean.right;
  }
  if (depth != kOrBranchTerms) return PRS_NONE;
  return SEM_IsAndOfColumnEqParams(tree, node, 2) ? node : PRS_NONE;
}

bool SEM_IsAndOfColumnEqParams(const ParseTree& tree, NodeIndex node, unsigned depth) {
  for (;;) {
    if (IsColumnEqParam(tree, node)) return true;
    if (!tree.validNode(node) || node <= 0) return false;
    const TreeNode& n = tree.node(node);
    if (n.kind != PRS_NODE_BOOLEAN || n.op.boolean.op != PRS_OP_AND) return false;
    if (depth >= kMaxAndDepth) return false;
    if (!IsColumnEqParam(tree, n.op.boolean.left)) return false;
    node = n.op.boolean.right;
    ++depth;
  }
}

bool SEM_SameTermShape(const ParseTree& tree, NodeIndex a, NodeIndex b) {
  std::vector<std::pair<NodeIndex, NodeIndex>> stack;
  try {
    stack.emplace_back(a, b);
    while (!stack.empty()) {
      const auto [x, y] = stack.back();
      stack.pop_back();
      if (x <= 0 || y <= 0 || !tree.validNode(x) || !tree.validNode(y)) return false;
      const TreeNode& m = tree.node(x);
      const TreeNode& n = tree.node(y);
      if (m.kind != n.kind) return false;
      switch (m.kind) {
        case PRS_NODE_BOOLEAN:
          if (m.op.boolean.op != n.op.boolean.op) return false;
          if (m.op.boolean.op == PRS_OP_NOT) {
            stack.emplace_back(m.op.boolean.left, n.op.boolean.left);
          } else {
            stack.emplace_back(m.op.boolean.right, n.op.boolean.right);
            stack.emplace_back(m.op.boolean.left, n.op.boolean.left);
          }
          break;
        case PRS_NODE_COMPARISON:
          if (m.op.comparison.op != n.op.comparison.op) return false;
          stack.emplace_back(m.op.comparison.right, n.op.comparison.right);
          stack.emplace_back(m.op.comparison.left, n.op.comparison.left);
          break;
        case PRS_NODE_COLUMN:
          if (m.op.column.columnIndex != n.op.column.columnIndex) return false;
          break;
        case PRS_NODE_PARAMETER:
          break;
        default:
          return false;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace sql
