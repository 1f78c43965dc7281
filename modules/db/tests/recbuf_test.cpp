// Record buffers: field access with the Text/Code conversion and the
// declared-length bound, reading, comparing, BLOB loading, whole-record
// copies with their BLOB and trailer rules, and the waiting list.
#include "db/recbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db/field.h"
#include "rt/mem.h"
#include "rec_fixture.h"

using namespace rt;
using dbtest::kItems;

namespace {

// Gives the tests one open items record with one buffer. The helpers look at the raw bytes of a
// buffer, so a test can check what is stored without the conversion or BLOB loading that the
// DB_Rec functions do.
class RecBufTest : public dbtest::RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    td_ = dbtest::BuildItems(kItems, true);
    chain_->define(kItems, td_);
    rec_ = Open(kItems);
    buf_ = DB_RecBufAlloc(rec_);
  }
  const FieldDesc* F(u32 n) { return DB_TDField(td_, n, 1); }
  // The address is the buffer's data plus the field's offset, so the result is valid as long as
  // the buffer is.
  u8* At(RecBuf* b, u32 n) { return DB_RecBufData(b) + F(n)->offset; }
  // Copies the reference out as it stands. Unlike DB_RecFieldValue this does not load the BLOB, so
  // a test can tell a stored handle from loaded data.
  ValueRef Ref(RecBuf* b) {
    ValueRef r;
    std::memcpy(&r, At(b, dbtest::kPicture), sizeof r);
    return r;
  }
  // Overwrites the reference without releasing anything, so it may be used only while the buffer
  // has no loaded BLOB.
  void SetRef(RecBuf* b, u32 w0) {
    const ValueRef r{w0, 0};
    std::memcpy(At(b, dbtest::kPicture), &r, sizeof r);
  }
  TD* td_ = nullptr;
  Rec* rec_ = nullptr;
  RecBuf* buf_ = nullptr;
};

struct SetCase {
  const char* what;
  u32 field;
  TypeCode type;
  std::string value;  // bytes of the value (Text: without terminator)
  i32 extra;          // length = value bytes + extra (1: a Text's terminator)
  // The value DB_RecSetField returns when told not to raise: 1 if the value was stored, 0 if it
  // was refused.
  u32 stored;
  ErrorCode raised;
  std::string expect;  // bytes of the field afterwards (for stored cases)
};

TEST_F(RecBufTest, SetFieldConvertsTextAndCodeOnlyAndKeepsTheDeclaredLength) {
  const std::string s30(30, 'x'), s31(31, 'x'), s260(260, 'k');
  // The cut applies to the characters alone: 1 prefix byte, 250 characters and the terminator make
  // 252 bytes.
  const std::string code250 = std::string(1, '\xFF') + std::string(250, 'K') + '\0';
  // The byte strings are given with an explicit length because they contain zeros. They are split
  // after \xFF since a hex escape takes in following hex digits, and "A" or "B" would become part
  // of it.
  const SetCase cases[] = {
      {"text", dbtest::kName, TYP_TEXT, "abc", 1, 1, 0, std::string("abc\0", 4)},
      {"30 characters fill a Text 30", dbtest::kName, TYP_TEXT, s30, 1, 1, 0, s30 + '\0'},
      // The field has 32 bytes, but its declared length is 30.
      {"31 characters exceed a Text 30", dbtest::kName, TYP_TEXT, s31, 1, 0, DB_ERR_VALUE_TYPE, ""},
      {"text into code", dbtest::kNo, TYP_TEXT, "ab1", 1, 1, 0,
       std::string("\xFF"
                   "AB1\0",
                   5)},
      {"digits get a numeric prefix", dbtest::kNo, TYP_TEXT, "123", 1, 1, 0,
       std::string("\x03"
                   "123\0",
                   5)},
      {"11 characters exceed a Code 10", dbtest::kNo, TYP_TEXT, "abcdefghijk", 1, 0,
       DB_ERR_VALUE_TYPE, ""},
      {"260 characters are cut to 250", dbtest::kLongCode, TYP_TEXT, s260, 1, 1, 0, code250},
      {"code into text", dbtest::kName, TYP_CODE,
       std::string("\xFF"
                   "XY\0",
                   4),
       0, 1, 0, std::string("XY\0", 3)},
      {"integer into text", dbtest::kName, TYP_INTEGER, std::string("\x05\0\0\0", 4), 0, 0,
       DB_ERR_VALUE_TYPE, ""},
      {"integer", dbtest::kQty, TYP_INTEGER, std::string("\x05\0\0\0", 4), 0, 1, 0,
       std::string("\x05\0\0\0", 4)},
      {"a disabled field", dbtest::kOld, TYP_INTEGER, std::string(4, '\0'), 0, 0,
       DB_ERR_FIELD_DISABLED, ""},
      // A reference is read whole, so a shorter value is refused.
      {"half a BLOB reference", dbtest::kPicture, TYP_VALUEREF, std::string(4, '\0'), 0, 0,
       DB_ERR_VALUE_TYPE, ""},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.what);
    const FieldDesc* f = F(c.field);
    // Starting from zeros lets the refused cases show that not one byte of the record was touched.
    std::memset(DB_RecBufData(buf_), 0, static_cast<size_t>(td_->storedSize));
    // For Text the extra 1 adds the terminator, so 30 characters are passed with length 31 and
    // still fit a Text 30.
    const std::string value = c.value + std::string(c.extra, '\0');
    const i32 length = static_cast<i32>(value.size());
    // The last argument 1 asks for a return value in place of an error. The same call with 0 is
    // used below to get the code.
    EXPECT_EQ(DB_RecSetField(rec_, buf_, f, c.type, value.data(), length, 1), c.stored);
    if (c.stored) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(At(buf_, c.field)), c.expect.size()), c.expect);
    } else {
      // Refused without raising: the record is unchanged.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(DB_RecBufData(buf_)), td_->storedSize),
                std::string(td_->storedSize, '\0'));
      EXPECT_EQ(dbtest::raise([&] {
                  DB_RecSetField(rec_, buf_, f, c.type, value.data(), length, 0);
                }).code,
                c.raised);
    }
  }
}

TEST_F(RecBufTest, ShortTextLeavesTheOldTailAndReadsStopAtTheTerminator) {
  const FieldDesc* f = F(dbtest::kName);
  DB_RecSetField(rec_, buf_, f, TYP_TEXT, "abcdef", 7, 0);
  DB_RecSetField(rec_, buf_, f, TYP_TEXT, "ab", 3, 0);
  // The second write covers three bytes, "a", "b" and the terminator, and the "def" of the first
  // value stays behind it. Code that compares or copies fields must therefore stop at the
  // terminator.
  EXPECT_EQ(std::memcmp(At(buf_, dbtest::kName), "ab\0def", 6), 0);
  EXPECT_EQ(DB_RecFieldLength(f, DB_RecFieldValue(rec_, buf_, f)), 3);
  char out[8];
  EXPECT_EQ(DB_RecGetField(out, sizeof out, rec_, buf_, f), 3);
  EXPECT_STREQ(out, "ab");
  // The value needs 3 bytes with its terminator. A buffer of 2 raises an error; the text is not
  // cut short.
  EXPECT_EQ(dbtest::raise([&] { DB_RecGetField(out, 2, rec_, buf_, f); }).code,
            DB_ERR_TYPED_VALUE_SIZE);
  // Read as another type: Code <-> Text only.
  u8 work[DB_VALUE_WORK];
  DB_RecSetField(rec_, buf_, F(dbtest::kNo), TYP_TEXT, "a7", 3, 0);
  // The converted value may lie in work, so it is checked before the next call uses the same
  // space.
  EXPECT_STREQ(
      static_cast<const char*>(DB_RecFieldValueAs(rec_, buf_, F(dbtest::kNo), TYP_TEXT, work)),
      "A7");
  const u8* code = static_cast<const u8*>(DB_RecFieldValueAs(rec_, buf_, f, TYP_CODE, work));
  EXPECT_EQ(std::memcmp(code,
                        "\xFF"
                        "AB",
                        4),
            0);
  EXPECT_EQ(
      dbtest::raise([&] { DB_RecFieldValueAs(rec_, buf_, F(dbtest::kQty), TYP_TEXT, work); }).code,
      DB_ERR_VALUE_TYPE);
  // Quantity was not set in this test, so the field still has the zeros of a new buffer, which
  // count as empty.
  EXPECT_EQ(DB_RecFieldEmpty(F(dbtest::kQty), At(buf_, dbtest::kQty)), 1u);
}

TEST_F(RecBufTest, CompareFieldByType) {
  RecBuf* b = DB_RecBufAlloc(rec_);
  // These values catch a comparison done by subtraction: 2147483647 - (-2) does not fit in 32 bits
  // and would wrap to a negative number, giving the wrong order.
  const i32 big = 2147483647, minus = -2;
  DB_RecSetField(rec_, buf_, F(dbtest::kQty), TYP_INTEGER, &big, 4, 0);
  DB_RecSetField(rec_, b, F(dbtest::kQty), TYP_INTEGER, &minus, 4, 0);
  EXPECT_EQ(DB_RecCompareField(rec_, F(dbtest::kQty), buf_, b), 1);
  // Codes: a numeric prefix orders 9 before 10.
  DB_RecSetField(rec_, buf_, F(dbtest::kNo), TYP_TEXT, "9", 2, 0);
  // As plain characters "10" would come before "9"; the prefix byte is what turns the order round.
  DB_RecSetField(rec_, b, F(dbtest::kNo), TYP_TEXT, "10", 3, 0);
  EXPECT_EQ(DB_RecCompareField(rec_, F(dbtest::kNo), buf_, b), -1);
  DB_RecSetField(rec_, buf_, F(dbtest::kName), TYP_TEXT, "ab", 3, 0);
  DB_RecSetField(rec_, b, F(dbtest::kName), TYP_TEXT, "abc", 4, 0);
  EXPECT_EQ(DB_RecCompareField(rec_, F(dbtest::kName), buf_, b), -1);
  // Price was set in neither buffer, so two untouched fields compare as equal.
  EXPECT_EQ(DB_RecCompareField(rec_, F(dbtest::kPrice), buf_, b), 0);
}

TEST_F(RecBufTest, BlobsLoadCopyAndCompare) {
  dbtest::MemTable* t = dbtest::MemTableOf(rec_);
  DB_RecSetField(rec_, buf_, F(dbtest::kNo), TYP_TEXT, "A", 2, 0);
  // Puts the handle in by hand; the matching data is added to the memory table's BLOBs under the
  // same number 8.
  SetRef(buf_, 8);  // a handle of stored data
  t->insert(DB_RecBufData(buf_));
  t->blobs[8] = {'p', 'i', 'c'};

  RecBuf* handleCopy = DB_RecBufAlloc(rec_);
  // The fourth argument says whether loaded BLOB data is copied, the fifth whether the key part is
  // copied too.
  DB_TDCopyRecord(td_, handleCopy, buf_, 0, 1);
  EXPECT_EQ(Ref(handleCopy).word0, 8u);  // nothing loaded: the handle is shared

  // Reading the field loads the data and replaces the handle in buf_ with a reference to a block
  // the buffer owns.
  const void* data = DB_RecFieldValue(rec_, buf_, F(dbtest::kPicture));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(DB_RecFieldLength(F(dbtest::kPicture), data), 3);
  EXPECT_EQ(std::memcmp(data, "pic", 3), 0);
  EXPECT_NE(Ref(buf_).word0 & TYP_REF_OWNED, 0u);
  // Loaded but unmodified data is the same content as the stored handle.
  EXPECT_EQ(DB_RecSameContent(rec_, buf_, handleCopy), 1u);

  RecBuf* withData = DB_RecBufAlloc(rec_);
  RecBuf* without = DB_RecBufAlloc(rec_);
  // The two copies differ in the fourth argument alone. With 1 the target gets a block of its own;
  // with 0 its reference is empty, because sharing the block would give it two owners.
  DB_TDCopyRecord(td_, withData, buf_, 1, 1);
  DB_TDCopyRecord(td_, without, buf_, 0, 1);
  const void* copy = TYP_RefBlock(Ref(withData).word0);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, data);  // its own block
  EXPECT_EQ(std::memcmp(copy, "pic", 3), 0);
  EXPECT_EQ(Ref(without).word0, 0u);
  // Copying over a buffer with loaded data frees that data.
  const u32 live = TYP_RefLiveIds();
  DB_TDCopyRecord(td_, withData, handleCopy, 1, 1);
  // The source has only a handle, so no new block is made and the count falls by exactly the one
  // that withData owned.
  EXPECT_EQ(TYP_RefLiveIds(), live - 1);
  EXPECT_EQ(Ref(withData).word0, 8u);

  // The bytes are still "pic", but once the reference is flagged as modified the record no longer
  // counts as having the stored content.
  TYP_RefSetFlag(reinterpret_cast<ValueRef*>(At(buf_, dbtest::kPicture)));
  EXPECT_EQ(DB_RecSameContent(rec_, buf_, handleCopy), 0u);
}

TEST_F(RecBufTest, SameContentComparesUsedBytes) {
  RecBuf* b = DB_RecBufAlloc(rec_);
  // Writing a longer text first leaves "def" behind the terminator, while the other buffer has
  // zeros there. A comparison of the full field would report a difference.
  DB_RecSetField(rec_, buf_, F(dbtest::kName), TYP_TEXT, "abcdef", 7, 0);
  DB_RecSetField(rec_, buf_, F(dbtest::kName), TYP_TEXT, "ab", 3, 0);
  DB_RecSetField(rec_, b, F(dbtest::kName), TYP_TEXT, "ab", 3, 0);
  EXPECT_EQ(DB_RecSameContent(rec_, buf_, b), 1u);  // the tail behind the terminator
  DB_RecSetField(rec_, b, F(dbtest::kName), TYP_TEXT, "abc", 4, 0);
  EXPECT_EQ(DB_RecSameContent(rec_, buf_, b), 0u);
}

TEST_F(RecBufTest, CopyRecordTrailerRulesAndTheWaitingList) {
  // The anchor lives on the stack, so waiting buffers have to be freed, and thereby unlinked,
  // before the test ends.
  ListNode anchor{nullptr, nullptr};
  auto make = [&](u32 stamp, bool waiting) {
    RecBuf* b = DB_RecBufAlloc(rec_);
    DB_RecBufTrailerOf(b)->readStamp = stamp;
    if (waiting) DB_RecBufWaitAfter(b, &anchor);
    return b;
  };
  // The list runs in a circle back to the anchor, but before first use its next pointer is null.
  // The loop has to stop at both.
  auto inList = [&](RecBuf* b) {
    for (ListNode* n = anchor.next; n && n != &anchor; n = n->next)
      if (n == &DB_RecBufTrailerOf(b)->link) return true;
    return false;
  };
  struct Case {
    const char* what;
    bool fromWaits, toWaits;
    u32 stamp;
    bool waits;
  } cases[] = {
      {"from not waiting: to leaves and takes the stamp", false, true, 1, false},
      {"from waiting, to not: to joins after from", true, false, 1, true},
      {"both waiting: to keeps its trailer", true, true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stamps 1 and 2 show afterwards whose trailer the target has: 1 means it was taken from
    // the source, 2 that it kept its own.
    RecBuf* from = make(1, c.fromWaits);
    RecBuf* to = make(2, c.toWaits);
    DB_TDCopyRecordAll(td_, to, from);
    EXPECT_EQ(DB_RecBufStamp(to), c.stamp);
    EXPECT_EQ(DB_RecBufTrailerOf(to)->waiting != 0, c.waits);
    EXPECT_EQ(inList(to), c.waits);
    if (c.fromWaits && !c.toWaits) {
      // The target must come directly behind its source, not merely somewhere in the list.
      EXPECT_EQ(DB_RecBufTrailerOf(from)->link.next, &DB_RecBufTrailerOf(to)->link);
    }
    DB_RecBufFree(to);
    DB_RecBufFree(from);
    // Freed buffers have left the list.
    EXPECT_TRUE(STR_ListIsEmpty(&anchor));
  }

  // A copy of the non-key part leaves the key and the trailer.
  RecBuf* from = make(7, true);
  RecBuf* to = make(3, false);
  DB_RecSetField(rec_, from, F(dbtest::kNo), TYP_TEXT, "K1", 3, 0);
  DB_RecSetField(rec_, from, F(dbtest::kName), TYP_TEXT, "n", 2, 0);
  DB_RecSetField(rec_, to, F(dbtest::kNo), TYP_TEXT, "K2", 3, 0);
  // With the last argument 0 the key stays "K2" and just the name is taken over. Although the
  // source is waiting, the target does not join the list and keeps stamp 3.
  DB_TDCopyRecord(td_, to, from, 1, 0);
  EXPECT_EQ(std::memcmp(At(to, dbtest::kNo),
                        "\xFF"
                        "K2",
                        4),
            0);
  EXPECT_STREQ(reinterpret_cast<char*>(At(to, dbtest::kName)), "n");
  EXPECT_EQ(DB_RecBufStamp(to), 3u);
  EXPECT_EQ(DB_RecBufTrailerOf(to)->waiting, 0u);
  // A duplicate joins its source's list.
  RecBuf* dup = DB_RecBufDup(rec_, from);
  EXPECT_TRUE(inList(dup));
  EXPECT_EQ(DB_RecBufStamp(dup), 7u);
  DB_RecBufFree(from);
  // Freeing the source unlinks that buffer alone; the duplicate has its own link and stays in the
  // list.
  EXPECT_TRUE(inList(dup));
  DB_RecBufFree(dup);
  EXPECT_TRUE(STR_ListIsEmpty(&anchor));
}

// Unlike DB_RecSetField, which turns Code into Text, DB_RecCopyField does no conversion. Copying
// the Code field to the Text field raises an error even though the short value would fit.
TEST_F(RecBufTest, CopyFieldNeedsTheSameTypeAndSize) {
  RecBuf* b = DB_RecBufAlloc(rec_);
  DB_RecSetField(rec_, buf_, F(dbtest::kNo), TYP_TEXT, "X", 2, 0);
  DB_RecCopyField(rec_, b, F(dbtest::kNo), rec_, buf_, F(dbtest::kNo));
  EXPECT_EQ(std::memcmp(At(b, dbtest::kNo),
                        "\xFF"
                        "X",
                        3),
            0);
  EXPECT_EQ(dbtest::raise([&] {
              DB_RecCopyField(rec_, b, F(dbtest::kName), rec_, buf_, F(dbtest::kNo));
            }).code,
            DB_ERR_FIELD_COPY);
}

}  // namespace
