// Message texts: the line form, the compile and its stored bytes, the sync by
// file time, the lookup order (override file, compiled file, built-in texts)
// with its buffer rules, the typed-value cache, read-only folders and a
// second language folder. Every test starts the runtime over a private
// program folder holding its own small text files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rt/tests/rt_fixture.h"
#include "rt/fstream.h"
#include "rt/keyfile.h"
#include "types/lng.h"
#include "rt/paths.h"
#include "rt/rt_start.h"
#include "types/txt.h"
#include "types/typ_start.h"

namespace {

using namespace rt;
namespace fs = std::filesystem;

constexpr LanguageId kEnglish = 0x0409;
constexpr LanguageId kGerman = 0x0407;

// Error texts that show the line errors' arguments, so that a test can read
// the line number (%12) and the column (%14) back from the kept message.
const char* const kErrorTexts =
    "@1@47@0@\n"
    "@0@101@0@\nform %12/%14\n"
    "@0@102@0@\nlong %12/%14\n"
    "@0@103@0@\nduplicate %12/%14\n"
    "@0@104@0@\nover %12/%14\n"
    "@0@105@0@\ncheck %12/%14\n";

std::string runtimeForm(std::string p) {
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::vector<u8> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

void setTime(const std::string& path, time_t when) {
  struct utimbuf t {
    when, when
  };
  ASSERT_EQ(utime(path.c_str(), &t), 0) << path;
}

time_t fileTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

struct Raised {
  ErrorCode code;
  std::string text;
};

// The code and the kept message text of the error `work` raised.
template <class F>
Raised raisedWithText(F&& work) {
  rttest::shownMessages().clear();
  if (rttest::region(EXC_REPORT_KEEP, work) == 0) return {0, ""};
  Raised r{ERR_LastCode(), ""};
  if (MessageBlock* m = ERR_TakeText()) {
    r.text = m->text;
    MEM_Free(m);
  }
  if (r.code == 0 && !rttest::shownMessages().empty()) {
    r.code = rttest::shownMessages().back().code;
    r.text = rttest::shownMessages().back().text;
  }
  return r;
}

// A private program folder (dir, with a "tmp/" folder that serves as the
// runtime's temporary folder) and a runtime started over it with the base
// name "veldr".
class TxtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veldr_txt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/";
    fs::create_directories(dir + "tmp");
    if (const char* t = std::getenv("TMPDIR")) savedTmp = t, hadTmp = true;
    setenv("TMPDIR", (dir + "tmp").c_str(), 1);
    writeFile(dir + "veldr.etx", kErrorTexts);
  }
  void TearDown() override {
    stop();
    if (hadTmp) {
      setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    chmod(dir.c_str(), 0755);
    fs::remove_all(dir);
  }

  void start() {
    static bool installed = false;
    if (!installed) TYP_InstallServices();
    installed = true;
    ASSERT_EQ(OSL_SetProgramDirectory(runtimeForm(dir).c_str()), 0u);
    ASSERT_EQ(OSL_SetRuntimeBaseName("veldr"), 0u);
    rttest::shownMessages().clear();
    ERR_ShowMessageHook = rttest::recordingHook;
    EXC_InitRuntime();
    ASSERT_EQ(EXC_RuntimeReady, 1u);
    running = true;
    // Whether or not the start made the language list and the text module,
    // these do it once.
    LNG_InitLanguageList();
    TXT_Init();
    TXT_Init();
  }
  void stop() {
    if (!running) return;
    EXC_ShutdownRuntime();
    ERR_ShowMessageHook = ERR_MessageBox;
    running = false;
    EXPECT_EQ(EXC_TopFrame, &EXC_BottomFrame);
    EXPECT_EQ(EXC_TopTry, nullptr);
  }

  // The text of an id in a language, or the code that came instead.
  std::string text(TextId id, LanguageId language = kEnglish, u32 size = 262) {
    std::vector<char> out(size + 1, 'x');
    ErrorCode code = 0;
    ErrorCode raised = rttest::raisedBy([&] {
      TXT_ExpectCodes({TXT_ERR_NOT_FOUND, TXT_ERR_TOO_SMALL, TXT_ERR_NOT_LARGER});
      code = TXT_GetText(out.data(), size, id, language);
    });
    if (raised) return "raised " + std::to_string(raised);
    if (code & ERR_FLAG_ERROR) return "code " + std::to_string(code);
    return out.data();
  }

  i32 englishSlot() { return LNG_FindSlot(kEnglish); }
  // Makes the slot read its files again at the next lookup.
  void reload(LanguageId language = kEnglish) {
    i32 slot = LNG_FindSlot(language);
    ASSERT_GE(slot, 0);
    TXT_ResetSlot(slot);
  }

  std::string dir;
  std::string savedTmp;
  bool hadTmp = false;
  bool running = false;
};

const char* const kBasic =
    "00046-00100-030-0: AB\n"
    "\n"
    "   \n"
    "00046-00101-020-0: A<13><10>B\n"
    "00046-00102-020-0: A<x>B<300>\n"
    "00046-00103-020-0: 12345678901234567890\n"
    "\x1A"
    "00047-00001-032-0: CHECK\n";

TEST_F(TxtTest, CompiledRecordsHoldScrambledTextsAndTheDeclaredMaximum) {
  writeFile(dir + "veldr.stx", kBasic);
  start();
  EXPECT_EQ(text(0x2E0064), "AB");
  EXPECT_EQ(text(0x2E8064), "AB");  // bit 15 does not matter in the text files
  EXPECT_EQ(text(0x2E0065), "A\r\nB");
  EXPECT_EQ(text(0x2E0066), "A<x>B<300>");

  // The stored record of "AB": id, maximum 30, 0x41 ^ 0x64, 0x42 ^ 0x65, 0.
  KeyFile* kf = nullptr;
  u8 rec[64] = {};
  u32 len = 0;
  ASSERT_EQ(rttest::raisedBy([&] {
              KF_Open(&kf, runtimeForm(dir + "veldr.smt").c_str(), 8192, OSL_FILE_SHARE_READ);
              static const u16 fields[] = {TYP_INTEGER, 0, 0, 4};
              KF_SetFieldTypes(kf, 1, fields, 0);
              const u32 key = 0x2E0064;
              std::memcpy(rec, &key, 4);
              KF_Find(kf, rec, sizeof rec, &len, 4, "=");
              KF_Close(kf);
            }),
            0u);
  const std::vector<u8> want = {0x64, 0x00, 0x2E, 0x00, 30, 0, 0, 0, 0x41 ^ 0x64, 0x42 ^ 0x65, 0};
  EXPECT_EQ(std::vector<u8>(rec, rec + len), want);
  EXPECT_EQ(rttest::raisedBy([] { TXT_VerifyCurrentTextFile(); }), 0u);
}

TEST_F(TxtTest, LineErrorsCarryTheLineNumberAndColumn) {
  writeFile(dir + "veldr.stx", "00001-00001-010-0: fine\n");
  start();
  struct Case {
    std::string line;
    ErrorCode code;
    const char* shown;  // "line/column"
  };
  const std::string long261(261, 'x');
  const std::vector<Case> cases = {
      {"00046-00100-000-0: zero maximum", TXT_ERR_LINE_FORM, "2/13"},
      {"00046-00100-262-0: maximum too large", TXT_ERR_LINE_FORM, "2/13"},
      {"00046-00100-030-x: no digit", TXT_ERR_LINE_FORM, "2/17"},
      {"00046+00100-030-0: separator", TXT_ERR_LINE_FORM, "2/6"},
      {"32768-00100-030-0: module", TXT_ERR_LINE_FORM, "2/6"},
      {"00046-00100-030-0:no blank", TXT_ERR_LINE_FORM, "2/19"},
      {"00046-00100-261-0: " + long261, TXT_ERR_LINE_LONG, "2/20"},
      {"00046-00100-005-0: sixsix", TXT_ERR_OVER_MAX, "2/20"},
      {"00001-00001-010-0: again", TXT_ERR_DUPLICATE, "2/1"},
      {"00047-00001-032-0: CHECKS", TXT_ERR_CHECK_ENTRY, "2/25"},
      {"00047-00001-031-0: CHECK", TXT_ERR_CHECK_ENTRY, "2/15"},
      {"00046-00100-030-0: " + std::string(600, 'y'), TXT_ERR_LINE_FORM, "2/513"},
  };
  for (const Case& c : cases) {
    writeFile(dir + "bad.stx", "00001-00001-010-0: fine\n" + c.line + "\n");
    Raised r = raisedWithText([&] {
      TXT_CompileIndex(runtimeForm(dir + "bad.smt").c_str(), runtimeForm(dir + "bad.stx").c_str(),
                       0);
    });
    EXPECT_EQ(r.code, c.code) << c.line.substr(0, 40);
    EXPECT_NE(r.text.find(c.shown), std::string::npos) << c.line.substr(0, 40) << ": " << r.text;
    EXPECT_FALSE(fs::exists(dir + "bad.smt")) << c.line.substr(0, 40);
  }
  // Nothing of the failed compiles is left in the folder.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name != "bad.stx" && name != "tmp" && name.rfind("veldr.", 0) != 0) left.push_back(name);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

TEST_F(TxtTest, BufferRulesAndBuiltinTexts) {
  writeFile(dir + "veldr.stx", kBasic);
  start();
  struct Case {
    TextId id;
    u32 size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0x2E0067, 21, "12345678901234567890"},                        // larger than the maximum
      {0x2E0067, 20, "code " + std::to_string(TXT_ERR_TOO_SMALL)},   // no room for the zero
      {0x2E0064, 30, "code " + std::to_string(TXT_ERR_NOT_LARGER)},  // not larger than 30
      {0x2E0067, 10, "code " + std::to_string(TXT_ERR_TOO_SMALL)},
      {0x2E0067, 0, "code " + std::to_string(TXT_ERR_TOO_SMALL)},
      {0x590019, 8, "Options"},  // built in
      {0x590019, 7, "code " + std::to_string(TXT_ERR_TOO_SMALL)},
      {0x7D8062C, 64, "File, Database, Options"},
      {0x2E0099, 64, "code " + std::to_string(TXT_ERR_NOT_FOUND)},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.id, kEnglish, c.size), c.want) << std::hex << c.id;

  // An error code empties the buffer: the 10-byte buffer holds nothing.
  char small[10];
  std::memset(small, 'x', sizeof small);
  TXT_ExpectCodes({TXT_ERR_TOO_SMALL});
  EXPECT_EQ(TXT_GetText(small, sizeof small, 0x2E0067, kEnglish), TXT_ERR_TOO_SMALL);
  EXPECT_EQ(small[0], 0);
  // The empty buffer is never written.
  TXT_ExpectCodes({TXT_ERR_TOO_SMALL});
  EXPECT_EQ(TXT_GetText(nullptr, 0, 0x2E0067, kEnglish), TXT_ERR_TOO_SMALL);
  // Not expected: raised, and the list was taken by the lookup before.
  EXPECT_EQ(rttest::raisedBy([&] { TXT_GetText(small, sizeof small, 0x2E0067, kEnglish); }),
            TXT_ERR_TOO_SMALL);
  EXPECT_EQ(rttest::raisedBy([&] { TXT_GetText(small, sizeof small, 0x2E0099, kEnglish); }),
            TXT_ERR_NOT_FOUND);
}

TEST_F(TxtTest, OverridesNeedBit15AndStayWithinTheirRange) {
  writeFile(dir + "veldr.stx",
            "00046-00100-030-0: AB\n"
            "00132-01000-030-0: no data,data\n");
  // 0x8403E8 would alias key 135 * 256 + 232 if every id were probed.
  writeFile(dir + "veldr.cfg",
            "00046-00100-030-0: Over<33>\n"
            "00135-00232-030-0: aliased\n");
  start();
  char out[64];
  EXPECT_EQ(TXT_GetText(out, sizeof out, 0x2E8064, kEnglish), TXT_STATUS_OVERRIDE);
  EXPECT_STREQ(out, "Over!");
  EXPECT_EQ(rttest::raisedBy([&] { TXT_GetText(out, sizeof out, 0x2E0064, kEnglish); }),
            TXT_ERR_NO_OVERRIDE);
  EXPECT_EQ(text(0x8403E8), "no data,data");
  EXPECT_EQ(text(0x8780E8), "aliased");
  EXPECT_EQ(text(0x2E8064, kEnglish, 5), "code " + std::to_string(TXT_ERR_TOO_SMALL));

  // An override id beyond 255/255 is refused when the file is read.
  writeFile(dir + "veldr.cfg", "00046-00256-030-0: far\n");
  reload();
  EXPECT_EQ(rttest::raisedBy([&] { TXT_GetText(out, sizeof out, 0x2E0064, kEnglish); }),
            TXT_ERR_NO_OVERRIDE);
}

TEST_F(TxtTest, CompiledFileFollowsTheSourceTime) {
  writeFile(dir + "veldr.stx", "00046-00100-030-0: first\n");
  setTime(dir + "veldr.stx", 1600000000);
  start();
  EXPECT_EQ(text(0x2E0064), "first");
  // The compiled file has the source's time at the precision it is compared at.
  EXPECT_EQ(fileTime(dir + "veldr.smt"), 1600000000);

  // Equal times: the compiled file is used as it is.
  writeFile(dir + "veldr.stx", "00046-00100-030-0: second\n");
  setTime(dir + "veldr.stx", 1600000000);
  reload();
  EXPECT_EQ(text(0x2E0064), "first");

  // A changed source time: compiled again.
  setTime(dir + "veldr.stx", 1600000100);
  reload();
  EXPECT_EQ(text(0x2E0064), "second");
  EXPECT_EQ(fileTime(dir + "veldr.smt"), 1600000100);

  // A missing compiled file beside its source is simply compiled.
  fs::remove(dir + "veldr.smt");
  reload();
  EXPECT_EQ(text(0x2E0064), "second");
  EXPECT_TRUE(fs::exists(dir + "veldr.smt"));
}

TEST_F(TxtTest, MissingSourceFileFailsTheStart) {
  // No veldr.stx at all: the start's first text lookup reports the missing
  // file, and the start fails with that message instead of ending the host.
  // The error texts are the shipped ones.
  std::ifstream shipped(VELDR_DATA_DIR "/veldr.etx", std::ios::binary);
  writeFile(dir + "veldr.etx", std::string(std::istreambuf_iterator<char>(shipped), {}));
  TYP_InstallServices();
  ASSERT_EQ(OSL_SetProgramDirectory(runtimeForm(dir).c_str()), 0u);
  ASSERT_EQ(OSL_SetRuntimeBaseName("veldr"), 0u);
  rttest::shownMessages().clear();
  ERR_ShowMessageHook = rttest::recordingHook;
  TryContext entry;
  EXPECT_NE(EXC_GuardedNoRegion(entry, [] { EXC_InitRuntime(); }), 0);
  ERR_ShowMessageHook = ERR_MessageBox;
  EXPECT_EQ(EXC_RuntimeReady, 0u);
  ASSERT_FALSE(rttest::shownMessages().empty());
  EXPECT_EQ(rttest::shownMessages().back().code, OSL_ERR_FILE_NOT_FOUND);
  EXPECT_NE(rttest::shownMessages().back().text.find("veldr.stx"), std::string::npos)
      << rttest::shownMessages().back().text;
}

TEST_F(TxtTest, IntegrityTestNoticesAChangedRecord) {
  writeFile(dir + "veldr.stx", "00046-00100-030-0: QQQQQQQQ\n00047-00001-032-0: CHECK\n");
  start();
  EXPECT_EQ(text(0x2E0064), "QQQQQQQQ");
  EXPECT_EQ(rttest::raisedBy([] { TXT_VerifyTextFile(kEnglish); }), 0u);
  // The check entry itself is no text of the file's own.
  EXPECT_NE(text(TXT_ID_CHECK), "CHECK");

  // Change one scrambled byte of the text in place, keeping the file's time.
  const std::string smt = dir + "veldr.smt";
  const time_t when = fileTime(smt);
  std::vector<u8> bytes = readBytes(smt);
  std::vector<u8> scrambled;
  for (u32 i = 0; i < 8; i++) scrambled.push_back(static_cast<u8>('Q' ^ static_cast<u8>(0x64 + i)));
  auto at = std::search(bytes.begin(), bytes.end(), scrambled.begin(), scrambled.end());
  ASSERT_NE(at, bytes.end());
  *at ^= 0x01;
  {
    std::ofstream f(smt, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  setTime(smt, when);
  reload();
  EXPECT_EQ(text(0x2E0064), "PQQQQQQQ");
  EXPECT_EQ(rttest::raisedBy([] { TXT_VerifyTextFile(kEnglish); }), TXT_ERR_INTEGRITY);
}

TEST_F(TxtTest, TypedValuesAreCachedPerIdAndType) {
  writeFile(dir + "veldr.stx",
            "00046-00100-030-0: 1234\n"
            "00046-00101-030-0: not a number\n");
  start();
  const void* a = TXT_GetValue(0x2E0064, TYP_INTEGER, kEnglish);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*static_cast<const i32*>(a), 1234);
  EXPECT_EQ(TXT_GetValue(0x2E0064, TYP_INTEGER, kEnglish), a);
  // The same id as another type is another value.
  const char* t = static_cast<const char*>(TXT_GetValue(0x2E0064, TYP_TEXT, kEnglish));
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "1234");
  EXPECT_EQ(*static_cast<const i32*>(TXT_GetValue(0x2E0064, TYP_INTEGER, kEnglish)), 1234);

  // A stored value replaces the cached one; the same value again is no change.
  const i32 other = 77;
  const i32 slot = englishSlot();
  EXPECT_EQ(TXT_StoreValue(0x2E0064, TYP_INTEGER, &other, slot), 1u);
  EXPECT_EQ(*static_cast<const i32*>(TXT_GetValue(0x2E0064, TYP_INTEGER, kEnglish)), 77);
  EXPECT_EQ(TXT_StoreValue(0x2E0064, TYP_INTEGER, &other, slot), 0u);
  EXPECT_STREQ(static_cast<const char*>(TXT_GetValue(0x2E0064, TYP_TEXT, kEnglish)), "1234");
  // An empty value (none given) is stored as such.
  EXPECT_EQ(TXT_StoreValue(0x2E0064, TYP_INTEGER, nullptr, slot), 1u);
  EXPECT_EQ(TXT_GetValue(0x2E0064, TYP_INTEGER, kEnglish), nullptr);
  EXPECT_EQ(TXT_StoreValue(0x2E0064, TYP_INTEGER, nullptr, slot), 0u);

  // A text that does not evaluate, or is not there, gives an empty value.
  EXPECT_EQ(TXT_GetValue(0x2E0065, TYP_INTEGER, kEnglish), nullptr);
  TXT_ExpectCodes({TXT_ERR_NOT_FOUND});
  const u8* entry = TXT_LookupValue(0x2E0099, TYP_INTEGER, kEnglish);
  EXPECT_EQ(entry[2] | entry[3] << 8, 0);
  EXPECT_EQ(rttest::raisedBy([] { TXT_GetValue(0x2E0099, TYP_INTEGER, kEnglish); }),
            TXT_ERR_NOT_FOUND);
  // The text as Text through TXT_CopyText (module high byte, number low byte).
  char out[8];
  EXPECT_EQ(TXT_CopyText(out, sizeof out, 0x2E64), 4u);
  EXPECT_STREQ(out, "1234");
  EXPECT_EQ(rttest::raisedBy([&] { TXT_CopyText(out, 4, 0x2E64); }), TXT_ERR_TOO_SMALL);
}

TEST_F(TxtTest, TypesInOneBucketKeepTheirOwnValues) {
  // TextId (0x2800) and the Integer subtype 0x876D lie 3 x 8143 apart: the
  // same id falls into the same bucket for both.
  constexpr TypeCode kOther = 0x876D;
  static_assert((kOther - TYP_TEXTID) % TXT_CACHE_BUCKETS == 0);
  writeFile(dir + "veldr.stx", "00046-00100-030-0: x\n");
  start();
  const i32 slot = englishSlot();
  const u32 first = 0x11111111, second = 0x22222222;
  ASSERT_EQ(TXT_StoreValue(0x2E0064, TYP_TEXTID, &first, slot), 1u);
  ASSERT_EQ(TXT_StoreValue(0x2E0064, kOther, &second, slot), 1u);
  EXPECT_EQ(*static_cast<const u32*>(TXT_GetValue(0x2E0064, TYP_TEXTID, kEnglish)), first);
  EXPECT_EQ(*static_cast<const u32*>(TXT_GetValue(0x2E0064, kOther, kEnglish)), second);
}

TEST_F(TxtTest, FullCacheRaisesInsteadOfProbingForever) {
  writeFile(dir + "veldr.stx", "00046-00100-030-0: x\n");
  start();
  const i32 slot = englishSlot();
  for (i32 i = 0; i < static_cast<i32>(TXT_CACHE_BUCKETS); i++) {
    ASSERT_EQ(TXT_StoreValue(0x100000 + static_cast<u32>(i), TYP_INTEGER, &i, slot), 1u) << i;
  }
  const i32 more = -1;
  EXPECT_EQ(rttest::raisedBy([&] { TXT_StoreValue(0x200000, TYP_INTEGER, &more, slot); }),
            TXT_ERR_CACHE_FULL);
  EXPECT_EQ(*static_cast<const i32*>(TXT_GetValue(0x100000 + 4000, TYP_INTEGER, kEnglish)), 4000);
  // A value of an entry that is cached already still changes.
  EXPECT_EQ(TXT_StoreValue(0x100000 + 4000, TYP_INTEGER, &more, slot), 1u);
  EXPECT_EQ(*static_cast<const i32*>(TXT_GetValue(0x100000 + 4000, TYP_INTEGER, kEnglish)), -1);
}

TEST_F(TxtTest, ReadOnlyFolderCompilesPrivatelyForThisStart) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores the folder's mode";
  writeFile(dir + "veldr.stx", "00046-00100-030-0: readonly\n");
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  start();
  EXPECT_EQ(text(0x2E0064), "readonly");
  EXPECT_FALSE(fs::exists(dir + "veldr.smt"));
  auto privateFiles = [&] {
    u32 n = 0;
    for (const auto& e : fs::directory_iterator(dir + "tmp"))
      n += e.path().filename().string().rfind("VELDRTXT", 0) == 0;
    return n;
  };
  EXPECT_EQ(privateFiles(), 1u);
  // A second reload in the same start uses the same private file.
  reload();
  EXPECT_EQ(text(0x2E0064), "readonly");
  EXPECT_EQ(privateFiles(), 1u);
  stop();
  EXPECT_EQ(privateFiles(), 0u);
}

TEST_F(TxtTest, LanguageFolderServesItsLanguageOnly) {
  fs::create_directories(dir + "DEU");
  writeFile(dir + "veldr.stx", "00046-00100-030-0: Item\n00046-00101-030-0: base only\n");
  writeFile(dir + "DEU/veldr.stx", "00046-00100-030-0: Artikel\n");
  start();
  ASSERT_EQ(rttest::raisedBy([] { LNG_AddUse(kGerman, 1); }), 0u);
  EXPECT_EQ(text(0x2E0064, kGerman), "Artikel");
  EXPECT_EQ(text(0x2E0064, kEnglish), "Item");
  EXPECT_STREQ(TXT_SlotFolder(LNG_FindSlot(kGerman)), "DEU");
  EXPECT_STREQ(TXT_SlotFolder(englishSlot()), "");
  EXPECT_EQ(TXT_SlotHasIndex(LNG_FindSlot(kGerman)), 1u);
  EXPECT_TRUE(fs::exists(dir + "DEU/veldr.smt"));
  // The fallback is per file: the German file lacks the text, so the base
  // folder's is not taken.
  EXPECT_EQ(text(0x2E0065, kGerman), "code " + std::to_string(TXT_ERR_NOT_FOUND));
  EXPECT_EQ(text(0x2E0065, kEnglish), "base only");
}

}  // namespace
