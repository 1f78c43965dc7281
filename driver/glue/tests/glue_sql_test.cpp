// glue_sql_test.cpp: SQL statements through the whole engine on the glue,
// on the database tool's sample data (Customer, Item, Sales Header, Sales
// Line), locally through dbm.so and through veldr-server. The expected rows
// are computed from the records themselves, read column by column through
// the ISAM interface without the SQL engine; names are those of identifier
// mode 1 (". ", " " and "?" become "_": "No.", "Sales Amount" give "No_",
// "Sales_Amount").
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "glue/glue.h"
#include "nc/nc_request.h"
#include "sql/isam.h"
#include "support/exe_harness.h"
#include "e2e/glue_db.h"

namespace {

using namespace sql;
using gluetest::Backend;
using gluetest::kUser;
using Row = std::map<std::string, std::string>;

// A BCD value as the engine gives it: five decimals, no leading zero.
std::string Dec(long long v) { return v == 0 ? ".00000" : std::to_string(v) + ".00000"; }

// Counts the records each table hands the engine (the glue's next_record
// forwarded), to show which scans a restriction kept to their range.
struct CountingOps {
  static inline const IsamOps* glue = nullptr;
  static inline std::map<std::string, long> delivered;
  static IsamMsg NextRecord(IsamTable* t) {
    const IsamMsg rc = glue->next_record(t);
    if (rc == ISAM_OK) ++delivered[t->name];
    return rc;
  }
  IsamOps ops{};
  const IsamOps* previous = nullptr;
  CountingOps() {
    glue = &ISAM_Ops();
    ops = *glue;
    ops.next_record = NextRecord;
    previous = ISAM_SetOps(&ops);
    delivered.clear();
  }
  ~CountingOps() { ISAM_SetOps(previous); }
};

class GlueSql : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_EQ(db_.failure(), "");
    sql::ConnectParams params = db_.Params();
    params.identifier_type = 1;
    session_ = db_.Open(params);
    ASSERT_NE(session_, nullptr) << db_.failure();
  }

  // Every record of a table, each column as its text: dates yyyy-mm-dd
  // (read as DATE_STRUCT, "" when undefined), the others as C_CHAR.
  std::vector<Row> Read(const char* table) {
    std::vector<Row> out;
    IsamTable* t = nullptr;
    EXPECT_EQ(ISAM_OpenTable(session_, table, 1, &t), ISAM_OK) << table;
    if (t == nullptr) return out;
    OptionCache* cache = nullptr;
    ISAM_Rewind(t);
    while (ISAM_NextRecord(t) == ISAM_OK) {
      Row row;
      for (std::uint16_t c = 0; c < t->column_count; ++c) {
        char text[512] = "";
        std::int32_t length = 0;
        const IsamColumn& column = t->columns[c];
        if (column.rank == ISAM_RANK_NEVER) continue;  // BLOBs
        if (column.internal_type == ISAM_TYPE_DATE) {
          DATE_STRUCT d{};
          EXPECT_EQ(ISAM_GetColumn(t, c, 0, ISAM_C_DATE, &d, 6, &length, &cache), ISAM_OK);
          if (length == 6)
            std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
        } else if (column.internal_type != ISAM_TYPE_TIME) {
          EXPECT_EQ(ISAM_GetColumn(t, c, 0, ISAM_C_CHAR, text, sizeof text, &length, &cache),
                    ISAM_OK)
              << column.name;
        }
        row[column.name] = text;
      }
      out.push_back(row);
    }
    ISAM_FreeOptionCache(&cache);
    ISAM_CloseTable(t);
    return out;
  }

  std::vector<std::string> Rows(const std::string& text) {
    const isamtest::ExeOutcome o = isamtest::RunSql(session_, text);
    EXPECT_EQ(o.prepare, 0) << text << " / " << o.argument;
    EXPECT_EQ(o.execute, 0) << text << " / " << o.argument;
    EXPECT_EQ(o.fetch, 0) << text;
    return o.rows;
  }
  std::int64_t Count(const std::string& text) {
    const isamtest::ExeOutcome o = isamtest::RunSql(session_, text);
    EXPECT_EQ(o.prepare, 0) << text << " / " << o.argument;
    EXPECT_EQ(o.execute, 0) << text << " / " << o.argument;
    return o.rowCount;
  }

  gluetest::GlueDatabase db_{GetParam(), gluetest::Content::Sample};
  IsamSession* session_ = nullptr;
};

long long Number(const std::string& text) { return std::llround(std::stod(text)); }

TEST_P(GlueSql, JoinsFiltersGroupsOrdersAndDistinctGiveTheRecordsRows) {
  const std::vector<Row> customers = Read("Customer"), headers = Read("Sales_Header"),
                         lines = Read("Sales_Line");
  ASSERT_EQ(customers.size(), 200u);
  ASSERT_EQ(headers.size(), 600u);
  std::map<std::string, std::string> name_of;
  for (const Row& c : customers) name_of[c.at("No_")] = c.at("Name");

  // A join with restrictions that reach the database: equality on the first
  // field of the headers' second key (Customer No., Order Date) and on the
  // customers' key. (Ranges on Code fields stay in the engine: the database
  // orders digit codes first, SQL by their bytes.)
  std::vector<std::string> join;
  long of_customer = 0;
  for (const Row& h : headers) {
    if (h.at("Customer_No_") != "C00007") continue;
    ++of_customer;
    if (h.at("Order_Date") >= "2021-01-01")
      join.push_back(h.at("No_") + "|" + name_of.at("C00007"));
  }
  std::sort(join.begin(), join.end());
  {
    CountingOps counting;
    EXPECT_EQ(Rows("SELECT h.No_, c.Name FROM Sales_Header h, Customer c WHERE "
                   "h.Customer_No_ = c.No_ AND h.Customer_No_ = 'C00007' AND "
                   "h.Order_Date >= {d '2021-01-01'} ORDER BY h.No_"),
              join);
    // Only the customer's headers came from the database (the date range
    // may reach it too), and one customer for each header that passed.
    EXPECT_LE(CountingOps::delivered["Sales_Header"], of_customer);
    EXPECT_GE(CountingOps::delivered["Sales_Header"], static_cast<long>(join.size()));
    EXPECT_EQ(CountingOps::delivered["Customer"], CountingOps::delivered["Sales_Header"]);
  }
  {
    CountingOps counting;
    std::size_t of_one = 0;
    for (const Row& l : lines) of_one += l.at("Document_No_") == "SO000100";
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM Sales_Line WHERE Document_No_ = 'SO000100'"),
              std::vector<std::string>{std::to_string(of_one)});
    EXPECT_EQ(CountingOps::delivered["Sales_Line"], static_cast<long>(of_one));
  }

  // GROUP BY over the lines.
  std::map<std::string, std::pair<long long, long long>> by_customer;  // lines, amount
  for (const Row& l : lines) {
    auto& g = by_customer[l.at("Customer_No_")];
    ++g.first;
    g.second += Number(l.at("Amount"));
  }
  std::vector<std::string> grouped;
  for (const auto& [no, g] : by_customer)
    grouped.push_back(no + "|" + std::to_string(g.first) + "|" + Dec(g.second));
  EXPECT_EQ(Rows("SELECT Customer_No_, COUNT(*), SUM(Amount) FROM Sales_Line "
                 "GROUP BY Customer_No_"),
            grouped);

  // ORDER BY over a filter on an ordinary field, DISTINCT.
  std::vector<std::pair<std::string, std::string>> in_city;
  std::set<std::string> cities;
  for (const Row& c : customers) {
    cities.insert(c.at("City"));
    if (c.at("City") == "Aarhus") in_city.push_back({c.at("Name"), c.at("No_")});
  }
  std::sort(in_city.begin(), in_city.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> ordered;
  for (const auto& [name, no] : in_city) ordered.push_back(no + "|" + name);
  EXPECT_EQ(Rows("SELECT No_, Name FROM Customer WHERE City = 'Aarhus' ORDER BY Name DESC, No_"),
            ordered);
  EXPECT_EQ(Rows("SELECT DISTINCT City FROM Customer ORDER BY City"),
            std::vector<std::string>(cities.begin(), cities.end()));

  // Option captions and Code fields.
  std::vector<std::string> shipped;
  ASSERT_TRUE(headers[0].at("Status") == "Open" || headers[0].at("Status") == "Released" ||
              headers[0].at("Status") == "Shipped")
      << headers[0].at("Status");
  for (const Row& h : headers)
    if (h.at("Status") == "Shipped") shipped.push_back(h.at("No_"));
  EXPECT_EQ(Rows("SELECT No_ FROM Sales_Header WHERE Status = 'Shipped'"), shipped);
  EXPECT_EQ(Rows("SELECT No_ FROM Customer WHERE No_ BETWEEN 'C00001' AND 'C00003'"),
            (std::vector<std::string>{"C00001", "C00002", "C00003"}));
}

TEST_P(GlueSql, FlowFieldsAreColumnsWithAndWithoutADateFilter) {
  const std::vector<Row> headers = Read("Sales_Header"), lines = Read("Sales_Line");
  std::map<std::string, long long> sales, orders, orders_2021;
  for (const Row& c : Read("Customer")) sales[c.at("No_")] = orders[c.at("No_")] = 0;
  for (const Row& l : lines) sales[l.at("Customer_No_")] += Number(l.at("Amount"));
  for (const Row& h : headers) {
    ++orders[h.at("Customer_No_")];
    if (h.at("Order_Date").rfind("2021", 0) == 0) ++orders_2021[h.at("Customer_No_")];
  }
  std::vector<std::string> plain, filtered;
  std::vector<std::pair<long long, std::string>> by_sales;
  for (const auto& [no, amount] : sales) {
    plain.push_back(no + "|" + Dec(amount) + "|" + std::to_string(orders[no]));
    filtered.push_back(no + "|" + std::to_string(orders_2021[no]));
    by_sales.push_back({amount, no});
  }
  EXPECT_EQ(Rows("SELECT No_, Sales_Amount, No__of_Orders FROM Customer"), plain);
  EXPECT_EQ(Rows("SELECT No_, No__of_Orders FROM Customer WHERE Date_Filter = '010121..123121'"),
            filtered);
  std::sort(by_sales.begin(), by_sales.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> ordered;
  for (const auto& [amount, no] : by_sales) ordered.push_back(no + "|" + Dec(amount));
  EXPECT_EQ(Rows("SELECT No_, Sales_Amount FROM Customer ORDER BY Sales_Amount DESC, No_"),
            ordered);
}

TEST_P(GlueSql, WritesAndDefinitionsChangeTheDatabase) {
  EXPECT_EQ(Count("INSERT INTO Customer (No_, Name, City) VALUES ('x001', 'Test One', 'Paris')"),
            1);
  EXPECT_EQ(Count("INSERT INTO Customer (No_, Name, City) VALUES ('X002', 'Test Two', 'Paris')"),
            1);
  EXPECT_EQ(Rows("SELECT No_, Name FROM Customer WHERE City = 'Paris'"),
            (std::vector<std::string>{"X001|Test One", "X002|Test Two"}));
  EXPECT_EQ(Count("UPDATE Customer SET City = 'Rome' WHERE City = 'Paris'"), 2);
  EXPECT_EQ(Count("DELETE FROM Customer WHERE City = 'Rome'"), 2);
  EXPECT_TRUE(Rows("SELECT No_ FROM Customer WHERE City = 'Rome' OR City = 'Paris'").empty());

  // A key changed on every row of the scan: each row moves once.
  std::vector<std::string> moved;
  for (const Row& l : Read("Sales_Line"))
    if (l.at("Document_No_") == "SO000001")
      moved.push_back(std::to_string(Number(l.at("Line_No_")) + 1000));
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(Count("UPDATE Sales_Line SET Line_No_ = Line_No_ + 1000 WHERE Document_No_ = "
                  "'SO000001'"),
            static_cast<std::int64_t>(moved.size()));
  EXPECT_EQ(Rows("SELECT Line_No_ FROM Sales_Line WHERE Document_No_ = 'SO000001'"), moved);

  EXPECT_EQ(isamtest::RunSql(session_, "CREATE TABLE Notes (Id S32, Txt STRING(20))").execute, 0);
  EXPECT_EQ(Count("INSERT INTO Notes (Id, Txt) VALUES (1, 'one')"), 1);
  EXPECT_EQ(Rows("SELECT Id, Txt FROM Notes"), std::vector<std::string>{"1|one"});
  EXPECT_EQ(isamtest::RunSql(session_, "DROP TABLE Notes").execute, 0);
  EXPECT_NE(isamtest::RunSql(session_, "SELECT Id FROM Notes").prepare, 0);
}

// A password written to the User table through SQL is stored as its digest
// (or kept when it is a stored form already); a value marked as a stored form
// that is none is refused and changes nothing; the user then logs in with
// the password written.
TEST_P(GlueSql, PasswordsWrittenThroughSqlAreNeverKeptInTheClear) {
  EXPECT_EQ(Count("INSERT INTO User_ (User_ID, Password) VALUES ('NEWBIE', 'new-pw')"), 1);
  const std::vector<std::string> stored =
      Rows("SELECT Password FROM User_ WHERE User_ID = 'NEWBIE'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].size(), 10u) << stored[0];
  EXPECT_EQ(stored[0].front(), '~');

  const char* const refused[] = {
      "INSERT INTO User_ (User_ID, Password) VALUES ('TILDE', '~plain')",
      "UPDATE User_ SET Password = '~plain' WHERE User_ID = 'TESTER'",
  };
  for (const char* text : refused) {
    ExeRun run;
    EXPECT_NE(isamtest::RunSql(session_, text, &run).execute, 0) << text;
    EXPECT_NE(std::string(run.isamText).find("marks a stored password form"), std::string::npos)
        << text << ": " << run.isamText;
  }
  EXPECT_TRUE(Rows("SELECT User_ID FROM User_ WHERE User_ID = 'TILDE'").empty());
  // The refused update left the password as it was (a second connection's
  // login checks it against the stored row).
  const auto login = [&](const char* password) {
    IsamSession* clone = db_.Clone();
    EXPECT_NE(clone, nullptr) << db_.failure();
    const IsamMsg rc = clone ? ISAM_Login(clone, kUser, password) : ISAM_ERR_GENERAL;
    if (clone) ISAM_FreeSession(clone);
    return rc;
  };
  EXPECT_EQ(login(gluetest::kPassword), ISAM_OK);

  EXPECT_EQ(Count("UPDATE User_ SET Password = 'fresh-pw' WHERE User_ID = 'TESTER'"), 1);
  EXPECT_EQ(login("fresh-pw"), ISAM_OK);
  EXPECT_EQ(login(gluetest::kPassword), ISAM_ERR_INVALID_LOGIN);
  // And the runtime's own login at the next start takes it.
  db_.Close();
  sql::ConnectParams params = db_.Params();
  params.identifier_type = 1;
  params.password = "fresh-pw";
  session_ = db_.Open(params);
  EXPECT_NE(session_, nullptr) << db_.failure();
}

TEST_P(GlueSql, AFailingStatementLeavesEveryRowAsItWas) {
  ASSERT_EQ(isamtest::RunSql(session_, "CREATE TABLE PartU (Id S32, V STRING(10))").execute, 0);
  for (const char* id : {"1", "2", "5"})
    EXPECT_EQ(Count(std::string("INSERT INTO PartU (Id, V) VALUES (") + id + ", 'old')"), 1);
  const std::vector<std::string> before = {"1|old", "2|old", "5|old"};
  // 1 moves to 4, then 2 meets 5: the move of 1 goes back as well.
  ExeRun run;
  isamtest::ExeOutcome o =
      isamtest::RunSql(session_, "UPDATE PartU SET Id = Id + 3, V = 'new'", &run);
  EXPECT_EQ(o.execute, ISAM_ERR_GENERAL);
  EXPECT_NE(std::string(run.isamText).find("already exists"), std::string::npos) << run.isamText;
  EXPECT_EQ(Rows("SELECT Id, V FROM PartU"), before);
  // The session goes on: the next statement commits all of its rows.
  EXPECT_EQ(Count("UPDATE PartU SET Id = Id + 10, V = 'new'"), 3);
  EXPECT_EQ(Rows("SELECT Id, V FROM PartU"),
            (std::vector<std::string>{"11|new", "12|new", "15|new"}));
  EXPECT_EQ(isamtest::RunSql(session_, "INSERT INTO PartU (Id, V) VALUES (12, 'dup')").execute,
            ISAM_ERR_GENERAL);
  EXPECT_EQ(Count("DELETE FROM PartU WHERE Id > 11"), 2);
  EXPECT_EQ(Rows("SELECT Id, V FROM PartU"), std::vector<std::string>{"11|new"});
  EXPECT_EQ(isamtest::RunSql(session_, "DROP TABLE PartU").execute, 0);
}

// Disabled: the glue writes a date restriction as "2021-01-01.." and the
// record runtime's filter compiler refuses that text ("The date 2021-01-01
// is not valid"), so a date range never reaches the database (the engine
// still checks it, so the rows are right). Enable when the two agree.
TEST_P(GlueSql, ADateRangeReachesTheDatabase) {
  std::size_t in_range = 0;
  for (const Row& h : Read("Sales_Header")) in_range += h.at("Order_Date") >= "2023-01-01";
  CountingOps counting;
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM Sales_Header WHERE Order_Date >= {d '2023-01-01'}"),
            std::vector<std::string>{std::to_string(in_range)});
  EXPECT_EQ(CountingOps::delivered["Sales_Header"], static_cast<long>(in_range));
}

// Counts the packets the session sends, passing each on to the channel.
struct PacketCounter {
  explicit PacketCounter(rt::NcRequestBuffer* b)
      : buffer(b), exchange(b->exchange), context(b->exchangeContext) {
    b->exchange = Count;
    b->exchangeContext = this;
  }
  ~PacketCounter() {
    buffer->exchange = exchange;
    buffer->exchangeContext = context;
  }
  static rt::ErrorCode Count(void* self, rt::u8* packet) {
    auto* c = static_cast<PacketCounter*>(self);
    c->packets++;
    return c->exchange(c->context, packet);
  }
  rt::NcRequestBuffer* buffer;
  rt::NcExchangeFn exchange;
  void* context;
  long packets = 0;
};

rt::u32 NoStamp(const rt::Rec*, rt::u32*) { return 0; }

// A result sorted on no key comes back from the records its scan kept, with
// no request per row, while the table's change stamp proves them unchanged;
// without the proof every row is read again. The rows are the same.
TEST_P(GlueSql, ASortedResultNeedsNoRequestPerRowWhileTheStampProvesItsRecords) {
  const std::string sorted =
      "SELECT No_, Customer_No_, Status FROM Sales_Header ORDER BY Order_Date, No_";
  struct Case {
    const char* label;
    glue::GlueChangeStampFn stamp;
    bool per_row;  // a request per row
  };
  const Case cases[] = {{"proven", glue::GLUE_ChangeStamp, false}, {"no stamp", NoStamp, true}};
  std::vector<std::string> first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const glue::GlueChangeStampFn saved = glue::GLUE_ChangeStamp;
    glue::GLUE_ChangeStamp = c.stamp;
    std::vector<std::string> rows;
    long packets = 0;
    {
      PacketCounter counter(rt::NC_Buffer());
      rows = Rows(sorted);
      packets = counter.packets;
    }
    glue::GLUE_ChangeStamp = saved;
    ASSERT_EQ(rows.size(), 600u);
    if (c.per_row)
      EXPECT_GE(packets, 600);
    else
      EXPECT_LE(packets, 60);
    if (first.empty())
      first = rows;
    else
      EXPECT_EQ(rows, first);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, GlueSql, ::testing::Values(Backend::Local, Backend::Server),
                         [](const auto& info) { return gluetest::BackendName(info.param); });

}  // namespace
