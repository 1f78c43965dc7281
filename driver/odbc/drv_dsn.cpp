// drv_dsn.cpp: data-source settings, ODBC.INI through the installer
// library, the program folder, the connection parameters, the settings of
// SQLConnect, the shared-session comparison and ConfigDSN.
#include "odbc/drv_dsn.h"

#include <dlfcn.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>

#include <odbcinst.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "odbc/drv_msg.h"
#include "odbc/drv_pwstore.h"
#include "odbc/drv_setup.h"
#include "odbc/drv_text.h"
#include "platform/ui.h"
#include "rt/cp.h"

namespace odbc {
namespace {

constexpr char kIniFile[] = "ODBC.INI";

// Indexed by the DSN_KEY_* ids, so the order must follow them. A null entry is an id without a key
// in the file; such an id must stay out of the read and write orders, because the installer
// library takes a null key to mean the whole section.
constexpr const char* kIniKeys[DSN_KEY_COUNT] = {nullptr,   "Desc",    "CSF",
                                                 "NType",   "SName",   "Database",
                                                 "CS",      "CN",      "OPT",
                                                 "UID",     "PWD",     "PPath",
                                                 "QT",      "QTYesNo", "IT",
                                                 "RO",      "CC",      nullptr,
                                                 "BE",      "TP",      "RT",
                                                 "SGuid",   "DirURI",  "DirBase",
                                                 "DirUser", "DirPWD",  "DirTLS",
                                                 "DirSASL", "CL",      "FR",
                                                 "SSL",     "SSLCA",   "SSLFingerprint",
                                                 "OSLogin"};

// The order in which a section is read (the passwords apart).
constexpr int kReadOrder[] = {
    DSN_KEY_DESC,    DSN_KEY_PPATH,   DSN_KEY_DATABASE, DSN_KEY_CN,      DSN_KEY_CSF,
    DSN_KEY_NTYPE,   DSN_KEY_SNAME,   DSN_KEY_RO,       DSN_KEY_CC,      DSN_KEY_CS,
    DSN_KEY_QT,      DSN_KEY_QTYESNO, DSN_KEY_OPT,      DSN_KEY_IT,      DSN_KEY_UID,
    DSN_KEY_BE,      DSN_KEY_TP,      DSN_KEY_RT,       DSN_KEY_SGUID,   DSN_KEY_DIRURI,
    DSN_KEY_DIRBASE, DSN_KEY_DIRUSER, DSN_KEY_DIRTLS,   DSN_KEY_DIRSASL, DSN_KEY_CL,
    DSN_KEY_FR,      DSN_KEY_SSL,     DSN_KEY_SSLCA,    DSN_KEY_SSLFP,   DSN_KEY_OSLOGIN};

// The order in which a section is written (the passwords apart).
constexpr int kWriteOrder[] = {
    DSN_KEY_DESC,     DSN_KEY_PPATH,   DSN_KEY_CSF,    DSN_KEY_SNAME,   DSN_KEY_NTYPE,
    DSN_KEY_DATABASE, DSN_KEY_CS,      DSN_KEY_CN,     DSN_KEY_OPT,     DSN_KEY_IT,
    DSN_KEY_RO,       DSN_KEY_CC,      DSN_KEY_QT,     DSN_KEY_QTYESNO, DSN_KEY_UID,
    DSN_KEY_BE,       DSN_KEY_TP,      DSN_KEY_RT,     DSN_KEY_SGUID,   DSN_KEY_DIRURI,
    DSN_KEY_DIRBASE,  DSN_KEY_DIRUSER, DSN_KEY_DIRTLS, DSN_KEY_DIRSASL, DSN_KEY_FR,
    DSN_KEY_SSL,      DSN_KEY_SSLCA,   DSN_KEY_SSLFP,  DSN_KEY_OSLOGIN};

// The passwords, each kept in the password store under its own name: the
// data source's under the data-source name, the directory's under that name
// behind a prefix that no data-source name can have (braces are not allowed
// in one).
struct PasswordSlot {
  // The DSN_KEY_* id under which the settings hold this password.
  int id;
  const char* prefix;
};
constexpr PasswordSlot kPasswords[] = {{DSN_KEY_PWD, ""}, {DSN_KEY_DIRPWD, "{directory}"}};

// For a data source "Sales" the two names are "Sales" and "{directory}Sales".
std::string storeName(const PasswordSlot& p, const std::string& dsn) { return p.prefix + dsn; }

// The id and value arrays are read in step: the caption at index i belongs to the value at index
// i. A new entry goes into both, and into the count of the caption table further down.
constexpr std::uint32_t kOptionIds[] = {DRV_STR_OPTION_INTEGER, DRV_STR_OPTION_TEXT};
constexpr int kOptionValues[] = {DSN_OPTION_INTEGER, DSN_OPTION_TEXT};
constexpr std::uint32_t kIdentIds[] = {DRV_STR_IDENT_ALL, DRV_STR_IDENT_NO_SPACE,
                                       DRV_STR_IDENT_ALNUM, DRV_STR_IDENT_NO_DOT};
constexpr int kIdentValues[] = {DSN_IDENT_ALL, DSN_IDENT_NO_SPACE, DSN_IDENT_ALNUM,
                                DSN_IDENT_NO_DOT};

// Equal sizes are checked first, so the comparison stays inside both texts, which need not end in
// a NUL.
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A text can be neither Yes nor No, for example when it is empty. So a setting that is off by
// default is tested with isYes, and one that is on by default with isNo.
bool isYes(const std::string& v) { return equalNoCase(v, "Yes"); }
bool isNo(const std::string& v) { return equalNoCase(v, "No"); }

bool hasControl(std::string_view v) {
  // The bytes are taken as unsigned: as a signed char an accented letter above 0x7F would be
  // negative and count as a control character.
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Returns 0, the failure result of the functions here that answer 1 for success, so they can leave
// with "return setError(...)". DSN_ReadOdbcIni has the opposite convention: 0 is success and -1
// failure.
int setError(std::string* error, const std::string& text) {
  if (error) *error = text;
  return 0;
}

// A missing key and an empty one both come back as an empty text. The length is measured in the
// buffer, so a count larger than the buffer does no harm.
std::string readKey(const std::string& dsn, const char* key) {
  char buffer[DSN_VALUE_MAX + 1] = {};
  const int n = SQLGetPrivateProfileString(dsn.c_str(), key, "", buffer, sizeof buffer, kIniFile);
  if (n <= 0) return {};
  return std::string(buffer, ::strnlen(buffer, DSN_VALUE_MAX));
}

// A null `value` removes the key from the section, while "" keeps the key with an empty value.
void writeKey(const std::string& dsn, const char* key, const char* value) {
  SQLWritePrivateProfileString(dsn.c_str(), key, value, kIniFile);
}

// The keys a section holds, as the driver manager lists them (every lookup
// of a key reads the files again, so a connect asks only for the keys that
// are there). False when the list may not have fitted: then every key is
// asked for.
bool sectionKeys(const std::string& dsn, std::vector<std::string>& names) {
  std::vector<char> keys(8192, '\0');
  // With a null key name the library returns the names of the section's keys, each ended by a NUL.
  const int n = SQLGetPrivateProfileString(dsn.c_str(), nullptr, "", keys.data(),
                                           static_cast<int>(keys.size()), kIniFile);
  // A list cut at the buffer ends within the longest key name of its end.
  if (n < 0 || static_cast<std::size_t>(n) + DSN_VALUE_MAX + 2 > keys.size()) return false;
  // Steps from name to name: for "Desc", NUL, "CSF", NUL the starts are 0 and 5. An empty name
  // ends the list.
  for (std::size_t at = 0; at < static_cast<std::size_t>(n) && keys[at];) {
    const std::size_t len = ::strnlen(keys.data() + at, static_cast<std::size_t>(n) - at);
    names.emplace_back(keys.data() + at, len);
    at += len + 1;
  }
  return true;
}

// A section without keys counts as absent, so DSN_WriteOdbcIni registers it anew.
bool sectionExists(const std::string& dsn) {
  char keys[2048] = {};
  return SQLGetPrivateProfileString(dsn.c_str(), nullptr, "", keys, sizeof keys, kIniFile) > 0;
}

// A whole number: leading blanks, an optional sign and the digits that follow;
// no digits give 0, a negative number 0, a larger one than fits the maximum.
std::uint32_t wholeNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // `v` is at most UINT32_MAX before each step, so ten times that plus a digit fits in 64 bits.
    // "4294967296" ends as 4294967295, "12ab" as 12 and "-5" as 0.
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (v > UINT32_MAX) v = UINT32_MAX;
  }
  return negative ? 0 : static_cast<std::uint32_t>(v);
}

// The session keeps some names in the OEM code page, the parameters are ANSI:
// equal when the bytes are, or when the ANSI text becomes the session's.
bool sameName(const std::string& ansi, const std::string& session) {
  if (ansi == session) return true;
  // The conversion goes byte for byte and keeps the length, so names of different sizes cannot
  // match, and a copy of the ANSI text is large enough to take the OEM form.
  if (ansi.size() != session.size()) return false;
  std::string oem(ansi);
  rt::CP_AnsiToOem(ansi.c_str(), oem.data());
  return oem == session;
}

// For text with the client's length convention. `text` must not be null, which DSN_ConnectCore
// checks. The length is limited to 32767 here, and DSN_SetValue then cuts the value to
// DSN_VALUE_MAX.
void measuredCopy(DsnSettings& s, int id, const char* text, std::int32_t length) {
  const std::int32_t n = DRV_TextLength(text, length, 32767);
  DSN_SetValue(s, id, std::string_view(text, static_cast<std::size_t>(n)));
}

}  // namespace

// ---- Settings -----------------------------------------------------------------------------------

DsnSettings::~DsnSettings() {
  // The strings would free their memory with the passwords still in it, so both are overwritten
  // first. The ids are those of kPasswords; a further password has to be added in both places.
  for (int id : {DSN_KEY_PWD, DSN_KEY_DIRPWD}) {
    std::string& pwd = slots[id].value;
    if (!pwd.empty()) OPENSSL_cleanse(pwd.data(), pwd.size());
  }
}

// Marks the slot as given even when the value is empty, so an empty value from the caller still
// keeps the one in ODBC.INI from being read. A value longer than DSN_VALUE_MAX is cut without a
// message. `id` must be a valid slot; it is not checked here.
void DSN_SetValue(DsnSettings& settings, int id, std::string_view value) {
  DsnSlot& slot = settings.slots[id];
  // Wiped before the assignment, which may move to new memory and release the old text as it is.
  // This is done for each slot, so no caller has to know which ones hold a password.
  if (!slot.value.empty()) OPENSSL_cleanse(slot.value.data(), slot.value.size());
  slot.given = true;
  slot.value.assign(value.substr(0, DSN_VALUE_MAX));
}

// Null means either an id out of range or an id that has no key in the file.
const char* DSN_IniKey(int id) { return id >= 0 && id < DSN_KEY_COUNT ? kIniKeys[id] : nullptr; }

// ---- Captions -----------------------------------------------------------------------------------

const DsnCaptionTable DSN_OptionCaptions = {kOptionIds, kOptionValues, 2, DSN_OPTION_INTEGER};
const DsnCaptionTable DSN_IdentifierCaptions = {kIdentIds, kIdentValues, 4, DSN_IDENT_NO_DOT};

// The text lives in one static buffer and is good until the next call; a caller that needs it
// longer must copy it, as DSN_ValueToCaption does by returning a string.
const char* DSN_LoadString(std::uint32_t id) {
  static char buffer[255];
  if (DRV_LoadMessage(nullptr, id, buffer, sizeof buffer) <= 0) std::strcpy(buffer, "<Empty>");
  return buffer;
}

// An empty text gives the table's default, and a text that matches no caption gives -1, so the
// caller can tell the two apart.
int DSN_CaptionToValue(const DsnCaptionTable& table, std::string_view text) {
  if (text.empty()) return table.default_value;
  for (int i = 0; i < table.count; ++i)
    if (equalNoCase(text, DSN_LoadString(table.string_ids[i]))) return table.values[i];
  return -1;
}

// Here an unknown text falls back to the table's default just as an empty one does, so the caller
// cannot tell them apart.
int DSN_CaptionToIndex(const DsnCaptionTable& table, std::string_view text) {
  for (int i = 0; i < table.count; ++i)
    if (equalNoCase(text, DSN_LoadString(table.string_ids[i]))) return i;
  return table.default_value;
}

// A value that is not in the table gives an empty text.
std::string DSN_ValueToCaption(const DsnCaptionTable& table, int value) {
  for (int i = 0; i < table.count; ++i)
    if (table.values[i] == value) return DSN_LoadString(table.string_ids[i]);
  return {};
}

// ---- ODBC.INI -----------------------------------------------------------------------------------

int DSN_ReadOdbcIni(DsnSettings& settings, std::string* error) {
  const std::string dsn = settings.value(DSN_KEY_DSN);
  // Settings that name a driver instead of a data source have no section to read, and neither has
  // an empty name; both go straight to the marking at the end.
  if (settings.source != DSN_SOURCE_DRIVER && !dsn.empty()) {
    std::vector<std::string> present;
    const bool listed = sectionKeys(dsn, present);
    // A key the section does not hold reads as empty.
    auto read = [&](const char* key) {
      if (listed && std::none_of(present.begin(), present.end(),
                                 [&](const std::string& k) { return equalNoCase(k, key); }))
        return std::string();
      return readKey(dsn, key);
    };
    // What the caller gave wins over the section. The value is stored without the given mark,
    // which the last loop sets for the values that are not empty.
    for (int id : kReadOrder)
      if (!settings.given(id)) settings.slots[id].value = read(kIniKeys[id]);
    for (const PasswordSlot& p : kPasswords) {
      if (settings.given(p.id)) continue;
      // The directory's password is needed (and the store read for it) only
      // for a bind with a DN.
      if (p.id == DSN_KEY_DIRPWD && settings.value(DSN_KEY_DIRUSER).empty()) continue;
      const char* key = kIniKeys[p.id];
      std::string clear = read(key);
      if (!clear.empty()) {
        // A password written into the section by hand: it is the newest one;
        // it moves into the store and leaves the section (it stays there when
        // the store cannot take it, and the connect still uses it).
        std::string ignored;
        if (PWS_Put(storeName(p, dsn), clear, &ignored) == 0) writeKey(dsn, key, nullptr);
        DSN_SetValue(settings, p.id, clear);
        OPENSSL_cleanse(clear.data(), clear.size());
      } else {
        // No entry in the store is no error: the password stays empty and is not marked as given.
        // A store that cannot be read does end the call with -1, so the connect is not tried with
        // a password missing.
        std::string stored;
        bool found = false;
        std::string why;
        if (PWS_Get(storeName(p, dsn), &stored, &found, &why) != 0) {
          if (error) *error = why;
          return -1;
        }
        if (found) DSN_SetValue(settings, p.id, stored);
        // DSN_SetValue made its own copy, so this one is wiped before it is released.
        if (!stored.empty()) OPENSSL_cleanse(stored.data(), stored.size());
      }
    }
  }
  // From here on a value that came from the section counts as given, so a later DSN_WriteOdbcIni
  // includes it even without `write_all`. The data-source and driver names keep their marks as the
  // caller set them.
  for (int id = 0; id < DSN_KEY_COUNT; ++id)
    if (id != DSN_KEY_DSN && id != DSN_KEY_DRIVER && !settings.value(id).empty())
      settings.slots[id].given = true;
  return 0;
}

// Returns 1 for a usable name. The control-character test also catches a NUL inside the view, at
// which the installer library would stop and judge just the first part of the name.
int DSN_ValidName(std::string_view dsn) {
  if (dsn.empty() || dsn.size() > DSN_NAME_MAX || hasControl(dsn)) return 0;
  const std::string name(dsn);
  return SQLValidDSN(name.c_str()) ? 1 : 0;
}

int DSN_WriteOdbcIni(bool write_all, DsnSettings& settings, std::string* error) {
  const std::string dsn = settings.value(DSN_KEY_DSN);
  if (settings.add_request && dsn.empty()) return setError(error, "no data-source name is given");
  // Settings for a driver without a data source have nothing to store, which counts as success.
  if (settings.source == DSN_SOURCE_DRIVER) return 1;
  if (!DSN_ValidName(dsn))
    return setError(error, "\"" + dsn + "\" is not a valid data-source name");
  if (hasControl(settings.driver_description))
    return setError(error, "the driver name holds a control character");
  // Every value is checked before anything is written: a line break would
  // start another key or section of the file.
  for (int id : kWriteOrder) {
    if ((write_all || settings.given(id)) && hasControl(settings.value(id)))
      return setError(error,
                      std::string("the value of ") + kIniKeys[id] + " holds a control character");
  }
  // A change of case alone is no rename: "sales" to "Sales" would otherwise remove, in the last
  // step, the section that was just written.
  const bool renamed = settings.given(DSN_KEY_DSN) && !settings.initial_dsn.empty() &&
                       !equalNoCase(settings.initial_dsn, dsn);
  // Must be found out before the first write, which would make the section exist.
  const bool fresh = settings.add_request || !sectionExists(dsn);

  // The passwords first: when the store refuses, nothing else changes.
  std::string why;
  for (const PasswordSlot& p : kPasswords) {
    const std::string name = storeName(p, dsn);
    const std::string initial = storeName(p, settings.initial_dsn);
    int rc = 0;
    // A new password is stored under the new name and, after a rename, the entry under the old
    // name is emptied. If no password was given, the stored one moves along with the name.
    if (write_all || settings.given(p.id)) {
      rc = PWS_Put(name, settings.value(p.id), &why);
      if (rc == 0 && renamed) rc = PWS_Put(initial, "", &why);
    } else if (renamed) {
      rc = PWS_Rename(initial, name, &why);
    } else if (fresh) {
      rc = PWS_Put(name, "", &why);  // a new data source does not inherit an old password
    }
    if (rc != 0) return setError(error, why);
  }

  // Registering the data source replaces the section of that name, so it has to come before the
  // keys are written. An existing section keeps its other keys and gets a new Driver entry only if
  // a description is there.
  if (fresh) {
    if (!SQLWriteDSNToIni(dsn.c_str(), settings.driver_description.c_str()))
      return setError(error, "the data source \"" + dsn + "\" cannot be written");
  } else if (!settings.driver_description.empty()) {
    writeKey(dsn, "Driver", settings.driver_description.c_str());
  }
  // Without `write_all` a setting that was not given keeps its line in the file.
  for (int id : kWriteOrder) {
    if (!write_all && !settings.given(id)) continue;
    const std::string& v = settings.value(id);
    // CSF is written as a plain Yes or No whatever its text was. Description and program folder
    // stay in the section even when empty; any other empty value removes its key.
    if (id == DSN_KEY_CSF)
      writeKey(dsn, kIniKeys[id], isYes(v) ? "Yes" : "No");
    else if (id == DSN_KEY_DESC || id == DSN_KEY_PPATH)
      writeKey(dsn, kIniKeys[id], v.c_str());
    else
      writeKey(dsn, kIniKeys[id], v.empty() ? nullptr : v.c_str());
  }
  for (const PasswordSlot& p : kPasswords)
    writeKey(dsn, kIniKeys[p.id], nullptr);  // never a password in the clear
  // The old section goes last, so a refusal in the steps above leaves it in place.
  if (renamed) SQLRemoveDSNFromIni(settings.initial_dsn.c_str());
  return 1;
}

// The passwords go first: if the store refuses, the section is still there and the removal can be
// repeated. An entry is removed by storing an empty password under its name.
int DSN_RemoveDataSource(const std::string& dsn, std::string* error) {
  if (dsn.empty()) return setError(error, "no data-source name is given");
  std::string why;
  for (const PasswordSlot& p : kPasswords)
    if (PWS_Put(storeName(p, dsn), "", &why) != 0) return setError(error, why);
  if (!SQLRemoveDSNFromIni(dsn.c_str()))
    return setError(error, "the data source \"" + dsn + "\" cannot be removed");
  return 1;
}

// ---- Program folder -----------------------------------------------------------------------------

int DSN_FindProgramFolder(std::string* folder) {
  // Asks the loader which file holds this very function. That gives the folder of the driver's
  // library, not that of the program which loaded it.
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&DSN_FindProgramFolder), &info) || !info.dli_fname)
    return -1;
  std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return -1;
  // "/opt/drv/lib.so" becomes "/opt/drv". For a file directly under the root the slash itself is
  // kept, as an empty path would not be a folder.
  path.resize(slash == 0 ? 1 : slash);
  if (!DSN_NormalizeFolder(&path)) return -1;
  *folder = path;
  return 0;
}

// Replaces the path by its absolute form with links resolved, so DSN_SameDatabase can compare two
// folders as plain text. Returns 0 and leaves `folder` alone if it is empty, does not exist or is
// no directory.
int DSN_NormalizeFolder(std::string* folder) {
  if (folder->empty()) return 0;
  char resolved[PATH_MAX];
  if (!::realpath(folder->c_str(), resolved) || !DSN_IsDirectory(resolved)) return 0;
  *folder = resolved;
  return 1;
}

// A null path gives 0. A link to a directory counts as one, because stat follows links.
int DSN_IsDirectory(const char* path) {
  struct stat st {};
  return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// ---- Connection parameters ----------------------------------------------------------------------

std::string DSN_ComposeError(const std::string& text) {
  char prefix[DRV_MESSAGE_BUFFER];
  DRV_LoadMessage(nullptr, DRV_MSG_PREFIX, prefix, sizeof prefix);
  std::string out = prefix + text;
  // The limit covers prefix and text together, so a long text loses its end.
  if (out.size() > DRV_MESSAGE_MAX) out.resize(DRV_MESSAGE_MAX);
  return out;
}

// Returns 1, or 0 with the reason in `error`. Fields are filled as they are checked, so after a
// failure `p` is only partly set and must not be used.
int DSN_SettingsToConnectParams(const DsnSettings& s, sql::ConnectParams* p, std::string* error) {
  p->dsn = s.value(DSN_KEY_DSN);
  p->database = s.value(DSN_KEY_DATABASE);
  p->user_id = s.value(DSN_KEY_UID);
  p->password = s.value(DSN_KEY_PWD);
  p->program_folder = s.value(DSN_KEY_PPATH);
  // With no folder configured the driver's own is taken, and failing to find it is no error here.
  // A configured folder that does not exist ends the call.
  if (p->program_folder.empty()) {
    DSN_FindProgramFolder(&p->program_folder);
  } else if (!DSN_NormalizeFolder(&p->program_folder)) {
    return setError(error, "the program folder " + s.value(DSN_KEY_PPATH) + " does not exist");
  }
  p->client_server = isYes(s.value(DSN_KEY_CSF)) ? 1 : 0;
  p->net_type = s.value(DSN_KEY_NTYPE);
  if (p->net_type.size() > sql::ISAM_NET_TYPE_MAX)
    return setError(error, "the network type NType is longer than " +
                               std::to_string(sql::ISAM_NET_TYPE_MAX) + " characters");
  p->server_name = s.value(DSN_KEY_SNAME);
  p->temp_folder = s.value(DSN_KEY_TP);
  p->file_roots = s.value(DSN_KEY_FR);
  const std::string& receive = s.value(DSN_KEY_RT);
  if (!receive.empty()) {
    // wholeNumber alone would read "30s" as 30 and "-1" as 0, so the text must consist of digits,
    // five at most, before its value is compared with the limit. An empty RT leaves the field as
    // it was.
    const bool digits =
        receive.size() <= 5 && receive.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || wholeNumber(receive) > sql::ISAM_RECEIVE_TIMEOUT_MAX)
      return setError(error, "the receive time-out RT=" + receive +
                                 " is not a number of seconds from 0 to " +
                                 std::to_string(sql::ISAM_RECEIVE_TIMEOUT_MAX));
    p->receive_timeout = wholeNumber(receive);
  }
  p->server_guid = s.value(DSN_KEY_SGUID);
  p->directory_uri = s.value(DSN_KEY_DIRURI);
  p->directory_base = s.value(DSN_KEY_DIRBASE);
  p->directory_user = s.value(DSN_KEY_DIRUSER);
  p->directory_password = s.value(DSN_KEY_DIRPWD);
  p->directory_sasl = s.value(DSN_KEY_DIRSASL);
  p->directory_start_tls = isYes(s.value(DSN_KEY_DIRTLS)) ? 1 : 0;
  const std::string& ssl = s.value(DSN_KEY_SSL);
  // Other flags read an unknown word as their default; this one refuses it. An empty value means
  // the connection is not plain.
  if (!ssl.empty() && !isYes(ssl) && !isNo(ssl))
    return setError(error, "SSL=" + ssl + " is neither Yes nor No");
  p->ssl_plain = isNo(ssl) ? 1 : 0;
  p->ssl_ca = s.value(DSN_KEY_SSLCA);
  p->ssl_fingerprint = s.value(DSN_KEY_SSLFP);
  if (p->ssl_plain && (!p->ssl_ca.empty() || !p->ssl_fingerprint.empty()))
    return setError(error,
                    "SSL=No makes a plain connection: SSLCA and SSLFingerprint do not apply");
  const std::string& osLogin = s.value(DSN_KEY_OSLOGIN);
  if (!osLogin.empty() && !isYes(osLogin) && !isNo(osLogin))
    return setError(error, "OSLogin=" + osLogin + " is neither Yes nor No");
  p->os_login = isYes(osLogin) ? 1 : 0;
  p->cache_size = wholeNumber(s.value(DSN_KEY_CS));
  // The commit cache and BE are on unless the text is No, while RO and CL are off unless it is
  // Yes. A missing key therefore gives 1, 1, 0 and 0.
  p->commit_cache = isNo(s.value(DSN_KEY_CC)) ? 0 : 1;
  p->blob_enable = isNo(s.value(DSN_KEY_BE)) ? 0 : 1;
  p->read_only = isYes(s.value(DSN_KEY_RO)) ? 1 : 0;
  p->call_log = isYes(s.value(DSN_KEY_CL)) ? 1 : 0;
  p->company = s.value(DSN_KEY_CN);
  p->option_type = DSN_CaptionToValue(DSN_OptionCaptions, s.value(DSN_KEY_OPT));
  p->identifier_type = DSN_CaptionToValue(DSN_IdentifierCaptions, s.value(DSN_KEY_IT));
  // The time-out counts only together with QTYesNo=Yes: then an empty QT gives 60 and QT=30 gives
  // 30. Without that Yes the result is 0 whatever QT holds.
  p->query_timeout = s.value(DSN_KEY_QT).empty() ? 60 : wholeNumber(s.value(DSN_KEY_QT));
  if (!isYes(s.value(DSN_KEY_QTYESNO))) p->query_timeout = 0;
  return 1;
}

// Builds the parameters for SQLConnect: the arguments go into the settings first, DSN_ReadOdbcIni
// adds what they leave open, and the result is converted. Returns 0, or -1 with the message in
// `err`, which may be null.
int DSN_ConnectCore(const char* dsn, const char* uid, std::int32_t uid_length, const char* pwd,
                    std::int32_t pwd_length, sql::ConnectParams* params, HandleError* err) {
  DsnSettings s;
  const std::string name = dsn ? dsn : "";
  s.initial_dsn = name.substr(0, DSN_NAME_MAX);
  DSN_SetValue(s, DSN_KEY_DSN, name);
  // A null argument leaves the slot open for the section or the password store. An empty text that
  // is not null counts as given and keeps them out.
  if (uid) measuredCopy(s, DSN_KEY_UID, uid, uid_length);
  if (pwd) measuredCopy(s, DSN_KEY_PWD, pwd, pwd_length);
  std::string why;
  // The two calls report success differently, 0 for the first and 1 for the second. The order
  // matters too: the conversion needs the values read from the section.
  if (DSN_ReadOdbcIni(s, &why) != 0 || !DSN_SettingsToConnectParams(s, params, &why)) {
    if (err) DRV_SetError(*err, ISAM_ERR_GENERAL, DSN_ComposeError(why).c_str());
    return -1;
  }
  s.shared_session = false;
  return 0;
}

// Returns 1 if the open session fits these parameters. Database, network type and server name may
// differ by code page, the program folder and the company must be equal byte for byte.
int DSN_SameDatabase(const sql::ConnectParams& params, const sql::IsamSession& shared) {
  if (!sameName(params.database, shared.database) ||
      params.program_folder != shared.program_folder || params.company != shared.company)
    return 0;
  if (params.client_server != static_cast<std::uint32_t>(shared.client_server)) return 0;
  if (params.os_login != shared.os_login) return 0;  // another kind of login
  // Network type, server and route say nothing about a local database, so they are compared only
  // for client/server.
  if (params.client_server) {
    if (!sameName(params.net_type, shared.net_type) ||
        !sameName(params.server_name, shared.server_name) ||
        sql::ISAM_ServerRoute(params) != shared.server_route)
      return 0;
  }
  return params.identifier_type == shared.identifier_type ? 1 : 0;
}

// ---- ConfigDSN ----------------------------------------------------------------------------------

BOOL DRV_ConfigDSN(HWND window, WORD request, LPCSTR driver, LPCSTR attributes) {
  // Each failure below posts an installer error before it returns 0, since the return value alone
  // cannot tell the caller the reason.
  if (request != ODBC_ADD_DSN && request != ODBC_CONFIG_DSN && request != ODBC_REMOVE_DSN) {
    SQLPostInstallerError(ODBC_ERROR_INVALID_REQUEST_TYPE, "unknown request");
    return 0;
  }
  DsnSettings s;
  if (attributes) DSN_ParseAttributes(attributes, s);
  // Keeps the name as it was on entry. The setup dialog may change the one in the settings, and
  // DSN_WriteOdbcIni recognises a rename by comparing the two.
  s.initial_dsn = s.given(DSN_KEY_DSN) ? s.value(DSN_KEY_DSN) : "";
  std::string why;
  // Removal needs neither the driver name nor a dialog, so it is finished before those are set up.
  if (request == ODBC_REMOVE_DSN) {
    if (s.initial_dsn.empty()) {
      SQLPostInstallerError(ODBC_ERROR_INVALID_DSN, "no data-source name is given");
      return 0;
    }
    if (DSN_RemoveDataSource(s.initial_dsn, &why)) return 1;
    SQLPostInstallerError(ODBC_ERROR_REMOVE_DSN_FAILED, why.c_str());
    return 0;
  }
  s.parent_window = window;
  s.driver_description = driver ? driver : "";
  s.add_request = request == ODBC_ADD_DSN;
  // With a window (and a display to show it on) the setup dialog decides
  // what is written; the result is the write's.
  const int dialog = window != nullptr && plt::PLT_UseWindowUi() ? DSN_RunSetupDialog(s) : -1;
  // 0 means that the user cancelled, 1 that the dialog's settings are to be written in full, and
  // -1 that no dialog ran.
  if (dialog == 0) {
    SQLPostInstallerError(ODBC_ERROR_USER_CANCELED, "cancelled by the user");
    return 0;
  }
  // Without a dialog nobody can supply a missing name, so this ends before anything is written.
  // After a dialog DSN_WriteOdbcIni checks the name.
  if (dialog == -1 && s.initial_dsn.empty()) {
    SQLPostInstallerError(ODBC_ERROR_INVALID_DSN, "no data-source name is given");
    return 0;
  }
  // Without a dialog only the given attributes are written.
  if (DSN_WriteOdbcIni(dialog == 1, s, &why)) return 1;
  SQLPostInstallerError(ODBC_ERROR_REQUEST_FAILED, why.c_str());
  return 0;
}

}  // namespace odbc
