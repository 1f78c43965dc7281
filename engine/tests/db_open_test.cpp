// Creating and opening a database file: the header and the properties a new
// database holds, the Object table's layout, refused files, a held file, and
// the character tables every open installs.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "db/flt_match.h"
#include "db/td.h"
#include "db/zerorun.h"
#include "engine/db.h"
#include "engine/db_impl.h"
#include "rt/taglist.h"
#include "rt/varray.h"
#include "support/dbfile_fixture.h"
#include "types/cht.h"
#include "types/typ.h"

namespace {

using engine::Database;
using engine::StoreErr;
using engine::Txn;
using rt::u32;
using rt::u8;

class DbOpenTest : public engtest::DbFileTest {};

TEST_F(DbOpenTest, CreatedDatabaseReopensWithItsHeaderAndProperties) {
  openNew();
  engine::DbHeader first;
  read([&](Txn& r) { ASSERT_TRUE(db_.header(r, first).ok()); });
  db_.close();
  ASSERT_TRUE(db_.open(path_, false).ok());
  EXPECT_EQ(db_.path(), path_);

  engine::DbHeader h;
  std::string checkWord, set, role, word1370;
  read([&](Txn& r) {
    ASSERT_TRUE(db_.header(r, h).ok());
    EXPECT_FALSE(db_.getProperty(r, 0x134D, checkWord));
    EXPECT_FALSE(db_.getProperty(r, 0x134E, set));
    EXPECT_FALSE(db_.getProperty(r, 0x136F, role));
    EXPECT_FALSE(db_.getProperty(r, 0x1370, word1370));
  });
  EXPECT_EQ(h.name, "Test");
  EXPECT_NE(h.databaseId, 0u);
  EXPECT_EQ(h.databaseId, first.databaseId);  // fixed at creation
  EXPECT_EQ(h.nextStorage, 1000u);
  EXPECT_EQ(h.nextBlob, 2u);  // BLOB ids are even
  EXPECT_EQ(h.commitCounter, 0u);

  EXPECT_EQ(checkWord, std::string(4, '\0'));
  EXPECT_EQ(word1370, std::string(4, '\0'));
  EXPECT_EQ(role, "");
  // A full set: every kind of entry, within the size of a set.
  ASSERT_GE(set.size(), 4u);
  EXPECT_LE(set.size(), rt::CHT_SET_MAXSIZE);
  for (rt::u16 entry :
       {rt::CHT_ENTRY_CASEPAIRS, rt::CHT_ENTRY_ORDER, rt::CHT_ENTRY_GRAPHIC, rt::CHT_ENTRY_CONTROL})
    EXPECT_NE(rt::TAG_Find(set.data(), entry), nullptr) << std::hex << entry;
}

TEST_F(DbOpenTest, ObjectTableHasTheLayoutOfItsRecord) {
  openNew();
  std::string value;
  read([&](Txn& r) {
    engine::Table storages;
    ASSERT_TRUE(r.table(engine::DB_T_STORAGES, false, storages).ok());
    std::string_view v;
    ASSERT_TRUE(r.get(storages, engine::StorageKey(256), v).ok());
    value.assign(v);
  });
  ASSERT_GT(value.size(), 12u);
  EXPECT_EQ(value.substr(0, 12), std::string(12, '\0'));  // stamp 0, no records
  std::string block = value.substr(12);
  const auto* va = reinterpret_cast<rt::VArray*>(block.data());
  ASSERT_EQ(rt::VA_Check(va, static_cast<u32>(block.size())), 0u);
  ASSERT_EQ(rt::VA_Count(va), 4u);  // two keys, each with its sum list

  // Key 0 = (type, company, id), key 1 = (type, name) extended by company and
  // id: gathered from a record whose bytes are their own offsets.
  u8 record[sizeof(rt::ObjRec)];
  for (u32 i = 0; i < sizeof record; i++) record[i] = static_cast<u8>(i);
  auto image = [&](u32 item) {
    rt::VArray* keys = reinterpret_cast<rt::VArray*>(block.data());
    u8 out[256];
    const u32 n =
        rt::DB_KeyGather(out, record, {rt::VA_Data(keys, item), rt::VA_DataLen(keys, item)});
    return n == rt::DB_ZERORUN_BAD ? std::string("bad") : std::string(out, out + n);
  };
  auto bytes = [&](size_t from, size_t to) { return std::string(record + from, record + to); };
  const size_t company = offsetof(rt::ObjRec, company), id = offsetof(rt::ObjRec, id),
               name = offsetof(rt::ObjRec, name);
  EXPECT_EQ(image(0), bytes(0, id + 4));
  EXPECT_EQ(image(2), bytes(0, company) + bytes(name, name + 32) + bytes(company, id + 4));
  // No SumIndex fields: an empty list (total 0).
  EXPECT_EQ(image(1), "");
  EXPECT_EQ(image(3), "");
}

TEST_F(DbOpenTest, FilesThatAreNoDatabaseAreRefused) {
  // A store of another kind: a table but no header.
  {
    engine::Store other;
    ASSERT_TRUE(other.open(path_ + ".store").ok());
    Txn w;
    engine::Table t;
    ASSERT_TRUE(other.beginWrite(w).ok());
    ASSERT_TRUE(w.table("x", true, t).ok());
    ASSERT_TRUE(w.put(t, "k", "v").ok());
    ASSERT_TRUE(w.commit().ok());
  }
  // A store whose header names another format.
  {
    engine::Store other;
    ASSERT_TRUE(other.open(path_ + ".format").ok());
    Txn w;
    engine::Table t;
    ASSERT_TRUE(other.beginWrite(w).ok());
    ASSERT_TRUE(w.table(engine::DB_T_META, true, t).ok());
    ASSERT_TRUE(w.put(t, engine::DB_META_FORMAT, "other 1").ok());
    ASSERT_TRUE(w.commit().ok());
  }
  std::ofstream(path_ + ".text") << std::string(10000, 'x');

  struct Case {
    const char* what;
    std::string path;
    bool create;
    StoreErr err;
  };
  const Case cases[] = {
      {"another store", path_ + ".store", true, StoreErr::Corrupt},
      {"another format", path_ + ".format", false, StoreErr::Corrupt},
      {"a text file", path_ + ".text", true, StoreErr::Corrupt},
      {"a missing file without create", path_ + ".missing", false, StoreErr::NotFound},
  };
  for (const Case& c : cases) {
    Database db;
    EXPECT_EQ(db.open(c.path, c.create).err, c.err) << c.what;
    EXPECT_FALSE(db.isOpen()) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(path_ + ".missing"));
  // The other store is left as it was.
  engine::Store other;
  ASSERT_TRUE(other.open(path_ + ".store").ok());
  Txn r;
  engine::Table t;
  ASSERT_TRUE(other.beginRead(r).ok());
  EXPECT_EQ(r.table(engine::DB_T_META, false, t).err, StoreErr::NotFound);
  std::string_view v;
  ASSERT_TRUE(r.table("x", false, t).ok());
  EXPECT_TRUE(r.get(t, "k", v).ok());
  r.abort();
  other.close();

  // CreateDatabase never touches an existing file.
  EXPECT_FALSE(engine::CreateDatabase(path_ + ".store", "x").ok());
}

TEST_F(DbOpenTest, HeldFileIsRefusedAtOnce) {
  openNew();
  Database second;
  EXPECT_EQ(second.open(path_, false).err, StoreErr::Busy);
  EXPECT_EQ(second.open(path_, true).err, StoreErr::Busy);
  EXPECT_TRUE(std::filesystem::exists(path_));  // the holder's file stays
  db_.close();
  EXPECT_TRUE(second.open(path_, false).ok());
}

// Code values are upper-cased through the character tables.
std::string evaluateCode(const char* text) {
  u8 out[32] = {};
  EXPECT_EQ(rt::TYP_Evaluate(out, sizeof out, rt::TYP_CODE, text, 0, nullptr, nullptr), 0u);
  return reinterpret_cast<const char*>(out + 1);
}
// "@" patterns compare through the collation maps, over collation weights.
bool matchesCaseInsensitive(const char* value, const char* pattern) {
  auto ranks = [](const char* s) {
    std::string r;
    for (; *s; s++) r.push_back(static_cast<char>(rt::CHT_Weight(static_cast<u8>(*s))));
    return r;
  };
  const std::string v = ranks(value), p = ranks(pattern);
  return rt::DB_PatternCompare(rt::DB_Collation, reinterpret_cast<const u8*>(v.data()),
                               static_cast<u32>(v.size()), reinterpret_cast<const u8*>(p.data()),
                               static_cast<u32>(p.size()), 0, true) == 0;
}

TEST_F(DbOpenTest, OpenInstallsTheDatabaseCharacterTables) {
  ASSERT_TRUE(engine::CreateDatabase(path_, "Test").ok());
  // A runtime whose tables were reset by an empty set: no case at all.
  const u8 empty[4] = {};
  rt::CHT_InstallTables(empty, sizeof empty);
  rt::DB_InitCollation(rt::DB_Collation, rt::CHT_Tables);
  ASSERT_EQ(evaluateCode("ab\x84"), "ab\x84");
  ASSERT_FALSE(
      matchesCaseInsensitive("AB\x8E"
                             "D",
                             "ab\x84*"));

  ASSERT_TRUE(db_.open(path_, false).ok());
  EXPECT_EQ(evaluateCode("ab\x84"), "AB\x8E");
  EXPECT_TRUE(
      matchesCaseInsensitive("AB\x8E"
                             "D",
                             "ab\x84*"));
  EXPECT_FALSE(matchesCaseInsensitive("AC", "ab*"));
}

}  // namespace
