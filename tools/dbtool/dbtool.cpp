// dbtool.cpp: the database tool's operations on an open database.
#include "dbtool/dbtool.h"

#include <cstring>
#include <vector>

#include "db/db_services.h"
#include "db/flt_use.h"
#include "db/formula_type.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/rec_write.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/sys_tables.h"
#include "db/td_commit.h"
#include "db/td_template.h"
#include "db/txn.h"
#include "db/vtable.h"
#include "nc/nc_access.h"
#include "nc/nc_company.h"
#include "nc/nc_database.h"
#include "nc/nc_login.h"
#include "rt/err.h"
#include "rt/mem.h"
#include "types/dt.h"
#include "types/lng.h"
#include "types/txt.h"

namespace dbtool {

using namespace rt;

// Advances the state by a fixed odd step and returns a scrambled copy of it, so the scrambling
// never feeds back into the state. The unsigned arithmetic wraps modulo 2^64 as part of the
// algorithm, and the odd step visits all 2^64 states before one repeats.
u64 Prng::next() {
  u64 z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

// ---- the record runtime's services --------------------------------------------------------

std::string gCompany;
// The services found by the first InstallServices, meaningful only while gInstalled is true.
DbServices gSaved{};
bool gInstalled = false;

// Returns a pointer into gCompany, so a later InstallServices call can change or invalidate what
// an earlier caller got.
const char* CurrentCompany() { return gCompany.c_str(); }
u32 AllRights(i32, i32, const char*, u32, u32, u32) { return DB_RIGHTS_ALL; }

// The all-objects table as the permission relation's formula needs it: its
// object type (field 1, compared with the relation's constants), id and
// name. The virtual tables of the record runtime do not provide this table,
// so the tool describes it for the commit of the permission table.
TD* gAllObjects = nullptr;
// Gives null for any other table number, and for the all-objects table too until
// DefineSystemTables has built its description.
const TD* AllObjectsByNumber(u32 table) {
  return table == DB_TABLE_ALLOBJECTS ? gAllObjects : nullptr;
}

// ---- records ------------------------------------------------------------------------------

void SetText(Rec* rec, RecBuf* b, u32 field, const std::string& v) {
  // The length passed includes the terminating zero, so "DEMO" goes in as 5 bytes.
  DB_RecSetField(rec, b, DB_RecField(rec, field), TYP_TEXT, v.c_str(),
                 static_cast<i32>(v.size() + 1), 0);
}
// Passes the field's own type with the four bytes, so one helper serves different 32-bit fields.
// AddUser uses it for a date.
void SetWord(Rec* rec, RecBuf* b, u32 field, i32 v) {
  const FieldDesc* f = DB_RecField(rec, field);
  DB_RecSetField(rec, b, f, f->type, &v, sizeof v, 0);
}

Rec* OpenTable(i32 table) {
  Rec* rec = nullptr;
  DB_RecOpen(&rec, table);
  DB_RecPermitAll(rec);
  return rec;
}

// Inserts one row of texts (field number, value) into the table.
void InsertRow(i32 table, std::initializer_list<std::pair<u32, std::string>> texts) {
  // Starts no transaction of its own: callers wrap it in InTransaction. DB_RecInit comes before
  // the fields are set, so that fields missing from `texts` hold initial values.
  Rec* rec = OpenTable(table);
  RecBuf* b = DB_RecBufAlloc(rec);
  DB_RecInit(rec, b, 0);
  for (const auto& [field, text] : texts) SetText(rec, b, field, text);
  DB_RecInsert(rec, b, 0);
  DB_RecBufFree(b);
  DB_RecClose(rec);
}

// Deletes every record whose Text/Code fields hold the values (the values
// taken as they are, never as filter expressions); the number deleted.
u32 DeleteWhere(i32 table, std::initializer_list<std::pair<u32, std::string>> values) {
  Rec* rec = OpenTable(table);
  for (const auto& [field, value] : values)
    DB_FltSetRangeTyped(rec, field, TYP_TEXT, value.c_str(), nullptr);
  RecBuf* b = DB_RecBufAlloc(rec);
  u32 deleted = 0;
  // Running out of matches is the normal end of the loop, so the not-found error is caught instead
  // of raised. The catch is set again after each delete, before the next find.
  DB_Catch({DB_ERR_NOT_FOUND});
  // Searches afresh each round rather than stepping on from the record just deleted. The loop ends
  // because each round takes one match away.
  while (DB_RecFind(rec, b, "-")) {
    DB_RecDelete(rec, b, 0);
    deleted++;
    DB_Catch({DB_ERR_NOT_FOUND});
  }
  DB_RecBufFree(b);
  DB_RecClose(rec);
  return deleted;
}

}  // namespace

// Reduces the count to 0 or 1, so several matching records still give 1.
u32 RecordExists(i32 table, u32 field, const std::string& value) {
  Rec* rec = OpenTable(table);
  DB_FltSetRangeTyped(rec, field, TYP_TEXT, value.c_str(), nullptr);
  const u32 n = DB_RecCount(rec);
  DB_RecClose(rec);
  return n ? 1 : 0;
}

namespace {

// DB_TxnEnd is reached only when `work` returns. An error raised inside skips it, so a half-done
// change is not ended as a success.
template <class F>
void InTransaction(F&& work) {
  DB_TxnBegin();
  work();
  DB_TxnEnd(1);
}

// The template belongs to this function: it is built from the items, committed and then freed
// here.
void Commit(i32 table, std::vector<TDItem> items) {
  TD* tpl = DB_TDBuild(table, nullptr, items);
  DB_TDCommit(tpl, DB_COMMIT_NO_RIGHTS, nullptr);
  MEM_Free(tpl);
}

}  // namespace

// ---- setup ----------------------------------------------------------------------------------

void InstallServices(const std::string& company) {
  // The company is replaced even when the services are already installed. OnDatabase relies on
  // this: it installs "" first and the real company once it has been found.
  gCompany = company;
  // A second pass through the lines below would save the tool's own functions in gSaved, and
  // RestoreServices could no longer bring back the earlier ones.
  if (gInstalled) return;
  gSaved = DB_Services();
  // Starts from a copy of the current services, so entries other than the two replaced here keep
  // working.
  DbServices s = gSaved;
  s.currentCompany = CurrentCompany;
  s.effectivePermissions = AllRights;
  DB_InstallServices(s);
  gInstalled = true;
}

// Does nothing when nothing is installed, so calling it twice does no harm.
void RestoreServices() {
  if (!gInstalled) return;
  DB_InstallServices(gSaved);
  gInstalled = false;
}

void Open(const std::string& path) {
  NC_AttachServerAccess();
  DB_OpenLocalDatabase(path.c_str(), 0, 0);
}

void Close() {
  // Also closes when only the server access is attached, the state Open leaves when it attaches
  // and then fails to open the file.
  if (DB_IsDatabaseOpen() || NC_ServerAccessAttached()) DB_CloseLocalDatabase();
}

void DefineSystemTables(const std::string& company) {
  // The description is kept in a global beyond this call, so it is allocated under the default
  // owner and not under whichever owner is current. It is built once and reused.
  OwnerFrame frame;
  EXC_PushFrame(&frame, MEM_DefaultOwner);
  if (!gAllObjects) gAllObjects = DB_VTAllObjectsTD();
  EXC_PopFrame(&frame);
  const DbFormulaHooks saved = DB_FormulaHooks;
  DB_FormulaHooks.tableByNumber = AllObjectsByNumber;
  // Appends a field's number and type first, then its name and length, so the properties follow
  // the field they describe. A length of 0 leaves the length property out, as for the date.
  auto field = [](std::vector<TDItem>& items, u32 number, TypeCode type, const char* name,
                  i32 length) {
    items.push_back(TDField(number, type));
    items.push_back(TDText(DB_PROP_FIELDNAME, name));
    if (length) items.push_back(TDInt(DB_PROP_LENGTH, length));
  };
  // The table definitions and first rows share one transaction. The Company and role tables must
  // be committed before rows go into them.
  InTransaction([&] {
    DB_SysDefineWinAccess();
    DB_SysDefineWinLogin();
    DB_SysDefineMemberOf();
    DB_SysDefinePermission();
    // The 0 makes the table common to the whole database instead of one copy per company, so users
    // can be read before a company is chosen.
    std::vector<TDItem> user = {TDName("User"), TDInt(DB_PROP_DATAPERCOMPANY, 0)};
    field(user, 1, TYP_CODE, "User ID", 20);
    field(user, 2, TYP_TEXT, "Password", 20);
    field(user, 3, TYP_TEXT, "Name", 30);
    field(user, 4, TYP_DATE, "Expiration Date", 0);
    user.push_back(TDFields(DB_PROP_KEYFIELDS, {1}));
    Commit(DB_TABLE_USER, user);
    std::vector<TDItem> role = {TDName("User Role"), TDInt(DB_PROP_DATAPERCOMPANY, 0)};
    field(role, 1, TYP_CODE, "Role ID", 20);
    field(role, 2, TYP_TEXT, "Name", 30);
    role.push_back(TDFields(DB_PROP_KEYFIELDS, {1}));
    Commit(kRoleTable, role);
    std::vector<TDItem> companies = {TDName("Company"), TDInt(DB_PROP_DATAPERCOMPANY, 0)};
    field(companies, 1, TYP_TEXT, "Name", 30);
    companies.push_back(TDFields(DB_PROP_KEYFIELDS, {1}));
    Commit(DB_TABLE_COMPANY, companies);
    InsertRow(DB_TABLE_COMPANY, {{DB_COMPANY_NAME, company}});
    // The role the seven permission rows name, so that add-member can make
    // the first member of it.
    const auto* super =
        static_cast<const char*>(TXT_GetValue(DB_TEXT_SUPER_ROLE, TYP_CODE, LNG_GetAppLanguage()));
    // The text starts at the second byte, and a first byte of 0 means there is no text. In both
    // that case and a null result no role row is added.
    if (super && super[0]) InsertRow(kRoleTable, {{1, super + 1}});
  });
  DB_FormulaHooks = saved;
}

// ---- companies, users, roles, members --------------------------------------------------------

u32 CompanyExists(const std::string& name) {
  return RecordExists(DB_TABLE_COMPANY, DB_COMPANY_NAME, name);
}

void AddCompany(const std::string& name) {
  InTransaction([&] { InsertRow(DB_TABLE_COMPANY, {{DB_COMPANY_NAME, name}}); });
}

u32 RemoveCompany(const std::string& name) {
  u32 removed = 0;
  // Company and memberships go in one transaction, so neither is removed without the other.
  // Memberships are touched only if the company row was there.
  InTransaction([&] {
    removed = DeleteWhere(DB_TABLE_COMPANY, {{DB_COMPANY_NAME, name}});
    if (removed) DeleteWhere(DB_TABLE_MEMBER_OF, {{DB_MEMBER_COMPANY, name}});
  });
  return removed;
}

void AddUser(const std::string& id, const std::string& password, const std::string& name,
             const std::string& expires) {
  // The clear password sits only in the record buffer, where DB_HashUserPassword replaces it
  // before the insert. The hashing must therefore stay between setting the field and inserting.
  InTransaction([&] {
    Rec* rec = OpenTable(DB_TABLE_USER);
    RecBuf* b = DB_RecBufAlloc(rec);
    DB_RecInit(rec, b, 0);
    SetText(rec, b, DB_USER_ID, id);
    SetText(rec, b, DB_USER_PASSWORD, password);
    SetText(rec, b, 3, name);
    if (!expires.empty()) {
      // Cuts by position: "2031-04-09" gives 2031, 4 and 9. The caller must have checked the form,
      // because std::stoi throws on text that is not a number.
      const i32 y = std::stoi(expires.substr(0, 4)), m = std::stoi(expires.substr(5, 2)),
                d = std::stoi(expires.substr(8, 2));
      SetWord(rec, b, DB_USER_EXPIRES, static_cast<i32>(DT_MakeDate(y, m, d, 0)));
    }
    // Only the digest is stored.
    DB_HashUserPassword(rec->td, b);
    DB_RecInsert(rec, b, 0);
    DB_RecBufFree(b);
    DB_RecClose(rec);
  });
}

u32 RemoveUser(const std::string& id) {
  u32 removed = 0;
  InTransaction([&] {
    removed = DeleteWhere(DB_TABLE_USER, {{DB_USER_ID, id}});
    if (removed) DeleteWhere(DB_TABLE_MEMBER_OF, {{DB_MEMBER_USER, id}});
  });
  return removed;
}

void AddRole(const std::string& id, const std::string& name) {
  InTransaction([&] { InsertRow(kRoleTable, {{1, id}, {2, name}}); });
}

// Does not check that the user, role or company exists; Dispatch does so before calling. An empty
// company stands for every company.
void AddMember(const std::string& user, const std::string& role, const std::string& company) {
  InTransaction([&] {
    InsertRow(DB_TABLE_MEMBER_OF,
              {{DB_MEMBER_USER, user}, {DB_MEMBER_ROLE, role}, {DB_MEMBER_COMPANY, company}});
  });
}

u32 RemoveMember(const std::string& user, const std::string& role, const std::string& company) {
  u32 removed = 0;
  InTransaction([&] {
    removed =
        DeleteWhere(DB_TABLE_MEMBER_OF,
                    {{DB_MEMBER_USER, user}, {DB_MEMBER_ROLE, role}, {DB_MEMBER_COMPANY, company}});
  });
  return removed;
}

}  // namespace dbtool
