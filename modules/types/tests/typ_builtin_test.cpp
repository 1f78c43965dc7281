// Tests of the built-in scalar type classes: sizes, largest sizes, order,
// defaults, names and root types of every built-in type code, one table per
// class. Values are copied into buffers of exactly their length, so that the
// sanitizer build shows any read past a value.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rt/tests/rt_fixture.h"
#include "types/typ.h"

using namespace rt;
using rttest::lastError;
using rttest::raisedBy;
using rttest::region;
using rttest::shownMessages;

namespace {

// The code of the error just raised in a KEEP region (internal errors are
// shown at once).
// A value in a heap block of exactly its bytes.
struct Exact {
  explicit Exact(std::vector<u8> bytes) : n(bytes.size()), p(new u8[bytes.size()]) {
    if (n) std::memcpy(p.get(), bytes.data(), n);
  }
  const u8* get() const { return n ? p.get() : nullptr; }
  size_t n;
  std::unique_ptr<u8[]> p;
};

std::vector<u8> le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }
std::vector<u8> le16(u16 v) { return {u8(v), u8(v >> 8)}; }
std::vector<u8> text(const std::string& s) {
  std::vector<u8> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}
std::vector<u8> code(u8 prefix, const std::string& s) {
  std::vector<u8> v(s.size() + 2, 0);
  v[0] = prefix;
  std::memcpy(v.data() + 1, s.data(), s.size());
  return v;
}

class BuiltinTypes : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    TYP_RegisterBuiltins();
  }
};

// One class's table: what every type of it answers, the sizes of some values
// and the order of pairs of values.
struct SizeCase {
  std::vector<u8> value;  // empty: a null value
  i32 size;
};
struct OrderCase {
  std::vector<u8> a, b;
  i32 order;
};
struct ClassTable {
  const char* what;
  TypeCode type;
  TypeCode root;
  i32 maxSize;
  const char* name;
  std::vector<SizeCase> sizes;
  std::vector<OrderCase> orders;  // empty: the class has no compare
};

std::vector<ClassTable> classTables() {
  std::string digits256(256, '7');
  std::string letters260(260, 'Q');
  return {
      {"Boolean",
       TYP_BOOLEAN,
       TYP_BOOLEAN,
       4,
       "Boolean",
       {{{}, 4}, {le32(1), 4}},
       {{le32(0), le32(1), -1}, {le32(1), le32(1), 0}, {le32(0x80000000), le32(1), 1}}},
      {"int16",
       TYP_INT16,
       TYP_INT16,
       2,
       "Integer16",
       {{{}, 2}, {le16(7), 2}},
       {{le16(0xFFFF), le16(1), -1}, {le16(0x8000), le16(0x7FFF), -1}, {le16(5), le16(5), 0}}},
      {"Integer",
       TYP_INTEGER,
       TYP_INTEGER,
       4,
       "Integer",
       {{{}, 4}, {le32(7), 4}},
       {{le32(0xFFFFFFFF), le32(0), -1},
        {le32(0x80000000), le32(0x7FFFFFFF), -1},
        {le32(12), le32(11), 1},
        {le32(3), le32(3), 0}}},
      {"byte",
       TYP_BYTE,
       TYP_BYTE,
       1,
       "Char",
       {{{}, 1}, {{'A'}, 1}},
       {{{0x7F}, {0x80}, -1}, {{0xFF}, {0x00}, 1}, {{'x'}, {'x'}, 0}}},
      {"Option",
       TYP_OPTION,
       TYP_OPTION,
       4,
       "Option",
       {{{}, 4}, {le32(2), 4}},
       {{le32(0xFFFFFFFF), le32(0), -1}, {le32(2), le32(1), 1}, {le32(4), le32(4), 0}}},
      {"type code",
       TYP_TYPECODE,
       TYP_TYPECODE,
       2,
       "Type",
       {{{}, 2}, {le16(TYP_TEXT), 2}},
       {{le16(0x0900), le16(0x8700), -1}, {le16(0x8700), le16(0x8700), 0}}},
      {"Text",
       TYP_TEXT,
       TYP_TEXT,
       261,
       "Text",
       {{{}, -1}, {text(""), 1}, {text("AB"), 3}, {text(letters260), 261}},
       {{text("A"), text("AB"), -1},
        {text("AB"), text("AB"), 0},
        {text("B"), text("AB"), 1},
        {text(""), text("A"), -1}}},
      {"Code",
       TYP_CODE,
       TYP_CODE,
       262,
       "Code",
       {{{}, -1},
        {code(0, ""), 2},
        {code(3, "100"), 5},
        {code(255, "AB"), 4},
        // 256 digits: the prefix holds only the low 8 bits of the length.
        {code(0, digits256), 258}},
       {{code(0, ""), code(3, "100"), -1},
        {code(3, "100"), code(4, "0012"), -1},  // all-digit codes by length
        {code(4, "0012"), code(4, "1000"), -1},
        {code(4, "1000"), code(255, "AB"), -1},
        {code(255, "AB"), code(255, "AB"), 0},
        {code(255, "B"), code(255, "AB"), 1},
        {code(0, ""), code(0, digits256), -1},
        // Long digit codes sort among the other codes by collation.
        {code(255, "6"), code(0, digits256), -1},
        {code(255, "8"), code(0, digits256), 1},
        {code(5, "99999"), code(0, digits256), -1}}},
      {"variable bytes",
       TYP_VARBYTES,
       TYP_VARBYTES,
       2000,
       "Binary",
       {{{}, -1}, {{1, 2, 3}, -1}},
       {}},
      {"value reference",
       TYP_VALUEREF,
       TYP_VALUEREF,
       8,
       "BLOB",
       {{{}, 8}, {{4, 0, 0, 0, 0, 0, 0, 0}, 8}},
       {}},
  };
}

TEST_F(BuiltinTypes, EveryClassSizesOrdersAndNamesItsValues) {
  for (const ClassTable& t : classTables()) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(TYP_RootType(t.type), t.root);
    EXPECT_EQ(TYP_MaxSize(t.type), t.maxSize);
    char name[32];
    EXPECT_EQ(TYP_TypeName(name, sizeof name, t.type), std::strlen(t.name));
    EXPECT_STREQ(name, t.name);

    // No built-in scalar type has a default: nothing is written.
    u8 buffer[8];
    std::memset(buffer, 0xAB, sizeof buffer);
    EXPECT_EQ(TYP_GetDefault(buffer, sizeof buffer, t.type), TYP_STATUS_NO_DEFAULT);
    EXPECT_EQ(buffer[0], 0xAB);

    for (const SizeCase& c : t.sizes) {
      Exact v(c.value);
      EXPECT_EQ(TYP_ValueSize(t.type, v.get()), c.size) << "value of " << c.value.size();
    }
    for (const OrderCase& c : t.orders) {
      Exact a(c.a), b(c.b);
      EXPECT_EQ(TYP_Compare(t.type, a.get(), b.get()), c.order)
          << "values of " << c.a.size() << " and " << c.b.size() << " bytes";
      EXPECT_EQ(TYP_Compare(t.type, b.get(), a.get()), -c.order);
    }
    if (t.orders.empty()) {
      u8 x[8] = {};
      EXPECT_EQ(raisedBy([&] { TYP_Compare(t.type, x, x); }), TYP_ERR_NO_METHOD);
    }
  }
}

// The subtypes beyond 0 and the parameter types of class 132.
TEST_F(BuiltinTypes, SubtypesAndParameterTypes) {
  struct Case {
    TypeCode type;
    TypeCode root;  // 0: the subtype does not exist
    i32 maxSize;
    bool named;
  };
  const Case cases[] = {
      {0x8501, 0, 0, false},
      {0x8601, 0, 0, false},
      {0x8801, 0, 0, false},
      {0x8B01, 0, 0, false},
      {0x2D01, 0, 0, false},
      {0x8901, 0, 0, false},
      {0x0901, 0, 0, false},
      {0x8401, 0, 0, false},
      {0x8701, 0x8701, 4, false},  // no base method: its own root; unnamed
      {TYP_CAPTIONPARAM, TYP_TEXT, 261, false},
      {TYP_LENGTHPARAM, TYP_INTEGER, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    char name[32];
    if (c.root == 0) {
      EXPECT_EQ(raisedBy([&] { TYP_RootType(c.type); }), TYP_ERR_BAD_SUBTYPE);
      EXPECT_EQ(raisedBy([&] { TYP_TypeName(name, sizeof name, c.type); }), TYP_ERR_BAD_SUBTYPE);
      continue;
    }
    EXPECT_EQ(TYP_RootType(c.type), c.root);
    EXPECT_EQ(TYP_MaxSize(c.type), c.maxSize);
    EXPECT_EQ(raisedBy([&] { TYP_TypeName(name, sizeof name, c.type); }),
              c.named ? 0u : TYP_ERR_BAD_SUBTYPE);
  }
  // A caption parameter holds a Text, a length parameter an Integer.
  Exact caption(text("No,Yes"));
  EXPECT_EQ(TYP_ValueSize(TYP_CAPTIONPARAM, caption.get()), 7);
  EXPECT_EQ(TYP_TextKind(TYP_CAPTIONPARAM), 1u);
  EXPECT_EQ(TYP_TextKind(TYP_CODE), 2u);
  EXPECT_EQ(TYP_TextKind(TYP_LENGTHPARAM), 0u);
}

// Texts are read up to their terminator and never past their largest size.
TEST_F(BuiltinTypes, TextsAreReadWithinTheirBounds) {
  // 261 bytes and no terminator: treated as its 260 characters.
  Exact full(std::vector<u8>(261, 'Z'));
  EXPECT_EQ(TYP_ValueSize(TYP_TEXT, full.get()), 261);
  EXPECT_EQ(TYP_Compare(TYP_TEXT, full.get(), full.get()), 0);
  Exact shortText(text("Z"));
  EXPECT_EQ(TYP_Compare(TYP_TEXT, shortText.get(), full.get()), -1);

  // A Code of one prefix byte and 261 bytes without a terminator.
  std::vector<u8> c(262, '5');
  c[0] = 255;
  Exact fullCode(c);
  EXPECT_EQ(TYP_ValueSize(TYP_CODE, fullCode.get()), 262);
  EXPECT_EQ(TYP_Compare(TYP_CODE, fullCode.get(), fullCode.get()), 0);

  // Copies of the largest values fit a buffer of the largest size.
  u8 out[262];
  EXPECT_EQ(TYP_CopyValue(out, 261, TYP_TEXT, full.get()), 261);
  EXPECT_EQ(TYP_CopyValue(out, 262, TYP_CODE, fullCode.get()), 262);
  // The size of a variable-bytes value is known only to its holder: no copy.
  EXPECT_EQ(raisedBy([&] { TYP_CopyValue(out, sizeof out, TYP_VARBYTES, out); }),
            TYP_ERR_COPY_SIZE);
}

TEST_F(BuiltinTypes, BooleanCaptionsAreItsValueNames) {
  TypValueNames names;
  EXPECT_EQ(TYP_GetValueNames(TYP_BOOLEAN, &names), 0u);
  ASSERT_EQ(names.listType, TYP_TAGLIST);
  EXPECT_STREQ(reinterpret_cast<const char*>(TAG_Data(names.data, 1)), "No");
  EXPECT_STREQ(reinterpret_cast<const char*>(TAG_Data(names.data, 2)), "Yes");
  EXPECT_EQ(TAG_Data(names.data, 3), nullptr);

  for (TypeCode t : {TYP_INTEGER, TYP_OPTION, TYP_TEXT, TYP_TYPECODE, TYP_LENGTHPARAM}) {
    EXPECT_EQ(TYP_GetValueNames(t, &names), 0u);
    EXPECT_EQ(names.listType, 0u) << t;
  }
}

TEST_F(BuiltinTypes, ScalarsHaveNothingToWalkAndBytesCannotBeWalked) {
  u8 v[8] = {};
  for (TypeCode t : {TYP_BOOLEAN, TYP_INT16, TYP_INTEGER, TYP_BYTE, TYP_OPTION, TYP_TEXT, TYP_CODE,
                     TYP_TYPECODE}) {
    EXPECT_EQ(raisedBy([&] { TYP_Walk(v, t, 0); }), 0u) << t;
  }
  EXPECT_EQ(raisedBy([&] { TYP_Walk(v, TYP_VALUEREF, 0); }), TYP_ERR_NO_METHOD);
}

// The format and evaluate methods come from the format module; until it fills
// them the registry reports the missing method.
TEST_F(BuiltinTypes, FormatAndEvaluateAreLeftToTheFormatModule) {
  for (u32 c : {133u, 134u, 135u, 136u, 139u, 45u, 137u, 9u, 132u}) {
    ASSERT_NE(TYP_BuiltinDispatcher(c), nullptr);
    EXPECT_EQ(TYP_ClassDispatcher(c), TYP_BuiltinDispatcher(c));
  }
  EXPECT_EQ(TYP_BuiltinDispatcher(50), nullptr);
  if (!TYP_BuiltinDispatcher(135)->format) {
    EXPECT_EQ(raisedBy([] { TYP_FormatMethod(TYP_INTEGER); }), TYP_ERR_NO_METHOD);
  }
}

}  // namespace
