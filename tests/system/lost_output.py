#!/usr/bin/env python3
"""Standard output that cannot be written is never lost silently. With standard output on
/dev/full (every write fails: no space left on device) or closed when the program starts
(`prog >&-`), whatever the program writes with (Console, Stream.Stdout, only at the final
flush, under --jit), the failure is reported once on standard error and the program does not
end with status 0; a status of its own stays. A closed standard output is not taken over by
the next file the program opens (what it prints would land there). A pipe whose reader has
gone keeps ending the program as SIGPIPE does (broken_pipe.py); output that is written keeps
status 0 and no report.
Usage: lost_output.py TARVIKVM"""
import os
import subprocess
import sys
import tempfile

vm = sys.argv[1]
failures = []
REPORT = "Standard output cannot be written"

WRITERS = {
    "Console.WriteLine": 'iter (i from 0 to 199999) { Console.WriteLine("line ", i); }',
    "Console.Write": 'Console.Write("one line\\n");',
    "Console.Ok at exit": 'Console.Ok("only flushed when the program ends");',
    "Stream.Stdout": 'let s = Stream.Stdout(); '
                     'Console.Error("WriteString ", Stream.WriteString(s, "line\\n"));',
}


def program(body, status=0):
    return "fn Main() {\n    " + body + "\n    return " + str(status) + ";\n}\n"


def run(source, stdout_to, *opts):
    """Runs the program with standard output on /dev/full ("full"), closed ("closed") or a
    pipe ("pipe"): (status, standard error, standard output or None)."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "t.tvs")
        with open(path, "w") as f:
            f.write(source)
        args = [vm, *opts, path, d]
        if stdout_to == "full":
            with open("/dev/full", "w") as full:
                p = subprocess.run(args, stdout=full, stderr=subprocess.PIPE, text=True,
                                   timeout=300, stdin=subprocess.DEVNULL)
        elif stdout_to == "closed":
            p = subprocess.run(["bash", "-c", 'exec "$@" >&-', "run", *args], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, timeout=300, stdin=subprocess.DEVNULL)
        else:
            p = subprocess.run(args, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        files = {}
        for name in os.listdir(d):
            if name != "t.tvs":
                with open(os.path.join(d, name), "rb") as f:
                    files[name] = f.read()
        return p.returncode, p.stderr, p.stdout, files


def reports(stderr):
    return sum(1 for line in stderr.splitlines() if REPORT in line)


for target in ("full", "closed"):
    for name, body in WRITERS.items():
        for opts in ([], ["--jit"]):
            label = f"{name} into {target} {' '.join(opts)}".strip()
            status, err, _, _ = run(program(body), target, *opts)
            if status == 0:
                failures.append(f"{label}: status 0")
            if reports(err) != 1:
                failures.append(f"{label}: {reports(err)} reports on standard error: {err!r}")
    # A status the program chose stays.
    status, err, _, _ = run(program(WRITERS["Console.WriteLine"], 7), target)
    if status != 7 or reports(err) != 1:
        failures.append(f"status 7 into {target}: status {status}, stderr {err!r}")

# The reason is named: a full disk.
status, err, _, _ = run(program(WRITERS["Console.Write"]), "full")
if "No space left on device" not in err:
    failures.append(f"the report names no reason: {err!r}")

# A closed standard output is not taken by the first file the program opens.
opened_first = program('let s = Stream.Open(Os.Args()[0] + "/data.txt", "w");\n'
                       '    Console.WriteLine("printed 1");\n'
                       '    Stream.WriteAll(s, "data");\n'
                       '    Console.WriteLine("printed 2");\n'
                       '    Stream.Close(s);')
status, err, _, files = run(opened_first, "closed")
if files.get("data.txt") != b"data" or status == 0 or reports(err) != 1:
    failures.append(f"closed standard output and an opened file: status {status}, file {files}, stderr {err!r}")

# Output that is written: status 0, nothing on standard error.
for name, body in WRITERS.items():
    status, err, out, _ = run(program(body), "pipe")
    if status != 0 or REPORT in err or not out:
        failures.append(f"{name} into a pipe: status {status}, stderr {err!r}")

# The command line's own output too.
with open("/dev/full", "w") as full:
    p = subprocess.run([vm, "--version"], stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
if p.returncode == 0 or reports(p.stderr) != 1:
    failures.append(f"--version into /dev/full: status {p.returncode}, stderr {p.stderr!r}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("lost output checks passed")
