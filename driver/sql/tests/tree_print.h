// tree_print.h: a compact text form of a parse tree, for tests.
//
//   SELECT [DISTINCT] items|* FROM t [alias], ... [WHERE c] [GROUP BY ...]
//          [HAVING c] [ORDER BY item [DESC], ...]
//   columns a, q.a, q.*; strings 'x'; INTEGER numbers as written, NUMERIC
//   numbers dec(text,precision,scale); parameters ?n; binary 0x...; date,
//   time and timestamp literals d(...), t(...), ts(...);
//   operators as prefix calls: =(a,1), AND(x,y), NOT(x), NEG(a), IN(a,[1,2]),
//   aggregates COUNT(*), COUNT(a), SUM(a), ...
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "sql/parse_tree.h"

namespace sqltest {

using namespace sql;

// Turns a parse tree into one line of text that tests can compare. PrintTree starts at the
// statement in the header, PrintNode writes one node by its kind, and PrintList walks a chain of
// list nodes; the two call each other recursively, which is why PrintNode is declared ahead.
// Broken input gives visible marker texts where a list or node kind is unknown or a node index is
// invalid, so a wrong tree shows up as a text difference.
inline std::string PrintNode(const ParseTree& t, NodeIndex i);

inline std::string PrintList(const ParseTree& t, NodeIndex first) {
  std::string s;
  // The loop has no step of its own: each branch must move on to the next link of its own node
  // kind, or the walk would not end.
  for (NodeIndex i = first; i != PRS_NONE;) {
    const TreeNode& n = t.node(i);
    if (!s.empty()) s += ",";
    if (n.kind == PRS_NODE_SELECT_ITEM) {
      s += PrintNode(t, n.op.selectItem.expression);
      if (n.op.selectItem.alias != PRS_NONE)
        s += std::string(" AS ") + t.text(n.op.selectItem.alias);
      i = n.op.selectItem.next;
    } else if (n.kind == PRS_NODE_TABLE_ENTRY) {
      s += PrintNode(t, n.op.tableEntry.table);
      i = n.op.tableEntry.next;
    } else if (n.kind == PRS_NODE_GROUP_ITEM) {
      s += PrintNode(t, n.op.groupItem.column);
      i = n.op.groupItem.next;
    } else if (n.kind == PRS_NODE_ORDER_ITEM) {
      s += PrintNode(t, n.op.orderItem.item);
      if (n.op.orderItem.descending != 0) s += " DESC";
      i = n.op.orderItem.next;
    } else if (n.kind == PRS_NODE_INSERT_COLUMN) {
      s += PrintNode(t, n.op.insertColumn.column);
      i = n.op.insertColumn.next;
    } else if (n.kind == PRS_NODE_ASSIGNMENT) {
      s += PrintNode(t, n.op.assignment.column) + "=" + PrintNode(t, n.op.assignment.value);
      i = n.op.assignment.next;
    } else if (n.kind == PRS_NODE_COLUMN_DEF) {
      const PrsColumnDef& d = n.op.columnDef;
      s += std::string(t.text(d.name)) + " " + t.text(d.typeName);
      // The parameter count decides the form: none gives just the type name, one gives (10), two
      // give (10,2).
      if (d.paramCount >= 1) s += "(" + std::to_string(d.param1);
      if (d.paramCount >= 2) s += "," + std::to_string(d.param2);
      if (d.paramCount >= 1) s += ")";
      i = d.next;
    } else {
      // An unknown kind has no link that could be followed, so the walk stops here and returns
      // what it has, with the kind number as a marker.
      return s + "<bad list node " + std::to_string(n.kind) + ">";
    }
  }
  return s;
}

inline std::string PrintNode(const ParseTree& t, NodeIndex i) {
  // An absent operand gets its own mark, to tell it from an index that is present but invalid.
  if (i == PRS_NONE) return "-";
  if (!t.validNode(i)) return "<bad index>";
  const TreeNode& n = t.node(i);
  const PrsOperands& o = n.op;
  // Shared by the formatted literals. snprintf limits each to 95 characters and the terminator, so
  // a longer number text is cut.
  char buf[96];
  switch (n.kind) {
    case PRS_NODE_SELECT: {
      const PrsSelect& s = o.select;
      std::string r = "SELECT ";
      if (s.distinct != 0) r += "DISTINCT ";
      // No select list stands for the star; it is not an empty list.
      r += s.selectList == PRS_NONE ? "*" : PrintList(t, s.selectList);
      r += " FROM " + PrintList(t, s.fromList);
      // Optional clauses are tested before printing, otherwise a missing one would appear as "-".
      if (s.where != PRS_NONE) r += " WHERE " + PrintNode(t, s.where);
      if (s.groupBy != PRS_NONE) r += " GROUP BY " + PrintList(t, s.groupBy);
      if (s.having != PRS_NONE) r += " HAVING " + PrintNode(t, s.having);
      if (s.orderBy != PRS_NONE) r += " ORDER BY " + PrintList(t, s.orderBy);
      return r;
    }
    case PRS_NODE_INSERT: {
      std::string r = "INSERT " + PrintNode(t, o.insert.table);
      if (o.insert.columns != PRS_NONE) r += " (" + PrintList(t, o.insert.columns) + ")";
      return r + " VALUES (" + PrintList(t, o.insert.values) + ")";
    }
    case PRS_NODE_DELETE: {
      std::string r = "DELETE " + PrintNode(t, o.del.table);
      if (o.del.where != PRS_NONE) r += " WHERE " + PrintNode(t, o.del.where);
      return r;
    }
    case PRS_NODE_UPDATE: {
      std::string r = "UPDATE " + PrintNode(t, o.update.table) + " SET " +
                      PrintList(t, o.update.firstAssignment);
      if (o.update.where != PRS_NONE) r += " WHERE " + PrintNode(t, o.update.where);
      return r;
    }
    case PRS_NODE_CREATE:
      // The table name is read here as text directly, while INSERT, DELETE and UPDATE hold a table
      // node that goes through PrintNode.
      return std::string("CREATE ") + t.text(o.create.tableName) + " (" +
             PrintList(t, o.create.firstColumnDef) + ")";
    case PRS_NODE_DROP:
      return std::string("DROP ") + t.text(o.drop.tableName);
    case PRS_NODE_WRAPPER:
      return "SQL";
    case PRS_NODE_TABLE: {
      std::string r = t.text(o.table.name);
      if (o.table.correlation != PRS_NONE) r += std::string(" ") + t.text(o.table.correlation);
      return r;
    }
    case PRS_NODE_COLUMN: {
      std::string r;
      if (o.column.qualifier != PRS_NONE) r = std::string(t.text(o.column.qualifier)) + ".";
      // A column without a name is a star, so qualifier q alone gives "q.*".
      return r + (o.column.name == PRS_NONE ? "*" : t.text(o.column.name));
    }
    case PRS_NODE_BOOLEAN:
      // NOT has one operand, kept on the left; the right one is not read.
      if (o.boolean.op == PRS_OP_NOT) return "NOT(" + PrintNode(t, o.boolean.left) + ")";
      return std::string(PRS_OperatorText(o.boolean.op)) + "(" + PrintNode(t, o.boolean.left) +
             "," + PrintNode(t, o.boolean.right) + ")";
    case PRS_NODE_COMPARISON: {
      // For IN and NOT IN the right operand is the head of a list, so it must go through
      // PrintList; for other comparisons it is a single node.
      const std::string right = (o.comparison.op == PRS_OP_IN || o.comparison.op == PRS_OP_NOT_IN)
                                    ? "[" + PrintList(t, o.comparison.right) + "]"
                                    : PrintNode(t, o.comparison.right);
      return std::string(PRS_OperatorText(o.comparison.op)) + "(" +
             PrintNode(t, o.comparison.left) + "," + right + ")";
    }
    case PRS_NODE_ARITHMETIC:
      // Spelled out, so that a negation cannot be mistaken for a subtraction.
      if (o.arithmetic.op == PRS_OP_NEG) return "NEG(" + PrintNode(t, o.arithmetic.left) + ")";
      return std::string(PRS_OperatorText(o.arithmetic.op)) + "(" +
             PrintNode(t, o.arithmetic.left) + "," + PrintNode(t, o.arithmetic.right) + ")";
    case PRS_NODE_AGGREGATE:
      // This form has no argument to print, so it is handled before the others.
      if (o.aggregate.function == PRS_AGG_COUNT_ALL) return "COUNT(*)";
      if (o.aggregate.function == PRS_AGG_COUNT)
        return "COUNT(" + PrintNode(t, o.aggregate.argument) + ")";
      return std::string(PRS_AggregateText(o.aggregate.function)) + "(" +
             PrintNode(t, o.aggregate.argument) + ")";
    case PRS_NODE_STRING:
      return std::string("'") + t.text(o.string.text) + "'";
    case PRS_NODE_NUMBER:
      // An integer shows only its text; other numbers also show their derived size, so 1.5 with
      // precision 2 and scale 1 gives dec(1.5,2,1).
      if (n.valueType == PRS_SQL_INTEGER) return t.text(o.number.text);
      std::snprintf(buf, sizeof buf, "dec(%s,%u,%d)", t.text(o.number.text), n.precision, n.scale);
      return buf;
    case PRS_NODE_PARAMETER:
      return "?" + std::to_string(o.parameter.number);
    case PRS_NODE_USER:
      return "USER";
    case PRS_NODE_NULL:
      return "NULL";
    case PRS_NODE_DATE:
      std::snprintf(buf, sizeof buf, "d(%04d-%02u-%02u)", o.date.year, o.date.month, o.date.day);
      return buf;
    case PRS_NODE_TIME:
      std::snprintf(buf, sizeof buf, "t(%02u:%02u:%02u)", o.time.hour, o.time.minute,
                    o.time.second);
      return buf;
    case PRS_NODE_TIMESTAMP:
      // The fraction is padded to nine digits: a value of 500 prints as .000000500.
      std::snprintf(buf, sizeof buf, "ts(%04d-%02u-%02u %02u:%02u:%02u.%09u)", o.timestamp.year,
                    o.timestamp.month, o.timestamp.day, o.timestamp.hour, o.timestamp.minute,
                    o.timestamp.second, o.timestamp.fraction);
      return buf;
    case PRS_NODE_BINARY: {
      // The block starts with a four-byte count in host order, followed by that many bytes. The
      // count is copied out because the block need not be aligned for it. Unsigned bytes matter
      // for the hex output: a signed FF would print as FFFFFFFF.
      const unsigned char* b = reinterpret_cast<const unsigned char*>(t.blockData(o.binary.block));
      std::uint32_t count = 0;
      std::memcpy(&count, b, 4);
      std::string r = "0x";
      for (std::uint32_t k = 0; k < count; ++k) {
        std::snprintf(buf, sizeof buf, "%02X", b[4 + k]);
        r += buf;
      }
      return r;
    }
    default:
      return "<kind " + std::to_string(n.kind) + ">";
  }
}

// A header without a statement gives "-", through the absent-operand case of PrintNode.
inline std::string PrintTree(const ParseTree& t) { return PrintNode(t, t.header().statement); }

}  // namespace sqltest
