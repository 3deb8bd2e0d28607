#!/usr/bin/env python3
"""Handlers of VM.OnSignal while the whole program waits, against real signals sent to it.

A console read that waits for input runs the handler of a signal that comes meanwhile at once,
and then goes on reading: the handler's output comes before the line the read then returns,
the bytes of the line read before the signal are kept, and a handler may read a line of its
own. Each read of the Console module that waits (ReadLine, ReadChar, ReadInt, ReadFloat,
ReadKey, ReadPassword) does so, from a pipe the test holds open and, for ReadLine and ReadKey,
at a terminal where Ctrl+C is typed. A handler that ends the program (VM.Exit, an exception it
does not catch) ends the read with it: the status is the handler's, every destructor runs
once and --mem reports no leak. Os.Sleep sleeps its whole time when a signal with a handler
comes meanwhile, whose handler still runs once Main has ended.

The test waits for the handler's mark (a file it writes) before it sends the rest of the
input: a handler that runs only once the line has come never writes it in time. Every case
runs from source, with --no-opt, from a compiled .tvx and with --jit; the terminal cases from
source.
Usage: signals_while_waiting.py TARVIKVM"""
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

vm = sys.argv[1]
failures = []
# Generous bounds for a busy machine: none of them is a claim about speed.
READY_SECONDS = 120
MARK_SECONDS = 60
END_SECONDS = 300

# Each program takes two arguments: the file it writes once it is about to wait (its handler in
# place), and the file its handler writes when it runs. READ is the read under test; WHAT the
# handler does after writing its mark.
WAITING_READ = """
class Item {
    let v: int = 0;
    fn Destructor() {
        Console.WriteLine("item ", this.v, " finalised");
    }
}
global mark = "";
fn onSignal(n) {
    File.WriteText(mark, "handled");
    Console.WriteLine("handler ", n);
    WHAT
}
fn Main() {
    let args = Os.Args();
    mark = args[1];
    let item = new Item();
    item.v = 1;
    VM.OnSignal(2, onSignal);
    VM.OnSignal(15, onSignal);
    File.WriteText(args[0], "ready");
    let got = READ;
    Console.WriteLine("read ", got);
    Console.WriteLine("then ", Console.ReadLine());
    return 0;
}
"""


def waiting_read(read, what=""):
    return WAITING_READ.replace("READ", read).replace("WHAT", what)


SLEEPING = """
fn onSignal(n) {
    Console.WriteLine("handler ", n);
}
fn Main() {
    let args = Os.Args();
    VM.OnSignal(15, onSignal);
    File.WriteText(args[0], "ready");
    let started = Time.Millis();
    Os.Sleep(1500);
    Console.WriteLine("slept its whole time: ", Time.Millis() - started >= 1500);
    return 0;
}
"""

# name, program, signal, input before the signal, input once the handler has run, status,
# output. ReadKey reads from a pipe as from a keyboard: one byte is one key.
PIPE_CASES = [
    ("line", waiting_read("Console.ReadLine()"), signal.SIGINT, b"par", b"tial\nnext\n", 0,
     "handler 2\nread partial\nthen next\nitem 1 finalised\n"),
    ("line_sigterm", waiting_read("Console.ReadLine()"), signal.SIGTERM, b"", b"one\ntwo\n", 0,
     "handler 15\nread one\nthen two\nitem 1 finalised\n"),
    ("char", waiting_read("Console.ReadChar()"), signal.SIGINT, b"", b"x\nnext\n", 0,
     "handler 2\nread x\nthen \nitem 1 finalised\n"),
    ("int", waiting_read("Console.ReadInt()"), signal.SIGINT, b"4", b"2\nnext\n", 0,
     "handler 2\nread 42\nthen next\nitem 1 finalised\n"),
    ("float", waiting_read("Console.ReadFloat()"), signal.SIGINT, b"", b"2.5\nnext\n", 0,
     "handler 2\nread 2.5\nthen next\nitem 1 finalised\n"),
    ("key", waiting_read("Console.ReadKey().Key"), signal.SIGINT, b"", b"q\nnext\n", 0,
     "handler 2\nread q\nthen \nitem 1 finalised\n"),
    ("password", waiting_read("Console.ReadPassword()"), signal.SIGINT, b"se", b"cret\nnext\n", 0,
     "handler 2\n\nread secret\nthen next\nitem 1 finalised\n"),
    # The handler's own read takes the next line; the waiting read the one after it.
    ("handler_reads", waiting_read("Console.ReadLine()", 'Console.WriteLine("handler read ", Console.ReadLine());'),
     signal.SIGINT, b"", b"for the handler\nfor main\nnext\n", 0,
     "handler 2\nhandler read for the handler\nread for main\nthen next\nitem 1 finalised\n"),
    # A handler that ends the program ends the read: nothing more is read or printed.
    ("exit", waiting_read("Console.ReadLine()", "VM.Exit(6);"), signal.SIGINT, b"par", b"tial\n", 6,
     "handler 2\nitem 1 finalised\n"),
    ("throw", waiting_read("Console.ReadLine()", 'throw new Exception(9, "no more");'), signal.SIGINT, b"", b"x\n", 9,
     "handler 2\nUnhandled exception (code 9): no more\nStack trace (depth: 1):\n  at onSignal\nitem 1 finalised\n"),
]

MODES = [("source", []), ("--no-opt", ["--no-opt"]), ("compiled", None), ("--jit", ["--jit"])]


def command(work, name, source, mode, options):
    """The command line that runs the program in a mode (compiling it first for a .tvx)."""
    label, flags = mode
    if flags is not None:
        return [vm, *flags, *options, source]
    tvx = os.path.join(work, name + ".tvx")
    if not os.path.exists(tvx):
        subprocess.run([vm, "--compile", source, tvx], check=True, capture_output=True, timeout=END_SECONDS)
    return [vm, *options, "--exec", tvx]


def wait_for(path, process, seconds):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    return os.path.exists(path)


def memory_checked(text):
    """The output without the memory report, or None when the report counts a leak."""
    if "Leaked objects:          0" not in text:
        return None
    text = text.split("\n=== Memory Report ===")[0]
    return text[:-1] if text.endswith("\n\n") else text


def run_pipe_case(work, case, mode):
    name, program, sig, before, after, status, expected = case
    source = os.path.join(work, name + ".tvs")
    if not os.path.exists(source):
        with open(source, "w") as f:
            f.write(program)
    ready, mark = os.path.join(work, name + ".ready"), os.path.join(work, name + ".mark")
    for path in (ready, mark):
        if os.path.exists(path):
            os.remove(path)
    p = subprocess.Popen([*command(work, name, source, mode, ["--mem"]), ready, mark], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    where = f"{name} ({mode[0]})"
    problems = []
    if wait_for(ready, p, READY_SECONDS):
        if before:
            p.stdin.write(before)
            p.stdin.flush()
        p.send_signal(sig)
        if not wait_for(mark, p, MARK_SECONDS):
            problems.append("the handler did not run while the read waited")
    try:
        p.stdin.write(after)
        p.stdin.close()
    except BrokenPipeError:
        pass  # the handler ended the program
    p.stdin = None  # closed: communicate only reads
    try:
        out, err = p.communicate(timeout=END_SECONDS)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    text = memory_checked(out.decode("utf-8", "replace"))
    if text is None:
        problems.append("leaks")
        text = out.decode("utf-8", "replace")
    # Stack trace lines name the source; compare them up to the function.
    text = "\n".join(line.split(" (")[0] if line.startswith("  at ") else line for line in text.split("\n"))
    if p.returncode != status or text != expected:
        problems.append(f"status {p.returncode} (expected {status}), output\n{text}\nexpected\n{expected}")
    if problems:
        failures.append(f"{where}: " + "; ".join(problems) + f"\nstderr\n{err.decode('utf-8', 'replace')}")


def run_sleep_case(work, mode):
    source = os.path.join(work, "sleeping.tvs")
    if not os.path.exists(source):
        with open(source, "w") as f:
            f.write(SLEEPING)
    ready = os.path.join(work, "sleeping.ready")
    if os.path.exists(ready):
        os.remove(ready)
    p = subprocess.Popen([*command(work, "sleeping", source, mode, ["--mem"]), ready], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if wait_for(ready, p, READY_SECONDS) and p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        out, err = p.communicate(timeout=END_SECONDS)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    text = memory_checked(out.decode("utf-8", "replace"))
    expected = "slept its whole time: true\nhandler 15\n"
    if p.returncode != 0 or text != expected:
        failures.append(f"Os.Sleep ({mode[0]}): status {p.returncode}, output\n{out.decode('utf-8', 'replace')}\n"
                        f"expected\n{expected}\nstderr\n{err.decode('utf-8', 'replace')}")


# At a terminal: Ctrl+C typed while the read waits (the terminal sends SIGINT), then the input.
TERMINAL_CASES = [
    ("terminal_line", waiting_read("Console.ReadLine()"), b"hello\r", "read hello"),
    ("terminal_key", waiting_read("Console.ReadKey().Key"), b"z", "read z"),
]


def run_terminal_case(work, case):
    import pty

    name, program, typed, expected = case
    source = os.path.join(work, name + ".tvs")
    with open(source, "w") as f:
        f.write(program)
    ready, mark = os.path.join(work, name + ".ready"), os.path.join(work, name + ".mark")
    pid, master = pty.fork()
    if pid == 0:
        os.execv(vm, [vm, source, ready, mark])
    seen = b""

    def drain(seconds):
        nonlocal seen
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            r, _, _ = select.select([master], [], [], 0.05)
            if not r:
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return False  # the program has ended
            if not chunk:
                return False
            seen += chunk

    problems = []
    deadline = time.monotonic() + READY_SECONDS
    while not os.path.exists(ready) and time.monotonic() < deadline:
        drain(0.05)
    if not os.path.exists(ready):
        problems.append("never ready")
    else:
        # Once the program waits in its read, Ctrl+C; after the handler's mark, the input and a
        # line for the read after it.
        time.sleep(0.2)
        os.write(master, b"\x03")
        deadline = time.monotonic() + MARK_SECONDS
        while not os.path.exists(mark) and time.monotonic() < deadline:
            drain(0.05)
        if not os.path.exists(mark):
            problems.append("the handler did not run while the read waited")
        os.write(master, typed)
        drain(0.3)
        os.write(master, b"next\r")
    # The output up to the program's end (the terminal then reports an error or nothing).
    if drain(END_SECONDS) is not False:
        problems.append("did not end")
        os.kill(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    os.close(master)
    text = seen.decode("utf-8", "replace").replace("\r\n", "\n").replace("^C", "")
    lines = [line for line in text.split("\n")]
    handler_at = lines.index("handler 2") if "handler 2" in lines else -1
    read_at = lines.index(expected) if expected in lines else -1
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        problems.append(f"status {status}")
    if handler_at < 0 or read_at < 0 or handler_at > read_at:
        problems.append(f"expected 'handler 2' and then '{expected}'")
    if problems:
        failures.append(f"{name}: " + "; ".join(problems) + f"\nterminal\n{text}")


with tempfile.TemporaryDirectory() as work:
    for mode in MODES:
        for case in PIPE_CASES:
            run_pipe_case(work, case, mode)
        run_sleep_case(work, mode)
    for case in TERMINAL_CASES:
        run_terminal_case(work, case)

if failures:
    sys.exit("\n\n".join(failures))
print("signals while waiting ok")
