// Tests of the statement functions over the engine's ISAM double: prepare,
// execute, parameters (bound and at execution), fetch with bound and unbound
// columns, SQLGetData in pieces, the result description, closing and
// dropping, and the errors a client gets for calls out of order.
#include "odbc/drv_stmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/isam_double.h"

namespace odbc {

// The handle registry belongs to the library entry; these tests see what
// the statement functions register and forget.
namespace {
// Holds raw addresses only, so a test can ask whether a handle is registered even after the
// statement behind it is gone. A drop that skipped DRV_ForgetHandle would leave its address in
// here.
std::set<const void*> g_live;
}
// Both functions stand in namespace odbc and outside the unnamed namespaces, because the driver's
// code links against these names. Inside an unnamed namespace they would have internal linkage and
// the link would fail. The handle kind is ignored, since these tests only ask about presence.
void DRV_RegisterHandle(const void* h, int) { g_live.insert(h); }
void DRV_ForgetHandle(const void* h) { g_live.erase(h); }

namespace {

// The regional decimal separator is read once per process: "," for this program.
const bool kSeparatorSet = (setenv("VELDR_DECIMAL_SEPARATOR", ",", 1), true);

// Fills an output before a call so that a partial write shows. If a function stored 4 through a
// 32-bit pointer on a little-endian machine, the variable would read 0xA5A5A5A500000004 and the
// comparison with 4 would fail, whereas a variable starting at 0 would hide it.
constexpr SQLLEN kCanary = static_cast<SQLLEN>(0xA5A5A5A5A5A5A5A5ull);

// GoogleTest builds a new object of this class for each test, so rows inserted or deleted by one
// test are not seen by the next. Within one test the tables do keep their changes, and several
// tests build on that.
class StmtTest : public ::testing::Test {
 protected:
  // The tables are built before the session is opened on them. A fatal failure here makes
  // GoogleTest skip the test body, so the bodies can use dbc_.session without checking it.
  void SetUp() override {
    isamtest::BuildFixture(isam_);
    dbc_.session = isam_.OpenSession();
    ASSERT_NE(dbc_.session, nullptr);
  }
  // Drops whatever statements the test left, open results included, so a test need not clean up
  // after itself or after an ASSERT that ended it early. The loop ends only because SQL_DROP takes
  // the statement off the connection's list; a drop that left first_statement as it was would make
  // it spin for ever.
  void TearDown() override {
    while (dbc_.first_statement != nullptr) DRV_FreeStmt(dbc_.first_statement, SQL_DROP);
  }

  // Uses EXPECT and not ASSERT because GoogleTest's fatal assertions return without a value and so
  // cannot be used in a function that returns one. The caller owns the statement until it drops it
  // or TearDown does.
  OdbcStatement* Alloc() {
    SQLHSTMT h = nullptr;
    EXPECT_EQ(DRV_AllocStmt(&dbc_, &h), SQL_SUCCESS);
    return static_cast<OdbcStatement*>(h);
  }
  // SQL_NTS makes the driver find the end of the text by its NUL, so this helper and Prepare
  // cannot pass text with a NUL inside. Tests that need that call the DRV_ functions with a length
  // of their own.
  static SQLRETURN Direct(OdbcStatement* s, const char* text) {
    return DRV_ExecDirect(s, reinterpret_cast<const SQLCHAR*>(text), SQL_NTS);
  }
  static SQLRETURN Prepare(OdbcStatement* s, const char* text) {
    return DRV_Prepare(s, reinterpret_cast<const SQLCHAR*>(text), SQL_NTS);
  }
  // The pending error as "SQLSTATE native", through SQLError; "" when none.
  static std::string State(OdbcStatement* s) {
    // Five characters of SQLSTATE and the closing NUL. The native number is added to the result
    // because one SQLSTATE covers several causes: the tests below tell 37000 1013, 37000 1015,
    // 37000 1053 and 37000 1062 apart by it.
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR text[512];
    SQLSMALLINT length = 0;
    if (DRV_SQLError(nullptr, nullptr, &s->error, state, &native, text, sizeof text, &length) ==
        SQL_NO_DATA_FOUND)
      return "";
    return std::string(reinterpret_cast<char*>(state)) + " " + std::to_string(native);
  }
  // Column `col` of the current row as text (SQL_C_CHAR, one call); "NULL" for NULL.
  static std::string Text(OdbcStatement* s, SQLUSMALLINT col) {
    // A value longer than 255 characters comes back cut, because SQL_SUCCESS_WITH_INFO is accepted
    // below without a word; longer values need ReadPieces or a buffer of their own. Calling Text
    // twice running for the same column gives "error ..." the second time, as the value has then
    // been read to its end and the driver answers SQL_NO_DATA_FOUND.
    char buffer[256] = {};
    SQLLEN length = 0;
    const SQLRETURN rc = DRV_GetData(s, col, SQL_C_CHAR, buffer, sizeof buffer, &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return "error " + State(s);
    return length == SQL_NULL_DATA ? "NULL" : buffer;
  }
  // Every row of the open result, columns joined by "|".
  static std::vector<std::string> Rows(OdbcStatement* s) {
    SQLSMALLINT columns = 0;
    DRV_NumResultCols(s, &columns);
    std::vector<std::string> rows;
    // Anything but SQL_SUCCESS ends the loop, so an error or a cut bound column shows up as
    // missing rows and not as a failure of its own. The result stays open afterwards, and the
    // caller has to close or drop the statement before executing it again.
    while (DRV_Fetch(s) == SQL_SUCCESS) {
      std::string row;
      for (SQLUSMALLINT c = 1; c <= columns; ++c) row += (c > 1 ? "|" : "") + Text(s, c);
      rows.push_back(row);
    }
    return rows;
  }
  std::vector<std::string> Query(const char* text) {
    // Works on a statement of its own, so a test can look at the tables while the statement it
    // examines is prepared or has just failed, without disturbing that statement's state or its
    // pending error.
    OdbcStatement* s = Alloc();
    EXPECT_EQ(Direct(s, text), SQL_SUCCESS) << State(s);
    std::vector<std::string> rows = Rows(s);
    DRV_FreeStmt(s, SQL_DROP);
    return rows;
  }

  // Declared before dbc_ and therefore destroyed after it, so the engine double outlives the
  // connection that holds a session from it.
  isamtest::IsamDouble isam_;
  OdbcConnection dbc_;
};

TEST_F(StmtTest, AllocatedStatementStartsIdleAndDropForgetsIt) {
  // Set before Alloc because a new statement takes its timeout from the connection when it is
  // allocated; the 7 is looked for on the statement below.
  dbc_.query_timeout = 7;
  OdbcStatement* s = Alloc();
  EXPECT_EQ(dbc_.first_statement, s);
  EXPECT_EQ(s->connection, &dbc_);
  EXPECT_EQ(s->current_row, DRV_ROW_NONE);
  // -1 and not 0, since 0 is a real count: a DELETE that matches nothing reports it in
  // ChangesReportTheirRowCount.
  EXPECT_EQ(s->row_count, -1);
  EXPECT_EQ(s->current_data_param, -1);
  EXPECT_EQ(s->data_offset, -1);
  EXPECT_EQ(s->query_timeout, 7u);
  EXPECT_TRUE(g_live.count(s));
  // The ODBC options run from SQL_CLOSE (0) to SQL_RESET_PARAMS (3), so 4 is the first value past
  // them.
  EXPECT_EQ(DRV_FreeStmt(s, 4), SQL_SUCCESS);  // an unknown option changes nothing
  EXPECT_EQ(DRV_Fetch(s), SQL_NO_DATA_FOUND);  // never executed
  EXPECT_EQ(DRV_FreeStmt(s, SQL_DROP), SQL_SUCCESS);
  EXPECT_EQ(dbc_.first_statement, nullptr);
  EXPECT_FALSE(g_live.count(s));
  EXPECT_EQ(DRV_AllocStmt(&dbc_, nullptr), SQL_ERROR);
}

TEST_F(StmtTest, SelectWithParameterFillsBoundColumns) {
  OdbcStatement* s = Alloc();
  ASSERT_EQ(Prepare(s, "SELECT No, Name, CreditLimit FROM Customer WHERE City = ? ORDER BY No"),
            SQL_SUCCESS);
  SQLSMALLINT params = -1;
  EXPECT_EQ(DRV_NumParams(s, &params), SQL_SUCCESS);
  EXPECT_EQ(params, 1);
  // The driver is given the addresses of city and cityLength and reads them when the statement
  // executes, not when they are bound. Both must stay alive and in place until the last
  // DRV_Execute, and changing them changes the next execution.
  char city[] = "Aarhus";
  SQLLEN cityLength = SQL_NTS;
  ASSERT_EQ(DRV_BindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 30, 0, city, 0,
                              &cityLength),
            SQL_SUCCESS);
  char no[21], name[31];
  double limit = 0;
  SQLLEN noLength = kCanary, nameLength = kCanary;
  // Bound once and filled again by each DRV_Fetch. Column 3 has buffer length 0 and no indicator:
  // a double has a fixed size, so the driver needs no length for it, and a null indicator is
  // accepted as long as the value is not NULL.
  ASSERT_EQ(DRV_BindCol(s, 1, SQL_C_CHAR, no, sizeof no, &noLength), SQL_SUCCESS);
  ASSERT_EQ(DRV_BindCol(s, 2, SQL_C_CHAR, name, sizeof name, &nameLength), SQL_SUCCESS);
  ASSERT_EQ(DRV_BindCol(s, 3, SQL_C_DOUBLE, &limit, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(DRV_Execute(s), SQL_SUCCESS) << State(s);
  std::vector<std::string> rows;
  while (DRV_Fetch(s) == SQL_SUCCESS) {
    // The cast drops the fraction to keep the expected text short: Anna Holm's limit is 250.5,
    // which reads 250 here.
    rows.push_back(std::string(no) + "|" + name + "|" + std::to_string(static_cast<int>(limit)));
    EXPECT_EQ(nameLength, static_cast<SQLLEN>(std::strlen(name)));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"10000|Lund Trading|5000", "30000|Anna Holm|250"}));
  EXPECT_EQ(DRV_Fetch(s), SQL_NO_DATA_FOUND);  // again, without reading
  // Past the last row there is no current row to read from, so the bound buffers and column
  // numbers being good does not help; the call counts as out of order.
  EXPECT_EQ(DRV_GetData(s, 1, SQL_C_CHAR, no, sizeof no, &noLength), SQL_ERROR);
  EXPECT_EQ(State(s), "24000 1007");

  // Another value, re-executed after a close; a column unbound.
  ASSERT_EQ(DRV_FreeStmt(s, SQL_CLOSE), SQL_SUCCESS);
  // A null buffer takes away the binding of this column alone. Columns 1 and 2 stay bound through
  // the close and through this call, which is why name is filled by the next fetch without being
  // bound again.
  ASSERT_EQ(DRV_BindCol(s, 3, SQL_C_DOUBLE, nullptr, 0, nullptr), SQL_SUCCESS);
  // Puts the new value into the array that is already bound, so no second DRV_BindParameter is
  // needed. "Odense" has six letters like "Aarhus" and just fits the seven bytes of the array.
  std::strcpy(city, "Odense");
  ASSERT_EQ(DRV_Execute(s), SQL_SUCCESS) << State(s);
  // A mark that the fetch must leave alone now that column 3 is unbound. The value is then read
  // with DRV_GetData, where the result 0 differs from the starting -1 and so proves that something
  // was written.
  limit = -1;
  ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS);
  EXPECT_STREQ(name, "Berg & Co");
  EXPECT_EQ(limit, -1);
  double value = -1;
  EXPECT_EQ(DRV_GetData(s, 3, SQL_C_DOUBLE, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, 0);
}

TEST_F(StmtTest, ChangesReportTheirRowCount) {
  struct Case {
    const char* sql;
    SQLLEN rows;
  } const cases[] = {
      {"UPDATE Item SET Inventory = 5 WHERE Inventory > 10", 2},
      {"DELETE FROM SalesLine WHERE DocumentNo = 'S-3'", 2},
      {"INSERT INTO Item (No, Description) VALUES ('2000', 'Bell')", 1},
      {"DELETE FROM Item WHERE No = 'none'", 0},
  };
  // The cases run in order on the same tables, and the query after the loop depends on it: the
  // UPDATE leaves 1000 and 1100 at 5, and the item inserted later has no Inventory given and so is
  // not found. A DELETE that matches no row is still SQL_SUCCESS, with the count 0.
  for (const Case& c : cases) {
    OdbcStatement* s = Alloc();
    ASSERT_EQ(Direct(s, c.sql), SQL_SUCCESS) << c.sql << " " << State(s);
    SQLLEN rows = kCanary;
    EXPECT_EQ(DRV_RowCount(s, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, c.rows) << c.sql;
    // Executed directly: nothing stays to execute again, the count does.
    EXPECT_EQ(DRV_Execute(s), SQL_ERROR);
    EXPECT_EQ(State(s), "24000 1007");
    EXPECT_EQ(DRV_RowCount(s, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, c.rows);
    SQLSMALLINT columns = -1;
    // For a statement without a result set the column count is 0 with SQL_SUCCESS, not an error,
    // so a client can use it to tell a change from a query.
    EXPECT_EQ(DRV_NumResultCols(s, &columns), SQL_SUCCESS);
    EXPECT_EQ(columns, 0);
    DRV_FreeStmt(s, SQL_DROP);
  }
  EXPECT_EQ(Query("SELECT No FROM Item WHERE Inventory = 5 ORDER BY No"),
            (std::vector<std::string>{"1000", "1100"}));
}

TEST_F(StmtTest, CloseFreesADirectStatementAndKeepsAPreparedOne) {
  OdbcStatement* s = Alloc();
  ASSERT_EQ(Direct(s, "SELECT No FROM Item"), SQL_SUCCESS);
  // The refusal has to come before anything of the open result is released; the fetch that follows
  // would fail if DRV_Prepare had cleared the statement first and complained afterwards.
  EXPECT_EQ(Prepare(s, "SELECT No FROM Item"), SQL_ERROR);  // a result is open
  EXPECT_EQ(State(s), "24000 1007");
  ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS);  // the result was left untouched
  ASSERT_EQ(DRV_FreeStmt(s, SQL_CLOSE), SQL_SUCCESS);
  EXPECT_EQ(DRV_Execute(s), SQL_ERROR);
  EXPECT_EQ(State(s), "24000 1007");

  ASSERT_EQ(Prepare(s, "SELECT No FROM Item ORDER BY No DESC"), SQL_SUCCESS);
  // The second round shows that DRV_Cancel closes the result as SQL_CLOSE does: DRV_Execute is
  // refused while the result is open, and succeeds again after the cancel. Column 1 is "70000" in
  // both rounds because execution starts the result over.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(DRV_Execute(s), SQL_SUCCESS) << State(s);
    ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS);
    EXPECT_EQ(Text(s, 1), "70000");        // from the first row each time
    EXPECT_EQ(DRV_Execute(s), SQL_ERROR);  // the result is still open
    ASSERT_EQ(DRV_Cancel(s), SQL_SUCCESS);
  }
  // SQL_DROP of a statement with an open result file.
  ASSERT_EQ(DRV_Execute(s), SQL_SUCCESS);
  // Makes sure that the drop below really has a result file to release. Without this check the
  // case would also pass for a statement that holds none.
  ASSERT_NE(s->result_file, nullptr);
  EXPECT_EQ(DRV_FreeStmt(s, SQL_DROP), SQL_SUCCESS);
}

TEST_F(StmtTest, DataAtExecutionParametersArriveInPieces) {
  OdbcStatement* s = Alloc();
  ASSERT_EQ(Prepare(s, "INSERT INTO Item (No, Description) VALUES (?, ?)"), SQL_SUCCESS);
  char no[] = "3000";
  // The indicator is read at execution like any bound length. The macro yields a negative number
  // (-100 for length 0), which cannot be mistaken for a real length and tells the driver to ask
  // for the value later.
  SQLLEN noLength = SQL_NTS, atExec = SQL_LEN_DATA_AT_EXEC(0);
  // Only its address matters. It is bound in place of a buffer, and DRV_ParamData hands the same
  // address back so that the client knows which parameter is being asked for.
  int token = 0;
  ASSERT_EQ(DRV_BindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 20, 0, no, 0, &noLength),
            SQL_SUCCESS);
  ASSERT_EQ(
      DRV_BindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 50, 0, &token, 0, &atExec),
      SQL_SUCCESS);
  EXPECT_EQ(DRV_PutData(s, const_cast<char*>("x"), 1), SQL_ERROR);  // nothing asked for yet
  ASSERT_EQ(DRV_Execute(s), SQL_NEED_DATA);
  // While the statement waits for data, executing, binding and resetting parameters are all
  // refused, and none of these refusals ends the wait: the DRV_ParamData after them still asks for
  // parameter 2.
  EXPECT_EQ(DRV_Execute(s), SQL_ERROR);  // awaiting data
  EXPECT_EQ(DRV_BindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 20, 0, no, 0, nullptr),
            SQL_ERROR);
  EXPECT_EQ(DRV_FreeStmt(s, SQL_RESET_PARAMS), SQL_ERROR);
  EXPECT_EQ(State(s), "24000 1007");
  SQLPOINTER asked = nullptr;
  ASSERT_EQ(DRV_ParamData(s, &asked), SQL_NEED_DATA);
  EXPECT_EQ(asked, &token);
  // Moving on without a piece is an error, but the parameter stays the current one, so the
  // DRV_PutData calls that follow are accepted.
  EXPECT_EQ(DRV_ParamData(s, &asked), SQL_ERROR);  // no data given for it
  EXPECT_EQ(State(s), "24000 1007");
  // The pieces are joined in the order they are given, and each has its own kind of length:
  // SQL_NTS gives the five characters "Door " and the explicit 4 adds "Bell". The next
  // DRV_ParamData finds no further parameter to ask for, runs the INSERT and returns its result.
  ASSERT_EQ(DRV_PutData(s, const_cast<char*>("Door "), SQL_NTS), SQL_SUCCESS);
  ASSERT_EQ(DRV_PutData(s, const_cast<char*>("Bell"), 4), SQL_SUCCESS);
  ASSERT_EQ(DRV_ParamData(s, &asked), SQL_SUCCESS) << State(s);
  SQLLEN rows = 0;
  DRV_RowCount(s, &rows);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(Query("SELECT Description FROM Item WHERE No = '3000'"),
            (std::vector<std::string>{"Door Bell"}));

  // The same through SQLExecDirect: nothing stays once the data is in.
  OdbcStatement* d = Alloc();
  ASSERT_EQ(
      DRV_BindParameter(d, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 50, 0, &token, 0, &atExec),
      SQL_SUCCESS);
  ASSERT_EQ(Direct(d, "DELETE FROM Item WHERE Description = ?"), SQL_NEED_DATA);
  ASSERT_EQ(DRV_ParamData(d, &asked), SQL_NEED_DATA);
  ASSERT_EQ(DRV_PutData(d, const_cast<char*>("Door Bell"), SQL_NTS), SQL_SUCCESS);
  ASSERT_EQ(DRV_ParamData(d, &asked), SQL_SUCCESS) << State(d);
  EXPECT_EQ(d->parse_tree, nullptr);
  DRV_RowCount(d, &rows);
  EXPECT_EQ(rows, 1);
}

// Values the driver would otherwise change without a word: a NUL inside the
// SQL text's length, a text parameter holding a NUL (bound or in pieces), and
// a fraction written to a column of whole numbers.
TEST_F(StmtTest, ValuesAreNotChangedWithoutAWord) {
  const std::vector<std::string> items = Query("SELECT No FROM Item");
  OdbcStatement* s = Alloc();
  // The length 37 is given because a std::string made from the literal alone would stop at the
  // NUL. It is made up of 19 characters of SELECT, the NUL and 17 characters after it.
  const std::string hidden("SELECT No FROM Item\0 DELETE FROM Item", 37);
  const auto* text = reinterpret_cast<const SQLCHAR*>(hidden.data());
  // The whole text is refused. A driver that stopped at the NUL would run the SELECT, report
  // success and leave the client unaware that the rest was dropped.
  EXPECT_EQ(DRV_ExecDirect(s, text, static_cast<SQLINTEGER>(hidden.size())), SQL_ERROR);
  EXPECT_EQ(State(s), "37000 1062");
  EXPECT_EQ(DRV_Prepare(s, text, static_cast<SQLINTEGER>(hidden.size())), SQL_ERROR);
  EXPECT_EQ(s->parse_tree, nullptr);
  EXPECT_EQ(Query("SELECT No FROM Item"), items);
  // A length that ends before the NUL, and SQL_NTS, take the text before it.
  ASSERT_EQ(DRV_ExecDirect(s, text, 19), SQL_SUCCESS) << State(s);
  EXPECT_EQ(Rows(s), items);
  DRV_FreeStmt(s, SQL_CLOSE);
  ASSERT_EQ(DRV_ExecDirect(s, text, SQL_NTS), SQL_SUCCESS) << State(s);
  DRV_FreeStmt(s, SQL_CLOSE);
  // A length beyond what the driver takes is refused before the text is read.
  EXPECT_EQ(DRV_Prepare(s, text, std::numeric_limits<SQLINTEGER>::max()), SQL_ERROR);
  EXPECT_EQ(State(s), "S1001 1001");

  // A bound text with a NUL: refused, nothing written, the statement stays
  // prepared for a good value.
  ASSERT_EQ(Prepare(s, "INSERT INTO Item (No, Description) VALUES ('3000', ?)"), SQL_SUCCESS);
  char description[] = "Do\0or";
  // Counts the NUL in the middle: D, o, NUL, o, r. With SQL_NTS the value would end after "Do" and
  // there would be nothing to refuse.
  SQLLEN length = 5;
  ASSERT_EQ(DRV_BindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 50, 0, description, 0,
                              &length),
            SQL_SUCCESS);
  EXPECT_EQ(DRV_Execute(s), SQL_ERROR);
  SQLCHAR state[6] = {};
  SQLCHAR message[512] = {};
  SQLSMALLINT messageLength = 0;
  // Called directly and not through State, because the message text is checked as well. The null
  // native pointer also shows that this output may be left out.
  ASSERT_EQ(DRV_SQLError(nullptr, nullptr, &s->error, state, nullptr, message, sizeof message,
                         &messageLength),
            SQL_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(state), "22005");
  EXPECT_NE(
      std::strstr(reinterpret_cast<char*>(message), "Text parameter 1 contains a NUL character"),
      nullptr)
      << message;
  EXPECT_TRUE(Query("SELECT No FROM Item WHERE No = '3000'").empty());
  // Changes the bound indicator, so the same buffer now gives "Do". That DRV_Execute works without
  // another DRV_Prepare shows that the failed execution kept the statement.
  length = 2;
  ASSERT_EQ(DRV_Execute(s), SQL_SUCCESS) << State(s);
  EXPECT_EQ(Query("SELECT Description FROM Item WHERE No = '3000'"),
            (std::vector<std::string>{"Do"}));

  // The same in pieces: the piece is refused and the statement no longer waits.
  ASSERT_EQ(Prepare(s, "INSERT INTO Item (No, Description) VALUES ('3100', ?)"), SQL_SUCCESS);
  // Parameter 1 is still bound from before, since DRV_Prepare keeps the bindings. Changing its
  // indicator turns the same binding into one whose value is asked for during execution, and
  // description then serves only as the address handed back.
  length = SQL_LEN_DATA_AT_EXEC(0);
  ASSERT_EQ(DRV_Execute(s), SQL_NEED_DATA);
  SQLPOINTER asked = nullptr;
  ASSERT_EQ(DRV_ParamData(s, &asked), SQL_NEED_DATA);
  ASSERT_EQ(DRV_PutData(s, const_cast<char*>("Do"), 2), SQL_SUCCESS);
  // The first piece, "Do", was already accepted, but the bad second piece gives up the whole
  // execution. The DRV_ParamData that follows is therefore out of order, and no row 3100 appears.
  EXPECT_EQ(DRV_PutData(s, description, 5), SQL_ERROR);
  EXPECT_EQ(State(s), "22005 1061");
  EXPECT_EQ(DRV_ParamData(s, &asked), SQL_ERROR);
  EXPECT_EQ(State(s), "24000 1007");
  EXPECT_TRUE(Query("SELECT No FROM Item WHERE No = '3100'").empty());

  // 5.7 into an Integer column: stored as 5, with 01S07, from a parameter
  // and from a literal.
  ASSERT_EQ(Prepare(s, "UPDATE Item SET Inventory = ? WHERE No = '1000'"), SQL_SUCCESS);
  double value = 5.7;
  ASSERT_EQ(DRV_BindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_INTEGER, 10, 0, &value, 0,
                              nullptr),
            SQL_SUCCESS);
  // SQL_SUCCESS_WITH_INFO means that the row was changed and something is to be reported, so the
  // row count is 1 and the new value can be read back. A client that takes only SQL_SUCCESS for
  // success would wrongly repeat the update.
  EXPECT_EQ(DRV_Execute(s), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(State(s), "01S07 1060");
  SQLLEN rows = 0;
  DRV_RowCount(s, &rows);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(Query("SELECT Inventory FROM Item WHERE No = '1000'"), (std::vector<std::string>{"5"}));
  // The negative value tells cutting from rounding: -7.9 becomes -7, towards zero, where rounding
  // or taking the next lower whole number would give -8.
  EXPECT_EQ(Direct(s, "UPDATE Item SET Inventory = -7.9 WHERE No = '1000'"), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(State(s), "01S07 1060");
  EXPECT_EQ(s->parse_tree, nullptr);  // done with, as after success
  EXPECT_EQ(Query("SELECT Inventory FROM Item WHERE No = '1000'"),
            (std::vector<std::string>{"-7"}));
}

// A memo is described by the largest size its field type holds; the
// evaluator works on its first 1000 characters, and the value comes whole.
TEST_F(StmtTest, AMemoIsDescribedByItsLargestSize) {
  // 1503 characters, with "end" beyond the first 1000, so the ending can only arrive if the whole
  // value is read and not the part that the LIKE condition worked on.
  const std::string notes = std::string(1500, 'm') + "end";
  isam_.Table("Item")->Insert({"5001", "Memo", "1", "1", "0", notes});
  OdbcStatement* s = Alloc();
  ASSERT_EQ(Direct(s, "SELECT Notes FROM Item WHERE No = '5001' AND Notes LIKE 'mmm%'"),
            SQL_SUCCESS)
      << State(s);
  SQLSMALLINT type = 0;
  SQLULEN precision = 0;
  ASSERT_EQ(DRV_DescribeCol(s, 1, nullptr, 0, nullptr, &type, &precision, nullptr, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(type, SQL_LONGVARCHAR);
  // The largest signed 32-bit number, 2147483647, and not this row's 1503: the description belongs
  // to the column and is the same whichever row is read.
  EXPECT_EQ(precision, 0x7FFFFFFFu);
  for (const SQLUSMALLINT descriptor : {SQL_COLUMN_LENGTH, SQL_COLUMN_DISPLAY_SIZE}) {
    SQLLEN value = kCanary;
    EXPECT_EQ(DRV_ColAttributes(s, 1, descriptor, nullptr, 0, nullptr, &value), SQL_SUCCESS);
    EXPECT_EQ(value, 0x7FFFFFFF) << descriptor;
  }
  ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS) << State(s);
  // One byte more than the value, for the NUL, so a single call takes all 1503 characters and
  // returns SQL_SUCCESS. The comparison goes through c_str() because read itself is 1504
  // characters long and would not equal notes.
  std::string read(notes.size() + 1, '\0');
  SQLLEN length = kCanary;
  ASSERT_EQ(DRV_GetData(s, 1, SQL_C_CHAR, read.data(), static_cast<SQLLEN>(read.size()), &length),
            SQL_SUCCESS)
      << State(s);
  EXPECT_EQ(std::string(read.c_str()), notes);
  EXPECT_EQ(DRV_Fetch(s), SQL_NO_DATA_FOUND);
}

TEST_F(StmtTest, LongTextComesInPiecesAndEmptyAndNullValuesAreReported) {
  const std::string notes(300, 'n');
  std::string expected = notes;
  // Every seventh character gets a letter that depends on its place ('a' at 0, 'h' at 7, 'o' at
  // 14), so a piece read from a wrong offset differs from the expected text. A run of the same
  // letter would look right from anywhere.
  for (int i = 0; i < 300; i += 7) expected[i] = static_cast<char>('a' + i % 26);
  isam_.Table("Item")->Insert({"5000", "Long", "1", "1", "0", expected});
  OdbcStatement* s = Alloc();
  // Notes is selected twice so that column 3 can be bound to a short buffer while column 1 is read
  // in pieces. The cut in the bound column does not move the place from which column 1 is read.
  ASSERT_EQ(Direct(s, "SELECT Notes, Description, Notes FROM Item WHERE No = '5000'"), SQL_SUCCESS);
  char bound[11];
  SQLLEN boundLength = 0;
  ASSERT_EQ(DRV_BindCol(s, 3, SQL_C_CHAR, bound, sizeof bound, &boundLength), SQL_SUCCESS);
  ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS_WITH_INFO);  // the bound column was cut
  EXPECT_EQ(State(s), "01004 1002");
  EXPECT_EQ(std::string(bound), expected.substr(0, 10));
  EXPECT_EQ(boundLength, 300);  // the whole length, not the piece's

  // Each indicator is what was left before the call.
  std::string read;
  // Room for 100 characters and the NUL, so the 300 characters take exactly three calls with the
  // indicators 300, 200 and 100. The third fills the buffer to the last byte and is still
  // SQL_SUCCESS, because nothing was cut.
  char piece[101];
  SQLLEN length = kCanary;
  ASSERT_EQ(DRV_GetData(s, 1, SQL_C_CHAR, piece, sizeof piece, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(State(s), "01004 1002");
  EXPECT_EQ(length, 300);
  read += piece;
  ASSERT_EQ(DRV_GetData(s, 1, SQL_C_CHAR, piece, sizeof piece, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(length, 200);
  read += piece;
  ASSERT_EQ(DRV_GetData(s, 1, SQL_C_CHAR, piece, sizeof piece, &length), SQL_SUCCESS);
  EXPECT_EQ(length, 100);
  read += piece;
  EXPECT_EQ(read, expected);
  EXPECT_EQ(DRV_GetData(s, 1, SQL_C_CHAR, piece, sizeof piece, &length), SQL_NO_DATA_FOUND);
  // Another column starts from its beginning; coming back starts again.
  EXPECT_EQ(Text(s, 2), "Long");
  ASSERT_EQ(DRV_GetData(s, 1, SQL_C_CHAR, piece, sizeof piece, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(std::string(piece), expected.substr(0, 100));

  // Empty text: SQL_SUCCESS and length 0, then no data; a NULL date leaves the buffer alone.
  ASSERT_EQ(DRV_FreeStmt(s, SQL_CLOSE), SQL_SUCCESS);
  // SQL_CLOSE keeps the column bindings, and the next query has two columns only. With column 3
  // still bound the fetch would fail with S1002 1008, as the end of
  // CallsOutOfOrderAndBadInputGiveErrors shows.
  ASSERT_EQ(DRV_FreeStmt(s, SQL_UNBIND), SQL_SUCCESS);
  ASSERT_EQ(Direct(s,
                   "SELECT Notes, Created FROM Customer, Item "
                   "WHERE Customer.No = '30000' AND Item.No = '1100'"),
            SQL_SUCCESS);
  ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS);
  length = kCanary;
  // An empty value has to be delivered once, with length 0, before SQL_NO_DATA_FOUND; a client
  // that got no data at once could not tell an empty text from one already read.
  EXPECT_EQ(DRV_GetData(s, 1, SQL_C_CHAR, piece, sizeof piece, &length), SQL_SUCCESS);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(DRV_GetData(s, 1, SQL_C_CHAR, piece, sizeof piece, &length), SQL_NO_DATA_FOUND);
  // The sevens are marks. For NULL only the indicator is written, so a client that ignores the
  // indicator would go on with the old date.
  DATE_STRUCT date{7, 7, 7};
  length = kCanary;
  EXPECT_EQ(DRV_GetData(s, 2, SQL_C_DATE, &date, sizeof date, &length), SQL_SUCCESS);
  EXPECT_EQ(length, SQL_NULL_DATA);
  EXPECT_EQ(date.year, 7);
}

// Read to its end in pieces of `size` bytes of `cType`: each call's result,
// indicator and piece (the piece's bytes by the indicator and the buffer), up
// to the SQL_NO_DATA_FOUND that must end it.
struct Piece {
  SQLRETURN rc;
  SQLLEN length;
  std::string bytes;
  // Compares result, indicator and bytes together, which lets a test compare whole vectors of
  // pieces in one EXPECT_EQ.
  bool operator==(const Piece&) const = default;
};
// GoogleTest finds this through the namespace of Piece and prints readable pieces when a
// comparison fails; without it the objects would be dumped as raw bytes.
std::ostream& operator<<(std::ostream& out, const Piece& p) {
  return out << "{" << p.rc << ", " << p.length << ", \"" << p.bytes << "\"}";
}
std::vector<Piece> ReadPieces(OdbcStatement* s, SQLUSMALLINT col, SQLSMALLINT cType, SQLLEN size) {
  std::vector<Piece> pieces;
  // The limit keeps a driver that goes on delivering from hanging the test. The longest value used
  // here, 500 hex digits at 100 a call, needs six calls with the closing SQL_NO_DATA_FOUND.
  for (int call = 0; call < 20; ++call) {
    // The eight extra bytes lie beyond the size the driver is told about, and they must still hold
    // '#' after the call.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 8, '#');
    SQLLEN length = kCanary;
    const SQLRETURN rc = DRV_GetData(s, col, cType, buffer.data(), size, &length);
    const SQLLEN room = cType == SQL_C_CHAR ? size - 1 : size;
    // The indicator is what was left before the call and can exceed the buffer, so the smaller of
    // the two is the size of the piece. With 250 left and 101 bytes, text gives min(250, 100) =
    // 100 and binary min(250, 101) = 101. SQL_NULL_DATA is negative and comes out as 0 bytes.
    const SQLLEN n = rc == SQL_NO_DATA_FOUND ? 0 : std::max<SQLLEN>(std::min(length, room), 0);
    pieces.push_back({rc, rc == SQL_NO_DATA_FOUND ? 0 : length, std::string(buffer.data(), n)});
    // Nothing past the buffer's length is ever written.
    EXPECT_EQ(std::string(buffer.data() + size, 8), std::string(8, '#'));
    if (rc == SQL_NO_DATA_FOUND || rc == SQL_ERROR) break;
  }
  return pieces;
}

TEST_F(StmtTest, EveryKindOfValueComesInPiecesAndThenNoData) {
  // A table of its own, with a 250-character text, Code and memo and a
  // 250-byte BLOB.
  std::string text(250, 'N');
  std::string bytes(250, '\0');
  std::string hex;
  for (int i = 0; i < 250; ++i) {
    if (i % 7 == 0) text[i] = static_cast<char>('A' + i % 26);
    // The cast keeps the low eight bits, so the bytes run through nearly all values: 0x0b, 0x30,
    // 0x55 and so on. Byte 145 is 145 * 37 + 11 = 5376 = 21 * 256, that is 0, so a read that took
    // the BLOB for NUL-terminated text would stop there.
    bytes[i] = static_cast<char>(i * 37 + 11);
    // The sum is worked out first, then the shift, then the mask, so this is the high half of the
    // same byte and the next line the low half. Digits are lower case, as the driver is expected
    // to write them.
    hex += "0123456789abcdef"[(i * 37 + 11) >> 4 & 15];
    hex += "0123456789abcdef"[(i * 37 + 11) & 15];
  }
  isamtest::DoubleTable& pieces = isam_.AddTable("Pieces", 60);
  pieces.AddField("K", sql::ISAM_TYPE_S32);
  pieces.AddField("S", sql::ISAM_TYPE_STRING, 250);
  pieces.AddField("C", sql::ISAM_TYPE_CODE, 250);
  pieces.AddField("M", sql::ISAM_TYPE_MEMO);
  pieces.AddField("B", sql::ISAM_TYPE_BITMAP);
  pieces.primary_key = {0};
  pieces.Insert({"12", text, text, text, bytes});
  const auto I = SQL_SUCCESS_WITH_INFO;
  // The 250 characters through a 101-byte buffer, of which the NUL takes one: 100, 100 and 50
  // characters, with 250, 150 and 50 left before each call. The binary cases below have no NUL and
  // so split as 101, 101 and 48, with 250, 149 and 48 left.
  const std::vector<Piece> inPieces = {{I, 250, text.substr(0, 100)},
                                       {I, 150, text.substr(100, 100)},
                                       {SQL_SUCCESS, 50, text.substr(200)},
                                       {SQL_NO_DATA_FOUND, 0, ""}};
  // A BLOB read as text has two digits for each byte, and both the pieces and the indicators count
  // digits: 500, 400, 300, 200 and 100 left, then no data. The fifth piece just fits and is
  // SQL_SUCCESS.
  std::vector<Piece> hexPieces;
  for (int k = 0; k < 5; ++k)
    hexPieces.push_back(
        {static_cast<SQLRETURN>(k < 4 ? I : SQL_SUCCESS), 500 - 100 * k, hex.substr(100 * k, 100)});
  hexPieces.push_back({SQL_NO_DATA_FOUND, 0, ""});
  const std::string literal = "SELECT '" + text + "' FROM Pieces";
  // The same value is fetched along different ways through the driver, and each must keep count of
  // what was already delivered. The expected bytes of the SQL_C_SLONG case, 0C 00 00 00, are 12 on
  // a little-endian machine.
  const struct {
    std::string query;
    SQLSMALLINT cType;
    std::vector<Piece> pieces;
  } cases[] = {
      // Straight from the table, also through a sorted result.
      {"SELECT S FROM Pieces", SQL_C_CHAR, inPieces},
      {"SELECT C FROM Pieces", SQL_C_CHAR, inPieces},
      {"SELECT M FROM Pieces", SQL_C_CHAR, inPieces},
      {"SELECT M FROM Pieces",
       SQL_C_BINARY,
       {{I, 250, text.substr(0, 101)},
        {I, 149, text.substr(101, 101)},
        {SQL_SUCCESS, 48, text.substr(202)},
        {SQL_NO_DATA_FOUND, 0, ""}}},
      {"SELECT B FROM Pieces",
       SQL_C_BINARY,
       {{I, 250, bytes.substr(0, 101)},
        {I, 149, bytes.substr(101, 101)},
        {SQL_SUCCESS, 48, bytes.substr(202)},
        {SQL_NO_DATA_FOUND, 0, ""}}},
      {"SELECT B FROM Pieces", SQL_C_CHAR, hexPieces},
      {"SELECT S FROM Pieces ORDER BY C DESC", SQL_C_CHAR, inPieces},
      // Evaluated: DISTINCT and grouped results, expressions.
      {"SELECT DISTINCT S FROM Pieces", SQL_C_CHAR, inPieces},
      {"SELECT C FROM Pieces GROUP BY C", SQL_C_CHAR, inPieces},
      {literal, SQL_C_CHAR, inPieces},
      {"SELECT K * 1000 FROM Pieces",
       SQL_C_CHAR,
       {{SQL_SUCCESS, 5, "12000"}, {SQL_NO_DATA_FOUND, 0, ""}}},
      // A value that fits, of any type, and NULL: the next call is no data.
      {"SELECT Name FROM Customer WHERE No = '10000'",
       SQL_C_CHAR,
       {{SQL_SUCCESS, 12, "Lund Trading"}, {SQL_NO_DATA_FOUND, 0, ""}}},
      {"SELECT K FROM Pieces",
       SQL_C_SLONG,
       {{SQL_SUCCESS, 4, std::string("\x0C\0\0\0", 4)}, {SQL_NO_DATA_FOUND, 0, ""}}},
      {"SELECT Created FROM Customer WHERE No = '30000'",
       SQL_C_CHAR,
       {{SQL_SUCCESS, SQL_NULL_DATA, ""}, {SQL_NO_DATA_FOUND, 0, ""}}},
  };
  for (const auto& c : cases) {
    // Shortened because one of the queries carries the 250-character literal.
    SCOPED_TRACE(c.query.substr(0, 60));
    OdbcStatement* s = Alloc();
    ASSERT_EQ(Direct(s, c.query.c_str()), SQL_SUCCESS) << State(s);
    ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS) << State(s);
    // The integer case is given exactly the size of its type; the others get the 101 bytes that
    // the expected pieces were worked out for.
    const SQLLEN size = c.cType == SQL_C_SLONG ? 4 : 101;
    EXPECT_EQ(ReadPieces(s, 1, c.cType, size), c.pieces);
    DRV_FreeStmt(s, SQL_DROP);
  }
}

TEST_F(StmtTest, NumbersReadAsBinaryNeverPassTheBuffer) {
  // A number asked for as SQL_C_BINARY is the bytes of its default C type; a
  // shorter buffer gets the first bytes, the whole length and 01004, the
  // next call the rest.
  const std::int32_t values[] = {12, 1, 24};
  std::vector<Piece> wants[3];
  for (int k = 0; k < 3; ++k) {
    // Taken from the integer in memory, so the expected bytes follow the machine's own byte order.
    // On a little-endian machine 12 splits into 0C 00 00 and a last 00.
    const std::string b(reinterpret_cast<const char*>(&values[k]), 4);
    wants[k] = {{SQL_SUCCESS_WITH_INFO, 4, b.substr(0, 3)},
                {SQL_SUCCESS, 1, b.substr(3)},
                {SQL_NO_DATA_FOUND, 0, ""}};
  }
  const char* query = "SELECT Inventory, 1, Inventory * 2 FROM Item WHERE No = '1000'";
  OdbcStatement* s = Alloc();
  ASSERT_EQ(Direct(s, query), SQL_SUCCESS) << State(s);
  ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS);
  for (SQLUSMALLINT col = 1; col <= 3; ++col) {
    SCOPED_TRACE(col);
    EXPECT_EQ(ReadPieces(s, col, SQL_C_BINARY, 3), wants[col - 1]);
  }
  // Bound: each 3-byte buffer gets 3 bytes, its indicator the whole length.
  DRV_FreeStmt(s, SQL_CLOSE);
  // Executed again so that binding starts from a row of which nothing has been read; the loop
  // above has taken all three columns to their end.
  ASSERT_EQ(Direct(s, query), SQL_SUCCESS) << State(s);
  char buffers[3][8];
  std::memset(buffers, '#', sizeof buffers);
  SQLLEN lengths[3] = {};
  for (SQLUSMALLINT col = 1; col <= 3; ++col)
    ASSERT_EQ(DRV_BindCol(s, col, SQL_C_BINARY, buffers[col - 1], 3, &lengths[col - 1]),
              SQL_SUCCESS);
  // One SQL_SUCCESS_WITH_INFO stands for the whole row even though all three columns were cut; the
  // indicators tell which ones, being larger than the 3 bytes given.
  ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(State(s), "01004 1002");
  for (SQLUSMALLINT col = 1; col <= 3; ++col) {
    SCOPED_TRACE(col);
    EXPECT_EQ(lengths[col - 1], static_cast<SQLLEN>(wants[col - 1][0].length));
    EXPECT_EQ(std::string(buffers[col - 1], 3), wants[col - 1][0].bytes);
    EXPECT_EQ(std::string(buffers[col - 1] + 3, 5), "#####");
  }
  DRV_FreeStmt(s, SQL_DROP);
}

TEST_F(StmtTest, ValuesConvertByTheirType) {
  OdbcStatement* s = Alloc();
  ASSERT_EQ(Direct(s,
                   "SELECT CreditLimit, Blocked, Created, Kind, CreditLimit * 2 FROM Customer "
                   "WHERE No = '30000'"),
            SQL_SUCCESS);
  ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS);
  EXPECT_EQ(Text(s, 1), "250,50000");  // decimals carry the regional separator
  // Starts at 9 so that the expected 0 can only come from the driver. SQL_C_DEFAULT leaves the C
  // type to the column, and for this one it is a single byte.
  unsigned char bit = 9;
  SQLLEN length = kCanary;
  EXPECT_EQ(DRV_GetData(s, 2, SQL_C_DEFAULT, &bit, 1, &length), SQL_SUCCESS) << State(s);
  EXPECT_EQ(bit, 0);
  double twice = 0;
  EXPECT_EQ(DRV_GetData(s, 5, SQL_C_DOUBLE, &twice, 0, &length), SQL_SUCCESS) << State(s);
  EXPECT_EQ(twice, 501);
  EXPECT_EQ(Text(s, 4), "Person");
  // Back on a column read before, the value starts again.
  char cut[4];
  // Column 5 was read to its end as a double, but column 4 has been read in between, so this is a
  // new read and not SQL_NO_DATA_FOUND. The four bytes hold "501" and the NUL, and the decimals
  // that follow are cut, which is what the extra information reports.
  EXPECT_EQ(DRV_GetData(s, 5, SQL_C_DEFAULT, cut, sizeof cut, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(cut, "501");  // a decimal's default C type is text
  // Clients that bind wide characters are refused: they set their encodings to narrow text.
  EXPECT_EQ(DRV_GetData(s, 4, SQL_C_WCHAR, &twice, sizeof twice, &length), SQL_ERROR);
  EXPECT_NE(State(s), "");
}

TEST_F(StmtTest, CursorNames) {
  OdbcStatement* a = Alloc();
  OdbcStatement* b = Alloc();
  ASSERT_EQ(Prepare(a, "SELECT No FROM Item"), SQL_SUCCESS);
  ASSERT_EQ(Prepare(b, "SELECT No FROM Item"), SQL_SUCCESS);
  EXPECT_STREQ(a->cursor_name, "CUR00000");
  EXPECT_STREQ(b->cursor_name, "CUR00001");
  char name[6];
  SQLSMALLINT length = 0;
  // Six bytes give five characters and the NUL, while the length reports all eight characters of
  // the name, so the client can see how large a buffer it needs.
  EXPECT_EQ(DRV_GetCursorName(b, reinterpret_cast<SQLCHAR*>(name), sizeof name, &length),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_STREQ(name, "CUR00");
  EXPECT_EQ(length, 8);
  struct Case {
    const char* name;
    const char* state;
  } const cases[] = {
      {"cur00000", "3C000 1005"},             // another statement's, in other letters
      {"CUR00001", ""},                       // its own
      {"ABCDEFGHIJKLMNOPQRS", "34000 1004"},  // 19 characters
      {"ABCDEFGHIJKLMNOPQR", ""},             // 18
      {"", "34000 1004"},
  };
  // The names are set one after another on the same statement, and a refused name leaves the
  // earlier one in place. That is why "CUR00001" is still its own name in the second case, and why
  // the 18-character name is what remains after the empty one is refused.
  for (const Case& c : cases) {
    DRV_SetCursorName(b, reinterpret_cast<const SQLCHAR*>(c.name), SQL_NTS);
    EXPECT_EQ(State(b), c.state) << c.name;
  }
  EXPECT_STREQ(b->cursor_name, "ABCDEFGHIJKLMNOPQR");
}

TEST_F(StmtTest, ResultColumnsAreDescribedBeforeExecution) {
  OdbcStatement* s = Alloc();
  SQLSMALLINT count = -1;
  // With nothing prepared the count is a plain 0, while describing a column is a call out of
  // order. After the UPDATE at the end of this test the count is 0 again, but the describe call
  // then fails for its column number, S1002, since a statement is there.
  EXPECT_EQ(DRV_NumResultCols(s, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 0);
  SQLSMALLINT type = 0;
  EXPECT_EQ(DRV_DescribeCol(s, 1, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr),
            SQL_ERROR);
  EXPECT_EQ(State(s), "24000 1007");

  ASSERT_EQ(Prepare(s,
                    "SELECT C.No, Name AS N, CreditLimit, Blocked, Created, Kind, "
                    "CreditLimit * 2 FROM Customer C"),
            SQL_SUCCESS);
  EXPECT_EQ(DRV_NumResultCols(s, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 7);
  // Name and table are given as the query calls them: N and not Name, C and not Customer. The
  // display size of the decimal is its 15 digits plus one place each for sign and separator, 17.
  struct Case {
    SQLUSMALLINT column;
    const char* name;
    SQLSMALLINT type;
    SQLULEN precision;
    SQLSMALLINT scale;
    SQLLEN display;
    const char* table;
    const char* type_name;
  } const cases[] = {
      {1, "No", SQL_CHAR, 21, 0, 21, "C", "CODE"},
      {2, "N", SQL_VARCHAR, 30, 0, 30, "C", "STRING"},
      {3, "CreditLimit", SQL_DECIMAL, 15, 5, 17, "C", "BCD"},
      {4, "Blocked", SQL_BIT, 1, 0, 1, "C", "BOOL"},
      {5, "Created", SQL_DATE, 10, 0, 10, "C", "DATE"},
      {6, "Kind", SQL_CHAR, 250, 0, 250, "C", "OPTIONTEXT"},
  };
  for (const Case& c : cases) {
    char name[32];
    SQLSMALLINT nameLength = 0, scale = -1, nullable = -1;
    SQLULEN precision = static_cast<SQLULEN>(kCanary);
    ASSERT_EQ(DRV_DescribeCol(s, c.column, reinterpret_cast<SQLCHAR*>(name), sizeof name,
                              &nameLength, &type, &precision, &scale, &nullable),
              SQL_SUCCESS)
        << c.column << " " << State(s);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(precision, c.precision) << c.name;
    EXPECT_EQ(scale, c.scale) << c.name;
    EXPECT_EQ(nullable, SQL_NO_NULLS) << c.name;
    SQLLEN value = kCanary;
    EXPECT_EQ(DRV_ColAttributes(s, c.column, SQL_COLUMN_DISPLAY_SIZE, nullptr, 0, nullptr, &value),
              SQL_SUCCESS);
    EXPECT_EQ(value, c.display) << c.name;
    char text[32];
    EXPECT_EQ(
        DRV_ColAttributes(s, c.column, SQL_COLUMN_TABLE_NAME, text, sizeof text, nullptr, nullptr),
        SQL_SUCCESS);
    EXPECT_STREQ(text, c.table);
    EXPECT_EQ(
        DRV_ColAttributes(s, c.column, SQL_COLUMN_TYPE_NAME, text, sizeof text, nullptr, nullptr),
        SQL_SUCCESS);
    EXPECT_STREQ(text, c.type_name);
  }
  // A computed column has no name and no table.
  char text[8] = "x";
  SQLSMALLINT textLength = -1;
  EXPECT_EQ(DRV_ColAttributes(s, 7, SQL_COLUMN_NAME, text, sizeof text, &textLength, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(textLength, 0);
  EXPECT_EQ(DRV_ColAttributes(s, 7, SQL_COLUMN_TABLE_NAME, text, sizeof text, nullptr, nullptr),
            SQL_SUCCESS);
  EXPECT_STREQ(text, "");
  // Cut names, bad descriptors and columns.
  EXPECT_EQ(DRV_ColAttributes(s, 3, SQL_COLUMN_NAME, text, 4, &textLength, nullptr),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(textLength, 11);
  struct Bad {
    SQLUSMALLINT column, descriptor;
    const char* state;
  } const bad[] = {{1, 19, "IM001 1003"},
                   {1, 1000, "S1091 1041"},
                   {0, SQL_COLUMN_TYPE, "S1002 1008"},
                   {8, SQL_COLUMN_TYPE, "S1002 1008"}};
  // Columns 0 and 8 are the nearest numbers outside the seven selected ones. The two descriptors
  // fail with different states, so a client can tell one that is not supported from one that is
  // not known at all.
  for (const Bad& b : bad) {
    SQLLEN value = 0;
    EXPECT_EQ(DRV_ColAttributes(s, b.column, b.descriptor, nullptr, 0, nullptr, &value), SQL_ERROR);
    EXPECT_EQ(State(s), b.state) << b.column << "/" << b.descriptor;
  }
  // A statement without a result set has no columns.
  ASSERT_EQ(Prepare(s, "UPDATE Item SET Inventory = 1"), SQL_SUCCESS);
  EXPECT_EQ(DRV_NumResultCols(s, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(DRV_DescribeCol(s, 1, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr),
            SQL_ERROR);
  EXPECT_EQ(State(s), "S1002 1008");
}

TEST_F(StmtTest, CallsOutOfOrderAndBadInputGiveErrors) {
  struct Case {
    const char* prepare;  // prepared first when not null
    const char* sql;      // executed directly when not null
    const char* state;
  } const cases[] = {
      {nullptr, "SELECT No FROM Nowhere", "S0000 15"},
      {nullptr, "SELECT No FROM", "37000 1015"},
      {nullptr, "SELECT No FROM Item WHERE No = ?", "07001 1040"},
      {nullptr, "SELECT ? FROM Item", "37000 1053"},
      {nullptr, "", "37000 1013"},
  };
  for (const Case& c : cases) {
    OdbcStatement* s = Alloc();
    EXPECT_EQ(Direct(s, c.sql), SQL_ERROR) << c.sql;
    EXPECT_EQ(State(s), c.state) << c.sql;
    EXPECT_EQ(s->parse_tree, nullptr) << c.sql;
    DRV_FreeStmt(s, SQL_DROP);
  }
  OdbcStatement* s = Alloc();
  // The length 5 says that there is text, so the null pointer itself has to be caught before any
  // of it is read.
  EXPECT_EQ(DRV_Prepare(s, nullptr, 5), SQL_ERROR);
  EXPECT_EQ(DRV_GetData(s, 1, SQL_C_CHAR, nullptr, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(State(s), "24000 1007");
  SQLPOINTER p = nullptr;
  EXPECT_EQ(DRV_ParamData(s, &p), SQL_ERROR);
  EXPECT_EQ(State(s), "24000 1007");
  // An unknown SQL type for SQL_C_DEFAULT; an output parameter is not recorded.
  int v = 0;
  EXPECT_EQ(DRV_BindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_DEFAULT, 99, 0, 0, &v, 0, nullptr),
            SQL_ERROR);
  EXPECT_EQ(State(s), "IM001 1003");
  ASSERT_EQ(Prepare(s, "SELECT No FROM Item WHERE Inventory = ?"), SQL_SUCCESS);
  EXPECT_EQ(
      DRV_BindParameter(s, 1, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &v, 0, nullptr),
      SQL_SUCCESS);
  EXPECT_EQ(DRV_Execute(s), SQL_ERROR);
  EXPECT_EQ(State(s), "07001 1040");
  // A failed execution leaves the statement prepared; wide text is refused.
  SQLWCHAR wide[] = {'1', '2', 0};
  SQLLEN wideLength = SQL_NTS;
  // Replaces whatever was bound for parameter 1. Binding wide text succeeds, and the refusal comes
  // only at execution, when the value would be converted.
  ASSERT_EQ(DRV_BindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_INTEGER, 0, 0, wide, 0,
                              &wideLength),
            SQL_SUCCESS);
  EXPECT_EQ(DRV_Execute(s), SQL_ERROR);
  EXPECT_EQ(State(s), "IM001 1003");
  v = 12;
  ASSERT_EQ(
      DRV_BindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_DEFAULT, SQL_INTEGER, 0, 0, &v, 0, nullptr),
      SQL_SUCCESS);
  ASSERT_EQ(DRV_Execute(s), SQL_SUCCESS) << State(s);
  EXPECT_EQ(Rows(s), (std::vector<std::string>{"1000"}));
  // Column numbers outside the select list.
  ASSERT_EQ(DRV_FreeStmt(s, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(DRV_Execute(s), SQL_SUCCESS);
  ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS);
  // The query selects one column, so 0 and 2 are the nearest wrong numbers. The null buffer is no
  // obstacle here, because the column number is what gets reported.
  for (SQLUSMALLINT col : {0, 2}) {
    EXPECT_EQ(DRV_GetData(s, col, SQL_C_CHAR, nullptr, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(State(s), "S1002 1008");
  }
  // A bound column that fails ends the fetch with its error.
  ASSERT_EQ(DRV_FreeStmt(s, SQL_CLOSE), SQL_SUCCESS);
  // Binding is not checked against the select list, so column 5 of a one-column result is accepted
  // here and by DRV_Execute. The error appears only when the fetch tries to fill it.
  ASSERT_EQ(DRV_BindCol(s, 5, SQL_C_CHAR, &v, 4, nullptr), SQL_SUCCESS);
  ASSERT_EQ(DRV_Execute(s), SQL_SUCCESS);
  EXPECT_EQ(DRV_Fetch(s), SQL_ERROR);
  EXPECT_EQ(State(s), "S1002 1008");
}

TEST_F(StmtTest, OptionsTransactionsAndWholeLengthOutputs) {
  OdbcStatement* s = Alloc();
  // The static cursor is not available, so the driver puts another type in its place and says so
  // with 01S02. The value read back below is 0, SQL_CURSOR_FORWARD_ONLY. SQL_MAX_ROWS, by
  // contrast, is refused outright, since ignoring the limit would change what the client receives.
  EXPECT_EQ(DRV_SetStmtOption(s, SQL_CURSOR_TYPE, SQL_CURSOR_STATIC), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(State(s), "01S02 1057");
  EXPECT_EQ(DRV_SetStmtOption(s, SQL_QUERY_TIMEOUT, 9), SQL_SUCCESS);
  EXPECT_EQ(DRV_SetStmtOption(s, SQL_MAX_ROWS, 5), SQL_ERROR);
  EXPECT_EQ(State(s), "S1C00 1010");
  EXPECT_EQ(DRV_SetStmtOption(s, 1000, 0), SQL_ERROR);
  EXPECT_EQ(State(s), "S1092 1042");
  struct Case {
    SQLUSMALLINT option;
    SQLULEN value;
  } const cases[] = {{SQL_CURSOR_TYPE, 0}, {SQL_QUERY_TIMEOUT, 9}, {SQL_ROWSET_SIZE, 1}};
  // One option that was replaced, one that was stored as given, and one that was not set in this
  // test and so shows its starting value.
  for (const Case& c : cases) {
    SQLULEN value = static_cast<SQLULEN>(kCanary);
    EXPECT_EQ(DRV_GetStmtOption(s, c.option, &value), SQL_SUCCESS);
    EXPECT_EQ(value, c.value) << c.option;
  }
  EXPECT_EQ(DRV_GetStmtOption(s, 5, nullptr), SQL_ERROR);

  // Ending a transaction needs a handle to act on. The connection alone is enough, but with
  // neither environment nor connection the call is refused as an invalid handle.
  EXPECT_EQ(DRV_Transact(nullptr, &dbc_, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_EQ(DRV_Transact(nullptr, nullptr, SQL_COMMIT), SQL_INVALID_HANDLE);

  // Every SQLLEN output is written whole, also for small values.
  ASSERT_EQ(Direct(s, "SELECT Inventory FROM Item WHERE No = '1000'"), SQL_SUCCESS);
  SQLLEN rows = kCanary, attribute = kCanary, length = kCanary;
  EXPECT_EQ(DRV_RowCount(s, &rows), SQL_SUCCESS);
  // For a query the count is -1, as on a new statement: the number of rows is not known before
  // they are fetched.
  EXPECT_EQ(rows, -1);
  EXPECT_EQ(DRV_ColAttributes(s, 1, SQL_COLUMN_TYPE, nullptr, 0, nullptr, &attribute), SQL_SUCCESS);
  EXPECT_EQ(attribute, SQL_INTEGER);
  ASSERT_EQ(DRV_Fetch(s), SQL_SUCCESS);
  SQLINTEGER inventory = 0;
  // Buffer length 0 is fine for a type of fixed size; the driver writes the four bytes of
  // SQL_C_SLONG and reports 4 in the indicator.
  EXPECT_EQ(DRV_GetData(s, 1, SQL_C_SLONG, &inventory, 0, &length), SQL_SUCCESS);
  EXPECT_EQ(inventory, 12);
  EXPECT_EQ(length, 4);
}

}  // namespace
}  // namespace odbc
