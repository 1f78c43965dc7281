// drv_stmt_int.h: what the statement, fetch and description files share:
// storing an engine result as the statement's message, the type-table
// lookups of a statement's session, and the select list of its tree.
#pragma once

#include <cstdint>

#include "odbc/drv_handles.h"
#include "odbc/stmt_rec.h"
#include "sql/exe_result.h"
#include "sql/isam.h"
#include "sql/parse_tree.h"

namespace odbc {

// The session the statement works in: its connection's; null when the
// connection is not connected.
sql::IsamSession* DRV_StmtSession(const OdbcStatement& stmt);

// Leaves `message` on the statement and returns its ODBC return code. An
// ISAM number (1 to 22) takes `isamText` when it is not empty, else the
// session's pending text; an engine message takes the run's argument.
SQLRETURN DRV_StmtFail(OdbcStatement& stmt, MsgNumber message, const char* isamText = nullptr);
SQLRETURN DRV_StmtEngineResult(OdbcStatement& stmt, MsgNumber message);

// The first row of the session's type table (the interface's own table
// without a session) whose DATA_TYPE is `sqlType`; null when none.
const sql::SqlTypeInfo* DRV_TypeRow(const OdbcStatement& stmt, std::int16_t sqlType);

// The UNSIGNED_ATTRIBUTE of that row as a flag: 1 only when it is 1.
std::int32_t DRV_TypeUnsignedFlag(const OdbcStatement& stmt, std::int16_t sqlType);

// The default C type of `sqlType` (integers signed or unsigned by its type
// row); 0 for a type without one.
std::int16_t DRV_DefaultCType(const OdbcStatement& stmt, std::int16_t sqlType);

// Length, precision and display size of a column of SQL type `type` whose
// value has precision `p` (a text's length, a number's digits): false for a
// type without a rule. Result descriptions and catalog rows both use it.
struct DrvTypeSizes {
  std::int64_t length, precision, display;
};
bool DRV_TypeSizes(std::int16_t type, std::int64_t p, bool isUnsigned, DrvTypeSizes* out);

// The statement's SELECT node when its tree's statement is a SELECT; PRS_NONE otherwise.
sql::NodeIndex DRV_StmtSelect(const OdbcStatement& stmt);

// The select item of 1-based column `column` of `select`; PRS_NONE when
// the list has no such item. *count (when given) receives the item count.
sql::NodeIndex DRV_SelectItem(const sql::ParseTree& tree, sql::NodeIndex select,
                              std::uint32_t column, std::uint32_t* count = nullptr);

// Copies the engine's counts and result out of the run into the record's
// fields (current row, row count, result file, DISTINCT flag, option cache).
void DRV_MirrorRun(OdbcStatement& stmt);

}  // namespace odbc
