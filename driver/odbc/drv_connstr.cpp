// drv_connstr.cpp: connection strings and attribute lists, the settings of
// SQLDriverConnect and its output connection string.
//
// There is no windowed interface on this platform: the setup, login and
// company dialogs are never shown. Where a dialog would be offered the
// settings stay as they are and the connect goes on, so a missing value
// gives the failure it gives without a prompt.
#include <strings.h>

#include <openssl/crypto.h>

#include <cstring>

#include "odbc/drv_dsn.h"
#include "odbc/drv_setup.h"
#include "platform/ui.h"
#include "odbc/drv_msg.h"
#include "odbc/drv_text.h"

namespace odbc {
namespace {

struct Keyword {
  const char* short_name;
  const char* long_name;
  int id;
};

constexpr Keyword kKeywords[] = {
    {"DSN", "DSN", DSN_KEY_DSN},
    {"DRIVER", "DRIVER", DSN_KEY_DRIVER},
    {"DESC", "DESC", DSN_KEY_DESC},
    {"Desc", "Description", DSN_KEY_DESC},
    {"CSF", "ClSrFlag", DSN_KEY_CSF},
    {"NType", "NetType", DSN_KEY_NTYPE},
    {"SName", "ServerName", DSN_KEY_SNAME},
    {"Database", "Database", DSN_KEY_DATABASE},
    {"CS", "CacheSize", DSN_KEY_CS},
    {"CN", "CompanyName", DSN_KEY_CN},
    {"OPT", "Option", DSN_KEY_OPT},
    {"UID", "UID", DSN_KEY_UID},
    {"PWD", "PWD", DSN_KEY_PWD},
    {"PPath", "ProgramPath", DSN_KEY_PPATH},
    {"QT", "QueryTimeout", DSN_KEY_QT},
    {"QTYesNo", "QueryTimeoutYesNo", DSN_KEY_QTYESNO},
    {"IT", "IdentType", DSN_KEY_IT},
    {"RO", "ReadOnly", DSN_KEY_RO},
    {"CC", "CommitCache", DSN_KEY_CC},
    {"BE", "BLOBEnable", DSN_KEY_BE},
    {"TP", "TmpPath", DSN_KEY_TP},
    {"RT", "ReceiveTimeout", DSN_KEY_RT},
    {"SGuid", "ServerGuid", DSN_KEY_SGUID},
    {"DirURI", "DirectoryURI", DSN_KEY_DIRURI},
    {"DirBase", "DirectoryBase", DSN_KEY_DIRBASE},
    {"DirUser", "DirectoryUser", DSN_KEY_DIRUSER},
    {"DirPWD", "DirectoryPassword", DSN_KEY_DIRPWD},
    {"DirTLS", "DirectoryStartTLS", DSN_KEY_DIRTLS},
    {"DirSASL", "DirectorySASL", DSN_KEY_DIRSASL},
    {"CL", "CallLog", DSN_KEY_CL},
    {"FR", "FileRoots", DSN_KEY_FR},
    {"SSL", "SSL", DSN_KEY_SSL},
    {"SSLCA", "SSLCA", DSN_KEY_SSLCA},
    {"SSLFingerprint", "SSLFingerprint", DSN_KEY_SSLFP},
    {"OSLogin", "OSLogin", DSN_KEY_OSLOGIN},
};

constexpr std::size_t kKeywordMax = 25;
constexpr std::int32_t kConnectStringMax = 32767;

// The settings part of an output string, in this order. The program folder
// is never written: it comes from the data source or the driver's own
// folder, and a connection string may not name one.
constexpr int kSettingsOrder[] = {
    DSN_KEY_DSN,      DSN_KEY_DRIVER, DSN_KEY_CSF,    DSN_KEY_SNAME,   DSN_KEY_NTYPE,
    DSN_KEY_DATABASE, DSN_KEY_CS,     DSN_KEY_OPT,    DSN_KEY_IT,      DSN_KEY_QT,
    DSN_KEY_QTYESNO,  DSN_KEY_RO,     DSN_KEY_CC,     DSN_KEY_BE,      DSN_KEY_TP,
    DSN_KEY_RT,       DSN_KEY_SGUID,  DSN_KEY_DIRURI, DSN_KEY_DIRBASE, DSN_KEY_DIRTLS,
    DSN_KEY_DIRSASL,  DSN_KEY_CL,     DSN_KEY_SSL,    DSN_KEY_SSLCA,   DSN_KEY_SSLFP,
    DSN_KEY_OSLOGIN};

constexpr char kProgramFolderRefused[] =
    "PPath (the program folder) cannot be given in a connection string: it is taken from the "
    "data source or the driver's own folder";

bool equalNoCase(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && ::strncasecmp(a.data(), b, a.size()) == 0;
}

void storeEntry(DsnSettings& s, int id, std::string_view value, bool connect_string) {
  // The program folder decides where code is loaded from: a connection
  // string (often built from user input) never sets it.
  if (id == DSN_KEY_PPATH && connect_string) {
    s.program_folder_named = true;
    return;
  }
  // Nor does it widen the folders the file table may read.
  if (id == DSN_KEY_FR && connect_string) return;
  if (id == DSN_KEY_DSN && s.source == DSN_SOURCE_NONE) s.source = DSN_SOURCE_DSN;
  if (id == DSN_KEY_DRIVER && s.source == DSN_SOURCE_NONE) s.source = DSN_SOURCE_DRIVER;
  if (!value.empty() && value.front() == '"')
    value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view{};
  DSN_SetValue(s, id, value);
}

// Parses `text[0, size)`: entries "keyword=value" separated by ";" (and by a
// NUL when `nul_separates`, an attribute list; then an empty entry ends the
// list). A connection string is the other kind.
void parseEntries(const char* text, std::size_t size, bool nul_separates, DsnSettings& s) {
  auto isEnd = [&](char c) { return c == ';' || (nul_separates && c == '\0'); };
  std::size_t i = 0;
  while (i < size) {
    if (nul_separates && text[i] == '\0') return;  // the empty entry ends the list
    std::size_t eq = i;
    while (eq < size && text[eq] != '=' && !isEnd(text[eq])) ++eq;
    if (eq >= size) return;  // a last keyword without "="
    if (text[eq] != '=') {   // an entry without "=" is skipped
      i = eq + 1;
      continue;
    }
    std::size_t end = eq + 1;
    while (end < size && !isEnd(text[end])) ++end;
    const int id = DSN_FindKeyword(std::string_view(text + i, eq - i));
    if (id >= 0) storeEntry(s, id, std::string_view(text + eq + 1, end - eq - 1), !nul_separates);
    i = end + 1;
  }
}

}  // namespace

int DSN_FindKeyword(std::string_view keyword) {
  if (keyword.size() > kKeywordMax) return -1;
  for (const Keyword& k : kKeywords)
    if (equalNoCase(keyword, k.short_name) || equalNoCase(keyword, k.long_name)) return k.id;
  return -1;
}

const char* DSN_KeywordName(int id) {
  for (const Keyword& k : kKeywords)
    if (k.id == id) return k.short_name;
  return nullptr;
}

void DSN_ParseConnectString(const char* text, std::int32_t length, DsnSettings& settings) {
  const std::int32_t n = DRV_TextLength(text, length, kConnectStringMax);
  if (n > 0) parseEntries(text, static_cast<std::size_t>(n), false, settings);
}

void DSN_ParseAttributes(const char* list, DsnSettings& settings) {
  if (!list) return;
  // The list ends with two NULs; the parse never looks past the first pair.
  std::size_t size = 0;
  while (list[size] != '\0' || list[size + 1] != '\0') ++size;
  parseEntries(list, size + 1, true, settings);
}

int DSN_AppendKeywordValue(int id, std::string* out, std::string_view value) {
  const char* keyword = DSN_KeywordName(id);
  // A ";" would end the value early and let the rest pass for another entry.
  if (!keyword || value.empty() || value.find(';') != std::string_view::npos) return 0;
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return 0;
  const bool quote = value.front() == ' ' || value.front() == '"';
  out->append(keyword).append("=");
  if (quote) out->append("\"");
  out->append(value);
  if (quote) out->append("\"");
  out->append(";");
  return 1;
}

int DSN_AppendKeyword(const DsnSettings& settings, int id, std::string* out, std::size_t size) {
  if (!settings.given(id)) return 1;
  const std::string& value = settings.value(id);
  const char* keyword = DSN_KeywordName(id);
  if (value.empty() || !keyword) return 0;
  if (out->size() + std::strlen(keyword) + value.size() + 3 >= size) return 0;
  return DSN_AppendKeywordValue(id, out, value);
}

int DSN_BuildSettingsString(const DsnSettings& settings, std::string* out, std::size_t size) {
  if (!out) return 0;
  out->clear();
  if (size < 2) return 0;
  for (int id : kSettingsOrder) {
    if (id == DSN_KEY_DSN && settings.source == DSN_SOURCE_DRIVER) continue;
    DSN_AppendKeyword(settings, id, out, size);
  }
  return 1;
}

void DSN_BuildOutConnectString(std::string* out, const char* user_id, const char* password,
                               const char* company) {
  if (user_id && *user_id) DSN_AppendKeywordValue(DSN_KEY_UID, out, user_id);
  if (password && *password) DSN_AppendKeywordValue(DSN_KEY_PWD, out, password);
  if (company && *company) DSN_AppendKeywordValue(DSN_KEY_CN, out, company);
}

void DSN_SettingsFromSession(DsnSettings& s, const OdbcConnection& dbc) {
  const sql::IsamSession* shared = dbc.environment ? dbc.environment->shared_session : nullptr;
  if (!shared) return;
  auto set = [&](int id, const std::string& v) { s.slots[id].value = v.substr(0, DSN_VALUE_MAX); };
  auto yesNo = [](bool on) { return std::string(on ? "Yes" : "No"); };
  set(DSN_KEY_DSN, dbc.dsn);
  set(DSN_KEY_DESC, "");
  set(DSN_KEY_DATABASE, shared->database);
  set(DSN_KEY_PPATH, shared->program_folder);
  set(DSN_KEY_CN, shared->company);
  set(DSN_KEY_NTYPE, shared->net_type);
  set(DSN_KEY_SNAME, shared->server_name);
  set(DSN_KEY_TP, shared->temp_folder);
  set(DSN_KEY_CSF, yesNo(shared->client_server != 0));
  set(DSN_KEY_RO, yesNo(shared->read_only_copy != 0));
  set(DSN_KEY_CC, yesNo(shared->commit_cache != 0));
  set(DSN_KEY_BE, yesNo(shared->blob_enable != 0));
  set(DSN_KEY_CS, std::to_string(shared->cache_size));
  set(DSN_KEY_IT, DSN_ValueToCaption(DSN_IdentifierCaptions, shared->identifier_type));
  set(DSN_KEY_OPT, DSN_ValueToCaption(DSN_OptionCaptions, static_cast<int>(shared->option_type)));
  set(DSN_KEY_QTYESNO, yesNo(shared->query_timeout != 0));
  if (shared->query_timeout != 0) set(DSN_KEY_QT, std::to_string(shared->query_timeout));
}

bool DSN_MayPrompt(SQLHWND window, SQLUSMALLINT completion) {
  return window != nullptr && completion != SQL_DRIVER_NOPROMPT && plt::PLT_UseWindowUi();
}

namespace {

// COMPLETE's test of a data source: complete enough to open, and it opens
// (the session is closed again at once, which stops the runtime).
bool OpensAsItIs(const DsnSettings& s) {
  sql::ConnectParams trial;
  if (!DSN_SettingsToConnectParams(s, &trial)) return false;
  const bool server = trial.client_server != 0;
  if (trial.program_folder.empty() ||
      (server ? trial.net_type.empty() || trial.server_name.empty() : trial.database.empty()))
    return false;
  char text[sql::ISAM_TEXT_SIZE] = {};
  sql::IsamSession* session = nullptr;
  const bool opened = sql::ISAM_OpenSession(trial, &session, text) == sql::ISAM_OK && session;
  if (session) sql::ISAM_CloseSession(session);
  if (!trial.password.empty()) OPENSSL_cleanse(trial.password.data(), trial.password.size());
  return opened;
}

}  // namespace

int DSN_DriverConnectCore(SQLHWND window, SQLUSMALLINT completion, const char* in,
                          std::int32_t in_length, std::string* out_string,
                          sql::ConnectParams* params, OdbcConnection* dbc,
                          std::string* settings_part, bool* password_given) {
  if (completion > SQL_DRIVER_COMPLETE_REQUIRED) return -1;
  DsnSettings s;
  DSN_ParseConnectString(in, in_length, s);
  if (s.program_folder_named) {
    if (dbc)
      DRV_SetError(dbc->error, ISAM_ERR_GENERAL, DSN_ComposeError(kProgramFolderRefused).c_str());
    return -1;
  }
  // Only a password the caller gave ever goes back out.
  std::string given_password;
  if (s.given(DSN_KEY_PWD)) given_password = s.value(DSN_KEY_PWD);
  struct Wipe {
    std::string& text;
    ~Wipe() {
      if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
  } wipe{given_password};

  std::string why;
  auto failed = [&]() {
    if (dbc) DRV_SetError(dbc->error, ISAM_ERR_GENERAL, DSN_ComposeError(why).c_str());
    return -1;
  };
  if (DSN_ReadOdbcIni(s, &why) != 0) return failed();
  const OdbcEnvironment* env = dbc ? dbc->environment : nullptr;
  const sql::IsamSession* shared = env && env->shared_count > 0 ? env->shared_session : nullptr;
  s.shared_session = shared != nullptr;
  if (dbc) DRV_ClearError(dbc->error);

  const bool windowed = DSN_MayPrompt(window, completion);
  bool dialog = false;
  if (shared && completion != SQL_DRIVER_NOPROMPT) {
    // Completing against an open session: its database, folder, company and
    // modes are the ones to use (the setup dialog shows them locked).
    DSN_SettingsFromSession(s, *dbc);
    if (completion == SQL_DRIVER_PROMPT) {
      dialog = windowed;
    } else {
      sql::ConnectParams check;
      if (!DSN_SettingsToConnectParams(s, &check, &why)) return failed();
      if (!DSN_SameDatabase(check, *shared)) {
        DRV_SetError(dbc->error, DRV_MSG_CONNECTION_REJECTED);
        return -1;
      }
    }
  } else if (!shared && windowed) {
    dialog = completion == SQL_DRIVER_PROMPT || !OpensAsItIs(s);
  }
  if (dialog) {
    if (dbc) DRV_ClearError(dbc->error);
    const int answer = DSN_RunSetupDialog(s);
    if (answer == 0) return 100;
    // OK goes on with what the dialog holds; a dialog that cannot be shown
    // after all leaves the settings as they are.
  }

  std::string out;
  DSN_BuildSettingsString(s, &out, SIZE_MAX);
  if (!DSN_SettingsToConnectParams(s, params, &why)) return failed();
  if (settings_part) *settings_part = out;
  if (password_given) *password_given = !given_password.empty();
  // A joining connection works in the open session's company.
  DSN_BuildOutConnectString(&out, params->user_id.c_str(), given_password.c_str(),
                            shared ? shared->company.c_str() : params->company.c_str());
  out.append("SERVER=N;");
  if (out_string) *out_string = std::move(out);
  return 0;
}

}  // namespace odbc
