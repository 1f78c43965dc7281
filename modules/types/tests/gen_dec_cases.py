#!/usr/bin/env python3
"""Writes dec_cases.txt, the expected results of the Decimal arithmetic.

Run once by hand (python3 gen_dec_cases.py) when the cases should change;
the generated file is committed and the test only reads it.

Every result is computed with the decimal module: the exact result rounded
half away from zero (ROUND_HALF_UP) to 18 significant digits, without
exponent limits, then held against the Decimal range: a rounded magnitude of
10^64 or more is an overflow, one below 10^-63 is zero. Rounding to n
decimals quantizes the exact value (ROUND_HALF_UP or ROUND_DOWN).

Values are written as "0" or [-]d.ddde[+-]x with at most 18 digits, so that
|v| = d.ddd x 10^x. Errors are written as "!" and the hexadecimal code.

Line format, fields separated by "|":
  add|a|b|r  sub|a|b|r  mul|a|b|r  div|a|b|r
  round|a|n|r  trunc|a|n|r
"""

import random
from decimal import Decimal, Context, ROUND_HALF_UP, ROUND_DOWN

DIGITS = 18
EXACT = Context(prec=400, Emax=999999, Emin=-999999, traps=[])
ROUND = Context(prec=DIGITS, rounding=ROUND_HALF_UP, Emax=999999, Emin=-999999, traps=[])

OVERFLOW = "!1320005"
DIV_ZERO = "!1320001"
BAD_DECIMALS = "!1320004"

rng = random.Random(20261219)


def fit(v):
    """The Decimal result for a value already rounded to 18 digits."""
    if v.is_zero():
        return Decimal(0)
    if v.adjusted() > 63:
        return None
    if v.adjusted() < -63:
        return Decimal(0)
    return v


def text(v):
    if v is None:
        return OVERFLOW
    if not v.is_finite():
        raise ValueError("not a number: %s" % v)
    if v.is_zero():
        return "0"
    sign, digits, exp = v.as_tuple()
    digits = "".join(map(str, digits)).rstrip("0") or "0"
    if len(digits) > DIGITS:
        raise ValueError("more than 18 digits: %s" % v)
    adj = v.adjusted()
    mant = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return ("-" if sign else "") + mant + "e" + ("+" if adj >= 0 else "-") + str(abs(adj))


def make(digits, adjusted, negative=False):
    """The value d1.d2d3... x 10^adjusted from a digit string."""
    v = Decimal((1 if negative else 0, tuple(int(c) for c in digits), adjusted - len(digits) + 1))
    assert v.adjusted() == adjusted and len(digits) <= DIGITS and digits[0] != "0"
    return v


def random_digits():
    kind = rng.randrange(8)
    n = rng.randint(1, DIGITS)
    if kind == 0:
        return "9" * n
    if kind == 1:
        return "1" + "0" * (n - 1)
    if kind == 2:
        return "5" + "0" * (n - 1)
    if kind == 3:
        return "9" * (n - 1) + "5" if n > 1 else "5"
    if kind == 4:
        return "1" + "0" * (n - 2) + "1" if n > 1 else "1"
    d = str(rng.randint(1, 9)) + "".join(rng.choice("0123456789") for _ in range(n - 1))
    return d.rstrip("0") or "1"


def random_value(adj_lo=-63, adj_hi=63):
    return make(random_digits(), rng.randint(adj_lo, adj_hi), rng.random() < 0.5)


def arith(op, a, b):
    if op == "div" and b.is_zero():
        return DIV_ZERO
    f = {"add": ROUND.add, "sub": ROUND.subtract, "mul": ROUND.multiply, "div": ROUND.divide}[op]
    return text(fit(f(a, b)))


def quantized(x, n, rounding):
    """x rounded to n decimals; n may be negative."""
    if x.is_zero():
        return "0"
    e = x.adjusted() + 64  # the exponent byte
    if n < 0 and e + n < 0:
        return BAD_DECIMALS
    # Beyond 100 decimals the value keeps all its digits (at most 18 of them,
    # none below 10^-81); the same result comes from 100, which keeps the
    # quantize within the context.
    q = x.quantize(Decimal(1).scaleb(-min(n, 100)), rounding=rounding, context=EXACT)
    return text(fit(ROUND.plus(q)))


lines = []


def case(op, a, b):
    if op in ("round", "trunc"):
        r = quantized(a, b, ROUND_HALF_UP if op == "round" else ROUND_DOWN)
        lines.append("%s|%s|%d|%s" % (op, text(a), b, r))
    else:
        lines.append("%s|%s|%s|%s" % (op, text(a), text(b), arith(op, a, b)))


OPS = ("add", "sub", "mul", "div")
ONE = Decimal(1)
NINES = make("9" * 18, 0)          # 9.99999999999999999
LARGEST = make("9" * 18, 63)       # just below 10^64
SMALLEST = make("1", -63)          # 10^-63

# Hand-picked edges: carries through all 18 digits, exponent gaps around 20,
# ties at the 19th digit, the range limits and division by zero.
edges = [
    (ONE, make("1", 17)), (make("1", 17), ONE), (make("1", 20), ONE), (make("1", 19), ONE),
    (make("1", 17), make("5", -1)), (make("1", 17), make("5", -1, True)),
    (make("9" * 18, 17), make("5", -1)), (make("9" * 18, 17), make("4" + "9" * 17, -1)),
    (make("9" * 18, 17), ONE), (ONE, make("9" * 18, -1, True)), (ONE, make("1", -18, True)),
    (ONE, make("5" + "0" * 16 + "1", -19, True)), (ONE, make("5", -19, True)),
    (ONE, make("5", -18, True)), (ONE, make("1", -19, True)), (ONE, make("1", -20, True)),
    (make("2", 0), make("3", 0)), (make("2", 0, True), make("3", 0)), (ONE, make("7", 0)),
    (make("1", 1), make("3", 0)), (make("123456789", 8), make("987654321", 8)),
    (make("9" * 18, 17), make("9" * 18, 17)), (LARGEST, LARGEST), (LARGEST, make("5", 45)),
    (LARGEST, make("4" + "9" * 17, 45)), (LARGEST, make("1", 0)), (LARGEST, make("1", -1)),
    (LARGEST, LARGEST.copy_negate()), (SMALLEST, make("1", 1)), (SMALLEST, SMALLEST),
    (SMALLEST, SMALLEST.copy_negate()), (make("2", -63), make("19", -63, True)),
    (make("11", -63), make("1", -63, True)), (make("1", 31), make("1", 32)),
    (make("1", 32), make("1", 32)), (make("316227766016837933", 31), make("316227766016837933", 31)),
    (make("1", -31), make("1", -32)), (make("1", -32), make("1", -32)), (make("1", -32), make("1", 31)),
    (make("1", 63), make("1", -1)), (make("1", -63), make("1", 1)), (make("1", -63), make("1", 0)),
    (make("9" * 18, -63), make("1", 1)), (make("99999999999999999", -64 + 17), make("1", 1)),
    (ONE, Decimal(0)), (Decimal(0), ONE), (Decimal(0), Decimal(0)), (LARGEST, Decimal(0)),
    (make("5", -64 + 1), make("2", 0)), (NINES, NINES), (NINES, make("1", -17)),
    (make("333333333333333333", 0), make("3", 0)), (make("1", 0), make("3", 0, True)),
]
for a, b in edges:
    for op in OPS:
        case(op, a, b)

# Random operands over the whole range, and pairs with exponent gaps 0..21
# around the alignment limit.
for _ in range(600):
    a, b = random_value(), random_value()
    for op in OPS:
        case(op, a, b)
for gap in range(0, 22):
    for _ in range(12):
        a = random_value(-40, 40)
        b = make(random_digits(), a.adjusted() - gap, rng.random() < 0.5)
        case("add", a, b)
        case("sub", a, b)
        case("add", b, a)
# Products and quotients near the exponent limits.
for _ in range(150):
    ea = rng.randint(-63, 63)
    eb = rng.choice([63 - ea, 62 - ea, 64 - ea, -63 - ea, -64 - ea, -62 - ea, ea - 63, ea + 63])
    eb = max(-63, min(63, eb))
    a, b = make(random_digits(), ea, rng.random() < 0.5), make(random_digits(), eb, rng.random() < 0.5)
    case("mul", a, b)
    case("div", a, b)

# Rounding and truncating to n decimals.
round_edges = [
    (make("25", 0), 0), (make("25", 0, True), 0), (make("1234", 3), -2), (make("125", 3), -2),
    (make("5", -3), 2), (make("49", -3), 2), (make("999995", 2), 2), (make("1234", 3), -5),
    (make("1234", 3), -70), (make("12345", 1, True), 1), (make("5", -1), 0), (make("4", -1), 0),
    (make("5", -2), 0), (make("5", -1, True), 0), (LARGEST, 0), (LARGEST, -46), (LARGEST, -63),
    (LARGEST, -64), (LARGEST, -65), (make("5", 63), -64), (make("4", 63), -64),
    (make("9" * 18, 17), -1), (make("9" * 18, 0), 16), (make("9" * 18, 0), 17),
    (make("9" * 18, 0), 18), (SMALLEST, 62), (SMALLEST, 63), (SMALLEST, 64), (SMALLEST, -1),
    (make("5" * 18, -63), 64), (make("5" * 18, -63), 65), (make("5" * 18, -63), 80),
    (make("15", -63), 63), (make("1", 0), 2147483647), (make("1", 0), -2147483647),
    (Decimal(0), -100),
]
for x, n in round_edges:
    case("round", x, n)
    case("trunc", x, n)
for _ in range(700):
    x = random_value()
    n = rng.randint(-70, 70) if rng.random() < 0.7 else rng.randint(-x.adjusted() - 3, -x.adjusted() + 19)
    case("round", x, n)
    case("trunc", x, n)

with open("dec_cases.txt", "w") as f:
    f.write("# Expected results of the Decimal arithmetic; written by gen_dec_cases.py.\n")
    f.write("\n".join(lines) + "\n")
print("%d cases" % len(lines))
