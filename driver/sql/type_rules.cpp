// type_rules.cpp: column typing and the combination of operand types.
#include "sql/type_rules.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace sql {

namespace {

// The four types of a value.
struct Types {
  std::int16_t valueType;
  std::int16_t columnType;
  std::uint32_t precision;
  // Types without a scale carry -1 here, as SEM_TypeColumn sets for text, binary, float, date and
  // time columns; 0 is a real scale, that of the whole numbers.
  std::int16_t scale;
};

Types typesOf(const TreeNode& n) { return {n.valueType, n.columnType, n.precision, n.scale}; }

// Overwrites just these four fields, so a parameter node that receives a type keeps the rest of
// its contents, such as optionFlag.
void setTypes(TreeNode& n, const Types& t) {
  n.valueType = t.valueType;
  n.columnType = t.columnType;
  n.precision = t.precision;
  n.scale = t.scale;
}

// Serves both as the type of a date difference and as the type given to a parameter that is added
// to a date.
constexpr Types kInteger{PRS_SQL_INTEGER, PRS_SQL_INTEGER, 10, 0};

// Expects a column type, not a value type: BIGINT belongs here beside INTEGER although
// SEM_TypeColumn gives the two different value types.
bool isNumericFamily(std::int16_t t) {
  switch (t) {
    case PRS_SQL_BIT:
    case PRS_SQL_TINYINT:
    case PRS_SQL_BIGINT:
    case PRS_SQL_NUMERIC:
    case PRS_SQL_DECIMAL:
    case PRS_SQL_INTEGER:
    case PRS_SQL_SMALLINT:
      return true;
    default:
      return false;
  }
}

bool isFloatFamily(std::int16_t t) {
  return t == PRS_SQL_FLOAT || t == PRS_SQL_REAL || t == PRS_SQL_DOUBLE;
}

bool isCharFamily(std::int16_t t) {
  return t == PRS_SQL_LONGVARCHAR || t == PRS_SQL_CHAR || t == PRS_SQL_VARCHAR;
}

bool isBinaryFamily(std::int16_t t) {
  return t == PRS_SQL_LONGVARBINARY || t == PRS_SQL_VARBINARY || t == PRS_SQL_BINARY;
}

// Lists the same column types that SEM_TypeColumn accepts. A type added there but not here would
// be storable in a node, yet refused by byColumnType as soon as it meets another operand.
bool isListedColumnType(std::int16_t t) {
  return isNumericFamily(t) || isFloatFamily(t) || isCharFamily(t) || isBinaryFamily(t) ||
         t == PRS_SQL_DATE || t == PRS_SQL_TIME || t == PRS_SQL_TIMESTAMP;
}

// Takes a value type, where SEM_TypeColumn folds every numeric column type into one of these
// three.
bool isNumberValue(std::int16_t v) {
  return v == PRS_SQL_NUMERIC || v == PRS_SQL_INTEGER || v == PRS_SQL_DOUBLE;
}

// Operators 0 to 8: assignment, the six comparisons, IN and NOT IN.
bool isAssignOrCompare(std::uint16_t op) { return op <= PRS_OP_NOT_IN; }

bool isLikeOrLogical(std::uint16_t op) {
  return op == PRS_OP_LIKE || op == PRS_OP_NOT_LIKE || op == PRS_OP_NOT || op == PRS_OP_AND ||
         op == PRS_OP_OR;
}

// Operators that have no meaning next to a date whose partner is untyped.
bool refusedBesideDate(std::uint16_t op) {
  // Assignment, the comparisons, IN, addition and subtraction pass; for them the parameter's type
  // can be derived from the date.
  return isLikeOrLogical(op) || op == PRS_OP_NEG || op == PRS_OP_MUL || op == PRS_OP_DIV;
}

// Outcome of the combination, before anything is written.
struct Result {
  MsgNumber message = SQL_MSG_OK;
  // Kept apart from the message because an Option comparison succeeds with nothing to report;
  // SEM_TypeOperands then leaves the caller's outputs as they were.
  bool hasTypes = false;  // false: accepted without result types
  Types types{};
};

// SEM_TypeOperands recognises this message and adds the operator's text to the argument; messages
// made by fail() go out without it.
Result refuse() { return {SEM_MSG_INVALID_OPERAND, false, {}}; }
Result fail(MsgNumber message) { return {message, false, {}}; }
Result give(const Types& t) { return {SQL_MSG_OK, true, t}; }

// The column type a numeric-family pair reports: the first of this order
// that either operand has.
std::int16_t numericFamilyResult(std::int16_t l, std::int16_t r) {
  // The order is the ranking, and it makes the result independent of the sides: SMALLINT with
  // INTEGER gives INTEGER either way, and DECIMAL wins over everything.
  static constexpr std::int16_t order[] = {PRS_SQL_DECIMAL, PRS_SQL_NUMERIC,  PRS_SQL_BIGINT,
                                           PRS_SQL_INTEGER, PRS_SQL_SMALLINT, PRS_SQL_TINYINT,
                                           PRS_SQL_BIT};
  for (std::int16_t t : order) {
    if (l == t || r == t) return t;
  }
  return PRS_SQL_DECIMAL;  // not reached: both are of the family
}

// Precision of a numeric-family result whose column type has a fixed one.
bool fixedPrecision(std::int16_t t, std::int64_t& precision) {
  // DECIMAL, NUMERIC and BIGINT return false and leave `precision` untouched, so the caller
  // computes it from the operands. The fixed numbers match those SEM_TypeColumn stores.
  switch (t) {
    case PRS_SQL_INTEGER:
      precision = 10;
      return true;
    case PRS_SQL_SMALLINT:
      precision = 5;
      return true;
    case PRS_SQL_TINYINT:
      precision = 3;
      return true;
    case PRS_SQL_BIT:
      precision = 1;
      return true;
    default:
      return false;
  }
}

// Precision and scale of a numeric-family pair under `op`.
Result numericFamily(std::int16_t valueType, const Types& l, const Types& r, std::uint16_t op) {
  const std::int16_t column = numericFamilyResult(l.columnType, r.columnType);
  // Widened to 64 bits so that the differences and sums below cannot wrap as unsigned 32-bit
  // values would, and the range check at the end sees the true result.
  const std::int64_t lp = l.precision, ls = l.scale, rp = r.precision, rs = r.scale;
  std::int64_t precision = 0;
  std::int64_t scale = 0;
  // The left operand alone decides. For negation SEM_TypeOperands passes the single operand as
  // both sides, so its own precision and scale come back.
  if (isAssignOrCompare(op) || op == PRS_OP_NEG) {
    precision = lp;
    scale = ls;
  } else if (op == PRS_OP_ADD || op == PRS_OP_SUB) {
    // Room for the longer whole part, the longer fraction and one carry digit: DECIMAL(10,2) +
    // DECIMAL(8,4) gives max(8,4) + max(2,4) + 1 = 13 with scale 4. INTEGER + SMALLINT stays at
    // the fixed 10.
    if (!fixedPrecision(column, precision))
      precision = std::max(lp - ls, rp - rs) + std::max(ls, rs) + 1;
    scale = std::max(ls, rs);
  } else if (op == PRS_OP_MUL || op == PRS_OP_DIV) {
    // Division follows the same rule as multiplication: DECIMAL(10,2) with DECIMAL(8,4) gives
    // precision 18 and scale 6.
    if (!fixedPrecision(column, precision)) precision = lp + rp;
    scale = ls + rs;
  } else {
    return refuse();  // LIKE, NOT LIKE, NOT, AND, OR
  }
  // Chains of products add up scales: one that no longer fits the node's
  // fields is refused rather than wrapped into a wrong type.
  if (precision < 0 || precision > std::numeric_limits<std::uint32_t>::max() ||
      scale < std::numeric_limits<std::int16_t>::min() ||
      scale > std::numeric_limits<std::int16_t>::max())
    return refuse();
  return give(
      {valueType, column, static_cast<std::uint32_t>(precision), static_cast<std::int16_t>(scale)});
}

// Step 3: the reported type of two known operands whose value types met as
// `valueType`.
Result byColumnType(std::int16_t valueType, const Types& l, const Types& r, std::uint16_t op) {
  const std::int16_t L = l.columnType;
  const std::int16_t R = r.columnType;
  // Tested before the pairs, so that an unknown column type is reported as not supported, while
  // two known types that do not fit together reach the internal error at the end.
  if (!isListedColumnType(L) || !isListedColumnType(R)) return fail(SEM_MSG_NOT_SUPPORTED);

  // The two usual answers: one operand's column type and precision under the common value type,
  // without a scale. INTEGER with DOUBLE(15) thus reports DOUBLE, precision 15, scale -1.
  const Types left{valueType, L, l.precision, -1};
  const Types right{valueType, R, r.precision, -1};

  if (isNumericFamily(L)) {
    if (isNumericFamily(R)) return numericFamily(valueType, l, r, op);
    // A float beats any exact number. Among the floats the branches below rank DOUBLE over FLOAT
    // over REAL, whichever side each is on.
    if (isFloatFamily(R)) return give(right);
  } else if (L == PRS_SQL_FLOAT) {
    if (isNumericFamily(R) || R == PRS_SQL_REAL) return give(left);
    if (R == PRS_SQL_FLOAT || R == PRS_SQL_DOUBLE) return give(right);
  } else if (L == PRS_SQL_REAL) {
    if (isNumericFamily(R)) return give(left);
    if (isFloatFamily(R)) return give(right);
  } else if (L == PRS_SQL_DOUBLE) {
    if (isNumericFamily(R) || R == PRS_SQL_FLOAT || R == PRS_SQL_REAL) return give(left);
    if (R == PRS_SQL_DOUBLE) return give(right);
  } else if (L == PRS_SQL_LONGVARCHAR) {
    if (R == PRS_SQL_LONGVARCHAR) return give(right);
    // The long type is kept but must hold the longer text: LONGVARCHAR of 100 with VARCHAR of 200
    // gives LONGVARCHAR of 200.
    if (R == PRS_SQL_CHAR || R == PRS_SQL_VARCHAR)
      return give({valueType, L, std::max(l.precision, r.precision), -1});
  } else if (L == PRS_SQL_CHAR) {
    if (isCharFamily(R)) return give(right);
  } else if (L == PRS_SQL_VARCHAR) {
    if (R == PRS_SQL_LONGVARCHAR || R == PRS_SQL_VARCHAR) return give(right);
    if (R == PRS_SQL_CHAR) return give(left);
  } else if (L == PRS_SQL_LONGVARBINARY) {
    if (R == PRS_SQL_LONGVARBINARY) return give(right);
    if (R == PRS_SQL_VARBINARY || R == PRS_SQL_BINARY) return give(left);
  } else if (L == PRS_SQL_VARBINARY) {
    if (R == PRS_SQL_LONGVARBINARY || R == PRS_SQL_VARBINARY) return give(right);
    if (R == PRS_SQL_BINARY) return give(left);
  } else if (L == PRS_SQL_BINARY) {
    if (isBinaryFamily(R)) return give(right);
  } else if (L == PRS_SQL_DATE) {
    if (R == PRS_SQL_DATE) {
      // Comparing keeps the date's type, while subtracting two dates yields a number of days.
      if (isAssignOrCompare(op)) return give({valueType, L, l.precision, l.scale});
      if (op == PRS_OP_SUB) return give(kInteger);
      return refuse();
    }
  } else if (L == PRS_SQL_TIME) {
    if (R == PRS_SQL_TIME) return give(right);
  } else if (L == PRS_SQL_TIMESTAMP) {
    if (R == PRS_SQL_TIMESTAMP) return give({valueType, R, r.precision, SEM_TIMESTAMP_SCALE});
  }
  // Operands typed by SEM_TypeColumn do not get here: value types that meet in combineKnown put
  // their column types in families paired above. Arriving means a node's value type and column
  // type disagree.
  return fail(SQL_MSG_INTERNAL);  // known column types that do not meet
}

// Steps 2 and 3 for two operands of known value type.
Result combineKnown(const TreeNode& ln, const TreeNode& rn, std::uint16_t op) {
  const Types l = typesOf(ln);
  const Types r = typesOf(rn);
  const std::int16_t lv = l.valueType;
  const std::int16_t rv = r.valueType;

  std::int16_t valueType = 0;
  // Step 2 finds the common value type. Number pairs go to the wider kind, DOUBLE over NUMERIC
  // over INTEGER; the date and Option cases return at once and skip the column type step.
  if (lv == rv) {
    valueType = lv;
    if (lv == PRS_SQL_DATE && !isAssignOrCompare(op) && op != PRS_OP_SUB) return refuse();
  } else if ((lv == PRS_SQL_DOUBLE && (rv == PRS_SQL_NUMERIC || rv == PRS_SQL_INTEGER)) ||
             (rv == PRS_SQL_DOUBLE && (lv == PRS_SQL_NUMERIC || lv == PRS_SQL_INTEGER))) {
    valueType = PRS_SQL_DOUBLE;
  } else if ((lv == PRS_SQL_NUMERIC && rv == PRS_SQL_INTEGER) ||
             (lv == PRS_SQL_INTEGER && rv == PRS_SQL_NUMERIC)) {
    valueType = PRS_SQL_NUMERIC;
  } else if (lv == PRS_SQL_DATE && isNumberValue(rv)) {
    // A date moved by a number of days.
    if (op == PRS_OP_ADD || op == PRS_OP_SUB)
      return give({PRS_SQL_DATE, l.columnType, l.precision, l.scale});
    return refuse();
  } else if (isNumberValue(lv) && rv == PRS_SQL_DATE) {
    // With the number first only addition makes sense: 5 + date is a date, 5 - date is refused.
    if (op == PRS_OP_ADD) return give({PRS_SQL_DATE, r.columnType, r.precision, r.scale});
    return refuse();
  } else {
    // An Option column meets the option number or the caption text.
    const bool lOption = ln.optionFlag != 0;
    const bool rOption = rn.optionFlag != 0;
    // Reached only when the value types differ and no rule above paired them. The operator test
    // relies on the numeric order of the codes, so renumbering them changes what an Option column
    // accepts.
    const bool accepted = (lOption && (rOption || rv == PRS_SQL_INTEGER || rv == PRS_SQL_CHAR)) ||
                          (rOption && (lv == PRS_SQL_INTEGER || lv == PRS_SQL_CHAR));
    if (accepted && op <= PRS_OP_NOT_LIKE) return {SQL_MSG_OK, false, {}};
    return refuse();
  }
  return byColumnType(valueType, l, r, op);
}

}  // namespace

void SEM_OperatorText(MsgArgument& arg, std::uint16_t op) { arg.set(PRS_OperatorText(op)); }

MsgNumber SEM_TypeColumn(TreeNode& node, std::int16_t sqlType, std::uint32_t precision,
                         std::int16_t scale) {
  // Filled as a local copy and stored only after the switch, so an unsupported type leaves the
  // node unchanged. The -1 stands for every case that sets no scale.
  Types t{0, sqlType, 0, -1};
  switch (sqlType) {
    case PRS_SQL_BIT:
      t.valueType = PRS_SQL_INTEGER;
      t.precision = 1;
      t.scale = 0;
      break;
    case PRS_SQL_TINYINT:
      t.valueType = PRS_SQL_INTEGER;
      t.precision = 3;
      t.scale = 0;
      break;
    case PRS_SQL_SMALLINT:
      t.valueType = PRS_SQL_INTEGER;
      t.precision = 5;
      t.scale = 0;
      break;
    case PRS_SQL_INTEGER:
      t.valueType = PRS_SQL_INTEGER;
      t.precision = 10;
      t.scale = 0;
      break;
    // Handled as NUMERIC by value, with the caller's precision but the scale forced to 0, whatever
    // was passed.
    case PRS_SQL_BIGINT:
      t.valueType = PRS_SQL_NUMERIC;
      t.precision = precision;
      t.scale = 0;
      break;
    case PRS_SQL_NUMERIC:
    case PRS_SQL_DECIMAL:
      t.valueType = PRS_SQL_NUMERIC;
      t.precision = precision;
      t.scale = scale;
      break;
    case PRS_SQL_REAL:
      t.valueType = PRS_SQL_DOUBLE;
      t.precision = 7;
      break;
    case PRS_SQL_FLOAT:
    case PRS_SQL_DOUBLE:
      t.valueType = PRS_SQL_DOUBLE;
      t.precision = 15;
      break;
    case PRS_SQL_LONGVARBINARY:
    case PRS_SQL_VARBINARY:
    case PRS_SQL_BINARY:
      t.valueType = PRS_SQL_BINARY;
      t.precision = precision;
      break;
    case PRS_SQL_LONGVARCHAR:
      t.valueType = PRS_SQL_CHAR;
      // Long text is capped at SEM_LONG_TEXT_HOLD; a shorter declared length is kept.
      t.precision = std::min(precision, SEM_LONG_TEXT_HOLD);
      break;
    case PRS_SQL_CHAR:
    case PRS_SQL_VARCHAR:
      t.valueType = PRS_SQL_CHAR;
      t.precision = precision;
      break;
    case PRS_SQL_DATE:
      t.valueType = PRS_SQL_DATE;
      t.precision = 10;
      break;
    case PRS_SQL_TIME:
      t.valueType = PRS_SQL_TIME;
      t.precision = 8;
      break;
    case PRS_SQL_TIMESTAMP:
      t.valueType = PRS_SQL_TIMESTAMP;
      t.precision = SEM_TIMESTAMP_PRECISION;
      t.scale = SEM_TIMESTAMP_SCALE;
      break;
    default:
      return SEM_MSG_NOT_SUPPORTED;
  }
  setTypes(node, t);
  return SQL_MSG_OK;
}

// Checks the operands, types an untyped one from its partner or combines two known ones, and
// writes the outputs only on success with result types. Any output pointer may be null.
MsgNumber SEM_TypeOperands(MsgArgument& arg, ParseTree& tree, NodeIndex left, NodeIndex right,
                           std::uint16_t op, std::int16_t* valueType, std::int16_t* columnType,
                           std::uint32_t* precision, std::int16_t* scale) {
  if (op > PRS_OP_LAST) return SQL_MSG_INTERNAL;
  if (right == PRS_NONE) {
    if (op != PRS_OP_NEG) return SQL_MSG_INTERNAL;
    // Both references below then name the same node, so negation runs through the two-operand
    // rules; a negated untyped operand counts as untyped on both sides and is refused.
    right = left;
  }
  // Node 0 is the header, never an operand.
  if (left <= 0 || right <= 0 || !tree.validNode(left) || !tree.validNode(right))
    return SQL_MSG_INTERNAL;

  TreeNode& ln = tree.node(left);
  TreeNode& rn = tree.node(right);
  const bool lUnknown = ln.valueType == PRS_SQL_UNKNOWN;
  const bool rUnknown = rn.valueType == PRS_SQL_UNKNOWN;

  Result result;
  if (lUnknown && rUnknown) {
    return SEM_MSG_PARAM_TYPE;
  } else if (lUnknown || rUnknown) {
    // Step 1: the untyped side takes its type from the other one.
    TreeNode& unknown = lUnknown ? ln : rn;
    const Types known = typesOf(lUnknown ? rn : ln);
    Types given = known;
    Types out = known;
    if (known.valueType == PRS_SQL_DATE) {
      // Tested before setTypes, so a refused operator leaves the parameter untyped in the tree.
      if (refusedBesideDate(op)) {
        SEM_OperatorText(arg, op);
        return SEM_MSG_INVALID_OPERAND;
      }
      // The parameter becomes INTEGER(10,0) on either side. For `? + date` the result keeps the
      // date's own four values.
      if (op == PRS_OP_ADD) {
        given = kInteger;  // a number of days
        // A date plus days is a date; with the date on the left the
        // result is the plain DATE(10, 0).
        if (rUnknown) out = {PRS_SQL_DATE, PRS_SQL_DATE, 10, 0};
      } else if (op == PRS_OP_SUB) {
        // The parameter keeps the type `given` copied from the date, so only the result turns into
        // a number of days.
        out = kInteger;  // date - date
      }
    }
    // Changes the tree itself, not just the outputs: whoever reads this node later finds it typed.
    setTypes(unknown, given);
    result = give(out);
  } else {
    result = combineKnown(ln, rn, op);
  }

  if (result.message == SEM_MSG_INVALID_OPERAND) SEM_OperatorText(arg, op);
  if (result.message != SQL_MSG_OK || !result.hasTypes) return result.message;
  if (valueType != nullptr) *valueType = result.types.valueType;
  if (columnType != nullptr) *columnType = result.types.columnType;
  if (precision != nullptr) *precision = result.types.precision;
  if (scale != nullptr) *scale = result.types.scale;
  return SQL_MSG_OK;
}

}  // namespace sql
