// locale_settings.cpp: the separators of the driver's regional settings.
//
// The minimal stand-in described in locale_settings.h; the full locale stand-in
// replaces it later.
#include "locale_settings.h"

#include <cstdlib>

namespace plt {

namespace {

char ReadSeparator(const char* variable, char fallback) {
  const char* env = std::getenv(variable);
  if (env != nullptr && env[0] != '\0' && env[1] == '\0') return env[0];
  return fallback;
}

}  // namespace

char PLT_DecimalSeparator() {
  // Initialised once; the C++ runtime makes the first call thread-safe.
  static const char separator = ReadSeparator("VELDR_DECIMAL_SEPARATOR", '.');
  return separator;
}

char PLT_ThousandsSeparator() {
  static const char separator = ReadSeparator("VELDR_THOUSANDS_SEPARATOR", ',');
  return separator;
}

}  // namespace plt
