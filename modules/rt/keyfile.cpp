// keyfile.cpp: the keyed file (see keyfile.h).
//
// Working state. Every operation loads the module-wide state from its handle
// (K, W): the path stack of the last search (page, entry index, dummy index per
// level), the rightmost flag (the search took the dummy at every level), the
// match flag, the caller's buffer and key length, and the catch list it took
// over. The path holds page numbers, never page addresses: a page is reached
// through the cache each time it is used.
//
// Pinning. A page address is valid while its slot is pinned; every routine
// pins a page for as long as it holds its address and unpins it before it
// returns, so no operation ever holds more than three pages at once (page,
// sibling and parent while rebalancing; page, new page and free-list page
// while splitting), and the smallest cache of three slots always suffices. Pins
// that a raised operation left behind are dropped at the next operation's
// entry. The clock sweep is bounded and raises KF_ERR_CACHEFULL when every
// slot stays pinned.
//
// Changes. A change marks the handle broken before it touches the tree and
// clears the mark when the tree is whole again; an error in between leaves the
// mark, which makes every later operation refuse and the close skip the write
// back, so a half-made split is never written out under a clean mark.
#include "rt/keyfile.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <vector>

#include "rt/byteorder.h"
#include "rt/exc.h"
#include "rt/mem.h"
#include "rt/rt_services.h"
#include "rt/varray.h"

namespace rt {

static_assert(std::endian::native == std::endian::little,
              "pages and the header are stored little-endian as they lie in memory");

namespace {

constexpr u32 kPageHead = 20;  // page header, dummy slot and sentinel
constexpr u32 kSlot = 8;

struct Level {
  u32 page;
  u32 index;
  u32 dummy;
};

struct Work {
  u8* key;  // the caller's buffer (the key, in key form while converted)
  u32 keyLength;
  void* userBuffer;  // what the error hook gets
  const char* relation;
  CatchList catches;
  bool consult;    // this operation returns the codes the list holds
  bool converted;  // the buffer is in key form now
  bool rightmost;
  bool found;
  Level path[KF_MAX_LEVELS];
};

KeyFile* K = nullptr;
Work W;
CatchList g_catch = {0, {}};

// ---- page layout ------------------------------------------------------------------

inline VArray* VA(u8* page) { return reinterpret_cast<VArray*>(page); }
inline u32 Count(const u8* pg) { return RT_LoadLE32(pg + 4); }
inline u32 DummyOf(const u8* pg) { return Count(pg) - 1; }
inline const u8* SlotAt(const u8* pg, u32 j) { return pg + 8 + kSlot * j; }
inline const u8* EntryData(const u8* pg, u32 j) {
  const u8* s = SlotAt(pg, j);
  return s + (RT_LoadLE32(s) & ~VA_PAD_MASK);
}
inline u32 EntryLen(const u8* pg, u32 j) {
  const u8* s = SlotAt(pg, j);
  const u8* n = s + kSlot;
  u32 w = RT_LoadLE32(s);
  return static_cast<u32>((n + (RT_LoadLE32(n) & ~VA_PAD_MASK)) - (s + (w & ~VA_PAD_MASK))) -
         (w & VA_PAD_MASK);
}
inline u32 EntryChild(const u8* pg, u32 j) { return RT_LoadLE32(SlotAt(pg, j) + 4); }
inline void SetChild(u8* pg, u32 j, u32 c) { RT_StoreLE32(const_cast<u8*>(SlotAt(pg, j)) + 4, c); }
inline u32 Stored(u32 len) { return RT_Round4(len) + kSlot; }
inline u32 Used(u8* pg, u32 P) { return P - kPageHead - static_cast<u32>(VA_FreeSpace(VA(pg))); }

enum Cmp { BELOW, MATCH, EXACT, ABOVE };

// The entry against the key: below, a match (the entry is longer), an exact
// match (same length), or above.
inline Cmp Classify(const u8* e, u32 len, const u8* key, u32 k) {
  u32 m = len < k ? len : k;
  int c = m ? std::memcmp(e, key, m) : 0;
  if (c < 0) return BELOW;
  if (c > 0) return ABOVE;
  if (len < k) return BELOW;
  return len == k ? EXACT : MATCH;
}

// A slot image {offset word (ignored), child}.
struct SlotImage {
  u32 offset;
  u32 child;
};

// ---- raising ----------------------------------------------------------------------

void ToKeyForm(void* buffer) {
  if (K->fieldCount && buffer) {
    RT_Services().keyTransform(buffer, K->fields, K->fieldCount, 1, K->fieldStride);
    W.converted = true;
  }
}
void FromKeyForm() {
  if (W.converted) {
    RT_Services().keyTransform(W.key, K->fields, K->fieldCount, 0, K->fieldStride);
    W.converted = false;
  }
}

const char* FileName(const KeyFile* kf) {
  if (kf->stream) return FS_Name(kf->stream);
  return kf->tempBase;
}

// The key of the last error raised and the handle it was raised for.
KfErrorKey g_errorKey{};
const KeyFile* g_errorKeyOwner = nullptr;

// Copies the key of the operation under way for the messages of its error. A
// key longer than the file allows may be longer than the caller's buffer as
// well, so only its length is kept then.
void KeepErrorKey(const KeyFile* kf) {
  g_errorKeyOwner = kf;
  g_errorKey.keyLength = static_cast<i32>(W.keyLength);
  g_errorKey.hasText = W.key && W.keyLength <= kf->hdr.maxRecord;
  const u32 n = g_errorKey.hasText ? std::min(W.keyLength, KF_ERROR_KEY_MAX) : 0;
  if (n) std::memcpy(g_errorKey.text, W.key, n);
  g_errorKey.text[n] = 0;
}

[[noreturn]] void RaiseFor(KeyFile* kf, ErrorCode code, const char* relation) {
  KeepErrorKey(kf);
  ErrArg args[3];
  int n = 0;
  // The handle itself is the value, held in the argument.
  args[n++] = ErrArg{10, TYP_KEYFILE, static_cast<i64>(reinterpret_cast<uptr>(kf)), nullptr, {}};
  if (relation) args[n++] = ArgText(5, relation);
  if (code == KF_ERR_BADFILE) args[n++] = ArgText(2, FileName(kf));
  ERR_RaiseCore(code, ErrArgs(args, n));
}

// The error path of every operation: the buffer back in memory form, the hook,
// then the code returned (when the operation consults the list and holds it)
// or raised.
ErrorCode Fail(ErrorCode code) {
  FromKeyForm();
  if (K->hook) K->hook(code, W.userBuffer, K->hookArg);
  if (W.consult && ERR_IsCaught(&W.catches, code)) return code;
  RaiseFor(K, code, W.relation);
}
[[noreturn]] void Raise(ErrorCode code) {
  Fail(code);
  // A caught code that may not end the operation here: raise it anyway.
  RaiseFor(K, code, W.relation);
}

// ---- cache ------------------------------------------------------------------------

inline u8* Buf(u32 s) { return K->pages + static_cast<size_t>(s) * K->pageSize; }

// Pins and unpins keep the rule of the file's head comment: an operation
// holds at most KF_MIN_SLOTS pages (the pins a raised operation left are
// dropped before the next one pins), and it unpins only what it pinned.
void Pin(u32 s) {
  K->slots[s].pins++;
  K->slots[s].state |= KF_STATE_PINNED;
  K->pinTotal++;
  assert(K->pinTotal <= KF_MIN_SLOTS && "an operation holds at most three pages");
}
void Unpin(u32 s) {
  KfSlot& sl = K->slots[s];
  assert(sl.pins && "a page is unpinned only while it is pinned");
  if (!sl.pins) return;
  if (--sl.pins == 0) sl.state &= ~KF_STATE_PINNED;
  K->pinTotal--;
}
void Dirty(u32 s) { K->slots[s].state |= KF_STATE_DIRTY; }

// Drops pins left behind by an operation that raised.
void ReleasePins(KeyFile* kf) {
  if (!kf->pinTotal) return;
  for (u32 i = 0; i < kf->slotCount; i++) {
    kf->slots[i].pins = 0;
    kf->slots[i].state &= ~KF_STATE_PINNED;
  }
  kf->pinTotal = 0;
}

i64 Lookup(u32 page) {
  for (u32 s = K->slots[page % K->slotCount].bucket; s; s = K->slots[s - 1].next) {
    if (K->slots[s - 1].page == page) return s - 1;
  }
  return -1;
}
void Chain(u32 s) {
  u32 b = K->slots[s].page % K->slotCount;
  K->slots[s].next = K->slots[b].bucket;
  K->slots[b].bucket = s + 1;
}
void Unchain(u32 s) {
  u32 page = K->slots[s].page;
  if (!page) return;
  u32* link = &K->slots[page % K->slotCount].bucket;
  while (*link && *link != s + 1) link = &K->slots[*link - 1].next;
  if (*link) *link = K->slots[s].next;
  K->slots[s].next = 0;
  K->slots[s].page = 0;
}
void EmptySlot(u32 s) {
  Unchain(s);
  K->slots[s].state &= KF_STATE_HELD;
  if (K->slots[s].pins) {
    K->pinTotal -= K->slots[s].pins;
    K->slots[s].pins = 0;
  }
}

void Seek(u64 offset) { FS_Seek(K->stream, {FS_SEEK_SET, static_cast<i64>(offset)}); }

void WriteHeader() {
  std::memcpy(K->headerPage, &K->hdr, KF_HEADER_SIZE);
  Seek(0);
  FS_Write(K->stream, K->headerPage, K->pageSize);
}

// Creates the spill file of a deferred store.
void EnsureFile() {
  if (K->stream) return;
  FileStream* s = nullptr;
  FS_Open(&s, K->tempBase, 0x12, {FS_OPT_UNIQUE, FS_OPT_TEMPORARY});
  MEM_SetOwner(s, K);
  K->stream = s;
}

void WritePage(u32 page, const u8* buf) {
  EnsureFile();
  if (K->hdr.clean == 1) {
    K->hdr.clean = 0;
    WriteHeader();
  }
  Seek(static_cast<u64>(page) << K->pageShift);
  FS_Write(K->stream, buf, K->pageSize);
}

void WriteSlot(u32 s) {
  WritePage(K->slots[s].page, Buf(s));
  K->slots[s].state &= ~KF_STATE_DIRTY;
}

// The clock: moving down from the hand, a used slot loses one use and is
// passed, a pinned slot is passed, the first unused unpinned slot is taken.
// After 17 rounds every unpinned slot has reached 0, so nothing more can come.
u32 Victim() {
  const u32 n = K->slotCount;
  for (u64 steps = 0; steps < 17ull * n + 1; steps++) {
    u32 h = K->hand;
    K->hand = h ? h - 1 : n - 1;
    KfSlot& sl = K->slots[h];
    if (sl.state & KF_STATE_USE) {
      sl.state--;
      continue;
    }
    if (sl.pins || (sl.state & KF_STATE_HELD)) continue;
    return h;
  }
  Raise(KF_ERR_CACHEFULL);
}

// A slot for the page, taken by eviction (a dirty victim is written first).
u32 TakeSlot(u32 page) {
  u32 s = Victim();
  if (K->slots[s].state & KF_STATE_DIRTY) WriteSlot(s);
  Unchain(s);
  K->slots[s].page = page;
  Chain(s);
  return s;
}

[[noreturn]] void Damaged(u32 s) {
  EmptySlot(s);
  Raise(KF_ERR_BADFILE);
}

bool TreePageSound(u8* pg) {
  const u32 P = K->pageSize;
  if (VA_Check(VA(pg), P) != 0) return false;
  if (VA_SlotSize(VA(pg)) != kSlot || Count(pg) < 1) return false;
  u32 d = DummyOf(pg);
  if (EntryLen(pg, d) != 0) return false;
  for (u32 j = 0; j < d; j++) {
    if (EntryLen(pg, j) > K->hdr.maxRecord) return false;
  }
  return true;
}

// The page pinned in the cache; `tree` checks a page read from the file as a
// tree page.
u32 GetPage(u32 page, bool tree) {
  if (page == 0 || page >= K->hdr.pageCount) Raise(KF_ERR_BADFILE);
  i64 found = Lookup(page);
  if (found >= 0) {
    u32 s = static_cast<u32>(found);
    KfSlot& sl = K->slots[s];
    if ((sl.state & KF_STATE_USE) < KF_MAXUSE) sl.state++;
    Pin(s);
    return s;
  }
  u32 s = TakeSlot(page);
  K->slots[s].state = (K->slots[s].state & KF_STATE_HELD) | 2;
  Pin(s);
  if (!K->stream) Damaged(s);  // a scratch page that was never written
  u32 count = 0;
  Seek(static_cast<u64>(page) << K->pageShift);
  FS_Read(K->stream, Buf(s), K->pageSize, &count);
  if (count != K->pageSize) Damaged(s);
  if (tree && !TreePageSound(Buf(s))) Damaged(s);
  return s;
}
inline u32 GetTree(u32 page) { return GetPage(page, true); }

// A new page in a slot without reading: usage 1, dirty, pinned.
u32 NewSlot(u32 page) {
  i64 found = Lookup(page);
  u32 s = found >= 0 ? static_cast<u32>(found) : TakeSlot(page);
  K->slots[s].state = (K->slots[s].state & KF_STATE_HELD) | KF_STATE_DIRTY | 1;
  Pin(s);
  return s;
}

void InitTreePage(u32 s, u32 dummyChild) {
  u8* pg = Buf(s);
  std::memset(pg, 0, K->pageSize);  // no stale bytes of an earlier page go to the file
  VA_Init(VA(pg), static_cast<i32>(K->pageSize), kSlot);
  SlotImage img{0, dummyChild};
  VA_Insert(VA(pg), 0, &img, nullptr, 0);
}

// ---- page allocation and freeing --------------------------------------------------

u32 FreeListCapacity() { return K->pageSize / 4 - 1; }

// Returns the slot of a new page (pinned, dirty) and its number.
u32 AllocPage(u32* pageOut) {
  KfHeader& h = K->hdr;
  if (h.freeList) {
    u32 fl = h.freeList;
    u32 f = GetPage(fl, false);
    u8* words = Buf(f);
    if (h.freeCount > 0) {
      u32 n = RT_LoadLE32(words + 4 * h.freeCount);
      if (n == 0 || n >= h.pageCount || n == fl) {
        Unpin(f);
        Raise(KF_ERR_BADFILE);
      }
      h.freeCount--;
      Dirty(f);
      Unpin(f);
      *pageOut = n;
      return NewSlot(n);
    }
    u32 next = RT_LoadLE32(words);
    if (next >= h.pageCount || next == fl) {
      Unpin(f);
      Raise(KF_ERR_BADFILE);
    }
    h.freeList = next;
    h.freeCount = next ? FreeListCapacity() : 0;
    K->slots[f].state =
        (K->slots[f].state & (KF_STATE_HELD | KF_STATE_PINNED)) | KF_STATE_DIRTY | 1;
    *pageOut = fl;
    return f;
  }
  if (h.pageCount == 0xFFFFFFFFu) Raise(KF_ERR_DEPTH);
  u32 n = h.pageCount++;
  *pageOut = n;
  return NewSlot(n);
}

void FreePage(u32 page) {
  KfHeader& h = K->hdr;
  if (h.freeList && h.freeCount < FreeListCapacity()) {
    i64 s = Lookup(page);
    if (s >= 0) EmptySlot(static_cast<u32>(s));
    u32 f = GetPage(h.freeList, false);
    RT_StoreLE32(Buf(f) + 4 * (h.freeCount + 1), page);
    h.freeCount++;
    Dirty(f);
    Unpin(f);
    return;
  }
  u32 s = NewSlot(page);
  std::memset(Buf(s), 0, K->pageSize);
  RT_StoreLE32(Buf(s), h.freeList);
  h.freeList = page;
  h.freeCount = 0;
  Unpin(s);
}

// ---- search and steps ---------------------------------------------------------------

u32 Leaf() { return K->hdr.levels - 1; }

u32 ChildOf(const u8* pg, u32 j) {
  u32 c = EntryChild(pg, j);
  if (c == 0 || c >= K->hdr.pageCount) Raise(KF_ERR_BADFILE);
  return c;
}

// Descends from the root to the leaf for key[0, k): at each level the first
// entry that is not below the key (with `pastMatches`, matches count as below).
void Search(const u8* key, u32 k, bool pastMatches) {
  W.rightmost = true;
  W.found = false;
  u32 page = K->hdr.root;
  const u32 levels = K->hdr.levels;
  for (u32 l = 0; l < levels; l++) {
    u32 s = GetTree(page);
    const u8* pg = Buf(s);
    u32 d = DummyOf(pg);
    i64 lo = -1, hi = d;
    bool exact = false, found = false;
    while (hi - lo > 1) {
      i64 mid = (lo + hi) / 2;
      Cmp c = Classify(EntryData(pg, mid), EntryLen(pg, mid), key, k);
      if (pastMatches && (c == MATCH || c == EXACT)) c = BELOW;
      if (c == BELOW) {
        lo = mid;
      } else if (c == ABOVE) {
        hi = mid;
      } else {
        hi = mid;
        found = true;
        if (c == EXACT) {
          exact = true;
          break;
        }
      }
    }
    u32 idx = static_cast<u32>(hi);
    bool leaf = l + 1 == levels;
    u32 child = 0;
    if (!leaf) {
      if (exact) idx++;  // a key equal to a separator belongs to its right
      child = ChildOf(pg, idx);
    }
    W.path[l] = {page, idx, d};
    if (idx != d) W.rightmost = false;
    Unpin(s);
    if (leaf) W.found = found;
    page = child;
  }
}

// Loads the child of path level l's entry into level l + 1, positioned at its
// first (first) or its last entry.
void DescendInto(u32 l, bool first) {
  u32 s = GetTree(W.path[l].page);
  u32 child = ChildOf(Buf(s), W.path[l].index);
  Unpin(s);
  u32 c = GetTree(child);
  u32 d = DummyOf(Buf(c));
  Unpin(c);
  bool leaf = l + 1 == Leaf();
  u32 idx = first ? 0 : (leaf ? (d ? d - 1 : 0) : d);
  W.path[l + 1] = {child, idx, d};
}

// One record forward or back along the leaves. False at the end of the file;
// the position is then unchanged.
bool StepForward() {
  const u32 leaf = Leaf();
  Level& lf = W.path[leaf];
  if (lf.index + 1 < lf.dummy) {
    lf.index++;
    return true;
  }
  Level saved[KF_MAX_LEVELS];
  std::memcpy(saved, W.path, sizeof(Level) * (leaf + 1));
  for (;;) {
    i64 L = static_cast<i64>(leaf) - 1;
    while (L >= 0 && W.path[L].index >= W.path[L].dummy) L--;
    if (L < 0) {
      std::memcpy(W.path, saved, sizeof(Level) * (leaf + 1));
      return false;
    }
    W.path[L].index++;
    for (u32 l = static_cast<u32>(L); l < leaf; l++) DescendInto(l, true);
    if (lf.dummy > 0) return true;
    lf.index = lf.dummy;  // an empty leaf: go on past it
  }
}

bool StepBackward() {
  const u32 leaf = Leaf();
  Level& lf = W.path[leaf];
  if (lf.index > 0 && lf.dummy > 0) {
    lf.index = std::min(lf.index, lf.dummy) - 1;
    return true;
  }
  Level saved[KF_MAX_LEVELS];
  std::memcpy(saved, W.path, sizeof(Level) * (leaf + 1));
  for (;;) {
    i64 L = static_cast<i64>(leaf) - 1;
    while (L >= 0 && W.path[L].index == 0) L--;
    if (L < 0) {
      std::memcpy(W.path, saved, sizeof(Level) * (leaf + 1));
      return false;
    }
    W.path[L].index--;
    for (u32 l = static_cast<u32>(L); l < leaf; l++) DescendInto(l, false);
    if (lf.dummy > 0) return true;
    lf.index = 0;
  }
}

// The record at the position against key[0, k).
Cmp PositionCmp(const u8* key, u32 k) {
  const Level& lf = W.path[Leaf()];
  u32 s = GetTree(lf.page);
  Cmp c = Classify(EntryData(Buf(s), lf.index), EntryLen(Buf(s), lf.index), key, k);
  Unpin(s);
  return c;
}
bool PositionMatches(const u8* key, u32 k) {
  const Level& lf = W.path[Leaf()];
  if (lf.index >= lf.dummy) return false;
  Cmp c = PositionCmp(key, k);
  return c == MATCH || c == EXACT;
}

// A record reached by a step must lie on the side of the key it was asked
// for; in a damaged file it may not, and a caller walking record by record
// would then go round for ever. Such a file is refused.
void CheckSide(const u8* key, u32 k, bool above) {
  Cmp c = PositionCmp(key, k);
  if (above ? (c == BELOW || c == EXACT) : c != BELOW) Raise(KF_ERR_BADFILE);
}

// Moves a position on a leaf's dummy (while the path was not rightmost) to the
// next record, and tells whether it matches. False when there is no record at
// or after the position.
bool Resolve(const u8* key, u32 k) {
  const Level& lf = W.path[Leaf()];
  if (lf.index < lf.dummy) return true;
  if (W.rightmost || !StepForward()) return false;
  W.found = PositionMatches(key, k);
  return true;
}

// Copies the record at the position into the caller's buffer.
void CopyOut(u8* buffer, u32 size, u32* length) {
  const Level& lf = W.path[Leaf()];
  u32 s = GetTree(lf.page);
  u32 len = EntryLen(Buf(s), lf.index);
  if (len > size) {
    Unpin(s);
    Raise(KF_ERR_BUFFER);
  }
  std::memcpy(buffer, EntryData(Buf(s), lf.index), len);
  Unpin(s);
  if (length) *length = len;
}

// ---- operation frame ----------------------------------------------------------------

void Begin(KeyFile* kf, void* buffer, u32 keyLength, bool consult, const char* relation) {
  K = kf;
  W.catches = g_catch;
  g_catch = {0, {}};
  W.consult = consult;
  W.key = static_cast<u8*>(buffer);
  W.userBuffer = buffer;
  W.keyLength = keyLength;
  W.relation = relation;
  W.converted = false;
  ReleasePins(kf);
  if (kf->broken || kf->retired) Raise(KF_ERR_BROKEN);
}

void CheckKey(u32 k) {
  if (k > K->hdr.maxRecord) Raise(KF_ERR_KEYLONG);
  if (static_cast<i64>(k) < K->minKeyLength) Raise(KF_ERR_KEYSHORT);
}

u32 MinKey() { return K->minKeyLength > 0 ? static_cast<u32>(K->minKeyLength) : 0; }

// ---- split -------------------------------------------------------------------------

// Where a full page's entries and a pending entry go: the old page keeps its
// first `keep` entries, the new one takes the rest; the pending entry goes to
// the old page when `toOld`.
struct SplitPlan {
  u32 keep;
  bool toOld;
};

SplitPlan PlanSplit(const u8* pg, u32 pos, u32 esz, bool leaf) {
  const u32 m = DummyOf(pg);
  const i64 cap = K->pageSize - kPageHead;
  std::vector<u32> prefix(m + 1, 0);  // bytes of the old entries 0 .. t-1
  for (u32 j = 0; j < m; j++) prefix[j + 1] = prefix[j] + Stored(EntryLen(pg, j));
  const i64 total = static_cast<i64>(prefix[m]) + esz;
  auto left = [&](u32 t, bool toOld) { return static_cast<i64>(prefix[t]) + (toOld ? esz : 0); };
  auto fits = [&](u32 t, bool toOld) {
    i64 L = left(t, toOld), R = total - L;
    u32 nl = t + (toOld ? 1 : 0), nr = m - t + (toOld ? 0 : 1);
    if (L > cap || R > cap || nr == 0) return false;
    return !leaf || nl > 0;
  };
  // Move entries from the upper end while the old page is at least as full as
  // the new one and the new one does not overflow; the pending entry counts on
  // the old page's side until its position has been passed.
  u32 t = m;
  while (t > 0) {
    i64 L = left(t, pos <= t);
    if (L < total - L) break;
    u32 nt = t - 1;
    if (total - left(nt, pos <= nt) > cap) break;
    t = nt;
  }
  if (fits(t, pos <= t)) return {t, pos <= t};
  // Record lengths near the page fit can leave no room on either side at the
  // exact boundary; take the most even split that fits.
  SplitPlan best{0, false};
  i64 bestDiff = -1;
  for (u32 c = 0; c <= m; c++) {
    for (int side = 0; side < 2; side++) {
      bool toOld = side == 0;
      if (toOld ? pos > c : pos < c) continue;
      if (!fits(c, toOld)) continue;
      i64 L = left(c, toOld), diff = L > total - L ? 2 * L - total : total - 2 * L;
      if (bestDiff < 0 || diff < bestDiff) {
        bestDiff = diff;
        best = {c, toOld};
      }
    }
  }
  if (bestDiff < 0) Raise(VA_ERR_ROOM);
  return best;
}

// The separator between two leaves: the shortest prefix of the right page's
// first record that is above the left page's last record.
u32 LeafSeparator(const u8* leftPg, const u8* rightPg, u8* out) {
  u32 ld = DummyOf(leftPg);
  const u8* a = EntryData(leftPg, ld - 1);
  u32 al = EntryLen(leftPg, ld - 1);
  const u8* b = EntryData(rightPg, 0);
  u32 bl = EntryLen(rightPg, 0);
  u32 m = std::min(al, bl), p = 0;
  while (p < m && a[p] == b[p]) p++;
  u32 len = std::min(p + 1, bl);
  std::memcpy(out, b, len);
  return len;
}

// Pulls the first entry of an inner right page up as the separator: its child
// becomes the left page's dummy's child.
u32 PullUp(u8* leftPg, u8* rightPg, u8* out) {
  u32 len = EntryLen(rightPg, 0);
  std::memcpy(out, EntryData(rightPg, 0), len);
  SetChild(leftPg, DummyOf(leftPg), EntryChild(rightPg, 0));
  VA_Delete(VA(rightPg), 0);
  return len;
}

// Inserts an entry into level l at pos, splitting pages up the path as needed.
void InsertEntry(u32 l, u32 pos, const u8* data, u32 len, u32 child) {
  for (;;) {
    u32 xpage = W.path[l].page;
    u32 x = GetTree(xpage);
    SlotImage img{0, child};
    if (VA_FreeSpace(VA(Buf(x))) >= static_cast<i32>(Stored(len))) {
      VA_Insert(VA(Buf(x)), pos, &img, data, len);
      Dirty(x);
      Unpin(x);
      return;
    }
    const bool leaf = l == Leaf();
    u32 qpage;
    u32 q = AllocPage(&qpage);
    u8* X = Buf(x);
    u8* Q = Buf(q);
    InitTreePage(q, leaf ? 0 : EntryChild(X, DummyOf(X)));
    if (leaf && W.rightmost) {
      // Ascending insertion: the new record starts the new page, nothing moves.
      VA_Insert(VA(Q), 0, &img, data, len);
    } else {
      SplitPlan plan = PlanSplit(X, pos, Stored(len), leaf);
      u32 m = DummyOf(X);
      if (plan.keep < m) VA_MoveItems(VA(Q), 0, VA(X), plan.keep, m - plan.keep);
      if (plan.toOld) {
        VA_Insert(VA(X), pos, &img, data, len);
      } else {
        VA_Insert(VA(Q), pos - plan.keep, &img, data, len);
      }
    }
    u8* sep = K->sepBuffer;
    u32 sepLen = leaf ? LeafSeparator(X, Q, sep) : PullUp(X, Q, sep);
    Dirty(x);
    Dirty(q);
    Unpin(x);
    Unpin(q);
    if (l == 0) {
      // A split root: a new root over the two.
      if (K->hdr.levels >= KF_MAX_LEVELS) Raise(KF_ERR_DEPTH);
      u32 rpage;
      u32 r = AllocPage(&rpage);
      InitTreePage(r, qpage);
      SlotImage left{0, xpage};
      VA_Insert(VA(Buf(r)), 0, &left, sep, sepLen);
      Unpin(r);
      K->hdr.root = rpage;
      K->hdr.levels++;
      return;
    }
    // The parent's entry that pointed to the old page now points to the new
    // one, and the separator goes in before it, pointing to the old page.
    l--;
    pos = W.path[l].index;
    u32 p = GetTree(W.path[l].page);
    SetChild(Buf(p), pos, qpage);
    Dirty(p);
    Unpin(p);
    data = sep;
    len = sepLen;
    child = xpage;
  }
}

// ---- delete ------------------------------------------------------------------------

// Moves entries from the fuller of two neighbours into the other while the
// source is at least as full and the target does not overflow.
void Redistribute(u8* L, u8* R) {
  bool fromLeft = VA_FreeSpace(VA(L)) < VA_FreeSpace(VA(R));
  for (;;) {
    u8* src = fromLeft ? L : R;
    u8* dst = fromLeft ? R : L;
    if (DummyOf(src) == 0) break;
    if (VA_FreeSpace(VA(src)) > VA_FreeSpace(VA(dst))) break;
    u32 j = fromLeft ? DummyOf(src) - 1 : 0;
    if (static_cast<i32>(Stored(EntryLen(src, j))) > VA_FreeSpace(VA(dst))) break;
    if (fromLeft) {
      VA_MoveItems(VA(R), 0, VA(L), j, 1);
    } else {
      VA_MoveItems(VA(L), DummyOf(L), VA(R), 0, 1);
    }
  }
}

void CheckRoot() {
  for (;;) {
    u32 page = K->hdr.root;
    u32 s = GetTree(page);
    if (Count(Buf(s)) != 1) {
      Unpin(s);
      return;
    }
    if (K->hdr.levels == 1) {
      Unpin(s);
      K->hdr.root = 0;
      K->hdr.levels = 0;
      FreePage(page);
      return;
    }
    u32 child = ChildOf(Buf(s), 0);
    Unpin(s);
    K->hdr.root = child;
    K->hdr.levels--;
    FreePage(page);
  }
}

// Restores the fill of the pages on the path after a removal at level l.
void Rebalance(u32 l) {
  const u32 P = K->pageSize;
  for (;;) {
    if (l == 0) {
      CheckRoot();
      return;
    }
    u32 page = W.path[l].page;
    u32 s = GetTree(page);
    if (static_cast<u32>(VA_FreeSpace(VA(Buf(s)))) < K->underfull) {
      Unpin(s);
      return;
    }
    const u32 pl = l - 1;
    u32 ps = GetTree(W.path[pl].page);
    u8* par = Buf(ps);
    u32 pi = W.path[pl].index;
    if (DummyOf(par) == 0) {
      // The only child of its parent: the parent (holding only its dummy) is
      // underfull itself, so the work goes on one level up.
      Unpin(ps);
      Unpin(s);
      l = pl;
      continue;
    }
    const bool leftSib = pi > 0;
    const u32 si = leftSib ? pi - 1 : pi;  // the separator between the pair
    u32 sibPage = ChildOf(par, leftSib ? pi - 1 : pi + 1);
    u32 sb = GetTree(sibPage);
    u32 ls = leftSib ? sb : s, rs = leftSib ? s : sb;
    u32 leftPage = leftSib ? sibPage : page;
    u8* L = Buf(ls);
    u8* R = Buf(rs);
    u8* sep = K->sepBuffer;
    u32 sepLen = EntryLen(par, si);
    std::memcpy(sep, EntryData(par, si), sepLen);
    VA_Delete(VA(par), si);
    Dirty(ps);
    const bool leaf = l == Leaf();
    if (!leaf) {
      // Pull the separator down, with the left page's dummy child.
      SlotImage img{0, EntryChild(L, DummyOf(L))};
      if (leftSib) {
        VA_Insert(VA(R), 0, &img, sep, sepLen);
      } else {
        VA_Insert(VA(L), DummyOf(L), &img, sep, sepLen);
      }
    }
    Dirty(ls);
    Dirty(rs);
    u8* pg = Buf(s);
    u8* sibPg = Buf(sb);
    if (VA_FreeSpace(VA(pg)) < static_cast<i32>(Used(sibPg, P))) {
      Redistribute(L, R);
      sepLen = leaf ? LeafSeparator(L, R, sep) : PullUp(L, R, sep);
      Unpin(ls);
      Unpin(rs);
      Unpin(ps);
      InsertEntry(pl, si, sep, sepLen, leftPage);
      return;
    }
    // Merge: the left page's entries go to the front of the right page.
    u32 n = DummyOf(L);
    if (n) VA_MoveItems(VA(R), 0, VA(L), 0, n);
    Unpin(ls);
    Unpin(rs);
    Unpin(ps);
    FreePage(leftPage);
    W.path[pl].index = si;
    l = pl;
  }
}

void DeleteAtPosition() {
  const Level& lf = W.path[Leaf()];
  u32 s = GetTree(lf.page);
  u32 len = EntryLen(Buf(s), lf.index);
  VA_Delete(VA(Buf(s)), lf.index);
  Dirty(s);
  Unpin(s);
  K->hdr.recordCount--;
  K->hdr.totalLength -= len;
  Rebalance(Leaf());
}

// ---- handle -------------------------------------------------------------------------

uptr KfHandler(void* block, u32 msg, u32 flags, uptr arg);

void WriteBack() {
  std::vector<u32> dirty;
  for (u32 i = 0; i < K->slotCount; i++) {
    if ((K->slots[i].state & KF_STATE_DIRTY) && K->slots[i].page) dirty.push_back(i);
  }
  std::sort(dirty.begin(), dirty.end(),
            [](u32 a, u32 b) { return K->slots[a].page < K->slots[b].page; });
  for (u32 i : dirty) WriteSlot(i);
  if (K->hdr.clean == 0) {
    K->hdr.clean = 1;
    WriteHeader();
    FS_Flush(K->stream);
  }
}

uptr KfHandler(void* block, u32 msg, u32 flags, uptr arg) {
  if (msg == MEM_MSG_DESTROY && (flags & MEM_SEND_SELF)) {
    auto* kf = static_cast<KeyFile*>(block);
    if (g_errorKeyOwner == kf) g_errorKeyOwner = nullptr;
    bool writeBack =
        kf->ready && !kf->broken && !kf->retired && kf->fileFlag && kf->stream && !EXC_UnwindDepth;
    kf->ready = 0;
    KeyFile* saved = K == kf ? nullptr : K;
    if (writeBack) {
      K = kf;
      WriteBack();
    }
    K = saved;
  }
  return MEM_DefaultHandler(block, msg, flags, arg);
}

u32 PageIndexFor(u32 maxRecord) {
  u32 i = 0;
  while (i < 6 && maxRecord > KF_PAGE_FIT[i]) i++;
  return i;
}

// A handle with its cache for page-size index i.
KeyFile* NewHandle(u32 cacheBudget, u32 i, u32 maxRecord) {
  auto* kf = static_cast<KeyFile*>(MEM_AllocZero(sizeof(KeyFile)));
  MEM_SetHandler(kf, KfHandler);
  kf->pageShift = 8 + i;
  kf->pageSize = 256u << i;
  kf->underfull = (kf->pageSize - kPageHead) / 2;
  u64 n = cacheBudget >> kf->pageShift;
  if (n < KF_MIN_SLOTS) n = KF_MIN_SLOTS;
  const u64 sepBytes = RT_Round4(KF_MAX_RECORD) + 16;
  const u64 limit = 0x7FF00000ull - sepBytes - kf->pageSize;
  if (n * (kf->pageSize + sizeof(KfSlot)) > limit) n = limit / (kf->pageSize + sizeof(KfSlot));
  kf->slotCount = static_cast<u32>(n);
  u64 bytes = n * sizeof(KfSlot) + n * kf->pageSize + kf->pageSize + sepBytes;
  auto* cache = static_cast<u8*>(MEM_AllocZero(static_cast<u32>(bytes)));
  MEM_SetOwner(cache, kf);
  kf->slots = reinterpret_cast<KfSlot*>(cache);
  kf->pages = cache + n * sizeof(KfSlot);
  kf->headerPage = kf->pages + n * kf->pageSize;
  kf->sepBuffer = kf->headerPage + kf->pageSize;
  kf->hand = kf->slotCount - 1;
  kf->hdr.version = KF_VERSION;
  kf->hdr.pageCount = 1;
  kf->hdr.pageIndex = i;
  kf->hdr.maxRecord = maxRecord;
  return kf;
}

bool HeaderSound(const KfHeader& h) {
  if (h.version != KF_VERSION || h.clean != 1) return false;
  if (h.pageIndex > 6 || h.maxRecord > KF_PAGE_FIT[h.pageIndex]) return false;
  const u32 P = 256u << h.pageIndex;
  if (h.pageCount < 1) return false;
  if (h.root >= h.pageCount || (h.root == 0) != (h.levels == 0)) return false;
  if (h.levels > KF_MAX_LEVELS) return false;
  if (h.freeList >= h.pageCount || h.freeCount > P / 4 - 1) return false;
  if (h.freeList == 0 && h.freeCount != 0) return false;
  if (h.root != 0 && h.root == h.freeList) return false;
  return true;
}

}  // namespace

// ---- operations -----------------------------------------------------------------------

void KF_Catch(std::initializer_list<ErrorCode> codes) {
  CatchList fresh{0, {}};
  for (ErrorCode code : codes) {
    if (code == 0) break;
    ERR_CatchAdd(&fresh, code);
  }
  g_catch = fresh;
}

void KF_Create(KeyFile** out, const char* name, u32 cacheBudget, u32 maxRecord, u32 flags) {
  g_catch = {0, {}};
  *out = nullptr;
  if (maxRecord > KF_MAX_RECORD) ERR_RaiseArgs(KF_ERR_KEYLONG, {ArgInt(6, maxRecord)});
  KeyFile* kf = NewHandle(cacheBudget, PageIndexFor(maxRecord), maxRecord);
  if (flags & KF_FLAG_DEFERRED) {
    kf->deferred = 1;
    if (name) {
      if (std::strlen(name) >= OSL_NAME_MAX) ERR_RaiseArgs(FS_ERR_NAMELONG, {ArgText(1, name)});
      std::strcpy(kf->tempBase, name);
    }
  } else {
    FileStream* s = nullptr;
    FS_Open(&s, name, 0x12, {FS_OPT_CREATE, FS_OPT_TRUNCATE});
    MEM_SetOwner(s, kf);
    FS_DiscardOnAbort(s);
    kf->stream = s;
    kf->fileFlag = 1;
    KeyFile* saved = K;
    K = kf;
    WriteHeader();
    K = saved;
  }
  kf->ready = 1;
  *out = kf;
}

void KF_Open(KeyFile** out, const char* name, u32 cacheBudget, u32 mode) {
  g_catch = {0, {}};
  *out = nullptr;
  FileStream* s = nullptr;
  FS_Open(&s, name, mode);
  KfHeader h{};
  u32 count = 0;
  FS_Read(s, &h, KF_HEADER_SIZE, &count);
  if (count != KF_HEADER_SIZE || !HeaderSound(h)) {
    char shown[OSL_NAME_MAX];
    std::strcpy(shown, FS_Name(s));
    FS_Close(s);
    ERR_RaiseArgs(KF_ERR_BADFILE, {ArgText(2, shown)});
  }
  KeyFile* kf = NewHandle(cacheBudget, h.pageIndex, h.maxRecord);
  kf->hdr = h;
  MEM_SetOwner(s, kf);
  kf->stream = s;
  kf->fileFlag = 1;
  kf->ready = 1;
  *out = kf;
}

void KF_Close(KeyFile* kf) {
  if (kf) MEM_Free(kf);
}

void KF_SetErrorHook(KeyFile* kf, KfErrorHook hook, uptr arg) {
  kf->hook = hook;
  kf->hookArg = arg;
}

void KF_SetFieldTypes(KeyFile* kf, u32 count, const void* fields, u32 stride) {
  kf->fieldCount = fields ? count : 0;
  kf->fields = fields;
  kf->fieldStride = stride;
}

int KF_Find(KeyFile* kf, void* buffer, u32 size, u32* length, u32 keyLength, const char* relation) {
  Begin(kf, buffer, keyLength, true, relation);
  CheckKey(keyLength);
  ToKeyForm(buffer);
  u8* key = W.key;
  if (K->hdr.root == 0) {
    Fail(KF_ERR_NOTFOUND);
    return 0;
  }
  for (const char* r = relation; r && *r; r++) {
    const char c = *r;
    bool hit = false;
    switch (c) {
      case '=':
        Search(key, keyLength, false);
        hit = Resolve(key, keyLength) && W.found;
        break;
      case '<':
        Search(key, keyLength, false);
        hit = StepBackward();
        break;
      case '>':
        Search(key, keyLength, false);
        if (!W.rightmost && Resolve(key, keyLength)) hit = !W.found || StepForward();
        break;
      case '-': {
        u32 mk = MinKey();
        Search(key, mk, false);
        hit = Resolve(key, mk) && W.found;
        break;
      }
      case '+': {
        u32 mk = MinKey();
        Search(key, mk, true);
        hit = StepBackward() && (mk == 0 || PositionMatches(key, mk));
        break;
      }
      default:
        Raise(KF_ERR_RELATION);
    }
    if (hit) {
      if (c == '<') CheckSide(key, keyLength, false);
      if (c == '>') CheckSide(key, keyLength, true);
      CopyOut(W.key, size, length);
      FromKeyForm();
      return static_cast<unsigned char>(c);
    }
  }
  Fail(KF_ERR_NOTFOUND);
  return 0;
}

i32 KF_Next(KeyFile* kf, void* buffer, u32 size, u32* length, u32 keyLength, i32 n) {
  Begin(kf, buffer, keyLength, false, nullptr);
  CheckKey(keyLength);
  ToKeyForm(buffer);
  u8* key = W.key;
  if (K->hdr.root == 0 || n == 0) {
    FromKeyForm();
    return 0;
  }
  Search(key, keyLength, false);
  i64 moved = 0;
  if (n > 0) {
    bool positioned = Resolve(key, keyLength);
    i64 remaining = n;
    if (!W.found) {
      if (!positioned) {
        FromKeyForm();
        return 0;
      }
      moved = 1;  // the next larger record is the first step
      remaining--;
    }
    while (remaining > 0 && StepForward()) {
      moved++;
      remaining--;
    }
  } else {
    i64 remaining = -static_cast<i64>(n);
    while (remaining > 0 && StepBackward()) {
      moved--;
      remaining--;
    }
  }
  if (moved == 0) {
    FromKeyForm();
    return 0;
  }
  CheckSide(key, keyLength, moved > 0);
  CopyOut(W.key, size, length);
  FromKeyForm();
  return static_cast<i32>(moved);
}

namespace {

// The checks of an insert, all before anything changes.
void CheckRecord(u32 length, u32 keyLength) {
  CheckKey(keyLength);
  if (length > K->hdr.maxRecord || keyLength > length) Raise(KF_ERR_KEYLONG);
}

// Whether a record matching the key exists, after Search: at the position,
// or (position on a dummy) first in the next leaf.
bool MatchExists(const u8* key, u32 k) {
  const Level& lf = W.path[Leaf()];
  if (lf.index < lf.dummy) return W.found;
  if (W.rightmost) return false;
  Level saved[KF_MAX_LEVELS];
  std::memcpy(saved, W.path, sizeof(Level) * K->hdr.levels);
  bool m = StepForward() && PositionMatches(key, k);
  std::memcpy(W.path, saved, sizeof(Level) * K->hdr.levels);
  return m;
}

// Inserts a checked record in key form; KF_ERR_DUPLICATE when one matches.
ErrorCode InsertChecked(const u8* rec, u32 length, u32 keyLength) {
  if (K->hdr.root) {
    Search(rec, keyLength, false);
    if (MatchExists(rec, keyLength)) return Fail(KF_ERR_DUPLICATE);
  }
  K->broken = 1;
  if (K->hdr.root == 0) {
    u32 page;
    u32 s = AllocPage(&page);
    InitTreePage(s, 0);
    Unpin(s);
    K->hdr.root = page;
    K->hdr.levels = 1;
    W.path[0] = {page, 0, 0};
    W.rightmost = true;
  }
  InsertEntry(Leaf(), W.path[Leaf()].index, rec, length, 0);
  K->hdr.recordCount++;
  K->hdr.totalLength += length;
  K->broken = 0;
  return 0;
}

}  // namespace

ErrorCode KF_Insert(KeyFile* kf, void* record, u32 length, u32 keyLength) {
  Begin(kf, record, keyLength, true, nullptr);
  CheckRecord(length, keyLength);
  ToKeyForm(record);
  ErrorCode rc = InsertChecked(W.key, length, keyLength);
  if (rc) return rc;
  FromKeyForm();
  return 0;
}

ErrorCode KF_Delete(KeyFile* kf, void* key, u32 keyLength) {
  Begin(kf, key, keyLength, true, nullptr);
  CheckKey(keyLength);
  ToKeyForm(key);
  if (K->hdr.root == 0) return Fail(KF_ERR_NOTFOUND);
  Search(W.key, keyLength, false);
  if (!Resolve(W.key, keyLength) || !W.found) return Fail(KF_ERR_NOTFOUND);
  K->broken = 1;
  DeleteAtPosition();
  K->broken = 0;
  FromKeyForm();
  return 0;
}

void KF_Replace(KeyFile* kf, void* record, u32 length, u32 keyLength) {
  Begin(kf, record, keyLength, false, nullptr);
  CheckRecord(length, keyLength);
  ToKeyForm(record);
  if (K->hdr.root) {
    Search(W.key, keyLength, false);
    if (Resolve(W.key, keyLength) && W.found) {
      // With keys of mixed lengths a second record may match too; the insert
      // would then fail after the delete, so refuse before anything changes.
      Level saved[KF_MAX_LEVELS];
      std::memcpy(saved, W.path, sizeof(Level) * K->hdr.levels);
      bool second = StepForward() && PositionMatches(W.key, keyLength);
      std::memcpy(W.path, saved, sizeof(Level) * K->hdr.levels);
      if (second) Raise(KF_ERR_DUPLICATE);
      K->broken = 1;
      DeleteAtPosition();
      K->broken = 0;
    }
  }
  InsertChecked(W.key, length, keyLength);
  FromKeyForm();
}

void KF_Clear(KeyFile* kf, void* key, u32 keyLength) {
  Begin(kf, key, keyLength, false, nullptr);
  CheckKey(keyLength);
  ToKeyForm(key);
  const u32 mk = MinKey();
  while (K->hdr.root) {
    Search(W.key, mk, false);
    if (!Resolve(W.key, mk) || !W.found) break;
    K->broken = 1;
    DeleteAtPosition();
    K->broken = 0;
  }
  FromKeyForm();
}

void KF_SaveAs(KeyFile* kf, const char* name, u32 keyLength) {
  Begin(kf, nullptr, keyLength, false, nullptr);
  CheckKey(keyLength);
  const u32 maxRecord = kf->hdr.maxRecord;
  KeyFile* dst = nullptr;
  KF_Create(&dst, name, 32000, maxRecord, 0);
  KF_SetFieldTypes(dst, kf->fieldCount, kf->fields, kf->fieldStride);
  std::vector<u8> buf(maxRecord + 4);
  u32 len = 0;
  // The first record of the file, whatever the minimum key length.
  Begin(kf, buf.data(), keyLength, false, nullptr);
  bool any = false;
  if (K->hdr.root) {
    Search(buf.data(), 0, false);
    any = Resolve(buf.data(), 0);
    if (any) {
      CopyOut(buf.data(), maxRecord, &len);
      W.converted = kf->fieldCount != 0;  // the copy is in key form
      FromKeyForm();
    }
  }
  while (any) {
    if (len < keyLength) {
      K = kf;
      Raise(KF_ERR_KEYLONG);
    }
    KF_Insert(dst, buf.data(), len, keyLength);
    any = KF_Next(kf, buf.data(), maxRecord, &len, keyLength, 1) != 0;
  }
  KF_Close(dst);
  kf->fileFlag = 0;
  kf->retired = 1;
}

const KfErrorKey* KF_ErrorKey(const KeyFile* kf) {
  return kf && g_errorKeyOwner == kf ? &g_errorKey : nullptr;
}

const char* KF_FileName(const KeyFile* kf) {
  return kf && kf->stream ? FS_Name(kf->stream) : nullptr;
}

void KF_TestHoldCache(KeyFile* kf, bool hold) {
  for (u32 i = 0; i < kf->slotCount; i++) {
    if (hold) {
      kf->slots[i].state |= KF_STATE_HELD;
    } else {
      kf->slots[i].state &= ~KF_STATE_HELD;
    }
  }
}

}  // namespace rt
