// parse_tree.h: the parse tree of one prepared SQL statement.
//
// A statement is one array of 128-byte TreeNodes addressed by index, plus a
// directory of separately allocated blocks for texts and variable-length
// values. The parser builds it, the semantic pass and the planning steps
// complete it in place, and the executor uses every node as a value cell.
//
// Invariants:
//   - node 0 is the header (kind PRS_NODE_STATEMENT);
//   - every link is the index of a node of this tree, or PRS_NONE (-1);
//     every block reference is a directory index, or PRS_NONE;
//   - the node array moves when it grows: a TreeNode& (or pointer) is valid
//     only until the next PRS_NewNode on the same tree. Hold indexes.
//   - a node may be the operand of two nodes (BETWEEN shares its tested
//     expression), so walks must not assume a strict tree;
//   - blocks stay where they are until PRS_ReserveBlock grows them or the
//     whole tree is freed; their indexes never change.
//
// 64-bit: the session and table references are full pointers in the operand
// area; nothing that refers to memory is kept in a 32-bit field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace sql {

// Defined by the ISAM layer; the tree only carries references to them.
struct IsamSession;
struct IsamTable;

using NodeIndex = std::int32_t;   // index into the node array, PRS_NONE for none
using BlockIndex = std::int32_t;  // index into the block directory, PRS_NONE for none

inline constexpr std::int32_t PRS_NONE = -1;

// ---- Node kinds ---------------------------------------------------------------

inline constexpr std::uint16_t PRS_NODE_STATEMENT = 1;
inline constexpr std::uint16_t PRS_NODE_CREATE = 2;
inline constexpr std::uint16_t PRS_NODE_DROP = 3;
inline constexpr std::uint16_t PRS_NODE_SELECT = 4;
inline constexpr std::uint16_t PRS_NODE_INSERT = 5;
inline constexpr std::uint16_t PRS_NODE_DELETE = 6;
inline constexpr std::uint16_t PRS_NODE_UPDATE = 7;
inline constexpr std::uint16_t PRS_NODE_WRAPPER = 8;
inline constexpr std::uint16_t PRS_NODE_TABLE_ENTRY = 9;
inline constexpr std::uint16_t PRS_NODE_SELECT_ITEM = 10;
inline constexpr std::uint16_t PRS_NODE_INSERT_COLUMN = 11;
inline constexpr std::uint16_t PRS_NODE_ORDER_ITEM = 12;
inline constexpr std::uint16_t PRS_NODE_GROUP_ITEM = 13;
inline constexpr std::uint16_t PRS_NODE_ASSIGNMENT = 14;
inline constexpr std::uint16_t PRS_NODE_COLUMN_DEF = 15;
inline constexpr std::uint16_t PRS_NODE_BOOLEAN = 16;
inline constexpr std::uint16_t PRS_NODE_COMPARISON = 17;
inline constexpr std::uint16_t PRS_NODE_ARITHMETIC = 18;
inline constexpr std::uint16_t PRS_NODE_AGGREGATE = 19;
inline constexpr std::uint16_t PRS_NODE_TABLE = 20;
inline constexpr std::uint16_t PRS_NODE_COLUMN = 21;
inline constexpr std::uint16_t PRS_NODE_STRING = 22;
inline constexpr std::uint16_t PRS_NODE_NUMBER = 23;
inline constexpr std::uint16_t PRS_NODE_PARAMETER = 24;
inline constexpr std::uint16_t PRS_NODE_USER = 25;
inline constexpr std::uint16_t PRS_NODE_NULL = 26;
inline constexpr std::uint16_t PRS_NODE_DATE = 27;
inline constexpr std::uint16_t PRS_NODE_TIME = 28;
inline constexpr std::uint16_t PRS_NODE_TIMESTAMP = 29;
inline constexpr std::uint16_t PRS_NODE_BINARY = 30;

// True for the kinds whose value is the same in every row of an execution:
// the literals, a parameter, USER and NULL.
bool PRS_IsValueKind(std::uint16_t kind);

// ---- Operators ------------------------------------------------------------------

inline constexpr std::uint16_t PRS_OP_ASSIGN = 0;  // assignment (INSERT and UPDATE typing)
inline constexpr std::uint16_t PRS_OP_EQ = 1;      // "=", also IS NULL
inline constexpr std::uint16_t PRS_OP_NE = 2;      // "<>" or "!=", also IS NOT NULL
inline constexpr std::uint16_t PRS_OP_LE = 3;
inline constexpr std::uint16_t PRS_OP_LT = 4;
inline constexpr std::uint16_t PRS_OP_GE = 5;
inline constexpr std::uint16_t PRS_OP_GT = 6;
inline constexpr std::uint16_t PRS_OP_IN = 7;
inline constexpr std::uint16_t PRS_OP_NOT_IN = 8;
inline constexpr std::uint16_t PRS_OP_LIKE = 9;
inline constexpr std::uint16_t PRS_OP_NOT_LIKE = 10;
inline constexpr std::uint16_t PRS_OP_NEG = 11;  // unary "-"
inline constexpr std::uint16_t PRS_OP_ADD = 12;
inline constexpr std::uint16_t PRS_OP_SUB = 13;
inline constexpr std::uint16_t PRS_OP_MUL = 14;
inline constexpr std::uint16_t PRS_OP_DIV = 15;
inline constexpr std::uint16_t PRS_OP_NOT = 16;
inline constexpr std::uint16_t PRS_OP_AND = 17;
inline constexpr std::uint16_t PRS_OP_OR = 18;
inline constexpr std::uint16_t PRS_OP_LAST = PRS_OP_OR;

// Text of an operator in message 1023: "<assignment>", "=", "<>", ... "OR";
// "" for a code above PRS_OP_LAST.
const char* PRS_OperatorText(std::uint16_t op);

// The comparison that gives the same answer with its operands exchanged
// (a < b is b > a); every other operator is its own mirror.
std::uint16_t PRS_MirrorOperator(std::uint16_t op);

// ---- Aggregate function codes ---------------------------------------------------

inline constexpr std::uint16_t PRS_AGG_AVG = 1;
inline constexpr std::uint16_t PRS_AGG_COUNT_ALL = 2;  // COUNT(*)
inline constexpr std::uint16_t PRS_AGG_MAX = 3;
inline constexpr std::uint16_t PRS_AGG_MIN = 4;
inline constexpr std::uint16_t PRS_AGG_SUM = 5;
inline constexpr std::uint16_t PRS_AGG_STDEV = 6;   // never produced by the parser
inline constexpr std::uint16_t PRS_AGG_STDEVP = 7;  // never produced by the parser
inline constexpr std::uint16_t PRS_AGG_VAR = 8;     // never produced by the parser
inline constexpr std::uint16_t PRS_AGG_VARP = 9;    // never produced by the parser
inline constexpr std::uint16_t PRS_AGG_COUNT = 10;  // COUNT(expression)
inline constexpr std::uint16_t PRS_AGG_LAST = PRS_AGG_COUNT;

// Name of an aggregate in messages 1023 and 1048: "AVG", "COUNT", "MAX",
// "MIN", "SUM", "STDEV", "STDEVP", "VAR", "VARP", "COUNT()"; "" otherwise.
const char* PRS_AggregateText(std::uint16_t code);

// ---- SQL type codes of tree values -------------------------------------------------
// The ODBC SQL type codes, under names of their own so that this header does
// not depend on (or collide with) the ODBC headers' macros.

inline constexpr std::int16_t PRS_SQL_UNKNOWN = 0;  // not yet typed
inline constexpr std::int16_t PRS_SQL_BIT = -7;
inline constexpr std::int16_t PRS_SQL_TINYINT = -6;
inline constexpr std::int16_t PRS_SQL_BIGINT = -5;
inline constexpr std::int16_t PRS_SQL_LONGVARBINARY = -4;
inline constexpr std::int16_t PRS_SQL_VARBINARY = -3;
inline constexpr std::int16_t PRS_SQL_BINARY = -2;
inline constexpr std::int16_t PRS_SQL_LONGVARCHAR = -1;
inline constexpr std::int16_t PRS_SQL_CHAR = 1;
inline constexpr std::int16_t PRS_SQL_NUMERIC = 2;  // value is a decimal digit string
inline constexpr std::int16_t PRS_SQL_DECIMAL = 3;
inline constexpr std::int16_t PRS_SQL_INTEGER = 4;
inline constexpr std::int16_t PRS_SQL_SMALLINT = 5;
inline constexpr std::int16_t PRS_SQL_FLOAT = 6;
inline constexpr std::int16_t PRS_SQL_REAL = 7;
inline constexpr std::int16_t PRS_SQL_DOUBLE = 8;
inline constexpr std::int16_t PRS_SQL_DATE = 9;
inline constexpr std::int16_t PRS_SQL_TIME = 10;
inline constexpr std::int16_t PRS_SQL_TIMESTAMP = 11;
inline constexpr std::int16_t PRS_SQL_VARCHAR = 12;

// ---- Value cell ---------------------------------------------------------------------

struct PrsDate {
  std::int16_t year;
  std::uint16_t month;
  std::uint16_t day;
};

struct PrsTime {
  std::uint16_t hour;
  std::uint16_t minute;
  std::uint16_t second;
};

struct PrsTimestamp {
  std::int16_t year;
  std::uint16_t month;
  std::uint16_t day;
  std::uint16_t hour;
  std::uint16_t minute;
  std::uint16_t second;
  std::uint32_t fraction;  // billionths of a second
};

// The driver's texts of date-time values, written as snprintf writes
// (`out` of `size` bytes, the result the full length or negative):
// "yyyy-mm-dd", "hh:mm:ss" and "yyyy-mm-dd hh:mm:ss.f" with the leading
// `fractionDigits` (1 to 9) digits of the fraction.
int PRS_DateText(char* out, std::size_t size, const PrsDate& d);
int PRS_TimeText(char* out, std::size_t size, const PrsTime& t);
int PRS_TimestampText(char* out, std::size_t size, const PrsTimestamp& t, int fractionDigits);

// The 16-byte value cell the evaluator writes. The member in use follows the
// node's value type: number for SQL_INTEGER, SQL_DOUBLE and logical results
// (1.0 true, 0.0 false); ref for SQL_CHAR, SQL_NUMERIC and SQL_BINARY (a
// block of this tree); date, time, timestamp for the date-time types.
union PrsValue {
  double number;
  struct {
    BlockIndex block;
    std::uint32_t length;
  } ref;
  PrsDate date;
  PrsTime time;
  PrsTimestamp timestamp;
};
static_assert(sizeof(PrsValue) == 16);

// ---- Operand areas, one per node kind ---------------------------------------------
// Links are NodeIndex, block references BlockIndex; both PRS_NONE when empty.

struct PrsHeader {                   // PRS_NODE_STATEMENT, node 0 only
  IsamSession* session;              // connection that prepared the statement
  std::uint32_t capacity;            // node slots allocated, header included
  std::uint32_t lastIndex;           // last node in use (0: only the header)
  std::uint32_t directoryCapacity;   // block entries allocated (0 before the first block)
  std::uint32_t directoryCount;      // block entries in use
  NodeIndex statement;               // statement node, PRS_NONE until parsed
  NodeIndex firstParameter;          // first PARAMETER in order of appearance
  std::uint32_t parametersAppended;  // 1 when the statement layer appended them
};

struct PrsCreate {
  BlockIndex tableName;
  NodeIndex firstColumnDef;
};

struct PrsDrop {
  BlockIndex tableName;
};

struct PrsSelect {
  std::uint32_t distinct;  // 0 ALL, 1 DISTINCT
  NodeIndex selectList;    // first SELECT_ITEM, PRS_NONE for "*"
  NodeIndex fromList;      // first TABLE_ENTRY
  NodeIndex where;
  NodeIndex groupBy;  // first GROUP_ITEM
  NodeIndex having;
  NodeIndex orderBy;               // first ORDER_ITEM
  BlockIndex resultSpec;           // result sort specification
  std::uint32_t recordLength;      // result record length
  std::uint32_t bookmarkPosition;  // 1-based, in the result record
  NodeIndex firstAggregate;
  std::uint32_t sortFieldsEnd;
  BlockIndex distinctSpec;       // DISTINCT sort specification
  std::uint32_t distinctLength;  // DISTINCT record length
  std::uint32_t aggregatesWithoutGroupBy;
  std::uint32_t keyOrder;
  std::uint32_t orBranch;
};

struct PrsInsert {
  NodeIndex table;    // PRS_NODE_TABLE
  NodeIndex columns;  // first INSERT_COLUMN, PRS_NONE when not written
  NodeIndex values;   // first SELECT_ITEM
};

struct PrsDelete {
  NodeIndex table;
  NodeIndex where;
};

struct PrsUpdate {
  NodeIndex table;
  NodeIndex firstAssignment;
  NodeIndex where;
};

struct PrsTableEntry {
  NodeIndex table;  // PRS_NODE_TABLE
  NodeIndex next;
};

struct PrsSelectItem {  // also IN lists and VALUES lists
  NodeIndex expression;
  BlockIndex alias;
  NodeIndex next;
};

struct PrsInsertColumn {
  NodeIndex column;  // PRS_NODE_COLUMN
  NodeIndex next;
};

struct PrsOrderItem {
  NodeIndex item;            // COLUMN, or NUMBER for an ordinal
  std::uint32_t descending;  // 0 ASC, 1 DESC
  NodeIndex next;
};

struct PrsGroupItem {
  NodeIndex column;
  NodeIndex next;
};

struct PrsAssignment {
  NodeIndex column;  // PRS_NODE_COLUMN without qualifier
  NodeIndex value;   // a PRS_NODE_NULL node for NULL
  NodeIndex next;
};

inline constexpr std::uint16_t PRS_TYPE_ROW_NONE = 0xFFFF;

struct PrsColumnDef {
  BlockIndex name;
  BlockIndex typeName;
  std::uint16_t paramCount;  // 0, 1 or 2
  std::uint32_t param1;
  std::uint32_t param2;
  NodeIndex next;
  std::uint16_t typeRow;  // row of the type table, PRS_TYPE_ROW_NONE until typed
};

struct PrsBoolean {
  std::uint16_t op;  // PRS_OP_NOT, PRS_OP_AND, PRS_OP_OR
  NodeIndex left;
  NodeIndex right;  // PRS_NONE for NOT
};

struct PrsComparison {
  std::uint16_t op;  // PRS_OP_EQ .. PRS_OP_NOT_LIKE
  NodeIndex left;
  NodeIndex right;            // IN lists: first SELECT_ITEM
  std::uint16_t rank;         // restriction rank, 0 = not pushed down
  NodeIndex nextRestriction;  // next pushed-down restriction of the table
};

struct PrsArithmetic {
  std::uint16_t op;    // PRS_OP_NEG .. PRS_OP_DIV
  NodeIndex left;      // the operand of a unary minus
  NodeIndex right;     // PRS_NONE for unary minus
  BlockIndex work[4];  // NUMERIC work blocks
  std::uint32_t distinctStart;
  std::uint32_t distinctLength;
};

struct PrsAggregate {
  std::uint16_t function;  // PRS_AGG_*
  NodeIndex argument;      // PRS_NONE for COUNT(*)
  BlockIndex valueBlock;
  std::uint32_t fieldPosition;
  std::uint32_t fieldLength;
  std::uint32_t distinctStart;
  std::uint32_t distinctLength;
  NodeIndex nextAggregate;
  std::uint32_t eval[2];  // evaluator words, 0 at creation
};

struct PrsTable {
  BlockIndex name;
  BlockIndex correlation;  // alias, or the table name after the semantic pass
  IsamTable* table;        // opened by the semantic pass
  std::uint16_t restrictionCount;
  NodeIndex firstRestriction;
  std::uint16_t orderRun;       // ORDER BY run number, 0 none
  std::uint16_t orderRunCount;  // ORDER BY columns in the run
  NodeIndex firstOrderItem;
};

inline constexpr std::uint16_t PRS_COLUMN_INDEX_NONE = 0xFFFF;

struct PrsColumn {
  BlockIndex qualifier;       // after resolution: the table's correlation block
  BlockIndex name;            // PRS_NONE for T.* before expansion
  IsamTable* table;           // the table found, none until resolved
  std::uint16_t columnIndex;  // PRS_COLUMN_INDEX_NONE until resolved
  BlockIndex valueBlock;
  std::uint32_t groupReference;
  std::uint32_t fieldPosition;
  std::uint32_t fieldLength;
  std::uint32_t distinctStart;
  std::uint32_t distinctLength;
};

struct PrsString {
  BlockIndex text;
};

struct PrsNumber {
  double value;
  BlockIndex text;  // the literal as written ("-" for negatives)
};

struct PrsParameter {
  std::uint16_t number;  // 1, 2, ... in order of appearance
  NodeIndex next;
  BlockIndex valueBlock;      // bound value, PRS_NONE at creation
  std::uint32_t valueLength;  // 0 at creation
};

struct PrsBinary {
  BlockIndex block;  // u32 byte count, then the bytes
};

union PrsOperands {
  PrsHeader header;
  PrsCreate create;
  PrsDrop drop;
  PrsSelect select;
  PrsInsert insert;
  PrsDelete del;
  PrsUpdate update;
  PrsTableEntry tableEntry;
  PrsSelectItem selectItem;
  PrsInsertColumn insertColumn;
  PrsOrderItem orderItem;
  PrsGroupItem groupItem;
  PrsAssignment assignment;
  PrsColumnDef columnDef;
  PrsBoolean boolean;
  PrsComparison comparison;
  PrsArithmetic arithmetic;
  PrsAggregate aggregate;
  PrsTable table;
  PrsColumn column;
  PrsString string;
  PrsNumber number;
  PrsParameter parameter;
  PrsDate date;
  PrsTime time;
  PrsTimestamp timestamp;
  PrsBinary binary;
  unsigned char raw[72];
};
static_assert(sizeof(PrsOperands) == 72);

// ---- TreeNode -------------------------------------------------------------------------

struct TreeNode {
  std::uint16_t kind;       // PRS_NODE_*
  std::int16_t valueType;   // PRS_SQL_* of the value, 0 not yet known
  std::int16_t columnType;  // SQL type reported for the value (-7 .. 12)
  std::uint16_t pad0;
  std::uint32_t precision;  // precision or length in characters or bytes
  std::int16_t scale;       // decimals, -1 when scale does not apply
  std::uint16_t pad1;
  std::uint32_t nullFlag;  // 1 while the value is NULL
  // Column flags, copied from the IsamColumn and passed on by aggregates.
  std::uint32_t filterFlag;   // FlowFilter column
  std::uint32_t codeFlag;     // Code column
  std::uint32_t optionFlag;   // Option column
  std::uint32_t optionField;  // Option columns: field number for captions
  std::uint32_t optionTable;  // Option columns: table number for captions
  PrsValue value;
  PrsOperands op;
};
static_assert(sizeof(TreeNode) == 128, "a tree node is 128 bytes");
static_assert(offsetof(TreeNode, value) == 40);
static_assert(offsetof(TreeNode, op) == 56);
static_assert(alignof(TreeNode) == 8);

// ---- ParseTree --------------------------------------------------------------------------

// One block of the directory: its bytes and allocated size. A string block
// holds a NUL-terminated text; the block of a binary literal a u32 byte count
// followed by the bytes.
struct PrsBlock {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

// The tree. The object itself never moves while in use (it is handed around
// by reference); its node array and block directory grow inside it.
class ParseTree {
 public:
  ParseTree() = default;
  ParseTree(const ParseTree&) = delete;
  ParseTree& operator=(const ParseTree&) = delete;

  // Node `i`, which must be 0 .. lastIndex. Invalidated by PRS_NewNode.
  TreeNode& node(NodeIndex i) { return nodes_[static_cast<std::size_t>(i)]; }
  const TreeNode& node(NodeIndex i) const { return nodes_[static_cast<std::size_t>(i)]; }
  bool validNode(NodeIndex i) const {
    return i >= 0 && static_cast<std::size_t>(i) < nodes_.size();
  }
  std::size_t nodeCount() const { return nodes_.size(); }  // header included

  PrsHeader& header() { return nodes_[0].op.header; }
  const PrsHeader& header() const { return nodes_[0].op.header; }

  // Block `b`, which must be a valid index; nullptr/0 for PRS_NONE or an
  // index out of range.
  char* blockData(BlockIndex b);
  const char* blockData(BlockIndex b) const;
  std::size_t blockSize(BlockIndex b) const;
  std::size_t blockCount() const { return blocks_.size(); }
  // Text of a string block; "" for PRS_NONE or an invalid index.
  const char* text(BlockIndex b) const;

 private:
  friend ParseTree* PRS_NewTree(IsamSession* session);
  friend NodeIndex PRS_NewNode(ParseTree& tree, std::uint16_t kind);
  friend BlockIndex PRS_NewBlock(ParseTree& tree, std::size_t size);
  friend BlockIndex PRS_ReserveBlock(ParseTree& tree, BlockIndex block, std::size_t needed);
  friend void PRS_FreeBlocks(ParseTree& tree);
  friend void PRS_Rewind(ParseTree& tree, std::uint32_t lastIndex, std::uint32_t blockCount);

  std::vector<TreeNode> nodes_;
  std::vector<PrsBlock> blocks_;
};

// A new tree: the header only (statement and first parameter PRS_NONE),
// capacity 16, no blocks. nullptr when memory runs out.
ParseTree* PRS_NewTree(IsamSession* session);

// A new node of `kind`: value type, column type, precision, column flags and
// value cleared, scale -1, NULL flag 1, operands zero (the builder sets every
// operand it defines, links to PRS_NONE). PRS_NONE when the array cannot
// grow; the tree is then unchanged. Invalidates every TreeNode reference.
NodeIndex PRS_NewNode(ParseTree& tree, std::uint16_t kind);

// A new block of `size` bytes, zero-filled; PRS_NONE when out of memory.
BlockIndex PRS_NewBlock(ParseTree& tree, std::size_t size);

// The same block once it holds at least `needed` bytes (contents kept, new
// bytes zero); a block already large enough is not moved. PRS_NONE for an
// invalid block or when out of memory (the block is then unchanged).
BlockIndex PRS_ReserveBlock(ParseTree& tree, BlockIndex block, std::size_t needed);

// PRS_ReserveBlock for the current size plus `extra` bytes.
BlockIndex PRS_GrowBlock(ParseTree& tree, BlockIndex block, std::size_t extra);

// A new block holding a NUL-terminated copy of `text`; PRS_NONE when out of memory.
BlockIndex PRS_NewString(ParseTree& tree, std::string_view text);

// Frees every block, newest first, and the directory; the directory fields
// of the header are cleared.
void PRS_FreeBlocks(ParseTree& tree);

// Drops every node after `lastIndex` and every block from `blockCount` on:
// the parser's undo of an abandoned alternative, whose nodes nothing outside
// it refers to.
void PRS_Rewind(ParseTree& tree, std::uint32_t lastIndex, std::uint32_t blockCount);

// Closes every IsamTable opened for a PRS_NODE_TABLE reachable from `start`
// and clears the reference; each table once, also when reachable twice.
void SEM_CloseTables(ParseTree& tree, NodeIndex start);

// SEM_CloseTables from node 0, then the blocks, then the tree itself; a null
// tree is ignored.
void PRS_FreeTree(ParseTree* tree);

// Owner that frees a tree with PRS_FreeTree.
struct ParseTreeDeleter {
  void operator()(ParseTree* tree) const { PRS_FreeTree(tree); }
};
using ParseTreePtr = std::unique_ptr<ParseTree, ParseTreeDeleter>;

}  // namespace sql
