"""Helpers the file-system tests share: writable folders to try, the limits a child that might
block or write without end runs under, and the special files (FIFO, socket, devices behind
links) that file operations must refuse without waiting."""
import os
import resource
import signal
import socket
import tempfile


def candidate_folders():
    """Writable folders that may lie on different file systems, each once."""
    here = os.path.dirname(os.path.abspath(__file__))
    seen = []
    for folder in ("/dev/shm", f"/run/user/{os.getuid()}", tempfile.gettempdir(), os.getcwd(), here,
                   os.path.expanduser("~")):
        if os.path.isdir(folder) and os.access(folder, os.W_OK | os.X_OK) and folder not in seen:
            seen.append(folder)
    return seen


def limits():
    """For preexec_fn: a write past 64 MiB fails (SIGXFSZ ignored) instead of filling the disk."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 20, 64 << 20))


def make_special_files(tree, d):
    """In tree: a FIFO, links to it and to /dev/zero, and a listening socket; in d a link to
    /dev/null. Gives the socket, which the caller keeps open while the test runs."""
    os.mkfifo(os.path.join(tree, "fifo"))
    os.symlink(os.path.join(tree, "fifo"), os.path.join(tree, "link-to-fifo"))
    os.symlink("/dev/zero", os.path.join(tree, "link-to-zero"))
    os.symlink("/dev/null", os.path.join(d, "null-link"))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(os.path.join(tree, "socket"))
    return listener
