// The slotted page: a fresh page passes its check; each check code on a page
// damaged in the one way it tests; delete keeps the page whole; an insert
// that needs compaction keeps the slots' order and data; slots moved to
// another page keep their data on both.
#include "nc/nc_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rt/byteorder.h"

namespace {

using namespace rt;

constexpr u32 kSize = 8176;
constexpr u32 kSlot = 8;

std::string DataOf(const u8* page, u32 i) {
  u32 n = 0;
  const u8* d = NC_PageSlotData(page, i, &n);
  return std::string(reinterpret_cast<const char*>(d), n);
}
u32 ContentOf(const u8* page, u32 i) { return RT_LoadLE32(NC_PageSlot(page, i) + 4); }

// A page holding "a", "bb", "ccc" with contents 1, 2, 3.
std::vector<u8> ThreeSlots() {
  std::vector<u8> page(kSize);
  NC_PageInit(page.data(), kSize, kSlot);
  const char* data[] = {"a", "bb", "ccc"};
  for (u32 i = 0; i < 3; i++) {
    u8 content[4];
    RT_StoreLE32(content, i + 1);
    NC_PageInsert(page.data(), i, content, data[i], i + 1);
  }
  return page;
}

TEST(NcPageTest, AFreshPagePasses) {
  std::vector<u8> page(kSize);
  NC_PageInit(page.data(), kSize, kSlot);
  EXPECT_EQ(NC_PageCheck(page.data(), kSize), 0u);
  EXPECT_EQ(NC_PageCount(page.data()), 0u);
  EXPECT_EQ(NC_PageFree(page.data()), 8164u);
  EXPECT_EQ(NC_PageCheck(ThreeSlots().data(), kSize), 0u);
}

TEST(NcPageTest, EachCheckCodeOnItsDamage) {
  // Header offsets: count 0, slot size 2, page size 4, free 6, data start 8,
  // contiguous free 10; the first slot at 12.
  struct Case {
    const char* what;
    u32 at;
    i32 value;  // the new u16, or a change of the field's value when `relative`
    bool relative;
    ErrorCode code;
  } cases[] = {
      {"slot size 6", 2, 6, false, NC_PAGE_ERR_SLOT_SIZE},
      {"slot size negative", 2, -4, false, NC_PAGE_ERR_SLOT_SIZE},
      {"slot size above 1000", 2, 1004, false, NC_PAGE_ERR_SLOT_SIZE},
      {"count negative", 0, -1, false, NC_PAGE_ERR_COUNT},
      {"count above 1000", 0, 1001, false, NC_PAGE_ERR_COUNT},
      {"page size", 4, -4, true, NC_PAGE_ERR_SIZE},
      {"free beyond the slots' room", 6, 8164 - 3 * 8 + 1, false, NC_PAGE_ERR_FREE},
      {"data start past the page", 8, kSize + 4, false, NC_PAGE_ERR_DATA_START},
      {"data start inside the slots", 8, 12 + 3 * 8 - 4, false, NC_PAGE_ERR_DATA_START},
      {"contiguous free above free", 10, 8164, false, NC_PAGE_ERR_CONTIGUOUS},
      {"slot data past the page", 12 + 2, 9000, false, NC_PAGE_ERR_SLOT_DATA},
      {"slot data before data start", 12 + 2, 4, false, NC_PAGE_ERR_SLOT_DATA},
      {"free one byte more", 6, 1, true, NC_PAGE_ERR_FREE_SUM},
      {"the last slot longer", 12 + 2 * kSlot, 1, true, NC_PAGE_ERR_FREE_SUM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> page = ThreeSlots();
    const i32 v = c.relative ? RT_LoadLEI16(page.data() + c.at) + c.value : c.value;
    RT_StoreLE16(page.data() + c.at, static_cast<u16>(v));
    EXPECT_EQ(NC_PageCheck(page.data(), kSize), c.code);
  }
  // A size too small for a header is refused without a read past it.
  std::vector<u8> tiny(4);
  EXPECT_EQ(NC_PageCheck(tiny.data(), static_cast<u32>(tiny.size())), NC_PAGE_ERR_SIZE);
}

TEST(NcPageTest, DeleteThenInsertWithCompactionKeepsOrderAndData) {
  std::vector<u8> page = ThreeSlots();
  NC_PageDelete(page.data(), 1);
  EXPECT_EQ(NC_PageCheck(page.data(), kSize), 0u);
  ASSERT_EQ(NC_PageCount(page.data()), 2u);
  EXPECT_EQ(DataOf(page.data(), 0), "a");
  EXPECT_EQ(DataOf(page.data(), 1), "ccc");
  EXPECT_EQ(ContentOf(page.data(), 1), 3u);

  // Fill the contiguous room so that only the hole of "bb" is left, then
  // insert into it: the page compacts first.
  const u32 contiguous = RT_LoadLE16(page.data() + 10);
  const std::string big(contiguous - kSlot, 'x');
  u8 content[4] = {9, 0, 0, 0};
  NC_PageInsert(page.data(), 2, content, big.data(), static_cast<u32>(big.size()));
  EXPECT_EQ(RT_LoadLE16(page.data() + 10), 0u);
  EXPECT_EQ(NC_PageFree(page.data()), 2u + kSlot);
  EXPECT_EQ(NC_PageCheck(page.data(), kSize), 0u);
  const std::string dd = "dd";
  NC_PageInsert(page.data(), 1, content, dd.data(), 2);
  EXPECT_EQ(NC_PageCheck(page.data(), kSize), 0u);
  EXPECT_EQ(NC_PageFree(page.data()), 0u);
  ASSERT_EQ(NC_PageCount(page.data()), 4u);
  const std::string want[] = {"a", "dd", "ccc", big};
  for (u32 i = 0; i < 4; i++) EXPECT_EQ(DataOf(page.data(), i), want[i]) << i;
  EXPECT_EQ(ContentOf(page.data(), 0), 1u);
  EXPECT_EQ(ContentOf(page.data(), 2), 3u);
}

TEST(NcPageTest, MovedSlotsKeepTheirData) {
  std::vector<u8> source = ThreeSlots();
  std::vector<u8> dest(kSize);
  NC_PageInit(dest.data(), kSize, kSlot);
  const std::string z = "zz";
  u8 content[4] = {7, 0, 0, 0};
  NC_PageInsert(dest.data(), 0, content, z.data(), 2);
  NC_PageMoveSlots(dest.data(), 0, source.data(), 1, 2);
  EXPECT_EQ(NC_PageCheck(dest.data(), kSize), 0u);
  ASSERT_EQ(NC_PageCount(dest.data()), 3u);
  const std::string want[] = {"bb", "ccc", "zz"};
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(DataOf(dest.data(), i), want[i]) << i;
  EXPECT_EQ(ContentOf(dest.data(), 0), 2u);
  EXPECT_EQ(ContentOf(dest.data(), 2), 7u);
  EXPECT_EQ(NC_PageCheck(source.data(), kSize), 0u);
  ASSERT_EQ(NC_PageCount(source.data()), 1u);
  EXPECT_EQ(DataOf(source.data(), 0), "a");
}

}  // namespace
