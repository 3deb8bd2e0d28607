#!/usr/bin/env python3
"""A server starts again on its port at once after it served traffic. The server script serves
a few requests (each client reads the answer to its end, so the server closes first and its
side of every connection waits in TIME_WAIT), stops, and at once starts again on the same
port: that works, for HttpUtil.StartServer and afterwards for Stream.Listen. A second
listener on a port that is being listened on is still refused, by both.
Usage: server_restart_test.py TARVIKVM"""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from ports import free_port  # noqa: E402

vm = sys.argv[1]
failures = []
REQUESTS = 5

PROGRAM = r'''
fn handler(req) {
    return {body: "served " + req.path};
}

fn Main() {
    let port = Convert.ParseInt(Os.Args()[0]);
    let server = HttpUtil.StartServer(port, handler);
    Console.WriteLine("started: ", server != nil);
    let served = 0;
    while (served < @REQUESTS@) {
        if (HttpUtil.WaitReadable(server, 60000) == nil) {
            Console.WriteLine("no client");
            return 1;
        }
        if (HttpUtil.HandleRequests(server) == true) {
            served = served + 1;
        }
    }
    Console.WriteLine("stopped: ", HttpUtil.StopServer(server));
    let again = HttpUtil.StartServer(port, handler);
    Console.WriteLine("restarted: ", again != nil);
    Console.WriteLine("second server on a live port: ", HttpUtil.StartServer(port, handler) != nil);
    Console.WriteLine("listen on a live port: ", Stream.Listen("tcp", port) != nil);
    if (again != nil) {
        HttpUtil.StopServer(again);
    }
    let listener = Stream.Listen("tcp", port);
    Console.WriteLine("listen after stop: ", listener != nil);
    Console.WriteLine("server on a listened port: ", HttpUtil.StartServer(port, handler) != nil);
    return 0;
}
'''.replace("@REQUESTS@", str(REQUESTS))

EXPECTED = [
    "started: true",
    "stopped: true",
    "restarted: true",
    "second server on a live port: false",
    "listen on a live port: false",
    "listen after stop: true",
    "server on a listened port: false",
]


def get(port, path):
    deadline = time.monotonic() + 60
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    with s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:  # the server closed first; only now does this side close
                return answer
            answer += chunk


def time_wait_on(port):
    """Connections in TIME_WAIT whose local port is the server's (the server's sides)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "06" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                count += 1
    return count


with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "server.tvs")
    with open(path, "w") as f:
        f.write(PROGRAM)
    port = free_port()
    p = subprocess.Popen([vm, path, str(port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True)
    try:
        for i in range(REQUESTS):
            answer = get(port, f"/r{i}")
            if not answer.endswith(f"served /r{i}".encode()):
                failures.append(f"request {i}: {answer!r}")
        out, err = p.communicate(timeout=120)
    except Exception as e:
        p.kill()
        out, err = p.communicate()
        failures.append(f"the exchange failed: {e!r}")
    if p.returncode != 0:
        failures.append(f"status {p.returncode}, stderr {err!r}")
    lines = out.splitlines()
    for want in EXPECTED:
        if want not in lines:
            failures.append(f"expected {want!r}")
    # The fixture: the restart met the server's own connections in TIME_WAIT.
    if time_wait_on(port) == 0:
        failures.append("no connection of the server waits in TIME_WAIT: the restart was not tested")
    if failures:
        failures.append(f"output: {out!r}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("server restart checks passed")
