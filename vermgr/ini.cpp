// ini.cpp: the Windows-ini settings file (ini.h).
#include "vermgr/ini.h"

#include <cstdio>

#include "vermgr/files.h"

namespace vermgr {

namespace {

// A carriage return counts as a blank: one that is no part of a "\r\n"
// (a last line's, a doubled one) never becomes part of a name or value, so
// that a line reads the same when a line end is added after it.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Does not depend on the locale, so names match the same way on every machine.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A name or value fits a line when it has no line end or NUL and no blanks
// at either end (they would be trimmed away when read).
bool FitsLine(std::string_view s) {
  // The length 3 is given because the literal contains a NUL, at which a plain C string would end.
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  return Trim(s).size() == s.size();
}

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IniFile::Parse(std::string_view text, std::string* error) {
  // Earlier contents are dropped before the checks, so a refused text leaves no old lines or
  // sections behind.
  lines_.clear();
  sections_.clear();
  eol_ = "\n";
  if (text.size() > kMaxIniBytes) {
    *error = "the file is larger than " + std::to_string(kMaxIniBytes) + " bytes";
    return false;
  }
  if (text.find('\0') != std::string_view::npos) {
    *error = "the file holds a NUL byte: not a settings file";
    return false;
  }
  bom_ = text.substr(0, 3) == "\xEF\xBB\xBF";
  if (bom_) text.remove_prefix(3);
  // The first line end decides the form of lines added later; existing lines keep their own. A
  // file without a line end gets "\n".
  size_t first_nl = text.find('\n');
  if (first_nl != std::string_view::npos && first_nl > 0 && text[first_nl - 1] == '\r')
    eol_ = "\r\n";
  int section = -1;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    Line line;
    if (nl != std::string_view::npos) line.eol = "\n";
    text.remove_prefix(nl != std::string_view::npos ? nl + 1 : text.size());
    // Only one "\r" belongs to the line end. A further one, or one on a last line without "\n",
    // stays in the text so that it is written back, and Trim ignores it when the line is read.
    if (!line.eol.empty() && !raw.empty() && raw.back() == '\r') {
      raw.remove_suffix(1);
      line.eol = "\r\n";
    }
    line.text = raw;
    std::string_view t = Trim(raw);
    if (!t.empty() && t.front() == '[') {
      // The name starts after "[", hence the 1 taken off the length: in "[v1] x" the "]" is at 3
      // and the name is 2 long. Without a "]", the huge length is cut to the rest of the line, so
      // a lone "[" opens the section with the empty name.
      std::string_view name = Trim(t.substr(1, t.find(']') - 1));
      line.is_header = true;
      // A repeated name gets the earlier index, which is how "[Settings]" and a later "[SETTINGS]"
      // become one section.
      section = FindSection(name);
      if (section < 0) {
        sections_.emplace_back(name);
        section = static_cast<int>(sections_.size()) - 1;
      }
    } else if (section >= 0 && !t.empty() && t.front() != ';') {
      // The first "=" divides the line, so a value may contain more of them: "a=b=c" gives key "a"
      // and value "b=c".
      size_t eq = t.find('=');
      if (eq != std::string_view::npos) {
        line.is_key = true;
        line.key = Trim(t.substr(0, eq));
        std::string_view v = Trim(t.substr(eq + 1));
        // The length check keeps a value that is a single quote character from being taken as both
        // the opening and the closing one.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
          v = v.substr(1, v.size() - 2);
        line.value = v;
      }
    }
    line.section = section;
    lines_.push_back(std::move(line));
  }
  return true;
}

bool IniFile::Load(const std::filesystem::path& file, bool* exists, std::string* error) {
  std::string text;
  bool missing = false;
  *exists = false;
  if (!ReadFileBounded(file, kMaxIniBytes, &text, &missing, error)) {
    if (!missing) return false;
    // Parsing an empty text also clears what an earlier Load left in this object.
    return Parse({}, error);
  }
  *exists = true;
  if (Parse(text, error)) return true;
  *error = file.string() + ": " + *error;
  return false;
}

int IniFile::FindSection(std::string_view section) const {
  for (size_t i = 0; i < sections_.size(); ++i)
    if (EqualNoCase(sections_[i], section)) return static_cast<int>(i);
  return -1;
}

// Returns the first match in file order, which makes the first of two equal keys hold. The pointer
// is into lines_ and does not outlast a change to it.
const IniFile::Line* IniFile::FindKey(int section, std::string_view key) const {
  for (const Line& l : lines_)
    if (l.section == section && l.is_key && EqualNoCase(l.key, key)) return &l;
  return nullptr;
}

std::vector<std::string> IniFile::Sections() const { return sections_; }

bool IniFile::HasSection(std::string_view section) const { return FindSection(section) >= 0; }

std::string IniFile::Get(std::string_view section, std::string_view key,
                         std::string_view fallback) const {
  int s = FindSection(section);
  const Line* l = s < 0 ? nullptr : FindKey(s, key);
  return std::string(l ? std::string_view(l->value) : fallback);
}

bool IniFile::HasKey(std::string_view section, std::string_view key) const {
  int s = FindSection(section);
  return s >= 0 && FindKey(s, key) != nullptr;
}

bool IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  // All three parts are checked before any line changes, so a refused call leaves the file as it
  // was. The empty section name, which Parse accepts from "[]", cannot be set.
  if (section.empty() || !FitsLine(section) || section.find(']') != std::string_view::npos)
    return false;
  if (key.empty() || !FitsLine(key) || key.find('=') != std::string_view::npos ||
      key.front() == ';' || key.front() == '[')
    return false;
  if (!FitsLine(value)) return false;
  std::string text = std::string(key) + "=" + std::string(value);
  Line line{text, eol_, -1, false, true, std::string(key), std::string(value)};
  // A value that starts and ends with the same quote would lose it when
  // read back: quote it once more.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    line.text = std::string(key) + "=\"" + std::string(value) + "\"";
  int s = FindSection(section);
  if (s < 0) {
    // A last line without an end would run together with the line added after it, so it is given
    // one first.
    if (!lines_.empty() && lines_.back().eol.empty()) lines_.back().eol = eol_;
    // One blank line sets the new section apart, unless the file is empty or already ends in a
    // blank line.
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back(Line{{}, eol_});
    sections_.emplace_back(section);
    s = static_cast<int>(sections_.size()) - 1;
    lines_.push_back(Line{"[" + std::string(section) + "]", eol_, s, true, false, {}, {}});
    line.section = s;
    lines_.push_back(std::move(line));
    return true;
  }
  line.section = s;
  // Ends up behind the last header or key found for the section. If the section appears twice, a
  // new key therefore goes into its later part.
  size_t after = lines_.size();
  for (size_t i = 0; i < lines_.size(); ++i) {
    Line& l = lines_[i];
    if (l.section != s) continue;
    if (l.is_key && EqualNoCase(l.key, key)) {
      // The replacement takes over the old line's end, so a file with mixed ends keeps them, and a
      // last line without one stays that way.
      line.eol = l.eol;
      l = std::move(line);
      return true;
    }
    // After the section's header or its last key, so blank lines and
    // comments that lead into the next section stay where they are.
    if (l.is_key || l.is_header) after = i + 1;
  }
  // The insertion point may be the end of a file whose last line has no end: "[A]\nPath=/a" needs
  // one before "IsDefault=No" can follow.
  if (after > 0 && lines_[after - 1].eol.empty()) lines_[after - 1].eol = eol_;
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(after), std::move(line));
  return true;
}

std::string IniFile::Text() const {
  std::string out = bom_ ? "\xEF\xBB\xBF" : "";
  for (const Line& l : lines_) out += l.text + l.eol;
  return out;
}

bool IniFile::Save(const std::filesystem::path& file, std::string* error) const {
  std::filesystem::path temp;
  // A bare file name has an empty parent path, and the temporary file then goes into the current
  // folder.
  std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  // ModeFor is asked before the rename, while the old file is still there to give its permission
  // bits.
  if (!WriteTemp(dir, Text(), ModeFor(file), &temp, error)) return false;
  if (std::rename(temp.c_str(), file.c_str()) != 0) {
    *error = file.string() + ": the file could not be replaced";
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace vermgr
