// str_test.cpp: tests of the runtime's string and memory primitives.
#include "rt/str.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace rt {
namespace {

// ---------------------------------------------------------------------------
// Searches

struct FindCase {
  const char* text;
  char ch;
  // Bits add up: 1 searches from the end, 2 looks for a character other than ch, and 4 returns the
  // place where the scan ran out instead of null. With 7 over "aaa" nothing differs from 'a', so
  // the backward scan ends one before the text, at -1.
  u32 flags;
  std::ptrdiff_t expected;  // offset from the text; -1 before it; kNull for null
};
// Lies outside the offsets the table expects, -1 to 3, so a null result cannot be mistaken for the
// position one before the text.
constexpr std::ptrdiff_t kNull = -1000;

TEST(StrFind, FindCharFlagTable) {
  const FindCase cases[] = {
      {"a\\b\\c", '\\', 0, 1}, {"a\\b\\c", '\\', 1, 3}, {"abc", '\\', 0, kNull},
      {"abc", '\\', 1, kNull}, {"abc", '\\', 4, 3},  // forwards: the end of the text
      {"abc", '\\', 5, -1},                          // backwards: one before the start
      {"", '\\', 5, -1},       {"", '\\', 4, 0},        {"aab", 'a', 2, 2},  // first that differs
      {"baa", 'a', 3, 0},                                                    // last that differs
      {"aaa", 'a', 2, kNull},  {"aaa", 'a', 6, 3},      {"aaa", 'a', 7, -1},
      {"abc", '\0', 0, kNull},  // the terminator is not searched
  };
  for (const auto& c : cases) {
    const char* r = STR_FindChar(c.text, c.ch, c.flags);
    // The difference is taken on integers because a result one before the text is not a pointer
    // into the array. The unsigned subtraction wraps there and the cast turns it back into -1.
    const std::ptrdiff_t got = r == nullptr
                                   ? kNull
                                   : static_cast<std::ptrdiff_t>(reinterpret_cast<uptr>(r) -
                                                                 reinterpret_cast<uptr>(c.text));
    EXPECT_EQ(got, c.expected) << "text \"" << c.text << "\" flags " << c.flags;
  }
}

TEST(StrFind, FileNamePartOfPath) {
  const char withFolder[] = "c:\\data\\file.txt";
  const char plain[] = "file.txt";
  // Flags 5 combine the backward search with the ran-out position, so adding 1 works with or
  // without a folder. Here the last backslash is at offset 7 and the name starts at 8; for the
  // plain name -1 + 1 gives 0. Without bit 4 the second case would add 1 to null.
  EXPECT_STREQ(STR_FindChar(withFolder, '\\', 5) + 1, "file.txt");
  EXPECT_STREQ(STR_FindChar(plain, '\\', 5) + 1, "file.txt");
}

TEST(StrFind, FindByteSeesEmbeddedZerosAndHighBytes) {
  const u8 mem[] = {0, 0xFF, 0, 0x80, 0};
  EXPECT_EQ(STR_FindByte(mem, sizeof mem, 0x80, 0), mem + 3);
  // The scan starts at mem[4], skips it because it equals 0, and stops at mem[3], which holds
  // 0x80.
  EXPECT_EQ(STR_FindByte(mem, sizeof mem, 0, 3), mem + 3);  // last non-zero
  // With no bytes to scan, the end of the range is its start, so flag 4 yields mem itself where
  // the plain search yields null.
  EXPECT_EQ(STR_FindByte(mem, 0, 0, 4), mem);
  EXPECT_EQ(STR_FindByte(mem, 0, 0, 0), nullptr);
}

TEST(StrFind, FindDword) {
  const u32 list[] = {7, 9, 7, 0};
  EXPECT_EQ(STR_FindDwordZ(list, 7, 0), list);
  EXPECT_EQ(STR_FindDwordZ(list, 7, 1), list + 2);
  // Flag 2 skips the leading 7 and stops at the 9.
  EXPECT_EQ(STR_FindDwordZ(list, 7, 2), list + 1);
  EXPECT_EQ(STR_FindDwordZ(list, 0, 0), nullptr);  // the terminator is not searched
  // A forward miss with flag 4 ends on the terminating zero, at index 3.
  EXPECT_EQ(STR_FindDwordZ(list, 5, 4), list + 3);
  // This variant takes a count, 3, instead of relying on the terminator. The backward miss gives
  // the address one element, four bytes, below the list, and is again compared as an integer.
  EXPECT_EQ(reinterpret_cast<uptr>(STR_FindDword(list, 3, 5, 5)),
            reinterpret_cast<uptr>(list) - sizeof(u32));
  EXPECT_EQ(STR_DwordCount(list), 3u);
}

// ---------------------------------------------------------------------------
// Comparisons

TEST(StrCompare, CompareLenTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // The expected values are exact, not just signs as with memcmp, so the comparisons must return
  // precisely -1, 0 or 1.
  const Case cases[] = {
      {"AB", "ABC", -1}, {"ABC", "AB", 1}, {"ABD", "ABC", 1}, {"ABC", "ABD", -1},
      {"ABC", "ABC", 0}, {"", "", 0},      {"", "A", -1},     {"\x80", "\x7F", 1},
  };
  for (const auto& c : cases) {
    // The lengths leave out the terminator. For "AB" and "ABC" they are 2 and 3: the two shared
    // bytes match, and the shorter text sorts first.
    const std::size_t la = std::strlen(c.a), lb = std::strlen(c.b);
    EXPECT_EQ(STR_CompareLen(c.a, c.b, la, lb), c.expected) << c.a << " / " << c.b;
    EXPECT_EQ(STR_CompareLenCopy(c.a, c.b, la, lb), c.expected);
  }
}

TEST(StrCompare, UnsignedAndMinusOneZeroOne) {
  // As signed characters 0xF0 would be -16 and sort below 0x01; the expected -1 holds only for
  // unsigned bytes.
  EXPECT_EQ(STR_CompareBytes("\x01", "\xF0", 1), -1);
  EXPECT_EQ(STR_CompareBytes("a\xF0", "a\x01", 2), 1);
  EXPECT_EQ(STR_CompareBytesCopy("xyz", "xyz", 3), 0);
  // Length 0 compares equal without reading through either pointer.
  EXPECT_EQ(STR_CompareBytes(nullptr, nullptr, 0), 0);
  EXPECT_EQ(STR_Compare("AB", "ABC"), -1);  // a proper prefix sorts first
  EXPECT_EQ(STR_Compare("zz", "a"), 1);
  EXPECT_EQ(STR_Compare("\xE4", "z"), 1);
  EXPECT_EQ(STR_Compare("same", "same"), 0);
  EXPECT_EQ(STR_CommonPrefix("abcd", "abXd", 4), 2u);
  EXPECT_EQ(STR_CommonPrefix("abcd", "abcd", 3), 3u);
  const u32 a[] = {1, 2, 3, 4}, b[] = {1, 2, 9, 4};
  // The length goes in as bytes, 16 here, but the result counts elements: the arrays first differ
  // at index 2.
  EXPECT_EQ(STR_CommonDwords(a, b, sizeof a), 2u);
  // 11 bytes hold 11 / 4 = 2 whole elements; the 3 bytes left over are ignored although they
  // match.
  EXPECT_EQ(STR_CommonDwords(a, a, 11), 2u);  // whole elements only
}

// ---------------------------------------------------------------------------
// Moves, fills and copies

TEST(StrMemory, SwapFillInsertDelete) {
  // 150 is 64 + 64 + 22, so the remainder after the whole rounds is covered too.
  std::vector<u8> a(150), b(150);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = u8(i), b[i] = u8(200 - i);
  const auto a0 = a, b0 = b;
  STR_SwapBytes(a.data(), b.data(), 150);  // more than one 64-byte round
  EXPECT_EQ(a, b0);
  EXPECT_EQ(b, a0);

  // Filling starts at offset 1, so the 0xEE bytes before and after the filled range act as guards.
  // The larger fill uses 8 bytes, which with both guards makes 10 of the 11.
  u8 buf[11];
  std::memset(buf, 0xEE, sizeof buf);
  STR_FillWords(buf + 1, 0x1234, 3);  // unaligned target
  // Each value is stored low byte first, and the comparison includes both guard bytes.
  const u8 words[] = {0xEE, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0xEE};
  EXPECT_EQ(std::memcmp(buf, words, sizeof words), 0);
  std::memset(buf, 0xEE, sizeof buf);
  STR_FillDwords(buf + 1, 0xA1B2C3D4u, 2);
  const u8 dwords[] = {0xEE, 0xD4, 0xC3, 0xB2, 0xA1, 0xD4, 0xC3, 0xB2, 0xA1, 0xEE};
  EXPECT_EQ(std::memcmp(buf, dwords, sizeof dwords), 0);
  std::memset(buf, 0, sizeof buf);
  STR_FillEveryOther(buf, 'x', 5);
  const u8 every[] = {'x', 0, 'x', 0, 'x', 0};
  EXPECT_EQ(std::memcmp(buf, every, sizeof every), 0);

  char text[16] = "abcdef";
  // The 5 is the number of bytes from the insertion point that must move: "cdef" plus its
  // terminator. Passing 4 would leave the terminator behind to be overwritten.
  STR_InsertBytes(text + 2, 5, "XY", 2);  // "cdef" and the terminator move up
  EXPECT_STREQ(text, "abXYcdef");
  // With a null source the gap is opened but not filled, so the old first 'a' stays in place
  // beside its moved copy. The 9 bytes are "abXYcdef" and its terminator.
  STR_InsertBytes(text, 9, nullptr, 1);
  EXPECT_STREQ(text, "aabXYcdef");
  // Returns the bytes that remain from the deletion point: 9 - 4 = 5, which is "cdef" and the
  // terminator.
  EXPECT_EQ(STR_DeleteBytes(text + 1, 9, 4), 5u);
  EXPECT_STREQ(text, "acdef");
  EXPECT_EQ(STR_DeleteBytes(text, 6, 10), 0u);  // more than there is: nothing left, no overrun
}

TEST(StrMemory, TextCopies) {
  const u8 shortForm[] = {3, 'a', 'b', 'c', 0, 0xEE};
  u8 target[64];
  std::memset(target, 0xEE, sizeof target);
  // The result counts the length byte, the three characters and the zero: 1 + 3 + 1 = 5. The 0xEE
  // at target[5] shows that copying stops there.
  EXPECT_EQ(STR_CopyPString(target, shortForm), 5u);
  EXPECT_EQ(std::memcmp(target, shortForm, 5), 0);
  EXPECT_EQ(target[5], 0xEE);

  // A length byte of 255 does not give the length; the text then runs to its zero. That makes 1 +
  // 5 + 1 = 7 bytes for "hello" and 1 + 300 + 1 = 302 for the long text.
  std::string longForm(1, char(255));
  longForm += std::string(300, 'q');
  EXPECT_EQ(STR_CopyPString(target, "\xFFhello"), 7u);
  EXPECT_EQ(std::memcmp(target, "\xFFhello", 7), 0);
  std::vector<u8> big(400, 0xEE);
  EXPECT_EQ(STR_CopyPString(big.data(), longForm.c_str()), 302u);
  EXPECT_EQ(big[301], 0);
  EXPECT_EQ(big[302], 0xEE);

  char text[32] = "abc";
  EXPECT_EQ(STR_Append(text, "de"), 3u);
  EXPECT_STREQ(text, "abcde");
  STR_Concat(text, "x", "yz");
  EXPECT_STREQ(text, "xyz");
  // The target is also the first part, so its text must survive until it has been read.
  STR_Concat(text, text, "!");
  EXPECT_STREQ(text, "xyz!");

  const u32 list[] = {4, 5, 0};
  u32 copy[4] = {9, 9, 9, 9};
  // The terminating zero is copied as well, and nothing after it: copy[3] keeps its 9.
  STR_CopyDwords(copy, list);
  EXPECT_EQ(copy[1], 5u);
  EXPECT_EQ(copy[2], 0u);
  EXPECT_EQ(copy[3], 9u);
}

TEST(StrMemory, UIntToTextTable) {
  struct Case {
    u32 value;
    // 0 means no grouping; another character is put between groups of three digits, counted from
    // the right.
    char separator;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0, "0"},
      {7, ',', "7"},
      {42, ',', "42"},
      {100, ',', "100"},
      {999, 0, "999"},
      {999, ',', "999"},
      {1000, 0, "1000"},
      {1000, '.', "1.000"},
      {1005, ',', "1,005"},
      {100000, ',', "100,000"},
      {1234567, '.', "1.234.567"},
      {1234567, 0, "1234567"},
      {4294967295u, ',', "4,294,967,295"},
      {4294967295u, 0, "4294967295"},
  };
  for (const auto& c : cases) {
    // The longest result, "4,294,967,295", takes 13 characters and a terminator. The 'Z' fill
    // keeps a stray zero from standing in for a terminator that was not written.
    char buffer[16];
    std::memset(buffer, 'Z', sizeof buffer);
    const std::size_t n = STR_UIntToText(buffer, c.value, c.separator);
    EXPECT_STREQ(buffer, c.expected) << c.value;
    EXPECT_EQ(n, std::strlen(c.expected)) << c.value;
  }
}

// ---------------------------------------------------------------------------
// Random numbers

TEST(StrRandom, FixedSequenceAndRanges) {
  // Tests of one program run in order in one process; this is the only one
  // that uses the process-wide seed, so the first value is the start value.
  EXPECT_EQ(STR_Random(), 16838);  // seed 1 -> 1103527590
  STR_SetRandomSeed(1);
  EXPECT_EQ(STR_Random(), 16838);
  STR_SetRandomSeed(0xFFFFFFFFu);  // negative seeds round toward zero
  // The product plus 12345 is -1103502900 as a signed number. Divided by 65536 it gives -16838,
  // while an arithmetic right shift would give -16839.
  EXPECT_EQ(STR_Random(), i32(u32(0xFFFFFFFFu * 1103515245u + 12345u)) / 65536);
  for (int k = 0; k < 1000; ++k) {
    const i32 r = STR_Random();
    // The bounds are those of a signed 32-bit value divided by 65536.
    ASSERT_GE(r, -32768);
    ASSERT_LE(r, 32767);
  }

  // Range from a caller-owned seed, stepped as described.
  u32 seed = 1;
  const u32 s1 = 1u * 1103515245u + 12345u;
  // 16838 % 26 is 16, and the seed must have advanced by exactly one step.
  EXPECT_EQ(STR_RandomRange(&seed, 0, 25), i32((s1 >> 16) % 26));  // v = 16838, no second step
  EXPECT_EQ(seed, s1);
  seed = 0;
  const u32 t1 = 12345u, t2 = t1 * 1103515245u + 12345u;  // v = 0 < 25: second step
  // t1 >> 16 is 0, so the result comes from t2, 3554416254, whose remainder by 26 is 12. The seed
  // must end at t2, not t1.
  EXPECT_EQ(STR_RandomRange(&seed, 0, 25), i32(((t1 >> 16) + t2) % 26));
  EXPECT_EQ(seed, t2);

  // Both bounds belong to the range, so seeing only the values between them would be a failure.
  bool sawLow = false, sawHigh = false;
  for (int k = 0; k < 2000; ++k) {
    const i32 r = STR_RandomRange(&seed, -3, 3);
    ASSERT_GE(r, -3);
    ASSERT_LE(r, 3);
    sawLow |= r == -3;
    sawHigh |= r == 3;
  }
  EXPECT_TRUE(sawLow && sawHigh);
  EXPECT_EQ(STR_RandomRange(&seed, 5, 5), 5);
  EXPECT_EQ(STR_RandomRange(&seed, 5, 4), 5);    // reversed range
  // The range holds 2^32 values, a count that wraps to 0 in 32 bits and cannot serve as a divisor.
  // The result is not checked because any i32 is valid.
  STR_RandomRange(&seed, INT32_MIN, INT32_MAX);  // the whole range must not divide by zero

  u8 bytes[500];
  STR_RandomBytes(bytes, sizeof bytes, &seed, 'A', 'Z');
  EXPECT_EQ(*std::min_element(bytes, bytes + sizeof bytes), 'A');
  EXPECT_EQ(*std::max_element(bytes, bytes + sizeof bytes), 'Z');
}

// ---------------------------------------------------------------------------
// Quicksort and binary search

// Sorts ints in place and counts the callbacks; moves only through swap.
struct SortProbe {
  std::size_t compares = 0;
  std::size_t swaps = 0;
};

int CompareInts(const void* a, const void* b, std::size_t size, void* context) {
  EXPECT_EQ(size, sizeof(int));
  ++static_cast<SortProbe*>(context)->compares;
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  // The difference of two comparisons gives -1, 0 or 1 without the overflow that x - y can have; 3
  // against 5 gives 0 - 1.
  return (x > y) - (x < y);
}

void SwapInts(void* a, void* b, std::size_t size, void* context) {
  ++static_cast<SortProbe*>(context)->swaps;
  STR_SwapBytes(a, b, size);
}

TEST(StrSort, QuickSortMatchesStdSort) {
  // The fixed seed gives the same inputs on each run, so a reported shape and n can be reproduced.
  std::mt19937 gen(12345);
  for (int shape = 0; shape < 5; ++shape) {
    for (std::size_t n = 0; n <= 100; ++n) {
      std::vector<int> v(n);
      for (std::size_t i = 0; i < n; ++i) {
        switch (shape) {
          case 0:
            v[i] = int(gen() % 1000) - 500;
            break;  // random
          case 1:
            v[i] = int(i);
            break;  // sorted
          case 2:
            v[i] = int(n - i);
            break;  // reverse
          case 3:
            v[i] = 7;
            break;  // all equal
          default:
            v[i] = int(gen() % 3);
            break;  // many duplicates
        }
      }
      auto expected = v;
      std::sort(expected.begin(), expected.end());
      SortProbe probe;
      STR_QuickSort(v.data(), sizeof(int), n, &probe, CompareInts, SwapInts);
      ASSERT_EQ(v, expected) << "shape " << shape << " n " << n;
      if (n < 2) {
        EXPECT_EQ(probe.compares + probe.swaps, 0u);
      }
      // Quadratic behaviour on these inputs would show as far more work.
      EXPECT_LT(probe.compares, 20 * (n + 1)) << "shape " << shape << " n " << n;
    }
  }
}

// Sorts indexes into an outside array: base 0 and size 1 make the element
// addresses plain indexes, so the sort must never touch them itself.
struct IndexedRecords {
  std::vector<std::string> records;
};

int CompareIndexed(const void* a, const void* b, std::size_t, void* context) {
  auto& r = static_cast<IndexedRecords*>(context)->records;
  // The addresses are really indexes, 0 up to the record count minus 1, and are cast back before
  // use.
  return STR_Compare(r[reinterpret_cast<uptr>(a)].c_str(), r[reinterpret_cast<uptr>(b)].c_str());
}

void SwapIndexed(void* a, void* b, std::size_t, void* context) {
  auto& r = static_cast<IndexedRecords*>(context)->records;
  // Moves the strings themselves, so the sorted order ends up in records and no separate index
  // array exists.
  std::swap(r[reinterpret_cast<uptr>(a)], r[reinterpret_cast<uptr>(b)]);
}

TEST(StrSort, QuickSortOnHandles) {
  IndexedRecords ctx{{"delta", "alpha", "echo", "alpha", "charlie", "bravo", "golf", "foxtrot",
                      "hotel", "alpha", "india"}};
  auto expected = ctx.records;
  std::sort(expected.begin(), expected.end());
  // With a null base and size 1, element i has address i. Any direct read or write of an element
  // by the sort would hit an invalid address.
  STR_QuickSort(nullptr, 1, ctx.records.size(), &ctx, CompareIndexed, SwapIndexed);
  EXPECT_EQ(ctx.records, expected);
}

// Unlike the sort callbacks, this one takes the context first and the key last. The sign describes
// the key relative to the element; swapping the two would send the search into the wrong half.
int KeyCompareInts(void* context, const void* element, std::size_t, const void* key) {
  ++*static_cast<int*>(context);
  const int e = *static_cast<const int*>(element), k = *static_cast<const int*>(key);
  return (k > e) - (k < e);  // negative: the key lies before the element
}

TEST(StrSort, BinarySearch) {
  const int values[] = {2, 4, 6, 8, 10, 12, 14};
  int calls = 0;
  const int key = 4;
  EXPECT_EQ(STR_BinarySearch(nullptr, sizeof(int), 0, &key, KeyCompareInts, &calls), nullptr);
  EXPECT_EQ(calls, 0);  // count 0 reads no element

  for (std::size_t n : {std::size_t(1), std::size_t(2), std::size_t(7)}) {
    // Keys 0 to 16 fall below, on, between and above the values. With n 1, key 4 must be missed
    // although the array holds it just past the count.
    for (int k = 0; k <= 16; ++k) {
      const void* r = STR_BinarySearch(values, sizeof(int), n, &k, KeyCompareInts, &calls);
      // The values are distinct, so a hit has one possible address and the pointers can be
      // compared directly.
      const int* want = std::find(values, values + n, k);
      if (want == values + n) {
        EXPECT_EQ(r, nullptr) << "n " << n << " key " << k;
      } else {
        EXPECT_EQ(r, want) << "n " << n << " key " << k;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Circular lists

std::vector<ListNode*> Walk(ListNode* anchor) {
  std::vector<ListNode*> out;
  // An anchor that was never used has null links, so the loop below would follow a null pointer.
  if (STR_ListIsEmpty(anchor)) return out;
  for (ListNode* n = anchor->next; n != anchor; n = n->next) {
    // For the last node, next is the anchor, so this also checks the anchor's prev link.
    EXPECT_EQ(n->next->prev, n);
    out.push_back(n);
  }
  return out;
}

TEST(StrList, AnchorOperations) {
  ListNode anchor{nullptr, nullptr};
  ListNode a{}, b{}, c{}, d{};
  EXPECT_TRUE(STR_ListIsEmpty(&anchor));  // never used

  STR_ListInsertFirst(&anchor, &b);  // first use makes the anchor self-linked
  EXPECT_FALSE(STR_ListIsEmpty(&anchor));
  STR_ListInsertFirst(&anchor, &a);
  // Returns the node that was last before the insertion.
  EXPECT_EQ(STR_ListInsertLast(&anchor, &c), &b);
  EXPECT_EQ(Walk(&anchor), (std::vector<ListNode*>{&a, &b, &c}));

  STR_ListUnlink(&b);
  EXPECT_EQ(Walk(&anchor), (std::vector<ListNode*>{&a, &c}));
  EXPECT_EQ(b.next, &c);  // its own links are left as they were
  EXPECT_EQ(b.prev, &a);

  STR_ListUnlink(&a);
  STR_ListUnlink(&c);
  EXPECT_TRUE(STR_ListIsEmpty(&anchor));  // self-linked again
  // An emptied anchor points to itself and does not go back to null links, so the empty test has
  // to accept both forms.
  EXPECT_EQ(anchor.next, &anchor);

  ListNode fresh{nullptr, nullptr};
  STR_ListUnlink(&fresh);  // never linked: nothing happens

  ListNode other{nullptr, nullptr};
  EXPECT_EQ(STR_ListInsertLast(&other, &d), &other);  // unused anchor: the previous tail is itself
  EXPECT_EQ(Walk(&other), (std::vector<ListNode*>{&d}));
}

}  // namespace
}  // namespace rt
