// ini.h: a settings file in Windows-ini form, read whole, changed in memory
// and written back with every line it did not change kept as it was.
//
// The syntax is the one of the Windows profile functions: "[name]" opens a
// section (the name ends at the first "]"), "key=value" sets a key (key and
// value trimmed of blanks, one pair of enclosing quotes taken off the value),
// a line that starts with ";" is a comment. Section and key names are matched
// without regard to letter case; a section that appears twice is one section,
// and the first of two equal keys holds. Lines before the first section and
// lines without "=" are kept but carry no key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vermgr {

// The largest settings file that is read (a bigger one is refused).
constexpr size_t kMaxIniBytes = 1 << 20;

class IniFile {
 public:
  // Parses the text; false with a reason in *error for text that is not a
  // settings file (a NUL byte, more than kMaxIniBytes). A UTF-8 byte order
  // mark is passed over (and written back); every line keeps its own end ("\n" or "\r\n") for
  // writing, so that the lines not set are written back byte for byte.
  bool Parse(std::string_view text, std::string* error);
  // Reads the file. A missing file is an empty one (and *exists is false);
  // a file that cannot be read or parsed gives false and a reason.
  bool Load(const std::filesystem::path& file, bool* exists, std::string* error);

  // The section names in file order, each once, spelled as first seen.
  std::vector<std::string> Sections() const;
  bool HasSection(std::string_view section) const;
  // The value of a key, or fallback when the section or key is absent.
  std::string Get(std::string_view section, std::string_view key,
                  std::string_view fallback = {}) const;
  bool HasKey(std::string_view section, std::string_view key) const;
  // Sets a key: the line of an existing key is replaced, a new key goes
  // after the section's last key, a new section at the end of the file.
  // False for names or values that the syntax cannot carry (line ends,
  // "=" or a leading ";" or "[" in a key, "]" in a section name, blanks at
  // either end).
  bool Set(std::string_view section, std::string_view key, std::string_view value);

  // The whole file as text.
  std::string Text() const;
  // Writes the text to a new file beside the target and renames it over the
  // target, so that a reader sees the old file or the new one, never a part.
  bool Save(const std::filesystem::path& file, std::string* error) const;

 private:
  struct Line {
    std::string text;        // the line without its end
    std::string eol;         // its end as read ("\n", "\r\n"; none on a last line)
    int section = -1;        // index into sections_ of the section it lies in
    bool is_header = false;  // a "[name]" line
    bool is_key = false;     // a "key=value" line inside a section
    std::string key;         // trimmed key (is_key)
    std::string value;       // trimmed, unquoted value (is_key)
  };
  int FindSection(std::string_view section) const;
  const Line* FindKey(int section, std::string_view key) const;

  std::vector<Line> lines_;
  std::vector<std::string> sections_;
  bool bom_ = false;        // the text began with a UTF-8 byte order mark (written back)
  std::string eol_ = "\n";  // the end of new lines: that of the file's first line
};

// Letter case ignored, ASCII only (as section and key names are matched).
bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace vermgr
