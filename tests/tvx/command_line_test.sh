#!/usr/bin/env bash
# The .tvx command-line modes end to end: --compile, --exec (file and standard input),
# fingerprints, an independent reader of the header and the section framing, compiler-version
# refusals, --min-version=, --sign with --sig-info, --import-key and --require-signed,
# single-byte changes of a signed file, --disasm, and what a failed write leaves behind.
# Usage: command_line_test.sh <tarvikvm>
set -u
CHECKS="$(cd "$(dirname "$0")/../tools" && pwd)/shell_checks.sh"
VM="$1"
. "$CHECKS"
enter_scratch

# Test key material: the key pair of the seed 0x42, 0x43, ...
SECRET=42434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60610b976536d837c3c88e2acb4c5f40084e36cae4e89f0c691772bcd4c529d75eb0
PUBLIC=0b976536d837c3c88e2acb4c5f40084e36cae4e89f0c691772bcd4c529d75eb0

cat > app.tvs <<'EOF'
fn label(n) { return "arg " + n; }
fn Main(_args) {
    Console.WriteLine("app runs");
    Console.WriteLine(label(1));
    return 7;
}
EOF

# --compile: the printed fingerprint is the file's SHA-256; nothing temporary stays behind.
out="$("$VM" --compile app.tvs app.tvx)"; status=$?
expect "compile status" 0 "$status"
expect "fingerprint" "Fingerprint(SHA256): [$(sha256sum app.tvx | cut -d' ' -f1)]" "$out"
[ -e app.tvx.tmp ] && fail "a temporary file was left"
out="$("$VM" --diagnostics json --compile app.tvs json.tvx)"; status=$?
expect "the diagnostics array and no fingerprint line with --diagnostics json" "0|[]" "$status|$out"
[ -s json.tvx ] || fail "--diagnostics json wrote no file"
expect "--sha256 of the output" "$(sha256sum app.tvx | cut -d' ' -f1)" "$("$VM" --sha256 app.tvx)"

# --exec runs it as the source would run.
expect "source run" "app runs
arg 1" "$("$VM" app.tvs)"
out="$("$VM" --exec app.tvx x y)"; status=$?
expect "exec output" "app runs
arg 1" "$out"
expect "exec status" 7 "$status"
out="$(cat app.tvx | "$VM" --exec -)"; status=$?
expect "exec - output" "app runs
arg 1" "$out"
expect "exec - status" 7 "$status"

# An independent reader of the header, the string pool and the chunk framing.
"$VM" --min-version=2.1.3 --compile app.tvs build_app.tvx > /dev/null
python3 - build_app.tvx <<'EOF' || fail "struct reader"
import struct, sys
b = open(sys.argv[1], 'rb').read()
magic, version, compiler, name, flags, entry = struct.unpack_from('<4sII32sIQ', b, 0)
bounds = struct.unpack_from('<6I', b, 56)
sig_alg = b[82]
assert magic == b'TVS2', magic
assert version == 0x02010300, hex(version)
assert compiler == 0x01000009, hex(compiler)
assert name.rstrip(b'\0') == b'build_app', name
assert flags == 0 and entry == 0xC6783A229050BEDC, (flags, hex(entry))
main_start, pool_start, pool_end, code_start, code_end, main_end = bounds
assert main_start == pool_start == 192 and pool_end == code_start and code_end == main_end == len(b), bounds
assert sig_alg == 0 and b[84:192] == bytes(108)
# The pool: u16 count, then kind, hash, length, bytes per entry; it ends at pool_end.
count, = struct.unpack_from('<H', b, 192)
pos = 194
for i in range(count):
    kind, h, n = struct.unpack_from('<BQI', b, pos)
    assert kind in (0, 1)
    pos += 13 + n
assert pos == pool_end, (pos, pool_end)
# The main chunk: marker, version, constants, code length, flags.
marker, cversion, nconst, clen, cflags = struct.unpack_from('<BIHIH', b, code_start)
assert marker == 0xA5 and cversion == 0x01000009 and nconst > 0 and 0 < clen < len(b), (marker, cversion)
EOF

# Compiler versions outside 1.0.0.8..1.0.0.9 are refused with status 4.
cp app.tvx old.tvx
printf '\x07\x00\x00\x01' | dd of=old.tvx bs=1 seek=8 conv=notrunc status=none
err="$("$VM" --exec old.tvx 2>&1 >/dev/null)"; status=$?
expect "older compiler status" 4 "$status"
expect "older compiler message" "Error: File was compiled by 1.0.0.7, older than the minimum supported 1.0.0.8 - recompile the source" "$err"
printf '\x0a\x00\x00\x01' | dd of=old.tvx bs=1 seek=8 conv=notrunc status=none
err="$("$VM" --exec old.tvx 2>&1 >/dev/null)"; status=$?
expect "newer compiler status" 4 "$status"
expect "newer compiler message" "Error: File was compiled for a newer system! 1.0.0.9 < 1.0.0.10" "$err"
printf '\x08\x00\x00\x01' | dd of=old.tvx bs=1 seek=8 conv=notrunc status=none
"$VM" --exec old.tvx > /dev/null; expect "1.0.0.8 loads" 7 "$?"

# Signing: valid, then trusted after --import-key; changes and stripping are refused.
"$VM" --sign="$SECRET" --compile app.tvs signed.tvx > /dev/null || fail "signed compile"
expect "sig-info valid" "signed|valid|$PUBLIC|" "$("$VM" --sig-info signed.tvx)"
"$VM" --sign "$SECRET" --compile app.tvs signed2.tvx > /dev/null 2>&1
expect "--sign KEY word form" "signed|valid|$PUBLIC|" "$("$VM" --sig-info signed2.tvx 2>/dev/null)"
expect "sig-info unsigned" "unsigned" "$("$VM" --sig-info app.tvx)"
out="$("$VM" --import-key me "$PUBLIC")"; status=$?
expect "import-key" "Trusted key for 'me' added to $TARVIK_TRUSTED_KEYS" "$out"
expect "import-key status" 0 "$status"
expect "sig-info trusted" "signed|trusted|$PUBLIC|me" "$("$VM" --sig-info signed.tvx)"
"$VM" --require-signed --exec signed.tvx > /dev/null; expect "require-signed trusted" 7 "$?"
err="$("$VM" --require-signed --exec app.tvx 2>&1 >/dev/null)"; status=$?
expect "require-signed unsigned" "4|Error: Package is unsigned but --require-signed is set" "$status|$err"
cp signed.tvx flipped.tvx
size=$(stat -c %s signed.tvx)
printf '\x00' | dd of=flipped.tvx bs=1 seek=$((size - 2)) conv=notrunc status=none
expect "sig-info invalid" "signed|invalid||" "$("$VM" --sig-info flipped.tvx)"
err="$("$VM" --exec flipped.tvx 2>&1 >/dev/null)"; status=$?
expect "exec of a changed signed file" "4|Error: Package signature is INVALID - file may be tampered or corrupt" "$status|$err"
cp signed.tvx stripped.tvx
printf '\x00' | dd of=stripped.tvx bs=1 seek=82 conv=notrunc status=none
expect "sig-info stripped" "signed|stripped||" "$("$VM" --sig-info stripped.tvx)"
"$VM" --exec stripped.tvx > /dev/null 2>&1; expect "stripped refused" 4 "$?"
contains "disasm stripped" "Signature   : Ed25519 (STRIPPED)" "$("$VM" --disasm stripped.tvx)"
head -c 100 app.tvx > short.tvx
out="$("$VM" --sig-info short.tvx)"; status=$?
expect "sig-info of 100 bytes" "error|1" "$out|$status"

# With --require-signed and the signer trusted, every single-byte change is refused.
cat > tiny.tvs <<'EOF'
fn Main() { return 3; }
EOF
"$VM" --strip --sign="$SECRET" --compile tiny.tvs tiny.tvx > /dev/null
size=$(stat -c %s tiny.tvx)
"$VM" --require-signed --exec tiny.tvx; expect "tiny signed runs" 3 "$?"
# One run per byte, a few at a time: each run is a process start, which a busy machine (and an
# instrumented build) makes slow.
python3 - "$VM" > flips.txt <<'EOF'
import concurrent.futures, subprocess, sys
vm = sys.argv[1]
data = open('tiny.tvx', 'rb').read()


def refused(i):
    b = bytearray(data)
    b[i] ^= 0x21
    run = subprocess.run([vm, '--require-signed', '--exec', '-'], input=bytes(b),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return run.returncode == 4


with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
    results = list(pool.map(refused, range(len(data))))
for i, ok in enumerate(results):
    if not ok:
        print('byte', i, 'was not refused', file=sys.stderr)
print(results.count(False))
EOF
loaded="$(cat flips.txt)"
expect "every flip refused ($size bytes)" 0 "$loaded"

# A --sign key whose public half is not its seed's is refused before anything is written.
BAD="${SECRET:0:127}$([ "${SECRET:127:1}" = 0 ] && echo 1 || echo 0)"
err="$("$VM" --sign="$BAD" --compile app.tvs never.tvx 2>&1)"; status=$?
expect "mismatched key" "1|Invalid --sign key (expected 128 hex chars or a keyfile path)" "$status|$err"
[ -e never.tvx ] || [ -e never.tvx.tmp ] && fail "a mismatched key wrote a file"
err="$("$VM" --compile app.tvs x.tvx --sign 2>&1)"; status=$?
expect "--sign as the last word" "1|Invalid --sign key (expected 128 hex chars or a keyfile path)" "$status|$err"

# --disasm: a text file is no bytecode file.
for i in 1 2 3 4; do echo "not bytecode at all, only text that is long enough to be taken for a header"; done > notes.txt
err="$("$VM" --disasm notes.txt 2>&1 >/dev/null)"; status=$?
expect "disasm of text" "0|Invalid magic" "$status|$err"
contains "disasm box" "║  Name        : app" "$("$VM" --disasm app.tvx)"

# A failed compile publishes nothing and leaves an earlier output as it was.
cp app.tvx keep.tvx
before="$(sha256sum keep.tvx)"
echo 'fn Main( {' > broken.tvs
"$VM" --compile broken.tvs keep.tvx > /dev/null 2>&1; expect "broken compile status" 1 "$?"
expect "earlier output kept" "$before" "$(sha256sum keep.tvx)"
out="$("$VM" --compile app.tvs "$WORK/missing/dir/app.tvx" 2>/dev/null)"; status=$?
expect "unwritable output" "1|" "$status|$out"
out="$("$VM" --compile app.tvs 12345678901234567890123456789012.tvx 2>&1)"; status=$?
expect "long package name" "1|Error: Output filename too long (max 31 chars)" "$status|$out"

# --list-keys shows the built-in key and the imported one.
out="$("$VM" --list-keys)"
contains "list-keys built-in" "Built-in keys:" "$out"
contains "list-keys file" "  $PUBLIC   me" "$out"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
