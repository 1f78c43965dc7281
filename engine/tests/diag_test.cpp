// The diagnostics between the client and the engine: the server tables'
// rows (their layout against the tables' descriptions, the sessions two
// clients see, the database file, the cached pages, the search characters
// and a row not found), the echo round trip and the server word, the key
// pages TEST_KEY builds and the client's walk over them, clean and damaged,
// and the database's own test.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "db/db_calllog.h"
#include "db/td_template.h"
#include "db/vtable.h"
#include "engine/exec.h"
#include "nc/nc_diag.h"
#include "nc/nc_page.h"
#include "nc/nc_remote.h"
#include "support/client_session.h"
#include "support/client_stubs.h"
#include "support/data_fixture.h"
#include "support/file_damage.h"
#include "support/packet_builder.h"
#include "types/typ.h"

namespace engtest {
namespace {

using namespace rt;
using Bytes = std::vector<u8>;

constexpr u32 kStamp = 7;

// Fields {number, type, length} of a server table as its description gives
// them; names are "F<number>".
struct FieldSpec {
  u32 number;
  TypeCode type;
  i32 length;
};

TD* ServerTD(i32 table, std::initializer_list<FieldSpec> fields) {
  static std::vector<std::string> names(20);
  std::vector<TDItem> items{TDName("Rows")};
  for (const FieldSpec& f : fields) {
    names[f.number] = "F" + std::to_string(f.number);
    items.push_back(TDField(f.number, f.type));
    items.push_back(TDText(DB_PROP_FIELDNAME, names[f.number].c_str()));
    if (f.length) items.push_back(TDInt(DB_PROP_LENGTH, f.length));
    if (f.type == TYP_OPTION) items.push_back(TDText(DB_PROP_OPTIONSTRING, "Database,Windows"));
  }
  items.push_back(TDFields(DB_PROP_KEYFIELDS, {1}));
  items.push_back(TDCompile());
  TD* td = nullptr;
  // Under the default owner: the description outlives the region.
  const dbtest::Raised r = dbtest::raise([&] {
    OwnerFrame frame;
    EXC_PushFrame(&frame, MEM_DefaultOwner);
    td = DB_TDBuild(table, nullptr, std::span<const TDItem>(items.data(), items.size()));
    EXC_PopFrame(&frame);
  });
  EXPECT_EQ(r.code, 0u) << r.text;
  return td;
}

TD* SessionsTD() {
  std::initializer_list<FieldSpec> f = {
      {1, TYP_INTEGER, 0},  {2, TYP_CODE, 130},   {3, TYP_BOOLEAN, 0},  {5, TYP_TIME, 0},
      {6, TYP_DATE, 0},     {7, TYP_INTEGER, 0},  {8, TYP_INTEGER, 0},  {9, TYP_INTEGER, 0},
      {10, TYP_INTEGER, 0}, {11, TYP_INTEGER, 0}, {12, TYP_INTEGER, 0}, {13, TYP_INTEGER, 0},
      {14, TYP_INTEGER, 0}, {15, TYP_INTEGER, 0}, {16, TYP_TEXT, 250},  {17, TYP_TEXT, 250},
      {18, TYP_OPTION, 0}};
  return ServerTD(NC_ROWS_SESSIONS, f);
}
TD* FilesTD() {
  return ServerTD(NC_ROWS_DATABASE_FILES, {{1, TYP_INTEGER, 0},
                                           {2, TYP_TEXT, 250},
                                           {3, TYP_INTEGER, 0},
                                           {4, TYP_INTEGER, 0},
                                           {5, TYP_INTEGER, 0},
                                           {6, TYP_INTEGER, 0},
                                           {7, TYP_INTEGER, 0},
                                           {8, TYP_INTEGER, 0},
                                           {9, TYP_INTEGER, 0},
                                           {10, TYP_INTEGER, 0}});
}
TD* CacheTD() {
  std::vector<FieldSpec> f;
  for (u32 n = 1; n <= 13; n++) f.push_back({n, TYP_INTEGER, 0});
  return ServerTD(NC_ROWS_CACHE, {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10],
                                  f[11], f[12]});
}

u32 Offset(const TD* td, u32 field) { return static_cast<u32>(DB_TDField(td, field, 0)->offset); }

class DiagTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    db_.close();  // the engine opens the file
    std::string message;
    ASSERT_EQ(engine_.init(engine::EngineOptions{}, message), 0u) << message;
    other_.open(engine_);
    other_.use();
    ASSERT_EQ(Raised([&] {
                OpenDatabase(path_);
                NC_BeginRequest(0, 8 + NC_USER_ID_SIZE);
                PutOp(NC_OP_LOGIN_USER);
                PutWord(1);
                PutText(
                    "\xFF"
                    "BOB",
                    NC_USER_ID_SIZE);  // a Code value, as the login sends it
                NC_EndRequest();
                NC_SendRequest(0);
              }),
              0u);
    client_.open(engine_);
    client_.use();
    ASSERT_EQ(Raised([&] { OpenDatabase(path_); }), 0u);
    client_.buffer().databaseOpen = 1;  // as the database object sets it
  }
  void TearDown() override {
    for (TD* td : tds_) MEM_Free(td);
    client_.close();
    other_.close();
    engine_.terminate();
    DataTest::TearDown();
  }
  // A virtual table's instance for the row reader.
  TableObj* Instance(TD* td) {
    tds_.push_back(td);
    instances_.push_back(VTInstance{{nullptr}, td, nullptr});
    return &instances_.back().head;
  }
  // Reads a row in key form into `row` (the TD's stored size).
  u32 Read(TableObj* t, std::vector<u8>& row, i32 key, const char* relation) {
    const TD* td = reinterpret_cast<VTInstance*>(t)->td;
    row.assign(static_cast<size_t>(td->storedSize), 0);
    RT_StoreLE32(row.data(), static_cast<u32>(key));
    DB_TDConvertRecord(td, row.data(), 1, 1);
    u32 matched = 0;
    EXPECT_EQ(Raised([&] { matched = NC_ReadServerRow(t, row.data(), relation); }), 0u);
    DB_TDConvertRecord(td, row.data(), 0, 0);  // memory form, for reading the fields
    return matched;
  }
  ClientTable MakeLoaded(const std::vector<std::string>& records) {
    return LoadedClientTable(td_, kStamp, records);
  }
  // TEST_KEY of key k, then the walk from the root page.
  ErrorCode TestKey(const ClientTable& t, u32 k, NcKeyWalk& w) {
    w.td = td_;
    w.storage = t.storage;
    w.key = k;
    w.keyLength = t.imageLength(k);
    w.recordLength = static_cast<u32>(td_->storedSize);
    w.sumLength = t.sumLength(k);
    ErrorCode found = 0;
    const ErrorCode raised = Raised([&] {
      NC_BeginRequest(0, 16);
      PutOp(NC_OP_SELECT_TABLE);
      PutWord(t.storage);
      PutWord(t.stamp);
      PutOp(NC_OP_TEST_KEY, static_cast<u8>(k));
      NC_EndRequest();
      NC_SendRequest(0);
      EXPECT_EQ(NC_ReadWord(), 1u << 8);
      w.positionId = NC_ReadWord();
      NC_ReadWord();
      NC_ReadWord();
      const u32 root = NC_ReadWord();
      std::vector<DecimalSum> total(8);
      found = NC_TestKeyWalk(w, root, -1, nullptr, nullptr, total.data());
    });
    return raised ? raised : found;
  }

  engine::Engine engine_;
  ClientSession client_, other_;
  std::vector<TD*> tds_;
  std::deque<VTInstance> instances_;
};

TEST_F(DiagTest, RowOffsetsAreThoseOfTheTablesDescriptions) {
  const TD* sessions = SessionsTD();
  const TD* files = FilesTD();
  const TD* cache = CacheTD();
  struct Case {
    const TD* td;
    u32 field, offset;
  } cases[] = {
      {sessions, 2, NC_SESSION_USER},
      {sessions, 3, NC_SESSION_OWN},
      {sessions, 5, NC_SESSION_LOGIN_TIME},
      {sessions, 6, NC_SESSION_LOGIN_DATE},
      {sessions, 7, NC_SESSION_CLIENT_KIND},
      {sessions, 8, NC_SESSION_REQUESTS},
      {sessions, 9, NC_SESSION_WRITING},
      {sessions, 10, NC_SESSION_WRITTEN},
      {sessions, 16, NC_SESSION_ADDRESS},
      {sessions, 17, NC_SESSION_DATABASE},
      {sessions, 18, NC_SESSION_LOGIN_KIND},
      {files, 2, NC_FILE_NAME},
      {files, 3, NC_FILE_SIZE_KB},
      {files, 4, NC_FILE_PAGE_SIZE},
      {files, 5, NC_FILE_PAGES},
      {files, 6, NC_FILE_USED},
      {files, 7, NC_FILE_FREE},
      {files, 8, NC_FILE_MAP_KB},
      {files, 9, NC_FILE_TABLES},
      {files, 10, NC_FILE_COMMITS},
      {cache, 2, NC_CACHE_BLOCK},
      {cache, 5, NC_CACHE_STATUS},
  };
  for (const Case& c : cases) EXPECT_EQ(Offset(c.td, c.field), c.offset) << c.field;
  EXPECT_EQ(static_cast<u32>(sessions->storedSize), NC_SESSION_ROW_SIZE);
  EXPECT_EQ(static_cast<u32>(files->storedSize), NC_FILE_ROW_SIZE);
  EXPECT_EQ(static_cast<u32>(cache->storedSize), NC_CACHE_ROW_SIZE);
  for (const TD* td : {sessions, files, cache}) MEM_Free(const_cast<TD*>(td));
}

TEST_F(DiagTest, TwoSessionsSeeEachOther) {
  TableObj* t = Instance(SessionsTD());
  u32 count = 0;
  ASSERT_EQ(Raised([&] { count = NC_CountServerRows(NC_ROWS_SESSIONS); }), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(BodyOf(client_.requests.back()),
            BodyOf(Packet{}.op(NC_OP_COUNT_ROWS).w(NC_ROWS_SESSIONS)));

  // "-" gives the first session (the other one, opened first), ">" from it
  // the second (this one); both rows in full.
  std::vector<u8> row;
  ASSERT_EQ(Read(t, row, 0, "-"), static_cast<u32>('-'));
  const u32 first = RT_LoadLE32(row.data());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(row.data() + NC_SESSION_USER + 1)), "BOB");
  EXPECT_EQ(row[NC_SESSION_USER], 0xFF);  // the row's own Code prefix
  EXPECT_EQ(RT_LoadLE32(row.data() + NC_SESSION_OWN), 0u);
  EXPECT_EQ(RT_LoadLE32(row.data() + NC_SESSION_LOGIN_KIND), 1u);
  EXPECT_GE(RT_LoadLE32(row.data() + NC_SESSION_REQUESTS), 2u);
  ASSERT_EQ(Read(t, row, static_cast<i32>(first), ">"), static_cast<u32>('>'));
  EXPECT_GT(RT_LoadLE32(row.data()), first);
  EXPECT_EQ(RT_LoadLE32(row.data() + NC_SESSION_OWN), 1u);
  EXPECT_EQ(RT_LoadLE32(row.data() + NC_SESSION_CLIENT_KIND), NC_CLIENT_KIND);
  EXPECT_NE(RT_LoadLE32(row.data() + NC_SESSION_LOGIN_DATE), 0u);
  EXPECT_EQ(RT_LoadLE32(row.data() + NC_SESSION_WRITING), 0u);
  EXPECT_EQ(row[NC_SESSION_ADDRESS], 0);  // local sessions have no address
  // The request: the table, the key in memory form, the search string.
  EXPECT_EQ(BodyOf(client_.requests.back()),
            BodyOf(Packet{}.op(NC_OP_READ_ROW).w(NC_ROWS_SESSIONS).w(first).w('>')));
  const Bytes reply = BodyOf(client_.replies.back());
  ASSERT_EQ(reply.size(), 12 + NC_SESSION_ROW_SIZE - 4);
  EXPECT_EQ(RT_LoadLE32(reply.data()), u32{'>'} << 8);
  EXPECT_EQ(RT_LoadLE32(reply.data() + 4), (NC_SESSION_ROW_SIZE - 4) << 16);

  // Search characters against the two keys.
  const u32 second = RT_LoadLE32(row.data());
  struct Case {
    i32 from;
    const char* relation;
    u32 matched, key;
  } cases[] = {
      {static_cast<i32>(second), "=", '=', second},
      {static_cast<i32>(second), "<", '<', first},
      {static_cast<i32>(first), "<", 0, 0},
      {static_cast<i32>(second), ">", 0, 0},
      {static_cast<i32>(second) + 5, "=<", '<', second},
      {0, "+", '+', second},
      {static_cast<i32>(first), "=>", '=', first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relation);
    EXPECT_EQ(Read(t, row, c.from, c.relation), c.matched);
    if (c.matched) EXPECT_EQ(RT_LoadLE32(row.data()), c.key);
  }
}

TEST_F(DiagTest, ARowNotFoundLeavesTheRecordAsItWas) {
  TableObj* t = Instance(SessionsTD());
  const TD* td = reinterpret_cast<VTInstance*>(t)->td;
  std::vector<u8> row(static_cast<size_t>(td->storedSize), 0x5A);
  RT_StoreLE32(row.data(), 999);
  DB_TDConvertRecord(td, row.data(), 1, 1);
  const std::vector<u8> before = row;
  u32 matched = 1;
  ASSERT_EQ(Raised([&] { matched = NC_ReadServerRow(t, row.data(), "="); }), 0u);
  EXPECT_EQ(matched, 0u);
  EXPECT_EQ(row, before);
  EXPECT_EQ(BodyOf(client_.replies.back()), BodyOf(Packet{0, 0, 0}));
}

TEST_F(DiagTest, TheDatabaseFileAndItsCachedPages) {
  MakeLoaded({Record("A1", 5, "Anna", 10)});
  TableObj* files = Instance(FilesTD());
  std::vector<u8> row;
  ASSERT_EQ(Read(files, row, 0, "=>"), static_cast<u32>('>'));
  EXPECT_EQ(RT_LoadLE32(row.data()), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(row.data() + NC_FILE_NAME)), path_);
  const u32 pages = RT_LoadLE32(row.data() + NC_FILE_PAGES);
  EXPECT_EQ(RT_LoadLE32(row.data() + NC_FILE_PAGE_SIZE), 4096u);
  EXPECT_EQ(RT_LoadLE32(row.data() + NC_FILE_SIZE_KB), pages * 4);
  EXPECT_GT(RT_LoadLE32(row.data() + NC_FILE_USED), 0u);
  EXPECT_LE(RT_LoadLE32(row.data() + NC_FILE_USED), pages);
  EXPECT_LE(RT_LoadLE32(row.data() + NC_FILE_FREE), pages);
  EXPECT_EQ(RT_LoadLE32(row.data() + NC_FILE_TABLES), 2u);  // the Object table and ours
  EXPECT_GE(RT_LoadLE32(row.data() + NC_FILE_COMMITS), 1u);
  EXPECT_EQ(Read(files, row, 1, ">"), 0u);

  // Every cached page lies in the file; the rows count from 1.
  u32 cached = 0;
  ASSERT_EQ(Raised([&] { cached = NC_CountServerRows(NC_ROWS_CACHE); }), 0u);
  ASSERT_GT(cached, 0u);
  TableObj* cache = Instance(CacheTD());
  ASSERT_EQ(Read(cache, row, static_cast<i32>(cached), "="), static_cast<u32>('='));
  EXPECT_LT(RT_LoadLE32(row.data() + NC_CACHE_BLOCK), pages);
  EXPECT_EQ(RT_LoadLE32(row.data() + NC_CACHE_STATUS), 1u);
}

TEST_F(DiagTest, ARowLongerThanItsRecordIsRefused) {
  // The files table's description (288 bytes) asking for a sessions row.
  TableObj* t = Instance(FilesTD());
  TD* td = reinterpret_cast<VTInstance*>(t)->td;
  td->obj.id = static_cast<i32>(NC_ROWS_SESSIONS);
  std::vector<u8> row(NC_FILE_ROW_SIZE, 0);
  EXPECT_EQ(Raised([&] { NC_ReadServerRow(t, row.data(), "-"); }), NC_ERR_BAD_REPLY);
  EXPECT_EQ(row, std::vector<u8>(NC_FILE_ROW_SIZE, 0));
  EXPECT_EQ(NC_ReplyLeft(), 0u);
}

TEST_F(DiagTest, EchoRoundTripAndServerWord) {
  struct Size {
    u32 packet, room, data;
  } sizes[] = {{4100, 8232, 4068}, {100, 8232, 68}, {9000, 8232, 8228}, {30, 8232, 0}};
  for (const Size& s : sizes) EXPECT_EQ(NC_EchoDataSize(s.packet, s.room), s.data) << s.packet;
  struct Rate {
    u32 rounds, ms, rate;
  } rates[] = {{500, 1000, 500}, {500, 1250, 400}, {7, 0, 7}, {3, 1001, 2}};
  for (const Rate& r : rates) EXPECT_EQ(NC_RoundTripRate(r.rounds, r.ms), r.rate);

  Decimal rate;
  const size_t before = client_.requests.size();
  ASSERT_EQ(Raised([&] { NC_RoundTripTest(&rate, 4100); }), 0u);
  const i32 figure = DEC_ToInt(&rate);
  const size_t rounds = client_.requests.size() - before;
  EXPECT_GT(figure, 0);
  // At least a second: the figure is at most the rounds made.
  EXPECT_LE(static_cast<size_t>(figure), rounds);
  const Bytes body = BodyOf(client_.requests.back());
  ASSERT_EQ(body.size(), 4u + 4068u);
  EXPECT_EQ(RT_LoadLE32(body.data()), u32{NC_OP_ECHO} | 4068u << 16);

  u32 word = 1;
  ASSERT_EQ(Raised([&] { word = NC_RemoteServerWord(nullptr); }), 0u);
  EXPECT_EQ(word, 0u);
}

TEST_F(DiagTest, WithTheCallLogOnEveryRequestIsTimedAndLogged) {
  const u32 before = DB_CallLogLines();
  DB_CallLogOn = 1;
  u32 count = 0;
  const ErrorCode raised = Raised([&] { count = NC_CountServerRows(NC_ROWS_SESSIONS); });
  DB_CallLogOn = 0;
  ASSERT_EQ(raised, 0u);
  EXPECT_EQ(count, 2u);
  // The timing prefix first; the reply's timing block taken off its end.
  EXPECT_EQ(BodyOf(client_.requests.back()),
            BodyOf(Packet{}.op(NC_OP_TIMING).op(NC_OP_COUNT_ROWS).w(NC_ROWS_SESSIONS)));
  EXPECT_EQ(BodyOf(client_.replies.back()).size(), 8u + NC_TIMING_BLOCK_SIZE);
  // The entry's line and at least the first counter's.
  EXPECT_GE(DB_CallLogLines(), before + 2);

  // Off: no prefix, nothing logged.
  const u32 on = DB_CallLogLines();
  ASSERT_EQ(Raised([&] { count = NC_CountServerRows(NC_ROWS_SESSIONS); }), 0u);
  EXPECT_EQ(BodyOf(client_.requests.back()),
            BodyOf(Packet{}.op(NC_OP_COUNT_ROWS).w(NC_ROWS_SESSIONS)));
  EXPECT_EQ(DB_CallLogLines(), on);
}

// ---- the key test ------------------------------------------------------------------------

// Changes the page of every READ_PAGE reply before the client reads it.
using PageDamage = void (*)(u8* page);
PageDamage g_damage = nullptr;
u32 g_damagedPage = 0;              // the page number damaged, 0 every page
NcExchangeFn g_exchange = nullptr;  // the session's own exchange
ErrorCode DamagingExchange(void* context, u8* packet) {
  // READ_PAGE is the packet's last request (announcements may come first).
  const u8* last = packet + RT_LoadLE16(packet) + 2 - 12;
  const bool read = last >= packet + NC_HDR_BODY && last[0] == NC_OP_READ_PAGE;
  const u32 number = RT_LoadLE32(last + 8);
  const ErrorCode e = g_exchange(context, packet);
  if (!e && read && g_damage && (!g_damagedPage || g_damagedPage == number))
    g_damage(packet + NC_HDR_BODY + 12);
  return e;
}

class KeyTestTest : public DiagTest {
 protected:
  void SetUp() override {
    DiagTest::SetUp();
    std::vector<std::string> records;
    for (u32 i = 0; i < 600; i++) {
      const std::string no = "N" + std::to_string(1000 + i);
      records.push_back(Record(no.c_str(), static_cast<i32>(i % 7), "Name", static_cast<i32>(i),
                               static_cast<i32>(2 * i)));
    }
    table_ = std::make_unique<ClientTable>(MakeLoaded(records));
  }
  void TearDown() override {
    g_damage = nullptr;
    g_damagedPage = 0;
    DiagTest::TearDown();
  }
  std::unique_ptr<ClientTable> table_;
};

TEST_F(KeyTestTest, AWholeIndexPassesOnEveryLevel) {
  for (u32 k : {0u, 1u}) {
    SCOPED_TRACE(k);
    NcKeyWalk w;
    EXPECT_EQ(TestKey(*table_, k, w), 0u);
    EXPECT_EQ(w.entries, 600u);
    EXPECT_GT(w.pages, 3u);  // bottom pages and a root above them
    EXPECT_GT(w.entryBytes, 600u * 8);
  }
  // The root's children were announced before they were read.
  bool announced = false;
  for (const Bytes& r : client_.requests)
    announced = announced || r[NC_HDR_BODY] == NC_OP_ANNOUNCE_PAGE;
  EXPECT_TRUE(announced);
}

TEST_F(KeyTestTest, EachDamageOfAPageIsFound) {
  struct Case {
    const char* what;
    u32 page;  // 0: every page
    PageDamage damage;
    ErrorCode found;
  } cases[] = {
      {"another table", 0, [](u8* p) { RT_StoreLE32(p + NC_KEYPG_STORAGE, 5); },
       NC_ERR_KEY_STORAGE},
      {"newer than the test", 0, [](u8* p) { RT_StoreLE32(p + NC_KEYPG_VERSION, 1000); },
       NC_ERR_KEY_VERSION},
      {"root without its flag", 0, [](u8* p) { RT_StoreLE16(p + NC_KEYPG_ROOT, 0); },
       NC_ERR_KEY_LEVEL},
      // The root's level bounds the walk's depth.
      {"a root beyond the level bound", 0, [](u8* p) { RT_StoreLE16(p + NC_KEYPG_LEVEL, 40); },
       NC_ERR_KEY_LEVEL},
      {"a bottom page marked as root", 1, [](u8* p) { RT_StoreLE16(p + NC_KEYPG_ROOT, 1); },
       NC_ERR_KEY_LEVEL},
      {"a bottom page one level up", 1, [](u8* p) { RT_StoreLE16(p + NC_KEYPG_LEVEL, 1); },
       NC_ERR_KEY_LEVEL},
      {"slot size", 1, [](u8* p) { RT_StoreLE16(p + NC_KEYPG_SLOTS + 2, 6); },
       NC_PAGE_ERR_SLOT_SIZE},
      {"free room", 1,
       [](u8* p) { RT_StoreLE16(p + NC_KEYPG_SLOTS + 6, RT_LoadLE16(p + NC_KEYPG_SLOTS + 6) + 1); },
       NC_PAGE_ERR_FREE_SUM},
      // The first two entries of the first bottom page change places.
      {"order", 1,
       [](u8* p) {
         u8* a = NC_PageSlot(p + NC_KEYPG_SLOTS, 0);
         u8* b = NC_PageSlot(p + NC_KEYPG_SLOTS, 1);
         u8 t[NC_KEYPG_SLOT_SIZE];
         std::memcpy(t, a, sizeof t);
         std::memcpy(a, b, sizeof t);
         std::memcpy(b, t, sizeof t);
         RT_StoreLE16(a + 2, RT_LoadLE16(a + 2) + NC_KEYPG_SLOT_SIZE);
         RT_StoreLE16(b + 2, RT_LoadLE16(b + 2) - NC_KEYPG_SLOT_SIZE);
       },
       NC_ERR_KEY_ORDER},
      // An entry's version past the test's read position.
      {"entry version", 1,
       [](u8* p) { RT_StoreLE32(NC_PageSlot(p + NC_KEYPG_SLOTS, 3) + 4, 1000); },
       NC_ERR_KEY_VERSION},
      // The root's first separator carries a wrong sum (its last byte).
      {"sums", 0,
       [](u8* p) {
         if (RT_LoadLE16(p + NC_KEYPG_LEVEL) == 0) return;
         u32 n = 0;
         u8* data = const_cast<u8*>(NC_PageSlotData(p + NC_KEYPG_SLOTS, 0, &n));
         data[n - 12] ^= 1;
       },
       NC_ERR_KEY_SUMS},
      // A bottom entry whose packed image unpacks to another length.
      {"image", 1,
       [](u8* p) {
         u8* slot = NC_PageSlot(p + NC_KEYPG_SLOTS, 2);
         RT_StoreLE16(slot, RT_LoadLE16(slot) - 1);
         RT_StoreLE16(p + NC_KEYPG_SLOTS + 6, RT_LoadLE16(p + NC_KEYPG_SLOTS + 6) + 1);
       },
       NC_ERR_BAD_IMAGE},
  };
  g_exchange = client_.buffer().exchange;
  client_.buffer().exchange = DamagingExchange;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_damage = c.damage;
    g_damagedPage = c.page;
    NcKeyWalk w;
    EXPECT_EQ(TestKey(*table_, 0, w), c.found);
    if (c.found == NC_ERR_KEY_SUMS) EXPECT_EQ(w.field, kAmount);
  }
}

TEST_F(KeyTestTest, TheDatabaseTestFindsAKeyThatLostAnEntry) {
  ASSERT_EQ(Raised([&] { NC_TestDatabase(); }), 0u);
  // A request half built: the test is refused before anything is sent.
  const size_t sent = client_.requests.size();
  EXPECT_EQ(Raised([&] {
              NC_BeginRequest(0, 4);
              PutOp(NC_OP_NOTIFY);
              NC_TestDatabase();
            }),
            NC_ERR_REPLY_LEFT);
  EXPECT_EQ(client_.requests.size(), sent);
  NC_TxnDiscard();

  // One entry of key 1 removed behind the engine's back.
  client_.close();
  other_.close();
  engine_.terminate();
  ASSERT_FALSE(RemoveIndexEntry(path_, engine::IdxKey(table_->storage, 1, "")).empty());
  std::string message;
  ASSERT_EQ(engine_.init(engine::EngineOptions{}, message), 0u) << message;
  client_.open(engine_);
  client_.use();
  ASSERT_EQ(Raised([&] { OpenDatabase(path_); }), 0u);
  client_.buffer().databaseOpen = 1;

  const dbtest::Raised r = dbtest::raise([&] { NC_TestDatabase(); });
  EXPECT_EQ(r.code, NC_ERR_SERVER_TEXT);
  EXPECT_NE(r.text.find("key 1 holds 599 entries for 600 records"), std::string::npos) << r.text;
  NcKeyWalk primary, secondary;
  EXPECT_EQ(TestKey(*table_, 0, primary), 0u);
  EXPECT_EQ(primary.entries, 600u);
  EXPECT_EQ(TestKey(*table_, 1, secondary), 0u);  // in order, one entry short
  EXPECT_EQ(secondary.entries, 599u);
}

}  // namespace
}  // namespace engtest
