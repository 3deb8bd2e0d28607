#!/bin/sh
# Installs the peer runtimes bench/run.py compares against (LuaJIT, Lua 5.4 and Python 3) when
# they are missing. Only the benchmarks need them; building and testing tarvikvm does not.
set -e
need=""
command -v luajit >/dev/null 2>&1 || need="$need luajit"
command -v lua5.4 >/dev/null 2>&1 || need="$need lua5.4"
command -v python3 >/dev/null 2>&1 || need="$need python3"
if [ -z "$need" ]; then
    echo "peers present"
    exit 0
fi
if ! command -v apt-get >/dev/null 2>&1; then
    echo "install$need with the system's package manager" >&2
    exit 1
fi
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq $need
