// varray.cpp: packed arrays of variable-length items (see varray.h).
//
// Positions are byte offsets from the array's first byte, held as u32 (a
// total size stays below 2^31). Words are read and written little-endian at
// any address (rt/byteorder.h), so an array may lie at any address and its
// bytes are the same on every build.
#include "rt/varray.h"

#include <cstring>

#include "rt/byteorder.h"

namespace rt {

namespace {

// A view of one array: base address, slot size, count.
struct View {
  u8* b;
  u32 S;
  u32 N;
  explicit View(const VArray* va)
      : b(reinterpret_cast<u8*>(const_cast<VArray*>(va))),
        S(RT_LoadLE32(b)),
        N(RT_LoadLE32(b + 4)) {}
  u32 pos(u32 i) const { return VA_HEADER_SIZE + i * S; }  // slot i, N: the sentinel
  u32 word(u32 i) const { return RT_LoadLE32(b + pos(i)); }
  void setWord(u32 i, u32 w) { RT_StoreLE32(b + pos(i), w); }
  u32 start(u32 i) const { return pos(i) + (word(i) & ~VA_PAD_MASK); }  // A(i); A(N) = T
  u32 stored(u32 i) const { return start(i + 1) - start(i); }
  u32 len(u32 i) const { return stored(i) - (word(i) & VA_PAD_MASK); }
  u32 total() const { return start(N); }
  u32 dataStart() const { return start(0); }  // D (T when empty)
  i32 freeSpace() const {
    return static_cast<i32>(dataStart()) - static_cast<i32>(pos(N) + VA_SENTINEL_SIZE);
  }
  void setCount(u32 n) {
    N = n;
    RT_StoreLE32(b + 4, n);
  }
  // Adds `amount` to the offset words of slots first..last (inclusive).
  void addWords(u32 first, u32 last, i32 amount) {
    for (u32 j = first; j <= last && j <= N; j++) setWord(j, word(j) + static_cast<u32>(amount));
  }
};

void checkIndex(const View& v, u32 i) {
  if (i >= v.N) ERR_Raise(VA_ERR_INDEX);
}

// Moves the data bytes [D, end) by `amount` and corrects the offset words of
// slots 0..last.
void shiftRegion(View& v, u32 end, i32 last, i32 amount) {
  if (last < 0) return;
  u32 from = v.dataStart();
  std::memmove(v.b + from + amount, v.b + from, end - from);
  v.addWords(0, static_cast<u32>(last), amount);
}

// Writes n bytes of data (or zeros) into an item of stored length m at p,
// with zero pad bytes.
void fillItem(u8* p, const void* data, u32 n, u32 m) {
  if (m == 0) return;
  if (data) {
    RT_StoreLE32(p + m - 4, 0);
    std::memcpy(p, data, n);
  } else {
    std::memset(p, 0, m);
  }
}

// Reverses the order of the 4-byte words in [p, p + n) (n a multiple of 4).
void reverseWords(u8* p, u32 n) {
  if (n < 8) return;
  u8* lo = p;
  u8* hi = p + n - 4;
  while (lo < hi) {
    u8 t[4];
    std::memcpy(t, lo, 4);
    std::memcpy(lo, hi, 4);
    std::memcpy(hi, t, 4);
    lo += 4;
    hi -= 4;
  }
}

}  // namespace

void VA_Init(VArray* va, i32 totalSize, u32 slotSize) {
  if (totalSize < static_cast<i32>(VA_MIN_SIZE) || (totalSize & 3) || slotSize < 4 ||
      (slotSize & 3))
    ERR_Raise(VA_ERR_SIZE);
  u8* b = reinterpret_cast<u8*>(va);
  RT_StoreLE32(b, slotSize);
  RT_StoreLE32(b + 4, 0);
  RT_StoreLE32(b + 8, static_cast<u32>(totalSize) - VA_HEADER_SIZE);
}

void VA_Clear(VArray* va) {
  View v(va);
  u32 t = v.total();
  if (t < VA_MIN_SIZE || t > 0x7FFFFFFF) ERR_Raise(VA_ERR_SIZE);
  v.setCount(0);
  v.setWord(0, t - VA_HEADER_SIZE);
}

u32 VA_TotalSize(const VArray* va) { return View(va).total(); }

i32 VA_FreeSpace(const VArray* va) { return View(va).freeSpace(); }

u8* VA_Slot(VArray* va, u32 i) {
  View v(va);
  checkIndex(v, i);
  return v.b + v.pos(i);
}

u8* VA_Data(VArray* va, u32 i) {
  View v(va);
  checkIndex(v, i);
  return v.len(i) ? v.b + v.start(i) : nullptr;
}

u32 VA_DataLen(const VArray* va, u32 i) {
  View v(va);
  checkIndex(v, i);
  return v.len(i);
}

u32 VA_SlotIndex(const VArray* va, const void* slot) {
  View v(va);
  return static_cast<u32>((static_cast<const u8*>(slot) - v.b - VA_HEADER_SIZE) / v.S);
}

u32 VA_SlotDataLen(const VArray* va, const void* slot) {
  View v(va);
  const u8* s = static_cast<const u8*>(slot);
  u32 w = RT_LoadLE32(s);
  u32 here = w & ~VA_PAD_MASK;
  u32 next = v.S + (RT_LoadLE32(s + v.S) & ~VA_PAD_MASK);
  return next - here - (w & VA_PAD_MASK);
}

void VA_ShiftData(VArray* va, i32 last, i32 amount) {
  View v(va);
  if (last < 0) return;
  shiftRegion(v, v.start(static_cast<u32>(last) + 1), last, amount);
}

void VA_AdjustOffsets(VArray* va, i32 i, i32 amount) {
  View v(va);
  v.addWords(static_cast<u32>(i + 1), v.N, -amount);
}

u8* VA_Insert(VArray* va, u32 i, const void* slotImage, const void* data, u32 n) {
  View v(va);
  if (i > v.N) ERR_Raise(VA_ERR_INDEX);
  u64 m = RT_Round4<u64>(n);
  i32 room = v.freeSpace();
  if (room < 0 || static_cast<u64>(v.S) + m > static_cast<u64>(room)) ERR_Raise(VA_ERR_ROOM);
  u32 m32 = static_cast<u32>(m);

  // The data of the item now at i (or T) is where the new item's data ends.
  u32 at = v.start(i);
  u32 p = v.pos(i);
  std::memmove(v.b + p + v.S, v.b + p, (v.N - i) * v.S + VA_SENTINEL_SIZE);
  if (slotImage)
    std::memcpy(v.b + p + VA_OFFSET_SIZE, static_cast<const u8*>(slotImage) + VA_OFFSET_SIZE,
                v.S - VA_OFFSET_SIZE);
  v.setCount(v.N + 1);
  v.setWord(i, (at - p) | (m32 - n));
  v.addWords(i + 1, v.N, -static_cast<i32>(v.S));
  if (m32) shiftRegion(v, at, static_cast<i32>(i), -static_cast<i32>(m32));
  u8* d = v.b + v.start(i);
  fillItem(d, data, n, m32);
  return n ? d : nullptr;
}

void VA_Delete(VArray* va, u32 i) {
  View v(va);
  checkIndex(v, i);
  u32 m = v.stored(i);
  if (m) shiftRegion(v, v.start(i), static_cast<i32>(i) - 1, static_cast<i32>(m));
  u32 p = v.pos(i);
  std::memmove(v.b + p, v.b + p + v.S, (v.N - 1 - i) * v.S + VA_SENTINEL_SIZE);
  v.setCount(v.N - 1);
  v.addWords(i, v.N, static_cast<i32>(v.S));
}

u8* VA_Resize(VArray* va, u32 i, u32 n) {
  View v(va);
  checkIndex(v, i);
  u64 m64 = RT_Round4<u64>(n);
  u32 o = v.stored(i);
  if (m64 > o) {
    i32 room = v.freeSpace();
    if (room < 0 || m64 - o > static_cast<u64>(room)) ERR_Raise(VA_ERR_ROOM);
  }
  u32 m = static_cast<u32>(m64);
  u32 a = v.start(i);
  if (m != o) {
    // Items 0..i-1 and the kept bytes of item i move; item i's end stays.
    u32 keep = m < o ? m : o;
    i32 delta = static_cast<i32>(o) - static_cast<i32>(m);
    shiftRegion(v, a + keep, static_cast<i32>(i), delta);
    a = v.start(i);
  }
  v.setWord(i, (v.word(i) & ~VA_PAD_MASK) | (m - n));
  if (m > n) std::memset(v.b + a + n, 0, m - n);
  // Bytes beyond the old length are zero: the old pad bytes were, and growth
  // is cleared here.
  if (m > o) std::memset(v.b + a + o, 0, m - o);
  return n ? v.b + a : nullptr;
}

u8* VA_Replace(VArray* va, u32 i, const void* slotImage, const void* data, u32 n) {
  u8* d = VA_Resize(va, i, n);
  if (data && n) {
    u32 m = RT_Round4(n);
    fillItem(d, data, n, m);
  }
  if (slotImage) {
    View v(va);
    std::memcpy(v.b + v.pos(i) + VA_OFFSET_SIZE, static_cast<const u8*>(slotImage) + VA_OFFSET_SIZE,
                v.S - VA_OFFSET_SIZE);
  }
  return d;
}

void VA_Swap(VArray* va, u32 i, u32 j) {
  View v(va);
  checkIndex(v, i);
  checkIndex(v, j);
  if (i == j) return;
  u32 lo = i < j ? i : j;
  u32 hi = i < j ? j : i;
  // The span X M Y (X item lo, M the items between, Y item hi) becomes Y M X
  // by three reversals of whole words: no buffer is needed.
  u32 ax = v.start(lo), sx = v.stored(lo);
  u32 ay = v.start(hi), sy = v.stored(hi);
  u32 sm = ay - (ax + sx);
  u32 padX = v.word(lo) & VA_PAD_MASK, padY = v.word(hi) & VA_PAD_MASK;
  reverseWords(v.b + ax, sx + sm + sy);
  reverseWords(v.b + ax, sy);
  reverseWords(v.b + ax + sy, sm);
  reverseWords(v.b + ax + sy + sm, sx);
  i32 delta = static_cast<i32>(sy) - static_cast<i32>(sx);
  v.setWord(lo, (v.word(lo) & ~VA_PAD_MASK) | padY);
  if (hi > lo + 1) v.addWords(lo + 1, hi - 1, delta);
  v.setWord(hi, ((v.word(hi) + static_cast<u32>(delta)) & ~VA_PAD_MASK) | padX);
  // The caller's slot words.
  u8* p = v.b + v.pos(lo) + VA_OFFSET_SIZE;
  u8* q = v.b + v.pos(hi) + VA_OFFSET_SIZE;
  for (u32 k = 0; k < v.S - VA_OFFSET_SIZE; k++) {
    u8 t = p[k];
    p[k] = q[k];
    q[k] = t;
  }
}

void VA_MoveItems(VArray* target, u32 t, VArray* source, u32 s, u32 k) {
  View tv(target);
  View sv(source);
  if (target == source || tv.S != sv.S) ERR_Raise(VA_ERR_INDEX);
  if (static_cast<u64>(s) + k > sv.N || t > tv.N) ERR_Raise(VA_ERR_INDEX);
  if (k == 0) return;
  u32 S = tv.S;
  u32 from = sv.start(s);
  u32 len = sv.start(s + k) - from;
  i32 room = tv.freeSpace();
  if (room < 0 || static_cast<u64>(k) * S + len > static_cast<u64>(room)) ERR_Raise(VA_ERR_ROOM);

  // Target: data of items 0..t-1 down by len, the moved data in front of
  // item t's data, then k slots opened at t.
  u32 at = tv.start(t);
  if (len) shiftRegion(tv, at, static_cast<i32>(t) - 1, -static_cast<i32>(len));
  u32 gap = at - len;
  std::memcpy(tv.b + gap, sv.b + from, len);
  u32 p = tv.pos(t);
  std::memmove(tv.b + p + k * S, tv.b + p, (tv.N - t) * S + VA_SENTINEL_SIZE);
  std::memcpy(tv.b + p, sv.b + sv.pos(s), k * S);
  tv.setCount(tv.N + k);
  for (u32 j = 0; j < k; j++) {
    u32 w = sv.word(s + j);
    u32 dataAt = gap + (sv.start(s + j) - from);
    tv.setWord(t + j, (dataAt - tv.pos(t + j)) | (w & VA_PAD_MASK));
  }
  tv.addWords(t + k, tv.N, -static_cast<i32>(k * S));

  // Source: close the data gap and the slot gap as a delete does.
  if (len) shiftRegion(sv, from, static_cast<i32>(s) - 1, static_cast<i32>(len));
  u32 q = sv.pos(s);
  std::memmove(sv.b + q, sv.b + q + k * S, (sv.N - s - k) * S + VA_SENTINEL_SIZE);
  sv.setCount(sv.N - k);
  sv.addWords(s, sv.N, static_cast<i32>(k * S));
}

void VA_SetTotalSize(VArray* va, u32 newTotalSize) {
  View v(va);
  u32 t = v.total();
  if (newTotalSize == t) return;
  if ((newTotalSize & 3) || newTotalSize > 0x7FFFFFFF) ERR_Raise(VA_ERR_SIZE);
  u32 d = v.dataStart();
  if (newTotalSize > t) {
    u32 g = newTotalSize - t;
    std::memmove(v.b + d + g, v.b + d, t - d);
    v.addWords(0, v.N, static_cast<i32>(g));
  } else {
    u32 g = t - newTotalSize;
    i32 room = v.freeSpace();
    if (room < 0 || g > static_cast<u32>(room)) ERR_Raise(VA_ERR_ROOM);
    std::memmove(v.b + d - g, v.b + d, t - d);
    v.addWords(0, v.N, -static_cast<i32>(g));
  }
}

ErrorCode VA_Check(const VArray* va, u32 totalSize) {
  const u8* b = reinterpret_cast<const u8*>(va);
  bool known = totalSize != VA_SIZE_UNKNOWN;
  if (known && totalSize < VA_MIN_SIZE) return VA_CHECK_SLOTS;
  u32 S = RT_LoadLE32(b);
  u32 N = RT_LoadLE32(b + 4);
  if (S < 4 || (S & 3)) return VA_CHECK_SLOT_SIZE;
  if (!known) {
    if (S > VA_CHECK_MAX_SLOT) return VA_CHECK_SLOT_SIZE;
    if (N > VA_CHECK_MAX_COUNT) return VA_CHECK_COUNT;
  }
  // Positions in 64 bits: with the size known nothing is read before it is
  // known to lie inside the array.
  u64 sentinelPos = VA_HEADER_SIZE + static_cast<u64>(N) * S;
  if (known && sentinelPos + VA_SENTINEL_SIZE > totalSize) return VA_CHECK_SLOTS;
  auto word = [&](u32 j) { return RT_LoadLE32(b + VA_HEADER_SIZE + static_cast<u64>(j) * S); };
  auto start = [&](u32 j) {
    return VA_HEADER_SIZE + static_cast<u64>(j) * S + (word(j) & ~VA_PAD_MASK);
  };
  u64 d = start(0);
  if (known && d > totalSize) return VA_CHECK_OFFSETS;
  u64 prev = d;
  for (u32 j = 1; j <= N; j++) {
    if (VA_HEADER_SIZE + static_cast<u64>(j) * S > d) return VA_CHECK_SLOTS;
    u64 a = start(j);
    if (a < prev || (known && a > totalSize)) return VA_CHECK_OFFSETS;
    // An item's pad bytes lie inside its stored length.
    if ((word(j - 1) & VA_PAD_MASK) > a - prev) return VA_CHECK_OFFSETS;
    prev = a;
  }
  if (word(N) & VA_PAD_MASK) return VA_CHECK_OFFSETS;
  if (known && prev != totalSize) return VA_CHECK_OFFSETS;
  if (sentinelPos + VA_SENTINEL_SIZE > d) return VA_CHECK_SLOTS;
  return 0;
}

}  // namespace rt
