// vm_fixture.h: a scratch layout for the version manager's tests: a program
// folder (where VELDRVM.ini lies), version folders and a driver folder, all
// in a temporary folder of the test's own that is removed afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace vmtest {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& file);
void WriteText(const fs::path& file, const std::string& text);

class Layout {
 public:
  Layout();
  ~Layout();
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  const fs::path& root() const { return root_; }
  fs::path program() const { return root_ / "prog"; }
  fs::path driver() const { return root_ / "driver"; }
  fs::path ini() const { return program() / "VELDRVM.ini"; }
  void WriteIni(const std::string& text) const { WriteText(ini(), text); }
  // A version folder root/NAME holding the given files, each with the text
  // "NAME:file" unless one is given.
  fs::path AddVersion(const std::string& name, std::map<std::string, std::string> files) const;
  // The files of a folder with their contents (temporary files included).
  std::map<std::string, std::string> Files(const fs::path& dir) const;

 private:
  fs::path root_;
};

// The default file list with the texts AddVersion gives it.
std::map<std::string, std::string> DefaultSet(const std::string& name);

}  // namespace vmtest
