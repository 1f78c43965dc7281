// rec_write_test.cpp: INSERT, DELETE, MODIFY, DELETEALL and RENAME on the
// in-memory table class: class errors, the permission outcome, BLOBs apart
// from the record, the fallbacks, the cascades and the Object-table rules.
#include "db/rec_write.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "db/objcache.h"
#include "write_fixture.h"

namespace dbtest {
namespace {

using namespace rt;

constexpr i32 kUsers = 2000000002;

// The field order and lengths must give a record with the same layout as ObjRec, because PutObject
// and the Object tests reach the record bytes through a cast to that struct. The name test checks
// the offsets of fields 9 and 12 against it. The primary key is type, company and ID, the second
// key type and name. The company is part of the key, so the table itself is not split per company.
TD* BuildObjects() {
  return DB_TDBuild(DB_TABLE_OBJECT, nullptr,
                    {TDName("Object"),
                     TDField(1, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "Type"),
                     TDField(2, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "Company Name"),
                     TDInt(DB_PROP_LENGTH, 30),
                     TDField(3, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "ID"),
                     TDField(4, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "Name"),
                     TDInt(DB_PROP_LENGTH, 30),
                     TDField(5, TYP_BOOLEAN),
                     TDText(DB_PROP_FIELDNAME, "Modified"),
                     TDField(6, TYP_BOOLEAN),
                     TDText(DB_PROP_FIELDNAME, "Compiled"),
                     TDField(7, TYP_VALUEREF),
                     TDText(DB_PROP_FIELDNAME, "BLOB Reference"),
                     TDField(8, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "BLOB Size"),
                     TDField(9, TYP_INTEGER),
                     TDText(DB_PROP_FIELDNAME, "DBM Table No."),
                     TDField(10, TYP_DATE),
                     TDText(DB_PROP_FIELDNAME, "Date"),
                     TDField(11, TYP_TIME),
                     TDText(DB_PROP_FIELDNAME, "Time"),
                     TDField(12, TYP_TEXT),
                     TDText(DB_PROP_FIELDNAME, "Version List"),
                     TDInt(DB_PROP_LENGTH, 80),
                     TDFields(DB_PROP_KEYFIELDS, {1, 2, 3}),
                     TDFields(DB_PROP_KEYFIELDS, {1, 4}),
                     TDInt(DB_PROP_DATAPERCOMPANY, 0),
                     TDCompile()});
}

// One Code field as the whole key is enough here: the cascade test needs a user row to delete and
// a user ID to match against the membership rows.
TD* BuildUsers() {
  return DB_TDBuild(kUsers, nullptr,
                    {TDName("User"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "User ID"),
                     TDInt(DB_PROP_LENGTH, 20), TDFields(DB_PROP_KEYFIELDS, {1}),
                     TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()});
}

// The writes under test run through InTxn, while Put and PutObject prepare rows without going
// through the DB_Rec functions. Rows stay in the table after DB_RecClose, so a test that opens the
// same table again in a loop has to clear them itself.
class RecWriteTest : public WriteTest {
 protected:
  // Runs work inside BEGIN ... END(1); the code it raised.
  template <class F>
  ErrorCode InTxn(F&& work) {
    // The result is 0 when the transaction ends without an error. An error raised by work leaves
    // the lambda at once, so DB_TxnEnd(1) is not reached and the tests can look at what the
    // rollback left.
    return rttest::raisedBy([&] {
      DB_TxnBegin();
      work();
      DB_TxnEnd(1);
    });
  }
  // Stores records straight into the class (no transaction needed).
  void Put(Rec* rec, std::initializer_list<const char*> nos, i32 qty = 0) {
    // The rows go directly into the memory table and add no insert line to the log. The test of
    // the missing Modify slot relies on this: it counts one insert after Put without clearing the
    // log first.
    for (const char* no : nos) {
      RecBuf* b = Row(rec, no, "", qty);
      MemTableOf(rec)->insert(DB_RecBufData(b));
      DB_RecBufFree(b);
    }
  }
  // Fills the row through the ObjRec layout rather than field by field. The storage argument ends
  // up in field 9, so BuildObjects and ObjRec have to agree on where that field lies.
  void PutObject(Rec* objects, i32 type, const char* company, i32 id, const char* name,
                 i32 storage = 0) {
    RecBuf* b = DB_RecBufAlloc(objects);
    ObjRec* row = reinterpret_cast<ObjRec*>(DB_RecBufData(b));
    DB_ObjKeyInit(row, type, id, company);
    std::strncpy(row->name, name, DB_OBJ_NAME_MAX);
    row->storageNumber = storage;
    MemTableOf(objects)->insert(DB_RecBufData(b));
    DB_RecBufFree(b);
  }
  Rec* OpenObjects() {
    objects_ = BuildObjects();
    // The definition has to be in the chain before Open, which looks the table up by its number.
    chain_->define(DB_TABLE_OBJECT, objects_);
    Rec* rec = Open(DB_TABLE_OBJECT);
    // Without this the class would hand out rows outside the filters set on the record, and
    // searches for particular object rows would see the whole table.
    MemTableApplyFilters(MemTableOf(rec));
    return rec;
  }
  TD* objects_ = nullptr;
};

// Each operation runs twice against a table that holds just "A". With the code in the catch list
// the call returns what the class answered; without it the same failure is raised in its KEY1
// form.
TEST_F(RecWriteTest, ClassErrorsAreReturnedWhenCaughtElseRaisedWithTheKey) {
  Rec* rec = Open(kPlain);
  Put(rec, {"A"});
  struct Case {
    const char* op;
    const char* no;
    // This code goes into the catch list and is the expected return value of the caught cases. The
    // uncaught cases compare with the raised field instead.
    ErrorCode expected;  // what the class answers
    bool caught;
    ErrorCode raised;
  } cases[] = {
      {"insert", "A", DB_ERR_EXISTS, true, 0},
      {"insert", "A", DB_ERR_EXISTS, false, DB_ERR_EXISTS_KEY1},
      {"modify", "Z", DB_ERR_NOT_FOUND, true, 0},
      {"modify", "Z", DB_ERR_NOT_FOUND, false, DB_ERR_NOT_FOUND_KEY1},
      {"delete", "Z", DB_ERR_NOT_FOUND, true, 0},
      {"delete", "Z", DB_ERR_NOT_FOUND, false, DB_ERR_NOT_FOUND_KEY1},
  };
  for (const Case& c : cases) {
    MemTableLog().clear();
    ErrorCode result = 0;
    const ErrorCode raised = InTxn([&] {
      RecBuf* b = Row(rec, c.no, "new");
      // The list is set after Row has built the buffer and directly before the write, so the write
      // is the call that takes it.
      if (c.caught) DB_Catch({c.expected});
      const std::string op = c.op;
      result = op == "insert"   ? DB_RecInsert(rec, b, 0)
               : op == "modify" ? DB_RecModify(rec, b, nullptr, 0)
                                : DB_RecDelete(rec, b, 0);
    });
    const std::string what = std::string(c.op) + (c.caught ? " caught" : " raised");
    EXPECT_EQ(raised, c.raised) << what;
    // When the error is raised the assignment to result does not happen, so it keeps its starting
    // value 0.
    EXPECT_EQ(result, c.caught ? c.expected : 0u) << what;
    // The class is told whether a failure is expected now.
    EXPECT_EQ(Lines(c.op), std::vector<std::string>{std::string(c.op) + " 50200 catch=" +
                                                    (c.caught ? "1" : "0") + " perm=0"})
        << what;
    // A failed insert, modify or delete must leave the table as it was, with "A" as its one
    // record. The next case depends on that.
    EXPECT_EQ(MemTableOf(rec)->size(), 1u) << what;
  }
  DB_RecClose(rec);
}

// A missing right does not stop the call before it reaches the class. The error code travels along
// as the permission outcome, shown as perm= in the log, and the class refuses the write with that
// code.
TEST_F(RecWriteTest, ThePermissionOutcomeGoesToTheClassWhichFailsTheWrite) {
  TD* td = BuildPlain(50201);
  MemTableOptions readOnly;
  // Read is the one right granted, so insert, modify and delete each lack theirs and produce three
  // different codes.
  readOnly.permissions = DB_RIGHTS_READ;
  chain_->define(50201, td, readOnly);
  struct Case {
    const char* op;
    u32 flags;
    ErrorCode code;
  } cases[] = {
      {"insert", 0, DB_ERR_NO_INSERT},
      {"modify", 0, DB_ERR_NO_MODIFY},
      {"delete", 0, DB_ERR_NO_DELETE},
      {"insert", DB_WR_NORIGHTS, 0},
  };
  for (const Case& c : cases) {
    Rec* rec = Open(50201);
    Put(rec, {"A"});
    MemTableLog().clear();
    const std::string op = c.op;
    EXPECT_EQ(InTxn([&] {
                // The insert needs a free key, so it uses "B"; the other two work on the existing
                // "A" and can fail on the permission alone.
                RecBuf* b = Row(rec, op == "insert" ? "B" : "A");
                if (op == "insert") DB_RecInsert(rec, b, c.flags);
                if (op == "modify") DB_RecModify(rec, b, nullptr, c.flags);
                if (op == "delete") DB_RecDelete(rec, b, c.flags);
              }),
              c.code)
        << op;
    EXPECT_EQ(Lines(op),
              std::vector<std::string>{op + " 50201 catch=0 perm=" + std::to_string(c.code)})
        << op;
    // Starting from one record, a refused write leaves 1. The insert with DB_WR_NORIGHTS passes
    // perm=0 and succeeds, which gives 2.
    EXPECT_EQ(MemTableOf(rec)->size(), c.code ? 1u : 2u) << op;
    // The next case puts "A" again and expects a table with that row alone. The indexes have to be
    // emptied together with the records, or they would still hold entries for rows that are gone.
    MemTableOf(rec)->records.clear();
    for (auto& ix : MemTableOf(rec)->index) ix.clear();
    DB_RecClose(rec);
  }
}

// What the class's Insert saw in the BLOB field.
u32 g_insertedRef = 0xFFFFFFFF;
// The Insert slot is a plain function pointer and cannot carry state, so the replaced function and
// the value seen are kept in globals.
ErrorCode (*g_insert)(TableObj*, RecBuf*, u32, RecPermission) = nullptr;
// Notes the first word of the BLOB reference in the buffer at the moment of the insert, then
// passes the call on unchanged. The reference is copied out by bytes, so its alignment within the
// record does not matter.
ErrorCode spyInsert(TableObj* t, RecBuf* buf, u32 n, RecPermission p) {
  ValueRef r;
  const FieldDesc* f = DB_TDField(reinterpret_cast<MemTable*>(t)->td, kPicture, 0);
  std::memcpy(&r, DB_RecBufData(buf) + f->offset, sizeof r);
  g_insertedRef = r.word0;
  return g_insert(t, buf, n, p);
}

TEST_F(RecWriteTest, BlobsAreWrittenApartFromTheRecord) {
  Rec* rec = Open(kItems);
  // The spy is put into the slot table that rec points to, so it has to be taken out again before
  // the record is closed. The original must be saved first, because spyInsert calls it.
  auto* ops = const_cast<TableOps*>(rec->ops);
  g_insert = ops->Insert;
  ops->Insert = spyInsert;
  RecBuf* b = Row(rec, "A", "Apple");
  LoadBlob(rec, b, kPicture, "abc");

  // INSERT: the record with an empty reference, then the BLOB, then one
  // MODIFY that stores the handle.
  MemTableLog().clear();
  ASSERT_EQ(InTxn([&] { DB_RecInsert(rec, b, 0); }), 0u);
  // The variable starts as 0xFFFFFFFF, so a 0 here also proves that the spy ran.
  EXPECT_EQ(g_insertedRef, 0u);
  // The whole log is compared because the order is the point: the handle exists only after the
  // BLOB write, so the record needs a second write to store it. The BLOB delete is called for a
  // new record too, with handle 0.
  EXPECT_EQ(MemTableLog(),
            (std::vector<std::string>{
                "lock 50100 2", "insert 50100 catch=0 perm=0", "blobdelete 50100 field=5 handle=0",
                "blobwrite 50100 field=5 size=3", "modify 50100 catch=0 perm=0", "end 1"}));
  RecBuf* stored = Stored(rec, "A");
  // The handle is read from the stored row, which shows that the final MODIFY reached the table.
  const u32 first = RefOf(rec, stored, kPicture).word0;
  ASSERT_NE(first, 0u);
  ASSERT_NE(MemTableBlob(MemTableOf(rec), first), nullptr);
  EXPECT_EQ(*MemTableBlob(MemTableOf(rec), first), (Image{'a', 'b', 'c'}));

  // MODIFY of other fields leaves the BLOB alone.
  MemTableLog().clear();
  Set(rec, stored, kName, "Apricot");
  // The row read back holds just the handle, with no data loaded, so nothing marks the BLOB as
  // changed.
  ASSERT_EQ(InTxn([&] { DB_RecModify(rec, stored, nullptr, 0); }), 0u);
  EXPECT_TRUE(Lines("blob").empty());

  // MODIFY of a changed BLOB deletes the old one and writes the new.
  MemTableLog().clear();
  LoadBlob(rec, b, kPicture, "defg");
  ASSERT_EQ(InTxn([&] { DB_RecModify(rec, b, nullptr, 0); }), 0u);
  EXPECT_EQ(Lines("blob"),
            (std::vector<std::string>{"blobdelete 50100 field=5 handle=" + std::to_string(first),
                                      "blobwrite 50100 field=5 size=4"}));
  // The old handle must lead nowhere once the new BLOB is written; otherwise its data would stay
  // behind with no record pointing to it.
  EXPECT_EQ(MemTableBlob(MemTableOf(rec), first), nullptr);
  RecBuf* again = Stored(rec, "A");
  const u32 second = RefOf(rec, again, kPicture).word0;
  EXPECT_EQ(*MemTableBlob(MemTableOf(rec), second), (Image{'d', 'e', 'f', 'g'}));

  // DELETE takes the BLOB after the record.
  MemTableLog().clear();
  // The buffer passed in has the key but no BLOB loaded. The handle in the log can therefore only
  // come from the stored record, so DELETE has to get hold of it before the record is gone.
  ASSERT_EQ(InTxn([&] { DB_RecDelete(rec, Row(rec, "A"), 0); }), 0u);
  EXPECT_EQ(Lines("blobdelete"),
            std::vector<std::string>{"blobdelete 50100 field=5 handle=" + std::to_string(second)});
  EXPECT_EQ(MemTableOf(rec)->size(), 0u);
  EXPECT_TRUE(MemTableOf(rec)->blobs.empty());
  ops->Insert = g_insert;
  DB_RecClose(rec);
}

// When the class offers no Modify, DB_RecModify does the work as one delete followed by one
// insert. The caller should see the same results as with a real modify.
TEST_F(RecWriteTest, ModifyWithoutAModifySlotDeletesAndInsertsAgain) {
  TD* td = BuildPlain(50202);
  MemTableOptions noModify;
  noModify.modify = false;
  chain_->define(50202, td, noModify);
  Rec* rec = Open(50202);
  Put(rec, {"A"});
  // The stored row has quantity 0 from Put, so reading 5 below shows that the new content was
  // inserted and not the old row put back.
  ASSERT_EQ(InTxn([&] { DB_RecModify(rec, Row(rec, "A", "", 5), nullptr, 0); }), 0u);
  EXPECT_EQ(Lines("delete").size(), 1u);
  EXPECT_EQ(Lines("insert").size(), 1u);
  RecBuf* stored = Stored(rec, "A");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(*reinterpret_cast<const i32*>(DB_RecFieldValue(rec, stored, DB_RecField(rec, kQty))),
            5);
  // A missing record: the delete takes the caller's catch list and answers.
  MemTableLog().clear();
  ErrorCode result = 0;
  ASSERT_EQ(InTxn([&] {
              RecBuf* z = Row(rec, "Z");
              DB_Catch({DB_ERR_NOT_FOUND});
              result = DB_RecModify(rec, z, nullptr, 0);
            }),
            0u);
  EXPECT_EQ(result, DB_ERR_NOT_FOUND);
  // If the insert still ran after the failed delete, modifying a missing record would create it.
  EXPECT_TRUE(Lines("insert").empty());
  DB_RecClose(rec);
}

// The bulk call needs two things: a DeleteAll slot in the class and a table without BLOB fields. A
// filter does not prevent it. In the other cases the records are deleted one by one, so that their
// BLOBs are released or the missing slot is made up for.
TEST_F(RecWriteTest, DeleteAllIsBulkOnlyWhereNoRecordNeedsWorkOfItsOwn) {
  struct Case {
    const char* what;
    bool blobs;
    bool filter;
    bool deleteAllSlot;
    bool bulk;
    u32 left;
  } cases[] = {
      {"plain table", false, false, true, true, 0},
      {"plain table, filtered", false, true, true, true, 1},
      {"BLOB fields, no filter", true, false, true, false, 0},
      {"BLOB fields, filtered", true, true, true, false, 1},
      {"class without DeleteAll", false, true, false, false, 1},
  };
  // A new table number per case keeps rows and class options of one case out of the next.
  i32 number = 50300;
  for (const Case& c : cases) {
    TD* td = c.blobs ? BuildItems(number, true) : BuildPlain(number);
    MemTableOptions options;
    options.deleteAll = c.deleteAllSlot;
    chain_->define(number, td, options);
    Rec* rec = Open(number);
    MemTableApplyFilters(MemTableOf(rec));
    // "A" and "B" have quantity 1 and "C" has 2, so the filter on 1 selects two of three records
    // and leaves "C".
    Put(rec, {"A", "B"}, 1);
    Put(rec, {"C"}, 2);
    const i32 one = 1;
    // With a null upper bound the range is the single value 1; if it were open upwards, "C" would
    // be deleted as well.
    if (c.filter) DB_FltSetRangeTyped(rec, kQty, TYP_INTEGER, &one, nullptr);
    MemTableLog().clear();
    ASSERT_EQ(InTxn([&] { DB_RecDeleteAll(rec, 0); }), 0u) << c.what;
    EXPECT_EQ(Lines("deleteall").size(), c.bulk ? 1u : 0u) << c.what;
    // The space after "delete" keeps "deleteall" lines from being counted. With the filter the
    // expected number is 3 - 1 = 2, without it 3 - 0 = 3.
    EXPECT_EQ(Lines("delete ").size(), c.bulk ? 0u : 3u - c.left) << c.what;
    // The rows were stored without BLOB data, yet one BLOB delete per deleted record is expected:
    // the table having such a field decides, not its content.
    EXPECT_EQ(Lines("blobdelete").size(), c.blobs ? 3u - c.left : 0u) << c.what;
    EXPECT_EQ(MemTableOf(rec)->size(), c.left) << c.what;
    DB_RecClose(rec);
    number++;
  }
}

TEST_F(RecWriteTest, RenameMovesTheRecordWithItsBlobs) {
  Rec* rec = Open(kItems);
  RecBuf* a = Row(rec, "A", "Apple");
  LoadBlob(rec, a, kPicture, "xy");
  ASSERT_EQ(InTxn([&] { DB_RecInsert(rec, a, 0); }), 0u);
  Put(rec, {"C"});
  const u32 handle = RefOf(rec, Stored(rec, "A"), kPicture).word0;

  MemTableLog().clear();
  // The buffer for "B" has no BLOB in it. The reference checked below must have been carried over
  // from the stored "A", and the empty blob log shows that the data was neither copied nor
  // rewritten.
  ASSERT_EQ(InTxn([&] { DB_RecRenameSimple(rec, Row(rec, "A"), Row(rec, "B", "Apple")); }), 0u);
  EXPECT_EQ(Stored(rec, "A"), nullptr);
  RecBuf* b = Stored(rec, "B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(RefOf(rec, b, kPicture).word0, handle);
  EXPECT_TRUE(Lines("blob").empty());

  // Onto a taken key: with DB_ERR_EXISTS caught nothing is touched; raised,
  // the rollback brings the deleted record back.
  MemTableLog().clear();
  CatchList exists{0, {}};
  ERR_CatchAdd(&exists, DB_ERR_EXISTS);
  ErrorCode result = 0;
  // DB_RecRename receives the catch list as an argument, whereas DB_RecRenameSimple below has none
  // and raises. With the list, the taken key is noticed before the old record is deleted.
  ASSERT_EQ(InTxn([&] { result = DB_RecRename(rec, Row(rec, "B"), Row(rec, "C"), &exists); }), 0u);
  EXPECT_EQ(result, DB_ERR_EXISTS);
  EXPECT_TRUE(Lines("delete").empty());
  EXPECT_EQ(InTxn([&] { DB_RecRenameSimple(rec, Row(rec, "B"), Row(rec, "C")); }),
            DB_ERR_EXISTS_KEY1);
  EXPECT_NE(Stored(rec, "B"), nullptr);
  EXPECT_EQ(MemTableOf(rec)->size(), 2u);
  DB_RecClose(rec);
}

// Deleting the user takes the memberships with the same user ID along, unless DB_WR_NOCASCADE is
// given. Both runs start from the same three rows.
TEST_F(RecWriteTest, DeletingAUserDeletesItsMembershipsUnlessTold) {
  TD* users = BuildUsers();
  TD* members = BuildMembers();
  chain_->define(kUsers, users);
  chain_->define(DB_TABLE_MEMBER_OF, members);
  for (const u32 flags : {0u, DB_WR_NOCASCADE}) {
    Rec* u = Open(kUsers);
    Rec* m = Open(DB_TABLE_MEMBER_OF);
    // The cascade has to find the rows of one user, so the memory table must respect filters here.
    MemTableApplyFilters(MemTableOf(m));
    RecBuf* user = DB_RecBufAlloc(u);
    Set(u, user, 1, "ANN");
    MemTableOf(u)->insert(DB_RecBufData(user));
    // "BOB" shares the role "SUPER" with "ANN", so a match on the role instead of the user would
    // delete one row too many.
    const char* rows[][2] = {{"ANN", "SUPER"}, {"ANN", "SALES"}, {"BOB", "SUPER"}};
    for (auto& r : rows) {
      RecBuf* row = DB_RecBufAlloc(m);
      Set(m, row, kMemberUser, r[0]);
      Set(m, row, kMemberRole, r[1]);
      MemTableOf(m)->insert(DB_RecBufData(row));
    }
    ASSERT_EQ(InTxn([&] { DB_RecDelete(u, user, flags); }), 0u) << flags;
    EXPECT_EQ(MemTableOf(u)->size(), 0u);
    // The cascade removes the two "ANN" rows and leaves 3 - 2 = 1; with the flag all three stay.
    EXPECT_EQ(MemTableOf(m)->size(), flags ? 3u : 1u) << flags;
    MemTableOf(m)->records.clear();
    for (auto& ix : MemTableOf(m)->index) ix.clear();
    DB_RecClose(m);
    DB_RecClose(u);
  }
}

TEST_F(RecWriteTest, ObjectNamesAreUniquePerTypeAndIdRangeInAnyCase) {
  Rec* objects = OpenObjects();
  // Fields 9 and 12 lie behind most of the others, so a wrong type or length before them would
  // shift these offsets. The cast from record bytes to ObjRec depends on them.
  ASSERT_EQ(DB_RecField(objects, 9)->offset, static_cast<i16>(offsetof(ObjRec, storageNumber)));
  ASSERT_EQ(DB_RecField(objects, 12)->offset, static_cast<i16>(offsetof(ObjRec, field12)));
  PutObject(objects, 5, "", 50001, "Report A");
  PutObject(objects, 5, "", 60000, "A*");
  PutObject(objects, 5, "", 1000000005, "Moved");
  struct Case {
    // The check skips the object with this id, so an object may keep its own name. The id range is
    // taken from the new id in the row: the last case moves from 50000 to 1000000001 and collides
    // with "Moved" at 1000000005.
    i32 from;  // the id the object has now
    i32 type;
    i32 id;
    const char* name;
    ErrorCode code;
  } cases[] = {
      {50000, 5, 50000, "REPORT a", DB_ERR_OBJ_NAME_EXISTS},
      {1000000001, 5, 1000000001, "REPORT a", 0},  // another id range
      {50000, 6, 50000, "Report A", 0},            // another type
      {50001, 5, 50001, "report a", 0},            // the object itself
      {50002, 5, 50002, "AB", 0},                  // "A*" is a name, not a pattern
      {50002, 5, 50002, "a*", DB_ERR_OBJ_NAME_EXISTS},
      {50000, 0, 50000, "Report A", 0},  // table data is not checked
      {50000, 5, 1000000001, "MOVED", DB_ERR_OBJ_NAME_EXISTS},
  };
  for (const Case& c : cases) {
    ObjRec row;
    DB_ObjKeyInit(&row, c.type, c.id, "");
    std::strncpy(row.name, c.name, DB_OBJ_NAME_MAX);
    // The check is called directly and stores nothing, so the cases share the three rows and do
    // not affect one another.
    EXPECT_EQ(rttest::raisedBy([&] { DB_ObjCheckNewName(objects, c.from, &row); }), c.code)
        << c.type << "/" << c.id << "/" << c.name;
  }
  DB_RecClose(objects);
}

TEST_F(RecWriteTest, DeletingATableObjectTakesItsDataOnlyWhenEmptyOrTold) {
  Rec* objects = OpenObjects();
  Rec* plain = Open(kPlain);
  Put(plain, {"A"});
  // The order matters. The refused run comes first and is rolled back, so the record in the plain
  // table is still there for the second run, which deletes it.
  for (const u32 flags : {DB_WR_NORIGHTS, DB_WR_NORIGHTS | DB_WR_NOEMPTYCHECK}) {
    PutObject(objects, DB_OBJTYPE_TABLE, "", kPlain, "Plain");
    // The data row has a company while the table row has none, so it must be found by type and ID
    // and not by the table row's own company.
    PutObject(objects, DB_OBJTYPE_TABLEDATA, "SAMPLE", kPlain, "Plain", 5);
    MemTableLog().clear();
    const ErrorCode code = InTxn([&] {
      RecBuf* key = DB_RecBufAlloc(objects);
      DB_ObjKeyInit(reinterpret_cast<ObjRec*>(DB_RecBufData(key)), DB_OBJTYPE_TABLE, kPlain, "");
      DB_RecDelete(objects, key, flags);
    });
    if (flags & DB_WR_NOEMPTYCHECK) {
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(MemTableOf(objects)->size(), 0u);
      // With the empty check off, deleting the table object removes both object rows, the record
      // in the table and the table itself, which the drop line shows.
      EXPECT_EQ(MemTableOf(plain)->size(), 0u);
      EXPECT_EQ(Lines("drop"), std::vector<std::string>{"drop 50200"});
    } else {
      EXPECT_EQ(code, DB_ERR_TABLE_NOT_EMPTY);
      // The error has to leave both object rows and the data in place, even if part of the work
      // was done before it was raised.
      EXPECT_EQ(MemTableOf(objects)->size(), 2u);
      EXPECT_EQ(MemTableOf(plain)->size(), 1u);
    }
  }
  DB_RecClose(plain);
  DB_RecClose(objects);
}

TEST_F(RecWriteTest, ObjectRowsOfTableDataAreRefusedAndRolledBack) {
  Rec* objects = OpenObjects();
  RecBuf* b = DB_RecBufAlloc(objects);
  DB_ObjKeyInit(reinterpret_cast<ObjRec*>(DB_RecBufData(b)), DB_OBJTYPE_TABLEDATA, kPlain,
                "SAMPLE");
  EXPECT_EQ(InTxn([&] { DB_RecInsert(objects, b, DB_WR_NORIGHTS); }), DB_ERR_OBJ_DATA_INSERT);
  EXPECT_EQ(MemTableOf(objects)->size(), 0u);
  // An existing key raises the object form of the error.
  PutObject(objects, DB_OBJTYPE_TABLEDATA, "SAMPLE", kPlain, "Plain");
  // The buffer is the same as above, but now the answer is the duplicate key and not
  // DB_ERR_OBJ_DATA_INSERT. So the class's insert is tried before the row is refused for its type,
  // and the refusal relies on the rollback to remove it.
  EXPECT_EQ(InTxn([&] { DB_RecInsert(objects, b, DB_WR_NORIGHTS); }), DB_ERR_EXISTS_REC);
  DB_RecClose(objects);
}

}  // namespace
}  // namespace dbtest
