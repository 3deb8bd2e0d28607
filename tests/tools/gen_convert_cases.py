#!/usr/bin/env python3
"""Writes tests/unit/data/convert_cases.txt: lines "native<TAB>argument<TAB>expected" for the
Convert natives, with Python as the oracle: ctypes for the width conversions, int(text, base)
for the parsers, format() for radix texts, float() and repr for floats. Arguments are i:<int>,
f:<float as hex>, s:<text as hex bytes>; expected values are i:<int>, f:<hex>, s:<hex>, or nil."""
import ctypes
import random
import struct

rng = random.Random(4)
lines = []


def hexs(b):
    return b.hex() if b else "-"


def fhex(x):
    return struct.pack("<d", x).hex()


def add(native, argument, expected):
    lines.append("%s\t%s\t%s" % (native, argument, expected))


def sat(x):
    # The float-to-int saturation of the conversions; NaN gives 0.
    if x != x:
        return 0
    if x >= 2.0 ** 63:
        return 2 ** 63 - 1
    if x < -(2.0 ** 63):
        return -(2 ** 63)
    return int(x)


widths = [("ToInt8", ctypes.c_int8), ("ToInt16", ctypes.c_int16), ("ToInt32", ctypes.c_int32),
          ("ToUInt8", ctypes.c_uint8), ("ToUInt16", ctypes.c_uint16), ("ToUInt32", ctypes.c_uint32)]
ints = [0, 1, -1, 127, 128, 255, 256, -129, 32767, 32768, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1,
        2**32, 2**60 - 1, 2**60, -2**60 - 1, 2**63 - 1, -2**63] + [rng.randint(-2**63, 2**63 - 1) for _ in range(60)]
floats = [0.0, -0.0, 0.5, -2.9, 1e30, -1e30, 2.0**63, -2.0**63, 255.99, -128.5] + [rng.uniform(-1e12, 1e12) for _ in range(30)]
for name, ct in widths:
    for v in ints:
        add(name, "i:%d" % v, "i:%d" % ct(v).value)
    for x in floats:
        add(name, "f:" + fhex(x), "i:%d" % ct(sat(x)).value)
for v in ints:
    add("ToInt", "i:%d" % v, "i:%d" % v)
for x in floats:
    add("ToInt", "f:" + fhex(x), "i:%d" % sat(x))

DIGITS = "0123456789abcdefghijklmnopqrstuvwxyz"


def radix(v, b):
    if v == 0:
        return "0"
    n = abs(v)
    out = ""
    while n:
        out = DIGITS[n % b] + out
        n //= b
    return ("-" if v < 0 else "") + out


for _ in range(80):
    v = rng.choice(ints)
    b = rng.randint(2, 36)
    add("ToRadixString%d" % b, "i:%d" % v, "s:" + hexs(radix(v, b).encode()))
    # The text reads back with ParseRadix in the same base.
    add("ParseRadix%d" % b, "s:" + hexs(radix(v, b).encode()), "i:%d" % v)


def parse_int_oracle(t):
    s = t.strip(" \t\n\r\v\f")
    if not s:
        return None
    sign = 1
    if s[0] in "+-":
        sign = -1 if s[0] == "-" else 1
        s = s[1:]
    base = 10
    if len(s) > 1 and s[0] == "0" and s[1] in "bBoOxX":
        base = {"b": 2, "o": 8, "x": 16}[s[1].lower()]
        s = s[2:]
    if not s or not all(c in DIGITS[:base] or c in DIGITS[:base].upper() for c in s):
        return None
    v = sign * int(s, base)
    if v > 2**63 - 1 or v < -2**63:
        return None
    return v


texts = ["0", "-0", "+7", " 42 ", "0x1F", "-0b101", "0o17", "010", "12abc", "", "  ", "9223372036854775807",
         "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "0x", "0b2", "1e3", "1_000"]
for v in ints[:40]:
    texts.append(str(v))
    texts.append(rng.choice(["0x", "0X"]) + format(abs(v), "x") if v >= 0 else "-0x" + format(-v, "x"))
for t in texts:
    r = parse_int_oracle(t)
    add("ParseInt", "s:" + hexs(t.encode()), "nil" if r is None else "i:%d" % r)
    ru = None if (r is None or t.strip().startswith("-")) else r
    add("ParseUInt", "s:" + hexs(t.encode()), "nil" if ru is None else "i:%d" % ru)

for x in floats + [1e-300, 123.456, 5e-324 * 0 + 1e-5]:
    t = repr(x)
    add("ParseFloat", "s:" + hexs(t.encode()), "f:" + fhex(float(t)))
for t in ["1e400", "-1e400", "abc", "", " 2.5 ", "1.5x", "0x1p4", "inf", "-inf"]:
    try:
        v = float.fromhex(t) if t.startswith("0x") else float(t)
        bad = v != v or t.strip() in ("1e400", "-1e400")
    except ValueError:
        bad = True
    add("ParseFloat", "s:" + hexs(t.encode()), "nil" if bad else "f:" + fhex(v))

open("tests/unit/data/convert_cases.txt", "w").write("\n".join(lines) + "\n")
