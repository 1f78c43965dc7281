// Marks of a table handle: the codes of MARK, the order of the marks
// (the primary key's, through its key form), CLEARMARKS on a marked-only
// handle, copies and RESET, the change callback of kind 4, and an index that
// spills past its cache.
#include "db/rec_marks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "db/recbuf.h"
#include "db/rechandle.h"
#include "rec_fixture.h"
#include "rt/keyfile.h"

using namespace rt;
using dbtest::kItems;

namespace {

constexpr i32 kNums = 50200;  // "Nums": Integer primary key, a Text

TD* BuildNums() {
  return DB_TDBuild(kNums, nullptr,
                    {TDName("Nums"), TDField(1, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "N"),
                     TDField(2, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Note"),
                     TDInt(DB_PROP_LENGTH, 20), TDFields(DB_PROP_KEYFIELDS, {1}), TDCompile()});
}

// The change callback's calls, in order.
std::vector<u32>& kinds() {
  static std::vector<u32> k;
  return k;
}
void record(Rec*, u32 kind, uptr) { kinds().push_back(kind); }

class RecMarksTest : public dbtest::RecTest {
 public:
  void SetUp() override {
    RecTest::SetUp();
    items_ = dbtest::BuildItems(kItems, true);
    nums_ = BuildNums();
    chain_->define(kItems, items_);
    chain_->define(kNums, nums_);
    rec_ = Open(kItems);
    buf_ = DB_RecBufAlloc(rec_);
    kinds().clear();
  }
  // The Items buffer with primary key `no` and name `name`.
  RecBuf* Item(const char* no, const char* name = "") {
    DB_RecSetField(rec_, buf_, DB_RecField(rec_, dbtest::kNo), TYP_TEXT, no,
                   static_cast<i32>(std::strlen(no) + 1), 0);
    DB_RecSetField(rec_, buf_, DB_RecField(rec_, dbtest::kName), TYP_TEXT, name,
                   static_cast<i32>(std::strlen(name) + 1), 0);
    return buf_;
  }
  static RecBuf* Num(Rec* rec, RecBuf* buf, i32 n) {
    DB_RecSetField(rec, buf, DB_RecField(rec, 1), TYP_INTEGER, &n, 4, 0);
    return buf;
  }
  static i32 NumOf(const RecBuf* buf) {
    i32 n;
    std::memcpy(&n, DB_RecBufData(buf), 4);
    return n;
  }
  // The primary keys of the marks in their order, walked with "-" and ">".
  static std::vector<i32> Walk(Rec* rec) {
    std::vector<i32> keys;
    RecBuf* b = DB_RecBufAlloc(rec);
    for (u32 c = DB_RecFindMarked(rec, b, "-"); c; c = DB_RecFindMarked(rec, b, ">"))
      keys.push_back(NumOf(b));
    DB_RecBufFree(b);
    return keys;
  }
  TD* items_ = nullptr;
  TD* nums_ = nullptr;
  Rec* rec_ = nullptr;
  RecBuf* buf_ = nullptr;
};

TEST_F(RecMarksTest, MarkTwiceAndUnmarkUnmarkedGiveTheirCodes) {
  // Nothing marked yet: unmarking answers as with an index, and makes none.
  EXPECT_EQ(DB_RecMark(rec_, Item("A1"), 0), KF_ERR_NOTFOUND);
  EXPECT_EQ(rec_->marks, nullptr);
  EXPECT_EQ(DB_RecIsMarked(rec_, Item("A1")), 0u);

  EXPECT_EQ(DB_RecMark(rec_, Item("A1", "first"), 1), 0u);
  EXPECT_NE(rec_->marks, nullptr);
  // The key part alone counts: another name is the same record.
  EXPECT_EQ(DB_RecMark(rec_, Item("A1", "second"), 1), KF_ERR_DUPLICATE);
  EXPECT_EQ(DB_RecIsMarked(rec_, Item("A1", "third")), 1u);
  EXPECT_EQ(DB_RecIsMarked(rec_, Item("A2")), 0u);
  EXPECT_EQ(DB_RecMark(rec_, Item("A2"), 0), KF_ERR_NOTFOUND);
  EXPECT_EQ(DB_RecMark(rec_, Item("A1"), 0), 0u);
  EXPECT_EQ(DB_RecMark(rec_, Item("A1"), 0), KF_ERR_NOTFOUND);
  EXPECT_EQ(DB_RecIsMarked(rec_, Item("A1")), 0u);
  // The buffer is left as it was by all of this.
  char no[16] = {};
  std::memcpy(no, DB_RecBufData(buf_) + 1, 3);
  EXPECT_STREQ(no, "A1");
}

// Integer keys sort as numbers only in key form: the marks walk in the
// primary key's order, and each relation answers from it.
TEST_F(RecMarksTest, FindMarkedSearchesInPrimaryKeyOrder) {
  Rec* rec = Open(kNums);
  RecBuf* b = DB_RecBufAlloc(rec);
  EXPECT_EQ(DB_RecFindMarked(rec, Num(rec, b, 5), "-"), 0u);  // no index
  for (i32 n : {300, -1, 5, -70000, 12}) EXPECT_EQ(DB_RecMark(rec, Num(rec, b, n), 1), 0u);
  EXPECT_EQ(Walk(rec), (std::vector<i32>{-70000, -1, 5, 12, 300}));

  struct Case {
    i32 from;
    const char* search;
    u32 found;
    i32 key;  // the buffer's key afterwards
  } cases[] = {
      {999, "-", '-', -70000}, {-999999, "+", '+', 300},
      {5, "=", '=', 5},        {6, "=<", '<', 5},
      {6, "=>", '>', 12},      {12, "<>", '<', 5},
      {300, "><", '<', 12},    {-70000, "<", 0, -70000},
      {300, ">", 0, 300},      {7, "=", 0, 7},
      {7, "", 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " " << c.search);
    EXPECT_EQ(DB_RecFindMarked(rec, Num(rec, b, c.from), c.search), c.found);
    EXPECT_EQ(NumOf(b), c.key);
  }
  DB_RecClose(rec);

  // "-" and "+" ignore the key: a key part that holds no value (a Code
  // without its terminator) does not matter to them.
  DB_RecMark(rec_, Item("K7"), 1);
  std::memset(DB_RecBufData(buf_), 'Z', static_cast<size_t>(items_->pkLength));
  EXPECT_EQ(DB_RecFindMarked(rec_, buf_, "+"), static_cast<u32>('+'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(DB_RecBufData(buf_)) + 1), "K7");
}

TEST_F(RecMarksTest, ClearMarksLeavesMarkedOnlyWithNothingVisible) {
  DB_RecMark(rec_, Item("B1"), 1);
  DB_RecMark(rec_, Item("B2"), 1);
  DB_RecSetMarkedOnly(rec_, 1);
  DB_RecClearMarks(rec_);
  EXPECT_EQ(DB_RecMarkedOnly(rec_), 1u);
  EXPECT_EQ(rec_->marks, nullptr);
  EXPECT_EQ(DB_RecIsMarked(rec_, Item("B1")), 0u);
  EXPECT_EQ(DB_RecFindMarked(rec_, Item("B1"), "-"), 0u);
  // Marking again makes a new index with only the new mark.
  EXPECT_EQ(DB_RecMark(rec_, Item("B2"), 1), 0u);
  EXPECT_EQ(DB_RecIsMarked(rec_, Item("B1")), 0u);
  EXPECT_EQ(DB_RecIsMarked(rec_, Item("B2")), 1u);
}

// Kind 4 and the counter for every change of the flag, and for every change
// of the marks while it is set; nothing for marks otherwise, nor for an
// operation that changes nothing.
TEST_F(RecMarksTest, CallbackKind4OnlyWhenMarkedOnly) {
  DB_RecSetCallback(rec_, record, 0);
  struct Step {
    const char* what;
    void (*run)(RecMarksTest* t);
    u32 calls;
  } steps[] = {
      {"mark", [](RecMarksTest* t) { DB_RecMark(t->rec_, t->Item("C1"), 1); }, 0},
      {"unmark", [](RecMarksTest* t) { DB_RecMark(t->rec_, t->Item("C1"), 0); }, 0},
      {"mark again", [](RecMarksTest* t) { DB_RecMark(t->rec_, t->Item("C1"), 1); }, 0},
      {"clear", [](RecMarksTest* t) { DB_RecClearMarks(t->rec_); }, 0},
      {"marked only", [](RecMarksTest* t) { DB_RecSetMarkedOnly(t->rec_, 1); }, 1},
      {"marked only again", [](RecMarksTest* t) { DB_RecSetMarkedOnly(t->rec_, 7); }, 0},
      {"mark", [](RecMarksTest* t) { DB_RecMark(t->rec_, t->Item("C2"), 1); }, 1},
      {"mark twice", [](RecMarksTest* t) { DB_RecMark(t->rec_, t->Item("C2"), 1); }, 0},
      {"unmark unmarked", [](RecMarksTest* t) { DB_RecMark(t->rec_, t->Item("C3"), 0); }, 0},
      {"unmark", [](RecMarksTest* t) { DB_RecMark(t->rec_, t->Item("C2"), 0); }, 1},
      {"clear", [](RecMarksTest* t) { DB_RecClearMarks(t->rec_); }, 1},
      {"clear without marks", [](RecMarksTest* t) { DB_RecClearMarks(t->rec_); }, 0},
      {"all records", [](RecMarksTest* t) { DB_RecSetMarkedOnly(t->rec_, 0); }, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    kinds().clear();
    const u32 before = DB_RecChangeCount(rec_);
    s.run(this);
    EXPECT_EQ(DB_RecChangeCount(rec_) - before, s.calls);
    EXPECT_EQ(kinds(), std::vector<u32>(s.calls, DB_CHANGE_MARKS));
  }
}

TEST_F(RecMarksTest, CopiesOfAHandleWithMarksHaveTheirOwn) {
  Rec* src = Open(kNums);
  RecBuf* b = DB_RecBufAlloc(src);
  for (i32 n : {3, 1, 2}) DB_RecMark(src, Num(src, b, n), 1);
  DB_RecSetMarkedOnly(src, 1);

  Rec* copy = DB_RecCopy(src, 0);
  EXPECT_EQ(DB_RecMarkedOnly(copy), 1u);
  EXPECT_EQ(Walk(copy), (std::vector<i32>{1, 2, 3}));
  // Independent indexes.
  DB_RecMark(src, Num(src, b, 2), 0);
  DB_RecMark(copy, Num(src, b, 9), 1);
  EXPECT_EQ(Walk(src), (std::vector<i32>{1, 3}));
  EXPECT_EQ(Walk(copy), (std::vector<i32>{1, 2, 3, 9}));

  Rec* bare = DB_RecCopy(src, DB_PART_MARKS);
  EXPECT_EQ(DB_RecMarkedOnly(bare), 0u);
  EXPECT_EQ(bare->marks, nullptr);

  // Into an existing handle: its own marks go, the source's come, and a
  // marked-only target is told once they are all there.
  Rec* to = Open(kNums);
  DB_RecMark(to, Num(to, b, 50), 1);
  DB_RecSetMarkedOnly(to, 1);
  static Rec* watched = nullptr;
  static std::vector<i32> seen;
  watched = to;
  seen.clear();
  DB_RecSetCallback(
      to,
      [](Rec* r, u32 kind, uptr) {
        if (r == watched && kind == DB_CHANGE_MARKS)
          seen.push_back(static_cast<i32>(Walk(r).size()));
      },
      0);
  DB_RecCopyView(to, src, DB_PART_MARKS);
  EXPECT_EQ(Walk(to), (std::vector<i32>{1, 3}));
  EXPECT_EQ(seen, (std::vector<i32>{0, 2}));  // cleared, then copied

  // Onto itself nothing is lost.
  DB_RecCopyView(src, src, DB_PART_MARKS);
  EXPECT_EQ(Walk(src), (std::vector<i32>{1, 3}));

  // RESET drops marks and the restriction.
  DB_RecReset(src, 0);
  EXPECT_EQ(src->marks, nullptr);
  EXPECT_EQ(DB_RecMarkedOnly(src), 0u);
  EXPECT_EQ(Walk(copy), (std::vector<i32>{1, 2, 3, 9}));
  for (Rec* r : {copy, bare, to, src}) DB_RecClose(r);
}

// Far more marks than the 20000-byte cache holds: the index spills to its
// temporary file and every answer stays right.
TEST_F(RecMarksTest, ManyMarksSpillBeyondTheCacheAndStillAnswer) {
  Rec* rec = Open(kNums);
  RecBuf* b = DB_RecBufAlloc(rec);
  std::vector<i32> keys;
  for (i32 n = -3000; n < 3000; n++) keys.push_back(n * 7);
  std::mt19937 random(15);
  std::shuffle(keys.begin(), keys.end(), random);
  for (i32 n : keys) ASSERT_EQ(DB_RecMark(rec, Num(rec, b, n), 1), 0u);
  ASSERT_NE(KF_FileName(rec->marks), nullptr);  // a spill file exists

  // Every second one goes again.
  for (size_t i = 0; i < keys.size(); i += 2)
    ASSERT_EQ(DB_RecMark(rec, Num(rec, b, keys[i]), 0), 0u);
  std::vector<i32> left;
  for (size_t i = 1; i < keys.size(); i += 2) left.push_back(keys[i]);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Walk(rec), left);
  for (size_t i = 0; i < keys.size(); i++)
    ASSERT_EQ(DB_RecIsMarked(rec, Num(rec, b, keys[i])), i % 2) << keys[i];
  EXPECT_EQ(DB_RecMark(rec, Num(rec, b, keys[1]), 1), KF_ERR_DUPLICATE);
  EXPECT_EQ(DB_RecMark(rec, Num(rec, b, keys[0]), 0), KF_ERR_NOTFOUND);

  // A copy reads the spilled index whole.
  Rec* copy = DB_RecCopy(rec, 0);
  EXPECT_EQ(Walk(copy), left);
  DB_RecClose(copy);
  DB_RecClose(rec);
}

TEST_F(RecMarksTest, MarkedOnlyCaptionComesFromTheTexts) {
  char caption[64];
  EXPECT_EQ(DB_MarkedOnlyCaption(caption, sizeof caption), 11u);
  EXPECT_STREQ(caption, "Marked only");
}

}  // namespace
