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
#pragma once

#include "rt/rt_base.h"

namespace rt {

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
