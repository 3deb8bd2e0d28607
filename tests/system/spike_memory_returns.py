#!/usr/bin/env python3
"""Memory of a spike goes back to the system by itself, whatever the program does afterwards,
and stays with the program when TARVIK_GIVE_BACK=0.

A program builds 160 texts of 1 MiB, drops them, and then sleeps, grows slowly (2,000 small
objects kept every 100 ms), churns (builds and drops 1 MiB of texts round after round without
waiting), blocks reading a FIFO, or blocks reading standard input. Memory left unused goes back
once it has stayed unused for the decay time (10 s), page by page: each spiked run's resident
size (VmRSS) must come within SLACK_MB of its live size within LIMIT_S of the drop. The live
size is measured in the same test: the same program run beside it with the give-back switched
off and no spike built, at the same moment after the drop; for the growth shape, whose live size
grows, at the same point of its work instead (each round the program reports how much it keeps,
when, counted from its drop, and its own resident size), so that a busy machine, which lets the
runs go at different speeds and their watchers see them late, compares like with like. LIMIT_S
leaves room for a busy machine (the decay time is what it waits, not a speed).

The switch: the idle shape run with TARVIK_GIVE_BACK=0 keeps its spike (resident size still
above the live size by most of the spike when the others are back), and every spiked run must
have held most of its spike right after the drop (so that the check proves something, and as
the rule says: memory unused for less than the decay time stays for the next allocations).

Under a sanitizer's allocator (which keeps freed memory in a quarantine of its own) the check
is skipped.

Usage: spike_memory_returns.py TARVIKVM"""
import os
import subprocess
import sys
import tempfile
import threading
import time

from memory_helpers import sanitized, status_mb

VM = os.path.abspath(sys.argv[1])
SPIKE_MB = 160
SLACK_MB = 16
LIMIT_S = 40.0
RUN_S = LIMIT_S + 5

PROGRAM = """
fn spike(n) {
    let texts = [];
    iter (i from 1 to n) {
        Array.Append(texts, String.Repeat(str(i % 10), 1048576));
    }
    return len(texts);
}

// The resident size of this process in KiB.
fn residentKb() {
    foreach (line in File.ReadLines("/proc/self/status")) {
        if (String.StartsWith(line, "VmRSS:")) {
            return Convert.ParseInt(String.Trim(String.Substr(line, 6, len(line) - 9)));
        }
    }
    return -1;
}

fn growth(until, dropped) {
    let kept = [];
    let n = 0;
    while (Time.Millis() < until) {
        iter (i from 1 to 2000) {
            n += 1;
            Array.Append(kept, {k: n, s: "session " + str(n)});
        }
        Console.WriteLine("kept ", n, " ", Time.Millis() - dropped, " ", residentKb());
        Fiber.Sleep(100);
    }
    return len(kept) == n;
}

fn churn(until) {
    let total = 0;
    while (Time.Millis() < until) {
        let texts = [];
        iter (i from 1 to 16) {
            Array.Append(texts, String.Repeat(str(i % 10), 65536));
        }
        total += len(texts[15]);
    }
    return total > 0;
}

fn Main() {
    let args = Os.Args();
    let shape = args[0];
    let seconds = int(args[1]);
    Console.WriteLine("ready");
    Fiber.Sleep(300);
    Console.WriteLine("dropped ", spike(int(args[2])));
    let dropped = Time.Millis();
    let until = dropped + seconds * 1000;
    let ok = false;
    if (shape == "idle") {
        Fiber.Sleep(seconds * 1000);
        ok = true;
    } else if (shape == "growth") {
        ok = growth(until, dropped);
    } else if (shape == "churn") {
        ok = churn(until);
    } else if (shape == "fifo") {
        ok = Stream.ReadLine(Stream.Open(args[3], "r")) == "go on";
    } else {
        ok = Console.ReadLine() == "go on";
    }
    Console.WriteLine("done ", ok);
    return 0;
}
"""

SHAPES = ["idle", "growth", "churn", "fifo", "stdin"]


class Run:
    """One run of the program, watched from a thread: its resident size after the drop."""

    def __init__(self, script, shape, spike, give_back, work):
        self.shape, self.spike, self.give_back = shape, spike, give_back
        env = dict(os.environ)
        env.pop("TARVIK_GIVE_BACK", None)
        if not give_back:
            env["TARVIK_GIVE_BACK"] = "0"
        self.fifo = os.path.join(work, "fifo-%s-%d-%d" % (shape, spike, give_back))
        os.mkfifo(self.fifo)
        self.writer = os.open(self.fifo, os.O_RDWR)  # held open: the program's read blocks
        self.proc = subprocess.Popen([VM, script, shape, str(int(RUN_S)), str(spike), self.fifo], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.samples = []  # (seconds after the drop, resident MB)
        self.reports = {}  # the growth shape's own: kept items -> (seconds after the drop, resident MB)
        self.failure = None
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def watch(self):
        try:
            assert self.proc.stdout.readline().startswith("ready")
            line = self.proc.stdout.readline()
            assert line.startswith("dropped"), line
            dropped = time.monotonic()
            while time.monotonic() - dropped < LIMIT_S:
                self.samples.append((time.monotonic() - dropped, status_mb(self.proc.pid, "VmRSS")))
                time.sleep(0.1)
            os.write(self.writer, b"go on\n")
            out, err = self.proc.communicate("go on\n", timeout=120)
            rest = []
            for line in out.splitlines():
                words = line.split()
                if words[:1] == ["kept"] and len(words) == 4:
                    self.reports[int(words[1])] = (int(words[2]) / 1000.0, int(words[3]) / 1024.0)
                else:
                    rest.append(line)
            if self.proc.returncode != 0 or err or rest != ["done true"]:
                self.failure = "status %d, output %r, errors %r" % (self.proc.returncode, out[-500:], err)
        except Exception as e:  # reported by the test
            self.failure = repr(e)
            self.proc.kill()
            self.proc.wait()
        finally:
            os.close(self.writer)


def resident_at(run, t):
    """The last sample taken at or before t seconds after the drop."""
    before = [mb for at, mb in run.samples if at <= t]
    return before[-1] if before else None


def growth_figures(spiked, live):
    """The growth shape compared at the same point of its work: the spiked run's size above the
    live run's when both kept the same items, first at or after 1 s from its drop; and how long
    after its drop it first came within SLACK_MB of the live size (None when it never did)."""
    common = sorted(n for n in spiked.reports if n in live.reports)
    assert common, "no round reported by both growth runs"
    above = [(spiked.reports[n][0], spiked.reports[n][1] - live.reports[n][1]) for n in common]
    early = next((mb for at, mb in above if at >= 1.0), above[-1][1])
    back = next((at for at, mb in above if mb <= SLACK_MB), None)
    return early, back


def main():
    if sanitized(VM):
        print("skipped: the sanitizer's allocator keeps freed memory in its own quarantine")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(work, "spike.tvs")
        with open(script, "w") as f:
            f.write(PROGRAM)
        runs = {}
        for shape in SHAPES:
            runs[shape] = (Run(script, shape, SPIKE_MB, True, work), Run(script, shape, 0, False, work))
        kept = Run(script, "idle", SPIKE_MB, False, work)
        for pair in runs.values():
            for r in pair:
                r.thread.join()
        kept.thread.join()
        for r in [kept] + [r for pair in runs.values() for r in pair]:
            if r.failure:
                failures.append("%s (spike %d, give-back %s): %s" % (r.shape, r.spike, r.give_back, r.failure))
        if failures:
            for f in failures:
                print("FAIL: " + f)
            return 1
        for shape, (spiked, live) in runs.items():
            if shape == "growth":
                early, back = growth_figures(spiked, live)
            else:
                early = resident_at(spiked, 1.0) - resident_at(live, 1.0)
                back = None
                for at, mb in spiked.samples:
                    live_mb = resident_at(live, at)
                    if live_mb is not None and mb <= live_mb + SLACK_MB:
                        back = at
                        break
            print("%-6s: %5.1f MB above its live size 1 s after the drop, back within %d MB after %s"
                  % (shape, early, SLACK_MB, "%.1f s" % back if back is not None else "never"))
            if early < SPIKE_MB / 2:
                failures.append("%s: only %.1f MB above its live size right after the drop" % (shape, early))
            if back is None or back > LIMIT_S:
                failures.append("%s: not back within %d MB of its live size after %.0f s" % (shape, SLACK_MB, LIMIT_S))
        live = runs["idle"][1]
        held = resident_at(kept, LIMIT_S) - resident_at(live, LIMIT_S)
        print("idle with TARVIK_GIVE_BACK=0: %.1f MB above its live size after %.0f s" % (held, LIMIT_S))
        if held < SPIKE_MB / 2:
            failures.append("TARVIK_GIVE_BACK=0: only %.1f MB of the spike kept" % held)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
