// Field descriptors: the stored-value checks (the well-formed stored forms of
// each type), layout comparisons and the step to the next field.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "db/field.h"
#include "db_fixture.h"

using namespace rt;

namespace {

// Pins down which stored bytes count as a well-formed value of a type, when two field layouts
// agree or fit, and where the walk to the next field ends. The value tests build a value in memory
// form, turn it into stored form with DB_FieldConvertValue and pass it to DB_FieldCheckStored,
// which answers 0 or an error code. A descriptor is followed by a sentinel because a field's size
// is the distance from its own offset to the next one.
class Field : public dbtest::DbTest {};

// A field of `type` whose stored size is `size`, followed by the sentinel.
struct OneField {
  FieldDesc d[2];
  OneField(TypeCode type, i16 size) {
    d[0] = FieldDesc{0, 1, DB_FIELD_ENABLED | DB_FIELD_ENABLED_NORMAL, type, 0};
    d[1] = FieldDesc{0, 0, 0, 0, size};
  }
};

std::vector<u8> u32Value(u32 v) {
  std::vector<u8> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// Byte 0 takes the prefix, the text follows and zeros fill the rest. The copy is unchecked, so the
// text may have at most size - 1 characters.
std::vector<u8> codeValue(u8 prefix, const char* text, size_t size) {
  std::vector<u8> b(size, 0);
  b[0] = prefix;
  std::memcpy(b.data() + 1, text, std::strlen(text));
  return b;
}

std::vector<u8> textValue(const char* text, size_t size) {
  std::vector<u8> b(size, 0);
  std::memcpy(b.data(), text, std::strlen(text));
  return b;
}

TEST_F(Field, CheckStoredRefusesWhatNoStoredValueCanBe) {
  struct Case {
    const char* what;
    TypeCode type;
    std::vector<u8> memory;  // converted to stored form first
    int patchAt;             // then, when >= 0, this stored byte is set to patch
    u8 patch;
    ErrorCode expect;
  } cases[] = {
      {"Boolean 1", TYP_BOOLEAN, u32Value(1), -1, 0, 0},
      {"Boolean 2", TYP_BOOLEAN, u32Value(2), -1, 0, DB_STORED_BOOLEAN},
      {"closing date of 9999", TYP_DATE, u32Value(7304850), -1, 0, 0},
      {"after 9999", TYP_DATE, u32Value(7304851), -1, 0, DB_STORED_DATE},
      {"23:59:59.999", TYP_TIME, u32Value(86400000), -1, 0, 0},
      {"24:00:00.000", TYP_TIME, u32Value(86400001), -1, 0, DB_STORED_TIME},
      {"Code ABC", TYP_CODE, codeValue(255, "ABC", 12), -1, 0, 0},
      {"Code abc", TYP_CODE, codeValue(255, "abc", 12), -1, 0, DB_STORED_CODE_PREFIX},
      {"Code 123", TYP_CODE, codeValue(3, "123", 12), -1, 0, 0},
      {"Code 123 with prefix 5", TYP_CODE, codeValue(5, "123", 12), -1, 0, DB_STORED_CODE_PREFIX},
      {"Code numeric prefix too long", TYP_CODE, codeValue(3, "123", 12), 0, 11,
       DB_STORED_CODE_NUMERIC},
      {"Code length byte too large", TYP_CODE, codeValue(255, "ABC", 12), 11, 11,
       DB_STORED_CODE_LENGTH},
      {"Code garbage after the text", TYP_CODE, codeValue(255, "ABC", 12), 7, 1,
       DB_STORED_CODE_TRAILER},
      {"Text abc", TYP_TEXT, textValue("abc", 8), -1, 0, 0},
      {"Text full", TYP_TEXT, textValue("abcdefg", 8), -1, 0, 0},
      {"Text length byte too large", TYP_TEXT, textValue("abc", 8), 7, 8, DB_STORED_TEXT_LENGTH},
      {"Text garbage after the text", TYP_TEXT, textValue("abc", 8), 5, 1, DB_STORED_TEXT_TRAILER},
  };
  for (Case& c : cases) {
    OneField f(c.type, static_cast<i16>(c.memory.size()));
    std::vector<u8> stored = c.memory;
    DB_FieldConvertValue(stored.data(), c.type, static_cast<i32>(stored.size()), 1);
    // Patched after the conversion, so the damage lands in the stored form itself. A 12-byte Code
    // keeps its length in byte 11, behind the prefix and room for 10 characters, so 11 is too long
    // there; an 8-byte Text keeps it in byte 7, where 8 exceeds the 7 characters before it.
    if (c.patchAt >= 0) stored[c.patchAt] = c.patch;
    const std::vector<u8> before = stored;
    EXPECT_EQ(DB_FieldCheckStored(stored.data(), f.d), c.expect) << c.what;
    EXPECT_EQ(stored, before) << c.what << ": the check works on a copy";
  }
}

TEST_F(Field, CheckStoredGivesDecimalCodesWithBit15) {
  OneField f(TYP_DECIMAL, 12);
  u8 good[12] = {};  // zero
  DB_FieldConvertValue(good, TYP_DECIMAL, 12, 1);
  EXPECT_EQ(DB_FieldCheckStored(good, f.d), 0u);
  // The high half of 0xA1 is 10, which no decimal digit can be.
  u8 bad[12] = {0x40, 0xA1};  // a digit above 9
  DB_FieldConvertValue(bad, TYP_DECIMAL, 12, 1);
  // The low half 0x8008 is 0x8000, bit 15, plus 8.
  EXPECT_EQ(DB_FieldCheckStored(bad, f.d), 0x1328008u);
}

TEST_F(Field, FitsIsAsymmetricAndNextStopsAtTheSentinel) {
  const FieldDesc code20[2] = {{0, 1, DB_FIELD_ENABLED, TYP_CODE, 0}, {0, 0, 0, 0, 24}};
  const FieldDesc code30[2] = {{0, 2, DB_FIELD_ENABLED, TYP_CODE, 0}, {0, 0, 0, 0, 32}};
  EXPECT_EQ(DB_FieldSameLayout(code20, code30), 0u);
  EXPECT_EQ(DB_FieldSameLayout(code20, code20), 1u);
  // The first argument is the receiving field: 32 bytes take a 24-byte value, but not the other
  // way round.
  EXPECT_EQ(DB_FieldFits(code30, code20), 1u);
  EXPECT_EQ(DB_FieldFits(code20, code30), 0u);

  const FieldDesc fields[3] = {{0, 1, DB_FIELD_ENABLED, TYP_INTEGER, 0},
                               {0, 2, 0, TYP_INTEGER, 4},  // disabled
                               {0, 0, 0, 0, 8}};
  // Without DB_FIELDS_ALL the disabled field 2 is stepped over, and the sentinel behind it ends
  // the walk.
  EXPECT_EQ(DB_FieldNext(&fields[0], 0), nullptr);
  EXPECT_EQ(DB_FieldNext(&fields[0], DB_FIELDS_ALL), &fields[1]);
  EXPECT_EQ(DB_FieldNext(&fields[1], DB_FIELDS_ALL), nullptr);
  EXPECT_EQ(DB_FieldNext(nullptr, 0), nullptr);
  // 8 - 4, taken from the sentinel's offset.
  EXPECT_EQ(DB_FieldSize(&fields[1]), 4);
}

}  // namespace
