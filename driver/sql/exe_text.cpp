// exe_text.cpp: the LIKE matcher and the number-text reader shared by the SQL
// engine and the ODBC layer.
//
// The LIKE matcher works on the pattern in place: it reads one pattern token
// at a time ("%", "_", an escaped or plain literal) and uses the greedy scan
// that remembers only the last "%" seen. That gives the same answers as trying
// both ways at every "%" but takes at most value length x pattern length steps
// and no recursion, so a client-supplied pattern cannot exhaust CPU or stack.
#include "sql/exe_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "sql/sql_msg.h"

namespace sql {

namespace {

unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

enum class LikeToken { End, AnyRun, AnyOne, Literal };

struct LikeStep {
  LikeToken kind;
  unsigned char ch;   // the literal, for LikeToken::Literal
  std::int32_t next;  // pattern position after the token
};

// The pattern token at position j of pattern[0, length).
LikeStep ReadLikeToken(const unsigned char* pattern, std::int32_t length, std::int32_t j,
                       bool escapeAllowed) {
  if (j >= length) return {LikeToken::End, 0, j};
  const unsigned char c = pattern[j];
  if (c == '%') return {LikeToken::AnyRun, 0, j + 1};
  if (c == '_') return {LikeToken::AnyOne, 0, j + 1};
  if (escapeAllowed && c == '\\' && j + 1 < length)
    return {LikeToken::Literal, pattern[j + 1], j + 2};
  return {LikeToken::Literal, c, j + 1};
}

std::int32_t WithoutTrailingBlanks(const unsigned char* text, std::int32_t length) {
  while (length > 0 && text[length - 1] == ' ') --length;
  return length;
}

}  // namespace

std::int32_t EXE_LikeMatch(const char* value, std::int32_t valueLength, const char* pattern,
                           std::int32_t patternLength, bool escapeAllowed, bool caseSensitive) {
  if (valueLength < 0 || patternLength < 0) return 0;
  if (value == nullptr) valueLength = 0;
  if (pattern == nullptr) patternLength = 0;
  const auto* v = reinterpret_cast<const unsigned char*>(value);
  const auto* p = reinterpret_cast<const unsigned char*>(pattern);
  // Ignoring trailing blanks at every step is the same as ignoring them once:
  // each step only consumes from the front, and what remains always ends where
  // the blank-stripped text ends.
  const std::int32_t n = WithoutTrailingBlanks(v, valueLength);
  const std::int32_t m = WithoutTrailingBlanks(p, patternLength);
  const bool fold = !caseSensitive;

  std::int32_t i = 0;          // value position
  std::int32_t j = 0;          // pattern position
  std::int32_t afterRun = -1;  // pattern position after the last "%" seen
  std::int32_t runStart = 0;   // value position that last "%" began at
  while (i < n) {
    const LikeStep t = ReadLikeToken(p, m, j, escapeAllowed);
    if (t.kind == LikeToken::AnyRun) {
      afterRun = t.next;
      runStart = i;
      j = t.next;
      continue;
    }
    if (t.kind == LikeToken::AnyOne ||
        (t.kind == LikeToken::Literal &&
         (t.ch == v[i] || (fold && FoldAscii(t.ch) == FoldAscii(v[i]))))) {
      ++i;
      j = t.next;
      continue;
    }
    if (afterRun < 0) return 0;
    // Let the last "%" take one more character and retry from there.
    i = ++runStart;
    j = afterRun;
  }
  // The value is used up: only "%" may remain in the pattern.
  for (;;) {
    const LikeStep t = ReadLikeToken(p, m, j, escapeAllowed);
    if (t.kind == LikeToken::End) return 1;
    if (t.kind != LikeToken::AnyRun) return 0;
    j = t.next;
  }
}

std::uint16_t EXE_TextToDouble(const char* text, std::int32_t length, std::int32_t integerTarget,
                               double lower, double upper, double* out) {
  if (text == nullptr || length < 0) length = 0;
  std::int32_t i = 0;
  while (i < length && text[i] == ' ') ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::int32_t numberStart = i;
  bool point = false;
  bool anyDigit = false;
  bool wholeNonZero = false;  // a non-zero digit before the point
  bool fractionLost = false;  // a non-zero digit after the point
  for (; i < length; ++i) {
    const char ch = text[i];
    if (ch >= '0' && ch <= '9') {
      anyDigit = true;
      if (ch != '0') (point ? fractionLost : wholeNonZero) = true;
    } else if (ch == '.') {
      if (point) return SQL_MSG_ASSIGNMENT_ERROR;
      point = true;
    } else if (ch == ' ') {
      break;
    } else {
      return SQL_MSG_ASSIGNMENT_ERROR;
    }
  }
  const std::int32_t numberEnd = i;
  for (; i < length; ++i) {
    if (text[i] != ' ') return SQL_MSG_ASSIGNMENT_ERROR;
  }

  double v = 0.0;
  if (anyDigit) {
    // from_chars reads the plain digits exactly and ignores the host locale.
    const auto r =
        std::from_chars(text + numberStart, text + numberEnd, v, std::chars_format::fixed);
    if (r.ec == std::errc::result_out_of_range)
      v = wholeNonZero ? HUGE_VAL : 0.0;
    else if (r.ec != std::errc() || r.ptr != text + numberEnd)
      return SQL_MSG_ASSIGNMENT_ERROR;
  }
  if (negative) v = -v;
  if (v < lower || v > upper) return SQL_MSG_OUT_OF_RANGE;
  if (out != nullptr) *out = v;
  return (integerTarget != 0 && fractionLost) ? SQL_MSG_TRUNCATED : SQL_MSG_OK;
}

}  // namespace sql
