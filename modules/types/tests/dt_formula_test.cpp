// Tests of date formulas: compiled forms, application over a table of
// formulas and dates, writing back, the error table with positions, the
// formula catch list, language names and the evaluate methods.
#include <cstring>
#include <string>

#include "rt/tests/rt_fixture.h"
#include "types/dt_formula.h"

using namespace rt;
using rttest::lastError;
using rttest::raisedBy;
using rttest::region;
using rttest::shownMessages;

namespace {

// Leaves the regional slot without language names before and after each test. With a null
// formulaNames, texts without brackets are read with the built-in names. A test may point the
// field at a buffer on its own stack, so TearDown has to clear the pointer before another test can
// read through it.
class FormulaTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    DT_CurrentRegional()->formulaNames = nullptr;
  }
  void TearDown() override {
    DT_CurrentRegional()->formulaNames = nullptr;
    RuntimeTest::TearDown();
  }
};

// Marks the case of the undefined date in the error table.
constexpr ErrorCode kNoDate = 1;

DateValue D(i32 y, i32 m, i32 d, u32 closing = 0) { return DT_MakeDate(y, m, d, closing); }

// Compiles a text and returns the bytes up to the first zero. The buffer starts as 0xAA, so a byte
// the parser fails to write shows up in the result instead of passing as a terminator.
std::string Compiled(const char* text) {
  DateFormula f;
  std::memset(&f, 0xAA, sizeof f);
  EXPECT_EQ(DT_ParseFormula(nullptr, text, nullptr, &f), 0u) << text;
  return std::string(reinterpret_cast<const char*>(f.bytes));
}

TEST_F(FormulaTest, CompiledFormsAndWritingBack) {
  // The compiled form keeps digits and signs as characters and turns each unit name into one
  // control byte, so "<-1Y+CQ>" becomes '-', '1', 07, '+', 01, 06. Some literals are split in two
  // because a digit written straight after a hex escape would be taken into it.
  struct Case {
    const char* text;
    const char* compiled;
    const char* written;
  } cases[] = {
      {"<1M>", "1\x05", "<1M>"},
      {"<CM>", "\x01\x05", "<CM>"},
      {"<-1Y+CQ>", "-1\x07+\x01\x06", "<-1Y+CQ>"},
      {"< 2W + WD3 >",
       "2\x04+\x03"
       "3",
       "<2W+WD3>"},
      {"<D15>",
       "\x02"
       "15",
       "<D15>"},
      {"1M", "1\x05", "<1M>"},  // the built-in names are the language's by default
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string compiled = Compiled(c.text);
    EXPECT_EQ(compiled, c.compiled) << c.text;
    // The buffer is zeroed first because the copy brings no terminator along; the zeros behind it
    // end the formula.
    DateFormula f{};
    std::memcpy(f.bytes, compiled.data(), compiled.size());
    char text[64];
    DT_FormulaText(text, sizeof text, &f, 1);
    EXPECT_STREQ(text, c.written) << c.text;
    // A compiled formula reads again to the same bytes.
    EXPECT_EQ(Compiled(compiled.c_str()), compiled) << c.text;
  }
  // The whole 32 bytes: the compiled text, then zeros.
  DateFormula f;
  // Filling with 0xAA first proves that the parser clears the tail itself. This matters because
  // formulas are also compared as whole 32-byte values.
  std::memset(&f, 0xAA, sizeof f);
  DT_ParseFormula(nullptr, "<1M>", nullptr, &f);
  const u8 expected[4] = {0x31, 0x05, 0, 0};
  EXPECT_EQ(std::memcmp(f.bytes, expected, 4), 0);
  for (u32 i = 2; i < 32; i++) EXPECT_EQ(f.bytes[i], 0) << i;
  // Field 4 writes with the language's names, without brackets.
  char text[64];
  DT_FormulaText(text, sizeof text, &f, 0);
  EXPECT_STREQ(text, "1M");
  // The size counts the terminator, so three bytes hold two characters of "<1M>".
  DT_FormulaText(text, 3, &f, 1);  // cut to the output
  EXPECT_STREQ(text, "<1");
}

TEST_F(FormulaTest, ApplyingFormulas) {
  // A unit with a number behind it looks for the next such date, strictly after the given one: D15
  // on 15 March gives 15 April, on 14 March the 15th. Days beyond the month's end are capped, so
  // D31 in April gives the 30th. Q behaves like the quarter's first month: on 15 March, -Q1 gives
  // 1 January of the same year, while -M3 goes back to 2022 because March is the current month.
  // Terms apply from left to right: -1Y+CQ takes 10 May 2023 to 10 May 2022, then to 30 June 2022.
  struct Case {
    const char* formula;
    DateValue date;
    DateValue result;
  } cases[] = {
      {"<CM>", D(2023, 3, 10), D(2023, 3, 31)},
      {"<-CM>", D(2023, 3, 10), D(2023, 3, 1)},
      {"<1M>", D(2023, 1, 31), D(2023, 2, 28)},
      {"<1M>", D(2024, 1, 31), D(2024, 2, 29)},
      {"<-1M>", D(2023, 3, 31), D(2023, 2, 28)},
      {"<D15>", D(2023, 3, 15), D(2023, 4, 15)},
      {"<D15>", D(2023, 3, 14), D(2023, 3, 15)},
      {"<-D15>", D(2023, 3, 15), D(2023, 2, 15)},
      {"<D31>", D(2023, 4, 5), D(2023, 4, 30)},
      {"<WD1>", D(2023, 3, 13), D(2023, 3, 20)},
      {"<WD5>", D(2023, 3, 13), D(2023, 3, 17)},
      {"<-WD1>", D(2023, 3, 13), D(2023, 3, 6)},
      {"<M3>", D(2023, 3, 1), D(2024, 3, 1)},
      {"<M4>", D(2023, 3, 1), D(2023, 4, 1)},
      {"<-M3>", D(2023, 3, 15), D(2022, 3, 1)},
      {"<-M2>", D(2023, 3, 15), D(2023, 2, 1)},
      {"<Q2>", D(2023, 3, 15), D(2023, 4, 1)},
      {"<Q1>", D(2023, 3, 15), D(2024, 1, 1)},
      {"<-Q1>", D(2023, 3, 15), D(2023, 1, 1)},
      {"<-Q1>", D(2023, 1, 15), D(2022, 1, 1)},
      {"<W1>", D(2023, 3, 15), D(2024, 1, 1)},
      {"<W12>", D(2023, 3, 15), D(2023, 3, 20)},
      {"<-W12>", D(2023, 3, 15), D(2022, 3, 21)},
      {"<W53>", D(2023, 3, 15), D(2023, 12, 25)},  // 2023 has 52 weeks
      {"<Y0>", D(2023, 3, 15), D(2100, 1, 1)},
      {"<Y25>", D(2023, 3, 15), D(2025, 1, 1)},
      {"<-Y25>", D(2023, 3, 15), D(2025, 1, 1)},  // the next such year for either sign
      {"<Y23>", D(2023, 3, 15), D(2123, 1, 1)},
      {"<CW>", D(2023, 3, 15), D(2023, 3, 19)},
      {"<-CW>", D(2023, 3, 15), D(2023, 3, 13)},
      {"<CQ>", D(2023, 3, 15), D(2023, 3, 31)},
      {"<-CQ>", D(2023, 5, 15), D(2023, 4, 1)},
      {"<CY>", D(2023, 3, 15), D(2023, 12, 31)},
      {"<-CY>", D(2023, 3, 15), D(2023, 1, 1)},
      {"<CD>", D(2023, 3, 15), D(2023, 3, 15)},
      {"<1W>", D(2023, 3, 15), D(2023, 3, 22)},
      {"<-10D>", D(2023, 3, 5), D(2023, 2, 23)},
      {"<1Q>", D(2023, 11, 30), D(2024, 2, 29)},
      {"<-1Y+CQ>", D(2023, 5, 10), D(2022, 6, 30)},
      {"<CM+1D>", D(2023, 2, 10), D(2023, 3, 1)},
      {"<1M>", D(2023, 1, 31, 1), D(2023, 2, 28, 1)},  // the closing flag is kept
      {"", D(2023, 1, 31), D(2023, 1, 31)},
  };
  for (const Case& c : cases) {
    DateValue v = c.date;
    u32 consumed = 0;
    EXPECT_EQ(DT_ApplyFormula(&v, c.formula, &consumed), 0u) << c.formula;
    EXPECT_EQ(v, c.result) << c.formula << " on " << c.date;
    // The consumed count covers the brackets too, so it equals the length of the whole text.
    EXPECT_EQ(consumed, std::strlen(c.formula)) << c.formula;
  }
}

TEST_F(FormulaTest, ErrorsWithTheirPositions) {
  // Offsets count from the start of the text, opening bracket included. A bad number is reported
  // at its first digit, as in "<Y100>" at 2, and a wrong unit where it stands. A formula that
  // breaks off is reported behind the closing bracket, so "<1>" gives 3.
  struct Case {
    const char* formula;
    DateValue date;
    ErrorCode code;
    u32 offset;
  } cases[] = {
      {"<Y100>", 0, DT_ERR_NUMBER_RANGE, 2},
      {"<D0>", 0, DT_ERR_NUMBER_RANGE, 2},
      {"<WD8>", 0, DT_ERR_NUMBER_RANGE, 3},
      {"<10000D>", 0, DT_ERR_NUMBER_RANGE, 1},
      {"<1>", 0, DT_ERR_UNIT_EXPECTED, 3},
      {"<1X>", 0, DT_ERR_UNIT_EXPECTED, 2},
      {"<1CM>", 0, DT_ERR_UNIT_EXPECTED, 2},
      {"<cm>", 0, DT_ERR_UNIT_EXPECTED, 1},  // names are compared case-sensitively
      {"<1M1D>", 0, DT_ERR_SIGN_EXPECTED, 3},
      {"<M>", 0, DT_ERR_NUMBER_EXPECTED, 3},
      {"<1M+>", 0, DT_ERR_TERM_EXPECTED, 5},
      {"<+-1M>", 0, DT_ERR_TERM_EXPECTED, 2},
      {"<1M>", 0, kNoDate, 0},
      {"<1D>", DT_MAX_DATE - 1, DT_ERR_FORMULA_RESULT, 2},
      {"<-1D>", 1, DT_ERR_FORMULA_RESULT, 3},
      {"<1Y+1D>", DT_MakeDate(9999, 1, 1, 0), DT_ERR_FORMULA_RESULT, 2},
      {"<CW>", DT_MakeDate(9999, 12, 31, 0), DT_ERR_FORMULA_RESULT, 1},
      {"<-W1>", DT_MakeDate(0, 6, 1, 0), DT_ERR_FORMULA_RESULT, 3},
  };
  for (const Case& c : cases) {
    const bool noDate = c.code == kNoDate;
    // A zero in the date column stands for 15 March 2023, which is why passing a real undefined
    // date needs its own marker.
    DateValue v = noDate ? 0 : (c.date ? c.date : D(2023, 3, 15));
    const DateValue before = v;
    const ErrorCode expected = noDate ? DT_ERR_FORMULA_NO_DATE : c.code;
    // Starting at 100 shows that the offset is added to the caller's count and does not replace
    // it.
    u32 consumed = 100;
    // The expected codes have to be set again before each call, since one reading uses them up.
    // The second call of this round relies on that to see the code raised.
    DT_FormulaExpectCodes({expected});
    ErrorCode got = 0;
    EXPECT_EQ(raisedBy([&] { got = DT_ApplyFormula(&v, c.formula, &consumed); }), 0u) << c.formula;
    EXPECT_EQ(got, expected) << c.formula;
    EXPECT_EQ(v, before) << c.formula;  // the date is kept on error
    EXPECT_EQ(consumed, 100 + c.offset) << c.formula;
    // Without the catch list the code is raised.
    EXPECT_EQ(raisedBy([&] { DT_ApplyFormula(&v, c.formula, nullptr); }), expected) << c.formula;
  }
  // The catch list serves one reading only.
  DateValue v = D(2023, 3, 15);
  DT_FormulaExpectCodes({DT_ERR_SIGN_EXPECTED});
  EXPECT_EQ(DT_ApplyFormula(&v, "1M1D", nullptr), DT_ERR_SIGN_EXPECTED);
  EXPECT_EQ(raisedBy([&] { DT_ApplyFormula(&v, "1M1D", nullptr); }), DT_ERR_SIGN_EXPECTED);
  // A date above the range is an arithmetic error, raised even with the
  // formula codes expected.
  v = DT_MAX_DATE + 1;
  DT_FormulaExpectCodes({DT_ERR_FORMULA_RESULT, DT_ERR_FORMULA_NO_DATE});
  EXPECT_EQ(raisedBy([&] { DT_ApplyFormula(&v, "<1D>", nullptr); }), DT_ERR_DATE_RANGE);
  // Overlong: a text beyond the work buffer, a compiled form beyond 31 bytes.
  std::string longText(300, ' ');
  // Blanks between terms are skipped, so only the length of this text can be the reason for the
  // refusal.
  longText += "1D";
  EXPECT_EQ(raisedBy([&] { DT_ParseFormula(nullptr, longText.c_str(), nullptr, nullptr); }),
            TYP_ERR_EVAL_TEXT_LONG);
  std::string many;
  // Each "+1D" compiles to three bytes: the sign, the digit and the unit code. Eleven terms need
  // 33 bytes, but 32 with the final zero is the limit.
  for (int i = 0; i < 11; i++) many += "+1D";  // 33 bytes compiled
  EXPECT_EQ(raisedBy([&] { DT_ParseFormula(nullptr, many.c_str(), nullptr, nullptr); }),
            TYP_ERR_EVAL_TEXT_LONG);
  // Ten terms make 30 bytes and fit. The null output shows that a text can be checked without
  // storing the result.
  many.resize(30);  // 10 terms: 30 bytes
  EXPECT_EQ(DT_ParseFormula(nullptr, many.c_str(), nullptr, nullptr), 0u);
}

TEST_F(FormulaTest, LanguageNames) {
  u8 record[128];
  u32 pos = 0;
  // The names come in the order of the unit codes 1 to 7, so "AT" is unit 3 and "J" unit 7.
  ASSERT_EQ(DT_EvaluateFormulaNames(record, sizeof record, TYP_DATE_FORMULA_NAMES, "L,T,AT,U,M,K,J",
                                    0, &pos, &ERR_CatchNone),
            0u);
  EXPECT_EQ(pos, 14u);
  // The record is a 32-byte head followed by the names with their terminators: eight letters and
  // seven zeros make 15.
  EXPECT_EQ(DT_FormulaNamesSize(record), 32 + 15);
  EXPECT_STREQ(DT_FormulaUnitName(record, 3), "AT");
  EXPECT_STREQ(DT_FormulaUnitName(record, 7), "J");
  // A copy works as well as the original: names are found by offset.
  u8 copy[128];
  std::memcpy(copy, record, sizeof copy);
  DT_CurrentRegional()->formulaNames = copy;
  EXPECT_EQ(Compiled("LM+1AT"), "\x01\x05+1\x03");
  EXPECT_EQ(Compiled("<CM>"), "\x01\x05");  // brackets: the built-in names
  DateValue v = D(2023, 3, 10);
  EXPECT_EQ(DT_ApplyFormula(&v, "-1J", nullptr), 0u);
  EXPECT_EQ(v, D(2022, 3, 10));
  DateFormula f{};
  // Written without brackets the formula uses the slot's names, and with brackets the built-in
  // ones, so the same bytes appear as "LK+2U" and as "<CQ+2W>".
  DT_ParseFormula(nullptr, "LK+2U", nullptr, &f);
  char text[64];
  DT_FormulaText(text, sizeof text, &f, 0);
  EXPECT_STREQ(text, "LK+2U");
  DT_FormulaText(text, sizeof text, &f, 1);
  EXPECT_STREQ(text, "<CQ+2W>");

  EXPECT_EQ(raisedBy([&] {
              DT_EvaluateFormulaNames(record, sizeof record, TYP_DATE_FORMULA_NAMES, "A,B,C", 0,
                                      nullptr, &ERR_CatchNone);
            }),
            DT_ERR_NAMES_COUNT);
  // Seven names are given, but the record needs 47 bytes and only 40 are offered.
  EXPECT_EQ(raisedBy([&] {
              DT_EvaluateFormulaNames(record, 40, TYP_DATE_FORMULA_NAMES, "L,T,AT,U,M,K,J", 0,
                                      nullptr, &ERR_CatchNone);
            }),
            TYP_ERR_EVAL_TEXT_LONG);
}

TEST_F(FormulaTest, EvaluateMethodOfTheFormulaType) {
  // Eight bytes more than a formula needs, filled with 0xAA, to catch a write past the 32nd byte.
  u8 out[40];
  std::memset(out, 0xAA, sizeof out);
  u32 pos = 0;
  EXPECT_EQ(
      DT_EvaluateFormula(out, sizeof out, TYP_DATE_FORMULA, "<-1Y+CQ>xyz", 8, &pos, &ERR_CatchNone),
      0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "-1\x07+\x01\x06");
  EXPECT_EQ(out[31], 0);
  EXPECT_EQ(out[32], 0xAA);  // only the 32 bytes are written
  EXPECT_EQ(pos, 8u);
  // Errors go through the caller's catch list, with the position.
  CatchList all = ERR_CatchAll;
  pos = 0;
  EXPECT_EQ(DT_EvaluateFormula(out, sizeof out, TYP_DATE_FORMULA, "1M1D", 0, &pos, &all),
            DT_ERR_SIGN_EXPECTED);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(raisedBy([&] {
              DT_EvaluateFormula(out, sizeof out, TYP_DATE_FORMULA, "<Y100>", 0, nullptr,
                                 &ERR_CatchNone);
            }),
            DT_ERR_NUMBER_RANGE);
  // The output must hold the full 32 bytes even when the compiled text is as short as "1D".
  EXPECT_EQ(raisedBy([&] {
              DT_EvaluateFormula(out, 31, TYP_DATE_FORMULA, "1D", 0, nullptr, &ERR_CatchNone);
            }),
            TYP_ERR_EVAL_TEXT_LONG);
  // Through the type class.
  TYP_RegisterClass(&DT_TypeDispatcher, DT_CLASS);
  TypEvaluateFn eval = TYP_EvaluateMethod(TYP_DATE_FORMULA);
  EXPECT_EQ(eval(out, sizeof out, TYP_DATE_FORMULA, TYP_DATE_FORMULA, "<CM>", 0, nullptr,
                 &ERR_CatchNone, nullptr),
            0u);
  DateFormula a{}, b{};
  // Here out holds the compiled "<CM>" that the class's method has just stored.
  std::memcpy(a.bytes, out, 32);
  DT_ParseFormula(nullptr, "<1M>", nullptr, &b);
  EXPECT_EQ(TYP_Compare(TYP_DATE_FORMULA, &a, &b), -1);  // 01 05 before 31 05
  EXPECT_EQ(TYP_Compare(TYP_DATE_FORMULA, &a, &a), 0);
  // The built-in names also have eight letters in seven names, so their record is as long as the
  // one in the LanguageNames test.
  EXPECT_EQ(TYP_ValueSize(TYP_DATE_FORMULA_NAMES, DT_BuiltinFormulaNames()), 32 + 15);
}

}  // namespace
