#!/usr/bin/env bash
# Puts this machine under load, the way a busy build server is loaded, so that the tests can be
# run beside it: tests whose results depend on timing (timer order, the margins of sleeps, time
# limits) must hold there too.
#
#   load.sh [-c CPU] [-m MEM] [-s MB] [command args...]
#
# Starts CPU processes that spin (8 by default) and MEM processes that stream memory (4 by
# default: each allocates a buffer of MB megabytes, 512 by default, writes all of it and reads it
# back, frees it and starts again), runs the command beside them and stops them when it ends,
# returning its status. Without a command it holds the load until it is interrupted. Every
# process it starts is stopped when it exits, however it exits.
#
# Example: tests/tools/load.sh bash -c 'cd build-asan && ctest -j 8 --output-on-failure'
set -u
cpu=8
mem=4
mb=512
while getopts "c:m:s:h" opt; do
    case "$opt" in
        c) cpu="$OPTARG" ;;
        m) mem="$OPTARG" ;;
        s) mb="$OPTARG" ;;
        *) sed -n '2,13p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

# The interpreter itself, resolved once (a version manager's wrapper is slow to start).
py="$(python3 -c 'import sys; print(sys.executable)')"
pids=()
stop() {
    if [ "${#pids[@]}" -gt 0 ]; then
        kill "${pids[@]}" 2> /dev/null
        wait "${pids[@]}" 2> /dev/null
    fi
    pids=()
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for _ in $(seq 1 "$cpu"); do
    "$py" -c 'while 1: pass' &
    pids+=($!)
done
for _ in $(seq 1 "$mem"); do
    "$py" - "$mb" <<'EOF' &
import sys
size = int(sys.argv[1]) << 20
step = 1 << 20
chunk = b"\xa5" * step
while True:
    buf = bytearray(size)
    for at in range(0, size, step):
        buf[at:at + step] = chunk
    if buf.count(0xa5) != size:
        sys.exit("memory changed under the load")
    del buf
EOF
    pids+=($!)
done
echo "load.sh: $cpu spinning and $mem memory-streaming processes (${mb} MB each) started" >&2

if [ "$#" -eq 0 ]; then
    # Hold the load until interrupted (the traps stop it).
    while :; do
        sleep 3600 &
        pids+=($!)
        wait $!
    done
fi
"$@"
status=$?
echo "load.sh: load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
exit "$status"
