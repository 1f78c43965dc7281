// lng.cpp: languages, language slots and the fallback chain (first form:
// every call answers "nothing" until the module is filled in).
#include "lng.h"

namespace rt {

LanguageId LNG_GetAppLanguage() { return 0x0409; }
LanguageId LNG_GetCurrentLanguage() { return 0x0409; }
LanguageId LNG_SelectLanguage(LanguageId) { return 0; }
i32 LNG_FindSlot(LanguageId) { return -1; }
LanguageId LNG_SlotLanguage(i32) { return 0; }
i32 LNG_TakeSlot(LanguageId) { return -1; }
void LNG_AddUse(LanguageId, i32) {}
LanguageId LNG_NextFallback(LanguageId, const u8*, u32) { return 0; }
LanguageId LNG_NextFallbackDefault(LanguageId, u32) { return 0; }
const char* LNG_FindLanguageFile(char* out, u32 outSize, i32, const char*, const char*, u32) {
  if (out != nullptr && outSize > 0) out[0] = '\0';
  return "";
}
void LNG_FindErrorTextFile(char* out, u32 outSize, const char*) {
  if (out != nullptr && outSize > 0) out[0] = '\0';
}
void LNG_InitLanguageList() {}
const char* LNG_Abbreviation(LanguageId) { return ""; }
ErrorCode LNG_DescribeLanguage(LanguageId, LanguageDescription*) { return 0; }
ErrorCode LNG_GetLocaleText(LanguageId, u32, char* out, u32 outSize) {
  if (out != nullptr && outSize > 0) out[0] = '\0';
  return 0;
}
LanguageId LNG_GetBaseLanguage() { return 0; }
u32 TXT_ApplyRegionalSettings(i32, u32) { return 0; }
i32 TXT_GetCenturyStart() { return 1930; }

}  // namespace rt
