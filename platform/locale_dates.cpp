// locale_dates.cpp: the date settings of the locale stand-in (see
// locale_dates.h and locale_table.h).
#include "platform/locale_dates.h"

#include "platform/locale_table.h"

namespace plt {

const char* PLT_ShortDateFormat() {
  // One buffer per thread, so that a call never sees another's half copy.
  thread_local char format[32];
  if (PLT_GetLocaleInfo(PLT_LCID_USER_DEFAULT, PLT_LOCALE_SSHORTDATE, format, sizeof format) != 0) {
    return "M/d/yyyy";
  }
  return format;
}

char PLT_DateSeparator() {
  char text[4];
  if (PLT_GetLocaleInfo(PLT_LCID_USER_DEFAULT, PLT_LOCALE_SDATE, text, sizeof text) != 0)
    return '/';
  return text[0] != '\0' && text[1] == '\0' ? text[0] : '/';
}

int PLT_TwoDigitYearMax() {
  char text[32];
  if (PLT_GetCalendarInfo(PLT_LCID_SYSTEM_DEFAULT, PLT_CAL_GREGORIAN, PLT_CAL_ITWODIGITYEARMAX,
                          text, sizeof text) != 0) {
    return 2029;
  }
  const char* p = text;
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
