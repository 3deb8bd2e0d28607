#!/usr/bin/env bash
# The JIT lowering end to end: a file compiled with --jit carries the IR of its typed
# functions (an int function, a float loop, a switch and a method with field access), which
# --disasm lists as lowering_ir.golden holds; the .tvx reader accepts every block (no
# "Ignoring invalid JIT IR"), and the program gives the source run's output with and without
# --jit. Without --jit nothing is lowered. The --verbose lines of compiled functions say
# " [JIT-eligible]" without --jit and " [JIT+HOT]" for a function lowered with it
# (verbose_lines.golden), and a caller whose callee is discarded loses its IR afterwards.
# Usage: lowering_test.sh <tarvikvm>
set -u
HERE="$(cd "$(dirname "$0")" && pwd)"
CHECKS="$(cd "$HERE/../tools" && pwd)/shell_checks.sh"
VM="$1"
. "$CHECKS"
enter_scratch
cp "$HERE/lowering_ir.tvs" app.tvs

expected="$("$VM" app.tvs)"; status=$?
expect "source run status" 0 "$status"

out="$("$VM" --jit --compile app.tvs jit.tvx 2>&1)"; status=$?
expect "compile with --jit" 0 "$status"
listing="$("$VM" --disasm jit.tvx | grep -E '┌─ fn |── JIT IR|│ +[0-9a-f]{4}  [A-Z]')"
expect "the IR listing" "$(cat "$HERE/lowering_ir.golden")" "$listing"

out="$("$VM" --jit --exec jit.tvx 2>err.txt)"; status=$?
expect "--jit --exec of the file with IR" "0|$expected" "$status|$out"
expect "every IR block is accepted" "" "$(cat err.txt)"
out="$("$VM" --exec jit.tvx 2>err.txt)"; status=$?
expect "--exec without --jit" "0|$expected||" "$status|$out|$(cat err.txt)|"
out="$("$VM" --jit app.tvs 2>err.txt)"; status=$?
expect "--jit source run" "0|$expected||" "$status|$out|$(cat err.txt)|"

"$VM" --compile app.tvs plain.tvx > /dev/null; status=$?
expect "compile without --jit" 0 "$status"
ir_lines="$("$VM" --disasm plain.tvx | grep -c 'JIT IR')"
expect "no IR without --jit" 0 "$ir_lines"

cp "$HERE/verbose_lines.tvs" verbose.tvs
compiled_lines() {
    "$VM" "$@" verbose.tvs 2>&1 >/dev/null | grep -E "Compiled function|\[JIT\] IR discarded"
}
lines="$(compiled_lines --verbose; echo "--- with --jit"; compiled_lines --jit --verbose)"
expect "the --verbose lines of compiled functions" "$(cat "$HERE/verbose_lines.golden")" "$lines"
expect "the verbose program's output" "2 3 3" "$("$VM" --jit verbose.tvs 2>/dev/null)"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all lowering checks passed"
