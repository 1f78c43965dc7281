// txn_test.cpp: write transactions: nesting, the end request, the rollback
// after an error, failures during the rollback, stamps, the cache purge and
// the deferred check of the super-user role.
#include "db/txn.h"

#include <gtest/gtest.h>

#include "db/objcache.h"
#include "rt/err_text.h"
#include "write_fixture.h"

namespace dbtest {
namespace {

using namespace rt;

// Runs write transactions on in-memory tables and checks what each one leaves behind. A test opens
// frames, inserts rows and ends the frames inside raisedBy, which gives the code raised there, or
// 0. It then looks at the log of requests through Lines, at the table's size, and at DB_TxnTop and
// DB_TxnOuter, which rest on DB_TxnBottom when nothing runs. Setting MemTableEndFailure makes an
// end request fail with that code. InsertPlain needs a transaction begun by its caller, while
// PlainSize can be called after the end because the rows outlive the Rec that wrote them.
class TxnTest : public WriteTest {
 public:
  // Inserts a record of Plain with No. `no` (in the running transaction).
  void InsertPlain(const char* no) {
    Rec* rec = Open(kPlain);
    DB_RecInsert(rec, Row(rec, no), 0);
    DB_RecClose(rec);
  }

 protected:
  u32 PlainSize() {
    Rec* rec = Open(kPlain);
    const u32 n = MemTableOf(rec)->size();
    DB_RecClose(rec);
    return n;
  }
};

TEST_F(TxnTest, NestedFramesEndTheTransactionOnceAtTheOuterEnd) {
  ASSERT_EQ(rttest::raisedBy([&] {
              DB_TxnBegin();
              DB_TxnBegin();
              InsertPlain("A");
              DB_TxnEnd(0);  // an inner END does not roll back
              EXPECT_TRUE(Lines("end").empty());
              EXPECT_EQ(DB_TxnActive(), 1u);
              InsertPlain("B");
              DB_TxnEnd(1);
            }),
            0u);
  // One line for two ENDs: the inner one sent nothing, and the outer one's argument 1 decided for
  // both rows.
  EXPECT_EQ(Lines("end"), std::vector<std::string>{"end 1"});
  EXPECT_EQ(PlainSize(), 2u);
  EXPECT_EQ(DB_TxnTop, &DB_TxnBottom);
  EXPECT_EQ(DB_TxnOuter, &DB_TxnBottom);
  EXPECT_EQ(DB_TxnActive(), 0u);
}

TEST_F(TxnTest, ATransactionWithoutLocksSendsNoEndRequest) {
  ASSERT_EQ(rttest::raisedBy([&] {
              DB_TxnBegin();
              Rec* rec = Open(kPlain);
              EXPECT_EQ(DB_RecCount(rec), 0u);
              DB_RecClose(rec);
              // Counting takes no lock, so serverWork stays 0 and the END below has nothing to
              // finish at the server.
              EXPECT_EQ(DB_TxnOuter->serverWork, 0u);
              DB_TxnEnd(1);
            }),
            0u);
  EXPECT_TRUE(MemTableLog().empty());
}

TEST_F(TxnTest, CallsOutsideATransactionAreRefused) {
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so the fixture comes in as an
    // argument. InsertPlain is public for this reason: a test class derived from TxnTest may not
    // call a protected member through a TxnTest pointer.
    void (*call)(TxnTest*);
    ErrorCode code;
  } cases[] = {
      {"END", [](TxnTest*) { DB_TxnEnd(1); }, DB_ERR_NO_TXN},
      {"user value", [](TxnTest*) { DB_TxnGetValue(); }, DB_ERR_NO_TXN},
      {"a write", [](TxnTest* t) { t->InsertPlain("A"); }, DB_ERR_NO_TXN},
      {"leaving a base never entered",
       [](TxnTest*) {
         DB_TxnBegin();
         DB_TxnLeaveBase();
       },
       DB_ERR_TXN_BASE},
      {"a base while the server works",
       [](TxnTest* t) {
         DB_TxnBegin();
         t->InsertPlain("A");
         DB_TxnEnterBase();
       },
       DB_ERR_TXN_BUSY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rttest::raisedBy([&] { c.call(this); }), c.code) << c.what;
    // The last two cases raise after DB_TxnBegin and before any END, so this also shows that the
    // unwinding removed their open frame.
    EXPECT_EQ(DB_TxnTop, &DB_TxnBottom) << c.what;
  }
  // The last case did insert "A" before it raised; its row must have been rolled back.
  EXPECT_EQ(PlainSize(), 0u);
}

TEST_F(TxnTest, AnErrorRollsBackEverythingSinceTheBegin) {
  const ErrorCode code = rttest::raisedBy([&] {
    DB_TxnBegin();
    InsertPlain("A");
    InsertPlain("B");
    InsertPlain("A");  // exists: raised, nothing catches it
    // Not reached, since the second "A" raises. The "end 0" expected below comes from the
    // unwinding and not from this call.
    DB_TxnEnd(1);
  });
  EXPECT_EQ(code, DB_ERR_EXISTS_KEY1);
  // The queue goes before the end request, which rolls back.
  EXPECT_EQ(Lines("discard").size(), 1u);
  EXPECT_EQ(Lines("end"), std::vector<std::string>{"end 0"});
  EXPECT_EQ(PlainSize(), 0u);
  EXPECT_EQ(DB_TxnTop, &DB_TxnBottom);
  EXPECT_EQ(DB_TxnOuter, &DB_TxnBottom);
  EXPECT_TRUE(STR_ListIsEmpty(&DB_TxnLockedTables));
  // 0 means that the rollback itself met no error; the next test covers the other outcome.
  EXPECT_EQ(DB_TxnRollbackFault(nullptr), 0u);
}

TEST_F(TxnTest, AFailingRollbackIsReportedAndNotRaised) {
  const ErrorCode refused = 0x113054B;
  const ErrorCode code = rttest::raisedBy([&] {
    DB_TxnBegin();
    InsertPlain("A");
    // Set after the insert and just before the raise, so the request that fails is the rollback's
    // end request.
    MemTableEndFailure = refused;
    DB_RaiseCode(DB_ERR_NO_FIELDS);
  });
  // The error that unwound is the one reported by the region; the rollback's
  // own failure is recorded and queued, and the runtime goes on.
  EXPECT_EQ(code, DB_ERR_NO_FIELDS);
  EXPECT_EQ(EXC_RuntimeReady, 1u);
  EXPECT_EQ(DB_TxnRollbackFault(nullptr), refused);
  auto* queued = static_cast<MessageBlock*>(ERR_QueueHead());
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->code, refused);
  EXPECT_NE(std::string(queued->text).find("previous reply"), std::string::npos) << queued->text;
  ERR_FlushMessages(1, nullptr);
  // The row is gone and the frames are closed even though the end request was refused.
  EXPECT_EQ(PlainSize(), 0u);
  EXPECT_EQ(DB_TxnTop, &DB_TxnBottom);
}

TEST_F(TxnTest, ACommitTheDatabaseRefusesRaisesAndRollsBack) {
  const ErrorCode refused = 0x113054B;
  const ErrorCode code = rttest::raisedBy([&] {
    DB_TxnBegin();
    InsertPlain("A");
    MemTableEndFailure = refused;
    DB_TxnEnd(1);
  });
  EXPECT_EQ(code, refused);
  // "end 1" is the refused commit. Its error then unwinds the still open transaction, which sends
  // "end 0".
  EXPECT_EQ(Lines("end"), (std::vector<std::string>{"end 1", "end 0"}));
  EXPECT_EQ(PlainSize(), 0u);
}

TEST_F(TxnTest, BuffersReadUnderTheLockTakeTheCommitsStamp) {
  for (const u32 commit : {1u, 0u}) {
    Rec* rec = Open(kPlain);
    MemTable* t = MemTableOf(rec);
    RecBuf* buf = DB_RecBufAlloc(rec);
    const u32 before = t->txn.lastPosition;
    ASSERT_EQ(rttest::raisedBy([&] {
                DB_TxnBegin();
                // Each round has its own key, because the "A" committed in the first round is
                // still in the table during the second.
                const char* no = commit ? "A" : "B";
                DB_RecInsert(rec, Row(rec, no), 0);
                Set(rec, buf, kNo, no);
                // The insert comes first so that this find reads under the write lock. The buffer
                // is then marked as waiting, since the position it will be stamped with is known
                // only at the end.
                EXPECT_EQ(DB_RecFind(rec, buf, "="), '=');
                EXPECT_EQ(DB_RecBufTrailerOf(buf)->waiting, 1u);
                DB_TxnEnd(commit);
              }),
              0u)
        << commit;
    EXPECT_EQ(DB_RecBufTrailerOf(buf)->waiting, 0u) << commit;
    if (commit) {
      EXPECT_GT(t->txn.lastPosition, before);
      EXPECT_EQ(DB_RecBufStamp(buf), t->txn.lastPosition);
    } else {
      // A rollback does not advance the position, and the waiting buffer gets stamp 0 instead of
      // the position of the earlier commit.
      EXPECT_EQ(t->txn.lastPosition, before);
      EXPECT_EQ(DB_RecBufStamp(buf), 0u);
    }
    EXPECT_EQ(t->txn.lockState, 0u);
    DB_RecClose(rec);
  }
}

TEST_F(TxnTest, TheEndPurgesTheCacheAsTheTransactionEnded) {
  // An object loaded in the transaction and marked stays after a commit and
  // goes with a rollback; the table's storage made in the transaction is
  // forgotten by the rollback only.
  for (const u32 commit : {1u, 0u}) {
    ObjRec key;
    DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, 50900, "");
    Rec* rec = Open(kPlain);
    ObjCacheEntry* own = DB_RecEntry(rec);
    ASSERT_EQ(rttest::raisedBy([&] {
                DB_TxnBegin();
                DB_RecInsert(rec, Row(rec, commit ? "A" : "B"), 0);
                // An arbitrary nonzero number standing for storage made in this transaction: it is
                // still 7 after the commit and back to 0 after the rollback.
                own->obj.storageNumber = 7;
                DB_ObjAddDelOnAWT(own, 1);
                // The cached object is just a zeroed block, as the test looks only at whether its
                // entry is still there.
                DB_ObjAddDelOnAWT(DB_ObjCachePut(&key, MEM_AllocZero(16)), 1);
                DB_TxnEnd(commit);
              }),
              0u);
    EXPECT_EQ(DB_ObjCacheGet(DB_OBJTYPE_TABLE, 50900, "") != nullptr, commit == 1) << commit;
    EXPECT_EQ(own->obj.storageNumber, commit ? 7 : 0) << commit;
    EXPECT_EQ(own->DelOnAWT, 0u) << commit;
    EXPECT_EQ(DB_ObjCache.totalMarks, 0u) << commit;
    // The commit round keeps this entry, so it is dropped here; otherwise the rollback round would
    // start with the key already cached.
    DB_ObjCacheDropKey(&key);
    DB_RecClose(rec);
  }
}

TEST_F(TxnTest, TheCommitChecksTheSuperUserRole) {
  TD* members = BuildMembers();
  // Makes the table's definition known to the fixture, so that Open can find it by number below.
  chain_->define(DB_TABLE_MEMBER_OF, members);
  struct Case {
    const char* role;
    const char* company;
    u32 commit;
    ErrorCode code;
  } cases[] = {
      {"SUPER", "", 1, 0},
      {"SUPER", "SAMPLE", 1, DB_ERR_SUPER_NO_ALL_COMPANIES},
      {"OTHER", "", 1, DB_ERR_SUPER_NO_MEMBERS},
      {"OTHER", "", 0, 0},  // a rollback checks nothing
  };
  for (const Case& c : cases) {
    Rec* rec = Open(DB_TABLE_MEMBER_OF);
    MemTableApplyFilters(MemTableOf(rec));
    RecBuf* row = DB_RecBufAlloc(rec);
    Set(rec, row, kMemberUser, "ANN");
    Set(rec, row, kMemberRole, c.role);
    Set(rec, row, kMemberCompany, c.company);
    EXPECT_EQ(rttest::raisedBy([&] {
                DB_TxnBegin();
                DB_RecInsert(rec, row, 0);
                // The insert only notes that the table changed. The check of the role waits for
                // the END, so a row that breaks the rule raises there and not here.
                EXPECT_EQ(DB_MemberOfChanged, 1u);
                DB_TxnEnd(c.commit);
              }),
              c.code)
        << c.role << "/" << c.company << "/" << c.commit;
    EXPECT_EQ(DB_MemberOfChanged, 0u);
    // Only the first case keeps its row: the next two are refused at the commit, and the last asks
    // for a rollback.
    EXPECT_EQ(MemTableOf(rec)->size(), c.commit && !c.code ? 1u : 0u);
    // The "SUPER" row of the first case would otherwise count as a member in the later ones, and
    // "OTHER" would no longer be refused. The indexes are held apart from the records and must be
    // emptied with them.
    MemTableOf(rec)->records.clear();
    for (auto& ix : MemTableOf(rec)->index) ix.clear();
    DB_RecClose(rec);
  }
}

}  // namespace
}  // namespace dbtest
