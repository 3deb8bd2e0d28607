#!/usr/bin/env python3
"""The walk over a folder tree that docs/modules/Directory.md shows, run as it stands there, on
a tree with links: two links to the folder above (which make a walk that follows every link
double its paths at every round), links to "." and to a folder higher up, two links to one
folder outside the tree, a link to a file, a dangling link and a hidden folder. It ends, lists
every path below the tree once per folder it looks into, and looks into each folder once (by
its real path), as the same walk written with Python's os module does; it leaves the current
folder as it was. Directory.Glob with "**" over the same tree also stops, and, as Directory.md
says, File.Stat of a link describes its target (IsSymlink false) and File.ReadLink gives nil.
Usage: directory_walk_links.py TARVIKVM"""
import os
import re
import subprocess
import sys
import tempfile

vm = os.path.abspath(sys.argv[1])
failures = []
HERE = os.path.dirname(os.path.abspath(__file__))
DOC = os.path.join(HERE, "..", "..", "docs", "modules", "Directory.md")

CHECKS = r'''
fn Main() {
    let g = Directory.Glob("tree/**");
    Console.WriteLine(len(g), " ", Array.Contains(g, "tree/a/up"), " ", Array.Contains(g, "tree/a/up/a"));
    let s = File.Stat("tree/a/up");
    Console.WriteLine(s.IsDir, " ", s.IsSymlink, " ", File.ReadLink("tree/a/up"), " ", Directory.Exists("tree/a/up"));
    return 0;
}
'''


def walk_program():
    """The one runnable example of Directory.md's section on links."""
    with open(DOC) as f:
        text = f.read()
    section = text[text.index("### Links, and walking a tree"):]
    end = section.find("\n### ", 1)
    section = section if end < 0 else section[:end]
    blocks = re.findall(r"^```tarvik\n(.*?)^```", section, re.S | re.M)
    if len(blocks) != 1:
        sys.exit(f"Directory.md's section on links has {len(blocks)} tarvik blocks, expected the walk")
    return blocks[0]


def python_walk(root):
    """The same walk: a stack of folders, each looked into once by its real path, entries in
    the order the system reads them."""
    found, seen, pending = [], set(), [os.path.abspath(root)]
    while pending:
        d = pending.pop()
        if not os.path.isdir(d) or not os.access(d, os.X_OK):
            continue
        real = os.path.realpath(d)
        if real in seen:
            continue
        seen.add(real)
        for name in os.listdir(d):
            path = os.path.join(d, name)
            found.append(path)
            if os.path.isdir(path):
                pending.append(path)
    return found, seen


with tempfile.TemporaryDirectory() as d:
    d = os.path.realpath(d)
    tree = os.path.join(d, "tree")
    os.makedirs(os.path.join(tree, "a", "b", "c"))
    os.makedirs(os.path.join(tree, ".hidden"))
    os.makedirs(os.path.join(d, "outside", "o1"))
    for path, text in (("tree/a/b/f.txt", "f"), ("tree/a/b/c/deep.txt", "d"), ("tree/.hidden/h.txt", "h"),
                       ("outside/o1/g.txt", "g"), ("tree/top.txt", "t")):
        with open(os.path.join(d, path), "w") as f:
            f.write(text)
    for link, target in (("tree/a/up", ".."), ("tree/a/up2", ".."), ("tree/self", "."),
                         ("tree/a/b/c/top", "../../.."), ("tree/a/out1", "../../outside"),
                         ("tree/out2", "../outside"), ("tree/flink", "a/b/f.txt"), ("tree/dangling", "nowhere")):
        os.symlink(target, os.path.join(d, link))
    program = os.path.join(d, "walk.tvs")
    with open(program, "w") as f:
        f.write(walk_program())

    want, seen = python_walk(tree)
    if len(seen) != 7:
        failures.append(f"the Python walk looked into {sorted(seen)}")
    r = subprocess.run([vm, program, "tree"], cwd=d, capture_output=True, text=True, timeout=300,
                       stdin=subprocess.DEVNULL)
    got = r.stdout.splitlines()
    if r.returncode != 0 or r.stderr != "" or got != want:
        failures.append(f"the walk of Directory.md: status {r.returncode}, {r.stderr[-300:]!r}\n got  {got}\n want {want}")
    # Each folder's entries once: 18 entries in seven folders (the outside folder
    # by one of its two links).
    if len(got) != len(set(got)) or len(got) != 18:
        failures.append(f"the walk listed {len(got)} paths ({len(set(got))} different), expected 18")

    # With a relative root, from the folder the program started in, which it leaves as it was.
    tail = '\nfn Check() {\n    let before = Os.GetCwd();\n    let n = len(walk("tree"));\n' \
           '    Console.WriteLine(n, " ", Os.GetCwd() == before);\n    return 0;\n}\n'
    with open(program, "w") as f:
        f.write(walk_program().replace("fn Main()", "fn Unused()") + tail.replace("Check", "Main"))
    r = subprocess.run([vm, program], cwd=d, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    if r.returncode != 0 or r.stdout != "18 true\n":
        failures.append(f"the walk from the current folder: status {r.returncode}, {r.stdout!r}, {r.stderr[-300:]!r}")

    checks = os.path.join(d, "checks.tvs")
    with open(checks, "w") as f:
        f.write(CHECKS)
    r = subprocess.run([vm, checks], cwd=d, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    if r.returncode != 0 or not r.stdout.endswith(" true false\ntrue false nil true\n"):
        failures.append(f"Glob and Stat over the links: status {r.returncode}, {r.stdout!r}, {r.stderr[-300:]!r}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("the walk of Directory.md looks into each folder once, whatever links lead to it")
