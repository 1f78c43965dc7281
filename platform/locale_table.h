// locale_table.h: the locale stand-in: a fixed table of the languages the driver
// knows, by their Windows language ids (LCIDs), with their names, and the
// regional settings of the user.
//
// The driver never reads the host's LC_* settings or nl_langinfo. The user's
// language is 0x0409 unless the environment variable VELDR_LCID holds a
// number (decimal, or hexadecimal after "0x"). The regional settings are the
// stand-in's own (24-hour flag "0", "AM", "PM", date separator "/", short
// date "M/d/yyyy", time separator ":", decimal ".", thousands ","), the same
// for every language; the environment can replace some for tests:
//   VELDR_DECIMAL_SEPARATOR, VELDR_THOUSANDS_SEPARATOR  one character each,
//       read once per process;
//   VELDR_SHORT_DATE, VELDR_DATE_SEPARATOR   read at every query;
//   VELDR_TWO_DIGIT_YEAR_MAX   the calendar's two-digit-year maximum as a
//       text (default "2029"); set but empty, the calendar has no such value.
// The decimal and thousands separators always differ: when an override makes
// them equal, the thousands separator becomes "." after a decimal "," and ","
// otherwise.
//
// Queries answer with 0 or a Windows error number, so that callers map
// failures the way they map every other system error.
#pragma once

namespace plt {

// Windows error numbers of the queries.
constexpr unsigned PLT_ERROR_INVALID_PARAMETER = 87;  // unknown language or item
constexpr unsigned PLT_ERROR_INSUFFICIENT_BUFFER = 122;

// Language ids that stand for the user's and the system's default language.
constexpr unsigned PLT_LCID_USER_DEFAULT = 0x0400;
constexpr unsigned PLT_LCID_SYSTEM_DEFAULT = 0x0800;

// Locale items (their Windows numbers).
constexpr unsigned PLT_LOCALE_ILANGUAGE = 0x01;        // language number, 4 hex digits
constexpr unsigned PLT_LOCALE_SLANGUAGE = 0x02;        // name in the user's language
constexpr unsigned PLT_LOCALE_SABBREVLANGNAME = 0x03;  // three-letter abbreviation
constexpr unsigned PLT_LOCALE_SNATIVELANGNAME = 0x04;
constexpr unsigned PLT_LOCALE_ICOUNTRY = 0x05;  // country code
constexpr unsigned PLT_LOCALE_SCOUNTRY = 0x06;
constexpr unsigned PLT_LOCALE_SABBREVCTRYNAME = 0x07;
constexpr unsigned PLT_LOCALE_SNATIVECTRYNAME = 0x08;
constexpr unsigned PLT_LOCALE_IDEFAULTLANGUAGE = 0x09;
constexpr unsigned PLT_LOCALE_IDEFAULTCOUNTRY = 0x0A;
constexpr unsigned PLT_LOCALE_IDEFAULTCODEPAGE = 0x0B;  // OEM code page
constexpr unsigned PLT_LOCALE_SDECIMAL = 0x0E;
constexpr unsigned PLT_LOCALE_STHOUSAND = 0x0F;
constexpr unsigned PLT_LOCALE_SDATE = 0x1D;
constexpr unsigned PLT_LOCALE_STIME = 0x1E;
constexpr unsigned PLT_LOCALE_SSHORTDATE = 0x1F;
constexpr unsigned PLT_LOCALE_ITIME = 0x23;  // "1" 24-hour clock
constexpr unsigned PLT_LOCALE_S1159 = 0x28;  // AM text
constexpr unsigned PLT_LOCALE_S2359 = 0x29;  // PM text
constexpr unsigned PLT_LOCALE_SENGLANGUAGE = 0x1001;
constexpr unsigned PLT_LOCALE_SENGCOUNTRY = 0x1002;
constexpr unsigned PLT_LOCALE_IDEFAULTANSICODEPAGE = 0x1004;

// Calendar items.
constexpr unsigned PLT_CAL_GREGORIAN = 1;
constexpr unsigned PLT_CAL_ITWODIGITYEARMAX = 48;

// The user's default language id.
unsigned PLT_UserDefaultLcid();

// The language id of the table's entry `index` (0, 1, ...); 0 past the end.
unsigned PLT_LanguageAt(unsigned index);

// One locale text of a language (ANSI), zero-terminated into out. 0, or
// PLT_ERROR_INVALID_PARAMETER for a language not in the table or an unknown
// item, PLT_ERROR_INSUFFICIENT_BUFFER when it does not fit; out is emptied
// on failure (when size > 0).
unsigned PLT_GetLocaleInfo(unsigned lcid, unsigned item, char* out, unsigned size);

// A calendar value as text: only the two-digit-year maximum of the Gregorian
// calendar exists. Errors as PLT_GetLocaleInfo.
unsigned PLT_GetCalendarInfo(unsigned lcid, unsigned calendar, unsigned item, char* out,
                             unsigned size);

}  // namespace plt
