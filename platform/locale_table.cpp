// locale_table.cpp: the locale stand-in's table and regional settings (see
// locale_table.h).
#include "platform/locale_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plt {

namespace {

// One language of the table. Texts are ANSI (code page 1252). The sublanguages
// of one primary language stand in order from 1 on, so that a listing that
// walks the sublanguages of a primary language up to the first unknown one
// finds them all.
struct Language {
  // Windows packs the primary language into the low 10 bits and the sublanguage above them: 0x0807
  // is primary 0x07 (German), sublanguage 2.
  unsigned lcid;
  const char* abbreviation;
  const char* englishName;
  const char* nativeName;
  // Also the part in brackets of the combined language name, as in "German (Austria)".
  const char* englishCountry;
  const char* nativeCountry;
  const char* countryAbbreviation;
  const char* countryCode;
  // The code page number as text, handed out unchanged. The ANSI code page has no field, since
  // every text of the table is in 1252.
  const char* oemCodePage;
};

// PLT_LanguageAt exposes the row order by index. A literal is split after an escape when the next
// letter is a hex digit: "\xF1" followed by "a" in one literal would be read as the single escape
// \xF1a. Before "o" or "x" no split is needed.
constexpr Language kLanguages[] = {
    {0x0406, "DAN", "Danish", "dansk", "Denmark", "Danmark", "DNK", "45", "850"},
    {0x0407, "DEU", "German", "Deutsch", "Germany", "Deutschland", "DEU", "49", "850"},
    {0x0807, "DES", "German", "Deutsch", "Switzerland", "Schweiz", "CHE", "41", "850"},
    {0x0C07, "DEA", "German", "Deutsch", "Austria", "\xD6sterreich", "AUT", "43", "850"},
    {0x0409, "ENU", "English", "English", "United States", "United States", "USA", "1", "437"},
    {0x0809, "ENG", "English", "English", "United Kingdom", "United Kingdom", "GBR", "44", "850"},
    {0x040A, "EST", "Spanish - Traditional Sort", "espa\xF1ol", "Spain",
     "Espa\xF1"
     "a",
     "ESP", "34", "850"},
    {0x080A, "ESM", "Spanish", "espa\xF1ol", "Mexico", "M\xE9xico", "MEX", "52", "850"},
    {0x0C0A, "ESP", "Spanish", "espa\xF1ol", "Spain",
     "Espa\xF1"
     "a",
     "ESP", "34", "850"},
    {0x040B, "FIN", "Finnish", "suomi", "Finland", "Suomi", "FIN", "358", "850"},
    {0x040C, "FRA", "French",
     "fran\xE7"
     "ais",
     "France", "France", "FRA", "33", "850"},
    {0x0410, "ITA", "Italian", "italiano", "Italy", "Italia", "ITA", "39", "850"},
    {0x0413, "NLD", "Dutch", "Nederlands", "Netherlands", "Nederland", "NLD", "31", "850"},
    {0x0414, "NOR", "Norwegian", "norsk", "Norway", "Norge", "NOR", "47", "850"},
    {0x041D, "SVE", "Swedish", "svenska", "Sweden", "Sverige", "SWE", "46", "850"},
};

// Finds a row by id, after replacing either default id by the user's language. A VELDR_LCID that
// names no row gives null here rather than English, so the queries that ask for the default
// language then fail.
const Language* find(unsigned lcid) {
  if (lcid == PLT_LCID_USER_DEFAULT || lcid == PLT_LCID_SYSTEM_DEFAULT) {
    lcid = PLT_UserDefaultLcid();
  }
  for (const Language& l : kLanguages) {
    if (l.lcid == lcid) return &l;
  }
  return nullptr;
}

// One character of the environment, else the fallback.
char envChar(const char* variable, char fallback) {
  // Exactly one byte counts. An unset or empty variable, or a longer text such as a UTF-8
  // character of two bytes, gives the fallback. The second byte is looked at only once the first
  // is known not to be the terminator.
  const char* env = std::getenv(variable);
  if (env != nullptr && env[0] != '\0' && env[1] == '\0') return env[0];
  return fallback;
}

// The two are kept as a pair because the thousands separator depends on the decimal one.
struct Separators {
  char decimal;
  char thousands;
};

// Read once per process; the two always differ.
Separators separators() {
  // A static local is initialised once even when threads arrive together, so all callers see a
  // pair made from the same reading of the environment.
  static const Separators s = [] {
    Separators r{envChar("VELDR_DECIMAL_SEPARATOR", '.'),
                 envChar("VELDR_THOUSANDS_SEPARATOR", ',')};
    // With only the decimal set to ",", the default thousands "," collides and becomes ".". With
    // both set to ";", it becomes ",". The replacement cannot collide again, since "." is chosen
    // only when the decimal is ",".
    if (r.thousands == r.decimal) r.thousands = r.decimal == ',' ? '.' : ',';
    return r;
  }();
  return s;
}

// Copies the whole text or nothing: size includes the terminator, so "2029" needs 5 bytes. A text
// that does not fit leaves an empty string, not a cut one.
unsigned copyOut(const char* text, char* out, unsigned size) {
  if (out == nullptr || size == 0) return PLT_ERROR_INSUFFICIENT_BUFFER;
  std::size_t n = std::strlen(text);
  if (n + 1 > size) {
    out[0] = '\0';
    return PLT_ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(out, text, n + 1);
  return 0;
}

// Empties the output and passes the error through, so that a query can fail in one return
// statement.
unsigned fail(char* out, unsigned size, unsigned error) {
  if (out != nullptr && size > 0) out[0] = '\0';
  return error;
}

}  // namespace

// Reads the environment at every call. The number is only checked for form and range, not for
// being in the table; that is left to find.
unsigned PLT_UserDefaultLcid() {
  const char* env = std::getenv("VELDR_LCID");
  if (env == nullptr || env[0] == '\0') return 0x0409;
  char* end = nullptr;
  // Base 0 takes the base from the prefix, so "1031" and "0x0407" both mean German.
  unsigned long v = std::strtoul(env, &end, 0);
  // Trailing characters, zero and numbers beyond 16 bits fall back to 0x0409; overflow is caught
  // too, as strtoul then returns its maximum. The signs are tested separately because strtoul
  // accepts them.
  if (*end != '\0' || v == 0 || v > 0xFFFF || env[0] == '-' || env[0] == '+') return 0x0409;
  return static_cast<unsigned>(v);
}

// No row has the id 0, so a caller can count index up until 0 comes back.
unsigned PLT_LanguageAt(unsigned index) {
  return index < sizeof kLanguages / sizeof kLanguages[0] ? kLanguages[index].lcid : 0;
}

// The language is checked before the item, so even the settings that are the same for every
// language fail for an unknown id. Each text goes through copyOut, which gives all items the same
// buffer rules.
unsigned PLT_GetLocaleInfo(unsigned lcid, unsigned item, char* out, unsigned size) {
  const Language* l = find(lcid);
  if (l == nullptr) return fail(out, size, PLT_ERROR_INVALID_PARAMETER);
  // Holds the texts that are composed or cut here. The longest composed one, "Spanish -
  // Traditional Sort (Spain)", has 34 characters.
  char work[64];
  switch (item) {
    case PLT_LOCALE_ILANGUAGE:
    case PLT_LOCALE_IDEFAULTLANGUAGE:
      // Lower case with leading zeros: 0x0C07 gives "0c07".
      std::snprintf(work, sizeof work, "%04x", l->lcid);
      return copyOut(work, out, size);
    case PLT_LOCALE_SLANGUAGE:
      std::snprintf(work, sizeof work, "%s (%s)", l->englishName, l->englishCountry);
      return copyOut(work, out, size);
    case PLT_LOCALE_SENGLANGUAGE:
      return copyOut(l->englishName, out, size);
    case PLT_LOCALE_SABBREVLANGNAME:
      return copyOut(l->abbreviation, out, size);
    case PLT_LOCALE_SNATIVELANGNAME:
      return copyOut(l->nativeName, out, size);
    case PLT_LOCALE_ICOUNTRY:
    case PLT_LOCALE_IDEFAULTCOUNTRY:
      return copyOut(l->countryCode, out, size);
    case PLT_LOCALE_SCOUNTRY:
    case PLT_LOCALE_SENGCOUNTRY:
      return copyOut(l->englishCountry, out, size);
    case PLT_LOCALE_SABBREVCTRYNAME:
      return copyOut(l->countryAbbreviation, out, size);
    case PLT_LOCALE_SNATIVECTRYNAME:
      return copyOut(l->nativeCountry, out, size);
    case PLT_LOCALE_IDEFAULTCODEPAGE:
      return copyOut(l->oemCodePage, out, size);
    case PLT_LOCALE_IDEFAULTANSICODEPAGE:
      return copyOut("1252", out, size);
    // The regional settings: the stand-in's own, for every language.
    case PLT_LOCALE_ITIME:
      return copyOut("0", out, size);
    case PLT_LOCALE_S1159:
      return copyOut("AM", out, size);
    case PLT_LOCALE_S2359:
      return copyOut("PM", out, size);
    case PLT_LOCALE_STIME:
      return copyOut(":", out, size);
    case PLT_LOCALE_SDATE: {
      const char text[2] = {envChar("VELDR_DATE_SEPARATOR", '/'), '\0'};
      return copyOut(text, out, size);
    }
    case PLT_LOCALE_SSHORTDATE: {
      const char* env = std::getenv("VELDR_SHORT_DATE");
      if (env == nullptr || env[0] == '\0') return copyOut("M/d/yyyy", out, size);
      // At most 31 characters, as every regional text.
      std::snprintf(work, 32, "%s", env);
      // The cut text and its terminator take 32 bytes, just the buffer of PLT_ShortDateFormat, so
      // a long override arrives shortened instead of failing there.
      return copyOut(work, out, size);
    }
    case PLT_LOCALE_SDECIMAL: {
      const char text[2] = {separators().decimal, '\0'};
      return copyOut(text, out, size);
    }
    case PLT_LOCALE_STHOUSAND: {
      const char text[2] = {separators().thousands, '\0'};
      return copyOut(text, out, size);
    }
    default:
      return fail(out, size, PLT_ERROR_INVALID_PARAMETER);
  }
}

// The language must resolve to a row, but the answer does not depend on which one.
unsigned PLT_GetCalendarInfo(unsigned lcid, unsigned calendar, unsigned item, char* out,
                             unsigned size) {
  if (find(lcid) == nullptr || calendar != PLT_CAL_GREGORIAN || item != PLT_CAL_ITWODIGITYEARMAX) {
    return fail(out, size, PLT_ERROR_INVALID_PARAMETER);
  }
  const char* env = std::getenv("VELDR_TWO_DIGIT_YEAR_MAX");
  if (env == nullptr) return copyOut("2029", out, size);
  // Unlike the short date, set but empty differs from unset: it is an error here, where unset
  // gives "2029".
  if (env[0] == '\0') return fail(out, size, PLT_ERROR_INVALID_PARAMETER);
  char work[32];
  // At most 31 characters are kept. A number cut here still has more than the 9 digits
  // PLT_TwoDigitYearMax accepts, so it is refused there and not taken for a smaller one.
  std::snprintf(work, sizeof work, "%s", env);
  return copyOut(work, out, size);
}

}  // namespace plt
