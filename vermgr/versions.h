// versions.h: the version manager's core, without any window toolkit: the
// versions listed in "VELDRVM.ini" beside the program, the list of files a
// version consists of, and the actions on them (make a version current by
// copying its files into the driver folder; make a version the default one,
// which is copied at every start).
//
// The ini file: section "Settings" (letter case ignored) with
// "ODBCDriverPath" (the driver folder; the program's own folder when absent
// or empty), "FileCount" and "File1".."Filen"; every other section is a
// version with "Description", "Path" (its folder) and "IsDefault" ("Yes",
// letter case counting, marks the default; "Yes" or "No" is written back).
// Relative folders are taken from the program's folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vermgr/ini.h"

namespace vermgr {

constexpr const char* kIniName = "VELDRVM.ini";
constexpr const char* kSettings = "Settings";
constexpr const char* kTitle = "Dravix Version Manager";
constexpr const char* kCopyErrorCaption = "File Copy Error";
// The most files a version may name (a larger FileCount is refused).
constexpr int kMaxFiles = 100;

// The files of a version when FileCount is 0 or not a whole number: the
// driver library (".so" on Linux) and its two text files.
inline const std::vector<std::string>& DefaultFiles() {
  static const std::vector<std::string> files{"veldr.so", "veldr.stx", "veldr.etx"};
  return files;
}

struct Version {
  std::string name;
  std::string description;
  std::string path;  // as the ini file has it
  bool is_default = false;
};

// What an action gives the user: nothing when it worked, else a message and
// the caption of the box that shows it.
struct Outcome {
  bool ok = true;
  std::string caption;
  std::string message;
};

// The file list from [Settings] FileCount: the default files for 0 or a
// text that is not a whole number; File1..Filen for n > 0 (an absent key is
// an empty name, which stays in the list); none for n < 0. False with a
// reason for n > kMaxFiles.
bool ReadFileList(const IniFile& ini, std::vector<std::string>* files, std::string* error);

// A file name from the ini file is used only when it names a file in the
// folder itself: not empty, not "." or "..", no "/".
bool IsPlainFileName(std::string_view name);

class VersionManager {
 public:
  // Reads the ini file in program_dir. A missing file gives the defaults
  // and no versions; a file that cannot be read gives no versions and an
  // error; settings that cannot be used (see ReadFileList) give the
  // versions, an error, and every copy refused with that error.
  Outcome Load(const std::filesystem::path& program_dir);

  const std::filesystem::path& ini_path() const { return ini_path_; }
  const std::filesystem::path& driver_dir() const { return driver_dir_; }
  const std::vector<std::string>& files() const { return files_; }
  const std::vector<Version>& versions() const { return versions_; }
  // The version of that name (letter case ignored), or null.
  const Version* Find(std::string_view name) const;
  // The folder a version's files are copied from.
  std::filesystem::path SourceDir(const Version& v) const;
  // The version made current last in this run (empty: none).
  const std::string& current() const { return current_; }

  // Copies the version's files into the driver folder, all or none.
  Outcome CopyVersionFiles(std::string_view name);
  // CopyVersionFiles, and on success that version is the current one.
  Outcome SetCurrent(std::string_view name);
  // Writes IsDefault "No" into every version's section and "Yes" into the
  // named one's, in the ini file as it is on disk now; copies nothing.
  Outcome SetDefault(std::string_view name);
  // What the program does at its start: makes the default version current.
  // No default does nothing; several defaults are an error, copy nothing.
  Outcome ApplyDefault();

 private:
  std::filesystem::path Resolve(const std::string& dir) const;

  std::filesystem::path program_dir_, ini_path_, driver_dir_;
  std::vector<std::string> files_;
  std::vector<Version> versions_;
  std::string settings_error_;
  std::string current_;
};

}  // namespace vermgr
