// nc_access.cpp: the server access attached to the record runtime and
// detached again (see nc_access.h). The pieces themselves live in
// nc_database.cpp (the database object), nc_remote.cpp (the remote table
// class and its transaction seams) and nc_tabledef.cpp (the definition
// requests); this file only connects them to the record runtime's seams.
#include "nc/nc_access.h"

#include <span>

#include "db/db_err.h"
#include "db/db_services.h"
#include "db/objcache.h"
#include "db/td_commit.h"
#include "db/txn.h"
#include "nc/nc_database.h"
#include "nc/nc_remote.h"
#include "nc/nc_server.h"
#include "nc/nc_tabledef.h"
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

TxnFrame* txnTop() { return DB_TxnTop; }

// ---- the definition requests ------------------------------------------------------------

// The remote table of a commit's target as the definition requests address
// it: the new definition, the table data's row and the stamp the remote
// table sends with every request (its definition's stored reference, which
// the storage keeps from the store-definition request on). A table of
// another class has no stored data to change.
NcTableDefTarget remoteTarget(const DbDefinitionTarget& t) {
  if (!t.rec || t.rec->ops != NC_RemoteTableOps())
    DB_Raise(DB_ERR_NOT_SUPPORTED, {DB_ArgRec(DB_ARG_TABLE, t.rec)});
  const RemoteTable* remote = NC_Remote(t.rec->table);
  const u32 stamp = remote->definition ? remote->definition->obj.definition.word0 : 0;
  return NcTableDefTarget{t.newTD, t.dataRow, stamp};
}

// A segment map as the database takes it: the total, the entries and the
// closing 0, each a little-endian 16-bit word.
std::span<const u8> mapBytes(const DbSegmentMap& map, u8 (&out)[sizeof DbSegmentMap::list]) {
  const u32 words = DB_SegmentMapBytes(&map) / 2;
  for (u32 i = 0; i < words; i++) RT_StoreLE16(out + 2 * i, map.list[i]);
  return {out, 2 * words};
}

void storeTableDef(const DbDefinitionTarget& t) { NC_StoreTableDef(remoteTarget(t)); }

void convertTableData(const DbDefinitionTarget& t, const DbTDChange& c) {
  static u8 copy[sizeof DbSegmentMap::list], check[sizeof DbSegmentMap::list];
  NC_ConvertTableData(remoteTarget(t), t.oldTD, {c.fill, c.fillLength}, {c.empty, c.emptyLength},
                      mapBytes(c.copyMap, copy), mapBytes(c.checkMap, check));
}

void dropKey(const DbDefinitionTarget& t, u32 oldKey) { NC_DropKey(remoteTarget(t), oldKey); }
void resizeKeys(const DbDefinitionTarget& t) { NC_ResizeKeys(remoteTarget(t)); }
void buildKey(const DbDefinitionTarget& t, u32 newKey) { NC_BuildKey(remoteTarget(t), newKey); }

void renumberKeys(const DbDefinitionTarget& t, const u8* keyMap) {
  static_assert(DB_KEYMAP_SIZE == NC_KEY_MAP_SIZE);
  NC_RenumberKeys(remoteTarget(t), *reinterpret_cast<const u8(*)[NC_KEY_MAP_SIZE]>(keyMap));
}

constexpr DbDefinitionRequests kRequests = {storeTableDef, convertTableData, dropKey,
                                            resizeKeys,    renumberKeys,     buildKey};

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

const NcDatabaseHooks kHooks = {hookOpen, hookReopen, hookRelease};

}  // namespace

void NC_InstallServerAccess() {
  NC_InstallDatabaseObject();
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
  // The database object's super-user role. Its install also makes it the
  // connection's database layer; whatever layer is in force stays.
  const NcDatabaseHooks layer = NC_SetDatabaseHooks(nullptr);
  NC_InstallDatabaseObject();
  NC_SetDatabaseHooks(&layer);
  NC_InstallRemoteTables();  // the opener and the transaction seams
  DbServices s = DB_Services();
  s.databaseProperty = databaseProperty;
  s.today = today;
  DB_InstallServices(s);
  DB_DefinitionRequests = kRequests;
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
