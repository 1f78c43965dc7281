// server_users.cpp: the User table check of the server (server_users.h).
#include "engine/server/server_users.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "db/db_err.h"
#include "db/db_services.h"
#include "db/field.h"
#include "db/flt_use.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td.h"
#include "db/txn.h"
#include "nc/nc_access.h"
#include "nc/nc_database.h"
#include "nc/nc_login.h"
#include "nc/nc_perm.h"
#include "nc/nc_request.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "types/dt.h"

namespace server {

using namespace rt;

namespace {

u32 AllRights(i32, i32, const char*, u32, u32, u32) { return DB_RIGHTS_ALL; }
const char* NoCompany() { return ""; }

// The database's super-user role (a Code value), read by each computation
// of rights: the runtime's role lists ask the service for its text.
u8 g_superRole[NC_ROLE_SIZE];
const char* SuperRoleText() { return reinterpret_cast<const char*>(g_superRole + 1); }

// A user's role list (a runtime block under the default owner, freed with
// the object) and whether the user is a member of the super-user role.
class RoleRights final : public engine::UserRights {
 public:
  RoleRights(NcRoleEntry* roles, bool super, std::string storedId)
      : roles_(roles), super_(super), storedId_(std::move(storedId)) {}
  ~RoleRights() override {
    if (roles_ && MEM_RootsExist()) MEM_Free(roles_);
  }
  RoleRights(const RoleRights&) = delete;
  RoleRights& operator=(const RoleRights&) = delete;

  u32 tableRights(i32 id, std::string_view company) const override {
    return inCompanies(company, [&](const char* c) {
      return NC_TableRights(NC_RoleListPermissions(roles_, DB_OBJTYPE_TABLE, id, c),
                            NC_RoleListPermissions(roles_, DB_OBJTYPE_TABLEDATA, id, c));
    });
  }
  u32 objectRights(i32 type, i32 id, std::string_view company) const override {
    return inCompanies(company,
                       [&](const char* c) { return NC_RoleListPermissions(roles_, type, id, c); });
  }
  bool super() const override { return super_; }
  std::string_view storedUserId() const override { return storedId_; }

 private:
  // The rights in the company. A table kept for every company is used in
  // whichever company the client selects (the server does not know it), so
  // there it is every company the user holds a role for.
  template <class F>
  u32 inCompanies(std::string_view company, F rights) const {
    if (!company.empty()) return rights(std::string(company).c_str());
    u32 mask = rights(nullptr);
    for (u32 r = 0; r < NC_RoleCount(roles_); ++r)
      if (roles_[r].company) mask |= rights(roles_[r].company);
    return mask;
  }

  NcRoleEntry* roles_;
  bool super_;
  std::string storedId_;
};

}  // namespace

struct UserCheck::Impl {
  engine::Engine& engine;
  NcRequestBuffer buffer;
  u32 handle = 0;
  bool opened = false;

  explicit Impl(engine::Engine& e) : engine(e) {}

  static ErrorCode Exchange(void* context, u8* packet) {
    auto* m = static_cast<Impl*>(context);
    // The check only reads: nothing it sends waits for a writer.
    return m->engine.execute(m->handle, packet) == engine::ExecResult::Done ? 0
                                                                            : NC_ERR_NOT_CONNECTED;
  }

  // Runs work with the check's buffer as the process's one, in an entry
  // region that keeps the error text: 0 or the code raised.
  template <class F>
  ErrorCode run(F&& work) {
    NC_SetBuffer(&buffer);
    ErrorCode code = 0;
    TryContext entry;
    const int failed = EXC_Guarded(entry, [&] {
      if (EXC_Region(EXC_REPORT_KEEP, work)) {
        code = ERR_LastCode();
        if (MessageBlock* text = ERR_TakeText()) MEM_Free(text);
        if (!code) code = DB_ERR_LOGIN;
      }
    });
    NC_SetBuffer(nullptr);
    if (failed && !code) code = DB_ERR_LOGIN;
    return code;
  }

  Rec* openUsers() {
    Rec* users = nullptr;
    DB_RecOpen(&users, DB_TABLE_USER);
    DB_RecPermitAll(users);
    return users;
  }

  // A checked session's user: a password's user by its ID, an
  // operating-system login by its account's SIDs.
  struct Granted {
    std::string id;
    bool account = false;
    std::vector<AccountSid> sids;
  };
  // The checked sessions and their users; the security count seen last.
  std::map<u32, Granted> granted;
  u64 changesSeen = 0;
  // Whether the User table had no rows at the security count noUsersAt.
  u64 noUsersAt = ~u64{0};
  bool noUsersSeen = false;
  // The engine counts commits to the security tables only once it enforces
  // rights, from the first session given its rights on: before that, no
  // count proves anything unchanged.
  bool counting = false;

  std::shared_ptr<const engine::UserRights> rightsOf(const Granted& g) {
    freshObjects();
    return g.account ? rightsOfSids(g.sids) : rightsOf(g.id);
  }

  // The runtime caches the table objects the check opened, a table that had
  // no storage yet among them (WinLogin before its first row): after a
  // commit to the security tables or the Object table they are read again.
  u64 objectsOf = ~u64{0};
  void freshObjects() {
    if (objectsOf == engine.securityChanges()) return;
    objectsOf = engine.securityChanges();
    run([] { DB_ObjCachePurgeCaught(); });
  }

  static ErrorCode WalkSids(void* arg, void* context, NcSidCallback callback) {
    for (const AccountSid& sid : *static_cast<const std::vector<AccountSid>*>(arg))
      callback(context, static_cast<u32>(sid.bytes.size()),
               reinterpret_cast<const u8*>(sid.bytes.data()), sid.attributes);
    return 0;
  }

  // The rights of an account's SIDs, as its client's Windows logon computes
  // its roles; none when no SID has a Windows login or they cannot be read.
  std::shared_ptr<const engine::UserRights> rightsOfSids(const std::vector<AccountSid>& sids) {
    NcSidRoles found{};
    found.wantSuper = 1;
    ErrorCode status = 0;
    const ErrorCode rc = run([&] {
      NC_ReadSuperUserRole(g_superRole);
      status = NC_RoleListOfSids(WalkSids, const_cast<std::vector<AccountSid>*>(&sids), &found);
      if (status) return;
      if (found.sids) MEM_Free(found.sids);
      found.sids = nullptr;
      if (found.roles) MEM_SetOwner(found.roles, MEM_DefaultOwner);
    });
    if (rc || status) return std::make_shared<RoleRights>(nullptr, false, std::string());
    // No User record is the account's own.
    return std::make_shared<RoleRights>(found.roles, found.super != 0, std::string());
  }

  // The rights built for each user ID, shared by the user's sessions, for
  // as long as they provably stay what a new build would give: no commit
  // moved the security tables' count (User, Member Of, Permission, the
  // Windows logins, the Object table) and the super-user role (a database
  // property) reads as when they were built. Failures are not kept.
  std::map<std::string, std::shared_ptr<const engine::UserRights>> rightsKept;
  u64 rightsKeptAt = ~u64{0};
  std::string rightsKeptRole;
  static constexpr size_t kRightsKeptMax = 256;

  std::shared_ptr<const engine::UserRights> rightsOf(const std::string& id) {
    std::string role;
    if (run([&] { NC_ReadSuperUserRole(g_superRole); })) return build(id);
    role.assign(reinterpret_cast<const char*>(g_superRole), sizeof g_superRole);
    if (!counting || rightsKeptAt != engine.securityChanges() || role != rightsKeptRole ||
        rightsKept.size() >= kRightsKeptMax) {
      rightsKept.clear();
      rightsKeptAt = engine.securityChanges();
      rightsKeptRole = role;
    }
    if (auto it = rightsKept.find(id); it != rightsKept.end()) return it->second;
    bool built = false;
    auto rights = build(id, &built);
    if (built) rightsKept.emplace(id, rights);
    return rights;
  }

  // The rights of the user as the security tables give them now; null (no
  // right at all) when they cannot be read. `built`: they could.
  std::shared_ptr<const engine::UserRights> build(const std::string& id, bool* built = nullptr) {
    NcRoleEntry* roles = nullptr;
    bool super = false;
    std::string storedId;
    const ErrorCode rc = run([&] {
      NC_ReadSuperUserRole(g_superRole);
      Rec* users = openUsers();
      const FieldDesc* idField = DB_RecField(users, DB_USER_ID);
      const TypeCode type = idField->type;
      u8 user[NC_USER_ID_MAX] = {};
      std::memcpy(user, id.data(), std::min<size_t>(id.size(), sizeof user - 1));
      // The user ID as the engine finds it in the stored record.
      RecBuf* row = DB_RecBufAlloc(users);
      DB_RecInit(users, row, 0);
      const size_t room = std::min<size_t>(DB_FieldSize(idField), sizeof user);
      std::memcpy(DB_RecBufData(row) + idField->offset, user, room);
      DB_RecBufData(row)[idField->offset + room - 1] = 0;
      DB_TDConvertRecord(users->td, DB_RecBufData(row), 1, 1);
      storedId.assign(reinterpret_cast<const char*>(DB_RecBufData(row) + idField->offset), room);
      DB_RecBufFree(row);
      DB_RecClose(users);
      roles = DB_RoleListOfUser(type, user);
      if (roles) MEM_SetOwner(roles, MEM_DefaultOwner);
      // An empty Member Of makes everyone a member of the super-user role.
      Rec* members = NC_OpenPermitted(DB_TABLE_MEMBER_OF);
      super = DB_RecIsEmpty(members) != 0;
      if (!super) {
        DB_FltSetRangeTyped(members, DB_MEMBER_USER, type, user, nullptr);
        DB_FltSetRangeTyped(members, DB_MEMBER_ROLE, DB_RecField(members, DB_MEMBER_ROLE)->type,
                            g_superRole, nullptr);
        super = DB_RecIsEmpty(members) == 0;
      }
      DB_RecClose(members);
    });
    if (rc) {
      if (roles) MEM_Free(roles);
      return std::make_shared<RoleRights>(nullptr, false, std::string());
    }
    if (built) *built = true;
    return std::make_shared<RoleRights>(roles, super, std::move(storedId));
  }

  // Keeps the session's user and gives the session its rights.
  void keep(u32 handle, Granted g) {
    if (granted.empty()) changesSeen = engine.securityChanges();
    userFields();
    engine.setRights(handle, rightsOf(g));
    counting = true;
    granted[handle] = std::move(g);
  }

  // Where the User table keeps the user ID and the password, read again
  // only after a commit to the security tables or the Object table (which
  // holds the User table's definition).
  u64 fieldsAt = ~u64{0};
  void userFields() {
    if (counting && fieldsAt == engine.securityChanges()) return;
    fieldsAt = engine.securityChanges();
    engine::UserTableFields f;
    run([&] {
      Rec* users = openUsers();
      const FieldDesc* id = DB_RecField(users, DB_USER_ID);
      const FieldDesc* pw = DB_RecField(users, DB_USER_PASSWORD);
      f.idOffset = id->offset;
      f.idSize = static_cast<u32>(DB_FieldSize(id));
      f.passwordOffset = pw->offset;
      f.passwordSize = static_cast<u32>(DB_FieldSize(pw));
      DB_RecClose(users);
    });
    engine.setUserTableFields(f);
  }
};

UserCheck::UserCheck(engine::Engine& engine) : impl_(std::make_unique<Impl>(engine)) {}

UserCheck::~UserCheck() {
  if (impl_->opened) impl_->engine.closeSession(impl_->handle);
  if (impl_->buffer.buffer) NC_FreeBuffer(impl_->buffer);
}

bool UserCheck::open(std::string& error) {
  Impl& m = *impl_;
  if (NC_InitBuffer(m.buffer)) {
    error = "no memory for the user check";
    return false;
  }
  if (m.engine.openSession(NC_CLIENT_KIND, "", m.handle)) {
    error = "the engine gives the user check no session";
    return false;
  }
  m.opened = true;
  m.engine.setInternal(m.handle);
  m.buffer.exchange = &Impl::Exchange;
  m.buffer.exchangeContext = &m;
  RT_StoreLE32(m.buffer.buffer + NC_HDR_SESSION, m.handle);
  m.buffer.connected = 1;
  m.buffer.databaseOpen = 1;
  // The record runtime reads the tables through the remote table class;
  // the check reads as the database's own, with every right.
  DbServices s = DB_Services();
  s.currentCompany = NoCompany;
  s.effectivePermissions = AllRights;
  s.superUserRole = SuperRoleText;
  DB_InstallServices(s);
  NC_InstallDbServices(NC_DB_SERVICES_REMOTE);
  return true;
}

bool UserCheck::noUsers(bool& none, std::string& error) {
  // Whether the User table has rows changes only with a commit that moves
  // the security tables' count (it writes the User table, or the Object
  // table that defines it), once the engine counts them.
  Impl& m = *impl_;
  if (m.counting && m.noUsersAt == m.engine.securityChanges()) {
    none = m.noUsersSeen;
    return true;
  }
  u32 count = 0;
  const ErrorCode rc = impl_->run([&] {
    Rec* users = impl_->openUsers();
    count = DB_RecCount(users);
    DB_RecClose(users);
  });
  // A database made without the system tables has no User table: no users.
  if (rc && rc != DB_ERR_NOT_FOUND_REC) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", rc);
    error = std::string("the User table cannot be read (") + hex + ")";
    return false;
  }
  none = rc == DB_ERR_NOT_FOUND_REC || count == 0;
  m.noUsersSeen = none;
  m.noUsersAt = m.counting ? m.engine.securityChanges() : ~u64{0};
  return true;
}

ErrorCode UserCheck::check(const std::string& user, const std::string& password, std::string& id) {
  id.clear();
  return impl_->run([&] {
    // Blocks made here go with the region when it unwinds; the entered
    // password is wiped before anything raises.
    Rec* users = impl_->openUsers();
    RecBuf* entered = DB_RecBufAlloc(users);
    DB_RecInit(users, entered, 0);
    // Texts longer than their fields are no user's: a cut password could
    // match a shorter one.
    const FieldDesc* idField = DB_RecField(users, DB_USER_ID);
    const FieldDesc* pwField = DB_RecField(users, DB_USER_PASSWORD);
    const bool fits = DB_RecSetField(users, entered, idField, TYP_TEXT, user.c_str(),
                                     static_cast<i32>(user.size() + 1), 1) &&
                      DB_RecSetField(users, entered, pwField, TYP_TEXT, password.c_str(),
                                     static_cast<i32>(password.size() + 1), 1);
    // The runtime's digest of the entered password and the comparison with
    // the stored form: a wrong password and an unknown user fail alike.
    ErrorCode verified = DB_ERR_LOGIN;
    if (fits) {
      verified = 0;
      if (EXC_Region(EXC_REPORT_KEEP, [&] { DB_VerifyUserPassword(users, entered); })) {
        verified = ERR_LastCode();
        if (MessageBlock* text = ERR_TakeText()) MEM_Free(text);
        if (!verified) verified = DB_ERR_LOGIN;
      }
    }
    OPENSSL_cleanse(DB_RecBufData(entered) + pwField->offset,
                    static_cast<size_t>(DB_FieldSize(pwField)));
    if (verified) ERR_Raise(verified);
    RecBuf* stored = DB_RecGet(users, entered, 0);
    const u32 expires = static_cast<u32>(NC_FieldInt(users, stored, DB_USER_EXPIRES));
    const u8* code = DB_RecBufData(stored) + idField->offset;
    const size_t room = std::min<size_t>(DB_FieldSize(idField), NC_USER_ID_SIZE - 1);
    id.assign(reinterpret_cast<const char*>(code),
              strnlen(reinterpret_cast<const char*>(code), room));
    DB_RecBufFree(stored);
    DB_RecBufFree(entered);
    DB_RecClose(users);
    if (expires && expires < static_cast<u32>(DT_WorkDate())) ERR_Raise(DB_ERR_LOGIN_EXPIRED);
  });
}

ErrorCode UserCheck::accountId(const std::string& account, std::string& id) {
  id.clear();
  return impl_->run([&] { id = NC_AccountUserId(account.c_str()); });
}

void UserCheck::grant(u32 handle, const std::string& id) { impl_->keep(handle, {id, false, {}}); }

void UserCheck::grantAccount(u32 handle, const std::string& id, std::vector<AccountSid> sids) {
  impl_->keep(handle, {id, true, std::move(sids)});
}

void UserCheck::forget(u32 handle) { impl_->granted.erase(handle); }

void UserCheck::refresh() {
  Impl& m = *impl_;
  if (m.engine.securityChanges() == m.changesSeen) return;
  m.changesSeen = m.engine.securityChanges();
  if (m.granted.empty()) return;
  m.userFields();
  for (const auto& [handle, g] : m.granted) m.engine.setRights(handle, m.rightsOf(g));
}

// ---- failed logins ------------------------------------------------------------

unsigned LoginThrottle::current(std::map<std::string, Count>& table, const std::string& key,
                                Clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end()) return 0;
  if (now - it->second.last >= rules_.forget) {
    table.erase(it);
    return 0;
  }
  return it->second.n;
}

unsigned LoginThrottle::failures(const std::string& address, const std::string& user,
                                 Clock::time_point now) {
  return std::max(current(byAddress_, address, now), current(byUser_, user, now));
}

bool LoginThrottle::limited(const std::string& address, const std::string& user,
                            Clock::time_point now) {
  return failures(address, user, now) >= rules_.limit;
}

LoginThrottle::Clock::duration LoginThrottle::failed(const std::string& address,
                                                     const std::string& user,
                                                     Clock::time_point now) {
  const unsigned n = failures(address, user, now) + 1;
  // A table that outsiders fill is kept small: the oldest entries go first.
  for (auto* table : {&byAddress_, &byUser_}) {
    if (table->size() >= 4096) {
      auto oldest = table->begin();
      for (auto it = table->begin(); it != table->end(); ++it)
        if (it->second.last < oldest->second.last) oldest = it;
      table->erase(oldest);
    }
  }
  byAddress_[address] = {n, now};
  byUser_[user] = {n, now};
  return std::min<Clock::duration>(rules_.step * n, rules_.most);
}

void LoginThrottle::succeeded(const std::string& address, const std::string& user) {
  byAddress_.erase(address);
  byUser_.erase(user);
}

}  // namespace server
