#!/usr/bin/env python3
"""Writes tests/unit/data/json_canonical.txt: pairs of lines, a JSON text and the canonical
form Python's json module gives it (sorted keys, no blanks, raw UTF-8). The values avoid the
forms where the canonical writer differs by design: floats whose shortest text is not their
17-digit text, integral floats, and control characters whose escape holds hex letters."""
import json
import random
import sys

rng = random.Random(20261212)
CHARS = ([chr(c) for c in range(0x20, 0x7F)] + ['\n', '\t', '\r', '\b', '\f', '\x01', '\x07', '\x10', '\x19']
         + ['é', 'ß', 'Ж', '中', '€', '😀', '\u2028', '\x7f', '\u00a0', '\ufeff'])


def text():
    return ''.join(rng.choice(CHARS) for _ in range(rng.randint(0, 12)))


def number():
    kind = rng.randint(0, 3)
    if kind == 0:
        return rng.randint(-1000, 1000)
    if kind == 1:
        return rng.choice([0, -1, 2**53, 2**60 - 1, 2**60, -2**60, -2**60 - 1, 2**63 - 1, -2**63])
    while True:
        f = rng.choice([rng.uniform(-1e6, 1e6), rng.randint(-99, 99) / 8, rng.randint(1, 9) * 10.0 ** rng.randint(-30, 30)])
        if f != int(f) and repr(f) == '%.17g' % f:
            return f


def value(depth):
    kind = rng.randint(0, 9 if depth < 5 else 4)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind in (2, 3):
        return number()
    if kind == 4:
        return text()
    if kind <= 6:
        return [value(depth + 1) for _ in range(rng.randint(0, 5))]
    return {text(): value(depth + 1) for _ in range(rng.randint(0, 5))}


out = []
for _ in range(400):
    v = value(0)
    source = json.dumps(v, ensure_ascii=rng.choice([True, False]), indent=rng.choice([None, 2]))
    canonical = json.dumps(v, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
    out.append(json.dumps(source, ensure_ascii=True))
    out.append(json.dumps(canonical, ensure_ascii=True))
sys.stdout.write('\n'.join(out) + '\n')
