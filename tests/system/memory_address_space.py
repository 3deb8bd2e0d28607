#!/usr/bin/env python3
"""Address space and growth of the memory under the allocator, seen from outside the process.

1. Under a limit on address space (RLIMIT_AS, `ulimit -v`) set to what an empty program maps
   plus room for BLOCKS blocks of 64 MiB and a little more, a program that keeps such blocks
   until one is refused gets all BLOCKS of them (the allocator's address space is not wasted on
   rounding up its mappings), the refusal is error 8 that `try` catches, and small values are
   still made afterwards.
2. Under such a limit, large blocks held and dropped, their memory given back, and then many
   small values that need as much address space again: they fit (the address space the blocks
   had went back, or serves the small values).
3. A block grown by appends of 4 KiB to 100 MB peaks at less than 1.25 times its size over
   what the program uses without it, and faults in no more pages than that either: it grows in
   place instead of being copied and held twice.

Page faults, resident and mapped sizes are read; nothing is timed. Under a sanitizer's
allocator (which maps memory of its own) the checks are skipped.

Usage: memory_address_space.py TARVIKVM
"""
import os
import resource
import subprocess
import sys
import tempfile

from memory_helpers import sanitized, status_mb

VM = os.path.abspath(sys.argv[1])
MB = 1024 * 1024
BLOCKS = 6

PROGRAM = """
fn blocks(mb) {
    let kept = [];
    try {
        while (true) {
            let b = Buffer.Create(mb * 1048576, 1);
            if (b == nil) {
                Console.WriteLine("nil");
                break;
            }
            Buffer.Fill(b, 7);
            Array.Append(kept, b);
        }
    } catch (e) {
        Console.WriteLine("refused ", e.Code);
    }
    Console.WriteLine("blocks ", len(kept));
    kept = nil;
    return small(10000);
}

fn small(n) {
    let values = [];
    iter (i from 1 to n) {
        Array.Append(values, String.Repeat(str(i % 10), 200));
    }
    Console.WriteLine("small ", len(values));
    return len(values);
}

fn dropThenSmall(count) {
    let held = [];
    iter (i from 1 to count) {
        let b = Buffer.Create(8388608, 1);
        Buffer.Fill(b, i);
        Array.Append(held, b);
    }
    held = nil;
    VM.CompactMemory();
    return small(400000);
}

fn appends(count) {
    let chunk = String.Repeat("x", 4096);
    let b = Buffer.FromString(chunk);
    iter (i from 2 to count) {
        Buffer.Append(b, chunk);
    }
    Console.WriteLine("length ", len(b));
    return len(b);
}

fn Main() {
    let args = Os.Args();
    Console.WriteLine("ready");
    Console.ReadLine();
    if (args[0] == "blocks") {
        blocks(int(args[1]));
    } else if (args[0] == "drop") {
        dropThenSmall(int(args[1]));
    } else if (args[0] == "appends") {
        appends(int(args[1]));
    }
    return 0;
}
"""


def run(script, args, limit_bytes=None):
    """Runs the program to its end: (VmSize in MiB at its start, printed lines, status, rusage)."""
    def limit():
        if limit_bytes:
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
    proc = subprocess.Popen([VM, script] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=limit)
    first = proc.stdout.readline().decode().strip()
    if first != "ready":
        raise AssertionError("no start: %r %r" % (first, proc.stderr.read()))
    start_size = status_mb(proc.pid, "VmSize")
    start_rss = status_mb(proc.pid, "VmRSS")
    proc.stdin.write(b"\n")
    proc.stdin.close()
    out = proc.stdout.read().decode()
    err = proc.stderr.read().decode()
    _, status, usage = os.wait4(proc.pid, 0)
    lines = dict(l.split(" ", 1) for l in out.splitlines() if " " in l)
    return start_size, start_rss, lines, os.waitstatus_to_exitcode(status), usage, err


def main():
    if sanitized(VM):
        print("skipped: the sanitizer's allocator maps memory of its own")
        return 0
    failures = []
    with tempfile.TemporaryDirectory() as d:
        script = os.path.join(d, "address.tvs")
        with open(script, "w") as f:
            f.write(PROGRAM)
        base, base_rss, _, _, _, _ = run(script, ["none"])

        # 1. Blocks of 64 MiB up to the limit, then small values.
        limit = int((base + BLOCKS * 64 + 24) * MB)
        _, _, lines, status, _, err = run(script, ["blocks", "64"], limit)
        print("blocks of 64 MiB under %.0f MiB of address space (empty program %.1f MiB): %s, %s, status %d"
              % (limit / MB, base, lines.get("blocks"), lines.get("refused"), status))
        if lines.get("blocks") != str(BLOCKS):
            failures.append("%s blocks of 64 MiB fit where %d do" % (lines.get("blocks"), BLOCKS))
        if lines.get("refused") != "8":
            failures.append("the refusal was %r, not error 8 (%s)" % (lines.get("refused"), err[-200:]))
        if lines.get("small") != "10000" or status != 0:
            failures.append("no small values after the refusal: status %d, %r" % (status, err[-200:]))

        # 2. 24 blocks of 8 MiB dropped and given back, then 400,000 texts of 200 bytes (about
        # 200 MB in all with their cells and the array) under a limit of what the program
        # maps plus 256 MiB: the blocks' address space must not stay mapped beside the texts.
        limit = int((base + 256) * MB)
        _, _, lines, status, _, err = run(script, ["drop", "24"], limit)
        print("8 MiB blocks dropped, then small values, under %.0f MiB: %s, status %d"
              % (limit / MB, lines.get("small"), status))
        if lines.get("small") != "400000" or status != 0:
            failures.append("small values after dropped blocks: status %d, %r" % (status, err[-300:]))

        # 3. Appends to 100 MB.
        count = 25000
        size_mb = count * 4096 / MB
        _, _, lines, status, usage, err = run(script, ["appends", str(count)])
        peak = usage.ru_maxrss / 1024.0
        grown = peak - base_rss
        faults_mb = usage.ru_minflt * 4096 / MB
        print("appends to %.0f MiB: peak %.1f MiB (%.1f over the empty program), %.1f MiB faulted in, status %d"
              % (size_mb, peak, grown, faults_mb, status))
        if status != 0 or lines.get("length") != str(count * 4096):
            failures.append("appends: status %d, %r" % (status, err[-200:]))
        if grown > 1.25 * size_mb:
            failures.append("a block appended to %.0f MiB peaked %.1f MiB above the program" % (size_mb, grown))
        if faults_mb > 1.25 * size_mb + base_rss + 16:
            failures.append("a block appended to %.0f MiB faulted in %.1f MiB" % (size_mb, faults_mb))
    if failures:
        print("FAIL: " + "; ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
