// exe_eval.cpp: the expression evaluator as a walk with its own stack.
//
// Each frame is one node being evaluated and the stage it has reached: a
// node whose operands must be evaluated first pushes the operand and comes
// back to its next stage when the operand is done. Leaves are finished at
// once. The stack lives on the heap and never holds more frames than the
// tree has nodes (a chain of operands visits each node once; more frames
// mean the links run in a circle).
#include "sql/exe_eval.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "sql/dstr.h"
#include "sql/exe_ops.h"
#include "sql/isam.h"

namespace sql {

namespace {

struct Frame {
  NodeIndex node;
  std::uint16_t stage;
  NodeIndex item;  // IN lists: the current SELECT_ITEM
};

bool HoldsBlock(std::int16_t valueType) {
  return valueType == PRS_SQL_CHAR || valueType == PRS_SQL_NUMERIC || valueType == PRS_SQL_BINARY;
}

bool Truth(const TreeNode& n) { return std::trunc(n.value.number) != 0.0; }

void SetCondition(TreeNode& n, bool truth) {
  n.nullFlag = 0;
  n.value.number = truth ? 1.0 : 0.0;
}

void SetNullCondition(TreeNode& n) {
  n.nullFlag = 1;
  n.value.number = 0.0;
}

// Points the cell of a block-valued node at its block.
void AttachBlock(TreeNode& n) {
  if (HoldsBlock(n.valueType)) n.value.ref.block = EXE_ValueBlock(n);
}

MsgNumber ReadResult(ExeStatement& stmt, NodeIndex node, std::uint32_t position,
                     std::uint32_t width) {
  if (stmt.readResult == nullptr) return SQL_MSG_INTERNAL;
  return stmt.readResult(stmt, node, position, width);
}

MsgNumber IsamFailure(ExeStatement& stmt, const IsamTable* table, IsamMsg rc) {
  ISAM_GetErrorText(table->session, stmt.isamText);
  return rc;
}

// Reads a column from the current record of its table.
MsgNumber ReadColumn(ExeStatement& stmt, TreeNode& n) {
  IsamTable* table = n.op.column.table;
  const std::uint16_t column = n.op.column.columnIndex;
  if (table == nullptr || column == PRS_COLUMN_INDEX_NONE) return SQL_MSG_INTERNAL;
  ParseTree& tree = *stmt.tree;
  std::int32_t length = 0;
  IsamMsg rc = ISAM_OK;

  if (HoldsBlock(n.valueType)) {
    const BlockIndex block = n.op.column.valueBlock;
    char* data = tree.blockData(block);
    const std::size_t blockSize = tree.blockSize(block);
    n.value.ref.block = block;
    if (n.valueType == PRS_SQL_BINARY) {
      // A u32 byte count, then at most `precision` bytes.
      if (data == nullptr || blockSize < sizeof(std::uint32_t)) return SQL_MSG_INTERNAL;
      std::size_t room = blockSize - sizeof(std::uint32_t);
      if (n.precision < room) room = n.precision;
      rc = ISAM_GetColumn(table, column, 0, ISAM_C_BINARY, data + sizeof(std::uint32_t),
                          static_cast<std::int32_t>(room), &length, &stmt.optionCache);
      if (rc != ISAM_OK) return IsamFailure(stmt, table, rc);
      std::uint32_t count = 0;
      // The length is what was left to read: never more than was written.
      if (length > 0)
        count = static_cast<std::uint32_t>(static_cast<std::size_t>(length) < room ? length : room);
      std::memcpy(data, &count, sizeof count);
    } else {
      // Texts in precision + 1 bytes, digit strings in precision + 3 (room
      // for a sign and a point), never more than the block holds.
      const std::size_t want = n.precision + (n.valueType == PRS_SQL_CHAR ? 1u : 3u);
      const std::size_t room = want < blockSize ? want : blockSize;
      if (data == nullptr || room == 0) return SQL_MSG_INTERNAL;
      data[0] = '\0';
      rc = ISAM_GetColumn(table, column, 0, ISAM_C_CHAR, data, static_cast<std::int32_t>(room),
                          &length, &stmt.optionCache);
      // A long text (a memo) is held in part (SEM_LONG_TEXT_HOLD): its cut
      // is no failure.
      if (rc == ISAM_ERR_DATA_TRUNCATED && n.columnType == PRS_SQL_LONGVARCHAR) rc = ISAM_OK;
      if (rc != ISAM_OK) return IsamFailure(stmt, table, rc);
      data[room - 1] = '\0';
    }
  } else {
    std::int16_t cType = 0;
    std::int32_t size = 0;
    void* cell = &n.value;
    switch (n.valueType) {
      case PRS_SQL_INTEGER:
      case PRS_SQL_DOUBLE:
        cType = ISAM_C_DOUBLE;
        size = sizeof n.value.number;
        break;
      case PRS_SQL_DATE:
        cType = ISAM_C_DATE;
        size = sizeof n.value.date;
        break;
      case PRS_SQL_TIME:
        cType = ISAM_C_TIME;
        size = sizeof n.value.time;
        break;
      case PRS_SQL_TIMESTAMP:
        cType = ISAM_C_TIMESTAMP;
        size = sizeof n.value.timestamp;
        break;
      default:
        return SQL_MSG_NOT_SUPPORTED;
    }
    rc = ISAM_GetColumn(table, column, 0, cType, cell, size, &length, &stmt.optionCache);
    if (rc != ISAM_OK) return IsamFailure(stmt, table, rc);
  }

  n.nullFlag = length == -1 ? 1 : 0;
  if (n.nullFlag == 0 && n.valueType == PRS_SQL_NUMERIC) {
    char* text = tree.blockData(n.value.ref.block);
    const std::size_t room = n.precision + 3u < tree.blockSize(n.value.ref.block)
                                 ? n.precision + 3u
                                 : tree.blockSize(n.value.ref.block);
    return EXE_DigFit(text, room, text, room, n.precision, n.scale);
  }
  return SQL_MSG_OK;
}

MsgNumber EvaluateColumn(ExeStatement& stmt, NodeIndex index) {
  TreeNode& n = stmt.tree->node(index);
  AttachBlock(n);
  if (stmt.distinctFile != 0)
    return ReadResult(stmt, index, n.op.column.distinctStart, n.op.column.distinctLength);
  if (stmt.groupFile != 0 && n.op.column.groupReference != 0)
    return ReadResult(stmt, index, n.op.column.fieldPosition, n.op.column.fieldLength);
  return ReadColumn(stmt, n);
}

MsgNumber EvaluateAggregate(ExeStatement& stmt, NodeIndex index) {
  TreeNode& n = stmt.tree->node(index);
  if (n.valueType == PRS_SQL_BINARY) return SQL_MSG_INTERNAL;
  AttachBlock(n);
  if (stmt.distinctFile != 0)
    return ReadResult(stmt, index, n.op.aggregate.distinctStart, n.op.aggregate.distinctLength);
  return ReadResult(stmt, index, n.op.aggregate.fieldPosition, n.op.aggregate.fieldLength);
}

MsgNumber EvaluateUser(ExeStatement& stmt, TreeNode& n) {
  // The node keeps a block with the user name: made at the first evaluation,
  // found again by its text at the later ones (the cell's block index means
  // nothing before the first).
  ParseTree& tree = *stmt.tree;
  const char* name = ISAM_UserName(tree.header().session);
  const char* have = tree.blockData(n.value.ref.block);
  const std::size_t size = tree.blockSize(n.value.ref.block);
  if (have == nullptr || strnlen(have, size) == size || std::strcmp(have, name) != 0) {
    const BlockIndex b = PRS_NewString(tree, name);
    if (b == PRS_NONE) return SQL_MSG_MEMORY;
    n.value.ref.block = b;
  }
  n.nullFlag = 0;
  return SQL_MSG_OK;
}

// Leaves: finished in one step.
MsgNumber EvaluateLeaf(ExeStatement& stmt, NodeIndex index) {
  TreeNode& n = stmt.tree->node(index);
  switch (n.kind) {
    case PRS_NODE_COLUMN:
      return EvaluateColumn(stmt, index);
    case PRS_NODE_AGGREGATE:
      return EvaluateAggregate(stmt, index);
    case PRS_NODE_STRING:
      n.value.ref.block = n.op.string.text;
      n.nullFlag = 0;
      return SQL_MSG_OK;
    case PRS_NODE_BINARY:
      n.value.ref.block = n.op.binary.block;
      n.nullFlag = 0;
      return SQL_MSG_OK;
    case PRS_NODE_NUMBER:
      if (n.valueType == PRS_SQL_NUMERIC)
        n.value.ref.block = n.op.number.text;
      else if (n.valueType == PRS_SQL_INTEGER)
        n.value.number = n.op.number.value;
      else
        return SQL_MSG_INTERNAL;
      n.nullFlag = 0;
      return SQL_MSG_OK;
    case PRS_NODE_PARAMETER:
      // The binding set value and NULL flag; a block value lives in the
      // parameter's own block.
      if (HoldsBlock(n.valueType) && n.op.parameter.valueBlock != PRS_NONE)
        n.value.ref.block = n.op.parameter.valueBlock;
      return SQL_MSG_OK;
    case PRS_NODE_USER:
      return EvaluateUser(stmt, n);
    case PRS_NODE_NULL:
      SetNullCondition(n);
      return SQL_MSG_OK;
    case PRS_NODE_DATE:
      n.value.date = n.op.date;
      n.nullFlag = 0;
      return SQL_MSG_OK;
    case PRS_NODE_TIME:
      n.value.time = n.op.time;
      n.nullFlag = 0;
      return SQL_MSG_OK;
    case PRS_NODE_TIMESTAMP:
      n.value.timestamp = n.op.timestamp;
      n.nullFlag = 0;
      return SQL_MSG_OK;
    default:
      return SQL_MSG_INTERNAL;
  }
}

// A comparison once both operands are evaluated (operators other than IN).
MsgNumber FinishComparison(ExeStatement& stmt, TreeNode& n, const TreeNode& left,
                           const TreeNode& right) {
  const std::uint16_t op = n.op.comparison.op;
  const bool nullOperand = right.kind == PRS_NODE_NULL || right.kind == PRS_NODE_PARAMETER;
  if (right.nullFlag != 0 && nullOperand && (op == PRS_OP_EQ || op == PRS_OP_NE)) {
    // IS NULL and IS NOT NULL, also for a parameter bound to NULL.
    SetCondition(n, (left.nullFlag != 0) == (op == PRS_OP_EQ));
    return SQL_MSG_OK;
  }
  if (left.nullFlag != 0 || right.nullFlag != 0) {
    SetNullCondition(n);
    return SQL_MSG_OK;
  }
  const MsgNumber rc = EXE_Compare(stmt, n, left, op, right);
  if (rc == SQL_MSG_OK) n.nullFlag = 0;
  return rc;
}

void FinishIn(TreeNode& n, bool found) {
  SetCondition(n, n.op.comparison.op == PRS_OP_IN ? found : !found);
}

}  // namespace

BlockIndex EXE_ValueBlock(const TreeNode& node) {
  switch (node.kind) {
    case PRS_NODE_COLUMN:
      return node.op.column.valueBlock;
    case PRS_NODE_AGGREGATE:
      return node.op.aggregate.valueBlock;
    case PRS_NODE_PARAMETER:
      return node.op.parameter.valueBlock;
    case PRS_NODE_ARITHMETIC:
      return node.op.arithmetic.work[0];
    case PRS_NODE_STRING:
      return node.op.string.text;
    case PRS_NODE_NUMBER:
      return node.op.number.text;
    case PRS_NODE_BINARY:
      return node.op.binary.block;
    default:
      return PRS_NONE;
  }
}

bool EXE_ConditionHolds(const TreeNode& node) {
  return node.nullFlag == 0 && node.value.number == 1.0;
}

MsgNumber EXE_Evaluate(ExeStatement& stmt, NodeIndex root) {
  if (stmt.tree == nullptr || root <= 0 || !stmt.tree->validNode(root)) return SQL_MSG_INTERNAL;
  ParseTree& tree = *stmt.tree;
  const std::size_t limit = tree.nodeCount();
  MsgNumber warning = SQL_MSG_OK;  // 1002 of a fitted column, kept to the end
  std::size_t steps = 0;           // IN-list items walked, bounded like the stack

  std::vector<Frame> stack;
  stack.push_back({root, 0, PRS_NONE});
  // Pushes operand `child` of the top frame, which continues at `next`.
  const auto push = [&](NodeIndex child, std::uint16_t next) -> MsgNumber {
    if (child <= 0 || !tree.validNode(child) || stack.size() >= limit) return SQL_MSG_INTERNAL;
    stack.back().stage = next;
    stack.push_back({child, 0, PRS_NONE});
    return SQL_MSG_OK;
  };

  while (!stack.empty()) {
    const Frame f = stack.back();
    MsgNumber rc = SQL_MSG_OK;
    if (f.stage == 0 && (rc = EXE_CheckQueryTimeout(stmt.clock)) != SQL_MSG_OK) return rc;
    bool done = false;
    TreeNode& n = tree.node(f.node);

    switch (n.kind) {
      case PRS_NODE_BOOLEAN: {
        const PrsBoolean& b = n.op.boolean;
        if (f.stage == 0) {
          rc = push(b.left, 1);
        } else if (b.op == PRS_OP_NOT) {
          const TreeNode& operand = tree.node(b.left);
          if (operand.nullFlag != 0)
            SetNullCondition(n);
          else
            SetCondition(n, !Truth(operand));
          done = true;
        } else if (b.op == PRS_OP_AND) {
          const TreeNode& operand = tree.node(f.stage == 1 ? b.left : b.right);
          // A NULL operand carries 0 and counts as false: AND is never NULL.
          const bool truth = operand.nullFlag == 0 && Truth(operand);
          if (f.stage == 1 && truth) {
            rc = push(b.right, 2);
          } else {
            SetCondition(n, truth);
            done = true;
          }
        } else if (b.op == PRS_OP_OR) {
          if (f.stage == 1) {
            rc = push(b.right, 2);
          } else {
            const TreeNode& l = tree.node(b.left);
            const TreeNode& r = tree.node(b.right);
            if ((l.nullFlag == 0 && Truth(l)) || (r.nullFlag == 0 && Truth(r)))
              SetCondition(n, true);
            else if (r.nullFlag != 0 || l.nullFlag != 0)
              SetNullCondition(n);
            else
              SetCondition(n, false);
            done = true;
          }
        } else {
          rc = SQL_MSG_INTERNAL;
        }
        break;
      }

      case PRS_NODE_COMPARISON: {
        const PrsComparison& c = n.op.comparison;
        const bool in = c.op == PRS_OP_IN || c.op == PRS_OP_NOT_IN;
        if (f.stage == 0) {
          rc = push(c.left, 1);
        } else if (!in) {
          if (f.stage == 1)
            rc = push(c.right, 2);
          else {
            rc = FinishComparison(stmt, n, tree.node(c.left), tree.node(c.right));
            done = true;
          }
        } else if (f.stage == 1 && tree.node(c.left).nullFlag != 0) {
          SetNullCondition(n);
          done = true;
        } else {
          // The IN list: stage 1 starts it, stage 2 has evaluated the item's
          // expression. NULL members are skipped; the first equal one ends it.
          NodeIndex item = f.stage == 1 ? c.right : f.item;
          if (f.stage == 2) {
            const TreeNode& member = tree.node(tree.node(item).op.selectItem.expression);
            bool equal = false;
            if (member.nullFlag == 0) rc = EXE_ValuesEqual(stmt, tree.node(c.left), member, &equal);
            if (rc != SQL_MSG_OK) break;
            if (equal) {
              FinishIn(n, true);
              done = true;
              break;
            }
            item = tree.node(item).op.selectItem.next;
          }
          if (item == PRS_NONE) {
            FinishIn(n, false);
            done = true;
          } else if (!tree.validNode(item) || tree.node(item).kind != PRS_NODE_SELECT_ITEM ||
                     ++steps > limit) {
            rc = SQL_MSG_INTERNAL;
          } else {
            stack.back().item = item;
            rc = push(tree.node(item).op.selectItem.expression, 2);
          }
        }
        break;
      }

      case PRS_NODE_ARITHMETIC: {
        const PrsArithmetic& a = n.op.arithmetic;
        if (n.valueType == PRS_SQL_BINARY) {
          rc = SQL_MSG_INTERNAL;
        } else if (f.stage == 0 && stmt.distinctFile != 0) {
          AttachBlock(n);
          rc = ReadResult(stmt, f.node, a.distinctStart, a.distinctLength);
          done = true;
        } else if (f.stage == 0) {
          rc = push(a.left, 1);
        } else if (f.stage == 1 && a.right != PRS_NONE) {
          rc = push(a.right, 2);
        } else {
          const TreeNode& l = tree.node(a.left);
          const TreeNode* r = a.right != PRS_NONE ? &tree.node(a.right) : nullptr;
          if (l.nullFlag != 0 || (r != nullptr && r->nullFlag != 0)) {
            n.nullFlag = 1;
          } else {
            AttachBlock(n);
            rc = EXE_Arithmetic(stmt, n, l, a.op, r);
            if (rc == SQL_MSG_OK) n.nullFlag = 0;
          }
          done = true;
        }
        break;
      }

      default:
        rc = EvaluateLeaf(stmt, f.node);
        done = true;
        break;
    }

    if (rc == SQL_MSG_TRUNCATED) {
      warning = rc;
      rc = SQL_MSG_OK;
    }
    if (rc != SQL_MSG_OK) return rc;
    if (done) stack.pop_back();
  }
  return warning;
}

}  // namespace sql
