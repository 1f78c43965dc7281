// Value references: the exact 8-byte stored form, the id table behind owned
// blocks, copies, flags and order; multilanguage values: entries by
// language, caption properties and the written form.
#include <gtest/gtest.h>

#include "fmt_test_util.h"
#include "types/typ_compound.h"
#include "types/typ_ref.h"

namespace {

using namespace rt;
using namespace fmttest;

using Bytes = std::vector<u8>;

class RefTest : public FormatTest {
 protected:
  // A block holding the bytes, owned by the default owner until assigned.
  void* block(const Bytes& b) {
    void* p = MEM_Alloc(static_cast<u32>(b.size()));
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    return p;
  }
  Bytes dataOf(const ValueRef& r) {
    void* p = TYP_RefBlock(r.word0);
    if (!p) return {};
    const u8* d = static_cast<const u8*>(p);
    return Bytes(d, d + MEM_Size(p));
  }
};

TEST_F(RefTest, TheStoredFormIsTwoLittleEndianWords) {
  // A record buffer with a reference at an odd offset.
  u8 record[16] = {};
  ValueRef* ref = reinterpret_cast<ValueRef*>(record + 3);
  const u8 handle[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0x7E};
  std::memcpy(record + 3, handle, 8);
  EXPECT_EQ(TYP_RefIsEmpty(0x76543210), 0u);
  EXPECT_EQ(TYP_RefBlock(0x76543210), nullptr);
  EXPECT_EQ(TYP_RefHandle(0x76543210, 0x7EDCBA98), 0x76543210u);
  // A handle copied stays the same bytes.
  u8 other[16] = {};
  ValueRef* copy = reinterpret_cast<ValueRef*>(other + 5);
  TYP_RefCopy(copy, 0x76543210, 0x7EDCBA98, MEM_DefaultOwner);
  EXPECT_EQ(Bytes(other + 5, other + 13), Bytes(handle, handle + 8));

  // Owned: bit 0 set, word 1 zero, and no address in the words.
  void* holder = MEM_Alloc(64);
  TYP_RefAssign(ref, block({1, 2, 3}), holder);
  ValueRef r;
  std::memcpy(&r, record + 3, 8);
  EXPECT_EQ(r.word0 & 3, TYP_REF_OWNED);
  EXPECT_EQ(r.word1, 0u);
  EXPECT_EQ(dataOf(r), (Bytes{1, 2, 3}));
  EXPECT_EQ(MEM_GetOwner(TYP_RefBlock(r.word0)), holder);
  TYP_RefSetFlag(ref);
  std::memcpy(&r, record + 3, 8);
  EXPECT_EQ(r.word0 & 3, TYP_REF_OWNED | TYP_REF_MODIFIED);
  EXPECT_EQ(TYP_RefBlock(r.word0), TYP_RefBlock(r.word0 & ~TYP_REF_MODIFIED));
  // The bits outside the flags are the same as the id form would show them.
  EXPECT_EQ(TYP_RefMarkOwned(8), 9u);
  EXPECT_EQ(TYP_RefFromWord(0x1234), 0x1234u);
  EXPECT_EQ(TYP_RefIsEmpty(TYP_REF_OWNED), 1u);
  EXPECT_EQ(TYP_RefIsEmpty(0), 1u);
  MEM_Free(holder);
}

TEST_F(RefTest, IdsFollowTheirBlocksAndDieWithTheirHolder) {
  u32 live = TYP_RefLiveIds();
  void* holder = MEM_Alloc(8);
  ValueRef a{0, 0};
  TYP_RefAssign(&a, block({7}), holder);
  EXPECT_EQ(TYP_RefLiveIds(), live + 1);
  u32 stale = a.word0;
  MEM_Free(holder);  // frees the reference's block with it
  EXPECT_EQ(TYP_RefLiveIds(), live);
  EXPECT_EQ(TYP_RefBlock(stale), nullptr);
  EXPECT_EQ(TYP_RefIsEmpty(stale), 1u);
  // The slot is used again under a new id: the old word still finds nothing.
  void* holder2 = MEM_Alloc(8);
  ValueRef b{0, 0};
  TYP_RefAssign(&b, block({8}), holder2);
  EXPECT_NE(b.word0, stale);
  EXPECT_EQ(TYP_RefBlock(stale), nullptr);
  // Assigning a new block frees the old one and its id.
  TYP_RefAssign(&b, block({9, 9}), holder2);
  EXPECT_EQ(TYP_RefLiveIds(), live + 1);
  EXPECT_EQ(dataOf(b), (Bytes{9, 9}));
  // A resize that moves the block keeps the id right.
  bool was = MEM_TestForceMove(true);
  u32 word = b.word0;
  TYP_RefResize(&b, 100);
  MEM_TestForceMove(was);
  EXPECT_EQ(b.word0, word);
  EXPECT_EQ(TYP_RefDataSize(b.word0), 100u);
  EXPECT_EQ(static_cast<u8*>(TYP_RefBlock(b.word0))[1], 9);
  MEM_Free(holder2);
  EXPECT_EQ(TYP_RefLiveIds(), live);
}

TEST_F(RefTest, CopiesDuplicateAndFollowTheFlagRule) {
  void* holder = MEM_Alloc(8);
  ValueRef src{0, 0};
  TYP_RefAssign(&src, block({1, 2}), holder);
  // Onto itself: nothing changes, nothing is freed.
  u32 live = TYP_RefLiveIds();
  ValueRef same = src;
  EXPECT_EQ(TYP_RefAssignCopy(&same, src.word0, src.word1, 0, holder), src.word0);
  EXPECT_EQ(TYP_RefLiveIds(), live);
  EXPECT_NE(TYP_RefBlock(src.word0), nullptr);

  struct Rule {
    u32 rule;
    bool sourceModified;
    bool copyModified;
  };
  const Rule rules[] = {{0, false, true}, {0, true, true},   {1, false, false},
                        {1, true, false}, {2, false, false}, {2, true, true}};
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.rule * 10 + r.sourceModified);
    u32 w0 = r.sourceModified ? src.word0 | TYP_REF_MODIFIED : src.word0 & ~TYP_REF_MODIFIED;
    ValueRef dst{0, 0};
    u32 got = TYP_RefAssignCopy(&dst, w0, 0, r.rule, holder);
    EXPECT_EQ(got, dst.word0);
    EXPECT_EQ((got & TYP_REF_MODIFIED) != 0, r.copyModified);
    EXPECT_NE(TYP_RefBlock(got), TYP_RefBlock(src.word0));  // two blocks, never one
    EXPECT_EQ(dataOf(dst), (Bytes{1, 2}));
    EXPECT_EQ(MEM_GetOwner(TYP_RefBlock(got)), holder);
    TYP_RefAssign(&dst, nullptr, nullptr);  // frees the copy
  }
  EXPECT_EQ(TYP_RefLiveIds(), live);
  MEM_Free(holder);
}

TEST_F(RefTest, OrderOfEmptyHandlesAndOwnedData) {
  void* holder = MEM_Alloc(8);
  ValueRef empty{0, 0};
  ValueRef handle{TYP_REF_HANDLE_EXISTS, 17};
  ValueRef handle2{8, 1};
  ValueRef none{TYP_REF_OWNED, 0};  // owned, no block
  ValueRef zero{0, 0}, ab{0, 0}, abc{0, 0}, b{0, 0};
  TYP_RefAssign(&zero, block({}), holder);
  TYP_RefAssign(&ab, block({'a', 'b'}), holder);
  TYP_RefAssign(&abc, block({'a', 'b', 'c'}), holder);
  TYP_RefAssign(&b, block({'b'}), holder);
  ValueRef abModified = ab;
  TYP_RefSetFlag(&abModified);
  struct Case {
    const ValueRef* a;
    const ValueRef* b;
    i32 expected;
  };
  const Case cases[] = {
      {&empty, &empty, 0},
      {&empty, &handle, -1},
      {&handle, &empty, 1},
      {&handle, &handle2, 0},
      {&zero, &empty, 0},
      {&empty, &zero, 0},
      {&none, &empty, 0},
      {&zero, &handle, -1},
      {&handle, &zero, 1},
      {&ab, &handle, 0},
      {&abModified, &handle, 1},
      {&handle, &abModified, -1},
      {&ab, &abc, -1},
      {&abc, &b, -1},
      {&ab, &ab, 0},
      {&ab, &empty, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TYP_RefCompare(c.a, c.b), c.expected)
        << std::hex << c.a->word0 << " vs " << c.b->word0;
  }
  // Formatted: data or no data.
  EXPECT_EQ(formatted(&ab, TYP_VALUEREF), "Yes");
  EXPECT_EQ(formatted(&zero, TYP_VALUEREF), "No");
  MEM_Free(holder);
}

// ---- multilanguage values ----------------------------------------------------------------

Bytes mlText(std::initializer_list<std::pair<u16, const char*>> entries) {
  Bytes list(512, 0);
  for (const auto& e : entries) {
    TAG_Set(list.data(), 512, e.first, e.second, static_cast<u32>(std::strlen(e.second) + 1));
  }
  list.resize(TAG_Size(list.data()));
  return list;
}

TEST_F(RefTest, MultilanguageTextFormatsInIdOrderWithQuotes) {
  struct Case {
    Bytes value;
    std::string written;
  };
  const Case cases[] = {
      {mlText({{0x0409, "Name"}, {0x0407, "Artikel"}}), "DEU=Artikel;ENU=Name"},
      {mlText({{0x0409, "a;b"}, {0x0406, "x=y"}}), "DAN=\"x=y\";ENU=\"a;b\""},
      {mlText({{0x0409, "say \"hi\"="}}), "ENU=\"say \"\"hi\"\"=\""},
      {mlText({{0x1234, "other"}}), "4660=other"},
      {mlText({}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Exact v(c.value);
    char out[128];
    u32 r = ML_FormatValue(out, sizeof out, v.p, TYP_ML_TEXT, TYP_ML_TEXT, nullptr, nullptr);
    EXPECT_EQ(std::string(out, r & 0xFFFF), c.written);
    if (c.written.empty() || c.written[0] == '4') continue;
    // And back.
    u8 back[512];
    u32 position = 0;
    ASSERT_EQ(
        ML_EvaluateValue(back, sizeof back, TYP_ML_TEXT, TYP_ML_TEXT, c.written.c_str(),
                         static_cast<u32>(c.written.size()), &position, &ERR_CatchNone, nullptr),
        0u);
    EXPECT_EQ(position, c.written.size());
    EXPECT_EQ(Bytes(back, back + TAG_Size(back)), c.value);
  }
  // The form with line breaks.
  Bytes two = mlText({{0x0409, "Name"}, {0x0407, "Artikel"}});
  const u8 lines[] = {22, 0};
  char out[64];
  u32 r = ML_FormatValue(out, sizeof out, two.data(), TYP_ML_TEXT, TYP_ML_TEXT, lines, nullptr);
  EXPECT_EQ(std::string(out, r & 0xFFFF), "\tDEU=Artikel;\nENU=Name\v");
  u8 back[256];
  u32 position = 0;
  ASSERT_EQ(ML_EvaluateValue(back, sizeof back, TYP_ML_TEXT, TYP_ML_TEXT, out, r & 0xFFFF,
                             &position, &ERR_CatchNone, nullptr),
            0u);
  EXPECT_EQ(Bytes(back, back + TAG_Size(back)), two);
  // Too small an output is an overflow, never a cut text.
  char small[10];
  EXPECT_EQ(raisedBy([&] {
              ML_FormatValue(small, sizeof small, two.data(), TYP_ML_TEXT, TYP_ML_TEXT, nullptr,
                             nullptr);
            }),
            TYP_ERR_FMT_OVERFLOW);
}

TEST_F(RefTest, MultilanguageTextRefusesUnknownLanguagesAndBrokenPairs) {
  u8 out[256];
  auto eval = [&](const char* text) {
    return raisedBy([&] {
      u32 position = 0;
      ML_EvaluateValue(out, sizeof out, TYP_ML_TEXT, TYP_ML_TEXT, text,
                       static_cast<u32>(std::strlen(text)), &position, &ERR_CatchNone, nullptr);
    });
  };
  EXPECT_EQ(eval("ENU=Item;DEU=Artikel"), 0u);
  EXPECT_EQ(TAG_Size(out), 4u + 8u + 4u + 8u + 4u);
  EXPECT_EQ(eval("XYZ=Item"), TYP_ERR_EVAL_RANGE_NAMES);
  EXPECT_EQ(eval("ENU"), TYP_ERR_EVAL_INVALID);
  EXPECT_EQ(eval("ENU=Item DEU=x"), TYP_ERR_EVAL_INVALID);
}

TEST_F(RefTest, CaptionPropertiesGiveTheCurrentLanguage) {
  Bytes caption = mlText({{0x0407, "Artikel"}, {0x0409, "Item"}});
  Bytes props(512, 0);
  TAG_Set(props.data(), 512, ML_PROP_CAPTION_ML, caption.data(), static_cast<u32>(caption.size()));
  u32 textId = 0x870000;  // the Integer type's name
  TAG_Set(props.data(), 512, ML_PROP_CAPTION_ID, &textId, 4);
  TAG_Set(props.data(), 512, ML_PROP_CAPTION, "plain", 6);

  const char* t =
      static_cast<const char*>(ML_GetLanguageProperty(props.data(), ML_PROP_CAPTION_ML));
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "Item");
  MlLanguageFn saved = ML_CurrentLanguage;
  ML_CurrentLanguage = [] { return LanguageId{0x0807}; };  // falls back to 0x0407
  t = static_cast<const char*>(ML_GetLanguageProperty(props.data(), ML_PROP_CAPTION_ML));
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "Artikel");
  ML_CurrentLanguage = [] { return LanguageId{0x040C}; };  // falls back to 0x0409
  t = static_cast<const char*>(ML_GetLanguageProperty(props.data(), ML_PROP_CAPTION_ML));
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "Item");
  ML_CurrentLanguage = saved;
  // Not multilanguage, or missing: null.
  EXPECT_EQ(ML_GetLanguageProperty(props.data(), ML_PROP_CAPTION), nullptr);
  EXPECT_EQ(ML_GetLanguageProperty(props.data(), ML_PROP_OPTION_CAPTIONS), nullptr);
  // A caption TextId read as a Text, the same value twice.
  const char* a =
      static_cast<const char*>(ML_GetTextIdProperty(props.data(), ML_PROP_CAPTION_ID, TYP_TEXT));
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "Integer");
  EXPECT_EQ(ML_GetTextIdProperty(props.data(), ML_PROP_CAPTION_ID, TYP_TEXT), a);
  EXPECT_EQ(ML_GetTextIdProperty(props.data(), 0x21C0, TYP_TEXT), nullptr);
}

}  // namespace
