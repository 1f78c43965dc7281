// Tests of Decimal text: reading numbers as users type them, DecimalPlaces
// texts, the fields and standard formats of the number format, the places of
// a format text, and the methods of type class 50.
#include <string>

#include "dec_test_util.h"
#include "types/dec_text.h"
#include "rt/taglist.h"
#include "types/typ_format.h"

using namespace rt;
using dectest::D;
using dectest::Raised;
using dectest::S;
using dectest::Same;

namespace {

// Fixture for the parts of Decimal text that need the runtime, such as raised errors and calls
// that find class 50 through a type code.
class DecTextTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    rttest::RuntimeTest::SetUp();
    // Without this registration, calls such as TYP_Compare or TYP_RootType, which are given only a
    // type code, would not reach the Decimal methods.
    TYP_RegisterClass(&DEC_TypeDispatcher, DEC_TYPE_CLASS);
    // Builds the sign texts, which one of the tests reads back directly.
    DEC_InitFormat();
  }
};

// DEC_ReadText returns its code instead of raising it, so this test does not use the fixture.
TEST(DecText, ReadNumbers) {
  // This is 10^-71 in 2 + 70 + 1 = 73 characters, and the table keeps a pointer into it.
  static const std::string tiny = "0," + std::string(70, '0') + "1";
  // Value and position are checked for failed texts too, because the reader stores what it has
  // read so far. "12a" returns the invalid code, stores 12 and reports position 2, the index of
  // the "a". Thousands separators are skipped wherever they stand, and blanks around the number
  // are accepted.
  struct Case {
    const char* text;
    ErrorCode code;
    const char* value;  // null: not written
    u32 position;
  } cases[] = {
      {"1.234.567,5", 0, "1.2345675e+6", 11},
      {"- 5", TYP_ERR_EVAL_MINUS, "0", 1},
      {"-x", TYP_ERR_EVAL_MINUS, "0", 1},
      {" 12 ", 0, "1.2e+1", 4},
      {"12a", TYP_ERR_EVAL_INVALID, "1.2e+1", 2},
      {"12 a", TYP_ERR_EVAL_INVALID, "1.2e+1", 2},
      {"", TYP_ERR_EVAL_EMPTY, "0", 0},
      {"   ", TYP_ERR_EVAL_EMPTY, "0", 3},
      {"-", 0, "0", 1},
      {"-0", 0, "0", 2},
      {"007", 0, "7e+0", 3},
      {"0,05", 0, "5e-2", 4},
      {",5", 0, "5e-1", 2},
      {"1,2,3", 0, "1.23e+0", 5},  // a second decimal separator changes nothing
      {"-1.000,25", 0, "-1.00025e+3", 9},
      {"0,1234567890123456789", 0, "1.23456789012345678e-1", 21},  // cut, not rounded
      {"999999999999999,99", 0, "9.9999999999999999e+14", 18},
      {"-999999999999999,99", 0, "-9.9999999999999999e+14", 19},
      {"999999999999999,995", TYP_ERR_EVAL_RANGE, "9.99999999999999995e+14", 19},
      {"1000000000000000", TYP_ERR_EVAL_RANGE, "1e+15", 16},
      // 22 digits: 18 kept, the exponent of 22 integer digits.
      {"1234567890123456789012", TYP_ERR_EVAL_RANGE, "1.23456789012345678e+21", 22},
      // Below the range: zero, a valid record.
      {tiny.c_str(), 0, "0", 73},
  };
  for (const Case& c : cases) {
    // Starting from one shows that an empty text or a lone minus really stores zero.
    Decimal v = DEC_One;
    u32 pos = 99;
    const std::string text = c.text;
    // The decimal separator is passed before the thousands separator, and the length is explicit.
    EXPECT_EQ(DEC_ReadText(&v, text.data(), static_cast<u32>(text.size()), ',', '.', &pos), c.code)
        << text;
    EXPECT_EQ(pos, c.position) << text;
    EXPECT_TRUE(Same(v, D(c.value))) << text << ": " << S(v);
    EXPECT_EQ(DEC_Validate(&v), 0u) << text;
  }
  // Beyond the Decimal range: nothing written.
  const std::string huge(130, '9');
  Decimal v = DEC_One;
  u32 pos = 0;
  EXPECT_EQ(DEC_ReadText(&v, huge.data(), static_cast<u32>(huge.size()), ',', '.', &pos),
            TYP_ERR_EVAL_RANGE);
  EXPECT_TRUE(Same(v, DEC_One));
}

// A single number sets both places, so "2" gives 2 and 2. A colon with nothing after it leaves the
// maximum open, which is stored as 255. Without a colon, reading stops at the first other
// character, so "2x" succeeds at position 1, while "2:5x" is refused.
TEST(DecText, ReadPlaces) {
  struct Case {
    const char* text;
    ErrorCode code;
    u16 minimum, maximum;
    u32 position;
  } cases[] = {
      {"2", 0, 2, 2, 1},
      {"2:", 0, 2, 255, 2},
      {" 2 : 5", 0, 2, 5, 6},
      {"0:5", 0, 0, 5, 3},
      {"2:2 ", 0, 2, 2, 4},
      {"0:300", TYP_ERR_EVAL_RANGE, 0, 255, 5},
      {"300", TYP_ERR_EVAL_RANGE, 0, 255, 3},
      {"2:5x", TYP_ERR_EVAL_INVALID, 2, 5, 3},
      {"2:x", TYP_ERR_EVAL_INVALID, 2, 255, 2},
      {"2x", 0, 2, 2, 1},
      {"", 0, 0, 0, 0},
      {"-", TYP_ERR_EVAL_MINUS, 0, 0, 1},
      {"-1", TYP_ERR_EVAL_RANGE, 0, 0, 2},
  };
  for (const Case& c : cases) {
    // No case expects 77, so a member that was not written is noticed.
    DecimalPlaces p{77, 77};
    u32 pos = 99;
    const std::string text = c.text;
    EXPECT_EQ(DEC_ReadPlaces(&p, text.data(), static_cast<u32>(text.size()), &pos), c.code) << text;
    EXPECT_EQ(pos, c.position) << text;
    // The places are compared only for texts that were read without an error.
    if (c.code == 0) {
      EXPECT_EQ(p.minimum, c.minimum) << text;
      EXPECT_EQ(p.maximum, c.maximum) << text;
    }
  }
}

// Runs one standard format over the fields the way the format engine places
// them: natural width, or the given width right-aligned with blank fill; a
// first-character modifier (26) after a field replaces its first character.
std::string runFormat(const u8* format, const DecFormatParts& parts, char dsep, char tsep) {
  std::string out;
  for (const u8* p = format; *p;) {
    const u8 code = *p++;
    // Code 2 and the byte after it produce no text here.
    if (code == 2) {
      p++;
      continue;
    }
    // Codes 3 to 14 are fields. Everything else is copied to the output as a literal character.
    if (code < 3 || code > 14) {
      out += static_cast<char>(code);
      continue;
    }
    // Each field code is followed by its width, where 0 means the natural width.
    const u8 width = *p++;
    char first = dsep;
    // The modifier takes two bytes, the code and the new character. This is how standard format 2
    // writes a decimal point although the separator passed in is a comma.
    if (*p == 26) {
      first = static_cast<char>(p[1]);
      p += 2;
    }
    char buf[128];
    i32 n = DEC_FieldText(buf, sizeof buf, &parts, code, first, tsep);
    // A negative length means that the value has no such field. The text returned then matches
    // none of the expected results.
    if (n < 0) return "<bad field>";
    std::string t(buf, static_cast<size_t>(n));
    // Only short texts are filled up, and a text longer than the width is kept whole.
    if (width && t.size() < width) t.insert(0, width - t.size(), ' ');
    out += t;
  }
  return out;
}

TEST_F(DecTextTest, NumberFormatFieldsAndStandardFormats) {
  // Places are minimum and maximum, and a maximum of 255 sets no limit. Format 0 groups the
  // thousands, format 1 does not, and format 2 always uses a decimal point. Formats 3 and 4 put
  // the sign last, with and without grouping, and format 3 writes a blank for a positive value.
  struct Case {
    const char* value;
    DecimalPlaces places;
    u32 standard;
    const char* text;
  } cases[] = {
      {"1.2345e+3", {2, 255}, 0, "1.234,50"},
      {"1.2345e+3", {2, 255}, 1, "1234,50"},
      {"1.2345e+3", {2, 255}, 2, "1234.50"},
      {"1.2345e+3", {0, 255}, 0, "1.234,5"},
      {"1.2345e+3", {0, 0}, 0, "1.235"},  // rounded half away from zero
      {"-5e-2", {0, 255}, 0, "-0,05"},
      {"0", {0, 255}, 0, "0"},
      {"0", {2, 2}, 0, "0,00"},
      {"-5e+0", {0, 255}, 3, "5-"},
      {"5e+0", {0, 255}, 3, "5 "},
      {"-1.23456789e+8", {0, 255}, 4, "123456789-"},
      {"-1.23456789e+8", {0, 255}, 3, "123.456.789-"},
      {"1e+20", {0, 255}, 0, "100.000.000.000.000.000.000"},
      {"1.5e-1", {1, 1}, 1, "0,2"},
      {"1.2e+0", {3, 1}, 1, "1,200"},  // the maximum is raised to the minimum
      {"-4e-3", {2, 2}, 0, "0,00"},    // rounds to zero: no sign
  };
  for (const Case& c : cases) {
    DecFormatParts parts;
    Decimal v = D(c.value);
    // Rounding happens here, before any field is read. That is why -0.004 with two places has lost
    // its sign by the time the sign field is asked for.
    DEC_PrepareFormat(&parts, &v, c.places);
    EXPECT_EQ(runFormat(DEC_StandardFormats[c.standard], parts, ',', '.'), c.text)
        << c.value << " format " << c.standard;
  }
  DecFormatParts parts;
  DEC_PrepareFormat(&parts, &DEC_One, {0, 255});
  char buf[8];
  // A Decimal has no field 7, and this is reported by -1 rather than by a raised error.
  EXPECT_EQ(DEC_FieldText(buf, sizeof buf, &parts, 7, ',', '.'), -1);
  // A field longer than the buffer is cut.
  Decimal big = D("1.23456789e+8");
  DEC_PrepareFormat(&parts, &big, {0, 255});
  // The buffer holds 8 bytes, so 7 of the 9 digits fit in front of the terminator, and the
  // returned length is that of the shortened text.
  EXPECT_EQ(DEC_FieldText(buf, sizeof buf, &parts, DEC_FIELD_INTEGER, ',', '.'), 7);
  EXPECT_STREQ(buf, "1234567");

  // The sign texts built at start: "-", nothing, nothing.
  const void* signs = DEC_SignTexts();
  EXPECT_STREQ(reinterpret_cast<const char*>(TAG_Data(signs, 1)), "-");
  EXPECT_STREQ(reinterpret_cast<const char*>(TAG_Data(signs, 2)), "");
  EXPECT_STREQ(reinterpret_cast<const char*>(TAG_Data(signs, 3)), "");
}

TEST_F(DecTextTest, PlacesOfFormatAndLanguageSettings) {
  // Code 30 is followed by the minimum and the maximum, two bytes each with the low byte first, so
  // 2, 0, 5, 0 means 2 to 5.
  const u8 withPrecision[] = {24, 30, 2, 0, 5, 0, 3, 0, 0};
  // Here the same precision comes after field 3, where it no longer counts.
  const u8 afterField[] = {3, 0, 30, 2, 0, 5, 0, 0};
  DecimalPlaces p{9, 9};
  // The result is 1 when the places come from the format itself, and 0 when they come from the
  // language text, as in the calls below.
  EXPECT_EQ(DEC_PlacesOfFormat(withPrecision, &p), 1u);
  EXPECT_EQ(p.minimum, 2);
  EXPECT_EQ(p.maximum, 5);

  // The lookup is a plain function pointer and cannot capture, so it reads the text from this
  // static variable.
  static const char* placesText = nullptr;
  TypTextFn saved = TYP_TextLookup;
  TYP_TextLookup = [](char* buffer, u32 size, u32 id) -> u32 {
    if (id != DEC_TEXT_PLACES || !placesText) return TYP_BuiltinText(buffer, size, id);
    std::snprintf(buffer, size, "%s", placesText);
    return static_cast<u32>(std::strlen(buffer));
  };
  placesText = "2:2";
  EXPECT_EQ(DEC_PlacesOfFormat(afterField, &p), 0u);
  EXPECT_EQ(p.minimum, 2);
  EXPECT_EQ(p.maximum, 2);
  // A null format has no precision of its own and also takes the language text.
  EXPECT_EQ(DEC_PlacesOfFormat(nullptr, &p), 0u);
  EXPECT_EQ(p.maximum, 2);
  placesText = "0:x";  // unreadable: 0:0
  // Reading "0:x" on its own would leave an open maximum behind. The settings do not use such a
  // partial result and fall back to no decimals at all.
  DecimalPlaces s = DEC_GetFormatSettings();
  EXPECT_EQ(s.minimum, 0);
  EXPECT_EQ(s.maximum, 0);
  placesText = nullptr;
  TYP_TextLookup = saved;
}

// Calls the methods both directly through the dispatcher and through the TYP functions, which find
// the dispatcher by the class in the type code.
TEST_F(DecTextTest, TypeClassMethods) {
  const TypeDispatcher& d = DEC_TypeDispatcher;
  // A Decimal takes 12 bytes, and DecimalPlaces are two 16-bit numbers.
  EXPECT_EQ(d.size(TYP_DECIMAL, nullptr), 12);
  EXPECT_EQ(d.size(TYP_DECIMALPLACES, nullptr), 4);
  EXPECT_EQ(d.base(TYP_DECIMAL), TYP_DECIMAL);
  EXPECT_EQ(d.base(TYP_DECIMALPLACES), TYP_DECIMALPLACES);
  // The option types carry values of other types: the places option is based on DecimalPlaces, and
  // the separators are based on Text.
  EXPECT_EQ(d.base(DEC_TYPE_PLACES_OPTION), TYP_DECIMALPLACES);
  EXPECT_EQ(d.base(DEC_TYPE_SEPARATORS), TYP_TEXT);
  EXPECT_EQ(TYP_RootType(DEC_TYPE_PLACES_OPTION), TYP_DECIMALPLACES);
  EXPECT_EQ(TYP_ValueSize(DEC_TYPE_PLACES_OPTION, nullptr), 4);
  char name[32];
  TYP_TypeName(name, sizeof name, TYP_DECIMAL);
  EXPECT_STREQ(name, "Decimal");
  Decimal a = D("-1e+0"), b = D("5e-1");
  EXPECT_EQ(TYP_Compare(TYP_DECIMAL, &a, &b), -1);
  EXPECT_EQ(TYP_Compare(TYP_DECIMAL, &b, &a), 1);
  // This call has no result to compare. The test only needs it to return without raising.
  d.walk(&a, TYP_DECIMAL, 0);

  // Methods the subtype does not have: wrong type.
  EXPECT_EQ(Raised([&] { d.compare(TYP_DECIMALPLACES, &a, &b); }), TYP_ERR_BAD_SUBTYPE);
  // 0x3201 belongs to class 50, which is hex 32, but the class has no such subtype.
  EXPECT_EQ(Raised([&] { d.size(0x3201, nullptr); }), TYP_ERR_BAD_SUBTYPE);
  EXPECT_EQ(Raised([&] { d.walk(&a, DEC_TYPE_SEPARATORS, 0); }), TYP_ERR_BAD_SUBTYPE);
  EXPECT_EQ(Raised([&] { d.name(name, sizeof name, DEC_TYPE_SEPARATORS); }), TYP_ERR_BAD_SUBTYPE);
}

TEST_F(DecTextTest, EvaluateMethodStoresOnlyWhatTheCatchListAllows) {
  const TypeDispatcher& d = DEC_TypeDispatcher;
  // The decimal separator comes first and the thousands separator second. The parameter list holds
  // the address of this text, so it must stay alive during the calls.
  const char seps[] = ",.";
  const TypParam params[] = {TypArg(DEC_TYPE_SEPARATORS, seps), TypEnd()};
  // A catch list is a count followed by the codes that are returned to the caller instead of being
  // raised.
  CatchList none{0, {}};
  CatchList invalid{1, {TYP_ERR_EVAL_INVALID}};

  Decimal v = DEC_One;
  u32 pos = 0;
  EXPECT_EQ(
      d.evaluate(&v, sizeof v, TYP_DECIMAL, TYP_DECIMAL, "1.234.567,5", 11, &pos, &none, params),
      0u);
  EXPECT_EQ(S(v), "1.2345675e+6");
  EXPECT_EQ(pos, 11u);

  // A caught code stores the number read so far.
  v = DEC_One;
  // The invalid code is in the catch list, so it comes back as the result and the 12 read before
  // the "a" is stored.
  EXPECT_EQ(d.evaluate(&v, sizeof v, TYP_DECIMAL, TYP_DECIMAL, "12a", 3, &pos, &invalid, params),
            TYP_ERR_EVAL_INVALID);
  EXPECT_EQ(S(v), "1.2e+1");
  EXPECT_EQ(pos, 2u);

  // Codes not caught are raised, and nothing is stored.
  v = DEC_One;
  EXPECT_EQ(Raised([&] {
              d.evaluate(&v, sizeof v, TYP_DECIMAL, TYP_DECIMAL, "12a", 3, &pos, &none, params);
            }),
            TYP_ERR_EVAL_INVALID);
  // 17 integer digits exceed the 15 that are accepted. The list catches only the invalid code, so
  // the range error is raised.
  EXPECT_EQ(Raised([&] {
              d.evaluate(&v, sizeof v, TYP_DECIMAL, TYP_DECIMAL, "16161616161616161", 17, &pos,
                         &invalid, params);
            }),
            TYP_ERR_EVAL_RANGE);
  EXPECT_EQ(Raised([&] {
              d.evaluate(&v, sizeof v, TYP_DECIMAL, TYP_DECIMAL, "- 5", 3, &pos, &invalid, params);
            }),
            TYP_ERR_EVAL_MINUS);
  // One check covers the three raised errors above, since v was set to one before the first of
  // them.
  EXPECT_TRUE(Same(v, DEC_One));

  // DecimalPlaces, also through the option type.
  DecimalPlaces p{9, 9};
  // The places are read without any parameters, because their text contains no separators.
  EXPECT_EQ(d.evaluate(&p, sizeof p, DEC_TYPE_PLACES_OPTION, DEC_TYPE_PLACES_OPTION, "2:", 2, &pos,
                       &none, nullptr),
            0u);
  EXPECT_EQ(p.minimum, 2);
  EXPECT_EQ(p.maximum, 255);
  EXPECT_EQ(Raised([&] {
              d.evaluate(&p, sizeof p, TYP_DECIMALPLACES, TYP_DECIMALPLACES, "0:300", 5, &pos,
                         &none, nullptr);
            }),
            TYP_ERR_EVAL_RANGE);
  EXPECT_EQ(p.maximum, 255);
}

// ---- formatting through the format engine ---------------------------------------------

// A started runtime with the built-in classes and their format methods, class
// 50 and the separators ",." of the start.
class DecFormatTest : public rttest::RuntimeTest {
 protected:
  // The formatting tests go through the general engine, so the built-in classes and their format
  // methods are needed in addition to class 50. The separators are loaded as well, because the
  // expected texts are written with a decimal comma.
  void SetUp() override {
    rttest::RuntimeTest::SetUp();
    TYP_InstallFormatMethods();
    TYP_RegisterBuiltins();
    TYP_RegisterClass(&DEC_TypeDispatcher, DEC_TYPE_CLASS);
    DEC_InitFormat();
    TYP_LoadSeparators();
  }
  // One test changes the separators, which are shared by the whole runtime. They are put back
  // before the base class takes the runtime down.
  void TearDown() override {
    TYP_SetSeparators(",", ".");
    rttest::RuntimeTest::TearDown();
  }
};

// A Decimal formatted through TYP_Format; places null: no 0x3210 option.
std::string formatted(const Decimal& v, const u8* format, const DecimalPlaces* places,
                      u32 outSize = 64, u32* alignment = nullptr) {
  // outSize must not exceed this buffer, since it is passed on as the size of the output.
  char out[300];
  const TypParam params[] = {TypArg(DEC_TYPE_PLACES_OPTION, places), TypEnd()};
  // The result packs two values: the length in the low 16 bits and the alignment in the high 16
  // bits.
  const u32 r = TYP_Format(out, outSize, &v, TYP_DECIMAL, format, places ? params : nullptr);
  if (alignment) *alignment = r >> 16;
  // The length must agree with the terminator, so callers may use either of them.
  EXPECT_EQ(std::strlen(out), r & 0xFFFF);
  return std::string(out, r & 0xFFFF);
}

// Format texts are byte strings that end with 0. Code 1 calls the standard format whose number
// follows it.
const u8 kCallStd1[] = {1, 1, 0};
const u8 kCallStd2[] = {1, 2, 0};
const u8 kCallStd3[] = {1, 3, 0};
const u8 kCallStd4[] = {1, 4, 0};

TEST_F(DecFormatTest, StandardFormatsAndFormatTexts) {
  const DecimalPlaces two{2, 255}, exactly2{2, 2}, upTo2{0, 2}, upTo3{0, 3}, none{0, 0}, four{4, 4};
  // Precision 2:2 before the first field; field widths; modifiers; literals.
  const u8 precision2[] = {30, 2, 0, 2, 0, 3, 0, 6, 0, 5, 0, 0};
  // For -12.5 this gives "-" at its natural width, "12" right-aligned in 8 characters, and ",5"
  // filled up with a zero to 3 characters.
  const u8 widths[] = {3, 0, 4, 8, 5, 3, 0};
  // A number that does not fit its field is replaced by asterisks, because cutting digits would
  // show a wrong value. 12345 in width 2 becomes "**".
  const u8 integerWidth2[] = {4, 2, 0};
  const u8 decimalsWidth2[] = {5, 2, 0};
  // Code 25 after the field replaces the thousands separator, here with a blank.
  const u8 blankThousands[] = {6, 0, 25, ' ', 0};
  const u8 currency[] = {3, 0, 6, 0, 5, 0, ' ', 'E', 'U', 'R', 0};
  // A field that the value lacks makes the whole text empty instead of raising an error.
  const u8 lacksField[] = {3, 0, 7, 0, 0};
  const u8 signLast[] = {4, 0, 5, 0, 3, 2, 0};
  struct Case {
    const char* value;
    const u8* format;  // null: standard format 0
    const DecimalPlaces* places;
    const char* text;
  } cases[] = {
      {"1.2345e+3", nullptr, &two, "1.234,50"},
      {"1.2345e+3", kCallStd1, &two, "1234,50"},
      {"1.2345e+3", kCallStd2, &two, "1234.50"},
      {"1.2345e+3", nullptr, nullptr, "1.234,5"},
      {"-5e-2", nullptr, nullptr, "-0,05"},
      {"0", nullptr, nullptr, "0"},
      {"7e+0", nullptr, &exactly2, "7,00"},  // an integral value with minimum 2
      {"1.2345e+0", nullptr, &upTo2, "1,23"},
      {"-1.2355e+0", nullptr, &upTo3, "-1,236"},  // half away from zero
      {"2.5e+0", nullptr, &none, "3"},
      {"-2.5e+0", nullptr, &none, "-3"},
      {"9.99995e+2", nullptr, &upTo2, "1.000"},  // rounds up a digit; zeros dropped
      {"9.99995e+2", nullptr, &exactly2, "1.000,00"},
      {"-4e-3", nullptr, &exactly2, "0,00"},  // rounds to zero: no sign
      {"1.234567891e+6", kCallStd1, nullptr, "1234567,891"},
      {"-1.2345e+3", kCallStd3, nullptr, "1.234,5-"},
      {"5e+0", kCallStd3, nullptr, "5 "},
      {"-1.2e+1", kCallStd4, nullptr, "12-"},
      {"9.9999999999999999e+14", nullptr, nullptr, "999.999.999.999.999,99"},
      {"-9.9999999999999999e+14", kCallStd1, nullptr, "-999999999999999,99"},
      {"1.005e+0", precision2, &four, "1,01"},  // the format's precision wins
      {"-1.25e+1", widths, nullptr, "-      12,50"},
      {"1.2345e+4", integerWidth2, nullptr, "**"},
      {"1.25e-1", decimalsWidth2, nullptr, "**"},
      {"1.234567e+6", blankThousands, nullptr, "1 234 567"},
      {"-1.2345e+3", currency, &exactly2, "-1.234,50 EUR"},
      {"1e+0", lacksField, nullptr, ""},
      {"-3e+0", signLast, nullptr, "3 -"},  // the sign right-aligned in width 2
  };
  for (const Case& c : cases) {
    u32 alignment = 0;
    EXPECT_EQ(formatted(D(c.value), c.format, c.places, 64, &alignment), c.text) << c.value;
    // The alignment belongs to the type and not to the text, so it is the same for each case, even
    // when the text is empty.
    EXPECT_EQ(alignment, TYP_ALIGN_RIGHT) << c.value;
  }
}

TEST_F(DecFormatTest, FollowsTheRuntimeSeparators) {
  const DecimalPlaces two{2, 255};
  const Decimal v = D("-1.2345e+3");
  // The rest of the test makes sense only if the new separators were accepted, so a refusal ends
  // it here.
  ASSERT_EQ(TYP_SetSeparators(".", ","), 1u);
  char d = 0, t = 0;
  DEC_CurrentSeparators(&d, &t);
  EXPECT_EQ(d, '.');
  EXPECT_EQ(t, ',');
  EXPECT_EQ(formatted(v, nullptr, &two), "-1,234.50");
  // Standard format 2 has its own decimal point, so the new separators do not change it.
  EXPECT_EQ(formatted(v, kCallStd2, &two), "-1234.50");
  Decimal back = DEC_One;
  // The length 0 lets the text be read up to its terminator. With no parameters given, the reader
  // uses the separators of the runtime, the same ones the formatting used.
  EXPECT_EQ(TYP_Evaluate(&back, sizeof back, TYP_DECIMAL, "-1,234.50", 0, nullptr, nullptr), 0u);
  EXPECT_TRUE(Same(back, v)) << S(back);
}

TEST_F(DecFormatTest, TooSmallOutputAndMissingStandardFormat) {
  const DecimalPlaces two{2, 255};
  const Decimal v = D("1.2345e+3");
  // "1.234,50" is 8 characters: it needs 9 bytes with the terminator.
  EXPECT_EQ(formatted(v, nullptr, &two, 9), "1.234,50");
  // One byte less leaves no room for the terminator, and the call raises instead of returning a
  // shortened text.
  EXPECT_EQ(Raised([&] { formatted(v, nullptr, &two, 8); }), TYP_ERR_FMT_OVERFLOW);
  EXPECT_EQ(Raised([&] { formatted(v, nullptr, &two, 1); }), TYP_ERR_FMT_OVERFLOW);
  // The standard formats of a Decimal are numbered 0 to 4, so 5 is the first number that does not
  // exist.
  const u8 callStd5[] = {1, 5, 0};
  EXPECT_EQ(Raised([&] { formatted(v, callStd5, nullptr); }), TYP_ERR_FMT_NO_STANDARD);
}

TEST_F(DecFormatTest, FormattedTextEvaluatesBackToTheValue) {
  // The values stay within what the reader accepts: 9.9999999999999999e+14 is the largest
  // magnitude, and no value has more than 18 digits. 1e-60 is written out in full as "0,", 59
  // zeros and a 1.
  const char* values[] = {"0",
                          "1e+0",
                          "-5e-2",
                          "1.2345e+3",
                          "-1.234567891e+6",
                          "1.23456789012345678e-1",
                          "9.9999999999999999e+14",
                          "-9.9999999999999999e+14",
                          "1e-60"};
  // Both formats keep all decimals and use the current separators, so the text loses nothing, with
  // or without grouping.
  const u8* formats[] = {nullptr, kCallStd1};
  for (const char* value : values) {
    for (const u8* format : formats) {
      const Decimal v = D(value);
      const std::string text = formatted(v, format, nullptr, 200);
      Decimal back = DEC_One;
      u32 pos = 0;
      EXPECT_EQ(TYP_Evaluate(&back, sizeof back, TYP_DECIMAL, text.c_str(), 0, &pos, nullptr), 0u)
          << text;
      // The position must be the end of the text. A reader that stopped early could otherwise go
      // unnoticed.
      EXPECT_EQ(pos, text.size()) << text;
      EXPECT_TRUE(Same(back, v)) << value << " as " << text << " gives " << S(back);
    }
  }
}

// Places are written as minimum, colon and maximum. The open maximum 255 is left out, so {2, 255}
// becomes "2:", which the reader turns back into 255.
TEST_F(DecFormatTest, PlacesSeparatorsAndWrongTypes) {
  struct Case {
    DecimalPlaces value;
    TypeCode type;
    const u8* format;
    const char* text;
  } cases[] = {
      {{2, 2}, TYP_DECIMALPLACES, nullptr, "2:2"},
      {{2, 255}, TYP_DECIMALPLACES, nullptr, "2:"},
      {{0, 5}, DEC_TYPE_PLACES_OPTION, kCallStd2, "0:5"},
  };
  for (const Case& c : cases) {
    char out[32];
    const u32 r = TYP_Format(out, sizeof out, &c.value, c.type, c.format, nullptr);
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(r & 0xFFFF, std::strlen(c.text));
    // The text reads back as the same places.
    DecimalPlaces back{9, 9};
    EXPECT_EQ(TYP_Evaluate(&back, sizeof back, c.type, out, 0, nullptr, nullptr), 0u) << out;
    EXPECT_EQ(back.minimum, c.value.minimum) << out;
    EXPECT_EQ(back.maximum, c.value.maximum) << out;
  }
  const DecimalPlaces p{3, 4};
  // For places, field 3 is the minimum and field 4 is the maximum. Each is right-aligned in 3
  // characters, and the colon between them is a literal.
  const u8 widths[] = {3, 3, ':', 4, 3, 0};
  char out[32];
  TYP_Format(out, sizeof out, &p, TYP_DECIMALPLACES, widths, nullptr);
  EXPECT_STREQ(out, "  3:  4");
  // A standard format number is looked up per type: 3 exists for a Decimal but not for places.
  EXPECT_EQ(Raised([&] { TYP_Format(out, sizeof out, &p, TYP_DECIMALPLACES, kCallStd3, nullptr); }),
            TYP_ERR_FMT_NO_STANDARD);

  // The separators option formats as a Text.
  const char seps[] = ",.";
  // Called through the dispatcher directly. The low 16 bits of the result hold the length, here
  // the two separator characters.
  EXPECT_EQ(DEC_TypeDispatcher.format(out, sizeof out, seps, DEC_TYPE_SEPARATORS,
                                      DEC_TYPE_SEPARATORS, nullptr, nullptr) &
                0xFFFF,
            2u);
  EXPECT_STREQ(out, ",.");
  EXPECT_EQ(Raised([&] {
              DEC_TypeDispatcher.format(out, sizeof out, &p, 0x3201, 0x3201, nullptr, nullptr);
            }),
            TYP_ERR_BAD_SUBTYPE);
}

}  // namespace
