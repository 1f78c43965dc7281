// locale_settings.cpp: the separators of the driver's regional settings, as
// the locale stand-in (locale_table.h) gives them for the user's language.
#include "platform/locale_settings.h"

#include "platform/locale_table.h"

namespace plt {

namespace {

char userChar(unsigned item, char fallback) {
  char text[4];
  if (PLT_GetLocaleInfo(PLT_LCID_USER_DEFAULT, item, text, sizeof text) != 0) return fallback;
  return text[0] != '\0' && text[1] == '\0' ? text[0] : fallback;
}

}  // namespace

char PLT_DecimalSeparator() { return userChar(PLT_LOCALE_SDECIMAL, '.'); }

char PLT_ThousandsSeparator() { return userChar(PLT_LOCALE_STHOUSAND, ','); }

}  // namespace plt
