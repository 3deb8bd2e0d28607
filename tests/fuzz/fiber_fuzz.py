#!/usr/bin/env python3
"""Fuzzer of fibers, awaits, cancels and timers: generates programs in which fibers start,
await each other (several awaiters of one fiber, fibers that have finished or were cancelled,
generators), resume generators, cancel one another, sleep, yield, throw, arm and clear timers,
wait for a listening socket to become readable (always with a time-out, since 0 waits for ever; some programs connect to it
and accept) and end through VM.Exit, and start several I/O pool natives (File.Sha256Async, ReadTextAsync,
ReadAllBytesAsync, also from an Array.Select callback) before awaiting them, each await checked
against the synchronous native over the same file; and runs each with --mem. Meant for a
tarvikvm built with the sanitizers: a sanitizer report, a crash, a hang, leaked objects or an
await that received another call's result is a finding.

usage: fiber_fuzz.py TARVIKVM [--seeds N] [--start S] [--seconds T] [--keep DIR] [--jobs J]
                     [--timeout SECONDS]
A finding is written to DIR (default: the current directory) as fiber_fuzz_<seed>.tvs, with
the finding on its first line and the options it ran with on its second; the finding is also
printed.

The programs cannot deadlock by construction: the fibers of task i sit in slot F<i>, and
task i awaits or resumes only slots above i (Main and the timer callbacks any slot), so the
waits form no cycle; every spawn takes from a fixed budget; a generator left suspended is
drained by Main before it returns. A resume of slot j waits only for the generator's next
yield, which goes to the newest fiber waiting for it: a second fiber resuming it, or one that
awaited it before the resume, would wait for a yield that nobody asks for any more (a timer
callback that runs after Main's last drain and Main has cleared the watchdog: the program never
ends). So a resume of slot j (Fiber.Resume, detached or not, and drain) runs only while no other
fiber resumes or awaits slot j (the globals RB<j> and AW<j>); a fiber cancelled in such a wait
leaves its mark, and slot j is resumed no more. Whatever may still wait a long time is ended by
a watchdog timer, which Main clears when it returns normally."""
import argparse
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import tempfile
import time

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "AddressSanitizer:", "UndefinedBehaviorSanitizer")
LEAKED = re.compile(rb"Leaked objects:\s+(\d+)")
UNHANDLED = re.compile(rb"Unhandled exception! .*Code: (\d+)")
# The programs throw only these codes; 18 (out of fibers) is expected with --fibers=8.
THROWN = set(range(41, 46))
# Status of the watchdog's VM.Exit.
WATCHDOG = 97
# Status of the VM.Exit of an await that received a result other than its own call's.
MISMATCH = 98
# Files the pool natives read (written by the runner; different sizes, so that the workers
# finish the calls of one batch in varying order).
POOL_FILES = 6


class Gen:
    def __init__(self, rnd):
        self.r = rnd
        self.tasks = rnd.randint(2, 6)
        self.callbacks = rnd.randint(1, 3)
        self.timer_slots = rnd.randint(1, 3)
        self.budget = rnd.choice([8, 20, 40])
        self.io = rnd.random() < 0.35
        self.pool = rnd.random() < 0.5
        self.tmp = 0

    def v(self):
        return self.r.choice(["1", "2", "7", "\"s\"", "nil", "[1, 2]", "N"])

    def spawn(self, body):
        return "if (N < %d) { N += 1; %s }" % (self.budget, body)

    def resume(self, j, text):
        """text resumes slot j: only while no other fiber resumes or awaits that slot."""
        return "if (AW%d == 0 && !RB%d) { RB%d = true; %s RB%d = false; }" % (j, j, j, text, j)

    def awaiting(self, j, text):
        """text awaits the fiber of slot j (or one that was there)."""
        return "AW%d += 1; %s AW%d -= 1;" % (j, text, j)

    def slot_above(self, i):
        """A slot that the context with index i may wait for (Main and callbacks: -1)."""
        if i + 1 >= self.tasks:
            return None
        return self.r.randint(i + 1, self.tasks - 1)

    def stmt(self, ctx, depth):
        """ctx: dict(i=task index or -1, gen=may yield, callback=is a timer callback,
        in_try=inside a try body)."""
        r = self.r
        i = ctx["i"]
        if self.io and r.random() < 0.06:
            return self.io_stmt()
        if self.pool and r.random() < 0.07:
            return self.pool_batch()
        k = r.random()
        j_any = r.randrange(self.tasks)
        j_up = self.slot_above(i)
        if k < 0.10:
            return self.spawn("F%d = t%d();" % (j_any, j_any))
        if k < 0.18:
            return self.spawn("F%d = Fiber.FromId(Fiber.Run(t%d));" % (j_any, j_any))
        if k < 0.34 and j_up is not None:
            form = r.random()
            if form < 0.7:
                return self.awaiting(j_up, "Console.WriteLine(\"a%d \", await F%d);" % (j_up, j_up))
            if form < 0.85:
                return self.spawn("Console.WriteLine(\"d%d \", await t%d());" % (j_up, j_up))
            w = self.new_tmp()
            return "let w%d = F%d; Fiber.Sleep(%d); %s" % (
                w, j_up, r.randint(0, 2),
                self.awaiting(j_up, "Console.WriteLine(\"l%d \", await w%d);" % (j_up, w)))
        if k < 0.42 and j_up is not None:
            if r.random() < 0.25:
                return self.resume(j_up, "Console.WriteLine(\"rd \", Fiber.Resume(F%d, true));" % j_up)
            if r.random() < 0.3:
                return self.resume(j_up, "drain(F%d);" % j_up)
            return self.resume(j_up, "Console.WriteLine(\"r%d \", Fiber.Resume(F%d));" % (j_up, j_up))
        if k < 0.50:
            return "if (F%d != nil) { Console.WriteLine(\"c%d \", Fiber.Cancel(F%d)); }" % (j_any, j_any, j_any)
        if k < 0.51 and i >= 0:
            # A task cancels itself (Main must reach its end to clear the watchdog).
            return "Fiber.Cancel(Fiber.FromId(Fiber.Id()));"
        if k < 0.58:
            return "Fiber.Sleep(%d);" % r.choice([0, 0, 1, 2, 3, 5])
        if k < 0.66 and ctx["gen"]:
            return "yield %s;" % self.v()
        if k < 0.74 and not ctx["callback"]:
            m = r.randrange(self.timer_slots)
            c = r.randrange(self.callbacks)
            form = r.random()
            if form < 0.4:
                return self.spawn("T%d = Timers.SetImmediate(cb%d);" % (m, c))
            if form < 0.75:
                return self.spawn("T%d = Timers.SetTimeout(%d, cb%d);" % (m, r.choice([0, 1, 2, 4, 8, -3]), c))
            if form < 0.9:
                return "Timers.Cancel(T%d);" % m
            return "Console.WriteLine(\"ia \", Timers.IsActive(T%d));" % m
        if k < 0.80 and depth < 3:
            body = " ".join(self.stmt(dict(ctx, in_try=True), depth + 1) for _ in range(r.randint(1, 3)))
            handler = " ".join(self.stmt(ctx, depth + 1) for _ in range(r.randint(0, 1)))
            text = "try { %s } catch (e) { Console.WriteLine(\"e \", e.Code); %s }" % (body, handler)
            if r.random() < 0.3:
                text += " finally { %s }" % self.stmt(ctx, depth + 1)
            return text
        if k < 0.84:
            if ctx["in_try"] or r.random() < 0.08:
                return "throw new Exception(%d, \"x\");" % r.randint(41, 45)
            return "churn(%d);" % r.choice([10, 200, 2000])
        if k < 0.85:
            return "VM.Exit(%d);" % r.randint(61, 65)
        if k < 0.89:
            return "churn(%d);" % r.choice([10, 200, 2000, 6000])
        if k < 0.92:
            return "if (F%d != nil) { Fiber.SendMessage(F%d, %s); }" % (j_any, j_any, self.v())
        if k < 0.94:
            return "if (F%d != nil) { Scheduler.Schedule(F%d); }" % (j_any, j_any)
        if k < 0.96:
            return "if (F%d != nil) { Console.WriteLine(\"s \", Fiber.Status(F%d), Fiber.IsDone(F%d)); }" % (
                j_any, j_any, j_any)
        if depth < 3:
            self.tmp += 1
            body = " ".join(self.stmt(ctx, depth + 1) for _ in range(r.randint(1, 3)))
            return "iter (q%d from 1 to %d) { %s }" % (self.tmp, r.randint(1, 3), body)
        return "F%d = nil;" % j_any

    def io_stmt(self):
        """Waits on the listening socket L (readable once a connection is pending), connections
        to it, and accepting them. Every wait has a time-out: a fiber may wait, be cancelled or
        be left waiting when the program exits, but no wait outlasts the watchdog."""
        r = self.r
        k = r.random()
        if k < 0.45:
            return "Console.WriteLine(\"wr \", Stream.WaitReadable(L, %d));" % r.choice([1, 2, 5, 20, 200])
        if k < 0.6:
            return self.spawn("F%d = Fiber.FromId(Fiber.Run(listen_wait));" % r.randrange(self.tasks))
        if k < 0.8:
            return "C = Stream.Connect(\"tcp\", \"127.0.0.1\", P);"
        if k < 0.9:
            return "if (C != nil) { Stream.Close(C); C = nil; }"
        return "if (Stream.WaitReadable(L, 1) == true) { let a = Stream.Accept(L); if (a != nil) { Stream.Close(a); } }"

    def pool_batch(self):
        """Several pool natives started before any is awaited (some from an Array.Select
        callback, which runs on the calling fiber), sometimes a socket wait of the same fiber
        in between, then one await per call in call order, each result compared with the
        synchronous native's. The batch neither yields nor throws, so no call of it is left
        unawaited by a fiber that goes on."""
        r = self.r
        b = self.new_tmp()
        calls, checks = [], []
        for n in range(r.randint(2, 6)):
            f = "PF[%d]" % r.randrange(POOL_FILES + 1)  # the last one does not exist
            kind = r.randrange(3)
            if kind == 0:
                calls.append("File.Sha256Async(%s);" % f)
                checks.append("(x != File.Sha256(%s))" % f)
            elif kind == 1:
                calls.append("File.ReadTextAsync(%s);" % f)
                checks.append("(x != File.ReadText(%s))" % f)
            else:
                calls.append("File.ReadAllBytesAsync(%s);" % f)
                checks.append("(len(x) != len(File.ReadAllBytes(%s)))" % f)
        if r.random() < 0.3:
            paths = [r.randrange(POOL_FILES) for _ in range(r.randint(1, 4))]
            calls.append("Array.Select([%s], fn (p) => File.Sha256Async(p));" % ", ".join("PF[%d]" % k for k in paths))
            checks.extend("(x != File.Sha256(PF[%d]))" % k for k in paths)
        text = " ".join(calls)
        if self.io and r.random() < 0.3:
            text += " Console.WriteLine(\"pw \", Stream.WaitReadable(L, %d));" % r.choice([1, 5])
        for n, check in enumerate(checks):
            text += " { let x = await nil; if %s { Console.WriteLine(\"POOL MISMATCH b%d/%d\"); VM.Exit(%d); } }" % (
                check, b, n, MISMATCH)
        return "{ %s }" % text

    def new_tmp(self):
        self.tmp += 1
        return self.tmp

    def body(self, ctx, lo, hi):
        return "\n".join("    " + self.stmt(ctx, 0) for _ in range(self.r.randint(lo, hi)))

    def program(self):
        r = self.r
        out = []
        for j in range(self.tasks):
            out.append("global F%d = nil;" % j)
            out.append("global RB%d = false;" % j)
            out.append("global AW%d = 0;" % j)
        for m in range(self.timer_slots):
            out.append("global T%d = -1;" % m)
        out.append("global N = 0;")
        out.append("global IV = -1;")
        out.append("global IC = 0;")
        out.append("global WD = -1;")
        if self.pool:
            out.append("global PF = [%s];" % ", ".join("\"@POOL%d@\"" % k for k in range(POOL_FILES + 1)))
        if self.io:
            out.append("global L = nil;")
            out.append("global P = 0;")
            out.append("global C = nil;")
            out.append("fn async listen_wait() { Console.WriteLine(\"lw \", Stream.WaitReadable(L, %d)); }"
                       % r.choice([1, 50, 300]))
        out.append("fn churn(k) { iter (q from 1 to k) { let x = [q, \"c\"]; } }")
        out.append("fn drain(g) { let k = 0; while (g != nil && !Fiber.IsDone(g) && k < 40) "
                   "{ Fiber.Resume(g); k += 1; } }")
        out.append("fn tick() { IC += 1; if (IC >= %d) { Timers.Cancel(IV); } }" % r.randint(1, 4))
        for j in range(self.tasks):
            gen = r.random() < 0.5
            out.append("fn async t%d() {" % j)
            out.append(self.body(dict(i=j, gen=gen, callback=False, in_try=False), 1, 5))
            out.append("    return %d + N;" % (j * 100))
            out.append("}")
        for c in range(self.callbacks):
            out.append("fn async cb%d() {" % c)
            out.append(self.body(dict(i=-1, gen=False, callback=True, in_try=False), 1, 4))
            out.append("}")
        out.append("fn async Main() {")
        # Wide: under the sanitizers on a busy machine a program's own work may take seconds.
        out.append("    WD = Timers.SetTimeout(15000, fn () => VM.Exit(97));")
        if self.io:
            out.append("    L = Stream.Listen(\"tcp\", 0);")
            out.append("    let la = Stream.LocalAddr(L);")
            out.append("    P = Convert.ParseInt(String.Substr(la, String.LastIndexOf(la, \":\") + 1));")
        if r.random() < 0.3:
            out.append("    IV = Timers.SetInterval(%d, tick);" % r.randint(1, 4))
        out.append(self.body(dict(i=-1, gen=False, callback=False, in_try=False), 3, 12))
        if r.random() < 0.4:
            out.append("    Fiber.Sleep(%d);" % r.randint(0, 20))
            out.append("    VM.Exit(0);")
        else:
            out.append("    Fiber.Sleep(%d);" % r.randint(10, 20))
            for j in reversed(range(self.tasks)):
                out.append("    " + self.resume(j, "drain(F%d);" % j))
            out.append("    Timers.Cancel(IV);")
            out.append("    Timers.Cancel(WD);")
            out.append("    return 0;")
        out.append("}")
        return "\n".join(out) + "\n"

    def options(self):
        opts = ["--mem"]
        if self.r.random() < 0.5:
            opts.append("--fifo=16")
        if self.r.random() < 0.15:
            opts.append("--fibers=8")
        return opts


def run_one(vm, seed, workdir, timeout):
    g = Gen(random.Random(seed))
    text = g.program()
    opts = g.options()
    path = os.path.join(workdir, "p%d.tvs" % seed)
    pool_files = []
    if g.pool:
        rnd = random.Random(seed * 7919 + 1)
        for k in range(POOL_FILES + 1):
            pool_path = os.path.join(workdir, "p%d_f%d.txt" % (seed, k))
            text = text.replace("@POOL%d@" % k, pool_path)
            if k < POOL_FILES:
                with open(pool_path, "w") as f:
                    f.write(("f%d;" % k) * rnd.choice([0, 1, 100, 5000, 40000, 150000]))
                pool_files.append(pool_path)
    with open(path, "w") as f:
        f.write(text)
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    try:
        p = subprocess.run([vm] + opts + [path], capture_output=True, timeout=timeout,
                           stdin=subprocess.DEVNULL, env=env)
    except subprocess.TimeoutExpired:
        return seed, text, opts, "hang (no end within %g s)" % timeout
    finally:
        os.unlink(path)
        for pool_path in pool_files:
            os.unlink(pool_path)
    err = p.stderr.decode("utf-8", "replace")
    for mark in SANITIZER_MARKS:
        if mark in err:
            line = next((l for l in err.splitlines() if mark in l), mark)
            return seed, text, opts, "sanitizer: " + line.strip()
    if p.returncode < 0:
        return seed, text, opts, "crash (signal %d)" % -p.returncode
    m = LEAKED.search(p.stdout)
    if m and int(m.group(1)) > 0:
        return seed, text, opts, "leaked objects: %s" % m.group(1).decode()
    m = UNHANDLED.search(p.stdout)
    if m and int(m.group(1)) not in THROWN and not (int(m.group(1)) == 18 and "--fibers=8" in opts):
        return seed, text, opts, "unexpected runtime error %s" % m.group(1).decode()
    if p.returncode == MISMATCH or b"POOL MISMATCH" in p.stdout:
        return seed, text, opts, "an await received another call's result"
    if p.returncode == WATCHDOG:
        return seed, text, opts, "watchdog: a wait never ended"
    return seed, text, opts, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vm")
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--start", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=0)
    ap.add_argument("--keep", default=".")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()
    deadline = time.time() + args.seconds if args.seconds else None
    found = 0
    count = 0
    next_seed = args.start

    def more():
        if deadline is not None:
            return time.time() < deadline
        return next_seed < args.start + args.seeds

    with tempfile.TemporaryDirectory() as d, concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        running = set()
        while more() or running:
            while more() and len(running) < args.jobs:
                running.add(pool.submit(run_one, args.vm, next_seed, d, args.timeout))
                next_seed += 1
            done, running = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                seed, text, opts, finding = fut.result()
                count += 1
                if finding:
                    found += 1
                    out = os.path.join(args.keep, "fiber_fuzz_%d.tvs" % seed)
                    with open(out, "w") as f:
                        f.write("// finding: %s\n" % finding)
                        f.write("// options: %s\n" % " ".join(opts))
                        f.write(text)
                    print("seed %d: %s -> %s" % (seed, finding, out), flush=True)
    print("programs: %d, findings: %d" % (count, found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
