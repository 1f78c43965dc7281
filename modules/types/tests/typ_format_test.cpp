// Formatting and evaluating the built-in types: one table of cases per type
// class with the standard formats and format texts, the format engine's
// rules, compiling format texts and writing them back, refused texts with
// their codes, and reads that stay within a value's bounds.
#include <gtest/gtest.h>

#include "fmt_test_util.h"
#include "types/typ_compound.h"
#include "types/typ_ref.h"

namespace {

using namespace rt;
using namespace fmttest;

using Bytes = std::vector<u8>;

// Format texts as byte strings (ended by 0).
const u8 kStd2[] = {1, 2, 0};
// Byte 21 stands alone without a width and asks for numbers in place of names. Field 3 follows
// with width 0.
const u8 kNumeric[] = {21, 3, 0, 0};
// Field and width pairs: the sign in field 3 without a width, then the digits in field 4 padded to
// 8.
const u8 kInt8[] = {3, 0, 4, 8, 0};
const u8 kThousands[] = {6, 0, 0};
const u8 kWidth2[] = {4, 2, 0};
// Integer has no field 5. The x in front shows that the text written before it is given up as
// well.
const u8 kField5[] = {'x', 5, 0, 0};
const u8 kField3[] = {3, 0, 0};
const u8 kField5Only[] = {5, 0, 0};
const u8 kText6[] = {3, 6, 0};
// Byte 29 belongs to the field before it and sets its fill character. It does not move the text,
// which stays on the left with the dots behind.
const u8 kText6Right[] = {3, 6, 29, '.', 0};
// Digits in width 5, filled by fill value 4, with byte 26 setting the first character. For 7 the
// result is +0007, so that fill value gives zeros and the plus sign takes the first of the five
// places.
const u8 kFirstChar[] = {4, 5, 29, 4, 26, '+', 0};

// A null format selects the type's own standard format. The alignment is that of the type and
// stays the same when a format text is given.
struct FormatCase {
  const char* name;
  TypeCode type;
  Bytes value;
  const u8* format;
  std::string expected;
  u32 alignment;
};

class FormatTable : public FormatTest {};

TEST_F(FormatTable, EveryScalarClassWithStandardFormatsAndFormatTexts) {
  // A few rows mark limits. In "integer width 8" the sign stands outside the width, so the result
  // has 1 + 8 = 9 characters. A number too wide for its field is shown as asterisks, not cut. The
  // magnitude of the smallest integer does not fit into an i32. A Code starts with its number of
  // digits, or with 255 when it is text, and this decides whether it is aligned right or left.
  // Type code 51712 is 0xCA00, which has no name.
  const FormatCase cases[] = {
      {"boolean false", TYP_BOOLEAN, bytesOf<u32>(0), nullptr, "No", TYP_ALIGN_LEFT},
      {"boolean true", TYP_BOOLEAN, bytesOf<u32>(1), nullptr, "Yes", TYP_ALIGN_LEFT},
      {"boolean standard 2", TYP_BOOLEAN, bytesOf<u32>(1), kStd2, "1", TYP_ALIGN_LEFT},
      {"boolean numeric", TYP_BOOLEAN, bytesOf<u32>(1), kNumeric, "1", TYP_ALIGN_LEFT},
      {"boolean without caption", TYP_BOOLEAN, bytesOf<u32>(7), nullptr, "7", TYP_ALIGN_LEFT},
      {"integer -5", TYP_INTEGER, bytesOf<i32>(-5), nullptr, "-5", TYP_ALIGN_RIGHT},
      {"integer 0", TYP_INTEGER, bytesOf<i32>(0), nullptr, "0", TYP_ALIGN_RIGHT},
      {"integer minimum", TYP_INTEGER, bytesOf<i32>(INT32_MIN), nullptr, "-2147483648",
       TYP_ALIGN_RIGHT},
      {"integer width 8", TYP_INTEGER, bytesOf<i32>(-42), kInt8, "-      42", TYP_ALIGN_RIGHT},
      {"integer thousands", TYP_INTEGER, bytesOf<i32>(1234567), kThousands, "1.234.567",
       TYP_ALIGN_RIGHT},
      {"integer overflow fill", TYP_INTEGER, bytesOf<i32>(12345), kWidth2, "**", TYP_ALIGN_RIGHT},
      {"integer first character", TYP_INTEGER, bytesOf<i32>(7), kFirstChar, "+0007",
       TYP_ALIGN_RIGHT},
      {"integer field it lacks", TYP_INTEGER, bytesOf<i32>(5), kField5, "", TYP_ALIGN_RIGHT},
      {"int16 minimum", TYP_INT16, bytesOf<i16>(-32768), nullptr, "-32768", TYP_ALIGN_RIGHT},
      {"int16 standard 2", TYP_INT16, bytesOf<i16>(300), kStd2, "300", TYP_ALIGN_RIGHT},
      {"byte character", TYP_BYTE, bytesOf<u8>('A'), nullptr, "A", TYP_ALIGN_LEFT},
      {"byte 0", TYP_BYTE, bytesOf<u8>(0), nullptr, "", TYP_ALIGN_LEFT},
      {"byte readable", TYP_BYTE, bytesOf<u8>(7), kField3, "<7>", TYP_ALIGN_LEFT},
      {"byte number", TYP_BYTE, bytesOf<u8>(65), kField5Only, "65", TYP_ALIGN_LEFT},
      {"option without names", TYP_OPTION, bytesOf<i32>(3), nullptr, "3", TYP_ALIGN_LEFT},
      {"option negative, unsigned", TYP_OPTION, bytesOf<i32>(-1), nullptr, "4294967295",
       TYP_ALIGN_LEFT},
      {"text", TYP_TEXT, textBytes("abc"), nullptr, "abc", TYP_ALIGN_LEFT},
      {"text width 6", TYP_TEXT, textBytes("abc"), kText6, "abc   ", TYP_ALIGN_LEFT},
      {"text fill dots", TYP_TEXT, textBytes("abc"), kText6Right, "abc...", TYP_ALIGN_LEFT},
      {"code digits", TYP_CODE, Bytes{3, '1', '2', '3', 0}, nullptr, "123", TYP_ALIGN_RIGHT},
      {"code text", TYP_CODE, Bytes{255, 'A', 'B', 0}, nullptr, "AB", TYP_ALIGN_LEFT},
      {"code empty", TYP_CODE, Bytes{0, 0}, nullptr, "", TYP_ALIGN_LEFT},
      {"type code name", TYP_TYPECODE, bytesOf<u16>(TYP_INTEGER), nullptr, "Integer",
       TYP_ALIGN_LEFT},
      {"type code number", TYP_TYPECODE, bytesOf<u16>(TYP_INTEGER), kStd2, "34560", TYP_ALIGN_LEFT},
      {"type code unnamed", TYP_TYPECODE, bytesOf<u16>(0xCA00), nullptr, "51712", TYP_ALIGN_LEFT},
      {"reference empty", TYP_VALUEREF, Bytes(8, 0), nullptr, "No", TYP_ALIGN_LEFT},
      {"reference handle", TYP_VALUEREF, Bytes{4, 0, 0, 0, 0, 0, 0, 0}, nullptr, "Yes",
       TYP_ALIGN_LEFT},
      {"bytes without length", TYP_VARBYTES, Bytes{1, 2}, nullptr, "No", TYP_ALIGN_LEFT},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each value gets a block of its own size, so in the sanitizer build a formatter that reads
    // too far is seen.
    Exact v(c.value);
    u32 alignment = 0;
    EXPECT_EQ(formatted(v.p, c.type, c.format, nullptr, 300, &alignment), c.expected);
    EXPECT_EQ(alignment, c.alignment);
  }
}

TEST_F(FormatTable, NamesComeFromParametersAndDeclaredTypes) {
  // Captions count from 0, so 1 is the second one, "Green".
  Bytes colours = captions("Red,Green");
  const TypParam params[] = {TypArg(TYP_CAPTIONLISTPARAM, colours.data()), TypEnd()};
  i32 v = 1;
  EXPECT_EQ(formatted(&v, TYP_OPTION, nullptr, params), "Green");
  // There is no caption for 5, so the number is shown in place of a name.
  v = 5;
  EXPECT_EQ(formatted(&v, TYP_OPTION, nullptr, params), "5");
  // Variable bytes hold data when a byte within the given length is set.
  u8 data[3] = {0, 0, 9};
  i32 length = 3;
  // The parameter refers to the variable length, so the assignment further down changes what the
  // next call sees without a new list.
  const TypParam withLength[] = {TypArg(TYP_LENGTHPARAM, &length), TypEnd()};
  EXPECT_EQ(formatted(data, TYP_VARBYTES, nullptr, withLength), "Yes");
  // Only the third byte is set. With length 2 it lies outside the value, and what remains is all
  // zero.
  length = 2;
  EXPECT_EQ(formatted(data, TYP_VARBYTES, nullptr, withLength), "No");
}

TEST_F(FormatTable, ABadSubtypeIsRefused) {
  // 0x8700 is Integer itself, and 0x8701 is a subtype that the class does not have.
  i32 v = 1;
  EXPECT_EQ(raisedBy([&] { formatted(&v, 0x8701); }), TYP_ERR_BAD_SUBTYPE);
}

// ---- evaluation ----------------------------------------------------------------------

struct EvalCase {
  const char* name;
  TypeCode type;
  const char* text;
  bool expect;     // TYP_ExpectEvalCodes(0x5290070, 0x529006F) first
  ErrorCode code;  // returned, or raised when not expected
  Bytes value;     // written when the code is 0 (empty: not checked)
  u32 consumed;
};

TEST_F(FormatTable, EvaluateTableOfEveryScalarClass) {
  // The position depends on the kind of fault: for junk it is the index of the first bad
  // character, 2 in "12x", for a range error it lies behind the whole number, 5 in "40000".
  // Evaluation stops at -2147483647, although the smallest i32 can be formatted. For a type with
  // names the raised code is the one that lists them, while an expected error returns the plain
  // code. A Code loses its outer blanks and is put into capitals, but the blanks count as
  // consumed.
  const EvalCase cases[] = {
      {"integer blanks", TYP_INTEGER, "  12  ", false, 0, bytesOf<i32>(12), 6},
      {"integer junk", TYP_INTEGER, "12x", true, TYP_ERR_EVAL_INVALID, {}, 2},
      {"integer junk raised", TYP_INTEGER, "12x", false, TYP_ERR_EVAL_INVALID, {}, 0},
      {"integer -2147483648", TYP_INTEGER, "-2147483648", true, TYP_ERR_EVAL_RANGE, {}, 11},
      {"integer -2147483647", TYP_INTEGER, "-2147483647", false, 0, bytesOf<i32>(-2147483647), 11},
      {"integer thousands", TYP_INTEGER, "1.234", false, 0, bytesOf<i32>(1234), 5},
      {"integer empty", TYP_INTEGER, "", false, TYP_ERR_EVAL_EMPTY, {}, 0},
      {"integer minus", TYP_INTEGER, "-", false, TYP_ERR_EVAL_MINUS, {}, 0},
      {"int16 range", TYP_INT16, "40000", true, TYP_ERR_EVAL_RANGE, {}, 5},
      {"int16", TYP_INT16, "-300", false, 0, bytesOf<i16>(-300), 4},
      {"boolean leading part", TYP_BOOLEAN, "y", false, 0, bytesOf<u32>(1), 1},
      {"boolean caption", TYP_BOOLEAN, "No", false, 0, bytesOf<u32>(0), 2},
      {"boolean digit", TYP_BOOLEAN, "1", false, 0, bytesOf<u32>(1), 1},
      {"boolean 2 expected", TYP_BOOLEAN, "2", true, TYP_ERR_EVAL_RANGE, {}, 1},
      {"boolean 2 raised with names", TYP_BOOLEAN, "2", false, TYP_ERR_EVAL_RANGE_NAMES, {}, 0},
      {"boolean negative", TYP_BOOLEAN, "-1", true, TYP_ERR_EVAL_RANGE, {}, 2},
      {"boolean junk raised with names",
       TYP_BOOLEAN,
       "x",
       false,
       TYP_ERR_EVAL_INVALID_NAMES,
       {},
       0},
      {"option empty", TYP_OPTION, "", false, TYP_ERR_EVAL_EMPTY, {}, 0},
      {"byte bracketed", TYP_BYTE, "<65>", false, 0, bytesOf<u8>(65), 4},
      {"byte less-than", TYP_BYTE, "<", false, 0, bytesOf<u8>('<'), 1},
      {"byte 300", TYP_BYTE, "<300>", true, TYP_ERR_EVAL_RANGE, {}, 5},
      {"byte two characters", TYP_BYTE, "AB", true, TYP_ERR_EVAL_INVALID, {}, 1},
      {"byte blank", TYP_BYTE, " ", false, 0, bytesOf<u8>(' '), 1},
      {"byte empty", TYP_BYTE, "", false, TYP_ERR_EVAL_EMPTY, {}, 0},
      {"text as given", TYP_TEXT, " a B ", false, 0, textBytes(" a B "), 5},
      {"code", TYP_CODE, " ab1 ", false, 0, Bytes{255, 'A', 'B', '1', 0}, 5},
      {"code digits", TYP_CODE, "0012", false, 0, Bytes{4, '0', '0', '1', '2', 0}, 4},
      {"code empty", TYP_CODE, "   ", false, 0, Bytes{0, 0}, 3},
      {"reference", TYP_VALUEREF, "Yes", false, 0, Bytes{4, 0, 0, 0, 0, 0, 0, 0}, 3},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.name);
    u8 out[300];
    std::memset(out, 0xEE, sizeof out);
    // Begins at a value no row expects, so a position that was not set is noticed.
    u32 position = 99;
    ErrorCode got = 0;
    ErrorCode raised = raisedBy([&] {
      // Announced inside the callback, directly before the evaluation it is meant for. It must not
      // last into the next row: "integer junk raised" has the same text as the row before and
      // relies on its error being raised.
      if (c.expect) TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID, TYP_ERR_EVAL_RANGE});
      got = TYP_Evaluate(out, sizeof out, c.type, c.text, static_cast<u32>(std::strlen(c.text)),
                         &position, nullptr);
    });
    // A raised error ends the callback before got is assigned, so for those rows only the raised
    // code is compared.
    if (c.expect || c.code == 0) {
      EXPECT_EQ(raised, 0u);
      EXPECT_EQ(got, c.code);
      EXPECT_EQ(position, c.consumed);
    } else {
      EXPECT_EQ(raised, c.code);
    }
    if (c.code == 0 && !c.value.empty()) {
      EXPECT_EQ(Bytes(out, out + c.value.size()), c.value);
    }
    // The first byte must still be filler after a range or empty-text error. Rows for invalid
    // characters are not held to this.
    if (c.code == TYP_ERR_EVAL_RANGE || c.code == TYP_ERR_EVAL_EMPTY) {
      EXPECT_EQ(out[0], 0xEE) << "nothing written";
    }
  }
}

TEST_F(FormatTable, CodeAndTextLimitsAreRaisedWhateverTheCatchList) {
  u8 out[8];
  // Both catchable codes are announced each time, so an error that still arrives through raisedBy
  // is one that the catch list does not hold back.
  auto eval = [&](TypeCode type, const char* text, u32 outSize, const TypParam* params) {
    return raisedBy([&] {
      TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID, TYP_ERR_EVAL_RANGE});
      TYP_Evaluate(out, outSize, type, text, 0, nullptr, params);
    });
  };
  // Eight characters and a terminator make 9 bytes.
  EXPECT_EQ(eval(TYP_TEXT, "abcdefgh", 8, nullptr), TYP_ERR_EVAL_TEXT_LONG);
  // A Code has a length byte in front and a terminator behind, so seven characters already make 9
  // bytes.
  EXPECT_EQ(eval(TYP_CODE, "abcdefg", 8, nullptr), TYP_ERR_EVAL_CODE_LONG);
  // The value 1 is the one captioned "Number". A Code of this kind must be a plain number: the
  // leading zero of "012" and the letter in "1a" are both refused, and this is raised although the
  // same code was announced as catchable.
  i32 numeric = 1;
  const TypParam numericCode[] = {TypArg(TYP_NUMERICCODE, &numeric), TypEnd()};
  EXPECT_EQ(eval(TYP_CODE, "012", 8, numericCode), TYP_ERR_EVAL_INVALID);
  EXPECT_EQ(eval(TYP_CODE, "1a", 8, numericCode), TYP_ERR_EVAL_INVALID);
  EXPECT_EQ(eval(TYP_CODE, "12", 8, numericCode), 0u);
  // A Text never holds more than 260 characters, and a Code given no size
  // is bounded by its largest size.
  std::string long300(300, 'a');
  // Larger than the 300 characters, so the refusals below come from the limits of the types and
  // not from the room.
  std::vector<u8> big(400);
  EXPECT_EQ(raisedBy([&] {
              TYP_Evaluate(big.data(), 400, TYP_TEXT, long300.c_str(), 0, nullptr, nullptr);
            }),
            TYP_ERR_EVAL_TEXT_LONG);
  EXPECT_EQ(raisedBy([&] {
              TYP_Evaluate(big.data(), 0, TYP_CODE, long300.c_str(), 0, nullptr, nullptr);
            }),
            TYP_ERR_EVAL_CODE_LONG);
  // A type based on Text holds no more than its own largest size: an entry
  // name at most 30 characters, whatever room the caller has.
  EXPECT_EQ(raisedBy([&] {
              TYP_Evaluate(big.data(), 400, TYP_ENTRYNAME, long300.c_str(), 31, nullptr, nullptr);
            }),
            TYP_ERR_EVAL_TEXT_LONG);
  // The explicit length of 30 takes only the start of the longer text. With its terminator the
  // name then fills its largest size of 31 bytes exactly.
  ASSERT_EQ(TYP_Evaluate(big.data(), 400, TYP_ENTRYNAME, long300.c_str(), 30, nullptr, nullptr),
            0u);
  EXPECT_EQ(TYP_ValueSize(TYP_ENTRYNAME, big.data()), TYP_MaxSize(TYP_ENTRYNAME));
}

TEST_F(FormatTable, TypeCodesAndExactNames) {
  // The codes are 16 bits wide and a zero ends the list; without it the reader would not know
  // where to stop.
  const u16 allowed[] = {TYP_INTEGER, TYP_TEXT, 0};
  const TypParam params[] = {TypArg(TYP_TYPELISTPARAM, allowed), TypEnd()};
  u16 t = 0;
  // Names match without regard to letter case, and the number of a type is accepted as well: 34560
  // is 0x8700, Integer.
  ASSERT_EQ(TYP_Evaluate(&t, 2, TYP_TYPECODE, "text", 0, nullptr, params), 0u);
  EXPECT_EQ(t, TYP_TEXT);
  ASSERT_EQ(TYP_Evaluate(&t, 2, TYP_TYPECODE, "34560", 0, nullptr, params), 0u);
  EXPECT_EQ(t, TYP_INTEGER);
  // A code not in the list, and a name that is none of them.
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_RANGE});
  // 35072 is 0x8900, a readable number that is not in the list. That makes it a range error,
  // whereas an unknown name counts as invalid text.
  EXPECT_EQ(TYP_Evaluate(&t, 2, TYP_TYPECODE, "35072", 0, nullptr, params), TYP_ERR_EVAL_RANGE);
  EXPECT_EQ(raisedBy([&] { TYP_Evaluate(&t, 2, TYP_TYPECODE, "Code", 0, nullptr, params); }),
            TYP_ERR_EVAL_INVALID_NAMES);
  // With exact names a leading part is no longer a name.
  u32 b = 9;
  const TypParam exact[] = {TypArg(TYP_EXACTNAMES, ""), TypEnd()};
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID});
  // In the table above a single "y" was enough for Yes. With this parameter "Ye" is refused, while
  // letter case is still ignored, as "yes" shows.
  EXPECT_EQ(TYP_Evaluate(&b, 4, TYP_BOOLEAN, "Ye", 0, nullptr, exact), TYP_ERR_EVAL_INVALID);
  EXPECT_EQ(TYP_Evaluate(&b, 4, TYP_BOOLEAN, "yes", 0, nullptr, exact), 0u);
  EXPECT_EQ(b, 1u);
}

// ---- the engine ---------------------------------------------------------------------------

// A test class whose format runs the engine with chosen standard formats and
// result alignment, with field 3 writing the value's text.
const u8* g_standards[3];
// SetUp resets neither this nor g_standards. The standards point to arrays inside a test, which
// are gone when it ends, so a test must set all three again before it formats a value of the test
// class.
u8 g_alignment = 0;
// Called by the engine for each field byte. It reads the options that follow the field, which
// moves the caller's format pointer past them, and then places the text in the width. The return
// value is the number of characters written or a negative-style signal such as TYP_FIELD_ABANDON.
i32 textField(char* out, u32 room, FormatContext* ctx, u32 code, u32 width, const u8** format) {
  // Giving up here makes the engine empty the whole result, not just this field.
  if (code != 3) return TYP_FIELD_ABANDON;
  // These are the defaults when no option follows the field: aligned left and the rest unset.
  // TYP_ReadFieldOptions changes only what the format names.
  FieldOptions o{TYP_ALIGN_LEFT, 0, 0, 0, 0, nullptr, 0, 0, 0};
  TYP_ReadFieldOptions(&o, format);
  const char* t = static_cast<const char*>(ctx->value);
  return static_cast<i32>(
      TYP_PlaceField(&o, out, room, t, static_cast<u32>(std::strlen(t)), width));
}
u32 testFormat(char* out, u32 outSize, const void* value, TypeCode root, TypeCode, const u8* format,
               const TypParam*) {
  // Zeroed first, so members that are not set below have a defined value when the engine reads
  // them.
  FormatContext ctx{};
  ctx.type = root;
  ctx.value = value;
  ctx.alignment = g_alignment;
  ctx.standards = g_standards;
  ctx.standardCount = 3;
  return TYP_RunFormat(out, outSize, format, textField, &ctx);
}
// The format method is the last of the eleven slots. With the others null, these types can be
// formatted but not sized, walked or evaluated.
const TypeDispatcher g_testClass = {nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr,
                                    nullptr, nullptr, nullptr, nullptr, testFormat};
// The upper byte must match the 0xC8 given to TYP_RegisterClass in SetUp.
constexpr TypeCode TEST_TYPE = 0xC800;

class Engine : public FormatTest {
 protected:
  void SetUp() override {
    FormatTest::SetUp();
    TYP_RegisterClass(&g_testClass, 0xC8);
  }
};

TEST_F(Engine, StandardFormatsNestThreeDeepAndTheFourthCallIsSkipped) {
  // Standard 0 writes A and calls 1, which writes B and calls 2, which writes C and calls 0 again.
  // That fourth call is skipped and its two bytes are passed over, so D follows; then all levels
  // return and the top adds E.
  const u8 s0[] = {'A', 1, 1, 0};
  const u8 s1[] = {'B', 1, 2, 0};
  const u8 s2[] = {'C', 1, 0, 'D', 0};
  g_standards[0] = s0;
  g_standards[1] = s1;
  g_standards[2] = s2;
  const u8 top[] = {1, 0, 'E', 0};
  EXPECT_EQ(formatted("", TEST_TYPE, top), "ABCDE");
  // Three standards are announced in standardCount, numbered 0 to 2, so 3 is the first that is
  // missing.
  const u8 missing[] = {1, 3, 0};
  EXPECT_EQ(raisedBy([&] { formatted("", TEST_TYPE, missing); }), TYP_ERR_FMT_NO_STANDARD);
}

TEST_F(Engine, OverflowIsRaisedNeverCut) {
  const u8 s0[] = {3, 0, 0};
  g_standards[0] = g_standards[1] = g_standards[2] = s0;
  char out[8];
  // The text fits, the width does not.
  const u8 wide[] = {3, 8, 0};
  EXPECT_EQ(raisedBy([&] { TYP_Format(out, 8, "ab", TEST_TYPE, wide, nullptr); }),
            TYP_ERR_FMT_OVERFLOW);
  // Width 7 and the terminator fill the 8 bytes exactly, the largest width that still fits.
  const u8 fits[] = {3, 7, 0};
  EXPECT_EQ(raisedBy([&] { TYP_Format(out, 8, "ab", TEST_TYPE, fits, nullptr); }), 0u);
  // Literal characters are held to the same limit as fields: eight of them and a terminator need 9
  // bytes.
  const u8 literal[] = {'1', '2', '3', '4', '5', '6', '7', '8', 0};
  EXPECT_EQ(raisedBy([&] { TYP_Format(out, 8, "", TEST_TYPE, literal, nullptr); }),
            TYP_ERR_FMT_OVERFLOW);
  EXPECT_EQ(raisedBy([&] { TYP_Format(out, 8, "12345678", TEST_TYPE, nullptr, nullptr); }),
            TYP_ERR_FMT_OVERFLOW);
  // Even an empty result needs a byte for its terminator, so a size of 0 is refused.
  EXPECT_EQ(raisedBy([&] { TYP_Format(out, 0, "", TEST_TYPE, nullptr, nullptr); }),
            TYP_ERR_FMT_OVERFLOW);
}

TEST_F(Engine, AlignedAndQuotedForms) {
  const u8 s0[] = {3, 0, 0};
  g_standards[0] = g_standards[1] = g_standards[2] = s0;
  char out[16];
  g_alignment = TYP_ALIGN_CENTRE;
  // The text is spread over the full room less the terminator: a size of 8 gives 7 characters.
  u32 r = TYP_FormatAligned(out, 8, "ab", TEST_TYPE, nullptr, nullptr);
  EXPECT_EQ(std::string(out), "   ab  ");  // pad 5: 3 in front, 2 behind
  // The length counts the padding, so it is 7 and not the 2 of the value itself.
  EXPECT_EQ(r, 7u | TYP_ALIGN_CENTRE << 16);
  i32 v = 42;
  // The alignment comes from the type that is formatted. Integer stays on the right although
  // g_alignment is still set to centre, as only the test class uses that.
  TYP_FormatAligned(out, 6, &v, TYP_INTEGER, nullptr, nullptr);
  EXPECT_EQ(std::string(out), "   42");
  g_alignment = TYP_ALIGN_LEFT;
  TYP_FormatAligned(out, 6, "ab", TEST_TYPE, nullptr, nullptr);
  EXPECT_EQ(std::string(out), "ab   ");

  struct Quote {
    const char* value;
    const char* written;
  };
  // Quotes are put around a text that contains the separator or starts with a blank, since reading
  // it back would otherwise split or trim it. Quote marks inside a quoted text are doubled.
  const Quote quotes[] = {{"a;b", "\"a;b\""},
                          {"say \"x\";", "\"say \"\"x\"\";\""},
                          {" lead", "\" lead\""},
                          {"plain", "plain"}};
  for (const Quote& q : quotes) {
    char buf[32];
    char* o = buf;
    u32 room = sizeof buf;
    // The pointer and the room are passed by address and moved on, so that several values can be
    // written one after the other into the same block.
    TYP_FormatQuoted(&o, &room, q.value, TYP_TEXT, ";", nullptr, nullptr);
    // The text is taken as the range up to the moved pointer, so the check does not depend on a
    // terminator.
    EXPECT_EQ(std::string(buf, o), q.written);
    EXPECT_EQ(room, sizeof buf - std::strlen(q.written));
  }
  // Written with its quotes, a;bc has exactly 6 characters, which leaves no byte for a terminator.
  char small[6];
  char* o = small;
  u32 room = sizeof small;
  EXPECT_EQ(raisedBy([&] { TYP_FormatQuoted(&o, &room, "a;bc", TYP_TEXT, ";", nullptr, nullptr); }),
            TYP_ERR_FMT_OVERFLOW);
}

TEST_F(Engine, TokensUnquoteAndCountEveryCharacter) {
  const char* text = "\"a\"\"b\"  ;rest";
  const char* p = text;
  u32 remaining = static_cast<u32>(std::strlen(text));
  u32 position = 0;
  char out[32];
  // The token ends at the separator, which is not consumed: the caller finds it at the pointer and
  // decides what comes next.
  ASSERT_EQ(TYP_EvaluateToken(out, sizeof out, TYP_TEXT, &p, &remaining, &position, ";", nullptr),
            0u);
  EXPECT_EQ(std::string(out), "a\"b");
  EXPECT_EQ(position, 8u);  // six characters of the token and two blanks
  EXPECT_EQ(std::string(p), ";rest");
  // Unquoted: the token ends before the special character.
  const char* q = "12;x";
  // The four characters of the text. The evaluation is bounded by this count, which goes down as
  // the token is read.
  remaining = 4;
  position = 0;
  i32 v = 0;
  ASSERT_EQ(TYP_EvaluateToken(&v, 4, TYP_INTEGER, &q, &remaining, &position, ";", nullptr), 0u);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(std::string(q), ";x");
  // A token that is not evaluable at all is raised with its arguments.
  const char* bad = "x;";
  remaining = 2;
  EXPECT_EQ(raisedBy([&] {
              TYP_EvaluateToken(&v, 4, TYP_INTEGER, &bad, &remaining, nullptr, ";", nullptr);
            }),
            TYP_ERR_EVAL_INVALID);
}

TEST_F(Engine, SeparatorsLoadAndChange) {
  // Fill values 1 to 3 stand for the decimal separator, the thousands separator and the asterisk.
  // 0 means no character, and a printable character stands for itself.
  EXPECT_EQ(TYP_FillChar(1), ',');
  EXPECT_EQ(TYP_FillChar(2), '.');
  EXPECT_EQ(TYP_FillChar(3), '*');
  EXPECT_EQ(TYP_FillChar(0), 0);
  EXPECT_EQ(TYP_FillChar('#'), '#');
  // The result tells whether anything changed, so the same call made again gives 0.
  EXPECT_EQ(TYP_SetSeparators(".", ","), 1u);
  EXPECT_EQ(TYP_SetSeparators(".", ","), 0u);
  EXPECT_EQ(TYP_SetSeparators("ab", ""), 0u);  // only single characters count
  i32 v = 1234567;
  // Formatting and evaluation share the separators, so after the change the comma groups digits in
  // both directions.
  EXPECT_EQ(formatted(&v, TYP_INTEGER, kThousands), "1,234,567");
  ASSERT_EQ(TYP_Evaluate(&v, 4, TYP_INTEGER, "2,000", 0, nullptr, nullptr), 0u);
  EXPECT_EQ(v, 2000);
  TYP_LoadSeparators();
  EXPECT_EQ(TYP_FillChar(1), ',');
  // The lookup is a global hook. It must be put back at the end, or later tests would load the bad
  // separators too.
  TypTextFn saved = TYP_FormatTextLookup;
  TYP_FormatTextLookup = [](char* b, u32 size, u32 id) -> u32 {
    // Only the separator text is replaced, and every other id is still answered by the built-in
    // texts, which the raised error may need.
    if (id != TYP_ID_SEPARATORS) return TYP_FormatBuiltinText(b, size, id);
    std::strcpy(b, ",.;");
    return 3;
  };
  EXPECT_EQ(raisedBy([] { TYP_LoadSeparators(); }), TYP_ERR_FMT_SEPARATORS);
  TYP_FormatTextLookup = saved;
}

// ---- format texts: compile and write back -------------------------------------------------------

std::string compileError(TypeCode target, const char* text, u32 outSize = 64) {
  // The code is returned as decimal text, so a mismatch prints as a readable number; "0" means
  // that the text compiled.
  return std::to_string(raisedBy([&] {
    // Larger than any outSize passed below, so the limit under test is the size argument and not
    // the block.
    u8 out[300];
    const TypParam params[] = {TypArg(TYP_FORMATTARGET, &target), TypEnd()};
    TYP_Evaluate(out, outSize, TYP_FORMATSPEC, text, 0, nullptr, params);
  }));
}

TEST_F(FormatTable, FormatTextsCompileAndWriteBack) {
  // The meaning of a field byte depends on the target type: 3 is the sign of an Integer but the
  // caption of a Boolean. This is why the target goes in as a parameter both for compiling and for
  // writing back.
  struct Case {
    TypeCode target;
    const char* written;
    Bytes compiled;
  };
  // A number in brackets is a character code, so 60 compiles to the bracket itself, which could
  // not be written plainly. The two ends of a precision are 16-bit numbers with the lower byte
  // first, 2:2 being 2, 0, 2, 0, and an open upper end is stored as 255.
  const Case cases[] = {
      {TYP_INTEGER, "<Sign><Integer,8>", {3, 0, 4, 8, 0}},
      {TYP_INTEGER, "a<60>b", {'a', '<', 'b', 0}},
      {TYP_INTEGER,
       "<Integer Thousand,10><Fill Character,*><Separator,<2>>",
       {6, 10, 29, '*', 25, 2, 0}},
      {TYP_INTEGER, "x<Standard Format,2>y", {'x', 1, 2, 'y', 0}},
      {TYP_BOOLEAN, "<Numbers><Caption>", {21, 3, 0, 0}},
      {TYP_DECIMAL,
       "<Sign><Integer><Decimals><Precision,2:2>",
       {3, 0, 4, 0, 5, 0, 30, 2, 0, 2, 0, 0}},
      {TYP_DECIMAL, "<Precision,0:>", {30, 0, 0, 255, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const TypParam params[] = {TypArg(TYP_FORMATTARGET, &c.target), TypEnd()};
    u8 out[64];
    u32 position = 0;
    ASSERT_EQ(TYP_Evaluate(out, sizeof out, TYP_FORMATSPEC, c.written, 0, &position, params), 0u);
    EXPECT_EQ(position, std::strlen(c.written));
    EXPECT_EQ(Bytes(out, out + c.compiled.size()), c.compiled);
    // The compiled form holds zeros that are widths or upper bytes of a precision, so the size has
    // to be found by stepping through the fields and not by looking for the first zero.
    EXPECT_EQ(TYP_ValueSize(TYP_FORMATSPEC, out), static_cast<i32>(c.compiled.size()));
    EXPECT_EQ(formatted(out, TYP_FORMATSPEC, nullptr, params), c.written);
  }
  // The compiled text formats a value.
  TypeCode target = TYP_INTEGER;
  const TypParam params[] = {TypArg(TYP_FORMATTARGET, &target), TypEnd()};
  u8 spec[32];
  TYP_Evaluate(spec, sizeof spec, TYP_FORMATSPEC, "[<Sign><Integer,4>]", 0, nullptr, params);
  i32 v = -42;
  // The sign field has no width, and the digits fill their four places from the right, which puts
  // the blanks between the minus sign and 42.
  EXPECT_EQ(formatted(&v, TYP_INTEGER, spec), "[-  42]");
}

TEST_F(FormatTable, MalformedFormatTextsAreRefusedWithTheirCodes) {
  const std::string syntax = std::to_string(TYP_ERR_FMT_SYNTAX);
  EXPECT_EQ(compileError(TYP_INTEGER, "abc<"), syntax);
  EXPECT_EQ(compileError(TYP_INTEGER, "<Nonsense>"), syntax);
  // A width is a single byte in the compiled form, so 300 cannot be stored.
  EXPECT_EQ(compileError(TYP_INTEGER, "<Integer,300>"), syntax);
  EXPECT_EQ(compileError(TYP_INTEGER, "<Integer,8"), syntax);
  EXPECT_EQ(compileError(TYP_INTEGER, "<Fill Character>"), syntax);
  // Field values past 14 are no fields (12 + 3 = 15).
  EXPECT_EQ(compileError(TYP_INTEGER, "<12,0>"), syntax);
  // Codes below 32 are taken by fields and options, so they cannot be given as literal characters.
  // This has its own code, unlike the syntax errors.
  EXPECT_EQ(compileError(TYP_INTEGER, "<5>"), std::to_string(TYP_ERR_EVAL_INVALID));
  // The compiled form is 4, 8, 3, 0 and the end byte, five bytes for a room of four.
  EXPECT_EQ(compileError(TYP_INTEGER, "<Integer,8><Sign>", 4),
            std::to_string(TYP_ERR_EVAL_TEXT_LONG));
  // The one catchable code is returned when expected, with the position of
  // the fault and the output terminated.
  TypeCode target = TYP_INTEGER;
  const TypParam params[] = {TypArg(TYP_FORMATTARGET, &target), TypEnd()};
  u8 out[16];
  std::memset(out, 0xEE, sizeof out);
  u32 position = 0;
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID});
  EXPECT_EQ(TYP_Evaluate(out, sizeof out, TYP_FORMATSPEC, "ab<7>", 0, &position, params),
            TYP_ERR_EVAL_INVALID);
  // The fault is reported at the opening bracket, index 2, and not at the digit inside it.
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{'a', 'b', 0}));
  // Characters below 32 end the written form.
  ASSERT_EQ(TYP_Evaluate(out, sizeof out, TYP_FORMATSPEC, "ab\ncd", 0, &position, params), 0u);
  // The newline ends the text without an error, and cd is not compiled.
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{'a', 'b', 0}));
}

// ---- bounds
// ---------------------------------------------------------------------------------------

TEST_F(FormatTable, NothingIsReadPastAValue) {
  // Texts without a terminator within their largest size.
  Exact text(Bytes(260, 'a'));
  EXPECT_EQ(formatted(text.p, TYP_TEXT).size(), 260u);
  // One length byte and 260 characters. The value 255 in front marks a text Code, so the first
  // byte gives no length and only the largest size can end the read.
  Bytes code(261, 'B');
  code[0] = 255;
  Exact c(code);
  EXPECT_EQ(formatted(c.p, TYP_CODE).size(), 260u);
  // Fixed-size values in blocks of exactly their size.
  Exact i16v(bytesOf<i16>(-7));
  EXPECT_EQ(formatted(i16v.p, TYP_INT16), "-7");
  Exact b(bytesOf<u8>('z'));
  EXPECT_EQ(formatted(b.p, TYP_BYTE), "z");
  // A format text without its end byte is read to 261 bytes at most.
  Exact longFormat(Bytes(261, 'x'));
  // The output has room for more than 261 characters, so the result is limited by the length of
  // the format and not by the block.
  EXPECT_EQ(formatted("", TYP_TEXT, longFormat.p, nullptr, 300).size(), 261u);
  // The zeros at offsets 1, 4 and 6 belong to a width and a precision. Stopping at the first of
  // them would give a size of 2 in place of 9.
  const u8 spec[] = {3, 0, 30, 2, 0, 2, 0, 'x', 0};
  EXPECT_EQ(TYP_ValueSize(TYP_FORMATSPEC, spec), 9);
  // A counted text without a terminator is read within its length.
  Exact digits(Bytes{'4', '2'});
  i32 v = 0;
  // With a length given, the two digits are all that may be touched; a search for a terminator
  // would leave the block.
  ASSERT_EQ(TYP_Evaluate(&v, 4, TYP_INTEGER, reinterpret_cast<const char*>(digits.p), 2, nullptr,
                         nullptr),
            0u);
  EXPECT_EQ(v, 42);
  // The evaluated Text of a counted text is terminated.
  char t[8];
  // A plain copy of the two source bytes would leave t open-ended, so the terminator has to be
  // added by the evaluation.
  ASSERT_EQ(TYP_Evaluate(t, sizeof t, TYP_TEXT, reinterpret_cast<const char*>(digits.p), 2, nullptr,
                         nullptr),
            0u);
  EXPECT_STREQ(t, "42");
}

TEST_F(FormatTable, ATypedValueWithoutRoomForDataIsRefused) {
  // Seven bytes leave the header and no data area. Passed on as an output
  // size of 0, a Code would take that as its largest size and write past
  // the output.
  const u16 code = TYP_CODE;
  const TypParam codes[] = {TypArg(TYP_TYPEDVALUETYPE, &code), TypEnd()};
  Bytes out(16, 0xEE);
  EXPECT_EQ(
      raisedBy([&] { TYP_Evaluate(out.data(), 7, TYP_TYPEDVALUE, "abc", 0, nullptr, codes); }),
      TYP_ERR_COPY_SIZE);
  // The comparison starts behind the 4-byte header, so it covers the data area and what lies after
  // the 7 bytes given.
  EXPECT_EQ(Bytes(out.begin() + 4, out.end()), Bytes(12, 0xEE));
  // With room for it the Code is evaluated.
  ASSERT_EQ(TYP_Evaluate(out.data(), 12, TYP_TYPEDVALUE, "abc", 0, nullptr, codes), 0u);
  // The Code takes a length byte, three characters and a terminator, 5 bytes padded to 8, which
  // with the header fills the 12 bytes exactly.
  EXPECT_EQ(TYP_ValueSize(TYP_TYPEDVALUE, out.data()), 12);
}

}  // namespace
