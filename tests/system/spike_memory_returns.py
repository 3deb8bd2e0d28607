#!/usr/bin/env python3
"""Memory of a spike goes back to the system without VM.CompactMemory.

A program builds large values (texts of 1 MiB, or blocks of 4 MiB written through), drops them
all, and then goes on, with small work or by waiting (Fiber.Sleep). Its resident size (VmRSS
of /proc/PID/status) must come back to within SLACK_MB of what it was before the spike within
LIMIT_S seconds of the drop (the runtime gives it back within about a second; the limit leaves
room for a busy machine). The spike itself must have raised the resident size by most of its
bytes, or the check would prove nothing.

Under a sanitizer's allocator (which keeps freed memory in a quarantine of its own) the check
is skipped.

Usage: spike_memory_returns.py TARVIKVM"""
import os
import subprocess
import sys
import tempfile

from memory_helpers import sanitized, watch_spike

VM = os.path.abspath(sys.argv[1])
SLACK_MB = 24
LIMIT_S = 5.0

SPIKES = {
    "texts": """
fn spike() {
    let items = [];
    iter (i from 1 to 160) {
        Array.Append(items, String.Repeat(str(i % 10), 1048576));
    }
    return len(items[159]);
}
""",
    "blocks": """
fn spike() {
    let items = [];
    iter (i from 1 to 40) {
        let b = Buffer.Create(4194304, 1);
        Buffer.Fill(b, 1 + i % 200);
        Array.Append(items, b);
    }
    return len(items[39]);
}
""",
}

AFTERWARDS = {
    "small work": """
fn afterwards() {
    let kept = [];
    let until = Time.Millis() + 6000;
    while (Time.Millis() < until) {
        iter (i from 1 to 1000) {
            Array.Append(kept, "item " + str(i));
        }
        kept = Array.Slice(kept, len(kept) - 100, len(kept));
    }
    return len(kept);
}
""",
    "a wait": """
fn afterwards() {
    Fiber.Sleep(6000);
    return 100;
}
""",
}

MAIN = """
fn Main() {
    Console.WriteLine("ready");
    Fiber.Sleep(300);
    let size = spike();
    Console.WriteLine("dropped ", size);
    Console.WriteLine("done ", afterwards());
    return 0;
}
"""


def check(script):
    """(before, peak, seconds until back) of one run; seconds is None when it never came back."""
    proc = subprocess.Popen([VM, script], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        before, peak, back = watch_spike(proc, LIMIT_S, SLACK_MB)
        line = proc.stdout.readline()
        assert line.startswith("done 100"), line
    finally:
        proc.kill()
        proc.wait()
    return before, peak, back


def main():
    if sanitized(VM):
        print("skipped: the sanitizer's allocator keeps freed memory in its own quarantine")
        return 77
    failures = []
    with tempfile.TemporaryDirectory() as d:
        for spike, spike_body in SPIKES.items():
            for after, after_body in AFTERWARDS.items():
                script = os.path.join(d, "spike.tvs")
                with open(script, "w") as f:
                    f.write(spike_body + after_body + MAIN)
                before, peak, back = check(script)
                print("%-6s then %-10s: before %6.1f MB, peak %6.1f MB, back within %s MB after %s"
                      % (spike, after, before, peak, SLACK_MB, "%.2f s" % back if back is not None else "never"))
                if peak < before + 120:
                    failures.append("%s then %s: the spike raised the resident size by %.1f MB only"
                                    % (spike, after, peak - before))
                elif back is None:
                    failures.append("%s then %s: still above %.1f MB after %.1f s"
                                    % (spike, after, before + SLACK_MB, LIMIT_S))
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
