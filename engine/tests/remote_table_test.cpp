// The client's remote table class against the local engine library dbm.so
// through the client's channel: a table opened through the class without
// storage, its first write in a transaction making the storage and its
// Object row, then FIND, NEXT, COUNT with and without filters, sums and
// DELETE through the record runtime's own operations, and a rollback that
// leaves nothing; scans whose records are read ahead give the answers of
// single steps, also with the session's own writes, a second handle and
// other reads between them, and with fewer requests; the table's change
// stamp.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/db_services.h"
#include "db/obj_load.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/flt_use.h"
#include "db/rec_write.h"
#include "db/rechandle.h"
#include "db/td_store.h"
#include "db/txn.h"
#include "nc/nc_access.h"
#include "nc/nc_remote.h"
#include "support/client_session.h"
#include "support/client_stubs.h"
#include "support/data_fixture.h"
#include "support/server_process.h"

namespace engtest {
namespace {

using namespace rt;

constexpr u32 kDefinitionStamp = 8;

const char* Company() { return "SAMPLE"; }
ErrorCode CompanyExists(const char*, u32, u32) { return 0; }
u32 AllRights(i32, i32, const char*, u32, u32, u32) { return 0x3FF; }

class RemoteTableEngineTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    db_.close();  // the engine opens the file
    saved_ = DB_Services();
    DbServices s = saved_;
    s.currentCompany = Company;
    s.checkCompany = CompanyExists;
    s.effectivePermissions = AllRights;
    DB_InstallServices(s);
    NC_InstallDbServices(NC_DB_SERVICES_REMOTE);
  }
  void TearDown() override {
    session_.close();
    DB_InstallServices(saved_);
    DataTest::TearDown();
  }

  // The session with the database open, the table's definition in the
  // object cache and its definition row in the Object table.
  void Start(const std::string& server = "") {
    ASSERT_EQ(Raised([&] { session_.open(server.c_str()); }), 0u);
    ASSERT_EQ(Raised([&] { OpenDatabase(server.empty() ? path_ : ""); }), 0u);
    session_.buffer().databaseOpen = 1;
    void* stored = DB_TDStoreForm(td_);
    TD* definition = DB_TDFromStored(stored, MEM_Size(stored), nullptr);
    MEM_Free(stored);
    ObjRec key;
    DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, td_->obj.id, nullptr);
    std::strcpy(key.name, "Lines");
    key.definition.word0 = kDefinitionStamp;
    DB_ObjCachePut(&key, definition);
    ASSERT_EQ(Raised([&] {
                DB_TxnBegin();
                Rec* objects = DB_RecOpenObjectTable();
                DB_RecPermitAll(objects);
                RecBuf* row = DB_RecBufAlloc(objects);
                std::memcpy(DB_RecBufData(row), &key, sizeof key);
                DB_RecInsert(objects, row, DB_WR_PLAIN_NORIGHTS);
                DB_RecClose(objects);
                DB_TxnEnd(1);
              }),
              0u);
  }
  RecBuf* Line(Rec* rec, const char* no, i32 group, i32 amount) {
    RecBuf* b = DB_RecBufAlloc(rec);
    DB_RecSetField(rec, b, F(kNo), TYP_TEXT, no, static_cast<i32>(std::strlen(no) + 1), 0);
    DB_RecSetField(rec, b, F(kGroup), TYP_INTEGER, &group, 4, 0);
    Decimal d;
    DB_RecSetField(rec, b, F(kAmount), TYP_DECIMAL, DEC_FromInt(&d, amount), sizeof d, 0);
    return b;
  }
  std::string NoOf(RecBuf* b) {
    return reinterpret_cast<const char*>(DB_RecBufData(b) + F(kNo)->offset + 1);
  }

  // A handle of the table with every right; it outlives the region that
  // opens it.
  Rec* Open() {
    Rec* rec = nullptr;
    EXPECT_EQ(Raised([&] {
                DB_RecOpen(&rec, td_->obj.id);
                DB_RecSetOwner(rec, MEM_DefaultOwner);
              }),
              0u);
    DB_RecPermitAll(rec);
    return rec;
  }

  ClientSession session_;
  DbServices saved_{};
};

TEST_F(RemoteTableEngineTest, AFirstWriteMakesTheStorageAndTheReadsSeeIt) {
  Start();
  Rec* rec = Open();
  ASSERT_NE(rec, nullptr);
  RemoteTable* t = NC_Remote(rec->table);
  EXPECT_EQ(NC_RemoteStorage(t), 0u);
  EXPECT_EQ(DB_RecCount(rec), 0u);

  ASSERT_EQ(
      Raised([&] {
        DB_TxnBegin();
        for (auto [no, group, amount] : {std::tuple{"A1", 5, 10}, {"B2", 3, 20}, {"C3", 5, 30}})
          DB_RecInsert(rec, Line(rec, no, group, amount), 0);
        DB_TxnEnd(1);
      }),
      0u);
  const u32 storage = NC_RemoteStorage(t);
  EXPECT_NE(storage, 0u);
  // The Object row went in with the transaction.
  ObjRec row;
  DB_ObjKeyInit(&row, DB_OBJTYPE_TABLEDATA, td_->obj.id, Company());
  EXPECT_EQ(NC_ReadObjectRow(&row, 0), 1u);
  EXPECT_EQ(static_cast<u32>(row.storageNumber), storage);

  RecBuf* b = Line(rec, "", 0, 0);
  ASSERT_EQ(Raised([&] {
              EXPECT_EQ(DB_RecCount(rec), 3u);
              EXPECT_EQ(DB_RecFind(rec, b, "-"), '-');
              EXPECT_EQ(NoOf(b), "A1");
              EXPECT_EQ(DB_RecNext(rec, b, 1), 1);
              EXPECT_EQ(NoOf(b), "B2");
              EXPECT_EQ(DB_RecFind(rec, b, "+"), '+');
              EXPECT_EQ(NoOf(b), "C3");
              EXPECT_EQ(DB_RecNext(rec, b, -2), -2);
              EXPECT_EQ(NoOf(b), "A1");
              Decimal sum;
              NC_RemoteCalcSums(rec->table, &sum, 1, 1, 0, &rec->filters, nullptr);
              Decimal sixty;
              EXPECT_EQ(std::memcmp(sum.b, DEC_FromInt(&sixty, 60)->b, 12), 0);
              DB_FltSet(rec, kGroup, "5");
              EXPECT_EQ(DB_RecCount(rec), 2u);
              DB_FltResetAll(rec);
            }),
            0u);

  // A delete and an insert rolled back leave the table as it was.
  ASSERT_EQ(Raised([&] {
              DB_TxnBegin();
              DB_RecDelete(rec, Line(rec, "B2", 3, 20), 0);
              DB_RecInsert(rec, Line(rec, "D4", 1, 40), 0);
              EXPECT_EQ(DB_RecCount(rec), 3u);
              DB_TxnEnd(0);
            }),
            0u);
  EXPECT_EQ(DB_TxnRollbackFault(nullptr), 0u);
  ASSERT_EQ(Raised([&] {
              EXPECT_EQ(DB_RecCount(rec), 3u);
              RecBuf* b2 = Line(rec, "B2", 0, 0);
              EXPECT_EQ(DB_RecFind(rec, b2, "="), '=');
              DB_Catch({DB_ERR_NOT_FOUND});
              EXPECT_EQ(static_cast<u32>(DB_RecFind(rec, Line(rec, "D4", 0, 0), "=")), 0u);
            }),
            0u);
}

// Counts the packets the session sends, passing each on to the channel;
// those sent ahead of their replies also by themselves.
struct PacketCounter {
  explicit PacketCounter(NcRequestBuffer& b)
      : buffer(b),
        exchange(b.exchange),
        context(b.exchangeContext),
        sendAhead(b.sendAhead),
        takeAhead(b.takeAhead),
        aheadContext(b.aheadContext) {
    b.exchange = &PacketCounter::Count;
    b.exchangeContext = this;
    if (sendAhead) {
      b.sendAhead = &PacketCounter::CountAhead;
      b.takeAhead = &PacketCounter::Take;
      b.aheadContext = this;
    }
  }
  ~PacketCounter() {
    buffer.exchange = exchange;
    buffer.exchangeContext = context;
    buffer.sendAhead = sendAhead;
    buffer.takeAhead = takeAhead;
    buffer.aheadContext = aheadContext;
  }
  static ErrorCode Count(void* self, u8* packet) {
    auto* c = static_cast<PacketCounter*>(self);
    c->packets++;
    return c->exchange(c->context, packet);
  }
  static ErrorCode CountAhead(void* self, u8* packet) {
    auto* c = static_cast<PacketCounter*>(self);
    c->packets++;
    c->ahead++;
    return c->sendAhead(c->aheadContext, packet);
  }
  static ErrorCode Take(void* self, u8* packet, u32* taken) {
    auto* c = static_cast<PacketCounter*>(self);
    return c->takeAhead(c->aheadContext, packet, taken);
  }
  NcRequestBuffer& buffer;
  NcExchangeFn exchange;
  void* context;
  NcExchangeFn sendAhead;
  NcTakeAheadFn takeAhead;
  void* aheadContext;
  u32 packets = 0;
  u32 ahead = 0;
};

// How the session reaches the engine: dbm.so in the process, or
// veldr-server over loopback (where batches are asked for ahead).
enum class Via { Local, Server };

class ReadAheadTest : public RemoteTableEngineTest, public ::testing::WithParamInterface<Via> {
 protected:
  static constexpr int kLines = 150;

  void SetUp() override {
    RemoteTableEngineTest::SetUp();
    was_ = NC_SetReadAhead(1);
    askWas_ = NC_SetAskAhead(1);
    topWas_ = NC_SetBatchTop(255);
    std::string name;
    if (GetParam() == Via::Server) {
      name = StartServer();
      ASSERT_FALSE(name.empty()) << server_->failure();
    }
    Start(name);
    a_ = Open();
    b_ = Open();
    w_ = Open();
    ASSERT_EQ(Raised([&] {
                DB_TxnBegin();
                for (int i = 0; i < kLines; i++)
                  DB_RecInsert(w_, Line(w_, No(i).c_str(), i % 7, i % 13), 0);
                DB_TxnEnd(1);
              }),
              0u);
  }
  void TearDown() override {
    NC_SetReadAhead(was_);
    NC_SetAskAhead(askWas_);
    NC_SetBatchTop(topWas_);
    session_.close();
    server_.reset();
    RemoteTableEngineTest::TearDown();
  }
  // A plain server on the test's file (the framing is the same under TLS);
  // its name, "" when it did not start.
  std::string StartServer() {
    server_ = std::make_unique<servertest::ServerProcess>();
    const std::string file = path_.substr(path_.rfind('/') + 1);
    if (!server_->start(TempDir(), file, {}, servertest::Security::Plain)) return "";
    return "127.0.0.1:" + std::to_string(server_->port());
  }
  // The channel holds a reply to a packet sent ahead.
  bool Outstanding() { return session_.channel() && session_.channel()->aheadOut != 0; }
  static std::string No(int i) {
    char no[16];
    std::snprintf(no, sizeof no, "N%03d", i);
    return no;
  }
  // Qty, a Decimal, as a whole number.
  i32 Qty(RecBuf* b) {
    Decimal q;
    std::memcpy(&q, DB_RecBufData(b) + F(kQty)->offset, sizeof q);
    double d = 0;
    DEC_ToDouble(&d, &q);
    return static_cast<i32>(d);
  }
  // A write of the session in a transaction of its own, through the third
  // handle: the Qty of line `no` set.
  void SetQty(const std::string& no, i32 qty) {
    RecBuf* w = Line(w_, no.c_str(), 0, 0);
    DB_TxnBegin();
    ASSERT_EQ(DB_RecFind(w_, w, "="), '=');
    Decimal d;
    DB_RecSetField(w_, w, F(kQty), TYP_DECIMAL, DEC_FromInt(&d, qty), sizeof d, 0);
    DB_RecModify(w_, w, nullptr, 0);
    DB_TxnEnd(1);
  }

  // A seeded walk of FINDs and NEXTs over both handles, with filters, keys,
  // counts and writes between the steps; the answers as text. The writes
  // are undone at the end, so that every run starts from the same lines.
  std::string Walk(u32 seed) {
    std::mt19937 rng(seed);
    std::string trace;
    std::vector<std::string> inserted;
    std::vector<std::string> changed;
    const char* filters[][2] = {
        {nullptr, nullptr}, {"2", nullptr}, {nullptr, "3..9"}, {"1|5", "<>4"}, {"0..3", "12"}};
    RecBuf* at[2] = {Line(a_, "", 0, 0), Line(b_, "", 0, 0)};
    Rec* recs[2] = {a_, b_};
    EXPECT_EQ(Raised([&] {
                for (Rec* rec : recs) {
                  DB_FltResetAll(rec);
                  DB_RecSetKeyIndex(rec, 0);
                }
                for (int round = 0; round < 24; round++) {
                  Rec* rec = recs[round % 2];
                  RecBuf* buf = at[round % 2];
                  DB_FltResetAll(rec);
                  const auto& f = filters[rng() % std::size(filters)];
                  if (f[0]) DB_FltSet(rec, kGroup, f[0]);
                  if (f[1]) DB_FltSet(rec, kAmount, f[1]);
                  DB_RecSetKeyIndex(rec, rng() % 2);
                  const char* starts[] = {"-", "+", "=>", "<="};
                  const char* s = starts[rng() % std::size(starts)];
                  const std::string from = No(static_cast<int>(rng() % kLines));
                  const i32 group = static_cast<i32>(rng() % 7);
                  std::memcpy(DB_RecBufData(buf), DB_RecBufData(Line(rec, from.c_str(), group, 0)),
                              static_cast<size_t>(td_->storedSize));
                  DB_Catch({DB_ERR_NOT_FOUND});
                  const char got = static_cast<char>(DB_RecFind(rec, buf, s));
                  trace += std::string("F") + s + (got ? NoOf(buf) : "-") + " ";
                  if (!got) continue;
                  for (int step = 0; step < 60; step++) {
                    const u32 what = rng() % 40;
                    if (what == 0) {
                      const std::string no = NoOf(buf) + "X" + std::to_string(step);
                      DB_TxnBegin();
                      DB_RecInsert(w_, Line(w_, no.c_str(), 2, 5), 0);
                      DB_TxnEnd(1);
                      inserted.push_back(no);
                    } else if (what == 1 || what == 2) {
                      // A line the scan has read ahead, or the one in hand.
                      const std::string no = what == 1 ? NoOf(buf) : No(rng() % kLines);
                      SetQty(no, 100 + step);
                      changed.push_back(no);
                    } else if (what == 3) {
                      trace += "C" + std::to_string(DB_RecCount(recs[1 - round % 2])) + " ";
                    } else if (what == 4) {
                      // The other handle moves through the same table object.
                      RecBuf* other = at[1 - round % 2];
                      trace +=
                          "o" + std::to_string(DB_RecNext(recs[1 - round % 2], other, 1)) + " ";
                    } else if (what == 5) {
                      // A lock of the table, committed.
                      DB_TxnBegin();
                      DB_RecLockTable(w_, 2);
                      DB_TxnEnd(1);
                    } else if (what == 6) {
                      // A write rolled back: of this table or of another (the
                      // Object table).
                      DB_TxnBegin();
                      if (step % 2) {
                        DB_RecInsert(w_, Line(w_, (No(step) + "R").c_str(), 1, 1), 0);
                      } else {
                        Rec* objects = DB_RecOpenObjectTable();
                        DB_RecPermitAll(objects);
                        RecBuf* row = DB_RecBufAlloc(objects);
                        ObjRec key;
                        DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, 50500 + step, nullptr);
                        std::memcpy(DB_RecBufData(row), &key, sizeof key);
                        DB_RecInsert(objects, row, DB_WR_PLAIN_NORIGHTS);
                        DB_RecClose(objects);
                      }
                      DB_TxnEnd(0);
                    } else if (what == 7) {
                      // A read of another table.
                      ObjRec key;
                      DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, td_->obj.id, nullptr);
                      trace += "r" + std::to_string(NC_ReadObjectRow(&key, 0)) + " ";
                    }
                    i32 steps = 1;
                    if (rng() % 8 == 0) steps = static_cast<i32>(rng() % 6) - 3;
                    if (steps == 0) steps = 2;
                    const i32 made = DB_RecNext(rec, buf, steps);
                    trace += std::to_string(made) + ":" + NoOf(buf) + "/" +
                             std::to_string(Qty(buf)) + " ";
                    if (made == 0 && steps != 0) break;
                  }
                  trace += "\n";
                }
                for (const std::string& no : changed) SetQty(no, 0);
                DB_TxnBegin();
                for (const std::string& no : inserted)
                  DB_RecDelete(w_, Line(w_, no.c_str(), 0, 0), 0);
                DB_TxnEnd(1);
              }),
              0u);
    return trace;
  }

  Rec* a_ = nullptr;  // the scans
  Rec* b_ = nullptr;
  Rec* w_ = nullptr;  // the writes
  u32 was_ = 1, askWas_ = 1, topWas_ = 255;
  std::unique_ptr<servertest::ServerProcess> server_;
};

// The oracle: every way of reading gives the answers of single steps, with
// writes, locks, rollbacks, counts and other reads between the steps.
// Through the server, batches of 16 and of 4 are asked for ahead.
TEST_P(ReadAheadTest, ScansAnswerAsSingleStepsDoWithWritesAndOtherReadsBetween) {
  struct Mode {
    u32 readAhead, askAhead, top;
  };
  const Mode modes[] = {{1, 0, 255}, {1, 1, 255}, {1, 1, 16}, {1, 1, 4}};
  for (u32 seed : {7u, 29u, 4711u}) {
    SCOPED_TRACE(seed);
    NC_SetReadAhead(0);
    const std::string single = Walk(seed);
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::to_string(m.askAhead) + "/" + std::to_string(m.top));
      NC_SetReadAhead(m.readAhead);
      NC_SetAskAhead(m.askAhead);
      NC_SetBatchTop(m.top);
      PacketCounter counter(session_.buffer());
      EXPECT_EQ(Walk(seed), single);
      const bool asks = m.askAhead && m.top < 255 && GetParam() == Via::Server;
      EXPECT_EQ(counter.ahead > 0, asks) << counter.ahead;
    }
    NC_SetBatchTop(255);
    // The undoing left the lines as they were.
    EXPECT_EQ(Raised([&] { EXPECT_EQ(DB_RecCount(w_), static_cast<u32>(kLines)); }), 0u);
  }
}

TEST_P(ReadAheadTest, AScanAsksForGrowingBatchesAndSeesItsOwnWrites) {
  RecBuf* b = Line(a_, "", 0, 0);
  const bool server = GetParam() == Via::Server;
  struct Case {
    u32 readAhead, top;
    u32 least, most;  // packets the whole scan takes
    u32 ahead;        // of them sent ahead through the server
  };
  const Case cases[] = {
      {0, 255, kLines + 1, kLines + 1, 0},
      {1, 255, 4, 8, 0},
      // 1 + 4 + 9 x 16 + the end: each batch of 16 asked for ahead.
      {1, 16, 11, 14, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.readAhead) + "/" + std::to_string(c.top));
    NC_SetReadAhead(c.readAhead);
    NC_SetBatchTop(c.top);
    PacketCounter counter(session_.buffer());
    int lines = 0;
    ASSERT_EQ(Raised([&] {
                ASSERT_EQ(DB_RecFind(a_, b, "-"), '-');
                for (lines = 1; DB_RecNext(a_, b, 1) == 1; lines++) {
                  EXPECT_EQ(NoOf(b), No(lines));
                }
              }),
              0u);
    EXPECT_EQ(lines, kLines);
    EXPECT_GE(counter.packets, c.least);
    EXPECT_LE(counter.packets, c.most);
    EXPECT_GE(counter.ahead, server ? c.ahead : 0u);
    EXPECT_LE(counter.ahead, server ? c.most : 0u);
    EXPECT_FALSE(Outstanding());
  }
  NC_SetBatchTop(255);

  // Two lines in, the fourth changes: the scan shows the new value.
  ASSERT_EQ(Raised([&] {
              ASSERT_EQ(DB_RecFind(a_, b, "-"), '-');
              ASSERT_EQ(DB_RecNext(a_, b, 1), 1);
              SetQty(No(3), 77);
              ASSERT_EQ(DB_RecNext(a_, b, 1), 1);
              EXPECT_EQ(Qty(b), 0);
              ASSERT_EQ(DB_RecNext(a_, b, 1), 1);
              EXPECT_EQ(NoOf(b), No(3));
              EXPECT_EQ(Qty(b), 77);
            }),
            0u);
  SetQty(No(3), 0);
}

// A request of every other kind while a batch is out ahead takes its reply
// and throws it away first: the connection goes on, and the scan shows
// what the request did (the write's new value, nothing of the rollback).
TEST_P(ReadAheadTest, EveryOtherRequestTakesTheBatchOutAheadFirst) {
  if (GetParam() == Via::Local) GTEST_SKIP() << "dbm.so answers at once";
  NC_SetBatchTop(16);
  RecBuf* b = Line(a_, "", 0, 0);
  RecBuf* other = Line(b_, "", 0, 0);
  struct Case {
    const char* what;
    std::function<void()> request;
    i32 qty;  // of line 40, where the scan goes on
  };
  const Case cases[] = {
      {"a write of the line ahead", [&] { SetQty(No(40), 5); }, 5},
      {"a write rolled back",
       [&] {
         DB_TxnBegin();
         DB_RecDelete(w_, Line(w_, No(40).c_str(), 0, 0), 0);
         DB_TxnEnd(0);
       },
       5},
      {"a lock",
       [&] {
         DB_TxnBegin();
         DB_RecLockTable(w_, 2);
         DB_TxnEnd(1);
       },
       5},
      {"another handle's scan", [&] { ASSERT_EQ(DB_RecFind(b_, other, "-"), '-'); }, 5},
      {"a count", [&] { EXPECT_EQ(DB_RecCount(b_), static_cast<u32>(kLines)); }, 5},
      {"another table's read",
       [&] {
         ObjRec key;
         DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, td_->obj.id, nullptr);
         EXPECT_EQ(NC_ReadObjectRow(&key, 0), 1u);
       },
       5},
      {"a write of another value", [&] { SetQty(No(40), 0); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Raised([&] {
                ASSERT_EQ(DB_RecFind(a_, b, "-"), '-');
                int at = 0;
                while (!Outstanding() && at < 30) {
                  ASSERT_EQ(DB_RecNext(a_, b, 1), 1);
                  at++;
                }
                ASSERT_TRUE(Outstanding());
                c.request();
                EXPECT_FALSE(Outstanding());
                for (at++; DB_RecNext(a_, b, 1) == 1; at++) {
                  ASSERT_EQ(NoOf(b), No(at));
                  if (at == 40) {
                    EXPECT_EQ(Qty(b), c.qty);
                  }
                }
                EXPECT_EQ(at, kLines);
              }),
              0u);
  }
}

// A server that goes while a batch is out ahead: the scan fails with the
// error it gets without asking ahead, and nothing waits.
TEST_P(ReadAheadTest, AServerGoneWhileABatchIsOutAheadGivesTodaysError) {
  if (GetParam() == Via::Local) GTEST_SKIP() << "dbm.so answers at once";
  NC_SetBatchTop(16);
  RecBuf* b = Line(a_, "", 0, 0);
  ErrorCode codes[2] = {};
  for (u32 ask : {1u, 0u}) {
    SCOPED_TRACE(ask);
    NC_SetAskAhead(ask);
    if (ask == 0) {
      // A new server on the same file, and the session to it.
      session_.close();
      const std::string name = StartServer();
      ASSERT_FALSE(name.empty()) << server_->failure();
      ASSERT_EQ(Raised([&] { session_.open(name.c_str()); }), 0u);
      ASSERT_EQ(Raised([&] { OpenDatabase(""); }), 0u);
      session_.buffer().databaseOpen = 1;
    }
    int at = 0;
    ASSERT_EQ(Raised([&] {
                ASSERT_EQ(DB_RecFind(a_, b, "-"), '-');
                while (at < 30 && DB_RecNext(a_, b, 1) == 1) at++;
              }),
              0u);
    EXPECT_EQ(Outstanding(), ask == 1);
    server_->stop();
    codes[ask] = Raised([&] {
      while (DB_RecNext(a_, b, 1) == 1) at++;
    });
    EXPECT_NE(codes[ask], 0u);
    EXPECT_LT(at, kLines);
  }
  EXPECT_EQ(codes[1], codes[0]);
}

// The change stamp that proves a sorted result's kept records unchanged: the
// same while only reads, counts and rolled-back writes come, another after
// every commit (seen through every handle of the table), none to give under
// the table's lock or for what is no remote table.
TEST_P(ReadAheadTest, TheChangeStampMovesWithEachCommitAndWithNothingElse) {
  RecBuf* b = Line(a_, "", 0, 0);
  u32 first = 0, now = 0, other = 0;
  ASSERT_EQ(Raised([&] {
              ASSERT_EQ(NC_TableChangeStamp(a_, &first), 1u);
              ASSERT_EQ(DB_RecFind(a_, b, "-"), '-');
              while (DB_RecNext(a_, b, 1) == 1) {
              }
              EXPECT_EQ(DB_RecCount(b_), static_cast<u32>(kLines));
              DB_TxnBegin();
              DB_RecDelete(w_, Line(w_, No(5).c_str(), 0, 0), 0);
              DB_TxnEnd(0);
              EXPECT_EQ(NC_TableChangeStamp(a_, &now), 1u);
              EXPECT_EQ(now, first);

              SetQty(No(5), 9);
              EXPECT_EQ(NC_TableChangeStamp(a_, &now), 1u);
              EXPECT_NE(now, first);
              EXPECT_EQ(NC_TableChangeStamp(b_, &other), 1u);
              EXPECT_EQ(other, now);

              DB_TxnBegin();
              DB_RecLockTable(w_, 2);
              EXPECT_EQ(NC_TableChangeStamp(a_, &other), 0u);
              DB_TxnEnd(1);
              SetQty(No(5), 0);
            }),
            0u);
  EXPECT_EQ(NC_TableChangeStamp(nullptr, &now), 0u);
}

TEST_P(ReadAheadTest, ALookupOfTheWholePrimaryKeyNeedsNoRequestForItsEnd) {
  RecBuf* b = Line(a_, "", 0, 0);
  struct Case {
    const char* filter;
    u32 key;
    i32 made;     // by the NEXT
    u32 packets;  // for the FIND and the NEXT
  };
  const Case cases[] = {
      {"N042", 0, 0, 1},       // the whole key fixed: the NEXT answers at once
      {"N042", 1, 0, 1},       // in any key's order
      {"N042|N043", 0, 1, 2},  // two values: the engine is asked
      {"N042*", 0, 0, 2},      // a pattern: the engine is asked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    DB_FltResetAll(a_);
    DB_RecSetKeyIndex(a_, c.key);
    ASSERT_EQ(Raised([&] { DB_FltSet(a_, kNo, c.filter); }), 0u);
    PacketCounter counter(session_.buffer());
    ASSERT_EQ(Raised([&] {
                ASSERT_EQ(DB_RecFind(a_, b, "-"), '-');
                EXPECT_EQ(NoOf(b), "N042");
                EXPECT_EQ(DB_RecNext(a_, b, 1), c.made);
              }),
              0u);
    EXPECT_EQ(counter.packets, c.packets);
  }
  DB_FltResetAll(a_);
}

INSTANTIATE_TEST_SUITE_P(Via, ReadAheadTest, ::testing::Values(Via::Local, Via::Server),
                         [](const ::testing::TestParamInfo<Via>& i) {
                           return i.param == Via::Local ? "Local" : "Server";
                         });

}  // namespace
}  // namespace engtest
