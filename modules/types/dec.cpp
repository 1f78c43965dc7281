// dec.cpp: Decimal numbers: layout, conversions, rounding, the four
// operations, power, the expression evaluator and the key form.
//
// The arithmetic works on the 18 digits as one integer M (10^17 <= M < 10^18)
// with |x| = M x 10^(e - 81). Sums, differences and products of two such
// integers are exact in 128 bits (M x 10^19 < 10^37 < 2^127), and a quotient
// is formed with at least 19 exact digits; every result is then rounded half
// away from zero to 18 digits once, so it is the correctly rounded value.
// Results are built in locals and written to the first operand only at the
// end, so a raise leaves it as it was.
#include "types/dec.h"

#include "types/dec_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace rt {

namespace {

using u128 = unsigned __int128;

constexpr u64 kM17 = 100000000000000000ull;   // 10^17, the smallest mantissa
constexpr u64 kM18 = 1000000000000000000ull;  // 10^18, one above the largest

// Powers of ten up to 10^38 in 128 bits.
struct Pow10Table {
  u128 v[39];
  constexpr Pow10Table() : v() {
    v[0] = 1;
    for (int i = 1; i < 39; i++) v[i] = v[i - 1] * 10;
  }
};
constexpr Pow10Table kPow10;

// The two BCD tables: a BCD byte's value (0..99; invalid bytes give their
// nibbles' value anyway), and the BCD byte of 0..99.
struct BcdTables {
  u8 value[256];
  u8 bcd[100];
  constexpr BcdTables() : value(), bcd() {
    for (int i = 0; i < 256; i++) value[i] = static_cast<u8>((i >> 4) * 10 + (i & 15));
    for (int i = 0; i < 100; i++) bcd[i] = static_cast<u8>((i / 10) << 4 | (i % 10));
  }
};
constexpr BcdTables kBcd;

int digitCount(u128 v) {
  int n = 0;
  while (n < 39 && v >= kPow10.v[n]) n++;
  return n;  // 0 for 0
}

// An exact non-negative result v x 10^scale with its sign, before rounding.
struct Exact {
  bool negative;
  int scale;
  u128 v;
};

// Rounds an exact value half away from zero to 18 digits. Returns false when
// the result lies above the range; a result below it becomes zero.
bool roundExact(const Exact& x, Decimal* out) {
  if (x.v == 0) {
    *out = DEC_Zero;
    return true;
  }
  int nd = digitCount(x.v);
  u64 m;
  int scale = x.scale;
  if (nd > DEC_DIGITS) {
    int drop = nd - DEC_DIGITS;
    u128 q = x.v / kPow10.v[drop];
    u128 r = x.v % kPow10.v[drop];
    if (r >= 5 * kPow10.v[drop - 1]) q++;
    scale += drop;
    if (q == kM18) {
      q = kM17;
      scale++;
    }
    m = static_cast<u64>(q);
  } else {
    m = static_cast<u64>(x.v * kPow10.v[DEC_DIGITS - nd]);
    scale -= DEC_DIGITS - nd;
  }
  // |x| = m x 10^scale = 0.d1..d18 x 10^(scale + 18).
  int e = scale + DEC_DIGITS + DEC_BIAS;
  if (e > DEC_EXP_MAX) return false;
  if (e < 1) {
    *out = DEC_Zero;
    return true;
  }
  DEC_Pack(out, x.negative, e, m);
  return true;
}

Decimal make(bool negative, int e, u64 m) {
  Decimal d;
  DEC_Pack(&d, negative, e, m);
  return d;
}

// |x| as an exact value.
Exact exactOf(const Decimal* x) {
  DecParts p = DEC_Unpack(x);
  return Exact{p.negative, p.exponent - 81, p.mantissa};
}

}  // namespace

// ---- constants -----------------------------------------------------------------

const Decimal DEC_Zero = {};
const Decimal DEC_One = make(false, 64, kM17);
const Decimal DEC_Half = make(false, 63, 5 * kM17);
const Decimal DEC_Two = make(false, 64, 2 * kM17);
const Decimal DEC_Sixteen = make(false, 65, 16 * kM17 / 10);
const Decimal DEC_IntMax = make(false, 73, 214748364700000000ull);
const Decimal DEC_IntMin = make(true, 73, 214748364700000000ull);
const Decimal DEC_EvalMax = make(false, 78, 999999999999999990ull);
const Decimal DEC_EvalMin = make(true, 78, 999999999999999990ull);
const Decimal DEC_Absent = {{0x80}};

// ---- packing ---------------------------------------------------------------------

DecParts DEC_Unpack(const Decimal* x) {
  DecParts p{(x->b[0] & 0x80) != 0, x->b[0] & 0x7F, 0};
  for (int i = 9; i >= 1; i--) p.mantissa = p.mantissa * 100 + kBcd.value[x->b[i]];
  return p;
}

Decimal* DEC_Pack(Decimal* out, bool negative, int exponent, u64 mantissa) {
  std::memset(out->b, 0, sizeof out->b);
  if (mantissa == 0) return out;
  for (int i = 1; i <= 9; i++) {
    out->b[i] = kBcd.bcd[mantissa % 100];
    mantissa /= 100;
  }
  out->b[0] = static_cast<u8>((negative ? 0x80 : 0) | (exponent & 0x7F));
  return out;
}

[[noreturn]] void DEC_RaiseOpError(ErrorCode code, u32 textId, const Decimal* a, const Decimal* b) {
  // Copies: the operands may be the very records an operation was about to
  // change.
  const Decimal ca = a ? *a : DEC_Absent;
  const Decimal cb = b ? *b : DEC_Absent;
  ERR_RaiseArgs(code, {ErrArg{1, TYP_TEXTID, static_cast<i64>(textId), nullptr, {}},
                       ArgValue(2, TYP_DECIMAL, &ca), ArgValue(3, TYP_DECIMAL, &cb)});
}

// ---- conversions -------------------------------------------------------------

Decimal* DEC_FromInt(Decimal* out, i32 v) { return DEC_FromInt64(out, v); }

Decimal* DEC_FromInt64(Decimal* out, i64 v) {
  u64 mag = v < 0 ? 0 - static_cast<u64>(v) : static_cast<u64>(v);
  DEC_FromUInt64(out, mag);
  if (v < 0) out->b[0] |= 0x80;
  return out;
}

Decimal* DEC_FromUInt64(Decimal* out, u64 v) {
  Decimal r;
  roundExact(Exact{false, 0, v}, &r);  // at most 20 digits: always in range
  *out = r;
  return out;
}

namespace {

// The integer part of |x| when it has at most maxDigits digits; false
// otherwise. *fraction tells whether anything was cut.
bool integerPart(const Decimal* x, int maxDigits, u128* out, bool* fraction) {
  DecParts p = DEC_Unpack(x);
  *out = 0;
  *fraction = false;
  if (p.mantissa == 0) return true;
  int n = p.exponent - DEC_BIAS;  // digits before the point
  if (n <= 0) {
    *fraction = true;
    return true;
  }
  if (n > maxDigits) return false;
  if (n >= DEC_DIGITS) {
    *out = static_cast<u128>(p.mantissa) * kPow10.v[n - DEC_DIGITS];
  } else {
    u64 div = static_cast<u64>(kPow10.v[DEC_DIGITS - n]);
    *out = p.mantissa / div;
    *fraction = p.mantissa % div != 0;
  }
  return true;
}

}  // namespace

i32 DEC_ToInt(const Decimal* x) {
  u128 ip;
  bool frac;
  // The range applies to the value itself, before the fraction is cut.
  if (!integerPart(x, 10, &ip, &frac) || ip > 2147483647 || (ip == 2147483647 && frac)) {
    DEC_RaiseOpError(DEC_ERR_OVERFLOW, DEC_TEXT_TO_INTEGER, x, nullptr);
  }
  i32 v = static_cast<i32>(ip);
  return (x->b[0] & 0x80) ? -v : v;
}

namespace {

[[noreturn]] void raiseConversion(const Decimal* x) {
  const Decimal c = *x;
  ERR_RaiseArgs(DEC_ERR_OVERFLOW, {ArgValue(2, TYP_DECIMAL, &c)});
}

}  // namespace

void DEC_ToInt64(i64* out, const Decimal* x) {
  u128 ip;
  bool frac;
  bool neg = (x->b[0] & 0x80) != 0;
  const u128 limit = neg ? (static_cast<u128>(1) << 63) : (static_cast<u128>(1) << 63) - 1;
  if (!integerPart(x, 20, &ip, &frac) || ip > limit) raiseConversion(x);
  *out = neg ? static_cast<i64>(0 - static_cast<u64>(ip)) : static_cast<i64>(ip);
}

void DEC_ToUInt64(u64* out, const Decimal* x) {
  u128 ip;
  bool frac;
  if ((x->b[0] & 0x80) || !integerPart(x, 20, &ip, &frac) || ip > ~static_cast<u64>(0)) {
    raiseConversion(x);
  }
  *out = static_cast<u64>(ip);
}

Decimal* DEC_FromDouble(Decimal* out, double v) {
  if (v == 0.0) {
    *out = DEC_Zero;
    return out;
  }
  if (!std::isfinite(v)) DEC_RaiseOpError(DEC_ERR_RANGE, DEC_TEXT_CONVERSION, nullptr, nullptr);
  // 14 significant digits, correctly rounded, in the form d.ddddddddddddde+x
  // (locale-independent).
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific, 13);
  *res.ptr = 0;
  const char* p = buf;
  bool neg = *p == '-';
  if (neg) p++;
  u64 m = 0;
  int digits = 0;
  for (; *p && *p != 'e'; p++) {
    if (*p >= '0' && *p <= '9') {
      m = m * 10 + static_cast<u64>(*p - '0');
      digits++;
    }
  }
  int exp10 = 0;
  if (*p == 'e') std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp10);
  // value = 0.digits x 10^(exp10 + 1)
  int e = exp10 + 1 + DEC_BIAS;
  if (e > DEC_EXP_MAX) DEC_RaiseOpError(DEC_ERR_RANGE, DEC_TEXT_CONVERSION, nullptr, nullptr);
  if (e < 1 || m == 0) {
    *out = DEC_Zero;
    return out;
  }
  m *= static_cast<u64>(kPow10.v[DEC_DIGITS - digits]);
  return DEC_Pack(out, neg, e, m);
}

void DEC_ToDouble(double* out, const Decimal* x) {
  DecParts p = DEC_Unpack(x);
  if (p.mantissa == 0) {
    *out = 0.0;
    return;
  }
  // The first 16 digits and the exponent e - 79, read back as a text.
  char buf[48];
  char* q = buf;
  if (p.negative) *q++ = '-';
  q = std::to_chars(q, buf + 30, p.mantissa / 100).ptr;
  *q++ = 'E';
  q = std::to_chars(q, buf + sizeof buf, p.exponent - 79).ptr;
  double d = 0;
  std::from_chars(buf, q, d);
  *out = d;
}

// ---- comparison ----------------------------------------------------------------

int DEC_Sign(const Decimal* x) {
  if (x->b[0] == 0) return 0;
  return (x->b[0] & 0x80) ? -1 : 1;
}

int DEC_Compare(const Decimal* a, const Decimal* b) {
  int sa = DEC_Sign(a), sb = DEC_Sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Same sign: compare the magnitudes bytewise (exponent, then digits from
  // the top), then turn the answer for negative values.
  int c = 0;
  int ea = a->b[0] & 0x7F, eb = b->b[0] & 0x7F;
  if (ea != eb) {
    c = ea < eb ? -1 : 1;
  } else {
    for (int i = 9; i >= 1 && c == 0; i--) {
      if (a->b[i] != b->b[i]) c = a->b[i] < b->b[i] ? -1 : 1;
    }
  }
  return sa < 0 ? -c : c;
}

Decimal* DEC_Negate(Decimal* x) {
  if (x->b[0] != 0) x->b[0] ^= 0x80;
  return x;
}

ErrorCode DEC_Validate(const Decimal* x) {
  if (x->b[0] != 0) {
    for (int i = 1; i <= 9; i++) {
      if ((x->b[i] >> 4) > 9 || (x->b[i] & 15) > 9) return DEC_ERR_BAD_DIGIT;
    }
    if (x->b[9] < 0x10) return DEC_ERR_NOT_NORMALISED;
    if ((x->b[0] & 0x7F) == 0) return DEC_ERR_ZERO_EXPONENT;
  } else {
    for (int i = 1; i <= 9; i++) {
      if (x->b[i] != 0) return DEC_ERR_ZERO_EXPONENT;
    }
  }
  if (x->b[10] != 0 || x->b[11] != 0) return DEC_ERR_TRAILER;
  return 0;
}

// ---- rounding -------------------------------------------------------------------

namespace {

// Number of digits to keep for n decimals; raises for a negative n that
// reaches below the smallest exponent.
i64 keptDigits(const Decimal* x, i32 n) {
  int e = x->b[0] & 0x7F;
  if (n < 0 && static_cast<i64>(e) + n < 0) {
    const Decimal c = *x;
    ERR_RaiseArgs(DEC_ERR_DECIMALS, {ErrArg{1, TYP_TEXTID, DEC_TEXT_DECIMALS, nullptr, {}},
                                     ArgValue(2, TYP_DECIMAL, &c), ArgInt(4, n)});
  }
  return static_cast<i64>(e - DEC_BIAS) + n;
}

}  // namespace

Decimal* DEC_Truncate(Decimal* x, i32 n) {
  if (x->b[0] == 0) return x;
  i64 k = keptDigits(x, n);
  if (k >= DEC_DIGITS) return x;
  if (k <= 0) {
    *x = DEC_Zero;
    return x;
  }
  DecParts p = DEC_Unpack(x);
  u64 unit = static_cast<u64>(kPow10.v[DEC_DIGITS - k]);
  return DEC_Pack(x, p.negative, p.exponent, p.mantissa / unit * unit);
}

Decimal* DEC_Round(Decimal* x, i32 n) {
  if (x->b[0] == 0) return x;
  i64 k = keptDigits(x, n);
  if (k >= DEC_DIGITS) return x;
  DecParts p = DEC_Unpack(x);
  if (k < 0) {  // below a tenth of the unit
    *x = DEC_Zero;
    return x;
  }
  // Keep k digits of M, adding one to the last kept when the first dropped
  // digit is 5 or more (half away from zero on the magnitude).
  u64 unit = static_cast<u64>(kPow10.v[DEC_DIGITS - k]);
  u64 q = p.mantissa / unit;
  if (p.mantissa % unit >= unit / 2) q++;
  Decimal r;
  if (!roundExact(Exact{p.negative, p.exponent - 81 + static_cast<int>(DEC_DIGITS - k), q}, &r)) {
    // Rounding up past the largest value: the overflow of adding the half
    // unit of the n-th decimal.
    Decimal half = make(p.negative, DEC_BIAS - n, 5 * kM17);
    DEC_RaiseOpError(DEC_ERR_OVERFLOW, DEC_TEXT_ADD, x, &half);
  }
  *x = r;
  return x;
}

namespace {

// The current language's default precision (text DEC_TEXT_PRECISION).
Decimal defaultPrecision() {
  char text[64];
  u32 n = TYP_TextLookup(text, sizeof text, DEC_TEXT_PRECISION);
  Decimal d;
  u32 pos = 0;
  char dsep, tsep;
  DEC_CurrentSeparators(&dsep, &tsep);
  if (n == 0 || DEC_ReadText(&d, text, n, dsep, tsep, &pos) != 0) {
    ERR_RaiseArgs(ERR_TEXT_NO_TEXT, {ArgInt(2, ERR_Module(DEC_TEXT_PRECISION)),
                                     ArgInt(3, ERR_Number(DEC_TEXT_PRECISION))});
  }
  return d;
}

}  // namespace

Decimal* DEC_RoundPrecision(Decimal* x, const Decimal* precision, i32 direction) {
  if (direction < -1 || direction > 1) ERR_Raise(DEC_ERR_DIRECTION);
  Decimal prec;
  if (!precision) {
    prec = defaultPrecision();
    precision = &prec;
  }
  const bool negative = (x->b[0] & 0x80) != 0;
  Decimal q = *x;
  q.b[0] &= 0x7F;
  DEC_Divide(&q, precision);
  if (direction == 0) {
    DEC_Round(&q, 0);
  } else {
    Decimal t = q;
    DEC_Truncate(&t, 0);
    if (direction == 1 && DEC_Compare(&t, &q) != 0) DEC_Add(&t, &DEC_One);
    q = t;
  }
  DEC_Multiply(&q, precision);
  q.b[0] &= 0x7F;
  if (negative && q.b[0] != 0) q.b[0] |= 0x80;
  *x = q;
  return x;
}

// ---- the four operations ------------------------------------------------------------

Decimal* DEC_Add(Decimal* a, const Decimal* b) {
  if (b->b[0] == 0) return a;
  if (a->b[0] == 0) {
    *a = *b;
    return a;
  }
  Exact x = exactOf(a), y = exactOf(b);
  const bool bLarger = x.scale < y.scale;
  if (bLarger) std::swap(x, y);  // x has the larger exponent
  int gap = x.scale - y.scale;
  if (gap >= 20) {
    // The smaller operand lies below a hundredth of the larger one's last
    // digit: the larger operand is the correctly rounded result.
    if (bLarger) *a = *b;
    return a;
  }
  u128 vx = x.v * kPow10.v[gap], vy = y.v;
  Exact r{x.negative, y.scale, 0};
  if (x.negative == y.negative) {
    r.v = vx + vy;
  } else if (vx >= vy) {
    r.v = vx - vy;
  } else {
    r.v = vy - vx;
    r.negative = y.negative;
  }
  Decimal out;
  if (!roundExact(r, &out)) DEC_RaiseOpError(DEC_ERR_OVERFLOW, DEC_TEXT_ADD, a, b);
  *a = out;
  return a;
}

Decimal* DEC_Subtract(Decimal* a, const Decimal* b) {
  Decimal nb = *b;
  DEC_Negate(&nb);
  return DEC_Add(a, &nb);
}

Decimal* DEC_Multiply(Decimal* a, const Decimal* b) {
  if (a->b[0] == 0 || b->b[0] == 0) {
    *a = DEC_Zero;
    return a;
  }
  int ea = a->b[0] & 0x7F, eb = b->b[0] & 0x7F;
  if (ea + eb - DEC_BIAS > DEC_EXP_MAX + 1) {
    DEC_RaiseOpError(DEC_ERR_OVERFLOW, DEC_TEXT_MULTIPLY, a, b);
  }
  Exact x = exactOf(a), y = exactOf(b);
  Exact r{x.negative != y.negative, x.scale + y.scale, x.v * y.v};
  Decimal out;
  if (!roundExact(r, &out)) DEC_RaiseOpError(DEC_ERR_OVERFLOW, DEC_TEXT_MULTIPLY, a, b);
  *a = out;
  return a;
}

Decimal* DEC_Divide(Decimal* a, const Decimal* b) {
  if (b->b[0] == 0) DEC_RaiseOpError(DEC_ERR_DIVISION_BY_ZERO, DEC_TEXT_DIVIDE, a, b);
  if (a->b[0] == 0) return a;
  Exact x = exactOf(a), y = exactOf(b);
  // At least 19 exact digits of the quotient (Ma / Mb lies between 0.1 and
  // 10); for half-away rounding the cut digits decide alone.
  u128 q = x.v * kPow10.v[19] / y.v;
  Exact r{x.negative != y.negative, x.scale - y.scale - 19, q};
  Decimal out;
  if (!roundExact(r, &out)) DEC_RaiseOpError(DEC_ERR_OVERFLOW, DEC_TEXT_DIVIDE, a, b);
  *a = out;
  return a;
}

// ---- power ----------------------------------------------------------------------------

namespace {

long double toLongDouble(const Decimal* x) {
  DecParts p = DEC_Unpack(x);
  long double v = static_cast<long double>(p.mantissa) * powl(10.0L, p.exponent - 81);
  return p.negative ? -v : v;
}

// Kept digits of the power function's result.
constexpr int kPowerDigits = 14;

}  // namespace

Decimal* DEC_Power(Decimal* x, const Decimal* y) {
  if (DEC_Compare(y, &DEC_One) == 0) return x;
  const int sy = DEC_Sign(y);
  if (x->b[0] == 0) {
    if (sy < 0) DEC_RaiseOpError(DEC_ERR_POWER, DEC_TEXT_POWER, x, y);
    *x = sy == 0 ? DEC_One : DEC_Zero;
    return x;
  }
  bool negate = false;
  if (x->b[0] & 0x80) {
    Decimal t = *y;
    DEC_Truncate(&t, 0);
    if (DEC_Compare(&t, y) != 0) DEC_RaiseOpError(DEC_ERR_POWER, DEC_TEXT_POWER, x, y);
    negate = (DEC_ToInt(y) & 1) != 0;
  }
  const long double base = fabsl(toLongDouble(x));
  const long double ey = toLongDouble(y);
  // w = y log2(x): the result is 2^w. The limits are those of the reduction
  // by sixteenths: 2^(3339/16) and above is too large, 2^(-3339/16) and below
  // is zero.
  const long double w = ey * log2l(base);
  const long double limit = 3339.0L / 16;
  if (w >= limit) DEC_RaiseOpError(DEC_ERR_RANGE, DEC_TEXT_POWER, x, y);
  if (w <= -limit) {
    *x = DEC_Zero;
    return x;
  }
  const long double r = powl(base, ey);
  // 20 significant digits of the binary result, then rounded half away from
  // zero to the kept digits.
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf - 1, r, std::chars_format::scientific, 19);
  *res.ptr = 0;
  u64 m = 0;
  int digits = 0;
  const char* p = buf;
  for (; *p && *p != 'e'; p++) {
    if (*p >= '0' && *p <= '9' && digits < DEC_DIGITS) {
      m = m * 10 + static_cast<u64>(*p - '0');
      digits++;
    }
  }
  int exp10 = 0;
  if (*p == 'e') std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp10);
  Decimal out;
  if (m == 0) {
    out = DEC_Zero;
  } else {
    u64 unit = static_cast<u64>(kPow10.v[DEC_DIGITS - kPowerDigits]);
    u64 q = m / unit + (m % unit >= unit / 2 ? 1 : 0);
    if (!roundExact(Exact{negate, exp10 + 1 - kPowerDigits, q}, &out)) {
      DEC_RaiseOpError(DEC_ERR_RANGE, DEC_TEXT_POWER, x, y);
    }
  }
  *x = out;
  return x;
}

// ---- expression evaluator ---------------------------------------------------------------

namespace {

struct EvalCursor {
  const DecEvalWord* p;
  const DecEvalWord* end;
  uptr next() { return p < end ? (p++)->w : 0; }
};

Decimal evalExpr(EvalCursor& c);

Decimal evalOperand(EvalCursor& c) {
  uptr kind = c.next();
  Decimal v;
  if (kind == DEC_EVAL_GROUP) {
    v = evalExpr(c);
  } else if (kind == DEC_EVAL_INT) {
    DEC_FromInt(&v, static_cast<i32>(static_cast<std::intptr_t>(c.next())));
  } else {
    const Decimal* d = reinterpret_cast<const Decimal*>(c.next());
    v = d ? *d : DEC_Zero;
  }
  return v;
}

// Products and quotients; the operator word that ended the term goes to op.
Decimal evalTerm(EvalCursor& c, uptr* op) {
  Decimal v = evalOperand(c);
  for (;;) {
    uptr o = c.next();
    if (o != DEC_EVAL_MUL && o != DEC_EVAL_DIV) {
      *op = o;
      return v;
    }
    Decimal w = evalOperand(c);
    if (o == DEC_EVAL_MUL) {
      DEC_Multiply(&v, &w);
    } else {
      DEC_Divide(&v, &w);
    }
  }
}

// Sums and differences of terms, up to the word that ends the expression.
Decimal evalExpr(EvalCursor& c) {
  uptr op;
  Decimal v = evalTerm(c, &op);
  while (op == DEC_EVAL_ADD || op == DEC_EVAL_SUB) {
    uptr next;
    Decimal w = evalTerm(c, &next);
    if (op == DEC_EVAL_ADD) {
      DEC_Add(&v, &w);
    } else {
      DEC_Subtract(&v, &w);
    }
    op = next;
  }
  return v;
}

Decimal evalRounded(std::initializer_list<DecEvalWord> words) {
  EvalCursor c{words.begin(), words.end()};
  Decimal v = evalExpr(c);
  DEC_Round(&v, 0);
  return v;
}

}  // namespace

i32 DEC_EvalToInt(std::initializer_list<DecEvalWord> words) {
  Decimal v = evalRounded(words);
  return DEC_ToInt(&v);
}

i64 DEC_EvalToInt64(std::initializer_list<DecEvalWord> words) {
  Decimal v = evalRounded(words);
  i64 r;
  DEC_ToInt64(&r, &v);
  return r;
}

// ---- key form ---------------------------------------------------------------------------

Decimal* DEC_ToKey(Decimal* x) {
  Decimal k = {};
  const bool negative = (x->b[0] & 0x80) != 0;
  k.b[0] = static_cast<u8>(x->b[0] | 0x80);
  for (int i = 1; i <= 9; i++) k.b[i] = x->b[10 - i];
  if (negative) {
    k.b[0] = static_cast<u8>(~x->b[0]);
    for (int i = 1; i <= 9; i++) k.b[i] = static_cast<u8>(~k.b[i]);
  }
  *x = k;
  return x;
}

Decimal* DEC_FromKey(Decimal* x) {
  Decimal v = {};
  if (x->b[0] >= 0x80) {
    if (x->b[0] != 0x80) v.b[0] = static_cast<u8>(x->b[0] & 0x7F);
    for (int i = 1; i <= 9; i++) v.b[10 - i] = x->b[i];
  } else {
    v.b[0] = static_cast<u8>(~x->b[0]);
    for (int i = 1; i <= 9; i++) v.b[10 - i] = static_cast<u8>(~x->b[i]);
  }
  *x = v;
  return x;
}

}  // namespace rt
