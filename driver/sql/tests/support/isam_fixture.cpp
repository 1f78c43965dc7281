// isam_fixture.cpp: the three related tables the engine's tests run on, and
// a large one-key table for volume tests.
#include "support/isam_double.h"

#include <string>

using namespace sql;

namespace isamtest {

// Fills the ISAM double with three small related tables, or with one generated table of a chosen
// size. Each table gets its fields first, then its keys, which name fields by zero-based position,
// then rows whose values follow the field order. SalesLine refers to the other two: its CustomerNo
// and ItemNo values all exist in Customer and Item, while customers 9000 and A100 have no lines.
void BuildFixture(IsamDouble& isam) {
  DoubleTable& customer = isam.AddTable("Customer", 18);
  customer.AddField("No", ISAM_TYPE_CODE, 20);
  customer.AddField("Name", ISAM_TYPE_STRING, 30);
  customer.AddField("City", ISAM_TYPE_STRING, 30);
  customer.AddField("CreditLimit", ISAM_TYPE_BCD);
  customer.AddField("Blocked", ISAM_TYPE_BOOL);
  customer.AddField("Kind", ISAM_TYPE_OPTION, 0, {" ", "Person", "Company"});
  customer.AddField("Created", ISAM_TYPE_DATE);
  customer.AddField("DateFilter", ISAM_TYPE_FILTER);
  customer.AddField("Picture", ISAM_TYPE_BITMAP);
  customer.primary_key = {0};
  customer.secondary_keys = {{2, 1}};  // City, Name
  customer.Insert(
      {"10000", "Lund Trading", "Aarhus", "5000", "0", "Company", "2001-03-15", "", "\x01\x02"});
  customer.Insert({"20000", "Berg & Co", "Odense", "0", "1", "Company", "1999-12-31", "", ""});
  customer.Insert({"30000", "Anna Holm", "Aarhus", "250.5", "0", "Person", "", "", ""});
  // The rows stand in character order; compared as numbers, 9000 would come first.
  customer.Insert({"9000", "Old Account", "", "", "0", " ", "2000-02-29", "", ""});
  customer.Insert(
      {"A100", "Nord Supply", "Kolding", "12000", "0", "Company", "2002-07-01", "", ""});

  DoubleTable& item = isam.AddTable("Item", 27);
  item.AddField("No", ISAM_TYPE_CODE, 20);
  item.AddField("Description", ISAM_TYPE_STRING, 50);
  item.AddField("UnitPrice", ISAM_TYPE_BCD);
  item.AddField("Inventory", ISAM_TYPE_S32);
  item.AddField("Blocked", ISAM_TYPE_BOOL);
  item.AddField("Notes", ISAM_TYPE_MEMO);
  item.primary_key = {0};
  item.Insert({"1000", "Bicycle", "4000", "12", "0", "Blue frame"});
  item.Insert({"1100", "Front Wheel", "250.75", "40", "0", ""});
  item.Insert({"1200", "Back Wheel", "260", "0", "0", ""});
  // The only item with negative stock, which needs the signed Inventory type.
  item.Insert({"70000", "Side Panel", "12.5", "-3", "1", ""});

  DoubleTable& line = isam.AddTable("SalesLine", 37);
  line.AddField("DocumentNo", ISAM_TYPE_CODE, 20);
  line.AddField("LineNo", ISAM_TYPE_S32);
  line.AddField("CustomerNo", ISAM_TYPE_CODE, 20);
  line.AddField("ItemNo", ISAM_TYPE_CODE, 20);
  line.AddField("Quantity", ISAM_TYPE_S32);
  line.AddField("Amount", ISAM_TYPE_BCD);
  line.AddField("ShipmentDate", ISAM_TYPE_DATE);
  line.AddField("ShipmentTime", ISAM_TYPE_TIME);
  line.AddField("Checksum", ISAM_TYPE_BINARY, 4);
  line.primary_key = {0, 1};
  // Positions 2 and 3 are CustomerNo and ItemNo, so the second of these keys orders by ItemNo
  // alone.
  line.secondary_keys = {{2, 3}, {3}};
  line.Insert({"S-1", "10000", "10000", "1000", "1", "4000", "2001-04-01", "08:30:00", "\x0A\xFF"});
  line.Insert({"S-1", "20000", "10000", "1100", "2", "501.5", "2001-04-01", "00:00:00", ""});
  line.Insert({"S-2", "10000", "20000", "1200", "4", "1040", "2001-05-10", "", ""});
  line.Insert({"S-3", "10000", "30000", "1000", "1", "4000", "", "17:45:10", ""});
  line.Insert({"S-3", "20000", "30000", "1100", "3", "752.25", "2001-06-02", "", ""});
  line.Insert({"S-4", "10000", "10000", "70000", "10", "125", "2002-01-15", "", ""});
}

DoubleTable& BuildBigTable(IsamDouble& isam, std::uint32_t rows) {
  DoubleTable& big = isam.AddTable("Big", 50000);
  big.AddField("No", ISAM_TYPE_S32);
  big.AddField("Name", ISAM_TYPE_STRING, 30);
  big.AddField("Group", ISAM_TYPE_S32);
  big.AddField("Amount", ISAM_TYPE_BCD);
  big.primary_key = {0};
  big.secondary_keys = {{2}};
  for (std::uint32_t i = 1; i <= rows; ++i) {
    std::vector<DoubleValue> v(4);
    // Row 1234 becomes No 1234, Name234, Group 34 and Amount 308.5. Groups repeat after 100 rows,
    // so the key on Group then holds duplicates; dividing by 4.0 keeps quarters, which binary
    // floating point holds exactly.
    v[0].i = i;
    v[1].s = "Name" + std::to_string(i % 1000);
    v[2].i = i % 100;
    v[3].d = i / 4.0;
    big.InsertValues(std::move(v));
  }
  return big;
}

}  // namespace isamtest
