// sem.cpp: the semantic pass over a parsed statement.
//
// Statements, lists and chains are walked in loops. Expressions and
// conditions are walked by Expr with an explicit stack of frames, so that the
// right-nested OR/AND chains and the left-nested "+ - * /" chains the parser
// builds in loops cost heap memory, never stack depth. A node may be reached
// twice (BETWEEN shares its tested expression); every expression node is
// analysed once and marked done, so an aggregate is chained once and value
// blocks are allocated once.
#include "sql/sem.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/dstr.h"
#include "sql/isam.h"
#include "sql/lexer.h"
#include "sql/type_rules.h"

namespace sql {

namespace {

// Working state of one analysis, created by the SEM_ entry points and passed by reference through
// the helpers. ResolveReference looks at kind to decide where a column may come from: the tables
// in `from` for a SELECT, the single `table` for INSERT, DELETE and UPDATE. These members must
// therefore be set before Expr meets the first column, which the Analyze functions and
// BindStatement see to.
struct Sem {
  MsgArgument& arg;
  ParseTree& tree;
  // True compares table, alias and column names byte for byte, false ignores case. Type names in
  // CREATE TABLE are matched without regard to case whatever this says.
  bool cs;
  NodeIndex statement = PRS_NONE;
  std::uint16_t kind = 0;              // kind of the statement node
  NodeIndex table = PRS_NONE;          // INSERT, DELETE, UPDATE: the TABLE node
  std::vector<NodeIndex> from;         // SELECT: the TABLE nodes of the FROM list
  NodeIndex lastAggregate = PRS_NONE;  // end of the SELECT's aggregate chain
  // One byte per node index, non-zero once Expr has finished that node. The marks belong to this
  // object and not to the tree, so a new analysis of the same tree starts with none set.
  std::vector<std::uint8_t> done;

  Sem(MsgArgument& a, ParseTree& t, bool caseSensitive) : arg(a), tree(t), cs(caseSensitive) {}

  IsamSession* session() const { return tree.header().session; }
  bool isDone(NodeIndex i) const {
    // An index past the end counts as not done, because nodes made during the analysis can have
    // indexes that the vector has not grown to yet.
    return static_cast<std::size_t>(i) < done.size() && done[static_cast<std::size_t>(i)] != 0;
  }
  void markDone(NodeIndex i) {
    const auto k = static_cast<std::size_t>(i);
    // Grows to the whole current node count in one step, so that marking nodes one after another
    // does not resize each time. The k + 1 branch keeps the write below in range even if the count
    // does not cover k.
    if (k >= done.size()) done.resize(tree.nodeCount() > k ? tree.nodeCount() : k + 1, 0);
    done[k] = 1;
  }
};

// Sets the message argument and hands the number back, so a caller can fail in one return
// statement. Leaving `text` out empties the argument, which suits messages without a "%s" and
// removes text left from an earlier step.
MsgNumber Fail(Sem& s, MsgNumber msg, std::string_view text = {}) {
  s.arg.set(text);
  return msg;
}

// Used where the tree does not have the shape the pass relies on, such as a list entry of the
// wrong kind or an operator outside its range. It ends the analysis instead of reading the wrong
// union member.
MsgNumber Internal(Sem& s) { return Fail(s, SQL_MSG_INTERNAL); }

bool NameEq(const char* a, const char* b, bool cs) {
  return cs ? std::strcmp(a, b) == 0 : LEX_EqualNoCase(a, b);
}

// A key under which names equal by the case flag are equal strings.
std::string NameKey(const char* name, bool cs) {
  // Folds only a to z and keeps all other bytes. The key has to agree with what NameEq calls
  // equal, otherwise FirstRepeated would judge duplicates differently from the way MatchColumn
  // finds names.
  std::string k(name);
  if (!cs) {
    for (char& c : k) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return k;
}

void SetTypes(TreeNode& n, std::int16_t vt, std::int16_t ct, std::uint32_t precision,
              std::int16_t scale) {
  n.valueType = vt;
  n.columnType = ct;
  n.precision = precision;
  n.scale = scale;
}

// Carries over the five fields that ApplyColumn fills from the ISAM column, so that MAX(c) still
// has the flags of c. A field added to that group in ApplyColumn must be added here as well, or
// aggregates lose it.
void CopyFlags(TreeNode& to, const TreeNode& from) {
  to.filterFlag = from.filterFlag;
  to.codeFlag = from.codeFlag;
  to.optionFlag = from.optionFlag;
  to.optionField = from.optionField;
  to.optionTable = from.optionTable;
}

// A new zero-filled block of `size` bytes into `*out`; 1001 when memory fails.
MsgNumber NewBlock(Sem& s, std::uint64_t size, BlockIndex* out) {
  // Callers add their few extra bytes in 64 bits, so a precision near the 32-bit limit cannot wrap
  // to a small size. A precision of 4294967295 plus 4 arrives here as 4294967299 and is refused as
  // a memory failure, before the cast to size_t could cut it.
  if (size > (std::uint64_t{1} << 31)) return Fail(s, SQL_MSG_MEMORY);
  *out = PRS_NewBlock(s.tree, static_cast<std::size_t>(size));
  if (*out == PRS_NONE) return Fail(s, SQL_MSG_MEMORY);
  return SQL_MSG_OK;
}

MsgNumber NewNode(Sem& s, std::uint16_t kind, NodeIndex* out) {
  *out = PRS_NewNode(s.tree, kind);
  if (*out == PRS_NONE) return Fail(s, SQL_MSG_MEMORY);
  return SQL_MSG_OK;
}

// A new resolvable COLUMN node naming `qualifier`.`name`.
MsgNumber NewColumn(Sem& s, BlockIndex qualifier, BlockIndex name, NodeIndex* out) {
  // The node starts unresolved: no table, no index, no value block. ApplyColumn or Expr has to run
  // on it before its type and position mean anything.
  if (MsgNumber rc = NewNode(s, PRS_NODE_COLUMN, out)) return rc;
  PrsColumn& c = s.tree.node(*out).op.column;
  c.qualifier = qualifier;
  c.name = name;
  c.table = nullptr;
  c.columnIndex = PRS_COLUMN_INDEX_NONE;
  c.valueBlock = PRS_NONE;
  return SQL_MSG_OK;
}

// ---- Tables --------------------------------------------------------------------------------

MsgNumber CheckTableName(Sem& s, const char* name) {
  // The limit comes from the session and counts bytes. CREATE and DROP use this check without
  // opening anything, while OpenTable makes it before it asks the ISAM layer for the table.
  if (std::strlen(name) > ISAM_MaxTableNameLen(s.session()))
    return Fail(s, SEM_MSG_INVALID_TABLE_NAME, name);
  return SQL_MSG_OK;
}

// Leaves the TABLE node with an open table and a correlation name, which MatchColumn and
// Correlation both depend on. It must run for each table before columns are resolved, since an
// unopened table matches no column.
MsgNumber OpenTable(Sem& s, NodeIndex t) {
  if (!s.tree.validNode(t) || s.tree.node(t).kind != PRS_NODE_TABLE) return Internal(s);
  PrsTable& table = s.tree.node(t).op.table;
  const char* name = s.tree.text(table.name);
  if (MsgNumber rc = CheckTableName(s, name)) return rc;
  std::uint32_t readFlag = 0;
  // SELECT opens with the read flag set and the three changing statements with it clear. Other
  // statement kinds have no table to open, so reaching this point with one of them is an internal
  // error.
  switch (s.kind) {
    case PRS_NODE_SELECT:
      readFlag = 1;
      break;
    case PRS_NODE_INSERT:
    case PRS_NODE_DELETE:
    case PRS_NODE_UPDATE:
      break;
    default:
      return Internal(s);
  }
  // A table that is already open is kept, so analysing the same tree again does not open it a
  // second time.
  if (table.table == nullptr) {
    IsamTable* opened = nullptr;
    const IsamMsg rc = ISAM_OpenTable(s.session(), name, readFlag, &opened);
    if (rc != ISAM_OK) {
      // The complete text stays pending in the session.
      s.arg.clear();
      return rc;
    }
    if (opened == nullptr) return Internal(s);
    table.table = opened;
  }
  // Without an alias the table goes by its own name. Only the block index is copied, so both
  // members then refer to the same text: FROM Customer can be addressed as Customer.No, but FROM
  // Customer C only as C.No.
  if (table.correlation == PRS_NONE) table.correlation = table.name;
  return SQL_MSG_OK;
}

const char* Correlation(const Sem& s, NodeIndex t) {
  return s.tree.text(s.tree.node(t).op.table.correlation);
}

// The TABLE nodes of a FROM list, in order.
MsgNumber FromTables(Sem& s, NodeIndex entry, std::vector<NodeIndex>& tables) {
  // Collects the indexes without looking at the nodes they name. OpenTable later checks that each
  // one really is a TABLE node.
  for (; entry != PRS_NONE;) {
    if (!s.tree.validNode(entry) || s.tree.node(entry).kind != PRS_NODE_TABLE_ENTRY)
      return Internal(s);
    tables.push_back(s.tree.node(entry).op.tableEntry.table);
    entry = s.tree.node(entry).op.tableEntry.next;
  }
  return SQL_MSG_OK;
}

// Index of the first name that has an equal one later in `names`, or -1.
long FirstRepeated(const std::vector<const char*>& names, bool cs) {
  std::unordered_map<std::string, int> later;
  long found = -1;
  // Walking backwards means each name is tested against the ones after it, and the last hit
  // recorded is the lowest index. For A, B, B, A the hits are index 1 and then index 0, so 0 is
  // returned. One map lookup per name avoids comparing all pairs.
  for (std::size_t i = names.size(); i-- > 0;) {
    std::string key = NameKey(names[i], cs);
    if (later.count(key) != 0) found = static_cast<long>(i);
    later[key] = 1;
  }
  return found;
}

// ---- Columns -------------------------------------------------------------------------------

// The column index of `column` in TABLE node `t`, or -1 when it is not one of
// its columns. No side effects.
long MatchColumn(const Sem& s, const PrsColumn& column, NodeIndex t) {
  const PrsTable& table = s.tree.node(t).op.table;
  // A column without a name is the "T.*" form, which ExpandStars has to replace; it matches
  // nothing here. An unopened table matches nothing either, so the caller reports the column as
  // not found.
  if (table.table == nullptr || column.name == PRS_NONE) return -1;
  // The qualifier is compared with the correlation name and not with the table name, so once a
  // table has an alias its own name no longer qualifies its columns.
  if (column.qualifier != PRS_NONE &&
      !NameEq(s.tree.text(column.qualifier), s.tree.text(table.correlation), s.cs))
    return -1;
  const IsamTable* it = table.table;
  const char* name = s.tree.text(column.name);
  const std::uint32_t count = it->columns != nullptr ? it->column_count : 0;
  // Stopping below PRS_COLUMN_INDEX_NONE keeps that value free as the mark for "unresolved" and
  // lets ApplyColumn store the index in 16 bits without loss.
  for (std::uint32_t i = 0; i < count && i < PRS_COLUMN_INDEX_NONE; ++i) {
    if (NameEq(it->columns[i].name.c_str(), name, s.cs)) return static_cast<long>(i);
  }
  return -1;
}

// Records column `index` of TABLE node `t` on COLUMN node `c` and types it.
MsgNumber ApplyColumn(Sem& s, NodeIndex c, NodeIndex t, long index) {
  const PrsTable& table = s.tree.node(t).op.table;
  const IsamColumn& ic = table.table->columns[index];
  TreeNode& n = s.tree.node(c);
  // Typing comes first because it can fail. In that case the table, index and qualifier below are
  // not written and the node does not look resolved.
  if (MsgNumber rc = SEM_TypeColumn(n, ic.sql_type, ic.precision, ic.scale)) return Fail(s, rc);
  n.op.column.table = table.table;
  n.op.column.columnIndex = static_cast<std::uint16_t>(index);
  // After this a column carries its table's correlation name however it was written. That is what
  // lets a plain "Name" in the select list match "C.Name" in GROUP BY: both qualifiers are then C,
  // and comparing qualifier and name is enough.
  n.op.column.qualifier = table.correlation;
  n.filterFlag = ic.flow_filter;
  n.codeFlag = ic.code;
  n.optionFlag = ic.option;
  n.optionField = ic.option_field;
  n.optionTable = ic.option_table;
  return SQL_MSG_OK;
}

std::string ColumnText(const Sem& s, const PrsColumn& c) {
  if (c.name != PRS_NONE) return s.tree.text(c.name);
  return std::string(s.tree.text(c.qualifier)) + ".*";
}

MsgNumber ValueBlock(Sem& s, NodeIndex c) {
  const TreeNode& n = s.tree.node(c);
  // A block from an earlier pass is kept, so resolving the column again does not allocate another
  // one.
  if (n.op.column.valueBlock != PRS_NONE) return SQL_MSG_OK;
  std::uint64_t size = 0;
  // Character, binary and decimal values need room that depends on the column: CHAR of precision
  // 30 gets 31 bytes, BINARY of 30 gets 34 and NUMERIC of 15 gets 18. Other types leave size at 0
  // and get no block.
  if (n.valueType == PRS_SQL_BINARY) size = std::uint64_t{n.precision} + 4;
  if (n.valueType == PRS_SQL_CHAR) size = std::uint64_t{n.precision} + 1;
  if (n.valueType == PRS_SQL_NUMERIC) size = std::uint64_t{n.precision} + 3;
  if (size == 0) return SQL_MSG_OK;
  BlockIndex b = PRS_NONE;
  if (MsgNumber rc = NewBlock(s, size, &b)) return rc;
  s.tree.node(c).op.column.valueBlock = b;
  return SQL_MSG_OK;
}

NodeIndex SelectNode(const Sem& s) { return s.kind == PRS_NODE_SELECT ? s.statement : PRS_NONE; }

// Resolves a column reference and, under the grouping context, ties it to
// its GROUP BY column.
MsgNumber ResolveReference(Sem& s, NodeIndex c, bool grouping) {
  // A copy of the reference as it was written. ApplyColumn overwrites the node's qualifier, and
  // the messages further down should still describe what the statement said.
  const PrsColumn column = s.tree.node(c).op.column;
  if (s.kind == PRS_NODE_SELECT) {
    NodeIndex found = PRS_NONE;
    long index = -1;
    // An unqualified name is tried against every table so that a second match can be reported:
    // with No in both A and B, "No" is ambiguous while "A.No" stops at A. Stopping early is enough
    // there because AnalyzeSelect refuses two tables with equal correlation names.
    for (NodeIndex t : s.from) {
      const long i = MatchColumn(s, column, t);
      if (i < 0) continue;
      if (found != PRS_NONE) return Fail(s, SEM_MSG_COLUMN_AMBIGUOUS, ColumnText(s, column));
      found = t;
      index = i;
      if (column.qualifier != PRS_NONE) break;  // a qualified column takes the first match
    }
    if (found == PRS_NONE) return Fail(s, SEM_MSG_COLUMN_NOT_FOUND, ColumnText(s, column));
    if (MsgNumber rc = ApplyColumn(s, c, found, index)) return rc;
  } else if (s.table != PRS_NONE) {
    const long i = MatchColumn(s, column, s.table);
    if (i < 0) return Fail(s, SEM_MSG_COLUMN_NOT_FOUND, ColumnText(s, column));
    if (MsgNumber rc = ApplyColumn(s, c, s.table, i)) return rc;
  } else {
    return Internal(s);
  }

  // In the grouping context a plain column is allowed only if GROUP BY lists it. With aggregates
  // but no GROUP BY there is no such list, so SELECT Name, COUNT(*) FROM T fails on Name.
  // Aggregate arguments are walked with grouping false and skip this block, so SUM(x) may use a
  // column that is not grouped.
  if (grouping) {
    const NodeIndex sel = SelectNode(s);
    if (sel == PRS_NONE) return Internal(s);
    const PrsSelect& select = s.tree.node(sel).op.select;
    if (select.aggregatesWithoutGroupBy != 0)
      return Fail(s, SEM_MSG_COLUMN_NOT_FOUND, ColumnText(s, column));
    const PrsColumn& resolved = s.tree.node(c).op.column;
    NodeIndex group = PRS_NONE;
    for (NodeIndex g = select.groupBy; g != PRS_NONE; g = s.tree.node(g).op.groupItem.next) {
      const PrsColumn& gc = s.tree.node(s.tree.node(g).op.groupItem.column).op.column;
      // Both sides must already be resolved for this comparison, because only then do the
      // qualifiers hold correlation names. AnalyzeSelect resolves the GROUP BY columns first for
      // this reason.
      if (NameEq(s.tree.text(gc.qualifier), s.tree.text(resolved.qualifier), s.cs) &&
          NameEq(s.tree.text(gc.name), s.tree.text(resolved.name), s.cs)) {
        group = s.tree.node(g).op.groupItem.column;
        break;
      }
    }
    if (group == PRS_NONE) return Fail(s, SEM_MSG_COLUMN_NOT_FOUND, ColumnText(s, column));
    const PrsColumn& gc = s.tree.node(group).op.column;
    PrsColumn& out = s.tree.node(c).op.column;
    out.groupReference = 1;
    // The position and length are taken as they stand now. Later changes to the GROUP BY column
    // would not reach this node, which is why AnalyzeSelect calls SEM_LayoutGroupBy before the
    // first walk with grouping set.
    out.fieldPosition = gc.fieldPosition;
    out.fieldLength = gc.fieldLength;
  }
  return ValueBlock(s, c);
}

// ---- Expressions ---------------------------------------------------------------------------

bool IsNumberType(std::int16_t vt) {
  return vt == PRS_SQL_NUMERIC || vt == PRS_SQL_INTEGER || vt == PRS_SQL_DOUBLE;
}

// Types a node that has no operands. Number, date, time and timestamp nodes that already carry a
// type keep it; otherwise a default is set, such as DOUBLE with precision 15. The other leaves are
// typed afresh: the string 'abc' becomes CHAR with precision 3.
MsgNumber TypeLeaf(Sem& s, NodeIndex i) {
  TreeNode& n = s.tree.node(i);
  switch (n.kind) {
    case PRS_NODE_STRING:
      SetTypes(n, PRS_SQL_CHAR, PRS_SQL_VARCHAR,
               static_cast<std::uint32_t>(std::strlen(s.tree.text(n.op.string.text))), -1);
      return SQL_MSG_OK;
    case PRS_NODE_NUMBER:
      if (n.valueType == PRS_SQL_UNKNOWN) SetTypes(n, PRS_SQL_DOUBLE, PRS_SQL_DOUBLE, 15, -1);
      return SQL_MSG_OK;
    case PRS_NODE_PARAMETER:
    case PRS_NODE_NULL:
      // A marker or NULL has no type of its own and stays unknown here. Code that cannot work with
      // an unknown type, such as MAX and MIN, has to refuse it itself.
      SetTypes(n, PRS_SQL_UNKNOWN, PRS_SQL_UNKNOWN, 0, -1);
      return SQL_MSG_OK;
    case PRS_NODE_USER:
      SetTypes(n, PRS_SQL_CHAR, PRS_SQL_VARCHAR,
               static_cast<std::uint32_t>(std::strlen(ISAM_UserName(s.session()))), -1);
      return SQL_MSG_OK;
    case PRS_NODE_DATE:
      if (n.columnType == PRS_SQL_UNKNOWN) SetTypes(n, PRS_SQL_DATE, PRS_SQL_DATE, 10, -1);
      return SQL_MSG_OK;
    case PRS_NODE_TIME:
      if (n.columnType == PRS_SQL_UNKNOWN) SetTypes(n, PRS_SQL_TIME, PRS_SQL_TIME, 8, -1);
      return SQL_MSG_OK;
    case PRS_NODE_TIMESTAMP:
      if (n.columnType == PRS_SQL_UNKNOWN)
        SetTypes(n, PRS_SQL_TIMESTAMP, PRS_SQL_TIMESTAMP, SEM_TIMESTAMP_PRECISION,
                 SEM_TIMESTAMP_SCALE);
      return SQL_MSG_OK;
    case PRS_NODE_BINARY: {
      const char* b = s.tree.blockData(n.op.binary.block);
      std::uint32_t count = 0;
      // A binary literal's block starts with a four-byte count, so a shorter block cannot be read.
      // The count is copied with memcpy because the block is plain char data and need not be
      // aligned for a 32-bit read.
      if (b == nullptr || s.tree.blockSize(n.op.binary.block) < 4) return Internal(s);
      std::memcpy(&count, b, 4);
      SetTypes(n, PRS_SQL_BINARY, PRS_SQL_VARBINARY, count, -1);
      return SQL_MSG_OK;
    }
    default:
      return Internal(s);
  }
}

// Replaces unary minus node `i` over NUMBER node `operand` by the negated number.
MsgNumber FoldMinus(Sem& s, NodeIndex i, NodeIndex operand) {
  // The result is written over node `i`, so whatever points to the minus now points to a NUMBER
  // node. This lets VALUES (-5) and IN (-1) through, since those places refuse arithmetic nodes.
  // The text block is edited in place and is shared with the old operand node from then on.
  TreeNode copy = s.tree.node(operand);
  copy.op.number.value = -copy.op.number.value;
  const BlockIndex b = copy.op.number.text;
  char* text = s.tree.blockData(b);
  const std::size_t size = s.tree.blockSize(b);
  if (text == nullptr || size == 0) return Internal(s);
  // The length search is bounded by the block, and a text without a NUL inside it is refused,
  // because the moves below rely on the terminator being there.
  const std::size_t len = strnlen(text, size);
  if (len >= size) return Internal(s);
  // A number that is already negative loses its sign. For - -5 the inner minus is finished first
  // and gives "-5", and the outer one then turns that back into "5".
  if (text[0] == '-') {
    std::memmove(text, text + 1, len);  // the NUL moves with it
  } else {
    // The sign needs one byte more than the text and its NUL. "12.5" has length 4, so the block
    // must hold at least 6 bytes.
    if (len + 2 > size) return Internal(s);
    std::memmove(text + 1, text, len + 1);
    text[0] = '-';
    // A decimal literal keeps the canonical digit text of its precision and
    // scale (a negative zero loses its sign); an integer's text is its digits.
    if (copy.valueType == PRS_SQL_NUMERIC) {
      const std::int32_t scale = copy.scale < 0 ? 0 : copy.scale;
      const std::uint16_t fit = EXE_DigFit(text, len + 1, text, size, copy.precision, scale);
      if (fit != EXE_DIG_OK && fit != EXE_DIG_TRUNCATED) return Internal(s);
    }
  }
  s.tree.node(i) = copy;
  return SQL_MSG_OK;
}

MsgNumber FinishArithmetic(Sem& s, NodeIndex i) {
  const PrsArithmetic a = s.tree.node(i).op.arithmetic;
  // Checked before typing, because a minus over a literal becomes a number and needs no work
  // blocks. Expr finishes operands first, so a nested minus has already been folded when its
  // parent gets here.
  if (a.op == PRS_OP_NEG && a.right == PRS_NONE && s.tree.validNode(a.left) &&
      s.tree.node(a.left).kind == PRS_NODE_NUMBER)
    return FoldMinus(s, i, a.left);
  if (a.op < PRS_OP_NEG || a.op > PRS_OP_DIV) return Internal(s);
  TreeNode& n = s.tree.node(i);
  std::int16_t vt = n.valueType, ct = n.columnType, scale = n.scale;
  std::uint32_t precision = n.precision;
  if (MsgNumber rc =
          SEM_TypeOperands(s.arg, s.tree, a.left, a.right, a.op, &vt, &ct, &precision, &scale))
    return rc;
  // The types are stored before the refusal test, which looks at the result and not at the
  // operands. DATE is not among the refused results, while one that is still unknown is, because
  // nothing could be computed in it.
  SetTypes(s.tree.node(i), vt, ct, precision, scale);
  if (vt == PRS_SQL_CHAR || vt == PRS_SQL_BINARY || vt == PRS_SQL_TIME || vt == PRS_SQL_TIMESTAMP ||
      vt == PRS_SQL_UNKNOWN || (vt == PRS_SQL_NUMERIC && precision > SEM_MAX_NUMERIC_PRECISION)) {
    SEM_OperatorText(s.arg, a.op);
    return SQL_MSG_INVALID_OPERAND;
  }
  if (vt == PRS_SQL_NUMERIC) {
    // Decimal arithmetic gets its scratch space now: one block for plus, minus and negation, two
    // for multiplication, four for division. A division with precision 10 gets four blocks of 13
    // bytes. Slots that are already filled are left alone.
    int blocks = 1;
    if (a.op == PRS_OP_MUL) blocks = 2;
    if (a.op == PRS_OP_DIV) blocks = 4;
    for (int k = 0; k < blocks; ++k) {
      if (s.tree.node(i).op.arithmetic.work[k] != PRS_NONE) continue;
      BlockIndex b = PRS_NONE;
      if (MsgNumber rc = NewBlock(s, std::uint64_t{precision} + 3, &b)) return rc;
      s.tree.node(i).op.arithmetic.work[k] = b;
    }
  }
  return SQL_MSG_OK;
}

// Runs once both sides have been walked, so their types are known. Whatever the operands are, the
// comparison itself ends up as an INTEGER value of column type BIT, like a BOOLEAN node.
MsgNumber FinishComparison(Sem& s, NodeIndex i) {
  const PrsComparison c = s.tree.node(i).op.comparison;
  if (c.op < PRS_OP_EQ || c.op > PRS_OP_NOT_LIKE) return Internal(s);
  if (c.op == PRS_OP_IN || c.op == PRS_OP_NOT_IN) {
    for (NodeIndex item = c.right; item != PRS_NONE; item = s.tree.node(item).op.selectItem.next) {
      if (!s.tree.validNode(item) || s.tree.node(item).kind != PRS_NODE_SELECT_ITEM)
        return Internal(s);
      // Each list element is typed against the left side on its own, and no combined type is kept.
      // The element has been walked already, so a negative literal is a NUMBER by now and passes;
      // columns, NULL, aggregates and remaining arithmetic are refused.
      const NodeIndex e = s.tree.node(item).op.selectItem.expression;
      const std::uint16_t k = s.tree.node(e).kind;
      if (k == PRS_NODE_ARITHMETIC || k == PRS_NODE_AGGREGATE || k == PRS_NODE_COLUMN ||
          k == PRS_NODE_NULL)
        return Fail(s, SEM_MSG_IN_SIMPLE);
      if (MsgNumber rc =
              SEM_TypeOperands(s.arg, s.tree, c.left, e, c.op, nullptr, nullptr, nullptr, nullptr))
        return rc;
    }
  } else {
    const TreeNode& left = s.tree.node(c.left);
    std::int16_t vt = left.valueType, ct = left.columnType, scale = left.scale;
    std::uint32_t precision = left.precision;
    if (MsgNumber rc =
            SEM_TypeOperands(s.arg, s.tree, c.left, c.right, c.op, &vt, &ct, &precision, &scale))
      return rc;
    // `vt` was filled before the call, which is given the tree as well. The left node is read
    // again so that a type it received in the meantime counts in the tests below.
    if (vt == PRS_SQL_UNKNOWN) vt = s.tree.node(c.left).valueType;
    const bool like = c.op == PRS_OP_LIKE || c.op == PRS_OP_NOT_LIKE;
    // Binary values can only be tested for equal or not equal, and only up to SEM_MAX_KEY_BYTES.
    // LIKE and NOT LIKE need character operands.
    const bool binaryRefused = vt == PRS_SQL_BINARY && ((c.op != PRS_OP_EQ && c.op != PRS_OP_NE) ||
                                                        precision > SEM_MAX_KEY_BYTES);
    if ((like && vt != PRS_SQL_CHAR) || binaryRefused) {
      SEM_OperatorText(s.arg, c.op);
      return SQL_MSG_INVALID_OPERAND;
    }
  }
  SetTypes(s.tree.node(i), PRS_SQL_INTEGER, PRS_SQL_BIT, 1, 0);
  return SQL_MSG_OK;
}

MsgNumber AggregateRefused(Sem& s, std::uint16_t function) {
  SEM_AggregateText(s.arg, function);
  return SQL_MSG_INVALID_OPERAND;
}

// Types the aggregate from its function and argument, sizes its field, allocates the value block
// where one is needed and links the node into the SELECT. The argument must be finished first,
// because its type, precision, scale and flags are copied from its node.
MsgNumber FinishAggregate(Sem& s, NodeIndex i) {
  const PrsAggregate a = s.tree.node(i).op.aggregate;
  // COUNT(*) has no argument, so this stays zero-filled and no type test is applied to it.
  TreeNode argument{};
  if (a.function != PRS_AGG_COUNT_ALL) {
    if (!s.tree.validNode(a.argument)) return Internal(s);
    argument = s.tree.node(a.argument);
  }
  const std::int16_t avt = argument.valueType;
  std::int16_t vt = 0, ct = 0, scale = -1;
  std::uint32_t precision = 0;
  switch (a.function) {
    case PRS_AGG_AVG:
    case PRS_AGG_STDEV:
    case PRS_AGG_STDEVP:
    case PRS_AGG_VAR:
    case PRS_AGG_VARP:
      if (!IsNumberType(avt)) return AggregateRefused(s, a.function);
      // Averages and deviations are computed as DOUBLE whatever number type goes in, whereas SUM,
      // MAX and MIN keep the type, precision and scale of their argument.
      vt = ct = PRS_SQL_DOUBLE;
      precision = 15;
      break;
    case PRS_AGG_COUNT_ALL:
    case PRS_AGG_COUNT:
      vt = ct = PRS_SQL_INTEGER;
      precision = 10;
      scale = 0;
      break;
    case PRS_AGG_MAX:
    case PRS_AGG_MIN:
      if (avt == PRS_SQL_BINARY) return AggregateRefused(s, a.function);
      // MAX(?) has no type to lay a field out by.
      if (avt == PRS_SQL_UNKNOWN) return Fail(s, SQL_MSG_PARAM_TYPE);
      vt = avt;
      ct = argument.columnType;
      precision = argument.precision;
      scale = argument.scale;
      break;
    case PRS_AGG_SUM:
      if (!IsNumberType(avt)) return AggregateRefused(s, a.function);
      vt = avt;
      ct = argument.columnType;
      precision = argument.precision;
      scale = argument.scale;
      break;
    default:
      return Internal(s);
  }
  // The field length and the value block are related: the block is one byte longer. SUM over a
  // DECIMAL of precision 15 has length 17 and a block of 18, and MAX over CHAR of 20 has length 20
  // and a block of 21. Types handled by the default branch get a length but no block.
  std::uint32_t length = 0;
  bool block = false;
  switch (vt) {
    case PRS_SQL_CHAR:
      length = precision;
      block = true;
      break;
    case PRS_SQL_NUMERIC:
      if (ct == PRS_SQL_BIGINT) {
        length = precision + 1;
      } else if (ct == PRS_SQL_NUMERIC || ct == PRS_SQL_DECIMAL) {
        length = precision + 2;
      } else {
        return Internal(s);
      }
      block = true;
      break;
    default:
      if (!SEM_FieldLength(vt, precision, &length)) return Internal(s);
      break;
  }
  TreeNode& n = s.tree.node(i);
  SetTypes(n, vt, ct, precision, scale);
  if (a.function == PRS_AGG_COUNT_ALL) {
    CopyFlags(n, TreeNode{});
  } else {
    CopyFlags(n, argument);
  }
  n.op.aggregate.fieldLength = length;
  if (block && n.op.aggregate.valueBlock == PRS_NONE) {
    BlockIndex b = PRS_NONE;
    if (MsgNumber rc = NewBlock(s, std::uint64_t{length} + 1, &b)) return rc;
    s.tree.node(i).op.aggregate.valueBlock = b;
  }
  // Appended at the end of the SELECT's aggregate chain.
  const NodeIndex sel = SelectNode(s);
  if (sel == PRS_NONE) return Internal(s);
  s.tree.node(i).op.aggregate.nextAggregate = PRS_NONE;
  if (s.lastAggregate == PRS_NONE) {
    for (NodeIndex k = s.tree.node(sel).op.select.firstAggregate; k != PRS_NONE;
         k = s.tree.node(k).op.aggregate.nextAggregate)
      s.lastAggregate = k;
  }
  if (s.lastAggregate == PRS_NONE) {
    s.tree.node(sel).op.select.firstAggregate = i;
  } else {
    s.tree.node(s.lastAggregate).op.aggregate.nextAggregate = i;
  }
  s.lastAggregate = i;
  return SQL_MSG_OK;
}

// One pending node of the walk. Stage 0 means not started; higher stages tell which operands have
// been pushed, so the node can carry on when they are finished. `grouping` is kept per frame
// because it changes below an aggregate.
struct Frame {
  NodeIndex node;
  std::uint8_t stage;
  bool grouping;
};

// Analyses the expression or condition at `root` with an explicit stack.
MsgNumber Expr(Sem& s, NodeIndex root, bool grouping) {
  // Operands are pushed above their parent and finished before it, so the Finish functions can
  // rely on typed operands. A failure returns at once and leaves the remaining frames unprocessed.
  std::vector<Frame> stack;
  try {
    stack.push_back({root, 0, grouping});
    while (!stack.empty()) {
      // A copy, because push_back may move the vector's storage and would leave a reference to the
      // top frame dangling.
      const Frame f = stack.back();
      if (f.node <= 0 || !s.tree.validNode(f.node)) return Internal(s);
      // Only a frame that has not started may be skipped. A started one still has to reach its
      // last stage, where it is typed and marked.
      if (f.stage == 0 && s.isDone(f.node)) {
        stack.pop_back();
        continue;
      }
      const TreeNode& n = s.tree.node(f.node);
      switch (n.kind) {
        case PRS_NODE_BOOLEAN: {
          const PrsBoolean b = n.op.boolean;
          if (f.stage == 0) {
            stack.back().stage = 1;
            stack.push_back({b.left, 0, f.grouping});
          } else {
            if (b.op != PRS_OP_AND && b.op != PRS_OP_OR && b.op != PRS_OP_NOT) return Internal(s);
            SetTypes(s.tree.node(f.node), PRS_SQL_INTEGER, PRS_SQL_BIT, 1, 0);
            // The node can be marked before its right side is walked, since its type does not
            // depend on the operands. If the right side fails, the whole analysis fails with it.
            s.markDone(f.node);
            stack.pop_back();
            // The right operand takes this frame's place: a chain of
            // BOOLEAN nodes on the right keeps the stack flat.
            if (b.op != PRS_OP_NOT) {
              if (b.right == PRS_NONE) return Internal(s);
              stack.push_back({b.right, 0, f.grouping});
            }
          }
          break;
        }
        case PRS_NODE_COMPARISON: {
          const PrsComparison c = n.op.comparison;
          if (f.stage == 0) {
            stack.back().stage = 1;
            stack.push_back({c.left, 0, f.grouping});
          } else if (f.stage == 1) {
            stack.back().stage = 2;
            if (c.op == PRS_OP_IN || c.op == PRS_OP_NOT_IN) {
              std::vector<NodeIndex> items;
              for (NodeIndex item = c.right; item != PRS_NONE;) {
                if (!s.tree.validNode(item) || s.tree.node(item).kind != PRS_NODE_SELECT_ITEM)
                  return Internal(s);
                items.push_back(s.tree.node(item).op.selectItem.expression);
                item = s.tree.node(item).op.selectItem.next;
              }
              // Pushed in reverse so that the elements are taken off in the order they were
              // written. With several bad elements, the first one in the text is the one reported.
              for (std::size_t k = items.size(); k-- > 0;)
                stack.push_back({items[k], 0, f.grouping});
            } else {
              stack.push_back({c.right, 0, f.grouping});
            }
          } else {
            if (MsgNumber rc = FinishComparison(s, f.node)) return rc;
            s.markDone(f.node);
            stack.pop_back();
          }
          break;
        }
        case PRS_NODE_ARITHMETIC: {
          const PrsArithmetic a = n.op.arithmetic;
          if (f.stage == 0) {
            stack.back().stage = 1;
            stack.push_back({a.left, 0, f.grouping});
          } else if (f.stage == 1) {
            stack.back().stage = 2;
            // Negation has no right operand. Its frame goes on to stage 2 without pushing anything
            // and is finished on the next round.
            if (a.right != PRS_NONE) stack.push_back({a.right, 0, f.grouping});
          } else {
            if (MsgNumber rc = FinishArithmetic(s, f.node)) return rc;
            s.markDone(f.node);
            stack.pop_back();
          }
          break;
        }
        case PRS_NODE_AGGREGATE: {
          const PrsAggregate a = n.op.aggregate;
          if (f.stage == 0) {
            // Grouping is false for WHERE, UPDATE, DELETE, INSERT and the inside of another
            // aggregate, so COUNT and its kind are refused in those places, with the function's
            // text as the argument.
            if (!f.grouping) {
              SEM_AggregateText(s.arg, a.function);
              return SEM_MSG_AGGREGATE_PLACE;
            }
            if (s.kind != PRS_NODE_SELECT) return Internal(s);
            stack.back().stage = 1;
            // The argument is outside the grouping context: an aggregate
            // inside an aggregate is refused there.
            if (a.argument != PRS_NONE) stack.push_back({a.argument, 0, false});
          } else {
            if (MsgNumber rc = FinishAggregate(s, f.node)) return rc;
            s.markDone(f.node);
            stack.pop_back();
          }
          break;
        }
        case PRS_NODE_COLUMN:
          if (MsgNumber rc = ResolveReference(s, f.node, f.grouping)) return rc;
          s.markDone(f.node);
          stack.pop_back();
          break;
        default:
          if (MsgNumber rc = TypeLeaf(s, f.node)) return rc;
          s.markDone(f.node);
          stack.pop_back();
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    return Fail(s, SQL_MSG_MEMORY);
  }
  return SQL_MSG_OK;
}

// ---- Statements ------------------------------------------------------------------------------

MsgNumber AnalyzeCreate(Sem& s, NodeIndex i) {
  const PrsCreate create = s.tree.node(i).op.create;
  if (MsgNumber rc = CheckTableName(s, s.tree.text(create.tableName))) return rc;
  IsamSession* session = s.session();
  // Without a session the built-in type table and its row count are used instead, so the statement
  // can still be checked.
  const SqlTypeInfo* rows = session != nullptr ? session->type_table : ISAM_TypeTable;
  const std::uint16_t rowCount = session != nullptr ? session->type_count : ISAM_TYPE_ROWS;
  const std::uint16_t maxName = ISAM_MaxColumnNameLen(session);
  for (NodeIndex d = create.firstColumnDef; d != PRS_NONE;) {
    if (!s.tree.validNode(d) || s.tree.node(d).kind != PRS_NODE_COLUMN_DEF) return Internal(s);
    PrsColumnDef& def = s.tree.node(d).op.columnDef;
    const char* name = s.tree.text(def.name);
    if (std::strlen(name) > maxName) return Fail(s, SEM_MSG_INVALID_COLUMN_NAME, name);
    const char* typeName = s.tree.text(def.typeName);
    std::uint16_t row = PRS_TYPE_ROW_NONE;
    for (std::uint16_t r = 0; rows != nullptr && r < rowCount; ++r) {
      // Rows marked unusable or without a name are passed over, and the first remaining row with
      // the right name wins.
      if (rows[r].usable != 0 && rows[r].type_name != nullptr &&
          LEX_EqualNoCase(rows[r].type_name, typeName)) {
        row = r;
        break;
      }
    }
    if (row == PRS_TYPE_ROW_NONE) return Fail(s, SEM_MSG_NO_SUCH_TYPE, typeName);
    // The number of parameters a type expects is read from its parameter text: none when the
    // pointer is null, otherwise one more than the commas. "precision,scale" has one comma and
    // asks for two. The definition must give exactly that many.
    unsigned wanted = 0;
    if (const char* params = rows[row].create_params) {
      wanted = 1;
      for (const char* p = params; *p != '\0'; ++p) {
        if (*p == ',') ++wanted;
      }
    }
    if (def.paramCount != wanted) return Fail(s, SEM_MSG_TYPE_PARAMS, typeName);
    def.typeRow = row;
    d = def.next;
  }
  return SQL_MSG_OK;
}

// Builds the INSERT column list from the table: every column the client can
// store, in table order. FlowFilter columns are not stored values (a write
// of one sets a filter, and a Date-based one refuses the text the executor
// hands it), so a VALUES list without column names covers the others only.
MsgNumber BuildInsertColumns(Sem& s, NodeIndex insert) {
  const NodeIndex t = s.tree.node(insert).op.insert.table;
  const IsamTable* it = s.tree.node(t).op.table.table;
  NodeIndex first = PRS_NONE;
  NodeIndex last = PRS_NONE;
  const std::uint32_t count = it->columns != nullptr ? it->column_count : 0;
  for (std::uint32_t k = 0; k < count && k < PRS_COLUMN_INDEX_NONE; ++k) {
    if (it->columns[k].flow_filter != 0) continue;
    const BlockIndex name = PRS_NewString(s.tree, it->columns[k].name);
    if (name == PRS_NONE) return Fail(s, SQL_MSG_MEMORY);
    NodeIndex c = PRS_NONE;
    if (MsgNumber rc = NewColumn(s, s.tree.node(t).op.table.correlation, name, &c)) return rc;
    if (MsgNumber rc = ApplyColumn(s, c, t, static_cast<long>(k))) return rc;
    NodeIndex item = PRS_NONE;
    if (MsgNumber rc = NewNode(s, PRS_NODE_INSERT_COLUMN, &item)) return rc;
    s.tree.node(item).op.insertColumn.column = c;
    s.tree.node(item).op.insertColumn.next = PRS_NONE;
    if (last == PRS_NONE) {
      first = item;
    } else {
      s.tree.node(last).op.insertColumn.next = item;
    }
    last = item;
  }
  // The list is attached only when it is complete, so a failure on the way leaves the statement
  // without a partly built column list.
  s.tree.node(insert).op.insert.columns = first;
  return SQL_MSG_OK;
}

MsgNumber AnalyzeInsert(Sem& s, NodeIndex i) {
  // Set before anything else because ResolveReference searches this table for the columns of an
  // INSERT.
  s.table = s.tree.node(i).op.insert.table;
  if (MsgNumber rc = OpenTable(s, s.table)) return rc;
  if (s.tree.node(i).op.insert.columns == PRS_NONE) {
    if (MsgNumber rc = BuildInsertColumns(s, i)) return rc;
  }
  std::vector<NodeIndex> columns;
  std::vector<const char*> names;
  for (NodeIndex c = s.tree.node(i).op.insert.columns; c != PRS_NONE;) {
    if (!s.tree.validNode(c) || s.tree.node(c).kind != PRS_NODE_INSERT_COLUMN) return Internal(s);
    const NodeIndex column = s.tree.node(c).op.insertColumn.column;
    if (!s.tree.validNode(column) || s.tree.node(column).kind != PRS_NODE_COLUMN)
      return Internal(s);
    // Columns built from the table go through the same walk as written ones. It looks them up by
    // name and gives them their value blocks.
    if (MsgNumber rc = Expr(s, column, false)) return rc;
    columns.push_back(column);
    names.push_back(s.tree.text(s.tree.node(column).op.column.name));
    c = s.tree.node(c).op.insertColumn.next;
  }
  const long repeated = FirstRepeated(names, s.cs);
  if (repeated >= 0)
    return Fail(s, SEM_MSG_COLUMN_TWICE, names[static_cast<std::size_t>(repeated)]);

  std::vector<NodeIndex> values;
  for (NodeIndex v = s.tree.node(i).op.insert.values; v != PRS_NONE;) {
    if (!s.tree.validNode(v) || s.tree.node(v).kind != PRS_NODE_SELECT_ITEM) return Internal(s);
    const NodeIndex e = s.tree.node(v).op.selectItem.expression;
    if (MsgNumber rc = Expr(s, e, false)) return rc;
    // The expression index is paired with its column only after the walk, so the kind test below
    // sees the folded form: -5 has become a NUMBER there, while 2 + 3 is still arithmetic and is
    // refused.
    values.push_back(s.tree.node(v).op.selectItem.expression);
    v = s.tree.node(v).op.selectItem.next;
  }
  // Stops at the shorter of the two lists. The count is compared only afterwards, so a wrong value
  // among the pairs is reported before a missing or surplus one.
  for (std::size_t k = 0; k < values.size() && k < columns.size(); ++k) {
    const std::uint16_t kind = s.tree.node(values[k]).kind;
    if (kind == PRS_NODE_ARITHMETIC || kind == PRS_NODE_AGGREGATE || kind == PRS_NODE_COLUMN)
      return Fail(s, SEM_MSG_INSERT_SIMPLE);
    if (MsgNumber rc = SEM_TypeOperands(s.arg, s.tree, columns[k], values[k], PRS_OP_ASSIGN,
                                        nullptr, nullptr, nullptr, nullptr))
      return rc;
  }
  if (values.size() != columns.size()) return Fail(s, SEM_MSG_INSERT_COUNT);
  return SQL_MSG_OK;
}

MsgNumber AnalyzeUpdate(Sem& s, NodeIndex i) {
  s.table = s.tree.node(i).op.update.table;
  if (MsgNumber rc = OpenTable(s, s.table)) return rc;
  for (NodeIndex a = s.tree.node(i).op.update.firstAssignment; a != PRS_NONE;) {
    if (!s.tree.validNode(a) || s.tree.node(a).kind != PRS_NODE_ASSIGNMENT) return Internal(s);
    const PrsAssignment as = s.tree.node(a).op.assignment;
    // Both sides are resolved before they are typed against each other, since assignment needs the
    // column's type as well as the value's. Unlike in VALUES, the value may be arithmetic or
    // another column of the same table.
    if (MsgNumber rc = Expr(s, as.column, false)) return rc;
    if (MsgNumber rc = Expr(s, as.value, false)) return rc;
    if (MsgNumber rc = SEM_TypeOperands(s.arg, s.tree, as.column, as.value, PRS_OP_ASSIGN, nullptr,
                                        nullptr, nullptr, nullptr))
      return rc;
    a = as.next;
  }
  const NodeIndex where = s.tree.node(i).op.update.where;
  return where != PRS_NONE ? Expr(s, where, false) : SQL_MSG_OK;
}

MsgNumber AnalyzeDelete(Sem& s, NodeIndex i) {
  s.table = s.tree.node(i).op.del.table;
  if (MsgNumber rc = OpenTable(s, s.table)) return rc;
  const NodeIndex where = s.tree.node(i).op.del.where;
  return where != PRS_NONE ? Expr(s, where, false) : SQL_MSG_OK;
}

// ---- SELECT ------------------------------------------------------------------------------------

// One select item per column of TABLE node `t`, chained from *first to *last.
MsgNumber ColumnItems(Sem& s, NodeIndex t, NodeIndex* first, NodeIndex* last) {
  *first = *last = PRS_NONE;
  const IsamTable* it = s.tree.node(t).op.table.table;
  const std::uint32_t count = it->columns != nullptr ? it->column_count : 0;
  for (std::uint32_t k = 0; k < count && k < PRS_COLUMN_INDEX_NONE; ++k) {
    const BlockIndex name = PRS_NewString(s.tree, it->columns[k].name);
    if (name == PRS_NONE) return Fail(s, SQL_MSG_MEMORY);
    NodeIndex c = PRS_NONE;
    if (MsgNumber rc = NewColumn(s, s.tree.node(t).op.table.correlation, name, &c)) return rc;
    NodeIndex item = PRS_NONE;
    if (MsgNumber rc = NewNode(s, PRS_NODE_SELECT_ITEM, &item)) return rc;
    PrsSelectItem& si = s.tree.node(item).op.selectItem;
    si.expression = c;
    si.alias = PRS_NONE;
    si.next = PRS_NONE;
    if (*last == PRS_NONE) {
      *first = item;
    } else {
      s.tree.node(*last).op.selectItem.next = item;
    }
    *last = item;
  }
  return SQL_MSG_OK;
}

MsgNumber ExpandStars(Sem& s, NodeIndex sel, const std::vector<NodeIndex>& tables) {
  // A missing select list stands for a plain "*". The columns of all tables are joined in FROM
  // order, so FROM A, B gives those of A and then those of B.
  if (s.tree.node(sel).op.select.selectList == PRS_NONE) {
    NodeIndex first = PRS_NONE;
    NodeIndex last = PRS_NONE;
    for (NodeIndex t : tables) {
      NodeIndex f = PRS_NONE, l = PRS_NONE;
      if (MsgNumber rc = ColumnItems(s, t, &f, &l)) return rc;
      if (f == PRS_NONE) continue;
      if (last == PRS_NONE) {
        first = f;
      } else {
        s.tree.node(last).op.selectItem.next = f;
      }
      last = l;
    }
    s.tree.node(sel).op.select.selectList = first;
    return SQL_MSG_OK;
  }
  NodeIndex previous = PRS_NONE;
  for (NodeIndex item = s.tree.node(sel).op.select.selectList; item != PRS_NONE;) {
    if (!s.tree.validNode(item) || s.tree.node(item).kind != PRS_NODE_SELECT_ITEM)
      return Internal(s);
    const NodeIndex e = s.tree.node(item).op.selectItem.expression;
    const NodeIndex next = s.tree.node(item).op.selectItem.next;
    if (!s.tree.validNode(e)) return Internal(s);
    const TreeNode& en = s.tree.node(e);
    // Only a column without a name is a "T.*"; other items keep their place and become the point
    // after which the next expansion is linked.
    if (en.kind != PRS_NODE_COLUMN || en.op.column.name != PRS_NONE) {
      previous = item;
      item = next;
      continue;
    }
    // Copied out because ColumnItems adds nodes and blocks to the tree while this text is still
    // needed.
    const std::string qualifier = s.tree.text(en.op.column.qualifier);
    NodeIndex table = PRS_NONE;
    for (NodeIndex t : tables) {
      if (qualifier == Correlation(s, t)) {
        table = t;
        break;
      }
    }
    if (table == PRS_NONE) return Fail(s, SEM_MSG_TABLE_NOT_FOUND, qualifier);
    NodeIndex first = PRS_NONE, last = PRS_NONE;
    if (MsgNumber rc = ColumnItems(s, table, &first, &last)) return rc;
    // The columns take the star's place; a table without columns drops it.
    if (first == PRS_NONE) {
      first = next;
    } else {
      s.tree.node(last).op.selectItem.next = next;
    }
    if (previous == PRS_NONE) {
      s.tree.node(sel).op.select.selectList = first;
    } else {
      s.tree.node(previous).op.selectItem.next = first;
    }
    // For SELECT A.x, B.*, A.y with B holding p and q, the star is replaced and the list becomes
    // A.x, B.p, B.q, A.y. `previous` moves on to B.q so that a later star is linked after it. If
    // nothing was inserted it stays where it was.
    if (last != PRS_NONE) previous = last;
    item = next;
  }
  return SQL_MSG_OK;
}

MsgNumber AnalyzeOrderBy(Sem& s, NodeIndex sel, bool grouping) {
  // The items are gathered after stars have been expanded, so ordinals count the real columns:
  // SELECT * over a table of five columns accepts ORDER BY 5 and refuses ORDER BY 6.
  std::vector<NodeIndex> items;
  for (NodeIndex k = s.tree.node(sel).op.select.selectList; k != PRS_NONE;
       k = s.tree.node(k).op.selectItem.next)
    items.push_back(k);
  for (NodeIndex o = s.tree.node(sel).op.select.orderBy; o != PRS_NONE;) {
    if (!s.tree.validNode(o) || s.tree.node(o).kind != PRS_NODE_ORDER_ITEM) return Internal(s);
    const NodeIndex item = s.tree.node(o).op.orderItem.item;
    if (!s.tree.validNode(item)) return Internal(s);
    if (s.tree.node(item).kind == PRS_NODE_NUMBER) {
      // The whole ordinal counts: 65537 is not column 1.
      const double n = s.tree.node(item).op.number.value;
      // Written as a negated comparison so that a value that is not a number is refused along with
      // 0 and negatives. The bounds must hold before the cast and the index below.
      if (!(n >= 1.0) || n > static_cast<double>(items.size()))
        return Fail(s, SEM_MSG_ORDINAL_TOO_LARGE);
      const NodeIndex target =
          s.tree.node(items[static_cast<std::size_t>(n) - 1]).op.selectItem.expression;
      const TreeNode& tn = s.tree.node(target);
      if (tn.kind != PRS_NODE_COLUMN || tn.op.column.name == PRS_NONE)
        return Fail(s, SEM_MSG_ORDER_EXPRESSION);
      const BlockIndex qualifier = tn.op.column.qualifier;
      const BlockIndex name = tn.op.column.name;
      TreeNode column{};
      column.kind = PRS_NODE_COLUMN;
      column.scale = -1;
      column.nullFlag = 1;
      column.op.column.qualifier = qualifier;
      column.op.column.name = name;
      column.op.column.table = nullptr;
      column.op.column.columnIndex = PRS_COLUMN_INDEX_NONE;
      column.op.column.valueBlock = PRS_NONE;
      // The NUMBER node is overwritten by a column with the same qualifier and name as the select
      // item, so the order item keeps its link. The walk that follows resolves it like a column
      // written by hand, including the grouping rule.
      s.tree.node(item) = column;
    }
    if (MsgNumber rc = Expr(s, item, grouping)) return rc;
    o = s.tree.node(o).op.orderItem.next;
  }
  return SQL_MSG_OK;
}

// Appends each GROUP BY column not already ordered by to the ORDER BY list.
MsgNumber AppendGroupColumns(Sem& s, NodeIndex sel, bool grouping) {
  NodeIndex last = PRS_NONE;
  for (NodeIndex o = s.tree.node(sel).op.select.orderBy; o != PRS_NONE;
       o = s.tree.node(o).op.orderItem.next)
    last = o;
  for (NodeIndex g = s.tree.node(sel).op.select.groupBy; g != PRS_NONE;
       g = s.tree.node(g).op.groupItem.next) {
    const PrsColumn gc = s.tree.node(s.tree.node(g).op.groupItem.column).op.column;
    bool ordered = false;
    // The search starts from the head each time, so it also sees items appended in earlier rounds.
    // It compares resolved names, which is why AnalyzeOrderBy has to run before this function.
    for (NodeIndex o = s.tree.node(sel).op.select.orderBy; o != PRS_NONE && !ordered;
         o = s.tree.node(o).op.orderItem.next) {
      const TreeNode& on = s.tree.node(s.tree.node(o).op.orderItem.item);
      ordered = on.kind == PRS_NODE_COLUMN &&
                NameEq(s.tree.text(on.op.column.qualifier), s.tree.text(gc.qualifier), s.cs) &&
                NameEq(s.tree.text(on.op.column.name), s.tree.text(gc.name), s.cs);
    }
    if (ordered) continue;
    NodeIndex c = PRS_NONE;
    if (MsgNumber rc = NewColumn(s, gc.qualifier, gc.name, &c)) return rc;
    NodeIndex item = PRS_NONE;
    if (MsgNumber rc = NewNode(s, PRS_NODE_ORDER_ITEM, &item)) return rc;
    PrsOrderItem& oi = s.tree.node(item).op.orderItem;
    oi.item = c;
    oi.descending = 0;
    oi.next = PRS_NONE;
    if (last == PRS_NONE) {
      s.tree.node(sel).op.select.orderBy = item;
    } else {
      s.tree.node(last).op.orderItem.next = item;
    }
    last = item;
    // Resolved straight away, so that its qualifier is settled when the next GROUP BY column is
    // compared with it.
    if (MsgNumber rc = Expr(s, c, grouping)) return rc;
  }
  return SQL_MSG_OK;
}

// Runs the steps of a SELECT in an order they depend on: columns need open tables, grouped
// references need resolved and laid out GROUP BY columns, ordinals need expanded stars, and the
// result layout needs all expressions typed. Moving a step ahead of one it relies on makes lookups
// fail or copies values that are not set yet.
MsgNumber AnalyzeSelect(Sem& s, NodeIndex sel) {
  // 1. FROM, then GROUP BY.
  s.from.clear();
  if (MsgNumber rc = FromTables(s, s.tree.node(sel).op.select.fromList, s.from)) return rc;
  const std::vector<NodeIndex>& tables = s.from;
  if (tables.empty()) return Internal(s);
  for (NodeIndex t : tables) {
    if (MsgNumber rc = OpenTable(s, t)) return rc;
  }
  {
    // Names must differ for qualified references to mean one table. FROM Customer, Customer is
    // refused, while FROM Customer A, Customer B is accepted.
    std::vector<const char*> names;
    for (NodeIndex t : tables) names.push_back(Correlation(s, t));
    const long repeated = FirstRepeated(names, s.cs);
    if (repeated >= 0)
      return Fail(s, SEM_MSG_ALIAS_TWICE, names[static_cast<std::size_t>(repeated)]);
  }
  for (NodeIndex g = s.tree.node(sel).op.select.groupBy; g != PRS_NONE;) {
    if (!s.tree.validNode(g) || s.tree.node(g).kind != PRS_NODE_GROUP_ITEM) return Internal(s);
    const NodeIndex c = s.tree.node(g).op.groupItem.column;
    if (!s.tree.validNode(c) || s.tree.node(c).kind != PRS_NODE_COLUMN) return Internal(s);
    // Walked outside the grouping context, since these columns define the groups and cannot be
    // looked up among themselves.
    if (MsgNumber rc = Expr(s, c, false)) return rc;
    g = s.tree.node(g).op.groupItem.next;
  }

  // 2. The grouping context.
  bool grouping = false;
  if (s.tree.node(sel).op.select.groupBy == PRS_NONE) {
    // An aggregate in the select list turns the whole result into one group, and HAVING is then
    // accepted without GROUP BY. If there is neither, HAVING has nothing to apply to and is
    // refused.
    if (SEM_HasAggregate(s.tree, s.tree.node(sel).op.select.selectList)) {
      s.tree.node(sel).op.select.aggregatesWithoutGroupBy = 1;
      grouping = true;
    } else if (s.tree.node(sel).op.select.having != PRS_NONE) {
      return Fail(s, SEM_MSG_HAVING_NO_GROUP);
    }
  } else {
    // A plain "*" is refused together with GROUP BY. A "T.*" passes this test and is expanded
    // later, and then each of its columns must be in the GROUP BY list.
    if (s.tree.node(sel).op.select.selectList == PRS_NONE) return Fail(s, SEM_MSG_STAR_GROUP_BY);
    if (MsgNumber rc = SEM_LayoutGroupBy(s.arg, s.tree, sel)) return rc;
    grouping = true;
  }

  // 3. Stars; 4. ORDER BY; 5. GROUP BY columns appended to ORDER BY.
  if (MsgNumber rc = ExpandStars(s, sel, tables)) return rc;
  if (MsgNumber rc = AnalyzeOrderBy(s, sel, grouping)) return rc;
  if (MsgNumber rc = AppendGroupColumns(s, sel, grouping)) return rc;

  // 6. Select list and HAVING in the grouping context, WHERE outside it.
  for (NodeIndex k = s.tree.node(sel).op.select.selectList; k != PRS_NONE;) {
    if (!s.tree.validNode(k) || s.tree.node(k).kind != PRS_NODE_SELECT_ITEM) return Internal(s);
    if (MsgNumber rc = Expr(s, s.tree.node(k).op.selectItem.expression, grouping)) return rc;
    k = s.tree.node(k).op.selectItem.next;
  }
  if (s.tree.node(sel).op.select.having != PRS_NONE) {
    if (MsgNumber rc = Expr(s, s.tree.node(sel).op.select.having, grouping)) return rc;
  }
  if (s.tree.node(sel).op.select.where != PRS_NONE) {
    // WHERE picks single rows before they are grouped, so it may use ungrouped columns but no
    // aggregates.
    if (MsgNumber rc = Expr(s, s.tree.node(sel).op.select.where, false)) return rc;
  }

  // 7. The result record and its sort specifications.
  return SEM_LayoutResult(s.arg, s.tree, sel);
}

MsgNumber AnalyzeStatement(Sem& s, NodeIndex i) {
  // Index 0 is not accepted as a statement; SEM_Analyze uses it to ask for the tree's own
  // statement.
  if (!s.tree.validNode(i) || i == 0) return Internal(s);
  s.statement = i;
  s.kind = s.tree.node(i).kind;
  switch (s.kind) {
    case PRS_NODE_CREATE:
      return AnalyzeCreate(s, i);
    case PRS_NODE_DROP:
      // DROP is checked for the length of the name only. Whether the table exists is not looked at
      // in this pass.
      return CheckTableName(s, s.tree.text(s.tree.node(i).op.drop.tableName));
    case PRS_NODE_SELECT:
      return AnalyzeSelect(s, i);
    case PRS_NODE_INSERT:
      return AnalyzeInsert(s, i);
    case PRS_NODE_DELETE:
      return AnalyzeDelete(s, i);
    case PRS_NODE_UPDATE:
      return AnalyzeUpdate(s, i);
    case PRS_NODE_WRAPPER:
      // The wrapper node alone is not a statement that can be analysed, so the message lists the
      // words that could stand in its place.
      return Fail(s, SQL_MSG_TOKEN_EXPECTED, "CREATE, DROP, SELECT, INSERT, UPDATE, or DELETE");
    default:
      return Internal(s);
  }
}

// Binds the context to the statement of the tree, for an analysis that
// starts below it.
void BindStatement(Sem& s) {
  const NodeIndex i = s.tree.header().statement;
  if (!s.tree.validNode(i) || i == 0) return;
  s.statement = i;
  s.kind = s.tree.node(i).kind;
  if (s.kind == PRS_NODE_SELECT) FromTables(s, s.tree.node(i).op.select.fromList, s.from);
  if (s.kind == PRS_NODE_INSERT) s.table = s.tree.node(i).op.insert.table;
  if (s.kind == PRS_NODE_DELETE) s.table = s.tree.node(i).op.del.table;
  if (s.kind == PRS_NODE_UPDATE) s.table = s.tree.node(i).op.update.table;
}

}  // namespace

void SEM_AggregateText(MsgArgument& arg, std::uint16_t function) {
  arg.set(PRS_AggregateText(function));
}

MsgNumber SEM_Analyze(MsgArgument& arg, ParseTree& tree, NodeIndex node, bool grouping,
                      bool caseSensitive) {
  arg.clear();
  Sem s(arg, tree, caseSensitive);
  try {
    // Node 0 means the statement named in the tree header. `grouping` matters only for the
    // expression branch below, because a SELECT works out its own grouping.
    if (node == 0) return AnalyzeStatement(s, tree.header().statement);
    if (!tree.validNode(node)) return Internal(s);
    switch (tree.node(node).kind) {
      case PRS_NODE_CREATE:
      case PRS_NODE_DROP:
      case PRS_NODE_SELECT:
      case PRS_NODE_INSERT:
      case PRS_NODE_DELETE:
      case PRS_NODE_UPDATE:
      case PRS_NODE_WRAPPER:
        return AnalyzeStatement(s, node);
      default:
        BindStatement(s);
        return Expr(s, node, grouping);
    }
  } catch (const std::bad_alloc&) {
    return Fail(s, SQL_MSG_MEMORY);
  }
}

MsgNumber SEM_ResolveColumn(MsgArgument& arg, ParseTree& tree, bool caseSensitive, NodeIndex column,
                            NodeIndex table) {
  // Resolves against the one given table and needs no statement, so ambiguity between tables and
  // grouping are not considered. The table must be open already, and the column gets its type and
  // position but no value block.
  Sem s(arg, tree, caseSensitive);
  if (!tree.validNode(column) || tree.node(column).kind != PRS_NODE_COLUMN ||
      !tree.validNode(table) || tree.node(table).kind != PRS_NODE_TABLE)
    return Internal(s);
  const long index = MatchColumn(s, tree.node(column).op.column, table);
  if (index < 0)
    return Fail(s, SEM_MSG_COLUMN_NOT_FOUND, ColumnText(s, tree.node(column).op.column));
  return ApplyColumn(s, column, table, index);
}

MsgNumber SEM_BuildSortSpecs(MsgArgument& arg, ParseTree& tree, NodeIndex select,
                             bool caseSensitive) {
  arg.clear();
  Sem s(arg, tree, caseSensitive);
  if (!tree.validNode(select) || tree.node(select).kind != PRS_NODE_SELECT) return Internal(s);
  s.statement = select;
  s.kind = PRS_NODE_SELECT;
  try {
    // The sort specifications come out of the last step, SEM_LayoutResult, which needs the earlier
    // steps, so the whole SELECT is analysed here.
    return AnalyzeSelect(s, select);
  } catch (const std::bad_alloc&) {
    return Fail(s, SQL_MSG_MEMORY);
  }
}

// Looks through a chain of select items and through arithmetic, and stops at the first aggregate.
// Other kinds are not searched further, so a comparison or condition gives false whatever it
// contains. Nothing in the tree is changed, and it can run before the select list is typed.
bool SEM_HasAggregate(const ParseTree& tree, NodeIndex expression) {
  std::vector<NodeIndex> stack;
  try {
    stack.push_back(expression);
    while (!stack.empty()) {
      const NodeIndex i = stack.back();
      stack.pop_back();
      // Links are pushed without a test, so the end of a chain and a missing right operand arrive
      // here and are dropped. An empty select list passed as PRS_NONE gives false in the same way.
      if (i <= 0 || !tree.validNode(i)) continue;
      const TreeNode& n = tree.node(i);
      switch (n.kind) {
        case PRS_NODE_AGGREGATE:
          return true;
        case PRS_NODE_SELECT_ITEM:
          stack.push_back(n.op.selectItem.next);
          stack.push_back(n.op.selectItem.expression);
          break;
        case PRS_NODE_ARITHMETIC:
          stack.push_back(n.op.arithmetic.right);
          stack.push_back(n.op.arithmetic.left);
          break;
        default:
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return false;
}

}  // namespace sql
