// locale_settings.cpp: the decimal separator of the driver's regional settings.
//
// The minimal stand-in described in locale_settings.h; the full locale stand-in
// replaces it later.
#include "locale_settings.h"

#include <cstdlib>

namespace plt {

namespace {

char ReadDecimalSeparator() {
  const char* env = std::getenv("VELDR_DECIMAL_SEPARATOR");
  if (env != nullptr && env[0] != '\0' && env[1] == '\0') return env[0];
  return '.';
}

}  // namespace

char PLT_DecimalSeparator() {
  // Initialised once; the C++ runtime makes the first call thread-safe.
  static const char separator = ReadDecimalSeparator();
  return separator;
}

}  // namespace plt
