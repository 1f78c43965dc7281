// versions.cpp: the versions of VELDRVM.ini and the actions on them
// (versions.h).
#include "vermgr/versions.h"

#include <charconv>
#include <cstdint>

#include "vermgr/files.h"

namespace vermgr {

namespace fs = std::filesystem;

namespace {

Outcome Fail(std::string caption, std::string message) {
  return Outcome{false, std::move(caption), std::move(message)};
}

// A whole number in the ini file: an optional sign and decimal digits,
// blanks around it already trimmed.
bool ParseWhole(std::string_view s, long long* n) {
  // from_chars takes a minus sign but no plus, so the plus is removed here. A minus after it is
  // refused, as "+-1" would otherwise be read as -1.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return false;
  }
  // The end pointer must reach the end of the text: "2.5" stops at the point and is refused.
  // "99999999999" fits a long long and is refused by the range check instead.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *n);
  // The range of a 32-bit number, as the ini file's readers have it.
  return ec == std::errc() && end == s.data() + s.size() && *n >= INT32_MIN && *n <= INT32_MAX;
}

// The sections that are versions: all but the settings (the ini file has
// each name once, letter case ignored) and a section without a name.
std::vector<std::string> VersionSections(const IniFile& ini) {
  std::vector<std::string> out;
  for (const std::string& name : ini.Sections())
    if (!name.empty() && !EqualNoCase(name, kSettings)) out.push_back(name);
  return out;
}

}  // namespace

bool ReadFileList(const IniFile& ini, std::vector<std::string>* files, std::string* error) {
  files->clear();
  long long n = 0;
  // The parse comes first in the condition, so n is compared with 0 only after it was read
  // successfully.
  if (!ParseWhole(ini.Get(kSettings, "FileCount", "0"), &n) || n == 0) {
    *files = DefaultFiles();
    return true;
  }
  // Checked before the loop, so a huge count never builds a list; the caller gets an empty list
  // and the reason.
  if (n > kMaxFiles) {
    *error = "FileCount " + std::to_string(n) + " in " + kIniName + " is more than " +
             std::to_string(kMaxFiles) + " files";
    return false;
  }
  // With a negative n the loop does not run, and the empty list is returned as a success.
  for (long long i = 1; i <= n; ++i)
    files->push_back(ini.Get(kSettings, "File" + std::to_string(i)));
  return true;
}

// The name is joined to both the source and the driver folder, so one with a "/" in it could lead
// out of them.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The result is not normalized: "../v2-files" stays as program_dir_/../v2-files and is left for
// the file system to follow.
fs::path VersionManager::Resolve(const std::string& dir) const {
  fs::path p(dir);
  return p.is_absolute() ? p : program_dir_ / p;
}

Outcome VersionManager::Load(const fs::path& program_dir) {
  program_dir_ = program_dir;
  ini_path_ = program_dir / kIniName;
  // Everything from an earlier Load is dropped first, so a failed reload leaves no old versions
  // behind. Pointers that Find returned before are invalid from here on.
  versions_.clear();
  files_.clear();
  settings_error_.clear();
  current_.clear();
  driver_dir_ = program_dir;
  IniFile ini;
  bool exists = false;
  std::string error;
  if (!ini.Load(ini_path_, &exists, &error)) {
    // Kept as well as returned, so that later copies are refused with the same reason.
    settings_error_ = error;
    return Fail(kTitle, "The versions could not be read: " + error);
  }
  std::string driver = ini.Get(kSettings, "ODBCDriverPath");
  if (!driver.empty()) driver_dir_ = Resolve(driver);
  // No return here: the versions are still listed when only the file list is unusable, and the
  // error is reported at the end.
  if (!ReadFileList(ini, &files_, &error)) settings_error_ = error;
  for (const std::string& name : VersionSections(ini))
    versions_.push_back(Version{name, ini.Get(name, "Description"), ini.Get(name, "Path"),
                                ini.Get(name, "IsDefault") == "Yes"});
  if (!settings_error_.empty()) return Fail(kTitle, settings_error_);
  return {};
}

// The pointer goes into versions_ and holds until the next Load.
const Version* VersionManager::Find(std::string_view name) const {
  for (const Version& v : versions_)
    if (EqualNoCase(v.name, name)) return &v;
  return nullptr;
}

fs::path VersionManager::SourceDir(const Version& v) const { return Resolve(v.path); }

Outcome VersionManager::CopyVersionFiles(std::string_view name) {
  if (!settings_error_.empty()) return Fail(kCopyErrorCaption, settings_error_);
  const Version* v = Find(name);
  if (!v) return Fail(kCopyErrorCaption, "There is no version \"" + std::string(name) + "\".");
  // An empty Path would resolve to the program folder, and the files would be taken from there.
  if (v->path.empty())
    return Fail(kCopyErrorCaption,
                "The version \"" + v->name + "\" has no Path in " + kIniName + ".");
  std::vector<FileCopy> copies;
  fs::path source = SourceDir(*v);
  // All names are checked before ReplaceFiles is called, so a bad name late in the list cannot
  // leave earlier files replaced. The message counts from 1 to match the keys: index 1 is File2.
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!IsPlainFileName(files_[i]))
      return Fail(kCopyErrorCaption, "The file name \"" + files_[i] + "\" (file " +
                                         std::to_string(i + 1) + ") in " + kIniName +
                                         " is not the name of a file in a folder. No file was "
                                         "copied.");
    copies.push_back(FileCopy{source / files_[i], files_[i]});
  }
  size_t failed = 0;
  std::string error;
  // copies has one entry for each of files_, in the same order, so the index of the failed copy
  // also picks its name.
  if (!ReplaceFiles(driver_dir_, copies, &failed, &error))
    return Fail(kCopyErrorCaption, "Error copying file:" + files_[failed] +
                                       ".  File may be in use.\n" + error +
                                       "\nThe driver folder was left as it was.");
  return {};
}

Outcome VersionManager::SetCurrent(std::string_view name) {
  Outcome o = CopyVersionFiles(name);
  // Find cannot return null after a successful copy, which looked up the same name. Its result is
  // stored instead of the argument, so "V1" is recorded as "v1".
  if (o.ok) current_ = Find(name)->name;
  return o;
}

Outcome VersionManager::SetDefault(std::string_view name) {
  const Version* chosen = Find(name);
  if (!chosen) return Fail(kTitle, "There is no version \"" + std::string(name) + "\".");
  // The file as it is now, so that what someone else changed in it stays.
  IniFile ini;
  bool exists = false;
  std::string error;
  if (!ini.Load(ini_path_, &exists, &error))
    return Fail(kTitle, "The default version could not be set: " + error);
  // Without the section check, the loop below would write "No" into the remaining versions and
  // "Yes" nowhere, leaving no default.
  if (!exists || !ini.HasSection(chosen->name))
    return Fail(kTitle,
                "The version \"" + chosen->name + "\" is no longer in " + ini_path_.string() + ".");
  // One failed Set is enough to skip Save. The changes are made in the local copy, so the file on
  // disk stays as it was.
  bool written = true;
  for (const std::string& section : VersionSections(ini))
    written &= ini.Set(section, "IsDefault", EqualNoCase(section, chosen->name) ? "Yes" : "No");
  if (!written || !ini.Save(ini_path_, &error))
    return Fail(kTitle, "The default version could not be set: " + error);
  // The marks in memory change only after the file was saved, so the two do not disagree after an
  // error. Versions that others added to the file are not taken into the list; that needs a new
  // Load.
  for (Version& v : versions_) v.is_default = &v == chosen;
  return {};
}

Outcome VersionManager::ApplyDefault() {
  std::vector<const Version*> defaults;
  for (const Version& v : versions_)
    if (v.is_default) defaults.push_back(&v);
  // No mark is a success that leaves current_ empty. Two or more are never settled by order; the
  // message lists them, for example "v1, v4", and the choice is left to the user.
  if (defaults.empty()) return {};
  if (defaults.size() == 1) return SetCurrent(defaults.front()->name);
  std::string names;
  for (const Version* v : defaults) names += (names.empty() ? "" : ", ") + v->name;
  return Fail(kTitle, "Several versions are marked as the default (IsDefault=Yes): " + names +
                          ".\nNo version was copied. Choose one with Set Default.");
}

}  // namespace vermgr
