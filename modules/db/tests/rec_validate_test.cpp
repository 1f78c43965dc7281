// Tests of VALIDATE: a sum FlowField entered by the user becomes a
// correction record of its source (after which the FlowField calculates to
// the entered value), the formula's rules, and the default trigger hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "db/flowfield.h"
#include "db/formula_type.h"
#include "db/rec_validate.h"
#include "support/memtable_filter.h"
#include "support/memtable_sums.h"
#include "write_fixture.h"

namespace dbtest {
namespace {

using namespace rt;

// The formula texts in BuildAccounts spell out 50401 and the field numbers, so these constants and
// the texts must change together.
constexpr i32 kLedger = 50401, kAccounts = 50400;
constexpr u32 kEntryNo = 1, kAccount = 2, kAmount = 3;
constexpr u32 kAccountNo = 1, kBalance = 2, kCredit = 3, kEntries = 4, kFlat = 5;

const TD* g_ledger = nullptr;
// Stands in for the lookup of a formula's source table. It knows the ledger alone and gives null
// for other numbers.
const TD* byNumber(u32 n) { return n == static_cast<u32>(kLedger) ? g_ledger : nullptr; }

// The second key, by Account with Amount as its sum field, fits the formulas, which add up Amount
// for one account.
TD* BuildLedger() {
  return DB_TDBuild(
      kLedger, nullptr,
      {TDName("Ledger"), TDField(kEntryNo, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Entry No."),
       TDField(kAccount, TYP_CODE), TDText(DB_PROP_FIELDNAME, "Account"), TDInt(DB_PROP_LENGTH, 10),
       TDField(kAmount, TYP_DECIMAL), TDText(DB_PROP_FIELDNAME, "Amount"),
       TDFields(DB_PROP_KEYFIELDS, {kEntryNo}), TDFields(DB_PROP_KEYFIELDS, {kAccount}),
       TDFields(DB_PROP_SUMINDEXFIELDS, {kAmount}), TDCompile()});
}

// One field for each case of VALIDATE: a sum, a sum with reversed sign, a count, which cannot be
// entered, and a normal Decimal without a formula.
TD* BuildAccounts() {
  const TDItem flow = TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD);
  return DB_TDBuild(kAccounts, nullptr,
                    {TDName("Accounts"),
                     TDField(kAccountNo, TYP_CODE),
                     TDText(DB_PROP_FIELDNAME, "No."),
                     TDInt(DB_PROP_LENGTH, 10),
                     TDField(kBalance, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Balance"),
                     flow,
                     TDText(DB_PROP_CALCFORMULA, "Sum(#50401.#3 WHERE(#2=FIELD(#1)))"),
                     TDField(kCredit, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Credit"),
                     flow,
                     TDText(DB_PROP_CALCFORMULA, "-Sum(#50401.#3 WHERE(#2=FIELD(#1)))"),
                     TDField(kEntries, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Entries"),
                     flow,
                     TDText(DB_PROP_CALCFORMULA, "Count(#50401 WHERE(#2=FIELD(#1)))"),
                     TDField(kFlat, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Flat"),
                     TDFields(DB_PROP_KEYFIELDS, {kAccountNo}),
                     TDCompile()});
}

class ValidateTest : public WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    fakeServer().rights[0] = fakeServer().rights[1] = DB_RIGHTS_ALL;
    // The order matters: the formulas built by BuildAccounts name table 50401, and byNumber can
    // answer for it only once g_ledger is set.
    DB_FormulaHooks.tableByNumber = byNumber;
    g_ledger = BuildLedger();
    chain_->define(kLedger, g_ledger);
    chain_->define(kAccounts, BuildAccounts());
    ledger_ = Open(kLedger);
    accounts_ = Open(kAccounts);
    MemTableApplyFilters(MemTableOf(ledger_));
    MemTableApplyFilters(MemTableOf(accounts_));
    MemTableAddSums(MemTableOf(ledger_));
    // A1: entries 1 (10) and 4 (15); A2: entry 7 (5).
    for (auto [no, account, amount] : {std::tuple{1, "A1", 10}, {4, "A1", 15}, {7, "A2", 5}})
      AddEntry(no, account, amount);
    // A3 gets no ledger entries, so its balance starts at zero and its first correction has
    // nothing to build on.
    for (const char* a : {"A1", "A2", "A3"}) {
      RecBuf* b = DB_RecBufAlloc(accounts_);
      Set(accounts_, b, kAccountNo, a);
      MemTableOf(accounts_)->insert(DB_RecBufData(b));
      DB_RecBufFree(b);
    }
  }
  // The lookup hook is global, so it is taken back here. Both records are closed while the base
  // fixture is still up.
  void TearDown() override {
    DB_FormulaHooks.tableByNumber = nullptr;
    DB_RecClose(accounts_);
    DB_RecClose(ledger_);
    WriteTest::TearDown();
  }

  // Goes straight into the in-memory table, so the starting entries do not themselves depend on
  // the code under test.
  void AddEntry(i32 no, const char* account, i32 amount) {
    RecBuf* b = DB_RecBufAlloc(ledger_);
    DB_RecSetField(ledger_, b, DB_RecField(ledger_, kEntryNo), TYP_INTEGER, &no, 4, 0);
    Set(ledger_, b, kAccount, account);
    Decimal d;
    DEC_FromInt(&d, amount);
    DB_RecSetField(ledger_, b, DB_RecField(ledger_, kAmount), TYP_DECIMAL, &d, 12, 0);
    MemTableOf(ledger_)->insert(DB_RecBufData(b));
    DB_RecBufFree(b);
  }

  // Takes the offset from the accounts table, so it must not be used on a ledger buffer. The
  // pointer leads into the buffer and ends with it.
  Decimal* At(RecBuf* b, u32 field) {
    return reinterpret_cast<Decimal*>(DB_RecBufData(b) + DB_RecField(accounts_, field)->offset);
  }

  // VALIDATE of `field` of the account with the value entered; the code
  // raised, the FlowField calculated afterwards, the ledger's size.
  struct Outcome {
    ErrorCode raised;
    i32 after;
    size_t entries;
  };
  Outcome Enter(const char* account, u32 field, i32 value) {
    RecBuf* b = DB_RecBufAlloc(accounts_);
    Set(accounts_, b, kAccountNo, account);
    EXPECT_EQ(DB_RecFind(accounts_, b, "="), '=');
    // Written after the find, which fills the buffer from the stored record and would otherwise
    // replace the entered value.
    DEC_FromInt(At(b, field), value);
    const ErrorCode raised = rttest::raisedBy([&] {
      DB_TxnBegin();
      DB_RecValidate(accounts_, b, nullptr, field, 1);
      DB_TxnEnd(1);
    });
    const FieldDesc* f = DB_RecField(accounts_, field);
    // Calculates the FlowField anew over the entered value, so a match with that value proves that
    // the ledger itself now adds up to it. A normal field just keeps what was entered.
    if (f->flags & DB_FIELD_FLOWFIELD) DB_RecCalcField(accounts_, b, f, 0);
    const Outcome o{raised, DEC_ToInt(At(b, field)), MemTableOf(ledger_)->records.size()};
    DB_RecBufFree(b);
    return o;
  }

  // The ledger's last entry: {no, account, amount}.
  std::tuple<i32, std::string, i32> Last() {
    RecBuf* b = DB_RecBufAlloc(ledger_);
    EXPECT_EQ(DB_RecFind(ledger_, b, "+"), '+');
    i32 no = 0;
    // Copied out byte by byte, so the value's place in the record need not be aligned for an i32.
    std::memcpy(&no, DB_RecBufData(b) + DB_RecField(ledger_, kEntryNo)->offset, 4);
    // A Code value in memory: its length byte, then the text.
    const std::string account = reinterpret_cast<const char*>(
        DB_RecBufData(b) + DB_RecField(ledger_, kAccount)->offset + 1);
    Decimal d;
    std::memcpy(&d, DB_RecBufData(b) + DB_RecField(ledger_, kAmount)->offset, 12);
    DB_RecBufFree(b);
    return {no, account, DEC_ToInt(&d)};
  }

  Rec* ledger_ = nullptr;
  Rec* accounts_ = nullptr;
};

TEST_F(ValidateTest, AnEnteredSumBecomesACorrectionRecordOfItsSource) {
  // The cases run on one ledger and build on each other, so their order matters: entries grow from
  // 3 to 6 and numbers from 7 to 10.
  struct Case {
    const char* account;
    u32 field;
    i32 value;
    size_t entries;                          // in the ledger afterwards
    // The amount is the difference that the source lacks. For A1, 10 - 25 gives -15. For A2's
    // reversed Credit to show 10, the ledger sum must go from 5 to -10, which is -15 again.
    std::tuple<i32, std::string, i32> last;  // the ledger's last entry
  } cases[] = {
      {"A1", kBalance, 25, 3, {7, "A2", 5}},    // the value it has: nothing entered
      {"A1", kBalance, 10, 4, {8, "A1", -15}},  // 10 instead of 25
      {"A2", kCredit, 10, 5, {9, "A2", -15}},   // reversed: -5 becomes 10
      {"A3", kBalance, 4, 6, {10, "A3", 4}},    // no entries yet
  };
  for (const Case& c : cases) {
    const Outcome o = Enter(c.account, c.field, c.value);
    EXPECT_EQ(o.raised, 0u) << c.account;
    EXPECT_EQ(o.after, c.value) << c.account;
    EXPECT_EQ(o.entries, c.entries) << c.account;
    EXPECT_EQ(Last(), c.last) << c.account;
  }
}

TEST_F(ValidateTest, OnlyADecimalSumCanBeEntered) {
  EXPECT_EQ(Enter("A1", kEntries, 9).raised, DB_ERR_VALIDATE_NOT_SUM);
  // A normal field is only checked: nothing is entered.
  EXPECT_EQ(Enter("A1", kFlat, 9).raised, 0u);
  // Still the three entries from SetUp: neither the refused count nor the normal field added a
  // correction.
  EXPECT_EQ(MemTableOf(ledger_)->records.size(), 3u);
}

}  // namespace
}  // namespace dbtest
