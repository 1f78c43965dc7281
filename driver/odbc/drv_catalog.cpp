// drv_catalog.cpp: the catalog functions and the type information.
#include "odbc/drv_catalog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "odbc/drv_conv.h"
#include "odbc/drv_handles.h"
#include "odbc/drv_stmt_int.h"
#include "odbc/drv_text.h"
#include "sql/isam.h"
#include "sql/parse_tree.h"

namespace odbc {

namespace {

using sql::IsamColumn;
using sql::IsamMsg;
using sql::IsamTable;
using sql::SqlTypeInfo;

constexpr std::int32_t kNameMax = 63;
// The table-type list of SQLTables is read whole (its length is 16 bits).
constexpr std::int32_t kTypeListMax = 32767;
// The one type of this data source's tables.
constexpr const char* kTableType = "TABLE";

// ---- helpers ----------------------------------------------------------------------------------

sql::IsamSession* SessionOf(const OdbcStatement* stmt) {
  return stmt->connection != nullptr ? stmt->connection->session : nullptr;
}

// Leaves an ISAM failure on the statement: its number with the session's text.
void IsamError(OdbcStatement* stmt, IsamMsg number) {
  char text[sql::ISAM_TEXT_SIZE];
  sql::ISAM_GetErrorText(SessionOf(stmt), text);
  DRV_SetError(stmt->error, number, text);
}

std::string Argument(const SQLCHAR* text, SQLSMALLINT length) {
  const char* p = reinterpret_cast<const char*>(text);
  const std::int32_t n = DRV_TextLength(p, length, kNameMax);
  return n > 0 ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// Whether the table-type list of SQLTables names the one type of this data
// source's tables. The list is comma-separated, each type quoted with single
// quotes or not, letter case ignored; "%" stands for every type, and a list
// that names no type at all (empty) does not filter.
bool ListsTableType(const std::string& list) {
  bool named = false;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string_view item(list.data() + start, end - start);
    start = end + 1;
    const auto trim = [](std::string_view v) {
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return v;
    };
    item = trim(item);
    if (item.size() >= 2 && item.front() == '\'' && item.back() == '\'')
      item = trim(item.substr(1, item.size() - 2));
    if (item.empty()) continue;
    named = true;
    if (item == "%" || DRV_LikeMatch(0, item.data(), static_cast<std::int32_t>(item.size()),
                                     kTableType, SQL_NTS, 0) != 0)
      return true;
  }
  return !named;
}

// The start every catalog function and SQLGetTypeInfo share: false (with
// 1007) while a result is open or data is pending; a prepared tree is
// discarded.
bool Start(OdbcStatement* stmt) {
  DRV_ClearError(stmt->error);
  if (stmt->result_kind != DRV_RESULT_NONE || stmt->data_pending != 0) {
    DRV_SetError(stmt->error, DRV_MSG_INVALID_CURSOR_STATE);
    return false;
  }
  if (stmt->parse_tree != nullptr) {
    sql::PRS_FreeTree(stmt->parse_tree);
    stmt->parse_tree = nullptr;
  }
  stmt->prepared = 0;
  return true;
}

SQLRETURN Started(OdbcStatement* stmt, std::uint32_t kind, std::uint32_t sub_kind) {
  stmt->result_kind = kind;
  stmt->catalog_sub_kind = sub_kind;
  stmt->current_row = DRV_ROW_BEFORE_FIRST;
  stmt->row_count = -1;
  stmt->read_column = 0;
  stmt->read_offset = 0;
  return SQL_SUCCESS;
}

// Opens the table-name list of a pattern ("%" when empty): 0, or the ISAM
// failure left on the statement.
IsamMsg OpenList(OdbcStatement* stmt, const std::string& name) {
  const std::string pattern = name.empty() ? std::string("%") : name;
  stmt->catalog_cursor = nullptr;
  const IsamMsg rc =
      sql::ISAM_OpenTableList(SessionOf(stmt), pattern.data(),
                              static_cast<std::int16_t>(pattern.size()), &stmt->catalog_cursor);
  if (rc != sql::ISAM_OK) {
    IsamError(stmt, rc);
    stmt->catalog_cursor = nullptr;
  }
  return rc;
}

void CloseTable(OdbcStatement* stmt) {
  if (stmt->open_table != nullptr) sql::ISAM_CloseTable(stmt->open_table);
  stmt->open_table = nullptr;
}

void OpenTable(OdbcStatement* stmt, const char* name) {
  CloseTable(stmt);
  IsamTable* table = nullptr;
  if (sql::ISAM_OpenTable(SessionOf(stmt), name, 1, &table) == sql::ISAM_OK)
    stmt->open_table = table;
  else
    stmt->open_table = nullptr;
  // A table that cannot be opened gives no rows and no error.
  DRV_ClearError(stmt->error);
}

void Advance(OdbcStatement* stmt) {
  stmt->current_row = stmt->current_row < 0 ? 0 : stmt->current_row + 1;
}

SQLRETURN End(OdbcStatement* stmt) {
  stmt->current_row = DRV_ROW_NONE;
  return SQL_NO_DATA_FOUND;
}

SQLRETURN ListFailed(OdbcStatement* stmt, IsamMsg rc) {
  IsamError(stmt, rc);
  stmt->current_row = DRV_ROW_NONE;
  return SQL_ERROR;
}

// The next name of the table-name list: 0 with the name in the statement's
// catalog name, 1 at the end, another number on failure.
IsamMsg NextName(OdbcStatement* stmt) {
  return sql::ISAM_NextTableName(stmt->catalog_cursor, stmt->catalog_name,
                                 sizeof stmt->catalog_name);
}

// The primary-key columns of the open table, in column order.
std::uint32_t KeyColumnCount(const IsamTable* t) {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < t->column_count; ++i) n += t->columns[i].in_primary_key != 0;
  return n;
}
// The index of the r-th (1-based) primary-key column; column_count when none.
std::uint32_t KeyColumn(const IsamTable* t, std::uint32_t r) {
  for (std::uint32_t i = 0; i < t->column_count; ++i)
    if (t->columns[i].in_primary_key != 0 && --r == 0) return i;
  return t->column_count;
}

// The PRECISION and LENGTH columns of a column: the rule of result
// descriptions over its type row (0 for a type without one).
DrvTypeSizes Sizes(const SqlTypeInfo& row, const IsamColumn& c) {
  DrvTypeSizes sizes{};
  if (!DRV_TypeSizes(row.data_type, static_cast<std::int64_t>(c.precision),
                     row.unsigned_attribute == 1, &sizes))
    sizes = {};
  return sizes;
}
std::int32_t Precision(const SqlTypeInfo& row, const IsamColumn& c) {
  return static_cast<std::int32_t>(Sizes(row, c).precision);
}
std::int32_t Length(const SqlTypeInfo& row, const IsamColumn& c) {
  return static_cast<std::int32_t>(Sizes(row, c).length);
}

bool HasRadix(SQLSMALLINT type) {
  switch (type) {
    case SQL_TINYINT:
    case SQL_BIGINT:
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
      return true;
    default:
      return false;
  }
}

// One value of a row, in the source form DRV_ConvertToC takes.
struct Value {
  SQLSMALLINT type = SQL_CHAR;
  bool null = true;
  std::string text;
  std::int16_t small = 0;
  std::int32_t integer = 0;

  static Value Null() { return {}; }
  static Value Text(const char* t) {
    Value v;
    v.null = t == nullptr;
    if (t != nullptr) v.text = t;
    return v;
  }
  static Value Small(std::int32_t n) {
    Value v;
    v.type = SQL_SMALLINT;
    v.null = false;
    v.small = static_cast<std::int16_t>(n);
    return v;
  }
  static Value Int(std::int32_t n) {
    Value v;
    v.type = SQL_INTEGER;
    v.null = false;
    v.integer = n;
    return v;
  }
  // A 16-bit attribute whose -1 means not applicable.
  static Value SmallOrNull(std::int16_t n) { return n == -1 ? Null() : Small(n); }
};

// ---- the column tables ------------------------------------------------------------------------
//
// Each catalog result is one table of its columns: the fixed description
// (SQLDescribeCol, SQLColAttributes) and how the column's value of the
// current row is made, side by side.

// What the values of the current row are made from: the statement and its
// row, and for the rows that describe one column, that column and its type
// row (null when the column has none).
struct CatalogRow {
  const OdbcStatement* stmt;
  std::int32_t row;
  const IsamColumn* column = nullptr;
  const SqlTypeInfo* type_row = nullptr;
};

using CellValue = Value (*)(const CatalogRow&);

// A value made from the type row of the described column; a column without
// a type row fails.
constexpr bool kOfTypeRow = true;

struct CatalogColumn {
  CatalogColumnDesc desc;
  CellValue value;
  bool of_type_row = false;
};

constexpr std::int16_t kIdentCase = DRV_CASE_OF_SESSION;

constexpr CatalogColumnDesc Varchar(const char* name, std::int16_t nullable,
                                    std::int16_t case_sensitive, std::int32_t size = 128) {
  return {name, SQL_VARCHAR, "VARCHAR", size, size, size, nullable, case_sensitive};
}
constexpr CatalogColumnDesc Smallint(const char* name, std::int16_t nullable) {
  return {name, SQL_SMALLINT, "SMALLINT", 5, 2, 5, nullable, 0};
}
constexpr CatalogColumnDesc Integer(const char* name, std::int16_t nullable) {
  return {name, SQL_INTEGER, "INTEGER", 10, 4, 10, nullable, 0};
}
constexpr CatalogColumnDesc Char(const char* name, std::int16_t nullable,
                                 std::int16_t case_sensitive) {
  return {name, SQL_CHAR, "CHAR", 1, 1, 1, nullable, case_sensitive};
}

Value Null(const CatalogRow&) { return Value::Null(); }
Value Empty(const CatalogRow&) { return Value::Text(""); }
Value ListedTable(const CatalogRow& r) { return Value::Text(r.stmt->catalog_name); }
Value ColumnName(const CatalogRow& r) { return Value::Text(r.column->name.c_str()); }

// The five values SQLColumns and SQLSpecialColumns both give of a column.
Value DataType(const CatalogRow& r) { return Value::Small(r.type_row->data_type); }
Value TypeName(const CatalogRow& r) { return Value::Text(r.type_row->type_name); }
Value ColumnPrecision(const CatalogRow& r) { return Value::Int(Precision(*r.type_row, *r.column)); }
Value ColumnLength(const CatalogRow& r) { return Value::Int(Length(*r.type_row, *r.column)); }
Value ColumnScale(const CatalogRow& r) { return Value::Small(r.column->scale); }

// A value of a key column's row of SQLStatistics; its first row, the table's
// own, has NULL there.
Value OfKeyRow(const CatalogRow& r, Value v) { return r.row == 0 ? Value::Null() : v; }

// The result columns carry the names ODBC 2.x gives them, so that clients
// can read them by name (TYPE_NAME, COLUMN_NAME, ...).
constexpr auto kTables = std::to_array<CatalogColumn>(
    {{Varchar("TABLE_QUALIFIER", 1, kIdentCase), Null},
     {Varchar("TABLE_OWNER", 1, kIdentCase), Null},
     {Varchar("TABLE_NAME", 0, kIdentCase),
      [](const CatalogRow& r) {
        return r.stmt->catalog_sub_kind == DRV_TABLES_TYPES ? Value::Null() : ListedTable(r);
      }},
     {Varchar("TABLE_TYPE", 0, 0), [](const CatalogRow&) { return Value::Text(kTableType); }},
     {Varchar("REMARKS", 1, 1, 254), Null}});

// The five columns SQLColumns and SQLSpecialColumns both give of a column.
constexpr auto kColumnType =
    std::to_array<CatalogColumn>({{Smallint("DATA_TYPE", 0), DataType, kOfTypeRow},
                                  {Varchar("TYPE_NAME", 0, 0), TypeName, kOfTypeRow},
                                  {Integer("PRECISION", 1), ColumnPrecision, kOfTypeRow},
                                  {Integer("LENGTH", 1), ColumnLength, kOfTypeRow},
                                  {Smallint("SCALE", 1), ColumnScale, kOfTypeRow}});

// The columns of one table after the other, as one.
template <std::size_t... N>
constexpr auto Join(const std::array<CatalogColumn, N>&... parts) {
  std::array<CatalogColumn, (N + ...)> out{};
  std::size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
  return out;
}

constexpr auto kColumns = Join(
    std::to_array<CatalogColumn>({{Varchar("TABLE_QUALIFIER", 1, kIdentCase), Null},
                                  {Varchar("TABLE_OWNER", 1, kIdentCase), Null},
                                  {Varchar("TABLE_NAME", 0, kIdentCase), ListedTable},
                                  {Varchar("COLUMN_NAME", 0, kIdentCase), ColumnName}}),
    kColumnType,
    std::to_array<CatalogColumn>(
        {{Smallint("RADIX", 1),
          [](const CatalogRow& r) {
            return HasRadix(r.type_row->data_type) ? Value::Small(10) : Value::Null();
          },
          kOfTypeRow},
         {Smallint("NULLABLE", 0), [](const CatalogRow&) { return Value::Small(SQL_NO_NULLS); }},
         {Varchar("REMARKS", 1, 1, 254), Null}}));

constexpr auto kStatistics = std::to_array<CatalogColumn>(
    {{Varchar("TABLE_QUALIFIER", 1, kIdentCase), Empty},
     {Varchar("TABLE_OWNER", 1, kIdentCase), Empty},
     {Varchar("TABLE_NAME", 0, kIdentCase),
      [](const CatalogRow& r) { return Value::Text(r.stmt->open_table->name.c_str()); }},
     {Smallint("NON_UNIQUE", 1), [](const CatalogRow& r) { return OfKeyRow(r, Value::Small(0)); }},
     {Varchar("INDEX_QUALIFIER", 1, kIdentCase), Null},
     {Varchar("INDEX_NAME", 1, kIdentCase),
      [](const CatalogRow& r) { return OfKeyRow(r, Value::Text("KEY")); }},
     {Smallint("TYPE", 0),
      [](const CatalogRow& r) {
        return Value::Small(r.row == 0 ? SQL_TABLE_STAT : SQL_INDEX_OTHER);
      }},
     {Smallint("SEQ_IN_INDEX", 1),
      [](const CatalogRow& r) { return OfKeyRow(r, Value::Small(r.row)); }},
     {Varchar("COLUMN_NAME", 1, kIdentCase),
      [](const CatalogRow& r) { return r.row == 0 ? Value::Null() : ColumnName(r); }},
     {Char("COLLATION", 1, 1), Null},
     {Integer("CARDINALITY", 1), Null},
     {Integer("PAGES", 1), Null},
     {Varchar("FILTER_CONDITION", 1, kIdentCase), Null}});

constexpr auto kSpecialColumns = Join(
    std::to_array<CatalogColumn>(
        {{Smallint("SCOPE", 1), [](const CatalogRow&) { return Value::Small(SQL_SCOPE_SESSION); }},
         {Varchar("COLUMN_NAME", 0, kIdentCase), ColumnName}}),
    kColumnType,
    std::to_array<CatalogColumn>({{Smallint("PSEUDO_COLUMN", 1), [](const CatalogRow&) {
                                     return Value::Small(SQL_PC_UNKNOWN);
                                   }}}));

// The rows of type information are the type table's; the current row's is
// the CatalogRow's type row.
constexpr auto kTypeInfo = std::to_array<CatalogColumn>(
    {{Varchar("TYPE_NAME", 0, 0), TypeName},
     {Smallint("DATA_TYPE", 0), DataType},
     {Integer("PRECISION", 1),
      [](const CatalogRow& r) {
        return Value::Int(static_cast<std::int32_t>(r.type_row->precision));
      }},
     {Varchar("LITERAL_PREFIX", 1, 0),
      [](const CatalogRow& r) { return Value::Text(r.type_row->literal_prefix); }},
     {Varchar("LITERAL_SUFFIX", 1, 0),
      [](const CatalogRow& r) { return Value::Text(r.type_row->literal_suffix); }},
     {Varchar("CREATE_PARAMS", 1, 0),
      [](const CatalogRow& r) { return Value::Text(r.type_row->create_params); }},
     {Smallint("NULLABLE", 0),
      [](const CatalogRow& r) { return Value::Small(r.type_row->nullable); }},
     {Smallint("CASE_SENSITIVE", 0),
      [](const CatalogRow& r) { return Value::Small(r.type_row->case_sensitive); }},
     {Smallint("SEARCHABLE", 0),
      [](const CatalogRow& r) { return Value::Small(r.type_row->searchable); }},
     {Smallint("UNSIGNED_ATTRIBUTE", 1),
      [](const CatalogRow& r) { return Value::SmallOrNull(r.type_row->unsigned_attribute); }},
     {Smallint("MONEY", 0), [](const CatalogRow& r) { return Value::Small(r.type_row->money); }},
     {Smallint("AUTO_INCREMENT", 1),
      [](const CatalogRow& r) { return Value::SmallOrNull(r.type_row->auto_increment); }},
     {Varchar("LOCAL_TYPE_NAME", 1, 0),
      [](const CatalogRow& r) { return Value::Text(r.type_row->local_type_name); }},
     {Smallint("MINIMUM_SCALE", 1),
      [](const CatalogRow& r) { return Value::SmallOrNull(r.type_row->minimum_scale); }},
     {Smallint("MAXIMUM_SCALE", 1),
      [](const CatalogRow& r) { return Value::SmallOrNull(r.type_row->maximum_scale); }}});

// What the current row of each result describes.
void ListedColumn(CatalogRow* r) {
  r->column = &r->stmt->open_table->columns[r->row];
  r->type_row = sql::ISAM_ColumnSqlType(r->stmt->open_table, static_cast<std::uint16_t>(r->row));
}
void StatisticsKey(CatalogRow* r) {
  if (r->row == 0) return;
  const IsamTable* t = r->stmt->open_table;
  const std::uint32_t index = KeyColumn(t, static_cast<std::uint32_t>(r->row));
  if (index < t->column_count) r->column = &t->columns[index];
}
void RowIdColumn(CatalogRow* r) {
  IsamTable* t = r->stmt->open_table;
  const std::uint32_t index = KeyColumn(t, static_cast<std::uint32_t>(r->row) + 1);
  r->column = &t->columns[index];
  r->type_row = sql::ISAM_ColumnSqlType(t, static_cast<std::uint16_t>(index));
}
void TypeTableRow(CatalogRow* r) { r->type_row = &sql::ISAM_TypeTable[r->row]; }

// The column descriptions of a table in one array, as DRV_CatalogColumns
// gives them.
template <std::size_t N>
constexpr std::array<CatalogColumnDesc, N> Descriptions(
    const std::array<CatalogColumn, N>& columns) {
  std::array<CatalogColumnDesc, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = columns[i].desc;
  return out;
}

struct CatalogResult {
  const CatalogColumn* columns;
  const CatalogColumnDesc* descriptions;
  std::uint16_t count;
  void (*locate)(CatalogRow*);  // null: the row describes no column
};

template <std::size_t N>
constexpr CatalogResult Result(const std::array<CatalogColumn, N>& columns,
                               const std::array<CatalogColumnDesc, N>& descriptions,
                               void (*locate)(CatalogRow*)) {
  return {columns.data(), descriptions.data(), static_cast<std::uint16_t>(N), locate};
}

constexpr auto kTablesDesc = Descriptions(kTables);
constexpr auto kColumnsDesc = Descriptions(kColumns);
constexpr auto kStatisticsDesc = Descriptions(kStatistics);
constexpr auto kSpecialColumnsDesc = Descriptions(kSpecialColumns);
constexpr auto kTypeInfoDesc = Descriptions(kTypeInfo);

// The column table of the statement's current result; null for a result
// kind that has none.
const CatalogResult* ResultOf(const OdbcStatement& stmt) {
  static constexpr CatalogResult kTablesResult = Result(kTables, kTablesDesc, nullptr);
  static constexpr CatalogResult kColumnsResult = Result(kColumns, kColumnsDesc, ListedColumn);
  static constexpr CatalogResult kStatisticsResult =
      Result(kStatistics, kStatisticsDesc, StatisticsKey);
  static constexpr CatalogResult kSpecialColumnsResult =
      Result(kSpecialColumns, kSpecialColumnsDesc, RowIdColumn);
  static constexpr CatalogResult kTypeInfoResult = Result(kTypeInfo, kTypeInfoDesc, TypeTableRow);
  switch (stmt.result_kind) {
    case DRV_RESULT_TABLES:
      return &kTablesResult;
    case DRV_RESULT_COLUMNS:
      return &kColumnsResult;
    case DRV_RESULT_STATISTICS:
      return &kStatisticsResult;
    case DRV_RESULT_SPECIAL_COLUMNS:
      return &kSpecialColumnsResult;
    case DRV_RESULT_TYPE_INFO:
      return &kTypeInfoResult;
    default:
      return nullptr;
  }
}

// The value of column `column` (1 to the result's count) of the current
// row; 0, or a message.
std::uint16_t RowValue(OdbcStatement* stmt, std::uint16_t column, Value* out) {
  const CatalogResult* result = ResultOf(*stmt);
  if (result == nullptr) return DRV_MSG_INVALID_COLUMN;
  CatalogRow row{stmt, stmt->current_row};
  if (result->locate != nullptr) result->locate(&row);
  const CatalogColumn& c = result->columns[column - 1];
  if (c.of_type_row && row.type_row == nullptr) return DRV_MSG_MODULE_ISAM_ERROR;
  *out = c.value(row);
  return 0;
}

}  // namespace

const CatalogColumnDesc* DRV_CatalogColumns(const OdbcStatement& stmt, std::uint16_t* count) {
  const CatalogResult* result = ResultOf(stmt);
  *count = result != nullptr ? result->count : 0;
  return result != nullptr ? result->descriptions : nullptr;
}

SQLRETURN DRV_Tables(OdbcStatement* stmt, const SQLCHAR* qualifier, SQLSMALLINT qualifier_length,
                     const SQLCHAR* owner, SQLSMALLINT owner_length, const SQLCHAR* name,
                     SQLSMALLINT name_length, const SQLCHAR* type, SQLSMALLINT type_length) {
  if (!Start(stmt)) return SQL_ERROR;
  const std::string qualifiers = Argument(qualifier, qualifier_length);
  const std::string owners = Argument(owner, owner_length);
  const std::string table = Argument(name, name_length);
  const char* types = reinterpret_cast<const char*>(type);
  const std::string type_list(
      types != nullptr ? types : "",
      static_cast<std::size_t>(DRV_TextLength(types, type_length, kTypeListMax)));
  stmt->catalog_name[0] = '\0';
  // The enumerations: "%" as the one argument given lists the table types,
  // the qualifiers or the owners; this data source has neither of the last
  // two, so their lists are empty.
  if (table.empty() && qualifiers.empty() && owners.empty() && type_list == "%")
    return Started(stmt, DRV_RESULT_TABLES, DRV_TABLES_TYPES);
  const bool qualifier_list = qualifiers == "%" && owners.empty() && table.empty();
  const bool owner_list = owners == "%" && qualifiers.empty() && table.empty();
  // No list is opened for an empty result: its fetch ends at once.
  if (qualifier_list || owner_list || !ListsTableType(type_list))
    return Started(stmt, DRV_RESULT_TABLES, DRV_TABLES_BY_NAME);
  if (OpenList(stmt, table) != sql::ISAM_OK) return SQL_ERROR;
  return Started(stmt, DRV_RESULT_TABLES, DRV_TABLES_BY_NAME);
}

SQLRETURN DRV_Columns(OdbcStatement* stmt, const SQLCHAR*, SQLSMALLINT, const SQLCHAR*, SQLSMALLINT,
                      const SQLCHAR* name, SQLSMALLINT name_length, const SQLCHAR* column,
                      SQLSMALLINT column_length) {
  if (!Start(stmt)) return SQL_ERROR;
  if (OpenList(stmt, Argument(name, name_length)) != sql::ISAM_OK) return SQL_ERROR;
  const std::string pattern = Argument(column, column_length);
  std::snprintf(stmt->column_pattern, sizeof stmt->column_pattern, "%s",
                pattern.empty() ? "%" : pattern.c_str());
  stmt->catalog_name[0] = '\0';
  CloseTable(stmt);
  return Started(stmt, DRV_RESULT_COLUMNS, 0);
}

SQLRETURN DRV_Statistics(OdbcStatement* stmt, const SQLCHAR*, SQLSMALLINT, const SQLCHAR*,
                         SQLSMALLINT, const SQLCHAR* name, SQLSMALLINT name_length, SQLUSMALLINT,
                         SQLUSMALLINT) {
  if (!Start(stmt)) return SQL_ERROR;
  OpenTable(stmt, Argument(name, name_length).c_str());
  stmt->catalog_name[0] = '\0';
  return Started(stmt, DRV_RESULT_STATISTICS, 0);
}

SQLRETURN DRV_SpecialColumns(OdbcStatement* stmt, SQLUSMALLINT column_type, const SQLCHAR*,
                             SQLSMALLINT, const SQLCHAR*, SQLSMALLINT, const SQLCHAR* name,
                             SQLSMALLINT name_length, SQLUSMALLINT, SQLUSMALLINT) {
  if (!Start(stmt)) return SQL_ERROR;
  stmt->catalog_name[0] = '\0';
  Started(stmt, DRV_RESULT_SPECIAL_COLUMNS, 0);
  if (column_type == SQL_BEST_ROWID) {
    OpenTable(stmt, Argument(name, name_length).c_str());
    return SQL_SUCCESS;
  }
  if (column_type == SQL_ROWVER) return SQL_SUCCESS;
  // An empty result stays open, so SQL_CLOSE ends it as any other.
  DRV_SetError(stmt->error, DRV_MSG_NOT_SUPPORTED);
  return SQL_ERROR;
}

SQLRETURN DRV_GetTypeInfo(OdbcStatement* stmt, SQLSMALLINT sql_type) {
  if (!Start(stmt)) return SQL_ERROR;
  stmt->type_filter = sql_type;
  return Started(stmt, DRV_RESULT_TYPE_INFO, 0);
}

SQLRETURN DRV_CatalogFetch(OdbcStatement* stmt) {
  switch (stmt->result_kind) {
    case DRV_RESULT_TABLES: {
      Advance(stmt);
      if (stmt->catalog_sub_kind == DRV_TABLES_TYPES)
        return stmt->current_row == 0 ? SQL_SUCCESS : End(stmt);
      if (stmt->catalog_cursor == nullptr) return End(stmt);
      const IsamMsg rc = NextName(stmt);
      if (rc == sql::ISAM_OK) return SQL_SUCCESS;
      return rc == sql::ISAM_ERR_NO_DATA ? End(stmt) : ListFailed(stmt, rc);
    }
    case DRV_RESULT_COLUMNS: {
      if (stmt->catalog_cursor == nullptr) return End(stmt);
      Advance(stmt);
      sql::IsamSession* session = SessionOf(stmt);
      const std::int32_t case_sensitive = session != nullptr ? sql::ISAM_CaseSensitive(session) : 1;
      for (;;) {
        IsamTable* t = stmt->open_table;
        while (t != nullptr && static_cast<std::uint32_t>(stmt->current_row) < t->column_count) {
          const std::string& name = t->columns[stmt->current_row].name;
          if (DRV_LikeMatch(1, name.c_str(), static_cast<std::int32_t>(name.size()),
                            stmt->column_pattern, SQL_NTS, case_sensitive) != 0)
            return SQL_SUCCESS;
          ++stmt->current_row;
        }
        const IsamMsg rc = NextName(stmt);
        if (rc == sql::ISAM_ERR_NO_DATA) return End(stmt);
        if (rc != sql::ISAM_OK) return ListFailed(stmt, rc);
        OpenTable(stmt, stmt->catalog_name);
        stmt->current_row = 0;
      }
    }
    case DRV_RESULT_STATISTICS:
      if (stmt->open_table == nullptr) return End(stmt);
      Advance(stmt);
      return static_cast<std::uint32_t>(stmt->current_row) <= KeyColumnCount(stmt->open_table)
                 ? SQL_SUCCESS
                 : End(stmt);
    case DRV_RESULT_SPECIAL_COLUMNS:
      if (stmt->open_table == nullptr) return End(stmt);
      Advance(stmt);
      return static_cast<std::uint32_t>(stmt->current_row) < KeyColumnCount(stmt->open_table)
                 ? SQL_SUCCESS
                 : End(stmt);
    case DRV_RESULT_TYPE_INFO: {
      sql::IsamSession* session = SessionOf(stmt);
      const std::int32_t rows = session != nullptr ? sql::ISAM_TypeCount(session) : 0;
      for (;;) {
        Advance(stmt);
        if (stmt->current_row >= rows || stmt->current_row >= sql::ISAM_TYPE_ROWS) return End(stmt);
        const SqlTypeInfo& r = sql::ISAM_TypeTable[stmt->current_row];
        if (r.usable == 0) continue;
        if (stmt->type_filter == 0 || stmt->type_filter == r.data_type) return SQL_SUCCESS;
      }
    }
    default:
      return End(stmt);
  }
}

std::uint16_t DRV_CatalogGetData(OdbcStatement* stmt, std::uint16_t column, SQLSMALLINT c_type,
                                 void* value, SQLLEN buffer_length, SQLLEN* length,
                                 std::int32_t* read_offset) {
  std::uint16_t count = 0;
  DRV_CatalogColumns(*stmt, &count);
  if (column < 1 || column > count || stmt->current_row < 0) return DRV_MSG_INVALID_COLUMN;
  Value v;
  const std::uint16_t rc = RowValue(stmt, column, &v);
  if (rc != 0) return rc;
  const void* source = nullptr;
  std::int32_t source_length = SQL_NULL_DATA;
  if (!v.null) {
    source_length = 0;  // numbers: not looked at
    switch (v.type) {
      case SQL_SMALLINT:
        source = &v.small;
        break;
      case SQL_INTEGER:
        source = &v.integer;
        break;
      default:
        source = v.text.c_str();
        source_length = SQL_NTS;
        break;
    }
  }
  return DRV_ConvertToC(v.type, 0, source, source_length, read_offset, c_type, value, buffer_length,
                        length);
}

std::uint16_t DRV_CatalogColAttribute(const OdbcStatement& stmt, SQLUSMALLINT column,
                                      SQLUSMALLINT descriptor, SQLPOINTER text,
                                      SQLSMALLINT text_max, SQLSMALLINT* text_length,
                                      SQLLEN* number) {
  std::uint16_t count = 0;
  const CatalogColumnDesc* columns = DRV_CatalogColumns(stmt, &count);
  if (descriptor == SQL_COLUMN_COUNT) {
    if (number != nullptr) *number = count;
    return 0;
  }
  if (column > count) return DRV_MSG_INVALID_COLUMN;
  if (descriptor > SQL_COLUMN_LABEL) return DRV_MSG_NOT_SUPPORTED;
  static constexpr CatalogColumnDesc kNone = {"", 0, "", 0, 0, 0, 0, 0};
  const CatalogColumnDesc& c = column == 0 ? kNone : columns[column - 1];
  const char* answer = nullptr;
  SQLLEN value = 0;
  switch (descriptor) {
    case SQL_COLUMN_NAME:
    case SQL_COLUMN_LABEL:
      answer = c.name;
      break;
    case SQL_COLUMN_TYPE_NAME:
      answer = c.type_name;
      break;
    case SQL_COLUMN_TABLE_NAME:
    case SQL_COLUMN_OWNER_NAME:
    case SQL_COLUMN_QUALIFIER_NAME:
      answer = "";
      break;
    case SQL_COLUMN_TYPE:
      value = c.type;
      break;
    case SQL_COLUMN_LENGTH:
      value = c.length;
      break;
    case SQL_COLUMN_PRECISION:
      value = c.precision;
      break;
    case SQL_COLUMN_DISPLAY_SIZE:
      value = c.display_size;
      break;
    case SQL_COLUMN_NULLABLE:
      value = c.nullable;
      break;
    case SQL_COLUMN_UNSIGNED:
      // The number columns carry negative values (SQL types such as -7), so
      // they are signed; clients read an unsigned column into an unsigned
      // C type and would fail on them. Texts count as unsigned.
      value = column == 0 || c.type == SQL_SMALLINT || c.type == SQL_INTEGER ? 0 : 1;
      break;
    case SQL_COLUMN_CASE_SENSITIVE:
      value = c.case_sensitive == DRV_CASE_OF_SESSION ? sql::ISAM_CaseSensitive(SessionOf(&stmt))
                                                      : c.case_sensitive;
      break;
    default:
      value = 0;
      break;  // scale, money, updatable, auto-increment, searchable
  }
  if (answer != nullptr) return DRV_CopyOutString(text, text_max, text_length, answer);
  if (number != nullptr) *number = value;
  return 0;
}

void DRV_CatalogClose(OdbcStatement* stmt) {
  if (stmt->catalog_cursor != nullptr) sql::ISAM_CloseTableList(stmt->catalog_cursor);
  stmt->catalog_cursor = nullptr;
  CloseTable(stmt);
  stmt->catalog_name[0] = '\0';
}

}  // namespace odbc
