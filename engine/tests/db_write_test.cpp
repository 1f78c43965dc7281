// db_write_test.cpp: record writes (versions, duplicates, missing records,
// secondary entries, DELETE_ALL), storages (numbers, layouts, drops) and the
// refusal of hostile layout blocks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/db_impl.h"
#include "nc/nc_proto.h"
#include "support/data_fixture.h"

namespace {

using namespace engtest;
using engine::ParseLayout;

// Three records of version 5 in storage "Lines"; each test writes in its own
// transaction, which it aborts.
class WriteTest : public DataTest {
 protected:
  // The records are loaded before w_ begins, so an abort of w_ takes back what a test wrote but
  // leaves these three at version 5.
  void SetUp() override {
    DataTest::SetUp();
    Create();
    a_ = Record("A10", 1, "Bob", 10);
    b_ = Record("A20", 1, "alice", 20);
    c_ = Record("A30", 2, "BOB", 30);
    Load({a_, b_, c_}, 5);
    ASSERT_TRUE(db_.store().beginWrite(w_).ok());
  }
  // A test may have ended its transaction already, so w_ is aborted only if active. Each abort of
  // w_ in this class is followed by db_.aborted(), before anything else uses the database.
  void TearDown() override {
    if (w_.active()) w_.abort();
    db_.aborted();
    DataTest::TearDown();
  }
  // Whether key k finds the record's image exactly.
  bool Has(u32 key, const std::string& record) {
    // The search reads through w_, so it sees writes that are not committed. It compares key
    // fields only: a record with the same key but another Amount is found as well.
    FindResult r;
    const std::string image = Image(record, key);
    EXPECT_FALSE(db_.find(w_, Scan(key, w_), "=", Bytes(image), 0, 1, r));
    return r.matched == '=';
  }
  // Counts the entries of one key under the filters now set on rec_, so a test that has set
  // filters must reset them to count everything.
  u64 Count(u32 key = 0) {
    u64 n = 0;
    EXPECT_FALSE(db_.count(w_, Scan(key, w_), n));
    return n;
  }
  // This is the counter kept with the storage, which filters do not touch. Comparing it with Count
  // shows that counter and entries agree.
  u64 Records() { return Stored(w_)->records; }

  Txn w_;
  std::string a_, b_, c_;
};

TEST_F(WriteTest, InsertRefusesDuplicatesAndRecordsThatDoNotFit) {
  // Only the No. equals that of a_. The error must carry the stored record, not the refused one,
  // and no key-1 entry for (9, zed) may be left behind.
  const std::string twin = Record("A10", 9, "zed", 99);
  EngError e = db_.insert(w_, number_, Bytes(twin), 6);
  EXPECT_EQ(e.code, rt::NC_ERR_EXISTS);
  EXPECT_EQ(e.storage, number_);
  EXPECT_EQ(e.image, a_);
  EXPECT_FALSE(Has(1, twin));
  EXPECT_EQ(Records(), 3u);

  const std::string shortRecord = a_.substr(0, 20);
  EXPECT_EQ(db_.insert(w_, number_, Bytes(shortRecord), 6).code, rt::NC_ERR_SERVER_TEXT);
  EXPECT_EQ(db_.insert(w_, 999, Bytes(a_), 6).code, rt::NC_ERR_TABLE_GONE);

  const std::string d = Record("A40", 3, "dora", 40);
  ASSERT_FALSE(db_.insert(w_, number_, Bytes(d), 6));
  EXPECT_TRUE(Has(0, d));
  EXPECT_TRUE(Has(1, d));
  EXPECT_EQ(Records(), 4u);
  EXPECT_EQ(Count(1), 4u);
}

TEST_F(WriteTest, VersionChecksOfModifyAndErase) {
  const std::string changed = Record("A20", 1, "alice", 21);
  struct Case {
    const char* what;
    bool erase;
    u32 stamp;
    rt::ErrorCode code;
  };
  // A write is refused when the version of the record is above the stamp: 5 is above 4, but not
  // above 5. The stamp 0xFFFFFFFF turns the check off.
  const Case cases[] = {
      {"modify, changed since the stamp", false, 4, rt::NC_ERR_CHANGED},
      {"modify at the stamp", false, 5, 0},
      {"modify without a check", false, 0xFFFFFFFF, 0},
      {"erase, changed since the stamp", true, 4, rt::NC_ERR_CHANGED},
      {"erase at the stamp", true, 5, 0},
      {"erase without a check", true, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    const std::string key0 = Image(b_, 0);
    const EngError e = c.erase ? db_.erase(w_, number_, Bytes(key0), c.stamp)
                               : db_.modify(w_, number_, Bytes(changed), c.stamp, 6);
    EXPECT_EQ(e.code, c.code) << c.what;
    if (c.code) {
      EXPECT_EQ(e.image, b_) << c.what;  // the record as it stands
      EXPECT_TRUE(Has(0, b_)) << c.what;
      EXPECT_EQ(Records(), 3u) << c.what;
    } else {
      // The key of the changed record is still A20, so it is found after a modify and gone after
      // an erase.
      EXPECT_EQ(Has(0, changed), !c.erase) << c.what;
      EXPECT_EQ(Records(), c.erase ? 2u : 3u) << c.what;
    }
    // Starting over brings A20 back at version 5, which the stamps of the next case count on.
    w_.abort();
    db_.aborted();
    ASSERT_TRUE(db_.store().beginWrite(w_).ok());
  }
  // A modified record carries the new version: a stamp below it fails now.
  ASSERT_FALSE(db_.modify(w_, number_, Bytes(changed), 5, 6));
  EXPECT_EQ(db_.modify(w_, number_, Bytes(b_), 5, 7).code, rt::NC_ERR_CHANGED);
}

TEST_F(WriteTest, MissingRecordsAndSecondaryEntries) {
  const std::string ghost = Record("A99", 1, "ghost");
  EngError e = db_.modify(w_, number_, Bytes(ghost), 0xFFFFFFFF, 6);
  EXPECT_EQ(e.code, rt::NC_ERR_NOT_FOUND);
  // There is no stored record to return, so the error carries the key-0 image that was looked for.
  EXPECT_EQ(e.image, Image(ghost, 0));
  const std::string key0 = Image(ghost, 0);
  e = db_.erase(w_, number_, Bytes(key0), 0xFFFFFFFF);
  EXPECT_EQ(e.code, rt::NC_ERR_NOT_FOUND);
  EXPECT_EQ(e.image, key0);
  // One byte short of the key length, the image is refused as malformed rather than reported as
  // not found.
  const std::string cut = key0.substr(1);
  EXPECT_EQ(db_.erase(w_, number_, Bytes(cut), 0xFFFFFFFF).code, rt::NC_ERR_SERVER_TEXT);

  // MODIFY moves the record within key 1; its old entry is gone.
  const std::string moved = Record("A30", 3, "zed", 30);
  ASSERT_FALSE(db_.modify(w_, number_, Bytes(moved), 0xFFFFFFFF, 6));
  EXPECT_FALSE(Has(1, c_));
  EXPECT_TRUE(Has(1, moved));
  EXPECT_EQ(Count(1), 3u);

  // DELETE takes the record's key-1 entry with it.
  const std::string a0 = Image(a_, 0);
  ASSERT_FALSE(db_.erase(w_, number_, Bytes(a0), 0xFFFFFFFF));
  EXPECT_FALSE(Has(0, a_));
  EXPECT_FALSE(Has(1, a_));
  EXPECT_EQ(Count(1), 2u);
  EXPECT_EQ(Records(), 2u);
}

TEST_F(WriteTest, DeleteAllWithinTheFiltersAndTheStamp) {
  // Group 2 now holds A30 at version 5 and A40 at version 9. With stamp 5 the first would pass and
  // the second fails, so a count of 4 afterwards proves that A30 was not erased on the way.
  ASSERT_FALSE(db_.insert(w_, number_, Bytes(Record("A40", 2, "carl", 40)), 9));
  Filter(kGroup, "2");
  // A record above the stamp stops the whole request before anything goes.
  EngError e = db_.eraseAll(w_, Scan(1, w_), 5);
  EXPECT_EQ(e.code, rt::NC_ERR_CHANGED);
  EXPECT_EQ(No(e.image), "A40");
  EXPECT_EQ(Records(), 4u);

  ASSERT_FALSE(db_.eraseAll(w_, Scan(1, w_), 9));
  EXPECT_EQ(Records(), 2u);
  rt::DB_FltResetAll(rec_);
  EXPECT_EQ(Count(1), 2u);
  EXPECT_TRUE(Has(0, a_));
  EXPECT_TRUE(Has(1, b_));
  EXPECT_FALSE(Has(0, c_));

  // Of the two records left, Bob fits the pattern and alice does not, so A10 goes and A20 stays.
  Filter(kName, "@b*");
  ASSERT_FALSE(db_.eraseAll(w_, Scan(0, w_), 0xFFFFFFFF));
  rt::DB_FltResetAll(rec_);
  EXPECT_EQ(Count(0), 1u);
  EXPECT_TRUE(Has(1, b_));
}

TEST_F(WriteTest, StorageNumbersPassOverReservedAndTakenOnes) {
  engine::Table meta;
  ASSERT_TRUE(w_.table(engine::DB_T_META, false, meta).ok());
  const std::string layout = LayoutBlock();
  struct Case {
    u32 next;
    std::vector<u32> numbers;
  };
  // The fixture's storage took the first number.
  const Case cases[] = {
      {0, {1, 3}},
      {2, {3, 4}},
      {255, {255, 257}},
      {256, {257, 258}},
      {0xFFFFFFFF, {0xFFFFFFFF, 1}},
      {engine::DB_FIRST_STORAGE, {engine::DB_FIRST_STORAGE + 1, engine::DB_FIRST_STORAGE + 2}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(engine::PutMetaWord(w_, meta, engine::DB_META_NEXT_STORAGE, c.next).ok());
    // Two storages for each case: the second shows that the counter moved on from the number
    // given, not from the one it started with.
    for (u32 want : c.numbers) {
      u32 n = 0;
      ASSERT_FALSE(db_.createStorage(w_, 1, Bytes(layout), n));
      EXPECT_EQ(n, want) << c.next;
    }
    // The abort also frees the numbers just taken; the second case expects 3 again after the first
    // has used it. The meta table was opened in the old transaction, so it is opened anew in the
    // next.
    w_.abort();
    db_.aborted();
    ASSERT_TRUE(db_.store().beginWrite(w_).ok());
    ASSERT_TRUE(w_.table(engine::DB_T_META, false, meta).ok());
  }
  EXPECT_EQ(number_, engine::DB_FIRST_STORAGE);
}

TEST_F(WriteTest, StoreLayoutAndDropStorage) {
  u32 other = 0;
  const std::string layout = LayoutBlock();
  // A second storage with the same layout and a record of equal key shows that the drop below
  // stays within its own storage.
  ASSERT_FALSE(db_.createStorage(w_, 3, Bytes(layout), other));
  ASSERT_FALSE(db_.insert(w_, other, Bytes(a_), 6));
  u32 mine = 0, theirs = 0;
  const std::string data = "picture";
  for (auto [id, owner] : {std::pair{&mine, number_}, {&theirs, other}}) {
    ASSERT_FALSE(db_.blobNew(w_, *id));
    ASSERT_FALSE(db_.blobWrite(w_, owner, *id, 0, Bytes(data)));
  }

  ASSERT_FALSE(db_.storeLayout(w_, number_, 8, Bytes(layout)));
  EXPECT_EQ(Stored(w_)->stamp, 8u);
  EXPECT_EQ(Records(), 3u);
  // The refused block must leave the storage as it was, so the stamp stays 8 and does not become
  // 9.
  const std::string bad = layout.substr(0, layout.size() - 4);
  EXPECT_EQ(db_.storeLayout(w_, number_, 9, Bytes(bad)).code, rt::NC_ERR_SERVER_TEXT);
  EXPECT_EQ(Stored(w_)->stamp, 8u);
  EXPECT_EQ(db_.storeLayout(w_, 999, 9, Bytes(layout)).code, rt::NC_ERR_TABLE_GONE);

  ASSERT_FALSE(db_.dropStorage(w_, number_));
  const Storage* s = nullptr;
  EXPECT_EQ(db_.storage(w_, number_, s).code, rt::NC_ERR_TABLE_GONE);
  EXPECT_EQ(db_.dropStorage(w_, number_).code, rt::NC_ERR_TABLE_GONE);
  // Nothing of it is left in the record and index tables; the other stays.
  for (std::string_view name : {engine::DB_T_REC, engine::DB_T_IDX}) {
    engine::Table t;
    ASSERT_TRUE(w_.table(name, false, t).ok());
    engine::Cursor c;
    ASSERT_TRUE(c.open(w_, t).ok());
    ASSERT_TRUE(c.first().ok()) << name;
    EXPECT_EQ(rt::RT_LoadBE32(c.key().data()), other) << name;
  }
  ASSERT_FALSE(db_.storage(w_, other, s));
  EXPECT_EQ(s->records, 1u);
  // Its BLOBs went with it.
  std::string out;
  u32 total = 0;
  // Reading a BLOB that is gone is no error; it shows as a total length of 0.
  ASSERT_FALSE(db_.blobRead(w_, mine, 0, 100, out, total));
  EXPECT_EQ(total, 0u);
  ASSERT_FALSE(db_.blobRead(w_, theirs, 0, 100, out, total));
  EXPECT_EQ(out, data);
}

// A layout block made of the given items (pairs of key and sum lists).
std::string Block(const std::vector<std::vector<rt::i16>>& items) {
  // Words rather than bytes, so that the memory is aligned for the array header. The 4096 bytes
  // are the room for the whole block.
  std::vector<u32> mem(1024);
  auto* va = reinterpret_cast<rt::VArray*>(mem.data());
  rt::VA_Init(va, static_cast<i32>(mem.size() * 4), 4);
  for (u32 i = 0; i < items.size(); i++)
    rt::VA_Insert(va, i, nullptr, items[i].data(), static_cast<u32>(items[i].size() * 2));
  // Takes the unused room off the stated size, so that the block ends with its contents and its
  // length agrees with its header.
  rt::VA_SetTotalSize(va, rt::VA_TotalSize(va) - static_cast<u32>(rt::VA_FreeSpace(va)));
  return std::string(reinterpret_cast<const char*>(mem.data()), rt::VA_TotalSize(va));
}

TEST_F(DataTest, LayoutBlocksAreCheckedBeforeUse) {
  engine::Layout parsed;
  const std::string real = LayoutBlock();
  ASSERT_FALSE(ParseLayout(Bytes(real), parsed));
  ASSERT_EQ(parsed.keys.size(), 3u);
  EXPECT_EQ(parsed.keys[0].imageLength, 12u);
  const rt::u16 amount = static_cast<rt::u16>(F(kAmount)->offset);
  ASSERT_EQ(parsed.keys[1].sums.size(), 2u);  // Amount and Qty, merged in the block
  // The block holds the two neighbouring fields as one run, which the parser has to split into
  // sums of 12 bytes, the second starting 12 bytes on.
  EXPECT_EQ(parsed.keys[1].sums[1].offset, amount + 12);
  EXPECT_FALSE(parsed.keys[2].enabled);
  EXPECT_EQ(parsed.block, real);
  const std::string rec = Record("A10", 4, "Ann");
  EXPECT_EQ(engine::KeyImage(parsed.keys[1], Bytes(rec)), Image(rec, 1));

  // A list is the total length, then pairs of length and offset, then a 0 end word. Here one
  // segment of 12 bytes at offset 0 makes a total of 12. The pair is accepted as it stands, so
  // each case built from it below fails for its own change.
  const std::vector<rt::i16> key = {12, 12, 0, 0}, sums = {0, 0};
  ASSERT_FALSE(ParseLayout(Bytes(Block({key, sums})), parsed));
  std::vector<std::vector<rt::i16>> many;
  for (int i = 0; i < 41; i++) many.insert(many.end(), {key, sums});
  std::string truncated = real.substr(0, real.size() - 4), sentinel = real;
  sentinel[8 + 4 * 6] = 0x7F;  // the sentinel's offset word
  struct Case {
    const char* what;
    std::string block;
  };
  // An empty item stands for a disabled key, which needs both its items empty and may not be key
  // 0. The segment at 3995 would end at 4007, past 4000. In the negative case -4 + 16 does add up
  // to 12, so the sign itself must be checked.
  const Case cases[] = {
      {"empty", ""},
      {"truncated", truncated},
      {"bad sentinel", sentinel},
      {"one item", Block({key})},
      {"key 0 disabled", Block({{}, {}})},
      {"half disabled", Block({key, sums, key, {}})},
      {"41 keys", Block(many)},
      {"segment past 4000 bytes", Block({{12, 12, 3995, 0}, sums})},
      {"negative length", Block({{12, -4, 0, 16, 4, 0}, sums})},
      {"totals that do not add up", Block({{10, 12, 0, 0}, sums})},
      {"no end word", Block({{12, 12, 0, 5}, sums})},
      {"empty key image", Block({{0, 0}, sums})},
      {"image over 252 bytes", Block({{300, 300, 0, 0}, sums})},
      {"sum of 5 bytes", Block({key, {5, 5, 40, 0}})},
      {"odd list", Block({{12, 12, 0}, sums})},
  };
  for (const Case& c : cases) {
    EngError e = ParseLayout(Bytes(c.block), parsed);
    EXPECT_EQ(e.code, rt::NC_ERR_SERVER_TEXT) << c.what;
    // parsed still holds the keys of the last good block when the loop starts, so this shows that
    // a refusal clears the result.
    EXPECT_TRUE(parsed.keys.empty()) << c.what;
  }
  // A refused layout creates no storage.
  Txn w;
  ASSERT_TRUE(db_.store().beginWrite(w).ok());
  u32 n = 0;
  // Case 5 is the half disabled key, whose first pair of lists is good, so the whole block has to
  // be checked before a number is given out.
  EXPECT_TRUE(db_.createStorage(w, 1, Bytes(cases[5].block), n));
  EXPECT_EQ(n, 0u);
  const Storage* s = nullptr;
  EXPECT_EQ(db_.storage(w, engine::DB_FIRST_STORAGE, s).code, rt::NC_ERR_TABLE_GONE);
}

}  // namespace
