// Fuzz target: the texts the setup dialogs take from a user or a setting.
// The first byte picks the check, the rest is its input:
//   0  UTF-8 from a dialog into a setting: never longer than its input, and
//      every printable ANSI character comes back through the other way
//   1  a database path split into its folder and file name
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "odbc/drv_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    if (odbc::DSN_Utf8ToAnsi(body).size() > body.size()) std::abort();
    std::string ansi;
    for (char c : body) {
      const auto b = static_cast<unsigned char>(c);
      if ((b >= 0x20 && b < 0x7F) || b >= 0xA0) ansi += c;
    }
    if (odbc::DSN_Utf8ToAnsi(odbc::DSN_AnsiToUtf8(ansi)) != ansi) std::abort();
  } else {
    std::string folder, file;
    odbc::DSN_SplitPath(body, &folder, &file);
    if (folder.size() + file.size() > body.size()) std::abort();
    if (body.compare(body.size() - file.size(), file.size(), file) != 0) std::abort();
  }
  return 0;
}
