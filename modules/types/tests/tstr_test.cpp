// Tests of the text functions: bounded copies and their errors, searches,
// trimming and padding, placeholders, escapes, number increments, quoted
// reads, words, memory shifts and run-length packing. Buffers are exact-size
// heap copies where a write past the end would matter, so the sanitizer build
// sees any overrun.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rt/tests/rt_fixture.h"
#include "types/cht.h"
#include "types/tstr.h"

using namespace rt;
using rttest::lastError;
using rttest::raisedBy;
using rttest::region;
using rttest::shownMessages;

namespace {

// A buffer of exactly n bytes holding the text (cut to fit).
std::unique_ptr<char[]> buffer(u32 n, const char* text = "") {
  // The block is exactly n bytes, so writing one byte past the size is a heap overrun that the
  // sanitizer reports. A size of 0 skips the copy and leaves one zero byte.
  auto b = std::make_unique<char[]>(n ? n : 1);
  if (n) TSTR_Copy(b.get(), n, text);
  return b;
}

class Tstr : public rttest::RuntimeTest {};

TEST_F(Tstr, CopiesTruncateOrRaise) {
  auto b1 = buffer(1);
  TSTR_Copy(b1.get(), 1, "abc");
  EXPECT_STREQ(b1.get(), "");
  // With size 0 there is no room even for a terminator, so the target must stay as it was.
  char untouched = 'x';
  TSTR_Copy(&untouched, 0, "abc");
  EXPECT_EQ(untouched, 'x');
  auto b5 = buffer(5);
  // Five bytes hold four characters and the terminator. The first two parts use them up, so the
  // later ones, the null pointer among them, add nothing.
  TSTR_Concat(b5.get(), 5, {"ab", "cd", "ef", nullptr, "gh"});
  EXPECT_STREQ(b5.get(), "abcd");

  // Append: size - 1 characters fit exactly, size raises and leaves out as it was.
  auto a = buffer(6, "abc");
  EXPECT_EQ(TSTR_Append(a.get(), 6, "de"), 5u);
  EXPECT_STREQ(a.get(), "abcde");
  auto c = buffer(6, "abc");
  EXPECT_EQ(raisedBy([&] { TSTR_Append(c.get(), 6, "def"); }), TSTR_ERR_TOO_LONG);
  EXPECT_STREQ(c.get(), "abc");
  EXPECT_EQ(raisedBy([&] { TSTR_CopyChecked(c.get(), 6, "abcdef"); }), TSTR_ERR_TOO_LONG);
  TSTR_CopyChecked(c.get(), 6, "abcde");
  EXPECT_STREQ(c.get(), "abcde");

  auto t = buffer(8, "abcdef");
  // Six characters plus two need nine bytes with the terminator, one more than the buffer has. One
  // more character fits exactly, and a position past the end, such as 99, appends it.
  EXPECT_EQ(raisedBy([&] { TSTR_Insert(t.get(), 8, "xy", 2); }), TSTR_ERR_TOO_LONG);
  EXPECT_STREQ(t.get(), "abcdef");
  TSTR_Insert(t.get(), 8, "x", 99);
  EXPECT_STREQ(t.get(), "abcdefx");
  // The results match the bytes moved down, terminator included, not the new length: "defx" and
  // its terminator make 5. Deleting at the end moves nothing and gives 0; a count past the end
  // moves only the terminator and gives 1.
  EXPECT_EQ(TSTR_Delete(t.get(), 1, 2), 5u);
  EXPECT_STREQ(t.get(), "adefx");
  EXPECT_EQ(TSTR_Delete(t.get(), 5, 1), 0u);
  EXPECT_EQ(TSTR_Delete(t.get(), 3, 100), 1u);
  EXPECT_STREQ(t.get(), "ade");
}

TEST_F(Tstr, CodeTexts) {
  struct {
    const char* text;
    // The prefix byte is the number of digits, leading zeros counted, when the text is all digits.
    // One other character makes it 255, and an empty text gives 0.
    u8 prefix;
  } prefixes[] = {{"", 0}, {"0012", 4}, {"12A", 255}, {"AB", 255}};
  for (auto p : prefixes) {
    u8 code[16] = {};
    std::strcpy(reinterpret_cast<char*>(code + 1), p.text);
    TSTR_SetCodePrefix(code);
    EXPECT_EQ(code[0], p.prefix) << p.text;
  }
  // All digits but too long for the prefix: 255 like every other code.
  std::vector<u8> longCode(262, '7');
  longCode[256] = 0;
  TSTR_SetCodePrefix(longCode.data());
  EXPECT_EQ(longCode[0], 255);
  // The text starts after the prefix byte and fills bytes 1 to 261. These 261 characters raise,
  // while the 255 digits above still got a prefix.
  std::vector<u8> tooLong(263, 'A');
  tooLong[262] = 0;
  EXPECT_EQ(raisedBy([&] { TSTR_SetCodePrefix(tooLong.data()); }), TSTR_ERR_CODE_LONG);

  const u8 code[] = {5, '1', '2', '3', '4', '5', 0};
  // Five bytes leave room for the prefix, three digits and the terminator. The prefix must follow
  // the cut text, so it becomes 3 instead of the 5 in the source. The whole code needs 1 + 5 + 1 =
  // 7 bytes.
  auto out = std::make_unique<u8[]>(5);
  TSTR_CodeCopy(out.get(), 5, code);
  EXPECT_EQ(out[0], 3);
  EXPECT_STREQ(reinterpret_cast<char*>(out.get() + 1), "123");
  EXPECT_EQ(raisedBy([&] { TSTR_CodeCopyChecked(out.get(), 5, code); }), TSTR_ERR_TOO_LONG);
  auto exact = std::make_unique<u8[]>(7);
  TSTR_CodeCopyChecked(exact.get(), 7, code);
  EXPECT_EQ(std::memcmp(exact.get(), code, 7), 0);
}

TEST_F(Tstr, Searches) {
  // The expected results are offsets into this text: digits at 2, 3 and 8, the space at 4, the
  // underscore at 7 and the terminator at 9.
  const char* t = "ab12 cd_9";
  struct {
    const char* what;
    const char* got;
    const char* want;
  } cases[] = {
      {"first digit", TSTR_FindClassZ(t, CHT_CLASS_DIGIT, 0), t + 2},
      {"last digit", TSTR_FindClassZ(t, CHT_CLASS_DIGIT, TSTR_FIND_BACKWARD), t + 8},
      {"first non-lower", TSTR_FindClassZ(t, CHT_CLASS_LOWER, TSTR_FIND_DIFFERENT), t + 2},
      {"no upper", TSTR_FindClassZ(t, CHT_CLASS_UPPER, 0), nullptr},
      {"no upper, end", TSTR_FindClassZ(t, CHT_CLASS_UPPER, TSTR_FIND_END), t + 9},
      {"any of", TSTR_FindAnyOfZ(t, "_ ", 0), t + 4},
      {"any of backwards", TSTR_FindAnyOfZ(t, "_ ", TSTR_FIND_BACKWARD), t + 7},
      {"first not in set", TSTR_FindAnyOfZ(t, "ab", TSTR_FIND_DIFFERENT), t + 2},
      {"last not in set", TSTR_FindAnyOfZ(t, "9_", TSTR_FIND_DIFFERENT | TSTR_FIND_BACKWARD),
       t + 6},
      {"bytes", TSTR_FindBytes(t, 9, "cd", 2, 0), t + 5},
      {"pattern longer", TSTR_FindText("ab", "abc", 0), nullptr},
  };
  const char* abab = "abab";
  EXPECT_EQ(TSTR_FindText(abab, "ab", TSTR_FIND_BACKWARD), abab + 2);
  // EXPECT_EQ compares the addresses here, not the characters, so an equal character found at
  // another place still fails.
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Backwards with nothing found: one before the start (an address only).
  EXPECT_EQ(reinterpret_cast<uptr>(
                TSTR_FindClassZ(t, CHT_CLASS_UPPER, TSTR_FIND_BACKWARD | TSTR_FIND_END)),
            reinterpret_cast<uptr>(t) - 1);
}

TEST_F(Tstr, TrimAndPad) {
  struct {
    const char* in;
    // 1 trims the end, 2 the start, 3 removes all blanks and 4 reduces a run of them to one. 5
    // takes the next item as the character that the operations after it work on, so {5, 'x', 1, 2}
    // strips "xxaxx" to "a".
    std::initializer_list<int> ops;
    const char* out;
  } trims[] = {
      {"  a  b  ", {1}, "  a  b"}, {"  a  b  ", {2}, "a  b  "},   {"  a  b  ", {3}, "ab"},
      {"a   b", {4}, "a b"},       {"120000", {5, '0', 1}, "12"}, {"xxaxx", {5, 'x', 1, 2}, "a"},
  };
  for (auto& c : trims) {
    char b[16];
    std::strcpy(b, c.in);
    TSTR_Trim(b, c.ops);
    EXPECT_STREQ(b, c.out) << c.in;
  }
  char b[16] = "a";
  EXPECT_EQ(raisedBy([&] { TSTR_Trim(b, {6}); }), TSTR_ERR_TRIM_OPERATION);

  // An odd number of fill characters puts the extra one after the text: width 7 around "ab" gives
  // two before and three after. A text longer than the width stays whole unless the cut flag is
  // given.
  struct {
    const char* in;
    u32 width;
    u32 flags;
    const char* out;
  } pads[] = {{"ab", 5, TSTR_PAD_AFTER, "ab..."},
              {"ab", 5, TSTR_PAD_BEFORE, "...ab"},
              {"ab", 7, TSTR_PAD_CENTRE, "..ab..."},
              {"abcdef", 4, TSTR_PAD_AFTER, "abcdef"},
              {"abcdef", 4, TSTR_PAD_CUT, "abcd"}};
  for (auto& p : pads) {
    // The text may be longer than the width, so the buffer takes the larger of the two plus the
    // terminator: "abcdef" at width 4 needs 7 bytes, not 5.
    auto buf = std::make_unique<char[]>(std::max<size_t>(p.width + 1, std::strlen(p.in) + 1));
    std::strcpy(buf.get(), p.in);
    TSTR_Pad(buf.get(), p.width, '.', p.flags);
    EXPECT_STREQ(buf.get(), p.out) << p.in << " " << p.flags;
  }
}

TEST_F(Tstr, Placeholders) {
  struct {
    const char* at;
    // The length covers the whole placeholder, its number signs included. "%12.3" has selector 12
    // and number 3, but in "%3." no digit follows the point, so the length is 2 and the point
    // stays text.
    u32 ok, fixed, selector, number, length;
  } parses[] = {{"%1 x", 1, 0, 0, 1, 2}, {"%12.3", 1, 0, 12, 3, 5},  {"%x", 0, 0, 0, 0, 0},
                {"%", 0, 0, 0, 0, 0},    {"##1## x", 1, 1, 0, 1, 5}, {"#2", 1, 1, 0, 2, 2},
                {"#", 0, 0, 0, 0, 0},    {"%3.", 1, 0, 0, 3, 2}};
  for (auto& p : parses) {
    // The outputs start at 9, which no row expects, so a field that a successful parse leaves
    // unset shows up.
    u32 f = 9, s = 9, n = 9, l = 9;
    EXPECT_EQ(TSTR_ParsePlaceholder(p.at, &f, &s, &n, &l), p.ok) << p.at;
    if (p.ok) {
      EXPECT_EQ(f, p.fixed) << p.at;
      EXPECT_EQ(s, p.selector) << p.at;
      EXPECT_EQ(n, p.number) << p.at;
      EXPECT_EQ(l, p.length) << p.at;
    }
  }
  u32 f, s, n, l;
  const char* t = "cost 100% of %2";
  // The percent sign at offset 8 has no digit after it and is passed over; the first real
  // placeholder is at 13.
  EXPECT_EQ(TSTR_FindPlaceholder(t, &f, &s, &n, &l), t + 13);

  struct {
    const char* text;
    u32 size;
    // A negative number selects the same placeholder but cuts the value to fit instead of raising.
    // In 5 bytes "a%1b" keeps its final "b" and "xyz" loses its "z".
    i32 n;
    const char* value;
    const char* out;
  } subs[] = {
      {"%1 and %1", 32, 1, "x", "x and x"},
      {"%1 and %2", 32, 1, "%1", "%1 and %2"},  // inserted values are not scanned
      {"%1.2 %1", 32, 1, "v", "%1.2 v"},
      {"[##1##]", 32, 1, "ab", "[ab   ]"},
      {"[##1##] %1", 32, 1, "abcdef", "[*****] %1"},  // too long: stars, and the end
      {"a%1b", 6, -1, "xyz", "axyzb"},
      {"a%1b", 5, -1, "xyz", "axyb"},  // cut to fit
      {"%2", 8, 1, "q", "%2"},
  };
  for (auto& c : subs) {
    auto b = buffer(c.size, c.text);
    // "%1.2" is number 2 with selector 1, so substituting number 1 leaves it alone. A fixed field
    // keeps its five characters, filled with blanks or, for a longer value, with stars.
    TSTR_Substitute(b.get(), c.size, c.n, c.value);
    EXPECT_STREQ(b.get(), c.out) << c.text;
  }
  auto b = buffer(5, "a%1b");
  EXPECT_EQ(raisedBy([&] { TSTR_Substitute(b.get(), 5, 1, "xyz"); }), TSTR_ERR_SUBSTITUTE_LONG);
  EXPECT_STREQ(b.get(), "a%1b");

  char out[32];
  EXPECT_EQ(
      TSTR_FormatArgsV(out, sizeof out, "%1 of %2, 100% %x", {ArgInt(1, 7), ArgText(2, "ten")}),
      17u);
  EXPECT_STREQ(out, "7 of ten, 100% %x");
  EXPECT_EQ(raisedBy([&] { TSTR_FormatArgsV(out, 4, "%1 of", {ArgInt(1, 7)}); }),
            TSTR_ERR_FORMAT_FULL);
}

TEST_F(Tstr, EscapesNumbersQuotesWords) {
  char out[32];
  // Only a complete number that fits a byte is decoded: "<65>" becomes "A", while 300, a letter
  // after the bracket and a missing closing bracket leave the text as it stands.
  EXPECT_EQ(TSTR_DecodeAngles(out, "a<65>b<300><x<7"), 12u);
  EXPECT_STREQ(out, "aAb<300><x<7");
  const char text[] = {'a', 9, 'i', 0x7F, 0};
  // A length of -1 reads up to the terminator. An explicit length, as for withZero below, reads
  // through a zero byte and writes it as "<0>".
  EXPECT_EQ(TSTR_Readable(out, sizeof out, text, -1), 10u);
  EXPECT_STREQ(out, "a<9>i<127>");
  char back[32];
  TSTR_DecodeAngles(back, out);
  EXPECT_STREQ(back, text);
  EXPECT_EQ(raisedBy([&] { TSTR_Readable(out, 10, text, -1); }), TSTR_ERR_READABLE_LONG);
  const char withZero[] = {'x', 0, 'y'};
  EXPECT_EQ(TSTR_Readable(out, sizeof out, withZero, 3), 5u);
  EXPECT_STREQ(out, "x<0>y");
  // A character with the control bit: "i" marked as one.
  CharTables saved = CHT_Tables;
  CHT_Tables.classBits['i'] |= CHT_CLASS_CONTROL;
  TSTR_Readable(out, sizeof out, "i", -1);
  // The class table is global, so it is put back before the check; otherwise later tests would see
  // "i" as a control character.
  CHT_Tables = saved;
  EXPECT_STREQ(out, "<105>");

  struct {
    const char* in;
    u32 size;
    u32 ok;
    const char* out;
  } incs[] = {{"A-099", 8, 1, "A-100"}, {"999", 8, 1, "1000"}, {"x9y", 8, 1, "x10y"},
              {"A-098", 6, 1, "A-099"}, {"99", 3, 0, "99"},    {"none", 8, 0, "none"},
              {"12-39", 6, 1, "12-40"}};
  for (auto& c : incs) {
    auto b = buffer(c.size, c.in);
    // Only the last group of digits counts up, and it keeps its leading zeros. A carry out of it
    // lengthens the text: "999" needs five bytes, while "99" in three has no room, gives 0 and
    // stays unchanged.
    EXPECT_EQ(TSTR_IncrementNumber(b.get(), c.size), c.ok) << c.in;
    EXPECT_STREQ(b.get(), c.out) << c.in;
  }

  const char* q = "\"a,b\"\"c\",next";
  const char* pos = q;
  char word[16];
  // The comma inside the quotes does not end the read, and a doubled quote yields one. The
  // position stops on the comma after the closing quote, at offset 8.
  EXPECT_EQ(TSTR_ReadQuoted(word, sizeof word, &pos, ","), 5u);
  EXPECT_STREQ(word, "a,b\"c");
  EXPECT_EQ(pos, q + 8);
  pos = q;
  EXPECT_EQ(raisedBy([&] { TSTR_ReadQuoted(word, 5, &pos, ","); }), TSTR_ERR_TOO_LONG);

  const char* w = "one  two three";
  // Words start at 0, 5 and 9. Without a next word the result is the text's length, 14. From
  // inside a word the search back finds that word's own start, and a position past the end counts
  // as the end.
  EXPECT_EQ(TSTR_NextWord(w, 0), 5u);
  EXPECT_EQ(TSTR_NextWord(w, 10), 14u);
  EXPECT_EQ(TSTR_PrevWord(w, 5), 0u);
  EXPECT_EQ(TSTR_PrevWord(w, 11), 9u);
  EXPECT_EQ(TSTR_PrevWord(w, 99), 9u);
}

TEST_F(Tstr, RotateAndShift) {
  struct {
    i64 k;
    const char* out;
  } rotations[] = {{1, "fabcde"}, {-1, "bcdefa"}, {4, "cdefab"}, {6, "abcdef"}, {-13, "bcdefa"}};
  for (auto& r : rotations) {
    char b[] = "abcdef";
    // A positive count moves characters towards the end, and counts wrap at the length: -13 over
    // six characters is the same as -1.
    TSTR_Rotate(b, 6, r.k);
    EXPECT_STREQ(b, r.out) << r.k;
  }
  struct {
    i64 position, count, shift;
    const char* out;
  } shifts[] = {{1, 4, 1, "a.bcdf"},  {1, 4, -2, "ade..f"}, {-2, 4, 1, ".acdef"},
                {4, 99, 1, "abcd.e"}, {0, 6, 6, "......"},  {0, 6, INT64_MIN, "......"},
                {7, 3, 1, "abcdef"}};
  for (auto& s : shifts) {
    char b[] = "abcdef";
    // Only the window moves; what leaves it is lost and the gap is filled. Positions outside the
    // text are clipped: from -2, a count of 4 covers just "ab", which becomes ".a". INT64_MIN is a
    // case of its own because it has no positive counterpart in i64.
    TSTR_ShiftFillZ(b, s.position, s.count, s.shift, '.');
    EXPECT_STREQ(b, s.out) << s.position << " " << s.count << " " << s.shift;
  }
}

TEST_F(Tstr, RunLengthPacking) {
  struct {
    std::vector<u8> in;
    // A count byte with the high bit set means a run of the next byte; without it, that many
    // literal bytes follow. A group holds at most 127, so 130 equal bytes become 127 and 3. A pair
    // between other bytes stays literal, while three equal bytes form a run.
    std::vector<u8> packed;
  } cases[] = {
      {std::vector<u8>(10, 7), {0x8A, 7}},
      {std::vector<u8>(130, 7), {0xFF, 7, 0x83, 7}},
      {{5}, {1, 5}},
      {{1, 2, 2, 3, 3, 3, 4}, {3, 1, 2, 2, 0x83, 3, 1, 4}},
      {{}, {}},
  };
  for (auto& c : cases) {
    // The output has exactly the expected packed size, so an encoder asking for spare room would
    // raise here.
    std::vector<u8> out(c.packed.size());
    EXPECT_EQ(TSTR_RleEncode(out.data(), static_cast<u32>(out.size()), c.in.data(),
                             static_cast<u32>(c.in.size())),
              c.packed.size());
    EXPECT_EQ(out, c.packed);
    EXPECT_EQ(TSTR_RleLength(c.packed.data(), static_cast<u32>(c.packed.size())), c.in.size());
  }
  // Output one byte short: the group that does not fit raises.
  std::vector<u8> lit = {1, 2, 3};
  u8 small[3];
  EXPECT_EQ(raisedBy([&] { TSTR_RleEncode(small, 3, lit.data(), 3); }), TSTR_ERR_RLE_LITERAL_FULL);
  std::vector<u8> run(5, 9);
  EXPECT_EQ(raisedBy([&] { TSTR_RleEncode(small, 1, run.data(), 5); }), TSTR_ERR_RLE_RUN_FULL);

  const u8 packed[] = {0x85, 'x', 2, 'a', 'b'};
  u8 out[7];
  EXPECT_EQ(raisedBy([&] { TSTR_RleDecode(out, 6, packed, 5, 0); }), TSTR_ERR_RLE_UNPACK_FULL);
  // The packed data stands for seven bytes. With the cut flag the decoder stops inside the literal
  // group, after its "a".
  EXPECT_EQ(TSTR_RleDecode(out, 6, packed, 5, TSTR_RLE_CUT), 6u);
  EXPECT_EQ(std::memcmp(out, "xxxxxa", 6), 0);
  EXPECT_EQ(TSTR_RleDecode(out, 7, packed, 5, 0), 7u);
  EXPECT_EQ(std::memcmp(out, "xxxxxab", 7), 0);
  const u8 truncated[] = {3, 'a'};
  EXPECT_EQ(raisedBy([&] { TSTR_RleDecode(out, 7, truncated, 2, 0); }), TSTR_ERR_RLE_TRUNCATED);
  const u8 noByte[] = {0x84};
  EXPECT_EQ(raisedBy([&] { TSTR_RleDecode(out, 7, noByte, 1, 0); }), TSTR_ERR_RLE_TRUNCATED);

  // Random data round-trips, also packed and unpacked in place.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; round++) {
    std::vector<u8> data(rng() % 600);
    // About two bytes in three come from just four values, so that runs occur among the literals.
    // The fixed seed repeats the same data in every run.
    for (auto& b : data) b = static_cast<u8>(rng() % 3 ? rng() % 4 : rng());
    u32 n = static_cast<u32>(data.size());
    // Data without runs grows by one count byte for each 127 bytes or part of them, and the spare
    // bytes cover that.
    std::vector<u8> buf(n + n / 127 + 2);
    std::memcpy(buf.data(), data.data(), n);
    u32 packedLen = TSTR_RleEncode(buf.data(), static_cast<u32>(buf.size()), buf.data(), n);
    ASSERT_EQ(TSTR_RleLength(buf.data(), packedLen), n);
    // Packed data can be longer than the original, as one byte packs into two, so the shared
    // buffer must hold the larger of both.
    std::vector<u8> whole(std::max<size_t>(n, packedLen));
    std::memcpy(whole.data(), buf.data(), packedLen);
    ASSERT_EQ(
        TSTR_RleDecode(whole.data(), static_cast<u32>(whole.size()), whole.data(), packedLen, 0),
        n);
    ASSERT_EQ(std::memcmp(whole.data(), data.data(), n), 0) << round;
  }
}

}  // namespace
