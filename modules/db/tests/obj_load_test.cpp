// obj_load_test.cpp: loading objects from the cache and from Object rows
// with a definition BLOB, object definitions, and the access checks with
// rights from a stand-in of the server access (granted, missing, indirect).
#include "db/obj_load.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "db/field.h"
#include "db/rec_image.h"
#include "db/td_store.h"
#include "rec_fixture.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/taglist.h"

using namespace rt;
using namespace dbtest;
using rttest::raisedBy;

namespace {

constexpr i32 kThings = 50000;
constexpr u32 kDefHandle = 0x100;

// The user's role rights: {type, id (0 every object), company (blank: every
// company)} -> mask, united as the server access unites them.
std::map<std::tuple<i32, i32, std::string>, u32> gRights;

u32 standInRights(i32 type, i32 id, const char* company, u32, u32, u32) {
  const std::string given = company ? company : "";
  u32 mask = 0;
  for (const auto& [key, m] : gRights) {
    const auto& [t, o, c] = key;
    if (t == type && (o == id || o == 0) && (c.empty() || c == given)) mask |= m;
  }
  return mask;
}

void* tdConverter(ObjRec* key, void* block) { return DB_TDFromStored(block, MEM_Size(block), key); }

u32 gConverted = 0;
// Moves the object to another company, as a converter must not.
void* movingConverter(ObjRec* key, void* block) {
  gConverted++;
  std::strcpy(key->company, "ELSEWHERE");
  return MEM_Clone(block);
}

// A block whose property list grants indirect rights, as running code does.
using GrantList = std::vector<std::array<u32, 3>>;
struct Grants {
  u8 props[64];
};
uptr grantsHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if ((flags & MEM_SEND_SELF) && msg == DB_MSG_GET_PROPS)
    return reinterpret_cast<uptr>(static_cast<Grants*>(block)->props);
  return MEM_DefaultHandler(block, msg, flags, arg);
}

std::vector<u8> grantBytes(const GrantList& entries) {
  std::vector<u8> out;
  for (const auto& e : entries)
    for (u32 w : e)
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<u8>(w >> (8 * b)));
  return out;
}

// Runs work with running code that grants `entries` (none: as it stands).
// The code's block is made where work runs, as the running code's objects
// are: an error unwinds to the region that owns it.
template <class F>
void runningAs(const GrantList& entries, F&& work) {
  if (entries.empty()) return work();
  auto* g = static_cast<Grants*>(MEM_AllocZero(sizeof(Grants)));
  MEM_SetHandler(g, grantsHandler);
  const std::vector<u8> list = grantBytes(entries);
  TAG_Set(g->props, sizeof g->props, DB_PROP_INDIRECTPERMISSIONS, list.data(),
          static_cast<u32>(list.size()));
  OwnerFrame frame;
  EXC_PushFrame(&frame, g);
  work();
  EXC_PopFrame(&frame);
  MEM_Free(g);
}

class ObjLoadTest : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    gRights.clear();
    gConverted = 0;
    DbServices s = DB_Services();
    s.effectivePermissions = standInRights;
    DB_InstallServices(s);
    objectTD_ = DB_ObjTableTD();
    chain_->define(DB_TABLE_OBJECT, objectTD_);
    items_ = BuildItems(kThings, true);
  }
  void TearDown() override {
    // Cached objects refer to the tables' TDs: they go first.
    DB_ObjCachePurgeCaught();
    RecTest::TearDown();
  }

  // The Object table's object (opened once so that rows can be put in).
  MemTable* Objects() {
    Rec* rec = DB_RecOpenObjectTable();
    MemTable* t = MemTableOf(rec);
    DB_RecClose(rec);
    return t;
  }

  // A row of the Object table, with a definition when given (its size as the
  // row gives it off by sizeError).
  void PutRow(i32 type, i32 id, const char* name, const void* definition, u32 size,
              i32 sizeError = 0) {
    ObjRec row;
    DB_ObjKeyInit(&row, type, id, nullptr);
    std::strcpy(row.name, name);
    MemTable* t = Objects();
    if (definition) {
      const u32 handle = kDefHandle + 4 * static_cast<u32>(t->blobs.size());
      const u8* p = static_cast<const u8*>(definition);
      t->blobs[handle] = Image(p, p + size);
      row.definition = ValueRef{handle, 0};
      row.definitionSize = static_cast<i32>(size) + sizeError;
    }
    Image record(MemTableDataSize(objectTD_), 0);
    std::memcpy(record.data(), &row, sizeof row);
    t->insert(record.data());
  }

  // The row of table kThings with the stored form of "Items" as definition.
  void PutThings() {
    void* form = DB_TDStoreForm(items_);
    PutRow(DB_OBJTYPE_TABLE, kThings, "Things", form, MEM_Size(form));
    MEM_Free(form);
  }

  TD* objectTD_ = nullptr;
  TD* items_ = nullptr;
};

// ---- loading --------------------------------------------------------------------------

TEST_F(ObjLoadTest, TheObjectTableDescriptionIsBuiltWithoutAnyTable) {
  // Nothing serves any table: the description comes from the code alone.
  DB_InstallServices(saved_);
  ObjRec key;
  DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, DB_TABLE_OBJECT, nullptr);
  void* data = nullptr;
  ASSERT_EQ(DB_ObjLoad(&data, &key, tdConverter), 0u);
  const TD* td = static_cast<const TD*>(data);
  EXPECT_STREQ(key.name, "Object");
  EXPECT_EQ(DB_TDDataPerCompany(td), 0u);
  EXPECT_EQ(DB_PropGetInt(DB_TDProps(td), DB_PROP_CAPTIONID),
            static_cast<i32>(DB_TEXT_OBJECT_TABLE));
  // The record is the ObjRec, field by field.
  const struct {
    u32 number;
    size_t offset;
  } layout[] = {{1, offsetof(ObjRec, type)},
                {2, offsetof(ObjRec, company)},
                {3, offsetof(ObjRec, id)},
                {4, offsetof(ObjRec, name)},
                {5, offsetof(ObjRec, modified)},
                {6, offsetof(ObjRec, field6)},
                {7, offsetof(ObjRec, definition)},
                {8, offsetof(ObjRec, definitionSize)},
                {9, offsetof(ObjRec, storageNumber)},
                {10, offsetof(ObjRec, date)},
                {11, offsetof(ObjRec, time)},
                {12, offsetof(ObjRec, field12)}};
  for (const auto& l : layout) {
    const FieldDesc* f = DB_TDField(td, l.number, 0);
    ASSERT_NE(f, nullptr) << l.number;
    EXPECT_EQ(static_cast<size_t>(f->offset), l.offset) << l.number;
  }
  EXPECT_EQ(td->storedSize, static_cast<i32>(sizeof(ObjRec)));
  // The object type is an Option field with the type's value names.
  EXPECT_EQ(DB_TDField(td, 1, 0)->type, TYP_OPTION);
  EXPECT_NE(DB_FieldOptionString(DB_TDField(td, 1, 0)), nullptr);
  EXPECT_NE(TAG_Find(DB_FieldProps(DB_TDField(td, 2, 0)), DB_PROP_TABLERELATION), nullptr);
  u32 n = 0;
  const u32* k0 = DB_TDKeyFieldList(td, 0, &n);
  EXPECT_EQ(std::vector<u32>(k0, k0 + n), (std::vector<u32>{1, 2, 3}));
  const u32* k1 = DB_TDKeyFieldList(td, 1, &n);
  EXPECT_EQ(std::vector<u32>(k1, k1 + n), (std::vector<u32>{1, 4, 2, 3}));
  MEM_Free(data);
}

TEST_F(ObjLoadTest, AnObjectLoadsFromItsRowOnceAndThenComesFromTheCache) {
  PutThings();
  ObjCacheEntry* e = nullptr;
  ASSERT_EQ(DB_ObjGet(DB_OBJTYPE_TABLE, kThings, DB_OBJ_NO_READ_CHECK, &e, tdConverter), 0u);
  const TD* td = static_cast<const TD*>(e->Data);
  EXPECT_EQ(td->obj.id, kThings);
  EXPECT_STREQ(e->obj.name, "Things");  // the row as the load filled it
  EXPECT_EQ(DB_TDFieldCount(td, 0), DB_TDFieldCount(items_, 0));
  EXPECT_EQ(e->ReffCount, 1u);
  const u32 looked = Objects()->looked;

  ObjCacheEntry* again = nullptr;
  ASSERT_EQ(DB_ObjGet(DB_OBJTYPE_TABLE, kThings, DB_OBJ_NO_READ_CHECK, &again, tdConverter), 0u);
  EXPECT_EQ(again, e);
  EXPECT_EQ(Objects()->looked, looked);  // no second read of the row
  EXPECT_EQ(e->ReffCount, 2u);
  DB_ObjRelease(again);
  EXPECT_EQ(DB_ObjRelease(e), 0u);  // stays cached

  // Without a converter the definition is the BLOB's bytes.
  ObjRec key;
  DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, kThings, nullptr);
  void* raw = nullptr;
  ASSERT_EQ(DB_ObjLoad(&raw, &key, nullptr), 0u);
  void* form = DB_TDStoreForm(items_);
  ASSERT_EQ(MEM_Size(raw), MEM_Size(form));
  EXPECT_EQ(std::memcmp(raw, form, MEM_Size(form)), 0);
  MEM_Free(form);
  MEM_Free(raw);
}

// The definition is read by the reference the found row came with; only a
// BLOB of another size than the row gives (a definition replaced meanwhile,
// its old BLOB gone) is read again from the stored row.
TEST_F(ObjLoadTest, ADefinitionIsReadByItsFoundRowUnlessItsSizeDisagrees) {
  void* form = DB_TDStoreForm(items_);
  const u32 size = MEM_Size(form);
  struct Case {
    const char* what;
    i32 id;
    i32 sizeError;
    u32 rowReads;
  };
  const Case cases[] = {{"the size agrees", kThings, 0, 1},
                        {"another size", kThings + 1, 4, 2},
                        {"no size", kThings + 2, -static_cast<i32>(size), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutRow(DB_OBJTYPE_TABLE, c.id, "Things", form, size, c.sizeError);
    const u32 looked = Objects()->looked;
    ObjRec key;
    DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, c.id, nullptr);
    void* raw = nullptr;
    ASSERT_EQ(DB_ObjLoad(&raw, &key, nullptr), 0u);
    EXPECT_EQ(Objects()->looked - looked, c.rowReads);
    ASSERT_EQ(MEM_Size(raw), size);
    EXPECT_EQ(std::memcmp(raw, form, size), 0);
    MEM_Free(raw);
  }
  MEM_Free(form);
}

TEST_F(ObjLoadTest, MissingObjectsAndDefinitionsRaiseOrAreReturnedWhenCaught) {
  PutRow(DB_OBJTYPE_TABLE, kThings + 1, "Empty", nullptr, 0);
  struct Case {
    const char* what;
    i32 id;
    ErrorCode caught;  // 0: nothing declared
    ErrorCode expect;
    bool handedOut;
  } cases[] = {
      {"no row, raised", kThings + 9, 0, DB_ERR_NOT_FOUND_REC, false},
      {"no row, caught", kThings + 9, DB_ERR_NOT_FOUND, DB_ERR_NOT_FOUND, false},
      {"no definition, raised", kThings + 1, 0, DB_ERR_NO_DEFINITION, false},
      {"no definition, caught", kThings + 1, DB_ERR_NO_DEFINITION, DB_ERR_NO_DEFINITION, true},
  };
  for (const Case& c : cases) {
    ObjCacheEntry* e = nullptr;
    ErrorCode got = 0;
    const Raised r = raise([&] {
      if (c.caught) DB_Catch({c.caught});
      got = DB_ObjGet(DB_OBJTYPE_TABLE, c.id, DB_OBJ_NO_READ_CHECK, &e, tdConverter);
    });
    EXPECT_EQ(r.code ? r.code : got, c.expect) << c.what;
    EXPECT_EQ(e != nullptr, c.handedOut) << c.what;
    if (e) {
      EXPECT_EQ(e->ReffCount, 1u) << c.what;
    }
    DB_ObjRelease(e);
  }
  // The checked load: an empty definition and a missing row, caught.
  ObjRec key;
  DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, kThings + 1, nullptr);
  void* data = reinterpret_cast<void*>(1);
  DB_Catch({DB_ERR_NO_DEFINITION});
  EXPECT_EQ(DB_ObjGetChecked(&key, DB_OBJ_NO_READ_CHECK, &data), DB_ERR_NO_DEFINITION);
  EXPECT_EQ(data, nullptr);
}

TEST_F(ObjLoadTest, AConverterThatChangesTheKeyLoadsOnceAndIsHandedItsEntry) {
  PutThings();
  ObjCacheEntry* e = nullptr;
  ASSERT_EQ(DB_ObjGet(DB_OBJTYPE_TABLE, kThings, DB_OBJ_NO_READ_CHECK, &e, movingConverter), 0u);
  EXPECT_EQ(gConverted, 1u);
  EXPECT_STREQ(e->obj.company, "ELSEWHERE");
  EXPECT_NE(e->Data, nullptr);
  DB_ObjRelease(e);
}

TEST_F(ObjLoadTest, TwoPrivateCopiesKeepTheCachedEntryReferencedUntilBothGo) {
  PutThings();
  ObjCacheEntry* a = nullptr;
  ObjCacheEntry* b = nullptr;
  const u32 flags = DB_OBJ_NO_READ_CHECK | DB_OBJ_PRIVATE_COPY;
  ASSERT_EQ(DB_ObjGet(DB_OBJTYPE_TABLE, kThings, flags, &a, tdConverter), 0u);
  ASSERT_EQ(DB_ObjGet(DB_OBJTYPE_TABLE, kThings, flags, &b, tdConverter), 0u);
  ASSERT_NE(a, b);
  ObjCacheEntry* cached = a->TrueCachedObj;
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(b->TrueCachedObj, cached);
  EXPECT_EQ(a->Data, cached->Data);
  EXPECT_EQ(cached->ReffCount, 2u);
  DB_ObjRelease(a);
  DB_ObjRelease(b);
  EXPECT_EQ(cached->ReffCount, 0u);
  EXPECT_EQ(DB_ObjCacheGet(DB_OBJTYPE_TABLE, kThings, nullptr), cached);
}

// ---- definitions ----------------------------------------------------------------------

TEST_F(ObjLoadTest, ADefinitionReadsItsGrantsAndDamagedStreamsAreRefused) {
  void* form = DB_TDStoreForm(items_);
  const u32 size = MEM_Size(form);
  ObjDefinition* def = DB_ObjNewDefinition(form);
  EXPECT_TRUE(DB_ObjDefinitionGrants(def).empty());
  // The stream reads back byte for byte.
  void* again = DA_ToBlock(&def->container, DB_TD_CALLER_DATA);
  ASSERT_EQ(MEM_Size(again), size);
  EXPECT_EQ(std::memcmp(again, form, size), 0);
  MEM_Free(again);
  MEM_Free(def);

  // With an indirect-permission list in the table properties.
  TD* tpl = DB_TDToTemplate(items_);
  const u32 grant[3] = {1, 18, 0x20};
  DA_SetTag(&tpl->container, DB_TD_FIELDS, DB_PROP_INDIRECTPERMISSIONS, grant, sizeof grant);
  TD* granting = DB_TDFromTemplate(tpl, nullptr);
  void* gform = DB_TDStoreForm(granting);
  def = DB_ObjNewDefinition(gform);
  const std::span<const u8> g = DB_ObjDefinitionGrants(def);
  ASSERT_EQ(g.size(), 12u);
  EXPECT_EQ(std::memcmp(g.data(), grant, 12), 0);
  MEM_Free(def);

  struct Case {
    const char* what;
    u32 at;     // byte to change, or the size to cut to
    u32 value;  // new word at `at`
    bool cut;
  } cases[] = {
      {"shorter than its header", 20, 0, true},
      {"a byte short", size - 1, 0, true},
      {"total length wrong", 0, size, false},
      {"descriptor length wrong", 4, 12, false},
      {"too many nested arrays", 8, DB_OBJDEF_MAX_NESTED + 1, false},
      {"caller data beyond its room", 12, DB_OBJDEF_CALLER_DATA + 4, false},
  };
  for (const Case& c : cases) {
    const u32 n = c.cut ? c.at : size;
    void* bad = MEM_Alloc(n);
    std::memcpy(bad, form, n);
    if (!c.cut) std::memcpy(static_cast<u8*>(bad) + c.at, &c.value, 4);
    const u32 blocks = MEM_CountDescendants(EXC_TopFrame->owner);
    EXPECT_NE(raisedBy([&] { DB_ObjNewDefinition(bad); }), 0u) << c.what;
    EXPECT_EQ(MEM_CountDescendants(EXC_TopFrame->owner), blocks) << c.what;
    MEM_Free(bad);
  }
  MEM_Free(gform);
  MEM_Free(form);
}

// ---- access checks --------------------------------------------------------------------

TEST_F(ObjLoadTest, ReadRightsGrantedMissingOrGrantedIndirectlyByTheRunningCode) {
  PutThings();
  const GrantList grants = {{1, kThings, 0x20}};
  const GrantList others = {{1, kThings + 5, 0x20}};
  struct Case {
    const char* what;
    u32 userMask;
    GrantList running;
    ErrorCode expect;
  } cases[] = {
      {"read held", DB_RIGHTS_READ, {}, 0},
      {"nothing held", 0, {}, DB_ERR_NO_OBJECT_READ},
      {"indirect read only", 0x20, {}, DB_ERR_NO_OBJECT_READ},
      {"indirect read, the code grants it", 0x20, grants, 0},
      {"indirect read, the code grants another object", 0x20, others, DB_ERR_NO_OBJECT_READ},
      {"no indirect read, the code's grant is not enough", 0x01, grants, DB_ERR_NO_OBJECT_READ},
  };
  for (const Case& c : cases) {
    gRights.clear();
    gRights[{1, kThings, ""}] = c.userMask;
    DB_ObjCacheDrop(DB_OBJTYPE_TABLE, kThings);
    ObjCacheEntry* e = nullptr;
    const ErrorCode got = raisedBy([&] {
      runningAs(c.running, [&] { DB_ObjGet(DB_OBJTYPE_TABLE, kThings, 0, &e, tdConverter); });
    });
    EXPECT_EQ(got, c.expect) << c.what;
    EXPECT_EQ(e != nullptr, c.expect == 0) << c.what;
    DB_ObjRelease(e);
    // The checked load without the cache answers alike.
    ObjRec key;
    DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, kThings, nullptr);
    // What it hands out belongs to the region it runs in.
    bool handedOut = false;
    EXPECT_EQ(raisedBy([&] {
                runningAs(c.running, [&] {
                  void* data = nullptr;
                  DB_ObjGetChecked(&key, 0, &data);
                  handedOut = data != nullptr;
                  MEM_Free(data);
                });
              }),
              c.expect)
        << c.what;
    EXPECT_EQ(handedOut, c.expect == 0) << c.what;
  }
}

TEST_F(ObjLoadTest, AnObjectWithoutCompanyGetsASecondLookInTheCurrentCompany) {
  // The user reads objects of type 5 only in the current company.
  gRights[{5, 0, "SAMPLE"}] = DB_RIGHTS_READ;
  struct Case {
    const char* company;
    ErrorCode expect;
  } cases[] = {{"", 0}, {"OTHER", DB_ERR_NO_OBJECT_READ}, {"SAMPLE", 0}};
  for (const Case& c : cases) {
    ObjRec key;
    DB_ObjKeyInit(&key, 5, 77, c.company);
    ObjCacheEntry* e = DB_ObjCachePut(&key, MEM_Alloc(8));
    EXPECT_EQ(raisedBy([&] { DB_ObjCheckAccess(e, DB_RIGHTS_READ); }), c.expect) << c.company;
    EXPECT_EQ(e->PermissionsCalculated, 1u);
    // The same object named by its key gets no second look.
    const ErrorCode byKey =
        raisedBy([&] { DB_ObjCheckAccessCompany(5, 77, c.company, DB_RIGHTS_READ, 0); });
    EXPECT_EQ(byKey, *c.company == 0 ? DB_ERR_NO_OBJECT_READ : c.expect) << c.company;
    DB_ObjCacheDropKey(&key);
  }
  // A missing right on table data gives the table code, with the object key.
  const Raised r = raise([&] { DB_ObjCheckAccessCompany(0, 18, "SAMPLE", DB_RIGHTS_INSERT, 0); });
  EXPECT_EQ(r.code, DB_ERR_NO_INSERT);
  EXPECT_NE(r.text.find("objrec0:18"), std::string::npos) << r.text;
}

TEST_F(ObjLoadTest, SystemRightsNeedBothExecuteBits) {
  struct Case {
    u32 mask;
    u32 expect;
  } cases[] = {{DB_RIGHTS_EXECUTE, 1}, {0x10, 0}, {0x200, 0}, {0, 0}};
  for (const Case& c : cases) {
    gRights.clear();
    gRights[{DB_OBJTYPE_SYSTEM, DB_SYSOBJ_LOGIN, ""}] = c.mask;
    EXPECT_EQ(DB_ObjCheckSystem(DB_SYSOBJ_LOGIN, 0), c.expect) << c.mask;
    const ErrorCode raised = raisedBy([&] { DB_ObjCheckSystem(DB_SYSOBJ_LOGIN, 1); });
    EXPECT_EQ(raised, c.expect ? 0 : DB_ERR_NO_SYSTEM_RIGHT) << c.mask;
  }
  const Raised r = raise([&] { DB_ObjCheckSystem(DB_SYSOBJ_LOGIN, 1); });
  EXPECT_NE(r.text.find("objrec10:9130:"), std::string::npos) << r.text;
}

TEST_F(ObjLoadTest, GrantingIndirectRightsNeedsThemHeld) {
  // The user holds read (with its indirect bit) on table 18, nothing on 27.
  gRights[{1, 18, ""}] = DB_RIGHTS_READ;
  auto list = [](const GrantList& entries) { return grantBytes(entries); };
  struct Case {
    const char* what;
    std::vector<u8> granted, before;
    ErrorCode expect;
  } cases[] = {
      {"a held right", list({{1, 18, 0x20}}), {}, 0},
      {"a right not held", list({{1, 18, 0x40}}), {}, DB_ERR_NO_OBJECT_READ + 1},
      {"granted before already", list({{1, 18, 0x40}}), list({{1, 18, 0x40}}), 0},
      {"another object", list({{1, 27, 0x20}}), list({{1, 18, 0x20}}), DB_ERR_NO_OBJECT_READ},
      {"after the end entry", list({{1, 18, 0x20}, {0, 0, 0}, {1, 27, 0x20}}), {}, 0},
      {"a partial entry is no entry", list({{1, 18, 0x20}}), {}, 0},
  };
  cases[5].granted.push_back(7);
  for (const Case& c : cases)
    EXPECT_EQ(raisedBy([&] { DB_ObjCheckGrantIndirect(c.granted, c.before, 0); }), c.expect)
        << c.what;

  // The running code's grants count.
  gRights[{1, 27, ""}] = 0x20;
  EXPECT_EQ(
      raisedBy([&] {
        runningAs({{1, 27, 0x20}}, [&] { DB_ObjCheckGrantIndirect(list({{1, 27, 0x20}}), {}, 0); });
      }),
      0u);
}

TEST_F(ObjLoadTest, ARowsDefinitionGrantsOnlyWhatTheUserHolds) {
  gRights[{1, 18, ""}] = DB_RIGHTS_READ;
  TD* tpl = DB_TDToTemplate(items_);
  const u32 grant[3] = {1, 18, 0x20 | 0x40};
  DA_SetTag(&tpl->container, DB_TD_FIELDS, DB_PROP_INDIRECTPERMISSIONS, grant, sizeof grant);
  TD* granting = DB_TDFromTemplate(tpl, nullptr);
  void* gform = DB_TDStoreForm(granting);

  ObjRec row;
  DB_ObjKeyInit(&row, DB_OBJTYPE_TABLE, kThings, nullptr);
  // A row without definition data grants nothing.
  EXPECT_EQ(raisedBy([&] { DB_ObjCheckDefinitionGrants(&row, 0); }), 0u);
  // A loaded definition (as INSERT and MODIFY carry it) that grants insert.
  TYP_RefAssign(&row.definition, MEM_Clone(gform), nullptr);
  EXPECT_EQ(raisedBy([&] { DB_ObjCheckDefinitionGrants(&row, 0); }), DB_ERR_NO_OBJECT_READ + 1);
  gRights[{1, 18, ""}] |= DB_RIGHTS_INSERT;
  EXPECT_EQ(raisedBy([&] { DB_ObjCheckDefinitionGrants(&row, 0); }), 0u);
  // The row keeps its own block.
  EXPECT_NE(TYP_RefBlock(row.definition.word0), nullptr);
  TYP_RefAssign(&row.definition, nullptr, nullptr);
  MEM_Free(gform);
}

}  // namespace
