#!/usr/bin/env python3
"""The memory a dead partial line keeps alive in examples/line_server.tvs.

After short exchanges from many clients, one client sends one long line without a line feed
in 1 KiB pieces, shuts down its sending side and reads the answer. Each time more of the line
arrives, the server splits what it has into an array whose last item is the partial line so
far; that array dies on the next turn. A dead array must not keep its copy of the line alive
while its cell waits to be reused, or the server holds a copy of every length the line had.

The same run is made twice in this test: once with the default free-object FIFO (1,024 cells)
and once with --fifo=9 (16 cells), which keeps few dead cells around; the peak resident memory
of the default run must stay within a wide margin of the small-FIFO run (and under 600 MiB for
a line of 20 MiB). The peak is the server's own (ru_maxrss of the child), so no timing is
involved. After the short clients, one more client sends as many short lines at once: the
dead pieces of its answer fill the FIFO, as a busy server's would.

Usage: line_server_memory.py TARVIKVM [--clients=N] [--exchanges=N] [--megabytes=N] [--report]
(the defaults are small enough for CI; --clients=100 --exchanges=3000 --megabytes=20 is the
full scenario; --report prints the two peaks and asserts nothing)."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from ports import free_port  # noqa: E402

VM = os.path.abspath(sys.argv[1])
SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "line_server.tvs")
OPTIONS = dict(a[2:].split("=", 1) for a in sys.argv[2:] if a.startswith("--") and "=" in a)
CLIENTS = int(OPTIONS.get("clients", 20))
EXCHANGES = int(OPTIONS.get("exchanges", 400))
MEGABYTES = int(OPTIONS.get("megabytes", 8))
REPORT = "--report" in sys.argv[2:]
PIECE = 1024


def recv_until(sock, ending):
    got = b""
    while not got.endswith(ending):
        data = sock.recv(65536)
        if not data:
            raise AssertionError("connection closed after %r" % got[-200:])
        got += data
    return got


def read_to_end(sock, pieces, size=65536):
    """Appends what the peer sends to `pieces` until it ends its side."""
    while True:
        data = sock.recv(size)
        if not data:
            return
        pieces.append(data)


def short_client(port, number, exchanges):
    """Sends `exchanges` short lines one at a time, each after the answer to the last."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        for i in range(exchanges):
            line = b"client %d line %d" % (number, i)
            s.sendall(line + b"\n")
            answer = recv_until(s, b"\n")
            if answer != b"%d: %s\n" % (i + 1, line):
                raise AssertionError("client %d: %r" % (number, answer))
        s.shutdown(socket.SHUT_WR)
        bye = recv_until(s, b"\n")
        if not bye.startswith(b"bye: %d lines" % exchanges):
            raise AssertionError("client %d: %r" % (number, bye))


def batch_client(port, count):
    """Sends `count` short lines at once, ends its input and checks the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        lines = b"".join(b"batch line %d\n" % i for i in range(count))
        s.sendall(lines)
        s.shutdown(socket.SHUT_WR)
        pieces = []
        read_to_end(s, pieces)
        got = b"".join(pieces)
    if not got.endswith(b"bye: %d lines, %d bytes\n" % (count, len(lines))):
        raise AssertionError("batch client: %r" % got[-200:])


def long_line_client(port, size):
    """Sends one line of `size` bytes without a line feed in 1 KiB pieces, ends its input and
    reads the answer; returns the answer's length after checking its shape."""
    with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
        answer = []
        reader = threading.Thread(target=read_to_end, args=(s, answer, 1 << 20))
        reader.start()
        piece = b"x" * PIECE
        for _ in range(size // PIECE):
            s.sendall(piece)
        s.shutdown(socket.SHUT_WR)
        reader.join(600)
        got = b"".join(answer)
    want_end = b"\nbye: 1 lines, %d bytes\n" % size
    if not (got.startswith(b"1: xxx") and got.endswith(want_end) and len(got) == 3 + size + len(want_end)):
        raise AssertionError("long line answer of %d bytes: %r ... %r" % (len(got), got[:40], got[-60:]))


def run_server(*options):
    """One run of the scenario; the server's peak resident memory in MiB."""
    port = free_port()
    exchanges_each = max(1, EXCHANGES // CLIENTS)
    # The probe that waits for the port, the short clients and the long-line client.
    total = 1 + CLIENTS + 2
    with tempfile.TemporaryDirectory() as d:
        out_path = os.path.join(d, "out")
        err_path = os.path.join(d, "err")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            server = subprocess.Popen([VM, *options, SERVER, str(port), str(total)], cwd=d, stdout=out, stderr=err,
                                      stdin=subprocess.DEVNULL)
        try:
            deadline = time.time() + 120
            while True:
                if server.poll() is not None:
                    raise AssertionError("server ended early: " + open(err_path).read())
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise AssertionError("server never listened on %d" % port)
                    time.sleep(0.05)
            errors = []

            def guarded(fn, *args):
                try:
                    fn(*args)
                except Exception as e:  # reported below
                    errors.append(e)

            threads = [threading.Thread(target=guarded, args=(short_client, port, n, exchanges_each))
                       for n in range(CLIENTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(600)
            if errors:
                raise AssertionError("short clients: %s" % errors[:3])
            batch_client(port, EXCHANGES)
            long_line_client(port, MEGABYTES << 20)
            _, status, usage = os.wait4(server.pid, 0)
            server.returncode = os.waitstatus_to_exitcode(status)
        finally:
            if server.returncode is None:
                server.kill()
                server.wait()
        log = open(out_path).read()
        if server.returncode != 0 or "served %d clients" % total not in log:
            raise AssertionError("server %r: %s %s" % (server.returncode, log[-300:], open(err_path).read()[-300:]))
        return usage.ru_maxrss / 1024.0


def main():
    small = run_server("--fifo=9")
    default = run_server()
    print("%d clients, %d exchanges, a line of %d MiB: peak %.0f MiB by default, %.0f MiB with --fifo=9"
          % (CLIENTS, EXCHANGES, MEGABYTES, default, small))
    if REPORT:
        return 0
    # The live text is a few copies of the line at most (the partial line, the text being split,
    # the answer being built), in either run. The default run may also keep up to 1,024 dead
    # pieces of at most 64 KiB each as they were read; a dead copy of the partial line for
    # each of its lengths would be many times all of that.
    bound = 3 * small + 96
    if MEGABYTES >= 20:
        bound = min(bound, 600)
    if default > bound:
        print("FAIL: the default run peaked at %.0f MiB, over %.0f MiB (3x the --fifo=9 run + 96%s)"
              % (default, bound, ", at most 600" if MEGABYTES >= 20 else ""))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
