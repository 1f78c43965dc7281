// lng.cpp: the language list and folder lists, the language slots, the
// application and current language, the fallback chain and the search for a
// language's files.
#include "types/lng.h"

#include <cstdio>
#include <cstring>

#include "rt/byteorder.h"
#include "types/cht.h"
#include "rt/cp.h"
#include "types/dt.h"
#include "platform/locale_table.h"
#include "rt/mem.h"
#include "types/ml.h"
#include "rt/osl.h"
#include "rt/paths.h"
#include "rt/taglist.h"
#include "types/txt.h"
#include "types/typ.h"

namespace rt {

namespace {

constexpr u32 LIST_CAPACITY = 8192;
// Each list has one row more than this, so a full list still ends with an empty name.
constexpr u32 FOLDERS_MAX = 64;  // names per folder list

// Built once per process; active (g_list set) from a start to its stop.
u8 g_builtList[LIST_CAPACITY];
bool g_listBuilt = false;
// While this is null, no language counts as listed and each abbreviation is empty.
const u8* g_list = nullptr;
// Carries LNG_ModuleHandler, which compares against this pointer to recognise messages sent to the
// module itself.
void* g_listBlock = nullptr;

// Rows of 4-byte names ended by an empty name.
char g_folders[3][FOLDERS_MAX + 1][4];
bool g_foldersBuilt = false;

// A slot whose uses fall to 0 keeps its language and can still be found, until LNG_TakeSlot gives
// it to another.
struct Slot {
  LanguageId language;  // 0 = free
  u16 uses;
};
Slot g_slots[LNG_SLOT_COUNT];
// The search for a slot starts here and goes round, so a slot just taken is the last to be
// considered again.
u32 g_nextSlot = 0;

// The application language: follows the user language while g_follow is set.
// Both survive a stop. g_held: the configured language holds one use in this
// start's slot table (the table is cleared at every stop).
bool g_follow = true;
LanguageId g_configured = 0;
bool g_held = false;

// Rule numbers of LNG_NextFallback, one per step. From 0x0C07 with application language 0x0809 the
// steps give 0x0C07, 0x0407, 0x0809, 0x0409, then 0x0409 twice more, and 0 ends the chain.
constexpr u8 kDefaultRules[] = {5, 1, 2, 1, 3, 1, 0};

// An abbreviation as the list keeps it: OEM, through the upper-case table.
void toListForm(char* text) {
  CP_AnsiToOem(text, text);
  CHT_TranslateText(text, CHT_UPPER);
}

void buildList() {
  std::memset(g_builtList, 0, 4);
  for (u32 primary = 1; primary <= 0x3FF; primary++) {
    for (u32 sub = 1; sub < 64; sub++) {
      // The sublanguage sits above the 10 bits of the primary language: primary 9 with sub 1 is
      // 0x0409.
      u32 lcid = sub << 10 | primary;
      char abbreviation[32];
      u32 error = plt::PLT_GetLocaleInfo(lcid, plt::PLT_LOCALE_SABBREVLANGNAME, abbreviation,
                                         sizeof abbreviation);
      // An error that maps to a non-zero code ends the sublanguages of this primary language. One
      // that maps to 0 keeps the language in the list with an empty abbreviation.
      if (error != 0 && OSL_MapWin32Error(error) != 0) break;
      if (error != 0) abbreviation[0] = 0;
      toListForm(abbreviation);
      // The terminator is stored too, so LNG_Abbreviation can return a pointer straight into the
      // entry.
      TAG_Set(g_builtList, LIST_CAPACITY, static_cast<u16>(lcid), abbreviation,
              static_cast<u32>(std::strlen(abbreviation) + 1));
    }
  }
  g_listBuilt = true;
}

// The runtime's base name in lower case (the program path's when none is set).
void baseName(char* out, u32 size) {
  const char* base = OSL_RuntimeBaseName();
  char work[OSL_NAME_MAX];
  if (!base || !base[0]) {
    OSL_SplitPath(work, OSL_ProgramPath(), OSL_PART_BASE);
    base = work;
  }
  // A longer name is cut to size - 1 characters, so size must be at least 1. Only A to Z are
  // lowered below, independent of any code page.
  u32 n = static_cast<u32>(strnlen(base, size - 1));
  std::memcpy(out, base, n);
  out[n] = 0;
  for (char* p = out; *p; p++) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
}

bool anyMatch(const char* pattern, bool wantFile) {
  // Zeroed because the find is closed below even when the first search fails.
  OslFind find{};
  ErrorCode rc = OSL_RawFindFirst(pattern, &find, 0);
  bool found = false;
  while (rc == 0) {
    if (!wantFile || !(find.attributes & OSL_ATTR_DIRECTORY)) {
      found = true;
      break;
    }
    rc = OSL_RawFindNext(&find);
  }
  OSL_RawFindClose(&find);
  return found;
}

// Takes the first empty row; once all 64 are filled, further names are dropped. The copy of 4
// bytes relies on the caller passing exactly three characters and a terminator.
void addFolder(u32 which, const char* name) {
  for (u32 i = 0; i < FOLDERS_MAX; i++) {
    if (g_folders[which][i][0] == 0) {
      std::memcpy(g_folders[which][i], name, 4);
      return;
    }
  }
}

void buildFolderLists() {
  std::memset(g_folders, 0, sizeof g_folders);
  // Set before the early return below, so a program directory too long for the pattern leaves the
  // lists empty for the rest of the process.
  g_foldersBuilt = true;
  char base[64];
  baseName(base, sizeof base);
  char pattern[OSL_NAME_MAX];
  const char* dir = OSL_ProgramDirectory();
  if (std::snprintf(pattern, sizeof pattern, "%s*", dir) >= static_cast<int>(sizeof pattern))
    return;
  OslFind find{};
  ErrorCode rc = OSL_RawFindFirst(pattern, &find, OSL_ATTR_DIRECTORY);
  for (; rc == 0; rc = OSL_RawFindNext(&find)) {
    // The attribute is tested on each result as well. Three characters are what a 4-byte row can
    // hold, and the dot test drops entries that begin with one.
    if (!(find.attributes & OSL_ATTR_DIRECTORY) || std::strlen(find.name) != 3 ||
        find.name[0] == '.') {
      continue;
    }
    // The position here is the list number used in g_folders and LNG_FolderList. For base "app"
    // and folder "deu" the probes are "deu\app*.hlp", "deu\app.stx" and "deu\app.etx" under the
    // program directory.
    const char* suffixes[3] = {"*.hlp", ".stx", ".etx"};
    for (u32 which = 0; which < 3; which++) {
      char probe[OSL_NAME_MAX];
      int n =
          std::snprintf(probe, sizeof probe, "%s%s\\%s%s", dir, find.name, base, suffixes[which]);
      if (n < static_cast<int>(sizeof probe) && anyMatch(probe, true)) addFolder(which, find.name);
    }
  }
  OSL_RawFindClose(&find);
}

// The given folder (or the runtime's base path) with the file name, with
// "abbreviation\" before the last part when one is given. False when the
// path does not fit.
bool buildPath(char* path, const char* folder, const char* fileName, const char* abbreviation) {
  const char* sub = abbreviation && abbreviation[0] ? abbreviation : nullptr;
  if (!folder) return OSL_BaseFilePath(path, fileName, sub) == 0;
  char work[OSL_NAME_MAX];
  if (std::snprintf(work, sizeof work, "%s%s", folder, fileName) >= static_cast<int>(sizeof work)) {
    return false;
  }
  // The path is expanded before it is split, so the abbreviation goes into the final path:
  // "c:\x\app.stx" with "DEU" becomes "c:\x\DEU\app.stx". The caller's path must hold OSL_NAME_MAX
  // bytes.
  if (OSL_ExpandPath(work, 1, OSL_PATH_DEFAULTPROG) != 0) return false;
  if (!sub) {
    std::memcpy(path, work, std::strlen(work) + 1);
    return true;
  }
  const char* last = std::strrchr(work, '\\');
  u32 head = last ? static_cast<u32>(last - work + 1) : 0;
  int n = std::snprintf(path, OSL_NAME_MAX, "%.*s%s\\%s", static_cast<int>(head), work, sub,
                        work + head);
  return n < static_cast<int>(OSL_NAME_MAX);
}

bool isFile(const char* path) {
  u32 attributes = 0;
  return OSL_RawGetAttributes(path, &attributes) == 0 && !(attributes & OSL_ATTR_DIRECTORY);
}

void copyPath(char* out, u32 outSize, const char* path) {
  // The caller may pass no buffer when it wants only the returned abbreviation. A path too long
  // for the buffer is cut.
  if (!out || outSize == 0) return;
  std::snprintf(out, outSize, "%s", path);
}

// Walks the chain from `start` with the default rules, calling f for each
// language until f returns true.
template <class F>
bool walkChain(LanguageId start, F&& f) {
  LanguageId previous = start;
  LanguageId last = 0;
  for (u32 step = 0;; step++) {
    // Each step applies its rule to the result of the step before, not to start. The default rules
    // end in a 0, so the loop terminates.
    LanguageId next = LNG_NextFallbackDefault(previous, step);
    if (next == 0) return false;
    // Only direct repeats are skipped; a language can come up again after a different one.
    if (next != last && f(next)) return true;
    last = next;
    previous = next;
  }
}

// Tries the languages of the chain first, then the path without a language folder. Returns the
// abbreviation of the folder that had the file, or "" both for the plain path and for no file at
// all, so only a non-zero report tells these two apart, by raising an error.
const char* findFile(char* out, u32 outSize, LanguageId start, const char* folder,
                     const char* fileName, u32 report) {
  char path[OSL_NAME_MAX] = "";
  const char* used = nullptr;
  if (start != 0) {
    walkChain(start, [&](LanguageId language) {
      const char* abbreviation = LNG_Abbreviation(language);
      if (buildPath(path, folder, fileName, abbreviation) && isFile(path)) {
        // For a language without an abbreviation this is "", not null, and the path tried had no
        // language folder. The search still counts as finished.
        used = abbreviation;
        return true;
      }
      return false;
    });
  }
  if (!used) {
    bool built = buildPath(path, folder, fileName, nullptr);
    if (built && isFile(path)) {
      used = "";
    } else if (report) {
      // The path did not fit, so the error can only show the file name.
      if (!built) ERR_RaiseArgs(OSL_ERR_FILE_NOT_FOUND, {ArgText(1, fileName)});
      u32 attributes = 0;
      // Called for its error: a path that cannot be found is raised from here with its own cause,
      // and control goes on only when the name exists.
      OSL_GetAttributes(&ERR_CatchNone, 0, path, &attributes);
      // It exists, but as a folder.
      ERR_RaiseArgs(OSL_ERR_FILE_NOT_FOUND, {ArgText(1, path)});
    }
  }
  // Without report, out receives the last path tried even when no file was found.
  copyPath(out, outSize, path);
  return used ? used : "";
}

bool listed(LanguageId language) { return g_list && TAG_Find(g_list, language) != nullptr; }

[[noreturn]] void raiseNotListed(LanguageId language) {
  ERR_RaiseArgs(LNG_ERR_NOT_LISTED, {ArgValue(1, TYP_LANGUAGE, &language)});
}

// Takes one use from a language that has a slot.
void loseUse(LanguageId language) {
  i32 slot = LNG_FindSlot(language);
  // Tested here because LNG_AddUse would report a language that is neither in a slot nor listed as
  // not listed.
  if (slot < 0) ERR_RaiseArgs(LNG_ERR_NEGATIVE_USE, {ArgValue(1, TYP_LANGUAGE, &language)});
  LNG_AddUse(language, -1);
}

// The configured language becomes `language` with one use (and the follow
// flag `follow`); the previous one gives its use back when it held one in
// this start. When the new language gets no slot, nothing changes.
void configure(LanguageId language, bool follow) {
  LanguageId previous = g_configured;
  // Remembered before g_held is set below. After a restart g_configured still names a language,
  // but the cleared slot table holds no use of it to give back.
  bool held = g_held;
  // Comes first because it can raise, and the state must then be untouched. It also keeps the
  // count above 0 when the language stays the same: 1 becomes 2, then 1 again.
  LNG_AddUse(language, 1);
  g_follow = follow;
  g_configured = language;
  g_held = true;
  if (held && previous != 0) loseUse(previous);
}

LanguageId userLanguage() { return static_cast<LanguageId>(plt::PLT_UserDefaultLcid()); }

}  // namespace

// ---- application and current language ------------------------------------------------

LanguageId LNG_GetAppLanguage() { return g_follow ? userLanguage() : g_configured; }

LanguageId LNG_GetCurrentLanguage() {
  // The current scope is asked first. Only the low 16 bits of its answer count, and 0 means it has
  // no language of its own, so the application language applies.
  if (MEM_RootsExist()) {
    if (void* scope = MEM_CurrentScope(nullptr)) {
      LanguageId language = static_cast<LanguageId>(
          MEM_Send(scope, LNG_MSG_QUERY_LANGUAGE, MEM_SEND_SELF, 0) & 0xFFFF);
      if (language != 0) return language;
    }
  }
  return LNG_GetAppLanguage();
}

// Language 0 goes back to following the user language; any other value fixes the choice. Returns
// the configured language from before, which can be 0 when none was set.
LanguageId LNG_SelectLanguage(LanguageId language) {
  LanguageId previous = g_configured;
  if (language == 0) {
    configure(userLanguage(), true);
  } else {
    // The system default is accepted although it need not be in the list.
    if (language != LNG_SYSTEM_DEFAULT && !listed(language)) raiseNotListed(language);
    configure(language, false);
  }
  if (MEM_RootsExist()) {
    // Both messages pass the address of this one word, so bits that a handler adds during the
    // first, as LNG_ModuleHandler can, reach the receivers of the second.
    u32 flags = 0x28;
    MEM_Send(MEM_Root, MEM_MSG_RELOAD_TEXTS, MEM_SEND_DESCENDANTS, reinterpret_cast<uptr>(&flags));
    MEM_Send(MEM_DefaultOwner, MEM_MSG_LANGUAGE_CHANGED, MEM_SEND_DESCENDANTS,
             reinterpret_cast<uptr>(&flags));
  }
  return previous;
}

// ---- slots ------------------------------------------------------------------------

i32 LNG_FindSlot(LanguageId language) {
  // 0 marks a free slot, so searching for it would find one.
  if (language == 0) return -1;
  for (u32 i = 0; i < LNG_SLOT_COUNT; i++) {
    if (g_slots[i].language == language) return static_cast<i32>(i);
  }
  return -1;
}

LanguageId LNG_SlotLanguage(i32 slot) {
  if (slot < 0 || slot >= static_cast<i32>(LNG_SLOT_COUNT)) return 0;
  return g_slots[slot].language;
}

// Searches from g_nextSlot to the end, then from the start up to it, for a slot without uses. The
// slot is returned with 0 uses, so the caller must add one to keep it from being taken again.
i32 LNG_TakeSlot(LanguageId language) {
  i32 found = -1;
  for (u32 i = g_nextSlot; i < LNG_SLOT_COUNT && found < 0; i++) {
    if (g_slots[i].uses == 0) found = static_cast<i32>(i);
  }
  for (u32 i = 0; i < g_nextSlot && found < 0; i++) {
    if (g_slots[i].uses == 0) found = static_cast<i32>(i);
  }
  if (found < 0) return -1;
  // Cleared before the resets, so the slot cannot be found under its old language while its texts
  // and regional data are being dropped.
  g_slots[found].language = 0;
  TXT_ResetSlot(found);
  LNG_ResetSlotRegional(found);
  g_slots[found].language = language;
  g_nextSlot = static_cast<u32>(found) + 1 == LNG_SLOT_COUNT ? 0 : static_cast<u32>(found) + 1;
  return found;
}

// A language without a slot gets one here, so this call can evict a language that has no uses. A
// count of 0 gives it a slot without holding it.
void LNG_AddUse(LanguageId language, i32 count) {
  i32 slot = LNG_FindSlot(language);
  if (slot >= 0) {
    // A count below 0 would wrap and keep the slot taken for good.
    i32 uses = g_slots[slot].uses + count;
    if (uses < 0) ERR_RaiseArgs(LNG_ERR_NEGATIVE_USE, {ArgValue(1, TYP_LANGUAGE, &language)});
    // Stops at 65535, because a wrap to 0 would free a slot that is in use.
    g_slots[slot].uses = static_cast<u16>(uses > 0xFFFF ? 0xFFFF : uses);
    return;
  }
  if (language != LNG_SYSTEM_DEFAULT && !listed(language)) raiseNotListed(language);
  if (count < 0) ERR_RaiseArgs(LNG_ERR_NEGATIVE_USE, {ArgValue(1, TYP_LANGUAGE, &language)});
  slot = LNG_TakeSlot(language);
  if (slot < 0) ERR_RaiseArgs(LNG_ERR_NO_SLOT, {ArgValue(1, TYP_LANGUAGE, &language)});
  // LNG_TakeSlot left the count at 0, so it is set, not added to.
  g_slots[slot].uses = static_cast<u16>(count > 0xFFFF ? 0xFFFF : count);
}

// ---- fallback chain -----------------------------------------------------------------

LanguageId LNG_NextFallback(LanguageId language, const u8* rules, u32 step) {
  // The system default has no relatives: it is offered at step 0 and ends the chain at any later
  // one, also when a rule led to it.
  if (language == LNG_SYSTEM_DEFAULT) return step == 0 ? LNG_SYSTEM_DEFAULT : 0;
  LanguageId next = 0;
  // The step is not checked against the length of rules; the caller must stop at the 0 rule.
  switch (rules[step]) {
    case 0:
      return 0;
    case 1:
      // Keeps the primary language and sets sublanguage 1: 0x0C07 becomes 0x0407.
      next = static_cast<LanguageId>((language & 0x3FF) | 0x400);
      break;
    case 2:
      next = LNG_GetAppLanguage();
      break;
    case 3:
      next = 0;
      break;
    case 4:
      next = userLanguage();
      break;
    default:
      next = language;
      break;
  }
  // A rule that yields 0, such as rule 3, repeats the language, so only rule 0 or the system
  // default ends a chain.
  return next != 0 ? next : language;
}

LanguageId LNG_NextFallbackDefault(LanguageId language, u32 step) {
  if (step >= sizeof kDefaultRules) return 0;
  return LNG_NextFallback(language, kDefaultRules, step);
}

// ---- files --------------------------------------------------------------------------

const char* LNG_FindLanguageFile(char* out, u32 outSize, i32 slot, const char* folder,
                                 const char* fileName, u32 report) {
  // A slot number out of range or a free slot gives language 0, for which findFile skips the chain
  // and tries only the plain path.
  return findFile(out, outSize, LNG_SlotLanguage(slot), folder, fileName ? fileName : "", report);
}

void LNG_FindErrorTextFile(char* out, u32 outSize, const char* extension) {
  // The extension takes the place of the file name and, with no folder, is applied to the
  // runtime's base path. A missing file raises nothing.
  findFile(out, outSize, LNG_GetAppLanguage(), nullptr, extension ? extension : "", 0);
}

// ---- the language list --------------------------------------------------------------

uptr LNG_ModuleHandler(void* block, u32 msg, u32 flags, uptr arg) {
  // Messages that merely pass through, or that concern another block, go straight to the default
  // handler.
  if ((flags & MEM_SEND_SELF) && block == g_listBlock) {
    // Drops what belongs to one start: slots, uses and hooks. The built lists, g_follow and
    // g_configured stay for the next start.
    if (msg == MEM_MSG_DESTROY) {
      g_list = nullptr;
      g_listBlock = nullptr;
      std::memset(g_slots, 0, sizeof g_slots);
      g_nextSlot = 0;
      g_held = false;
      LNG_ResetSlotRegional(-1);
      DT_RegionalHook = nullptr;
      ML_RemoveSeams();
      ML_ForgetTexts();
    } else if (msg == MEM_MSG_RELOAD_TEXTS && g_follow) {
      LanguageId user = userLanguage();
      // The second test covers the first reload after a restart: the language may be unchanged,
      // but it has no use in the new slot table yet.
      if (user != g_configured || !g_held) {
        // Has to be taken before configure overwrites g_configured. Merely regaining the use is
        // not reported to the sender as a change.
        bool changed = user != g_configured;
        configure(user, true);
        if (changed && arg) *reinterpret_cast<u32*>(arg) |= 0x38;
      }
    }
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

void LNG_InitLanguageList() {
  if (!g_listBuilt) buildList();
  if (!g_foldersBuilt) buildFolderLists();
  // Without roots there is nothing to attach the block to; the list still becomes active below,
  // and a later call can add the block.
  if (!g_listBlock && MEM_RootsExist()) {
    g_listBlock = MEM_AllocZero(0);
    MEM_SetHandler(g_listBlock, LNG_ModuleHandler);
    MEM_AttachGlobal(g_listBlock);
  }
  g_list = g_builtList;
  DT_RegionalHook = LNG_CurrentRegional;
  ML_InstallSeams();
  TYP_RegisterClass(&ML_TypeDispatcher, 7);
}

const u8* LNG_LanguageList() { return g_list; }

// The names lie 4 bytes apart, so a caller steps by 4 until it meets an empty name.
const char* LNG_FolderList(u32 which) { return which < 3 ? g_folders[which][0] : ""; }

const char* LNG_Abbreviation(LanguageId language) {
  if (!g_list || language == 0) return "";
  const u8* e = TAG_Find(g_list, language);
  return e ? reinterpret_cast<const char*>(TAG_EntryData(e)) : "";
}

// ---- descriptions -------------------------------------------------------------------

ErrorCode LNG_GetLocaleText(LanguageId language, u32 item, char* out, u32 outSize) {
  // With no room for a text there is nothing to do, which counts as success.
  if (!out || outSize == 0) return 0;
  u32 error = plt::PLT_GetLocaleInfo(language, item, out, outSize);
  if (error != 0) {
    out[0] = 0;
    return OSL_MapWin32Error(error);
  }
  CP_AnsiToOem(out, out);
  return 0;
}

namespace {

u32 inFolderList(u32 which, const char* abbreviation) {
  // Languages without an abbreviation have no folder of their own.
  if (!abbreviation[0]) return 0;
  for (u32 i = 0; i < FOLDERS_MAX && g_folders[which][i][0]; i++) {
    // Compared through the upper-case table because folder names are stored as the disk spells
    // them: "deu" matches "DEU".
    if (CHT_CompareText(g_folders[which][i], abbreviation, CHT_UPPER) == 0) return 1;
  }
  return 0;
}

}  // namespace

ErrorCode LNG_DescribeLanguage(LanguageId language, LanguageDescription* out) {
  std::memset(out, 0, sizeof *out);
  struct Item {
    u32 item;
    char* field;
    u32 size;
  };
  const Item items[] = {
      {plt::PLT_LOCALE_SENGLANGUAGE, out->englishName, sizeof out->englishName},
      {plt::PLT_LOCALE_SLANGUAGE, out->localName, sizeof out->localName},
      {plt::PLT_LOCALE_SNATIVELANGNAME, out->nativeName, sizeof out->nativeName},
      {plt::PLT_LOCALE_ILANGUAGE, out->number, sizeof out->number},
      {plt::PLT_LOCALE_ICOUNTRY, out->countryCode, sizeof out->countryCode},
      {plt::PLT_LOCALE_SENGCOUNTRY, out->englishCountry, sizeof out->englishCountry},
      {plt::PLT_LOCALE_SCOUNTRY, out->localCountry, sizeof out->localCountry},
      {plt::PLT_LOCALE_SNATIVECTRYNAME, out->nativeCountry, sizeof out->nativeCountry},
      {plt::PLT_LOCALE_SABBREVCTRYNAME, out->countryAbbreviation, sizeof out->countryAbbreviation},
      {plt::PLT_LOCALE_IDEFAULTLANGUAGE, out->defaultLanguage, sizeof out->defaultLanguage},
      {plt::PLT_LOCALE_IDEFAULTCOUNTRY, out->defaultCountry, sizeof out->defaultCountry},
      {plt::PLT_LOCALE_IDEFAULTCODEPAGE, out->oemCodePage, sizeof out->oemCodePage},
      {plt::PLT_LOCALE_IDEFAULTANSICODEPAGE, out->ansiCodePage, sizeof out->ansiCodePage},
  };
  // Texts that fail or do not fit stay empty.
  for (const Item& i : items) LNG_GetLocaleText(language, i.item, i.field, i.size);
  CHT_TranslateText(out->countryAbbreviation, CHT_UPPER);
  // Read apart from the table because its error code is the result of the whole call; failures of
  // the other texts show only as empty fields.
  ErrorCode code = LNG_GetLocaleText(language, plt::PLT_LOCALE_SABBREVLANGNAME, out->abbreviation,
                                     sizeof out->abbreviation);
  CHT_TranslateText(out->abbreviation, CHT_UPPER);
  // Needs the abbreviation just read; if that failed, it is empty and all three flags become 0.
  out->inTextFolders = inFolderList(LNG_FOLDERS_TEXT, out->abbreviation);
  out->inErrorFolders = inFolderList(LNG_FOLDERS_ERRORS, out->abbreviation);
  out->inHelpFolders = inFolderList(LNG_FOLDERS_HELP, out->abbreviation);
  return code;
}

LanguageId LNG_GetBaseLanguage() {
  // The text lookup below works on the system default, so that needs a slot first. No use is
  // added, so the slot stays open to reuse.
  if (LNG_FindSlot(LNG_SYSTEM_DEFAULT) < 0 && LNG_TakeSlot(LNG_SYSTEM_DEFAULT) < 0) return 0;
  // Announces the codes for which a missing or unsuitable value is an ordinary outcome, handled by
  // the null test below.
  TXT_ExpectCodes({TXT_ERR_NOT_FOUND, TXT_ERR_TOO_SMALL, TXT_ERR_NOT_LARGER});
  const void* v = TXT_GetValue(LNG_ID_BASE_LANGUAGE, TYP_LANGUAGE, LNG_SYSTEM_DEFAULT);
  if (!v) return 0;
  return RT_LoadLE16(v);
}

}  // namespace rt
