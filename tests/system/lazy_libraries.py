#!/usr/bin/env python3
"""The compression and crypto libraries are loaded on first use: a running program that has
used neither has none of them mapped; after an X25519 agreement (libsodium) and a deflate
(zlib) both are mapped and the results are right. Skipped when the executable names the
libraries as needed objects (builds that link them the usual way).
Usage: lazy_libraries.py TARVIKVM"""
import os
import subprocess
import sys
import tempfile
import zlib

vm = sys.argv[1]
LAZY = ("libz.so", "libzip.so", "libssl.so", "libcrypto.so", "libsodium.so", "libargon2.so")

try:
    dynamic = subprocess.run(["readelf", "-d", vm], capture_output=True, text=True, timeout=300).stdout
except FileNotFoundError:
    print("skipped: readelf is not installed")
    sys.exit(0)
if any(name in dynamic for name in LAZY):
    print("skipped: the libraries are linked as needed objects")
    sys.exit(0)

SOURCE = """fn Main() {
    Console.ReadLine();
    Console.WriteLine(Crypto.X25519Shared(
        "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
        "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    Console.WriteLine(Util.BinToHex(Compress.Zip(Util.HexToBin("616263616263616263"), 9)));
    Console.ReadLine();
}
"""


def mapped(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {os.path.basename(line.split()[-1]) for line in f if ".so" in line}


def lazy_among(names):
    return sorted(n for n in names if n.startswith(LAZY))


failures = []
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "lazy.tvs")
    with open(path, "w") as f:
        f.write(SOURCE)
    p = subprocess.Popen([vm, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        # Until the first line arrives the program waits in Console.ReadLine: nothing of the
        # libraries may be mapped, however far it has got.
        early = lazy_among(mapped(p.pid))
        if early:
            failures.append(f"mapped before any use: {early}")
        p.stdin.write("\n")
        p.stdin.flush()
        shared = p.stdout.readline().strip()
        packed = p.stdout.readline().strip()
        late = lazy_among(mapped(p.pid))
        p.stdin.write("\n")
        p.stdin.flush()
        p.wait(timeout=600)
    finally:
        if p.poll() is None:
            p.kill()
    if shared != "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742":
        failures.append(f"X25519 agreement: {shared!r}")
    try:
        if zlib.decompress(bytes.fromhex(packed)) != b"abcabcabc":
            failures.append("deflate output decodes to other bytes")
    except (ValueError, zlib.error) as e:
        failures.append(f"deflate output unreadable: {packed!r} ({e})")
    for name in ("libsodium.so", "libz.so"):
        if not any(n.startswith(name) for n in late):
            failures.append(f"{name} not mapped after use: {late}")
    if p.returncode != 0:
        failures.append(f"exit status {p.returncode}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
