// Tests of the character tables and the key form: the built-in tables, the
// exact key bytes of every keyed type, the agreement of bytewise key order with
// the runtime's compare order over random values, installing sets, and the
// written forms of character-table sets.
#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "rt/tests/rt_fixture.h"
#include "types/cht.h"
#include "types/dec.h"
#include "rt/keyfile.h"
#include "rt/str.h"
#include "types/tstr.h"
#include "types/typ.h"
#include "types/typ_start.h"

using namespace rt;
using rttest::lastError;
using rttest::raisedBy;
using rttest::region;
using rttest::shownMessages;

namespace {

using Bytes = std::vector<u8>;

// Gives the tests a running runtime with the character tables in place. CHT_Tables is global and
// several tests install other sets, so the fixture copies it before a test and puts it back
// afterwards; without that, later tests would see foreign weights.
class KeyForm : public rttest::RuntimeTest {
 protected:
  // The files and type services are set up before the base class does its part, the character
  // tables after it. The copy is taken last so that it holds the tables exactly as a test finds
  // them.
  void SetUp() override {
    rttest::UseShippedFiles();
    TYP_InstallServices();
    RuntimeTest::SetUp();
    CHT_Init();
    // Registering the dispatcher under class 43 lets registry calls such as TYP_TypeName reach the
    // names of the table entries.
    TYP_RegisterClass(CHT_ClassDispatcher(), 43);
    saved_ = CHT_Tables;
  }
  void TearDown() override {
    CHT_Tables = saved_;  // tables outlive a runtime stop
    RuntimeTest::TearDown();
  }
  // Also the baseline for tests that check that an install left the tables unchanged.
  CharTables saved_;
};

// A field list {type, 0}, {0, size}: one field of the given size.
struct OneField {
  // Pairs of type and offset. A field's size is the next pair's offset minus its own, so the
  // closing pair {0, size} is what gives the single field its length.
  u16 e[4];
  OneField(TypeCode type, u32 size) : e{type, 0, 0, static_cast<u16>(size)} {}
};

// Works on its own copy, because the transform converts in place. The arguments after the list are
// one field, direction 1 for value to key, and 0 extra bytes between the pairs.
Bytes toKey(TypeCode type, Bytes value) {
  OneField f(type, static_cast<u32>(value.size()));
  CHT_KeyTransform(value.data(), f.e, 1, 1, 0);
  return value;
}
// The same call with direction 0, from key form back to the stored value.
Bytes fromKey(TypeCode type, Bytes value) {
  OneField f(type, static_cast<u32>(value.size()));
  CHT_KeyTransform(value.data(), f.e, 1, 0, 0);
  return value;
}

// The stored order of a 32-bit value, low byte first, spelled out so that the tables below can
// show both forms as bytes.
Bytes le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }
// The zero fill supplies the terminator as long as s is shorter than size; a longer s would run
// past the buffer.
Bytes textField(const char* s, u32 size) {
  Bytes b(size, 0);
  std::memcpy(b.data(), s, std::strlen(s));
  return b;
}
// Byte 0 is the prefix and the characters start at byte 1. The prefix is derived from the
// characters, so they have to be copied first: "AB" gets 255, "12" gets 2 and an empty code 0.
Bytes codeField(const char* s, u32 size) {
  Bytes b(size, 0);
  std::memcpy(b.data() + 1, s, std::strlen(s));
  TSTR_SetCodePrefix(b.data());
  return b;
}
// A Decimal from its sign/exponent byte and its digit bytes from the top (byte 9 down).
Bytes dec(u8 head, std::initializer_list<u8> top) {
  Bytes b(12, 0);
  // The head byte has the sign in its top bit and the exponent counted from 0x40. Digits are
  // packed two to a byte with the first one before the decimal point, so 123.45 is 0x42 with 12 34
  // 50, that is 1.2345 times 10^2.
  b[0] = head;
  int i = 9;
  // Digit bytes go from byte 9 down to byte 1, so at most nine fit before the head would be
  // overwritten. Bytes 10 and 11 stay zero.
  for (u8 d : top) b[i--] = d;
  return b;
}
// The parentheses matter: they ask for n copies of v, where braces would list two elements.
Bytes rep(u8 v, int n) { return Bytes(n, v); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- built-in tables ---------------------------------------------------------

TEST_F(KeyForm, BuiltinWeightsCaseAndClasses) {
  // Blank weighs 0, the same as the zero fill in a text key, which is why such a key also has to
  // carry its length. The terminator character itself weighs 127.
  struct {
    u8 c, weight;
  } weights[] = {{' ', 0},   {'a', 1},    {'A', 7},    {'b', 12},   {'B', 13},
                 {'z', 105}, {0x91, 107}, {0x9B, 111}, {0x86, 115}, {'0', 117},
                 {'9', 126}, {0, 127},    {0xFF, 255}};
  for (auto w : weights) {
    EXPECT_EQ(CHT_Weight(w.c), w.weight) << int(w.c);
    // The order table is the inverse of the weights: 'A' weighs 7, so entry 7 of the order is 'A'.
    EXPECT_EQ(CHT_Tables.map[CHT_ORDER][w.weight], w.c);
  }
  // 0x81 and 0x9A form a case pair outside ASCII, so the mapping has to come from the tables and
  // not from a fixed distance between letters.
  EXPECT_EQ(CHT_Upper('q'), 'Q');
  EXPECT_EQ(CHT_Upper(0x81), 0x9A);
  EXPECT_EQ(CHT_Lower(0x9A), 0x81);
  EXPECT_EQ(CHT_Lower('Q'), 'q');
  EXPECT_EQ(CHT_Tables.map[CHT_FOLD][0xB5], 'a');    // first of the a group
  EXPECT_EQ(CHT_Tables.map[CHT_GROUPS]['a'], 0xC7);  // last of the a group
  EXPECT_EQ(CHT_Tables.map[CHT_GROUPS]['5'], '5');
  // The whole bit set is compared, so an extra bit fails as well as a missing one. 'g' lies just
  // past the hex letters, and 0x1F is both control and graphic.
  struct {
    u8 c, bits;
  } classes[] = {{'A', CHT_CLASS_UPPER | CHT_CLASS_HEX},
                 {'g', CHT_CLASS_LOWER},
                 {'5', CHT_CLASS_DIGIT | CHT_CLASS_HEX},
                 {' ', CHT_CLASS_BLANK},
                 {'_', CHT_CLASS_UNDERSCORE},
                 {0x1F, CHT_CLASS_CONTROL | CHT_CLASS_GRAPHIC},
                 {0x7F, CHT_CLASS_CONTROL},
                 {0xC4, CHT_CLASS_GRAPHIC},
                 {0x9A, CHT_CLASS_UPPER},
                 {0x81, CHT_CLASS_LOWER}};
  for (auto c : classes) EXPECT_EQ(CHT_Class(c.c), c.bits) << int(c.c);
  // The built-in set installed gives the tables held from load on.
  CHT_InstallTables(CHT_BuiltinSet());
  EXPECT_EQ(std::memcmp(&CHT_Tables, &saved_, sizeof saved_), 0);
}

TEST_F(KeyForm, CollationOrderAndComparisons) {
  // Blank first, small letters before capitals, accented letters with their
  // base letter, 0x86 after z, 0x91 and 0x9B, digits after all letters.
  const char* sorted[] = {" ",    "a", "\x85", "A",    "b",    "y",
                          "\x98", "z", "\x91", "\x9B", "\x86", "0"};
  // Checking neighbours is enough to fix the order of the whole list, given that the comparison is
  // transitive.
  for (size_t i = 0; i + 1 < std::size(sorted); i++) {
    EXPECT_EQ(CHT_CompareText(sorted[i], sorted[i + 1], CHT_WEIGHTS), -1) << i;
  }
  // A text that is a prefix of the other comes first, even though the extra blank weighs 0. The
  // last argument picks the table: the weights tell cases apart, the upper table joins them and
  // the fold table joins a whole group.
  EXPECT_EQ(CHT_CompareText("ab", "ab ", CHT_WEIGHTS), -1);
  EXPECT_EQ(CHT_CompareText("abc", "ABC", CHT_UPPER), 0);
  EXPECT_EQ(CHT_CompareText("abc", "ABD", CHT_UPPER), -1);
  EXPECT_EQ(CHT_CompareText("\x85x", "ax", CHT_FOLD), 0);  // same group
  EXPECT_EQ(CHT_CommonPrefix("HeLLo", "hello", 5, CHT_UPPER), 5u);
  // "Help" and "hello" part at index 3, p against l, so three characters are shared.
  EXPECT_EQ(CHT_CommonPrefix("Help", "hello", 4, CHT_UPPER), 3u);
  // "BETA" starts at 6 and "beta" at 11. Ignoring case, a forward search stops at 6 and a backward
  // one at 11; by weights the capitals do not match and the forward search goes on to 11. With
  // TSTR_FIND_END a miss gives the position of the terminator instead of null.
  const char* t = "Alpha BETA beta";
  EXPECT_EQ(CHT_FindText(t, "beta", 0, CHT_UPPER), t + 6);
  EXPECT_EQ(CHT_FindText(t, "beta", TSTR_FIND_BACKWARD, CHT_UPPER), t + 11);
  EXPECT_EQ(CHT_FindText(t, "beta", 0, CHT_WEIGHTS), t + 11);
  EXPECT_EQ(CHT_FindText(t, "gamma", 0, CHT_UPPER), nullptr);
  EXPECT_EQ(CHT_FindText(t, "gamma", TSTR_FIND_END, CHT_UPPER), t + std::strlen(t));
  // An array and not a literal, because the translation writes into it.
  char text[] = "Mixed Case";
  CHT_TranslateText(text, CHT_UPPER);
  EXPECT_STREQ(text, "MIXED CASE");
  // Text values of the registry compare through the tables.
  EXPECT_EQ(TYP_Compare(TYP_TEXT, "b", "B"), -1);
  EXPECT_EQ(TYP_Compare(TYP_TEXT, "z", "0"), -1);
}

// ---- exact key bytes -----------------------------------------------------------

TEST_F(KeyForm, KeyBytesOfEveryKeyedType) {
  // The size of the stored bytes is also the field size. Signed integers become high byte first
  // with the sign bit flipped, so -1 (7F FF FF FF) sorts below 0 (80 00 00 00); Boolean, Date and
  // Time are just reversed. A ValueRef has its first word reversed and its second left as stored.
  // Negative Decimals have their head and digit bytes inverted, so 0x10 becomes 0xEF, while the
  // two last bytes stay zero.
  struct Case {
    const char* what;
    TypeCode type;
    Bytes stored;
    Bytes key;
  } cases[] = {
      {"Integer -1", TYP_INTEGER, le32(0xFFFFFFFF), {0x7F, 0xFF, 0xFF, 0xFF}},
      {"Integer 0", TYP_INTEGER, le32(0), {0x80, 0, 0, 0}},
      {"Integer 1", TYP_INTEGER, le32(1), {0x80, 0, 0, 1}},
      {"Integer min", TYP_INTEGER, le32(0x80000000), {0, 0, 0, 0}},
      {"Integer 0x12345678", TYP_INTEGER, le32(0x12345678), {0x92, 0x34, 0x56, 0x78}},
      {"Option 2", TYP_OPTION, le32(2), {0x80, 0, 0, 2}},
      {"TextId", TYP_TEXTID, le32(0x2B0064), {0x80, 0x2B, 0x00, 0x64}},
      {"ErrorCode", TYP_ERRORCODE, le32(0x12B0001), {0x81, 0x2B, 0x00, 0x01}},
      {"Int16 -1 in 4", TYP_INT16, {0xFF, 0xFF, 0xAA, 0xBB}, {0x7F, 0xFF, 0xAA, 0xBB}},
      {"Int16 258", TYP_INT16, {0x02, 0x01}, {0x81, 0x02}},
      {"Boolean true", TYP_BOOLEAN, le32(1), {0, 0, 0, 1}},
      {"Date 1 Jan 2000", TYP_DATE, {0xEB, 0x4A, 0x16, 0x00}, {0x00, 0x16, 0x4A, 0xEB}},
      {"Time 12:00", TYP_TIME, le32(43200001), {0x02, 0x93, 0x2E, 0x01}},
      {"TypeCode", TYP_TYPECODE, {0x00, 0x87}, {0x87, 0x00}},
      {"ValueRef",
       TYP_VALUEREF,
       cat(le32(0x01020304), le32(0xAABBCCDD)),
       {0x01, 0x02, 0x03, 0x04, 0xDD, 0xCC, 0xBB, 0xAA}},
      {"VarBytes", TYP_VARBYTES, {9, 8, 7}, {9, 8, 7}},
      {"Decimal 0", TYP_DECIMAL, rep(0, 12), cat({0x80}, rep(0, 11))},
      {"Decimal 1", TYP_DECIMAL, dec(0x40, {0x10}), cat({0xC0, 0x10}, rep(0, 10))},
      {"Decimal -1", TYP_DECIMAL, dec(0xC0, {0x10}), cat(cat({0x3F, 0xEF}, rep(0xFF, 8)), {0, 0})},
      {"Decimal 0.05", TYP_DECIMAL, dec(0x3E, {0x50}), cat({0xBE, 0x50}, rep(0, 10))},
      {"Decimal 123.45", TYP_DECIMAL, dec(0x42, {0x12, 0x34, 0x50}),
       cat({0xC2, 0x12, 0x34, 0x50}, rep(0, 8))},
      {"Decimal -123.45", TYP_DECIMAL, dec(0xC2, {0x12, 0x34, 0x50}),
       cat(cat({0x3D, 0xED, 0xCB, 0xAF}, rep(0xFF, 6)), {0, 0})},
      {"Decimal 2147483647", TYP_DECIMAL, dec(0x49, {0x21, 0x47, 0x48, 0x36, 0x47}),
       cat({0xC9, 0x21, 0x47, 0x48, 0x36, 0x47}, rep(0, 6))},
      {"Decimal 999999999999999999", TYP_DECIMAL,
       dec(0x51, {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99}),
       cat(cat({0xD1}, rep(0x99, 9)), {0, 0})},
      // Text: weights, zero fill, the length in the last byte.
      {"Text AB", TYP_TEXT, textField("AB", 6), {7, 13, 0, 0, 0, 2}},
      {"Text AB blank", TYP_TEXT, textField("AB ", 6), {7, 13, 0, 0, 0, 3}},
      {"Text ab", TYP_TEXT, textField("ab", 6), {1, 12, 0, 0, 0, 2}},
      {"Text empty", TYP_TEXT, textField("", 3), {0, 0, 0}},
      {"Text filling the field", TYP_TEXT, textField("zz", 3), {105, 105, 2}},
      {"Text with garbage after it", TYP_TEXT, {'a', 0, 'x', 'y', 0}, {1, 0, 0, 0, 1}},
      {"DateFormula", TYP_DATE_FORMULA, textField("1D", 5), {118, 20, 0, 0, 2}},
      {"Code AB", TYP_CODE, codeField("AB", 6), {255, 7, 13, 0, 0, 2}},
      {"Code 12", TYP_CODE, codeField("12", 6), {2, 118, 119, 0, 0, 2}},
      {"Code empty", TYP_CODE, codeField("", 3), {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Both directions are checked: the exact key bytes first, then the way back from those same
    // bytes.
    Bytes key = toKey(c.type, c.stored);
    EXPECT_EQ(key, c.key) << c.what;
    // Back from key form: the value again (bytes after a text's terminator
    // are zero in key form and stay zero).
    Bytes back = fromKey(c.type, key);
    Bytes expect = c.stored;
    // The type is tested first because some other values have fewer than three bytes, while the
    // Text rows all have at least three.
    if (c.type == TYP_TEXT && c.stored[1] == 0 && c.stored[2] == 'x') expect = {'a', 0, 0, 0, 0};
    EXPECT_EQ(back, expect) << c.what;
  }
}

TEST_F(KeyForm, DecimalKeysSortNumerically) {
  // In ascending numeric order.
  Bytes values[] = {dec(0xC2, {0x12, 0x34, 0x50}),  // -123.45
                    dec(0xC0, {0x20}),              // -2
                    dec(0xC0, {0x10}),              // -1
                    dec(0xBE, {0x50}),              // -0.05
                    rep(0, 12),                     // 0
                    dec(0x37, {0x10}),              // 10^-9
                    dec(0x3E, {0x50}),              // 0.05
                    dec(0x40, {0x10}),              // 1
                    dec(0x40, {0x20}),              // 2
                    dec(0x42, {0x12, 0x34, 0x50}),  // 123.45
                    dec(0x49, {0x21, 0x47, 0x48, 0x36, 0x47}),
                    dec(0x51, {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99}),
                    dec(0x54, {0x10})};  // 10^20
  // Compares neighbours in three ways: as key bytes, through DEC_Compare on the stored values, and
  // against the key made by the decimal module.
  for (size_t i = 0; i + 1 < std::size(values); i++) {
    // Inverting the negatives is what turns their order round: -2 becomes 3F DF and -1 becomes 3F
    // EF, so -2 comes first although its digit is larger.
    Bytes a = toKey(TYP_DECIMAL, values[i]), b = toKey(TYP_DECIMAL, values[i + 1]);
    EXPECT_LT(STR_CompareBytes(a.data(), b.data(), 12), 0) << i;
    EXPECT_LT(DEC_Compare(reinterpret_cast<const Decimal*>(values[i].data()),
                          reinterpret_cast<const Decimal*>(values[i + 1].data())),
              0)
        << i;
    // The decimal module's own key form is the same.
    Decimal d;
    // DEC_ToKey converts in place, so it gets a copy and the table value stays in stored form for
    // the next round.
    std::memcpy(d.b, values[i].data(), 12);
    DEC_ToKey(&d);
    EXPECT_EQ(std::memcmp(d.b, a.data(), 12), 0) << i;
  }
}

// ---- the order of key forms is the compare order ------------------------------

template <class Gen>
void checkOrder(TypeCode type, u32 size, int rounds, Gen gen) {
  // Draws two values per round and requires the same answer from the runtime's comparison and from
  // the bytes of their keys. A failed ASSERT leaves just this helper, so the caller still goes on
  // to its next type.
  for (int i = 0; i < rounds; i++) {
    Bytes a = gen(), b = gen();
    ASSERT_EQ(a.size(), size);
    i32 want = TYP_Compare(type, a.data(), b.data());
    Bytes ka = toKey(type, a), kb = toKey(type, b);
    int got = STR_CompareBytes(ka.data(), kb.data(), size);
    // Tests for equality, not just the same sign, so both functions have to use the same -1, 0 and
    // 1.
    ASSERT_EQ(got, want) << "type " << std::hex << type << " round " << std::dec << i;
    // The way back must restore all bytes, so generators have to leave zeros after a text's end;
    // the transform would clear anything else there.
    ASSERT_EQ(fromKey(type, ka), a);
  }
}

TEST_F(KeyForm, BytewiseKeyOrderIsCompareOrder) {
  // The fixed seed repeats the same values on each run, so the round named in a failure can be
  // reached again.
  std::mt19937 rng(20240515);
  // Gives 0 to n - 1; n must not be 0.
  auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
  checkOrder(TYP_INTEGER, 4, 4000, [&] {
    static const u32 edges[] = {0, 1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF};
    // Three draws in four shift a random word right by 0 to 31 bits, so small and large magnitudes
    // both turn up, and half of those are then inverted, which brings in negatives. The remaining
    // quarter comes from the edge values.
    return le32(pick(4) ? static_cast<u32>(rng()) >> pick(32) ^ (pick(2) ? 0xFFFFFFFF : 0)
                        : edges[pick(5)]);
  });
  // About one date in ten is 0, so that the empty value is often compared with real ones.
  checkOrder(TYP_DATE, 4, 3000, [&] { return le32(pick(10) ? 1 + pick(7304850) : 0); });
  checkOrder(TYP_TIME, 4, 3000, [&] { return le32(pick(10) ? 1 + pick(86400000) : 0); });
  checkOrder(TYP_DECIMAL, 12, 4000, [&] {
    Bytes d(12, 0);
    // Zero has to be twelve zero bytes, the form it has in the key table above.
    if (pick(12) == 0) return d;  // zero
    // Exponents close together so that digits decide often.
    d[0] = static_cast<u8>(60 + pick(8)) | (pick(2) ? 0x80 : 0);
    // From 1 to 18 digits, which fills at most the nine bytes 9 down to 1.
    int digits = 1 + static_cast<int>(pick(18));
    for (int k = 0; k < digits; k++) {
      // The first digit is drawn from 1 to 9, since a leading zero would break the form in which
      // the exponent belongs to the first digit.
      u32 v = k == 0 ? 1 + pick(9) : pick(10);
      u8& byte = d[9 - k / 2];
      // Even k starts a byte in its high half and odd k adds the low half: digits 0 and 1 go to
      // byte 9, digits 2 and 3 to byte 8.
      byte = static_cast<u8>(k % 2 ? byte | v : v << 4);
    }
    return d;
  });
  // Texts from an alphabet of letters in both cases, accented letters, blanks
  // and digits, so that equal prefixes, trailing blanks and case pairs are common.
  const std::string alphabet = std::string("aAbB zZ09") + "\x85\x86\x91\x9B\x8F\x98\xB7";
  auto text = [&](u32 size, size_t offset) {
    Bytes t(size, 0);
    // The length is at most size - offset - 1, so the last byte stays zero. It ends the text and
    // gives the key room for its length.
    u32 len = pick(size - offset);
    for (u32 k = 0; k < len; k++) t[offset + k] = alphabet[pick(static_cast<u32>(alphabet.size()))];
    return t;
  };
  checkOrder(TYP_TEXT, 8, 6000, [&] { return text(8, 0); });
  checkOrder(TYP_CODE, 8, 6000, [&] {
    Bytes c = text(8, 1);
    // Half the codes are all digits and the others are upper-cased text, so that codes with
    // different kinds of prefix meet in one comparison.
    if (pick(2)) {
      // Replaces characters up to the terminator and so keeps the drawn length.
      for (size_t k = 1; k < 8 && c[k]; k++) c[k] = static_cast<u8>('0' + pick(10));
    } else {
      CHT_TranslateText(reinterpret_cast<char*>(c.data() + 1), CHT_UPPER);
    }
    // Comes last because the prefix depends on the final characters; set earlier, it would
    // describe text that has since been replaced.
    TSTR_SetCodePrefix(c.data());
    return c;
  });
}

// ---- records, field lists and errors ----------------------------------------------

TEST_F(KeyForm, RecordThroughFieldDescriptors) {
  // 16-byte descriptors with the type and offset words at 12 and 14; the
  // transform gets the first type word and stride 12, the sentinel gives the
  // end of the last field.
  struct Desc {
    // These twelve bytes are what the stride of 12 skips: it counts from the end of one type and
    // offset pair to the start of the next, not from one descriptor to the next.
    u32 a, b, c;
    u16 type;
    i16 offset;
  } descs[] = {
      {0, 1, 0, TYP_INTEGER, 0}, {0, 2, 0, TYP_TEXT, 4}, {0, 3, 0, TYP_CODE, 12}, {0, 0, 0, 0, 20}};
  static_assert(sizeof(Desc) == 16);
  // The record is 4 + 8 + 8 = 20 bytes, matching the offset in the closing descriptor.
  Bytes rec = cat(cat(le32(5), textField("b", 8)), codeField("7", 8));
  Bytes original = rec;
  CHT_KeyTransform(rec.data(), &descs[0].type, 3, 1, 12);
  // The text "b" gives weight 12, zero fill and length 1. The code "7" keeps its prefix 1, then
  // has weight 117 + 7 = 124 and its own length in the last byte of its field.
  Bytes want = cat(cat({0x80, 0, 0, 5}, {12, 0, 0, 0, 0, 0, 0, 1}), {1, 124, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(rec, want);
  CHT_KeyTransform(rec.data(), &descs[0].type, 3, 0, 12);
  EXPECT_EQ(rec, original);
}

TEST_F(KeyForm, FieldsWithoutRoomOrKeyFormRaise) {
  // Direction 1 makes keys and 0 reads them. Three characters in a three-byte text field fail
  // because the last byte is needed for the length. Read back, a length of 5 in a three-byte field
  // must be refused before it is used.
  struct Case {
    const char* what;
    TypeCode type;
    Bytes value;
    u32 direction;
    ErrorCode code;
  } cases[] = {
      {"byte field", TYP_BYTE, {1, 0, 0, 0}, 1, CHT_ERR_NO_KEY_FORM},
      {"list type", TYP_TAGLIST, {0, 0, 0, 0}, 1, CHT_ERR_NO_KEY_FORM},
      {"text in the last byte", TYP_TEXT, {'a', 'b', 'c'}, 1, CHT_ERR_TEXT_NO_ROOM},
      {"text field of no bytes", TYP_TEXT, {}, 1, CHT_ERR_TEXT_NO_ROOM},
      {"code in the last byte", TYP_CODE, {255, 'A', 'B'}, 1, CHT_ERR_TEXT_NO_ROOM},
      {"key length past the field", TYP_TEXT, {1, 1, 5}, 0, CHT_ERR_TEXT_NO_ROOM},
      {"integer in 2 bytes", TYP_INTEGER, {1, 0}, 1, CHT_ERR_FIELD_SIZE},
      {"decimal in 8 bytes", TYP_DECIMAL, Bytes(8, 0), 0, CHT_ERR_FIELD_SIZE},
  };
  for (const Case& c : cases) {
    // A fresh copy for the call, since the transform writes into its buffer.
    Bytes v = c.value;
    EXPECT_EQ(raisedBy([&] {
                OneField f(c.type, static_cast<u32>(v.size()));
                CHT_KeyTransform(v.data(), f.e, 1, c.direction, 0);
              }),
              c.code)
        << c.what;
  }
  // A text of 256 characters cannot give its length in one byte.
  Bytes longText(300, 'a');
  // The field has 300 bytes, so space is not the reason for the error: 256 is simply one more than
  // a length byte can hold.
  longText[256] = 0;
  EXPECT_EQ(raisedBy([&] { toKey(TYP_TEXT, longText); }), CHT_ERR_TEXT_NO_ROOM);
  // A failing field leaves the fields before it unconverted.
  u16 fields[] = {TYP_INTEGER, 0, TYP_TEXT, 4, 0, 7};
  // The text field is three bytes with no terminator, so the second field fails. Had the Integer
  // been converted by then, the record would begin 80 00 00 03 and the comparison below would
  // catch it.
  Bytes rec = cat(le32(3), {'x', 'y', 'z'});
  Bytes before = rec;
  EXPECT_EQ(raisedBy([&] { CHT_KeyTransform(rec.data(), fields, 2, 1, 0); }), CHT_ERR_TEXT_NO_ROOM);
  EXPECT_EQ(rec, before);
}

TEST_F(KeyForm, PerFieldConversions) {
  // These functions take the size of the text area without the length byte: 6 characters need a
  // key of 7 bytes.
  u8 key[7];
  CHT_TextToKey(key, "Ab", 6);
  EXPECT_EQ(Bytes(key, key + 7), (Bytes{7, 12, 0, 0, 0, 0, 2}));
  char text[7];
  CHT_KeyToText(text, key, 6);
  EXPECT_STREQ(text, "Ab");
  CHT_TextToKey(key, "abcdef", 6);  // the whole text area, length after it
  // All six places are used and the length still fits because it has a byte of its own; a seventh
  // character has nowhere to go.
  EXPECT_EQ(key[6], 6);
  EXPECT_EQ(raisedBy([&] { CHT_TextToKey(key, "abcdefg", 6); }), CHT_ERR_TEXT_NO_ROOM);
  u8 code[8] = {2, '4', '2', 0};
  // One prefix byte, six characters and one length byte. The prefix is copied as it is and the
  // digits become weights: '4' is 117 + 4 = 121 and '2' is 119.
  u8 ckey[8];
  CHT_CodeToKey(ckey, code, 6);
  EXPECT_EQ(Bytes(ckey, ckey + 8), (Bytes{2, 121, 119, 0, 0, 0, 0, 2}));
  u8 back[8];
  CHT_KeyToCode(back, ckey, 6);
  EXPECT_EQ(Bytes(back, back + 4), (Bytes{2, '4', '2', 0}));
  // The length byte claims 7 characters in an area of 6.
  u8 bad[7] = {1, 1, 1, 1, 1, 1, 7};
  EXPECT_EQ(raisedBy([&] { CHT_KeyToText(text, bad, 6); }), CHT_ERR_TEXT_NO_ROOM);
  u8 w[4] = {1, 2, 3, 4};
  CHT_Swap32(w);
  EXPECT_EQ(Bytes(w, w + 4), (Bytes{4, 3, 2, 1}));
  // Works on the result of the swap before it and touches the first two bytes alone: 4 3 2 1
  // becomes 3 4 2 1.
  CHT_Swap16(w);
  EXPECT_EQ(Bytes(w, w + 4), (Bytes{3, 4, 2, 1}));
}

TEST_F(KeyForm, KeyedFileStoresKeyForms) {
  // With CHT_Init the keyed file sorts records by key form: -1 before 1 as
  // Integers, which plain little-endian bytes would not give.
  KeyFile* kf = nullptr;
  ASSERT_EQ(region(EXC_REPORT_KEEP,
                   [&] {
                     KF_Create(&kf, nullptr, 8192, 64, KF_FLAG_DEFERRED);
                     // One Integer field from offset 0 to 4. The types are set before the first
                     // insert, because they decide where a record is placed.
                     static const u16 fields[] = {TYP_INTEGER, 0, 0, 4};
                     KF_SetFieldTypes(kf, 1, fields, 0);
                     for (i32 v : {1, -1, 0, 300}) {
                       Bytes r = le32(static_cast<u32>(v));
                       KF_Insert(kf, r.data(), 4, 4);
                     }
                     // INT_MIN has the lowest Integer key, four zero bytes, and is not among the
                     // inserted values, so a search for ">" lands on the first record.
                     Bytes buf = le32(static_cast<u32>(INT_MIN));
                     u32 len = 0;
                     std::vector<i32> seen;
                     KF_Find(kf, buf.data(), 4, &len, 4, ">");
                     // The search has already filled the buffer, so the loop takes the value
                     // before it steps on; stepping first would lose the lowest record. A result
                     // of 0 from KF_Next ends the walk.
                     for (;;) {
                       i32 v;
                       std::memcpy(&v, buf.data(), 4);
                       seen.push_back(v);
                       if (KF_Next(kf, buf.data(), 4, &len, 4, 1) == 0) break;
                     }
                     // Sorted as raw stored bytes the order would be 0, 1, 300, -1, because -1 is
                     // all FF. The values also read back as normal integers, so the file hands out
                     // the stored form and not the key.
                     EXPECT_EQ(seen, (std::vector<i32>{-1, 0, 1, 300}));
                     KF_Close(kf);
                   }),
            0);
}

// ---- installing sets ---------------------------------------------------------------

TEST_F(KeyForm, InstallWithoutCasePairsOrOrder) {
  u8 set[64] = {};
  // A character list is a count byte followed by that many characters.
  u8 graphic[] = {2, 'x', 'y'};
  TAG_Set(set, sizeof set, CHT_ENTRY_GRAPHIC, graphic, sizeof graphic);
  CHT_InstallTables(set, sizeof set);
  // With no case pairs in the set, both case tables and the fold table must map each character to
  // itself, and no letter bits may be left over from the tables installed before.
  for (int c = 0; c < 256; c++) {
    ASSERT_EQ(CHT_Lower(u8(c)), c);
    ASSERT_EQ(CHT_Upper(u8(c)), c);
    ASSERT_EQ(CHT_Class(u8(c)) & (CHT_CLASS_UPPER | CHT_CLASS_LOWER), 0) << c;
    // Exactly the two listed characters carry the graphic bit; the built-in ones such as 0xC4 have
    // to lose it.
    ASSERT_EQ((CHT_Class(u8(c)) & CHT_CLASS_GRAPHIC) != 0, c == 'x' || c == 'y') << c;
    ASSERT_EQ(CHT_Tables.map[CHT_FOLD][c], c);
  }
  // Without an order the weights and groups stay; controls keep their bits.
  EXPECT_EQ(std::memcmp(CHT_Tables.map[CHT_WEIGHTS], saved_.map[CHT_WEIGHTS], 256), 0);
  EXPECT_EQ(std::memcmp(CHT_Tables.map[CHT_GROUPS], saved_.map[CHT_GROUPS], 256), 0);
  EXPECT_NE(CHT_Class(0x7F) & CHT_CLASS_CONTROL, 0);
}

TEST_F(KeyForm, InstallReversedOrderChangesKeys) {
  u8 set[CHT_SET_MAXSIZE] = {};
  u8 order[512];
  for (int i = 0; i < 256; i++) {
    // The first half lists the characters by weight, so position 0 holds 255 and 'A', which is 65,
    // ends up with weight 190.
    order[i] = static_cast<u8>(255 - i);
    order[256 + i] = static_cast<u8>(i);  // every character its own group
  }
  TAG_Set(set, sizeof set, CHT_ENTRY_ORDER, order, sizeof order);
  CHT_InstallTables(set);
  EXPECT_EQ(CHT_Weight('A'), 255 - 'A');
  EXPECT_EQ(CHT_Tables.map[CHT_ORDER][0], 255);
  // The same text now has a different key, 190 in place of 7. Keys made under one order therefore
  // cannot be compared with keys made under another.
  EXPECT_EQ(toKey(TYP_TEXT, textField("A", 3)), (Bytes{255 - 'A', 0, 1}));
  // 'A' weighs 190 and 'B' 189, so the registry's text comparison turns round along with the keys.
  EXPECT_EQ(TYP_Compare(TYP_TEXT, "A", "B"), 1);
  u8 fold[256];
  // Builds the table from the set into the caller's buffer. As a group of its own, 'q' folds to
  // itself.
  CHT_BuildFoldTable(fold, set);
  EXPECT_EQ(fold['q'], 'q');
}

TEST_F(KeyForm, MalformedSetsChangeNothing) {
  struct Case {
    const char* what;
    TypeCode entry;
    Bytes data;
    ErrorCode code;
  } cases[] = {
      {"order of 511 bytes", CHT_ENTRY_ORDER, Bytes(511, 0), CHT_ERR_BAD_SET},
      {"order that is no permutation", CHT_ENTRY_ORDER, Bytes(512, 0), CHT_ERR_CHAR_TWICE},
      {"pairs without end pair", CHT_ENTRY_CASEPAIRS, {'a', 'A', 'b', 'B'}, CHT_ERR_BAD_SET},
      {"pair with a zero", CHT_ENTRY_CASEPAIRS, {'a', 0, 'b', 'B', 0, 0}, CHT_ERR_BAD_SET},
      {"list longer than its data", CHT_ENTRY_CONTROL, {5, 1, 2}, CHT_ERR_BAD_SET},
  };
  for (const Case& c : cases) {
    u8 set[CHT_SET_MAXSIZE] = {};
    // A valid pair that differs from the built-in x and X. Where the bad entry is of another type,
    // an installer that applied entries as it read them would leave this pair behind, and the
    // comparison with the saved tables would show it.
    u8 pairs[] = {'x', 'Y', 0, 0};
    TAG_Set(set, sizeof set, CHT_ENTRY_CASEPAIRS, pairs, sizeof pairs);
    TAG_Set(set, sizeof set, c.entry, c.data.data(), static_cast<u32>(c.data.size()));
    EXPECT_EQ(raisedBy([&] { CHT_InstallTables(set); }), c.code) << c.what;
    EXPECT_EQ(std::memcmp(&CHT_Tables, &saved_, sizeof saved_), 0) << c.what;
  }
  // An entry whose size runs past the bytes the caller holds.
  u8 set[16] = {0x0B, 0x2B, 0xFC, 0x00};
  // Passing the buffer size is what lets the install notice an entry that reaches past the end.
  EXPECT_EQ(raisedBy([&] { CHT_InstallTables(set, sizeof set); }), CHT_ERR_BAD_SET);
  u8 unterminated[8] = {0x0D, 0x2B, 0x04, 0x00, 1, 'a', 0, 0};
  EXPECT_EQ(raisedBy([&] { CHT_InstallTables(unterminated, sizeof unterminated); }),
            CHT_ERR_BAD_SET);
}

// ---- written forms (class 43) -------------------------------------------------------------

// The class's own methods (the format and evaluate entry points of the
// registry belong to the formatting module).
std::string format(TypeCode type, const void* value) {
  char out[2048];
  // The low 16 bits of the result are the length of the text, so the string is built from that and
  // does not rely on a terminator.
  u32 r = CHT_ClassDispatcher()->format(out, sizeof out, value, TYP_RootType(type), type, nullptr,
                                        nullptr);
  return std::string(out, r & 0xFFFF);
}

// Returns 0 for a text that was read; malformed text raises instead, which the error test catches
// with raisedBy. The optional pos receives how far the reading got.
ErrorCode evaluate(void* out, u32 size, TypeCode type, const std::string& text,
                   u32* pos = nullptr) {
  return CHT_ClassDispatcher()->evaluate(out, size, TYP_RootType(type), type, text.data(),
                                         static_cast<u32>(text.size()), pos, nullptr, nullptr);
}

TEST_F(KeyForm, WrittenFormsRoundTrip) {
  const u8* builtin = CHT_BuiltinSet();
  std::string written = format(TYP_CHARTABLES, builtin);
  EXPECT_EQ(written.find("CasePairs{aA,bB,"), 0u) << written;
  EXPECT_NE(written.find("SortOrder{\" \",a\xA0"), std::string::npos);
  EXPECT_NE(written.find("ControlCharacters{<0><1>"), std::string::npos);
  std::vector<u8> back(CHT_SET_MAXSIZE);
  u32 pos = 0;
  EXPECT_EQ(evaluate(back.data(), CHT_SET_MAXSIZE, TYP_CHARTABLES, written, &pos), 0u);
  // The position must be at the end of the text, otherwise a reader that stopped early could still
  // return 0.
  EXPECT_EQ(pos, written.size());
  // The sizes have to agree before the bytes are compared, since the comparison runs over the size
  // of the built-in set.
  ASSERT_EQ(TAG_Size(back.data()), TAG_Size(builtin));
  EXPECT_EQ(std::memcmp(back.data(), builtin, TAG_Size(builtin)), 0);
  // Special characters are quoted, inner quotes doubled; "<" before a digit escaped.
  u8 list[] = {5, ',', '"', '<', '1', 'x'};
  std::string w = format(TYP_CHARLIST, list);
  // The comma and the quote force quoting, and the inner quote is doubled. A plain "<" followed by
  // 1 would read as the start of a byte number, so it is written as its own code, <60>.
  EXPECT_EQ(w, "\",\"\"<60>1x\"");
  u8 again[16];
  EXPECT_EQ(evaluate(again, sizeof again, TYP_CHARLIST, w), 0u);
  EXPECT_EQ(std::memcmp(again, list, sizeof list), 0);
}

TEST_F(KeyForm, LanguageTablesFromTexts) {
  // The built-in texts are the built-in set, in pieces joined by backslashes.
  char piece[300];
  u32 n = CHT_TextLookup(piece, sizeof piece, CHT_TEXT_ORDER);
  // Stops here on an empty answer, since the next line reads the character at n - 1.
  ASSERT_GT(n, 0u);
  EXPECT_EQ(piece[n - 1], '\\');
  // The set belongs to the region's owner and goes with it.
  ASSERT_EQ(region(EXC_REPORT_KEEP,
                   [&] {
                     void* set = CHT_LoadLanguageTables();
                     // Compared inside the region, because the set is gone once the region ends.
                     // The size comes first so that the byte comparison stays within both sets.
                     ASSERT_EQ(TAG_Size(set), TAG_Size(CHT_BuiltinSet()));
                     EXPECT_EQ(std::memcmp(set, CHT_BuiltinSet(), TAG_Size(set)), 0);
                   }),
            0);
  // The class's name method answers from the same texts.
  char name[40];
  // The code of a set entry works as a type code here, and the result is the length of the name, 9
  // for "SortOrder".
  EXPECT_EQ(TYP_TypeName(name, sizeof name, CHT_ENTRY_ORDER), 9u);
  EXPECT_STREQ(name, "SortOrder");
}

TEST_F(KeyForm, WrittenFormErrors) {
  // The kind of error matters as well as the failure. "ab,a" lacks most characters and also
  // repeats one, and the repeat is what must be reported; "a,b,c" has no repeat, so there the
  // missing characters are. In "aA,bA" the capital belongs to two pairs.
  struct Case {
    const char* what;
    TypeCode type;
    const char* text;
    ErrorCode code;
  } cases[] = {
      {"char twice in a list", TYP_CHARLIST, "abca", CHT_ERR_CHAR_TWICE},
      {"char twice in pairs", TYP_CASEPAIRS, "aA,bA", CHT_ERR_CHAR_TWICE},
      {"pair of three", TYP_CASEPAIRS, "aA,bBc", TYP_ERR_EVAL_INVALID},
      {"order missing chars", TYP_CHARORDER, "a,b,c", CHT_ERR_CHAR_MISSING},
      {"order with a char twice", TYP_CHARORDER, "ab,a", CHT_ERR_CHAR_TWICE},
      {"byte above 255", TYP_CHARLIST, "<300>", TYP_ERR_EVAL_RANGE},
      {"unclosed byte", TYP_CHARLIST, "<12", TYP_ERR_EVAL_INVALID},
      {"unclosed quote", TYP_CHARLIST, "\"ab", TYP_ERR_EVAL_INVALID},
      {"unknown set entry", TYP_CHARTABLES, "Nothing{ab}", TYP_ERR_EVAL_INVALID},
      {"set entry not closed", TYP_CHARTABLES, "GraphicCharacters{ab", TYP_ERR_EVAL_INVALID},
  };
  for (const Case& c : cases) {
    u8 out[CHT_SET_MAXSIZE];
    EXPECT_EQ(raisedBy([&] { evaluate(out, sizeof out, c.type, c.text); }), c.code) << c.what;
  }
  // A duplicate in the order of a set read from texts.
  std::string order = "a,a";
  u8 out[CHT_SET_MAXSIZE];
  // The order is checked in the same way when it is nested in a set: "a,a" is also far from
  // complete, yet the repeated character is the error raised.
  EXPECT_EQ(
      raisedBy([&] { evaluate(out, sizeof out, TYP_CHARTABLES, "SortOrder{" + order + "}"); }),
      CHT_ERR_CHAR_TWICE);
}

}  // namespace
