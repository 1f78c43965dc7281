// The definition requests of a storage: record conversion to a new layout
// (fields added, widened, shortened; failing checks; refused plans) and the
// index requests (build, drop, renumber, resize). Definitions, records and
// layouts are made by the record runtime itself, and the conversion plans
// follow the client's rules for composing them.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "db/field.h"
#include "db/rec.h"
#include "db/recbuf.h"
#include "db/td_template.h"
#include "db/zerorun.h"
#include "engine/db.h"
#include "engine/db_impl.h"
#include "nc/nc_proto.h"
#include "rt/byteorder.h"
#include "rt/mem.h"
#include "rt/varray.h"
#include "support/dbfile_fixture.h"

namespace {

using engine::Database;
using engine::Txn;
using rt::i32;
using rt::TD;
using rt::u16;
using rt::u32;
using rt::u8;

constexpr u32 kNo = 1, kName = 2, kQty = 3, kExtra = 4;

struct Values {
  const char* no;
  const char* name;
  i32 qty;
};

// A definition of table "Items": No. Code 10, Name Text `nameLength`, Qty
// Integer, with Extra Integer when asked; keys as field lists (the first the
// primary key).
struct Def {
  u32 nameLength = 20;
  bool extra = false;
  std::vector<std::vector<u32>> keys = {{kNo}, {kName}};
};

std::span<const u8> bytes(const std::string& s) {
  return {reinterpret_cast<const u8*>(s.data()), s.size()};
}

class DbConvertTest : public engtest::DbFileTest {
 protected:
  void TearDown() override {
    for (TD* td : tds_) rt::MEM_Free(td);
    DbFileTest::TearDown();
  }

  TD* build(const Def& d) {
    using namespace rt;
    std::vector<TDItem> items = {TDName("Items"),
                                 TDField(kNo, TYP_CODE),
                                 TDText(DB_PROP_FIELDNAME, "No."),
                                 TDInt(DB_PROP_LENGTH, 10),
                                 TDField(kName, TYP_TEXT),
                                 TDText(DB_PROP_FIELDNAME, "Name"),
                                 TDInt(DB_PROP_LENGTH, static_cast<i32>(d.nameLength)),
                                 TDField(kQty, TYP_INTEGER),
                                 TDText(DB_PROP_FIELDNAME, "Qty")};
    if (d.extra) {
      items.push_back(TDField(kExtra, TYP_INTEGER));
      items.push_back(TDText(DB_PROP_FIELDNAME, "Extra"));
    }
    for (const auto& k : d.keys) {
      TDItem item{DB_PROP_KEYFIELDS, 0, 0, nullptr, 0, {}};
      for (u32 f : k) item.fields[item.count++] = f;
      items.push_back(item);
    }
    items.push_back(TDCompile());
    TD* td = DB_TDBuild(50500, nullptr, std::span<const TDItem>(items));
    tds_.push_back(td);
    return td;
  }
  static std::string layout(const TD* td) {
    const auto* va = static_cast<const rt::VArray*>(td->keySegments.block);
    return std::string(reinterpret_cast<const char*>(va), rt::VA_TotalSize(va));
  }
  // A record in key form, the stored part only.
  static std::string record(TD* td, const Values& v) {
    using namespace rt;
    Rec* rec = static_cast<Rec*>(MEM_AllocZero(sizeof(Rec)));
    rec->td = td;
    RecBuf* buf = DB_RecBufNew(td);
    std::memset(DB_RecBufData(buf), 0, static_cast<size_t>(td->storedSize));
    DB_RecSetField(rec, buf, DB_TDField(td, kNo, 0), TYP_TEXT, v.no,
                   static_cast<i32>(std::strlen(v.no) + 1), 0);
    DB_RecSetField(rec, buf, DB_TDField(td, kName, 0), TYP_TEXT, v.name,
                   static_cast<i32>(std::strlen(v.name) + 1), 0);
    DB_RecSetField(rec, buf, DB_TDField(td, kQty, 0), TYP_INTEGER, &v.qty, 4, 0);
    std::string r(reinterpret_cast<const char*>(DB_RecBufData(buf)),
                  static_cast<size_t>(td->storedSize));
    DB_RecBufFree(buf);
    MEM_Free(rec);
    DB_TDConvertRecord(td, r.data(), 1, 0);
    return r;
  }
  // The stored empty value of a field: its bytes in the key form of a zeroed record.
  static std::string emptyValue(const TD* td, const rt::FieldDesc* f) {
    std::string r(static_cast<size_t>(td->storedSize), '\0');
    rt::DB_TDConvertRecord(td, r.data(), 1, 0);
    return r.substr(static_cast<size_t>(f->offset), static_cast<size_t>(rt::DB_FieldSize(f)));
  }
  static std::string image(const TD* td, const std::string& rec, u32 key) {
    u8 out[256];
    const auto* va = static_cast<const rt::VArray*>(td->keySegments.block);
    const u32 n = rt::DB_KeyGather(out, bytes(rec),
                                   {rt::DB_TDKeySegments(td, key), rt::VA_DataLen(va, 2 * key)});
    return std::string(reinterpret_cast<char*>(out), n);
  }

  // The plan the client composes from the old and the new definition: per
  // new field in record order a copy of the same field (widened: its bytes
  // but the length byte, zeros, the length byte; shortened: the same with a
  // check that the cut part is empty) or its empty value; checks that dropped
  // fields are empty.
  static Database::ConvertPlan plan(const TD* from, const TD* to) {
    Database::ConvertPlan p;
    p.oldRecordSize = static_cast<u16>(from->storedSize);
    p.oldKey0Length = static_cast<u16>(from->pkLength);
    std::vector<std::pair<u16, u16>> copy, check;
    std::vector<u32> carried;
    for (u32 i = 0; i < to->normalCount; i++) {
      const rt::FieldDesc* f = rt::DB_TDFieldAt(to, i);
      const u16 ns = static_cast<u16>(rt::DB_FieldSize(f));
      const rt::FieldDesc* o = rt::DB_TDField(from, f->number, 0);
      if (!o) {
        copy.push_back({ns, static_cast<u16>(0x8000 + p.fill.size())});
        p.fill += emptyValue(to, f);
        continue;
      }
      carried.push_back(o->number);
      const u16 os = static_cast<u16>(rt::DB_FieldSize(o)), oo = static_cast<u16>(o->offset);
      if (ns == os) {
        copy.push_back({ns, oo});
      } else if (ns > os) {
        copy.push_back({static_cast<u16>(os - 1), oo});
        copy.push_back({static_cast<u16>(ns - os), static_cast<u16>(0x8000 + p.fill.size())});
        p.fill.append(ns - os, '\0');
        copy.push_back({1, static_cast<u16>(oo + os - 1)});
      } else {
        copy.push_back({static_cast<u16>(ns - 1), static_cast<u16>(0x4000 + oo)});
        check.push_back({static_cast<u16>(os - ns), static_cast<u16>(oo + ns - 1)});
        p.empty.append(os - ns, '\0');
        copy.push_back({1, static_cast<u16>(oo + os - 1)});
      }
    }
    p.copyMap = segments(copy);
    p.checkMap = segments(check);
    return p;
  }
  static std::string segments(const std::vector<std::pair<u16, u16>>& list) {
    std::string s(2, '\0');
    u16 total = 0;
    for (auto [length, source] : list) {
      char e[4];
      rt::RT_StoreLE16(e, length);
      rt::RT_StoreLE16(e + 2, source);
      s.append(e, 4);
      total = static_cast<u16>(total + length);
    }
    rt::RT_StoreLE16(s.data(), total);
    return s.append(2, '\0');
  }

  // A storage with the definition and the records, committed.
  void load(TD* td, const std::vector<Values>& values) {
    write([&](Txn& w) {
      EXPECT_FALSE(db_.createStorage(w, 1, bytes(layout(td)), number_));
      for (const Values& v : values) EXPECT_FALSE(db_.insert(w, number_, bytes(record(td, v)), 1));
      return true;
    });
  }
  // The storage's records by key-0 image, and index label k's entries.
  std::map<std::string, std::string> records(u32 storage) {
    return entries(engine::DB_T_REC, engine::BeWord(storage), 4);
  }
  std::map<std::string, std::string> index(u32 storage, u32 label) {
    return entries(engine::DB_T_IDX, engine::IdxKey(storage, label, {}), 0);
  }
  std::map<std::string, std::string> entries(std::string_view table, const std::string& prefix,
                                             size_t skip) {
    std::map<std::string, std::string> out;
    read([&](Txn& r) {
      engine::Table t;
      ASSERT_TRUE(r.table(table, false, t).ok());
      engine::Cursor c;
      ASSERT_TRUE(c.open(r, t).ok());
      for (auto st = c.seek(prefix); st.ok() && c.key().starts_with(prefix); st = c.next())
        out[std::string(c.key().substr(prefix.size()))] = std::string(c.value().substr(skip));
    });
    return out;
  }
  // What index label k holds when built from key k of td over the records.
  static std::map<std::string, std::string> expectIndex(const TD* td, u32 key,
                                                        const std::vector<std::string>& recs) {
    std::map<std::string, std::string> out;
    for (const std::string& r : recs) out[image(td, r, key)] = image(td, r, 0);
    return out;
  }

  std::vector<TD*> tds_;
  u32 number_ = 0;
};

const std::vector<Values> kItems = {
    {"A1", "Alpha", 3}, {"B2", "Beta", 5}, {"C3", "Gamma", 7}, {"D4", "Delta", -2}};

TEST_F(DbConvertTest, FieldWidenedAndAddedThenTheSecondaryKeyRebuilt) {
  openNew();
  TD* oldTd = build({});
  TD* newTd = build({30, true, {{kNo}, {kName}}});
  load(oldTd, kItems);

  // As the client sends it: the new layout, the conversion, the old key 1
  // dropped (its field changed size) and built again.
  u16 failed = 1;
  write([&](Txn& w) {
    EXPECT_FALSE(db_.storeLayout(w, number_, 2, bytes(layout(newTd))));
    EXPECT_FALSE(db_.convert(w, number_, plan(oldTd, newTd), failed));
    EXPECT_FALSE(db_.dropKey(w, number_, 1));
    EXPECT_FALSE(db_.buildKey(w, number_, 1));
    return true;
  });
  EXPECT_EQ(failed, 0u);
  std::vector<std::string> want;
  std::map<std::string, std::string> wantRecords;
  for (const Values& v : kItems) {
    want.push_back(record(newTd, v));
    wantRecords[image(newTd, want.back(), 0)] = want.back();
  }
  EXPECT_EQ(records(number_), wantRecords);
  EXPECT_EQ(index(number_, 1), expectIndex(newTd, 1, want));
  EXPECT_TRUE(records(0).empty());  // nothing left in the scratch area
  EXPECT_TRUE(index(0, 0).empty());
}

TEST_F(DbConvertTest, ShortenedFieldRefusesRecordsWithDataInTheCutPart) {
  openNew();
  TD* oldTd = build({});
  TD* newTd = build({5, false, {{kNo}, {kName}}});
  std::vector<Values> items = kItems;
  items.push_back({"E5", "Epsilon Long", 1});
  load(oldTd, items);
  const auto before = records(number_);
  const auto beforeIndex = index(number_, 1);

  u16 failed = 0;
  engine::EngError e;
  write([&](Txn& w) {
    EXPECT_FALSE(db_.storeLayout(w, number_, 2, bytes(layout(newTd))));
    e = db_.convert(w, number_, plan(oldTd, newTd), failed);
    return true;
  });
  EXPECT_EQ(e.code, rt::NC_ERR_FIELD_VALUE);
  EXPECT_EQ(e.storage, number_);
  EXPECT_EQ(e.image, record(oldTd, items.back()));  // the failing old record
  // The position lies in the new record's Name field, which the client maps back.
  const rt::FieldDesc* name = rt::DB_TDField(newTd, kName, 0);
  EXPECT_GE(failed, name->offset);
  EXPECT_LT(failed, name->offset + rt::DB_FieldSize(name));
  EXPECT_EQ(records(number_), before);
  EXPECT_EQ(index(number_, 1), beforeIndex);
  EXPECT_TRUE(records(0).empty());

  // Without the long name the same plan converts.
  items.pop_back();
  write([&](Txn& w) {
    EXPECT_FALSE(
        db_.erase(w, number_, bytes(image(oldTd, record(oldTd, {"E5", "", 0}), 0)), 0xFFFFFFFF));
    EXPECT_FALSE(db_.storeLayout(w, number_, 2, bytes(layout(newTd))));
    EXPECT_FALSE(db_.convert(w, number_, plan(oldTd, newTd), failed));
    return true;
  });
  std::map<std::string, std::string> wantRecords;
  for (const Values& v : items) {
    const std::string r = record(newTd, {v.no, std::string(v.name).substr(0, 5).c_str(), v.qty});
    wantRecords[image(newTd, r, 0)] = r;
  }
  EXPECT_EQ(records(number_), wantRecords);
}

TEST_F(DbConvertTest, KeptSecondaryEntriesFollowAChangedPrimaryKey) {
  openNew();
  // The primary key's fields change order; key 1 holds the same fields in the
  // same order in both, so the client keeps it and sends no key request.
  TD* oldTd = build({20, false, {{kNo, kQty}, {kName, kNo, kQty}}});
  TD* newTd = build({20, false, {{kQty, kNo}, {kName, kNo, kQty}}});
  ASSERT_NE(image(oldTd, record(oldTd, kItems[0]), 0), image(newTd, record(newTd, kItems[0]), 0));
  load(oldTd, kItems);
  write([&](Txn& w) {
    u16 failed = 0;
    EXPECT_FALSE(db_.storeLayout(w, number_, 2, bytes(layout(newTd))));
    EXPECT_FALSE(db_.convert(w, number_, plan(oldTd, newTd), failed));
    return true;
  });
  std::vector<std::string> want;
  for (const Values& v : kItems) want.push_back(record(newTd, v));
  EXPECT_EQ(index(number_, 1), expectIndex(newTd, 1, want));
  EXPECT_TRUE(index(0, 0).empty());
}

TEST_F(DbConvertTest, PlansThatDoNotFitAreRefusedAndChangeNothing) {
  openNew();
  TD* td = build({});
  load(td, kItems);
  const auto before = records(number_);
  const Database::ConvertPlan good = plan(td, td);
  const u16 size = good.oldRecordSize;
  auto with = [&](auto change) {
    Database::ConvertPlan p = good;
    change(p);
    return p;
  };
  struct Case {
    const char* what;
    Database::ConvertPlan plan;
    rt::ErrorCode code;
  };
  const Case cases[] = {
      {"source past the old record", with([&](auto& p) {
         p.copyMap = segments({{4, static_cast<u16>(size - 2)}});
       }),
       rt::NC_ERR_SERVER_TEXT},
      {"fill past block A", with([](auto& p) {
         p.copyMap = segments({{4, 0x8000}});
       }),
       rt::NC_ERR_SERVER_TEXT},
      {"check past the old record", with([&](auto& p) {
         p.checkMap = segments({{2, size}});
         p.empty = "xx";
       }),
       rt::NC_ERR_SERVER_TEXT},
      {"check past block B", with([](auto& p) {
         p.checkMap = segments({{2, 0}});
       }),
       rt::NC_ERR_SERVER_TEXT},
      {"total that does not add up", with([](auto& p) { p.copyMap[0] ^= 1; }),
       rt::NC_ERR_SERVER_TEXT},
      {"list without its end", with([](auto& p) { p.copyMap.resize(p.copyMap.size() - 2); }),
       rt::NC_ERR_SERVER_TEXT},
      {"old record size not the records'", with([](auto& p) { p.oldRecordSize -= 4; }),
       rt::NC_ERR_SERVER_TEXT},
      // Every record gets the same primary key from block A.
      {"records made equal", with([&](auto& p) {
         p.fill.assign(size, 'k');
         p.copyMap = segments({{size, 0x8000}});
       }),
       rt::NC_ERR_EXISTS},
  };
  for (const Case& c : cases) {
    u16 failed = 0;
    engine::EngError e;
    write([&](Txn& w) {
      e = db_.convert(w, number_, c.plan, failed);
      return true;
    });
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(records(number_), before) << c.what;
    EXPECT_TRUE(records(0).empty()) << c.what;
  }
}

// The key map: the opcode word, then entry j = the old index of new key j.
std::string keyMap(std::initializer_list<std::pair<u32, u32>> moves) {
  std::string m(rt::NC_KEY_MAP_SIZE, '\0');
  m[0] = static_cast<char>(rt::NC_OP_RENUMBER_KEYS);
  for (auto [j, old] : moves) rt::RT_StoreLE32(m.data() + 4 + 4 * j, old);
  return m;
}

TEST_F(DbConvertTest, KeysAreRenumberedDroppedResizedAndBuilt) {
  openNew();
  TD* three = build({20, false, {{kNo}, {kName}, {kQty}}});
  TD* swapped = build({20, false, {{kNo}, {kQty}, {kName}}});
  TD* two = build({20, false, {{kNo}, {kQty}}});
  load(three, kItems);
  std::vector<std::string> recs;
  for (const Values& v : kItems) recs.push_back(record(three, v));
  ASSERT_EQ(index(number_, 2), expectIndex(three, 2, recs));

  // Reordering only: new key 1 is old key 2 and the other way round.
  write([&](Txn& w) {
    EXPECT_FALSE(db_.storeLayout(w, number_, 2, bytes(layout(swapped))));
    EXPECT_FALSE(db_.renumberKeys(w, number_, bytes(keyMap({{1, 2}, {2, 1}}))));
    return true;
  });
  EXPECT_EQ(index(number_, 1), expectIndex(swapped, 1, recs));
  EXPECT_EQ(index(number_, 2), expectIndex(swapped, 2, recs));

  // Removing the last key: dropped, then the key count follows the layout.
  write([&](Txn& w) {
    EXPECT_FALSE(db_.storeLayout(w, number_, 3, bytes(layout(two))));
    EXPECT_FALSE(db_.dropKey(w, number_, 2));
    EXPECT_FALSE(db_.resizeKeys(w, number_));
    return true;
  });
  EXPECT_TRUE(index(number_, 2).empty());
  EXPECT_EQ(index(number_, 1), expectIndex(two, 1, recs));

  // Adding it again: more keys, then the new key built.
  write([&](Txn& w) {
    EXPECT_FALSE(db_.storeLayout(w, number_, 4, bytes(layout(swapped))));
    EXPECT_FALSE(db_.resizeKeys(w, number_));
    EXPECT_FALSE(db_.buildKey(w, number_, 2));
    return true;
  });
  EXPECT_EQ(index(number_, 2), expectIndex(swapped, 2, recs));
  EXPECT_TRUE(index(0, 2).empty());

  // A key map that names a key twice or out of range, or has the wrong size,
  // is refused before anything moves.
  const std::string bad[] = {keyMap({{1, 2}, {2, 2}}), keyMap({{1, 40}}), keyMap({{0, 1}}),
                             keyMap({}).substr(0, 160)};
  for (const std::string& m : bad) {
    write([&](Txn& w) {
      EXPECT_TRUE(db_.renumberKeys(w, number_, bytes(m)));
      return true;
    });
  }
  EXPECT_EQ(index(number_, 1), expectIndex(swapped, 1, recs));
  EXPECT_EQ(index(number_, 2), expectIndex(swapped, 2, recs));
}

}  // namespace
