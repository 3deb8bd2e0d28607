"""A loopback TCP port that nothing listens on at the moment, for a test's own server."""
import socket


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
