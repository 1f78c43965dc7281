// nc_remote_test.cpp: the remote table class's open, its read requests and
// their replies, through a recorder that keeps the bytes sent and answers
// with scripted replies: golden requests, the search translation and the
// step words, record images, positions, sums, batch reads, and replies whose
// counts or lengths do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "db/flt.h"
#include "db/rec_find.h"
#include "support/nc_remote_fixture.h"

namespace nctest {
namespace {

// Key prefix of Items key 0 (image 12, sums 24) and key 1 (image 44 with its
// primary-key position list).
Bytes Key0() { return W({NC_OP_SET_KEY | (12u << 16), 24u | (12u << 16), 24u, 0}); }

// Builds the three words of a find: the opcode with the number of records asked for from bit 8 up,
// the signed step, and the search characters padded with zeros to four bytes. "=>" becomes '=' in
// the low byte and '>' in the next. The buffer holds four bytes, so a longer search string would
// overrun it.
Bytes FindWord(const char* search, i32 step, u32 count = 1) {
  u8 s[4] = {};
  std::memcpy(s, search, std::strlen(search));
  return W({NC_OP_FIND | (count << 8), static_cast<u32>(step), RT_LoadLE32(s)});
}
// A found reply: the matched character and the record image.
Bytes Found(char c, i32 step, const Bytes& image) {
  // The character sits in bits 16 to 23 and the number of records, here 1, in the top byte. The
  // second word is the step that the engine reports as made.
  return W({(static_cast<u32>(static_cast<u8>(c)) << 16) | (1u << 24), static_cast<u32>(step)}) +
         RecordWord(image);
}

using RemoteRead = RemoteTest;

TEST_F(RemoteRead, OpenTakesStorageAndNameFromTheObjectRow) {
  Rec* rec = OpenItems();
  RemoteTable* t = Remote(rec);
  EXPECT_EQ(NC_RemoteStorage(t), kStorage);
  EXPECT_STREQ(t->txn.entry->obj.name, "Items");
  EXPECT_STREQ(t->txn.entry->obj.company, "SAMPLE");
  EXPECT_EQ(t->noCompany, 0u);
  EXPECT_EQ(rec->ops, NC_RemoteTableOps());
  // The Object table itself is stored under 256 with no row of its own.
  Rec* objects = DB_RecOpenObjectTable();
  EXPECT_EQ(NC_RemoteStorage(Remote(objects)), NC_STORAGE_OBJECTS);
  // Opening the Object table adds no request either: its storage number is a constant, so there is
  // no row to ask for.
  EXPECT_TRUE(engine.sent.empty());
  // The server names the table by its storage number in error replies.
  EXPECT_EQ(MEM_Send(MEM_Root, DB_MSG_FIND_STORAGE, MEM_SEND_TREE, kStorage),
            reinterpret_cast<uptr>(t));
}

// The two failures reach the caller in different ways: a closed database raises, while a missing
// definition comes back as the return value because DB_Catch names its code just before the open.
TEST_F(RemoteRead, OpenWithoutDatabaseOrDefinition) {
  buf.databaseOpen = 0;
  Rec* rec = nullptr;
  EXPECT_EQ(rttest::raisedBy([&] { DB_RecOpen(&rec, kItems); }), NC_ERR_NO_DATABASE);
  buf.databaseOpen = 1;
  // No definition row: not found, returned to a caller that catches it.
  OpenItems();
  engine.replies.push_back(ObjectRowReply(nullptr, false));
  DB_Catch({DB_ERR_NOT_FOUND});
  EXPECT_EQ(DB_RecOpen(&rec, 50999), DB_ERR_NOT_FOUND);
}

// Pins the whole request byte for byte: table, key, position, find words, then only the 12 key
// bytes of the buffer in packed form. The name is not sent, so the "Chair" found in the buffer
// afterwards can only come from the 80-byte image in the reply.
TEST_F(RemoteRead, FindGoldenRequestAndRecord) {
  Rec* rec = OpenItems();
  RecBuf* b = Item(rec, "A1");
  RecBuf* want = Item(rec, "A1", "Chair");
  engine.replies.push_back({0, PositionBlock(9) + Found('=', 0, KeyForm(want, 80))});
  EXPECT_EQ(NC_RemoteFind(rec->table, b, "=", 0, &rec->filters), static_cast<u32>('='));
  ASSERT_EQ(engine.sent.size(), 1u);
  EXPECT_EQ(engine.sent[0],
            Select() + Key0() + NoPosition() + FindWord("=", 0) + Packed(KeyForm(b, 12)));
  EXPECT_STREQ(reinterpret_cast<const char*>(DB_RecBufData(b) + DB_RecField(rec, kName)->offset),
               "Chair");
  // The position came with the reply: the next read sends it back and
  // expects none.
  EXPECT_EQ(Remote(rec)->txn.lastPosition, 9u);
  // Two zero words are a complete "nothing found" reply. No position block precedes them because
  // the client now holds position 9. A block here would be read as the find's own words.
  engine.replies.push_back({0, W({0, 0})});
  EXPECT_EQ(NC_RemoteFind(rec->table, b, "=", 0, &rec->filters), 0u);
  EXPECT_EQ(engine.sent[1], Select() + Key0() + W({0x12u | (1u << 8), 9, 0, 0}) + FindWord("=", 0) +
                                Packed(KeyForm(b, 12)));
}

TEST_F(RemoteRead, FirstAndLastGoAsRangesFromTheLowestAndHighestKey) {
  struct Row {
    const char* search;
    const char* sent;
    u8 fill;
    char answer;
  };
  Rec* rec = OpenItems();
  RecBuf* b = Item(rec, "B7");
  // "-" and "+" ignore the caller's key: they go out as "=>" from twelve 0x00 bytes and as "=<"
  // from twelve 0xFF bytes. "=><" needs no translation and keeps the key of the buffer.
  for (const Row& r :
       {Row{"-", "=>", 0x00, '>'}, Row{"+", "=<", 0xFF, '<'}, Row{"=><", "=><", 0, '<'}}) {
    SCOPED_TRACE(r.search);
    engine.sent.clear();
    // Forgets the position of the row before, so that each request asks for one again and the
    // position block in each scripted reply is expected.
    Remote(rec)->positionId = Remote(rec)->positionCount = 0;
    engine.replies.push_back({0, PositionBlock(3) + Found(r.answer, 0, KeyForm(b, 80))});
    const u32 got = NC_RemoteFind(rec->table, b, r.search, 0, &rec->filters);
    const bool translated = std::strlen(r.search) == 1;
    // A translated search returns the caller's own character, not the engine's: "-" is answered
    // with '>' but yields '-'. An untranslated one returns what the engine matched, here '<' for
    // "=><".
    EXPECT_EQ(got, static_cast<u32>(translated ? r.search[0] : r.answer));
    const Bytes image = translated ? Bytes(12, r.fill) : KeyForm(b, 12);
    EXPECT_EQ(engine.sent[0],
              Select() + Key0() + NoPosition() + FindWord(r.sent, 0) + Packed(image));
  }
}

TEST_F(RemoteRead, NextSendsTheOtherStepsAndCountsTheFindItself) {
  // Every step its own request (a single step read ahead: the next test).
  NC_SetReadAhead(0);
  struct Row {
    i32 steps;
    const char* search;
    i32 sent;
    bool found;
    i32 received;
    i32 result;
  };
  // The find itself is the first step, so 5 goes out as ">" with 4, and a reply of 2 further steps
  // makes 3. Backwards the same holds with the sign turned: -3 goes out as -2 and comes back as
  // -3. Zero takes the backward path too: it sends "<" with 0 + 1 = 1, and a received 0 gives 0 -
  // 1 = -1. Without a found record the result is 0, whatever was asked.
  const Row rows[] = {
      {1, ">", 0, true, 0, 1},  {-1, "<", 0, true, 0, -1},  {0, "<", 1, true, 0, -1},
      {5, ">", 4, true, 4, 5},  {5, ">", 4, true, 2, 3},    {-3, "<", -2, true, -2, -3},
      {5, ">", 4, false, 0, 0}, {-4, "<", -3, false, 0, 0},
  };
  Rec* rec = OpenItems();
  RecBuf* b = Item(rec, "C1");
  // This find finds nothing and is there for its position block: once the position is held, the
  // replies in the loop start directly with the find words.
  engine.replies.push_back({0, PositionBlock(3) + W({0, 0})});
  NC_RemoteFind(rec->table, b, "=", 0, &rec->filters);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.steps);
    engine.sent.clear();
    engine.replies.push_back({0, r.found ? Found(r.search[0], r.received, KeyForm(b, 80))
                                         : W({0, static_cast<u32>(r.received)})});
    EXPECT_EQ(NC_RemoteNext(rec->table, b, r.steps, 0, &rec->filters), r.result);
    ASSERT_EQ(engine.sent.size(), 1u);
    const Bytes& s = engine.sent[0];
    const Bytes word = FindWord(r.search, r.sent);
    // Looks for the find words anywhere in the request, since only the search character and the
    // step vary between the rows.
    EXPECT_TRUE(std::search(s.begin(), s.end(), word.begin(), word.end()) != s.end());
  }
  // Read ahead goes on again, as the batch test that follows expects a single step to ask for 4
  // records.
  NC_SetReadAhead(1);
}

// A found reply of several records.
Bytes FoundMany(char c, const std::vector<Bytes>& images) {
  // Same layout as Found, but with the number of images in the top byte, so at most 255 fit. The
  // step stays 0, because the engine made no step beyond the find.
  Bytes out = W(
      {(static_cast<u32>(static_cast<u8>(c)) << 16) | (static_cast<u32>(images.size()) << 24), 0});
  for (const Bytes& image : images) out = out + RecordWord(image);
  return out;
}

// Compares bytes at any offset, not only at word boundaries, and an empty piece counts as held.
bool Holds(const Bytes& sent, const Bytes& piece) {
  return std::search(sent.begin(), sent.end(), piece.begin(), piece.end()) != sent.end();
}

// Follows one scan through the batch: records read ahead are handed out one per step, a used-up
// batch leads to a larger request, and anything that could make the held records stale throws them
// away.
TEST_F(RemoteRead, SingleStepsAreServedFromABatchThatGrowsWithTheScan) {
  Rec* rec = OpenItems();
  RecBuf* b = Item(rec, "A0");
  std::vector<Bytes> lines;
  for (const char* no : {"A1", "A2", "A3", "A4", "A5"}) lines.push_back(KeyForm(Item(rec, no), 80));
  engine.replies.push_back({0, PositionBlock(3) + Found('=', 0, KeyForm(b, 80))});
  NC_RemoteFind(rec->table, b, "=", 0, &rec->filters);

  // The first NEXT asks for 4 and gets 3; two more are served without a
  // request, the fourth asks for 16 from where the batch ended.
  engine.sent.clear();
  // Three records answer a request for 4. The short batch is not taken as the end of the table:
  // once it is used up, the fourth step still asks the engine.
  engine.replies.push_back({0, FoundMany('>', {lines[0], lines[1], lines[2]})});
  EXPECT_EQ(NC_RemoteNext(rec->table, b, 1, 0, &rec->filters), 1);
  ASSERT_EQ(engine.sent.size(), 1u);
  EXPECT_TRUE(Holds(engine.sent[0], FindWord(">", 0, 4)));
  for (const char* no : {"A2", "A3"}) {
    EXPECT_EQ(NC_RemoteNext(rec->table, b, 1, 0, &rec->filters), 1);
    // The text of the key starts at byte 1 of the buffer.
    EXPECT_STREQ(reinterpret_cast<const char*>(DB_RecBufData(b) + 1), no);
  }
  EXPECT_EQ(engine.sent.size(), 1u);
  engine.replies.push_back({0, FoundMany('>', {lines[3]})});
  EXPECT_EQ(NC_RemoteNext(rec->table, b, 1, 0, &rec->filters), 1);
  ASSERT_EQ(engine.sent.size(), 2u);
  // The new request starts from A3, the last record handed out, with its 12 key bytes as the
  // starting point. Starting from the key of the first find would bring A1 again.
  EXPECT_TRUE(Holds(engine.sent[1], FindWord(">", 0, 16) + Packed(KeyForm(Item(rec, "A3"), 12))));
  EXPECT_STREQ(reinterpret_cast<const char*>(DB_RecBufData(b) + 1), "A4");

  // What drops the batch: a buffer the caller moved, and any request that
  // may write. Each time one record is still held ahead; the step asks the
  // engine again, for 4.
  const std::function<void()> moves[] = {
      [&] { std::memcpy(DB_RecBufData(b), DB_RecBufData(Item(rec, "A1")), 80); },
      [&] { NC_NoteChange(); },
      [&] { NC_TxnBegin(); },
  };
  const char* expected[] = {"A2", "A3", "A4"};
  for (u32 i = 0; i < std::size(moves); i++) {
    SCOPED_TRACE(i);
    engine.sent.clear();
    moves[i]();
    // A cleared request context asks for the position anew.
    const Bytes position = NC_PositionCurrent(Remote(rec)) ? Bytes() : PositionBlock(4);
    // Each reply brings two records, and only the first is used by the step. In the first round A2
    // is served and A3 stays held, so the next round has something to drop.
    engine.replies.push_back({0, position + FoundMany('>', {lines[i + 1], lines[i + 2]})});
    EXPECT_EQ(NC_RemoteNext(rec->table, b, 1, 0, &rec->filters), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(DB_RecBufData(b) + 1), expected[i]);
    // The number of requests is what proves the drop. After NC_NoteChange the held record is A3
    // and the engine's answer is A3 as well, so the text alone would look the same if the old
    // batch were still in use.
    ASSERT_EQ(engine.sent.size(), 1u);
    EXPECT_TRUE(Holds(engine.sent[0], FindWord(">", 0, 4)));
  }
}

TEST_F(RemoteRead, ABatchThatDoesNotHoldTogetherServesNothing) {
  Rec* rec = OpenItems();
  RecBuf* b = Item(rec, "B0");
  engine.replies.push_back({0, PositionBlock(3) + Found('=', 0, KeyForm(b, 80))});
  NC_RemoteFind(rec->table, b, "=", 0, &rec->filters);
  const Bytes good = KeyForm(Item(rec, "B1"), 80);
  struct Row {
    const char* what;
    std::vector<Bytes> images;
    ErrorCode code;
  };
  // A single step asks for 4, so five records are too many even though each one is good. In the
  // second row the middle image has 44 bytes, neither the 12 of the key nor the 80 of the whole
  // record.
  const Row rows[] = {
      {"more records than asked", {good, good, good, good, good}, NC_ERR_BAD_REPLY},
      {"a bad image between good ones", {good, KeyForm(b, 44), good}, NC_ERR_BAD_IMAGE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const Bytes before(DB_RecBufData(b), DB_RecBufData(b) + 80);
    engine.replies.push_back({0, FoundMany('>', r.images)});
    EXPECT_EQ(rttest::raisedBy([&] { NC_RemoteNext(rec->table, b, 1, 0, &rec->filters); }), r.code);
    // The first image of the second row is good and would fit the buffer, yet the buffer is
    // unchanged: the whole batch is checked before any record is handed out.
    EXPECT_EQ(Bytes(DB_RecBufData(b), DB_RecBufData(b) + 80), before);
    // Nothing of it is served: the next step asks again.
    engine.sent.clear();
    engine.replies.push_back({0, FoundMany('>', {good})});
    EXPECT_EQ(NC_RemoteNext(rec->table, b, 1, 0, &rec->filters), 1);
    EXPECT_EQ(engine.sent.size(), 1u);
    // Moves the buffer back to B0, so that the next row starts from the same record and leaves
    // nothing of this row's batch in use.
    std::memcpy(DB_RecBufData(b), before.data(), 80);
  }
}

TEST_F(RemoteRead, RecordImagesAreWholeRecordsOrKeysOnly) {
  Rec* rec = OpenItems();
  RecBuf* b = Item(rec, "D1", "Kept");
  RecBuf* other = Item(rec, "D2", "Other");
  // The 12-byte image covers just the fields of key 0. It replaces the number D1 with D2 and must
  // not clear the bytes behind it.
  engine.replies.push_back({0, PositionBlock(3) + Found('>', 0, KeyForm(other, 12))});
  EXPECT_EQ(NC_RemoteFind(rec->table, b, ">", 0, &rec->filters), static_cast<u32>('>'));
  // Only the key came: the rest of the buffer is as it was.
  EXPECT_STREQ(reinterpret_cast<const char*>(DB_RecBufData(b) + 1), "D2");
  EXPECT_STREQ(reinterpret_cast<const char*>(DB_RecBufData(b) + DB_RecField(rec, kName)->offset),
               "Kept");
  // 8 is shorter than the key and 79 is one byte short of the record. 44 is the image length of
  // key 1 and is still refused, because this find runs on key 0. The buffer has to survive each
  // refusal unchanged.
  for (u32 length : {8u, 44u, 79u}) {
    SCOPED_TRACE(length);
    const Bytes before(DB_RecBufData(b), DB_RecBufData(b) + 80);
    engine.replies.push_back({0, Found('>', 0, KeyForm(other, length))});
    EXPECT_EQ(rttest::raisedBy([&] { NC_RemoteFind(rec->table, b, ">", 0, &rec->filters); }),
              NC_ERR_BAD_IMAGE);
    EXPECT_EQ(Bytes(DB_RecBufData(b), DB_RecBufData(b) + 80), before);
  }
}

TEST_F(RemoteRead, RepliesThatDoNotHoldTogetherAreRefused) {
  struct Row {
    const char* what;
    Bytes body;
  };
  Rec* rec = OpenItems();
  RecBuf* b = Item(rec, "E1");
  const Bytes image = RecordWord(KeyForm(b, 80));
  // The 41 position words are all there (41 * 4 = 164 bytes), so that reply is refused for its
  // count and not for being short. In the image word the length is the upper half: 0x80000000 is
  // negative as a signed 16-bit number, and 400 is more than the reply still holds. "Found"
  // without a record and a record without "found" are both contradictions.
  const Row rows[] = {
      {"41 position words", W({41u << 8, 3, 0}) + Zeros(164) + W({0, 0})},
      {"255 position words", W({255u << 8, 3, 0}) + Zeros(200)},
      {"found without record", PositionBlock(3) + W({u32{'='} << 16 | 1u << 24, 0})},
      {"a character not asked for", PositionBlock(3) + W({u32{'>'} << 16 | 1u << 24, 0}) + image},
      {"a record more than found", PositionBlock(3) + W({1u << 24, 0}) + image},
      {"a negative image length", PositionBlock(3) + W({u32{'='} << 16 | 1u << 24, 0, 0x80000000})},
      {"an image longer than the reply",
       PositionBlock(3) + W({u32{'='} << 16 | 1u << 24, 0, 400u << 16})},
      {"data after the reply", PositionBlock(3) + W({0, 0, 0})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // With no position id held, the request asks for a position, which is why each scripted body
    // begins with a position header.
    Remote(rec)->positionId = 0;
    engine.replies.push_back({0, r.body});
    EXPECT_EQ(rttest::raisedBy([&] { NC_RemoteFind(rec->table, b, "=", 0, &rec->filters); }),
              NC_ERR_BAD_REPLY);
    // What is left of a refused reply is thrown away. Otherwise the next request would begin
    // reading in the middle of the old one.
    EXPECT_EQ(NC_ReplyLeft(), 0u);
  }
}

TEST_F(RemoteRead, CountAndStatisticsAlwaysAskForAFreshPosition) {
  Rec* rec = OpenItems();
  engine.replies.push_back({0, PositionBlock(4) + W({0, 17})});
  EXPECT_EQ(NC_RemoteCount(rec->table, 0, &rec->filters), 17u);
  engine.replies.push_back({0, PositionBlock(6) + W({0, 18})});
  EXPECT_EQ(NC_RemoteCount(rec->table, 1, &rec->filters), 18u);
  RecStatistics stats;
  // The statistics follow one leading word as a block of 344 bytes, copied word for word: the 18
  // stored at byte 4 comes back as words[1].
  Bytes words = Zeros(344);
  RT_StoreLE32(words.data(), 2);
  RT_StoreLE32(words.data() + 4, 18);
  engine.replies.push_back({0, PositionBlock(8) + W({0}) + words});
  NC_RemoteGetStatistics(rec->table, &stats);
  EXPECT_EQ(stats.words[1], 18u);
  EXPECT_EQ(Remote(rec)->txn.lastPosition, 8u);
  ASSERT_EQ(engine.sent.size(), 3u);
  // A position header with 0 where the held id would go. The first reply already gave position 4,
  // but the later requests do not send it back, so each of their replies again starts with a
  // position block.
  const Bytes withId0 = W({0x12u | (1u << 8), 0, 0, 0});
  EXPECT_EQ(engine.sent[0], Select() + NoPosition() + Key0() + W({NC_OP_COUNT}));
  // Only the first 28 bytes are compared, 12 for the table and 16 for the position header, since
  // the rest depends on key 1.
  EXPECT_EQ(Bytes(engine.sent[1].begin(), engine.sent[1].begin() + 28), Select() + withId0);
  EXPECT_EQ(engine.sent[2], Select() + withId0 + W({NC_OP_GET_STATISTICS}));
}

TEST_F(RemoteRead, FiltersTravelOnlyWhenTheHandleHasThem) {
  Rec* rec = OpenItems();
  engine.replies.push_back({0, PositionBlock(4) + W({0, 3})});
  EXPECT_EQ(DB_RecCount(rec), 3u);
  // Steps through the request word by word and tests the low byte, where the opcode sits.
  const auto hasFilter = [](const Bytes& s) {
    for (size_t i = 0; i + 4 <= s.size(); i += 4)
      if (s[i] == NC_OP_SET_FILTER) return true;
    return false;
  };
  EXPECT_FALSE(hasFilter(engine.sent[0]));
  DB_FltSet(rec, kQty, ">5");
  engine.replies.push_back({0, PositionBlock(5) + W({0, 1})});
  EXPECT_EQ(DB_RecCount(rec), 1u);
  // The filter prefix starts at byte 44: 12 bytes select the table, 16 hold the position header
  // and 16 the key prefix.
  const Bytes& s = engine.sent[1];
  // The prefix follows the key prefix: {0x11, 0 key filters, 1 plain}, then
  // the filter store as it is.
  const size_t at = 12 + 16 + 16;
  ASSERT_GT(s.size(), at + 4);
  EXPECT_EQ(RT_LoadLE32(s.data() + at), NC_OP_SET_FILTER | (1u << 16));
  const auto* store = static_cast<const VArray*>(rec->filters.store.block);
  EXPECT_EQ(std::memcmp(s.data() + at + 4, store, VA_TotalSize(store)), 0);
}

TEST_F(RemoteRead, NoStorageAnswersWithoutARequest) {
  Rec* rec = OpenItems(0);
  RecBuf* b = Item(rec, "F1");
  EXPECT_EQ(NC_RemoteFind(rec->table, b, "-", 0, &rec->filters), 0u);
  EXPECT_EQ(NC_RemoteNext(rec->table, b, 3, 0, &rec->filters), 0);
  EXPECT_EQ(NC_RemoteCount(rec->table, 0, &rec->filters), 0u);
  RecStatistics stats;
  // The 0xAB filling makes the checks mean something: a zero found afterwards was written by the
  // call and not just left over.
  std::memset(&stats, 0xAB, sizeof stats);
  NC_RemoteGetStatistics(rec->table, &stats);
  EXPECT_EQ(stats.words[0], 2u);
  EXPECT_EQ(stats.words[1], 0u);
  Decimal sums[2];
  std::memset(sums, 0xAB, sizeof sums);
  NC_RemoteCalcSums(rec->table, sums, 3, 2, 0, &rec->filters, nullptr);
  EXPECT_EQ(sums[1].b[11], 0);
  // A null image list is accepted here because without storage no record is ever stored in it.
  EXPECT_EQ(NC_RemoteReadPacked(rec->table, nullptr, 50, nullptr, 0), 0u);
  EXPECT_TRUE(engine.sent.empty());
}

TEST_F(RemoteRead, APerCompanyTableWithoutCompanyOpensButDoesNotRead) {
  DbServices s = DB_Services();
  // Installed before the open, since the open is what looks up the company and sets noCompany.
  s.currentCompany = [] { return ""; };
  DB_InstallServices(s);
  Rec* rec = OpenItems(0);
  RemoteTable* t = Remote(rec);
  EXPECT_EQ(t->noCompany, 1u);
  RecBuf* b = Item(rec, "G1");
  Decimal sums[2];
  RecStatistics stats;
  const std::function<void()> reads[] = {
      [&] { NC_RemoteFind(rec->table, b, "=", 0, &rec->filters); },
      [&] { NC_RemoteNext(rec->table, b, 1, 0, &rec->filters); },
      [&] { NC_RemoteCount(rec->table, 0, &rec->filters); },
      [&] { NC_RemoteGetStatistics(rec->table, &stats); },
      [&] { NC_RemoteCalcSums(rec->table, sums, 3, 2, 0, &rec->filters, nullptr); },
      [&] { NC_RemoteReadPacked(rec->table, nullptr, 5, nullptr, 0); },
      [&] {
        // A lock outside a transaction fails with an error of its own, so one is begun to reach
        // the company check.
        DB_TxnBegin();
        NC_RemoteLockTable(rec->table, 2);
      },
  };
  // The table also has storage 0, which by itself would give empty answers as in the test before.
  // The error shows that the company is checked first, so a missing company is not mistaken for an
  // empty table.
  for (const auto& read : reads) EXPECT_EQ(rttest::raisedBy(read), NC_ERR_NO_COMPANY);
  EXPECT_TRUE(engine.sent.empty());
}

TEST_F(RemoteRead, SumsComeInBitOrderAndGoToTheCallersFields) {
  Rec* rec = OpenItems();
  Decimal cost{}, amount{};
  cost.b[0] = 0x11;
  amount.b[0] = 0x22;
  // Key 1 lists Cost (bit 0) before Amount (bit 1); the caller asks in the
  // other order.
  const u32 fields[] = {kAmount, kCost};
  Decimal sums[2];
  const Bytes both = Bytes(cost.b, cost.b + 12) + Bytes(amount.b, amount.b + 12);
  // The length in the upper half is 24, two sums of 12 bytes each. They come as Cost, Amount and
  // land as sums[0] = Amount (0x22) and sums[1] = Cost (0x11), following the caller's field list.
  engine.replies.push_back({0, PositionBlock(3) + W({24u << 16}) + both});
  NC_RemoteCalcSums(rec->table, sums, 3, 2, 1, &rec->filters, fields);
  EXPECT_EQ(sums[0].b[0], 0x22);
  EXPECT_EQ(sums[1].b[0], 0x11);
  const Bytes& s = engine.sent[0];
  EXPECT_EQ(Bytes(s.end() - 8, s.end()), W({NC_OP_CALC_SUMS | (2u << 8), 3}));
  // Only Amount (bit 1): one sum, the Cost field stays zero.
  engine.replies.push_back({0, W({12u << 16}) + Bytes(amount.b, amount.b + 12)});
  NC_RemoteCalcSums(rec->table, sums, 2, 2, 1, &rec->filters, fields);
  EXPECT_EQ(sums[0].b[0], 0x22);
  // sums[1] still held 0x11 from the call before, so a sum that is not asked for is cleared and
  // not left alone.
  EXPECT_EQ(sums[1].b[0], 0);

  // More sums than asked for, or a length that is no number of sums.
  for (u32 length : {36u, 13u, 0x8000u}) {
    SCOPED_TRACE(length);
    engine.replies.push_back({0, W({length << 16}) + Zeros(36)});
    EXPECT_EQ(rttest::raisedBy(
                  [&] { NC_RemoteCalcSums(rec->table, sums, 3, 2, 1, &rec->filters, fields); }),
              NC_ERR_BAD_REPLY);
  }
}

TEST_F(RemoteRead, FieldSumsSendTheirSegmentList) {
  Rec* rec = OpenItems();
  const u16 segments[] = {12, 48, 12, 60, 0, 0};
  Decimal sums[2];
  engine.replies.push_back({0, PositionBlock(3) + W({24u << 16}) + Zeros(24)});
  NC_RemoteCalcFieldSums(rec->table, sums, segments, 2, 0, &rec->filters, nullptr);
  // The second word is the list's length in bytes: three pairs of 16-bit numbers make 12, the
  // closing zero pair included. Each pair is packed into one word with its first number in the low
  // half, so 12, 48 becomes 12 | (48 << 16).
  EXPECT_EQ(engine.sent[0], Select() + Key0() + NoPosition() +
                                W({NC_OP_CALC_FIELD_SUMS | (2u << 8), 12, 12u | (48u << 16),
                                   12u | (60u << 16), 0}));
}

TEST_F(RemoteRead, BatchReadsStartAtTheLowestKeyAndAreBounded) {
  Rec* rec = OpenItems();
  RecBuf* a = Item(rec, "H1");
  RecBuf* c = Item(rec, "H2");
  engine.replies.push_back({0, PositionBlock(3) + W({2u << 24, 0}) + RecordWord(KeyForm(a, 80)) +
                                   RecordWord(KeyForm(c, 80))});
  const u8* images[50] = {};
  EXPECT_EQ(NC_RemoteReadPacked(rec->table, images, 50, nullptr, 0), 2u);
  // Without a starting key the search is "=>", so a record that has exactly the lowest key is
  // included. After a given key it is ">" alone, which keeps the last record of one batch from
  // opening the next.
  EXPECT_EQ(engine.sent[0], Select() + Key0() + NoPosition() +
                                W({NC_OP_FIND | (50u << 8), 0, u32{'='} | (u32{'>'} << 8)}) +
                                W({4, 0xFFFFFA00}));
  const Bytes second = Packed(KeyForm(c, 80));
  ASSERT_NE(images[1], nullptr);
  // Each returned pointer leads to a record still in packed form, with its length word in front of
  // the packed bytes.
  EXPECT_EQ(Bytes(images[1], images[1] + second.size()), second);

  // After a key: ">" and the key as it was given.
  const Bytes last(second.begin() + 4, second.end());
  engine.replies.push_back({0, W({0, 0})});
  // The key is passed without its length word and its size is given separately. The request puts
  // the length back in front, so the bytes sent equal the packed record that was received.
  EXPECT_EQ(NC_RemoteReadPacked(rec->table, images, 50, last.data(), static_cast<u32>(last.size())),
            0u);
  const Bytes& s = engine.sent[1];
  EXPECT_EQ(Bytes(s.end() - static_cast<long>(second.size()) - 4, s.end()), W({u32{'>'}}) + second);

  // More records than room for them.
  engine.replies.push_back({0, W({3u << 24, 0}) + RecordWord(KeyForm(a, 80))});
  EXPECT_EQ(rttest::raisedBy([&] { NC_RemoteReadPacked(rec->table, images, 2, nullptr, 0); }),
            NC_ERR_BAD_REPLY);
}

TEST_F(RemoteRead, PermissionsTakeExecuteFromTheTableAndTheRestFromItsData) {
  Rec* rec = OpenItems();
  DbServices s = DB_Services();
  s.effectivePermissions = [](i32 type, i32, const char*, u32, u32, u32) -> u32 {
    return type == DB_OBJTYPE_TABLE ? 0x3FF : 0x0F;
  };
  DB_InstallServices(s);
  // 0x21F is 0x210 from the table's answer plus 0x0F. The bits 0x1E0 are also set in the table's
  // answer, but they are dropped because the answer for the data lacks them.
  EXPECT_EQ(rec->ops->GetPermissions(rec->table), 0x21Fu);
}

}  // namespace
}  // namespace nctest
