// nc_perm.h: the user's rights on objects, the code of a missing right, and
// the guard on writes to the security tables, computed from the session's
// role list (nc_login.h).
//
// The record runtime asks for these through its services (db/db_services.h:
// DB_EffectivePermissions, DB_MissingRightError, DB_CheckSecurityWrite);
// NC_InstallLoginServices (nc_access.h) puts the functions below there. Nothing is cached
// here: each call walks the session's lists; the record runtime caches the
// results per table handle and per cache entry and forgets them when a login
// sends DB_MSG_RESET_PERMISSIONS.
#pragma once

#include "db/rec.h"
#include "db/txn.h"
#include "nc/nc_login.h"
#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

// Rights: read 1, insert 2, modify 4, delete 8, execute 16; the same rights
// granted only indirectly five bits higher.
constexpr u32 DB_PERM_READ = 1;
constexpr u32 DB_PERM_INSERT = 2;
constexpr u32 DB_PERM_MODIFY = 4;
constexpr u32 DB_PERM_DELETE = 8;
constexpr u32 DB_PERM_EXECUTE = 16;
constexpr u32 DB_PERM_ALL = 1023;

// A User record would give its user more than the current user holds (%13
// the user ID).
constexpr ErrorCode DB_ERR_USER_GRANTS = 0x1130518;
// A Windows login would give its account more than the current user holds.
// (0x1130519 is the table relation's code already.)
constexpr ErrorCode DB_ERR_WINLOGIN_GRANTS = 0x11306C1;
// %1 the object: it cannot be made the running object (property 0x1376 is
// not 1).
constexpr ErrorCode DB_ERR_NOT_RUNNABLE = 0x1130569;

// The deferred checks of the transaction end: the record runtime's flags.
inline u32& DB_SuperCheckMembers = DB_MemberOfChanged;
inline u32& DB_SuperCheckPermissions = DB_PermissionChanged;

// The current user's rights on the object (type, id) in the company (null:
// only role entries for every company count). 1023 without user rights
// (apply 0), without an open database and when no security applies; a
// missing session is logged in first without credentials (0 when that
// fails); 0 without a role list. The flag and the mode change nothing.
u32 NC_EffectivePermissions(i32 type, i32 id, const char* company, u32 flag, u32 apply, u32 mode);
// The rule NC_EffectivePermissions applies to the session's role list, on
// any role list: the OR over the role entries that apply (null company, or
// the given company byte for byte) of their entries of the type with the id
// or id 0. A server computes its users' rights with it.
u32 NC_RoleListPermissions(const NcRoleEntry* roles, i32 type, i32 id, const char* company);
// The rights on a table's records as the remote table class grants them:
// execute (and indirect execute) from the table object (type 1), every other
// right from the table data object (type 0).
u32 NC_TableRights(u32 tableObject, u32 tableData);

// The code of the first missing right of `required` in the order read,
// insert, delete, modify, execute (selector 0: the table codes, any other:
// the object codes), 0 when every required bit is granted. A right counts as
// missing when its required bits exceed its granted bits as numbers; a
// required bit that is not granted always gives a code, also when the
// granted bits of its right compare higher (a direct right required where
// only the indirect one is held).
ErrorCode NC_MissingRightError(i32 selector, u32 required, u32 granted);

// The guard on a write of a security table (2000000002/3/5/53/54) after the
// write: old is the record replaced or deleted (null for an insert), now the
// record written (null for a delete). Raises when the write would grant more
// than the current user holds; notes the deferred super-user checks.
void NC_CheckSecurityWrite(Rec* rec, RecBuf* old, RecBuf* now);

// A single permission list: the OR of the masks of entries of the type with
// that id or id 0; and the masks of entries of exactly that type and id
// cleared.
u32 DB_PermListMask(const NcPermEntry* list, i32 type, i32 id);
void DB_PermListClear(NcPermEntry* list, i32 type, i32 id);

// Makes the object of type 5 `id` the running object: its definition is
// loaded through the object cache (the user must be allowed to run or read
// it), its property 0x1376 must be 1 (else DB_ERR_NOT_RUNNABLE), and a
// process-wide holder keeps it, replacing a former one. The holder answers
// DB_MSG_GET_PROPS with the definition's property list.
void DB_SetRunningObject(i32 id);
// The holder block (null before the first DB_SetRunningObject).
void* NC_RunningObjectHolder();

}  // namespace rt
