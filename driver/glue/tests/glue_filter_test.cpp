// Tests of restrictions pushed down as field filters: the value texts, the
// filter each comparison sets (compared with what the runtime makes of the
// expected text), what is not pushed, FlowFilters and the combined length.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "db/flt.h"
#include "db/flt_store.h"
#include "glue/glue_write.h"
#include "support/glue_fixture.h"
#include "types/dt.h"

namespace gluetest {
namespace {

using namespace glue;

// These tests build a nine-field table and open it twice: table_ through the glue, and other_ as a
// plain record for reference. Restrict sends comparisons through GLUE_OpRestrict and Filter reads
// back the text the cursor's record then carries; Expected sets a hand-written text on other_ and
// reads that back, so both sides have passed through the runtime's own formatting. Two text
// functions, ISAM_ValueToFilterText and ISAM_RestrictionText, are also called directly. Date order
// and decimal separator are state outside the fixture, so TearDown puts them back before the base
// class ends.
constexpr i32 kProbe = 50400;
// Field numbers count from 1 and name the fields in the table definition and in the filter calls.
enum : u32 { kNo = 1, kName, kQty, kAmount, kDay, kBlocked, kAt, kStatus, kRange };
// Column numbers count from 0 and index the column list in SetUp, so each is one less than its
// field number: cQty is 2, kQty is 3. A field added to one enum must go at the same place in the
// other and in that list.
enum : u16 { cNo, cName, cQty, cAmount, cDay, cBlocked, cAt, cStatus, cRange };

TD* BuildProbe() {
  // The properties after a TDField belong to that field. Name is 250 long so that the
  // 230-character values of the length test fit, and Range is the one FlowFilter, the field whose
  // restrictions are taken over as text.
  return DB_TDBuild(kProbe, nullptr,
                    {TDName("Probe"),
                     TDField(kNo, TYP_CODE),
                     TDText(DB_PROP_FIELDNAME, "No."),
                     TDInt(DB_PROP_LENGTH, 20),
                     TDField(kName, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "Name"),
                     TDInt(DB_PROP_LENGTH, 250),
                     TDField(kQty, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Qty"),
                     TDField(kAmount, TYP_DECIMAL),
                     TDText(DB_PROP_FIELDNAME, "Amount"),
                     TDField(kDay, TYP_DATE),
                     TDText(DB_PROP_FIELDNAME, "Day"),
                     TDField(kBlocked, TYP_BOOLEAN),
                     TDText(DB_PROP_FIELDNAME, "Blocked"),
                     TDField(kAt, TYP_TIME),
                     TDText(DB_PROP_FIELDNAME, "At"),
                     TDField(kStatus, TYP_OPTION),
                     TDText(DB_PROP_FIELDNAME, "Status"),
                     TDText(DB_PROP_OPTIONSTRING, "Open,Closed"),
                     TDField(kRange, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Range"),
                     TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFILTER),
                     TDFields(DB_PROP_KEYFIELDS, {kNo}),
                     TDCompile()});
}

// One comparison as the row source hands it over.
struct Restriction {
  // Index into the column list of SetUp, not a field number.
  u16 column;
  u16 op;
  // The C type of the data behind value, which may differ from the column's type, such as text
  // given for a Boolean.
  i16 type;
  // Borrowed: it must stay valid until Restrict returns.
  const void* value;
  // As in ODBC, -3 marks a text that runs to its terminator and -1 a NULL; the other types give
  // their size in bytes, such as 6 for a date.
  i32 length = 0;
};

const DATE_STRUCT kJan31{2001, 1, 31};
// The all-zero date makes an empty text, so a comparison with it is not pushed.
const DATE_STRUCT kNoDate{0, 0, 0};
const TIME_STRUCT kHalfPastTen{10, 30, 0};
// Midnight has all parts zero and, like the zero date, is not pushed.
const TIME_STRUCT kMidnight{0, 0, 0};
const i32 kFive = 5, kNine = 9;
// 12.5 is exact in binary, so the expected text needs no rounding.
const double kTwelveFifty = 12.50;
const TIMESTAMP_STRUCT kStamp{2001, 1, 31, 0, 0, 0, 0};

// Dates in filter texts follow the language's date order; the texts below
// are those of a language that writes the year first (installed for every
// test of the class; DatesFollowTheLanguagesOrder shows another order).
class DateOrder {
 public:
  // Takes over the current regional settings and changes the date order alone. The hook in force
  // is remembered first, for the destructor.
  explicit DateOrder(const char* order) : before_(DT_RegionalHook) {
    slot_ = *DT_CurrentRegional();
    // Four bytes are the three order letters and the terminator, so order must be a three-letter
    // string.
    std::memcpy(slot_.order, order, 4);
    DT_RegionalHook = [] { return &slot_; };
  }
  // Puts back the hook found at construction, so nested objects must end in the reverse order of
  // their making.
  ~DateOrder() { DT_RegionalHook = before_; }
  // A copy would put the hook back a second time, at the end of its own life.
  DateOrder(const DateOrder&) = delete;
  DateOrder& operator=(const DateOrder&) = delete;

 private:
  // Static because the hook is a plain function pointer: its lambda can capture nothing and so
  // cannot reach a member of one object.
  static inline DtRegional slot_{};
  DtRegionalHookFn before_;
};

class GlueFilter : public GlueTest {
 protected:
  // Optional, so that it can begin after the base SetUp and end before the base TearDown instead
  // of living as long as the fixture.
  std::optional<DateOrder> year_first_;
  void SetUp() override {
    GlueTest::SetUp();
    year_first_.emplace("YMD");  // after the start, which sets the language's own
    td_ = BuildProbe();
    // Both opens below ask for the table by its number, so the definition is registered first.
    chain_->define(kProbe, td_);
    table_ = Table(kProbe, {{"No_", sql::ISAM_TYPE_CODE, kNo},
                            {"Name", sql::ISAM_TYPE_STRING, kName},
                            {"Qty", sql::ISAM_TYPE_S32, kQty},
                            {"Amount", sql::ISAM_TYPE_BCD, kAmount},
                            {"Day", sql::ISAM_TYPE_DATE, kDay},
                            {"Blocked", sql::ISAM_TYPE_BOOL, kBlocked},
                            {"At", sql::ISAM_TYPE_TIME, kAt},
                            {"Status", sql::ISAM_TYPE_OPTION, kStatus},
                            {"Range", sql::ISAM_TYPE_FILTER, kRange}});
    // A second record on the same table: the filters Expected sets here do not disturb those on
    // the cursor under test.
    other_ = Open(kProbe);
  }
  // The hook and the second record go before the base class ends what its SetUp began. The
  // separator is reset here too, which covers a test that leaves early.
  void TearDown() override {
    year_first_.reset();
    DB_RecClose(other_);
    GLUE_SetDecimalSeparator(nullptr);
    GlueTest::TearDown();
  }

  // Splits the list into the parallel arrays the op takes, one entry per restriction at the same
  // index. The arrays last only for the call. An empty list is valid and removes the filters of
  // the previous call.
  sql::IsamMsg Restrict(const std::vector<Restriction>& list) {
    std::vector<u16> columns, ops;
    std::vector<i16> types;
    std::vector<const void*> values;
    std::vector<i32> lengths;
    for (const Restriction& r : list) {
      columns.push_back(r.column);
      ops.push_back(r.op);
      types.push_back(r.type);
      values.push_back(r.value);
      lengths.push_back(r.length);
    }
    return GLUE_OpRestrict(table_, static_cast<u16>(list.size()), columns.data(), ops.data(),
                           types.data(), values.data(), lengths.data());
  }
  static std::string TextOf(Rec* rec, u32 field) {
    // Room for 999 characters and the terminator, the longest combined filter a field may get.
    char text[1000] = {};
    // An error raised by the runtime makes the region return nonzero, so it shows as a failed
    // expectation here.
    EXPECT_EQ(EXC_Region(EXC_REPORT_SILENT, [&] { DB_FltGetText(rec, field, text, sizeof text); }),
              0);
    return text;
  }
  // The filter the cursor's table carries on the field.
  std::string Filter(u32 field) { return TextOf(CursorOf(table_)->rec, field); }
  // What the runtime makes of `text` set as the field's filter ("" for "").
  std::string Expected(u32 field, const char* text) {
    if (text[0] == 0) return "";
    // Without this, the filter of an earlier case would still be on the record.
    DB_FltResetAll(other_);
    EXPECT_EQ(EXC_Region(EXC_REPORT_SILENT, [&] { DB_FltSet(other_, field, text); }), 0) << text;
    return TextOf(other_, field);
  }

  TD* td_ = nullptr;
  sql::IsamTable* table_ = nullptr;
  Rec* other_ = nullptr;
};

TEST_F(GlueFilter, ValueTextsByType) {
  // A comma, to show that the separator set here reaches the text: 12.50 becomes 12,5. The other
  // tests run without one and expect 12.5.
  GLUE_SetDecimalSeparator(",");
  const double amounts[] = {12.50, 100.0, -0.25};
  const i32 minus = -5;
  const struct {
    const char* what;
    i16 type;
    const void* value;
    u32 internal;
    // closing asks for the closing date, written with a C in front; like switches on the
    // translation of % and _.
    int closing, like;
    // The expected return value: 0 means no text can be made, as for a value with a quote in it.
    int made;
    const char* text;
  } cases[] = {
      {"long", sql::ISAM_C_SLONG, &minus, sql::ISAM_TYPE_S32, 0, 0, 1, "-5"},
      {"text widened", sql::ISAM_C_CHAR, "A*B@C?", sql::ISAM_TYPE_STRING, 0, 0, 1, "'A?B?C?'"},
      {"LIKE", sql::ISAM_C_CHAR, "A%_b*@", sql::ISAM_TYPE_STRING, 0, 1, 1,
       "'A*?b?"
       "?'"},
      {"empty Boolean", sql::ISAM_C_CHAR, "", sql::ISAM_TYPE_BOOL, 0, 0, 1, "0"},
      {"empty text", sql::ISAM_C_CHAR, "", sql::ISAM_TYPE_STRING, 0, 0, 1, "''"},
      {"quote", sql::ISAM_C_CHAR, "O'Hara", sql::ISAM_TYPE_STRING, 0, 0, 0, ""},
      {"double", sql::ISAM_C_DOUBLE, &amounts[0], sql::ISAM_TYPE_BCD, 0, 0, 1, "12,5"},
      {"whole double", sql::ISAM_C_DOUBLE, &amounts[1], sql::ISAM_TYPE_BCD, 0, 0, 1, "100"},
      {"negative double", sql::ISAM_C_DOUBLE, &amounts[2], sql::ISAM_TYPE_BCD, 0, 0, 1, "-0,25"},
      {"date", sql::ISAM_C_DATE, &kJan31, sql::ISAM_TYPE_DATE, 0, 0, 1, "2001-01-31"},
      {"closing date", sql::ISAM_C_DATE, &kJan31, sql::ISAM_TYPE_DATE, 1, 0, 1, "C2001-01-31"},
      {"zero date", sql::ISAM_C_DATE, &kNoDate, sql::ISAM_TYPE_DATE, 0, 0, 1, ""},
      {"time", sql::ISAM_C_TIME, &kHalfPastTen, sql::ISAM_TYPE_TIME, 0, 0, 1, "10:30:00"},
      {"timestamp", sql::ISAM_C_TIMESTAMP, &kStamp, sql::ISAM_TYPE_DATE, 0, 0, 0, ""},
      {"binary", sql::ISAM_C_BINARY, "ab", sql::ISAM_TYPE_BINARY, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    // Filled beforehand, so that the zero date's empty text is seen to be written and not merely
    // left over.
    char out[256] = "untouched";
    EXPECT_EQ(
        ISAM_ValueToFilterText(out, c.value, -3, c.type, sizeof out, c.internal, c.closing, c.like),
        c.made)
        << c.what;
    if (c.made) {
      EXPECT_STREQ(out, c.text) << c.what;
    }
  }
  // The text is the caller's, of its given length; a text that does not fit is not made.
  char small[5];
  EXPECT_EQ(ISAM_ValueToFilterText(small, "abcdef", 2, sql::ISAM_C_CHAR, sizeof small,
                                   sql::ISAM_TYPE_STRING, 0, 0),
            1);
  EXPECT_STREQ(small, "'ab'") << "cut to its length";
  // The whole of abcdef would need nine bytes, so the call returns 0 and does not cut the text.
  EXPECT_EQ(ISAM_ValueToFilterText(small, "abcdef", -3, sql::ISAM_C_CHAR, sizeof small,
                                   sql::ISAM_TYPE_STRING, 0, 0),
            0);
  GLUE_SetDecimalSeparator(nullptr);
}

TEST_F(GlueFilter, DatesFollowTheLanguagesOrder) {
  // Replaces the fixture's year-first order for this test and ends with its scope, before TearDown
  // removes the outer one.
  DateOrder day_first("DMY");
  const DATE_STRUCT jan31{2001, 1, 31};
  for (int closing : {0, 1}) {
    char out[64] = {};
    // Asserted, since the text is parsed below.
    ASSERT_EQ(ISAM_ValueToFilterText(out, &jan31, 6, sql::ISAM_C_DATE, sizeof out,
                                     sql::ISAM_TYPE_DATE, closing, 0),
              1);
    EXPECT_STREQ(out, closing ? "C31-01-2001" : "31-01-2001");
    // The runtime's own reading of the text gives the date back.
    DateValue read = 0;
    u32 position = 0;
    EXPECT_EQ(EXC_Region(EXC_REPORT_SILENT,
                         [&] {
                           DT_EvaluateDate(&read, sizeof read, TYP_DATE, out,
                                           static_cast<u32>(std::strlen(out)), &position, nullptr);
                         }),
              0)
        << out;
    // The closing flag is part of the value compared, so the C must survive the way back as well
    // as the day.
    EXPECT_EQ(read, DT_MakeDate(2001, 1, 31, static_cast<u32>(closing))) << out;
  }
}

// Two outcomes are kept apart: a return of 1 with an empty text means the comparison is valid but
// not pushed, and 0 means the operator has no filter form. A date comparison has to reckon with
// the closing date that follows the normal one: = spans both, <= ends at the closing date and >
// begins after it. <> with a wildcard is not pushed, since the widened <>'A?B' would also drop
// AXB, which does differ from A*B.
TEST_F(GlueFilter, TheFilterTextOfEachComparison) {
  const char* wild = "A*B";
  const struct {
    const char* what;
    u32 internal;
    u16 op;
    i16 type;
    const void* value;
    i32 length;
    const char* filter;  // "" not pushed
  } cases[] = {
      {"= widens", sql::ISAM_TYPE_STRING, sql::ISAM_OP_EQ, sql::ISAM_C_CHAR, wild, -3, "'A?B'"},
      {"LIKE", sql::ISAM_TYPE_STRING, sql::ISAM_OP_LIKE, sql::ISAM_C_CHAR, "A%_b", -3, "'A*?b'"},
      {"LIKE on Code", sql::ISAM_TYPE_CODE, sql::ISAM_OP_LIKE, sql::ISAM_C_CHAR, "B%", -3, "'B*'"},
      {"<> with a wildcard", sql::ISAM_TYPE_STRING, sql::ISAM_OP_NE, sql::ISAM_C_CHAR, wild, -3,
       ""},
      {"<> with a ?", sql::ISAM_TYPE_STRING, sql::ISAM_OP_NE, sql::ISAM_C_CHAR, "A?", -3, ""},
      {"<> without", sql::ISAM_TYPE_STRING, sql::ISAM_OP_NE, sql::ISAM_C_CHAR, "AB", -3, "<>'AB'"},
      {"< on Text", sql::ISAM_TYPE_STRING, sql::ISAM_OP_LT, sql::ISAM_C_CHAR, "b", -3, ""},
      {">= on Code", sql::ISAM_TYPE_CODE, sql::ISAM_OP_GE, sql::ISAM_C_CHAR, "B", -3, ""},
      {"> on Option", sql::ISAM_TYPE_OPTION, sql::ISAM_OP_GT, sql::ISAM_C_SLONG, &kFive, 4, ""},
      {"LIKE on Integer", sql::ISAM_TYPE_S32, sql::ISAM_OP_LIKE, sql::ISAM_C_CHAR, "1%", -3, ""},
      {"<= on Integer", sql::ISAM_TYPE_S32, sql::ISAM_OP_LE, sql::ISAM_C_SLONG, &kNine, 4, "..9"},
      {"quote", sql::ISAM_TYPE_STRING, sql::ISAM_OP_EQ, sql::ISAM_C_CHAR, "O'Hara", -3, ""},
      {"NULL", sql::ISAM_TYPE_STRING, sql::ISAM_OP_EQ, sql::ISAM_C_CHAR, "A", -1, ""},
      {"timestamp", sql::ISAM_TYPE_DATE, sql::ISAM_OP_EQ, sql::ISAM_C_TIMESTAMP, &kStamp, 16, ""},
      {"timestamp on Text", sql::ISAM_TYPE_STRING, sql::ISAM_OP_EQ, sql::ISAM_C_TIMESTAMP, &kStamp,
       16, ""},
      {"date =", sql::ISAM_TYPE_DATE, sql::ISAM_OP_EQ, sql::ISAM_C_DATE, &kJan31, 6,
       "2001-01-31.. &..C2001-01-31"},
      {"date <>", sql::ISAM_TYPE_DATE, sql::ISAM_OP_NE, sql::ISAM_C_DATE, &kJan31, 6,
       "<>2001-01-31&<>C2001-01-31"},
      {"date <=", sql::ISAM_TYPE_DATE, sql::ISAM_OP_LE, sql::ISAM_C_DATE, &kJan31, 6,
       "..C2001-01-31"},
      {"date <", sql::ISAM_TYPE_DATE, sql::ISAM_OP_LT, sql::ISAM_C_DATE, &kJan31, 6, "<2001-01-31"},
      {"date >=", sql::ISAM_TYPE_DATE, sql::ISAM_OP_GE, sql::ISAM_C_DATE, &kJan31, 6,
       "2001-01-31.."},
      {"date >", sql::ISAM_TYPE_DATE, sql::ISAM_OP_GT, sql::ISAM_C_DATE, &kJan31, 6,
       ">C2001-01-31"},
      {"zero date", sql::ISAM_TYPE_DATE, sql::ISAM_OP_EQ, sql::ISAM_C_DATE, &kNoDate, 6, ""},
      {"date and text", sql::ISAM_TYPE_DATE, sql::ISAM_OP_EQ, sql::ISAM_C_CHAR, "2001-01-31", -3,
       ""},
      {"double", sql::ISAM_TYPE_BCD, sql::ISAM_OP_GT, sql::ISAM_C_DOUBLE, &kTwelveFifty, 8,
       ">12.5"},
      {"empty Boolean", sql::ISAM_TYPE_BOOL, sql::ISAM_OP_EQ, sql::ISAM_C_CHAR, "", -3, "0"},
      {"time", sql::ISAM_TYPE_TIME, sql::ISAM_OP_GT, sql::ISAM_C_TIME, &kHalfPastTen, 6,
       ">10:30:00"},
      {"midnight", sql::ISAM_TYPE_TIME, sql::ISAM_OP_EQ, sql::ISAM_C_TIME, &kMidnight, 6, ""},
  };
  for (const auto& c : cases) {
    // Cases that are not pushed expect an empty string, so the function must clear what it was
    // given.
    std::string filter = "untouched";
    ASSERT_EQ(ISAM_RestrictionText(c.internal, c.op, c.type, c.value, c.length, &filter), 1)
        << c.what;
    EXPECT_EQ(filter, c.filter) << c.what;
  }
  // No filter form: LIKE on a date, operators outside 1 to 7.
  std::string filter;
  EXPECT_EQ(ISAM_RestrictionText(sql::ISAM_TYPE_DATE, sql::ISAM_OP_LIKE, sql::ISAM_C_CHAR, "x", -3,
                                 &filter),
            0);
  // The nearest values on either side of the valid operators.
  for (u16 op : {0, 8})
    EXPECT_EQ(ISAM_RestrictionText(sql::ISAM_TYPE_S32, op, sql::ISAM_C_SLONG, &kFive, 4, &filter),
              0)
        << op;
}

TEST_F(GlueFilter, ARestrictionSetsItsTextOnTheField) {
  const struct {
    const char* what;
    Restriction r;
    u32 field;
    const char* filter;  // "" none
  } cases[] = {
      {"= widens", {cName, sql::ISAM_OP_EQ, sql::ISAM_C_CHAR, "A*B", -3}, kName, "'A?B'"},
      {"LIKE", {cName, sql::ISAM_OP_LIKE, sql::ISAM_C_CHAR, "A%_b", -3}, kName, "'A*?b'"},
      {"<> with a wildcard", {cName, sql::ISAM_OP_NE, sql::ISAM_C_CHAR, "A*B", -3}, kName, ""},
      {"quote", {cName, sql::ISAM_OP_EQ, sql::ISAM_C_CHAR, "O'Hara", -3}, kName, ""},
      {"double",
       {cAmount, sql::ISAM_OP_GT, sql::ISAM_C_DOUBLE, &kTwelveFifty, 8},
       kAmount,
       ">12.5"},
      {"empty Boolean", {cBlocked, sql::ISAM_OP_EQ, sql::ISAM_C_CHAR, "", -3}, kBlocked, "0"},
      {"time", {cAt, sql::ISAM_OP_GT, sql::ISAM_C_TIME, &kHalfPastTen, 6}, kAt, ">10:30:00"},
      {"Code", {cNo, sql::ISAM_OP_EQ, sql::ISAM_C_CHAR, "B100", -3}, kNo, "'B100'"},
  };
  for (const auto& c : cases) {
    // No reset is needed between cases, as each call replaces the filters of the one before.
    ASSERT_EQ(Restrict({c.r}), sql::ISAM_OK) << c.what;
    EXPECT_EQ(Filter(c.field), Expected(c.field, c.filter)) << c.what;
    if (c.filter[0] != 0) {
      // Guards against an empty match: if neither record had taken the filter, the comparison
      // above would still pass.
      EXPECT_NE(Filter(c.field), "") << c.what;
    }
  }
}

TEST_F(GlueFilter, RestrictionsCombineAndReplaceThePreviousOnes) {
  // Restrictions on one field are joined with & in list order, while each field keeps a text of
  // its own.
  ASSERT_EQ(Restrict({{cQty, sql::ISAM_OP_GE, sql::ISAM_C_SLONG, &kFive, 4},
                      {cQty, sql::ISAM_OP_LT, sql::ISAM_C_SLONG, &kNine, 4},
                      {cName, sql::ISAM_OP_NE, sql::ISAM_C_CHAR, "B", -3},
                      {cName, sql::ISAM_OP_NE, sql::ISAM_C_CHAR, "D", -3}}),
            sql::ISAM_OK);
  EXPECT_EQ(Filter(kQty), Expected(kQty, "5..&<9"));
  EXPECT_EQ(Filter(kName), Expected(kName, "<>'B'&<>'D'"));
  // Still 1 with filters on two fields, so it tells whether there are filters, not how many.
  EXPECT_EQ(CursorOf(table_)->filters_set, 1u);
  // The next scan's restrictions replace them; none leaves no filter.
  ASSERT_EQ(Restrict({{cQty, sql::ISAM_OP_EQ, sql::ISAM_C_SLONG, &kNine, 4}}), sql::ISAM_OK);
  EXPECT_EQ(Filter(kQty), Expected(kQty, "9"));
  // Name is not in the new list, yet its filter is gone: the call clears the fields it does not
  // mention too.
  EXPECT_EQ(Filter(kName), "");
  ASSERT_EQ(Restrict({}), sql::ISAM_OK);
  EXPECT_EQ(Filter(kQty), "");
  EXPECT_EQ(CursorOf(table_)->filters_set, 0u);
}

TEST_F(GlueFilter, AnOperatorWithoutAFilterFormStopsTheList) {
  const struct {
    const char* what;
    Restriction first;
  } cases[] = {
      {"LIKE on a date", {cDay, sql::ISAM_OP_LIKE, sql::ISAM_C_CHAR, "x", -3}},
      {"operator 0", {cQty, 0, sql::ISAM_C_SLONG, &kFive, 4}},
      {"operator 8", {cQty, 8, sql::ISAM_C_SLONG, &kFive, 4}},
  };
  for (const auto& c : cases) {
    // The second restriction is valid by itself, so a filter on Qty afterwards would mean the list
    // was read past the failure.
    EXPECT_EQ(Restrict({c.first, {cQty, sql::ISAM_OP_EQ, sql::ISAM_C_SLONG, &kNine, 4}}),
              sql::ISAM_ERR_NOT_SUPPORTED)
        << c.what;
    EXPECT_EQ(Filter(kQty), "") << c.what << ": the later one is not looked at";
  }
}

TEST_F(GlueFilter, AFlowFilterTakesTheTextAsItStands) {
  // The operator makes no difference here: > and LIKE give the same filter as =. The text gets no
  // quotes, so 1..10 stays a range.
  for (u16 op : {sql::ISAM_OP_EQ, sql::ISAM_OP_GT, sql::ISAM_OP_LIKE}) {
    ASSERT_EQ(Restrict({{cRange, op, sql::ISAM_C_CHAR, "1..10", -3}}), sql::ISAM_OK) << op;
    EXPECT_EQ(Filter(kRange), Expected(kRange, "1..10")) << op;
    EXPECT_NE(Filter(kRange), "");
  }
  // A text the filter compiler refuses fails the statement with its message.
  EXPECT_EQ(Restrict({{cRange, sql::ISAM_OP_EQ, sql::ISAM_C_CHAR, "1..x..", -3}}),
            sql::ISAM_ERR_GENERAL);
  // The failure must also leave a message pending on the session, not just return an error.
  EXPECT_TRUE(session_.message_pending);
  EXPECT_TRUE(HasRuntimeText()) << session_.message;
}

TEST_F(GlueFilter, AFieldsCombinedFilterStaysWithin999Characters) {
  // Each piece is 230 letters plus <> and two quotes, 234 characters. Four pieces and three & make
  // 939; a fifth would bring it to 1174.
  std::vector<std::string> values;
  for (char c = 'a'; c <= 'e'; c++) values.push_back(std::string(230, c));
  std::vector<Restriction> list;
  std::string fits;
  for (std::size_t i = 0; i < values.size(); i++) {
    // The pointers lead into values, which must not change between here and the call.
    list.push_back({cName, sql::ISAM_OP_NE, sql::ISAM_C_CHAR, values[i].c_str(), -3});
    if (i < 4) fits += (i ? "&<>'" : "<>'") + values[i] + "'";
  }
  // Leaving out a piece that does not fit is no error; the call still succeeds with the first
  // four.
  ASSERT_EQ(Restrict(list), sql::ISAM_OK);
  EXPECT_EQ(Filter(kName), Expected(kName, fits.c_str())) << "the fifth would pass 999";
}

TEST_F(GlueFilter, TheCallersValueIsLeftAsItWas) {
  // A writable array, so that a change made in place would show in the comparison below. The *
  // matters because the filter text needs a ? in its stead.
  char value[] = "\xE6\xF8*";  // ANSI letters and a wildcard
  ASSERT_EQ(Restrict({{cName, sql::ISAM_OP_EQ, sql::ISAM_C_CHAR, value, -3}}), sql::ISAM_OK);
  EXPECT_STREQ(value, "\xE6\xF8*");
  // Shows that a filter was really made; otherwise the unchanged value would prove nothing.
  EXPECT_NE(Filter(kName), "");
}

}  // namespace
}  // namespace gluetest
