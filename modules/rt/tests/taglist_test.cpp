// Tests of tag lists: exact entry bytes, room and replacement rules, which
// operations follow continuation links, and the typed value walk as far as it
// goes without the type registry.
#include "rt/taglist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "containers_util.h"
#include "rt/cpp_bridge.h"

using namespace rt;
using rttest::hex;
using rttest::raised;

namespace {

class TagListTest : public rttest::RuntimeTest {};

struct List {
  alignas(8) u8 b[256];
  List() {
    std::memset(b, 0xEE, sizeof b);
    std::memset(b, 0, 4);
  }
  std::string bytes() const { return hex(b, TAG_Size(b)); }
};

// A link entry to `target` at the end of `list`.
void link(List& list, const void* target) {
  TAG_Set(list.b, sizeof list.b, TAG_LINK, &target, sizeof target);
}

std::string dataOf(const void* entry) {
  return std::string(reinterpret_cast<char*>(TAG_EntryData(entry)), TAG_DataLen(entry));
}

}  // namespace

TEST_F(TagListTest, EntryBytesAndRoom) {
  List l;
  EXPECT_EQ(TAG_Size(l.b), 4u);
  // 5 bytes need 4 + 8 + the terminator: capacity 16; 15 is refused unchanged.
  EXPECT_EQ(raised([&] { TAG_Set(l.b, 15, 7, "ABCDE", 5); }), TAG_ERR_FULL);
  EXPECT_EQ(l.bytes(), "00000000");
  u8* d = TAG_Set(l.b, 16, 7, "ABCDE", 5);
  EXPECT_EQ(d, l.b + 4);
  EXPECT_EQ(l.bytes(), "07000b00414243444500000000000000");  // size field 11 = 8 | pad 3
  EXPECT_EQ(TAG_DataLen(l.b), 5u);

  struct Step {
    const char* what;
    u16 id;
    const char* data;  // null: remove
    u32 capacity;
    const char* bytes;
  };
  const Step steps[] = {
      {"in front", 3, "ab", 64,
       "0300060061620000"
       "07000b004142434445000000"
       "00000000"},
      {"at the end", 9, "wxyz", 64,
       "0300060061620000"
       "07000b004142434445000000"
       "090004007778797a"
       "00000000"},
      {"length 0", 5, "", 64,
       "0300060061620000"
       "05000000"
       "07000b004142434445000000"
       "090004007778797a"
       "00000000"},
      // Replacing with a longer value moves the rest of the list up.
      {"longer", 3, "abcdefg", 64,
       "030009006162636465666700"
       "05000000"
       "07000b004142434445000000"
       "090004007778797a"
       "00000000"},
      // The same stored length needs no room beyond the list's own size (40).
      {"same length", 9, "WXYZ", 40,
       "030009006162636465666700"
       "05000000"
       "07000b004142434445000000"
       "090004005758595a"
       "00000000"},
      {"remove", 5, nullptr, 0,
       "030009006162636465666700"
       "07000b004142434445000000"
       "090004005758595a"
       "00000000"},
  };
  for (const Step& s : steps) {
    if (s.data) {
      ASSERT_EQ(raised([&] { TAG_Set(l.b, s.capacity, s.id, s.data, std::strlen(s.data)); }), 0u)
          << s.what;
    } else {
      EXPECT_EQ(TAG_Remove(l.b, s.id), 4u) << s.what;
    }
    EXPECT_EQ(l.bytes(), s.bytes) << s.what;
  }
  EXPECT_EQ(TAG_Remove(l.b, 5), 0u);
  EXPECT_EQ(TAG_Remove(nullptr, 5), 0u);
  // A full list refuses and stays as it was.
  std::string before = l.bytes();
  EXPECT_EQ(raised([&] { TAG_Set(l.b, TAG_Size(l.b) + 7, 4, "x", 1); }), TAG_ERR_FULL);
  EXPECT_EQ(l.bytes(), before);
}

TEST_F(TagListTest, LongestDataAndBuffers) {
  std::vector<u8> big(32768 + 8, 0);
  std::vector<u8> data(32764, 'q');
  u32 cap = static_cast<u32>(big.size());
  EXPECT_EQ(raised([&] { TAG_Set(big.data(), cap, 1, data.data(), 32764); }), TAG_ERR_FULL);
  ASSERT_EQ(raised([&] { TAG_Set(big.data(), cap, 1, data.data(), 32763); }), 0u);
  EXPECT_EQ(TAG_DataLen(big.data()), 32763u);
  EXPECT_EQ(hex(big.data() + 2, 2), "fd7f");  // 32765: 32764 with pad count 1
  EXPECT_EQ(TAG_Size(big.data()), 4u + 32764 + 4);

  List l;
  TAG_Set(l.b, sizeof l.b, 2, "hello", 5);
  TAG_Set(l.b, sizeof l.b, 4, "", 0);
  char buf[8] = {};
  EXPECT_EQ(raised([&] { TAG_Get(buf, 4, l.b, 2); }), TAG_ERR_BUFFER);
  EXPECT_EQ(TAG_Get(buf, 5, l.b, 2), 1u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(TAG_Get(buf, 8, l.b, 3), 0u);
  EXPECT_EQ(raised([&] { TAG_CopyData(buf, 2, TAG_Find(l.b, 2)); }), TAG_ERR_BUFFER);
  // An entry of length 0 exists but has no data.
  EXPECT_NE(TAG_Find(l.b, 4), nullptr);
  EXPECT_EQ(TAG_Data(l.b, 4), nullptr);
  EXPECT_EQ(TAG_Get(buf, 0, l.b, 4), 1u);
  // A null list is empty.
  EXPECT_EQ(TAG_Size(nullptr), 0u);
  EXPECT_EQ(TAG_Find(nullptr, 2), nullptr);
  EXPECT_EQ(TAG_Data(nullptr, 2), nullptr);
  EXPECT_EQ(TAG_Get(buf, 8, nullptr, 2), 0u);
}

TEST_F(TagListTest, WhichOperationsFollowLinks) {
  // a {2, link -> b}; b {4, link -> c}; c {6}
  List a, b, c;
  TAG_Set(c.b, sizeof c.b, 6, "six", 3);
  TAG_Set(b.b, sizeof b.b, 4, "four", 4);
  link(b, c.b);
  TAG_Set(a.b, sizeof a.b, 2, "two", 3);
  link(a, b.b);
  // The link stands last, before the terminator.
  EXPECT_EQ(TAG_Id(TAG_Next(a.b)), TAG_LINK);
  EXPECT_EQ(TAG_Next(TAG_Next(a.b)), nullptr);

  EXPECT_EQ(dataOf(TAG_Find(a.b, 4)), "four");
  EXPECT_EQ(dataOf(TAG_Find(a.b, 6)), "six");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TAG_Data(a.b, 6)), 3), "six");
  char buf[8];
  EXPECT_EQ(TAG_Get(buf, 8, a.b, 4), 1u);
  EXPECT_EQ(TAG_Find(a.b, 5), nullptr);
  EXPECT_NE(TAG_Id(TAG_Position(a.b, 4)), 4);
  EXPECT_EQ(TAG_DataDepth(a.b, 4, 0), nullptr);
  EXPECT_NE(TAG_DataDepth(a.b, 4, 1), nullptr);
  EXPECT_EQ(TAG_DataDepth(a.b, 6, 1), nullptr);
  EXPECT_NE(TAG_DataDepth(a.b, 6, 2), nullptr);
  EXPECT_EQ(TAG_Remove(a.b, 4), 0u);
  // A set of an id of the continuation goes into this list, before the link.
  TAG_Set(a.b, sizeof a.b, 4, "FOUR", 4);
  EXPECT_EQ(dataOf(TAG_Find(a.b, 4)), "FOUR");
  EXPECT_EQ(dataOf(TAG_Find(b.b, 4)), "four");
  EXPECT_EQ(TAG_Id(TAG_Next(TAG_Next(a.b))), TAG_LINK);
  TAG_Remove(a.b, 4);

  // NextLinked walks a, b, c as one list.
  std::string ids;
  for (u8* e = a.b; e; e = TAG_NextLinked(e)) ids += std::to_string(TAG_Id(e)) + " ";
  EXPECT_EQ(ids, "2 4 6 ");
  // Through a chain of links whose lists are empty: null.
  List x, e1, e2;
  TAG_Set(x.b, sizeof x.b, 1, "x", 1);
  link(x, e1.b);
  link(e1, e2.b);
  EXPECT_EQ(TAG_NextLinked(x.b), nullptr);
}

TEST_F(TagListTest, MergeCopiesOwnEntriesAndLinks) {
  List src, dst, other;
  TAG_Set(other.b, sizeof other.b, 50, "zz", 2);
  TAG_Set(src.b, sizeof src.b, 3, "abc", 3);
  TAG_Set(src.b, sizeof src.b, 8, "", 0);
  link(src, other.b);
  TAG_Set(dst.b, sizeof dst.b, 3, "old", 3);
  TAG_Set(dst.b, sizeof dst.b, 5, "keep", 4);
  TAG_Merge(dst.b, sizeof dst.b, src.b);
  EXPECT_EQ(dataOf(TAG_Find(dst.b, 3)), "abc");
  EXPECT_EQ(dataOf(TAG_Find(dst.b, 5)), "keep");
  EXPECT_NE(TAG_Find(dst.b, 8), nullptr);
  EXPECT_EQ(dataOf(TAG_Find(dst.b, 50)), "zz");  // through the copied link
  EXPECT_EQ(TAG_Size(dst.b), TAG_Size(src.b) + 8);
}

TEST_F(TagListTest, TypedValueWalk) {
  List inner;
  TAG_Set(inner.b, sizeof inner.b, 0x0101, "in", 2);
  TAG_Set(inner.b, sizeof inner.b, 0x0102, "", 0);
  i32 number = 0x01020304;
  const char* text = "text";
  u8 raw[3] = {1, 2, 3};
  const TagValue nested[] = {{TYP_TEXT, 0, text}, {0, 0, nullptr}};
  const TagValue values[] = {
      {TAG_ARG_LIST, 0, inner.b},
      {TYP_INTEGER, 0, &number},
      {TAG_ARG_CONVERT, TYP_INTEGER, nullptr},
      {0x8201, 0, raw},  // raw bytes: dropped, and the conversion with them
      {TYP_PARAMLIST, 0, nested},
      {0, 0, nullptr},
  };
  EXPECT_EQ(TAG_ListSize(values), (4u + 4) + (4 + 0) + (4 + 4) + (4 + 8));
  List l;
  TAG_SetList(l.b, sizeof l.b, values);
  EXPECT_EQ(dataOf(TAG_Find(l.b, 0x0101)), "in");
  EXPECT_NE(TAG_Find(l.b, 0x0102), nullptr);
  EXPECT_EQ(hex(TAG_Data(l.b, TYP_INTEGER), 4), "04030201");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TAG_Data(l.b, TYP_TEXT))), "text");
  EXPECT_EQ(TAG_Find(l.b, 0x8201), nullptr);

  List v;
  i32 seven = 7;
  TAG_SetValues(v.b, sizeof v.b, {{TAG_ARG_TYPEDPTR, TYP_INTEGER, &seven}});
  EXPECT_EQ(hex(TAG_Data(v.b, TYP_INTEGER), 4), "07000000");
  // Converting needs the type registry's formatting: refused until it exists.
  const TagValue convert[] = {
      {TAG_ARG_CONVERT, TYP_TEXT, nullptr}, {TYP_INTEGER, 0, &seven}, {0, 0, nullptr}};
  EXPECT_EQ(raised([&] { TAG_SetList(v.b, sizeof v.b, convert); }), TYP_ERR_NO_METHOD);
}
