// nc_access.h: the server access put into the record runtime: what the
// record runtime takes from the server connection, the database object and
// the remote table class, installed in one place and taken out again when
// the connection goes.
//
// Attached, the record runtime has
// - the remote table class at the end of its opener chain, and the class's
//   seams of a write transaction (txnBegin, txnDiscard, txnEndRequest);
// - the database object's super-user role, its properties
//   (databaseProperty: Integer properties of the open database) and its date
//   (today: the date DbInfo reports, the runtime's clock when it reports
//   none);
// - the definition and key requests of a table-definition commit
//   (DB_DefinitionRequests, NC_InstallDefinitionRequests of nc_tabledef.h);
// - the outermost write-transaction frame as the source the server
//   connection's suspend query reads.
// Every entry it replaces is kept and put back by the detach, which the
// connection's release runs: after a disconnect the record runtime is what
// it was before the attach.
//
// Every entry of the record runtime's services (DbServices) that the server
// access provides is named in one table here (NC_DbServices); the attach,
// the session's login services and the tests install its parts from it.
#pragma once

#include "db/db_services.h"
#include "rt/rt_base.h"

namespace rt {

// The parts of NC_DbServices, each the entries one piece provides.
enum NcDbServicePart : u32 {
  // The login session (nc_company.h, nc_perm.h, nc_login.h): currentCompany,
  // checkCompany, effectivePermissions, missingRightError,
  // checkSecurityWrite, rehashRenamedUser.
  NC_DB_SERVICES_LOGIN = 1,
  // The remote table class (nc_remote.h): remoteTableOpener, txnBegin,
  // txnDiscard, txnEndRequest.
  NC_DB_SERVICES_REMOTE = 2,
  // The database object (nc_database.h): superUserRole.
  NC_DB_SERVICES_ROLE = 4,
  // The open database's properties and date: databaseProperty, today.
  NC_DB_SERVICES_DATABASE = 8,
};

// The server access's table of the record runtime's services, every entry
// named.
const DbServices& NC_DbServices();
// Installs the entries of the parts (NcDbServicePart bits) from
// NC_DbServices(); every other entry stays as installed.
void NC_InstallDbServices(u32 parts);

// The login session's part of the services (NC_DB_SERVICES_LOGIN) and the
// password digest of User records that the remote table class writes.
void NC_InstallLoginServices();

// Makes the database object the connection's database layer, with the
// attach before its open and the detach after its release, so that
// DB_ConnectServer attaches before the database is opened (the open
// already defines tables through the record runtime) and the connection's
// end detaches. Once per process, before the first connect.
void NC_InstallServerAccess();

// Installs the server access into the record runtime (a second attach does
// nothing). Without a connection or an open database its entries answer as
// the record runtime's own defaults do: no database. A local open
// (DB_OpenLocalDatabase), which makes its connection without the database
// layer's open, attaches before it.
void NC_AttachServerAccess();
// Puts back what the attach replaced. Nothing when not attached.
void NC_DetachServerAccess();
u32 NC_ServerAccessAttached();

}  // namespace rt
