// nc_login.h: the login: who the user is (UserSession), the user's roles
// with their permission lists per company, the stored password form of the
// User table, the Windows logon, and the announcement of the user to the
// server (request 0x1F).
//
// A login makes the process's one UserSession, a zeroed runtime block with a
// destroy handler, owned by the database object. A database login checks a
// user ID and password against the User table; a Windows logon (the
// connection's switch) identifies the account from the process's identity
// (nc_identity.h) or, with a server, by a named pipe. An empty User table
// means that no security applies: every login succeeds with every right.
//
// Passwords are kept in the User table in a digest form: '~' and up to nine
// characters of an MD5 digest over the user ID (as it lies in the record,
// sort prefix included) and the password. A password typed in at the login
// is always digested, also when it already looks like a stored form, so that
// knowing a stored value is not enough to log in. Where records are written,
// a well-formed stored form is left as it is (a record read and written back
// keeps its password), any other password is digested, and a value that
// begins with the marker without being a stored form is refused: nothing is
// ever kept in the clear.
//
// Security tables are read here with every permission. The digest, the
// compares and everything read from the pipe are bounded by their fields.
#pragma once

#include <string>

#include "db/rec.h"
#include "db/rec_key.h"
#include "db/td.h"
#include "nc/nc_identity.h"
#include "rt/err.h"
#include "rt/rt_base.h"
#include "types/dt.h"

namespace rt {

// ---- tables and fields ------------------------------------------------------------------

// The User table (2000000002) is DB_TABLE_USER of db/rec_key.h.
constexpr i32 DB_TABLE_WINACCESS = 2000000053;
constexpr i32 DB_TABLE_WINLOGIN = 2000000054;
// Member Of under the name of the login's table list (DB_TABLE_MEMBER_OF of
// db/txn.h is the same table); Permission (2000000005) is
// DB_TABLE_PERMISSION of db/txn.h.
constexpr i32 DB_TABLE_MEMBEROF = 2000000003;

constexpr u32 DB_USER_ID = 1;            // Code
constexpr u32 DB_USER_PASSWORD = 2;      // Text, the stored form
constexpr u32 DB_USER_EXPIRES = 4;       // Date, 0 = never
constexpr u32 DB_MEMBER_USER = 1;        // Code
constexpr u32 DB_MEMBER_ROLE = 3;        // Code
constexpr u32 DB_MEMBER_COMPANY = 5;     // Text 30, empty = every company
constexpr u32 DB_PERM_ROLE = 1;          // Code
constexpr u32 DB_PERM_OBJECT_TYPE = 3;   // Option
constexpr u32 DB_PERM_OBJECT_ID = 4;     // Integer, 0 = every object of the type
constexpr u32 DB_PERM_FIRST_RIGHT = 6;   // read, insert, modify, delete, execute: 6..10
constexpr u32 DB_WINACCESS_SID = 1;      // Text, the SID's text form
constexpr u32 DB_WINACCESS_ROLE = 2;     // Code
constexpr u32 DB_WINACCESS_COMPANY = 3;  // Text 30
constexpr u32 DB_WINLOGIN_SID = 1;       // Text

// ---- codes ------------------------------------------------------------------------------

// The login failed: no credentials, an unknown user, a wrong password, or a
// user with a stored password renamed.
constexpr ErrorCode DB_ERR_LOGIN = 0x51304D5;
// The user's login has expired.
constexpr ErrorCode DB_ERR_LOGIN_EXPIRED = 0x1130522;
// Windows logon: no SID of the account has a Windows login.
constexpr ErrorCode NC_ERR_NO_WINDOWS_LOGIN = 0x1130567;
// The Windows-logon pipe does not exist (or its name is not a pipe name).
constexpr ErrorCode NC_ERR_PIPE_NOT_FOUND = 0x1130568;
// The pipe delivered fewer bytes than asked for.
constexpr ErrorCode NC_ERR_PIPE_SHORT = 0x11103F1;
// A length in the pipe reply exceeds its limit. (Not the missing-text code
// 0x52F0003, whose text would tell of a message text.)
constexpr ErrorCode NC_ERR_PIPE_LONG = 0x11306C0;
// A password written to the User table begins with the marker of the stored
// form but is not a stored form the field can hold.
constexpr ErrorCode NC_ERR_PASSWORD_FORM = 0x11306C2;
// The second digest form was asked for into fewer than NC_DIGEST_S_SIZE bytes.
constexpr ErrorCode NC_ERR_DIGEST_ROOM = 0x11306C4;

// ---- the session ------------------------------------------------------------------------

constexpr u32 NC_USER_ID_MAX = 252;  // bytes of the user ID (a Code value)
constexpr u32 NC_COMPANY_MAX = 30;   // characters of a company name
constexpr u32 NC_ACCOUNT_NAME_MAX = 251;
constexpr char NC_PASSWORD_MARKER = '~';

// A permission entry: {object type, object id (0 = every object of the
// type), mask}. A permission list is a runtime block of these entries; its
// size divided by 12 is their number.
struct NcPermEntry {
  i32 type;
  i32 id;
  u32 mask;
};
static_assert(sizeof(NcPermEntry) == 12);

// A role entry: the role's permission list (null when it has none) and the
// company it counts for (null: every company). A role list is a runtime block
// of these entries; the lists and texts they name are its children.
struct NcRoleEntry {
  NcPermEntry* permissions;
  char* company;
};

struct UserSession {
  u8 userId[NC_USER_ID_MAX];  // a Code value: prefix byte, text, terminator
  NcRoleEntry* roles;         // null when none
  u8* sids;                   // Windows logon: {u32 length n, n bytes padded to 4} ..., a zero word
  u32 loggedIn;
  u32 noUsers;  // no security applies: every right is granted
  char company[NC_COMPANY_MAX + 1];
};

// The process's session, or null.
UserSession* NC_Session();
// A new zeroed session made the process's one (an existing one is freed
// first); owned by the innermost frame's owner until the login places it.
UserSession* DB_NewUserSession();
// Frees the process's session, if any.
void DB_FreeUserSession();

u32 NC_RoleCount(const NcRoleEntry* roles);
u32 NC_PermCount(const NcPermEntry* list);

// ---- logging in -------------------------------------------------------------------------

// Fills the user ID (field 1) and password (field 2) of the empty User
// record `buf`; sets *allRights to let the user in with every right. Returns
// non-zero to go on; 0 ends the login by unwinding without a message.
using DbLoginCallback = u32 (*)(Rec* users, RecBuf* buf, u32* allRights);

// Runs the login for the process's new, empty session (DB_NewUserSession).
// Takes the caller's catch list: a database login returns DB_ERR_LOGIN only
// when the list catches it, else raises it; without a callback on a table
// with users the result is DB_ERR_LOGIN. A Windows logon raises its errors.
ErrorCode DB_LoginSession(DbLoginCallback callback);
// Logs in again with these credentials: frees the session, makes a new one
// and logs in through DB_LoginFromSettings. The caller's catch list is
// passed to the login. NC_ERR_NO_DATABASE without an open database. The kept
// password is wiped when the login ends.
ErrorCode DB_Login(const char* userId, const char* password);
// The callback of DB_Login: the kept user ID and password. Credentials
// longer than their fields raise DB_ERR_LOGIN.
u32 DB_LoginFromSettings(Rec* users, RecBuf* buf, u32* allRights);
// A new session and a login without credentials, as the database open does;
// on failure the session is freed and the failure returned (nothing raised).
ErrorCode DB_NewSessionLogin(DbLoginCallback callback);
// The login of the existing session again, without credentials (a resume).
ErrorCode DB_Relogin();
// The same through the login hook; no hook is ever set, so it is DB_Relogin.
ErrorCode DB_ReloginWithHook();
// Releases the lock object, empties the object cache, frees the session.
void DB_Logout();

// The entered User record's password (field 2, digested in a copy for the
// user ID of field 1) against the stored record of that user ID; raises
// DB_ERR_LOGIN when there is none or the passwords differ. The entered
// record is left as it is.
void DB_VerifyUserPassword(Rec* users, RecBuf* entered);

// The check of an entered User record against the stored one (compare: the
// password fields must be equal), the expiry, and the filling of the session
// (user ID, request 0x1F, role list). Returns DB_ERR_LOGIN with noRaise,
// else raises it; an expired login raises DB_ERR_LOGIN_EXPIRED.
ErrorCode DB_CheckPassword(Rec* users, RecBuf* entered, u32 compare, u32 noRaise);

// ---- the stored password form -----------------------------------------------------------

// Replaces the Text password value (room bytes) by marker + digest
// characters of MD5(user ID value up to its terminator, password up to its
// terminator); the number of characters follows from the field's declared
// length (at most nine; fewer for a short field), bounded by room. An empty
// password, or one already in stored form (NC_IsStoredPassword), is left as
// it is; one that begins with the marker without being a stored form raises
// NC_ERR_PASSWORD_FORM and is left unchanged.
void DB_HashPasswordValue(const u8* userId, u8* password, u32 room, i32 declaredLength,
                          char marker);
// 1 when the value (room bytes) is a stored form the digest can have made for
// a field of this declared length: the marker, then exactly as many
// characters as the field keeps, none of them a character the digest bumps
// away (a control character of the character tables).
u32 NC_IsStoredPassword(const u8* password, u32 room, i32 declaredLength, char marker);
// The same for a password typed in at a login: only an empty one is left.
void NC_DigestEnteredPassword(const u8* userId, u8* password, u32 room, i32 declaredLength);
// The User table's field validation of the password: a plain password in
// field 2 becomes its stored form for the user ID in field 1.
void DB_HashUserPassword(const TD* td, RecBuf* buf);
// The digest on plain texts (no sort prefix), always '~' + 9 characters
// into out (11 bytes).
void DB_HashPasswordText(char (&out)[11], const char* userId, const char* password);
// The second digest form: 'S' and nine characters from MD5 over the text (at
// most its first ten characters), the digest bytes bumped off the control
// characters, every character outside 'A'..'Z' and '0'..'9' then replaced by
// 'A' + (character mod 26). DB_DigestS writes it over the text (room bytes,
// at least 11, else NC_ERR_DIGEST_ROOM is raised); DB_CheckDigestS raises
// DB_ERR_LOGIN when `stored` is not the form of `text`.
constexpr u32 NC_DIGEST_S_SIZE = 11;
void DB_DigestS(char* text, u32 room);
void DB_CheckDigestS(const char* text, const char* stored);

// A User record moves to a new user ID (old -> now): a plain or empty
// password goes over unchanged; a stored one cannot (its digest depends on
// the user ID) and the rename fails with DB_ERR_LOGIN. Installed as the
// record runtime's rehashRenamedUser service (NC_InstallLoginServices).
void NC_RehashRenamedUser(Rec* users, RecBuf* old, RecBuf* now);

// ---- roles and permissions --------------------------------------------------------------

// The roles that Member Of gives the user (a Code value): a new role list
// under the innermost frame's owner, or {super-user role, every company}
// when Member Of is empty. Null when the user has no membership.
NcRoleEntry* DB_RoleListOfUser(TypeCode type, const void* userId);
// Appends the roles that WinAccess gives the SID text to *roles.
void DB_RoleListOfSid(const char* sidText, Rec* winAccess, NcRoleEntry** roles);
// The permissions of a role: a new list, null when the role has none.
NcPermEntry* DB_RolePermissions(TypeCode type, const void* roleId, u32 permitAll);
// The mask of a Permission record: per right value 0 nothing, 1 both bits,
// any other value the indirect bit.
u32 DB_PermissionMaskOfRecord(Rec* permissions, RecBuf* buf);

// ---- reading the security tables --------------------------------------------------------

// Opens a table of the current company with every permission.
Rec* NC_OpenPermitted(i32 table);
// A field's bytes in the record; its Integer (or Option, Date) value; its
// Text value up to the terminator within the field.
u8* NC_FieldBytes(Rec* rec, RecBuf* buf, u32 field);
i32 NC_FieldInt(Rec* rec, RecBuf* buf, u32 field);
std::string NC_FieldText(Rec* rec, RecBuf* buf, u32 field);

// ---- Windows logon ----------------------------------------------------------------------

// The account of the process from the installed identity source.
ErrorCode DB_LocalAccountSids(u32 nameSize, char* name, void* context, NcSidCallback callback);
// Collects roles and SIDs of a Windows logon (context: the logon's own).
void DB_SidCallback(void* context, u32 length, const u8* sid, u32 attributes);

// The roles of a Windows logon, by the one rule the client's login and the
// server's rights both follow: Member Of and WinLogin both empty (no
// security defined) give the super-user role for every company; else every
// enabled SID that has a WinLogin row gives the roles WinAccess names for
// it (DB_RoleListOfSid). `walk` hands the account's SIDs to the callback
// with the context it is given (`arg` is its own); a code it returns is
// returned as it stands, and NC_ERR_NO_WINDOWS_LOGIN when no SID has a
// WinLogin row. On 0 `roles` is a new role list and `sids` the enabled SIDs
// in the session's form ({u32 length, bytes padded to 4} ..., a zero word;
// null when there were none), both under the innermost frame's owner;
// with `wantSuper` set, `super` tells whether a role of the list is the
// super-user role (in any company). Nothing is kept on a failure.
struct NcSidRoles {
  u32 wantSuper;
  NcRoleEntry* roles;
  u8* sids;
  u32 super;
};
using NcSidWalk = ErrorCode (*)(void* arg, void* context, NcSidCallback callback);
ErrorCode NC_RoleListOfSids(NcSidWalk walk, void* arg, NcSidRoles* out);

// The request word the pipe service expects after the protocol version.
constexpr u32 NC_PIPE_MAGIC = 0x324C5651;
// What the client appends to the server's pipe text.
constexpr const char* NC_PIPE_SUFFIX = "QUORVALE_2";
constexpr u32 NC_PIPE_NAME_MAX = 256;
// The folder every pipe path of a connection lies in, with its "/": a
// server serves its logon pipe beside its local socket, so for a socket
// path (nc_server.h) the socket's folder; for any other server the user's
// private folder (OSL_PrivateFolder), where no server's pipe is. Empty
// when there is none.
std::string NC_PipeFolder(const char* server);
constexpr u32 NC_PIPE_TEXT_MAX = 260;  // domain and user in the reply
constexpr u32 NC_PIPE_SID_MAX = 2000;  // a group SID in the reply
constexpr u32 NC_USER_SID_MAX = 200;

// A pipe end: one read or write moves at most n bytes and reports the count.
struct NcPipe {
  void* handle;
  ErrorCode (*read)(void* handle, void* buffer, u32 n, u32* done);
  ErrorCode (*write)(void* handle, const void* buffer, u32 n, u32* done);
  void (*close)(void* handle);
};
// Opens the pipe of a full path; 0 or an error (a missing pipe: the mapped
// file-not-found code 0x5010002).
using NcPipeOpenFn = ErrorCode (*)(const char* path, NcPipe* out);
// Installs the opener (null: none, every pipe is missing) and returns the
// one before. This platform has no named pipes of its own: the default is
// NC_OpenLocalPipe, a Unix domain socket.
NcPipeOpenFn NC_SetPipeOpener(NcPipeOpenFn opener);

// 1 when the server's text makes a pipe name: at most NC_PIPE_NAME_MAX
// characters of letters, digits, '_', '-' and '.', without "..".
u32 NC_PipeNameValid(const char* name);
// Asks the pipe who the client is. The name (the server's text with the
// suffix) is checked first: an invalid one is a missing pipe. Fills the
// account name, the user's SID (at most sidCapacity bytes) and calls back for
// every group. The pipe is closed in every case after it was opened.
ErrorCode NC_PipeLogonQuery(const char* pipeName, u32 nameSize, char* name, u32 sidCapacity,
                            u8* userSid, u32* sidLength, void* context, NcSidCallback callback);
// Asks the pipe for the account name only (nameSize bytes, the groups are
// not kept); the name is checked as NC_PipeLogonQuery checks it.
ErrorCode NC_PipeLogonName(const char* pipeName, u32 nameSize, char* name);
// Reads the pipe's reply to a logon request: status, domain, user, the
// user's SID (at most sidCapacity bytes) and the groups, each to the callback.
// Every length is bounded (texts NC_PIPE_TEXT_MAX, group SIDs
// NC_PIPE_SID_MAX, NC_PIPE_GROUPS_MAX groups): a longer one is
// NC_ERR_PIPE_LONG, a short read NC_ERR_PIPE_SHORT.
constexpr u32 NC_PIPE_GROUPS_MAX = 65536;
ErrorCode NC_PipeReadLogonReply(const NcPipe& pipe, u32 nameSize, char* name, u32 sidCapacity,
                                u8* userSid, u32* sidLength, void* context, NcSidCallback callback);
// Reads exactly n bytes (fewer: NC_ERR_PIPE_SHORT).
ErrorCode NC_PipeReadExact(const NcPipe& pipe, u32 n, void* buffer);

// The opener installed by default: a stream Unix domain socket at the path,
// each read and write waiting at most NC_PIPE_WAIT_MS. A path with no
// socket listening is the missing pipe.
constexpr u32 NC_PIPE_WAIT_MS = 10000;
ErrorCode NC_OpenLocalPipe(const char* path, NcPipe* out);

// The pipe server's side. A request is exactly 8 bytes: the protocol
// version and NC_PIPE_MAGIC.
constexpr u32 NC_PIPE_REQUEST_SIZE = 8;
bool NC_PipeRequestValid(const u8* request, size_t size);
// The reply NC_PipeReadLogonReply reads for an account: status 0, domain,
// user, the user's SID, the groups (each enabled).
std::vector<u8> NC_PipeLogonReply(const NcUnixAccount& account);
// A reply of a refusal: the status word alone.
std::vector<u8> NC_PipeRefusal(ErrorCode status);
// The user ID a logon of `account` announces in request 0x1F: its Code
// value's bytes, up to their terminator and at most NC_USER_ID_SIZE - 1
// (what a server compares the session's login with). Needs the runtime.
std::string NC_AccountUserId(const char* account);

// ---- accessors --------------------------------------------------------------------------

const char* DB_CurrentUserId();  // the user ID's text, "" without a session
// Calls fn(arg, length, SID) for each SID of the session's list (a Windows
// logon's), in order; nothing without a session or a list.
using NcSessionSidFn = void (*)(void* arg, u32 length, const u8* sid);
void DB_ForEachSessionSid(void* arg, NcSessionSidFn fn);
u32 DB_IsLoggedIn();
u32 DB_UsesWindowsLogon();  // the connection's switch, 0 without a connection

// ---- where the database object plugs in -------------------------------------------------

struct NcLoginSeams {
  // 1 while a database is open. Null: the request buffer's databaseOpen flag.
  u32 (*databaseOpen)();
  // The database's current date (DbInfo's word 20), compared with expiry
  // dates. Null: the runtime's work date.
  DateValue (*databaseDate)();
  // The block a logged-in session moves under (the database object). Null:
  // the runtime's default owner.
  void* (*sessionOwner)();
  // The data source's Windows-logon switch. Null: the connection's switch.
  u32 (*windowsLogon)();
};
// Installs the seams (null entries: the defaults) and returns the ones before.
NcLoginSeams NC_SetLoginSeams(const NcLoginSeams* seams);
u32 NC_DatabaseIsOpen();

}  // namespace rt
