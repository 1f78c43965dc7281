// locale_settings.h: the driver's regional settings, as far as they are needed
// so far: the decimal and thousands separators.
//
// The driver never reads the host's LC_* settings; its regional settings come
// from its own fixed defaults, overridable by the environment for tests. This
// is the minimal form; the full table-driven locale stand-in (LCID, thousands
// separator, date format, two-digit-year maximum) replaces it later and keeps
// this function as its decimal-separator query.
#pragma once

namespace plt {

// The decimal separator of the regional settings: '.' unless the environment
// variable VELDR_DECIMAL_SEPARATOR holds exactly one character, which is then
// used. Read once per process, at the first call; later changes of the
// environment are not seen.
char PLT_DecimalSeparator();

// The thousands separator: ',' unless VELDR_THOUSANDS_SEPARATOR holds exactly
// one character. Read once per process.
char PLT_ThousandsSeparator();

}  // namespace plt
