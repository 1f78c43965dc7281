// lng.h: languages and regional settings: the language list (language id ->
// three-letter abbreviation), the 32 language slots that hold one language's
// texts each, the application and current language, the fallback chain that
// picks another language when a text or file is missing, the search for a
// language's files in its language folder, and the regional settings of a
// slot (AM/PM texts, date order and separator, time separator, decimal and
// thousands separators, the two-digit-year window).
//
// Language ids are Windows language ids (LCIDs): primary language bits 0-9,
// sublanguage bits 10-15; 2048 is the system default language, 0 none. The
// numbers are kept as they stand because stored multilanguage values are
// keyed by them.
//
// All state is process-wide and unguarded: the runtime's callers are
// serialised.
#pragma once

#include "rt/err.h"
#include "rt/rt_base.h"

namespace rt {

constexpr u32 LNG_SLOT_COUNT = 32;
constexpr LanguageId LNG_SYSTEM_DEFAULT = 2048;
// LNG_MODULE (0x07) is in err.h.

constexpr ErrorCode LNG_ERR_NO_SLOT = 0x1070001;       // no free language slot
constexpr ErrorCode LNG_ERR_NO_SLOT_FOR = 0x1070002;   // the language has no slot
constexpr ErrorCode LNG_ERR_NOT_LISTED = 0x1070003;    // %1 the language (type 0x0700)
constexpr ErrorCode LNG_ERR_NEGATIVE_USE = 0x1070064;  // a use count would go negative

// Message a scope block answers with its language in the low word (0: none).
constexpr u32 LNG_MSG_QUERY_LANGUAGE = 0x70000;

// The language of the application: the (stand-in) user language while it
// follows the system, else the configured language.
LanguageId LNG_GetAppLanguage();
// The language of the code now running: the innermost scope's answer to
// LNG_MSG_QUERY_LANGUAGE, else the application language.
LanguageId LNG_GetCurrentLanguage();
// Configures the application language (0: follow the system language) and
// returns the previous configured language. The new language gets a slot and
// one use, the previous one loses one; the texts are reloaded.
LanguageId LNG_SelectLanguage(LanguageId language);

i32 LNG_FindSlot(LanguageId language);  // -1 when it has none
LanguageId LNG_SlotLanguage(i32 slot);  // 0 for a free or invalid slot
// Gives the language a free slot (use count unchanged); -1 when none is free.
// The slot's texts are reset (TXT_ResetSlot).
i32 LNG_TakeSlot(LanguageId language);
// Adds count to the language's use count, taking a slot when it has none.
void LNG_AddUse(LanguageId language, i32 count);

// The next language of the fallback chain at `step` under a rule list (0 ends
// the list); LNG_NextFallbackDefault uses the default rules 5,1,2,1,3,1,0.
LanguageId LNG_NextFallback(LanguageId language, const u8* rules, u32 step);
LanguageId LNG_NextFallbackDefault(LanguageId language, u32 step);

// Path of the first existing file along the slot's fallback chain (folder null: the runtime's base
// path, OSL_BaseFilePath); `fileName` is the extension such as ".stx"/".smt"/".etx". Returns the
// language folder used ("" for the base folder); the last path tried is in out. With report set, a
// missing file raises the file system's error (0x5010002 "file not found" with the name).
const char* LNG_FindLanguageFile(char* out, u32 outSize, i32 slot, const char* folder,
                                 const char* fileName, u32 report);
// The error texts' file search (the findTextFile service of rt_services.h): along
// the application language's slot.
void LNG_FindErrorTextFile(char* out, u32 outSize, const char* extension);

// Start step: the language list and folder lists (once per process), the
// list block and type class 7 (at every start). Safe to call twice.
void LNG_InitLanguageList();
const char* LNG_Abbreviation(LanguageId language);  // "ENU" ...; "" when not in the list

// What the locale stand-in tells of a language; texts in OEM.
struct LanguageDescription {
  char englishName[32];
  char localName[32];  // in the user's language
  char nativeName[32];
  char abbreviation[4];
  char number[8];
  char countryCode[8];
  char englishCountry[32];
  char localCountry[32];
  char nativeCountry[32];
  char countryAbbreviation[4];
  char defaultLanguage[8];
  char defaultCountry[8];
  char oemCodePage[8];
  char ansiCodePage[8];
  u32 inTextFolders;   // the abbreviation is a folder holding the ".stx"
  u32 inErrorFolders;  // ... the ".etx"
  u32 inHelpFolders;   // ... a help file
};
// 0 or the mapped error of a failed locale query.
ErrorCode LNG_DescribeLanguage(LanguageId language, LanguageDescription* out);
// One locale text (plt::PLT_LOCALE_* item) of a language; 0 or the mapped
// error (out emptied).
ErrorCode LNG_GetLocaleText(LanguageId language, u32 item, char* out, u32 outSize);
// The language held by text LNG_ID_BASE_LANGUAGE in language 2048.
LanguageId LNG_GetBaseLanguage();

// The language list: a TagList of at most 8192 bytes, entry id the language,
// data its abbreviation; null while the module is not started.
const u8* LNG_LanguageList();
// The language folder lists: the three-character subfolders of the program
// folder that hold a help file "<base>*.hlp", the text file "<base>.stx" and
// the error-text file "<base>.etx" (<base> the runtime's base name in lower
// case). Each is a row of 4-byte names ended by an empty one.
constexpr u32 LNG_FOLDERS_HELP = 0;
constexpr u32 LNG_FOLDERS_TEXT = 1;
constexpr u32 LNG_FOLDERS_ERRORS = 2;
const char* LNG_FolderList(u32 which);

// The handler of the list block (made global at every start).
uptr LNG_ModuleHandler(void* block, u32 msg, u32 flags, uptr arg);

// The date and time settings of a slot (null for an invalid slot); the
// current language's slot's are those DT_CurrentRegional answers with once
// they were applied.
struct DtRegional;
DtRegional* LNG_SlotRegional(i32 slot);
// What DT_CurrentRegional answers with while the module runs: the current
// language's slot's settings once applied, else null.
DtRegional* LNG_CurrentRegional();
// Forgets a slot's applied settings (-1: every slot's).
void LNG_ResetSlotRegional(i32 slot);

// Regional settings of a slot (also applied to other base-folder slots when `others`); non-zero
// when anything changed. Not reentered.
u32 TXT_ApplyRegionalSettings(i32 slot, u32 others);
// First year of the two-digit-year window.
i32 TXT_GetCenturyStart();

}  // namespace rt
