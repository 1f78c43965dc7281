// Tests of the virtual tables of the machine and the object cache: the
// files of a folder made by the test (order, folder change, contents, the
// roots that bound what can be listed), the drive row, the object cache's
// live entries and the table of added rows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "db/flt_store.h"
#include "db/objcache.h"
#include "db/rec_find.h"
#include "db/recbuf.h"
#include "db/vtable.h"
#include "rec_fixture.h"
#include "rt/exc.h"

namespace dbtest {
namespace {

using namespace rt;

// Builds a small folder tree under /tmp, opens two of its folders to the file table, and reads the
// machine's virtual tables through the ordinary record calls: open, find, next, count and the
// direct BLOB read. The file tests share root_ and the roots set in SetUp, and a filter on field 1
// picks the folder that a search lists. The drive, object cache and added-row tests run in the
// same fixture but use none of the tree's files.
class MachineTest : public RecTest {
 protected:
  void SetUp() override {
    RecTest::SetUp();
    // mkdtemp writes the generated name over the X's in place, so this must be a writable array,
    // and root_ can be taken from it only after the call.
    char pattern[] = "/tmp/veldr-vtfiles-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    Make("one/sub/");
    Make("one/b.txt", "bee");
    Make("one/a.txt", "a file's bytes");
    Make("two/only.dat", "x");
    Make("outside/secret", "no");
    ASSERT_EQ(::symlink((root_ + "/outside").c_str(), (root_ + "/one/away").c_str()), 0);
    // Only one and two become roots. root_ itself and outside stay beyond them, and the link
    // one/away begins inside a root but leads out of it.
    DB_VTSetFileRoots((root_ + "/one;" + root_ + "/two").c_str());
  }
  void TearDown() override {
    // The roots are cleared before the tree goes, so the setting does not outlive the folders it
    // names.
    DB_VTSetFileRoots("");
    std::system(("rm -rf '" + root_ + "'").c_str());
    RecTest::TearDown();
  }

  // Creates everything before the last slash as folders, then the file if contents is given.
  // "one/sub/" ends in its last slash, so sub itself becomes a folder.
  void Make(const std::string& path, const char* contents = nullptr) {
    std::string full = root_ + "/" + path;
    std::string dir = full.substr(0, full.rfind('/'));
    std::system(("mkdir -p '" + dir + "'").c_str());
    if (contents) std::ofstream(full) << contents;
  }

  static VTFileRow* File(RecBuf* buf) { return reinterpret_cast<VTFileRow*>(DB_RecBufData(buf)); }

  // The names FIND "-" and NEXT give with the folder filter set; "!" and
  // the code when the search was refused.
  std::vector<std::string> List(Rec* rec, const std::string& folder) {
    std::vector<std::string> names;
    DB_FltResetAll(rec);
    if (!folder.empty()) DB_FltSet(rec, 1, "%1", {folder.c_str()});
    RecBuf* buf = DB_RecBufAlloc(rec);
    // Only not-found is caught here, so a search without rows ends as 0 and leaves the list empty.
    // Another error leaves the lambda and becomes e, and the buffer is freed on both paths.
    const ErrorCode e = rttest::raisedBy([&] {
      DB_Catch({DB_ERR_NOT_FOUND});
      if (DB_RecFind(rec, buf, "-")) {
        do {
          names.push_back(File(buf)->name);
          // The row repeats the filter's text as given: for "/one/" it keeps the trailing slash.
          EXPECT_EQ(std::string(File(buf)->folder), folder);
        } while (DB_RecNext(rec, buf, 1));
      }
    });
    DB_RecBufFree(buf);
    // Replaces names already gathered, so a refused search always compares as a single entry.
    if (e) names = {"!" + std::to_string(e)};
    return names;
  }

  std::string root_;
};

const std::string kRefused = "!" + std::to_string(DB_ERR_VTFILE_REFUSED);

TEST_F(MachineTest, TheFileListShowsTheFilteredFolderFoldersFirst) {
  Rec* rec = Open(DB_TABLE_FILE);
  struct Case {
    std::string folder;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},  // no folder, no rows
      {root_ + "/one", {".", "..", "away", "sub", "a.txt", "b.txt"}},
      {root_ + "/two", {".", "..", "only.dat"}},  // another folder lists anew
      {root_ + "/one/sub", {".", ".."}},
      {root_ + "/one/", {".", "..", "away", "sub", "a.txt", "b.txt"}},
      // What the roots do not hold is refused, however it is named.
      {root_ + "/outside", {kRefused}},
      {root_ + "/one/away", {kRefused}},
      {root_ + "/one/..", {kRefused}},
      {root_, {kRefused}},
      {"/etc", {kRefused}},
      {"one", {kRefused}},  // relative
      {root_ + "/missing", {kRefused}},
  };
  // Folders come first, then files, each group in the order of the key.
  auto grouped = [](std::vector<std::string> names) {
    // The order of folders among themselves is left open: the four of "one" are sorted here, and
    // "." and ".." below. The files stay untouched, so a file before a folder, or b.txt before
    // a.txt, still fails.
    if (names.size() > 4 && names[0][0] != '!') std::sort(names.begin(), names.begin() + 4);
    if (names.size() == 2 || names.size() == 3) std::sort(names.begin(), names.begin() + 2);
    return names;
  };
  // One handle serves all cases, so rows kept from the previous folder would show up in the next.
  for (const Case& c : cases) EXPECT_EQ(grouped(List(rec, c.folder)), c.names) << c.folder;
  DB_FltResetAll(rec);
  EXPECT_EQ(DB_RecCount(rec), 0u);
  DB_RecClose(rec);
}

TEST_F(MachineTest, AFileRowsContentsAreItsBytesAFoldersNone) {
  Rec* rec = Open(DB_TABLE_FILE);
  const std::string folder = root_ + "/one";
  DB_FltSet(rec, 1, "%1", {folder.c_str()});
  RecBuf* buf = DB_RecBufAlloc(rec);
  const FieldDesc* contents = DB_RecField(rec, 7);
  struct Case {
    u32 isFile;
    const char* name;
    const char* bytes;  // null: no data
    i32 size;
  } cases[] = {{1, "a.txt", "a file's bytes", 14}, {1, "b.txt", "bee", 3}, {0, "sub", nullptr, 0}};
  for (const Case& c : cases) {
    // Folder, isFile and name are set for "=", and the rest is zeroed, so the size and date
    // checked below must come from the search.
    std::memset(File(buf), 0, sizeof(VTFileRow));
    std::strcpy(File(buf)->folder, folder.c_str());
    File(buf)->isFile = c.isFile;
    std::strcpy(File(buf)->name, c.name);
    ASSERT_EQ(DB_RecFind(rec, buf, "="), '=') << c.name;
    EXPECT_EQ(File(buf)->size, c.size) << c.name;
    EXPECT_NE(File(buf)->date, 0u);
    void* data = rec->ops->BlobRead(rec->table, buf, contents);
    if (!c.bytes) {
      EXPECT_EQ(data, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(data, nullptr) << c.name;
    // MEM_Size gives the length, so the block must hold exactly the file's bytes with no
    // terminator.
    EXPECT_EQ(std::string(static_cast<const char*>(data), MEM_Size(data)), c.bytes);
    MEM_Free(data);
  }
  // A name that leaves the folder is not read, whatever the row says.
  for (const char* name : {"../two/only.dat", "away/../../outside/secret", ".."}) {
    // The row is changed in the buffer without a new search, so BlobRead itself has to refuse the
    // name. The first name leads into the other root, which is still outside the row's folder.
    std::strcpy(File(buf)->name, name);
    File(buf)->isFile = 1;
    File(buf)->contents.word0 = 4;
    void* data = nullptr;
    const ErrorCode e =
        rttest::raisedBy([&] { data = rec->ops->BlobRead(rec->table, buf, contents); });
    // Raising an error and returning null both count as not read; data stays null when the call
    // raises.
    EXPECT_TRUE(e != 0 || data == nullptr) << name;
  }
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

TEST_F(MachineTest, TheDriveTableHasTheRootsFileSystem) {
  Rec* rec = Open(DB_TABLE_DRIVE);
  RecBuf* buf = DB_RecBufAlloc(rec);
  ASSERT_EQ(DB_RecFind(rec, buf, "-"), '-');
  const auto* row = reinterpret_cast<const VTDriveRow*>(DB_RecBufData(buf));
  EXPECT_STREQ(row->drive + 1, "C:");
  EXPECT_GT(row->totalKB, 0);
  EXPECT_GE(row->totalKB, row->freeKB);
  EXPECT_EQ(DB_RecNext(rec, buf, 1), 0);
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

TEST_F(MachineTest, TheObjectCacheTableShowsTheLiveEntries) {
  chain_->define(kItems, BuildItems(kItems, true));
  // Kept open to the end, because this handle is the reference that the count below relies on.
  Rec* items = Open(kItems);
  Rec* rec = Open(DB_TABLE_OBJCACHE);
  EXPECT_STREQ(rec->td->obj.name, "ObjCache");
  RecBuf* buf = DB_RecBufAlloc(rec);
  DB_ObjKeyInit(reinterpret_cast<ObjRec*>(DB_RecBufData(buf)), DB_OBJTYPE_TABLEDATA, kItems,
                "SAMPLE");
  ASSERT_EQ(DB_RecFind(rec, buf, "="), '=');
  const auto field = [&](u32 n) {
    i32 v = 0;
    std::memcpy(&v, DB_RecBufData(buf) + DB_RecField(rec, n)->offset, 4);
    return v;
  };
  // Ties the bare number 36 used below to the field's name.
  EXPECT_EQ(DB_TDFieldByName(rec->td, "InTree")->number, 36u);
  EXPECT_EQ(field(36), 1);  // InTree
  EXPECT_GE(field(37), 1);  // ReffCount: the open Rec
  EXPECT_GT(field(41), 0);  // DataSize
  EXPECT_EQ(reinterpret_cast<const ObjRec*>(DB_RecBufData(buf))->id, kItems);
  EXPECT_EQ(rec->ops->BlobRead(rec->table, buf, DB_RecField(rec, 31)), nullptr);
  DB_RecBufFree(buf);
  DB_RecClose(rec);
  DB_RecClose(items);
}

TEST_F(MachineTest, AddedRowsAreReadWhileTheirTableIsOpen) {
  VTAddedRow row{};
  std::strcpy(row.text1, "K1");
  std::strcpy(row.text3, "three");
  // The call returns 0 here as it does when the row is kept; only the count of 0 after opening
  // shows that this row was dropped.
  EXPECT_EQ(DB_VT39Add(&row), 0u);  // not open: nothing
  Rec* rec = Open(DB_TABLE_ADDEDROWS);
  EXPECT_EQ(DB_RecCount(rec), 0u);
  EXPECT_EQ(DB_VT39Add(&row), 0u);
  std::strcpy(row.text1, "K0");
  EXPECT_EQ(DB_VT39Add(&row), 0u);
  RecBuf* buf = DB_RecBufAlloc(rec);
  ASSERT_EQ(DB_RecFind(rec, buf, "-"), '-');
  // K0 was added after K1 yet comes first, so the rows are in key order and not in order of
  // adding.
  EXPECT_STREQ(reinterpret_cast<const VTAddedRow*>(DB_RecBufData(buf))->text1, "K0");
  EXPECT_STREQ(reinterpret_cast<const VTAddedRow*>(DB_RecBufData(buf))->text3, "three");
  EXPECT_EQ(DB_RecCount(rec), 2u);
  DB_RecBufFree(buf);
  DB_RecClose(rec);
}

}  // namespace
}  // namespace dbtest
