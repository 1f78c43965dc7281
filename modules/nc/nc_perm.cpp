// nc_perm.cpp: effective permissions from the session's role list, the
// missing-right code, the security-table guard, the running object and the
// installation into the record runtime's services.
#include "nc/nc_perm.h"

#include <cstring>
#include <string>

#include "db/db_err.h"
#include "db/db_services.h"
#include "db/field.h"
#include "db/flt_use.h"
#include "db/obj_load.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "nc/nc_company.h"
#include "nc/nc_login.h"
#include "nc/nc_remote.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "types/cht.h"

namespace rt {

namespace {

// Works out what a session may do with an object, guards writes to the security tables and keeps
// the running object. Rights are bit masks joined over the session's roles, each role counting
// only in its own company or, without one, in every company. The write guard picks a check by
// table id, and each check measures the rights a row would give or take against those of the
// current user. A refusal is raised as an error, not returned. The running object sits in one
// global block that owns a cache reference.
constexpr TypeCode kPropRunnable = 0x1376;
constexpr i32 kObjTypeRunnable = 5;

// Rights in the order they are reported, each with its indirect bit.
constexpr u32 kRightBits[] = {0x21, 0x42, 0x108, 0x84, 0x210};
// Runs parallel to kRightBits: the same index must mean the same right in both, with delete ahead
// of modify.
constexpr ErrorCode kTableCodes[] = {DB_ERR_NO_READ, DB_ERR_NO_INSERT, DB_ERR_NO_DELETE,
                                     DB_ERR_NO_MODIFY, DB_ERR_NO_EXECUTE};

struct RunningHolder {
  ObjCacheEntry* entry;  // one reference held
};
// Null until the first DB_SetRunningObject, and again once the block is destroyed.
RunningHolder* g_holder = nullptr;

TypeCode typeOf(Rec* rec, u32 field) { return DB_RecField(rec, field)->type; }

// The result points into `company`, so the string must outlive its use; callers keep it in a named
// local.
const char* companyOrNull(const std::string& company) {
  return company.empty() ? nullptr : company.c_str();
}

// ---- the checks -------------------------------------------------------------------------

// Every permission of the role (a value of the field's type) must pass the
// object check in the company.
void checkRole(TypeCode type, const u8* role, const char* company) {
  NcPermEntry* perms = DB_RolePermissions(type, role, 1);
  for (u32 i = 0; i < NC_PermCount(perms); ++i) {
    const NcPermEntry e = perms[i];
    // Cleared entries stay in a list with mask 0 and ask for nothing.
    if (!e.mask) continue;
    DB_ObjCheckAccessCompany(e.type, e.id, company, e.mask, 1);
  }
  if (perms) MEM_Free(perms);
}

// The current user must hold every permission of every role of the list.
bool holdsAll(const NcRoleEntry* roles) {
  for (u32 r = 0; r < NC_RoleCount(roles); ++r) {
    const NcPermEntry* perms = roles[r].permissions;
    for (u32 i = 0; i < NC_PermCount(perms); ++i) {
      const u32 held =
          DB_EffectivePermissions(perms[i].type, perms[i].id, roles[r].company, 0, 1, 1);
      // Holding part of a mask is not enough: 0x20 held against 0x21 asked fails. A list without
      // roles passes.
      if ((held & perms[i].mask) != perms[i].mask) return false;
    }
  }
  return true;
}

bool samePrimaryKey(Rec* rec, RecBuf* a, RecBuf* b) {
  u32 count = 0;
  const u32* fields = DB_TDKeyFieldList(rec->td, 0, &count);
  for (u32 i = 0; i < count; ++i)
    if (DB_RecCompareField(rec, DB_RecField(rec, fields[i]), a, b) != 0) return false;
  return true;
}

bool isSuperUserRole(Rec* rec, RecBuf* row) {
  const char* super = DB_SuperUserRole();
  const char* text = reinterpret_cast<const char*>(NC_FieldBytes(rec, row, DB_PERM_ROLE) + 1);
  // The first byte of the field is a prefix, and the text may fill the rest without a terminator,
  // hence the bounded length below. Only the configured name is upper-cased; the stored text is
  // compared as it stands.
  const size_t room = static_cast<size_t>(DB_FieldSize(DB_RecField(rec, DB_PERM_ROLE))) - 1;
  const size_t n = std::strlen(super);
  if (strnlen(text, room) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (CHT_Upper(static_cast<u8>(super[i])) != static_cast<u8>(text[i])) return false;
  return true;
}

void checkUser(Rec* rec, RecBuf* now) {
  NcRoleEntry* roles =
      DB_RoleListOfUser(typeOf(rec, DB_USER_ID), NC_FieldBytes(rec, now, DB_USER_ID));
  const bool ok = holdsAll(roles);
  // Freed before the outcome is examined, so the raise below leaves no list behind.
  if (roles) MEM_Free(roles);
  if (ok) return;
  const std::string user =
      reinterpret_cast<const char*>(NC_FieldBytes(rec, now, DB_USER_ID) + 1);  // past the prefix
  DB_Raise(DB_ERR_USER_GRANTS, {ArgText(DB_ARG_TEXT4, user.c_str())});
}

void checkMemberOf(Rec* rec, RecBuf* old, RecBuf* now) {
  if (old && now) {
    DB_MemberOfChanged = 1;
    return;
  }
  // An insert is judged by its new row, a delete by the old one, so taking a role away needs the
  // same rights as giving it.
  RecBuf* row = now ? now : old;
  const std::string company = NC_FieldText(rec, row, DB_MEMBER_COMPANY);
  checkRole(typeOf(rec, DB_MEMBER_ROLE), NC_FieldBytes(rec, row, DB_MEMBER_ROLE),
            companyOrNull(company));
  DB_MemberOfChanged = 1;
}

void checkPermission(Rec* rec, RecBuf* old, RecBuf* now) {
  // A changed key means another permission, so the write is checked as an insert plus a delete.
  // Each inner call has one null row and cannot come back here.
  if (old && now && !samePrimaryKey(rec, old, now)) {
    checkPermission(rec, nullptr, now);
    checkPermission(rec, old, nullptr);
    return;
  }
  // The XOR keeps the rights added or removed: 0x21 changed to 0x63 leaves 0x42 to check. A
  // missing row counts as 0, so inserts and deletes check the full mask.
  const u32 changed = (now ? DB_PermissionMaskOfRecord(rec, now) : 0) ^
                      (old ? DB_PermissionMaskOfRecord(rec, old) : 0);
  if (!changed) return;
  // When both rows exist their keys are equal here.
  RecBuf* row = old ? old : now;
  const u8* role = NC_FieldBytes(rec, row, DB_PERM_ROLE);
  if (isSuperUserRole(rec, row)) DB_PermissionChanged = 1;
  const i32 type = NC_FieldInt(rec, row, DB_PERM_OBJECT_TYPE);
  const i32 id = NC_FieldInt(rec, row, DB_PERM_OBJECT_ID);

  // The changed rights are checked in the company of each member row that carries this role.
  Rec* members = NC_OpenPermitted(DB_TABLE_MEMBER_OF);
  DB_FltSetRangeTyped(members, DB_MEMBER_ROLE, typeOf(rec, DB_PERM_ROLE), role, nullptr);
  RecBuf* m = DB_RecBufAlloc(members);
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(members, m, "-")) {
    do {
      const std::string company = NC_FieldText(members, m, DB_MEMBER_COMPANY);
      DB_ObjCheckAccessCompany(type, id, companyOrNull(company), changed, 1);
      // A member for every company has been checked against every company.
      if (company.empty()) break;
    } while (DB_RecNext(members, m, 1));
  }
  DB_RecBufFree(m);
  DB_RecClose(members);
}

void checkWinAccess(Rec* rec, RecBuf* old, RecBuf* now) {
  // Only inserts and deletes go on, so exactly one of the two rows is set below.
  if (old && now) return;
  RecBuf* row = now ? now : old;
  const std::string company = NC_FieldText(rec, row, DB_WINACCESS_COMPANY);
  checkRole(typeOf(rec, DB_WINACCESS_ROLE), NC_FieldBytes(rec, row, DB_WINACCESS_ROLE),
            companyOrNull(company));
}

void checkWinLogin(Rec* rec, RecBuf* now) {
  const std::string sid = NC_FieldText(rec, now, DB_WINLOGIN_SID);
  Rec* access = NC_OpenPermitted(DB_TABLE_WINACCESS);
  NcRoleEntry* roles = nullptr;
  DB_RoleListOfSid(sid.c_str(), access, &roles);
  DB_RecClose(access);
  // The role list is separate from the closed table handle and is freed on both outcomes.
  const bool ok = holdsAll(roles);
  if (roles) MEM_Free(roles);
  if (!ok) DB_RaiseCode(DB_ERR_WINLOGIN_GRANTS);
}

// ---- the running object -----------------------------------------------------------------

void* loadDefinition(ObjRec* key, void* block) { return DB_ObjNewDefinition(block, key); }

uptr holderHandler(void* block, u32 msg, u32 flags, uptr arg) {
  auto* h = static_cast<RunningHolder*>(block);
  // Only messages sent to the block itself are handled; a property request without a loaded
  // definition goes on to the default handler.
  if (flags & MEM_SEND_SELF) {
    if (msg == DB_MSG_GET_PROPS && h->entry && h->entry->Data) {
      u32 length = 0;
      const u8* props = DB_ObjDefinitionProps(static_cast<ObjDefinition*>(h->entry->Data), &length);
      if (props) return reinterpret_cast<uptr>(props);
    }
    if (msg == MEM_MSG_DESTROY) {
      // Gives back the holder's reference and clears the global pointer, so the next
      // DB_SetRunningObject allocates a new block.
      if (h->entry) DB_ObjRelease(h->entry);
      h->entry = nullptr;
      if (g_holder == h) g_holder = nullptr;
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

}  // namespace

u32 NC_EffectivePermissions(i32 type, i32 id, const char* company, u32, u32 apply, u32) {
  if (!apply || !NC_DatabaseIsOpen()) return DB_PERM_ALL;
  // Without a session a login is tried first; if it fails, or still leaves no session, no rights
  // are granted.
  if (!NC_Session() && DB_NewSessionLogin(nullptr)) return 0;
  const UserSession* s = NC_Session();
  if (!s) return 0;
  if (s->noUsers) return DB_PERM_ALL;
  return NC_RoleListPermissions(s->roles, type, id, company);
}

u32 NC_RoleListPermissions(const NcRoleEntry* roles, i32 type, i32 id, const char* company) {
  u32 mask = 0;
  for (u32 r = NC_RoleCount(roles); r-- > 0;) {
    const NcRoleEntry& e = roles[r];
    // A role with a company is skipped when the caller names none. With 0x21 for every company and
    // 0x42 for company A, a query for A gives 0x63, while B or null gives 0x21.
    if (e.company && !(company && std::strncmp(company, e.company, NC_COMPANY_MAX + 1) == 0))
      continue;
    mask |= DB_PermListMask(e.permissions, type, id);
  }
  return mask;
}

u32 NC_TableRights(u32 tableObject, u32 tableData) {
  // Execute comes from the table object alone, all other rights from the table data.
  return (tableObject & DB_RIGHTS_EXECUTE) | (tableData & ~DB_RIGHTS_EXECUTE);
}

ErrorCode NC_MissingRightError(i32 selector, u32 required, u32 granted) {
  // The rule's own code takes precedence; the search below runs only when it returns 0.
  if (const ErrorCode code = DB_MissingRightErrorRule(selector, required, granted)) return code;
  const u32 missing = required & ~granted & DB_PERM_ALL;
  // The first right with a missing bit decides: required 0x63 against granted 0x21 lacks 0x42 and
  // reports insert. Other selectors add the index to a base code, so those codes must be
  // consecutive in this order.
  for (u32 i = 0; i < 5; ++i)
    if (missing & kRightBits[i]) return selector == 0 ? kTableCodes[i] : DB_ERR_NO_OBJECT_READ + i;
  return 0;
}

// A null `old` means an insert, a null `now` a delete. User and login rows are checked only when a
// new row exists, and returning normally means the write may go on.
void NC_CheckSecurityWrite(Rec* rec, RecBuf* old, RecBuf* now) {
  switch (rec->td->obj.id) {
    case DB_TABLE_USER:
      if (now) checkUser(rec, now);
      break;
    case DB_TABLE_MEMBER_OF:
      checkMemberOf(rec, old, now);
      break;
    case DB_TABLE_PERMISSION:
      checkPermission(rec, old, now);
      break;
    case DB_TABLE_WINACCESS:
      checkWinAccess(rec, old, now);
      break;
    case DB_TABLE_WINLOGIN:
      if (now) checkWinLogin(rec, now);
      break;
    default:
      break;
  }
}

u32 DB_PermListMask(const NcPermEntry* list, i32 type, i32 id) {
  u32 mask = 0;
  // Id 0 in an entry covers every object of its type: with 0x21 for id 0 and 0x42 for id 50,
  // object 50 gets 0x63 and object 51 gets 0x21.
  for (u32 i = NC_PermCount(list); i-- > 0;)
    if (list[i].type == type && (list[i].id == id || list[i].id == 0)) mask |= list[i].mask;
  return mask;
}

// Clears exact matches only, so an entry with id 0 still grants its rights. The entries stay in
// place and the list keeps its length.
void DB_PermListClear(NcPermEntry* list, i32 type, i32 id) {
  for (u32 i = 0; i < NC_PermCount(list); ++i)
    if (list[i].type == type && list[i].id == id) list[i].mask = 0;
}

void DB_SetRunningObject(i32 id) {
  ObjCacheEntry* entry = nullptr;
  // The reference gained here ends up in the holder or is released on the not-runnable path.
  DB_ObjGet(kObjTypeRunnable, id, DB_OBJ_NO_READ_CHECK, &entry, loadDefinition);
  // Running it or reading it lets the user make it the running object.
  const u32 held = DB_ObjectPermissions(&entry->obj, 0);
  if ((held & DB_RIGHTS_EXECUTE) != DB_RIGHTS_EXECUTE && (held & DB_RIGHTS_READ) != DB_RIGHTS_READ)
    DB_ObjCheckAccess(entry, DB_RIGHTS_EXECUTE);
  u32 length = 0;
  const u8* props = DB_ObjDefinitionProps(static_cast<ObjDefinition*>(entry->Data), &length);
  i32 runnable = 0;
  // Missing properties, a missing tag and any value but 1 all refuse the object.
  if (!props || !TAG_Get(&runnable, sizeof runnable, props, kPropRunnable) || runnable != 1) {
    // Copied because the error text still needs the key after the entry is released.
    ObjRec key = entry->obj;
    DB_ObjRelease(entry);
    DB_Raise(DB_ERR_NOT_RUNNABLE, {DB_ArgObjRec(DB_ARG_TABLE, &key)});
  }
  if (!g_holder) {
    g_holder = static_cast<RunningHolder*>(MEM_AllocZero(sizeof(RunningHolder)));
    MEM_SetHandler(g_holder, holderHandler);
    MEM_AttachGlobal(g_holder);
  }
  // The old reference goes only after the new object has passed its checks, so a refused one
  // leaves the current object in place. Setting the same object again works because the new
  // reference is already held.
  if (g_holder->entry) DB_ObjRelease(g_holder->entry);
  g_holder->entry = entry;
}

// Null while no running object has been set. The block stays owned by this code, so callers must
// not free it.
void* NC_RunningObjectHolder() { return g_holder; }

}  // namespace rt
