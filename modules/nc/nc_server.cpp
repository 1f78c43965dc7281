// nc_server.cpp: the server connection, its lock object and weak-reference
// owner, and its power-listener slots.
#include "nc/nc_server.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "db/db_util.h"
#include "nc/nc_auth.h"
#include "nc/nc_directory.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/pm.h"
#include "types/cht.h"

namespace rt {

namespace {

ServerConnection* g_connection = nullptr;
void* g_ownerCell = nullptr;  // the weak-reference owner of the connection
NcSettings g_settings;
NcDatabaseHooks g_database = {};
NcTxnTopFn g_txnTop = nullptr;

}  // namespace

// The credentials of a connection's proof, in pages of their own that are
// locked in memory where the system allows it (never swapped out) and
// wiped before they are given back.
struct NcKeptProof {
  u32 locked;
  u32 userLength;
  u32 passwordLength;
  char user[NC_AUTH_FIELD_MAX];
  char password[NC_AUTH_FIELD_MAX];
};

namespace {

// Keeps the settings' user and password; null when there is nothing to
// keep, when a text is longer than a proof carries (the proof is refused
// anyway) or when there is no memory for it (a reconnect then proves with
// what the settings still hold).
NcKeptProof* keepProof(const NcSettings& s) {
  if (s.loginUser.empty() && s.loginPassword.empty()) return nullptr;
  if (s.loginUser.size() > NC_AUTH_FIELD_MAX || s.loginPassword.size() > NC_AUTH_FIELD_MAX)
    return nullptr;
  void* p = mmap(nullptr, sizeof(NcKeptProof), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* k = static_cast<NcKeptProof*>(p);
  k->locked = mlock(p, sizeof(NcKeptProof)) == 0 ? 1 : 0;
  madvise(p, sizeof(NcKeptProof), MADV_DONTDUMP);
  k->userLength = static_cast<u32>(s.loginUser.size());
  k->passwordLength = static_cast<u32>(s.loginPassword.size());
  std::memcpy(k->user, s.loginUser.data(), k->userLength);
  std::memcpy(k->password, s.loginPassword.data(), k->passwordLength);
  return k;
}

void forgetProof(ServerConnection* c) {
  NcKeptProof* k = c->keptProof;
  if (!k) return;
  c->keptProof = nullptr;
  const bool locked = k->locked;
  explicit_bzero(k, sizeof *k);
  if (locked) munlock(k, sizeof *k);
  munmap(k, sizeof *k);
}

const PowerListenerOps kListenerOps = {.querySuspend = NC_QuerySuspend,
                                       .querySuspendFailed = NC_SuspendCancelled,
                                       .suspend = NC_Suspend,
                                       .resume = NC_ReconnectByDirectory};

uptr connectionHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY) {
    auto* c = static_cast<ServerConnection*>(block);
    if (g_database.release) g_database.release(c);
    if (c->lockObject) MEM_Free(c->lockObject);
    if (NC_Buffer() == &c->buffer) NC_SetBuffer(nullptr);
    NC_FreeBuffer(c->buffer);
    if (c->registered) PM_RemoveListener(c);
    c->registered = 0;
    forgetProof(c);
    if (g_connection == c) g_connection = nullptr;
  }
  // The default handling then destroys the children: the channel closes itself.
  return MEM_DefaultHandler(block, msg, flags, arg);
}

// The lock object's data is the connection it belongs to.
uptr lockObjectHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY) {
    ServerConnection* c;
    std::memcpy(&c, block, sizeof c);
    if (c && c->lockObject == block) c->lockObject = nullptr;
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

void makeLockObject(ServerConnection* c) {
  OwnerFrame frame;
  EXC_PushFrame(&frame, MEM_DefaultOwner);
  void* lock = MEM_AllocZero(sizeof c);
  EXC_PopFrame(&frame);
  std::memcpy(lock, &c, sizeof c);
  MEM_SetHandler(lock, lockObjectHandler);
  c->lockObject = lock;
}

// Frees the connection after releasing its lock object, in a region of its
// own: a suspend or resume never raises to the power manager. An objection
// keeps the connection (without a channel, so the next request fails).
void dropConnection(ServerConnection* c) {
  EXC_Region(-1, [&] {
    NC_ReleaseLockObject(c);
    MEM_Free(c);
  });
}

ServerConnection* makeConnection(const char* server, u32 windowsLogon, const char* guid) {
  if (!server) server = "";
  if (std::strlen(server) > NC_SERVER_NAME_MAX)
    ERR_RaiseArgs(NC_ERR_SERVER_NAME_LONG, {ArgText(1, server)});
  if (ServerConnection* old = g_connection) {
    NC_ReleaseLockObject(old);
    MEM_Free(old);
  }

  auto* c = static_cast<ServerConnection*>(MEM_AllocZero(sizeof(ServerConnection)));
  MEM_SetHandler(c, connectionHandler);
  g_connection = c;
  if (const ErrorCode rc = NC_InitBuffer(c->buffer)) ERR_Raise(rc);
  NC_SetBuffer(&c->buffer);
  c->listener = &kListenerOps;
  c->registered = PM_AddListener(c) ? 1 : 0;

  // A socket path names a file: its letter case counts.
  char* name = c->names.serverName;
  const bool path = NC_IsSocketPath(server);
  for (size_t i = 0; server[i]; i++)
    name[i] = path ? server[i] : static_cast<char>(CHT_Upper(static_cast<u8>(server[i])));
  std::memcpy(c->names.netType, g_settings.netType, sizeof c->names.netType);
  c->names.netType[NC_NET_TYPE_MAX] = 0;
  c->windowsLogon = windowsLogon;
  if (guid) std::strncpy(c->serverGuid, guid, NC_GUID_MAX);

  if (server[0] && !windowsLogon) c->keptProof = keepProof(g_settings);

  makeLockObject(c);
  NC_OpenChannel(c, &c->names);
  if (!g_ownerCell) DB_WeakRefNew(&g_ownerCell);
  MEM_SetOwner(c, g_ownerCell);
  return c;
}

// The names the directory has for a server GUID: its DNS name (upper case)
// and first binding value (else the current net type), each only when it
// fits. True when they differ from the current names (false, with `found`
// empty, when the directory cannot be used or has no such server).
bool directoryNames(const char* guid, const NcNames& current, NcNames* found) {
  std::memset(found, 0, sizeof *found);
  if (ADS_CheckAccess(EXC_REPORT_SILENT) < 0) return false;
  ServerRecord record;
  if (!ADS_FindServerByGuid(guid, &record)) return false;
  if (!record.dnsName[0] || std::strlen(record.dnsName) > NC_SERVER_NAME_MAX) return false;
  for (size_t i = 0; record.dnsName[i]; i++)
    found->serverName[i] = static_cast<char>(CHT_Upper(static_cast<u8>(record.dnsName[i])));
  // The net type names the transport library's file: kept as written, as
  // the connect keeps the setting's.
  const char* net = record.binding1[0] ? record.binding1 : current.netType;
  if (std::strlen(net) > NC_NET_TYPE_MAX) {
    std::memset(found, 0, sizeof *found);
    return false;
  }
  std::strcpy(found->netType, net);
  return std::memcmp(found->serverName, current.serverName, sizeof found->serverName) != 0 ||
         std::strcmp(found->netType, current.netType) != 0;
}

void connect(const char* server, u32 windowsLogon, const char* guid) {
  // A connect by GUID without a server name asks the directory for it.
  NcNames named;
  if (guid && guid[0] && (!server || !server[0])) {
    NcNames current{};
    std::memcpy(current.netType, g_settings.netType, sizeof current.netType);
    current.netType[NC_NET_TYPE_MAX] = 0;
    directoryNames(guid, current, &named);
    if (!named.serverName[0]) ERR_RaiseArgs(NC_ERR_NOT_IN_DIRECTORY, {ArgText(1, guid)});
    server = named.serverName;
    std::strcpy(g_settings.netType, named.netType);
  }
  ServerConnection* c = makeConnection(server, windowsLogon, guid);
  if (g_database.open) g_database.open(c);
}

}  // namespace

NcSettings& NC_Settings() { return g_settings; }

u32 NC_ReceiveTimeoutMs() {
  return std::min(g_settings.receiveTimeoutS, NC_RECEIVE_TIMEOUT_MAX_S) * 1000;
}

ServerConnection* NC_Connection() { return g_connection; }

void NC_ProofCredentials(const ServerConnection* c, std::string* user, std::string* password) {
  const NcKeptProof* k = c ? c->keptProof : nullptr;
  if (!k) {
    *user = g_settings.loginUser;
    *password = g_settings.loginPassword;
    return;
  }
  user->assign(k->user, k->userLength);
  password->assign(k->password, k->passwordLength);
}

void DB_ConnectServer(const char* server, u32 windowsLogon) {
  connect(server, windowsLogon, nullptr);
}

void DB_ConnectServerByGuid(const char* server, u32 windowsLogon, const char* guid) {
  connect(server, windowsLogon, guid);
}

ServerConnection* NC_MakeConnection(const char* server, u32 windowsLogon) {
  return makeConnection(server, windowsLogon, nullptr);
}

void DB_DisconnectServer() {
  ServerConnection* c = g_connection;
  if (!c) return;
  // A suspended connection has no channel; its server name tells its kind.
  const bool network = c->channel ? c->channel->network != 0 : c->names.serverName[0] != 0;
  if (!network) return;
  NC_ReleaseLockObject(c);
  MEM_Free(c);
}

void NC_OpenChannel(ServerConnection* c, const NcNames* names) {
  const NcNames wanted = *names;  // may be the connection's own record
  if (NcChannel* old = c->channel) {
    c->channel = nullptr;
    c->buffer.connected = 0;
    MEM_Free(old);
  }
  // The channel is made under the caller's frame: when the connect fails it
  // goes with the failing region, and only a connected channel becomes the
  // connection's child.
  NcChannel* ch =
      NC_CreateChannel(wanted.serverName, g_settings.cacheKb, g_settings.commitCache, 0);
  const u32 handle = NC_ConnectNetwork(ch, g_settings.clientKind, wanted.serverName, wanted.netType,
                                       NC_ServerCallback, DB_ProgressPeriod);
  MEM_SetOwner(ch, c);
  c->channel = ch;
  RT_StoreLE32(c->buffer.buffer + NC_HDR_SESSION, handle);
  c->buffer.exchange = NC_ChannelExchange;
  c->buffer.exchangeContext = ch;
  c->buffer.network = ch->network;
  c->buffer.sendAhead = ch->network ? NC_ChannelSendAhead : nullptr;
  c->buffer.takeAhead = ch->network ? NC_ChannelTakeAhead : nullptr;
  c->buffer.aheadContext = ch;
  c->buffer.connected = 1;
  c->names = wanted;
}

void* NC_LockObject() { return g_connection ? g_connection->lockObject : nullptr; }

void NC_ReleaseLockObject(ServerConnection* c) {
  if (!c || !c->lockObject) return;
  if (MEM_Send(c->lockObject, NC_MSG_LOCK_QUERY, MEM_SEND_DESCENDANTS, 0)) EXC_Throw(0);
  MEM_Free(c->lockObject);
}

void NC_CheckLockAllowed() {
  if (g_connection && g_connection->suspendPending) ERR_Raise(NC_ERR_SUSPEND_PENDING);
}

// ---- power listener slots ------------------------------------------------------------

u32 NC_QuerySuspend(void* listener, char*, u32, u32* reason) {
  auto* c = static_cast<ServerConnection*>(listener);
  if (!c) return 1;
  const TxnFrame* top = g_txnTop ? g_txnTop() : nullptr;
  const bool serverWork = top && top->outer && top->outer->serverWork;
  if (serverWork || NC_InServerCallback()) {
    *reason = NC_TEXT_SERVER_WORK;
    return 0;
  }
  c->suspendPending = 1;
  return 1;
}

void NC_SuspendCancelled(void* listener) {
  if (listener) static_cast<ServerConnection*>(listener)->suspendPending = 0;
}

void NC_Suspend(void* listener) {
  auto* c = static_cast<ServerConnection*>(listener);
  if (!c) return;
  const int failed = EXC_Region(-1, [&] {
    if (NcChannel* ch = c->channel) {
      c->channel = nullptr;
      c->buffer.connected = 0;
      MEM_Free(ch);
    }
    c->suspendPending = 0;
    c->suspended = 1;
  });
  if (failed) dropConnection(c);
}

void NC_ReconnectByDirectory(void* listener) {
  auto* c = static_cast<ServerConnection*>(listener);
  if (!c || c != g_connection) return;
  u32 otherDatabase = 0;
  const int failed = EXC_Region(-1, [&] {
    // A connection made by GUID asks the directory where its server is now
    // and goes there; when that fails it goes back to the names it had.
    NcNames found{};
    const bool moved = c->serverGuid[0] && directoryNames(c->serverGuid, c->names, &found);
    // (found empty: the directory could not tell; else it names where the
    // connection already is)
    if (c->serverGuid[0] && !found.serverName[0])
      ERR_ShowCode(NC_ERR_NO_DIRECTORY, ERR_STYLE_ERROR | ERR_STYLE_QUEUE, 0,
                   {ArgText(1, c->serverGuid)});
    if (!moved || EXC_Region(EXC_REPORT_SILENT, [&] { NC_OpenChannel(c, &found); }))
      NC_OpenChannel(c, &c->names);
    if (g_database.reopen) otherDatabase = g_database.reopen(c);
    c->suspended = 0;
  });
  if (failed || otherDatabase) dropConnection(c);
}

// ---- hooks -------------------------------------------------------------------------------

NcDatabaseHooks NC_SetDatabaseHooks(const NcDatabaseHooks* hooks) {
  const NcDatabaseHooks before = g_database;
  g_database = hooks ? *hooks : NcDatabaseHooks{};
  return before;
}

NcTxnTopFn NC_SetTxnTopSource(NcTxnTopFn source) {
  const NcTxnTopFn before = g_txnTop;
  g_txnTop = source;
  return before;
}

}  // namespace rt
