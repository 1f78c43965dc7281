// Tests of the runtime heap: block rounding, chunks, merging, resize rules,
// failure of the system's pages, and a randomised load against a model, with
// the heap's own checker run throughout.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "rt/heap.h"
#include "rt/osl_raw.h"

namespace rt {
namespace {

constexpr size_t kDefaultChunk = 32768;
constexpr size_t kDefaultBlock = kDefaultChunk - 24;

uptr Addr(const void* p) { return reinterpret_cast<uptr>(p); }

void Fill(void* p, size_t n, u8 tag) {
  auto* b = static_cast<u8*>(p);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(tag + i * 7);
}

// Index of the first byte that does not hold the pattern, or n.
size_t Verify(const void* p, size_t n, u8 tag) {
  auto* b = static_cast<const u8*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != static_cast<u8>(tag + i * 7)) return i;
  return n;
}

#define EXPECT_HEAP_OK()                           \
  do {                                             \
    std::string fault_;                            \
    EXPECT_TRUE(MEM_HeapCheck(&fault_)) << fault_; \
  } while (0)

// Every test starts from an empty heap and leaves it empty.
class Heap : public ::testing::Test {
 protected:
  void SetUp() override {
    OSL_RawPageFailAfter(-1);
    MEM_HeapReleaseAll();
  }
  void TearDown() override {
    OSL_RawPageFailAfter(-1);
    MEM_HeapReleaseAll();
  }
};

TEST_F(Heap, RequestsRoundToSixteenKPlusEightAndDataIsAligned) {
  struct Case {
    size_t request, block;
  } cases[] = {{0, 24},    {1, 24},    {13, 24},   {24, 24},   {25, 40},   {40, 40},    {41, 56},
               {100, 104}, {104, 104}, {105, 120}, {792, 792}, {793, 808}, {4000, 4008}};
  for (const Case& c : cases) {
    void* p = MEM_HeapAlloc(c.request);
    ASSERT_NE(p, nullptr) << c.request;
    EXPECT_EQ(MEM_HeapBlockSize(p), c.block) << "request " << c.request;
    EXPECT_EQ(Addr(p) % 16, 0u) << "request " << c.request;
  }
  EXPECT_HEAP_OK();
}

TEST_F(Heap, FirstAllocationSplitsOneDefaultChunk) {
  void* a = MEM_HeapAlloc(1);
  ASSERT_NE(a, nullptr);
  HeapStats s = MEM_HeapStatistics();
  EXPECT_EQ(s.chunkCount, 1u);
  EXPECT_EQ(s.chunkBytes, kDefaultChunk);
  EXPECT_EQ(s.blocksInUse, 1u);
  EXPECT_EQ(s.bytesInUse, 24u);
  EXPECT_EQ(s.fillRatio, 0u);      // taken before the first chunk counted
  EXPECT_EQ(Addr(a) % 4096, 16u);  // first data at chunk + 16
  // The rest of the chunk is one free block right behind: the next request
  // is carved from its start.
  void* b = MEM_HeapAlloc(100);
  EXPECT_EQ(Addr(b), Addr(a) + 24 + 8);
  EXPECT_EQ(MEM_HeapStatistics().chunkCount, 1u);
  EXPECT_HEAP_OK();
  // Freeing everything merges back one block of the whole chunk, which the
  // heap keeps: a whole-chunk request takes it without a new chunk.
  MEM_HeapFree(a);
  MEM_HeapFree(b);
  EXPECT_HEAP_OK();
  EXPECT_EQ(MEM_HeapStatistics().chunkCount, 1u);
  void* whole = MEM_HeapAlloc(kDefaultBlock);
  EXPECT_EQ(whole, a);
  EXPECT_EQ(MEM_HeapBlockSize(whole), kDefaultBlock);
  EXPECT_EQ(MEM_HeapStatistics().chunkCount, 1u);
  EXPECT_HEAP_OK();
}

TEST_F(Heap, LargeRequestGetsItsOwnChunkThatGoesBackOnFree) {
  struct Case {
    size_t request, chunk;
  } cases[] = {{40000, 40960}, {kDefaultBlock + 1, 36864}, {200000, 200704}};
  void* small = MEM_HeapAlloc(50);  // a default chunk that must stay
  for (const Case& c : cases) {
    void* p = MEM_HeapAlloc(c.request);
    ASSERT_NE(p, nullptr);
    HeapStats s = MEM_HeapStatistics();
    EXPECT_EQ(s.chunkCount, 2u) << c.request;
    EXPECT_EQ(s.chunkBytes, kDefaultChunk + c.chunk) << c.request;
    EXPECT_EQ(MEM_HeapBlockSize(p), c.chunk - 24) << c.request;  // never split
    Fill(p, c.request, 3);
    EXPECT_HEAP_OK();
    MEM_HeapFree(p);
    s = MEM_HeapStatistics();
    EXPECT_EQ(s.chunkCount, 1u) << c.request;
    EXPECT_EQ(s.chunkBytes, kDefaultChunk) << c.request;
    EXPECT_HEAP_OK();
  }
  // The fill ratio is taken as the second chunk comes: 56 + 8 bytes of 32768.
  EXPECT_EQ(MEM_HeapStatistics().fillRatio, 19u);
  // A whole default block fits a default chunk, which stays after the free.
  void* p = MEM_HeapAlloc(kDefaultBlock);
  EXPECT_EQ(MEM_HeapStatistics().chunkBytes, 2 * kDefaultChunk);
  MEM_HeapFree(p);
  MEM_HeapFree(small);
  EXPECT_EQ(MEM_HeapStatistics().chunkCount, 2u);
  EXPECT_EQ(MEM_HeapStatistics().blocksInUse, 0u);
  EXPECT_HEAP_OK();
}

TEST_F(Heap, FreeingThreeNeighboursFirstThirdSecondMergesThem) {
  void* a = MEM_HeapAlloc(100);
  void* b = MEM_HeapAlloc(100);
  void* c = MEM_HeapAlloc(100);
  void* guard = MEM_HeapAlloc(100);  // keeps c away from the chunk's free rest
  ASSERT_EQ(Addr(b), Addr(a) + 112);
  ASSERT_EQ(Addr(c), Addr(b) + 112);
  MEM_HeapFree(a);
  EXPECT_HEAP_OK();
  MEM_HeapFree(c);
  EXPECT_HEAP_OK();
  MEM_HeapFree(b);
  EXPECT_HEAP_OK();
  // One free block of 3 x 104 + 2 size words, filed under its exact size.
  void* merged = MEM_HeapAlloc(328);
  EXPECT_EQ(merged, a);
  EXPECT_EQ(MEM_HeapBlockSize(merged), 328u);
  EXPECT_EQ(MEM_HeapStatistics().chunkCount, 1u);
  MEM_HeapFree(merged);
  MEM_HeapFree(guard);
  EXPECT_HEAP_OK();
}

TEST_F(Heap, SearchTakesTheSmallestFittingFreeBlock) {
  // Free blocks of 1000, 2008, 1512, 1512 bytes (index) and 200 (list 12),
  // kept apart by allocated guards.
  const size_t sizes[] = {1000, 2000, 1500, 1500, 200};
  void* blocks[5];
  void* guards[5];
  for (int i = 0; i < 5; ++i) {
    blocks[i] = MEM_HeapAlloc(sizes[i]);
    guards[i] = MEM_HeapAlloc(24);
  }
  for (void* b : blocks) MEM_HeapFree(b);
  EXPECT_HEAP_OK();
  EXPECT_EQ(MEM_HeapAlloc(100), blocks[4]);   // lists 6 to 11 empty: list 12, split
  EXPECT_EQ(MEM_HeapAlloc(1400), blocks[2]);  // smallest >= 1400, lower address first
  EXPECT_EQ(MEM_HeapAlloc(1400), blocks[3]);
  EXPECT_EQ(MEM_HeapAlloc(1001), blocks[1]);  // 1016: the 1000 block is too small
  EXPECT_EQ(MEM_HeapAlloc(990), blocks[0]);   // 1000, not the 984 rest of the last split
  EXPECT_HEAP_OK();
  (void)guards;
}

TEST_F(Heap, CheckerFindsBrokenTags) {
  void* a = MEM_HeapAlloc(100);
  void* b = MEM_HeapAlloc(100);
  void* c = MEM_HeapAlloc(100);
  MEM_HeapFree(b);
  EXPECT_HEAP_OK();
  auto* footer = reinterpret_cast<u64*>(Addr(b) + 104 - 8);
  const u64 savedFooter = *footer;
  *footer = 40;
  std::string fault;
  EXPECT_FALSE(MEM_HeapCheck(&fault));
  EXPECT_NE(fault.find("footer"), std::string::npos) << fault;
  *footer = savedFooter;
  auto* word = reinterpret_cast<u64*>(Addr(c) - 8);  // c's previous-free bit
  *word &= ~u64(2);
  EXPECT_FALSE(MEM_HeapCheck(&fault));
  EXPECT_NE(fault.find("previous-free"), std::string::npos) << fault;
  *word |= 2;
  EXPECT_HEAP_OK();
  MEM_HeapFree(a);
  MEM_HeapFree(c);
}

TEST_F(Heap, ResizeRules) {
  void* p = MEM_HeapAlloc(100);
  Fill(p, 104, 9);
  void* q = p;
  // Same rounded size: nothing changes.
  ASSERT_EQ(MEM_HeapResize(&q, 90), 1);
  EXPECT_EQ(q, p);
  ASSERT_EQ(MEM_HeapResize(&q, 104), 1);
  EXPECT_EQ(q, p);
  // Growing moves the block with all of its old bytes.
  ASSERT_EQ(MEM_HeapResize(&q, 105), 1);
  EXPECT_NE(q, p);
  EXPECT_EQ(MEM_HeapBlockSize(q), 120u);
  EXPECT_EQ(Verify(q, 104, 9), 104u);
  // Shrinking a small block moves it too, keeping the first bytes.
  void* r = q;
  ASSERT_EQ(MEM_HeapResize(&r, 40), 1);
  EXPECT_NE(r, q);
  EXPECT_EQ(MEM_HeapBlockSize(r), 40u);
  EXPECT_EQ(Verify(r, 40, 9), 40u);
  EXPECT_EQ(MEM_HeapStatistics().blocksInUse, 1u);
  EXPECT_HEAP_OK();

  // Shrinking a block larger than a default chunk's block changes nothing.
  void* big = MEM_HeapAlloc(40000);
  void* big0 = big;
  ASSERT_EQ(MEM_HeapResize(&big, 100), 1);
  EXPECT_EQ(big, big0);
  EXPECT_EQ(MEM_HeapBlockSize(big), 40936u);
  // Growing it moves it to a new large chunk; the old chunk goes back.
  Fill(big, 40000, 5);
  ASSERT_EQ(MEM_HeapResize(&big, 50000), 1);
  EXPECT_NE(big, big0);
  EXPECT_EQ(Verify(big, 40000, 5), 40000u);
  EXPECT_EQ(MEM_HeapStatistics().chunkCount, 2u);
  EXPECT_EQ(MEM_HeapStatistics().chunkBytes, kDefaultChunk + 53248);
  EXPECT_HEAP_OK();

  // Realloc: null allocates, size 0 frees.
  void* n = MEM_HeapRealloc(nullptr, 30);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(MEM_HeapBlockSize(n), 40u);
  EXPECT_EQ(MEM_HeapRealloc(n, 0), nullptr);
  void* none = nullptr;
  ASSERT_EQ(MEM_HeapResize(&none, 10), 1);
  ASSERT_NE(none, nullptr);
  MEM_HeapFree(none);
  MEM_HeapFree(r);
  MEM_HeapFree(big);
  MEM_HeapFree(nullptr);
  EXPECT_EQ(MEM_HeapStatistics().blocksInUse, 0u);
  EXPECT_EQ(MEM_HeapStatistics().bytesInUse, 0u);
  EXPECT_HEAP_OK();
}

TEST_F(Heap, RefusedPagesGiveNullAndKeepTheOldBlock) {
  void* p = MEM_HeapAlloc(200);
  ASSERT_NE(p, nullptr);
  Fill(p, 200, 77);
  const HeapStats before = MEM_HeapStatistics();

  OSL_RawPageFailAfter(0);
  EXPECT_EQ(MEM_HeapAlloc(40000), nullptr);
  void* q = p;
  EXPECT_EQ(MEM_HeapResize(&q, 40000), 0);
  EXPECT_EQ(q, p);
  EXPECT_EQ(MEM_HeapRealloc(p, 40000), nullptr);
  EXPECT_EQ(MEM_HeapAlloc(size_t(1) << 62), nullptr);  // beyond any block
  EXPECT_EQ(MEM_HeapStatistics().chunkCount, before.chunkCount);
  EXPECT_EQ(MEM_HeapStatistics().bytesInUse, before.bytesInUse);
  EXPECT_EQ(Verify(p, 200, 77), 200u);
  EXPECT_HEAP_OK();
  // The chunk in hand still serves requests that fit it.
  void* small = MEM_HeapAlloc(64);
  EXPECT_NE(small, nullptr);

  // One more chunk allowed, then refused again.
  OSL_RawPageFailAfter(1);
  void* big = MEM_HeapAlloc(40000);
  EXPECT_NE(big, nullptr);
  EXPECT_EQ(MEM_HeapAlloc(40000), nullptr);
  OSL_RawPageFailAfter(-1);
  void* q2 = p;
  ASSERT_EQ(MEM_HeapResize(&q2, 40000), 1);
  EXPECT_EQ(Verify(q2, 200, 77), 200u);
  MEM_HeapFree(q2);
  MEM_HeapFree(small);
  MEM_HeapFree(big);
  EXPECT_HEAP_OK();
}

TEST_F(Heap, RawPagesAreWritableAndObeyTheHook) {
  void* p = OSL_RawPageAlloc(3 * 4096);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Addr(p) % 4096, 0u);
  std::memset(p, 0xA5, 3 * 4096);
  OSL_RawPageFree(p, 3 * 4096);
  EXPECT_EQ(OSL_RawPageAlloc(0), nullptr);
  OSL_RawPageFailAfter(0);
  EXPECT_EQ(OSL_RawPageAlloc(4096), nullptr);
  EXPECT_EQ(OSL_RawPageAlloc(4096), nullptr);
  OSL_RawPageFailAfter(-1);
  p = OSL_RawPageAlloc(4096);
  EXPECT_NE(p, nullptr);
  OSL_RawPageFree(p, 4096);
}

// Random alloc / free / resize over small, medium and large sizes against a
// model of the live blocks, with refused pages now and then.
TEST_F(Heap, RandomisedLoadAgainstModel) {
  struct Live {
    size_t n;
    u8 tag;
  };
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::map<uptr, Live> live;
    auto pick = [&](size_t lo, size_t hi) {
      return std::uniform_int_distribution<size_t>(lo, hi)(rng);
    };
    auto size = [&]() -> size_t {
      unsigned k = static_cast<unsigned>(pick(0, 99));
      if (k < 70) return pick(0, 900);
      if (k < 97) return pick(900, 33000);
      return pick(33000, 150000);
    };
    // A new or moved block must lie within no other live block.
    auto place = [&](void* p, size_t n, u8 tag) {
      uptr a = Addr(p), lo = a - 8, hi = a + MEM_HeapBlockSize(p);
      EXPECT_GE(MEM_HeapBlockSize(p), n);
      auto next = live.lower_bound(a);
      if (next != live.end()) {
        EXPECT_LE(hi, next->first - 8) << "overlaps the next live block";
      }
      if (next != live.begin()) {
        auto prev = std::prev(next);
        EXPECT_LE(prev->first + MEM_HeapBlockSize(reinterpret_cast<void*>(prev->first)), lo)
            << "overlaps the previous live block";
      }
      Fill(p, n, tag);
      live[a] = Live{n, tag};
    };
    auto any = [&]() {
      auto it = live.begin();
      std::advance(it, pick(0, live.size() - 1));
      return it;
    };

    for (int op = 0; op < 20000; ++op) {
      const bool refuse = pick(0, 199) == 0;
      if (refuse) OSL_RawPageFailAfter(0);
      const unsigned kind = static_cast<unsigned>(pick(0, 9));
      const u8 tag = static_cast<u8>(rng());
      if (live.empty() || (kind < 4 && live.size() < 400) || live.size() < 20) {
        size_t n = size();
        void* p = MEM_HeapAlloc(n);
        if (p != nullptr) {
          place(p, n, tag);
        } else {
          EXPECT_TRUE(refuse) << "alloc " << n;
        }
      } else if (kind < 7) {
        auto it = any();
        ASSERT_EQ(Verify(reinterpret_cast<void*>(it->first), it->second.n, it->second.tag),
                  it->second.n);
        MEM_HeapFree(reinterpret_cast<void*>(it->first));
        live.erase(it);
      } else {
        auto it = any();
        void* p = reinterpret_cast<void*>(it->first);
        const Live old = it->second;
        size_t n = size();
        if (MEM_HeapResize(&p, n) == 1) {
          size_t kept = n < old.n ? n : old.n;
          ASSERT_EQ(Verify(p, kept, old.tag), kept) << "resize " << old.n << " -> " << n;
          live.erase(it);
          place(p, n, tag);
        } else {
          EXPECT_TRUE(refuse) << "resize " << old.n << " -> " << n;
          EXPECT_EQ(p, reinterpret_cast<void*>(it->first));
        }
      }
      if (refuse) OSL_RawPageFailAfter(-1);
      if (op % 8 == 0) {
        std::string fault;
        ASSERT_TRUE(MEM_HeapCheck(&fault)) << "after op " << op << ": " << fault;
      }
      if (op % 500 == 0) {
        for (const auto& [a, l] : live)
          ASSERT_EQ(Verify(reinterpret_cast<void*>(a), l.n, l.tag), l.n) << "op " << op;
        u64 bytes = 0;
        for (const auto& [a, l] : live) bytes += MEM_HeapBlockSize(reinterpret_cast<void*>(a));
        ASSERT_EQ(MEM_HeapStatistics().bytesInUse, bytes);
        ASSERT_EQ(MEM_HeapStatistics().blocksInUse, live.size());
      }
    }
    for (const auto& [a, l] : live) {
      ASSERT_EQ(Verify(reinterpret_cast<void*>(a), l.n, l.tag), l.n);
      MEM_HeapFree(reinterpret_cast<void*>(a));
    }
    // Only default chunks remain, each merged back into one free block.
    HeapStats s = MEM_HeapStatistics();
    EXPECT_EQ(s.blocksInUse, 0u);
    EXPECT_EQ(s.bytesInUse, 0u);
    EXPECT_EQ(s.chunkBytes, s.chunkCount * kDefaultChunk);
    EXPECT_HEAP_OK();
    for (u64 i = 0; i < s.chunkCount; ++i)
      EXPECT_EQ(MEM_HeapBlockSize(MEM_HeapAlloc(kDefaultBlock)), kDefaultBlock);
    EXPECT_EQ(MEM_HeapStatistics().chunkCount, s.chunkCount);
    MEM_HeapReleaseAll();
    EXPECT_EQ(MEM_HeapStatistics().chunkCount, 0u);
  }
}

}  // namespace
}  // namespace rt
