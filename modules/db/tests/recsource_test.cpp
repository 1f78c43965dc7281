// Tests of the search engine over a seek operation (through the table
// handles, on an in-memory table turned into a row source) and of the
// record-source class, its registry and its descriptors.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "db/rec_key.h"
#include "db/recsource.h"
#include "db/vtable.h"
#include "support/vt_support.h"
#include "write_fixture.h"

namespace dbtest {
namespace {

using namespace rt;

constexpr i32 kIndexed = 50310;  // a row source over the in-memory class
constexpr i32 kSource = 50320;   // a registered record source

// No. (Code 10, key 0), Name (Text 30, key 1), Qty (Integer).
TD* BuildIndexed(i32 number) {
  return DB_TDBuild(
      number, nullptr,
      {TDName("Indexed"), TDField(kNo, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
       TDInt(DB_PROP_LENGTH, 10), TDField(kName, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Name"),
       TDInt(DB_PROP_LENGTH, 30), TDField(kQty, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Qty"),
       TDFields(DB_PROP_KEYFIELDS, {kNo}), TDFields(DB_PROP_KEYFIELDS, {kName}),
       TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()});
}

// The rows: No. A..F, names in the opposite order, Qty 10..60.
struct Sample {
  const char* no;
  const char* name;
  i32 qty;
};
constexpr Sample kRows[] = {{"A", "Nina", 10}, {"B", "Mark", 20}, {"C", "Lisa", 30},
                            {"D", "Kurt", 40}, {"E", "Jill", 50}, {"F", "Ivan", 60}};

// Turns an in-memory table into a row source before the rows go in, so the searches, counts and
// walks of these tests run over its seek operation. The rows are put into the table directly; a
// test then varies just filters, key and start record.
class SearchTest : public WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    indexed_ = BuildIndexed(kIndexed);
    chain_->define(kIndexed, indexed_);
    rec_ = Open(kIndexed);
    table_ = MemTableOf(rec_);
    RowSourceInstall(table_);
    for (const Sample& s : kRows) {
      RecBuf* b = Row(rec_, s.no, s.name, s.qty);
      table_->insert(DB_RecBufData(b));
      DB_RecBufFree(b);
    }
  }
  void TearDown() override {
    DB_RecClose(rec_);
    WriteTest::TearDown();
  }
  std::string No(RecBuf* b) {
    const u8* v = static_cast<const u8*>(DB_RecFieldValue(rec_, b, DB_RecField(rec_, kNo)));
    return reinterpret_cast<const char*>(v + 1);  // after the sort prefix
  }

  TD* indexed_ = nullptr;
  Rec* rec_ = nullptr;
  MemTable* table_ = nullptr;
};

// Key 1 sorts by name and thus runs F, E, D, C, B, A. Bounds compare whole texts: in J..M the last
// name is Lisa, as Mark lies above M, so + finds C. A filter on Qty belongs to neither key; rows
// it rejects are stepped over, as => on C with Qty <>30 moves on to D and reports >.
TEST_F(SearchTest, FindPlacesTheKeyWithinTheFilters) {
  struct Filter {
    u32 field;
    const char* text;
  };
  struct Case {
    const char* what;
    u32 key;
    std::vector<Filter> filters;
    Sample start;
    const char* search;
    const char* found;  // No. of the row found, null for none
    char reported;
  } cases[] = {
      {"+ in a range", 0, {{kNo, "B..D"}}, {"", "", 0}, "+", "D", '+'},
      {"- in a range", 0, {{kNo, "B..D"}}, {"", "", 0}, "-", "B", '-'},
      {"> into the next range", 0, {{kNo, "B|E"}}, {"C", "", 0}, ">", "E", '>'},
      {"< past rejected rows", 0, {{kQty, "<>20"}}, {"C", "", 0}, "<", "A", '<'},
      {"- past rejected rows", 0, {{kQty, ">=40"}}, {"", "", 0}, "-", "D", '-'},
      {"=> on a rejected key", 0, {{kQty, "<>30"}}, {"C", "", 0}, "=>", "D", '>'},
      {"= on a rejected key", 0, {{kQty, "<>30"}}, {"C", "", 0}, "=", nullptr, 0},
      {"= without filters", 0, {}, {"C", "", 0}, "=", "C", '='},
      {"+ beyond every row", 0, {{kNo, "X..Z"}}, {"", "", 0}, "+", nullptr, 0},
      {"- on key 1", 1, {}, {"", "", 0}, "-", "F", '-'},
      {"> on key 1", 1, {}, {"D", "Kurt", 0}, ">", "C", '>'},
      {"+ in a range of key 1", 1, {{kName, "J..M"}}, {"", "", 0}, "+", "C", '+'},
      {"- of key 1 past rejected rows",
       1,
       {{kName, "J..L"}, {kQty, ">45"}},
       {"", "", 0},
       "-",
       "E",
       '-'},
  };
  for (const Case& c : cases) {
    DB_FltResetAll(rec_);
    DB_RecSetKeyIndex(rec_, c.key);
    for (const Filter& f : c.filters) DB_FltSet(rec_, f.field, f.text);
    // The name is needed as well as the No.: under key 1 the search starts from the name, and D
    // with Kurt leads to C with Lisa.
    RecBuf* b = Row(rec_, c.start.no, c.start.name, c.start.qty);
    DB_Catch({DB_ERR_NOT_FOUND});
    const char got = DB_RecFind(rec_, b, c.search);
    EXPECT_EQ(got, c.reported) << c.what;
    if (c.found && got) {
      EXPECT_EQ(No(b), c.found) << c.what;
    }
    DB_RecBufFree(b);
  }
}

// E lies outside B..D, so the ranges alone rule it out. The looked counter is cleared first
// because earlier work on the table may have raised it; 0 afterwards shows that the answer came
// from the ranges and not from a row that was read and rejected.
TEST_F(SearchTest, AnEqualKeyOutsideTheKeyRangesIsNeverSought) {
  DB_FltSet(rec_, kNo, "B..D");
  RecBuf* b = Row(rec_, "E");
  table_->looked = 0;
  DB_Catch({DB_ERR_NOT_FOUND});
  EXPECT_EQ(DB_RecFind(rec_, b, "="), 0);
  EXPECT_EQ(table_->looked, 0u);
  DB_RecBufFree(b);
}

// COUNT and a walk by FIND and NEXT must agree on the same rows. B..E on the key with Qty <>30
// leaves B, D and E: the range cuts the ends and the other filter drops C in the middle.
TEST_F(SearchTest, CountAndNextSeeTheRowsWithinTheFilters) {
  struct Case {
    std::vector<std::pair<u32, const char*>> filters;
    std::vector<std::string> rows;
  } cases[] = {
      {{}, {"A", "B", "C", "D", "E", "F"}},
      {{{kNo, "B..D"}}, {"B", "C", "D"}},
      {{{kQty, ">=40"}}, {"D", "E", "F"}},
      {{{kNo, "B..E"}, {kQty, "<>30"}}, {"B", "D", "E"}},
      {{{kNo, "Q"}}, {}},
  };
  for (const Case& c : cases) {
    DB_FltResetAll(rec_);
    for (const auto& [field, text] : c.filters) DB_FltSet(rec_, field, text);
    EXPECT_EQ(DB_RecCount(rec_), c.rows.size());
    std::vector<std::string> walked;
    RecBuf* b = DB_RecBufAlloc(rec_);
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecFind(rec_, b, "-")) {
      do walked.push_back(No(b));
      while (DB_RecNext(rec_, b, 1));
    }
    EXPECT_EQ(walked, c.rows);
    DB_RecBufFree(b);
  }
}

TEST_F(SearchTest, TheSingleValueOfAFieldIsReadFromTheFilters) {
  DB_FltSet(rec_, kQty, "40");
  DB_FltSet(rec_, kNo, "B..D");
  // The values are read from the prepared filter state, so preparation comes first. A filter of
  // one value, 40, is written to the caller's buffer with result 1; a range or a field without a
  // filter gives 0.
  DB_FltPrepare(rec_);
  i32 qty = 0;
  EXPECT_EQ(DB_FltBlockValue(&rec_->filters, kQty, &qty), 1u);
  EXPECT_EQ(qty, 40);
  u8 no[12] = {};
  EXPECT_EQ(DB_FltBlockValue(&rec_->filters, kNo, no), 0u);    // a range
  EXPECT_EQ(DB_FltBlockValue(&rec_->filters, kName, no), 0u);  // no filter
}

// ---- the record-source class -----------------------------------------------------------

u32 g_ready = 1;
// The descriptors hold plain function pointers, so what a test wants to vary is kept in globals
// that the functions read. otherNumber lets one descriptor stand for a new table each time the
// number moves on.
i32 g_otherNumber = 0;
i32 otherNumber() { return g_otherNumber; }
i32 sourceNumber() { return kSource; }
u32 sourceReady(i32, u32) { return g_ready; }
TD* sourceTD(i32 table) { return BuildIndexed(table); }
const RecSourceDesc kSourceDesc = {sourceNumber, nullptr, sourceReady, sourceTD, nullptr};
// "Items" (with a BLOB field) as a record source.
constexpr i32 kBlobSource = 50330;
i32 blobNumber() { return kBlobSource; }
TD* blobTD(i32 table) { return BuildItems(table, false); }
const RecSourceDesc kBlobDesc = {blobNumber, nullptr, nullptr, blobTD, nullptr};

// Registers both descriptors before each test, which can be repeated because the registry keeps
// one entry for a table, and sets g_ready back to 1 because one test clears it.
class RecSourceTest : public WriteTest {
 protected:
  void SetUp() override {
    WriteTest::SetUp();
    g_ready = 1;
    DB_RecSrcRegister(&kSourceDesc);
    DB_RecSrcRegister(&kBlobDesc);
    link_ = new RecSrcLink();
  }
  void TearDown() override {
    delete link_;
    WriteTest::TearDown();
  }
  static RecSourceTable* Source(Rec* rec) { return reinterpret_cast<RecSourceTable*>(rec->table); }
  // Returns a duplicate as DB_ERR_EXISTS through the catch list, so tests can compare the code;
  // errors of other kinds are not caught here.
  ErrorCode Insert(Rec* rec, const char* no, const char* name, i32 qty) {
    RecBuf* b = Row(rec, no, name, qty);
    DB_Catch({DB_ERR_EXISTS});
    const ErrorCode code = DB_RecInsert(rec, b, 0);
    DB_RecBufFree(b);
    return code;
  }
  std::string FirstNo(Rec* rec) {
    RecBuf* b = DB_RecBufAlloc(rec);
    DB_Catch({DB_ERR_NOT_FOUND});
    std::string no;
    if (DB_RecFind(rec, b, "-"))
      no = static_cast<const char*>(DB_RecFieldValue(rec, b, DB_RecField(rec, kNo))) + 1;
    DB_RecBufFree(b);
    return no;
  }

  RecSrcLink* link_ = nullptr;
};

TEST_F(RecSourceTest, AnEmptySourceAnswersWithoutMakingItsStore) {
  Rec* rec = Open(kSource);
  EXPECT_EQ(DB_RecCount(rec), 0u);
  EXPECT_EQ(FirstNo(rec), "");
  RecStatistics stats;
  rec->ops->GetStatistics(rec->table, &stats);
  EXPECT_EQ(stats.words[0], 1u);
  EXPECT_EQ(stats.words[1], 0u);
  EXPECT_EQ(Source(rec)->store, nullptr);
  DB_RecClose(rec);
}

TEST_F(RecSourceTest, RowsAreKeptAndASecondaryIndexIsBuiltOnItsFirstSeek) {
  Rec* rec = Open(kSource);
  DB_TxnBegin();
  EXPECT_EQ(Insert(rec, "B", "Mark", 20), 0u);
  EXPECT_EQ(Insert(rec, "A", "Nina", 10), 0u);
  EXPECT_EQ(Insert(rec, "C", "Lisa", 30), 0u);
  EXPECT_EQ(Insert(rec, "B", "Other", 1), DB_ERR_EXISTS);
  RecSourceTable* s = Source(rec);
  EXPECT_EQ(DB_RecCount(rec), 3u);
  EXPECT_EQ(FirstNo(rec), "A");
  // Inserts and searches on key 0 leave the second index unbuilt: one prefix, and an entry length
  // of 0 for it. After the first search under key 1 there are two prefixes and the length is set.
  EXPECT_EQ(s->prefixes, 1);
  EXPECT_EQ(s->entryLength[1], 0u);

  DB_RecSetKeyIndex(rec, 1);
  EXPECT_EQ(FirstNo(rec), "C");  // Lisa
  EXPECT_EQ(s->prefixes, 2);
  EXPECT_NE(s->entryLength[1], 0u);
  // Later writes keep the index.
  EXPECT_EQ(Insert(rec, "D", "Kurt", 40), 0u);
  EXPECT_EQ(FirstNo(rec), "D");
  // Row gets the No. alone, yet the entry for Kurt in key 1 has to go too: the next first row
  // under that key is C again. The index entry must therefore be found from the stored row, not
  // from the caller's buffer.
  RecBuf* b = Row(rec, "D");
  EXPECT_EQ(DB_RecDelete(rec, b, 0), 0u);
  EXPECT_EQ(FirstNo(rec), "C");
  DB_Catch({DB_ERR_NOT_FOUND});
  EXPECT_EQ(DB_RecDelete(rec, b, 0), DB_ERR_NOT_FOUND);
  DB_RecBufFree(b);
  DB_FltSet(rec, kQty, ">15");
  EXPECT_EQ(DB_RecCount(rec), 2u);
  DB_TxnEnd(1);
  DB_RecClose(rec);
}

TEST_F(RecSourceTest, BlobDataIsKeptByTheTableUnderHandles) {
  Rec* rec = Open(kBlobSource);
  DB_TxnBegin();
  RecBuf* b = Row(rec, "P1");
  LoadBlob(rec, b, kPicture, "picture bytes");
  EXPECT_EQ(DB_RecInsert(rec, b, 0), 0u);
  RecBuf* found = Row(rec, "P1");
  EXPECT_EQ(DB_RecFind(rec, found, "="), '=');
  const ValueRef ref = RefOf(rec, found, kPicture);
  EXPECT_NE(ref.word0, 0u);
  EXPECT_EQ(ref.word0 & TYP_REF_OWNED, 0u);  // a handle of the table, not a block
  // Replaces the handle in the buffer with a block holding the bytes. The reference is read anew
  // afterwards, because ref still has the value from before the load.
  DB_RecLoadBlob(rec, found, DB_RecField(rec, kPicture));
  const void* data = TYP_RefBlock(RefOf(rec, found, kPicture).word0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(data), MEM_Size(data)), "picture bytes");
  EXPECT_EQ(DB_RecDelete(rec, found, 0), 0u);
  DB_TxnEnd(1);
  DB_RecBufFree(found);
  DB_RecBufFree(b);
  DB_RecClose(rec);
}

TEST_F(RecSourceTest, ASourceThatIsNotReadyTakesNoRows) {
  g_ready = 0;
  Rec* rec = Open(kSource);
  EXPECT_EQ(raise([&] { DB_RecLockTable(rec, 2); }).code, DB_ERR_NOT_SUPPORTED);
  // DB_RecSrcAddRow gets a bare pointer with no length, so the row has to have the full stored
  // size of the table.
  std::vector<u8> row(static_cast<size_t>(rec->td->storedSize), 0);
  EXPECT_EQ(raise([&] { DB_RecSrcAddRow(rec->table, row.data()); }).code, DB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(Source(rec)->store, nullptr);
  DB_RecClose(rec);
}

TEST_F(RecSourceTest, TheRegistryKeepsOneEntryATableAndAtMostTen) {
  // The registry is global and this test fills it, so it is copied here and written back at the
  // end for the tests that follow.
  const auto saved = std::to_array(DB_RecSrcRegistry);
  u32 before = 0;
  while (before < DB_RECSRC_MAX && DB_RecSrcRegistry[before].table) ++before;
  DB_RecSrcRegister(&kSourceDesc);
  u32 after = 0;
  while (after < DB_RECSRC_MAX && DB_RecSrcRegistry[after].table) ++after;
  EXPECT_EQ(after, before);

  static const RecSourceDesc other = {otherNumber, nullptr, nullptr, sourceTD, nullptr};
  // One descriptor fills the remaining slots, because the number it reports changes with each
  // turn. The loop ends with g_otherNumber one beyond the last registered, so the extra call
  // brings a new table, not a repeat, and meets the full registry.
  for (g_otherNumber = 60000; after < DB_RECSRC_MAX; ++g_otherNumber, ++after)
    DB_RecSrcRegister(&other);
  EXPECT_EQ(raise([&] { DB_RecSrcRegister(&other); }).code, DB_ERR_RECSRC_MANY);
  std::memcpy(DB_RecSrcRegistry, saved.data(), sizeof DB_RecSrcRegistry);
}

TEST_F(RecSourceTest, MappedSourcesNumberTheirTablesFromTheCounter) {
  const i32 saved = DB_RecSrcCounter;
  DB_RecSrcCounter = DB_RECSRC_COUNTER_START;
  EXPECT_EQ(DB_RecSrcNextNumber(), DB_RECSRC_COUNTER_START + 1);
  EXPECT_EQ(DB_RecSrcNextNumber(), DB_RECSRC_COUNTER_START + 2);
  DB_RecSrcCounter = saved;

  // Each open of 2000100000 is a table of its own under the next number.
  TD* td = BuildIndexed(DB_TABLE_RECSOURCE_MAPPED);
  Rec* a = DB_VT100000Open(td);
  Rec* b = DB_VT100000Open(td);
  EXPECT_NE(a->table, b->table);
  EXPECT_EQ(DB_RecEntry(b)->obj.id, DB_RecEntry(a)->obj.id + 1);
  EXPECT_EQ(a->td, td);
  DB_RecClose(a);
  DB_RecClose(b);
}

// A description made in code need not pass the definition rules: the rows of
// a table whose stored part is beyond the checked maximum are kept whole.
TEST_F(RecSourceTest, RowsLargerThanTheDefinitionLimitRoundTrip) {
  std::vector<TDItem> items = {TDName("Wide"), TDField(1, TYP_CODE),
                               TDText(DB_PROP_FIELDNAME, "No."), TDInt(DB_PROP_LENGTH, 10)};
  const std::string names[] = {"F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",
                               "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17"};
  for (u32 f = 2; f <= 17; ++f) {
    items.push_back(TDField(f, TYP_TEXT));
    items.push_back(TDText(DB_PROP_FIELDNAME, names[f - 2].c_str()));
    items.push_back(TDInt(DB_PROP_LENGTH, 250));
    // Left disabled while the description is built, so it does not count in the checks. Enabling
    // it later takes the text fields from 15 times 252 = 3780 bytes to 4032, beyond the maximum.
    if (f == 17) items.push_back(TDInt(DB_PROP_ENABLED, 0));
  }
  items.push_back(TDFields(DB_PROP_KEYFIELDS, {1}));
  items.push_back(TDCompile());
  TD* td = DB_TDBuild(DB_TABLE_RECSOURCE_MAPPED, nullptr,
                      std::span<const TDItem>(items.data(), items.size()));
  // Field 17 enabled after the checks: 16 fields of 252 bytes after the key.
  FieldDesc* last = DB_TDField(td, 17, 1);
  // The property is already in the list from the build, so its four bytes can be overwritten in
  // place without changing the list's size. The compile after it brings the stored layout in line
  // with the new value.
  u8* enabled = const_cast<u8*>(TAG_EntryData(TAG_Find(DB_FieldProps(last), DB_PROP_ENABLED)));
  const i32 one = 1;
  std::memcpy(enabled, &one, 4);
  DB_TDCompile(td);
  ASSERT_GT(td->storedSize, DB_MAX_STORED_SIZE);

  Rec* rec = DB_VT100000Open(td);
  RecBuf* b = DB_RecBufAlloc(rec);
  Set(rec, b, 1, "K");
  const std::string tail(250, 'z');
  // Field 17 is the last one in the row, so its value is what a row cut at the maximum would lose.
  // The length counts the terminator, 250 + 1.
  DB_RecSetField(rec, b, DB_RecField(rec, 17), TYP_TEXT, tail.c_str(),
                 static_cast<i32>(tail.size() + 1), 0);
  DB_TxnBegin();
  EXPECT_EQ(DB_RecInsert(rec, b, 0), 0u);
  RecBuf* found = DB_RecBufAlloc(rec);
  Set(rec, found, 1, "K");
  EXPECT_EQ(DB_RecFind(rec, found, "="), '=');
  EXPECT_EQ(
      std::string(static_cast<const char*>(DB_RecFieldValue(rec, found, DB_RecField(rec, 17)))),
      tail);
  DB_TxnEnd(1);
  DB_RecBufFree(found);
  DB_RecBufFree(b);
  DB_RecClose(rec);
}

}  // namespace
}  // namespace dbtest
