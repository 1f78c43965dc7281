// lng_regional.cpp: the regional settings of the language slots: date and
// time formats, separators and the two-digit-year window, from the locale
// stand-in's user settings.
#include <cstring>

#include "rt/byteorder.h"
#include "rt/cp.h"
#include "types/dt.h"
#include "platform/locale_table.h"
#include "types/lng.h"
#include "types/txt.h"
#include "types/typ_format.h"

namespace rt {

namespace {

// An entry counts only while the g_ready flag of the same index is set. LNG_SlotRegional hands out
// its address regardless of that flag, LNG_CurrentRegional checks it first.
DtRegional g_regional[LNG_SLOT_COUNT];
bool g_ready[LNG_SLOT_COUNT];
bool g_applying = false;

constexpr TextId LNG_ID_SEPARATORS = 0x2A8001;

// One regional text of the user (at most 31 characters, OEM); empty when the
// query fails.
void userText(u32 item, char (&out)[32]) {
  if (plt::PLT_GetLocaleInfo(plt::PLT_LCID_USER_DEFAULT, item, out, sizeof out) != 0) out[0] = 0;
  CP_AnsiToOem(out, out);
}

struct ApplyGuard {
  ApplyGuard() { g_applying = true; }
  ~ApplyGuard() { g_applying = false; }
};

bool validSlot(i32 slot) { return slot >= 0 && slot < static_cast<i32>(LNG_SLOT_COUNT); }

}  // namespace

DtRegional* LNG_SlotRegional(i32 slot) { return validSlot(slot) ? &g_regional[slot] : nullptr; }

// Null when the current language has no slot (LNG_FindSlot gives -1, which validSlot rejects) or
// when the slot's settings were not applied since the last reset.
DtRegional* LNG_CurrentRegional() {
  i32 slot = LNG_FindSlot(LNG_GetCurrentLanguage());
  return validSlot(slot) && g_ready[slot] ? &g_regional[slot] : nullptr;
}

// Only the flags are cleared. The old settings stay in g_regional, but the next
// TXT_ApplyRegionalSettings starts from "DMY" and 1930 again and reports a change.
void LNG_ResetSlotRegional(i32 slot) {
  if (slot < 0) {
    std::memset(g_ready, 0, sizeof g_ready);
  } else if (validSlot(slot)) {
    g_ready[slot] = false;
  }
}

i32 TXT_GetCenturyStart() {
  char text[32];
  if (plt::PLT_GetCalendarInfo(plt::PLT_LCID_SYSTEM_DEFAULT, plt::PLT_CAL_GREGORIAN,
                               plt::PLT_CAL_ITWODIGITYEARMAX, text, sizeof text) == 0) {
    i32 value = 0;
    u32 used = 0;
    u32 n = static_cast<u32>(std::strlen(text));
    // The whole text must be a number; with anything left over, the language's own window is used
    // instead.
    if (n > 0 && TYP_ParseInteger(&value, text, n, &used) == 0 && used == n) {
      // The system gives the last year of a 100-year window, the caller wants the first: 2049
      // gives 1950.
      i64 start = static_cast<i64>(value) - 99;
      if (start >= 0 && start <= 9999) return static_cast<i32>(start);
    }
  }
  // The language's own window. A language without a slot, or a text that is
  // missing, gives the built-in start.
  i32 start = 1930;
  LanguageId language = LNG_GetCurrentLanguage();
  if (LNG_FindSlot(language) >= 0) {
    TXT_ExpectCodes({TXT_ERR_NOT_FOUND, TXT_ERR_TOO_SMALL, TXT_ERR_NOT_LARGER});
    if (const void* v = TXT_GetValue(DT_ID_CENTURY, TYP_INTEGER, language)) {
      start = RT_LoadLEI32(v);
    }
  }
  // Only a year from the language's text can fail here, since a system value outside 0 to 9999 was
  // already passed over.
  if (start < 0 || start > 9999) ERR_RaiseArgs(DT_ERR_CENTURY, {ArgInt(1, start)});
  return start;
}

u32 TXT_ApplyRegionalSettings(i32 slot, u32 others) {
  if (g_applying || !validSlot(slot)) return 0;
  ApplyGuard guard;
  LanguageId language = LNG_SlotLanguage(slot);
  if (language != 0) {
    TXT_ExpectCodes({TXT_ERR_NOT_FOUND, TXT_ERR_TOO_SMALL, TXT_ERR_NOT_LARGER});
    TXT_GetValue(LNG_ID_SEPARATORS, TYP_TEXT, language);
  }
  char hour24[32], am[32], pm[32], dateSeparator[32], shortDate[32], timeSeparator[32], decimal[32],
      thousands[32];
  userText(plt::PLT_LOCALE_ITIME, hour24);
  userText(plt::PLT_LOCALE_S1159, am);
  userText(plt::PLT_LOCALE_S2359, pm);
  userText(plt::PLT_LOCALE_SDATE, dateSeparator);
  userText(plt::PLT_LOCALE_SSHORTDATE, shortDate);
  userText(plt::PLT_LOCALE_STIME, timeSeparator);
  userText(plt::PLT_LOCALE_SDECIMAL, decimal);
  userText(plt::PLT_LOCALE_STHOUSAND, thousands);
  // The window follows the current language, which need not be the language of this slot.
  i32 centuryStart = TXT_GetCenturyStart();

  DtRegional settings{};
  if (g_ready[slot]) {
    settings = g_regional[slot];
  } else {
    std::memcpy(settings.order, "DMY", 4);
    settings.centuryStart = 1930;
  }
  // Only the first character of a separator is used; a failed query left the text empty and so
  // passes 0.
  DT_SetupDateFormats(&settings, dateSeparator[0], shortDate, centuryStart);
  DT_SetupTimeFormats(&settings, timeSeparator[0], std::strcmp(hour24, "1") == 0 ? 1 : 0, am, pm);
  // This must be worked out before the new settings are stored. A slot that was not ready counts
  // as changed whatever its bytes hold.
  u32 changed = !g_ready[slot] || std::memcmp(&settings, &g_regional[slot], sizeof settings) != 0;
  g_regional[slot] = settings;
  g_ready[slot] = true;
  // The number separators are not kept per slot, so they are set on every run, even when date and
  // time stayed the same.
  if (TYP_SetSeparators(decimal, thousands)) changed = 1;

  if (changed && others) {
    for (i32 s = 0; s < static_cast<i32>(LNG_SLOT_COUNT); s++) {
      // Skipped are this slot, free slots and slots without an index; the folder test below leaves
      // out languages that use a folder of their own.
      if (s == slot || LNG_SlotLanguage(s) == 0 || !TXT_SlotHasIndex(s)) continue;
      const char* folder = TXT_SlotFolder(s);
      if (folder && folder[0]) continue;
      g_regional[s] = settings;
      g_ready[s] = true;
    }
  }
  return changed;
}

}  // namespace rt
