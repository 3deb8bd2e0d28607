#!/usr/bin/env python3
"""Runs the programs under examples/ as a user would and checks what they print and write.

    python3 tests/examples/examples_test.py <tarvikvm> <examples dir> [name ...] [--except=name ...]

Each case makes its own input in a temporary folder; the JSON server and the line server are
driven over loopback, the HTTPS fetch runs against `openssl s_server` with a certificate
authority made for the run, and the concurrent fetch against an HTTP server of this script.
Without names every case runs but those named by --except=.
"""
import csv
import http.server
import json
import math
import os
import re
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from ports import free_port  # noqa: E402

TVM = os.path.abspath(sys.argv[1])
EXAMPLES = os.path.abspath(sys.argv[2])


def run(name, *args, cwd, stdin=None, env=None, timeout=300):
    return subprocess.run([TVM, os.path.join(EXAMPLES, name), *args], cwd=cwd, input=stdin, capture_output=True,
                          text=True, timeout=timeout, env=env)


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def wait_for_port(port, proc, seconds=120):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("server ended early: " + proc.stdout.read() + proc.stderr.read())
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("server never listened on %d" % port)


def case_wordcount(d):
    text = "The cat and the hat.\nThe cat's hat, THE end\n"
    with open(os.path.join(d, "in.txt"), "w") as f:
        f.write(text)
    want = "10 words, 6 different\n    4  the\n    2  hat\n    1  and\n"
    r = run("wordcount.tvs", "in.txt", "3", cwd=d)
    expect(r.returncode == 0 and r.stdout == want, "wordcount file: %r %r" % (r.stdout, r.stderr))
    r = run("wordcount.tvs", "-", cwd=d, stdin=text)
    expect(r.returncode == 0 and r.stdout.startswith(want) and r.stdout.endswith("  end\n"),
           "wordcount stdin: %r" % r.stdout)
    r = run("wordcount.tvs", "missing.txt", cwd=d)
    expect(r.returncode == 1 and r.stdout == "" and r.stderr == "cannot read missing.txt\n", "wordcount missing file: %r" % r.stderr)


def case_regions(d):
    """regions.tvs counts regions with a typed flood fill that calls itself once per cell: a
    region of 2,000 cells needs the JIT, also in a self-contained executable, which always runs
    with it."""
    r = run("regions.tvs", cwd=d, stdin="..#..\n..#..\n#####\n...#.\n")
    expect(r.returncode == 4 and r.stdout == "regions: 4, sizes: [4, 4, 3, 1]\n",
           "regions: %r %r" % (r.stdout, r.stderr))
    field = "".join("." * 50 + "\n" for _ in range(40))
    want = "regions: 1, sizes: [2000]\n"
    r = run("regions.tvs", cwd=d, stdin=field)
    expect(r.returncode == 12 and "Stack full or empty" in r.stdout, "2,000 cells interpreted: %r" % r.stdout[:200])
    r = subprocess.run([TVM, "--jit", os.path.join(EXAMPLES, "regions.tvs")], cwd=d, input=field,
                       capture_output=True, text=True, timeout=300)
    expect(r.returncode == 1 and r.stdout == want, "regions --jit: %r %r" % (r.stdout, r.stderr))
    r = subprocess.run([TVM, "--jit", "--embed", os.path.join(EXAMPLES, "regions.tvs"), "regions"], cwd=d,
                       capture_output=True, text=True, timeout=300)
    expect(r.returncode == 0 and os.path.exists(os.path.join(d, "regions")), "regions --embed: %r" % r.stderr)
    r = subprocess.run([os.path.join(d, "regions")], cwd=d, input=field, capture_output=True, text=True,
                       timeout=300)
    expect(r.returncode == 1 and r.stdout == want and r.stderr == "",
           "self-contained regions: %r %r" % (r.stdout[:200], r.stderr))


# The number rule of csv2json.tvs: an optional sign, digits, an optional
# fraction and exponent; a whole number within 64 bits becomes an int, else a finite float;
# anything else, and a number that does not fit, stays text.
CSV_NUMBER = re.compile(r"[+-]?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?")


def csv_value(field):
    m = CSV_NUMBER.fullmatch(field)
    if not m:
        return field
    if m.group(1) is None and m.group(2) is None:
        n = int(field)
        return n if -2 ** 63 <= n < 2 ** 63 else field
    f = float(field)
    return f if math.isfinite(f) else field


def csv_want(path):
    """What csv2json.tvs is to give for a file: its records as Python's csv module splits them
    (fields beyond the header left out, missing ones None), with the number rule applied."""
    with open(path, encoding="utf-8", newline="") as f:
        return [{k: None if v is None else csv_value(v) for k, v in row.items() if k is not None}
                for row in csv.DictReader(f)]


def csv2json_modes(d):
    """The command lines that run csv2json.tvs interpreted, without the optimizer, compiled to
    .tvx and with --jit."""
    script = os.path.join(EXAMPLES, "csv2json.tvs")
    tvx = os.path.join(d, "csv2json.tvx")
    if not os.path.exists(tvx):
        r = subprocess.run([TVM, "--compile", script, tvx], cwd=d, capture_output=True, timeout=300)
        expect(r.returncode == 0 and os.path.exists(tvx), "csv2json --compile: %r" % r.stderr)
    return {"default": [script], "no-opt": ["--no-opt", script], "compiled": ["--exec", tvx],
            "jit": ["--jit", script]}


def csv2json_each_mode(d, name, want, what):
    """Runs csv2json.tvs on the file in every mode; its JSON must read back as want. Gives the
    last mode's output."""
    for mode, command in csv2json_modes(d).items():
        r = subprocess.run([TVM, *command, name], cwd=d, capture_output=True, timeout=300)
        expect(r.returncode == 0 and r.stderr == b"", "%s %s: %r" % (what, mode, r.stderr))
        got = json.loads(r.stdout.decode("utf-8"))
        expect(got == want, "%s %s:\n got  %r\n want %r" % (what, mode, got, want))
    return r.stdout


def case_csv2json(d):
    with open(os.path.join(d, "people.csv"), "w") as f:
        f.write('name,age,city,score\nAda,36,London,9.5\n"Smith, Jr.",41,"New ""York""\\n",7\n\nBo,,Paris,x1\n')
    want = [{"name": "Ada", "age": 36, "city": "London", "score": 9.5},
            {"name": "Smith, Jr.", "age": 41, "city": 'New "York"\\n', "score": 7},
            {"name": "Bo", "age": "", "city": "Paris", "score": "x1"}]
    r = run("csv2json.tvs", "people.csv", cwd=d)
    expect(r.returncode == 0, "csv2json: %r" % r.stderr)
    expect(json.loads(r.stdout) == want, "csv2json stdout: %r" % r.stdout)
    r = run("csv2json.tvs", "people.csv", "out.json", cwd=d)
    expect(r.returncode == 0 and r.stdout == "3 rows written to out.json\n", "csv2json file: %r" % r.stdout)
    with open(os.path.join(d, "out.json")) as f:
        expect(json.load(f) == want, "csv2json out.json")


def case_csv2json_utf8(d):
    """UTF-8 text (two-byte letters, three-byte CJK, four-byte emoji, inside and outside quotes,
    next to doubled quotes and commas) comes out byte for byte, as Python's csv and json read
    it, interpreted, without the optimizer, compiled to .tvx and with --jit."""
    text = ('name,city,note,n\n'
            'Müller,Zürich,"Grüße, ""hallo"" 😀",36\n'
            '"Øster, Åse",København,naïve café,-4.5\n'
            '東京,"東京都, 日本",😀😀 🎉,7\n'
            'Ünal,İstanbul,"""ğ"",ş",\n'
            '€uro,"",ß\n')
    with open(os.path.join(d, "u.csv"), "w", encoding="utf-8", newline="") as f:
        f.write(text)

    want = csv_want(os.path.join(d, "u.csv"))
    expect(len(want) == 5 and want[0]["name"] == "Müller", "python twin: %r" % want)
    modes = csv2json_modes(d)
    for mode, command in modes.items():
        r = subprocess.run([TVM, *command, "u.csv"], cwd=d, capture_output=True, timeout=300)
        expect(r.returncode == 0, "csv2json utf8 %s: %r" % (mode, r.stderr))
        out = r.stdout.decode("utf-8")
        expect(json.loads(out) == want, "csv2json utf8 %s: %r" % (mode, out))
        # The text itself, not \u escapes of it.
        for row in want:
            for v in row.values():
                if isinstance(v, str):
                    expect(json.dumps(v, ensure_ascii=False).encode() in r.stdout,
                           "csv2json utf8 %s: %r not byte for byte" % (mode, v))
        r = subprocess.run([TVM, *command, "u.csv", mode + ".json"], cwd=d, capture_output=True, timeout=300)
        expect(r.returncode == 0 and r.stdout == b"5 rows written to " + mode.encode() + b".json\n",
               "csv2json utf8 %s file: %r" % (mode, r.stdout))
        with open(os.path.join(d, mode + ".json"), encoding="utf-8") as f:
            expect(json.load(f) == want, "csv2json utf8 %s out file" % mode)


def case_csv2json_records(d):
    """Quoted fields keep their commas, doubled quotes and line breaks (LF and CR LF) inside the
    field; records end at LF or CR LF; empty lines hold no record, a line of just "" one empty
    field; a quote after the start of a field is text; short rows get null, long ones lose their
    extra fields. Python's csv module splits the same bytes the same way."""
    text = ('name,note,n\r\n'
            '"Smith, Jr.","line one\nline two",1\n'
            '"crlf","one\r\ntwo\r\n",2\r\n'
            '\r\n'
            '\n'
            '""\n'
            '"say ""hi""","""quoted"" at both ends""",3\n'
            'ab"c,"x"y"z",4\n'
            '"Zürich, ""CH""","Grüße\n😀 東京",5\n'
            'short\n'
            'long,a,6,extra,"more\n"\n'
            ',,\n'
            '  ,"",  \n'
            '"",last,"7"')
    with open(os.path.join(d, "r.csv"), "w", encoding="utf-8", newline="") as f:
        f.write(text)
    want = csv_want(os.path.join(d, "r.csv"))
    expect(len(want) == 11 and want[1]["note"] == "one\r\ntwo\r\n" and want[2]["name"] == ""
           and want[4] == {"name": 'ab"c', "note": 'xy"z"', "n": 4}
           and want[6] == {"name": "short", "note": None, "n": None} and want[10]["n"] == 7,
           "python twin: %r" % want)
    out = csv2json_each_mode(d, "r.csv", want, "csv2json records")
    expect("Grüße\\n😀 東京".encode() in out, "UTF-8 and the line break of a quoted field: %r" % out)
    r = run("csv2json.tvs", "r.csv", "out.json", cwd=d)
    expect(r.returncode == 0 and r.stdout == "11 rows written to out.json\n", "records to a file: %r" % r.stdout)
    # A CR alone does not end a record (Python's reader refuses it unquoted): it stays in its field.
    with open(os.path.join(d, "cr.csv"), "wb") as f:
        f.write(b'a,b\nx\ry,1\r\nz,"\r"\n')
    csv2json_each_mode(d, "cr.csv", [{"a": "x\ry", "b": 1}, {"a": "z", "b": "\r"}], "csv2json lone CR")
    # A header and nothing else: no rows.
    with open(os.path.join(d, "h.csv"), "w") as f:
        f.write("a,b\n\n")
    csv2json_each_mode(d, "h.csv", [], "csv2json header only")
    # A quote that is never closed: Python's strict reader refuses it too.
    with open(os.path.join(d, "open.csv"), "w", newline="") as f:
        f.write('a,b\n1,"never closed\n2,3\n')
    with open(os.path.join(d, "open.csv"), newline="") as f:
        try:
            list(csv.reader(f, strict=True))
            expect(False, "python reads an unclosed quote")
        except csv.Error:
            pass
    r = run("csv2json.tvs", "open.csv", "o.json", cwd=d)
    expect(r.returncode == 1 and r.stdout == "" and r.stderr == "open.csv: a quoted field is never closed\n"
           and not os.path.exists(os.path.join(d, "o.json")), "unclosed quote: %r %r" % (r.stdout, r.stderr))
    open(os.path.join(d, "empty.csv"), "w").close()
    r = run("csv2json.tvs", "empty.csv", cwd=d)
    expect(r.returncode == 1 and r.stdout == "" and r.stderr == "empty.csv has no header line\n",
           "empty file: %r %r" % (r.stdout, r.stderr))
    r = run("csv2json.tvs", "missing.csv", cwd=d)
    expect(r.returncode == 1 and r.stderr == "cannot read missing.csv\n", "missing file: %r" % r.stderr)


def case_csv2json_streams(d):
    """Rows are written as they are converted: 20,000 rows convert in a heap of 2 slabs (8,192
    cells, where holding every row at once would take over 100,000), in every mode, to a file
    and to standard output, and the text is Json.Stringify's of the whole array indented by 2
    (byte for byte where a row has a single key, whose order cannot vary). A quote never closed
    after thousands of rows ends the run before anything is written; an output that cannot be
    written, a file or standard output, is an error."""
    rows = 20000
    with open(os.path.join(d, "many.csv"), "w", encoding="utf-8", newline="") as f:
        f.write("id,name,score,note\n")
        for i in range(rows):
            f.write('%d,"Zoë, #%d",%d.5,n%d\n' % (i, i % 97, i % 1000, i))
    want = csv_want(os.path.join(d, "many.csv"))
    expect(len(want) == rows and want[1] == {"id": 1, "name": "Zoë, #1", "score": 1.5, "note": "n1"}, "python twin")
    member = re.compile(r'    "(id|name|score|note)": [^\n]*')
    for mode, command in csv2json_modes(d).items():
        r = subprocess.run([TVM, "--slabs=2", *command, "many.csv", "many.json"], cwd=d, capture_output=True,
                           timeout=300)
        expect(r.returncode == 0 and r.stdout == b"20000 rows written to many.json\n" and r.stderr == b"",
               "csv2json in 2 slabs %s: %d %r %r" % (mode, r.returncode, r.stdout, r.stderr[:300]))
        with open(os.path.join(d, "many.json"), encoding="utf-8") as f:
            text = f.read()
        expect(json.loads(text) == want, "csv2json in 2 slabs %s: rows differ" % mode)
        lines = text.split("\n")
        expect(lines[0] == "[" and lines[-2:] == ["]", ""] and lines[1] == "  {", "csv2json layout %s" % mode)
        for i, line in enumerate(lines[1:-2]):
            expect(line in ("  {", "  },", "  }") or member.fullmatch(line), "csv2json line %d %s: %r" % (i, mode, line))
    # One column: the whole text is known.
    with open(os.path.join(d, "one.csv"), "w", encoding="utf-8", newline="") as f:
        f.write("v\n" + "".join("%d\n" % i if i % 3 else '"t\u00eb""%d"\n' % i for i in range(1200)))
    one = "[\n" + ",\n".join('  {\n    "v": %s\n  }' % (i if i % 3 else '"t\u00eb\\"%d"' % i)
                              for i in range(1200)) + "\n]\n"
    for mode, command in csv2json_modes(d).items():
        r = subprocess.run([TVM, *command, "one.csv"], cwd=d, capture_output=True, timeout=300)
        expect(r.returncode == 0 and r.stdout == one.encode(), "csv2json one column %s: %r" % (mode, r.stdout[:200]))
    # A quote never closed on the last row: nothing on standard output, nothing in a file.
    with open(os.path.join(d, "late.csv"), "w", newline="") as f:
        f.write("a,b\n" + "".join("%d,x\n" % i for i in range(3000)) + '3000,"never closed\n')
    for out in ([], ["late.json"]):
        r = run("csv2json.tvs", "late.csv", *out, cwd=d)
        expect(r.returncode == 1 and r.stdout == "" and r.stderr == "late.csv: a quoted field is never closed\n"
               and not os.path.exists(os.path.join(d, "late.json")), "late unclosed quote: %r %r" % (r.stdout[:100], r.stderr))
    r = run("csv2json.tvs", "many.csv", os.path.join(d, "no", "such", "dir.json"), cwd=d)
    expect(r.returncode == 1 and r.stdout == "" and r.stderr == "cannot write %s\n" % os.path.join(d, "no", "such", "dir.json"),
           "unwritable output: %r %r" % (r.stdout, r.stderr))
    with open("/dev/full", "w") as full:
        r = subprocess.run([TVM, os.path.join(EXAMPLES, "csv2json.tvs"), "many.csv"], cwd=d, stdout=full,
                           stderr=subprocess.PIPE, text=True, timeout=300)
    expect(r.returncode == 1 and r.stderr.endswith("cannot write standard output\n"), "full standard output: %r" % r.stderr)


def case_csv2json_nul(d):
    """A file with a NUL byte ends with an error naming the NUL's line and status 1, in every
    mode, and writes no output file: no row after it is lost silently (a string would end at
    the NUL)."""
    files = [(b"a,b\n1,x\x00y\n2,z\n", 2),
             (b"\x00", 1),
             (b'a,b\n"1\n\n2",x\n3,y\x00', 5),
             (b"a,b\r\n1,2\r\n\x00\r\n", 3)]
    for i, (data, line) in enumerate(files):
        name = "nul%d.csv" % i
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
        want = "%s: line %d holds a NUL byte, which CSV text cannot hold\n" % (name, line)
        for mode, command in csv2json_modes(d).items():
            out = os.path.join(d, "nul%d-%s.json" % (i, mode))
            r = subprocess.run([TVM, *command, name, out], cwd=d, capture_output=True, text=True, timeout=300)
            expect(r.returncode == 1 and r.stdout == "" and r.stderr == want and not os.path.exists(out),
                   "csv2json %r %s: %d %r %r" % (data, mode, r.returncode, r.stdout, r.stderr))


def case_csv2json_numbers(d):
    """A field becomes a number exactly when it is a decimal number (sign, digits,
    fraction, exponent) that fits; everything else stays text as it stands."""
    cases = [("36", 36), ("-4.5", -4.5), ("+3", 3), ("1e5", 100000.0), ("1E+5", 100000.0), ("2.5E-3", 0.0025),
             ("0", 0), ("-0", 0), ("0.5", 0.5), ("0e0", 0.0), ("9223372036854775807", 9223372036854775807),
             ("-9223372036854775808", -9223372036854775808), ("1e308", 1e308), ("007", 7), ("-007", -7),
             ("00.5", 0.5), ("0123", 123)]
    cases += [(text, text) for text in (
        "nan", "NaN", "inf", "-inf", "Infinity", "-infinity", "0x1F", "0b101", "1.", ".5", "-.5",
        " 12 ", "12 ", " 12", "", "1_000", "1,000", "1e", "1e+", "e5", "--1", "+-1", "1.2.3",
        "12\n", "\u0661\u0662", "\uff11\uff12", "9223372036854775808", "-9223372036854775809", "1e999",
        "-1e999", "true", "null")]
    with open(os.path.join(d, "n.csv"), "w", encoding="utf-8", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["case", "v"])
        for i, (text, _) in enumerate(cases):
            w.writerow([i, text])
    want = [{"case": i, "v": value} for i, (_, value) in enumerate(cases)]
    for text, value in cases:
        expect(csv_value(text) == value and type(csv_value(text)) is type(value), "rule twin %r" % text)
    expect(csv_want(os.path.join(d, "n.csv")) == want, "python twin")
    out = csv2json_each_mode(d, "n.csv", want, "csv2json numbers")
    # Text stays text: "nan" never becomes null, nor "0x1F" 31.
    for text in ("nan", "inf", "-infinity", "0x1F", "1e999"):
        expect(json.dumps(text).encode() in out, "%r not kept as text" % text)
    expect(b": null" not in out, "null in %r" % out)


def case_dupfind(d):
    files = {"a.txt": "hello\n", "sub/b.txt": "hello\n", "sub/deeper/c.txt": "hello\n", "w.txt": "world\n",
             "sub/w2.txt": "wOrld\n", "e1": "", "sub/e2": "", "z1": "\0" * 1000, "sub/z2": "\0" * 1000,
             "sub/z3": "\0" * 999 + "x"}
    for name, content in files.items():
        os.makedirs(os.path.join(d, "tree", os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(d, "tree", name), "w") as f:
            f.write(content)
    want = ("2 files of 1000 bytes:\n  tree/sub/z2\n  tree/z1\n"
            "3 files of 6 bytes:\n  tree/a.txt\n  tree/sub/b.txt\n  tree/sub/deeper/c.txt\n"
            "2 files of 0 bytes:\n  tree/e1\n  tree/sub/e2\n"
            "3 groups of duplicates, 1012 bytes could be freed\n")
    r = run("dupfind.tvs", "tree", cwd=d)
    expect(r.returncode == 1 and r.stdout == want, "dupfind: %r %r" % (r.stdout, r.stderr))
    os.makedirs(os.path.join(d, "unique"))
    with open(os.path.join(d, "unique", "one"), "w") as f:
        f.write("1")
    r = run("dupfind.tvs", "unique", cwd=d)
    expect(r.returncode == 0 and r.stdout == "0 groups of duplicates, 0 bytes could be freed\n", "dupfind unique")


def png_pixels(path):
    data = open(path, "rb").read()
    expect(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
            expect(depth == 8 and colour in (2, 6), "unexpected PNG format")
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, lambda x, y: tuple(rows[y][x * channels:x * channels + 3])


def case_chart(d):
    r = run("chart.tvs", "sales.png", "Jan=12", "Feb=19", "Mar=7", "Apr=25", "May=0", cwd=d)
    expect(r.returncode == 0 and r.stdout == "wrote sales.png: 274 x 220, 5 bars\n", "chart: %r %r" % (r.stdout, r.stderr))
    width, height, pixel = png_pixels(os.path.join(d, "sales.png"))
    expect((width, height) == (274, 220), "chart size")
    expect(pixel(width - 2, 2) == (255, 255, 255), "chart page is white")
    # The middle of the tallest bar (Apr, the 4th) is coloured; the empty May bar leaves white.
    apr = pixel(40 + 14 + 3 * 44 + 15, 190 - 75)
    expect(apr != (255, 255, 255) and apr != (0, 0, 0) and apr != (210, 210, 210), "Apr bar colour %r" % (apr,))
    expect(pixel(40 + 14 + 4 * 44 + 15, 190 - 20) == (255, 255, 255), "May bar is empty")
    r = run("chart.tvs", "x.png", "Jan=abc", cwd=d)
    expect(r.returncode == 2 and not os.path.exists(os.path.join(d, "x.png")), "chart bad value")


def case_api_server(d):
    port = free_port()
    proc = subprocess.Popen([TVM, os.path.join(EXAMPLES, "api_server.tvs"), str(port)], cwd=d,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_port(port, proc)
        base = "http://127.0.0.1:%d" % port

        def call(method, path, body=None):
            req = urllib.request.Request(base + path, method=method, data=body.encode() if body is not None else None)
            try:
                with urllib.request.urlopen(req, timeout=60) as resp:
                    return resp.status, resp.headers.get("Content-Type"), json.loads(resp.read())
            except urllib.error.HTTPError as e:
                return e.code, e.headers.get("Content-Type"), json.loads(e.read())

        expect(call("GET", "/notes") == (200, "application/json", []), "empty list")
        expect(call("POST", "/notes", '{"text": "buy \\"milk\\"\\n"}') ==
               (201, "application/json", {"id": 1, "text": 'buy "milk"\n'}), "add note")
        expect(call("POST", "/notes", '{"text": "call Ada"}')[2] == {"id": 2, "text": "call Ada"}, "second note")
        expect(call("POST", "/notes", "not json")[0] == 400, "bad body")
        expect(call("POST", "/notes", '{"text": 5}')[0] == 400, "text not a string")
        expect(call("GET", "/notes/2") == (200, "application/json", {"id": 2, "text": "call Ada"}), "one note")
        expect(call("GET", "/notes/9")[0] == 404, "missing note")
        expect(call("GET", "/notes")[2] == [{"id": 1, "text": 'buy "milk"\n'}, {"id": 2, "text": "call Ada"}],
               "both notes")
        expect(call("POST", "/shutdown")[2] == {"stopping": True}, "shutdown")
        out, err = proc.communicate(timeout=120)
        expect(proc.returncode == 0, "server status %r: %r" % (proc.returncode, err))
        expect(out == "listening on port %d\nstopped with 2 notes\n" % port, "server output %r" % out)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def case_https_get(d):
    def ssl(*cmd):
        subprocess.run(["openssl", *cmd], cwd=d, check=True, capture_output=True, timeout=600)

    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Example Test CA")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    ssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.pem",
        "-days", "2", "-extfile", "ext.cnf")
    os.makedirs(os.path.join(d, "site"))
    with open(os.path.join(d, "site", "hello.txt"), "w") as f:
        f.write("hello over TLS\nsecond line\n")
    port = free_port()
    server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", "../srv.pem",
                               "-key", "../srv.key", "-WWW", "-quiet"], cwd=os.path.join(d, "site"),
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, server)
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(d, "ca.pem"))
        url = "https://localhost:%d/hello.txt" % port
        r = run("https_get.tvs", url, cwd=d, env=env)
        expect(r.returncode == 0 and r.stdout == "HTTP/1.0 200 ok\nhello over TLS\nsecond line\n",
               "https_get: %r %r" % (r.stdout, r.stderr))
        r = run("https_get.tvs", url, "-i", cwd=d, env=env)
        expect(r.returncode == 0 and "\nContent-type: text/plain\n\nhello over TLS\n" in r.stdout,
               "https_get -i: %r" % r.stdout)
        r = run("https_get.tvs", "https://localhost:%d/" % free_port(), cwd=d, env=env)
        expect(r.returncode == 1 and "cannot connect" in r.stderr, "closed port: %r" % r.stderr)
        r = run("https_get.tvs", "http://localhost:%d/" % port, cwd=d, env=env)
        expect(r.returncode == 2 and "usage" in r.stderr, "plain http refused: %r" % r.stderr)
        # Without the test authority the certificate is refused.
        r = run("https_get.tvs", url, cwd=d, env=dict(os.environ, SSL_CERT_FILE=os.path.join(d, "srv.key")))
        expect(r.returncode == 1 and r.stdout == "" and "cannot connect" in r.stderr, "untrusted: %r" % r.stderr)
    finally:
        server.kill()
        server.wait()


def numbered(lines, last_without_feed=False):
    """What line_server.tvs answers to these lines: each numbered, then the summary."""
    sent = "".join(line + "\n" for line in lines)
    if last_without_feed and lines:
        sent = sent[:-1]
    out = "".join("%d: %s\n" % (i + 1, line) for i, line in enumerate(lines))
    return out + "bye: %d lines, %d bytes\n" % (len(lines), len(sent.encode())), sent


def case_line_server(d):
    port = free_port()
    server = subprocess.Popen([TVM, os.path.join(EXAMPLES, "line_server.tvs"), str(port), "5"], cwd=d,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_port(port, server)  # the probe is the first of the five clients
        # Clients of line_client.tvs at the same time: many lines of all lengths (backslashes
        # and UTF-8 too), one long line without a final line feed, and no input at all.
        many = ["line %d %s" % (i, "\\n é " * (i % 97)) for i in range(3000)]
        long_line = ["y" * 300000 + "z"]
        inputs = [(many, False), (long_line, True), ([], False)]
        clients = []
        for lines, bare in inputs:
            # The client sends every line it reads with a line feed, the last one too.
            want = numbered(lines)[0]
            sent = numbered(lines, bare)[1]
            proc = subprocess.Popen([TVM, os.path.join(EXAMPLES, "line_client.tvs"), "localhost", str(port)],
                                    cwd=d, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            clients.append((proc, sent, want))
        # A raw client that sends a line in pieces, pauses mid-line and ends with a half close.
        raw = socket.create_connection(("127.0.0.1", port), timeout=60)
        for piece in (b"fir", b"st\nsec", b"ond\n", b"third"):
            raw.sendall(piece)
            time.sleep(0.2)
        raw.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            data = raw.recv(65536)
            if not data:
                break
            got += data
        raw.close()
        expect(got == b"1: first\n2: second\n3: third\nbye: 3 lines, 18 bytes\n", "raw client: %r" % got)
        for proc, sent, want in clients:
            out, err = proc.communicate(sent.encode(), timeout=300)
            expect(proc.returncode == 0 and err == b"", "line client status %r: %r" % (proc.returncode, err[:300]))
            expect(out.decode() == want, "line client: %d bytes back, %d expected; starts %r" %
                   (len(out), len(want.encode()), out[:120]))
        out, err = server.communicate(timeout=120)
        expect(server.returncode == 0 and err == "", "line server status %r: %r" % (server.returncode, err))
        log = out.splitlines()
        expect(log[0] == "listening on port %d" % port and log[-1] == "served 5 clients", "server log %r" % log)
        summaries = sorted(line.split(": ", 1)[1] for line in log[1:-1])
        want = sorted(["0 lines, 0 bytes", "0 lines, 0 bytes", "3 lines, 18 bytes",
                       "1 lines, %d bytes" % (len(long_line[0]) + 1),
                       "%d lines, %d bytes" % (len(many), len(numbered(many)[1].encode()))])
        expect(summaries == want, "server summaries %r" % summaries)
        r = run("line_client.tvs", "localhost", str(free_port()), cwd=d, stdin="x\n")
        expect(r.returncode == 1 and "cannot connect" in r.stderr, "client without server: %r" % r.stderr)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


class FetchHandler(http.server.BaseHTTPRequestHandler):
    """/slow answers after 3 s, /missing 404, /big a 1 MB body, others a body of the path's length."""

    def do_GET(self):
        if self.path.startswith("/slow"):
            time.sleep(3)
        if self.path.startswith("/missing"):
            body = b""
            self.send_response(404)
        else:
            body = b"x" * (1000000 if self.path.startswith("/big") else len(self.path))
            self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def case_fetch_all(d):
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), FetchHandler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    try:
        closed = "http://127.0.0.1:%d/x" % free_port()
        urls = ["%s/page%d" % (base, i) for i in range(30)]
        urls[3:3] = [base + "/big", base + "/slow1", base + "/missing", closed, "ftp://x/", base + "/q?a=1&b=2"]
        urls.append(base + "/slow2")
        want = []
        for url in urls:
            path = url[len(base):] if url.startswith(base) else None
            if url == closed:
                want.append("failed: cannot connect " + url)
            elif path is None:
                want.append("failed: not an http:// URL " + url)
            elif path.startswith("/slow"):
                want.append("timed out " + url)
            elif path == "/missing":
                want.append("404 0 " + url)
            else:
                want.append("200 %d %s" % (1000000 if path == "/big" else len(path), url))
        want.append("%d of %d fetched" % (len(urls) - 5, len(urls)))
        r = run("fetch_all.tvs", "--timeout=1500", "--workers=6", *urls, cwd=d)
        expect(r.returncode == 1 and r.stderr == "", "fetch_all status %r: %r" % (r.returncode, r.stderr))
        expect(r.stdout.splitlines() == want, "fetch_all output:\n%s" % r.stdout)
        # URLs from standard input; all answer, so the status is 0.
        r = run("fetch_all.tvs", cwd=d, stdin="%s/a\n\n  %s/bb  \n" % (base, base))
        expect(r.returncode == 0 and r.stdout == "200 2 %s/a\n200 3 %s/bb\n2 of 2 fetched\n" % (base, base),
               "fetch_all stdin: %r %r" % (r.stdout, r.stderr))
        r = run("fetch_all.tvs", "--timeout=0", base, cwd=d)
        expect(r.returncode == 2 and "usage" in r.stderr, "fetch_all bad option: %r" % r.stderr)
    finally:
        server.shutdown()
        server.server_close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    args = sys.argv[3:]
    left_out = {a.split("=", 1)[1] for a in args if a.startswith("--except=")}
    names = [a for a in args if not a.startswith("--except=")] or [n for n in CASES if n not in left_out]
    failed = 0
    for name in names:
        with tempfile.TemporaryDirectory() as d:
            try:
                CASES[name](d)
                print("ok", name)
            except Exception as e:
                failed += 1
                print("FAIL", name, e)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
