// td_ops_test.cpp: the table-description operations on the in-memory table
// class: merging templates, parking keys, the definition stored without
// keys, copying and renumbering a table, the duplicate-name check (number
// ranges and names holding filter characters) and the key report.
#include "db/td_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db/db_util.h"
#include "db/field.h"
#include "db/td_template.h"
#include "td_commit_fixture.h"

namespace dbtest {
namespace {

constexpr i32 kCopy = 50400;

class TDOpsTest : public TDCommitTest {
 protected:
  // Runs the work inside a write transaction; the code raised (0 none).
  template <class F>
  ErrorCode InTxn(F&& work) {
    return raisedBy([&] {
      DB_TxnBegin();
      work();
      DB_TxnEnd(1);
    });
  }
  void PutObject(i32 type, i32 id, const char* name) {
    ObjRec row;
    DB_ObjKeyInit(&row, type, id, "");
    std::strcpy(row.name, name);
    Image record(MemTableDataSize(objectTD_), 0);
    std::memcpy(record.data(), &row, sizeof row);
    objects_->insert(record.data());
  }
};

TEST_F(TDOpsTest, MergeAddsMissingFieldsWidensAndThenReportsNoChange) {
  // The template lacks City and holds Name at 10 and a field 9 named "City".
  TD* tpl = Template({{1, TYP_CODE, 10, "No."},
                      {2, TYP_TEXT, 10, "Name"},
                      {3, TYP_INTEGER, 0, "Qty"},
                      {9, TYP_TEXT, 5, "city"}},
                     {{1}});
  TD* t = DB_TDToTemplate(DB_TDFromTemplate(tpl, nullptr));
  ASSERT_EQ(DB_TDMerge(t, baseTD_), 1u);
  TD* merged = DB_TDFromTemplate(t, nullptr);
  EXPECT_EQ(DB_FieldLength(DB_TDField(merged, 2, 0)), 20);
  const FieldDesc* city = DB_TDField(merged, kCityField, 0);
  ASSERT_NE(city, nullptr);
  EXPECT_EQ(city->type, TYP_TEXT);
  EXPECT_EQ(DB_FieldLength(city), 20);
  EXPECT_STREQ(reinterpret_cast<const char*>(TAG_Data(DB_FieldProps(city), DB_PROP_FIELDNAME)),
               "Cityx");
  EXPECT_EQ(DB_TDMerge(t, baseTD_), 0u);
  // A longer source field of an incompatible type changes nothing.
  TD* other = Template({{1, TYP_CODE, 10, "No."}, {2, TYP_INTEGER, 0, "Name"}}, {{1}});
  TD* t2 = DB_TDToTemplate(DB_TDFromTemplate(other, nullptr));
  EXPECT_EQ(DB_TDMerge(t2, DB_TDFromTemplate(Template(kBase, {{1}}), nullptr)), 1u);  // 3, 4
  EXPECT_EQ(DB_TDField(DB_TDFromTemplate(t2, nullptr), 2, 0)->type, TYP_INTEGER);
}

TEST_F(TDOpsTest, ToggleParksEverySecondaryKeyAndRestoresThem) {
  TD* tpl = DB_TDToTemplate(baseTD_);
  for (u32 mode : {0u, 1u}) {
    for (u32 k = 1; k < 4; k++) EXPECT_EQ(DB_TDToggleKey(tpl, mode), 1u) << mode << k;
    EXPECT_EQ(DB_TDToggleKey(tpl, mode), 0u) << mode;
    TD* td = DB_TDFromTemplate(tpl, nullptr);
    EXPECT_EQ(DB_TDKeyEnabled(td, 0), 1u);
    for (u32 k = 1; k < 4; k++) EXPECT_EQ(DB_TDKeyEnabled(td, k), mode) << mode << k;
  }
  // Restored keys carry neither property, so the layout is the base's again.
  EXPECT_EQ(DB_TDSameStoredLayout(DB_TDFromTemplate(tpl, nullptr), baseTD_), 1u);
  // A key disabled but not parked is not enabled by mode 1.
  const i32 off = 0;
  DB_TDSetKeyProp(tpl, 2, DB_PROP_KEYENABLED, &off, 4);
  EXPECT_EQ(DB_TDToggleKey(tpl, 1), 0u);
}

TEST_F(TDOpsTest, StoredWithoutKeysHasNoEnabledSecondaryKey) {
  void* block = DB_TDStoreForm(baseTD_);
  void* out = DB_TDStoreWithoutKeys(&baseTD_->obj, block);
  TD* back = DB_TDFromStored(out, MEM_Size(out), nullptr);
  ASSERT_EQ(DB_TDKeyCount(back), 4u);
  EXPECT_EQ(DB_TDKeyEnabled(back, 0), 1u);
  for (u32 k = 1; k < 4; k++) EXPECT_EQ(DB_TDKeyEnabled(back, k), 0u) << k;
  EXPECT_EQ(DB_TDFieldCount(back, 0), DB_TDFieldCount(baseTD_, 0));
}

TEST_F(TDOpsTest, CopyOfAMissingTableDoesNothingAndTheNameStaysUnique) {
  ASSERT_EQ(Commit(base_), 0u);
  u32 copied = 9;
  ASSERT_EQ(InTxn([&] { copied = DB_TDCopyDefinition(kCopy, 77777); }), 0u);
  EXPECT_EQ(copied, 0u);
  EXPECT_EQ(Row(DB_OBJTYPE_TABLE, "", kCopy), nullptr);
  // The copy keeps the source's name, which the definition row's write
  // refuses while the source exists: nothing is written.
  EXPECT_NE(InTxn([&] { copied = DB_TDCopyDefinition(kCopy, kStock); }), 0u);
  EXPECT_EQ(Row(DB_OBJTYPE_TABLE, "", kCopy), nullptr);
  EXPECT_NE(Row(DB_OBJTYPE_TABLE, "", kStock), nullptr);
}

TEST_F(TDOpsTest, RenumberMovesTheDefinitionAndEveryDataRow) {
  BaseWithData();
  chain_->define(kCopy, baseTD_);
  ASSERT_EQ(InTxn([&] { DB_TDRenumber(kStock, kCopy); }), 0u);
  EXPECT_EQ(Row(DB_OBJTYPE_TABLE, "", kStock), nullptr);
  EXPECT_NE(Row(DB_OBJTYPE_TABLE, "", kCopy), nullptr);
  for (const char* company : {"SAMPLE", "EMPTY"}) {
    EXPECT_EQ(Row(DB_OBJTYPE_TABLEDATA, company, kStock), nullptr) << company;
    const Image* moved = Row(DB_OBJTYPE_TABLEDATA, company, kCopy);
    ASSERT_NE(moved, nullptr) << company;
    EXPECT_EQ(RowOf(moved)->storageNumber, 7) << company;
  }
  EXPECT_EQ(gAsked.log, (std::vector<std::string>{"store EMPTY", "store SAMPLE"}));

  // A number that has a definition is refused, and nothing moves.
  TD* other = DB_TDBuild(kStock, nullptr,
                         {TDName("Other"), TDField(1, TYP_INTEGER),
                          TDText(DB_PROP_FIELDNAME, "No."), TDFields(DB_PROP_KEYFIELDS, {1})});
  ASSERT_EQ(Commit(other), 0u);
  gAsked = Asked{};
  EXPECT_EQ(InTxn([&] { DB_TDRenumber(kStock, kCopy); }), DB_ERR_RENUMBER_TAKEN);
  EXPECT_NE(Row(DB_OBJTYPE_TABLE, "", kStock), nullptr);
  EXPECT_NE(Row(DB_OBJTYPE_TABLEDATA, "SAMPLE", kCopy), nullptr);
  EXPECT_TRUE(gAsked.log.empty());
}

TEST_F(TDOpsTest, DuplicateNamesWithinTheRangeAndNamesAsLiterals) {
  PutObject(DB_OBJTYPE_TABLE, kStock, "Stock");
  PutObject(DB_OBJTYPE_TABLE, 1500000000, "Far");
  PutObject(DB_OBJTYPE_TABLE, 2000000100, "Near|Far");
  const struct {
    i32 type, number;
    const char* name;
    u32 found;
  } cases[] = {
      {DB_OBJTYPE_TABLE, 70000, "STOCK", 1},       // case does not count
      {DB_OBJTYPE_TABLE, kStock, "Stock", 1},      // the object itself counts
      {DB_OBJTYPE_TABLE, 1000000005, "Stock", 0},  // another range
      {DB_OBJTYPE_TABLE, 2000010005, "far", 1},
      {DB_OBJTYPE_TABLE, 70000, "far", 0},
      {DB_OBJTYPE_TABLEDATA, 70000, "Stock", 0},  // another type
      {DB_OBJTYPE_TABLE, 70000, "Near|Far", 1},
      // Filter characters in the name are characters, not filter syntax.
      {DB_OBJTYPE_TABLE, 70000, "Nothing|Stock", 0},
      {DB_OBJTYPE_TABLE, 70000, "St*", 0},
      {DB_OBJTYPE_TABLE, 70000, "*", 0},
      {DB_OBJTYPE_TABLE, 70000, "St?ck", 0},
      {DB_OBJTYPE_TABLE, 70000, "'Stock'", 0},
      {DB_OBJTYPE_TABLE, 70000, "<>x", 0},
      {DB_OBJTYPE_TABLE, 70000, "", 0},
  };
  for (const auto& c : cases) {
    u32 found = 9;
    EXPECT_EQ(raisedBy([&] { found = DB_TDFindDuplicateName(c.type, c.number, c.name); }), 0u)
        << c.name;
    EXPECT_EQ(found, c.found) << c.name << " " << c.number;
  }
}

struct Reported {
  u32 code = 0;
  std::string text;
  u32 answer = 1;
};
Reported gReported;
u32 recordProgress(uptr, u32 code, uptr value) {
  gReported.code = code;
  gReported.text = reinterpret_cast<const char*>(value);
  return gReported.answer;
}

TEST_F(TDOpsTest, ReportKeyPassesTheFieldListAndACancelEndsTheWork) {
  const DbProgressUpdateFn saved = DB_ProgressUpdate;
  DB_ProgressUpdate = recordProgress;
  const std::string longName(30, 'L');
  TD* tpl = Template({{1, TYP_CODE, 10, "No."},
                      {2, TYP_TEXT, 10, (longName + "2").substr(1).c_str()},
                      {3, TYP_TEXT, 10, (longName + "3").substr(1).c_str()},
                      {4, TYP_TEXT, 10, (longName + "4").substr(1).c_str()}},
                     {{1}, {2, 3, 4}});
  TD* td = DB_TDFromTemplate(tpl, nullptr);

  gReported = Reported{};
  ASSERT_EQ(raisedBy([&] { DB_TDReportKey(7, baseTD_, 1); }), 0u);
  EXPECT_EQ(gReported.code, DB_PROGRESS_KEY);
  EXPECT_EQ(gReported.text, "Name");
  ASSERT_EQ(raisedBy([&] { DB_TDReportKey(7, td, 1); }), 0u);
  EXPECT_EQ(gReported.text.size(), DB_KEY_REPORT_MAX);
  EXPECT_EQ(gReported.text.substr(0, 30), longName.substr(1) + "2");

  gReported.answer = 0;
  bool after = false;
  raisedBy([&] {
    DB_TDReportKey(7, baseTD_, 2);
    after = true;
  });
  EXPECT_FALSE(after);
  EXPECT_EQ(gReported.text, "Qty");
  EXPECT_EQ(raisedBy([&] { DB_TDReportKey(7, baseTD_, 4); }), DB_ERR_NO_KEY);
  DB_ProgressUpdate = saved;
}

}  // namespace
}  // namespace dbtest
