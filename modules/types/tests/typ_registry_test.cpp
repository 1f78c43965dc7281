// Tests of the type-class registry: registration, dispatch through the
// per-class caches and their fallbacks, the errors of missing methods and
// classes, copies, parameter lists and the evaluation catch list.
//
// Caches live for the process, so every test uses classes of its own.
#include <cstring>
#include <string>

#include "rt/tests/rt_fixture.h"
#include "types/typ.h"

using namespace rt;
using rttest::lastError;
using rttest::raisedBy;
using rttest::region;
using rttest::shownMessages;

namespace {

class Registry : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    TYP_RegisterBuiltins();
  }
};

// Test classes: 201 "first" and 202 "second" (two dispatchers that answer
// differently), 203 derived from Text, 204 derived from 203, 205 a class whose
// name cannot be produced.
int g_sizeCalls = 0;
i32 firstSize(TypeCode, const void*) { return ++g_sizeCalls, 11; }
i32 secondSize(TypeCode, const void*) { return 22; }
i32 firstCompare(TypeCode, const void* a, const void* b) {
  return std::memcmp(a, b, 1) < 0 ? -1 : std::memcmp(a, b, 1) > 0;
}
void firstName(char* buffer, u32 size, TypeCode) { std::snprintf(buffer, size, "First"); }
const TypeDispatcher kFirst = {firstSize, firstName, nullptr,      nullptr, nullptr, nullptr,
                               nullptr,   nullptr,   firstCompare, nullptr, nullptr};
const TypeDispatcher kSecond = {secondSize, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr,    nullptr, nullptr, nullptr, nullptr};

TypeCode baseText(TypeCode) { return TYP_TEXT; }
TypeCode baseOf203(TypeCode) { return 0xCB00; }
int g_elementCalls = 0;
const void* elementOf203(TypeCode, const void* value, u32 key, TypeCode* outType) {
  g_elementCalls++;
  *outType = TYP_INTEGER;
  return static_cast<const u8*>(value) + key;
}
const TypeDispatcher kDerived = {nullptr, nullptr, baseText, nullptr, elementOf203, nullptr,
                                 nullptr, nullptr, nullptr,  nullptr, nullptr};
const TypeDispatcher kDerived2 = {nullptr, nullptr, baseOf203, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr,   nullptr, nullptr};

void unnamable(char*, u32, TypeCode type) { TYP_RaiseTypeError(type, TYP_ERR_BAD_SUBTYPE); }
const TypeDispatcher kUnnamable = {nullptr, unnamable, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr,   nullptr, nullptr, nullptr};

TEST_F(Registry, RegisterReturnsTheReplacedDispatcherAndRefusesBadClasses) {
  EXPECT_EQ(TYP_RegisterClass(&kFirst, 201), nullptr);
  EXPECT_EQ(TYP_RegisterClass(&kFirst, 201), &kFirst);  // the start registers again
  EXPECT_EQ(TYP_ClassDispatcher(201), &kFirst);
  for (i32 c : {-1, 256, 70000}) {
    EXPECT_EQ(raisedBy([&] { TYP_RegisterClass(&kFirst, c); }), TYP_ERR_BAD_CLASS) << c;
  }
  EXPECT_EQ(TYP_GetMethod(0xC900, TYP_M_SIZE, 0), reinterpret_cast<TypAnyFn>(firstSize));
  EXPECT_EQ(TYP_GetMethod(0xC900, TYP_M_WALK, 0), nullptr);
  EXPECT_EQ(raisedBy([] { TYP_GetMethod(0xC900, TYP_M_WALK, 1); }), TYP_ERR_NO_METHOD);
}

TEST_F(Registry, DispatchIsCachedPerClassFromTheFirstUse) {
  TYP_RegisterClass(&kFirst, 201);
  u8 a = 1, b = 2;
  g_sizeCalls = 0;
  EXPECT_EQ(TYP_ValueSize(0xC900, &a), 11);
  EXPECT_EQ(TYP_ValueSize(0xC907, &a), 11);  // every subtype of the class
  EXPECT_EQ(g_sizeCalls, 2);
  EXPECT_EQ(TYP_Compare(0xC900, &a, &b), -1);
  char name[32];
  EXPECT_EQ(TYP_TypeName(name, sizeof name, 0xC900), 5u);
  EXPECT_STREQ(name, "First");

  // Registered after first use: the cached method stays.
  EXPECT_EQ(TYP_RegisterClass(&kSecond, 201), &kFirst);
  EXPECT_EQ(TYP_ValueSize(0xC900, &a), 11);
  TYP_RegisterClass(&kFirst, 201);
}

TEST_F(Registry, UnknownClassRaisesAndIsAskedAgainLater) {
  u8 v = 0;
  EXPECT_EQ(raisedBy([&] { TYP_ValueSize(0xCA00, &v); }), TYP_ERR_NO_METHOD);
  EXPECT_EQ(raisedBy([&] { TYP_Compare(0xCA00, &v, &v); }), TYP_ERR_NO_METHOD);
  EXPECT_EQ(raisedBy([&] { TYP_Walk(&v, 0xCA00, 0); }), TYP_ERR_NO_METHOD);
  char name[32];
  EXPECT_EQ(raisedBy([&] { TYP_TypeName(name, sizeof name, 0xCA00); }), TYP_ERR_NO_METHOD);
  EXPECT_EQ(raisedBy([&] { TYP_FormatMethod(0xCA00); }), TYP_ERR_NO_METHOD);
  EXPECT_EQ(raisedBy([&] { TYP_EvaluateMethod(0xCA00); }), TYP_ERR_NO_METHOD);
  EXPECT_EQ(TYP_NameProbe, 0u);
  // Methods every class has fall back without raising.
  EXPECT_EQ(TYP_RootType(0xCA05), 0xCA05);
  TypeCode out = 0;
  EXPECT_EQ(TYP_GetElement(0xCA00, &v, 0, &out), nullptr);
  // The filler kept its place: a class registered now is found.
  TYP_RegisterClass(&kSecond, 202);
  EXPECT_EQ(TYP_ValueSize(0xCA00, &v), 22);
}

TEST_F(Registry, FallbacksFollowTheBaseChain) {
  TYP_RegisterClass(&kDerived, 203);
  TYP_RegisterClass(&kDerived2, 204);
  EXPECT_EQ(TYP_RootType(0xCC00), TYP_TEXT);
  EXPECT_EQ(TYP_MaxSize(0xCC00), 261);  // from Text, two steps up
  const char* hello = "hello";
  EXPECT_EQ(TYP_ValueSize(0xCC00, hello), 6);  // Text's size method

  // 204 has no element method: its base's answers.
  g_elementCalls = 0;
  TypeCode out = 0;
  EXPECT_EQ(TYP_GetElement(0xCC00, hello, 1, &out), hello + 1);
  EXPECT_EQ(out, TYP_INTEGER);
  EXPECT_EQ(g_elementCalls, 1);
  EXPECT_EQ(TYP_GetElement(TYP_TEXT, hello, 1, &out), nullptr);  // a root without one

  u8 buffer[4] = {9, 9, 9, 9};
  EXPECT_EQ(TYP_GetDefault(buffer, sizeof buffer, 0xCC00), TYP_STATUS_NO_DEFAULT);
  EXPECT_EQ(buffer[0], 9);

  // Value names come from the first type of the chain that has a list.
  TypValueNames names;
  TYP_GetValueNames(0xCC00, &names);
  EXPECT_EQ(names.listType, 0u);
}

TEST_F(Registry, CopyValueFitsExactlyOrRaises) {
  const char* text = "abc";
  char out[4];
  EXPECT_EQ(TYP_CopyValue(out, 4, TYP_TEXT, text), 4);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(raisedBy([&] { TYP_CopyValue(out, 3, TYP_TEXT, text); }), TYP_ERR_COPY_SIZE);
  u32 v = 0x01020304, w = 0;
  EXPECT_EQ(TYP_CopyValue(&w, 4, TYP_INTEGER, &v), 4);
  EXPECT_EQ(w, v);
}

TEST_F(Registry, UnnamableTypesAreReportedByNumberOnce) {
  TYP_RegisterClass(&kUnnamable, 205);
  // The name probe fails inside and is reported as the number, not in a loop.
  EXPECT_EQ(raisedBy([] { TYP_RaiseTypeError(0xCD01, TYP_ERR_BAD_SUBTYPE); }), TYP_ERR_BAD_SUBTYPE);
  EXPECT_EQ(TYP_NameProbe, 0u);
  // A missing method of such a class is still the missing method.
  u8 v = 0;
  EXPECT_EQ(raisedBy([&] { TYP_ValueSize(0xCD00, &v); }), TYP_ERR_NO_METHOD);
  EXPECT_EQ(TYP_NameProbe, 0u);
  // A nameable type's error is raised as given.
  EXPECT_EQ(raisedBy([] { TYP_RaiseTypeError(TYP_INTEGER, TYP_ERR_BAD_SUBTYPE); }),
            TYP_ERR_BAD_SUBTYPE);
}

TEST_F(Registry, PickParamsFindsTheFirstValueOfEachType) {
  i32 first = 1, second = 2, inner = 3, refValue = 4;
  const char* text = "t";
  u8 tags[64] = {};
  u32 tagged = 77;
  TAG_Set(tags, sizeof tags, TYP_OPTION, &tagged, 4);
  const void* tagsAddress = tags;
  u8 moreTags[64] = {};
  u16 typeCode = TYP_DATE;
  TAG_Set(moreTags, sizeof moreTags, TYP_TYPECODE, &typeCode, 2);

  const TypParam nested[] = {TypArg(TYP_BOOLEAN, &inner), TypArg(TYP_INTEGER, &inner), TypEnd()};
  const TypParam list[] = {TypArg(TYP_INTEGER, &first),
                           TypNested(nested),
                           TypArg(TYP_INTEGER, &second),
                           TypRef(TYP_INT16, &refValue),
                           TypArg(TYP_TYPEDTAGLIST, tags),
                           TypArg(TYP_TAGLISTPTR, &tagsAddress),
                           TypArg(TYP_TYPEDTAGLIST, moreTags),
                           TypArg(TYP_TEXT, text),
                           TypEnd()};
  const void *i1 = nullptr, *i2 = nullptr, *b = nullptr, *s = nullptr, *o = nullptr, *tc = nullptr,
             *t = nullptr, *absent = &first;
  TYP_PickParams(list, {{TYP_INTEGER, &i1},
                        {TYP_BOOLEAN, &b},
                        {TYP_INTEGER, &i2},
                        {TYP_INT16, &s},
                        {TYP_OPTION, &o},
                        {TYP_TYPECODE, &tc},
                        {TYP_TEXT, &t},
                        {TYP_DECIMAL, &absent}});
  EXPECT_EQ(i1, &first);
  EXPECT_EQ(i2, &first);  // both wanted Integers get the first one
  EXPECT_EQ(b, &inner);   // found in the nested list where it stands
  EXPECT_EQ(s, &refValue);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(*static_cast<const u32*>(o), 77u);
  ASSERT_NE(tc, nullptr);
  EXPECT_EQ(*static_cast<const u16*>(tc), TYP_DATE);
  EXPECT_EQ(t, text);
  EXPECT_EQ(absent, &first);  // left unchanged
  TYP_PickParams(nullptr, {{TYP_INTEGER, &i1}});
  EXPECT_EQ(i1, &first);
}

TEST_F(Registry, EvaluationCatchesApplyToOneCall) {
  TYP_ExpectEvalCodes({TYP_ERR_EVAL_INVALID, TYP_ERR_EVAL_RANGE});
  CatchList taken;
  TYP_TakeEvalCatches(&taken);
  EXPECT_TRUE(ERR_IsCaught(&taken, TYP_ERR_EVAL_INVALID));
  EXPECT_TRUE(ERR_IsCaught(&taken, TYP_ERR_EVAL_RANGE));
  EXPECT_FALSE(ERR_IsCaught(&taken, TYP_ERR_EVAL_EMPTY));
  TYP_TakeEvalCatches(&taken);
  EXPECT_FALSE(ERR_IsCaught(&taken, TYP_ERR_EVAL_INVALID));
  // Only catchable codes may be expected.
  EXPECT_NE(raisedBy([] { TYP_ExpectEvalCodes({TYP_ERR_EVAL_EMPTY}); }), 0u);
}

// The object bridge and the tag lists size typed values through the registry.
TEST_F(Registry, TypedValueListsAreSizedThroughTheRegistry) {
  EXPECT_EQ(CPP_ValueSize, &TYP_ValueSize);
  u8 list[64] = {};
  u32 yes = 1;
  u16 small = 7;
  TAG_SetValues(list, sizeof list, {TypArg(TYP_BOOLEAN, &yes), TypArg(TYP_INT16, &small)});
  ASSERT_NE(TAG_Find(list, TYP_BOOLEAN), nullptr);
  EXPECT_EQ(TAG_DataLen(TAG_Find(list, TYP_BOOLEAN)), 4u);
  EXPECT_EQ(TAG_DataLen(TAG_Find(list, TYP_INT16)), 2u);
}

}  // namespace
