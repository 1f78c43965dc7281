// valhelp_test.cpp: typed value helpers: equality with the Text/Code rule,
// emptiness, type-name lists, sorting a VArray, growing blocks, typed tags.
#include "db/valhelp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "db_fixture.h"
#include "rt/mem.h"
#include "rt/taglist.h"
#include "types/typ_ref.h"

using namespace rt;

namespace {

// Calls the typed value helpers directly on values the tests lay out in memory. A value is passed
// as a type code and an untyped pointer, so its bytes must match the layout of that type. Each
// test builds its own values, lists and blocks, and none relies on another having run. Refused
// calls are checked by the code they raise, and in one case by the message text too.
class ValHelpTest : public dbtest::DbTest {};

TEST_F(ValHelpTest, ValEqual) {
  // A Code value has one byte in front of its characters, so it never matches a Text byte for
  // byte: {2, '1', '2', 0} must still equal "12".
  const u8 codeAbc[] = {255, 'A', 'B', 'C', 0};
  const u8 codeAbd[] = {255, 'A', 'B', 'D', 0};
  const u8 code12[] = {2, '1', '2', 0};
  // alsoFive has its own address, so the equal case proves that the values are compared and not
  // the pointers.
  const i32 five = 5, six = 6, alsoFive = 5;
  struct Case {
    TypeCode ta;
    const void* a;
    TypeCode tb;
    const void* b;
    u32 equal;
  };
  // Between Code and Text, case is ignored: "abc" equals the Code ABC. Between two Texts it
  // counts, so "abc" differs from "ABC". "AB" and "ABCD" check that a shared beginning is not
  // enough.
  const Case cases[] = {
      {TYP_CODE, codeAbc, TYP_TEXT, "ABC", 1},         {TYP_TEXT, "abc", TYP_CODE, codeAbc, 1},
      {TYP_CODE, codeAbd, TYP_TEXT, "ABC", 0},         {TYP_TEXT, "AB", TYP_CODE, codeAbc, 0},
      {TYP_TEXT, "ABCD", TYP_CODE, codeAbc, 0},        {TYP_CODE, code12, TYP_TEXT, "12", 1},
      {TYP_TEXT, "abc", TYP_TEXT, "abc", 1},           {TYP_TEXT, "abc", TYP_TEXT, "ABC", 0},
      {TYP_INTEGER, &five, TYP_INTEGER, &alsoFive, 1}, {TYP_INTEGER, &five, TYP_INTEGER, &six, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.ta << " " << c.tb);
    EXPECT_EQ(DB_ValEqual(c.ta, c.a, c.tb, c.b), c.equal);
  }
  dbtest::Raised r = dbtest::raise([&] { DB_ValEqual(TYP_INTEGER, &five, TYP_TEXT, "5"); });
  EXPECT_EQ(r.code, DB_ERR_VALUES_NOT_COMPARABLE);
  EXPECT_NE(r.text.find("cannot be compared"), std::string::npos) << r.text;
  // Both pointers are the same here, yet the call is refused because the types differ.
  EXPECT_EQ(rttest::raisedBy([&] { DB_ValEqual(TYP_INTEGER, &five, TYP_OPTION, &five); }),
            DB_ERR_VALUES_NOT_COMPARABLE);
}

TEST_F(ValHelpTest, ValIsEmpty) {
  const u8 zeros[8] = {};
  const u8 tail[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  const u32 noRef[2] = {0, 0};
  // The flag in the first word alone makes the reference non-empty, although the second word is 0.
  const u32 handle[2] = {TYP_REF_HANDLE_EXISTS, 0};
  const i32 zero = 0, one = 1;
  const u32 noDate = 0;
  EXPECT_EQ(DB_ValIsEmpty(TYP_VARBYTES, zeros, 8), 1u);
  EXPECT_EQ(DB_ValIsEmpty(TYP_VARBYTES, tail, 8), 0u);
  EXPECT_EQ(DB_ValIsEmpty(TYP_VARBYTES, tail, 7), 1u);  // only the given length counts
  EXPECT_EQ(DB_ValIsEmpty(TYP_VALUEREF, noRef, 0), 1u);
  EXPECT_EQ(DB_ValIsEmpty(TYP_VALUEREF, handle, 0), 0u);
  EXPECT_EQ(DB_ValIsEmpty(TYP_INTEGER, &zero, 0), 1u);
  EXPECT_EQ(DB_ValIsEmpty(TYP_INTEGER, &one, 0), 0u);
  EXPECT_EQ(DB_ValIsEmpty(TYP_TEXT, "", 0), 1u);
  EXPECT_EQ(DB_ValIsEmpty(TYP_TEXT, "x", 0), 0u);
  EXPECT_EQ(DB_ValIsEmpty(TYP_DATE, &noDate, 0), 1u);
}

TEST_F(ValHelpTest, TypeNameList) {
  alignas(4) u8 list[128];
  // The 0 ends the list of types.
  const TypeCode types[] = {TYP_TEXT, TYP_INTEGER, 0};
  DB_TypeNameList(list, sizeof list, types);
  for (TypeCode t : {TYP_INTEGER, TYP_TEXT}) {
    char name[40];
    TYP_TypeName(name, sizeof name, t);
    const u8* data = TAG_Data(list, t);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(data), name);
    // TAG_Data points past the tag's header while TAG_DataLen wants the header, hence the step
    // back. The length includes the terminating zero.
    EXPECT_EQ(TAG_DataLen(data - TAG_HEADER_SIZE), std::strlen(name) + 1);
  }
  // A list that does not fit raises instead of being cut short, whether the block is somewhat too
  // small or has hardly any room.
  EXPECT_EQ(rttest::raisedBy([&] { DB_TypeNameList(list, 12, types); }), TAG_ERR_FULL);
  EXPECT_EQ(rttest::raisedBy([&] { DB_TypeNameList(list, 2, types); }), TAG_ERR_FULL);
}

TEST_F(ValHelpTest, SortVArrayMovesDataAndSlotWords) {
  alignas(4) u8 buffer[256];
  VArray* va = reinterpret_cast<VArray*>(buffer);
  VA_Init(va, sizeof buffer, 8);
  const char* words[] = {"pear", "fig", "apple", "kiwi", "banana", "date", "cherry", "lime", "a"};
  u32 n = 0;
  for (const char* w : words) {
    // The second slot word repeats the text's length, as a marker that must move together with its
    // text.
    u32 slot[2] = {0, static_cast<u32>(std::strlen(w))};
    VA_Insert(va, n++, slot, w, static_cast<u32>(std::strlen(w)));
  }
  // The comparison gets pointers to slots and not to texts, so it finds the index from the slot
  // first. The strings are built with a length because the data was inserted without a terminating
  // zero.
  DB_SortVArray(va, [](const void* a, const void* b, std::size_t, VArray* arr) {
    auto text = [arr](const void* slot) {
      u32 i = VA_SlotIndex(arr, slot);
      return std::string(reinterpret_cast<const char*>(VA_Data(arr, i)), VA_DataLen(arr, i));
    };
    return text(a).compare(text(b));
  });
  const char* sorted[] = {"a", "apple", "banana", "cherry", "date", "fig", "kiwi", "lime", "pear"};
  ASSERT_EQ(VA_Count(va), n);
  for (u32 i = 0; i < n; i++) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(VA_Data(va, i)), VA_DataLen(va, i)),
              sorted[i]);
    u32 word;
    std::memcpy(&word, VA_Slot(va, i) + 4, 4);
    EXPECT_EQ(word, std::strlen(sorted[i]));
  }
}

TEST_F(ValHelpTest, GrowBlock) {
  void* block = nullptr;
  // Starting from a null pointer, the call allocates the block, and the part added is the whole
  // block.
  u8* p = static_cast<u8*>(DB_GrowBlock(&block, 6));
  ASSERT_EQ(p, block);
  EXPECT_EQ(MEM_Size(block), 6u);
  for (int i = 0; i < 6; i++) EXPECT_EQ(p[i], 0);
  std::memcpy(block, "abcdef", 6);
  u8* more = static_cast<u8*>(DB_GrowBlock(&block, 5));
  // The result points at the added part, here offset 6 of 6 + 5 = 11 bytes. The block is read
  // again after the call, since growing may move it.
  EXPECT_EQ(more, static_cast<u8*>(block) + 6);
  EXPECT_EQ(MEM_Size(block), 11u);
  EXPECT_EQ(std::memcmp(block, "abcdef\0\0\0\0\0", 11), 0);
  // The refused call must leave the block pointer valid, as it is freed right after.
  EXPECT_EQ(rttest::raisedBy([&] { DB_GrowBlock(&block, 0x7FFFFFFF); }), MEM_ERR_TOO_LARGE);
  MEM_Free(block);
}

TEST_F(ValHelpTest, SetTypedTagTakesTheValuesSize) {
  struct {
    DynArray da;
  } top{};
  const uptr description[] = {0, 8, 0, DA_DESC_END};
  DA_Create(&top.da, description);
  DA_Insert(&top.da, 0, nullptr, nullptr, 0);
  const i32 v = 42;
  // No length is passed: an Integer gives 4 bytes, and "ab" gives 3 with its terminating zero.
  DB_SetTypedTag(&top.da, 0, 0x8700, TYP_INTEGER, &v);
  DB_SetTypedTag(&top.da, 0, 0x2D00, TYP_TEXT, "ab");
  // Both tags went to row 0, so one tag list must hold them side by side.
  const u8* list = VA_Data(static_cast<VArray*>(top.da.block), 0);
  const u8* number = TAG_Data(list, 0x8700);
  const u8* text = TAG_Data(list, 0x2D00);
  ASSERT_NE(number, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(TAG_DataLen(number - TAG_HEADER_SIZE), 4u);
  EXPECT_EQ(std::memcmp(number, &v, 4), 0);
  EXPECT_EQ(TAG_DataLen(text - TAG_HEADER_SIZE), 3u);
  EXPECT_STREQ(reinterpret_cast<const char*>(text), "ab");
  DA_Destroy(&top.da);
}

}  // namespace
