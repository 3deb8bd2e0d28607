#!/bin/bash
# Where Ffi.Load finds plugin libraries, end to end: the plugin directory under HOME (or
# USERPROFILE) when TARVIK_FFI is not set, TARVIK_FFI before it, a bare name or name.so found
# in the working directory, nothing found; and the load diagnostics on stderr (the warning for a
# plugin without an ABI export, the ABI refusal line under --verbose).
# Usage: ffi_search_test.sh TARVIKVM PLUGIN_BUILD_DIR
set -u
vm=$1
plugins=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

check() {  # label expected actual
    if [ "$2" != "$3" ]; then
        echo "FAIL $1: expected [$2], got [$3]"
        failed=1
    else
        echo "ok   $1"
    fi
}

cat > "$tmp/load.tvs" <<'EOF'
fn Main() {
    let lib = Ffi.Load(Os.Getenv("PLUGIN_NAME"), nil);
    if (lib == nil) {
        Console.WriteLine("nil ", String.Left(Ffi.LastError(), 13));
        return 1;
    }
    Console.WriteLine("version ", Ffi.GetVersion(lib));
    return 0;
}
EOF

mkdir -p "$tmp/home/.tarvik/ffi" "$tmp/profile/.tarvik/ffi" "$tmp/work"
cp "$plugins/abi_plugin.so" "$tmp/home/.tarvik/ffi/"            # version 7
cp "$plugins/kinds_plugin.so" "$tmp/profile/.tarvik/ffi/abi_plugin.so"  # version 3
cp "$plugins/kinds_plugin.so" "$tmp/work/local.so"
run() {  # name, then environment assignments
    local name=$1
    shift
    (cd "$tmp/work" && env -u TARVIK_FFI -u USERPROFILE "$@" PLUGIN_NAME="$name" "$vm" --unsafe ../load.tvs 2>/dev/null)
}

check "HOME/.tarvik/ffi" "version 7" "$(run abi_plugin HOME="$tmp/home")"
check "HOME/.tarvik/ffi with .so" "version 7" "$(run abi_plugin.so HOME="$tmp/home")"
check "a path's last component in the plugin directory" "version 7" "$(run some/where/abi_plugin.so HOME="$tmp/home")"
check "USERPROFILE before HOME" "version 3" "$(run abi_plugin HOME="$tmp/home" USERPROFILE="$tmp/profile")"
check "TARVIK_FFI before both" "version 7" \
    "$(run abi_plugin HOME="$tmp/profile" USERPROFILE="$tmp/profile" TARVIK_FFI="$plugins")"
check "a bare file name in the working directory" "version 3" "$(run local.so HOME="$tmp/home")"
check "name.so in the working directory" "version 3" "$(run local HOME="$tmp/home")"
check "nowhere" "nil dlopen error:" "$(run abi_plugin HOME="$tmp/nobody")"
check "a path with no plugin directory" "nil dlopen error:" "$(run some/where/abi_plugin.so HOME=)"

# Diagnostics.
err=$(cd "$tmp/work" && TARVIK_FFI="$plugins" PLUGIN_NAME=noabi_plugin "$vm" --unsafe ../load.tvs 2>&1 >/dev/null)
case "$err" in
*"[FFI] $plugins/noabi_plugin.so exports no tarvik_abi_version - add TARVIK_PLUGIN_ABI() from ffi_object.h so the runtime can verify it"*)
    echo "ok   warning for a plugin without an ABI export" ;;
*) echo "FAIL warning for a plugin without an ABI export: [$err]"; failed=1 ;;
esac
out=$(cd "$tmp/work" && TARVIK_FFI="$plugins" PLUGIN_NAME=abi2_plugin "$vm" --unsafe --verbose ../load.tvs 2>&1)
case "$out" in
*"[FFI] $plugins/abi2_plugin.so targets FFI ABI 2, this runtime speaks 1 - rebuild the plugin"*)
    echo "ok   ABI refusal line under --verbose" ;;
*) echo "FAIL ABI refusal line under --verbose: [$out]"; failed=1 ;;
esac

exit $failed
