// num_text.cpp: DRV_TextToDouble and DRV_DoubleToText.
#include "sql/num_text.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

#include "sql/sql_msg.h"

namespace sql {

// One scan checks the characters and notes where non-zero digits stand; std::from_chars then reads
// the checked range. A null text, or one without a digit such as "-", has the value 0 and still
// goes through the range test.
std::uint16_t DRV_TextToDouble(const char* text, std::int32_t length, std::int32_t integerTarget,
                               double lower, double upper, double* out) {
  if (text == nullptr)
    length = 0;
  else if (length == DRV_NTS) {
    const std::size_t n = std::strlen(text);
    length = n > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(n);
  } else if (length < 0) {
    length = 0;
  }
  std::int32_t i = 0;
  while (i < length && text[i] == ' ') ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The sign stays outside this range because std::from_chars takes no leading plus.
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
    // from_chars has stored no value here. A non-zero digit before the point means the number is
    // too large and becomes infinity, which the range test refuses for a finite upper; otherwise
    // it is too small and becomes 0.
    if (r.ec == std::errc::result_out_of_range)
      v = wholeNonZero ? HUGE_VAL : 0.0;
    else if (r.ec != std::errc() || r.ptr != text + numberEnd)
      return SQL_MSG_ASSIGNMENT_ERROR;
  }
  if (negative) v = -v;
  // Tested before the truncation result, so SQL_MSG_OUT_OF_RANGE wins over SQL_MSG_TRUNCATED. With
  // the latter, *out is still written.
  if (v < lower || v > upper) return SQL_MSG_OUT_OF_RANGE;
  if (out != nullptr) *out = v;
  return (integerTarget != 0 && fractionLost) ? SQL_MSG_TRUNCATED : 0;
}

std::uint16_t DRV_DoubleToText(double value, char* out, std::int32_t size) {
  char work[DRV_DOUBLE_TEXT_SIZE];
  // Six decimals in fixed notation, always with "." whatever the host locale.
  const auto r = std::to_chars(work, work + sizeof work, value, std::chars_format::fixed, 6);
  std::size_t n = r.ec == std::errc() ? static_cast<std::size_t>(r.ptr - work) : 0;
  // Only a text with a point is trimmed: 100.000000 becomes 100, and inf stays as it is.
  if (std::memchr(work, '.', n) != nullptr) {
    while (n > 0 && work[n - 1] == '0') --n;
    if (n > 0 && work[n - 1] == '.') --n;
  }
  if (out == nullptr || size <= 0) return 1;
  // Strictly less keeps a byte for the NUL: "1.25" needs a size of 5.
  if (n < static_cast<std::size_t>(size)) {
    std::memcpy(out, work, n);
    out[n] = '\0';
    return 0;
  }
  std::memcpy(out, work, static_cast<std::size_t>(size));
  return 1;
}

}  // namespace sql
