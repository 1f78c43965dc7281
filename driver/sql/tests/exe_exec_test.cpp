// End-to-end tests of statement execution over the ISAM double: SQL text is
// parsed, analysed, planned, executed and every row fetched. The fixture's
// three related tables (Customer, Item, SalesLine) give the cases exact
// rows; the large table checks order and completeness beyond the ranges of
// 16-bit sequence numbers, updates that move keys, and key ranges that visit
// only their range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql/exe_exec.h"
#include "sql/exe_result.h"
#include "sql/exe_rows.h"
#include "sql/exe_eval.h"
#include "sql/exe_param.h"
#include "sql/exe_timeout.h"
#include "sql/isam.h"
#include "platform/ui.h"
#include "support/exe_harness.h"
#include "support/isam_double.h"

namespace {

using namespace sql;
using namespace isamtest;

struct Case {
  const char* sql;
  std::vector<std::string> rows;
};

class Exec : public ::testing::Test {
 protected:
  Exec() {
    BuildFixture(isam_);
    session_ = isam_.OpenSession();
  }

  ExeOutcome Run(const std::string& sql) { return RunSql(session_, sql); }

  // Runs `sql`, which must succeed, and gives its rows.
  std::vector<std::string> Rows(const std::string& sql) {
    const ExeOutcome o = Run(sql);
    EXPECT_EQ(o.prepare, 0) << sql << " / " << o.argument;
    EXPECT_EQ(o.execute, 0) << sql << " / " << o.argument;
    EXPECT_EQ(o.fetch, 0) << sql;
    return o.rows;
  }

  IsamDouble isam_;
  IsamSession* session_ = nullptr;
};

TEST_F(Exec, SelectGivesExactRows) {
  const Case cases[] = {
      // Primary-key order of a Code key: digit codes by length first.
      {"SELECT No, City, CreditLimit, Created FROM Customer",
       {"9000||.00000|2000-02-29", "10000|Aarhus|5000.00000|2001-03-15",
        "20000|Odense|.00000|1999-12-31", "30000|Aarhus|250.50000|NULL",
        "A100|Kolding|12000.00000|2002-07-01"}},
      // ORDER BY over several keys and directions.
      {"SELECT No, Name FROM Customer ORDER BY City, Name DESC",
       {"9000|Old Account", "10000|Lund Trading", "30000|Anna Holm", "A100|Nord Supply",
        "20000|Berg & Co"}},
      {"SELECT l.DocumentNo, l.LineNo, i.Description FROM SalesLine l, Item i "
       "WHERE l.ItemNo = i.No AND i.UnitPrice < 300 ORDER BY i.Description DESC, l.DocumentNo",
       {"S-4|10000|Side Panel", "S-1|20000|Front Wheel", "S-3|20000|Front Wheel",
        "S-2|10000|Back Wheel"}},
      // Three tables joined.
      {"SELECT c.Name, i.Description, l.Quantity FROM Customer c, SalesLine l, Item i "
       "WHERE c.No = l.CustomerNo AND i.No = l.ItemNo AND c.City = 'Aarhus' "
       "ORDER BY l.Quantity DESC, c.Name",
       {"Lund Trading|Side Panel|10", "Anna Holm|Front Wheel|3", "Lund Trading|Front Wheel|2",
        "Anna Holm|Bicycle|1", "Lund Trading|Bicycle|1"}},
      // A join without ORDER BY is produced at fetch, outer table first.
      {"SELECT c.No, l.LineNo FROM Customer c, SalesLine l WHERE c.No = l.CustomerNo AND "
       "l.Quantity > 2",
       {"10000|10000", "20000|10000", "30000|20000"}},
      // WHERE with the comparison operators, NULL semantics.
      {"SELECT No FROM Customer WHERE Created IS NULL", {"30000"}},
      {"SELECT No FROM Customer WHERE Created IS NOT NULL AND CreditLimit >= 5000",
       {"10000", "A100"}},
      {"SELECT No FROM Customer WHERE Created <> {d '2001-03-15'}", {"9000", "20000", "A100"}},
      {"SELECT No FROM Customer WHERE Created > {d '2001-01-01'} OR CreditLimit > 10000",
       {"10000", "A100"}},
      {"SELECT No FROM Customer WHERE NOT (Created <= {d '2001-01-01'})", {"10000", "A100"}},
      {"SELECT DocumentNo, LineNo FROM SalesLine WHERE ShipmentDate IS NOT NULL AND "
       "NOT (Quantity > 3)",
       {"S-1|10000", "S-1|20000", "S-3|20000"}},
      {"SELECT No FROM Item WHERE Inventory NOT IN (0, 12)", {"1100", "70000"}},
      {"SELECT No FROM Item WHERE Inventory IN (40, -3) AND UnitPrice <> 12.5", {"1100"}},
      {"SELECT Name FROM Customer WHERE Name LIKE '%Holm' OR Name LIKE 'B%'",
       {"Berg & Co", "Anna Holm"}},
      {"SELECT No FROM Item WHERE UnitPrice BETWEEN 250 AND 260 ORDER BY No DESC",
       {"1200", "1100"}},
      // GROUP BY with every aggregate; a time of midnight is a value, not NULL.
      {"SELECT CustomerNo, COUNT(*), COUNT(ShipmentTime), SUM(Quantity), SUM(Amount), "
       "AVG(Amount), MIN(ItemNo), MAX(ShipmentDate), MAX(ShipmentTime) FROM SalesLine "
       "GROUP BY CustomerNo",
       {"10000|3|2|13|4626.50000|1542.1666666666667|1000|2002-01-15|08:30:00",
        "20000|1|0|4|1040.00000|1040|1200|2001-05-10|NULL",
        "30000|2|1|4|4752.25000|2376.125|1000|2001-06-02|17:45:10"}},
      {"SELECT CustomerNo, COUNT(*) FROM SalesLine GROUP BY CustomerNo HAVING COUNT(*) > 1",
       {"10000|3", "30000|2"}},
      {"SELECT CustomerNo, AVG(Quantity) FROM SalesLine GROUP BY CustomerNo "
       "HAVING AVG(Quantity) < 3",
       {"30000|2"}},
      // Code values group in Code order: 4-digit codes before 5-digit ones.
      {"SELECT ItemNo, SUM(Quantity) FROM SalesLine GROUP BY ItemNo",
       {"1000|2", "1100|5", "1200|4", "70000|10"}},
      {"SELECT City, COUNT(*), MAX(Name) FROM Customer GROUP BY City",
       {"|1|Old Account", "Aarhus|2|Lund Trading", "Kolding|1|Nord Supply", "Odense|1|Berg & Co"}},
      // Aggregates without GROUP BY, also over no row at all.
      {"SELECT COUNT(*), MIN(Name), MAX(CreditLimit), SUM(CreditLimit) FROM Customer",
       {"5|Anna Holm|12000.00000|17250.50000"}},
      {"SELECT COUNT(*), COUNT(Created), MAX(Name), SUM(Quantity) FROM Customer c, SalesLine l "
       "WHERE c.No = l.CustomerNo AND c.City = 'Paris'",
       {"0|0|NULL|NULL"}},
      {"SELECT COUNT(*) FROM Customer WHERE City = 'Paris'", {"0"}},
      // DISTINCT, with and without ORDER BY; NULL and midnight stay apart.
      {"SELECT DISTINCT City FROM Customer", {"", "Aarhus", "Kolding", "Odense"}},
      {"SELECT DISTINCT City FROM Customer ORDER BY City DESC",
       {"Odense", "Kolding", "Aarhus", ""}},
      {"SELECT DISTINCT CustomerNo, ShipmentDate FROM SalesLine ORDER BY ShipmentDate DESC",
       {"10000|2002-01-15", "30000|2001-06-02", "20000|2001-05-10", "10000|2001-04-01",
        "30000|NULL"}},
      {"SELECT DISTINCT ShipmentTime FROM SalesLine", {"00:00:00", "NULL", "08:30:00", "17:45:10"}},
      // Grouped rows come in group order (the GROUP BY columns order them).
      {"SELECT DISTINCT COUNT(*) FROM SalesLine GROUP BY CustomerNo", {"3", "1", "2"}},
      {"SELECT DISTINCT 'x' FROM SalesLine", {"x"}},
      // Expressions as DISTINCT fields.
      {"SELECT DISTINCT Quantity * 2 FROM SalesLine", {"2", "4", "6", "8", "20"}},
      {"SELECT DISTINCT Created + 1 FROM Customer",
       {"NULL", "2000-01-01", "2000-03-01", "2001-03-16", "2002-07-02"}},
      // Empty results.
      {"SELECT No FROM Customer WHERE City = 'Paris' ORDER BY Name", {}},
      {"SELECT DISTINCT City FROM Customer WHERE City = 'Paris'", {}},
      {"SELECT City, COUNT(*) FROM Customer WHERE City = 'Paris' GROUP BY City", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Rows(c.sql), c.rows) << c.sql;
}

TEST_F(Exec, SelectCountsAndResultFiles) {
  ExeOutcome o = Run("SELECT No FROM Customer ORDER BY Name");
  EXPECT_EQ(o.rowCount, 5);
  EXPECT_TRUE(o.resultFile);
  // Without a pass the rows come at fetch and the count stays unknown.
  o = Run("SELECT No FROM Customer");
  EXPECT_EQ(o.rowCount, -1);
  EXPECT_FALSE(o.resultFile);
  // An ORDER BY on the leading fields of a key is served by the key: no file.
  o = Run("SELECT DocumentNo, LineNo FROM SalesLine ORDER BY CustomerNo, ItemNo");
  EXPECT_FALSE(o.resultFile);
  EXPECT_EQ(o.rows, (std::vector<std::string>{"S-1|10000", "S-1|20000", "S-4|10000", "S-2|10000",
                                              "S-3|10000", "S-3|20000"}));
  // No key serves DESC: the statement falls back to sorting.
  o = Run("SELECT DocumentNo, LineNo FROM SalesLine ORDER BY CustomerNo DESC, ItemNo");
  EXPECT_TRUE(o.resultFile);
  EXPECT_EQ(o.rows, (std::vector<std::string>{"S-3|10000", "S-3|20000", "S-2|10000", "S-1|10000",
                                              "S-1|20000", "S-4|10000"}));
  o = Run("SELECT COUNT(*) FROM Customer WHERE City = 'Paris'");
  EXPECT_EQ(o.rowCount, 1);
}

TEST_F(Exec, InsertUpdateDelete) {
  struct Change {
    const char* sql;
    MsgNumber rc;
    std::int64_t count;
  };
  const Change changes[] = {
      {"INSERT INTO Item (No, Description, UnitPrice, Inventory, Blocked) "
       "VALUES ('2000', 'Chain', 15.5, 7, 0)",
       0, 1},
      // A value cut to fit the NUMERIC column: written, and reported.
      {"INSERT INTO Item (No, Description, UnitPrice) VALUES ('2100', 'Pedal', 1.1234567)",
       SQL_MSG_TRUNCATED, 1},
      {"UPDATE Item SET Inventory = Inventory + 1, Description = 'Big ' WHERE UnitPrice > 255", 0,
       2},
      {"UPDATE Item SET Inventory = 0 WHERE No = 'none'", 0, 0},
      {"UPDATE Customer SET City = NULL WHERE No = '9000'", 0, 1},
      {"DELETE FROM SalesLine WHERE DocumentNo = 'S-3'", 0, 2},
      {"DELETE FROM SalesLine WHERE Quantity > 1000", 0, 0},
  };
  for (const Change& c : changes) {
    const ExeOutcome o = Run(c.sql);
    EXPECT_EQ(o.prepare, 0) << c.sql << " / " << o.argument;
    EXPECT_EQ(o.execute, c.rc) << c.sql;
    EXPECT_EQ(o.rowCount, c.count) << c.sql;
  }
  EXPECT_EQ(Rows("SELECT No, Description, UnitPrice, Inventory FROM Item"),
            (std::vector<std::string>{"1000|Big |4000.00000|13", "1100|Front Wheel|250.75000|40",
                                      "1200|Big |260.00000|1", "2000|Chain|15.50000|7",
                                      "2100|Pedal|1.12345|0", "70000|Side Panel|12.50000|-3"}));
  EXPECT_EQ(Rows("SELECT DocumentNo, LineNo FROM SalesLine"),
            (std::vector<std::string>{"S-1|10000", "S-1|20000", "S-2|10000", "S-4|10000"}));

  // A duplicate key fails and leaves the stored record as it was.
  const ExeOutcome dup = Run("INSERT INTO Item (No, Description) VALUES ('1100', 'Other')");
  EXPECT_EQ(dup.execute, ISAM_ERR_GENERAL);
  EXPECT_EQ(Rows("SELECT Description FROM Item WHERE No = '1100'"),
            (std::vector<std::string>{"Front Wheel"}));
}

// Logs the calls of a statement's transaction and of its reads and writes
// ("B" begin, "N" next record, "G" bookmark jump, "W" write, "D" delete,
// "C" commit, "R" rollback), and fails the delete numbered `failDelete`.
struct TxnLog {
  static inline const IsamOps* inner = nullptr;
  static inline std::string calls;
  static inline int deletes = 0;
  static inline int failDelete = 0;
  static IsamMsg Begin(IsamTable* t) {
    calls += 'B';
    return inner->begin_write(t);
  }
  static IsamMsg End(IsamTable* t, std::uint32_t commit) {
    calls += commit != 0 ? 'C' : 'R';
    return inner->end_write(t, commit);
  }
  static IsamMsg Next(IsamTable* t) {
    calls += 'N';
    return inner->next_record(t);
  }
  static IsamMsg Goto(IsamTable* t, std::uint32_t bookmark) {
    calls += 'G';
    return inner->goto_bookmark(t, bookmark);
  }
  static IsamMsg Write(IsamTable* t) {
    calls += 'W';
    return inner->write_record(t);
  }
  static IsamMsg Delete(IsamTable* t) {
    calls += 'D';
    if (++deletes == failDelete) {
      ISAM_SetSessionError(t->session, ISAM_ERR_GENERAL, "S1000 the record is locked");
      return ISAM_ERR_GENERAL;
    }
    return inner->delete_record(t);
  }
};

TEST_F(Exec, EachChangingStatementIsOneTransactionAllRowsOrNone) {
  struct TxnCase {
    const char* sql;
    int failDelete;
    MsgNumber rc;
    std::vector<std::string> rows;  // PartU afterwards
    const char* calls;              // the statement's calls, reads and writes
  };
  const std::vector<std::string> before = {"1|old", "2|old", "5|old"};
  const TxnCase cases[] = {
      // 1 moves to 4, then 2 meets 5: the first change goes back too.
      {"UPDATE PartU SET Id = Id + 3, V = 'new'", 0, ISAM_ERR_GENERAL, before, "BNNNNGWGWR"},
      {"UPDATE PartU SET V = 'new' WHERE Id > 1", 0, 0, {"1|old", "2|new", "5|new"}, "BNNNGWGWC"},
      // A value refused on the second row.
      {"UPDATE PartU SET Id = 10 / (Id - 2)", 0, SQL_MSG_DIVISION_BY_ZERO, before, "BNNNNGWGR"},
      {"DELETE FROM PartU WHERE Id < 5", 2, ISAM_ERR_GENERAL, before, "BNDNDR"},
      {"DELETE FROM PartU WHERE Id < 5", 0, 0, {"5|old"}, "BNDNDNC"},
      {"INSERT INTO PartU (Id, V) VALUES (2, 'x')", 0, ISAM_ERR_GENERAL, before, "BWR"},
      {"INSERT INTO PartU (Id, V) VALUES (3, 'x')",
       0,
       0,
       {"1|old", "2|old", "3|x", "5|old"},
       "BWC"},
      // A SELECT runs without one.
      {"SELECT Id FROM PartU WHERE Id = 2", 0, 0, before, "NN"},
  };
  const IsamOps inner = ISAM_Ops();
  IsamOps ops = inner;
  ops.begin_write = &TxnLog::Begin;
  ops.end_write = &TxnLog::End;
  ops.next_record = &TxnLog::Next;
  ops.goto_bookmark = &TxnLog::Goto;
  ops.write_record = &TxnLog::Write;
  ops.delete_record = &TxnLog::Delete;
  TxnLog::inner = &inner;
  for (const TxnCase& c : cases) {
    isam_.DropTable("PartU");
    DoubleTable& t = isam_.AddTable("PartU", 60);
    t.AddField("Id", ISAM_TYPE_S32);
    t.AddField("V", ISAM_TYPE_STRING, 10);
    t.primary_key = {0};
    for (const char* id : {"1", "2", "5"}) t.Insert({id, "old"});
    TxnLog::calls.clear();
    TxnLog::deletes = 0;
    TxnLog::failDelete = c.failDelete;
    const IsamOps* previous = ISAM_SetOps(&ops);
    ExeRun run;
    const ExeOutcome o = RunSql(session_, c.sql, &run);
    ISAM_SetOps(previous);
    EXPECT_EQ(o.execute, c.rc) << c.sql;
    EXPECT_EQ(TxnLog::calls, c.calls) << c.sql;
    EXPECT_EQ(isam_.writing, nullptr) << c.sql;
    if (c.rc == ISAM_ERR_GENERAL && c.failDelete != 0) {
      // The failure's own text, not the rollback's.
      EXPECT_STREQ(run.isamText, "S1000 the record is locked");
    }
    if (c.rc != 0) EXPECT_LE(o.rowCount, 0) << c.sql;
    EXPECT_EQ(Rows("SELECT Id, V FROM PartU"), c.rows) << c.sql;
  }
}

TEST_F(Exec, CreateAndDropTable) {
  ExeOutcome o = Run("CREATE TABLE Notes (Id S32, Txt STRING(20))");
  ASSERT_EQ(o.prepare, 0) << o.argument;
  EXPECT_EQ(o.execute, 0);
  EXPECT_NE(isam_.Table("Notes"), nullptr);
  // An existing name: refused, nothing changed.
  o = Run("CREATE TABLE Notes (Id S32)");
  EXPECT_EQ(o.execute, ISAM_ERR_TABLE_EXISTS);
  o = Run("DROP TABLE Notes");
  EXPECT_EQ(o.execute, 0);
  EXPECT_EQ(isam_.Table("Notes"), nullptr);
}

// Fails the second column definition of a CREATE TABLE.
struct FailSecondColumn {
  static inline const IsamOps* inner = nullptr;
  static inline int calls = 0;
  static IsamMsg Add(IsamTable* t, const char* name, std::uint16_t row, std::uint32_t p,
                     std::uint32_t s) {
    if (++calls == 2) {
      ISAM_SetSessionError(t->session, ISAM_ERR_GENERAL, "S1000 no room for the column");
      return ISAM_ERR_GENERAL;
    }
    return inner->add_column_def(t, name, row, p, s);
  }
};

TEST_F(Exec, CreateTableFailingOnAColumnLeavesNoTable) {
  const IsamOps inner = ISAM_Ops();
  IsamOps ops = inner;
  ops.add_column_def = &FailSecondColumn::Add;
  FailSecondColumn::inner = &inner;
  FailSecondColumn::calls = 0;
  const IsamOps* previous = ISAM_SetOps(&ops);
  ExeRun run;
  const ExeOutcome o = RunSql(session_, "CREATE TABLE Notes (Id S32, Txt STRING(20))", &run);
  ISAM_SetOps(previous);
  EXPECT_EQ(o.execute, ISAM_ERR_GENERAL);
  EXPECT_STREQ(run.isamText, "S1000 no room for the column");
  EXPECT_EQ(isam_.Table("Notes"), nullptr);
}

TEST_F(Exec, ResultFilesThatCannotBeMadeFailCleanly) {
  session_->temp_folder = "/nonexistent/folder";
  for (const char* sql : {"SELECT No FROM Customer ORDER BY Name",
                          "SELECT City, COUNT(*) FROM Customer GROUP BY City",
                          "SELECT DISTINCT City FROM Customer"}) {
    ExeRun run;
    const ExeOutcome o = RunSql(session_, sql, &run);
    EXPECT_EQ(o.execute, SQL_MSG_ORDER_BY_FAILED) << sql;
    EXPECT_TRUE(o.rows.empty()) << sql;
    EXPECT_TRUE(run.resultFileName.empty()) << sql;
  }
}

// Refuses (3) every restriction list longer than `limit` entries.
struct ShortFilters {
  static inline const IsamOps* inner = nullptr;
  static inline std::uint16_t limit = 0;
  static inline std::vector<std::uint16_t> calls;  // counts, each call
  static IsamMsg Restrict(IsamTable* t, std::uint16_t count, const std::uint16_t* columns,
                          const std::uint16_t* operators, const std::int16_t* types,
                          const void* const* values, const std::int32_t* lengths) {
    calls.push_back(count);
    if (count > limit) return ISAM_ERR_NOT_SUPPORTED;
    return inner->restrict(t, count, columns, operators, types, values, lengths);
  }
};

TEST_F(Exec, FlowFilterComparisonsReachTheTableOrTheStatementIsRefused) {
  const IsamOps inner = ISAM_Ops();
  IsamOps ops = inner;
  ops.restrict = &ShortFilters::Restrict;
  ShortFilters::inner = &inner;
  const IsamOps* previous = ISAM_SetOps(&ops);
  const char* sql = "SELECT No FROM Customer WHERE DateFilter = '2001' AND Name > 'B'";
  // The list with the ordinary comparison is refused; the FlowFilter alone
  // is applied and the WHERE does the rest.
  ShortFilters::limit = 1;
  ShortFilters::calls.clear();
  ExeOutcome o = Run(sql);
  EXPECT_EQ(o.execute, 0);
  EXPECT_EQ(o.rows, (std::vector<std::string>{"9000", "10000", "20000", "A100"}));
  EXPECT_EQ(ShortFilters::calls, (std::vector<std::uint16_t>{2, 1}));
  // A FlowFilter that cannot reach the table would let every record pass.
  ShortFilters::limit = 0;
  o = Run(sql);
  EXPECT_EQ(o.execute, SQL_MSG_NOT_SUPPORTED);
  ISAM_SetOps(previous);
  // Nor may one be left over after the tenth restriction.
  std::string many = "SELECT No FROM Customer WHERE ";
  for (int i = 0; i < 10; ++i) many += "DateFilter = '2001' AND ";
  EXPECT_EQ(Run(many + "DateFilter = '2002'").execute, SQL_MSG_NOT_SUPPORTED);
  EXPECT_EQ(Run(many + "Name > 'B'").execute, 0);
}

TEST_F(Exec, TreesThatAreNoStatementAreRefused) {
  ExeRun empty;
  EXPECT_EQ(EXE_Execute(empty), SQL_MSG_INTERNAL);
  MsgNumber msg = 0;
  ParseTreePtr tree = PrepareSql(session_, "SELECT No FROM Customer ORDER BY Name", &msg);
  ASSERT_TRUE(tree);
  ExeRun run;
  run.tree = tree.get();
  const NodeIndex select = tree->header().statement;
  // The statement points at an expression, a FROM entry at itself.
  tree->header().statement = tree->node(select).op.select.where == PRS_NONE
                                 ? tree->node(select).op.select.fromList
                                 : tree->node(select).op.select.where;
  EXPECT_EQ(EXE_Execute(run), SQL_MSG_INTERNAL);
  tree->header().statement = select;
  const NodeIndex entry = tree->node(select).op.select.fromList;
  tree->node(entry).op.tableEntry.next = entry;
  EXPECT_EQ(EXE_Execute(run), SQL_MSG_INTERNAL);
  EXPECT_TRUE(run.resultFileName.empty());
  run.tree = nullptr;
  tree->node(entry).op.tableEntry.next = PRS_NONE;
}

// A clock that moves 10 seconds at every reading.
std::uint64_t g_ticks = 0;
std::uint64_t FastClock() { return g_ticks += 10000; }

TEST_F(Exec, TimeOutAnsweredYesEndsTheStatement) {
  const QueryClockSource previous = EXE_SetQueryClockSource(FastClock);
  plt::PltScriptedUi ui;
  ui.QueueAnswer(plt::PLT_ID_YES);
  ExeRun run;
  run.clock.timeout = 5;
  // Asked before the key order is set.
  ExeOutcome o =
      RunSql(session_, "SELECT DocumentNo FROM SalesLine ORDER BY CustomerNo, ItemNo", &run);
  EXPECT_EQ(o.execute, SQL_MSG_TIMEOUT);
  EXPECT_EQ(ui.shown.size(), 1u);
  EXPECT_FALSE(run.clock.running);
  // Without a time-out nothing is asked.
  run.clock.timeout = 0;
  o = RunSql(session_, "SELECT DocumentNo FROM SalesLine ORDER BY CustomerNo, ItemNo", &run);
  EXPECT_EQ(o.execute, 0);
  EXPECT_EQ(ui.shown.size(), 1u);
  EXE_SetQueryClockSource(previous);
}

// ---- row sources --------------------------------------------------------------------

// Records every ISAM_Restrict call (its count) over the double.
struct RestrictLog {
  static inline const IsamOps* inner = nullptr;
  static inline std::vector<std::uint16_t> counts;
  static IsamMsg Restrict(IsamTable* t, std::uint16_t count, const std::uint16_t* columns,
                          const std::uint16_t* operators, const std::int16_t* types,
                          const void* const* values, const std::int32_t* lengths) {
    counts.push_back(count);
    return inner->restrict(t, count, columns, operators, types, values, lengths);
  }
};

class RowSource : public ::testing::Test {
 protected:
  RowSource() {
    for (const char* name : {"A", "B", "E"}) {
      DoubleTable& t =
          isam_.AddTable(name, 100 + static_cast<std::uint32_t>(isam_.tables().size()));
      t.AddField("k", ISAM_TYPE_S32);
      t.AddField("v", ISAM_TYPE_S32);
      t.primary_key = {0};
    }
    isam_.Table("A")->Insert({"1", "10"});
    isam_.Table("A")->Insert({"2", "20"});
    for (const char* k : {"1", "2", "3"}) isam_.Table("B")->Insert({k, k});
    session_ = isam_.OpenSession();
    inner_ = ISAM_Ops();
    ops_ = inner_;
    ops_.restrict = &RestrictLog::Restrict;
    RestrictLog::inner = &inner_;
    RestrictLog::counts.clear();
    previous_ = ISAM_SetOps(&ops_);
  }
  ~RowSource() override { ISAM_SetOps(previous_); }

  // Opens the FROM list of `sql` and advances it to the end: the
  // combinations as "a.k|b.k", or the message that ended the walk early.
  std::vector<std::string> Walk(const std::string& sql, MsgNumber* openRc) {
    MsgNumber msg = 0;
    ParseTreePtr tree = PrepareSql(session_, sql, &msg);
    EXPECT_EQ(msg, 0) << sql;
    std::vector<std::string> out;
    if (!tree) return out;
    ExeRun run;
    run.tree = tree.get();
    const PrsSelect s = tree->node(tree->header().statement).op.select;
    *openRc = EXE_OpenRowSource(run, s.fromList);
    MsgNumber rc = *openRc;
    while (rc == 0) {
      rc = EXE_NextRow(run, s.fromList, s.where);
      if (rc != 0) break;
      std::string row;
      for (NodeIndex i = s.selectList; i != PRS_NONE; i = tree->node(i).op.selectItem.next) {
        const NodeIndex e = tree->node(i).op.selectItem.expression;
        EXPECT_EQ(EXE_Evaluate(run, e), 0);
        row += (row.empty() ? "" : "|") + FormatValue(*tree, e);
      }
      out.push_back(row);
    }
    EXPECT_EQ(rc, *openRc == 0 ? EXE_MSG_NO_MORE_ROWS : *openRc);
    // Exhausted stays exhausted.
    if (*openRc == 0) {
      EXPECT_EQ(EXE_AdvanceRowSource(run, s.fromList), EXE_MSG_NO_MORE_ROWS);
    }
    run.tree = nullptr;
    return out;
  }

  IsamDouble isam_;
  IsamSession* session_ = nullptr;
  IsamOps inner_{};
  IsamOps ops_{};
  const IsamOps* previous_ = nullptr;
};

TEST_F(RowSource, NestedLoopsTheLastTableFastest) {
  MsgNumber open = 0;
  EXPECT_EQ(Walk("SELECT A.k, B.k FROM A, B", &open),
            (std::vector<std::string>{"1|1", "1|2", "1|3", "2|1", "2|2", "2|3"}));
  EXPECT_EQ(open, 0);
  // An empty first table ends at the open, an empty last one at the first advance.
  EXPECT_TRUE(Walk("SELECT E.k, A.k FROM E, A", &open).empty());
  EXPECT_EQ(open, EXE_MSG_NO_MORE_ROWS);
  EXPECT_TRUE(Walk("SELECT A.k, E.k FROM A, E", &open).empty());
  EXPECT_EQ(open, 0);
  // An empty middle table under every outer record.
  EXPECT_TRUE(Walk("SELECT A.k, E.k, B.k FROM A, E, B", &open).empty());
}

TEST_F(RowSource, JoinRestrictionsTakeEachOuterRecord) {
  MsgNumber open = 0;
  // B.k = A.k is handed to B's scan once per record of A, with A's value.
  EXPECT_EQ(Walk("SELECT A.k, B.k FROM A, B WHERE B.k = A.k", &open),
            (std::vector<std::string>{"1|1", "2|2"}));
  EXPECT_EQ(RestrictLog::counts, (std::vector<std::uint16_t>{1, 1}));
  EXPECT_LE(isam_.Table("B")->visited, 2u);
}

TEST_F(RowSource, TenRestrictionsReachTheTableAndTheWhereChecksAll) {
  std::string sql = "SELECT B.k FROM B WHERE ";
  for (int i = 0; i < 10; ++i) sql += "k > 0 AND ";
  sql += "k < 3";
  MsgNumber open = 0;
  EXPECT_EQ(Walk(sql, &open), (std::vector<std::string>{"1", "2"}));
  ASSERT_EQ(RestrictLog::counts.size(), 1u);
  EXPECT_EQ(RestrictLog::counts[0], EXE_MAX_RESTRICTIONS);
}

TEST_F(Exec, OrBranchesGiveEachRecordOnceInTheOrderFound) {
  std::string sql = "SELECT DocumentNo, LineNo FROM SalesLine WHERE Quantity = ?";
  for (int i = 1; i < 10; ++i) sql += " OR Quantity = ?";
  // Branches matching quantities 3, 1, 3, 10, 1, ...: each line once, in the
  // order its first branch found it.
  const double values[10] = {3, 1, 3, 10, 1, 1, 3, 99, 10, 1};
  const auto bind = [&](ParseTree& tree) {
    int i = 0;
    for (NodeIndex p = tree.header().firstParameter; p != PRS_NONE && i < 10;
         p = tree.node(p).op.parameter.next, ++i) {
      tree.node(p).nullFlag = 0;
      tree.node(p).value.number = values[i];
    }
  };
  const ExeOutcome o = RunSql(session_, sql, nullptr, bind);
  ASSERT_EQ(o.prepare, 0) << o.argument;
  ASSERT_EQ(o.execute, 0);
  EXPECT_TRUE(o.resultFile);
  EXPECT_EQ(o.rows, (std::vector<std::string>{"S-3|20000", "S-1|10000", "S-3|10000", "S-4|10000"}));
  EXPECT_EQ(o.rowCount, 4);
}

// ---- parameters bound as a client binds them ---------------------------------------------------

// A client value: its C type, bytes and length (or indicator), handed to
// EXE_BindParameter in a buffer of exactly its size. `pieces` splits a text
// into data-at-execution pieces.
struct Bound {
  std::int16_t cType;
  std::string bytes;
  std::int64_t length;
  std::vector<std::string> pieces = {};
};

template <class T>
Bound Fixed(std::int16_t cType, T v) {
  return {cType, std::string(reinterpret_cast<const char*>(&v), sizeof v), 0};
}
Bound Text(const std::string& s) { return {EXE_C_CHAR, s, static_cast<std::int64_t>(s.size())}; }
Bound Null() { return {EXE_C_CHAR, "", EXE_NULL_DATA}; }

// Binds `values` to the markers of a prepared tree in text order, through
// EXE_BindParameter; every bind must succeed.
std::function<void(ParseTree&)> BindAll(const std::vector<Bound>& values, const std::string& sql) {
  return [values, sql](ParseTree& tree) {
    std::size_t i = 0;
    for (NodeIndex p = tree.header().firstParameter; p != PRS_NONE;
         p = tree.node(p).op.parameter.next, ++i) {
      ASSERT_LT(i, values.size()) << sql;
      const Bound& b = values[i];
      MsgArgument arg;
      if (b.pieces.empty()) {
        auto buffer = std::make_unique<char[]>(b.bytes.size() + 1);
        std::memcpy(buffer.get(), b.bytes.data(), b.bytes.size());
        EXPECT_EQ(EXE_BindParameter(arg, tree, p, nullptr, b.cType, buffer.get(), b.length), 0)
            << sql << " parameter " << i;
        continue;
      }
      std::int32_t offset = 0;
      for (const std::string& piece : b.pieces) {
        auto buffer = std::make_unique<char[]>(piece.size());
        std::memcpy(buffer.get(), piece.data(), piece.size());
        EXPECT_EQ(EXE_BindParameter(arg, tree, p, &offset, b.cType, buffer.get(),
                                    static_cast<std::int64_t>(piece.size())),
                  0)
            << sql << " parameter " << i;
      }
    }
    EXPECT_EQ(i, values.size()) << sql;
  };
}

#pragma pack(push, 2)
struct ClientDate {
  std::int16_t year;
  std::uint16_t month, day;
};
struct ClientTime {
  std::uint16_t hour, minute, second;
};
struct ClientTimestamp {
  std::int16_t year;
  std::uint16_t month, day, hour, minute, second;
  std::uint32_t fraction;
};
#pragma pack(pop)
static_assert(sizeof(ClientDate) == 6 && sizeof(ClientTime) == 6 && sizeof(ClientTimestamp) == 16);

TEST_F(Exec, ParametersOfEveryClientTypeRunThroughTheStatement) {
  struct ParamCase {
    const char* sql;
    std::vector<Bound> values;
    std::vector<std::string> rows;
  };
  const ParamCase cases[] = {
      // The restriction on City is served by the City, Name key: rows in its order.
      {"SELECT No FROM Customer WHERE City = ?", {Text("Aarhus")}, {"30000", "10000"}},
      {"SELECT No FROM Customer WHERE City = ?",
       {{EXE_C_CHAR, "", EXE_NTS, {"Aar", "hus"}}},
       {"30000", "10000"}},
      {"SELECT No FROM Customer WHERE City = ?", {Null()}, {}},
      {"SELECT No FROM Customer WHERE Name LIKE ?", {Text("%Holm")}, {"30000"}},
      {"SELECT DocumentNo FROM SalesLine WHERE Checksum = ?",
       {{EXE_C_BINARY, std::string("\x0A\xFF\0\0", 4), 4}},
       {"S-1"}},
      {"SELECT No FROM Customer WHERE Blocked = ?", {Fixed<std::uint8_t>(EXE_C_BIT, 1)}, {"20000"}},
      {"SELECT No FROM Item WHERE Inventory = ?",
       {Fixed<std::int8_t>(EXE_C_STINYINT, -3)},
       {"70000"}},
      {"SELECT No FROM Item WHERE Inventory = ?",
       {Fixed<std::uint8_t>(EXE_C_UTINYINT, 12)},
       {"1000"}},
      {"SELECT No FROM Item WHERE Inventory > ?",
       {Fixed<std::int16_t>(EXE_C_SSHORT, -1)},
       {"1000", "1100", "1200"}},
      {"SELECT No FROM Item WHERE Inventory = ?",
       {Fixed<std::uint16_t>(EXE_C_USHORT, 40)},
       {"1100"}},
      {"SELECT No FROM Item WHERE Inventory = ?", {Text("40")}, {"1100"}},
      {"SELECT DocumentNo, LineNo FROM SalesLine WHERE LineNo = ? AND Quantity >= ?",
       {Fixed<std::int32_t>(EXE_C_SLONG, 20000), Fixed<std::int32_t>(EXE_C_SLONG, 3)},
       {"S-3|20000"}},
      {"SELECT DocumentNo FROM SalesLine WHERE Quantity = ?",
       {Fixed<std::uint32_t>(EXE_C_ULONG, 10)},
       {"S-4"}},
      {"SELECT No FROM Item WHERE UnitPrice < ?", {Fixed<float>(EXE_C_FLOAT, 100.0f)}, {"70000"}},
      {"SELECT No FROM Customer WHERE CreditLimit >= ?",
       {Fixed<double>(EXE_C_DOUBLE, 5000.0)},
       {"10000", "A100"}},
      {"SELECT No FROM Customer WHERE Created < ?",
       {Fixed(EXE_C_DATE, ClientDate{2001, 1, 1})},
       {"9000", "20000"}},
      {"SELECT No FROM Customer WHERE Created = ?",
       {Fixed(EXE_C_TIMESTAMP, ClientTimestamp{1999, 12, 31, 0, 0, 0, 0})},
       {"20000"}},
      {"SELECT DocumentNo, LineNo FROM SalesLine WHERE ShipmentTime > ?",
       {Fixed(EXE_C_TIME, ClientTime{8, 0, 0})},
       {"S-1|10000", "S-3|10000"}},
      // A marker as a select item and inside an expression.
      {"SELECT No, Inventory + ? FROM Item WHERE No = ?",
       {Fixed<std::int32_t>(EXE_C_SLONG, 100), Text("1200")},
       {"1200|100"}},
  };
  for (const ParamCase& c : cases) {
    const ExeOutcome o = RunSql(session_, c.sql, nullptr, BindAll(c.values, c.sql));
    EXPECT_EQ(o.prepare, 0) << c.sql << " / " << o.argument;
    EXPECT_EQ(o.execute, 0) << c.sql;
    EXPECT_EQ(o.rows, c.rows) << c.sql;
  }

  // Changes with bound values, each counted, then the rows they left.
  struct Change {
    const char* sql;
    std::vector<Bound> values;
    std::int64_t count;
  };
  const Change changes[] = {
      {"INSERT INTO Item (No, Description, UnitPrice, Inventory, Blocked) VALUES (?, ?, ?, ?, ?)",
       {Text("3000"), Text("Bell"), Fixed<double>(EXE_C_DOUBLE, 9.95),
        Fixed<std::int16_t>(EXE_C_SSHORT, 5), Fixed<std::uint8_t>(EXE_C_BIT, 1)},
       1},
      {"INSERT INTO SalesLine (DocumentNo, LineNo, CustomerNo, ItemNo, ShipmentDate, "
       "ShipmentTime) VALUES (?, ?, ?, ?, ?, ?)",
       {Text("S-5"), Fixed<std::int32_t>(EXE_C_SLONG, 10000), Text("a100"), Text("3000"),
        Fixed(EXE_C_DATE, ClientDate{2003, 2, 28}), Fixed(EXE_C_TIME, ClientTime{12, 0, 1})},
       1},
      {"UPDATE Item SET Inventory = Inventory + ? WHERE UnitPrice < ?",
       {Fixed<std::int32_t>(EXE_C_SLONG, 10), Text("20")},
       2},
      {"DELETE FROM SalesLine WHERE DocumentNo = ? AND LineNo = ?",
       {Text("S-1"), Fixed<std::uint16_t>(EXE_C_USHORT, 20000)},
       1},
  };
  for (const Change& c : changes) {
    const ExeOutcome o = RunSql(session_, c.sql, nullptr, BindAll(c.values, c.sql));
    EXPECT_EQ(o.prepare, 0) << c.sql << " / " << o.argument;
    EXPECT_EQ(o.execute, 0) << c.sql;
    EXPECT_EQ(o.rowCount, c.count) << c.sql;
  }
  EXPECT_EQ(
      Rows("SELECT No, Description, UnitPrice, Inventory, Blocked FROM Item WHERE "
           "Inventory > 0"),
      (std::vector<std::string>{"1000|Bicycle|4000.00000|12|0", "1100|Front Wheel|250.75000|40|0",
                                "3000|Bell|9.95000|15|1", "70000|Side Panel|12.50000|7|1"}));
  EXPECT_EQ(Rows("SELECT DocumentNo, LineNo, CustomerNo, ShipmentDate, ShipmentTime FROM "
                 "SalesLine WHERE DocumentNo >= 'S-1' AND DocumentNo < 'S-2' OR DocumentNo = "
                 "'S-5'"),
            (std::vector<std::string>{"S-1|10000|10000|2001-04-01|08:30:00",
                                      "S-5|10000|A100|2003-02-28|12:00:01"}));
}

// A value with a fraction written to a column of whole numbers keeps its whole
// part (toward zero) and the statement says so with 1060, whether the value
// is a literal, an expression or a parameter; a whole value says nothing.
TEST_F(Exec, FractionsWrittenToWholeNumberColumnsAreReported) {
  struct Change {
    const char* sql;
    std::vector<Bound> values;
    MsgNumber rc;
    const char* row;  // No|Inventory|Blocked of item 1200 afterwards
  };
  const Change changes[] = {
      {"UPDATE Item SET Inventory = 5.7 WHERE No = '1200'",
       {},
       SQL_MSG_FRACTION_TRUNCATED,
       "1200|5|0"},
      {"UPDATE Item SET Inventory = -5.7 WHERE No = '1200'",
       {},
       SQL_MSG_FRACTION_TRUNCATED,
       "1200|-5|0"},
      {"UPDATE Item SET Inventory = 6.0, Blocked = 1.0 WHERE No = '1200'", {}, 0, "1200|6|1"},
      {"UPDATE Item SET Inventory = Inventory / 4 WHERE No = '1200'",
       {},
       SQL_MSG_FRACTION_TRUNCATED,
       "1200|1|1"},
      {"UPDATE Item SET Blocked = 0.5 WHERE No = '1200'",
       {},
       SQL_MSG_FRACTION_TRUNCATED,
       "1200|1|0"},
      {"UPDATE Item SET Inventory = ? WHERE No = ?",
       {Fixed<double>(EXE_C_DOUBLE, 5.7), Text("1200")},
       SQL_MSG_FRACTION_TRUNCATED,
       "1200|5|0"},
      {"UPDATE Item SET Inventory = ? WHERE No = ?",
       {Text("7.25"), Text("1200")},
       SQL_MSG_FRACTION_TRUNCATED,
       "1200|7|0"},
      {"UPDATE Item SET Inventory = ? WHERE No = ?",
       {Fixed<double>(EXE_C_DOUBLE, 8.0), Text("1200")},
       0,
       "1200|8|0"},
      // A value cut to fit a NUMERIC column is the weightier warning.
      {"UPDATE Item SET Inventory = 9.5, UnitPrice = 1.1234567 WHERE No = '1200'",
       {},
       SQL_MSG_TRUNCATED,
       "1200|9|0"},
  };
  for (const Change& c : changes) {
    const ExeOutcome o = RunSql(session_, c.sql, nullptr, BindAll(c.values, c.sql));
    EXPECT_EQ(o.prepare, 0) << c.sql << " / " << o.argument;
    EXPECT_EQ(o.execute, c.rc) << c.sql;
    EXPECT_EQ(o.rowCount, 1) << c.sql;
    EXPECT_EQ(Rows("SELECT No, Inventory, Blocked FROM Item WHERE No = '1200'"),
              std::vector<std::string>{c.row})
        << c.sql;
  }
  const ExeOutcome insert =
      Run("INSERT INTO Item (No, Description, Inventory) VALUES ('4000', 'Lamp', 5.7)");
  EXPECT_EQ(insert.execute, SQL_MSG_FRACTION_TRUNCATED);
  EXPECT_EQ(Rows("SELECT Inventory FROM Item WHERE No = '4000'"), std::vector<std::string>{"5"});
}

// ---- volume: 100,000 rows ----------------------------------------------------------------------

constexpr std::uint32_t kBigRows = 100000;

class ExecBig : public ::testing::Test {
 protected:
  ExecBig() {
    BuildBigTable(isam_, kBigRows);
    session_ = isam_.OpenSession();
  }
  IsamDouble isam_;
  IsamSession* session_ = nullptr;
};

// Splits "a|b" rows into their two parts.
std::pair<std::string, std::string> Split(const std::string& row) {
  const std::size_t bar = row.find('|');
  return {row.substr(0, bar), row.substr(bar + 1)};
}

TEST_F(ExecBig, LargeResultsStayOrderedAndComplete) {
  // ORDER BY over two keys, one descending.
  ExeOutcome o = RunSql(session_, "SELECT Name, No FROM Big ORDER BY Name, No DESC");
  ASSERT_EQ(o.execute, 0);
  ASSERT_EQ(o.rows.size(), kBigRows);
  std::vector<bool> seen(kBigRows + 1, false);
  for (std::size_t i = 0; i < o.rows.size(); ++i) {
    const auto [name, no] = Split(o.rows[i]);
    const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(no));
    ASSERT_TRUE(n >= 1 && n <= kBigRows && !seen[n]) << o.rows[i];
    seen[n] = true;
    if (i > 0) {
      const auto [pname, pno] = Split(o.rows[i - 1]);
      ASSERT_TRUE(pname < name || (pname == name && std::stoul(pno) > n)) << i;
    }
  }

  // DISTINCT with ORDER BY: every row is distinct, the order must survive
  // the renumbering of far more than 65,536 rows.
  o = RunSql(session_, "SELECT DISTINCT Name, No FROM Big ORDER BY Name DESC, No");
  ASSERT_EQ(o.execute, 0);
  ASSERT_EQ(o.rows.size(), kBigRows);
  for (std::size_t i = 1; i < o.rows.size(); ++i) {
    const auto [pname, pno] = Split(o.rows[i - 1]);
    const auto [name, no] = Split(o.rows[i]);
    ASSERT_TRUE(pname > name || (pname == name && std::stoul(pno) < std::stoul(no))) << i;
  }

  // DISTINCT keeping the first of 100 equal rows each: the survivors stand
  // up to 99,900 rows apart in the sorted input.
  o = RunSql(session_, "SELECT DISTINCT Name, \"Group\" FROM Big ORDER BY \"Group\" DESC, Name");
  ASSERT_EQ(o.execute, 0);
  ASSERT_EQ(o.rows.size(), 1000u);
  for (std::size_t i = 1; i < o.rows.size(); ++i) {
    const auto [pname, pgroup] = Split(o.rows[i - 1]);
    const auto [name, group] = Split(o.rows[i]);
    ASSERT_TRUE(std::stoul(pgroup) > std::stoul(group) || (pgroup == group && pname < name)) << i;
  }

  // GROUP BY over all rows: 100 groups of 1,000.
  o = RunSql(session_, "SELECT \"Group\", COUNT(*), MIN(No) FROM Big GROUP BY \"Group\"");
  ASSERT_EQ(o.execute, 0);
  ASSERT_EQ(o.rows.size(), 100u);
  EXPECT_EQ(o.rows[0], "0|1000|100");
  EXPECT_EQ(o.rows[99], "99|1000|99");
}

TEST_F(ExecBig, KeyRangeVisitsOnlyTheRange) {
  isam_.ResetVisited();
  ExeOutcome o =
      RunSql(session_, "SELECT COUNT(*), SUM(No) FROM Big WHERE No >= 50001 AND No < 50101");
  ASSERT_EQ(o.execute, 0);
  EXPECT_EQ(o.rows, (std::vector<std::string>{"100|5005050"}));
  EXPECT_LE(isam_.TotalVisited(), 102u);

  isam_.ResetVisited();
  o = RunSql(session_, "SELECT No FROM Big WHERE No > 99990 ORDER BY No DESC");
  ASSERT_EQ(o.rows.size(), 10u);
  EXPECT_EQ(o.rows.front(), "100000");
  EXPECT_LE(isam_.TotalVisited(), 2u * 10u + 2u);  // the scan and the bookmark jumps
}

// ---- an UPDATE that moves keys ------------------------------------------------------

// An ISAM whose scans meet a record again after it was written with a new
// key during the scan, as a live scan in key order does: wraps the double.
struct LiveScan {
  static inline const IsamOps* inner = nullptr;
  static inline bool scanning = false;
  static inline std::deque<std::uint32_t> moved;

  static IsamMsg Rewind(IsamTable* t) {
    scanning = true;
    moved.clear();
    return inner->rewind(t);
  }
  static IsamMsg Next(IsamTable* t) {
    const IsamMsg rc = inner->next_record(t);
    if (rc != ISAM_ERR_NO_DATA || moved.empty()) {
      if (rc == ISAM_ERR_NO_DATA) scanning = false;
      return rc;
    }
    const std::uint32_t again = moved.front();
    moved.pop_front();
    return inner->goto_bookmark(t, again);
  }
  static IsamMsg Write(IsamTable* t) {
    std::uint32_t bookmark = 0;
    const bool modify = inner->get_bookmark(t, &bookmark) == ISAM_OK;
    const IsamMsg rc = inner->write_record(t);
    if (rc == ISAM_OK && modify && scanning) moved.push_back(bookmark);
    return rc;
  }
};

TEST_F(ExecBig, UpdateOfKeyValuesVisitsEachRowOnce) {
  const IsamOps inner = ISAM_Ops();
  IsamOps ops = inner;
  LiveScan::inner = &inner;
  ops.rewind = &LiveScan::Rewind;
  ops.next_record = &LiveScan::Next;
  ops.write_record = &LiveScan::Write;
  const IsamOps* previous = ISAM_SetOps(&ops);

  // Every changed record still passes the WHERE, so a scan that meets it
  // again would change it again (and again).
  ExeOutcome o =
      RunSql(session_, "UPDATE Big SET No = No + 200000, Amount = Amount + 1 WHERE Amount < 250");
  EXPECT_EQ(o.execute, 0);
  EXPECT_EQ(o.rowCount, 999);
  ISAM_SetOps(previous);

  o = RunSql(session_, "SELECT COUNT(*), MIN(No), MAX(No), SUM(Amount) FROM Big");
  EXPECT_EQ(o.rows, (std::vector<std::string>{"100000|1000|200999|1250013499.00000"}));
  o = RunSql(session_, "SELECT No, Amount FROM Big WHERE No = 200001 OR No = 200999");
  EXPECT_EQ(o.rows, (std::vector<std::string>{"200001|1.25000", "200999|250.75000"}));
}

}  // namespace
