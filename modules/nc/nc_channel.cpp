// nc_channel.cpp: the channel (local engine or network transport), the
// network exchange with its callbacks, and the relay of server callbacks to
// the runtime's progress and message hooks.
#include "nc/nc_channel.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/db_util.h"
#include "db/field.h"
#include "db/objcache.h"
#include "db/rec.h"
#include "db/td.h"
#include "nc/nc_auth.h"
#include "nc/nc_login.h"
#include "nc/nc_request.h"
#include "nc/nc_server.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/paths.h"

namespace rt {

namespace {

NcCallbackFn g_callback = nullptr;  // the network exchange's callback function
u32 g_inCallback = 0;               // callbacks being handled (nested ones count)

uptr channelHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY) NC_CloseChannel(static_cast<NcChannel*>(block));
  return MEM_DefaultHandler(block, msg, flags, arg);
}

// Whether the packet in the buffer can be read: its length word gives whole
// words, at least `minimum` and at most `capacity` bytes. Nothing else of the
// packet is read before this holds.
bool soundLength(const u8* packet, u32 capacity, u32 minimum) {
  const u32 total = static_cast<u32>(RT_LoadLE16(packet + NC_HDR_LENGTH)) + 2;
  return total % 4 == 0 && total >= minimum && total <= capacity;
}
u32 packetBytes(const u8* packet) { return static_cast<u32>(RT_LoadLE16(packet)) + 2; }

void setChecksum(u8* packet) { RT_StoreLE16(packet + NC_HDR_CHECKSUM, NC_PacketChecksum(packet)); }

}  // namespace

// ---- making the channel and starting the engine --------------------------------------

NcChannel* NC_CreateChannel(const char* server, u32 cacheKb, u32 commitCache, u32 zero) {
  auto* ch = static_cast<NcChannel*>(MEM_AllocZero(sizeof(NcChannel)));
  MEM_SetHandler(ch, channelHandler);
  ch->network = server && server[0] ? 1 : 0;
  NC_StartLocalEngine(ch, cacheKb, commitCache, zero);
  return ch;
}

void NC_StartLocalEngine(NcChannel* ch, u32 cacheKb, u32 commitCache, u32 zero) {
  if (ch->network) return;
  OSL_LoadDll(nullptr, 0, NC_ENGINE_NAME, OSL_PATH_DEFAULTPROG, 1, &ch->engineModule,
              NC_ENG_ORDINALS, ch->engine.entry);
  ch->engineLoaded = 1;
  if (ch->engine.fn<NcEngVersionFn>(NC_ENG_VERSION)() != NC_PROTOCOL_VERSION)
    ERR_Raise(NC_ERR_ENGINE_VERSION);
  char message[NC_ENG_MESSAGE_SIZE];
  message[0] = 0;
  const ErrorCode rc = ch->engine.fn<NcEngInitFn>(NC_ENG_INIT)(cacheKb, commitCache, zero, message);
  if (rc & ERR_FLAG_ERROR) {
    message[NC_ENG_MESSAGE_SIZE - 1] = 0;  // the engine's text, bounded by its buffer
    if (message[0]) ERR_RaiseArgs(rc, {ArgText(1, message)});
    ERR_Raise(rc);
  }
  ch->engineInitialised = 1;
}

// ---- connecting -------------------------------------------------------------------------

namespace {

// Load and init of the transport for `netType`; `name` (OSL_NAME_MAX bytes)
// receives the library's file name.
void loadTransport(NcChannel* ch, const char* netType, char* name, u32 a, u32 b) {
  ErrorCode rc = NC_LoadTransport(&ch->transport, netType, name);
  if (rc) NC_RaiseTransport(rc, name);
  ch->transportLoaded = 1;
  rc = NC_TrInit(ch->transport, name, a, b);
  if (rc) NC_RaiseTransport(rc, name);
  ch->transportInitialised = 1;
}

i32 resolve(NcChannel* ch, const char* name, const char* server) {
  i32 value = 0;
  const ErrorCode rc = NC_TrResolve(ch->transport, name, &value, server, 1, NC_RESOLVE_TEXT);
  if (rc) NC_RaiseTransport(rc, server);
  return value;
}

// The TLS handshake and the check of the server, as the settings say, before
// anything else goes over the connection; a failure is NC_ERR_TLS with the
// reason.
void secure(NcChannel* ch, const char* server) {
  const NcSettings& s = NC_Settings();
  std::string options;
  if (s.tlsPlain) {
    options = "plain=1\n";
  } else {
    // The host part of "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT".
    std::string host = server ? server : "";
    if (!host.empty() && host[0] == '[') {
      host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
    } else if (host.find(':') != std::string::npos && host.find(':') == host.rfind(':')) {
      host.resize(host.find(':'));
    }
    auto clean = [](const std::string& v) { return v.find('\n') == std::string::npos; };
    if (!clean(s.tlsCaFile) || !clean(s.tlsFingerprint) || !clean(host))
      ERR_RaiseArgs(NC_ERR_TLS, {ArgText(1, "a TLS setting holds a line break")});
    if (!s.tlsCaFile.empty()) options += "ca=" + s.tlsCaFile + "\n";
    if (!s.tlsFingerprint.empty()) options += "fingerprint=" + s.tlsFingerprint + "\n";
    options += "host=" + host + "\n";
  }
  char reason[NC_TLS_ERROR_MAX];
  const ErrorCode rc = NC_TrSecure(ch->connection, options.c_str(), reason, sizeof reason);
  if (rc) {
    reason[sizeof reason - 1] = 0;
    if (!reason[0]) NC_RaiseTransport(rc, server);
    ERR_RaiseArgs(NC_ERR_TLS, {ArgText(1, reason)});
  }
}

// The proof of the user (nc_auth.h), before the login packet; a refusal is
// raised as the server gave it (DB_ERR_LOGIN for a wrong user or password).
// The user and password are those the connection keeps, so that a reconnect
// proves the same user; an operating-system login proves none (the server
// knows its local socket's peer).
void proveUser(NcChannel* ch) {
  NcAuthProof proof;
  if (DB_UsesWindowsLogon()) {
    proof.method = NC_AUTH_OS_USER;
  } else {
    NC_ProofCredentials(NC_Connection(), &proof.user, &proof.password);
  }
  std::vector<u8> packet(NC_AUTH_PACKET_MAX);
  struct Wipe {
    NcAuthProof& proof;
    std::vector<u8>& packet;
    ~Wipe() {
      OPENSSL_cleanse(proof.password.data(), proof.password.size());
      OPENSSL_cleanse(packet.data(), packet.size());
    }
  } wipe{proof, packet};
  if (!NC_BuildAuthProof(proof, packet.data())) ERR_Raise(DB_ERR_LOGIN);
  ErrorCode rc = NC_TrSend(ch->connection, packet.data());
  if (!rc) rc = NC_TrReceive(ch->connection, packet.data(), NC_HEADER_SIZE);
  if (rc) NC_RaiseTransport(rc, "");
  if (!soundLength(packet.data(), NC_HEADER_SIZE, NC_HEADER_SIZE) ||
      packet[NC_HDR_KIND] != NC_PKT_AUTH ||
      RT_LoadLE16(packet.data() + NC_HDR_CHECKSUM) != NC_PacketChecksum(packet.data()))
    ERR_Raise(NC_ERR_BAD_PACKET);
  const ErrorCode status = RT_LoadLE32(packet.data() + NC_HDR_STATUS);
  if (status == DB_ERR_LOGIN) ERR_Raise(DB_ERR_LOGIN);
  if (status & ERR_FLAG_ERROR) NC_RaiseTransport(status, "");
}

// A server's local socket is trusted as far as its folder is: one that only
// its owner (and root) may write to, so that nobody else can have put a
// socket there that poses as the server and takes the user's password.
void checkSocketFolder(const char* path) {
  const std::string socket = path;
  const std::string folder = socket.substr(0, std::max<size_t>(socket.rfind('/'), 1));
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)))
    ERR_RaiseArgs(NC_ERR_SOCKET_FOLDER_OPEN, {ArgText(1, path)});
}

}  // namespace

u32 NC_ConnectNetwork(NcChannel* ch, u32 clientKind, const char* server, const char* netType,
                      NcCallbackFn callback, u32 progressPeriod) {
  if (!ch->network) {
    if (!ch->engineInitialised) ERR_Raise(NC_ERR_NOT_CONNECTED);
    u32 handle = 0;
    const ErrorCode rc =
        ch->engine.fn<NcEngOpenFn>(NC_ENG_OPEN)(&handle, clientKind, 0, callback, progressPeriod);
    if (rc & ERR_FLAG_ERROR) ERR_Raise(rc);
    ch->sessionHandle = handle;
    ch->sessionOpen = 1;
    return handle;
  }

  // Only a server's local socket tells it who the operating-system user is.
  if (DB_UsesWindowsLogon() && !NC_IsSocketPath(server)) ERR_Raise(NC_ERR_OS_LOGIN_NEEDS_SOCKET);
  if (NC_IsSocketPath(server)) checkSocketFolder(server);
  char name[OSL_NAME_MAX];
  loadTransport(ch, netType, name, 1, 1);
  const i32 port = resolve(ch, name, server);
  ErrorCode rc = NC_TrConnect(ch->transport, &ch->connection, server, port);
  if (rc) NC_RaiseTransport(rc, server);
  ch->connected = 1;
  // Word 2 of the block: how long a receive waits for a server that answers
  // nothing (the login's reply already).
  ch->connection->word[2] = NC_ReceiveTimeoutMs();
  // A local socket is not secured: the kernel carries its bytes.
  if (!NC_IsSocketPath(server)) secure(ch, server);
  proveUser(ch);
  g_callback = callback;

  u8* login = static_cast<u8*>(NC_AllocPages(NC_LOGIN_PACKET_SIZE));
  if (!login) ERR_Raise(OSL_ERR_OUT_OF_MEMORY);
  RT_StoreLE16(login + NC_HDR_LENGTH, NC_LOGIN_PACKET_SIZE - 2);
  login[NC_HDR_KIND] = NC_PKT_LOGIN;
  RT_StoreLE32(login + NC_LOGIN_VERSION, NC_PROTOCOL_VERSION);
  RT_StoreLE32(login + NC_LOGIN_PROGRESS, progressPeriod);
  RT_StoreLE32(login + NC_LOGIN_CLIENT, clientKind);
  rc = NC_Exchange(ch, login, NC_LOGIN_PACKET_SIZE);
  if (!rc) rc = RT_LoadLE32(login + NC_HDR_STATUS);
  const u32 handle = RT_LoadLE32(login + NC_HDR_SESSION);
  NC_FreePages(login);
  if (rc & ERR_FLAG_ERROR) NC_RaiseTransport(rc, "");
  ch->sessionHandle = handle;
  ch->sessionOpen = 1;
  return handle;
}

u32 NC_OpenEngineChannel(NcChannel* ch, u32 cacheKb, u32 commitCache, u32 zero, u32 clientKind,
                         const char* server, const char* netType, NcCallbackFn callback,
                         u32 progressPeriod) {
  NC_StartLocalEngine(ch, cacheKb, commitCache, zero);
  return NC_ConnectNetwork(ch, clientKind, server, netType, callback, progressPeriod);
}

void NC_InitTransport(NcChannel* ch, const char* netType, u32 a, u32 b) {
  char name[OSL_NAME_MAX];
  loadTransport(ch, netType, name, a, b);
}

i32 NC_ResolveServer(NcChannel* ch, const char* server) {
  if (!ch->transportInitialised) ERR_Raise(NC_ERR_NOT_CONNECTED);
  return resolve(ch, ch->transport->fileName, server);
}

void NC_Listen(NcChannel* ch, const char* name, i32 port) {
  const i32 at = port ? port : NC_ResolveServer(ch, name);
  const ErrorCode rc = NC_TrListen(ch->transport, &ch->listener, name, at);
  if (rc) NC_RaiseTransport(rc, name);
}

// ---- executing packets --------------------------------------------------------------------

ErrorCode NC_ChannelRequest(NcChannel* ch, u8* packet) {
  if (!ch->network) {
    if (!ch->engineInitialised) return NC_ERR_NOT_CONNECTED;
    const ErrorCode rc = ch->engine.fn<NcEngRequestFn>(NC_ENG_REQUEST)(packet);
    if (rc) return rc;
    return soundLength(packet, NC_BUFFER_SIZE, NC_HEADER_SIZE) ? 0 : NC_ERR_BAD_PACKET;
  }
  packet[NC_HDR_KIND] = NC_PKT_REQUEST;
  const ErrorCode rc = NC_Exchange(ch, packet, NC_BUFFER_SIZE);
  if (rc) NC_CloseChannel(ch);
  return rc;
}

ErrorCode NC_ChannelExchange(void* channel, u8* packet) {
  return NC_ChannelRequest(static_cast<NcChannel*>(channel), packet);
}

namespace {

// Numbers, checksums and sends one packet; the sequence it went with in
// *sequence.
ErrorCode sendNumbered(NcChannel* ch, u8* packet, u16* sequence) {
  *sequence = static_cast<u16>(RT_LoadLE16(packet + NC_HDR_SEQUENCE) + 1);
  RT_StoreLE16(packet + NC_HDR_SEQUENCE, *sequence);
  setChecksum(packet);
  return NC_TrSend(ch->connection, packet);
}

// Receives the reply to the packet sent with `sequence` into `packet` (at
// most `capacity` bytes), answering the server's callbacks on the way.
ErrorCode receiveReply(NcChannel* ch, u8* packet, u32 capacity, u16 sequence) {
  // The inline text of a 0x1300CD callback, bounded by its packet and terminated.
  std::vector<char> text;
  for (u32 callbacks = 0;; callbacks++) {
    ErrorCode rc = NC_TrReceive(ch->connection, packet, capacity);
    if (rc) return rc;
    if (!soundLength(packet, capacity, NC_HEADER_SIZE)) return NC_ERR_BAD_PACKET;
    if (RT_LoadLE16(packet + NC_HDR_CHECKSUM) != NC_PacketChecksum(packet)) return NC_ERR_CHECKSUM;
    if (packet[NC_HDR_KIND] != NC_PKT_CALLBACK) break;

    if (callbacks == NC_MAX_CALLBACKS_PER_REQUEST) return NC_ERR_TOO_MANY_CALLBACKS;
    if (packetBytes(packet) < NC_CALLBACK_MIN_SIZE) return NC_ERR_BAD_PACKET;
    const u32 message = RT_LoadLE32(packet + NC_CB_MESSAGE);
    uptr arg1 = RT_LoadLE32(packet + NC_CB_ARG1);
    if (message == NC_CB_TEXT) {
      const char* from = reinterpret_cast<const char*>(packet + NC_CB_INLINE);
      text.assign(from, from + (packetBytes(packet) - NC_CB_INLINE));
      text.push_back(0);
      arg1 = reinterpret_cast<uptr>(text.data());
    }
    packet[NC_CB_MARK] = NC_CB_MARK_BYTE;
    const u32 answer = g_callback ? g_callback(0, 0, RT_LoadLE32(packet + NC_CB_PROGRESS), message,
                                               arg1, RT_LoadLE32(packet + NC_CB_ARG2))
                                  : 0;
    RT_StoreLE32(packet + NC_CB_ANSWER, answer);
    packet[NC_HDR_KIND] = NC_PKT_CALLBACK_ANSWER;
    RT_StoreLE16(packet + NC_HDR_LENGTH, NC_CALLBACK_ANSWER_SIZE - 2);
    setChecksum(packet);
    rc = NC_TrSend(ch->connection, packet);
    if (rc) return rc;
  }
  if (NC_IsErrorStatus(RT_LoadLE32(packet + NC_HDR_STATUS))) return 0;
  if (RT_LoadLE16(packet + NC_HDR_SEQUENCE) != static_cast<u16>(sequence + 1))
    return NC_ERR_SEQUENCE;
  return 0;
}

// The reply of the request sent ahead, read into the channel's own pages and
// thrown away: only its sequence number goes on into `packet`, so that the
// next request is numbered after it.
ErrorCode discardAhead(NcChannel* ch, u8* packet) {
  if (!ch->aheadScratch) {
    ch->aheadScratch = static_cast<u8*>(NC_AllocPages(NC_BUFFER_SIZE));
    if (!ch->aheadScratch) return OSL_ERR_OUT_OF_MEMORY;
  }
  ch->aheadOut = 0;
  const ErrorCode rc =
      receiveReply(ch, ch->aheadScratch, NC_BUFFER_SIZE, static_cast<u16>(ch->aheadSequence));
  if (rc) return rc;
  RT_StoreLE16(packet + NC_HDR_SEQUENCE, RT_LoadLE16(ch->aheadScratch + NC_HDR_SEQUENCE));
  return 0;
}

}  // namespace

ErrorCode NC_Exchange(NcChannel* ch, u8* packet, u32 capacity) {
  if (!ch->connected) return NC_ERR_NOT_CONNECTED;
  if (ch->aheadOut) {
    if (ErrorCode rc = discardAhead(ch, packet)) return rc;
  }
  u16 sequence = 0;
  if (ErrorCode rc = sendNumbered(ch, packet, &sequence)) return rc;
  return receiveReply(ch, packet, capacity, sequence);
}

ErrorCode NC_ChannelSendAhead(void* channel, u8* packet) {
  auto* ch = static_cast<NcChannel*>(channel);
  if (!ch->network || !ch->connected) return NC_ERR_NOT_CONNECTED;
  ErrorCode rc = ch->aheadOut ? discardAhead(ch, packet) : 0;
  u16 sequence = 0;
  if (!rc) {
    packet[NC_HDR_KIND] = NC_PKT_REQUEST;
    rc = sendNumbered(ch, packet, &sequence);
  }
  if (rc) {
    NC_CloseChannel(ch);
    return rc;
  }
  ch->aheadOut = 1;
  ch->aheadSequence = sequence;
  return 0;
}

ErrorCode NC_ChannelTakeAhead(void* channel, u8* packet, u32* taken) {
  auto* ch = static_cast<NcChannel*>(channel);
  *taken = 0;
  if (!ch->network || !ch->connected || !ch->aheadOut) return 0;
  ch->aheadOut = 0;
  const ErrorCode rc =
      receiveReply(ch, packet, NC_BUFFER_SIZE, static_cast<u16>(ch->aheadSequence));
  if (rc) {
    NC_CloseChannel(ch);
    return rc;
  }
  *taken = 1;
  return 0;
}

// ---- closing ---------------------------------------------------------------------------------

void NC_CloseChannel(NcChannel* ch) {
  // A reply outstanding goes with the connection.
  ch->aheadOut = 0;
  if (ch->aheadScratch) {
    NC_FreePages(ch->aheadScratch);
    ch->aheadScratch = nullptr;
  }
  if (ch->transportLoaded) {
    if (ch->transportInitialised) {
      if (ch->connected) {
        NC_TrDisconnect(ch->connection);
        ch->connection = nullptr;
        ch->connected = 0;
        ch->sessionOpen = 0;
      }
      if (ch->listener) {
        NC_TrClose(ch->listener);
        ch->listener = nullptr;
      }
      NC_TrTerminate(ch->transport);
      ch->transportInitialised = 0;
    }
    NC_UnloadTransport(ch->transport);
    ch->transport = nullptr;
    ch->transportLoaded = 0;
  }
  if (ch->engineLoaded) {
    if (ch->engineInitialised) {
      if (ch->sessionOpen) {
        ch->engine.fn<NcEngCloseFn>(NC_ENG_CLOSE)(ch->sessionHandle);
        ch->sessionOpen = 0;
      }
      ch->engine.fn<NcEngTerminateFn>(NC_ENG_TERMINATE)();
      ch->engineInitialised = 0;
    }
    OSL_RawFreeLibrary(&ch->engineModule);
    ch->engineLoaded = 0;
  }
}

// ---- the server-callback relay ---------------------------------------------------------------

namespace {

// DB_ProgressOpen's handles by the 32-bit ids that cross the wire (id = slot + 1).
uptr g_progress[NC_PROGRESS_SLOTS];

u32 progressId(uptr handle) {
  for (u32 i = 0; i < NC_PROGRESS_SLOTS; i++) {
    if (!g_progress[i]) {
      g_progress[i] = handle;
      return i + 1;
    }
  }
  return 0;
}
uptr progressHandle(u32 id) { return id >= 1 && id <= NC_PROGRESS_SLOTS ? g_progress[id - 1] : 0; }

struct TableFound {
  const TD* td = nullptr;
  std::string name;
};

int entryOfStorage(ObjCacheEntry* e, uptr storage, uptr) {
  return e->obj.type == 0 && !e->Invalid && e->Data &&
         static_cast<u32>(e->obj.storageNumber) == static_cast<u32>(storage);
}

// The open table of a storage number: from the object cache, else by asking
// the runtime's objects.
TableFound tableOfStorage(u32 storage) {
  TableFound found;
  TableObj* table = nullptr;
  if (ObjCacheEntry* e = DB_ObjCacheFind(entryOfStorage, storage, 0)) {
    table = static_cast<TableObj*>(e->Data);
    found.name = std::string(e->obj.name, strnlen(e->obj.name, sizeof e->obj.name));
  } else {
    table = reinterpret_cast<TableObj*>(
        MEM_Send(MEM_Root, DB_MSG_FIND_STORAGE, MEM_SEND_TREE, storage));
  }
  if (table && table->ops && table->ops->GetTD) found.td = table->ops->GetTD(table);
  if (found.td && found.name.empty()) {
    const ObjRec* obj = DB_TDObjRec(found.td);
    found.name = std::string(obj->name, strnlen(obj->name, sizeof obj->name));
  }
  return found;
}

// The field names of key `key` of the table, joined by ",", at most 39 characters.
std::string keyText(const TD* td, u32 key) {
  constexpr size_t kMax = 39;
  std::string text;
  std::vector<u32> fields;
  if (!td || key >= DB_TDKeyCount(td) ||
      !DB_PropFieldList(DB_KeyProps(DB_TDKeyAt(td, key)), DB_PROP_KEYFIELDS, &fields))
    return text;
  for (u32 n : fields) {
    const FieldDesc* f = DB_TDField(td, n, 0);
    if (!f) continue;
    if (!text.empty()) text += ',';
    text += DB_FieldName(f);
  }
  if (text.size() > kMax) text.resize(kMax);
  return text;
}

// The answer default of a question: yes or no for style 0x2024 (bit 20
// picks no), cancel or none for 0x2030.
u32 defaultAnswer(u32 style) {
  switch (style & 0xFFFF) {
    case 0x2024:
      return ((style & 0x100000) | 0x600000) >> 20;
    case 0x2030:
      return (style >> 19) & 2;
    default:
      return 0;
  }
}

u32 relay(u32 progress, u32 message, uptr arg1, uptr arg2) {
  if (message == NC_CB_OPEN) {
    const TextId text = static_cast<TextId>(arg1);
    const u32 style = static_cast<u32>(arg2);
    const u32 progressStyle = DB_ProgressStyle(text);
    if (progressStyle & 0x200) return ERR_ShowCode(text, style, defaultAnswer(style));
    const uptr handle = DB_ProgressOpen(text, progressStyle);
    if (!handle) return 0;
    const u32 id = progressId(handle);
    if (!id) DB_ProgressUpdate(handle, DB_PROGRESS_CLOSE, 0);  // no room to keep it
    return id;
  }
  // Every other message goes to an indicator this relay opened.
  const uptr handle = progressHandle(progress);
  if (!handle) return 1;
  switch (message) {
    case NC_CB_TABLE: {
      const std::string name = tableOfStorage(static_cast<u32>(arg1)).name;
      return DB_ProgressUpdate(handle, NC_CB_TABLE, reinterpret_cast<uptr>(name.c_str()));
    }
    case NC_CB_KEY: {
      const TableFound table = tableOfStorage(static_cast<u32>(arg2));
      if (!DB_ProgressUpdate(handle, NC_CB_TABLE, reinterpret_cast<uptr>(table.name.c_str())))
        return 0;
      const std::string text = keyText(table.td, static_cast<u32>(arg1));
      return DB_ProgressUpdate(handle, NC_CB_KEY, reinterpret_cast<uptr>(text.c_str()));
    }
    default: {
      const u32 answer = DB_ProgressUpdate(handle, message, arg1);
      if (message == NC_CB_CLOSE) g_progress[progress - 1] = 0;
      return answer;
    }
  }
}

}  // namespace

u32 NC_ServerCallback(u32, u32, u32 progress, u32 message, uptr arg1, uptr arg2) {
  // The callback runs inside a packet exchange (for the local engine, inside
  // the engine's own call): an error raised here must not unwind through it.
  // It ends the callback with the answer 0, which stops the server's work.
  g_inCallback++;
  u32 answer = 0;
  EXC_Region(-1, [&] { answer = relay(progress, message, arg1, arg2); });
  g_inCallback--;
  return answer;
}

u32 NC_InServerCallback() { return g_inCallback ? 1 : 0; }

NcCallbackFn NC_CurrentCallback() { return g_callback; }

}  // namespace rt
