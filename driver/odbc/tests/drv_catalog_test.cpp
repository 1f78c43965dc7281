// drv_catalog_test.cpp: the catalog functions, the type information, SQLGetInfo
// and the options, over the ISAM double's fixture (Customer, Item, SalesLine).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odbc/drv_catalog.h"
#include "odbc/drv_handles.h"
#include "odbc/drv_info.h"
#include "odbc/drv_stmt.h"
#include "support/isam_double.h"

using namespace odbc;

namespace {

const SQLCHAR* S(const char* text) { return reinterpret_cast<const SQLCHAR*>(text); }

// Each test gets its own double, connection record and statement record. The connection is put
// together by hand instead of through DRV_Connect, so the tests call the DRV_ functions straight
// on the records, with no environment record set up.
class Catalog : public ::testing::Test {
 protected:
  isamtest::IsamDouble isam;
  OdbcConnection dbc;
  OdbcStatement* stmt = DRV_NewStatementRecord();

  // The tables are built before the session is opened on them. The statement is tied to the
  // session through its connection pointer, and the DSN is written here because no connect call
  // fills it in.
  Catalog() {
    isamtest::BuildFixture(isam);
    dbc.session = isam.OpenSession();
    std::snprintf(dbc.dsn, sizeof dbc.dsn, "%s", "Sample");
    stmt->connection = &dbc;
  }
  // A test may end with its result still open, so the result is closed first, while the statement
  // and the session still exist. The statement record goes next and the session last.
  ~Catalog() override {
    DRV_CatalogClose(stmt);
    DRV_DeleteStatementRecord(stmt);
    sql::ISAM_FreeSession(dbc.session);
  }
  // Makes the statement ready for another catalog call. A call made while a result is open is
  // refused with DRV_MSG_INVALID_CURSOR_STATE, so a test that opens several results calls this
  // between them.
  void Close() {
    DRV_CatalogClose(stmt);
    stmt->result_kind = DRV_RESULT_NONE;
  }
  // Column `c` of the current row as text; "NULL" for NULL.
  std::string Get(std::uint16_t c) {
    char buffer[256];
    // The length is what tells NULL from an empty text. The qualifier column reads "NULL" in the
    // SQLTables rows but "" in the SQLStatistics rows.
    SQLLEN length = 0;
    EXPECT_EQ(DRV_CatalogGetData(stmt, c, SQL_C_CHAR, buffer, sizeof buffer, &length, nullptr), 0)
        << "column " << c;
    return length == SQL_NULL_DATA ? std::string("NULL") : std::string(buffer);
  }
  // Every row of the result, the given columns joined by "|".
  std::vector<std::string> Rows(std::vector<std::uint16_t> columns) {
    // Reads the result to its end, so a test can call this once for each result it opens. Columns
    // {3, 4} of the Item table give "Item|TABLE".
    std::vector<std::string> rows;
    SQLRETURN rc;
    while ((rc = DRV_CatalogFetch(stmt)) == SQL_SUCCESS) {
      std::string row;
      for (std::size_t i = 0; i < columns.size(); ++i) row += (i == 0 ? "" : "|") + Get(columns[i]);
      rows.push_back(row);
    }
    // The loop stops on any code but success, so this check tells the normal end from a failed
    // fetch that would otherwise look like a short result.
    EXPECT_EQ(rc, SQL_NO_DATA_FOUND);
    EXPECT_EQ(stmt->current_row, DRV_ROW_NONE);
    return rows;
  }
};

TEST_F(Catalog, TablesListByPatternAndTheTypeListing) {
  // Empty and null qualifier and owner arguments both leave the listing unrestricted: this call
  // passes empty ones, the next one null ones.
  ASSERT_EQ(DRV_Tables(stmt, S(""), 0, S(""), 0, S("%"), SQL_NTS, nullptr, 0), SQL_SUCCESS);
  EXPECT_EQ(Rows({1, 3, 4, 5}),
            (std::vector<std::string>{"NULL|Customer|TABLE|NULL", "NULL|Item|TABLE|NULL",
                                      "NULL|SalesLine|TABLE|NULL"}));
  Close();
  ASSERT_EQ(DRV_Tables(stmt, nullptr, 0, nullptr, 0, S("S%"), SQL_NTS, nullptr, 0), SQL_SUCCESS);
  EXPECT_EQ(Rows({3}), (std::vector<std::string>{"SalesLine"}));
  Close();
  // With the three names empty and the type "%", the call lists the table types instead of the
  // tables. The answer is one row whose name is NULL and whose type is TABLE.
  ASSERT_EQ(DRV_Tables(stmt, S(""), 0, S(""), 0, S(""), 0, S("%"), SQL_NTS), SQL_SUCCESS);
  EXPECT_EQ(Rows({3, 4}), (std::vector<std::string>{"NULL|TABLE"}));
}

TEST_F(Catalog, TablesKeepToTheTypeListAndTheEnumerations) {
  const std::vector<std::string> all = {"Customer|TABLE", "Item|TABLE", "SalesLine|TABLE"};
  const std::vector<std::string> none;
  // Types match with or without quotes and in either case, and an unknown type beside TABLE does
  // no harm. A list with no type in it, such as "" or " , ", restricts nothing, while a list of
  // unknown types alone gives no rows.
  const struct {
    const char* qualifier;
    const char* owner;
    const char* table;
    const char* types;  // null: no type argument
    std::vector<std::string> rows;
  } cases[] = {
      {"", "", "%", "TABLE", all},
      {"", "", "%", "'TABLE'", all},
      {"", "", "%", "table", all},
      {"", "", "%", "VIEW, 'TABLE'", all},
      {"", "", "%", "'VIEW','SYSTEM TABLE'", none},
      {"", "", "%", "VIEW", none},
      {"", "", "%", "%", all},
      {"", "", "%", "", all},
      {"", "", "%", " , ", all},
      {"", "", "I%", "TABLE,VIEW", {"Item|TABLE"}},
      {"", "", "", "TABLE", all},
      {"", "", "", nullptr, all},
      // The enumerations: no qualifiers, no owners, the one table type.
      {"%", "", "", nullptr, none},
      {"", "%", "", nullptr, none},
      {"", "", "", "%", {"NULL|TABLE"}},
      // Not an enumeration: another argument is given.
      {"", "", "Item", "%", {"Item|TABLE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.qualifier) + "/" + c.owner + "/" + c.table + "/" +
                 (c.types != nullptr ? c.types : "(null)"));
    // A null type argument is still passed with SQL_NTS as its length, so the null pointer has to
    // be noticed before any length is taken.
    ASSERT_EQ(DRV_Tables(stmt, S(c.qualifier), SQL_NTS, S(c.owner), SQL_NTS, S(c.table), SQL_NTS,
                         c.types != nullptr ? S(c.types) : nullptr, SQL_NTS),
              SQL_SUCCESS);
    EXPECT_EQ(Rows({3, 4}), c.rows);
    Close();
  }
  // A list is read whole, past the 63 characters of a name.
  const std::string list = std::string(70, ' ') + "VIEW,TABLE";
  ASSERT_EQ(DRV_Tables(stmt, nullptr, 0, nullptr, 0, S("Item"), SQL_NTS, S(list.c_str()),
                       static_cast<SQLSMALLINT>(list.size())),
            SQL_SUCCESS);
  EXPECT_EQ(Rows({3}), (std::vector<std::string>{"Item"}));
}

TEST_F(Catalog, ColumnsWalkTablesAndMatchTheColumnPattern) {
  ASSERT_EQ(DRV_Columns(stmt, nullptr, 0, nullptr, 0, S("Item"), SQL_NTS, S("%"), SQL_NTS),
            SQL_SUCCESS);
  // The numbers are the SQL type, precision, length, scale, radix and nullability as ODBC defines
  // them. UnitPrice is SQL_DECIMAL (3) with 15 digits and 5 decimals, and its length 17 adds room
  // for the sign and the point. Inventory has 10 digits but a length of 4 bytes. The radix is NULL
  // for types that are not numbers.
  EXPECT_EQ(Rows({3, 4, 5, 6, 7, 8, 9, 10, 11}),
            (std::vector<std::string>{
                "Item|No|1|CODE|21|21|0|NULL|0", "Item|Description|12|STRING|50|50|0|NULL|0",
                "Item|UnitPrice|3|BCD|15|17|5|10|0", "Item|Inventory|4|S32|10|4|0|10|0",
                "Item|Blocked|-7|BOOL|1|1|0|NULL|0",
                "Item|Notes|-1|MEMO|2147483647|2147483647|0|NULL|0"}));
  Close();
  // "_" stands for one character; a pattern of no table ends at once.
  ASSERT_EQ(DRV_Columns(stmt, nullptr, 0, nullptr, 0, S("%"), SQL_NTS, S("N_"), SQL_NTS),
            SQL_SUCCESS);
  // SalesLine gives no row, since DocumentNo and LineNo are longer than the two characters "N_"
  // stands for. The rows come table by table, so the walk has to go on past a table without a
  // match.
  EXPECT_EQ(Rows({3, 4}), (std::vector<std::string>{"Customer|No", "Item|No"}));
  Close();
  ASSERT_EQ(DRV_Columns(stmt, nullptr, 0, nullptr, 0, S("Nothing%"), SQL_NTS, nullptr, 0),
            SQL_SUCCESS);
  // A pattern without a match is not an error: the call opens an empty result and the first fetch
  // reports the end.
  EXPECT_EQ(DRV_CatalogFetch(stmt), SQL_NO_DATA_FOUND);
}

TEST_F(Catalog, StatisticsAndSpecialColumnsDescribeThePrimaryKey) {
  ASSERT_EQ(DRV_Statistics(stmt, nullptr, 0, nullptr, 0, S("SalesLine"), SQL_NTS, 0, 0),
            SQL_SUCCESS);
  // The first row describes the table itself (type 0), with no index name and no uniqueness. After
  // it comes one row for each key column, numbered from 1. The 0 in column 4 says that the index
  // is unique, so the two SalesLine columns together identify a row.
  EXPECT_EQ(
      Rows({1, 3, 4, 6, 7, 8, 9}),
      (std::vector<std::string>{"|SalesLine|NULL|NULL|0|NULL|NULL",
                                "|SalesLine|0|KEY|3|1|DocumentNo", "|SalesLine|0|KEY|3|2|LineNo"}));
  Close();
  // An unknown table gives an empty result, just as an unmatched pattern does in SQLColumns.
  ASSERT_EQ(DRV_Statistics(stmt, nullptr, 0, nullptr, 0, S("Missing"), SQL_NTS, 0, 0), SQL_SUCCESS);
  EXPECT_EQ(DRV_CatalogFetch(stmt), SQL_NO_DATA_FOUND);
  Close();
  ASSERT_EQ(DRV_SpecialColumns(stmt, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, S("Customer"), SQL_NTS,
                               0, 0),
            SQL_SUCCESS);
  // The scope 2 is SQL_SCOPE_SESSION: the primary key identifies the row for the whole session.
  // The rest describes the key column No with the same type, precision and length as SQLColumns.
  EXPECT_EQ(Rows({1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<std::string>{"2|No|1|CODE|21|21|0|0"}));
  Close();
  ASSERT_EQ(
      DRV_SpecialColumns(stmt, SQL_ROWVER, nullptr, 0, nullptr, 0, S("Customer"), SQL_NTS, 0, 0),
      SQL_SUCCESS);
  // No column is reported as changing by itself on an update, so SQL_ROWVER is answered with an
  // empty result and not with an error.
  EXPECT_EQ(DRV_CatalogFetch(stmt), SQL_NO_DATA_FOUND);
  Close();
  // The value 9 is neither SQL_BEST_ROWID (1) nor SQL_ROWVER (2). The call fails and opens no
  // result, which is why the fetch after it finds no data.
  EXPECT_EQ(DRV_SpecialColumns(stmt, 9, nullptr, 0, nullptr, 0, S("Customer"), SQL_NTS, 0, 0),
            SQL_ERROR);
  EXPECT_EQ(stmt->error.message, DRV_MSG_NOT_SUPPORTED);
  EXPECT_EQ(DRV_CatalogFetch(stmt), SQL_NO_DATA_FOUND);
}

// A column whose type has no row of the type table: the columns made from
// the type row fail with 1020, the others still read.
TEST_F(Catalog, AColumnWithoutATypeRowFailsItsTypeColumnsOnly) {
  // One catalog function with its result layout. Column numbers count from 1, first_typed to
  // last_typed is the inclusive range made from the type row, and name_column lies outside it.
  struct Case {
    const char* what;
    SQLRETURN (*open)(OdbcStatement*);
    std::uint16_t count, first_typed, last_typed, name_column;
  };
  const Case cases[] = {
      {"SQLColumns",
       [](OdbcStatement* s) {
         return DRV_Columns(s, nullptr, 0, nullptr, 0, S("Item"), SQL_NTS, S("No"), SQL_NTS);
       },
       12, 5, 10, 4},
      {"SQLSpecialColumns",
       [](OdbcStatement* s) {
         return DRV_SpecialColumns(s, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, S("Item"), SQL_NTS, 0,
                                   0);
       },
       8, 3, 7, 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.open(stmt), SQL_SUCCESS) << c.what;
    ASSERT_EQ(DRV_CatalogFetch(stmt), SQL_SUCCESS) << c.what;
    // The description is changed only after the fetch, so the row is already current and the
    // failure has to come from reading its columns. Index 0 is the column No, the one both calls
    // return for Item.
    sql::IsamColumn& described = stmt->open_table->columns[0];
    described.internal_type = 0;
    described.sql_type = 999;
    for (std::uint16_t column = 1; column <= c.count; ++column) {
      char buffer[32];
      SQLLEN length = 0;
      const std::uint16_t rc =
          DRV_CatalogGetData(stmt, column, SQL_C_CHAR, buffer, sizeof buffer, &length, nullptr);
      // For SQLColumns the columns 5 to 10 must fail while 1 to 4, 11 and 12 return 0. For
      // SQLSpecialColumns 3 to 7 fail while 1, 2 and 8 are read.
      const bool typed = column >= c.first_typed && column <= c.last_typed;
      EXPECT_EQ(rc, typed ? DRV_MSG_MODULE_ISAM_ERROR : 0) << c.what << " column " << column;
    }
    // The row stays current after the failed reads, so the name can be read again.
    EXPECT_EQ(Get(c.name_column), "No") << c.what;
    Close();
  }
}

TEST_F(Catalog, MisuseGivesTheDriverMessages) {
  ASSERT_EQ(DRV_Columns(stmt, nullptr, 0, nullptr, 0, S("Item"), SQL_NTS, nullptr, 0), SQL_SUCCESS);
  // Another catalog call while the result is open.
  EXPECT_EQ(DRV_Tables(stmt, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), SQL_ERROR);
  EXPECT_EQ(stmt->error.message, DRV_MSG_INVALID_CURSOR_STATE);
  // The refused SQLTables call has not disturbed the open result, which can still be fetched.
  ASSERT_EQ(DRV_CatalogFetch(stmt), SQL_SUCCESS);
  char buffer[8];
  SQLLEN length = 0;
  // SQLColumns has 12 columns counted from 1, so 0 and 13 are the nearest numbers outside the
  // range on either side.
  for (std::uint16_t bad : {0, 13})
    EXPECT_EQ(DRV_CatalogGetData(stmt, bad, SQL_C_CHAR, buffer, sizeof buffer, &length, nullptr),
              DRV_MSG_INVALID_COLUMN);
  // A cut text reports its whole length.
  EXPECT_EQ(DRV_CatalogGetData(stmt, 6, SQL_C_CHAR, buffer, 3, &length, nullptr), 1002);
  // The text is the type name CODE. A buffer of 3 bytes holds two characters and the terminator,
  // yet the length reported is the full 4.
  EXPECT_EQ(length, 4);
  // A 64-character name argument is used by its first 63 characters.
  Close();
  // The overlong name is shortened and not refused. No table has the shortened name, so the result
  // is empty.
  const std::string long_name(80, 'x');
  ASSERT_EQ(DRV_Statistics(stmt, nullptr, 0, nullptr, 0, S(long_name.c_str()), SQL_NTS, 0, 0),
            SQL_SUCCESS);
  EXPECT_EQ(DRV_CatalogFetch(stmt), SQL_NO_DATA_FOUND);
}

TEST_F(Catalog, TypeInformationFollowsTheTypeTable) {
  ASSERT_EQ(DRV_GetTypeInfo(stmt, SQL_ALL_TYPES), SQL_SUCCESS);
  // SQL_ALL_TYPES returns one row for each type on offer. Their number and the first name are
  // pinned here, so a change to the type table has to be carried over to this test.
  const std::vector<std::string> all = Rows({1, 2, 10, 12});
  EXPECT_EQ(all.size(), 12u);
  EXPECT_EQ(all.front().substr(0, 7), "STRING|");
  Close();
  ASSERT_EQ(DRV_GetTypeInfo(stmt, SQL_INTEGER), SQL_SUCCESS);
  // One SQL type may stand for several driver types: OPTION is reported as SQL_INTEGER beside S32,
  // so a client asking for integers gets two rows.
  EXPECT_EQ(Rows({1}), (std::vector<std::string>{"S32", "OPTION"}));
  Close();
  // The memo's size is the largest BLOB; BINARY is not offered (no table
  // can hold it).
  ASSERT_EQ(DRV_GetTypeInfo(stmt, SQL_LONGVARCHAR), SQL_SUCCESS);
  EXPECT_EQ(Rows({1, 3}), (std::vector<std::string>{"MEMO|2147483647"}));
  Close();
  for (const SQLSMALLINT binary : {SQL_BINARY, SQL_VARBINARY}) {
    ASSERT_EQ(DRV_GetTypeInfo(stmt, binary), SQL_SUCCESS);
    EXPECT_EQ(DRV_CatalogFetch(stmt), SQL_NO_DATA_FOUND) << binary;
    Close();
  }
  ASSERT_EQ(DRV_GetTypeInfo(stmt, SQL_SMALLINT), SQL_SUCCESS);
  EXPECT_EQ(DRV_CatalogFetch(stmt), SQL_NO_DATA_FOUND);
  std::uint16_t count = 0;
  // The column descriptions belong to the kind of result and not to its rows, so they can be read
  // here although SQL_SMALLINT matched nothing.
  const CatalogColumnDesc* cols = DRV_CatalogColumns(*stmt, &count);
  // The count is asserted before cols[14] is read, so a shorter layout stops the test instead of
  // reading past the array.
  ASSERT_EQ(count, 15);
  EXPECT_STREQ(cols[0].name, "TYPE_NAME");
  EXPECT_STREQ(cols[14].name, "MAXIMUM_SCALE");
  EXPECT_EQ(cols[14].type, SQL_SMALLINT);
}

// The general statement functions have to work on a catalog result as they do on a query's:
// counting, describing, binding, fetching and reading columns.
TEST_F(Catalog, TheStatementFunctionsFetchDescribeAndReadCatalogResults) {
  ASSERT_EQ(DRV_Columns(stmt, nullptr, 0, nullptr, 0, S("Customer"), SQL_NTS, S("N%"), SQL_NTS),
            SQL_SUCCESS);
  SQLSMALLINT count = 0;
  ASSERT_EQ(DRV_NumResultCols(stmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 12);
  char name[32];
  SQLSMALLINT name_length = 0, type = 0, scale = 0, nullable = 0;
  // All bits are set beforehand, so where SQLULEN is 64 bits wide a write of only the lower 32
  // would leave the upper half set and fail the comparison with 10.
  SQLULEN precision = ~SQLULEN{0};
  ASSERT_EQ(DRV_DescribeCol(stmt, 7, reinterpret_cast<SQLCHAR*>(name), sizeof name, &name_length,
                            &type, &precision, &scale, &nullable),
            SQL_SUCCESS);
  EXPECT_STREQ(name, "PRECISION");
  EXPECT_EQ(type, SQL_INTEGER);
  EXPECT_EQ(precision, 10u);  // the whole SQLULEN
  EXPECT_EQ(nullable, 1);
  SQLLEN sensitive = -1;
  EXPECT_EQ(DRV_ColAttributes(stmt, 3, SQL_COLUMN_CASE_SENSITIVE, nullptr, 0, nullptr, &sensitive),
            SQL_SUCCESS);
  EXPECT_EQ(sensitive, 1);
  // Column 13 is one past the 12 columns of the result.
  EXPECT_EQ(DRV_ColAttributes(stmt, 13, SQL_COLUMN_TYPE, nullptr, 0, nullptr, &sensitive),
            SQL_ERROR);

  // Bound columns are filled by the fetch; unbound ones read with GetData.
  char column[32];
  SQLLEN column_length = 0;
  // The binding is made before the first fetch, because it is the fetch that copies the column
  // name into the buffer.
  ASSERT_EQ(DRV_BindCol(stmt, 4, SQL_C_CHAR, column, sizeof column, &column_length), SQL_SUCCESS);
  std::vector<std::string> seen;
  while (DRV_Fetch(stmt) == SQL_SUCCESS) {
    std::int16_t sql_type = 0;
    SQLLEN length = 0;
    // The buffer size is 0 because SQL_C_SSHORT has a fixed width and needs none.
    ASSERT_EQ(DRV_GetData(stmt, 5, SQL_C_SSHORT, &sql_type, 0, &length), SQL_SUCCESS);
    seen.push_back(std::string(column) + ":" + std::to_string(sql_type));
  }
  // The pattern "N%" matches No, of type SQL_CHAR (1), and Name, of type SQL_VARCHAR (12). The
  // bound name and the type read afterwards have to come from the same row.
  EXPECT_EQ(seen, (std::vector<std::string>{"No:1", "Name:12"}));
}

TEST_F(Catalog, GetInfoAnswersByForm) {
  char text[64];
  SQLSMALLINT length = 0;
  // A buffer of 10 bytes takes nine characters, the last one a blank, and the terminator. The cut
  // is reported as success with information, and the length is that of the whole name, 31.
  EXPECT_EQ(DRV_GetInfo(&dbc, SQL_DBMS_NAME, text, 10, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(text, "Quorvale ");
  EXPECT_EQ(length, 31);
  // Numbers are written in their own width only, whatever the buffer holds.
  unsigned char canary[8];
  // The pattern shows how far the driver writes. The 16-bit answer may change the first two bytes,
  // and the third must still be 0xAB although the buffer is given as 8 bytes long.
  std::memset(canary, 0xAB, sizeof canary);
  EXPECT_EQ(DRV_GetInfo(&dbc, SQL_MAX_CURSOR_NAME_LEN, canary, sizeof canary, &length),
            SQL_SUCCESS);
  std::uint16_t small = 0;
  std::memcpy(&small, canary, 2);
  EXPECT_EQ(small, 19);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(canary[2], 0xAB);
  std::uint32_t number = 0;
  EXPECT_EQ(DRV_GetInfo(&dbc, SQL_GETDATA_EXTENSIONS, &number, 4, &length), SQL_SUCCESS);
  // The mask is 1 + 2 + 8: SQLGetData may read any column, in any order, and bound columns too.
  // The bit for block cursors (4) is not set.
  EXPECT_EQ(number, 11u);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(DRV_GetInfo(&dbc, SQL_DATA_SOURCE_NAME, text, sizeof text, &length), SQL_SUCCESS);
  EXPECT_STREQ(text, "Sample");
  EXPECT_EQ(DRV_GetInfo(&dbc, SQL_USER_NAME, text, sizeof text, &length), SQL_SUCCESS);
  EXPECT_STREQ(text, "tester");
  // No transactions: each statement is committed as it ends.
  EXPECT_EQ(DRV_GetInfo(&dbc, SQL_TXN_CAPABLE, &small, sizeof small, &length), SQL_SUCCESS);
  EXPECT_EQ(small, SQL_TC_NONE);
  // Types the driver does not know, below 1000 as above (later ODBC
  // versions' among them), are out of range.
  for (const SQLUSMALLINT unknown : {115, 153, 200, 999, 1005, 10003}) {
    EXPECT_EQ(DRV_GetInfo(&dbc, unknown, text, sizeof text, &length), SQL_ERROR) << unknown;
    EXPECT_EQ(dbc.error.message, DRV_MSG_INFO_RANGE) << unknown;
  }
  // The driver manager's own types are its to answer.
  EXPECT_EQ(DRV_GetInfo(&dbc, SQL_DRIVER_HSTMT, text, sizeof text, &length), SQL_ERROR);
  // The message differs from that of an unknown type: a number the driver knows but leaves to the
  // driver manager is "not supported", not "out of range".
  EXPECT_EQ(dbc.error.message, DRV_MSG_NOT_SUPPORTED);
}

TEST_F(Catalog, OptionsAndTransact) {
  // Statement options are SQLULEN wide.
  EXPECT_EQ(DRV_SetStmtOption(stmt, SQL_CURSOR_TYPE, SQL_CURSOR_STATIC), SQL_SUCCESS_WITH_INFO);
  // A static cursor is not available, so the driver puts another value in its place and says so.
  // Reading the option back gives 0, SQL_CURSOR_FORWARD_ONLY.
  EXPECT_EQ(stmt->error.message, DRV_MSG_OPTION_CHANGED);
  SQLULEN wide = ~SQLULEN{0};
  EXPECT_EQ(DRV_GetStmtOption(stmt, SQL_CURSOR_TYPE, &wide), SQL_SUCCESS);
  EXPECT_EQ(wide, 0u);
  EXPECT_EQ(DRV_SetStmtOption(stmt, SQL_QUERY_TIMEOUT, 7), SQL_SUCCESS);
  wide = ~SQLULEN{0};
  EXPECT_EQ(DRV_GetStmtOption(stmt, SQL_QUERY_TIMEOUT, &wide), SQL_SUCCESS);
  EXPECT_EQ(wide, 7u);
  // SQL_MAX_ROWS is a known option that the driver cannot carry out, whereas 1200 is no option it
  // knows. The two refusals carry different messages.
  EXPECT_EQ(DRV_SetStmtOption(stmt, SQL_MAX_ROWS, 10), SQL_ERROR);
  EXPECT_EQ(stmt->error.message, DRV_MSG_NOT_CAPABLE);
  EXPECT_EQ(DRV_SetStmtOption(stmt, 1200, 0), SQL_ERROR);
  EXPECT_EQ(stmt->error.message, DRV_MSG_OPTION_RANGE);

  // Access mode: read-only always takes; read-write not on a read-only source.
  std::uint32_t mode = 9;
  EXPECT_EQ(DRV_SetConnectOption(&dbc, SQL_ACCESS_MODE, SQL_MODE_READ_ONLY), SQL_SUCCESS);
  EXPECT_EQ(DRV_GetConnectOption(&dbc, SQL_ACCESS_MODE, &mode), SQL_SUCCESS);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(DRV_SetConnectOption(&dbc, SQL_ACCESS_MODE, SQL_MODE_READ_WRITE), SQL_SUCCESS);
  EXPECT_EQ(dbc.session->read_only, 0u);
  // With both fields set the source itself counts as read-only. The request for read-write is
  // still answered with success, but read_only stays 1, so a caller has to read the mode back to
  // learn it.
  dbc.session->read_only = dbc.session->read_only_copy = 1;
  EXPECT_EQ(DRV_SetConnectOption(&dbc, SQL_ACCESS_MODE, SQL_MODE_READ_WRITE), SQL_SUCCESS);
  EXPECT_EQ(dbc.session->read_only, 1u);
  EXPECT_EQ(DRV_SetConnectOption(&dbc, SQL_QUERY_TIMEOUT, 5), SQL_SUCCESS);
  EXPECT_EQ(dbc.query_timeout, 5u);
  EXPECT_EQ(DRV_SetConnectOption(&dbc, SQL_TXN_ISOLATION, 1), SQL_ERROR);
  EXPECT_EQ(DRV_GetConnectOption(&dbc, SQL_PACKET_SIZE, &mode), SQL_ERROR);
  EXPECT_EQ(dbc.error.message, DRV_MSG_NOT_CAPABLE);

  // Autocommit only: manual commit is refused and the mode stays on.
  EXPECT_EQ(DRV_SetConnectOption(&dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_ERROR);
  EXPECT_EQ(dbc.error.message, DRV_MSG_NOT_CAPABLE);
  // The value 7 is neither on nor off and is refused as well. After both refusals the option can
  // still be set to on, and it reads back as on.
  EXPECT_EQ(DRV_SetConnectOption(&dbc, SQL_AUTOCOMMIT, 7), SQL_ERROR);
  EXPECT_EQ(DRV_SetConnectOption(&dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_ON), SQL_SUCCESS);
  EXPECT_EQ(DRV_GetConnectOption(&dbc, SQL_AUTOCOMMIT, &mode), SQL_SUCCESS);
  EXPECT_EQ(mode, static_cast<std::uint32_t>(SQL_AUTOCOMMIT_ON));
  // With no transaction ever open, even a rollback succeeds and has nothing to undo. Without an
  // environment or a connection there is no handle to answer for.
  EXPECT_EQ(DRV_Transact(nullptr, &dbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(DRV_Transact(nullptr, nullptr, SQL_COMMIT), SQL_INVALID_HANDLE);
  // ODBC has SQL_API_ALL_FUNCTIONS fill an array of 100 entries, indexed by function number, so a
  // smaller array would be overrun.
  SQLUSMALLINT all[100];
  EXPECT_EQ(DRV_GetFunctions(&dbc, SQL_API_ALL_FUNCTIONS, all), SQL_SUCCESS);
  EXPECT_EQ(all[0], 0);
  EXPECT_EQ(all[SQL_API_SQLFETCH], 1);
  EXPECT_EQ(all[22], 0);
}

// SQL_OPT_TRACE is the client call log's switch, through the ISAM layer's
// hook; other values than on and off are refused.
TEST_F(Catalog, TraceSwitchesTheCallLog) {
  // The variable is static because a lambda turned into a plain function pointer cannot capture a
  // local. It starts at 7, neither on nor off, so a hook that is not called is noticed.
  static std::uint32_t seen = 7;
  // The hook is not tied to a connection, so the one found here is kept and put back at the end
  // for the tests that run later.
  const sql::IsamCallLogFn previous = sql::ISAM_SetCallLogHook([](std::uint32_t on) { seen = on; });
  std::uint32_t value = 9;
  // The order of the cases matters. The refused 5 comes after switching on and expects the hook's
  // last value and the option both to be still on, which shows that a refusal changes neither.
  struct Case {
    SQLULEN set;
    SQLRETURN rc;
    std::uint32_t seen, got;
  } cases[] = {{SQL_OPT_TRACE_ON, SQL_SUCCESS, 1, SQL_OPT_TRACE_ON},
               {5, SQL_ERROR, 1, SQL_OPT_TRACE_ON},
               {SQL_OPT_TRACE_OFF, SQL_SUCCESS, 0, SQL_OPT_TRACE_OFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(DRV_SetConnectOption(&dbc, SQL_OPT_TRACE, c.set), c.rc) << c.set;
    EXPECT_EQ(seen, c.seen) << c.set;
    EXPECT_EQ(DRV_GetConnectOption(&dbc, SQL_OPT_TRACE, &value), SQL_SUCCESS);
    EXPECT_EQ(value, c.got) << c.set;
  }
  // The refusal of 5 must leave nothing pending on the connection once the later calls have
  // succeeded.
  EXPECT_EQ(dbc.error.message, 0u);
  sql::ISAM_SetCallLogHook(previous);
}

}  // namespace
