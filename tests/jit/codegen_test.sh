#!/usr/bin/env bash
# The code generator end to end: the compiled-code demonstrations of tests/scripts give the
# interpreter's output and status under --jit, from source and from a .tvx file; --jit
# --verbose names every function that got machine code; an error caught after a compiled
# function allocated leaves nothing behind under --mem.
# Usage: codegen_test.sh <tarvikvm>
set -u
HERE="$(cd "$(dirname "$0")" && pwd)"
SCRIPTS="$(cd "$HERE/../scripts" && pwd)"
CHECKS="$(cd "$HERE/../tools" && pwd)/shell_checks.sh"
VM="$1"
. "$CHECKS"
enter_scratch

for name in numbers objects errors registers; do
    cp "$SCRIPTS/jit_codegen_$name.tvs" "$name.tvs"
    expected="$("$VM" "$name.tvs" 2>/dev/null)"; status=$?
    out="$("$VM" --jit "$name.tvs" 2>/dev/null)"; jit_status=$?
    expect "$name: --jit gives the interpreter's output and status" "$status|$expected" "$jit_status|$out"
    "$VM" --jit --compile "$name.tvs" "$name.tvx" >/dev/null 2>&1
    out="$("$VM" --jit --exec "$name.tvx" 2>err.txt)"; jit_status=$?
    expect "$name: --jit from the .tvx file" "$status|$expected||" "$jit_status|$out|$(cat err.txt)|"
done

# Which functions compiled: every typed function of the demonstrations (Main is not typed).
compiled() { "$VM" --jit --verbose "$1" 2>&1 | sed -n "s/.*\[JIT\] compiled '\([^']*\)'.*/\1/p" | sort | tr '\n' ' '; }
expect "compiled functions of numbers" "depth divide edges fib harmonic modulo nan_tests sum_to " "$(compiled numbers.tvs)"
expect "compiled functions of objects" \
    "Move Norm1 Scale count_char fill fsum get_at greet px roots sum_arr upper_count vowels " "$(compiled objects.tvs)"
expect "compiled functions of errors" \
    "Add Run block_fill block_sum block_then_fail freeze_store generic make_block text_len " "$(compiled errors.tvs)"
# More float values than a map holds, never all live at once; a guarded callee reached through a
# parameter (twice); the parameters assigned before use (swapped, field_of_second) stay interpreted.
expect "compiled functions of registers" \
    "carry fbits first_above getx ibits many spread twice " "$(compiled registers.tvs)"
expect "nothing compiles without --jit" "" "$("$VM" --verbose numbers.tvs 2>&1 | grep "\[JIT\] compiled")"

# Caught errors raised in compiled code release what the function held.
report="$("$VM" --jit --mem errors.tvs 2>/dev/null)"; status=$?
expect "errors under --jit --mem: status" 0 "$status"
contains "errors under --jit --mem: nothing leaked" "Leaked objects:          0" "$report"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "codegen: all checks passed"
