// nc_login.cpp: the user session, the database login and the Windows logon,
// the stored password form, the role and permission lists, the logon pipe
// and request 0x1F.
#include "nc/nc_login.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "db/db_calllog.h"
#include "db/db_err.h"
#include "db/db_services.h"
#include "db/db_util.h"
#include "db/field.h"
#include "db/flt_store.h"
#include "db/flt_use.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/txn.h"
#include "nc/nc_proto.h"
#include "nc/nc_request.h"
#include "nc/nc_server.h"
#include "rt/byteorder.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/osl.h"
#include "types/cht.h"
#include "types/sid.h"
#include "types/tstr.h"

namespace rt {

namespace {

// The one current session. sessionHandler sets it back to null when the block is destroyed,
// whoever frees it.
UserSession* g_session = nullptr;
// Hooks that replace the session owner, the database date, the logon kind and the open test; a
// null hook means the built-in answer.
NcLoginSeams g_seams = {};
NcPipeOpenFn g_pipeOpener = NC_OpenLocalPipe;

// The credentials DB_Login keeps for its callback while the login runs.
char g_loginUser[NC_USER_ID_MAX];
// Filled by DB_Login, read by DB_LoginFromSettings and cleared again when DB_Login returns.
char g_loginPassword[NC_USER_ID_MAX];

// The op takes bytes 0 to 3, the kind bytes 4 to 7, and the user ID the 132 bytes from byte 8.
constexpr u32 kRequest1F = 140;
constexpr u32 kDigestChars = 10;  // marker + nine digest characters
// A digest byte is bumped by 32 at most this often: eight bumps come back to
// the byte itself, so a class table that marks a whole cycle as control
// characters cannot hold the loop.
constexpr u32 kMaxBumps = 8;
// The mapped "file not found" of a pipe open.
constexpr ErrorCode kPipeMissing = 0x5010002;
// Room for the text form of any SID of at most SID_MAX_SIZE bytes.
constexpr u32 kSidTextRoom = 600;

// Runs as the memory handler of the session block, so the cleanup happens both for
// DB_FreeUserSession and when an owner takes the session down with it.
uptr sessionHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
    auto* s = static_cast<UserSession*>(block);
    s->company[0] = 0;
    if (g_session == s) {
      // The pointer is cleared before the lock object is freed, so nothing reached from that free
      // finds the dying session.
      g_session = nullptr;
      // The login the lock object guarded is gone with the session.
      if (void* lock = NC_LockObject()) MEM_Free(lock);
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

void* sessionOwner() {
  void* owner = g_seams.sessionOwner ? g_seams.sessionOwner() : nullptr;
  return owner ? owner : MEM_DefaultOwner;
}

DateValue databaseDate() { return g_seams.databaseDate ? g_seams.databaseDate() : DT_WorkDate(); }

// ---- blocks of entries ------------------------------------------------------------------

template <class T>
u32 entryCount(const T* list) {
  // The count is derived from the block's size, so a list must be allocated at exactly its
  // entries' size; null is an empty list.
  return list ? MEM_Size(list) / static_cast<u32>(sizeof(T)) : 0;
}

template <class T>
void appendEntry(T** list, const T& entry) {
  const u32 n = entryCount(*list);
  if (!*list) {
    *list = static_cast<T*>(MEM_Alloc(sizeof(T)));
  } else {
    // The block may move when it grows, so pointers into the list do not outlast an append.
    void* p = *list;
    MEM_Realloc(&p, (n + 1) * static_cast<u32>(sizeof(T)));
    *list = static_cast<T*>(p);
  }
  (*list)[n] = entry;
}

// Appends a role entry; the permission list and the company text become
// children of the role list.
void appendRole(NcRoleEntry** roles, NcPermEntry* permissions, const char* company) {
  // The entry is appended first, because growing can change *roles and the children must be given
  // to the block that holds the list now.
  appendEntry(roles, NcRoleEntry{permissions, nullptr});
  NcRoleEntry& e = (*roles)[entryCount(*roles) - 1];
  if (permissions) MEM_SetOwner(permissions, *roles);
  // A null or empty company leaves the entry's company null, which stands for every company.
  if (company && *company) {
    const u32 n = static_cast<u32>(strnlen(company, NC_COMPANY_MAX));
    auto* text = static_cast<char*>(MEM_AllocZero(n + 1));
    std::memcpy(text, company, n);
    MEM_SetOwner(text, *roles);
    e.company = text;
  }
}

// ---- field values -----------------------------------------------------------------------

u8* fieldBytes(Rec* rec, RecBuf* buf, u32 field) { return NC_FieldBytes(rec, buf, field); }

u32 fieldRoom(Rec* rec, u32 field) {
  return static_cast<u32>(DB_FieldSize(DB_RecField(rec, field)));
}

// A Code value of a field, copied and terminated within `size` bytes and
// within the field.
void copyCodeField(u8* out, u32 size, Rec* rec, RecBuf* buf, u32 field) {
  const u8* v = fieldBytes(rec, buf, field);
  const u32 room = fieldRoom(rec, field);
  // One byte is kept for the terminator within the smaller of the two sizes: a room of 21 and a
  // size of 40 copy at most 20 bytes. Both sizes must be at least 1.
  const u32 limit = (room < size ? room : size) - 1;
  u32 n = 0;
  while (n < limit && v[n]) ++n;
  std::memcpy(out, v, n);
  out[n] = 0;
}

// A text as a Code value: upper case, sort prefix, at most 250 characters.
void codeOfText(u8 (&out)[NC_USER_ID_MAX], const char* text) {
  // The cleared buffer supplies the terminator; the characters start at index 1, because index 0
  // is the sort prefix that TSTR_SetCodePrefix fills in last.
  std::memset(out, 0, sizeof out);
  const u32 n = static_cast<u32>(strnlen(text, DB_MAX_TEXT_LENGTH));
  for (u32 i = 0; i < n; ++i) out[1 + i] = CHT_Upper(static_cast<u8>(text[i]));
  TSTR_SetCodePrefix(out);
}

// Calls `each` for every record within the Rec's filters.
template <class F>
void forEachRecord(Rec* rec, F&& each) {
  RecBuf* buf = DB_RecBufAlloc(rec);
  // Armed right before the find, so that an empty set makes it return false instead of raising.
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(rec, buf, "-")) {
    do {
      each(buf);
    } while (DB_RecNext(rec, buf, 1));
  }
  DB_RecBufFree(buf);
}

// ---- the digest -------------------------------------------------------------------------

void md5(u8 (&out)[16], const u8* a, u32 na, const u8* b, u32 nb) {
  // Digests a and then b as one run of bytes; nb may be 0, as digestS uses it. Any library failure
  // is raised as out of memory, after the context has been freed.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int n = 0;
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, a, na) == 1 && EVP_DigestUpdate(ctx, b, nb) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 16;
  EVP_MD_CTX_free(ctx);
  if (!ok) ERR_Raise(OSL_ERR_OUT_OF_MEMORY);
}

// marker + the first k - 1 digest characters + terminator into out.
void storedForm(u8* out, u32 k, const u8* userId, u32 userIdLength, const u8* password,
                u32 passwordLength, char marker) {
  u8 d[16];
  // The digest is complete before `out` is written. `out` needs k + 1 bytes, and k - 1 must not
  // exceed the 16 digest bytes.
  md5(d, userId, userIdLength, password, passwordLength);
  for (u8& c : d)
    for (u32 i = 0; i < kMaxBumps && (CHT_Class(c) & CHT_CLASS_CONTROL); ++i) c += 32;
  out[0] = static_cast<u8>(marker);
  std::memcpy(out + 1, d, k - 1);
  out[k] = 0;
}

// The characters a field of declared length L keeps, within its room.
u32 storedChars(i32 declaredLength, u32 room) {
  // Rounds the length with its terminator up to a multiple of 4 and takes the terminator off
  // again: length 6 gives 8 - 1 = 7, length 10 gives 12 - 1 = 11, then cut to 10. The room cuts it
  // further, so a room of 6 keeps 5.
  i32 k = ((declaredLength + 4) & ~3) - 1;
  if (k > static_cast<i32>(kDigestChars)) k = kDigestChars;
  if (k > static_cast<i32>(room) - 1) k = static_cast<i32>(room) - 1;
  return k < 1 ? 0 : static_cast<u32>(k);
}

// A character the digest can leave: no control character, unless the bumps
// went round the whole cycle of 32 without finding another.
bool digestChar(u8 c) {
  // A byte passes if it is no control character itself. If only a bump leads to one, storedForm
  // would have stored that bumped value, so the byte cannot come from a digest.
  for (u32 i = 0; i < kMaxBumps; ++i, c += 32)
    if (!(CHT_Class(c) & CHT_CLASS_CONTROL)) return i == 0;
  return true;
}

// Replaces the password by its stored form. The plain text is copied out first, because source and
// destination are the same field.
void digestInPlace(const u8* userId, u8* password, u32 room, i32 declaredLength, char marker) {
  const u32 k = storedChars(declaredLength, room);
  if (!k) return;
  u8 plain[NC_USER_ID_MAX];
  const u32 n = static_cast<u32>(strnlen(reinterpret_cast<const char*>(password),
                                         room < sizeof plain ? room : sizeof plain - 1));
  std::memcpy(plain, password, n);
  const u32 idLength =
      static_cast<u32>(strnlen(reinterpret_cast<const char*>(userId), NC_USER_ID_MAX));
  storedForm(password, k, userId, idLength, plain, n, marker);
  // OPENSSL_cleanse is used because a plain memset of a dying local may be optimised away.
  OPENSSL_cleanse(plain, sizeof plain);
}

// ---- request 0x1F -----------------------------------------------------------------------

// Tells the server who is logged in (kind 0 database login, 1 Windows logon).
// Without a connection there is nobody to tell. Its reply carries nothing:
// with queue set the request waits in the buffer for the packet of the
// caller's next request (the caller sends it with NC_FlushRequests when no
// request followed), and a refusal is raised by that packet.
void announceUser(u32 kind, const u8* userId, bool queue) {
  NcRequestBuffer* b = NC_Buffer();
  if (!b || !b->buffer) return;
  // A new request must not start while part of an earlier reply is still unread.
  if (NC_ReplyLeft()) ERR_Raise(NC_ERR_REPLY_LEFT);
  u8 request[kRequest1F] = {};
  request[0] = NC_OP_LOGIN_USER;
  RT_StoreLE32(request + 4, kind);
  // The ID is cut to leave a zero byte behind it, and the rest of the request stays zero.
  const u32 n =
      static_cast<u32>(strnlen(reinterpret_cast<const char*>(userId), NC_USER_ID_SIZE - 1));
  std::memcpy(request + 8, userId, n);
  NC_PutBytes(request, kRequest1F);
  NC_EndRequest();
  if (!queue) NC_SendRequest(0);
}

}  // namespace

// The result still begins with the sort prefix, unlike that of DB_CurrentUserId, so it holds the
// same bytes that windowsLogon announces for this account.
std::string NC_AccountUserId(const char* account) {
  u8 code[NC_USER_ID_MAX];
  codeOfText(code, account);
  const char* bytes = reinterpret_cast<const char*>(code);
  return std::string(bytes, strnlen(bytes, NC_USER_ID_SIZE - 1));
}

namespace {

// ---- the Windows logon ------------------------------------------------------------------

struct WinLogon {
  // The two security tables stay open for the whole walk, so each SID costs only its searches.
  Rec* winAccess;
  Rec* winLogin;
  // Holds the search key, the SID's text, for the find in winLogin.
  RecBuf* loginBuf;
  NcRoleEntry* roles;
  // The enabled SIDs packed one after the other, in the layout DB_ForEachSessionSid reads.
  u8* sids;
  // Set once a SID has a Windows login, or at the start when no security is defined; without it
  // the logon is refused.
  u32 found;
  // The super-user role was already given because no security is defined, so DB_SidCallback skips
  // its searches.
  u32 allRoles;
  // Asks for the extra query behind `super`, which costs a request only when a caller wants the
  // answer.
  u32 wantSuper;
  u32 super;
};

void appendSid(WinLogon* w, u32 length, const u8* sid) {
  // Each SID takes a length word and its bytes padded to 4: 15 bytes take 4 + 16 = 20. A length of
  // 0 adds only the zero word that ends the list.
  const u32 padded = (length + 3) & ~3u;
  const u32 used = w->sids ? MEM_Size(w->sids) : 0;
  const u32 size = used + 4 + padded;
  if (!w->sids) {
    w->sids = static_cast<u8*>(MEM_AllocZero(size));
  } else {
    void* p = w->sids;
    // The zeroing variant keeps the padding bytes defined; the memcpy below writes only the
    // unpadded length.
    MEM_ReallocZero(&p, size);
    w->sids = static_cast<u8*>(p);
  }
  RT_StoreLE32(w->sids + used, length);
  std::memcpy(w->sids + used + 4, sid, length);
}

// The server's pipe text (request 0x37) with the client's suffix.
std::string serverPipeName() {
  // Asks the server and waits for the answer, so no unread reply may be pending here.
  NC_BeginRequest(0, 4);
  const u8 op[4] = {NC_OP_LOGON_PIPE, 0, 0, 0};
  NC_PutBytes(op, sizeof op);
  NC_EndRequest();
  NC_SendRequest(0);
  NC_ReadWord();
  // One byte more than the reply's text and zeroed, so the text is terminated even when the reply
  // fills its field.
  char text[NC_LOGON_PIPE_REPLY - 4 + 1] = {};
  NC_ReadBytes(text, NC_LOGON_PIPE_REPLY - 4);
  return std::string(text) + NC_PIPE_SUFFIX;
}

bool localChannel() {
  const ServerConnection* c = NC_Connection();
  // No connection, no channel, or a channel without a network all count as local.
  return !c || !c->channel || !c->channel->network;
}

// Returns the caller's own array, so the filter value lives as long as that array does.
const u8* superUserRoleCode(u8 (&code)[NC_USER_ID_MAX]) {
  codeOfText(code, DB_SuperUserRole());
  return code;
}

// The account's SIDs as the logon learns them: from the identity source on
// a local database, else from the server's logon pipe (the user's SID comes
// apart from the groups there). `arg` is the account name's buffer.
ErrorCode accountSids(void* arg, void* context, NcSidCallback callback) {
  auto* account = static_cast<char*>(arg);
  if (localChannel()) return DB_LocalAccountSids(NC_ACCOUNT_NAME_MAX, account, context, callback);
  const std::string pipe = serverPipeName();
  u8 sid[NC_USER_SID_MAX];
  u32 sidLength = 0;
  const ErrorCode result = NC_PipeLogonQuery(pipe.c_str(), NC_ACCOUNT_NAME_MAX, account, sizeof sid,
                                             sid, &sidLength, context, callback);
  // The user's SID is handed on last, as the local source does it, and marked enabled because the
  // pipe sends no attributes with it. The groups have been reported by then, even if the pipe
  // failed afterwards.
  if (!result) callback(context, sidLength, sid, NC_SID_ENABLED);
  return result;
}

// Whether WinAccess names the super-user role for the SID its filter holds
// (in any company); the role's filter is removed again.
u32 namesSuperRole(Rec* winAccess) {
  u8 role[NC_USER_ID_MAX];
  const TypeCode type = DB_RecField(winAccess, DB_WINACCESS_ROLE)->type;
  // The SID filter must already stand from DB_RoleListOfSid; adding the role to it asks for both
  // at once.
  DB_FltSetRangeTyped(winAccess, DB_WINACCESS_ROLE, TYP_CODE, superUserRoleCode(role), nullptr);
  const u32 holds = DB_RecIsEmpty(winAccess) ? 0 : 1;
  // Null bounds remove only the role filter. Left in place, it would narrow the role list of the
  // next SID.
  DB_FltSetRangeTyped(winAccess, DB_WINACCESS_ROLE, type, nullptr, nullptr);
  return holds;
}

void windowsLogon(UserSession* s) {
  // The role lookup fills in the account name, so the user ID can only be formed after it
  // succeeded.
  char account[NC_ACCOUNT_NAME_MAX] = {};
  NcSidRoles found{};
  OwnerFrame frame;
  EXC_PushFrame(&frame, s);
  const ErrorCode result = NC_RoleListOfSids(accountSids, account, &found);
  if (!result) {
    codeOfText(s->userId, account);
    // Sent at once rather than queued, because no read follows here that could carry it.
    announceUser(1, s->userId, false);
    // The old roles are replaced only after success, so a refused relogin leaves them as they
    // were.
    if (s->roles) MEM_Free(s->roles);
    s->roles = found.roles;
    if (found.sids) {
      if (s->sids) MEM_Free(s->sids);
      s->sids = found.sids;
    }
  }
  EXC_PopFrame(&frame);
  // The Windows logon reports failure by raising, so DB_LoginSession sees a result of 0 whenever
  // this returns.
  if (result) ERR_Raise(result);
}

// ---- the database login -----------------------------------------------------------------

ErrorCode databaseLogin(UserSession* s, DbLoginCallback callback, u32 noRaise) {
  // Logs in against the User table. The callback fills the ID and the plain password into the
  // buffer; the password is digested there and compared by DB_CheckPassword.
  Rec* users = NC_OpenPermitted(DB_TABLE_USER);
  ErrorCode result = 0;
  if (DB_RecIsEmpty(users)) {
    // An empty User table means a database without users: the login succeeds with no user ID and
    // no role list read.
    s->noUsers = 1;
  } else if (!callback) {
    // With users present there is nobody to ask for credentials, as in DB_Relogin; the error is
    // returned, not raised.
    result = DB_ERR_LOGIN;
  } else {
    RecBuf* buf = DB_RecBufAlloc(users);
    u32 allRights = 0;
    // A callback that returns 0 has cancelled the login; the throw carries code 0, which
    // DB_NewSessionLogin turns into DB_ERR_LOGIN.
    if (!callback(users, buf, &allRights)) EXC_Throw(0);
    if (allRights) {
      s->noUsers = 1;
    } else {
      const FieldDesc* pw = DB_RecField(users, DB_USER_PASSWORD);
      // The ID must already be in the buffer, because the digest covers the ID as well as the
      // password.
      NC_DigestEnteredPassword(fieldBytes(users, buf, DB_USER_ID),
                               fieldBytes(users, buf, DB_USER_PASSWORD),
                               fieldRoom(users, DB_USER_PASSWORD), DB_FieldLength(pw));
      result = DB_CheckPassword(users, buf, 1, noRaise);
    }
    OPENSSL_cleanse(DB_RecBufData(buf),
                    static_cast<size_t>(users->td->recordSize) - DB_RECBUF_TRAILER);
    DB_RecBufFree(buf);
  }
  DB_RecClose(users);
  return result;
}

// ---- the pipe ---------------------------------------------------------------------------

ErrorCode readWord(const NcPipe& pipe, u32* out) {
  u8 b[4];
  if (const ErrorCode code = NC_PipeReadExact(pipe, 4, b)) return code;
  *out = RT_LoadLE32(b);
  return 0;
}

// A u32 length (at most `limit`) and that many bytes into out.
ErrorCode readCounted(const NcPipe& pipe, u32 limit, u8* out, u32* length) {
  u32 n = 0;
  if (const ErrorCode code = readWord(pipe, &n)) return code;
  // The length is checked before a byte is read into `out`, so a counted value cannot run over its
  // buffer.
  if (n > limit) return NC_ERR_PIPE_LONG;
  *length = n;
  return NC_PipeReadExact(pipe, n, out);
}

ErrorCode readText(const NcPipe& pipe, std::string* out) {
  u8 text[NC_PIPE_TEXT_MAX];
  u32 n = 0;
  if (const ErrorCode code = readCounted(pipe, NC_PIPE_TEXT_MAX, text, &n)) return code;
  // The text is not terminated on the pipe; it ends at its length or at the first zero byte,
  // whichever comes first.
  out->assign(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), n));
  return 0;
}

ErrorCode pipeLogon(const NcPipe& pipe, u32 nameSize, char* name, u32 sidCapacity, u8* userSid,
                    u32* sidLength, void* context, NcSidCallback callback) {
  // The request is two little-endian words, the protocol version and then the magic number.
  u8 request[8];
  RT_StoreLE32(request, NC_PROTOCOL_VERSION);
  RT_StoreLE32(request + 4, NC_PIPE_MAGIC);
  u32 written = 0;
  if (const ErrorCode code = pipe.write(pipe.handle, request, sizeof request, &written))
    return code;
  if (written != sizeof request) return NC_ERR_PIPE_SHORT;
  return NC_PipeReadLogonReply(pipe, nameSize, name, sidCapacity, userSid, sidLength, context,
                               callback);
}

// The pipe's groups are not wanted by NC_PipeLogonName.
void ignoreSid(void*, u32, const u8*, u32) {}

}  // namespace

// Reads the reply strictly in order: status, domain, user, the user's SID, the group count, then a
// SID and an attribute word for each group. The callback may have run for some groups before an
// error is returned, so the caller must discard what it collected.
ErrorCode NC_PipeReadLogonReply(const NcPipe& pipe, u32 nameSize, char* name, u32 sidCapacity,
                                u8* userSid, u32* sidLength, void* context,
                                NcSidCallback callback) {
  u32 status = 0;
  if (const ErrorCode code = readWord(pipe, &status)) return code;
  // A refusal ends the reply. The flag marks the server's status as an error code for the callers.
  if (status) return status | ERR_FLAG_ERROR;
  std::string domain, user;
  if (const ErrorCode code = readText(pipe, &domain)) return code;
  if (const ErrorCode code = readText(pipe, &user)) return code;
  if (const ErrorCode code = readCounted(pipe, sidCapacity, userSid, sidLength)) return code;
  const std::string account = domain.empty() ? user : domain + "\\" + user;
  TSTR_Copy(name, nameSize, account.c_str());

  u32 groups = 0;
  if (const ErrorCode code = readWord(pipe, &groups)) return code;
  if (groups > NC_PIPE_GROUPS_MAX) return NC_ERR_PIPE_LONG;
  // One buffer serves all groups, so the callback must copy a SID it wants to keep.
  std::string sid(NC_PIPE_SID_MAX, '\0');
  for (u32 i = 0; i < groups; ++i) {
    u32 n = 0, attributes = 0;
    u8* bytes = reinterpret_cast<u8*>(sid.data());
    if (const ErrorCode code = readCounted(pipe, NC_PIPE_SID_MAX, bytes, &n)) return code;
    if (const ErrorCode code = readWord(pipe, &attributes)) return code;
    callback(context, n, bytes, attributes);
  }
  return 0;
}

// ---- the session ------------------------------------------------------------------------

UserSession* NC_Session() { return g_session; }

UserSession* DB_NewUserSession() {
  // There is at most one session, so the old one goes first, and with it the lock object.
  DB_FreeUserSession();
  auto* s = static_cast<UserSession*>(MEM_AllocZero(sizeof(UserSession)));
  // The handler is attached before the session becomes current, so that its destruction resets
  // g_session in every case.
  MEM_SetHandler(s, sessionHandler);
  g_session = s;
  return s;
}

void DB_FreeUserSession() {
  // The MEM_Free runs sessionHandler, which clears g_session; a second call therefore does
  // nothing.
  if (g_session) MEM_Free(g_session);
}

u32 NC_RoleCount(const NcRoleEntry* roles) { return entryCount(roles); }
u32 NC_PermCount(const NcPermEntry* list) { return entryCount(list); }

// ---- logging in -------------------------------------------------------------------------

ErrorCode DB_LoginSession(DbLoginCallback callback) {
  // Takes the caller's catch list before any other call can consume it. If it holds DB_ERR_LOGIN,
  // a wrong password is returned instead of raised.
  DbTakenCatch caught;
  const u32 noRaise = caught.holds(DB_ERR_LOGIN) ? 1 : 0;
  // An existing session is reused, so a relogin keeps the block and its owner.
  UserSession* s = g_session ? g_session : DB_NewUserSession();
  NC_ClearRequestContext();
  // Reset before the attempt, so a login that fails or raises half way leaves the session logged
  // out.
  s->loggedIn = 0;
  s->noUsers = 0;
  if (MEM_RootsExist()) DB_AskRoot(DB_MSG_RESET_PERMISSIONS);
  ErrorCode result = 0;
  if (DB_UsesWindowsLogon())
    windowsLogon(s);
  else
    result = databaseLogin(s, callback, noRaise);
  // A returned error leaves loggedIn at 0.
  if (!result) s->loggedIn = 1;
  return result;
}

ErrorCode DB_NewSessionLogin(DbLoginCallback callback) {
  // The caller's catch list is taken and dropped: errors are returned here, whatever the caller
  // wanted to catch.
  CatchList unused;
  DB_CatchTake(&unused);
  UserSession* s = DB_NewUserSession();
  ErrorCode result = 0;
  // A failure of the login is the result, whichever way it comes.
  const int failed = EXC_Region(EXC_REPORT_KEEP, [&] {
    DB_Catch({DB_ERR_LOGIN});
    result = DB_LoginSession(callback);
  });
  if (failed) {
    // `result` is still 0 when the login raised instead of returning. The raised code is used
    // then, or DB_ERR_LOGIN when there is none, as after a cancelled callback.
    const ErrorCode raised = ERR_LastCode();
    if (MessageBlock* text = ERR_TakeText()) MEM_Free(text);
    if (!result) result = raised ? raised : DB_ERR_LOGIN;
  }
  if (result) {
    // Freed only if it is still the current session, since `s` may have been replaced or destroyed
    // during the login.
    if (g_session == s) DB_FreeUserSession();
    return result;
  }
  // Only a successful session moves to its lasting owner.
  MEM_SetOwner(s, sessionOwner());
  return 0;
}

ErrorCode DB_Relogin() {
  // Without a session this starts a new one. The null callback means that a database login
  // succeeds only when the User table is empty.
  if (!g_session) return DB_NewSessionLogin(nullptr);
  DB_Catch({DB_ERR_LOGIN});
  return DB_LoginSession(nullptr);
}

ErrorCode DB_ReloginWithHook() { return DB_Relogin(); }

ErrorCode DB_Login(const char* userId, const char* password) {
  DbCallLogPause pause;  // the login's requests are not logged
  CatchList caller;
  // The list is set aside, so that the steps before the login do not use it up, and is put back
  // just before DB_LoginSession, which looks in it for DB_ERR_LOGIN.
  DB_CatchTake(&caller);
  // The lock, the cached objects and the session belong to the old login and go before the new one
  // starts.
  NC_ReleaseLockObject(NC_Connection());
  DB_ObjCachePurge();
  DB_FreeUserSession();
  TSTR_Copy(g_loginUser, sizeof g_loginUser, userId ? userId : "");
  TSTR_Copy(g_loginPassword, sizeof g_loginPassword, password ? password : "");
  struct Wipe {
    ~Wipe() {
      OPENSSL_cleanse(g_loginPassword, sizeof g_loginPassword);
      g_loginUser[0] = 0;
    }
  } wipe;
  if (!NC_DatabaseIsOpen()) ERR_Raise(NC_ERR_NO_DATABASE);
  UserSession* s = DB_NewUserSession();
  DB_CatchList = caller;
  const ErrorCode result = DB_LoginSession(DB_LoginFromSettings);
  if (result) {
    DB_FreeUserSession();
  } else {
    MEM_SetOwner(s, sessionOwner());
  }
  return result;
}

// The callback DB_Login passes to the login. It works only while DB_Login runs, because it reads
// the credentials kept there, and it sets allRights to 0 so that the password is checked.
u32 DB_LoginFromSettings(Rec* users, RecBuf* buf, u32* allRights) {
  const FieldDesc* id = DB_RecField(users, DB_USER_ID);
  const FieldDesc* pw = DB_RecField(users, DB_USER_PASSWORD);
  // Credentials longer than their fields cannot be a user's: the login fails
  // (a cut password could match a shorter one).
  if (!DB_RecSetField(users, buf, id, TYP_TEXT, g_loginUser,
                      static_cast<i32>(std::strlen(g_loginUser) + 1), 1) ||
      !DB_RecSetField(users, buf, pw, TYP_TEXT, g_loginPassword,
                      static_cast<i32>(std::strlen(g_loginPassword) + 1), 1))
    ERR_Raise(DB_ERR_LOGIN);
  *allRights = 0;
  return 1;
}

void DB_Logout() {
  // Releases in the same order as DB_Login: lock object, object cache, session.
  NC_ReleaseLockObject(NC_Connection());
  DB_ObjCachePurge();
  DB_FreeUserSession();
}

// Checks an entered password without touching the session or the roles. The digest is made in a
// copy, so the caller's record keeps what was entered; a missing user and a wrong password raise
// the same error.
void DB_VerifyUserPassword(Rec* users, RecBuf* entered) {
  RecBuf* copy = DB_RecBufDup(users, entered);
  const FieldDesc* pw = DB_RecField(users, DB_USER_PASSWORD);
  NC_DigestEnteredPassword(fieldBytes(users, copy, DB_USER_ID),
                           fieldBytes(users, copy, DB_USER_PASSWORD),
                           fieldRoom(users, DB_USER_PASSWORD), DB_FieldLength(pw));
  RecBuf* stored = DB_RecGet(users, copy, 1);
  const bool same = stored && DB_RecCompareField(users, pw, stored, copy) == 0;
  // The size of the field data alone, without the buffer's trailer.
  const size_t size = static_cast<size_t>(users->td->recordSize) - DB_RECBUF_TRAILER;
  OPENSSL_cleanse(DB_RecBufData(copy), size);
  DB_RecBufFree(copy);
  if (stored) DB_RecBufFree(stored);
  if (!same) ERR_Raise(DB_ERR_LOGIN);
}

// Finds the user by the ID in `entered`, whose password must already be digested when `compare` is
// set; with `compare` 0 only the user's existence and expiry count. On success the session gets
// the user ID and a new role list.
ErrorCode DB_CheckPassword(Rec* users, RecBuf* entered, u32 compare, u32 noRaise) {
  ErrorCode result = 0;
  RecBuf* stored = DB_RecGet(users, entered, 1);
  if (!stored) {
    result = DB_ERR_LOGIN;
  } else if (compare && DB_RecCompareField(users, DB_RecField(users, DB_USER_PASSWORD), stored,
                                           entered) != 0) {
    result = DB_ERR_LOGIN;
  } else {
    const u32 expires = static_cast<u32>(NC_FieldInt(users, stored, DB_USER_EXPIRES));
    // An expiry of 0 means none, and the expiry day itself still works: on day 100 a user with
    // expiry 100 gets in and one with 99 does not. This error is raised even with noRaise set.
    if (expires && expires < databaseDate()) {
      DB_RecBufFree(stored);
      ERR_Raise(DB_ERR_LOGIN_EXPIRED);
    }
    UserSession* s = g_session ? g_session : DB_NewUserSession();
    // The ID is taken from the stored record rather than the entered one.
    copyCodeField(s->userId, sizeof s->userId, users, stored, DB_USER_ID);
    // The role list's first read carries the 0x1F: one round trip fewer, and
    // the server still learns the user before anything is read for it.
    announceUser(0, s->userId, true);
    OwnerFrame frame;
    EXC_PushFrame(&frame, s);
    NcRoleEntry* roles = DB_RoleListOfUser(DB_RecField(users, DB_USER_ID)->type, s->userId);
    EXC_PopFrame(&frame);
    // A role read that sent nothing would leave the queued 0x1F in the buffer; this sends it in
    // that case.
    NC_FlushRequests();
    // The old list is freed only after the new one has been read completely.
    if (s->roles) MEM_Free(s->roles);
    s->roles = roles;
  }
  if (stored) DB_RecBufFree(stored);
  if (result && !noRaise) ERR_Raise(result);
  return result;
}

// ---- the stored password form -----------------------------------------------------------

void DB_HashPasswordValue(const u8* userId, u8* password, u32 room, i32 declaredLength,
                          char marker) {
  // An empty password stays empty and is never turned into a digest.
  if (!room || !password[0]) return;
  if (password[0] == static_cast<u8>(marker)) {
    // A value that starts with the marker is taken as already digested and left alone, so hashing
    // twice changes nothing. A malformed one is refused rather than digested.
    if (!NC_IsStoredPassword(password, room, declaredLength, marker))
      ERR_Raise(NC_ERR_PASSWORD_FORM);
    return;
  }
  digestInPlace(userId, password, room, declaredLength, marker);
}

u32 NC_IsStoredPassword(const u8* password, u32 room, i32 declaredLength, char marker) {
  const u32 k = storedChars(declaredLength, room);
  if (!k || password[0] != static_cast<u8>(marker)) return 0;
  // The length must match exactly what storedForm writes for this field: with a declared length of
  // 10 and room for 11 bytes, the marker and nine characters.
  if (strnlen(reinterpret_cast<const char*>(password), room) != k) return 0;
  for (u32 i = 1; i < k; ++i)
    if (!digestChar(password[i])) return 0;
  return 1;
}

// Unlike DB_HashPasswordValue, this digests a text that begins with the marker too, so typing in a
// stored form does not match that stored form.
void NC_DigestEnteredPassword(const u8* userId, u8* password, u32 room, i32 declaredLength) {
  if (!room || !password[0]) return;
  digestInPlace(userId, password, room, declaredLength, NC_PASSWORD_MARKER);
}

// Works from the table definition and the raw buffer, without an open Rec. A definition that lacks
// either field, or whose password is not a text, is left unchanged.
void DB_HashUserPassword(const TD* td, RecBuf* buf) {
  const FieldDesc* id = DB_TDField(td, DB_USER_ID, 0);
  const FieldDesc* pw = DB_TDField(td, DB_USER_PASSWORD, 0);
  if (!id || !pw || pw->type != TYP_TEXT) return;
  u8 userId[NC_USER_ID_MAX] = {};
  const u8* v = DB_RecBufData(buf) + id->offset;
  const u32 room = static_cast<u32>(DB_FieldSize(id));
  // Copies the ID as stored, sort prefix included, so the digest matches the one made from the
  // entered record at login.
  std::memcpy(
      userId, v,
      strnlen(reinterpret_cast<const char*>(v), room < sizeof userId ? room : sizeof userId - 1));
  DB_HashPasswordValue(userId, DB_RecBufData(buf) + pw->offset, static_cast<u32>(DB_FieldSize(pw)),
                       DB_FieldLength(pw), NC_PASSWORD_MARKER);
}

// Fills all 11 bytes: marker, nine characters and terminator. The ID is digested as given, so it
// must hold the same bytes as the ID field for the result to match a stored password.
void DB_HashPasswordText(char (&out)[11], const char* userId, const char* password) {
  storedForm(reinterpret_cast<u8*>(out), kDigestChars, reinterpret_cast<const u8*>(userId),
             static_cast<u32>(std::strlen(userId)), reinterpret_cast<const u8*>(password),
             static_cast<u32>(std::strlen(password)), NC_PASSWORD_MARKER);
}

namespace {

// The second digest form of `text` into out (NC_DIGEST_S_SIZE bytes).
void digestS(char* out, const char* text) {
  // At most the first ten characters enter the digest; the text may be shorter but must then be
  // terminated.
  const u32 n = static_cast<u32>(strnlen(text, kDigestChars));
  u8 form[NC_DIGEST_S_SIZE];
  storedForm(form, kDigestChars, reinterpret_cast<const u8*>(text), n, nullptr, 0, 'S');
  for (u32 i = 1; i < kDigestChars; ++i) {
    const u8 c = form[i];
    // Letters and digits pass, anything else is folded to a letter: byte 200 gives 200 % 26 = 18,
    // an 'S', and 'a' (97) gives 19, a 'T'.
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      form[i] = static_cast<u8>('A' + c % 26);
  }
  std::memcpy(out, form, sizeof form);
}

}  // namespace

// Replaces the text by its digest in the same buffer; `room` is checked first, as the form can be
// longer than the text.
void DB_DigestS(char* text, u32 room) {
  if (room < NC_DIGEST_S_SIZE) ERR_Raise(NC_ERR_DIGEST_ROOM);
  char form[NC_DIGEST_S_SIZE];
  digestS(form, text);
  std::memcpy(text, form, sizeof form);
}

// Digests the plain text again and compares the two forms; a mismatch raises the login error.
void DB_CheckDigestS(const char* text, const char* stored) {
  char form[NC_DIGEST_S_SIZE];
  digestS(form, text);
  if (strncmp(form, stored, sizeof form) != 0) ERR_Raise(DB_ERR_LOGIN);
}

// Despite its name this computes no digest. A stored form covers the old user ID and cannot be
// carried over to the new one, so it is refused; any other value, such as an empty one, is copied
// as it is.
void NC_RehashRenamedUser(Rec* users, RecBuf* old, RecBuf* now) {
  const u8* pw = fieldBytes(users, old, DB_USER_PASSWORD);
  if (pw[0] == static_cast<u8>(NC_PASSWORD_MARKER)) ERR_Raise(DB_ERR_LOGIN);
  std::memcpy(fieldBytes(users, now, DB_USER_PASSWORD), pw, fieldRoom(users, DB_USER_PASSWORD));
}

// ---- roles and permissions --------------------------------------------------------------

NcRoleEntry* DB_RoleListOfUser(TypeCode type, const void* userId) {
  Rec* members = NC_OpenPermitted(DB_TABLE_MEMBER_OF);
  NcRoleEntry* roles = nullptr;
  // The user's memberships are read first: a table that holds one is not
  // empty, so only a user without any asks whether the table has none at all
  // (then the super-user role for every company), one request fewer.
  DB_FltSetRangeTyped(members, DB_MEMBER_USER, type, userId, nullptr);
  const TypeCode roleType = DB_RecField(members, DB_MEMBER_ROLE)->type;
  bool member = false;
  forEachRecord(members, [&](RecBuf* buf) {
    member = true;
    NcPermEntry* perms = DB_RolePermissions(roleType, fieldBytes(members, buf, DB_MEMBER_ROLE), 1);
    appendRole(&roles, perms, NC_FieldText(members, buf, DB_MEMBER_COMPANY).c_str());
  });
  if (!member) {
    // The user filter must go before the emptiness test, which is about the whole table. If others
    // have memberships and this user has none, the list stays null.
    DB_FltResetAll(members);
    if (DB_RecIsEmpty(members)) {
      u8 role[NC_USER_ID_MAX];
      appendRole(&roles, DB_RolePermissions(TYP_CODE, superUserRoleCode(role), 1), nullptr);
    }
  }
  DB_RecClose(members);
  return roles;
}

// Appends to the caller's list, so a role reached through two SIDs appears twice. The SID filter
// is left set on winAccess, where namesSuperRole relies on it.
void DB_RoleListOfSid(const char* sidText, Rec* winAccess, NcRoleEntry** roles) {
  DB_FltSetRangeTyped(winAccess, DB_WINACCESS_SID, TYP_TEXT, sidText, nullptr);
  const TypeCode roleType = DB_RecField(winAccess, DB_WINACCESS_ROLE)->type;
  forEachRecord(winAccess, [&](RecBuf* buf) {
    NcPermEntry* perms =
        DB_RolePermissions(roleType, fieldBytes(winAccess, buf, DB_WINACCESS_ROLE), 1);
    appendRole(roles, perms, NC_FieldText(winAccess, buf, DB_WINACCESS_COMPANY).c_str());
  });
}

// Opens the tables, lets `walk` report the account's SIDs to DB_SidCallback and collects the
// outcome. `wantSuper` is the input in `out`; the other members are reset first and set only on
// success, when the caller takes over both blocks.
ErrorCode NC_RoleListOfSids(NcSidWalk walk, void* arg, NcSidRoles* out) {
  out->roles = nullptr;
  out->sids = nullptr;
  out->super = 0;
  WinLogon w{};
  w.wantSuper = out->wantSuper;
  w.winAccess = NC_OpenPermitted(DB_TABLE_WINACCESS);
  w.winLogin = NC_OpenPermitted(DB_TABLE_WINLOGIN);
  w.loginBuf = DB_RecBufAlloc(w.winLogin);
  Rec* members = NC_OpenPermitted(DB_TABLE_MEMBER_OF);
  // No security defined: the super-user role for every company.
  if (DB_RecIsEmpty(members) && DB_RecIsEmpty(w.winLogin)) {
    u8 role[NC_USER_ID_MAX];
    appendRole(&w.roles, DB_RolePermissions(TYP_CODE, superUserRoleCode(role), 1), nullptr);
    w.found = 1;
    w.allRoles = 1;
    w.super = 1;
  }
  DB_RecClose(members);
  // The walk still runs when no security is defined, since the SIDs and the account name are
  // needed in that case too.
  ErrorCode result = walk(arg, &w, DB_SidCallback);
  // The account exists, but none of its SIDs has a Windows login.
  if (!result && !w.found) result = NC_ERR_NO_WINDOWS_LOGIN;
  if (!result) {
    if (w.sids) {
      const u32 zero = 0;
      // Ends the list with a zero length word; the pointer only has to be valid, as no bytes are
      // copied from it.
      appendSid(&w, 0, reinterpret_cast<const u8*>(&zero));
    }
    out->roles = w.roles;
    out->sids = w.sids;
    out->super = w.super;
  } else {
    if (w.roles) MEM_Free(w.roles);
    if (w.sids) MEM_Free(w.sids);
  }
  DB_RecBufFree(w.loginBuf);
  DB_RecClose(w.winLogin);
  DB_RecClose(w.winAccess);
  return result;
}

// Returns one entry per permission record of the role, or null when it has none; the caller owns
// the block.
NcPermEntry* DB_RolePermissions(TypeCode type, const void* roleId, u32 permitAll) {
  Rec* rec = nullptr;
  DB_RecOpen(&rec, DB_TABLE_PERMISSION);
  if (permitAll) DB_RecPermitAll(rec);
  DB_FltSetRangeTyped(rec, DB_PERM_ROLE, type, roleId, nullptr);
  NcPermEntry* list = nullptr;
  forEachRecord(rec, [&](RecBuf* buf) {
    appendEntry(&list, NcPermEntry{NC_FieldInt(rec, buf, DB_PERM_OBJECT_TYPE),
                                   NC_FieldInt(rec, buf, DB_PERM_OBJECT_ID),
                                   DB_PermissionMaskOfRecord(rec, buf)});
  });
  DB_RecClose(rec);
  return list;
}

u32 DB_PermissionMaskOfRecord(Rec* permissions, RecBuf* buf) {
  // Fields 6..10 in this order: read, insert, modify, delete, execute.
  static constexpr u32 kDirect[] = {1, 2, 4, 8, 16};
  u32 mask = 0;
  for (u32 i = 0; i < 5; ++i) {
    // A value of 1 gives the right directly and indirectly, any other non-zero value only
    // indirectly. Read = 1 and insert = 2 give 1 | (3 << DB_RIGHTS_INDIRECT_SHIFT).
    const i32 v = NC_FieldInt(permissions, buf, DB_PERM_FIRST_RIGHT + i);
    if (v == 1)
      mask |= kDirect[i] | (kDirect[i] << DB_RIGHTS_INDIRECT_SHIFT);
    else if (v != 0)
      mask |= kDirect[i] << DB_RIGHTS_INDIRECT_SHIFT;
  }
  return mask;
}

// ---- reading the security tables --------------------------------------------------------

Rec* NC_OpenPermitted(i32 table) {
  Rec* rec = nullptr;
  DB_RecOpen(&rec, table);
  // The security tables are read to find out the user's rights, so the read cannot depend on those
  // rights.
  DB_RecPermitAll(rec);
  return rec;
}

// Points into the buffer itself, so writes change the record and the pointer ends with the buffer.
u8* NC_FieldBytes(Rec* rec, RecBuf* buf, u32 field) {
  return DB_RecBufData(buf) + DB_RecField(rec, field)->offset;
}

i32 NC_FieldInt(Rec* rec, RecBuf* buf, u32 field) {
  i32 v;
  // Copied bytewise, because a field's offset need not be aligned for an i32.
  std::memcpy(&v, NC_FieldBytes(rec, buf, field), sizeof v);
  return v;
}

std::string NC_FieldText(Rec* rec, RecBuf* buf, u32 field) {
  const char* v = reinterpret_cast<const char*>(NC_FieldBytes(rec, buf, field));
  // Bounded by the field's size, so a value that fills its field needs no terminator.
  return std::string(v, strnlen(v, static_cast<size_t>(DB_FieldSize(DB_RecField(rec, field)))));
}

// ---- Windows logon ----------------------------------------------------------------------

ErrorCode DB_LocalAccountSids(u32 nameSize, char* name, void* context, NcSidCallback callback) {
  return NC_IdentitySource().accountSids(name, nameSize, context, callback);
}

// Expects the WinLogon of NC_RoleListOfSids as its context. Each enabled SID is kept for the
// session, whether or not it has a login; disabled ones are dropped.
void DB_SidCallback(void* context, u32 length, const u8* sid, u32 attributes) {
  auto* w = static_cast<WinLogon*>(context);
  if (!(attributes & NC_SID_ENABLED)) return;
  if (!w->allRoles && length >= SID_HEADER_SIZE && length <= SID_MAX_SIZE) {
    char text[kSidTextRoom];
    SID_ToText(text, sizeof text, sid, length);
    const FieldDesc* f = DB_RecField(w->winLogin, DB_WINLOGIN_SID);
    const u32 n = static_cast<u32>(std::strlen(text));
    // A text longer than the key field cannot be in the table, so the search is left out.
    if (static_cast<i32>(n) <= DB_FieldLength(f) &&
        DB_RecSetField(w->winLogin, w->loginBuf, f, TYP_TEXT, text, static_cast<i32>(n + 1), 1)) {
      DB_Catch({DB_ERR_NOT_FOUND});
      if (DB_RecFind(w->winLogin, w->loginBuf, "=")) {
        w->found = 1;
        // Several SIDs of an account may have a login; their roles add up in one list.
        DB_RoleListOfSid(text, w->winAccess, &w->roles);
        if (w->wantSuper && !w->super) w->super = namesSuperRole(w->winAccess);
      }
    }
  }
  appendSid(w, length, sid);
}

// Returns the opener before, so a caller can put it back. With a null opener NC_PipeLogonQuery
// answers that the pipe was not found.
NcPipeOpenFn NC_SetPipeOpener(NcPipeOpenFn opener) {
  const NcPipeOpenFn before = g_pipeOpener;
  g_pipeOpener = opener;
  return before;
}

u32 NC_PipeNameValid(const char* name) {
  // Looks one character past the limit, so a name that is too long shows as n > NC_PIPE_NAME_MAX;
  // strstr then runs only on a name known to be terminated.
  const size_t n = strnlen(name, NC_PIPE_NAME_MAX + 1);
  if (n == 0 || n > NC_PIPE_NAME_MAX || std::strstr(name, "..")) return 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = name[i];
    // No separator is among these characters, so the name stays within the pipe folder: "a.b"
    // passes, "a/b" and "a..b" do not.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return 0;
  }
  return 1;
}

ErrorCode NC_PipeLogonQuery(const char* pipeName, u32 nameSize, char* name, u32 sidCapacity,
                            u8* userSid, u32* sidLength, void* context, NcSidCallback callback) {
  if (!NC_PipeNameValid(pipeName) || !g_pipeOpener) return NC_ERR_PIPE_NOT_FOUND;
  const ServerConnection* c = NC_Connection();
  // The folder depends on the server's name; without a connection the name is empty.
  const std::string folder = NC_PipeFolder(c ? c->names.serverName : "");
  if (folder.empty()) return NC_ERR_PIPE_NOT_FOUND;
  const std::string path = folder + pipeName;
  NcPipe pipe{};
  if (const ErrorCode code = g_pipeOpener(path.c_str(), &pipe))
    return code == kPipeMissing ? NC_ERR_PIPE_NOT_FOUND : code;
  const ErrorCode code =
      pipeLogon(pipe, nameSize, name, sidCapacity, userSid, sidLength, context, callback);
  // Closed before the result is looked at, so a failed exchange releases the handle as well.
  pipe.close(pipe.handle);
  return code;
}

// Runs the full query but keeps only the account name; the SIDs are read and dropped.
ErrorCode NC_PipeLogonName(const char* pipeName, u32 nameSize, char* name) {
  u8 sid[NC_USER_SID_MAX];
  u32 sidLength = 0;
  return NC_PipeLogonQuery(pipeName, nameSize, name, sizeof sid, sid, &sidLength, nullptr,
                           ignoreSid);
}

ErrorCode NC_PipeReadExact(const NcPipe& pipe, u32 n, void* buffer) {
  u32 done = 0;
  if (!n) return 0;
  // Makes a single call, so the opener's read function must itself wait for all n bytes; fewer
  // count as a broken reply.
  if (const ErrorCode code = pipe.read(pipe.handle, buffer, n, &done)) return code;
  return done == n ? 0 : NC_ERR_PIPE_SHORT;
}

// ---- accessors --------------------------------------------------------------------------

const char* DB_CurrentUserId() {
  // Skips the sort prefix in byte 0, which is zero while no user is known. The pointer is valid
  // only as long as the session.
  return g_session && g_session->userId[0] ? reinterpret_cast<const char*>(g_session->userId + 1)
                                           : "";
}

u32 DB_IsLoggedIn() { return g_session ? g_session->loggedIn : 0; }

void DB_ForEachSessionSid(void* arg, NcSessionSidFn fn) {
  if (!g_session || !g_session->sids || !fn) return;
  // {u32 length n, n bytes padded to 4} ..., a zero word; bounded by the block.
  const u8* p = g_session->sids;
  const u8* end = p + MEM_Size(g_session->sids);
  while (p + 4 <= end) {
    const u32 n = RT_LoadLE32(p);
    // Stops at the zero word and also at a length that exceeds the rest of the block.
    if (n == 0 || n > static_cast<u32>(end - p - 4)) return;
    fn(arg, n, p + 4);
    // Steps by the padded size that appendSid used: a SID of 15 bytes moves p on by 4 + 16 = 20.
    p += 4 + ((n + 3) & ~3u);
  }
}

u32 DB_UsesWindowsLogon() {
  // An installed hook decides alone; otherwise the connection does, and without one the answer is
  // no.
  if (g_seams.windowsLogon) return g_seams.windowsLogon();
  const ServerConnection* c = NC_Connection();
  return c ? c->windowsLogon : 0;
}

NcLoginSeams NC_SetLoginSeams(const NcLoginSeams* seams) {
  const NcLoginSeams before = g_seams;
  // Replaces all hooks at once, and null removes them; passing the returned value back restores
  // the earlier state.
  g_seams = seams ? *seams : NcLoginSeams{};
  return before;
}

u32 NC_DatabaseIsOpen() {
  if (g_seams.databaseOpen) return g_seams.databaseOpen();
  const NcRequestBuffer* b = NC_Buffer();
  // Without a request buffer no database can be open.
  return b && b->databaseOpen ? 1 : 0;
}

}  // namespace rt
