#!/usr/bin/env python3
"""A small HTTPS server for the http_get tests: serves fixed answers on 127.0.0.1 with the
certificate and key in DIR, prints "PORT PID" once listening, and exits after 60 seconds.

Usage: https_fixture.py DIR"""
import http.server
import os
import ssl
import sys
import threading

DIR = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        p = self.path
        if p == "/plain":
            self.answer(200, b"plain body", [("Content-Length", "10")])
        elif p == "/host":
            body = self.headers.get("Host", "").encode()
            self.answer(200, body, [("Content-Length", str(len(body)))])
        elif p == "/chunked":
            self.answer(200, b"3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n", [("Transfer-Encoding", "gzip, Chunked")])
        elif p == "/badchunk":
            self.answer(200, b"3\r\nab", [("Transfer-Encoding", "chunked")])
        elif p.startswith("/hop/"):
            n = int(p[5:])
            if n == 0:
                self.answer(200, b"arrived", [("Content-Length", "7")])
            else:
                self.answer(302, b"", [("Location", "/hop/%d" % (n - 1)), ("Content-Length", "0")])
        elif p == "/network-path":
            self.answer(301, b"", [("Location", "//localhost:%d/plain" % port), ("Content-Length", "0")])
        elif p == "/downgrade":
            self.answer(302, b"", [("Location", "http://localhost:%d/plain" % port), ("Content-Length", "0")])
        elif p == "/nolocation":
            self.answer(302, b"", [("Content-Length", "0")])
        elif p == "/long":
            self.answer(200, b"0123456789ab", [("Content-Length", "10")])
        elif p == "/trunc":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"12345678")
        elif p == "/nocontent":
            self.answer(204)
        else:
            self.answer(404, b"", [("Content-Length", "0")])


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(os.path.join(DIR, "srv.pem"), os.path.join(DIR, "srv.key"))
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], os.getpid(), flush=True)
threading.Timer(60, lambda: os._exit(0)).start()
server.serve_forever()
