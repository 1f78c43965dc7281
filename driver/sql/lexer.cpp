// lexer.cpp: the SQL lexer and its expect operations.
//
// Every scan checks the characters left before it reads one, so a statement
// text given with a length is never read past its end, whatever it holds.
#include "sql/lexer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace sql {

// LEX_IsKeyword searches this table with std::binary_search, so the entries must stay in byte
// order and in capitals: ASC stands after AS, and VALUES before VAR because L sorts before R. A
// new entry also needs LEX_KEYWORD_COUNT raised, and kLongest as well if it has more than 8
// characters.
const char* const LEX_Keywords[LEX_KEYWORD_COUNT] = {
    "ALL",    "AND",    "AS",     "ASC",      "AVG",    "BETWEEN", "BY",    "COUNT",
    "CREATE", "DELETE", "DESC",   "DISTINCT", "DROP",   "FROM",    "GROUP", "HAVING",
    "IN",     "INSERT", "INTO",   "IS",       "LIKE",   "MAX",     "MIN",   "NOT",
    "NULL",   "OR",     "ORDER",  "SELECT",   "SET",    "SQL",     "STDEV", "STDEVP",
    "SUM",    "TABLE",  "UPDATE", "USER",     "VALUES", "VAR",     "VARP",  "WHERE",
};

namespace {

unsigned char Fold(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters that end a word (besides the end of the text).
bool EndsWord(char c) {
  // Each of these characters is either skipped as a blank or handled before the word scan in
  // LEX_NextToken, so a word there has at least one character. A character added here needs its
  // own handling there, or a word could come out empty and the position would not move.
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case '<':
    case '=':
    case '>':
    case '?':
      return true;
    default:
      return false;
  }
}

// Token text of `n` characters into the buffer, with its NUL.
void Put(char* token, const char* from, std::size_t n) {
  std::memcpy(token, from, n);
  token[n] = '\0';
}

MsgNumber Fail(MsgArgument& arg, MsgNumber msg, std::string_view text) {
  arg.set(text);
  return msg;
}

MsgNumber FailNoArg(MsgArgument& arg, MsgNumber msg) {
  arg.clear();
  return msg;
}

}  // namespace

// Both texts are folded in step, and the difference test comes before the NUL test: when one text
// ends first, its 0 differs from the other's character, so the loop stops there and reads neither
// text past its NUL.
bool LEX_EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const unsigned char x = Fold(static_cast<unsigned char>(*a));
    const unsigned char y = Fold(static_cast<unsigned char>(*b));
    if (x != y) return false;
    if (x == 0) return true;
  }
}

std::uint16_t LEX_IsKeyword(const char* word) {
  // Every word of a statement is asked, most of them names: the word is
  // folded once (a keyword is at most 8 capitals) and looked for in the
  // table, which is in byte order, instead of compared with each entry.
  constexpr std::size_t kLongest = 8;
  char folded[kLongest + 1];
  std::size_t n = 0;
  for (; word[n] != '\0'; ++n) {
    if (n == kLongest) return LEX_TOK_IDENT;
    folded[n] = static_cast<char>(Fold(static_cast<unsigned char>(word[n])));
  }
  folded[n] = '\0';
  const auto less = [](const char* a, const char* b) { return std::strcmp(a, b) < 0; };
  return std::binary_search(std::begin(LEX_Keywords), std::end(LEX_Keywords),
                            static_cast<const char*>(folded), less)
             ? LEX_TOK_KEYWORD
             : LEX_TOK_IDENT;
}

MsgNumber LEX_NextToken(MsgArgument& arg, LexPos at, char* token, std::uint16_t* cls,
                        LexPos* next) {
  const char* p = at.p;
  std::size_t left = at.left;
  if (p == nullptr) left = 0;
  while (left > 0 && IsBlank(*p)) {
    ++p;
    --left;
  }
  token[0] = '\0';
  // A NUL ends the statement even when characters are left after it. As the position does not pass
  // the NUL, asking again gives LEX_TOK_END again.
  if (left == 0 || *p == '\0') {
    *cls = LEX_TOK_END;
    *next = LexPos{p, left};
    return SQL_MSG_OK;
  }

  const char c = *p;
  std::size_t n = 0;  // characters of the text the token covers
  std::uint16_t kind = LEX_TOK_SYMBOL;

  switch (c) {
    case '!':
    case '>':
      // The second character is looked at only when left is at least 2. For ">=5" n is 2 and the
      // token is ">="; for "> =" n is 1 and the "=" comes as the next token.
      n = (left >= 2 && p[1] == '=') ? 2 : 1;
      Put(token, p, n);
      break;
    case '<':
      n = (left >= 2 && (p[1] == '=' || p[1] == '>')) ? 2 : 1;
      Put(token, p, n);
      break;
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '/':
    case '=':
    case '?':
      n = 1;
      Put(token, p, n);
      break;
    case '-':
      // Traced for "--x--": the dash at index 1 has x behind it and is copied, x is copied, and at
      // index 3 two dashes meet, so the token is the whole text and n is 5. In "---" the pair is
      // already met at index 1, which gives the token "---". A single dash goes to the else branch
      // as a symbol.
      if (left >= 2 && p[1] == '-') {
        // Long escape: the first dash, then from the second dash on up
        // to a dash that another dash follows, then those two dashes.
        std::size_t len = 0;
        token[len++] = '-';
        std::size_t i = 1;
        for (;;) {
          // Unlike the quoted scans below, this one does not stop at a NUL: the NUL is copied, and
          // only the end of the text leaves the escape unclosed.
          if (i >= left) return FailNoArg(arg, SQL_MSG_UNEXPECTED_END);
          if (p[i] == '-' && i + 1 < left && p[i + 1] == '-') break;
          if (len - 1 >= LEX_MAX_LONG_ESCAPE) {
            return Fail(arg, SQL_MSG_TOKEN_TOO_LARGE, std::string_view(token, len));
          }
          token[len++] = p[i++];
        }
        token[len++] = '-';
        token[len++] = '-';
        token[len] = '\0';
        n = i + 2;
        kind = LEX_TOK_ESCAPE;
      } else {
        n = 1;
        Put(token, p, n);
      }
      break;
    case '\'': {
      std::size_t len = 0;
      std::size_t i = 1;
      for (;;) {
        if (i >= left || p[i] == '\0') return FailNoArg(arg, SQL_MSG_UNEXPECTED_END);
        if (p[i] == '\'') {
          // A quote that another one follows stays inside the string. The text 'it''s' gives the
          // token it's with n = 7: both inner quotes count as covered, one is stored.
          if (i + 1 < left && p[i + 1] == '\'') {
            i += 2;  // a doubled quote is one quote of the text
          } else {
            ++i;
            break;
          }
        } else {
          ++i;
        }
        if (len >= LEX_MAX_TOKEN) {
          return Fail(arg, SQL_MSG_TOKEN_TOO_LARGE, std::string_view(token, len));
        }
        // In both branches i is already past the character to store; after a doubled quote, p[i -
        // 1] is the second of the pair.
        token[len++] = p[i - 1];
      }
      token[len] = '\0';
      n = i;
      kind = LEX_TOK_STRING;
      break;
    }
    case '"': {
      std::size_t len = 0;
      std::size_t i = 1;
      for (;;) {
        if (i >= left || p[i] == '\0') return FailNoArg(arg, SQL_MSG_UNEXPECTED_END);
        if (p[i] == '"') break;
        if (len >= LEX_MAX_TOKEN) {
          return Fail(arg, SQL_MSG_TOKEN_TOO_LARGE, std::string_view(token, len));
        }
        token[len++] = p[i++];
      }
      token[len] = '\0';
      n = i + 1;
      kind = LEX_TOK_IDENT;  // never a keyword
      break;
    }
    case '{': {
      std::size_t len = 0;
      std::size_t i = 0;
      for (;;) {
        if (i >= left) return FailNoArg(arg, SQL_MSG_UNEXPECTED_END);
        // Index 0 is the opening brace, which is copied like the rest, so the token keeps both
        // braces. Nested braces are not counted: the first "}" closes the escape.
        if (i > 0 && p[i] == '}') break;
        if (len >= LEX_MAX_TOKEN) {
          return Fail(arg, SQL_MSG_TOKEN_TOO_LARGE, std::string_view(token, len));
        }
        token[len++] = p[i++];  // a NUL inside is copied
      }
      token[len++] = '}';
      token[len] = '\0';
      n = i + 1;
      kind = LEX_TOK_ESCAPE;
      break;
    }
    default:
      // A point starts a number only when a digit follows, so ".5" is a number while the point in
      // "t.c" is a symbol. A sign is not part of the number; LEX_ExpectSignedNumber joins the two.
      if (IsDigit(c) || (c == '.' && left >= 2 && IsDigit(p[1]))) {
        bool point = false;
        std::size_t i = 0;
        while (i < left && (IsDigit(p[i]) || p[i] == '.')) {
          if (p[i] == '.') {
            if (point) {
              return Fail(arg, SQL_MSG_MALFORMED_NUMBER, std::string_view(p, i));
            }
            point = true;
          }
          if (i >= LEX_MAX_TOKEN) {
            return Fail(arg, SQL_MSG_TOKEN_TOO_LARGE, std::string_view(p, i));
          }
          ++i;
        }
        n = i;
        Put(token, p, n);
        kind = LEX_TOK_NUMBER;
      } else if (c == '.') {
        n = 1;
        Put(token, p, n);
      } else {
        std::size_t i = 0;
        while (i < left && !EndsWord(p[i])) {
          if (i >= LEX_MAX_TOKEN) {
            return Fail(arg, SQL_MSG_TOKEN_TOO_LARGE, std::string_view(p, i));
          }
          ++i;
        }
        n = i;
        Put(token, p, n);
        kind = LEX_IsKeyword(token);
      }
      break;
  }
  *cls = kind;
  *next = LexPos{p + n, left - n};
  return SQL_MSG_OK;
}

MsgNumber LEX_ExpectSymbol(MsgArgument& arg, LexPos& pos, char* token, const char* wanted) {
  std::uint16_t cls = 0;
  LexPos next;
  const MsgNumber rc = LEX_NextToken(arg, pos, token, &cls, &next);
  if (rc != SQL_MSG_OK) return rc;
  if (cls != LEX_TOK_SYMBOL || (wanted != nullptr && std::strcmp(token, wanted) != 0)) {
    return Fail(arg, SQL_MSG_TOKEN_EXPECTED, wanted != nullptr ? wanted : "<symbol>");
  }
  pos = next;
  return SQL_MSG_OK;
}

MsgNumber LEX_ExpectKeyword(MsgArgument& arg, LexPos& pos, char* token, const char* wanted) {
  const char* want = wanted != nullptr ? wanted : "<keyword>";
  // A quoted name is never a keyword; it is refused before it is read.
  LexPos at = pos;
  while (at.left > 0 && IsBlank(*at.p)) {
    ++at.p;
    --at.left;
  }
  if (at.left > 0 && *at.p == '"') {
    token[0] = '\0';
    return Fail(arg, SQL_MSG_TOKEN_EXPECTED, want);
  }
  std::uint16_t cls = 0;
  LexPos next;
  const MsgNumber rc = LEX_NextToken(arg, pos, token, &cls, &next);
  if (rc != SQL_MSG_OK) return rc;
  if (cls == LEX_TOK_END) return FailNoArg(arg, SQL_MSG_UNEXPECTED_END);
  if (cls != LEX_TOK_KEYWORD || (wanted != nullptr && !LEX_EqualNoCase(token, wanted))) {
    return Fail(arg, SQL_MSG_TOKEN_EXPECTED, want);
  }
  pos = next;
  return SQL_MSG_OK;
}

namespace {

// Shared by the identifier and string operations, which differ in the wanted class and in the name
// given to the message. The block is allocated before *block and pos are written, so a failed
// allocation leaves both as they were.
MsgNumber ExpectCopied(MsgArgument& arg, LexPos& pos, char* token, ParseTree& tree,
                       BlockIndex* block, std::uint16_t wantedClass, const char* what) {
  std::uint16_t cls = 0;
  LexPos next;
  const MsgNumber rc = LEX_NextToken(arg, pos, token, &cls, &next);
  if (rc != SQL_MSG_OK) return rc;
  if (cls != wantedClass) return Fail(arg, SQL_MSG_TOKEN_EXPECTED, what);
  const BlockIndex b = PRS_NewString(tree, token);
  if (b == PRS_NONE) return FailNoArg(arg, SQL_MSG_MEMORY);
  *block = b;
  pos = next;
  return SQL_MSG_OK;
}

}  // namespace

MsgNumber LEX_ExpectIdentifier(MsgArgument& arg, LexPos& pos, char* token, ParseTree& tree,
                               BlockIndex* block) {
  return ExpectCopied(arg, pos, token, tree, block, LEX_TOK_IDENT, "<identifier>");
}

MsgNumber LEX_ExpectString(MsgArgument& arg, LexPos& pos, char* token, ParseTree& tree,
                           BlockIndex* block) {
  return ExpectCopied(arg, pos, token, tree, block, LEX_TOK_STRING, "<string>");
}

MsgNumber LEX_ExpectUnsigned(MsgArgument& arg, LexPos& pos, char* token, std::uint32_t* value) {
  std::uint16_t cls = 0;
  LexPos next;
  const MsgNumber rc = LEX_NextToken(arg, pos, token, &cls, &next);
  if (rc != SQL_MSG_OK) return rc;
  if (cls != LEX_TOK_NUMBER) return Fail(arg, SQL_MSG_MALFORMED_NUMBER, token);
  std::uint64_t v = 0;
  for (const char* q = token; *q != '\0'; ++q) {
    if (*q == '.') return Fail(arg, SQL_MSG_MALFORMED_NUMBER, q);
    v = v * 10 + static_cast<unsigned>(*q - '0');
    // Tested after each digit, so v is at most 4294967295 before the next step and the 64-bit sum
    // cannot overflow, however many digits follow. 4294967296 is refused at its last digit.
    if (v > UINT32_MAX) return Fail(arg, SQL_MSG_MALFORMED_NUMBER, token);
  }
  *value = static_cast<std::uint32_t>(v);
  pos = next;
  return SQL_MSG_OK;
}

MsgNumber LEX_ExpectSignedNumber(MsgArgument& arg, LexPos& pos, char* token, double* value,
                                 std::uint16_t* scale) {
  std::uint16_t cls = 0;
  LexPos next;
  MsgNumber rc = LEX_NextToken(arg, pos, token, &cls, &next);
  if (rc != SQL_MSG_OK) return rc;
  bool negative = false;
  // The sign is a token of its own, so blanks may stand between it and the number: "- 5" is read
  // as -5. The call below can read from next and also write its result there, because the position
  // is passed by value.
  if (cls == LEX_TOK_SYMBOL && (std::strcmp(token, "-") == 0 || std::strcmp(token, "+") == 0)) {
    negative = token[0] == '-';
    rc = LEX_NextToken(arg, next, token, &cls, &next);
    if (rc != SQL_MSG_OK) return rc;
  }
  if (cls != LEX_TOK_NUMBER) return Fail(arg, SQL_MSG_TOKEN_EXPECTED, "<number>");
  std::size_t len = std::strlen(token);
  if (len >= LEX_MAX_TOKEN) return Fail(arg, SQL_MSG_MALFORMED_NUMBER, token);

  double v = 0.0;
  bool point = false;
  std::uint16_t decimals = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const char ch = token[i];
    if (ch == '.') {
      if (point) return Fail(arg, SQL_MSG_MALFORMED_NUMBER, token);
      point = true;
    } else if (IsDigit(ch)) {
      // The digits are gathered as one whole number and the point is only remembered. "3.25" gives
      // v = 325 and decimals = 2, and the loop below then multiplies by 0.1 twice.
      v = v * 10.0 + (ch - '0');
      if (point) ++decimals;
    } else {
      return Fail(arg, SQL_MSG_MALFORMED_NUMBER, token);
    }
  }
  std::uint16_t sc = 0xFFFF;
  if (point) {
    sc = decimals;
    if (decimals == 0) token[--len] = '\0';  // "7." is the number 7, scale 0
  }
  if (negative) {
    // len was lowered if a point was dropped, so len + 1 moves the remaining text with its NUL.
    // The two ranges overlap, which memmove allows and memcpy does not.
    std::memmove(token + 1, token, len + 1);
    token[0] = '-';
  }
  for (std::uint16_t i = 0; i < decimals; ++i) v *= 0.1;
  if (negative) v = -v;
  *value = v;
  *scale = sc;
  pos = next;
  return SQL_MSG_OK;
}

bool LEX_IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

unsigned LEX_HexDigitValue(char c) {
  if (IsDigit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return 0;
}

// Works on the statement text and not through LEX_NextToken, which would end "0xAB" after the 0
// and take xAB as a word. It also needs no token buffer, so the literal may be longer than
// LEX_MAX_TOKEN.
MsgNumber LEX_ReadBinaryLiteral(MsgArgument& arg, LexPos& pos, ParseTree& tree, BlockIndex* bytes) {
  const char* p = pos.p;
  std::size_t left = p != nullptr ? pos.left : 0;
  while (left > 0 && IsBlank(*p)) {
    ++p;
    --left;
  }
  if (left == 0) return FailNoArg(arg, SQL_MSG_UNEXPECTED_END);
  if (left < 2 || p[0] != '0' || p[1] != 'x') {
    return Fail(arg, SQL_MSG_TOKEN_EXPECTED, "<binary>");
  }
  // The digits are counted first so that the block is allocated once at its full size. For "0xABC"
  // digits is 3 and count is 1: the byte AB is stored and pos moves 5 characters, past the C. "0x"
  // alone gives a block whose count is 0.
  std::size_t digits = 0;
  while (2 + digits < left && LEX_IsHexDigit(p[2 + digits])) ++digits;
  const std::size_t count = digits / 2;
  if (count > UINT32_MAX) return FailNoArg(arg, SQL_MSG_MEMORY);
  const BlockIndex b = PRS_NewBlock(tree, 4 + count);
  if (b == PRS_NONE) return FailNoArg(arg, SQL_MSG_MEMORY);
  unsigned char* out = reinterpret_cast<unsigned char*>(tree.blockData(b));
  const std::uint32_t n32 = static_cast<std::uint32_t>(count);
  std::memcpy(out, &n32, 4);  // host order is little-endian on every target
  for (std::size_t k = 0; k < count; ++k) {
    out[4 + k] = static_cast<unsigned char>(LEX_HexDigitValue(p[2 + 2 * k]) * 16 +
                                            LEX_HexDigitValue(p[3 + 2 * k]));
  }
  *bytes = b;
  pos = LexPos{p + 2 + digits, left - 2 - digits};
  return SQL_MSG_OK;
}

}  // namespace sql
