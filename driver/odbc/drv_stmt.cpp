// drv_stmt.cpp: statement handles, prepare and execute, parameters and
// data-at-execution, cursor names, the row count, statement options and
// transactions.
//
// The statement hands its SQL text to the engine (parser, semantic pass,
// restriction planning) at SQLPrepare and keeps the tree until it is
// discarded: by the next prepare, by SQL_CLOSE of a statement that was
// executed directly, or by SQL_DROP. The engine's execution object
// (sql::ExeRun) lives beside the record and holds the result file; the
// record's own fields mirror what callers outside the engine read of it.
#include "odbc/drv_stmt.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "odbc/drv_stmt_int.h"
#include "odbc/drv_text.h"
#include "sql/exe_exec.h"
#include "sql/exe_param.h"
#include "sql/parser.h"
#include "sql/sem.h"

using sql::NodeIndex;
using sql::PRS_NONE;

namespace odbc {

// ---- shared helpers -----------------------------------------------------------------------------

sql::IsamSession* DRV_StmtSession(const OdbcStatement& stmt) {
  // A statement without a connection has no session, so callers must be ready for null.
  return stmt.connection != nullptr ? stmt.connection->session : nullptr;
}

// Messages 1 to 1000 carry the engine's file-layer text: the caller's, or, when that is null or
// empty, the session's own. Other numbers are set without such text. Message 0 takes that second
// branch too, which is how DRV_PutData and DRV_SetCursorName report success through here.
SQLRETURN DRV_StmtFail(OdbcStatement& stmt, MsgNumber message, const char* isamText) {
  if (message >= 1 && message <= 1000) {
    char text[sql::ISAM_TEXT_SIZE];
    if (isamText == nullptr || isamText[0] == '\0') {
      sql::ISAM_GetErrorText(DRV_StmtSession(stmt), text);
      isamText = text;
    }
    DRV_SetError(stmt.error, message, isamText);
  } else {
    DRV_SetError(stmt.error, message);
  }
  return DRV_ReturnCode(message);
}

// Only messages above 1000 take the argument text of the run. It is set before DRV_StmtFail
// records the message, the same order the direct callers of DRV_SetArgument keep.
SQLRETURN DRV_StmtEngineResult(OdbcStatement& stmt, MsgNumber message) {
  if (message == 0) return SQL_SUCCESS;
  if (stmt.run != nullptr && message > 1000) DRV_SetArgument(stmt.error, stmt.run->argument.text);
  return DRV_StmtFail(stmt, message, stmt.run != nullptr ? stmt.run->isamText : nullptr);
}

// The session's table comes before the built-in one, so a connected statement sees the types of
// its own session. The first row with the type wins; null means the type is not in the table.
const sql::SqlTypeInfo* DRV_TypeRow(const OdbcStatement& stmt, std::int16_t sqlType) {
  const sql::IsamSession* s = DRV_StmtSession(stmt);
  const sql::SqlTypeInfo* table = s != nullptr ? s->type_table : sql::ISAM_TypeTable;
  const std::uint16_t count = s != nullptr ? s->type_count : sql::ISAM_TYPE_ROWS;
  if (table == nullptr) return nullptr;
  for (std::uint16_t i = 0; i < count; ++i)
    if (table[i].data_type == sqlType) return &table[i];
  return nullptr;
}

// Only an attribute of exactly 1 counts as unsigned. A type without a row, or with another value
// there, is treated as signed.
std::int32_t DRV_TypeUnsignedFlag(const OdbcStatement& stmt, std::int16_t sqlType) {
  const sql::SqlTypeInfo* row = DRV_TypeRow(stmt, sqlType);
  return row != nullptr && row->unsigned_attribute == 1 ? 1 : 0;
}

// The sign of the three smaller integer types comes from the type table; BIGINT, NUMERIC and
// DECIMAL travel as text. 0 means there is no default, which DRV_BindParameter turns into an
// error.
std::int16_t DRV_DefaultCType(const OdbcStatement& stmt, std::int16_t sqlType) {
  const bool isUnsigned = DRV_TypeUnsignedFlag(stmt, sqlType) != 0;
  switch (sqlType) {
    case SQL_BIT:
      return SQL_C_BIT;
    case SQL_TINYINT:
      return isUnsigned ? SQL_C_UTINYINT : SQL_C_STINYINT;
    case SQL_BIGINT:
    case SQL_LONGVARCHAR:
    case SQL_CHAR:
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_VARCHAR:
      return SQL_C_CHAR;
    case SQL_LONGVARBINARY:
    case SQL_VARBINARY:
    case SQL_BINARY:
      return SQL_C_BINARY;
    case SQL_INTEGER:
      return isUnsigned ? SQL_C_ULONG : SQL_C_SLONG;
    case SQL_SMALLINT:
      return isUnsigned ? SQL_C_USHORT : SQL_C_SSHORT;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return SQL_C_DOUBLE;
    case SQL_REAL:
      return SQL_C_FLOAT;
    case SQL_DATE:
      return SQL_C_DATE;
    case SQL_TIME:
      return SQL_C_TIME;
    case SQL_TIMESTAMP:
      return SQL_C_TIMESTAMP;
    default:
      return 0;
  }
}

// Gives PRS_NONE for a missing tree, for a damaged statement index and for a statement other than
// SELECT, so a caller needs one test only.
NodeIndex DRV_StmtSelect(const OdbcStatement& stmt) {
  const sql::ParseTree* tree = stmt.parse_tree;
  if (tree == nullptr) return PRS_NONE;
  const NodeIndex st = tree->header().statement;
  if (!tree->validNode(st) || tree->node(st).kind != sql::PRS_NODE_SELECT) return PRS_NONE;
  return st;
}

// Columns count from 1, because n is raised before it is compared. The walk goes on after the hit
// so that *count covers the whole list: with three items and column 2 it returns the second item
// and sets the count to 3. Column 0 finds nothing but still counts.
NodeIndex DRV_SelectItem(const sql::ParseTree& tree, NodeIndex select, std::uint32_t column,
                         std::uint32_t* count) {
  NodeIndex found = PRS_NONE;
  std::uint32_t n = 0;
  // Bounded by the node count, so a damaged chain cannot loop.
  for (NodeIndex i = tree.node(select).op.select.selectList;
       tree.validNode(i) && n < tree.nodeCount(); i = tree.node(i).op.selectItem.next) {
    ++n;
    if (n == column) found = i;
  }
  if (count != nullptr) *count = n;
  return found;
}

// Refreshes the record's copies from the run. It must be called after every change of the run that
// outside readers should see, since they look at the record only.
void DRV_MirrorRun(OdbcStatement& stmt) {
  const sql::ExeRun* run = stmt.run;
  if (run == nullptr) return;
  const std::int64_t rows = run->rowCount;
  // The engine counts in 64 bits, the record in 32. 3,000,000,000 rows become 2147483647, and
  // anything below -1 becomes -1, the value for an unknown count.
  stmt.row_count = rows > std::numeric_limits<std::int32_t>::max()
                       ? std::numeric_limits<std::int32_t>::max()
                       : static_cast<std::int32_t>(std::max<std::int64_t>(rows, -1));
  // Only the upper end is limited here; negative values are markers and pass through unchanged.
  stmt.current_row = run->currentRow >= 0
                         ? static_cast<std::int32_t>(std::min<std::int64_t>(
                               run->currentRow, std::numeric_limits<std::int32_t>::max()))
                         : static_cast<std::int32_t>(run->currentRow);
  stmt.result_file = run->resultFile;
  // Copied at every fetch: a bounded copy, cut short as the formatted one was.
  const std::size_t n = std::min(run->resultFileName.size(), sizeof stmt.result_file_name - 1);
  std::memcpy(stmt.result_file_name, run->resultFileName.data(), n);
  stmt.result_file_name[n] = '\0';
  stmt.distinct_file = run->distinctFile;
  // From here on the run and the record point to the same cache; FreeOptionCache depends on
  // knowing this.
  stmt.option_cache = run->optionCache;
}

namespace {

// 1073741823 characters, half the 32-bit range, so a length at the limit can still be added to
// without overflow.
constexpr std::int32_t kMaxText = std::numeric_limits<std::int32_t>::max() / 2;

SQLRETURN Fail(OdbcStatement& stmt, MsgNumber message) { return DRV_StmtFail(stmt, message); }

void FreeOptionCache(OdbcStatement& stmt) {
  if (stmt.run != nullptr) {
    // After DRV_MirrorRun both pointers usually name one cache. The record's copy is cleared first
    // so that the second call below does not free it again; two different caches are both freed.
    if (stmt.run->optionCache == stmt.option_cache) stmt.option_cache = nullptr;
    sql::ISAM_FreeOptionCache(&stmt.run->optionCache);
  }
  sql::ISAM_FreeOptionCache(&stmt.option_cache);
}

// Closes and deletes the result file, if any.
void DropResultFile(OdbcStatement& stmt) {
  if (stmt.run != nullptr) {
    // The run holds the result, so it is dropped there. The record's fields below are mere copies
    // and are cleared even when there is no run.
    sql::TMP_DropResult(*stmt.run);
    stmt.run->currentRow = sql::EXE_ROW_NONE;
    stmt.run->resultKind = 0;
  }
  stmt.result_file = nullptr;
  stmt.result_file_name[0] = '\0';
  stmt.distinct_file = 0;
}

// A current_data_param of -1 makes NextDataParam start at the first marker, and a data_offset of
// -1 makes DRV_ParamData refuse the call until DRV_Execute has set it again.
void ClearDataState(OdbcStatement& stmt) {
  stmt.data_pending = 0;
  stmt.current_data_param = -1;
  stmt.data_offset = -1;
}

// Frees the tree (which closes the tables it opened) without touching the row count.
void FreeTree(OdbcStatement& stmt) {
  // The result goes while the tree still exists, and the run's pointer is cleared before the tree
  // is freed, so the run never refers to a freed tree.
  DropResultFile(stmt);
  if (stmt.run != nullptr) stmt.run->tree = nullptr;
  sql::PRS_FreeTree(stmt.parse_tree);
  stmt.parse_tree = nullptr;
  stmt.prepared = 0;
  if (stmt.pass_through != nullptr) sql::ISAM_PassClose(stmt.pass_through);
  stmt.pass_through = nullptr;
  ClearDataState(stmt);
}

// Discarding a statement's tree: as FreeTree, and the row count becomes unknown.
void DiscardTree(OdbcStatement& stmt) {
  FreeTree(stmt);
  stmt.row_count = -1;
}

// Ends the result and any pending data, but keeps the bindings, the cursor name and a prepared
// tree, so the statement can be executed again without another prepare.
void Close(OdbcStatement& stmt) {
  stmt.result_kind = DRV_RESULT_NONE;
  stmt.catalog_sub_kind = 0;
  stmt.current_row = DRV_ROW_NONE;
  stmt.type_filter = 0;
  sql::ISAM_CloseTableList(stmt.catalog_cursor);
  stmt.catalog_cursor = nullptr;
  stmt.catalog_name[0] = '\0';
  if (stmt.open_table != nullptr) sql::ISAM_CloseTable(stmt.open_table);
  stmt.open_table = nullptr;
  stmt.column_pattern[0] = '\0';
  // A tree with prepared at 0 came from DRV_ExecDirect and has no further use once its result is
  // closed.
  if (stmt.parse_tree != nullptr && stmt.prepared == 0) {
    const std::int32_t rows = stmt.row_count;  // kept by a close
    FreeTree(stmt);
    stmt.row_count = rows;
  }
  ClearDataState(stmt);
  stmt.read_column = 0;
  stmt.read_offset = 0;
  // Needed for a prepared statement, where the FreeTree above was skipped and the result is still
  // there.
  DropResultFile(stmt);
  FreeOptionCache(stmt);
}

// Compares without regard to case, so "cur1" collides with "CUR1". Both names must end at the same
// place: "CUR1" and "CUR10" are different. Only statements of the same connection are searched.
bool NameInUse(const OdbcStatement& stmt, const char* name) {
  if (stmt.connection == nullptr) return false;
  for (const OdbcStatement* o = stmt.connection->first_statement; o != nullptr; o = o->next) {
    // The statement's own name is no obstacle, so setting the same name twice succeeds.
    if (o == &stmt) continue;
    const char* a = o->cursor_name;
    const char* b = name;
    while (*a != '\0' && std::tolower(static_cast<unsigned char>(*a)) ==
                             std::tolower(static_cast<unsigned char>(*b))) {
      ++a;
      ++b;
    }
    if (*a == '\0' && *b == '\0') return true;
  }
  return false;
}

// The SQLSetCursorName rules: 0, 1004 or 1005.
MsgNumber SetCursorName(OdbcStatement& stmt, const char* name, std::int32_t length) {
  // A NUL-terminated name is measured no further than one character past the limit.
  const std::int32_t n = name == nullptr ? 0 : DRV_TextLength(name, length, 19);
  // 18 characters pass and 19 fail; measuring up to 19 is enough to tell the two apart. An
  // explicit length above 18 is refused whatever the measured length is.
  if (name == nullptr || n < 1 || n > 18 || (length != SQL_NTS && length > 18))
    return DRV_MSG_INVALID_CURSOR_NAME;
  // The name is built in a zero-filled buffer, which also supplies its terminator, and reaches the
  // record only after all checks. A refused name therefore leaves the previous one in place.
  char candidate[DRV_CURSOR_NAME_SIZE] = {};
  std::memcpy(candidate, name, static_cast<std::size_t>(n));
  if (NameInUse(stmt, candidate)) return DRV_MSG_CURSOR_NAME_IN_USE;
  std::memcpy(stmt.cursor_name, candidate, sizeof candidate);
  return 0;
}

// Tries CUR00000, CUR00001 and so on up to CUR32767 and takes the first that no other statement of
// the connection has. If all are taken the name stays as it was, and no error is reported.
void GenerateCursorName(OdbcStatement& stmt) {
  char name[DRV_CURSOR_NAME_SIZE];
  for (std::int32_t n = 0; n <= std::numeric_limits<std::int16_t>::max(); ++n) {
    std::snprintf(name, sizeof name, "CUR%05d", static_cast<int>(n));
    if (SetCursorName(stmt, name, SQL_NTS) == 0) return;
  }
}

// The parameter value blocks of a new tree (by the marker's type): 0, 1001, 1003 or 1053.
MsgNumber MakeParameterBlocks(sql::ParseTree& tree) {
  // The guard ends the walk after as many steps as the tree has nodes, so a damaged parameter
  // chain cannot loop forever. The other parameter walks do the same.
  std::size_t guard = 0;
  for (NodeIndex p = tree.header().firstParameter; tree.validNode(p) && guard < tree.nodeCount();
       p = tree.node(p).op.parameter.next, ++guard) {
    const sql::TreeNode& n = tree.node(p);
    std::size_t size = 0;
    switch (n.valueType) {
      case sql::PRS_SQL_BINARY:
        size = sql::EXE_PARAM_BINARY_BLOCK;
        break;
      case sql::PRS_SQL_CHAR:
        size = sql::EXE_PARAM_CHAR_BLOCK;
        break;
      case sql::PRS_SQL_NUMERIC:
        // The block grows with the marker's precision: a precision of 15 gives 18 bytes.
        size = static_cast<std::size_t>(n.precision) + 3;
        break;
      case sql::PRS_SQL_INTEGER:
      case sql::PRS_SQL_DOUBLE:
      case sql::PRS_SQL_DATE:
      case sql::PRS_SQL_TIME:
      case sql::PRS_SQL_TIMESTAMP:
        // These types need no block. The continue belongs to the loop, not the switch, and so
        // skips the allocation below.
        continue;
      case sql::PRS_SQL_UNKNOWN:
        return DRV_MSG_PARAM_IN_SELECT_LIST;
      default:
        return DRV_MSG_NOT_SUPPORTED;
    }
    const sql::BlockIndex b = sql::PRS_NewBlock(tree, size);
    if (b == PRS_NONE) return DRV_MSG_MEMORY;
    tree.node(p).op.parameter.valueBlock = b;
  }
  return 0;
}

// The C type a binding records: SQL_C_DEFAULT by the SQL type, the sign-less
// integer types by the type table. 0 for an SQL type without a default.
std::int16_t ResolveCType(const OdbcStatement& stmt, std::int16_t cType, std::int16_t sqlType) {
  // The sign-less types look up the SQL integer type of their own size, not the parameter's
  // sqlType: SQL_C_LONG becomes SQL_C_ULONG or SQL_C_SLONG according to the INTEGER row, even when
  // it is bound to a character column.
  switch (cType) {
    case SQL_C_DEFAULT:
      return DRV_DefaultCType(stmt, sqlType);
    case SQL_C_TINYINT:
      return DRV_DefaultCType(stmt, SQL_TINYINT);
    case SQL_C_SHORT:
      return DRV_DefaultCType(stmt, SQL_SMALLINT);
    case SQL_C_LONG:
      return DRV_DefaultCType(stmt, SQL_INTEGER);
    default:
      return cType;
  }
}

// ODBC has two forms: the plain SQL_DATA_AT_EXEC (-2), and a length encoded as -100 minus the byte
// count, so 500 announced bytes arrive as -600. SQL_NULL_DATA (-1) and SQL_NTS (-3) match neither,
// and a null pointer means an immediate value.
bool IsDataAtExec(const SQLLEN* length) {
  return length != nullptr &&
         (*length == SQL_DATA_AT_EXEC || *length <= SQL_LEN_DATA_AT_EXEC_OFFSET);
}

// The next data-at-execution marker after `from` (-1: from the first); PRS_NONE when none.
NodeIndex NextDataParam(const sql::ParseTree& tree, NodeIndex from) {
  NodeIndex p = from < 0 ? tree.header().firstParameter
                         : (tree.validNode(from) ? tree.node(from).op.parameter.next : PRS_NONE);
  // DRV_Execute sets valueLength to 1 on the markers whose data comes later and to 0 on the others
  // before it binds them; this search relies on that flag.
  for (std::size_t guard = 0; tree.validNode(p) && guard < tree.nodeCount();
       p = tree.node(p).op.parameter.next, ++guard)
    if (tree.node(p).op.parameter.valueLength == 1) return p;
  return PRS_NONE;
}

// Runs the bound tree and records what it left: result kind, row count, result.
SQLRETURN RunTree(OdbcStatement& stmt, bool truncated) {
  // The run must exist. Both callers have checked for a parse tree, and DRV_Prepare stores one
  // only after it has made sure of the run.
  sql::ExeRun& run = *stmt.run;
  run.tree = stmt.parse_tree;
  // Timeout and option cache are handed over at each run, so a timeout changed after the prepare
  // still counts for the next execution.
  run.clock.timeout = stmt.query_timeout;
  run.optionCache = stmt.option_cache;
  run.resultKind = 0;
  MsgNumber rc = sql::EXE_Execute(run);
  // Only an error discards the result; a warning keeps it. The drop comes before DRV_MirrorRun so
  // that the record does not pick up a file that is already gone.
  if (DRV_ReturnCode(rc) == SQL_ERROR) {
    sql::TMP_DropResult(run);
    run.resultKind = 0;
    run.currentRow = sql::EXE_ROW_NONE;
  }
  DRV_MirrorRun(stmt);
  stmt.result_kind = run.resultKind == sql::EXE_RESULT_SQL ? DRV_RESULT_SQL : DRV_RESULT_NONE;
  if (stmt.result_kind == DRV_RESULT_NONE) stmt.current_row = DRV_ROW_NONE;
  stmt.read_column = 0;
  stmt.read_offset = 0;
  // One warning is reported: a cut parameter outweighs the execution's own.
  if (truncated && DRV_ReturnCode(rc) != SQL_ERROR) rc = DRV_MSG_DATA_TRUNCATED;
  return DRV_StmtEngineResult(stmt, rc);
}

// After a statement that came from SQLExecDirect finished without a result
// set (or failed), nothing of it stays; the row count does.
void ForgetDirect(OdbcStatement& stmt, SQLRETURN rc) {
  // Does nothing while prepared is set, so DRV_ExecDirect must clear that flag before it calls
  // this. SQL_NEED_DATA falls through both branches below and keeps the tree for DRV_ParamData.
  if (stmt.prepared != 0 || stmt.parse_tree == nullptr) return;
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    // A result set still needs its tree for fetching; Close frees it later.
    if (stmt.result_kind != DRV_RESULT_SQL) {
      const std::int32_t rows = stmt.row_count;
      FreeTree(stmt);
      stmt.row_count = rows;
    }
  } else if (rc != SQL_NEED_DATA) {
    // After a failure the row count ends at -1, because DiscardTree resets it.
    DiscardTree(stmt);
  }
}

}  // namespace

// ---- handles ------------------------------------------------------------------------------------

SQLRETURN DRV_AllocStmt(OdbcConnection* dbc, SQLHSTMT* phstmt) {
  DRV_ClearError(dbc->error);
  if (phstmt == nullptr) {
    DRV_SetError(dbc->error, DRV_MSG_INTERNAL);
    return SQL_ERROR;
  }
  *phstmt = SQL_NULL_HSTMT;
  OdbcStatement* stmt = DRV_NewStatementRecord();
  sql::ExeRun* run = stmt != nullptr ? new (std::nothrow) sql::ExeRun() : nullptr;
  // One test covers both allocations: run also stays null when the record could not be made.
  if (run == nullptr) {
    DRV_DeleteStatementRecord(stmt);
    DRV_SetError(dbc->error, DRV_MSG_MEMORY);
    return SQL_ERROR;
  }
  stmt->run = run;
  stmt->connection = dbc;
  stmt->current_row = DRV_ROW_NONE;
  stmt->current_data_param = -1;
  stmt->data_offset = -1;
  stmt->row_count = -1;
  // The connection's timeout is taken as it is now; DRV_SetStmtOption can change it for this
  // statement alone.
  stmt->query_timeout = dbc->query_timeout;
  // The record is linked and registered only when it is complete, and no step after this point can
  // fail, so no half-made statement has to be taken out again.
  DRV_PushStatement(dbc->first_statement, stmt);
  DRV_RegisterHandle(stmt, 3);
  *phstmt = stmt;
  return SQL_SUCCESS;
}

SQLRETURN DRV_FreeStmt(OdbcStatement* stmt, SQLUSMALLINT option) {
  DRV_ClearError(stmt->error);
  switch (option) {
    case SQL_CLOSE:
      Close(*stmt);
      return SQL_SUCCESS;
    case SQL_DROP: {
      Close(*stmt);
      // Close keeps a prepared tree, so a drop has to discard it separately.
      DiscardTree(*stmt);
      DRV_FreeColumnBindings(*stmt);
      DRV_FreeParamBindings(*stmt);
      FreeOptionCache(*stmt);
      // Leaves the connection's list before the record is deleted; NameInUse walks that list and
      // would otherwise follow a dead pointer.
      if (stmt->connection != nullptr) DRV_UnlinkStatement(stmt->connection->first_statement, stmt);
      DRV_ForgetHandle(stmt);
      DRV_DeleteStatementRecord(stmt);
      return SQL_SUCCESS;
    }
    case SQL_UNBIND:
      DRV_FreeColumnBindings(*stmt);
      FreeOptionCache(*stmt);
      return SQL_SUCCESS;
    case SQL_RESET_PARAMS:
      // While data is pending, DRV_ParamData and DRV_PutData still look up the bindings, so they
      // may not disappear now.
      if (stmt->data_pending != 0) return Fail(*stmt, DRV_MSG_INVALID_CURSOR_STATE);
      DRV_FreeParamBindings(*stmt);
      FreeOptionCache(*stmt);
      return SQL_SUCCESS;
    default:
      return SQL_SUCCESS;
  }
}

// Cancelling equals closing: pending data-at-execution is abandoned and an open result dropped,
// while a prepared statement stays ready to run.
SQLRETURN DRV_Cancel(OdbcStatement* stmt) { return DRV_FreeStmt(stmt, SQL_CLOSE); }

// ---- prepare and execute ------------------------------------------------------------------------

SQLRETURN DRV_Prepare(OdbcStatement* stmt, const SQLCHAR* text, SQLINTEGER length) {
  DRV_ClearError(stmt->error);
  // An open result or unfinished parameter data must be closed first; a new prepare does not
  // discard them silently.
  if (stmt->result_kind != DRV_RESULT_NONE || stmt->data_pending != 0)
    return Fail(*stmt, DRV_MSG_INVALID_CURSOR_STATE);
  // Records made elsewhere than DRV_AllocStmt get their execution object here.
  if (stmt->run == nullptr) stmt->run = new (std::nothrow) sql::ExeRun();
  if (stmt->run == nullptr) return Fail(*stmt, DRV_MSG_MEMORY);
  // The old tree goes before the new text is even checked. After a failed prepare the statement
  // has no tree, and DRV_Execute refuses it.
  if (stmt->parse_tree != nullptr)
    DiscardTree(*stmt);
  else
    stmt->row_count = -1;
  const char* sqlText = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  const std::int32_t n = DRV_TextLength(sqlText, length, kMaxText);
  // A text longer than the driver takes is refused, never cut to that length.
  if (length > kMaxText || (length == SQL_NTS && n == kMaxText && sqlText[n] != '\0'))
    return Fail(*stmt, DRV_MSG_MEMORY);

  sql::IsamSession* session = DRV_StmtSession(*stmt);
  sql::MsgArgument arg;
  sql::ParseTree* raw = nullptr;
  MsgNumber rc = sql::PRS_Parse(arg, session, sqlText, static_cast<std::size_t>(n), &raw);
  // From here the smart pointer owns the tree on every way out, until release() hands it to the
  // record.
  sql::ParseTreePtr tree(raw);
  if (rc == 0) {
    const bool cs = sql::ISAM_CaseSensitive(session) != 0;
    // Each pass works on what the one before it left in the tree and runs only if that one
    // returned 0. Parameter blocks come last because they need the marker types.
    rc = sql::SEM_Analyze(arg, *tree, 0, false, cs);
    if (rc == 0) rc = sql::SEM_PlanRestrictions(*tree, cs);
    if (rc == 0) rc = MakeParameterBlocks(*tree);
  }
  if (rc != 0) {
    tree.reset();  // closes the tables the semantic pass opened
    DRV_SetArgument(stmt->error, arg.text);
    return Fail(*stmt, rc);
  }
  stmt->parse_tree = tree.release();
  stmt->run->tree = stmt->parse_tree;
  // Only a SELECT gets a generated name, and only if it has none: a name set by the application or
  // made by an earlier prepare stays.
  if (DRV_StmtSelect(*stmt) != PRS_NONE && stmt->cursor_name[0] == '\0') GenerateCursorName(*stmt);
  stmt->prepared = 1;
  return SQL_SUCCESS;
}

// Walks the markers once, binding the values that are at hand and flagging those that come later.
// With no flagged marker the tree runs at once; otherwise DRV_ParamData runs it when the last
// value is in.
SQLRETURN DRV_Execute(OdbcStatement* stmt) {
  DRV_ClearError(stmt->error);
  if (stmt->result_kind != DRV_RESULT_NONE || stmt->data_pending != 0 ||
      stmt->parse_tree == nullptr)
    return Fail(*stmt, DRV_MSG_INVALID_CURSOR_STATE);
  sql::ParseTree& tree = *stmt->parse_tree;
  if (tree.node(0).kind != sql::PRS_NODE_STATEMENT) return Fail(*stmt, DRV_MSG_INTERNAL);
  ClearDataState(*stmt);
  stmt->row_count = -1;

  bool truncated = false;
  std::size_t guard = 0;
  for (NodeIndex p = tree.header().firstParameter; tree.validNode(p) && guard < tree.nodeCount();
       p = tree.node(p).op.parameter.next, ++guard) {
    const ParamBinding* b = DRV_FindParamBinding(*stmt, tree.node(p).op.parameter.number);
    if (b == nullptr) {
      // An earlier marker may already have set this; without the reset the failed statement would
      // look as if it were waiting for data.
      stmt->data_pending = 0;
      return Fail(*stmt, DRV_MSG_PARAM_MISSING);
    }
    if (IsDataAtExec(b->length)) {
      tree.node(p).op.parameter.valueLength = 1;
      stmt->data_pending = 1;
      // 0 lets the first DRV_ParamData call through, which refuses -1.
      stmt->data_offset = 0;
      continue;
    }
    // Clears the flag that an earlier execution with data-at-execution may have left on this
    // marker.
    tree.node(p).op.parameter.valueLength = 0;
    sql::MsgArgument arg;
    // The null offset marks a value given in one piece, unlike DRV_PutData. A binding without a
    // length pointer is read as NUL-terminated.
    const MsgNumber rc = sql::EXE_BindParameter(arg, tree, p, nullptr, b->c_type, b->value,
                                                b->length != nullptr ? *b->length : SQL_NTS);
    // A cut value is no reason to stop; it is remembered and reported after the run.
    if (rc == DRV_MSG_DATA_TRUNCATED) {
      truncated = true;
    } else if (rc != 0) {
      stmt->data_pending = 0;
      DRV_SetArgument(stmt->error, arg.text);
      return Fail(*stmt, rc);
    }
  }
  if (stmt->data_pending != 0) return SQL_NEED_DATA;
  return RunTree(*stmt, truncated);
}

// Prepares and executes in one call. Clearing prepared afterwards marks the tree as belonging to
// this execution only, which Close and ForgetDirect read.
SQLRETURN DRV_ExecDirect(OdbcStatement* stmt, const SQLCHAR* text, SQLINTEGER length) {
  SQLRETURN rc = DRV_Prepare(stmt, text, length);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return rc;
  rc = DRV_Execute(stmt);
  stmt->prepared = 0;  // closing the result (or the end of the data) frees the tree
  ForgetDirect(*stmt, rc);
  return rc;
}

SQLRETURN DRV_NumParams(OdbcStatement* stmt, SQLSMALLINT* pcpar) {
  // Without a tree the count stays 0 and the call still succeeds.
  std::int32_t count = 0;
  if (const sql::ParseTree* tree = stmt->parse_tree) {
    std::size_t guard = 0;
    for (NodeIndex p = tree->header().firstParameter;
         tree->validNode(p) && guard < tree->nodeCount(); p = tree->node(p).op.parameter.next)
      ++count, ++guard;
  }
  if (pcpar != nullptr)
    *pcpar = static_cast<SQLSMALLINT>(std::min<std::int32_t>(count, sql::PRS_MAX_PARAMETERS));
  return SQL_SUCCESS;
}

// Records addresses, not values: DRV_Execute reads through them, so the application's buffers must
// stay valid until then. The unnamed arguments (precision, scale, buffer size) are not used.
SQLRETURN DRV_BindParameter(OdbcStatement* stmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType,
                            SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLULEN, SQLSMALLINT,
                            SQLPOINTER rgbValue, SQLLEN, SQLLEN* pcbValue) {
  DRV_ClearError(stmt->error);
  if (stmt->data_pending != 0) return Fail(*stmt, DRV_MSG_INVALID_CURSOR_STATE);
  // The C type is fixed at binding time, so the execution works with a concrete type and never
  // with SQL_C_DEFAULT.
  const std::int16_t cType = ResolveCType(*stmt, fCType, fSqlType);
  if (cType == 0) return Fail(*stmt, DRV_MSG_NOT_SUPPORTED);
  if (fParamType == SQL_PARAM_OUTPUT) return SQL_SUCCESS;
  // Binding a number again overwrites its entry, so each parameter has one binding at most.
  ParamBinding* b = DRV_FindParamBinding(*stmt, ipar);
  if (b == nullptr) b = DRV_AddParamBinding(*stmt, ipar);
  if (b == nullptr) return Fail(*stmt, DRV_MSG_MEMORY);
  b->c_type = cType;
  b->value = rgbValue;
  b->length = pcbValue;
  return SQL_SUCCESS;
}

// The older ODBC call, passed on as an input parameter with a buffer size of 0.
SQLRETURN DRV_SetParam(OdbcStatement* stmt, SQLUSMALLINT ipar, SQLSMALLINT fCType,
                       SQLSMALLINT fSqlType, SQLULEN cbParamDef, SQLSMALLINT ibScale,
                       SQLPOINTER rgbValue, SQLLEN* pcbValue) {
  return DRV_BindParameter(stmt, ipar, SQL_PARAM_INPUT, fCType, fSqlType, cbParamDef, ibScale,
                           rgbValue, 0, pcbValue);
}

SQLRETURN DRV_ParamData(OdbcStatement* stmt, SQLPOINTER* prgbValue) {
  DRV_ClearError(stmt->error);
  // data_offset keeps the calls in turn. DRV_Execute sets 0, each marker handed out here sets -1,
  // and DRV_PutData lifts it again. Asking for the next marker before any data was put for the
  // current one is therefore refused.
  if (stmt->data_pending == 0 || stmt->data_offset == -1 || stmt->parse_tree == nullptr)
    return Fail(*stmt, DRV_MSG_INVALID_CURSOR_STATE);
  sql::ParseTree& tree = *stmt->parse_tree;
  const NodeIndex next = NextDataParam(tree, stmt->current_data_param);
  if (next != PRS_NONE) {
    stmt->current_data_param = next;
    const ParamBinding* b = DRV_FindParamBinding(*stmt, tree.node(next).op.parameter.number);
    if (b == nullptr) return Fail(*stmt, DRV_MSG_INTERNAL);
    // The application gets back the pointer it bound, by which it recognises the parameter; it
    // need not point to data.
    if (prgbValue != nullptr) *prgbValue = b->value;
    stmt->data_offset = -1;
    return SQL_NEED_DATA;
  }
  // No marker is left, so the waiting state is cleared before the run. With two such parameters
  // this is reached on the third call.
  stmt->data_pending = 0;
  stmt->data_offset = -1;
  stmt->current_data_param = -1;
  const SQLRETURN rc = RunTree(*stmt, false);
  // DRV_ExecDirect returned early with SQL_NEED_DATA, so its clean-up happens here; a prepared
  // statement is left alone.
  ForgetDirect(*stmt, rc);
  return rc;
}

SQLRETURN DRV_PutData(OdbcStatement* stmt, SQLPOINTER rgbValue, SQLLEN cbValue) {
  DRV_ClearError(stmt->error);
  // A negative current_data_param means that DRV_ParamData has not yet named a parameter to fill.
  if (stmt->data_pending == 0 || stmt->current_data_param < 0 || stmt->parse_tree == nullptr)
    return Fail(*stmt, DRV_MSG_INVALID_CURSOR_STATE);
  sql::ParseTree& tree = *stmt->parse_tree;
  const NodeIndex p = stmt->current_data_param;
  if (!tree.validNode(p) || tree.node(p).kind != sql::PRS_NODE_PARAMETER)
    return Fail(*stmt, DRV_MSG_INTERNAL);
  const ParamBinding* b = DRV_FindParamBinding(*stmt, tree.node(p).op.parameter.number);
  if (b == nullptr) return Fail(*stmt, DRV_MSG_INTERNAL);
  // The first piece starts at 0. The engine gets the address of the offset, so a later piece
  // continues from where the last one left it.
  if (stmt->data_offset == -1) stmt->data_offset = 0;
  sql::MsgArgument arg;
  const MsgNumber rc =
      sql::EXE_BindParameter(arg, tree, p, &stmt->data_offset, b->c_type, rgbValue, cbValue);
  // Success and truncation leave the state as it is, so further pieces may follow.
  if (rc == 0 || rc == DRV_MSG_DATA_TRUNCATED) return Fail(*stmt, rc);
  // Any other message ends the data sequence; the execution has to be started again with
  // DRV_Execute.
  stmt->data_pending = 0;
  stmt->current_data_param = -1;
  DRV_SetArgument(stmt->error, arg.text);
  return Fail(*stmt, rc);
}

// ---- cursor names, row count, options, transactions ---------------------------------------------

SQLRETURN DRV_SetCursorName(OdbcStatement* stmt, const SQLCHAR* szCursor, SQLSMALLINT cbCursor) {
  DRV_ClearError(stmt->error);
  return Fail(*stmt, SetCursorName(*stmt, reinterpret_cast<const char*>(szCursor), cbCursor));
}

SQLRETURN DRV_GetCursorName(OdbcStatement* stmt, SQLCHAR* szCursor, SQLSMALLINT cbCursorMax,
                            SQLSMALLINT* pcbCursor) {
  DRV_ClearError(stmt->error);
  return Fail(*stmt, DRV_CopyOutString(szCursor, cbCursorMax, pcbCursor, stmt->cursor_name));
}

SQLRETURN DRV_RowCount(OdbcStatement* stmt, SQLLEN* pcrow) {
  DRV_ClearError(stmt->error);
  // -1 means unknown: nothing executed yet, or the last execution failed.
  if (pcrow != nullptr) *pcrow = stmt->row_count;
  return SQL_SUCCESS;
}

SQLRETURN DRV_SetStmtOption(OdbcStatement* stmt, SQLUSMALLINT fOption, SQLULEN vParam) {
  DRV_ClearError(stmt->error);
  MsgNumber rc = 0;
  if (fOption >= 1000) {
    rc = DRV_MSG_OPTION_RANGE;
  } else {
    switch (fOption) {
      case SQL_QUERY_TIMEOUT:
        // SQLULEN has 64 bits on some platforms, the field 32; larger values become the largest
        // 32-bit one instead of wrapping to a short timeout.
        stmt->query_timeout = static_cast<std::uint32_t>(
            std::min<SQLULEN>(vParam, std::numeric_limits<std::uint32_t>::max()));
        break;
      case SQL_MAX_LENGTH:
        break;
      case SQL_MAX_ROWS:
      case SQL_NOSCAN:
      case SQL_ASYNC_ENABLE:
      case SQL_USE_BOOKMARKS:
        // These features are absent, so only the value that turns them off is accepted.
        if (vParam != 0) rc = DRV_MSG_NOT_CAPABLE;
        break;
      case SQL_CURSOR_TYPE:
        // Only forward-only cursors (0) exist; another type is answered with the message that the
        // option was changed. The next case does the same for read-only concurrency and a rowset
        // of one row, both 1.
        if (vParam != 0) rc = DRV_MSG_OPTION_CHANGED;
        break;
      case SQL_CONCURRENCY:
      case SQL_ROWSET_SIZE:
        if (vParam != 1) rc = DRV_MSG_OPTION_CHANGED;
        break;
      default:
        rc = DRV_MSG_NOT_CAPABLE;
        break;
    }
  }
  DRV_SetError(stmt->error, rc);
  return DRV_ReturnCode(rc, true);
}

SQLRETURN DRV_GetStmtOption(OdbcStatement* stmt, SQLUSMALLINT fOption, SQLPOINTER pvParam) {
  DRV_ClearError(stmt->error);
  if (fOption >= 1000) return Fail(*stmt, DRV_MSG_OPTION_RANGE);
  // Apart from the timeout nothing is stored: the answers are the fixed values that
  // DRV_SetStmtOption accepts without complaint.
  SQLULEN value = 0;
  switch (fOption) {
    case SQL_QUERY_TIMEOUT:
      value = stmt->query_timeout;
      break;
    case SQL_MAX_ROWS:
    case SQL_NOSCAN:
    case SQL_MAX_LENGTH:
    case SQL_ASYNC_ENABLE:
    case SQL_CURSOR_TYPE:
    case SQL_USE_BOOKMARKS:
    case SQL_GET_BOOKMARK:
      value = 0;
      break;
    case SQL_CONCURRENCY:
    case SQL_ROWSET_SIZE:
      value = 1;
      break;
    default:
      return Fail(*stmt, DRV_MSG_NOT_CAPABLE);
  }
  // The whole SQLULEN: 64-bit clients read these options at that width.
  if (pvParam != nullptr) std::memcpy(pvParam, &value, sizeof value);
  return SQL_SUCCESS;
}

// Connections stay in autocommit (manual commit is refused), so no
// transaction is ever open: as ODBC has it for that case, SQLTransact
// succeeds without effect, to commit as to roll back.
SQLRETURN DRV_Transact(OdbcEnvironment* env, OdbcConnection* dbc, SQLUSMALLINT) {
  // A given connection takes precedence over the environment, and only its error is cleared; with
  // neither there is no handle to report on.
  if (dbc != nullptr) {
    DRV_ClearError(dbc->error);
    return SQL_SUCCESS;
  }
  if (env != nullptr) {
    DRV_ClearError(env->error);
    return SQL_SUCCESS;
  }
  return SQL_INVALID_HANDLE;
}

}  // namespace odbc
