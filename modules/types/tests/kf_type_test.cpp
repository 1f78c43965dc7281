// Type class 24: a keyed-file handle as argument 10 of its errors, sized and
// taken apart through the registry, so that the shipped texts show the key,
// the lengths and the file name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "rt/err_text.h"
#include "rt/keyfile.h"
#include "rt/mem.h"
#include "rt/tests/rt_fixture.h"
#include "types/kf_type.h"
#include "types/typ.h"
#include "types/typ_start.h"

using namespace rt;

namespace {

class KeyFileArguments : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kftype.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    rttest::UseShippedFiles();
    TYP_InstallServices();
    RuntimeTest::SetUp();
  }
  void TearDown() override {
    RuntimeTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // The code `work` raised and the text kept for it; 0 and "" when it raised
  // nothing.
  template <class F>
  std::pair<ErrorCode, std::string> raised(F&& work) {
    if (rttest::region(EXC_REPORT_KEEP, work) == 0) return {0, ""};
    const ErrorCode code = ERR_LastCode();
    std::string text;
    if (MessageBlock* m = ERR_TakeText()) {
      text = m->text;
      MEM_Free(m);
    }
    return {code, text};
  }

  std::string dir_;
};

TEST_F(KeyFileArguments, TheClassAnswersSizeAndElementsOnly) {
  ASSERT_EQ(TYP_ClassDispatcher(KF_TYPE_CLASS), &KF_TypeDispatch);
  EXPECT_EQ(TYP_MaxSize(TYP_KEYFILE), static_cast<i32>(sizeof(KeyFile*)));
  EXPECT_EQ(TYP_ValueSize(TYP_KEYFILE, nullptr), static_cast<i32>(sizeof(KeyFile*)));
  // A subtype the class does not define raises; the class has no names, so
  // the report of it is the missing name method. So are the other methods.
  EXPECT_EQ(rttest::raisedBy([] { TYP_ValueSize(TYP_KEYFILE + 1, nullptr); }), TYP_ERR_NO_METHOD);
  char out[64];
  EXPECT_EQ(
      rttest::raisedBy([&] { TYP_Format(out, sizeof out, out, TYP_KEYFILE, nullptr, nullptr); }),
      TYP_ERR_NO_METHOD);

  KeyFile* kf = nullptr;
  KF_Create(&kf, nullptr, 0, 20, KF_FLAG_DEFERRED);
  kf->minKeyLength = 3;
  TypeCode type = 0;
  const i32* min =
      static_cast<const i32*>(TYP_GetElement(TYP_KEYFILE, &kf, KF_ELEMENT_MINKEYLENGTH, &type));
  ASSERT_NE(min, nullptr);
  EXPECT_EQ(type, TYP_INTEGER);
  EXPECT_EQ(*min, 3);
  // A deferred store has no file; unknown elements and a null handle none.
  EXPECT_EQ(TYP_GetElement(TYP_KEYFILE, &kf, KF_ELEMENT_FILENAME, &type), nullptr);
  EXPECT_EQ(TYP_GetElement(TYP_KEYFILE, &kf, 5, &type), nullptr);
  EXPECT_EQ(TYP_GetElement(TYP_KEYFILE, &kf, 0, &type), nullptr);
  KeyFile* none = nullptr;
  EXPECT_EQ(TYP_GetElement(TYP_KEYFILE, &none, KF_ELEMENT_MINKEYLENGTH, &type), nullptr);
  KF_Close(kf);
}

TEST_F(KeyFileArguments, ErrorTextsShowTheKeyTheLengthsAndTheFileName) {
  std::string file = dir_ + "/names.kf";
  KeyFile* kf = nullptr;
  KF_Create(&kf, file.c_str(), 0, 20, 0);
  // The runtime keeps its names with its own separator.
  std::replace(file.begin(), file.end(), '/', '\\');
  char record[] = "alpha";
  KF_Insert(kf, record, 5, 5);

  char key[] = "omega";
  auto [code, text] = raised([&] { KF_Find(kf, key, sizeof key, nullptr, 5, "="); });
  EXPECT_EQ(code, KF_ERR_NOTFOUND);
  EXPECT_EQ(text, "No record with the key omega was found in the keyed file " + file + ".");

  // The key is as long as the operation says, not up to its first 0 byte.
  char longer[] = "alphabet";
  std::tie(code, text) = raised([&] { KF_Insert(kf, longer, 8, 5); });
  EXPECT_EQ(code, KF_ERR_DUPLICATE);
  EXPECT_EQ(text, "A record with the key alpha already exists in the keyed file " + file + ".");

  kf->minKeyLength = 4;
  std::tie(code, text) = raised([&] { KF_Find(kf, key, sizeof key, nullptr, 2, "="); });
  EXPECT_EQ(code, KF_ERR_KEYSHORT);
  EXPECT_EQ(text,
            "The key length 2 is below the minimum key length 4 of the keyed file " + file + ".");
  KF_Close(kf);

  // A store without a file: the name is missing and shows as nothing.
  KF_Create(&kf, nullptr, 0, 20, KF_FLAG_DEFERRED);
  std::tie(code, text) = raised([&] { KF_Find(kf, key, sizeof key, nullptr, 21, "="); });
  EXPECT_EQ(code, KF_ERR_KEYLONG);
  EXPECT_EQ(text, "The key or record is longer than the maximum record length of the keyed file .");
  KF_Close(kf);
}

}  // namespace
