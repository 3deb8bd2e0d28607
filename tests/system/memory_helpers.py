"""Helpers the memory give-back tests share: a process's resident sizes, and the watch of a
program that prints "ready" before a spike and "dropped" once it has let go of it."""
import os
import subprocess
import time


def status_mb(pid, field):
    """A size field of /proc/PID/status (VmRSS, VmHWM) in MiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no %s for %d" % (field, pid))


def watch_spike(proc, limit_s, slack_mb):
    """Reads the program's "ready" and "dropped" lines and gives (before, peak, back): the
    resident size before the spike, the peak, and the seconds after the drop until the
    resident size came back to within slack_mb of before (None when not within limit_s)."""
    first = proc.stdout.readline()
    assert first.startswith("ready"), first
    time.sleep(0.15)
    before = status_mb(proc.pid, "VmRSS")
    dropped_line = proc.stdout.readline()
    assert dropped_line.startswith("dropped"), dropped_line
    dropped = time.monotonic()
    peak = status_mb(proc.pid, "VmHWM")
    while time.monotonic() - dropped < limit_s:
        if status_mb(proc.pid, "VmRSS") <= before + slack_mb:
            return before, peak, time.monotonic() - dropped
        time.sleep(0.02)
    return before, peak, None


def sanitized(vm):
    """True when the binary carries AddressSanitizer's runtime, whose allocator keeps freed
    memory in a quarantine of its own (the give-back cannot be seen through it)."""
    with open(vm, "rb") as f:
        return b"__asan_init" in f.read()


def run_with_usage(argv):
    """Runs argv to its end: (status, stdout, stderr, rusage of the child) as bytes."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), out, err, usage
