// Tests of multilanguage values and type class 7: the lookup along the
// fallback chain, entries and properties, and the written forms of language
// ids and multilanguage texts.
#include <cstring>
#include <string>
#include <vector>

#include "lng_fixture.h"
#include "types/lng.h"
#include "types/ml.h"
#include "rt/taglist.h"
#include "types/typ.h"
#include "types/typ_compound.h"
#include "types/typ_format.h"

using namespace rt;
using rttest::raisedBy;

namespace {

using MlTest = lngtest::LanguagesTest;

// A multilanguage text built in place. The buffer is zeroed first because ML_SetEntry works on the
// list already in it, and zeros read as an empty list. Entries may be given in any order of
// language, since the list keeps them by ascending id.
struct MlValue {
  u8 bytes[1024];
  MlValue(std::initializer_list<std::pair<LanguageId, const char*>> entries) {
    std::memset(bytes, 0, sizeof bytes);
    for (const auto& e : entries) ML_SetEntry(bytes, sizeof bytes, TYP_ML_TEXT, e.first, e.second);
  }
};

// The low word of TYP_Format's result is the length of the text, so the mask is needed before that
// number is used to build the string.
std::string format(const void* value, TypeCode type) {
  char out[300];
  u32 r = TYP_Format(out, sizeof out, value, type, nullptr, nullptr);
  return std::string(out, r & 0xFFFF);
}

// The chain runs from the language asked for to its primary language, then to the application
// language, here 0x0409. For 0x0807 that is 0x0807, 0x0407, 0x0409, so the German entry wins over
// the English one. 2048 has no further step and finds nothing.
TEST_F(MlTest, LookupWalksTheFallbackChain) {
  MlValue v{{0x0409, "Name"}, {0x0407, "Artikel"}};
  struct Case {
    LanguageId asked;
    const char* text;  // null: none
    LanguageId found;
  } cases[] = {
      {0x0407, "Artikel", 0x0407}, {0x0807, "Artikel", 0x0407}, {0x0C07, "Artikel", 0x0407},
      {0x040C, "Name", 0x0409},    {0x0809, "Name", 0x0409},    {2048, nullptr, 0},
  };
  for (const Case& c : cases) {
    // A copy, because the lookup writes the language it found back into its argument, or 0 when it
    // found none.
    LanguageId language = c.asked;
    const char* text = static_cast<const char*>(ML_Lookup(TYP_ML_TEXT, v.bytes, &language));
    if (c.text) {
      ASSERT_NE(text, nullptr) << std::hex << c.asked;
      EXPECT_STREQ(text, c.text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
    EXPECT_EQ(language, c.found) << std::hex << c.asked;
  }
}

TEST_F(MlTest, EntriesAndProperties) {
  MlValue v{{0x0409, "Name"}};
  ML_SetEntry(v.bytes, sizeof v.bytes, TYP_ML_TEXT, 0x0407, "Artikel");
  // Setting a language that already has an entry replaces its text; the written form below shows a
  // single ENU.
  ML_SetEntry(v.bytes, sizeof v.bytes, TYP_ML_TEXT, 0x0409, "Item");
  EXPECT_EQ(format(v.bytes, TYP_ML_TEXT), "DEU=Artikel;ENU=Item");
  EXPECT_EQ(ML_RemoveEntry(v.bytes, 0x0407), 1u);
  EXPECT_EQ(ML_RemoveEntry(v.bytes, 0x0407), 0u);
  EXPECT_EQ(format(v.bytes, TYP_ML_TEXT), "ENU=Item");

  // No language (0, as a lookup that found none answers) and the link id are
  // no entries: refused, the value kept.
  for (LanguageId none : {LanguageId(0), LanguageId(TAG_LINK)}) {
    EXPECT_EQ(raisedBy([&] { ML_SetEntry(v.bytes, sizeof v.bytes, TYP_ML_TEXT, none, "x"); }),
              LNG_ERR_NOT_LISTED);
    EXPECT_EQ(format(v.bytes, TYP_ML_TEXT), "ENU=Item");
  }

  // A property list with a plain caption and a multilanguage one.
  MlValue ml{{0x0409, "Name"}, {0x0407, "Artikel"}};
  u8 list[2048];
  // Clearing the first four bytes is enough to make an empty list; the rest of the buffer may hold
  // anything.
  std::memset(list, 0, 4);
  // The length 6 counts the terminating 0 of "Plain", which the text comparison further down
  // relies on.
  TAG_Set(list, sizeof list, ML_PROP_CAPTION, "Plain", 6);
  TAG_Set(list, sizeof list, ML_PROP_CAPTION_ML, ml.bytes, TAG_Size(ml.bytes));
  LanguageId language = 0x0807;
  // Starts at 9 so that the 1 expected below can only come from the call.
  u32 here = 9;
  const char* text = static_cast<const char*>(
      ML_GetProperty(&language, list, &here, TYP_TEXT, {ML_PROP_CAPTION_ML, ML_PROP_CAPTION}));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Artikel");
  EXPECT_EQ(language, 0x0407);
  EXPECT_EQ(here, 1u);
  // A language without an entry falls to the next property; the current
  // language stands in for a missing one.
  MlValue romance{{0x040C, "Article"}, {0x0410, "Articolo"}};
  // Replaces the caption set above under the same id. Neither French nor Italian is on the chain
  // of 0x0409, and with two entries the rule that lets a lone entry serve every language cannot
  // apply.
  TAG_Set(list, sizeof list, ML_PROP_CAPTION_ML, romance.bytes, TAG_Size(romance.bytes));
  text = static_cast<const char*>(
      ML_GetProperty(nullptr, list, nullptr, TYP_TEXT, {ML_PROP_CAPTION_ML, ML_PROP_CAPTION}));
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "Plain");
  EXPECT_EQ(ML_GetProperty(nullptr, list, nullptr, TYP_TEXT, {ML_PROP_CAPTION_ID}), nullptr);
}

TEST_F(MlTest, WrittenFormRoundTrips) {
  // Entries are written by ascending language id, so 0x0407 comes before 0x0409 whatever the order
  // of setting. A text is quoted when it holds a semicolon or an equals sign, or starts with a
  // blank or a quote, and quotes inside it are then doubled. A quote further in, as in the ITA
  // text, needs no quoting.
  struct Case {
    std::vector<std::pair<LanguageId, const char*>> entries;
    const char* written;
  } cases[] = {
      {{{0x0409, "Name"}, {0x0407, "Artikel"}}, "DEU=Artikel;ENU=Name"},
      {{{0x0409, "a;b"}, {0x040C, "x=y"}}, "ENU=\"a;b\";FRA=\"x=y\""},
      {{{0x0407, " lead"}, {0x0410, "say \"hi\""}}, "DEU=\" lead\";ITA=say \"hi\""},
      {{{0x0413, "\"q\""}}, "NLD=\"\"\"q\"\"\""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    MlValue v{};
    for (const auto& e : c.entries)
      ML_SetEntry(v.bytes, sizeof v.bytes, TYP_ML_TEXT, e.first, e.second);
    EXPECT_EQ(format(v.bytes, TYP_ML_TEXT), c.written);
    u8 back[1024];
    ASSERT_EQ(TYP_Evaluate(back, sizeof back, TYP_ML_TEXT, c.written, 0, nullptr, nullptr), 0u)
        << c.written;
    // The sizes must agree before the bytes are compared, as the comparison runs over the size of
    // the value read back.
    ASSERT_EQ(TAG_Size(back), TAG_Size(v.bytes)) << c.written;
    EXPECT_EQ(std::memcmp(back, v.bytes, TAG_Size(back)), 0) << c.written;
  }
  u8 two[1024];
  // Reading accepts the languages in any order; the entries are then fetched by id.
  ASSERT_EQ(TYP_Evaluate(two, sizeof two, TYP_ML_TEXT, "ENU=Item;DEU=Artikel", 0, nullptr, nullptr),
            0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(TAG_Data(two, 0x0409)), "Item");
  EXPECT_STREQ(reinterpret_cast<const char*>(TAG_Data(two, 0x0407)), "Artikel");
  EXPECT_EQ(raisedBy([&] {
              TYP_Evaluate(two, sizeof two, TYP_ML_TEXT, "XYZ=Item", 0, nullptr, nullptr);
            }),
            TYP_ERR_EVAL_RANGE_NAMES);
}

TEST_F(MlTest, LanguageIds) {
  struct Out {
    LanguageId language;
    const u8* format;
    const char* text;
  } outs[] = {
      {0x0407, nullptr, "DEU"}, {0x0999, nullptr, "2457"},  // not listed: the number
  };
  for (const Out& o : outs) EXPECT_EQ(format(&o.language, TYP_LANGUAGE), o.text);
  const u8 fields[] = {4, 0, ' ', 5, 0, 0};
  const u8 numeric[] = {21, 3, 0, 0};
  char out[100];
  // Holds 0x0807, the Swiss sublanguage, which is 2055 in decimal.
  LanguageId german = 0x0807;
  u32 r = TYP_Format(out, sizeof out, &german, TYP_LANGUAGE, fields, nullptr);
  EXPECT_EQ(std::string(out, r & 0xFFFF), "2055 German (Switzerland)");
  // Reuses the buffer of the longer text before it; the returned length alone decides what is
  // compared.
  r = TYP_Format(out, sizeof out, &german, TYP_LANGUAGE, numeric, nullptr);
  EXPECT_EQ(std::string(out, r & 0xFFFF), "2055");

  // A language can be read from its abbreviation in either case, its decimal number (1031 is
  // 0x0407) or its full name. A number must also be in the language list, and 70000 does not even
  // fit the two bytes of an id.
  struct In {
    const char* text;
    ErrorCode code;
    LanguageId language;
  } ins[] = {
      {"DES", 0, 0x0807},
      {"des", 0, 0x0807},
      {"1031", 0, 0x0407},
      {"French (France)", 0, 0x040C},
      {"XYZ", TYP_ERR_EVAL_RANGE_NAMES, 0},   // not a listed abbreviation
      {"2048", TYP_ERR_EVAL_RANGE_NAMES, 0},  // not in the list
      {"70000", TYP_ERR_EVAL_RANGE_NAMES, 0},
  };
  for (const In& i : ins) {
    LanguageId language = 0;
    ErrorCode code = raisedBy([&] {
      TYP_Evaluate(&language, sizeof language, TYP_LANGUAGE, i.text, 0, nullptr, nullptr);
    });
    EXPECT_EQ(code, i.code) << i.text;
    // After an error the language is not looked at, so the 0 in those rows is only a filler.
    if (i.code == 0) {
      EXPECT_EQ(language, i.language) << i.text;
    }
  }
}

TEST_F(MlTest, ClassMethods) {
  MlValue v{{0x0409, "Name"}};
  // A language id has a fixed size and needs no value, while a multilanguage text is measured from
  // its own bytes, so a null value gives -1.
  EXPECT_EQ(TYP_ValueSize(TYP_LANGUAGE, nullptr), 2);
  EXPECT_EQ(TYP_ValueSize(TYP_ML_TEXT, v.bytes), static_cast<i32>(TAG_Size(v.bytes)));
  EXPECT_EQ(TYP_ValueSize(TYP_ML_TEXT, nullptr), -1);
  EXPECT_EQ(TYP_MaxSize(TYP_ML_VALUE), 32000);
  EXPECT_EQ(TYP_BaseType(TYP_TAGGEDLIST), TYP_TAGLIST);
  TypeCode element = 0;
  // The element number of a multilanguage text is the language id itself, and the element comes
  // back as plain text.
  EXPECT_STREQ(static_cast<const char*>(TYP_GetElement(TYP_ML_TEXT, v.bytes, 0x0409, &element)),
               "Name");
  EXPECT_EQ(element, TYP_TEXT);
  // Class 7 has a name method, so an undefined subtype is reported as such, unlike in the
  // keyed-file class, where the missing method is what gets raised.
  EXPECT_EQ(raisedBy([] {
              char name[40];
              TYP_TypeName(name, sizeof name, 0x0704);
            }),
            TYP_ERR_BAD_SUBTYPE);
}

}  // namespace
