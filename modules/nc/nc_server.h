// nc_server.h: the process's one connection to the database (local engine or
// server) and its place among the power manager's listeners.
//
// The ServerConnection owns the request buffer (nc_request.h) and the channel
// (nc_channel.h), remembers the server name and net type it was opened with
// and carries the data source's Windows-logon switch. It is a runtime block
// with a destroy handler; once connected it lives under a weak-reference
// owner (a global block), so it outlasts the call that made it and goes at
// the latest when the runtime stops.
//
// As a power listener it refuses a suspend while the outermost write
// transaction has sent work to the server or a server callback is being
// handled, closes its channel on suspend and opens it again on resume. This
// platform has no system power events: the power manager (rt/pm.h) calls the
// slots when its event source posts them, and tests call them directly.
//
// The Database object and the login at open belong to a later layer, which
// plugs in through NcDatabaseHooks; the write-transaction stack plugs in
// through NC_SetTxnTopSource.
#pragma once

#include <string>

#include "db/rec.h"
#include "nc/nc_channel.h"
#include "nc/nc_request.h"
#include "rt/fstream.h"

namespace rt {

constexpr u32 NC_SERVER_NAME_MAX = 250;
constexpr u32 NC_GUID_MAX = 38;

// The names a channel is opened with, handed to NC_OpenChannel as one record.
struct NcNames {
  // Upper case; empty for a local database. The path of a server's local
  // socket (a name beginning with "/") is kept as written.
  char serverName[NC_SERVER_NAME_MAX + 1];
  char netType[NC_NET_TYPE_MAX + 1];  // transport name part
};
static_assert(sizeof(NcNames) == 262);

struct ServerConnection {
  const PowerListenerOps* listener;  // first: the power manager calls through it
  u32 registered;                    // the power manager accepted the listener
  u32 suspended;                     // set by the suspend slot, cleared by resume
  u32 suspendPending;                // a suspend query was agreed and has not ended
  NcChannel* channel;                // a child block of the connection
  NcRequestBuffer buffer;            // pages, cursors, pending tables, connected flag
  void* lockObject;                  // see NC_LockObject
  u32 windowsLogon;
  char serverGuid[NC_GUID_MAX + 1];  // empty unless connected by GUID
  NcNames names;
  // What the user's proof needs (the user ID and password of NC_Settings at
  // the connect), kept for the reconnect after a resume; null when nothing
  // is kept. Locked pages, wiped when the connection goes.
  struct NcKeptProof* keptProof;
};

// Whether a server name is the path of a server's local (Unix domain)
// socket: one that begins with "/".
inline bool NC_IsSocketPath(const char* server) { return server && server[0] == '/'; }

// The user and password the connection keeps for its proof (NC_Settings'
// when it keeps none); the password is the caller's to wipe.
void NC_ProofCredentials(const ServerConnection* c, std::string* user, std::string* password);

// The receive time-out of a server connection: longer than a packet may be
// parked at the server for a writer (30 s by default) and then run.
constexpr u32 NC_RECEIVE_TIMEOUT_DEFAULT_S = 120;
constexpr u32 NC_RECEIVE_TIMEOUT_MAX_S = 86400;

// Process-wide settings read when a channel is opened (the runtime session
// start fills them from the connection parameters).
struct NcSettings {
  char netType[NC_NET_TYPE_MAX + 1] = "tcp";
  u32 cacheKb = 8000;
  u32 commitCache = 1;
  u32 clientKind = 103;  // the driver sets NC_CLIENT_KIND
  // How long a receive from a server waits for the reply (0: no limit); the
  // driver sets it from the data source.
  u32 receiveTimeoutS = NC_RECEIVE_TIMEOUT_DEFAULT_S;
  // The server's directory GUID: the driver then connects by GUID.
  char serverGuid[NC_GUID_MAX + 1] = "";
  // How the connection to a server is secured (the data source's SSLCA,
  // SSLFingerprint and SSL keys): the server's certificate verified against
  // the CA file, or its SHA-256 fingerprint pinned (hex), or, with neither,
  // against the system's CAs; tlsPlain: no TLS, only to a loopback server.
  std::string tlsCaFile;
  std::string tlsFingerprint;
  bool tlsPlain = false;
  // The user the network channel proves to the server before its login
  // packet (nc_auth.h), from the data source's UID and PWD; the driver
  // wipes the password once the connection is open (the connection keeps
  // its own copy for a reconnect, ServerConnection::keptProof).
  std::string loginUser;
  std::string loginPassword;
  // The data source's operating-system login (the Windows-logon switch of
  // the connection the runtime's session start makes).
  bool osLogin = false;
};
NcSettings& NC_Settings();
// The receive time-out of NC_Settings in milliseconds, at most
// NC_RECEIVE_TIMEOUT_MAX_S seconds (0: none).
u32 NC_ReceiveTimeoutMs();

// ---- codes and texts -----------------------------------------------------------------

// The reason given when a suspend is refused.
constexpr TextId NC_TEXT_SERVER_WORK = 0x130258;
// A resume of a connection made by GUID: the directory that would tell where
// the server is now cannot be used or has no such server; the connection is
// reopened to the names it had. %1 the GUID.
constexpr ErrorCode NC_ERR_NO_DIRECTORY = 0x1130683;
// A connect by GUID without a server name: the directory cannot be used or
// has no server of that GUID. %1 the GUID.
constexpr ErrorCode NC_ERR_NOT_IN_DIRECTORY = 0x1130685;
// A server name longer than NC_SERVER_NAME_MAX characters; %1 the name.
constexpr ErrorCode NC_ERR_SERVER_NAME_LONG = 0x1130684;
// Sent to the lock object's descendants before it is released: a non-zero
// answer objects.
constexpr u32 NC_MSG_LOCK_QUERY = 0x60007;

// ---- the connection ------------------------------------------------------------------

// The process's connection, or null.
ServerConnection* NC_Connection();

// Opens the process's connection to a server (a local channel for an empty
// name): releases and frees an existing connection first (an objection of the
// lock object abandons the call without a message and changes nothing), makes
// the connection with its buffer, lock object and listener registration,
// opens the channel, and lets the database layer open the database.
void DB_ConnectServer(const char* server, u32 windowsLogon);
// The same, keeping the server's directory GUID for the resume. Without a
// server name the directory names the server and its net type (which then
// becomes the net type setting); NC_ERR_NOT_IN_DIRECTORY when it cannot.
void DB_ConnectServerByGuid(const char* server, u32 windowsLogon, const char* guid);
// The same without the database layer's open: the connection with its
// buffer, lock object, listener registration and channel, under its
// weak-reference owner. The local database open makes its connection so.
ServerConnection* NC_MakeConnection(const char* server, u32 windowsLogon);
// A connection to a server: releases the lock object, then frees it. A local
// connection is left to the local close.
void DB_DisconnectServer();
// Makes the channel of `names` and connects it (freeing a channel the
// connection still has first); on success the channel becomes the
// connection's child, its session handle goes into the buffer's header, the
// buffer is connected and the names are kept.
void NC_OpenChannel(ServerConnection* c, const NcNames* names);

// The lock object, or null. An object that must not lose the current login
// and company is made its child and answers NC_MSG_LOCK_QUERY with non-zero.
void* NC_LockObject();
// Asks the lock object's descendants; an objection unwinds to the innermost
// try region without a message, else the lock object is destroyed (and not
// made again for this connection). Nothing when there is none.
void NC_ReleaseLockObject(ServerConnection* c);

// Raises NC_ERR_SUSPEND_PENDING while a suspend that this connection agreed
// to has not happened or been cancelled; a table lock for a write
// transaction asks it first.
void NC_CheckLockAllowed();

// ---- power listener slots ------------------------------------------------------------

// Agrees (1) unless server work is outstanding: then 0 with
// NC_TEXT_SERVER_WORK in *reason. Agreeing sets suspend pending.
u32 NC_QuerySuspend(void* listener, char* message, u32 size, u32* reason);
void NC_SuspendCancelled(void* listener);
// Closes the channel; a failure drops the connection.
void NC_Suspend(void* listener);
// Resume: opens the channel again, lets the database layer reopen the
// database; a failure, or another database found, drops the connection. A
// connection made by GUID first asks the directory (nc_directory.h) for its
// server's current DNS name and net type and tries those when they differ;
// when the directory cannot tell (a queued NC_ERR_NO_DIRECTORY) or the new
// names cannot be reached, it reopens to the names it had.
void NC_ReconnectByDirectory(void* listener);

// ---- where the layers above plug in --------------------------------------------------

// The database layer: what it does when a connection is made, resumed and freed.
struct NcDatabaseHooks {
  // After a connect: opens the database without a name and logs in at open.
  void (*open)(ServerConnection* c);
  // After a resume reopened the channel: reopens the database by its name and
  // logs in again; returns 1 when the database found has another id (the
  // connection is then dropped), else 0.
  u32 (*reopen)(ServerConnection* c);
  // The connection is being destroyed: frees the Database object.
  void (*release)(ServerConnection* c);
};
// Installs the hooks (null: none) and returns the ones before.
NcDatabaseHooks NC_SetDatabaseHooks(const NcDatabaseHooks* hooks);

// The current frame of the write-transaction stack (null: none); the suspend
// query reads its outermost frame's server-work flag. Returns the source before.
using NcTxnTopFn = TxnFrame* (*)();
NcTxnTopFn NC_SetTxnTopSource(NcTxnTopFn source);

}  // namespace rt
