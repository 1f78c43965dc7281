// nc_access_test.cpp: the record runtime on real tables, end to end: the
// server access attached, a database that engine::CreateDatabase made, opened
// through the local engine library (dbm.so) and through veldr-server over
// loopback. Tables are defined from templates and committed, written and
// read through the record runtime's own operations inside write
// transactions; a second session of the same database (a request buffer of
// its own, through the client's stubs) sees what was committed, and writes
// the record another session is about to change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/db_services.h"
#include "db/db_tabletest.h"
#include "db/flt_match.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td_commit.h"
#include "db/td_template.h"
#include "db/tests/db_fixture.h"
#include "db/txn.h"
#include "engine/db.h"
#include "engine/tests/support/client_session.h"
#include "engine/tests/support/client_stubs.h"
#include "engine/tests/support/server_process.h"
#include "nc/nc_access.h"
#include "nc/nc_database.h"
#include "nc/nc_diag.h"
#include "nc/nc_remote.h"
#include "nc/nc_server.h"
#include "rt/mem.h"
#include "types/cht.h"
#include "types/dec.h"
#include "types/typ_ref.h"

namespace {

using namespace rt;
using dbtest::raise;

enum class Backend { Local, Server };

constexpr i32 kItems = 50100;
constexpr u32 kNo = 1, kName = 2, kQty = 3, kAmount = 4, kPicture = 5, kPrice = 6;

const char* Company() { return "SAMPLE"; }
ErrorCode CompanyExists(const char*, u32, u32) { return 0; }
u32 AllRights(i32, i32, const char*, u32, u32, u32) { return DB_RIGHTS_ALL; }

// "Items": No. (Code 10; key 0, SumIndex Amount), Name (Text, `nameLength`),
// Qty (Integer; key 1 with SumIndex Amount unless `changed`), Amount
// (Decimal), Picture (BLOB); `changed` adds Price (Decimal) and a key on Name
// and drops the key on Qty.
TD* ItemsTemplate(i32 nameLength = 20, bool changed = false) {
  std::vector<TDItem> items = {TDName("Items"),
                               TDField(kNo, TYP_CODE),
                               TDText(DB_PROP_FIELDNAME, "No."),
                               TDInt(DB_PROP_LENGTH, 10),
                               TDField(kName, TYP_TEXT),
                               TDText(DB_PROP_FIELDNAME, "Name"),
                               TDInt(DB_PROP_LENGTH, nameLength),
                               TDField(kQty, TYP_INTEGER),
                               TDText(DB_PROP_FIELDNAME, "Qty"),
                               TDField(kAmount, TYP_DECIMAL),
                               TDText(DB_PROP_FIELDNAME, "Amount"),
                               TDField(kPicture, TYP_VALUEREF),
                               TDText(DB_PROP_FIELDNAME, "Picture")};
  if (changed) {
    items.push_back(TDField(kPrice, TYP_DECIMAL));
    items.push_back(TDText(DB_PROP_FIELDNAME, "Price"));
  }
  items.push_back(TDFields(DB_PROP_KEYFIELDS, {kNo}));
  items.push_back(TDFields(DB_PROP_SUMINDEXFIELDS, {kAmount}));
  if (changed) {
    items.push_back(TDFields(DB_PROP_KEYFIELDS, {kName}));
  } else {
    items.push_back(TDFields(DB_PROP_KEYFIELDS, {kQty}));
    items.push_back(TDFields(DB_PROP_SUMINDEXFIELDS, {kAmount}));
  }
  return DB_TDBuild(kItems, nullptr, items);
}

struct Item {
  std::string no, name;
  i32 qty;
  i32 amount;
};
const std::vector<Item> kRecords = {
    {"A1", "Anna", 5, 10}, {"B2", "Bert", 3, 20}, {"C3", "Cleo", 5, 30}, {"D4", "Dora", 7, 40}};

// ---- the record runtime's side ------------------------------------------------------

std::string Text(Rec* rec, RecBuf* b, u32 field) {
  u8 work[DB_VALUE_WORK];
  return static_cast<const char*>(
      DB_RecFieldValueAs(rec, b, DB_RecField(rec, field), TYP_TEXT, work));
}
i32 Dec(Rec* rec, RecBuf* b, u32 field) {
  Decimal d;
  std::memcpy(&d, DB_RecFieldValue(rec, b, DB_RecField(rec, field)), sizeof d);
  return DEC_ToInt(&d);
}
void SetText(Rec* rec, RecBuf* b, u32 field, const std::string& v) {
  DB_RecSetField(rec, b, DB_RecField(rec, field), TYP_TEXT, v.c_str(),
                 static_cast<i32>(v.size() + 1), 0);
}
void SetInt(Rec* rec, RecBuf* b, u32 field, i32 v) {
  DB_RecSetField(rec, b, DB_RecField(rec, field), TYP_INTEGER, &v, sizeof v, 0);
}
void SetDec(Rec* rec, RecBuf* b, u32 field, i32 v) {
  Decimal d;
  DEC_FromInt(&d, v);
  DB_RecSetField(rec, b, DB_RecField(rec, field), TYP_DECIMAL, &d, sizeof d, 0);
}
void Fill(Rec* rec, RecBuf* b, const Item& item) {
  DB_RecInit(rec, b, 0);
  SetText(rec, b, kNo, item.no);
  SetText(rec, b, kName, item.name);
  SetInt(rec, b, kQty, item.qty);
  SetDec(rec, b, kAmount, item.amount);
}
// The buffer's BLOB field loaded with `data` (owned, modified); empty data
// leaves the field empty.
void LoadBlob(Rec* rec, RecBuf* b, const std::vector<u8>& data) {
  if (data.empty()) return;
  const FieldDesc* f = DB_RecField(rec, kPicture);
  void* block = MEM_Alloc(static_cast<u32>(data.size()));
  std::memcpy(block, data.data(), data.size());
  ValueRef ref;
  std::memcpy(&ref, DB_RecBufData(b) + f->offset, sizeof ref);
  TYP_RefAssign(&ref, block, b);
  TYP_RefSetFlag(&ref);
  std::memcpy(DB_RecBufData(b) + f->offset, &ref, sizeof ref);
}

// The found character of FIND from the key `no` (0: nothing found) and the
// No. of the record found.
std::pair<char, std::string> Find(Rec* rec, const std::string& no, const char* search) {
  RecBuf* b = DB_RecBufAlloc(rec);
  SetText(rec, b, kNo, no);
  DB_Catch({DB_ERR_NOT_FOUND});
  const char found = DB_RecFind(rec, b, search);
  const std::string at = found ? Text(rec, b, kNo) : "";
  DB_RecBufFree(b);
  return {found, at};
}

// The No. of every record the Rec's filters pass, in its key's order.
std::vector<std::string> Walk(Rec* rec) {
  std::vector<std::string> out;
  RecBuf* b = DB_RecBufAlloc(rec);
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(rec, b, "-")) {
    do out.push_back(Text(rec, b, kNo));
    while (DB_RecNext(rec, b, 1) == 1);
  }
  DB_RecBufFree(b);
  return out;
}

// The sum of Amount over the filtered records of the Rec's current key, from
// the key's SumIndex at the database.
i32 SumOfAmount(Rec* rec) {
  DB_FltPrepare(rec);
  Decimal sum;
  const u32 fields[] = {kAmount};
  rec->ops->CalcSums(rec->table, &sum, 1, 1, DB_RecCurrentKey(rec), &rec->filters, fields);
  return DEC_ToInt(&sum);
}

// Items opened under the default owner: it outlives the region it was opened
// in, until it is closed.
Rec* OpenItems() {
  Rec* rec = nullptr;
  DB_RecOpen(&rec, kItems);
  DB_RecSetOwner(rec, MEM_DefaultOwner);
  return rec;
}

// Runs `work` inside a write transaction that commits at its end.
template <class F>
void InTransaction(F&& work) {
  DB_TxnBegin();
  work();
  DB_TxnEnd(1);
}

void Commit(const TD* tpl) {
  InTransaction([&] { DB_TDCommit(tpl, DB_COMMIT_NO_RIGHTS, nullptr); });
}

void InsertAll(const std::vector<Item>& items) {
  Rec* rec = OpenItems();
  InTransaction([&] {
    RecBuf* b = DB_RecBufAlloc(rec);
    for (const Item& item : items) {
      Fill(rec, b, item);
      DB_RecInsert(rec, b, 0);
    }
    DB_RecBufFree(b);
  });
  DB_RecClose(rec);
}

// ---- a second session ------------------------------------------------------------------

// Another session of the same database, with a request buffer of its own:
// through the local engine's channel with an engine session of its own, or
// through a connection of its own to the server. Its requests are the
// client's stubs; use() makes its buffer the process's one, back() the
// connection's again.
class OtherSession {
 public:
  ~OtherSession() { close(); }
  void open(const std::string& server) {
    if (!server.empty()) {
      network_ = std::make_unique<engtest::ClientSession>();
      network_->open(server.c_str());
      buffer_ = &network_->buffer();
    } else {
      channel_ = NC_Connection()->channel;
      ASSERT_EQ(
          channel_->engine.fn<NcEngOpenFn>(NC_ENG_OPEN)(&handle_, NC_CLIENT_KIND, 0, nullptr, 1000),
          0u);
      ASSERT_EQ(NC_InitBuffer(own_), 0u);
      own_.exchange = NC_ChannelExchange;
      own_.exchangeContext = channel_;
      RT_StoreLE32(own_.buffer + NC_HDR_SESSION, handle_);
      own_.connected = 1;
      buffer_ = &own_;
    }
    use();
    engtest::OpenDatabase("");
    back();
  }
  void close() {
    if (!buffer_) return;
    if (NC_Buffer() == buffer_) NC_SetBuffer(nullptr);
    if (network_) network_->close();
    if (channel_) {
      channel_->engine.fn<NcEngCloseFn>(NC_ENG_CLOSE)(handle_);
      NC_FreeBuffer(own_);
    }
    network_.reset();
    channel_ = nullptr;
    buffer_ = nullptr;
  }
  void use() { NC_SetBuffer(buffer_); }
  static void back() { NC_SetBuffer(&NC_Connection()->buffer); }

  // The table as the client's runtime has it now: its definition, storage
  // and definition stamp.
  static engtest::ClientTable TableOf(Rec* rec) {
    const RemoteTable* t = NC_Remote(rec->table);
    return engtest::ClientTable(rec->td, NC_RemoteStorage(t), t->definition->obj.definition.word0);
  }

 private:
  std::unique_ptr<engtest::ClientSession> network_;
  NcChannel* channel_ = nullptr;
  u32 handle_ = 0;
  NcRequestBuffer own_;
  NcRequestBuffer* buffer_ = nullptr;
};

// The records another session reads (key 0 order), made memory-form
// buffers of the Rec's definition; their No. and Amount.
std::vector<std::pair<std::string, i32>> ReadOther(OtherSession& other, Rec* rec) {
  engtest::ClientTable t = OtherSession::TableOf(rec);
  other.use();
  const std::vector<std::string> images = t.readPacked(50, "");
  OtherSession::back();
  std::vector<std::pair<std::string, i32>> out;
  RecBuf* b = DB_RecBufAlloc(rec);
  for (const std::string& image : images) {
    EXPECT_EQ(image.size(), static_cast<size_t>(rec->td->storedSize));
    std::memset(DB_RecBufData(b), 0, rec->td->storedSize);
    std::memcpy(DB_RecBufData(b), image.data(),
                std::min<size_t>(image.size(), rec->td->storedSize));
    DB_TDConvertRecord(rec->td, DB_RecBufData(b), 0, 0);
    out.emplace_back(Text(rec, b, kNo), Dec(rec, b, kAmount));
  }
  DB_RecBufFree(b);
  return out;
}

// ---- the fixture ------------------------------------------------------------------------

class AccessTest : public dbtest::DbTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    tables_ = CHT_Tables;
    collation_ = DB_Collation;
    saved_ = DB_Services();
    // The session's company and rights, which the login will give.
    DbServices s = saved_;
    s.currentCompany = Company;
    s.checkCompany = CompanyExists;
    s.effectivePermissions = AllRights;
    DB_InstallServices(s);
    NC_InstallServerAccess();
    ASSERT_FALSE(folder_.path.empty());
    ASSERT_TRUE(engine::CreateDatabase(folder_.path + "/Items.qdb", "Items").ok());
    if (GetParam() == Backend::Server) {
      ASSERT_TRUE(server_.start(folder_.path, "Items.qdb", {})) << server_.failure();
      serverName_ = "127.0.0.1:" + std::to_string(server_.port());
    }
    Connect();
  }
  void TearDown() override {
    other_.close();
    Disconnect();
    EXPECT_EQ(NC_ServerAccessAttached(), 0u);
    EXPECT_EQ(DB_Services().remoteTableOpener, DB_CoreServices().remoteTableOpener);
    EXPECT_EQ(DB_DefinitionRequests.storeTableDef, DB_DefinitionRequestDefaults().storeTableDef);
    NC_SetDatabaseHooks(nullptr);
    DB_InstallServices(saved_);
    CHT_Tables = tables_;
    DB_Collation = collation_;
    DbTest::TearDown();
  }

  void Connect() {
    const dbtest::Raised r = raise([&] {
      if (GetParam() == Backend::Server) {
        DB_ConnectServer(serverName_.c_str(), 0);
      } else {
        NC_AttachServerAccess();
        DB_OpenLocalDatabase((folder_.path + "/Items.qdb").c_str(), 0, 0);
      }
    });
    ASSERT_EQ(r.code, 0u) << r.text;
    ASSERT_TRUE(DB_IsDatabaseOpen());
    ASSERT_EQ(NC_ServerAccessAttached(), 1u);
  }
  void Disconnect() {
    const dbtest::Raised r = raise([&] {
      if (GetParam() == Backend::Server)
        DB_DisconnectServer();
      else
        DB_CloseLocalDatabase();
    });
    EXPECT_EQ(r.code, 0u) << r.text;
  }
  void OpenOther() { other_.open(GetParam() == Backend::Server ? serverName_ : ""); }

  // The table committed from the template, with the four records.
  void ItemsWithRecords() {
    const dbtest::Raised r = raise([] {
      Commit(ItemsTemplate());
      InsertAll(kRecords);
    });
    ASSERT_EQ(r.code, 0u) << r.text;
  }

  servertest::TempFolder folder_;
  servertest::ServerProcess server_;
  std::string serverName_;
  OtherSession other_;
  DbServices saved_{};
  CharTables tables_;
  DbCollation collation_;
};

// Runs work in a region; fails the test with the text of what it raised.
#define ASSERT_RUNS(work)                                            \
  do {                                                               \
    const dbtest::Raised r_ = raise([&] { work; });                  \
    ASSERT_EQ(r_.code, 0u) << std::hex << r_.code << " " << r_.text; \
  } while (0)

// ---- reads ------------------------------------------------------------------------------

TEST_P(AccessTest, EverySearchStringFindsItsRecord) {
  ItemsWithRecords();
  struct Case {
    const char* from;
    const char* search;
    char found;
    const char* at;
  };
  const Case cases[] = {
      {"B2", "=", '=', "B2"},   {"B2", "=>", '=', "B2"},  {"B2", "=<", '=', "B2"},
      {"B2", "=><", '=', "B2"}, {"B2", "=<>", '=', "B2"}, {"B2", ">", '>', "C3"},
      {"B2", "><", '>', "C3"},  {"B2", "><=", '>', "C3"}, {"B2", ">=", '>', "C3"},
      {"B2", ">=<", '>', "C3"}, {"B2", "<", '<', "A1"},   {"B2", "<>", '<', "A1"},
      {"B2", "<=", '<', "A1"},  {"B2", "<=>", '<', "A1"}, {"B2", "<>=", '<', "A1"},
      {"B2", "-", '-', "A1"},   {"B2", "+", '+', "D4"},   {"B3", "=", 0, ""},
      {"B3", "=>", '>', "C3"},  {"B3", "=<", '<', "B2"},  {"B3", "=<>", '<', "B2"},
      {"D4", ">", 0, ""},       {"D4", "><", '<', "C3"},  {"D4", ">=", '=', "D4"},
      {"A1", "<", 0, ""},       {"A1", "<>", '>', "B2"},  {"A1", "<=", '=', "A1"},
  };
  Rec* rec = nullptr;
  ASSERT_RUNS(rec = OpenItems());
  for (const Case& c : cases) {
    std::pair<char, std::string> got;
    ASSERT_RUNS(got = Find(rec, c.from, c.search));
    EXPECT_EQ(got.first, c.found) << c.from << " " << c.search;
    EXPECT_EQ(got.second, c.at) << c.from << " " << c.search;
  }

  // Steps: forward, several at once, back, and past either end.
  ASSERT_RUNS({
    RecBuf* b = DB_RecBufAlloc(rec);
    SetText(rec, b, kNo, "A1");
    DB_RecFind(rec, b, "=");
    EXPECT_EQ(DB_RecNext(rec, b, 1), 1);
    EXPECT_EQ(Text(rec, b, kNo), "B2");
    EXPECT_EQ(DB_RecNext(rec, b, 2), 2);
    EXPECT_EQ(Text(rec, b, kNo), "D4");
    EXPECT_EQ(DB_RecNext(rec, b, 1), 0);
    EXPECT_EQ(Text(rec, b, kNo), "D4");
    EXPECT_EQ(DB_RecNext(rec, b, -1), -1);
    EXPECT_EQ(Text(rec, b, kNo), "C3");
    EXPECT_EQ(DB_RecNext(rec, b, -5), -2);
    EXPECT_EQ(Text(rec, b, kNo), "A1");
    DB_RecBufFree(b);
  });
  ASSERT_RUNS(DB_RecClose(rec));
}

TEST_P(AccessTest, FiltersCountsAndSums) {
  ItemsWithRecords();
  struct Case {
    const char* what;
    u32 key;  // the current key's first field
    u32 field;
    const char* filter;
    std::vector<std::string> records;
    i32 sum;  // of Amount through the current key's SumIndex
  };
  const Case cases[] = {
      {"no filter", kNo, 0, "", {"A1", "B2", "C3", "D4"}, 100},
      {"key range", kNo, kNo, "B2..C3", {"B2", "C3"}, 50},
      {"key field of another key", kQty, kQty, "5", {"A1", "C3"}, 40},
      {"plain field", kNo, kQty, "<>5", {"B2", "D4"}, 60},
      {"pattern", kNo, kName, "*e*", {"B2", "C3"}, 50},
      {"pattern, no match", kNo, kName, "X*", {}, 0},
  };
  for (const Case& c : cases) {
    Rec* rec = nullptr;
    ASSERT_RUNS({
      rec = OpenItems();
      DB_RecSetCurrentKey(rec, {c.key});
      if (c.field) DB_FltSet(rec, c.field, c.filter);
    });
    std::vector<std::string> got;
    u32 count = 0;
    i32 sum = -1;
    ASSERT_RUNS({
      got = Walk(rec);
      count = DB_RecCount(rec);
      sum = SumOfAmount(rec);
      DB_RecClose(rec);
    });
    if (c.key == kQty) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.records) << c.what;
    EXPECT_EQ(count, c.records.size()) << c.what;
    EXPECT_EQ(sum, c.sum) << c.what;
  }
}

// ---- writes -----------------------------------------------------------------------------

TEST_P(AccessTest, ModifyRenameAndDeleteAreSeenByAnotherSession) {
  ItemsWithRecords();
  OpenOther();
  Rec* rec = nullptr;
  ASSERT_RUNS({
    rec = OpenItems();
    InTransaction([&] {
      RecBuf* b = DB_RecBufAlloc(rec);
      SetText(rec, b, kNo, "B2");
      DB_RecFind(rec, b, "=");
      SetDec(rec, b, kAmount, 25);
      DB_RecModify(rec, b, nullptr, 0);

      SetText(rec, b, kNo, "C3");
      DB_RecFind(rec, b, "=");
      RecBuf* renamed = DB_RecBufDup(rec, b);
      SetText(rec, renamed, kNo, "C9");
      DB_RecRenameSimple(rec, b, renamed);
      DB_RecBufFree(renamed);

      SetText(rec, b, kNo, "A1");
      DB_RecFind(rec, b, "=");
      DB_RecDelete(rec, b, 0);
      DB_RecBufFree(b);
    });
  });
  const std::vector<std::pair<std::string, i32>> want = {{"B2", 25}, {"C9", 30}, {"D4", 40}};
  std::vector<std::pair<std::string, i32>> seen;
  ASSERT_RUNS(seen = ReadOther(other_, rec));
  EXPECT_EQ(seen, want);
  u32 count = 0;
  ASSERT_RUNS(count = DB_RecCount(rec));
  EXPECT_EQ(count, 3u);
  // An insert of an existing key returns the caught code and writes nothing.
  ErrorCode exists = 0;
  ASSERT_RUNS(InTransaction([&] {
    RecBuf* b = DB_RecBufAlloc(rec);
    Fill(rec, b, {"B2", "Other", 1, 1});
    DB_Catch({DB_ERR_EXISTS});
    exists = DB_RecInsert(rec, b, 0);
    DB_RecBufFree(b);
  }));
  EXPECT_EQ(exists, DB_ERR_EXISTS);
  ASSERT_RUNS(seen = ReadOther(other_, rec));
  EXPECT_EQ(seen, want);
  ASSERT_RUNS(DB_RecClose(rec));
}

TEST_P(AccessTest, BlobsAreWrittenAndReadBackWhole) {
  ASSERT_RUNS(Commit(ItemsTemplate()));
  const u32 sizes[] = {0, 1, 512, 100000};
  auto data = [](u32 size) {
    std::vector<u8> d(size);
    for (u32 i = 0; i < size; i++) d[i] = static_cast<u8>(i * 7 + size);
    return d;
  };
  Rec* rec = nullptr;
  ASSERT_RUNS({
    rec = OpenItems();
    InTransaction([&] {
      RecBuf* b = DB_RecBufAlloc(rec);
      for (u32 size : sizes) {
        Fill(rec, b, {"N" + std::to_string(size), "Blob", 1, 1});
        LoadBlob(rec, b, data(size));
        DB_RecInsert(rec, b, 0);
      }
      DB_RecBufFree(b);
    });
  });
  // Read back by a Rec of its own, so that nothing loaded stays from the write.
  ASSERT_RUNS(DB_RecClose(rec));
  ASSERT_RUNS(rec = OpenItems());
  for (u32 size : sizes) {
    std::vector<u8> got;
    bool empty = false;
    ASSERT_RUNS({
      RecBuf* b = DB_RecBufAlloc(rec);
      SetText(rec, b, kNo, "N" + std::to_string(size));
      DB_RecFind(rec, b, "=");
      const void* block = DB_RecFieldValue(rec, b, DB_RecField(rec, kPicture));
      empty = block == nullptr;
      if (block) {
        const u8* p = static_cast<const u8*>(block);
        got.assign(p, p + MEM_Size(const_cast<void*>(block)));
      }
      DB_RecBufFree(b);
    });
    EXPECT_EQ(empty, size == 0) << size;
    EXPECT_EQ(got, data(size)) << size;
  }
  ASSERT_RUNS(DB_RecClose(rec));
}

TEST_P(AccessTest, ADefinitionChangedWithDataConvertsEveryRecord) {
  ItemsWithRecords();
  // Name widened from 20 to 40, Price added, the key on Qty removed and one
  // on Name added.
  ASSERT_RUNS(Commit(ItemsTemplate(40, true)));
  Rec* rec = nullptr;
  ASSERT_RUNS(rec = OpenItems());
  std::vector<std::string> names;
  ASSERT_RUNS({
    ASSERT_EQ(DB_RecSetCurrentKey(rec, {kName}), 0u);
    RecBuf* b = DB_RecBufAlloc(rec);
    DB_RecFind(rec, b, "-");
    do {
      names.push_back(Text(rec, b, kName));
      EXPECT_EQ(Dec(rec, b, kPrice), 0);
    } while (DB_RecNext(rec, b, 1) == 1);
    // A name longer than the old field holds now fits.
    SetText(rec, b, kNo, "B2");
    DB_RecSetCurrentKey(rec, {kNo});
    DB_RecFind(rec, b, "=");
    InTransaction([&] {
      SetText(rec, b, kName, "Bertram Bartholomew Bertholdsen");
      SetDec(rec, b, kPrice, 7);
      DB_RecModify(rec, b, nullptr, 0);
    });
    DB_RecBufFree(b);
  });
  EXPECT_EQ(names, (std::vector<std::string>{"Anna", "Bert", "Cleo", "Dora"}));
  EXPECT_EQ(DB_RecKeyCount(rec, 0), 2u);

  // Another session reads the converted records with the new definition,
  // along the new key too.
  OpenOther();
  std::vector<std::pair<std::string, i32>> seen;
  ASSERT_RUNS(seen = ReadOther(other_, rec));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, i32>>{
                      {"A1", 10}, {"B2", 20}, {"C3", 30}, {"D4", 40}}));
  u32 byName = 0;
  ASSERT_RUNS({
    engtest::ClientTable t = OtherSession::TableOf(rec);
    other_.use();
    byName = t.count(1);
    OtherSession::back();
  });
  EXPECT_EQ(byName, 4u);
  ASSERT_RUNS({
    RecBuf* b = DB_RecBufAlloc(rec);
    SetText(rec, b, kNo, "B2");
    DB_RecFind(rec, b, "=");
    EXPECT_EQ(Text(rec, b, kName), "Bertram Bartholomew Bertholdsen");
    EXPECT_EQ(Dec(rec, b, kPrice), 7);
    DB_RecBufFree(b);
    DB_RecClose(rec);
  });
}

// ---- rollback ---------------------------------------------------------------------------

TEST_P(AccessTest, ARollbackLeavesNothingBehind) {
  ItemsWithRecords();
  constexpr ErrorCode kFailure = 0x1130405;
  // An error raised inside the transaction.
  const dbtest::Raised r = raise([] {
    Rec* rec = OpenItems();
    DB_TxnBegin();
    RecBuf* b = DB_RecBufAlloc(rec);
    Fill(rec, b, {"X1", "Gone", 1, 1000});
    DB_RecInsert(rec, b, 0);
    SetText(rec, b, kNo, "A1");
    DB_RecFind(rec, b, "=");
    DB_RecDelete(rec, b, 0);
    ERR_Raise(kFailure);
  });
  EXPECT_EQ(r.code, kFailure);

  // A session closed inside its transaction: the frame goes after the
  // connection, and its rollback has nothing left to send.
  ASSERT_RUNS({
    Rec* rec = OpenItems();
    DB_TxnBegin();
    RecBuf* b = DB_RecBufAlloc(rec);
    Fill(rec, b, {"X2", "Gone", 1, 1000});
    DB_RecInsert(rec, b, 0);
    DB_RecBufFree(b);
    DB_RecClose(rec);
    // A request sent makes the queued writes happen at the database.
    u8 info[NC_DBINFO_SIZE];
    NC_GetDbInfo(info);
    if (GetParam() == Backend::Server)
      DB_DisconnectServer();
    else
      DB_CloseLocalDatabase();
    EXPECT_EQ(DB_TxnActive(), 1u);
  });
  EXPECT_EQ(DB_TxnActive(), 0u);
  Connect();

  Rec* rec = nullptr;
  std::vector<std::string> records;
  ASSERT_RUNS({
    rec = OpenItems();
    records = Walk(rec);
  });
  EXPECT_EQ(records, (std::vector<std::string>{"A1", "B2", "C3", "D4"}));
  ASSERT_RUNS(EXPECT_EQ(SumOfAmount(rec), 100));
  ASSERT_RUNS(DB_RecClose(rec));
}

// ---- two sessions -----------------------------------------------------------------------

TEST_P(AccessTest, TheLaterOfTwoWritesOfARecordFailsUnlessReadAgainUnderTheLock) {
  ItemsWithRecords();
  OpenOther();
  Rec* rec = nullptr;
  RecBuf* b = nullptr;
  ASSERT_RUNS({
    rec = OpenItems();
    b = DB_RecBufAlloc(rec);
    MEM_SetOwner(b, MEM_DefaultOwner);
    SetText(rec, b, kNo, "B2");
    DB_RecFind(rec, b, "=");
  });

  // The other session changes B2 after this one read it.
  ASSERT_RUNS({
    engtest::ClientTable t = OtherSession::TableOf(rec);
    RecBuf* theirs = DB_RecBufDup(rec, b);
    SetDec(rec, theirs, kAmount, 99);
    std::string image(reinterpret_cast<const char*>(DB_RecBufData(theirs)), rec->td->storedSize);
    DB_TDConvertRecord(rec->td, image.data(), 1, 0);
    DB_RecBufFree(theirs);
    other_.use();
    t.lock();
    const ErrorCode rc = t.write(NC_OP_MODIFY, image, true);
    engtest::EndTransaction(true);
    OtherSession::back();
    EXPECT_EQ(rc, 0u);
  });

  const dbtest::Raised late = raise([&] {
    InTransaction([&] {
      SetDec(rec, b, kAmount, 50);
      DB_RecModify(rec, b, nullptr, 0);
    });
  });
  // NC_ERR_CHANGED in the form of a table whose primary key has one field.
  EXPECT_EQ(late.code, DB_ERR_RENAME_EXISTS_KEY1) << late.text;
  EXPECT_NE(late.text.find("has been changed by another user"), std::string::npos) << late.text;
  std::vector<std::pair<std::string, i32>> seen;
  ASSERT_RUNS(seen = ReadOther(other_, rec));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, i32>>{
                      {"A1", 10}, {"B2", 99}, {"C3", 30}, {"D4", 40}}));

  // Locked first, then read again: the record is the other session's, and
  // the write over it is no conflict (a statement's read-and-write).
  ASSERT_RUNS(InTransaction([&] {
    DB_RecLockTable(rec, 2);
    DB_RecFind(rec, b, "=");
    SetDec(rec, b, kAmount, Dec(rec, b, kAmount) + 1);
    DB_RecModify(rec, b, nullptr, 0);
  }));
  ASSERT_RUNS(seen = ReadOther(other_, rec));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, i32>>{
                      {"A1", 10}, {"B2", 100}, {"C3", 30}, {"D4", 40}}));
  ASSERT_RUNS({
    DB_RecBufFree(b);
    DB_RecClose(rec);
  });
}

// ---- diagnostics ------------------------------------------------------------------------

TEST_P(AccessTest, TheEngineCountsBothSessionsAndTheTableTestPasses) {
  ItemsWithRecords();
  OpenOther();
  u32 sessions = 0;
  ASSERT_RUNS(sessions = NC_CountServerRows(NC_ROWS_SESSIONS));
  EXPECT_EQ(sessions, 2u);
  // Every key through the key test (TEST_KEY, the pages and their walk),
  // every record through its secondary key, the BLOBs.
  Rec* rec = nullptr;
  ASSERT_RUNS({
    rec = OpenItems();
    DB_TableTest(rec, DB_TEST_ALL & ~DB_TEST_DATABASE);
    NC_TestDatabase();
    DB_RecClose(rec);
  });
  u32 word = 1;
  ASSERT_RUNS(word = NC_RemoteServerWord(nullptr));
  EXPECT_EQ(word, 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, AccessTest, ::testing::Values(Backend::Local, Backend::Server),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                           return p.param == Backend::Local ? "LocalEngine" : "Server";
                         });

}  // namespace
