// flowfield_test.cpp: FlowField calculation, CALCFIELDS and CALCSUMS over the
// in-memory table class: results against a brute-force pass over the same
// records, the paths of a sum, the methods' type rules and edge cases, and
// FlowField filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/flowfield.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/formula_type.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/rec_transfer.h"
#include "rec_fixture.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "support/memtable_filter.h"
#include "support/memtable_sums.h"
#include "types/dec.h"

namespace {

using namespace rt;
using dbtest::MemTable;
using dbtest::MemTableOf;

// Entries (kEntries): the source of the customers' FlowFields.
constexpr i32 kEntries = 50301;
// The CALCFORMULA strings in BuildCustomers repeat these numbers as literals (#2, #3, #4, #5), so
// renumbering a field here means changing the formulas too.
constexpr u32 kEntryNo = 1, kCustomer = 2, kDate = 3, kAmount = 4, kText = 5, kCost = 6;
// Customers (kCustomers): FlowFields over their entries.
constexpr i32 kCustomers = 50300;
// The three kBad fields have formulas whose method does not suit the field's type; calculating
// them must raise an error, so they stay out of the brute-force comparison.
constexpr u32 kNo = 1, kDateFilter = 2, kBalance = 3, kEntryCount = 4, kAny = 5, kLargest = 6,
              kLast = 7, kMean = 8, kCredit = 9, kBadExist = 10, kBadCount = 11, kSmallest = 12,
              kBadSum = 13;

// Read by byNumber through DB_FormulaHooks.tableByNumber; it has to point at the entries'
// description before the customers' formulas, which name table 50301, are built.
const TD* g_entries = nullptr;
const TD* byNumber(u32 no) { return no == static_cast<u32>(kEntries) ? g_entries : nullptr; }

// Declares three keys: 0 is {Entry No.}, 1 is {Customer, Date} and 2 is {Amount}. The SumIndex
// list belongs to the key listed just before it, so Amount can be totalled from key 1 while Cost
// is in no SumIndex; the path test depends on that difference.
TD* BuildEntries() {
  return DB_TDBuild(kEntries, nullptr,
                    {TDName("Entries"),
                     TDField(kEntryNo, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Entry No."),
                     TDField(kCustomer, TYP_CODE),
                     TDText(DB_PROP_FIELDNAME, "Customer"),
                     TDInt(DB_PROP_LENGTH, 10),
                     TDField(kDate, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Date"),
                     TDField(kAmount, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Amount"),
                     TDField(kText, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "Description"),
                     TDInt(DB_PROP_LENGTH, 50),
                     TDField(kCost, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Cost"),
                     TDFields(DB_PROP_KEYFIELDS, {kEntryNo}),
                     TDFields(DB_PROP_KEYFIELDS, {kCustomer, kDate}),
                     TDFields(DB_PROP_SUMINDEXFIELDS, {kAmount}),
                     TDFields(DB_PROP_KEYFIELDS, {kAmount}),
                     TDCompile()});
}

// The WHERE list of the customer's own entries.
#define OF_CUSTOMER " WHERE(#2=FIELD(#1)))"

// Properties apply to the TDField they follow. Balance is the one formula that also ties Date to
// the customer's Date Filter, so a FlowFilter changes Balance and leaves the other results as they
// were. The Lookup target holds 30 characters against 50 in its source, which the shorter-lookup
// test needs.
TD* BuildCustomers() {
  const TDItem flowField = TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD);
  return DB_TDBuild(kCustomers, nullptr,
                    {TDName("Customers"),
                     TDField(kNo, TYP_CODE),
                     TDText(DB_PROP_FIELDNAME, "No."),
                     TDInt(DB_PROP_LENGTH, 10),
                     TDField(kDateFilter, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Date Filter"),
                     TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFILTER),
                     TDField(kBalance, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Balance"),
                     flowField,
                     TDText(DB_PROP_CALCFORMULA, "Sum(#50301.#4 WHERE(#2=FIELD(#1),#3=FIELD(#2)))"),
                     TDField(kEntryCount, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Entries"),
                     flowField,
                     TDText(DB_PROP_CALCFORMULA, "Count(#50301" OF_CUSTOMER),
                     TDField(kAny, TYP_BOOLEAN),
                     TDText(DB_PROP_FIELDNAME, "Any"),
                     flowField,
                     TDText(DB_PROP_CALCFORMULA, "Exist(#50301" OF_CUSTOMER),
                     TDField(kLargest, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Largest"),
                     flowField,
                     TDText(DB_PROP_CALCFORMULA, "Max(#50301.#4" OF_CUSTOMER),
                     TDField(kLast, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "First Text"),
                     TDInt(DB_PROP_LENGTH, 30),
                     flowField,
                     TDText(DB_PROP_CALCFORMULA, "Lookup(#50301.#5" OF_CUSTOMER),
                     TDField(kMean, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Mean"),
                     flowField,
                     TDText(DB_PROP_CALCFORMULA, "Average(#50301.#4" OF_CUSTOMER),
                     TDField(kCredit, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Credit"),
                     flowField,
                     TDText(DB_PROP_CALCFORMULA, "-Sum(#50301.#4" OF_CUSTOMER),
                     TDField(kBadExist, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Bad Exist"),
                     flowField,
                     TDText(DB_PROP_CALCFORMULA, "Exist(#50301" OF_CUSTOMER),
                     TDField(kBadCount, TYP_BOOLEAN),
                     TDText(DB_PROP_FIELDNAME, "Bad Count"),
                     flowField,
                     TDText(DB_PROP_CALCFORMULA, "Count(#50301" OF_CUSTOMER),
                     TDField(kSmallest, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Smallest"),
                     flowField,
                     TDText(DB_PROP_CALCFORMULA, "Min(#50301.#4" OF_CUSTOMER),
                     TDField(kBadSum, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Bad Sum"),
                     flowField,
                     TDText(DB_PROP_CALCFORMULA, "Sum(#50301.#4" OF_CUSTOMER),
                     TDFields(DB_PROP_KEYFIELDS, {kNo}),
                     TDCompile()});
}

// Plain copy of an entry for the brute-force side. Amounts and costs are whole numbers, so totals
// in i64 are exact.
struct Entry {
  i32 no;
  std::string customer;
  i32 date;
  i32 amount;
  std::string text;
  i32 cost;
};

Decimal Dec(i64 v) {
  Decimal d;
  DEC_FromInt64(&d, v);
  return d;
}

// Keeps the same entries twice: as records in the in-memory table, which the code under test
// reads, and as plain structs in all_, from which the tests work out what to expect. AddEntry
// writes both, so a record added by another route would make the two sides disagree.
class FlowTest : public dbtest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    dbtest::fakeServer().rights[0] = DB_RIGHTS_ALL;
    // The log outlives a single test, so lines from an earlier one would otherwise be found here.
    dbtest::MemTableSumsLog().clear();
    // The hook and g_entries are in place before BuildCustomers runs, since its formulas refer to
    // the entries table by number.
    DB_FormulaHooks.tableByNumber = byNumber;
    entriesTD_ = BuildEntries();
    g_entries = entriesTD_;
    customersTD_ = BuildCustomers();
    chain_->define(kEntries, entriesTD_);
    chain_->define(kCustomers, customersTD_);
    entries_ = Open(kEntries);
    customers_ = Open(kCustomers);
    MemTableApplyFilters(MemTableOf(entries_));
    MemTableApplyFilters(MemTableOf(customers_));
    dbtest::MemTableAddSums(MemTableOf(entries_));
    // Customers C1..C4 have entries, C5 none; a generator fixes the rest.
    u32 seed = 7;
    // A linear congruential step in wrapping 32-bit arithmetic, giving the same data on every run.
    // The low 8 bits are dropped because they repeat with a short period. From seed 7 the first
    // step gives 3429651764, shifted 13397077, and modulo 4 that is 1, so entry 1 belongs to C2.
    auto next = [&seed](u32 n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % n;
    };
    for (i32 i = 1; i <= 120; i++) {
      // Braced initializers are evaluated from left to right, which fixes the order of the draws:
      // customer, date, amount, cost. Dates run from 1 to 30 and amounts from -50 to 149, so
      // minima, maxima and totals meet negative values as well.
      Entry e{i,
              "C" + std::to_string(1 + next(4)),
              static_cast<i32>(1 + next(30)),
              static_cast<i32>(next(200)) - 50,
              "Entry " + std::to_string(i),
              static_cast<i32>(next(40))};
      AddEntry(e);
    }
    for (const char* c : {"C1", "C2", "C3", "C4", "C5"}) AddCustomer(c);
  }
  void TearDown() override {
    // The hook is global, so it is cleared here rather than left pointing into this test's data.
    DB_FormulaHooks.tableByNumber = nullptr;
    g_entries = nullptr;
    RecTest::TearDown();
  }

  // `type` and `n` describe the value handed in, not the field: Code fields are filled from
  // TYP_TEXT with a length that counts the terminating zero.
  void SetField(Rec* rec, RecBuf* b, u32 field, TypeCode type, const void* v, i32 n) {
    DB_RecSetField(rec, b, DB_RecField(rec, field), type, v, n, 0);
  }
  void AddEntry(const Entry& e) {
    RecBuf* b = DB_RecBufAlloc(entries_);
    SetField(entries_, b, kEntryNo, TYP_INTEGER, &e.no, 4);
    SetField(entries_, b, kCustomer, TYP_TEXT, e.customer.c_str(),
             static_cast<i32>(e.customer.size() + 1));
    SetField(entries_, b, kDate, TYP_INTEGER, &e.date, 4);
    Decimal a = Dec(e.amount), c = Dec(e.cost);
    SetField(entries_, b, kAmount, TYP_DECIMAL, &a, 12);
    SetField(entries_, b, kCost, TYP_DECIMAL, &c, 12);
    SetField(entries_, b, kText, TYP_TEXT, e.text.c_str(), static_cast<i32>(e.text.size() + 1));
    // Goes straight into the in-memory table, past the record functions.
    MemTableOf(entries_)->insert(DB_RecBufData(b));
    DB_RecBufFree(b);
    all_.push_back(e);
  }
  void AddCustomer(const char* no) {
    RecBuf* b = DB_RecBufAlloc(customers_);
    SetField(customers_, b, kNo, TYP_TEXT, no, static_cast<i32>(std::strlen(no) + 1));
    MemTableOf(customers_)->insert(DB_RecBufData(b));
    DB_RecBufFree(b);
  }
  // A buffer positioned on the customer.
  RecBuf* Customer(const char* no) {
    RecBuf* b = DB_RecBufAlloc(customers_);
    SetField(customers_, b, kNo, TYP_TEXT, no, static_cast<i32>(std::strlen(no) + 1));
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a buffer.
    EXPECT_EQ(DB_RecFind(customers_, b, "="), '=');
    return b;
  }
  const u8* At(Rec* rec, RecBuf* b, u32 field) {
    return DB_RecBufData(b) + DB_RecField(rec, field)->offset;
  }
  Decimal DecAt(Rec* rec, RecBuf* b, u32 field) {
    Decimal d;
    // Copied out because a field's offset in the record promises no alignment for a Decimal.
    std::memcpy(&d, At(rec, b, field), sizeof d);
    return d;
  }
  i32 IntAt(Rec* rec, RecBuf* b, u32 field) {
    i32 v;
    std::memcpy(&v, At(rec, b, field), 4);
    return v;
  }
  // The entries of a customer within the dates.
  std::vector<Entry> Of(const std::string& c, i32 from = 0, i32 to = 1000) const {
    std::vector<Entry> out;
    // Both ends are inclusive, and the defaults 0 and 1000 take in every generated date. The
    // result keeps the order of insertion, which need not be key order.
    for (const Entry& e : all_)
      if (e.customer == c && e.date >= from && e.date <= to) out.push_back(e);
    return out;
  }
  static i64 Sum(const std::vector<Entry>& es, bool cost = false) {
    i64 s = 0;
    for (const Entry& e : es) s += cost ? e.cost : e.amount;
    return s;
  }
  // Compares numeric values, not bytes.
  static bool Same(const Decimal& a, const Decimal& b) { return DEC_Compare(&a, &b) == 0; }

  TD* entriesTD_ = nullptr;
  TD* customersTD_ = nullptr;
  Rec* entries_ = nullptr;
  Rec* customers_ = nullptr;
  std::vector<Entry> all_;
};

// Every method over every customer equals a brute-force pass over the same
// entries, with and without a FlowFilter on the customer.
TEST_F(FlowTest, FlowFieldsEqualABruteForcePassOverTheSameRecords) {
  // The fields whose type suits their method; a kBad field in this list would raise an error
  // instead of giving a result.
  const u32 all[] = {kBalance, kEntryCount, kAny, kLargest, kSmallest, kLast, kMean, kCredit};
  for (const char* c : {"C1", "C2", "C3", "C4", "C5"}) {
    for (bool dated : {false, true}) {
      // Drops the date filter of the previous round, so that the undated case really has none.
      DB_FltResetAll(customers_);
      if (dated) DB_FltSet(customers_, kDateFilter, "10..20");
      RecBuf* b = Customer(c);
      ASSERT_EQ(DB_RecCalcFields(customers_, b, all, 0), 1u);
      // `window` serves Balance alone; the other formulas have no date condition and are checked
      // against all of the customer's entries.
      const std::vector<Entry> es = Of(c), window = dated ? Of(c, 10, 20) : es;
      SCOPED_TRACE(std::string(c) + (dated ? " 10..20" : ""));
      EXPECT_TRUE(Same(DecAt(customers_, b, kBalance), Dec(Sum(window))));
      EXPECT_TRUE(Same(DecAt(customers_, b, kCredit), Dec(-Sum(es))));
      EXPECT_EQ(IntAt(customers_, b, kEntryCount), static_cast<i32>(es.size()));
      EXPECT_EQ(IntAt(customers_, b, kAny), es.empty() ? 0 : 1);
      // Zero is also the expected result for C5, whose loop below never runs.
      i64 lo = 0, hi = 0;
      // The first entry under the key the filter chooses ({Customer, Date}).
      const Entry* first = nullptr;
      for (const Entry& e : es) {
        // The address test recognises the first entry, which must replace the initial 0 even when
        // all amounts lie on one side of it.
        if (&e == &es.front() || e.amount < lo) lo = e.amount;
        if (&e == &es.front() || e.amount > hi) hi = e.amount;
        // Entries of equal date are ordered by their number, as the primary key decides between
        // equal values of {Customer, Date}. With dates 5, 3, 3 on entries 1, 2, 3 the Lookup takes
        // entry 2.
        if (!first || e.date < first->date || (e.date == first->date && e.no < first->no))
          first = &e;
      }
      EXPECT_TRUE(Same(DecAt(customers_, b, kLargest), Dec(hi)));
      EXPECT_TRUE(Same(DecAt(customers_, b, kSmallest), Dec(lo)));
      EXPECT_STREQ(reinterpret_cast<const char*>(At(customers_, b, kLast)),
                   first ? first->text.c_str() : "");
      Decimal mean = Dec(Sum(es));
      // Without entries the mean stays 0 and nothing is divided by zero. Otherwise DEC_Divide
      // makes the quotient, so no rounding of the test's own comes in.
      if (!es.empty()) {
        Decimal n = Dec(static_cast<i64>(es.size()));
        DEC_Divide(&mean, &n);
      }
      EXPECT_TRUE(Same(DecAt(customers_, b, kMean), mean));
    }
  }
  // The balance used the SumIndex of {Customer, Date}: position 0 of key 1.
  EXPECT_NE(std::find(dbtest::MemTableSumsLog().begin(), dbtest::MemTableSumsLog().end(),
                      "calcsums key=1 mask=1"),
            dbtest::MemTableSumsLog().end());
}

// Empty source sets, the type rules of Exist, Count and Sum targets, and a
// Lookup into a shorter field.
TEST_F(FlowTest, EmptySetsTypeRulesAndShorterLookups) {
  RecBuf* b = Customer("C5");
  // Left-over bytes in the FlowFields must not survive an empty calculation.
  for (u32 f : {kCredit, kMean, kLargest})
    std::memset(DB_RecBufData(b) + DB_RecField(customers_, f)->offset, 0xAB, 12);
  ASSERT_EQ(DB_RecCalcFields(customers_, b, {kCredit, kMean, kLargest}, 0), 1u);
  const u8 zero[12] = {};
  // A byte comparison, so a single 0xAB left anywhere in the 12 bytes shows up.
  for (u32 f : {kCredit, kMean, kLargest})
    EXPECT_EQ(std::memcmp(At(customers_, b, f), zero, 12), 0) << "field " << f;

  struct Case {
    u32 field;
    ErrorCode code;
  };
  // The first three have a target type that does not suit the method; the last is a FlowFilter,
  // which has no formula to calculate.
  const Case cases[] = {{kBadExist, DB_ERR_EXIST_NOT_BOOLEAN},
                        {kBadCount, DB_ERR_COUNT_NOT_INTEGER},
                        {kBadSum, DB_ERR_SUM_NOT_DECIMAL},
                        {kDateFilter, DB_ERR_NOT_FLOWFIELD}};
  RecBuf* c1 = Customer("C1");
  for (const Case& c : cases)
    EXPECT_EQ(rttest::raisedBy([&] { DB_RecCalcFields(customers_, c1, {c.field}, 0); }), c.code)
        << "field " << c.field;

  // Text 50 into Text 30: 30 characters fit, 31 do not.
  AddCustomer("C6");
  AddEntry({500, "C6", 1, 1, std::string(30, 'x'), 0});
  RecBuf* c6 = Customer("C6");
  ASSERT_EQ(DB_RecCalcFields(customers_, c6, {kLast}, 0), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(At(customers_, c6, kLast))),
            std::string(30, 'x'));
  // Date 0 sorts before date 1 of entry 500, so the Lookup now meets this 31-character text first
  // although it was inserted later.
  AddEntry({499, "C6", 0, 1, std::string(31, 'y'), 0});
  EXPECT_EQ(rttest::raisedBy([&] { DB_RecCalcFields(customers_, c6, {kLast}, 0); }),
            DB_ERR_TRANSFER_SIZE);
}

// CALCFIELDS asks for the read right only when there is something to do; a
// damaged formula is refused.
TEST_F(FlowTest, RightsAndDamagedFormulas) {
  RecBuf* b = Customer("C1");
  // A second table on the same description, so the customer's buffer `b` fits both; it differs in
  // granting no permissions.
  chain_->define(kCustomers + 10, customersTD_, dbtest::MemTableOptions{.permissions = 0});
  Rec* noRights = Open(kCustomers + 10);
  // An empty field list succeeds without the read right, which the next call, with one field, is
  // refused for.
  EXPECT_EQ(DB_RecCalcFields(noRights, b, std::span<const u32>(), 0), 1u);
  EXPECT_EQ(rttest::raisedBy([&] { DB_RecCalcFields(noRights, b, {kBalance}, 0); }),
            DB_ERR_NO_READ);

  const FieldDesc* f = DB_RecField(customers_, kEntryCount);
  u8* formula = TAG_EntryData(TAG_Find(DB_FieldProps(f), DB_PROP_CALCFORMULA));
  // The method is the little-endian word at byte 8 of the compiled formula. It is saved because
  // the patch below changes the description itself, not a copy, and the original goes back at the
  // end.
  const u32 method = RT_LoadLE32(formula + 8);
  RT_StoreLE32(formula + 8, 9);
  EXPECT_EQ(rttest::raisedBy([&] { DB_RecCalcFields(customers_, b, {kEntryCount}, 0); }),
            DB_ERR_CALCFORMULA_DAMAGED);
  RT_StoreLE32(formula + 8, method);
}

// Which path a CALCSUMS takes, and that each gives the brute-force total.
TEST_F(FlowTest, CalcSumsTakesThePathTheFiltersAllow) {
  // The log names a summed field as size@offset: 12 bytes of Decimal at the field's place in the
  // record.
  const i32 costAt = DB_RecField(entries_, kCost)->offset;
  struct Case {
    const char* what;
    u32 field;
    const char* customer;  // filter on Customer
    const char* text;      // filter on Description, or null
    bool calcSums, sumRecords;
    std::string log;  // "" for the client scan
  };
  // One value on Customer lets key 1 answer for Amount from its SumIndex. Cost, a pattern on the
  // key or a filter on Description needs the records themselves and goes to SumRecords. When the
  // slot a path needs is missing the client scans instead: Amount without CalcSums does not fall
  // back to SumRecords, though that slot is there.
  const Case cases[] = {
      {"SumIndex", kAmount, "C2", nullptr, true, true, "calcsums key=1 mask=1"},
      {"not in the SumIndex", kCost, "C2", nullptr, true, true,
       "sumrecords key=1 segments=12@" + std::to_string(costAt)},
      {"pattern on the key", kAmount, "C*", nullptr, true, true,
       "sumrecords key=1 segments=12@" + std::to_string(DB_RecField(entries_, kAmount)->offset)},
      {"plain filter", kAmount, "C2", "Entry 1*", true, true,
       "sumrecords key=1 segments=12@" + std::to_string(DB_RecField(entries_, kAmount)->offset)},
      {"no CalcSums slot", kAmount, "C2", nullptr, false, true, ""},
      {"no SumRecords slot", kCost, "C2", nullptr, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dbtest::MemTableAddSums(MemTableOf(entries_), c.calcSums, c.sumRecords);
    // Emptied for each case, since the whole log is compared at the end.
    dbtest::MemTableSumsLog().clear();
    Rec* rec = Open(kEntries);
    DB_RecSetCurrentKey(rec, {kCustomer, kDate});
    DB_FltSet(rec, kCustomer, c.customer);
    if (c.text) DB_FltSet(rec, kText, c.text);
    RecBuf* b = DB_RecBufAlloc(rec);
    u32 nonZero = 0;
    const u32 fields[] = {c.field};
    // The same fields and the same handle serve as source and target, so the total lands in the
    // buffer's own copy of the summed field.
    ASSERT_EQ(DB_RecCalcSums(rec, fields, b, fields, rec, 1, &nonZero), 1u);
    i64 expected = 0;
    for (const Entry& e : all_) {
      // "C*" takes in every customer, as all their numbers start with C.
      const bool customer = c.customer[1] == '*' || e.customer == c.customer;
      // The prefix test stands for "Entry 1*": entries 1, 10 to 19 and 100 to 120.
      const bool text = !c.text || e.text.compare(0, 7, "Entry 1") == 0;
      if (customer && text) expected += c.field == kCost ? e.cost : e.amount;
    }
    EXPECT_TRUE(Same(DecAt(rec, b, c.field), Dec(expected)));
    // With one field summed this is 1 for a total other than zero, and 0 for a zero total.
    EXPECT_EQ(nonZero, expected != 0 ? 1u : 0u);
    const std::vector<std::string> expectedLog =
        c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log};
    EXPECT_EQ(dbtest::MemTableSumsLog(), expectedLog);
  }
}

TEST_F(FlowTest, CalcSumsTakesFortyFieldsAndRefusesMore) {
  Rec* rec = Open(kEntries);
  RecBuf* b = DB_RecBufAlloc(rec);
  // Repeats one field, so the limit applies to the length of the list and not to distinct fields.
  const std::vector<u32> forty(DB_CALCSUMS_MAX, kAmount), more(DB_CALCSUMS_MAX + 1, kAmount);
  EXPECT_EQ(DB_RecCalcSumsFront(rec, b, forty, 1), 1u);
  EXPECT_TRUE(Same(DecAt(rec, b, kAmount), Dec(Sum(all_))));
  EXPECT_EQ(rttest::raisedBy([&] { DB_RecCalcSumsFront(rec, b, more, 1); }), DB_ERR_SUMS_MANY);
  // An empty list gives 0 here, whereas DB_RecCalcFields answers 1 to one.
  EXPECT_EQ(DB_RecCalcSumsFront(rec, b, std::span<const u32>(), 1), 0u);
  struct Case {
    u32 field;
    ErrorCode code;
  };
  for (const Case& c : {Case{kDate, DB_ERR_SUM_NOT_DECIMAL}, Case{99, DB_ERR_NO_FIELD}})
    EXPECT_EQ(rttest::raisedBy([&] { DB_RecCalcSumsFront(rec, b, {c.field}, 1); }), c.code);
}

// Filters on FlowFields: FIND, NEXT and COUNT test the calculated values.
TEST_F(FlowTest, FlowFieldFiltersSelectByTheCalculatedValues) {
  // Fetched before the filter is set: C5 has a balance of 0, so a find under ">100" would not
  // reach it.
  RecBuf* c5 = Customer("C5");
  const Decimal hundred = Dec(100);
  DB_FltSet(customers_, kBalance, ">%1", {&hundred});
  std::vector<std::string> expected;
  for (const char* c : {"C1", "C2", "C3", "C4", "C5"})
    if (Sum(Of(c)) > 100) expected.push_back(c);
  // Keeps the comparison below from passing on two empty lists.
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> seen;
  RecBuf* b = DB_RecBufAlloc(customers_);
  // Lets the search end with a result of 0, which stops the loop, instead of raising the error.
  DB_Catch({DB_ERR_NOT_FOUND});
  // The + 1 in the body steps over the prefix byte that a Code value has before its text.
  for (bool more = DB_RecFind(customers_, b, "-") != 0; more;
       more = DB_RecNext(customers_, b, 1) != 0)
    seen.push_back(reinterpret_cast<const char*>(At(customers_, b, kNo)) + 1);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(DB_RecCount(customers_), expected.size());
  // One field alone, and a Count filter that leaves the customer without
  // entries.
  EXPECT_EQ(DB_FltRecordMatches(customers_, c5, kBalance), 0u);
  // The Balance filter would otherwise still hold and shut out C5, the one customer the Count
  // filter is meant to find.
  DB_FltResetAll(customers_);
  DB_FltSet(customers_, kEntryCount, "0");
  EXPECT_EQ(DB_RecCount(customers_), 1u);
}

}  // namespace
