// Tests of the identifier translation, the reserved words, the catalog
// pattern match and the in-place text helpers.
#include "glue/isam_ident.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using namespace glue;

// The modes differ in how much they replace. DSN_IDENT_ALNUM turns "Unit Price ($)" into 16
// characters from 14: space and brackets each become "_", "$" becomes "USD", and control codes
// vanish. DSN_IDENT_NO_SPACE replaces space, "." and "?", DSN_IDENT_NO_DOT keeps the space, and
// DSN_IDENT_ALL only marks reserved words.
TEST(IsamIdent, TranslatesByMode) {
  struct Case {
    i32 mode;
    // A literal is split after \xDF because the "e" that follows is a hex digit and would be read
    // into the escape.
    std::string in, out;
  } cases[] = {
      {DSN_IDENT_ALNUM, "Unit Price ($)", "Unit_Price__USD_"},
      {DSN_IDENT_ALNUM, "Disc. %", "Disc__Pct"},
      {DSN_IDENT_ALNUM,
       "Gr\xF6\xDF"
       "e",
       "Gro_e"},
      {DSN_IDENT_ALNUM, "\x01Tab\x1F", "Tab"},
      {DSN_IDENT_ALNUM, "order", "order_"},  // reserved once translated
      {DSN_IDENT_ALNUM, " !\"#$%&'()*+,-./", "____USDPct__________"},
      {DSN_IDENT_ALNUM, ":;<=>?@[\\]^`{|}~\x7F\x80\xA0\xBF", "____________________"},
      // Every code from 192 to 255 in order.
      {DSN_IDENT_ALNUM,
       "\xC0\xC1\xC2\xC3\xC4\xC5\xC6\xC7\xC8\xC9\xCA\xCB\xCC\xCD\xCE\xCF"
       "\xD0\xD1\xD2\xD3\xD4\xD5\xD6\xD7\xD8\xD9\xDA\xDB\xDC\xDD\xDE\xDF"
       "\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\xEB\xEC\xED\xEE\xEF"
       "\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF7\xF8\xF9\xFA\xFB\xFC\xFD\xFE\xFF",
       "AAAAAAAECEEEEIIII"
       "DNOOOOO_OUUUUY__"
       "aaaaaaaeceeeeiiii"
       "dnooooo_ouuuuy_y"},
      {DSN_IDENT_NO_SPACE, "No.", "No_"},
      {DSN_IDENT_NO_SPACE, "Sales Line?", "Sales_Line_"},
      {DSN_IDENT_NO_DOT, "Sales Line?", "Sales Line_"},
      {DSN_IDENT_NO_DOT, "No.", "No_"},
      {DSN_IDENT_ALL, "Order", "Order_"},
      {DSN_IDENT_ALL, "Orders", "Orders"},
      {DSN_IDENT_ALL, "SELECTED", "SELECTED"},
      {DSN_IDENT_ALL, "Select", "Select_"},
      {DSN_IDENT_ALL, "No. $", "No. $"},
      {DSN_IDENT_NO_SPACE, "as", "as_"},
      // A mode that names none of the four leaves the name as mode 0 does.
      {7, "No. x", "No. x"},
      {-1, "Order", "Order_"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ISAM_Translate(c.in, c.mode), c.out) << c.mode << " " << c.in;
}

TEST(IsamIdent, ReservedWordsAreWholeNamesWithoutCase) {
  for (const char* word : {"DELETE", "as", "VarBinary", "precision", "Current", "ALL", "user"})
    EXPECT_TRUE(ISAM_IsReservedWord(word)) << word;
  // Near misses: a longer word, a prefix, a space inside, a word already marked. "\xC4S" becomes
  // reserved only once translation has turned its first byte into "A".
  for (const char* word : {"", "SELECTED", "ORDERS", "AL", "A S", "\xC4S", "DELETE_"})
    EXPECT_FALSE(ISAM_IsReservedWord(word)) << word;
}

TEST(IsamIdent, BuffersHoldTheLongestTranslation) {
  ISAM_IdentifierMode = DSN_IDENT_ALNUM;
  const std::string name(30, '$');
  // Room for three characters from each "$", so 90, and the terminator.
  char out[ISAM_TranslatedSize(30)];
  EXPECT_EQ(ISAM_TranslateIdentifier(out, sizeof out, name.c_str()), 90u);
  std::string want;
  for (int i = 0; i < 30; i++) want += "USD";
  EXPECT_EQ(std::string(out), want);
  // A shorter buffer is never overrun: the name is cut, its length told.
  char small[8];
  // The result is the full length, 16, though only seven characters and the terminator fit, so a
  // caller can detect the cut by comparing it with the size.
  EXPECT_EQ(ISAM_TranslateIdentifier(small, sizeof small, "Unit Price ($)"), 16u);
  EXPECT_EQ(std::string(small), "Unit_Pr");
  // Reserved words need the mark on top: "IN" gives three characters.
  char in[ISAM_TranslatedSize(2)];
  ISAM_TranslateIdentifier(in, sizeof in, "IN");
  EXPECT_EQ(std::string(in), "IN_");
  // The mode is a global that ISAM_TranslateIdentifier reads, so it is put back for the tests that
  // follow.
  ISAM_IdentifierMode = DSN_IDENT_NO_DOT;
}

// The matching rule as a direct recursion, the reference for the matcher.
bool Reference(const char* t, const char* p) {
  if (*p == 0) return *t == 0;
  if (*p == '%') {
    if (p[1] == 0) return true;
    // The end of the text is tested after the attempt, since "%" may also swallow everything and
    // leave the empty rest to match.
    for (const char* s = t;; s++) {
      if (Reference(s, p + 1)) return true;
      if (*s == 0) return false;
    }
  }
  // Has to follow the "%" branch: an empty text still matches "%", but no other pattern character.
  if (*t == 0) return false;
  if (*p == '_') return Reference(t + 1, p + 1);
  // A backslash that ends the pattern has nothing to escape and falls through to the plain
  // comparison, so "a\" matches itself.
  if (*p == '\\' && p[1] != 0) return p[1] == *t && Reference(t + 1, p + 2);
  return *p == *t && Reference(t + 1, p + 1);
}

TEST(IsamIdent, MatchesCatalogPatterns) {
  struct Case {
    const char* text;
    const char* pattern;
    int match;
  } cases[] = {
      {"Customer", "Cust%", 1},
      {"Cust", "Cust%", 1},
      {"customer", "Cust%", 0},
      {"Cust", "C_st", 1},
      {"Cst", "C_st", 0},
      {"100%", "100\\%", 1},
      {"1000", "100\\%", 0},
      {"100", "100\\%", 0},
      {"", "%a", 0},
      {"", "%", 1},
      {"", "", 1},
      {"a", "", 0},
      {"abc", "%b%", 1},
      {"ab", "a%c", 0},
      {"a_b", "a\\_b", 1},
      {"axb", "a\\_b", 0},
      {"a\\", "a\\", 1},
      {"mississippi", "%iss%ppi", 1},
      {"ab", "_%_", 1},
      {"a", "_%_", 0},
      {"Sales Line", "Sales%Line%", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ISAM_MatchPattern(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
  EXPECT_EQ(ISAM_MatchPattern(nullptr, "%"), 0);
}

TEST(IsamIdent, MatchAgreesWithTheRecursiveRule) {
  // The fixed seed gives the same pairs on each run, so a mismatch can be reproduced.
  std::mt19937 random(20);
  const char alphabet[] = "ab%_\\";
  auto make = [&](std::size_t most) {
    std::string s(random() % (most + 1), 'a');
    for (char& ch : s) ch = alphabet[random() % 5];
    return s;
  };
  // Texts of at most 7 and patterns of at most 6 characters keep the recursion cheap, while the
  // small alphabet makes wildcards and escapes collide often.
  for (int i = 0; i < 20000; i++) {
    const std::string text = make(7), pattern = make(6);
    ASSERT_EQ(ISAM_MatchPattern(text.c_str(), pattern.c_str()) == 1,
              Reference(text.c_str(), pattern.c_str()))
        << text << " ~ " << pattern;
  }
}

TEST(IsamIdent, ManyPercentSignsFinishAtOnce) {
  // Thirty "%a" units and a "b" the text does not hold: the recursion would
  // try every way of placing the thirty runs.
  std::string pattern;
  for (int i = 0; i < 30; i++) pattern += "%a";
  const std::string text(5000, 'a');
  EXPECT_EQ(ISAM_MatchPattern(text.c_str(), (pattern + "b").c_str()), 0);
  EXPECT_EQ(ISAM_MatchPattern(text.c_str(), pattern.c_str()), 1);
  EXPECT_EQ(ISAM_MatchPattern((text + "b").c_str(), (std::string(30, '%') + "b").c_str()), 1);
}

TEST(IsamIdent, ConvertsInPlace) {
  struct Case {
    std::string in, upper;
  } cases[] = {
      {"abc xyz 09_", "ABC XYZ 09_"},
      {"\xE0\xE9\xF6\xFE\xF7\xDF\xB5", "\xC0\xC9\xD6\xDE\xF7\xDF\xB5"},
      {"\x9A\x9C\x9E\xFF", "\x8A\x8C\x8E\x9F"},
      {"", ""},
  };
  for (Case c : cases) {
    // 0xF7 lies among letters that move down by 0x20 but is the division sign, so it must stay.
    // 0xFF goes to 0x9F, outside that shift.
    ISAM_UpperInPlace(c.in.data());
    EXPECT_EQ(c.in, c.upper);
  }
  std::string text = "M\x81ller";  // OEM 850
  ISAM_OemToAnsiInPlace(text.data());
  EXPECT_EQ(text, "M\xFCller");
  ISAM_AnsiToOemInPlace(text.data());
  EXPECT_EQ(text, "M\x81ller");
  // Null is accepted by all three helpers; the check is that the calls return.
  ISAM_UpperInPlace(nullptr);
  ISAM_OemToAnsiInPlace(nullptr);
  ISAM_AnsiToOemInPlace(nullptr);
}

}  // namespace
