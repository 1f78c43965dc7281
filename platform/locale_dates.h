// locale_dates.h: the date settings of the driver's regional settings: the
// short date format (from which the date order is taken), the date separator
// and the two-digit-year maximum.
//
// Like the decimal separator (locale_settings.h) these are queries of the
// locale stand-in (locale_table.h), never the host's LC_* settings. Each can
// be replaced through the environment for tests; unlike the decimal
// separator they are read at every call, so a test may change them between
// cases.
#pragma once

namespace plt {

// The short date format, "M/d/yyyy" unless VELDR_SHORT_DATE is set and not
// empty (at most 31 characters are used).
const char* PLT_ShortDateFormat();

// The date separator, '/' unless VELDR_DATE_SEPARATOR holds exactly one
// character.
char PLT_DateSeparator();

// The largest year that a two-digit year stands for: 2029 unless
// VELDR_TWO_DIGIT_YEAR_MAX holds a decimal number (optionally signed) of at
// most 9 digits, which is then returned as it stands; the caller decides
// whether it is usable.
int PLT_TwoDigitYearMax();

}  // namespace plt
