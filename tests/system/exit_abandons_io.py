#!/usr/bin/env python3
"""The end of a program does not wait for I/O on the I/O threads that may never finish.

A health checker starts `Stream.ConnectAsync` to a host that never answers, gives up on it
after a second (`Event.WaitOne` with a time-out) and ends. The host is a local listener whose
accept queue is full (backlog 0, its one place taken by a connection it never accepts): the
kernel drops every further SYN and retries it for minutes (tcp_syn_retries 6: over two
minutes), and the process used to wait for that connect before it ended. The same with a
`File.ReadTextAsync` of a FIFO that nobody opens for writing, which waits for ever.

Each way of ending is tried in every mode (source, --no-opt, a compiled .tvx, --jit, and the
.tvx that --jit --compile writes), under --mem: VM.Exit while the fiber waits (the operation
is reported as pending), Fiber.Cancel then VM.Exit, Fiber.Cancel then the end of all work
(Main returns: the cancelled job no longer counts as work), and an uncaught error. Each run
must end with its status, print what it printed before, leak nothing, and take less than 30
seconds in all, where the connect alone would take the kernel's retries (over 60 seconds, or
the test is skipped) and the FIFO read would never end.
Usage: exit_abandons_io.py TARVIKVM"""
import os
import re
import subprocess
import sys
import tempfile
import time

vm = sys.argv[1]
BOUND = 30.0  # seconds for a whole run: the work before the end takes one

PROGRAM = r'''
fn port_of(address) {
    return Convert.ParseInt(String.Substr(address, String.LastIndexOf(address, ":") + 1));
}

fn async connect_to(port, done) {
    let s = await Stream.ConnectAsync("tcp", "127.0.0.1", port);
    Event.Set(done, s == nil ? "refused" : "connected");
    return 0;
}

fn async read_from(path, done) {
    let text = await File.ReadTextAsync(path);
    Event.Set(done, "read " + text);
    return 0;
}

fn Main() {
    let a = Os.Args();
    let listener = Stream.Listen("tcp", 0, 0);
    let port = port_of(Stream.LocalAddr(listener));
    // Backlog 0 leaves one place in the accept queue; this connection takes it for good.
    let filler = Stream.Connect("tcp", "127.0.0.1", port);
    let done = Event.Create();
    let waiter = a[0] == "connect" ? connect_to(port, done) : read_from(a[2], done);
    Scheduler.Schedule(waiter);
    Console.WriteLine("answer after a second: ", Event.WaitOne(done, 1000));
    let end = a[1];
    if (end == "exit") {
        VM.Exit(3);
    }
    Fiber.Cancel(waiter);
    if (end == "cancel-exit") {
        VM.Exit(5);
    }
    if (end == "error") {
        let zero = len(a) - len(a);
        Console.WriteLine(1 / zero);
    }
    return 7;
}
'''

# (end, status, a pattern of the output after the first line)
ENDS = [
    ("exit", 3, r"There are 1 pending IO-operations upon exit\n"),
    ("cancel-exit", 5, ""),
    ("cancel-end", 7, ""),
    ("error", 1, r"Unhandled exception! [^\n]*Division by zero'\nStack trace \(depth: 1\):\n  at Main [^\n]*\n"),
]
FIRST = re.escape("answer after a second: nil\n")


def kernel_retry_seconds():
    """How long the kernel retries a connect whose SYN is dropped: 1 + 2 + 4 + ... seconds."""
    try:
        with open("/proc/sys/net/ipv4/tcp_syn_retries") as f:
            retries = int(f.read())
    except (OSError, ValueError):
        return None
    return 2 ** (retries + 1) - 1


def main():
    retry = kernel_retry_seconds()
    if retry is None or retry <= 2 * BOUND:
        print(f"skipped: the kernel retries a connect for {retry} s, no more than {2 * BOUND:.0f} s")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "checker.tvs")
        with open(src, "w") as f:
            f.write(PROGRAM)
        fifo = os.path.join(work, "fifo")
        os.mkfifo(fifo)
        tvx = os.path.join(work, "checker.tvx")
        jit_tvx = os.path.join(work, "checker_jit.tvx")
        subprocess.run([vm, "--compile", src, tvx], check=True, capture_output=True, timeout=300)
        subprocess.run([vm, "--jit", "--compile", src, jit_tvx], check=True, capture_output=True, timeout=300)
        modes = [
            ("source", [src]),
            ("--no-opt", ["--no-opt", src]),
            ("compiled", ["--exec", tvx]),
            ("--jit", ["--jit", src]),
            ("--jit compiled", ["--jit", "--exec", jit_tvx]),
        ]
        for what in ("connect", "fifo"):
            for end, status, rest in ENDS:
                for mode, args in modes:
                    label = f"{what}, {end}, {mode}"
                    started = time.monotonic()
                    try:
                        p = subprocess.run([vm, "--mem"] + args + [what, end, fifo], capture_output=True, text=True,
                                           timeout=4 * BOUND, stdin=subprocess.DEVNULL)
                    except subprocess.TimeoutExpired:
                        failures.append(f"{label}: still running after {4 * BOUND:.0f} s")
                        continue
                    took = time.monotonic() - started
                    out, _, report = p.stdout.partition("\n=== Memory Report ===\n")
                    leaked = re.search(r"Leaked objects:\s+(\d+)", report)
                    if p.returncode != status or not re.fullmatch(FIRST + rest, out):
                        failures.append(f"{label}: status {p.returncode} (expected {status}), output {out!r}, "
                                        f"stderr {p.stderr[-400:]!r}")
                    if leaked is None or leaked.group(1) != "0":
                        failures.append(f"{label}: leaked {leaked.group(1) if leaked else '?'} objects")
                    if took >= BOUND:
                        failures.append(f"{label}: took {took:.1f} s (the connect alone: {retry} s)")
    if failures:
        print("\n".join(failures))
        return 1
    print("exits that abandon I/O: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
