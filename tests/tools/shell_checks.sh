# Checks shared by the shell-driven tests: source it, then call fail/expect/contains and look
# at $failures at the end.
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# expect <what> <expected> <actual>
expect() {
    if [ "$2" != "$3" ]; then fail "$1: expected [$2], got [$3]"; fi
}
# contains <what> <needle> <text>
contains() {
    case "$3" in *"$2"*) ;; *) fail "$1: [$3] lacks [$2]" ;; esac
}
# Makes a fresh folder the working folder, removed at exit, as $WORK, with its own home and
# trusted-key file so that no test reads or writes the user's.
enter_scratch() {
    WORK="$(mktemp -d)"
    trap 'rm -rf "$WORK"' EXIT
    export TARVIK_TRUSTED_KEYS="$WORK/keys/trusted_keys"
    export HOME="$WORK/home"
    unset USERPROFILE
    cd "$WORK" || exit 1
}
