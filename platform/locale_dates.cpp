// locale_dates.cpp: the date settings of the locale stand-in (see
// locale_dates.h).
#include "locale_dates.h"

#include <cstdlib>
#include <cstring>

namespace plt {

const char* PLT_ShortDateFormat() {
  // One buffer per thread, so that a call never sees another's half copy.
  thread_local char format[32];
  const char* env = std::getenv("VELDR_SHORT_DATE");
  if (env == nullptr || env[0] == '\0') return "M/d/yyyy";
  std::strncpy(format, env, sizeof format - 1);
  format[sizeof format - 1] = '\0';
  return format;
}

char PLT_DateSeparator() {
  const char* env = std::getenv("VELDR_DATE_SEPARATOR");
  if (env != nullptr && env[0] != '\0' && env[1] == '\0') return env[0];
  return '/';
}

int PLT_TwoDigitYearMax() {
  const char* env = std::getenv("VELDR_TWO_DIGIT_YEAR_MAX");
  if (env == nullptr) return 2029;
  const char* p = env;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int value = 0, digits = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (++digits > 9) return 2029;
    value = value * 10 + (*p - '0');
  }
  if (digits == 0 || *p != '\0') return 2029;
  return negative ? -value : value;
}

}  // namespace plt
