// nc_request_test.cpp: the request buffer against a fake exchange that keeps
// every packet sent and writes a scripted reply: flushes and the kept tail,
// lock pairs, the reply checks, the error mapping and the header words.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "db/db_err.h"
#include "db/objcache.h"
#include "db/recbuf.h"
#include "db/td_template.h"
#include "db/tests/db_fixture.h"
#include "db/zerorun.h"
#include "nc/nc_request.h"
#include "rt/byteorder.h"
#include "rt/osl_raw.h"
#include "support/nc_scripted.h"

namespace {

using namespace rt;
using nctest::Bytes;
using nctest::Words;
using nctest::operator+;

// A request of n bytes (a multiple of 4): opcode `op`, then bytes counting up.
Bytes Request(u8 op, u32 n) {
  Bytes b(n);
  for (u32 i = 0; i < n; i++) b[i] = static_cast<u8>(i * 7 + op);
  b[0] = op;
  return b;
}

constexpr i32 kOwnLength = INT32_MIN;
constexpr u8 kGarbage = 0xEE;

// One scripted answer of the engine.
struct Reply {
  ErrorCode status = 0;
  Bytes body;
  i32 length = kOwnLength;  // the header's length, else 26 + body
  ErrorCode fail = 0;       // the exchange's own result
};
Reply Data(Bytes body) { return {0, std::move(body), kOwnLength, 0}; }
Reply Error(ErrorCode status, Bytes body = {}) { return {status, std::move(body), kOwnLength, 0}; }
Reply Length(i32 length, Bytes body = {}) { return {0, std::move(body), length, 0}; }
Reply Failure(ErrorCode fail) { return {0, {}, kOwnLength, fail}; }

struct FakeEngine {
  std::vector<Bytes> sent;  // every packet as it was handed over
  std::deque<Reply> replies;
  void (*during)() = nullptr;  // runs inside the exchange (a callback)
  bool aheadOut = false;       // a packet sent ahead waits for its reply to be taken
  ErrorCode aheadFail = 0;     // the result of the next send ahead
};

ErrorCode WriteReply(FakeEngine* f, u8* packet);

ErrorCode FakeExchange(void* context, u8* packet) {
  auto* f = static_cast<FakeEngine*>(context);
  f->aheadOut = false;  // the channel throws the reply out ahead away first
  const u32 length = RT_LoadLE16(packet) + 2u;
  f->sent.emplace_back(packet, packet + length);
  if (f->during) f->during();
  return WriteReply(f, packet);
}

// A packet sent ahead is kept like any other; its reply is written when it
// is taken.
ErrorCode FakeSendAhead(void* context, u8* packet) {
  auto* f = static_cast<FakeEngine*>(context);
  f->sent.emplace_back(packet, packet + RT_LoadLE16(packet) + 2u);
  f->aheadOut = f->aheadFail == 0;
  return f->aheadFail;
}
ErrorCode FakeTakeAhead(void* context, u8* packet, u32* taken) {
  auto* f = static_cast<FakeEngine*>(context);
  *taken = f->aheadOut ? 1 : 0;
  if (!f->aheadOut) return 0;
  f->aheadOut = false;
  return WriteReply(f, packet);
}

ErrorCode WriteReply(FakeEngine* f, u8* packet) {
  Reply r;
  if (!f->replies.empty()) {
    r = f->replies.front();
    f->replies.pop_front();
  }
  if (r.fail) return r.fail;
  RT_StoreLE32(packet + NC_HDR_STATUS, r.status);
  // What follows the reply is not cleared: a read beyond it finds garbage.
  std::memset(packet + NC_HDR_BODY, kGarbage, NC_BODY_SIZE);
  if (!r.body.empty()) std::memcpy(packet + NC_HDR_BODY, r.body.data(), r.body.size());
  const i32 n =
      r.length != kOwnLength ? r.length : static_cast<i32>(NC_HDR_BODY - 2 + r.body.size());
  RT_StoreLE16(packet, static_cast<u16>(n));
  return 0;
}

Bytes BodyOf(const Bytes& packet) { return Bytes(packet.begin() + NC_HDR_BODY, packet.end()); }

// The table the error replies name: "Parts", primary key (No., Line).
constexpr i32 kParts = 50200;
constexpr u32 kStorage = 7;
constexpr u32 kNo = 1, kLine = 2, kText = 3;

struct FakeTable {
  TableObj head;
  const TD* td;
};
const TD* FakeGetTD(TableObj* t) { return reinterpret_cast<FakeTable*>(t)->td; }
const TableOps kFakeOps = [] {
  TableOps ops{};
  ops.GetTD = FakeGetTD;
  return ops;
}();

// The record of a record-reference argument as "rec<No.>/<Line>", so that a
// test sees what was unpacked and converted; every other argument as the
// record runtime's tests show it.
void ShowRecord(char* out, u32 size, TypeCode type, const ErrArg* a) {
  if (type != DB_TYPE_RECREF) return dbtest::showArgument(out, size, type, a);
  const auto* ref = static_cast<const DbRecRef*>(a->ptr);
  const u8* rec = static_cast<const u8*>(ref->record);
  const char* no = reinterpret_cast<const char*>(rec + DB_TDField(ref->td, kNo, 0)->offset + 1);
  const i32 line = RT_LoadLEI32(rec + DB_TDField(ref->td, kLine, 0)->offset);
  std::snprintf(out, size, "rec%s/%d", no, line);
}

class NcRequestTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    rttest::ChangeServices([](RtServices& s) { s.formatValue = ShowRecord; });
    ASSERT_EQ(NC_InitBuffer(buf), 0u);
    buf.connected = 1;
    buf.exchange = FakeExchange;
    buf.exchangeContext = &engine;
    NC_SetBuffer(&buf);
  }
  void TearDown() override {
    NC_FreeBuffer(buf);
    EXPECT_EQ(NC_Buffer(), nullptr);
    DbTest::TearDown();
  }

  u8* body() { return buf.buffer + NC_HDR_BODY; }
  u32 written() { return static_cast<u32>(buf.write - body()); }

  // Queues a complete request.
  void Queue(const Bytes& request) {
    NC_PutBytes(request.data(), static_cast<u32>(request.size()));
    NC_EndRequest();
  }
  // Sends the complete requests with this reply scripted.
  void Send(Reply r, u32 quiet = 0) {
    engine.replies.push_back(std::move(r));
    NC_SendRequest(quiet);
  }

  // Puts table "Parts" into the object cache as open table data stored under
  // `storage` (0: under none, so only its object can tell the number).
  ObjCacheEntry* OpenParts(u32 storage, MsgHandler handler = nullptr) {
    td = DB_TDBuild(
        kParts, nullptr,
        {TDName("Parts"), TDField(kNo, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
         TDInt(DB_PROP_LENGTH, 10), TDField(kLine, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Line"),
         TDField(kText, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Text"), TDInt(DB_PROP_LENGTH, 20),
         TDFields(DB_PROP_KEYFIELDS, {kNo, kLine}), TDCompile()});
    auto* t = static_cast<FakeTable*>(MEM_AllocZero(sizeof(FakeTable)));
    t->head.ops = &kFakeOps;
    t->td = td;
    if (handler) MEM_SetHandler(t, handler);
    ObjRec key;
    DB_ObjKeyInit(&key, DB_OBJTYPE_TABLEDATA, kParts, "SAMPLE");
    std::strcpy(key.name, "Parts");
    key.storageNumber = static_cast<i32>(storage);
    return DB_ObjCachePut(&key, t);
  }
  // A record of "Parts" in stored form, packed; keyOnly: the primary key only.
  Bytes PackedParts(const char* no, i32 line, const char* text, bool keyOnly) {
    Bytes rec(static_cast<size_t>(td->storedSize), 0);
    u8 work[DB_VALUE_WORK];
    const void* code = no;
    u32 size = static_cast<u32>(std::strlen(no) + 1);
    EXPECT_EQ(DB_ValTextCode(&code, work, TYP_TEXT, TYP_CODE, &size), 1u);
    std::memcpy(rec.data() + DB_TDField(td, kNo, 0)->offset, code, size);
    RT_StoreLE32(rec.data() + DB_TDField(td, kLine, 0)->offset, static_cast<u32>(line));
    std::strcpy(reinterpret_cast<char*>(rec.data() + DB_TDField(td, kText, 0)->offset), text);
    DB_TDConvertRecord(td, rec.data(), 1, 0);
    if (keyOnly) rec.resize(static_cast<size_t>(td->pkLength));
    Bytes packed(DB_ZeroRunPackBound(static_cast<u32>(rec.size())));
    const u32 n = DB_ZeroRunPack(rec, packed);
    packed.resize(n);
    return packed;
  }

  NcRequestBuffer buf;
  FakeEngine engine;
  TD* td = nullptr;
};

// ---- the buffer and the packet ---------------------------------------------------------

TEST_F(NcRequestTest, NewBufferIsZeroAndRefusedPagesAreReported) {
  for (u32 i = 0; i < NC_BUFFER_SIZE; i++) ASSERT_EQ(buf.buffer[i], 0) << i;
  EXPECT_EQ(buf.write, body());
  EXPECT_EQ(buf.mark, body());
  EXPECT_EQ(buf.read, body());
  EXPECT_EQ(buf.readEnd, body());

  NcRequestBuffer other;
  OSL_RawPageFailAfter(0);
  EXPECT_EQ(NC_InitBuffer(other), OSL_ERR_OUT_OF_MEMORY);
  OSL_RawPageFailAfter(-1);
  EXPECT_EQ(other.buffer, nullptr);
}

TEST_F(NcRequestTest, SendsCompleteRequestsWithTheirHeaderAndKeepsTheContexts) {
  RT_StoreLE32(buf.buffer + NC_HDR_SESSION, 0x51);
  const Bytes a = Request(0x0B, 20);
  Queue(a);
  // A reply sets the server's context words; they travel back with the next
  // packet, while status and length are the packet's own.
  Send(Data(Words({5})));
  EXPECT_EQ(NC_ReadWord(), 5u);
  RT_StoreLE32(buf.buffer + NC_HDR_SERVER_CTX, 0x20);
  RT_StoreLE32(buf.buffer + NC_HDR_REQUEST_CTX, 0x24);
  Queue(a);
  Send({});

  ASSERT_EQ(engine.sent.size(), 2u);
  const Bytes& p = engine.sent[1];
  EXPECT_EQ(RT_LoadLE16(p.data()), NC_HDR_BODY - 2 + 20);
  EXPECT_EQ(RT_LoadLE32(p.data() + NC_HDR_STATUS), 0u);
  EXPECT_EQ(RT_LoadLE32(p.data() + NC_HDR_SESSION), 0x51u);
  EXPECT_EQ(RT_LoadLE32(p.data() + NC_HDR_SERVER_CTX), 0x20u);
  EXPECT_EQ(RT_LoadLE32(p.data() + NC_HDR_REQUEST_CTX), 0x24u);
  EXPECT_EQ(BodyOf(p), a);
  EXPECT_EQ(written(), 0u);
}

TEST_F(NcRequestTest, PieceWithoutRoomSendsTheQueueFirst) {
  // 100 bytes free, a stub needs 268: the queued request goes first and the
  // new one starts at body start.
  const Bytes queued = Request(0x05, NC_BODY_SIZE - 100);
  Queue(queued);
  const Bytes mine = Request(0x0B, 268);
  NC_BeginRequest(0, static_cast<u32>(mine.size()));
  ASSERT_EQ(engine.sent.size(), 1u);
  EXPECT_EQ(BodyOf(engine.sent[0]), queued);
  EXPECT_EQ(written(), 0u);
  Queue(mine);
  Send({});
  ASSERT_EQ(engine.sent.size(), 2u);
  EXPECT_EQ(BodyOf(engine.sent[1]), mine);
}

TEST_F(NcRequestTest, HalfBuiltRequestSurvivesAFlushAndIsCompletedAtBodyStart) {
  const Bytes queued = Request(0x05, 8000);
  Queue(queued);
  const Bytes first = Request(0x02, 100), second = Request(0x0B, 200);
  NC_PutBytes(first.data(), 100);   // fits beside the queue
  NC_PutBytes(second.data(), 200);  // does not: the queue goes, the tail stays
  ASSERT_EQ(engine.sent.size(), 1u);
  EXPECT_EQ(BodyOf(engine.sent[0]), queued);
  EXPECT_EQ(buf.mark, body());
  EXPECT_EQ(written(), 300u);
  NC_EndRequest();
  Send({});
  ASSERT_EQ(engine.sent.size(), 2u);
  EXPECT_EQ(BodyOf(engine.sent[1]), first + second);
}

TEST_F(NcRequestTest, PaddedPieceTakesWholeWords) {
  const u8 name[5] = {'A', 'B', 'C', 'D', 'E'};
  NC_PutPadded(name, 5);
  EXPECT_EQ(written(), 8u);
  EXPECT_EQ(std::memcmp(body(), name, 5), 0);
}

TEST_F(NcRequestTest, PieceThatCanNeverFitIsRefusedWithoutSending) {
  // Alone, or beside a half-built request with nothing complete to send:
  // either way waiting for room would never end.
  EXPECT_EQ(rttest::raisedBy([&] { NC_BeginRequest(0, NC_BODY_SIZE + 4); }),
            NC_ERR_REQUEST_TOO_LARGE);
  const Bytes tail = Request(0x02, 8000);
  NC_PutBytes(tail.data(), 8000);
  EXPECT_EQ(rttest::raisedBy([&] { NC_PutBytes(tail.data(), 300); }), NC_ERR_REQUEST_TOO_LARGE);
  EXPECT_TRUE(engine.sent.empty());
}

TEST_F(NcRequestTest, LockPairsGoToTheirTablesOldestFirstBeforeTheData) {
  // Two queued locks of two tables, then a FIND that waits.
  NcPendingTable first, second;
  const Bytes lock1 = Request(0x00, 12), lock2 = Request(0x00, 16), find = Request(0x0B, 24);
  Queue(lock1);
  NC_AddPendingTable(&first);
  Queue(lock2);
  NC_AddPendingTable(&second);
  Queue(find);
  Send(Data(Words({0, 111, 0, 222, 0x4142})));
  ASSERT_EQ(engine.sent.size(), 1u);
  EXPECT_EQ(BodyOf(engine.sent[0]), lock1 + lock2 + find);
  EXPECT_EQ(first.lockReply, 111u);
  EXPECT_EQ(second.lockReply, 222u);
  EXPECT_EQ(first.next, nullptr);
  EXPECT_EQ(buf.pending, nullptr);
  EXPECT_EQ(NC_ReadWord(), 0x4142u);
  EXPECT_EQ(NC_ReplyLeft(), 0u);
}

TEST_F(NcRequestTest, TableContextChangeSendsWhatWasQueuedUnderTheOldOne) {
  NC_SetTableContext(0);
  EXPECT_TRUE(engine.sent.empty());  // the same context, nothing queued
  Queue(Request(0x05, 8));
  NC_SetTableContext(9);
  ASSERT_EQ(engine.sent.size(), 1u);
  EXPECT_EQ(RT_LoadLE32(engine.sent[0].data() + NC_HDR_TABLE_CTX), 0u);
  Queue(Request(0x05, 8));
  Send({});
  EXPECT_EQ(RT_LoadLE32(engine.sent[1].data() + NC_HDR_TABLE_CTX), 9u);
}

TEST_F(NcRequestTest, ReplyLeftUnreadFailsTheNextStub) {
  Queue(Request(0x1A, 8));
  Send(Data(Words({3, 4})));
  EXPECT_EQ(NC_ReadWord(), 3u);
  EXPECT_EQ(rttest::raisedBy([] { NC_BeginRequest(0, 8); }), NC_ERR_REPLY_LEFT);
  EXPECT_EQ(NC_ReadWord(), 4u);
  EXPECT_EQ(rttest::raisedBy([] { NC_BeginRequest(0, 8); }), 0u);
}

// ---- reply checks ------------------------------------------------------------------------

TEST_F(NcRequestTest, ReplyLengthsOutsideTheBufferAreRefused) {
  const i32 lengths[] = {-4, 0, NC_HDR_BODY - 3, static_cast<i32>(NC_BUFFER_SIZE) - 1, 30000};
  for (i32 length : lengths) {
    SCOPED_TRACE(length);
    buf.connected = 1;
    Queue(Request(0x1A, 8));
    EXPECT_EQ(rttest::raisedBy([&] { Send(Length(length)); }), NC_ERR_BAD_REPLY);
    EXPECT_EQ(buf.connected, 0u);
    EXPECT_EQ(NC_ReplyLeft(), 0u);
    buf.connected = 1;
    Queue(Request(0x1A, 8));
    EXPECT_EQ(rttest::raisedBy([&] { Send(Length(length), 1); }), 0u);  // quiet
    EXPECT_EQ(buf.connected, 0u);
  }
  // The largest reply that fits is read to its end.
  buf.connected = 1;
  Queue(Request(0x1A, 8));
  Send(Data(Bytes(NC_BODY_SIZE, 0xAB)));
  EXPECT_EQ(NC_ReplyLeft(), NC_BODY_SIZE);
}

TEST_F(NcRequestTest, ReadsBeyondTheReplyAreRefused) {
  struct Case {
    const char* name;
    Bytes reply;
    void (*read)();
  };
  const Case cases[] = {
      {"word of none", {}, [] { NC_ReadWord(); }},
      {"word of three bytes", Bytes(3, 1), [] { NC_ReadWord(); }},
      {"bytes beyond", Bytes(8, 1),
       [] {
         u8 out[12];
         NC_ReadBytes(out, 9);
       }},
      {"bytes whose padding is missing", Bytes(6, 1),
       [] {
         u8 out[8];
         NC_ReadBytes(out, 5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue(Request(0x1A, 8));
    Send(Length(static_cast<i32>(NC_HDR_BODY - 2 + c.reply.size()), c.reply));
    EXPECT_EQ(rttest::raisedBy(c.read), NC_ERR_BAD_REPLY);
    EXPECT_EQ(NC_ReplyLeft(), 0u);  // the rest is not read either
  }
}

TEST_F(NcRequestTest, FlushRepliesHoldTheLockPairsAndNothingElse) {
  NcPendingTable t;
  struct Case {
    const char* name;
    Bytes reply;
    ErrorCode raised;
  };
  const Case cases[] = {
      {"pair", Words({0, 77}), 0},
      {"short pair", Words({0}), NC_ERR_BAD_REPLY},
      {"pair and more", Words({0, 77, 5}), NC_ERR_BAD_REPLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buf.connected = 1;
    t.lockReply = 0;
    engine.replies.push_back(Data(c.reply));
    Queue(Request(0x00, 8000));
    NC_AddPendingTable(&t);
    const Bytes tail = Request(0x02, 100), rest = Request(0x0B, 300);
    NC_PutBytes(tail.data(), 100);
    // Room for the rest means sending the lock, whose reply is the pair.
    EXPECT_EQ(rttest::raisedBy([&] { NC_PutBytes(rest.data(), 300); }), c.raised);
    if (c.raised) {
      EXPECT_EQ(written(), 0u);  // the half-built request is gone with the packet
      EXPECT_EQ(buf.connected, 0u);
    } else {
      EXPECT_EQ(t.lockReply, 77u);
      EXPECT_EQ(Bytes(body(), body() + 400), tail + rest);
    }
    buf.write = buf.mark = body();
  }
}

// A request whose reply carries nothing may wait in the buffer for the next
// packet; the flush sends what nothing carried, and only that.
TEST_F(NcRequestTest, AFlushSendsTheQueuedRequestsOnly) {
  NC_FlushRequests();  // nothing queued: nothing goes
  EXPECT_TRUE(engine.sent.empty());
  const Bytes queued = Request(0x1F, 140), next = Request(0x0B, 40);
  Queue(queued);
  Queue(next);
  Send(Data({}));
  ASSERT_EQ(engine.sent.size(), 1u);  // the queued request went with the next one
  EXPECT_EQ(Bytes(engine.sent[0].begin() + NC_HDR_BODY, engine.sent[0].end()), queued + next);
  NC_FlushRequests();
  EXPECT_EQ(engine.sent.size(), 1u);

  Queue(queued);
  engine.replies.push_back(Data({}));
  NC_FlushRequests();
  ASSERT_EQ(engine.sent.size(), 2u);
  EXPECT_EQ(Bytes(engine.sent[1].begin() + NC_HDR_BODY, engine.sent[1].end()), queued);
  // A flush's reply holds nothing for a reader.
  Queue(queued);
  engine.replies.push_back(Data(Words({5})));
  EXPECT_EQ(rttest::raisedBy([] { NC_FlushRequests(); }), NC_ERR_BAD_REPLY);
  EXPECT_EQ(NC_ReplyLeft(), 0u);
}

// ---- channel failures --------------------------------------------------------------------

TEST_F(NcRequestTest, ChannelFailuresFollowTheTransportRule) {
  struct Case {
    ErrorCode fail;
    ErrorCode raised;
    const char* text;  // part of the message
  };
  const Case cases[] = {
      {0x1F403EA, NC_ERR_TRANSPORT, "system error 2"},         // module 0xF4, number 1002
      {NC_ERR_TRANSPORT, NC_ERR_TRANSPORT, "system error )"},  // below 1000: as it is
      {NC_ERR_SERVER_GONE, NC_ERR_SERVER_GONE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    buf.connected = 1;
    Queue(Request(0x05, 8));
    NcPendingTable t;
    NC_AddPendingTable(&t);
    Queue(Request(0x05, 8));  // a complete tail that the failure takes with it
    NC_PutBytes("abcd", 4);
    const dbtest::Raised r = dbtest::raise([&] { Send(Failure(c.fail)); });
    EXPECT_EQ(r.code, c.raised);
    EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    EXPECT_EQ(buf.connected, 0u);
    EXPECT_EQ(written(), 0u);
    EXPECT_EQ(buf.pending, nullptr);
    EXPECT_EQ(t.next, nullptr);
  }
  // Quiet: the failure returns; not connected: nothing is handed over.
  buf.connected = 1;
  engine.sent.clear();
  EXPECT_EQ(rttest::raisedBy([&] { Send(Failure(NC_ERR_SERVER_GONE), 1); }), 0u);
  EXPECT_EQ(buf.connected, 0u);
  EXPECT_EQ(rttest::raisedBy([&] { Send({}); }), NC_ERR_NOT_CONNECTED);
  EXPECT_EQ(engine.sent.size(), 1u);
}

FakeEngine* g_engine = nullptr;

TEST_F(NcRequestTest, SendingFromInsideAnExchangeIsRefused) {
  g_engine = &engine;
  engine.during = [] {
    EXPECT_EQ(NC_IsSending(), 1u);
    g_engine->during = nullptr;
    NC_SendRequest(0);
  };
  Queue(Request(0x0B, 8));
  EXPECT_EQ(rttest::raisedBy([&] { Send({}); }), NC_ERR_REENTERED);
  // The flag went with the error: the next send goes out.
  EXPECT_EQ(NC_IsSending(), 0u);
  Queue(Request(0x0B, 8));
  EXPECT_EQ(rttest::raisedBy([&] { Send({}); }), 0u);
  EXPECT_EQ(engine.sent.size(), 2u);
}

// ---- error replies -----------------------------------------------------------------------

Bytes TextEntry(const char* text) {
  Bytes e(NC_ERROR_TEXT_ENTRY, 0);
  e[0] = NC_ERRDATA_TEXT;
  std::strcpy(reinterpret_cast<char*>(e.data() + 4), text);
  return e;
}
Bytes TypedEntry(TypeCode type, u32 number, const Bytes& value) {
  Bytes e = Words(
      {NC_ERRDATA_TYPED | static_cast<u32>(type) << 16, number, static_cast<u32>(value.size())});
  e.insert(e.end(), value.begin(), value.end());
  e.resize((e.size() + 3) & ~size_t{3}, 0);
  return e;
}
Bytes Int(i32 v) { return Words({static_cast<u32>(v)}); }
constexpr ErrorCode kTooLong = 0x1130551;   // "%7 bytes, at most %8"
constexpr ErrorCode kCodeLong = 0x12D0005;  // "The code %2 is longer than ... (%1 ...)"

TEST_F(NcRequestTest, ErrorRepliesBecomeTheirErrors) {
  OpenParts(kStorage);
  char text[NC_ERROR_TEXT_SIZE] = "disk full";
  Bytes serverText = Words({0, kStorage, 0}) + Bytes(text, text + NC_ERROR_TEXT_SIZE);
  const Bytes record = PackedParts("A-1", 42, "bolt", false);
  const Bytes key = PackedParts("B-2", 7, "", true);
  auto image = [](const Bytes& packed) {
    Bytes b = Words({0, kStorage, static_cast<u32>(packed.size()) << 16}) + packed;
    b.resize((b.size() + 3) & ~size_t{3}, 0xFF);
    return b;
  };
  Bytes cut = image(record);
  RT_StoreLE32(cut.data() + 8, 0x1000u << 16);  // L beyond the reply
  Bytes junk = Words({0, kStorage, 8u << 16, 0x00000003, 0x00000000});

  struct Case {
    const char* name;
    ErrorCode status;
    Bytes body;
    ErrorCode raised;
    std::vector<std::string> shows;
  };
  const Case cases[] = {
      {"cannot open", NC_ERR_CANNOT_OPEN, {}, NC_ERR_CANNOT_OPEN, {}},
      {"server gone", NC_ERR_SERVER_GONE, Words({1, 2}), NC_ERR_SERVER_GONE, {}},
      {"right, known",
       NC_ERR_NO_READ_RIGHT,
       Words({0, kStorage}),
       NC_ERR_NO_READ_RIGHT,
       {"objrec0:50200:Parts"}},
      {"right, unknown", NC_ERR_NO_MODIFY_RIGHT, Words({0, 99}), NC_ERR_NO_MODIFY_RIGHT, {}},
      {"right, cut", NC_ERR_NO_INSERT_RIGHT, Words({0}), NC_ERR_NO_INSERT_RIGHT, {}},
      {"server text", NC_ERR_SERVER_TEXT, serverText, NC_ERR_SERVER_TEXT, {"td50200", "disk full"}},
      {"server text, cut",
       NC_ERR_SERVER_TEXT,
       Words({0, 99, 0}) + Bytes{'o', 'f', 'f'},
       NC_ERR_SERVER_TEXT,
       {"off"}},
      {"record",
       NC_ERR_NOT_FOUND,
       image(record),
       NC_ERR_NOT_FOUND,
       {"objrec0:50200:Parts", "recA-1/42"}},
      {"primary key", NC_ERR_EXISTS, image(key), NC_ERR_EXISTS, {"recB-2/7"}},
      {"record, unknown table", NC_ERR_CHANGED, Words({0, 99, 0}), NC_ERR_CHANGED, {}},
      {"image beyond the reply", NC_ERR_FIELD_VALUE, cut, NC_ERR_BAD_IMAGE, {}},
      {"image of another length", NC_ERR_NOT_FOUND, junk, NC_ERR_BAD_IMAGE, {}},
      {"image word missing", NC_ERR_NOT_FOUND, Words({0, kStorage}), NC_ERR_BAD_IMAGE, {}},
      {"typed",
       kTooLong,
       TypedEntry(TYP_INTEGER, 7, Int(300)) + TypedEntry(TYP_INTEGER, 8, Int(256)),
       kTooLong,
       {"300 bytes, at most 256"}},
      {"text entry",
       kCodeLong,
       TextEntry("ABC") + TypedEntry(TYP_INTEGER, 2, Int(9)),
       kCodeLong,
       {"code 9 ", "(ABC "}},
      {"text entry cut",
       kCodeLong,
       Bytes{NC_ERRDATA_TEXT, 0, 0, 0, 'X', 'Y', 'Z', 'W'},
       kCodeLong,
       {"(XYZW "}},
      {"unknown entry ends the walk",
       kTooLong,
       Words({0x33}) + TypedEntry(TYP_INTEGER, 7, Int(300)),
       kTooLong,
       {"The value is too long:  "}},
      {"typed value beyond the reply",
       kTooLong,
       TypedEntry(TYP_INTEGER, 8, Int(256)) +
           Words({NC_ERRDATA_TYPED | u32{TYP_INTEGER} << 16, 7, 400}),
       kTooLong,
       {"too long:  bytes, at most 256"}},
      {"addresses are not taken",
       kTooLong,
       TypedEntry(DB_TYPE_RECREF, 7, Bytes(16, 0x41)) + TypedEntry(TYP_INTEGER, 8, Int(256)),
       kTooLong,
       {"too long:  bytes, at most 256"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Queue(Request(0x0B, 8));
    const dbtest::Raised r = dbtest::raise([&] { Send(Error(c.status, c.body)); });
    EXPECT_EQ(r.code, c.raised);
    for (const std::string& s : c.shows) EXPECT_NE(r.text.find(s), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find(static_cast<char>(kGarbage)), std::string::npos) << r.text;
    EXPECT_EQ(NC_LastServerStatus(), c.status);
    // The buffer is reset and the connection stays.
    EXPECT_EQ(NC_ReplyLeft(), 0u);
    EXPECT_EQ(written(), 0u);
    EXPECT_EQ(buf.connected, 1u);
  }
}

TEST_F(NcRequestTest, ErrorRepliesKeepTwentyArguments) {
  // Arguments the text does not show come first; argument 7 comes after them.
  for (u32 before : {19u, 20u, 24u}) {
    SCOPED_TRACE(before);
    Bytes body;
    for (u32 i = 0; i < before; i++) body = body + TypedEntry(TYP_INTEGER, 100 + i, Int(1));
    body = body + TypedEntry(TYP_INTEGER, 7, Int(300));
    Queue(Request(0x0B, 8));
    const dbtest::Raised r = dbtest::raise([&] { Send(Error(kTooLong, body)); });
    EXPECT_EQ(r.code, kTooLong);
    EXPECT_EQ(r.text.find("300") != std::string::npos, before < NC_ERROR_ARGS_MAX) << r.text;
  }
}

TEST_F(NcRequestTest, TableChangedDropsTheTableFromTheCache) {
  OpenParts(kStorage);
  ASSERT_NE(DB_ObjCacheGet(DB_OBJTYPE_TABLEDATA, kParts, "SAMPLE"), nullptr);
  Queue(Request(0x0B, 8));
  const dbtest::Raised r = dbtest::raise([&] {
    Send(Error(NC_ERR_TABLE_CHANGED, Words({0, kStorage})));
  });
  EXPECT_EQ(r.code, NC_ERR_TABLE_CHANGED);
  EXPECT_NE(r.text.find("objrec0:50200:Parts"), std::string::npos) << r.text;
  EXPECT_EQ(DB_ObjCacheGet(DB_OBJTYPE_TABLEDATA, kParts, "SAMPLE"), nullptr);
}

uptr AnswersStorage9(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == DB_MSG_FIND_STORAGE && (flags & MEM_SEND_SELF) && arg == 9)
    return reinterpret_cast<uptr>(block);
  return MEM_DefaultHandler(block, msg, flags, arg);
}

TEST_F(NcRequestTest, TableOutsideTheCacheIsFoundByItsObject) {
  // Cached under no storage number: only the object knows it is stored as 9.
  OpenParts(0, AnswersStorage9);
  Queue(Request(0x0B, 8));
  const dbtest::Raised r = dbtest::raise([&] {
    Send(Error(NC_ERR_NO_DELETE_RIGHT, Words({0, 9})));
  });
  EXPECT_EQ(r.code, NC_ERR_NO_DELETE_RIGHT);
  EXPECT_NE(r.text.find("objrec0:50200:Parts"), std::string::npos) << r.text;
}

TEST_F(NcRequestTest, ForeignModulesQueueAWarningOnANetworkChannel) {
  struct Case {
    u32 network;
    ErrorCode status;
    bool warned;
  };
  const Case cases[] = {{1, kCodeLong, true}, {0, kCodeLong, false}, {1, kTooLong, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    buf.network = c.network;
    Queue(Request(0x0B, 8));
    rttest::shownMessages().clear();
    EXPECT_EQ(rttest::region(EXC_REPORT_SHOW, [&] { Send(Error(c.status)); }), 1);
    const auto& shown = rttest::shownMessages();
    ASSERT_EQ(shown.size(), c.warned ? 2u : 1u);
    if (c.warned) {
      EXPECT_EQ(shown[0].code, NC_ERR_FOREIGN_MODULE);
    }
    EXPECT_EQ(shown.back().code, c.status);
  }
}

TEST_F(NcRequestTest, SilentStatusUnwindsWithoutAMessage) {
  Queue(Request(0x0B, 8));
  rttest::shownMessages().clear();
  EXPECT_EQ(rttest::region(EXC_REPORT_SHOW,
                           [&] {
                             Send(Error(NC_ERR_SILENT, Words({1, 2, 3})));
                           }),
            1);
  EXPECT_TRUE(rttest::shownMessages().empty());
  EXPECT_EQ(ERR_LastCode(), 0u);
  EXPECT_EQ(NC_ReplyLeft(), 0u);
  // Quiet: any error reply just returns, the connection counted as lost.
  Queue(Request(0x0E, 4));
  EXPECT_EQ(rttest::raisedBy([&] { Send(Error(kTooLong, Words({1})), 1); }), 0u);
  EXPECT_EQ(buf.connected, 0u);
  EXPECT_EQ(NC_ReplyLeft(), 0u);
}

// ---- header words ----------------------------------------------------------------------------

TEST_F(NcRequestTest, ContextWordsNeedAnOpenDatabase) {
  EXPECT_EQ(rttest::raisedBy([] { NC_GetRequestContext(); }), NC_ERR_NO_DATABASE);
  EXPECT_EQ(rttest::raisedBy([] { NC_GetServerContext(); }), NC_ERR_NO_DATABASE);
  EXPECT_EQ(rttest::raisedBy([] { NC_SetContexts(1, 2); }), NC_ERR_NO_DATABASE);
  buf.databaseOpen = 1;
  NC_SetContexts(0x24, 0x20);
  EXPECT_EQ(NC_GetRequestContext(), 0x24u);
  EXPECT_EQ(NC_GetServerContext(), 0x20u);
  NC_ClearRequestContext();
  EXPECT_EQ(NC_GetRequestContext(), 0u);
  EXPECT_EQ(NC_GetServerContext(), 0x20u);
  NC_SetBuffer(nullptr);
  EXPECT_EQ(rttest::raisedBy([] { NC_GetRequestContext(); }), NC_ERR_NO_DATABASE);
  NC_ClearRequestContext();  // nothing to clear
  EXPECT_EQ(rttest::raisedBy([] { NC_SendRequest(0); }), NC_ERR_NOT_CONNECTED);
  NC_SetBuffer(&buf);
}

// A packet sent ahead: the buffer is empty at once; its reply is read only
// with its own token, only while no other packet went since and the buffer
// holds nothing else; an error reply or a failed send surfaces when it is
// taken, as from a send.
TEST_F(NcRequestTest, APacketSentAheadIsTakenWithItsTokenOnly) {
  EXPECT_EQ(NC_CanSendAhead(), 0u);  // the exchange alone cannot
  buf.sendAhead = FakeSendAhead;
  buf.takeAhead = FakeTakeAhead;
  buf.aheadContext = &engine;
  EXPECT_EQ(NC_CanSendAhead(), 1u);

  Queue(Request(0x0B, 8));
  const u32 token = NC_SendAhead();
  EXPECT_NE(token, 0u);
  EXPECT_EQ(written(), 0u);
  EXPECT_EQ(NC_ReplyLeft(), 0u);
  ASSERT_EQ(engine.sent.size(), 1u);
  EXPECT_EQ(BodyOf(engine.sent[0]), Request(0x0B, 8));
  EXPECT_EQ(NC_CanSendAhead(), 1u);
  engine.replies.push_back(Data(Words({5, 6})));
  EXPECT_EQ(NC_TakeAhead(token + 1), 0u);
  EXPECT_EQ(NC_ReplyLeft(), 0u);
  EXPECT_EQ(NC_TakeAhead(token), 1u);
  EXPECT_EQ(NC_ReadWord(), 5u);
  EXPECT_EQ(NC_ReadWord(), 6u);
  EXPECT_EQ(NC_TakeAhead(token), 0u);

  // Another exchange between: the reply is gone, and so is the token.
  Queue(Request(0x0B, 8));
  const u32 second = NC_SendAhead();
  EXPECT_NE(second, token);
  Queue(Request(0x05, 4));
  Send(Data(Words({9})));
  EXPECT_EQ(NC_ReadWord(), 9u);
  EXPECT_EQ(NC_TakeAhead(second), 0u);

  // A request being built: the reply stays for the next exchange to throw away.
  Queue(Request(0x0B, 8));
  const u32 third = NC_SendAhead();
  Queue(Request(0x05, 4));
  EXPECT_EQ(NC_CanSendAhead(), 0u);
  EXPECT_EQ(NC_TakeAhead(third), 0u);
  EXPECT_TRUE(engine.aheadOut);
  Send(Data({}));
  EXPECT_FALSE(engine.aheadOut);

  // An error reply, when taken.
  Queue(Request(0x0B, 8));
  const u32 fourth = NC_SendAhead();
  engine.replies.push_back(Error(NC_ERR_SERVER_GONE));
  EXPECT_EQ(rttest::raisedBy([&] { NC_TakeAhead(fourth); }), NC_ERR_SERVER_GONE);
  EXPECT_EQ(buf.connected, 1u);

  // A send that failed: its error comes with the take and the connection is gone.
  engine.aheadFail = NC_ERR_CHECKSUM;
  Queue(Request(0x0B, 8));
  const u32 fifth = NC_SendAhead();
  EXPECT_EQ(NC_CanSendAhead(), 0u);
  EXPECT_EQ(rttest::raisedBy([&] { NC_TakeAhead(fifth); }), NC_ERR_CHECKSUM);
  EXPECT_EQ(buf.connected, 0u);
}

}  // namespace
