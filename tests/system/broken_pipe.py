#!/usr/bin/env python3
"""Standard output or standard error whose reader has gone ends the program as SIGPIPE would
(the status a shell reports as 141), however the program writes to it (Console, Stream.Stdout,
Stream.Stderr, and under --jit); writes to a pipe the program opened itself keep their failure
results and the program goes on. Each writer would write for many seconds (or forever) if the
failed writes went unnoticed.
Usage: broken_pipe.py TARVIKVM"""
import os
import signal
import subprocess
import sys
import tempfile

vm = sys.argv[1]
failures = []

WRITERS = {
    "Console.WriteLine": 'iter (i from 0 to 2999999) { Console.WriteLine("line ", i); }',
    "Console.Write": 'iter (i from 0 to 2999999) { Console.Write("line ", i, "\\n"); }',
    "Console.Ok": 'iter (i from 0 to 2999999) { Console.Ok("line", i); }',
    "Stream.Stdout": 'let s = Stream.Stdout(); iter (i from 0 to 2999999) { Stream.WriteString(s, "line\\n"); }',
}


def program(body):
    return "fn Main() {\n    " + body + "\n    return 0;\n}\n"


def run_into_closed_reader(source, which, *opts):
    """Starts the program with `which` ("stdout" or "stderr") on a pipe, reads one line and
    closes the reader; the program's status."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.tvs")
        with open(path, "w") as f:
            f.write(source)
        pipe = {which: subprocess.PIPE}
        other = "stderr" if which == "stdout" else "stdout"
        pipe[other] = subprocess.DEVNULL
        p = subprocess.Popen([vm, *opts, path], stdin=subprocess.DEVNULL, **pipe)
        reader = getattr(p, which)
        first = reader.readline()
        reader.close()
        try:
            status = p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            return first, "still running after 120 s"
        return first, status


for name, body in WRITERS.items():
    for opts in ([], ["--jit"]):
        first, status = run_into_closed_reader(program(body), "stdout", *opts)
        label = f"{name} {' '.join(opts)}".strip()
        if not first:
            failures.append(f"{label}: nothing was written before the reader went")
        if status != -signal.SIGPIPE:
            failures.append(f"{label}: status {status}, expected the end by SIGPIPE")

first, status = run_into_closed_reader(
    program('let s = Stream.Stderr(); iter (i from 0 to 2999999) { Stream.WriteString(s, "line\\n"); }'), "stderr")
if status != -signal.SIGPIPE:
    failures.append(f"Stream.Stderr: status {status}, expected the end by SIGPIPE")

# The shell's view of it: `tarvikvm prog | head -1` reports 141 for the writer.
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "t.tvs")
    with open(path, "w") as f:
        f.write(program(WRITERS["Console.WriteLine"]))
    shell = subprocess.run(["bash", "-c", '"$0" "$1" | head -n 1; echo "${PIPESTATUS[0]}"', vm, path],
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    if shell.stdout.splitlines() != ["line 0", "141"]:
        failures.append(f"shell pipeline: {shell.stdout!r}")

# A pipe the program opened keeps its failure results: the write gives false, the program goes on.
own_pipe = program('''let p = Stream.Pipe();
    Stream.Close(p[0]);
    Console.WriteLine("WriteAll: ", Stream.WriteAll(p[1], "data"));
    Console.WriteLine("WriteByte: ", Stream.WriteByte(p[1], 65));
    Console.WriteLine("still running");''')
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "t.tvs")
    with open(path, "w") as f:
        f.write(own_pipe)
    p = subprocess.run([vm, path], capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    if p.returncode != 0 or p.stdout != "WriteAll: false\nWriteByte: false\nstill running\n":
        failures.append(f"own pipe: status {p.returncode}, output {p.stdout!r}")

if failures:
    print("\n".join(failures))
    print(f"0 passed, {len(failures)} failed")
    sys.exit(1)
print("broken pipe checks passed")
