// drv_setup.cpp: the setup, options, login, company and folder-browser
// dialog models and the flows behind their buttons.
#include "odbc/drv_setup.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "odbc/drv_msg.h"
#include "rt/cp.h"

namespace odbc {
namespace {

using plt::PltControl;
using plt::PltControlKind;
using plt::PltNotify;

// These ids are given to the two buttons by AddOkCancel and tested in the command() of each
// dialog. They are control ids, not results: end(1) reports an accepted dialog and end(0) anything
// else, and the flows compare the result of PLT_RunDialog with 1.
constexpr int kOk = 1;
constexpr int kCancel = 2;
constexpr char kCaption[] = "Dravix";
constexpr char kDatabaseTitle[] = "Dravix Database";
// The company list uses the same bound, so neither loop depends on its source ever coming to an
// end.
constexpr std::size_t kFolderEntriesMax = 10000;  // subfolders listed at most

// The base of all the control makers. The id keeps its default, so a label cannot be looked up by
// an id of its own.
PltControl Label(const char* text, int x, int y, int w, int h) {
  PltControl c;
  c.kind = PltControlKind::Label;
  c.text = text;
  c.x = x;
  c.y = y;
  c.width = w;
  c.height = h;
  return c;
}

// Builds on Label and then overwrites the kind. maxLength is 0 unless a caller passes a limit, as
// Edit and the login fields do.
PltControl Make(int id, PltControlKind kind, const char* text, int x, int y, int w, int h,
                std::size_t max = 0) {
  PltControl c = Label(text, x, y, w, h);
  c.id = id;
  c.kind = kind;
  c.maxLength = max;
  return c;
}

// The limit is the same DSN_VALUE_MAX that the browse flows apply to a chosen path.
PltControl Edit(int id, int x, int y, int w, int h = 12) {
  return Make(id, PltControlKind::Edit, "", x, y, w, h, DSN_VALUE_MAX);
}

// Cancel starts 56 units to the right of OK: 50 for the button and 6 for the gap. In the setup
// dialog x = 196 puts Cancel at 252, in line with the browse buttons.
void AddOkCancel(std::vector<PltControl>& controls, int x, int y) {
  controls.push_back(Make(kOk, PltControlKind::DefaultButton, "OK", x, y, 50, 14));
  controls.push_back(Make(kCancel, PltControlKind::Button, "Cancel", x + 56, y, 50, 14));
}

// The sizes are compared first, because strncasecmp over a.size() bytes alone would take "Yes" and
// "Yesterday" as equal.
bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An empty prefix fits every text, so a caller for whom empty means "no choice" has to test for
// that first.
bool BeginsNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Names that differ only in letter case fall back to the plain comparison, which gives them a
// fixed order: "Data" comes before "data". std::sort needs such a consistent strict order.
bool LessNoCase(const std::string& a, const std::string& b) {
  const int c = ::strcasecmp(a.c_str(), b.c_str());
  return c != 0 ? c < 0 : a < b;
}

// A record value into a control, and a control's text back into a slot.
void Show(plt::PltDialog& d, int id, const DsnSettings& s, int key) {
  d.setText(id, DSN_AnsiToUtf8(s.value(key)));
}

// Both the record and its "given" flag follow the control. The flag is taken from the value as
// DSN_SetValue left it, so a field the user emptied counts as not given.
void Take(plt::PltDialog& d, int id, DsnSettings& s, int key) {
  std::string ansi = DSN_Utf8ToAnsi(d.text(id));
  DSN_SetValue(s, key, ansi);
  s.slots[key].given = !s.value(key).empty();
  // The password field passes through here too, so the converted copy is wiped for every key.
  if (!ansi.empty()) OPENSSL_cleanse(ansi.data(), ansi.size());
}

// Items go in table order after a clear, so list position i always stands for string_ids[i].
// CaptionPosition and the OK branch of the options dialog both rely on that.
void FillCaptions(PltControl& c, const DsnCaptionTable& table) {
  c.items.clear();
  for (int i = 0; i < table.count; ++i)
    c.items.push_back({DSN_AnsiToUtf8(DSN_LoadString(table.string_ids[i])), 0, 0});
}

// The list position of the caption equal to `text`; the position of the
// table's default value otherwise, which is what a connection takes.
int CaptionPosition(const DsnCaptionTable& table, const std::string& text) {
  // The caption text is tried over the whole table before the default is looked for, so a match
  // further down still wins over the default.
  for (int i = 0; i < table.count; ++i)
    if (EqualNoCase(text, DSN_LoadString(table.string_ids[i]))) return i;
  for (int i = 0; i < table.count; ++i)
    if (table.values[i] == table.default_value) return i;
  // Reached only when the table does not contain its own default value; the first caption is then
  // used.
  return 0;
}

// stat follows symbolic links, so a link to a folder counts as a folder, and a dangling link or a
// path that cannot be examined does not.
bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CurrentFolder() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string("/");
}

// The components of an absolute path, "." and ".." resolved by name.
std::vector<std::string> Components(const std::string& path) {
  // Example: "/a/./b/../c/" gives {"a", "c"}. Empty parts from doubled or trailing slashes are
  // dropped. No link is followed, so ".." after a linked folder leads back to the folder holding
  // the link.
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t next = path.find('/', i);
    const std::string part =
        path.substr(i, next == std::string::npos ? std::string::npos : next - i);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is ignored, so the result never climbs above
      // "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (next == std::string::npos) break;
    i = next + 1;
  }
  return parts;
}

// Rebuilds a path from the first `count` parts: {"usr", "lib"} with 1 gives "/usr". No parts at
// all give "/", not an empty string. A count beyond the end is harmless.
std::string Join(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) path += "/" + parts[i];
  return path.empty() ? "/" : path;
}

// The subfolders of a folder in name order, without the ones beginning with
// "."; false when the folder cannot be read.
bool Subfolders(const std::string& folder, std::vector<std::string>* names) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir)) {
    // This drops "." and ".." along with the hidden folders.
    if (e->d_name[0] == '.') continue;
    // The root already ends in a slash, so it is left out here to avoid "//name".
    const std::string path = (folder == "/" ? "" : folder) + "/" + e->d_name;
    if (IsDirectory(path)) names->push_back(e->d_name);
    // The cut comes before the sort: in a folder with more subfolders than the limit, the ones
    // kept are those readdir returned first, not the first by name. The break still passes through
    // closedir.
    if (names->size() >= kFolderEntriesMax) break;
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end(), LessNoCase);
  return true;
}

}  // namespace

// ---- Text conversions ---------------------------------------------------------------------------

std::string DSN_AnsiToUtf8(const std::string& ansi) {
  std::string out;
  // Each ANSI byte is converted by itself, and the result may be longer than the input.
  for (char c : ansi) rt::CP_AppendAnsiAsUtf8(c, out);
  return out;
}

// Goes through UTF-16: each sequence is decoded into one wide unit, then the whole text is
// converted to ANSI at once. Malformed input is not refused but shows up as "?", so a caller gets
// no sign that characters were lost.
std::string DSN_Utf8ToAnsi(const std::string& utf8) {
  std::u16string wide;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte tells the length of the sequence, and 0 marks a byte that cannot start one.
    // Example: C3 A9 has C3 >> 5 == 6, so length 2; the bits 3 and 0x29 combine to (3 << 6) | 0x29
    // = 0xE9.
    const int length = b < 0x80         ? 1
                       : (b >> 5) == 6  ? 2
                       : (b >> 4) == 14 ? 3
                       : (b >> 3) == 30 ? 4
                                        : 0;
    char32_t code = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    // A sequence cut off by the end of the text is rejected here, before the loop could read past
    // the last byte.
    bool good = length > 0 && i + length <= utf8.size();
    for (int k = 1; good && k < length; ++k) {
      const auto t = static_cast<unsigned char>(utf8[i + k]);
      good = (t & 0xC0) == 0x80;
      code = (code << 6) | (t & 0x3F);
    }
    if (!good) {
      wide.push_back(u'?');
      // Only the lead byte is skipped, so decoding picks up again at the very next byte: E2 28 41
      // becomes "?(A".
      ++i;
      continue;
    }
    // A character above U+FFFF would need two UTF-16 units; it becomes one "?" instead.
    wide.push_back(code < 0x10000 ? static_cast<char16_t>(code) : u'?');
    i += static_cast<std::size_t>(length);
  }
  if (wide.empty()) return {};
  // Room for one byte per unit and one to spare; the string is then cut to the count the
  // conversion returns.
  std::string out(wide.size() + 1, '\0');
  const rt::u32 n = rt::CP_WideToAnsiRaw(wide.data(), static_cast<rt::i32>(wide.size()), out.data(),
                                         static_cast<rt::u32>(out.size()));
  out.resize(n);
  return out;
}

// ---- Setup dialog -------------------------------------------------------------------------------

DsnSetupDialog::DsnSetupDialog(DsnSettings& settings) : settings_(settings) {
  title = "Dravix Setup";
  width = 309;
  height = 209;
  // One row of the form: a label in the left column and an edit field beside it, both placed from
  // the same y.
  struct Field {
    int id;
    const char* label;
    int y;
    int w;
  };
  const Field fields[] = {{DSN_IDC_DSN, "Data Source", 8, 135},
                          {DSN_IDC_DESCRIPTION, "Description", 23, 135},
                          {DSN_IDC_PROGRAM_FOLDER, "Program Folder", 42, 135},
                          {DSN_IDC_SERVER_NAME, "Server Name", 82, 69},
                          {DSN_IDC_NET_TYPE, "Net Type", 98, 69},
                          {DSN_IDC_DATABASE, "Database Name", 116, 135},
                          {DSN_IDC_COMPANY, "Company Name", 132, 135},
                          {DSN_IDC_USER_ID, "User ID", 151, 69},
                          {DSN_IDC_PASSWORD, "Password", 167, 69}};
  for (const Field& f : fields) {
    // The label is 8 units high and the field 12, so an offset of 2 centres the label on its
    // field.
    controls.push_back(Label(f.label, 6, f.y + 2, 92, 8));
    controls.push_back(Edit(f.id, 104, f.y, f.w));
  }
  // The password row is made like the others and only then changed in kind, so it keeps the length
  // limit of an edit field. The control must already be in the list to be found.
  control(DSN_IDC_PASSWORD)->kind = PltControlKind::Password;
  controls.push_back(Label("Connection", 6, 61, 92, 8));
  controls.push_back(Make(DSN_IDC_LOCAL, PltControlKind::Radio, "Local", 104, 59, 50, 12));
  controls.push_back(Make(DSN_IDC_SERVER, PltControlKind::Radio, "Server", 104, 69, 50, 12));
  controls.push_back(
      Make(DSN_IDC_BROWSE_PROGRAM, PltControlKind::Button, "&Browse...", 252, 41, 50, 14));
  controls.push_back(
      Make(DSN_IDC_BROWSE_DATABASE, PltControlKind::Button, "&Database...", 252, 116, 50, 14));
  controls.push_back(
      Make(DSN_IDC_CHOOSE_COMPANY, PltControlKind::Button, "&Company...", 252, 132, 50, 14));
  controls.push_back(
      Make(DSN_IDC_OPTIONS, PltControlKind::Button, "&Options...", 252, 167, 50, 14));
  AddOkCancel(controls, 196, 188);
}

// Loads the record first, then fills the controls, then settles which are enabled. The enabling
// steps go from general to special, and later ones override earlier ones.
void DsnSetupDialog::init() {
  DsnSettings& s = settings_;
  DSN_ReadOdbcIni(s);  // a store that cannot be read leaves the password empty
  Show(*this, DSN_IDC_DSN, s, DSN_KEY_DSN);
  Show(*this, DSN_IDC_DESCRIPTION, s, DSN_KEY_DESC);
  Show(*this, DSN_IDC_PROGRAM_FOLDER, s, DSN_KEY_PPATH);
  Show(*this, DSN_IDC_SERVER_NAME, s, DSN_KEY_SNAME);
  Show(*this, DSN_IDC_NET_TYPE, s, DSN_KEY_NTYPE);
  Show(*this, DSN_IDC_DATABASE, s, DSN_KEY_DATABASE);
  Show(*this, DSN_IDC_COMPANY, s, DSN_KEY_CN);
  Show(*this, DSN_IDC_USER_ID, s, DSN_KEY_UID);
  Show(*this, DSN_IDC_PASSWORD, s, DSN_KEY_PWD);
  // Only "Yes", in any letter case, selects server mode; an empty or other value means local. This
  // must run before the shared-session step, since showMode enables fields which that step has to
  // disable again.
  showMode(EqualNoCase(s.value(DSN_KEY_CSF), "Yes"));
  if (s.shared_session) {
    // Joining an open session: only its options may change.
    for (int id = DSN_IDC_DSN; id <= DSN_IDC_PASSWORD; ++id) enable(id, false);
  }
  if (s.source == DSN_SOURCE_DRIVER) {
    enable(DSN_IDC_DSN, false);
    enable(DSN_IDC_DESCRIPTION, false);
  }
  // When the name field is disabled, the focus goes to OK.
  focus = enabled(DSN_IDC_DSN) ? DSN_IDC_DSN : kOk;
}

// Keeps the two radio buttons opposite to each other and ties the dependent controls to them:
// server name and net type belong to server mode, the database file browser to local mode.
void DsnSetupDialog::showMode(bool server) {
  check(DSN_IDC_LOCAL, !server);
  check(DSN_IDC_SERVER, server);
  enable(DSN_IDC_SERVER_NAME, server);
  enable(DSN_IDC_NET_TYPE, server);
  enable(DSN_IDC_BROWSE_DATABASE, !server);
}

// Copies the whole form into the record, disabled fields included. It runs on OK and before the
// company list is fetched, so both work with what is on screen.
void DsnSetupDialog::readControls() {
  DsnSettings& s = settings_;
  Take(*this, DSN_IDC_DSN, s, DSN_KEY_DSN);
  Take(*this, DSN_IDC_DESCRIPTION, s, DSN_KEY_DESC);
  Take(*this, DSN_IDC_NET_TYPE, s, DSN_KEY_NTYPE);
  Take(*this, DSN_IDC_SERVER_NAME, s, DSN_KEY_SNAME);
  Take(*this, DSN_IDC_DATABASE, s, DSN_KEY_DATABASE);
  Take(*this, DSN_IDC_PROGRAM_FOLDER, s, DSN_KEY_PPATH);
  Take(*this, DSN_IDC_USER_ID, s, DSN_KEY_UID);
  Take(*this, DSN_IDC_PASSWORD, s, DSN_KEY_PWD);
  Take(*this, DSN_IDC_COMPANY, s, DSN_KEY_CN);
  DSN_SetValue(s, DSN_KEY_CSF, checked(DSN_IDC_SERVER) ? "Yes" : "No");
  // The cache size has no control in this dialog, as the options dialog edits it. Only its flag is
  // brought in line with the value here.
  s.slots[DSN_KEY_CS].given = !s.value(DSN_KEY_CS).empty();
}

// The buttons write straight into the caller's record. Cancel only ends the dialog with 0: what a
// browser, the company choice or the options dialog has already stored stays in the record.
void DsnSetupDialog::command(int id, PltNotify) {
  DsnSettings& s = settings_;
  switch (id) {
    case DSN_IDC_LOCAL:
    case DSN_IDC_SERVER:
      // In a shared session a click must not reach showMode, which would enable fields that init()
      // disabled.
      if (!s.shared_session) showMode(id == DSN_IDC_SERVER);
      break;
    case DSN_IDC_BROWSE_PROGRAM: {
      // Taking the typed text first makes the browser start from what the user sees, not from the
      // value last stored.
      Take(*this, DSN_IDC_PROGRAM_FOLDER, s, DSN_KEY_PPATH);
      std::string folder = s.value(DSN_KEY_PPATH);
      if (DSN_BrowseProgramFolder(&folder) == 1) {
        DSN_SetValue(s, DSN_KEY_PPATH, folder);
        // The control has to be updated along with the record, since readControls on OK copies the
        // control's text back and would otherwise restore the old folder.
        Show(*this, DSN_IDC_PROGRAM_FOLDER, s, DSN_KEY_PPATH);
      }
      break;
    }
    case DSN_IDC_BROWSE_DATABASE:
      Take(*this, DSN_IDC_DATABASE, s, DSN_KEY_DATABASE);
      if (DSN_BrowseDatabaseFile(s) == 1) Show(*this, DSN_IDC_DATABASE, s, DSN_KEY_DATABASE);
      break;
    case DSN_IDC_CHOOSE_COMPANY:
      // Listing companies opens a real session, which needs all the connection settings, not just
      // the company field.
      readControls();
      // Success is 0 here, while the two browse functions report it as 1.
      if (DSN_ChooseCompany(s) == 0) Show(*this, DSN_IDC_COMPANY, s, DSN_KEY_CN);
      break;
    case DSN_IDC_OPTIONS: {
      DsnOptionsDialog options(s);
      // The result is not needed: the options dialog changes the record itself and ends with 0 for
      // OK and Cancel alike.
      plt::PLT_RunDialog(options);
      break;
    }
    case kOk:
      readControls();
      end(1);
      break;
    case kCancel:
      end(0);
      break;
    default:
      break;
  }
}

// ---- Options dialog -----------------------------------------------------------------------------

namespace {

// The check boxes of the options dialog: the setting, and whether an empty
// setting means on, as a connection reads it.
struct OptionBox {
  int id;
  int key;
  // Also decides how an unknown text is read; see DsnOptionsDialog::init.
  bool empty_is_on;
};
constexpr OptionBox kBoxes[] = {{DSN_IDC_READ_ONLY, DSN_KEY_RO, false},
                                {DSN_IDC_COMMIT_CACHE, DSN_KEY_CC, true},
                                {DSN_IDC_QUERY_TIMEOUT_ON, DSN_KEY_QTYESNO, false},
                                {DSN_IDC_BLOB_ENABLE, DSN_KEY_BE, true}};
struct OptionText {
  int id;
  int key;
};
constexpr OptionText kTexts[] = {{DSN_IDC_CACHE_SIZE, DSN_KEY_CS},
                                 {DSN_IDC_QUERY_TIMEOUT, DSN_KEY_QT},
                                 {DSN_IDC_TMP_PATH, DSN_KEY_TP}};
struct OptionList {
  int id;
  int key;
  const DsnCaptionTable* table;
};
const OptionList kLists[] = {{DSN_IDC_OPTION_TYPE, DSN_KEY_OPT, &DSN_OptionCaptions},
                             {DSN_IDC_IDENTIFIERS, DSN_KEY_IT, &DSN_IdentifierCaptions}};

}  // namespace

DsnOptionsDialog::DsnOptionsDialog(DsnSettings& settings) : settings_(settings) {
  title = "Dravix Options";
  width = 391;
  height = 114;
  controls.push_back(
      Make(DSN_IDC_COMMIT_CACHE, PltControlKind::Check, "Commit Cache", 7, 6, 84, 12));
  controls.push_back(Label("DBMS Cache (KB)", 7, 22, 74, 8));
  controls.push_back(Edit(DSN_IDC_CACHE_SIZE, 83, 20, 34));
  controls.push_back(
      Make(DSN_IDC_BLOB_ENABLE, PltControlKind::Check, "Enable BLOB Fields", 7, 37, 84, 12));
  controls.push_back(Label("Identifiers", 7, 55, 74, 8));
  controls.push_back(Make(DSN_IDC_IDENTIFIERS, PltControlKind::DropList, "", 83, 53, 68, 12));
  controls.push_back(Label("Option Field Type", 7, 74, 74, 8));
  controls.push_back(Make(DSN_IDC_OPTION_TYPE, PltControlKind::DropList, "", 83, 72, 68, 12));
  controls.push_back(
      Make(DSN_IDC_QUERY_TIMEOUT_ON, PltControlKind::Check, "Query Time-out", 158, 6, 86, 12));
  controls.push_back(Label("Query Time-out (sec.)", 158, 22, 76, 8));
  controls.push_back(Edit(DSN_IDC_QUERY_TIMEOUT, 236, 20, 34));
  controls.push_back(Make(DSN_IDC_READ_ONLY, PltControlKind::Check, "Read Only", 158, 38, 86, 12));
  controls.push_back(Label("Tmp Path", 158, 55, 76, 8));
  controls.push_back(Edit(DSN_IDC_TMP_PATH, 236, 53, 92));
  controls.push_back(
      Make(DSN_IDC_BROWSE_TMP, PltControlKind::Button, "Browse...", 334, 52, 50, 14));
  AddOkCancel(controls, 278, 93);
}

void DsnOptionsDialog::init() {
  const DsnSettings& s = settings_;
  // Every control shows what a connection makes of the setting, so that an
  // OK on untouched controls means what is stored already.
  for (const OptionBox& b : kBoxes) {
    const std::string& v = s.value(b.key);
    // With empty_is_on, everything except "No" is on; without it, only "Yes" is. A stored "maybe"
    // therefore checks Commit Cache but leaves Read Only unchecked.
    check(b.id, v.empty()       ? b.empty_is_on
                : b.empty_is_on ? !EqualNoCase(v, "No")
                                : EqualNoCase(v, "Yes"));
  }
  for (const OptionText& t : kTexts) Show(*this, t.id, s, t.key);
  for (const OptionList& l : kLists) {
    PltControl* c = control(l.id);
    // The captions must be in the list before a position among them is selected.
    FillCaptions(*c, *l.table);
    c->selection = CaptionPosition(*l.table, s.value(l.key));
  }
  // Read Only and Enable BLOB Fields are left out of this list, so they can still be changed in a
  // shared session.
  if (s.shared_session) {
    for (int id :
         {DSN_IDC_COMMIT_CACHE, DSN_IDC_CACHE_SIZE, DSN_IDC_QUERY_TIMEOUT, DSN_IDC_QUERY_TIMEOUT_ON,
          DSN_IDC_TMP_PATH, DSN_IDC_OPTION_TYPE, DSN_IDC_IDENTIFIERS, DSN_IDC_BROWSE_TMP})
      enable(id, false);
  }
  // The snapshot that command() compares against on OK. It must stay the last step, or values
  // filled in later would look like changes made by the user.
  shown_ = controls;
}

void DsnOptionsDialog::command(int id, PltNotify) {
  DsnSettings& s = settings_;
  if (id == DSN_IDC_BROWSE_TMP) {
    std::string folder = DSN_Utf8ToAnsi(text(DSN_IDC_TMP_PATH));
    // Only the control changes here. The folder reaches the record on OK, so Cancel still discards
    // it.
    if (DSN_BrowseProgramFolder(&folder) == 1) setText(DSN_IDC_TMP_PATH, DSN_AnsiToUtf8(folder));
    return;
  }
  if (id == kCancel) {
    end(0);
    return;
  }
  if (id != kOk) return;
  // Finds a control as it was when the dialog opened. The ids in the three tables all belong to
  // controls made in the constructor, so the fallback to the first control only gives the lambda a
  // value to return.
  auto before = [&](int control_id) -> const PltControl& {
    for (const PltControl& c : shown_)
      if (c.id == control_id) return c;
    return shown_.front();
  };
  // Only what the user changed goes into the record.
  for (const OptionBox& b : kBoxes)
    if (checked(b.id) != before(b.id).checked) DSN_SetValue(s, b.key, checked(b.id) ? "Yes" : "No");
  // Comparing the displayed texts keeps an untouched field from being converted to ANSI and stored
  // again.
  for (const OptionText& t : kTexts)
    if (text(t.id) != before(t.id).text) Take(*this, t.id, s, t.key);
  for (const OptionList& l : kLists) {
    const PltControl* c = control(l.id);
    // The range test keeps a list without a selection (-1) from indexing the table. A stored text
    // that matches no caption is shown as the default, but stays as it is in the record until
    // another entry is picked.
    if (c->selection >= 0 && c->selection < l.table->count &&
        c->selection != before(l.id).selection)
      DSN_SetValue(s, l.key, DSN_LoadString(l.table->string_ids[c->selection]));
  }
  end(0);
}

// ---- Login dialog -------------------------------------------------------------------------------

DsnLoginDialog::DsnLoginDialog(std::string& user_id, std::string& password)
    : user_id_(user_id), password_(password) {
  title = "Dravix Login";
  width = 167;
  height = 67;
  controls.push_back(Label("User ID", 6, 10, 60, 8));
  // Login fields have their own limit, DSN_LOGIN_MAX, so they are made with Make rather than Edit.
  controls.push_back(Make(DSN_IDC_USER_ID, PltControlKind::Edit, "", 71, 8, 88, 12, DSN_LOGIN_MAX));
  controls.push_back(Label("Password", 6, 27, 60, 8));
  controls.push_back(
      Make(DSN_IDC_PASSWORD, PltControlKind::Password, "", 71, 25, 88, 12, DSN_LOGIN_MAX));
  AddOkCancel(controls, 53, 47);
}

void DsnLoginDialog::init() {
  setText(DSN_IDC_USER_ID, DSN_AnsiToUtf8(user_id_));
  setText(DSN_IDC_PASSWORD, DSN_AnsiToUtf8(password_));
  focus = DSN_IDC_USER_ID;
}

// Writes to the caller's strings only on OK; after Cancel they are as they were.
void DsnLoginDialog::command(int id, PltNotify) {
  if (id == kOk) {
    user_id_ = DSN_Utf8ToAnsi(text(DSN_IDC_USER_ID));
    // The old password is wiped before the assignment, which might otherwise release its buffer
    // with the bytes still in it.
    if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
    password_ = DSN_Utf8ToAnsi(text(DSN_IDC_PASSWORD));
    end(1);
  } else if (id == kCancel) {
    end(0);
  }
}

// ---- Company dialog -----------------------------------------------------------------------------

DsnCompanyDialog::DsnCompanyDialog(sql::IsamSession* session, std::string& company)
    : session_(session), company_(company) {
  title = "Dravix Company";
  width = 164;
  height = 101;
  controls.push_back(Make(DSN_IDC_COMPANY_LIST, PltControlKind::List, "", 8, 8, 148, 68));
  AddOkCancel(controls, 52, 82);
}

void DsnCompanyDialog::init() {
  PltControl* list = control(DSN_IDC_COMPANY_LIST);
  std::vector<std::string> names;
  char name[sql::ISAM_TEXT_SIZE] = {};
  // Any result other than ISAM_OK ends the list, so an error partway leaves the names read so far.
  while (names.size() < kFolderEntriesMax &&
         sql::ISAM_NextCompany(session_, name, sizeof name) == sql::ISAM_OK) {
    // Makes sure the text is terminated even when a name fills the buffer.
    name[sizeof name - 1] = '\0';
    names.push_back(name);
  }
  // Sorting comes before the list is filled, so that an index into `names` is also the position in
  // the list.
  std::sort(names.begin(), names.end(), LessNoCase);
  list->items.clear();
  for (const std::string& n : names) list->items.push_back({DSN_AnsiToUtf8(n), 0, 0});
  list->selection = names.empty() ? -1 : 0;
  // Preselects the first name that begins with the current company, so a partial "ab" finds
  // "Abacus". A name sorts before its own extensions, so "North" is met before "North East".
  // Without a match the first entry stays selected.
  if (!company_.empty()) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (BeginsNoCase(names[i], company_)) {
        list->selection = static_cast<int>(i);
        break;
      }
  }
  focus = DSN_IDC_COMPANY_LIST;
}

void DsnCompanyDialog::command(int id, PltNotify notify) {
  const PltControl* list = control(DSN_IDC_COMPANY_LIST);
  const bool pick = id == kOk || (id == DSN_IDC_COMPANY_LIST && notify == PltNotify::DoubleClick);
  if (pick) {
    // Nothing selected (an empty list): nothing chosen.
    if (list->selection < 0 || list->selection >= static_cast<int>(list->items.size())) {
      // OK on an empty list closes the dialog as if cancelled, while a double click there does
      // nothing.
      if (id == kOk) end(0);
      return;
    }
    company_ = DSN_Utf8ToAnsi(list->items[static_cast<std::size_t>(list->selection)].text);
    end(1);
  } else if (id == kCancel) {
    end(0);
  }
}

// ---- Folder browser -----------------------------------------------------------------------------

DsnFolderDialog::DsnFolderDialog(std::string initial, std::string* chosen)
    : folder_(std::move(initial)), chosen_(chosen) {
  title = "Browse Program Folder";
  width = 137;
  height = 157;
  // The list control has to exist before the show() calls at the end of the constructor, which
  // fill it.
  controls.push_back(Label("&Folders:", 6, 8, 42, 8));
  controls.push_back(Make(DSN_IDC_FOLDERS, PltControlKind::List, "", 6, 20, 125, 112));
  AddOkCancel(controls, 26, 138);
  // A relative, missing or unreadable folder starts from the process's
  // current one (read, never changed), and the root when that cannot be read.
  if (folder_.empty() || folder_[0] != '/' || !IsDirectory(folder_)) folder_ = CurrentFolder();
  if (!show(folder_) && !show(CurrentFolder())) show("/");
}

// The list was already filled by the constructor, so only the focus is left to set.
void DsnFolderDialog::init() { focus = DSN_IDC_FOLDERS; }

// Makes `folder` the current one and rebuilds the list. The subfolders are read first, so a folder
// that cannot be read returns false with folder_, the entries and the list unchanged.
bool DsnFolderDialog::show(const std::string& folder) {
  std::vector<std::string> names;
  if (!Subfolders(folder, &names)) return false;
  const std::vector<std::string> parts = Components(folder);
  folder_ = Join(parts, parts.size());
  entries_.clear();
  // The entries are the root, then one line per path component, then the subfolders. For
  // "/usr/lib" that is "/" at level 0, "usr" at 1 and "lib" at 2 as the current folder; chain_
  // becomes 3, and the subfolders follow at level 3.
  entries_.push_back({"/", 0, parts.empty() ? DSN_PICTURE_CURRENT : DSN_PICTURE_ANCESTOR});
  for (std::size_t i = 0; i < parts.size(); ++i)
    entries_.push_back({parts[i], static_cast<int>(i + 1),
                        i + 1 == parts.size() ? DSN_PICTURE_CURRENT : DSN_PICTURE_ANCESTOR});
  chain_ = entries_.size();
  for (const std::string& n : names)
    entries_.push_back({n, static_cast<int>(chain_), DSN_PICTURE_FOLDER});
  PltControl* list = control(DSN_IDC_FOLDERS);
  list->items.clear();
  for (const DsnFolderEntry& e : entries_)
    list->items.push_back({DSN_AnsiToUtf8(e.name), e.level, e.picture});
  // The last entry of the chain is the current folder, index 2 in the example above.
  list->selection = static_cast<int>(chain_) - 1;
  return true;
}

// Turns a list position into a path and shows it. Positions below chain_ are the path itself and
// the rest are subfolders. Returns false, with the view unchanged, for no selection, the current
// folder or a target that cannot be shown.
bool DsnFolderDialog::open(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return false;
  const std::size_t i = static_cast<std::size_t>(index);
  if (i + 1 == chain_) return false;  // the current folder
  const std::vector<std::string> parts = Components(folder_);
  std::string target;
  if (i == 0) {
    target = "/";
  } else if (i < chain_) {
    // An ancestor: the path cut after the first component of that name.
    const auto first = std::find(parts.begin(), parts.end(), entries_[i].name);
    target = Join(parts, static_cast<std::size_t>(first - parts.begin()) + 1);
  } else {
    target = (folder_ == "/" ? "" : folder_) + "/" + entries_[i].name;
  }
  // The folder may have gone since the list was built.
  if (!IsDirectory(target)) return false;
  return show(target);
}

void DsnFolderDialog::command(int id, PltNotify notify) {
  if (id == DSN_IDC_FOLDERS && notify == PltNotify::DoubleClick) {
    open(control(DSN_IDC_FOLDERS)->selection);
  } else if (id == kOk) {
    // The result is the folder last opened, not an entry that is merely selected: a subfolder must
    // be double-clicked before OK returns it.
    if (chosen_) *chosen_ = folder_;
    end(1);
  } else if (id == kCancel) {
    end(0);
  }
}

// ---- Flows --------------------------------------------------------------------------------------

int DSN_RunSetupDialog(DsnSettings& settings) {
  DsnSetupDialog dialog(settings);
  return plt::PLT_RunDialog(dialog);
}

// Both pointers must be valid: the strings supply the initial texts and receive the new ones on
// OK.
int DSN_RunLoginDialog(std::string* user_id, std::string* password) {
  DsnLoginDialog dialog(*user_id, *password);
  return plt::PLT_RunDialog(dialog);
}

// Takes and returns the path in ANSI, while the dialog works in UTF-8. Returns 1 with *folder
// replaced, or 0 with it untouched, both on Cancel and when the path is too long.
int DSN_BrowseProgramFolder(std::string* folder) {
  std::string chosen;
  DsnFolderDialog dialog(DSN_AnsiToUtf8(*folder), &chosen);
  if (plt::PLT_RunDialog(dialog) != 1) return 0;
  std::string ansi = DSN_Utf8ToAnsi(chosen);
  // The length is measured after the conversion, since the ANSI form is the one that gets stored.
  if (ansi.size() > DSN_VALUE_MAX) {
    plt::PLT_MessageBox(DSN_LoadString(DRV_STR_PATH_TOO_LONG), "Browse Program Folder",
                        plt::PLT_MB_OK | plt::PLT_MB_ICONEXCLAMATION | plt::PLT_MB_TASKMODAL);
    return 0;
  }
  *folder = ansi;
  return 1;
}

// Splits at the last backslash, colon or slash, so DOS and Unix paths both work. The outputs are
// written while `path` is still being read, so neither may be the same string as `path`.
void DSN_SplitPath(const std::string& path, std::string* folder, std::string* file) {
  const std::size_t cut = path.find_last_of("\\:/");
  if (cut == std::string::npos) {
    folder->clear();
    *file = path;
    return;
  }
  *file = path.substr(cut + 1);
  // The folder without its separator, unless it is a root ("/", "C:\").
  const std::string candidate = path.substr(0, cut + 1);
  // Counts what follows a drive colon. "C:\X.QDB" has the candidate "C:\" with one character after
  // the colon, so it is kept whole. "C:\DATA\X.QDB" has six in "\DATA\", so the last separator
  // goes and "C:\DATA" remains.
  const std::size_t colon = candidate.find(':');
  const std::size_t rest =
      colon == std::string::npos ? candidate.size() : candidate.size() - colon - 1;
  *folder = rest <= 1 ? candidate : candidate.substr(0, candidate.size() - 1);
}

// Starts the file chooser at the folder and name of the current database. The setting changes only
// when 1 is returned.
int DSN_BrowseDatabaseFile(DsnSettings& settings) {
  plt::PltFileRequest request;
  request.title = kDatabaseTitle;
  request.filters = {{"Database Files(*.QDB)", "*.qdb"}, {"All Files(*.*)", "*"}};
  std::string folder, file;
  DSN_SplitPath(settings.value(DSN_KEY_DATABASE), &folder, &file);
  request.folder = DSN_AnsiToUtf8(folder);
  request.name = DSN_AnsiToUtf8(file);
  std::string chosen;
  if (plt::PLT_ChooseFile(request, &chosen) != 1) return 0;
  const std::string ansi = DSN_Utf8ToAnsi(chosen);
  if (ansi.size() > DSN_VALUE_MAX) {
    plt::PLT_MessageBox(DSN_LoadString(DRV_STR_PATH_TOO_LONG), kDatabaseTitle,
                        plt::PLT_MB_OK | plt::PLT_MB_ICONEXCLAMATION | plt::PLT_MB_TASKMODAL);
    return 0;
  }
  DSN_SetValue(settings, DSN_KEY_DATABASE, ansi);
  return 1;
}

// Opens a session with the current settings, logs in, lets the user pick a company and closes the
// session again. Returns 0 with the company stored, or -1 with the settings unchanged. Every
// return after the session is open must close it.
int DSN_ChooseCompany(DsnSettings& settings) {
  sql::ConnectParams params;
  std::string why;
  if (!DSN_SettingsToConnectParams(settings, &params, &why)) {
    plt::PLT_MessageBox(DSN_AnsiToUtf8(why).c_str(), kCaption, plt::PLT_MB_OK);
    return -1;
  }
  char text[sql::ISAM_TEXT_SIZE] = {};
  sql::IsamSession* session = nullptr;
  if (sql::ISAM_OpenSession(params, &session, text) != sql::ISAM_OK || !session) {
    text[sizeof text - 1] = '\0';
    plt::PLT_MessageBox(DSN_AnsiToUtf8(text).c_str(), kCaption, plt::PLT_MB_OK);
    return -1;
  }
  // The login typed here is for choosing only: it stays in these copies.
  std::string user_id = params.user_id;
  std::string password = params.password;
  // Wipes both copies of the password on each return path from here on. The guards are declared
  // after the strings they refer to, so they are destroyed first, while those strings still exist.
  struct Wipe {
    std::string& text;
    ~Wipe() {
      if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
  } wipe_password{password}, wipe_params{params.password};
  sql::ISAM_GetErrorText(session, text);  // a pending text is not this login's
  sql::IsamMsg msg = sql::ISAM_Login(session, user_id.c_str(), password.c_str());
  // A refused login gets one more try with what the user types. If that is refused too, the flow
  // ends below without a message.
  if (msg == sql::ISAM_ERR_INVALID_LOGIN) {
    if (DSN_RunLoginDialog(&user_id, &password) != 1) {
      sql::ISAM_CloseSession(session);
      return -1;
    }
    msg = sql::ISAM_Login(session, user_id.c_str(), password.c_str());
  }
  // This failure is reported with the session's own error text, which has to be fetched before the
  // session is closed. Unlike the other login failures, it also logs out.
  if (msg == sql::ISAM_ERR_NO_PERMISSIONS) {
    sql::ISAM_GetErrorText(session, text);
    text[sizeof text - 1] = '\0';
    plt::PLT_MessageBox(DSN_AnsiToUtf8(text).c_str(), kCaption, plt::PLT_MB_OK);
    sql::ISAM_Logout(session);
    sql::ISAM_CloseSession(session);
    return -1;
  }
  if (msg != sql::ISAM_OK) {
    sql::ISAM_CloseSession(session);
    return -1;
  }
  // The dialog works on a copy, so a cancelled choice leaves the setting alone.
  std::string company = settings.value(DSN_KEY_CN);
  DsnCompanyDialog dialog(session, company);
  const int chosen = plt::PLT_RunDialog(dialog);
  // The session is released before the result is looked at, so OK and Cancel both pass through
  // here. The chosen name is already in `company`.
  sql::ISAM_Logout(session);
  sql::ISAM_CloseSession(session);
  if (chosen != 1) return -1;
  DSN_SetValue(settings, DSN_KEY_CN, company);
  return 0;
}

// For a session the caller has already opened: it is neither logged out nor closed here. The
// window handle is not used. Returns 0 with params->company replaced, or -1 with it unchanged.
int DSN_RunCompanyDialog(sql::IsamSession* session, SQLHWND, sql::ConnectParams* params) {
  std::string company = params->company;
  DsnCompanyDialog dialog(session, company);
  if (plt::PLT_RunDialog(dialog) != 1) return -1;
  params->company = company;
  return 0;
}

}  // namespace odbc
