// The shipped text files in the build's output folder: every text id and
// error code that the code declares, and the name of every registered type,
// is in them; the runtime starts from that folder with them, again and again,
// and from a copy that cannot be written; a malformed line in a copy names
// its line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "rt/tests/rt_fixture.h"
#include "rt/heap.h"
#include "types/lng.h"
#include "types/txt.h"
#include "types/typ.h"
#include "types/typ_start.h"

using namespace rt;
namespace fs = std::filesystem;

namespace {

struct CodeId {
  u32 id;
  std::string name;
};

// The ids that the code declares, as the build listed them: "T" text ids,
// "E" error codes.
std::vector<CodeId> codeIds(char kind) {
  std::ifstream in(VELDR_CODE_IDS);
  std::vector<CodeId> ids;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string k, value, name, file;
    fields >> k >> value >> name >> file;
    if (k.size() == 1 && k[0] == kind)
      ids.push_back({static_cast<u32>(std::stoul(value, nullptr, 16)), name + " " + file});
  }
  return ids;
}

// Whether the compiled text file has the text (the built-in texts and the
// types' own tables left aside).
bool inTextFile(TextId id) {
  char out[262];
  TXT_ExpectCodes({TXT_ERR_NOT_FOUND, TXT_ERR_TOO_SMALL, TXT_ERR_NOT_LARGER});
  ErrorCode rc = TXT_GetText(out, sizeof out, id, LNG_GetAppLanguage());
  return rc == 0 || rc == TXT_STATUS_OVERRIDE;
}

class ShippedFiles : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    rttest::UseShippedFiles();
    TYP_InstallServices();
    RuntimeTest::SetUp();
  }
};

TEST_F(ShippedFiles, EveryTextIdOfTheCodeIsInTheTextFile) {
  const std::vector<CodeId> ids = codeIds('T');
  ASSERT_GT(ids.size(), 20u);
  for (const CodeId& t : ids) EXPECT_TRUE(inTextFile(t.id)) << std::hex << t.id << " " << t.name;
}

// The types' text lookup with the text file alone: no built-in table behind it.
u32 fileOnly(char* buffer, u32 size, u32 textId) {
  TXT_ExpectCodes({TXT_ERR_NOT_FOUND, TXT_ERR_TOO_SMALL, TXT_ERR_NOT_LARGER});
  ErrorCode rc = TXT_GetText(buffer, size, textId, LNG_GetAppLanguage());
  return rc == 0 || rc == TXT_STATUS_OVERRIDE ? static_cast<u32>(std::strlen(buffer)) : 0;
}

TEST_F(ShippedFiles, EveryRegisteredTypeHasItsNameInTheTextFile) {
  const TypTextFn saved = TYP_TextLookup;
  TYP_TextLookup = fileOnly;
  u32 named = 0;
  for (u32 c = 0; c < 256; c++) {
    if (!TYP_ClassDispatcher(c)) continue;
    for (u32 s = 0; s < 256; s++) {
      const TypeCode type = static_cast<TypeCode>(c << 8 | s);
      char name[64] = {};
      // A subtype the class does not have raises; it has no name to ship.
      if (rttest::region(EXC_REPORT_SILENT, [&] { TYP_TypeName(name, sizeof name, type); }))
        continue;
      named++;
      EXPECT_NE(name[0], 0) << std::hex << type;
    }
  }
  TYP_TextLookup = saved;
  EXPECT_GT(named, 40u);
}

TEST_F(ShippedFiles, EveryErrorCodeOfTheCodeIsInTheErrorTextFile) {
  const std::vector<CodeId> codes = codeIds('E');
  ASSERT_GT(codes.size(), 100u);
  static char text[ERR_TEXT_MAX + 1];
  for (const CodeId& e : codes) {
    EXPECT_EQ(ERR_LookupFileText(text, sizeof text, e.id, 1, {}), 1u)
        << std::hex << e.id << " " << e.name;
  }
}

// A folder of the test's own with copies of the shipped files.
class ShippedCopy : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    char name[] = "/tmp/veldr_shipped_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    for (const char* f : {"veldr.stx", "veldr.etx", "veldr.smt", "veldr.emt"}) {
      fs::copy_file(fs::path(VELDR_OUT_DIR) / f, fs::path(dir) / f,
                    fs::copy_options::overwrite_existing);
      // Copies keep the sources' times, so the indexes stay current.
      fs::last_write_time(fs::path(dir) / f, fs::last_write_time(fs::path(VELDR_OUT_DIR) / f));
    }
    saved = OSL_ProgramDirectory();
    ASSERT_EQ(OSL_SetProgramDirectory(dir.c_str()), 0u);
    ASSERT_EQ(OSL_SetRuntimeBaseName("veldr"), 0u);
    rttest::shownMessages().clear();
    ERR_ShowMessageHook = rttest::recordingHook;
    TYP_InstallServices();
  }
  void TearDown() override {
    if (EXC_RuntimeReady) EXC_ShutdownRuntime();
    ERR_ShowMessageHook = ERR_MessageBox;
    chmod(dir.c_str(), 0755);
    fs::remove_all(dir);
    OSL_SetProgramDirectory(saved.c_str());
  }
  int start() {
    TryContext entry;
    return EXC_GuardedNoRegion(entry, [] { EXC_InitRuntime(); });
  }
  std::set<std::string> listing() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      names.insert(e.path().filename().string() + " " +
                   std::to_string(e.last_write_time().time_since_epoch().count()));
    }
    return names;
  }
  std::string saved;
};

// Starts from the folder, reads texts, raises an error whose message comes
// from the error-text file, stops; three times, and nothing grows.
TEST_F(ShippedCopy, StartsThreeTimesWithItsTextsAndFreesEverything) {
  HeapStats first{};
  for (u32 round = 0; round < 3; round++) {
    ASSERT_EQ(start(), 0);
    char months[262];
    EXPECT_EQ(TXT_GetText(months, sizeof months, 0x2E8002, LNG_GetAppLanguage()), 0u);
    EXPECT_EQ(std::string(months).substr(0, 16), "January,February");
    char name[64];
    TYP_TypeName(name, sizeof name, TYP_DECIMAL);
    EXPECT_STREQ(name, "Decimal");
    // The message of a raised error is the error-text file's, arguments filled in.
    TryContext call;
    EXC_Guarded(call, [] {
      EXC_SetReportMode(EXC_TopTry, EXC_REPORT_KEEP);
      ERR_RaiseArgs(TXT_ERR_NOT_FOUND, {ArgInt(1, 46), ArgInt(2, 4711)});
    });
    MessageBlock* m = ERR_TakeText();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->text, "Message text 4711 of module 46 was not found.");
    MEM_Free(m);
    EXC_ShutdownRuntime();
    const HeapStats now = MEM_HeapStatistics();
    if (round == 0) first = now;
    EXPECT_EQ(now.blocksInUse, first.blocksInUse) << round;
    EXPECT_EQ(now.bytesInUse, first.bytesInUse) << round;
  }
  EXPECT_TRUE(rttest::shownMessages().empty());
}

TEST_F(ShippedCopy, AReadOnlyFolderIsNeverWritten) {
  const std::set<std::string> before = listing();
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  ASSERT_EQ(start(), 0);
  char text[64];
  EXPECT_EQ(TXT_GetText(text, sizeof text, 0x2E8013, LNG_GetAppLanguage()), 0u);
  static char message[ERR_TEXT_MAX + 1];
  EXPECT_EQ(ERR_LookupFileText(message, sizeof message, TXT_ERR_TOO_SMALL, 1, {}), 1u);
  EXC_ShutdownRuntime();
  EXPECT_EQ(listing(), before);  // the indexes were current: nothing written
  EXPECT_TRUE(rttest::shownMessages().empty());
}

// Stale indexes in a folder that cannot be written: the message texts are
// compiled privately, the error texts scanned, nothing is shown and nothing
// is written. Root ignores a folder's mode, so under root the work runs in a
// child that has become an ordinary user.
TEST_F(ShippedCopy, StaleIndexesInAReadOnlyFolderStillAnswer) {
  for (const char* f : {"veldr.stx", "veldr.etx"}) {
    fs::last_write_time(fs::path(dir) / f,
                        fs::file_time_type::clock::now() + std::chrono::hours(1));
  }
  const std::set<std::string> before = listing();
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  auto work = [&] {
    bool ok = start() == 0;
    char months[262] = {};
    static char message[ERR_TEXT_MAX + 1];
    ok = ok && TXT_GetText(months, sizeof months, 0x2E8002, LNG_GetAppLanguage()) == 0 &&
         std::strncmp(months, "January", 7) == 0;
    ok = ok && ERR_LookupFileText(message, sizeof message, TXT_ERR_TOO_SMALL, 1, {}) == 1;
    if (EXC_RuntimeReady) EXC_ShutdownRuntime();
    return ok && rttest::shownMessages().empty() && listing() == before;
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(work());
    return;
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
        std::_Exit(work() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A compiled text file that is damaged although its time is current is
// compiled again, instead of failing every start.
TEST_F(ShippedCopy, ADamagedCompiledFileIsCompiledAgain) {
  const fs::path smt = fs::path(dir) / "veldr.smt";
  const auto time = fs::last_write_time(smt);
  const std::uintmax_t size = fs::file_size(smt);
  for (const char* damage : {"not a keyed file", ""}) {
    std::ofstream(smt, std::ios::trunc | std::ios::binary) << damage;
    fs::last_write_time(smt, time);
    ASSERT_EQ(start(), 0) << (rttest::shownMessages().empty()
                                  ? ""
                                  : rttest::shownMessages().back().text);
    char months[262];
    EXPECT_EQ(TXT_GetText(months, sizeof months, 0x2E8002, LNG_GetAppLanguage()), 0u);
    EXC_ShutdownRuntime();
    EXPECT_EQ(fs::file_size(smt), size);
  }
  EXPECT_TRUE(rttest::shownMessages().empty());
}

TEST_F(ShippedCopy, AMalformedLineStopsTheStartWithItsLineNumber) {
  // Line 10 of the copy loses the separator after its module number.
  std::ifstream in(dir + "/veldr.stx");
  std::string all(std::istreambuf_iterator<char>(in), {}), out;
  in.close();
  std::istringstream lines(all);
  std::string line;
  for (int n = 1; std::getline(lines, line); n++) {
    if (n == 10) line[5] = ' ';
    out += line + "\n";
  }
  std::ofstream(dir + "/veldr.stx", std::ios::trunc) << out;
  EXPECT_NE(start(), 0);
  EXPECT_EQ(EXC_RuntimeReady, 0u);
  ASSERT_FALSE(rttest::shownMessages().empty());
  const rttest::Shown& shown = rttest::shownMessages().back();
  EXPECT_EQ(shown.code, TXT_ERR_LINE_FORM);
  EXPECT_NE(shown.text.find("Line 10 of the text file"), std::string::npos) << shown.text;
  EXPECT_NE(shown.text.find("veldr.stx"), std::string::npos) << shown.text;
}

}  // namespace
