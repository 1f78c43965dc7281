// parse_tree.cpp: node and block allocation of the parse tree, the walk that
// closes the tables a tree holds open, and freeing.
//
// The node array is a std::vector whose logical capacity is kept in the
// header. It starts at 16 slots (header included) and doubles when the next
// node would reach the capacity, so that large statements do not copy the
// array once per 16 nodes. Blocks are separate allocations; the directory
// starts with 1000 entries and grows by 1000.
#include "sql/parse_tree.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "sql/isam.h"

namespace sql {

namespace {

// Counts slot 0, the header, so 15 nodes fit before PRS_NewNode doubles the array to 32 for index
// 16.
constexpr std::uint32_t kInitialNodes = 16;
constexpr std::uint32_t kDirectoryStep = 1000;
// A bound far above any real statement, so that indexes stay positive 32-bit
// numbers and a hostile text cannot make the array grow without limit.
constexpr std::uint32_t kMaxNodes = 1u << 22;
constexpr std::uint32_t kMaxBlocks = 1u << 22;

// Indexed by the operator code, so the order must follow the PRS_OP_ values; the static_assert
// checks only the number of entries. The text "-" stands at both 11 and 13 because two codes share
// it.
const char* const kOperatorTexts[] = {
    "<assignment>", "=", "<>", "<=", "<", ">=", ">",   "IN",  "NOT IN", "LIKE",
    "NOT LIKE",     "-", "+",  "-",  "*", "/",  "NOT", "AND", "OR",
};
static_assert(sizeof(kOperatorTexts) / sizeof(kOperatorTexts[0]) == PRS_OP_LAST + 1);

const char* const kAggregateTexts[] = {
    "", "AVG", "COUNT", "MAX", "MIN", "SUM", "STDEV", "STDEVP", "VAR", "VARP", "COUNT()",
};
static_assert(sizeof(kAggregateTexts) / sizeof(kAggregateTexts[0]) == PRS_AGG_LAST + 1);

// The node links of one node, in the order the close walk follows them.
int Links(const TreeNode& n, const PrsHeader& header, NodeIndex out[8]) {
  // Tells the walk in SEM_CloseTables where to go from a node. The kind is tested before an
  // operand is read, as it says which member of op applies. PRS_NODE_SELECT has the most links, 7,
  // so out[8] is large enough; a kind with more than 8 would need this array and the walk's
  // enlarged.
  int k = 0;
  auto add = [&](NodeIndex i) {
    if (i != PRS_NONE) out[k++] = i;
  };
  const PrsOperands& o = n.op;
  switch (n.kind) {
    case PRS_NODE_STATEMENT:
      add(o.header.statement);
      // The parameter chain is followed only once the header says it was appended; until then
      // firstParameter and the next fields are left alone.
      if (header.parametersAppended != 0) add(o.header.firstParameter);
      break;
    case PRS_NODE_CREATE:
      add(o.create.firstColumnDef);
      break;
    case PRS_NODE_SELECT:
      add(o.select.selectList);
      add(o.select.fromList);
      add(o.select.where);
      add(o.select.groupBy);
      add(o.select.having);
      add(o.select.orderBy);
      add(o.select.firstAggregate);
      break;
    case PRS_NODE_INSERT:
      add(o.insert.table);
      add(o.insert.columns);
      add(o.insert.values);
      break;
    case PRS_NODE_DELETE:
      add(o.del.table);
      add(o.del.where);
      break;
    case PRS_NODE_UPDATE:
      add(o.update.table);
      add(o.update.firstAssignment);
      add(o.update.where);
      break;
    case PRS_NODE_TABLE_ENTRY:
      add(o.tableEntry.table);
      add(o.tableEntry.next);
      break;
    case PRS_NODE_SELECT_ITEM:
      add(o.selectItem.expression);
      add(o.selectItem.next);
      break;
    case PRS_NODE_INSERT_COLUMN:
      add(o.insertColumn.column);
      add(o.insertColumn.next);
      break;
    case PRS_NODE_ORDER_ITEM:
      add(o.orderItem.item);
      add(o.orderItem.next);
      break;
    case PRS_NODE_GROUP_ITEM:
      add(o.groupItem.column);
      add(o.groupItem.next);
      break;
    case PRS_NODE_ASSIGNMENT:
      add(o.assignment.column);
      add(o.assignment.value);
      add(o.assignment.next);
      break;
    case PRS_NODE_COLUMN_DEF:
      add(o.columnDef.next);
      break;
    case PRS_NODE_BOOLEAN:
      add(o.boolean.left);
      add(o.boolean.right);
      break;
    case PRS_NODE_COMPARISON:
      add(o.comparison.left);
      add(o.comparison.right);
      break;
    case PRS_NODE_ARITHMETIC:
      add(o.arithmetic.left);
      add(o.arithmetic.right);
      break;
    case PRS_NODE_AGGREGATE:
      add(o.aggregate.argument);
      add(o.aggregate.nextAggregate);
      break;
    case PRS_NODE_PARAMETER:
      if (header.parametersAppended != 0) add(o.parameter.next);
      break;
    // Kinds without a case, PRS_NODE_TABLE among them, give no links and end the walk there. A new
    // kind that has links needs a case above, or the tables below it are not reached.
    default:
      break;
  }
  return k;
}

}  // namespace

const char* PRS_OperatorText(std::uint16_t op) {
  return op <= PRS_OP_LAST ? kOperatorTexts[op] : "";
}

// Gives the comparison that holds after the two sides change places: a <= b becomes b >= a, which
// is not the negation a > b. Other codes come back unchanged, = and <> because they are symmetric,
// so the result does not tell whether the sides may be swapped at all.
std::uint16_t PRS_MirrorOperator(std::uint16_t op) {
  switch (op) {
    case PRS_OP_LE:
      return PRS_OP_GE;
    case PRS_OP_LT:
      return PRS_OP_GT;
    case PRS_OP_GE:
      return PRS_OP_LE;
    case PRS_OP_GT:
      return PRS_OP_LT;
    default:
      return op;
  }
}

bool PRS_IsValueKind(std::uint16_t kind) {
  switch (kind) {
    case PRS_NODE_STRING:
    case PRS_NODE_NUMBER:
    case PRS_NODE_PARAMETER:
    case PRS_NODE_USER:
    case PRS_NODE_NULL:
    case PRS_NODE_DATE:
    case PRS_NODE_TIME:
    case PRS_NODE_TIMESTAMP:
    case PRS_NODE_BINARY:
      return true;
    default:
      return false;
  }
}

// Returns what snprintf returns, the length the full text needs, so a result of size or more means
// the text was cut.
int PRS_DateText(char* out, std::size_t size, const PrsDate& d) {
  return std::snprintf(out, size, "%04d-%02u-%02u", d.year, unsigned{d.month}, unsigned{d.day});
}

int PRS_TimeText(char* out, std::size_t size, const PrsTime& t) {
  return std::snprintf(out, size, "%02u:%02u:%02u", unsigned{t.hour}, unsigned{t.minute},
                       unsigned{t.second});
}

int PRS_TimestampText(char* out, std::size_t size, const PrsTimestamp& t, int fractionDigits) {
  if (fractionDigits < 1) fractionDigits = 1;
  if (fractionDigits > 9) fractionDigits = 9;
  // The fraction is held in billionths, and the integer division cuts it without rounding. With 3
  // digits the divisor is 1000000, so 123456789 prints as .123 and 5000000 as .005, padded by
  // %0*u.
  std::uint32_t divisor = 1;
  for (int k = fractionDigits; k < 9; ++k) divisor *= 10;
  return std::snprintf(out, size, "%04d-%02u-%02u %02u:%02u:%02u.%0*u", t.year, unsigned{t.month},
                       unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second},
                       fractionDigits, unsigned{t.fraction / divisor});
}

const char* PRS_AggregateText(std::uint16_t code) {
  return code <= PRS_AGG_LAST ? kAggregateTexts[code] : "";
}

// The pointer holds until the block is enlarged, rewound or freed; growing the directory moves
// only the entries, not the bytes. An index outside the directory gives nullptr.
char* ParseTree::blockData(BlockIndex b) {
  if (b < 0 || static_cast<std::size_t>(b) >= blocks_.size()) return nullptr;
  return blocks_[static_cast<std::size_t>(b)].bytes.get();
}

const char* ParseTree::blockData(BlockIndex b) const {
  if (b < 0 || static_cast<std::size_t>(b) >= blocks_.size()) return nullptr;
  return blocks_[static_cast<std::size_t>(b)].bytes.get();
}

std::size_t ParseTree::blockSize(BlockIndex b) const {
  if (b < 0 || static_cast<std::size_t>(b) >= blocks_.size()) return 0;
  return blocks_[static_cast<std::size_t>(b)].size;
}

const char* ParseTree::text(BlockIndex b) const {
  const char* p = blockData(b);
  return p != nullptr ? p : "";
}

ParseTree* PRS_NewTree(IsamSession* session) {
  ParseTree* tree = new (std::nothrow) ParseTree();
  if (tree == nullptr) return nullptr;
  try {
    tree->nodes_.reserve(kInitialNodes);
    tree->nodes_.emplace_back();
  } catch (const std::bad_alloc&) {
    delete tree;
    return nullptr;
  }
  TreeNode& h = tree->nodes_[0];
  std::memset(&h, 0, sizeof h);
  h.kind = PRS_NODE_STATEMENT;
  h.scale = -1;
  h.nullFlag = 1;
  h.op.header.session = session;
  h.op.header.capacity = kInitialNodes;
  h.op.header.lastIndex = 0;
  h.op.header.directoryCapacity = 0;
  h.op.header.directoryCount = 0;
  h.op.header.statement = PRS_NONE;
  h.op.header.firstParameter = PRS_NONE;
  h.op.header.parametersAppended = 0;
  return tree;
}

// lastIndex is the index of the last node in use, so nodes_ holds lastIndex + 1 entries. Growth
// moves the array: callers must keep indexes, not references or pointers to nodes, across this
// call. When PRS_NONE is returned, the tree is as it was.
NodeIndex PRS_NewNode(ParseTree& tree, std::uint16_t kind) {
  PrsHeader& h = tree.header();
  const std::uint32_t index = h.lastIndex + 1;
  if (index >= kMaxNodes) return PRS_NONE;
  if (index >= h.capacity) {
    const std::uint32_t grown = h.capacity * 2;
    try {
      tree.nodes_.reserve(grown);
    } catch (const std::bad_alloc&) {
      return PRS_NONE;
    }
    tree.header().capacity = grown;  // the header moved with the array
  }
  // The operands start as zero bytes, not as PRS_NONE, so the links a node does not use have to be
  // set by the code that builds it.
  TreeNode n;
  std::memset(&n, 0, sizeof n);
  n.kind = kind;
  n.scale = -1;
  n.nullFlag = 1;
  tree.nodes_.push_back(n);  // capacity reserved: cannot throw
  tree.header().lastIndex = index;
  return static_cast<NodeIndex>(index);
}

BlockIndex PRS_NewBlock(ParseTree& tree, std::size_t size) {
  PrsHeader& h = tree.header();
  if (h.directoryCount >= kMaxBlocks) return PRS_NONE;
  try {
    if (h.directoryCount >= h.directoryCapacity) {
      tree.blocks_.reserve(h.directoryCapacity + kDirectoryStep);
      tree.header().directoryCapacity += kDirectoryStep;
    }
    PrsBlock b;
    // The trailing () zeroes the bytes, and PRS_NewString relies on that for its NUL. Size 0 still
    // allocates one byte, so such a block reads as an empty string, while blockSize reports 0.
    b.bytes.reset(new char[size == 0 ? 1 : size]());
    b.size = size;
    tree.blocks_.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    return PRS_NONE;
  }
  tree.header().directoryCount = static_cast<std::uint32_t>(tree.blocks_.size());
  return static_cast<BlockIndex>(tree.blocks_.size() - 1);
}

// Blocks are only ever enlarged here. The index stays the same but the bytes move, so pointers
// from blockData are stale afterwards. The added part is zero, and if the allocation fails the old
// block is kept unchanged.
BlockIndex PRS_ReserveBlock(ParseTree& tree, BlockIndex block, std::size_t needed) {
  if (block < 0 || static_cast<std::size_t>(block) >= tree.blocks_.size()) return PRS_NONE;
  PrsBlock& b = tree.blocks_[static_cast<std::size_t>(block)];
  if (needed <= b.size) return block;
  char* bigger = new (std::nothrow) char[needed]();
  if (bigger == nullptr) return PRS_NONE;
  if (b.size > 0) std::memcpy(bigger, b.bytes.get(), b.size);
  b.bytes.reset(bigger);
  b.size = needed;
  return block;
}

BlockIndex PRS_GrowBlock(ParseTree& tree, BlockIndex block, std::size_t extra) {
  const std::size_t size = tree.blockSize(block);
  // Tested by subtraction, because size + extra could wrap round and ask for too small a block. An
  // unknown block has size 0 here and is then refused by PRS_ReserveBlock.
  if (extra > SIZE_MAX - size) return PRS_NONE;
  return PRS_ReserveBlock(tree, block, size + extra);
}

BlockIndex PRS_NewString(ParseTree& tree, std::string_view text) {
  const BlockIndex b = PRS_NewBlock(tree, text.size() + 1);
  if (b == PRS_NONE) return PRS_NONE;
  if (!text.empty()) std::memcpy(tree.blockData(b), text.data(), text.size());
  return b;
}

void PRS_FreeBlocks(ParseTree& tree) {
  while (!tree.blocks_.empty()) tree.blocks_.pop_back();  // newest first
  tree.blocks_.shrink_to_fit();
  tree.header().directoryCapacity = 0;
  tree.header().directoryCount = 0;
}

// Takes the tree back to counts noted earlier. With lastIndex 20 now and 12 given, 13 entries
// remain, header included. Both capacities in the header stay as they are, since resize and
// pop_back do not release a vector's storage. A lastIndex at or above the current one leaves the
// nodes alone.
void PRS_Rewind(ParseTree& tree, std::uint32_t lastIndex, std::uint32_t blockCount) {
  if (lastIndex < tree.header().lastIndex) {
    tree.nodes_.resize(static_cast<std::size_t>(lastIndex) + 1);
    tree.header().lastIndex = lastIndex;
  }
  while (tree.blocks_.size() > blockCount) tree.blocks_.pop_back();
  tree.header().directoryCount = static_cast<std::uint32_t>(tree.blocks_.size());
}

void SEM_CloseTables(ParseTree& tree, NodeIndex start) {
  if (!tree.validNode(start)) return;
  auto close = [](TreeNode& n) {
    // The pointer is cleared after closing, so a statement's tables can be closed early and
    // PRS_FreeTree does not close them a second time.
    if (n.op.table.table != nullptr) {
      ISAM_CloseTable(n.op.table.table);
      n.op.table.table = nullptr;
    }
  };
  if (start == 0) {
    // From the header every table of the statement is reached; a scan of
    // the array finds the same nodes, needs no memory and cannot miss one.
    for (std::size_t i = 1; i < tree.nodeCount(); ++i) {
      TreeNode& n = tree.node(static_cast<NodeIndex>(i));
      if (n.kind == PRS_NODE_TABLE) close(n);
    }
    return;
  }
  // Iterative walk with a visited mark: nodes may be shared, and the depth
  // of a tree is the client's to choose.
  try {
    std::vector<bool> seen(tree.nodeCount(), false);
    std::vector<NodeIndex> stack{start};
    // This reference stays valid through the loop because the walk adds no nodes.
    const PrsHeader& header = tree.header();
    while (!stack.empty()) {
      const NodeIndex i = stack.back();
      stack.pop_back();
      if (!tree.validNode(i) || seen[static_cast<std::size_t>(i)]) continue;
      seen[static_cast<std::size_t>(i)] = true;
      TreeNode& n = tree.node(i);
      if (n.kind == PRS_NODE_TABLE) {
        close(n);
        continue;
      }
      NodeIndex links[8];
      const int count = Links(n, header, links);
      // Pushed from last to first, so the first link is popped first and the walk keeps the order
      // of Links.
      for (int k = count - 1; k >= 0; --k) stack.push_back(links[k]);
    }
  } catch (const std::bad_alloc&) {
    // Tables not reached stay open; PRS_FreeTree's scan closes them.
  }
}

void PRS_FreeTree(ParseTree* tree) {
  if (tree == nullptr) return;
  // The tables come first, while the nodes that hold their pointers still exist. Start 0 selects
  // the scan, which reaches nodes that no link leads to.
  SEM_CloseTables(*tree, 0);
  PRS_FreeBlocks(*tree);
  delete tree;
}

}  // namespace sql
