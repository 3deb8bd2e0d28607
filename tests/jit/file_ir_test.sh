#!/usr/bin/env bash
# IR from .tvx files end to end: what the writer stores the reader accepts and the JIT compiles
# (every function that compiles from source compiles from its file, with no "Ignoring invalid
# JIT IR" and the output of the --jit run from source); and a chain of 4,500 typed functions each calling the next runs
# with --jit, from source and from its file, as it runs interpreted (compiled by an explicit
# walk, not one compilation inside another, and within the limit of compiled calls in
# progress).
# Usage: file_ir_test.sh <tarvikvm> [programs PART PARTS | crafted]
#   programs PART PARTS: the programs (tests/scripts/jit_*.tvs and tests/jit/*.tvs in the order
#     of their paths) whose place in that list, counted from 1, is PART modulo PARTS (PARTS 1
#     takes them all); each runs four times, so that CTest runs the parts as tests of their own
#     side by side.
#   crafted: the float arguments and the chain.
#   Without a second argument: all of it.
set -u
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
CHECKS="$ROOT/tests/tools/shell_checks.sh"
VM="$1"
WHAT="${2:-all}"
PART="${3:-1}"
PARTS="${4:-1}"
. "$CHECKS"
enter_scratch

compiled() { sed -n "s/.*\[JIT\] compiled '\([^']*\)'.*/\1/p" | sort | tr '\n' ' '; }

programs() {
    checked=0
    taken=0
    place=0
    for src in "$ROOT"/tests/scripts/jit_*.tvs "$ROOT"/tests/jit/*.tvs; do
        place=$((place + 1))
        [ $(((place - PART) % PARTS)) -eq 0 ] || continue
        taken=$((taken + 1))
        name="$(basename "$src" .tvs)"
        dir="$(dirname "$src")"
        # (A script's .args hold VM options of its own runs: --jit, --mem.)
        (cd "$dir" && "$VM" --jit --compile "$name.tvs" "$WORK/$name.tvx") > /dev/null 2>&1 || continue
        from_source="$(cd "$dir" && "$VM" --jit --verbose "$name.tvs" 2>&1 > /dev/null < /dev/null | compiled)"
        from_file="$(cd "$dir" && "$VM" --jit --verbose --exec "$WORK/$name.tvx" 2>&1 > /dev/null < /dev/null)"
        expect "$name: the functions compiled from the file" "$from_source" "$(echo "$from_file" | compiled)"
        expect "$name: no IR refused" "" "$(echo "$from_file" | grep "Ignoring invalid JIT IR")"
        out="$(cd "$dir" && "$VM" --jit --exec "$WORK/$name.tvx" < /dev/null 2> /dev/null)"; status=$?
        expected="$(cd "$dir" && "$VM" --jit "$name.tvs" < /dev/null 2> /dev/null)"; expected_status=$?
        expect "$name: output and status from the file as from source" "$expected_status|$expected" "$status|$out"
        checked=$((checked + 1))
    done
    # (Of all programs more than 10 must compile; of a part, its share of them.)
    [ "$checked" -gt $((10 * taken / place)) ] || fail "only $checked of $taken programs compiled"
}

crafted() {
    # A call with a float argument (one call's result handed to another) and a char sum: the IR
    # the writer stores for them compiles from the file.
    cat > floats.tvs <<'EOF'
fn half(n: int): float { return n / 2.0; }
fn scale(x: float, k: int): float { return x * k; }
fn both(a: char, b: char): string { return a + b; }
fn use(n: int): float { return scale(half(n), 3); }
fn Main() { Console.WriteLine(use(5)); Console.WriteLine(both('A', 'B')); return 0; }
EOF
    "$VM" --jit --compile floats.tvs floats.tvx > /dev/null || fail "floats compile"
    from_file="$("$VM" --jit --verbose --exec floats.tvx 2>&1)"
    expect "float arguments: no IR refused" "" "$(echo "$from_file" | grep "Ignoring invalid JIT IR")"
    expect "float arguments: compiled from the file" "half scale use " "$(echo "$from_file" | compiled)"
    expect "float arguments: output" "7.5 AB" "$("$VM" --jit --exec floats.tvx 2> /dev/null | tr '\n' ' ' | sed 's/ $//')"

    python3 - > chain.tvs <<'EOF'
n = 4500
for i in range(n - 1):
    print("fn f%d(n: int): int { return f%d(n); }" % (i, i + 1))
print("fn f%d(n: int): int { return n + 1; }" % (n - 1))
print("fn Main() { Console.WriteLine(f0(1)); return 0; }")
EOF
    expected="$("$VM" chain.tvs)"; status=$?
    expect "chain interpreted" "0|2" "$status|$expected"
    out="$("$VM" --jit chain.tvs 2>&1)"; status=$?
    expect "chain with --jit" "0|2" "$status|$out"
    "$VM" --jit --compile chain.tvs chain.tvx > /dev/null || fail "chain compile"
    out="$("$VM" --jit --exec chain.tvx 2>&1)"; status=$?
    expect "chain with --jit from its file" "0|2" "$status|$out"
    count="$("$VM" --jit --verbose chain.tvs 2>&1 | grep -c "\[JIT\] compiled")"
    expect "the chain's compiled part stays within the compiled-call limit" 4000 "$count"
}

case "$WHAT" in
    programs) programs ;;
    crafted) crafted ;;
    all) programs; crafted ;;
    *) fail "unknown part: $WHAT" ;;
esac

if [ "$failures" -ne 0 ]; then exit 1; fi
case "$WHAT" in
    crafted) echo "file IR: all checks passed (float arguments, the chain)" ;;
    *) echo "file IR: all checks passed ($checked of $taken programs)" ;;
esac
