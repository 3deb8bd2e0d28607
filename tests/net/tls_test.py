#!/usr/bin/env python3
"""The Tls natives against `openssl s_server -WWW` with a CA and a server certificate made at
test time (localhost only), trusted through SSL_CERT_FILE. The script's output is compared
with the expected lines; the peer certificate's SHA-256 with `openssl x509 -fingerprint`.

Usage: tls_test.py TARVIKVM SCRIPT_DIR"""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from ports import free_port  # noqa: E402

TVM, SCRIPT_DIR = sys.argv[1], sys.argv[2]


def run(*cmd, cwd):
    subprocess.run(cmd, cwd=cwd, check=True, capture_output=True, timeout=600)


def main():
    with tempfile.TemporaryDirectory() as d:
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=Tarvik Test CA", cwd=d)
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr",
            "-subj", "/CN=localhost", cwd=d)
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=DNS:localhost\n")
        run("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf", cwd=d)
        with open(os.path.join(d, "x"), "w") as f:
            f.write("tarvik-body\n")
        with open(os.path.join(d, "index.html"), "w") as f:
            f.write("tarvik-body index\n")
        fp = subprocess.run(["openssl", "x509", "-in", "srv.pem", "-noout", "-fingerprint", "-sha256"], cwd=d,
                            capture_output=True, text=True, check=True).stdout
        fingerprint = fp.strip().split("=", 1)[1].replace(":", "").lower()
        port = free_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", "srv.pem",
                                   "-key", "srv.key", "-WWW", "-quiet"], cwd=d, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            deadline = time.time() + 60
            while time.time() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            with open(os.path.join(SCRIPT_DIR, "tls_client.tvs")) as f:
                script = f.read().replace("@PORT@", str(port))
            path = os.path.join(d, "tls_client.tvs")
            with open(path, "w") as f:
                f.write(script)
            env = dict(os.environ, SSL_CERT_FILE=os.path.join(d, "ca.pem"))
            r = subprocess.run([TVM, path], capture_output=True, text=True, timeout=600, env=env)
        finally:
            server.kill()
            server.wait()
    expected = [
        "available true",
        "checked handle 4294967297",
        "fresh error nil",
        "sha256 " + fingerprint,
        "subject localhost",
        "write empty 0",
        "write 19",
        "line HTTP/1.0 200 ok",
        "n0 [] neg nil",
        "rest has body true",
        "close true again false stale read nil stale write -1",
        "closed port 0 bad port 0",
        "checked by address 0",
        "insecure reuses slot true",
        "insecure line true HTTP/1.0 200 ok",
        "async handle true",
        "async write 19",
        "async line HTTP/1.0 200 ok",
        "async all true",
        "async close true",
        "busy write -1 busy cert nil",
        "close while reading true then nil",
        "pending read nil",
        "slot reused after the job true true",
    ]
    got = r.stdout.splitlines()
    ok = got == expected and r.returncode == 0
    if not ok:
        print("status", r.returncode)
        print("stderr", r.stderr[-2000:])
        for i in range(max(len(got), len(expected))):
            g = got[i] if i < len(got) else "<none>"
            e = expected[i] if i < len(expected) else "<none>"
            print(("   " if g == e else "!! ") + g + ("" if g == e else "   (expected " + e + ")"))
        sys.exit(1)
    print("all passed")


if __name__ == "__main__":
    main()
