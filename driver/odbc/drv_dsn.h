// drv_dsn.h: a data source's settings, where they come from and what they
// become.
//
// A data source is a named section of ODBC.INI (kept by the ODBC installer
// library) naming the database, the program folder, the company, the login
// and a few options. DsnSettings collects them from every source: the
// arguments of SQLConnect, a connection string or ConfigDSN's attribute
// list, the section, and the per-user password store (drv_pwstore.h; the
// password is never kept in ODBC.INI in the clear). The record then becomes
// the sql::ConnectParams the ISAM session is opened with.
//
// Connection strings and attribute lists are data: each entry sets the one
// setting its keyword names and nothing else. A ";" ends a value, so no value
// can carry another entry, and every value is cut to 256 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sql.h>
#include <sqlext.h>

#include "odbc/drv_handles.h"
#include "sql/isam.h"

namespace odbc {

// ---- Settings -----------------------------------------------------------------------------------

// Setting ids; the connection-string keywords map onto the same ids.
enum DsnKey : int {
  DSN_KEY_DSN = 0,  // the section name
  DSN_KEY_DESC = 1,
  DSN_KEY_CSF = 2,  // "Yes": a server, anything else a local database
  DSN_KEY_NTYPE = 3,
  DSN_KEY_SNAME = 4,
  DSN_KEY_DATABASE = 5,
  DSN_KEY_CS = 6,  // database cache in KB
  DSN_KEY_CN = 7,  // company
  DSN_KEY_OPT = 8,
  DSN_KEY_UID = 9,
  DSN_KEY_PWD = 10,
  DSN_KEY_PPATH = 11,  // program folder
  DSN_KEY_QT = 12,
  DSN_KEY_QTYESNO = 13,
  DSN_KEY_IT = 14,
  DSN_KEY_RO = 15,
  DSN_KEY_CC = 16,
  DSN_KEY_DRIVER = 17,  // connection strings only
  DSN_KEY_BE = 18,
  DSN_KEY_TP = 19,  // folder of temporary result files
  DSN_KEY_RT = 20,  // seconds a server's reply may take (0: no limit)
  // The server's directory GUID: the connection follows the server there.
  DSN_KEY_SGUID = 21,
  // Where the directory is and how to bind to it (docs/server-directory.md).
  DSN_KEY_DIRURI = 22,
  DSN_KEY_DIRBASE = 23,
  DSN_KEY_DIRUSER = 24,
  DSN_KEY_DIRPWD = 25,  // kept in the password store, like PWD
  DSN_KEY_DIRTLS = 26,  // "Yes": StartTLS on an ldap:// URI
  DSN_KEY_DIRSASL = 27,
  DSN_KEY_CL = 28,  // "Yes": the client call log is on (docs/diagnostics.md)
  // Folders the file table may list and read, separated by ";" (data
  // sources only: a connection string cannot set it).
  DSN_KEY_FR = 29,
  DSN_KEY_SSL = 30,    // "No": a plain connection, only to a server on loopback
  DSN_KEY_SSLCA = 31,  // the CA file that verifies the server's certificate
  DSN_KEY_SSLFP = 32,  // the server certificate's SHA-256 fingerprint, pinned
  // "Yes": the operating-system login (the Windows-logon switch): the
  // process's own user locally, the peer of a server's local socket.
  DSN_KEY_OSLOGIN = 33,
};
inline constexpr int DSN_KEY_COUNT = 34;

inline constexpr std::size_t DSN_VALUE_MAX = 256;  // characters kept of one value
inline constexpr std::size_t DSN_NAME_MAX = 32;    // characters of a data-source name

// Option-field presentation and identifier types by caption.
inline constexpr int DSN_OPTION_TEXT = 0;
inline constexpr int DSN_OPTION_INTEGER = 1;
inline constexpr int DSN_IDENT_ALL = 0;
inline constexpr int DSN_IDENT_NO_SPACE = 1;
inline constexpr int DSN_IDENT_ALNUM = 2;
inline constexpr int DSN_IDENT_NO_DOT = 3;

// Where the first name of a record came from.
inline constexpr std::uint16_t DSN_SOURCE_NONE = 0;
inline constexpr std::uint16_t DSN_SOURCE_DRIVER = 1;  // DRIVER came first: ODBC.INI is not used
inline constexpr std::uint16_t DSN_SOURCE_DSN = 2;

struct DsnSlot {
  bool given = false;  // set by the caller, or found non-empty in ODBC.INI
  std::string value;   // at most DSN_VALUE_MAX characters
};

struct DsnSettings {
  DsnSettings() = default;
  DsnSettings(const DsnSettings&) = delete;
  DsnSettings& operator=(const DsnSettings&) = delete;
  ~DsnSettings();  // wipes the password

  SQLHWND parent_window = nullptr;  // ConfigDSN's window
  std::string driver_description;   // ConfigDSN's driver, written with the data source
  DsnSlot slots[DSN_KEY_COUNT];
  std::string initial_dsn;  // the name the record started from; a rename removes it
  std::uint16_t source = DSN_SOURCE_NONE;
  bool add_request = false;           // ConfigDSN was asked to add a data source
  bool shared_session = false;        // completed for a connection joining an open session
  bool program_folder_named = false;  // a connection string named PPath (refused, not stored)

  const std::string& value(int id) const { return slots[id].value; }
  bool given(int id) const { return slots[id].given; }
};

// Stores `value` (cut to DSN_VALUE_MAX) into slot `id` and marks it given.
void DSN_SetValue(DsnSettings& settings, int id, std::string_view value);

// The ODBC.INI key of a setting; null for DSN and DRIVER.
const char* DSN_IniKey(int id);

// ---- Captions -----------------------------------------------------------------------------------

struct DsnCaptionTable {
  const std::uint32_t* string_ids;  // in list order
  const int* values;
  int count;
  int default_value;  // for an empty text
};
extern const DsnCaptionTable DSN_OptionCaptions;      // "Integer", "Text"; default Integer
extern const DsnCaptionTable DSN_IdentifierCaptions;  // four captions; default All Except DOT

// String `id` of the string table in a static buffer, "<Empty>" when it has none.
const char* DSN_LoadString(std::uint32_t id);
// The value whose caption equals `text` (letter case ignored); the default for
// an empty text, -1 for a text that names none.
int DSN_CaptionToValue(const DsnCaptionTable& table, std::string_view text);
// The list position of the matching caption, else the default value.
int DSN_CaptionToIndex(const DsnCaptionTable& table, std::string_view text);
// The caption of `value`; "" when the value is not in the list.
std::string DSN_ValueToCaption(const DsnCaptionTable& table, int value);

// ---- ODBC.INI -----------------------------------------------------------------------------------

// Completes the slots that are not given from the data source's section (not
// at all when DRIVER came first) and from the password store, then marks
// every non-empty slot other than DSN and DRIVER given. A clear "PWD" key of
// the section is moved into the store and deleted from the section. 0, or -1
// when the password store cannot be read (the reason in *error).
int DSN_ReadOdbcIni(DsnSettings& settings, std::string* error = nullptr);

// Writes the data source: every key when `write_all`, else the given ones.
// The password goes to the store, never into the section. A section that
// already exists keeps the keys that are not written. When the record's
// initial name differs from its DSN (letter case ignored) the data source was
// renamed: the old section is removed and its stored password moves along.
// 1 written (or nothing to write because DRIVER came first), 0 refused or
// failed (*error says why; a refused record changes nothing).
int DSN_WriteOdbcIni(bool write_all, DsnSettings& settings, std::string* error = nullptr);

// Removes the data source's section and its stored password. 1 done, 0 failed.
int DSN_RemoveDataSource(const std::string& dsn, std::string* error = nullptr);

// 1 when `dsn` may name a data source: 1 to 32 characters the installer
// accepts, without control characters.
int DSN_ValidName(std::string_view dsn);

// ---- Program folder -----------------------------------------------------------------------------

// The folder of the driver library itself. 0 with the folder, -1 not found.
int DSN_FindProgramFolder(std::string* folder);
// Rewrites `folder` as its absolute path without links. 1 done, 0 when it is
// not an existing directory.
int DSN_NormalizeFolder(std::string* folder);
// 1 when `path` names an existing directory.
int DSN_IsDirectory(const char* path);

// ---- Connection parameters ----------------------------------------------------------------------

// Turns the settings into connection parameters. 1 done, 0 when the program
// folder is not usable (the reason in *error).
int DSN_SettingsToConnectParams(const DsnSettings& settings, sql::ConnectParams* params,
                                std::string* error = nullptr);

// A failure text in the form of the ISAM layer's messages (message 4 on a
// handle): the driver's SQLSTATE and prefix followed by `text`.
std::string DSN_ComposeError(const std::string& text);

// ---- Connection strings (drv_connstr.cpp) -------------------------------------------------------

// The setting id of a connection-string keyword (short or long name, letter
// case ignored, nothing trimmed); -1 when unknown.
int DSN_FindKeyword(std::string_view keyword);
// The keyword a setting is written back with; null for an unknown id.
const char* DSN_KeywordName(int id);

// Stores every recognised "keyword=value" entry of a connection string of
// `length` characters (SQL_NTS: up to the NUL; at most 32767 are looked at).
// PPath is not stored: it only sets program_folder_named, which refuses the
// connect.
void DSN_ParseConnectString(const char* text, std::int32_t length, DsnSettings& settings);
// The same for ConfigDSN's attribute list: entries separated by a NUL or a
// ";", ended by an empty entry (two NULs).
void DSN_ParseAttributes(const char* list, DsnSettings& settings);

// Appends "keyword=value;" for `value` to *out (a value that begins with a
// blank or a double quote is enclosed in double quotes). A value that cannot
// be written back unchanged (empty, or holding a ";" or a control
// character) is left out: 0. Otherwise 1.
int DSN_AppendKeywordValue(int id, std::string* out, std::string_view value);
// Appends setting `id` when it is given and not empty, while the text, the
// entry and three more characters stay below `size`. 1 appended or nothing to
// append, 0 no room or a value that cannot be written.
int DSN_AppendKeyword(const DsnSettings& settings, int id, std::string* out, std::size_t size);
// The settings part of an output connection string: DSN (unless DRIVER came
// first), DRIVER and the options, never the description, login, company or
// program folder. Without DSN and DRIVER it is the options alone, so that the
// string still names the database. 1 built, 0 for a size below 2.
int DSN_BuildSettingsString(const DsnSettings& settings, std::string* out, std::size_t size);
// Appends the UID, PWD and CN entries for the non-empty (and non-null) texts.
void DSN_BuildOutConnectString(std::string* out, const char* user_id, const char* password,
                               const char* company);
// Fills the settings' values from the shared session of the connection's
// environment (the given flags stay). The login is left as it is: a joining
// connection is checked with its own.
void DSN_SettingsFromSession(DsnSettings& settings, const OdbcConnection& dbc);
// Lets the user pick a company of the session's database (drv_setup.cpp).
// 0 chosen (in params->company), -1 not. Without a window nothing is shown: -1.
int DSN_RunCompanyDialog(sql::IsamSession* session, SQLHWND window, sql::ConnectParams* params);

// ---- ConfigDSN ----------------------------------------------------------------------------------

// The installer entry: adds (ODBC_ADD_DSN), changes (ODBC_CONFIG_DSN) or
// removes (ODBC_REMOVE_DSN) the data source named by the attribute list's
// DSN entry. With a window and a display, add and change run the setup
// dialog and write every key after its OK; otherwise they write the given
// attributes (a DSN must be given). The password goes into the store. TRUE
// written, FALSE cancelled, refused or failed (the reason is posted as an
// installer error).
BOOL DRV_ConfigDSN(HWND window, WORD request, LPCSTR driver, LPCSTR attributes);

}  // namespace odbc
