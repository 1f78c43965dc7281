// The record runtime's small helpers: the growable block writer, length-
// prefixed blocks in a file, typed entries, formatting into a small buffer,
// comparisons, output cursors and weak references.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "db/db_util.h"
#include "db_fixture.h"
#include "rt/mem.h"
#include "rt/osl_raw.h"
#include "rt/taglist.h"
#include "types/typ_format.h"

using namespace rt;

namespace {

// Pins the helpers down by exact numbers: block sizes after growth, header and pad bytes, and how
// far a cursor and its remaining room move. The writer, the typed entry and the output helpers
// keep their state in the caller's variables and advance it with each call, so the calls within a
// test build on one another. Refusals are run through dbtest::raise, which returns the error code.
// The stream test does its file work inside one region, because the stream belongs to that region.
class DbUtil : public dbtest::DbTest {};

TEST_F(DbUtil, BlockWriterGrowsAndShrinksToWhatWasWritten) {
  // The writer starts without a block; the first write makes it.
  DbBlockWriter w{nullptr, 0};
  u8 data[300];
  for (int i = 0; i < 300; i++) data[i] = static_cast<u8>(i);
  EXPECT_EQ(DB_BlockWriter(&w, data, 100), 100u);
  // The first 100 bytes give a block of 600, so 500 are spare.
  EXPECT_EQ(MEM_Size(w.block), 600u);
  DB_BlockWriter(&w, data, 300);
  EXPECT_EQ(MEM_Size(w.block), 600u);  // 500 free bytes were enough
  DB_BlockWriter(&w, data, 300);       // 200 free: grows to 300 + 2 x 400
  EXPECT_EQ(MEM_Size(w.block), 1100u);
  // A null write of length 0 ends the writing: it cuts the block to the 100 + 300 + 300 = 700
  // bytes written and returns that size. The block is then the caller's to free.
  EXPECT_EQ(DB_BlockWriter(&w, nullptr, 0), 700u);
  EXPECT_EQ(MEM_Size(w.block), 700u);
  // Offset 400 is where the third write began, the one that made the block grow.
  EXPECT_EQ(std::memcmp(static_cast<u8*>(w.block) + 400, data, 300), 0);
  MEM_Free(w.block);
}

TEST_F(DbUtil, LengthPrefixedBlocksRoundTripAndRefuseLengthsPastTheEnd) {
  char name[] = "/tmp/db_util_XXXXXX";
  int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  FileStream* s = nullptr;
  ASSERT_EQ(rttest::region(EXC_REPORT_KEEP,
                           [&] {
                             FS_Open(&s, name, 0x12);
                             void* b = MEM_Alloc(5);
                             std::memcpy(b, "abcde", 5);
                             // A null block also leaves a record in the stream, so the first read
                             // below returns null and the second finds the five bytes.
                             DB_WriteBlockToStream(s, nullptr);
                             DB_WriteBlockToStream(s, b);
                             MEM_Free(b);
                             // The length claims 1,000,000 bytes, but only two follow, so the read
                             // must refuse it.
                             const u32 hostile = 1000000;
                             FS_Write(s, &hostile, 4);
                             FS_Write(s, "xy", 2);
                             FS_Seek(s, {FS_SEEK_SET, 0});
                             EXPECT_EQ(DB_ReadBlockFromStream(s), nullptr);
                             void* r = DB_ReadBlockFromStream(s);
                             ASSERT_EQ(MEM_Size(r), 5u);
                             EXPECT_EQ(std::memcmp(r, "abcde", 5), 0);
                             MEM_Free(r);
                             // The stream belongs to this region: read the hostile length here.
                             EXPECT_EQ(dbtest::raise([&] { DB_ReadBlockFromStream(s); }).code,
                                       DB_ERR_BLOCK_LENGTH);
                             FS_Close(s);
                           }),
            0);
  unlink(name);
}

TEST_F(DbUtil, TypedEntryKeepsItsPadInTheSizeField) {
  u8 buf[16];
  // The fill is not zero, so the zero pad bytes expected below must have been written by the call.
  std::memset(buf, 0xEE, sizeof buf);
  u8* cursor = buf;
  i32 room = 16;
  DB_PutTypedEntry(0x8205, &cursor, &room, "abcde");  // five raw bytes
  EXPECT_EQ(cursor - buf, 12);
  EXPECT_EQ(room, 4);
  // Head 4 + data 5 = 9, padded with three zeros to 12. The size field holds the padded data
  // length 8 plus the pad 3, which is 11; the data length comes back as 8 - 3 = 5.
  const u8 expect[12] = {0x05, 0x82, 11, 0, 'a', 'b', 'c', 'd', 'e', 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, expect, 12), 0);
  EXPECT_EQ(TAG_DataLen(buf), 5u);
  // Nine bytes of room hold the data but not the entry's pad: refused
  // before anything is written.
  room = 9;
  cursor = buf;
  EXPECT_EQ(dbtest::raise([&] { DB_PutTypedEntry(0x8205, &cursor, &room, "abcde"); }).code,
            TAG_ERR_BUFFER);
  EXPECT_EQ(cursor, buf);
}

TEST_F(DbUtil, FormatTextCutsToTheBuffer) {
  char full[200], small[10];
  const u32 n = DB_FormatText(full, sizeof full, 0x270001, nullptr);
  // Without more than 9 characters the small buffer would cut nothing and the next check would
  // prove little.
  ASSERT_GT(n, 9u);
  // Ten bytes hold 9 characters and the terminator; the result is the cut length, not the full
  // one.
  EXPECT_EQ(DB_FormatText(small, sizeof small, 0x270001, nullptr), 9u);
  EXPECT_EQ(std::string(small), std::string(full, 9));
}

TEST_F(DbUtil, Comparisons) {
  EXPECT_EQ(DB_TypesCompatible(TYP_TEXT, TYP_CODE), 1u);
  EXPECT_EQ(DB_TypesCompatible(TYP_CODE, TYP_TEXT), 1u);
  EXPECT_EQ(DB_TypesCompatible(TYP_TEXT, TYP_INTEGER), 0u);
  // A set flag sorts after a clear one, and equal flags give 0.
  EXPECT_EQ(DB_CmpFlag(0x10, 0, 0x10), 1);
  EXPECT_EQ(DB_CmpFlag(0, 0x10, 0x10), -1);
  EXPECT_EQ(DB_CmpFlag(0x10, 0x10, 0x10), 0);
  // The codes a and b share the first byte 2 and are decided by their last digit. The first byte
  // 255 of t puts it after both.
  const u8 a[] = {2, '1', '0', 0}, b[] = {2, '1', '1', 0}, t[] = {255, 'A', 0};
  EXPECT_EQ(DB_CodeCompare(a, b), -1);
  EXPECT_EQ(DB_CodeCompare(b, a), 1);
  EXPECT_EQ(DB_CodeCompare(a, a), 0);
  EXPECT_EQ(DB_CodeCompare(t, a), 1);
  const u8 e1[] = {1, 0, 5, 3, 'a', 0, 0, 0}, e2[] = {1, 0, 5, 3, 'b', 0, 0, 0};
  EXPECT_EQ(DB_TagEntriesEqual(e1, e1), 1u);
  EXPECT_EQ(DB_TagEntriesEqual(e1, e2), 0u);
  EXPECT_EQ(DB_TagEntriesEqual(e1, nullptr), 0u);
}

TEST_F(DbUtil, OutputCursorsKeepTheTerminatorAndRaiseOnOverflow) {
  char buf[8];
  char* c = buf;
  i32 room = sizeof buf;
  // Eight bytes take 7 characters and the terminator, and the 1 reports the cut. No room is left
  // for the 'x' below, so that call reports 1 too.
  EXPECT_EQ(DB_OutTextCut(&c, &room, "abcdefghij"), 1u);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(DB_OutCharIfRoom(&c, &room, 'x'), 1u);
  c = buf;
  // Exactly enough for "abc" and its terminator, so one more character must raise.
  room = 4;
  DB_OutTextRaise(&c, &room, "abc");
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(dbtest::raise([&] { DB_OutCharRaise(&c, &room, 'd'); }).code, TYP_ERR_FMT_OVERFLOW);
  u8 key[3] = {0x00, 0x0F, 0xFF};
  DB_ComplementBytes(key, 3);
  EXPECT_EQ(key[0], 0xFF);
  EXPECT_EQ(key[1], 0xF0);
  EXPECT_EQ(key[2], 0x00);
}

TEST_F(DbUtil, WeakReferenceCellIsClearedWhenItsBlockGoes) {
  void* cell = nullptr;
  // The call fills the cell, and freeing the block writes null into it, so the cell must live at
  // least as long as the block.
  void* ref = DB_WeakRefNew(&cell);
  EXPECT_EQ(cell, ref);
  MEM_Free(ref);
  EXPECT_EQ(cell, nullptr);
}

TEST_F(DbUtil, ProgressStyles) {
  EXPECT_EQ(DB_ProgressStyle(0x1300D2), 183u);
  EXPECT_EQ(DB_ProgressStyle(0x1300E3), 263u);
  EXPECT_EQ(DB_ProgressStyle(0x130552), 514u);
  // An id without a style gives 0, even right beside one that has a style.
  EXPECT_EQ(DB_ProgressStyle(0x1300D3), 0u);
  EXPECT_EQ(DB_ProgressText(0x130552), nullptr);
  EXPECT_EQ(DB_ProgressOpen(0x1300D2, 183), 1u);
  EXPECT_EQ(DB_ProgressUpdate(1, DB_PROGRESS_RECORDS, 5), 1u);
}

}  // namespace
