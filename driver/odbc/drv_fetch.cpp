// drv_fetch.cpp: column bindings, SQLFetch and the column-value routine
// behind SQLGetData.
//
// The rows of a SELECT come from the engine's execution object: from the
// result file when the execution left one (which also brings each FROM table
// back to the row's record), else straight from the FROM list's row source.
// A column's value is the select item's expression evaluated for the
// current row and converted to the client's C type (drv_conv.h); text and
// binary columns read straight from the table are read at the statement's
// partial-read offset, so a long value comes in pieces over several calls.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "odbc/drv_conv.h"
#include "odbc/drv_catalog.h"
#include "odbc/drv_stmt.h"
#include "odbc/drv_stmt_int.h"
#include "sql/exe_eval.h"
#include "sql/exe_rows.h"

using sql::NodeIndex;
using sql::PRS_NONE;

namespace odbc {
namespace {

static_assert(sizeof(sql::PrsDate) == sizeof(DATE_STRUCT));
static_assert(sizeof(sql::PrsTime) == sizeof(TIME_STRUCT));
static_assert(sizeof(sql::PrsTimestamp) == sizeof(TIMESTAMP_STRUCT));

SQLRETURN Fail(OdbcStatement& stmt, MsgNumber message) { return DRV_StmtFail(stmt, message); }

// A client buffer length as the 32-bit length of the layers below: negative
// lengths write nothing, lengths beyond 2^31 - 1 are that.
std::int32_t BufferLength(SQLLEN length) {
  if (length <= 0) return 0;
  return static_cast<std::int32_t>(
      std::min<SQLLEN>(length, std::numeric_limits<std::int32_t>::max()));
}

void Advance(std::int32_t& offset, std::int32_t by) {
  if (by <= 0) return;
  offset = by > std::numeric_limits<std::int32_t>::max() - offset
               ? std::numeric_limits<std::int32_t>::max()
               : offset + by;
}

// The C types whose values come in pieces; any other is returned whole by
// one call.
bool PieceType(SQLSMALLINT cType) {
  return cType == SQL_C_CHAR || cType == SQL_C_BINARY || cType == SQL_C_DEFAULT;
}

// A text or binary column read straight from its table's current record at
// the partial-read offset: as bytes for SQL_C_BINARY, as text (hexadecimal
// digits for binary data) for SQL_C_CHAR. The length is what was left
// before this call, and the offset moves on by what was written.
SQLRETURN ReadLongColumn(OdbcStatement& stmt, const sql::TreeNode& expr, bool binaryTarget,
                         SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue) {
  const std::int32_t size = rgbValue != nullptr ? BufferLength(cbValueMax) : 0;
  std::int32_t length = 0;
  const sql::IsamMsg rc = sql::ISAM_GetColumn(
      expr.op.column.table, expr.op.column.columnIndex, stmt.read_offset,
      binaryTarget ? SQL_C_BINARY : SQL_C_CHAR, rgbValue, size, &length, &stmt.run->optionCache);
  stmt.option_cache = stmt.run->optionCache;
  if (rc != 0 && rc != sql::ISAM_ERR_DATA_TRUNCATED) return Fail(stmt, rc);
  if (pcbValue != nullptr) *pcbValue = length;
  const std::int32_t room = binaryTarget ? size : std::max(size - 1, 0);
  Advance(stmt.read_offset, std::min(std::max(length, 0), room));
  if (rc == sql::ISAM_ERR_DATA_TRUNCATED) return Fail(stmt, DRV_MSG_DATA_TRUNCATED);
  return SQL_SUCCESS;
}

// A number asked for as SQL_C_BINARY: the bytes of its default C type under
// the binary rule, so that a buffer shorter than that type gets its first
// bytes, the whole length and 01004 (and the next call the rest), never more
// than the buffer's length.
SQLRETURN NumberAsBytes(OdbcStatement& stmt, SQLSMALLINT sqlType, const void* source,
                        std::int32_t sourceLength, SQLSMALLINT defaultType, SQLPOINTER rgbValue,
                        SQLLEN cbValueMax, SQLLEN* pcbValue) {
  unsigned char bytes[sizeof(TIMESTAMP_STRUCT)] = {};
  SQLLEN count = 0;
  const MsgNumber rc =
      DRV_ConvertToC(sqlType, DRV_TypeUnsignedFlag(stmt, sqlType), source, sourceLength, nullptr,
                     defaultType, bytes, sizeof bytes, &count);
  if (rc != 0 && rc != DRV_MSG_DATA_TRUNCATED) return Fail(stmt, rc);
  const MsgNumber piece =
      DRV_ConvertToC(SQL_BINARY, 0, bytes, static_cast<std::int32_t>(count), &stmt.read_offset,
                     SQL_C_BINARY, rgbValue, cbValueMax, pcbValue);
  return Fail(stmt, piece != 0 ? piece : rc);
}

// The value of an evaluated expression converted to the client's C type.
SQLRETURN ConvertValue(OdbcStatement& stmt, const sql::TreeNode& n, SQLSMALLINT fCType,
                       SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue) {
  const sql::ParseTree& tree = *stmt.parse_tree;
  if (n.nullFlag != 0) {
    if (pcbValue != nullptr) *pcbValue = SQL_NULL_DATA;
    return SQL_SUCCESS;
  }
  std::int16_t sqlType = 0;
  const void* source = nullptr;
  std::int32_t sourceLength = 0;
  std::int32_t integer = 0;
  double number = 0;
  bool isNumber = false;
  switch (n.valueType) {
    case sql::PRS_SQL_BINARY: {
      const char* bytes = nullptr;
      std::uint32_t count = 0;
      if (!sql::EXE_BinaryBytes(tree, n.value.ref.block, &bytes, &count))
        return Fail(stmt, DRV_MSG_INTERNAL);
      sqlType = SQL_BINARY;
      source = bytes;
      sourceLength = static_cast<std::int32_t>(
          std::min<std::uint32_t>(count, std::numeric_limits<std::int32_t>::max()));
      break;
    }
    case sql::PRS_SQL_CHAR:
    case sql::PRS_SQL_NUMERIC: {
      const char* text = tree.blockData(n.value.ref.block);
      const std::size_t room = tree.blockSize(n.value.ref.block);
      const std::size_t len = text != nullptr ? strnlen(text, room) : 0;
      sqlType = SQL_CHAR;
      source = text != nullptr ? text : "";
      sourceLength = static_cast<std::int32_t>(
          std::min<std::size_t>(len, std::numeric_limits<std::int32_t>::max()));
      if (n.valueType == sql::PRS_SQL_NUMERIC) {
        isNumber = true;
        if (len == 0) {
          source = "0";
          sourceLength = 1;
        }
      }
      break;
    }
    case sql::PRS_SQL_INTEGER:
    case sql::PRS_SQL_DOUBLE: {
      isNumber = true;
      number = n.value.number;
      // A whole number beyond 32 bits (a sum) goes on as a double, so that
      // the conversion checks its range instead of a wrapped value.
      if (n.valueType == sql::PRS_SQL_INTEGER &&
          number >= std::numeric_limits<std::int32_t>::min() &&
          number <= std::numeric_limits<std::int32_t>::max()) {
        integer = static_cast<std::int32_t>(number);
        sqlType = SQL_INTEGER;
        source = &integer;
        sourceLength = 4;
      } else {
        sqlType = SQL_DOUBLE;
        source = &number;
        sourceLength = 8;
      }
      break;
    }
    case sql::PRS_SQL_DATE:
      sqlType = SQL_DATE;
      source = &n.value.date;
      sourceLength = sizeof(DATE_STRUCT);
      break;
    case sql::PRS_SQL_TIME:
      sqlType = SQL_TIME;
      source = &n.value.time;
      sourceLength = sizeof(TIME_STRUCT);
      break;
    case sql::PRS_SQL_TIMESTAMP:
      sqlType = SQL_TIMESTAMP;
      source = &n.value.timestamp;
      sourceLength = sizeof(TIMESTAMP_STRUCT);
      break;
    default:
      return Fail(stmt, DRV_MSG_NOT_SUPPORTED);
  }
  SQLSMALLINT cType = fCType;
  if (isNumber && (cType == SQL_C_DEFAULT || cType == SQL_C_BINARY)) {
    if (DRV_TypeRow(stmt, n.columnType) == nullptr) return Fail(stmt, DRV_MSG_MODULE_ISAM_ERROR);
    const std::int16_t d = DRV_DefaultCType(stmt, n.columnType);
    // Dates and times are no number's column type.
    if (d == 0 || d == SQL_C_DATE || d == SQL_C_TIME || d == SQL_C_TIMESTAMP)
      return Fail(stmt, DRV_MSG_NOT_SUPPORTED);
    if (cType == SQL_C_BINARY && d != SQL_C_CHAR && d != SQL_C_BINARY)
      return NumberAsBytes(stmt, sqlType, source, sourceLength, d, rgbValue, cbValueMax, pcbValue);
    cType = d;
  }
  const MsgNumber rc =
      DRV_ConvertToC(sqlType, DRV_TypeUnsignedFlag(stmt, sqlType), source, sourceLength,
                     &stmt.read_offset, cType, rgbValue, cbValueMax, pcbValue);
  if (n.valueType == sql::PRS_SQL_NUMERIC && cType == SQL_C_CHAR && rgbValue != nullptr &&
      cbValueMax > 0 && (rc == 0 || rc == DRV_MSG_DATA_TRUNCATED)) {
    char* out = static_cast<char*>(rgbValue);
    DRV_LocalizeDecimalPoint(out,
                             static_cast<std::int32_t>(strnlen(out, BufferLength(cbValueMax))));
  }
  return Fail(stmt, rc);
}

// One step of a SELECT's result: 0 a row, 1037 the end, or a failure.
MsgNumber NextSqlRow(OdbcStatement& stmt) {
  sql::ExeRun& run = *stmt.run;
  const NodeIndex select = DRV_StmtSelect(stmt);
  if (select == PRS_NONE) return DRV_MSG_INTERNAL;
  if (run.resultFile != nullptr) return sql::TMP_NextResultRow(run);
  if (run.currentRow == sql::EXE_ROW_NONE) return sql::EXE_MSG_NO_MORE_ROWS;
  const sql::PrsSelect s = stmt.parse_tree->node(select).op.select;
  const MsgNumber rc = sql::EXE_NextRow(run, s.fromList, s.where);
  if (rc == 0) run.currentRow = run.currentRow < 0 ? 0 : run.currentRow + 1;
  return rc;
}

}  // namespace

SQLRETURN DRV_BindCol(OdbcStatement* stmt, SQLUSMALLINT icol, SQLSMALLINT fCType,
                      SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue) {
  DRV_ClearError(stmt->error);
  if (rgbValue == nullptr) {
    DRV_RemoveColumnBinding(*stmt, icol);
    return SQL_SUCCESS;
  }
  ColumnBinding* b = DRV_FindColumnBinding(*stmt, icol);
  if (b == nullptr) b = DRV_AddColumnBinding(*stmt, icol);
  if (b == nullptr) return Fail(*stmt, DRV_MSG_MEMORY);
  b->c_type = fCType;
  b->value = rgbValue;
  b->buffer_length = cbValueMax;
  b->length = pcbValue;
  return SQL_SUCCESS;
}

SQLRETURN DRV_Fetch(OdbcStatement* stmt) {
  DRV_ClearError(stmt->error);
  if (stmt->current_row == DRV_ROW_NONE) return SQL_NO_DATA_FOUND;
  switch (stmt->result_kind) {
    case DRV_RESULT_SQL: {
      if (stmt->current_data_param != -1 || stmt->data_pending != 0 || stmt->run == nullptr)
        return Fail(*stmt, DRV_MSG_INVALID_CURSOR_STATE);
      stmt->run->optionCache = stmt->option_cache;
      const MsgNumber rc = NextSqlRow(*stmt);
      DRV_MirrorRun(*stmt);
      if (rc == sql::EXE_MSG_NO_MORE_ROWS) {
        stmt->current_row = DRV_ROW_NONE;
        stmt->run->currentRow = sql::EXE_ROW_NONE;
        return SQL_NO_DATA_FOUND;
      }
      if (rc != 0) return DRV_StmtEngineResult(*stmt, rc);
      break;
    }
    case DRV_RESULT_NONE:
      return Fail(*stmt, DRV_MSG_INVALID_CURSOR_STATE);
    default: {
      // Catalog and type-information results make their rows themselves.
      const SQLRETURN rc = DRV_CatalogFetch(stmt);
      if (rc != SQL_SUCCESS) return rc;
      break;
    }
  }

  stmt->read_column = 0;
  stmt->read_offset = 0;
  MsgNumber remembered = 0;
  for (const ColumnBinding* b = stmt->column_bindings; b != nullptr; b = b->next) {
    const SQLRETURN rc =
        DRV_GetColumnData(stmt, b->column, b->c_type, b->value, b->buffer_length, b->length);
    if (rc == SQL_SUCCESS_WITH_INFO) {
      remembered = stmt->error.message;
    } else if (rc != SQL_SUCCESS) {
      stmt->read_column = 0;
      stmt->read_offset = 0;
      return rc;
    }
  }
  stmt->read_column = 0;
  stmt->read_offset = 0;
  DRV_ClearError(stmt->error);
  return Fail(*stmt, remembered);
}

SQLRETURN DRV_GetData(OdbcStatement* stmt, SQLUSMALLINT icol, SQLSMALLINT fCType,
                      SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue) {
  return DRV_GetColumnData(stmt, icol, fCType, rgbValue, cbValueMax, pcbValue);
}

namespace {

// Makes `icol` the read column: another column than the last starts at its
// beginning.
void SelectReadColumn(OdbcStatement& stmt, SQLUSMALLINT icol) {
  if (icol == stmt.read_column) return;
  stmt.read_column = icol;
  stmt.read_offset = 0;
  stmt.read_done = false;
}

// The value of column `icol` of the current row of a SELECT.
SQLRETURN SqlColumnData(OdbcStatement& stmt, SQLUSMALLINT icol, SQLSMALLINT fCType,
                        SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue) {
  const NodeIndex select = DRV_StmtSelect(stmt);
  if (select == PRS_NONE || stmt.run == nullptr) return Fail(stmt, DRV_MSG_INTERNAL);
  const NodeIndex item = DRV_SelectItem(*stmt.parse_tree, select, icol);
  if (icol == 0 || item == PRS_NONE) return Fail(stmt, DRV_MSG_INVALID_COLUMN);
  SelectReadColumn(stmt, icol);
  if (stmt.read_done) return SQL_NO_DATA_FOUND;
  const NodeIndex e = stmt.parse_tree->node(item).op.selectItem.expression;
  if (!stmt.parse_tree->validNode(e)) return Fail(stmt, DRV_MSG_INTERNAL);
  sql::ExeRun& run = *stmt.run;

  const sql::TreeNode& expr = stmt.parse_tree->node(e);
  const bool longValue =
      expr.valueType == sql::PRS_SQL_CHAR || expr.valueType == sql::PRS_SQL_BINARY;
  if (expr.kind == sql::PRS_NODE_COLUMN && expr.op.column.groupReference == 0 &&
      run.distinctFile == 0 && expr.op.column.table != nullptr && longValue &&
      (fCType == SQL_C_CHAR || fCType == SQL_C_BINARY))
    return ReadLongColumn(stmt, expr, fCType == SQL_C_BINARY, rgbValue, cbValueMax, pcbValue);

  run.optionCache = stmt.option_cache;
  const MsgNumber rc = sql::EXE_Evaluate(run, e);
  stmt.option_cache = run.optionCache;
  if (rc != 0 && rc != DRV_MSG_DATA_TRUNCATED) return DRV_StmtEngineResult(stmt, rc);
  return ConvertValue(stmt, stmt.parse_tree->node(e), fCType, rgbValue, cbValueMax, pcbValue);
}

}  // namespace

// Every column kind comes in consecutive pieces: a call returns the value
// from the read offset on and moves the offset by what it wrote; once a call
// has returned the value to its end (a piece that fitted, or a value of a
// fixed-size C type), the next call for the same column is
// SQL_NO_DATA_FOUND. A call without a buffer only reports the length.
SQLRETURN DRV_GetColumnData(OdbcStatement* stmt, SQLUSMALLINT icol, SQLSMALLINT fCType,
                            SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN* pcbValue) {
  DRV_ClearError(stmt->error);
  if (stmt->current_row < 0) return Fail(*stmt, DRV_MSG_INVALID_CURSOR_STATE);
  SQLRETURN rc = SQL_SUCCESS;
  switch (stmt->result_kind) {
    case DRV_RESULT_SQL:
      rc = SqlColumnData(*stmt, icol, fCType, rgbValue, cbValueMax, pcbValue);
      break;
    case DRV_RESULT_NONE:
      return Fail(*stmt, DRV_MSG_INVALID_CURSOR_STATE);
    case DRV_RESULT_TABLES:
    case DRV_RESULT_COLUMNS:
    case DRV_RESULT_STATISTICS:
    case DRV_RESULT_SPECIAL_COLUMNS:
    case DRV_RESULT_TYPE_INFO:
      // Catalog and type-information values come from the row being made.
      SelectReadColumn(*stmt, icol);
      if (stmt->read_done) return SQL_NO_DATA_FOUND;
      rc = Fail(*stmt, DRV_CatalogGetData(stmt, icol, fCType, rgbValue, cbValueMax, pcbValue,
                                          &stmt->read_offset));
      break;
    default:
      return SQL_SUCCESS;
  }
  if (rgbValue != nullptr &&
      (rc == SQL_SUCCESS || (rc == SQL_SUCCESS_WITH_INFO && !PieceType(fCType))))
    stmt->read_done = true;
  return rc;
}

}  // namespace odbc
