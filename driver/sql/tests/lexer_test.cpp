// Tests of the SQL lexer and its expect operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sql/lexer.h"

using namespace sql;

namespace {

// All tokens of a text as "class:text" words, or "!msg:arg" at a failure.
std::string Tokens(const std::string& text) {
  std::vector<char> exact(text.begin(), text.end());  // nothing to read past
  LexPos pos{exact.data(), exact.size()};
  std::string out;
  // At most 100 tokens are read, so a lexer that stopped advancing would end the result in "..."
  // instead of hanging the test.
  for (int guard = 0; guard < 100; ++guard) {
    MsgArgument arg;
    char token[LEX_TOKEN_BUFFER];
    // No expected result has class 99, so a class the lexer left unwritten shows up in the text.
    std::uint16_t cls = 99;
    LexPos next;
    const MsgNumber rc = LEX_NextToken(arg, pos, token, &cls, &next);
    if (!out.empty()) out += " ";
    if (rc != 0) return out + "!" + std::to_string(rc) + ":" + arg.text;
    if (cls == LEX_TOK_END) return out + "0";
    out += std::to_string(cls) + ":" + token;
    pos = next;
  }
  return out + "...";
}

struct Case {
  const char* text;
  const char* tokens;
};

// The digit before each colon is the token class. A "!" continues a word already begun but
// otherwise starts a symbol, so a!=b reads as a!, = and b, while a != b holds the symbol !=.
// Double quotes turn a keyword into an identifier: SELECT is class 5 bare and class 4 quoted.
// Tokens need no space between them: 12abc gives the number 12 and the word abc.
const Case kCases[] = {
    {"", "0"},
    {" \t\r\n ", "0"},
    {"SELECT a FROM t WHERE b='it''s'", "5:SELECT 4:a 5:FROM 4:t 5:WHERE 4:b 1:= 3:it's 0"},
    {"select Select sElEcT \"SELECT\"", "5:select 5:Select 5:sElEcT 4:SELECT 0"},
    {"a<>b a<=b a<b a>=b a>b", "4:a 1:<> 4:b 4:a 1:<= 4:b 4:a 1:< 4:b 4:a 1:>= 4:b 4:a 1:> 4:b 0"},
    {"a!b", "4:a!b 0"},
    {"a!=b", "4:a! 1:= 4:b 0"},
    {"a != b ! c", "4:a 1:!= 4:b 1:! 4:c 0"},
    {"()*+,/=?.-", "1:( 1:) 1:* 1:+ 1:, 1:/ 1:= 1:? 1:. 1:- 0"},
    {"1.2.3", "!1016:1.2"},
    {".5 5. t.c 12abc", "2:.5 2:5. 4:t 1:. 4:c 2:12 4:abc 0"},
    {"t;", "4:t; 0"},
    {"[Name] #x $y a'b", "4:[Name] 4:#x 4:$y 4:a'b 0"},
    {"''", "3: 0"},
    {"'a''", "!1013:"},
    {"'abc", "!1013:"},
    {"\"\"", "4: 0"},
    {"\"a''b\"", "4:a''b 0"},
    {"\"abc", "!1013:"},
    {"{d '1999-01-31'}", "6:{d '1999-01-31'} 0"},
    {"{d '1999-01-31'", "!1013:"},
    {"--(*vendor(Microsoft),product(ODBC) d '1999-01-31' *)--",
     "6:--(*vendor(Microsoft),product(ODBC) d '1999-01-31' *)-- 0"},
    {"--(*vendor(Microsoft),product(ODBC) d '1999-01-31' *)-", "!1013:"},
    {"-- a comment", "!1013:"},
    {"--x-- y", "6:--x-- 4:y 0"},
    {"a-b", "4:a 1:- 4:b 0"},
    {"a.", "4:a 1:. 0"},
    {"x\xe9y \x01z", "4:x\xe9y 4:\x01z 0"},  // bytes above 127 and control bytes are word bytes
    {"Where\tnull", "5:Where 5:null 0"},
};

TEST(Lexer, TokenTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Tokens(c.text), c.tokens);
  }
  // A NUL inside the text is the end of the statement.
  EXPECT_EQ(Tokens(std::string("ab\0cd", 5)), "4:ab 0");
  // A NUL inside a brace escape is copied.
  EXPECT_EQ(Tokens(std::string("{a\0b}", 5)).substr(0, 4), "6:{a");
}

// Each pair reads a token of exactly the limit and then one a character longer. The longer one
// gives 1014, with the 255 characters collected so far as its argument.
TEST(Lexer, EveryLimitIs255AndAFailureNamesTheTokenSoFar) {
  const std::string w255(255, 'w');
  EXPECT_EQ(Tokens(w255), "4:" + w255 + " 0");
  EXPECT_EQ(Tokens(w255 + "w"), "!1014:" + w255);
  const std::string d255(255, '7');
  EXPECT_EQ(Tokens(d255), "2:" + d255 + " 0");
  EXPECT_EQ(Tokens(d255 + "7"), "!1014:" + d255);
  const std::string s255(255, 's');
  // The quotes do not count, so 257 characters of text make a token of 255.
  EXPECT_EQ(Tokens("'" + s255 + "'"), "3:" + s255 + " 0");
  EXPECT_EQ(Tokens("'" + s255 + "s'"), "!1014:" + s255);
  EXPECT_EQ(Tokens("\"" + s255 + "\""), "4:" + s255 + " 0");
  EXPECT_EQ(Tokens("\"" + s255 + "s\""), "!1014:" + s255);
  // A brace escape: 255 characters before its "}", the "{" included.
  const std::string b254(254, 'b');
  // The count is 1 + 254 = 255. The closing brace is stored as well, so the token has 256
  // characters and needs 257 bytes with its NUL.
  EXPECT_EQ(Tokens("{" + b254 + "}"), "6:{" + b254 + "} 0");
  EXPECT_EQ(Tokens("{" + b254 + "b}"), "!1014:{" + b254);
  // A long escape: 254 characters from the second dash to the closing dashes.
  const std::string l253(253, 'l');
  // The second dash and 253 letters make 254. The stored token has 2 + 253 + 2 = 257 characters,
  // so LEX_TOKEN_BUFFER must be at least 258.
  EXPECT_EQ(Tokens("--" + l253 + "--"), "6:--" + l253 + "-- 0");
  EXPECT_EQ(Tokens("--" + l253 + "l--"), "!1014:--" + l253);
}

TEST(Lexer, PositionsAndCountsAdvanceExactly) {
  const char text[] = "  abc  ";
  MsgArgument arg;
  char token[LEX_TOKEN_BUFFER];
  std::uint16_t cls = 0;
  LexPos next;
  ASSERT_EQ(LEX_NextToken(arg, LexPos{text, 7}, token, &cls, &next), 0);
  // Two spaces and three letters are consumed, which leaves 7 - 5 = 2. The trailing spaces wait
  // for the next call.
  EXPECT_EQ(next.p, text + 5);
  EXPECT_EQ(next.left, 2u);
  // The same variable is the start of this call and takes its result, as in a caller that steps
  // through a text.
  ASSERT_EQ(LEX_NextToken(arg, next, token, &cls, &next), 0);
  EXPECT_EQ(cls, LEX_TOK_END);
  EXPECT_EQ(next.p, text + 7);
  EXPECT_EQ(next.left, 0u);
  // On a NUL the position stays on it.
  const char nul[] = " \0x";
  // Of the three bytes given, the leading space is skipped and the x behind the NUL is not
  // reached.
  ASSERT_EQ(LEX_NextToken(arg, LexPos{nul, 3}, token, &cls, &next), 0);
  EXPECT_EQ(cls, LEX_TOK_END);
  EXPECT_EQ(next.p, nul + 1);
  EXPECT_EQ(LEX_IsKeyword("varp"), LEX_TOK_KEYWORD);
  // Since union is an ordinary word, the parser can take it as a correlation name after a table,
  // which its refusal table expects.
  EXPECT_EQ(LEX_IsKeyword("union"), LEX_TOK_IDENT);
}

// The keyword lookup searches the table by its order: every entry in any
// case is a keyword, and any other word is one exactly when the table holds
// it in another case (a prefix, an extension, a letter outside a-z, longer
// than the longest entry).
TEST(Lexer, KeywordsAreExactlyTheTableInAnyCase) {
  // A strict order between neighbours proves that the whole table is sorted and has no duplicates.
  // The i + 1 form avoids the unsigned wrap that a count of zero would cause in count - 1.
  for (std::size_t i = 0; i + 1 < LEX_KEYWORD_COUNT; ++i)
    EXPECT_LT(std::strcmp(LEX_Keywords[i], LEX_Keywords[i + 1]), 0) << "out of order at " << i;
  // This linear scan does not depend on the order of the table, so it can judge the lookup that
  // does.
  const auto in_table = [](const std::string& w) {
    for (const char* k : LEX_Keywords)
      if (LEX_EqualNoCase(w.c_str(), k)) return true;
    return false;
  };
  std::vector<std::string> others = {"",          "A",   "DISTINCTS", "distinct1",
                                     "S\xC9LECT", "NO_", "Bench"};
  for (const char* k : LEX_Keywords) {
    std::string lower(k), mixed(k);
    for (std::size_t i = 0; i < lower.size(); ++i) {
      // The arithmetic is right for A to Z only, so an entry with a digit or underscore would need
      // another way to be lowered.
      lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
      // Odd positions are lowered, so SELECT becomes SeLeCt.
      if (i % 2) mixed[i] = lower[i];
    }
    for (const std::string& w : {std::string(k), lower, mixed})
      EXPECT_EQ(LEX_IsKeyword(w.c_str()), LEX_TOK_KEYWORD) << w;
    // A longer or shorter variant may itself be another entry, so the expected class is taken from
    // in_table and not assumed.
    for (const std::string& w :
         {lower + "s", lower + "p", lower.substr(0, lower.size() - 1), "_" + lower, lower + "\xC9"})
      others.push_back(w);
  }
  for (const std::string& w : others)
    EXPECT_EQ(LEX_IsKeyword(w.c_str()), in_table(w) ? LEX_TOK_KEYWORD : LEX_TOK_IDENT) << w;
}

TEST(Lexer, ExpectSignedNumber) {
  static const std::string nines(255, '9');
  // A null token means the argument is not checked. Spaces between sign and digits vanish, a plus
  // sign and a trailing point are dropped, and 0xFFFF is the scale of a number without a point,
  // while "7." has scale 0. The 255 nines are within the token limit, so their 1016 is not the
  // 1014 of an overlong token.
  struct C {
    const char* text;
    MsgNumber rc;
    double value;
    std::uint16_t scale;
    const char* token;
  } cases[] = {
      {"- 12.50", 0, -12.5, 2, "-12.50"}, {"7.", 0, 7.0, 0, "7"},
      {"+42", 0, 42.0, 0xFFFF, "42"},     {".5", 0, 0.5, 1, ".5"},
      {"-.25", 0, -0.25, 2, "-.25"},      {"abc", 1015, 0, 0, "<number>"},
      {"- x", 1015, 0, 0, "<number>"},    {nines.c_str(), 1016, 0, 0, nullptr},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.text);
    MsgArgument arg;
    char token[LEX_TOKEN_BUFFER];
    LexPos pos{c.text, std::strlen(c.text)};
    // Neither preset occurs among the expected results, so an output left unwritten on success is
    // noticed.
    double value = -1;
    std::uint16_t scale = 1234;
    EXPECT_EQ(LEX_ExpectSignedNumber(arg, pos, token, &value, &scale), c.rc);
    if (c.rc == 0) {
      EXPECT_DOUBLE_EQ(value, c.value);
      EXPECT_EQ(scale, c.scale);
      EXPECT_STREQ(token, c.token);
      EXPECT_EQ(pos.left, 0u);
    } else {
      if (c.token != nullptr) {
        EXPECT_STREQ(arg.text, c.token);
      }
      EXPECT_EQ(pos.p, c.text);  // not moved
    }
  }
}

TEST(Lexer, ExpectOperations) {
  MsgArgument arg;
  char token[LEX_TOKEN_BUFFER];
  auto at = [](const char* s) { return LexPos{s, std::strlen(s)}; };

  LexPos pos = at("  ");
  // Running out of text gives 1013, while a wrong token gives 1015 and names what was wanted.
  EXPECT_EQ(LEX_ExpectKeyword(arg, pos, token, "FROM"), 1013);
  pos = at("\"FROM\"");
  // Quoting makes FROM an identifier, which no longer matches the keyword.
  EXPECT_EQ(LEX_ExpectKeyword(arg, pos, token, "FROM"), 1015);
  EXPECT_STREQ(arg.text, "FROM");
  pos = at("from x");
  EXPECT_EQ(LEX_ExpectKeyword(arg, pos, token, "FROM"), 0);
  // Only the four letters are consumed; the space and the x stay.
  EXPECT_EQ(pos.left, 2u);
  pos = at("x");
  // A null word accepts any keyword, so the message can only name the kind. LEX_ExpectSymbol
  // follows the same rule.
  EXPECT_EQ(LEX_ExpectKeyword(arg, pos, token, nullptr), 1015);
  EXPECT_STREQ(arg.text, "<keyword>");

  pos = at("a");
  EXPECT_EQ(LEX_ExpectSymbol(arg, pos, token, nullptr), 1015);
  EXPECT_STREQ(arg.text, "<symbol>");
  pos = at("<=");
  // The lexer takes "<=" as one symbol, and it is not split to satisfy "<".
  EXPECT_EQ(LEX_ExpectSymbol(arg, pos, token, "<"), 1015);
  EXPECT_STREQ(arg.text, "<");

  std::uint32_t n = 0;
  // This is 2^32 - 1, the largest value the result can hold; one more is refused.
  pos = at("4294967295");
  EXPECT_EQ(LEX_ExpectUnsigned(arg, pos, token, &n), 0);
  EXPECT_EQ(n, 4294967295u);
  pos = at("4294967296");
  EXPECT_EQ(LEX_ExpectUnsigned(arg, pos, token, &n), 1016);
  pos = at("12.5");
  EXPECT_EQ(LEX_ExpectUnsigned(arg, pos, token, &n), 1016);
  // For a fraction the argument starts at the point and leaves out the 12.
  EXPECT_STREQ(arg.text, ".5");
  pos = at("x");
  EXPECT_EQ(LEX_ExpectUnsigned(arg, pos, token, &n), 1016);
  EXPECT_STREQ(arg.text, "x");

  ParseTreePtr tree(PRS_NewTree(nullptr));
  BlockIndex b = PRS_NONE;
  pos = at("'x y'");
  // The text goes into a block of the tree, and b receives the index of that block.
  EXPECT_EQ(LEX_ExpectString(arg, pos, token, *tree, &b), 0);
  EXPECT_STREQ(tree->text(b), "x y");
  pos = at("x");
  EXPECT_EQ(LEX_ExpectString(arg, pos, token, *tree, &b), 1015);
  EXPECT_STREQ(arg.text, "<string>");
  pos = at("select");
  EXPECT_EQ(LEX_ExpectIdentifier(arg, pos, token, *tree, &b), 1015);
  EXPECT_STREQ(arg.text, "<identifier>");
}

TEST(Lexer, BinaryLiteralReadsRawHexDigits) {
  ParseTreePtr tree(PRS_NewTree(nullptr));
  MsgArgument arg;
  struct C {
    const char* text;
    MsgNumber rc;
    std::vector<unsigned char> bytes;
    std::size_t left;
  } cases[] = {
      {" 0x4142 x", 0, {0x41, 0x42}, 2},
      {"0x414", 0, {0x41}, 0},
      {"0xaBcD", 0, {0xAB, 0xCD}, 0},
      {"0x", 0, {}, 0},
      {"0X41", 1015, {}, 0},
      {"41", 1015, {}, 0},
      {"0", 1015, {}, 0},
      {"   ", 1013, {}, 0},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> exact(c.text, c.text + std::strlen(c.text));
    LexPos pos{exact.data(), exact.size()};
    BlockIndex b = PRS_NONE;
    ASSERT_EQ(LEX_ReadBinaryLiteral(arg, pos, *tree, &b), c.rc);
    if (c.rc != 0) continue;
    std::uint32_t count = 0;
    // The block starts with a four-byte count and the bytes follow at offset 4. Digits pair up and
    // an odd last one is dropped, so 0x414 gives a count of 1 and the byte 0x41. Copying the count
    // out needs no alignment.
    std::memcpy(&count, tree->blockData(b), 4);
    ASSERT_EQ(count, c.bytes.size());
    // An empty vector may have a null data pointer, which memcmp must not be given.
    if (count > 0) {
      EXPECT_EQ(std::memcmp(tree->blockData(b) + 4, c.bytes.data(), count), 0);
    }
    EXPECT_EQ(pos.left, c.left);
  }
  EXPECT_TRUE(LEX_IsHexDigit('f'));
  EXPECT_FALSE(LEX_IsHexDigit('g'));
  EXPECT_EQ(LEX_HexDigitValue('F'), 15u);
}

}  // namespace
