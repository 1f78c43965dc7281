// db_services.cpp: the record runtime's table of services from above and its
// safe defaults.
#include "db/db_services.h"

#include "db/db_err.h"
#include "db/objcache.h"
#include "db/txn.h"
#include "rt/rt_services.h"

namespace rt {

namespace {

// Keeps one table of function pointers through which the record runtime calls upward, together
// with the defaults for a runtime that has nothing installed. The DB_* calls at the end forward
// straight to the current table and do not test an entry for null. That holds because the table
// starts as a copy of kCore, which sets every entry, and is replaced only by DB_InstallServices,
// which fills null entries first.
const char* noCompany() { return ""; }

// A null company counts as blank and gives 0. For a named one, catchNotFound decides whether the
// same code is returned or raised.
ErrorCode noCompanyTable(const char* company, u32 catchNotFound, u32) {
  if (!company || !*company) return 0;
  if (catchNotFound) return DB_ERR_NOT_FOUND;
  DB_RaiseCode(DB_ERR_NOT_FOUND);
}

u32 noRights(i32, i32, const char*, u32, u32, u32) { return 0; }

ErrorCode noDatabase(TableObj**, ObjRec*) { DB_RaiseCode(DB_ERR_NO_DATABASE); }

DateValue workDate() { return DT_WorkDate(); }

// The value is cleared as well, so a caller that reads it without looking at the result gets 0.
u32 noDatabaseProperty(u32, i32* out) {
  *out = 0;
  return 0;
}

// Stands in for both txnBegin and txnDiscard; the second runs during a rollback, where nothing may
// raise.
void noRequest() {}

ErrorCode nothingToEnd(u32, u32) { return 0; }

const char* noSuperUserRole() { DB_RaiseCode(DB_ERR_NO_DATABASE); }

// The marks are only set here, not cleared, and the row contents play no part: a write on one of
// the two tables is enough.
void noteDeferredChecks(Rec* rec, RecBuf*, RecBuf*) {
  if (rec->td->obj.id == DB_TABLE_MEMBER_OF) DB_MemberOfChanged = 1;
  if (rec->td->obj.id == DB_TABLE_PERMISSION) DB_PermissionChanged = 1;
}

void keepPassword(Rec*, RecBuf*, RecBuf*) {}
void noPasswordRule(const TD*, RecBuf*) {}

constexpr DbServices kCore = {
    .currentCompany = noCompany,
    .checkCompany = noCompanyTable,
    .effectivePermissions = noRights,
    .missingRightError = DB_MissingRightErrorRule,
    .remoteTableOpener = noDatabase,
    .today = workDate,
    .databaseProperty = noDatabaseProperty,
    .txnBegin = noRequest,
    .txnDiscard = noRequest,
    .txnEndRequest = nothingToEnd,
    .superUserRole = noSuperUserRole,
    .checkSecurityWrite = noteDeferredChecks,
    .rehashRenamedUser = keepPassword,
    .hashUserPassword = noPasswordRule,
};

// Initialized from a constant, so the table is usable even while other static objects are being
// constructed.
DbServices installed = kCore;

}  // namespace

const DbServices& DB_CoreServices() { return kCore; }

void DB_InstallServices(const DbServices& services) {
  DbServices s = services;
  // An entry added to DbServices must be named here too, or a null in it would reach the unchecked
  // calls below.
  RT_FillDefaults<&DbServices::currentCompany, &DbServices::checkCompany,
                  &DbServices::effectivePermissions, &DbServices::missingRightError,
                  &DbServices::remoteTableOpener, &DbServices::today, &DbServices::databaseProperty,
                  &DbServices::txnBegin, &DbServices::txnDiscard, &DbServices::txnEndRequest,
                  &DbServices::superUserRole, &DbServices::checkSecurityWrite,
                  &DbServices::rehashRenamedUser, &DbServices::hashUserPassword>(s, kCore);
  installed = s;
}

// Refers to the live table: to put it back later, take a copy, since a kept reference shows the
// next installation.
const DbServices& DB_Services() { return installed; }

const char* DB_CurrentCompany() {
  const char* c = installed.currentCompany();
  return c ? c : "";
}

ErrorCode DB_CheckCompany(const char* company, u32 catchNotFound, u32 lock) {
  return installed.checkCompany(company, catchNotFound, lock);
}

u32 DB_EffectivePermissions(i32 type, i32 id, const char* company, u32 flag, u32 useUserRights,
                            u32 mode) {
  return installed.effectivePermissions(type, id, company, flag, useUserRights, mode);
}

ErrorCode DB_MissingRightError(i32 selector, u32 required, u32 granted) {
  return installed.missingRightError(selector, required, granted);
}

ErrorCode DB_RemoteTableOpener(TableObj** out, ObjRec* key) {
  return installed.remoteTableOpener(out, key);
}

void DB_TxnBeginRequest() { installed.txnBegin(); }
void DB_TxnDiscardRequests() { installed.txnDiscard(); }
ErrorCode DB_TxnEndRequest(u32 commit, u32 locked) {
  return installed.txnEndRequest(commit, locked);
}
const char* DB_SuperUserRole() { return installed.superUserRole(); }
void DB_CheckSecurityWrite(Rec* rec, RecBuf* old, RecBuf* now) {
  installed.checkSecurityWrite(rec, old, now);
}
void DB_RehashRenamedUser(Rec* rec, RecBuf* old, RecBuf* now) {
  installed.rehashRenamedUser(rec, old, now);
}

void DB_UserPasswordRule(const TD* td, RecBuf* buf) { installed.hashUserPassword(td, buf); }

ErrorCode DB_MissingRightErrorRule(i32 selector, u32 required, u32 granted) {
  // Rights in the order they are reported, each with its indirect bit.
  static constexpr u32 kBits[] = {0x21, 0x42, 0x108, 0x84, 0x210};
  static constexpr ErrorCode kTable[] = {DB_ERR_NO_READ, DB_ERR_NO_INSERT, DB_ERR_NO_DELETE,
                                         DB_ERR_NO_MODIFY, DB_ERR_NO_EXECUTE};
  for (u32 i = 0; i < 5; ++i) {
    // Comparing the masked values lets the higher bit of a pair cover the lower one. Required 0x01
    // with granted 0x20 compares 1 > 32, so nothing is missing; required 0x20 with granted 0x01
    // compares 32 > 1 and reports the read right.
    if ((required & kBits[i]) > (granted & kBits[i]))
      return selector == 0 ? kTable[i] : DB_ERR_NO_OBJECT_READ + i;
  }
  return 0;
}

}  // namespace rt
