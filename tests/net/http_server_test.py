#!/usr/bin/env python3
"""The HTTP/1.1 server of HttpUtil end to end: a server script on a free loopback port, driven
by raw sockets (malformed, oversized, slow and vanishing clients), by curl (-i, -I, --data),
and by a burst of concurrent clients that checks every response and the server's descriptors.

Usage: http_server_test.py TARVIKVM SCRIPT_DIR"""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from ports import free_port  # noqa: E402

TVM, SCRIPT_DIR = sys.argv[1], sys.argv[2]
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


# Time-outs leave a busy machine (and an instrumented build) all the room it needs: a request
# that works is answered in milliseconds, one that hangs fails the test either way.
def request(port, data, timeout=60.0, half_close=False):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    except (ConnectionResetError, BrokenPipeError):
        return out
    finally:
        s.close()


def split(resp):
    head, _, body = resp.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return lines[0], headers, body


def main():
    port = free_port()
    with open(os.path.join(SCRIPT_DIR, "http_server.tvs")) as f:
        script = f.read().replace("@PORT@", str(port))
    work = os.environ.get("TMPDIR", "/tmp")
    path = os.path.join(work, "tarvik_http_server_%d.tvs" % os.getpid())
    with open(path, "w") as f:
        f.write(script)
    proc = subprocess.Popen([TVM, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # The probe connection above sent nothing: the server reads it as empty and moves on.
        run_cases(port, proc.pid)
        request(port, b"GET /quit HTTP/1.1\r\n\r\n")
        out, err = proc.communicate(timeout=60)
        check(proc.returncode == 0, "server exit status %s, stderr %r" % (proc.returncode, err[-500:]))
        check(b"stopped true false" in out, "StopServer twice gave %r" % out[-200:])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.unlink(path)
    if FAILURES:
        print("%d failure(s)" % len(FAILURES))
        sys.exit(1)
    print("all passed")


def run_cases(port, pid):
    status, h, body = split(request(port, b"GET /a?x=1&y=%41 HTTP/1.1\r\nHost: t\r\nX-Case: Kept\r\n\r\n"))
    check(status == "HTTP/1.1 200 OK", "echo status %r" % status)
    check(body == b"GET|/a|/a?x=1&y=%41|1|%41|Kept|-", "echo body %r" % body)
    check(h.get("content-length") == str(len(body)) and h.get("connection") == "close", "echo headers %r" % h)

    status, h, body = split(request(port, b"GET /users/42 HTTP/1.1\r\n\r\n"))
    check(status == "HTTP/1.1 200 OK" and body == b"user 42", "route %r %r" % (status, body))
    check(h.get("content-type") == "application/json" and h.get("x-id") == "42", "route headers %r" % h)
    check("x-bad" not in h, "header with CR LF was sent: %r" % h)

    status, h, body = split(request(port, b"GET /missing HTTP/1.1\r\n\r\n"))
    check(status == "HTTP/1.1 404 Not Found" and body == b"nope" and h.get("content-length") == "4",
          "404 %r %r" % (status, body))
    for code in (b"99", b"600"):
        status, _, body = split(request(port, b"GET /status/" + code + b" HTTP/1.1\r\n\r\n"))
        check(status == "HTTP/1.1 200 OK", "status %s gave %r" % (code, status))
    status, _, body = split(request(port, b"GET /string HTTP/1.1\r\n\r\n"))
    check(status == "HTTP/1.1 200 OK" and body == b"OK", "string answer %r %r" % (status, body))
    check(request(port, b"GET /nil HTTP/1.1\r\n\r\n") == b"", "nil answer sent something")
    check(request(port, b"GET /raise HTTP/1.1\r\n\r\n") == b"", "raising handler sent something")

    raw = request(port, b"HEAD /missing HTTP/1.1\r\n\r\n")
    status, h, body = split(raw)
    check(status == "HTTP/1.1 404 Not Found" and h.get("content-length") == "4" and body == b"",
          "HEAD %r" % raw)

    # A body in two pieces.
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(b"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhe")
    time.sleep(0.2)
    s.sendall(b"llo")
    resp = b""
    while True:
        c = s.recv(4096)
        if not c:
            break
        resp += c
    s.close()
    check(split(resp)[2] == b"POST|/echo|/echo|-|-|-|hello", "two-piece body %r" % resp)

    # Hostile clients: each is closed without a response, and the server keeps serving.
    hostile = [
        b"\r\n\r\n",
        b"GET\r\n\r\n",
        b"AVERYLONGMETHODNAME / HTTP/1.1\r\n\r\n",
        b"GET /" + b"a" * 2000 + b" HTTP/1.1\r\n\r\n",
        b"\x00\xff\x01garbage",
    ]
    for data in hostile:
        check(request(port, data, half_close=True) == b"", "hostile %r answered" % data[:40])
    # Headers that never end before the peer stops sending: what arrived is served.
    request(port, b"GET /string HTTP/1.1\r\nX: " + b"y" * 20000 + b"\r\n", half_close=True)
    # Disconnect mid-request.
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\npartial")
    s.close()
    # A slow client that stops sending mid-request: the 5-second receive time-out ends the
    # wait, the incomplete request line is refused without a response, and serving goes on.
    # The server cannot start waiting before the connection exists, so the time taken from
    # before the connect is at least the time-out; a loaded machine may add to it.
    started = time.time()
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(b"GET /string HTT")
    got = s.recv(4096)
    waited = time.time() - started
    s.close()
    check(got == b"" and 4.9 <= waited <= 45.0, "slow client: %r after %.1f s" % (got, waited))
    # A client that asks for a 32 MiB answer and never reads it: once the socket buffers are
    # full a send waits at most 5 seconds, so the next client is served while the first one
    # still holds its connection open (without that bound the server waits for it forever).
    hog = socket.create_connection(("127.0.0.1", port), timeout=60)
    hog.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    hog.sendall(b"GET /big HTTP/1.1\r\n\r\n")
    time.sleep(0.5)
    try:
        status, _, body = split(request(port, b"GET /string HTTP/1.1\r\n\r\n", timeout=90.0))
    except OSError as e:
        status, body = repr(e), b""
    hog.close()
    check(status == "HTTP/1.1 200 OK", "client after one that reads nothing: %r" % status)
    # Oversized: more than 10 MiB of headers.
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        s.sendall(b"GET / HTTP/1.1\r\n" + b"X: " + b"z" * (11 * 1024 * 1024))
    except OSError:
        pass
    s.close()
    status, _, body = split(request(port, b"GET /string HTTP/1.1\r\n\r\n"))
    check(status == "HTTP/1.1 200 OK", "server after hostile clients: %r" % status)

    if shutil.which("curl"):
        base = "http://127.0.0.1:%d" % port
        out = subprocess.run(["curl", "-s", "-i", base + "/users/7"], capture_output=True, timeout=60).stdout
        check(out.startswith(b"HTTP/1.1 200 OK\r\n") and out.endswith(b"\r\n\r\nuser 7"), "curl -i %r" % out)
        out = subprocess.run(["curl", "-s", "-I", base + "/missing"], capture_output=True, timeout=60).stdout
        check(out.startswith(b"HTTP/1.1 404 Not Found\r\n") and b"Content-Length: 4" in out, "curl -I %r" % out)
        out = subprocess.run(["curl", "-s", "--data", "a=1&b=2", base + "/echo"], capture_output=True,
                             timeout=60).stdout
        check(out == b"POST|/echo|/echo|-|-|-|a=1&b=2", "curl --data %r" % out)

    # Load: concurrent clients for a bounded time; every request must get its whole response.
    fds_before = len(os.listdir("/proc/%d/fd" % pid))
    results = {"ok": 0, "bad": 0}
    lock = threading.Lock()
    stop = time.time() + 3.0

    def client():
        while time.time() < stop:
            try:
                r = request(port, b"GET /users/5 HTTP/1.1\r\n\r\n")
                good = r.endswith(b"\r\n\r\nuser 5") and r.startswith(b"HTTP/1.1 200 OK")
            except OSError:
                good = False
            with lock:
                results["ok" if good else "bad"] += 1

    threads = [threading.Thread(target=client) for _ in range(16)]
    started = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.time() - started
    check(results["bad"] == 0 and results["ok"] > 0, "load: %r" % results)
    print("load: %d requests in %.2f s, %.0f requests/s" % (results["ok"], elapsed, results["ok"] / elapsed))
    fds_after = len(os.listdir("/proc/%d/fd" % pid))
    check(fds_after <= fds_before, "descriptors grew from %d to %d" % (fds_before, fds_after))


if __name__ == "__main__":
    main()
