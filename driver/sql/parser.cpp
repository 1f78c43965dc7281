// parser.cpp: recursive-descent parser of SQL statements, conditions and
// expressions.
//
// Each production of the grammar is one PRS_Parse<production> function (all
// internal to this file): statements, their clauses and lists from
// PRS_ParseCreateTable to PRS_ParseAssignment, conditions and expressions from
// PRS_ParseCondition down to PRS_ParsePrimary and PRS_ParseColumnRef. The
// helpers beside them (ParseNumberLiteral, ParseEscape, ParseChain,
// ParseCommaList, ParseDrop, ParseDelete, ParseStatement) are steps of those
// productions.
//
// Every production has the same shape: it reads tokens from the parser's
// position, builds its nodes bottom-up and returns a message number (0 on
// success) with the index of the node it built. An alternative is tried
// after taking a Mark; when it fails, Restore puts back the position, drops
// every node and block made since the mark (nothing built before refers to
// them) and cuts the parameter chain back to its state at the mark. When all
// alternatives fail, the message of the last one tried is returned.
//
// Two failures end the parse at once, whatever alternatives are left: an
// allocation failure (1001) and passing a limit (1065 nesting depth, 1014
// parameter count); retrying could not succeed and would only cost time.
//
// OR and AND chains are built in a loop (right-nested: a OR b OR c is
// OR(a, OR(b, c))), so a long flat chain costs no recursion; only
// parentheses, aggregates and predicates nest, counted against PRS_MAX_DEPTH.
#include "sql/parser.h"

#include <cstring>
#include <string>
#include <string_view>

#include "sql/dstr.h"
#include "sql/escape_lit.h"
#include "sql/lexer.h"

namespace sql {

namespace {

// Shared state of one parse. Productions pass it by reference and communicate through it: pos is
// the next unread character, tok the text of the last token read, hard the signal to give up. It
// holds references to the caller's message argument and tree, so both must outlive it.
struct Parser {
  MsgArgument& arg;
  ParseTree& tree;
  LexPos pos;
  // A single buffer overwritten by each token read, including a mere Peek. Code that needs a
  // token's text must use or copy it before the next Accept, Expect or Peek call.
  char tok[LEX_TOKEN_BUFFER];
  // Tail of the parameter chain that starts in the header. It gives NewParameter both the node to
  // link from and the number to continue from, so Restore has to wind it back together with the
  // nodes.
  NodeIndex lastParam = PRS_NONE;
  // Count of Level objects now alive, that is, of conditions and expressions currently open. For
  // WHERE a = 1 it is 1 in the condition and 2 while either operand is read.
  unsigned depth = 0;
  bool hard = false;  // a failure no other alternative can mend
  // The token last peeked and where it was read: the alternatives of the
  // grammar look at the same token many times before one takes it.
  LexPos peekAt{nullptr, 0};
  LexPos peekNext{nullptr, 0};
  std::uint16_t peekCls = 0;
  char peekTok[LEX_TOKEN_BUFFER];

  Parser(MsgArgument& a, ParseTree& t, LexPos start) : arg(a), tree(t), pos(start) {
    tok[0] = '\0';
    peekTok[0] = '\0';
  }
};

// Snapshot that Restore returns to. Counts are enough for the tree because nodes and blocks are
// only appended while parsing, so everything made after the mark lies beyond lastIndex and
// blockCount.
struct Mark {
  LexPos pos;
  std::uint32_t lastIndex;
  std::uint32_t blockCount;
  NodeIndex lastParam;
};

Mark Take(const Parser& p) {
  return Mark{p.pos, p.tree.header().lastIndex, p.tree.header().directoryCount, p.lastParam};
}

// Undoes an abandoned alternative. The last parameter before the mark survives the rewind, but its
// next link may name a dropped node, so it is cut; with no earlier parameter the header's link is
// cleared instead. Example: in (? + 1) > 2 the "?" is first read inside a condition as parameter
// 1, dropped here, then read again inside an expression, again as parameter 1.
void Restore(Parser& p, const Mark& m) {
  p.pos = m.pos;
  PRS_Rewind(p.tree, m.lastIndex, m.blockCount);
  p.lastParam = m.lastParam;
  if (m.lastParam == PRS_NONE) {
    p.tree.header().firstParameter = PRS_NONE;
  } else {
    p.tree.node(m.lastParam).op.parameter.next = PRS_NONE;
  }
}

MsgNumber Fail(Parser& p, MsgNumber msg, std::string_view argument) {
  p.arg.set(argument);
  return msg;
}

// Sets hard, so callers that hold a Mark return at once instead of restoring and trying another
// alternative. The half-built tree needs no repair, since PRS_Parse frees it on failure.
MsgNumber OutOfMemory(Parser& p) {
  p.hard = true;
  p.arg.clear();
  return SQL_MSG_MEMORY;
}

// A limit was passed at the current position: 1014 with the text from there.
MsgNumber TooLarge(Parser& p) {
  p.hard = true;
  // Works on a copy of the position and skips blanks, so the reported text begins at the offending
  // token itself. It is cut at SQL_ARGUMENT_SIZE - 1 characters.
  LexPos at = p.pos;
  while (at.left > 0 && (*at.p == ' ' || *at.p == '\t' || *at.p == '\r' || *at.p == '\n')) {
    ++at.p;
    --at.left;
  }
  std::size_t n = 0;
  while (n < at.left && n < SQL_ARGUMENT_SIZE - 1 && at.p[n] != '\0') ++n;
  p.arg.set(std::string_view(at.p, n));
  return SQL_MSG_TOKEN_TOO_LARGE;
}

// Nesting deeper than PRS_MAX_DEPTH: 1065 with the limit.
MsgNumber TooDeep(Parser& p) {
  p.hard = true;
  p.arg.set(std::to_string(PRS_MAX_DEPTH));
  return SQL_MSG_NESTING_TOO_DEEP;
}

// One nesting level for the lifetime of a production.
class Level {
 public:
  // The constructor counts the level before the check, so a production must create its Level first
  // and then ask tooDeep(). A depth equal to PRS_MAX_DEPTH still passes; one more fails. The
  // destructor lowers the count on every return path, which keeps it right when an alternative is
  // abandoned.
  explicit Level(Parser& p) : p_(p) { ++p_.depth; }
  ~Level() { --p_.depth; }
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;
  bool tooDeep() const { return p_.depth > PRS_MAX_DEPTH; }

 private:
  Parser& p_;
};

// ---- Token helpers -------------------------------------------------------------

// Reads the next token without moving. A lexer failure counts as "not there":
// whoever reads the token for real reports it.
bool Peek(Parser& p, std::uint16_t& cls, LexPos& next) {
  // The text does not change while it is parsed, so a token read at the
  // same place is the same token.
  if (p.peekAt.p != nullptr && p.peekAt.p == p.pos.p && p.peekAt.left == p.pos.left) {
    // A cache hit must still refill p.tok, because other reads may have overwritten it since, and
    // callers use p.tok right after a successful Peek. The cache stays valid across Restore, as it
    // is keyed by place in the text and not by parser state.
    std::memcpy(p.tok, p.peekTok, std::strlen(p.peekTok) + 1);
    cls = p.peekCls;
    next = p.peekNext;
    return true;
  }
  // The lexer's message goes to a scratch argument, so looking ahead cannot disturb a message
  // already stored in p.arg.
  MsgArgument scratch;
  if (LEX_NextToken(scratch, p.pos, p.tok, &cls, &next) != SQL_MSG_OK) return false;
  std::memcpy(p.peekTok, p.tok, std::strlen(p.tok) + 1);
  p.peekAt = p.pos;
  p.peekNext = next;
  p.peekCls = cls;
  return true;
}

// Tests the next token without consuming it; `after` receives the position behind it only on a
// match. AcceptSymbol builds on this by moving p.pos there, so a failed Accept leaves the position
// alone.
bool NextIsSymbol(Parser& p, const char* symbol, LexPos* after = nullptr) {
  std::uint16_t cls = 0;
  LexPos next;
  if (!Peek(p, cls, next) || cls != LEX_TOK_SYMBOL || std::strcmp(p.tok, symbol) != 0) {
    return false;
  }
  if (after != nullptr) *after = next;
  return true;
}

// Keywords match without regard to case, unlike symbols. The token class is compared too, so a
// string or an identifier spelled like the keyword does not match.
bool NextIsKeyword(Parser& p, const char* keyword, LexPos* after = nullptr) {
  std::uint16_t cls = 0;
  LexPos next;
  if (!Peek(p, cls, next) || cls != LEX_TOK_KEYWORD || !LEX_EqualNoCase(p.tok, keyword)) {
    return false;
  }
  if (after != nullptr) *after = next;
  return true;
}

bool AcceptSymbol(Parser& p, const char* symbol) {
  LexPos after;
  if (!NextIsSymbol(p, symbol, &after)) return false;
  p.pos = after;
  return true;
}

bool AcceptKeyword(Parser& p, const char* keyword) {
  LexPos after;
  if (!NextIsKeyword(p, keyword, &after)) return false;
  p.pos = after;
  return true;
}

MsgNumber ExpectSymbol(Parser& p, const char* symbol) {
  return LEX_ExpectSymbol(p.arg, p.pos, p.tok, symbol);
}

MsgNumber ExpectKeyword(Parser& p, const char* keyword) {
  return LEX_ExpectKeyword(p.arg, p.pos, p.tok, keyword);
}

// Reads an identifier and stores its text in a new block of the tree. As this allocates, a memory
// failure from the lexer must be turned into a hard failure here; otherwise callers would treat it
// as a mismatch and try the next alternative.
MsgNumber ExpectIdentifier(Parser& p, BlockIndex& block) {
  const MsgNumber rc = LEX_ExpectIdentifier(p.arg, p.pos, p.tok, p.tree, &block);
  if (rc == SQL_MSG_MEMORY) p.hard = true;
  return rc;
}

// ---- Node builders -----------------------------------------------------------------

MsgNumber NewNode(Parser& p, std::uint16_t kind, NodeIndex& out) {
  // This call may move the node array. The builders below therefore take their reference into the
  // tree only after it returns, and callers keep indexes across it.
  out = PRS_NewNode(p.tree, kind);
  if (out == PRS_NONE) return OutOfMemory(p);
  return SQL_MSG_OK;
}

MsgNumber NewString(Parser& p, std::string_view text, BlockIndex& out) {
  out = PRS_NewString(p.tree, text);
  if (out == PRS_NONE) return OutOfMemory(p);
  return SQL_MSG_OK;
}

// left and right are passed by value and out by reference, so a caller may hand over the same
// variable as operand and result. NewArithmetic relies on the same thing when a chain folds its
// result into the left operand.
MsgNumber NewBoolean(Parser& p, std::uint16_t op, NodeIndex left, NodeIndex right, NodeIndex& out) {
  if (MsgNumber rc = NewNode(p, PRS_NODE_BOOLEAN, out)) return rc;
  PrsBoolean& b = p.tree.node(out).op.boolean;
  b.op = op;
  b.left = left;
  b.right = right;
  return SQL_MSG_OK;
}

MsgNumber NewComparison(Parser& p, std::uint16_t op, NodeIndex left, NodeIndex right,
                        NodeIndex& out) {
  if (MsgNumber rc = NewNode(p, PRS_NODE_COMPARISON, out)) return rc;
  PrsComparison& c = p.tree.node(out).op.comparison;
  c.op = op;
  c.left = left;
  c.right = right;
  c.rank = 0;
  c.nextRestriction = PRS_NONE;
  return SQL_MSG_OK;
}

MsgNumber NewArithmetic(Parser& p, std::uint16_t op, NodeIndex left, NodeIndex right,
                        NodeIndex& out) {
  if (MsgNumber rc = NewNode(p, PRS_NODE_ARITHMETIC, out)) return rc;
  PrsArithmetic& a = p.tree.node(out).op.arithmetic;
  a.op = op;
  a.left = left;
  a.right = right;
  for (BlockIndex& w : a.work) w = PRS_NONE;
  a.distinctStart = 0;
  a.distinctLength = 0;
  return SQL_MSG_OK;
}

MsgNumber NewColumn(Parser& p, BlockIndex qualifier, BlockIndex name, NodeIndex& out) {
  if (MsgNumber rc = NewNode(p, PRS_NODE_COLUMN, out)) return rc;
  PrsColumn& c = p.tree.node(out).op.column;
  c.qualifier = qualifier;
  c.name = name;
  c.table = nullptr;
  c.columnIndex = PRS_COLUMN_INDEX_NONE;
  c.valueBlock = PRS_NONE;
  c.groupReference = 0;
  c.fieldPosition = 0;
  c.fieldLength = 0;
  c.distinctStart = 0;
  c.distinctLength = 0;
  return SQL_MSG_OK;
}

MsgNumber NewTable(Parser& p, BlockIndex name, BlockIndex alias, NodeIndex& out) {
  if (MsgNumber rc = NewNode(p, PRS_NODE_TABLE, out)) return rc;
  PrsTable& t = p.tree.node(out).op.table;
  t.name = name;
  t.correlation = alias;
  t.table = nullptr;
  t.restrictionCount = 0;
  t.firstRestriction = PRS_NONE;
  t.orderRun = 0;
  t.orderRunCount = 0;
  t.firstOrderItem = PRS_NONE;
  return SQL_MSG_OK;
}

MsgNumber NewSelectItem(Parser& p, NodeIndex expression, BlockIndex alias, NodeIndex& out) {
  if (MsgNumber rc = NewNode(p, PRS_NODE_SELECT_ITEM, out)) return rc;
  PrsSelectItem& s = p.tree.node(out).op.selectItem;
  s.expression = expression;
  s.alias = alias;
  s.next = PRS_NONE;
  return SQL_MSG_OK;
}

MsgNumber NewNull(Parser& p, NodeIndex& out) { return NewNode(p, PRS_NODE_NULL, out); }

// Creates a parameter and links it at the end of the chain. Numbering continues from the last
// parameter kept, so numbers run 1, 2, 3 without gaps even after alternatives were undone.
MsgNumber NewParameter(Parser& p, NodeIndex& out) {
  std::uint32_t number = 1;
  // The sum is formed in 32 bits and checked against the limit before it is narrowed to the 16-bit
  // field, so it cannot wrap. The callers have not moved p.pos yet, so TooLarge reports the text
  // from the "?" on.
  if (p.lastParam != PRS_NONE) number = p.tree.node(p.lastParam).op.parameter.number + 1u;
  if (number > PRS_MAX_PARAMETERS) return TooLarge(p);
  if (MsgNumber rc = NewNode(p, PRS_NODE_PARAMETER, out)) return rc;
  PrsParameter& q = p.tree.node(out).op.parameter;
  q.number = static_cast<std::uint16_t>(number);
  q.next = PRS_NONE;
  q.valueBlock = PRS_NONE;
  q.valueLength = 0;
  if (p.lastParam == PRS_NONE) {
    p.tree.header().firstParameter = out;
  } else {
    p.tree.node(p.lastParam).op.parameter.next = out;
  }
  p.lastParam = out;
  return SQL_MSG_OK;
}

// ---- Conditions ------------------------------------------------------------------

MsgNumber PRS_ParseCondition(Parser& p, NodeIndex& out);
MsgNumber PRS_ParseExpression(Parser& p, NodeIndex& out);

// Reads name, qualifier.name or qualifier.*; the last form is a column whose name is PRS_NONE. For
// C.Name the first identifier becomes the qualifier, for Name alone it becomes the column name and
// the qualifier stays PRS_NONE.
MsgNumber PRS_ParseColumnRef(Parser& p, NodeIndex& out) {
  BlockIndex first = PRS_NONE;
  if (MsgNumber rc = ExpectIdentifier(p, first)) return rc;
  LexPos afterDot;
  if (NextIsSymbol(p, ".", &afterDot)) {
    // The mark is taken after the first identifier was stored, so Restore drops only what was made
    // after the dot and the first block remains usable as the column name.
    const Mark beforeDot = Take(p);
    p.pos = afterDot;
    BlockIndex second = PRS_NONE;
    const MsgNumber rc = ExpectIdentifier(p, second);
    if (rc == SQL_MSG_OK) return NewColumn(p, first, second, out);
    // Only a soft mismatch may fall through to the "*" test; an allocation failure must be
    // returned as it is.
    if (p.hard) return rc;
    if (AcceptSymbol(p, "*")) return NewColumn(p, first, PRS_NONE, out);
    Restore(p, beforeDot);  // the "." is left for the caller
  }
  return NewColumn(p, PRS_NONE, first, out);
}

// Reads a number, keeps its text in a block and types it at once. A number without decimal point
// of up to 9 characters becomes INTEGER; anything else becomes NUMERIC with precision and scale
// taken from its digits.
MsgNumber ParseNumberLiteral(Parser& p, NodeIndex& out) {
  double value = 0.0;
  std::uint16_t scale = 0;
  if (MsgNumber rc = LEX_ExpectSignedNumber(p.arg, p.pos, p.tok, &value, &scale)) return rc;
  const std::size_t len = std::strlen(p.tok);
  // The block is two characters longer than the text: room for a sign the
  // semantic pass may add when it folds a unary minus.
  BlockIndex text = PRS_NewBlock(p.tree, len + 2);
  if (text == PRS_NONE) return OutOfMemory(p);
  std::memcpy(p.tree.blockData(text), p.tok, len + 1);
  if (MsgNumber rc = NewNode(p, PRS_NODE_NUMBER, out)) return rc;
  TreeNode& n = p.tree.node(out);
  n.op.number.value = value;
  n.op.number.text = text;
  // A scale of 0xFFFF is how the lexer call reports that no decimal point was written. Nine digits
  // give at most 999999999, which fits a 32-bit integer, so no range check is needed: 123456789 is
  // INTEGER, while 1234567890 has 10 characters and goes on as NUMERIC with precision 10 and scale
  // 0.
  if (scale == 0xFFFF && len < 10) {
    n.valueType = PRS_SQL_INTEGER;
    n.columnType = PRS_SQL_INTEGER;
    n.precision = 10;
    n.scale = 0;
    return SQL_MSG_OK;
  }
  // Counts digits only, so a sign or a decimal point does not add to the precision. Example: 12.50
  // has 5 characters but 4 digits, which gives precision 4 and scale 2.
  std::uint32_t digits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (p.tok[i] >= '0' && p.tok[i] <= '9') ++digits;
  }
  const std::int16_t decimals = scale == 0xFFFF ? 0 : static_cast<std::int16_t>(scale);
  n.valueType = PRS_SQL_NUMERIC;
  n.columnType = PRS_SQL_DECIMAL;
  n.precision = digits;
  n.scale = decimals;
  // Canonical digit text of exactly that precision and scale.
  char* block = p.tree.blockData(text);
  // Source and target are the same block, with the two spare characters included in its capacity.
  // The reference n stays valid because no node is created between taking it and the last write
  // through it.
  const std::uint16_t fit = EXE_DigFit(block, len, block, len + 2, digits, decimals);
  if (fit != EXE_DIG_OK && fit != EXE_DIG_TRUNCATED) return Fail(p, SQL_MSG_INTERNAL, "");
  return SQL_MSG_OK;
}

// Reads a date, time or timestamp escape by offering the token to the three readers in turn; the
// first that accepts decides the node kind. An escape with an empty value becomes a NULL node. A
// token of another class gives a plain mismatch, which PRS_ParseFactor can recover from, whereas
// an escape that no reader accepts gives the malformed-escape message, which it returns.
MsgNumber ParseEscape(Parser& p, NodeIndex& out) {
  std::uint16_t cls = 0;
  LexPos next;
  if (MsgNumber rc = LEX_NextToken(p.arg, p.pos, p.tok, &cls, &next)) return rc;
  if (cls != LEX_TOK_ESCAPE) return Fail(p, SQL_MSG_TOKEN_EXPECTED, "<simpleterm>");
  bool empty = false;
  PrsDate date{};
  PrsTime time{};
  PrsTimestamp stamp{};
  std::uint16_t kind = 0;
  if (PRS_ParseDateEscape(p.tok, &date, &empty)) {
    kind = PRS_NODE_DATE;
  } else if (PRS_ParseTimeEscape(p.tok, &time, &empty)) {
    kind = PRS_NODE_TIME;
  } else if (PRS_ParseTimestampEscape(p.tok, &stamp, &empty)) {
    kind = PRS_NODE_TIMESTAMP;
  } else {
    return Fail(p, SQL_MSG_MALFORMED_ESCAPE, p.tok);
  }
  p.pos = next;
  if (empty) return NewNull(p, out);
  if (MsgNumber rc = NewNode(p, kind, out)) return rc;
  TreeNode& n = p.tree.node(out);
  if (kind == PRS_NODE_DATE) n.op.date = date;
  if (kind == PRS_NODE_TIME) n.op.time = time;
  if (kind == PRS_NODE_TIMESTAMP) n.op.timestamp = stamp;
  return SQL_MSG_OK;
}

// primary: string | binary literal | "?" | USER | [sign] number | escape.
MsgNumber PRS_ParsePrimary(Parser& p, NodeIndex& out) {
  std::uint16_t cls = 0;
  LexPos next;
  // Decides most cases from one token read without moving p.pos. Each branch advances the position
  // only after its nodes exist, so a failed branch leaves it where it was.
  if (MsgNumber rc = LEX_NextToken(p.arg, p.pos, p.tok, &cls, &next)) return rc;
  if (cls == LEX_TOK_STRING) {
    BlockIndex text = PRS_NONE;
    if (MsgNumber rc = NewString(p, p.tok, text)) return rc;
    if (MsgNumber rc = NewNode(p, PRS_NODE_STRING, out)) return rc;
    p.tree.node(out).op.string.text = text;
    p.pos = next;
    return SQL_MSG_OK;
  }
  {
    // A binary literal is read by its own lexer function from a copy of the position. If it does
    // not match, p.pos and the token in p.tok are untouched and the tests below can still use
    // them; only running out of memory ends the parse.
    LexPos at = p.pos;
    BlockIndex bytes = PRS_NONE;
    const MsgNumber rc = LEX_ReadBinaryLiteral(p.arg, at, p.tree, &bytes);
    if (rc == SQL_MSG_OK) {
      if (MsgNumber rc2 = NewNode(p, PRS_NODE_BINARY, out)) return rc2;
      p.tree.node(out).op.binary.block = bytes;
      p.pos = at;
      return SQL_MSG_OK;
    }
    if (rc == SQL_MSG_MEMORY) return OutOfMemory(p);
  }
  if (cls == LEX_TOK_SYMBOL && std::strcmp(p.tok, "?") == 0) {
    if (MsgNumber rc = NewParameter(p, out)) return rc;
    p.pos = next;
    return SQL_MSG_OK;
  }
  if (cls == LEX_TOK_KEYWORD && LEX_EqualNoCase(p.tok, "USER")) {
    if (MsgNumber rc = NewNode(p, PRS_NODE_USER, out)) return rc;
    p.pos = next;
    return SQL_MSG_OK;
  }
  {
    // The number attempt overwrites p.tok and may create a block, so it gets its own mark.
    // ParseEscape then reads the token afresh from the restored position.
    const Mark m = Take(p);
    const MsgNumber rc = ParseNumberLiteral(p, out);
    if (rc == SQL_MSG_OK || p.hard) return rc;
    Restore(p, m);
  }
  return ParseEscape(p, out);
}

// Reads a function name and its argument in parentheses. The argument is a full expression, so it
// may itself contain an aggregate, and each nested one counts as a level of depth through
// PRS_ParseExpression.
MsgNumber PRS_ParseAggregate(Parser& p, NodeIndex& out) {
  static const struct {
    const char* name;
    std::uint16_t code;
  } kFunctions[] = {{"COUNT", PRS_AGG_COUNT},
                    {"AVG", PRS_AGG_AVG},
                    {"MAX", PRS_AGG_MAX},
                    {"MIN", PRS_AGG_MIN},
                    {"SUM", PRS_AGG_SUM}};
  std::uint16_t cls = 0;
  LexPos next;
  if (MsgNumber rc = LEX_NextToken(p.arg, p.pos, p.tok, &cls, &next)) return rc;
  // Zero can stand for "no function" because the aggregate codes start at 1.
  std::uint16_t code = 0;
  if (cls == LEX_TOK_KEYWORD) {
    for (const auto& f : kFunctions) {
      if (LEX_EqualNoCase(p.tok, f.name)) code = f.code;
    }
  }
  if (code == 0) return Fail(p, SQL_MSG_TOKEN_EXPECTED, "COUNT, AVG, MAX, MIN or SUM");
  p.pos = next;
  if (MsgNumber rc = ExpectSymbol(p, "(")) return rc;
  NodeIndex argument = PRS_NONE;
  // Only COUNT accepts "*": COUNT(*) gets its own code and no argument, COUNT(x) keeps
  // PRS_AGG_COUNT. For SUM(*) the "*" goes to the expression parser, which rejects it.
  if (code == PRS_AGG_COUNT && AcceptSymbol(p, "*")) {
    code = PRS_AGG_COUNT_ALL;
  } else {
    if (MsgNumber rc = PRS_ParseExpression(p, argument)) return rc;
  }
  if (MsgNumber rc = ExpectSymbol(p, ")")) return rc;
  if (MsgNumber rc = NewNode(p, PRS_NODE_AGGREGATE, out)) return rc;
  PrsAggregate& a = p.tree.node(out).op.aggregate;
  a.function = code;
  a.argument = argument;
  a.valueBlock = PRS_NONE;
  a.fieldPosition = 0;
  a.fieldLength = 0;
  a.distinctStart = 0;
  a.distinctLength = 0;
  a.nextAggregate = PRS_NONE;
  a.eval[0] = 0;
  a.eval[1] = 0;
  return SQL_MSG_OK;
}

// factor: primary | aggregate | "(" expression ")" | column-ref.
MsgNumber PRS_ParseFactor(Parser& p, NodeIndex& out) {
  const Mark m = Take(p);
  MsgNumber rc = PRS_ParsePrimary(p, out);
  // A malformed escape clause is the answer: no other alternative reads one.
  if (rc == SQL_MSG_OK || p.hard || rc == SQL_MSG_MALFORMED_ESCAPE) return rc;
  Restore(p, m);

  rc = PRS_ParseAggregate(p, out);
  if (rc == SQL_MSG_OK || p.hard) return rc;
  Restore(p, m);

  if (AcceptSymbol(p, "(")) {
    rc = PRS_ParseExpression(p, out);
    if (rc == SQL_MSG_OK) rc = ExpectSymbol(p, ")");
    if (rc == SQL_MSG_OK || p.hard) return rc;
    Restore(p, m);
  }
  return PRS_ParseColumnRef(p, out);
}

// unary: "-" factor | "+" factor | factor.
MsgNumber PRS_ParseUnary(Parser& p, NodeIndex& out) {
  if (AcceptSymbol(p, "-")) {
    NodeIndex operand = PRS_NONE;
    if (MsgNumber rc = PRS_ParseFactor(p, operand)) return rc;
    return NewArithmetic(p, PRS_OP_NEG, operand, PRS_NONE, out);
  }
  AcceptSymbol(p, "+");
  return PRS_ParseFactor(p, out);
}

// term: unary {("*" | "/") unary}, left-associative.
MsgNumber PRS_ParseTerm(Parser& p, NodeIndex& out) {
  if (MsgNumber rc = PRS_ParseUnary(p, out)) return rc;
  for (;;) {
    std::uint16_t op = 0;
    if (AcceptSymbol(p, "*")) {
      op = PRS_OP_MUL;
    } else if (AcceptSymbol(p, "/")) {
      op = PRS_OP_DIV;
    } else {
      return SQL_MSG_OK;
    }
    NodeIndex right = PRS_NONE;
    if (MsgNumber rc = PRS_ParseUnary(p, right)) return rc;
    // The tree built so far becomes the left operand, which makes equal operators group to the
    // left: a / b * c becomes MUL(DIV(a, b), c). Since left is passed by value, out can be
    // overwritten with the new node.
    if (MsgNumber rc = NewArithmetic(p, op, out, right, out)) return rc;
  }
}

// expression: term {("+" | "-") term}, left-associative.
MsgNumber PRS_ParseExpression(Parser& p, NodeIndex& out) {
  Level level(p);
  if (level.tooDeep()) return TooDeep(p);
  if (MsgNumber rc = PRS_ParseTerm(p, out)) return rc;
  for (;;) {
    std::uint16_t op = 0;
    if (AcceptSymbol(p, "+")) {
      op = PRS_OP_ADD;
    } else if (AcceptSymbol(p, "-")) {
      op = PRS_OP_SUB;
    } else {
      return SQL_MSG_OK;
    }
    NodeIndex right = PRS_NONE;
    if (MsgNumber rc = PRS_ParseTerm(p, right)) return rc;
    if (MsgNumber rc = NewArithmetic(p, op, out, right, out)) return rc;
  }
}

// value-list: (NULL | expression) {"," (NULL | expression)}.
MsgNumber PRS_ParseValueList(Parser& p, NodeIndex& out) {
  NodeIndex last = PRS_NONE;
  out = PRS_NONE;
  do {
    NodeIndex value = PRS_NONE;
    if (AcceptKeyword(p, "NULL")) {
      if (MsgNumber rc = NewNull(p, value)) return rc;
    } else if (MsgNumber rc = PRS_ParseExpression(p, value)) {
      return rc;
    }
    NodeIndex item = PRS_NONE;
    if (MsgNumber rc = NewSelectItem(p, value, PRS_NONE, item)) return rc;
    if (last == PRS_NONE) {
      out = item;
    } else {
      p.tree.node(last).op.selectItem.next = item;
    }
    last = item;
  } while (AcceptSymbol(p, ","));
  return SQL_MSG_OK;
}

// like-pattern: string | "?" | USER.
MsgNumber PRS_ParseLikePattern(Parser& p, NodeIndex& out) {
  std::uint16_t cls = 0;
  LexPos next;
  if (MsgNumber rc = LEX_NextToken(p.arg, p.pos, p.tok, &cls, &next)) return rc;
  if (cls == LEX_TOK_STRING) {
    BlockIndex text = PRS_NONE;
    if (MsgNumber rc = NewString(p, p.tok, text)) return rc;
    if (MsgNumber rc = NewNode(p, PRS_NODE_STRING, out)) return rc;
    p.tree.node(out).op.string.text = text;
  } else if (cls == LEX_TOK_SYMBOL && std::strcmp(p.tok, "?") == 0) {
    if (MsgNumber rc = NewParameter(p, out)) return rc;
  } else if (cls == LEX_TOK_KEYWORD && LEX_EqualNoCase(p.tok, "USER")) {
    if (MsgNumber rc = NewNode(p, PRS_NODE_USER, out)) return rc;
  } else {
    return Fail(p, SQL_MSG_TOKEN_EXPECTED, "USER");
  }
  p.pos = next;
  return SQL_MSG_OK;
}

// Reads one test and returns a COMPARISON node, or a BOOLEAN node for BETWEEN or a condition in
// parentheses. An opening parenthesis is ambiguous, since (a = 1) is a condition while (a + 1) > 2
// starts with an expression. The condition is tried first; in the second case it fails at the ")",
// everything is undone, and the same text is read again as the left operand.
MsgNumber PRS_ParsePredicate(Parser& p, NodeIndex& out) {
  // 1. "(" condition ")", abandoned silently when it does not fit.
  {
    const Mark m = Take(p);
    if (AcceptSymbol(p, "(")) {
      MsgNumber rc = PRS_ParseCondition(p, out);
      if (rc == SQL_MSG_OK) rc = ExpectSymbol(p, ")");
      if (rc == SQL_MSG_OK || p.hard) return rc;
      Restore(p, m);
    }
  }

  // 2. The left operand.
  NodeIndex x = PRS_NONE;
  if (MsgNumber rc = PRS_ParseExpression(p, x)) return rc;

  // 3. IS [NOT] NULL, only after a single column reference.
  if (p.tree.node(x).kind == PRS_NODE_COLUMN && AcceptKeyword(p, "IS")) {
    const bool negated = AcceptKeyword(p, "NOT");
    // From here on the word IS is taken, so a missing NULL is reported and no other operator is
    // tried. NULL becomes a right operand like any other: a IS NOT NULL is NE(a, NULL).
    if (MsgNumber rc = ExpectKeyword(p, "NULL")) return rc;
    NodeIndex null = PRS_NONE;
    if (MsgNumber rc = NewNull(p, null)) return rc;
    return NewComparison(p, negated ? PRS_OP_NE : PRS_OP_EQ, x, null, out);
  }

  // 4. A comparison operator.
  std::uint16_t cls = 0;
  LexPos next;
  // Read through LEX_NextToken and not Peek, because a lexer failure at this point is the real
  // error and its message must reach p.arg.
  if (MsgNumber rc = LEX_NextToken(p.arg, p.pos, p.tok, &cls, &next)) return rc;
  if (cls == LEX_TOK_SYMBOL) {
    static const struct {
      const char* text;
      std::uint16_t op;
    } kOps[] = {{"=", PRS_OP_EQ},  {"<>", PRS_OP_NE}, {"!=", PRS_OP_NE}, {"<", PRS_OP_LT},
                {"<=", PRS_OP_LE}, {">", PRS_OP_GT},  {">=", PRS_OP_GE}};
    // Zero cannot mark "not found" here, as it is the code PRS_OP_ASSIGN; hence 0xFFFF. The lexer
    // delivers <= as one token and the comparison is on the whole text, so "<" does not match it.
    std::uint16_t op = 0xFFFF;
    for (const auto& o : kOps) {
      if (std::strcmp(p.tok, o.text) == 0) op = o.op;
    }
    if (op == 0xFFFF) return Fail(p, SQL_MSG_TOKEN_EXPECTED, "=, <>, !=, <, <=, >, or >=");
    p.pos = next;
    NodeIndex right = PRS_NONE;
    if (MsgNumber rc = PRS_ParseExpression(p, right)) return rc;
    return NewComparison(p, op, x, right, out);
  }

  // 5. NOT, LIKE, IN or BETWEEN.
  if (cls == LEX_TOK_END) {
    p.arg.clear();
    return SQL_MSG_UNEXPECTED_END;
  }
  if (cls != LEX_TOK_KEYWORD) return Fail(p, SQL_MSG_TOKEN_EXPECTED, "<keyword>");
  p.pos = next;
  bool negated = false;
  if (LEX_EqualNoCase(p.tok, "NOT")) {
    negated = true;
    // After NOT the next word replaces NOT in p.tok. The tests below can therefore look at p.tok
    // in both cases and take the difference from negated.
    if (MsgNumber rc = LEX_NextToken(p.arg, p.pos, p.tok, &cls, &next)) return rc;
    if (cls != LEX_TOK_KEYWORD ||
        !(LEX_EqualNoCase(p.tok, "LIKE") || LEX_EqualNoCase(p.tok, "IN") ||
          LEX_EqualNoCase(p.tok, "BETWEEN"))) {
      return Fail(p, SQL_MSG_TOKEN_EXPECTED, "BETWEEN");
    }
    p.pos = next;
  }

  // The three branches test the same p.tok. That works only because nothing reads a token between
  // the tests, and each branch that starts reading also returns.
  if (LEX_EqualNoCase(p.tok, "IN")) {
    if (MsgNumber rc = ExpectSymbol(p, "(")) return rc;
    NodeIndex list = PRS_NONE;
    if (MsgNumber rc = PRS_ParseValueList(p, list)) return rc;
    if (MsgNumber rc = ExpectSymbol(p, ")")) return rc;
    return NewComparison(p, negated ? PRS_OP_NOT_IN : PRS_OP_IN, x, list, out);
  }
  if (LEX_EqualNoCase(p.tok, "LIKE")) {
    NodeIndex pattern = PRS_NONE;
    if (MsgNumber rc = PRS_ParseLikePattern(p, pattern)) return rc;
    return NewComparison(p, negated ? PRS_OP_NOT_LIKE : PRS_OP_LIKE, x, pattern, out);
  }
  if (LEX_EqualNoCase(p.tok, "BETWEEN")) {
    NodeIndex low = PRS_NONE;
    NodeIndex high = PRS_NONE;
    if (MsgNumber rc = PRS_ParseExpression(p, low)) return rc;
    // An expression stops before AND, so this AND belongs to BETWEEN and a later one to the
    // surrounding chain: a BETWEEN 1 AND 5 AND b = 2 joins the range test with b = 2.
    if (MsgNumber rc = ExpectKeyword(p, "AND")) return rc;
    if (MsgNumber rc = PRS_ParseExpression(p, high)) return rc;
    // x is shared by both comparisons.
    NodeIndex first = PRS_NONE;
    NodeIndex second = PRS_NONE;
    // BETWEEN includes both bounds and is rewritten into two comparisons. a BETWEEN 1 AND 5
    // becomes AND(a >= 1, a <= 5); a NOT BETWEEN 1 AND 5 becomes OR(a < 1, a > 5).
    if (MsgNumber rc = NewComparison(p, negated ? PRS_OP_LT : PRS_OP_GE, x, low, first)) {
      return rc;
    }
    if (MsgNumber rc = NewComparison(p, negated ? PRS_OP_GT : PRS_OP_LE, x, high, second)) {
      return rc;
    }
    return NewBoolean(p, negated ? PRS_OP_OR : PRS_OP_AND, first, second, out);
  }
  return Fail(p, SQL_MSG_TOKEN_EXPECTED, "IN, NOT IN, LIKE, or NOT LIKE");
}

// not-factor: NOT predicate | predicate.
MsgNumber PRS_ParseNotFactor(Parser& p, NodeIndex& out) {
  if (AcceptKeyword(p, "NOT")) {
    NodeIndex operand = PRS_NONE;
    if (MsgNumber rc = PRS_ParsePredicate(p, operand)) return rc;
    return NewBoolean(p, PRS_OP_NOT, operand, PRS_NONE, out);
  }
  return PRS_ParsePredicate(p, out);
}

// A right-nested chain: part {keyword part} as OP(a, OP(b, c)), built in a loop.
template <typename Part>
MsgNumber ParseChain(Parser& p, const char* keyword, std::uint16_t op, Part part, NodeIndex& out) {
  if (MsgNumber rc = part(p, out)) return rc;
  NodeIndex pending = PRS_NONE;  // the operator node whose right operand is the last part
  NodeIndex last = out;
  while (AcceptKeyword(p, keyword)) {
    NodeIndex next = PRS_NONE;
    if (MsgNumber rc = part(p, next)) return rc;
    NodeIndex joined = PRS_NONE;
    if (MsgNumber rc = NewBoolean(p, op, last, next, joined)) return rc;
    if (pending == PRS_NONE) {
      out = joined;
    } else {
      // Written by index after the new node exists, because creating it may have moved the pending
      // node.
      p.tree.node(pending).op.boolean.right = joined;
    }
    pending = joined;
    last = next;
  }
  return SQL_MSG_OK;
}

// AND binds tighter than OR because each part of an OR chain is a complete AND chain: a OR b AND c
// becomes OR(a, AND(b, c)).
MsgNumber PRS_ParseAndTerm(Parser& p, NodeIndex& out) {
  return ParseChain(p, "AND", PRS_OP_AND, PRS_ParseNotFactor, out);
}

MsgNumber PRS_ParseCondition(Parser& p, NodeIndex& out) {
  Level level(p);
  if (level.tooDeep()) return TooDeep(p);
  return ParseChain(p, "OR", PRS_OP_OR, PRS_ParseAndTerm, out);
}

// ---- Statements ----------------------------------------------------------------------

// Appends `item` to a chain whose first node is `first` and last is `last`;
// `next` selects the chain's link field.
template <typename Link>
void Append(Parser& p, NodeIndex& first, NodeIndex& last, NodeIndex item, Link next) {
  if (last == PRS_NONE) {
    first = item;
  } else {
    // The link function returns a reference into the node array. It is used at once, with no node
    // created in between, so it cannot go stale.
    next(p.tree.node(last)) = item;
  }
  last = item;
}

// item {"," item}: `item` parses one and gives its node, chained in order
// through the link field that `next` selects.
template <typename Item, typename Link>
MsgNumber ParseCommaList(Parser& p, Item item, Link next, NodeIndex& out) {
  NodeIndex last = PRS_NONE;
  out = PRS_NONE;
  do {
    NodeIndex one = PRS_NONE;
    if (MsgNumber rc = item(p, one)) return rc;
    Append(p, out, last, one, next);
  } while (AcceptSymbol(p, ","));
  return SQL_MSG_OK;
}

// table-ref: ident, a TABLE node without alias (or with `withAlias`, an
// identifier directly following as its alias).
MsgNumber PRS_ParseTableRef(Parser& p, bool withAlias, NodeIndex& out) {
  BlockIndex name = PRS_NONE;
  if (MsgNumber rc = ExpectIdentifier(p, name)) return rc;
  BlockIndex alias = PRS_NONE;
  if (withAlias) {
    std::uint16_t cls = 0;
    LexPos next;
    // Only an identifier token can be an alias. In FROM Customer C WHERE ... the C is taken, while
    // in FROM Customer WHERE ... the keyword class of WHERE keeps it from being swallowed. The
    // word AS is not read here.
    if (Peek(p, cls, next) && cls == LEX_TOK_IDENT) {
      if (MsgNumber rc = NewString(p, p.tok, alias)) return rc;
      p.pos = next;
    }
  }
  return NewTable(p, name, alias, out);
}

MsgNumber PRS_ParseFromList(Parser& p, NodeIndex& out) {
  auto parseEntry = [](Parser& p, NodeIndex& entry) {
    NodeIndex table = PRS_NONE;
    if (MsgNumber rc = PRS_ParseTableRef(p, true, table)) return rc;
    if (MsgNumber rc = NewNode(p, PRS_NODE_TABLE_ENTRY, entry)) return rc;
    p.tree.node(entry).op.tableEntry.table = table;
    p.tree.node(entry).op.tableEntry.next = PRS_NONE;
    return SQL_MSG_OK;
  };
  return ParseCommaList(
      p, parseEntry, [](TreeNode& n) -> NodeIndex& { return n.op.tableEntry.next; }, out);
}

// Reads expressions with an optional alias. After AS an identifier is mandatory and its absence is
// an error; without AS an identifier that follows is taken as alias, and any other token ends the
// item.
MsgNumber PRS_ParseSelectList(Parser& p, NodeIndex& out) {
  NodeIndex last = PRS_NONE;
  out = PRS_NONE;
  do {
    NodeIndex expression = PRS_NONE;
    if (MsgNumber rc = PRS_ParseExpression(p, expression)) return rc;
    BlockIndex alias = PRS_NONE;
    if (AcceptKeyword(p, "AS")) {
      if (MsgNumber rc = ExpectIdentifier(p, alias)) return rc;
    } else {
      std::uint16_t cls = 0;
      LexPos next;
      if (Peek(p, cls, next) && cls == LEX_TOK_IDENT) {
        if (MsgNumber rc = NewString(p, p.tok, alias)) return rc;
        p.pos = next;
      }
    }
    NodeIndex item = PRS_NONE;
    if (MsgNumber rc = NewSelectItem(p, expression, alias, item)) return rc;
    Append(p, out, last, item, [](TreeNode& n) -> NodeIndex& { return n.op.selectItem.next; });
  } while (AcceptSymbol(p, ","));
  return SQL_MSG_OK;
}

// Accepts column references only; an expression or an ordinal number cannot be grouped by.
MsgNumber PRS_ParseGroupList(Parser& p, NodeIndex& out) {
  auto parseItem = [](Parser& p, NodeIndex& item) {
    NodeIndex column = PRS_NONE;
    if (MsgNumber rc = PRS_ParseColumnRef(p, column)) return rc;
    if (MsgNumber rc = NewNode(p, PRS_NODE_GROUP_ITEM, item)) return rc;
    p.tree.node(item).op.groupItem.column = column;
    p.tree.node(item).op.groupItem.next = PRS_NONE;
    return SQL_MSG_OK;
  };
  return ParseCommaList(
      p, parseItem, [](TreeNode& n) -> NodeIndex& { return n.op.groupItem.next; }, out);
}

// order-item: (unsigned integer | column-ref) [ASC | DESC].
MsgNumber PRS_ParseOrderItem(Parser& p, NodeIndex& out) {
  NodeIndex value = PRS_NONE;
  std::uint16_t cls = 0;
  LexPos next;
  bool ordinal = false;
  // An ordinal is a number token without decimal point. It becomes an INTEGER NUMBER node whose
  // value is built digit by digit: for 12, first 1, then 1 * 10 + 2 = 12. Whether the select list
  // has that many items is not tested in this step.
  if (Peek(p, cls, next) && cls == LEX_TOK_NUMBER && std::strchr(p.tok, '.') == nullptr) {
    ordinal = true;
    double number = 0.0;
    for (const char* q = p.tok; *q != '\0'; ++q) number = number * 10.0 + (*q - '0');
    BlockIndex text = PRS_NONE;
    if (MsgNumber rc = NewString(p, p.tok, text)) return rc;
    if (MsgNumber rc = NewNode(p, PRS_NODE_NUMBER, value)) return rc;
    TreeNode& n = p.tree.node(value);
    n.valueType = PRS_SQL_INTEGER;
    n.columnType = PRS_SQL_INTEGER;
    n.precision = 10;
    n.scale = 0;
    n.op.number.value = number;
    n.op.number.text = text;
    p.pos = next;
  }
  if (!ordinal) {
    if (MsgNumber rc = PRS_ParseColumnRef(p, value)) return rc;
  }
  std::uint32_t descending = 0;
  if (AcceptKeyword(p, "DESC")) {
    descending = 1;
  } else {
    AcceptKeyword(p, "ASC");
  }
  if (MsgNumber rc = NewNode(p, PRS_NODE_ORDER_ITEM, out)) return rc;
  PrsOrderItem& o = p.tree.node(out).op.orderItem;
  o.item = value;
  o.descending = descending;
  o.next = PRS_NONE;
  return SQL_MSG_OK;
}

MsgNumber PRS_ParseOrderList(Parser& p, NodeIndex& out) {
  return ParseCommaList(
      p, PRS_ParseOrderItem, [](TreeNode& n) -> NodeIndex& { return n.op.orderItem.next; }, out);
}

// select-head: [ALL | DISTINCT]; `distinct` is 1 for DISTINCT, else 0. Any
// other word is left for the select list.
MsgNumber PRS_ParseSelectHead(Parser& p, std::uint32_t& distinct) {
  distinct = 0;
  if (AcceptKeyword(p, "DISTINCT")) {
    distinct = 1;
  } else {
    AcceptKeyword(p, "ALL");
  }
  return SQL_MSG_OK;
}

// Reads the clauses in their one permitted order, each optional after FROM. A clause out of order
// is simply not consumed, for example WHERE after ORDER BY, and PRS_Parse then rejects it as an
// extra token. HAVING is accepted without GROUP BY.
MsgNumber PRS_ParseSelect(Parser& p, NodeIndex& out) {
  std::uint32_t distinct = 0;
  if (MsgNumber rc = PRS_ParseSelectHead(p, distinct)) return rc;
  NodeIndex list = PRS_NONE;
  // A lone "*" leaves the list at PRS_NONE, and FROM must follow directly, so SELECT *, a fails.
  if (!AcceptSymbol(p, "*")) {
    if (MsgNumber rc = PRS_ParseSelectList(p, list)) return rc;
  }
  if (MsgNumber rc = ExpectKeyword(p, "FROM")) return rc;
  NodeIndex from = PRS_NONE;
  if (MsgNumber rc = PRS_ParseFromList(p, from)) return rc;

  NodeIndex where = PRS_NONE, group = PRS_NONE, having = PRS_NONE, order = PRS_NONE;
  if (AcceptKeyword(p, "WHERE")) {
    if (MsgNumber rc = PRS_ParseCondition(p, where)) return rc;
  }
  if (AcceptKeyword(p, "GROUP")) {
    if (MsgNumber rc = ExpectKeyword(p, "BY")) return rc;
    if (MsgNumber rc = PRS_ParseGroupList(p, group)) return rc;
  }
  if (AcceptKeyword(p, "HAVING")) {
    if (MsgNumber rc = PRS_ParseCondition(p, having)) return rc;
  }
  if (AcceptKeyword(p, "ORDER")) {
    if (MsgNumber rc = ExpectKeyword(p, "BY")) return rc;
    if (MsgNumber rc = PRS_ParseOrderList(p, order)) return rc;
  }

  // The statement node is created last, after all its clauses, so the clause indexes are known and
  // no later allocation can move the node while it is being filled. The fields from resultSpec on
  // have no counterpart in the text and start out empty.
  if (MsgNumber rc = NewNode(p, PRS_NODE_SELECT, out)) return rc;
  PrsSelect& s = p.tree.node(out).op.select;
  s.distinct = distinct;
  s.selectList = list;
  s.fromList = from;
  s.where = where;
  s.groupBy = group;
  s.having = having;
  s.orderBy = order;
  s.resultSpec = PRS_NONE;
  s.recordLength = 0;
  s.bookmarkPosition = 0;
  s.firstAggregate = PRS_NONE;
  s.sortFieldsEnd = 0;
  s.distinctSpec = PRS_NONE;
  s.distinctLength = 0;
  s.aggregatesWithoutGroupBy = 0;
  s.keyOrder = 0;
  s.orBranch = 0;
  return SQL_MSG_OK;
}

// Reads a name, a type name and up to two numbers. (10,2) gives paramCount 2 with param1 10 and
// param2 2; (10) gives count 1 and param2 0; without parentheses all three are 0. paramCount
// therefore tells an omitted number from a written 0.
MsgNumber PRS_ParseColumnDef(Parser& p, NodeIndex& out) {
  BlockIndex name = PRS_NONE;
  BlockIndex type = PRS_NONE;
  if (MsgNumber rc = ExpectIdentifier(p, name)) return rc;
  if (MsgNumber rc = ExpectIdentifier(p, type)) return rc;
  std::uint16_t count = 0;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  if (AcceptSymbol(p, "(")) {
    if (MsgNumber rc = LEX_ExpectUnsigned(p.arg, p.pos, p.tok, &first)) return rc;
    count = 1;
    // Passing no symbol accepts any symbol and leaves it in p.tok, so that one read can decide
    // between a comma and the closing parenthesis.
    if (MsgNumber rc = ExpectSymbol(p, nullptr)) return rc;
    if (std::strcmp(p.tok, ",") == 0) {
      if (MsgNumber rc = LEX_ExpectUnsigned(p.arg, p.pos, p.tok, &second)) return rc;
      count = 2;
      if (MsgNumber rc = ExpectSymbol(p, nullptr)) return rc;
    }
    if (std::strcmp(p.tok, ")") != 0) return Fail(p, SQL_MSG_TOKEN_EXPECTED, ")");
  }
  if (MsgNumber rc = NewNode(p, PRS_NODE_COLUMN_DEF, out)) return rc;
  PrsColumnDef& d = p.tree.node(out).op.columnDef;
  d.name = name;
  d.typeName = type;
  d.paramCount = count;
  d.param1 = first;
  d.param2 = second;
  d.next = PRS_NONE;
  d.typeRow = PRS_TYPE_ROW_NONE;
  return SQL_MSG_OK;
}

MsgNumber PRS_ParseCreateTable(Parser& p, NodeIndex& out) {
  if (MsgNumber rc = ExpectKeyword(p, "TABLE")) return rc;
  BlockIndex name = PRS_NONE;
  if (MsgNumber rc = ExpectIdentifier(p, name)) return rc;
  if (MsgNumber rc = ExpectSymbol(p, "(")) return rc;
  NodeIndex first = PRS_NONE;
  NodeIndex last = PRS_NONE;
  do {
    NodeIndex def = PRS_NONE;
    if (MsgNumber rc = PRS_ParseColumnDef(p, def)) return rc;
    Append(p, first, last, def, [](TreeNode& n) -> NodeIndex& { return n.op.columnDef.next; });
  } while (AcceptSymbol(p, ","));
  if (MsgNumber rc = ExpectSymbol(p, ")")) return rc;
  if (MsgNumber rc = NewNode(p, PRS_NODE_CREATE, out)) return rc;
  p.tree.node(out).op.create.tableName = name;
  p.tree.node(out).op.create.firstColumnDef = first;
  return SQL_MSG_OK;
}

MsgNumber ParseDrop(Parser& p, NodeIndex& out) {
  if (MsgNumber rc = ExpectKeyword(p, "TABLE")) return rc;
  BlockIndex name = PRS_NONE;
  if (MsgNumber rc = ExpectIdentifier(p, name)) return rc;
  if (MsgNumber rc = NewNode(p, PRS_NODE_DROP, out)) return rc;
  p.tree.node(out).op.drop.tableName = name;
  return SQL_MSG_OK;
}

// insert-columns: ["(" ident {"," ident} ")"], a chain of INSERT_COLUMN nodes
// each holding an unqualified COLUMN; `out` stays PRS_NONE without the list.
MsgNumber PRS_ParseInsertColumns(Parser& p, NodeIndex& out) {
  out = PRS_NONE;
  if (!AcceptSymbol(p, "(")) return SQL_MSG_OK;
  auto parseItem = [](Parser& p, NodeIndex& item) {
    BlockIndex name = PRS_NONE;
    if (MsgNumber rc = ExpectIdentifier(p, name)) return rc;
    NodeIndex column = PRS_NONE;
    if (MsgNumber rc = NewColumn(p, PRS_NONE, name, column)) return rc;
    if (MsgNumber rc = NewNode(p, PRS_NODE_INSERT_COLUMN, item)) return rc;
    p.tree.node(item).op.insertColumn.column = column;
    p.tree.node(item).op.insertColumn.next = PRS_NONE;
    return SQL_MSG_OK;
  };
  if (MsgNumber rc = ParseCommaList(
          p, parseItem, [](TreeNode& n) -> NodeIndex& { return n.op.insertColumn.next; }, out))
    return rc;
  return ExpectSymbol(p, ")");
}

// insert-body: insert-columns VALUES "(" value-list ")".
MsgNumber PRS_ParseInsertBody(Parser& p, NodeIndex& columns, NodeIndex& values) {
  if (MsgNumber rc = PRS_ParseInsertColumns(p, columns)) return rc;
  if (MsgNumber rc = ExpectKeyword(p, "VALUES")) return rc;
  if (MsgNumber rc = ExpectSymbol(p, "(")) return rc;
  if (MsgNumber rc = PRS_ParseValueList(p, values)) return rc;
  return ExpectSymbol(p, ")");
}

MsgNumber PRS_ParseInsert(Parser& p, NodeIndex& out) {
  if (MsgNumber rc = ExpectKeyword(p, "INTO")) return rc;
  NodeIndex table = PRS_NONE;
  if (MsgNumber rc = PRS_ParseTableRef(p, false, table)) return rc;
  NodeIndex columns = PRS_NONE;
  NodeIndex values = PRS_NONE;
  if (MsgNumber rc = PRS_ParseInsertBody(p, columns, values)) return rc;
  if (MsgNumber rc = NewNode(p, PRS_NODE_INSERT, out)) return rc;
  PrsInsert& i = p.tree.node(out).op.insert;
  i.table = table;
  i.columns = columns;
  i.values = values;
  return SQL_MSG_OK;
}

// The WHERE clause is optional; without it the where link stays PRS_NONE. The table takes no
// alias, so a word after its name other than WHERE is left over and rejected by PRS_Parse.
MsgNumber ParseDelete(Parser& p, NodeIndex& out) {
  if (MsgNumber rc = ExpectKeyword(p, "FROM")) return rc;
  NodeIndex table = PRS_NONE;
  if (MsgNumber rc = PRS_ParseTableRef(p, false, table)) return rc;
  NodeIndex where = PRS_NONE;
  if (AcceptKeyword(p, "WHERE")) {
    if (MsgNumber rc = PRS_ParseCondition(p, where)) return rc;
  }
  if (MsgNumber rc = NewNode(p, PRS_NODE_DELETE, out)) return rc;
  p.tree.node(out).op.del.table = table;
  p.tree.node(out).op.del.where = where;
  return SQL_MSG_OK;
}

// assignment: ident "=" (NULL | expression).
MsgNumber PRS_ParseAssignment(Parser& p, NodeIndex& out) {
  BlockIndex name = PRS_NONE;
  if (MsgNumber rc = ExpectIdentifier(p, name)) return rc;
  NodeIndex column = PRS_NONE;
  if (MsgNumber rc = NewColumn(p, PRS_NONE, name, column)) return rc;
  if (MsgNumber rc = ExpectSymbol(p, "=")) return rc;
  NodeIndex value = PRS_NONE;
  if (AcceptKeyword(p, "NULL")) {
    if (MsgNumber rc = NewNull(p, value)) return rc;
  } else if (MsgNumber rc = PRS_ParseExpression(p, value)) {
    return rc;
  }
  if (MsgNumber rc = NewNode(p, PRS_NODE_ASSIGNMENT, out)) return rc;
  PrsAssignment& a = p.tree.node(out).op.assignment;
  a.column = column;
  a.value = value;
  a.next = PRS_NONE;
  return SQL_MSG_OK;
}

// At least one assignment is required. The assignments are chained in the order written; a column
// named twice yields two nodes, as nothing here compares names.
MsgNumber PRS_ParseUpdate(Parser& p, NodeIndex& out) {
  NodeIndex table = PRS_NONE;
  if (MsgNumber rc = PRS_ParseTableRef(p, false, table)) return rc;
  if (MsgNumber rc = ExpectKeyword(p, "SET")) return rc;
  NodeIndex first = PRS_NONE;
  NodeIndex last = PRS_NONE;
  do {
    NodeIndex assignment = PRS_NONE;
    if (MsgNumber rc = PRS_ParseAssignment(p, assignment)) return rc;
    Append(p, first, last, assignment,
           [](TreeNode& n) -> NodeIndex& { return n.op.assignment.next; });
  } while (AcceptSymbol(p, ","));
  NodeIndex where = PRS_NONE;
  if (AcceptKeyword(p, "WHERE")) {
    if (MsgNumber rc = PRS_ParseCondition(p, where)) return rc;
  }
  if (MsgNumber rc = NewNode(p, PRS_NODE_UPDATE, out)) return rc;
  PrsUpdate& u = p.tree.node(out).op.update;
  u.table = table;
  u.firstAssignment = first;
  u.where = where;
  return SQL_MSG_OK;
}

MsgNumber ParseStatement(Parser& p, NodeIndex& out) {
  // The first word was read as a keyword; it is still in p.tok.
  char word[LEX_TOKEN_BUFFER];
  // Copied because p.tok is overwritten by the first token a production reads. The comparisons
  // then do not depend on what has been read since.
  std::memcpy(word, p.tok, sizeof word);
  if (LEX_EqualNoCase(word, "CREATE")) return PRS_ParseCreateTable(p, out);
  if (LEX_EqualNoCase(word, "DROP")) return ParseDrop(p, out);
  if (LEX_EqualNoCase(word, "SELECT")) return PRS_ParseSelect(p, out);
  if (LEX_EqualNoCase(word, "INSERT")) return PRS_ParseInsert(p, out);
  if (LEX_EqualNoCase(word, "DELETE")) return ParseDelete(p, out);
  if (LEX_EqualNoCase(word, "UPDATE")) return PRS_ParseUpdate(p, out);
  // Yields a WRAPPER node and reads nothing more, so text after the word SQL makes PRS_Parse fail
  // with the extra-token message.
  if (LEX_EqualNoCase(word, "SQL")) return NewNode(p, PRS_NODE_WRAPPER, out);
  return Fail(p, SQL_MSG_TOKEN_EXPECTED, "CREATE, DROP, SELECT, INSERT, UPDATE, or DELETE");
}

}  // namespace

// Entry point: reads the first keyword, lets ParseStatement build the tree and demands that the
// text ends there. On success the caller owns *tree and frees it with PRS_FreeTree; on failure
// *tree is null and arg holds the message argument. A null text counts as empty.
MsgNumber PRS_Parse(MsgArgument& arg, IsamSession* session, const char* text, std::size_t length,
                    ParseTree** tree) {
  if (tree == nullptr) return SQL_MSG_INTERNAL;
  *tree = nullptr;
  arg.clear();
  if (text == nullptr) length = 0;
  // The lexer ends the text at a NUL. One inside the given length would hide
  // what follows it: the statement before it would run as if it were all.
  if (const void* nul = length > 0 ? std::memchr(text, '\0', length) : nullptr) {
    // Reported as a position counted from 1: a NUL directly after the six letters of SELECT is at
    // offset 6 and reported as 7.
    const auto at = static_cast<const char*>(nul) - text + 1;
    arg.set(std::to_string(at));
    return SQL_MSG_NUL_IN_STATEMENT;
  }
  LexPos pos{text, length};

  char token[LEX_TOKEN_BUFFER];
  // Read before the tree is allocated, so empty text or text without a leading keyword fails with
  // nothing to free. Without a given keyword any one is accepted, and ParseStatement decides
  // whether it starts a statement.
  if (MsgNumber rc = LEX_ExpectKeyword(arg, pos, token, nullptr)) return rc;

  ParseTree* t = PRS_NewTree(session);
  if (t == nullptr) {
    arg.clear();
    return SQL_MSG_MEMORY;
  }
  Parser p(arg, *t, pos);
  std::memcpy(p.tok, token, sizeof token);

  NodeIndex statement = PRS_NONE;
  MsgNumber rc = ParseStatement(p, statement);
  if (rc == SQL_MSG_OK) {
    std::uint16_t cls = 0;
    LexPos next;
    // The rest of the text must be empty. A lexer failure in it also fails the parse, although a
    // complete statement has already been built.
    rc = LEX_NextToken(arg, p.pos, p.tok, &cls, &next);
    if (rc == SQL_MSG_OK && cls != LEX_TOK_END) rc = Fail(p, SQL_MSG_EXTRA_TOKEN, p.tok);
  }
  if (rc != SQL_MSG_OK) {
    PRS_FreeTree(t);
    return rc;
  }
  t->header().statement = statement;
  // Alternatives that failed on the way to success may have left their text in arg, so it is
  // cleared before returning OK.
  arg.clear();
  *tree = t;
  return SQL_MSG_OK;
}

}  // namespace sql
