// isam_ident.cpp: the identifier translation, the reserved words, the catalog
// pattern match and the in-place text helpers.
#include "glue/isam_ident.h"

#include <cstring>

#include "rt/cp.h"

namespace glue {

i32 ISAM_IdentifierMode = DSN_IDENT_NO_DOT;

namespace {

// Mode 2: the text of every ANSI code. Codes 1 to 31 are dropped; digits,
// letters and "_" stay; "$" and "%" are spelled out; every other code up to
// 191 becomes "_"; the accented letters lose their accents, and the few
// letters without a plain form become "_". Code 0 ends a name and is never
// looked up.
constexpr const char* kAlnum[256] = {
    /* 00 */ "",  "",  "",  "",  "",    "",    "",   "",
    "",           "",  "",  "",  "",    "",    "",   "",
    /* 10 */ "",  "",  "",  "",  "",    "",    "",   "",
    "",           "",  "",  "",  "",    "",    "",   "",
    /* 20 */ "_", "_", "_", "_", "USD", "Pct", "_",  "_",
    "_",          "_", "_", "_", "_",   "_",   "_",  "_",
    /* 30 */ "0", "1", "2", "3", "4",   "5",   "6",  "7",
    "8",          "9", "_", "_", "_",   "_",   "_",  "_",
    /* 40 */ "_", "A", "B", "C", "D",   "E",   "F",  "G",
    "H",          "I", "J", "K", "L",   "M",   "N",  "O",
    /* 50 */ "P", "Q", "R", "S", "T",   "U",   "V",  "W",
    "X",          "Y", "Z", "_", "_",   "_",   "_",  "_",
    /* 60 */ "_", "a", "b", "c", "d",   "e",   "f",  "g",
    "h",          "i", "j", "k", "l",   "m",   "n",  "o",
    /* 70 */ "p", "q", "r", "s", "t",   "u",   "v",  "w",
    "x",          "y", "z", "_", "_",   "_",   "_",  "_",
    /* 80 */ "_", "_", "_", "_", "_",   "_",   "_",  "_",
    "_",          "_", "_", "_", "_",   "_",   "_",  "_",
    /* 90 */ "_", "_", "_", "_", "_",   "_",   "_",  "_",
    "_",          "_", "_", "_", "_",   "_",   "_",  "_",
    /* A0 */ "_", "_", "_", "_", "_",   "_",   "_",  "_",
    "_",          "_", "_", "_", "_",   "_",   "_",  "_",
    /* B0 */ "_", "_", "_", "_", "_",   "_",   "_",  "_",
    "_",          "_", "_", "_", "_",   "_",   "_",  "_",
    /* C0 */ "A", "A", "A", "A", "A",   "A",   "AE", "C",
    "E",          "E", "E", "E", "I",   "I",   "I",  "I",
    /* D0 */ "D", "N", "O", "O", "O",   "O",   "O",  "_",
    "O",          "U", "U", "U", "U",   "Y",   "_",  "_",
    /* E0 */ "a", "a", "a", "a", "a",   "a",   "ae", "c",
    "e",          "e", "e", "e", "i",   "i",   "i",  "i",
    /* F0 */ "d", "n", "o", "o", "o",   "o",   "o",  "_",
    "o",          "u", "u", "u", "u",   "y",   "_",  "y",
};

char UpperAZ(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

const char* const ISAM_ReservedWords[ISAM_RESERVED_WORD_COUNT] = {
    "DELETE",    "UPDATE", "INSERT",    "SELECT",  "FROM",      "WHERE",   "GROUP",   "BY",
    "HAVING",    "UNION",  "LIKE",      "BETWEEN", "EXISTS",    "NULL",    "CURRENT", "OF",
    "SET",       "VALUES", "FLOAT",     "DOUBLE",  "PRECISION", "REAL",    "ALL",     "DISTINCT",
    "AVG",       "SUM",    "MIN",       "MAX",     "COUNT",     "ASC",     "DESC",    "ORDER",
    "IS",        "BINARY", "VARBINARY", "INTEGER", "LONG",      "DECIMAL", "NUMERIC", "SMALLINT",
    "CHARACTER", "CHAR",   "VARYING",   "VARCHAR", "IN",        "ANY",     "ALL",     "USER",
    "INTO",      "FOR",    "AND",       "OR",      "NOT",       "AS",
};

const char* ISAM_AlnumText(unsigned char code) { return kAlnum[code]; }

bool ISAM_IsReservedWord(std::string_view name) {
  for (const char* word : ISAM_ReservedWords) {
    const std::size_t n = std::strlen(word);
    if (name.size() != n) continue;
    std::size_t i = 0;
    while (i < n && UpperAZ(name[i]) == word[i]) i++;
    if (i == n) return true;
  }
  return false;
}

std::string ISAM_Translate(std::string_view name, i32 mode) {
  std::string out;
  out.reserve(ISAM_TranslatedSize(name.size()));
  for (char c : name) {
    switch (mode) {
      case DSN_IDENT_NO_SPACE:
        out.push_back(c == '.' || c == ' ' || c == '?' ? '_' : c);
        break;
      case DSN_IDENT_ALNUM: {
        const char* text = ISAM_OverrideText(static_cast<unsigned char>(c));
        out.append(text ? text : kAlnum[static_cast<unsigned char>(c)]);
        break;
      }
      case DSN_IDENT_NO_DOT:
        out.push_back(c == '.' || c == '?' ? '_' : c);
        break;
      default:  // DSN_IDENT_ALL, and a mode that names none of the four
        out.push_back(c);
        break;
    }
  }
  if (ISAM_IsReservedWord(out)) out.push_back('_');
  return out;
}

std::size_t ISAM_TranslateIdentifier(char* out, std::size_t size, const char* name) {
  const std::string t = ISAM_Translate(name ? name : "", ISAM_IdentifierMode);
  const std::size_t n = t.size() < size ? t.size() : size - 1;
  std::memcpy(out, t.data(), n);
  out[n] = 0;
  return t.size();
}

// The pattern is taken unit by unit: a "%", or one character test ("_", an
// escaped character, a plain character). On a mismatch the match goes back to
// the last "%" and lets it swallow one more character of the text. Only the
// last "%" ever needs to be retried: whatever an earlier one swallowed, the
// units between it and the last "%" matched at the leftmost place possible,
// which leaves the most text for the rest.
int ISAM_MatchPattern(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return 0;
  const char* starPattern = nullptr;  // the units after the last "%"
  const char* starText = nullptr;     // where that "%" stopped swallowing
  for (;;) {
    if (*pattern == '%') {
      while (*pattern == '%') pattern++;
      if (*pattern == 0) return 1;
      starPattern = pattern;
      starText = text;
      continue;
    }
    if (*pattern == 0 && *text == 0) return 1;
    if (*pattern != 0 && *text != 0) {
      const bool escaped = *pattern == '\\' && pattern[1] != 0;
      const char want = escaped ? pattern[1] : *pattern;
      if ((!escaped && want == '_') || want == *text) {
        pattern += escaped ? 2 : 1;
        text++;
        continue;
      }
    }
    if (starPattern == nullptr || *starText == 0) return 0;
    pattern = starPattern;
    text = ++starText;
  }
}

void ISAM_OemToAnsiInPlace(char* text) {
  if (text) rt::CP_OemToAnsi(text, text);
}

void ISAM_AnsiToOemInPlace(char* text) {
  if (text) rt::CP_AnsiToOem(text, text);
}

unsigned char ISAM_UpperAnsi(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  switch (c) {
    case 0x9A:  // s caron
    case 0x9C:  // oe
    case 0x9E:  // z caron
      return c - 0x10;
    case 0xFF:  // y diaeresis
      return 0x9F;
    default:
      return c;
  }
}

void ISAM_UpperInPlace(char* text) {
  for (char* p = text; p && *p; p++)
    *p = static_cast<char>(ISAM_UpperAnsi(static_cast<unsigned char>(*p)));
}

}  // namespace glue
