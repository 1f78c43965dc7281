// The request executor: replies byte for byte, the reply order, error replies
// with their bodies, malformed and truncated requests, sessions, write
// transactions, versions and the Blocked rule.
#include "engine/exec.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/exec_wire.h"
#include "nc/nc_page.h"
#include "support/data_fixture.h"
#include "support/packet_builder.h"

namespace engtest {
namespace {

using namespace rt;
using engine::Engine;
using engine::EngineOptions;
using engine::ExecResult;

constexpr u32 kStamp = 7;
constexpr u32 kErrBad = engine::ENG_ERR_BAD_REQUEST;

class ExecTest : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    db_.close();  // the engine opens the file
    std::string message;
    ASSERT_EQ(engine_.init(EngineOptions{}, message), 0u) << message;
    a_ = Session();
    Packet open;
    open.op(NC_OP_OPEN_DATABASE).text(path_, NC_NAME_SIZE);
    ASSERT_EQ(Run(a_, open), 0u);
  }
  void TearDown() override {
    engine_.terminate();
    DataTest::TearDown();
  }
  u32 Session() {
    u32 h = 0;
    EXPECT_EQ(engine_.openSession(NC_CLIENT_KIND, "", h), 0u);
    return h;
  }
  // Runs the packet for the session; the reply's status.
  u32 Run(u32 session, Packet& p) {
    EXPECT_EQ(engine_.execute(session, p.ready()), ExecResult::Done);
    EXPECT_LE(p.size(), NC_BUFFER_SIZE);
    return p.status();
  }
  // Makes the storage in a committed transaction.
  void MakeTable() {
    Packet p;
    p.sel(0, kStamp).op(NC_OP_CREATE_STORAGE).bytes(LayoutBlock());
    ASSERT_EQ(Run(a_, p), 0u);
    ASSERT_EQ(p.words().size(), 2u);
    table_ = p.word(1);
    Commit(a_);
  }
  void Commit(u32 s, bool commit = true) {
    Packet e;
    e.op(NC_OP_END_TRANSACTION, commit ? 1 : 0);
    ASSERT_EQ(Run(s, e), 0u);
    EXPECT_EQ(e.size(), NC_HEADER_SIZE);
  }
  Packet& Lock(Packet& p) {
    return p.sel(table_, kStamp).op(NC_OP_LOCK_TABLE, 1).bytes(LayoutBlock());
  }
  Packet& Write(Packet& p, u8 op, const std::string& image, u8 reply = 0, u32 stamp = ~0u,
                u32 permission = 0) {
    return p.sel(table_, kStamp).op(op, reply).w(stamp).w(permission).image(image);
  }
  // COUNT on key 0 in a packet of its own: w1.
  u32 Count(u32 s) {
    Packet p;
    p.sel(table_, kStamp).key(0).op(NC_OP_COUNT);
    EXPECT_EQ(Run(s, p), 0u);
    return p.word(1);
  }
  u32 CommitCounter() {
    Packet p;
    p.sel(table_, kStamp).position(0).key(0).op(NC_OP_COUNT);
    EXPECT_EQ(Run(a_, p), 0u);
    return p.word(1);  // the read-position block's id
  }

  Engine engine_;
  u32 a_ = 0;
  u32 table_ = 0;
};

// -- framing and the requests that need no table --

TEST_F(ExecTest, SimpleRequestsAnswerTheirExactWords) {
  struct Case {
    const char* what;
    Packet request;
    std::vector<u32> reply;
  } cases[] = {
      {"echo",
       Packet{}.op(NC_OP_ECHO, 0, 8).w(0x11111111).w(0x22222222),
       {0x00080035, 0x11111111, 0x22222222}},
      {"server word", Packet{}.op(NC_OP_SERVER_WORD), {0, 0}},
      {"notify", Packet{}.op(NC_OP_NOTIFY), {}},
      {"close", Packet{}.op(NC_OP_CLOSE_DATABASE), {}},
      {"command", Packet{}.op(NC_OP_DATABASE_COMMAND, 1).w(5).text("", NC_NAME_SIZE), {}},
      {"announce", Packet{}.op(NC_OP_ANNOUNCE_PAGE).w(9), {}},
      {"login", Packet{}.op(NC_OP_LOGIN_USER).w(0).text("ADMIN", NC_USER_ID_SIZE), {}},
      {"rows", Packet{}.op(NC_OP_COUNT_ROWS).w(NC_ROWS_SESSIONS), {0, 1}},
      {"no row", Packet{}.op(NC_OP_READ_ROW).w(NC_ROWS_SESSIONS).w(0).w('<'), {0, 0, 0}},
      {"end without a transaction", Packet{}.op(NC_OP_END_TRANSACTION, 1), {}},
  };
  for (Case& c : cases) {
    EXPECT_EQ(Run(a_, c.request), 0u) << c.what;
    EXPECT_EQ(c.request.words(), c.reply) << c.what;
  }
  auto users = engine_.sessions();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].user, "ADMIN");

  Packet pipe;
  pipe.op(NC_OP_LOGON_PIPE);
  ASSERT_EQ(Run(a_, pipe), 0u);
  EXPECT_EQ(pipe.size(), NC_HEADER_SIZE + NC_LOGON_PIPE_REPLY);
  EXPECT_EQ(pipe.word(0), 0u);
  EXPECT_EQ(pipe.b[NC_HEADER_SIZE + NC_LOGON_PIPE_REPLY - 1], 0);
}

TEST_F(ExecTest, RequestContextIsGivenWhenZeroAndEchoedOtherwise) {
  Packet first{};
  first.op(NC_OP_SERVER_WORD);
  Run(a_, first);
  const u32 given = first.context();
  EXPECT_NE(given, 0u);
  Packet again;
  again.op(NC_OP_SERVER_WORD);
  RT_StoreLE32(again.b.data() + NC_HDR_REQUEST_CTX, 0x1234);
  Run(a_, again);
  EXPECT_EQ(again.context(), 0x1234u);
  Packet next;
  next.op(NC_OP_SERVER_WORD);
  Run(a_, next);
  EXPECT_NE(next.context(), 0u);
  EXPECT_NE(next.context(), given);
}

TEST_F(ExecTest, DbInfoAndProperties) {
  Packet info;
  info.op(NC_OP_DB_INFO);
  ASSERT_EQ(Run(a_, info), 0u);
  ASSERT_EQ(info.size(), NC_HEADER_SIZE + 4 + NC_DBINFO_SIZE);
  const u8* d = info.b.data() + NC_HEADER_SIZE + 4;
  EXPECT_EQ(RT_LoadLE32(d + 4), 8000u);
  EXPECT_EQ(RT_LoadLE32(d + 8), 1u);
  EXPECT_NE(RT_LoadLE32(d + 20), 0u);  // today
  EXPECT_EQ(RT_LoadLE32(d + 28), 1u);  // open
  EXPECT_EQ(RT_LoadLE32(d + 36), 4000u);
  EXPECT_NE(RT_LoadLE32(d + 40), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 64)), "DbInfoAndProperties");

  // The check word is 0, also where the client takes the first word for it.
  Packet check;
  check.op(NC_OP_GET_DBPROPERTY, 0, 0x134D);
  ASSERT_EQ(Run(a_, check), 0u);
  for (u32 w : check.words()) EXPECT_EQ(w & 0xFFFF, 0u);

  // The character tables are there; the read-only ids are refused.
  Packet tables;
  tables.op(NC_OP_GET_DBPROPERTY, 0, 0x134E);
  ASSERT_EQ(Run(a_, tables), 0u);
  EXPECT_GT(tables.word(1) >> 16, 0u);
  for (u16 id : {0x134E, 0x134F, 0x136F}) {
    Packet set;
    set.op(NC_OP_SET_DBPROPERTY).w(id | (4u << 16)).w(1);
    EXPECT_EQ(Run(a_, set), engine::ENG_ERR_READ_ONLY) << std::hex << id;
  }
  // Another is stored, committed on its own outside a transaction.
  Packet set;
  set.op(NC_OP_SET_DBPROPERTY).w(0x1370 | (4u << 16)).w(0xABCD);
  ASSERT_EQ(Run(a_, set), 0u);
  EXPECT_EQ(set.size(), NC_HEADER_SIZE);
  Packet get;
  get.op(NC_OP_GET_DBPROPERTY, 0, 0x1370);
  ASSERT_EQ(Run(a_, get), 0u);
  EXPECT_EQ(get.words(), (std::vector<u32>{0, 4u << 16, 0xABCD}));
}

TEST_F(ExecTest, OpenDatabaseNeverMakesAFile) {
  Packet missing;
  missing.op(NC_OP_OPEN_DATABASE).text(TempDir() + "/none.qdb", NC_NAME_SIZE);
  EXPECT_EQ(Run(a_, missing), NC_ERR_CANNOT_OPEN);
  EXPECT_EQ(missing.size(), NC_HEADER_SIZE + NC_ERROR_TEXT_ENTRY);  // the reason
  EXPECT_FALSE(std::filesystem::exists(TempDir() + "/none.qdb"));
  // The database that is open stays so; an empty name keeps it.
  Packet same;
  same.op(NC_OP_OPEN_DATABASE).text("", NC_NAME_SIZE);
  EXPECT_EQ(Run(a_, same), 0u);
}

TEST_F(ExecTest, KeyPagesComeFromTheSessionsLastKeyTest) {
  // No TEST_KEY yet: READ_PAGE answers its status in w2 and a zeroed page.
  Packet none;
  none.op(NC_OP_READ_PAGE).w(0).w(1);
  ASSERT_EQ(Run(a_, none), 0u);
  ASSERT_EQ(none.size(), NC_HEADER_SIZE + 12 + NC_KEY_PAGE_SIZE);
  EXPECT_EQ(none.word(2), kErrBad);
  MakeTable();
  Packet insert;
  Lock(insert);
  Write(insert, NC_OP_INSERT, Record("A1", 5, "Anna", 10));
  ASSERT_EQ(Run(a_, insert), 0u);
  Commit(a_);

  // TEST_KEY: the read position {n = 1, V, 0, 0} and the root page, one page
  // at level 0 holding the record and the unread last slot.
  Packet key;
  key.sel(table_, kStamp).op(NC_OP_TEST_KEY, 0);
  ASSERT_EQ(Run(a_, key), 0u);
  ASSERT_EQ(key.words().size(), 5u);
  EXPECT_EQ(key.word(0), 1u << 8);
  const u32 v = key.word(1);
  EXPECT_EQ(key.word(4), 1u);
  Packet page;
  page.op(NC_OP_READ_PAGE).w(12).w(1);  // key 0 sums one Decimal
  ASSERT_EQ(Run(a_, page), 0u);
  ASSERT_EQ(page.word(2), 0u);
  const u8* p = page.b.data() + NC_HEADER_SIZE + 12;
  EXPECT_EQ(RT_LoadLE32(p + NC_KEYPG_STORAGE), table_);
  EXPECT_EQ(RT_LoadLE32(p + NC_KEYPG_VERSION), v);
  EXPECT_EQ(RT_LoadLE16(p + NC_KEYPG_LEVEL), 0u);
  EXPECT_NE(RT_LoadLE16(p + NC_KEYPG_ROOT), 0u);
  EXPECT_EQ(NC_PageCheck(p + NC_KEYPG_SLOTS, NC_KEY_PAGE_SIZE - NC_KEYPG_SLOTS), 0u);
  EXPECT_EQ(NC_PageCount(p + NC_KEYPG_SLOTS), 2u);
  // Another sum-area length than the key's, or a page past the tree: not served.
  for (auto [word, number] : {std::pair{0u, 1u}, {12u, 2u}}) {
    Packet other;
    other.op(NC_OP_READ_PAGE).w(word).w(number);
    ASSERT_EQ(Run(a_, other), 0u);
    EXPECT_EQ(other.word(2), kErrBad);
  }
  // A key the table lacks; the database's own test of a whole database.
  Packet missing;
  missing.sel(table_, kStamp).op(NC_OP_TEST_KEY, 9);
  EXPECT_EQ(Run(a_, missing), kErrBad);
  Packet whole;
  whole.op(NC_OP_TEST_DATABASE);
  EXPECT_EQ(Run(a_, whole), 0u);
  EXPECT_EQ(whole.size(), NC_HEADER_SIZE);
}

// -- the reply order, records, versions --

TEST_F(ExecTest, QueuedWritesAndAFindGiveLockPairPositionDataAndTiming) {
  MakeTable();
  const u32 v = CommitCounter();
  EXPECT_EQ(v, 1u);  // the creation's commit
  const std::string r1 = Record("A1", 5, "Anna"), r2 = Record("B2", 3, "Bert");

  Packet p;
  Lock(p);
  Write(p, NC_OP_INSERT, r1);
  Write(p, NC_OP_INSERT, r2);
  p.op(NC_OP_TIMING)
      .sel(table_, kStamp)
      .key(1)
      .position(0)
      .op(NC_OP_FIND, 1)
      .w(0)
      .w('=' | '>' << 8);
  p.image(std::string(4, '\0'));
  ASSERT_EQ(Run(a_, p), 0u);
  // {0, V + 1}; position {n = 1}, id V, word, one word; w0 '>' and one record;
  // w1 0; the record word; the timing block.
  const std::vector<u8> body = p.body();
  const std::vector<u32> words = p.words();
  const std::vector<u32> head(words.begin(), words.begin() + 8);
  EXPECT_EQ(head, (std::vector<u32>{0, v + 1, 0x100, v, 0, 0, ('>' << 16) | (1u << 24), 0}));
  const u32 length = p.word(8) >> 16;
  EXPECT_EQ(Unpacked(body, 36, length), r2);  // key 1: group 3 before group 5
  EXPECT_EQ(body.size(), 36 + length + NC_TIMING_BLOCK_SIZE);
  EXPECT_TRUE(std::all_of(body.end() - NC_TIMING_BLOCK_SIZE, body.end(), [](u8 c) { return !c; }));

  // A packet of queued requests only: lock pairs only.
  Packet queued;
  Lock(queued);
  Write(queued, NC_OP_DELETE, Image(r1, 0));
  ASSERT_EQ(Run(a_, queued), 0u);
  EXPECT_EQ(queued.words(), (std::vector<u32>{0, v + 1}));
  Commit(a_);
  EXPECT_EQ(CommitCounter(), v + 1);
  EXPECT_EQ(Count(a_), 1u);
}

TEST_F(ExecTest, RecordErrorsCarryTheirImageOrGoIntoW1) {
  MakeTable();
  const std::string r1 = Record("A1", 5, "Anna");
  Packet ins;
  Lock(ins);
  Write(ins, NC_OP_INSERT, r1, 1);
  ASSERT_EQ(Run(a_, ins), 0u);
  EXPECT_EQ(ins.words(), (std::vector<u32>{0, 2, 0, 0}));  // the lock pair, then w0 and w1

  // With a reply wanted the outcome is w1 of a good reply...
  Packet dup;
  Write(dup, NC_OP_INSERT, Record("A1", 9, "Other"), 1);
  ASSERT_EQ(Run(a_, dup), 0u);
  EXPECT_EQ(dup.words(), (std::vector<u32>{0, NC_ERR_EXISTS}));

  // ...without, an error reply with the existing record, or the key image.
  struct Case {
    u8 op;
    std::string image;
    u32 status;
    std::string carried;
  } cases[] = {
      {NC_OP_INSERT, Record("A1", 9, "Other"), NC_ERR_EXISTS, r1},
      {NC_OP_DELETE, Image(Record("Z9", 0, ""), 0), NC_ERR_NOT_FOUND,
       Image(Record("Z9", 0, ""), 0)},
      {NC_OP_MODIFY, Record("Q7", 1, "Q"), NC_ERR_NOT_FOUND, Image(Record("Q7", 1, "Q"), 0)},
  };
  for (const Case& c : cases) {
    Packet p;
    Write(p, c.op, c.image);
    EXPECT_EQ(Run(a_, p), c.status);
    ASSERT_GE(p.words().size(), 3u);
    EXPECT_EQ(p.word(0), 0u);
    EXPECT_EQ(p.word(1), table_);
    EXPECT_EQ(Unpacked(p.body(), 12, p.word(2) >> 16), c.carried);
  }
  // A permission word is the missing right, with the storage.
  Packet denied;
  Write(denied, NC_OP_INSERT, Record("C3", 1, "C"), 0, ~0u, NC_ERR_NO_INSERT_RIGHT);
  EXPECT_EQ(Run(a_, denied), NC_ERR_NO_INSERT_RIGHT);
  EXPECT_EQ(denied.words(), (std::vector<u32>{0, table_}));
  Commit(a_);
  EXPECT_EQ(Count(a_), 1u);
}

TEST_F(ExecTest, TableErrorsNameTheStorage) {
  MakeTable();
  struct Case {
    u32 storage, stamp, status;
  } cases[] = {{table_, kStamp + 1, NC_ERR_TABLE_CHANGED},
               {table_ + 50, kStamp, NC_ERR_TABLE_GONE}};
  for (const Case& c : cases) {
    Packet p;
    p.sel(c.storage, c.stamp).key(0).op(NC_OP_COUNT);
    EXPECT_EQ(Run(a_, p), c.status);
    EXPECT_EQ(p.words(), (std::vector<u32>{0, c.storage}));
  }
  // Writes outside a transaction are refused.
  Packet outside;
  Write(outside, NC_OP_INSERT, Record("A1", 1, "A"));
  EXPECT_EQ(Run(a_, outside), engine::ENG_ERR_NO_TXN);
}

TEST_F(ExecTest, StampsConflictOnlyWithOthersCommits) {
  MakeTable();
  const std::string r = Record("A1", 5, "Anna");
  Packet load;
  Lock(load);
  Write(load, NC_OP_INSERT, r);
  ASSERT_EQ(Run(a_, load), 0u);
  // Modified in the same transaction under the stamp of the last position.
  const u32 before = 1;
  Packet own;
  Write(own, NC_OP_MODIFY, Record("A1", 6, "Anna"), 1, before);
  ASSERT_EQ(Run(a_, own), 0u);
  EXPECT_EQ(own.words(), (std::vector<u32>{0, 0}));
  Commit(a_);
  const u32 snapshot = CommitCounter();

  // Another session changes the record after the snapshot.
  const u32 b = Session();
  Packet other;
  Lock(other);
  Write(other, NC_OP_MODIFY, Record("A1", 7, "Anna"), 0, snapshot);
  ASSERT_EQ(Run(b, other), 0u);
  Commit(b);

  Packet late;
  Lock(late);
  Write(late, NC_OP_MODIFY, Record("A1", 8, "Anna"), 0, snapshot);
  EXPECT_EQ(Run(a_, late), NC_ERR_CHANGED);
  EXPECT_EQ(Unpacked(late.body(), 12, late.word(2) >> 16), Record("A1", 7, "Anna"));
  Packet unchecked;
  Write(unchecked, NC_OP_MODIFY, Record("A1", 8, "Anna"), 1, ~0u);
  ASSERT_EQ(Run(a_, unchecked), 0u);
  EXPECT_EQ(unchecked.word(1), 0u);
  Commit(a_);
}

// -- sessions and transactions --

TEST_F(ExecTest, AReaderSeesCommittedDataAndIsBlockedOnLock) {
  MakeTable();
  const u32 b = Session();
  Packet write;
  Lock(write);
  Write(write, NC_OP_INSERT, Record("A1", 1, "A"));
  ASSERT_EQ(Run(a_, write), 0u);
  EXPECT_TRUE(engine_.writerBusy());
  EXPECT_EQ(Count(a_), 1u);  // its own change
  EXPECT_EQ(Count(b), 0u);   // committed data only

  Packet wants;
  Lock(wants);
  Write(wants, NC_OP_INSERT, Record("B1", 1, "B"));
  const std::vector<u8> asked(wants.b.begin(), wants.b.begin() + wants.end);
  EXPECT_EQ(engine_.execute(b, wants.ready()), ExecResult::Blocked);
  EXPECT_TRUE(std::equal(asked.begin() + 2, asked.end(), wants.b.begin() + 2));  // untouched
  Packet refused = wants;
  engine_.refuse(b, refused.b.data(), engine::ENG_ERR_WRITER_BUSY);
  EXPECT_EQ(refused.status(), engine::ENG_ERR_WRITER_BUSY);
  EXPECT_EQ(refused.size(), NC_HEADER_SIZE);

  Commit(a_);
  EXPECT_FALSE(engine_.writerBusy());
  EXPECT_EQ(Run(b, wants), 0u);
  Commit(b);
  EXPECT_EQ(Count(a_), 2u);
}

TEST_F(ExecTest, RollbackAndClosedSessionsLeaveNothing) {
  MakeTable();
  Packet create;
  create.sel(0, kStamp).op(NC_OP_CREATE_STORAGE).bytes(LayoutBlock());
  Lock(create);
  Write(create, NC_OP_INSERT, Record("A1", 1, "A"));
  ASSERT_EQ(Run(a_, create), 0u);
  const u32 made = create.word(3);  // after the lock pair
  Commit(a_, false);
  EXPECT_EQ(Count(a_), 0u);
  Packet gone;
  gone.sel(made, kStamp).key(0).op(NC_OP_COUNT);
  EXPECT_EQ(Run(a_, gone), NC_ERR_TABLE_GONE);

  const u32 b = Session();
  Packet write;
  Lock(write);
  Write(write, NC_OP_INSERT, Record("A1", 1, "A"));
  ASSERT_EQ(Run(b, write), 0u);
  engine_.closeSession(b);
  EXPECT_FALSE(engine_.writerBusy());
  EXPECT_EQ(Count(a_), 0u);
  Packet unknown;
  unknown.op(NC_OP_SERVER_WORD);
  EXPECT_EQ(Run(b, unknown), engine::ENG_ERR_NO_SESSION);
}

// A session whose user the server checked: its runtime login must name
// that user; a login as someone else is refused, and so is everything the
// session sends after it, even a login as the checked user.
TEST_F(ExecTest, ASessionThatLogsInAsAnotherUserThanTheCheckedOneIsRefused) {
  MakeTable();
  auto login = [&](u32 s, const std::string& user) {
    Packet p;
    p.op(NC_OP_LOGIN_USER).w(0).text(user, NC_USER_ID_SIZE);
    return Run(s, p);
  };
  const u32 checked = Session();
  engine_.setCheckedUser(checked, "ANNA");
  EXPECT_EQ(login(checked, "ANNA"), 0u);
  EXPECT_EQ(Count(checked), 0u);

  const u32 other = Session();
  engine_.setCheckedUser(other, "ANNA");
  EXPECT_EQ(login(other, "ADMIN"), engine::ENG_ERR_OTHER_USER);
  Packet count;
  count.sel(table_, kStamp).key(0).op(NC_OP_COUNT);
  EXPECT_EQ(Run(other, count), engine::ENG_ERR_OTHER_USER);
  Packet write;
  Lock(write);
  Write(write, NC_OP_INSERT, Record("A1", 1, "A"));
  EXPECT_EQ(Run(other, write), engine::ENG_ERR_OTHER_USER);
  EXPECT_FALSE(engine_.writerBusy());
  EXPECT_EQ(login(other, "ANNA"), engine::ENG_ERR_OTHER_USER);
  // A session without a checked user (the local engine) names whom it likes.
  EXPECT_EQ(login(a_, "ADMIN"), 0u);
}

// -- malformed input --

TEST_F(ExecTest, MalformedRequestsGetAnErrorAndChangeNothing) {
  MakeTable();
  Packet lock;
  Lock(lock);
  ASSERT_EQ(Run(a_, lock), 0u);
  const std::string r = Record("A1", 1, "A");
  const std::string badImage =
      "\x05"
      "ab";  // a data count beyond the image
  struct Case {
    const char* what;
    Packet p;
  } cases[] = {
      {"unknown opcode", Packet{}.op(0x3F)},
      {"image past the end", Packet{}.sel(table_, kStamp).op(NC_OP_INSERT).w(~0u).w(0).w(400)},
      {"bad packed image",
       Packet{}.sel(table_, kStamp).op(NC_OP_INSERT).w(~0u).w(0).w(4).bytes(badImage)},
      {"truncated write", Packet{}.sel(table_, kStamp).op(NC_OP_INSERT).w(~0u)},
      {"prefix without a request", Packet{}.sel(table_, kStamp)},
      {"select cut short", Packet{}.op(NC_OP_SELECT_TABLE).w(table_)},
      {"search string", Packet{}.sel(table_, kStamp).key(0).op(NC_OP_FIND, 1).w(0).w('x').w(0)},
      {"no search end",
       Packet{}.sel(table_, kStamp).key(0).op(NC_OP_FIND, 1).w(0).w(0x3D3D3D3D).w(0)},
      {"find without a key", Packet{}.sel(table_, kStamp).op(NC_OP_FIND, 1).w(0).w('=').w(0)},
      {"key out of range", Packet{}.sel(table_, kStamp).key(9).op(NC_OP_COUNT)},
      {"position too long", Packet{}.op(NC_OP_SET_POSITION, 41).w(0).w(0)},
      {"filter count", Packet{}
                           .sel(table_, kStamp)
                           .key(0)
                           .op(NC_OP_SET_FILTER)
                           .w(20)
                           .w(0x7FFFFFF)
                           .w(0)
                           .op(NC_OP_COUNT)},
      {"filter slot size",
       Packet{}.sel(table_, kStamp).key(0).op(NC_OP_SET_FILTER).w(8).w(0).w(4).op(NC_OP_COUNT)},
      {"layout sentinel", Packet{}.sel(table_, kStamp).op(NC_OP_LOCK_TABLE, 1).w(4).w(0).w(400)},
      {"field sums length", Packet{}.sel(table_, kStamp).key(0).op(NC_OP_CALC_FIELD_SUMS, 1).w(4)},
      {"field sums size",
       Packet{}.sel(table_, kStamp).key(0).op(NC_OP_CALC_FIELD_SUMS, 1).w(8).w(8).w(0)},
      {"database name", Packet{}.op(NC_OP_OPEN_DATABASE).text(std::string(300, 'x'), NC_NAME_SIZE)},
      {"echo past the end", Packet{}.op(NC_OP_ECHO, 0, 64).w(0)},
      {"relation", Packet{}.op(NC_OP_READ_ROW).w(NC_ROWS_SESSIONS).w(0).w('!')},
      {"server table", Packet{}.op(NC_OP_COUNT_ROWS).w(17)},
  };
  for (Case& c : cases) {
    EXPECT_EQ(Run(a_, c.p), kErrBad) << c.what;
    ASSERT_EQ(c.p.size(), NC_HEADER_SIZE + NC_ERROR_TEXT_ENTRY) << c.what;
    EXPECT_EQ(c.p.b[NC_HEADER_SIZE], NC_ERRDATA_TEXT) << c.what;
  }
  // Headers that are not a request packet.
  for (u16 length : {u16{10}, u16{NC_BUFFER_SIZE}, u16{31}}) {
    Packet p;
    p.op(NC_OP_SERVER_WORD);
    p.ready();
    RT_StoreLE16(p.b.data(), length);
    engine_.execute(a_, p.b.data());
    EXPECT_EQ(p.status(), kErrBad) << length;
  }
  Packet kind;
  kind.op(NC_OP_SERVER_WORD);
  kind.b[NC_HDR_KIND] = NC_PKT_LOGIN;
  EXPECT_EQ(Run(a_, kind), kErrBad);

  // The first failing request stops the packet: what follows it never runs.
  Packet stop;
  stop.op(0x3F);
  Write(stop, NC_OP_INSERT, r);
  EXPECT_EQ(Run(a_, stop), kErrBad);
  Commit(a_);
  EXPECT_EQ(Count(a_), 0u);
}

TEST_F(ExecTest, RepliesNeverPassTheBuffer) {
  MakeTable();
  // The largest echo fills the body exactly; with a timing block it cannot.
  const u32 d = NC_BODY_SIZE - 4;
  Packet big;
  big.op(NC_OP_ECHO, 0, static_cast<u16>(d)).bytes(std::string(d, 'e'));
  ASSERT_EQ(Run(a_, big), 0u);
  EXPECT_EQ(big.size(), NC_BUFFER_SIZE);
  Packet timed;
  timed.op(NC_OP_TIMING).op(NC_OP_ECHO, 0, static_cast<u16>(d - 4)).bytes(std::string(d - 4, 'e'));
  EXPECT_EQ(Run(a_, timed), engine::ENG_ERR_REPLY_TOO_LARGE);

  // A batch read returns the records that fit.
  for (int part = 0; part < 4; part++) {
    Packet load;
    Lock(load);
    for (int i = part * 40; i < part * 40 + 40; i++)
      Write(load, NC_OP_INSERT,
            Record(("N" + std::to_string(1000 + i)).c_str(), i, "twenty characters...", 0, 0,
                   std::string(30, static_cast<char>('a' + i % 26)).c_str()));
    ASSERT_EQ(Run(a_, load), 0u);
  }
  Commit(a_);
  Packet batch;
  batch.sel(table_, kStamp)
      .key(0)
      .op(NC_OP_FIND, 255)
      .w(0)
      .w('=' | '>' << 8)
      .image(std::string(250, '\0'));
  ASSERT_EQ(Run(a_, batch), 0u);
  const u32 n = batch.word(0) >> 24;
  EXPECT_GT(n, 10u);
  EXPECT_LT(n, 160u);
  EXPECT_EQ((batch.word(0) >> 16) & 0xFF, u32{'>'});
}

TEST_F(ExecTest, BlobsAreWrittenReadAndDeletedInTheTransaction) {
  MakeTable();
  Packet lock;
  Lock(lock).op(NC_OP_BLOB_NEW);
  ASSERT_EQ(Run(a_, lock), 0u);
  const u32 id = lock.word(3);
  EXPECT_NE(id, 0u);
  const std::string data(9000, 'z');
  for (u32 at : {0u, 6000u}) {
    const std::string chunk = data.substr(at, 6000);
    Packet write;
    write.sel(table_, kStamp).op(NC_OP_BLOB_WRITE, 0, static_cast<u16>(chunk.size())).w(id).w(at);
    write.bytes(chunk);
    ASSERT_EQ(Run(a_, write), 0u);
    EXPECT_EQ(write.size(), NC_HEADER_SIZE);
  }
  std::string read;
  for (u32 more = 1; more;) {
    Packet p;
    p.sel(table_, kStamp).op(NC_OP_BLOB_READ).w(id).w(static_cast<u32>(read.size()));
    ASSERT_EQ(Run(a_, p), 0u);
    more = (p.word(0) >> 8) & 0xFF;
    const u32 length = p.word(0) >> 16;
    EXPECT_EQ(p.word(1), data.size());
    read.append(reinterpret_cast<const char*>(p.b.data()) + NC_HEADER_SIZE + 8, length);
    ASSERT_LE(read.size(), data.size());
  }
  EXPECT_EQ(read, data);
  Commit(a_, false);
  Packet after;
  after.sel(table_, kStamp).op(NC_OP_BLOB_READ).w(id).w(0);
  ASSERT_EQ(Run(a_, after), 0u);
  EXPECT_EQ(after.words(), (std::vector<u32>{0, 0}));
}

TEST_F(ExecTest, DefinitionRequestsBelongToTheTransaction) {
  MakeTable();
  Packet load;
  Lock(load);
  Write(load, NC_OP_INSERT, Record("A1", 1, "A"));
  Write(load, NC_OP_INSERT, Record("B2", 2, "B"));
  ASSERT_EQ(Run(a_, load), 0u);
  Commit(a_);

  // A new definition: the old stamp is refused from then on, the new one
  // taken; a conversion that copies every byte answers w0 = w1 = 0.
  const u32 size = static_cast<u32>(Record("X", 0, "").size());
  const u32 key0 = static_cast<u32>(Image(Record("X", 0, ""), 0).size());
  Packet def;
  Lock(def).sel(table_, kStamp + 1).op(NC_OP_STORE_TABLEDEF).bytes(LayoutBlock());
  def.sel(table_, kStamp + 1).op(NC_OP_CONVERT_DATA, 0, static_cast<u16>(size)).w(key0 | 12u << 16);
  def.w(0).w(0).w(8).w(size | size << 16).w(0).w(4).w(0);
  ASSERT_EQ(Run(a_, def), 0u);
  EXPECT_EQ(def.words(), (std::vector<u32>{0, 3, 0, 0}));
  Packet old;
  old.sel(table_, kStamp).key(0).op(NC_OP_COUNT);
  EXPECT_EQ(Run(a_, old), NC_ERR_TABLE_CHANGED);
  Packet dropped;
  dropped.sel(table_, kStamp + 1).op(NC_OP_DROP_TABLE);
  ASSERT_EQ(Run(a_, dropped), 0u);
  EXPECT_EQ(dropped.size(), NC_HEADER_SIZE);
  Packet gone;
  gone.sel(table_, kStamp + 1).key(0).op(NC_OP_COUNT);
  EXPECT_EQ(Run(a_, gone), NC_ERR_TABLE_GONE);

  // Rolled back: the table, its records and its stamp are as they were.
  Commit(a_, false);
  EXPECT_EQ(Count(a_), 2u);
}

// -- the error bodies --

TEST(ExecErrorReply, BodiesFollowTheCode) {
  struct Case {
    engine::EngError e;
    u32 status;
    std::vector<u8> head;  // the first bytes of the body
    u32 size;
  };
  engine::EngError text = engine::EngFail(NC_ERR_SERVER_TEXT, "t", 9);
  engine::EngError foreign = engine::EngFail(0x30A0001, "va");
  Case cases[] = {
      {engine::EngFail(NC_ERR_CANNOT_OPEN), NC_ERR_CANNOT_OPEN, {}, 0},
      {engine::EngFail(NC_ERR_CANNOT_OPEN, "why"),
       NC_ERR_CANNOT_OPEN,
       {NC_ERRDATA_TEXT, 0, 0, 0, 'w', 'h', 'y', 0},
       NC_ERROR_TEXT_ENTRY},
      {engine::EngFail(NC_ERR_TABLE_CHANGED, {}, 9), NC_ERR_TABLE_CHANGED, {0, 0, 0, 0, 9}, 8},
      {text, NC_ERR_SERVER_TEXT, {0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 't', 0}, 12 + 132},
      {foreign, engine::ENG_ERR_INTERNAL, {NC_ERRDATA_TEXT, 0, 0, 0, 'e'}, NC_ERROR_TEXT_ENTRY},
      {engine::EngFail(engine::ENG_ERR_WRITER_BUSY), engine::ENG_ERR_WRITER_BUSY, {}, 0},
  };
  for (const Case& c : cases) {
    std::vector<u8> body;
    EXPECT_EQ(engine::ErrorReply(c.e, body), c.status) << std::hex << c.e.code;
    EXPECT_EQ(body.size(), c.size) << std::hex << c.e.code;
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), body.begin())) << std::hex << c.e.code;
  }
  std::vector<u8> body;
  engine::ErrorReply(foreign, body);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data() + 4)), "error 0x30A0001: va");
}

}  // namespace
}  // namespace engtest
