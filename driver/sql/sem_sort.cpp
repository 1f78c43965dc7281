// sem_sort.cpp: the layout of a SELECT's result and DISTINCT records and the
// sort specifications over them.
//
// Positions are 1-based. Every field is followed by its one-byte NULL flag,
// and every key written here covers the field and the flag (length + 1), so
// that a NULL and a value written with the same bytes (the empty text, 0.0,
// the zero date) are different keys and the duplicate range of DISTINCT and
// the key part of GROUP BY compare exactly what the sort compared.
#include <cstdio>
#include <new>
#include <string>

#include "sql/sem.h"
#include "sql/type_rules.h"

namespace sql {

namespace {

MsgNumber Fail(MsgArgument& arg, MsgNumber msg, std::string_view text = {}) {
  arg.set(text);
  return msg;
}

// Text of a sort field's item for 1044/1047: a column's name, else "<expression>".
std::string ItemText(const ParseTree& tree, NodeIndex i) {
  const TreeNode& n = tree.node(i);
  if (n.kind == PRS_NODE_COLUMN) return tree.text(n.op.column.name);
  return "<expression>";
}

// The field length of a sort field, or false when the value cannot be sorted.
bool SortFieldLength(const TreeNode& n, std::uint32_t* length) {
  if ((n.valueType == PRS_SQL_CHAR || n.valueType == PRS_SQL_BINARY) &&
      n.precision > SEM_MAX_KEY_BYTES)
    return false;
  return SEM_FieldLength(n.valueType, n.precision, length);
}

// Appends one key "start,length,type,order" (the NULL flag included in the
// length) to `spec`, after a "," when it is not the first.
void AppendKey(std::string& spec, bool first, std::uint32_t start, std::uint32_t fieldLength,
               char type, bool descending) {
  char key[64];
  std::snprintf(key, sizeof key, "%s%u,%u,%c,%c", first ? "" : ",", start, fieldLength + 1, type,
                descending ? 'D' : 'A');
  spec += key;
}

MsgNumber StoreSpec(MsgArgument& arg, ParseTree& tree, const std::string& spec, BlockIndex* block) {
  *block = PRS_NewString(tree, spec);
  if (*block == PRS_NONE) return Fail(arg, SQL_MSG_MEMORY);
  return SQL_MSG_OK;
}

// Lays the aggregates of `select` out from `position` (the next free
// position); returns the next free position after them.
std::uint64_t LayOutAggregates(ParseTree& tree, NodeIndex select, std::uint64_t position) {
  for (NodeIndex a = tree.node(select).op.select.firstAggregate; a != PRS_NONE;) {
    PrsAggregate& agg = tree.node(a).op.aggregate;
    agg.fieldPosition = static_cast<std::uint32_t>(position);
    position += std::uint64_t{agg.fieldLength} + 1;
    a = agg.nextAggregate;
  }
  return position;
}

bool FitsRecord(std::uint64_t next) { return next - 1 <= 0x7FFFFFFFu; }

MsgNumber LayoutDistinct(MsgArgument& arg, ParseTree& tree, NodeIndex select) {
  std::string spec = "S(";
  std::uint64_t position = 6;  // after the 5-digit sequence number
  unsigned fields = 0;
  for (NodeIndex k = tree.node(select).op.select.selectList; k != PRS_NONE;
       k = tree.node(k).op.selectItem.next) {
    const NodeIndex e = tree.node(k).op.selectItem.expression;
    if (!tree.validNode(e)) return Fail(arg, SQL_MSG_INTERNAL);
    TreeNode& n = tree.node(e);
    std::uint32_t* start = nullptr;
    std::uint32_t* length = nullptr;
    if (PRS_IsValueKind(n.kind)) continue;  // a constant is the same in every row
    switch (n.kind) {
      case PRS_NODE_COLUMN:
        start = &n.op.column.distinctStart;
        length = &n.op.column.distinctLength;
        break;
      case PRS_NODE_ARITHMETIC:
        start = &n.op.arithmetic.distinctStart;
        length = &n.op.arithmetic.distinctLength;
        break;
      case PRS_NODE_AGGREGATE:
        start = &n.op.aggregate.distinctStart;
        length = &n.op.aggregate.distinctLength;
        break;
      default:
        return Fail(arg, SQL_MSG_INTERNAL);
    }
    if (++fields > SEM_MAX_SORT_FIELDS) return Fail(arg, SEM_MSG_ORDER_TOO_MANY);
    std::uint32_t fieldLength = 0;
    if (!SortFieldLength(n, &fieldLength))
      return Fail(arg, SEM_MSG_ORDER_COLUMN, ItemText(tree, e));
    *start = static_cast<std::uint32_t>(position);
    *length = fieldLength;
    AppendKey(spec, fields == 1, *start, fieldLength, SEM_KeyType(n.valueType), false);
    position += std::uint64_t{fieldLength} + 1;
  }
  std::uint32_t n = 0;
  if (fields == 0) {
    // Only constants: every row holds "ZRQ" after its number, and one remains.
    n = 8;
    spec = "S(6,3,C,A)DUPO(B8,6,3)F(FIX,8)";
  } else {
    n = static_cast<std::uint32_t>(position - 1);
    char tail[96];
    std::snprintf(tail, sizeof tail, ")DUPO(B%u,6,%u)F(FIX,%u)", n, n - 5, n);
    spec += tail;
  }
  BlockIndex block = PRS_NONE;
  if (MsgNumber rc = StoreSpec(arg, tree, spec, &block)) return rc;
  tree.node(select).op.select.distinctSpec = block;
  tree.node(select).op.select.distinctLength = n;
  return SQL_MSG_OK;
}

}  // namespace

bool SEM_FieldLength(std::int16_t valueType, std::uint32_t precision, std::uint32_t* length) {
  std::uint32_t n = 0;
  switch (valueType) {
    case PRS_SQL_CHAR:
    case PRS_SQL_BINARY:
      n = precision;
      break;
    case PRS_SQL_NUMERIC:
      if (precision > 0xFFFFFFFFu - 2) return false;
      n = precision + 2;
      break;
    case PRS_SQL_INTEGER:
    case PRS_SQL_DOUBLE:
    case PRS_SQL_TIME:
      n = 8;
      break;
    case PRS_SQL_DATE:
      n = 10;
      break;
    case PRS_SQL_TIMESTAMP:
      n = SEM_TIMESTAMP_PRECISION;
      break;
    default:
      return false;
  }
  if (length != nullptr) *length = n;
  return true;
}

char SEM_KeyType(std::int16_t valueType) {
  if (valueType == PRS_SQL_NUMERIC) return 'N';
  if (valueType == PRS_SQL_INTEGER || valueType == PRS_SQL_DOUBLE) return 'E';
  return 'C';
}

MsgNumber SEM_LayoutGroupBy(MsgArgument& arg, ParseTree& tree, NodeIndex select) {
  std::uint64_t position = 1;
  unsigned count = 0;
  for (NodeIndex g = tree.node(select).op.select.groupBy; g != PRS_NONE;
       g = tree.node(g).op.groupItem.next) {
    if (++count > SEM_MAX_SORT_FIELDS) return Fail(arg, SEM_MSG_GROUP_TOO_MANY);
    const NodeIndex c = tree.node(g).op.groupItem.column;
    TreeNode& n = tree.node(c);
    std::uint32_t length = 0;
    if (n.valueType == PRS_SQL_BINARY || !SortFieldLength(n, &length))
      return Fail(arg, SEM_MSG_GROUP_COLUMN, ItemText(tree, c));
    n.op.column.fieldPosition = static_cast<std::uint32_t>(position);
    n.op.column.fieldLength = length;
    position += std::uint64_t{length} + 1;
  }
  return SQL_MSG_OK;
}

namespace {

MsgNumber LayoutResult(MsgArgument& arg, ParseTree& tree, NodeIndex select) {
  if (!tree.validNode(select) || tree.node(select).kind != PRS_NODE_SELECT)
    return Fail(arg, SQL_MSG_INTERNAL);
  const PrsSelect sel = tree.node(select).op.select;
  const bool grouped = sel.groupBy != PRS_NONE;
  const bool aggregateOnly = sel.aggregatesWithoutGroupBy != 0;

  PrsSelect& out = tree.node(select).op.select;
  out.resultSpec = PRS_NONE;
  out.recordLength = 0;
  out.bookmarkPosition = 0;
  out.sortFieldsEnd = 0;
  if (sel.orderBy != PRS_NONE) {
    std::string spec = "S(";
    std::uint64_t position = 1;  // next free position
    unsigned fields = 0;
    for (NodeIndex o = sel.orderBy; o != PRS_NONE; o = tree.node(o).op.orderItem.next) {
      const NodeIndex item = tree.node(o).op.orderItem.item;
      const bool descending = tree.node(o).op.orderItem.descending != 0;
      if (++fields > SEM_MAX_SORT_FIELDS) return Fail(arg, SEM_MSG_ORDER_TOO_MANY);
      TreeNode& n = tree.node(item);
      std::uint32_t start = 0;
      std::uint32_t length = 0;
      if (grouped) {
        // A GROUP BY column: its group field.
        if (n.kind != PRS_NODE_COLUMN || n.op.column.groupReference == 0)
          return Fail(arg, SQL_MSG_INTERNAL);
        start = n.op.column.fieldPosition;
        length = n.op.column.fieldLength;
      } else {
        if (!SortFieldLength(n, &length))
          return Fail(arg, SEM_MSG_ORDER_COLUMN, ItemText(tree, item));
        start = static_cast<std::uint32_t>(position);
        position += std::uint64_t{length} + 1;
        if (n.kind == PRS_NODE_COLUMN) {
          n.op.column.fieldPosition = start;
          n.op.column.fieldLength = length;
        }
      }
      AppendKey(spec, fields == 1, start, length, SEM_KeyType(n.valueType), descending);
    }
    if (grouped) {
      for (NodeIndex g = sel.groupBy; g != PRS_NONE; g = tree.node(g).op.groupItem.next) {
        const PrsColumn& gc = tree.node(tree.node(g).op.groupItem.column).op.column;
        position = std::uint64_t{gc.fieldPosition} + gc.fieldLength + 1;
      }
    }
    out.sortFieldsEnd = static_cast<std::uint32_t>(position - 1);
    if (!grouped && !aggregateOnly) {
      std::uint64_t tables = 0;
      for (NodeIndex e = sel.fromList; e != PRS_NONE; e = tree.node(e).op.tableEntry.next) ++tables;
      out.bookmarkPosition = static_cast<std::uint32_t>(position);
      position += 4 * tables;
    } else {
      position = LayOutAggregates(tree, select, position);
    }
    if (!FitsRecord(position)) return Fail(arg, SQL_MSG_MEMORY);
    const auto length = static_cast<std::uint32_t>(position - 1);
    char tail[48];
    std::snprintf(tail, sizeof tail, ")F(FIX,%u)", length);
    spec += tail;
    BlockIndex block = PRS_NONE;
    if (MsgNumber rc = StoreSpec(arg, tree, spec, &block)) return rc;
    tree.node(select).op.select.resultSpec = block;
    tree.node(select).op.select.recordLength = length;
  } else if (aggregateOnly) {
    const std::uint64_t next = LayOutAggregates(tree, select, 1);
    if (!FitsRecord(next)) return Fail(arg, SQL_MSG_MEMORY);
    tree.node(select).op.select.recordLength = static_cast<std::uint32_t>(next - 1);
  }

  tree.node(select).op.select.distinctSpec = PRS_NONE;
  tree.node(select).op.select.distinctLength = 0;
  if (sel.distinct != 0) return LayoutDistinct(arg, tree, select);
  return SQL_MSG_OK;
}

}  // namespace

MsgNumber SEM_LayoutResult(MsgArgument& arg, ParseTree& tree, NodeIndex select) {
  try {
    return LayoutResult(arg, tree, select);
  } catch (const std::bad_alloc&) {
    return Fail(arg, SQL_MSG_MEMORY);
  }
}

}  // namespace sql
