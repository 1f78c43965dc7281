// The server-callback relay: questions with their default answers, progress
// indicators behind 32-bit ids, table and key texts found by storage number,
// and errors that never leave the callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db_util.h"
#include "db/objcache.h"
#include "db/td_template.h"
#include "db/tests/db_fixture.h"
#include "nc/nc_channel.h"

using namespace rt;

namespace {

constexpr TextId kProgressText = 0x1300D2;  // a plain indicator (style 183)
constexpr TextId kQuestion = 0x130552;      // a question (style bit 0x200)
constexpr i32 kStorage = 9;

std::vector<std::string> g_updates;  // "handle code value-or-text"
u32 g_answer = 1;
bool g_raise = false;
// progressOpen hands out the current value and then steps it, so g_nextHandle - 1 is the handle
// opened last.
uptr g_nextHandle = 0;

uptr progressOpen(TextId, u32) { return g_nextHandle++; }
// For the table and key codes, value is the address of a text; for other codes it is the number
// itself. The text is copied into g_updates, so a test can compare it after the call.
u32 progressUpdate(uptr handle, u32 code, uptr value) {
  std::string v = code == NC_CB_TABLE || code == NC_CB_KEY
                      ? "'" + std::string(reinterpret_cast<const char*>(value)) + "'"
                      : std::to_string(value);
  g_updates.push_back(std::to_string(handle) + " " + std::to_string(code) + " " + v);
  // The update is recorded before the raise, so a failing call still leaves its entry.
  if (g_raise) ERR_Raise(NC_ERR_SERVER_GONE);
  return g_answer;
}

// getTD ignores its argument, so the one table a test opens gets its description from here.
const TD* g_td = nullptr;
const TD* getTD(TableObj*) { return g_td; }
TableOps tableOps() {
  TableOps ops{};
  ops.GetTD = getTD;
  return ops;
}
const TableOps kOps = tableOps();

class RelayTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    g_updates.clear();
    g_answer = 1;
    g_raise = false;
    g_nextHandle = 0x500000000ull;  // wider than 32 bits
    savedOpen = DB_ProgressOpen;
    savedUpdate = DB_ProgressUpdate;
    DB_ProgressOpen = progressOpen;
    DB_ProgressUpdate = progressUpdate;
  }
  // The closes must run while the fake hooks are still installed, since they own the handles
  // behind the ids. An id that is not open is answered without a hook call, so looping over every
  // slot does no harm.
  void TearDown() override {
    // Indicators a test left open go with a close, which frees their ids.
    for (u32 id = 1; id <= NC_PROGRESS_SLOTS; id++) Call(NC_CB_CLOSE, 0, 0, id);
    DB_ProgressOpen = savedOpen;
    DB_ProgressUpdate = savedUpdate;
    DbTest::TearDown();
  }
  // What arg1 and arg2 hold depends on the message: text id and style for an open, key index and
  // storage number for a key, storage number alone for a table. The indicator id comes last here
  // but third in NC_ServerCallback.
  static u32 Call(u32 message, uptr arg1, uptr arg2 = 0, u32 progress = 0) {
    return NC_ServerCallback(0, 0, progress, message, arg1, arg2);
  }
  // "Items" (fields 1 "No.", 2 "Name"; keys (1) and (2, 1)) open as storage
  // kStorage in the object cache.
  void OpenItems() {
    TD* td = DB_TDBuild(
        50100, nullptr,
        {TDName("Items"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
         TDInt(DB_PROP_LENGTH, 10), TDField(2, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Name"),
         TDInt(DB_PROP_LENGTH, 30), TDFields(DB_PROP_KEYFIELDS, {1}),
         TDFields(DB_PROP_KEYFIELDS, {2, 1}), TDCompile()});
    MEM_SetOwner(td, MEM_DefaultOwner);
    g_td = td;
    auto* table = static_cast<TableObj*>(MEM_AllocZero(sizeof(TableObj)));
    table->ops = &kOps;
    ObjRec key;
    DB_ObjKeyInit(&key, 0, 50100, nullptr);
    std::snprintf(key.name, sizeof key.name, "Items");
    // The relay tests look the table up by this number: kStorage finds "Items", kStorage + 1 finds
    // nothing.
    key.storageNumber = kStorage;
    DB_ObjCachePut(&key, table);
  }

  DbProgressOpenFn savedOpen = nullptr;
  DbProgressUpdateFn savedUpdate = nullptr;
};

TEST_F(RelayTest, QuestionsAreShownWithTheirDefaultAnswer) {
  struct Case {
    u32 style;
    u32 answer;
  };
  // Bit 0x100000 moves the default answer: YES becomes NO for 0x2024 and NONE becomes CANCEL for
  // 0x2030, while 0x2010 stays at NONE.
  const Case cases[] = {
      {0x2024, ERR_ANSWER_YES},
      {0x2024 | 0x100000, ERR_ANSWER_NO},
      {0x2030, ERR_ANSWER_NONE},
      {0x2030 | 0x100000, ERR_ANSWER_CANCEL},
      {0x2010 | 0x100000, ERR_ANSWER_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    rttest::shownMessages().clear();
    EXPECT_EQ(Call(NC_CB_OPEN, kQuestion, c.style), c.answer);
    ASSERT_EQ(rttest::shownMessages().size(), 1u);
    EXPECT_EQ(rttest::shownMessages()[0].style, c.style);
    EXPECT_EQ(rttest::shownMessages()[0].answer, c.answer);
  }
  EXPECT_TRUE(g_updates.empty());
}

TEST_F(RelayTest, IndicatorsTravelAsSmallIdsAndUnknownIdsNeverReachTheHooks) {
  const u32 id = Call(NC_CB_OPEN, kProgressText, 0);
  EXPECT_EQ(id, 1u);
  g_answer = 0;  // the user cancels
  EXPECT_EQ(Call(NC_CB_VALUE, 7, 0, id), 0u);
  // The hook would answer 0 here, so the 1 shows that the relay answered by itself.
  EXPECT_EQ(Call(NC_CB_VALUE, 8, 0, 2), 1u);  // never handed out
  EXPECT_EQ(Call(NC_CB_CLOSE, 0, 0, id), 0u);
  EXPECT_EQ(Call(NC_CB_VALUE, 9, 0, id), 1u);  // closed
  const std::string h = std::to_string(0x500000000ull);
  EXPECT_EQ(g_updates, (std::vector<std::string>{h + " " + std::to_string(NC_CB_VALUE) + " 7",
                                                 h + " " + std::to_string(NC_CB_CLOSE) + " 0"}));

  // A full table: the indicator that does not fit is closed again at once.
  g_answer = 1;
  // The ids start at 1 again because the close above freed the first slot, even though the hook
  // answered 0 to it.
  for (u32 i = 1; i <= NC_PROGRESS_SLOTS; i++) EXPECT_EQ(Call(NC_CB_OPEN, kProgressText, 0), i);
  g_updates.clear();
  EXPECT_EQ(Call(NC_CB_OPEN, kProgressText, 0), 0u);
  EXPECT_EQ(g_updates, (std::vector<std::string>{std::to_string(g_nextHandle - 1) + " " +
                                                 std::to_string(NC_CB_CLOSE) + " 0"}));
}

TEST_F(RelayTest, TableAndKeyTextsComeFromTheTableOfTheStorageNumber) {
  OpenItems();
  const u32 id = Call(NC_CB_OPEN, kProgressText, 0);
  const std::string h = std::to_string(0x500000000ull) + " ";
  const std::string table = h + std::to_string(NC_CB_TABLE) + " ";
  const std::string key = h + std::to_string(NC_CB_KEY) + " ";
  EXPECT_EQ(Call(NC_CB_TABLE, kStorage, 0, id), 1u);
  EXPECT_EQ(Call(NC_CB_TABLE, kStorage + 1, 0, id), 1u);
  // Key indexes count from zero, so 1 is the key on fields 2 and 1, "Name,No.". A key message
  // sends the table's text first and then the key's, which makes two updates.
  EXPECT_EQ(Call(NC_CB_KEY, 1, kStorage, id), 1u);
  EXPECT_EQ(Call(NC_CB_KEY, 5, kStorage, id), 1u);  // no such key: an empty text
  g_answer = 0;  // the table's update answers 0: the key's is not made
  EXPECT_EQ(Call(NC_CB_KEY, 0, kStorage, id), 0u);
  // The five calls make 1 + 1 + 2 + 2 + 1 = 7 updates; the last stops after the table's.
  EXPECT_EQ(g_updates, (std::vector<std::string>{table + "'Items'", table + "''", table + "'Items'",
                                                 key + "'Name,No.'", table + "'Items'", key + "''",
                                                 table + "'Items'"}));
}

TEST_F(RelayTest, AnErrorInTheHooksAnswersZeroAndStaysInTheCallback) {
  const u32 id = Call(NC_CB_OPEN, kProgressText, 0);
  g_raise = true;
  // Starts at 1 so that the 0 checked below can only come from the callback.
  u32 answer = 1;
  EXPECT_EQ(rttest::raisedBy([&] { answer = Call(NC_CB_VALUE, 3, 0, id); }), 0u);
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(NC_InServerCallback(), 0u);
  // The indicator is still open, and TearDown closes it through the same hook, which would raise
  // again if this stayed set.
  g_raise = false;
}

}  // namespace
