#!/usr/bin/env python3
"""A synchronous write to a socket waits for room as a blocking write does, and one that stops
short says what went out. Each case writes 16 MiB to a peer (this test) whose receive buffer
is small, so the write finds no room long before its end:
- after `WaitReadable` timed out (which leaves the socket non-blocking), and on a socket from
  `Accept` (non-blocking from the start), a peer that starts reading late and then reads
  slowly gets everything: `WriteBytes` gives 16777216, `WriteAll` true;
- with a send time-out (`SetTimeout`) and a peer that reads nothing until the write returned,
  the write stops after the time-out: `WriteBytes` gives a count between 1 and 16777215 that
  equals what the peer then receives, on a non-blocking and on a blocking socket alike;
  `WriteAll` and `WriteString` give false and the peer got part of the data.
The program's processor time stays far below the seconds it spends waiting for room: the wait
sleeps in poll instead of retrying the send (a check that only a spinning wait can fail).
Usage: socket_write_room.py TARVIKVM"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from ports import free_port  # noqa: E402

vm = sys.argv[1]
SIZE = 16 << 20
SEND_TIMEOUT_MS = 2000

PROGRAM = r'''
fn show(label, v) {
    Console.WriteLine(label, ": ", v);
}

fn connect(port) {
    let s = Stream.Connect("tcp", "127.0.0.1", port);
    if (s == nil) { Console.WriteLine("connect failed"); VM.Exit(2); }
    return s;
}

fn Main() {
    let port = Convert.ParseInt(Os.Args()[0]);
    let serverPort = Convert.ParseInt(Os.Args()[1]);
    let timeout = Convert.ParseInt(Os.Args()[2]);
    let block = Buffer.Create(16777216, 1);
    let text = String.Repeat("0123456789abcdef", 1048576);

    // 1: the wait times out (the socket is non-blocking from then on); the peer reads late.
    let s = connect(port);
    show("slow wait", Stream.WaitReadable(s, 200));
    show("slow WriteBytes", Stream.WriteBytes(s, block, 16777216));
    Stream.Close(s);

    // 2: non-blocking, a send time-out, a peer that reads nothing meanwhile.
    s = connect(port);
    show("timeout wait", Stream.WaitReadable(s, 200));
    Stream.SetTimeout(s, 0, timeout);
    show("timeout WriteBytes", Stream.WriteBytes(s, block, 16777216));
    Stream.Close(s);

    // 3: the same on a blocking socket (no asynchronous operation armed on it).
    s = connect(port);
    Stream.SetTimeout(s, 0, timeout);
    show("blocking WriteBytes", Stream.WriteBytes(s, block, 16777216));
    Stream.Close(s);

    // 4 and 5: WriteAll and WriteString cut short by the send time-out.
    s = connect(port);
    show("all wait", Stream.WaitReadable(s, 200));
    Stream.SetTimeout(s, 0, timeout);
    show("all WriteAll", Stream.WriteAll(s, block));
    Stream.Close(s);
    s = connect(port);
    show("string wait", Stream.WaitReadable(s, 200));
    Stream.SetTimeout(s, 0, timeout);
    show("string WriteString", Stream.WriteString(s, text));
    Stream.Close(s);

    // 6: a server's socket from Accept, non-blocking from the start; the peer reads late.
    let listener = Stream.Listen("tcp", serverPort);
    show("listening", listener != nil);
    show("client waiting", Stream.WaitReadable(listener, 60000));
    let client = Stream.Accept(listener);
    show("accepted", client != nil);
    show("accepted WriteAll", Stream.WriteAll(client, block));
    Stream.Close(client);
    Stream.Close(listener);
    return 0;
}
'''

# label of the result line, how the peer reads, what the result must be
CASES = [
    ("slow WriteBytes", "late", "all"),
    ("timeout WriteBytes", "after", "count"),
    ("blocking WriteBytes", "after", "count"),
    ("all WriteAll", "after", "false"),
    ("string WriteString", "after", "false"),
    ("accepted WriteAll", "late", "true"),
]

failures = []
results = {}            # label -> the program's result text
result_seen = {label: threading.Event() for label, _, _ in CASES}
received = {}           # label -> bytes the peer received


def drain(conn, slowly):
    total = 0
    while True:
        data = conn.recv(16384)
        if not data:
            return total
        total += len(data)
        if slowly:
            time.sleep(0.001)


def serve(conn, label, how):
    with conn:
        if how == "late":
            # Long enough for the write to fill every buffer and wait for room.
            time.sleep(1.0)
            received[label] = drain(conn, True)
        else:
            # Nothing is read until the program has reported its result.
            result_seen[label].wait(240)
            received[label] = drain(conn, False)


def small_receive_buffer(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)


def peer(listener, server_port):
    try:
        for label, how, _ in CASES:
            if label == "accepted WriteAll":
                conn = None
                deadline = time.monotonic() + 120
                while conn is None and time.monotonic() < deadline:
                    c = socket.socket()
                    small_receive_buffer(c)
                    try:
                        c.connect(("127.0.0.1", server_port))
                        conn = c
                    except OSError:
                        c.close()
                        time.sleep(0.05)
                if conn is None:
                    failures.append("could not connect to the program's listener")
                    return
            else:
                conn, _ = listener.accept()
            serve(conn, label, how)
    except Exception as e:  # reported, not hidden in the thread
        failures.append(f"peer: {e!r}")


with tempfile.TemporaryDirectory() as d:
    program = os.path.join(d, "writes.tvs")
    with open(program, "w") as f:
        f.write(PROGRAM)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    small_receive_buffer(listener)  # accepted connections inherit it
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    server_port = free_port()
    thread = threading.Thread(target=peer, args=(listener, server_port), daemon=True)
    thread.start()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.Popen([vm, program, str(port), str(server_port), str(SEND_TIMEOUT_MS)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         stdin=subprocess.DEVNULL)
    timer = threading.Timer(240, p.kill)
    timer.start()
    lines = []
    for line in p.stdout:
        line = line.rstrip("\n")
        lines.append(line)
        label, _, value = line.partition(": ")
        if label in result_seen:
            results[label] = value
            result_seen[label].set()
    stderr = p.stderr.read()
    status = p.wait()
    timer.cancel()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    thread.join(60)
    listener.close()

if status != 0:
    failures.append(f"status {status} (killed after 240 s when negative), stderr {stderr!r}")
for label, want in (("slow wait", "nil"), ("timeout wait", "nil"), ("all wait", "nil"),
                    ("string wait", "nil"), ("listening", "true"), ("client waiting", "true"),
                    ("accepted", "true")):
    if f"{label}: {want}" not in lines:
        failures.append(f"expected '{label}: {want}'")
for label, _, kind in CASES:
    got = results.get(label)
    peer_got = received.get(label)
    if got is None or peer_got is None:
        failures.append(f"{label}: no result ({got!r}) or nothing received ({peer_got!r})")
        continue
    if kind == "all" and not (got == str(SIZE) and peer_got == SIZE):
        failures.append(f"{label}: gave {got}, the peer received {peer_got}; both must be {SIZE}")
    elif kind == "true" and not (got == "true" and peer_got == SIZE):
        failures.append(f"{label}: gave {got}, the peer received {peer_got} of {SIZE}")
    elif kind == "count" and not (got.isdigit() and 0 < int(got) < SIZE and int(got) == peer_got):
        failures.append(f"{label}: gave {got}, the peer received {peer_got}: "
                        "a partial count equal to what arrived was expected")
    elif kind == "false" and not (got == "false" and 0 < peer_got < SIZE):
        failures.append(f"{label}: gave {got}, the peer received {peer_got} of {SIZE}")

# Four writes wait out a send time-out each; a wait that retried the send without sleeping
# would spend about that long on the processor.
waited = 4 * SEND_TIMEOUT_MS / 1000
cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
if cpu > waited / 2:
    failures.append(f"the program used {cpu:.2f} s of processor time while it waited {waited} s for room")

if failures:
    failures.append(f"output: {lines!r}")
    print("\n".join(failures))
    sys.exit(1)
print(f"socket write room checks passed (the program used {cpu:.2f} s of processor time)")
