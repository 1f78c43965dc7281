// db_services.h: the services that the server access installs into the
// record runtime, in one table.
//
// The record runtime cannot call up into the server access (the build links
// upward only), yet opening a table needs the current company, permission
// completion needs the user's role rights, and the opener chain ends in the
// remote table class. Everything the record runtime takes from above goes
// through this table (the pattern of docs/services.md). Every entry is
// optional: a null entry installs the default named below, and the defaults
// are the safe ones of a runtime without a server: no company, no rights,
// no database.
//
// Tests replace a service by copying the installed table, changing an entry,
// installing the copy and putting the saved table back afterwards.
#pragma once

#include "db/rec.h"
#include "db/td.h"
#include "rt/rt_base.h"
#include "types/dt.h"

namespace rt {

// The current company's name (at most 30 characters); "" before a company
// is opened or without a user session. Default: "".
using DbCurrentCompanyFn = const char* (*)();
// 0 when the name is blank or the Company table holds it; a missing company
// returns DB_ERR_NOT_FOUND with catchNotFound, else raises it; with lock the
// Company table is locked first. Default: blank names are 0, every other
// company is missing (no Company table without a database).
using DbCheckCompanyFn = ErrorCode (*)(const char* company, u32 catchNotFound, u32 lock);
// The current user's rights on the object (object type, id) in the company
// (null: none given). The record runtime passes flag 0, useUserRights 1 and
// mode 1. Default: 0 (no rights).
using DbEffectivePermissionsFn = u32 (*)(i32 type, i32 id, const char* company, u32 flag,
                                         u32 useUserRights, u32 mode);
// 0 when no required right is missing, else the code of the first missing
// right in the order read, insert, delete, modify, execute; selector 0 gives
// the table codes, any other the object codes. Default: that rule
// (DB_MissingRightErrorRule), which needs nothing of the server.
using DbMissingRightErrorFn = ErrorCode (*)(i32 selector, u32 required, u32 granted);

// Today's date (INIT's date of a user table). Default: DT_WorkDate, the
// runtime's clock.
using DbTodayFn = DateValue (*)();
// 1 with the value in *out when the open database has the property, else 0.
// Default: no property.
using DbPropertyFn = u32 (*)(u32 property, i32* out);

// Write transactions at the database (txn.h). None of them may raise where
// it is called on a rollback.
// BEGIN of an outermost frame: the request header's last context word is
// cleared. Default: nothing.
using DbTxnBeginFn = void (*)();
// The first phase of a rollback: every queued request is discarded unsent.
// Never raises. Default: nothing (no request queue).
using DbTxnDiscardFn = void (*)();
// The end request {0x0E, commit}. `locked` is 1 when tables were locked in
// the transaction; the server access sends the request then, or when tables
// locked in it have left the object cache since, and forgets those. With
// commit a failure raises; without commit it is returned, never raised.
// Default: 0, nothing to send.
using DbTxnEndRequestFn = ErrorCode (*)(u32 commit, u32 locked);
// The open database's super-user role ID (a Code, as text); raises
// DB_ERR_NO_DATABASE when no database is open. Default: raises.
using DbSuperUserRoleFn = const char* (*)();

// The check after a write on a special security table (td.h, specialSystem):
// the Rec, the old record (null for an insert), the new one (null for a
// delete). Raises what the write may not do. It also notes the deferred
// checks of the transaction end (DB_MemberOfChanged, DB_PermissionChanged).
// Default: notes those for tables 2000000003 and 2000000005 and checks
// nothing else.
using DbCheckSecurityWriteFn = void (*)(Rec* rec, RecBuf* old, RecBuf* now);
// Before a row of the users table (2000000002) moves to a new user ID (the
// RENAME of rec_trigger.h): the password rule for renamed users, given the
// stored row and the new one. Default: nothing; a stored password then stays
// the digest made with the old ID, which no longer matches, so the renamed
// user cannot log in with it (nothing is let in).
using DbRehashRenamedUserFn = void (*)(Rec* rec, RecBuf* old, RecBuf* now);
// The password rule of a user row that VALIDATE puts into its stored form.
// Default: nothing.
using DbHashUserPasswordFn = void (*)(const TD* td, RecBuf* buf);

struct DbServices {
  DbCurrentCompanyFn currentCompany;
  DbCheckCompanyFn checkCompany;
  DbEffectivePermissionsFn effectivePermissions;
  DbMissingRightErrorFn missingRightError;
  // The last opener of the opener chain (the remote table class). Default:
  // raises DB_ERR_NO_DATABASE (0x1130416): no database is open.
  TableOpener remoteTableOpener;
  DbTodayFn today;
  DbPropertyFn databaseProperty;
  DbTxnBeginFn txnBegin;
  DbTxnDiscardFn txnDiscard;
  DbTxnEndRequestFn txnEndRequest;
  DbSuperUserRoleFn superUserRole;
  DbCheckSecurityWriteFn checkSecurityWrite;
  DbRehashRenamedUserFn rehashRenamedUser;
  DbHashUserPasswordFn hashUserPassword;
};

// The table of the record runtime on its own (the defaults above).
const DbServices& DB_CoreServices();
// Installs a copy of `services`, null entries replaced by the defaults.
void DB_InstallServices(const DbServices& services);
// The installed table (DB_CoreServices() until something is installed).
const DbServices& DB_Services();

// The calls through the table.
const char* DB_CurrentCompany();
ErrorCode DB_CheckCompany(const char* company, u32 catchNotFound, u32 lock);
u32 DB_EffectivePermissions(i32 type, i32 id, const char* company, u32 flag, u32 useUserRights,
                            u32 mode);
ErrorCode DB_MissingRightError(i32 selector, u32 required, u32 granted);
ErrorCode DB_RemoteTableOpener(TableObj** out, ObjRec* key);
void DB_TxnBeginRequest();
void DB_TxnDiscardRequests();
ErrorCode DB_TxnEndRequest(u32 commit, u32 locked);
const char* DB_SuperUserRole();
void DB_CheckSecurityWrite(Rec* rec, RecBuf* old, RecBuf* now);
void DB_RehashRenamedUser(Rec* rec, RecBuf* old, RecBuf* now);
void DB_UserPasswordRule(const TD* td, RecBuf* buf);

// The rule of the missing right, for the server access's own use as well.
ErrorCode DB_MissingRightErrorRule(i32 selector, u32 required, u32 granted);

// Codes of missing rights: table data (selector 0) and other objects.
constexpr ErrorCode DB_ERR_NO_READ = 0x1130463;
constexpr ErrorCode DB_ERR_NO_INSERT = 0x113050F;
constexpr ErrorCode DB_ERR_NO_DELETE = 0x1130510;
constexpr ErrorCode DB_ERR_NO_MODIFY = 0x1130511;
constexpr ErrorCode DB_ERR_NO_EXECUTE = 0x1130512;
constexpr ErrorCode DB_ERR_NO_OBJECT_READ = 0x1130513;  // ... 0x1130517 execute

}  // namespace rt
