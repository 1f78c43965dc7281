// glue_session.cpp: the runtime's start and stop, the login, the right to use
// the driver, the companies, and the ISAM session operations.
//
// Every call into the runtime runs under the entry guard in a region that
// shows its message (GLUE_Run with kCall), so that a raised error lands in
// the driver's message hook (the glue text) and a fatal error resets the
// runtime instead of ending the host. The glue owner object owns what must
// outlive a call; its destroy handler is how a reset of the runtime becomes
// visible here.
#include "glue/glue.h"
#include "glue/glue_session.h"
#include "glue/glue_region.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>
#include <vector>

#include "db/vtable.h"
#include "db/db_err.h"
#include "db/db_module.h"
#include "db/field.h"
#include "db/formula_type.h"
#include "db/obj_load.h"
#include "db/rec_find.h"
#include "db/rec_key.h"
#include "db/recbuf.h"
#include "db/rechandle.h"
#include "db/td.h"
#include "glue/isam_cache.h"
#include "glue/isam_ident.h"
#include "nc/nc_access.h"
#include "nc/nc_company.h"
#include "nc/nc_database.h"
#include "nc/nc_directory.h"
#include "nc/nc_login.h"
#include "nc/nc_perm.h"
#include "nc/nc_proto.h"
#include "nc/nc_server.h"
#include "nc/nc_transport.h"
#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/osl_raw.h"
#include "rt/paths.h"
#include "rt/pm.h"
#include "rt/rt_services.h"
#include "rt/rt_start.h"
#include "sql/isam_hook.h"
#include "types/dt.h"
#include "types/typ.h"
#include "types/typ_start.h"

namespace glue {

using namespace rt;

namespace {

// ---- process-wide state ---------------------------------------------------------------

bool g_started = false;          // the start completed; cleared by the stop
bool g_vtRegistered = false;     // the virtual tables are registered (once per process)
bool g_accessInstalled = false;  // the server access is the connection's database layer
bool g_stopping = false;         // the stop is freeing the owner object
void* g_owner = nullptr;         // the glue owner object
ErrShowHook g_savedHook = nullptr;
bool g_hookReplaced = false;
i16 g_clientServer = 0;  // how the running start opened the database
DbFormulaHooks g_savedFormulaHooks{};
NcDatabaseSeams g_savedDatabaseSeams{};
NcLoginSeams g_savedLoginSeams{};
bool g_seamsInstalled = false;
// The tables DB_FormulaHooks.tableByNumber handed out, open with every
// right under the owner object until the stop.
std::vector<std::pair<u32, Rec*>> g_formulaTables;

// ---- small helpers --------------------------------------------------------------------

// Overwrites the text's characters, then empties it.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); i++) p[i] = 0;
  s.clear();
}
void Wipe(char* p, std::size_t n) {
  volatile char* v = p;
  for (std::size_t i = 0; i < n; i++) v[i] = 0;
}

void CopyCut(char* out, std::size_t size, const char* text) {
  if (size == 0) return;
  const std::size_t n = strnlen(text, size - 1);
  std::memcpy(out, text, n);
  out[n] = 0;
}

void RestoreHook() {
  if (!g_hookReplaced) return;
  ERR_ShowMessageHook = g_savedHook;
  g_hookReplaced = false;
}

// The regions of the session's runtime calls: the message shown, so that it
// becomes the glue text, and the glue text emptied first, so that it tells of
// this call only. An owned call's blocks belong to the glue owner object.
constexpr GlueRegion kCall{.report = EXC_REPORT_SHOW, .fresh_text = true};
constexpr GlueRegion kOwnedCall{
    .report = EXC_REPORT_SHOW, .owner = GlueOwner::Session, .fresh_text = true};

// ---- the glue owner object ------------------------------------------------------------

uptr RootObjectHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF) && block == g_owner) {
    g_owner = nullptr;
    // The tables kept for the formula hook were its children.
    g_formulaTables.clear();
    // Destroyed by anything but the stop: the runtime was reset under the
    // glue, and everything made in it is gone.
    if (!g_stopping) GLUE_MarkRuntimeEnded();
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

void FreeOwner() {
  g_formulaTables.clear();
  if (!g_owner) return;
  g_stopping = true;
  MEM_Free(g_owner);
  g_stopping = false;
  g_owner = nullptr;
}

// ---- type class 60 --------------------------------------------------------------------

TypeCode Class60Base(TypeCode type) {
  if (type != ISAM_TYPE_60_OPTION_KIND) TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE);
  return TYP_OPTION;
}

const TypeDispatcher ISAM_TypeClass60Dispatch = {nullptr, nullptr, Class60Base, nullptr,
                                                 nullptr, nullptr, nullptr,     nullptr,
                                                 nullptr, nullptr, nullptr};

// ---- what the runtime asks of the glue ------------------------------------------------

// The name of an object as its Object row keeps it; for a table without a
// row (a virtual table), the name its directory gives. Both read with every
// right.
std::string ObjectRowName(u32 type, u32 id) {
  std::string name;
  Rec* rec = DB_RecOpenObjectTable();
  DB_RecPermitAll(rec);
  RecBuf* buf = DB_RecBufAlloc(rec);
  GLUE_SetIntField(rec, buf, 1, static_cast<i32>(type));
  GLUE_SetIntField(rec, buf, 3, static_cast<i32>(id));
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(rec, buf, "=")) name = NC_FieldText(rec, buf, 4);
  DB_RecBufFree(buf);
  DB_RecClose(rec);
  return name;
}

std::string DirectoryName(u32 id) {
  std::string name;
  Rec* rec = nullptr;
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecOpen(&rec, ISAM_TABLE_VIRTUAL_DIR) != 0 || rec == nullptr) return name;
  RecBuf* buf = DB_RecBufAlloc(rec);
  GLUE_SetIntField(rec, buf, ISAM_DIRFIELD_TYPE, DB_OBJTYPE_TABLE);
  GLUE_SetIntField(rec, buf, ISAM_DIRFIELD_ID, static_cast<i32>(id));
  DB_Catch({DB_ERR_NOT_FOUND});
  if (DB_RecFind(rec, buf, "=")) name = NC_FieldText(rec, buf, 4);
  DB_RecBufFree(buf);
  DB_RecClose(rec);
  return name;
}

u32 ObjectName(char* out, u32 size, u32 type, u32 id) {
  if (size == 0) return 0;
  out[0] = 0;
  std::string name;
  if (!GLUE_Run(GLUE_SILENT, [&] {
        name = ObjectRowName(type, id);
        if (name.empty() && type == static_cast<u32>(DB_OBJTYPE_TABLE)) name = DirectoryName(id);
      }))
    return 0;
  CopyCut(out, size, name.c_str());
  return static_cast<u32>(std::strlen(out));
}

const TD* TableByNumber(u32 table) {
  for (const auto& [number, rec] : g_formulaTables)
    if (number == table) return rec->td;
  if (!g_owner) return nullptr;
  Rec* opened = nullptr;
  GLUE_Run({.owner = GlueOwner::Session}, [&] {
    Rec* rec = nullptr;
    DB_Catch({DB_ERR_NOT_FOUND});
    if (DB_RecOpen(&rec, static_cast<i32>(table)) == 0 && rec != nullptr) {
      DB_RecPermitAll(rec);
      opened = rec;
    }
  });
  if (!opened) return nullptr;
  g_formulaTables.emplace_back(table, opened);
  return opened->td;
}

void CloseFormulaTables() {
  for (const auto& entry : g_formulaTables) {
    Rec* rec = entry.second;
    GLUE_Run(GLUE_SILENT, [&] { DB_RecClose(rec); });
  }
  g_formulaTables.clear();
}

// The database's date (DbInfo's word 20), the work date when it gives none.
DateValue DatabaseDate() {
  u8 info[NC_DBINFO_SIZE];
  NC_GetDbInfo(info);
  const DateValue date = RT_LoadLE32(info + NC_DBINFO_DATE);
  return date ? date : DT_WorkDate();
}

// A logged-in session belongs to the open database.
void* SessionOwner() { return NC_Database(); }

// The login at open. A database login makes none at the first open: every
// open of the glue is followed by the connection's own login (ISAM_Login),
// which frees a session made here and purges the object cache, so a login
// without credentials at open (it succeeds only on a database without
// users) would only read the User table and its definition for nothing;
// whatever asks for a session before that login (the rights, the company)
// logs in itself. The operating-system login (the data source's OSLogin, the
// connection's Windows-logon switch) is made here, as it needs no
// credentials. The reopen after a resume logs in again as the session was.
void LoginAtOpen(u32 again) {
  if (again)
    DB_Relogin();
  else if (DB_UsesWindowsLogon())
    DB_NewSessionLogin(nullptr);
}

void InstallSeams() {
  if (g_seamsInstalled) return;
  g_savedFormulaHooks = DB_FormulaHooks;
  DB_FormulaHooks.objectName = ObjectName;
  DB_FormulaHooks.tableByNumber = TableByNumber;
  // The security tables are made by the database tool; an open defines
  // none (a read-only data source must not write at the connect).
  const NcDatabaseSeams database = {.defineSecurityTables = nullptr, .loginAtOpen = LoginAtOpen};
  g_savedDatabaseSeams = NC_SetDatabaseSeams(&database);
  const NcLoginSeams login = {.databaseOpen = nullptr,
                              .databaseDate = DatabaseDate,
                              .sessionOwner = SessionOwner,
                              .windowsLogon = nullptr};
  g_savedLoginSeams = NC_SetLoginSeams(&login);
  g_seamsInstalled = true;
}

void RestoreSeams() {
  if (!g_seamsInstalled) return;
  DB_FormulaHooks.objectName = g_savedFormulaHooks.objectName;
  DB_FormulaHooks.tableByNumber = g_savedFormulaHooks.tableByNumber;
  NC_SetDatabaseSeams(&g_savedDatabaseSeams);
  NC_SetLoginSeams(&g_savedLoginSeams);
  g_seamsInstalled = false;
}

u32 PlatformVersion() { return (OSL_IsNT() ? 0u : 0x80000000u) | OSL_WinVersion(); }

// Everything of a failed start after the hook was replaced: back as it was,
// and the runtime ended, so that a failed start leaves nothing running.
void UndoStart() {
  FreeOwner();
  RestoreSeams();
  if (EXC_RuntimeReady) EXC_ShutdownRuntime();
  RestoreHook();
}

// The glue session block's own state.
struct GlueSession : sql::SessionState {
  u32 generation = 0;        // GLUE_RuntimeGeneration when the block was made
  bool clone = false;        // made by GLUE_OpCloneSession
  sql::IsamMsg refusal = 0;  // the message of its last login (or login check), when it failed
};

GlueSession* StateOf(sql::IsamSession* session) {
  return session ? dynamic_cast<GlueSession*>(session->state) : nullptr;
}

void FreeBlock(sql::IsamSession* session) {
  if (!session) return;
  Wipe(session->password);
  delete session->state;
  session->state = nullptr;
  delete session;
}

void SessionError(sql::IsamSession* session, sql::IsamMsg number, const std::string& text) {
  sql::ISAM_SetSessionError(session, number, text);
}

// The string of a glue status (1000 to 1006: 12 to 18, else 4).
u32 StatusString(u32 status) {
  return status >= ISAM_ST_RECORD_EXISTS && status <= ISAM_ST_INIT_FAILED
             ? status - ISAM_ST_RECORD_EXISTS + sql::ISAM_ERR_RECORD_EXISTS
             : sql::ISAM_ERR_GENERAL;
}

// The composed failure text of the glue (see ISAM_ComposeError) and the
// message number of its status. A failure after which the connection to the
// server (or engine) is lost is a network error: SQLSTATE 08S01 and "Net
// error" before the runtime's text, not a general ISAM error.
std::string ComposeText(sql::IsamMsg* number) {
  char glueText[sql::ISAM_MESSAGE_SIZE] = {};
  const u32 status = ISAM_GlueStatus(glueText, sizeof glueText);
  const u32 id = StatusString(status);
  *number = static_cast<sql::IsamMsg>(id);
  if (glueText[0] == 0) return sql::ISAM_MessageText(id);
  if (GLUE_ConnectionLost())
    return sql::ISAM_MessageText(sql::ISAM_ERR_NET, (std::string(": ") + glueText).c_str());
  return sql::ISAM_MessageText(sql::ISAM_MSG_PREFIX, glueText);
}

// The User row of the entered user ID, when the password entered digests to
// the stored one and the login has not expired: 1, and *userId gets the
// stored ID's text.
int VerifyUser(const std::string& user, const std::string& password, std::string* userId) {
  int ok = 0;
  GLUE_Run(kCall, [&] {
    Rec* users = NC_OpenPermitted(DB_TABLE_USER);
    RecBuf* entered = DB_RecBufAlloc(users);
    const FieldDesc* id = DB_RecField(users, DB_USER_ID);
    const FieldDesc* pw = DB_RecField(users, DB_USER_PASSWORD);
    const u32 room = static_cast<u32>(DB_FieldSize(pw));
    // Credentials that do not fit their fields are no user's.
    if (DB_RecSetField(users, entered, id, TYP_TEXT, user.c_str(),
                       static_cast<i32>(user.size() + 1), 1) &&
        DB_RecSetField(users, entered, pw, TYP_TEXT, password.c_str(),
                       static_cast<i32>(password.size() + 1), 1)) {
      RecBuf* stored = DB_RecGet(users, entered, 1);
      if (stored) {
        NC_DigestEnteredPassword(NC_FieldBytes(users, entered, DB_USER_ID),
                                 NC_FieldBytes(users, entered, DB_USER_PASSWORD), room,
                                 DB_FieldLength(pw));
        const u32 expires = static_cast<u32>(NC_FieldInt(users, stored, DB_USER_EXPIRES));
        if (DB_RecCompareField(users, pw, stored, entered) == 0 &&
            !(expires && expires < DatabaseDate())) {
          const u8* code = NC_FieldBytes(users, stored, DB_USER_ID);
          const std::size_t codeRoom = static_cast<std::size_t>(DB_FieldSize(id));
          *userId =
              codeRoom > 1
                  ? std::string(reinterpret_cast<const char*>(code + 1),
                                strnlen(reinterpret_cast<const char*>(code + 1), codeRoom - 1))
                  : std::string();
          ok = 1;
        }
        DB_RecBufFree(stored);
      }
    }
    Wipe(reinterpret_cast<char*>(DB_RecBufData(entered)),
         static_cast<std::size_t>(users->td->recordSize) - DB_RECBUF_TRAILER);
    DB_RecBufFree(entered);
    DB_RecClose(users);
  });
  return ok;
}

// The login check of a clone: the runtime stays logged in as the first
// connection's user; the clone must be that user and know its password.
// Another user with valid credentials is told that the session belongs to
// someone else; anything else is an invalid login.
sql::IsamMsg CheckCloneLogin(const char* user, const char* password) {
  const UserSession* s = NC_Session();
  if (!s || !s->loggedIn) return sql::ISAM_ERR_INVALID_LOGIN;
  // No security applies: the runtime lets everyone in.
  if (s->noUsers) return sql::ISAM_OK;
  std::string u = user, p = password;
  ISAM_AnsiToOemInPlace(u.data());
  ISAM_AnsiToOemInPlace(p.data());
  std::string stored;
  const int verified = VerifyUser(u.c_str(), p.c_str(), &stored);
  Wipe(p);
  if (!verified) return sql::ISAM_ERR_INVALID_LOGIN;
  return stored == DB_CurrentUserId() ? sql::ISAM_OK : GLUE_MSG_OTHER_USER;
}

}  // namespace

u32 (*GLUE_SystemVersion)() = PlatformVersion;

// ---- the version check -------------------------------------------------------------------

int ISAM_CheckWindowsVersion(u32 version, u32 win95) {
  if (version >= (win95 ? 400u : 310u)) return 1;
  ISAM_SetGlueStatus(ISAM_ST_OS_VERSION, ISAM_TEXT_OS_VERSION);
  return 0;
}

// ---- the runtime ---------------------------------------------------------------------------

static_assert(sql::ISAM_RECEIVE_TIMEOUT_DEFAULT == NC_RECEIVE_TIMEOUT_DEFAULT_S &&
              sql::ISAM_RECEIVE_TIMEOUT_MAX == NC_RECEIVE_TIMEOUT_MAX_S);
static_assert(sql::ISAM_NET_TYPE_MAX == NC_NET_TYPE_MAX);

int ISAM_StartRuntime(const char* program_folder, i16 client_server, char* server, char* net_type,
                      char* database, u32 read_only, u32 cache_kb, u32 commit_cache,
                      u32 option_type, i16 identifier_type, char* text) {
  (void)read_only;
  (void)option_type;
  text[0] = 0;
  sql::ISAM_LastRuntimeMessage[0] = 0;
  sql::ISAM_LastRuntimeCode = 0;
  // 1. The settings the runtime starts with.
  ISAM_IdentifierMode = identifier_type;
  OSL_SetRuntimeBaseName(ISAM_RUNTIME_BASE_NAME);
  NC_Settings().clientKind = NC_CLIENT_KIND;
  // An empty folder is the driver library's own (the program path's folder).
  if (OSL_SetProgramDirectory(program_folder ? program_folder : "") != 0) {
    ISAM_SetGlueStatus(ISAM_ST_INIT_FAILED);
    return 0;
  }
  // 2. The system's version.
  const u32 version = GLUE_SystemVersion();
  if (!ISAM_CheckWindowsVersion(version & 0xFFFF, version >> 31)) return 0;
  // 3.-5. The process, the roots, the runtime and the power manager.
  if (RT_Services() == RT_CoreServices()) TYP_InstallServices();
  TryContext entry;
  EXC_GuardedNoRegion(entry, [] {
    OSL_InitProcess(1);
    MEM_InitRoots();
    EXC_InitRuntime();
  });
  if (!EXC_RuntimeReady || !GLUE_Run(kCall, [] { PM_Start(); })) {
    ISAM_SetGlueStatus(ISAM_ST_INIT_FAILED);
    return 0;
  }
  // 6. The driver's message hook and the glue owner object.
  g_savedHook = ERR_ShowMessageHook;
  ERR_ShowMessageHook = sql::ISAM_MessageHook;
  g_hookReplaced = true;
  // The object lives under the runtime's default owner, not under the
  // region that makes it.
  const bool owned =
      GLUE_Run({.report = EXC_REPORT_SHOW, .owner = GlueOwner::Runtime, .fresh_text = true}, [] {
        g_owner = MEM_AllocZero(0);
        MEM_SetHandler(g_owner, RootObjectHandler);
      });
  // 7. The database module, type class 60, the virtual tables (registered
  // by the module's start, once per process), the server access and the
  // login services.
  if (!owned || !GLUE_Run(kOwnedCall, [] {
        DB_ModuleInit();
        TYP_RegisterClass(&ISAM_TypeClass60Dispatch, ISAM_TYPE_CLASS_60);
        g_vtRegistered = true;
        if (!g_accessInstalled) {
          NC_InstallServerAccess();
          g_accessInstalled = true;
        }
        NC_InstallLoginServices();
        InstallSeams();
      })) {
    CopyCut(text, ISAM_START_TEXT_SIZE, sql::ISAM_LastRuntimeMessage);
    UndoStart();
    return 0;
  }
  // 8. The names in the runtime's code page.
  for (char* name : {server, net_type, database})
    if (name) ISAM_AnsiToOemInPlace(name);
  // 9. The database (the connection logs in after the start).
  const bool opened = GLUE_Run(kOwnedCall, [&] {
    NcSettings& settings = NC_Settings();
    // A network type longer than its field is refused, never cut: cut, it
    // would name another transport library.
    const char* net = net_type ? net_type : "";
    if (std::strlen(net) >= sizeof settings.netType)
      ERR_RaiseArgs(NC_ERR_BAD_NET_TYPE, {ArgText(1, net)});
    CopyCut(settings.netType, sizeof settings.netType, net);
    settings.commitCache = commit_cache;
    settings.cacheKb = cache_kb;
    if (client_server) {
      const char* guid = NC_Settings().serverGuid;
      // The data source's operating-system login is the connection's
      // Windows-logon switch.
      const u32 osLogin = settings.osLogin ? 1 : 0;
      if (guid[0])
        DB_ConnectServerByGuid(server ? server : "", osLogin, guid);
      else
        DB_ConnectServer(server ? server : "", osLogin);
    } else {
      NC_AttachServerAccess();
      DB_OpenLocalDatabase(database ? database : "", 0, settings.osLogin ? 1 : 0);
    }
    // An open that found nothing to open (a file that is no database, or
    // one another program holds) is a failure, not a start.
    if (!DB_IsDatabaseOpen()) ERR_Raise(NC_ERR_NO_DATABASE);
  });
  // 10. A failed open ends the runtime again.
  if (!opened) {
    CopyCut(text, ISAM_START_TEXT_SIZE, sql::ISAM_LastRuntimeMessage);
    UndoStart();
    return 0;
  }
  // 11. Started.
  g_started = true;
  g_clientServer = client_server;
  GLUE_MarkRuntimeStarted();
  return 1;
}

int ISAM_StopRuntime(i16 client_server) {
  if (!g_started) return 1;
  if (GLUE_RuntimeAlive()) {
    CloseFormulaTables();
    GLUE_Run(kCall, [&] {
      if (client_server)
        DB_DisconnectServer();
      else
        DB_CloseLocalDatabase();
    });
  }
  ISAM_TableNameCache.clear();
  FreeOwner();
  RestoreSeams();
  if (EXC_RuntimeReady) EXC_ShutdownRuntime();
  g_started = false;
  GLUE_MarkRuntimeEnded();
  RestoreHook();
  return 1;
}

int GLUE_RuntimeStarted() { return g_started ? 1 : 0; }

int GLUE_ConnectionLost() {
  if (!g_started) return 0;
  // A runtime reset after a fatal error took its connection with it: that
  // is a network failure only when the error that ended it was one.
  if (!GLUE_RuntimeAlive())
    return sql::ISAM_LastRuntimeCode == NC_ERR_TRANSPORT ||
                   sql::ISAM_LastRuntimeCode == NC_ERR_NOT_CONNECTED
               ? 1
               : 0;
  // A failed exchange clears the flag; a connection dropped after it leaves
  // no buffer at all.
  const NcRequestBuffer* buffer = NC_Buffer();
  return !buffer || !buffer->buffer || !buffer->connected ? 1 : 0;
}

int ISAM_RuntimeLogin(const char* user_id, const char* password) {
  char user[NC_USER_ID_MAX] = {};
  char pw[NC_USER_ID_MAX] = {};
  // Credentials longer than the login keeps them are no user's.
  if (std::strlen(user_id) >= sizeof user || std::strlen(password) >= sizeof pw) return 0;
  std::strcpy(user, user_id);
  std::strcpy(pw, password);
  ISAM_AnsiToOemInPlace(user);
  ISAM_AnsiToOemInPlace(pw);
  ErrorCode result = DB_ERR_LOGIN;
  const bool ran = GLUE_Run(kOwnedCall, [&] {
    DB_Catch({DB_ERR_LOGIN});
    result = DB_Login(user, pw);
  });
  Wipe(pw, sizeof pw);
  return ran && !(result & ERR_FLAG_ERROR) ? 1 : 0;
}

int ISAM_CheckExecutePermission() {
  u32 allowed = 0;
  GLUE_Run(kCall, [&] { allowed = DB_ObjCheckSystem(ISAM_DRIVER_OBJECT, 0); });
  return allowed ? 1 : 0;
}

int ISAM_RuntimeLogout() {
  GLUE_Run(kCall, [] { DB_Logout(); });
  return 1;
}

int ISAM_RuntimeNextCompany(char* name, std::size_t size, std::string& position) {
  int found = 0;
  std::string next;
  GLUE_Run(kCall, [&] {
    Rec* rec = nullptr;
    DB_Catch({DB_ERR_NOT_FOUND});
    if ((DB_RecOpen(&rec, ISAM_TABLE_COMPANY) & ERR_FLAG_ERROR) || rec == nullptr) return;
    DB_RecPermitAll(rec);
    RecBuf* buf = DB_RecBufAlloc(rec);
    const FieldDesc* f = DB_RecField(rec, DB_COMPANY_NAME);
    // A position that is no stored name's length ends the walk.
    if (DB_RecSetField(rec, buf, f, TYP_TEXT, position.c_str(),
                       static_cast<i32>(position.size() + 1), 1)) {
      DB_Catch({DB_ERR_NOT_FOUND});
      if (DB_RecFind(rec, buf, ">")) {
        next = NC_FieldText(rec, buf, DB_COMPANY_NAME);
        found = 1;
      }
    }
    DB_RecBufFree(buf);
    DB_RecClose(rec);
  });
  if (!found) return 0;
  position = next;
  std::string ansi = next;
  ISAM_OemToAnsiInPlace(ansi.data());
  CopyCut(name, size, ansi.c_str());
  return 1;
}

int ISAM_RuntimeSelectCompany(const char* name) {
  std::string position;
  char found[NC_COMPANY_MAX + 2];
  bool listed = false;
  while (ISAM_RuntimeNextCompany(found, sizeof found, position))
    if (std::strcmp(found, name) == 0) {
      listed = true;
      break;
    }
  if (!listed) return 0;
  // The walk has just read the name as it is stored: it is not looked up again.
  return GLUE_Run(kOwnedCall, [&] { DB_OpenListedCompany(position.c_str()); }) ? 1 : 0;
}

int ISAM_RuntimeCloseCompany() { return 1; }

// ---- the glue's failure texts ----------------------------------------------------------------

sql::IsamMsg ISAM_ComposeError(sql::IsamSession* session) {
  sql::IsamMsg number = sql::ISAM_ERR_GENERAL;
  const std::string text = ComposeText(&number);
  SessionError(session, sql::ISAM_ERR_GENERAL, text);
  return number;
}

int GLUE_SessionUsable(sql::IsamSession* session) {
  const GlueSession* state = StateOf(session);
  if (!state || state->generation != GLUE_RuntimeGeneration || !GLUE_RuntimeAlive()) {
    SessionError(session, sql::ISAM_ERR_GENERAL,
                 sql::ISAM_MessageText(sql::ISAM_MSG_PREFIX, GLUE_TEXT_RUNTIME_ENDED));
    return 0;
  }
  if (state->refusal != sql::ISAM_OK) {
    SessionError(session, sql::ISAM_ERR_GENERAL, sql::ISAM_MessageText(state->refusal));
    return 0;
  }
  return 1;
}

void* GLUE_OwnerObject() { return g_owner; }

// ---- the ISAM session operations ------------------------------------------------------------

namespace {
// The directory settings of the connection and its server GUID; the reason
// when the GUID is not one (null when all is well).
const char* ConfigureDirectory(const sql::ConnectParams& params) {
  u8 bytes[16];
  if (!params.server_guid.empty() && !ADS_GuidFromText(params.server_guid.c_str(), bytes))
    return "The server GUID (SGuid) is not a GUID of the form {XXXXXXXX-XXXX-XXXX-XXXX-"
           "XXXXXXXXXXXX}.";
  CopyCut(NC_Settings().serverGuid, sizeof NC_Settings().serverGuid, params.server_guid.c_str());
  AdsSettings s;
  s.uri = params.directory_uri;
  s.base = params.directory_base;
  s.bindDn = params.directory_user;
  s.password = params.directory_password;
  s.saslMech = params.directory_sasl;
  s.startTls = params.directory_start_tls != 0;
  ADS_Configure(s);
  return nullptr;
}

}  // namespace

sql::IsamMsg GLUE_OpOpenSession(const sql::ConnectParams& params, sql::IsamSession** session,
                                char* text) {
  text[0] = 0;
  // A runtime that was reset under the glue is cleaned up and started anew.
  if (g_started && !GLUE_RuntimeAlive()) ISAM_StopRuntime(g_clientServer);
  if (g_started) {
    // The process has its runtime open already; a second one cannot be.
    CopyCut(text, sql::ISAM_TEXT_SIZE,
            sql::ISAM_MessageText(sql::ISAM_MSG_PREFIX, "The database session is open already")
                .c_str());
    return sql::ISAM_ERR_GENERAL;
  }
  std::string server = params.server_name.c_str();
  std::string net = params.net_type.c_str();
  std::string database = params.database.c_str();
  char startText[ISAM_START_TEXT_SIZE] = {};
  const i16 cs = params.client_server ? 1 : 0;
  NC_Settings().receiveTimeoutS = params.receive_timeout;
  NC_Settings().tlsPlain = params.ssl_plain != 0;
  NC_Settings().tlsCaFile = params.ssl_ca;
  NC_Settings().tlsFingerprint = params.ssl_fingerprint;
  // The server checks the user before it opens a session; the password is
  // kept only for as long as the connection takes.
  NC_Settings().loginUser = params.user_id;
  NC_Settings().loginPassword = params.password;
  NC_Settings().osLogin = params.os_login != 0;
  struct WipePassword {
    ~WipePassword() {
      std::string& p = NC_Settings().loginPassword;
      OPENSSL_cleanse(p.data(), p.size());
      p.clear();
    }
  } wipePassword;
  if (const char* why = ConfigureDirectory(params)) {
    CopyCut(text, sql::ISAM_TEXT_SIZE, sql::ISAM_MessageText(sql::ISAM_MSG_PREFIX, why).c_str());
    return sql::ISAM_ERR_GENERAL;
  }
  if (!ISAM_StartRuntime(params.program_folder.c_str(), cs, server.data(), net.data(),
                         database.data(), params.read_only, params.cache_size, params.commit_cache,
                         static_cast<u32>(params.option_type),
                         static_cast<i16>(params.identifier_type), startText)) {
    // A server that refused the user before its session is a refused login.
    if (sql::ISAM_LastRuntimeCode == DB_ERR_LOGIN) {
      CopyCut(text, sql::ISAM_TEXT_SIZE,
              sql::ISAM_MessageText(sql::ISAM_ERR_INVALID_LOGIN).c_str());
      return sql::ISAM_ERR_INVALID_LOGIN;
    }
    sql::IsamMsg number = 0;
    const std::string composed = startText[0]
                                     ? sql::ISAM_MessageText(sql::ISAM_MSG_PREFIX, startText)
                                     : ComposeText(&number);
    CopyCut(text, sql::ISAM_TEXT_SIZE, composed.c_str());
    return sql::ISAM_LastRuntimeCode == DB_ERR_LOGIN_EXPIRED ? sql::ISAM_ERR_INVALID_LOGIN
                                                             : sql::ISAM_ERR_GENERAL;
  }
  // The folders of the data source that the file table may list.
  DB_VTSetFileRoots(params.file_roots.c_str());
  auto* s = new sql::IsamSession;
  s->database = database;
  s->program_folder = params.program_folder;
  s->net_type = net;
  s->server_name = server;
  s->server_route = sql::ISAM_ServerRoute(params);
  s->os_login = params.os_login;
  s->read_only = s->read_only_copy = params.read_only;
  s->cache_size = params.cache_size;
  s->commit_cache = params.commit_cache;
  s->blob_enable = params.blob_enable;
  s->option_type = static_cast<u32>(params.option_type);
  s->query_timeout = params.query_timeout;
  s->identifier_type = static_cast<i16>(params.identifier_type);
  s->client_server = cs;
  s->temp_folder = params.temp_folder;
  auto* state = new GlueSession;
  state->generation = GLUE_RuntimeGeneration;
  s->state = state;
  *session = s;
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpCloneSession(sql::IsamSession* shared, sql::IsamSession** session, char* text) {
  text[0] = 0;
  if (!GLUE_SessionUsable(shared)) {
    std::string reason;
    if (shared) {
      reason = shared->message;
      shared->message_pending = false;
      shared->message.clear();
    } else {
      reason = sql::ISAM_MessageText(sql::ISAM_ERR_GENERAL);
    }
    CopyCut(text, sql::ISAM_TEXT_SIZE, reason.c_str());
    return sql::ISAM_ERR_GENERAL;
  }
  auto* s = new sql::IsamSession;
  s->database = shared->database;
  s->program_folder = shared->program_folder;
  s->company = shared->company;
  s->net_type = shared->net_type;
  s->server_name = shared->server_name;
  s->server_route = shared->server_route;
  s->os_login = shared->os_login;
  s->user_id = shared->user_id;
  s->password = shared->password;
  s->read_only = shared->read_only;
  s->read_only_copy = shared->read_only_copy;
  s->cache_size = shared->cache_size;
  s->commit_cache = shared->commit_cache;
  s->blob_enable = shared->blob_enable;
  s->temp_folder = shared->temp_folder;
  s->identifier_type = shared->identifier_type;
  s->client_server = shared->client_server;
  s->option_type = shared->option_type;
  s->query_timeout = shared->query_timeout;
  auto* state = new GlueSession;
  state->generation = StateOf(shared)->generation;
  state->clone = true;
  s->state = state;
  *session = s;
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpLogin(sql::IsamSession* session, const char* user_id, const char* password) {
  GlueSession* state = StateOf(session);
  if (!state || state->generation != GLUE_RuntimeGeneration || !GLUE_RuntimeAlive()) {
    GLUE_SessionUsable(session);
    return sql::ISAM_ERR_GENERAL;
  }
  const char* user = user_id ? user_id : "";
  const char* pw = password ? password : "";
  session->user_id = user;
  session->password = pw;
  sql::IsamMsg result = state->clone                  ? CheckCloneLogin(user, pw)
                        : ISAM_RuntimeLogin(user, pw) ? sql::ISAM_OK
                                                      : sql::ISAM_ERR_INVALID_LOGIN;
  // The password is not kept once the login is done.
  Wipe(session->password);
  if (result == sql::ISAM_OK && !ISAM_CheckExecutePermission())
    result = sql::ISAM_ERR_NO_PERMISSIONS;
  state->refusal = result;
  if (result != sql::ISAM_OK) SessionError(session, result, sql::ISAM_MessageText(result));
  return result;
}

sql::IsamMsg GLUE_OpLogout(sql::IsamSession* session) {
  if (!GLUE_SessionUsable(session)) return sql::ISAM_ERR_GENERAL;
  ISAM_RuntimeLogout();
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpNextCompany(sql::IsamSession* session, char* name, std::size_t size) {
  if (!GLUE_SessionUsable(session)) return sql::ISAM_ERR_GENERAL;
  if (name == nullptr || size == 0) return sql::ISAM_ERR_GENERAL;
  if (name[0] == 0) session->company_position.clear();
  return ISAM_RuntimeNextCompany(name, size, session->company_position) ? sql::ISAM_OK
                                                                        : sql::ISAM_ERR_GENERAL;
}

sql::IsamMsg GLUE_OpSelectCompany(sql::IsamSession* session, const char* name) {
  if (!GLUE_SessionUsable(session)) return sql::ISAM_ERR_GENERAL;
  const char* wanted = name ? name : "";
  if (ISAM_RuntimeSelectCompany(wanted)) {
    session->company = wanted;
    return sql::ISAM_OK;
  }
  SessionError(session, sql::ISAM_ERR_UNKNOWN_COMPANY,
               sql::ISAM_MessageText(sql::ISAM_ERR_UNKNOWN_COMPANY, wanted[0] ? wanted : nullptr));
  return sql::ISAM_ERR_UNKNOWN_COMPANY;
}

sql::IsamMsg GLUE_OpCloseCompany(sql::IsamSession* session) {
  if (!GLUE_SessionUsable(session)) return sql::ISAM_ERR_GENERAL;
  ISAM_RuntimeCloseCompany();
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpCloseSession(sql::IsamSession* session) {
  const GlueSession* state = StateOf(session);
  // A block of an older runtime stops nothing but a runtime left reset.
  if (state && (state->generation == GLUE_RuntimeGeneration || !GLUE_RuntimeAlive()))
    ISAM_StopRuntime(session->client_server);
  FreeBlock(session);
  return sql::ISAM_OK;
}

sql::IsamMsg GLUE_OpFreeSession(sql::IsamSession* session) {
  FreeBlock(session);
  return sql::ISAM_OK;
}

}  // namespace glue
