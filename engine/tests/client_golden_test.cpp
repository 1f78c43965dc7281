// Golden packets between the client and the engine: each request as the
// client's request buffer builds it from a real table description (layout
// block, key prefix, filter store, packed images of key-form records), and
// the reply the engine gives to it, both byte for byte, with the reply order
// (lock pairs, read position, data, timing block), flushes of a full buffer,
// and error replies with their bodies and what the client raises for them.
#include <gtest/gtest.h>

#include "engine/exec.h"
#include "support/client_session.h"
#include "support/client_stubs.h"
#include "support/data_fixture.h"
#include "support/packet_builder.h"

namespace engtest {
namespace {

using namespace rt;
using Bytes = std::vector<u8>;

constexpr u32 kStamp = 7;

// A record word of a reply: {u16 0, i16 L}, L bytes zero-run packed and
// padded with 0xFF.
Packet& RecordWord(Packet& p, const std::string& plain) {
  Packet image;
  image.image(plain);
  const u32 length = image.word(0);
  p.w(length << 16);
  return p.bytes(std::span(image.b.data() + NC_HDR_BODY + 4, length));
}
// The read-position block the engine gives: n = 1, id V, word 0, one word.
Packet& PositionBlock(Packet& p, u32 v) { return p.w(1u << 8).w(v).w(0).w(0); }
// A read-position prefix as the client sends it first: count 0 goes out as
// 40 words, id 0.
Packet& FreshPosition(Packet& p) {
  p.op(NC_OP_SET_POSITION, NC_POSITION_MAX_WORDS).w(0).w(0);
  for (u32 i = 0; i < NC_POSITION_MAX_WORDS; i++) p.w(0);
  return p;
}

class GoldenTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    db_.close();  // the engine opens the file
    std::string message;
    ASSERT_EQ(engine_.init(engine::EngineOptions{}, message), 0u) << message;
    client_.open(engine_);
    ASSERT_EQ(Raised([&] { OpenDatabase(path_); }), 0u);
  }
  void TearDown() override {
    client_.close();
    engine_.terminate();
    DataTest::TearDown();
  }
  // The key prefix of key k of "Lines" as literal words: image and sum
  // lengths of key k and of key 0, the primary-key positions of key k.
  Packet& KeyPrefix(Packet& p, u32 k) {
    ClientTable t(td_, 0, 0);
    const auto* lists = static_cast<const VArray*>(td_->keyFieldLists.block);
    const u32 m = VA_DataLen(lists, 2 * k + 1);
    p.op(NC_OP_SET_KEY, static_cast<u8>(k), t.imageLength(k))
        .w(t.sumLength(k) | u32{t.imageLength(0)} << 16)
        .w(t.sumLength(0))
        .w(m);
    return m ? p.bytes(std::span(DB_TDKeyPositions(td_, k), m)) : p;
  }
  Packet& Insert(Packet& p, u32 storage, const std::string& record, u8 op = NC_OP_INSERT,
                 u8 reply = 0) {
    return p.sel(storage, kStamp).op(op, reply).w(~0u).w(0).image(record);
  }
  // Checks the last exchange: the request's body and the reply's status and
  // body, byte for byte.
  void ExpectExchange(const Packet& request, const Packet& reply, u32 status = 0) {
    ASSERT_FALSE(client_.requests.empty());
    EXPECT_EQ(BodyOf(client_.requests.back()), BodyOf(request));
    const Bytes& got = client_.replies.back();
    EXPECT_EQ(RT_LoadLE32(got.data() + NC_HDR_STATUS), status);
    EXPECT_EQ(BodyOf(got), BodyOf(reply));
    EXPECT_EQ(NC_ReplyLeft(), 0u);  // the stub read it to its end
  }
  // The table made and loaded in a committed transaction, its commit V.
  ClientTable MakeLoaded(const std::vector<std::string>& records) {
    return LoadedClientTable(td_, kStamp, records);
  }

  engine::Engine engine_;
  ClientSession client_;
};

TEST_F(GoldenTest, DatabaseRequestsAndTheirReplies) {
  struct Case {
    const char* what;
    Packet request, reply;
  } cases[] = {
      {"server word", Packet{}.op(NC_OP_SERVER_WORD), Packet{0, 0}},
      {"echo", Packet{}.op(NC_OP_ECHO, 0, 8).w(0x04030201).w(0x08070605),
       Packet{0x00080035, 0x04030201, 0x08070605}},
      {"count rows", Packet{}.op(NC_OP_COUNT_ROWS).w(NC_ROWS_DATABASE_FILES), Packet{0, 1}},
      {"read no row", Packet{}.op(NC_OP_READ_ROW).w(NC_ROWS_SESSIONS).w(0).w('<'), Packet{0, 0, 0}},
      {"get property", Packet{}.op(NC_OP_GET_DBPROPERTY, 0, 0x1370), Packet{0, 4u << 16, 0}},
      {"set property", Packet{}.op(NC_OP_SET_DBPROPERTY).w(0x1370 | 4u << 16).w(0xBEEF), Packet{}},
      {"property set", Packet{}.op(NC_OP_GET_DBPROPERTY, 0, 0x1370), Packet{0, 4u << 16, 0xBEEF}},
      {"notify", Packet{}.op(NC_OP_NOTIFY), Packet{}},
      {"command", Packet{}.op(NC_OP_DATABASE_COMMAND, 1).w(3).text("", NC_NAME_SIZE), Packet{}},
      {"end without a transaction", Packet{}.op(NC_OP_END_TRANSACTION, 1), Packet{}},
      {"open again", Packet{}.op(NC_OP_OPEN_DATABASE).text("", NC_NAME_SIZE), Packet{}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes body = BodyOf(c.request);
    std::vector<u32> got;
    ASSERT_EQ(Raised([&] {
                NC_BeginRequest(0, static_cast<u32>(body.size()));
                NC_PutBytes(body.data(), static_cast<u32>(body.size()));
                NC_EndRequest();
                NC_SendRequest(0);
                while (NC_ReplyLeft()) got.push_back(NC_ReadWord());
              }),
              0u);
    ExpectExchange(c.request, c.reply);
  }

  // DB_INFO: the fields the database object reads.
  u8 info[4 + NC_DBINFO_SIZE];
  ASSERT_EQ(Raised([&] {
              NC_BeginRequest(0, 4);
              PutOp(NC_OP_DB_INFO);
              NC_EndRequest();
              NC_SendRequest(0);
              NC_ReadBytes(info, sizeof info);
            }),
            0u);
  EXPECT_EQ(BodyOf(client_.requests.back()), (Bytes{NC_OP_DB_INFO, 0, 0, 0}));
  EXPECT_EQ(client_.replies.back().size(), NC_HEADER_SIZE + sizeof info);
  const u8* d = info + 4;
  EXPECT_EQ(RT_LoadLE32(d + 4), 8000u);
  EXPECT_EQ(RT_LoadLE32(d + 28), 1u);
  EXPECT_EQ(RT_LoadLE32(d + 36), 4000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(d + 64), "DatabaseRequestsAndTheirReplies");

  // A name that cannot be opened: the status as it is with the engine's
  // reason as one text entry, and the database stays open.
  EXPECT_EQ(Raised([&] { OpenDatabase(path_ + ".none"); }), NC_ERR_CANNOT_OPEN);
  const Bytes& refused = client_.replies.back();
  ASSERT_EQ(refused.size(), NC_HEADER_SIZE + NC_ERROR_TEXT_ENTRY);
  EXPECT_EQ(RT_LoadLE32(refused.data() + NC_HDR_STATUS), NC_ERR_CANNOT_OPEN);
  EXPECT_EQ(refused[NC_HEADER_SIZE], NC_ERRDATA_TEXT);
  EXPECT_STREQ(reinterpret_cast<const char*>(refused.data() + NC_HEADER_SIZE + 4),
               "the file does not exist");
  EXPECT_STREQ(NC_LastCannotOpenReason(), "the file does not exist");
}

TEST_F(GoldenTest, WritesAndReadsOfARealTable) {
  const std::string a1 = Record("A1", 5, "Anna", 10, 1), b2 = Record("B2", 3, "Bert", 20, 2),
                    c3 = Record("C3", 5, "Cleo", 30, 3);
  const std::string layout = LayoutBlock();

  // CREATE_STORAGE waits: w0, the new number.
  ClientTable t(td_, 0, kStamp);
  u32 n = 0;
  ASSERT_EQ(Raised([&] { n = t.create(); }), 0u);
  EXPECT_NE(n, 0u);
  EXPECT_NE(n, NC_STORAGE_OBJECTS);
  ExpectExchange(Packet{}.sel(0, kStamp).op(NC_OP_CREATE_STORAGE).bytes(layout), Packet{0, n});

  // Queued inserts travel with the commit; the timing block is all the reply.
  ASSERT_EQ(Raised([&] {
              for (const std::string& r : {a1, b2, c3}) t.write(NC_OP_INSERT, r, false);
              EndTransaction(true, true);
            }),
            0u);
  t.ended();
  {
    Packet want;
    for (const std::string& r : {a1, b2, c3}) Insert(want, n, r);
    want.op(NC_OP_TIMING).op(NC_OP_END_TRANSACTION, 1);
    ExpectExchange(want, Packet{}.bytes(std::string(NC_TIMING_BLOCK_SIZE, '\0')));
  }
  const u32 v = 1;  // the creation's commit

  // COUNT: select, position (40 words, id 0), key, no filter; the position
  // block comes first.
  u32 count = 0;
  ASSERT_EQ(Raised([&] { count = t.count(1); }), 0u);
  EXPECT_EQ(count, 3u);
  {
    Packet want;
    want.sel(n, kStamp);
    FreshPosition(want);
    KeyPrefix(want, 1).op(NC_OP_COUNT);
    Packet reply;
    PositionBlock(reply, v).w(0).w(3);
    ExpectExchange(want, reply);
  }
  EXPECT_EQ(t.positionId, v);

  // FIND "=" on key 0 under the position just given: no position block.
  ClientTable::Found f;
  ASSERT_EQ(Raised([&] { f = t.find("=", 0, Image(b2, 0)); }), 0u);
  EXPECT_EQ(f.matched, '=');
  ASSERT_EQ(f.records, std::vector<std::string>{b2});
  {
    Packet want;
    want.sel(n, kStamp);
    KeyPrefix(want, 0);
    want.op(NC_OP_SET_POSITION, 1).w(v).w(0).w(0);
    want.op(NC_OP_FIND, 1).w(0).w('=').image(Image(b2, 0));
    Packet reply{('=' << 16) | (1u << 24), 0};
    RecordWord(reply, b2);
    ExpectExchange(want, reply);
  }

  // Filters travel as the record runtime's filter store: key 1 with
  // Group = 5 and Amount > 15 (a key-range entry and a plain one); NEXT from
  // the first of them with two steps more: C3 after one, none after two.
  Filter(kGroup, "5");
  Filter(kAmount, ">15");
  rec_->key = 1;  // the store as the client prepares it for key 1
  rec_->filters.toPrepare = 1;
  ASSERT_EQ(Raised([&] { DB_FltPrepare(rec_); }), 0u);
  ASSERT_EQ(rec_->filters.keyFilters, 1u);
  ASSERT_EQ(rec_->filters.plainFilters, 1u);
  const std::string store(static_cast<const char*>(rec_->filters.store.block),
                          VA_TotalSize(static_cast<const VArray*>(rec_->filters.store.block)));
  std::string rec;
  i32 steps = 0;
  ASSERT_EQ(Raised([&] { steps = t.next(1, 1, std::string(4, '\0'), rec, rec_); }), 0u);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(rec, c3);
  {
    Packet want;
    want.sel(n, kStamp);
    KeyPrefix(want, 1);
    want.op(NC_OP_SET_POSITION, 1).w(v).w(0).w(0);
    want.op(NC_OP_SET_FILTER, 1, 1).bytes(store);
    want.op(NC_OP_FIND, 1).w(0).w('>').image(std::string(4, '\0'));
    Packet reply{('>' << 16) | (1u << 24), 0};
    RecordWord(reply, c3);
    ExpectExchange(want, reply);
  }
  ASSERT_EQ(Raised([&] { steps = t.next(2, 1, std::string(4, '\0'), rec, rec_); }), 0u);
  EXPECT_EQ(steps, 1);  // C3, and no record further on: the one step back is reported
  {
    Packet reply{('>' << 16) | (1u << 24), 0};
    RecordWord(reply, c3);
    EXPECT_EQ(BodyOf(client_.replies.back()), BodyOf(reply));
    EXPECT_EQ(RT_LoadLE32(client_.requests.back().data() + client_.requests.back().size() - 16),
              1u);  // the step word: n - 1
  }

  // CALC_SUMS over the filter: the Amount and Qty SumIndex of key 1.
  std::vector<std::string> sums;
  ASSERT_EQ(Raised([&] { sums = t.sums(1, 3, 2, rec_); }), 0u);
  EXPECT_EQ(sums, (std::vector<std::string>{Dec(30), Dec(3)}));
  {
    Packet want;
    want.sel(n, kStamp);
    KeyPrefix(want, 1);
    want.op(NC_OP_SET_POSITION, 1).w(v).w(0).w(0);
    want.op(NC_OP_SET_FILTER, 1, 1).bytes(store);
    want.op(NC_OP_CALC_SUMS, 2).w(3);
    ExpectExchange(want, Packet{24u << 16}.bytes(Dec(30) + Dec(3)));
  }
  // CALC_FIELD_SUMS of Qty at its record offset, without filters.
  const u16 qty = static_cast<u16>(F(kQty)->offset);
  ASSERT_EQ(Raised([&] { sums = t.sums(0, 0, 1, nullptr, {qty}); }), 0u);
  EXPECT_EQ(sums, std::vector<std::string>{Dec(6)});
  {
    Packet want;
    want.sel(n, kStamp);
    KeyPrefix(want, 0);
    want.op(NC_OP_SET_POSITION, 1).w(v).w(0).w(0);
    want.op(NC_OP_CALC_FIELD_SUMS, 1).w(8).w(12u | u32{qty} << 16).w(0);
    ExpectExchange(want, Packet{12u << 16}.bytes(Dec(6)));
  }

  // The batch read of slot 23: "=>" and the 250 zero bytes of the lowest key.
  std::vector<std::string> batch;
  ASSERT_EQ(Raised([&] { batch = t.readPacked(10, ""); }), 0u);
  EXPECT_EQ(batch, (std::vector<std::string>{a1, b2, c3}));
  {
    Packet want;
    want.sel(n, kStamp);
    KeyPrefix(want, 0);
    want.op(NC_OP_SET_POSITION, 1).w(v).w(0).w(0);
    want.op(NC_OP_FIND, 10).w(0).w('=' | '>' << 8).image(std::string(250, '\0'));
    Packet reply{('>' << 16) | (3u << 24), 0};
    for (const std::string& r : {a1, b2, c3}) RecordWord(reply, r);
    ExpectExchange(want, reply);
  }

  // GET_STATISTICS: a fresh position, one word, 344 bytes; the key and the
  // record counts.
  std::vector<u32> stats;
  ASSERT_EQ(Raised([&] { stats = t.statistics(); }), 0u);
  EXPECT_EQ(stats[0], 3u);
  EXPECT_EQ(stats[1], 3u);
  {
    Packet want;
    want.sel(n, kStamp);
    want.op(NC_OP_SET_POSITION, 1).w(0).w(0).w(0).op(NC_OP_GET_STATISTICS);  // n as last given
    const Bytes got = BodyOf(client_.replies.back());
    EXPECT_EQ(BodyOf(client_.requests.back()), BodyOf(want));
    ASSERT_EQ(got.size(), 16 + 4 + NC_STATISTICS_SIZE);
    Packet head;
    PositionBlock(head, v).w(0).w(3).w(3);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 28), BodyOf(head));
  }
}

TEST_F(GoldenTest, LockPairsComeFirstAndAFullBufferIsFlushed) {
  const std::string a1 = Record("A1", 5, "Anna", 10);
  ClientTable t = MakeLoaded({a1});
  const u32 n = t.storage, v = 1;

  // A lock and a modify that wants its reply: the pair {0, V + 1}, then w0, w1.
  ErrorCode w1 = ~0u;
  ASSERT_EQ(Raised([&] {
              t.lock();
              w1 = t.write(NC_OP_MODIFY, Record("A1", 6, "Anna", 11), true);
            }),
            0u);
  EXPECT_EQ(w1, 0u);
  EXPECT_EQ(t.pending.lockReply, v + 1);
  ExpectExchange(Insert(Packet{}.sel(n, kStamp).op(NC_OP_LOCK_TABLE, 1).bytes(LayoutBlock()), n,
                        Record("A1", 6, "Anna", 11), NC_OP_MODIFY, 1),
                 Packet{0, v + 1, 0, 0});

  // DELETE of a key that is not there, reply wanted: the outcome in w1.
  ASSERT_EQ(Raised([&] { w1 = t.write(NC_OP_DELETE, Image(Record("Z9", 0, ""), 0), true); }), 0u);
  EXPECT_EQ(w1, NC_ERR_NOT_FOUND);
  Packet del;
  ExpectExchange(Insert(del, n, Image(Record("Z9", 0, ""), 0), NC_OP_DELETE, 1),
                 Packet{0, NC_ERR_NOT_FOUND});

  // Queued inserts until the buffer is full: the flush sends the complete
  // requests only and its reply is empty (no lock in it); the rest goes with
  // the commit.
  const size_t before = client_.requests.size();
  u32 inserted = 0;
  ASSERT_EQ(Raised([&] {
              while (client_.requests.size() == before) {
                t.write(NC_OP_INSERT, Record(("N" + std::to_string(inserted)).c_str(), 1, "x"),
                        false);
                inserted++;
              }
            }),
            0u);
  EXPECT_EQ(client_.replies.back().size(), NC_HEADER_SIZE);
  EXPECT_GT(client_.requests.back().size(), NC_BUFFER_SIZE - 200);
  ASSERT_EQ(Raised([&] { EndTransaction(true); }), 0u);
  t.ended();
  ASSERT_EQ(Raised([&] { EXPECT_EQ(t.count(0), inserted + 1); }), 0u);

  // A lock queued before a full buffer is flushed with its pair and nothing
  // else.
  const size_t sent = client_.requests.size();
  ASSERT_EQ(Raised([&] {
              t.lock();
              for (u32 i = 0; client_.requests.size() == sent; i++)
                t.write(NC_OP_INSERT, Record(("M" + std::to_string(i)).c_str(), 1, "x"), false);
            }),
            0u);
  EXPECT_EQ(BodyOf(client_.replies.back()), BodyOf(Packet{0, v + 2}));
  EXPECT_EQ(t.pending.lockReply, v + 2);
  ASSERT_EQ(Raised([&] { EndTransaction(false); }), 0u);
  t.ended();
  ASSERT_EQ(Raised([&] { EXPECT_EQ(t.count(0), inserted + 1); }), 0u);
}

TEST_F(GoldenTest, ErrorRepliesCarryTheirBodies) {
  const std::string a1 = Record("A1", 5, "Anna", 10);
  ClientTable t = MakeLoaded({a1});
  const u32 n = t.storage;

  // A queued insert of a key that exists fails the packet that carries it:
  // the body is {0, storage, the existing record}, no lock pair.
  ErrorCode raised = Raised([&] {
    t.lock();
    t.write(NC_OP_INSERT, Record("A1", 9, "Other"), false);
    t.count(0);
  });
  EXPECT_EQ(raised, NC_ERR_EXISTS);
  {
    Packet reply{0, n};
    RecordWord(reply, a1);
    EXPECT_EQ(RT_LoadLE32(client_.replies.back().data() + NC_HDR_STATUS), NC_ERR_EXISTS);
    EXPECT_EQ(BodyOf(client_.replies.back()), BodyOf(reply));
  }
  EXPECT_EQ(NC_ReplyLeft(), 0u);
  ASSERT_EQ(Raised([&] { EndTransaction(false); }), 0u);
  t.ended();

  // A stale definition stamp: the table error names the storage.
  ClientTable stale(td_, n, kStamp + 1);
  EXPECT_EQ(Raised([&] { stale.count(0); }), NC_ERR_TABLE_CHANGED);
  EXPECT_EQ(BodyOf(client_.replies.back()), BodyOf(Packet{0, n}));
  ClientTable gone(td_, n + 40, kStamp);
  EXPECT_EQ(Raised([&] { gone.count(0); }), NC_ERR_TABLE_GONE);
  EXPECT_EQ(BodyOf(client_.replies.back()), BodyOf(Packet{0, n + 40}));

  // A write with a permission word: the missing right with the storage.
  ClientTable w(td_, n, kStamp);
  EXPECT_EQ(Raised([&] {
              w.lock();
              w.write(NC_OP_INSERT, Record("C3", 1, "C"), true, NC_ERR_NO_INSERT_RIGHT);
            }),
            0u);
  EXPECT_EQ(BodyOf(client_.replies.back()), BodyOf(Packet{0, 2, 0, NC_ERR_NO_INSERT_RIGHT}));
  ASSERT_EQ(Raised([&] { EndTransaction(false); }), 0u);

  // A write outside a transaction: the code as it stands, no body.
  ClientTable outside(td_, n, kStamp);
  outside.locked = true;  // as the table would believe after an eviction
  EXPECT_EQ(Raised([&] {
              outside.write(NC_OP_INSERT, Record("D4", 1, "D"), false);
              outside.count(0);
            }),
            engine::ENG_ERR_NO_TXN);
  EXPECT_EQ(BodyOf(client_.replies.back()), Bytes{});

  // A request the engine refuses: its code with a text entry, which the
  // client raises as argument 1.
  dbtest::Raised r = dbtest::raise([&] {
    NC_BeginRequest(0, 16);
    PutOp(NC_OP_SELECT_TABLE);
    PutWord(n);
    PutWord(kStamp);
    PutOp(NC_OP_TEST_KEY, 9);
    NC_EndRequest();
    NC_SendRequest(0);
  });
  EXPECT_EQ(r.code, engine::ENG_ERR_BAD_REQUEST);
  const Bytes body = BodyOf(client_.replies.back());
  ASSERT_EQ(body.size(), NC_ERROR_TEXT_ENTRY);
  EXPECT_EQ(body[0], NC_ERRDATA_TEXT);
  EXPECT_EQ(body.back(), 0);
  const std::string text(reinterpret_cast<const char*>(body.data() + 4));
  EXPECT_FALSE(text.empty());
  EXPECT_NE(r.text.find(text), std::string::npos) << r.text;
  // Nothing was left behind by the failed packets.
  EXPECT_EQ(Raised([&] { EXPECT_EQ(t.count(0), 1u); }), 0u);
}

TEST_F(GoldenTest, DefinitionAndBlobRequestsInATransaction) {
  const std::string a1 = Record("A1", 5, "Anna", 10), b2 = Record("B2", 3, "Bert", 20);
  ClientTable t = MakeLoaded({a1, b2});
  const u32 n = t.storage, v = 1;
  const u32 size = static_cast<u32>(a1.size());
  const u32 key0 = static_cast<u32>(Image(a1, 0).size());

  // The commit's requests for a new definition: store it, convert (waits,
  // always at the start of a buffer), drop, resize, renumber, build, keep.
  u8 map[NC_KEY_MAP_SIZE] = {NC_OP_RENUMBER_KEYS};
  RT_StoreLE32(map + 4 + 4 * 1, 1);
  RT_StoreLE32(map + 4 + 4 * 2, 2);
  u32 w0 = ~0u, w1 = ~0u;
  ClientTable next(td_, n, kStamp + 1);
  ASSERT_EQ(Raised([&] {
              t.lock();
              next.locked = true;
              NC_BeginRequest(0, 12);
              next.select();
              PutOp(NC_OP_STORE_TABLEDEF);
              PutVArray(td_->keySegments.block);
              NC_EndRequest();
              NC_SendRequest(0);  // the conversion starts an empty buffer
              NC_BeginRequest(0, 12);
              next.select();
              PutOp(NC_OP_CONVERT_DATA, 0, static_cast<u16>(size));
              PutWord(key0 | 12u << 16);
              PutWord(0);  // block A, empty
              PutWord(0);  // block B, empty
              // The copy map, one segment: every byte from offset 0; the
              // check map, empty.
              for (u32 w : {8u, size | size << 16, 0u, 4u, 0u}) PutWord(w);
              NC_EndRequest();
              NC_SendRequest(0);
              w0 = NC_ReadWord();
              w1 = NC_ReadWord();
              for (auto [op, k] : {std::pair{NC_OP_DROP_KEY, 2},
                                   {NC_OP_RESIZE_KEYS, 0},
                                   {NC_OP_BUILD_KEY, 2},
                                   {NC_OP_KEY_MAINTENANCE, 1}}) {
                NC_BeginRequest(0, 16);
                next.select();
                PutOp(op, static_cast<u8>(k));
                NC_EndRequest();
              }
              NC_BeginRequest(0, 12 + NC_KEY_MAP_SIZE);
              next.select();
              NC_PutBytes(map, NC_KEY_MAP_SIZE);
              NC_EndRequest();
              EXPECT_EQ(next.count(0), 2u);
            }),
            0u);
  EXPECT_EQ(w0, 0u);
  EXPECT_EQ(w1, 0u);
  {
    // The packet of the conversion: select, the sizes, the two empty blocks,
    // the copy map and the check map.
    const Bytes& conv = client_.requests[client_.requests.size() - 2];
    Packet want;
    want.sel(n, kStamp + 1).op(NC_OP_CONVERT_DATA, 0, static_cast<u16>(size)).w(key0 | 12u << 16);
    want.w(0).w(0).w(8).w(size | size << 16).w(0).w(4).w(0);
    EXPECT_EQ(BodyOf(conv), BodyOf(want));
    EXPECT_EQ(BodyOf(client_.replies[client_.replies.size() - 2]), BodyOf(Packet{0, 0}));
    // The stored definition went first, with the lock and its pair.
    const Bytes& def = client_.requests[client_.requests.size() - 3];
    Packet d;
    d.sel(n, kStamp).op(NC_OP_LOCK_TABLE, 1).bytes(LayoutBlock());
    d.sel(n, kStamp + 1).op(NC_OP_STORE_TABLEDEF).bytes(LayoutBlock());
    EXPECT_EQ(BodyOf(def), BodyOf(d));
    EXPECT_EQ(BodyOf(client_.replies[client_.replies.size() - 3]), BodyOf(Packet{0, v + 1}));
  }

  // BLOBs: a new id alone, two queued chunks, a read, a delete.
  u32 id = 0;
  const std::string data(700, 'q');
  std::string read(data.size(), '\0');
  ASSERT_EQ(Raised([&] {
              NC_BeginRequest(0, 4);
              PutOp(NC_OP_BLOB_NEW);
              NC_EndRequest();
              NC_SendRequest(0);
              NC_ReadWord();
              id = NC_ReadWord();
              for (u32 at : {0u, 512u}) {
                const u32 chunk = std::min<u32>(512, static_cast<u32>(data.size()) - at);
                NC_BeginRequest(0, 24);
                next.select();
                PutOp(NC_OP_BLOB_WRITE, 0, static_cast<u16>(chunk));
                PutWord(id);
                PutWord(at);
                NC_PutPadded(data.data() + at, chunk);
                NC_EndRequest();
              }
              NC_BeginRequest(0, 24);
              next.select();
              PutOp(NC_OP_BLOB_READ);
              PutWord(id);
              PutWord(0);
              NC_EndRequest();
              NC_SendRequest(0);
              const u32 r0 = NC_ReadWord();
              EXPECT_EQ(NC_ReadWord(), data.size());
              EXPECT_EQ(r0 >> 16, data.size());
              EXPECT_EQ((r0 >> 8) & 0xFF, 0u);  // no more
              NC_ReadBytes(read.data(), static_cast<u32>(data.size()));
            }),
            0u);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(read, data);
  EXPECT_EQ(BodyOf(client_.requests[client_.requests.size() - 2]), BodyOf(Packet{NC_OP_BLOB_NEW}));
  EXPECT_EQ(BodyOf(client_.replies[client_.replies.size() - 2]), BodyOf(Packet{0, id}));

  // DROP_TABLE waits with an empty reply; the rollback brings everything
  // back: the old stamp, the records, no BLOB.
  ASSERT_EQ(Raised([&] {
              NC_BeginRequest(0, 24);
              next.select();
              PutOp(NC_OP_BLOB_DELETE);
              PutWord(id);
              PutWord(~0u);
              NC_EndRequest();
              next.dropTable();
            }),
            0u);
  {
    Packet want;
    want.sel(n, kStamp + 1).op(NC_OP_BLOB_DELETE).w(id).w(~0u);
    want.sel(n, kStamp + 1).op(NC_OP_DROP_TABLE);
    ExpectExchange(want, Packet{});
  }
  EXPECT_EQ(Raised([&] { next.count(0); }), NC_ERR_TABLE_GONE);
  ASSERT_EQ(Raised([&] { EndTransaction(false); }), 0u);
  t.ended();
  ASSERT_EQ(Raised([&] { EXPECT_EQ(t.count(0), 2u); }), 0u);
  EXPECT_EQ(Raised([&] { next.count(0); }), NC_ERR_TABLE_CHANGED);
}

}  // namespace
}  // namespace engtest
