// isam_test.cpp: the ISAM interface's own part (type table, capabilities,
// the empty default, the session's text) and what only the test double
// promises (counted visits, key ranges).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/isam.h"
#include "support/isam_double.h"

using namespace sql;

namespace {

// ---- Type table ---------------------------------------------------------------------------------

TEST(IsamTypes, LookupsTakeTheFirstMatchingRow) {
  struct Case {
    bool by_sql;
    int key;
    int row;  // -1: none
  };
  // Db code 0 is a key like any other and finds row 3. Keys without a row, SQL type 99 and db code
  // 70, must give null.
  const Case cases[] = {
      {true, 1, 1},    {true, 4, 8},   {true, -7, 11},  {true, 12, 0},   {true, -4, 22},
      {true, -2, 20},  {true, -3, 21}, {true, 11, 19},  {true, 99, -1},  {false, 65, 9},
      {false, 66, 10}, {false, 0, 3},  {false, 75, 21}, {false, 72, 22}, {false, 70, -1},
  };
  for (const Case& c : cases) {
    const SqlTypeInfo* row = c.by_sql ? ISAM_TypeBySqlType(static_cast<std::int16_t>(c.key))
                                      : ISAM_TypeByDbCode(static_cast<std::uint32_t>(c.key));
    // The subtraction yields an index only because the lookups return pointers into ISAM_TypeTable
    // itself, not to copies.
    const int got = row == nullptr ? -1 : static_cast<int>(row - ISAM_TypeTable);
    EXPECT_EQ(got, c.row) << (c.by_sql ? "sql type " : "db code ") << c.key;
  }
}

TEST(IsamTypes, RowsAsClientsSeeThem) {
  // Fatal on a mismatch, because the checks below index rows up to 23.
  ASSERT_EQ(ISAM_TypeCount(nullptr), 24);
  const SqlTypeInfo& code = ISAM_TypeTable[1];
  EXPECT_STREQ(code.type_name, "CODE");
  EXPECT_EQ(code.precision, 249u);
  EXPECT_STREQ(code.literal_prefix, "'");
  EXPECT_STREQ(code.create_params, "max length");
  EXPECT_EQ(code.unsigned_attribute, -1);
  const SqlTypeInfo& bcd = ISAM_TypeTable[5];
  EXPECT_STREQ(bcd.local_type_name, "DECIMAL");
  EXPECT_STREQ(bcd.create_params, "precision, scale");
  EXPECT_EQ(bcd.literal_prefix, nullptr);
  EXPECT_EQ(bcd.minimum_scale, 0);
  EXPECT_EQ(bcd.maximum_scale, 15);
  const SqlTypeInfo& ts = ISAM_TypeTable[19];
  EXPECT_EQ(ts.data_type, 11);
  // 23 characters are yyyy-mm-dd hh:mm:ss (19), a point and three digits of milliseconds, which
  // agrees with the scale of 3.
  EXPECT_EQ(ts.precision, 23u);
  EXPECT_EQ(ts.minimum_scale, 3);
  EXPECT_EQ(ISAM_TypeTable[20].literal_prefix, nullptr);  // BINARY for SQL_BINARY
  EXPECT_STREQ(ISAM_TypeTable[21].literal_suffix, "'");   // BINARY for SQL_VARBINARY
  EXPECT_STREQ(ISAM_TypeTable[23].local_type_name, "User Defined");
  EXPECT_EQ(ISAM_TypeTable[8].unsigned_attribute, 0);
  EXPECT_EQ(ISAM_TypeTable[8].auto_increment, 0);
  // CREATE TABLE takes only rows a field can have.
  int usable = 0;
  for (const SqlTypeInfo& row : ISAM_TypeTable) {
    if (row.usable != 0) {
      ++usable;
      EXPECT_NE(row.db_code, 0u) << row.type_name;
    }
  }
  EXPECT_EQ(usable, 12);
  EXPECT_EQ(ISAM_TypeTable[2].usable, 0u);   // FILTER
  EXPECT_EQ(ISAM_TypeTable[21].usable, 0u);  // BINARY: no table holds variable bytes
}

TEST(IsamTypes, ColumnRowsFollowTheInternalTypeNotTheSqlType) {
  // Columns whose SQL type is shared with an earlier row.
  IsamSession text_options, number_options;
  // The same internal type maps to two rows depending on the session: integer options give OPTION,
  // the default setting gives OPTIONTEXT.
  number_options.option_type = ISAM_OPTION_INTEGER;
  struct Case {
    std::uint32_t internal;
    const IsamSession* session;
    const char* row;
  };
  const Case cases[] = {
      {ISAM_TYPE_OPTION, &number_options, "OPTION"},
      {ISAM_TYPE_OPTION, &text_options, "OPTIONTEXT"},
      {ISAM_TYPE_FILTER, &text_options, "FILTER"},
      {ISAM_TYPE_USERDEFINED, &text_options, "USERDEFINED"},
      {ISAM_TYPE_CODE, &text_options, "CODE"},
      {ISAM_TYPE_S32, &text_options, "S32"},
  };
  for (const Case& c : cases) {
    IsamColumn column;
    ISAM_DescribeColumn(column, *c.session, c.internal, 0, 0);
    // A hand-built table with one column is enough for the lookup. It merely points at the column
    // on the stack, so both must live through the checks below.
    IsamTable table;
    table.columns = &column;
    table.column_count = 1;
    // Guards the dereference on the next line.
    ASSERT_NE(ISAM_ColumnSqlType(&table, 0), nullptr);
    EXPECT_STREQ(ISAM_ColumnSqlType(&table, 0)->type_name, c.row) << c.internal;
  }
  EXPECT_EQ(ISAM_ColumnSqlType(nullptr, 0), nullptr);
}

TEST(IsamTypes, Capabilities) {
  EXPECT_EQ(ISAM_CaseSensitive(nullptr), 1);
  EXPECT_STREQ(ISAM_DbmsName(nullptr), "Quorvale Tressomark ODBC driver");
  EXPECT_STREQ(ISAM_DbmsVersion(nullptr), " 02.60.02.5709");
  EXPECT_STREQ(ISAM_DriverFileName(nullptr), "veldr.so");
  EXPECT_EQ(ISAM_MaxTableNameLen(nullptr), 30);
  EXPECT_EQ(ISAM_MaxColumnNameLen(nullptr), 30);
  // Without a session the names are empty strings, not null, so callers can copy them unchecked.
  EXPECT_STREQ(ISAM_UserName(nullptr), "");
  EXPECT_STREQ(ISAM_DatabaseName(nullptr), "");
}

// ---- Without an implementation ------------------------------------------------------------------

std::size_t Strings(std::uint32_t id, char* buffer, std::size_t size) {
  // The id is part of the text, so a test can tell which string was asked for. The trailing space
  // separates an appended argument.
  return static_cast<std::size_t>(std::snprintf(buffer, size, "S0000 string %u ", id));
}

// Swaps in the numbered strings for each test and restores the earlier loader, even when a test
// has cleared it.
class IsamNone : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = ISAM_SetStringLoader(Strings); }
  void TearDown() override { ISAM_SetStringLoader(previous_); }
  IsamStringLoader previous_ = nullptr;
};

TEST_F(IsamNone, NothingOpensAndEveryTextIsHandedOutOnce) {
  IsamSession session;
  // A non-null dummy that is never dereferenced: it shows that a failed open sets the output to
  // null instead of leaving it alone.
  IsamTable* table = reinterpret_cast<IsamTable*>(8);
  EXPECT_EQ(ISAM_OpenTable(&session, "T", 1, &table), ISAM_ERR_GENERAL);
  EXPECT_EQ(table, nullptr);
  // Closing null succeeds, so cleanup code may run after a failed open.
  EXPECT_EQ(ISAM_CloseTable(nullptr), ISAM_OK);
  char text[ISAM_TEXT_SIZE];
  IsamSession* none = nullptr;
  EXPECT_EQ(ISAM_OpenSession(ConnectParams{}, &none, text), ISAM_ERR_GENERAL);
  EXPECT_EQ(none, nullptr);
  // No session exists to hold the error, so the open call writes it to the caller's buffer.
  EXPECT_STREQ(text, "S0000 string 4 ");
  // The session's text once, then the default; without a session, string 4.
  ISAM_SetSessionError(&session, ISAM_ERR_TABLE_MISSING, "S0000 gone");
  EXPECT_EQ(session.last_message, ISAM_ERR_TABLE_MISSING);
  ISAM_GetErrorText(&session, text);
  EXPECT_STREQ(text, "S0000 gone");
  // The first read used up the stored text; a second one must not report the same error again.
  ISAM_GetErrorText(&session, text);
  EXPECT_STREQ(text, ISAM_TEXT_UNKNOWN_ERROR);
  ISAM_GetErrorText(nullptr, text);
  EXPECT_STREQ(text, "S0000 string 4 ");
  // A text longer than a message buffer is cut, never overrun.
  ISAM_SetSessionError(&session, ISAM_ERR_GENERAL, std::string(5000, 'x'));
  ISAM_GetErrorText(&session, text);
  EXPECT_EQ(std::strlen(text), ISAM_TEXT_SIZE - 1);
}

TEST_F(IsamNone, MessageTextsAppendOnlyWhileTheyFit) {
  EXPECT_EQ(ISAM_MessageText(11, "XYZ"), "S0000 string 11 XYZ");
  // The loaded text has 17 characters, so the total would be 1027. An argument that does not fit
  // is left out whole, not cut.
  EXPECT_EQ(ISAM_MessageText(999, std::string(1010, 'a').c_str()), "S0000 string 999 ");
  ISAM_SetStringLoader(nullptr);
  // With no loader the result is an empty string.
  EXPECT_EQ(ISAM_MessageText(4), "");
}

TEST(IsamPassThrough, AlwaysNotSupported) {
  EXPECT_EQ(ISAM_PassPrepare(nullptr, "SELECT 1"), ISAM_ERR_NOT_SUPPORTED);
  EXPECT_EQ(ISAM_PassBind(nullptr), ISAM_ERR_NOT_SUPPORTED);
  EXPECT_EQ(ISAM_PassFetch(nullptr), ISAM_ERR_NOT_SUPPORTED);
  EXPECT_EQ(ISAM_PassClose(nullptr), ISAM_ERR_NOT_SUPPORTED);
}

// ---- The double's own promises ------------------------------------------------------------------

class IsamDoubleVisits : public ::testing::Test {
 protected:
  // Must stay declared before big and session, whose initialisers use it; members are initialised
  // in declaration order.
  isamtest::IsamDouble isam;
  isamtest::DoubleTable& big = isamtest::BuildBigTable(isam, 10000);
  IsamSession* session = isam.OpenSession();
  IsamTable* table = nullptr;
  void SetUp() override { ASSERT_EQ(ISAM_OpenTable(session, "Big", 1, &table), ISAM_OK); }
  void TearDown() override { ISAM_CloseTable(table); }

  // The No of each row a scan delivers under one restriction column <op> value.
  std::vector<std::int32_t> Nos(std::uint16_t column, std::uint16_t op, std::int32_t value) {
    const std::uint16_t cols[] = {column};
    const std::uint16_t ops[] = {op};
    const std::int16_t types[] = {ISAM_C_SLONG};
    const void* values[] = {&value};
    const std::int32_t lengths[] = {4};
    // The arrays run in parallel, one entry per restriction, and the value goes in by address with
    // its length of 4 bytes. EXPECT is used because ASSERT macros cannot stand in a function that
    // returns a value.
    EXPECT_EQ(ISAM_Restrict(table, 1, cols, ops, types, values, lengths), ISAM_OK);
    // The scan starts from the rewind, so it comes after the restriction is set.
    ISAM_Rewind(table);
    std::vector<std::int32_t> nos;
    while (ISAM_NextRecord(table) == ISAM_OK) {
      std::int32_t no = 0, length = 0;
      OptionCache* cache = nullptr;
      EXPECT_EQ(ISAM_GetColumn(table, 0, 0, ISAM_C_SLONG, &no, 4, &length, &cache), ISAM_OK);
      nos.push_back(no);
    }
    return nos;
  }
  // Runs a full scan, which adds to big.visited; callers that check visits reset the counter
  // first.
  int Count(std::uint16_t column, std::uint16_t op, std::int32_t value) {
    return static_cast<int>(Nos(column, op, value).size());
  }
};

TEST_F(IsamDoubleVisits, AKeyRangeVisitsOnlyTheRange) {
  struct Case {
    std::uint16_t op;
    std::int32_t value;
    int rows;
  };
  // No runs from 1 to 10000. LT 101 and LE 100 must both give 1 to 100, GT 9900 and GE 9901 both
  // 9901 to 10000, which catches a bound that is off by one. 20000 lies past the last key: no rows
  // and no visits.
  const Case cases[] = {{ISAM_OP_EQ, 500, 1},    {ISAM_OP_LT, 101, 100},  {ISAM_OP_LE, 100, 100},
                        {ISAM_OP_GT, 9900, 100}, {ISAM_OP_GE, 9901, 100}, {ISAM_OP_EQ, 20000, 0}};
  for (const Case& c : cases) {
    big.visited = 0;
    EXPECT_EQ(Count(0, c.op, c.value), c.rows) << c.op << " " << c.value;
    EXPECT_EQ(big.visited, static_cast<std::uint64_t>(c.rows)) << c.op << " " << c.value;
  }
  // A restriction on a field that leads no key examines every record.
  big.visited = 0;
  // No / 4 is below 26 up to No 103, hence 103 rows.
  EXPECT_EQ(Count(3, ISAM_OP_LT, 26), 103);  // Amount = No / 4 below 26
  EXPECT_EQ(big.visited, 10000u);
  // <> is no range.
  big.visited = 0;
  // Only No 1 is left out, yet it has to be examined too.
  EXPECT_EQ(Count(0, ISAM_OP_NE, 1), 9999);
  EXPECT_EQ(big.visited, 10000u);
}

TEST_F(IsamDoubleVisits, ASecondaryKeyServesARangeOnItsFirstField) {
  big.visited = 0;
  // Group 7 holds No 7, 107, 207 and so on up to 9907, one in each hundred.
  EXPECT_EQ(Count(2, ISAM_OP_EQ, 7), 100);  // Group 7
  EXPECT_EQ(big.visited, 100u);
}

// The key orders are kept through changes: a range scan after inserts,
// key changes and removals gives the records of the range now, in key order
// (ties by primary key), and examines only them.
TEST_F(IsamDoubleVisits, KeyOrdersFollowInsertsChangesAndRemovals) {
  EXPECT_EQ(Count(2, ISAM_OP_EQ, 7), 100);  // the Group key's order is in use
  // A copy of the whole row, since Modify takes a full set of values; editing it leaves the table
  // alone until then.
  std::vector<isamtest::DoubleValue> moved = big.Find(8)->values;  // No 8 is serial 8
  // Field 2 is the Group, so No 8 leaves group 8 for group 7 and keeps its primary key.
  moved[2].i = 7;
  ASSERT_EQ(big.Modify(8, moved), ISAM_OK);
  ASSERT_TRUE(big.Remove(7));
  // Four values, one per field; only No and Group matter here, the others keep their defaults.
  std::vector<isamtest::DoubleValue> added(4);
  added[0].i = 20001;
  added[2].i = 7;
  ASSERT_TRUE(big.InsertValues(added));
  std::vector<isamtest::DoubleValue> renamed = big.Find(107)->values;
  renamed[0].i = 30001;  // a new primary key moves it to the end of its group
  ASSERT_EQ(big.Modify(107, renamed), ISAM_OK);

  big.visited = 0;
  const std::vector<std::int32_t> nos = Nos(2, ISAM_OP_EQ, 7);
  // 100 rows, plus No 8 and 20001, less No 7. The renamed 107 stays in the group, so 101.
  EXPECT_EQ(big.visited, 101u);
  ASSERT_EQ(nos.size(), 101u);
  // No 7 is removed and 107 now sorts as 30001, so 207 follows 8 directly.
  EXPECT_EQ(std::vector<std::int32_t>(nos.begin(), nos.begin() + 3),
            (std::vector<std::int32_t>{8, 207, 307}));
  EXPECT_EQ(std::vector<std::int32_t>(nos.end() - 2, nos.end()),
            (std::vector<std::int32_t>{20001, 30001}));
  // Group 8 lost No 8 to group 7; a stale entry in the key order would still make 100.
  EXPECT_EQ(Count(2, ISAM_OP_EQ, 8), 99);
  big.visited = 0;
  // 1 to 10 without the removed 7. No 8 still counts, as only its group changed.
  EXPECT_EQ(Count(0, ISAM_OP_LE, 10), 9);
  EXPECT_EQ(big.visited, 9u);
}

TEST(IsamDoubleFilters, AFlowFilterRestrictionIsKeptAsTheFieldsFilter) {
  isamtest::IsamDouble isam;
  isamtest::BuildFixture(isam);
  IsamSession* session = isam.OpenSession();
  IsamTable* t = nullptr;
  ASSERT_EQ(ISAM_OpenTable(session, "Customer", 1, &t), ISAM_OK);
  const std::uint16_t cols[] = {7};  // DateFilter
  const std::uint16_t ops[] = {ISAM_OP_GT};
  const std::int16_t types[] = {ISAM_C_CHAR};
  const void* values[] = {"2001-01-01..2001-12-31"};
  // -3 is ODBC's SQL_NTS: the value is a null-terminated string and its length is not given.
  const std::int32_t lengths[] = {-3};
  ASSERT_EQ(ISAM_Restrict(t, 1, cols, ops, types, values, lengths), ISAM_OK);
  // Has to be checked before the scan, because the filter is gone once the scan has run to its
  // end. at() throws if the filter was not stored, which fails the test.
  EXPECT_EQ(isam.Table("Customer")->flow_filters.at(7), "2001-01-01..2001-12-31");
  ISAM_Rewind(t);
  int n = 0;
  while (ISAM_NextRecord(t) == ISAM_OK) ++n;
  EXPECT_EQ(n, 5);  // filters no record itself
  // Checked before the table is closed, so it is the finished scan and not the close that clears
  // the filter.
  EXPECT_TRUE(isam.Table("Customer")->flow_filters.empty());
  ISAM_CloseTable(t);
}

}  // namespace
