// drv_setup.h: the data-source setup dialogs as models of the UI seam: the
// setup dialog with its options dialog, the login dialog, the company list,
// the database-file chooser and the program-folder browser.
//
// The models carry every rule (what a field shows, which controls are usable,
// what OK takes back into the settings); the seam renders them (a window
// through the Qt plugin, a script in tests). They work on a DsnSettings
// record or on the buffers they are given, never on ODBC.INI: ConfigDSN
// writes the record after the setup dialog's OK, SQLDriverConnect turns it
// into connection parameters. Values in the record are ANSI (code page
// 1252), texts in the controls UTF-8.
#pragma once

#include <string>
#include <vector>

#include "odbc/drv_dsn.h"
#include "platform/ui.h"

namespace odbc {

// ---- Control ids --------------------------------------------------------------------------------

inline constexpr int DSN_IDC_COMPANY_LIST = 500;
inline constexpr int DSN_IDC_DSN = 501;
inline constexpr int DSN_IDC_DESCRIPTION = 502;
inline constexpr int DSN_IDC_PROGRAM_FOLDER = 503;
inline constexpr int DSN_IDC_BROWSE_PROGRAM = 504;
inline constexpr int DSN_IDC_LOCAL = 505;
inline constexpr int DSN_IDC_SERVER = 506;
inline constexpr int DSN_IDC_SERVER_NAME = 507;
inline constexpr int DSN_IDC_NET_TYPE = 508;
inline constexpr int DSN_IDC_DATABASE = 509;
inline constexpr int DSN_IDC_BROWSE_DATABASE = 510;
inline constexpr int DSN_IDC_COMPANY = 511;
inline constexpr int DSN_IDC_CHOOSE_COMPANY = 512;
inline constexpr int DSN_IDC_USER_ID = 513;
inline constexpr int DSN_IDC_PASSWORD = 514;
inline constexpr int DSN_IDC_OPTIONS = 515;
inline constexpr int DSN_IDC_CACHE_SIZE = 516;
inline constexpr int DSN_IDC_OPTION_TYPE = 518;
inline constexpr int DSN_IDC_QUERY_TIMEOUT_ON = 519;
inline constexpr int DSN_IDC_QUERY_TIMEOUT = 520;
inline constexpr int DSN_IDC_IDENTIFIERS = 521;
inline constexpr int DSN_IDC_COMMIT_CACHE = 522;
inline constexpr int DSN_IDC_READ_ONLY = 523;
inline constexpr int DSN_IDC_BLOB_ENABLE = 525;
inline constexpr int DSN_IDC_BROWSE_TMP = 526;
inline constexpr int DSN_IDC_TMP_PATH = 527;
inline constexpr int DSN_IDC_FOLDERS = 5010;

// Pictures of the folder browser's entries.
inline constexpr int DSN_PICTURE_FOLDER = 10;    // a subfolder (closed)
inline constexpr int DSN_PICTURE_ANCESTOR = 11;  // a folder on the path above the current one
inline constexpr int DSN_PICTURE_CURRENT = 12;   // the current folder

// Characters the login dialog keeps of the user ID and the password: as many
// as a setting holds (and so the password store).
inline constexpr std::size_t DSN_LOGIN_MAX = DSN_VALUE_MAX;

// ---- Text conversions ---------------------------------------------------------------------------

std::string DSN_AnsiToUtf8(const std::string& ansi);
// Characters without an ANSI image become '?'; malformed bytes too.
std::string DSN_Utf8ToAnsi(const std::string& utf8);

// ---- Models -------------------------------------------------------------------------------------

// The setup dialog: ends with 1 (OK, the fields taken into the record) or 0.
class DsnSetupDialog : public plt::PltDialog {
 public:
  explicit DsnSetupDialog(DsnSettings& settings);
  void init() override;
  void command(int id, plt::PltNotify notify) override;

 private:
  void showMode(bool server);
  void readControls();  // the fields into the record
  DsnSettings& settings_;
};

// The options dialog: OK takes back into the record only what the user
// changed; it always ends with 0.
class DsnOptionsDialog : public plt::PltDialog {
 public:
  explicit DsnOptionsDialog(DsnSettings& settings);
  void init() override;
  void command(int id, plt::PltNotify notify) override;

 private:
  DsnSettings& settings_;
  std::vector<plt::PltControl> shown_;  // the controls as init() showed them
};

// The login dialog on two buffers (ANSI): OK copies the fields back, 1.
class DsnLoginDialog : public plt::PltDialog {
 public:
  DsnLoginDialog(std::string& user_id, std::string& password);
  void init() override;
  void command(int id, plt::PltNotify notify) override;

 private:
  std::string& user_id_;
  std::string& password_;
};

// The company list of a logged-in session; the buffer (ANSI) preselects the
// first company beginning with it and receives the choice: 1.
class DsnCompanyDialog : public plt::PltDialog {
 public:
  DsnCompanyDialog(sql::IsamSession* session, std::string& company);
  void init() override;
  void command(int id, plt::PltNotify notify) override;

 private:
  sql::IsamSession* session_;
  std::string& company_;
};

// One entry of the folder browser's list.
struct DsnFolderEntry {
  std::string name;  // "/" for the root
  int level;
  int picture;
};

// The folder browser: the current folder as a chain of its ancestors (the
// root at level 0, the current folder last) followed by its subfolders in
// name order (names beginning with "." left out). It keeps its own current
// folder: the process's is never changed. OK (1) hands the folder out.
class DsnFolderDialog : public plt::PltDialog {
 public:
  DsnFolderDialog(std::string initial, std::string* chosen);
  void init() override;
  void command(int id, plt::PltNotify notify) override;

  const std::string& folder() const { return folder_; }
  const std::vector<DsnFolderEntry>& entries() const { return entries_; }
  // Goes to the folder that entry `index` leads to, as a double click does;
  // false when it leads nowhere (the current folder, an unreadable one).
  bool open(int index);

 private:
  bool show(const std::string& folder);
  std::string folder_;
  std::string* chosen_;
  std::vector<DsnFolderEntry> entries_;
  std::size_t chain_ = 0;  // entries of the path chain
};

// ---- Flows --------------------------------------------------------------------------------------

// Runs the setup dialog on the record: 1 OK, 0 Cancel, -1 no window.
int DSN_RunSetupDialog(DsnSettings& settings);
// Runs the login dialog: 1 OK (the buffers replaced), 0 Cancel, -1 no window.
int DSN_RunLoginDialog(std::string* user_id, std::string* password);
// The folder browser on `*folder`: 1 chosen (in *folder), 0 not.
int DSN_BrowseProgramFolder(std::string* folder);
// Splits a path into its folder and file name: the name follows the last
// "/", "\" or ":"; the folder is what comes before, without that separator
// unless the folder is a root ("/", "C:\").
void DSN_SplitPath(const std::string& path, std::string* folder, std::string* file);
// The database-file chooser on the database setting: 1 chosen (in the
// record), 0 not.
int DSN_BrowseDatabaseFile(DsnSettings& settings);
// The "Company..." button: a session of its own on the record's database,
// the login (prompting on a refused one), the company list; 0 chosen (in the
// record's company), -1 not. The login typed here stays here.
int DSN_ChooseCompany(DsnSettings& settings);

}  // namespace odbc
