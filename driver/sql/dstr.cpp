// dstr.cpp: digit-string decimal arithmetic (see dstr.h).
//
// The arithmetic reads each operand into its digits (integer part without
// leading zeros, fraction, whether a point was written), computes on aligned
// digit runs by schoolbook addition, subtraction, multiplication and long
// division, and writes the result in the canonical form. For canonical
// operands the texts are the ones that the classic procedures give (repeated
// addition for products, normalising shifts and counted subtractions for
// quotients), with one difference: a quotient smaller than one unit of the
// last decimal place is the zero of that scale (.1 / 99999 at scale 1 is .0),
// not a point followed by more zeros than the scale asks for. The cost is
// bounded by the operands' lengths and the scale, and a zero dividend written
// with digits (0, 0.0) is simply zero.
#include "sql/dstr.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace sql {

namespace {

constexpr std::int16_t kSqlNumeric = 2;
constexpr std::int16_t kSqlInteger = 4;

// Operator codes of the parse tree.
constexpr std::uint16_t kOpEq = 1;
constexpr std::uint16_t kOpNe = 2;
constexpr std::uint16_t kOpLe = 3;
constexpr std::uint16_t kOpLt = 4;
constexpr std::uint16_t kOpGe = 5;
constexpr std::uint16_t kOpGt = 6;
constexpr std::uint16_t kOpNeg = 11;
constexpr std::uint16_t kOpAdd = 12;
constexpr std::uint16_t kOpSub = 13;
constexpr std::uint16_t kOpMul = 14;
constexpr std::uint16_t kOpDiv = 15;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits with at most one point; the empty text counts (it is zero).
bool isUnsigned(std::string_view t) {
  bool point = false;
  for (char c : t) {
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (!isDigit(c)) {
      return false;
    }
  }
  return true;
}

// An unsigned digit string split into its parts.
struct Parts {
  std::string whole;  // integer digits without leading zeros
  std::string frac;   // fraction digits as written
  bool point = false;
};

Parts split(std::string_view t) {
  Parts p;
  std::size_t dot = t.find('.');
  std::string_view w = t.substr(0, dot);
  std::size_t first = w.find_first_not_of('0');
  if (first != std::string_view::npos) p.whole.assign(w.substr(first));
  if (dot != std::string_view::npos) {
    p.point = true;
    p.frac.assign(t.substr(dot + 1));
  }
  return p;
}

bool isZero(std::string_view t) { return t.find_first_not_of("0.") == std::string_view::npos; }

// The value's digits scaled to `fracDigits` fraction digits, as one run
// (leading zeros possible).
std::string scaled(const Parts& p, std::size_t fracDigits) {
  std::string r = p.whole;
  r += p.frac;
  r.append(fracDigits - p.frac.size(), '0');
  return r;
}

void stripLeadingZeros(std::string& d) {
  std::size_t first = d.find_first_not_of('0');
  d.erase(0, first == std::string::npos ? d.size() : first);
}

// Compares two runs of digits without leading zeros by value.
int compareRuns(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// a + b on runs of equal length; the result is one digit longer.
std::string addRuns(const std::string& a, const std::string& b) {
  std::string r(a.size() + 1, '0');
  int carry = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    int s = (a[i] - '0') + (b[i] - '0') + carry;
    carry = s >= 10;
    r[i + 1] = static_cast<char>('0' + s % 10);
  }
  r[0] = static_cast<char>('0' + carry);
  return r;
}

// a - b on runs of equal length, a >= b by value.
std::string subtractRuns(const std::string& a, const std::string& b) {
  std::string r(a.size(), '0');
  int borrow = 0;
  for (std::size_t i = a.size(); i-- > 0;) {
    int d = (a[i] - '0') - (b[i] - '0') - borrow;
    borrow = d < 0;
    r[i] = static_cast<char>('0' + (d < 0 ? d + 10 : d));
  }
  return r;
}

// Canonical text of the unsigned value `run` x 10^-fracDigits; a point (and
// then exactly fracDigits digits) only when `point`.
std::string formatRun(std::string run, std::size_t fracDigits, bool point) {
  if (run.size() < fracDigits) run.insert(0, fracDigits - run.size(), '0');
  std::string whole = run.substr(0, run.size() - fracDigits);
  stripLeadingZeros(whole);
  if (!point) return whole;
  whole += '.';
  whole.append(run, run.size() - fracDigits, fracDigits);
  return whole;
}

// Unsigned sum and difference of well-formed operands; the difference is
// signed.
std::string sumText(std::string_view a, std::string_view b) {
  Parts pa = split(a), pb = split(b);
  std::size_t f = std::max(pa.frac.size(), pb.frac.size());
  std::size_t w = std::max(pa.whole.size(), pb.whole.size());
  std::string ra = scaled(pa, f), rb = scaled(pb, f);
  ra.insert(0, w + f - ra.size(), '0');
  rb.insert(0, w + f - rb.size(), '0');
  return formatRun(addRuns(ra, rb), f, pa.point || pb.point);
}

std::string differenceText(std::string_view a, std::string_view b) {
  Parts pa = split(a), pb = split(b);
  std::size_t f = std::max(pa.frac.size(), pb.frac.size());
  std::size_t w = std::max(pa.whole.size(), pb.whole.size());
  std::string ra = scaled(pa, f), rb = scaled(pb, f);
  ra.insert(0, w + f - ra.size(), '0');
  rb.insert(0, w + f - rb.size(), '0');
  bool negative = ra.compare(rb) < 0;  // equal lengths: text order is value order
  std::string r = negative ? subtractRuns(rb, ra) : subtractRuns(ra, rb);
  std::string text = formatRun(std::move(r), f, pa.point || pb.point);
  return negative ? "-" + text : text;
}

std::string productText(std::string_view a, std::string_view b) {
  Parts pa = split(a), pb = split(b);
  std::string ra = scaled(pa, pa.frac.size()), rb = scaled(pb, pb.frac.size());
  std::size_t f = pa.frac.size() + pb.frac.size();
  // Little-endian column sums, carried row by row so every cell stays below 100.
  std::vector<unsigned> cells(ra.size() + rb.size() + 1, 0);
  for (std::size_t i = 0; i < ra.size(); ++i) {
    unsigned da = static_cast<unsigned>(ra[ra.size() - 1 - i] - '0');
    if (da == 0) continue;
    unsigned carry = 0;
    std::size_t j = 0;
    for (; j < rb.size(); ++j) {
      unsigned v = cells[i + j] + da * static_cast<unsigned>(rb[rb.size() - 1 - j] - '0') + carry;
      cells[i + j] = v % 10;
      carry = v / 10;
    }
    for (std::size_t k = i + j; carry != 0; ++k) {
      unsigned v = cells[k] + carry;
      cells[k] = v % 10;
      carry = v / 10;
    }
  }
  std::string run(cells.size(), '0');
  for (std::size_t i = 0; i < cells.size(); ++i)
    run[cells.size() - 1 - i] = static_cast<char>('0' + cells[i]);
  return formatRun(std::move(run), f, f > 0);
}

// Integer long division of runs without leading zeros; den is not empty.
std::string divideRuns(const std::string& num, const std::string& den) {
  std::string quotient;
  quotient.reserve(num.size());
  std::string rest;
  for (char d : num) {
    if (!(rest.empty() && d == '0')) rest += d;
    char q = '0';
    while (compareRuns(rest, den) >= 0) {
      std::string sub(rest.size() - den.size(), '0');
      sub += den;
      rest = subtractRuns(rest, sub);
      stripLeadingZeros(rest);
      ++q;
    }
    quotient += q;
  }
  return quotient;
}

std::string quotientText(std::string_view a, std::string_view b, std::size_t scale) {
  Parts pa = split(a), pb = split(b);
  // a / b x 10^scale = A x 10^(fb + scale) / (B x 10^fa), with A and B the
  // operands' digit runs.
  std::string num = scaled(pa, pa.frac.size());
  std::string den = scaled(pb, pb.frac.size());
  std::size_t up = pb.frac.size() + scale;
  std::size_t down = pa.frac.size();
  std::size_t common = std::min(up, down);
  up -= common;
  down -= common;
  num.append(up, '0');
  den.append(down, '0');
  stripLeadingZeros(num);
  stripLeadingZeros(den);
  return formatRun(divideRuns(num, den), scale, scale > 0);
}

// A signed digit string: optional "-", then an unsigned one.
bool isSigned(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  return isUnsigned(t);
}

void dropNegativeZero(std::string& t) {
  if (!t.empty() && t[0] == '-' && t.find_first_not_of("0.", 1) == std::string::npos) t.erase(0, 1);
}

// The text of a cell: up to its NUL, which must lie within its size.
bool cellText(const NumericCell& cell, std::string_view& out) {
  if (cell.text == nullptr || cell.size == 0) return false;
  const void* nul = std::memchr(cell.text, '\0', cell.size);
  if (nul == nullptr) return false;
  out = std::string_view(cell.text,
                         static_cast<std::size_t>(static_cast<const char*>(nul) - cell.text));
  return true;
}

}  // namespace

std::uint16_t EXE_DigShiftLeft(std::string& text) {
  if (!isUnsigned(text)) return EXE_DIG_INTERNAL;
  if (text.empty()) return EXE_DIG_OK;
  std::size_t p = text.find('.');
  if (p == std::string::npos) {
    text += '0';
  } else if (p + 1 == text.size()) {
    text[p] = '0';  // 12. becomes 120
  } else {
    text[p] = text[p + 1];
    if (p + 2 == text.size()) {
      text.pop_back();  // the point would be last: dropped
    } else {
      text[p + 1] = '.';
    }
  }
  if (text[0] == '0') text.erase(0, 1);  // 0.5 becomes 5
  return EXE_DIG_OK;
}

std::uint16_t EXE_DigShiftRight(std::string& text) {
  if (!isUnsigned(text)) return EXE_DIG_INTERNAL;
  if (text.empty()) return EXE_DIG_OK;
  std::size_t p = text.find('.');
  if (p == 0) {
    text.insert(1, 1, '0');  // .5 becomes .05
  } else if (p != std::string::npos) {
    text[p] = text[p - 1];  // 12.3 becomes 1.23
    text[p - 1] = '.';
  } else {
    text.insert(text.size() - 1, 1, '.');  // 123 becomes 12.3
  }
  return EXE_DIG_OK;
}

std::int16_t EXE_DigCompare(std::string_view a, std::string_view b) {
  std::size_t ia = std::min(a.find('.'), a.size());
  std::size_t ib = std::min(b.find('.'), b.size());
  if (ia != ib) return ia < ib ? -1 : 1;
  for (std::size_t i = 0; i < ia; ++i) {
    if (a[i] != b[i])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
  }
  std::string_view fa = ia < a.size() ? a.substr(ia + 1) : std::string_view();
  std::string_view fb = ib < b.size() ? b.substr(ib + 1) : std::string_view();
  std::size_t n = std::min(fa.size(), fb.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (fa[i] != fb[i])
      return static_cast<unsigned char>(fa[i]) < static_cast<unsigned char>(fb[i]) ? -1 : 1;
  }
  if (fa.substr(n).find_first_not_of('0') != std::string_view::npos) return 1;
  if (fb.substr(n).find_first_not_of('0') != std::string_view::npos) return -1;
  return 0;
}

std::uint16_t EXE_DigAdd(std::string& out, std::string_view a, std::string_view b) {
  if (!isUnsigned(a) || !isUnsigned(b)) return EXE_DIG_INTERNAL;
  out = sumText(a, b);
  return EXE_DIG_OK;
}

std::uint16_t EXE_DigSubtract(std::string& out, std::string_view a, std::string_view b) {
  if (!isUnsigned(a) || !isUnsigned(b)) return EXE_DIG_INTERNAL;
  out = differenceText(a, b);
  return EXE_DIG_OK;
}

std::uint16_t EXE_DigMultiply(std::string& out, std::string_view a, std::string_view b) {
  if (!isUnsigned(a) || !isUnsigned(b)) return EXE_DIG_INTERNAL;
  out = productText(a, b);
  return EXE_DIG_OK;
}

std::uint16_t EXE_DigDivide(std::string& out, std::int32_t scale, std::string_view a,
                            std::string_view b) {
  if (scale < 0 || !isUnsigned(a) || !isUnsigned(b)) return EXE_DIG_INTERNAL;
  if (isZero(b)) return EXE_DIG_DIVISION_BY_ZERO;
  out = quotientText(a, b, static_cast<std::size_t>(scale));
  return EXE_DIG_OK;
}

std::uint16_t EXE_DigFit(const char* source, std::size_t sourceLength, char* out,
                         std::size_t outSize, std::uint32_t precision, std::int32_t scale) {
  if (out == nullptr || (source == nullptr && sourceLength > 0) || scale < 0)
    return EXE_DIG_INTERNAL;
  std::size_t n = 0;
  while (n < sourceLength && source[n] != '\0') ++n;
  const std::string text(source == nullptr ? "" : std::string(source, n));  // out may be source

  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  bool negative = false;
  if (pos < text.size() && text[pos] == '-') {
    negative = true;
    ++pos;
  }
  while (pos < text.size() && text[pos] == '0') ++pos;
  std::size_t end = text.size();
  while (end > pos && text[end - 1] == ' ') --end;
  std::string body = text.substr(pos, end - pos);
  if (!isUnsigned(body)) return EXE_DIG_OUT_OF_RANGE;  // not a number

  bool truncated = false;
  std::string whole = body, frac;
  std::size_t p = body.find('.');
  if (p != std::string::npos) {
    while (body.size() > p + 1 && body.back() == '0') body.pop_back();
    whole = body.substr(0, p);
    frac = body.substr(p + 1);
    if (frac.size() > static_cast<std::size_t>(scale)) {
      truncated = true;
      frac.resize(static_cast<std::size_t>(scale));
    }
  }
  if (static_cast<std::int64_t>(whole.size()) >
      static_cast<std::int64_t>(precision) - static_cast<std::int64_t>(scale)) {
    return EXE_DIG_OUT_OF_RANGE;
  }

  // The NUL always has its place: `room` characters may precede it.
  if (outSize == 0) return EXE_DIG_OUT_OF_RANGE;
  const std::size_t room = outSize - 1;
  std::string w;
  if (negative) {
    if (room < 1) return EXE_DIG_OUT_OF_RANGE;
    w += '-';
  }
  if (w.size() + whole.size() > room) return EXE_DIG_OUT_OF_RANGE;
  w += whole;
  if (scale > 0) {
    if (w.size() >= room) {
      truncated = true;
    } else {
      w += '.';
      for (std::size_t k = 0; k < static_cast<std::size_t>(scale); ++k) {
        if (w.size() >= room) {
          truncated = true;
          break;
        }
        w += k < frac.size() ? frac[k] : '0';
      }
    }
  }
  dropNegativeZero(w);
  std::memcpy(out, w.data(), w.size());
  out[w.size()] = '\0';
  return truncated ? EXE_DIG_TRUNCATED : EXE_DIG_OK;
}

std::uint16_t EXE_DigDropNegativeZero(char* text, std::size_t size) {
  if (text == nullptr) return EXE_DIG_INTERNAL;
  const void* nul = std::memchr(text, '\0', size);
  if (nul == nullptr) return EXE_DIG_INTERNAL;
  std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
  if (len > 0 && text[0] == '-' &&
      std::string_view(text + 1, len - 1).find_first_not_of("0.") == std::string_view::npos) {
    std::memmove(text, text + 1, len);  // the NUL moves with the text
  }
  return EXE_DIG_OK;
}

std::uint16_t EXE_NumericCompare(NumericCell& result, const NumericCell& left, std::uint16_t op,
                                 const NumericCell& right) {
  if (result.valueType != kSqlInteger || left.valueType != kSqlNumeric ||
      right.valueType != kSqlNumeric || op < kOpEq || op > kOpGt) {
    return EXE_DIG_INTERNAL;
  }
  std::string_view l, r;
  if (!cellText(left, l) || !cellText(right, r) || !isSigned(l) || !isSigned(r))
    return EXE_DIG_INTERNAL;
  const bool ln = !l.empty() && l[0] == '-';
  const bool rn = !r.empty() && r[0] == '-';
  int c;
  if (!ln && !rn) {
    c = EXE_DigCompare(l, r);
  } else if (!ln) {
    c = 1;
  } else if (!rn) {
    c = -1;
  } else {
    c = EXE_DigCompare(r.substr(1), l.substr(1));
  }
  bool holds = false;
  switch (op) {
    case kOpEq:
      holds = c == 0;
      break;
    case kOpNe:
      holds = c != 0;
      break;
    case kOpLe:
      holds = c <= 0;
      break;
    case kOpLt:
      holds = c < 0;
      break;
    case kOpGe:
      holds = c >= 0;
      break;
    default:
      holds = c > 0;
      break;  // kOpGt
  }
  result.number = holds ? 1.0 : 0.0;
  return EXE_DIG_OK;
}

std::uint16_t EXE_NumericArith(NumericCell& result, const NumericCell& left, std::uint16_t op,
                               const NumericCell* right) {
  if (op < kOpNeg || op > kOpDiv) return EXE_DIG_INTERNAL;
  if (result.valueType != kSqlNumeric || left.valueType != kSqlNumeric) return EXE_DIG_INTERNAL;
  if (op != kOpNeg && (right == nullptr || right->valueType != kSqlNumeric))
    return EXE_DIG_INTERNAL;
  if (result.text == nullptr) return EXE_DIG_INTERNAL;

  std::string_view l, r;
  if (!cellText(left, l) || !isSigned(l)) return EXE_DIG_INTERNAL;
  if (op != kOpNeg && (!cellText(*right, r) || !isSigned(r))) return EXE_DIG_INTERNAL;

  const bool ln = !l.empty() && l[0] == '-';
  const bool rn = !r.empty() && r[0] == '-';
  const std::string_view la = ln ? l.substr(1) : l;  // magnitudes
  const std::string_view ra = rn ? r.substr(1) : r;

  std::string value;
  switch (op) {
    case kOpNeg:
      value = ln ? std::string(la) : "-" + std::string(l);
      break;
    case kOpAdd:
      if (!ln && !rn)
        value = sumText(la, ra);
      else if (!ln)
        value = differenceText(la, ra);
      else if (!rn)
        value = differenceText(ra, la);
      else
        value = "-" + sumText(la, ra);
      break;
    case kOpSub:
      if (!ln && !rn)
        value = differenceText(la, ra);
      else if (!ln)
        value = sumText(la, ra);
      else if (!rn)
        value = "-" + sumText(la, ra);
      else
        value = differenceText(ra, la);
      break;
    case kOpMul:
      value = productText(la, ra);
      if (ln != rn) value.insert(0, 1, '-');
      break;
    default:  // kOpDiv
      if (result.scale < 0) return EXE_DIG_INTERNAL;
      if (isZero(ra)) return EXE_DIG_DIVISION_BY_ZERO;
      value = quotientText(la, ra, static_cast<std::size_t>(result.scale));
      if (ln != rn) value.insert(0, 1, '-');
      break;
  }
  dropNegativeZero(value);
  if (value.size() >= result.size) return EXE_DIG_OUT_OF_RANGE;
  std::memcpy(result.text, value.data(), value.size());
  result.text[value.size()] = '\0';
  return EXE_DIG_OK;
}

}  // namespace sql
