// Tests of FileStream: line and block reads, writes, seeks, unique and
// temporary files, and what a stream does when an error unwinds through it.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "rt/fstream.h"
#include "rt/paths.h"
#include "rt_fixture.h"
#include "two_makers.h"

using namespace rt;
using rttest::region;

namespace {

constexpr ErrorCode kPlain = 0x1130005;

std::string RuntimeForm(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

void WriteFile(const std::string& sysPath, const std::string& data) {
  std::ofstream(sysPath, std::ios::binary) << data;
}

std::string ReadFile(const std::string& sysPath) {
  std::ifstream f(sysPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool Exists(const std::string& sysPath) { return std::filesystem::exists(sysPath); }

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

// The code an error raised by `work` left (kept text, or the message shown for
// an internal error).
template <class F>
ErrorCode RaisedCode(F&& work) {
  rttest::shownMessages().clear();
  if (region(EXC_REPORT_KEEP, work) == 0) return 0;
  ErrorCode code = ERR_LastCode();
  if (MessageBlock* m = ERR_TakeText()) MEM_Free(m);
  if (code == 0 && !rttest::shownMessages().empty()) code = rttest::shownMessages().back().code;
  return code;
}

// A started runtime with the file-stream module, a private folder (`dir` in
// system form, `rdir` in runtime form) that is also TMPDIR.
class StreamTest : public rttest::RuntimeTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veldr_fs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = std::string(tmpl) + "/";
    rdir = RuntimeForm(dir);
    if (const char* t = std::getenv("TMPDIR")) savedTmp = t, hadTmp = true;
    setenv("TMPDIR", tmpl, 1);
    RuntimeTest::SetUp();
    FS_Init();
  }
  void TearDown() override {
    RuntimeTest::TearDown();
    if (hadTmp) {
      setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::filesystem::remove_all(dir);
  }
  std::string R(const std::string& rel) const { return rdir + rel; }
  std::string S(const std::string& rel) const { return dir + rel; }

  FileStream* Open(const std::string& rel, u32 mode, FsArgs options = {}) {
    FileStream* s = nullptr;
    ErrorCode rc = FS_Open(&s, R(rel).c_str(), mode, options);
    EXPECT_TRUE(rc >= 1 && rc <= 3) << std::hex << rc;
    return s;
  }

  std::string dir, rdir, savedTmp;
  bool hadTmp = false;
};

struct Got {
  std::string text;
  ErrorCode rc;
  bool operator==(const Got&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Got& g) {
  return o << "{\"" << g.text << "\", " << std::hex << g.rc << "}";
}

std::vector<Got> ReadLines(FileStream* s, u32 size = 64, int max = 20) {
  std::vector<Got> out;
  for (int i = 0; i < max; i++) {
    std::vector<char> buf(size);
    u32 n = 0;
    ErrorCode rc = FS_Read(s, buf.data(), size, &n, {FS_RW_LINE});
    out.push_back({std::string(buf.data(), n), rc});
    if (rc == FS_EOF) break;
  }
  return out;
}

// ---- reading ---------------------------------------------------------------------

TEST_F(StreamTest, LinesWithEveryLineEndAndBufferSize) {
  struct Case {
    std::string content;
    std::vector<Got> want;
  } cases[] = {
      {"A\r\nB\nC", {{"A", FS_EOL}, {"B", FS_EOL}, {"C", FS_EOL}, {"", FS_EOF}}},
      {"A\n\rB\r", {{"A", FS_EOL}, {"B", FS_EOL}, {"", FS_EOF}}},  // LF CR is one line end
      {"A\rB\r\n", {{"A", FS_EOL}, {"B", FS_EOL}, {"", FS_EOF}}},  // a lone CR ends a line
      {"A\r\n\r\nB", {{"A", FS_EOL}, {"", FS_EOL}, {"B", FS_EOL}, {"", FS_EOF}}},
      {"X\r\nY\x1a", {{"X", FS_EOL}, {"Y", FS_EOL}, {"", FS_EOF}}},  // a final ^Z is dropped
      {"X\r\n\x1a", {{"X", FS_EOL}, {"", FS_EOF}}},
      {"", {{"", FS_EOF}}},
  };
  // Buffers of 1 to 3 bytes split every CR LF across two fills somewhere.
  for (u32 bufferSize : {1u, 2u, 3u, 8u, 4096u}) {
    for (const Case& c : cases) {
      WriteFile(S("lines.txt"), c.content);
      FileStream* s = Open("lines.txt", 0x20, {FS_OPT_BUFFER, bufferSize});
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(ReadLines(s), c.want) << "buffer " << bufferSize << " content "
                                      << std::regex_replace(c.content, std::regex("\r"), "<CR>");
      FS_Close(s);
    }
  }
}

TEST_F(StreamTest, ALineLongerThanTheRequest) {
  WriteFile(S("long.txt"), std::string(600, 'x') + "\r\nz");
  FileStream* s = Open("long.txt", 0x20, {FS_OPT_BUFFER, 128});
  char buf[512];
  u32 n = 0;
  EXPECT_EQ(FS_Read(s, buf, 512, &n, {FS_RW_LINE}), 0u);  // the request is met first
  EXPECT_EQ(n, 512u);
  EXPECT_EQ(FS_Read(s, buf, 512, &n, {FS_RW_LINE}), FS_EOL);  // the rest of the line
  EXPECT_EQ(n, 88u);
  EXPECT_EQ(FS_Read(s, buf, 512, &n, {FS_RW_LINE}), FS_EOL);
  EXPECT_EQ(std::string(buf, n), "z");
  ASSERT_EQ(FS_Seek(s, {FS_SEEK_SET, 0}), 0u);
  EXPECT_EQ(RaisedCode([&] {
              FS_Read(s, buf, 512, &n, {FS_RW_LINE, FS_RW_COMPLETE});
            }),
            FS_ERR_LINELONG);
  FS_Close(s);
}

TEST_F(StreamTest, TextCommentAndCtrlZReads) {
  WriteFile(S("t.txt"), "key=1 // note\r\nnext\x1a rest");
  FileStream* s = Open("t.txt", 0x20, {FS_OPT_BUFFER, 64});
  char buf[32];
  std::memset(buf, '#', sizeof buf);
  u32 n = 99;
  EXPECT_EQ(FS_Read(s, buf, sizeof buf, &n, {FS_RW_LINE, FS_RW_TEXT, FS_RW_COMMENT}), FS_EOL);
  EXPECT_EQ(n, 6u);
  EXPECT_STREQ(buf, "key=1 ");
  // ^Z ends the text and stays unread.
  EXPECT_EQ(FS_Read(s, buf, sizeof buf, &n, {FS_RW_LINE, FS_RW_CTRLZ}), FS_EOF);
  EXPECT_EQ(std::string(buf, n), "next");
  EXPECT_EQ(FS_Read(s, buf, sizeof buf, &n, {FS_RW_CTRLZ}), FS_EOF);
  EXPECT_EQ(n, 0u);
  // A text read keeps one byte for its terminator ...
  ASSERT_EQ(FS_Seek(s, {FS_SEEK_SET, 0}), 0u);
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(FS_Read(s, buf, 3, &n, {FS_RW_TEXT}), 0u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(std::string(buf, 4), std::string("ke\0#", 4));
  // ... so a size of 0 is refused instead of writing before the buffer.
  EXPECT_EQ(RaisedCode([&] { FS_Read(s, buf, 0, &n, {FS_RW_TEXT}); }), 0x1010057u);
  EXPECT_EQ(RaisedCode([&] { FS_Read(s, buf, 8, &n, {FS_RW_LINE, 5}); }), FS_ERR_OPTION);
  FS_Close(s);

  // Line reads need a buffer.
  s = Open("t.txt", 0x20);
  EXPECT_EQ(RaisedCode([&] { FS_Read(s, buf, 8, &n, {FS_RW_LINE}); }), FS_ERR_NOBUFFER);
  FS_Close(s);
}

TEST_F(StreamTest, BlockReadsThroughAndPastTheBuffer) {
  std::string data(10000, 0);
  std::mt19937 rng(7);
  for (char& ch : data) ch = static_cast<char>(rng());
  WriteFile(S("blocks.bin"), data);
  for (u32 bufferSize : {0u, 4096u}) {
    FileStream* s = Open("blocks.bin", 0x20, {FS_OPT_BUFFER, bufferSize});
    std::string got;
    // Small reads come from the buffer, large ones go straight to the caller.
    for (u32 size : {100u, 3000u, 2048u, 1u, 4095u, 5000u}) {
      std::vector<char> buf(size);
      u32 n = 0;
      EXPECT_EQ(FS_Read(s, buf.data(), size, &n), 0u);
      got.append(buf.data(), n);
      u64 pos = 0;
      FS_Tell(s, &pos);
      EXPECT_EQ(pos, got.size());
    }
    EXPECT_EQ(got, data) << "buffer " << bufferSize;
    char b[8];
    u32 n = 1;
    EXPECT_EQ(FS_Read(s, b, 8, &n), FS_EOF);
    EXPECT_EQ(n, 0u);
    // A complete read must get every byte.
    ASSERT_EQ(FS_Seek(s, {FS_SEEK_END, -4}), 0u);
    EXPECT_EQ(RaisedCode([&] { FS_Read(s, b, 8, &n, {FS_RW_COMPLETE}); }), FS_ERR_SHORTREAD);
    FS_Close(s);
  }
}

// ---- writing and positioning -------------------------------------------------------

TEST_F(StreamTest, WritesSeeksAndTruncation) {
  FileStream* s = nullptr;
  ASSERT_EQ(FS_Open(&s, R("w.txt").c_str(), 0x12, {FS_OPT_CREATE, FS_OPT_BUFFER, 16}), OSL_CREATED);
  EXPECT_EQ(FS_Write(s, "hello", 5, {FS_RW_LINE}), 0u);          // "hello\r\n"
  EXPECT_EQ(FS_Write(s, "abc\0zzz", 7, {FS_RW_TEXT}), 0u);       // "abc"
  EXPECT_EQ(FS_Write(s, std::string(20, '-').c_str(), 20), 0u);  // large: direct
  EXPECT_EQ(FS_Write(s, "tail", 4), 0u);
  u64 size = 0;
  EXPECT_EQ(FS_Size(s, &size), 0u);  // counts what is still in the buffer
  EXPECT_EQ(size, 34u);
  // Overwrite inside and outside the buffer, then at the end.
  ASSERT_EQ(FS_Seek(s, {FS_SEEK_SET, 1}), 0u);
  EXPECT_EQ(FS_Write(s, "E", 1), 0u);
  ASSERT_EQ(FS_Seek(s, {FS_SEEK_END, -2}), 0u);
  EXPECT_EQ(FS_Write(s, "IL", 2), 0u);
  ASSERT_EQ(FS_Seek(s, {FS_SEEK_CUR, -100}), 0u);  // stops at 0
  u64 pos = 9;
  FS_Tell(s, &pos);
  EXPECT_EQ(pos, 0u);
  // Reading back through the same stream sees the written bytes.
  char buf[16];
  u32 n = 0;
  EXPECT_EQ(FS_Read(s, buf, 16, &n, {FS_RW_LINE}), FS_EOL);
  EXPECT_EQ(std::string(buf, n), "hEllo");
  EXPECT_EQ(FS_Close(s), 0u);
  EXPECT_EQ(ReadFile(S("w.txt")), "hEllo\r\nabc--------------------taIL");

  // Truncation at the current position, after writing.
  s = Open("w.txt", 0x12, {FS_OPT_BUFFER, 16});
  ASSERT_EQ(FS_Seek(s, {FS_SEEK_SET, 7}), 0u);
  EXPECT_EQ(FS_Write(s, "XY", 2), 0u);
  EXPECT_EQ(FS_Truncate(s), 0u);
  EXPECT_EQ(FS_Size(s, &size), 0u);
  EXPECT_EQ(size, 9u);
  FS_Close(s);
  EXPECT_EQ(ReadFile(S("w.txt")), "hEllo\r\nXY");

  // Writes of every size against a small buffer land in order.
  std::string expect;
  s = Open("w.txt", 0x12, {FS_OPT_TRUNCATE, FS_OPT_BUFFER, 8});
  for (u32 len = 0; len < 40; len++) {
    std::string piece(len, static_cast<char>('a' + len % 26));
    EXPECT_EQ(FS_Write(s, piece.data(), len), 0u);
    expect += piece;
  }
  FS_Close(s);
  EXPECT_EQ(ReadFile(S("w.txt")), expect);
}

TEST_F(StreamTest, FlushWritesReachTheFileAtOnce) {
  FileStream* s = Open("f.txt", 0x12, {FS_OPT_CREATE, FS_OPT_BUFFER, 64, FS_OPT_FLUSHWRITES});
  EXPECT_EQ(FS_Write(s, "one", 3, {FS_RW_LINE}), 0u);
  EXPECT_EQ(ReadFile(S("f.txt")), "one\r\n");
  FS_Close(s);
  s = Open("f.txt", 0x12, {FS_OPT_BUFFER, 64});
  FS_Seek(s, {FS_SEEK_END, 0});
  EXPECT_EQ(FS_Write(s, "two", 3), 0u);
  EXPECT_EQ(ReadFile(S("f.txt")), "one\r\n");  // still in the buffer
  EXPECT_EQ(FS_Flush(s), 0u);
  EXPECT_EQ(ReadFile(S("f.txt")), "one\r\ntwo");
  FS_Close(s);
}

TEST_F(StreamTest, SeekingByLinesAndByText) {
  WriteFile(S("s.txt"), "l1\r\nl2\nl3\r\nl4");
  for (u32 bufferSize : {4u, 4096u}) {
    FileStream* s = Open("s.txt", 0x20, {FS_OPT_BUFFER, bufferSize});
    auto at = [&] {
      u64 p = 0;
      FS_Tell(s, &p);
      return p;
    };
    EXPECT_EQ(FS_AtLineEnd(s), FS_ATSTART);
    EXPECT_EQ(FS_Seek(s, {FS_SEEK_LINES, 2}), 0u);
    EXPECT_EQ(at(), 7u);  // "l3"
    EXPECT_EQ(FS_AtLineEnd(s), FS_EOL);
    EXPECT_EQ(FS_Seek(s, {FS_SEEK_LINES, -1}), 0u);
    EXPECT_EQ(at(), 4u);  // "l2"
    EXPECT_EQ(FS_Seek(s, {FS_SEEK_LINES, -1}), 0u);
    EXPECT_EQ(at(), 0u);
    EXPECT_EQ(FS_Seek(s, {FS_SEEK_LINES, -1}), FS_ATSTART);
    // Several modes in one call, applied in order.
    EXPECT_EQ(FS_Seek(s, {FS_SEEK_END, 0, FS_SEEK_LINES, -1}), 0u);
    EXPECT_EQ(at(), 7u);
    EXPECT_EQ(FS_Seek(s, {FS_SEEK_LINES, 5}), FS_EOF);
    EXPECT_EQ(at(), 13u);
    EXPECT_EQ(FS_AtLineEnd(s), FS_EOF);
    EXPECT_EQ(FS_Seek(s, {FS_SEEK_SET, 1}), 0u);
    EXPECT_EQ(FS_AtLineEnd(s), 0u);

    // Text: forward to after the n-th occurrence, backward to its start.
    EXPECT_EQ(FS_Seek(s, {FS_SEEK_SET, 0, FS_SEEK_TEXT, 3, "l"}), 0u);
    EXPECT_EQ(at(), 8u);
    EXPECT_EQ(FS_Seek(s, {FS_SEEK_TEXT, -1, "\r\n"}), 0u);
    EXPECT_EQ(at(), 2u);
    EXPECT_EQ(FS_Seek(s, {FS_SEEK_TEXT, 1, "l9"}), FS_EOF);
    EXPECT_EQ(at(), 2u);  // unchanged when not found
    EXPECT_EQ(FS_Seek(s, {FS_SEEK_TEXT, -1, "l1\r"}), FS_ATSTART);
    FS_Close(s);
  }
  // A partial match does not hide an occurrence that starts inside it.
  WriteFile(S("o.txt"), "aaab aab");
  FileStream* s = Open("o.txt", 0x20, {FS_OPT_BUFFER, 3});
  EXPECT_EQ(FS_Seek(s, {FS_SEEK_TEXT, 2, "aab"}), 0u);
  u64 p = 0;
  FS_Tell(s, &p);
  EXPECT_EQ(p, 8u);
  EXPECT_EQ(FS_Seek(s, {FS_SEEK_TEXT, -2, "aab"}), 0u);
  FS_Tell(s, &p);
  EXPECT_EQ(p, 1u);
  EXPECT_EQ(RaisedCode([&] { FS_Seek(s, {2}); }), FS_ERR_OPTION);
  FS_Close(s);

  WriteFile(S("z.txt"), "ab\x1a");
  s = Open("z.txt", 0x20, {FS_OPT_BUFFER, 8});
  FS_Seek(s, {FS_SEEK_SET, 2});
  EXPECT_EQ(FS_AtLineEnd(s), FS_EOF);  // on the ^Z that ends the file
  FS_Close(s);

  s = Open("z.txt", 0x20);  // no buffer
  EXPECT_EQ(RaisedCode([&] { FS_Seek(s, {FS_SEEK_LINES, 1}); }), FS_ERR_NOBUFFER);
  FS_Close(s);
}

TEST_F(StreamTest, AStreamThatIsNotADiskFile) {
  FileStream* s = nullptr;
  ASSERT_EQ(FS_Open(&s, "/dev/null", 0x20, {FS_OPT_BUFFER, 64}), OSL_OPENED);
  EXPECT_STREQ(FS_Name(s), "/dev/null");  // no full path for a device
  char b[4];
  u32 n = 0;
  EXPECT_EQ(FS_Read(s, b, 4, &n, {FS_RW_LINE}), FS_EOF);
  u64 size = 0;
  EXPECT_EQ(RaisedCode([&] { FS_Size(s, &size); }), FS_ERR_NOSEEK);
  EXPECT_EQ(RaisedCode([&] { FS_Seek(s, {FS_SEEK_SET, 0}); }), FS_ERR_NOSEEK);
  EXPECT_EQ(RaisedCode([&] { FS_AtLineEnd(s); }), FS_ERR_NOSEEK);
  FS_Close(s);
}

// ---- opening -------------------------------------------------------------------------

TEST_F(StreamTest, OpenOptionsAndTheModuleCatchList) {
  FileStream* s = reinterpret_cast<FileStream*>(1);
  FS_Catch({OSL_ERR_FILE_NOT_FOUND});
  EXPECT_EQ(FS_Open(&s, R("missing").c_str(), 0x20), OSL_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(s, nullptr);
  // The list served that call only.
  EXPECT_EQ(RaisedCode([&] { FS_Open(&s, R("missing").c_str(), 0x20); }), OSL_ERR_FILE_NOT_FOUND);

  EXPECT_EQ(RaisedCode([&] {
              FS_Open(&s, R("b").c_str(), 0x12, {FS_OPT_CREATE, FS_OPT_BUFFER, 0x7FFFFECC});
            }),
            FS_ERR_BUFSIZE);
  EXPECT_FALSE(Exists(S("b")));
  std::string longName = rdir + std::string(300 - rdir.size(), 'n');
  EXPECT_EQ(RaisedCode([&] { FS_Open(&s, longName.c_str(), 0x12, {FS_OPT_CREATE}); }),
            FS_ERR_NAMELONG);

  // Dispositions: existing, truncate, create, not an existing one.
  WriteFile(S("d.txt"), "data");
  s = Open("d.txt", 0x20);
  EXPECT_EQ(std::string(FS_Name(s)), R("d.txt"));  // a full path
  FS_Close(s);
  ASSERT_EQ(FS_Open(&s, R("d.txt").c_str(), 0x12, {FS_OPT_TRUNCATE}), OSL_TRUNCATED);
  FS_Close(s);
  EXPECT_EQ(ReadFile(S("d.txt")), "");
  FS_Catch({OSL_ERR_FILE_EXISTS});
  EXPECT_EQ(FS_Open(&s, R("d.txt").c_str(), 0x12, {FS_OPT_NOEXISTING, FS_OPT_CREATE}),
            OSL_ERR_FILE_EXISTS);

  // A relative name is completed against the current directory.
  char cwd[OSL_NAME_MAX];
  ASSERT_EQ(OSL_RawGetCurrentDir(0, cwd), 0u);
  ASSERT_EQ(OSL_RawSetCurrentDir(rdir.c_str()), 0u);
  ASSERT_EQ(FS_Open(&s, "rel.txt", 0x12, {FS_OPT_CREATE}), OSL_CREATED);
  EXPECT_EQ(std::string(FS_Name(s)), R("rel.txt"));
  EXPECT_TRUE(FS_IsLocalDrive(s));
  EXPECT_EQ(s->listener, nullptr);  // local files do not hold off a suspend
  FS_Close(s);
  OSL_RawSetCurrentDir(cwd);

  // The listener answer of streams on other drives.
  char message[261] = "";
  u32 reason = 0;
  EXPECT_EQ(FS_QuerySuspend(nullptr, message, sizeof message, &reason), 0u);
  EXPECT_EQ(reason, 0x110001u);
}

u32 g_asked = 0;
u32 SayYes(const char*) {
  g_asked++;
  return 1;
}

TEST_F(StreamTest, AskingBeforeOverwriting) {
  WriteFile(S("o.txt"), "old");
  FileStream* s = nullptr;
  FS_Catch({OSL_ERR_FILE_EXISTS});
  EXPECT_EQ(FS_Open(&s, R("o.txt").c_str(), 0x12, {FS_OPT_ASKOVERWRITE}), OSL_ERR_FILE_EXISTS);
  EXPECT_EQ(ReadFile(S("o.txt")), "old");
  g_asked = 0;
  FsOverwriteHook was = FS_SetOverwriteHook(SayYes);
  EXPECT_EQ(FS_Open(&s, R("o.txt").c_str(), 0x12, {FS_OPT_ASKOVERWRITE}), OSL_TRUNCATED);
  EXPECT_EQ(g_asked, 1u);
  FS_Close(s);
  EXPECT_EQ(ReadFile(S("o.txt")), "");
  EXPECT_EQ(FS_Open(&s, R("new.txt").c_str(), 0x12, {FS_OPT_ASKOVERWRITE}), OSL_CREATED);
  EXPECT_EQ(g_asked, 1u);  // nothing to ask about
  FS_Close(s);
  FS_SetOverwriteHook(was);
}

TEST_F(StreamTest, TemporaryAndUniqueNames) {
  EXPECT_EQ(std::string(FS_TempFolder()), rdir);
  FileStream* a = nullptr;
  FileStream* b = nullptr;
  ASSERT_EQ(FS_Open(&a, nullptr, 0x12, {FS_OPT_TEMPORARY}), OSL_CREATED);
  ASSERT_EQ(FS_Open(&b, "", 0x12, {FS_OPT_TEMPORARY}), OSL_CREATED);  // same millisecond
  const std::string na = FS_Name(a), nb = FS_Name(b);
  const std::regex shape(std::regex_replace(rdir, std::regex(R"(\\)"), R"(\\)") +
                         R"(__TEMP__\.[0-9@A-U]{3})");
  EXPECT_TRUE(std::regex_match(na, shape)) << na;
  EXPECT_TRUE(std::regex_match(nb, shape)) << nb;
  EXPECT_NE(na, nb);
  const std::string sa = dir + na.substr(rdir.size());
  EXPECT_TRUE(Exists(sa));
  EXPECT_EQ(FS_Write(a, "scratch", 7), 0u);
  EXPECT_EQ(FS_Close(a), 0u);
  EXPECT_FALSE(Exists(sa));  // deleted at close
  FS_Close(b);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 0);

  // A unique name keeps the folder and base of the name given.
  ASSERT_EQ(FS_Open(&a, R("REPORT.TXT").c_str(), 0x12, {FS_OPT_UNIQUE}), OSL_CREATED);
  EXPECT_TRUE(std::regex_match(std::string(FS_Name(a)), std::regex(".*\\\\REPORT\\.[0-9@A-U]{3}")))
      << FS_Name(a);
  FS_Close(a);
}

TEST_F(StreamTest, TwoProcessesMakingUniqueFilesNeverShareOne) {
  // Both copies of the runtime carry the same counter, so they start on the
  // same names.
  rttest::ExpectTwoMakersNeverShare(dir, 120, [&](int, int, const std::string& sig) {
    FileStream* s = nullptr;
    FS_Catch({OSL_ERR_FILE_EXISTS, OSL_ERR_SHARING, OSL_ERR_ACCESS_DENIED});
    if (FS_Open(&s, R("U.DAT").c_str(), 0x12, {FS_OPT_UNIQUE, FS_OPT_BUFFER, 64}) != OSL_CREATED)
      return 3;
    FS_Write(s, sig.data(), static_cast<u32>(sig.size()));
    FS_Close(s);
    return 0;
  });
}

// ---- closing, normally and while an error unwinds ---------------------------------------

TEST_F(StreamTest, AnErrorUnwindingThroughAStreamWritesNothingBack) {
  WriteFile(S("kept.txt"), "original");
  WriteFile(S("doomed.txt"), "original");
  const int before = OpenDescriptors();
  std::string tempName;
  EXPECT_EQ(RaisedCode([&] {
              FileStream* made = Open("made.txt", 0x12, {FS_OPT_CREATE, FS_OPT_BUFFER, 64});
              FS_Write(made, "new data", 8);
              FS_Flush(made);  // even written out, the file this open made goes
              FileStream* kept = Open("kept.txt", 0x12, {FS_OPT_BUFFER, 64});
              FS_Write(kept, "XXXX", 4);  // only in the buffer
              FileStream* doomed = Open("doomed.txt", 0x12, {FS_OPT_BUFFER, 64});
              FS_DiscardOnAbort(doomed);
              FileStream* temp = nullptr;
              FS_Open(&temp, nullptr, 0x12, {FS_OPT_TEMPORARY});
              tempName = FS_Name(temp);
              ERR_Raise(kPlain);
            }),
            kPlain);
  EXPECT_FALSE(Exists(S("made.txt")));
  EXPECT_EQ(ReadFile(S("kept.txt")), "original");
  EXPECT_FALSE(Exists(S("doomed.txt")));
  EXPECT_FALSE(Exists(dir + tempName.substr(rdir.size())));
  EXPECT_EQ(OpenDescriptors(), before);  // every stream went with its region
}

TEST_F(StreamTest, DestroyingTheOwnerNormallyWritesBack) {
  WriteFile(S("old.txt"), "original");
  void* owner = MEM_Alloc(8);
  OwnerFrame frame;
  EXC_PushFrame(&frame, owner);
  FileStream* s = Open("old.txt", 0x12, {FS_OPT_BUFFER, 64});
  FS_Write(s, "XXXX", 4);
  FileStream* t = Open("new.txt", 0x12, {FS_OPT_CREATE, FS_OPT_BUFFER, 64});
  FS_Write(t, "fresh", 5);
  EXC_PopFrame(&frame);
  EXPECT_EQ(ReadFile(S("old.txt")), "original");
  MEM_Free(owner);  // closes both streams as FS_Close would
  EXPECT_EQ(ReadFile(S("old.txt")), "XXXXinal");
  EXPECT_EQ(ReadFile(S("new.txt")), "fresh");
}

// ---- whole files and names ---------------------------------------------------------------

TEST_F(StreamTest, WholeFilesAndCopies) {
  const std::string data = "line 1\r\nline 2\r\n";
  ASSERT_EQ(FS_WriteWhole(R("whole.txt").c_str(), data.data(), static_cast<u32>(data.size())), 0u);
  ASSERT_EQ(FS_WriteWhole(R("whole.txt").c_str(), "short", 5), 0u);  // replaces, no old tail
  EXPECT_EQ(ReadFile(S("whole.txt")), "short");

  void* block = nullptr;
  u32 size = 0;
  ASSERT_EQ(FS_ReadWhole(R("whole.txt").c_str(), &block, &size), 0u);
  EXPECT_EQ(std::string(static_cast<char*>(block), size), "short");
  MEM_Free(block);
  EXPECT_EQ(RaisedCode([&] {
              FS_ReadWhole(R("whole.txt").c_str(), &block, &size, {FS_WHOLE_MAXSIZE, 4});
            }),
            FS_ERR_TOOLARGE);
  void* small = MEM_Alloc(2);
  block = small;
  ASSERT_EQ(FS_ReadWhole(R("whole.txt").c_str(), &block, &size, {FS_WHOLE_INTOBLOCK}), 0u);
  EXPECT_GE(MEM_Size(block), 5u);  // grown to hold the file
  EXPECT_EQ(std::string(static_cast<char*>(block), size), "short");
  MEM_Free(block);
  EXPECT_EQ(RaisedCode([&] { FS_ReadWhole(R("whole.txt").c_str(), &block, &size, {9}); }),
            FS_ERR_OPTION);

  std::string big(100000, 'q');
  WriteFile(S("src.bin"), big);
  EXPECT_EQ(FS_CopyFile(rdir.c_str(), "copy.bin", rdir.c_str(), "src.bin"), 0u);
  EXPECT_EQ(ReadFile(S("copy.bin")), big);
  WriteFile(S("copy.bin"), std::string(200000, 'z'));
  EXPECT_EQ(FS_CopyFile(rdir.c_str(), "copy.bin", rdir.c_str(), "src.bin"), 0u);
  EXPECT_EQ(ReadFile(S("copy.bin")), big);  // an existing target is replaced whole

  // Onto itself: by the same name, in another case, or through a link; the
  // source survives each attempt.
  EXPECT_EQ(RaisedCode([&] { FS_CopyFile(rdir.c_str(), "src.bin", rdir.c_str(), "src.bin"); }),
            FS_ERR_SELFCOPY);
  EXPECT_EQ(RaisedCode([&] { FS_CopyFile(rdir.c_str(), "SRC.BIN", rdir.c_str(), "src.bin"); }),
            FS_ERR_SELFCOPY);
  std::filesystem::create_symlink(S("src.bin"), S("link.bin"));
  EXPECT_NE(RaisedCode([&] { FS_CopyFile(rdir.c_str(), "link.bin", rdir.c_str(), "src.bin"); }),
            0u);
  EXPECT_EQ(ReadFile(S("src.bin")), big);
}

TEST_F(StreamTest, FilesByName) {
  WriteFile(S("a.txt"), "a");
  std::filesystem::create_directory(S("folder"));
  EXPECT_TRUE(FS_FileExists(R("a.txt").c_str()));
  EXPECT_TRUE(FS_FileExists(R("A.TXT").c_str()));
  EXPECT_FALSE(FS_FileExists(R("folder").c_str()));
  EXPECT_FALSE(FS_FileExists(R("missing").c_str()));
  EXPECT_FALSE(FS_FileExists(R("nowhere\\missing").c_str()));

  EXPECT_EQ(FS_Rename(R("b.txt").c_str(), R("a.txt").c_str()), 0u);
  EXPECT_TRUE(Exists(S("b.txt")));
  OslDateTime t{0, 0};
  ASSERT_EQ(FS_GetFileTime(R("b.txt").c_str(), &t), 0u);
  EXPECT_NE(t.date, 0u);
  OslDateTime set{t.date - 20, 2 * 3600 * 1000 + 1};  // ten days earlier, 02:00:00
  ASSERT_EQ(FS_SetFileTime(R("b.txt").c_str(), &set), 0u);
  OslDateTime back{1, 1};
  ASSERT_EQ(FS_GetFileTime(R("b.txt").c_str(), &back), 0u);
  EXPECT_EQ(back.date, set.date);
  EXPECT_EQ(back.time, set.time);

  EXPECT_EQ(FS_Delete(R("b.txt").c_str()), 0u);
  EXPECT_FALSE(Exists(S("b.txt")));
  FS_Catch({OSL_ERR_FILE_NOT_FOUND});
  EXPECT_EQ(FS_Delete(R("b.txt").c_str()), OSL_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(RaisedCode([&] { FS_Delete(R("b.txt").c_str()); }), OSL_ERR_FILE_NOT_FOUND);
  FS_Catch({OSL_ERR_FILE_NOT_FOUND});
  EXPECT_EQ(FS_GetFileTime(R("b.txt").c_str(), &back), OSL_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(back.date, 0u);
}

}  // namespace
