// Tests of the languages module: the fallback chain, the language slots, the
// application and current language, the file search along the language
// folders, the regional settings of a slot and the locale stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lng_fixture.h"
#include "types/dt.h"
#include "rt/exc.h"
#include "types/lng.h"
#include "platform/locale_dates.h"
#include "platform/locale_settings.h"
#include "platform/locale_table.h"
#include "rt/mem.h"
#include "types/ml.h"
#include "rt/osl_raw.h"
#include "rt/paths.h"
#include "types/typ.h"
#include "types/txt.h"
#include "types/typ_format.h"

using namespace rt;
using rttest::raisedBy;

namespace {

class LngTest : public lngtest::LanguagesTest {
 protected:
  void TearDown() override {
    unsetenv("VELDR_LCID");
    unsetenv("VELDR_SHORT_DATE");
    RuntimeTest::TearDown();
  }
};

// The chain as the file search and the multilanguage lookup walk it.
std::vector<LanguageId> chainOf(LanguageId start) {
  std::vector<LanguageId> chain;
  LanguageId previous = start;
  for (u32 step = 0;; step++) {
    LanguageId next = LNG_NextFallbackDefault(previous, step);
    if (next == 0) break;
    if (chain.empty() || chain.back() != next) chain.push_back(next);
    previous = next;
  }
  return chain;
}

TEST_F(LngTest, FallbackChains) {
  struct Case {
    LanguageId start;
    std::vector<LanguageId> chain;
  } cases[] = {
      {0x0807, {0x0807, 0x0407, 0x0409}},
      {0x0C07, {0x0C07, 0x0407, 0x0409}},
      {2048, {2048}},
      {0x0409, {0x0409}},
      {0x0809, {0x0809, 0x0409}},
  };
  for (const Case& c : cases) EXPECT_EQ(chainOf(c.start), c.chain) << std::hex << c.start;
  // The application language follows the user's language of the stand-in.
  setenv("VELDR_LCID", "0x040C", 1);
  EXPECT_EQ(LNG_GetAppLanguage(), 0x040C);
  EXPECT_EQ(chainOf(0x0807), (std::vector<LanguageId>{0x0807, 0x0407, 0x040C}));
}

TEST_F(LngTest, TheListHoldsTheTableWithEverySublanguage) {
  struct Case {
    LanguageId language;
    const char* abbreviation;
  } cases[] = {{0x0409, "ENU"}, {0x0809, "ENG"}, {0x0407, "DEU"}, {0x0807, "DES"},
               {0x0C07, "DEA"}, {0x0406, "DAN"}, {0x040C, "FRA"}, {0x0413, "NLD"},
               {0x041D, "SVE"}, {0x0414, "NOR"}, {0x040B, "FIN"}, {0x0410, "ITA"},
               {0x0C0A, "ESP"}, {2048, ""},      {0x0999, ""},    {0, ""}};
  for (const Case& c : cases) EXPECT_STREQ(LNG_Abbreviation(c.language), c.abbreviation);
  // An unknown language fails with a mapped error, which ends the listing
  // of a primary language's sublanguages.
  char text[8] = "x";
  EXPECT_EQ(LNG_GetLocaleText(0x1007, plt::PLT_LOCALE_SABBREVLANGNAME, text, sizeof text),
            0x1010057u);
  EXPECT_STREQ(text, "");
  LanguageDescription d;
  EXPECT_EQ(LNG_DescribeLanguage(0x0C07, &d), 0u);
  EXPECT_STREQ(d.englishName, "German");
  EXPECT_STREQ(d.abbreviation, "DEA");
  EXPECT_STREQ(d.countryAbbreviation, "AUT");
  EXPECT_STREQ(d.nativeCountry, "\x99sterreich");  // OEM
}

TEST_F(LngTest, SlotsAreReusedWhenUnusedAndRefusedWhenAllAreUsed) {
  // 33 languages without uses: the 33rd takes slot 0 again.
  for (u32 i = 0; i < 32; i++) ASSERT_EQ(LNG_TakeSlot(static_cast<LanguageId>(0x100 + i)), i32(i));
  EXPECT_EQ(LNG_TakeSlot(0x0200), 0);
  EXPECT_EQ(LNG_SlotLanguage(0), 0x0200);
  EXPECT_EQ(LNG_FindSlot(0x0100), -1);
  // Every slot used: no slot for another language.
  for (u32 i = 0; i < 32; i++) LNG_AddUse(LNG_SlotLanguage(static_cast<i32>(i)), 1);
  EXPECT_EQ(LNG_TakeSlot(0x0407), -1);
  EXPECT_EQ(raisedBy([] { LNG_AddUse(0x0407, 1); }), LNG_ERR_NO_SLOT);
  // A slot given back is taken again.
  LNG_AddUse(0x0105, -1);
  LNG_AddUse(0x0407, 2);
  EXPECT_EQ(LNG_FindSlot(0x0407), 5);
}

TEST_F(LngTest, UseCountErrors) {
  struct Case {
    LanguageId language;
    i32 count;
    ErrorCode code;
  } cases[] = {
      {0x0999, 1, LNG_ERR_NOT_LISTED},     // not in the list
      {0, 1, LNG_ERR_NOT_LISTED},          // no language
      {0x0407, -1, LNG_ERR_NEGATIVE_USE},  // no slot yet and a negative count
      {2048, 1, 0},                        // the system default needs no listing
      {0x0410, 1, 0},
      {0x0410, -2, LNG_ERR_NEGATIVE_USE},  // would go below 0
      {0x0410, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raisedBy([&] { LNG_AddUse(c.language, c.count); }), c.code)
        << std::hex << c.language << " " << std::dec << c.count;
  }
}

u32 g_reloadFlags = 0;
uptr recordReload(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_RELOAD_TEXTS && (flags & MEM_SEND_SELF))
    g_reloadFlags = *reinterpret_cast<u32*>(arg);
  return MEM_DefaultHandler(block, msg, flags, arg);
}

TEST_F(LngTest, SelectingALanguage) {
  void* listener = MEM_AllocZero(0);
  MEM_SetHandler(listener, recordReload);
  MEM_AttachGlobal(listener);
  EXPECT_EQ(raisedBy([] { LNG_SelectLanguage(0x0999); }), LNG_ERR_NOT_LISTED);
  EXPECT_EQ(LNG_GetAppLanguage(), 0x0409);

  LNG_SelectLanguage(0x0407);
  EXPECT_EQ(LNG_GetAppLanguage(), 0x0407);
  EXPECT_EQ(g_reloadFlags, 0x28u);
  ASSERT_GE(LNG_FindSlot(0x0407), 0);
  // The selected language holds one use: it cannot give two back.
  EXPECT_EQ(raisedBy([] { LNG_AddUse(0x0407, -2); }), LNG_ERR_NEGATIVE_USE);

  // Back to the user's language: the previous one gives its use back.
  EXPECT_EQ(LNG_SelectLanguage(0), 0x0407);
  EXPECT_EQ(LNG_GetAppLanguage(), 0x0409);
  EXPECT_EQ(raisedBy([] { LNG_AddUse(0x0407, -1); }), LNG_ERR_NEGATIVE_USE);
  // While following the user's language, a change of it is taken at the
  // next reload of the texts.
  setenv("VELDR_LCID", "1053", 1);
  u32 flags = 0;
  MEM_Send(MEM_Root, MEM_MSG_RELOAD_TEXTS, MEM_SEND_DESCENDANTS, reinterpret_cast<uptr>(&flags));
  EXPECT_EQ(flags, 0x38u);
  EXPECT_EQ(LNG_GetAppLanguage(), 0x041D);
  EXPECT_GE(LNG_FindSlot(0x041D), 0);
}

TEST_F(LngTest, ASelectionThatFailsLeavesTheApplicationLanguage) {
  // Every slot used: no slot for a language that has none.
  LanguageId filler = 0x100;
  auto useEverySlot = [&] {
    for (; LNG_TakeSlot(filler) >= 0; filler++) LNG_AddUse(filler, 1);
  };
  LNG_SelectLanguage(0x0407);
  useEverySlot();
  // Back to the user's language fails: still the configured language.
  EXPECT_EQ(raisedBy([] { LNG_SelectLanguage(0); }), LNG_ERR_NO_SLOT);
  EXPECT_EQ(LNG_GetAppLanguage(), 0x0407);
  EXPECT_EQ(raisedBy([] { LNG_SelectLanguage(0x040C); }), LNG_ERR_NO_SLOT);
  EXPECT_EQ(LNG_GetAppLanguage(), 0x0407);

  // Following the user's language, a failed selection does not stop that.
  LNG_AddUse(0x0100, -1);
  LNG_SelectLanguage(0);
  useEverySlot();
  EXPECT_EQ(LNG_GetAppLanguage(), 0x0409);
  EXPECT_EQ(raisedBy([] { LNG_SelectLanguage(0x040C); }), LNG_ERR_NO_SLOT);
  setenv("VELDR_LCID", "0x0407", 1);
  EXPECT_EQ(LNG_GetAppLanguage(), 0x0407);
}

uptr answerGerman(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == LNG_MSG_QUERY_LANGUAGE) return 0x10407;  // the high word is not the language
  return MEM_DefaultHandler(block, msg, flags, arg);
}

TEST_F(LngTest, TheCurrentLanguageIsTheScopesElseTheApplications) {
  EXPECT_EQ(LNG_GetCurrentLanguage(), 0x0409);
  void* scope = MEM_AllocZero(0);
  MEM_SetFlags(scope, MEM_FLAG_SCOPE);
  OwnerFrame frame;
  EXC_PushFrame(&frame, scope);
  EXPECT_EQ(LNG_GetCurrentLanguage(), 0x0409);  // the scope names none
  MEM_SetHandler(scope, answerGerman);
  EXPECT_EQ(LNG_GetCurrentLanguage(), 0x0407);
  EXC_PopFrame(&frame);
  MEM_Free(scope);
}

// A program folder in a temporary folder, with the runtime's base name.
class LngFiles : public LngTest {
 protected:
  void SetUp() override {
    LngTest::SetUp();
    char pattern[] = "/tmp/lngtestXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    savedBase_ = OSL_RuntimeBaseName();
    ASSERT_EQ(OSL_SetProgramDirectory(dir_.c_str()), 0u);
    ASSERT_EQ(OSL_SetRuntimeBaseName("veldr"), 0u);
  }
  void TearDown() override {
    OSL_SetProgramDirectory("");
    OSL_SetRuntimeBaseName(savedBase_.c_str());
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    LngTest::TearDown();
  }
  void make(const std::string& relative, bool folder = false) {
    std::string path = dir_ + "/" + relative;
    for (std::string::size_type at = dir_.size() + 1;
         (at = path.find('/', at)) != std::string::npos; at++) {
      mkdir(path.substr(0, at).c_str(), 0755);
    }
    if (folder) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    } else {
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
    }
  }
  std::string dir_;
  std::string savedBase_;
};

TEST_F(LngFiles, TheSearchTakesTheFirstLanguageFolderOfTheChain) {
  i32 slot = LNG_TakeSlot(0x0807);
  ASSERT_GE(slot, 0);
  char path[OSL_NAME_MAX];
  // Nothing there: the base folder's path, or file not found when reported.
  EXPECT_STREQ(LNG_FindLanguageFile(path, sizeof path, slot, nullptr, ".stx", 0), "");
  EXPECT_EQ(std::string(path).substr(std::strlen(path) - 10), "\\veldr.stx");
  EXPECT_EQ(std::string(path).find("\\ENU"), std::string::npos);
  EXPECT_EQ(raisedBy([&] { LNG_FindLanguageFile(path, sizeof path, slot, nullptr, ".stx", 1); }),
            OSL_ERR_FILE_NOT_FOUND);

  struct Step {
    const char* create;
    bool folder;
    const char* used;
  } steps[] = {
      {"veldr.stx", false, ""},         // the base folder
      {"ENU/veldr.stx", false, "ENU"},  // the application language
      {"DES/veldr.stx", true, "ENU"},   // a folder of that name is no file
      {"DEU/veldr.stx", false, "DEU"},  // the primary language
      {"des/veldr.stx", false, "DES"},  // the language itself; names match in any case
  };
  for (const Step& s : steps) {
    if (std::string(s.create) == "des/veldr.stx") {
      std::string command = "rm -rf '" + dir_ + "/DES'";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    make(s.create, s.folder);
    EXPECT_STREQ(LNG_FindLanguageFile(path, sizeof path, slot, nullptr, ".stx", 1), s.used)
        << s.create;
  }
  EXPECT_NE(std::strstr(path, "\\DES\\veldr.stx"), nullptr) << path;
  // Language 2048 always uses the base folder; a given folder replaces the base path.
  i32 system = LNG_TakeSlot(2048);
  EXPECT_STREQ(LNG_FindLanguageFile(path, sizeof path, system, nullptr, ".stx", 1), "");
  make("other/ENU/x.etx");
  std::string folder = dir_ + "/other/x";
  EXPECT_STREQ(LNG_FindLanguageFile(path, sizeof path, slot, folder.c_str(), ".etx", 1), "ENU");
}

// The runtime's texts in the program folder of LngFiles.
class LngTexts : public LngFiles {
 protected:
  std::string texts_ =
      "00047-00001-032-0: CHECK\n"
      "00042-00001-002-0: ,.\n"
      "00046-00021-010-0: 1950\n"
      "00007-00100-005-0: Yes\n"
      "00007-00101-003-0: DEU\n"
      "00133-01064-020-0: No,Yes\n";
  void SetUp() override {
    LngFiles::SetUp();
    FILE* f = std::fopen((dir_ + "/veldr.stx").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(texts_.c_str(), f);
    std::fclose(f);
    TXT_Init();
  }
  void TearDown() override {
    unsetenv("VELDR_TWO_DIGIT_YEAR_MAX");
    LngFiles::TearDown();
  }
  i32 appSlot() {
    i32 slot = LNG_FindSlot(LNG_GetAppLanguage());
    return slot >= 0 ? slot : LNG_TakeSlot(LNG_GetAppLanguage());
  }
};

TEST_F(LngTexts, RegionalSettingsOfASlot) {
  i32 slot = appSlot();
  ASSERT_GE(slot, 0);
  LNG_ResetSlotRegional(slot);
  EXPECT_NE(DT_CurrentRegional(), LNG_SlotRegional(slot));  // not applied
  EXPECT_NE(TXT_ApplyRegionalSettings(slot, 0), 0u);
  EXPECT_EQ(TXT_ApplyRegionalSettings(slot, 0), 0u);  // nothing changed
  DtRegional* r = DT_CurrentRegional();
  EXPECT_EQ(r, LNG_SlotRegional(slot));
  EXPECT_STREQ(r->order, "MDY");
  EXPECT_EQ(r->centuryStart, 1930);
  EXPECT_STREQ(r->amPm[0], "AM");
  EXPECT_EQ(TYP_Separators[0], '.');
  EXPECT_EQ(TYP_Separators[1], ',');
  setenv("VELDR_SHORT_DATE", "dd.MM.yyyy", 1);
  EXPECT_NE(TXT_ApplyRegionalSettings(slot, 0), 0u);
  EXPECT_STREQ(DT_CurrentRegional()->order, "DMY");
}

TEST_F(LngTexts, TheTwoDigitYearWindow) {
  struct Case {
    const char* value;  // null: unset, "": the calendar has none
    i32 start;
  } cases[] = {{nullptr, 1930}, {"2029", 1930}, {"2049", 1950},  {"99", 0},    {"10098", 9999},
               {"", 1950},      {"50", 1950},   {"10099", 1950}, {"20x", 1950}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("VELDR_TWO_DIGIT_YEAR_MAX", c.value, 1);
    } else {
      unsetenv("VELDR_TWO_DIGIT_YEAR_MAX");
    }
    EXPECT_EQ(TXT_GetCenturyStart(), c.start) << (c.value ? c.value : "unset");
  }
}

TEST_F(LngTexts, OneEntryServesEveryLanguageWhenTheTextsSaySo) {
  u8 value[256];
  std::memset(value, 0, 4);
  ML_SetEntry(value, sizeof value, TYP_ML_TEXT, 0x040C, "Article");
  LanguageId language = 0x0407;
  const void* text = ML_Lookup(TYP_ML_TEXT, value, &language);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(static_cast<const char*>(text), "Article");
  EXPECT_EQ(language, 0);
  ML_SetEntry(value, sizeof value, TYP_ML_TEXT, 0x0410, "Articolo");
  language = 0x0407;
  EXPECT_EQ(ML_Lookup(TYP_ML_TEXT, value, &language), nullptr);
  EXPECT_EQ(LNG_GetBaseLanguage(), 0x0407);
}

// A later runtime start (here the slot reset) reads the texts again as they
// are on disk, whatever the earlier lookups of the process remembered of the
// folders: a text file replaced by one with another text, then a file of a
// nearer language made in the (so far empty) folder of its name.
TEST_F(LngTexts, AReloadSeesAReplacedFileAndANearerLanguagesFile) {
  const i32 slot = appSlot();
  ASSERT_GE(slot, 0);
  const TextId yes = 7 << 16 | 100;
  auto text = [&] {
    TXT_ResetSlot(slot);
    char buffer[64] = "";
    TXT_GetText(buffer, sizeof buffer, yes, LNG_GetAppLanguage());
    return std::string(buffer);
  };
  auto put = [&](const std::string& relative, const std::string& word) {
    std::string bytes = texts_;
    bytes.replace(bytes.find("Yes\n"), 3, word);
    const std::string path = dir_ + "/" + relative, fresh = path + ".new";
    FILE* f = std::fopen(fresh.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(bytes.c_str(), f);
    std::fclose(f);
    ASSERT_EQ(std::rename(fresh.c_str(), path.c_str()), 0);
  };
  ASSERT_EQ(mkdir((dir_ + "/ENU").c_str(), 0755), 0);  // empty so far
  EXPECT_EQ(text(), "Yes");
  // The folders old enough for their absent names to be remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  EXPECT_EQ(text(), "Yes");
  EXPECT_EQ(text(), "Yes");
  put("veldr.stx", "Yea");
  EXPECT_EQ(text(), "Yea");
  put("ENU/Veldr.STX", "Aye");  // names match in any case
  EXPECT_EQ(text(), "Aye");
}

class LngOtherTexts : public LngTexts {
 protected:
  LngOtherTexts() {
    texts_ =
        "00047-00001-032-0: CHECK\n"
        "00046-00021-010-0: 10000\n"
        "00007-00100-005-0: No\n"
        "00133-01064-020-0: No,Yes\n";
  }
};

TEST_F(LngOtherTexts, AWindowOutsideTheYears) {
  setenv("VELDR_TWO_DIGIT_YEAR_MAX", "", 1);
  EXPECT_EQ(raisedBy([] { TXT_GetCenturyStart(); }), DT_ERR_CENTURY);
}

class LngNoSingleEntry : public LngTexts {
 protected:
  LngNoSingleEntry() {
    texts_ =
        "00047-00001-032-0: CHECK\n"
        "00046-00021-010-0: 1930\n"
        "00007-00100-005-0: No\n"
        "00133-01064-020-0: No,Yes\n";
  }
};

TEST_F(LngNoSingleEntry, OneEntryServesOnlyItsOwnLanguage) {
  u8 value[256];
  std::memset(value, 0, 4);
  ML_SetEntry(value, sizeof value, TYP_ML_TEXT, 0x040C, "Article");
  LanguageId language = 0x0407;
  EXPECT_EQ(ML_Lookup(TYP_ML_TEXT, value, &language), nullptr);
  EXPECT_EQ(LNG_GetBaseLanguage(), 0);  // no such text
}

TEST(LngSeparators, TheTwoSeparatorsNeverBecomeEqual) {
  struct Case {
    const char* decimal;
    const char* thousands;
    u32 changed;
    const char* after;  // decimal, thousands
  } cases[] = {
      {",", ".", 0, ",."},                           // as they are
      {".", ".", 0, ",."},                           // both the same: refused
      {".", nullptr, 0, ",."},                       // the decimal would equal the thousands
      {nullptr, ",", 0, ",."}, {".", ",", 1, ".,"},  // swapped at once
      {"'", nullptr, 1, "',"}, {"ab", "", 0, "',"},  // not one character: kept
  };
  TYP_Separators[0] = ',';
  TYP_Separators[1] = '.';
  for (const Case& c : cases) {
    EXPECT_EQ(TYP_SetSeparators(c.decimal, c.thousands), c.changed);
    EXPECT_EQ(std::string(TYP_Separators, 2), c.after);
  }
  TYP_Separators[0] = ',';
  TYP_Separators[1] = '.';
}

TEST(LngSeparators, TheStandInKeepsThemApart) {
  // Read once per process, so each case runs in a fresh child (the threadsafe
  // style starts the program anew instead of forking this process, which may
  // have read them already).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* decimal;
    const char* thousands;
    char wantDecimal, wantThousands;
  } cases[] = {{nullptr, nullptr, '.', ','},
               {",", nullptr, ',', '.'},
               {"x", "x", 'x', ','},
               {nullptr, ".", '.', ','}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (c.decimal) setenv("VELDR_DECIMAL_SEPARATOR", c.decimal, 1);
          if (c.thousands) setenv("VELDR_THOUSANDS_SEPARATOR", c.thousands, 1);
          bool ok = plt::PLT_DecimalSeparator() == c.wantDecimal &&
                    plt::PLT_ThousandsSeparator() == c.wantThousands;
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(LngStandIn, UserLanguageAndRegionalTexts) {
  struct Case {
    const char* env;
    unsigned lcid;
  } cases[] = {
      {nullptr, 0x0409}, {"1031", 0x0407}, {"0x0807", 0x0807}, {"x", 0x0409}, {"", 0x0409}};
  for (const Case& c : cases) {
    if (c.env) {
      setenv("VELDR_LCID", c.env, 1);
    } else {
      unsetenv("VELDR_LCID");
    }
    EXPECT_EQ(plt::PLT_UserDefaultLcid(), c.lcid) << (c.env ? c.env : "unset");
  }
  unsetenv("VELDR_LCID");
  struct Item {
    unsigned item;
    const char* text;
  } items[] = {{plt::PLT_LOCALE_ITIME, "0"},
               {plt::PLT_LOCALE_S1159, "AM"},
               {plt::PLT_LOCALE_S2359, "PM"},
               {plt::PLT_LOCALE_SDATE, "/"},
               {plt::PLT_LOCALE_SSHORTDATE, "M/d/yyyy"},
               {plt::PLT_LOCALE_STIME, ":"},
               {plt::PLT_LOCALE_SDECIMAL, "."},
               {plt::PLT_LOCALE_STHOUSAND, ","}};
  for (const Item& i : items) {
    char text[32];
    ASSERT_EQ(plt::PLT_GetLocaleInfo(plt::PLT_LCID_USER_DEFAULT, i.item, text, sizeof text), 0u);
    EXPECT_STREQ(text, i.text);
  }
  char small[2];
  EXPECT_EQ(plt::PLT_GetLocaleInfo(0x0409, plt::PLT_LOCALE_SSHORTDATE, small, sizeof small),
            plt::PLT_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(small, "");
  // The older queries read the same settings.
  setenv("VELDR_SHORT_DATE", "yyyy-MM-dd", 1);
  setenv("VELDR_DATE_SEPARATOR", "-", 1);
  EXPECT_STREQ(plt::PLT_ShortDateFormat(), "yyyy-MM-dd");
  EXPECT_EQ(plt::PLT_DateSeparator(), '-');
  unsetenv("VELDR_SHORT_DATE");
  unsetenv("VELDR_DATE_SEPARATOR");
  EXPECT_EQ(plt::PLT_TwoDigitYearMax(), 2029);
}

}  // namespace
