// FIND and NEXT: the search strings and their descending form, a randomised
// comparison with a brute-force oracle over keys, orders, filters, patterns,
// marks and a client accept test, the search bounds (a walk within a key
// range looks at the range, not the table), the error of a failed FIND, the
// read right, the FlowField part, GET and the has-records test.
#include "db/rec_find.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/flowfield.h"
#include "db/flt_use.h"
#include "db/rec_marks.h"
#include "rec_fixture.h"
#include "rt/mem.h"
#include "support/memtable_filter.h"
#include "types/dec.h"
#include "types/dt.h"

using namespace rt;
using dbtest::Image;
using dbtest::MemTable;

namespace {

// "Moves": primary key (No., Line); key 1 (Name, Amount); key 2 (Date).
constexpr u32 kNo = 1;      // Code 10
constexpr u32 kLine = 2;    // Integer
constexpr u32 kName = 3;    // Text 20
constexpr u32 kAmount = 4;  // Decimal
constexpr u32 kDate = 5;    // Date
constexpr u32 kQty = 6;     // Integer, in no key
constexpr u32 kTotal = 7;   // Decimal FlowField
constexpr i32 kMoves = 50400;
constexpr i32 kSingle = 50401;  // the same with the primary key (No.)
constexpr i32 kObjects = DB_TABLE_OBJECT;

// The 17 entries are the 15 orderings of one, two or three different characters out of "=", "<"
// and ">" (3 + 6 + 6), plus "-" and "+", which stand alone. The randomised test draws its searches
// from this list.
const char* const kValid[] = {"<=>", "=>",  ">",  "><=", "<=", "=",   "=><", "><", "<",
                              "-",   ">=<", "=<", "<>=", ">=", "=<>", "<>",  "+"};

// The order of the key lists gives the key numbers 0, 1 and 2 that the tests pass to Key(). Total
// is a FlowField without a formula, and one test relies on the error this causes. onePartKey
// changes nothing but the primary key.
TD* BuildMoves(i32 number, bool onePartKey) {
  return DB_TDBuild(
      number, nullptr,
      {TDName("Moves"),
       TDField(kNo, TYP_CODE),
       TDText(DB_PROP_FIELDNAME, "No."),
       TDInt(DB_PROP_LENGTH, 10),
       TDField(kLine, TYP_INTEGER),
       TDText(DB_PROP_FIELDNAME, "Line"),
       TDField(kName, TYP_TEXT),
       TDText(DB_PROP_FIELDNAME, "Name"),
       TDInt(DB_PROP_LENGTH, 20),
       TDField(kAmount, TYP_DECIMAL),
       TDText(DB_PROP_FIELDNAME, "Amount"),
       TDField(kDate, TYP_DATE),
       TDText(DB_PROP_FIELDNAME, "Date"),
       TDField(kQty, TYP_INTEGER),
       TDText(DB_PROP_FIELDNAME, "Qty"),
       TDField(kTotal, TYP_DECIMAL),
       TDText(DB_PROP_FIELDNAME, "Total"),
       TDInt(DB_PROP_FIELDCLASS, DB_CLASS_FLOWFIELD),
       onePartKey ? TDFields(DB_PROP_KEYFIELDS, {kNo}) : TDFields(DB_PROP_KEYFIELDS, {kNo, kLine}),
       TDFields(DB_PROP_KEYFIELDS, {kName, kAmount}),
       TDFields(DB_PROP_KEYFIELDS, {kDate}),
       TDCompile()});
}

// The accept callback gets only the Rec and the buffer, so the fixture hands it the table and the
// rejected set through globals that SetUp points at the running test.
MemTable* gTable = nullptr;

// A client accept test: rejects the records whose primary key is listed.
std::set<Image>* gRejected = nullptr;
// Answers 1 to take a record and 0 to pass it over. The test is on the image under key 0, so a
// listed record is rejected whichever key the Rec is searching by.
u32 acceptUnlisted(Rec*, RecBuf* buf) {
  return gRejected->count(gTable->keyImage(DB_RecBufData(buf), 0)) ? 0 : 1;
}

// Records what the class's Next was asked.
i32 (*gInnerNext)(TableObj*, RecBuf*, i32, u32, const RecFilterState*) = nullptr;
i32 gAsked = 0;
// Stands in for the class's Next with the same signature and passes the call on unchanged.
// gInnerNext must hold the real function before this one is installed.
i32 recordingNext(TableObj* t, RecBuf* b, i32 steps, u32 key, const RecFilterState* f) {
  gAsked = steps;
  return gInnerNext(t, b, steps, key, f);
}

// Each test searches with buf_ while the table is filled, and the oracle evaluated, through
// scratch_. Put and View overwrite scratch_, so a record that must survive those calls does not
// belong there.
class FindTest : public dbtest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    td_ = BuildMoves(kMoves, false);
    chain_->define(kMoves, td_);
    rec_ = Open(kMoves);
    table_ = dbtest::MemTableOf(rec_);
    dbtest::MemTableApplyFilters(table_);
    buf_ = DB_RecBufAlloc(rec_);
    scratch_ = DB_RecBufAlloc(rec_);
    gTable = table_;
    gRejected = &rejected_;
  }
  // The Rec is closed first because the base class then deletes the table chain it was opened
  // through.
  void TearDown() override {
    DB_RecClose(rec_);
    RecTest::TearDown();
  }
  const FieldDesc* F(u32 n) const { return DB_TDField(td_, n, 0); }
  // Writes a record into the buffer.
  void Fill(RecBuf* b, const char* no, i32 line, const char* name = "", i32 amount = 0,
            DateValue date = 0, i32 qty = 0) {
    // Starting from zero bytes keeps parts of the previous record out of the new one. The text
    // lengths passed below count the terminating zero, hence strlen + 1.
    std::memset(DB_RecBufData(b), 0, static_cast<size_t>(td_->storedSize));
    DB_RecSetField(rec_, b, F(kNo), TYP_TEXT, no, static_cast<i32>(std::strlen(no) + 1), 0);
    DB_RecSetField(rec_, b, F(kLine), TYP_INTEGER, &line, 4, 0);
    DB_RecSetField(rec_, b, F(kName), TYP_TEXT, name, static_cast<i32>(std::strlen(name) + 1), 0);
    Decimal d;
    DEC_FromInt(&d, amount);
    DB_RecSetField(rec_, b, F(kAmount), TYP_DECIMAL, &d, sizeof d, 0);
    DB_RecSetField(rec_, b, F(kDate), TYP_DATE, &date, 4, 0);
    DB_RecSetField(rec_, b, F(kQty), TYP_INTEGER, &qty, 4, 0);
  }
  void Put(const char* no, i32 line, const char* name = "", i32 amount = 0, DateValue date = 0,
           i32 qty = 0) {
    // Goes straight into the in-memory table, without the record write of the database layer. buf_
    // is left alone, so a test can add records without losing its position.
    Fill(scratch_, no, line, name, amount, date, qty);
    table_->insert(DB_RecBufData(scratch_));
  }
  // Sets key and direction directly on the Rec, so it must also flag the filters to be prepared
  // again for the new key.
  void Key(u32 key, bool descending) {
    rec_->key = key;
    rec_->descending = descending ? 1 : 0;
    rec_->filters.toPrepare = 1;
  }
  i32 LineOf(RecBuf* b) {
    i32 v;
    std::memcpy(&v, DB_RecBufData(b) + F(kLine)->offset, 4);
    return v;
  }
  // Always the image under key 0, which is how table_->records, marks_ and rejected_ identify a
  // record, even while the Rec runs on key 1 or 2.
  Image Pk(RecBuf* b) { return table_->keyImage(DB_RecBufData(b), 0); }

  // The oracle: the records that pass the filters, the marks and the accept
  // list, in the Rec's order under its key, with their key images.
  struct Row {
    // key orders the rows and is compared with the searched key; pk tells which record was hit.
    Image key, pk;
  };
  // Filters are judged by DB_FltRecordMatches, which reads the Rec's filter state, so they must be
  // prepared before this is called. The oracle thus checks searching and ordering independently,
  // but takes the matching of a single record from the library.
  std::vector<Row> View(bool useMarks, bool useRejected) {
    std::vector<Row> rows;
    for (const auto& [pk, data] : table_->records) {
      std::memcpy(DB_RecBufData(scratch_), data.data(), data.size());
      if (!DB_FltRecordMatches(rec_, scratch_, 0)) continue;
      if (useMarks && !marks_.count(pk)) continue;
      if (useRejected && rejected_.count(pk)) continue;
      rows.push_back({table_->keyImage(data.data(), rec_->key), pk});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
    // Reversing here makes front() the first record in the Rec's order in both directions, so the
    // oracle needs no further case for "-" and "+".
    if (rec_->descending) std::reverse(rows.begin(), rows.end());
    return rows;
  }
  // Whether a comes before b in the Rec's order.
  bool Before(const Image& a, const Image& b) const { return rec_->descending ? a > b : a < b; }
  // The oracle's FIND: the character and the record's primary key.
  std::pair<char, Image> OracleFind(const std::vector<Row>& v, const Image& k, const char* s) {
    for (const char* c = s; *c; ++c) {
      switch (*c) {
        case '=':
          for (const Row& r : v)
            if (r.key == k) return {'=', r.pk};
          break;
        case '<':
          for (auto it = v.rbegin(); it != v.rend(); ++it)
            if (Before(it->key, k)) return {'<', it->pk};
          break;
        case '>':
          for (const Row& r : v)
            if (Before(k, r.key)) return {'>', r.pk};
          break;
        case '-':
          if (!v.empty()) return {'-', v.front().pk};
          break;
        case '+':
          if (!v.empty()) return {'+', v.back().pk};
          break;
      }
    }
    return {0, {}};
  }
  std::pair<i32, Image> OracleNext(const std::vector<Row>& v, const Image& k, i32 steps) {
    // Collects the records beyond k in the direction of the steps, nearest first, so path[n - 1]
    // is where n steps end. k itself is never in it, and it need not belong to a record in the
    // view.
    std::vector<Image> path;
    if (steps > 0) {
      for (const Row& r : v)
        if (Before(k, r.key)) path.push_back(r.pk);
    } else {
      for (auto it = v.rbegin(); it != v.rend(); ++it)
        if (Before(it->key, k)) path.push_back(it->pk);
    }
    const i32 made = std::min<i32>(std::abs(steps), static_cast<i32>(path.size()));
    return {steps > 0 ? made : -made, made ? path[made - 1] : Image{}};
  }
  char Find(const char* s) {
    // With the not-found error caught, a search without a hit answers 0. Other errors still raise,
    // which the FlowField test depends on. Tests that want the not-found error itself call
    // DB_RecFind directly.
    DB_Catch({DB_ERR_NOT_FOUND});
    return DB_RecFind(rec_, buf_, s);
  }

  TD* td_ = nullptr;
  Rec* rec_ = nullptr;
  MemTable* table_ = nullptr;
  RecBuf* buf_ = nullptr;
  RecBuf* scratch_ = nullptr;
  std::set<Image> marks_;
  std::set<Image> rejected_;
};

TEST_F(FindTest, SearchTableValidityAndDescendingForm) {
  // The 17 valid strings are all tails of entries in this table: ">" and "=>" are found inside
  // "<=>", for instance. The layout also places the descending form of an entry 14 bytes further
  // on: "<=>" at 0 has ">=<" at 14, and "-" at 12 has "+" at 26. The first four entries are
  // therefore repeated at the end.
  static const char kExpected[] = "<=>\0><=\0=><\0-\0>=<\0<>=\0=<>\0+\0<=>\0><=\0=><\0-";
  EXPECT_EQ(std::memcmp(DB_SearchTable, kExpected, DB_SEARCH_TABLE_SIZE), 0);
  std::set<std::string> valid;
  for (const char* s : kValid) {
    ASSERT_NE(DB_SearchLookup(s, 0), nullptr) << s;
    EXPECT_STREQ(DB_SearchLookup(s, 0), s);
    // Descending: "<" and ">", "-" and "+" swapped.
    std::string mirrored = s;
    for (char& c : mirrored) c = DB_SearchMirror(c);
    ASSERT_NE(DB_SearchLookup(s, 1), nullptr) << s;
    EXPECT_EQ(std::string(DB_SearchLookup(s, 1)), mirrored) << s;
    valid.insert(s);
  }
  EXPECT_EQ(valid.size(), 17u);
  // Every string of up to three relation characters that is not one of the
  // 17, and a few others.
  const char chars[] = "=<>-+";
  std::vector<std::string> others = {"a", "=a", "<=>=", "=<>x", "", " ", "=="};
  for (char a : std::string(chars))
    for (char b : std::string(" ") + chars)
      for (char c : std::string(" ") + chars) {
        // A blank stands for no character, and a blank in second place also drops the third. The
        // loops thus build 5 + 25 + 125 = 155 different strings, of which 138 are not valid; the
        // one-character strings come up several times, which does no harm.
        std::string s(1, a);
        if (b != ' ') s += b;
        if (b != ' ' && c != ' ') s += c;
        if (!valid.count(s)) others.push_back(s);
      }
  for (const std::string& s : others) {
    EXPECT_EQ(DB_SearchLookup(s.c_str(), 0), nullptr) << s;
    EXPECT_EQ(DB_SearchLookup(s.c_str(), 1), nullptr) << s;
  }
  Put("A1", 1);
  const dbtest::Raised bad = dbtest::raise([&] { DB_RecFind(rec_, buf_, "=<<"); });
  EXPECT_EQ(bad.code, DB_ERR_BAD_SEARCH);
  EXPECT_NE(bad.text.find("=<<"), std::string::npos) << bad.text;
  // Null and empty are "=".
  Fill(buf_, "A1", 1);
  EXPECT_EQ(DB_RecFind(rec_, buf_, nullptr), '=');
  EXPECT_EQ(DB_RecFind(rec_, buf_, ""), '=');
  Key(0, true);
  EXPECT_EQ(DB_RecFind(rec_, buf_, "="), '=');
}

// Filters of the randomised test, set in different combinations.
struct FilterCase {
  // With a null text, from and to give the range: plain amounts for kAmount, but indexes into the
  // test's date list for kDate. There 2 and 5 mean 2 January to 1 March 2024, since index 0 is the
  // empty date.
  u32 field;
  const char* text;
  i32 from, to;  // Decimal and Date ranges through %1..%2
};

TEST_F(FindTest, RandomisedFindAndNextAgreeWithABruteForceOracle) {
  // The fixed seed gives the same number sequence on each run, so a round named in a failure can
  // be run again. One added or removed draw shifts everything after it.
  std::mt19937 rng(20250);
  const char* nos[] = {"A1", "A2", "B1", "B2", "C1", "C3", "D", "10", "9"};
  const char* names[] = {"Apple", "apple", "Berry", "banana", "Cherry", "date", ""};
  const i32 amounts[] = {-5, 0, 3, 10, 100};
  std::vector<DateValue> dates = {0};
  for (i32 m = 1; m <= 3; ++m)
    for (i32 d = 1; d <= 2; ++d) dates.push_back(DT_MakeDate(2024, m, d, 0));
  auto pick = [&](auto& list) { return list[rng() % std::size(list)]; };
  for (int i = 0; i < 60; ++i)
    Put(pick(nos), static_cast<i32>(rng() % 8) + 1, pick(names), pick(amounts), pick(dates),
        static_cast<i32>(rng() % 7));
  // 60 draws from only 72 possible primary keys (9 numbers by 8 lines) repeat some of them, so the
  // check is on what the table holds rather than on 60.
  ASSERT_GT(table_->size(), 40u);

  const std::vector<FilterCase> filters = {
      {kNo, "B1..C3", 0, 0},  {kNo, "<>A2&<>10", 0, 0},  {kNo, "*1", 0, 0},
      {kLine, "2..5", 0, 0},  {kLine, "<>3", 0, 0},      {kLine, "1|4|8", 0, 0},
      {kName, "B*", 0, 0},    {kName, "@b*", 0, 0},      {kName, "*a*", 0, 0},
      {kName, "A..C", 0, 0},  {kAmount, nullptr, 0, 10}, {kDate, nullptr, 2, 5},
      {kQty, "<>0&<5", 0, 0}, {kQty, "2|3", 0, 0},
  };
  int checks = 0;
  for (int round = 0; round < 120; ++round) {
    DB_FltResetAll(rec_);
    Key(rng() % 3, rng() % 2);
    const int n = static_cast<int>(rng() % 3);
    // Both draws may fall on the same field. The comparison still holds, because View reads the
    // filters back from the Rec instead of keeping its own list.
    for (int i = 0; i < n; ++i) {
      const FilterCase& c = pick(filters);
      if (c.text) {
        DB_FltSet(rec_, c.field, c.text);
      } else if (c.field == kAmount) {
        Decimal a, b;
        DEC_FromInt(&a, c.from);
        DEC_FromInt(&b, c.to);
        DB_FltSet(rec_, c.field, "%1..%2", {&a, &b});
      } else {
        DB_FltSet(rec_, c.field, "%1..%2", {&dates[c.from], &dates[c.to]});
      }
    }
    // Modes: the class's Next, stepping by FIND, marks, a client test.
    const int mode = static_cast<int>(rng() % 4);
    dbtest::MemTableApplyFilters(table_, mode != 1);
    // Marks, rejections and the marked-only switch outlive a round, so each is reset before the
    // new mode fills the one it uses.
    marks_.clear();
    rejected_.clear();
    DB_RecClearMarks(rec_);
    DB_RecSetMarkedOnly(rec_, mode == 2 ? 1 : 0);
    if (mode == 2) {
      for (const auto& [pk, data] : table_->records) {
        if (rng() % 3) continue;
        marks_.insert(pk);
        std::memcpy(DB_RecBufData(scratch_), data.data(), data.size());
        // Each mark is set twice, here in the Rec and above in marks_, so that the oracle does not
        // have to ask the code under test which records are marked.
        ASSERT_EQ(DB_RecMark(rec_, scratch_, 1), 0u);
      }
    } else if (mode == 3) {
      for (const auto& [pk, data] : table_->records)
        if (rng() % 2 == 0) rejected_.insert(pk);
    }
    // Resetting, setting filters and Key() leave the filter state to be prepared. View tests
    // records outside any FIND, so the preparation has to be done here.
    DB_FltPrepare(rec_);
    const std::vector<Row> view = View(mode == 2, mode == 3);
    for (int op = 0; op < 8; ++op) {
      // From a record's key or from an arbitrary one.
      if (rng() % 2) {
        auto it = table_->records.begin();
        std::advance(it, rng() % table_->records.size());
        std::memcpy(DB_RecBufData(buf_), it->second.data(), it->second.size());
      } else {
        // The line runs from 0 to 8 while stored lines start at 1, so the searched key can lie
        // before, between or after the records as well as on one.
        Fill(buf_, pick(nos), static_cast<i32>(rng() % 9), pick(names), pick(amounts), pick(dates));
      }
      const char* s = pick(kValid);
      // Taken before the search, because a hit replaces the buffer that holds the searched key.
      const Image k = table_->keyImage(DB_RecBufData(buf_), rec_->key);
      const auto [wantChar, wantPk] = OracleFind(view, k, s);
      char got;
      if (mode == 3) {
        // DB_RecFindFiltered is called directly here to pass the accept function, so the test
        // turns the string and the answer itself. On a descending Rec "<" goes in as ">", and the
        // answer ">" is turned back to "<" for the comparison with the oracle.
        const char* directed = DB_SearchLookup(s, rec_->descending);
        got = DB_RecFindFiltered(rec_, buf_, directed, DB_RecFindDirect, acceptUnlisted);
        if (rec_->descending) got = DB_SearchMirror(got);
      } else {
        got = Find(s);
      }
      ++checks;
      ASSERT_EQ(got, wantChar) << "round " << round << " FIND " << s;
      if (!got) continue;
      ASSERT_EQ(Pk(buf_), wantPk) << "round " << round << " FIND " << s;
      // DB_RecNext takes no accept function, so its walk could not be compared with a view that
      // leaves out the rejected records.
      if (mode == 3) continue;
      for (int step = 0; step < 3; ++step) {
        // Gives -4 to 4, including 0, which must answer 0.
        const i32 steps = static_cast<i32>(rng() % 9) - 4;
        const Image at = table_->keyImage(DB_RecBufData(buf_), rec_->key);
        const auto [wantMade, wantAt] = OracleNext(view, at, steps);
        const i32 made = DB_RecNext(rec_, buf_, steps);
        ++checks;
        ASSERT_EQ(made, wantMade) << "round " << round << " NEXT " << steps;
        if (made) {
          ASSERT_EQ(Pk(buf_), wantAt) << "round " << round << " NEXT " << steps;
        }
      }
    }
  }
  // The FINDs are 120 x 8 = 960 checks, so passing 2000 takes at least 1041 NEXT checks. This
  // catches a change to the data or filters that makes most searches come back empty.
  EXPECT_GT(checks, 2000);
}

TEST_F(FindTest, AFilteredFindNeverAnswersTheSearchedKeyForATwoWayString) {
  for (i32 line = 1; line <= 5; ++line) Put("A1", line);
  // Every record below the searched key 3 is rejected; 3 itself passes.
  for (i32 line : {1, 2}) {
    Fill(scratch_, "A1", line);
    rejected_.insert(Pk(scratch_));
  }
  struct Case {
    const char* search;
    char found;
    i32 line;
  } cases[] = {{"<>", '>', 4}, {"<=>", '=', 3}, {"<", 0, 0}, {"+", '+', 5}};
  for (const Case& c : cases) {
    Fill(buf_, "A1", 3);
    const char got = DB_RecFindFiltered(rec_, buf_, c.search, DB_RecFindDirect, acceptUnlisted);
    EXPECT_EQ(got, c.found) << c.search;
    if (c.found) {
      EXPECT_EQ(LineOf(buf_), c.line) << c.search;
    }
  }
  // "+" whose last record is rejected goes on with "<" and answers "+".
  Fill(scratch_, "A1", 5);
  rejected_.insert(Pk(scratch_));
  Fill(buf_, "A1", 1);
  EXPECT_EQ(DB_RecFindFiltered(rec_, buf_, "+", DB_RecFindDirect, acceptUnlisted), '+');
  EXPECT_EQ(LineOf(buf_), 4);
}

TEST_F(FindTest, AWalkWithinAKeyRangeLooksAtTheRangeNotTheTable) {
  const char* nos[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J",
                       "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T"};
  for (const char* no : nos)
    for (i32 line = 1; line <= 100; ++line) Put(no, line);
  ASSERT_EQ(table_->size(), 2000u);
  // The expected counts follow from 20 numbers with 100 lines each: "40..59" under C is 20,
  // "50..52" under every number is 20 x 3 = 60, and "<>7&<10" leaves 8 lines for each of D, E and
  // F, so 24. The limits allow some extra looks for finding the bounds, but stay far below the
  // 2000 records of the table.
  struct Case {
    const char* no;
    const char* lines;
    bool descending;
    u32 expected;
    u32 most;  // records the class may look at for the whole walk
  } cases[] = {
      {"C", "40..59", false, 20, 30},
      {"C", "40..59", true, 20, 30},
      {nullptr, "50..52", false, 60, 130},  // a range on the second key field
      {"D..F", "<>7&<10", true, 24, 50},
  };
  for (const Case& c : cases) {
    DB_FltResetAll(rec_);
    if (c.no) DB_FltSet(rec_, kNo, c.no);
    DB_FltSet(rec_, kLine, c.lines);
    Key(0, c.descending);
    table_->looked = 0;
    u32 seen = 0;
    std::memset(DB_RecBufData(buf_), 0, static_cast<size_t>(td_->storedSize));
    // f first holds the character FIND answered and then 1 or 0 for NEXT. The final NEXT that
    // finds nothing is part of the walk, so its looks count against the limit too.
    for (char f = Find("-"); f; f = DB_RecNext(rec_, buf_, 1) ? 1 : 0) ++seen;
    EXPECT_EQ(seen, c.expected) << c.lines;
    EXPECT_LE(table_->looked, c.most) << c.lines;
  }
}

TEST_F(FindTest, NextSteps) {
  for (i32 line = 1; line <= 6; ++line) Put("A1", line);
  // Steps 0 read nothing.
  Fill(buf_, "A1", 2);
  table_->looked = 0;
  const u32 reads = table_->afterReads;
  EXPECT_EQ(DB_RecNext(rec_, buf_, 0), 0);
  EXPECT_EQ(table_->looked, 0u);
  EXPECT_EQ(table_->afterReads, reads);
  EXPECT_EQ(LineOf(buf_), 2);
  // Five asked with two left, by the class and by FIND.
  for (bool classNext : {true, false}) {
    dbtest::MemTableApplyFilters(table_, classNext);
    Fill(buf_, "A1", 4);
    EXPECT_EQ(DB_RecNext(rec_, buf_, 5), 2);
    EXPECT_EQ(LineOf(buf_), 6);
    EXPECT_EQ(DB_RecNext(rec_, buf_, 1), 0);
    EXPECT_EQ(DB_RecNext(rec_, buf_, -10), -5);
    EXPECT_EQ(LineOf(buf_), 1);
  }
  // Descending: -3 asks the class for +3 and answers -3.
  dbtest::MemTableApplyFilters(table_);
  auto* ops = const_cast<TableOps*>(rec_->ops);
  // The class's function must be saved before the slot is replaced; the other way round
  // recordingNext would call itself without end.
  gInnerNext = ops->Next;
  ops->Next = recordingNext;
  Key(0, true);
  Fill(buf_, "A1", 2);
  EXPECT_EQ(DB_RecNext(rec_, buf_, -3), -3);
  EXPECT_EQ(gAsked, 3);
  EXPECT_EQ(LineOf(buf_), 5);
  EXPECT_EQ(DB_RecNext(rec_, buf_, INT32_MIN), -1);
  EXPECT_EQ(LineOf(buf_), 6);
}

TEST_F(FindTest, AFailedFindRaisesTheErrorThatFitsTheSearchAndTheFilters) {
  TD* single = BuildMoves(kSingle, true);
  chain_->define(kSingle, single);
  Put("A1", 5, "", 0, 0, 9);
  struct Case {
    const char* what;
    u32 key;
    const char* no;    // filter on No.
    const char* line;  // filter on Line
    const char* qty;   // a plain filter
    const char* search;
    ErrorCode code;
  } cases[] = {
      {"no filters, first", 0, nullptr, nullptr, nullptr, "-", DB_ERR_NO_RECORDS},
      {"no filters, three characters", 0, nullptr, nullptr, nullptr, "=<>", DB_ERR_NO_RECORDS},
      {"part of the key fixed", 0, "B1", nullptr, nullptr, "+", DB_ERR_NONE_IN_FILTERS},
      {"a range in the key", 0, "B1", "1..3", nullptr, "-", DB_ERR_NONE_IN_FILTERS},
      {"the whole key fixed", 0, "B1", "3", nullptr, "-", DB_ERR_NOT_FOUND},
      {"a secondary key", 1, "B1", "3", nullptr, "-", DB_ERR_NONE_IN_FILTERS},
      {"a plain filter, first", 0, nullptr, nullptr, "1", "-", DB_ERR_NOT_FOUND},
      {"equal, two-field key", 0, nullptr, nullptr, nullptr, "=", DB_ERR_NOT_FOUND},
      {"below, no filters", 0, nullptr, nullptr, nullptr, "<", DB_ERR_NOT_FOUND},
  };
  // The same filters "B1" and "3" give different errors by key: under key 0 they fix the whole
  // primary key and the error is plain not-found, while under key 1 it is the none-in-filters
  // error. The quantity filter "1" misses because the one record has 9.
  for (const Case& c : cases) {
    DB_FltResetAll(rec_);
    if (c.no) DB_FltSet(rec_, kNo, c.no);
    if (c.line) DB_FltSet(rec_, kLine, c.line);
    if (c.qty) DB_FltSet(rec_, kQty, c.qty);
    Key(c.key, false);
    Fill(buf_, "A1", c.search[0] == '<' ? 1 : 7);
    if (c.code == DB_ERR_NO_RECORDS) {
      // The table is emptied behind the Rec's back, so the records and the indexes of all three
      // keys have to go together. The record is put back after the check for the cases that
      // follow.
      table_->records.clear();
      table_->index.assign(3, {});
    }
    const dbtest::Raised r = dbtest::raise([&] { DB_RecFind(rec_, buf_, c.search); });
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.text;
    if (c.code == DB_ERR_NO_RECORDS) Put("A1", 5, "", 0, 0, 9);
  }
  // The whole key fixed: the message names the record the filters fix.
  DB_FltResetAll(rec_);
  DB_FltSet(rec_, kNo, "B1");
  DB_FltSet(rec_, kLine, "3");
  Key(0, false);
  const dbtest::Raised fixed = dbtest::raise([&] { DB_RecFind(rec_, buf_, "-"); });
  EXPECT_NE(fixed.text.find("recref0"), std::string::npos) << fixed.text;

  // "=" on a one-field primary key, and on the Object table.
  Rec* one = Open(kSingle);
  RecBuf* b = DB_RecBufAlloc(one);
  EXPECT_EQ(dbtest::raise([&] { DB_RecFind(one, b, "="); }).code, DB_ERR_NOT_FOUND_KEY1);
  // With a filter FIND raises the plain not-found form, which the raise turns
  // into the one-field form as well.
  DB_FltSet(one, kQty, "1");
  EXPECT_EQ(dbtest::raise([&] { DB_RecFind(one, b, "="); }).code, DB_ERR_NOT_FOUND_KEY1);
  DB_RecClose(one);

  TD* objects = DB_TDBuild(
      kObjects, nullptr,
      {TDName("Object"), TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Type"),
       TDField(2, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Company"), TDInt(DB_PROP_LENGTH, 30),
       TDField(3, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "ID"), TDField(4, TYP_TEXT),
       TDText(DB_PROP_FIELDNAME, "Name"), TDInt(DB_PROP_LENGTH, 250),
       TDFields(DB_PROP_KEYFIELDS, {1, 2, 3}), TDCompile()});
  chain_->define(kObjects, objects);
  Rec* obj = Open(kObjects);
  RecBuf* ob = DB_RecBufAlloc(obj);
  // The same search on Moves, with its two-field key, gave DB_ERR_NOT_FOUND; the Object table has
  // its own form of the error.
  EXPECT_EQ(dbtest::raise([&] { DB_RecFind(obj, ob, "="); }).code, DB_ERR_NOT_FOUND_REC);
  DB_RecClose(obj);
}

TEST_F(FindTest, WithoutTheReadRightNothingOfTheRecordStaysInTheBuffer) {
  // Built with the same fields and keys as Moves, so records that Fill lays out with the field
  // offsets of rec_ also fit this table and its buffers.
  TD* closed = BuildMoves(kSingle, false);
  chain_->define(kSingle, closed, dbtest::MemTableOptions{.permissions = 0});
  Rec* rec = Open(kSingle);
  MemTable* t = dbtest::MemTableOf(rec);
  dbtest::MemTableApplyFilters(t);
  Fill(scratch_, "SECRET", 1, "Hidden name");
  // Direct insertion asks for no rights, so the table can be filled although the user has none.
  t->insert(DB_RecBufData(scratch_));
  Fill(scratch_, "SECRET", 2, "Hidden too");
  t->insert(DB_RecBufData(scratch_));
  RecBuf* b = DB_RecBufAlloc(rec);
  const std::vector<u8> zero(static_cast<size_t>(closed->storedSize), 0);
  EXPECT_NE(dbtest::raise([&] { DB_RecFind(rec, b, "-"); }).code, 0u);
  EXPECT_EQ(std::memcmp(DB_RecBufData(b), zero.data(), zero.size()), 0);
  // Puts a key into the buffer first, so the comparison below shows that the refused NEXT cleared
  // it and not merely that nothing was written.
  Fill(b, "SECRET", 1);
  EXPECT_NE(dbtest::raise([&] { DB_RecNext(rec, b, 1); }).code, 0u);
  EXPECT_EQ(std::memcmp(DB_RecBufData(b), zero.data(), zero.size()), 0);
  EXPECT_EQ(t->afterReads, 0u);

  // GET ignores the rights and the filters; with the catch flag a missing
  // record is null.
  DB_FltSet(rec, kLine, "2");
  Fill(b, "SECRET", 1);
  RecBuf* got = DB_RecGet(rec, b, 1);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(LineOf(got), 1);
  Fill(b, "NONE", 1);
  EXPECT_EQ(DB_RecGet(rec, b, 1), nullptr);
  EXPECT_EQ(dbtest::raise([&] { DB_RecGet(rec, b, 0); }).code, DB_ERR_NOT_FOUND);
  DB_RecClose(rec);
}

TEST_F(FindTest, ReadsClearTheFlowFieldPartAndCallAfterRead) {
  for (i32 line = 1; line <= 3; ++line) Put("A1", line);
  const FieldDesc* total = F(kTotal);
  // Fills the FlowField with bytes that are not zero, so that clean() passes only if the read
  // itself cleared them.
  auto dirty = [&] { std::memset(DB_RecBufData(buf_) + total->offset, 0x5A, sizeof(Decimal)); };
  auto clean = [&] {
    const std::vector<u8> zero(sizeof(Decimal), 0);
    return std::memcmp(DB_RecBufData(buf_) + total->offset, zero.data(), zero.size()) == 0;
  };
  const u32 before = table_->afterReads;
  dirty();
  EXPECT_EQ(Find("-"), '-');
  EXPECT_TRUE(clean());
  dirty();
  EXPECT_EQ(DB_RecNext(rec_, buf_, 1), 1);
  EXPECT_TRUE(clean());
  // One call for the FIND and one for the NEXT: the hook runs once for each record delivered.
  EXPECT_EQ(table_->afterReads, before + 2);
  EXPECT_EQ(DB_RecBufStamp(buf_), table_->txn.lastPosition);

  // Has records, within the filters.
  EXPECT_EQ(DB_RecHasRecords(rec_), 1u);
  DB_FltSet(rec_, kLine, "7");
  EXPECT_EQ(DB_RecHasRecords(rec_), 0u);

  // A FlowField filter has the FlowField calculated for each candidate;
  // this one has no formula, so FIND says so instead of passing it over.
  DB_FltResetAll(rec_);
  Decimal z;
  DEC_FromInt(&z, 0);
  DB_FltSet(rec_, kTotal, "%1", {&z});
  EXPECT_EQ(dbtest::raise([&] { Find("-"); }).code, DB_ERR_NO_CALCFORMULA);
  // Marked-only without marks: nothing to find.
  DB_FltResetAll(rec_);
  DB_RecSetMarkedOnly(rec_, 1);
  EXPECT_EQ(Find("-"), 0);
  EXPECT_EQ(DB_RecNext(rec_, buf_, 1), 0);
}

TEST_F(FindTest, ATableWithBlobsReadsIntoACopyAndTakesTheRecordWhole) {
  TD* items = dbtest::BuildItems(dbtest::kItems, true);
  chain_->define(dbtest::kItems, items);
  Rec* rec = Open(dbtest::kItems);
  MemTable* t = dbtest::MemTableOf(rec);
  RecBuf* b = DB_RecBufAlloc(rec);
  const FieldDesc* pic = DB_RecField(rec, dbtest::kPicture);
  for (const char* no : {"1", "2"}) {
    DB_RecSetField(rec, b, DB_RecField(rec, dbtest::kNo), TYP_TEXT, no, 2, 0);
    // Record "1" refers to data under handle 8 and "2" to handle 12. Only 8 gets data below, since
    // only the first BLOB is loaded.
    const ValueRef stored{std::strcmp(no, "1") == 0 ? 8u : 12u, 0};
    std::memcpy(DB_RecBufData(b) + pic->offset, &stored, sizeof stored);
    t->insert(DB_RecBufData(b));
  }
  t->blobs[8] = Image{1, 2, 3};
  // A fresh buffer holds no reference left from filling the table, so what is checked later must
  // come from the reads.
  DB_RecBufFree(b);
  b = DB_RecBufAlloc(rec);
  DB_RecSetField(rec, b, DB_RecField(rec, dbtest::kNo), TYP_TEXT, "1", 2, 0);
  ASSERT_EQ(DB_RecFind(rec, b, "="), '=');
  DB_RecLoadBlob(rec, b, pic);
  EXPECT_NE(DB_RecBlobRef(b, pic) & TYP_REF_OWNED, 0u);
  // The next record replaces the loaded data of the first.
  EXPECT_EQ(DB_RecNext(rec, b, 1), 1);
  // NEXT brings the stored handle of record "2" in place of the owned reference, and the buffer no
  // longer has a child block, so the loaded data of record "1" does not stay attached to the wrong
  // record.
  EXPECT_EQ(DB_RecBlobRef(b, pic), 12u);
  EXPECT_EQ(MEM_Header(b)->child, nullptr);
  DB_Catch({DB_ERR_NOT_FOUND});
  // No record follows "2", so the search fails, and the buffer must still hold record "2" with its
  // handle.
  EXPECT_EQ(DB_RecFind(rec, b, ">"), 0);
  EXPECT_EQ(DB_RecBlobRef(b, pic), 12u);
  DB_RecClose(rec);
}

}  // namespace
