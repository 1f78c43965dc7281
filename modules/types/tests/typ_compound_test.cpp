// Tests of the compound, list and argument types: caption lists, property
// lists, typed values, error-argument and inline-argument elements, number
// lists, argument formats, and the sizes, bases and names of every class.
// Values are copied into blocks of exactly their length, so that the
// sanitizer build shows any read past a value.
#include <cstring>
#include <string>
#include <vector>

#include "compound_test_util.h"

using namespace rt;
using cmptest::Exact;
using cmptest::formatOf;
using cmptest::raisedBy;
using cmptest::tagList;
using cmptest::textBytes;
using cmptest::valueBytes;

namespace {

class Compound : public cmptest::CompoundTest {};

// An entry with id 0 ends a list, so the count leaves that one out. A null list counts as empty,
// and so does a walk for which TAG_Next gives null.
u32 entryCount(const void* list) {
  u32 n = 0;
  for (const u8* e = static_cast<const u8*>(list); e && TAG_Id(e) != 0; e = TAG_Next(e)) n++;
  return n;
}

// Builds the layout that the typed-value classes read: a 16-bit type, the 16-bit length of the
// data, then the data filled with zeros to a multiple of 4. Five bytes of data give 4 + 8 = 12
// bytes, an Integer 4 + 4 = 8.
std::vector<u8> typedValue(TypeCode type, const std::vector<u8>& data) {
  std::vector<u8> v(4 + RT_Round4(data.size()), 0);
  RT_StoreLE16(v.data(), type);
  // The header keeps the length without the padding, so a reader can tell data from filler. Data
  // must stay below 65536 bytes, or the cast would cut its length.
  RT_StoreLE16(v.data() + 2, static_cast<u16>(data.size()));
  // An empty vector may hand out a null pointer, which memcpy must not be given even for a length
  // of 0.
  if (!data.empty()) std::memcpy(v.data() + 4, data.data(), data.size());
  return v;
}

// ---- caption lists -----------------------------------------------------------------

TEST_F(Compound, CaptionListsEvaluateAndFormatBack) {
  // An empty place between commas takes up a value but makes no entry: "A,,C" has two entries, for
  // 0 and 2. A backslash number at the start of a caption sets its value and counting goes on from
  // there, so "\\2B,C" names 2 and 3. Further on in a caption the backslash is plain text, as in
  // "a\\1". Writing back uses commas alone for the gaps and drops a trailing one.
  struct Case {
    const char* text;
    std::vector<std::pair<i32, const char*>> captions;  // value, caption
    const char* back;
  } cases[] = {
      {"A,,C", {{0, "A"}, {2, "C"}}, "A,,C"},         {"\\5X", {{5, "X"}}, ",,,,,X"},
      {"\\2B,C", {{2, "B"}, {3, "C"}}, ",,B,C"},      {"", {}, ""},
      {"Yes,No,", {{0, "Yes"}, {1, "No"}}, "Yes,No"}, {"a\\1,b", {{0, "a\\1"}, {1, "b"}}, "a\\1,b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The filler differs from zero, so an end entry that was never written cannot pass for one
    // that was.
    std::vector<u8> out(64, 0xEE);
    // Starts at a value that none of the texts is long, so a position left unset fails even for
    // the empty text, where 0 is expected.
    u32 pos = 99;
    // The length argument of 0 stands for the whole text up to its terminator, as the position
    // checked next shows: four characters are consumed for "A,,C".
    ASSERT_EQ(cmptest::evaluate(out.data(), 64, TYP_TAGLIST, c.text, 0, &pos, nullptr), 0u);
    EXPECT_EQ(pos, std::strlen(c.text));
    Exact list(out.data(), TAG_Size(out.data()));
    EXPECT_EQ(TYP_ValueSize(TYP_TAGLIST, list.get()), static_cast<i32>(list.v.size()));
    EXPECT_EQ(entryCount(list.get()), c.captions.size());
    for (const auto& [value, caption] : c.captions) {
      ASSERT_NE(TYP_CaptionGet(list.get(), value), nullptr) << value;
      EXPECT_STREQ(TYP_CaptionGet(list.get(), value), caption);
    }
    EXPECT_EQ(formatOf(list.get(), TYP_TAGLIST), c.back);
  }
}

TEST_F(Compound, CaptionListsRefuseDuplicatesAndShortDestinations) {
  // A code of 0 means that the list fits. By the sum in the "A" row, "Alpha" and "Beta" take (5 +
  // 8) & ~3 = 12 and (4 + 8) & ~3 = 12 bytes, 28 with the 4 bytes of the end, so 16 bytes hold the
  // first caption but not both. Even the empty list needs its 4-byte end, which is why 3 bytes are
  // refused.
  struct Case {
    const char* text;
    u32 outSize;
    ErrorCode code;
  } cases[] = {
      {"Yes,yES", 64, TYP_ERR_CAPTION_TWICE},    // letter case aside
      {"\x81,\x9A", 64, TYP_ERR_CAPTION_TWICE},  // the same for OEM letters (u and U umlaut)
      {"A,\\0B", 64, TYP_ERR_CAPTION_TWICE},     // a second caption for value 0
      {"A", 12, 0},                              // 4 + (1 + 8) & ~3 = 12
      {"A", 11, TYP_ERR_CAPTIONS_LONG},
      {"A", 3, TYP_ERR_CAPTIONS_LONG},
      {"", 3, TYP_ERR_CAPTIONS_LONG},
      {"Alpha,Beta", 16, TYP_ERR_CAPTIONS_LONG},
      {"\\65534X", 64, TYP_ERR_EVAL_RANGE},  // no entry id above 65534
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " into " + std::to_string(c.outSize));
    // The block is as large as the size passed on, so in the sanitizer build a write past the
    // destination shows as well.
    std::vector<u8> out(c.outSize);
    // No codes are announced as expected here, so a refusal is raised and reaches raisedBy; a run
    // without an error yields 0.
    EXPECT_EQ(raisedBy([&] {
                cmptest::evaluate(out.data(), c.outSize, TYP_TAGLIST, c.text, 0, nullptr, nullptr);
              }),
              c.code);
  }
}

TEST_F(Compound, CaptionListFormatTexts) {
  std::vector<u8> out(64);
  ASSERT_EQ(cmptest::evaluate(out.data(), 64, TYP_TAGLIST, "Alpha,,Beta", 0, nullptr, nullptr), 0u);
  Exact list(out.data(), TAG_Size(out.data()));
  // Byte 3 is a field and the 0 behind it is its width, meaning no fixed width; only the last 0
  // ends the format. The brackets are copied as they stand.
  const u8 brackets[] = {'[', 3, 0, ']', 0};
  // Byte 1 calls a standard format and the byte after it is that format's number.
  const u8 standard2[] = {1, 2, 0};
  // The literal x in front shows that text already written is dropped too when the field turns out
  // to be missing.
  const u8 otherField[] = {'x', 4, 0, 0};
  EXPECT_EQ(formatOf(list.get(), TYP_TAGLIST, 64, brackets), "[Alpha,,Beta]");
  EXPECT_EQ(formatOf(list.get(), TYP_TAGLIST, 64, standard2), "Alpha,,Beta");
  // A field the class does not have empties the whole result.
  EXPECT_EQ(formatOf(list.get(), TYP_TAGLIST, 64, otherField), "");
  EXPECT_EQ(raisedBy([&] { formatOf(list.get(), TYP_TAGLIST, 8); }), 0x12A0004u);
  // The class has a standard format 2 but none numbered 3. Asking for it is raised as an error,
  // unlike an unknown field, which quietly gives an empty text.
  const u8 standard3[] = {1, 3, 0};
  EXPECT_EQ(raisedBy([&] { formatOf(list.get(), TYP_TAGLIST, 64, standard3); }), 0x12A0002u);
  // The result is left-aligned.
  char buf[64];
  // The result packs two numbers: the alignment in the upper 16 bits and the length of the text
  // below, which the shift removes.
  EXPECT_EQ(cmptest::format(buf, sizeof buf, list.get(), TYP_TAGLIST, nullptr, nullptr) >> 16, 2u);
}

TEST_F(Compound, CaptionSetAndGet) {
  // All zero bytes make a valid empty list, because the first entry then has id 0, the end mark.
  // TYP_CaptionSet needs such a list to start from.
  std::vector<u8> list(32, 0);
  // The captions are set in descending order of value, so the lookups below also show that the
  // order of setting does not matter.
  TYP_CaptionSet(list.data(), 32, 1, "Yes");
  TYP_CaptionSet(list.data(), 32, 0, "No");
  EXPECT_STREQ(TYP_CaptionGet(list.data(), 0), "No");
  EXPECT_STREQ(TYP_CaptionGet(list.data(), 1), "Yes");
  EXPECT_EQ(TYP_CaptionGet(list.data(), 2), nullptr);
  // A value without an entry, a negative value and a null list all come back as null, so callers
  // need just one check.
  EXPECT_EQ(TYP_CaptionGet(list.data(), -1), nullptr);
  EXPECT_EQ(TYP_CaptionGet(nullptr, 0), nullptr);
  // The list holds 8 + 8 + 4 = 20 of its 32 bytes. The third caption has 18 characters and needs
  // (18 + 8) & ~3 = 24 more, 44 in all. The refusal must leave the captions set earlier readable,
  // which the last check covers.
  EXPECT_EQ(raisedBy([&] { TYP_CaptionSet(list.data(), 32, 2, "a caption too long"); }),
            TAG_ERR_FULL);
  EXPECT_STREQ(TYP_CaptionGet(list.data(), 1), "Yes");
}

// ---- lists and property lists -----------------------------------------------------------

TEST_F(Compound, PropertyListElements) {
  // One entry for each way a lookup can go: an id that is no type code, two types with data, and a
  // type whose entry has no data.
  Exact list(tagList({{200, valueBytes(i32{9})},
                      {TYP_TEXT, textBytes("ab")},
                      {TYP_RAW, {}},
                      {TYP_INTEGER, valueBytes(i32{5})}}));
  // Keys are type codes. An entry for 200 is in the list and still not found, since 200 names no
  // type. The Raw entry is there but empty, which counts as absent. 0x8701 is an invalid subtype
  // of Integer, and 0x10000 does not fit into a 16-bit code; cut to 16 bits it would become 0, the
  // id of the end.
  struct Case {
    u32 key;
    bool found;
  } cases[] = {{TYP_INTEGER, true}, {TYP_TEXT, true}, {200, false},    {256, false},
               {TYP_RAW, false},    {0x8701, false},  {0x10000, false}};
  // The three list types share the entry layout and must agree on each key.
  for (TypeCode listType : {TYP_PROPLIST, TYP_LIST, TYP_TYPEDTAGLIST}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << std::hex << listType << " key " << c.key);
      // Cleared for each key, so a type left from an earlier lookup cannot satisfy the check.
      TypeCode t = 0;
      const void* e = TYP_GetElement(listType, list.get(), c.key, &t);
      EXPECT_EQ(e != nullptr, c.found);
      if (e) {
        EXPECT_EQ(t, c.key);
      }
    }
  }
  TypeCode t = 0;
  i32 v = 0;
  // Copied bytewise because the data sits inside a byte block, and a cast to i32 would rely on its
  // alignment.
  std::memcpy(&v, TYP_GetElement(TYP_PROPLIST, list.get(), TYP_INTEGER, &t), 4);
  EXPECT_EQ(v, 5);
  EXPECT_STREQ(static_cast<const char*>(TYP_GetElement(TYP_PROPLIST, list.get(), TYP_TEXT, &t)),
               "ab");
}

TEST_F(Compound, PropertyListFormat) {
  Exact list(tagList({{200, valueBytes(i32{9})},
                      {TYP_TEXT, textBytes("ab")},
                      {TYP_RAW, {}},
                      {TYP_INTEGER, valueBytes(i32{5})}}));
  // The entry with id 200 is left out, as it is no type code. The empty Raw entry still appears
  // with its name and no value, although TYP_GetElement reports it as absent.
  EXPECT_EQ(formatOf(list.get(), TYP_PROPLIST), "<Text=ab,Raw=,Integer=5>");
  EXPECT_EQ(formatOf(list.get(), TYP_LIST), "<Text=ab,Raw=,Integer=5>");
  // Entries too short for their type show no value (and are not read past).
  Exact shortOnes(tagList({{TYP_TEXT, textBytes("abc", false)}, {TYP_INTEGER, {1, 2}}}));
  EXPECT_EQ(formatOf(shortOnes.get(), TYP_PROPLIST), "<Text=,Integer=>");
  Exact empty(tagList({}));
  EXPECT_EQ(formatOf(empty.get(), TYP_PROPLIST), "<>");
  // The text has 24 characters and needs 25 bytes with its terminator. A result that does not fit
  // is raised as an error and not cut short.
  EXPECT_EQ(raisedBy([&] { formatOf(list.get(), TYP_PROPLIST, 12); }), 0x12A0004u);
}

// Records the values a test class's walk method is called with.
struct Visit {
  // Kept as an address and not as a copy, so that the tests can check that a walk hands out the
  // value inside its container.
  const void* value;
  TypeCode type;
  u32 phase;
};
// The class table holds plain function pointers, which cannot carry any state, so the calls are
// collected in a global. It keeps its contents between walks and must be cleared before each one
// that is counted.
std::vector<Visit> g_visits;
void recordWalk(void* value, TypeCode type, u32 phase) { g_visits.push_back({value, type, phase}); }
i32 size4(TypeCode, const void*) { return 4; }
// The slots go by position: the size method comes first and the walk method fourth. The methods
// left null are not needed by the walks below.
const TypeDispatcher kWalkClass = {size4,   nullptr, nullptr, recordWalk, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr,    nullptr};

TEST_F(Compound, WalksVisitNestedValues) {
  // A class is registered for the upper byte of a type code, so 0xC901 to 0xC905 all reach
  // recordWalk.
  TYP_RegisterClass(&kWalkClass, 0xC9);
  g_visits.clear();
  // The Integer between the two class values must not be recorded, so three entries give two
  // visits.
  Exact props(tagList({{0xC901, valueBytes(u32{1})},
                       {TYP_INTEGER, valueBytes(i32{2})},
                       {0xC902, valueBytes(u32{3})}}));
  TYP_Walk(props.get(), TYP_PROPLIST, 7);
  ASSERT_EQ(g_visits.size(), 2u);
  EXPECT_EQ(g_visits[0].type, 0xC901);
  EXPECT_EQ(g_visits[0].value, TAG_Data(props.get(), 0xC901));
  EXPECT_EQ(g_visits[1].type, 0xC902);
  EXPECT_EQ(g_visits[1].phase, 7u);

  g_visits.clear();
  // The same bytes walked as a plain list record nothing: only the property list hands its entries
  // on to their classes.
  TYP_Walk(props.get(), TYP_LIST, 1);
  EXPECT_TRUE(g_visits.empty());

  Exact tv(typedValue(0xC903, valueBytes(u32{4})));
  TYP_Walk(tv.get(), TYP_TYPEDVALUE, 1);
  ASSERT_EQ(g_visits.size(), 1u);
  EXPECT_EQ(g_visits[0].type, 0xC903);
  // The walk passes the address of the data behind the 4-byte header and takes the type from that
  // header.
  EXPECT_EQ(g_visits[0].value, tv.get() + 4);

  g_visits.clear();
  // The entry ids 1 and 2 only number the entries. The type to visit comes from the header of each
  // typed value, which is why 0xC905 is seen and not 2.
  Exact tvList(tagList(
      {{1, typedValue(0xC904, valueBytes(u32{5}))}, {2, typedValue(0xC905, valueBytes(u32{6}))}}));
  TYP_Walk(tvList.get(), TYP_TYPEDVALUELIST, 1);
  ASSERT_EQ(g_visits.size(), 2u);
  EXPECT_EQ(g_visits[1].type, 0xC905);
}

// ---- typed values -------------------------------------------------------------------------

TEST_F(Compound, TypedValueSizeAndCompare) {
  // For Raw the lower byte of the type is the length, here 5. The size of the typed value counts
  // the padding as well: 4 + 8 = 12.
  Exact five(typedValue(TYP_RAW | 5, {1, 2, 3, 4, 5}));
  EXPECT_EQ(TYP_ValueSize(TYP_TYPEDVALUE, five.get()), 12);
  // A result of -1 says that the size cannot be told without a value.
  EXPECT_EQ(TYP_ValueSize(TYP_TYPEDVALUE, nullptr), -1);
  EXPECT_EQ(TYP_MaxSize(TYP_TYPEDVALUE), 256);

  Exact a(typedValue(TYP_INTEGER, valueBytes(i32{5})));
  Exact b(typedValue(TYP_INTEGER, valueBytes(i32{7})));
  Exact t(typedValue(TYP_TEXT, textBytes("a")));
  EXPECT_EQ(TYP_Compare(TYP_TYPEDVALUE, a.get(), b.get()), -1);
  EXPECT_EQ(TYP_Compare(TYP_TYPEDVALUE, b.get(), a.get()), 1);
  EXPECT_EQ(TYP_Compare(TYP_TYPEDVALUE, a.get(), a.get()), 0);
  // Different types are ordered by type, never by reading one as the other.
  EXPECT_EQ(TYP_Compare(TYP_TYPEDVALUE, a.get(), t.get()), 1);
  // Integer is 0x8700 and Text is 0x2D00, so a Text comes first whatever the two values hold.
  EXPECT_EQ(TYP_Compare(TYP_TYPEDVALUE, t.get(), a.get()), -1);
  // A text against a number without a zero byte: reading the number as a
  // text would run past it.
  Exact longText(typedValue(TYP_TEXT, textBytes("abcdefgh")));
  Exact ones(typedValue(TYP_INTEGER, valueBytes(i32{0x01010101})));
  EXPECT_EQ(TYP_Compare(TYP_TYPEDVALUE, longText.get(), ones.get()), -1);
}

TEST_F(Compound, TypedValueEvaluateAndFormat) {
  // The parameter holds the address of the type code, so this variable must live as long as the
  // parameter list is used.
  const u16 integer = TYP_INTEGER;
  // The text "42" does not say what it is, so the caller names the type to evaluate to. TypEnd
  // closes the list.
  const TypParam params[] = {TypArg(TYP_TYPEDVALUETYPE, &integer), TypEnd()};
  std::vector<u8> out(16, 0xEE);
  u32 pos = 0;
  ASSERT_EQ(cmptest::evaluate(out.data(), 16, TYP_TYPEDVALUE, "42", 0, &pos, params), 0u);
  EXPECT_EQ(pos, 2u);
  // Cuts the block down to the 4 header and 4 data bytes that the result takes up, so header and
  // value can be compared in one step.
  out.resize(8);
  EXPECT_EQ(out, typedValue(TYP_INTEGER, valueBytes(i32{42})));
  Exact v(out);
  EXPECT_EQ(formatOf(v.get(), TYP_TYPEDVALUE), "42");

  // A caught error leaves the destination as it was.
  std::vector<u8> kept(16, 0xEE);
  // Codes announced here are returned by the evaluation that follows, where they would otherwise
  // be raised.
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID});
  EXPECT_EQ(cmptest::evaluate(kept.data(), 16, TYP_TYPEDVALUE, "4x", 0, nullptr, params),
            TYP_ERR_EVAL_INVALID);
  // Bytes 0 and 2 start the type and the length, so a header written before the text was found to
  // be bad would show.
  EXPECT_EQ(kept[0], 0xEE);
  EXPECT_EQ(kept[2], 0xEE);

  // The type must be given.
  EXPECT_EQ(raisedBy([&] {
              cmptest::evaluate(kept.data(), 16, TYP_TYPEDVALUE, "1", 0, nullptr, nullptr);
            }),
            TYP_ERR_NO_METHOD);
  // The padded value must fit: an Integer is not evaluated into 3 bytes, a
  // Text is refused by its own evaluation.
  EXPECT_EQ(
      raisedBy([&] { cmptest::evaluate(kept.data(), 7, TYP_TYPEDVALUE, "1", 0, nullptr, params); }),
      TYP_ERR_COPY_SIZE);
  // "abcd" takes 5 bytes with its terminator and 8 with padding, so the typed value needs 12 bytes
  // and 11 are one too few.
  const u16 text = TYP_TEXT;
  const TypParam texts[] = {TypArg(TYP_TYPEDVALUETYPE, &text), TypEnd()};
  EXPECT_EQ(raisedBy([&] {
              cmptest::evaluate(kept.data(), 11, TYP_TYPEDVALUE, "abcd", 0, nullptr, texts);
            }),
            0x1290065u);
}

TEST_F(Compound, TypedValueListsEvaluateAndFormatBack) {
  const u16 integer = TYP_INTEGER, text = TYP_TEXT;
  const TypParam ints[] = {TypArg(TYP_TYPEDVALUETYPE, &integer), TypEnd()};
  const TypParam texts[] = {TypArg(TYP_TYPEDVALUETYPE, &text), TypEnd()};
  // The text written back may differ from the one read. A blank after a separator is dropped.
  // Quotes are written again only where they are needed: the separator in a;b calls for them, the
  // single quote mark in x\"y does not. A doubled quote mark inside quotes stands for one.
  struct Case {
    const char* text;
    const TypParam* params;
    u32 entries;
    const char* back;
  } cases[] = {
      {"1;2;3", ints, 3, "1;2;3"},
      {"1; 2", ints, 2, "1;2"},
      {"\"a;b\";c", texts, 2, "\"a;b\";c"},
      {"\"x\"\"y\";z", texts, 2, "x\"y;z"},
      {"", ints, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<u8> out(128, 0xEE);
    u32 pos = 0;
    ASSERT_EQ(cmptest::evaluate(out.data(), 128, TYP_TYPEDVALUELIST, c.text, 0, &pos, c.params),
              0u);
    EXPECT_EQ(pos, std::strlen(c.text));
    Exact list(out.data(), TAG_Size(out.data()));
    EXPECT_EQ(entryCount(list.get()), c.entries);
    EXPECT_EQ(formatOf(list.get(), TYP_TYPEDVALUELIST), c.back);
  }
  std::vector<u8> out(128);
  // Without announced codes the bad element raises its error; the same text is evaluated again
  // below with the code expected.
  EXPECT_EQ(raisedBy([&] {
              cmptest::evaluate(out.data(), 128, TYP_TYPEDVALUELIST, "1;x;3", 0, nullptr, ints);
            }),
            TYP_ERR_EVAL_INVALID);
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID});
  u32 pos = 0;
  EXPECT_EQ(cmptest::evaluate(out.data(), 128, TYP_TYPEDVALUELIST, "1;x;3", 0, &pos, ints),
            TYP_ERR_EVAL_INVALID);
  // The position counts from the start of the whole list and not of the element: x stands at index
  // 2 of "1;x;3".
  EXPECT_EQ(pos, 2u);
  // The elements before the fault stay in the list and the list is closed behind them. A single
  // typed value behaves differently and leaves its destination as it was.
  EXPECT_EQ(entryCount(out.data()), 1u);
}

// A class whose evaluation reads its text as a list of typed values again,
// with the parameters it was given: a cycle through another class.
ErrorCode cyclicEvaluate(void* out, u32 outSize, TypeCode, TypeCode, const char* text, u32 length,
                         u32* position, const CatchList*, const TypParam* params) {
  // The parameters go down unchanged, so the list again evaluates its element as type 0xCA00 and
  // control comes back here. Only the nesting limit ends this.
  return cmptest::evaluate(out, outSize, TYP_TYPEDVALUELIST, text, length, position, params);
}
i32 cyclicSize(TypeCode, const void*) { return 4; }
// The evaluation method sits in the tenth of the eleven slots; in a neighbouring slot it would be
// called with the wrong arguments.
const TypeDispatcher kCyclic = {cyclicSize, nullptr, nullptr, nullptr,        nullptr, nullptr,
                                nullptr,    nullptr, nullptr, cyclicEvaluate, nullptr};

TEST_F(Compound, TypedValuesThatReferBackAreRefused) {
  // A type parameter naming typed values or a list of them would be taken
  // again by the inner evaluation, without end.
  std::vector<u8> out(256, 0xEE);
  // Both container types are tried as the wanted type and as the outer one, which makes four
  // pairs. The text "1" would be good for an Integer, so the refusal can come from the type
  // parameter alone.
  for (u16 self : {TYP_TYPEDVALUE, TYP_TYPEDVALUELIST}) {
    const TypParam params[] = {TypArg(TYP_TYPEDVALUETYPE, &self), TypEnd()};
    for (TypeCode outer : {TYP_TYPEDVALUE, TYP_TYPEDVALUELIST}) {
      SCOPED_TRACE(std::to_string(self) + " in " + std::to_string(outer));
      EXPECT_EQ(
          raisedBy([&] { cmptest::evaluate(out.data(), 256, outer, "1", 0, nullptr, params); }),
          TYP_ERR_TYPED_NESTING);
    }
  }
  // A cycle through another class ends at the nesting limit; the count of
  // nested evaluations is right again after the error.
  TYP_RegisterClass(&kCyclic, 0xCA);
  // The upper byte selects the class registered just above.
  const u16 cyclic = 0xCA00;
  const TypParam cycle[] = {TypArg(TYP_TYPEDVALUETYPE, &cyclic), TypEnd()};
  EXPECT_EQ(raisedBy([&] {
              cmptest::evaluate(out.data(), 256, TYP_TYPEDVALUELIST, "1", 0, nullptr, cycle);
            }),
            TYP_ERR_TYPED_NESTING);
  // An ordinary list directly after the error: a nesting count left at its limit would refuse this
  // one with the same code.
  const u16 integer = TYP_INTEGER;
  const TypParam ints[] = {TypArg(TYP_TYPEDVALUETYPE, &integer), TypEnd()};
  ASSERT_EQ(cmptest::evaluate(out.data(), 256, TYP_TYPEDVALUELIST, "1;2", 0, nullptr, ints), 0u);
  EXPECT_EQ(entryCount(out.data()), 2u);
}

// ---- argument kinds ----------------------------------------------------------------------

i64 numberAt(const void* p, TypeCode type) {
  // An Integer is signed, while error codes are read as unsigned. Both fit into the i64, so one
  // field of the table serves the two.
  if (type == TYP_INTEGER) return RT_LoadLEI32(p);
  return RT_LoadLE32(p);
}

TEST_F(Compound, ErrorArgumentElements) {
  const ErrArg deeper[] = {ArgInt(8, 80)};
  // Used in two ways below: spliced, where its argument 8 can be found from outside, and as
  // argument 3, where the lookup returns the whole value.
  const ErrorArgsValue nested{0x1234, ErrArgs(deeper)};
  const ErrArg spliced[] = {ArgInt(7, 70), ArgText(2, "spliced two")};
  const ErrArg paramList[] = {ArgInt(5, 50)};
  // The number -1 marks an entry that is not an argument itself but has its own arguments searched
  // in its place. The entries are searched in order and the first match wins, so argument 2 comes
  // from the splice and not from the later entry.
  const ErrArg args[] = {
      ArgInt(1, 10),
      ArgSplice(spliced),
      ArgText(2, "two"),
      ErrArg{-1, TYP_ERRORARGS, 0, &nested, {}},
      ArgErrorArgs(3, &nested),
      ErrArg{-1, TYP_PARAMLIST, 0, nullptr, ErrArgs(paramList)},
  };
  const ErrorArgsValue v{0x1290068, ErrArgs(args)};

  // Key 0 yields the error code itself. 0xFFFFFFFF has the same bits as the -1 of the spliced
  // entries and must not find one of them.
  struct Case {
    u32 key;
    TypeCode type;  // 0: absent
    i64 number;
    const char* text;
  } cases[] = {
      {0, TYP_ERRORCODE, 0x1290068, nullptr},
      {1, TYP_INTEGER, 10, nullptr},
      {2, TYP_TEXT, 0, "spliced two"},  // the earlier splice is searched first
      {7, TYP_INTEGER, 70, nullptr},
      {8, TYP_INTEGER, 80, nullptr},  // through a spliced error-argument value
      {5, TYP_INTEGER, 50, nullptr},  // through a spliced parameter list
      {3, TYP_ERRORARGS, 0, nullptr},
      {9, 0, 0, nullptr},
      {0xFFFFFFFF, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TypeCode t = 0;
    const void* e = TYP_GetElement(TYP_ERRORARGS, &v, c.key, &t);
    if (!c.type) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(t, c.type);
    if (c.text) {
      EXPECT_STREQ(static_cast<const char*>(e), c.text);
    }
    if (c.type == TYP_INTEGER || c.type == TYP_ERRORCODE) {
      EXPECT_EQ(numberAt(e, t), c.number);
    }
    if (c.type == TYP_ERRORARGS) {
      // An element of an element: the nested value's code.
      TypeCode t2 = 0;
      // The type and address from the first lookup go straight into the second, which is how a
      // path of several elements is followed.
      const void* code = TYP_GetElement(t, e, 0, &t2);
      EXPECT_EQ(t2, TYP_ERRORCODE);
      EXPECT_EQ(numberAt(code, t2), 0x1234);
    }
  }
}

TEST_F(Compound, InlineArgumentElements) {
  const i32 x = 4;
  const TypParam list[] = {TypArg(TYP_INTEGER, &x), TypRef(TYP_TEXT, "abc"), TypEnd()};
  TypeCode t = 0;
  // The address of x itself comes back, so the caller reads its own variable and no copy of it.
  EXPECT_EQ(TYP_GetElement(TYP_INLINEARGS, list, 1, &t), &x);
  EXPECT_EQ(t, TYP_INTEGER);
  EXPECT_STREQ(static_cast<const char*>(TYP_GetElement(TYP_INLINEARGS, list, 2, &t)), "abc");
  EXPECT_EQ(t, TYP_TEXT);
  // Elements are numbered from 1. Key 0 finds nothing here, whereas for error arguments it gives
  // the code, and 3 lies past the last of the two.
  EXPECT_EQ(TYP_GetElement(TYP_INLINEARGS, list, 0, &t), nullptr);
  EXPECT_EQ(TYP_GetElement(TYP_INLINEARGS, list, 3, &t), nullptr);
}

TEST_F(Compound, SizesOfEveryClass) {
  // The two lengths stored at offsets 0 and 12 are 12 and 8 bytes. With them the expected size of
  // 44 leaves 24 bytes for the rest of the stream.
  std::vector<u8> stream(44, 0);
  const u32 records = 12, callerData = 8;
  std::memcpy(stream.data(), &records, 4);
  std::memcpy(stream.data() + 12, &callerData, 4);
  // A SID has 8 fixed bytes and then 4 bytes for each sub-authority counted in its second byte: 8
  // + 2 * 4 = 16.
  std::vector<u8> sid = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  std::vector<u8> list = tagList({{1, textBytes("A")}});
  // Types of fixed size give it even for a null value, such as 4 for an entry id, while those
  // whose size depends on their contents give -1. Number and type lists count their closing zero:
  // two 16-bit codes and the end make 6 bytes.
  struct Case {
    TypeCode type;
    std::vector<u8> value;  // empty: a null value
    i32 size;
  } cases[] = {
      {TYP_TEXTID, valueBytes(u32{1}), 4},
      {TYP_ERRORCODE, valueBytes(u32{1}), 4},
      {TYP_ARGLIST, {}, -1},
      {TYP_TYPELIST, {5, 0, 6, 0, 0, 0}, 6},
      {TYP_TYPELIST, {}, -1},
      {TYP_DWORDLIST, {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}, 12},
      {TYP_NAMEDVALUES, {1, 0, 0, 0, 0, 0, 0, 0}, 8},
      {TYP_ERRORARGS, {}, static_cast<i32>(sizeof(ErrorArgsValue))},
      {TYP_SID, sid, 16},
      {TYP_SID, {}, -1},
      {TYP_RAW | 5, {}, 5},
      {TYP_RAW, {}, 0},
      {0x8300, {}, 4},
      {0xFF01, {}, 8},
      {TYP_LIST, list, static_cast<i32>(list.size())},
      {TYP_PROPLIST, {}, -1},
      {TYP_TAGLIST, {}, -1},
      {TYP_TYPEDVALUELIST, {}, -1},
      {TYP_DYNARRAY, stream, 44},
      {TYP_DYNARRAY, {}, -1},
      {TYP_ENTRYID, {}, 4},
      {TYP_ENTRYTYPE, {}, 2},
      {TYP_CAPTIONLISTPARAM, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type);
    Exact v(c.value);
    EXPECT_EQ(TYP_ValueSize(c.type, v.get()), c.size);
  }
  // Lists without their terminator are read within their largest size.
  Exact unterminated(std::vector<u8>(256, 1));
  EXPECT_EQ(TYP_ValueSize(TYP_TYPELIST, unterminated.get()), 256);
  EXPECT_EQ(TYP_ValueSize(TYP_DWORDLIST, unterminated.get()), 256);
  // Inline arguments have no size at all, so asking for one is raised as an error and not answered
  // with -1.
  EXPECT_EQ(raisedBy([] { TYP_ValueSize(TYP_INLINEARGS, nullptr); }), TYP_ERR_BAD_SUBTYPE);
}

TEST_F(Compound, BasesNamesAndLargestSizes) {
  // A type that is its own base, such as the property list, is a root. The others are handled as
  // the type they are based on.
  struct Base {
    TypeCode type, base;
  } bases[] = {
      {TYP_NAMEDVALUES, TYP_DWORDLIST},  {TYP_CAPTIONLISTPARAM, TYP_TAGLIST},
      {TYP_PARAMLIST, TYP_ARGLIST},      {TYP_TYPELISTPARAM, TYP_TYPELIST},
      {TYP_NUMERICCODE, TYP_OPTION},     {TYP_ERRORARGS, TYP_ERRORARGS},
      {TYP_TYPEDTAGLIST, TYP_LIST},      {TYP_ENTRYID, TYP_INTEGER},
      {TYP_ENTRYNAME, TYP_TEXT},         {TYP_ENTRYTYPE, TYP_TYPECODE},
      {TYP_PROPLIST, TYP_PROPLIST},      {TYP_PROP_CAPTION, TYP_TEXT},
      {TYP_PROP_CAPTIONML, TYP_ML_TEXT}, {TYP_PROP_OPTIONCAPTION, TYP_ML_VALUE},
      {TYP_PROP_CAPTIONID, TYP_TEXTID},  {TYP_TYPEDVALUETYPE, TYP_TYPECODE},
      {TYP_TYPEDVALUE, TYP_TYPEDVALUE},  {TYP_TAGLIST, TYP_TAGLIST},
  };
  for (const Base& b : bases) EXPECT_EQ(TYP_BaseType(b.type), b.base) << std::hex << b.type;
  for (TypeCode bad : {TypeCode{0}, TypeCode{0x2867}, TypeCode{0x2808}, TypeCode{0x0B04},
                       TypeCode{0x8C03}, TypeCode{0x8A01}}) {
    EXPECT_EQ(raisedBy([&] { TYP_RootType(bad); }), TYP_ERR_BAD_SUBTYPE) << std::hex << bad;
  }
  // Caption property ids have no names, so a bad one is reported as a
  // program error by number.
  EXPECT_EQ(raisedBy([] { TYP_RootType(0x21B6); }), TYP_ERR_NO_METHOD);
  // The sizes include a terminator where there is one: an entry name of 30 characters takes 31
  // bytes. A text id is a plain number of 4 bytes.
  struct Max {
    TypeCode type;
    i32 max;
  } maxes[] = {
      {TYP_ENTRYNAME, 31},      {TYP_LIST, 1024},      {TYP_PROPLIST, 1024},
      {TYP_TYPEDTAGLIST, 1024}, {TYP_TYPEDVALUE, 256}, {TYP_TYPEDVALUELIST, 1024},
      {TYP_TAGLIST, 1024},      {TYP_ARGLIST, 256},    {TYP_TYPELIST, 256},
      {TYP_NAMEDVALUES, 256},   {TYP_DWORDLIST, 256},  {TYP_SID, 128},
      {TYP_TYPELISTPARAM, 256}, {TYP_TEXTID, 4},
  };
  for (const Max& m : maxes) EXPECT_EQ(TYP_MaxSize(m.type), m.max) << std::hex << m.type;

  char name[32];
  TYP_TypeName(name, sizeof name, TYP_PROPLIST);
  EXPECT_STREQ(name, "List");
  TYP_TypeName(name, sizeof name, TYP_ENTRYID);
  EXPECT_STREQ(name, "EntryId");
  TYP_TypeName(name, sizeof name, TYP_TYPEDVALUE);
  EXPECT_STREQ(name, "TypedValue");
  // Being valid is not enough to have a name: the typed tag list has a base and a largest size
  // above and is still refused here.
  for (TypeCode unnamed : {TypeCode{TYP_TYPEDTAGLIST}, TypeCode{0x2867}, TypeCode{0x8201}}) {
    EXPECT_EQ(raisedBy([&] { TYP_TypeName(name, sizeof name, unnamed); }), TYP_ERR_BAD_SUBTYPE)
        << std::hex << unnamed;
  }
}

TEST_F(Compound, NumberListsEvaluate) {
  // With caught set, the code is returned and numbers and pos describe what was read before the
  // fault. Otherwise a code other than 0 is raised, and the two are not looked at. Each list needs
  // 4 bytes more than its numbers, so "1 2" just fits into 12 bytes and "1 2 3" would need 16.
  // "-5" is stored as 2^32 - 5 = 0xFFFFFFFB. Zero is refused because it would end the list.
  struct Case {
    const char* text;
    u32 outSize;
    bool caught;
    std::vector<u32> numbers;
    u32 pos;
    ErrorCode code;
  } cases[] = {
      {"1 2;3", 64, false, {1, 2, 3}, 5, 0},
      {" ;7; ", 64, false, {7}, 5, 0},
      {"", 64, false, {}, 0, 0},
      {"-5", 64, false, {0xFFFFFFFB}, 2, 0},
      {"1 2", 12, false, {1, 2}, 3, 0},
      {"12x 5", 64, true, {12}, 2, TYP_ERR_EVAL_INVALID},  // 12 counts, x is no number
      {"3 0 4", 64, true, {3}, 3, TYP_ERR_EVAL_RANGE},     // 0 is not allowed
      {"1 2 3", 12, false, {}, 0, TYP_ERR_LIST_LONG},      // room for two numbers
      {" ; ", 3, false, {}, 0, TYP_ERR_LIST_LONG},         // no room for the terminator
      {"", 0, false, {}, 0, TYP_ERR_LIST_LONG},
      {"99999999999", 64, false, {}, 0, TYP_ERR_EVAL_RANGE},
      {"-", 64, false, {}, 0, TYP_ERR_EVAL_MINUS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<u8> out(c.outSize, 0xEE);
    u32 pos = 0;
    ErrorCode rc = 0;
    ErrorCode raised = raisedBy([&] {
      if (c.caught) TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID, TYP_ERR_EVAL_RANGE});
      rc = cmptest::evaluate(out.data(), c.outSize, TYP_DWORDLIST, c.text, 0, &pos, nullptr);
    });
    // A raised error leaves the evaluation before rc is assigned, so there is nothing further to
    // compare for these rows.
    if (!c.caught && c.code) {
      EXPECT_EQ(raised, c.code);
      continue;
    }
    EXPECT_EQ(raised, 0u);
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(pos, c.pos);
    // One number more than expected is read, which checks the closing zero as well, also for lists
    // broken off at a fault.
    std::vector<u32> got(c.numbers.size() + 1);
    std::memcpy(got.data(), out.data(), got.size() * 4);
    std::vector<u32> want = c.numbers;
    want.push_back(0);
    EXPECT_EQ(got, want);
  }
  // Named values are number lists: the same refusal, with nothing written.
  std::vector<u8> small(3, 0xEE);
  EXPECT_EQ(raisedBy([&] {
              cmptest::evaluate(small.data(), 3, TYP_NAMEDVALUES, " ; ", 0, nullptr, nullptr);
            }),
            TYP_ERR_LIST_LONG);
  // Not even a part of the terminator may be written when there is no room for all of it.
  EXPECT_EQ(small, std::vector<u8>(3, 0xEE));
}

TEST_F(Compound, ArgumentFormats) {
  const ErrorArgsValue args{1, {}};
  // An unknown text id shows its upper half and its lower 15 bits: 0x13 = 19 and 0x8456 & 0x7FFF =
  // 0x456 = 1110. That text has 13 characters, and the row with 14 bytes still expects an empty
  // result, so it needs more room than itself and a terminator. An error code shows its lower part
  // only, 0x68 = 104. The type list holds 0x8700 and 0x2D00, lower byte first.
  struct Case {
    TypeCode type;
    std::vector<u8> value;
    u32 outSize;
    const char* text;
  } cases[] = {
      {TYP_TEXTID, valueBytes(u32{0x13ABCD}), 64, "A known text"},
      {TYP_TEXTID, valueBytes(u32{0x138456}), 64, "{00019-01110}"},  // number & 0x7FFF
      {TYP_TEXTID, valueBytes(u32{0x138456}), 14, ""},
      {TYP_ERRORCODE, valueBytes(u32{0x1290068}), 64, "104"},
      {TYP_TYPELIST, {0x00, 0x87, 0x00, 0x2D, 0, 0}, 64, "Integer;Text"},
      {TYP_DWORDLIST, {1, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0}, 64, "1;42"},
      {TYP_NAMEDVALUES, {1, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0, 0}, 64, "1;42"},
      {TYP_ERRORARGS,
       std::vector<u8>(reinterpret_cast<const u8*>(&args),
                       reinterpret_cast<const u8*>(&args) + sizeof args),
       64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.type);
    Exact v(c.value);
    EXPECT_EQ(formatOf(v.get(), c.type, c.outSize), c.text);
  }
}

TEST_F(Compound, NumericCodeCaptions) {
  TypValueNames names{};
  TYP_GetValueNames(TYP_NUMERICCODE, &names);
  // The names are themselves a caption list, so TYP_CaptionGet can read them. The lookups below
  // depend on that, hence the assertion.
  ASSERT_EQ(names.listType, TYP_TAGLIST);
  EXPECT_STREQ(TYP_CaptionGet(names.data, 0), "Text");
  EXPECT_STREQ(TYP_CaptionGet(names.data, 1), "Number");
  TypValueNames none{};
  TYP_GetValueNames(TYP_TEXTID, &none);
  // A type without value names is recognised by a list type of 0.
  EXPECT_EQ(none.listType, 0);
}

}  // namespace
