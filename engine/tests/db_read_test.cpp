// db_read_test.cpp: FIND, NEXT, the packed batch read, COUNT, the sums and
// the statistics of the data layer, on layouts, key-form records and filter
// stores made by the record runtime itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nc/nc_proto.h"
#include "support/data_fixture.h"

namespace {

using namespace engtest;

// The five records most tests read; key 1 orders them (Group, Name, No.).
class ReadTest : public DataTest {
 protected:
  // Record takes No., Group, Name, Amount and Qty. Names sort by collation, not by byte, so key 1
  // runs A20 (1, alice), A10 (1, Bob), A30, A40, A50, and a step below A30 lands on A10.
  void SetUp() override {
    DataTest::SetUp();
    Create();
    Load({Record("A10", 1, "Bob", 10, 1), Record("A20", 1, "alice", 20, 2),
          Record("A30", 2, "BOB", 30, 3), Record("A40", 2, "carl", -40, 4),
          Record("A50", 3, "bobby", 50, 5)});
  }
  // matched is the search character that hit, or 0 when no record did; steps is the number of
  // steps really made, negative when going down.
  struct Found {
    char matched;
    i32 steps;
    std::vector<std::string> nos;
  };
  // A FIND from the image of key k of the record (no, group, name), or, with
  // a fill byte, from an image of that byte only.
  Found Find(u32 key, const char* search, const char* no, i32 group = 0, const char* name = "",
             i32 steps = 0, u32 count = 1, int fill = -1) {
    // The scan is built here, after the test has set its filters on rec_, so a filter has to be
    // set before Find is called.
    const ScanSpec s = Scan(key);
    std::string image = Image(Record(no, group, name), key);
    // The image keeps its length and only its bytes change. 0x00 sorts before the loaded keys and
    // 0xFF after them, so "=>" starts at the first record and "=<" at the last.
    if (fill >= 0) image.assign(image.size(), static_cast<char>(fill));
    FindResult r;
    // An error value converts to true, hence EXPECT_FALSE. Finding no record is not an error: it
    // leaves matched at 0 and the list empty.
    EXPECT_FALSE(db_.find(Read(), s, search, Bytes(image), steps, count, r));
    Found f{static_cast<char>(r.matched), r.steps, {}};
    for (const std::string& rec : r.records) f.nos.push_back(No(rec));
    return f;
  }
};

TEST_F(ReadTest, SearchStringsWithAndWithoutFilters) {
  // group and name shape the start image for key 1 only. A fill of -1 keeps the image of the
  // record; 0x00 or 0xFF replaces it.
  struct Case {
    const char* what;
    u32 key;
    std::vector<std::pair<u32, const char*>> filters;
    const char* search;
    const char* no;
    i32 group;
    const char* name;
    int fill;
    char matched;
    const char* found;
  };
  // A start that the filters refuse is passed over in the search direction: "=<" from A35 under
  // "A20|A40" skips A30 and answers A20. With several characters a later one applies when the
  // earlier find nothing: "<>" from A10 has nothing below and goes on to A20. "@b?b" skips alice
  // and takes BOB, while plain "b*" fits only bobby.
  const Case cases[] = {
      {"exact", 0, {}, "=", "A30", 0, "", -1, '=', "A30"},
      {"exact, missing", 0, {}, "=", "A35", 0, "", -1, 0, ""},
      {"below", 0, {}, "<", "A30", 0, "", -1, '<', "A20"},
      {"above", 0, {}, ">", "A30", 0, "", -1, '>', "A40"},
      {"exact or above", 0, {}, "=>", "A35", 0, "", -1, '>', "A40"},
      {"exact or below", 0, {}, "=<", "A35", 0, "", -1, '<', "A30"},
      {"nothing below the first", 0, {}, "<", "A10", 0, "", -1, 0, ""},
      {"nothing above the last", 0, {}, ">", "A50", 0, "", -1, 0, ""},
      {"second character", 0, {}, "<>", "A10", 0, "", -1, '>', "A20"},
      {"first ('-')", 0, {}, "=>", "", 0, "", 0x00, '>', "A10"},
      {"last ('+')", 0, {}, "=<", "", 0, "", 0xFF, '<', "A50"},
      {"plain filter refuses the exact", 0, {{kGroup, "2"}}, "=", "A10", 0, "", -1, 0, ""},
      {"plain filter, above", 0, {{kGroup, "2"}}, "=>", "A10", 0, "", -1, '>', "A30"},
      {"plain filter, below", 0, {{kGroup, "2"}}, "<", "A50", 0, "", -1, '<', "A40"},
      {"key filter refuses the exact", 0, {{kNo, "A20|A40"}}, "=", "A30", 0, "", -1, 0, ""},
      {"key filter, above", 0, {{kNo, "A20|A40"}}, ">", "A20", 0, "", -1, '>', "A40"},
      {"key filter, below", 0, {{kNo, "A20|A40"}}, "=<", "A35", 0, "", -1, '<', "A20"},
      {"FlowField filter passed over", 0, {{kTotal, "5"}}, "=", "A10", 0, "", -1, '=', "A10"},
      {"key 1 order", 1, {}, "=>", "", 2, "", -1, '>', "A30"},
      {"key 1, exact", 1, {}, "=", "A40", 2, "carl", -1, '=', "A40"},
      {"key 1, below", 1, {}, "<", "A30", 2, "BOB", -1, '<', "A10"},
      {"key 1 with a key filter", 1, {{kGroup, "3"}}, "=>", "", 0, "", 0x00, '>', "A50"},
      {"'@' pattern on a key field", 1, {{kName, "@BOB*"}}, "<", "", 0, "", 0xFF, '<', "A50"},
      {"'@' pattern, plain", 0, {{kName, "@b?b"}}, ">", "A10", 0, "", -1, '>', "A30"},
      {"case-sensitive pattern", 0, {{kName, "b*"}}, "=>", "", 0, "", 0x00, '>', "A50"},
  };
  for (const Case& c : cases) {
    // Filters stay on rec_ until they are reset, so without this the filters of one case would
    // narrow the next.
    rt::DB_FltResetAll(rec_);
    for (auto [field, text] : c.filters) Filter(field, text);
    const Found f = Find(c.key, c.search, c.no, c.group, c.name, 0, 1, c.fill);
    EXPECT_EQ(f.matched, c.matched) << c.what;
    EXPECT_EQ(f.steps, 0) << c.what;
    EXPECT_EQ(f.nos, c.matched ? std::vector<std::string>{c.found} : std::vector<std::string>{})
        << c.what;
  }
}

TEST_F(ReadTest, StepsBothWaysWithinTheFilters) {
  struct Case {
    const char* filter;  // on Group, or null
    const char* from;
    i32 steps;
    i32 made;
    const char* found;
  };
  // Steps count only records within the filter, and a step past the end stops at the last one that
  // fits. From A20 under "1|3" three steps are asked, but only A50 follows, so one is made.
  const Case cases[] = {
      {nullptr, "A10", 2, 2, "A30"},   {nullptr, "A10", 10, 4, "A50"},
      {nullptr, "A50", -3, -3, "A20"}, {nullptr, "A30", -5, -2, "A10"},
      {"1|3", "A10", 2, 2, "A50"},     {"1|3", "A50", -1, -1, "A20"},
      {"1|3", "A20", 3, 1, "A50"},
  };
  for (const Case& c : cases) {
    rt::DB_FltResetAll(rec_);
    if (c.filter) Filter(kGroup, c.filter);
    const Found f = Find(0, "=", c.from, 0, "", c.steps);
    EXPECT_EQ(f.matched, '=') << c.from << " " << c.steps;
    EXPECT_EQ(f.steps, c.made) << c.from << " " << c.steps;
    EXPECT_EQ(f.nos, std::vector<std::string>{c.found}) << c.from << " " << c.steps;
  }
}

TEST_F(ReadTest, PackedBatchesInKeyOrder) {
  const Found first = Find(0, "=>", "", 0, "", 0, 3, 0x00);
  EXPECT_EQ(first.matched, '>');
  EXPECT_EQ(first.nos, (std::vector<std::string>{"A10", "A20", "A30"}));
  // The next batch starts with ">" from the key of the last record received, so A30 is not sent
  // twice. Five are asked for and the two that are left come back, without an error.
  const Found rest = Find(0, ">", "A30", 0, "", 0, 5);
  EXPECT_EQ(rest.nos, (std::vector<std::string>{"A40", "A50"}));
  EXPECT_EQ(Find(0, ">", "A50", 0, "", 0, 5).nos.size(), 0u);
  // A longer image (a whole record) is cut to the key.
  const ScanSpec s = Scan(0);
  // Group 0 and the empty name differ from the stored A20, which shows that the bytes after the
  // key play no part in the search.
  const std::string whole = Record("A20", 0, "");
  FindResult r;
  ASSERT_FALSE(db_.find(Read(), s, ">", Bytes(whole), 0, 2, r));
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(No(r.records[0]), "A30");
  EXPECT_EQ(r.records[0], Record("A30", 2, "BOB", 30, 3));
}

TEST_F(ReadTest, CountsAndSumsOverRanges) {
  struct Case {
    u32 key;
    u32 field;
    const char* filter;
    u64 count;
    u32 mask;
    std::vector<i32> sums;
  };
  // The mask picks the sums of the key, bit 0 first: on key 1 bit 0 is Amount and bit 1 is Qty.
  // Group 2 holds A30 and A40, so mask 3 gives 30 - 40 = -10 and 3 + 4 = 7, and mask 2 gives 7
  // alone. A range without records gives a sum of 0, not an empty list.
  const Case cases[] = {
      {0, 0, nullptr, 5, 1, {70}},        {0, kNo, "A20..A40", 3, 1, {10}},
      {1, kGroup, "2", 2, 3, {-10, 7}},   {1, kGroup, "2", 2, 2, {7}},
      {1, kName, "@bob*", 3, 3, {90, 9}}, {1, kGroup, "9", 0, 1, {0}},
  };
  for (const Case& c : cases) {
    rt::DB_FltResetAll(rec_);
    if (c.filter) Filter(c.field, c.filter);
    const ScanSpec s = Scan(c.key);
    // Starts at a wrong value, so that the case expecting 0 passes only if count writes its
    // result.
    u64 n = 99;
    ASSERT_FALSE(db_.count(Read(), s, n));
    EXPECT_EQ(n, c.count) << c.filter;
    std::vector<std::string> sums;
    ASSERT_FALSE(db_.sums(Read(), s, c.mask, sums));
    std::vector<std::string> want;
    for (i32 v : c.sums) want.push_back(Dec(v));
    EXPECT_EQ(sums, want) << c.filter;
  }
  // Sums of fields that no SumIndex gives, by their record offsets.
  rt::DB_FltResetAll(rec_);
  Filter(kGroup, "1..2");
  // Each entry is a length and a record offset, and the sums come back in the order of this list:
  // Qty 1 + 2 + 3 + 4 = 10 first, then Amount 10 + 20 + 30 - 40 = 20.
  const engine::KeySeg fields[] = {{12, static_cast<rt::u16>(F(kQty)->offset)},
                                   {12, static_cast<rt::u16>(F(kAmount)->offset)}};
  std::vector<std::string> sums;
  ASSERT_FALSE(db_.fieldSums(Read(), Scan(0), fields, sums));
  EXPECT_EQ(sums, (std::vector<std::string>{Dec(10), Dec(20)}));
}

TEST_F(ReadTest, RefusedReads) {
  const ScanSpec s0 = Scan(0);
  const std::string image = Image(Record("A10", 0, ""), 0);
  FindResult r;
  std::vector<std::string> sums;
  u64 n = 0;
  // A search string outside "=<>", a disabled key, a SumIndex unit the key
  // lacks, a sum field of another size, a filter count beyond the store.
  EXPECT_EQ(db_.find(Read(), s0, "=x", Bytes(image), 0, 1, r).code, rt::NC_ERR_SERVER_TEXT);
  EXPECT_EQ(db_.find(Read(), s0, "", Bytes(image), 0, 1, r).code, rt::NC_ERR_SERVER_TEXT);
  // Key 2 exists but is disabled, and key 7 lies beyond the three keys of the layout; both get the
  // same refusal.
  ScanSpec disabled = s0;
  disabled.key = 2;
  EXPECT_EQ(db_.count(Read(), disabled, n).code, rt::NC_ERR_SERVER_TEXT);
  disabled.key = 7;
  EXPECT_EQ(db_.count(Read(), disabled, n).code, rt::NC_ERR_SERVER_TEXT);
  // Mask 2 asks for a second sum, but key 0 has only the first.
  EXPECT_EQ(db_.sums(Read(), s0, 2, sums).code, rt::NC_ERR_SERVER_TEXT);
  const engine::KeySeg odd[] = {{4, 0}};
  EXPECT_EQ(db_.fieldSums(Read(), s0, odd, sums).code, rt::NC_ERR_SERVER_TEXT);
  Filter(kGroup, "1");
  ScanSpec bad = Scan(0);
  bad.nKey = 5;
  EXPECT_EQ(db_.count(Read(), bad, n).code, rt::NC_ERR_SERVER_TEXT);
  // A fresh scan undoes the wrong nKey, so that the short filterSize alone must cause the next
  // refusal.
  bad = Scan(0);
  bad.filterSize = 8;
  EXPECT_EQ(db_.count(Read(), bad, n).code, rt::NC_ERR_SERVER_TEXT);
}

TEST_F(ReadTest, Statistics) {
  u32 w[86];
  ASSERT_FALSE(db_.statistics(Read(), number_, w));
  EXPECT_EQ(w[0], 3u);  // keys, the disabled one too
  EXPECT_EQ(w[1], 5u);
  EXPECT_EQ(w[6], 10000u);
  // Sizes are rounded up to whole KB, so a few small entries still read as 1.
  EXPECT_EQ(w[7], 1u);  // five key-0 entries: under a KB
  EXPECT_EQ(w[8], 10000u);
  EXPECT_EQ(w[10], 0u);  // key 2 is disabled
  // The total in word 3 must equal its parts, words 5, 7 and 9, whatever the sizes are.
  EXPECT_EQ(w[3], w[5] + w[7] + w[9]);
  EXPECT_EQ(db_.statistics(Read(), 999, w).code, rt::NC_ERR_TABLE_GONE);
}

// 10,000 records: a narrow key range costs the records in it, not the table.
TEST_F(DataTest, NarrowKeyRangesVisitAboutTheRange) {
  // This test uses the plain fixture, so its storage holds none of the five records above.
  Create();
  std::vector<std::string> records;
  for (i32 i = 0; i < 10000; i++) {
    char no[8];
    // The zero padding makes text order equal number order, which the ranges below rely on. "K",
    // five digits and the end byte take 7 of the 8 bytes.
    std::snprintf(no, sizeof no, "K%05d", i);
    records.push_back(Record(no, i % 100, "x", 1, i));
  }
  Load(records);
  struct Case {
    const char* what;
    u32 key;
    u32 field;
    const char* filter;
    u64 count;
    u64 most;  // entries the count may visit
  };
  // The limits leave a few entries of slack over the matches, for finding the ends of each range.
  // Group 42 holds 100 records (42, 142 up to 9942) and may cost 102 visits. Qty is in neither key
  // used here, so its filter has to look at each record.
  const Case cases[] = {
      {"No. range on key 0", 0, kNo, "K05000..K05009", 10, 12},
      {"two ranges on key 0", 0, kNo, "K00100..K00104|K09990..K09994", 10, 14},
      {"Group on key 1", 1, kGroup, "42", 100, 102},
      {"pattern on key 0", 0, kNo, "K0700?", 10, 14},
      {"a plain filter visits everything", 0, kQty, "5000..5009", 10, 10000},
  };
  for (const Case& c : cases) {
    rt::DB_FltResetAll(rec_);
    Filter(c.field, c.filter);
    const ScanSpec s = Scan(c.key);
    // The counter runs on over all reads, so only the difference belongs to this count.
    const u64 before = db_.entriesVisited();
    u64 n = 0;
    ASSERT_FALSE(db_.count(Read(), s, n));
    EXPECT_EQ(n, c.count) << c.what;
    EXPECT_LE(db_.entriesVisited() - before, c.most) << c.what;
  }
  // FIND "-" and NEXT within the range.
  rt::DB_FltResetAll(rec_);
  Filter(kNo, "K05000..K05009");
  const ScanSpec s = Scan(0);
  const std::string low(s.storage->layout.keys[0].imageLength, '\0');
  const u64 before = db_.entriesVisited();
  FindResult r;
  // The zero image lies far below the range, so "=>" lands on K05000. Twenty steps are asked for,
  // but nine lead to K05009, the last in the filter. The visits must stay near ten, so neither the
  // way in nor the end may scan the table.
  ASSERT_FALSE(db_.find(Read(), s, "=>", Bytes(low), 20, 1, r));
  EXPECT_EQ(r.matched, '>');
  EXPECT_EQ(r.steps, 9);
  EXPECT_EQ(No(r.records.at(0)), "K05009");
  EXPECT_LE(db_.entriesVisited() - before, 14u);
}

}  // namespace
