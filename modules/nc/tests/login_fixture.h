// login_fixture.h: the security tables (User, Member Of, Permission, Company,
// WinAccess, WinLogin) and a table of user data on the record runtime's
// in-memory table class, the login's services installed, and a request
// buffer whose fake exchange keeps every packet and answers with an empty
// reply.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/db_services.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td_template.h"
#include "db/tests/db_fixture.h"
#include "db/txn.h"
#include "nc/nc_access.h"
#include "nc/nc_company.h"
#include "nc/nc_login.h"
#include "nc/nc_perm.h"
#include "nc/nc_request.h"
#include "rt/byteorder.h"
#include "support/memtable.h"
#include "support/memtable_filter.h"
#include "support/memtable_write.h"

namespace logintest {

using namespace rt;
using Bytes = std::vector<u8>;

// A table of user data: No. (Code 10, the key), Qty. Its class grants no
// rights of its own, so the user's roles decide.
constexpr i32 kData = 50000;
constexpr const char* kSuper = "SUPER";

inline TD* BuildUser(i32 passwordLength) {
  return DB_TDBuild(
      DB_TABLE_USER, nullptr,
      {TDName("User"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "User ID"),
       TDInt(DB_PROP_LENGTH, 20), TDField(2, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Password"),
       TDInt(DB_PROP_LENGTH, passwordLength), TDField(3, TYP_TEXT),
       TDText(DB_PROP_FIELDNAME, "Name"), TDInt(DB_PROP_LENGTH, 30), TDField(4, TYP_DATE),
       TDText(DB_PROP_FIELDNAME, "Expires"), TDFields(DB_PROP_KEYFIELDS, {1}),
       TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()});
}

inline TD* BuildMemberOf() {
  return DB_TDBuild(
      DB_TABLE_MEMBER_OF, nullptr,
      {TDName("Member Of"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "User ID"),
       TDInt(DB_PROP_LENGTH, 20), TDField(3, TYP_CODE), TDText(DB_PROP_FIELDNAME, "Role ID"),
       TDInt(DB_PROP_LENGTH, 20), TDField(5, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Company"),
       TDInt(DB_PROP_LENGTH, 30), TDFields(DB_PROP_KEYFIELDS, {1, 3, 5}),
       TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()});
}

// Object type and the rights as Integer fields: the same four bytes as the
// Option fields of the stored definition.
inline TD* BuildPermission() {
  std::vector<TDItem> items = {TDName("Permission"),
                               TDField(1, TYP_CODE),
                               TDText(DB_PROP_FIELDNAME, "Role ID"),
                               TDInt(DB_PROP_LENGTH, 20),
                               TDField(3, TYP_INTEGER),
                               TDText(DB_PROP_FIELDNAME, "Object Type"),
                               TDField(4, TYP_INTEGER),
                               TDText(DB_PROP_FIELDNAME, "Object ID")};
  static const char* kRights[] = {"Read", "Insert", "Modify", "Delete", "Execute"};
  for (u32 i = 0; i < 5; ++i) {
    items.push_back(TDField(6 + i, TYP_INTEGER));
    items.push_back(TDText(DB_PROP_FIELDNAME, kRights[i]));
  }
  items.push_back(TDFields(DB_PROP_KEYFIELDS, {1, 3, 4}));
  items.push_back(TDInt(DB_PROP_DATAPERCOMPANY, 0));
  items.push_back(TDCompile());
  return DB_TDBuild(DB_TABLE_PERMISSION, nullptr, items);
}

inline TD* BuildCompany() {
  return DB_TDBuild(DB_TABLE_COMPANY, nullptr,
                    {TDName("Company"), TDField(1, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Name"),
                     TDInt(DB_PROP_LENGTH, 30), TDFields(DB_PROP_KEYFIELDS, {1}),
                     TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()});
}

inline TD* BuildWinAccess() {
  return DB_TDBuild(
      DB_TABLE_WINACCESS, nullptr,
      {TDName("Windows Access"), TDField(1, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "SID"),
       TDInt(DB_PROP_LENGTH, 119), TDField(2, TYP_CODE), TDText(DB_PROP_FIELDNAME, "Role ID"),
       TDInt(DB_PROP_LENGTH, 20), TDField(3, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "Company"),
       TDInt(DB_PROP_LENGTH, 30), TDFields(DB_PROP_KEYFIELDS, {1, 2, 3}),
       TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()});
}

inline TD* BuildWinLogin() {
  return DB_TDBuild(
      DB_TABLE_WINLOGIN, nullptr,
      {TDName("Windows Login"), TDField(1, TYP_TEXT), TDText(DB_PROP_FIELDNAME, "SID"),
       TDInt(DB_PROP_LENGTH, 119), TDFields(DB_PROP_KEYFIELDS, {1}),
       TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()});
}

inline TD* BuildData() {
  return DB_TDBuild(
      kData, nullptr,
      {TDName("Data"), TDField(1, TYP_CODE), TDText(DB_PROP_FIELDNAME, "No."),
       TDInt(DB_PROP_LENGTH, 10), TDField(2, TYP_INTEGER), TDText(DB_PROP_FIELDNAME, "Qty"),
       TDFields(DB_PROP_KEYFIELDS, {1}), TDInt(DB_PROP_DATAPERCOMPANY, 0), TDCompile()});
}

// The packets the fake exchange was handed.
inline std::vector<Bytes>& Sent() {
  static std::vector<Bytes> sent;
  return sent;
}

inline ErrorCode EmptyReply(void*, u8* packet) {
  const u32 length = RT_LoadLE16(packet) + 2u;
  Sent().emplace_back(packet, packet + length);
  RT_StoreLE32(packet + NC_HDR_STATUS, 0);
  RT_StoreLE16(packet, static_cast<u16>(NC_HDR_BODY - 2));
  return 0;
}

inline const char* SuperRole() { return kSuper; }
inline u32& WindowsSwitch() {
  static u32 on = 0;
  return on;
}
inline u32 WindowsLogonSwitch() { return WindowsSwitch(); }

// A field value to put into a record: a text (Text, Code) or a number.
struct Value {
  u32 field;
  std::string text;
  i32 number = 0;
  bool isText = true;
};
inline Value T(u32 field, std::string text) { return {field, std::move(text), 0, true}; }
inline Value N(u32 field, i32 number) { return {field, {}, number, false}; }

// The rows the fixture put into each table, and filters applied by the
// class as a database applies them. An in-memory table lives in its
// object-cache entry, which the cache purges of login and logout free: the
// opener below gives a new, empty object of a table these rows again, as a
// database keeps its tables whatever the client's cache does.
inline std::map<i32, std::vector<Bytes>>& Rows() {
  static std::map<i32, std::vector<Bytes>> rows;
  return rows;
}
inline TableOpener& Below() {
  static TableOpener below = nullptr;
  return below;
}
inline ErrorCode RefillingOpener(TableObj** out, ObjRec* key) {
  const ErrorCode code = Below()(out, key);
  if (code || !*out) return code;
  auto* t = reinterpret_cast<dbtest::MemTable*>(*out);
  dbtest::MemTableApplyFilters(t);
  if (t->records.empty())
    for (const Bytes& row : Rows()[key->id]) t->insert(row.data());
  return 0;
}

class LoginTest : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    saved_ = DB_Services();
    DbServices s = saved_;
    s.superUserRole = SuperRole;
    s.txnEndRequest = dbtest::MemTableEndTransaction;
    DB_InstallServices(s);
    NC_InstallLoginServices();
    chain_ = new dbtest::MemTableChain();
    Define(BuildUser(20));
    Define(BuildMemberOf());
    Define(BuildPermission());
    Define(BuildCompany());
    Define(BuildWinAccess());
    Define(BuildWinLogin());
    dbtest::MemTableOptions noRights;
    noRights.permissions = 0;
    Define(BuildData(), noRights);
    Rows().clear();
    below_ = DB_TableOpener;
    Below() = below_;
    DB_TableOpener = RefillingOpener;
    ASSERT_EQ(NC_InitBuffer(buf_), 0u);
    buf_.connected = 1;
    buf_.databaseOpen = 1;
    buf_.exchange = EmptyReply;
    NC_SetBuffer(&buf_);
    Sent().clear();
    WindowsSwitch() = 0;
    NcLoginSeams seams{};
    seams.windowsLogon = WindowsLogonSwitch;
    NC_SetLoginSeams(&seams);
    dbtest::MemTableEndFailure = 0;
  }
  void TearDown() override {
    DB_FreeUserSession();
    DB_TableOpener = below_;
    NC_SetLoginSeams(nullptr);
    NC_SetIdentitySource(nullptr);
    NC_SetPipeOpener(nullptr);
    delete chain_;
    NC_FreeBuffer(buf_);
    DB_InstallServices(saved_);
    DbTest::TearDown();
  }

  // Serves the table with the TD (kept by the fixture).
  void Define(TD* td, dbtest::MemTableOptions options = {}) {
    tds_.push_back(td);
    chain_->define(td->obj.id, td, options);
  }
  TD* TDOf(i32 table) {
    for (TD* td : tds_)
      if (td->obj.id == table) return td;
    return nullptr;
  }

  Rec* Open(i32 table, const char* company = nullptr) {
    Rec* rec = nullptr;
    EXPECT_EQ(DB_RecOpenIn(&rec, table, company), 0u);
    return rec;
  }
  void SetValues(Rec* rec, RecBuf* buf, const std::vector<Value>& values) {
    for (const Value& v : values) {
      const FieldDesc* f = DB_RecField(rec, v.field);
      if (v.isText)
        DB_RecSetField(rec, buf, f, TYP_TEXT, v.text.c_str(), static_cast<i32>(v.text.size() + 1),
                       0);
      else
        DB_RecSetField(rec, buf, f, f->type, &v.number, 4, 0);
    }
  }
  // Stores a record as it is, without any check (the table's own data).
  void Put(i32 table, const std::vector<Value>& values, const char* company = "") {
    Rec* rec = Open(table, company);
    RecBuf* buf = DB_RecBufAlloc(rec);
    SetValues(rec, buf, values);
    if (table == DB_TABLE_USER) DB_HashUserPassword(rec->td, buf);
    dbtest::MemTableOf(rec)->insert(DB_RecBufData(buf));
    const u8* data = DB_RecBufData(buf);
    Rows()[table].emplace_back(data, data + dbtest::MemTableDataSize(rec->td));
    DB_RecBufFree(buf);
    DB_RecClose(rec);
  }
  void AddUser(const std::string& id, const std::string& password, i32 expires = 0) {
    Put(DB_TABLE_USER, {T(1, id), T(2, password), N(4, expires)});
  }
  void AddMember(const std::string& user, const std::string& role, const std::string& company) {
    Put(DB_TABLE_MEMBER_OF, {T(1, user), T(3, role), T(5, company)});
  }
  // rights: the five option values read, insert, modify, delete, execute.
  void AddPermission(const std::string& role, i32 type, i32 id, std::vector<i32> rights) {
    std::vector<Value> v = {T(1, role), N(3, type), N(4, id)};
    for (u32 i = 0; i < rights.size(); ++i) v.push_back(N(6 + i, rights[i]));
    Put(DB_TABLE_PERMISSION, v);
  }
  // The super-user role with every right on every object type.
  void AddSuperRole() {
    for (i32 type : {0, 1, 2, 3, 4, 5, 10}) AddPermission(kSuper, type, 0, {1, 1, 1, 1, 1});
  }
  void AddCompany(const std::string& name) { Put(DB_TABLE_COMPANY, {T(1, name)}); }

  // Logs in, the login failure returned.
  ErrorCode Login(const char* user, const char* password) {
    DB_Catch({DB_ERR_LOGIN});
    return DB_Login(user, password);
  }
  ErrorCode Raised(const std::function<void()>& work) { return rttest::raisedBy(work); }

  // The 0x1F packets sent, as {kind, user ID text}.
  std::vector<std::pair<u32, std::string>> Announced() {
    std::vector<std::pair<u32, std::string>> out;
    for (const Bytes& p : Sent()) {
      if (p.size() < NC_HDR_BODY + 140 || p[NC_HDR_BODY] != NC_OP_LOGIN_USER) continue;
      const u8* b = p.data() + NC_HDR_BODY;
      out.emplace_back(RT_LoadLE32(b + 4), std::string(reinterpret_cast<const char*>(b + 9)));
    }
    return out;
  }

  DbServices saved_{};
  dbtest::MemTableChain* chain_ = nullptr;
  std::vector<TD*> tds_;
  TableOpener below_ = nullptr;
  NcRequestBuffer buf_;
};

}  // namespace logintest
