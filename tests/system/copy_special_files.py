#!/usr/bin/env python3
"""Copies take regular files only. A FIFO (whose open waits for a writer that never comes), a
socket and a device that never ends (/dev/zero), each also behind a symbolic link, are not
opened for copying: File.Copy and File.CopyAsync give nil at once, a destination that is a
FIFO or a device is refused, and Directory.Copy of a tree holding them copies everything
else, leaves them out and gives false. Without the check a copy would block forever or fill
the disk; the run has a time limit and a file size limit (RLIMIT_FSIZE, SIGXFSZ ignored) that
turn either into a failure of this test.
Usage: copy_special_files.py TARVIKVM"""
import os
import subprocess
import sys
import tempfile

from fs_helpers import limits, make_special_files

vm = sys.argv[1]
failures = []

PROGRAM = r'''
fn show(label, v) {
    Console.WriteLine(label, ": ", v);
}

fn async Main() {
    let d = Os.Args()[0];
    let t = d + "/tree";
    show("File.Copy regular", File.Copy(t + "/file.txt", d + "/copied.txt"));
    show("File.Copy fifo", File.Copy(t + "/fifo", d + "/out1"));
    show("File.Copy link to fifo", File.Copy(t + "/link-to-fifo", d + "/out2"));
    show("File.Copy socket", File.Copy(t + "/socket", d + "/out3"));
    show("File.Copy link to zero", File.Copy(t + "/link-to-zero", d + "/out4"));
    show("File.Copy device", File.Copy("/dev/zero", d + "/out5"));
    show("File.Copy onto fifo", File.Copy(t + "/file.txt", t + "/fifo"));
    show("File.Copy onto device", File.Copy(t + "/file.txt", d + "/null-link"));
    show("File.CopyAsync fifo", await File.CopyAsync(t + "/fifo", d + "/out6"));
    show("File.CopyAsync link to zero", await File.CopyAsync(t + "/link-to-zero", d + "/out7"));
    show("Directory.Copy", Directory.Copy(t, d + "/copy"));
    show("copied file", File.ReadText(d + "/copy/file.txt"));
    show("copied nested", File.ReadText(d + "/copy/sub/nested.txt"));
    let names = Directory.List(d + "/copy");
    Array.Sort(names);
    show("copied entries", names);
    return 0;
}
'''

EXPECTED = [
    "File.Copy regular: true",
    "File.Copy fifo: nil",
    "File.Copy link to fifo: nil",
    "File.Copy socket: nil",
    "File.Copy link to zero: nil",
    "File.Copy device: nil",
    "File.Copy onto fifo: nil",
    "File.Copy onto device: nil",
    "File.CopyAsync fifo: nil",
    "File.CopyAsync link to zero: nil",
    "Directory.Copy: false",
    "copied file: text",
    "copied nested: nested",
    "copied entries: [file.txt, sub]",
]


with tempfile.TemporaryDirectory() as d:
    tree = os.path.join(d, "tree")
    os.makedirs(os.path.join(tree, "sub"))
    with open(os.path.join(tree, "file.txt"), "w") as f:
        f.write("text")
    with open(os.path.join(tree, "sub", "nested.txt"), "w") as f:
        f.write("nested")
    listener = make_special_files(tree, d)
    program = os.path.join(d, "copy.tvs")
    with open(program, "w") as f:
        f.write(PROGRAM)
    try:
        p = subprocess.run([vm, program, d], capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL, preexec_fn=limits)
        lines = p.stdout.splitlines()
        if p.returncode != 0:
            failures.append(f"status {p.returncode}, stderr {p.stderr!r}")
        for want in EXPECTED:
            if want not in lines:
                failures.append(f"expected {want!r}")
        for name in ("out1", "out2", "out3", "out4", "out5", "out6", "out7"):
            if os.path.exists(os.path.join(d, name)):
                failures.append(f"a refused copy left {name} behind")
        if not os.path.exists(os.path.join(tree, "fifo")) or os.path.getsize(os.path.join(tree, "file.txt")) != 4:
            failures.append("the source tree changed")
        if failures:
            failures.append(f"output: {p.stdout!r}")
    except subprocess.TimeoutExpired:
        failures.append("a copy blocked: still running after 120 s")
    listener.close()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("copy of special files checks passed")
