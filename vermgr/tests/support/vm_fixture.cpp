// vm_fixture.cpp: the scratch layout of the version manager's tests
// (vm_fixture.h).
#include "vm_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vmtest {

std::string ReadText(const fs::path& file) {
  // A file that cannot be opened reads as "", the same as an empty one, so a test that must tell
  // them apart has to check that the file exists.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open leaves the stream in its failed state, so this one check covers the open as well
  // as the write.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

Layout::Layout() {
  std::string tmpl = (fs::temp_directory_path() / "vermgr-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl must be writable and holds the real folder
  // name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  root_ = tmpl;
  fs::create_directories(program());
  fs::create_directories(driver());
}

Layout::~Layout() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ec);
}

fs::path Layout::AddVersion(const std::string& name,
                            std::map<std::string, std::string> files) const {
  fs::path dir = root_ / name;
  fs::create_directories(dir);
  // An empty text stands for the default one: file "veldr.so" in version "v2-files" gets
  // "v2-files:veldr.so".
  for (auto& [file, text] : files) WriteText(dir / file, text.empty() ? name + ":" + file : text);
  return dir;
}

std::map<std::string, std::string> Layout::Files(const fs::path& dir) const {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = e.is_directory() ? "<folder>" : ReadText(e.path());
  return out;
}

std::map<std::string, std::string> DefaultSet(const std::string& name) {
  return {{"veldr.so", name + ":veldr.so"},
          {"veldr.stx", name + ":veldr.stx"},
          {"veldr.etx", name + ":veldr.etx"}};
}

}  // namespace vmtest
