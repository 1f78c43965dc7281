// Tests of the reserved-word list, the override texts of the identifier
// character table and the glue's message box.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "glue/isam_ident.h"
#include "platform/ui.h"

namespace {

using namespace glue;

TEST(IsamIdText, TheReservedWordsInTheirOrder) {
  EXPECT_STREQ(ISAM_ReservedWords[0], "DELETE");
  EXPECT_STREQ(ISAM_ReservedWords[ISAM_RESERVED_WORD_COUNT - 1], "AS");
  int all = 0;
  for (const char* word : ISAM_ReservedWords) {
    EXPECT_TRUE(ISAM_IsReservedWord(word)) << word;
    all += std::strcmp(word, "ALL") == 0;
  }
  EXPECT_EQ(all, 2);
}

// Texts of module 0x35 as a runtime would give them (OEM): some with blanks
// and line breaks, one too long to keep, one of blanks only.
int ScriptedTexts(char* out, std::size_t size, u32 module, u32 number) {
  const char* text = nullptr;
  if (module != ISAM_ID_TEXT_MODULE) return 0;
  switch (number) {
    case '$':
      text = " E U\tR\r\n";
      break;
    case 0xE4:
      text = "\x84";
      break;  // OEM "ä" for ANSI "ä"
    case '%':
      text = "Percent";
      break;
    case '#':
      text = " \t ";
      break;
    default:
      return 0;
  }
  std::snprintf(out, size, "%s", text);
  return 1;
}

TEST(IsamIdText, OverridesReplaceTheBuiltInTextsUntilFreed) {
  EXPECT_EQ(ISAM_LoadIdentifierTexts(ScriptedTexts), 2);
  EXPECT_STREQ(ISAM_OverrideText('$'), "EUR");
  EXPECT_STREQ(ISAM_OverrideText(0xE4), "\xE4");
  EXPECT_EQ(ISAM_OverrideText('%'), nullptr);
  EXPECT_EQ(ISAM_OverrideText('#'), nullptr);
  EXPECT_EQ(ISAM_Translate("Price $ %\xE4", DSN_IDENT_ALNUM), "Price_EUR_Pct\xE4");
  EXPECT_EQ(ISAM_Translate("Price $", DSN_IDENT_ALL), "Price $");  // mode 2 only
  // A name still fits the buffer the translation sizes.
  ISAM_IdentifierMode = DSN_IDENT_ALNUM;
  char out[ISAM_TranslatedSize(3)];
  EXPECT_EQ(ISAM_TranslateIdentifier(out, sizeof out, "$$$"), 9u);
  EXPECT_STREQ(out, "EUREUREUR");
  ISAM_IdentifierMode = DSN_IDENT_NO_DOT;
  ISAM_FreeIdentifierTexts();
  EXPECT_EQ(ISAM_OverrideText('$'), nullptr);
  EXPECT_EQ(ISAM_Translate("Price $ %\xE4", DSN_IDENT_ALNUM), "Price_USD_Pcta");
  // A load starts afresh.
  ISAM_LoadIdentifierTexts(ScriptedTexts);
  EXPECT_EQ(ISAM_LoadIdentifierTexts([](char*, std::size_t, u32, u32) { return 0; }), 0);
  EXPECT_EQ(ISAM_OverrideText('$'), nullptr);
}

TEST(IsamIdText, WithoutARunningRuntimeThereAreNoTexts) {
  char out[16] = "unset";
  EXPECT_EQ(ISAM_GetIdText(out, sizeof out, 7, 0), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ISAM_GetIdText(nullptr, 4, 7, 0), 0);
  EXPECT_EQ(ISAM_LoadIdentifierTexts(), 0);
}

TEST(IsamIdText, TheMessageBoxGoesThroughTheSeam) {
  plt::PltScriptedUi ui;
  ui.QueueAnswer(plt::PLT_ID_OK);
  ISAM_MessageBox(
      "Gr\xF6\xDF"
      "e",
      "Caption");
  ISAM_MessageBox(nullptr, nullptr);
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[0].text,
            "Gr\xC3\xB6\xC3\x9F"
            "e");  // ANSI in, UTF-8 at the seam
  EXPECT_EQ(ui.shown[0].title, "Caption");
  EXPECT_EQ(ui.shown[0].style, plt::PLT_MB_OK);
  EXPECT_EQ(ui.shown[1].text, "");
}

}  // namespace
