#!/usr/bin/env python3
"""Page faults of programs that build a structure and drop it, round after round.

The contents of a dropped array or object are freed all at once. That memory must stay with
the process for the next round instead of going back to the system, where every page of it
would be faulted in again (which costs about as much as filling it). For each kind of structure
(objects, arrays of arrays, one object used as a map, class instances, texts) the same program
runs with 0, 1 and ROUNDS rounds; the minor page faults of each whole run (ru_minflt of the
child) give what the first round costs, faults(1) - faults(0), and what the later rounds cost
together, faults(ROUNDS) - faults(1). The later rounds together must fault in less than twice
what the first one did: memory given back after each round would make them fault in about
ROUNDS - 1 times as much. Page faults are counted, nothing is timed.

Under a sanitizer's allocator (which holds freed memory in a quarantine of its own) the check
is skipped.

Usage: build_and_drop_memory.py TARVIKVM [--rounds=N] [--report]
(--report prints the figures and asserts nothing)."""
import os
import sys
import tempfile

from memory_helpers import run_with_usage, sanitized

VM = os.path.abspath(sys.argv[1])
OPTIONS = dict(a[2:].split("=", 1) for a in sys.argv[2:] if a.startswith("--") and "=" in a)
ROUNDS = int(OPTIONS.get("rounds", 20))
REPORT = "--report" in sys.argv[2:]
ITEMS = 30000

# Each body fills a structure of n items in `round(n)` and returns a number read from it.
KINDS = {
    "objects": """
fn round(n) {
    let items = [];
    iter (i from 1 to n) {
        Array.Append(items, {k: i, s: "o" + str(i)});
    }
    return items[n - 1].k + len(items[n / 2].s);
}
""",
    "arrays of arrays": """
fn round(n) {
    let rows = [];
    iter (i from 1 to n) {
        Array.Append(rows, [i, i * 2, "r" + str(i)]);
    }
    return rows[n - 1][1] + len(rows[n / 2][2]);
}
""",
    "map": """
fn round(n) {
    let m = {};
    iter (i from 1 to n) {
        m["k" + str(i)] = "v" + str(i);
    }
    return len(m["k" + str(n)]) + len(m["k" + str(n / 2)]);
}
""",
    "instances": """
class Item {
    let k = 0;
    let s = "";
    fn Constructor(k, s) {
        this.k = k;
        this.s = s;
    }
}

fn round(n) {
    let items = [];
    iter (i from 1 to n) {
        Array.Append(items, new Item(i, "o" + str(i)));
    }
    return items[n - 1].k + len(items[n / 2].s);
}
""",
    "texts": """
fn round(n) {
    let texts = [];
    iter (i from 1 to n) {
        Array.Append(texts, "item " + str(i) + " of " + str(n));
    }
    return len(texts[n - 1]) + len(texts[n / 2]);
}
""",
}

MAIN = """
fn Main() {
    let rounds = int(Os.Args()[0]);
    let total = 0;
    iter (r from 1 to rounds) {
        total += round(%d);
    }
    Console.WriteLine(total);
    return 0;
}
""" % ITEMS


def run_faults(script, rounds):
    """Minor page faults of one whole run with `rounds` rounds, after checking its output."""
    status, out, err, usage = run_with_usage([VM, script, str(rounds)])
    if status != 0 or err or not out.strip().isdigit():
        raise AssertionError("%s with %d rounds: status %r, %r %r" % (script, rounds, status, out, err))
    return usage.ru_minflt


def main():
    if sanitized(VM) and not REPORT:
        print("skipped: the sanitizer's allocator keeps freed memory in its own quarantine")
        return 0
    failures = []
    with tempfile.TemporaryDirectory() as d:
        for kind, body in KINDS.items():
            script = os.path.join(d, kind.replace(" ", "_") + ".tvs")
            with open(script, "w") as f:
                f.write(body + MAIN)
            none, one, many = (run_faults(script, n) for n in (0, 1, ROUNDS))
            first = max(one - none, 1)
            later = many - one
            print("%-16s start %6d, first round %6d, %d later rounds %7d (%.2f of the first)"
                  % (kind, none, first, ROUNDS - 1, later, later / first))
            if later >= 2 * first:
                failures.append(kind)
    if failures and not REPORT:
        print("FAIL: the later rounds faulted in at least twice what the first did: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
