#!/usr/bin/env python3
"""Handlers of VM.OnSignal against real signals sent to the process: a handler starts at the
scheduler's next turn, so a signal that comes while Main keeps its turn (Os.Sleep in a loop)
is handled when Main ends, before the program ends, and one that comes while Main sleeps with
Fiber.Sleep is handled at once; a handler that ends the program with VM.Exit while Main waits
above a compiled method ends it with that status, every destructor run once and nothing
leaked, under --jit too; with no handler SIGINT ends the program with status 1.
Usage: signal_handlers.py TARVIKVM"""
import os
import signal
import subprocess
import sys
import tempfile
import time

vm = sys.argv[1]
failures = []

# Each program writes the file named by its first argument once its handler is in place, and
# then keeps running for a long while; the signal is sent once the file is there.
# Main registers a handler for SIGINT and keeps running: LOOP keeps its turn (Os.Sleep) or gives
# it up (Fiber.Sleep, until the handler has run).
WAITING = """
global got = 0;
fn onSignal(n) {
    got = n;
    Console.WriteLine("handler ", n);
}
fn Main() {
    VM.OnSignal(2, onSignal);
    File.WriteText(Os.Args()[0], "ready");
    LOOP
    Console.WriteLine("main ends, got ", got);
    return 0;
}
"""

PROGRAMS = {
    "busy": WAITING.replace("LOOP", "for (let i = 0; i < 400; i++) { Os.Sleep(5); }"),
    "sleeping": WAITING.replace("LOOP", "for (let i = 0; i < 12000 && got == 0; i++) { Fiber.Sleep(5); }"),
    "exit_held": """
class Item {
    let v: int = 0;
    fn Destructor() {
        Console.WriteLine("item ", this.v, " finalised");
    }
}
class Base {
    fn hook(x: int): int { return x; }
    fn run(n: int): int {
        let item: Item = new Item();
        item.v = n;
        let arr: [int] = Array.Create(3, Type.Int);
        arr[0] = n;
        return this.hook(n) + arr[0];
    }
}
global path = "";
class Waiter : Base {
    fn hook(x) {
        File.WriteText(path, "ready");
        Fiber.Sleep(60000);
        Console.WriteLine("never woke");
        return x;
    }
}
fn onSignal(n) {
    Console.WriteLine("handler ", n, " ends the program");
    VM.Exit(6);
}
fn Main() {
    path = Os.Args()[0];
    VM.OnSignal(15, onSignal);
    Console.WriteLine("never after the exit ", new Waiter().run(4));
    return 0;
}
""",
    "unhandled": """
fn Main() {
    File.WriteText(Os.Args()[0], "ready");
    Fiber.Sleep(60000);
    Console.WriteLine("never woke");
    return 0;
}
""",
}

# name, options, signal, status, output
CASES = [
    ("busy", [], signal.SIGINT, 0, "main ends, got 0\nhandler 2\n"),
    ("sleeping", [], signal.SIGINT, 0, "handler 2\nmain ends, got 2\n"),
    ("exit_held", ["--mem"], signal.SIGTERM, 6, "handler 15 ends the program\nitem 4 finalised\n"),
    ("exit_held", ["--jit", "--mem"], signal.SIGTERM, 6, "handler 15 ends the program\nitem 4 finalised\n"),
    ("unhandled", [], signal.SIGINT, 1, ""),
]


def run_case(work, name, options, sig):
    source = os.path.join(work, name + ".tvs")
    with open(source, "w") as f:
        f.write(PROGRAMS[name])
    ready = os.path.join(work, name + ".ready")
    if os.path.exists(ready):
        os.remove(ready)
    p = subprocess.Popen([vm, *options, source, ready], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while not os.path.exists(ready) and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    if p.poll() is None:
        p.send_signal(sig)
    try:
        out, err = p.communicate(timeout=300)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return None, out, err
    return p.returncode, out, err


with tempfile.TemporaryDirectory() as work:
    for name, options, sig, status, expected in CASES:
        rc, out, err = run_case(work, name, options, sig)
        text = out.decode("utf-8", "replace")
        if "--mem" in options:
            if "Leaked objects:          0" not in text:
                failures.append(f"{name} {options}: leaks\n{text}")
            text = text.split("\n=== Memory Report ===")[0]
            if text.endswith("\n\n"):
                text = text[:-1]
        if rc != status or text != expected:
            failures.append(f"{name} {options}: status {rc} (expected {status}), output\n{text}\nexpected\n"
                            f"{expected}\nstderr\n{err.decode('utf-8', 'replace')}")

if failures:
    sys.exit("\n\n".join(failures))
print("signal handlers ok")
