#!/usr/bin/env python3
"""The debug adapter of `tarvikvm --dap=PORT` over a raw socket: what a well-behaved DAP client
never sends. Headers split across writes, two messages in one write, a lower-case header,
bodies at and over the size limit, a message past the JSON node limit, an unknown command,
requests that need a stopped program sent while it runs, and clients that disconnect or send
garbage: none of them may crash or hang the program, and "disconnect" does not end it.

Usage: dap_raw_client_test.py TARVIKVM TESTS_DAP_DIR [TEST_NAME...]  (all tests when none is named)
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from ports import free_port  # noqa: E402

TARVIKVM, HERE, ONLY = sys.argv[1], sys.argv[2], sys.argv[3:]
APP = os.path.join(HERE, "app.tvs")
LOOPS = os.path.join(HERE, "loops.tvs")
FAILING = os.path.join(HERE, "failing.tvs")
VALUES = os.path.join(HERE, "values.tvs")
SCOPES = os.path.join(HERE, "scopes.tvs")
FRAME_LOCALS = 0x40000000
WAIT = 30.0
MAX_BODY = 262142
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


class Program:
    """tarvikvm --dap=PORT on a program, started and waited for its listening line."""

    def __init__(self, script, *args):
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen([TARVIKVM, f"--dap={self.port}", script, *args],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            line = self._stderr_line()
            if line == f"DAP: listening on 127.0.0.1:{self.port}\n":
                return
            self.kill()
            if not line.startswith("DAP: cannot listen on port"):
                raise RuntimeError(f"tarvikvm did not listen: {line!r}")
        raise RuntimeError("no free port after five attempts")

    def _stderr_line(self):
        deadline = time.monotonic() + WAIT
        line = b""
        os.set_blocking(self.proc.stderr.fileno(), False)
        while not line.endswith(b"\n"):
            if time.monotonic() > deadline or self.proc.poll() is not None and not line:
                return line.decode(errors="replace")
            chunk = self.proc.stderr.read(1)
            if chunk:
                line += chunk
            else:
                time.sleep(0.01)
        return line.decode(errors="replace")

    def finish(self):
        """The exit status and standard output, waiting a bounded time (then killing)."""
        try:
            out, _ = self.proc.communicate(timeout=WAIT)
            return self.proc.returncode, out.decode(errors="replace")
        except subprocess.TimeoutExpired:
            self.kill()
            return None, ""

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""
        self.seq = 0
        self.bodies_not_utf8 = []  # bodies of messages that were not valid UTF-8

    def request(self, command, arguments=None, **extra):
        self.seq += 1
        message = {"seq": self.seq, "type": "request", "command": command, **extra}
        if arguments is not None:
            message["arguments"] = arguments
        return self.seq, frame(message)

    def send(self, command, arguments=None):
        seq, data = self.request(command, arguments)
        self.sock.sendall(data)
        return seq

    def read(self):
        """The next message, or None when the connection ended or nothing came in time."""
        try:
            while b"\r\n\r\n" not in self.pending:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return None
                self.pending += chunk
            header, rest = self.pending.split(b"\r\n\r\n", 1)
            length = int(header.split(b"Content-Length: ")[1])
            rest = bytearray(rest)  # grown in place: a long body arrives in many pieces
            while len(rest) < length:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return None
                rest += chunk
            self.pending = bytes(rest[length:])
            body = bytes(rest[:length])
            try:
                text = body.decode("utf-8")
            except UnicodeDecodeError:
                self.bodies_not_utf8.append(body)
                text = body.decode("latin-1")
            return json.loads(text)
        except (socket.timeout, ConnectionError):
            return None

    def response(self, seq):
        """The response to request seq (events before it are collected)."""
        while True:
            m = self.read()
            if m is None or m.get("type") == "response" and m.get("request_seq") == seq:
                return m
            self.events.append(m)

    def event(self, name):
        for i, e in enumerate(self.events):
            if e.get("event") == name:
                return self.events.pop(i)
        while True:
            m = self.read()
            if m is None or m.get("event") == name:
                return m

    events = []

    def close(self):
        self.sock.close()


def frame(message, header="Content-Length"):
    body = json.dumps(message, separators=(",", ":")).encode()
    return f"{header}: {len(body)}\r\n\r\n".encode() + body


def padded(seq, command, size):
    """A request of exactly `size` bytes of body, padded by a string member."""
    head = {"seq": seq, "type": "request", "command": command, "pad": ""}
    base = len(json.dumps(head, separators=(",", ":")))
    head["pad"] = "x" * (size - base)
    body = json.dumps(head, separators=(",", ":")).encode()
    assert len(body) == size
    return f"Content-Length: {size}\r\n\r\n".encode() + body


def configure_and_start(c):
    seq = c.send("configurationDone")
    check(c.response(seq) is not None, "configurationDone answered")
    stop = c.event("stopped")
    check(stop is not None and stop["body"]["reason"] == "entry", f"stopped at entry: {stop}")


def run_past_the_entry(c):
    """Initialize, configure, and continue from the stop at the entry of Main."""
    seq = c.send("initialize")
    c.response(seq)
    configure_and_start(c)
    seq = c.send("continue")
    check(c.response(seq) is not None, "continue answered")


def expect_exit(program, client, status, stdout, what):
    if client is not None:
        exited = client.event("exited")
        check(exited is not None and exited["body"]["exitCode"] == status, f"{what}: exited event {exited}")
        check(client.event("terminated") is not None, f"{what}: terminated event")
    code, out = program.finish()
    check(code == status, f"{what}: exit status {code}, expected {status}")
    check(out == stdout if isinstance(stdout, str) else stdout(out), f"{what}: output {out!r}")


def test_framing_and_refusals():
    program = Program(APP)
    c = Client(program.port)
    try:
        # A header split over several writes, byte by byte at first.
        seq, data = c.request("initialize", {"adapterID": "raw"})
        for i in range(0, 20):
            c.sock.sendall(data[i:i + 1])
            time.sleep(0.005)
        c.sock.sendall(data[20:40])
        time.sleep(0.02)
        c.sock.sendall(data[40:])
        r = c.response(seq)
        check(r is not None and r["success"] and r["body"]["supportsDisassembleRequest"], f"split initialize: {r}")
        check(c.event("initialized") is not None, "initialized after the split initialize")

        # Two messages in one write, answered in order.
        s1, d1 = c.request("setBreakpoints", {"source": {"path": APP}, "breakpoints": [{"line": 11}]})
        s2, d2 = c.request("threads")
        c.sock.sendall(d1 + d2)
        r1, r2 = c.read(), c.read()
        check(r1 and r1["request_seq"] == s1 and r1["body"]["breakpoints"][0]["verified"], f"first of two: {r1}")
        check(r2 and r2["request_seq"] == s2 and r2["body"] == {"threads": []}, f"second of two: {r2}")
        check(r2 and r1 and r2["seq"] == r1["seq"] + 1, "responses numbered one after the other")

        # An unknown command.
        seq = c.send("restart")
        r = c.response(seq)
        check(r and not r["success"] and r["message"] == "not supported" and r["command"] == "restart",
              f"unknown command: {r}")

        # Past the node limit: dropped without an answer; the next request is answered.
        c.seq += 1
        members = ",".join(f'"m{i}":{i}' for i in range(2048))
        body = ('{"seq":%d,"type":"request","command":"threads",%s}' % (c.seq, members)).encode()
        c.sock.sendall(f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        dropped = c.seq
        seq = c.send("threads")
        r = c.read()
        check(r and r["request_seq"] == seq, f"a message past the node limit is dropped: {r} (dropped {dropped})")
        # Bad JSON is dropped the same way.
        c.sock.sendall(b"Content-Length: 5\r\n\r\n{bad}")
        seq = c.send("threads")
        r = c.read()
        check(r and r["request_seq"] == seq, f"bad JSON is dropped: {r}")

        # A body at the limit is read and answered.
        c.seq += 1
        c.sock.sendall(padded(c.seq, "threads", MAX_BODY))
        r = c.read()
        check(r and r["request_seq"] == c.seq and r["success"], f"a body of {MAX_BODY} bytes: {r}")

        configure_and_start(c)
        seq = c.send("continue")
        check(c.response(seq) is not None, "continue answered")
        stop = c.event("stopped")
        check(stop and stop["body"]["reason"] == "breakpoint" and stop["body"]["description"] == "Breakpoint 1",
              f"stopped at the breakpoint: {stop}")
        seq = c.send("evaluate", {"expression": "items[1]", "frameId": 0})
        r = c.response(seq)
        check(r and r["success"] and r["body"]["result"] == "20", f"evaluate: {r}")
        # References from an earlier stop expand to nothing after the program moved on.
        seq = c.send("evaluate", {"expression": "items", "frameId": 0})
        ref = c.response(seq)["body"]["variablesReference"]
        check(ref > 0, "an array gets a reference")
        seq = c.send("next")
        c.response(seq)
        check(c.event("stopped") is not None, "stopped after next")
        seq = c.send("variables", {"variablesReference": ref})
        r = c.response(seq)
        check(r and r["body"]["variables"] == [], f"an old reference after a new stop: {r}")
        seq = c.send("continue")
        c.response(seq)
        expect_exit(program, c, 3, "total 10 deep 3\n", "framing session")
    finally:
        c.close()
        program.kill()


def test_requests_while_running():
    with tempfile.TemporaryDirectory() as tmp:
        stop_file = os.path.join(tmp, "stop")
        program = Program(LOOPS, stop_file)
        c = Client(program.port)
        try:
            run_past_the_entry(c)
            for command in ("next", "stackTrace", "evaluate", "restart"):
                seq = c.send(command, {"expression": "rounds"})
                r = c.response(seq)
                check(r and not r["success"] and r["message"] == "not available while the program is running",
                      f"{command} while running: {r}")
            seq = c.send("threads")
            r = c.response(seq)
            check(r and r["success"] and len(r["body"]["threads"]) >= 1, f"threads while running: {r}")
            seq = c.send("pause")
            check(c.response(seq)["success"], "pause answered")
            stop = c.event("stopped")
            check(stop and stop["body"]["reason"] == "pause" and stop["body"]["description"] == "Paused",
                  f"stopped by pause: {stop}")
            seq = c.send("evaluate", {"expression": "rounds", "frameId": 0})
            r = c.response(seq)
            check(r and r["success"] and int(r["body"]["result"]) > 0, f"evaluate after pause: {r}")
            # A disconnect lets the program run on to its own end.
            seq = c.send("disconnect")
            check(c.response(seq)["success"], "disconnect answered")
            time.sleep(0.3)
            check(program.proc.poll() is None, "disconnect does not end the program")
            open(stop_file, "w").close()
            expect_exit(program, c, 4, "stopped running\n", "after a disconnect")
        finally:
            c.close()
            program.kill()


def test_hostile_clients():
    """Each ends the client side one way; the program must run on to its end."""
    def lower_case(c):
        c.sock.sendall(frame({"seq": 1, "type": "request", "command": "initialize"}, header="content-length"))

    def over_limit(c):
        c.sock.sendall(padded(1, "threads", MAX_BODY + 1))

    def garbage(c):
        c.sock.sendall(bytes(range(256)) * 3)

    def gone_at_once(c):
        pass

    def gone_while_stopped(c):
        seq = c.send("initialize")
        c.response(seq)
        configure_and_start(c)

    def half_a_message(c):
        c.sock.sendall(b"Content-Length: 100\r\n\r\n{\"seq\":1")

    cases = [
        ("a lower-case header", lower_case),
        ("a body over the limit", over_limit),
        ("garbage", garbage),
        ("a client gone at once", gone_at_once),
        ("a client gone while the program is stopped", gone_while_stopped),
        ("a client gone in the middle of a message", half_a_message),
    ]
    for what, act in cases:
        program = Program(APP)
        c = Client(program.port)
        try:
            act(c)
            if act is gone_while_stopped or act is gone_at_once or act is half_a_message:
                c.close()
            # Otherwise the read failed and the client is ignored, its socket open until the exit.
            expect_exit(program, None, 3, "total 10 deep 3\n", what)
        finally:
            c.close()
            program.kill()


def test_statement_exception_and_zero_based_lines():
    """A `breakpoint` statement and an unhandled error reach the client as stops, in a session
    whose client counts lines and columns from 0."""
    program = Program(FAILING)
    c = Client(program.port)
    try:
        seq = c.send("initialize", {"linesStartAt1": False, "columnsStartAt1": False})
        c.response(seq)
        # Client line 9 is the program's line 10, the call that raises.
        seq = c.send("setBreakpoints", {"source": {"path": FAILING}, "breakpoints": [{"line": 9}]})
        r = c.response(seq)
        check(r and r["body"]["breakpoints"] == [{"verified": True, "id": 1, "line": 9}], f"zero-based breakpoint: {r}")
        configure_and_start(c)
        seq = c.send("stackTrace")
        frame0 = c.response(seq)["body"]["stackFrames"][0]
        check(frame0["line"] == 6 and frame0["column"] == 0, f"entry frame in client numbering: {frame0}")
        seq = c.send("continue")
        c.response(seq)
        stop = c.event("stopped")
        check(stop and stop["body"]["reason"] == "breakpoint" and stop["body"]["description"] == "Breakpoint:42",
              f"the breakpoint statement: {stop}")
        seq = c.send("continue")
        c.response(seq)
        stop = c.event("stopped")
        check(stop and stop["body"]["reason"] == "breakpoint" and stop["body"]["description"] == "Breakpoint 1",
              f"the line breakpoint: {stop}")
        seq = c.send("continue")
        c.response(seq)
        stop = c.event("stopped")
        check(stop and stop["body"]["reason"] == "exception"
              and stop["body"]["description"] == "Unhandled exception: code 1"
              and stop["body"]["text"] == "Unhandled exception: code 1", f"the unhandled error: {stop}")
        seq = c.send("stackTrace")
        frames = c.response(seq)["body"]["stackFrames"]
        check([(f["name"], f["line"]) for f in frames][:2] == [("divide", 2), ("Main", 9)], f"frames at the error: {frames}")
        seq = c.send("evaluate", {"expression": "b", "frameId": 0})
        r = c.response(seq)
        check(r and r["body"]["result"] == "0" and r["body"]["type"] == "int", f"evaluate at the error: {r}")
        seq = c.send("disassemble", {"memoryReference": "0", "instructionCount": 0})
        r = c.response(seq)
        check(r and not r["success"] and r["message"] == "no bytecode for that frame", f"disassemble of 0: {r}")
        seq = c.send("disassemble", {"memoryReference": "0x01000000", "instructionOffset": -100000, "instructionCount": 3})
        r = c.response(seq)
        ins = r["body"]["instructions"] if r and r["success"] else []
        check(len(ins) == 3 and ins[0]["address"] == "0x01000000" and all(i["line"] == 9 for i in ins),
              f"disassemble from the first instruction of frame 1: {r}")
        # The program cannot go on after an unhandled error: it ends with the error's code.
        seq = c.send("continue")
        c.response(seq)
        expect_exit(program, c, 1, lambda out: out.startswith("Unhandled exception! ") and "Division by zero" in out,
                    "after the unhandled error")
    finally:
        c.close()
        program.kill()


def with_a_running_loop(act, what):
    """The loop program configured and running, a client attached; act(client) misbehaves,
    then the loop is told to end: the program must let go of the client and end in time."""
    with tempfile.TemporaryDirectory() as tmp:
        stop_file = os.path.join(tmp, "stop")
        program = Program(LOOPS, stop_file)
        c = Client(program.port)
        try:
            run_past_the_entry(c)
            act(c)
            open(stop_file, "w").close()
            started = time.monotonic()
            code, out = program.finish()
            check(code == 4 and out == "stopped running\n", f"{what}: status {code}, output {out!r}")
            check(time.monotonic() - started < WAIT, f"{what}: the program let go of the client in time")
        finally:
            c.close()
            program.kill()


def test_stalled_message_while_running():
    """A client that stops in the middle of a message while the program runs, its connection
    left open: the program is let go after a bounded wait and runs to its end."""
    with_a_running_loop(lambda c: c.sock.sendall(b"Content-Length: 60\r\n\r\n{\"seq\":9,"), "stalled client")


def variables(c, reference, **paging):
    seq = c.send("variables", {"variablesReference": reference, **paging})
    r = c.response(seq)
    return r["body"]["variables"] if r and r.get("success") else None


def with_values_stopped(size, inspect, what):
    """The values program with objects and arrays of `size` entries, run on to its `breakpoint`
    statement; inspect(client, locals by name) looks at it, then it runs on to its end."""
    program = Program(VALUES, str(size))
    c = Client(program.port)
    try:
        run_past_the_entry(c)
        stop = c.event("stopped")
        check(stop is not None and stop["body"]["description"] == "Breakpoint:1", f"{what}: stopped at {stop}")
        inspect(c, {v["name"]: v for v in variables(c, FRAME_LOCALS) or []})
        seq = c.send("continue")
        c.response(seq)
        expect_exit(program, c, 0, f"{size} {size} 4 \u00e9 13\n", what)
    finally:
        c.close()
        program.kill()


def test_values_as_utf8_text():
    """Chars and texts outside ASCII reach the editor as UTF-8 text, string bytes that are no
    UTF-8 as U+FFFD, and an echoed command of such bytes too: every message is valid UTF-8."""
    def inspect(c, found):
        check(found.get("accent", {}).get("value") == "'\u00e9'", f"a char as its text: {found.get('accent')}")
        check(found.get("smile", {}).get("value") == '"smile \U0001F600 ok"', f"a text as it is: {found.get('smile')}")
        check(found.get("raw", {}).get("value") == '"a\ufffdb\ufffd"', f"bytes that are no UTF-8: {found.get('raw')}")
        seq = c.send("evaluate", {"expression": "accent", "frameId": 0})
        r = c.response(seq)
        check(r and r["body"]["result"] == "'\u00e9'" and r["body"]["type"] == "char", f"evaluate a char: {r}")
        # A command of raw bytes that are no UTF-8, and one whose escape decodes to a lone
        # surrogate: both are echoed in the failure answer.
        for command, echoed in ((b"x\xe9\xffy", "x\ufffd\ufffdy"), (b"s\\ud800t", "s\ufffd\ufffd\ufffdt")):
            c.seq += 1
            body = b'{"seq":%d,"type":"request","command":"%s"}' % (c.seq, command)
            c.sock.sendall(b"Content-Length: %d\r\n\r\n" % len(body) + body)
            r = c.response(c.seq)
            check(r and r["command"] == echoed and r["message"] == "not supported", f"echoed command {command!r}: {r}")
        check(c.bodies_not_utf8 == [], f"messages that are not valid UTF-8: {c.bodies_not_utf8[:3]}")

    with_values_stopped(3, inspect, "values session")


def test_variables_paging():
    """An editor that pages a long array or object gets the page it asks for."""
    def inspect(c, found):
        for name in ("long", "wide"):
            v = found.get(name, {})
            check(v.get("indexedVariables") == 300 and v.get("variablesReference", 0) > 0, f"{name}: {v}")
        long_ref, wide_ref = found["long"]["variablesReference"], found["wide"]["variablesReference"]
        page = variables(c, long_ref, filter="indexed", start=100, count=5) or []
        check([(v["name"], v["value"]) for v in page] == [(f"[{i}]", str(i)) for i in range(100, 105)],
              f"a page of the array: {[v['name'] for v in page][:8]} ({len(page)} entries)")
        everything = variables(c, wide_ref) or []
        check(len(everything) == 300 and sorted(v["name"] for v in everything) == sorted(f"k{i}" for i in range(300)),
              f"the whole object: {len(everything)} entries")
        for start, count, expected in ((250, 100, everything[250:]), (0, 7, everything[:7]), (299, 0, everything[299:]),
                                       (300, 5, []), (10, -4, everything[10:])):
            page = variables(c, wide_ref, filter="indexed", start=start, count=count)
            check(page == expected, f"object page start {start} count {count}: {len(page or [])} entries")
        check(variables(c, wide_ref, start=298) == everything[298:], "start without a filter")
        check(variables(c, long_ref, filter="named") == [], "an array has no named children")
        check(variables(c, FRAME_LOCALS, filter="indexed") == [], "locals are no indexed children")
        named = variables(c, FRAME_LOCALS, filter="named", start=1, count=2) or []
        check([v["name"] for v in named] == [v["name"] for v in list(found.values())[1:3]],
              f"a page of locals: {[v['name'] for v in named]}")

    with_values_stopped(300, inspect, "paging session")


def test_large_object_expands_in_one_pass():
    """Expanding an object of many entries costs about what expanding an array of as many
    items costs (both measured here), not a scan of the entries for each one."""
    def inspect(c, found):
        took = {}
        for name in ("long", "wide", "long"):
            started = time.monotonic()
            got = variables(c, found[name]["variablesReference"]) or []
            took[name] = time.monotonic() - started
            check(len(got) == 30000, f"{name}: {len(got)} children")
        check(took["wide"] < 10 * took["long"] + 1.0,
              f"the object took {took['wide']:.2f} s, the array {took['long']:.2f} s")

    with_values_stopped(30000, inspect, "large values session")


def test_client_that_never_reads():
    """A client that keeps the program answering while it reads nothing: the program lets go of
    it after a bounded wait and runs on to its end instead of blocking in a send."""
    def flood(c):
        # Each unknown command is echoed back in a failure answer of 250 KB.
        c.sock.settimeout(2.0)
        sent = 0
        try:
            while sent < 400:
                _, data = c.request("x" * 250000)
                c.sock.sendall(data)
                sent += 1
        except (socket.timeout, ConnectionError):
            pass
        check(sent < 400, "the program stopped taking requests while their answers went unread")

    with_a_running_loop(flood, "a client that never reads")


def test_signals_while_waiting_for_the_editor():
    """Ctrl-C, SIGTERM and SIGHUP end the program while it waits for the editor, with the
    statuses they give a running program."""
    import signal
    stages = {
        "no client yet": lambda c: None,
        "a client connected": lambda c: c.sock.sendall(b""),
        "after initialize": lambda c: c.response(c.send("initialize")),
    }
    for stage, act in stages.items():
        for signo, status in ((signal.SIGINT, 1), (signal.SIGTERM, 5), (signal.SIGHUP, 3)):
            program = Program(APP)
            c = None
            try:
                if stage != "no client yet":
                    c = Client(program.port)
                    act(c)
                time.sleep(0.1)
                program.proc.send_signal(signo)
                try:
                    program.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
                check(program.proc.returncode == status,
                      f"{signal.Signals(signo).name} {stage}: status {program.proc.returncode}, expected {status}")
            finally:
                if c:
                    c.close()
                program.kill()


def test_no_post_mortem_line_after_the_editor_left():
    """An unhandled error after the editor disconnected opens no prompt, so nothing says so on
    standard output: only the error report."""
    program = Program(FAILING)
    c = Client(program.port)
    try:
        seq = c.send("initialize")
        c.response(seq)
        configure_and_start(c)
        seq = c.send("disconnect")
        c.response(seq)
        code, out = program.finish()
        check(code == 1 and out.startswith("Unhandled exception! ") and "Division by zero" in out,
              f"the error report after the editor left: {code} {out!r}")
        check("post-mortem" not in out, f"no post-mortem line without a prompt: {out!r}")
    finally:
        c.close()
        program.kill()


def test_scopes_of_names_used_twice():
    """The locals, and what evaluate finds for a name, are those in scope where the program
    stopped: one `v` in each of two loops, a loop's `k` over the outer `k` and the outer one
    again after it, no temporaries of the compiler. A compiled .tvx file gives the same."""
    # (line, the locals in order with their values, evaluations: expression -> result or None
    # for a failure with "no such variable in this frame")
    stops = [
        (10, [("numbers", "array(2)"), ("words", "array(1)"), ("k", "100"), ("total", "0"), ("v", "10")],
         {"v": "10"}),
        (10, [("numbers", "array(2)"), ("words", "array(1)"), ("k", "100"), ("total", "10"), ("v", "20")],
         {"v": "20"}),
        (13, [("numbers", "array(2)"), ("words", "array(1)"), ("k", "100"), ("total", "30"), ("v", '"one"')],
         {"v": '"one"', "v[0]": "'o'"}),
        (16, [("numbers", "array(2)"), ("words", "array(1)"), ("total", "33"), ("k", "1")], {"k": "1", "v": None}),
        (18, [("numbers", "array(2)"), ("words", "array(1)"), ("k", "100"), ("total", "34")],
         {"k": "100", "v": None}),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        compiled = os.path.join(tmp, "scopes.tvx")
        r = subprocess.run([TARVIKVM, "--compile", SCOPES, compiled], capture_output=True, timeout=WAIT)
        check(r.returncode == 0, f"compiling {SCOPES}: {r.returncode} {r.stderr!r}")
        for what, words in (("source", (SCOPES,)), ("compiled", ("--exec", compiled))):
            program = Program(*words)
            c = Client(program.port)
            try:
                seq = c.send("initialize")
                c.response(seq)
                seq = c.send("setBreakpoints", {"source": {"path": SCOPES},
                                                "breakpoints": [{"line": line} for line in (10, 13, 16, 18)]})
                r = c.response(seq)
                check(r and all(b["verified"] for b in r["body"]["breakpoints"]), f"{what}: breakpoints {r}")
                configure_and_start(c)
                for line, expected, evaluations in stops:
                    seq = c.send("continue")
                    c.response(seq)
                    stop = c.event("stopped")
                    check(stop and stop["body"]["reason"] == "breakpoint", f"{what}: stopped at {stop}")
                    seq = c.send("stackTrace")
                    r = c.response(seq)
                    check(r and r["body"]["stackFrames"][0]["line"] == line, f"{what}: stopped on line {line}: {r}")
                    seq = c.send("scopes", {"frameId": 0})
                    reference = c.response(seq)["body"]["scopes"][0]["variablesReference"]
                    found = [(v["name"], v["value"]) for v in variables(c, reference) or []]
                    check(found == expected, f"{what}, line {line}: locals {found}")
                    for expression, result in evaluations.items():
                        seq = c.send("evaluate", {"expression": expression, "frameId": 0})
                        r = c.response(seq)
                        if result is None:
                            check(r and not r["success"] and r["message"] == "no such variable in this frame",
                                  f"{what}, line {line}: evaluate {expression}: {r}")
                        else:
                            check(r and r["success"] and r["body"]["result"] == result,
                                  f"{what}, line {line}: evaluate {expression}: {r}")
                seq = c.send("continue")
                c.response(seq)
                expect_exit(program, c, 0, "34\n", f"{what} scopes session")
            finally:
                c.close()
                program.kill()


def test_listen_failures():
    # The port is taken: a message and status 1.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        r = subprocess.run([TARVIKVM, f"--dap={port}", APP], capture_output=True, timeout=WAIT)
        check(r.returncode == 1, f"a taken port ends with 1, not {r.returncode}")
        check(r.stderr.decode() == f"DAP: cannot listen on port {port}\n", f"taken port message: {r.stderr!r}")


for test in (test_framing_and_refusals, test_requests_while_running, test_statement_exception_and_zero_based_lines,
             test_stalled_message_while_running, test_hostile_clients, test_listen_failures, test_values_as_utf8_text,
             test_variables_paging, test_large_object_expands_in_one_pass, test_client_that_never_reads,
             test_signals_while_waiting_for_the_editor, test_no_post_mortem_line_after_the_editor_left,
             test_scopes_of_names_used_twice):
    if ONLY and test.__name__ not in ONLY:
        continue
    try:
        test()
    except Exception as e:  # a broken expectation of the protocol shows as a failure, not a crash
        failures.append(f"{test.__name__}: {e!r}")
        print("FAIL:", test.__name__, repr(e))

if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("dap raw client test passed")
