#!/usr/bin/env python3
"""Rounds that build, drop and pause for less than the decay time keep their memory for the
next round.

Memory goes back to the system once it has stayed unused for the decay time (10 s), page by
page; memory reused before that never goes back. A program whose fibers each build rows, blocks
and texts, drop them and pause, round after round, must therefore not fault its pages in again
in every round (which costs about as much as filling them). The shapes of pause: sleeping (600
to 750 ms with two fibers that also keep rows of their own; 3 s, the longest of the rounds the
give-back must leave alone), computing for 2 s without waiting, and waiting for a line of
standard input that comes every 1.5 s. Each program runs with 0, 1 and ROUNDS rounds: the
minor page faults of each whole run (ru_minflt of the child) give what the first round costs,
faults(1) - faults(0), and what the later rounds cost together, faults(ROUNDS) - faults(1).
The later rounds together must fault in less than LATER_SHARE of what the first one did (memory
given back after every round makes them fault in about as much as the first, each), and the
peak resident size of the whole run must stay within PEAK_SHARE of that of one round. Page
faults and sizes are counted, nothing is timed: a slow machine only makes the rounds longer.

Under a sanitizer's allocator (which holds freed memory in a quarantine of its own) the check
is skipped.

Usage: sleeping_rounds_keep_memory.py TARVIKVM [--rounds=N] [--report]
(--report prints the figures and asserts nothing)."""
import os
import sys
import tempfile

from memory_helpers import run_with_usage, sanitized

VM = os.path.abspath(sys.argv[1])
OPTIONS = dict(a[2:].split("=", 1) for a in sys.argv[2:] if a.startswith("--") and "=" in a)
ROUNDS = int(OPTIONS.get("rounds", 4))
REPORT = "--report" in sys.argv[2:]
LATER_SHARE = 0.4
PEAK_SHARE = 1.25

PROGRAM = """
global keptOk = true;

fn buildRound(seed, rows) {
    let items = [];
    iter (i from 1 to rows) {
        Array.Append(items, {k: i, s: "r" + str(i + seed)});
    }
    let parts = [];
    iter (i from 1 to 2) {
        let b = Buffer.Create(2097152, 1);
        Buffer.Fill(b, 1 + (i + seed) % 200);
        Array.Append(parts, b);
    }
    let words = [];
    iter (i from 1 to 4) {
        Array.Append(words, String.Repeat(str((i + seed) % 10), 1048576));
    }
    return items[rows - 1].k + len(parts[1]) + len(words[3]);
}

// Computes for ms milliseconds without waiting.
fn busy(ms) {
    let until = Time.Millis() + ms;
    let x = 0;
    while (Time.Millis() < until) {
        iter (i from 1 to 1000) {
            x = (x * 31 + i) % 1000003;
        }
    }
    return x;
}

fn async worker(id, rounds, keep, pause, mode) {
    let kept = [];
    iter (i from 1 to keep) {
        Array.Append(kept, {k: i, s: "kept " + str(i)});
    }
    let total = 0;
    iter (r from 1 to rounds) {
        if (mode == "stdin" && r > 1) {
            Console.ReadLine();
        }
        total += buildRound(id * 1000 + r, 40000);
        iter (j from 0 to keep - 1) {
            if (kept[j].k != j + 1) {
                keptOk = false;
            }
        }
        if (mode == "sleep") {
            Fiber.Sleep(pause + (id * 53 + r * 29) % 151);
        } else if (mode == "busy") {
            total += busy(pause) * 0;
        }
    }
    return total;
}

fn async Main() {
    let a = Os.Args();
    let started = [];
    iter (id from 1 to int(a[0])) {
        let f = worker(id, int(a[1]), int(a[2]), int(a[3]), a[4]);
        Scheduler.Schedule(f);
        Array.Append(started, f);
    }
    let total = 0;
    foreach (f in started) {
        total += await f;
    }
    Console.WriteLine(total, " ", keptOk);
    return 0;
}
"""

# name: (fibers, rows each fiber keeps, pause in ms, how it pauses)
PROGRAMS = {
    "two fibers keeping rows, sleeps 0.6 s": (2, 5000, 600, "sleep"),
    "one fiber, sleeps 3 s": (1, 0, 3000, "sleep"),
    "one fiber, computes 2 s": (1, 0, 2000, "busy"),
    "one fiber, stdin every 1.5 s": (1, 0, 1500, "stdin"),
}


def run(script, fibers, rounds, keep, pause, mode):
    """(minor faults, peak resident KiB) of one whole run, after checking its output."""
    lines = [(pause / 1000.0, "next")] * (rounds - 1) if mode == "stdin" else None
    status, out, err, usage = run_with_usage([VM, script, str(fibers), str(rounds), str(keep), str(pause), mode],
                                             stdin_lines=lines)
    if status != 0 or err or not out.strip().endswith(b" true"):
        raise AssertionError("%d fibers, %d rounds: status %r, %r %r" % (fibers, rounds, status, out, err))
    return usage.ru_minflt, usage.ru_maxrss


def main():
    if sanitized(VM) and not REPORT:
        print("skipped: the sanitizer's allocator keeps freed memory in its own quarantine")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as d:
        script = os.path.join(d, "rounds.tvs")
        with open(script, "w") as f:
            f.write(PROGRAM)
        for name, (fibers, keep, pause, mode) in PROGRAMS.items():
            (none, _), (one, one_peak), (many, many_peak) = (run(script, fibers, n, keep, pause, mode)
                                                             for n in (0, 1, ROUNDS))
            first = max(one - none, 1)
            later = many - one
            print("%-38s first round %6d faults, %d later rounds %6d (%.2f of the first); peak %.1f MB after "
                  "one round, %.1f MB after %d" % (name, first, ROUNDS - 1, later, later / first,
                                                   one_peak / 1024.0, many_peak / 1024.0, ROUNDS))
            if later >= LATER_SHARE * first:
                failures.append("%s: the later rounds faulted in %.2f of what the first did" % (name, later / first))
            if many_peak > PEAK_SHARE * one_peak:
                failures.append("%s: the peak grew from %.1f MB to %.1f MB" % (name, one_peak / 1024.0, many_peak / 1024.0))
    if failures and not REPORT:
        for f in failures:
            print("FAIL: " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
