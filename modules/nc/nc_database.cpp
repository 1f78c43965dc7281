// nc_database.cpp: the database object: its block and accessors, the open
// (requests 0x15 and 0x1B, the check word, the character tables, the
// super-user role), the property requests 0x31 and 0x32, the local open and
// close, and the other database-level requests (0x16, 0x17, 0x2C).
//
// Every reply is read to exactly its end: a reply shorter than what its
// request reads, or longer, is NC_ERR_BAD_REPLY and nothing more of it is
// read. Names and values are checked before the first byte of their request
// is written, so that a refused request leaves nothing half built in the
// buffer.
#include "nc/nc_database.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "db/db_calllog.h"
#include "db/db_err.h"
#include "db/db_services.h"
#include "db/db_tabletest.h"
#include "db/flt_match.h"
#include "db/objcache.h"
#include "db/txn.h"
#include "nc/nc_diag.h"
#include "nc/nc_request.h"
#include "nc/nc_stub.h"
#include "nc/nc_tabledef.h"
#include "rt/byteorder.h"
#include "rt/err.h"
#include "rt/err_text.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "types/cht.h"
#include "types/lng.h"
#include "types/tstr.h"
#include "types/txt.h"
#include "types/typ.h"

namespace rt {
namespace {

Database* g_database = nullptr;
NcDatabaseSeams g_seams = {};

constexpr u32 kNameMax = NC_NAME_SIZE - 1;  // characters of a database name
constexpr u32 kOpWord = 4;

uptr databaseHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
    if (g_database == block) {
      g_database = nullptr;
      if (NcRequestBuffer* b = NC_Buffer()) b->databaseOpen = 0;
    }
    // Entries still in use stay; a destroy handler reports nothing.
    if (DB_ObjCachePurgeCaught())
      if (MessageBlock* kept = ERR_TakeText()) MEM_Free(kept);
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

Database& openDatabase() {
  if (!g_database || !g_database->open) ERR_Raise(NC_ERR_NO_DATABASE);
  return *g_database;
}

// Ends the request, sends it and waits for its reply.
void sendNow() {
  NC_EndRequest();
  NC_SendRequest(0);
}

// A request of the opcode word alone, without reply data.
void simpleRequest(u8 op) {
  NC_BeginRequest(0, kOpWord);
  NC_PutOpWord(op);
  sendNow();
  NC_ReplyEnds();
}

// A database name for request 0x15 or 0x17: at most kNameMax characters.
void checkName(const char* name) {
  if (name && std::strlen(name) > kNameMax)
    ERR_RaiseArgs(TSTR_ERR_TOO_LONG, {ArgInt(1, kNameMax), ArgText(2, ""), ArgText(3, name)});
}

// The name field: the checked name, zero-filled to NC_NAME_SIZE bytes.
void putName(const char* name) {
  char field[NC_NAME_SIZE] = {};
  if (name) std::memcpy(field, name, std::strlen(name));
  NC_PutBytes(field, sizeof field);
}

void openRequest(const char* name, u32 openMode) {
  NC_BeginRequest(0, kOpWord + NC_NAME_SIZE);
  NC_PutOpWord(NC_OP_OPEN_DATABASE, openMode != 0);
  putName(name);
  sendNow();
  NC_ReplyEnds();
}

// Passes on the failure a region kept: the code with its composed text; a
// region that kept no code (a silent unwind, or a text shown already) unwinds
// silently again.
[[noreturn]] void passOn(ErrorCode code, MessageBlock* kept) {
  const std::string text = kept ? kept->text : "";
  if (kept) MEM_Free(kept);
  if (!code) EXC_Throw(0);
  if (text.empty()) ERR_Raise(code);
  ERR_RaiseText("%1", code, {ArgText(1, text.c_str())});
}

// Request 0x15 in a region of its own: false when the engine answered that it
// cannot open the name (0x1130533, dropped; its reason into *reason), true
// when it opened it; every other failure is passed on.
bool openUnlessCannot(const char* name, u32 openMode, std::string* reason) {
  if (!EXC_Region(EXC_REPORT_KEEP, [&] { openRequest(name, openMode); })) return true;
  const ErrorCode code = ERR_LastCode();
  MessageBlock* kept = ERR_TakeText();
  if (code == NC_ERR_CANNOT_OPEN && NC_LastServerStatus() == NC_ERR_CANNOT_OPEN) {
    if (kept) MEM_Free(kept);
    *reason = NC_LastCannotOpenReason();
    return false;
  }
  passOn(code, kept);
}

// Request 0x31 queued: its reply is read with takeProperty once the packet
// that carries it is sent.
void queueProperty(u32 id) {
  NC_BeginRequest(0, kOpWord);
  NC_PutOpWord(NC_OP_GET_DBPROPERTY, 0, static_cast<u16>(id));
  NC_EndRequest();
}

// The next 0x31 reply of the packet: the value into out (at most capacity
// bytes), its length returned, the reply's first word in *first.
u32 takeProperty(u32 id, void* out, u32 capacity, u32* first) {
  const u32 w0 = NC_ReadWord();
  const u32 length = NC_ReadWord() >> 16;
  if (length > capacity) {
    NC_DropReply();
    char name[16];
    std::snprintf(name, sizeof name, "0x%X", id & 0xFFFF);
    ERR_RaiseArgs(NC_ERR_PROPERTY_LONG,
                  {ArgText(DB_ARG_PROPERTY, name), ArgInt(DB_ARG_NUMBER, length),
                   ArgInt(DB_ARG_LIMIT, capacity)});
  }
  NC_ReadBytes(out, length);
  if (first) *first = w0;
  return length;
}

// Request 0x31 on its own, its reply read to its end.
u32 readProperty(u32 id, void* out, u32 capacity, u32* first) {
  queueProperty(id);
  NC_SendRequest(0);
  const u32 length = takeProperty(id, out, capacity, first);
  NC_ReplyEnds();
  return length;
}

// A property's value as a u32: its 4-byte value, or the reply's first word
// when it has none.
u32 propertyWord(const u8 (&value)[4], u32 length, u32 first) {
  if (length == 0) return first;
  if (length != sizeof value) ERR_Raise(NC_ERR_BAD_REPLY);
  return RT_LoadLE32(value);
}

u32 readWordProperty(u32 id) {
  u8 value[4];
  u32 first = 0;
  const u32 n = readProperty(id, value, sizeof value, &first);
  return propertyWord(value, n, first);
}

void writeProperty(u32 id, const void* value) {
  const i32 size = TYP_ValueSize(static_cast<TypeCode>(id), value);
  NC_BeginRequest(0, 2 * kOpWord);
  NC_PutOpWord(NC_OP_SET_DBPROPERTY);
  u8 head[4];
  RT_StoreLE16(head, static_cast<u16>(id));
  RT_StoreLE16(head + 2, static_cast<u16>(size));
  NC_PutBytes(head, sizeof head);
  NC_PutPadded(value, static_cast<u32>(size));
  sendNow();
  NC_ReplyEnds();
}

// The name of a DbInfo record into out; NC_ERR_BAD_REPLY when it does not
// end within its field.
void infoName(const u8* info, char (&out)[NC_NAME_SIZE]) {
  const void* end = std::memchr(info + NC_DBINFO_NAME, 0, NC_NAME_SIZE);
  if (!end) ERR_Raise(NC_ERR_BAD_REPLY);
  std::memcpy(out, info + NC_DBINFO_NAME, NC_NAME_SIZE);
}

// A set of tables in which no character has another case.
bool caseless(const CharTables& t) {
  for (u32 c = 0; c < 256; c++)
    if (t.map[CHT_UPPER][c] != c || t.map[CHT_LOWER][c] != c) return false;
  return true;
}

// Property 0x134E (n bytes of set) made the runtime's character tables, and
// the collation maps rebuilt from them. A set without entries, or one that
// would leave no case pairs, is refused and changes nothing: every Code
// value, "@" pattern and password digest depends on the case tables.
void installCharTables(const u8* set, u32 n) {
  if (n < 4 || RT_LoadLE16(set) == 0) ERR_Raise(NC_ERR_NO_CHAR_TABLES);
  const CharTables before = CHT_Tables;
  CHT_InstallTables(set, n);  // a malformed set raises and changes nothing
  if (caseless(CHT_Tables)) {
    CHT_Tables = before;
    ERR_Raise(NC_ERR_NO_CHAR_TABLES);
  }
  DB_InitCollation(DB_Collation, CHT_Tables);
}

// The super-user role from property 0x136F's n bytes in role, or the text
// NC_TEXT_SUPER_ROLE of the application language as a Code value when it is
// empty (the character tables must be installed by then).
void superUserRoleOf(u8 (&role)[NC_ROLE_SIZE], u32 n) {
  if (n == sizeof role && !std::memchr(role, 0, sizeof role)) {
    char name[16];
    std::snprintf(name, sizeof name, "0x%X", NC_DBPROP_SUPER_ROLE);
    ERR_RaiseArgs(NC_ERR_PROPERTY_LONG, {ArgText(DB_ARG_PROPERTY, name), ArgInt(DB_ARG_NUMBER, n),
                                         ArgInt(DB_ARG_LIMIT, sizeof role - 1)});
  }
  if (n) return;
  const ErrorCode rc = TXT_FormatTextLang(role, sizeof role, NC_TEXT_SUPER_ROLE, TYP_CODE,
                                          LNG_GetAppLanguage(), nullptr, {});
  if (rc & ERR_FLAG_ERROR) ERR_Raise(rc);
}

// The three properties of every open: the check word, the character tables
// and the super-user role. None of the requests depends on another's answer,
// so they travel in one packet; the engine answers them in order and stops at
// the first that fails. The reply is read to its end first (a reply that is
// not theirs leaves nothing to read), then the values are checked in the
// order in which they were asked for one by one: the check word, the tables
// installed, and the role, whose default is made from a text in them.
void readOpenProperties(Database& db) {
  queueProperty(NC_DBPROP_CHECK_WORD);
  queueProperty(NC_DBPROP_CHAR_TABLES);
  queueProperty(NC_DBPROP_SUPER_ROLE);
  NC_SendRequest(0);
  u8 word[4];
  u32 first = 0;
  const u32 wordLength = takeProperty(NC_DBPROP_CHECK_WORD, word, sizeof word, &first);
  u8 set[CHT_SET_MAXSIZE] = {};
  const u32 setLength = takeProperty(NC_DBPROP_CHAR_TABLES, set, sizeof set, nullptr);
  u8 role[NC_ROLE_SIZE] = {};
  const u32 roleLength = takeProperty(NC_DBPROP_SUPER_ROLE, role, sizeof role, nullptr);
  NC_ReplyEnds();
  if (propertyWord(word, wordLength, first) != NC_DB_CHECK_WORD) ERR_Raise(NC_ERR_CHECK_WORD);
  installCharTables(set, setLength);
  superUserRoleOf(role, roleLength);
  std::memcpy(db.superUserRole, role, sizeof role);
}

}  // namespace

// Property 0x136F, or the text NC_TEXT_SUPER_ROLE of the application
// language as a Code value when it is empty.
void NC_ReadSuperUserRole(u8 (&role)[NC_ROLE_SIZE]) {
  std::memset(role, 0, sizeof role);
  superUserRoleOf(role, readProperty(NC_DBPROP_SUPER_ROLE, role, sizeof role, nullptr));
}

namespace {

// Tables 2000000053 and 2000000054, in a write transaction of their own
// (nested in the caller's when one runs), committed at its end.
void defineSecurityTables() {
  if (!g_seams.defineSecurityTables) return;
  DB_TxnBegin();
  g_seams.defineSecurityTables();
  DB_TxnEnd(1);
}

// The open of DB_OpenDatabase. With a reason to fill, an engine that cannot
// open the caller's name makes the open go on without it (its reason kept
// there); returns true then.
bool openWith(const char* name, u32 openMode, u32 quick, std::string* reasonIfCannot) {
  checkName(name);
  Database* db = g_database ? g_database : DB_NewDatabase();
  db->open = 0;
  if (NcRequestBuffer* b = NC_Buffer()) b->databaseOpen = 0;

  char want[NC_NAME_SIZE] = {};
  if (name) std::memcpy(want, name, std::strlen(name));
  u8 info[NC_DBINFO_SIZE];
  bool unnamed = false;
  for (u32 opens = 0;;) {
    if (want[0]) {
      if (opens == NC_OPEN_ATTEMPTS)
        ERR_RaiseArgs(NC_ERR_OPEN_REPEATED, {ArgInt(DB_ARG_NUMBER, opens), ArgText(9, want)});
      const bool caught = reasonIfCannot && opens == 0;
      opens++;
      if (caught && !openUnlessCannot(want, openMode, reasonIfCannot))
        unnamed = true;
      else if (!caught)
        openRequest(want, openMode);
    }
    NC_GetDbInfo(info);
    if (RT_LoadLE32(info + NC_DBINFO_OPEN)) break;
    infoName(info, want);
    if (!want[0]) {
      DB_FreeDatabase();
      return unnamed;
    }
  }

  NC_ClearRequestContext();
  db->id = RT_LoadLE32(info + NC_DBINFO_ID);
  infoName(info, db->name);
  db->openMode = RT_LoadLE32(info + NC_DBINFO_OPEN_MODE);
  if (!quick) readOpenProperties(*db);
  db->open = 1;
  if (NcRequestBuffer* b = NC_Buffer()) b->databaseOpen = 1;
  if (!quick) defineSecurityTables();
  if (ServerConnection* c = NC_Connection()) MEM_SetOwner(db, c);
  return unnamed;
}

void loginAtOpen(u32 again) {
  // The login's own requests are not the user's: the call log pauses.
  DbCallLogPause pause;
  if (g_seams.loginAtOpen && DB_IsDatabaseOpen()) g_seams.loginAtOpen(again);
}

// A connection whose channel (or, while suspended, whose empty server name)
// says it is local.
bool isLocal(const ServerConnection* c) {
  return c->channel ? c->channel->network == 0 : c->names.serverName[0] == 0;
}

// ---- the connection's database layer -------------------------------------------------

void hookOpen(ServerConnection*) {
  DB_NewDatabase();
  DB_OpenDatabase(nullptr, 0, 0);
  loginAtOpen(0);
}

// The database reopened by its name after a resume: 1 when it is gone or
// another one (the connection is then dropped).
u32 hookReopen(ServerConnection*) {
  if (!g_database) return 0;
  const u32 id = g_database->id;
  char name[NC_NAME_SIZE];
  std::memcpy(name, g_database->name, sizeof name);
  DB_OpenDatabase(name, g_database->openMode, 0);
  if (!DB_IsDatabaseOpen() || g_database->id != id) return 1;
  loginAtOpen(1);
  return 0;
}

void hookRelease(ServerConnection*) { DB_FreeDatabase(); }

const NcDatabaseHooks kHooks = {.open = hookOpen, .reopen = hookReopen, .release = hookRelease};

}  // namespace

const char* NC_SuperUserRole() {
  return reinterpret_cast<const char*>(openDatabase().superUserRole + 1);
}

// ---- the object ------------------------------------------------------------------------

Database* NC_Database() { return g_database; }

Database* DB_NewDatabase() {
  DB_FreeDatabase();
  auto* db = static_cast<Database*>(MEM_AllocZero(sizeof(Database)));
  MEM_SetHandler(db, databaseHandler);
  g_database = db;
  return db;
}

void DB_FreeDatabase() {
  if (g_database) MEM_Free(g_database);
}

// ---- opening ---------------------------------------------------------------------------

void DB_OpenDatabase(const char* name, u32 openMode, u32 quick) {
  openWith(name, openMode, quick, nullptr);
}

void DB_OpenLocalDatabase(const char* name, u32 openMode, u32 windowsLogon) {
  checkName(name);
  if (ServerConnection* c = NC_Connection()) {
    NC_ReleaseLockObject(c);
    DB_FreeDatabase();
    c->windowsLogon = windowsLogon;
  } else {
    DB_FreeDatabase();
    NC_MakeConnection("", windowsLogon);
  }
  DB_NewDatabase();
  // A database the engine has open instead of the one named is taken
  // without the login at open.
  std::string reason;
  if (!openWith(name, openMode, 0, &reason)) loginAtOpen(0);
  if (DB_IsDatabaseOpen()) return;
  // Nothing to work on: say why, not merely that no database is open.
  if (!name || !name[0]) ERR_Raise(NC_ERR_NO_DATABASE_NAMED);
  if (reason.empty()) reason = "the engine gave no reason";
  ERR_RaiseArgs(NC_ERR_OPEN_FAILED, {ArgText(9, name), ArgText(13, reason.c_str())});
}

void DB_CloseLocalDatabase() {
  ServerConnection* c = NC_Connection();
  if (c) NC_ReleaseLockObject(c);
  DB_FreeDatabase();
  if (c && isLocal(c)) MEM_Free(c);
}

void NC_CloseServerDatabase() {
  openDatabase();
  ServerConnection* c = NC_Connection();
  if (c) NC_ReleaseLockObject(c);
  DB_FreeDatabase();
  simpleRequest(NC_OP_CLOSE_DATABASE);
  if (c && isLocal(c)) {
    NC_ReleaseLockObject(c);
    DB_FreeDatabase();
    MEM_Free(c);
  }
}

// ---- requests of the open database ------------------------------------------------------

void NC_GetDbInfo(u8 (&out)[NC_DBINFO_SIZE]) {
  if (!NC_Buffer()) {
    std::memset(out, 0, sizeof out);
    RT_StoreLE32(out + NC_DBINFO_CACHE_KB, NC_Settings().cacheKb);
    RT_StoreLE32(out + NC_DBINFO_COMMIT_CACHE, NC_Settings().commitCache);
    RT_StoreLE32(out + NC_DBINFO_LOCAL, NC_DBINFO_LOCAL_MARK);
    return;
  }
  NC_BeginRequest(0, kOpWord);
  NC_PutOpWord(NC_OP_DB_INFO);
  sendNow();
  NC_ReadWord();
  NC_ReadBytes(out, NC_DBINFO_SIZE);
  NC_ReplyEnds();
}

u32 NC_GetDbProperty(u32 id, void* out, u32 capacity) {
  openDatabase();
  return readProperty(id, out, capacity, nullptr);
}

u32 NC_GetDbPropertyWord() {
  openDatabase();
  return readWordProperty(NC_DBPROP_WORD);
}

void NC_SetDbProperty(u32 id, const void* value) {
  openDatabase();
  const u32 low = id & 0xFFFF;
  if (low == NC_DBPROP_CHAR_TABLES || low == NC_DBPROP_READ_ONLY || low == NC_DBPROP_SUPER_ROLE)
    ERR_Raise(NC_ERR_PROPERTY_READ_ONLY);
  writeProperty(id, value);
}

void NC_SetDbPropertyAny(u32 id, const void* value) {
  openDatabase();
  writeProperty(id, value);
}

void NC_DatabaseCommand(const char* name, u32 flag, u32 word) {
  openDatabase();
  checkName(name);
  NC_BeginRequest(0, 2 * kOpWord + NC_NAME_SIZE);
  NC_PutOpWord(NC_OP_DATABASE_COMMAND, static_cast<u8>(flag));
  NC_PutWord(word);
  putName(name);
  sendNow();
  NC_ReplyEnds();
}

void NC_Notify() {
  openDatabase();
  simpleRequest(NC_OP_NOTIFY);
}

// ---- accessors ---------------------------------------------------------------------------

u32 DB_IsDatabaseOpen() { return g_database && g_database->open ? 1 : 0; }
const char* DB_DatabaseName() { return DB_IsDatabaseOpen() ? g_database->name : ""; }
u32 DB_DatabaseOpenMode() { return DB_IsDatabaseOpen() ? g_database->openMode : 0; }
u32 DB_DatabaseId() { return openDatabase().id; }

// ---- seams -------------------------------------------------------------------------------

NcDatabaseSeams NC_SetDatabaseSeams(const NcDatabaseSeams* seams) {
  const NcDatabaseSeams before = g_seams;
  g_seams = seams ? *seams : NcDatabaseSeams{};
  return before;
}

void NC_InstallDatabaseObject() {
  NC_SetDatabaseHooks(&kHooks);
  NC_InstallDefinitionRequests();
  DB_ServerDatabaseTest = NC_TestDatabase;
}

}  // namespace rt
