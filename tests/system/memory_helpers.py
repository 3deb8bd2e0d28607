"""Helpers the memory give-back tests share: a process's resident sizes, and runs of a program
with their resource use."""
import os
import subprocess


def status_mb(pid, field):
    """A size field of /proc/PID/status (VmRSS, VmHWM) in MiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no %s for %d" % (field, pid))


def sanitized(vm):
    """True when the binary carries AddressSanitizer's runtime, whose allocator keeps freed
    memory in a quarantine of its own (the give-back cannot be seen through it)."""
    with open(vm, "rb") as f:
        return b"__asan_init" in f.read()


def run_with_usage(argv, env=None, stdin_lines=None):
    """Runs argv to its end: (status, stdout, stderr, rusage of the child) as bytes. With
    stdin_lines, a list of (delay in seconds, line) written to its standard input in turn."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            stdin=subprocess.PIPE if stdin_lines else subprocess.DEVNULL)
    if stdin_lines:
        import threading
        import time

        def feed():
            for delay, line in stdin_lines:
                time.sleep(delay)
                proc.stdin.write(line.encode() + b"\n")
                proc.stdin.flush()
            proc.stdin.close()
        feeder = threading.Thread(target=feed)
        feeder.start()
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    if stdin_lines:
        feeder.join()
    return os.waitstatus_to_exitcode(status), out, err, usage
