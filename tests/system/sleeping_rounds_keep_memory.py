#!/usr/bin/env python3
"""Rounds that build, drop and sleep less than a second keep their memory for the next round.

The runtime gives memory that stays unused back to the system, but a program whose fibers each
build rows, blocks and texts, drop them and sleep 600 to 750 ms, round after round, would fault
every page of the next round in again (which costs about as much as filling it). For one fiber,
and for two that also keep rows of their own, the same program runs with 0, 1 and ROUNDS rounds:
the minor page faults of each whole run (ru_minflt of the child) give what the first round costs,
faults(1) - faults(0), and what the later rounds cost together, faults(ROUNDS) - faults(1). The
later rounds together must fault in less than LATER_SHARE of what the first one did (memory
given back after a single round makes them fault in about as much as the first), and the peak
resident size of the whole run must stay within PEAK_SHARE of that of one round. Page faults
and sizes are counted, nothing is timed: a slow machine only makes the rounds longer.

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

fn async worker(id, rounds, keep) {
    let kept = [];
    iter (i from 1 to keep) {
        Array.Append(kept, {k: i, s: "kept " + str(i)});
    }
    let total = 0;
    iter (r from 1 to rounds) {
        total += buildRound(id * 1000 + r, 40000);
        iter (j from 0 to keep - 1) {
            if (kept[j].k != j + 1) {
                keptOk = false;
            }
        }
        Fiber.Sleep(600 + (id * 53 + r * 29) % 151);
    }
    return total;
}

fn async Main() {
    let a = Os.Args();
    let started = [];
    iter (id from 1 to int(a[0])) {
        let f = worker(id, int(a[1]), int(a[2]));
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

# name: (fibers, rows each fiber keeps)
PROGRAMS = {
    "one fiber": (1, 0),
    "two fibers keeping rows": (2, 5000),
}


def run(script, fibers, rounds, keep):
    """(minor faults, peak resident KiB) of one whole run, after checking its output."""
    status, out, err, usage = run_with_usage([VM, script, str(fibers), str(rounds), str(keep)])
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
        for name, (fibers, keep) in PROGRAMS.items():
            (none, _), (one, one_peak), (many, many_peak) = (run(script, fibers, n, keep) for n in (0, 1, ROUNDS))
            first = max(one - none, 1)
            later = many - one
            print("%-24s first round %6d faults, %d later rounds %6d (%.2f of the first); peak %.1f MB after "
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
