// Tests of the record writes on the in-memory table class: insert, modify
// and delete each in a transaction of its own, the statuses of refused
// writes, a scan that deletes as it goes, writes, searches and steps that
// raise, and the glue status read-out.
#include "glue/glue_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/txn.h"
#include "glue/glue_cursor.h"
#include "support/glue_fixture.h"

namespace gluetest {
namespace {

using namespace glue;
using dbtest::kName;
using dbtest::kNo;
using dbtest::kPlain;
using dbtest::kQty;

// A runtime error the table class raises (any but "not found").
constexpr ErrorCode kRefused = 0x113054B;

// A table class that raises on a look at any record but `gSpared` (its
// data bytes; empty: no record is spared), as a store that breaks under a
// scan does.
std::vector<u8> gSpared;
bool RaiseOnLook(dbtest::MemTable*, const u8* record, u32, const rt::RecFilterState*) {
  if (!gSpared.empty() && std::memcmp(record, gSpared.data(), gSpared.size()) == 0) return true;
  DB_RaiseCode(kRefused);
}

class GlueWrite : public GlueTest {
 public:
  void SetUp() override {
    GlueTest::SetUp();
    table_ = Table(kPlain, {{"No_", sql::ISAM_TYPE_CODE, kNo},
                            {"Name", sql::ISAM_TYPE_STRING, kName},
                            {"Qty", sql::ISAM_TYPE_S32, kQty}});
    cursor_ = CursorOf(table_);
  }

  // A column put as the value piece does: the edit record prepared first.
  void Put(u32 field, const char* text) {
    ISAM_PrepareEdit(cursor_);
    Set(cursor_->rec, cursor_->edit, field, text);
  }
  void PutQty(i32 qty) {
    ISAM_PrepareEdit(cursor_);
    DB_RecSetField(cursor_->rec, cursor_->edit, DB_RecField(cursor_->rec, kQty), TYP_INTEGER, &qty,
                   4, 0);
  }
  sql::IsamMsg Insert(const char* no, const char* name) {
    EXPECT_EQ(GLUE_OpNewRecord(table_), sql::ISAM_OK);
    Put(kNo, no);
    Put(kName, name);
    return GLUE_OpWriteRecord(table_);
  }
  // Makes the record of No. `no` current.
  bool Seek(const char* no) {
    Set(cursor_->rec, cursor_->current, kNo, no);
    return ISAM_FindEqual(cursor_, cursor_->current) == GlueFind::Found;
  }
  // The stored records as "No.:Name:Qty", in key order.
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (const auto& [key, record] : dbtest::MemTableOf(cursor_->rec)->records) {
      RecBuf* b = DB_RecBufAlloc(cursor_->rec);
      std::memcpy(DB_RecBufData(b), record.data(), record.size());
      out.push_back(Text(b, kNo) + ":" + Text(b, kName) + ":" + std::to_string(Qty(b)));
      DB_RecBufFree(b);
    }
    return out;
  }
  std::string Text(RecBuf* b, u32 field) {
    u8 work[DB_VALUE_WORK];
    return static_cast<const char*>(
        DB_RecFieldValueAs(cursor_->rec, b, DB_RecField(cursor_->rec, field), TYP_TEXT, work));
  }
  i32 Qty(RecBuf* b) {
    i32 v = 0;
    std::memcpy(&v, DB_RecFieldValue(cursor_->rec, b, DB_RecField(cursor_->rec, kQty)), 4);
    return v;
  }
  void ExpectNoTransaction(const char* what) {
    EXPECT_EQ(DB_TxnTop, &DB_TxnBottom) << what;
    EXPECT_EQ(DB_TxnOuter, &DB_TxnBottom) << what;
  }

  sql::IsamTable* table_ = nullptr;
  GlueCursor* cursor_ = nullptr;
};

TEST_F(GlueWrite, InsertsAndRefusesAKeyThatExists) {
  ASSERT_EQ(Insert("A", "Alpha"), sql::ISAM_OK);
  EXPECT_EQ(cursor_->insert_mode, 0u);
  EXPECT_EQ(cursor_->edit_ready, 0u);
  EXPECT_EQ(Insert("A", "Intruder"), sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(session_.message, Msg(sql::ISAM_ERR_RECORD_EXISTS));
  EXPECT_EQ(Stored(), std::vector<std::string>{"A:Alpha:0"});
  EXPECT_EQ(cursor_->insert_mode, 0u);
  ExpectNoTransaction("after the refused insert");
}

TEST_F(GlueWrite, AModifyWritesTheWholeRecordAndMayRename) {
  ASSERT_EQ(Insert("A", "Alpha"), sql::ISAM_OK);
  ASSERT_EQ(Insert("B", "Beta"), sql::ISAM_OK);
  // One column put: the others keep their values, and the current record
  // shows what is stored.
  ASSERT_TRUE(Seek("A"));
  PutQty(7);
  ASSERT_EQ(GLUE_OpWriteRecord(table_), sql::ISAM_OK);
  EXPECT_EQ(Qty(cursor_->current), 7);
  // No column put: the record stays as it is (the edit record still held B).
  ASSERT_TRUE(Seek("A"));
  ASSERT_EQ(GLUE_OpWriteRecord(table_), sql::ISAM_OK);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"A:Alpha:7", "B:Beta:0"}));

  const struct {
    const char* what;
    const char* from;
    const char* to;
    sql::IsamMsg message;  // 0 written, else the message whose text is left
    std::vector<std::string> after;
  } cases[] = {
      {"onto a key that exists", "A", "B", sql::ISAM_ERR_RECORD_EXISTS, {"A:Alpha:7", "B:Beta:0"}},
      {"a rename", "A", "C", 0, {"B:Beta:0", "C:Alpha:7"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Seek(c.from)) << c.what;
    Put(kNo, c.to);
    EXPECT_EQ(GLUE_OpWriteRecord(table_), c.message ? sql::ISAM_ERR_GENERAL : sql::ISAM_OK)
        << c.what;
    EXPECT_EQ(session_.message, c.message ? Msg(c.message) : "") << c.what;
    EXPECT_EQ(Stored(), c.after) << c.what;
    ExpectNoTransaction(c.what);
  }

  // A record gone since it was read: 13.
  ASSERT_TRUE(Seek("B"));
  dbtest::MemTableOf(cursor_->rec)->remove(DB_RecBufData(cursor_->current));
  PutQty(1);
  EXPECT_EQ(GLUE_OpWriteRecord(table_), sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(session_.message, Msg(sql::ISAM_ERR_RECORD_MISSING));
  EXPECT_EQ(Stored(), std::vector<std::string>{"C:Alpha:7"});
}

// A jump to a long key's bookmark is remembered so that the bookmark asked
// for next is not looked up again; any search that moves the cursor after
// it (here the one after a rename) forgets it, so the old number finds
// nothing and the renamed record gets a number of its own.
TEST_F(GlueWrite, ARenameAfterABookmarkJumpForgetsTheJump) {
  ASSERT_EQ(Insert("A", "Alpha"), sql::ISAM_OK);
  ASSERT_EQ(Insert("B", "Beta"), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpRewind(table_), sql::ISAM_OK);
  u32 a = 0, b = 0;
  ASSERT_EQ(GLUE_OpNextRecord(table_), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpGetBookmark(table_, &a), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpNextRecord(table_), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpGetBookmark(table_, &b), sql::ISAM_OK);
  ASSERT_NE(cursor_->key_store, nullptr) << "the key must take the numbered form";
  ASSERT_EQ(GLUE_OpGotoBookmark(table_, a), sql::ISAM_OK);
  EXPECT_EQ(Text(cursor_->current, kNo), "A");
  Put(kNo, "C");
  ASSERT_EQ(GLUE_OpWriteRecord(table_), sql::ISAM_OK);
  EXPECT_EQ(GLUE_OpGotoBookmark(table_, a), sql::ISAM_ERR_GENERAL);
  ASSERT_EQ(GLUE_OpGotoBookmark(table_, b), sql::ISAM_OK);
  EXPECT_EQ(Text(cursor_->current, kNo), "B");
  ASSERT_EQ(GLUE_OpNextRecord(table_), sql::ISAM_OK);
  EXPECT_EQ(Text(cursor_->current, kNo), "C");
  u32 c = 0;
  ASSERT_EQ(GLUE_OpGetBookmark(table_, &c), sql::ISAM_OK);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  ASSERT_EQ(GLUE_OpGotoBookmark(table_, a), sql::ISAM_ERR_GENERAL);
  ASSERT_EQ(GLUE_OpGotoBookmark(table_, c), sql::ISAM_OK);
  EXPECT_EQ(Text(cursor_->current, kNo), "C");
}

TEST_F(GlueWrite, DeletingRowsOfAScanVisitsEachRowOnce) {
  const struct {
    const char* what;
    std::vector<std::string> kept;
  } cases[] = {{"every row", {}}, {"all but the first", {"A"}}, {"every other", {"A", "C"}}};
  for (const auto& c : cases) {
    for (const char* no : {"A", "B", "C", "D"}) ASSERT_EQ(Insert(no, no), sql::ISAM_OK);
    cursor_->rewound = 1;
    std::vector<std::string> visited;
    while (ISAM_CursorNext(cursor_) == GlueFind::Found && visited.size() < 5) {
      visited.push_back(Text(cursor_->current, kNo));
      const bool kept = std::find(c.kept.begin(), c.kept.end(), visited.back()) != c.kept.end();
      if (!kept) {
        ASSERT_EQ(GLUE_OpDeleteRecord(table_), sql::ISAM_OK) << c.what << " " << visited.back();
      }
    }
    EXPECT_EQ(visited, (std::vector<std::string>{"A", "B", "C", "D"})) << c.what;
    std::vector<std::string> stored;
    for (const std::string& k : c.kept) stored.push_back(k + ":" + k + ":0");
    EXPECT_EQ(Stored(), stored) << c.what;
    ExpectNoTransaction(c.what);
    for (const std::string& k : c.kept) {
      ASSERT_TRUE(Seek(k.c_str()));
      ASSERT_EQ(GLUE_OpDeleteRecord(table_), sql::ISAM_OK);
    }
  }
  // A record that is no longer there fails without a status.
  EXPECT_EQ(GLUE_OpDeleteRecord(table_), sql::ISAM_ERR_GENERAL);
  EXPECT_EQ(session_.last_message, sql::ISAM_ERR_GENERAL);
}

// A runtime error in a search or a step is a failure, never "no record":
// the scan reports it instead of ending quietly, and a delete does not take
// a failed search back for the start of the table.
TEST_F(GlueWrite, ASearchOrStepThatRaisesFailsAndEndsNothing) {
  for (const char* no : {"A", "B", "C"}) ASSERT_EQ(Insert(no, no), sql::ISAM_OK);
  dbtest::MemTable* table = dbtest::MemTableOf(cursor_->rec);
  const auto filters = table->filterHook;
  const struct {
    const char* what;
    int steps;  // taken before the one that raises
  } scans[] = {{"the first search", 0}, {"a step", 1}};
  for (const auto& c : scans) {
    ASSERT_EQ(GLUE_OpRewind(table_), sql::ISAM_OK);
    for (int i = 0; i < c.steps; i++) ASSERT_EQ(GLUE_OpNextRecord(table_), sql::ISAM_OK);
    table->filterHook = RaiseOnLook;
    EXPECT_EQ(GLUE_OpNextRecord(table_), sql::ISAM_ERR_GENERAL) << c.what;
    EXPECT_TRUE(HasRuntimeText()) << c.what << ": " << session_.message;
    table->filterHook = filters;
  }

  // A search by key: found, none, failed.
  EXPECT_TRUE(Seek("B"));
  Set(cursor_->rec, cursor_->current, kNo, "X");
  EXPECT_EQ(ISAM_FindEqual(cursor_, cursor_->current), GlueFind::NotFound);
  table->filterHook = RaiseOnLook;
  Set(cursor_->rec, cursor_->current, kNo, "B");
  EXPECT_EQ(ISAM_FindEqual(cursor_, cursor_->current), GlueFind::Failed);
  table->filterHook = filters;

  // The search back from a deleted B raises on A: the scan still goes on
  // with C, not again from A.
  ASSERT_EQ(GLUE_OpRewind(table_), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpNextRecord(table_), sql::ISAM_OK);
  ASSERT_EQ(GLUE_OpNextRecord(table_), sql::ISAM_OK);
  ASSERT_EQ(Text(cursor_->current, kNo), "B");
  const u8* b = DB_RecBufData(cursor_->current);
  gSpared.assign(b, b + dbtest::MemTableDataSize(cursor_->rec->td));
  table->filterHook = RaiseOnLook;
  EXPECT_EQ(GLUE_OpDeleteRecord(table_), sql::ISAM_OK);
  table->filterHook = filters;
  gSpared.clear();
  EXPECT_EQ(cursor_->rewound, 0u);
  ASSERT_EQ(GLUE_OpNextRecord(table_), sql::ISAM_OK);
  EXPECT_EQ(Text(cursor_->current, kNo), "C");
  EXPECT_EQ(Stored(), (std::vector<std::string>{"A:A:0", "C:C:0"}));
}

TEST_F(GlueWrite, AWriteThatRaisesChangesNothing) {
  ASSERT_EQ(Insert("A", "Alpha"), sql::ISAM_OK);
  const struct {
    const char* what;
    sql::IsamMsg (*write)(GlueWrite*);
  } cases[] = {
      {"insert", [](GlueWrite* t) { return t->Insert("B", "Beta"); }},
      {"rename",
       [](GlueWrite* t) {
         EXPECT_TRUE(t->Seek("A"));
         t->Put(kNo, "Z");
         return GLUE_OpWriteRecord(t->table_);
       }},
      {"delete",
       [](GlueWrite* t) {
         EXPECT_TRUE(t->Seek("A"));
         return GLUE_OpDeleteRecord(t->table_);
       }},
  };
  for (const auto& c : cases) {
    dbtest::MemTableEndFailure = kRefused;
    EXPECT_EQ(c.write(this), sql::ISAM_ERR_GENERAL) << c.what;
    EXPECT_TRUE(session_.message_pending) << c.what;
    EXPECT_TRUE(HasRuntimeText()) << c.what << ": " << session_.message;
    EXPECT_EQ(Stored(), std::vector<std::string>{"A:Alpha:0"}) << c.what;
    ExpectNoTransaction(c.what);
  }
}

TEST(GlueStatus, TheReadOutAppendsTheTextOnceAndResets) {
  const struct {
    const char* what;
    u32 status;
    const char* glue_text;
    std::size_t size;
    const char* text;
  } cases[] = {
      {"no text", ISAM_ST_RECORD_EXISTS, nullptr, 16, "pre "},
      {"appended", ISAM_ST_NONE, "Table does not exists", 64, "pre Table does not exists"},
      {"cut to fit", ISAM_ST_TABLE_MISSING, "Seriuos DB error", 10, "pre Seriu"},
  };
  for (const auto& c : cases) {
    ISAM_SetGlueStatus(c.status, c.glue_text);
    char text[64] = "pre ";
    EXPECT_EQ(ISAM_GlueStatus(text, c.size), c.status) << c.what;
    EXPECT_STREQ(text, c.text) << c.what;
    EXPECT_EQ(ISAM_GlueStatusValue, ISAM_ST_NONE) << c.what;
    EXPECT_STREQ(sql::ISAM_LastRuntimeMessage, "") << c.what;
  }
}

// A jump to the bookmark of the record in hand (an UPDATE's one row, whose
// scan ended after it) takes it from the hand only while the statement's
// write lock keeps every other session out and this process wrote nothing
// since; otherwise the record is searched again. The stored record is
// changed here behind the lock's back, which no session can do, to show
// which of the two the jump gave.
TEST_F(GlueWrite, AJumpToTheRecordInHandSearchesNothingOnlyUnderTheStatementsLock) {
  ASSERT_EQ(Insert("A", "old"), sql::ISAM_OK);
  const struct {
    const char* what;
    bool statement;  // inside the statement's write transaction
    bool write;      // a write of the process between the bookmark and the jump
    bool changed;    // the record's bytes in hand changed
    bool from_hand;
  } cases[] = {
      {"under the lock", true, false, false, true},
      {"under the lock, a write since", true, true, false, false},
      {"under the lock, the record in hand changed", true, false, true, false},
      {"without the statement's lock", false, false, false, false},
  };
  for (const auto& c : cases) {
    if (c.statement) ASSERT_EQ(GLUE_OpBeginWrite(table_), sql::ISAM_OK) << c.what;
    ASSERT_EQ(GLUE_OpRewind(table_), sql::ISAM_OK) << c.what;
    ASSERT_EQ(GLUE_OpNextRecord(table_), sql::ISAM_OK) << c.what;
    u32 bookmark = 0;
    ASSERT_EQ(GLUE_OpGetBookmark(table_, &bookmark), sql::ISAM_OK) << c.what;
    RecBuf* behind = DB_RecBufDup(cursor_->rec, cursor_->current);
    Set(cursor_->rec, behind, kName, "behind");
    dbtest::MemTableOf(cursor_->rec)->insert(DB_RecBufData(behind));
    DB_RecBufFree(behind);
    if (c.write) GLUE_WritesBegun++;  // as any write of another connection of the process
    if (c.changed) Set(cursor_->rec, cursor_->current, kName, "in hand");
    ASSERT_EQ(GLUE_OpGotoBookmark(table_, bookmark), sql::ISAM_OK) << c.what;
    EXPECT_EQ(Text(cursor_->current, kName), c.from_hand ? "old" : "behind") << c.what;
    if (c.statement) ASSERT_EQ(GLUE_OpEndWrite(table_, 0), sql::ISAM_OK) << c.what;
    Set(cursor_->rec, cursor_->current, kName, "old");
    dbtest::MemTableOf(cursor_->rec)->insert(DB_RecBufData(cursor_->current));
  }
}

}  // namespace
}  // namespace gluetest
