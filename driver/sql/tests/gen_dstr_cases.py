#!/usr/bin/env python3
"""Writes dstr_cases.txt, the expected results of the digit-string arithmetic.

Run once by hand (python3 gen_dstr_cases.py) when the cases should change;
the generated file is committed and the test only reads it.

Values are computed with the decimal module: sums, differences, products and
comparisons exactly (a context that traps any inexact result), quotients and
fits cut toward zero (ROUND_DOWN) to their scale. Only the text form is
written by hand here: canonical digit strings (no leading integer zeros, zero
as the empty text or a point with zeros, no negative zero) with the fraction
length each operation gives.

Line format, fields separated by "|" (an empty field is the empty text):
  cmp|a|b|r                     EXE_DigCompare, r in -1 0 1
  shl|a|out   shr|a|out          EXE_DigShiftLeft / EXE_DigShiftRight
  add|a|b|out  sub|a|b|out  mul|a|b|out
  div|scale|a|b|rc|out          rc 0 or 1052 (out then unchanged, written empty)
  fit|precision|scale|size|source|rc|out    rc 0, 1002 or 1011
  ncmp|op|a|b|r                 EXE_NumericCompare, op 1-6, r 1 or 0
  arith|op|scale|a|b|rc|out     EXE_NumericArith, op 11-15 (b unused for 11)
"""

import random
from decimal import Decimal, Context, Inexact, Rounded, ROUND_DOWN, setcontext

EXACT = Context(prec=20000, traps=[Inexact, Rounded])
DOWN = Context(prec=20000, rounding=ROUND_DOWN)
setcontext(EXACT)  # every operator below is exact or raises

rng = random.Random(20240611)


def value(text):
    """Decimal value of a signed digit string."""
    neg = text.startswith("-")
    body = text[1:] if neg else text
    whole, _, frac = body.partition(".")
    v = Decimal(int(whole + frac or "0")).scaleb(-len(frac), context=EXACT)
    return -v if neg else v


def frac_len(text):
    return len(text.partition(".")[2])


def has_point(text):
    return "." in text


def text_of(v, frac, point):
    """Canonical text of v, which has at most `frac` fraction digits."""
    n = abs(v).scaleb(frac, context=EXACT)
    digits = str(int(n))
    if int(n) != n:
        raise ValueError("value has more fraction digits than the form")
    digits = digits.rjust(frac, "0")
    whole = digits[: len(digits) - frac].lstrip("0")
    text = whole + ("." + digits[len(digits) - frac:] if point else "")
    return ("-" if v < 0 and int(n) != 0 else "") + text


def cut(v, scale):
    return v.quantize(Decimal(1).scaleb(-scale), rounding=ROUND_DOWN, context=DOWN)


# ---- operands --------------------------------------------------------------

def rand_digits(n, lead_nonzero=False):
    if n == 0:
        return ""
    first = rng.choice("123456789") if lead_nonzero else rng.choice("0123456789")
    return first + "".join(rng.choice("0123456789") for _ in range(n - 1))


def rand_unsigned(max_whole=12, max_frac=8):
    """A random canonical unsigned digit string."""
    w = rng.randint(0, max_whole)
    f = rng.randint(0, max_frac)
    text = rand_digits(w, lead_nonzero=True)
    if f:
        text += "." + rand_digits(f)
    return text


EDGE = [
    "", ".0", ".000", "1", "9", "10", ".5", ".9", ".1", ".01", ".001", "1.0", "2.50", "2.5",
    "99", "100", "999999999", "1000000000", ".999999", ".000001", "9.99", "99.99", "123.456",
    "1" + "0" * 30, "9" * 30, "." + "9" * 30, "." + "0" * 29 + "1", "9" * 20 + "." + "9" * 20,
]

# Longest texts the engine builds: literals of up to 254 characters.
LONG = [
    "9" * 254,
    "1" + "0" * 253,
    "9" * 127 + "." + "9" * 126,
    "." + "9" * 253,
    "." + "0" * 252 + "1",
    rand_digits(200, True) + "." + rand_digits(53),
    rand_digits(254, True),
]


def operand():
    r = rng.random()
    if r < 0.15:
        return rng.choice(EDGE)
    if r < 0.2:
        return rng.choice(LONG)
    if r < 0.3:
        return rand_unsigned(40, 30)
    return rand_unsigned()


def signed(text):
    if value(text) != 0 and rng.random() < 0.5:
        return "-" + text
    return text


lines = []


def emit(*fields):
    for f in fields:
        assert "|" not in str(f) and "\n" not in str(f)
    lines.append("|".join(str(f) for f in fields))


# ---- compare ---------------------------------------------------------------

def cmp_line(a, b):
    d = value(a) - value(b)
    emit("cmp", a, b, (d > 0) - (d < 0))


for a in EDGE:
    cmp_line(a, a)
cmp_line("2.50", "2.5")
cmp_line("10", "9")
cmp_line("", ".000")
cmp_line(".0001", "")
for _ in range(300):
    a = operand()
    b = a if rng.random() < 0.1 else operand()
    if rng.random() < 0.2:  # same value, other fraction length
        b = a + ("0" * rng.randint(1, 3) if "." in a else "." + "0" * rng.randint(1, 3))
    cmp_line(a, b)

# ---- shifts ----------------------------------------------------------------

for a in EDGE + LONG[:3] + [operand() for _ in range(60)]:
    v = value(a)
    f = frac_len(a)
    if a == "":
        left = right = ""
    else:
        left = text_of(v * 10, max(f - 1, 0), f >= 2)
        right = text_of(v / 10, f + 1, True)
    emit("shl", a, left)
    emit("shr", a, right)

# ---- add, subtract, multiply ----------------------------------------------

CARRIES = [
    ("9" * 40, "1"), ("1", "9" * 40), (".999999", ".000001"), ("99.99", ".01"), ("999.5", ".5"),
    (".5", ".5"), ("9" * 254, "1"), ("." + "9" * 253, "." + "0" * 252 + "1"),
    ("1" + "0" * 40, "1"), ("1000", ".001"), ("100", "99"), ("5", "5"), (".25", "1"),
    ("1.5", "1.5"), ("", ""), ("", ".00"), (".00", ""), ("1" + "0" * 253, "." + "0" * 252 + "1"),
]


def add_sub_mul(a, b):
    va, vb = value(a), value(b)
    fa, fb = frac_len(a), frac_len(b)
    point = has_point(a) or has_point(b)
    emit("add", a, b, text_of(EXACT.add(va, vb), max(fa, fb), point))
    emit("sub", a, b, text_of(EXACT.subtract(va, vb), max(fa, fb), point))
    emit("mul", a, b, text_of(EXACT.multiply(va, vb), fa + fb, fa + fb > 0))


for a, b in CARRIES:
    add_sub_mul(a, b)
for a in LONG:
    add_sub_mul(a, rng.choice(LONG))
for _ in range(450):
    add_sub_mul(operand(), operand())

# ---- divide ----------------------------------------------------------------

ZEROS = ["", "0", "0.00", ".0", "000", "."]


def div_line(scale, a, b):
    vb = value(b)
    if vb == 0:
        emit("div", scale, a, b, 1052, "")
        return
    emit("div", scale, a, b, 0, text_of(cut(DOWN.divide(value(a), vb), scale), scale, scale > 0))


for z in ZEROS:
    div_line(2, "1", z)
    div_line(0, "", z)
for scale in range(0, 8):
    for a, b in [("1", "3"), ("2", "3"), ("7", "2"), ("1", "7"), ("10", "3"), ("", "3"), (".00", "7"),
                 (".1", "99999"), (".001", "5"), ("1", "1"), ("9" * 30, ".001"), (".5", "2")]:
        div_line(scale, a, b)
for a, b in [(LONG[0], "3"), (LONG[2], LONG[3]), (LONG[4], LONG[0]), ("1", LONG[4])]:
    for scale in (0, 5, 40):
        div_line(scale, a, b)
div_line(300, "1", "7")
for _ in range(520):
    b = operand()
    if value(b) == 0:
        b = "3"
    div_line(rng.choice([0, 0, 1, 2, 2, 3, 4, 6, 10, 15, 25]), operand(), b)

# ---- fit -------------------------------------------------------------------


def fit_line(precision, scale, source, size=None):
    if size is None:
        size = precision + 3
    body = source.strip(" ")
    neg = body.startswith("-")
    digits = body[1:] if neg else body
    v = value(digits) if digits not in ("", ".") else Decimal(0)
    whole = digits.partition(".")[0].lstrip("0")
    if len(whole) > precision - scale:
        emit("fit", precision, scale, size, source, 1011, "")
        return
    kept = cut(v, scale)
    rc = 1002 if kept != v else 0
    text = text_of(-kept if neg else kept, scale, scale > 0)
    emit("fit", precision, scale, size, source, rc, text)


for src in [" -0.50 ", "-0.00", "123.456", "1234.5", "7", "", "   ", "-", ".", "-.", "000", "-000.000",
            "5.", "5.00", "5.10", "0.5", "007.50", "  12  ", "-0.001", ".995", "1.999", "99.999",
            "999.99", "-999.99", "1000", "100.", "0000123.4500"]:
    for precision, scale in [(5, 2), (5, 0), (3, 3), (15, 15), (0, 0), (10, 4)]:
        fit_line(precision, scale, src)


def rand_source():
    text = rand_unsigned(rng.choice([3, 8, 15, 20]), rng.choice([0, 3, 8, 18]))
    if rng.random() < 0.3:
        text = "0" * rng.randint(1, 3) + text
    if rng.random() < 0.3 and "." in text:
        text += "0" * rng.randint(1, 4)
    if rng.random() < 0.4:
        text = "-" + text
    return " " * rng.choice([0, 0, 1, 3]) + text + " " * rng.choice([0, 0, 2])


for _ in range(450):
    precision = rng.randint(1, 20)
    fit_line(precision, rng.randint(0, precision), rand_source())
fit_line(254, 0, LONG[0])
fit_line(253, 0, LONG[0])
fit_line(254, 126, LONG[2])
fit_line(254, 100, LONG[2])

# ---- signed operators on cells ---------------------------------------------

OPS = {1: lambda c: c == 0, 2: lambda c: c != 0, 3: lambda c: c <= 0, 4: lambda c: c < 0,
       5: lambda c: c >= 0, 6: lambda c: c > 0}

for _ in range(300):
    a = signed(operand())
    b = signed(a.lstrip("-")) if rng.random() < 0.2 else signed(operand())
    op = rng.randint(1, 6)
    d = value(a) - value(b)
    emit("ncmp", op, a, b, 1 if OPS[op]((d > 0) - (d < 0)) else 0)


def arith_line(op, scale, a, b):
    va, vb = value(a), value(b)
    fa, fb = frac_len(a), frac_len(b)
    point = has_point(a) or has_point(b)
    if op == 11:
        emit("arith", op, scale, a, "", 0, text_of(-va, fa, has_point(a)))
    elif op == 12:
        emit("arith", op, scale, a, b, 0, text_of(EXACT.add(va, vb), max(fa, fb), point))
    elif op == 13:
        emit("arith", op, scale, a, b, 0, text_of(EXACT.subtract(va, vb), max(fa, fb), point))
    elif op == 14:
        emit("arith", op, scale, a, b, 0, text_of(EXACT.multiply(va, vb), fa + fb, fa + fb > 0))
    elif vb == 0:
        emit("arith", op, scale, a, b, 1052, "")
    else:
        emit("arith", op, scale, a, b, 0, text_of(cut(DOWN.divide(va, vb), scale), scale, scale > 0))


for a, b in [("-1", "3"), ("-2", "-3"), ("1", "-7"), ("-.5", ".5"), ("-.25", "1"), (".25", "-1"),
             ("-9" + "9" * 30, "-1"), ("-1.5", "-1.5"), ("", "-1"), ("-1", "")]:
    for op in range(11, 16):
        arith_line(op, 2, a, b)
for _ in range(600):
    op = rng.randint(11, 15)
    arith_line(op, rng.choice([0, 1, 2, 4, 8]), signed(operand()), signed(operand()))

with open("dstr_cases.txt", "w") as f:
    f.write("# Expected results of the digit-string arithmetic; written by gen_dstr_cases.py.\n")
    f.write("\n".join(lines) + "\n")
print(len(lines), "cases")
