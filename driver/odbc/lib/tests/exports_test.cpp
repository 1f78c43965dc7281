// What veldr.so shows the loader: exactly the driver's ODBC 2.x functions
// and ConfigDSN in its dynamic symbol table, and among the libraries it
// needs the installer library but never the driver manager's.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// A set for the exports, so the comparison ignores their order in the file; the needed libraries
// keep the order of their entries.
struct DynamicView {
  std::set<std::string> exports;  // defined global or weak symbols
  std::vector<std::string> needed;
};

// A pointer to count items of T inside the image, or null when they do not fit. The limit is found
// by subtracting and dividing, so a huge count cannot overflow a product: at offset 64 of a
// 100-byte image, 36 / 64 gives 0 whole headers. The pointer is good only as long as the image
// lives.
template <typename T>
const T* At(const std::string& image, std::uint64_t offset, std::uint64_t count = 1) {
  if (offset > image.size() || count > (image.size() - offset) / sizeof(T)) return nullptr;
  return reinterpret_cast<const T*>(image.data() + offset);
}

// Copies a name out of a string table. An index past the table answers an empty string, which is
// no expected export and so fails the comparison. strnlen stops at the table's end when a name has
// no terminator.
std::string StringAt(const std::string& image, const Elf64_Shdr& table, std::uint64_t index) {
  if (index >= table.sh_size || table.sh_offset + table.sh_size > image.size()) return "";
  const char* s = image.data() + table.sh_offset + index;
  return std::string(s, strnlen(s, table.sh_size - index));
}

// Reads the sections .dynsym and .dynamic of a 64-bit ELF file.
bool ReadDynamic(const std::string& path, DynamicView& view) {
  // The file is held whole in memory. One that cannot be opened gives an empty image, for which At
  // answers null and the function false.
  std::ifstream in(path, std::ios::binary);
  const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto* header = At<Elf64_Ehdr>(image, 0);
  // The class is checked before anything else is read, because the Elf64 structures below have the
  // wrong layout for a 32-bit file.
  if (header == nullptr || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64)
    return false;
  // With no section headers the loop has nothing to do and the view stays empty; the test then
  // fails on the list of exports, not here.
  const auto* sections = At<Elf64_Shdr>(image, header->e_shoff, header->e_shnum);
  if (sections == nullptr) return false;
  for (int i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr& s = sections[i];
    if (s.sh_link >= header->e_shnum) continue;
    // For both section types read here, sh_link is the index of the string table their names lie
    // in. The index was checked just above.
    const Elf64_Shdr& strings = sections[s.sh_link];
    if (s.sh_type == SHT_DYNSYM) {
      const auto* symbols = At<Elf64_Sym>(image, s.sh_offset, s.sh_size / sizeof(Elf64_Sym));
      if (symbols == nullptr) return false;
      // The number of symbols is the section's size over that of one entry, 24 bytes: 960 bytes
      // hold 40. The reserved first entry is undefined and so drops out.
      for (std::uint64_t k = 0; k < s.sh_size / sizeof(Elf64_Sym); ++k) {
        const int bind = ELF64_ST_BIND(symbols[k].st_info);
        // Undefined symbols are those the library takes from others, and local ones cannot be
        // linked to; neither is an export.
        if (symbols[k].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
          view.exports.insert(StringAt(image, strings, symbols[k].st_name));
      }
    } else if (s.sh_type == SHT_DYNAMIC) {
      const auto* entries = At<Elf64_Dyn>(image, s.sh_offset, s.sh_size / sizeof(Elf64_Dyn));
      if (entries == nullptr) return false;
      // There is no stop at DT_NULL, since only DT_NEEDED entries are taken. For these d_val is an
      // offset into the string table; under other tags it means something else.
      for (std::uint64_t k = 0; k < s.sh_size / sizeof(Elf64_Dyn); ++k)
        if (entries[k].d_tag == DT_NEEDED)
          view.needed.push_back(StringAt(image, strings, entries[k].d_un.d_val));
    }
  }
  // True says that the file could be read, not that either section was found.
  return true;
}

TEST(DriverLibrary, ExportsExactlyTheDriversFunctions) {
  DynamicView view;
  // An assertion that ends the test, as the checks below would say nothing useful about a view
  // that was not filled.
  ASSERT_TRUE(ReadDynamic(VELDR_OUT_DIR "/veldr.so", view));
  // Compared as a whole, so a name too many fails just as a missing one does. A function added to
  // or taken from the driver's exports needs the same change here.
  const std::set<std::string> expected = {"SQLAllocConnect",
                                          "SQLAllocEnv",
                                          "SQLAllocStmt",
                                          "SQLBindCol",
                                          "SQLCancel",
                                          "SQLColAttributes",
                                          "SQLConnect",
                                          "SQLDescribeCol",
                                          "SQLDisconnect",
                                          "SQLError",
                                          "SQLExecDirect",
                                          "SQLExecute",
                                          "SQLFetch",
                                          "SQLFreeConnect",
                                          "SQLFreeEnv",
                                          "SQLFreeStmt",
                                          "SQLGetCursorName",
                                          "SQLNumResultCols",
                                          "SQLPrepare",
                                          "SQLRowCount",
                                          "SQLSetCursorName",
                                          "SQLTransact",
                                          "SQLColumns",
                                          "SQLDriverConnect",
                                          "SQLGetConnectOption",
                                          "SQLGetData",
                                          "SQLGetInfo",
                                          "SQLGetStmtOption",
                                          "SQLGetTypeInfo",
                                          "SQLParamData",
                                          "SQLPutData",
                                          "SQLSetConnectOption",
                                          "SQLSetStmtOption",
                                          "SQLSpecialColumns",
                                          "SQLStatistics",
                                          "SQLTables",
                                          "SQLNumParams",
                                          "SQLBindParameter",
                                          "ConfigDSN"};
  EXPECT_EQ(view.exports, expected);

  bool installer = false;
  for (const std::string& lib : view.needed) {
    // rfind with position 0 only tests the beginning of the name. The dot is needed: without it
    // "libodbcinst.so.2" would match as well.
    EXPECT_NE(lib.rfind("libodbc.", 0), 0u) << lib;  // never the driver manager
    // Nor a window toolkit: the windowed UI is a plugin loaded on demand.
    EXPECT_EQ(lib.find("Qt"), std::string::npos) << lib;
    // Searched anywhere in the name, unlike the ODBC libraries, because the toolkit's part follows
    // a prefix, as in "libxcb.so.1".
    EXPECT_EQ(lib.find("xcb"), std::string::npos) << lib;
    // Once set, the flag stays set, whatever libraries follow.
    installer = installer || lib.rfind("libodbcinst.", 0) == 0;
  }
  EXPECT_TRUE(installer);
}

}  // namespace
