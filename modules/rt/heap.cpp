// heap.cpp: the runtime's own heap (see heap.h and docs/heap.md).
//
// Layout, by a block's data address d (16-byte aligned):
//   d - 8        size word: bit 0 free, bit 1 previous block free, rest size
//   d .. d+s     data, s = 16k + 8 >= 24
//   d + s        size word of the next block (or the chunk's end mark)
// A free block keeps in its data: word 0 and 1 the links of its list or the
// index, its last word (d + s - 8) a copy of its size (footer), so the block
// after it finds its start when merging.
//
// Chunk c (page-aligned): c+0 the next chunk, c+8 the first size word, first
// data at c+16, last 8 bytes the end mark: the negated chunk size, bit 1 set
// while the last block is free. An end mark is "negative", which ends walks,
// and its bit 0 is clear, so it never looks like a free neighbour.
//
// Invariants kept here, verified in full by MEM_HeapCheck and, where it costs
// nothing more than a few loads, by debug assertions at each list change:
// - no two free blocks are neighbours (a free block merges at once);
// - a free block of size <= kListMax is in list size/16, a larger one in the
//   index, and nowhere else;
// - a chunk made for a large request (more than a default chunk can hold)
//   holds exactly one block and is returned to the system when that block is
//   freed; so a chunk's size is its first block's size + 24 when that is more
//   than a default chunk, else the default chunk size.
//
// All heap words are read and written with memcpy, so that the heap never
// depends on which object type its caller's data happens to have there.
#include "rt/heap.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rt/byteorder.h"
#include "rt/osl_raw.h"

namespace rt {

namespace {

constexpr uptr kWord = 8;
constexpr uptr kFreeBit = 1;
constexpr uptr kPrevFreeBit = 2;
constexpr uptr kFlagMask = 3;
constexpr uptr kMinBlock = 24;       // next, back-link, footer
constexpr uptr kChunkOverhead = 24;  // link, first size word, end mark
constexpr uptr kFirstData = 16;      // first data from the chunk start
constexpr uptr kDefaultChunk = 32768;
constexpr uptr kDefaultBlock = kDefaultChunk - kChunkOverhead;  // 32744
constexpr uptr kPage = 4096;
constexpr uptr kLists = 50;                       // list i: size 16i + 8, i >= 1
constexpr uptr kListMax = 16 * (kLists - 1) + 8;  // 792; larger free blocks: index
constexpr uptr kNoSplitRest = 32;                 // a rest this small stays in the block
constexpr uptr kMaxRequest = uptr(1) << 48;       // beyond any address space

static_assert(kDefaultBlock % 16 == 8, "a default chunk holds one block of the form 16k + 8");
static_assert(kFirstData % 16 == 0, "data stays 16-byte aligned");
static_assert(kListMax % 16 == 8 && (kListMax >> 4) == kLists - 1, "lists end at kListMax");
static_assert(sizeof(uptr) == kWord, "64-bit layout");

uptr Ld(uptr a) {
  uptr v;
  std::memcpy(&v, reinterpret_cast<const void*>(a), sizeof v);
  return v;
}
void St(uptr a, uptr v) { std::memcpy(reinterpret_cast<void*>(a), &v, sizeof v); }

uptr SizeWord(uptr d) { return Ld(d - kWord); }
void SetSizeWord(uptr d, uptr w) { St(d - kWord, w); }
uptr SizeOf(uptr w) { return w & ~kFlagMask; }
bool IsEndMark(uptr w) { return (w >> 63) != 0; }
uptr NextBlock(uptr d, uptr s) { return d + s + kWord; }
void SetFooter(uptr d, uptr s) { St(d + s - kWord, s); }

// The rounded block size of a request (n <= kMaxRequest): >= max(n, 24), 16k + 8.
uptr RoundSize(uptr n) {
  if (n < kMinBlock) n = kMinBlock;
  return RT_RoundUp<uptr>(n - 8, 16) + 8;
}

u32 Ratio(u64 part, u64 whole) {
  if (whole == 0) return 0;
  if (part > whole) part = whole;
  return static_cast<u32>(static_cast<unsigned __int128>(part) * 10000 / whole);
}

struct Heap {
  uptr chunks = 0;          // chunk list, newest first
  uptr lists[kLists] = {};  // exact-size free lists (list 0 stays empty)
  uptr root = 0;            // index of larger free blocks
  HeapStats stats = {};
};
Heap g;

// ---- exact-size lists: word 0 next block, word 1 address of the link that
// points here (the list head cell or the previous block's word 0).

void ListPush(uptr d, uptr s) {
  assert(SizeWord(d) == (s | kFreeBit | (SizeWord(d) & kPrevFreeBit)) && s <= kListMax &&
         "only a free block of its list's size is filed in a list");
  uptr head = reinterpret_cast<uptr>(&g.lists[s >> 4]);
  uptr first = Ld(head);
  St(d, first);
  St(d + kWord, head);
  if (first != 0) St(first + kWord, d);
  St(head, d);
}

void ListUnlink(uptr d) {
  uptr next = Ld(d), back = Ld(d + kWord);
  assert(Ld(back) == d && "the link a listed block's back-link names points to it");
  assert((next == 0 || Ld(next + kWord) == d) && "the next listed block links back to it");
  St(back, next);
  if (next != 0) St(next + kWord, back);
}

// ---- the index: a treap ordered by (size, address), word 0 left, word 1
// right; a node's priority is a hash of its address, so the shape is that of
// a random tree whatever the order of sizes. Cells are addresses of link words.

uptr Prio(uptr d) {
  u64 x = d;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

bool Less(uptr a, uptr b) {
  uptr sa = SizeOf(SizeWord(a)), sb = SizeOf(SizeWord(b));
  return sa < sb || (sa == sb && a < b);
}

// Splits the subtree t into the nodes before n (hung at lcell) and after it.
void TreeSplit(uptr t, uptr n, uptr lcell, uptr rcell) {
  while (t != 0) {
    if (Less(t, n)) {
      St(lcell, t);
      lcell = t + kWord;
      t = Ld(t + kWord);
    } else {
      St(rcell, t);
      rcell = t;
      t = Ld(t);
    }
  }
  St(lcell, 0);
  St(rcell, 0);
}

// Joins the subtrees a and b (every node of a before every node of b) at cell.
void TreeMerge(uptr cell, uptr a, uptr b) {
  while (a != 0 && b != 0) {
    if (Prio(a) > Prio(b)) {
      St(cell, a);
      cell = a + kWord;
      a = Ld(a + kWord);
    } else {
      St(cell, b);
      cell = b;
      b = Ld(b);
    }
  }
  St(cell, a != 0 ? a : b);
}

void TreeInsert(uptr n) {
  assert((SizeWord(n) & kFreeBit) && SizeOf(SizeWord(n)) > kListMax &&
         "only a free block above the lists' sizes goes into the index");
  uptr cell = reinterpret_cast<uptr>(&g.root);
  uptr p = Prio(n);
  for (uptr t; (t = Ld(cell)) != 0 && Prio(t) > p;) cell = Less(n, t) ? t : t + kWord;
  TreeSplit(Ld(cell), n, n, n + kWord);
  St(cell, n);
}

// n must still have the size it was inserted with.
void TreeRemove(uptr n) {
  uptr cell = reinterpret_cast<uptr>(&g.root);
  for (uptr t; (t = Ld(cell)) != n;) {
    // Not in the index: a broken heap, which MEM_HeapCheck reports.
    assert(t != 0 && "a block taken out of the index is in it");
    if (t == 0) return;
    cell = Less(n, t) ? t : t + kWord;
  }
  TreeMerge(cell, Ld(n), Ld(n + kWord));
}

// The smallest free block of at least m bytes (lowest address among equals).
uptr TreeFindAtLeast(uptr m) {
  uptr t = g.root, best = 0;
  while (t != 0) {
    if (SizeOf(SizeWord(t)) >= m) {
      best = t;
      t = Ld(t);
    } else {
      t = Ld(t + kWord);
    }
  }
  return best;
}

void File(uptr d, uptr s) {
  if (s <= kListMax)
    ListPush(d, s);
  else
    TreeInsert(d);
}

void Unfile(uptr d) {
  if (SizeOf(SizeWord(d)) <= kListMax)
    ListUnlink(d);
  else
    TreeRemove(d);
}

// ---- chunks

uptr ChunkSizeOf(uptr c) {
  uptr s = SizeOf(Ld(c + kWord));
  return s > kDefaultBlock ? s + kChunkOverhead : kDefaultChunk;
}

// A new chunk for a block of m bytes; returns its one free block (not filed).
uptr NewChunk(uptr m) {
  uptr bytes = m + kChunkOverhead <= kDefaultChunk
                   ? kDefaultChunk
                   : (m + kChunkOverhead + kPage - 1) & ~(kPage - 1);
  void* p = OSL_RawPageAlloc(bytes);
  if (p == nullptr) return 0;
  uptr c = reinterpret_cast<uptr>(p);
  g.stats.fillRatio = Ratio(g.stats.bytesInUse + kWord * g.stats.blocksInUse, g.stats.chunkBytes);
  g.stats.chunkBytes += bytes;
  g.stats.chunkCount += 1;
  St(c, g.chunks);
  g.chunks = c;
  uptr d = c + kFirstData, s = bytes - kChunkOverhead;
  SetSizeWord(d, s | kFreeBit);
  SetFooter(d, s);
  St(c + bytes - kWord, (0 - bytes) | kPrevFreeBit);
  return d;
}

void ReleaseChunk(uptr c, uptr bytes) {
  uptr cell = reinterpret_cast<uptr>(&g.chunks);
  while (Ld(cell) != c) cell = Ld(cell);  // a chunk's word 0 is its link
  St(cell, Ld(c));
  g.stats.chunkBytes -= bytes;
  g.stats.chunkCount -= 1;
  OSL_RawPageFree(reinterpret_cast<void*>(c), bytes);
}

// Hands out the free, unfiled block d for a request of m bytes, splitting off
// the rest when it is worth a block.
void Take(uptr d, uptr m) {
  uptr w = SizeWord(d), s = SizeOf(w), r = s - m;
  assert((w & kFreeBit) && s >= m && "a block handed out is free and large enough");
  if (r <= kNoSplitRest || m >= kDefaultBlock) {
    SetSizeWord(d, w & ~kFreeBit);
    uptr nx = NextBlock(d, s);
    St(nx - kWord, Ld(nx - kWord) & ~kPrevFreeBit);
  } else {
    SetSizeWord(d, m | (w & kPrevFreeBit));
    uptr rest = NextBlock(d, m), rs = r - kWord;
    SetSizeWord(rest, rs | kFreeBit);  // the block after it keeps its previous-free bit
    SetFooter(rest, rs);
    File(rest, rs);
    s = m;
  }
  g.stats.bytesInUse += s;
  g.stats.blocksInUse += 1;
}

// ---- checker

std::string Hex(uptr v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%#lx", static_cast<unsigned long>(v));
  return buf;
}

bool Fault(std::string* fault, const std::string& what) {
  if (fault != nullptr) *fault = what;
  return false;
}

bool CheckStats(std::string* fault, u64 chunkBytes, u64 chunkCount, u64 bytes, u64 blocks) {
  const HeapStats& s = g.stats;
  if (s.chunkBytes != chunkBytes || s.chunkCount != chunkCount)
    return Fault(fault, "statistics: " + std::to_string(s.chunkCount) + " chunks of " +
                            std::to_string(s.chunkBytes) + " bytes, found " +
                            std::to_string(chunkCount) + " of " + std::to_string(chunkBytes));
  if (s.bytesInUse != bytes || s.blocksInUse != blocks)
    return Fault(fault, "statistics: " + std::to_string(s.blocksInUse) + " blocks of " +
                            std::to_string(s.bytesInUse) + " bytes in use, found " +
                            std::to_string(blocks) + " of " + std::to_string(bytes));
  return true;
}

bool CheckChunks(std::string* fault) {
  std::unordered_map<uptr, uptr> freeBlocks;  // data address -> size
  std::unordered_set<uptr> chunkSeen;
  u64 bytes = 0, blocks = 0, chunkBytes = 0, chunkCount = 0;

  for (uptr c = g.chunks; c != 0; c = Ld(c)) {
    if (c % kPage != 0) return Fault(fault, "chunk " + Hex(c) + " is not page-aligned");
    if (!chunkSeen.insert(c).second) return Fault(fault, "chunk list has a cycle at " + Hex(c));
    if (IsEndMark(Ld(c + kWord)))
      return Fault(fault, "chunk " + Hex(c) + " starts with an end mark");
    uptr size = ChunkSizeOf(c), end = c + size - kWord;  // end: address of the end mark
    chunkBytes += size;
    chunkCount += 1;
    bool prevFree = false;
    for (uptr d = c + kFirstData;;) {
      uptr w = Ld(d - kWord);
      if (d - kWord == end) {
        uptr want = (0 - size) | (prevFree ? kPrevFreeBit : 0);
        if (w != want)
          return Fault(fault, "chunk " + Hex(c) + ": end mark " + Hex(w) + ", want " + Hex(want));
        break;
      }
      std::string at = "block " + Hex(d) + " (chunk " + Hex(c) + ")";
      if (IsEndMark(w)) return Fault(fault, at + ": end mark inside the chunk");
      uptr s = SizeOf(w);
      if (s < kMinBlock || s % 16 != 8) return Fault(fault, at + ": bad size word " + Hex(w));
      if (s > end - d)
        return Fault(fault, at + ": size " + std::to_string(s) + " runs past the chunk");
      if (((w & kPrevFreeBit) != 0) != prevFree)
        return Fault(fault, at + ": previous-free bit does not match the previous block");
      bool isFree = (w & kFreeBit) != 0;
      if (isFree) {
        if (prevFree) return Fault(fault, at + ": free neighbours not merged");
        if (Ld(d + s - kWord) != s)
          return Fault(
              fault, at + ": footer " + Hex(Ld(d + s - kWord)) + " for size " + std::to_string(s));
        if (size > kDefaultChunk) return Fault(fault, at + ": free large chunk not returned");
        freeBlocks[d] = s;
      } else {
        bytes += s;
        blocks += 1;
      }
      prevFree = isFree;
      d = NextBlock(d, s);
    }
  }
  if (!CheckStats(fault, chunkBytes, chunkCount, bytes, blocks)) return false;

  std::unordered_set<uptr> filed;
  if (g.lists[0] != 0) return Fault(fault, "list 0 is not empty");
  for (uptr i = 1; i < kLists; ++i) {
    uptr back = reinterpret_cast<uptr>(&g.lists[i]);
    for (uptr b = g.lists[i]; b != 0; back = b, b = Ld(b)) {
      std::string at = "list " + std::to_string(i) + ", block " + Hex(b);
      auto it = freeBlocks.find(b);
      if (it == freeBlocks.end()) return Fault(fault, at + ": not a free block");
      if (it->second != 16 * i + 8)
        return Fault(fault, at + ": size " + std::to_string(it->second));
      if (!filed.insert(b).second) return Fault(fault, at + ": filed twice");
      if (Ld(b + kWord) != back) return Fault(fault, at + ": back-link wrong");
    }
  }

  // The index: every node a filed-once free block above kListMax, in
  // (size, address) order, no child with a higher priority than its parent.
  std::vector<uptr> stack;
  auto descend = [&](uptr t, uptr parent) {
    for (; t != 0; parent = t, t = Ld(t)) {
      std::string at = "index, block " + Hex(t);
      auto it = freeBlocks.find(t);
      if (it == freeBlocks.end()) return Fault(fault, at + ": not a free block");
      if (it->second <= kListMax) return Fault(fault, at + ": size " + std::to_string(it->second));
      if (!filed.insert(t).second) return Fault(fault, at + ": filed twice");
      if (parent != 0 && Prio(t) > Prio(parent))
        return Fault(fault, at + ": priority above its parent");
      stack.push_back(t);
    }
    return true;
  };
  if (!descend(g.root, 0)) return false;
  for (uptr prev = 0; !stack.empty();) {
    uptr t = stack.back();
    stack.pop_back();
    if (prev != 0 && !Less(prev, t)) return Fault(fault, "index out of order at block " + Hex(t));
    prev = t;
    if (!descend(Ld(t + kWord), t)) return false;
  }

  if (filed.size() != freeBlocks.size()) {
    for (const auto& [d, s] : freeBlocks)
      if (filed.count(d) == 0)
        return Fault(fault,
                     "free block " + Hex(d) + " of size " + std::to_string(s) + " is in no list");
  }
  return true;
}

}  // namespace

void* MEM_HeapAlloc(size_t size) {
  if (size > kMaxRequest) return nullptr;
  uptr m = RoundSize(size), d = 0;
  if (m <= kListMax) {
    for (uptr i = m >> 4; i < kLists; ++i) {
      if (g.lists[i] != 0) {
        d = g.lists[i];
        ListUnlink(d);
        break;
      }
    }
  }
  if (d == 0 && (d = TreeFindAtLeast(m)) != 0) TreeRemove(d);
  if (d == 0 && (d = NewChunk(m)) == 0) return nullptr;
  Take(d, m);
  return reinterpret_cast<void*>(d);
}

void MEM_HeapFree(void* p) {
  if (p == nullptr) return;
  uptr d = reinterpret_cast<uptr>(p), w = SizeWord(d), s = SizeOf(w);
  assert(!(w & kFreeBit) && s >= kMinBlock && s % 16 == 8 && "a block freed is in use");
  g.stats.bytesInUse -= s;
  g.stats.blocksInUse -= 1;

  uptr nx = NextBlock(d, s), nw = Ld(nx - kWord);
  if (!IsEndMark(nw) && (nw & kFreeBit) != 0) {
    Unfile(nx);  // the block after it already has its previous-free bit
    s += SizeOf(nw) + kWord;
  } else {
    St(nx - kWord, nw | kPrevFreeBit);
  }
  uptr prevBit = w & kPrevFreeBit;
  if (prevBit != 0) {
    uptr ps = Ld(d - 2 * kWord), pd = d - kWord - ps;  // the previous block's footer
    Unfile(pd);
    prevBit = SizeWord(pd) & kPrevFreeBit;
    assert(!prevBit && "no two free blocks are neighbours");
    s += ps + kWord;
    d = pd;
  }
  SetSizeWord(d, s | kFreeBit | prevBit);
  SetFooter(d, s);

  // A free block that covers a chunk made for a large request: give it back.
  uptr after = Ld(d + s);
  if (s > kDefaultBlock && IsEndMark(after) && s + kChunkOverhead == 0 - (after & ~kFlagMask)) {
    ReleaseChunk(d - kFirstData, s + kChunkOverhead);
    return;
  }
  File(d, s);
}

int MEM_HeapResize(void** pp, size_t size) {
  if (pp == nullptr) return 0;
  if (*pp == nullptr) {
    void* p = MEM_HeapAlloc(size);
    if (p == nullptr) return 0;
    *pp = p;
    return 1;
  }
  if (size > kMaxRequest) return 0;
  uptr s = SizeOf(SizeWord(reinterpret_cast<uptr>(*pp))), m = RoundSize(size);
  if (m == s || (m < s && s > kDefaultBlock)) return 1;
  void* nd = MEM_HeapAlloc(size);
  if (nd == nullptr) return 0;
  std::memcpy(nd, *pp, m < s ? m : s);
  MEM_HeapFree(*pp);
  *pp = nd;
  return 1;
}

void* MEM_HeapRealloc(void* p, size_t size) {
  if (p == nullptr) return MEM_HeapAlloc(size);
  if (size == 0) {
    MEM_HeapFree(p);
    return nullptr;
  }
  return MEM_HeapResize(&p, size) != 0 ? p : nullptr;
}

void MEM_HeapReleaseAll() {
  for (uptr c = g.chunks; c != 0;) {
    uptr next = Ld(c);
    OSL_RawPageFree(reinterpret_cast<void*>(c), ChunkSizeOf(c));
    c = next;
  }
  g = Heap{};
}

HeapStats MEM_HeapStatistics() { return g.stats; }

size_t MEM_HeapBlockSize(const void* p) {
  uptr d = reinterpret_cast<uptr>(p);
  return SizeOf(SizeWord(d));
}

bool MEM_HeapCheck(std::string* fault) { return CheckChunks(fault); }

}  // namespace rt
