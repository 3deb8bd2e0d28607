#!/usr/bin/env python3
"""Writes tests/unit/math_expected.inc: expected values for the Math module's tests.

- LIBM_CASES: every float-valued Math native that is built on the C maths library, with its
  result computed here through glibc's libm (ctypes), so the tests expect exactly what the
  platform's libm gives. Python's own + - * / on floats are IEEE doubles and are used for the
  arithmetic around the libm calls, in the same order as the natives compute.
- SPECIAL_REFERENCE: the special functions against mpmath (high precision), with tolerances.
- STATS_SETS: data sets with mean, median, population variance and deviation and mode from
  Python's `statistics` module (exact rational arithmetic).
- FACTORIALS, PERMUTATIONS, COMBINATIONS: from math.factorial, math.perm and math.comb.
- PCG32 vectors from a plain transcription of the generator.

Run from the repository root:  python3 tests/tools/gen_math_expected.py
Needs mpmath (pip install mpmath, or Debian's python3-mpmath).
"""

import ctypes
import math
import os
import random
import statistics
import struct
import sys

import mpmath

libm = ctypes.CDLL("libm.so.6")


def _bind(name, nargs):
    f = getattr(libm, name)
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_double] * nargs
    return f


L = {n: _bind(n, 1) for n in (
    "fabs", "sqrt", "sin", "cos", "tan", "log", "log10", "log2", "log1p", "expm1", "exp",
    "atan", "sinh", "cosh", "tanh", "asin", "acos", "asinh", "acosh", "atanh", "cbrt", "floor",
    "ceil", "round", "tgamma", "lgamma", "erf", "erfc")}
L.update({n: _bind(n, 2) for n in ("remainder", "atan2", "pow", "hypot", "fmod")})

INF = float("inf")
NAN = float("nan")


def div(a, b):
    """IEEE-754 division (Python raises on a zero divisor)."""
    if b != 0.0 or math.isnan(b):
        return a / b
    if math.isnan(a) or a == 0.0:
        return NAN
    return math.copysign(INF, a) * math.copysign(1.0, b)


def fmax_rule(a, b):  # a NaN operand yields the other
    if math.isnan(a):
        return b
    return b if b > a else a


def fmin_rule(a, b):
    if math.isnan(a):
        return b
    return b if b < a else a


def clamp01(x):
    if x < 0.0:
        return 0.0
    return 1.0 if x > 1.0 else x


def trunc(x):
    return L["ceil"](x) if x < 0.0 else L["floor"](x)


def copy_sign(a, b):
    ia = struct.unpack("<Q", struct.pack("<d", a))[0]
    ib = struct.unpack("<Q", struct.pack("<d", b))[0]
    s = 1 << 63
    return struct.unpack("<d", struct.pack("<Q", (ia & ~s) | (ib & s)))[0]


def clamp(x, lo, hi):
    if lo > hi:
        return None
    return fmin_rule(fmax_rule(x, lo), hi)


def wrap(x, lo, hi):
    r = hi - lo
    if r == 0.0:
        return lo
    f = L["fmod"](x - lo, r)
    if f < 0.0:
        f = f + r
    return lo + f


def to_int(d):
    """An argument read as an integer: truncated; NaN and out-of-range floats give -2^63."""
    if not (-9223372036854775808.0 <= d < 9223372036854775808.0):
        return -(1 << 63)
    return int(d)


def round_to(x, d):
    d = to_int(d)
    d = max(0, min(15, d))
    p = L["pow"](10.0, float(d))
    return div(L["round"](x * p), p)


def ln_beta(a, b):
    s = L["lgamma"](b) + L["lgamma"](a)
    return s - L["lgamma"](a + b)


def digamma(x):
    acc = 0.0
    if math.isnan(x):
        return NAN
    if x < -1000.0:  # reflection, as the native does far below zero
        if math.isinf(x):
            return NAN
        whole = L["floor"](x)
        if whole == x:
            return -INF
        return digamma(1.0 - x) - div(3.141592653589793, L["tan"](3.141592653589793 * (x - whole)))
    while x < 6.0:
        acc = acc - div(1.0, x)
        x = x + 1.0
    t = div(-1.0, x * x)
    series = ((t * 0.003968253968253968 + 0.008333333333333333) * t + 0.08333333333333333) * t
    return series + (L["log"](x) + div(-0.5, x)) + acc


FPMIN = 1e-300
BIG = 1.0 / 1e-300
assert struct.unpack("<Q", struct.pack("<d", BIG))[0] == 0x7E37E43C8800759B


def gamma_front(a, x, gln, s):
    return L["exp"](L["log"](x) * a - x - gln) * s


def gamma_series(a, x):
    ap = a
    d = div(1.0, a)
    s = d
    for _ in range(300):
        ap = ap + 1.0
        d = d * div(x, ap)
        s = s + d
        if abs(s) * 1e-16 > abs(d):
            break
    return s


def gamma_cf(a, x):
    b = x + 1.0 - a
    c = BIG
    d = div(1.0, b)
    h = d
    for i in range(1, 301):
        an = (float(i) - a) * -float(i)
        b = b + 2.0
        d = d * an + b
        c = div(an, c) + b
        d = BIG if abs(d) < FPMIN else div(1.0, d)
        if abs(c) < FPMIN:
            c = FPMIN
        de = d * c
        h = h * de
        if abs(de - 1.0) < 1e-16:
            break
    return h


def gamma_pq(a, x, want_p):
    if 0.0 > x or 0.0 >= a:
        return NAN
    if x == 0.0:
        return 0.0 if want_p else 1.0
    gln = L["lgamma"](a)
    if x < a + 1.0:
        v = gamma_front(a, x, gln, gamma_series(a, x))
        return v if want_p else 1.0 - v
    v = gamma_front(a, x, gln, gamma_cf(a, x))
    return 1.0 - v if want_p else v


def lentz(aa, d, c):
    d = d * aa + 1.0
    c = div(aa, c) + 1.0
    d = BIG if abs(d) < FPMIN else div(1.0, d)
    if abs(c) < FPMIN:
        c = FPMIN
    return d, c


def beta_cf(a, b, x):
    qab = a + b
    qap = a + 1.0
    qam = a - 1.0
    d0 = 1.0 - div(qab * x, qap)
    if abs(d0) < FPMIN:
        d = h = BIG
    else:
        d = h = div(1.0, d0)
    c = 1.0
    for m in range(1, 301):
        dm = float(m)
        m2 = 2.0 * dm
        aa = div((b - dm) * dm * x, (qam + m2) * (a + m2))
        d, c = lentz(aa, d, c)
        h = h * (d * c)
        aa = div((dm + qab) * -(a + dm) * x, (m2 + qap) * (a + m2))
        d, c = lentz(aa, d, c)
        de = d * c
        h = h * de
        if abs(de - 1.0) < 1e-16:
            break
    return h


def beta_inc(a, b, x):
    if x < 0.0 or x > 1.0:
        return NAN
    if x == 0.0 or x == 1.0:
        return x
    lb = (L["lgamma"](a + b) - L["lgamma"](a)) - L["lgamma"](b)
    front = L["exp"](L["log"](1.0 - x) * b + (L["log"](x) * a + lb))
    if x < div(a + 1.0, a + b + 2.0):
        return div(front * beta_cf(a, b, x), a)
    return 1.0 - div(front * beta_cf(b, a, 1.0 - x), b)


def modulo(x, y):
    if y == 0.0:
        return None
    r = L["fmod"](x, y)
    if r != 0.0 and ((r < 0.0) == (not (y < 0.0))):
        r = r + y
    return r


# (name, function number, arity, python function)
ONE = [
    ("AbsF", 1, L["fabs"]), ("Sqrt", 6, L["sqrt"]), ("Sin", 12, L["sin"]), ("Cos", 13, L["cos"]),
    ("Tan", 14, L["tan"]), ("Log", 15, L["log"]), ("Log10", 16, L["log10"]),
    ("Log2", 17, L["log2"]), ("Log1p", 19, L["log1p"]), ("Expm1", 20, L["expm1"]),
    ("Exp", 21, L["exp"]), ("Deg", 22, lambda x: x * 57.29577951308232),
    ("Rad", 23, lambda x: x * 0.017453292519943295), ("Csc", 26, lambda x: div(1.0, L["sin"](x))),
    ("Sec", 27, lambda x: div(1.0, L["cos"](x))), ("Atan", 28, L["atan"]), ("Sinh", 29, L["sinh"]),
    ("Cosh", 30, L["cosh"]), ("Tanh", 31, L["tanh"]), ("Sech", 32, lambda x: div(1.0, L["cosh"](x))),
    ("Csch", 33, lambda x: div(1.0, L["sinh"](x))), ("Asin", 34, L["asin"]), ("Acos", 35, L["acos"]),
    ("Asinh", 36, L["asinh"]), ("Acosh", 37, L["acosh"]), ("Atanh", 38, L["atanh"]),
    ("Cbrt", 47, L["cbrt"]), ("Trunc", 48, trunc), ("Cot", 51, lambda x: div(1.0, L["tan"](x))),
    ("Acot", 52, lambda x: L["atan"](div(1.0, x))),
    ("Acoth", 53, lambda x: L["log"](div(1.0 + x, x - 1.0)) * 0.5),
    ("Clamp01", 67, clamp01), ("Fract", 72, lambda x: x - L["floor"](x)),
    ("Gamma", 104, L["tgamma"]), ("LnGamma", 105, L["lgamma"]), ("Erf", 106, L["erf"]),
    ("Erfc", 107, L["erfc"]), ("Digamma", 110, digamma),
]
TWO = [
    ("MaxF", 4, fmax_rule), ("MinF", 5, fmin_rule), ("IEEERemainder", 18, L["remainder"]),
    ("Atan2", 39, L["atan2"]), ("Pow", 40, L["pow"]),
    ("LogBase", 46, lambda x, b: div(L["log"](x), L["log"](b))), ("CopySign", 49, copy_sign),
    ("Hypot", 63, L["hypot"]), ("RoundTo", 98, round_to), ("Mod", 99, modulo),
    ("Beta", 108, lambda a, b: L["exp"](ln_beta(a, b))), ("LnBeta", 109, ln_beta),
    ("GammaP", 111, lambda a, x: gamma_pq(a, x, True)),
    ("GammaQ", 112, lambda a, x: gamma_pq(a, x, False)),
]
THREE = [
    ("Clamp", 10, clamp), ("Lerp", 65, lambda a, b, t: (b - a) * t + a), ("Wrap", 73, wrap),
    ("BetaInc", 113, beta_inc),
]
FOUR = [("Distance", 64, lambda x1, y1, x2, y2: L["hypot"](x2 - x1, y2 - y1))]

XS = [0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, -2.5, 3.7, 10.0, 100.0, 1e-10, -1e-300, 1e300,
      0.1, 1.5707963267948966, 3.141592653589793, 710.0, -745.5, INF, -INF, NAN]
PAIRS = [(0.0, 0.0), (1.0, 1.0), (2.0, 3.0), (3.0, 5.0), (-7.0, 3.0), (7.0, -3.0), (-7.5, 2.0),
         (0.5, 0.25), (5.0, 0.0), (1e300, 1e300), (-2.0, 0.5), (3.14159, 2.0), (1.005, 2.0),
         (2.5, 0.0), (-2.5, 0.0), (1234.5678, -1.0), (10.0, 30.0), (0.3, 100.0), (100.0, 0.3),
         (INF, 2.0), (2.0, INF), (NAN, 3.0), (3.0, NAN), (-0.0, 1.0), (1.0, -0.0)]
TRIPLES = [(5.0, 0.0, 10.0), (5.0, 10.0, 0.0), (NAN, 0.0, 10.0), (370.0, 0.0, 360.0),
           (-10.0, 0.0, 360.0), (5.0, 3.0, 3.0), (10.0, 20.0, 1.5), (2.0, 3.0, 0.5),
           (1.0, 1.0, 0.3), (0.5, 0.5, 0.25), (5.0, 2.0, 0.9), (20.0, 30.0, 0.6),
           (2.0, 3.0, 1.5), (2.0, 3.0, -0.1), (0.1, 1e-300, 0.7), (-3.0, -1.0, -2.0)]
QUADS = [(0.0, 0.0, 3.0, 4.0), (1.0, 1.0, 1.0, 1.0), (-1e300, 0.0, 1e300, 0.0),
         (1.5, -2.5, 7.25, 3.0)]


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def cdouble(x):
    if math.isnan(x):
        return "NAN_V"
    if math.isinf(x):
        return "INF_V" if x > 0 else "-INF_V"
    return repr(x)


def libm_cases():
    rows = []
    for name, no, f in ONE:
        for x in XS:
            rows.append((name, no, [x], f(x)))
    for name, no, f in TWO:
        for a, b in PAIRS:
            rows.append((name, no, [a, b], f(a, b)))
    for name, no, f in THREE:
        for t in TRIPLES:
            rows.append((name, no, list(t), f(*t)))
    for name, no, f in FOUR:
        for q in QUADS:
            rows.append((name, no, list(q), f(*q)))
    out = []
    for name, no, args, r in rows:
        args4 = args + [0.0] * (4 - len(args))
        if r is None:
            exp = "0, true"  # the native gives nil
        else:
            exp = "0x%016XULL, false" % bits(r)
        out.append('    {"%s", %d, %d, {%s}, %s},' % (
            name, no, len(args), ", ".join(cdouble(a) for a in args4), exp))
    return out


# Special functions against mpmath: (name, a, b, x, value, tolerance).  The tolerance is
# absolute where the reference is near zero and relative otherwise (see the test).
def special_reference():
    mpmath.mp.dps = 50
    rows = []
    for x in [0.5, 1.0, 1.5, 2.0, 3.7, 5.5, 6.0, 10.0, 25.0, 1e3, 1e8, -0.5, -2.5, -7.25,
              -999.5, -1500.25, -123456.75]:
        # Below 6 the truncated asymptotic series is off by up to about 2.4e-9.
        rows.append(("Digamma", 0.0, 0.0, x, float(mpmath.digamma(x)), 3e-9))
    for a, b in [(2, 3), (0.5, 0.5), (1, 1), (3.5, 1.25), (10, 20), (0.1, 7), (50, 60)]:
        rows.append(("Beta", a, b, 0.0, float(mpmath.beta(a, b)), 1e-12))
        rows.append(("LnBeta", a, b, 0.0, float(mpmath.log(mpmath.beta(a, b))), 1e-12))
    for a, x in [(1, 1), (3, 5), (0.5, 0.1), (0.5, 2), (2, 1.5), (5, 4), (10, 3), (10, 25),
                 (100, 90), (100, 110), (0.01, 0.5), (7.5, 7.5)]:
        p = mpmath.gammainc(a, 0, x, regularized=True)
        rows.append(("GammaP", a, 0.0, x, float(p), 1e-13))
        rows.append(("GammaQ", a, 0.0, x, float(1 - p), 1e-13))
    for a, b, x in [(2, 3, 0.5), (1, 1, 0.3), (0.5, 0.5, 0.2), (5, 2, 0.9), (20, 30, 0.4),
                    (0.3, 4, 0.05), (8, 8, 0.5), (2.5, 1.5, 0.75), (60, 40, 0.6)]:
        rows.append(("BetaInc", a, b, x, float(mpmath.betainc(a, b, 0, x, regularized=True)),
                     1e-13))
    return ['    {"%s", %s, %s, %s, %s, %s},' % (n, repr(float(a)), repr(float(b)), repr(float(x)),
                                                 repr(v), repr(t)) for n, a, b, x, v, t in rows]


def stats_sets():
    rng = random.Random(20240526)
    sets = [
        ("spec example", [2, 4, 4, 4, 5, 5, 7, 9]),
        ("timestamps", [1700000000, 1700000001, 1700000002, 1700000003]),
        ("one", [7]),
        ("tie goes to the first", [3, 1, 2, 2, 3]),
        ("floats", [0.1, 0.2, 0.3, 0.25, 0.125, 0.3]),
        ("around a million", [1e6 + rng.gauss(0, 1) for _ in range(50)]),
        ("uniform", [rng.uniform(-100, 100) for _ in range(101)]),
        ("dice", [rng.randint(1, 6) for _ in range(200)]),
        ("large offsets", [1e9 + i * 0.5 for i in range(10)]),
    ]
    out = []
    for name, data in sets:
        is_int = all(isinstance(v, int) for v in data)
        mean = statistics.mean(data)
        median = statistics.median(data)
        pvar = statistics.pvariance(data)
        pstd = statistics.pstdev(data)
        mode = statistics.mode(data)
        items = ", ".join(repr(float(v)) for v in data)
        out.append('    {"%s", %s, %d, {%s}, %r, %r, %r, %r, %r},' % (
            name, "true" if is_int else "false", len(data), items, float(mean), float(median),
            float(pvar), float(pstd), float(mode)))
    return out


def pcg32_vectors():
    M = 0x5851F42D4C957F2D
    INC = 0xB47C73972972B7B7
    MASK = (1 << 64) - 1

    class G:
        def __init__(self, seed):
            self.state = 0
            self.inc = INC
            self.step()
            self.state = (self.state + (seed & MASK)) & MASK
            self.step()

        def step(self):
            old = self.state
            self.state = (old * M + self.inc) & MASK
            return old

        def next(self):
            old = self.step()
            x = (((old >> 18) ^ old) >> 27) & 0xFFFFFFFF
            rot = old >> 59
            return ((x >> rot) | (x << ((-rot) & 31))) & 0xFFFFFFFF

        def next_float(self):
            o1 = self.next()
            o2 = self.next()
            return ((o1 >> 5) * 67108864.0 + (o2 >> 6)) * 1.1102230246251565e-16

        def next_u64(self):
            hi = self.next()
            return (hi << 32) | self.next()

        def next_range(self, lo, hi):
            span = (hi - lo + 1) & MASK
            if span == 0:
                return ((lo + self.next_u64()) + (1 << 63)) % (1 << 64) - (1 << 63)
            limit = MASK - (MASK % span)
            while True:
                d = self.next_u64()
                if d < limit:
                    break
            return lo + d % span

        def next_normal(self, mean, dev):
            while True:
                u = self.next_float()
                if u > 0:
                    break
            v = self.next_float()
            return L["cos"](v * 6.283185307179586) * L["sqrt"](L["log"](u) * -2.0) * dev + mean

    out = []
    for seed in [42, 0, -1, 1 << 60, -(1 << 63), 123456789]:
        g = G(seed)
        outs = [g.next() for _ in range(6)]
        g = G(seed)
        floats = [g.next_float() for _ in range(3)]
        g = G(seed)
        dice = [g.next_range(1, 6) for _ in range(8)]
        g = G(seed)
        wide = [g.next_range(-(1 << 63), (1 << 63) - 1) for _ in range(2)]
        g = G(seed)
        normals = [g.next_normal(0.0, 1.0), g.next_normal(5.0, 2.0)]
        out.append("    {%s, {%s}, {%s}, {%s}, {%s}, {%s}}," % (
            "INT64_MIN" if seed == -(1 << 63) else "%dLL" % seed,
            ", ".join("%du" % v for v in outs), ", ".join(repr(f) for f in floats),
            ", ".join("%d" % v for v in dice),
            ", ".join(("INT64_MIN" if v == -(1 << 63) else "%dLL" % v) for v in wide),
            ", ".join(repr(f) for f in normals)))
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(here, "..", "unit", "math_expected.inc")
    lines = [
        "// Generated by tests/tools/gen_math_expected.py; do not edit by hand.",
        "// Expected values from glibc's libm (through ctypes), mpmath, Python's statistics and",
        "// math modules, and a plain transcription of PCG32.",
        "",
        "// Float-valued natives built on the C maths library: name, function number, argument",
        "// count, arguments, expected bits, nil expected.",
        "static const LibmCase LIBM_CASES[] = {",
    ]
    lines += libm_cases()
    lines += ["};", "",
              "// Special functions against mpmath: name, a, b, x (unused ones 0), value, tolerance.",
              "static const SpecialCase SPECIAL_REFERENCE[] = {"]
    lines += special_reference()
    lines += ["};", "",
              "// Data sets with Python statistics: mean, median, pvariance, pstdev, mode.",
              "static const StatsSet STATS_SETS[] = {"]
    lines += stats_sets()
    lines += ["};", ""]
    lines.append("static const uint64_t FACTORIALS[21] = {%s};" % ", ".join(
        "%dULL" % math.factorial(n) for n in range(21)))
    lines.append("// PERMUTATIONS[n][k] and COMBINATIONS[n][k] for 0 <= k <= n <= 20 (0 above).")
    for label, f in (("PERMUTATIONS", math.perm), ("COMBINATIONS", math.comb)):
        lines.append("static const uint64_t %s[21][21] = {" % label)
        for n in range(21):
            lines.append("    {%s}," % ", ".join(
                ("%dULL" % f(n, k)) if k <= n else "0" for k in range(21)))
        lines.append("};")
    lines += ["", "// PCG32: seed, first six outputs, first three floats, eight draws in 1..6, two",
              "// draws over the whole 64-bit range, and the normals (0, 1) then (5, 2).",
              "static const PcgVector PCG_VECTORS[] = {"]
    lines += pcg32_vectors()
    lines += ["};", ""]
    with open(target, "w") as fh:
        fh.write("\n".join(lines))
    print("wrote", os.path.normpath(target))


if __name__ == "__main__":
    sys.exit(main())
