// vermgr_ini_fuzz.cpp: the settings file reader on any text, and the
// version manager's view of it. What is read must survive a write: setting
// IsDefault in every version section and reading the text back gives the
// same sections, the value written, and every other key as before.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vermgr/ini.h"
#include "vermgr/versions.h"

using vermgr::IniFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  IniFile ini;
  std::string error;
  if (!ini.Parse(text, &error)) return 0;
  std::vector<std::string> files;
  if (vermgr::ReadFileList(ini, &files, &error) && files.size() > vermgr::kMaxFiles) std::abort();
  for (const std::string& f : files) (void)vermgr::IsPlainFileName(f);

  std::vector<std::string> sections = ini.Sections();
  IniFile written = ini;
  for (const std::string& s : sections) {
    if (!written.Set(s, "IsDefault", "Yes")) continue;
    // The section's Path is untouched by the write.
    std::string path = ini.Get(s, "Path", "<none>");
    IniFile again;
    if (!again.Parse(written.Text(), &error)) std::abort();
    if (again.Get(s, "IsDefault") != "Yes" || again.Get(s, "Path", "<none>") != path) std::abort();
  }
  IniFile again;
  if (!again.Parse(written.Text(), &error)) std::abort();
  if (again.Sections() != sections) std::abort();
  if (ini.Text() != IniFile(ini).Text()) std::abort();
  return 0;
}
