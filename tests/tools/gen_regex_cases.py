#!/usr/bin/env python3
"""Writes tests/unit/data/regex_differential.txt: (pattern, subject, expected) cases for the
regular-expression engine, with the expectations taken from Python's `re` on bytes.

The random patterns stay inside the syntax both engines share and mean the same thing in:
literals, '.', classes with ranges and escapes, \\d \\w \\s and their complements, \\b \\B,
'^', '$', alternation, groups, greedy quantifiers, and a leading (?i). Where the spellings
differ the Python pattern is translated: '$' (only at the very end here) becomes \\Z and '.'
(any byte but LF and CR here) becomes [^\\n\\r]. A quantifier that can repeat is never put on
a body that can match empty: there the engine drops an empty iteration where Python counts
it (one of the quirks below).

The QUIRKS cases are where the engine means something else than Python by the same text.
They are written with Python's answer to the untranslated pattern; the unit test lists them
with the engine's answer and the reason.

Line format: pattern TAB subject TAB expected, with backslash, tab, LF, CR and bytes outside
printable ASCII written as \\\\, \\t, \\n, \\r and \\xHH. expected is "error" (Python refuses
the pattern), "none", or the span of every group as "start-end", "-" for an unset group.

Run from anywhere: python3 tests/tools/gen_regex_cases.py [--patterns N] [--seed S] [--out FILE]
"""
import argparse
import os
import random
import re
import signal
import warnings

SEED = 20240619
RANDOM_PATTERNS = 240
SUBJECTS_PER_PATTERN = 3
MAX_GROUPS = 6

LITERALS = list("abcxyz019 _-,=:") + ["\\.", "\\*", "\\+", "\\?", "\\(", "\\)", "\\[", "\\]", "\\{",
                                       "\\}", "\\|", "\\^", "\\$", "\\\\", "\\n", "\\t", "\\r", "\\-"]
CLASS_ITEMS = ["a", "b", "c", "x", "z", "0", "9", " ", "_", ".", ",", "a-c", "x-z", "0-9", "A-F",
               "\\d", "\\w", "\\s", "\\D", "\\W", "\\S", "\\n", "\\t", "\\-", "\\]", "\\\\"]
SUBJECT_BYTES = list(b"abcxyzABCXYZ019 _-.,=:\\()[]{}*+?|^$\t\n\r") + [0xE9, 0x80]

# (pattern, subject) pairs where the engine differs from Python by design.
QUIRKS = [
    (b"a*?", b"aaa"),             # no lazy quantifiers
    (b"a+?", b"aaa"),
    (b"a{,2}", b"aa"),            # '{,n}' is a literal
    (b"[]a]", b"a]"),             # ']' first closes an empty class
    (b"[^]a]", b"b"),
    (b"[[:alpha:]]+", b"ab:"),    # POSIX class names
    (b"[[:alnum:]]", b"_"),
    (b"a$", b"a\n"),              # '$' only at the very end
    (b".", b"\r"),                # '.' excludes CR
    (b"[a-\xff]", b"b"),          # ranges compare signed bytes
    (b"[z-a]", b"a"),             # a reversed range matches its two ends
    (b"[a-c-e]", b"d"),           # the walk reads 'c-e' as a second range
    (b"[\\b]", b"b"),             # \b inside a class is the letter
    (b"(a)\\1", b"a1"),           # no back references: \1 is the digit
    (b"a(?i)b", b"a?ib"),         # '(?i)' later in a pattern is a group starting with '?'
    (b"(|a)*", b"aa"),            # an empty iteration of a loop is dropped ...
    (b"(a?)*", b"aa"),            # ... so the last non-empty iteration is reported
    (b"(a*)+$", b"aa"),
    (b"(a|)+b", b"aab"),
    (b"\\B", b""),               # Python's own quirk: its \B never matches an empty text
]


def esc(data: bytes) -> str:
    out = []
    for b in data:
        if b == 0x5C:
            out.append("\\\\")
        elif b == 0x09:
            out.append("\\t")
        elif b == 0x0A:
            out.append("\\n")
        elif b == 0x0D:
            out.append("\\r")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02X" % b)
    return "".join(out)


class Gen:
    """Random patterns as small trees: (kind, ...) tuples rendered twice."""

    def __init__(self, rng):
        self.rng = rng
        self.groups = 0

    def alternation(self, depth):
        n = 1 + (self.rng.random() < 0.3) + (self.rng.random() < 0.15)
        return ("alt", [self.sequence(depth) for _ in range(n)])

    def sequence(self, depth):
        n = self.rng.choice([0, 1, 1, 2, 2, 3, 3, 4]) if depth > 0 else self.rng.choice([1, 2, 3, 4])
        return ("seq", [self.piece(depth) for _ in range(n)])

    def piece(self, depth):
        atom = self.atom(depth)
        if atom[0] in ("start", "end", "wordb", "nwordb"):
            return atom
        r = self.rng.random()
        if r < 0.55:
            return atom
        choices = ["*", "+", "?", "{m}", "{m,}", "{m,n}"]
        q = self.rng.choice(choices)
        m = self.rng.randint(0, 3)
        n = self.rng.randint(m, m + 2)
        repeats = q in ("*", "+", "{m,}") or (q == "{m}" and m > 1) or (q == "{m,n}" and n > 1)
        if repeats and nullable(atom):
            return atom
        return ("quant", atom, q, m, n)

    def atom(self, depth):
        r = self.rng.random()
        if depth < 3 and r < 0.18:
            capturing = self.groups < MAX_GROUPS and self.rng.random() < 0.75
            if capturing:
                self.groups += 1
            return ("group", capturing, self.alternation(depth + 1))
        if r < 0.55:
            return ("lit", self.rng.choice(LITERALS))
        if r < 0.63:
            return ("any",)
        if r < 0.78:
            items = [self.rng.choice(CLASS_ITEMS) for _ in range(self.rng.randint(1, 3))]
            return ("class", self.rng.random() < 0.25, items)
        if r < 0.88:
            return ("lit", self.rng.choice(["\\d", "\\w", "\\s", "\\D", "\\W", "\\S"]))
        if r < 0.92:
            return ("wordb",) if self.rng.random() < 0.7 else ("nwordb",)
        if r < 0.94:
            return ("start",)
        if r < 0.96:
            return ("end",)
        return ("lit", self.rng.choice(LITERALS))


def nullable(node):
    kind = node[0]
    if kind in ("lit", "any", "class"):
        return False
    if kind in ("start", "end", "wordb", "nwordb"):
        return True
    if kind == "group":
        return nullable(node[2])
    if kind == "alt":
        return any(nullable(s) for s in node[1])
    if kind == "seq":
        return all(nullable(p) for p in node[1])
    if kind == "quant":
        _, atom, q, m, n = node
        if q in ("*", "?"):
            return True
        if q in ("{m}", "{m,}", "{m,n}") and m == 0:
            return True
        return nullable(atom)
    raise ValueError(kind)


def render(node, python):
    kind = node[0]
    if kind == "lit":
        return node[1]
    if kind == "any":
        return "[^\\n\\r]" if python else "."
    if kind == "class":
        return "[" + ("^" if node[1] else "") + "".join(node[2]) + "]"
    if kind == "start":
        return "^"
    if kind == "end":
        return "\\Z" if python else "$"
    if kind == "wordb":
        return "\\b"
    if kind == "nwordb":
        return "\\B"
    if kind == "group":
        return ("(" if node[1] else "(?:") + render(node[2], python) + ")"
    if kind == "alt":
        return "|".join(render(s, python) for s in node[1])
    if kind == "seq":
        return "".join(render(p, python) for p in node[1])
    if kind == "quant":
        _, atom, q, m, n = node
        text = render(atom, python)
        if q == "{m}":
            return text + "{%d}" % m
        if q == "{m,}":
            return text + "{%d,}" % m
        if q == "{m,n}":
            return text + "{%d,%d}" % (m, n)
        return text + q
    raise ValueError(kind)


def sample(node, rng, out):
    """Appends bytes that (roughly) follow the pattern, to get subjects that match often."""
    kind = node[0]
    if kind == "lit":
        t = node[1]
        table = {"\\d": "7", "\\w": "q", "\\s": " ", "\\D": "-", "\\W": "!", "\\S": "k",
                 "\\n": "\n", "\\t": "\t", "\\r": "\r"}
        if t in table:
            out.extend(table[t].encode())
        elif t.startswith("\\"):
            out.extend(t[1:].encode())
        else:
            out.extend(t.encode())
    elif kind == "any":
        out.append(rng.choice(b"abz9 ."))
    elif kind == "class":
        item = rng.choice(node[2])
        if len(item) == 3 and item[1] == "-":
            out.append(rng.randint(ord(item[0]), ord(item[2])))
        elif item.startswith("\\"):
            out.extend({"\\d": b"5", "\\w": b"w", "\\s": b"\t", "\\D": b"x", "\\W": b"#", "\\S": b"s",
                        "\\n": b"\n", "\\t": b"\t"}.get(item, item[1:].encode()))
        else:
            out.extend(item.encode())
    elif kind == "group":
        sample(node[2], rng, out)
    elif kind == "alt":
        sample(rng.choice(node[1]), rng, out)
    elif kind == "seq":
        for p in node[1]:
            sample(p, rng, out)
    elif kind == "quant":
        _, atom, q, m, n = node
        times = {"*": rng.randint(0, 3), "+": rng.randint(1, 3), "?": rng.randint(0, 1),
                 "{m}": m, "{m,}": m + rng.randint(0, 2), "{m,n}": rng.randint(m, n)}[q]
        for _ in range(times):
            sample(atom, rng, out)


def subject_for(tree, rng):
    r = rng.random()
    if r < 0.25:
        return bytes(rng.choice(SUBJECT_BYTES) for _ in range(rng.randint(0, 10)))
    out = bytearray()
    if rng.random() < 0.5:
        out.extend(rng.choice(SUBJECT_BYTES) for _ in range(rng.randint(1, 3)))
    sample(tree, rng, out)
    if rng.random() < 0.5:
        out.extend(rng.choice(SUBJECT_BYTES) for _ in range(rng.randint(1, 3)))
    if out and rng.random() < 0.2:  # a small mutation
        i = rng.randrange(len(out))
        out[i] = rng.choice(SUBJECT_BYTES)
    return bytes(out)


def expected(py_pattern: bytes, subject: bytes) -> str:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            rx = re.compile(py_pattern)
    except re.error:
        return "error"
    # Python backtracks: a few random patterns take exponential time on some subjects.
    # Such a case is dropped (None) rather than waited for.
    signal.setitimer(signal.ITIMER_REAL, 0.5)
    try:
        m = rx.search(subject)
    except TimeoutError:
        return None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    if m is None:
        return "none"
    parts = []
    for g in range(rx.groups + 1):
        s, e = m.span(g)
        parts.append("-" if s < 0 else "%d-%d" % (s, e))
    return " ".join(parts)


# Patterns a user would write: dates, key=value pairs, log lines, numbers, words.
HANDWRITTEN = [
    (b"(\\d{4})-(\\d{2})-(\\d{2})", [b"on 2024-06-19 at", b"2024-6-19", b"x1999-12-31"]),
    (b"(\\w+)=(\\w*)", [b"key=val", b"a=&b=2", b"=x"]),
    (b"^(\\w+) (\\d+) (ERROR|WARN|INFO): (.*)$", [b"app 12 ERROR: disk full", b"app 12 DEBUG: x", b"db 7 INFO: "]),
    (b"[+-]?\\d+(\\.\\d+)?", [b"x=-12.5;", b"3.", b"+.5"]),
    (b"\\b(\\w)(\\w*)\\b", [b"  hello world", b"_", b"--"]),
    (b"(?i)hello|world", [b"Say HELLO", b"WoRlD!", b"hell"]),
    (b"^\\s*$", [b"   ", b" a ", b""]),
    (b"(a|b)+c", [b"xxababc", b"abab", b"cc"]),
    (b"x(y(z)?)*", [b"xyzyy", b"xzz", b"yx"]),
    (b"[^,]+", [b"a,bc,,d", b",,,", b"abc"]),
    (b"(\\w+)\\s*:\\s*([^;]*);", [b"color : red; size:1;", b"a:;", b"nope"]),
    (b"(?:ab|a)(bc|c)", [b"abc", b"abbc", b"ac"]),
    (b"(a+)(a+)(a+)", [b"aaaa", b"aa", b"aaaaaa"]),
    (b"\\Bb\\B", [b"abc", b"b", b"ab b"]),
    (b"(\\d+)(?:px|em)?", [b"width 12px", b"3em", b"px"]),
    (b"9?$", [b"X_\n9X", b"a9", b"99x"]),   # a failed try just before the end
]


def on_alarm(signum, frame):
    raise TimeoutError()


def main():
    signal.signal(signal.SIGALRM, on_alarm)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--patterns", type=int, default=RANDOM_PATTERNS, help="random patterns to make")
    ap.add_argument("--seed", type=int, default=SEED)
    ap.add_argument("--out", help="file to write (default: the committed data file)")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    lines = []
    seen = set()

    def add(ours: bytes, py: bytes, subject: bytes, quirk=False):
        if (ours, subject) in seen:
            return
        if subject == b"" and b"\\B" in ours and not quirk:
            return  # Python's \B never matches in an empty text (a quirk of its own)
        seen.add((ours, subject))
        answer = expected(py, subject)
        if answer is not None:
            lines.append("%s\t%s\t%s" % (esc(ours), esc(subject), answer))

    for pattern, subjects in HANDWRITTEN:
        py = pattern.replace(b"$", b"\\Z")  # '$' stands only at the ends of these patterns
        py = py.replace(b"(.*)", b"([^\\n\\r]*)")
        for s in subjects:
            add(pattern, py, s)

    made = 0
    while made < args.patterns:
        gen = Gen(rng)
        tree = gen.alternation(0)
        icase = rng.random() < 0.12
        ours = ("(?i)" if icase else "") + render(tree, False)
        py = ("(?i)" if icase else "") + render(tree, True)
        if len(ours) >= 512 or ours == "":
            continue
        ours_b, py_b = ours.encode(), py.encode()
        if expected(py_b, b"") == "error":
            continue
        made += 1
        for _ in range(SUBJECTS_PER_PATTERN):
            add(ours_b, py_b, subject_for(tree, rng))

    for pattern, subject in QUIRKS:
        add(pattern, pattern, subject, quirk=True)

    here = os.path.dirname(os.path.abspath(__file__))
    path = args.out or os.path.join(here, "..", "unit", "data", "regex_differential.txt")
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("# Generated by tests/tools/gen_regex_cases.py from Python's re; do not edit.\n")
        f.write("# pattern<TAB>subject<TAB>expected spans (group 0 first) | none | error\n")
        for line in lines:
            f.write(line + "\n")
    print("%d cases written to %s" % (len(lines), os.path.normpath(path)))


if __name__ == "__main__":
    main()
