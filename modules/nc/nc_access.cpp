// nc_access.cpp: the server access attached to the record runtime and
// detached again (see nc_access.h). The pieces themselves live in
// nc_database.cpp (the database object), nc_remote.cpp (the remote table
// class and its transaction seams), nc_perm.cpp and nc_company.cpp (the
// login session's rights and company) and nc_tabledef.cpp (the definition
// requests and their install); this file only connects them to the record
// runtime's services and seams, from its one table, and undoes that.
#include "nc/nc_access.h"

#include "db/db_services.h"
#include "db/td_commit.h"
#include "db/txn.h"
#include "db/vtable.h"
#include "nc/nc_company.h"
#include "nc/nc_database.h"
#include "nc/nc_diag.h"
#include "nc/nc_perm.h"
#include "nc/nc_remote.h"
#include "nc/nc_server.h"
#include "rt/byteorder.h"
#include "types/dt.h"

namespace rt {
namespace {

// What the attach replaced, put back by the detach.
struct Saved {
  u32 attached;
  DbServices services;
  DbDefinitionRequests requests;
  NcTxnTopFn txnTop;
};
Saved g_saved = {};

// The hooks of the database object, which the access's own hooks wrap.
NcDatabaseHooks g_objectHooks = {};

// ---- the record runtime's services ----------------------------------------------------

// Integer properties of the open database; a property without a value, or
// no open database, is none.
u32 databaseProperty(u32 property, i32* out) {
  if (!DB_IsDatabaseOpen()) return 0;
  u8 value[4];
  if (NC_GetDbProperty(property, value, sizeof value) != sizeof value) return 0;
  *out = static_cast<i32>(RT_LoadLE32(value));
  return 1;
}

// The date the database reports; the runtime's clock without a database or
// when DbInfo carries no date.
DateValue today() {
  if (!DB_IsDatabaseOpen()) return DT_WorkDate();
  u8 info[NC_DBINFO_SIZE];
  NC_GetDbInfo(info);
  const DateValue date = RT_LoadLE32(info + NC_DBINFO_DATE);
  return date ? date : DT_WorkDate();
}

// The word of the database information the performance table shows (0
// without a database).
u32 databaseInfoWord() {
  if (!DB_IsDatabaseOpen()) return 0;
  u8 info[NC_DBINFO_SIZE];
  NC_GetDbInfo(info);
  return RT_LoadLE32(info + NC_DBINFO_PERFORMANCE_WORD);
}

u32 countServerRows(i32 table) {
  return DB_IsDatabaseOpen() ? NC_CountServerRows(static_cast<u32>(table)) : 0;
}
u32 readServerRow(TableObj* t, void* row, const char* relation) {
  return DB_IsDatabaseOpen() ? NC_ReadServerRow(t, row, relation) : 0;
}
void roundTrip(Decimal* out, u32 size) {
  if (DB_IsDatabaseOpen()) {
    NC_RoundTripTest(out, size);
  } else {
    DEC_FromInt(out, 0);
  }
}

const DbServerFigures kFigures = {countServerRows, readServerRow, roundTrip, databaseInfoWord};

TxnFrame* txnTop() { return DB_TxnTop; }

const DbServices kServices = {
    .currentCompany = NC_CurrentCompany,
    .checkCompany = NC_CheckCompany,
    .effectivePermissions = NC_EffectivePermissions,
    .missingRightError = NC_MissingRightError,
    .remoteTableOpener = NC_RemoteTableOpen,
    .today = today,
    .databaseProperty = databaseProperty,
    .txnBegin = NC_TxnBegin,
    .txnDiscard = NC_TxnDiscard,
    .txnEndRequest = NC_TxnEndRequest,
    .superUserRole = NC_SuperUserRole,
    .checkSecurityWrite = NC_CheckSecurityWrite,
    .rehashRenamedUser = NC_RehashRenamedUser,
    .hashUserPassword = DB_HashUserPassword,
};

// Copies the named entries of kServices into `s`.
template <auto... Entries>
void take(DbServices& s) {
  ((s.*Entries = kServices.*Entries), ...);
}

// ---- the connection's database layer ------------------------------------------------------

void hookOpen(ServerConnection* c) {
  NC_AttachServerAccess();
  if (g_objectHooks.open) g_objectHooks.open(c);
}

u32 hookReopen(ServerConnection* c) { return g_objectHooks.reopen ? g_objectHooks.reopen(c) : 0; }

void hookRelease(ServerConnection* c) {
  if (g_objectHooks.release) g_objectHooks.release(c);
  NC_DetachServerAccess();
}

const NcDatabaseHooks kHooks = {.open = hookOpen, .reopen = hookReopen, .release = hookRelease};

}  // namespace

const DbServices& NC_DbServices() { return kServices; }

void NC_InstallDbServices(u32 parts) {
  DbServices s = DB_Services();
  if (parts & NC_DB_SERVICES_LOGIN)
    take<&DbServices::currentCompany, &DbServices::checkCompany, &DbServices::effectivePermissions,
         &DbServices::missingRightError, &DbServices::checkSecurityWrite,
         &DbServices::rehashRenamedUser, &DbServices::hashUserPassword>(s);
  if (parts & NC_DB_SERVICES_REMOTE) {
    take<&DbServices::remoteTableOpener, &DbServices::txnBegin, &DbServices::txnDiscard,
         &DbServices::txnEndRequest>(s);
    DB_VTInstallServerFigures(kFigures);
  }
  if (parts & NC_DB_SERVICES_ROLE) take<&DbServices::superUserRole>(s);
  if (parts & NC_DB_SERVICES_DATABASE) take<&DbServices::databaseProperty, &DbServices::today>(s);
  DB_InstallServices(s);
}

void NC_InstallLoginServices() {
  NC_InstallDbServices(NC_DB_SERVICES_LOGIN);
  // User records written to the server carry the stored password form.
  NC_SetPasswordDigest(DB_HashUserPassword);
}

void NC_InstallServerAccess() {
  // Only the database object's hooks are taken here; what its install puts
  // into the record runtime comes with the attach and goes with the detach.
  const DbDefinitionRequests requests = DB_DefinitionRequests;
  NC_InstallDatabaseObject();
  DB_DefinitionRequests = requests;
  const NcDatabaseHooks object = NC_SetDatabaseHooks(&kHooks);
  // A second install keeps the database object's hooks it wrapped before.
  if (object.open != kHooks.open) g_objectHooks = object;
}

void NC_AttachServerAccess() {
  if (g_saved.attached) return;
  g_saved.services = DB_Services();
  g_saved.requests = DB_DefinitionRequests;
  g_saved.txnTop = NC_SetTxnTopSource(txnTop);
  g_saved.attached = 1;
  // The database object's definition requests. Its install also makes it
  // the connection's database layer; whatever layer is in force stays.
  const NcDatabaseHooks layer = NC_SetDatabaseHooks(nullptr);
  NC_InstallDatabaseObject();
  NC_SetDatabaseHooks(&layer);
  NC_InstallDbServices(NC_DB_SERVICES_REMOTE | NC_DB_SERVICES_ROLE | NC_DB_SERVICES_DATABASE);
}

void NC_DetachServerAccess() {
  if (!g_saved.attached) return;
  g_saved.attached = 0;
  DB_InstallServices(g_saved.services);
  DB_DefinitionRequests = g_saved.requests;
  NC_SetTxnTopSource(g_saved.txnTop);
}

u32 NC_ServerAccessAttached() { return g_saved.attached; }

}  // namespace rt
