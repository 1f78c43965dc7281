// nc_remote_fixture.h: what the remote table class's tests share: a started
// runtime with an open request buffer whose exchange records every packet
// and answers with scripted replies, the class installed into the record
// runtime, fake services of the session (company, rights), and a table
// "Items" whose definition is in the object cache, opened through the class
// (its Object row comes from a scripted reply).
#pragma once

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "db/db_services.h"
#include "db/objcache.h"
#include "db/obj_load.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td_template.h"
#include "db/tests/db_fixture.h"
#include "db/txn.h"
#include "db/zerorun.h"
#include "nc/nc_access.h"
#include "nc/nc_remote.h"
#include "rt/byteorder.h"

namespace nctest {

using namespace rt;
using Bytes = std::vector<u8>;

inline Bytes W(std::initializer_list<u32> words) {
  Bytes b(words.size() * 4);
  u32 i = 0;
  for (u32 w : words) RT_StoreLE32(b.data() + 4 * i++, w);
  return b;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes Zeros(u32 n) { return Bytes(n, 0); }

// {u32 L; L bytes padded with 0xFF}, L the padded length.
inline Bytes Packed(const Bytes& image) {
  Bytes p(DB_ZeroRunPackBound(static_cast<u32>(image.size())));
  u32 n = DB_ZeroRunPack(image, p);
  n = DB_ZeroRunPad(p, n);
  p.resize(n);
  return W({n}) + p;
}
// The record word of a reply: {u16 0, i16 L}, the L packed bytes.
inline Bytes RecordWord(const Bytes& image) {
  Bytes p = Packed(image);
  RT_StoreLE32(p.data(), RT_LoadLE32(p.data()) << 16);
  return p;
}
// A fresh read position with one word.
inline Bytes PositionBlock(u32 id) { return W({1u << 8, id, 0, 0}); }
// The read-position prefix of a table that has none yet: id 0, 40 words.
inline Bytes NoPosition() { return W({0x12u | (40u << 8), 0, 0}) + Zeros(160); }

struct Reply {
  ErrorCode status = 0;
  Bytes body;
};

struct Recorder {
  std::vector<Bytes> sent;  // the body of every packet
  std::deque<Reply> replies;
};

inline ErrorCode RecorderExchange(void* context, u8* packet) {
  auto* r = static_cast<Recorder*>(context);
  const u32 length = RT_LoadLE16(packet) + 2u;
  r->sent.emplace_back(packet + NC_HDR_BODY, packet + length);
  Reply reply;
  if (!r->replies.empty()) {
    reply = r->replies.front();
    r->replies.pop_front();
  }
  RT_StoreLE32(packet + NC_HDR_STATUS, reply.status);
  std::memset(packet + NC_HDR_BODY, 0xEE, NC_BODY_SIZE);
  if (!reply.body.empty()) std::memcpy(packet + NC_HDR_BODY, reply.body.data(), reply.body.size());
  RT_StoreLE16(packet, static_cast<u16>(NC_HDR_BODY - 2 + reply.body.size()));
  return 0;
}

// "Items": No. (Code 10, key 0 with SumIndex Amount, Cost), Name (Text 30,
// key 1 with SumIndex Cost, Amount), Qty, Amount, Cost, Picture (BLOB).
constexpr i32 kItems = 50100;
constexpr u32 kNo = 1, kName = 2, kQty = 3, kAmount = 4, kCost = 5, kPicture = 6;
constexpr u32 kStamp = 0x1234;  // the definition stamp
constexpr u32 kStorage = 7;

inline u32& Rights() {
  static u32 rights = 0x3FF;
  return rights;
}
inline const char* Company() { return "SAMPLE"; }
inline ErrorCode CompanyExists(const char*, u32, u32) { return 0; }
inline u32 UserRights(i32, i32, const char*, u32, u32, u32) { return Rights(); }

class RemoteTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_EQ(NC_InitBuffer(buf), 0u);
    buf.connected = 1;
    buf.databaseOpen = 1;
    buf.exchange = RecorderExchange;
    buf.exchangeContext = &engine;
    NC_SetBuffer(&buf);
    saved = DB_Services();
    DbServices s = saved;
    s.currentCompany = Company;
    s.checkCompany = CompanyExists;
    s.effectivePermissions = UserRights;
    DB_InstallServices(s);
    NC_InstallDbServices(NC_DB_SERVICES_REMOTE);
    Rights() = 0x3FF;
  }
  void TearDown() override {
    DB_InstallServices(saved);
    NC_FreeBuffer(buf);
    DbTest::TearDown();
  }

  TD* ItemsTD(bool perCompany = true) {
    return DB_TDBuild(kItems, nullptr,
                      {TDName("Items"),
                       TDField(kNo, TYP_CODE),
                       TDText(DB_PROP_FIELDNAME, "No."),
                       TDInt(DB_PROP_LENGTH, 10),
                       TDField(kName, TYP_TEXT),
                       TDText(DB_PROP_FIELDNAME, "Name"),
                       TDInt(DB_PROP_LENGTH, 30),
                       TDField(kQty, TYP_INTEGER),
                       TDText(DB_PROP_FIELDNAME, "Qty"),
                       TDField(kAmount, TYP_DECIMAL),
                       TDText(DB_PROP_FIELDNAME, "Amount"),
                       TDField(kCost, TYP_DECIMAL),
                       TDText(DB_PROP_FIELDNAME, "Cost"),
                       TDField(kPicture, TYP_VALUEREF),
                       TDText(DB_PROP_FIELDNAME, "Picture"),
                       TDFields(DB_PROP_KEYFIELDS, {kNo}),
                       TDFields(DB_PROP_SUMINDEXFIELDS, {kAmount, kCost}),
                       TDFields(DB_PROP_KEYFIELDS, {kName}),
                       TDFields(DB_PROP_SUMINDEXFIELDS, {kCost, kAmount}),
                       TDInt(DB_PROP_DATAPERCOMPANY, perCompany ? 1 : 0),
                       TDCompile()});
  }

  // The Object row of Items data in the company, packed in its key form.
  Bytes ObjectRowImage(i32 type, const char* company, u32 storage, u32 stamp = 0) {
    ObjRec row;
    DB_ObjKeyInit(&row, type, kItems, company);
    std::strcpy(row.name, "Items");
    row.storageNumber = static_cast<i32>(storage);
    row.definition.word0 = stamp;
    TD* objectTD = DB_ObjTableTD();
    Bytes image(reinterpret_cast<u8*>(&row), reinterpret_cast<u8*>(&row) + sizeof row);
    DB_TDConvertRecord(objectTD, image.data(), 1, 0);
    MEM_Free(objectTD);
    return image;
  }
  // The reply to the FIND "=" of an Object row: found or not.
  Reply ObjectRowReply(const Bytes* image, bool freshPosition) {
    Bytes body = freshPosition ? PositionBlock(5) : Bytes{};
    if (!image) return {0, body + W({0, 0})};
    return {0, body + W({(u32{'='} << 16) | (1u << 24), 0}) + RecordWord(*image)};
  }

  // Puts the Items definition into the cache and opens the table through
  // the class; its Object row gives it `storage` (0: no row). The packets of
  // the open are dropped from the record.
  Rec* OpenItems(u32 storage = kStorage, bool perCompany = true) {
    if (!itemsTD) {
      itemsTD = ItemsTD(perCompany);
      ObjRec key;
      DB_ObjKeyInit(&key, DB_OBJTYPE_TABLE, kItems, nullptr);
      std::strcpy(key.name, "Items");
      key.definition.word0 = kStamp;
      DB_ObjCachePut(&key, itemsTD);
    }
    const Bytes row = ObjectRowImage(0, perCompany ? Company() : "", storage);
    engine.replies.push_back(ObjectRowReply(storage ? &row : nullptr, !objectTableOpen));
    objectTableOpen = true;
    Rec* rec = nullptr;
    EXPECT_EQ(DB_RecOpen(&rec, kItems), 0u);
    engine.sent.clear();
    return rec;
  }
  RemoteTable* Remote(Rec* rec) { return NC_Remote(rec->table); }

  // A record buffer of Items with its key and amount set.
  RecBuf* Item(Rec* rec, const char* no, const char* name = "") {
    RecBuf* b = DB_RecBufAlloc(rec);
    DB_RecSetField(rec, b, DB_RecField(rec, kNo), TYP_TEXT, no,
                   static_cast<i32>(std::strlen(no)) + 1, 0);
    DB_RecSetField(rec, b, DB_RecField(rec, kName), TYP_TEXT, name,
                   static_cast<i32>(std::strlen(name)) + 1, 0);
    return b;
  }
  // The stored part of a record buffer in key form (bytes [0, length)).
  Bytes KeyForm(RecBuf* b, u32 length) {
    Bytes image(DB_RecBufData(b), DB_RecBufData(b) + itemsTD->storedSize);
    DB_TDConvertRecord(itemsTD, image.data(), 1, 0);
    image.resize(length);
    return image;
  }
  // The select-table prefix of Items.
  Bytes Select(u32 storage = kStorage) { return W({NC_OP_SELECT_TABLE, storage, kStamp}); }

  NcRequestBuffer buf;
  Recorder engine;
  DbServices saved{};
  TD* itemsTD = nullptr;
  bool objectTableOpen = false;
};

}  // namespace nctest
