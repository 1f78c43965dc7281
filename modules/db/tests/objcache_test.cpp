// objcache_test.cpp: the object cache: replacement and marks, invalidation
// and the two ends of a write transaction, ageing, references, deferred
// destruction, private copies, the purges and the end of the runtime.
#include "db/objcache.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "db_fixture.h"
#include "rt/exc.h"
#include "rt/mem.h"

using namespace rt;

namespace {

// What happened to one test object.
struct Probe {
  int destroyed = 0;
  int leftCache = 0;
};

// A loaded object for the cache: optionally holds a reference of another
// entry (as a table object holds its definition's entry) and answers
// DB_MSG_USES_ENTRY for it.
struct TestObj {
  Probe* probe;
  ObjCacheEntry* held;
};

uptr TestObjHandler(void* block, u32 msg, u32 flags, uptr arg) {
  auto* o = static_cast<TestObj*>(block);
  if (flags & MEM_SEND_SELF) {
    if (msg == MEM_MSG_DESTROY) {
      o->probe->destroyed++;
      ObjCacheEntry* held = o->held;
      o->held = nullptr;
      DB_ObjRelease(held);
    } else if (msg == DB_MSG_LEAVES_CACHE) {
      o->probe->leftCache++;
    } else if (msg == DB_MSG_USES_ENTRY && o->held &&
               o->held == reinterpret_cast<ObjCacheEntry*>(arg)) {
      return reinterpret_cast<uptr>(block);
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

void* MakeObj(Probe* probe, u32 size = sizeof(TestObj), ObjCacheEntry* held = nullptr) {
  auto* o = static_cast<TestObj*>(MEM_AllocZero(size));
  MEM_SetHandler(o, TestObjHandler);
  o->probe = probe;
  o->held = held;
  if (held) DB_ObjReference(held);
  return o;
}

ObjRec Key(i32 type, i32 id, const char* company = nullptr) {
  ObjRec k;
  DB_ObjKeyInit(&k, type, id, company);
  return k;
}

ObjCacheEntry* Put(i32 type, i32 id, void* data) {
  ObjRec k = Key(type, id);
  return DB_ObjCachePut(&k, data);
}

// The entry under the key, markers included.
ObjCacheEntry* InTree(i32 type, i32 id) {
  ObjRec k = Key(type, id);
  return static_cast<ObjCacheEntry*>(TREE_Find(&DB_ObjCache.tree, &k, "=", nullptr));
}

class ObjCacheTest : public dbtest::DbTest {
 protected:
  // Objects left in the cache at the end of a test are destroyed when the
  // runtime stops, after the test's own locals are gone.
  Probe p, a, b, c;

  void TearDown() override {
    DB_ObjCache.limitKB = DB_OBJCACHE_LIMIT_KB;
    DbTest::TearDown();
  }

  // The totals the cache keeps must equal what its entries say.
  static void ExpectTotals() {
    u64 size = 0, marks = 0;
    u32 unreferenced = 0;
    i32 count = 0;
    DB_ObjCacheFind(
        [](ObjCacheEntry* e, uptr, uptr) {
          EXPECT_EQ(e->InTree, 1u);
          return 0;
        },
        0, 0);
    for (auto* e = static_cast<ObjCacheEntry*>(TREE_First(&DB_ObjCache.tree)); e;
         e = static_cast<ObjCacheEntry*>(TREE_Find(&DB_ObjCache.tree, &e->obj, ">", nullptr))) {
      size += e->DataSize;
      marks += e->DelOnAWT;
      if (e->Data && !e->ReffCount) unreferenced++;
      count++;
    }
    EXPECT_EQ(count, DB_ObjCache.tree.count);
    EXPECT_EQ(size, DB_ObjCache.totalSize);
    EXPECT_EQ(marks, DB_ObjCache.totalMarks);
    EXPECT_EQ(unreferenced, DB_ObjCache.unreferenced);
  }
};

TEST_F(ObjCacheTest, LookupByTypeIdAndCompany) {
  ObjRec k = Key(0, 18, "SAMPLE");
  ObjCacheEntry* company = DB_ObjCachePut(&k, MakeObj(&p));
  ObjCacheEntry* blank = Put(0, 18, MakeObj(&p));
  EXPECT_EQ(DB_ObjCacheGet(0, 18, "SAMPLE"), company);
  EXPECT_EQ(DB_ObjCacheGet(0, 18, nullptr), blank);
  EXPECT_EQ(DB_ObjCacheGet(0, 18, ""), blank);
  EXPECT_EQ(DB_ObjCacheGet(1, 18, nullptr), nullptr);
  EXPECT_EQ(DB_ObjCacheGet(0, 18, "OTHER"), nullptr);
  // Each hit raises the priority by one, up to 5.
  EXPECT_EQ(company->Priority, 2);
  for (int i = 0; i < 6; i++) DB_ObjCacheGet(0, 18, "SAMPLE");
  EXPECT_EQ(company->Priority, DB_OBJ_PRIORITY_MAX);
  // The data answers who its entry is; the entry forgets rights on request.
  EXPECT_EQ(MEM_Send(blank->Data, DB_MSG_CACHE_ENTRY, MEM_SEND_OWNER, 0),
            reinterpret_cast<uptr>(blank));
  blank->Permissions = 0x3FF;
  blank->PermissionsCalculated = 1;
  MEM_Send(blank, DB_MSG_RESET_PERMISSIONS, MEM_SEND_TREE, 0);
  EXPECT_EQ(blank->Permissions, 0u);
  EXPECT_EQ(blank->PermissionsCalculated, 0u);
  ExpectTotals();
}

TEST_F(ObjCacheTest, ReplacingAKeyKeepsItsMarksAndLeavesOneEntry) {
  ObjCacheEntry* first = Put(1, 18, MakeObj(&a));
  DB_ObjAddDelOnAWT(first, 2);
  ObjCacheEntry* second = Put(1, 18, MakeObj(&b));
  EXPECT_EQ(DB_ObjCache.tree.count, 1);
  EXPECT_EQ(DB_ObjCacheGet(1, 18, nullptr), second);
  EXPECT_EQ(second->DelOnAWT, 2u);
  EXPECT_EQ(DB_ObjCache.totalMarks, 2u);
  EXPECT_EQ(a.destroyed, 1);
  EXPECT_EQ(a.leftCache, 1);
  ExpectTotals();

  // A referenced entry that is replaced leaves the tree but lives on with its
  // data until its holder lets go.
  DB_ObjReference(second);
  ObjCacheEntry* third = Put(1, 18, MakeObj(&c));
  EXPECT_EQ(DB_ObjCache.tree.count, 1);
  EXPECT_EQ(third->DelOnAWT, 2u);
  EXPECT_EQ(second->InTree, 0u);
  EXPECT_EQ(second->DelOnAWT, 0u);
  EXPECT_EQ(b.destroyed, 0);
  ExpectTotals();
  EXPECT_EQ(DB_ObjRelease(second), 1u);
  EXPECT_EQ(b.destroyed, 1);
  EXPECT_EQ(DB_ObjCache.tree.count, 1);
  ExpectTotals();
}

// The end of a write transaction: commit keeps what was loaded inside it and
// drops only the markers; rollback drops everything marked, so that nothing
// read inside the rolled-back transaction (a table description, say) stays.
TEST_F(ObjCacheTest, TransactionEndCommitAndRollback) {
  struct Case {
    u32 commit;
    bool keepsLoaded;
  };
  for (const Case& cs : {Case{1, true}, Case{0, false}}) {
    SCOPED_TRACE(cs.commit);
    p = Probe{};
    Put(1, 10, MakeObj(&p));                        // changed in the transaction
    ObjCacheEntry* kept = Put(1, 11, MakeObj(&p));  // untouched
    ObjRec k10 = Key(1, 10), k12 = Key(1, 12);
    DB_ObjInvalidate(&k10);
    EXPECT_EQ(DB_ObjCacheGet(1, 10, nullptr), nullptr);
    EXPECT_EQ(p.destroyed, 1);
    // Loaded again inside the transaction: the new entry takes the marker's
    // mark. A description read inside it is marked too. A marker alone
    // stands for an object changed but not read again.
    ObjCacheEntry* reloaded = Put(1, 10, MakeObj(&p));
    EXPECT_EQ(reloaded->DelOnAWT, 1u);
    EXPECT_EQ(DB_ObjCacheGet(1, 10, nullptr), reloaded);
    ObjCacheEntry* td = Put(1, 13, MakeObj(&p));
    DB_ObjAddDelOnAWT(td, 1);
    DB_ObjInvalidate(&k12);
    EXPECT_EQ(DB_ObjCache.totalMarks, 3u);
    ExpectTotals();

    // The order the transaction end calls them in.
    DB_ObjCachePurgeTxn(cs.commit, 1);
    DB_ObjCachePurgeTxn(cs.commit, 0);
    EXPECT_EQ(DB_ObjCache.totalMarks, 0u);
    EXPECT_EQ(InTree(1, 12), nullptr);
    EXPECT_EQ(DB_ObjCacheGet(1, 11, nullptr), kept);
    EXPECT_EQ(DB_ObjCacheGet(1, 10, nullptr) != nullptr, cs.keepsLoaded);
    EXPECT_EQ(DB_ObjCacheGet(1, 13, nullptr) != nullptr, cs.keepsLoaded);
    EXPECT_EQ(p.destroyed, cs.keepsLoaded ? 1 : 3);
    ExpectTotals();
    // Nothing is left hiding a key: it can be loaded again.
    Put(1, 12, MakeObj(&p));
    EXPECT_NE(DB_ObjCacheGet(1, 12, nullptr), nullptr);
    DB_ObjCachePurge();
    EXPECT_EQ(DB_ObjCache.tree.count, 0);
  }
}

// An entry with marks that is dropped inside the transaction leaves a marker
// behind, so that the object stays hidden until the end.
TEST_F(ObjCacheTest, DroppingAMarkedEntryLeavesOneMarker) {
  ObjCacheEntry* e = Put(1, 20, MakeObj(&p));
  DB_ObjAddDelOnAWT(e, 1);
  DB_ObjCacheDrop(1, 20);
  ObjCacheEntry* m = InTree(1, 20);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Invalid, 1u);
  EXPECT_EQ(m->DelOnAWT, 1u);
  EXPECT_EQ(m->Data, nullptr);
  EXPECT_EQ(DB_ObjCacheGet(1, 20, nullptr), nullptr);
  // A drop by type and id leaves a marker alone; by key it goes.
  DB_ObjCacheDrop(1, 20);
  EXPECT_EQ(InTree(1, 20), m);
  ExpectTotals();
  DB_ObjCachePurgeTxn(1, 0);
  EXPECT_EQ(DB_ObjCache.tree.count, 0);
  ExpectTotals();
}

// With the data above the limit, each put ages round-robin from where the
// last one stopped: unreferenced entries lose one priority per visit and go
// at 0; referenced entries are passed over.
TEST_F(ObjCacheTest, AgeingIsRoundRobinAndSkipsReferencedEntries) {
  DB_ObjCache.limitKB = 1;
  const u32 size = 300;
  ObjCacheEntry* e[8] = {};
  for (int id = 1; id <= 4; id++) e[id] = Put(1, id, MakeObj(&p, size));
  DB_ObjReference(e[2]);
  EXPECT_EQ(DB_ObjCache.totalSize, 4u * size);

  e[5] = Put(1, 5, MakeObj(&p, size));  // 1: 1->0, 3: 1->0, 4: 1->0, wrap, 1 goes
  EXPECT_EQ(InTree(1, 1), nullptr);
  EXPECT_EQ(e[2]->Priority, 1);
  EXPECT_EQ(e[3]->Priority, 0);
  EXPECT_EQ(e[4]->Priority, 0);
  EXPECT_EQ(e[5]->Priority, 1);

  e[6] = Put(1, 6, MakeObj(&p, size));  // on from 1: 2 passed over, 3 goes
  EXPECT_EQ(InTree(1, 3), nullptr);
  EXPECT_EQ(e[4]->Priority, 0);
  ExpectTotals();

  for (int i = 0; i < 3; i++) DB_ObjCacheGet(1, 4, nullptr);  // 4 is hit often
  e[7] = Put(1, 7, MakeObj(&p, size));  // 4: 3->2, 5: 1->0, 6: 1->0, wrap, 4: 2->1, 5 goes
  EXPECT_EQ(InTree(1, 5), nullptr);
  EXPECT_EQ(e[4]->Priority, 1);
  EXPECT_EQ(e[6]->Priority, 0);
  EXPECT_NE(InTree(1, 2), nullptr);
  EXPECT_EQ(e[2]->Priority, 1);
  EXPECT_EQ(p.destroyed, 3);
  ExpectTotals();
  DB_ObjRelease(e[2]);
}

// A count of unreferenced entries that is wrong must not make a put spin:
// one round without any change ends the ageing.
TEST_F(ObjCacheTest, AgeingStopsAfterARoundWithoutProgress) {
  DB_ObjCache.limitKB = 1;
  ObjCacheEntry* big = Put(1, 1, MakeObj(&p, 4000));
  DB_ObjReference(big);
  ObjRec k = Key(1, 2);
  DB_ObjInvalidate(&k);  // a marker is never aged either
  EXPECT_EQ(DB_ObjCache.unreferenced, 0u);
  DB_ObjCache.unreferenced = 1;  // drifted
  ObjCacheEntry* next = Put(1, 3, MakeObj(&p));
  EXPECT_EQ(DB_ObjCacheGet(1, 3, nullptr), next);
  EXPECT_EQ(DB_ObjCache.tree.count, 3);
  EXPECT_EQ(p.destroyed, 0);
  DB_ObjCache.unreferenced = 1;  // what it should be: the new entry
  ExpectTotals();
  DB_ObjRelease(big);
}

TEST_F(ObjCacheTest, ReleasingTheLastReferenceKeepsTheEntryCached) {
  ObjCacheEntry* e = Put(0, 18, MakeObj(&p));
  EXPECT_EQ(DB_ObjCache.unreferenced, 1u);
  DB_ObjReference(e);
  DB_ObjReference(e);
  EXPECT_EQ(DB_ObjCache.unreferenced, 0u);
  EXPECT_EQ(DB_ObjRelease(e), 1u);
  EXPECT_EQ(DB_ObjRelease(e), 0u);
  EXPECT_EQ(DB_ObjCacheGet(0, 18, nullptr), e);
  EXPECT_EQ(DB_ObjCache.unreferenced, 1u);
  // One release too many changes nothing.
  EXPECT_EQ(DB_ObjRelease(e), 0u);
  EXPECT_EQ(DB_ObjCache.unreferenced, 1u);
  EXPECT_EQ(DB_ObjRelease(nullptr), 1u);
  EXPECT_EQ(p.destroyed, 0);
  ExpectTotals();
}

TEST_F(ObjCacheTest, DestroyingAReferencedEntryFreesItOnTheLastRelease) {
  ObjCacheEntry* e = Put(0, 18, MakeObj(&p));
  DB_ObjReference(e);
  DB_ObjCacheDrop(0, 18);
  EXPECT_EQ(DB_ObjCacheGet(0, 18, nullptr), nullptr);
  EXPECT_EQ(DB_ObjCache.tree.count, 0);
  EXPECT_EQ(e->InTree, 0u);
  EXPECT_EQ(p.leftCache, 1);
  EXPECT_EQ(p.destroyed, 0);
  // Freeing it again while held changes nothing either.
  MEM_Free(e);
  EXPECT_EQ(p.destroyed, 0);
  ExpectTotals();
  EXPECT_EQ(DB_ObjRelease(e), 1u);
  EXPECT_EQ(p.destroyed, 1);
}

// An entry whose holders live in other cached objects: those objects go
// first, and with them their references.
TEST_F(ObjCacheTest, DestroyFreesTheEntriesThatUseIt) {
  ObjCacheEntry* td = Put(1, 18, MakeObj(&p));
  Put(0, 18, MakeObj(&p, sizeof(TestObj), td));
  ObjCacheEntry* usedTd = Put(1, 27, MakeObj(&p));
  ObjCacheEntry* heldUser = Put(0, 27, MakeObj(&p, sizeof(TestObj), usedTd));
  DB_ObjReference(heldUser);  // a table handle keeps this one

  DB_ObjCacheDrop(1, 18);
  EXPECT_EQ(p.destroyed, 2);
  EXPECT_EQ(InTree(0, 18), nullptr);
  ExpectTotals();

  // The user is referenced: it leaves the tree but lives, and so does the
  // entry it holds, until the handle lets go.
  DB_ObjCacheDrop(1, 27);
  EXPECT_EQ(DB_ObjCache.tree.count, 0);
  EXPECT_EQ(p.destroyed, 2);
  EXPECT_EQ(DB_ObjRelease(heldUser), 1u);
  EXPECT_EQ(p.destroyed, 4);
  ExpectTotals();
}

TEST_F(ObjCacheTest, PrivateCopiesKeepTheCachedEntryReferenced) {
  ObjCacheEntry* e = Put(5, 50, MakeObj(&p));
  ObjCacheEntry* copy = DB_ObjPrivateCopy(e);
  EXPECT_EQ(copy->TrueCachedObj, e);
  EXPECT_EQ(copy->Data, e->Data);
  EXPECT_EQ(copy->InTree, 0u);
  EXPECT_EQ(e->ReffCount, 1u);
  EXPECT_EQ(DB_ObjCache.unreferenced, 0u);
  // A copy of a copy stands for the cached entry too.
  ObjCacheEntry* second = DB_ObjPrivateCopy(copy);
  EXPECT_EQ(second->TrueCachedObj, e);
  EXPECT_EQ(DB_ObjRelease(second), 1u);
  // Marks given through a copy belong to the cached entry.
  DB_ObjAddDelOnAWT(copy, 1);
  EXPECT_EQ(e->DelOnAWT, 1u);
  DB_ObjAddDelOnAWT(copy, -1);

  DB_ObjCacheDrop(5, 50);
  EXPECT_EQ(p.destroyed, 0);
  EXPECT_EQ(DB_ObjRelease(copy), 1u);
  EXPECT_EQ(p.destroyed, 1);

  // A copy made inside a region goes with it and gives its reference back.
  ObjCacheEntry* f = Put(5, 51, MakeObj(&p));
  EXPECT_EQ(rttest::region(EXC_REPORT_KEEP, [&] { DB_ObjPrivateCopy(f); }), 0);
  EXPECT_EQ(f->ReffCount, 0u);
  EXPECT_EQ(DB_ObjCacheGet(5, 51, nullptr), f);
  ExpectTotals();
}

// The purge at login and logout: unreferenced entries go, over as many passes
// as releases make new ones free; an object that must not outlive the
// session but is still held raises, and the stop path's form returns that.
TEST_F(ObjCacheTest, PurgeFreesAndReportsObjectsStillInUse) {
  struct Case {
    i32 type;
    i32 id;
    bool raises;
  };
  const Case cases[] = {{1, 18, true},         {0, 2000000006, true}, {0, 2000000007, false},
                        {1, 2000000053, true}, {0, 2000000054, true}, {10, 2000000053, false},
                        {1, 2000000010, false}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.id);
    p = Probe{};
    ObjCacheEntry* held = Put(cs.type, cs.id, MakeObj(&p));
    DB_ObjReference(held);
    // 1 is held only by 2's data: it goes in the second pass.
    ObjCacheEntry* one = Put(1, 1, MakeObj(&p));
    Put(1, 2, MakeObj(&p, sizeof(TestObj), one));
    dbtest::Raised r = dbtest::raise([] { DB_ObjCachePurge(); });
    EXPECT_EQ(r.code, cs.raises ? DB_ERR_OBJECT_IN_USE : 0u);
    EXPECT_EQ(DB_ObjCache.tree.count, 1);
    EXPECT_EQ(p.destroyed, 2);
    EXPECT_EQ(DB_ObjCachePurgeCaught(), cs.raises ? DB_ERR_OBJECT_IN_USE : 0u);
    ExpectTotals();
    DB_ObjRelease(held);
    DB_ObjCachePurge();
    EXPECT_EQ(DB_ObjCache.tree.count, 0);
  }
  DB_ObjReference(Put(1, 18, MakeObj(&p)));
  EXPECT_EQ(dbtest::raise([] { DB_ObjCachePurge(); }).text,
            "The object objid1:18 is still in use.");
  ObjRec named = Key(1, 19);
  std::strcpy(named.name, "Customer");
  DB_ObjReference(DB_ObjCachePut(&named, MakeObj(&p)));
  DB_ObjCacheDrop(1, 18);
  EXPECT_EQ(dbtest::raise([] { DB_ObjCachePurge(); }).text,
            "The object objrec1:19:Customer is still in use.");
}

TEST_F(ObjCacheTest, FindWalksInCacheOrderAndMayFree) {
  for (i32 id : {30, 10, 20}) Put(1, id, MakeObj(&p));
  ObjRec k = Key(0, 20);
  DB_ObjCachePut(&k, MakeObj(&p));
  static i32 seen[8];
  static int n;
  n = 0;
  // Frees every entry it is shown, stops at id 30.
  ObjCacheEntry* hit = DB_ObjCacheFind(
      [](ObjCacheEntry* e, uptr stopAt, uptr) {
        seen[n++] = e->obj.id * 10 + e->obj.type;
        if (e->obj.id == static_cast<i32>(stopAt)) return 1;
        MEM_Free(e);
        return 0;
      },
      30, 0);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->obj.id, 30);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(seen[0], 101);
  EXPECT_EQ(seen[1], 200);
  EXPECT_EQ(seen[2], 201);
  EXPECT_EQ(seen[3], 301);
  EXPECT_EQ(DB_ObjCache.tree.count, 1);
  ExpectTotals();
}

// When the runtime ends, entries that hold each other (and one whose holder
// leaked) go without touching freed memory, and the cache starts empty the
// next time.
TEST_F(ObjCacheTest, TheEndOfTheRuntimeFreesEverything) {
  ObjCacheEntry* a = Put(1, 1, MakeObj(&p));
  ObjCacheEntry* b = Put(1, 2, MakeObj(&p, sizeof(TestObj), a));
  static_cast<TestObj*>(a->Data)->held = b;
  DB_ObjReference(b);
  ObjCacheEntry* leaked = Put(1, 3, MakeObj(&p));
  DB_ObjReference(leaked);
  DB_ObjAddDelOnAWT(leaked, 1);
  ObjCacheEntry* deferred = Put(1, 4, MakeObj(&p));
  DB_ObjReference(deferred);
  DB_ObjCacheDrop(1, 4);
  EXC_ShutdownRuntime();
  EXPECT_EQ(p.destroyed, 4);
  EXPECT_EQ(DB_ObjCache.owner, nullptr);
  EXPECT_EQ(DB_ObjCache.tree.count, 0);
  EXPECT_EQ(DB_ObjCache.totalSize, 0u);
  EXPECT_EQ(DB_ObjCache.totalMarks, 0u);
  EXPECT_EQ(DB_ObjCache.unreferenced, 0u);
}

TEST_F(ObjCacheTest, EntryRowIsBuiltFieldByField) {
  ObjRec k = Key(1, 18, "SAMPLE");
  std::strcpy(k.name, "Customer");
  k.storageNumber = 77;
  ObjCacheEntry* e = DB_ObjCachePut(&k, MakeObj(&p, 100));
  DB_ObjAddDelOnAWT(e, 2);
  DB_ObjReference(e);
  e->Permissions = 0x21;
  e->PermissionsCalculated = 1;
  ObjCacheRow row;
  std::memset(&row, 0xEE, sizeof row);
  DB_ObjCacheEntryRow(&row, e);
  EXPECT_EQ(std::memcmp(&row.obj, &e->obj, sizeof(ObjRec)), 0);
  const u8* b = reinterpret_cast<const u8*>(&row);
  auto word = [b](u32 at) {
    u32 w;
    std::memcpy(&w, b + at, 4);
    return w;
  };
  const u32 expected[][2] = {{188, 0}, {192, 0}, {196, 1}, {200, 0x21}, {204, 2}, {208, 0},
                             {212, 1}, {216, 1}, {220, 0}, {224, 0},    {228, 1}, {232, 100}};
  for (const auto& x : expected) EXPECT_EQ(word(x[0]), x[1]) << "offset " << x[0];
  DB_ObjRelease(e);
}

TEST_F(ObjCacheTest, ObjectRowHelpers) {
  ObjRec row;
  std::memset(&row, 0x5A, sizeof row);
  DB_ObjKeyInit(&row, 1, 18, "A COMPANY NAME OF MORE THAN THIRTY CHARACTERS");
  EXPECT_EQ(row.type, 1);
  EXPECT_EQ(row.id, 18);
  EXPECT_EQ(std::strlen(row.company), DB_OBJ_NAME_MAX);
  EXPECT_EQ(row.name[0], 0);
  EXPECT_EQ(row.storageNumber, 0);

  DB_ObjRecStamp(&row);
  EXPECT_EQ(row.modified, 1u);
  EXPECT_NE(row.date, 0u);
  EXPECT_NE(row.time, 0u);

  u32 key[3];
  EXPECT_EQ(rttest::raisedBy([&] { DB_ObjVersionKey(key, &row); }), DB_ERR_NO_DATABASE);
  DbDatabaseIdFn old = DB_SetDatabaseIdSource([]() -> u32 { return 0; });
  row.time = 0;
  row.definition.word0 = 0x1234;
  row.storageNumber = 300;
  DB_ObjVersionKey(key, &row);
  EXPECT_EQ(key[0], 0xFFFFFFFFu);
  EXPECT_EQ(key[1], 0x1234u);
  EXPECT_EQ(key[2], 0xFFFFFFFFu);
  DB_SetDatabaseIdSource([]() -> u32 { return 7; });
  row.type = DB_OBJTYPE_TABLEDATA;
  row.time = 5;
  DB_ObjVersionKey(key, &row);
  EXPECT_EQ(key[0], 7u);
  EXPECT_EQ(key[1], 300u);
  EXPECT_EQ(key[2], 5u);
  DB_SetDatabaseIdSource(old);
}

}  // namespace
