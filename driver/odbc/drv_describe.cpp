// drv_describe.cpp: SQLNumResultCols, SQLDescribeCol and SQLColAttributes
// for the results of SQL statements.
//
// A SELECT is described from its tree as soon as it is prepared: the select
// items are the columns, and each answer comes from the item's expression
// (its type, precision and scale from the semantic pass) and the type-table
// row of its SQL type. SQLColAttributes does the work; the other two ask it.
#include <cstdint>
#include <cstring>

#include "odbc/drv_catalog.h"
#include "odbc/drv_stmt.h"
#include "odbc/drv_stmt_int.h"
#include "odbc/drv_text.h"

using sql::NodeIndex;
using sql::PRS_NONE;

namespace odbc {

// Length, precision and display size of one SQL type. `p` counts only for BIGINT, the decimal, the
// text and the binary types; the others have fixed answers. An unknown type returns false and
// leaves `out` as it was, so a caller must test the result before it uses the sizes.
bool DRV_TypeSizes(std::int16_t type, std::int64_t p, bool isUnsigned, DrvTypeSizes* out) {
  // "yyyy-mm-dd hh:mm:ss" takes 19 characters. A fraction adds its point and DRV_TIMESTAMP_SCALE
  // digits, so a scale of 3 would give 20 + 3 = 23.
  const std::int64_t timestampDigits = DRV_TIMESTAMP_SCALE >= 1 ? 20 + DRV_TIMESTAMP_SCALE : 19;
  switch (type) {
    case SQL_BIT:
      *out = {1, 1, 1};
      return true;
    // The display size of a signed integer has one place more than its digits, for the minus sign:
    // "-128" takes 4, "255" takes 3.
    case SQL_TINYINT:
      *out = {1, 3, isUnsigned ? 3 : 4};
      return true;
    // The length here counts characters, not the 8 bytes of a binary integer: a signed value with
    // p = 19 gives length 20, precision 19 and display size 20.
    case SQL_BIGINT:
      *out = {isUnsigned ? p : p + 1, p, isUnsigned ? p : p + 1};
      return true;
    // Shown as text, each byte becomes two hexadecimal digits: p = 8 gives a display size of 16.
    case SQL_LONGVARBINARY:
    case SQL_VARBINARY:
    case SQL_BINARY:
      *out = {p, p, 2 * p};
      return true;
    case SQL_LONGVARCHAR:
    case SQL_CHAR:
    case SQL_VARCHAR:
      *out = {p, p, p};
      return true;
    // The two extra places are for the sign and the decimal point: p = 10 gives 12, 10 and 12.
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      *out = {p + 2, p, p + 2};
      return true;
    case SQL_INTEGER:
      *out = {4, 10, isUnsigned ? 10 : 11};
      return true;
    case SQL_SMALLINT:
      *out = {2, 5, isUnsigned ? 5 : 6};
      return true;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      *out = {8, 15, 22};
      return true;
    case SQL_REAL:
      *out = {4, 7, 13};
      return true;
    // For dates and times the length is the byte size of the C structure (6 for a date or a time,
    // 16 for a timestamp), while precision and display size count characters.
    case SQL_DATE:
      *out = {6, 10, 10};
      return true;
    case SQL_TIME:
      *out = {6, 8, 8};
      return true;
    case SQL_TIMESTAMP:
      *out = {16, timestampDigits, timestampDigits};
      return true;
    default:
      return false;
  }
}

namespace {

// Also called with message 0, when a helper had nothing to report, so 0 has to pass through as
// success.
SQLRETURN Fail(OdbcStatement& stmt, MsgNumber message) { return DRV_StmtFail(stmt, message); }

// DescribeItem refuses descriptors from 19 to 999 as not supported; from 1000 on DRV_ColAttributes
// has already refused them with a message of its own.
constexpr SQLUSMALLINT kLastDescriptor = SQL_COLUMN_LABEL;  // 18

// The number answers of one select item of precision `precision`: 0 or the
// message.
MsgNumber NumberAnswer(const sql::TreeNode& expr, std::int64_t precision,
                       const sql::SqlTypeInfo& row, SQLUSMALLINT fDescType, SQLLEN* out) {
  DrvTypeSizes sizes{};
  // A type without sizes is an error only for the three size descriptors below. Its type, scale
  // and flags can still be answered, so the result is kept and not tested here.
  const bool sized = DRV_TypeSizes(row.data_type, precision, row.unsigned_attribute == 1, &sizes);
  std::int64_t v = 0;
  switch (fDescType) {
    case SQL_COLUMN_TYPE:
      v = row.data_type;
      break;
    case SQL_COLUMN_LENGTH:
    case SQL_COLUMN_PRECISION:
    case SQL_COLUMN_DISPLAY_SIZE:
      if (!sized) return DRV_MSG_NOT_SUPPORTED;
      v = fDescType == SQL_COLUMN_LENGTH      ? sizes.length
          : fDescType == SQL_COLUMN_PRECISION ? sizes.precision
                                              : sizes.display;
      break;
    case SQL_COLUMN_SCALE:
      // A scale of -1 is reported as 0, because the client gets a plain number and no sign that
      // the scale is absent.
      v = expr.scale == -1 ? 0 : expr.scale;
      break;
    case SQL_COLUMN_NULLABLE:
      // No column of this data source takes NULL; a computed value may.
      v = expr.kind == sql::PRS_NODE_COLUMN ? SQL_NO_NULLS : row.nullable;
      break;
    case SQL_COLUMN_UNSIGNED:
      // ODBC reports a column that is not numeric as unsigned, so -1 becomes 1 here. The
      // auto-increment flag below turns its -1 into 0 instead.
      v = row.unsigned_attribute == -1 ? 1 : row.unsigned_attribute;
      break;
    case SQL_COLUMN_MONEY:
      v = row.money;
      break;
    case SQL_COLUMN_UPDATABLE:
      v = SQL_ATTR_READWRITE_UNKNOWN;
      break;
    case SQL_COLUMN_AUTO_INCREMENT:
      v = row.auto_increment == -1 ? 0 : row.auto_increment;
      break;
    case SQL_COLUMN_CASE_SENSITIVE:
      v = row.case_sensitive;
      break;
    case SQL_COLUMN_SEARCHABLE:
      v = row.searchable;
      break;
    default:
      return DRV_MSG_NOT_SUPPORTED;
  }
  // Reached on success alone: after a message the client's variable keeps its old value.
  if (out != nullptr) *out = static_cast<SQLLEN>(v);
  return 0;
}

// Decides which output DescribeItem fills: these descriptors go to the client's text buffer, the
// others through NumberAnswer to the number.
bool IsTextDescriptor(SQLUSMALLINT fDescType) {
  switch (fDescType) {
    case SQL_COLUMN_NAME:
    case SQL_COLUMN_LABEL:
    case SQL_COLUMN_TYPE_NAME:
    case SQL_COLUMN_TABLE_NAME:
    case SQL_COLUMN_OWNER_NAME:
    case SQL_COLUMN_QUALIFIER_NAME:
      return true;
    default:
      return false;
  }
}

// A select item of a SQL result.
SQLRETURN DescribeItem(OdbcStatement& stmt, NodeIndex select, SQLUSMALLINT icol,
                       SQLUSMALLINT fDescType, SQLPOINTER rgbDesc, SQLSMALLINT cbDescMax,
                       SQLSMALLINT* pcbDesc, SQLLEN* pfDesc) {
  const sql::ParseTree& tree = *stmt.parse_tree;
  std::uint32_t count = 0;
  // One call gives both the item and the number of items. The count must come out even when icol
  // names no item, since DRV_NumResultCols asks with column 0; that is why it is answered before
  // the column is checked.
  const NodeIndex item = DRV_SelectItem(tree, select, icol, &count);
  if (fDescType == SQL_COLUMN_COUNT) {
    if (pfDesc != nullptr) *pfDesc = static_cast<SQLLEN>(count);
    return SQL_SUCCESS;
  }
  if (icol == 0 || item == PRS_NONE) return Fail(stmt, DRV_MSG_INVALID_COLUMN);
  if (fDescType > kLastDescriptor) return Fail(stmt, DRV_MSG_NOT_SUPPORTED);
  const sql::PrsSelectItem si = tree.node(item).op.selectItem;
  if (!tree.validNode(si.expression)) return Fail(stmt, DRV_MSG_INTERNAL);
  const sql::TreeNode& expr = tree.node(si.expression);
  // A column node without a table is treated like a computed value for its type row and precision,
  // but it still gives its own name below.
  const bool isColumn = expr.kind == sql::PRS_NODE_COLUMN && expr.op.column.table != nullptr;

  // A table column takes its type row from the table's definition, a computed value from the type
  // that the expression was given.
  const sql::SqlTypeInfo* row =
      isColumn ? sql::ISAM_ColumnSqlType(expr.op.column.table, expr.op.column.columnIndex)
               : DRV_TypeRow(stmt, expr.columnType);
  if (row == nullptr) return Fail(stmt, DRV_MSG_MODULE_ISAM_ERROR);

  if (!IsTextDescriptor(fDescType)) {
    // A table column has its own size: the evaluator may hold less of a
    // long value (a memo) than the column takes.
    const std::int64_t precision =
        isColumn ? expr.op.column.table->columns[expr.op.column.columnIndex].precision
                 : expr.precision;
    return Fail(stmt, NumberAnswer(expr, precision, *row, fDescType, pfDesc));
  }

  // The empty text stands for every answer that does not exist, such as the table name of a
  // computed value.
  const char* text = "";
  switch (fDescType) {
    // An alias wins over the column's name. An expression without an alias has no name: in SELECT
    // a, b AS c, a + 1 the three names are "a", "c" and "".
    case SQL_COLUMN_NAME:
    case SQL_COLUMN_LABEL:
      if (si.alias != PRS_NONE)
        text = tree.text(si.alias);
      else if (expr.kind == sql::PRS_NODE_COLUMN)
        text = tree.text(expr.op.column.name);
      break;
    case SQL_COLUMN_TYPE_NAME:
      text = row->type_name != nullptr ? row->type_name : "";
      break;
    case SQL_COLUMN_TABLE_NAME:
      if (isColumn) text = tree.text(expr.op.column.qualifier);
      break;
    default:
      break;  // owner and qualifier names: empty
  }
  return Fail(stmt, DRV_CopyOutString(rgbDesc, cbDescMax, pcbDesc, text));
}

}  // namespace

// Sends the question to whoever knows the result: DescribeItem for a SELECT, the catalog's own
// tables for catalog and type-information results, and a fixed count of 0 for statements that
// return no rows.
SQLRETURN DRV_ColAttributes(OdbcStatement* stmt, SQLUSMALLINT icol, SQLUSMALLINT fDescType,
                            SQLPOINTER rgbDesc, SQLSMALLINT cbDescMax, SQLSMALLINT* pcbDesc,
                            SQLLEN* pfDesc) {
  DRV_ClearError(stmt->error);
  if (fDescType >= 1000) return Fail(*stmt, DRV_MSG_DESCRIPTOR_RANGE);
  switch (stmt->result_kind) {
    case DRV_RESULT_SQL:
      break;
    case DRV_RESULT_NONE:
      // Without a result the parse tree decides: a statement that is prepared but not executed has
      // one and is described from it. With no tree there are 0 columns, and a question about a
      // column is a wrong cursor state.
      if (stmt->parse_tree == nullptr) {
        if (fDescType != SQL_COLUMN_COUNT) return Fail(*stmt, DRV_MSG_INVALID_CURSOR_STATE);
        if (pfDesc != nullptr) *pfDesc = 0;
        return SQL_SUCCESS;
      }
      break;
    default:
      // Catalog and type-information results are described by their own tables.
      return Fail(*stmt, DRV_CatalogColAttribute(*stmt, icol, fDescType, rgbDesc, cbDescMax,
                                                 pcbDesc, pfDesc));
  }
  if (stmt->parse_tree == nullptr) return Fail(*stmt, DRV_MSG_INTERNAL);
  const NodeIndex select = DRV_StmtSelect(*stmt);
  if (select != PRS_NONE)
    return DescribeItem(*stmt, select, icol, fDescType, rgbDesc, cbDescMax, pcbDesc, pfDesc);
  const sql::ParseTree& tree = *stmt->parse_tree;
  const NodeIndex st = tree.header().statement;
  // An invalid statement node becomes kind 0, which matches no case and ends as an internal error
  // without the node being read.
  switch (tree.validNode(st) ? tree.node(st).kind : 0) {
    case sql::PRS_NODE_CREATE:
    case sql::PRS_NODE_DROP:
    case sql::PRS_NODE_INSERT:
    case sql::PRS_NODE_DELETE:
    case sql::PRS_NODE_UPDATE:
    case sql::PRS_NODE_WRAPPER:
      if (fDescType != SQL_COLUMN_COUNT) return Fail(*stmt, DRV_MSG_INVALID_COLUMN);
      if (pfDesc != nullptr) *pfDesc = 0;
      return SQL_SUCCESS;
    default:
      return Fail(*stmt, DRV_MSG_INTERNAL);
  }
}

// The count belongs to the whole result, so column 0 is passed. `pccol` is written only when the
// question succeeded, and a null `pccol` returns before the statement or its error is touched.
SQLRETURN DRV_NumResultCols(OdbcStatement* stmt, SQLSMALLINT* pccol) {
  if (pccol == nullptr) return SQL_SUCCESS;
  SQLLEN count = 0;
  const SQLRETURN rc = DRV_ColAttributes(stmt, 0, SQL_COLUMN_COUNT, nullptr, 0, nullptr, &count);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) *pccol = static_cast<SQLSMALLINT>(count);
  return rc;
}

// Asks DRV_ColAttributes once for each output the client wants and stops at the first failure;
// outputs filled before that keep their new values.
SQLRETURN DRV_DescribeCol(OdbcStatement* stmt, SQLUSMALLINT icol, SQLCHAR* szColName,
                          SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName, SQLSMALLINT* pfSqlType,
                          SQLULEN* pcbColDef, SQLSMALLINT* pibScale, SQLSMALLINT* pfNullable) {
  DRV_ClearError(stmt->error);
  SQLRETURN rc = SQL_SUCCESS;
  const auto ask = [&](SQLUSMALLINT descriptor, SQLLEN* value) {
    rc = DRV_ColAttributes(stmt, icol, descriptor, nullptr, 0, nullptr, value);
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
  };
  SQLLEN v = 0;
  if (pfSqlType != nullptr) {
    if (!ask(SQL_COLUMN_TYPE, &v)) return rc;
    *pfSqlType = static_cast<SQLSMALLINT>(v);
  }
  if (pcbColDef != nullptr) {
    if (!ask(SQL_COLUMN_PRECISION, &v)) return rc;
    *pcbColDef = static_cast<SQLULEN>(v);
  }
  if (pibScale != nullptr) {
    if (!ask(SQL_COLUMN_SCALE, &v)) return rc;
    *pibScale = static_cast<SQLSMALLINT>(v);
  }
  if (pfNullable != nullptr) {
    if (!ask(SQL_COLUMN_NULLABLE, &v)) return rc;
    *pfNullable = static_cast<SQLSMALLINT>(v);
  }
  // The name comes last because each DRV_ColAttributes call clears the statement's error: a
  // message left by copying the name then survives to the caller, with its return code. A null
  // name buffer with a length pointer still asks for the length.
  if (szColName != nullptr || pcbColName != nullptr)
    return DRV_ColAttributes(stmt, icol, SQL_COLUMN_NAME, szColName, cbColNameMax, pcbColName,
                             nullptr);
  return rc;
}

}  // namespace odbc
