#!/usr/bin/env python3
"""Compress against Python's zlib: Zip output at levels 0, 6 and 9 is decoded by
zlib.decompress, and Unzip reads zlib and raw deflate data made by Python, refusing gzip.
Usage: compress_interop.py TARVIKVM"""
import gzip
import os
import subprocess
import sys
import tempfile
import zlib

vm = sys.argv[1]
data = (b"interop " + bytes(range(256)) + b" tarvik ") * 50

def run(source):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.tvs")
        with open(path, "w") as f:
            f.write(source)
        out = subprocess.run([vm, path], capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            sys.exit(f"tarvikvm failed ({out.returncode}): {out.stderr}")
        return out.stdout.split()

failures = []
hexdata = data.hex()
lines = run("fn Main() {\n  let d = Util.HexToBin(\"%s\");\n"
            "  Console.WriteLine(Util.BinToHex(Compress.Zip(d, 0)));\n"
            "  Console.WriteLine(Util.BinToHex(Compress.Zip(d, 6)));\n"
            "  Console.WriteLine(Util.BinToHex(Compress.Zip(d, 9)));\n  return 0;\n}\n" % hexdata)
for level, text in zip((0, 6, 9), lines):
    packed = bytes.fromhex(text)
    if zlib.decompress(packed) != data:
        failures.append(f"level {level}: Python decodes other bytes")
if len(lines) != 3:
    failures.append(f"expected 3 lines, got {lines}")

raw = zlib.compressobj(9, zlib.DEFLATED, -15)
raw_bytes = raw.compress(data) + raw.flush()
inputs = {"zlib": zlib.compress(data, 9), "raw": raw_bytes, "gzip": gzip.compress(data)}
src = "fn Main() {\n"
for name, blob in inputs.items():
    src += "  let %s = Compress.Unzip(Util.HexToBin(\"%s\"));\n" % (name, blob.hex())
    src += "  if (%s == nil) { Console.WriteLine(\"nil\"); } else { Console.WriteLine(Util.BinToHex(%s)); }\n" % (name, name)
src += "  return 0;\n}\n"
lines = run(src)
if lines[0] != hexdata:
    failures.append("zlib input: wrong bytes")
if lines[1] != hexdata:
    failures.append("raw input: wrong bytes")
if lines[2] != "nil":
    failures.append("gzip input: not refused")
if failures:
    sys.exit("\n".join(failures))
print("compress interop ok")
