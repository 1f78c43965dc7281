// Templates: field length arithmetic, text properties through the type
// registry, and DB_TDBuild with caption bases, option captions continued by
// backslash, names cut to 30 characters and the compile item.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "db/field.h"
#include "db/td.h"
#include "db/td_template.h"
#include "db_fixture.h"
#include "rt/taglist.h"

using namespace rt;

namespace {

// fakeText is a free function with no state of its own, so the captions live in a function static.
// The map outlives a single test, which is why SetUp empties it.
std::map<TextId, std::string>& texts() {
  static std::map<TextId, std::string> t;
  return t;
}

u32 fakeText(char* out, u32 size, TextId id, LanguageId) {
  auto it = texts().find(id);
  // An unknown id yields an empty string and 0. With size 0 the buffer is not touched, even for a
  // known id.
  if (it == texts().end() || size == 0) {
    if (size) out[0] = 0;
    return 0;
  }
  std::snprintf(out, size, "%s", it->second.c_str());
  // Measured after snprintf has cut the text, so the result is at most size - 1.
  return static_cast<u32>(std::strlen(out));
}

class TdBuild : public dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The hook is global: it is saved before being replaced, and TearDown puts it back so that
    // later tests do not look texts up in this map.
    saved_ = DB_TextLookup;
    DB_TextLookup = fakeText;
    texts().clear();
  }
  void TearDown() override {
    DB_TextLookup = saved_;
    DbTest::TearDown();
  }
  DbTextLookupFn saved_ = nullptr;
};

// Returns -1 when the field lacks the property, so a stored -1 would look the same. The value is
// copied out because the tag data is a byte pointer with no promised alignment.
i32 intProp(const FieldDesc* f, TypeCode prop) {
  const u8* d = TAG_Data(DB_FieldProps(f), prop);
  if (!d) return -1;
  i32 v;
  std::memcpy(&v, d, 4);
  return v;
}

TEST_F(TdBuild, AddFieldTakesValueSizesInBytes) {
  TD* t = DB_NewTDTemplate(50200, "Sizes");
  DB_TDAddField(t, 1, TYP_CODE, 22, "Code");
  DB_TDAddField(t, 2, TYP_TEXT, 31, "Text");
  DB_TDAddField(t, 3, TYP_INTEGER, 4, "Int");
  // The byte size includes overhead: 22 bytes of Code make length 20, 31 bytes of Text make 30. An
  // Integer gets no length property, hence -1.
  EXPECT_EQ(intProp(DB_TDTemplateField(t, 1, nullptr), DB_PROP_LENGTH), 20);
  EXPECT_EQ(intProp(DB_TDTemplateField(t, 2, nullptr), DB_PROP_LENGTH), 30);
  EXPECT_EQ(intProp(DB_TDTemplateField(t, 3, nullptr), DB_PROP_LENGTH), -1);
  TD* td = DB_TDFromTemplate(t, nullptr);
  EXPECT_EQ(DB_FieldDataSize(DB_TDField(td, 1, 1)), 22);
  EXPECT_EQ(DB_FieldLength(DB_TDField(td, 2, 1)), 30);
  MEM_Free(td);
  // Deleting a field that is not there raises, unless caught.
  EXPECT_EQ(dbtest::raise([&] { DB_TDDeleteField(t, 9); }).code, DB_ERR_NO_FIELD);
  // Must come before the call it covers: the next delete of field 9 then returns instead of
  // raising.
  DB_Catch({DB_ERR_NO_FIELD});
  DB_TDDeleteField(t, 9);
  DB_TDDeleteField(t, 2);
  EXPECT_EQ(DB_TDFieldSlots(t), 2u);
  MEM_Free(t);
}

TEST_F(TdBuild, TextPropertiesEvaluateIntoTheTypesFullSize) {
  TD* t = DB_NewTDTemplate(50200, "Texts");
  DB_TDAddField(t, 1, TYP_OPTION, 4, "Kind");
  // A caption list longer than 300 bytes evaluates whole.
  std::string captions;
  for (int i = 0; i < 60; i++)
    captions += (i ? "," : "") + std::string("Choice") + std::to_string(i);
  ASSERT_GT(captions.size(), 400u);
  DB_TDSetFieldPropText(t, 1, DB_PROP_OPTIONSTRING, captions.c_str());
  TD* td = DB_TDFromTemplate(t, nullptr);
  const u8* list = DB_FieldOptionString(DB_TDField(td, 1, 1));
  ASSERT_NE(list, nullptr);
  // Captions are numbered from 1, so tag 60 holds the last one, Choice59.
  EXPECT_STREQ(reinterpret_cast<const char*>(TAG_Data(list, 60)), "Choice59");
  MEM_Free(td);
  MEM_Free(t);
}

// Ids are offsets from the base: +0 is the table name, +field number the field name. For field 3
// the option captions are at +203 (0xCB) and their continuation at +303 (0x12F).
TEST_F(TdBuild, CaptionBaseNamesFieldsAndBuildsOptionCaptions) {
  texts()[0x7710000] = "Sales Header";
  texts()[0x7710001] = "No.";
  texts()[0x7710003] = "Document Type With A Very Long Name Indeed";
  texts()[0x77100CB] = "Quote,Order,\\";
  texts()[0x771012F] = "Invoice";
  TD* td = DB_TDBuild(36, nullptr,
                      {TDCaptionBase(0x7710000), TDField(1, TYP_CODE), TDInt(DB_PROP_LENGTH, 20),
                       TDField(3, TYP_OPTION), TDFields(DB_PROP_KEYFIELDS, {1}),
                       TDInt(DB_PROP_TABLECONTEXT, 3), TDCompile()});
  ASSERT_EQ(td->isTemplate, 0u);
  EXPECT_STREQ(td->obj.name, "Sales Header");
  EXPECT_EQ(td->tableContext, 3);
  const FieldDesc* f3 = DB_TDField(td, 3, 1);
  EXPECT_STREQ(DB_FieldName(f3), std::string(texts()[0x7710003], 0, 30).c_str());
  EXPECT_EQ(intProp(f3, DB_PROP_CAPTIONID), 0x7710003);
  const u8* options = DB_FieldOptionString(f3);
  ASSERT_NE(options, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(TAG_Data(options, 1)), "Quote");
  EXPECT_STREQ(reinterpret_cast<const char*>(TAG_Data(options, 3)), "Invoice");
  // The trailing backslash joins the two texts and leaves no caption of its own: Quote, Order,
  // Invoice.
  EXPECT_EQ(TAG_Data(options, 4), nullptr);
  MEM_Free(td);
}

TEST_F(TdBuild, BuildWithoutCompileGivesTheTemplateAndRefusesStrayItems) {
  TD* t = DB_TDBuild(50201, nullptr,
                     {TDName("A table name that is longer than thirty"), TDField(1, TYP_INTEGER),
                      TDText(DB_PROP_FIELDNAME, "No."), TDFields(DB_PROP_KEYFIELDS, {1}),
                      TDInt(DB_PROP_KEYENABLED, 1)});
  EXPECT_EQ(t->isTemplate, 1u);
  EXPECT_EQ(std::strlen(t->obj.name), 30u);
  EXPECT_EQ(DB_TDKeyCount(t), 1u);
  MEM_Free(t);
  // An unknown property is refused, and so are a length with no field before it and a key property
  // with no key before it.
  EXPECT_EQ(dbtest::raise([] { DB_TDBuild(1, nullptr, {TDInt(0x1234, 1)}); }).code,
            DB_ERR_BUILD_TAG);
  EXPECT_EQ(dbtest::raise([] { DB_TDBuild(1, nullptr, {TDInt(DB_PROP_LENGTH, 5)}); }).code,
            DB_ERR_BUILD_TAG);
  EXPECT_EQ(dbtest::raise([] { DB_TDBuild(1, nullptr, {TDInt(DB_PROP_KEYENABLED, 0)}); }).code,
            DB_ERR_BUILD_TAG);
}

}  // namespace
