// isam_types.cpp: the driver's one list of data types (ISAM_TypeTable) and the
// constant answers SQLGetInfo and the SQL engine ask of the ISAM layer.
//
// The rows are what SQLGetTypeInfo shows a client, so every value is kept
// exactly; rows with DB code 0 describe types that no field of the database
// has. The name "BINARY" stands twice. Row 21 is the variable-bytes field of
// system tables; a table of the database cannot hold one (its definition
// would not load again), so CREATE TABLE does not take it and SQLGetTypeInfo
// does not offer it, while such columns are still typed by it.
#include "sql/isam.h"

namespace sql {

namespace {

constexpr const char* Q = "'";
constexpr const char* NUL = nullptr;
constexpr const char* kMaxLength = "max length";
constexpr const char* kPrecisionScale = "precision, scale";
// A memo is a BLOB, and the runtime holds a BLOB in one block: its largest
// size is the largest block, 2^31 - 1 bytes (characters).
constexpr std::uint32_t kMemoLargest = 0x7FFFFFFF;

}  // namespace

// clang-format off
const SqlTypeInfo ISAM_TypeTable[ISAM_TYPE_ROWS] = {
//  code usable name           type  prec          pre  suf  params           null case srch unsg money auto  local           min  max
    {68, 1, "STRING",          12,   250,          Q,   Q,   kMaxLength,      0,   1,   3,   -1,  0,   -1,  "CHAR",         -1,  -1},
    {67, 1, "CODE",            1,    249,          Q,   Q,   kMaxLength,      0,   1,   3,   -1,  0,   -1,  "CHAR",         -1,  -1},
    {69, 0, "FILTER",          1,    250,          Q,   Q,   NUL,             0,   1,   3,   -1,  0,   -1,  "FlowFilter",   -1,  -1},
    {0,  0, "VARCHAR",         12,   250,          Q,   Q,   kMaxLength,      1,   1,   3,   -1,  0,   -1,  "VARCHAR",      -1,  -1},
    {73, 1, "MEMO",            -1,   kMemoLargest, Q,   Q,   NUL,             1,   0,   0,   -1,  0,   -1,  "Memo",         -1,  -1},
    {62, 1, "BCD",             3,    15,           NUL, NUL, kPrecisionScale, 0,   0,   3,   -1,  0,   -1,  "DECIMAL",       0,  15},
    {0,  0, "NUMERIC",         2,    15,           NUL, NUL, kPrecisionScale, 1,   0,   3,   -1,  0,   -1,  "NUMERIC",       0,  15},
    {0,  0, "U8",              -6,   3,            NUL, NUL, NUL,             1,   0,   3,   0,   0,   0,   "TINYINT",      -1,  -1},
    {61, 1, "S32",             4,    10,           NUL, NUL, NUL,             0,   0,   3,   0,   0,   0,   "INTEGER",      -1,  -1},
    {65, 1, "OPTION",          4,    10,           NUL, NUL, NUL,             0,   0,   3,   0,   0,   0,   "INTEGER",      -1,  -1},
    {66, 1, "OPTIONTEXT",      1,    250,          Q,   Q,   NUL,             0,   1,   3,   -1,  0,   -1,  "CHAR",         -1,  -1},
    {60, 1, "BOOL",            -7,   1,            NUL, NUL, NUL,             0,   0,   3,   0,   0,   0,   "BOOL",         -1,  -1},
    {0,  0, "BIGINT",          -5,   20,           NUL, NUL, NUL,             1,   0,   3,   0,   0,   0,   "BIGINT",       -1,  -1},
    {0,  0, "REAL",            7,    7,            NUL, NUL, NUL,             1,   0,   3,   -1,  0,   -1,  "REAL",         -1,  -1},
    {0,  0, "FLOAT",           6,    15,           NUL, NUL, NUL,             1,   0,   3,   -1,  0,   -1,  "FLOAT",        -1,  -1},
    {0,  0, "DOUBLE",          8,    15,           NUL, NUL, NUL,             1,   0,   3,   -1,  0,   -1,  "DOUBLE",       -1,  -1},
    {0,  0, "BIT",             -7,   1,            NUL, NUL, NUL,             1,   0,   3,   -1,  0,   -1,  "BIT",          -1,  -1},
    {63, 1, "DATE",            9,    10,           NUL, NUL, NUL,             1,   0,   3,   -1,  0,   -1,  "DATE",         -1,  -1},
    {64, 1, "TIME",            10,   8,            NUL, NUL, NUL,             1,   0,   3,   -1,  0,   -1,  "TIME",         -1,  -1},
    {0,  0, "TIMESTAMP",       11,   23,           NUL, NUL, NUL,             1,   0,   3,   -1,  0,   -1,  "TIMESTAMP",     3,   3},
    {0,  0, "BINARY",          -2,   255,          NUL, NUL, NUL,             1,   0,   3,   -1,  0,   -1,  "BINARY",       -1,  -1},
    {75, 0, "BINARY",          -3,   250,          Q,   Q,   NUL,             1,   0,   0,   -1,  0,   -1,  "BINARY",       -1,  -1},
    {72, 1, "BITMAP",          -4,   0,            Q,   Q,   NUL,             1,   0,   0,   -1,  0,   -1,  "Bitmap",       -1,  -1},
    {74, 1, "USERDEFINED",     -4,   0,            Q,   Q,   NUL,             1,   0,   0,   -1,  0,   -1,  "User Defined", -1,  -1},
};
// clang-format on

const SqlTypeInfo* ISAM_TypeBySqlType(std::int16_t sql_type) {
  for (const SqlTypeInfo& row : ISAM_TypeTable)
    if (row.data_type == sql_type) return &row;
  return nullptr;
}

const SqlTypeInfo* ISAM_TypeByDbCode(std::uint32_t code) {
  for (const SqlTypeInfo& row : ISAM_TypeTable)
    if (row.db_code == code) return &row;
  return nullptr;
}

std::uint16_t ISAM_TypeCount(IsamSession*) { return ISAM_TYPE_ROWS; }

// By the column's internal type, not its SQL type: several rows share an SQL
// type (S32 and OPTION are 4; CODE, FILTER and OPTIONTEXT are 1; BITMAP and
// USERDEFINED are -4), and the first of them is not the column's own row. An
// Option column shown as text has the OPTIONTEXT row, as its description does.
const SqlTypeInfo* ISAM_ColumnSqlType(IsamTable* table, std::uint16_t column) {
  if (table == nullptr || table->columns == nullptr || column >= table->column_count)
    return nullptr;
  const IsamColumn& c = table->columns[column];
  std::uint32_t code = c.internal_type;
  if (code == ISAM_TYPE_OPTION && c.sql_type != ISAM_TypeByDbCode(ISAM_TYPE_OPTION)->data_type)
    code = ISAM_TYPE_OPTIONTEXT;
  const SqlTypeInfo* row = code != 0 ? ISAM_TypeByDbCode(code) : nullptr;
  return row != nullptr ? row : ISAM_TypeBySqlType(c.sql_type);
}

int ISAM_CaseSensitive(IsamSession*) { return 1; }
const char* ISAM_DbmsName(IsamSession*) { return "Quorvale Tressomark ODBC driver"; }
const char* ISAM_DbmsVersion(IsamSession*) { return " 02.60.02.5709"; }
const char* ISAM_DriverFileName(IsamSession*) { return "veldr.so"; }
std::uint16_t ISAM_MaxTableNameLen(IsamSession*) { return 30; }
std::uint16_t ISAM_MaxColumnNameLen(IsamSession*) { return 30; }

const char* ISAM_UserName(IsamSession* session) {
  return session != nullptr ? session->user_id.c_str() : "";
}

const char* ISAM_DatabaseName(IsamSession* session) {
  return session != nullptr ? session->database.c_str() : "";
}

}  // namespace sql
