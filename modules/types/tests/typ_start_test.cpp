// The runtime start runs the value types' steps once they are installed, at
// every start.
#include <gtest/gtest.h>

#include "rt/tests/rt_fixture.h"
#include "types/cht.h"
#include "types/dec_text.h"
#include "rt/keyfile.h"
#include "rt/taglist.h"
#include "types/typ.h"
#include "types/typ_start.h"

namespace {

TEST(TypStart, TheStartRegistersTheBuiltinTypesAtEveryStart) {
  rttest::UseShippedFiles();
  rt::TYP_InstallServices();
  for (int round = 0; round < 2; round++) {
    rt::EXC_InitRuntime();
    ASSERT_EQ(rt::EXC_RuntimeReady, 1u);
    EXPECT_EQ(rt::TYP_ValueSize(rt::TYP_INTEGER, nullptr), 4);
    EXPECT_NE(rt::TYP_ClassDispatcher(rt::DEC_TYPE_CLASS), nullptr);
    EXPECT_NE(rt::TYP_ClassDispatcher(46), nullptr);
    for (rt::u32 c : {43u, 40u, 0u, 12u, 41u, 42u})
      EXPECT_NE(rt::TYP_ClassDispatcher(c), nullptr) << c;
    EXPECT_EQ(rt::RT_Services().keyTransform, &rt::CHT_KeyTransform);
    rt::i32 v = -42;
    char out[32] = {};
    rt::TYP_Format(out, sizeof out, &v, rt::TYP_INTEGER, nullptr, nullptr);
    EXPECT_STREQ(out, "-42");
    // Error texts format argument values through the registry.
    rt::u32 yes = 1;
    const rt::ErrArg args[] = {rt::ArgValue(1, rt::TYP_BOOLEAN, &yes),
                               rt::ArgValue(2, rt::TYP_INTEGER, &v)};
    rt::ERR_FormatText(out, sizeof out, "%1 %2", args);
    EXPECT_STREQ(out, "Yes -42");
    // Fixed-width fields of literal texts: the value to the field's width (a
    // number aligned as numbers are), a missing argument as blanks; "#"
    // without a number stays.
    struct Field {
      const char* text;
      const char* shown;
    } fields[] = {
        {"[##2##]", "[  -42]"}, {"[#1#]", "[Yes]"}, {"[###3###]", "[       ]"}, {"# 1", "# 1"}};
    for (const Field& f : fields) {
      rt::ERR_FormatText(out, sizeof out, f.text, args);
      EXPECT_STREQ(out, f.shown) << f.text;
    }
    // The regional settings' separators (decimal ".", thousands ",").
    rt::u8 amount[12];
    rt::TYP_Evaluate(amount, sizeof amount, rt::TYP_DECIMAL, "-1234567.891", 0, nullptr, nullptr);
    rt::TYP_Format(out, sizeof out, amount, rt::TYP_DECIMAL, nullptr, nullptr);
    EXPECT_STREQ(out, "-1,234,567.891");
    // Typed tag-list walks convert through the registry.
    alignas(4) rt::u8 list[256] = {};
    const rt::TagValue values[] = {
        {rt::TAG_ARG_CONVERT, rt::TYP_TEXT, nullptr}, {rt::TYP_INTEGER, 0, &v}, {0, 0, nullptr}};
    rt::TAG_SetList(list, sizeof list, values);
    EXPECT_STREQ(reinterpret_cast<const char*>(rt::TAG_Data(list, rt::TYP_TEXT)), "-42");
    rt::EXC_ShutdownRuntime();
  }
}

}  // namespace
