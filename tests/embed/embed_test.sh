#!/usr/bin/env bash
# Self-contained executables end to end: --embed from a source and from a .tvx (plain and
# signed), the program's arguments and exit status, the trailer and the layout of the output,
# the stub lookup next to tarvikvm and on PATH, outputs that would destroy an input, long
# output names, damaged payloads and trailers, and a runtime stub without a compiler.
# Usage: embed_test.sh <tarvikvm> <tarvik stub>
set -u
CHECKS="$(cd "$(dirname "$0")/../tools" && pwd)/shell_checks.sh"
VM="$1"
STUB="$2"
. "$CHECKS"
enter_scratch
# No temporary file of --embed may stay behind in a folder.
no_leftovers() {
    local left
    left="$(ls -A "$2" | grep -e '\.tarvik-embed-' -e '\.tmp' || true)"
    expect "$1: nothing temporary left" "" "$left"
}
# trailer <file>: "magic offset size" of the last 24 bytes.
trailer() {
    python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
magic, offset, size = struct.unpack("<8sQQ", data[-24:])
print(magic.decode("latin-1"), offset, size)
EOF
}
# payload <file> <out>: the payload bytes the trailer names.
payload() {
    python3 - "$1" "$2" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
_, offset, size = struct.unpack("<8sQQ", data[-24:])
open(sys.argv[2], "wb").write(data[offset:offset + size])
EOF
}
# flip <file> <offset>: inverts one byte.
flip() {
    python3 - "$1" "$2" <<'EOF'
import sys
path, at = sys.argv[1], int(sys.argv[2])
data = bytearray(open(path, "rb").read())
data[at] ^= 0xFF
open(path, "wb").write(data)
EOF
}

SECRET=42434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60610b976536d837c3c88e2acb4c5f40084e36cae4e89f0c691772bcd4c529d75eb0
PUBLIC=0b976536d837c3c88e2acb4c5f40084e36cae4e89f0c691772bcd4c529d75eb0
STUB_SIZE=$(stat -c %s "$STUB")

cat > app.tvs <<'EOF'
fn Main() {
    let args = Os.Args();
    Console.WriteLine("args: ", len(args));
    for (let i = 0; i < len(args); i++) {
        Console.WriteLine("[", args[i], "]");
    }
    return 40 + len(args);
}
EOF

# From a source: the report line, an executable of mode 0755, the words as arguments (none
# read as an option) and Main's result as the status.
out="$("$VM" --embed app.tvs out)"; status=$?
expect "embed status" 0 "$status"
contains "fingerprint of the compiled payload" "Fingerprint(SHA256): [" "$out"
read -r magic offset size <<< "$(trailer out)"
expect "report" "Wrote self-contained executable 'out' (stub $STUB_SIZE bytes + payload $size bytes)" "$(echo "$out" | tail -n 1)"
expect "mode" 755 "$(stat -c %a out)"
no_leftovers "embed from source" .
out="$(./out a b)"; status=$?
expect "run output" "args: 2
[a]
[b]" "$out"
expect "run status" 42 "$status"
out="$(./out --help -x "two words")"; status=$?
expect "options are arguments" "args: 3
[--help]
[-x]
[two words]|43" "$out|$status"
out="$(./out)"; status=$?
expect "no arguments" "args: 0|40" "$out|$status"

# The layout: the stub unchanged, then the payload, then the 24-byte trailer.
expect "trailer magic and offset" "TVXEMBD1 $STUB_SIZE" "$magic $offset"
expect "output size" $((STUB_SIZE + size + 24)) "$(stat -c %s out)"
cmp -s <(head -c "$STUB_SIZE" out) "$STUB" || fail "the output does not start with the stub"
expect "tail -c 24 starts with the magic" "TVXEMBD1" "$(tail -c 24 out | head -c 8)"
payload out from_source.tvx
expect "payload is a bytecode image" "TVS2" "$(head -c 4 from_source.tvx)"

# From a .tvx: the image is copied unchanged.
"$VM" --compile app.tvs app.tvx > /dev/null || fail "compile app.tvx"
"$VM" --embed app.tvx from_tvx > /dev/null; expect "embed from tvx" 0 "$?"
payload from_tvx copied.tvx
cmp -s copied.tvx app.tvx || fail "the .tvx payload was changed"
expect "trailer of the tvx embed" "TVXEMBD1 $STUB_SIZE $(stat -c %s app.tvx)" "$(trailer from_tvx)"
out="$(./from_tvx x)"; status=$?
expect "tvx embed runs" "args: 1
[x]|41" "$out|$status"

# An existing output is replaced whole.
printf 'old contents that are longer than nothing' > replaced
"$VM" --embed app.tvx replaced > /dev/null; expect "replace status" 0 "$?"
cmp -s replaced from_tvx || fail "the replaced output differs from a fresh one"

# Signed: compiled and signed first, the payload verifies, a changed byte is refused with 4.
"$VM" --embed app.tvs signed --sign="$SECRET" > /dev/null; expect "signed embed" 0 "$?"
no_leftovers "signed embed" .
payload signed signed.tvx
expect "payload signature" "signed|valid|$PUBLIC|" "$("$VM" --sig-info signed.tvx)"
out="$(./signed s)"; status=$?
expect "signed run" "args: 1
[s]|41" "$out|$status"
"$VM" --embed signed.tvx from_signed_tvx > /dev/null; expect "embed of a signed .tvx" 0 "$?"
payload from_signed_tvx signed_copy.tvx
cmp -s signed_copy.tvx signed.tvx || fail "the signed .tvx payload was changed"
out="$(./from_signed_tvx t u)"; status=$?
expect "signed .tvx run" "args: 2
[t]
[u]|42" "$out|$status"
cp signed tampered
read -r _ offset size <<< "$(trailer tampered)"
flip tampered $((offset + size - 1))
err="$(./tampered 2>&1 >/dev/null)"; status=$?
expect "tampered signed payload status" 4 "$status"
contains "tampered signed payload message" "signature is INVALID" "$err"

# A damaged payload behind a valid trailer ends with status 4; a damaged trailer leaves the
# stub's ordinary start, which reads its words as options as tarvikvm does.
cp out damaged
read -r _ offset size <<< "$(trailer damaged)"
flip damaged $((offset + 2))
err="$(./damaged 2>&1)"; status=$?
expect "damaged payload status" 4 "$status"
[ -n "$err" ] || fail "a damaged payload is refused without a message"
cp out no_trailer
flip no_trailer $(($(stat -c %s no_trailer) - 24))
out="$(./no_trailer --version 2>&1)"; status=$?
expect "damaged trailer: an ordinary start" "0|$("$VM" --version)" "$status|$out"

# The bare stub is an ordinary tarvikvm without the compiler: every option that needs no
# compiler works; the modes that compile refuse with a message and status 1.
"$VM" --compile app.tvs plain.tvx > /dev/null || fail "compile app.tvs"
out="$("$STUB" --exec plain.tvx p q)"; status=$?
expect "bare stub --exec" "args: 2
[p]
[q]|42" "$out|$status"
out="$("$STUB" --jit --io-threads=2 --exec plain.tvx)"; status=$?
expect "bare stub --jit --exec" "args: 0|40" "$out|$status"
out="$("$STUB" -Werror --exec - r < plain.tvx)"; status=$?
expect "bare stub --exec from standard input" "args: 1
[r]|41" "$out|$status"
expect "bare stub --version" "$("$VM" --version)" "$("$STUB" --version)"
expect "bare stub --sha256" "$("$VM" --sha256 plain.tvx)" "$("$STUB" --sha256 plain.tvx)"
expect "bare stub --sig-info" "$("$VM" --sig-info plain.tvx)" "$("$STUB" --sig-info plain.tvx)"
expect "bare stub --disasm" "$("$VM" --disasm plain.tvx 2>&1)" "$("$STUB" --disasm plain.tvx 2>&1)"
expect "bare stub --list-keys" "$(HOME="$PWD" "$VM" --list-keys)" "$(HOME="$PWD" "$STUB" --list-keys)"
HOME="$PWD" "$STUB" --import-key friend "$PUBLIC" > /dev/null; expect "bare stub --import-key" 0 "$?"
contains "bare stub key imported" "friend" "$(HOME="$PWD" "$STUB" --list-keys)"
out="$("$STUB" --help 2>&1)"; status=$?
expect "bare stub --help status" 0 "$status"
contains "bare stub --help" "--exec <bytecode.tvx>" "$out"
contains "bare stub --help names what is missing" "This runtime carries no compiler" "$out"
err="$("$STUB" 2>&1)"; status=$?
expect "bare stub without words: the usage" 1 "$status"
contains "bare stub without words: the usage text" "Usage:" "$err"
"$STUB" --stack=12x --exec plain.tvx > /dev/null 2>&1; expect "bare stub refuses a bad option value" 1 "$?"
"$STUB" --embed plain.tvx from_stub > /dev/null; expect "bare stub --embed of a .tvx" 0 "$?"
out="$(./from_stub s)"; status=$?
expect "executable made by the bare stub" "args: 1
[s]|41" "$out|$status"
while read -r what words; do
    # shellcheck disable=SC2086
    err="$("$STUB" $words 2>&1 >/dev/null)"; status=$?
    expect "bare stub refuses $what" 1 "$status"
    contains "bare stub message for $what" "needs the compiler, which this runtime does not carry" "$err"
done <<'EOF'
a_source_file app.tvs a
standard_input -
--eval --eval 1
--check --check app.tvs
--compile --compile app.tvs never.tvx
--embed_of_a_source --embed app.tvs never_exe
EOF
[ -e never.tvx ] || [ -e never_exe ] && fail "a refused mode wrote an output"

# Trailers that do not fit the file leave the ordinary start (here --version: status 0); a
# trailer that fits with a payload that is no bytecode image ends with status 4 (the words are
# the program's).
# crafted <out> <payload bytes> <offset or "stub"> <size or "payload">
crafted() {
    python3 - "$STUB" "$@" <<'EOF'
import os, struct, sys
stub, out, payload_len, offset, size = sys.argv[1:6]
data = open(stub, "rb").read()
payload = bytes((i * 7 + 3) & 0xFF for i in range(int(payload_len)))
offset = len(data) if offset == "stub" else int(offset)
size = len(payload) if size == "payload" else int(size)
open(out, "wb").write(data + payload + struct.pack("<8sQQ", b"TVXEMBD1", offset, size))
os.chmod(out, 0o755)
EOF
}
while read -r what payload_len offset size expected; do
    crafted crafted_exe "$payload_len" "$offset" "$size"
    ./crafted_exe --version > /dev/null 2>&1; status=$?
    expect "crafted trailer: $what" "$expected" "$status"
done <<'EOF'
payload_under_192_bytes 191 stub payload 0
offset_past_the_trailer 300 99999999999 192 0
size_past_the_trailer 300 stub 301 0
largest_offset 300 18446744073709551615 192 0
largest_size 300 stub 18446744073709551615 0
offset_plus_size_wraps 300 18446744073709551000 1000 0
garbage_payload 300 stub payload 4
garbage_payload_of_192_bytes 192 stub payload 4
EOF

# tarvikvm itself starts an image behind it the same way: VM with TVX and the trailer appended.
with_payload() {
    python3 - "$1" "$2" "$3" <<'EOF'
import os, struct, sys
vm, tvx, out = sys.argv[1:4]
a, b = open(vm, "rb").read(), open(tvx, "rb").read()
open(out, "wb").write(a + b + struct.pack("<8sQQ", b"TVXEMBD1", len(a), len(b)))
os.chmod(out, 0o755)
EOF
}
with_payload "$VM" app.tvx vm_embedded
out="$(./vm_embedded --version q)"; status=$?
expect "tarvikvm with a payload" "args: 2
[--version]
[q]|42" "$out|$status"

# A self-contained executable runs with the JIT on, as --jit --exec does: a typed function
# that calls itself 1,000 deep (the interpreter allows 64 nested calls) gets machine code,
# from a .tvx compiled with --jit, from a source embedded with --jit, in the stub and in
# tarvikvm with a payload alike.
cat > deep.tvs <<'EOF'
fn deep(n: int): int {
    if (n == 0) {
        return 0;
    }
    return deep(n - 1) + 1;
}
fn Main() {
    Console.WriteLine(deep(1000));
    return 0;
}
EOF
"$VM" --jit --compile deep.tvs deep.tvx > /dev/null || fail "compile deep.tvx"
out="$("$VM" --exec deep.tvx 2>&1)"; status=$?
expect "deep interpreted ends at the frame limit" 12 "$status"
out="$("$STUB" --jit --exec deep.tvx)"; status=$?
expect "deep under the stub's --jit --exec" "1000|0" "$out|$status"
"$VM" --embed deep.tvx deep_tvx > /dev/null || fail "embed deep.tvx"
out="$(./deep_tvx 2>&1)"; status=$?
expect "self-contained deep from a .tvx" "1000|0" "$out|$status"
"$VM" --jit --embed deep.tvs deep_src > /dev/null || fail "embed deep.tvs"
out="$(./deep_src 2>&1)"; status=$?
expect "self-contained deep from a source" "1000|0" "$out|$status"
with_payload "$VM" deep.tvx vm_deep
out="$(./vm_deep 2>&1)"; status=$?
expect "tarvikvm with a deep payload" "1000|0" "$out|$status"
no_leftovers "deep" .

# The stub carries no compiler: VM.Eval and VM.Compile raise an error a program can catch.
cat > eval.tvs <<'EOF'
fn attempt(f) {
    try {
        return "result " + str(f());
    } catch (e) {
        return "error " + str(e.Code) + ": " + e.Error;
    }
}
fn Main() {
    Console.WriteLine(attempt(fn () => VM.Eval("1 + 2")));
    Console.WriteLine(attempt(fn () => VM.Compile("return 1;")));
    return 0;
}
EOF
expect "eval under tarvikvm" "result 3" "$("$VM" eval.tvs | head -n 1)"
"$VM" --embed eval.tvs eval_exe > /dev/null || fail "embed eval.tvs"
out="$(./eval_exe)"; status=$?
expect "eval in the stub" "0|error 6: VM.Eval: this runtime has no compiler (a self-contained executable cannot compile text)
error 6: VM.Compile: this runtime has no compiler (a self-contained executable cannot compile text)" "$status|$out"
if command -v nm > /dev/null; then
    expect "no compiler symbols in the stub" 0 "$(nm -C "$STUB" | grep -c 'tarvik::CompileSource')"
fi

# Outputs that would destroy an input are refused and leave it as it was.
cp app.tvx keep.tvx
before="$(sha256sum keep.tvx)"
err="$("$VM" --embed keep.tvx keep.tvx 2>&1 >/dev/null)"; status=$?
expect "output is the .tvx input" "1|embed: the output 'keep.tvx' is the input, the runtime stub or tarvikvm itself" "$status|$err"
expect "the .tvx input kept" "$before" "$(sha256sum keep.tvx)"
ln keep.tvx hardlink.tvx
"$VM" --embed keep.tvx hardlink.tvx > /dev/null 2>&1; expect "output is a link to the input" 1 "$?"
expect "the linked input kept" "$before" "$(sha256sum keep.tvx)"
cp app.tvs keep.tvs
before="$(sha256sum keep.tvs)"
"$VM" --embed keep.tvs ./keep.tvs > /dev/null 2>&1; expect "output is the source input" 1 "$?"
expect "the source input kept" "$before" "$(sha256sum keep.tvs)"
no_leftovers "refusals" .
mkdir own
cp "$VM" own/tarvikvm
cp "$STUB" own/tarvik
before="$(sha256sum own/tarvik | cut -d' ' -f1)"
err="$(own/tarvikvm --embed app.tvx own/tarvik 2>&1 >/dev/null)"; status=$?
expect "output is the stub" "1|embed: the output 'own/tarvik' is the input, the runtime stub or tarvikvm itself" "$status|$err"
expect "the stub kept" "$before" "$(sha256sum own/tarvik | cut -d' ' -f1)"
own/tarvikvm --embed app.tvx own/tarvikvm > /dev/null 2>&1; expect "output is tarvikvm" 1 "$?"
cmp -s own/tarvikvm "$VM" || fail "tarvikvm was changed"
mkdir adir
"$VM" --embed app.tvx adir > /dev/null 2>&1; expect "output is a folder" 1 "$?"
no_leftovers "output is a folder" .

# Long output names: the payload's package name is cut, the executable keeps its name.
long="an_embedded_program_with_a_rather_long_name_$(printf 'x%.0s' $(seq 1 150)).bin"
"$VM" --embed app.tvs "$long" > /dev/null; expect "long output name" 0 "$?"
out="$(./"$long" z)"; status=$?
expect "long output name runs" "args: 1
[z]|41" "$out|$status"
"$VM" --embed app.tvs exactly_twenty_two_c.x > /dev/null; expect "22-character output name" 0 "$?"
mkdir -p sub/dir
"$VM" --embed app.tvs sub/dir/nested > /dev/null; expect "output in a folder" 0 "$?"
no_leftovers "output in a folder" sub/dir
expect "nested output runs" 40 "$(sub/dir/nested > /dev/null; echo $?)"
no_leftovers "long names" .

# A source that does not compile: the compiler's messages, the embed message, status 1, and
# no output.
printf 'fn Main() { return 1 +; }\n' > bad.tvs
err="$("$VM" --embed bad.tvs bad_out 2>&1 >/dev/null)"; status=$?
expect "compile failure status" 1 "$status"
contains "compile failure message" "embed: compilation of 'bad.tvs' failed" "$err"
[ -e bad_out ] && fail "a failed compile wrote an output"
err="$("$VM" --embed missing.tvs missing_out 2>&1 >/dev/null)"; status=$?
expect "missing input status" 1 "$status"
contains "missing input message" "embed: compilation of 'missing.tvs' failed" "$err"
err="$("$VM" --embed app.tvs no/such/folder/out 2>&1 >/dev/null)"; status=$?
expect "output folder missing, from source" "1|embed: cannot open input/output files" "$status|$err"
err="$("$VM" --embed app.tvx no/such/folder/out 2>&1 >/dev/null)"; status=$?
expect "output folder missing, from tvx" "1|embed: cannot open input/output files" "$status|$err"
no_leftovers "compile failures" .

# The stub lookup: next to tarvikvm first, then PATH (':'-separated, empty elements skipped,
# a folder named tarvik is no stub); none gives the message and status 1.
mkdir alone
cp "$VM" alone/tarvikvm
err="$(PATH= alone/tarvikvm --embed app.tvx alone_out 2>&1 >/dev/null)"; status=$?
expect "no stub anywhere" "1|embed: runtime stub 'tarvik' not found next to tarvikvm or on PATH.
       Build it first with 'make rt' (the compiler-free runtime)." "$status|$err"
[ -e alone_out ] && fail "an output was written without a stub"
mkdir -p decoy/tarvik stubdir
cp "$STUB" stubdir/tarvik
err="$(PATH="$WORK/decoy" alone/tarvikvm --embed app.tvx alone_out 2>&1 >/dev/null)"; status=$?
expect "a folder named tarvik is no stub" 1 "$status"
out="$(PATH="::$WORK/decoy::$WORK/stubdir:" alone/tarvikvm --embed app.tvx alone_out)"; status=$?
expect "stub found on PATH" 0 "$status"
expect "stub from PATH runs" 40 "$(./alone_out > /dev/null; echo $?)"
no_leftovers "stub lookup" .

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all embed checks passed"
