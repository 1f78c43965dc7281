// locale_settings.h: the driver's decimal and thousands separators, as the
// locale stand-in (locale_table.h) gives them for the user's language.
//
// The driver never reads the host's LC_* settings; its regional settings come
// from the stand-in's fixed defaults, overridable by the environment for
// tests. The two separators always differ.
#pragma once

namespace plt {

// The decimal separator of the regional settings: '.' unless the environment
// variable VELDR_DECIMAL_SEPARATOR holds exactly one character, which is then
// used. Read once per process, at the first call; later changes of the
// environment are not seen.
char PLT_DecimalSeparator();

// The thousands separator: ',' unless VELDR_THOUSANDS_SEPARATOR holds exactly
// one character; never the decimal separator (see locale_table.h). Read once per
// process.
char PLT_ThousandsSeparator();

}  // namespace plt
