// str.cpp: the runtime's string and memory primitives: flag-driven searches,
// -1/0/1 comparisons, word fills and copies, length-prefixed texts, decimal
// text of unsigned numbers, the random generator, the callback-driven
// quicksort and binary search, and circular lists with an anchor node.
#include "rt/str.h"

#include <cstring>

namespace rt {

namespace {

// Address arithmetic on integers: a failed backward search answers the
// address one element before the searched area, and the sort and search
// address elements of a base that may be a handle rather than memory. Both
// are outside what C++ pointer arithmetic allows, so they are computed as
// uintptr_t and only then turned into pointers.
inline uptr Addr(const void* p) { return reinterpret_cast<uptr>(p); }
inline void* Ptr(uptr a) { return reinterpret_cast<void*>(a); }

// Shared search over `count` elements of `width` bytes; `match(i)` tells
// whether element i equals the value. Returns the address of the element
// found, or the flag-4 end position, or 0.
template <typename Match>
uptr FindElement(uptr base, std::size_t count, std::size_t width, u32 flags, Match match) {
  const bool want = (flags & STR_FIND_DIFFERENT) == 0;
  if (flags & STR_FIND_BACKWARD) {
    for (std::size_t i = count; i-- > 0;) {
      if (match(i) == want) return base + i * width;
    }
    return (flags & STR_FIND_END) ? base - width : 0;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (match(i) == want) return base + i * width;
  }
  return (flags & STR_FIND_END) ? base + count * width : 0;
}

int Sign(int v) { return (v > 0) - (v < 0); }

// One step of the runtime's linear congruential generator.
inline u32 Step(u32 seed) { return seed * 1103515245u + 12345u; }

u32 g_randomSeed = 1;

}  // namespace

// ---------------------------------------------------------------------------
// Searches

const void* STR_FindByte(const void* mem, std::size_t length, u8 byte, u32 flags) {
  const auto* bytes = static_cast<const u8*>(mem);
  if ((flags & (STR_FIND_BACKWARD | STR_FIND_DIFFERENT)) == 0) {
    const void* hit = length ? std::memchr(mem, byte, length) : nullptr;
    if (hit || !(flags & STR_FIND_END)) return hit;
    return Ptr(Addr(mem) + length);
  }
  return Ptr(
      FindElement(Addr(mem), length, 1, flags, [&](std::size_t i) { return bytes[i] == byte; }));
}

void* STR_FindByte(void* mem, std::size_t length, u8 byte, u32 flags) {
  return const_cast<void*>(STR_FindByte(static_cast<const void*>(mem), length, byte, flags));
}

const char* STR_FindChar(const char* text, char ch, u32 flags) {
  return static_cast<const char*>(
      STR_FindByte(static_cast<const void*>(text), std::strlen(text), static_cast<u8>(ch), flags));
}

char* STR_FindChar(char* text, char ch, u32 flags) {
  return const_cast<char*>(STR_FindChar(static_cast<const char*>(text), ch, flags));
}

const u32* STR_FindDword(const u32* array, std::size_t count, u32 value, u32 flags) {
  return static_cast<const u32*>(Ptr(FindElement(
      Addr(array), count, sizeof(u32), flags, [&](std::size_t i) { return array[i] == value; })));
}

u32* STR_FindDword(u32* array, std::size_t count, u32 value, u32 flags) {
  return const_cast<u32*>(STR_FindDword(static_cast<const u32*>(array), count, value, flags));
}

const u32* STR_FindDwordZ(const u32* array, u32 value, u32 flags) {
  return STR_FindDword(array, STR_DwordCount(array), value, flags);
}

u32* STR_FindDwordZ(u32* array, u32 value, u32 flags) {
  return STR_FindDword(array, STR_DwordCount(array), value, flags);
}

// ---------------------------------------------------------------------------
// Comparisons

int STR_CompareBytes(const void* a, const void* b, std::size_t n) {
  if (n == 0) return 0;
  return Sign(std::memcmp(a, b, n));  // memcmp compares unsigned bytes
}

int STR_CompareBytesCopy(const void* a, const void* b, std::size_t n) {
  return STR_CompareBytes(a, b, n);
}

int STR_Compare(const char* a, const char* b) {
  return Sign(std::strcmp(a, b));  // strcmp compares unsigned bytes
}

int STR_CompareLen(const void* a, const void* b, std::size_t lengthA, std::size_t lengthB) {
  const int c = STR_CompareBytes(a, b, lengthA < lengthB ? lengthA : lengthB);
  if (c != 0) return c;
  return (lengthA > lengthB) - (lengthA < lengthB);
}

int STR_CompareLenCopy(const void* a, const void* b, std::size_t lengthA, std::size_t lengthB) {
  return STR_CompareLen(a, b, lengthA, lengthB);
}

std::size_t STR_CommonPrefix(const void* a, const void* b, std::size_t n) {
  const auto* pa = static_cast<const u8*>(a);
  const auto* pb = static_cast<const u8*>(b);
  std::size_t i = 0;
  while (i < n && pa[i] == pb[i]) ++i;
  return i;
}

std::size_t STR_CommonDwords(const void* a, const void* b, std::size_t size) {
  const auto* pa = static_cast<const u8*>(a);
  const auto* pb = static_cast<const u8*>(b);
  const std::size_t count = size / sizeof(u32);
  std::size_t i = 0;
  while (i < count && std::memcmp(pa + i * sizeof(u32), pb + i * sizeof(u32), sizeof(u32)) == 0)
    ++i;
  return i;
}

// ---------------------------------------------------------------------------
// Moves, fills and copies

void STR_SwapBytes(void* a, void* b, std::size_t n) {
  auto* pa = static_cast<u8*>(a);
  auto* pb = static_cast<u8*>(b);
  u8 buffer[64];
  while (n > 0) {
    const std::size_t chunk = n < sizeof buffer ? n : sizeof buffer;
    std::memcpy(buffer, pa, chunk);
    std::memcpy(pa, pb, chunk);
    std::memcpy(pb, buffer, chunk);
    pa += chunk;
    pb += chunk;
    n -= chunk;
  }
}

void STR_FillWords(void* target, u16 value, std::size_t n) {
  auto* p = static_cast<u8*>(target);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(p + i * sizeof value, &value, sizeof value);
}

void STR_FillDwords(void* target, u32 value, std::size_t n) {
  auto* p = static_cast<u8*>(target);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(p + i * sizeof value, &value, sizeof value);
}

void STR_FillEveryOther(void* target, u8 byte, std::size_t n) {
  auto* p = static_cast<u8*>(target);
  for (std::size_t i = 0; i < n; i += 2) p[i] = byte;
}

std::size_t STR_CopyPString(void* target, const void* pstring) {
  const auto* src = static_cast<const u8*>(pstring);
  const std::size_t body =
      src[0] == STR_PSTRING_LONG ? std::strlen(reinterpret_cast<const char*>(src + 1)) : src[0];
  const std::size_t total = body + 2;
  std::memmove(target, src, total);
  return total;
}

std::size_t STR_Append(char* text, const char* tail) {
  const std::size_t n = std::strlen(tail) + 1;
  std::memmove(text + std::strlen(text), tail, n);
  return n;
}

void STR_Concat(char* target, const char* first, const char* second) {
  const std::size_t n1 = std::strlen(first);
  const std::size_t n2 = std::strlen(second);
  std::memmove(target, first, n1);
  std::memmove(target + n1, second, n2 + 1);
}

std::size_t STR_DwordCount(const u32* array) {
  std::size_t n = 0;
  while (array[n] != 0) ++n;
  return n;
}

void STR_CopyDwords(u32* target, const u32* array) {
  std::memmove(target, array, (STR_DwordCount(array) + 1) * sizeof(u32));
}

void STR_InsertBytes(void* position, std::size_t after, const void* source, std::size_t n) {
  if (n == 0) return;
  auto* p = static_cast<u8*>(position);
  if (after) std::memmove(p + n, p, after);
  if (source) std::memmove(p, source, n);
}

std::size_t STR_DeleteBytes(void* position, std::size_t count, std::size_t n) {
  if (n >= count) return 0;
  auto* p = static_cast<u8*>(position);
  if (n) std::memmove(p, p + n, count - n);
  return count - n;
}

std::size_t STR_UIntToText(char* buffer, u32 value, char separator) {
  std::size_t len = 0;
  if (value < 1000) {
    // One to three digits, written directly: only the groups after the
    // first are padded to three digits.
    if (value >= 100) buffer[len++] = static_cast<char>('0' + value / 100);
    if (value >= 10) buffer[len++] = static_cast<char>('0' + value / 10 % 10);
    buffer[len++] = static_cast<char>('0' + value % 10);
  } else {
    len = STR_UIntToText(buffer, value / 1000, separator);
    if (separator != 0) buffer[len++] = separator;
    const u32 group = value % 1000;
    buffer[len++] = static_cast<char>('0' + group / 100);
    buffer[len++] = static_cast<char>('0' + group / 10 % 10);
    buffer[len++] = static_cast<char>('0' + group % 10);
  }
  buffer[len] = '\0';
  return len;
}

// ---------------------------------------------------------------------------
// Random numbers

i32 STR_Random() {
  g_randomSeed = Step(g_randomSeed);
  return static_cast<i32>(g_randomSeed) / 65536;  // integer division rounds toward zero
}

void STR_SetRandomSeed(u32 seed) { g_randomSeed = seed; }

i32 STR_RandomRange(u32* seed, i32 low, i32 high) {
  if (high < low) return low;
  const u32 range = static_cast<u32>(high) - static_cast<u32>(low);
  *seed = Step(*seed);
  u32 v = *seed >> 16;
  if (range > v) {
    // Too few bits for the range: widen with the whole next seed.
    *seed = Step(*seed);
    v += *seed;
  }
  // range + 1 wraps to 0 only for the whole 32-bit range, where v mod 2^32
  // is v itself.
  const u32 offset = range == 0xFFFFFFFFu ? v : v % (range + 1);
  return static_cast<i32>(static_cast<u32>(low) + offset);
}

void STR_RandomBytes(void* buffer, std::size_t n, u32* seed, u8 low, u8 high) {
  auto* p = static_cast<u8*>(buffer);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<u8>(STR_RandomRange(seed, low, high));
}

// ---------------------------------------------------------------------------
// Quicksort

void STR_QuickSort(void* base, std::size_t size, std::size_t count, void* context,
                   STR_CompareFn compare, STR_SwapFn swap) {
  if (count < 2) return;
  const uptr origin = Addr(base);
  auto at = [&](std::size_t i) { return Ptr(origin + i * size); };
  auto cmp = [&](std::size_t a, std::size_t b) { return compare(at(a), at(b), size, context); };
  auto exchange = [&](std::size_t a, std::size_t b) { swap(at(a), at(b), size, context); };

  // Parts waiting to be sorted, as [low, end) index pairs. The smaller part
  // is always sorted first, so each pushed part is at most half of the one
  // it came from: 64 entries cover any 64-bit count.
  struct Part {
    std::size_t low, end;
  };
  Part stack[64];
  std::size_t depth = 0;

  std::size_t low = 0;
  std::size_t end = count;
  for (;;) {
    while (end - low > 7) {
      // Median of three at low: first, middle and last element.
      exchange(low + (end - low) / 2, low);
      std::size_t i = low + 1;
      std::size_t j = end - 1;
      if (cmp(i, j) > 0) exchange(i, j);
      if (cmp(low, j) > 0) exchange(low, j);
      if (cmp(i, low) > 0) exchange(i, low);

      // Partition around the pivot at low. Element j (the last) is not
      // below the pivot and element i (low + 1) not above it, so both
      // scans stop inside the part; after a swap both move on, so runs
      // of equal elements are split in the middle and always progress.
      for (;;) {
        while (cmp(i, low) < 0) ++i;
        while (cmp(j, low) > 0) --j;
        if (i >= j) break;
        exchange(i, j);
        ++i;
        --j;
      }
      if (j != low) exchange(low, j);

      // [low, j) holds elements not above the pivot, [j + 1, end) those
      // not below it.
      const std::size_t leftSize = j - low;
      const std::size_t rightSize = end - (j + 1);
      if (leftSize < rightSize) {
        stack[depth++] = {j + 1, end};
        end = j;
      } else {
        stack[depth++] = {low, j};
        low = j + 1;
      }
    }

    // Insertion sort of the small part.
    for (std::size_t k = low + 1; k < end; ++k) {
      for (std::size_t m = k; m > low && cmp(m - 1, m) > 0; --m) exchange(m - 1, m);
    }

    if (depth == 0) return;
    --depth;
    low = stack[depth].low;
    end = stack[depth].end;
  }
}

// ---------------------------------------------------------------------------
// Binary search

void* STR_BinarySearch(const void* base, std::size_t size, std::size_t count, const void* key,
                       STR_KeyCompareFn compare, void* context) {
  const uptr origin = Addr(base);
  std::size_t lo = 0;
  std::size_t hi = count;  // the candidates are [lo, hi)
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    void* element = Ptr(origin + mid * size);
    const int c = compare(context, element, size, key);
    if (c == 0) return element;
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Circular lists

void STR_ListInsertFirst(ListNode* anchor, ListNode* node) {
  if (anchor->next == nullptr) anchor->next = anchor->prev = anchor;
  ListNode* first = anchor->next;
  node->next = first;
  node->prev = anchor;
  first->prev = node;
  anchor->next = node;
}

ListNode* STR_ListInsertLast(ListNode* anchor, ListNode* node) {
  if (anchor->next == nullptr) anchor->next = anchor->prev = anchor;
  ListNode* tail = anchor->prev;
  node->next = anchor;
  node->prev = tail;
  tail->next = node;
  anchor->prev = node;
  return tail;
}

void STR_ListUnlink(ListNode* node) {
  if (node->next == nullptr || node->prev == nullptr) return;
  node->prev->next = node->next;
  node->next->prev = node->prev;
}

bool STR_ListIsEmpty(const ListNode* anchor) {
  return anchor->next == nullptr || anchor->next == anchor;
}

}  // namespace rt
