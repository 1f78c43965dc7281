// lexer.h: the SQL lexer. Cuts statement text into tokens one at a time, on
// demand of the recursive-descent parser.
//
// The lexer keeps no state: every call takes a position (pointer and number
// of characters left) and gives the token, its class and the position behind
// it. The parser backtracks by keeping an old LexPos. Tokens are written into
// the caller's buffer of LEX_TOKEN_BUFFER bytes, NUL-terminated; nothing is
// allocated and nothing is read at or beyond position + left.
//
// Token classes:
//   LEX_TOK_END      no characters left, or a NUL character
//   LEX_TOK_SYMBOL   ( ) * + , / = ? . - < > <= <> >= != !
//   LEX_TOK_NUMBER   digits with at most one point
//   LEX_TOK_STRING   '...' ('' is one quote), the text between the quotes
//   LEX_TOK_IDENT    a word that is not a keyword, or "..." without the quotes
//   LEX_TOK_KEYWORD  one of the 40 keywords, in any letter case
//   LEX_TOK_ESCAPE   {...} including the braces, or --...-- including the dashes
// A word ends only at NUL, tab, line feed, carriage return, blank,
// ( ) * + , - . / < = > ? or the end of the text: quotes, "!" and ";" belong to
// the word ("t;" and "a!" are identifiers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sql/parse_tree.h"
#include "sql/sql_msg.h"

namespace sql {

inline constexpr std::uint16_t LEX_TOK_END = 0;
inline constexpr std::uint16_t LEX_TOK_SYMBOL = 1;
inline constexpr std::uint16_t LEX_TOK_NUMBER = 2;
inline constexpr std::uint16_t LEX_TOK_STRING = 3;
inline constexpr std::uint16_t LEX_TOK_IDENT = 4;
inline constexpr std::uint16_t LEX_TOK_KEYWORD = 5;
inline constexpr std::uint16_t LEX_TOK_ESCAPE = 6;

// Longest word, number, quoted string or name, and the part of a brace
// escape before its "}". A long escape holds at most 254 characters from its
// second dash up to its closing dashes.
inline constexpr std::size_t LEX_MAX_TOKEN = 255;
inline constexpr std::size_t LEX_MAX_LONG_ESCAPE = 254;
// The longest token is a long escape of 1 + 254 + 2 characters; a signed
// number gets one "-" in front of at most 254 characters.
inline constexpr std::size_t LEX_TOKEN_BUFFER = 260;

inline constexpr std::size_t LEX_KEYWORD_COUNT = 40;
extern const char* const LEX_Keywords[LEX_KEYWORD_COUNT];

// A read position: the next character and how many are left.
struct LexPos {
  const char* p = nullptr;
  std::size_t left = 0;
};

// Reads the token at `at`. On success: 0, the token text in `token`, its
// class in *cls, the position behind it in *next (for LEX_TOK_END the
// position after the blanks; on a NUL it stays on the NUL). On failure: 1013,
// 1014 or 1016 with `arg` set; *cls and *next are then not written.
MsgNumber LEX_NextToken(MsgArgument& arg, LexPos at, char* token, std::uint16_t* cls, LexPos* next);

// LEX_TOK_KEYWORD when `word` is one of LEX_Keywords (any case), else LEX_TOK_IDENT.
std::uint16_t LEX_IsKeyword(const char* word);

// Case-blind comparison of two NUL-terminated ASCII texts.
bool LEX_EqualNoCase(const char* a, const char* b);

// ---- Expect operations ---------------------------------------------------------
// Each reads the next token at `pos` and, when it is what is wanted, moves
// `pos` behind it and returns 0. Otherwise it returns the message and leaves
// `pos` unchanged (the token read is in `token`). A lexer failure is returned
// unchanged.

// A symbol; equal to `wanted` when given. 1015 with `wanted`, or "<symbol>".
MsgNumber LEX_ExpectSymbol(MsgArgument& arg, LexPos& pos, char* token, const char* wanted);

// A keyword; equal to `wanted` (any case) when given. 1013 when only blanks
// are left; 1015 with `wanted`, or "<keyword>". A double-quoted name is
// refused without being read.
MsgNumber LEX_ExpectKeyword(MsgArgument& arg, LexPos& pos, char* token, const char* wanted);

// An identifier, copied into a new string block of `tree` (*block). 1015
// "<identifier>"; 1001 when the block cannot be allocated.
MsgNumber LEX_ExpectIdentifier(MsgArgument& arg, LexPos& pos, char* token, ParseTree& tree,
                               BlockIndex* block);

// A quoted string, copied into a new string block. 1015 "<string>"; 1001.
MsgNumber LEX_ExpectString(MsgArgument& arg, LexPos& pos, char* token, ParseTree& tree,
                           BlockIndex* block);

// A number of digits only whose value fits 32 bits. 1016 with the token, or
// with the rest of the token from its point.
MsgNumber LEX_ExpectUnsigned(MsgArgument& arg, LexPos& pos, char* token, std::uint32_t* value);

// An optional "-" or "+" symbol, then a number: its value, its scale (0xFFFF
// without a point, else the digits after it; a point with no digit after it
// is dropped from the text and gives scale 0), and in `token` the number as
// written with a leading "-" when negative. 1015 "<number>"; 1016.
MsgNumber LEX_ExpectSignedNumber(MsgArgument& arg, LexPos& pos, char* token, double* value,
                                 std::uint16_t* scale);

// Reads a binary literal directly from the text: after blanks, "0x" (lower
// case) and hexadecimal digits up to the first other character. *bytes
// receives a new block of the tree holding the u32 byte count n/2 followed by
// the bytes (an odd last digit is consumed, not stored). 1013 when only
// blanks are left, 1015 "<binary>" when the text does not begin with "0x",
// 1001 when the block cannot be allocated.
MsgNumber LEX_ReadBinaryLiteral(MsgArgument& arg, LexPos& pos, ParseTree& tree, BlockIndex* bytes);

// Hexadecimal digit test and value (0 for a non-digit).
bool LEX_IsHexDigit(char c);
unsigned LEX_HexDigitValue(char c);

}  // namespace sql
