// nc_database_test.cpp: the database object against a recording exchange
// with scripted replies (the open's request sequences, the check word, the
// character tables, the super-user role, the property and database requests,
// replies of bad lengths), and against the real local engine (dbm.so) with a
// database that engine::CreateDatabase made.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/db_services.h"
#include "db/flt_match.h"
#include "db/td_commit.h"
#include "db/tests/db_fixture.h"
#include "db/txn.h"
#include "engine/db.h"
#include "nc/nc_access.h"
#include "nc/nc_database.h"
#include "nc/nc_request.h"
#include "rt/byteorder.h"
#include "rt/taglist.h"
#include "support/nc_scripted.h"
#include "types/cht.h"
#include "types/tstr.h"

namespace {

using namespace rt;
using namespace nctest;

// Info() puts these two values into the scripted record, and the open test reads them back through
// DB_DatabaseId and DB_DatabaseOpenMode. The resume test uses kDbId + 1 for a different database
// under the same name.
constexpr u32 kDbId = 0x51500;
constexpr u32 kMode = 3;

// The reply of request 0x1B: u32 0, then the DbInfo record.
Bytes Info(bool open, const std::string& name, u32 id = kDbId) {
  // The four bytes in front of the record are the reply's first word, so each record offset counts
  // from info, not from r. The zero fill also ends the name, which therefore has to be shorter
  // than its field.
  Bytes r(4 + NC_DBINFO_SIZE, 0);
  u8* info = r.data() + 4;
  RT_StoreLE32(info + NC_DBINFO_OPEN, open ? 1 : 0);
  RT_StoreLE32(info + NC_DBINFO_OPEN_MODE, kMode);
  RT_StoreLE32(info + NC_DBINFO_ID, id);
  std::memcpy(info + NC_DBINFO_NAME, name.data(), name.size());
  return r;
}
// The reply of request 0x31: the first word, L << 16, the value padded.
Bytes Prop(const Bytes& value, u32 first = 0) {
  // The value's length goes into the upper half of the second word: a 4-byte value gives
  // 0x00040000, an empty one gives 0. A test passes first when it needs to see what becomes of
  // that word.
  return Words({first, static_cast<u32>(value.size()) << 16}) + Padded(value);
}
Bytes BuiltinTables() {
  const u8* set = CHT_BuiltinSet();
  return Bytes(set, set + TAG_Size(set));
}
// A character-table set of one entry.
Bytes TableSet(u16 id, const Bytes& data) {
  // An entry is a 2-byte id, a 2-byte length and the data; the last four bytes stay zero and end
  // the set. With {'q', 'Q', 0, 0} the length is 4 and the whole set has 12 bytes.
  Bytes set(4 + data.size() + 4, 0);
  RT_StoreLE16(set.data(), id);
  RT_StoreLE16(set.data() + 2, static_cast<u16>(data.size()));
  std::memcpy(set.data() + 4, data.data(), data.size());
  return set;
}
Bytes Code(const std::string& text) {
  // The text sits between a prefix byte and a closing zero, hence the two extra bytes: "RO"
  // becomes four bytes and "ADMINS" eight.
  Bytes b(text.size() + 2, 0);
  b[0] = TYP_CODE_PREFIX_TEXT;
  std::memcpy(b.data() + 1, text.data(), text.size());
  return b;
}

// The login seam is a plain function that knows no fixture object, so its counts are kept in
// globals. SetUp zeroes them, otherwise logins of an earlier test would be counted too.
u32 g_logins = 0;
u32 g_loginAgain = 0;
void countLogin(u32 again) {
  g_logins++;
  g_loginAgain = again;
}

class DatabaseFixture : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // These copies are taken before the installs below and before a test opens anything, because a
    // full open replaces the character tables and rebuilds the collation for the whole process.
    // TearDown puts them back, and the property test compares against them to show that a refused
    // open changed nothing.
    tables = CHT_Tables;
    collation = DB_Collation;
    services = DB_Services();
    NC_InstallDatabaseObject();
    NC_InstallDbServices(NC_DB_SERVICES_ROLE);
    g_logins = 0;
    g_loginAgain = 0;
    // The login at open is replaced by a counter, so a test can tell whether an open asked for a
    // login without scripting the login's own requests.
    const NcDatabaseSeams seams = {.defineSecurityTables = nullptr, .loginAtOpen = countLogin};
    savedSeams = NC_SetDatabaseSeams(&seams);
  }
  void TearDown() override {
    // The database goes first, while the seams, hooks and services it was opened with are still
    // installed. In the scripted tests the derived TearDown has already freed it, so this call
    // also runs with no database left.
    DB_FreeDatabase();
    NC_SetDatabaseSeams(&savedSeams);
    NC_SetDatabaseHooks(nullptr);
    DB_DefinitionRequests = DB_DefinitionRequestDefaults();
    DB_InstallServices(services);
    CHT_Tables = tables;
    DB_Collation = collation;
    DbTest::TearDown();
  }

  CharTables tables;
  DbCollation collation;
  DbServices services;
  NcDatabaseSeams savedSeams{};
};

class NcDatabaseTest : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    ASSERT_EQ(ex.Install(buf), 0u);
  }
  void TearDown() override {
    // The database is freed while the scripted exchange is still attached to the buffer; only then
    // is the exchange removed.
    DB_FreeDatabase();
    ex.Remove(buf);
    DatabaseFixture::TearDown();
  }

  // The reply of a full open's packet of properties after request 0x1B's:
  // check word 0, the built-in tables, an empty super-user role.
  void ScriptProperties() {
    // The three properties are asked for in one packet, so their values come back joined in a
    // single reply. They have to stand in the order of the requests: check word, tables, role.
    ex.Reply(Prop(Words({NC_DB_CHECK_WORD})) + Prop(BuiltinTables()) + Prop({}));
  }
  // A database opened without a name from a server that has "Sample" open.
  void OpenSample() {
    // Replies are queued before the call because the open sends its requests and reads the answers
    // before it returns. The packets it sent are dropped at the end, so a test that starts here
    // sees only its own.
    ex.Reply(Info(true, "Sample"));
    ScriptProperties();
    DB_NewDatabase();
    ASSERT_EQ(rttest::raisedBy([] { DB_OpenDatabase(nullptr, 0, 0); }), 0u);
    ASSERT_TRUE(DB_IsDatabaseOpen());
    ex.sent.clear();
  }
  // The opcode of each packet sent (its first request).
  std::vector<u8> Ops() const {
    // A packet counts once however many requests it holds: the three property requests show up as
    // a single opcode. An empty packet is listed as 0xFF, so it can't pass unnoticed.
    std::vector<u8> ops;
    for (const Bytes& p : ex.sent) ops.push_back(p.empty() ? 0xFF : p[0]);
    return ops;
  }
  // Each try starts from a new database object, and a raised error comes back as the result, with
  // 0 when nothing was raised.
  ErrorCode Open(const char* name, u32 quick = 0) {
    DB_NewDatabase();
    return rttest::raisedBy([&] { DB_OpenDatabase(name, 1, quick); });
  }

  NcRequestBuffer buf;
  ScriptedExchange ex;
};

// ---- the open --------------------------------------------------------------------------

TEST_F(NcDatabaseTest, OpenSendsItsRequestsInOrder) {
  const Bytes open15 = Bytes{NC_OP_OPEN_DATABASE, 1, 0, 0};
  // The three properties go in one packet, in the order they are checked.
  const std::vector<u8> props = {NC_OP_GET_DBPROPERTY};
  // Each request takes four bytes, the opcode, a zero and the id with its low byte first: 0x4D,
  // 0x13 is property 0x134D, followed by 0x134E and 0x136F.
  const Bytes propsPacket =
      Bytes{NC_OP_GET_DBPROPERTY, 0, 0x4D, 0x13, NC_OP_GET_DBPROPERTY, 0, 0x4E, 0x13,
            NC_OP_GET_DBPROPERTY, 0, 0x6F, 0x13};
  const Bytes none;  // the reply of a 0x15
  struct Case {
    const char* what;
    const char* name;  // given to the open
    u32 quick;
    std::vector<Bytes> replies;       // up to the properties
    std::vector<u8> ops;              // the requests sent before the properties
    std::vector<std::string> opened;  // the names of the 0x15 requests
    bool open;
  };
  const Case cases[] = {
      {"no name, the server has one open: no 0x15",
       nullptr,
       0,
       {Info(true, "Sample")},
       {NC_OP_DB_INFO},
       {},
       true},
      {"a name",
       "Sample",
       0,
       {none, Info(true, "Sample")},
       {NC_OP_OPEN_DATABASE, NC_OP_DB_INFO},
       {"Sample"},
       true},
      {"not open, but a name: 0x15 with it",
       "",
       0,
       {Info(false, "Other"), none, Info(true, "Other")},
       {NC_OP_DB_INFO, NC_OP_OPEN_DATABASE, NC_OP_DB_INFO},
       {"Other"},
       true},
      {"nothing open, no name", nullptr, 0, {Info(false, "")}, {NC_OP_DB_INFO}, {}, false},
      {"quick: no properties", nullptr, 1, {Info(true, "Sample")}, {NC_OP_DB_INFO}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ex.sent.clear();
    for (const Bytes& r : c.replies) ex.Reply(r);
    // Properties are scripted just for an open that will ask for them. The check further down that
    // no replies are left then shows that a successful open asked for neither more nor less.
    if (c.open && !c.quick) ScriptProperties();
    ASSERT_EQ(Open(c.name, c.quick), 0u);
    std::vector<u8> want = c.ops;
    if (c.open && !c.quick) want.insert(want.end(), props.begin(), props.end());
    EXPECT_EQ(Ops(), want);
    if (c.open && !c.quick) {
      EXPECT_EQ(ex.sent.back(), propsPacket);
    }
    std::vector<std::string> opened;
    for (const Bytes& p : ex.sent) {
      if (p[0] != NC_OP_OPEN_DATABASE) continue;
      // The size is asserted before the packet is split at byte 4, since the iterators below would
      // otherwise run past a short packet. The whole name field is compared later, so the bytes
      // behind the name count as well.
      ASSERT_EQ(p.size(), 4u + NC_NAME_SIZE);
      EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), open15);
      opened.emplace_back(reinterpret_cast<const char*>(p.data() + 4));
      EXPECT_EQ(Bytes(p.begin() + 4, p.end()), Field(opened.back(), NC_NAME_SIZE));
    }
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(DB_IsDatabaseOpen(), c.open ? 1u : 0u);
    EXPECT_EQ(NC_Database() != nullptr, c.open);
    EXPECT_EQ(buf.databaseOpen, c.open ? 1u : 0u);
    if (!c.open) continue;
    EXPECT_EQ(DB_DatabaseId(), kDbId);
    EXPECT_STREQ(DB_DatabaseName(), c.opened.empty() ? "Sample" : c.opened.back().c_str());
    EXPECT_EQ(DB_DatabaseOpenMode(), kMode);
    EXPECT_EQ(ex.replies.size(), 0u);
  }
  // Accessors without a database.
  DB_FreeDatabase();
  EXPECT_STREQ(DB_DatabaseName(), "");
  EXPECT_EQ(DB_DatabaseOpenMode(), 0u);
  // Without a database the name and the open mode fall back to empty values, but asking for the id
  // raises, so a caller has to check first.
  EXPECT_EQ(rttest::raisedBy([] { DB_DatabaseId(); }), NC_ERR_NO_DATABASE);
}

TEST_F(NcDatabaseTest, AServerThatKeepsNamingADatabaseIsAskedThreeTimes) {
  // Eight replies are queued and seven are used: three rounds of information and open, then a
  // fourth information reply that still names a database without having it open. That one ends the
  // loop with the error, and the unused reply is cleared at the end.
  for (int i = 0; i < 4; i++) {
    ex.Reply(Info(false, "Loop"));
    ex.Reply({});
  }
  EXPECT_EQ(Open(nullptr), NC_ERR_OPEN_REPEATED);
  EXPECT_EQ(Ops(),
            (std::vector<u8>{NC_OP_DB_INFO, NC_OP_OPEN_DATABASE, NC_OP_DB_INFO, NC_OP_OPEN_DATABASE,
                             NC_OP_DB_INFO, NC_OP_OPEN_DATABASE, NC_OP_DB_INFO}));
  EXPECT_FALSE(DB_IsDatabaseOpen());
  ex.replies.clear();
}

TEST_F(NcDatabaseTest, ANameTooLongForItsFieldIsRefusedBeforeAnythingIsSent) {
  // A name of exactly NC_NAME_SIZE characters is the shortest that fails, because the field also
  // has to hold the closing zero.
  const std::string longName(NC_NAME_SIZE, 'N');
  EXPECT_EQ(Open(longName.c_str()), TSTR_ERR_TOO_LONG);
  EXPECT_EQ(rttest::raisedBy([&] { DB_OpenLocalDatabase(longName.c_str(), 0, 0); }),
            TSTR_ERR_TOO_LONG);
  OpenSample();
  EXPECT_EQ(rttest::raisedBy([&] { NC_DatabaseCommand(longName.c_str(), 0, 0); }),
            TSTR_ERR_TOO_LONG);
  EXPECT_TRUE(ex.sent.empty());
  // The write position is back at the start of the body, so the refused command has left no
  // partial request for the next packet to carry along.
  EXPECT_EQ(buf.write, buf.buffer + NC_HDR_BODY);
}

// What the open does with the three properties it reads.
TEST_F(NcDatabaseTest, CheckWordCharacterTablesAndSuperUserRole) {
  const Bytes pairsOnly = TableSet(CHT_ENTRY_CASEPAIRS, {'q', 'Q', 0, 0});
  const Bytes graphicOnly = TableSet(CHT_ENTRY_GRAPHIC, {1, '#', 0, 0});
  struct Case {
    const char* what;
    Bytes checkWord, tables, role;
    ErrorCode raised;
    const char* roleText;
  };
  // A check word of 0 is the one that passes. The case without a check word therefore gives 7 as
  // the first word: the 7 is taken as the check word and fails, which a first word of 0 could not
  // show.
  const Bytes zero = Prop(Words({0}));
  const Bytes builtin = Prop(BuiltinTables());
  const Case cases[] = {
      {"empty role: the text", zero, builtin, Prop({}), 0, "SUPER"},
      {"the database's role", zero, builtin, Prop(Code("ADMINS")), 0, "ADMINS"},
      {"no check word: the first word stands in", Prop({}, 7), builtin, Prop({}), NC_ERR_CHECK_WORD,
       nullptr},
      {"another check word", Prop(Words({1})), builtin, Prop({}), NC_ERR_CHECK_WORD, nullptr},
      {"a check word of 2 bytes", Prop({0, 0}), builtin, Prop({}), NC_ERR_BAD_REPLY, nullptr},
      {"no character tables", zero, Prop({}), Prop({}), NC_ERR_NO_CHAR_TABLES, nullptr},
      {"an empty set", zero, Prop({0, 0, 0, 0}), Prop({}), NC_ERR_NO_CHAR_TABLES, nullptr},
      {"a set without case pairs", zero, Prop(graphicOnly), Prop({}), NC_ERR_NO_CHAR_TABLES,
       nullptr},
      {"a malformed set", zero, Prop(TableSet(CHT_ENTRY_ORDER, {1, 2, 3, 4})), Prop({}),
       CHT_ERR_BAD_SET, nullptr},
      {"a role of 252 bytes without its end", zero, builtin, Prop(Bytes(NC_ROLE_SIZE, 'R')),
       NC_ERR_PROPERTY_LONG, nullptr},
      {"the database's own case pairs", zero, Prop(pairsOnly), Prop({}), 0, "SUPER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases that succeed install tables of their own, so each case starts again from the saved
    // ones. The collation is derived from the tables and has to be rebuilt after them.
    CHT_Tables = tables;
    DB_InitCollation(DB_Collation, CHT_Tables);
    ex.sent.clear();
    ex.Reply(Info(true, "Sample"));
    ex.Reply(c.checkWord + c.tables + c.role);
    EXPECT_EQ(Open(nullptr), c.raised);
    EXPECT_EQ(DB_IsDatabaseOpen(), c.raised ? 0u : 1u);
    EXPECT_EQ(buf.databaseOpen, c.raised ? 0u : 1u);
    // A refused open must also use up its reply; bytes left unread could be taken for the answer
    // to the next request.
    EXPECT_EQ(NC_ReplyLeft(), 0u);
    ex.replies.clear();
    if (c.raised) {
      EXPECT_EQ(std::memcmp(&CHT_Tables, &tables, sizeof tables), 0) << "the tables changed";
      continue;
    }
    EXPECT_STREQ(DB_SuperUserRole(), c.roleText);
    // A second collation is built from the tables now in force and compared byte by byte. If the
    // open had changed the tables without rebuilding DB_Collation, the two would differ.
    DbCollation rebuilt;
    DB_InitCollation(rebuilt, CHT_Tables);
    EXPECT_EQ(std::memcmp(&rebuilt, &DB_Collation, sizeof rebuilt), 0) << "collation not rebuilt";
  }
  // The last case installed its own pairs: 'q' and 'Q' are cases of one
  // another, every other letter is caseless now.
  EXPECT_EQ(CHT_Upper('q'), 'Q');
  EXPECT_EQ(CHT_Upper('a'), 'a');
  DB_FreeDatabase();
  EXPECT_EQ(rttest::raisedBy([] { DB_SuperUserRole(); }), NC_ERR_NO_DATABASE);
}

TEST_F(NcDatabaseTest, RepliesOfBadLengthsAreRefusedAndLeaveNothingToRead) {
  const Bytes zero = Prop(Words({0})), builtin = Prop(BuiltinTables()), none = Prop({});
  // The name field is filled to its last byte, so no zero ends it. The extra 4 in the offset skips
  // the reply's first word.
  Bytes unterminated = Info(true, "");
  std::memset(unterminated.data() + 4 + NC_DBINFO_NAME, 'x', NC_NAME_SIZE);
  struct Case {
    const char* what;
    std::vector<Bytes> replies;
    ErrorCode raised;
  };
  // The spare replies matter: an open that missed the bad length would find answers and go on, and
  // the wrong result would show. In the case of the property longer than its reply, 100 << 16
  // announces 100 bytes where none follow.
  const Case cases[] = {
      // Each with the replies a sound open would go on with.
      {"DbInfo cut short", {Bytes(100, 0), zero + builtin + none}, NC_ERR_BAD_REPLY},
      {"DbInfo with a word more",
       {Info(true, "Sample") + Words({0}), zero + builtin + none},
       NC_ERR_BAD_REPLY},
      {"DbInfo name without its end", {unterminated, zero + builtin + none}, NC_ERR_BAD_REPLY},
      {"a property longer than the reply",
       {Info(true, "C"), Prop(Words({0})) + Words({0, 100u << 16})},
       NC_ERR_BAD_REPLY},
      {"character tables longer than a set",
       {Info(true, "C"), Prop(Words({0})) + Prop(Bytes(CHT_SET_MAXSIZE + 4, 1)) + none},
       NC_ERR_PROPERTY_LONG},
      {"a role longer than its room",
       {Info(true, "C"), Prop(Words({0})) + Prop(BuiltinTables()) + Prop(Bytes(300, 'R'))},
       NC_ERR_PROPERTY_LONG},
      {"the properties' packet with a word more",
       {Info(true, "C"), zero + builtin + none + Words({0})},
       NC_ERR_BAD_REPLY},
      {"the properties' packet without the role",
       {Info(true, "C"), zero + builtin},
       NC_ERR_BAD_REPLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Bytes& r : c.replies) ex.Reply(r);
    EXPECT_EQ(Open(nullptr), c.raised);
    EXPECT_FALSE(DB_IsDatabaseOpen());
    EXPECT_EQ(NC_ReplyLeft(), 0u);
    // A case that fails on its first reply leaves the second one queued, where it would answer the
    // first request of the next case.
    ex.replies.clear();
  }

  // A value longer than the caller's room: nothing is written beyond it.
  OpenSample();
  // The room is twice the size given to the call, so the bytes from room[4] on act as a guard. The
  // first byte keeps its fill too: an 8-byte value for 4 bytes of room is refused whole, not cut
  // to fit.
  u8 room[8];
  std::memset(room, 0xAB, sizeof room);
  ex.Reply(Prop(Bytes(8, 1)));
  EXPECT_EQ(rttest::raisedBy([&] { NC_GetDbProperty(0x1351, room, 4); }), NC_ERR_PROPERTY_LONG);
  EXPECT_EQ(room[0], 0xAB);
  EXPECT_EQ(room[4], 0xAB);
  EXPECT_EQ(NC_ReplyLeft(), 0u);
}

// ---- the requests of an open database ---------------------------------------------------

TEST_F(NcDatabaseTest, RequestsNeedAnOpenDatabase) {
  // The object exists here but was never opened, and that alone does not satisfy the requests.
  DB_NewDatabase();
  u32 v = 0;
  const std::function<void()> requests[] = {
      [&] { NC_GetDbProperty(0x1370, &v, 4); }, [] { NC_GetDbPropertyWord(); },
      [&] { NC_SetDbProperty(0x1370, &v); },    [&] { NC_SetDbPropertyAny(0x1370, &v); },
      [] { NC_DatabaseCommand("X", 0, 0); },    [] { NC_Notify(); },
      [] { NC_CloseServerDatabase(); },
  };
  for (const auto& r : requests) EXPECT_EQ(rttest::raisedBy(r), NC_ERR_NO_DATABASE);
  EXPECT_TRUE(ex.sent.empty());
}

TEST_F(NcDatabaseTest, GoldenBytesOfTheDatabaseRequests) {
  OpenSample();
  // Four different bytes make the byte order visible: the packet has to carry 4, 3, 2, 1.
  u32 word = 0x01020304;
  struct Case {
    const char* what;
    std::function<void()> call;
    Bytes reply;
    Bytes sent;
  };
  // A set request is the opcode and three zeros, the id, the value's length and the value, so a
  // 4-byte value makes 12 bytes. Property 0x136F is accepted by NC_SetDbPropertyAny here, while
  // NC_SetDbProperty refuses it further down.
  const Case cases[] = {
      {"get property",
       [] {
         u8 v[4];
         NC_GetDbProperty(0x1351, v, sizeof v);
       },
       Prop(Words({9})), Bytes{0x31, 0, 0x51, 0x13}},
      {"set property",
       [&] { NC_SetDbProperty(0x1370, &word); },
       {},
       Bytes{0x32, 0, 0, 0, 0x70, 0x13, 4, 0, 4, 3, 2, 1}},
      {"set any: a read-only one",
       [] { NC_SetDbPropertyAny(0x136F, Code("RO").data()); },
       {},
       Bytes{0x32, 0, 0, 0, 0x6F, 0x13, 4, 0, TYP_CODE_PREFIX_TEXT, 'R', 'O', 0}},
      {"database command",
       [] { NC_DatabaseCommand("Db", 5, 0x0A0B0C0D); },
       {},
       Bytes{0x17, 5, 0, 0, 0x0D, 0x0C, 0x0B, 0x0A} + Field("Db", NC_NAME_SIZE)},
      {"database command without a name",
       [] { NC_DatabaseCommand(nullptr, 0, 0); },
       {},
       Bytes{0x17, 0, 0, 0, 0, 0, 0, 0} + Field("", NC_NAME_SIZE)},
      {"notify", [] { NC_Notify(); }, {}, Bytes{0x2C, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ex.sent.clear();
    ex.Reply(c.reply);
    ASSERT_EQ(rttest::raisedBy(c.call), 0u);
    ASSERT_EQ(ex.sent.size(), 1u);
    EXPECT_EQ(ex.sent[0], c.sent);
  }

  // The word property: its value, or the reply's first word without one.
  ex.Reply(Prop(Words({77})));
  ex.Reply(Prop({}, 66));
  EXPECT_EQ(NC_GetDbPropertyWord(), 77u);
  EXPECT_EQ(NC_GetDbPropertyWord(), 66u);

  // Read-only properties (by the id's low 16 bits) are refused unsent.
  ex.sent.clear();
  // The last id, 0x2136F, has 0x136F in its low 16 bits and is refused like the plain one;
  // comparing the full id would let it through.
  for (u32 id : {0x134Eu, 0x134Fu, 0x136Fu, 0x2136Fu})
    EXPECT_EQ(rttest::raisedBy([&] { NC_SetDbProperty(id, &word); }), NC_ERR_PROPERTY_READ_ONLY);
  EXPECT_TRUE(ex.sent.empty());

  // The server close frees the database object first.
  ASSERT_EQ(rttest::raisedBy([] { NC_CloseServerDatabase(); }), 0u);
  ASSERT_EQ(ex.sent.size(), 1u);
  EXPECT_EQ(ex.sent[0], (Bytes{0x16, 0, 0, 0}));
  EXPECT_EQ(NC_Database(), nullptr);
  EXPECT_EQ(buf.databaseOpen, 0u);
}

TEST_F(NcDatabaseTest, InfoWithoutAConnectionIsMadeLocally) {
  NC_SetBuffer(nullptr);
  NC_Settings().cacheKb = 1234;
  u8 info[NC_DBINFO_SIZE];
  // The fill shows that the whole record is written: bytes the call skipped would still be 0xCC,
  // while the expected record is zero outside its three fields.
  std::memset(info, 0xCC, sizeof info);
  NC_GetDbInfo(info);
  // Settings and buffer are put back before anything is checked, because the fixture's TearDown
  // and later tests work with them.
  NC_Settings() = NcSettings{};
  NC_SetBuffer(&buf);
  Bytes want(NC_DBINFO_SIZE, 0);
  RT_StoreLE32(want.data() + NC_DBINFO_CACHE_KB, 1234);
  RT_StoreLE32(want.data() + NC_DBINFO_COMMIT_CACHE, 1);
  RT_StoreLE32(want.data() + NC_DBINFO_LOCAL, NC_DBINFO_LOCAL_MARK);
  EXPECT_EQ(Bytes(info, info + sizeof info), want);
  EXPECT_TRUE(ex.sent.empty());
}

u32 g_securityCalls = 0;
bool g_securityInTxn = false;
void defineTables() {
  g_securityCalls++;
  // The top transaction being the outer one shows that the tables are defined directly in it, not
  // in a transaction nested inside.
  g_securityInTxn = DB_TxnActive() && DB_TxnTop == DB_TxnOuter;
}

TEST_F(NcDatabaseTest, SecurityTablesAreDefinedInAWriteTransactionOfTheirOwn) {
  const NcDatabaseSeams seams = {.defineSecurityTables = defineTables, .loginAtOpen = countLogin};
  // This replaces the seams set by the fixture, so the login counter is passed again. TearDown
  // restores the ones saved before both.
  NC_SetDatabaseSeams(&seams);
  g_securityCalls = 0;
  OpenSample();
  EXPECT_EQ(g_securityCalls, 1u);
  EXPECT_TRUE(g_securityInTxn);
  EXPECT_FALSE(DB_TxnActive());
  // A quick open defines nothing.
  ex.Reply(Info(true, "Sample"));
  // Only the information reply is scripted, since a quick open reads no properties.
  EXPECT_EQ(Open(nullptr, 1), 0u);
  EXPECT_EQ(g_securityCalls, 1u);
}

TEST_F(NcDatabaseTest, AResumeReopensByNameAndLogsInAgainOnlyForTheSameDatabase) {
  OpenSample();
  // The hooks can be read here only by replacing them: the call returns the previous set, so null
  // goes in for a moment and the same hooks are put back.
  const NcDatabaseHooks hooks = NC_SetDatabaseHooks(nullptr);
  NC_SetDatabaseHooks(&hooks);
  // The same database: reopened by its name and its reported open mode.
  ex.Reply({});
  ex.Reply(Info(true, "Sample"));
  ScriptProperties();
  // It starts at 1 so that the 0 checked below must come from the hook.
  u32 other = 1;
  ASSERT_EQ(rttest::raisedBy([&] { other = hooks.reopen(nullptr); }), 0u);
  EXPECT_EQ(other, 0u);
  ASSERT_FALSE(ex.sent.empty());
  EXPECT_EQ(Bytes(ex.sent[0].begin(), ex.sent[0].begin() + 8),
            (Bytes{NC_OP_OPEN_DATABASE, 1, 0, 0, 'S', 'a', 'm', 'p'}));
  // The count is 1 and not 2 because the plain open in OpenSample does not log in; the login comes
  // from the reopen, which passes 1 to mark it as a repeated one.
  EXPECT_EQ(g_logins, 1u);
  EXPECT_EQ(g_loginAgain, 1u);
  // Another database under the name: the connection is to be dropped.
  ex.Reply({});
  ex.Reply(Info(true, "Sample", kDbId + 1));
  ScriptProperties();
  ASSERT_EQ(rttest::raisedBy([&] { other = hooks.reopen(nullptr); }), 0u);
  EXPECT_EQ(other, 1u);
  // The id differs from the one opened before, so the hook returns 1 and no login is made in the
  // other database.
  EXPECT_EQ(g_logins, 1u);
}

// ---- the local engine ------------------------------------------------------------------

class NcLocalDatabaseTest : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    // mkdtemp replaces the six X characters in place, so it needs a writable string that ends with
    // them, and dir can be taken only afterwards.
    std::string t = (std::filesystem::temp_directory_path() / "nc_database_XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir = t;
    path = dir + "/Local.qdb";
    ASSERT_TRUE(engine::CreateDatabase(path, "Local").ok());
  }
  void TearDown() override {
    // The close comes before the folder is removed, so that the engine no longer works on files in
    // it. It must not raise even when the test has already closed the database itself.
    EXPECT_EQ(rttest::raisedBy([] { DB_CloseLocalDatabase(); }), 0u);
    EXPECT_EQ(NC_Connection(), nullptr);
    std::filesystem::remove_all(dir);
    DatabaseFixture::TearDown();
  }
  std::string dir, path;
};

TEST_F(NcLocalDatabaseTest, OpensADatabaseOfTheLocalEngine) {
  ASSERT_EQ(rttest::raisedBy([&] { DB_OpenLocalDatabase(path.c_str(), 0, 1); }), 0u);
  ASSERT_NE(NC_Connection(), nullptr);
  EXPECT_EQ(NC_Connection()->windowsLogon, 1u);
  EXPECT_TRUE(DB_IsDatabaseOpen());
  EXPECT_STREQ(DB_DatabaseName(), "Local");
  // The engine gives the new database its id, so the test can only ask that it is not 0.
  EXPECT_NE(DB_DatabaseId(), 0u);
  EXPECT_STREQ(DB_SuperUserRole(), "SUPER");
  EXPECT_EQ(g_logins, 1u);
  EXPECT_EQ(NC_Buffer()->databaseOpen, 1u);

  // Properties through the engine.
  u32 word = 4711;
  ASSERT_EQ(rttest::raisedBy([&] { NC_SetDbProperty(NC_DBPROP_WORD, &word); }), 0u);
  u32 got = 0;
  ASSERT_EQ(rttest::raisedBy([&] { got = NC_GetDbPropertyWord(); }), 0u);
  EXPECT_EQ(got, 4711u);

  // The close ends the connection with the database.
  ASSERT_EQ(rttest::raisedBy([] { DB_CloseLocalDatabase(); }), 0u);
  EXPECT_EQ(NC_Connection(), nullptr);
  EXPECT_FALSE(DB_IsDatabaseOpen());
}

// A name the engine cannot open is retried without it; when the engine has
// no database open either, the open fails with the name and the engine's
// reason (an empty name: that no file is named).
TEST_F(NcLocalDatabaseTest, AFileTheEngineCannotOpenIsNamedWithTheEnginesReason) {
  const std::string missing = dir + "/Missing.qdb";
  const std::string text = dir + "/Text.qdb";
  FILE* f = std::fopen(text.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(std::string(9000, 'x').c_str(), f);
  std::fclose(f);
  const std::string empty = dir + "/Empty.qdb";
  std::fclose(std::fopen(empty.c_str(), "w"));
  // The holder stays open while the cases run, so the open of Held.qdb meets a file in use.
  engine::Database holder;  // holds the file as another process would
  const std::string held = dir + "/Held.qdb";
  ASSERT_TRUE(engine::CreateDatabase(held, "Held").ok());
  ASSERT_TRUE(holder.open(held, false).ok());
  struct Case {
    std::string name;
    std::string text;  // what the composed text holds
  } cases[] = {
      {missing, "The database " + missing + " cannot be opened: the file does not exist."},
      {dir, "The database " + dir + " cannot be opened: it is a folder, not a database file."},
      {text, "The database " + text + " cannot be opened: "},
      {empty, "The database " + empty + " cannot be opened: " + empty + " is not a database file"},
      {held, "in use by another process"},
      {"", "No database file is named"},
  };
  for (const Case& c : cases) {
    // The expected text is searched for inside the composed one, so a case can fix just the part
    // it is about: for Text.qdb the sentence is checked up to the colon and the engine's reason is
    // left open.
    const dbtest::Raised r = dbtest::raise([&] { DB_OpenLocalDatabase(c.name.c_str(), 0, 0); });
    EXPECT_EQ(r.code, c.name.empty() ? NC_ERR_NO_DATABASE_NAMED : NC_ERR_OPEN_FAILED) << c.name;
    EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    // A failed open keeps the connection it made, although no database is open on it; TearDown
    // closes it.
    EXPECT_NE(NC_Connection(), nullptr);
    EXPECT_FALSE(DB_IsDatabaseOpen());
    EXPECT_EQ(g_logins, 0u);
  }
  // The files that were no database are left as they were, with no lock
  // file beside them.
  EXPECT_EQ(std::filesystem::file_size(text), 9000u);
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);
  EXPECT_FALSE(std::filesystem::exists(text + "-lock"));
  EXPECT_FALSE(std::filesystem::exists(empty + "-lock"));
}

// With a connection, the local open keeps it; the engine's own open database
// is taken when the named one cannot be opened, without the login at open,
// and any other failure of the open is passed on as it came.
TEST_F(NcLocalDatabaseTest, TheRetryTakesTheEnginesDatabaseWithoutTheLogin) {
  ASSERT_EQ(rttest::raisedBy([&] { DB_OpenLocalDatabase(path.c_str(), 0, 0); }), 0u);
  ServerConnection* c = NC_Connection();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(g_logins, 1u);
  ScriptedExchange ex;
  // Only the exchange function and its context are swapped, so the real connection and its buffer
  // stay in use while the replies are scripted.
  const NcExchangeFn realExchange = c->buffer.exchange;
  void* const realContext = c->buffer.exchangeContext;
  c->buffer.exchange = ScriptedExchange::Exchange;
  c->buffer.exchangeContext = &ex;

  // The open by name fails, the retry without a name asks for the information and finds a database
  // open, and the properties follow. That makes three packets, with no second open request among
  // them.
  ex.Reply({}, NC_ERR_CANNOT_OPEN);
  ex.Reply(Info(true, "Engines"));
  ex.Reply(Prop(Words({0})) + Prop(BuiltinTables()) + Prop({}));
  EXPECT_EQ(rttest::raisedBy([] { DB_OpenLocalDatabase("Other", 0, 0); }), 0u);
  EXPECT_EQ(NC_Connection(), c);
  EXPECT_STREQ(DB_DatabaseName(), "Engines");
  // The count is still 1 from the first, real open, so the retry has not logged in.
  EXPECT_EQ(g_logins, 1u);
  ASSERT_EQ(ex.sent.size(), 3u);
  EXPECT_EQ(ex.sent[0][0], NC_OP_OPEN_DATABASE);
  EXPECT_EQ(ex.sent[1][0], NC_OP_DB_INFO);

  ex.sent.clear();
  // This error is not the one that leads to a retry, so a single packet goes out and the code
  // reaches the caller unchanged.
  ex.Reply({}, NC_ERR_SERVER_GONE);
  EXPECT_EQ(rttest::raisedBy([] { DB_OpenLocalDatabase("Other", 0, 0); }), NC_ERR_SERVER_GONE);
  EXPECT_EQ(ex.sent.size(), 1u);
  EXPECT_FALSE(DB_IsDatabaseOpen());

  // The real exchange has to be back before the test ends: ex is a local object, and TearDown
  // closes the database over this connection.
  c->buffer.exchange = realExchange;
  c->buffer.exchangeContext = realContext;
}

}  // namespace
