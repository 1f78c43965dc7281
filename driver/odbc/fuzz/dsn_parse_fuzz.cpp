// Fuzz target: the parsers of outside input among the data-source settings.
// The first byte picks the parser, the rest is its input:
//   0  a connection string; its settings part is then built and parsed
//      again, and every setting written out must come back unchanged
//   1  a ConfigDSN attribute list (two NULs are appended as its end)
//   2  the password store's entry list
//   3  a whole password store file, opened with a fixed key
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "odbc/drv_dsn.h"
#include "odbc/drv_pwstore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned char* body = data + 1;
  const std::size_t n = size - 1;
  switch (data[0] % 4) {
    case 0: {
      odbc::DsnSettings s;
      odbc::DSN_ParseConnectString(reinterpret_cast<const char*>(body),
                                   static_cast<std::int32_t>(n), s);
      std::string out;
      if (!odbc::DSN_BuildSettingsString(s, &out, SIZE_MAX)) std::abort();
      odbc::DsnSettings again;
      odbc::DSN_ParseConnectString(out.c_str(), SQL_NTS, again);
      for (int id = 0; id < odbc::DSN_KEY_COUNT; ++id) {
        // The settings part leaves out the description, the login and the
        // directory's login (never echoed there), the program
        // folder (never taken from a connection string), and the DSN when
        // DRIVER came first.
        if (id == odbc::DSN_KEY_DESC || id == odbc::DSN_KEY_UID || id == odbc::DSN_KEY_PWD ||
            id == odbc::DSN_KEY_DIRUSER || id == odbc::DSN_KEY_DIRPWD || id == odbc::DSN_KEY_CN ||
            id == odbc::DSN_KEY_PPATH ||
            (id == odbc::DSN_KEY_DSN && s.source == odbc::DSN_SOURCE_DRIVER))
          continue;
        std::string entry;
        const bool writable = odbc::DSN_AppendKeywordValue(id, &entry, s.value(id)) == 1;
        if (s.given(id) && writable && again.value(id) != s.value(id)) std::abort();
      }
      if (s.given(odbc::DSN_KEY_PPATH) || again.given(odbc::DSN_KEY_PPATH)) std::abort();
      break;
    }
    case 1: {
      std::string list(reinterpret_cast<const char*>(body), n);
      list.append(2, '\0');
      odbc::DsnSettings s;
      odbc::DSN_ParseAttributes(list.data(), s);
      break;
    }
    case 2: {
      odbc::PwsEntries entries;
      std::string why;
      odbc::PWS_ParseEntries(body, n, &entries, &why);
      break;
    }
    default: {
      static const unsigned char key[odbc::PWS_KEY_SIZE] = {7};
      odbc::PwsEntries entries;
      std::string why;
      odbc::PWS_DecodeStore(body, n, key, &entries, &why);
      break;
    }
  }
  return 0;
}
